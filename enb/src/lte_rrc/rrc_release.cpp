// RRC connection release of EPC UEs: the trigger (S1AP release request or
// local release), the release with redirection, the inactivity timer, the
// release-command guard and the operator commands `rrc_cnx_release`.
#include "enb/lte_rrc/rrc_release.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1ap_ue.h"
#include "libcutils/assert.h"
#include "network/network.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The S1AP path of a release: UE Context Release Request to the MME (which
// arms the release-command guard). A request that cannot leave releases the
// UE locally rather than leaving it connected.
int
release_request(UECommon *ue, int cause_group, int cause_value)
{
    if (enb_send_s1ap_ue_context_release_request(lte_ue(ue), cause_group, cause_value) == 0)
        return 1;
    ue_rrc_log(ue, LOG_LEVEL_ERROR, "UE Context Release Request not sent: local release\n");
    enb_send_rrc_connection_release(ue);
    return 1;
}

// Whether the core network holds a context for the UE.
bool
cn_holds_context(UECommon *ue)
{
    // An NB-IoT UE keeps its core-network state in its LTE view.
    return (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT) && lte_ue(ue)->cn_ctx;
}

void
free_redirect(UeReleaseInfo *rel)
{
    if (rel->redirect)
        asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo, rel->redirect);
    rel->redirect = nullptr;
    rel->cn_eutra_earfcn = -1;
}

// A UE of the remote API or console: "ran_ue_id" when present, else
// "enb_ue_id".
UECommon *
find_ue(EnbCtx *enb, int id)
{
    return enb_find_ue_by_id(enb, id, false, false);
}

// The n-th redirection of the UE's primary cell as a record, or null when
// the cell has no such entry.
bool
cell_redirect(UECommon *ue, int n, RrcRedirect *out)
{
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->cell_common);
    if (n < 0 || n >= cell->rrc_redirect_count || !cell->rrc_redirect[n].target)
        return false;
    memset(out, 0, sizeof(*out));
    out->info = cell->rrc_redirect[n].target;
    return true;
}

// The plain operator release (no redirection).
int
operator_release(UECommon *ue)
{
    if (ue->cn_5gc) {
        enb_trig_connection_release_nr(ue, NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_USER_INACTIVITY);
        return 0;
    }
    enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_USER_INACTIVITY);
    return 0;
}

} // namespace

int
enb_trig_connection_release(UECommon *ue, int cause_group, int cause_value)
{
    TVK_ASSERT(!ue->cn_5gc && ue->type != UE_TYPE_NR);
    if (lte_timer_is_active(&ue->removal_timer) || lte_timer_is_active(&ue->release_timer))
        return 0;
    lte_timer_stop(&ue->inactivity_timer);
    if (ue->type == UE_TYPE_LTE) {
        // A handover of the UE ends with its connection.
        LteUeCtx *l = lte_ue(ue);
        lte_timer_stop(&l->ho_timer);
        lte_timer_stop(&l->ho_cmd_timer);
        if (l->ho_state == HO_SOURCE_ONGOING)
            enb_handover_cancel(l, HO_CANCEL_OTHER);
    }
    if (!cn_holds_context(ue)) {
        enb_send_rrc_connection_release(ue);
        return 1;
    }
    return release_request(ue, cause_group, cause_value);
}

int
ue_release_with_redirect(UECommon *ue, const RrcRedirect *redirect, int csfb)
{
    if (ue->type == UE_TYPE_LTE) {
        LteUeCtx *lue = lte_ue(ue);
        UeReleaseInfo *rel = &lue->rel;
        const void *kept = rel->redirect;
        if (!redirect || redirect->info != kept) {
            free_redirect(rel);
            lue->redirect_mps_priority = 0;
            if (redirect && redirect->info) {
                if (redirect->form_v9e0) {
                    // The v9e0 form carries an EARFCN beyond the Release 8
                    // range: the release message gives it as eutra-v9e0
                    // behind the maximum Release 8 value.
                    rel->cn_eutra_earfcn =
                            (int32_t) static_cast<const LteRrc_RedirectedCarrierInfo_v9e0 *>(
                                    redirect->info)
                                    ->eutra_v9e0;
                } else {
                    rel->redirect = static_cast<LteRrc_RedirectedCarrierInfo *>(asn1_dup_value(
                            asn1_type_lte_rrc_RedirectedCarrierInfo, redirect->info));
                }
                lue->redirect_mps_priority = redirect->mps_priority;
            }
        }
    }
    if (ue->cn_5gc)
        return enb_trig_connection_release_nr(ue, NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_REDIRECTION);
    return enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                       csfb ? S1AP_CAUSE_RN_CS_FALLBACK_TRIGGERED
                                            : S1AP_CAUSE_RN_RELEASE_DUE_TO_EUTRAN_GENERATED_REASON);
}

void
ue_release_redirect_free(UECommon *ue)
{
    if (ue->type == UE_TYPE_LTE)
        free_redirect(&lte_ue(ue)->rel);
}

