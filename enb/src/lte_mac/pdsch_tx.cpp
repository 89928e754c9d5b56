// PDSCH transport blocks of LTE UEs: the MAC PDU of a new block, the PDSCH
// entry of the subframe with its DCI record (TS 36.212 5.3.3.1), its log
// line and pcap record, the precoding weights (TS 36.211 6.3.4.2.3, TS 36.213
// 7.2.4) and the HARQ resets of a serving cell and of a UE.
#include "common/log.h"
#include "common/pcap.h"
#include "common/timer.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/list.h"
#include "libcutils/ref_pool.h"
#include "libltephy/lte_l1.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/rb_alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr int kLogChannelPdsch = 7;
constexpr float kPaDb[8] = {-6.0f, -4.77f, -3.0f, -1.77f, 0.0f, 1.0f, 2.0f, 3.0f};

// Transmission schemes of a PDSCH entry (its tx_mode).
enum {
    TX_PORT0 = 0,
    TX_DIV = 1,
    TX_CDD = 2,
    TX_MIMO = 3,
    TX_MU_MIMO = 4,
    TX_PORT5 = 5,
    TX_UE_MU_MIMO = 6,
    TX_UE_MIMO = 7,
    TX_PMCH = 8,
};

const char *const k_tx_names[9] = {"port0", "div",        "cdd",     "mimo", "mu_mimo",
                                   "port5", "ue_mu_mimo", "ue_mimo", "pmch"};

inline bool
is_primary(const LteUeCtx *ue, const LteCell *cell)
{
    return ue->c.serv_cell_count > 0 && ue->c.serv_cells[0]->cell == cell;
}

// Subframe number 0..10239 of the cell's current TTI.
inline int
cur_tti(const LteCell *cell)
{
    return cell->tti.dl_tti;
}

int
map_table(int mcs_cfg)
{
    return mcs_cfg == 3 ? 3 : dl_mcs_table_row(mcs_cfg);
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

void
pcap_tb(LteCell *cell, LteUeCtx *ue, const LtePdschEntry *e, int cw, const DlTbRecord *tb,
        int tb_idx, int fmt, int alloc_type, int l_log2, int mcs, int n_rb, int harq_id)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!enb || !enb->pcap.writer)
        return;
    MacPcapInfo info;
    lte_cell_pcap_info_init(cell, &info, 1);
    info.rnti_type = 3;
    info.rnti = e->rnti;
    info.ue_id = (uint16_t)ue->c.enb_ue_id;
    info.sfn = (uint16_t)(cur_tti(cell) / 10);
    info.subframe = (uint8_t)(cur_tti(cell) % 10);
    // PHY tag bytes in the order the MAC-LTE dissector reads them: DCI
    // format, allocation type, aggregation level (log2), MCS, rv, RB count,
    // HARQ process, NDI, block index.
    const int code = lte_pcap_dci_format(fmt);
    info.p[0] = (uint8_t)(code >= 0 ? code : 0);
    info.p[1] = (uint8_t)alloc_type;
    info.p[2] = (uint8_t)(l_log2 >= 0 ? l_log2 : 0);
    info.p[3] = (uint8_t)mcs;
    info.p[4] = e->cw[cw].rv;
    info.p[6] = (uint8_t)n_rb;
    info.p[7] = (uint8_t)harq_id;
    info.p[8] = tb->ndi;
    info.p[9] = (uint8_t)tb_idx;
    info.p[5] = (uint8_t)(tb->n_tx > 1 ? 1 : 0);
    lte_pcap_write_mac(enb->pcap.writer, &info,
                       static_cast<const uint8_t *>(tvk_ref_data(e->cw[cw].tb_buf)),
                       e->cw[cw].tb_len);
}

// 36.211 Table 6.3.4.2.3-2: u_n of the 4-port codebook and the columns
// (1-based, most significant digit first) per layer count 2, 3, 4.
const float kS = 0.70710678f;
const CFloat k_u4[16][4] = {
        {{1, 0}, {-1, 0}, {-1, 0}, {-1, 0}},      {{1, 0}, {0, -1}, {1, 0}, {0, 1}},
        {{1, 0}, {1, 0}, {-1, 0}, {1, 0}},        {{1, 0}, {0, 1}, {1, 0}, {0, -1}},
        {{1, 0}, {-kS, -kS}, {0, -1}, {kS, -kS}}, {{1, 0}, {kS, -kS}, {0, 1}, {-kS, -kS}},
        {{1, 0}, {kS, kS}, {0, -1}, {-kS, kS}},   {{1, 0}, {-kS, kS}, {0, 1}, {kS, kS}},
        {{1, 0}, {-1, 0}, {1, 0}, {1, 0}},        {{1, 0}, {0, -1}, {-1, 0}, {0, -1}},
        {{1, 0}, {1, 0}, {1, 0}, {-1, 0}},        {{1, 0}, {0, 1}, {-1, 0}, {0, 1}},
        {{1, 0}, {-1, 0}, {-1, 0}, {1, 0}},       {{1, 0}, {-1, 0}, {1, 0}, {-1, 0}},
        {{1, 0}, {1, 0}, {-1, 0}, {-1, 0}},       {{1, 0}, {1, 0}, {1, 0}, {1, 0}},
};
const uint16_t k_cols4[16][3] = {
        {14, 124, 1234}, {12, 123, 1234}, {12, 123, 3214}, {12, 123, 3214},
        {14, 124, 1234}, {14, 124, 1234}, {13, 134, 1324}, {13, 134, 1324},
        {12, 124, 1234}, {14, 134, 1234}, {13, 123, 1324}, {13, 134, 1324},
        {12, 123, 1234}, {13, 123, 1324}, {13, 123, 3214}, {12, 123, 1234},
};

