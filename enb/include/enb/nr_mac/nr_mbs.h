/// MBS broadcast sessions of the NR cells (5G multicast-broadcast): the
/// base station's list of broadcast sessions that the 5G core starts,
/// changes and stops over NGAP, and for each NR cell with MBS broadcast
/// that serves a session's area a per-cell instance with its G-RNTI, its
/// MRBs (one bearer set per SSB beam) and the MCCH that announces it
/// (MCCH-Message-r17). Each slot the cell encodes a changed MCCH and sends
/// it in its MCCH window on PDSCH scheduled by DCI format 4_0 with the
/// MCCH-RNTI; SIB20 carries the MCCH configuration while the cell has
/// sessions. The session data arrives on GTP-U tunnels of multicast
/// endpoints shared by the sessions of a group, goes into the MRBs and is
/// sent on the MTCH (DCI format 4_0 with the G-RNTI). Also the remote-API
/// message and console command "mbs_session_info".
///
/// Main thread only.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "common/asn1/ngap.h"
#include "l2/rb.h"
#include "libcutils/list.h"
#include "network/gtpu.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct EnbCtx EnbCtx;
typedef struct CnNode CnNode;
typedef struct NrRrc_MCCH_Message_r17 NrRrc_MCCH_Message_r17;
typedef struct NrRrc_BCCH_DL_SCH_Message NrRrc_BCCH_DL_SCH_Message;

enum {
    NR_MBS_MAX_MRB_PER_SESSION = 4, ///< MRBs of one cell instance at most
    NR_MBS_MAX_QFI = 64,
    NR_MBS_GRNTI_MIN = 0x4601, ///< G-RNTIs come from the C-RNTI range
    NR_MBS_GRNTI_MAX = 0xFFF2,
    /* NGAP causes of the MBS procedures (TS 38.413 9.3.1.2, ENUMERATED
     * indexes). */
    NR_MBS_CAUSE_RADIO_NETWORK = 0,
    NR_MBS_CAUSE_PROTOCOL = 3,
    NR_MBS_RN_UNSPECIFIED = 0,
    NR_MBS_RN_INVALID_QOS_COMBINATION = 23,
    NR_MBS_RN_MULTIPLE_QOS_FLOW_ID_INSTANCES = 29,
    NR_MBS_RN_UNKNOWN_MBS_SESSION_ID = 53,
    NR_MBS_RN_AREA_NOT_SERVED =
            54, ///< indicated-MBS-session-area-information-not-served-by-the-gNB
    NR_MBS_PROT_ABSTRACT_SYNTAX_ERROR_REJECT = 1,
    NR_MBS_PROT_UNSPECIFIED = 6,
    /* MCCH change notification values (DCI format 4_0). */
    NR_MBS_NOTIF_MODIFICATION = 1,
    NR_MBS_NOTIF_SESSION_START = 2,
    /* Procedures of nr_mbs_ngap(). */
    NR_MBS_OP_SETUP = 0,
    NR_MBS_OP_MODIFY = 1,
    NR_MBS_OP_RELEASE = 2,
    NR_MBS_OP_RELEASE_ALL = 3,
};

/// An MBS session identity: TMGI and optional NID.
typedef struct NrMbsSessionId {
    uint8_t plmn[3];     ///< internal PLMN
    uint32_t service_id; ///< 24 bits
    uint8_t nid_present;
    uint64_t nid; ///< 44 bits
} NrMbsSessionId;

/// One QoS flow of a broadcast session.
typedef struct NrMbsQosFlow {
    uint8_t qfi;
    uint8_t five_qi;
    uint8_t priority; ///< priority level, 0 when not given
    uint16_t avg_window;
    uint8_t gbr;
    uint64_t mbr; ///< DL, bit/s
    uint64_t gbr_rate;
} NrMbsQosFlow;

/// The GTP-U receive instance of one multicast group (address and the MBS
/// GTP-U port), shared by the transports of every session that uses the
/// group; in the network's list `EnbNetwork::mbs_gtp_u_states`. Its
/// receive side runs on the main thread's poll set.
typedef struct NrMbsGtpuEndpoint {
    ListHead link;
    struct sockaddr_storage addr;
    GtpuInstance *inst;
    GtpuRx rx;
    int32_t refs; ///< tunnels in it
} NrMbsGtpuEndpoint;

