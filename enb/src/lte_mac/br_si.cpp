// Bandwidth-reduced common channels: SIB1-BR on the subframes and
// narrowbands of TS 36.211 6.4.1, the BR SI messages in their windows
// (TS 36.331 5.2.1.2a), both queued two subframes ahead and sent by the BR
// common PDSCH on 6 PRBs without a control channel.
#include "enb/lte_mac/br_si.h"

#include "common/log.h"
#include "common/pcap.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_dl.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/dl_ctrl_enc.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/ue_caps.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/rb_alloc.h"

#include <string.h>

namespace
{

constexpr int kLogChannelPdsch = 7;
constexpr int k_rv_seq[4] = {0, 2, 3, 1};
constexpr int k_si_window_ms[7] = {20, 40, 60, 80, 120, 160, 200};

const LteSfPattern *
dl_pattern(const LteCell *cell)
{
    return cell->br.dl_sf.present ? &cell->br.dl_sf.pat : nullptr;
}

// A subframe that may carry a BR SI message.
bool
si_subframe_ok(const LteCell *cell, int tti)
{
    if (cell->is_tdd && cell->sf_type[tti % 10] == 2)
        return false;
    return lte_sf_is_valid(dl_pattern(cell), tti) != 0;
}

void
queue_block(LteCell *cell, ListHead *q, int tti, const uint8_t *data, int len, int tbs, int nb,
            int start_symb, int rv_idx, int sib1, int rnti_kind, int total)
{
    auto *e = static_cast<BrCommonTx *>(tvk_mallocz(sizeof(BrCommonTx)));
    e->next_tti = tti;
    e->total = total;
    e->nb = nb;
    e->prb0 = 0;
    e->n_prb = 6;
    e->start_symb = start_symb;
    e->rv_idx = rv_idx;
    e->sib1 = (uint8_t)sib1;
    e->rnti_kind = rnti_kind;
    e->len = tbs;
    e->blk = tvk_ref_allocz((size_t)tbs);
    memcpy(tvk_ref_data(e->blk), data, (size_t)(len < tbs ? len : tbs));
    // The narrowband is taken in the DL map of that subframe.
    rb_map_set_range(cell->da.rb_ring[tti % LTE_DL_RB_RING], cell->dl_bw.nb_first_prb[nb], 6);
    list_add_tail(&e->link, q);
}

void
free_block(LteCell *cell, BrCommonTx *e)
{
    // A response's RA-RNTI is free again once its last repetition is out.
    if (e->rnti_kind > 0 && e->rnti_kind < LTE_BR_RA_RNTI_MAX)
        cell->br_ra_rnti_busy[e->rnti_kind >> 6] &= ~(UINT64_C(1) << (e->rnti_kind & 63));
    list_del(&e->link);
    tvk_ref_release(e->blk);
    tvk_free(e);
}

// PDSCH resource elements of one PRB from start symbol @p start_symb in
// subframe index @p sf_idx.
int
prb_re(const LteCell *cell, int sf_idx, int start_symb)
{
    const int k = start_symb > 0 && start_symb <= 4 ? start_symb - 1 : 0;
    const int re = (int)cell->rb_tables.re[sf_idx % 10][0] - (int)cell->rb_tables.cch_re[k];
    return re > 0 ? re : 0;
}

bool
run_free(const uint64_t *m, int first, int n)
{
    for (int r = first; r < first + n; r++)
        if ((m[r >> 6] >> (r & 63)) & 1)
            return false;
    return true;
}

void
capture(LteCell *cell, uint16_t rnti, int rnti_type, const uint8_t *tb, int len, int rv)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!enb || !enb->pcap.writer || (rnti_type == 4 && !enb->pcap.bcch))
        return;
    MacPcapInfo info;
    lte_cell_pcap_info_init(cell, &info, 1);
    info.mode = 1; // CE mode A: the BR channels
    // The RAR's Msg3 grant carries a UL narrowband index sized by the UL band.
    info.n_ul_rb = (uint8_t)cell->ul_demod_cfg.n_rb_ul;
    info.rnti_type = rnti_type;
    info.rnti = rnti;
    info.sfn = (uint16_t)cell->clk.sfn;
    info.subframe = (uint8_t)cell->clk.sf;
    info.p[4] = (uint8_t)rv;
    lte_pcap_write_mac(enb->pcap.writer, &info, tb, len);
}

} // namespace

