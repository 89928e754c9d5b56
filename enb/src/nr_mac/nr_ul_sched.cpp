// Uplink UE scheduling of an NR cell (see the header).
//
// One call builds one grant in a fixed order: carrier and target slot, the
// HARQ process (a retransmission first), the DCI format and search space,
// the time-domain entry, DMRS and layers, MCS, the PRB map of every slot of
// the PUSCH, the PRB count and placement, the transport block and its rate
// limits; only then is the PDCCH candidate taken, and only once it is do
// the PRBs, the process, the UL schedule entries and the UE's UL request
// change: a refusal leaves everything as it was.
#include "enb/nr_mac/nr_ul_sched.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_pusch_rx.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_elig.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/lte_tbs.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr int kBitmapBits = 64 * NR_PRB_BITMAP_WORDS;
constexpr int kMaxRePerPrb = 156;
constexpr int kMaxCodeRate = 1944; // 0.949 x 2048
constexpr int kSmallTbBytes = 6;   // a TB this small gets a higher MCS ...
constexpr int kSmallTbMaxMcs = 9;  // ... up to MCS 10
constexpr int kCrcBits = 24;       // TB CRC counted in the bits a grant must carry
constexpr int kHarqModeBReuse = 7; // slots before a HARQ-mode-B process is new again
constexpr int kSrGrantBytes = 125; // byte target of a scheduling request without a BSR
constexpr uint8_t kMsg3Reps[8] = {1, 2, 3, 4, 7, 8, 12, 16};

int
mod_int(int64_t v, int64_t m)
{
    return (int)(((v % m) + m) % m);
}

// Spectral efficiency (bits per RE) of MCS @p mcs of table @p t.
float
mcs_eff(const NrMcsTable *t, int mcs)
{
    return (float)t->qm[mcs] * (float)t->rate[mcs] / 2048.0f;
}

// The highest regular MCS of @p t whose efficiency does not exceed @p eff,
// 0 when none does.
int
mcs_from_eff(const NrMcsTable *t, float eff)
{
    int m = 0;
    for (int i = 0; i <= t->last; i++)
        if (mcs_eff(t, i) <= eff)
            m = i;
    return m;
}

// Modulation order and rate x 2048 of MCS @p mcs: pi/2-BPSK without the
// UE's pi/2-BPSK support is QPSK at half the rate.
void
mcs_qm_rate(const NrMcsTable *t, int mcs, bool pi2bpsk, int *qm, int *rate)
{
    *qm = t->qm[mcs];
    *rate = t->rate[mcs];
    if (*qm == 1 && !pi2bpsk) {
        *qm = 2;
        *rate /= 2;
    }
}

// The bytes the UE's next grant should carry: its reported bytes, a fixed
// size for a scheduling request without a BSR (or for a pending aperiodic
// CSI request), 0 when nothing is pending.
int
ul_byte_target(const NrUeCtx *ue, const NrUeServCell *sc)
{
    if (ue->ul_req_state > NR_UL_REQ_SR)
        return ue->ul_req_state;
    if (ue->ul_req_state == NR_UL_REQ_SR)
        return kSrGrantBytes;
    for (int i = 0; i < sc->ap_csi_trigger_count && sc->ap_csi_triggers; i++)
        if (sc->ap_csi_triggers[i].state == NR_UE_CSI_APERIODIC_TRIGGER)
            return kSrGrantBytes;
    return 0;
}

// TB size (bytes) of @p n_prb PRBs of @p re REs at @p qm, @p rate, @p n_layer
// layers; @p total gets the bytes with the CRCs.
int
tb_len(int *bg2, int *total, int n_prb, int re, int qm, int rate, int n_layer)
{
    return nr_get_tb_len2(bg2, total, (int64_t)n_prb * re * qm * rate * n_layer, 11, rate);
}

// The aperiodic CSI trigger state due on @p sc (lowest index), or null.
NrUeApCsiTrigger *
pending_csi_trigger(NrUeServCell *sc)
{
    for (int i = 0; i < sc->ap_csi_trigger_count && sc->ap_csi_triggers; i++)
        if (sc->ap_csi_triggers[i].state == NR_UE_CSI_APERIODIC_TRIGGER)
            return &sc->ap_csi_triggers[i];
    return nullptr;
}