/// One shared NG-U multicast transport of a session (an area session of a
/// location-dependent session, or the one entry of a location-independent
/// one).
typedef struct NrMbsTnl {
    int32_t area_session_id; ///< -1 location independent
    uint8_t mcast_addr[16];  ///< IP multicast address (4 or 16 bytes)
    uint8_t source_addr[16];
    uint8_t addr_len;
    uint32_t teid;
    ListHead instances;          ///< NrMbsInstance::tnl_link
    GtpuTunnel *tunnel;          ///< in endpoint, once an instance is fed
    NrMbsGtpuEndpoint *endpoint; ///< holds a reference while tunnel is set
} NrMbsTnl;

typedef struct NrMbsBcSession NrMbsBcSession;

/// One MRB of a cell instance.
typedef struct NrMbsMrb {
    uint8_t lcid;
    uint8_t qfi;
    uint8_t priority;
    void *pdcp; ///< MRB-PDCP-ConfigBroadcast-r17 (owned)
    void *rlc;  ///< MRB-RLC-ConfigBroadcast-r17 (owned)
} NrMbsMrb;

/// The bearers of one SSB beam of a cell instance.
typedef struct NrMbsBeam {
    Rbs rbs;
    Rb *mrb[NR_MBS_MAX_QFI]; ///< by QFI
    uint8_t data_pending;    ///< a bearer holds data to schedule
} NrMbsBeam;

/// A session in one cell.
typedef struct NrMbsInstance {
    ListHead cell_link; ///< NrMbsCell::instances
    ListHead tnl_link;  ///< NrMbsTnl::instances
    NrCell *cell;
    NrMbsBcSession *session;
    uint16_t g_rnti;
    uint8_t started; ///< examined by the first slot start after its creation
    uint8_t mtch_mcs;
    uint8_t mtch_al_index;
    NrMbsMrb mrb[NR_MBS_MAX_MRB_PER_SESSION];
    int32_t mrb_count;
    NrMbsBeam *beams; ///< one per transmitted SSB (owned)
    int32_t beam_count;
    RateAvg dl_rate;  ///< MTCH bytes sent, decayed (the base station's rate window)
    int64_t tx_bytes; ///< MTCH transport-block bytes sent
} NrMbsInstance;

/// A broadcast session of the base station.
struct NrMbsBcSession {
    ListHead link; ///< the base station's session list
    EnbCtx *enb;
    CnNode *node; ///< the association that set it up
    NrMbsSessionId id;
    uint8_t sst;
    uint8_t sd_present;
    uint32_t sd;
    NrMbsTnl *tnl; ///< owned
    int32_t tnl_count;
    NrMbsQosFlow flows[NR_MBS_MAX_QFI];
    int32_t flow_count;
    void *area;     ///< MBS-ServiceArea copy (owned)
    void *transfer; ///< MBSSessionSetupOrModRequestTransfer copy (owned)
};

/// The MBS state of a cell with MBS broadcast (`NrMbsBroadcast::state`).
typedef struct NrMbsCell {
    ListHead instances; ///< NrMbsInstance::cell_link, in creation order
    int32_t instance_count;
    NrRrc_MCCH_Message_r17 *mcch_pending; ///< built, to be encoded at the next slot start
    uint8_t *mcch_buf;                    ///< encoded MCCH (asn1_free()), or null
    int32_t mcch_len;
    uint8_t mcch_sent; ///< the MCCH went out in the current slot
    /* MCCH modification: a change notification for one modification
     * period. notif[0] is announced from the next boundary, notif[1]
     * collects the changes made while it is announced. */
    uint8_t notif[2];
    uint8_t notifying; ///< between the two boundaries
    uint8_t mod_pending;
    uint16_t mod_b1, mod_b2; ///< frames
    uint8_t change_value;    ///< the notification of the DCIs of this period
    /* MTCH: the instances share the slots of the MTCH-SSB mapping window,
     * one PDSCH per slot, round robin on the bytes each has sent. */
    int64_t mtch_bytes; ///< MTCH transport-block bytes of the cell
    /* SIB20: applied at the next SI modification boundary. */
    uint8_t sib20_update;
    uint8_t sib20_value_tag;
} NrMbsCell;

/* ---- Sessions ---- */

/// Sets up a broadcast session of @p node: QoS flows and multicast
/// transports from @p transfer, an instance in every MBS cell that serves
/// @p area, their MCCH (and SIB20 for a cell's first session).
/// @param cause out: {group, value} on failure
/// @return the session, or null (nothing left behind)
NrMbsBcSession *nr_mbs_broadcast_session_setup(EnbCtx *enb, CnNode *node, const NrMbsSessionId *id,
                                               const Ngap_S_NSSAI *snssai,
                                               const Ngap_MBS_ServiceArea *area,
                                               const Ngap_MBSSessionSetupOrModRequestTransfer *tr,
                                               uint32_t cause[2], int modification);