inline CFloat
cmul(CFloat a, CFloat b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline CFloat
cexpj(double x)
{
    return {(float)cos(x), (float)sin(x)};
}

// Element k (0..3) of v_m of the 8-port codebook: e^{j 2 pi m k / 32}.
inline CFloat
v8(int m, int k)
{
    return cexpj(2.0 * M_PI * m * k / 32.0);
}

// Sets column c of the 8 x layers matrix to [v_m; s v_m], s = sign x phase.
void
col8(CFloat *w, int layers, int c, int m, CFloat s, float norm)
{
    for (int k = 0; k < 4; k++) {
        const CFloat a = v8(m, k);
        w[k * layers + c] = {a.re * norm, a.im * norm};
        const CFloat b = cmul(s, a);
        w[(k + 4) * layers + c] = {b.re * norm, b.im * norm};
    }
}

void
precoding_8(CFloat *w, int layers, int i1, int i2)
{
    const CFloat one = {1, 0}, mone = {-1, 0};
    switch (layers) {
    case 1: {
        // 36.213 Table 7.2.4-1.
        const int m = 2 * i1 + i2 / 4;
        col8(w, 1, 0, m, cexpj(M_PI * (i2 % 4) / 2.0), 1.0f / sqrtf(8.0f));
        break;
    }
    case 2: {
        // 36.213 Table 7.2.4-2.
        static const int8_t dm[16][2] = {{0, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 2}, {2, 2},
                                         {3, 3}, {3, 3}, {0, 1}, {0, 1}, {1, 2}, {1, 2},
                                         {0, 3}, {0, 3}, {1, 3}, {1, 3}};
        const CFloat phi = cexpj(M_PI * (i2 & 1) / 2.0);
        const float n = 0.25f;
        col8(w, 2, 0, 2 * i1 + dm[i2][0], phi, n);
        col8(w, 2, 1, 2 * i1 + dm[i2][1], {-phi.re, -phi.im}, n);
        break;
    }
    case 3: {
        // 36.213 Table 7.2.4-3: W (second half 1, -1, -1) or W~ (1, 1, -1).
        const int b = 8 * i1 + 2 * (i2 / 4);
        static const int8_t m3[4][3] = {{0, 0, 8}, {8, 0, 8}, {0, 8, 8}, {8, 0, 0}};
        const int r = i2 % 4;
        const bool tilde = r >= 2;
        const float n = 1.0f / sqrtf(24.0f);
        col8(w, 3, 0, b + m3[r][0], one, n);
        col8(w, 3, 1, b + m3[r][1], tilde ? one : mone, n);
        col8(w, 3, 2, b + m3[r][2], mone, n);
        break;
    }
    case 4: {
        // 36.213 Table 7.2.4-4.
        const int m = 8 * i1 + 2 * (i2 / 2);
        const CFloat phi = cexpj(M_PI * (i2 & 1) / 2.0);
        const CFloat mphi = {-phi.re, -phi.im};
        const float n = 1.0f / sqrtf(32.0f);
        col8(w, 4, 0, m, phi, n);
        col8(w, 4, 1, m + 8, phi, n);
        col8(w, 4, 2, m, mphi, n);
        col8(w, 4, 3, m + 8, mphi, n);
        break;
    }
    default: {
        // 36.213 Tables 7.2.4-5 to 7.2.4-8: columns v_{2 i1 + 8 (c / 2)},
        // second half alternately + and -, the last odd column +.
        const float n = 1.0f / sqrtf(8.0f * layers);
        for (int c = 0; c < layers; c++) {
            const bool neg = (c & 1) != 0;
            col8(w, layers, c, 2 * i1 + 8 * (c / 2), neg ? mone : one, n);
        }
        break;
    }
    }
}

} // namespace

