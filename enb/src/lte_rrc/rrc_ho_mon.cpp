// The operator's handover: console command "handover RAN_UE_ID pci [arfcn]"
// and remote-API message "handover".
#include "enb/lte_rrc/rrc_ho.h"

#include "api/com.h"
#include "api/mon.h"
#include "common/json.h"
#include "common/json_field.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>
#include <string.h>

namespace
{

// The checks shared by the console and the remote API: the error text
// (without new line), or null when the UE can be handed over here.
const char *
ue_check(UECommon *ue)
{
    if (!ue)
        return "UE context not found";
    if (ue->type == UE_TYPE_NBIOT)
        return "Handover not supported for NB-IoT UE";
    if (ue->type == UE_TYPE_NR && !ue->mrdc_master && ue->mrdc_peer)
        return "Use the MCG UE context to trigger a handover";
    if (ue->type == UE_TYPE_LTE && !lte_ue(ue)->security_active)
        return "UE security not established";
    if (ue->type == UE_TYPE_NR && !nr_ue(ue)->security_active)
        return "UE security not established";
    return nullptr;
}

// The handover of an LTE or NR UE (an NR UE's carrier is its SSB ARFCN,
// its cell's own by default), or -3 for the other kinds.
int
start(UECommon *ue, int type, int pci, int earfcn)
{
    if (ue->type == UE_TYPE_NR) {
        NrUeCtx *nu = nr_ue(ue);
        return nr_start_handover(nu, type, pci, earfcn >= 0 ? earfcn : nu->cell->ssb_nr_arfcn);
    }
    if (ue->type != UE_TYPE_LTE)
        return HO_START_NO_PATH;
    return enb_start_handover(lte_ue(ue), type, pci,
                              earfcn >= 0 ? earfcn : ue->cell_common->dl_earfcn);
}

// The carrier a target on the UE's own carrier has: the SSB ARFCN of an NR
// UE's cell, the DL EARFCN of an LTE one.
int
own_carrier(UECommon *ue)
{
    return ue->type == UE_TYPE_NR ? nr_ue(ue)->cell->ssb_nr_arfcn : ue->cell_common->dl_earfcn;
}

} // namespace

int
mon_cmd_handover(MonCtx *mon, int argc, char **argv)
{
    long id, pci, arfcn = -1;
    if (argc < 3 || enb_mon_parse_long(argv[1], 0, &id) < 0 ||
        enb_mon_parse_long(argv[2], 0, &pci) < 0 ||
        (argc > 3 && enb_mon_parse_long(argv[3], 0, &arfcn) < 0) || id < 0 || pci < 0 ||
        id > INT32_MAX || pci > INT32_MAX || arfcn > INT32_MAX) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    UECommon *ue = enb_find_ue_by_id(enb, (int)id, false, false);
    if (const char *err = ue_check(ue)) {
        mon_printf(mon, "%s\n", err);
        return -1;
    }
    const int earfcn = argc > 3 ? (int)arfcn : -1;
    const int r = start(ue, HO_TYPE_AUTO, (int)pci, earfcn);
    if (r == HO_START_NO_NEIGHBOUR) {
        mon_printf(mon, "ARFCN %d PCI %d not found in Neighbour Cell List\n",
                   earfcn >= 0 ? earfcn : own_carrier(ue), (int)pci);
        return -1;
    }
    if (r < 0) {
        mon_printf(mon, "handover could not be started\n");
        return -1;
    }
    return 0;
}

void
com_msg_handover(ComRequest *req, int)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    const JSONValue *m = req->msg;
    uint32_t id;
    if (json_get_uint(m, json_object_get(m, "ran_ue_id") ? "ran_ue_id" : "enb_ue_id", &id) < 0 ||
        id > INT32_MAX) {
        com_msg_set_error(req, nullptr);
        return;
    }
    static const char *const names[6] = {"intra", "s1", "x2", "ng", "xn", "auto"};
    static const int types[6] = {HO_TYPE_INTRA, HO_TYPE_S1, HO_TYPE_X2,
                                 HO_TYPE_NG,    HO_TYPE_XN, HO_TYPE_AUTO};
    int type = HO_TYPE_AUTO;
    if (const JSONValue *t = json_object_get(m, "type")) {
        const char *s = json_get_string(t);
        type = -1;
        for (int i = 0; s && i < 6; i++)
            if (strcmp(s, names[i]) == 0)
                type = types[i];
        if (type < 0) {
            com_msg_set_error(req, "Bad handover type: %s", s ? s : "");
            return;
        }
    }
    UECommon *ue = enb_find_ue_by_id(enb, (int)id, false, false);
    if (const char *err = ue_check(ue)) {
        com_msg_set_error(req, "%s", err);
        return;
    }
    int pci, earfcn = -1;
    if (ue->type == UE_TYPE_LTE && type == HO_TYPE_S1 && json_object_get(m, "ssb_nr_arfcn")) {
        // S1 handover of an LTE UE to an NR cell.
        int ssb;
        if (json_get_int_range(m, "pci", 0, 1007, &pci) < 0 ||
            json_get_int_range(m, "ssb_nr_arfcn", 0, 3279165, &ssb) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        if (ue->cn_5gc || ue_nr_redirect_or_handover(lte_ue(ue), ssb, pci, 0) < 0)
            com_msg_set_error(req, "Handover could not be started");
        return;
    }
    if (ue->type == UE_TYPE_NR && type == HO_TYPE_NG && json_object_get(m, "dl_earfcn")) {
        // NG handover of an NR UE to an E-UTRA cell (EPS).
        if (json_get_int_range(m, "pci", 0, 503, &pci) < 0 ||
            json_get_int_range(m, "dl_earfcn", 0, 262143, &earfcn) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        const int r = nr_start_handover_to_eutra(nr_ue(ue), pci, earfcn, 0);
        if (r == HO_START_NO_NEIGHBOUR)
            com_msg_set_error(req, "ARFCN %d PCI %d not found in Neighbour Cell List", earfcn, pci);
        else if (r < 0)
            com_msg_set_error(req, "Handover could not be started");
        return;
    }
    // An NR UE names its target by NR PCI and SSB ARFCN.
    const bool nr = ue->type == UE_TYPE_NR;
    const char *carrier = nr ? "ssb_nr_arfcn" : "dl_earfcn";
    if (json_get_int_range(m, "pci", 0, nr ? 1007 : 503, &pci) < 0 ||
        (json_object_get(m, carrier) &&
         json_get_int_range(m, carrier, 0, nr ? 3279165 : 262143, &earfcn) < 0)) {
        com_msg_set_error(req, nullptr);
        return;
    }
    const int r = start(ue, type, pci, earfcn);
    if (r == HO_START_NO_NEIGHBOUR)
        com_msg_set_error(req, "ARFCN %d PCI %d not found in Neighbour Cell List",
                          earfcn >= 0 ? earfcn : own_carrier(ue), pci);
    else if (r < 0)
        com_msg_set_error(req, "Handover could not be started");
}
