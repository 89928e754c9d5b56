// Random-access responses (TS 36.321 5.1.4, 6.1.5, 6.2.2, 6.2.3).
#include "common_pdsch_priv.h"

#include "common/hook/hook_host.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/br_si.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/lte_mac/dl_ctrl_enc.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_log.h"
#include "libltephy/lte_tbs.h"
#include "libcutils/alloc.h"

#include <string.h>

namespace
{

constexpr int kMaxRars = SI_MAX_LEN / (RAR_SUBHEADER_BYTES + RAR_BODY_BYTES) + 1;

// Whether an attempt with the 8-subframe condition may be answered at @p tti.
bool
ra_cycle_ok(const LteUeCtx *ue, int tti)
{
    if (!ue->ra_cycle)
        return true;
    const int k = ue->ra_cycle - 1;
    const int m = tti % 8;
    return m == (k + 4) % 8 || m == (k + 5) % 8;
}

// Offers the PDU to the modify hook (identifier 1). @return the new length
int
rar_hook(LteCell *cell, uint8_t *pdu, int len, int max_len, uint16_t ra_rnti)
{
    TvkHookCtx *ctx = cell->cell_common.enb ? cell->cell_common.enb->data_hook : nullptr;
    if (!ctx || !ctx->modify)
        return len;
    TvkHookPoint p;
    hook_point_init(&p, TVK_HOOK_LTE_RAR, pdu, len, max_len);
    const uint16_t sfn = (uint16_t)cell->clk.sfn;
    const uint8_t sf = (uint8_t)cell->clk.sf;
    const uint16_t cell_id = cell->cell_common.cell_id;
    p.info[0] = 0;
    memcpy(p.info + 2, &sfn, 2);
    memcpy(p.info + 4, &sf, 1);
    memcpy(p.info + 6, &cell_id, 2);
    memcpy(p.info + 8, &ra_rnti, 2);
    ctx->modify(ctx, &p);
    if (p.data != pdu) {
        if (p.data_len >= 0 && p.data_len <= max_len) {
            memcpy(pdu, p.data, (size_t)p.data_len);
            len = p.data_len;
        }
        if (hook_point_data_is_copy(&p))
            tvk_free(p.data);
    } else if (p.data_len >= 0 && p.data_len <= max_len) {
        len = p.data_len;
    }
    return len;
}

// Largest BR response (bytes) that @p n_free PRBs of a narrowband carry at
// @p coderate with @p re REs per PRB: the largest QPSK block of at most
// that many PRBs whose (TBS + 3 bytes) stays within the rate.
int
br_rar_max_bytes(int n_free, int re, float coderate)
{
    const double bits = (double)coderate * 2.0 * re * n_free;
    if (bits < 25)
        return 0;
    int best = 0;
    for (int n = 1; n <= n_free && n <= 6; n++)
        for (int i = 0; i <= 9; i++) {
            const int t = get_transport_block_size(n, i);
            if (8.0 * (t + 3) <= (double)coderate * 2.0 * re * n && t > best)
                best = t;
        }
    return best < SI_MAX_LEN ? best : SI_MAX_LEN;
}

// The UE's UL HARQ process of the Msg3 subframe now waits for Msg3: the
// uplink preparation receives it and its result reaches the UE (process 0
// for a BR UE, else the process of the subframe).
void
msg3_harq_start(LteCell *cell, LteUeCtx *ue, const Msg3Grant *g)
{
    UeServCell *sc = ue->c.serv_cell_count > 0 ? ue->c.serv_cells[0] : nullptr;
    if (!sc)
        return;
    const int h = g->br ? 0 : ul_harq_process_for_tti(cell, sc, g->ul_sf);
    if (h < 0 || h >= LTE_UL_HARQ_MAX)
        return;
    UlDataTransfer *p = &sc->ul_harq[h];
    const int n_sf = g->br && g->n_rep > 1 ? g->n_rep : 1;
    p->state = UL_DT_WAIT_RX;
    p->rx_tti = g->ul_sf;
    p->n_sf = (uint16_t)n_sf;
    p->pdcch_grant = 0;
    p->csi_request = g->csi_request;
    p->sps = 0;
    p->sr_outside_drx = 0;
    p->restart_rv = 0;
    p->cyclic_shift = 0;
    p->rep_count = 0;
    p->alloc_type = g->hopping;
    p->hopping_bits = g->hop_bits;
    p->rb_start = g->rb_start;
    p->n_rb = g->n_rb;
    p->rb_start2 = 0;
    p->n_rb2 = 0;
    p->total_rb = (uint8_t)g->n_rb;
    p->n_retx = 0;
    const EnbCtx *enb = cell->cell_common.enb;
    p->abs_tti = enb ? enb->tti + diff_tti(g->ul_sf, cell->tti.dl_tti) : g->ul_sf;
    p->tb_len = g->tbs;
    p->ndi ^= 1;
    p->first_tx = 1;
    p->mcs = (uint8_t)g->mcs;
    p->rv_idx = 0;
    p->mod = (uint8_t)(g->qm / 2);
    ue_resolve_scells_pusch_uci(sc, p, g->ul_sf, n_sf);
}

// The response PDU for the @p n UEs taken (their preambles, TAs, grants and
// temporary C-RNTIs).
int
rar_build_for(uint8_t *pdu, int backoff, LteUeCtx *const *taken, int n)
{
    uint8_t rapid[kMaxRars];
    int ta[kMaxRars];
    uint32_t grant[kMaxRars];
    uint16_t rnti[kMaxRars];
    for (int i = 0; i < n; i++) {
        rapid[i] = taken[i]->ra_rapid;
        ta[i] = taken[i]->ra_ta;
        grant[i] = (uint32_t)taken[i]->ra_ul_grant;
        rnti[i] = taken[i]->c.rnti;
    }
    return rar_build_pdu(pdu, backoff, n, rapid, ta, grant, rnti);
}

} // namespace

