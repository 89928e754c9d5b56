// NB-IoT RRC set-up messages: the carrier and DRX offset of a new UE, the
// dedicated radio resources of RRCConnectionSetup-NB and
// RRCConnectionReestablishment-NB (SRB1, SRB1bis, MAC and physical
// settings), the DL-CCCH sending and its five senders.
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/hook/hook_host.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nb_cell/nb_sched.h"
#include "l2/mac_pdu.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/lte_l1.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"

#include <string.h>

namespace
{

// DL-CCCH-MessageType-NB c1 alternatives.
enum {
    // These values go straight into the c1 choice field of a message, so they must keep the order
    // of the ASN.1 alternatives.
    DL_CCCH_NB_REESTABLISHMENT = 0,
    DL_CCCH_NB_REESTABLISHMENT_REJECT = 1,
    DL_CCCH_NB_REJECT = 2,
    DL_CCCH_NB_SETUP = 3,
    DL_CCCH_NB_EARLY_DATA_COMPLETE = 4,
};

// SRB1 is signalled with the RLC defaultValue when this index and the next one both match the
// cell's settings and no status-report gap is set; any other mix is sent as explicitValue.
constexpr int kSrbMaxRetxDefaultIdx = 3; // maxRetxThreshold t4
constexpr int kSrbTPollDefaultIdx = 9;   // t-PollRetransmit ms25000
// With two HARQ processes the UE is given either this index or the ms1600 one; t_reordering_ms
// turns them into 60 (12 * 5) and 1600.
constexpr int kTReorderingMs60 = 12;     // T-Reordering ms60
constexpr int kTReorderingMs1600 = 31;   // T-Reordering ms1600
constexpr uint8_t kLcSrProhibitNone = 7; // logical_channel_sr_prohibit_timer "none"
constexpr int kNpdcchOrderCfGiven = 3;   // npdcch_order_nprach "cf_given"
// Indexed by the cell's drx_cycle masked to 0..3. Each entry is a multiple of 256, so dividing by
// 256 gives an exact DRX offset unit of 1, 2, 4 or 8.
const int16_t kDrxCycles[4] = {256, 512, 1024, 2048};

// G of npdcch-StartSF-USS (TS 36.213 16.6), x2 so that 1.5 stays integral.
const int kG2[8] = {3, 4, 8, 16, 32, 64, 96, 128};

// Search-space period in subframes: G times the longest repetition count, which is passed as a
// power-of-two exponent. Index 0 with exponent 3 gives (3 << 3) / 2 = 12; index 0 with exponent 0
// gives 3 / 2 = 1. The mask keeps the index inside the table.
int
npdcch_period(int g_idx, int rmax_exp)
{
    // 1.5 x 2^n rounded down for index 0.
    return (kG2[g_idx & 7] << rmax_exp) / 2;
}

// The start-subframe index of the UE's search space: with two HARQ
// processes the configured one, else the smallest one at or above it that
// leaves four subframes after the longest NPDCCH.
int
uss_start_sf_idx(const NbUeCtx *ue, const NbCeLevel *l)
{
    // A negative setting counts as index 0, here and for the repetition exponent below;
    // nb_build_radio_resource_config applies the same rule to the values it signals.
    const int cfg = l->npdcch_uss_start_sf < 0 ? 0 : l->npdcch_uss_start_sf;
    if (ue->two_harq)
        return cfg;
    // Both sides of the loop's test are doubled to match kG2. With r = 1 the target is 2 * 5 = 10,
    // so a configured index 0 moves up to 3 (16 * 1), a period of 8. With r = 8 the target is 24
    // and index 0 already meets it (3 * 8), a period of 12 that leaves exactly four subframes.
    const int rmax = l->npdcch_uss_n_rep_max < 0 ? 0 : l->npdcch_uss_n_rep_max;
    const int r = 1 << rmax;
    for (int i = cfg; i < 8; i++)
        if (kG2[i] * r >= 2 * (r + 4))
            return i;
    // Reached when the configured index is above 7. From an index within the table the loop
    // returns by entry 7 at the latest, since 128 * r is at least 2 * (r + 4) for r of 1 or more.
    return 7;
}

// Wraps the UE's level into the levels the cell has: level 1 in a cell with one level reads entry
// 0. A level count of 0 is treated as 1, which avoids a modulo by zero.
const NbCeLevel *
ce_level_of(const NbUeCtx *ue, const NbCell *c)
{
    const int n = c->n_ce_levels ? c->n_ce_levels : 1;
    return &c->ce_levels[ue->ce_level % n];
}

// Prefers the cell stored as rrc_cell. The fallback cast holds only while c.cell_common points to
// the CellCommon at the very start of an NbCell.
NbCell *
anchor_of(NbUeCtx *ue)
{
    return ue->rrc_cell ? ue->rrc_cell : reinterpret_cast<NbCell *>(ue->c.cell_common);
}

// carrierFreqOffset-r13 index of a carrier.
uint32_t
freq_offset_idx(const NbCell *c, int off)
{
    // Index 10 is the -0.5 offset and is reserved here for standalone carriers. The other modes
    // step over it: -10 gives 0, -1 gives 9, 0 gives 11 and 9 gives 20.
    if (c->operation_mode == LTE_NB_OP_MODE_STANDALONE)
        return 10; // v-0dot5
    return (uint32_t)(off >= 0 ? off + 11 : off + 10);
}

// Passes positive tags on to the RRC transaction code and drops zero and negative ones. The opaque
// pointer must be the NbUeCtx, as alloc_srb stores in deliver_opaque.
void
srb_tx_confirm(void *opaque, int32_t tag)
{
    if (tag > 0)
        ue_rrc_tx_cnf_cb(&static_cast<NbUeCtx *>(opaque)->c, tag);
}

// The eNB side of SRB1 (identity 1, with PDCP) or SRB1bis (identity 2,
// logical channel 3, without PDCP).
void
alloc_srb(NbUeCtx *ue, NbCell *c, int identity, int t_reordering_ms)
{
    // An existing bearer is kept as it is, so calling again is harmless but does not apply a new
    // T-Reordering value or other changed settings.
    if (rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, identity))
        return;
    RbParams rbp;
    // Fields not set below rely on this clearing and stay zero.
    memset(&rbp, 0, sizeof(rbp));
    rbp.type = RB_TYPE_SRB;
    rbp.identity = (uint8_t)identity;
    rbp.lcid = (uint8_t)(identity == 1 ? 1 : 3);
    rbp.sr_id = RB_SR_ID_NONE;
    rbp.lcg = 0;
    rbp.priority = (uint8_t)(identity == 1 ? 1 : 2);
    rbp.pbr.mode = RB_PBR_INFINITY;
    if (identity == 1) {
        PdcpConfig &p = rbp.pdcp;
        p.mode = PDCP_MODE_SRB;
        p.tx_fifo_size = 65536;
        p.rb_id = 1;
        p.rat = PDCP_RAT_LTE;
        p.tx_sn_bits = p.rx_sn_bits = 5;
        p.t_reordering = -1;
    } else {
        rbp.pdcp_placement = RB_PDCP_NONE;
    }
    RlcConfig &rlc = rbp.rlc;
    rlc.rat = RLC_RAT_LTE;
    rlc.mode = RLC_AM;
    rlc.tx_sn_bits = rlc.rx_sn_bits = 10;
    rlc.tx_li_bits = rlc.rx_li_bits = 11;
    // The eNB's own poll and retransmission limits come from the enb_ settings. The UE is sent the
    // separate srb_ indices in nb_build_radio_resource_config, so changing one side leaves the
    // other as it was.
    rlc.t_poll_retransmit = c->enb_t_poll_retransmit;
    rlc.max_retx_threshold = c->enb_max_retx_threshold;
    // The RLC T-Reordering value travels in t_reassembly. It is 0 unless the UE uses two HARQ
    // processes.
    rlc.t_reassembly = t_reordering_ms;
    rlc.status_on_reordering_expiry = c->srb_status_report_sn_gap;
    rlc.rnd = ue->c.enb ? ue->c.enb->rnd : nullptr;
    // The receive handler differs per bearer, because SRB1bis data arrives without having passed
    // through PDCP.
    rbp.deliver = identity == 1 ? enb_recv_dcch_nb : enb_recv_dcch_nb_srb1bis;
    rbp.deliver_opaque = ue;
    rbp.srb_ack = srb_tx_confirm;
    if (!rb_alloc(&ue->c.rbs, &rbp))
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "could not allocate SRB%s\n",
                   identity == 1 ? "1" : "1bis");
}

