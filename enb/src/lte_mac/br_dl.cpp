// PRB searches of the BR PDSCH over its repetitions and the free test of an
// MPDCCH PRB range over a repetition window (see br_dl.h).
#include "enb/lte_mac/br_dl.h"

#include "enb/lte_cell/mbms_cfg.h"

#include <initializer_list>

namespace
{

/// The RB map of absolute subframe @p sf: the one being scheduled for the
/// current subframe, else the ring entry.
const uint64_t *
dl_map_of(const LteCell *cell, const uint64_t (*ring)[LTE_RB_MAP_WORDS], int sf)
{
    if (sf == cell->rb_params.cur_sf)
        return cell->da.rb_map;
    return ring[sf % LTE_DL_RB_RING];
}

/// Whether the narrowband at @p nb holds central RBs of the band.
bool
nb_is_central(const LteCell *cell, int nb)
{
    const int n_rb = cell->rb_map.n_rb;
    const int first = cell->rb_map.bw.nb_first_prb[nb];
    const int c_lo = n_rb / 2 - 3, c_hi = n_rb / 2 + 3 + (n_rb & 1);
    return first < c_hi && first + 6 > c_lo;
}

/// Offset of @p count PRBs in narrowband @p nb: inside it, then with
/// @p wide at the window edges. ALLOC_CRB_BR_FAILURE when none.
int
nb_try(const LteCell *cell, const uint64_t *mask, int nb, int count, int from_top, int wide)
{
    const int f = cell->rb_map.bw.nb_first_prb[nb];
    const int n_rb = cell->rb_map.n_rb;
    int o = br_nb_find_free(mask, f, count, from_top, 0);
    if (o != ALLOC_CRB_BR_FAILURE || !wide)
        return o;
    const int lo = -2, hi = 8 - count;
    const int first_try = from_top ? hi : lo, second_try = from_top ? lo : hi;
    for (int t : {first_try, second_try}) {
        if (t == lo && count < 2)
            continue; // a one-PRB allocation below the narrowband has no code
        if (rb_map_range_free(mask, f + t, count, n_rb))
            return t;
    }
    return ALLOC_CRB_BR_FAILURE;
}

} // namespace

bool
br_sf_has_sync(const LteCell *cell, int sf)
{
    const int i = ((sf % 10) + 10) % 10;
    if (cell->is_tdd)
        return i == 0 || i == 1 || i == 5 || i == 6;
    return i == 0 || i == 4 || i == 5 || i == 9;
}

void
br_pdsch_mask(const LteCell *cell, uint64_t *mask, int reps, const LteSfPattern *valid,
              int first_sf)
{
    mask[0] = mask[1] = 0;
    const int n_nb = cell->rb_map.bw.n_nb;
    bool central = false;
    int sf = lte_sf_add_valid(valid, ((first_sf % 10240) + 10240) % 10240, 0);
    for (int k = 0; k < (reps < 1 ? 1 : reps); k++) {
        const uint64_t *m = dl_map_of(cell, cell->da.rb_ring, sf);
        mask[0] |= m[0];
        mask[1] |= m[1];
        if (!central && !cell->br.br_only && br_sf_has_sync(cell, sf))
            central = true;
        sf = lte_sf_add_valid(valid, sf, 1);
    }
    if (central && n_nb > 0) {
        if (n_nb < 2) {
            rb_map_set_range(mask, cell->rb_map.bw.nb_first_prb[0], 6);
        } else {
            rb_map_set_range(mask, cell->rb_map.bw.nb_first_prb[n_nb / 2 - 1],
                      12 + (cell->rb_map.n_rb & 1));
        }
    }
}

int
br_pdsch_nb_alloc(const LteCell *cell, const uint64_t *mask, int *nb, int count, int pref_nb,
                  int from_top, int wide)
{
    const int n_nb = cell->rb_map.bw.n_nb;
    if (count < 1 || count > 6 || n_nb < 1)
        return ALLOC_CRB_BR_FAILURE;
    const int forced = cell->br.forced_pdsch_nb;
    // The forced narrowband, then the preferred one.
    for (int cand : {forced, pref_nb}) {
        if (cand < 0 || cand >= n_nb)
            continue;
        int o = nb_try(cell, mask, cand, count, from_top, wide);
        if (o != ALLOC_CRB_BR_FAILURE) {
            *nb = cand;
            return o;
        }
    }
    // Then all of them; large allocations leave the central narrowbands
    // for last and take their side away from the centre.
    const bool avoid_centre = count >= 5 && n_nb > 1;
    for (int pass = 0; pass < (avoid_centre ? 2 : 1); pass++) {
        for (int i = 0; i < n_nb; i++) {
            const int k = from_top ? n_nb - 1 - i : i;
            int dir = from_top;
            if (avoid_centre) {
                const bool c = nb_is_central(cell, k);
                if (c != (pass == 1))
                    continue;
                if (c)
                    dir = k < n_nb / 2 ? 0 : 1;
            }
            int o = nb_try(cell, mask, k, count, dir, wide);
            if (o != ALLOC_CRB_BR_FAILURE) {
                *nb = k;
                return o;
            }
        }
    }
    return ALLOC_CRB_BR_FAILURE;
}

int
br_pdsch_nb_check(const LteCell *cell, const uint64_t *mask, int *nb, int offset, int count,
                  int pref_nb)
{
    const int n_nb = cell->rb_map.bw.n_nb;
    const int n_rb = cell->rb_map.n_rb;
    if (count < 1 || offset < -2 || offset + count > 8)
        return ALLOC_CRB_BR_FAILURE;
    if (pref_nb >= 0 && pref_nb < n_nb &&
        rb_map_range_free(mask, cell->rb_map.bw.nb_first_prb[pref_nb] + offset, count, n_rb)) {
        *nb = pref_nb;
        return offset;
    }
    for (int k = 0; k < n_nb; k++) {
        if (rb_map_range_free(mask, cell->rb_map.bw.nb_first_prb[k] + offset, count, n_rb)) {
            *nb = k;
            return offset;
        }
    }
    return ALLOC_CRB_BR_FAILURE;
}

bool
br_nb_range_free_window(const LteCell *cell, uint64_t (*ring)[LTE_RB_MAP_WORDS], int nb,
                        int offset, int count, int first_rep, int last_rep,
                        const LteSfPattern *valid)
{
    if (nb < 0 || nb >= cell->rb_map.bw.n_nb)
        return false;
    const int n_rb = cell->rb_map.n_rb;
    const int first = cell->rb_map.bw.nb_first_prb[nb] + offset;
    if (first < 0 || count < 1 || first + count > n_rb)
        return false;
    const MbmsCellConfig *mb = cell->mbms;
    const int cur = cell->rb_params.cur_sf;
    for (int k = first_rep; k <= last_rep; k++) {
        // Repetition 0 is the current subframe itself, valid or not.
        const int sf = k == 0 ? cur : lte_sf_add_valid(valid, cur, k);
        if (mb && (mb->map[10 * ((sf / 10) % 32) + sf % 10] & 31))
            continue;
        uint64_t m[LTE_RB_MAP_WORDS];
        const uint64_t *src = dl_map_of(cell, ring, sf);
        m[0] = src[0];
        m[1] = src[1];
        if (n_rb > 15) {
            dl_block_sync_rbs(cell, m, sf % 10);
        } else if (sf % 10 == 0) {
            m[0] |= cell->rb_tables.central_mask[0];
            m[1] |= cell->rb_tables.central_mask[1];
        }
        if (!rb_map_range_free(m, first, count, n_rb))
            return false;
    }
    return true;
}

