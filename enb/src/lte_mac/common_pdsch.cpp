// Common PDSCH transmission: one transport block on the SI-RNTI, a P-RNTI
// or an RA-RNTI with its DCI format 1A or 1C record (TS 36.212 5.3.3.1.3,
// 5.3.3.1.4; TS 36.213 7.1.6.3, 7.1.7).
#include "enb/lte_mac/common_pdsch.h"

#include "common_pdsch_priv.h"

#include "common/hook/hook_host.h"
#include "common/log.h"
#include "common/pcap.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/ref_pool.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/rb_alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr int kLogChannelPdsch = 7;
constexpr int kMax1cBytes = 217;

// TS 36.213 Table 7.1.7.2.3-1, bits.
constexpr uint16_t k_tbs_1c[32] = {40,  56,   72,   120,  136,  144,  176,  208,  224,  256, 280,
                                   296, 328,  336,  392,  488,  552,  600,  632,  696,  776, 840,
                                   904, 1000, 1064, 1128, 1224, 1288, 1384, 1480, 1608, 1736};

// Smallest format-1C block holding @p len bytes: its index, or -1.
int
tbs_1c_index(int len)
{
    for (int i = 0; i < 32; i++)
        if (k_tbs_1c[i] >= 8 * len)
            return i;
    return -1;
}

void
map_set(uint64_t *m, int rb)
{
    m[rb >> 6] |= uint64_t(1) << (rb & 63);
}

bool
map_test(const uint64_t *m, int rb)
{
    return (m[rb >> 6] >> (rb & 63)) & 1;
}

// First start s (congruent to 0 modulo @p step) of @p n distributed VRBs
// below @p n_vrb whose PRBs in both slots are free in @p used; -1 none.
int
alloc_distributed(const LteDlBwParams *bw, int gap, const uint64_t *used, int n, int n_vrb,
                  int step)
{
    const uint8_t *m0 = bw->vrb_to_prb[2 * gap];
    const uint8_t *m1 = bw->vrb_to_prb[2 * gap + 1];
    for (int s = 0; s + n <= n_vrb; s += step) {
        bool ok = true;
        for (int v = s; v < s + n && ok; v++)
            ok = !map_test(used, m0[v]) && !map_test(used, m1[v]);
        if (ok)
            return s;
    }
    return -1;
}

// Fills @p a with the PRBs of VRBs [s, s + n) in one slot's map.
void
prbs_of_vrbs(RbAlloc *a, const uint8_t *m, int s, int n)
{
    uint8_t bytes[LTE_RB_MAX] = {};
    for (int v = s; v < s + n; v++)
        bytes[m[v]] = 1;
    rb_alloc_from_prb_map(a, bytes, LTE_RB_MAX, 0);
}

void
format_ranges(char *out, size_t size, const RbAlloc *a)
{
    size_t pos = 0;
    out[0] = 0;
    for (int i = 0; i < a->n_ranges && pos < size; i++)
        pos += (size_t)snprintf(out + pos, size - pos, "%s%d:%d", i ? "," : "", a->ranges[i].start,
                                a->ranges[i].len);
}

bool
same_ranges(const RbAlloc *a, const RbAlloc *b)
{
    if (a->n_ranges != b->n_ranges)
        return false;
    for (int i = 0; i < a->n_ranges; i++)
        if (a->ranges[i].start != b->ranges[i].start || a->ranges[i].len != b->ranges[i].len)
            return false;
    return true;
}

const char *
harq_name(const LteCell *cell, uint16_t rnti)
{
    if (rnti == LTE_SI_RNTI)
        return cell->clk.sf == 5 && (cell->clk.sfn & 1) == 0 ? "sib1" : "sib";
    if (rnti == LTE_P_RNTI)
        return "paging";
    return "ra";
}

void
capture(LteCell *cell, uint16_t rnti, const uint8_t *tb, int tb_len, int rv)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!enb || !enb->pcap.writer || (rnti == LTE_SI_RNTI && !enb->pcap.bcch))
        return;
    MacPcapInfo info;
    lte_cell_pcap_info_init(cell, &info, 1);
    info.rnti_type = rnti == LTE_SI_RNTI ? 4 : rnti == LTE_P_RNTI ? 1 : 2;
    info.rnti = rnti;
    info.sfn = (uint16_t)cell->clk.sfn;
    info.subframe = (uint8_t)cell->clk.sf;
    info.p[4] = (uint8_t)rv;
    lte_pcap_write_mac(enb->pcap.writer, &info, tb, tb_len);
}

} // namespace