namespace
{

// The narrowband of the SIB1-BR transmission of @p tti, or -1; @p idx its
// transmission index i.
int
sib1_br_nb(const LteCell *cell, int tti, int *idx)
{
    const LteCellBr *br = &cell->br;
    const int v = br->sib1_sf.sf[tti % 20];
    if (!v)
        return -1;
    const int n_rep = 4 << br->r_sib1;
    const int i = v + ((tti / 20) % 4) * (1 << br->r_sib1) - 1;
    *idx = i;
    return br->sib1_nb[i % n_rep];
}

} // namespace

uint32_t
br_si_nb_mask(const LteCell *cell, int tti)
{
    const BcchSched *b = &cell->bcch_br;
    if (!cell->br.enabled || !b->msg || b->nb_segments < 1)
        return 0;
    int i = 0;
    const int sib1_nb = sib1_br_nb(cell, tti, &i);
    uint32_t m = sib1_nb >= 0 && sib1_nb < 32 ? UINT32_C(1) << sib1_nb : 0;
    const int n = br_si_find(cell, tti, nullptr);
    if (n >= 0 && b->sched_sibs[n].nb_segments > 0) {
        const int nb = b->sched_sibs[n].si_narrowband;
        if (nb >= 0 && nb < 32)
            m |= UINT32_C(1) << nb;
    }
    return m;
}

void
br_si_reserve(LteCell *cell, int tti)
{
    const uint32_t m = br_si_nb_mask(cell, tti);
    for (int nb = 0; nb < cell->dl_bw.n_nb && nb < 32; nb++)
        if ((m >> nb) & 1)
            rb_map_set_range(cell->da.rb_ring[tti % LTE_DL_RB_RING], cell->dl_bw.nb_first_prb[nb], 6);
}

int
br_si_find(const LteCell *cell, int tti, int *k)
{
    const LteCellBr *br = &cell->br;
    const BcchSched *b = &cell->bcch_br;
    const int w = k_si_window_ms[br->si_window_length % 7];
    const int rep = 1 << br->si_repetition_pattern;
    for (int n = 0; n < b->n_sched_sibs; n++) {
        const int period = 10 * (8 << b->sched_sibs[n].si_periodicity);
        const int o = tti % period - n * w;
        if (o < 0 || o >= w)
            continue;
        const int ws = tti - o;
        auto in_pattern = [&](int u) {
            return (u / 10 - ws / 10) % rep == 0 && si_subframe_ok(cell, u);
        };
        if (!in_pattern(tti))
            return -1;
        int cnt = 0;
        for (int u = ws; u < tti; u++)
            cnt += in_pattern(u) ? 1 : 0;
        if (k)
            *k = cnt;
        return n;
    }
    return -1;
}