/* ---- BR PDSCH of the UEs ---- */

#include "common/log.h"
#include "common/pcap.h"
#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_ctrl_enc.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/ue_caps.h"
#include "l2/mac_pdu.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tbs.h"
#include "libcutils/assert.h"

#include <math.h>

namespace
{

constexpr int kLogChanPdsch = 7; // the PDSCH column of the PHY log

int
wrap(int t)
{
    return ((t % 10240) + 10240) % 10240;
}

const LteBrCeLevel *
ce_of(const LteCell *cell, const LteUeCtx *ue)
{
    const LteCellBr *b = &cell->br;
    if (b->n_ce_levels < 1)
        return nullptr;
    const int lv = ue->br_ce_level < b->n_ce_levels ? ue->br_ce_level : b->n_ce_levels - 1;
    return &b->ce[lv];
}

const LteSfPattern *
ul_valid_of(const LteCell *cell)
{
    return cell->br.ul_sf.present ? &cell->br.ul_sf.pat : nullptr;
}

/// Marks [first, first + count) in @p reps valid subframes from @p sf.
void
mark_reps(LteCell *cell, const LteSfPattern *valid, int sf, int reps, int first, int count)
{
    int t = lte_sf_add_valid(valid, sf, 0);
    for (int k = 0; k < reps; k++) {
        rb_map_set_range(cell->da.rb_ring[t % LTE_DL_RB_RING], first, count);
        t = lte_sf_add_valid(valid, t, 1);
    }
}

/// The MPDCCH candidate of a DL DCI for @p ue, or null.
BrDlGroupAlloc *
br_dl_mpdcch(LteCell *cell, const LteUeCtx *ue, const BrDlTiming *t, int *dci_size)
{
    const LteCellBr *b = &cell->br;
    const LteBrCeLevel *ce = ce_of(cell, ue);
    if (!ce)
        return nullptr;
    const int nb = b->forced_mpdcch_nb >= 0 ? b->forced_mpdcch_nb : ce->ra_mpdcch_nb;
    MpdcchCss css = {nb, ce->mpdcch_css_ra_al, ce->mpdcch_css_n_rep_abs, ce->ra_mpdcch_rmax, 0};
    MpdcchUe mu = {};
    mu.y_k = ue->y_k;
    mu.state = ue->c.state;
    mu.dedicated = ue->br_cfg.mpdcch;
    mu.css_flag = t->common;
    mu.nb = nb;
    mu.n_prb = ue->br_cfg.n_prb ? ue->br_cfg.n_prb : ce->mpdcch_n_rb;
    mu.prb_offset = ue->br_cfg.prb_offset;
    mu.tx_type = ue->br_cfg.mpdcch ? ue->br_cfg.tx_type : (uint8_t)ce->mpdcch_tm_type;
    mu.max_rep_log2 = t->common ? ce->ra_mpdcch_rmax : ce->mpdcch_n_rep_max;
    mu.pmi = -1;
    mu.css = &css;
    br_ue_dci_size(cell, ue, t->common, dci_size);
    return mpdcch_alloc_ue(cell, cell->da.rb_ring, &mu, ce->mpdcch_al > 0 ? ce->mpdcch_al : 8,
                           t->r_log2, t->rep_level, ue->dl_fallback);
}

// The MPDCCH of a BR PDSCH, then its HARQ-ACK resource and position.
// @return 0, or the reason (the MPDCCH is given back on a HARQ-ACK failure)
int
br_dl_control(LteCell *cell, const LteUeCtx *ue, const BrDlTiming *t, int *dci_size,
              BrDlGroupAlloc **a, int *n, int *o)
{
    *a = br_dl_mpdcch(cell, ue, t, dci_size);
    if (!*a)
        return SCHED_R_CCE;
    *n = br_pucch_an_resource(cell, ue, *a, t->end);
    *o = br_pucch_an_position(cell, t->ack_tti, *n, t->pucch_reps);
    if (*o < 0) {
        epdcch_candidate_release(*a);
        return SCHED_R_AN;
    }
    return 0;
}

bool
hd_dl_run_ok(const LteUeCtx *ue, const LteSfPattern *valid, int first, int count)
{
    int t = lte_sf_add_valid(valid, first, 0);
    for (int k = 0; k < count; k++) {
        if (!hdfdd_dl_allowed(ue, t))
            return false;
        t = lte_sf_add_valid(valid, t, 1);
    }
    return true;
}

/// Efficiency (bytes per RE) of CQI step q for BR link adaptation.
float
br_efficiency(const LteCell *cell, int q)
{
    static constexpr float k_eff[11] = {0.2f,   0.2f,   0.2f,   0.2f,   0.2344f, 0.377f,
                                        0.6016f, 0.877f, 1.1758f, 1.4766f, 1.9141f};
    static constexpr float k_eff_10 = 2.4063f;
    q = q < 0 ? 0 : q > 10 ? 10 : q;
    if (q < 3 && cell->dl_mod_cfg.n_antenna_pbch > 1)
        return 0.0293f;
    return 0.125f * (q == 10 ? k_eff_10 : k_eff[q]);
}

struct BrPlan {
    int harq = -1;
    bool retx = false;
    int nb = -1;
    int prb_off = 0;
    int n_rb = 0;
    int wide = 0;
    int fixed = 0;
};

} // namespace

namespace
{

/// A TTI difference folded into -5120..5119.
int
fold(int d)
{
    return ((d + 5120) % 10240 + 10240) % 10240 - 5120;
}

} // namespace

int
br_delay_limit(int delay_range)
{
    return delay_range == 1 ? 17 : delay_range == 2 ? 11 : 4;
}

void
br_dl_ue_options(const LteCell *cell, const LteUeCtx *ue, int common, BrDlTiming *t)
{
    t->ten = 0;
    t->bundling = 0;
    t->delay_range = 0;
    // The common search space carries the common DCI size, and DCI 6-1B of
    // CE mode B has none of these fields.
    BrFeatureFlags ff;
    if (common || br_ue_ce_mode_b(cell, ue) || !ue_br_feature_flags(&ff, ue, cell))
        return;
    const UeServCell *sc = ue->c.serv_cell_count > 0 ? ue->c.serv_cells[0] : nullptr;
    t->ten = ff.br_pdsch_ten_processes && sc && sc->n_dl_harq_process > 8;
    t->bundling = ff.br_harq_ack_bundling;
    if (t->bundling || ff.br_scheduling_enhancement)
        t->delay_range = (int8_t)cell->br.scheduling_enhancement;
}

int
br_pdsch_reps_mode_b(int max_idx, int *field, int cap)
{
    static constexpr int k_rows[8][8] = {
            {1, 4, 8, 16, 32, 64, 128, 192},        {4, 8, 16, 32, 64, 128, 192, 256},
            {4, 16, 32, 64, 128, 192, 256, 384},    {4, 16, 64, 128, 192, 256, 384, 512},
            {8, 32, 128, 192, 256, 384, 512, 768},  {4, 8, 16, 64, 128, 256, 512, 1024},
            {4, 16, 64, 256, 512, 768, 1024, 1536}, {4, 16, 64, 128, 256, 512, 1024, 2048}};
    const int row = max_idx < 0 ? 0 : max_idx > 7 ? 7 : max_idx;
    int f = *field < 0 ? 0 : *field > 7 ? 7 : *field;
    while (f > 0 && k_rows[row][f] > cap)
        f--;
    *field = f;
    return k_rows[row][f];
}