/* ---- Precoding ---- */

void
pdsch_precoding_matrix(CFloat *w, int rows, int layers, int n_ports, int pmi)
{
    TVK_ASSERT(rows == n_ports);
    for (int i = 0; i < rows * layers; i++)
        w[i] = {0, 0};
    switch (n_ports) {
    case 1:
        w[0] = {1, 0};
        break;
    case 2: {
        if (layers == 1) {
            static const CFloat second[4] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
            w[0] = {kS, 0};
            const CFloat s = second[pmi & 3];
            w[1] = {kS * s.re, kS * s.im};
        } else if ((pmi & 1) == 0) {
            w[0] = {kS, 0};
            w[3] = {kS, 0};
        } else {
            w[0] = w[1] = w[2] = {0.5f, 0};
            w[3] = {-0.5f, 0};
        }
        break;
    }
    case 4: {
        const int n = pmi & 15;
        const CFloat *u = k_u4[n];
        float uu = 0;
        for (int k = 0; k < 4; k++)
            uu += u[k].re * u[k].re + u[k].im * u[k].im;
        // Columns of W_n = I - 2 u u^H / (u^H u).
        int cols = 1;
        if (layers == 2)
            cols = k_cols4[n][0];
        else if (layers == 3)
            cols = k_cols4[n][1];
        else if (layers >= 4)
            cols = k_cols4[n][2];
        int sel[4], ns = layers > 4 ? 4 : layers;
        for (int c = ns - 1, v = cols; c >= 0; c--, v /= 10)
            sel[c] = v % 10 - 1;
        const float norm = 1.0f / sqrtf((float)ns);
        for (int c = 0; c < ns; c++) {
            const int j = sel[c];
            for (int i = 0; i < 4; i++) {
                // -2 u_i conj(u_j) / uu, plus 1 on the diagonal
                const CFloat p = cmul(u[i], {u[j].re, -u[j].im});
                CFloat x = {-2.0f * p.re / uu, -2.0f * p.im / uu};
                if (i == j)
                    x.re += 1.0f;
                w[i * layers + c] = {x.re * norm, x.im * norm};
            }
        }
        break;
    }
    case 8: {
        int i1 = 0, i2 = 0;
        switch (layers) {
        case 1:
            i1 = pmi & 14;
            i2 = 2 * (pmi & 1);
            break;
        case 2:
            i1 = pmi & 14;
            i2 = pmi & 1;
            break;
        case 3:
            i1 = (pmi >> 2) & 2;
            i2 = (pmi & 7) + ((pmi & 4) ? 4 : 0);
            break;
        case 4:
            i1 = (pmi >> 2) & 2;
            i2 = pmi & 7;
            break;
        case 5:
        case 6:
        case 7:
            i1 = pmi & 3;
            break;
        default:
            break;
        }
        precoding_8(w, layers, i1, i2);
        break;
    }
    default:
        TVK_ASSERT(!"precoding port count");
    }
}

/* ---- MAC PDU of a new block ---- */

int
dl_ta_command_value(float sum, int count)
{
    if (count <= 0)
        return 31;
    const int s = (int)sum;
    int q;
    if (s >= 0)
        q = (s + count / 2) / count;
    else
        q = (s - (count - 1) / 2) / count;
    int v = q + 31;
    return v < 0 ? 0 : v > 63 ? 63 : v;
}