/// Replaces @p s by a session set up again from the new area and transfer
/// (the saved ones for those absent). On failure @p s is gone as well.
NrMbsBcSession *nr_mbs_broadcast_session_modify(EnbCtx *enb, NrMbsBcSession *s,
                                                const Ngap_MBS_ServiceArea *area,
                                                const Ngap_MBSSessionSetupOrModRequestTransfer *tr,
                                                uint32_t cause[2]);
/// Frees @p s; with @p update_mcch the MCCH of its cells is rebuilt.
void nr_mbs_broadcast_session_free(NrMbsBcSession *s, int update_mcch);
/// Frees every session of @p node (null: every session of @p enb).
void nr_mbs_broadcast_session_release_all(EnbCtx *enb, CnNode *node);
/// The session of @p node with the identity @p id (PLMN, service id, NID
/// presence and NID when present), or null.
NrMbsBcSession *nr_mbs_broadcast_session_find(EnbCtx *enb, CnNode *node, const NrMbsSessionId *id);
/// The first session of the base station (in set-up order), then the next.
NrMbsBcSession *nr_mbs_session_first(EnbCtx *enb);
NrMbsBcSession *nr_mbs_session_next(NrMbsBcSession *s);
/// Receive callback of the tunnel of a transport (@p opaque, an NrMbsTnl):
/// the payload of a G-PDU goes to the MRB of its QFI in every beam of every
/// instance the transport feeds, with the packet's MBS QFI sequence number
/// when it carries one. The packet is freed. Main thread (the endpoint's
/// receive side polls there).
void nr_mbs_gtpu_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type);
/// The instance list of a cell (null for a cell without MBS broadcast).
ListHead *nr_cell_get_mbs_instances(NrCell *cell);
/// Frees the MBS state of a cell at its end (the instances first).
void nr_mbs_cell_free(NrCell *cell);

/// The NGAP host operation of the MBS broadcast procedures (NgapHostOps).
/// @return -1 with @p cause set, 0 done, 1 a set-up that replaced a session
///         of the same identity
int nr_mbs_ngap(void *opaque, CnNode *node, int op, const Ngap_MBS_SessionID *id,
                const Ngap_S_NSSAI *snssai, const Ngap_MBS_ServiceArea *area,
                const Ngap_MBSSessionSetupOrModRequestTransfer *transfer, uint32_t cause[2]);

/* ---- MCCH and SIB20 ---- */

/// A new MCCH-Message-r17 announcing every instance of @p cell.
NrRrc_MCCH_Message_r17 *nr_build_mcch_message(NrCell *cell);
/// A new BCCH-DL-SCH message holding the SIB20 of @p cell.
NrRrc_BCCH_DL_SCH_Message *nr_build_sib20(const NrCell *cell);
/// At an SI modification boundary: the SI message with SIB20 removed, and
/// added again (value tag increased) when the cell has sessions; the MCCH
/// rebuilt. Nothing when no SIB20 change is pending.
void nr_mbs_update_sib20(NrCell *cell);
/// Slot start: a pending MCCH value encoded, the slot's MCCH flag cleared,
/// new instances examined for data.
void nr_cell_update_mcch(NrCell *cell);
/// Slot start: the MCCH in its window (PDCCH with DCI 4_0 and the
/// MCCH-RNTI, the MAC PDU on the common PDSCH). @return 1 when sent
int nr_add_mcch(NrCell *cell);

/* ---- MTCH ---- */

/// The MTCH PDSCH of @p in on SSB beam @p beam (rank in the cell's SSB
/// list) in the current slot, at most @p max_prb PRBs: PDCCH with DCI 4_0
/// and the G-RNTI, the MAC PDU of the beam's MRBs on the common PDSCH. The
/// per-slot scheduler offers the sessions with data in the slots of the
/// MTCH-SSB mapping window, one PDSCH a slot, within the slot's MTCH PRB
/// allowance (nr_mac_scheduler()).
/// @return NR_SCHED_OK when sent, else NR_SCHED_DAT (no data), _CCE (no
///         PDCCH), _RB (no free PRB) or _OTR (nr_sched.h)
int nr_dl_schedule_mbs_broadcast(NrCell *cell, NrMbsInstance *in, int beam, int max_prb);

/* ---- Operator commands ---- */

/// Remote-API message "mbs_session_info".
void enb_com_mbs_session_info(ComRequest *req, int type);
/// Console command "mbs_session_info".
int enb_mon_mbs_session_info(MonCtx *mon, int argc, char **argv);

#ifdef __cplusplus
}
#endif