void
ue_inactivity_timer_cb(void *opaque, Timer *)
{
    UECommon *ue = static_cast<UECommon *>(opaque);
    if (ue->type == UE_TYPE_LTE) {
        // The AMF keeps the UE connected a while longer: the inactivity
        // check moves to the end of that time.
        LteUeCtx *l = lte_ue(ue);
        const int64_t now = ue->enb->wheel.tick;
        if (l->ext_connected_end > now) {
            lte_timer_start(&ue->inactivity_timer, l->ext_connected_end);
            l->ext_connected_end = 0;
            return;
        }
        l->ext_connected_end = 0;
    }
    const int cause = ue->state == UE_STATE_STOPPED ? S1AP_CAUSE_RN_RADIO_CONNECTION_WITH_UE_LOST
                                                    : S1AP_CAUSE_RN_USER_INACTIVITY;
    if (ue->cn_5gc && ue->type == UE_TYPE_LTE) {
        // The NGAP values of these two causes are those of S1AP.
        enb_trig_connection_release_nr(ue, NGAP_CAUSE_RADIO_NETWORK, cause);
        return;
    }
    if (ue->type == UE_TYPE_NR) {
        // Through the AMF once it holds the UE's context, else at once (a UE
        // that never completed its set-up).
        if (enb_trig_connection_release_nr(ue, NGAP_CAUSE_RADIO_NETWORK, cause) < 0)
            enb_send_rrc_connection_release(ue);
        return;
    }
    if (ue->cn_5gc) {
        ue_rrc_log(ue, LOG_LEVEL_WARN, "5GC UE: release through NG UE signalling only\n");
        return;
    }
    enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK, cause);
}

void
ngap_set_extended_connected_time(UECommon *ue, int seconds)
{
    if (ue->type != UE_TYPE_LTE)
        return;
    lte_ue(ue)->ext_connected_end = seconds > 0 ? ue->enb->wheel.tick + (int64_t)seconds * 1000 : 0;
}

void
ue_release_command_timeout_cb(void *opaque, Timer *)
{
    UECommon *ue = static_cast<UECommon *>(opaque);
    CnNode *cn = ue->type == UE_TYPE_LTE ? lte_ue(ue)->cn_node : nullptr;
    if (cn)
        cn_node_log(cn, LOG_LEVEL_WARN, "UE Context Release Command timeout\n");
    ue_abort_cn_bearer_procs(ue, 1, 1);
    enb_send_rrc_connection_release(ue);
}

/* ---- Operator commands ---- */

int
enb_mon_rrc_cnx_release(MonCtx *mon, int argc, char **argv)
{
    if (argc < 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    char *end = nullptr;
    const long id = strtol(argv[1], &end, 10);
    UECommon *ue = end && !*end && id >= 0 && id <= INT32_MAX ? find_ue(enb, (int)id) : nullptr;
    if (!ue) {
        mon_printf(mon, "UE context not found\n");
        return -1;
    }
    if (argc >= 3) {
        const long n = strtol(argv[2], &end, 10);
        if (!end || *end) {
            mon_cmd_print_syntax(mon, argv[0]);
            return -1;
        }
        if (n >= 0) {
            RrcRedirect r;
            if (ue->type != UE_TYPE_LTE || n > INT32_MAX || !cell_redirect(ue, (int)n, &r)) {
                mon_printf(mon, "Unknown redirect type %d\n", (int)n);
                return -1;
            }
            ue_release_with_redirect(ue, &r, 0);
            return 0;
        }
    }
    return operator_release(ue) < 0 ? -1 : 0;
}

void
enb_com_rrc_cnx_release(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    const char *key = json_object_get(req->msg, "ran_ue_id") ? "ran_ue_id" : "enb_ue_id";
    int id = -1;
    if (json_get_int(req->msg, key, &id) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    UECommon *ue = find_ue(enb, id);
    if (!ue) {
        com_msg_set_error(req, "UE context not found");
        return;
    }
    if (ue->type != UE_TYPE_LTE) {
        com_msg_set_error(req, "UE context not in compatible state");
        return;
    }
    LteUeCtx *lue = lte_ue(ue);

    if (JSONValue *imm = json_object_get(req->msg, "idle_mode_mobility_control")) {
        JSONValue *info = json_object_get(imm, "info");
        void *v = nullptr;
        if (!info) {
            com_msg_set_error(req, "idle_mode_mobility_control: info missing");
            return;
        }
        if (asn1_decode_message_json(info, asn1_type_lte_rrc_IdleModeMobilityControlInfo, &v, 0) <
            0) {
            com_msg_set_error(req, "idle_mode_mobility_control: cannot decode info");
            return;
        }
        if (lue->rel.idle_mobility)
            asn1_free_value(asn1_type_lte_rrc_IdleModeMobilityControlInfo, lue->rel.idle_mobility);
        lue->rel.idle_mobility = static_cast<LteRrc_IdleModeMobilityControlInfo *>(v);
    }

    if (JSONValue *rci = json_object_get(req->msg, "redirected_carrier_info")) {
        int mps = 0;
        if (json_get_bool_opt(req->msg, "mps_priority_indication", 0, &mps) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        RrcRedirect r;
        memset(&r, 0, sizeof(r));
        r.mps_priority = (uint8_t)mps;
        void *v = nullptr;
        const ASN1Type *t = asn1_type_lte_rrc_RedirectedCarrierInfo;
        if (asn1_decode_message_json(rci, t, &v, 0) < 0) {
            t = asn1_type_lte_rrc_RedirectedCarrierInfo_v9e0;
            v = nullptr;
            if (asn1_decode_message_json(rci, t, &v, 0) < 0) {
                com_msg_set_error(req, "redirected_carrier_info: cannot decode");
                return;
            }
            r.form_v9e0 = 1;
        }
        r.info = v;
        ue_release_with_redirect(ue, &r, 0);
        asn1_free_value(t, v);
        return;
    }

    int n = -1;
    if (json_object_get(req->msg, "redirect") && json_get_int(req->msg, "redirect", &n) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (n < 0) {
        if (operator_release(ue) < 0)
            com_msg_set_error(req, "UE context not in compatible state");
        return;
    }
    RrcRedirect r;
    if (!cell_redirect(ue, n, &r)) {
        com_msg_set_error(req, "Unknown redirect type %d", n);
        return;
    }
    ue_release_with_redirect(ue, &r, 0);
}
