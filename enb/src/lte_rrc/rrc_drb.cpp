/// Data radio bearers of a reconfiguration: set-up and release of the
/// E-RABs' DRBs, the DRB lists, the SPS directions, the MAC QoS of a DRB and
/// the aggregate bit rates of a UE.
#include "enb/lte_rrc/rrc_drb.h"

#include "nr_rrc/nr_asn1_list.h"
#include "rrc_ded_priv.h"
#include "rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/log.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "l2/rlc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/tvk_array.h"

#include <stdio.h>
#include <string.h>

namespace
{

PdcpDeliverFn *g_drb_deliver;

// Received SDUs of a DRB nobody takes.
void
drb_deliver_drop(void *, PacketBuf *first)
{
    pdcp_sdu_list_free(first);
}

LteCell *
ue_pcell(LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

int64_t
bitrate_i64(uint64_t v)
{
    return v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v;
}

int64_t
sat_add(int64_t a, int64_t b)
{
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

bool
ue_has_15_drbs(const LteUeCtx *ue)
{
    return ue->c.max_drb_count >= 15;
}

// The SPS directions (SPS_OPT_*) of a template's `need_sps`.
int32_t
template_sps_bits(const LteDrbConfig *dc)
{
    return dc ? (dc->need_sps & (SPS_OPT_UL | SPS_OPT_DL)) : 0;
}

// The SPS directions the DRBs of the UE's E-RABs need, leaving out those of
// the E-RABs with mark @p skip_mark (0: none left out).
int32_t
remaining_sps_bits(LteUeCtx *ue, int skip_mark)
{
    const LteCell *cell = ue_pcell(ue);
    int32_t bits = 0;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != CN_BEARER_MME || !e->drb)
            continue;
        if (skip_mark && e->proc_state == skip_mark)
            continue;
        bits |= template_sps_bits(cell_find_qci_drb_config(cell, e->qci));
    }
    return bits;
}

// The two LTE DRB lists of radioResourceConfigDedicated, -r15 or not.
struct DrbLists {
    LteRrc_DRB_ToAddMod **add;
    uint64_t *add_count, *add_cap;
    uint32_t *add_present;
    uint32_t **rel;
    uint64_t *rel_count, *rel_cap;
    uint32_t *rel_present;
};

DrbLists
drb_lists(LteRrc_RadioResourceConfigDedicated *rr, bool r15)
{
    if (r15)
        return {&rr->drb_ToAddModList_r15.elems,     &rr->drb_ToAddModList_r15.count,
                &rr->drb_ToAddModList_r15.capacity,  &rr->drb_ToAddModList_r15_present,
                &rr->drb_ToReleaseList_r15.elems,    &rr->drb_ToReleaseList_r15.count,
                &rr->drb_ToReleaseList_r15.capacity, &rr->drb_ToReleaseList_r15_present};
    return {&rr->drb_ToAddModList.elems,     &rr->drb_ToAddModList.count,
            &rr->drb_ToAddModList.capacity,  &rr->drb_ToAddModList_present,
            &rr->drb_ToReleaseList.elems,    &rr->drb_ToReleaseList.count,
            &rr->drb_ToReleaseList.capacity, &rr->drb_ToReleaseList_present};
}

void
drb_list_release_append(const DrbLists &l, uint32_t drb_id)
{
    if (*l.rel_count == *l.rel_cap) {
        const uint64_t cap = *l.rel_cap ? *l.rel_cap * 2 : 4;
        uint32_t *n = static_cast<uint32_t *>(asn1_mallocz(cap * sizeof(uint32_t)));
        TVK_ASSERT(n);
        if (*l.rel_count)
            memcpy(n, *l.rel, *l.rel_count * sizeof(uint32_t));
        asn1_free(*l.rel);
        *l.rel = n;
        *l.rel_cap = cap;
    }
    (*l.rel)[(*l.rel_count)++] = drb_id;
    *l.rel_present = 1;
}

// The arguments of the DRB readers for a template.
DrbFillArgs
drb_fill_args(EnbCtx *enb, const LteDrbConfig *dc)
{
    DrbFillArgs a;
    memset(&a, 0, sizeof(a));
    a.force_ipv4_zero_udp_checksum = dc->force_ipv4_zero_udp_checksum;
    a.rnd = enb->rnd;
    a.tx_fifo_size = dc->tx_fifo_size;
    a.ir_period = dc->ir_period;
    a.activity_mask = 3; // both directions count as UE activity
    a.mbr_duration = (uint16_t)enb->rate_bucket_duration;
    a.log = enb->log;
    return a;
}

// Step 3 of the EPC set-up for one E-RAB (plain LTE bearer).
// @return 1 when the DRB was added, 0 when the E-RAB failed
int
drb_setup_one(LteUeCtx *ue, UeRrcTransaction *t, Erab *e, LteRrc_DRB_ToAddMod *entry)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    UECommon *peer = ue_get_nr_peer(c);
    const int lcid = rbs_alloc_lcid(&c->rbs);
    const int drb_id = peer ? rbs_alloc_drb_id2(&c->rbs, &peer->rbs) : rbs_alloc_drb_id(&c->rbs);
    if (lcid < 0 || drb_id < 0) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "E-RAB %d: no %s left\n", e->erab_id,
                   lcid < 0 ? "logical channel" : "DRB identity");
        e->proc_state = ERAB_STATE_FAILED;
        e->release_cause = S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES;
        return 0;
    }
    const LteCell *cell = ue_pcell(ue);
    const LteDrbConfig *dc = drb_init(cell->drb_config_count, cell->drb_config, entry, lcid,
                                      e->erab_id, drb_id, e->qci, c, nullptr, e);
    const DrbFillArgs args = drb_fill_args(enb, dc);
    RbParams rbp;
    if (fill_rbp_from_drb_add(&rbp, entry, &args, nullptr) < 0)
        enb_fatal(enb, "fill_rbp_from_drb_add");
    ue_fill_drb_qos(enb, &rbp, entry, nullptr, e);
    Rb *rb = rb_alloc(&c->rbs, &rbp);
    if (!rb) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "E-RAB %d: could not allocate its DRB\n", e->erab_id);
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod, entry);
        memset(entry, 0, sizeof(*entry));
        e->proc_state = ERAB_STATE_FAILED;
        e->release_cause = S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES;
        return 0;
    }
    e->drb = rb;
    t->options.sps_setup |= template_sps_bits(dc);
    return 1;
}

// Bearer release of an EPC UE; @p mark selects the E-RABs to release.
int
drb_release_epc(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RadioResourceConfigDedicated *rr,
                int mark)
{
    const DrbLists l = drb_lists(rr, ue_has_15_drbs(ue));
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != CN_BEARER_MME || e->proc_state != mark)
            continue;
        Rb *rb = e->drb;
        if (rb && rb->rbs == &ue->c.rbs)
            drb_list_release_append(l, rb->identity);
        // What the NR node carries is released in its own configuration.
        for (Rb *leg : e->secondary_drb)
            if (leg && leg->rbs == &ue->c.rbs)
                drb_list_release_append(l, leg->identity);
    }
    // Directions that no remaining bearer needs are released.
    const int32_t keep = remaining_sps_bits(ue, mark);
    t->options.sps_release |= ~keep & (SPS_OPT_UL | SPS_OPT_DL);
    return 0;
}

// One bearer of a cell-group change: the DRB of an E-RAB, or that of QoS
// flows of a PDU session of a 5GC UE. Flows that share a DRB move with it,
// once: @c f is the first of them.
struct CgBearer {
    Erab *e;
    PduSession *s;
    QosFlow *f;

