/// Robust header compression (ROHC) for the user plane of a PDCP entity.
///
/// RFC 3095 profiles 0x0000 (uncompressed), 0x0001 (RTP/UDP/IP) and 0x0002
/// (UDP/IP), and RFC 3843 profile 0x0004 (IP only), for IPv4 without options
/// and IPv6 without extension headers. One compressor and one decompressor
/// belong to each PDCP entity with header compression; neither takes a lock:
/// the owner serialises every call on one object.
///
/// The compressor keeps one reference value per field (the last packet sent)
/// and sends only IR, IR-DYN, UO-0 and UOR-2 (with Extension 3) packets. The
/// decompressor accepts every RFC 3095 packet type of these profiles except
/// segments, and passes feedback found in its input to a callback.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Profile identifiers (low octet of the 16-bit ROHC profile number).
enum {
    ROHC_PROFILE_UNCOMPRESSED = 0x00,
    ROHC_PROFILE_RTP = 0x01,
    ROHC_PROFILE_UDP = 0x02,
    ROHC_PROFILE_IP = 0x04,
};

/// Compressor modes, as coded in feedback and in packets (RFC 3095 5.6).
enum {
    ROHC_MODE_U = 1,
    ROHC_MODE_O = 2,
    ROHC_MODE_R = 3,
};

/// Compressor states.
enum {
    ROHC_STATE_IR = 0,
    ROHC_STATE_FO = 1,
    ROHC_STATE_SO = 2,
};

/// Decompressor context states.
enum {
    ROHC_DCTX_NONE = 0,
    ROHC_DCTX_STATIC = 1,
    ROHC_DCTX_FULL = 2,
};

/// Highest CID either side accepts.
#define ROHC_MAX_CID 16383

/// Initial-SN source for new UDP and IP-only contexts: returns a random word
/// whose low 16 bits become the SN. @p profile is ROHC_PROFILE_UDP or _IP.
typedef uint32_t RohcRandomFn(void *opaque, int profile);

/// Receives one feedback packet found in a decompressor's input: @p data
/// points at its 11110xxx type octet, @p len counts the whole packet (type
/// and size octets included). The data is only valid during the call.
typedef void RohcFeedbackFn(void *opaque, const uint8_t *data, int len);

/// Creation parameters of a compressor (copied).
typedef struct RohcCompConfig {
    int32_t max_cid;                      ///< highest CID, 1..16383
    int32_t large_cid;                    ///< 1: large CIDs (SDVL); required when max_cid > 15
    RohcRandomFn *random;                 ///< Optional: initial SN (0 when absent)
    void *random_opaque;                  ///< first argument of random
    int32_t enable_rtp;                   ///< profile 0x0001 allowed
    int32_t enable_udp;                   ///< profile 0x0002 allowed
    int32_t enable_ip;                    ///< profile 0x0004 allowed
    int32_t ir_period;                    ///< U-mode IR refresh period in packets (0: none)
    int32_t force_ipv4_zero_udp_checksum; ///< IPv4 UDP checksums are sent as 0
    int32_t rohc_ip_id_from_sn;           ///< IPv4 with DF: IP-ID replaced by the SN
} RohcCompConfig;

/// Classification key of a flow, compared field by field.
typedef struct RohcFlowKey {
    uint8_t ipv6;        ///< 0 IPv4, 1 IPv6
    uint8_t protocol;    ///< IPv4 protocol or IPv6 next header
    uint8_t pad[2];      ///< always 0
    uint32_t flow_label; ///< IPv6 flow label (20 bits)
    uint8_t src[16];     ///< source address (IPv4: first 4 octets)
    uint8_t dst[16];     ///< destination address (IPv4: first 4 octets)
    uint32_t ports;      ///< UDP source and destination port as on the wire
    uint32_t ssrc;       ///< RTP SSRC as on the wire
} RohcFlowKey;