int
br_pdsch_reps(int row, int idx)
{
    static constexpr int k_rows[3][4] = {{1, 2, 4, 8}, {1, 4, 8, 16}, {1, 4, 16, 32}};
    row = row < 0 ? 0 : row > 2 ? 2 : row;
    idx = idx < 0 ? 0 : idx > 3 ? 3 : idx;
    return k_rows[row][idx];
}

void
br_dl_timing(const LteCell *cell, const LteUeCtx *ue, BrDlTiming *t)
{
    const LteCellBr *b = &cell->br;
    const LteBrCeLevel *ce = ce_of(cell, ue);
    const int st = ue->c.state;
    t->common = st == UE_STATE_RECV_MSG3 || st == UE_STATE_CONN_SETUP || !ue->br_cfg.mpdcch ||
                ue->sched.crnti_cr_pending;
    if (ce) {
        t->r_log2 = t->common ? ce->mpdcch_css_n_rep_abs : ce->mpdcch_n_rep_abs;
        t->rep_level = t->common ? ce->mpdcch_css_n_rep : ce->mpdcch_n_rep;
        static constexpr int k_pucch[4] = {1, 2, 4, 8};
        const int pi = t->common ? ce->pucch_fmt1_n_rep : ue->br_cfg.pucch_rep_f1;
        t->pucch_reps = k_pucch[pi < 0 ? 0 : pi > 3 ? 3 : pi];
        t->reps = br_pdsch_reps(b->pdsch_rep_row, ce->pdsch_n_rep);
        t->rep_field = (int8_t)(ce->pdsch_n_rep & 3);
        t->mode_b = !t->common && br_ue_ce_mode_b(cell, ue);
        if (t->mode_b) {
            // CE mode B: the repetitions stay within the DL maps the cell
            // keeps ahead (128 subframes) with their MPDCCH and HARQ-ACK.
            const LteRrc_RadioResourceConfigCommonSIB *rr =
                    b->sib2 ? &b->sib2->radioResourceConfigCommon : nullptr;
            const int max_idx = rr && rr->pdsch_ConfigCommon_v1310_present &&
                                                rr->pdsch_ConfigCommon_v1310
                                                        .pdsch_maxNumRepetitionCEmodeB_r13_present
                                        ? (int)rr->pdsch_ConfigCommon_v1310
                                                  .pdsch_maxNumRepetitionCEmodeB_r13
                                        : 0;
            int field = ce->pdsch_n_rep & 7;
            t->reps = br_pdsch_reps_mode_b(max_idx, &field, 32);
            t->rep_field = (int8_t)field;
            t->pucch_reps = br_ue_pucch_rep_count(cell, ue, 0);
        }
    } else {
        t->r_log2 = t->rep_level = 0;
        t->pucch_reps = 1;
        t->reps = 1;
        t->rep_field = 0;
        t->mode_b = 0;
    }
    t->dl_valid = br_dl_valid_map(cell, ue);
    br_dl_ue_options(cell, ue, t->common, t);
    const int tti = cell->tti.dl_tti;
    t->start = lte_sf_add_valid(t->dl_valid, tti, (1 << t->r_log2) + 1);
    t->end = lte_sf_add_valid(t->dl_valid, t->start, t->reps - 1);
    if (cell->is_tdd) {
        const int k = dl_tdd_ack_k(cell->uldl_config, t->end % 10);
        t->k = k > 0 ? k : 4;
    } else {
        t->k = 4;
        // A block of a multi-block sequence: the HARQ-ACK after the
        // sequence's, when its delay can be signalled.
        const BrDlSeq *q = &ue->br_seq;
        if (q->in_progress && fold(t->start - q->last_start) <= 0) {
            int k = fold(q->ack_tti + 1 - t->end);
            if (t->delay_range == 1 && k > 4 && (k & 1) == 0)
                k++;
            if (k >= 4 && k <= br_delay_limit(t->delay_range))
                t->k = k;
        }
    }
    t->ack_tti = wrap(t->end + t->k);
    if (t->pucch_reps > 1) {
        t->ack_tti = lte_sf_add_valid(ul_valid_of(cell), t->ack_tti, 0);
        t->pucch_end = lte_sf_add_valid(ul_valid_of(cell), t->ack_tti, t->pucch_reps - 1);
    } else {
        t->pucch_end = t->ack_tti;
    }
}

const LteSfPattern *
br_dl_valid_map(const LteCell *cell, const LteUeCtx *ue)
{
    const LteCellBr *b = &cell->br;
    if (cell->is_tdd && b->dl_sf_rmax.present && br_get_r_max(cell, ue) > 0)
        return &b->dl_sf_rmax.pat;
    return b->dl_sf.present ? &b->dl_sf.pat : nullptr;
}

int
br_pucch_an_resource(const LteCell *cell, const LteUeCtx *ue, const BrDlGroupAlloc *a,
                     int pdsch_end)
{
    int n = a->first_ecce;
    if (ue->br_cfg.mpdcch && a->group && a->group->tx_type == 0)
        n += 2 * a->group->n_ecce;
    if (!cell->is_tdd)
        return n;
    // TDD (TS 36.213 10.1.3.1): the ECCEs of the valid DL subframes that
    // come before the PDSCH's in the downlink association set of its
    // HARQ-ACK subframe.
    const int e = wrap(pdsch_end);
    const int k_e = dl_tdd_ack_k(cell->uldl_config, e % 10);
    if (k_e <= 0)
        return n;
    const int ack = wrap(e + k_e);
    int k[9];
    const int m_all = tdd_dl_association_set(cell->uldl_config, ack % 10, k);
    const int set_prb = ue->br_cfg.mpdcch && a->group ? a->group->n_prb : 6;
    const LteSfPattern *v = br_dl_valid_map(cell, ue);
    for (int i = 0; i < m_all && k[i] != k_e; i++) {
        const int sf = wrap(ack - k[i]);
        if (cell->sf_type[sf % 10] == 1 || (v && !lte_sf_is_valid(v, sf)))
            continue;
        n += set_prb * br_ecce_per_prb(cell, sf % 10);
    }
    return n;
}

int
br_dl_start_subframes(LteCell *cell, LteUeCtx *ue, int count, int *last)
{
    const LteSfPattern *v = cell->br.dl_sf.present ? &cell->br.dl_sf.pat : nullptr;
    const bool hd = ue->hdfdd_type == HDFDD_TYPE_B;
    int m = cell->tti.dl_tti;
    *last = lte_sf_add_valid(v, m, 2);
    int n = 0;
    for (; n < count; n++) {
        const int mp = lte_sf_add_valid(v, m, 1);
        const int pd = lte_sf_add_valid(v, mp, 2);
        if (hd && (!hdfdd_dl_allowed(ue, mp) || !hdfdd_dl_allowed(ue, pd)))
            break;
        if (hd) {
            hdfdd_mark_dl(ue, cell, mp, 1);
            hdfdd_mark_dl(ue, cell, pd, 1);
        }
        *last = pd;
        m = mp;
    }
    return n;
}