int
rar_build_pdu(uint8_t *buf, int backoff, int n, const uint8_t *rapid, const int *ta,
              const uint32_t *grant, const uint16_t *rnti)
{
    int pos = 0;
    if (backoff >= 0)
        buf[pos++] = (uint8_t)(0x80 | (backoff & 0x0F)); // E = 1, T = 0, R R, BI
    for (int i = 0; i < n; i++)
        buf[pos++] = (uint8_t)((i + 1 < n ? 0x80 : 0) | 0x40 | (rapid[i] & 0x3F));
    for (int i = 0; i < n; i++) {
        int t = ta[i] < 0 ? 0 : ta[i] > RAR_MAX_TA ? RAR_MAX_TA : ta[i];
        const uint32_t g = grant[i] & 0xFFFFF;
        uint8_t *p = buf + pos;
        p[0] = (uint8_t)((t >> 4) & 0x7F);               // R, TA 10..4
        p[1] = (uint8_t)(((t & 0x0F) << 4) | (g >> 16)); // TA 3..0, grant 19..16
        p[2] = (uint8_t)(g >> 8);
        p[3] = (uint8_t)g;
        p[4] = (uint8_t)(rnti[i] >> 8);
        p[5] = (uint8_t)rnti[i];
        pos += RAR_BODY_BYTES;
    }
    return pos;
}

