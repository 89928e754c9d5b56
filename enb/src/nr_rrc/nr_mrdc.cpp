// MR-DC secondary cell groups of NR UEs: the SCG UE of an NR-DC master, the
// SCG part of the master's RRCReconfiguration and the bearer cell-group
// change (see the header).
#include "enb/nr_rrc/nr_mrdc.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_rrc_reconf.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <initializer_list>
#include <string.h>

namespace
{

// SetupRelease choices.
constexpr uint32_t kRelease = 0;
constexpr uint32_t kSetup = 1;
// MRDC-SecondaryCellGroupConfig mrdc-SecondaryCellGroup: nr-SCG.
constexpr uint32_t kNrScg = 0;
// DL-DCCH rrcReconfiguration critical extension choice.
constexpr uint32_t kRrcReconfigurationIes = 0;
// PDCP-Config primaryPath cellGroup of the SCG.
constexpr uint32_t kCellGroupScg = 1;

// The UE's NR band list holds the cell's band.
bool
ue_band_supported(const NrUeCtx *ue, const NrCell *cell)
{
    return cell->band_count > 0 && nr_ue_caps_find_band(&ue->caps, cell->bands[0]) != nullptr;
}

// A cell that can hold the SCG of master @p ue: band, NR-DC combinations.
bool
scg_cell_suits(NrUeCtx *ue, const NrCell *cell)
{
    return ue_band_supported(ue, cell) && ue->caps.nrdc_band_comb_count > 0 &&
           nr_ue_check_nrdc_band_comb(ue, cell, 1);
}

// The security algorithms of an SCG in @p cell for a UE with @p enc / @p integ
// (a UE whose capabilities are unknown passes). @return false when none
bool
scg_security_ok(const NrCell *cell, uint16_t enc, uint16_t integ, bool srb3)
{
    if (!enc)
        return true;
    const CellCommon *cm = &cell->cell_common;
    if (first_band_in_mask(cm->cipher_algo_pref, cm->cipher_algo_count, enc,
                           cm->cipher_algo_null_allowed) < 0)
        return false;
    return !srb3 || first_band_in_mask(cm->integ_algo_pref, cm->integ_algo_count, integ,
                                       cm->integ_algo_null_allowed) >= 0;
}

// The NR capabilities of @p src into the fresh SCG context @p dst (parsed
// again from the stored containers) and what the SCG needs of the master.
void
copy_caps(NrUeCtx *dst, const NrUeCtx *src)
{
    ue_copy_caps(&dst->c, &src->c, 1);
    if (src->cap_containers)
        nr_ue_store_capability_containers(
                dst,
                static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(src->cap_containers));
    dst->cap_complete = src->cap_complete;
    dst->ue_sec_cap_enc = src->ue_sec_cap_enc;
    dst->ue_sec_cap_int = src->ue_sec_cap_int;
    dst->c.cn_5gc = src->c.cn_5gc;
}

void
link_pair(NrUeCtx *ue, NrUeCtx *scg)
{
    ue->other_cg_ue = &scg->c;
    ue->mrdc_type = MRDC_TYPE_MCG;
    ue->c.mrdc_peer = &scg->c;
    ue->c.mrdc_master = 1;
    scg->c.mrdc_peer = &ue->c;
    scg->c.mrdc_master = 0;
}

bool
on_scg(const Rb *rb, const NrUeCtx *scg)
{
    return rb && scg && rb->rbs == &scg->c.rbs;
}

void
suspend(Rb *rb)
{
    if (rb)
        rb_reset_rlc(rb, true, RB_STATE_SUSPENDED, 0);
}

void
resume(Rb *rb)
{
    if (rb)
        rb_resume(rb);
}

// The RRCReconfiguration carried as nr-SCG: the SCG cell group as
// secondaryCellGroup and the SCG's measurement configuration, each when
// given. @return its length, the encoding in *@p out
int
encode_scg_reconfiguration(NrUeCtx *ue, uint8_t **out, const uint8_t *cgc, int cgc_len,
                           const NrRrc_MeasConfig *meas)
{
    NrRrc_RRCReconfiguration v;
    memset(&v, 0, sizeof(v));
    v.rrc_TransactionIdentifier = 0;
    v.criticalExtensions.choice = kRrcReconfigurationIes;
    NrRrc_RRCReconfiguration_IEs *ies = &v.criticalExtensions.u.rrcReconfiguration;
    if (cgc) {
        ies->secondaryCellGroup_present = 1;
        ies->secondaryCellGroup.buf = const_cast<uint8_t *>(cgc);
        ies->secondaryCellGroup.len = (uint64_t)cgc_len;
    }
    if (meas) {
        // Shallow: the value stays the caller's.
        ies->measConfig_present = 1;
        ies->measConfig = *meas;
    }
    return rrc_encode_pdu(ue->c.enb, out, asn1_type_nr_rrc_RRCReconfiguration, &v);
}

NrRrc_RRCReconfiguration_v1560_IEs *
v1560_of(NrRrc_RRCReconfiguration_IEs *ies)
{
    ies->nonCriticalExtension_present = 1;
    ies->nonCriticalExtension.nonCriticalExtension_present = 1;
    ies->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
    return &ies->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
}

} // namespace

