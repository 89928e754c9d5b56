/// NGAP mobility of the LTE UEs of the ng-eNB (TS 38.413 8.4): handover
/// through the AMF.
///
/// Source side: Handover Required with the RRC container of the UE (the
/// UE becomes an NG handover source and T_RELOC_PREP starts), Handover
/// Command (the command goes to the UE from the timer wheel, the Uplink RAN
/// Status Transfer and the forwarding follow), Handover Preparation Failure
/// and Handover Cancel. Target side: Handover Request (a new UE context
/// waits in the target cell with its PDU sessions), its acknowledge or
/// Handover Failure, the Downlink RAN Status Transfer and Handover Notify.
/// The UE history (NGAP last visited cells, at most 16) is kept on the UE.
///
/// Threading: main thread only.
#pragma once

#include "enb/lte_cell/ue.h"
#include "network/ngap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteNcell LteNcell;
typedef struct NrNcell NrNcell;
typedef struct NrUeCtx NrUeCtx;
typedef struct Ngap_UEHistoryInformation Ngap_UEHistoryInformation;

enum { NG_UE_HISTORY_MAX = 16 };

/// Handover Required towards the E-UTRA neighbour @p n (@p fallback: the
/// time-critical cause). @return 0 sent; -1 when it could not be built or
/// sent (the handover state is cleared); -3 when the neighbour has no
/// ng-eNB identity (a home eNB), with a log line and nothing sent
int enb_send_ngap_handover_required(LteUeCtx *ue, const LteNcell *n, int fallback);
/// The GlobalNgENB-ID of the E-UTRA neighbour @p n: its eNB identity is
/// the upper bits of its 28-bit cell identity (macro 20, short macro 18,
/// long macro 21). @return 0, or -1 for a home eNB (no ng-eNB form)
int ngap_set_target_ng_enb_id(struct Ngap_GlobalNgENB_ID *g, const uint8_t plmn[3],
                              const LteNcell *n);
/// Handover Cancel: @p reason HO_CANCEL_RELOC_PREP tngrelocprep-expiry,
/// HO_CANCEL_RELOC_OVERALL tngrelocoverall-expiry, else unspecified.
int enb_send_ngap_handover_cancel(LteUeCtx *ue, int reason);
/// Handover Notify with the UE's new cell. @return 0 or -1
int enb_send_ngap_handover_notify(LteUeCtx *ue);
/// Path Switch Request after the UE reached this cell through an Xn
/// handover: the sessions admitted there with new downlink tunnels, the
/// ones refused with their cause (then freed). @return 0 or -1
int enb_send_ngap_path_switch_request(LteUeCtx *ue);
/// Handover Required of an NR UE towards the NR neighbour @p n (a gNB
/// identified by the upper gnb_id_bits of its cell identity): the UE's
/// HandoverPreparationInformation in the container, the UE becomes an NG
/// handover source and T_RELOC_PREP starts. @return 0 sent, -1 when it
/// could not be built or sent (the handover state is cleared)
int enb_send_ngap_handover_required_nr(NrUeCtx *ue, const NrNcell *n);
/// Handover Required of an NR UE towards the E-UTRA neighbour @p n (EPS):
/// HandoverType fivegs-to-eps, the target eNB (macro, short or long macro
/// identity from the upper bits of the 28-bit cell identity) with its EPS
/// TAI, the UE's PDU sessions, and the S1AP SourceeNB-ToTargeteNB container
/// (E-UTRA HandoverPreparationInformation, the flows with an E-RAB id, the
/// serving NR cell as history, with @p fallback the IMS voice EPS fallback
/// flag and the time-critical cause). The UE becomes an inter-system NG
/// handover source and T_RELOC_PREP starts.
/// @return 0 sent; -1 when it could not be built or sent (the handover
///         state is cleared); -3 for a home eNB neighbour, with a log line
///         and nothing sent
int enb_send_ngap_handover_required_eutra(NrUeCtx *ue, const LteNcell *n, int fallback);
/// Handover Cancel and Handover Notify of an NR UE (as the LTE ones).
int enb_send_ngap_handover_cancel_nr(NrUeCtx *ue, int reason);
int enb_send_ngap_handover_notify_nr(NrUeCtx *ue);
/// Path Switch Request of an NR UE after its Xn handover (as the LTE one).
int enb_send_ngap_path_switch_request_nr(NrUeCtx *ue);
/// Prepends the UE's current cell to @p list (the oldest of 16 dropped).
/// @return 0, or -1 when out of memory
int add_last_visited_cell_nr(Ngap_UEHistoryInformation *list, LteUeCtx *ue);
/// The history of @p src with its current cell in front, as @p dst's.
/// @return 0, or -1 when out of memory
int ue_ng_ho_copy_history(LteUeCtx *dst, LteUeCtx *src);
/// Frees what the NG handover keeps on a UE context being freed.
void ue_ng_ho_free(LteUeCtx *ue);
/// Hooks the mobility procedures into the NG host (its opaque is the base
/// station).
void enb_ng_ho_install(NgapHost *host);
/// The mobility procedures of an NGAP PDU (NgapHostOps.mobility_pdu).
/// @return 1 when handled
int enb_recv_ngap_mobility_pdu(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu,
                               uint16_t stream);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/// The same for a UE of either kind (LTE UE of the ng-eNB or NR UE): its
/// serving cell prepended to @p list as an E-UTRAN or an NG-RAN cell.
int add_last_visited_cell_nr(Ngap_UEHistoryInformation *list, UECommon *ue);
/// The history of @p src with its current cell in front, as @p dst's (a
/// UE of either kind). @return 0, or -1 when out of memory
int ue_ng_ho_copy_history(UECommon *dst, UECommon *src);
/// The NGAP history of a UE of either kind; with @p create an empty one is
/// made when it has none. @return it, or null (none, or out of memory)
Ngap_UEHistoryInformation *ue_ng_history(UECommon *ue, int create = 0);
/// Frees the history of a UE of either kind.
void ue_ng_ho_free(UECommon *ue);
#endif