namespace
{

constexpr float kPaDbBr[8] = {-6.0f, -4.77f, -3.0f, -1.77f, 0.0f, 1.0f, 2.0f, 3.0f};
constexpr int kAnOffset[4] = {0, -1, -2, 2};
constexpr uint8_t kRvSeq[4] = {0, 2, 3, 1};

/// Capture of a BR PDSCH block: the MAC PDU as the UE receives it at
/// @p tti, with its HARQ process, NDI and redundancy version.
void
br_pcap(LteCell *cell, const LteUeCtx *ue, const DlDataTransfer *p, int harq, int n_rb, int tti,
        int al, int mode_b)
{
    EnbCtx *enb = cell->cell_common.enb;
    const DlTbRecord *tb = &p->tb[0];
    if (!enb || !enb->pcap.writer || !tb->buf || tb->len <= 0)
        return;
    MacPcapInfo info;
    lte_cell_pcap_info_init(cell, &info, 1);
    info.mode = mode_b ? 2 : 1; // CE mode B or A
    info.n_ul_rb = (uint8_t)cell->ul_demod_cfg.n_rb_ul;
    info.rnti_type = 3;
    info.rnti = ue->c.rnti;
    info.ue_id = (uint16_t)ue->c.enb_ue_id;
    tti = wrap(tti);
    info.sfn = (uint16_t)(tti / 10);
    info.subframe = (uint8_t)(tti % 10);
    int l_log2 = 0;
    while ((2 << l_log2) <= al && l_log2 < 7)
        l_log2++;
    info.p[0] = (uint8_t)lte_pcap_dci_format(LTE_DCI_FORMAT_6_1A);
    info.p[1] = 2; // a contiguous range, as resource allocation type 2
    info.p[2] = (uint8_t)l_log2;
    info.p[3] = tb->mcs;
    info.p[4] = tb->rv_idx;
    info.p[5] = (uint8_t)(tb->n_tx > 1 ? 1 : 0);
    info.p[6] = (uint8_t)n_rb;
    info.p[7] = (uint8_t)harq;
    info.p[8] = tb->ndi;
    info.p[9] = 0;
    lte_pcap_write_mac(enb->pcap.writer, &info, static_cast<const uint8_t *>(tvk_ref_data(tb->buf)),
                       tb->len);
}

/// A TDD special subframe whose DwPTS leaves no data symbol after the BR
/// start symbol (configurations with 3 DwPTS symbols) carries no BR PDSCH.
bool
br_special_sf_no_pdsch(const LteCell *cell, int tti)
{
    if (!cell->is_tdd || cell->sf_type[wrap(tti) % 10] != 2)
        return false;
    const int start = cell->n_symb_cch > 0 ? cell->n_symb_cch : 1;
    return cell->dwpts_len <= 3 || cell->dwpts_len <= start;
}

void
br_list_add(LteCell *cell, LteUeCtx *ue)
{
    if (!cell->br_pdsch_ues.next)
        init_list_head(&cell->br_pdsch_ues);
    if (!ue->br_pdsch_pending) {
        list_add_tail(&ue->br_pdsch_link, &cell->br_pdsch_ues);
        ue->br_pdsch_pending = 1;
    }
}

/// Transmission of a planned block (retransmission or new): PRB marks,
/// MPDCCH DCI 6-1A, process state, HARQ-ACK booking and half-duplex marks.
int
pdsch_tx_br(LteCell *cell, UeServCell *sc, const BrPlan *pl, const BrDlTiming *t,
            BrDlGroupAlloc *a, int dci_size, int an_res, int an_off)
{
    LteUeCtx *ue = sc->ue;
    DlDataTransfer *p = &sc->dl_harq[pl->harq];
    DlTbRecord *tb = &p->tb[0];
    const int tti = cell->tti.dl_tti;
    const int nb_first = cell->rb_map.bw.nb_first_prb[pl->nb];

    // 1. PRBs of every repetition; the slice budgets of those subframes.
    mark_reps(cell, t->dl_valid, t->start, t->reps, nb_first + pl->prb_off, pl->n_rb);
    const int sl = sc->slice_idx;
    if (sl >= 0 && sl < cell->ran_slice_count) {
        int s = lte_sf_add_valid(t->dl_valid, t->start, 0);
        for (int k = 0; k < t->reps; k++) {
            uint8_t &b = cell->ran_slices[sl].dl_max_rb[s % LTE_CELL_RAN_SLICE_DL];
            b = (uint8_t)(b > pl->n_rb ? b - pl->n_rb : 0);
            s = lte_sf_add_valid(t->dl_valid, s, 1);
        }
    }

    // 2. Timers and activity.
    ue_restart_ap_cqi_timer(ue);
    if (tb->n_tx++ == 0)
        drx_set_activity(&ue->c, 0);

    // 3. The DCI.
    const LteBrCeLevel *ce = ce_of(cell, ue);
    LteDciParams d = {};
    d.format = t->mode_b ? LTE_DCI_FORMAT_6_1B : LTE_DCI_FORMAT_6_1A;
    d.tdd = cell->is_tdd ? 1 : 0;
    int alloc_val;
    if (!pl->wide)
        alloc_val = lte_riv_encode(pl->prb_off, pl->n_rb, 6);
    else
        alloc_val = pl->prb_off >= 0 ? 32 - pl->n_rb : pl->n_rb + 19;
    d.rb_assign = (uint32_t)(pl->nb * 32 + alloc_val);
    d.mcs[0] = tb->mcs;
    d.repetitions = ce ? (uint32_t)t->rep_field : 0;
    d.harq_extra_bits = cell->is_tdd || t->ten ? 1 : 0;
    d.harq_id = (uint32_t)pl->harq;
    d.ndi[0] = tb->ndi;
    static constexpr uint8_t k_rv_field[4] = {0, 3, 1, 2};
    d.rv[0] = k_rv_field[tb->rv_idx & 3];
    if (!cell->dpc)
        d.tpc = 1;
    else
        d.tpc = (uint32_t)ue_tpc_from_snr(&ue->ulp.pucch_snr, &ue->ulp.pucch_epre,
                                          cell->dpc_pucch_snr_target, cell->dpc_pucch_epre_max);
    const int tm = sc->tm > 0 ? sc->tm : 1;
    const int n_ant = cell->dl_mod_cfg.n_antenna_pbch;
    if (tm == 6) {
        p->tx_scheme = 3;
        p->pmi = (uint8_t)(sc->pmi > 0 ? sc->pmi : 0);
        d.precoding = p->pmi;
        d.tm = 6;
    } else if (tm == 9) {
        p->tx_scheme = 7;
        p->scrambling_id = (uint8_t)(cell->n_scid & 1);
        p->antenna_port = (uint8_t)(cell->ue_specific_port & 1);
        d.precoding = (uint32_t)(p->antenna_port + 2 * p->scrambling_id);
        d.tm = 9;
    } else {
        p->tx_scheme = n_ant > 1 ? 1 : 0;
        d.tm = (uint32_t)tm;
    }
    // The HARQ-ACK slot of A (step 7): FDD holds this block alone; a bundle,
    // or a TDD UE without PDSCH repetitions, appends it, and its index in
    // the slot is the DAI.
    const int A = t->ack_tti;
    const BrDlSeq *q = &ue->br_seq;
    const bool in_bundle = q->in_progress && q->bundle_mode;
    const LteBrCeLevel *ce_rep = ce_of(cell, ue);
    const bool append = in_bundle || (cell->is_tdd && ce_rep && ce_rep->pdsch_n_rep == 0);
    DlAckSlot *slot = &sc->ack_slot[A % UE_ACK_RING];
    if (slot->tti != A || !append) {
        slot->tti = (uint16_t)A;
        slot->count = 0;
    }
    const int pos = slot->count;
    d.dai = append ? (uint32_t)(pos % 4) : 0;
    d.harq_ack_offset = (uint32_t)(an_off & 3);
    d.dci_sf_rep = (uint32_t)(t->rep_level & 3);
    if (t->bundling) {
        d.bundling_present = 1;
        d.bundling_flag = in_bundle ? 1 : 0;
    }
    if (t->bundling || t->delay_range) {
        d.opt3_present = 1;
        d.opt3 = (uint32_t)(t->delay_range == 1 ? (t->k - 3) / 2 : t->k - 4) & 7;
    }
    if (t->mode_b) {
        // DCI 6-1B: narrowband index, then 1 bit for 6 PRBs (0: the first 4).
        d.not_order = 1;
        d.rb_assign = (uint32_t)(pl->nb * 2 + (pl->n_rb == 6 ? 1 : 0));
        d.harq_id = (uint32_t)(pl->harq & 1);
        d.bundling_present = d.opt3_present = 0;
    }
    if (a) {
        const uint16_t rnti = ue->c.rnti;
        br_dl_group_alloc_set_dci(a, rnti, dci_size, &d, ue->c.enb_ue_id);
    }

    // 4. Statistics.
    sched_stat_add(&sc->mcs_stat, tb->mcs);

    // 5. Capture, dated by the block's first PDSCH subframe.
    br_pcap(cell, ue, p, pl->harq, pl->n_rb, lte_sf_add_valid(t->dl_valid, t->start, 0),
            a ? a->n_ecce : 0, t->mode_b);

    // 6. Process state: waiting for the repetitions of the per-subframe step.
    p->state = DL_DT_WAIT_TX;
    p->first_cce = (uint8_t)(an_res + 2 + kAnOffset[an_off & 3]);
    p->n_codeword = 1;
    p->cw_to_tb[0] = 0;
    p->n_rb = (uint8_t)pl->n_rb;
    p->prb_offset = (int8_t)pl->prb_off;
    p->narrowband = (uint8_t)pl->nb;
    p->wide_window = (uint8_t)pl->wide;
    p->ack_tti = (uint16_t)lte_sf_add_valid(t->dl_valid, t->start, 0);
    p->rep_sent = 0;
    p->rep_total = (uint16_t)t->reps;
    p->ack_time = (uint16_t)t->ack_tti;
    p->ack_delay = (uint8_t)t->k;
    p->sf = (uint8_t)(t->start % 10);
    br_list_add(cell, ue);

    // 7. HARQ-ACK slot of A.
    if (slot->count < UE_ACK_SLOT_PROCS)
        slot->proc[slot->count++] = (uint8_t)pl->harq;
    p->slot_pos = (uint8_t)(pos % 4);
    UeAckRingEntry *ar = &ue->ack_ring[A % UE_ACK_RING];
    if (ar->tti != A) {
        *ar = UeAckRingEntry{};
        ar->tti = (uint16_t)A;
    }
    ar->sc_mask |= (uint8_t)(1u << (sc->serv_cell_index & 7));
    ue_ack_rx_register(sc, A);

    // 8. DRX HARQ RTT.
    if (ue->drx.configured) {
        p->drx_rtt_start = wrap(t->pucch_end + 3);
        p->drx_rtt_end = wrap(p->drx_rtt_start + cell->mac.drx.retx_sf[t->end % 10]);
    }

    // 9. Half duplex.
    if (ue->hdfdd_type == HDFDD_TYPE_B) {
        hdfdd_mark_dl(ue, cell, tti, 1 << t->r_log2);
        hdfdd_mark_dl(ue, cell, t->start, t->reps);
        hdfdd_mark_ul(ue, cell, A, t->pucch_reps, 1);
        // The planned pairs of a sequence were reserved when it started.
        if (t->reps == 1 && t->r_log2 == 0 && !q->in_progress) {
            int last;
            br_dl_start_subframes(cell, ue, 2, &last);
        }
    }

    // 10. The HARQ-ACK subframe as an uplink entry without PUSCH.
    ue_resolve_scells_pusch_uci(sc, nullptr, A, 1);

    // 11. Progress of the sequence.
    BrDlSeq *qs = &ue->br_seq;
    if (qs->in_progress) {
        if (++qs->sent >= qs->planned)
            qs->in_progress = 0;
        if (qs->bundle_mode && ++qs->bundle_pos >= 3) {
            qs->bundle_pos = 0;
            for (int i = 0; i < 3; i++)
                qs->cache_res[i] = -1;
        }
    }

    // 12. The UE's HARQ counts.
    ue_update_ul_dl_harq(sc);
    return pl->fixed ? SCHED_OK_FIXED : SCHED_OK;
}

} // namespace