/* ---- The SCG UE ---- */

NrUeCtx *
nr_mrdc_scg(NrUeCtx *ue)
{
    if (ue->mrdc_type != MRDC_TYPE_MCG || !ue->other_cg_ue || ue->other_cg_ue->type != UE_TYPE_NR)
        return nullptr;
    return nr_ue(ue->other_cg_ue);
}

int
nr_cell_srb3_supported(const NrCell *cell)
{
    return cell->ue_opts.srb3_support;
}

int
nr_ue_alloc_scg(NrUeCtx *ue, NrCell *cell)
{
    if (ue->redcap_type != 0 || ue->mrdc_type != MRDC_TYPE_NONE)
        return -1;
    // 1. The cell: the given one, or the first candidate that suits.
    if (cell) {
        if (!scg_cell_suits(ue, cell))
            return -1;
    } else {
        for (int i = 0; i < ue->cell->links.nr_dc_count && !cell; i++)
            if (scg_cell_suits(ue, ue->cell->links.nr_dc[i]))
                cell = ue->cell->links.nr_dc[i];
        if (!cell)
            return -1;
    }
    // 2. Its algorithms, integrity too when SRB3 will be used.
    const bool srb3 = ue->caps.nrdc_srb3 && nr_cell_srb3_supported(cell);
    if (!scg_security_ok(cell, ue->ue_sec_cap_enc, ue->ue_sec_cap_int, srb3)) {
        ue_rrc_log(&ue->c, LOG_LEVEL_WARN,
                   "NEA0 or NIA0 usage forbidden, cannot allocate SCG UE\n");
        return -1;
    }
    // 3. Room, the context and its periodic resources.
    if (cell_check_ue_capacity(&cell->cell_common))
        return -1;
    NrUeCtx *scg = nr_ue_alloc1(cell, -1, &ue->c, 0, 0);
    if (!scg)
        return -1;
    scg->c.log = ue->c.log;
    copy_caps(scg, ue);
    if (nr_ue_allocate_periodic_csi(scg) < 0) {
        nr_ue_free(scg);
        return -1;
    }
    // 4. The pair, and the master's gap entries.
    link_pair(ue, scg);
    for (int i = 0; i < 2; i++)
        scg->meas_gap[i] = ue->meas_gap[i];
    scg->scg_access_pending = 1;
    return 0;
}

void
nr_ue_free_scg(NrUeCtx *ue)
{
    NrUeCtx *scg = nr_mrdc_scg(ue);
    if (!scg)
        return;
    nr_ue_free(scg);
    // nr_ue_free() of the SCG side clears both links.
    ue->other_cg_ue = nullptr;
    ue->mrdc_type = MRDC_TYPE_NONE;
}

void
nr_mrdc_scg_forget_bearers(NrUeCtx *scg)
{
    UECommon *m = scg->other_cg_ue;
    if (!m || m->type != UE_TYPE_NR)
        return;
    // A cell-group change still waiting for the UE cannot complete any more:
    // its new MCG bearers go, the flows keep (and resume) what they had.
    for (UeRrcTransaction &t : m->rrc_trans) {
        for (int i = 0; i < t.options.drb_cg_change_count; i++) {
            RrcDrbCgChange *e = &t.options.drb_cg_changes[i];
            if (e->new_rb && e->new_rb->split_type == RB_SPLIT_SECONDARY && e->new_scg_rb)
                rb_free(e->new_rb, false);
            else if (e->new_rb)
                rb_free(e->new_rb, true);
        }
        tvk_free(t.options.drb_cg_changes);
        t.options.drb_cg_changes = nullptr;
        t.options.drb_cg_change_count = 0;
    }
    PduSession *s;
    list_for_each_entry(s, &m->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->cg_change) {
                f->cg_change = 0;
                resume(f->drb);
                resume(f->drb2);
            }
            if (on_scg(f->drb2, scg))
                f->drb2 = nullptr;
            if (on_scg(f->drb, scg)) {
                // The MCG leg of an SCG split has lost its PDCP entity.
                if (f->drb2) {
                    rb_free(f->drb2, false);
                    f->drb2 = nullptr;
                }
                f->drb = nullptr;
                if (m->cell_common->drb_count > 0)
                    m->cell_common->drb_count--;
            }
        }
    }
}