void
ue_build_dl_mac_pdu(LteCell *cell, LteUeCtx *ue, DlTbRecord *tb)
{
    EnbCtx *enb = cell->cell_common.enb;
    const int len = tb->len;
    TVK_ASSERT(len > 0);
    tvk_ref_clear(reinterpret_cast<void **>(&tb->buf));
    tb->buf = static_cast<uint8_t *>(tvk_ref_pool_allocz(cell->tb_pool, (size_t)len + 3));
    TVK_ASSERT(tb->buf);
    uint8_t *data = static_cast<uint8_t *>(tvk_ref_data(tb->buf));
    tb->ndi ^= 1;
    tb->n_tx = 0;
    tb->rv_idx = 0;
    tb->scell_act_sent = 0;
    tb->scell_act_bits = 0;

    const bool pcell = is_primary(ue, cell);
    MacDlPduReq req = {};
    req.ta_command = -1;
    req.koffset = -1;
    req.log_cell = cell->cell_common.cell_id;
    if (pcell && ue->c.ta_due) {
        const int v = dl_ta_command_value(ue->ta_accum.sum, ue->ta_accum.count);
        ue->ta_accum.sum = 0;
        ue->ta_accum.count = 0;
        ue->c.ta_due = 0;
        if (ue->sched.test_ue && cell->sched.test_traffic)
            cell->dl_test_ta |= (uint32_t)(v * 16) | 8u;
        // A bandwidth-reduced UE is reached only every MPDCCH period: the
        // timer's own rule starts the next command that much earlier.
        ue_restart_ta_tx_timer(&ue->c);
        req.ta_command = v;
    }
    bool act_wanted = false;
    if (pcell && ue->sched.scell_ce_pending) {
        ue->sched.scell_ce_pending = 0;
        act_wanted = true;
        req.scell_ad = 1;
        req.scell_ad_mask = ue->scell_act_mask & ~1u;
    }

    mac_build_dl_pdu(&ue->c.rbs, data, len, &req);

    if (enb && enb->data_hook) {
        uint8_t *out = nullptr;
        int out_len = 0;
        if (ue_hook_modify_mac(enb->data_hook, &ue->c, &cell->cell_common, cur_tti(cell), data, len,
                               &out, &out_len)) {
            if (out_len > 0)
                memcpy(data, out, (size_t)(out_len < len ? out_len : len));
            tvk_free(out);
        }
    }
    if (req.new_data_sent && ue->inactivity_timer_ms > 0 && ue->c.inactivity_timer.wheel)
        lte_timer_start(&ue->c.inactivity_timer, enb->wheel.tick + ue->inactivity_timer_ms);
    if (act_wanted) {
        if (req.scell_ad_sent) {
            tb->scell_act_sent = 1;
            tb->scell_act_bits = (int32_t)req.scell_ad_mask;
        } else {
            ue->sched.scell_ce_pending = 1;
        }
    }
    if (ue->sched.dl_rate.weight)
        rate_avg_add(&ue->sched.dl_rate, len);
    if (pcell)
        ue_update_sched_elem(ue->c.serv_cells[0]);
}

/* ---- PDSCH ---- */

int
pdsch_dci_mcs(const DlTbRecord *tb, int n_rb, int scaling, int mcs_cfg)
{
    const int table = map_table(mcs_cfg);
    if (tb->n_tx == 0)
        return tb->mcs;
    int nprb = n_rb;
    if (scaling == 1)
        nprb = 3 * n_rb / 4;
    else if (scaling == 2)
        nprb = 3 * n_rb / 8;
    if (nprb < 1)
        nprb = 1;
    const int layers = tb->n_layer ? tb->n_layer : 1;
    const int col = dl_mcs_tbs_column(table, tb->mcs);
    if (get_transport_block_size_reg_nl(nprb, col, layers > 4 ? 4 : layers) == tb->len)
        return tb->mcs;
    const int qm = dl_mcs_qm(table, tb->mcs);
    if (table == 1)
        return 28 + (qm / 2 - 1);
    return 29 + (qm / 2 - 1);
}

void
pdsch_log_line(const LteCell *cell, LogCtx *log, const LtePdschEntry *e, const DlDataTransfer *p,
               int ue_id, int harq_id, int k1)
{
    (void)cell;
    (void)ue_id;
    char prb[160];
    format_ranges(prb, sizeof prb, &e->rb_alloc[0]);
    lte_log_printf(log, "harq=%d k1=%d prb=%s", harq_id, k1, prb);
    if (e->rb_per_slot && !same_ranges(&e->rb_alloc[0], &e->rb_alloc[1])) {
        format_ranges(prb, sizeof prb, &e->rb_alloc[1]);
        lte_log_printf(log, " prb2=%s", prb);
    }
    const int s = e->tx_mode >= 0 && e->tx_mode <= 8 ? e->tx_mode : 0;
    lte_log_printf(log, " tx=%s", k_tx_names[s]);
    if (s != TX_PORT0 && s != TX_DIV && s != TX_PORT5 && s != TX_PMCH)
        lte_log_printf(log, " nl=%d", e->n_layer);
    if (p && p->cw_to_tb[0] == 1)
        lte_log_printf(log, " tb_swap=1");
    for (int c = 0; c < e->n_codeword; c++) {
        const DlTbRecord *tb = p ? &p->tb[p->cw_to_tb[c]] : nullptr;
        lte_log_printf(log, " CW%d: tb_len=%d mod=%d rv_idx=%d cr=%0.2f retx=%d", c,
                       e->cw[c].tb_len, 2 * e->cw[c].mod, e->cw[c].rv,
                       tb ? tb->code_rate / 256.0 : 0.0, tb ? tb->n_tx - 1 : 0);
    }
    if (p && p->icic_tag && cell->cell_common.enb && cell->cell_common.enb->icic_dl_mode) {
        lte_log_printf(log, " is_ce=%d icic_range=", p->icic_tag == 2 ? 1 : 0);
        uint8_t bytes[LTE_RB_MAX] = {};
        for (int rb = 0; rb < cell->dl_mod_cfg.n_rb_dl && rb < LTE_RB_MAX; rb++)
            bytes[rb] = !((p->icic_mask[rb >> 6] >> (rb & 63)) & 1);
        RbAlloc a = {};
        if (rb_alloc_from_prb_map(&a, bytes, cell->dl_mod_cfg.n_rb_dl, 0) == 0) {
            format_ranges(prb, sizeof prb, &a);
            lte_log_printf(log, "%s", prb);
        }
        tvk_free(a.ranges);
        lte_log_printf(log, " \n");
    } else {
        lte_log_printf(log, "\n");
    }
    for (int c = 0; c < e->n_codeword; c++)
        if (e->cw[c].tb_buf)
            lte_log_add_hexdump(log, tvk_ref_data(e->cw[c].tb_buf), e->cw[c].tb_len);
}