    Rb *drb() const
    {
        return e ? e->drb : f->drb;
    }
    // The other leg of a split bearer @p i, or null.
    Rb *leg(int i) const
    {
        return e ? e->secondary_drb[i] : i == 0 ? f->drb2 : nullptr;
    }
    int qi() const
    {
        return e ? e->qci : f->five_qi;
    }
};

// Whether @p rb runs an NR PDCP (the DRBs of a 5GC UE's QoS flows do).
bool
rb_has_nr_pdcp(const Rb *rb)
{
    return rb && rb->pdcp.entity && rb->pdcp.entity->entity &&
           pdcp_get_config(rb->pdcp.entity->entity)->rat == PDCP_RAT_NR;
}

CgBearer
cg_erab(Erab *e)
{
    return {e, nullptr, nullptr};
}

// How the logs name a bearer.
const char *
cg_name(const CgBearer &b, char *buf, size_t len)
{
    if (b.e)
        snprintf(buf, len, "E-RAB %d", b.e->erab_id);
    else
        snprintf(buf, len, "QoS flow %d of PDU session %d", b.f->qfi, b.s->id);
    return buf;
}

// Whether a flow before @p f in its session is carried on the same DRB
// (marked for the running change, with @p marked).
bool
earlier_flow_on_drb(const PduSession *s, const QosFlow *f, bool marked)
{
    const QosFlow *g;
    list_for_each_entry(g, &s->flow_list, link)
    {
        if (g == f)
            return false;
        if (g->drb == f->drb && (!marked || g->cg_change))
            return true;
    }
    return false;
}

// Calls @p fn for each bearer of the UE in the order of its bearer list:
// each E-RAB with a DRB, each DRB of the QoS flows of a PDU session. With
// @p marked only those of the running cell-group change: the E-RABs with
// mark 1 (with or without a DRB), the DRBs of the marked flows of the
// sessions with mark 1.
template <typename Fn>
void
for_each_cg_bearer(UECommon *c, bool marked, Fn &&fn)
{
    for (ListHead *pos = c->erab_list.next; pos != &c->erab_list; pos = pos->next) {
        Erab *e = list_entry(pos, Erab, link);
        if (e->type == CN_BEARER_MME) {
            if (marked ? e->proc_state == ERAB_STATE_SETUP : e->drb != nullptr)
                fn(cg_erab(e));
            continue;
        }
        if (e->type != CN_BEARER_AMF)
            continue;
        PduSession *s = list_entry(pos, PduSession, link);
        if (marked && s->state != PDU_SESSION_STATE_SETUP)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->drb || (marked && !f->cg_change) || earlier_flow_on_drb(s, f, marked))
                continue;
            fn(CgBearer{nullptr, s, f});
        }
    }
}

// The bearers of a cell-group change, in list order; all must be carried
// on the same RAT. @return their number (0 when refused), with the RAT of
// their DRBs in @p rat
int
cg_change_collect(LteUeCtx *ue, TvkVec<CgBearer> *out, int *rat)
{
    UECommon *c = &ue->c;
    *rat = -1;
    bool ok = true;
    char name[48];
    for_each_cg_bearer(c, true, [&](const CgBearer &b) {
        if (!ok)
            return;
        const Rb *d = b.drb();
        if (!d) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change: %s has no DRB\n",
                       cg_name(b, name, sizeof(name)));
            ok = false;
            return;
        }
        if (*rat < 0) {
            *rat = d->rbs->rat;
        } else if (d->rbs->rat != *rat) {
            // The list mixes LTE and NR bearers: refused as a whole.
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "DRB CG change refused: %s is not carried on the same RAT as the first\n",
                       cg_name(b, name, sizeof(name)));
            ok = false;
            return;
        }
        out->push_back(b);
    });
    return ok ? (int)out->size() : 0;
}

// The reader arguments of an NR DRB template.
DrbFillArgs
drb_fill_args_nr(EnbCtx *enb, const NrDrbConfig *dc)
{
    DrbFillArgs a;
    memset(&a, 0, sizeof(a));
    a.force_ipv4_zero_udp_checksum = dc->force_ipv4_zero_udp_checksum;
    a.rnd = enb->rnd;
    a.tx_fifo_size = dc->tx_fifo_size;
    a.ir_period = dc->ir_period;
    a.activity_mask = 3;
    a.mbr_duration = (uint16_t)enb->rate_bucket_duration;
    a.log = enb->log;
    return a;
}

// What a cell-group change built, freed on failure.
struct CgBuild {
    NrRrc_RadioBearerConfig *rbc = nullptr;
    NrRrc_CellGroupConfig *cgc = nullptr;
    RrcDrbCgChange *ch = nullptr;
    int n_ch = 0;
};

void
cg_build_undo(CgBuild &b)
{
    for (int i = 0; i < b.n_ch; i++) {
        if (b.ch[i].new_scg_rb)
            rb_free(b.ch[i].new_scg_rb, true);
        if (b.ch[i].new_rb)
            rb_free(b.ch[i].new_rb, true);
    }
    tvk_free(b.ch);
    if (b.rbc)
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, b.rbc);
    if (b.cgc)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, b.cgc);
    b = CgBuild();
}

// Whether a bearer still uses the NR cell group (a bearer on the NR node
// or a leg there), leaving out those for which @p leaves holds.
template <typename Pred>
bool
ue_keeps_nr_leg_if(LteUeCtx *ue, Pred &&leaves)
{
    const Rbs *own = &ue->c.rbs;
    bool keeps = false;
    for_each_cg_bearer(&ue->c, false, [&](const CgBearer &b) {
        if (leaves(b))
            return;
        keeps = keeps || b.drb()->rbs != own || (b.leg(0) && b.leg(0)->rbs != own) ||
                (b.leg(1) && b.leg(1)->rbs != own);
    });
    return keeps;
}

// ue_keeps_nr_leg_if() leaving out the E-RABs with mark @p skip and, with
// @p skip_moved, the bearers of the running cell-group change.
bool
ue_keeps_nr_leg(LteUeCtx *ue, int skip, bool skip_moved = false)
{
    return ue_keeps_nr_leg_if(ue, [&](const CgBearer &b) {
        return b.e ? b.e->proc_state == skip
                   : skip_moved && b.f->cg_change && b.s->state == PDU_SESSION_STATE_SETUP;
    });
}

// The NR side of a bearer build towards the UE's secondary cell group: the
// SCG's CellGroupConfig and the secondary node's RadioBearerConfig, each
// with room for @p n bearers, and the secondary node's key.
struct ScgPrep {
    NrUeCtx *peer = nullptr;
    NrRrc_RadioBearerConfig *rbc = nullptr;
    NrRrc_CellGroupConfig *cgc = nullptr;
    NrDrbUeCaps caps = {};
};

void
scg_prep_free(ScgPrep &p)
{
    if (p.rbc)
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, p.rbc);
    if (p.cgc)
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, p.cgc);
    p.rbc = nullptr;
    p.cgc = nullptr;
}

// Room for @p n DRB-ToAddMod entries in @p rbc, filled one by one.
void
rbc_reserve_drbs(NrRrc_RadioBearerConfig *rbc, int n)
{
    auto &dl = rbc->drb_ToAddModList;
    dl.elems =
            static_cast<NrRrc_DRB_ToAddMod *>(asn1_mallocz(sizeof(NrRrc_DRB_ToAddMod) * (size_t)n));
    TVK_ASSERT(dl.elems);
    dl.capacity = (uint64_t)n;
    rbc->drb_ToAddModList_present = 1;
}