// The search space of the UE's UL DCI on DL BWP @p bwp: the random-access
// common search space while the UE has no dedicated PDCCH configuration,
// else the BWP's UE-specific one for UL DCIs.
const NrSearchSpace *
ul_search_space(const NrDlBwp *bwp, bool common)
{
    if (common) {
        for (int i = 0; i < bwp->n_css; i++)
            if (bwp->css[i].id == bwp->rar_ss_id)
                return &bwp->css[i];
        return bwp->n_css > 0 ? &bwp->css[0] : nullptr;
    }
    for (int i = 0; i < bwp->n_uss; i++)
        if (bwp->uss[i].id == bwp->ul_ss_id)
            return &bwp->uss[i];
    return bwp->n_uss > 0 ? &bwp->uss[0] : nullptr;
}

// The pieces of one grant, filled while it is built and applied once it
// is certain.
struct Grant {
    NrUlDataTransfer *dt;
    bool retx;
    int harq_id;
    int64_t slot; // target UL slot
    int k2;
    int tdra_idx;
    int mapping_b, s0, n_symb;
    NrPuschParams pp;
    int dmrs_max_len;
    int table, mcs, qm, rate;
    bool pi2bpsk;
    int re;
    int n_rep;
    int rep_off[NR_UL_REP_MAX];
    int first, n_prb;
    int tb, total, bg2;
    int mcs_field;
    NrUeApCsiTrigger *csi;
    bool forced;
};

// 10., 12., 13. The PRBs of a type-1 grant into @p g: a forced allocation,
// the previous count of a retransmission, or the count the byte target
// needs. @return NR_SCHED_OK, or NR_SCHED_RB / NR_SCHED_SLC
int
choose_prbs(Grant &g, NrCell *ul_s, NrUeCtx *ue, NrUeUlCarrier *car, const NrUlBwp *bwp,
            int freq_bits, int max_prb, int target_bytes)
{
    const int64_t wrap = nr_cell_ul_wrap(ul_s);
    const int bwp_n = bwp->rb_count;
    // 10. Budget of the UE's resource group and the map of every slot.
    int budget = kBitmapBits;
    const int n_slots = g.n_rep;
    if (car->slice_index >= 0 && bwp->slice_max_l_crb && car->slice_index < bwp->n_slices) {
        const uint16_t *row = &bwp->slice_max_l_crb[car->slice_index * NR_UL_SLICE_ROW];
        for (int i = 0; i < n_slots; i++) {
            const int64_t t = (g.slot + (i ? g.rep_off[i - 1] : 0)) % wrap;
            const int v = row[1 + mod_int(t, NR_UL_ALLOC_SLOT_COUNT)];
            if (v < budget)
                budget = v;
        }
        if (budget <= 0)
            return NR_SCHED_SLC;
    }
    uint64_t busy[NR_PRB_BITMAP_WORDS];
    memcpy(busy, nr_ul_alloc_slot(ul_s, g.slot)->prb, sizeof(busy));
    for (int i = 0; i + 1 < n_slots; i++) {
        const uint64_t *p = nr_ul_alloc_slot(ul_s, (g.slot + g.rep_off[i]) % wrap)->prb;
        for (int w = 0; w < NR_PRB_BITMAP_WORDS; w++)
            busy[w] |= p[w];
    }
    nr_prb_window_mark(busy, bwp->rb_start, bwp_n, kBitmapBits);
    const int tp = g.pp.tf_precoding;

    // 12. The BWP's forced allocation of the slot.
    if (bwp->fixed_alloc && bwp->n_fixed_slots > 0 && ue->c.state != UE_STATE_RECV_MSG3 &&
        !g.retx) {
        const int j = mod_int(g.slot, bwp->n_fixed_slots);
        if (bwp->fixed_alloc[j]) {
            int n = bwp->fixed_l_crb[j];
            if (tp)
                n = nr_tp_rb_floor(n);
            if (n < 1 || n > ue->ul_cap_limit.max_prb)
                return NR_SCHED_RB;
            g.first = bwp->rb_start + bwp->fixed_rb_start[j];
            g.n_prb = n;
            g.forced = true;
            return NR_SCHED_OK;
        }
    }

    int st = 0;
    const int run = get_max_contiguous_rbs1(&st, busy, NR_PRB_BITMAP_WORDS);
    if (g.retx) {
        // The same PRB count as before.
        const int n = g.dt->rb_alloc.n_prb;
        if (n < 1 || n > budget || n > run)
            return NR_SCHED_RB;
        g.n_prb = n;
    } else {
        int w = run;
        if (max_prb < w)
            w = max_prb;
        if (budget < w)
            w = budget;
        if (ue->ul_cap_limit.max_prb < w)
            w = ue->ul_cap_limit.max_prb;
        // A frequency field narrower than a full RIV over the BWP (DCI 0_0
        // of the common search space, cut to the DCI 1_0 size) limits the
        // lengths it can express.
        if (freq_bits < nr_dci_freq_bits(bwp_n)) {
            const int k = lte_riv_max_len(bwp_n, freq_bits);
            if (k < w)
                w = k;
        }
        if (w < 1)
            return NR_SCHED_RB;
        if (tp)
            w = nr_tp_rb_floor(w);
        if (w < 1)
            return NR_SCHED_RB;
        // 13. The fewest PRBs that carry the byte target.
        int64_t bytes = target_bytes;
        const int64_t max_tb =
                ue->ul_cap_limit.max_rate > 0 ? ue->ul_cap_limit.max_rate : INT32_MAX;
        if (bytes > max_tb)
            bytes = max_tb;
        const int64_t bits = bytes * 8 + kCrcBits;
        const int64_t den = (int64_t)g.pp.n_layer * g.qm * g.rate * g.re;
        int64_t n = den > 0 ? (bits * 2048 + den - 1) / den : w;
        if (n < 1)
            n = 1;
        if (n > w)
            n = w;
        // The power-limited PRB count of the UE's power headroom is not
        // applied: the UL BWP states keep no power-limited count yet.
        if (tp) {
            int m = nr_tp_rb_nearest((int)n);
            if (m > w)
                m = nr_tp_rb_floor((int)n);
            n = m;
        }
        g.n_prb = (int)n;
    }
    g.first = alloc_contiguous_rbs(busy, g.n_prb, ul_s->ul_dir, bwp->rb_start + bwp_n);
    return g.first < 0 ? NR_SCHED_RB : NR_SCHED_OK;
}

