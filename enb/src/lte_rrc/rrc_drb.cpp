/// Data radio bearers of a reconfiguration: set-up and release of the
/// E-RABs' DRBs, the DRB lists, the SPS directions, the MAC QoS of a DRB and
/// the aggregate bit rates of a UE.
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/ngap/ngap_ue.h"

#include "rrc_ded_priv.h"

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
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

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

// Bearer set-up of an EPC UE (initial context set-up, E-RAB set-up).
int
drb_setup_epc(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RadioResourceConfigDedicated *rr)
{
    int n = 0;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP)
            n++;
    }
    if (n == 0)
        return -1;
    const DrbLists l = drb_lists(rr, ue_has_15_drbs(ue));
    auto *elems = static_cast<LteRrc_DRB_ToAddMod *>(
            asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
    TVK_ASSERT(elems);
    int added = 0;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
            continue;
        if (e->drb) {
            // Already carried (a modification): nothing to add.
            continue;
        }
        added += drb_setup_one(ue, t, e, &elems[added]);
    }
    if (added == 0) {
        asn1_free(elems);
        return -1;
    }
    *l.add = elems;
    *l.add_count = (uint64_t)added;
    *l.add_cap = (uint64_t)n;
    *l.add_present = 1;
    return 0;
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
        // The legs of an NR peer are released by the NR RRC.
        for (Rb *leg : e->secondary_drb)
            if (leg && leg->rbs == &ue->c.rbs)
                drb_list_release_append(l, leg->identity);
    }
    // Directions that no remaining bearer needs are released.
    const int32_t keep = remaining_sps_bits(ue, mark);
    t->options.sps_release |= ~keep & (SPS_OPT_UL | SPS_OPT_DL);
    return 0;
}

// Cell-group change: the E-RABs with mark 1 must all be carried on the same
// RAT; the move itself needs the NR RRC of the secondary node.
int
drb_cg_change(LteUeCtx *ue, int proc)
{
    UECommon *c = &ue->c;
    if (proc != CN_BEARER_PROC_CG_CHANGE && proc != CN_BEARER_PROC_MR_DC_SETUP &&
        proc != CN_BEARER_PROC_MR_DC_RELEASE) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change in procedure %d refused\n", proc);
        return -1;
    }
    int rat = -1, n = 0;
    Erab *e;
    list_for_each_entry(e, &c->erab_list, link)
    {
        if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
            continue;
        n++;
        const int r = e->drb ? e->drb->rbs->rat : -1;
        if (r < 0) {
            ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change: E-RAB %d has no DRB\n", e->erab_id);
            return -1;
        }
        if (rat < 0) {
            rat = r;
        } else if (r != rat) {
            // The list mixes LTE and NR bearers: refused as a whole.
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "DRB CG change refused: E-RAB %d is not carried on the same RAT as the "
                       "first\n",
                       e->erab_id);
            return -1;
        }
    }
    if (n == 0)
        return -1;
    ue_rrc_log(c, LOG_LEVEL_ERROR, "DRB CG change: no NR secondary node for the UE\n");
    return -1;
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
    if (reason == RRC_RECONF_DRB_CG_CHANGE)
        return drb_cg_change(ue, proc);
    if (c->cn_5gc)
        return ue_drb_config_5gc(ue, t, r8, rbc1);
    int ret = 0;
    switch (proc) {
    case CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP:
    case CN_BEARER_PROC_ERAB_SETUP:
        ret = drb_setup_epc(ue, t, rr);
        break;
    case CN_BEARER_PROC_ERAB_RELEASE:
        ret = drb_release_epc(ue, t, rr, ERAB_STATE_SETUP);
        break;
    case CN_BEARER_PROC_RELEASE_LISTED:
        ret = drb_release_epc(ue, t, rr, ERAB_STATE_PREEMPTED);
        break;
    case CN_BEARER_PROC_RELEASE_WHOLE:
        ret = drb_release_epc(ue, t, rr, ERAB_STATE_RELEASED);
        break;
    default:
        break;
    }
    if (ret == 0 && (rr->drb_ToAddModList_present || rr->drb_ToReleaseList_present ||
                     rr->drb_ToAddModList_r15_present || rr->drb_ToReleaseList_r15_present))
        r8->radioResourceConfigDedicated_present = 1;
    return ret;
}

void
enb_rrc_reconf_drb_cg_change_complete(LteUeCtx *ue, UeRrcTransaction *t)
{
    // Without an NR secondary node no change is ever recorded.
    TVK_ASSERT(t->options.drb_cg_change_count == 0);
    tvk_free(t->options.drb_cg_changes);
    t->options.drb_cg_changes = nullptr;
    t->options.drb_cg_change_count = 0;
    ue_update_ambr(ue);
}
