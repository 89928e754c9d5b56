/// The base station's network context: one poll set for the signalling
/// sockets, the associations to the core network (CnNode: MMEs over S1, AMFs
/// over NG), the neighbour base stations (XNode: X2 and Xn peers) with the two
/// listening servers, the M2 association to the MCE, and the "SCTP_TX" thread
/// that performs every sctp_sendmsg away from the main thread.
///
/// Everything runs on the main thread except "SCTP_TX", which only sees the
/// entries posted to its message list. Every descriptor an association gives
/// up is closed by "SCTP_TX" behind the messages queued before it, so a
/// queued message never reaches a socket that reused the descriptor number.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "common/cevent.h"
#include "common/json.h"
#include "common/log.h"
#include "common/pollset.h"
#include "common/timer.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"
#include "libcutils/msg_list.h"
#include "libcutils/thread.h"
#include "network/cn_select.h"
#include "network/gtpu.h"
#include "network/sctp.h"

#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CnType {
    CN_TYPE_MME = 0,
    CN_TYPE_AMF = 1,        ///< NG for the NR cells
    CN_TYPE_AMF_NG_ENB = 2, ///< NG for the LTE cells connected to the 5G core
} CnType;

typedef enum XType {
    X_TYPE_X2AP = 0,
    X_TYPE_XnAP = 1,
    X_TYPE_XnAP_NG_ENB = 2,
} XType;

/// SCTP ports and payload protocol identifiers.
enum {
    S1AP_PORT = 36412,
    NGAP_PORT = 38412,
    X2AP_PORT = 36422,
    XNAP_PORT = 38422,
    M2AP_PORT = 36443,
    GTP_U_PORT = 2152,
    SCTP_PPID_S1AP = 18,
    SCTP_PPID_X2AP = 27,
    SCTP_PPID_M2AP = 43,
    SCTP_PPID_NGAP = 60,
    SCTP_PPID_XNAP = 61,
};

/// Defaults of the association settings.
enum {
    ENB_SCTP_SEND_SIZE_DEFAULT = 1048576,
    ENB_SCTP_MAX_ATTEMPTS_DEFAULT = 2,
    ENB_SCTP_CN_OUT_STREAMS_DEFAULT = 8,
    ENB_CN_TIMER_DEFAULT = 30000,
    ENB_X_TIMER_DEFAULT = 30000,
    ENB_SCTP_MAX_ACCEPTED_DEFAULT = 256,
    ENB_USRSCTP_UDP_PORT_DEFAULT = 9899, ///< RFC 6951
};

/// One QCI (or 5QI) to DSCP pair.
typedef struct CnDscpMap {
    uint8_t qos_id; ///< QCI or 5QI, 1 to 254
    uint8_t dscp;   ///< 0 to 63
} CnDscpMap;

/// One entry of mme_list or amf_list.
typedef struct CnConfig {
    struct sockaddr_storage addr;
    struct sockaddr_storage backup_addr; ///< family 0 when absent
    struct sockaddr_storage gtp_ext_addr;
    struct sockaddr_storage bind_addr;
    CnDscpMap *dscp_map; ///< owned (tvk_free)
    uint8_t dscp_count;
    uint8_t priority;
    uint8_t emergency_arp_priority;
} CnConfig;

typedef struct EnbNetwork EnbNetwork;

typedef struct CnNode {
    ListHead link;
    CnType type;
    EnbNetwork *net;
    struct CnNode *backup;
    SctpEndpoint sctp;
    uint16_t out_streams; ///< for UE-associated signalling
    uint16_t next_stream;
    struct sockaddr_storage gtp_ext_addr;
    CnDscpMap *dscp_map;
    uint8_t dscp_count;
    uint8_t relative_capacity;
    uint8_t setup_done;
    uint8_t is_backup;
    uint8_t priority;
    uint8_t emergency_arp;
    char *name;
    ListHead pending; ///< NG types: pending UE-associated items
    CnServed served;         ///< served lists and overload state (S1/NG set-up, overload)
    CEventCounters counters; ///< the association's events, chained to the base station's
} CnNode;