void
enb_add_sibs_br(LteCell *cell)
{
    LteCellBr *br = &cell->br;
    BcchSched *b = &cell->bcch_br;
    if (!b->msg || b->nb_segments < 1)
        return;
    const int t2 = (cell->tti.dl_tti + 2) % 10240;
    const int sfn2 = t2 / 10;
    // The frame step refreshes the BR SIBs with the legacy ones; a BR-only
    // cell has none.
    if (t2 % 10 == 0 && !cell->sib_enable)
        enb_upd_sib_config(cell, b, sfn2, cell->clk.hfn, 1);

    // SIB1-BR: rank v of the subframe in its two frames.
    int i = 0;
    const int sib1_nb = sib1_br_nb(cell, t2, &i);
    if (sib1_nb >= 0) {
        const int start = cell->dl_mod_cfg.n_rb_dl <= 10 ? 4 : 3;
        queue_block(cell, &br->common_q[0], t2, b->segments[0].data, (int)b->segments[0].len,
                    br->sib1_tbs_bytes, sib1_nb, start, k_rv_seq[i % 4], 1, -1, 1);
    }

    // The BR SI message of the window.
    int k = 0;
    const int n = br_si_find(cell, t2, &k);
    if (n < 0)
        return;
    SchedSib *s = &b->sched_sibs[n];
    if (s->refresh_cb && (k == 0 || s->refresh_pending)) {
        const int w = k_si_window_ms[br->si_window_length % 7];
        s->refresh_cb(cell, s, w - k, 80 << s->si_periodicity, w, k);
        s->refresh_pending = 0;
    }
    if (s->nb_segments < 1 || s->si_narrowband == sib1_nb)
        return;
    static constexpr int si_tbs_bytes[10] = {19, 26, 32, 41, 51, 63, 75, 89, 101, 117};
    const BcchSegment *seg = &s->segments[s->cur_segment < s->nb_segments ? s->cur_segment : 0];
    queue_block(cell, &br->common_q[0], t2, seg->data, (int)seg->len, si_tbs_bytes[s->si_tbs % 10],
                s->si_narrowband, cell->n_symb_cch, k_rv_seq[k % 4], 0, -1, 1);
}

namespace
{

// Takes the PRBs of the repetitions of @p e whose DL maps have been
// prepared since it was queued. A repetition that finds them taken ends the
// block there: it is sent with the repetitions already placed.
void
mark_ahead(LteCell *cell, BrCommonTx *e, int tti)
{
    if (e->marked < 1 || e->marked >= e->total)
        return;
    const LteSfPattern *pat = dl_pattern(cell);
    const int first = cell->dl_bw.nb_first_prb[e->nb] + e->prb0;
    while (e->marked < e->total) {
        const int t = lte_sf_add_valid(pat, (e->last_marked + 1) % 10240, 0);
        if ((t - tti + 10240) % 10240 >= LTE_DL_RB_RING)
            return;
        uint64_t *m = cell->da.rb_ring[t % LTE_DL_RB_RING];
        if (!run_free(m, first, e->n_prb)) {
            e->total = e->marked;
            cell->br_common_cut++;
            return;
        }
        rb_map_set_range(m, first, e->n_prb);
        e->last_marked = t;
        e->marked++;
    }
}

} // namespace