void
pdsch_tx(UeServCell *sc, LteUeCtx *ue, int harq_id, int cce, int l_log2, int fmt, int n_cw,
         const LteDlRbAlloc *alloc, int dci_size, int mcs_cfg)
{
    LteCell *cell = sc->cell;
    LteDlSfNode *node = cell->tti.node;
    TVK_ASSERT(node);
    DlDataTransfer *p = &sc->dl_harq[harq_id];
    const int table = map_table(mcs_cfg);
    const int n_ant = cell->dl_mod_cfg.n_antenna_pbch;
    const int sf = cur_tti(cell) % 10;
    const bool special = cell->is_tdd && cell->sf_type[sf] == 2;
    const int scaling = special ? (cell->dwpts_len > 6 ? 1 : 2) : 0;

    // 1. Entry and its PRB ranges.
    const int e_idx = node->desc.n_pdsch;
    LtePdschEntry *e = lte_dl_sf_add_pdsch(node);
    LteDlAssignment as = {};
    as.type = alloc->type;
    as.rbg_bitmap = alloc->rbg_bitmap;
    as.subset = alloc->subset;
    as.shift = alloc->shift;
    as.bitmap = alloc->type1_bitmap;
    as.distributed = alloc->distributed;
    as.first_vrb = alloc->start;
    as.len = alloc->length;
    as.gap = alloc->gap;
    int per_slot = 0;
    // The range lists come from the node's store: no heap call per block.
    RbRangeStore *prev_store = rb_alloc_store_use(&node->rb_store);
    const int ra = pdsch_resource_alloc(&cell->rb_map.bw, e->rb_alloc, &per_slot, &as);
    rb_alloc_store_use(prev_store);
    TVK_ASSERT(ra == 0);
    e->rb_per_slot = (uint8_t)per_slot;

    // 2. Header.
    e->n_codeword = n_cw;
    e->rnti = p->sps_kind != DL_DT_SPS_NONE && ue->sps_crnti ? ue->sps_crnti : ue->c.rnti;
    e->gain = powf(10.0f, kPaDb[cell->p_a & 7] / 20.0f);
    e->csi_rs_aware = sc->csi_rs_aware;

    // 3. Codewords.
    int dci_mcs[2] = {0, 0}, layers_sum = 0;
    bool new_block = false;
    int c = 0;
    for (int t = 0; t < 2 && c < n_cw; t++) {
        DlTbRecord *tb = &p->tb[t];
        if (tb->len <= 0)
            continue;
        TVK_ASSERT(c < 2 && "tb_index < 2");
        p->cw_to_tb[c] = (uint8_t)t;
        const int qm = dl_mcs_qm(table, tb->mcs);
        e->cw[c].mod = qm / 2;
        dci_mcs[c] = pdsch_dci_mcs(tb, p->n_rb, scaling, mcs_cfg);
        int rv = tb->rv_idx;
        if (n_cw == 2 && dci_mcs[c] == 0 && rv == 1)
            rv = 0;
        e->cw[c].rv = (uint8_t)rv;
        e->cw[c].tb_buf = tvk_ref_get(tb->buf);
        e->cw[c].tb_len = tb->len;
        if (tb->n_tx == 0)
            new_block = true;
        tb->n_tx++;
        layers_sum += tb->n_layer ? tb->n_layer : 1;
        c++;
    }
    TVK_ASSERT(c == n_cw);
    e->n_layer = layers_sum;

    // 4. DCI fields.
    LteDciParams d = {};
    d.format = (uint8_t)fmt;
    d.tdd = cell->is_tdd ? 1 : 0;
    d.not_order = 1;
    for (int k = 0; k < n_cw; k++) {
        const DlTbRecord *tb = &p->tb[p->cw_to_tb[k]];
        d.mcs[k] = (uint8_t)dci_mcs[k];
        d.ndi[k] = tb->ndi;
        d.rv[k] = e->cw[k].rv;
    }
    if (n_cw == 1 && (fmt == DCI_FMT_2 || fmt == DCI_FMT_2A || fmt == DCI_FMT_2B ||
                      fmt == DCI_FMT_2C || fmt == DCI_FMT_2D)) {
        // The second block is disabled: MCS 0 with rv 1.
        d.mcs[1] = 0;
        d.rv[1] = 1;
    }
    const int n_rb_dl = cell->dl_mod_cfg.n_rb_dl;
    if (fmt == DCI_FMT_1A || fmt == DCI_FMT_1B || fmt == DCI_FMT_1D) {
        d.alloc_flag = alloc->distributed;
        uint32_t riv = (uint32_t)lte_riv_encode(alloc->start, alloc->length, n_rb_dl);
        if (alloc->distributed && n_rb_dl >= 50)
            riv |= (uint32_t)alloc->gap << (cell->rb_map.bw.riv_bits - 1);
        d.rb_assign = riv;
    } else {
        d.alloc_flag = alloc->type == 1 ? 1 : 0;
        if (alloc->type == 1) {
            const int w = cell->rb_map.type1_width;
            d.rb_assign = ((uint32_t)alloc->subset << (w + 1)) | ((uint32_t)alloc->shift << w) |
                          alloc->type1_bitmap;
        } else {
            d.rb_assign = alloc->rbg_bitmap;
        }
    }
    const int k_delay = ue->fdd_ack_delay ? ue->fdd_ack_delay : 4;
    const bool ext_harq = cell->is_tdd || k_delay > 4;
    if (ext_harq && fmt == DCI_FMT_1A && !cell->is_tdd) {
        d.alloc_flag = (uint32_t)((harq_id >> 3) & 1);
        d.harq_id = (uint32_t)(harq_id & 7);
    } else {
        d.harq_id = (uint32_t)harq_id;
        d.harq_extra_bits = ext_harq ? 1 : 0;
    }
    const int pmi = sc->pmi;
    int scheme = TX_PORT0;
    switch (fmt) {
    case DCI_FMT_1:
    case DCI_FMT_1A:
        if (fmt == DCI_FMT_1 && sc->tm == 7) {
            scheme = TX_PORT5;
        } else {
            scheme = n_ant > 1 ? TX_DIV : TX_PORT0;
        }
        break;
    case DCI_FMT_1B:
        scheme = TX_MIMO;
        e->n_layer = 1;
        d.precoding = (uint32_t)(pmi >= 0 ? pmi : 0);
        e->pmi[0] = (uint8_t)(pmi >= 0 ? pmi : 0);
        e->n_pmi = 1;
        break;
    case DCI_FMT_1D:
        scheme = TX_MU_MIMO;
        e->n_layer = 1;
        d.precoding = (uint32_t)(pmi >= 0 ? pmi : 0);
        e->pmi[0] = (uint8_t)(pmi >= 0 ? pmi : 0);
        e->n_pmi = 1;
        break;
    case DCI_FMT_2:
        if (n_cw == 1 && layers_sum == 1 && pmi < 0) {
            scheme = TX_DIV;
            d.precoding = 0;
        } else {
            scheme = TX_MIMO;
            const int pm = pmi >= 0 ? pmi : 0;
            if (n_cw == 1)
                d.precoding = (uint32_t)(pm + 1 + (layers_sum == 2 ? 17 : 0));
            else
                d.precoding = (uint32_t)(pm + (layers_sum == 3 ? 17 : layers_sum == 4 ? 34 : 0));
            e->pmi[0] = (uint8_t)pm;
            e->n_pmi = 1;
        }
        break;
    case DCI_FMT_2A:
        if (n_cw == 1) {
            scheme = layers_sum == 1 ? TX_DIV : TX_CDD;
            d.precoding = layers_sum == 1 ? 0 : 1;
        } else {
            scheme = TX_CDD;
            d.precoding = n_ant == 4 ? (uint32_t)(layers_sum - 2) : 0;
        }
        break;
    default: { // 2B, 2C, 2D
        scheme = TX_UE_MIMO;
        e->n_scid = cell->n_scid;
        e->port_index = cell->ue_specific_port & 1;
        d.scrambling_id = cell->n_scid & 1;
        if (n_cw == 1)
            d.ports_scid_layers = (uint32_t)(layers_sum == 1 ? 2 * (cell->ue_specific_port & 1) +
                                                                       (cell->n_scid & 1)
                                                             : 2 + layers_sum);
        else
            d.ports_scid_layers = (uint32_t)(layers_sum == 2 ? (cell->n_scid & 1) : layers_sum - 1);
        const int rows = n_ant;
        e->weights = lte_dl_sf_weights(node, rows * layers_sum);
        TVK_ASSERT(e->weights);
        pdsch_precoding_matrix(e->weights, rows, layers_sum, n_ant, pmi >= 0 ? pmi : 0);
        e->weights_stride = layers_sum;
        if (fmt == DCI_FMT_2D)
            d.re_mapping_qcl = cell->qcl_operation & 3;
        break;
    }
    }
    if (scheme == TX_PORT5) {
        e->weights = lte_dl_sf_weights(node, n_ant);
        TVK_ASSERT(e->weights);
        for (int a = 0; a < n_ant; a++)
            e->weights[a] = {1, 0};
        e->weights_stride = 1;
    }
    if (scheme == TX_PORT0 || scheme == TX_DIV || scheme == TX_PORT5)
        e->n_layer = scheme == TX_DIV ? n_ant : 1;
    e->tx_mode = scheme;
    if (sc->cross_carrier && !ue->dl_fallback) {
        d.cif_present = 1;
        d.cif = (uint32_t)(sc->serv_cell_index & 7);
    }

    // 5. HARQ-ACK slot.
    int dai = 0;
    const int k1 = pdsch_schedule_ack_nack(sc, ue, harq_id, &dai);
    d.dai = (uint32_t)(dai & 3);
    if (ue->drx.configured) {
        p->drx_rtt_start = (p->ack_tti + 4) % 10240;
        p->drx_rtt_end = (p->drx_rtt_start + cell->mac.drx.retx_sf[sf]) % 10240;
    }

    // 6. TPC.
    const UeAckRingEntry *ring = &ue->ack_ring[p->ack_tti % UE_ACK_RING];
    if (ring->an_index &&
        (ue->dl_ack_mode != DL_ACK_MODE_CS || (sc->serv_cell_index > 0 && !sc->cross_carrier))) {
        d.tpc = (uint32_t)(ring->an_index - 1);
    } else if (cell->dpc) {
        // Closed-loop PUCCH power: the command also moves the estimates
        // until the next PUCCH result replaces them.
        d.tpc = (uint32_t)ue_tpc_from_snr(&ue->ulp.pucch_snr, &ue->ulp.pucch_epre,
                                          cell->dpc_pucch_snr_target, cell->dpc_pucch_epre_max);
    } else {
        d.tpc = 1;
    }

    // 7. Test-model split.
    const LteCellTestModel *tm = &cell->test_model;
    if (tm->enabled && tm->sf_count > 0 && n_cw == 1 && e->rb_alloc[0].n_ranges == 1 &&
        !e->rb_per_slot && e->rb_alloc[0].ranges[0].start == 0 &&
        e->rb_alloc[0].ranges[0].len == n_rb_dl) {
        const int idx = (sf + 10 * ((cur_tti(cell) / 10) % 2)) % tm->sf_count;
        const uint64_t *bm = tm->boosted[idx];
        uint8_t boosted[LTE_RB_MAX] = {}, other[LTE_RB_MAX] = {};
        int k = 0;
        for (int rb = 0; rb < n_rb_dl; rb++) {
            const bool b = (bm[rb >> 6] >> (rb & 63)) & 1;
            boosted[rb] = b;
            other[rb] = !b;
            k += b;
        }
        const float gain = e->gain;
        rb_alloc_release(&e->rb_alloc[0], &node->rb_store);
        rb_alloc_from_prb_map(&e->rb_alloc[0], boosted, n_rb_dl, 0);
        e->gain = gain * tm->boosted_amp;
        LtePdschEntry copy = *e;
        LtePdschEntry *e2 = lte_dl_sf_add_pdsch(node);
        e = &node->desc.pdsch[e_idx];
        *e2 = copy;
        memset(&e2->rb_alloc, 0, sizeof e2->rb_alloc);
        rb_alloc_from_prb_map(&e2->rb_alloc[0], other, n_rb_dl, 0);
        void *blk = tvk_ref_alloc((size_t)e->cw[0].tb_len);
        TVK_ASSERT(blk);
        memcpy(tvk_ref_data(blk), tvk_ref_data(e->cw[0].tb_buf), (size_t)e->cw[0].tb_len);
        e2->cw[0].tb_buf = blk;
        e2->cw[0].mod = tm->deboosted_constellation;
        e2->rnti = (uint16_t)(e->rnti == 65535 ? 1 : e->rnti + 1);
        const float b = tm->boosted_amp;
        const float n = (float)n_rb_dl;
        e2->gain = gain * (n > k ? sqrtf((n - b * b * k) / (n - k)) : 0.0f);
        if (e->weights) {
            const size_t wn =
                    sizeof(CFloat) * (size_t)(n_ant * (e->weights_stride ? e->weights_stride : 1));
            e2->weights = static_cast<CFloat *>(tvk_malloc(wn));
            TVK_ASSERT(e2->weights);
            memcpy(e2->weights, e->weights, wn);
        }
    }

    // 8. Log.
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
        const int n_e = node->desc.n_pdsch;
        for (int i = e_idx; i < n_e; i++) {
            const LtePdschEntry *x = &node->desc.pdsch[i];
            lte_cell_log(cell, ue->c.enb_ue_id, cur_tti(cell), 0, x->rnti, kLogChannelPdsch, "%s",
                         "");
            pdsch_log_line(cell, log, x, p, ue->c.enb_ue_id, harq_id, k1);
            lte_log_stop(log);
        }
    }

    // 9. DL activity for DRX.
    if (new_block)
        drx_set_activity(&ue->c, 0);

    // 10. DCI record.
    if (l_log2 >= 0) {
        LteDciRecord *r = lte_cell_add_dci(&cell->tti);
        r->cce_index = (uint8_t)cce;
        r->log2_aggr = (uint8_t)l_log2;
        r->rnti = e->rnti;
        r->power = (int32_t)lrintf(cell->pdcch_power * 1000.0f);
        r->dci_size = dci_size;
        r->format = fmt;
        r->p = d;
        r->ue_id = ue->c.enb_ue_id;
        r->tti = cur_tti(cell);
        if (ue->dl_multi_bit_ack && cell->is_tdd) {
            r->dai_present = 1;
            r->ue = ue;
        }
        p->first_cce = (uint8_t)cce;
    }

    // 11. Capture.
    const int n_rb = p->n_rb;
    for (int k = 0; k < n_cw; k++) {
        const int t = p->cw_to_tb[k];
        pcap_tb(cell, ue, &node->desc.pdsch[e_idx], k, &p->tb[t], t, fmt, alloc->type, l_log2,
                p->tb[t].mcs, n_rb, harq_id);
    }
    (void)new_block;

    // 12. State.
    p->n_codeword = (uint8_t)n_cw;
    p->sf = (uint8_t)sf;
    p->state = DL_DT_WAIT_ACK;
    if (new_block)
        sc->dl_tx_count++;
    else
        sc->dl_retx_count++;
    for (int k = 0; k < n_cw; k++)
        cell->stats_blk.dl_bytes += (uint64_t)p->tb[p->cw_to_tb[k]].len;
    if (new_block)
        cell->stats_blk.dl_tx++;
    else
        cell->stats_blk.dl_retx++;
    if (UeCellStats *st = ue_cell_stats_of(&ue->c, sc->serv_cell_index)) {
        for (int k = 0; k < n_cw; k++) {
            const DlTbRecord *tb = &p->tb[p->cw_to_tb[k]];
            st->dl_bytes += (uint64_t)tb->len;
            if (new_block)
                ue_stat_acc_add(&st->dl_mcs, tb->mcs);
        }
        if (new_block)
            st->dl_tx++;
        else
            st->dl_retx++;
    }
}