typedef struct XNode {
    ListHead link;
    XType type;
    EnbNetwork *net;
    SctpEndpoint sctp;
    uint8_t setup_done;
    uint8_t config_update_pending;
    ListHead ncells;
    uint16_t out_streams;
    uint16_t next_stream;
    LteHashMap *ue_map;
    /* X2AP: the peer's global eNB identity (once set up) and the next UE
     * identifier candidate. */
    uint8_t peer_plmn[3];
    uint8_t peer_enb_type;
    uint32_t peer_enb_id;
    uint8_t peer_id_set;
    uint32_t next_ue_id;
} XNode;

typedef struct EnbM2 {
    EnbNetwork *net;
    int mbms_gtp_u_port;
    SctpEndpoint sctp;
    ListHead areas;
    ListHead sessions;     ///< the MBMS sessions the MCE started (owned by M2AP)
    ListHead gtp_contexts; ///< GTP-U instances of the multicast endpoints (owned by M2AP)
    uint8_t setup_done;
    CEventCounters counters; ///< the association's events, chained to the base station's
    void *host;              ///< what M2AP keeps of the base station, or null
} EnbM2;

/// A UE's place in the stream rotation of its association.
typedef struct UeSctpStream {
    uint16_t *out_streams;
    uint16_t *next_stream;
} UeSctpStream;

/// An entry of sctp_tx_packet_list.
typedef struct SctpTxPacket {
    ListHead link;
    int32_t close; ///< 1: only close the descriptor
    int32_t fd;
    int32_t len;
    uint8_t *data; ///< owned; null for a close request
    int32_t ppid;  ///< host byte order
    uint16_t stream;
} SctpTxPacket;

/// Hooks of the application protocols (S1AP, NGAP, X2AP, XnAP, M2AP). Each
/// association's events go to its protocol's handler; without one, the
/// network's own handler keeps the stream count and drops received
/// messages after a debug line.
typedef struct EnbNetworkProtocols {
    void (*cn_event)(CnNode *node, SctpEvent *ev);
    void (*x_event)(XNode *node, SctpEvent *ev);
    void (*m2_event)(EnbM2 *m2, SctpEvent *ev);
    /// What the protocol keeps on a neighbour association, released when
    /// its record is freed.
    void (*x_free)(XNode *node);
} EnbNetworkProtocols;

/// The settings of the network context read from the configuration.
typedef struct EnbNetworkConfig {
    struct sockaddr_storage gtp_addr;
    CnConfig *mme_list;
    int mme_count;
    CnConfig *amf_list;
    int amf_count;
    int32_t sctp_send_size;
    int32_t sctp_max_attempts;
    int32_t sctp_cn_out_streams;
    int32_t cn_timer;
    int64_t in_flight_data_threshold;
    struct sockaddr_storage x2ap_bind_addr;
    struct sockaddr_storage *x2_peers;
    int x2_peer_count;
    int32_t x2_timer;
    struct sockaddr_storage xnap_bind_addr;
    struct sockaddr_storage *xn_peers;
    int xn_peer_count;
    int32_t xn_timer;
    struct sockaddr_storage mbmsgw_addr; ///< family 0 when absent
    struct sockaddr_storage m2ap_bind_addr;
    int32_t m2_timer;
    int32_t mbms_gtp_u_port;
    int32_t mbs_gtp_u_port;
    /// Accepted X2/Xn associations: at most this many per server, and only
    /// from these addresses when the list is not empty (ports not compared).
    int32_t sctp_max_accepted;
    struct sockaddr_storage *x2_allowed;
    int x2_allowed_count;
    struct sockaddr_storage *xn_allowed;
    int xn_allowed_count;
    /// The user-space SCTP stack over UDP encapsulation instead of the
    /// system's SCTP ("sctp_usrsctp").
    uint8_t use_usrsctp;
    int32_t usrsctp_udp_port;
    int32_t usrsctp_remote_udp_port;
    /// GTP-U: 0 takes the default of a size (payload MTU 1500, socket
    /// buffers 5242880, per-TTI receive budget 25000, its floor).
    int32_t gtp_payload_mtu;
    int32_t gtp_ip_udp_overhead; ///< -1: by the address family
    int32_t gtp_socket_size;
    int32_t gtp_rx_budget; ///< bytes per TTI from the cells' downlink capacity
    uint8_t gtp_use_send_recv_mmsg;
    uint8_t gtp_use_gso;
    uint8_t gtp_use_packet_bundling;
    uint8_t gtp_rx_timestamps; ///< integrity KPIs on
} EnbNetworkConfig;