// T-Reordering (TS 36.331) index to ms.
int
t_reordering_ms(int idx)
{
    // Three ranges: steps of 5 ms up to index 20 (100 ms), steps of 10 ms up to index 30 (200 ms),
    // then 1600 ms for anything higher. Index 12 gives 60 and index 25 gives 150.
    if (idx <= 20)
        return idx * 5;
    if (idx <= 30)
        return 100 + (idx - 20) * 10;
    return 1600;
}

} // namespace

/* ---- Carrier and DRX ---- */

void
nb_nac_nrs_switch(NbCell *nac, int on)
{
    // Only the two in-band modes share PRBs with an LTE cell, so base stays null in the others and
    // their NRS can start at once. In nrs_state, 0 is off, 1 is waiting for nrs_on_sf and 2 is on.
    LteCell *base = nac->operation_mode == LTE_NB_OP_MODE_SAME_PCI ||
                                    nac->operation_mode == LTE_NB_OP_MODE_DIFF_PCI
                            ? nac->base_cell
                            : nullptr;
    if (on) {
        // A repeated request to switch on must not reserve the PRBs again or push back a start
        // that is already pending.
        if (nac->nrs_state != 0)
            return;
        if (!base) {
            if (nac->dl_mod)
                lte_nbdl_mod_nrs_switch(nac->dl_mod, 1);
            nac->nrs_state = 2;
            return;
        }
        // The base cell stops scheduling the carrier's PRBs before its NRS
        // starts: the DL maps already prepared from 8 subframes ahead on,
        // the UL maps from 12 subframes ahead on.
        nac->nrs_on_sf = nac->sf_count + 8;
        // With sf_count at 100 the NRS may start from 108. State 1 hands the actual start to
        // nb_nac_nrs_step, so that function has to keep being called for the carrier to come up.
        lte_cell_nb_prb_reserve(base, nac->n_prb_dl, nac->n_prb_ul, 1);
        nac->nrs_state = 1;
        return;
    }
    // Switching off works from state 1 as well: the reservation is given back, and state 0 keeps
    // nb_nac_nrs_step from starting the NRS later.
    if (nac->nrs_state == 0)
        return;
    if (base)
        lte_cell_nb_prb_reserve(base, nac->n_prb_dl, nac->n_prb_ul, 0);
    if (nac->dl_mod)
        lte_nbdl_mod_nrs_switch(nac->dl_mod, 0);
    nac->nrs_state = 0;
}

