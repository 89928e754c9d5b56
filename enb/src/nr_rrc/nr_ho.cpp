// Handover control of NR UEs: the neighbour lookup and the choice of the
// path, the intra-gNB handover (also inside one cell), its completion when
// the UE arrives at the target, the cancel and the relocation timers.
#include "enb/nr_rrc/nr_ho.h"

#include "common/asn1/nr_rrc.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_paging.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/xnap/xn_ho.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/ngap.h"

#include <string.h>

namespace
{

void
count(CellCommon *cell, int ev)
{
    if (cell)
        cevent_inc(&cell->counters, ev);
}

void
bind_timers(NrUeCtx *ue)
{
    if (ue->ho_timers_bound)
        return;
    lte_timer_init(&ue->c.enb->wheel, &ue->reloc_timer, nr_ho_reloc_timer_cb, ue);
    ue->ho_timers_bound = 1;
}

// The relocation timer's expiry on the log of the handover's interface.
void
ho_log(NrUeCtx *ue, const char *text)
{
    const int layer = ue->ho_type == HO_TYPE_NG   ? LOG_LAYER_NGAP
                      : ue->ho_type == HO_TYPE_XN ? LOG_LAYER_XNAP
                                                  : LOG_LAYER_RRC;
    if (ue_log_start(ue->c.log, ue->c.enb_ue_id, layer, LOG_LEVEL_ERROR)) {
        lte_log_printf(ue->c.log, "%s", text);
        lte_log_stop(ue->c.log);
    }
}

void
drop_pending_command(NrUeCtx *ue)
{
    lte_timer_stop(&ue->deferred_msg_timer);
    tvk_free(ue->ho_cmd);
    ue->ho_cmd = nullptr;
    ue->ho_cmd_len = 0;
}

// The NR cell of this gNB with the PCI and SSB ARFCN, or null.
NrCell *
find_own_cell(EnbCtx *enb, int pci, int ssb_arfcn)
{
    CellCommon *cm;
    list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
    {
        NrCell *nc = reinterpret_cast<NrCell *>(cm);
        if (nc->n_id_cell == pci && nc->ssb_nr_arfcn == ssb_arfcn)
            return nc;
    }
    return nullptr;
}

NrUeCtx *
other_side(NrUeCtx *ue)
{
    UECommon *o = ue->ho_other_cell ? cell_find_ue_by_rnti(ue->ho_other_cell, ue->ho_other_rnti)
                                    : nullptr;
    if (!o)
        return nullptr;
    TVK_ASSERT(o->type == UE_TYPE_NR);
    return nr_ue(o);
}

// The waiting target context: its network identity, security and the
// source to come from.
void
init_target(NrUeCtx *t, NrUeCtx *s, int plmn_entry)
{
    const NrCell *cell = t->cell;
    t->c.log = s->c.log;
    t->c.cn_5gc = 1;
    memcpy(t->plmn, s->plmn, 3);
    t->plmn_idx = (uint8_t)plmn_entry;
    t->tac = (uint32_t)cell->plmn_list[plmn_entry].tac;
    t->npn = s->npn;
    t->guami = s->guami;
    t->ue_sec_cap_enc = s->ue_sec_cap_enc;
    t->ue_sec_cap_int = s->ue_sec_cap_int;
    t->eutra_sec_cap_enc = s->eutra_sec_cap_enc;
    t->eutra_sec_cap_int = s->eutra_sec_cap_int;
    t->sec_caps_present = s->sec_caps_present;
    t->security_active = 1; // the UE arrives with the new key in use
    t->ambr_dl = s->ambr_dl;
    t->ambr_ul = s->ambr_ul;
    t->establishment_cause = s->establishment_cause;
    enb_set_ue_state(&t->c, UE_STATE_STOPPED);
    t->ho_type = HO_TYPE_INTRA;
    t->ho_state = HO_TARGET_WAITING;
    t->ho_full_config = cell->ue_opts.ho_force_full_config;
    t->ho_pdcp_flags = 0;
    t->ho_inter_system = 0;
    t->ho_other_cell = s->c.cell_common;
    t->ho_other_rnti = (uint16_t)s->c.rnti;
    t->ho_src_pci = s->cell->n_id_cell;
}

} // namespace

int
nr_cell_plmn_entry(const NrCell *cell, const uint8_t plmn[3])
{
    for (int e = 0; e < cell->plmn_count; e++)
        for (int i = 0; i < cell->plmn_list[e].id_count; i++)
            if (!memcmp(cell->plmn_list[e].ids[i].plmn, plmn, 3))
                return e;
    return -1;
}

void
nr_ue_ho_start_reloc_timer(NrUeCtx *ue, int phase, int ms)
{
    bind_timers(ue);
    ue->ho_phase = (uint8_t)phase;
    lte_timer_start(&ue->reloc_timer, ue->c.enb->wheel.tick + ms);
}