/// What the base station gives its network context.
typedef struct EnbNetworkHost {
    TimerWheel *wheel; ///< the main timer wheel, in milliseconds
    LogCtx *log;
    ComServer *com;      ///< may be null
    MonCtx *mon;         ///< console attached to the poll set; may be null
    uint8_t has_lte;     ///< LTE or NB-IoT cells
    uint8_t has_nr;      ///< NR cells
    uint8_t has_lte_5gc; ///< LTE cells connected to the 5G core
    uint8_t dry_run;
    CEventCounters *counters; ///< the base station's event counters, or null
    uint32_t rnd_seed;        ///< seed of the network's generator; 0 from /dev/urandom
} EnbNetworkHost;

struct EnbNetwork {
    EnbNetworkHost host;
    PollSet *pollset;
    const NetstackOps *stack; ///< the user-space stack, or null
    int32_t cn_retry_delay;
    int32_t sctp_send_size;
    int32_t sctp_send_retries;
    int32_t sctp_out_streams;
    int64_t in_flight_data_threshold;
    int64_t in_flight_rx; ///< shared with the GTP-U threads (atomic)
    int64_t in_flight_tx;
    ListHead cn_list;
    SctpServer *x2_server;
    struct sockaddr_storage *x2_peers;
    int x2_peer_count;
    int32_t x2_retry_delay;
    SctpServer *xn_server;
    struct sockaddr_storage *xn_peers;
    int xn_peer_count;
    int32_t xn_retry_delay;
    ListHead x_list;
    int32_t max_accepted;
    struct sockaddr_storage *x2_allowed;
    int x2_allowed_count;
    struct sockaddr_storage *xn_allowed;
    int xn_allowed_count;
    EnbM2 *m2;
    int32_t mbs_gtp_u_port;
    ListHead mbs_gtp_u_states;
    /// The GTP-U instance of S1-U, NG-U, X2-U and Xn-U; its transmit
    /// context's queue is the list the flush posts to "GTP_TX".
    uint8_t gtp_use_send_recv_mmsg;
    GtpuInstance *gtp;
    GtpuRx gtp_rx;
    GtpuTx gtp_tx;
    EnbNetworkProtocols proto;
    struct RndState *rnd;    ///< retry-delay and overload draws, weighted selection
    struct S1apHost *s1ap;   ///< what S1AP needs of the base station (network/s1ap.h), or null
    struct NgapHost *ngap;   ///< what NGAP needs of the base station (network/ngap.h), or null
    struct X2apHost *x2ap;   ///< what X2AP needs of the base station (network/x2ap.h), or null
    struct XnapHost *xnap;   ///< what XnAP needs of the base station (network/xnap.h), or null
    /// "SCTP_TX"
    DsuThread *sctp_tx;
    DsuMsgList *sctp_tx_list;
    ListHead sctp_tx_packet_list;
    uint8_t sctp_tx_stopped; ///< descriptors are closed at once from then on
};

/* ---- Configuration ---- */

/// One mme_list entry (or the root object holding mme_addr): 0, or -1 with
/// the error recorded against the value. @p gtp_addr supplies the defaults.
int cn_config_parse_s1(CnConfig *cfg, const JSONValue *obj,
                       const struct sockaddr_storage *gtp_addr);
/// One amf_list entry.
int cn_config_parse_ng(CnConfig *cfg, const JSONValue *obj,
                       const struct sockaddr_storage *gtp_addr);
void cn_config_free(CnConfig *cfg);
/// Reads the transport settings of this implementation: "sctp_usrsctp"
/// (object: "udp_port", 0 for any free port, and "remote_udp_port", both
/// default 9899; absent: the system's SCTP), "sctp_max_accepted" (1 to 65535, default 256),
/// "x2_allowed_peers" and "xn_allowed_peers" (arrays of addresses; absent:
/// any peer). The other members of @p cfg come from the base-station
/// configuration. Errors print "file:line: message" and exit with status 10.
void enb_network_parse_transport(EnbNetworkConfig *cfg, const JSONValue *root);
/// Frees what the network's parsers allocated in @p cfg (the CN lists, the
/// peer and allow lists).
void enb_network_config_free(EnbNetworkConfig *cfg);