/* ---- The SCG part of the master's message ---- */

void
nr_mrdc_add_scg_part(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies, UeRrcTransaction *t,
                     NrRrc_RadioBearerConfig **scg_rbc, NrRrc_CellGroupConfig **scg_cgc,
                     int key_changed, int release, const NrRrc_MeasConfig *scg_meas)
{
    NrUeCtx *scg = nr_mrdc_scg(ue);
    // 1. The SCG's radio bearers, with the counter of a new key.
    if (*scg_rbc)
        nr_reconf_add_radio_bearer_config(ue, ies, scg_rbc, key_changed);
    NrRrc_CellGroupConfig *cgc = *scg_cgc;
    *scg_cgc = nullptr;
    if (!scg) {
        if (cgc)
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        return;
    }
    // 2. Its cell group and measurement configuration inside an
    // RRCReconfiguration of its own.
    if (cgc || scg_meas) {
        uint8_t *cg = nullptr;
        int cg_len = 0;
        if (cgc) {
            cg_len = rrc_encode_pdu(ue->c.enb, &cg, asn1_type_nr_rrc_CellGroupConfig, cgc);
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        }
        uint8_t *buf = nullptr;
        const int len = !cgc || cg_len > 0
                                ? encode_scg_reconfiguration(ue, &buf, cg, cg_len, scg_meas)
                                : -1;
        asn1_free(cg);
        if (len <= 0) {
            asn1_free(buf);
            return;
        }
        NrRrc_RRCReconfiguration_v1560_IEs *v = v1560_of(ies);
        v->mrdc_SecondaryCellGroupConfig_present = 1;
        v->mrdc_SecondaryCellGroupConfig.choice = kSetup;
        auto *sc = &v->mrdc_SecondaryCellGroupConfig.u.setup.mrdc_SecondaryCellGroup;
        sc->choice = kNrScg;
        sc->u.nr_SCG.buf = buf;
        sc->u.nr_SCG.len = (uint64_t)len;
        t->options.nr_config_sent = 1;
    } else if (release) {
        // 3. The release: the SCG UE stops and goes once the UE confirms.
        NrRrc_RRCReconfiguration_v1560_IEs *v = v1560_of(ies);
        v->mrdc_SecondaryCellGroupConfig_present = 1;
        v->mrdc_SecondaryCellGroupConfig.choice = kRelease;
        t->options.nr_release = 1;
        enb_set_ue_state(&scg->c, UE_STATE_DISCONNECTED);
    }
}

/* ---- Bearer cell-group change ---- */

namespace
{

// One flow of the change, with what it had before.
struct CgMove {
    QosFlow *f;
    PduSession *s;
    RrcDrbCgChange rec;
};

void
undo_moves(CgMove *mv, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        RrcDrbCgChange *r = &mv[i].rec;
        // A leg without PDCP first: it shares the entity of the other.
        Rb *own = nullptr;
        for (Rb *rb : {r->new_rb, r->new_scg_rb}) {
            if (rb && rb->split_type == RB_SPLIT_SECONDARY)
                rb_free(rb, false);
            else if (rb)
                own = rb;
        }
        if (own)
            rb_free(own, true);
        resume(mv[i].f->drb);
        resume(mv[i].f->drb2);
        mv[i].f->cg_change = 0;
    }
}

