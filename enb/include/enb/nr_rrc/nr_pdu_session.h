/// PDU sessions and QoS flows of an NR UE (a UE of the 5G core): the records
/// are those of the ng-eNB's UEs (enb/s1ap/pdu_session.h, in the UE's
/// erab_list with type CN_BEARER_AMF), created, looked up and freed by the
/// same code (enb_pdu_session_alloc(), enb_pdu_session_find(),
/// enb_pdu_session_free(), enb_qos_flow_free() of enb/ngap/ngap_ue.h).
/// This file adds what the NR RRC needs of them: a session made on any
/// list, a flow made with its bookkeeping, the lookup of a flow by session
/// and QFI, the release of a flow's radio bearers, the clean-up after a
/// bearer procedure that marked what to keep, and the release of every
/// session of an NR UE that goes away.
///
/// Bookkeeping kept in step: NrUeCtx::drb_count counts the UE's QoS flows;
/// the cell's drb_count (CellCommon) counts the flows that hold a DRB, as
/// for the LTE UEs of the 5G core (the DRB limit of the cell checks it);
/// the UE's GBR totals sum the flows whose GBR was admitted.
///
/// Core-network bearer identity of a flow: (session id << 8) | QFI
/// (nr_cn_bearer_id()).
///
/// Main thread only, no lock.
#pragma once

#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "libcutils/list.h"
#include "network/gtpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

/// (session id << 8) | (QFI & 0xff).
static inline uint16_t
nr_cn_bearer_id(const PduSession *s, const QosFlow *f)
{
    return (uint16_t)(((unsigned)s->id << 8) | (f->qfi & 0xffu));
}

/// A zeroed session @p session_id of type CN_BEARER_AMF with an empty flow
/// list, appended at the tail of @p list; no owner (a detached session, or
/// one the caller gives an owner). @return it, or null when out of memory
PduSession *enb_pdu_session_new(int session_id, ListHead *list);

/// The flow @p qfi (below 64) of the UE's first CN_BEARER_AMF session
/// @p session_id, or null.
QosFlow *enb_pdu_session_find_qos_flow(UECommon *ue, int session_id, int qfi);

/// A zeroed flow @p qfi of session @p s (its back reference set, no TOS),
/// appended at the tail of the flow list and entered in the QFI table when
/// @p qfi < 64; the owner's flow count goes up (NrUeCtx::drb_count for an
/// NR UE). @return it, or null when out of memory
QosFlow *enb_qos_flow_alloc(PduSession *s, int qfi);

/// Frees the flow's DRB (released from its bearer set with its PDCP entity)
/// and clears the reference; the cell's DRB count follows. Nothing for a
/// flow without DRB.
void enb_qos_flow_release_endpoints(QosFlow *f);

/// After a bearer procedure that marked what to keep (session state 1 kept,
/// flow state QOS_FLOW_STATE_ADMITTED kept): an unmarked session is freed
/// with its DRBs released; in a kept session the kept flows stay (still
/// admitted) and the other flows are freed with their DRBs; every session
/// mark is cleared.
void enb_nr_drop_unkept_bearers(NrUeCtx *ue);

/// Frees every PDU session of an NR UE that goes away (its bearer set is
/// freed with the UE: no DRB is released here) and its pending NAS PDU.
void nr_ue_pdu_sessions_free(NrUeCtx *ue);
/// The up-call of an NR QoS flow's DRB (@p opaque: the QosFlow): each SDU
/// goes to the session's UPF endpoint as a G-PDU with the flow's QFI in its
/// UL PDU session container. On the session's default DRB, which carries
/// the UL SDAP header, the header's QFI is taken and the header removed; an
/// SDAP control PDU (D/C bit clear) is dropped.
void nr_rb_ul_sdu_deliver(void *opaque, PacketBuf *first);

#ifdef __cplusplus
}
#endif
