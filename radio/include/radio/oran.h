/// O-RAN split 7.2 message format (O-RAN.WG4.CUS): the eCPRI common and
/// transport headers, the radio-application header, C-plane sections of
/// types 1 and 3, U-plane sections, the start-of-frame message, and the PRB
/// formats chosen by udCompHdr (uncompressed 16-bit, block floating point).
///
/// All multi-byte fields are big-endian. Samples are complex floats where
/// 1.0 is full scale in every format.
///
/// Threads: a context's sequence counters belong to the thread that builds
/// or sends that port's messages; the compressors are pure functions.
#pragma once

#include "libcutils/list.h"
#include "razovi/cfloat.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ORAN_MAX_PORTS = 16,   ///< eAxC ports of one context
    ORAN_PORT_MASK = 0xF,  ///< port bits of ecpriPcid / ecpriRtcid
    ORAN_MAX_N_PRB = 256,  ///< initial and largest max_n_prb
    ORAN_N_STATS = 19,     ///< counters of a receive stream
    ORAN_HDR_LEN = 12,     ///< eCPRI common + transport + radio-application headers
    ORAN_CPLANE1_LEN = 24, ///< C-plane message with one type 1 section
    ORAN_CPLANE3_LEN = 32, ///< C-plane message with one type 3 section
    ORAN_SOF_LEN = 8,      ///< start-of-frame message
};

/// eCPRI message types.
enum {
    ECPRI_MSG_IQ = 0,    ///< U-plane
    ECPRI_MSG_RTC = 2,   ///< C-plane (real-time control)
    ECPRI_MSG_SOF = 0x40 ///< start of frame (our own type)
};

/// Log callback of a context: @p level 0 errors, 1 timing, 2 gaps, 3 detail.
typedef void OranLogFn(void *opaque, int level, const char *format, va_list ap);

/// O-RAN state of one stream.
typedef struct OranCtx {
    uint16_t rtc_id;                 ///< eAxC base; the port bits are ORed in
    uint16_t port_mask;              ///< ORAN_PORT_MASK
    int32_t n_ports;                 ///< ports in use (<= ORAN_MAX_PORTS)
    int32_t max_pdu;                 ///< largest packet, bytes
    int32_t max_n_prb;               ///< PRB count meaning "all PRBs" (numPrbc 0), <= 256
    uint8_t direction;               ///< 1 uplink, 0 downlink
    uint16_t seq[ORAN_MAX_PORTS][2]; ///< per port: C-plane, U-plane sequence counters
    OranLogFn *log;
    void *log_opaque;
} OranCtx;

/// One C-plane section as kept in a section table.
typedef struct OranSection {
    ListHead link;
    uint8_t filter_index;
    uint8_t port;
    uint8_t start_symbol;
    uint8_t section_type; ///< 1 or 3
    uint8_t ud_comp_hdr;
    uint16_t time_offset;    ///< type 3: units of 1/30.72 MHz
    uint8_t frame_structure; ///< type 3: FFT code << 4 | spacing code
    uint16_t cp_length;      ///< type 3: units of 1/30.72 MHz
    uint16_t section_id;     ///< 12 bits
    uint16_t start_prb;
    uint8_t n_symbol;
    uint16_t n_prb;
    int32_t freq_offset;  ///< type 3: half sub-carriers
    int32_t prb_expected; ///< PRBs still expected (receive side)
} OranSection;

/// The C-plane sections of one slot, one list per port.
typedef struct OranSectionTable {
    uint16_t frame;
    uint8_t subframe;
    uint8_t slot;
    int32_t count; ///< sections in all lists
    ListHead sections[ORAN_MAX_PORTS];
} OranSectionTable;

/// Numbers of the slot a message belongs to.
typedef struct OranSlotId {
    int32_t frame; ///< 0..1023 (sent modulo 256)
    int32_t subframe;
    int32_t slot;
} OranSlotId;

/// The 12 header bytes of a type 0 or 2 message, parsed.
typedef struct OranMsgHeader {
    uint8_t ecpri_byte0; ///< revision and C bit
    uint8_t msg_type;
    uint16_t payload_size;
    uint16_t pcid; ///< ecpriPcid / ecpriRtcid
    uint8_t seq_id;
    uint8_t data_dir; ///< 1 downlink
    uint8_t payload_version;
    uint8_t filter_index;
    uint8_t frame_id;
    uint8_t subframe;
    uint8_t slot;
    uint8_t start_symbol;
} OranMsgHeader;

