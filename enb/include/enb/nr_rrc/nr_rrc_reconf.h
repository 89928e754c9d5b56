/// RRCReconfiguration of an NR UE (TS 38.331 5.3.5): the NR branch of
/// enb_send_rrc_reconfiguration(), which takes the UE's transaction of kind
/// 4 (RRC_TRANS_RECONFIGURATION) and passes it with the reason
/// (RRC_RECONF_*, shared with LTE).
///
/// The message carries, by reason, the radioBearerConfig (SRB2, DRB
/// additions and releases), the masterCellGroup (enb_build_nr_cgc()) and
/// the NAS PDUs of the core network; a reconfiguration that has nothing to
/// say frees its transaction and sends nothing.
///
/// Main thread only.
#pragma once

#include "common/asn1/nr_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;
typedef struct UeRrcTransaction UeRrcTransaction;

/// Builds and sends the RRCReconfiguration of @p reason in transaction
/// @p t (kind 4; its identifier is the rrc-TransactionIdentifier).
/// Reasons 1 and 5 carry the pending NAS PDU and, by the UE's bearer
/// procedure (NrUeCtx::cn_bearer_proc_type), the DRB additions (9, 10),
/// releases (4, 5, 11) or both (12) with a CellGroupConfig of reason 5,
/// and SRB2 when it is missing (reason 1 with a PDU session, reason 5 of a
/// PDU session setup); reasons 4, 8, 10 and 12 carry the CellGroupConfig
/// of their reason. When DRBs were asked for and none could be configured,
/// nothing is sent: the transaction is freed and the UE's bearer procedure
/// ends. Otherwise the UE's inactivity timer restarts and the message goes
/// on SRB1.
void enb_send_rrc_reconfiguration_nr(NrUeCtx *ue, UeRrcTransaction *t, int reason);

/// Places the non-empty RadioBearerConfig *@p rbc in @p ies: as
/// radioBearerConfig when the UE already has SRB2 and the message carries
/// none yet, else UPER-encoded as radioBearerConfig2 of the
/// RRCReconfiguration-v1560-IEs (the extension chain made present). With
/// @p with_sk_counter the chain carries sk-Counter = the UE's secondary-key
/// counter, which is then incremented. *@p rbc is freed (or moved) and
/// cleared. @return 1 when placed, 0 for an empty value (freed as well)
int nr_reconf_add_radio_bearer_config(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies,
                                      NrRrc_RadioBearerConfig **rbc, int with_sk_counter);

/// What the UE's completion of reconfiguration @p t applies of its SCell
/// change (reason 10): the SCells of the UE, and of its NR-DC SCG when the
/// message changed them, are activated.
void nr_reconf_scell_change_complete(NrUeCtx *ue, const UeRrcTransaction *t);

#ifdef __cplusplus
}
#endif