// The DRB-ToAddMod of flow @p f anew from template @p dc with reestablishPDCP
// and its RLC bearer on channel @p lcid; the bearer is created in @p rbs.
// @return the bearer, or null (nothing left)
Rb *
new_drb(NrUeCtx *ue, Rbs *rbs, const NrDrbConfig *dc, PduSession *s, QosFlow *f, int lcid,
        int split, int mcg_side, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc,
        int primary_cg, int threshold_idx)
{
    NrDrbUeCaps caps;
    nr_ue_drb_caps(ue, &caps);
    NrRrc_DRB_ToAddMod drb;
    NrRrc_RLC_BearerConfig rlc;
    memset(&drb, 0, sizeof(drb));
    memset(&rlc, 0, sizeof(rlc));
    const int drb_id = f->drb->identity;
    if (!drb_init_nr(dc, 1, &drb, &rlc, lcid, drb_id, f->qfi, f->five_qi, &caps, 1, s)) {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &rlc);
        return nullptr;
    }
    drb.reestablishPDCP_present = 1;
    drb.reestablishPDCP = 0; // true
    if (split) {
        drb.pdcp_Config.moreThanOneRLC_present = 1;
        auto *m = &drb.pdcp_Config.moreThanOneRLC;
        m->primaryPath.cellGroup_present = 1;
        m->primaryPath.cellGroup = (uint32_t)primary_cg;
        m->primaryPath.logicalChannel_present = 1;
        m->primaryPath.logicalChannel = (uint32_t)lcid;
        if (threshold_idx >= 0 && ue->caps.nrdc_split_drb) {
            m->ul_DataSplitThreshold_present = 1;
            m->ul_DataSplitThreshold = (uint32_t)threshold_idx;
        }
    }
    Rb *rb = nr_drb_create_bearer(ue, rbs, dc, &drb, &rlc, f, split, mcg_side, nullptr, -1, 0);
    if (!rb) {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &rlc);
        return nullptr;
    }
    rbc->drb_ToAddModList_present = 1;
    NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&rbc->drb_ToAddModList);
    NrRrc_RLC_BearerConfig *r = nr_cgc_rlc_bearer_slot(cgc);
    TVK_ASSERT(d && r);
    *d = drb;
    *r = rlc;
    return rb;
}

// A leg without PDCP of flow @p f on channel @p lcid in @p rbs, joining
// @p pdcp; its RLC bearer into @p cgc. @return the leg, or null
Rb *
new_leg(NrUeCtx *ue, Rbs *rbs, const NrDrbConfig *dc, PduSession *s, QosFlow *f, int lcid,
        int split, int mcg_side, PdcpEntity *pdcp, int32_t thr, float ratio,
        NrRrc_CellGroupConfig *cgc)
{
    NrDrbUeCaps caps;
    nr_ue_drb_caps(ue, &caps);
    NrRrc_DRB_ToAddMod drb;
    NrRrc_RLC_BearerConfig rlc;
    memset(&drb, 0, sizeof(drb));
    memset(&rlc, 0, sizeof(rlc));
    Rb *rb = nullptr;
    if (drb_init_nr(dc, 1, &drb, &rlc, lcid, f->drb->identity, f->qfi, f->five_qi, &caps, 1, s))
        rb = nr_drb_create_bearer(ue, rbs, dc, &drb, &rlc, f, split, mcg_side, pdcp, thr, ratio);
    asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &drb);
    if (!rb) {
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &rlc);
        return nullptr;
    }
    NrRrc_RLC_BearerConfig *r = nr_cgc_rlc_bearer_slot(cgc);
    TVK_ASSERT(r);
    *r = rlc;
    return rb;
}

int32_t
threshold_bytes(const NrDcSplit *sp, const NrUeCtx *ue)
{
    if (sp->ul_data_threshold < 0 || !ue->caps.nrdc_split_drb)
        return -1;
    return nr_list_ul_data_split_threshold[sp->ul_data_threshold];
}