void
send_rar(LteCell *cell)
{
    if (list_empty(&cell->ra_list))
        return;
    const int tti = cell->tti.dl_tti;
    const int w = cell_ra_response_window(cell);
    const int backoff = cell->cell_common.rar_backoff_index;
    const int max_bytes = dl_common_tbs_estimate(cell, &cell->da, cell->rar_coderate, nullptr);
    int max_n = (max_bytes - (backoff >= 0 ? 1 : 0)) / (RAR_SUBHEADER_BYTES + RAR_BODY_BYTES);
    if (max_n > kMaxRars)
        max_n = kMaxRars;
    int l = cell->rar_pdcch_format;
    if (l > cell->max_common_aggr_index)
        l = cell->max_common_aggr_index;

    LteUeCtx *taken[kMaxRars];
    Msg3Grant grants[kMaxRars];
    int n = 0;
    int cce = -1;
    bool no_pdcch = false;
    uint16_t ra_rnti = 0;
    LteUeCtx *ue, *next;
    list_for_each_entry_safe(ue, next, &cell->ra_list, ra_link)
    {
        const int age = diff_tti(tti, ue->ra_tti);
        if (age >= w) {
            ue_free(ue);
            continue;
        }
        if (age < 0 || no_pdcch || n >= max_n)
            continue;
        if (n > 0 && ue->ra_rnti != ra_rnti)
            continue;
        if (!ra_cycle_ok(ue, tti))
            continue;
        if (cce < 0) {
            cce = pdcch_alloc_common(&cell->da, l);
            if (cce < 0) {
                no_pdcch = true;
                continue;
            }
        }
        Msg3Grant &g = grants[n];
        g = Msg3Grant{};
        g.dl_sf = tti;
        const int grant = msg3_grant_alloc(cell, &g);
        if (grant < 0)
            continue;
        ue->ra_ul_grant = grant;
        ra_rnti = ue->ra_rnti;
        taken[n++] = ue;
    }
    if (n == 0) {
        if (cce >= 0)
            pdcch_free(&cell->da, cce, l);
        return;
    }

    uint8_t pdu[SI_MAX_LEN];
    int len = rar_build_for(pdu, backoff, taken, n);
    const int max_len = max_bytes < SI_MAX_LEN ? max_bytes : SI_MAX_LEN;
    len = rar_hook(cell, pdu, len, max_len, ra_rnti);
    // The UEs wait for Msg3 only once their response is on the PDSCH;
    // otherwise they stay pending and are answered later in the window.
    if (lte_common_pdsch_tx(cell, ra_rnti, pdu, len, 0, cell->rar_coderate, cce, l) < 0) {
        pdcch_free(&cell->da, cce, l);
        return;
    }
    for (int i = 0; i < n; i++) {
        list_del_init(&taken[i]->ra_link);
        enb_set_ue_state(&taken[i]->c, UE_STATE_RECV_MSG3);
        msg3_harq_start(cell, taken[i], &grants[i]);
    }
    if (cell->cell_common.log)
        mac_log_rar(cell->cell_common.log, pdu, len, MAC_RAR_LTE, cell->cell_common.cell_id);
}

int
cell_ra_response_window(const LteCell *cell)
{
    // ra-ResponseWindowSize sf2 .. sf8, sf10
    static const int win[8] = {2, 3, 4, 5, 6, 7, 8, 10};
    const LteRrc_SystemInformationBlockType2 *sib2 = cell->bcch.sib2;
    if (!sib2)
        return 10;
    const uint32_t i = sib2->radioResourceConfigCommon.rach_ConfigCommon.ra_SupervisionInfo
                               .ra_ResponseWindowSize;
    return i < 8 ? win[i] : 10;
}

