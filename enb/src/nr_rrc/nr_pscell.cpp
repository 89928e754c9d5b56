// PSCell change of an MR-DC secondary cell group inside this gNB: a new SCG
// context in the target cell, linked to the old one as a handover target,
// takes over the bearers when the UE has made its random access there (see
// nr_mrdc.h).
#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// The local cell of the PSCell's neighbour entry with @p pci and
// @p ssb_arfcn that may be a handover target, or null.
NrCell *
find_target(NrUeCtx *scg, int pci, int ssb_arfcn)
{
    CellCommon *cm = scg->c.cell_common;
    ListHead *pos;
    for (pos = cm->ncell_list.next; pos && pos != &cm->ncell_list; pos = pos->next) {
        const NrNcell *n = list_entry(pos, NrNcell, link);
        if (n->type != NCELL_TYPE_NR || n->cell_id < 0 || !n->handover_target ||
            n->n_id_cell != pci || n->ssb_nr_arfcn != ssb_arfcn)
            continue;
        NrCell *c = nr_find_cell_by_id(cm->enb, n->cell_id);
        if (c && c != scg->cell)
            return c;
    }
    return nullptr;
}

// The old SCG context's deferred timer: the master sends the reconfiguration
// that moves the UE to the target.
void
pscell_change_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *old = static_cast<NrUeCtx *>(opaque);
    if (old->ho_state != HO_SOURCE_ONGOING || !old->other_cg_ue)
        return;
    enb_send_rrc_reconfiguration(old->other_cg_ue, RRC_RECONF_PSCELL_CHANGE);
}

bool
has_reconf_of_reason(const UECommon *ue, int reason)
{
    for (const UeRrcTransaction &t : ue->rrc_trans)
        if (t.kind == RRC_TRANS_RECONFIGURATION && t.reason == reason)
            return true;
    return false;
}

// A copy of bearer @p rb of the old SCG context in @p to; an own PDCP entity
// takes the old one's state. @return the new bearer, or null
Rb *
copy_bearer(Rbs *to, Rb *rb)
{
    Rb *n = rb_alloc(to, &rb->params);
    if (n && rb->split_type != RB_SPLIT_SECONDARY && n->pdcp.entity && rb->pdcp.entity) {
        pdcp_reestablish_tx(rb->pdcp.entity->entity, 0, 0);
        pdcp_copy_state1(n->pdcp.entity->entity, rb->pdcp.entity->entity, 0, 0);
    }
    return n;
}

// The master's flows with a leg in @p old move it into @p ue.
void
move_flows(UECommon *master, NrUeCtx *old, NrUeCtx *ue)
{
    PduSession *s;
    list_for_each_entry(s, &master->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->drb2 && f->drb2->rbs == &old->c.rbs) {
                // An MCG split: its SCG leg joins the MCG entity again.
                Rb *n = copy_bearer(&ue->c.rbs, f->drb2);
                rb_free(f->drb2, false);
                f->drb2 = n;
            }
            if (f->drb && f->drb->rbs == &old->c.rbs) {
                Rb *n = copy_bearer(&ue->c.rbs, f->drb);
                if (n && f->drb2)
                    // The MCG leg of an SCG split follows the new entity.
                    rb_change_mr_dc_path(f->drb2, RB_SPLIT_SECONDARY, n->pdcp.entity->entity,
                                         f->drb2->params.mr_dc_split.threshold,
                                         f->drb2->params.mr_dc_split.ratio);
                rb_free(f->drb, true);
                f->drb = n;
            }
        }
    }
}

} // namespace