/* ---- Path choice ---- */

NrNcell *
nr_ue_find_ncell(NrUeCtx *ue, int pci, int ssb_arfcn)
{
    LteNcell *n;
    list_for_each_entry(n, &ue->c.cell_common->ncell_list, link)
    {
        if (n->type != NCELL_TYPE_NR)
            continue;
        NrNcell *r = reinterpret_cast<NrNcell *>(n);
        if (r->n_id_cell == pci && r->ssb_nr_arfcn == ssb_arfcn)
            return r;
    }
    return nullptr;
}

int
nr_start_handover(NrUeCtx *ue, int type, int pci, int ssb_arfcn)
{
    UECommon *c = &ue->c;
    if (ue->ho_state != HO_NONE || !ue_has_active_bearer(c))
        return HO_START_NOT_POSSIBLE;
    const NrNcell *n = nr_ue_find_ncell(ue, pci, ssb_arfcn);
    if (!n || !n->handover_target)
        return HO_START_NO_NEIGHBOUR;
    if (type == HO_TYPE_INTRA || type == HO_TYPE_AUTO) {
        NrCell *t = find_own_cell(c->enb, pci, ssb_arfcn);
        if (t && nr_cell_plmn_entry(t, ue->plmn) >= 0)
            return intra_enb_handover_nr(ue, t) == 0 ? HO_START_OK : HO_START_NOT_POSSIBLE;
    }
    if ((type == HO_TYPE_XN || type == HO_TYPE_AUTO) && c->cn_5gc && c->enb->net) {
        // A cell an Xn neighbour (gNB) announced with the neighbour's PCI
        // and SSB carrier, in a tracking area of the UE's PLMN.
        static const uint8_t none[3] = {0xff, 0xff, 0xff};
        const uint8_t *plmn = memcmp(n->plmn, none, 3) != 0 ? n->plmn : ue->plmn;
        XNode *x = nullptr;
        const XServedCell *sc =
                memcmp(n->tac_plmn, none, 3) == 0 || memcmp(n->tac_plmn, ue->plmn, 3) == 0
                        ? find_xn_connection_by_cell(c->enb->net, &x, plmn, n->nr_cell_id, 1)
                        : nullptr;
        if (sc && sc->pci == pci && container_of(sc, XnServedCellNr, c)->ssb_arfcn == ssb_arfcn)
            return enb_send_xnap_handover_request_nr(x, ue, sc) == 0 ? HO_START_OK
                                                                     : HO_START_NOT_POSSIBLE;
    }
    if ((type == HO_TYPE_NG || type == HO_TYPE_AUTO) && ue->amf_node)
        return enb_send_ngap_handover_required_nr(ue, n) == 0 ? HO_START_OK : HO_START_NOT_POSSIBLE;
    return HO_START_NO_PATH;
}

/* ---- Intra-gNB handover ---- */

