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
#include "enb/lte_mac/sched_services.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_mod.h"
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
mark_prbs(uint64_t *map, int first, int n)
{
    for (int r = first; r < first + n; r++)
        map[r >> 6] |= uint64_t(1) << (r & 63);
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
    mark_prbs(cell->da.rb_ring[tti % LTE_DL_RB_RING], cell->dl_bw.nb_first_prb[nb], 6);
    list_add_tail(&e->link, q);
}

void
free_block(BrCommonTx *e)
{
    list_del(&e->link);
    tvk_ref_release(e->blk);
    tvk_free(e);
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
    info.rnti_type = rnti_type;
    info.rnti = rnti;
    info.sfn = (uint16_t)cell->clk.sfn;
    info.subframe = (uint8_t)cell->clk.sf;
    info.p[4] = (uint8_t)rv;
    lte_pcap_write_mac(enb->pcap.writer, &info, tb, len);
}

} // namespace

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
    int sib1_nb = -1;
    const int v = br->sib1_sf.sf[t2 % 20];
    if (v) {
        const int n_rep = 4 << br->r_sib1;
        const int i = v + ((sfn2 / 2) % 4) * (1 << br->r_sib1) - 1;
        sib1_nb = br->sib1_nb[i % n_rep];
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
            free_block(e);
            continue;
        }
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
        mark_prbs(cell->da.rb_map, first, e->n_prb);
        const uint8_t *tb = static_cast<const uint8_t *>(tvk_ref_data(e->blk));

        LogCtx *log = cell->cell_common.log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            const char *what = e->rnti_kind == -1 ? (e->sib1 ? "sib1" : "sib")
                               : e->rnti_kind == -2 ? "paging"
                                                    : "ra";
            const int n_re = e->n_prb * (cell->rb_tables.re[cell->rb_params.cur_sf_idx][0] -
                                         cell->rb_tables.cch_re[e->start_symb > 0 &&
                                                                                e->start_symb <= 4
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
        capture(cell, rnti, e->rnti_kind == -1 ? 4 : e->rnti_kind == -2 ? 1 : 2, tb, e->len,
                e->rv_idx);
        if (e->rnti_kind == -1)
            (e->sib1 ? cell->br.sib1_tx : cell->br.si_tx)++;
        if (++e->sent < e->total) {
            e->next_tti = lte_sf_add_valid(dl_pattern(cell), (tti + 1) % 10240, 0);
            e->rv_idx = k_rv_seq[e->sent % 4];
        } else {
            free_block(e);
        }
    }
}

void
enb_br_common_channels(LteCell *cell)
{
    if (!cell->br.enabled)
        return;
    br_common_pdsch_tx(cell, &cell->br.common_q[0]);
    br_common_pdsch_tx(cell, &cell->br.common_q[1]);
    enb_add_sibs_br(cell);
}

void
br_common_queue_free(LteCell *cell)
{
    if (!cell->br.enabled)
        return;
    for (ListHead &q : cell->br.common_q)
        while (q.next && q.next != &q)
            free_block(list_entry(q.next, BrCommonTx, link));
}