// @return 0, or -1 (no common algorithm: nothing built)
int
scg_prepare(LteUeCtx *ue, NrUeCtx *peer, int n, int reason, ScgPrep *p, int *sk_needed)
{
    UECommon *c = &ue->c;
    NrCell *nc = peer->cell;
    p->peer = peer;
    p->cgc = enb_build_nr_cgc(peer, n, reason, nullptr);
    // The builder reserves n zeroed entries; they are filled one by one.
    TVK_ASSERT(p->cgc->rlc_BearerToAddModList.capacity >= (uint64_t)n);
    p->cgc->rlc_BearerToAddModList.count = 0;
    // The key of the secondary node: a new S-KgNB unless the group runs
    // with one already.
    static const uint8_t no_key[32] = {};
    const bool has_key = memcmp(peer->k_gnb, no_key, sizeof(no_key)) != 0;
    const bool srb3 = c->eutra_caps.mrdc_srb3 && nc->ue_opts.srb3_support;
    if (ue->cn_bearer_proc_type != CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP && has_key) {
        p->rbc = rrc_nr_rbc_new(peer->cipher_algo, srb3 ? peer->integ_algo : -1, 1);
    } else {
        p->rbc = static_cast<NrRrc_RadioBearerConfig *>(
                asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
        TVK_ASSERT(p->rbc);
        if (enb_build_nr_rbc_security_config(&p->rbc->securityConfig, peer, srb3,
                                             &p->rbc->securityConfig_present) < 0) {
            scg_prep_free(*p);
            return -1;
        }
        *sk_needed = 1;
    }
    rbc_reserve_drbs(p->rbc, n);
    nr_ue_drb_caps(peer, &p->caps);
    return 0;
}

// The SDAP part of the NR DRB-ToAddMod of flow DRB @p b: the session, every
// flow of it mapped on the DRB. The DRB keeps the headers it was set up
// with, which cannot change while it exists: the DRBs of a 5GC UE on LTE
// carry the UL header whatever flow they map (the session's up-call reads
// it).
void
cg_flow_sdap(NrRrc_DRB_ToAddMod *drb, const CgBearer &b)
{
    drb->cnAssociation_present = 1;
    drb->cnAssociation.choice = 1; // sdap-Config
    NrRrc_SDAP_Config *sd = &drb->cnAssociation.u.sdap_Config;
    if (!sd->mappedQoS_FlowsToAdd_present)
        rbp_init_default(sd, b.s, b.f->qfi);
    const QosFlow *g;
    list_for_each_entry(g, &b.s->flow_list, link)
    {
        if (g != b.f && g->drb == b.f->drb)
            rbp_add_mapped_flow(sd, b.s, g->qfi);
    }
    sd->sdap_HeaderUL = 0; // present
}

// The QoS of the bearer of flow DRB @p b, as the NR RRC gives it to its
// flows' bearers, with the session's up-call of this UE's DRBs.
void
cg_flow_fill_qos(const NrCell *nc, RbParams *rbp, const CgBearer &b)
{
    enb_fill_rb_params_from_qos(nc, rbp, &rbp->pdcp, &rbp->rlc, b.f);
    rbp->deliver = pdu_session_ul_deliver_cb;
    rbp->deliver_opaque = b.s;
}

// An SCG bearer of @p b with DRB identity @p drb_id on the secondary node:
// its DRB-ToAddMod and RLC bearer appended to the prepared values and the
// bearer created in the NR UE's set. The DRB of QoS flows runs an NR PDCP
// already: its entry carries the current PDCP configuration, re-established
// with the secondary node's key.
// @return the bearer, or null (no logical channel or template left)
Rb *
scg_add_drb(LteUeCtx *ue, ScgPrep *p, const CgBearer &b, int drb_id)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    NrUeCtx *peer = p->peer;
    NrCell *nc = peer->cell;
    auto &dl = p->rbc->drb_ToAddModList;
    auto &rl = p->cgc->rlc_BearerToAddModList;
    if (dl.count >= dl.capacity || rl.count >= rl.capacity)
        return nullptr;
    char name[48];
    const int lcid = rbs_alloc_lcid(&peer->c.rbs);
    NrRrc_DRB_ToAddMod *drb = &dl.elems[dl.count];
    NrRrc_RLC_BearerConfig *rlc = &rl.elems[rl.count];
    const int id = b.e ? b.e->erab_id : b.f->qfi;
    const NrDrbConfig *dc =
            lcid < 0 ? nullptr
                     : drb_init_nr(nc->drb_config, nc->drb_config_count, drb, rlc, lcid, drb_id, id,
                                   b.qi(), &p->caps, 1, b.e ? nullptr : b.s);
    const auto undo = [&] {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, rlc);
        memset(drb, 0, sizeof(*drb));
        memset(rlc, 0, sizeof(*rlc));
    };
    if (!dc) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "%s: no %s in the NR cell group\n",
                   cg_name(b, name, sizeof(name)), lcid < 0 ? "logical channel" : "DRB template");
        undo();
        return nullptr;
    }
    const Rb *old = b.f ? b.drb() : nullptr;
    if (rb_has_nr_pdcp(old)) {
        cg_flow_sdap(drb, b);
        asn1_free_contents(asn1_type_nr_rrc_PDCP_Config, &drb->pdcp_Config);
        memset(&drb->pdcp_Config, 0, sizeof(drb->pdcp_Config));
        fill_nr_pdcp_from_rb_params(&drb->pdcp_Config, old->pdcp.entity, nullptr);
        drb->reestablishPDCP_present = 1;
        drb->reestablishPDCP = 0; // true
    }
    const DrbFillArgs args = drb_fill_args_nr(enb, dc);
    RbParams rbp;
    if (fill_rbp_from_drb_add_nr(&rbp, drb, &args, rlc, &peer->c.rbs, false) < 0)
        enb_fatal(enb, "fill_rbp_from_drb_add_nr");
    if (b.e)
        ue_fill_drb_qos(enb, &rbp, nullptr, drb, b.e);
    else
        cg_flow_fill_qos(nc, &rbp, b);
    Rb *rb = rb_alloc(&peer->c.rbs, &rbp);
    if (!rb) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%s: could not allocate its NR DRB\n",
                   cg_name(b, name, sizeof(name)));
        undo();
        return nullptr;
    }
    dl.count++;
    rl.count++;
    return rb;
}

// SRB3 of the secondary cell group, when the UE and the NR cell support it
// and the group has none yet.
void
scg_add_srb3(LteUeCtx *ue, ScgPrep *p)
{
    NrUeCtx *peer = p->peer;
    if (ue->c.eutra_caps.mrdc_srb3 && peer->cell->ue_opts.srb3_support &&
        !rbs_find_rb(&peer->c.rbs, RB_TYPE_SRB, 3))
        nr_add_srb_config(peer, p->rbc, p->cgc, 2, 1, 0);
}

// The change-list entry of bearer @p b.
RrcDrbCgChange *
cg_change_entry(CgBuild &bld, const CgBearer &b)
{
    RrcDrbCgChange *x = &bld.ch[bld.n_ch++];
    x->kind = 0;
    if (b.e)
        x->erab_id = (uint8_t)b.e->erab_id;
    else
        x->cn_bearer_id = (uint16_t)(b.s->id << 8 | b.f->qfi);
    x->ul_threshold = -1;
    x->dl_ratio = -1;
    return x;
}