int
pdsch_alloc_br(LteCell *cell, UeServCell *sc)
{
    LteUeCtx *ue = sc->ue;
    if (!ue->br || !cell->br.enabled)
        return SCHED_R_UTS;
    const LteBrCeLevel *ce = ce_of(cell, ue);
    if (!ce)
        return SCHED_R_SS;
    // The "pdsch" test UE answers no PUCCH: its HARQ-ACK is made up.
    if (ue->sched.test_ue && cell->test_mode_type == 2 && dl_test_ue_harq_feedback(cell, sc) < 0)
        return SCHED_R_OTR;
    BrDlTiming t;
    br_dl_timing(cell, ue, &t);
    // A sequence whose last planned start is passed has ended.
    BrDlSeq *q = &ue->br_seq;
    if (q->in_progress && fold(t.start - q->last_start) > 0)
        q->in_progress = 0;
    // A block still waiting for its repetitions keeps the narrowband, but
    // within a sequence the next block's MPDCCH goes before its PDSCH.
    for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX; h++)
        if (sc->dl_harq[h].state == DL_DT_WAIT_TX && !q->in_progress)
            return SCHED_R_REP;

    // Checks before any allocation.
    if (ue->hdfdd_type == HDFDD_TYPE_B && ue->c.state != UE_STATE_CONN_SETUP) {
        if (!hd_dl_run_ok(ue, t.dl_valid, t.start, t.reps) ||
            (ue->sched.ul_cand && ue->sched.hd_balance > 1 && !q->in_progress))
            return SCHED_R_HD;
    }
    // TDD: a single-subframe PUSCH expected in the HARQ-ACK subframe.
    if (cell->is_tdd) {
        for (const UlDataTransfer &u : sc->ul_harq)
            if (u.state == UL_DT_WAIT_RX && u.n_sf == 1 && u.rx_tti == t.ack_tti)
                return SCHED_R_OTR;
    }
    int budget = 6;
    const int sl = sc->slice_idx;
    if (sl >= 0 && sl < cell->ran_slice_count) {
        int s = lte_sf_add_valid(t.dl_valid, t.start, 0);
        for (int k = 0; k < t.reps; k++) {
            const int b = cell->ran_slices[sl].dl_max_rb[s % LTE_CELL_RAN_SLICE_DL];
            budget = b < budget ? b : budget;
            s = lte_sf_add_valid(t.dl_valid, s, 1);
        }
        if (budget <= 0)
            return SCHED_R_SLC;
    }
    uint64_t mask[LTE_RB_MAP_WORDS];
    br_pdsch_mask(cell, mask, t.reps, t.dl_valid, t.start);
    const int idx20 = t.start % 10 + 10 * ((t.start / 10) % 2);
    const LteCellUeOptions *uo = &cell->ueo;
    const bool fixed_sf = uo->pdsch_fixed_rb_mask[idx20] != 0;
    const int wide_ok = !t.common && cell->br.pdsch_flexible_start_prb;
    int dci_size = 0;

    // Retransmissions first.
    for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX; h++) {
        DlDataTransfer *p = &sc->dl_harq[h];
        if (p->state != DL_DT_WAIT_RETX || p->tb[0].len <= 0)
            continue;
        if (p->n_rb > budget)
            continue;
        if (t.mode_b && (h >= 2 || (p->n_rb != 4 && p->n_rb != 6)))
            continue; // 6-1B tells neither this process nor this allocation
        BrPlan pl;
        pl.harq = h;
        pl.retx = true;
        pl.n_rb = p->n_rb;
        int off = ALLOC_CRB_BR_FAILURE;
        if (t.mode_b) {
            // CE mode B tells 4 or 6 PRBs from the narrowband's first.
            off = br_pdsch_nb_check(cell, mask, &pl.nb, 0, pl.n_rb, p->narrowband);
        } else if (fixed_sf && uo->pdsch_fixed_l_crb[idx20] == p->n_rb) {
            off = br_pdsch_nb_check(cell, mask, &pl.nb, uo->pdsch_fixed_rb_start[idx20] % 6,
                                    pl.n_rb, p->narrowband);
        } else {
            if (wide_ok) {
                off = br_pdsch_nb_alloc(cell, mask, &pl.nb, pl.n_rb, p->narrowband, 0, 1);
                pl.wide = off != ALLOC_CRB_BR_FAILURE &&
                          (off < 0 || off + pl.n_rb > 6);
            }
            if (off == ALLOC_CRB_BR_FAILURE) {
                off = br_pdsch_nb_alloc(cell, mask, &pl.nb, pl.n_rb, p->narrowband, 0, 0);
                pl.wide = 0;
            }
        }
        if (off == ALLOC_CRB_BR_FAILURE)
            continue;
        pl.prb_off = off;
        BrDlGroupAlloc *a;
        int n, o;
        if (const int r = br_dl_control(cell, ue, &t, &dci_size, &a, &n, &o))
            return r;
        p->tb[0].rv_idx = 0;
        ue->br_seq.in_progress = 0;
        return pdsch_tx_br(cell, sc, &pl, &t, a, dci_size, n, o);
    }

    // New transmission.
    int D = ue_get_dl_buffer_state(&ue->c);
    if (D < 0) {
        if (uo->force_dl_schedule && ue->c.state != UE_STATE_CONN_SETUP)
            D = 0;
        else
            return SCHED_R_DAT;
    }
    int harq = -1;
    const int first_h = ue->sched.dl_sps_state ? cell->sps.dl.n_proc : 0;
    const int n_proc = t.mode_b ? 2 : sc->n_dl_harq_process; // 6-1B: a 1-bit process field
    for (int h = first_h; h < n_proc && h < LTE_DL_HARQ_MAX && harq < 0; h++)
        if (sc->dl_harq[h].state == DL_DT_FREE)
            harq = h;
    if (harq < 0)
        return SCHED_R_HRQ;
    int N;
    if (D > 0) {
        N = D;
    } else if (uo->force_dl_schedule || fixed_sf) {
        N = 1000000;
    } else {
        N = rbs_get_tx_buffer_size(&ue->c.rbs, 1);
        if (N > 0 && N < 4)
            N = 4;
        if (ue->c.ta_due)
            N += 2;
    }
    int mcs_fixed = uo->pdsch_mcs[idx20];
    if (mcs_fixed == 100)
        mcs_fixed = uo->pdsch_mcs_from_cqi[(sc->forced_cqi >= 0 ? sc->forced_cqi : sc->wb_cqi) & 15];
    const bool rep_qpsk = !t.common && t.reps > 1 && !ue->dl_fallback &&
                          cell->br.pdsch_pusch_enhancement;
    DlTbChoice c = {};
    c.mcs_table = 0;
    c.n_cw = 1;
    c.layers[0] = 1;
    c.restricted = 1;
    c.qpsk_only = rep_qpsk || t.mode_b ? 1 : 0; // CE mode B: QPSK
    const bool special = cell->is_tdd && cell->sf_type[t.start % 10] == 2;
    c.tbs_scaling = (t.reps < 2 && special) ? (cell->dwpts_len > 6 ? 1 : 2) : 0;
    c.needed_bytes = N;
    c.must_fit = D > 0 ? D : 0;
    c.max_tbs = ue->dl_max_tbs > 0 ? ue->dl_max_tbs : 125; // 1000 bits of a category M1 UE
    c.max_total_tbs = c.max_tbs;
    c.max_rbs = budget < 6 ? budget : 6;
    if (D == 0 && mcs_fixed >= 0) {
        c.mcs = (int8_t)mcs_fixed;
        c.se[0] = 0;
    } else {
        c.mcs = -1;
        // The serving cell's CQI (a forced one wins, as for other UEs) and
        // its outer-loop offset.
        const int cqi = sc->forced_cqi >= 0 && sc->forced_cqi <= 15 ? sc->forced_cqi : sc->wb_cqi;
        float qv = (float)cqi + (isnan(sc->olla_cqi_offset[cqi & 15]) ? sc->olla_offset
                                                                       : sc->olla_cqi_offset[cqi & 15]);
        c.se[0] = 8.0f * br_efficiency(cell, (int)(qv < 0 ? 0 : qv > 10 ? 10 : qv));
    }
    EnbCtx *enb = cell->cell_common.enb;
    const int max_rate = enb && enb->pdsch_max_coderate > 0 ? enb->pdsch_max_coderate
                                                            : (int)LTE_PDSCH_MAX_CODERATE_DEFAULT;
    BrPlan pl;
    pl.harq = harq;
    const int cfi_re = cell->rb_tables.cch_re[(cell->n_symb_cch > 0 && cell->n_symb_cch <= 4
                                                       ? cell->n_symb_cch
                                                       : 1) -
                                              1];
    int off = ALLOC_CRB_BR_FAILURE;
    if (t.mode_b) {
        // CE mode B: 4 or 6 PRBs from a narrowband's first PRB, the fewest
        // that carry the data.
        const int re_rb = cell->rb_tables.nb_re_avg[t.start % 10][0] - cfi_re;
        int n_keep = 0;
        DlTbChoice keep = c;
        for (const int n : {4, 6}) {
            if (n > c.max_rbs)
                break;
            int nb = -1;
            if (br_pdsch_nb_check(cell, mask, &nb, 0, n, ue->res.br_nb) ==
                ALLOC_CRB_BR_FAILURE)
                continue;
            DlTbChoice ch = c;
            const int r = dl_alloc_fit_tbs(&ch, n, n * re_rb, max_rate);
            if (r < 0 || ch.tbs[0] <= 0)
                continue;
            n_keep = n;
            keep = ch;
            pl.nb = nb;
            if (r & 1 || ch.tbs[0] >= N)
                break;
        }
        if (!n_keep || (D > 0 && keep.tbs[0] < N))
            return SCHED_R_RB;
        c = keep;
        pl.n_rb = n_keep;
        off = 0;
    } else if (D == 0 && c.mcs >= 0 && fixed_sf) {
        pl.fixed = 1;
        pl.n_rb = uo->pdsch_fixed_l_crb[idx20];
        if (pl.n_rb <= 0 || pl.n_rb > 6)
            return SCHED_R_RB;
        off = br_pdsch_nb_check(cell, mask, &pl.nb, uo->pdsch_fixed_rb_start[idx20] % 6, pl.n_rb,
                                -1);
        if (off == ALLOC_CRB_BR_FAILURE)
            return SCHED_R_RB;
        const int re = pl.n_rb * (cell->rb_tables.nb_re_avg[t.start % 10][pl.nb] - cfi_re);
        if (dl_alloc_fit_tbs(&c, pl.n_rb, re, 255) < 0 && c.tbs[0] <= 0)
            return SCHED_R_RB;
    } else {
        const int forced = cell->br.forced_pdsch_nb;
        const int n_nb = cell->rb_map.bw.n_nb;
        const int L = forced >= 0 && forced < n_nb
                              ? nb_max_free_run(mask, &cell->rb_map.bw.nb_first_prb[forced], 1,
                                                wide_ok, cell->rb_map.n_rb)
                              : nb_max_free_run(mask, cell->rb_map.bw.nb_first_prb, n_nb, wide_ok,
                                                cell->rb_map.n_rb);
        if (L < 1)
            return SCHED_R_RB;
        const int ref_nb = forced >= 0 && forced < n_nb ? forced : 0;
        const int re_rb = cell->rb_tables.nb_re_avg[t.start % 10][ref_nb] - cfi_re;
        int n_keep = 0, tbs_keep = 0, mcs_keep = 0, rate_keep = 0;
        for (int n = 1; n <= L && n <= c.max_rbs; n++) {
            const int r = dl_alloc_fit_tbs(&c, n, n * re_rb, max_rate);
            if (r >= 0) {
                n_keep = n;
                tbs_keep = c.tbs[0];
                mcs_keep = c.out_mcs[0];
                rate_keep = c.coderate[0];
            }
            if (r >= 0 && (r & 1))
                break;
        }
        if (D > 0) {
            if (!n_keep || tbs_keep == 0 || tbs_keep < N) {
                if (n_keep == c.max_rbs || L >= c.max_rbs)
                    sc->wb_cqi = (uint8_t)(sc->wb_cqi < 15 ? sc->wb_cqi + 1 : 15);
                return SCHED_R_RB;
            }
        } else if (!n_keep || tbs_keep == 0) {
            return SCHED_R_RB;
        }
        c.tbs[0] = tbs_keep;
        c.out_mcs[0] = (int8_t)mcs_keep;
        c.coderate[0] = (int16_t)rate_keep;
        pl.n_rb = n_keep;
        if (wide_ok) {
            off = br_pdsch_nb_alloc(cell, mask, &pl.nb, pl.n_rb, -1, 0, 1);
            pl.wide = off != ALLOC_CRB_BR_FAILURE && (off < 0 || off + pl.n_rb > 6);
        }
        if (off == ALLOC_CRB_BR_FAILURE) {
            off = br_pdsch_nb_alloc(cell, mask, &pl.nb, pl.n_rb, -1, 0, 0);
            pl.wide = 0;
        }
        // The fit test found this many free PRBs in one window.
        TVK_ASSERT(off != ALLOC_CRB_BR_FAILURE && "rb_start != ALLOC_CRB_BR_FAILURE");
    }
    pl.prb_off = off;
    // 8. The MPDCCH.
    BrDlGroupAlloc *a = br_dl_mpdcch(cell, ue, &t, &dci_size);
    if (!a)
        return SCHED_R_CCE;
    // 9. A sequence of blocks under a planned common HARQ-ACK timing.
    const BrDlSeq saved = *q;
    const int S = t.start, E = t.end;
    const int lim = br_delay_limit(t.delay_range);
    if (!q->in_progress && t.reps == 1 && t.r_log2 == 0 && t.pucch_reps == 1 && !cell->is_tdd &&
        c.tbs[0] > 0 && N > c.tbs[0] && (t.bundling || t.delay_range)) {
        int m = (N + c.tbs[0] - 1) / c.tbs[0];
        const int m_max = t.ten ? 10 : 8;
        m = m < m_max ? m : m_max;
        int last = S;
        m = br_dl_start_subframes(cell, ue, m - 1, &last) + 1;
        int k = fold(last + 2 - S);
        k = k > 4 ? k : 4;
        while (k > lim && m > 1) {
            m--;
            last = lte_sf_add_valid(t.dl_valid, S, m - 1);
            k = fold(last + 2 - S);
            k = k > 4 ? k : 4;
        }
        if (m > 1 && k > 4 && k <= lim) {
            if (t.delay_range == 1 && (k & 1) == 0)
                k++;
            *q = BrDlSeq{};
            for (int i = 0; i < 3; i++)
                q->cache_res[i] = -1;
            q->in_progress = 1;
            q->bundle_mode = t.bundling;
            q->planned = (int8_t)m;
            q->delay = (int8_t)k;
            q->ack_tti = wrap(E + k);
            q->last_start = last;
            t.k = k;
            t.ack_tti = q->ack_tti;
        }
    }
    // 10. A block within the sequence.
    if (q->in_progress) {
        int k;
        if (!q->bundle_mode) {
            k = q->delay;
        } else if (q->bundle_pos == 0) {
            k = fold(q->ack_tti + 1 - E);
            if (k < 5) {
                q->bundle_mode = 0;
                q->delay = 4;
                k = 4;
            } else {
                if (t.delay_range == 1 && (k & 1) == 0)
                    k++;
                q->ack_tti = wrap(E + k);
            }
        } else {
            k = fold(q->ack_tti - E);
            if (k < 4) {
                q->bundle_mode = 0;
                q->delay = 4;
                k = 4;
            } else if (t.delay_range == 1 && k > 4 && (k & 1) == 0) {
                // The odd range cannot signal this delay: the block opens
                // the next bundle instead.
                q->bundle_pos = 0;
                for (int i = 0; i < 3; i++)
                    q->cache_res[i] = -1;
                k = fold(q->ack_tti + 1 - E);
                if ((k & 1) == 0)
                    k++;
                q->ack_tti = wrap(E + k);
            }
        }
        if (k > lim) {
            // Beyond what the DCI can signal: the sequence ends here.
            q->in_progress = 0;
            k = 4;
        }
        t.k = k;
        t.ack_tti = wrap(E + k);
        t.pucch_end = t.ack_tti;
    }
    // 11. The HARQ-ACK resource; a bundle reuses the offset of a resource
    // it already holds.
    const int n = br_pucch_an_resource(cell, ue, a, E);
    int o = -1;
    if (q->in_progress && q->bundle_mode)
        for (int i = 0; i < 3 && o < 0; i++)
            if (q->cache_res[i] == n)
                o = q->cache_off[i];
    if (o < 0) {
        o = br_pucch_an_position(cell, t.ack_tti, n, t.pucch_reps);
        if (o < 0) {
            epdcch_candidate_release(a);
            if (!saved.in_progress)
                *q = saved; // a sequence that did not start
            return SCHED_R_AN;
        }
        if (q->in_progress && q->bundle_mode && q->bundle_pos < 3)
            for (int i = 0; i < 3; i++)
                if (q->cache_res[i] < 0) {
                    q->cache_res[i] = (int8_t)n;
                    q->cache_off[i] = (uint8_t)o;
                    break;
                }
    }
    DlDataTransfer *p = &sc->dl_harq[harq];
    DlTbRecord *tb = &p->tb[0];
    tb->len = c.tbs[0];
    tb->mcs = (uint8_t)c.out_mcs[0];
    tb->code_rate = c.coderate[0];
    tb->n_layer = 1;
    p->tb[1].len = 0;
    p->sps_kind = DL_DT_SPS_NONE;
    ue_build_dl_mac_pdu(cell, ue, tb);
    return pdsch_tx_br(cell, sc, &pl, &t, a, dci_size, n, o);
}