/// One compressor context (index = CID).
typedef struct RohcCompCtx {
    ListHead hash_link; ///< in a hash bucket while in use
    ListHead list_link; ///< on the free list or the LRU list
    uint16_t cid;       ///< fixed: index in the context array
    int32_t inited;     ///< in use
    uint8_t profile;    ///< 0, 1, 2 or 4
    RohcFlowKey key;
    /// Reference values of the last packet sent.
    uint16_t sn;              ///< RTP SN (profile 1) or the compressor's own SN
    uint8_t tos;              ///< TOS or traffic class
    uint8_t ttl;              ///< TTL or hop limit
    uint16_t ip_id;           ///< IPv4 IP-ID as on the wire
    uint8_t ip_flags;         ///< 0x80 DF, 0x20 NBO (always set), RND never set
    uint8_t udp_csum_present; ///< the UDP checksum is carried
    uint16_t udp_csum;        ///< as on the wire
    uint8_t rtp_b0;           ///< RTP octet 0 (V, P, X, CC)
    uint8_t rtp_b1;           ///< RTP octet 1 (M, PT)
    uint32_t ts;              ///< RTP timestamp
    uint32_t ts_stride;       ///< RTP TS_STRIDE (1 until a stride is announced)
    int32_t mode;             ///< ROHC_MODE_*
    int32_t state;            ///< ROHC_STATE_*
    int32_t has_previous;     ///< a packet was sent since creation
    int32_t refresh_count;    ///< packets since the last U-mode refresh
} RohcCompCtx;

/// A compressor.
typedef struct RohcComp {
    RohcCompConfig cfg;
    RohcCompCtx *ctx;  ///< max_cid + 1 contexts
    int32_t hash_bits; ///< log2 of the bucket count
    uint32_t nof_buckets;
    ListHead *buckets;
    ListHead free_list; ///< unused contexts, next to take first
    ListHead lru_list;  ///< used contexts, oldest first
} RohcComp;

/// Creation parameters of a decompressor (copied).
typedef struct RohcDecompConfig {
    int32_t max_cid;          ///< highest CID, 1..16383
    int32_t large_cid;        ///< 1: large CIDs; required when max_cid > 15
    RohcFeedbackFn *feedback; ///< Optional: receives feedback found in packets
    void *feedback_opaque;    ///< first argument of feedback
} RohcDecompConfig;

/// One decompressor context (index = CID).
typedef struct RohcDecompCtx {
    int32_t state; ///< ROHC_DCTX_*
    uint8_t profile;
    int32_t ipv6;
    /// Static part.
    uint8_t protocol;    ///< IPv4 protocol or IPv6 next header
    uint32_t flow_label; ///< IPv6 flow label (20 bits)
    uint8_t src[16];     ///< source address (IPv4: first 4 octets)
    uint8_t dst[16];     ///< destination address
    uint16_t sport;      ///< UDP source port (host order)
    uint16_t dport;      ///< UDP destination port (host order)
    uint32_t ssrc;       ///< RTP SSRC (host order)
    /// Dynamic part.
    uint16_t sn;
    uint16_t ip_id;   ///< IPv4 IP-ID as on the wire
    uint8_t ip_flags; ///< 0x80 DF, 0x40 RND, 0x20 NBO
    uint8_t udp_csum_present;
    uint16_t udp_csum;  ///< as on the wire
    uint8_t tos;        ///< TOS or traffic class
    uint8_t ttl;        ///< TTL or hop limit
    uint8_t rtp_b0;     ///< RTP octet 0 as in the RTP header (real X bit)
    uint8_t rtp_b1;     ///< RTP octet 1 (M, PT)
    uint32_t ts;        ///< RTP timestamp
    uint32_t ts_stride; ///< RTP TS_STRIDE
} RohcDecompCtx;

/// A decompressor.
typedef struct RohcDecomp {
    RohcDecompConfig cfg;
    RohcDecompCtx *ctx; ///< max_cid + 1 contexts
} RohcDecomp;

/// Creates a compressor; every context is free, CID 0 is taken first.
/// @return the compressor, or null when max_cid is outside 1..16383, when
///         max_cid > 15 without large_cid, or when memory is exhausted
RohcComp *rohc_comp_new(const RohcCompConfig *cfg);

/// Frees a compressor (null accepted).
void rohc_comp_free(RohcComp *comp);

/// Forgets every flow: all contexts back on the free list.
void rohc_comp_reset(RohcComp *comp);