// Moves the bearers of the change onto the NR cell group as SCG bearers:
// the NR bearer (PDCP in the secondary node) takes the DRB identity on a
// new NR logical channel, the LTE DRB (or, for QoS flows, its LTE leg under
// the NR PDCP) is released. A split needs the LTE bearer to run an NR PDCP
// already, which the E-RABs set up here do not; they move as SCG bearers,
// and so do the DRBs of QoS flows.
int
cg_change_to_nr(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RadioResourceConfigDedicated *rr,
                const TvkVec<CgBearer> &v, void **rbc2, void **cgc_out, int *sk_needed)
{
    UECommon *c = &ue->c;
    UECommon *pc = ue_get_nr_peer(c);
    const int n = (int)v.size();
    if (!pc || pc->type != UE_TYPE_NR) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change: no NR secondary node for the UE\n");
        return -1;
    }
    ScgPrep p;
    if (scg_prepare(ue, nr_ue(pc), n, RRC_RECONF_DRB_CG_CHANGE, &p, sk_needed) < 0)
        return -1;
    CgBuild bld;
    bld.rbc = p.rbc;
    bld.cgc = p.cgc;
    bld.ch = static_cast<RrcDrbCgChange *>(tvk_mallocz(sizeof(RrcDrbCgChange) * (size_t)n));
    TVK_ASSERT(bld.ch);
    const DrbLists l = drb_lists(rr, ue_has_15_drbs(ue));
    for (const CgBearer &b : v) {
        TVK_ASSERT(b.drb() && b.drb()->rbs == &c->rbs);
        Rb *rb = scg_add_drb(ue, &p, b, b.drb()->identity);
        if (!rb) {
            cg_build_undo(bld);
            return -1;
        }
        // It carries data once the UE has confirmed the move.
        rb_reset(rb, true);
        cg_change_entry(bld, b)->new_scg_rb = rb;
    }
    scg_add_srb3(ue, &p);
    // The LTE DRBs go, and stop sending now.
    for (const CgBearer &b : v) {
        drb_list_release_append(l, b.drb()->identity);
        rb_reset(b.drb(), true);
    }
    t->options.drb_cg_changes = bld.ch;
    t->options.drb_cg_change_count = bld.n_ch;
    *rbc2 = bld.rbc;
    *cgc_out = bld.cgc;
    return 0;
}

// Whether the UE gets its EN-DC secondary cell group with its first
// bearers, without a measurement: an EN-DC capable UE with NR security
// capabilities and complete capabilities that has no partner and no EN-DC
// B1 measurement configured.
bool
ue_blind_en_dc(const LteUeCtx *ue, int reason)
{
    return reason != RRC_RECONF_HANDOVER && !ue_get_nr_peer(const_cast<UECommon *>(&ue->c)) &&
           !ue->endc_b1_mark && ue->cap_complete && ue->c.eutra_caps.en_dc_r15 &&
           ue->nr_sec_present && !ue->nr_restricted_eps && ue->c.serv_cells[0]->cell->nr_scg_count;
}

// Bearer set-up of an EPC UE (initial context set-up, E-RAB set-up): each
// E-RAB with mark 1 gets an SCG bearer when the UE has its secondary cell
// group and the NR cell a DRB template for the QCI, else an LTE DRB.
int
drb_setup_epc(LteUeCtx *ue, UeRrcTransaction *t, int reason,
              LteRrc_RadioResourceConfigDedicated *rr, void **rbc2, void **cgc, int *sk_needed)
{
    UECommon *c = &ue->c;
    int n = 0;
    Erab *e;
    list_for_each_entry(e, &c->erab_list, link)
    {
        if (e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP && !e->drb)
            n++;
    }
    if (n == 0)
        return -1;
    bool created = false;
    if (ue_blind_en_dc(ue, reason)) {
        if (const ASN1OctetString *cont = ue_get_nr_capability_container(c))
            created = ue_setup_en_dc_scg(ue, cont, nullptr) == 0;
    }
    ScgPrep p;
    UECommon *pc = ue_get_nr_peer(c);
    bool scg = pc && pc->type == UE_TYPE_NR && reason != RRC_RECONF_HANDOVER &&
               scg_prepare(ue, nr_ue(pc), n, reason, &p, sk_needed) == 0;
    const DrbLists l = drb_lists(rr, ue_has_15_drbs(ue));
    auto *elems = static_cast<LteRrc_DRB_ToAddMod *>(
            asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
    TVK_ASSERT(elems);
    int added = 0, added_nr = 0;
    list_for_each_entry(e, &c->erab_list, link)
    {
        if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
            continue;
        if (e->drb) {
            // Already carried (a modification): nothing to add.
            continue;
        }
        if (scg) {
            const int drb_id = rbs_alloc_drb_id2(&c->rbs, &pc->rbs);
            Rb *rb = drb_id < 0 ? nullptr : scg_add_drb(ue, &p, cg_erab(e), drb_id);
            if (rb) {
                e->drb = rb;
                added_nr++;
                continue;
            }
        }
        added += drb_setup_one(ue, t, e, &elems[added]);
    }
    if (scg && added_nr == 0) {
        // No bearer for the secondary cell group: it is not set up now.
        scg_prep_free(p);
        scg = false;
        *sk_needed = 0;
    }
    if (!scg && created) {
        UECommon *peer = ue_get_nr_peer(c);
        if (peer && peer->type == UE_TYPE_NR)
            nr_ue_free(nr_ue(peer));
    }
    if (scg) {
        scg_add_srb3(ue, &p);
        *rbc2 = p.rbc;
        *cgc = p.cgc;
    }
    if (added == 0) {
        asn1_free(elems);
        return added_nr ? 0 : -1;
    }
    *l.add = elems;
    *l.add_count = (uint64_t)added;
    *l.add_cap = (uint64_t)n;
    *l.add_present = 1;
    return 0;
}

// The NR RadioBearerConfig of the LTE node for @p n DRBs of QoS flows
// coming back to it: their NR PDCP, re-established with the master key.
NrRrc_RadioBearerConfig *
cg_master_rbc(LteUeCtx *ue, int n)
{
    // A 5GC-connected UE protects the integrity of its DRBs' signalling
    // keys as well.
    NrRrc_RadioBearerConfig *rbc = rrc_nr_rbc_new(ue->cipher_algo, ue->integ_algo, 0);
    rbc_reserve_drbs(rbc, n);
    return rbc;
}

// The new LTE bearer of DRB @p b coming back to LTE on logical channel
// @p lcid: its LTE DRB-ToAddMod in @p entry and, for QoS flows, the NR PDCP
// (the current configuration, re-established) in @p rbc1.
// @return the bearer, or null
Rb *
cg_lte_bearer(LteUeCtx *ue, const CgBearer &b, int lcid, LteRrc_DRB_ToAddMod *entry,
              NrRrc_RadioBearerConfig *rbc1)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    const LteCell *cell = ue_pcell(ue);
    Rb *old = b.drb();
    // The NR PDCP of flows stays with its state: without one there is none
    // to carry over.
    if (b.f && !rb_has_nr_pdcp(old))
        return nullptr;
    const LteDrbConfig *dc =
            drb_init(cell->drb_config_count, cell->drb_config, entry, lcid, b.e ? b.e->erab_id : 0,
                     old->identity, b.qi(), c, nullptr, b.e);
    const DrbFillArgs args = drb_fill_args(enb, dc);
    RbParams rbp;
    if (b.e) {
        if (fill_rbp_from_drb_add(&rbp, entry, &args, nullptr) < 0)
            enb_fatal(enb, "fill_rbp_from_drb_add");
        ue_fill_drb_qos(enb, &rbp, entry, nullptr, b.e);
        return rb_alloc(&c->rbs, &rbp);
    }
    // The E-UTRA PDCP gives way to the NR PDCP; no EPS bearer.
    asn1_free_contents(asn1_type_lte_rrc_PDCP_Config, &entry->pdcp_Config);
    memset(&entry->pdcp_Config, 0, sizeof(entry->pdcp_Config));
    entry->pdcp_Config_present = 0;
    entry->eps_BearerIdentity_present = 0;
    entry->eps_BearerIdentity = 0;
    auto &dl = rbc1->drb_ToAddModList;
    TVK_ASSERT(dl.count < dl.capacity);
    NrRrc_DRB_ToAddMod *nr = &dl.elems[dl.count];
    nr->drb_Identity = old->identity;
    cg_flow_sdap(nr, b);
    nr->reestablishPDCP_present = 1;
    nr->reestablishPDCP = 0; // true
    nr->pdcp_Config_present = 1;
    fill_nr_pdcp_from_rb_params(&nr->pdcp_Config, old->pdcp.entity, nullptr);
    if (fill_rbp_from_drb_add(&rbp, entry, &args, nr) < 0)
        enb_fatal(enb, "fill_rbp_from_drb_add");
    UECommon *pc = ue_get_nr_peer(c);
    cg_flow_fill_qos(nr_ue(pc)->cell, &rbp, b);
    Rb *rb = rb_alloc(&c->rbs, &rbp);
    if (!rb) {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, nr);
        memset(nr, 0, sizeof(*nr));
        return nullptr;
    }
    dl.count++;
    return rb;
}