void
br_common_pdsch_tx(LteCell *cell, ListHead *queue)
{
    const int tti = cell->tti.dl_tti;
    ListHead *p = queue->next;
    while (p != queue) {
        BrCommonTx *e = list_entry(p, BrCommonTx, link);
        p = p->next;
        int d = (e->next_tti - tti + 10240) % 10240;
        if (d >= 5120) { // missed: the cell clock went past it
            free_block(cell, e);
            continue;
        }
        mark_ahead(cell, e, tti);
        if (d != 0 || !cell->tti.node)
            continue;
        const uint16_t rnti = e->rnti_kind == -1   ? LTE_SI_RNTI
                              : e->rnti_kind == -2 ? LTE_P_RNTI
                                                   : (uint16_t)e->rnti_kind;
        const int first = cell->dl_bw.nb_first_prb[e->nb] + e->prb0;
        LtePdschEntry *pd = lte_dl_sf_add_pdsch(cell->tti.node);
        lte_prb_range_init(&pd->rb_alloc[0], first, e->n_prb);
        pd->n_codeword = 1;
        pd->n_layer = 1;
        pd->tx_mode = cell->dl_mod_cfg.n_antenna_pbch > 1 ? 1 : 0;
        pd->rnti = rnti;
        pd->gain = cell->si_pdsch_power;
        pd->br = 1;
        pd->start_symb = (uint8_t)e->start_symb;
        pd->cw[0].tb_len = e->len;
        pd->cw[0].rv = (uint8_t)e->rv_idx;
        pd->cw[0].mod = LTE_MOD_QPSK;
        pd->cw[0].tb_buf = tvk_ref_get(e->blk);
        rb_map_set_range(cell->da.rb_map, first, e->n_prb);
        const uint8_t *tb = static_cast<const uint8_t *>(tvk_ref_data(e->blk));

        LogCtx *log = cell->cell_common.log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            const char *what = e->rnti_kind == -1   ? (e->sib1 ? "sib1" : "sib")
                               : e->rnti_kind == -2 ? "paging"
                                                    : "ra";
            const int n_re =
                    e->n_prb * (cell->rb_tables.re[cell->rb_params.cur_sf_idx][0] -
                                cell->rb_tables.cch_re[e->start_symb > 0 && e->start_symb <= 4
                                                               ? e->start_symb - 1
                                                               : 0]);
            const double cr = n_re > 0 ? 8.0 * (e->len + 3) / (2.0 * n_re) : 0;
            lte_cell_log(cell, -1, tti, 0, rnti, kLogChannelPdsch,
                         "harq=%s prb=%d:%d CW0: tb_len=%d mod=%d rv_idx=%d cr=%0.2f", what, first,
                         e->n_prb, e->len, 2, e->rv_idx, cr);
            if (e->sent > 0)
                lte_log_printf(log, " rep=%d", e->sent);
            lte_log_printf(log, "\n");
            lte_log_add_hexdump(log, tb, e->len);
            lte_log_stop(log);
        }
        capture(cell, rnti,
                e->rnti_kind == -1   ? 4
                : e->rnti_kind == -2 ? 1
                                     : 2,
                tb, e->len, e->rv_idx);
        if (e->rnti_kind == -1)
            (e->sib1 ? cell->br.sib1_tx : cell->br.si_tx)++;
        if (++e->sent < e->total) {
            e->next_tti = lte_sf_add_valid(dl_pattern(cell), (tti + 1) % 10240, 0);
            e->rv_idx = k_rv_seq[e->sent % 4];
        } else {
            free_block(cell, e);
        }
    }
}

void
br_mpdcch_drop(BrDlGroupAlloc *a)
{
    BrDlGroup *g = a->group;
    epdcch_candidate_release(a);
    int reps = 0;
    for (ListHead *e = g->allocs.next; e != &g->allocs; e = e->next) {
        const BrDlGroupAlloc *o = list_entry(e, BrDlGroupAlloc, link);
        if (o->rep_left > reps)
            reps = o->rep_left;
    }
    g->n_rep_max = reps;
}

int
br_common_pdsch_tbs(const LteCell *cell, int len, float coderate, int n_re_prb, int *n_prb,
                    int *itbs)
{
    if (len < 1 || n_re_prb < 1 || coderate <= 0)
        return -1;
    // QPSK blocks of 1..6 PRBs (CE mode A, MCS 0..9); the fewest PRBs, then
    // the smallest block, whose code rate stays within the target.
    for (int n = 1; n <= 6; n++)
        for (int i = 0; i <= 9; i++) {
            const int tbs = get_transport_block_size(n, i);
            if (tbs < len)
                continue;
            if (8.0 * (tbs + 3) > (double)coderate * 2.0 * n_re_prb * n)
                break;
            *n_prb = n;
            *itbs = i;
            return tbs;
        }
    (void)cell;
    return -1;
}