int
intra_enb_handover_nr(NrUeCtx *s, NrCell *target)
{
    UECommon *sc = &s->c;
    CellCommon *tc = &target->cell_common;
    EnbCtx *enb = sc->enb;
    NrUeCtx *t = nullptr;
    uint8_t *hpi = nullptr, *cmd = nullptr;
    NrRrc_RRCReconfiguration *reconf = nullptr;
    NrRrc_CellGroupConfig *mcg = nullptr, *scg = nullptr;
    NrRrc_RadioBearerConfig *rb_sn = nullptr;
    int len, cmd_len, entry;
    bool ok = false;
    if (s->ho_state != HO_NONE)
        return -1;

    // 1. The target cell takes the UE.
    entry = nr_cell_plmn_entry(target, s->plmn);
    if (!nr_cell_is_sa(target) || entry < 0 || cell_check_ue_capacity(tc))
        goto fail_early;

    // 2. The target context.
    t = nr_ue_alloc1(target, -1, nullptr, 0, 0);
    if (!t)
        goto fail_early;
    init_target(t, s, entry);

    // 3. The source.
    s->ho_inter_system = 0;
    s->ho_type = HO_TYPE_INTRA;
    s->ho_state = HO_SOURCE_ONGOING;
    s->ho_phase = HO_PHASE_PREPARATION;
    ue_abort_cn_bearer_procs(sc, 1, 0);

    // 4. The containers: the target reads the source's description as a
    // peer would, with the K-gNB* input of the source.
    len = set_as_config_nr(s, &hpi, target->nr_cell_identity);
    if (len < 0 || enb_decode_handover_preparation_information_nr(
                           t, hpi, len, &reconf, &mcg, &rb_sn, &scg, s->k_gnb, s->ncc) < 0)
        goto out;
    if (nr_ue_allocate_periodic_csi(t) < 0)
        goto out;

    // 5. The cells the UE visited, the source's in front, and the AMF's
    // restrictions go along; supervision of the target as of the source.
    if (ue_ng_ho_copy_history(&t->c, sc) < 0 || ue_copy_ngap_mobility_restriction(&t->c, sc) < 0)
        goto out;
    t->inactivity_timer = s->inactivity_timer;
    if (t->inactivity_timer > 0)
        lte_timer_start(&t->c.inactivity_timer, enb->wheel.tick + t->inactivity_timer);

    // 6. The sessions and flows the target admits.
    if (intra_enb_handover_alloc_target_qos_flows(&t->c, sc) < 0)
        goto out;

    // 7. Inside one cell the DL link adaptation of the PCell carries over.
    if (target == s->cell && s->n_serv_cells > 0 && t->n_serv_cells > 0) {
        const NrUeServCell *o = s->serv_cells[0];
        NrUeServCell *p = t->serv_cells[0];
        p->cqi = o->cqi;
        p->rank = o->rank;
        p->cqi_offset = o->cqi_offset;
        memcpy(p->cqi_offset_by_cqi, o->cqi_offset_by_cqi, sizeof(p->cqi_offset_by_cqi));
        p->dl_eff = o->dl_eff;
        p->dl_eff_avg = o->dl_eff_avg;
        p->dl_eff_avg_valid = o->dl_eff_avg_valid;
    }

    // 8. The command; what was not admitted goes; nothing leaves the
    // target's bearers before the UE is there.
    cmd_len = build_handover_command_nr(t, &cmd, reconf, mcg, rb_sn, scg, 0, nullptr, 0);
    if (cmd_len < 0)
        goto out;
    intra_enb_handover_settle_qos_flows(&t->c);
    nr_ue_update_ambr(t, t->ambr_dl, t->ambr_ul);
    rbs_reestablish(&t->c.rbs, true, RB_STATE_SUSPENDED, 0);

    // 9. The command goes to the UE from the source's timer.
    if (nr_ue_set_pending_ho_command(s, cmd, cmd_len) < 0)
        goto out;
    s->ho_other_cell = tc;
    s->ho_other_rnti = (uint16_t)t->c.rnti;
    bind_timers(s);
    ok = true;

out:
    // The containers and the decoded source configuration go in any case.
    asn1_free(hpi);
    asn1_free(cmd);
    nr_ho_free_source_config(&reconf, &mcg, &rb_sn, &scg);
    if (ok)
        return 0;
    // 10. The source as it was, the target gone.
    s->ho_state = HO_NONE;
    s->ho_phase = HO_PHASE_NONE;
    if (t) {
        t->ho_state = HO_NONE;
        nr_ue_free(t);
    }
fail_early:
    count(sc->cell_common, CEV_HANDOVER_INTRA_ENB_FAILURE);
    return -1;
}

/* ---- Completion and cancel ---- */

int
enb_handover_complete_nr(NrUeCtx *ue)
{
    UECommon *c = &ue->c;
    TVK_ASSERT(ue->ho_state == HO_TARGET_WAITING);
    if (ue->ho_type == HO_TYPE_NG || ue->ho_type == HO_TYPE_XN) {
        // The AMF moves the path and releases the source: on the Handover
        // Notify of an NG handover, on the Path Switch Request of an Xn one.
        lte_timer_stop(&ue->reloc_timer);
        if (ue->ho_type == HO_TYPE_NG)
            enb_send_ngap_handover_notify_nr(ue);
        else
            enb_send_ngap_path_switch_request_nr(ue);
        count(c->cell_common, CEV_HANDOVER_TARGET_SUCCESS);
        nr_ue_clear_ho_state(ue);
        rbs_resume(&c->rbs);
        return 0;
    }
    if (ue->ho_type != HO_TYPE_INTRA) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "handover of kind %d cannot complete\n", ue->ho_type);
        nr_ue_clear_ho_state(ue);
        rbs_resume(&c->rbs);
        return -1;
    }
    NrUeCtx *o = other_side(ue);
    if (!o || o->ho_state != HO_SOURCE_ONGOING) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Cannot find old UE for intra gNB handover\n");
        nr_ue_clear_ho_state(ue);
        rbs_resume(&c->rbs);
        return -1;
    }
    // The core-network association goes with the UE.
    ue_change_ue_id(c, &o->c);
    c->cn_stream = o->c.cn_stream;
    ue->amf_node = o->amf_node;
    ue->amf_ue_id = o->amf_ue_id;
    ue->amf_ue_id_known = o->amf_ue_id_known;
    ue->ng_context = o->ng_context;
    o->ng_context = 0;
    intra_enb_handover_complete_pdu_sessions(c, &o->c);
    count(o->c.cell_common, CEV_HANDOVER_SOURCE_SUCCESS);
    o->ho_state = HO_NONE;
    lte_timer_stop(&o->reloc_timer);
    nr_ue_free(o);

    count(c->cell_common, CEV_HANDOVER_TARGET_SUCCESS);
    nr_ue_clear_ho_state(ue);
    rbs_resume(&c->rbs);
    return 0;
}