void
send_rar_br(LteCell *cell)
{
    LteCellBr *br = &cell->br;
    if (!br->enabled)
        return;
    const int tti = cell->tti.dl_tti;
    const int backoff = cell->cell_common.rar_backoff_index;
    const LteSfPattern *pat = br->dl_sf.present ? &br->dl_sf.pat : nullptr;
    for (int lv = 0; lv < br->n_ce_levels; lv++) {
        const LteBrCeLevel *ce = &br->ce[lv];
        int32_t &busy = cell->br_rar_busy_tti[lv];
        if (busy >= 0 && diff_tti(tti, busy) >= 4)
            busy = -1;
        // Expired attempts of the level leave; is anyone waiting?
        bool waiting = false;
        LteUeCtx *ue, *next;
        list_for_each_entry_safe(ue, next, &cell->br_ra_list, ra_link)
        {
            if (ue->br_ce_level != lv)
                continue;
            if (diff_tti(tti, ue->ra_deadline) >= 0) {
                ue_free(ue);
                continue;
            }
            waiting = true;
        }
        if (!waiting || busy >= 0)
            continue;
        if (!br_mpdcch_start_ok(cell, ce->ra_css_period, ce->mpdcch_css_n_rep_abs,
                                ce->ra_mpdcch_rmax))
            continue;

        // What one response may carry: the PRBs free in a narrowband after
        // the MPDCCH, at the level's code rate.
        const MpdcchCss css = {ce->ra_mpdcch_nb, ce->mpdcch_css_ra_al, ce->mpdcch_css_n_rep_abs,
                               ce->ra_mpdcch_rmax, 0};
        const int n_mpdcch = 1 << css.rep_log2;
        const int first = lte_sf_add_valid(pat, (lte_sf_add_valid(pat, tti, n_mpdcch - 1) + 2) %
                                                        10240,
                                           0);
        const int n_free = nb_max_free_run(cell->da.rb_ring[first % LTE_DL_RB_RING],
                                           cell->dl_bw.nb_first_prb, cell->dl_bw.n_nb, 0,
                                           cell->dl_mod_cfg.n_rb_dl);
        const int k_sym = cell->n_symb_cch > 0 && cell->n_symb_cch <= 4 ? cell->n_symb_cch - 1 : 0;
        const int re = (int)cell->rb_tables.re[first % 10][0] - (int)cell->rb_tables.cch_re[k_sym];
        const int max_bytes = br_rar_max_bytes(n_free, re, ce->rar_coderate);
        int max_n = (max_bytes - (backoff >= 0 ? 1 : 0)) / (RAR_SUBHEADER_BYTES + RAR_BODY_BYTES);
        if (max_n > kMaxRars)
            max_n = kMaxRars;
        if (max_n < 1)
            continue;
        int n_pdsch = br_pdsch_rep_value(br->pdsch_rep_row, ce->pdsch_n_rep);
        int last = first;
        for (int k = 1; k < n_pdsch; k++)
            last = lte_sf_add_valid(pat, (last + 1) % 10240, 0);

        LteUeCtx *taken[kMaxRars];
        Msg3Grant grants[kMaxRars];
        int n = 0;
        uint16_t ra_rnti = 0;
        BrDlGroupAlloc *mpdcch = nullptr;
        bool no_mpdcch = false;
        list_for_each_entry(ue, &cell->br_ra_list, ra_link)
        {
            if (ue->br_ce_level != lv || n >= max_n)
                continue;
            if (diff_tti(tti, ue->ra_tti) < 0)
                continue;
            if (n > 0 && ue->ra_rnti != ra_rnti)
                continue;
            if (ue->ra_rnti < LTE_BR_RA_RNTI_MAX &&
                (cell->br_ra_rnti_busy[ue->ra_rnti >> 6] >> (ue->ra_rnti & 63) & 1))
                continue;
            if (!mpdcch) {
                mpdcch = mpdcch_alloc_css(cell, cell->da.rb_ring, &css);
                if (!mpdcch) {
                    no_mpdcch = true;
                    break;
                }
            }
            Msg3Grant &g = grants[n];
            g = Msg3Grant{};
            g.dl_sf = last;
            g.br = 1;
            g.ce_level = (uint8_t)lv;
            const int grant = msg3_grant_alloc(cell, &g);
            if (grant < 0)
                continue;
            ue->ra_ul_grant = grant;
            ra_rnti = ue->ra_rnti;
            taken[n++] = ue;
        }
        if (no_mpdcch)
            continue;
        if (n == 0) {
            if (mpdcch)
                br_mpdcch_drop(mpdcch);
            continue;
        }
        uint8_t pdu[SI_MAX_LEN];
        int len = rar_build_for(pdu, backoff, taken, n);
        len = rar_hook(cell, pdu, len, max_bytes, ra_rnti);
        if (br_common_pdsch_queue(cell, pdu, len, ra_rnti, mpdcch, ce->rar_coderate, lv, -1) <
            0) {
            // No narrowband room for the response: the MPDCCH goes back and
            // the UEs wait for a later start within their window.
            br_mpdcch_drop(mpdcch);
            cell->br_rar_refused++;
            LogCtx *log = cell->cell_common.log;
            if (log && log->level[LOG_LAYER_MAC] >= LOG_LEVEL_WARN) {
                lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_WARN);
                lte_log_printf(log, "BR RAR ra_rnti=0x%04x ce_level=%d: no room on the BR PDSCH\n",
                               ra_rnti, lv);
                lte_log_stop(log);
            }
            continue;
        }
        busy = tti;
        for (int i = 0; i < n; i++) {
            list_del_init(&taken[i]->ra_link);
            enb_set_ue_state(&taken[i]->c, UE_STATE_RECV_MSG3);
            msg3_harq_start(cell, taken[i], &grants[i]);
        }
        if (cell->cell_common.log)
        {
            // The CE mode A layouts have a narrowband index of 1 to 4 bits.
            const int w = cell->rb_params.ul_bw.nb_index_bits;
            mac_log_rar(cell->cell_common.log, pdu, len,
                        MAC_RAR_LTE_CE1 - 1 + (w < 1 ? 1 : w > 4 ? 4 : w),
                        cell->cell_common.cell_id);
        }
    }
    br_common_pdsch_tx(cell, &br->common_q[1]);
}