// Brings the bearers of the change back onto LTE bearers: each NR bearer
// (and NR leg) is released on the NR node, a new LTE DRB with the same
// identity is added. The DRB of QoS flows keeps its NR PDCP, now in the LTE
// node: only its RLC bearer leaves the NR cell group. When no bearer keeps
// a leg on the NR node the secondary cell group is released.
int
cg_change_to_lte(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RadioResourceConfigDedicated *rr,
                 const TvkVec<CgBearer> &v, int proc, void **rbc1_out, void **rbc2, void **cgc_out)
{
    UECommon *c = &ue->c;
    UECommon *pc = ue_get_nr_peer(c);
    const int n = (int)v.size();
    if (!pc || pc->type != UE_TYPE_NR) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change: no NR secondary node for the UE\n");
        return -1;
    }
    NrUeCtx *peer = nr_ue(pc);
    CgBuild bld;
    bld.rbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    TVK_ASSERT(bld.rbc);
    bld.ch = static_cast<RrcDrbCgChange *>(tvk_mallocz(sizeof(RrcDrbCgChange) * (size_t)n));
    TVK_ASSERT(bld.ch);
    auto &rel = bld.rbc->drb_ToReleaseList;
    rel.elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n));
    TVK_ASSERT(rel.elems);
    rel.capacity = (uint64_t)n;
    int n_rlc = 0;
    uint32_t *rlc_rel = static_cast<uint32_t *>(tvk_mallocz(sizeof(uint32_t) * (size_t)(2 * n)));
    TVK_ASSERT(rlc_rel);
    const DrbLists l = drb_lists(rr, ue_has_15_drbs(ue));
    auto *add = static_cast<LteRrc_DRB_ToAddMod *>(
            asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
    TVK_ASSERT(add);
    NrRrc_RadioBearerConfig *rbc1 = c->cn_5gc ? cg_master_rbc(ue, n) : nullptr;
    int n_add = 0;
    char name[48];
    for (const CgBearer &b : v) {
        Rb *drb = b.drb();
        TVK_ASSERT(drb && (drb->rbs != &c->rbs || proc == CN_BEARER_PROC_MR_DC_RELEASE));
        // Released on every side; the NR PDCP of QoS flows stays.
        if (drb->rbs != &c->rbs) {
            if (b.e)
                rel.elems[rel.count++] = drb->identity;
            if (drb->lcid)
                rlc_rel[n_rlc++] = drb->lcid;
        } else {
            drb_list_release_append(l, drb->identity);
        }
        for (int i = 0; i < 2; i++) {
            Rb *leg = b.leg(i);
            if (!leg)
                continue;
            if (leg->rbs != &c->rbs) {
                if (leg->lcid)
                    rlc_rel[n_rlc++] = leg->lcid;
            } else {
                drb_list_release_append(l, leg->identity);
            }
        }
        // A new LTE bearer with the same DRB identity.
        const int lcid = rbs_alloc_lcid(&c->rbs);
        Rb *rb = lcid < 0 ? nullptr : cg_lte_bearer(ue, b, lcid, &add[n_add], rbc1);
        if (!rb) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       lcid < 0 ? "%s: no logical channel to come back to LTE\n"
                                : "%s: could not allocate its DRB\n",
                       cg_name(b, name, sizeof(name)));
            asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod, &add[n_add]);
            for (int i = 0; i < n_add; i++)
                asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod, &add[i]);
            asn1_free(add);
            tvk_free(rlc_rel);
            if (rbc1)
                asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc1);
            cg_build_undo(bld);
            return -1;
        }
        n_add++;
        rb_reset(rb, true);
        cg_change_entry(bld, b)->new_rb = rb;
    }
    // Built: the bearers that move stop sending now.
    for (const CgBearer &b : v) {
        rb_reset(b.drb(), true);
        for (int i = 0; i < 2; i++)
            if (Rb *leg = b.leg(i))
                rb_reset(leg, true);
    }
    if (rel.count) {
        bld.rbc->drb_ToReleaseList_present = 1;
    } else {
        asn1_free(rel.elems);
        rel.elems = nullptr;
        rel.capacity = 0;
    }
    if (!ue_keeps_nr_leg(ue, ERAB_STATE_SETUP, true)) {
        // Nothing is left on the NR node: the secondary cell group goes.
        t->options.nr_release = 1;
        if (rbs_find_rb(&peer->c.rbs, RB_TYPE_SRB, 3)) {
            bld.rbc->srb3_ToRelease_present = 1;
            bld.rbc->srb3_ToRelease = 0; // true
        }
    } else if (n_rlc) {
        bld.cgc = enb_build_nr_cgc(peer, -n_rlc, RRC_RECONF_CN_BEARERS, nullptr);
        for (int i = 0; i < n_rlc; i++)
            bld.cgc->rlc_BearerToReleaseList.elems[i] = rlc_rel[i];
    }
    tvk_free(rlc_rel);
    if (n_add) {
        *l.add = add;
        *l.add_count = (uint64_t)n_add;
        *l.add_cap = (uint64_t)n;
        *l.add_present = 1;
    } else {
        asn1_free(add);
    }
    if (rbc1 && !rbc1->drb_ToAddModList.count) {
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc1);
        rbc1 = nullptr;
    }
    if (!bld.rbc->drb_ToReleaseList_present && !bld.rbc->srb3_ToRelease_present) {
        // Nothing for the NR node's bearers (QoS flows keep their DRBs).
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, bld.rbc);
        bld.rbc = nullptr;
    }
    t->options.drb_cg_changes = bld.ch;
    t->options.drb_cg_change_count = bld.n_ch;
    *rbc1_out = rbc1;
    *rbc2 = bld.rbc;
    *cgc_out = bld.cgc;
    return 0;
}

