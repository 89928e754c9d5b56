/// Operator-forced RRC reconfigurations: the remote-API message
/// `rrc_cnx_reconf` (measurement configuration, PCell CQI resource,
/// transmission mode, SCell lists, PUCCH/SRS resume, NR bandwidth part), the
/// check and store of a requested SCell list, and the hidden console command
/// "!bearer_cg_change". Main thread only.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteUeCtx LteUeCtx;

/// `rrc_cnx_reconf`: the reply is immediate, with "error" on refusal. An NR
/// UE takes a MeasConfig and an RRC-based switch of the first active BWPs of
/// one serving cell ("bwp_scell_id", "dl_bwp_id", "ul_bwp_id", -1 keeps);
/// an LTE UE with an NR secondary node takes both for the node
/// ("cell_group" "secondary", the BWP also without it), carried in
/// nr-Config-r15 of its own reconfiguration of reason 8.
void enb_com_rrc_cnx_reconf(ComRequest *req, int type);

/// Stores a requested secondary-cell list on the UE: every requested cell
/// identity must be an entry of the PCell's `scell_list`, whose settings it
/// takes; the entries become the UE's SCell candidates (a count of 0 empties
/// them) and the UE is marked to signal the change at its next SCell
/// reconfiguration. Errors: "UE cannot do CA" (no `scell_list` on the PCell),
/// "Invalid secondary_cell_list" (negative count), "Cell %d of
/// reconfiguration secondary_cell_list not found in initial scell_list of the
/// current PCell or PSCell"; each is set on @p req (may be null) and nothing
/// is changed. @return 0 or -1
int ue_set_reconf_scell_list(LteUeCtx *ue, const int32_t *cell_ids, int count, ComRequest *req);
/// The same operation under the name the reconfiguration message uses.
static inline int
ue_set_scell_list_from_request(LteUeCtx *ue, const int32_t *cell_ids, int count, ComRequest *req)
{
    return ue_set_reconf_scell_list(ue, cell_ids, count, req);
}

/// Console "!bearer_cg_change RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)...":
/// E-RABs of an EN-DC UE, or QoS flows of an NR-DC master (moved to its SCG
/// or back, in one direction per command). An NR UE keeps no queue of
/// core-network procedures, so a change asked while one runs is refused.
int enb_mon_bearer_cg_change(MonCtx *mon, int argc, char **argv);

#ifdef __cplusplus
}
#endif