// Second half of an in-band switch-on. The test uses >= so that the start is not lost if the exact
// subframe is never seen.
void
nb_nac_nrs_step(NbCell *nac)
{
    if (nac->nrs_state == 1 && nac->sf_count >= nac->nrs_on_sf) {
        if (nac->dl_mod)
            lte_nbdl_mod_nrs_switch(nac->dl_mod, 1);
        nac->nrs_state = 2;
    }
}

int
nb_ue_select_carrier(NbUeCtx *ue, NbCell *anchor)
{
    // Three outcomes: the UE stays on the non-anchor carrier it accessed, stays on the anchor with
    // ue->nac untouched, or moves to a carrier picked from the anchor's list. A return of -1 means
    // it came in on a non-anchor carrier it cannot be kept on, and nothing has been changed.
    NbCell *s = ue->sched_carrier;
    const bool no_nac = list_empty(&anchor->nac_list);
    if (s && s->is_nac) {
        if (!ue->multi_carrier || no_nac) {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR,
                       "UE performed NPRACH on non-anchor carrier but does not advertise "
                       "multi-carrier support\n");
            return -1;
        }
        // A carrier already in use may be exactly at its limit: with ue_max 10, a count of 10
        // stays and 11 moves on. The pick below is stricter and needs a count under the limit.
        if (s->sched_ue_count <= s->ue_max) {
            ue->nac = s;
            s->cell_common.ue_count++;
            return 0;
        }
    } else {
        if (!ue->multi_carrier || no_nac)
            return 0;
        if (anchor->sched_ue_count <= anchor->ue_max)
            return 0;
    }
    // Takes the first carrier in list order with room, so carriers fill up one after another
    // instead of sharing the load evenly.
    NbCell *pick = nullptr;
    for (ListHead *p = anchor->nac_list.next; p != &anchor->nac_list; p = p->next) {
        NbCell *n = list_entry(p, NbCell, nac_list);
        if (n->sched_ue_count < n->ue_max) {
            pick = n;
            break;
        }
    }
    // With every carrier full the last one is used beyond its limit. The list cannot be empty
    // here, because both branches above have returned in that case; list_entry on the bare list
    // head would not give a carrier from the list.
    if (!pick)
        pick = list_entry(anchor->nac_list.prev, NbCell, nac_list);
    ue->nac = pick;
    // The zero test must come before the increment below, since it recognises the first UE on the
    // carrier, the one that needs the NRS started.
    if (pick->cell_common.ue_count == 0 && !pick->nrs_always_on)
        nb_nac_nrs_switch(pick, 1);
    pick->cell_common.ue_count++;
    return 0;
}

void
nb_ue_assign_drx(NbUeCtx *ue, NbCell *cell)
{
    if (cell->drx_enabled) {
        // Spreads UEs over the DRX cycle by giving successive ones successive offsets from the
        // shared drx_next_offset. This has to run before nb_build_radio_resource_config, which
        // signals DRX only if drx_configured is set.
        const int cycle = kDrxCycles[cell->drx_cycle & 3];
        const NbCeLevel *l = ce_level_of(ue, cell);
        const int rmax = l->npdcch_uss_n_rep_max < 0 ? 0 : l->npdcch_uss_n_rep_max;
        int t = npdcch_period(uss_start_sf_idx(ue, l), rmax);
        // The step is the larger of the signalled offset unit (cycle / 256) and the search-space
        // period. A cycle of 2048 has a unit of 8; with a period of 32 the step is 32, giving
        // offsets 0, 32, 64 and so on.
        int step = cycle / 256;
        if (t > step)
            step = t;
        ue->drx_configured = 1;
        ue->drx_cycle = (uint16_t)cycle;
        ue->drx_period = cycle;
        // UEs with different steps share the same counter, so it is first rounded down to a
        // multiple of this UE's step: a counter of 40 with step 32 gives offset 32.
        ue->drx_offset = step * (cell->drx_next_offset / step);
        cell->drx_next_offset += step;
        // Wraps round at the end of the cycle: 2016 + 32 reaches 2048 and becomes 0.
        if (cell->drx_next_offset >= cycle)
            cell->drx_next_offset -= cycle;
    }
    // The flag makes the cell count a UE once, however often this function runs for it, and it
    // applies with DRX disabled too.
    if (!ue->c.counted) {
        ue->c.counted = 1;
        ue->c.cell_common->ue_count++;
    }
}