// The NR side of a bearer release, for the bearers (E-RABs, DRBs of QoS
// flows) for which @p leaves holds: each one's bearer on the NR node goes
// to the release list of the secondary node's RadioBearerConfig, its
// logical channel (and that of an NR leg) to the SCG's RLC release list.
// When nothing is left on the NR node the SCG is released, with its SRB3.
template <typename Pred>
void
drb_release_nr_legs(LteUeCtx *ue, UeRrcTransaction *t, Pred &&leaves, void **rbc2, void **cgc_out)
{
    UECommon *c = &ue->c;
    UECommon *pc = ue_get_nr_peer(c);
    if (!pc || pc->type != UE_TYPE_NR)
        return;
    uint32_t drbs[32], lcids[64];
    int n_drb = 0, n_lc = 0;
    for_each_cg_bearer(c, false, [&](const CgBearer &b) {
        if (!leaves(b))
            return;
        Rb *d = b.drb();
        if (d->rbs == &pc->rbs) {
            if (n_drb < 32)
                drbs[n_drb++] = d->identity;
            if (d->lcid && n_lc < 64)
                lcids[n_lc++] = d->lcid;
        }
        for (int i = 0; i < 2; i++) {
            Rb *leg = b.leg(i);
            if (leg && leg->rbs == &pc->rbs && leg->lcid && n_lc < 64)
                lcids[n_lc++] = leg->lcid;
        }
    });
    if (!n_drb && !n_lc)
        return;
    const bool release = !ue_keeps_nr_leg_if(ue, leaves);
    const bool srb3 = release && rbs_find_rb(&pc->rbs, RB_TYPE_SRB, 3);
    if (n_drb || srb3) {
        auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
                asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
        TVK_ASSERT(rbc);
        if (n_drb) {
            rbc->drb_ToReleaseList_present = 1;
            rbc->drb_ToReleaseList.elems =
                    static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n_drb));
            TVK_ASSERT(rbc->drb_ToReleaseList.elems);
            memcpy(rbc->drb_ToReleaseList.elems, drbs, sizeof(uint32_t) * (size_t)n_drb);
            rbc->drb_ToReleaseList.count = rbc->drb_ToReleaseList.capacity = (uint64_t)n_drb;
        }
        if (srb3) {
            rbc->srb3_ToRelease_present = 1;
            rbc->srb3_ToRelease = 0; // true
        }
        *rbc2 = rbc;
    }
    if (release) {
        t->options.nr_release = 1;
    } else if (n_lc) {
        NrRrc_CellGroupConfig *cgc =
                enb_build_nr_cgc(nr_ue(pc), -n_lc, RRC_RECONF_CN_BEARERS, nullptr);
        for (int i = 0; i < n_lc; i++)
            cgc->rlc_BearerToReleaseList.elems[i] = lcids[i];
        *cgc_out = cgc;
    }
}

// drb_release_nr_legs() for the E-RABs with mark @p mark.
void
drb_release_nr_legs_epc(LteUeCtx *ue, UeRrcTransaction *t, int mark, void **rbc2, void **cgc)
{
    drb_release_nr_legs(
            ue, t, [&](const CgBearer &b) { return b.e && b.e->proc_state == mark; }, rbc2, cgc);
}

// drb_release_nr_legs() for the DRBs of QoS flows that leave with the
// running PDU session procedure: a DRB goes when none of the flows of its
// session mapped on it stays.
void
drb_release_nr_legs_5gc(LteUeCtx *ue, UeRrcTransaction *t, void **rbc2, void **cgc)
{
    const int proc = ue->cn_bearer_proc_type;
    drb_release_nr_legs(
            ue, t,
            [&](const CgBearer &b) {
                if (b.e)
                    return false;
                const QosFlow *g;
                list_for_each_entry(g, &b.s->flow_list, link)
                {
                    if (g->drb == b.f->drb && !ue_qos_flow_leaves(proc, b.s, g))
                        return false;
                }
                return true;
            },
            rbc2, cgc);
}

// QoS flows that leave with the running PDU session procedure while
// another flow of their session stays on the same DRB of the secondary
// node: the DRB stays, only its SDAP mapping changes (mappedQoS-FlowsToRelease
// in the secondary node's RadioBearerConfig, started in @p rbc2 when
// nothing else is released there).
void
drb_unmap_nr_flows_5gc(LteUeCtx *ue, void **rbc2)
{
    UECommon *c = &ue->c;
    UECommon *pc = ue_get_nr_peer(c);
    if (!pc || pc->type != UE_TYPE_NR)
        return;
    const int proc = ue->cn_bearer_proc_type;
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->drb || f->drb->rbs != &pc->rbs || !ue_qos_flow_leaves(proc, s, f))
                continue;
            const QosFlow *stays = nullptr, *g;
            list_for_each_entry(g, &s->flow_list, link)
            {
                if (g != f && g->drb == f->drb && !ue_qos_flow_leaves(proc, s, g))
                    stays = g;
            }
            if (!stays)
                continue;
            auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(*rbc2);
            if (!rbc) {
                rbc = static_cast<NrRrc_RadioBearerConfig *>(
                        asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
                TVK_ASSERT(rbc);
                *rbc2 = rbc;
            }
            auto &l = rbc->drb_ToAddModList;
            NrRrc_DRB_ToAddMod *d = nullptr;
            for (uint64_t i = 0; i < l.count; i++)
                if (l.elems[i].drb_Identity == f->drb->identity)
                    d = &l.elems[i];
            if (!d) {
                d = nr_asn1_list_add(&l);
                TVK_ASSERT(d);
                rbc->drb_ToAddModList_present = 1;
                d->drb_Identity = f->drb->identity;
                d->cnAssociation_present = 1;
                d->cnAssociation.choice = 1; // sdap-Config
                NrRrc_SDAP_Config *sd = &d->cnAssociation.u.sdap_Config;
                sd->pdu_Session = s->id;
                sd->sdap_HeaderDL = stays->sdap_dl_header ? 0 : 1; // present / absent
                sd->sdap_HeaderUL = 0;                             // present
                bool dflt = false;
                list_for_each_entry(g, &s->flow_list, link) dflt |=
                        g->drb == f->drb && g->qfi == s->first_qfi;
                sd->defaultDRB = dflt ? 1 : 0;
            }
            uint32_t *q =
                    nr_asn1_list_add(&d->cnAssociation.u.sdap_Config.mappedQoS_FlowsToRelease);
            TVK_ASSERT(q);
            *q = f->qfi;
            d->cnAssociation.u.sdap_Config.mappedQoS_FlowsToRelease_present = 1;
        }
    }
}

// Cell-group change (reason 13): the direction follows the procedure, or,
// for a manual change, the RAT of the bearers' DRBs. A change that cannot
// be built leaves the QoS flows unmarked.
int
drb_cg_change(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RadioResourceConfigDedicated *rr, int proc,
              void **rbc1, void **rbc2, void **cgc, int *sk_needed)
{
    UECommon *c = &ue->c;
    if (proc != CN_BEARER_PROC_CG_CHANGE && proc != CN_BEARER_PROC_MR_DC_SETUP &&
        proc != CN_BEARER_PROC_MR_DC_RELEASE) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change in procedure %d refused\n", proc);
        ue_clear_flow_cg_marks(c);
        return -1;
    }
    int rat;
    TvkVec<CgBearer> v;
    int r = -1;
    if (cg_change_collect(ue, &v, &rat) > 0) {
        const bool to_nr = proc == CN_BEARER_PROC_MR_DC_SETUP ||
                           (proc == CN_BEARER_PROC_CG_CHANGE && rat == MAC_RAT_LTE);
        if (to_nr && rat != MAC_RAT_LTE)
            ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change of an unsupported RAT\n");
        else if (to_nr)
            r = cg_change_to_nr(ue, t, rr, v, rbc2, cgc, sk_needed);
        else
            r = cg_change_to_lte(ue, t, rr, v, proc, rbc1, rbc2, cgc);
    }
    if (r < 0)
        ue_clear_flow_cg_marks(c);
    return r;
}

} // namespace