namespace
{

/// One repetition of @p p done at @p tti: the next one's subframe and rv,
/// or after the last one the wait for the HARQ-ACK. A last repetition sent
/// late (after subframes skipped to catch up) whose HARQ-ACK subframe has
/// already been prepared for reception cannot be answered any more.
void
br_rep_advance(LteCell *cell, UeServCell *sc, DlDataTransfer *p, const LteSfPattern *v, int tti,
               bool *waiting)
{
    p->rep_sent++;
    if (p->rep_sent < p->rep_total) {
        p->ack_tti = (uint16_t)lte_sf_add_valid(v, tti, 1);
        p->tb[0].rv_idx = kRvSeq[p->rep_sent % 4];
        return;
    }
    p->state = DL_DT_WAIT_ACK;
    p->ack_tti = p->ack_time;
    const LteCellClock *clk = &cell->clk;
    if (clk->ul_prep_valid && diff_tti(p->ack_tti, clk->ul_prep_tti) <= 0)
        dl_harq_ack_missed(cell, sc, p, "last repetition late");
    *waiting = false;
    for (int g = 0; g < sc->n_dl_harq_process && g < LTE_DL_HARQ_MAX; g++)
        *waiting |= sc->dl_harq[g].state == DL_DT_WAIT_TX;
}

} // namespace