/* ---- Dedicated radio resources ---- */

void
nb_build_radio_resource_config(NbUeCtx *ue, LteRrc_RadioResourceConfigDedicated_NB_r13 *rr,
                               int kind)
{
    // Fills the message and updates the UE context in the same pass, so that the eNB applies what
    // it signals. Settings come from the anchor, even when the UE is being sent to another
    // carrier.
    NbCell *c = anchor_of(ue);
    const NbCeLevel *l = ce_level_of(ue, c);
    // Until the capabilities are known, two HARQ processes stay off. That decision comes first
    // because the T-Reordering value, the search-space start index and the physical settings below
    // all depend on it.
    const bool known = ue->caps_known != 0;
    const uint32_t caps = ue->cap_flags;

    // 1. Two HARQ processes.
    ue->two_harq = known && (caps & NB_CAP_TWO_HARQ) && c->two_harq_support;

    // 2. SRB1.
    rr->srb_ToAddModList_r13_present = 1;
    auto *list = &rr->srb_ToAddModList_r13;
    // Allocated with the ASN.1 allocator because the senders release it through asn1_free_contents
    // after encoding.
    list->elems = static_cast<LteRrc_SRB_ToAddMod_NB_r13 *>(
            asn1_mallocz(sizeof(LteRrc_SRB_ToAddMod_NB_r13)));
    TVK_ASSERT(list->elems);
    list->count = list->capacity = 1;
    LteRrc_SRB_ToAddMod_NB_r13 *srb = &list->elems[0];
    srb->rlc_Config_r13_present = 1;
    if (c->srb_max_retx_idx == kSrbMaxRetxDefaultIdx &&
        c->srb_t_poll_retransmit_idx == kSrbTPollDefaultIdx && !c->srb_status_report_sn_gap) {
        srb->rlc_Config_r13.choice = 1; // defaultValue
    } else {
        srb->rlc_Config_r13.choice = 0; // explicitValue
        auto *am = &srb->rlc_Config_r13.u.explicitValue;
        am->choice = 0;
        am->u.am.ul_AM_RLC_r13.t_PollRetransmit_r13 = (uint32_t)c->srb_t_poll_retransmit_idx;
        am->u.am.ul_AM_RLC_r13.maxRetxThreshold_r13 = (uint32_t)c->srb_max_retx_idx;
        if (c->srb_status_report_sn_gap) {
            am->u.am.dl_AM_RLC_r13.enableStatusReportSN_Gap_r13_present = 1;
            // The value 0 is the single "true" entry of an enumerated type; the presence flag is
            // what switches the feature on. The same pattern returns for the other fields marked
            // true.
            am->u.am.dl_AM_RLC_r13.enableStatusReportSN_Gap_r13 = 0; // true
        }
    }
    int t_reord = 0;
    if (ue->two_harq) {
        // Index 12 without the extension setting keeps 60 ms; any other configuration selects 1600
        // ms. The same idx feeds the message and the eNB's RLC timer, which keeps both ends in
        // step.
        const bool configured = c->t_reordering_idx != kTReorderingMs60 || c->t_reordering_ext;
        const int idx = configured ? kTReorderingMs1600 : kTReorderingMs60;
        srb->rlc_Config_v1430_present = 1;
        srb->rlc_Config_v1430.t_Reordering_r14_present = 1;
        srb->rlc_Config_v1430.t_Reordering_r14 = (uint32_t)idx;
        t_reord = t_reordering_ms(idx);
    }
    srb->logicalChannelConfig_r13_present = 1;
    srb->logicalChannelConfig_r13.choice = 0; // explicitValue
    auto *lc = &srb->logicalChannelConfig_r13.u.explicitValue;
    if (!c->srb_lc_sr_prohibit) {
        lc->logicalChannelSR_Prohibit_r13_present = 1;
        lc->logicalChannelSR_Prohibit_r13 = 0; // FALSE
    } else {
        lc->priority_r13_present = 1;
        lc->priority_r13 = 1;
    }

    // 3. The signalling bearers.
    alloc_srb(ue, c, 1, t_reord);
    // SRB1bis carries signalling while AS security is not active. That covers the setup and the
    // re-establishment protected by a NAS MAC, but not the ordinary re-establishment, which gets
    // SRB1 alone.
    if (kind == RRC_TRANS_SETUP || kind == NB_RRC_TRANS_REEST_NAS_MAC)
        alloc_srb(ue, c, 2, t_reord);

    // 4. mac-MainConfig-r13.
    rr->mac_MainConfig_r13_present = 1;
    rr->mac_MainConfig_r13.choice = 0; // explicitValue-r13
    LteRrc_MAC_MainConfig_NB_r13 *m = &rr->mac_MainConfig_r13.u.explicitValue_r13;
    m->ul_SCH_Config_r13_present = 1;
    m->ul_SCH_Config_r13.periodicBSR_Timer_r13_present = 1;
    m->ul_SCH_Config_r13.periodicBSR_Timer_r13 = (uint32_t)c->periodic_bsr_timer;
    m->ul_SCH_Config_r13.retxBSR_Timer_r13 = (uint32_t)c->retx_bsr_timer;
    m->timeAlignmentTimerDedicated_r13 = (uint32_t)c->time_alignment_timer_dedicated;
    // "None" is expressed by leaving the whole element out.
    if (c->logical_channel_sr_prohibit_timer != kLcSrProhibitNone) {
        m->logicalChannelSR_Config_r13_present = 1;
        m->logicalChannelSR_Config_r13.choice = 1; // setup
        m->logicalChannelSR_Config_r13.u.setup.logicalChannelSR_ProhibitTimer_r13 =
                c->logical_channel_sr_prohibit_timer;
    }
    // The check for a non-zero cycle also protects the division in the start offset below.
    if (ue->drx_configured && ue->drx_cycle) {
        m->drx_Config_r13_present = 1;
        m->drx_Config_r13.choice = 1; // setup
        auto *d = &m->drx_Config_r13.u.setup;
        d->onDurationTimer_r13 = (uint32_t)c->on_duration_timer;
        d->drx_InactivityTimer_r13 = (uint32_t)c->drx_inactivity_timer;
        d->drx_RetransmissionTimer_r13 = (uint32_t)c->drx_retransmission_timer;
        d->drx_Cycle_r13 = (uint32_t)c->drx_cycle;
        // Converts the offset from subframes to units of cycle / 256: offset 32 in a cycle of 2048
        // is sent as 32 / 8 = 4.
        d->drx_StartOffset_r13 = (uint32_t)(ue->drx_offset / (ue->drx_cycle / 256));
        d->drx_ULRetransmissionTimer_r13 = (uint32_t)c->drx_ul_retransmission_timer;
    }
    if (known) {
        if ((caps & NB_CAP_DATA_INACT_MON) && c->data_inactivity_timer != NB_DATA_INACT_NONE) {
            m->dataInactivityTimerConfig_r14_present = 1;
            m->dataInactivityTimerConfig_r14.choice = 1; // setup
            m->dataInactivityTimerConfig_r14.u.setup.dataInactivityTimer_r14 =
                    (uint32_t)c->data_inactivity_timer;
        }
        // The release 14 activation is sent only when the enhanced variant is not usable, that is,
        // when the cell or the UE lacks it.
        if (c->rai_support && (caps & NB_CAP_RAI) &&
            !(c->rai_enh_support && (caps & NB_CAP_RAI_ENH))) {
            m->rai_Activation_r14_present = 1;
            m->rai_Activation_r14 = 0; // true
            ue->rai_activated = 1;
        }
        // Each feature needs both the cell setting and the UE capability. The first two flags
        // decide what is added to the physical and scheduling request settings further down.
        ue->interf_rnd = c->interf_rnd_support && (caps & NB_CAP_INTERF_RND);
        ue->sr_with_harq_ack = c->sr_with_harq && (caps & NB_CAP_SR_WITH_HARQ_ACK);
        ue->harq_fb_disabled = l->harq_disabled && (caps & NB_CAP_HARQ_FB_DISABLE);
    }
    if (l->npdcch_order_nprach == kNpdcchOrderCfGiven) {
        m->ra_CFRA_Config_r14_present = 1;
        m->ra_CFRA_Config_r14 = 0; // true
    }

    // 5. physicalConfigDedicated-r13.
    rr->physicalConfigDedicated_r13_present = 1;
    LteRrc_PhysicalConfigDedicated_NB_r13 *pc = &rr->physicalConfigDedicated_r13;
    // A UE that made its access on the carrier it is staying on needs no carrier settings, so they
    // are sent only for a real move. ue->nac must therefore be final before this function runs.
    if (ue->nac && ue->nac != ue->sched_carrier) {
        const NbCell *n = ue->nac;
        pc->carrierConfigDedicated_r13_present = 1;
        auto *dl = &pc->carrierConfigDedicated_r13.dl_CarrierConfig_r13;
        dl->dl_CarrierFreq_r13.carrierFreq_r13 = (uint32_t)n->cell_common.dl_earfcn;
        dl->dl_CarrierFreq_r13.carrierFreqOffset_r13_present = 1;
        dl->dl_CarrierFreq_r13.carrierFreqOffset_r13 =
                freq_offset_idx(n, n->dl_carrier_freq_offset);
        dl->downlinkBitmapNonAnchor_r13_present = 1;
        // The choice 1 tells the UE to reuse the anchor's bitmap and 0 that there is none, which
        // is why the anchor's settings are read here and not those of n. The gap below works the
        // same way.
        dl->downlinkBitmapNonAnchor_r13.choice = c->dl_bitmap_len ? 1 : 0; // anchor / none
        dl->dl_GapNonAnchor_r13_present = 1;
        dl->dl_GapNonAnchor_r13.choice = c->dl_gap_threshold != NB_DL_GAP_NONE && c->dl_gap_period
                                                 ? 1
                                                 : 0; // anchor gap / none
        if (n->operation_mode == LTE_NB_OP_MODE_SAME_PCI ||
            n->operation_mode == LTE_NB_OP_MODE_DIFF_PCI) {
            dl->inbandCarrierInfo_r13_present = 1;
            auto *ib = &dl->inbandCarrierInfo_r13;
            // Sent as size minus one: three control symbols become 2. A size of 0 is sent like a
            // size of 1 and does not wrap round to a huge unsigned value.
            ib->eutraControlRegionSize_r13 =
                    (uint32_t)(n->lte_control_region_size ? n->lte_control_region_size - 1 : 0);
        }
        auto *ul = &pc->carrierConfigDedicated_r13.ul_CarrierConfig_r13;
        ul->ul_CarrierFreq_r13_present = 1;
        ul->ul_CarrierFreq_r13.carrierFreq_r13 = (uint32_t)n->cell_common.ul_earfcn;
        ul->ul_CarrierFreq_r13.carrierFreqOffset_r13_present = 1;
        ul->ul_CarrierFreq_r13.carrierFreqOffset_r13 =
                freq_offset_idx(n, n->ul_carrier_freq_offset);
    }
    const int rmax_cfg = l->npdcch_uss_n_rep_max < 0 ? 0 : l->npdcch_uss_n_rep_max;
    // Computed once, then used for both the signalled start index and the period stored at the
    // end, so the UE and the scheduler see the same search space.
    const int start_idx = uss_start_sf_idx(ue, l);
    const int off_idx = l->npdcch_uss_offset < 0 ? 0 : l->npdcch_uss_offset;
    pc->npdcch_ConfigDedicated_r13_present = 1;
    pc->npdcch_ConfigDedicated_r13.npdcch_NumRepetitions_r13 = (uint32_t)rmax_cfg;
    pc->npdcch_ConfigDedicated_r13.npdcch_StartSF_USS_r13 = (uint32_t)start_idx;
    pc->npdcch_ConfigDedicated_r13.npdcch_Offset_USS_r13 = (uint32_t)off_idx;
    // The repetition count is also sent when it differs from the one used for Msg4, even if the
    // dedicated setting is off.
    const bool ack_rep =
            c->dedicated_ack_nack_num_rep_enabled || ue->an_rep_exp != ue->msg4_an_rep_exp;
    // The whole NPUSCH element is left out when none of its three fields would be present.
    if (!c->npusch_all_symbols || c->group_hopping_disabled || ack_rep) {
        pc->npusch_ConfigDedicated_r13_present = 1;
        auto *pu = &pc->npusch_ConfigDedicated_r13;
        if (ack_rep) {
            pu->ack_NACK_NumRepetitions_r13_present = 1;
            pu->ack_NACK_NumRepetitions_r13 = (uint32_t)ue->an_rep_exp;
        }
        if (!c->npusch_all_symbols) {
            pu->npusch_AllSymbols_r13_present = 1;
            // This field is a plain boolean, so 0 means false here, unlike the enumerated group
            // hopping field below where 0 means true.
            pu->npusch_AllSymbols_r13 = 0;
        }
        if (c->group_hopping_disabled) {
            pu->groupHoppingDisabled_r13_present = 1;
            pu->groupHoppingDisabled_r13 = 0; // true
        }
    }
    ue->npusch_all_symbols = c->npusch_all_symbols;
    ue->npusch_group_hopping_disabled = c->group_hopping_disabled;
    if (ue->two_harq) {
        pc->twoHARQ_ProcessesConfig_r14_present = 1;
        pc->twoHARQ_ProcessesConfig_r14 = 0; // true
    }
    if (ue->interf_rnd) {
        pc->interferenceRandomisationConfig_r14_present = 1;
        pc->interferenceRandomisationConfig_r14 = 0; // true
    }

    // 6. SR with HARQ-ACK.
    if (ue->sr_with_harq_ack) {
        rr->schedulingRequestConfig_r15_present = 1;
        rr->schedulingRequestConfig_r15.sr_WithHARQ_ACK_Config_r15_present = 1;
        rr->schedulingRequestConfig_r15.sr_WithHARQ_ACK_Config_r15 = 0; // true
    }

    // 7. The UE's search space.
    ue->uss_rmax_exp = (int8_t)rmax_cfg;
    ue->uss_period = npdcch_period(start_idx, rmax_cfg);
    // npdcch-Offset-USS-r13 {zero, oneEighth, oneFourth, threeEighth}.
    static const int eighths[4] = {0, 1, 2, 3};
    // Multiplying before dividing keeps the precision of the integer arithmetic: a period of 32
    // with index 3 gives 32 * 3 / 8 = 12 subframes.
    ue->uss_offset = ue->uss_period * eighths[off_idx & 3] / 8;

    // 8. Inactivity.
    if (ue->inactivity_ms > 0)
        lte_timer_start(&ue->c.inactivity_timer, ue->c.enb->tti + ue->inactivity_ms);
}