int
enb_start_nr_pscell_change(NrUeCtx *scg, int pci, int ssb_arfcn)
{
    const NrUeCtx *r = scg;
    TVK_ASSERT(r->mrdc_type == MRDC_TYPE_SCG);
    // 1. One change at a time.
    if (scg->ho_state != 0)
        return 0;
    UECommon *m = scg->other_cg_ue;
    if (!m)
        return -1;

    // 2. A local target among the PSCell's neighbours.
    NrCell *target = find_target(scg, pci, ssb_arfcn);
    if (!target)
        return -1;

    // 3. The UE and the target.
    if (target->band_count == 0 || !nr_ue_caps_find_band(&scg->caps, target->bands[0]))
        return -1;
    if (m->type == UE_TYPE_NR) {
        NrUeCtx *nm = nr_ue(m);
        if (nm->caps.nrdc_band_comb_count <= 0 || !nr_ue_check_nrdc_band_comb(nm, target, 1))
            return -1;
    }
    if (cell_check_ue_capacity(&target->cell_common))
        return -1;

    // 4. The new SCG context, with SCG security in the target.
    NrUeCtx *n = nr_ue_alloc1(target, -1, m, 0, 0);
    if (!n)
        return -1;
    n->c.log = scg->c.log;
    const bool old_srb3 = rbs_find_rb(&scg->c.rbs, RB_TYPE_SRB, 3) != nullptr;
    const bool srb3 = nr_cell_srb3_supported(target) &&
                      (m->type == UE_TYPE_NR ? nr_ue(m)->caps.nrdc_srb3 != 0 : old_srb3);
    const CellCommon *tc = &target->cell_common;
    if (scg->ue_sec_cap_enc &&
        (first_band_in_mask(tc->cipher_algo_pref, tc->cipher_algo_count, scg->ue_sec_cap_enc,
                            tc->cipher_algo_null_allowed) < 0 ||
         (srb3 && first_band_in_mask(tc->integ_algo_pref, tc->integ_algo_count, scg->ue_sec_cap_int,
                                     tc->integ_algo_null_allowed) < 0))) {
        ue_rrc_log(&scg->c, LOG_LEVEL_WARN,
                   "NEA0 or NIA0 usage forbidden, cannot allocate SCG UE\n");
        nr_ue_free(n);
        return -1;
    }

    // 5. Its periodic resources and the old context's capabilities.
    ue_copy_caps(&n->c, &scg->c, 1);
    if (scg->cap_containers)
        nr_ue_store_capability_containers(
                n, static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(scg->cap_containers));
    n->cap_complete = scg->cap_complete;
    n->ue_sec_cap_enc = scg->ue_sec_cap_enc;
    n->ue_sec_cap_int = scg->ue_sec_cap_int;
    n->c.cn_5gc = scg->c.cn_5gc;
    if (nr_ue_allocate_periodic_csi(n) < 0) {
        nr_ue_free(n);
        return -1;
    }
    for (int i = 0; i < 2; i++)
        n->meas_gap[i] = scg->meas_gap[i];

    // 6. The two contexts as handover source and target.
    scg->ho_state = HO_SOURCE_ONGOING;
    scg->ho_other_cell = &target->cell_common;
    scg->ho_other_rnti = (uint16_t)n->c.rnti;
    n->ho_state = HO_TARGET_WAITING;
    n->ho_other_cell = scg->c.cell_common;
    n->ho_other_rnti = (uint16_t)scg->c.rnti;
    n->scg_access_pending = 1;

    // 7. SRB3 as the old context has it.
    if (old_srb3) {
        auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
                asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
        auto *cgc = static_cast<NrRrc_CellGroupConfig *>(
                asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
        TVK_ASSERT(rbc && cgc);
        nr_add_srb_config(n, rbc, cgc, 2, 1, 0);
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    }

    // 8. The bit-rate limits of the pair, then the master takes over.
    EnbCtx *enb = scg->c.enb;
    const int32_t d = enb->rate_bucket_duration;
    rbs_set_dl_ambr(&n->c.rbs, scg->c.rbs.dl_ambr.rate, d);
    rbs_set_ul_ambr(&n->c.rbs, scg->c.rbs.ul_ambr.rate, d);
    lte_timer_init(&enb->wheel, &scg->deferred_msg_timer, pscell_change_timer_cb, scg);
    lte_timer_start(&scg->deferred_msg_timer, enb->tti);
    return 0;
}

int
nr_pscell_change_access_done(NrUeCtx *ue)
{
    if (ue->mrdc_type != MRDC_TYPE_SCG || ue->ho_state != HO_TARGET_WAITING)
        return 0;
    ue->scg_access_pending = 0;
    // 1. The old context, still the SCG of the same master.
    UECommon *o = ue->ho_other_cell ? cell_find_ue_by_rnti(ue->ho_other_cell, ue->ho_other_rnti)
                                    : nullptr;
    NrUeCtx *old = o && o->type == UE_TYPE_NR ? nr_ue(o) : nullptr;
    UECommon *m = ue->other_cg_ue;
    if (!old || old->mrdc_type != MRDC_TYPE_SCG || !m || old->other_cg_ue != m) {
        ue_schedule_free(&ue->c, 0);
        return 0;
    }

    // 2. Its bearers move here, keyed as before until the master's next
    // key change.
    if (!ue->c.rbs.sec.key_present && old->c.rbs.sec.key_present) {
        memcpy(ue->k_gnb, old->k_gnb, sizeof(ue->k_gnb));
        ue->cipher_algo = old->cipher_algo;
        ue->integ_algo = old->integ_algo;
        rbs_set_security(&ue->c.rbs, ue->cipher_algo, ue->integ_algo, ue->k_gnb);
    }
    if (m->type == UE_TYPE_NR)
        move_flows(m, old, ue);

    // 3. The master points here; its serving-cell indices follow.
    if (m->type == UE_TYPE_NR) {
        NrUeCtx *nm = nr_ue(m);
        nm->other_cg_ue = &ue->c;
        nm->scell_idx_alloc_bmp =
                (nm->scell_idx_alloc_bmp & ~old->scell_idx_alloc_bmp) | ue->scell_idx_alloc_bmp;
    }
    m->mrdc_peer = &ue->c;
    m->mrdc_master = 1;
    ue->c.mrdc_peer = m;
    old->c.mrdc_peer = nullptr;
    old->other_cg_ue = nullptr;
    old->mrdc_type = MRDC_TYPE_NONE;

    // 4. Transmission again, unless the master still reconfigures the move.
    rbs_resume(&ue->c.rbs);
    if (!has_reconf_of_reason(m, RRC_RECONF_PSCELL_CHANGE))
        rbs_resume(&m->rbs);
    ue->ho_state = 0;
    ue->ho_other_cell = nullptr;
    ue->ho_other_rnti = 0;

    // 5. The old context goes; the core-network procedures waiting for the
    // change run.
    lte_timer_stop(&old->deferred_msg_timer);
    old->ho_state = 0;
    ue_schedule_free(&old->c, 0);
    enb_ue_run_pending_cn_procs(&ue->c);
    return 1;
}