/* ---- HARQ resets ---- */

void
sc_harq_reset(UeServCell *sc, int drop)
{
    LteUeCtx *ue = sc->ue;
    for (int i = 0; i < LTE_PHICH_SCHED_SLOTS; i++) {
        UePhichSlot *ps = &sc->phich_sched[i];
        if (ps->link.next && ps->link.next != &ps->link)
            list_del_init(&ps->link);
        ps->proc[0] = ps->proc[1] = nullptr;
    }
    for (int i = 0; i < LTE_UL_HARQ_MAX; i++) {
        UlDataTransfer *u = &sc->ul_harq[i];
        if (u->state == UL_DT_NONE)
            continue;
        if (drop || !u->tb_len) {
            u->state = UL_DT_NONE;
            if (drop)
                u->tb_len = 0;
        } else {
            u->state = UL_DT_WAIT_RETX;
        }
    }
    for (int i = 0; i < LTE_DL_HARQ_MAX; i++) {
        DlDataTransfer *p = &sc->dl_harq[i];
        if (p->state == DL_DT_FREE)
            continue;
        if (drop) {
            for (DlTbRecord &tb : p->tb) {
                if (tb.scell_act_sent && ue)
                    ue->sched.scell_ce_pending = 1;
                tvk_ref_clear(reinterpret_cast<void **>(&tb.buf));
                tb.len = 0;
                tb.scell_act_sent = 0;
            }
            p->state = DL_DT_FREE;
        } else {
            p->state = (p->tb[0].len > 0 || p->tb[1].len > 0) ? DL_DT_WAIT_RETX : DL_DT_FREE;
        }
    }
    if (ue)
        ue_update_ul_dl_harq(sc);
}

void
ue_harq_reset(LteUeCtx *ue, int drop)
{
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        sc_harq_reset(sc, drop);
        memset(sc->ack_slot, 0, sizeof sc->ack_slot);
    }
    memset(ue->ack_ring, 0, sizeof ue->ack_ring);
}