/* ---- DL-CCCH ---- */

void
enb_send_ccch_message_nb(NbUeCtx *ue, const LteRrc_DL_CCCH_Message_NB *msg)
{
    UECommon *c = &ue->c;
    // The message is allowed in these two states only. Because the function ends by moving the UE
    // to UE_STATE_CONN_SETUP, a second call straight after the first would trip this assertion.
    TVK_ASSERT(c->state == UE_STATE_RECV_MSG3 || c->state == UE_STATE_SEND_UECRI);
    CellCommon *cell = c->cell_common;
    uint8_t *pdu = nullptr;
    int len = rrc_encode_pdu(c->enb, &pdu, asn1_type_lte_rrc_DL_CCCH_Message_NB, msg);
    ue_rrc_log_msg(c, 0, asn1_type_lte_rrc_DL_CCCH_Message_NB, pdu, len);
    rrc_count_msg_dl_ccch_nb(&cell->counters, msg);
    // The hook gets the buffer and length by address and may change both, so the queueing and the
    // free below must use the values left after it. The log above shows the message as it was
    // encoded.
    TvkHookCtx *hook = c->enb->data_hook;
    if (hook && hook->modify)
        tvk_hook_rrc_tx_alloc(hook, cell, c->enb_ue_id, RRC_HOOK_DL_CCCH, &pdu, &len,
                              NB_RRC_HOOK_MAX);
    // When answering Msg3 the pending flag is set in the UE context and in its bearer set, before
    // the message is queued. In the other permitted state both are left alone.
    if (c->state == UE_STATE_RECV_MSG3) {
        ue->uecri_pending = 1;
        c->rbs.uecri_pending = 1;
    }
    if (!rbs_ccch_queue(&c->rbs, pdu, len))
        ue_rrc_log(c, LOG_LEVEL_ERROR, "DL CCCH message dropped\n");
    // The buffer is released here whether or not it was queued, and the state advances even after
    // a drop.
    asn1_free(pdu);
    enb_set_ue_state(c, UE_STATE_CONN_SETUP);
}