// Moves flow @p m to the SCG. @return false when it cannot (no template)
bool
move_to_scg(NrUeCtx *ue, NrUeCtx *scg, CgMove *m, NrRrc_RadioBearerConfig *rbc,
            NrRrc_CellGroupConfig *cgc, NrRrc_RadioBearerConfig *srbc, NrRrc_CellGroupConfig *scgc)
{
    QosFlow *f = m->f;
    const UECommon *r = &ue->c;
    TVK_ASSERT(f->drb->rbs == &r->rbs);
    const NrCell *mc = ue->cell;
    const NrCell *sc = scg->cell;
    const NrDrbConfig *mt = nr_find_drb_template(mc->drb_config, mc->drb_config_count, f->five_qi);
    const NrDrbConfig *st = nr_find_drb_template(sc->drb_config, sc->drb_config_count, f->five_qi);
    // An MCG split already has its SCG leg.
    if (!st || !st->use_for_mr_dc_scg || f->drb2)
        return false;
    // A flow whose DRB came from the fallback template has no MCG template
    // of its own: it moves whole.
    int type = NR_CG_CHANGE_MOVE;
    if (mt && mt->rlc_mode == st->rlc_mode)
        type = mt->split.type;
    RrcDrbCgChange *rec = &m->rec;
    memset(rec, 0, sizeof(*rec));
    rec->kind = (uint8_t)type;
    rec->cn_bearer_id = nr_cn_bearer_id(m->s, f);
    const NrDcSplit *sp = mt ? &mt->split : &st->split;
    rec->ul_threshold = ue->caps.nrdc_split_drb ? sp->ul_data_threshold : -1;
    rec->dl_ratio = st->split.secondary_path_dl_ratio >= 0 ? st->split.secondary_path_dl_ratio
                    : mt                                   ? mt->split.secondary_path_dl_ratio
                                                           : -1.0f;
    const int scg_lcid = rbs_alloc_lcid(&scg->c.rbs);
    if (scg_lcid < 0)
        return false;
    switch (type) {
    case NR_CG_CHANGE_MOVE:
        // The DRB anew on the SCG under its identity; the MCG RLC bearer goes.
        rec->new_scg_rb = new_drb(ue, &scg->c.rbs, st, m->s, f, scg_lcid, 0, 0, srbc, scgc, 0, -1);
        if (!rec->new_scg_rb)
            return false;
        nr_cgc_rlc_release_append(cgc, f->drb->lcid);
        break;
    case NR_CG_CHANGE_SPLIT_MCG: {
        // The PDCP stays: an SCG leg joins it, the MCG DRB names its path.
        rec->new_scg_rb =
                new_leg(ue, &scg->c.rbs, st, m->s, f, scg_lcid, 1, 0, f->drb->pdcp.entity->entity,
                        threshold_bytes(sp, ue), rec->dl_ratio, scgc);
        if (!rec->new_scg_rb)
            return false;
        rbc->drb_ToAddModList_present = 1;
        NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&rbc->drb_ToAddModList);
        TVK_ASSERT(d);
        d->drb_Identity = f->drb->identity;
        d->pdcp_Config_present = 1;
        auto *mr = &d->pdcp_Config.moreThanOneRLC;
        d->pdcp_Config.moreThanOneRLC_present = 1;
        mr->primaryPath.cellGroup_present = 1;
        mr->primaryPath.cellGroup = 0;
        mr->primaryPath.logicalChannel_present = 1;
        mr->primaryPath.logicalChannel = f->drb->lcid;
        if (rec->ul_threshold >= 0) {
            mr->ul_DataSplitThreshold_present = 1;
            mr->ul_DataSplitThreshold = (uint32_t)rec->ul_threshold;
        }
        break;
    }
    default: {
        // The PDCP moves to the SCG; the MCG keeps an RLC leg on a new
        // channel and releases the old one.
        const int mcg_lcid = rbs_alloc_lcid(&ue->c.rbs);
        if (mcg_lcid < 0)
            return false;
        rec->new_scg_rb = new_drb(ue, &scg->c.rbs, st, m->s, f, scg_lcid, 2, 0, srbc, scgc,
                                  (int)kCellGroupScg, rec->ul_threshold);
        if (!rec->new_scg_rb)
            return false;
        rec->new_rb = new_leg(ue, &ue->c.rbs, mt, m->s, f, mcg_lcid, 2, 1,
                              rec->new_scg_rb->pdcp.entity->entity, threshold_bytes(sp, ue),
                              rec->dl_ratio, cgc);
        if (!rec->new_rb)
            return false;
        nr_cgc_rlc_release_append(cgc, f->drb->lcid);
        break;
    }
    }
    return true;
}

// Moves flow @p m back to the MCG. @return false when it cannot
bool
move_to_mcg(NrUeCtx *ue, NrUeCtx *scg, CgMove *m, NrRrc_RadioBearerConfig *rbc,
            NrRrc_CellGroupConfig *cgc, NrRrc_RadioBearerConfig *srbc, NrRrc_CellGroupConfig *scgc)
{
    QosFlow *f = m->f;
    const NrUeCtx *scg_r = scg;
    TVK_ASSERT(scg_r);
    const NrUeCtx *r = ue;
    TVK_ASSERT(r->cn_bearer_proc_type == CN_BEARER_PROC_MR_DC_RELEASE ||
               f->drb->rbs == &scg_r->c.rbs);
    RrcDrbCgChange *rec = &m->rec;
    memset(rec, 0, sizeof(*rec));
    rec->kind = NR_CG_CHANGE_MOVE;
    rec->cn_bearer_id = nr_cn_bearer_id(m->s, f);
    rec->ul_threshold = -1;
    rec->dl_ratio = 0;
    if (!on_scg(f->drb, scg)) {
        // An MCG split keeps its DRB: only its SCG leg goes.
        if (f->drb2)
            nr_cgc_rlc_release_append(scgc, f->drb2->lcid);
        return true;
    }
    const NrCell *mc = ue->cell;
    const NrDrbConfig *mt = nr_find_drb_template(mc->drb_config, mc->drb_config_count, f->five_qi);
    if (!mt)
        mt = nr_find_drb_template(mc->drb_config, mc->drb_config_count, 9);
    // A new channel: the MCG leg of an SCG split keeps its own until the
    // completion frees it.
    const int lcid = rbs_alloc_lcid(&ue->c.rbs);
    if (!mt || lcid < 0)
        return false;
    if (f->drb2)
        nr_cgc_rlc_release_append(cgc, f->drb2->lcid);
    rec->new_rb = new_drb(ue, &ue->c.rbs, mt, m->s, f, lcid, 0, 1, rbc, cgc, 0, -1);
    if (!rec->new_rb)
        return false;
    nr_cgc_rlc_release_append(scgc, f->drb->lcid);
    srbc->drb_ToReleaseList_present = 1;
    uint32_t *e = nr_asn1_list_add(&srbc->drb_ToReleaseList);
    TVK_ASSERT(e);
    *e = f->drb->identity;
    return true;
}

} // namespace