void
enb_schedule_pdsch_br(LteCell *cell)
{
    if (!cell->br_pdsch_ues.next || !cell->tti.node)
        return;
    const int tti = cell->tti.dl_tti;
    const LteSfPattern *v = cell->br.dl_sf.present ? &cell->br.dl_sf.pat : nullptr;
    ListHead *pos = cell->br_pdsch_ues.next;
    while (pos != &cell->br_pdsch_ues) {
        ListHead *next = pos->next;
        LteUeCtx *ue = list_entry(pos, LteUeCtx, br_pdsch_link);
        const LteUeCtx *r = ue;
        TVK_ASSERT(r->br && "r->br_ue");
        UeServCell *sc = ue->c.serv_cell_count > 0 ? ue->c.serv_cells[0] : nullptr;
        const int st = ue->c.state;
        bool waiting = false;
        if (sc && (st == UE_STATE_RECV_MSG3 || st == UE_STATE_CONN_SETUP ||
                   st == UE_STATE_CONNECTED)) {
            for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX; h++) {
                DlDataTransfer *p = &sc->dl_harq[h];
                if (p->state != DL_DT_WAIT_TX)
                    continue;
                waiting = true;
                // Due now, or late when the cell skipped subframes to catch
                // up with the radio: sent now rather than never.
                int late = tti - p->ack_tti;
                late = ((late + 5120) % 10240 + 10240) % 10240 - 5120;
                if (late < 0)
                    continue;
                const DlDataTransfer *dldt = p;
                TVK_ASSERT(dldt->n_codeword == 1);
                DlTbRecord *tb = &p->tb[0];
                const int first = cell->rb_map.bw.nb_first_prb[p->narrowband] + p->prb_offset;
                const bool last = p->rep_sent + 1 >= p->rep_total;
                if (br_special_sf_no_pdsch(cell, tti)) {
                    // The repetition counts (the UE counts the subframe
                    // too) but nothing goes on air.
                    br_rep_advance(cell, sc, p, v, tti, &waiting);
                    continue;
                }
                LtePdschEntry *e = lte_dl_sf_add_pdsch(cell->tti.node);
                lte_prb_range_init(&e->rb_alloc[0], first, p->n_rb);
                e->n_codeword = 1;
                e->n_layer = 1;
                e->tx_mode = p->tx_scheme == 1 ? 1 : p->tx_scheme;
                if (p->tx_scheme == 3) {
                    e->pmi[0] = p->pmi;
                    e->n_pmi = 1;
                } else if (p->tx_scheme == 7) {
                    e->n_scid = p->scrambling_id;
                    e->port_index = p->antenna_port;
                }
                e->rnti = ue->c.rnti;
                e->gain = powf(10.0f, kPaDbBr[cell->p_a & 7] / 20.0f);
                e->br = 1;
                e->start_symb = (uint8_t)cell->n_symb_cch;
                e->cw[0].mod = tb->mcs <= 9 ? LTE_MOD_QPSK : tb->mcs <= 16 ? 2 : 3;
                e->cw[0].rv = tb->rv_idx;
                e->cw[0].tb_len = tb->len;
                e->cw[0].tb_buf = tvk_ref_get(tb->buf);
                rb_map_set_range(cell->da.rb_map, first, p->n_rb);
                LogCtx *log = cell->cell_common.log;
                if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
                    lte_cell_log(cell, ue->c.enb_ue_id, tti, 0, ue->c.rnti, kLogChanPdsch,
                                 "harq=%d", h);
                    if (last)
                        lte_log_printf(log, " k1=%d", p->ack_delay);
                    lte_log_printf(log, " prb=%d:%d CW0: tb_len=%d mod=%d rv_idx=%d cr=%0.2f",
                                   first, p->n_rb, tb->len, 2 * e->cw[0].mod, tb->rv_idx,
                                   tb->code_rate / 256.0);
                    if (p->rep_sent > 0)
                        lte_log_printf(log, " rep=%d", p->rep_sent);
                    lte_log_printf(log, "\n");
                    if (tb->buf)
                        lte_log_add_hexdump(log, tvk_ref_data(tb->buf), tb->len);
                    lte_log_stop(log);
                }
                ue->br_nb_busy = p->prb_offset >= 0 && p->prb_offset + p->n_rb <= 6;
                br_rep_advance(cell, sc, p, v, tti, &waiting);
            }
        }
        if (!waiting) {
            list_del_init(&ue->br_pdsch_link);
            ue->br_pdsch_pending = 0;
            ue->br_nb_busy = 0;
        }
        pos = next;
    }
}