void
enb_handover_cancel_nr(NrUeCtx *ue, int reason)
{
    TVK_ASSERT(ue->ho_state == HO_SOURCE_ONGOING);
    if (ue->ho_type == HO_TYPE_INTRA) {
        NrUeCtx *t = other_side(ue);
        if (t && t->ho_state == HO_TARGET_WAITING) {
            count(t->c.cell_common, CEV_HANDOVER_TARGET_CANCEL);
            t->ho_state = HO_NONE;
            nr_ue_free(t);
        } else {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Cannot find new UE for intra gNB handover\n");
        }
    } else if (ue->ho_type == HO_TYPE_NG) {
        enb_send_ngap_handover_cancel_nr(ue, reason);
        ue_reset_bearer_flags(&ue->c);
    } else if (ue->ho_type == HO_TYPE_XN) {
        // The target hears of it; the UE leaves the association.
        enb_send_xnap_handover_cancel_nr(ue, reason);
        ue_reset_bearer_flags(&ue->c);
        ue_detach_x_peer(&ue->x2);
    }
    drop_pending_command(ue);
    nr_ue_clear_ho_state(ue);
    ue->ho_phase = HO_PHASE_NONE;
    lte_timer_stop(&ue->reloc_timer);
    count(ue->c.cell_common, CEV_HANDOVER_SOURCE_CANCEL);
}

int
nr_ue_set_ho_target(NrUeCtx *ue, int type, int full_config)
{
    ue->ho_type = (uint8_t)type;
    ue->ho_state = HO_TARGET_WAITING;
    ue->ho_inter_system = 0;
    ue->ho_req_full_config = full_config ? 1 : 0;
    ue->ho_full_config = (full_config || ue->cell->ue_opts.ho_force_full_config) ? 1 : 0;
    bind_timers(ue);
    return ue->ho_full_config;
}

void
nr_ue_clear_ho_state(NrUeCtx *ue)
{
    ue->ho_state = HO_NONE;
    ue->ho_other_cell = nullptr;
    ue->ho_other_rnti = 0;
}

void
nr_ue_ho_source_released(NrUeCtx *ue)
{
    if (ue->ho_state != HO_SOURCE_ONGOING || ue->ho_type == HO_TYPE_INTRA)
        return;
    if (ue->ho_phase == HO_PHASE_EXECUTION)
        count(ue->c.cell_common, CEV_HANDOVER_SOURCE_SUCCESS);
    drop_pending_command(ue);
    nr_ue_clear_ho_state(ue);
    ue->ho_phase = HO_PHASE_NONE;
    lte_timer_stop(&ue->reloc_timer);
}

/* ---- Relocation timer ---- */

void
nr_ho_reloc_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    UECommon *c = &ue->c;
    if (ue->ho_state == HO_TARGET_WAITING && ue->ho_type == HO_TYPE_XN) {
        // A prepared context the UE never reached.
        enb_xnap_target_expired_nr(ue);
        return;
    }
    if (ue->ho_state != HO_SOURCE_ONGOING)
        return;
    const int type = ue->ho_type;
    if (ue->ho_phase == HO_PHASE_EXECUTION) {
        ho_log(ue, "Handover T_RELOC_OVERALL expiry\n");
        enb_handover_cancel_nr(ue, HO_CANCEL_RELOC_OVERALL);
        // failure-in-radio-interface-procedure, tngrelocoverall-expiry,
        // txnrelocoverall-expiry.
        const int cause = type == HO_TYPE_NG   ? 9
                          : type == HO_TYPE_XN ? 1
                                               : NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
        enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK, cause);
    } else {
        ho_log(ue, "Handover T_RELOC_PREP expiry\n");
        enb_handover_cancel_nr(ue, HO_CANCEL_RELOC_PREP);
        if (type == HO_TYPE_INTRA)
            enb_ue_run_pending_cn_procs(c);
    }
}

void
nr_ue_ho_free(NrUeCtx *ue)
{
    // A source freed during its handover takes its target context along.
    if (ue->ho_state == HO_SOURCE_ONGOING)
        enb_handover_cancel_nr(ue, HO_CANCEL_OTHER);
    lte_timer_stop(&ue->reloc_timer);
    drop_pending_command(ue);
    // Out of the Xn association's map before the memory goes.
    if (ue->x2.x_peer)
        ue_detach_x_peer(&ue->x2);
    if (ue->ho_src_meas_config) {
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, ue->ho_src_meas_config);
        ue->ho_src_meas_config = nullptr;
    }
}