void
enb_send_rrc_connection_setup_nb(NbUeCtx *ue)
{
    // The transaction supplies the identifier that the UE's answer will carry; without one nothing
    // is sent and the UE state does not change.
    UeRrcTransaction *t = ue_rrc_trans_take(&ue->c, RRC_TRANS_SETUP);
    if (!t) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Could not send RRC connection setup\n");
        return;
    }
    LteRrc_DL_CCCH_Message_NB msg;
    // Clearing the structure leaves the optional fields marked absent, so only what is filled in
    // later gets encoded.
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_NB_SETUP;
    LteRrc_RRCConnectionSetup_NB *m = &msg.message.u.c1.u.rrcConnectionSetup_r13;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    nb_build_radio_resource_config(
            ue,
            &m->criticalExtensions.u.c1.u.rrcConnectionSetup_r13.radioResourceConfigDedicated_r13,
            RRC_TRANS_SETUP);
    enb_send_ccch_message_nb(ue, &msg);
    // Releases the SRB list allocated while building the configuration; this must wait until the
    // message has been encoded.
    asn1_free_contents(asn1_type_lte_rrc_DL_CCCH_Message_NB, &msg);
}

void
enb_send_rrc_connection_reestablishment_nb(NbUeCtx *ue, int ncc, const uint8_t *dl_nas_mac)
{
    // A NAS MAC selects its own transaction kind, which is used to find the transaction and again
    // to decide whether SRB1bis is created.
    const int kind = dl_nas_mac ? (int)NB_RRC_TRANS_REEST_NAS_MAC : (int)RRC_TRANS_REESTABLISHMENT;
    UeRrcTransaction *t = ue_rrc_trans_take(&ue->c, kind);
    if (!t) {
        ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "Could not send RRC connection reestablishment\n");
        return;
    }
    // Has to precede the configuration below, which reads ue->nac to decide whether to send the UE
    // to another carrier. The setup sender makes no such call and uses the ue->nac it finds.
    nb_ue_select_carrier(ue, anchor_of(ue));
    LteRrc_DL_CCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_NB_REESTABLISHMENT;
    LteRrc_RRCConnectionReestablishment_NB *m =
            &msg.message.u.c1.u.rrcConnectionReestablishment_r13;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReestablishment_NB_r13_IEs *r =
            &m->criticalExtensions.u.c1.u.rrcConnectionReestablishment_r13;
    // The field is three bits wide, so the counter wraps: 8 is sent as 0.
    r->nextHopChainingCount_r13 = (uint32_t)(ncc & 7);
    nb_build_radio_resource_config(ue, &r->radioResourceConfigDedicated_r13, kind);
    uint8_t mac[2];
    if (dl_nas_mac) {
        memcpy(mac, dl_nas_mac, 2);
        r->nonCriticalExtension_present = 1;
        r->nonCriticalExtension.dl_NAS_MAC_present = 1;
        r->nonCriticalExtension.dl_NAS_MAC.buf = mac;
        // The length of a bit string counts bits, so the two bytes copied above are 16.
        r->nonCriticalExtension.dl_NAS_MAC.len = 16;
    }
    enb_send_ccch_message_nb(ue, &msg);
    // The buffer is a local array, so it must be detached before asn1_free_contents, which would
    // otherwise try to free stack memory.
    r->nonCriticalExtension.dl_NAS_MAC.buf = nullptr;
    r->nonCriticalExtension.dl_NAS_MAC.len = 0;
    asn1_free_contents(asn1_type_lte_rrc_DL_CCCH_Message_NB, &msg);
}

