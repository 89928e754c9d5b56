/// User-plane tunnel callbacks: the receive and end-marker callbacks the
/// S1AP, NGAP, X2AP and XnAP procedures give to the GTP-U tunnels of E-RABs,
/// PDU sessions and handover data forwarding, and the per-packet and end
/// callbacks of the source's PDCP iterations that fill the forwarding
/// tunnels.
///
/// Downlink: a G-PDU of an E-RAB or PDU session goes to its DRB (for a
/// session, the DRB of the packet's QoS flow with the SDAP byte when the DRB
/// carries one); while data forwarding to a handover target is on, a copy
/// and then the End Marker are queued for the target. Target side: the
/// forwarded downlink packets enter the PDCP entity with their PDCP number,
/// the forwarded uplink packets enter its receive side.
///
/// Threading: the tunnel callbacks run on the main thread (GTP-U receive
/// dispatch); forward_copy_packet() and forward_flush() run where the PDCP
/// iteration runs (a worker job for an asynchronous entity) and therefore
/// post straight to the "GTP_TX" message list.
#pragma once

#include "libcutils/fifo.h"
#include "libcutils/list.h"
#include "network/gtpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbNetwork EnbNetwork;
typedef struct PduSession PduSession;
typedef struct QosFlow QosFlow;

/// One forwarding iteration over a PDCP entity (made by the handover
/// procedures, tvk_malloc; the PDCP iteration frees it after forward_flush()).
typedef struct ForwardCtx {
    EnbNetwork *net;        ///< whose "GTP_TX" sends the packets
    GtpEndpoint ep;         ///< the target's forwarding endpoint
    ListHead list;          ///< queued GtpuTxPacket records
    int16_t tos;            ///< -1 none
    uint8_t payload_kind;   ///< GTP_U_PAYLOAD_*
    GtpuContainerInfo cont; ///< container of the copies (its RQI bit per packet)
} ForwardCtx;

/// Initialises a forwarding context: empty list, the endpoint, TOS, payload
/// kind and container information given (null: no container).
void forward_ctx_init(ForwardCtx *ctx, EnbNetwork *net, const GtpEndpoint *ep, int tos,
                      int payload_kind, const GtpuContainerInfo *cont);

/* ---- Tunnel receive callbacks (GtpuRecvFn; the packet becomes the callee's) ---- */

/// Downlink G-PDU of a PDU session's NG-U tunnel (opaque: the PduSession).
void lte_enb_send_nr(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// Downlink G-PDU of an E-RAB's S1-U tunnel (opaque: the Erab).
void erab_dl_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// Forwarded downlink packet at the handover target (PDU session).
void lte_end_send_fw_dl_nr(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// Forwarded downlink packet at the handover target (E-RAB).
void erab_dl_fw_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// Forwarded uplink packet at the handover target (PDU session).
void pdu_session_ul_fw_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// Forwarded uplink packet at the handover target (E-RAB).
void erab_ul_fw_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);

/* ---- End-marker callbacks (GtpuEndMarkerFn; the packet stays the caller's) ---- */

void pdu_session_dl_end_marker(void *opaque, PacketBuf *p);
void erab_dl_end_marker(void *opaque, PacketBuf *p);

/* ---- Source side of data forwarding (PdcpForeachFn, PdcpForeachDoneFn) ---- */

/// Queues a copy of one PDCP packet on the context's list: a G-PDU to the
/// context's endpoint with the packet's PDCP number (@p sn < 0: none) and
/// 18-bit flag, the context's TOS, payload kind and container whose RQI bit
/// becomes @p rqi. The packet stays the caller's.
void forward_copy_packet(void *opaque, PacketBuf *p, int64_t sn, int sn18, int rqi);
/// Posts the context's queued packets to "GTP_TX" (waiting for the list's
/// lock); nothing when the list is empty.
void forward_flush(void *opaque);

/* ---- Uplink ---- */

/// The uplink SDUs of an E-RAB's DRB (PdcpDeliverFn, the Erab as opaque):
/// each goes as a G-PDU to the core network's S1-U endpoint with the
/// E-RAB's TOS and payload kind; the SDUs are freed.
void drb_ul_deliver_cb(void *opaque, PacketBuf *first);
/// The uplink SDUs of a QoS flow's DRB (PdcpDeliverFn, the PduSession as
/// opaque): the SDAP header's QFI (the session's default flow without one)
/// selects the flow; each SDU goes as a G-PDU with a PDU Session Container
/// of type UL carrying that QFI to the session's uplink endpoint, with the
/// flow's TOS; the SDUs are freed.
void pdu_session_ul_deliver_cb(void *opaque, PacketBuf *first);
/// The same for a DRB without SDAP (an NB-IoT UE's): every SDU goes with
/// the QFI of the session's default flow.
void pdu_session_ul_deliver_nosdap_cb(void *opaque, PacketBuf *first);

/// The QoS flow of a packet of @p s: with a container of type @p cont_type
/// (GTP_U_CONT_NONE: any container) the flow of its QFI, and *@p rqi its
/// RQI bit; otherwise (no container, QFI 0 or no such flow) the session's
/// default flow and no RQI. @return the flow, or null when the session has
/// neither.
QosFlow *pdu_session_select_qos_flow(PduSession *s, const GtpuContainerInfo *cont,
                                     int cont_type, int *rqi);

#ifdef __cplusplus
}
#endif