int
nr_mrdc_drb_cg_change(NrUeCtx *ue, NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc,
                      NrRrc_RadioBearerConfig **scg_rbc, int *scg_key,
                      NrRrc_CellGroupConfig **scg_cgc, int *release, UeRrcTransaction *t)
{
    UECommon *c = &ue->c;
    NrUeCtx *scg = nr_mrdc_scg(ue);
    const int proc = ue->cn_bearer_proc_type;

    // 1. The marked flows, in list order.
    int n = 0;
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) n += f->cg_change && f->drb;
    }
    if (n == 0)
        return 0;
    CgMove *mv = static_cast<CgMove *>(tvk_mallocz(sizeof(CgMove) * (size_t)n));
    TVK_ASSERT(mv);
    int k = 0;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->cg_change && f->drb) {
                mv[k].f = f;
                mv[k].s = s;
                k++;
            }
        }
    }

    // 2. The direction.
    bool to_scg;
    switch (proc) {
    case CN_BEARER_PROC_MR_DC_SETUP:
        to_scg = true;
        break;
    case CN_BEARER_PROC_CG_CHANGE:
        to_scg = mv[0].f->drb->rbs == &c->rbs;
        break;
    case CN_BEARER_PROC_MR_DC_RELEASE:
        to_scg = false;
        break;
    default:
        TVK_ASSERT(0);
        to_scg = false;
    }
    if (!scg) {
        const NrUeCtx *scg_r = scg;
        if (!to_scg)
            TVK_ASSERT(scg_r);
        tvk_free(mv);
        return 0;
    }

    // 3. The SCG values and, before bearers are made there, its key.
    NrRrc_RadioBearerConfig *srbc = *scg_rbc;
    if (!srbc) {
        srbc = static_cast<NrRrc_RadioBearerConfig *>(
                asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
        TVK_ASSERT(srbc);
    }
    NrRrc_CellGroupConfig *scgc = *scg_cgc;
    if (!scgc)
        scgc = enb_build_nr_cgc(scg, to_scg ? n : -n, NR_CGC_BEARERS, nullptr);
    int key_changed = 0;
    bool ok = true;
    if (to_scg && !scg->c.rbs.sec.key_present) {
        const int srb3 = ue->caps.nrdc_srb3 && nr_cell_srb3_supported(scg->cell);
        uint32_t present = 0;
        ok = enb_build_nr_rbc_security_config(&srbc->securityConfig, scg, srb3, &present) == 0;
        srbc->securityConfig_present = present;
        key_changed = ok;
    }

    // 4. Each flow; the first that cannot move undoes them all.
    int done = 0;
    while (ok && done < n) {
        CgMove *mk = &mv[done++];
        suspend(mk->f->drb);
        suspend(mk->f->drb2);
        ok = to_scg ? move_to_scg(ue, scg, mk, rbc, cgc, srbc, scgc)
                    : move_to_mcg(ue, scg, mk, rbc, cgc, srbc, scgc);
        suspend(mk->rec.new_rb);
        suspend(mk->rec.new_scg_rb);
    }
    if (!ok) {
        undo_moves(mv, done);
        tvk_free(mv);
        if (srbc != *scg_rbc)
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, srbc);
        if (scgc != *scg_cgc)
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scgc);
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change: no usable DRB configuration, abandoned\n");
        return 0;
    }

    // 5. The record for the completion.
    tvk_free(t->options.drb_cg_changes);
    t->options.drb_cg_changes =
            static_cast<RrcDrbCgChange *>(tvk_malloc(sizeof(RrcDrbCgChange) * (size_t)n));
    TVK_ASSERT(t->options.drb_cg_changes);
    for (k = 0; k < n; k++)
        t->options.drb_cg_changes[k] = mv[k].rec;
    t->options.drb_cg_change_count = n;
    tvk_free(mv);

    // 6. No leg left on the SCG: it goes with this message.
    nr_cgc_trim_rlc_lists(cgc);
    nr_cgc_trim_rlc_lists(scgc);
    bool keeps = false;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            const bool moving_back = !to_scg && f->cg_change;
            keeps = keeps || (!moving_back && (on_scg(f->drb, scg) || on_scg(f->drb2, scg)));
            keeps = keeps || (to_scg && f->cg_change);
        }
    }
    if (!keeps) {
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scgc);
        scgc = nullptr;
        asn1_free_contents(asn1_type_nr_rrc_RadioBearerConfig, srbc);
        memset(srbc, 0, sizeof(*srbc));
        if (rbs_find_rb(&scg->c.rbs, RB_TYPE_SRB, 3)) {
            srbc->srb3_ToRelease_present = 1;
            srbc->srb3_ToRelease = 0; // true
        }
        key_changed = 0;
        *release = 1;
    } else if (to_scg && !rbs_find_rb(&scg->c.rbs, RB_TYPE_SRB, 3) && ue->caps.nrdc_srb3 &&
               nr_cell_srb3_supported(scg->cell) && scg->c.rbs.sec.key_present) {
        nr_add_srb_config(scg, srbc, scgc, 2, 1, 0);
    }
    *scg_rbc = srbc;
    *scg_cgc = scgc;
    if (scg_key && key_changed)
        *scg_key = 1;
    return n;
}

