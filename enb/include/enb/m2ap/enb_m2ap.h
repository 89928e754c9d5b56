/// M2AP and MBMS control (TS 36.443): the M2 association to the MCE (M2
/// Setup), the MBMS sessions it starts and stops, the MBMS scheduling
/// information that maps sessions onto the PMCHs of the cells' MBSFN areas,
/// and the reception of each session's user data from its IP multicast
/// group with the SYNC protocol (TS 25.446), queued into the MCH scheduling
/// period slots of the PMCH sessions that carry it.
///
/// Data the MCE sends that does not fit the cells is refused (failure answer
/// or error log line); it never stops the base station. Main thread only.
#pragma once

#include "enb/lte_cell/mbms_cfg.h"
#include "network/gtpu.h"
#include "network/m2ap.h"
#include "network/network.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;

enum {
    MBMS_MAX_SERVICE_AREAS = 256, ///< service areas of one session
    SYNC_TS_WRAP = 60000,         ///< SYNC time stamps count 10 ms units modulo this
    SYNC_HDR_LEN = 11,            ///< header of a type-1 (user data) PDU
    SYNC_TYPE0_MIN = 18,          ///< shortest synchronisation PDU (types 0 and 3)
};

/// A GTP-U instance bound to one multicast endpoint, shared by the sessions
/// that use it.
typedef struct MbmsGtpuContext {
    ListHead link;                ///< in the association's list
    struct sockaddr_storage addr; ///< the multicast endpoint
    GtpuInstance *inst;
    GtpuRx rx;
    int32_t refs; ///< sessions with a tunnel in it
} MbmsGtpuContext;

/// A PMCH session that carries an MBMS session in one cell.
typedef struct MbmsCellLink {
    LteCell *cell;
    MbmsPmch *pmch;
    PmchSession *ps;
} MbmsCellLink;

/// One MBMS session, by MCE MBMS M2AP ID.
typedef struct MbmsSession {
    ListHead link; ///< in the association's list
    EnbCtx *enb;
    uint32_t mce_id;
    uint8_t plmn[3];       ///< TMGI PLMN (internal form)
    uint8_t service_id[3]; ///< TMGI service identity
    int32_t session_id;    ///< 0..255, -1 none
    int32_t n_sa;
    uint16_t *sa; ///< service areas (owned)
    GtpEndpoint ep;
    GtpuTunnel *tunnel; ///< in ctx, or null
    MbmsGtpuContext *ctx;
    int32_t n_links, cap_links;
    MbmsCellLink *links; ///< owned
} MbmsSession;

/// Installs M2AP as the handler of the M2 association.
void enb_m2ap_install(EnbCtx *enb);
/// Drops every session and GTP-U context (before the network ends).
void enb_m2ap_end(EnbCtx *enb);

/// The owner callback of the M2 association.
void m2_assoc_event_cb(EnbM2 *m2, SctpEvent *ev);
/// Decodes and handles one M2AP PDU (aligned PER).
void enb_recv_m2ap(EnbM2 *m2, const uint8_t *data, int len);
void enb_recv_m2ap_m2_setup_response(EnbM2 *m2, const M2ap_M2AP_PDU *pdu);
void enb_recv_m2ap_mbms_session_start_request(EnbM2 *m2, const M2ap_M2AP_PDU *pdu);
void enb_recv_m2ap_mbms_session_stop_request(EnbM2 *m2, const M2ap_M2AP_PDU *pdu);
void enb_recv_m2ap_mbms_scheduling_information(EnbM2 *m2, const M2ap_M2AP_PDU *pdu);
/// Sends M2 Setup Request. @return 0, or -1 when nothing could be sent
int enb_m2ap_send_m2_setup_request(EnbM2 *m2);

MbmsSession *m2ap_find_session_by_tmgi(EnbM2 *m2, const uint8_t plmn[3],
                                       const uint8_t service_id[3]);

/// Receive callback of an MBMS tunnel (opaque: the MbmsSession).
void mbms_sync_rx_cb(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);

/// What a PMCH session's SYNC reception needs of its cell and PMCH.
typedef struct MbmsSyncParams {
    uint8_t use_ts;       ///< queue by time stamp
    int32_t n_slots;      ///< period slots (queues) of the session
    int32_t msp_log2;     ///< MCH scheduling period: 1 << msp_log2 radio frames
    int32_t period_start; ///< start of the current period, 10 ms units mod 60000
} MbmsSyncParams;

/// Start of the MCH scheduling period at cell time @p cell_ms (plus
/// @p offset ms), in 10 ms units modulo 60000.
int32_t mbms_sync_period_start(int64_t cell_ms, int32_t offset, int32_t msp_log2);
/// One SYNC PDU for one PMCH session. @return the slot the payload was
/// queued in, -1 when it was dropped or was no user data
int mbms_sync_process(PmchSession *s, const MbmsSyncParams *sp, const uint8_t *data, int len);

#ifdef __cplusplus
}
#endif