int
br_common_pdsch_queue(LteCell *cell, const uint8_t *data, int len, int rnti_kind,
                      BrDlGroupAlloc *mpdcch, float coderate, int ce_level, int nb_pref)
{
    LteCellBr *br = &cell->br;
    if (!br->enabled || !mpdcch || ce_level < 0 || ce_level >= br->n_ce_levels)
        return -1;
    const LteBrCeLevel *ce = &br->ce[ce_level];
    const LteSfPattern *pat = dl_pattern(cell);
    const int tti = cell->tti.dl_tti;
    // The PDSCH starts two valid subframes after the last MPDCCH repetition.
    const int n_mpdcch = mpdcch->rep_total > 0 ? mpdcch->rep_total : 1;
    const int last_mpdcch = lte_sf_add_valid(pat, tti, n_mpdcch - 1);
    const int first = lte_sf_add_valid(pat, (last_mpdcch + 2) % 10240, 0);
    const int start_symb = cell->n_symb_cch;

    int n_rep, tbs, n_prb, itbs;
    if (rnti_kind == -2) {
        tbs = br_paging_tbs(len);
        if (tbs < 0)
            return -1;
        n_prb = 6;
        itbs = 0;
        static constexpr int sizes[8] = {5, 7, 9, 15, 17, 18, 22, 26};
        while (itbs < 7 && sizes[itbs] != tbs)
            itbs++;
        n_rep = br->pdsch_paging_n_rep > 0 ? br->pdsch_paging_n_rep : 1;
    } else {
        tbs = br_common_pdsch_tbs(cell, len, coderate, prb_re(cell, first % 10, start_symb), &n_prb,
                                  &itbs);
        if (tbs < 0)
            return -1;
        n_rep = br_pdsch_rep_value(br->pdsch_rep_row, ce->pdsch_n_rep);
    }
    if (n_rep < 1)
        n_rep = 1;

    // The repetitions within the prepared DL maps (TTI .. TTI + 127) are
    // placed now; later ones are taken as their maps are prepared
    // (br_common_pdsch_tx()).
    if ((first - tti + 10240) % 10240 >= LTE_DL_RB_RING)
        return -1;
    int n_in = 1, last_in = first;
    while (n_in < n_rep) {
        const int t = lte_sf_add_valid(pat, (last_in + 1) % 10240, 0);
        if ((t - tti + 10240) % 10240 >= LTE_DL_RB_RING)
            break;
        last_in = t;
        n_in++;
    }
    // A narrowband with room in every repetition (and off the central PRBs
    // from the first synchronisation subframe on): the preferred one first.
    uint64_t mask[LTE_RB_MAP_WORDS];
    br_pdsch_mask(cell, mask, n_in, pat, first);
    int nb = -1;
    const int off = br_pdsch_nb_alloc(cell, mask, &nb, n_prb, nb_pref, 1, 0);
    if (off == ALLOC_CRB_BR_FAILURE || nb < 0)
        return -1;
    const int prb0 = cell->dl_bw.nb_first_prb[nb] + off;
    TVK_ASSERT(run_free(mask, prb0, n_prb));

    // The DCI on the MPDCCH: 6-1A for a response, 6-2 for paging.
    LteDciParams dci;
    memset(&dci, 0, sizeof dci);
    dci.tdd = cell->is_tdd ? 1 : 0;
    dci.dci_sf_rep = (uint32_t)(ce->mpdcch_css_n_rep & 3);
    int dci_size;
    if (rnti_kind == -2) {
        dci.format = LTE_DCI_FORMAT_6_2;
        dci.alloc_flag = 1;
        dci.rb_assign = (uint32_t)nb;
        dci.mcs[0] = (uint8_t)itbs;
        dci.repetitions = (uint32_t)(br->pdsch_paging_n_rep_idx & 7);
        dci.dci_sf_rep = (uint32_t)(br->mpdcch_paging_n_rep & 3);
        dci_size = br->dci_6_2_size;
    } else {
        dci.format = LTE_DCI_FORMAT_6_1A;
        dci.rb_assign = (uint32_t)(nb << 5 | lte_riv_encode(off, n_prb, 6));
        dci.mcs[0] = (uint8_t)itbs;
        dci.repetitions = (uint32_t)(ce->pdsch_n_rep & 3);
        dci_size = br->dci_6_1a_size;
    }
    const uint16_t rnti = rnti_kind == -2 ? LTE_P_RNTI : (uint16_t)rnti_kind;
    br_dl_group_alloc_set_dci(mpdcch, rnti, dci_size, &dci, -1);

    for (int k = 0, t = first; k < n_in; k++, t = lte_sf_add_valid(pat, (t + 1) % 10240, 0))
        rb_map_set_range(cell->da.rb_ring[t % LTE_DL_RB_RING], prb0, n_prb);
    if (first == tti)
        rb_map_set_range(cell->da.rb_map, prb0, n_prb);
    auto *e = static_cast<BrCommonTx *>(tvk_mallocz(sizeof(BrCommonTx)));
    TVK_ASSERT(e);
    e->next_tti = first;
    e->total = n_rep;
    e->nb = nb;
    e->prb0 = off;
    e->n_prb = n_prb;
    e->start_symb = start_symb;
    e->rv_idx = 0;
    e->rnti_kind = rnti_kind;
    e->len = tbs;
    e->marked = n_in;
    e->last_marked = last_in;
    e->blk = tvk_ref_allocz((size_t)tbs);
    TVK_ASSERT(e->blk);
    memcpy(tvk_ref_data(e->blk), data, (size_t)(len < tbs ? len : tbs));
    if (rnti_kind > 0 && rnti_kind < LTE_BR_RA_RNTI_MAX)
        cell->br_ra_rnti_busy[rnti_kind >> 6] |= UINT64_C(1) << (rnti_kind & 63);
    list_add_tail(&e->link, &br->common_q[1]);
    return 0;
}