int
lte_common_pdsch_tx(LteCell *cell, uint16_t rnti, const uint8_t *data, int len, int rv,
                    float coderate, int cce_index, int log2_aggr)
{
    LogCtx *log = cell->cell_common.log;
    const int n_rb = cell->dl_mod_cfg.n_rb_dl;
    const LteDlBwParams *bw = &cell->rb_map.bw;

    if (!cell->tti.node)
        return -1;

    // 1. Transport block and format.
    const bool use_1c = cell->use_dci_1c && len <= kMax1cBytes;
    int tbs, itbs, col_bit = 0;
    if (len < 0 || len > SI_MAX_LEN) {
        common_ch_log(cell, LOG_LAYER_PHY, LOG_LEVEL_ERROR, "invalid SIB length=%d\n", len);
        return -1;
    }
    if (use_1c) {
        itbs = tbs_1c_index(len);
        tbs = k_tbs_1c[itbs] / 8;
    } else {
        tbs = common_tbs_for_len(&itbs, &col_bit, len);
    }

    // 2. Resource blocks.
    int cfi = cell->rb_params.cfi < 1 ? 1 : cell->rb_params.cfi > 4 ? 4 : cell->rb_params.cfi;
    int sf_idx = cell->rb_params.cur_sf_idx;
    const int re_rb = cell->rb_tables.re[sf_idx][0] - cell->rb_tables.cch_re[cfi - 1];
    const int g = 2 * re_rb;
    if (g <= 0 || coderate <= 0) {
        common_ch_log(cell, LOG_LAYER_PHY, LOG_LEVEL_ERROR, "not enough RBs for PDSCH (l_crb=%d)\n",
                      0);
        return -1;
    }
    const double b = 8.0 * (tbs + 3);
    int n = (int)ceil(round(b / coderate) / g);
    if (n < 1)
        n = 1;
    const int step = bw->n_step_rb > 0 ? bw->n_step_rb : 2;
    if (use_1c)
        n = (n + step - 1) / step * step;

    // 3. Allocation: contiguous VRBs, localized or distributed.
    const int gap = cell->use_n_gap_2 && bw->n_gap2 > 0 ? 1 : 0;
    const bool distributed = use_1c || cell->distributed_vrb;
    const int n_vrb = distributed ? (gap ? bw->n_vrb_gap2 : bw->n_vrb_gap1) : n_rb;
    const EnbCtx *enb = cell->cell_common.enb;
    uint64_t *used = cell->da.rb_map;
    auto search = [&](const uint64_t *map) {
        if (n > n_vrb)
            return -1;
        if (distributed)
            return alloc_distributed(bw, gap, map, n, n_vrb, use_1c ? step : 1);
        return alloc_contiguous_rbs(map, n, 0, n_rb);
    };
    int start = -1;
    if (enb && (enb->icic_dl_mode == 1 || enb->icic_dl_mode == 2)) {
        const uint64_t *icic = enb->icic_dl_mode == 1 ? cell->dl_icic_mask : cell->dl_icic_cc_mask;
        const uint64_t m[LTE_RB_MAP_WORDS] = {used[0] | icic[0], used[1] | icic[1]};
        start = search(m);
    }
    if (start < 0)
        start = search(used);
    if (start < 0) {
        common_ch_log(cell, LOG_LAYER_PHY, LOG_LEVEL_ERROR, "not enough RBs for PDSCH (l_crb=%d)\n",
                      n);
        return -1;
    }

    // 4. PDSCH entry.
    LtePdschEntry *e = lte_dl_sf_add_pdsch(cell->tti.node);
    // The range lists come from the node's store (released with the node).
    RbRangeStore *prev_store = rb_alloc_store_use(&cell->tti.node->rb_store);
    if (distributed) {
        prbs_of_vrbs(&e->rb_alloc[0], bw->vrb_to_prb[2 * gap], start, n);
        prbs_of_vrbs(&e->rb_alloc[1], bw->vrb_to_prb[2 * gap + 1], start, n);
        e->rb_per_slot = 1;
    } else {
        lte_prb_range_init(&e->rb_alloc[0], start, n);
    }
    rb_alloc_store_use(prev_store);
    for (int s = 0; s < (e->rb_per_slot ? 2 : 1); s++)
        for (int r = 0; r < e->rb_alloc[s].n_ranges; r++)
            for (int k = 0; k < e->rb_alloc[s].ranges[r].len; k++)
                map_set(used, e->rb_alloc[s].ranges[r].start + k);
    e->n_codeword = 1;
    e->n_layer = 1;
    e->tx_mode = cell->dl_mod_cfg.n_antenna_pbch > 1 ? 1 : 0;
    e->rnti = rnti;
    e->gain = cell->si_pdsch_power;
    e->cw[0].tb_len = tbs;
    e->cw[0].rv = (uint8_t)rv;
    e->cw[0].mod = LTE_MOD_QPSK;
    // From the cell's block pool (the heap without one): no heap call per
    // SI message, response or paging block in the steady state.
    void *blk = tvk_ref_pool_allocz(cell->tb_pool, (size_t)tbs);
    uint8_t *tb = static_cast<uint8_t *>(tvk_ref_data(blk));
    if (len > 0)
        memcpy(tb, data, (size_t)len);
    e->cw[0].tb_buf = blk;

    // 5. Log.
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
        char prb[96], prb2[96];
        format_ranges(prb, sizeof prb, &e->rb_alloc[0]);
        lte_cell_log(cell, -1, cell->tti.dl_tti, 0, rnti, kLogChannelPdsch, "harq=%s prb=%s",
                     harq_name(cell, rnti), prb);
        if (e->rb_per_slot && !same_ranges(&e->rb_alloc[0], &e->rb_alloc[1])) {
            format_ranges(prb2, sizeof prb2, &e->rb_alloc[1]);
            lte_log_printf(log, " prb2=%s", prb2);
        }
        const double cr = 8.0 * (tbs + dl_tb_crc_bytes(tbs)) / ((double)n * g);
        lte_log_printf(log, " CW0: tb_len=%d mod=%d rv_idx=%d cr=%0.2f\n", tbs, 2, rv, cr);
        lte_log_add_hexdump(log, tb, tbs);
        lte_log_stop(log);
    }

    // 6. DCI record.
    LteDciRecord *d = lte_cell_add_dci(&cell->tti);
    d->cce_index = (uint8_t)cce_index;
    d->log2_aggr = (uint8_t)log2_aggr;
    d->rnti = rnti;
    d->power = (int32_t)lrintf(cell->pdcch_power * 1000.0f);
    d->ue_id = -1;
    d->tti = cell->tti.dl_tti;
    d->ue = nullptr;
    d->p.tdd = cell->is_tdd ? 1 : 0;
    d->p.rv[0] = (uint8_t)rv;
    d->p.mcs[0] = (uint8_t)itbs;
    if (use_1c) {
        d->format = LTE_DCI_FORMAT_1C;
        d->dci_size = cell->dci_1c_size;
        const int nv = n_vrb / step;
        d->p.rb_assign = (uint32_t)lte_riv_encode(start / step, n / step, nv);
        d->p.alloc_flag = (uint32_t)gap;
    } else {
        d->format = LTE_DCI_FORMAT_1A;
        d->dci_size = cell->dci_1a_size;
        d->p.not_order = 1;
        d->p.rb_assign = (uint32_t)lte_riv_encode(start, n, n_rb);
        d->p.alloc_flag = distributed ? 1 : 0;
        // With distributed VRBs from 50 RBs the NDI bit carries the gap.
        d->p.ndi[0] = (uint8_t)(distributed && n_rb >= 50 ? gap : 0);
        d->p.tpc = (uint32_t)(2 + col_bit);
    }
    d->p.format = (uint8_t)d->format;

    // 7. Capture.
    capture(cell, rnti, tb, tbs, rv);
    return 0;
}

void
common_ch_log(const LteCell *cell, int layer, int level, const char *format, ...)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[layer] < level)
        return;
    lte_log_start(log, layer, level);
    lte_log_set_ids(log, -1, LOG_DIR_NONE, cell->cell_common.cell_id);
    va_list ap;
    va_start(ap, format);
    lte_vlog(log, format, ap);
    va_end(ap);
    lte_log_stop(log);
}

void
tvk_hook_rrc_tx(TvkHookCtx *ctx, const LteCell *cell, int ue_id, int channel, uint8_t *data,
                int *len, int max_len)
{
    if (!ctx || !ctx->observe)
        return;
    TvkHookPoint pt;
    hook_point_init(&pt, TVK_HOOK_LTE_RRC, data, *len, max_len);
    hook_point_set_rrc_info(&pt, ue_id, channel, cell->cell_common.cell_id);
    ctx->observe(ctx, &pt);
    if (pt.data != data) {
        if (pt.data_len >= 0 && pt.data_len <= max_len) {
            memcpy(data, pt.data, (size_t)pt.data_len);
            *len = pt.data_len;
        }
        if (hook_point_data_is_copy(&pt))
            tvk_free(pt.data);
    }
}