void
enb_send_rrc_connection_reject_nb(NbUeCtx *ue)
{
    const NbCell *c = anchor_of(ue);
    LteRrc_DL_CCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_NB_REJECT;
    LteRrc_RRCConnectionReject_NB *m = &msg.message.u.c1.u.rrcConnectionReject_r13;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    // The wait time is clamped to 1..1800 seconds: 0 is sent as 1 and 3600 as 1800.
    const int w = c->rrc_cnx_reject_ext_wait_time;
    m->criticalExtensions.u.c1.u.rrcConnectionReject_r13.extendedWaitTime_r13 =
            (uint32_t)(w < 1      ? 1
                       : w > 1800 ? 1800
                                  : w);
    enb_send_ccch_message_nb(ue, &msg);
    // The release is delayed because the message has only been queued on the UE's own bearers,
    // which must still exist when it is transmitted.
    ue_schedule_free(&ue->c, NB_UE_FREE_DELAY_MS);
}

void
enb_send_rrc_connection_reestablishment_reject_nb(NbUeCtx *ue)
{
    LteRrc_DL_CCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_NB_REESTABLISHMENT_REJECT;
    // This message has no content beyond the choice and needs no RRC transaction; the UE is then
    // released after the same delay as for a reject.
    msg.message.u.c1.u.rrcConnectionReestablishmentReject_r13.criticalExtensions.choice = 0;
    enb_send_ccch_message_nb(ue, &msg);
    ue_schedule_free(&ue->c, NB_UE_FREE_DELAY_MS);
}