void
enb_br_common_channels(LteCell *cell)
{
    if (!cell->br.enabled)
        return;
    br_common_pdsch_tx(cell, &cell->br.common_q[0]);
    br_common_pdsch_tx(cell, &cell->br.common_q[1]);
    enb_schedule_pdsch_br(cell); // repetitions of the BR PDSCH of the UEs
    enb_add_sibs_br(cell);
    enb_mwus_br(cell);
    enb_paging_br(cell);
}

void
br_common_queue_free(LteCell *cell)
{
    if (!cell->br.enabled)
        return;
    for (ListHead &q : cell->br.common_q)
        while (q.next && q.next != &q)
            free_block(cell, list_entry(q.next, BrCommonTx, link));
}

void
cell_br_bookkeeping(LteCell *cell)
{
    if (!cell->br.enabled)
        return;
    const int tti = cell->tti.dl_tti;
    // A map entry is tagged with its TTI; one left from 128 subframes ago is
    // cleared before its tag could match again when the TTI wraps.
    const int ahead = (tti + 127) % 10240;
    CellCommon *cm = &cell->cell_common;
    if (cm->ue_list.next) {
        UECommon *u;
        list_for_each_entry(u, &cm->ue_list, link)
        {
            LteUeCtx *ue = lte_ue(u);
            if (u->type != UE_TYPE_LTE || !ue->br)
                continue;
            const int i = ahead & 127;
            if (ue->br_hd_tti[i] != ahead) {
                ue->br_hd_tti[i] = -1;
                ue->br_hd_map[i] = HDFDD_MAP_FREE;
            }
        }
    }
    // The periodic occasions of TTI + 119 enter the maps' horizon.
    const int t = (tti + 119) % 10240;
    ListHead *l = &cell->uci_lists[t % UCI_PATTERN_LEN];
    if (!l->next || list_empty(l))
        return;
    UeUciItem *it;
    list_for_each_entry(it, l, link)
    {
        LteUeCtx *ue = it->sc ? it->sc->ue : nullptr;
        if (ue && ue->br && ue->hdfdd_type == HDFDD_TYPE_B && (it->sr || it->cqi))
            hdfdd_mark_periodic(cell, ue, t);
    }
}