void
enb_rrc_reconf_drb_cg_change_complete_nr(NrUeCtx *ue, UeRrcTransaction *t)
{
    UECommon *c = &ue->c;
    UeRrcTransaction *rr = t;
    int i = 0;
    PduSession *pdu_session;
    list_for_each_entry(pdu_session, &c->erab_list, link)
    {
        if (pdu_session->type != CN_BEARER_AMF)
            continue;
        QosFlow *qos_flow;
        list_for_each_entry(qos_flow, &pdu_session->flow_list, link)
        {
            if (!qos_flow->cg_change)
                continue;
            qos_flow->cg_change = 0;
            TVK_ASSERT(i < rr->options.drb_cg_change_count);
            TVK_ASSERT(rr->options.drb_cg_changes[i].cn_bearer_id ==
                       ((pdu_session->id << 8) | (qos_flow->qfi & 0xff)));
            RrcDrbCgChange *e = &rr->options.drb_cg_changes[i++];
            Rb *new_mcg_rb = e->new_rb;
            Rb *new_scg_rb = e->new_scg_rb;
            // 1. The new bearers transmit again.
            resume(new_mcg_rb);
            resume(new_scg_rb);
            Rb *old = qos_flow->drb;
            switch (e->kind) {
            case NR_CG_CHANGE_SPLIT_MCG: {
                TVK_ASSERT(!new_mcg_rb && new_scg_rb);
                const int32_t thr = e->ul_threshold >= 0
                                            ? nr_list_ul_data_split_threshold[e->ul_threshold]
                                            : -1;
                rb_change_mr_dc_path(old, RB_SPLIT_PRIMARY, nullptr, thr, e->dl_ratio);
                resume(old);
                qos_flow->drb2 = new_scg_rb;
                break;
            }
            case NR_CG_CHANGE_SPLIT_SCG:
                TVK_ASSERT(new_mcg_rb && new_scg_rb);
                pdcp_copy_state1(new_scg_rb->pdcp.entity->entity, old->pdcp.entity->entity, 0, 0);
                rb_free(old, true);
                qos_flow->drb = new_scg_rb;
                qos_flow->drb2 = new_mcg_rb;
                break;
            default:
                if (new_scg_rb) {
                    TVK_ASSERT(!new_mcg_rb);
                    pdcp_reestablish_tx(old->pdcp.entity->entity, 0, 0);
                    pdcp_copy_state1(new_scg_rb->pdcp.entity->entity, old->pdcp.entity->entity, 0,
                                     0);
                    rb_free(old, true);
                    qos_flow->drb = new_scg_rb;
                } else if (new_mcg_rb) {
                    // Back to the MCG: the legs sharing the old entity go first.
                    if (qos_flow->drb2)
                        rb_free(qos_flow->drb2, false);
                    qos_flow->drb2 = nullptr;
                    pdcp_reestablish_tx(old->pdcp.entity->entity, 0, 0);
                    pdcp_copy_state1(new_mcg_rb->pdcp.entity->entity, old->pdcp.entity->entity, 0,
                                     0);
                    rb_free(old, true);
                    qos_flow->drb = new_mcg_rb;
                } else {
                    // An MCG split becomes a plain MCG bearer.
                    pdcp_reestablish_or_recover_am_drb(old->pdcp.entity->entity, 1);
                    if (qos_flow->drb2)
                        rb_free(qos_flow->drb2, false);
                    qos_flow->drb2 = nullptr;
                    rb_change_mr_dc_path(old, RB_SPLIT_NONE, nullptr, -1, 0);
                    resume(old);
                }
                break;
            }
        }
    }
    tvk_free(rr->options.drb_cg_changes);
    rr->options.drb_cg_changes = nullptr;
    rr->options.drb_cg_change_count = 0;
    nr_ue_update_ambr(ue, ue->ambr_dl, ue->ambr_ul);
}