/* ---- Units and templates ---- */

int32_t
rrc_bitrate_to_bytes_per_ms(int64_t bitrate)
{
    if (bitrate <= 0)
        return 0;
    // (x + 7999) / 8000 without overflow near INT64_MAX.
    const int64_t v = bitrate / 8000 + (bitrate % 8000 ? 1 : 0);
    return v > RRC_BITRATE_MAX ? RRC_BITRATE_MAX : (int32_t)v;
}

const LteDrbConfig *
enb_find_drb_config(const LteCell *cell, int qci, bool dc_only)
{
    if (dc_only)
        return nullptr;
    for (int i = 0; i < cell->drb_config_count; i++)
        if (cell->drb_config[i].qci == qci)
            return &cell->drb_config[i];
    return nullptr;
}

void
rrc_sps_settle(int32_t *sps_setup, int32_t *sps_release)
{
    // A build that both sets up one direction and would release the other
    // keeps the set-up: the release waits for the next reconfiguration.
    if (*sps_setup && *sps_release)
        *sps_release = 0;
}

/* ---- QoS ---- */

void
enb_rrc_set_drb_deliver_fn(PdcpDeliverFn *fn)
{
    g_drb_deliver = fn;
}

void
ue_fill_drb_qos(EnbCtx *enb, RbParams *rbp, LteRrc_DRB_ToAddMod *lte, NrRrc_DRB_ToAddMod *nr,
                const Erab *erab)
{
    rbp->deliver = g_drb_deliver ? g_drb_deliver : drb_deliver_drop;
    rbp->deliver_opaque = const_cast<Erab *>(erab);
    if (erab->gbr) {
        rbp->mbr.mbr_enabled = 1;
        rbp->mbr.duration = enb->rate_bucket_duration;
        // The bucket limits the downlink, the UL rate goes to the
        // logical-channel group's guaranteed rate.
        rbp->mbr.mbr = rrc_bitrate_to_bytes_per_ms(bitrate_i64(erab->dl_mbr));
        rbp->mbr.gbr = rrc_bitrate_to_bytes_per_ms(bitrate_i64(erab->ul_mbr));
    }
    if (erab->bearer_type != ERAB_BEARER_IP) {
        rbp->pdcp.rohc = 0;
        rbp->pdcp.profile0x0001 = rbp->pdcp.profile0x0002 = rbp->pdcp.profile0x0004 = 0;
        if (lte && lte->pdcp_Config_present)
            lte->pdcp_Config.headerCompression.choice = 0; // notUsed
        if (nr && nr->pdcp_Config_present && nr->pdcp_Config.drb_present)
            nr->pdcp_Config.drb.headerCompression.choice = 0; // notUsed
    }
    if (erab->up_integrity) {
        rbp->pdcp.maci_present = 1;
        if (nr && nr->pdcp_Config_present && nr->pdcp_Config.drb_present)
            nr->pdcp_Config.drb.integrityProtection_present = 1;
    }
}

void
ue_update_ambr(LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    const int32_t duration = c->enb->rate_bucket_duration;
    int64_t dl = bitrate_i64(ue->ambr_dl);
    int64_t ul = bitrate_i64(ue->ambr_ul);
    if (c->cn_5gc) {
        // A positive sum of the sessions' AMBRs below the UE's takes its place.
        int64_t sdl = 0, sul = 0;
        for (ListHead *pos = c->erab_list.next; pos != &c->erab_list; pos = pos->next) {
            const PduSession *s = list_entry(pos, PduSession, link);
            if (s->type != CN_BEARER_AMF)
                continue;
            sdl = sat_add(sdl, bitrate_i64(s->ambr_dl));
            sul = sat_add(sul, bitrate_i64(s->ambr_ul));
        }
        if (sdl > 0 && sdl < dl)
            dl = sdl;
        if (sul > 0 && sul < ul)
            ul = sul;
    }
    rbs_set_dl_ambr(&c->rbs, rrc_bitrate_to_bytes_per_ms(dl), duration);
    rbs_set_ul_ambr(&c->rbs, rrc_bitrate_to_bytes_per_ms(ul), duration);
    if (UECommon *peer = ue_get_nr_peer(c)) {
        rbs_set_dl_ambr(&peer->rbs, rrc_bitrate_to_bytes_per_ms(dl), duration);
        rbs_set_ul_ambr(&peer->rbs, rrc_bitrate_to_bytes_per_ms(ul), duration);
    }
}

/* ---- DRB lists ---- */

int
enb_add_del_drb_config(LteUeCtx *ue, UeRrcTransaction *t, int reason,
                       LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, void **rbc1, void **rbc2,
                       void **cgc, int *sk_needed)
{
    *rbc1 = *rbc2 = *cgc = nullptr;
    *sk_needed = 0;
    UECommon *c = &ue->c;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    int proc = ue->cn_bearer_proc_type;
    // The full configuration of a handover command sets up every bearer.
    if (reason == RRC_RECONF_HANDOVER && proc == CN_BEARER_PROC_NONE)
        proc = c->cn_5gc ? CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP
                         : CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    if (reason == RRC_RECONF_DRB_CG_CHANGE) {
        const int r = drb_cg_change(ue, t, rr, proc, rbc1, rbc2, cgc, sk_needed);
        if (r == 0 && (rr->drb_ToAddModList_present || rr->drb_ToReleaseList_present ||
                       rr->drb_ToAddModList_r15_present || rr->drb_ToReleaseList_r15_present))
            r8->radioResourceConfigDedicated_present = 1;
        return r;
    }
    if (c->cn_5gc) {
        const int r = ue_drb_config_5gc(ue, t, r8, rbc1);
        if (r == 0) {
            drb_release_nr_legs_5gc(ue, t, rbc2, cgc);
            drb_unmap_nr_flows_5gc(ue, rbc2);
        }
        return r;
    }
    int ret = 0;
    switch (proc) {
    case CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP:
    case CN_BEARER_PROC_ERAB_SETUP:
        ret = drb_setup_epc(ue, t, reason, rr, rbc2, cgc, sk_needed);
        break;
    case CN_BEARER_PROC_ERAB_RELEASE:
        ret = drb_release_epc(ue, t, rr, ERAB_STATE_SETUP);
        drb_release_nr_legs_epc(ue, t, ERAB_STATE_SETUP, rbc2, cgc);
        break;
    case CN_BEARER_PROC_RELEASE_LISTED:
        ret = drb_release_epc(ue, t, rr, ERAB_STATE_PREEMPTED);
        drb_release_nr_legs_epc(ue, t, ERAB_STATE_PREEMPTED, rbc2, cgc);
        break;
    case CN_BEARER_PROC_RELEASE_WHOLE:
        ret = drb_release_epc(ue, t, rr, ERAB_STATE_RELEASED);
        drb_release_nr_legs_epc(ue, t, ERAB_STATE_RELEASED, rbc2, cgc);
        break;
    default:
        break;
    }
    if (ret == 0 && (rr->drb_ToAddModList_present || rr->drb_ToReleaseList_present ||
                     rr->drb_ToAddModList_r15_present || rr->drb_ToReleaseList_r15_present))
        r8->radioResourceConfigDedicated_present = 1;
    return ret;
}