/// Compresses one IPv4 or IPv6 packet.
/// @param[out] out receives the ROHC packet
/// @param[in] out_size capacity of out; must be at least len
/// @param[in] packet, len the uncompressed packet
/// @param[out] out_profile optional: the profile chosen (0 on early failure)
/// @return octets written, or -1 when out is smaller than len or the packet
///         does not fit out (the context then keeps its state)
int rohc_compress(RohcComp *comp, uint8_t *out, int out_size, const uint8_t *packet, int len,
                  int *out_profile);

/// Applies a sequence of feedback packets (each from its 11110 type octet).
/// Malformed or unverifiable feedback is skipped.
void rohc_comp_feedback(RohcComp *comp, const uint8_t *data, int len);

/// Adapter with the RohcFeedbackFn signature: @p opaque is the RohcComp.
void rohc_comp_feedback_fn(void *opaque, const uint8_t *data, int len);

/// Creates a decompressor; every context starts in state NONE.
/// @return the decompressor, or null on bad CID settings or no memory
RohcDecomp *rohc_decomp_new(const RohcDecompConfig *cfg);

/// Frees a decompressor (null accepted).
void rohc_decomp_free(RohcDecomp *decomp);

/// Returns every context to state NONE.
void rohc_decomp_reset(RohcDecomp *decomp);

/// Decompresses one ROHC packet. Feedback packets in front of it go to the
/// feedback callback. Never reads past in + len nor writes past out + out_size.
/// @param[out] out receives the uncompressed packet
/// @param[out] out_profile optional: profile of the context used (0 before one is known)
/// @return octets written; 0 when nothing was to be delivered (padding and
///         feedback only, an IR without dynamic chain and payload); -1 on
///         failure, with every context unchanged. An IR with dynamic chain or
///         an IR-DYN always yields its packet, also when it has no payload.
int rohc_decompress(RohcDecomp *decomp, uint8_t *out, int out_size, const uint8_t *in, int len,
                    int *out_profile);

/// CRC-8, CRC-7 and CRC-3 of RFC 3095 5.9.1 (reflected, table driven).
/// @param[in] crc start value (0xFF, 0x7F, 0x07 for a fresh CRC)
uint8_t rohc_crc8(const uint8_t *data, int len, uint8_t crc);
uint8_t rohc_crc7(const uint8_t *data, int len, uint8_t crc);
uint8_t rohc_crc3(const uint8_t *data, int len, uint8_t crc);

/// CRC-8 from 0xFF over @p len octets with the octet at @p crc_pos taken as 0.
uint8_t rohc_crc8_ir(const uint8_t *data, int len, int crc_pos);

/// CRC-3 (width 3) or CRC-7 (width 7) of an uncompressed header, over its
/// fields in the order static then dynamic.
/// @param[in] hdr the uncompressed IPv4 or IPv6 header with UDP and RTP as the profile needs
/// @param[in] zero_udp_csum IPv4: the UDP checksum counts as 0
/// @param[in] ip_id_from_sn IPv4: @p ip_id (wire order) replaces the IP-ID,
///            with the header checksum adjusted to it
uint8_t rohc_header_crc(int profile, int ipv6, int zero_udp_csum, int ip_id_from_sn, uint16_t ip_id,
                        const uint8_t *hdr, int width);

/// Writes @p value as SDVL (RFC 3095 4.5.6) at out[*pos], advancing *pos.
/// @return 0, or -1 when the value exceeds 29 bits or does not fit @p cap
int rohc_sdvl_put(uint8_t *out, int *pos, int cap, uint32_t value);

/// Reads an SDVL value at in[*pos], advancing *pos.
/// @return 0, or -1 when the input ends inside it
int rohc_sdvl_get(const uint8_t *in, int *pos, int len, uint32_t *value);

/// Writes the type octet with the CID: small CIDs an Add-CID octet first
/// (CID > 0), large CIDs the SDVL CID after the type octet.
/// @return 0, or -1 when it does not fit @p cap
int rohc_put_type_cid(uint8_t *out, int *pos, int cap, uint8_t type, int cid, int large_cid);

/// Ones'-complement checksum (RFC 1071) of @p len octets added to @p sum,
/// folded and complemented: 0 over a valid IPv4 header.
uint16_t rohc_ip_checksum(const uint8_t *data, int len, uint32_t sum);

#ifdef __cplusplus
}
#endif
