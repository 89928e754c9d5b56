/// GTP-U version 1 over UDP (3GPP TS 29.281): the header codec with the
/// extension headers the base station understands, tunnels keyed by the
/// local TEID, the receive dispatch (echo, error indication, end marker,
/// G-PDU), single and batched sending, and the UDP endpoint with its
/// receive thread "GTP_RX" and transmit thread "GTP_TX".
///
/// Tunnels, the TEID map and the receive dispatch belong to the main thread.
/// "GTP_RX" owns the receive side of the socket and hands whole batches to
/// the main thread through a message list and an eventfd; "GTP_TX" sends the
/// lists the main thread posts to it.
#pragma once

#include "common/log.h"
#include "common/pollset.h"
#include "libcutils/fifo.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"
#include "libcutils/msg_list.h"
#include "libcutils/thread.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /// No header this system builds is longer.
    GTP_U_HDR_LEN = 40,
    /// Message types.
    GTP_U_MSG_ECHO_REQUEST = 1,
    GTP_U_MSG_ECHO_RESPONSE = 2,
    GTP_U_MSG_ERROR_INDICATION = 26,
    GTP_U_MSG_END_MARKER = 254,
    GTP_U_MSG_G_PDU = 255,
    /// PDU Session Container types.
    GTP_U_CONT_DL = 0,
    GTP_U_CONT_UL = 1,
    GTP_U_CONT_NONE = 255,
    /// Container flags.
    GTP_U_CONT_RQI = 0x01,
    GTP_U_CONT_MBS_SN = 0x02,
    /// Payload kinds (what the packet printer shows of the payload).
    GTP_U_PAYLOAD_IP = 0,
    GTP_U_PAYLOAD_NONE = 1,
    GTP_U_PAYLOAD_ETH = 2,
    /// Batching limits.
    GTP_U_MMSG_MAX = 128,
    GTP_U_GSO_MAX_SEGS = 64,
    GTP_U_GSO_MAX_BYTES = 65536,
    GTP_U_BUNDLE_MAX_PKTS = 1024,
    GTP_U_BUNDLE_MARGIN = 40,
    /// Room for a sender or peer address kept with a packet.
    GTP_U_ADDR_MAX = 28,
    /// Error Indications sent per second at most; the excess is counted.
    GTP_U_ERR_IND_PER_SEC = 1000,
    /// A full socket is waited for at most this many times: 100 us each for
    /// one packet, 10 ms each for a whole list; then datagrams that find it
    /// full are given up (counted in send_given_up).
    GTP_U_SEND_RETRIES = 16,
};

/// What a received packet tells its tunnel, and what a queued packet asks
/// of the sender, about the PDU Session Container (8 bytes).
typedef struct GtpuContainerInfo {
    uint8_t type;        ///< GTP_U_CONT_DL, GTP_U_CONT_UL or GTP_U_CONT_NONE
    uint8_t qfi;         ///< 6 bits
    uint8_t flags;       ///< GTP_U_CONT_RQI, GTP_U_CONT_MBS_SN
    int8_t ppi;          ///< -1 when absent
    uint32_t mbs_qfi_sn; ///< MBS QFI sequence number
} GtpuContainerInfo;

/// The decoded or to-be-encoded header fields.
typedef struct GtpuHeaderInfo {
    uint32_t teid;
    uint8_t msg_type;
    uint8_t long_pdcp; ///< 1: the PDCP number is a Long PDCP PDU Number (18 bits)
    int32_t pdcp_sn;   ///< -1 when absent
    int32_t seq_num;   ///< -1 when absent
    GtpuContainerInfo cont;
} GtpuHeaderInfo;

/// A GTP-U tunnel end point as the application protocols carry it.
typedef struct GtpEndpoint {
    struct sockaddr_storage addr; ///< IPv4 or IPv6, with the UDP port
    int32_t addr_len;             ///< 16 for IPv4, 28 for IPv6
    uint32_t teid;
} GtpEndpoint;