// 14., 17. The transport block of a new transmission at g.mcs: lowered
// under the UE's TB limit, raised while tiny, lowered while the code rate
// passes 0.949 (within one modulation order).
void
size_new_tb(Grant &g, const NrUeCtx *ue)
{
    const NrMcsTable *t = &nr_mcs_tables[g.table];
    auto recompute = [&]() {
        mcs_qm_rate(t, g.mcs, g.pi2bpsk, &g.qm, &g.rate);
        g.tb = tb_len(&g.bg2, &g.total, g.n_prb, g.re, g.qm, g.rate, g.pp.n_layer);
    };
    recompute();
    const int max_tb = ue->ul_cap_limit.max_rate > 0 ? ue->ul_cap_limit.max_rate : INT32_MAX;
    while (g.tb > max_tb && g.mcs > 0) {
        g.mcs--;
        recompute();
    }
    while (g.tb <= kSmallTbBytes && g.mcs <= kSmallTbMaxMcs && g.mcs < t->last) {
        g.mcs++;
        recompute();
    }
    const int64_t data_re = (int64_t)g.re * g.n_prb;
    while (g.mcs > 0) {
        const int64_t cr = (int64_t)g.total * 8 * 2048 / ((int64_t)g.qm * g.pp.n_layer * data_re);
        if (cr <= kMaxCodeRate)
            break;
        int qm, rate;
        mcs_qm_rate(t, g.mcs - 1, g.pi2bpsk, &qm, &rate);
        if (qm != g.qm)
            break;
        g.mcs--;
        recompute();
    }
}