void
enb_send_rrc_early_data_complete_nb(NbUeCtx *ue, const uint8_t *nas, int nas_len)
{
    LteRrc_DL_CCCH_Message_NB msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_CCCH_NB_EARLY_DATA_COMPLETE;
    LteRrc_RRCEarlyDataComplete_NB_r15 *m = &msg.message.u.c1.u.rrcEarlyDataComplete_r15;
    m->criticalExtensions.choice = 0;
    LteRrc_RRCEarlyDataComplete_NB_r15_IEs *r = &m->criticalExtensions.u.rrcEarlyDataComplete_r15;
    // A null NAS pointer leaves the field out and skips the NAS log, and the completion message is
    // still sent.
    if (nas) {
        r->dedicatedInfoNAS_r15_present = 1;
        // The message only borrows the caller's buffer. That is why asn1_free_contents is not
        // called in this function: it would free memory owned by the caller, and nothing else in
        // the message was allocated.
        r->dedicatedInfoNAS_r15.buf = const_cast<uint8_t *>(nas);
        r->dedicatedInfoNAS_r15.len = (uint64_t)(nas_len > 0 ? nas_len : 0);
        nas_log_pdu(ue->c.log, ue->c.enb_ue_id, 0, nas, nas_len);
    }
    // Unlike the two rejects, this sender does not schedule the UE's release.
    enb_send_ccch_message_nb(ue, &msg);
}