void
nr_mrdc_reconf_complete(NrUeCtx *ue, UeRrcTransaction *t)
{
    if (t->options.drb_cg_change_count > 0)
        enb_rrc_reconf_drb_cg_change_complete_nr(ue, t);
    // The SCG released by the message.
    NrUeCtx *scg = nr_mrdc_scg(ue);
    if (t->options.nr_release && scg && scg->c.state == UE_STATE_DISCONNECTED)
        nr_ue_free_scg(ue);
    t->options.nr_release = 0;
}

/* ---- PSCell change: the master's message ---- */

int
nr_mrdc_pscell_change_part(NrUeCtx *ue, NrRrc_RRCReconfiguration_IEs *ies, UeRrcTransaction *t)
{
    NrUeCtx *src = nr_mrdc_scg(ue);
    if (!src || src->ho_state != HO_SOURCE_ONGOING || !src->ho_other_cell)
        return 0;
    UECommon *tc = cell_find_ue_by_rnti(src->ho_other_cell, src->ho_other_rnti);
    NrUeCtx *target_scg = tc && tc->type == UE_TYPE_NR ? nr_ue(tc) : nullptr;
    const NrUeCtx *r = ue;
    TVK_ASSERT(target_scg && target_scg->ho_state == HO_TARGET_WAITING &&
               target_scg->mrdc_type == MRDC_TYPE_SCG &&
               target_scg->other_cg_ue == (const UECommon *)r);

    // 1. The target's key, and the legs it takes over as the source has
    // them: the SCG-owned DRBs with reestablishPDCP, every RLC bearer anew.
    auto *srbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    TVK_ASSERT(srbc);
    const bool srb3 = rbs_find_rb(&target_scg->c.rbs, RB_TYPE_SRB, 3) != nullptr;
    uint32_t present = 0;
    if (enb_build_nr_rbc_security_config(&srbc->securityConfig, target_scg, srb3, &present) < 0) {
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, srbc);
        return 0;
    }
    srbc->securityConfig_present = present;
    int legs = 0;
    PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) legs +=
                on_scg(f->drb, src) || on_scg(f->drb2, src);
    }
    NrRrc_CellGroupConfig *scgc =
            enb_build_nr_cgc(target_scg, legs + (srb3 ? 1 : 0), NR_CGC_PSCELL_CHANGE, nullptr);
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            const Rb *leg = on_scg(f->drb, src) ? f->drb : on_scg(f->drb2, src) ? f->drb2 : nullptr;
            if (!leg)
                continue;
            NrRrc_RLC_BearerConfig *rlc = nr_cgc_rlc_bearer_slot(scgc);
            TVK_ASSERT(rlc);
            fill_nr_rlc_bearer_config_from_rb_params(rlc, leg);
            if (leg != f->drb)
                continue;
            srbc->drb_ToAddModList_present = 1;
            NrRrc_DRB_ToAddMod *d = nr_asn1_list_add(&srbc->drb_ToAddModList);
            TVK_ASSERT(d);
            d->drb_Identity = leg->identity;
            d->reestablishPDCP_present = 1;
            d->reestablishPDCP = 0; // true
        }
    }
    if (srb3) {
        nr_add_srb_config(target_scg, srbc, scgc, 2, 0, 0);
        auto *l = &srbc->srb_ToAddModList;
        l->elems[l->count - 1].reestablishPDCP_present = 1;
        l->elems[l->count - 1].reestablishPDCP = 0; // true
    }
    nr_cgc_trim_rlc_lists(scgc);

    // 2. Into the message: the target's cell group and the SCG bearers with
    // the counter of the new key.
    nr_mrdc_add_scg_part(ue, ies, t, &srbc, &scgc, 1, 0, nullptr);
    return 1;
}