// 21. The UL grant fields of the PDCCH item.
void
fill_dci(NrCell *s, NrUeServCell *sc, NrPdcchAlloc *a, const Grant &g, const NrUlBwp *bwp, int fmt,
         int tpc, bool sul)
{
    nr_dci_ue_init(s, sc, a, fmt);
    a->value[NR_DCI_F_FREQ] =
            (uint32_t)lte_riv_encode(g.first - bwp->rb_start, g.n_prb, bwp->rb_count);
    if (fmt == NR_DCI_FMT_0_1 && bwp->ra_type == 2)
        a->value[NR_DCI_F_FREQ] |= 1u << (a->width[NR_DCI_F_FREQ] - 1);
    a->value[NR_DCI_F_TDRA] = (uint32_t)g.tdra_idx;
    a->value[NR_DCI_F_FREQ_HOP] = 0;
    a->value[NR_DCI_F_MCS] = (uint32_t)g.mcs_field;
    a->value[NR_DCI_F_NDI] = g.dt->ndi;
    a->value[NR_DCI_F_RV] = g.dt->rv;
    a->value[NR_DCI_F_HARQ] = (uint32_t)g.harq_id;
    a->value[NR_DCI_F_TPC] = (uint32_t)tpc;
    a->value[NR_DCI_F_UL_SUL] = sul ? 1 : 0;
    if (fmt == NR_DCI_FMT_0_1) {
        const NrUeUlBwp *ub = g.dt->serv_ul;
        const NrUeUlCarrier *car = ub->carrier;
        int bwp_val = ub->index;
        if (car->ul_bwp_count == NR_UE_MAX_UL_BWP)
            bwp_val--; // four dedicated BWPs: ids 1..4 signalled as 0..3
        a->value[NR_DCI_F_BWP] = (uint32_t)(bwp_val < 0 ? 0 : bwp_val);
        if (bwp->tx_config == 1) {
            a->value[NR_DCI_F_SRI] = g.pp.sri;
        } else if (a->width[NR_DCI_F_PRECODING] > 0) {
            const int ports = bwp->cb_srs_ports == 4 ? 4 : 2;
            const NrUlPrecodeEntry *tab = nr_get_ul_precode_info_table(
                    ports, g.pp.tf_precoding, bwp->max_rank ? bwp->max_rank : 1,
                    bwp->full_power_mode);
            const int v = nr_get_ul_precode_info_value(tab, g.pp.n_layer, g.pp.tpmi,
                                                       bwp->codebook_subset);
            TVK_ASSERT(v >= 0);
            a->value[NR_DCI_F_PRECODING] = (uint32_t)v;
        }
        if (a->width[NR_DCI_F_ANT_PORTS] > 0) {
            NrPuschDmrs d = bwp->dmrs[g.mapping_b && bwp->dmrs[1].present ? 1 : 0];
            d.n_cdm_groups = g.pp.n_cdm_no_data;
            d.dmrs_len = (uint8_t)g.dmrs_max_len;
            memset(d.ports, 0, sizeof(d.ports));
            for (int i = 0; i < g.pp.n_layer && i < 4; i++)
                d.ports[i] = g.pp.ports[i];
            const int v = find_ul_dci_ant_port(0, g.pp.tf_precoding, g.pp.dmrs_type, d.max_len,
                                               g.pp.n_layer, &d, 0, 0);
            TVK_ASSERT(v >= 0);
            a->value[NR_DCI_F_ANT_PORTS] = (uint32_t)v;
        }
        // The aperiodic SRS request: the first set waiting for one that
        // finds its places in its target slot.
        a->value[NR_DCI_F_SRS_REQ] =
                a->width[NR_DCI_F_SRS_REQ] > 0 ? (uint32_t)nr_ue_aperiodic_srs_request(sc) : 0;
        a->value[NR_DCI_F_CSI_REQ] = g.csi ? (uint32_t)(g.csi->index + 1) : 0;
        a->value[NR_DCI_F_DMRS_INIT] = g.dt->n_scid;
        a->value[NR_DCI_F_ULSCH_IND] = g.dt->ulsch_absent ? 0 : 1;
    }
    a->harq_id = (uint8_t)g.harq_id;
    a->k2 = (uint8_t)g.k2;
    a->cg = 0;
}

} // namespace