/// A received packet: the common packet header, then GTP-U's own fields.
/// The payload follows in the same allocation; tvk_free() of the
/// PacketBuf frees the whole.
typedef struct GtpuRxPacket {
    PacketBuf pb;
    uint64_t rx_time; ///< microseconds; 0 unless time stamps are on
    int32_t addr_len;
    uint8_t addr[GTP_U_ADDR_MAX]; ///< the sender
    GtpuContainerInfo cont;
} GtpuRxPacket;

/// A packet queued for sending.
typedef struct GtpuTxPacket {
    PacketBuf pb;
    uint8_t end_marker;
    uint8_t long_pdcp;
    uint8_t payload_kind;
    int16_t tos; ///< -1 none
    int32_t addr_len;
    uint8_t addr[GTP_U_ADDR_MAX]; ///< the peer
    uint32_t teid;                ///< the peer's
    int32_t pdcp_sn;              ///< -1 none
    GtpuContainerInfo cont;       ///< type GTP_U_CONT_NONE when absent
} GtpuTxPacket;

/// Receive callback of a tunnel: the packet (data and length = the payload)
/// belongs to the callee.
typedef void GtpuRecvFn(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// End-marker callback: the packet stays the caller's.
typedef void GtpuEndMarkerFn(void *opaque, PacketBuf *p);
/// A received Error Indication: the peer's end point that has no tunnel.
typedef void GtpuErrorIndFn(void *opaque, const GtpEndpoint *ep);

typedef struct GtpuInstance GtpuInstance;

typedef struct GtpuTunnel {
    uint32_t teid; ///< local
    uint8_t payload_kind;
    LteHashEntry entry; ///< in the instance's TEID map, keyed by teid
    void *opaque;
    GtpuRecvFn *recv_cb;
    GtpuEndMarkerFn *end_marker_cb; ///< may be null
} GtpuTunnel;

typedef struct GtpuConfig {
    void *netstack; ///< alternative socket back end: always null here
    struct sockaddr_storage addr;
    /// Local TEIDs drawn from the kernel's random source (getrandom); 0
    /// gives sequential TEIDs.
    uint8_t random_teid;
    int32_t payload_mtu;
    int32_t ip_udp_overhead; ///< -1: 28 for IPv4, 48 for IPv6
    int32_t socket_size;     ///< SO_RCVBUF and SO_SNDBUF
    uint8_t spare_packet;
    uint8_t use_gso;
    uint8_t use_bundling;
    uint8_t error_indication;
    GtpuErrorIndFn *err_ind_cb;
    void *err_ind_opaque;
    LogCtx *log; ///< may be null
    uint8_t dry_run;
} GtpuConfig;

struct GtpuInstance {
    LogCtx *log;
    int fd;
    void *netstack;
    uint8_t random_teid;
    LteHashMap *teid_map;
    uint32_t last_teid;
    struct sockaddr_storage addr;
    int32_t if_mtu;
    int32_t ip_udp_overhead;
    int32_t tx_buf_size;
    int32_t rx_size;
    uint8_t *tx_buf;
    PacketBuf *spare;
    uint8_t gso;     ///< written by the sending thread only (atomic)
    uint8_t err_ind; ///< answer G-PDUs for unknown TEIDs
    uint8_t bundling;
    uint8_t large_rx; ///< large receive buffers in use
    uint8_t dry_run;
    void *err_ind_opaque;
    GtpuErrorIndFn *err_ind_cb;
    /// Error Indication rate limit: the second and the count sent in it.
    int64_t err_ind_sec;
    int32_t err_ind_count;
    int64_t err_ind_dropped; ///< not sent because of the limit
    int64_t send_given_up;   ///< datagrams given up after failed sends (atomic)
    int64_t sent_bytes;      ///< payload bytes sent, by any path (atomic)
};

typedef struct GtpuRx {
    GtpuInstance *inst;
    PollSet *pollset;
    uint8_t use_thread;
    uint8_t timestamps;
    uint8_t use_mmsg;
    uint8_t track_budget;
    int32_t budget; ///< bytes per TTI
    int32_t headroom;
    int32_t tailroom;
    int64_t in_flight_threshold;
    int64_t *in_flight; ///< shared with the owner (atomic)
    int32_t stop;
    int32_t remaining; ///< budget left in this TTI
    PollEntry *entry;
    DsuThread *thread;
    DsuMsgList *list;
    ListHead pending; ///< taken from the message list, not yet processed
    int64_t delivered; ///< payload bytes a tunnel took (atomic: read by other threads)
    int efd;
} GtpuRx;

typedef struct GtpuTx {
    GtpuInstance *inst;
    uint8_t use_thread;
    uint8_t batched;
    int32_t stop;
    DsuThread *thread;
    DsuMsgList *list;
    ListHead queued; ///< queued on the context, not yet posted
    uint8_t *tx_buf;
} GtpuTx;

/* ---- Header codec ---- */

/// Decodes the header of a packet of @p len bytes. Bytes beyond the length
/// field are ignored. @return the payload length (its start in *@p payload),
/// or -1 for an invalid packet.
int gtp_u_parse_header(GtpuHeaderInfo *hi, const uint8_t **payload, const uint8_t *buf, int len);
/// Writes the header for @p payload_len bytes of payload into @p buf
/// (room for GTP_U_HDR_LEN). @p peer is the receiver (its UDP port goes
/// into an Error Indication). @return the header length, 8 to 40.
int build_gtp_u_header(GtpuInstance *s, uint8_t *buf, int payload_len, const GtpuHeaderInfo *hi,
                       const struct sockaddr *peer);

/* ---- Tunnels ---- */

/// A tunnel with @p teid when @p fixed_teid, else with a fresh TEID.
/// @return the tunnel, or null when the fixed TEID is already in use.
GtpuTunnel *gtp_u_tunnel_new(GtpuInstance *s, void *opaque, GtpuRecvFn *recv_cb,
                             GtpuEndMarkerFn *end_marker_cb, int payload_kind, int fixed_teid,
                             uint32_t teid);
void gtp_u_tunnel_free(GtpuInstance *s, GtpuTunnel *t);
GtpuTunnel *gtp_u_tunnel_find(GtpuInstance *s, uint32_t teid);

/* ---- Receiving ---- */

/// A packet for the receive path: @p len bytes reserved after @p headroom,
/// @p tailroom after them; data points at the reserved bytes, len is 0.
GtpuRxPacket *gtp_u_rx_packet_new(int headroom, int len, int tailroom);
/// Processes one received packet. @return non-zero when a tunnel took it
/// (the caller must not free it), 0 when the caller frees it.
int gtp_u_recv_packet(GtpuInstance *s, PacketBuf *p);
/// The GTP-U fields of a received packet.
static inline GtpuRxPacket *
gtp_u_rx_packet(PacketBuf *p)
{
    return (GtpuRxPacket *)p;
}

/* ---- Sending ---- */

/// Sends one G-PDU through @p tx's Tx buffer (or the instance's when @p tx
/// is null). @p tos -1: none. @p cont may be null.
void gtp_u_send_sdu(GtpuTx *tx, GtpuInstance *s, const uint8_t *data, int len,
                    const struct sockaddr *peer, int peer_len, uint32_t teid, int pdcp_sn,
                    int long_pdcp, int tos, int payload_kind, const GtpuContainerInfo *cont);
void gtp_u_send_sdu_direct(GtpuInstance *s, const uint8_t *data, int len,
                           const struct sockaddr *peer, int peer_len, uint32_t teid, int pdcp_sn,
                           int long_pdcp, int tos, int payload_kind, const GtpuContainerInfo *cont);
void gtp_u_send_end_marker(GtpuTx *tx, GtpuInstance *s, const struct sockaddr *peer, int peer_len,
                           uint32_t teid, int tos, const GtpuContainerInfo *cont);
void gtp_u_send_end_marker_direct(GtpuInstance *s, const struct sockaddr *peer, int peer_len,
                                  uint32_t teid, int tos, const GtpuContainerInfo *cont);
/// Builds and sends one packet. @return the payload bytes sent, or -1.
int gtp_u_send_sdu_internal(GtpuInstance *s, uint8_t *tx_buf, const uint8_t *data, int len,
                            const GtpuHeaderInfo *hi, const struct sockaddr *peer, int peer_len,
                            int tos, int payload_kind);
/// Sends and frees every GtpuTxPacket of @p list. @return the payload bytes
/// handed to the socket.
int64_t gtp_u_send_sdu_list_internal(GtpuTx *tx, GtpuInstance *s, ListHead *list);
int64_t gtp_u_send_sdu_list(GtpuInstance *s, ListHead *list);
/// Payload bytes sent so far, by the send thread and the direct path alike
/// (any thread may read it).
int64_t gtp_u_tx_bytes(const GtpuInstance *s);
/// Bytes of the received packets a tunnel took so far (any thread may read it).
int64_t gtp_u_rx_bytes(const GtpuRx *rx);
/// A packet to queue: @p len payload bytes copied from @p data (may be null
/// for an End Marker), the sending fields set to "none".
GtpuTxPacket *gtp_u_tx_packet_new(const uint8_t *data, int len, const struct sockaddr *peer,
                                  int peer_len, uint32_t teid);

/* ---- Log ---- */

/// Appends the one-line description of a packet to the open log message and
/// attaches its bytes. @p dir 0 received, 1 sent.
void gtp_u_print_packet(LogCtx *log, int dir, const struct sockaddr *peer, const uint8_t *buf,
                        int len, int payload_kind);

/* ---- Instance, receive and transmit contexts ---- */

GtpuInstance *gtp_u_open(const GtpuConfig *cfg);
void gtp_u_close(GtpuInstance *s);

/// Starts the receive path. The caller fills the fields from inst to
/// in_flight; the rest is the context's.
void gtp_u_rx_init(GtpuRx *rx, const GtpuRx *cfg);
void gtp_u_rx_end(GtpuRx *rx);
/// The engine's once-per-TTI call: the remaining budget becomes the per-TTI
/// budget again.
void gtp_u_rx_reset_budget(GtpuRx *rx);
void *gtp_u_rx_thread(void *opaque);
PollEntryFn gtp_u_rx_events;
PollEntryFn gtp_u_rx_poll_cb;
/// Splits a datagram of @p len bytes (in @p p) into its GTP-U packets. With
/// @p out the pieces are appended to it, else each is processed at once (and
/// @p p freed). @return the packets the datagram held (0: dropped).
int gtp_u_rx_split(GtpuRx *rx, PacketBuf *p, ListHead *out);

/// Starts the transmit path. The caller fills inst, use_thread, batched.
void gtp_u_tx_init(GtpuTx *tx, const GtpuTx *cfg);
/// Stops it; with @p send_rest the packets still queued are sent, else
/// freed.
void gtp_u_tx_end(GtpuTx *tx, int send_rest);
void *gtp_u_tx_thread(void *opaque);
void gtp_u_tx_send_list(GtpuTx *tx, ListHead *list);
/// Queues a packet on the context (main thread); gtp_u_tx_flush() posts it.
void gtp_u_tx_queue(GtpuTx *tx, GtpuTxPacket *p);
/// Posts the queued packets to "GTP_TX" (or sends them without the thread)
/// without waiting for the list's lock.
void gtp_u_tx_flush(GtpuTx *tx);
/// sendmmsg() until every header is sent or given up, then frees @p to_free.
/// @return the datagrams sent.
int gtp_u_sendmmsg_all(GtpuInstance *s, struct mmsghdr *msgs, int count, ListHead *to_free);

/// Frees every packet of @p list.
void gtp_u_packet_list_free(ListHead *list);

#ifdef __cplusplus
}
#endif