/* ---- Life cycle ---- */

/// Creates the context; errors end the process (status 1).
void enb_network_init(EnbNetwork *net, const EnbNetworkConfig *cfg, const EnbNetworkHost *host);
void enb_network_start(EnbNetwork *net);
void enb_network_end(EnbNetwork *net);
/// Polls the poll set without waiting (with the engine's stop flag), then
/// flushes the queued messages to "SCTP_TX".
void enb_network_poll(EnbNetwork *net, int *stop);
/// Posts the queued GTP-U packets to "GTP_TX" and the queued messages to
/// "SCTP_TX", without waiting for their locks.
void enb_network_flush(EnbNetwork *net);
/// Once per TTI: the GTP-U receive budget is restored.
void enb_network_tti(EnbNetwork *net);
/// printf-like output of enb_network_gtp_print().
typedef void EnbNetPrintFn(void *opaque, const char *format, ...);
/// The GTP-U instance's settings for the memory statistics: "GTP RX burst
/// size", "In flight threshold", "In flight DL", "With send_recv_mmsg",
/// "With GSO", "With TX packet bundling", "With RX packet bundling" and
/// "GTP-U interface MTU", one line each.
void enb_network_gtp_print(EnbNetwork *net, EnbNetPrintFn *print, void *opaque);

/* ---- Associations ---- */

CnNode *cn_node_new(EnbNetwork *net, const CnConfig *cfg, CnType type);
CnNode *cn_node_find(EnbNetwork *net, CnType type, const struct sockaddr_storage *addr);
void cn_node_free(CnNode *node);
void cn_node_set_backup(EnbNetwork *net, const CnConfig *cfg, CnType type);
/// The event handler of every core-network association once S1AP or NGAP is
/// installed: an MME association goes to S1AP, an AMF association to NGAP
/// (or, without it, to the network's own minimal handling).
void enb_cn_assoc_event(CnNode *node, SctpEvent *ev);
/// S1AP layer for an MME, NGAP for an AMF.
void cn_node_log(CnNode *node, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

XNode *x_node_new(EnbNetwork *net, XType type);
XNode *x_node_find(EnbNetwork *net, const struct sockaddr_storage *addr, XType type);
int x_node_connect(EnbNetwork *net, const struct sockaddr_storage *addr, XType type);
SctpEndpoint *x_node_accept(void *opaque, SctpServer *server, const struct sockaddr_storage *peer);
void x_node_free(XNode *node);

/// The notification check of the protocols: on COMM_UP stores the outbound
/// stream count in @p out_streams; below 2 logs the error and sets the
/// event's result to -1 (the association closes). @return the result.
int sctp_comm_up_check(SctpEvent *ev, uint16_t *out_streams, SctpLogFn *log, void *opaque);

/// The stream of a UE on its association: the next stream, then advance,
/// wrapping to 1 at the outbound stream count. Stream 0 is never given.
uint16_t enb_ue_next_sctp_stream(UeSctpStream *ue);
/// The same on a pair of counters.
uint16_t enb_next_sctp_stream(uint16_t *out_streams, uint16_t *next_stream);

/* ---- Senders ---- */

/// Encodes (aligned PER) and queues a PDU for "SCTP_TX"; dropped after a
/// debug line when the association is neither connected nor inactive. The
/// caller keeps and frees its PDU value.
void enb_send_s1ap_pdu(CnNode *s1, const void *pdu, uint16_t stream);
void enb_send_ngap_pdu(CnNode *ng, const void *pdu, uint16_t stream);
void enb_send_x2ap_pdu(XNode *xs, const void *pdu, uint16_t stream);
void enb_send_xnap_pdu(XNode *xs, const void *pdu, uint16_t stream);
void enb_send_m2ap_pdu(EnbM2 *m2, const void *pdu);

/// Body of "SCTP_TX".
void *sctp_tx_thread(void *opaque);

/* ---- Logs ---- */

void s1ap_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void ngap_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void x2ap_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void xnap_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void m2ap_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void lppa_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void nrppa_log(EnbNetwork *net, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/// The M2 association's log callback (M2AP layer).
void m2_sctp_log(void *opaque, int level, const char *format, va_list ap);

#ifdef __cplusplus
}
#endif