int
nr_ul_schedule_ue(NrCell *s, NrUeServCell *sc, NrCell *ul_s, int tdra_idx, int max_prb)
{
    NrUeCtx *ue = sc->ue_state;
    TVK_ASSERT(ue);
    const bool msg3 = ue->c.state == UE_STATE_RECV_MSG3;

    // 1. The carrier of the UE's UL BWP state. UL Tx switching (the other
    // carrier of the serving cell) is not granted yet.
    NrUeUlBwp *ub = nr_ue_get_ul_bwp_state(sc, ue);
    if (!ub || !ub->ul_bwp || !ub->carrier)
        return NR_SCHED_OTR;
    NrUeUlCarrier *car = ub->carrier;
    if (car->cell != ul_s || !car->enabled)
        return NR_SCHED_OTR;
    const NrUlBwp *bwp = ub->ul_bwp;
    const bool sul = car == &sc->sul;

    // 2. k2 and the target UL slot, in the part of the ring prepared and
    // not yet handed to the receiver.
    if (tdra_idx < 0 || tdra_idx >= ul_s->harq.n_pusch_tdra)
        return NR_SCHED_OTR;
    const NrPuschTdra *td = &ul_s->harq.pusch_tdra[tdra_idx];
    Grant g;
    memset(&g, 0, sizeof(g));
    g.tdra_idx = tdra_idx;
    g.k2 = td->k2;
    const NtnCell *ntn = ul_s->cell_common.ntn;
    if (ntn)
        g.k2 += ntn->k_offset << s->mu;
    const int64_t wrap = nr_cell_ul_wrap(ul_s);
    g.slot = (nr_slot_convert(s->cur_slot, s->mu, ul_s->ul_mu) + g.k2) % wrap;
    const int ahead = mod_int(g.slot - ul_s->ul_cur_slot, wrap);
    if (ahead <= NR_UL_RX_AHEAD || ahead >= NR_UL_ALLOC_SLOT_COUNT)
        return NR_SCHED_OTR;
    g.mapping_b = td->flags & 1;
    g.s0 = td->start_symb;
    g.n_symb = td->n_symb;

    // 4. DCI format: the fallback format on the common search space while
    // the UE has no dedicated PDCCH configuration in use.
    const NrDlBwp *dl = sc->cur_dl_bwp ? sc->cur_dl_bwp->dl_bwp : nullptr;
    if (!dl)
        return NR_SCHED_OTR;
    // Small-data sessions of RRC-inactive UEs are not served yet: they do
    // not reach this point.
    const bool common = msg3 || ue->rrc_reconf_pending || dl->n_uss == 0;
    const NrSearchSpace *ss = ul_search_space(dl, common);
    if (!ss)
        return NR_SCHED_OTR;
    // RBG (type 0) frequency fields are not built yet: a BWP that allows
    // only type 0 is granted with the fallback format, which is type 1.
    const int fmt = !common && bwp->ra_type != 0 && sc->dci.has_1_1 && sc->dci.size_0_1 &&
                                    ss->dci_0_1_and_1_1 && !s->force_dci_0_0
                            ? NR_DCI_FMT_0_1
                            : NR_DCI_FMT_0_0;

    // 5. Time-domain entry: the default one (the UE's time-domain-table
    // repetitions are not configured yet). 6. DMRS, layers, MCS table.
    nr_ul_get_pusch_params(&g.pp, common ? 0 : 1, car, bwp, td, g.n_symb, g.slot);
    if (g.pp.n_layer < 1)
        g.pp.n_layer = 1;
    g.table = g.pp.mcs_table;
    const NrPuschDmrs *dm = &bwp->dmrs[g.mapping_b && bwp->dmrs[1].present ? 1 : 0];
    g.dmrs_max_len = common ? 1 : (dm->dmrs_len ? dm->dmrs_len : 1);
    g.pi2bpsk = !common && g.pp.tf_precoding && bwp->tp_pi2_bpsk;

    // 11. Data REs per PRB.
    g.re = nr_get_n_re_per_prb(g.s0, g.n_symb, g.mapping_b, s->dmrs_type_a_pos ? 1 : 0,
                               g.pp.dmrs_add_pos, g.dmrs_max_len, g.pp.dmrs_type,
                               g.pp.n_cdm_no_data, 1, 0, 0) -
           ul_s->pusch.x_overhead;
    if (g.re > kMaxRePerPrb)
        g.re = kMaxRePerPrb;
    if (g.re <= 0)
        return NR_SCHED_OTR;

    // 9. Repetitions: a msg3 retransmission of a BWP with msg3 repetitions.
    g.n_rep = 1;

    // Frequency field width of the DCI (limits the PRB count of 0_0 in the
    // common search space).
    const int freq_bits = fmt == NR_DCI_FMT_0_0 && common ? s->svc.dci_0_0_freq_bits
                                                          : nr_dci_freq_bits(bwp->rb_count);

    // 3. HARQ process: the first one waiting for a retransmission on this
    // carrier; when its PRBs do not fit, the next one.
    const int target_bytes = ul_byte_target(ue, sc);
    int res = NR_SCHED_HRQ;
    for (int i = 0; i < sc->n_ul_harq_process && res != NR_SCHED_OK; i++) {
        NrUlDataTransfer *dt = &sc->ul_harq[i];
        if (dt->state != UL_DT_WAIT_RETX || dt->serv_ul != ub)
            continue;
        g.dt = dt;
        g.retx = true;
        g.harq_id = i;
        g.n_rep = 1;
        if (msg3 && ue->ra_msg3_rep) {
            const int want = kMsg3Reps[bwp->msg3_rep_num & 7];
            g.n_rep = nr_ul_rep_offsets(ul_s, 0, g.rep_off, g.slot, g.s0, want, 1);
            if (g.n_rep < want ||
                (g.n_rep > 1 && ahead + g.rep_off[g.n_rep - 2] >= NR_UL_ALLOC_SLOT_COUNT)) {
                res = NR_SCHED_RB;
                continue;
            }
        }
        res = choose_prbs(g, ul_s, ue, car, bwp, freq_bits, max_prb, target_bytes);
    }
    if (res == NR_SCHED_HRQ) {
        g.retx = false;
        g.n_rep = 1;
        for (int i = 0; i < sc->n_ul_harq_process && !g.dt; i++) {
            NrUlDataTransfer *dt = &sc->ul_harq[i];
            const bool reusable = dt->state == UL_DT_NONE ||
                                  (dt->state == UL_DT_HARQ_MODE_B &&
                                   nr_slot_diff(g.slot, dt->rx_slot, wrap) > kHarqModeBReuse);
            if (reusable) {
                g.dt = dt;
                g.harq_id = i;
            }
        }
        if (!g.dt)
            return NR_SCHED_HRQ;
        // A msg3 is only ever retransmitted here: its first transmission
        // is the random-access response's grant.
        if (msg3)
            return NR_SCHED_OTR;
        if (target_bytes <= 0)
            return NR_SCHED_DAT;
    }

    // 8. MCS: fixed by the BWP for the slot, the process's for a
    // retransmission, else the highest the UL efficiency allows.
    const NrMcsTable *t = &nr_mcs_tables[g.table];
    int fixed_mcs = -1;
    if (bwp->fixed_mcs && bwp->n_fixed_slots > 0)
        fixed_mcs = bwp->fixed_mcs[mod_int(g.slot, bwp->n_fixed_slots)];
    if (g.retx) {
        g.mcs = g.dt->mcs;
    } else if (fixed_mcs >= 0) {
        g.mcs = fixed_mcs;
    } else {
        g.mcs = mcs_from_eff(t, nr_ul_estimate_efficiency(car, g.pp.tf_precoding));
        const int cap =
                g.table == NR_MCS_TABLE_64QAM || g.table == NR_MCS_TABLE_64QAM_LOW_SE ? 28 : 27;
        if (g.mcs > cap)
            g.mcs = cap;
        if (!common && g.mcs > bwp->max_mcs)
            g.mcs = bwp->max_mcs;
        if (g.pp.tf_precoding && ue->rrc_reconf_pending && bwp->tp_pi2_bpsk && g.mcs < 2)
            g.mcs = 2;
    }
    if (g.mcs > t->last)
        g.mcs = t->last;
    mcs_qm_rate(t, g.mcs, g.pi2bpsk, &g.qm, &g.rate);

    // 10. to 13. PRBs of a new transmission.
    if (!g.retx)
        res = choose_prbs(g, ul_s, ue, car, bwp, freq_bits, max_prb, target_bytes);
    if (res != NR_SCHED_OK)
        return res;

    // 14. to 17. Transport block; CSI request.
    if (g.retx) {
        int bg2 = 0, total = 0;
        const int n = tb_len(&bg2, &total, g.n_prb, g.re, g.qm, g.rate, g.pp.n_layer);
        g.tb = g.dt->tb_len;
        g.bg2 = g.dt->ldpc_bg2;
        g.mcs_field = g.mcs;
        // A TB size the MCS no longer gives is signalled with the reserved
        // index of the modulation order.
        if (n != g.tb || bg2 != g.bg2) {
            const int cap =
                    g.table == NR_MCS_TABLE_64QAM || g.table == NR_MCS_TABLE_64QAM_LOW_SE ? 28 : 27;
            g.mcs_field =
                    cap + g.dt->mod +
                    (g.table == NR_MCS_TABLE_TP_64QAM || g.table == NR_MCS_TABLE_TP_64QAM_LOW_SE
                             ? 1
                             : 0);
            if (g.mcs_field > 31)
                g.mcs_field = 31;
        }
    } else {
        size_new_tb(g, ue);
        g.mcs_field = g.mcs;
        if (fmt == NR_DCI_FMT_0_1)
            g.csi = pending_csi_trigger(sc);
    }
    if (g.tb <= 0)
        return NR_SCHED_RB;
    // UCI multiplexed on the PUSCH leaves the TB size as it is (the REs of
    // the size count no UCI); the reception preparation moves the slot's
    // HARQ-ACK and CSI onto the PUSCH.

    // The PDCCH: the last thing that can fail.
    const int al = common ? (dl->rar_al_index < 5 ? dl->rar_al_index : 2)
                          : (dl->al_index < 5 ? dl->al_index : 1);
    NrPdcchAlloc *a = nr_ue_pdcch_alloc(s, sc, ss, al, fmt);
    if (!a)
        return NR_SCHED_CCE;

    // 19. The process.
    NrUlDataTransfer *dt = g.dt;
    if (!g.retx) {
        dt->ndi ^= 1;
        dt->rv = 0;
        dt->n_tx = 1;
        dt->new_data = 1;
        dt->tb_len = g.tb;
        dt->mod = (uint8_t)(g.qm / 2);
        dt->code_rate = (uint16_t)g.rate;
        dt->ldpc_bg2 = (uint8_t)g.bg2;
        dt->mcs = (uint8_t)g.mcs;
        dt->msg3 = 0;
        if (g.csi) {
            TVK_ASSERT(g.csi->state == NR_UE_CSI_APERIODIC_TRIGGER);
            g.csi->state = NR_UE_CSI_APERIODIC_REQUEST;
            g.csi->pending = 0;
            dt->ap_csi_trigger = (uint8_t)g.csi->index;
            dt->ap_csi_stamp = g.csi->stamp;
            dt->csi_estimate = g.csi->csi_estimate;
        } else {
            dt->ap_csi_trigger = 255;
        }
    } else {
        dt->n_tx++;
        dt->new_data = 0;
        if (!bwp->force_rv0)
            dt->rv = (uint8_t)ul_next_rv_idx(dt->rv);
    }
    tvk_free(dt->rb_alloc.ranges);
    dt->rb_alloc.ranges = static_cast<NrRbRange *>(tvk_malloc(sizeof(NrRbRange)));
    TVK_ASSERT(dt->rb_alloc.ranges);
    dt->rb_alloc.ranges[0] = NrRbRange{(uint16_t)g.first, (uint16_t)g.n_prb};
    dt->rb_alloc.n_ranges = 1;
    dt->rb_alloc.n_prb = (uint16_t)g.n_prb;
    dt->state = UL_DT_WAIT_RX;
    dt->rx_slot = dt->first_slot = (int32_t)g.slot;
    dt->mapping_type = (uint8_t)g.mapping_b;
    dt->start_symb = (uint8_t)g.s0;
    dt->n_symb = (uint8_t)g.n_symb;
    dt->second_hop_start = 0;
    dt->dmrs_type = g.pp.dmrs_type;
    dt->dmrs_max_len = (uint8_t)g.dmrs_max_len;
    dt->dmrs_add_pos = g.pp.dmrs_add_pos;
    dt->dmrs_cdm_groups = g.pp.n_cdm_no_data;
    const int pci = s->n_id_cell;
    if (common) {
        dt->dmrs_id0 = dt->dmrs_id1 = dt->dmrs_id_tp = dt->data_scrambling_id = (int16_t)pci;
        dt->seq_hopping = (uint8_t)(g.pp.tf_precoding && bwp->group_hopping ? 1 : 0);
        dt->n_scid = 0;
    } else {
        dt->dmrs_id0 = (int16_t)(dm->scid[0] >= 0 ? dm->scid[0] : pci);
        dt->dmrs_id1 = (int16_t)(dm->scid[1] >= 0 ? dm->scid[1] : pci);
        dt->dmrs_id_tp = (int16_t)(dm->n_id_rs >= 0 ? dm->n_id_rs : pci);
        dt->data_scrambling_id = (int16_t)(bwp->data_scid >= 0 ? bwp->data_scid : pci);
        dt->seq_hopping = (uint8_t)(!g.pp.tf_precoding            ? 0
                                    : !dm->group_hopping_disabled ? 1
                                    : dm->sequence_hopping        ? 2
                                                                  : 0);
        dt->n_scid = bwp->n_scid;
    }
    dt->pi2bpsk_dmrs = 0;
    dt->tf_precoding = g.pp.tf_precoding;
    dt->n_layer = g.pp.n_layer;
    memset(dt->dmrs_ports, 0, sizeof(dt->dmrs_ports));
    for (int i = 0; i < g.pp.n_layer && i < 4; i++)
        dt->dmrs_ports[i] = g.pp.ports[i];
    // PT-RS is not configured for the UE's BWPs yet.
    dt->ptrs_present = 0;
    dt->beta_offset_set = 0;
    dt->n_rep = (uint8_t)g.n_rep;
    dt->n_rep_for_decode = (uint8_t)g.n_rep;
    dt->cur_rep = 0;
    dt->ulsch_absent = 0;
    dt->expected_time = ul_s->slot_events + ahead;
    dt->serv_ul = ub;

    // 20. PRBs in the ring of every slot of the PUSCH, the group budgets.
    for (int i = 0; i < g.n_rep; i++) {
        const int64_t t2 = (g.slot + (i ? g.rep_off[i - 1] : 0)) % wrap;
        nr_prb_mark(nr_ul_alloc_slot(ul_s, t2)->prb, g.first, g.n_prb);
        if (car->slice_index >= 0 && bwp->slice_max_l_crb && car->slice_index < bwp->n_slices) {
            uint16_t *v = &const_cast<NrUlBwp *>(bwp)
                                   ->slice_max_l_crb[car->slice_index * NR_UL_SLICE_ROW + 1 +
                                                     mod_int(t2, NR_UL_ALLOC_SLOT_COUNT)];
            *v = (uint16_t)(*v > g.n_prb ? *v - g.n_prb : 0);
        }
        nr_ue_mark_ul_sched(car, t2, dt, NR_UL_SCHED_PUSCH);
    }

    // 21. The DCI. TPC: closed-loop power control of the cell, else 0 dB.
    int tpc = 1;
    if (ul_s->pusch.dpc) {
        const float epre_max =
                isnan(ul_s->pusch.dpc_epre_max) ? INFINITY : ul_s->pusch.dpc_epre_max;
        tpc = ue_tpc_from_snr(&car->snr, &car->pusch_epre, ul_s->pusch.dpc_snr_target, epre_max);
    }
    fill_dci(s, sc, a, g, bwp, fmt, tpc, sul);

    // 19. (end) The UE's request and statistics of a new transmission.
    if (!g.retx) {
        // What the grant carries leaves the request, which stays open
        // until a buffer status report says more.
        if (ue->ul_req_state > 0) {
            int64_t left = (int64_t)ue->ul_req_state - (g.tb - 2);
            nr_ue_set_ul_sched_state(ue, left < 1 ? 1 : (int)left, ue->ul_prio);
        }
        if (ue->ul_rate)
            rate_avg_add(ue->ul_rate, g.tb);
        drx_set_activity(&ue->c, 0);
    }

    // 22. Timers: the BWP inactivity timer; the removal guard of a UE whose
    // msg3 is retransmitted.
    nr_ue_start_bwp_inactivity_timer(ue);
    if (msg3)
        nr_msg3_retx_guard_arm(ue, dt);
    return g.forced ? NR_SCHED_OK_FULL : NR_SCHED_OK;
}