/// Sets up @p ctx (zeroed first). Asserts n_ports <= ORAN_MAX_PORTS.
void oran_init(OranCtx *ctx, int rtc_id, int n_ports, int max_pdu, int direction, OranLogFn *log,
               void *opaque);
/// Nothing to release.
void oran_end(OranCtx *ctx);
/// Stores min(n, 256) as the PRB count that is sent as numPrbc 0 (asserts n > 0).
void oran_set_max_n_prb(OranCtx *ctx, int n);

/// A new empty table (tvk_malloc). @return it, or NULL when out of memory.
OranSectionTable *oran_section_table_new(OranCtx *ctx, int frame, int subframe, int slot);
/// A zeroed section appended to the list of @p port. @return it, NULL when out of memory.
OranSection *oran_section_add(OranSectionTable *t, int port, int section_id);
/// @return the first section of @p port with @p section_id, or NULL.
OranSection *oran_section_find(OranSectionTable *t, int port, int section_id);
/// Frees every section and the table (NULL is allowed).
void oran_section_table_free(OranCtx *ctx, OranSectionTable *t);

/// Writes one C-plane message holding @p sec (types 1 and 3; anything else
/// stops the process). Uses and advances the C-plane counter of the port.
/// @return the message length (24 or 32)
int oran_build_cplane(OranCtx *ctx, uint8_t *out, const OranSlotId *id, const OranSection *sec);
/// Writes the 12 header bytes of a message of @p msg_type (payload size 0,
/// to be patched with oran_set_payload_size()).
void oran_write_header(uint8_t *out, int msg_type, int pcid, int seq_id, int data_dir,
                       int filter_index, const OranSlotId *id, int symbol);
/// Patches bytes 2-3 of a message of @p total bytes.
void oran_set_payload_size(uint8_t *msg, int total);
/// Writes a U-plane section header. @return 4
int oran_write_uplane_section_hdr(uint8_t *out, int section_id, int start_prb, int n_prb);
/// Parses the 12 header bytes. @return 0, or -1 when @p len < 12
int oran_parse_header(const uint8_t *msg, int len, OranMsgHeader *h);

/// Bytes per PRB of @p ud_comp_hdr (3 x iqWidth, + 1 exponent byte for BFP).
int oran_prb_size(int ud_comp_hdr);
/// @return 1 when the compression method is 0 (none) or 1 (BFP), else 0.
int oran_comp_hdr_valid(int ud_comp_hdr);
/// Compresses n_prb PRBs starting at samples[first_sc] (NULL samples: zero
/// PRBs). Stops the process for a method other than 0 or 1.
/// @return bytes written
int oran_compress_prbs(uint8_t *out, const CFloat *samples, int first_sc, int n_prb,
                       int ud_comp_hdr);
/// Decompresses n_prb PRBs into samples[0 .. 12 n_prb). @return bytes read
int oran_decompress_prbs(CFloat *samples, const uint8_t *in, int n_prb, int ud_comp_hdr);
/// Scalar references of the two kernels (tests).
int oran_compress_prbs_ref(uint8_t *out, const CFloat *samples, int first_sc, int n_prb,
                           int ud_comp_hdr);
int oran_decompress_prbs_ref(CFloat *samples, const uint8_t *in, int n_prb, int ud_comp_hdr);

/// Sub-carrier spacing code of frameStructure (stops the process for a
/// spacing without code).
int oran_scs_to_code(int hz);
/// Spacing of @p code in Hz (0 for codes 5 to 11).
int oran_code_to_scs(int code);

/// Copies the ORAN_N_STATS counters; with @p reset each is read and zeroed
/// by one atomic exchange.
void oran_get_stats(uint32_t *out, uint32_t *counters, int reset);
/// Adds 1 to counter @p idx atomically.
void oran_stat_inc(uint32_t *counters, int idx);

void oran_log(OranCtx *ctx, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void oran_log_error(OranCtx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