NrRrc_RadioBearerConfig *
rrc_nr_rbc_new(int cipher, int integ, int key)
{
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    TVK_ASSERT(rbc);
    rbc->securityConfig_present = 1;
    rbc->securityConfig.securityAlgorithmConfig_present = 1;
    rbc->securityConfig.securityAlgorithmConfig.cipheringAlgorithm = (uint32_t)cipher;
    if (integ >= 0) {
        rbc->securityConfig.securityAlgorithmConfig.integrityProtAlgorithm_present = 1;
        rbc->securityConfig.securityAlgorithmConfig.integrityProtAlgorithm = (uint32_t)integ;
    }
    rbc->securityConfig.keyToUse_present = 1;
    rbc->securityConfig.keyToUse = (uint32_t)key;
    return rbc;
}

int
enb_build_scg_recovery_bearers(LteUeCtx *ue, void **rbc2, void **cgc_out, int *sk_needed)
{
    *rbc2 = *cgc_out = nullptr;
    *sk_needed = 0;
    UECommon *c = &ue->c;
    UECommon *pc = ue_get_nr_peer(c);
    if (!pc || pc->type != UE_TYPE_NR)
        return -1;
    NrUeCtx *peer = nr_ue(pc);
    // The bearers on the NR node that no procedure holds: E-RABs, and the
    // DRBs of QoS flows.
    TvkVec<Rb *> nr_drbs;
    for_each_cg_bearer(c, false, [&](const CgBearer &b) {
        const bool idle =
                b.e ? b.e->proc_state == ERAB_STATE_IDLE : b.s->state == PDU_SESSION_STATE_NEW;
        if (idle && b.drb()->rbs == &pc->rbs)
            nr_drbs.push_back(b.drb());
    });
    const int n = (int)nr_drbs.size();
    if (n == 0)
        return -1;
    constexpr int SCG_FAILURE_SRB3_INTEGRITY = 5;
    const bool new_key = ue->scg_failure_seen && ue->scg_failure_type == SCG_FAILURE_SRB3_INTEGRITY;
    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(peer, n, RRC_RECONF_SCG_FAILURE, nullptr);
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    TVK_ASSERT(rbc);
    if (new_key) {
        const bool srb3 = c->eutra_caps.mrdc_srb3 && peer->cell->ue_opts.srb3_support;
        if (enb_build_nr_rbc_security_config(&rbc->securityConfig, peer, srb3,
                                             &rbc->securityConfig_present) < 0) {
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
            return -1;
        }
        *sk_needed = 1;
    }
    rbc_reserve_drbs(rbc, n);
    auto &dl = rbc->drb_ToAddModList;
    auto &rl = cgc->rlc_BearerToAddModList;
    rl.count = 0;
    for (Rb *rb : nr_drbs) {
        NrRrc_RLC_BearerConfig *r = &rl.elems[rl.count++];
        r->logicalChannelIdentity = rb->lcid;
        r->servedRadioBearer_present = 1;
        r->servedRadioBearer.choice = 1; // drb-Identity
        r->servedRadioBearer.u.drb_Identity = rb->identity;
        r->reestablishRLC_present = 1;
        r->reestablishRLC = 0; // true
        NrRrc_DRB_ToAddMod *d = &dl.elems[dl.count++];
        d->drb_Identity = rb->identity;
        PdcpEntity *pdcp = rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
        if (new_key) {
            d->reestablishPDCP_present = 1;
            d->reestablishPDCP = 0; // true
            rb_reestablish(rb, true, 0, 0);
        } else {
            rb_reestablish(rb, false, 0, 0);
            if (rb->rlc.params.mode == RLC_AM && pdcp) {
                d->recoverPDCP_present = 1;
                d->recoverPDCP = 0; // true
                pdcp_reestablish_or_recover_am_drb(pdcp, 1);
            }
        }
    }
    *rbc2 = rbc;
    *cgc_out = cgc;
    return 0;
}

namespace
{

// The completion of an E-RAB's change entry: the old bearers go (their PDCP
// kind differs from the new one's: LTE and NR PDCP do not hand over their
// state) and the new bearer carries the E-RAB.
void
cg_complete_erab(Erab *e, Rb *nb)
{
    TVK_ASSERT(!e->drb || nb->eps_bearer_id == e->erab_id || nb->identity == e->drb->identity);
    erab_release_secondary_drbs(e);
    if (e->drb) {
        Rbs *old = e->drb->rbs;
        rb_free(e->drb, true);
        rbs_update_drb_mask(old);
    }
    e->drb = nb;
}

// The completion of a flow DRB's change entry: the new bearer, on the other
// node, takes over the PDCP state of the old one (both run an NR PDCP) and
// carries every flow of the session that was mapped on the old one, which
// goes; the NG-U tunnel's downlink follows the flows.
void
cg_complete_flows(PduSession *s, QosFlow *f, Rb *nb)
{
    Rb *old = f->drb;
    TVK_ASSERT(nb->identity == old->identity);
    if (rb_has_nr_pdcp(old) && rb_has_nr_pdcp(nb)) {
        pdcp_reestablish_tx(old->pdcp.entity->entity, 0, 0);
        pdcp_copy_state1(nb->pdcp.entity->entity, old->pdcp.entity->entity, 0, 0);
    }
    if (f->drb2)
        rb_free(f->drb2, false);
    QosFlow *g;
    list_for_each_entry(g, &s->flow_list, link)
    {
        if (g->drb != old)
            continue;
        g->drb = nb;
        g->drb2 = nullptr;
        g->cg_change = 0;
    }
    Rbs *rbs = old->rbs;
    rb_free(old, true);
    rbs_update_drb_mask(rbs);
}

} // namespace

void
ue_clear_flow_cg_marks(UECommon *c)
{
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) f->cg_change = 0;
    }
}

void
enb_rrc_reconf_drb_cg_change_complete(LteUeCtx *ue, UeRrcTransaction *t)
{
    UECommon *c = &ue->c;
    RrcReconfOptions *o = &t->options;
    // Each entry names its bearer: the E-RAB, or a QoS flow of the DRB.
    for (int i = 0; i < o->drb_cg_change_count; i++) {
        RrcDrbCgChange *x = &o->drb_cg_changes[i];
        Rb *nb = x->new_rb ? x->new_rb : x->new_scg_rb;
        x->new_rb = x->new_scg_rb = nullptr;
        if (!nb)
            continue;
        if (c->cn_5gc) {
            PduSession *s = enb_pdu_session_find(c, x->cn_bearer_id >> 8);
            const int qfi = x->cn_bearer_id & 0xFF;
            QosFlow *f = s && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
            if (!f || !f->drb) {
                // The flow went while the UE applied the change.
                rb_free(nb, true);
                continue;
            }
            cg_complete_flows(s, f, nb);
        } else {
            Erab *e = ue_find_erab_by_id(c, x->erab_id);
            TVK_ASSERT(e && e->proc_state == ERAB_STATE_SETUP);
            cg_complete_erab(e, nb);
        }
        rb_resume(nb);
        rbs_update_drb_mask(nb->rbs);
    }
    ue_clear_flow_cg_marks(c);
    tvk_free(o->drb_cg_changes);
    o->drb_cg_changes = nullptr;
    o->drb_cg_change_count = 0;
    ue_update_ambr(ue);
}
