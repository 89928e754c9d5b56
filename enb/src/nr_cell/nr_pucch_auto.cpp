// Automatic PUCCH dimensioning of an NR cell (formats, symbols, code rates,
// HARQ-ACK pool sizes and PUCCH RBs of every UL BWP from per-BWP UE counts
// and a robustness level) and the PUCCH, SRS and scheduling capacity lines
// of the log header.
#include "common/log.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pucch_grid.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Chooses one PUCCH layout for the whole cell and sizes the resource pools and RBs of each UL BWP,
// then estimates how many UEs that layout can carry. nr_cell_pucch_auto works in dependent steps:
// usable symbols, CSI and HARQ-ACK payloads, code rate, format, and finally pools and RBs, which
// nr_pucch_region_spread widens for the other BWPs. The capacity code reads those results back
// from the cell, so it belongs after dimensioning, and sends its lines to the log or a caller's
// buffer through Out. Fractional RBs are kept as integers scaled by 1024 there, and CSI load is
// weighted over 320 slots.
int
div_up(int64_t a, int64_t b)
{
    return b > 0 ? (int)((a + b - 1) / b) : 0;
}

int
min_i(int a, int b)
{
    return a < b ? a : b;
}

int
max_i(int a, int b)
{
    return a > b ? a : b;
}

// The CSI payload estimate of a periodic report.
int
report_bits(const NrCsiReport *r)
{
    // The RSRP quantities add a fixed 7 bits to the CRI. For the others, 2 CRI, 1 RI and 4 PMI
    // bits give 11, or 7 for CRI_RI_I1, which leaves out the last 4.
    if (r->quantity == NR_CSI_RQ_CRI_RSRP || r->quantity == NR_CSI_RQ_SSB_INDEX_RSRP)
        return r->cri_bits + 7;
    return r->cri_bits + r->ri_bits + r->pmi_bits + (r->quantity == NR_CSI_RQ_CRI_RI_I1 ? 0 : 4);
}

// Slots of the DL TDD period with at least @p n UL symbols.
int
tdd_ul_slots(const NrCell *cell, int n)
{
    int h = 0;
    for (int s = 0; s < cell->tdd.dl_period; s++)
        h += cell->tdd.ul_symbs[s] >= n;
    return h;
}

// A period in slots, in TDD converted to the slots that can carry PUCCH.
int
pucch_period(const NrCell *cell, int p, int h)
{
    // FDD periods pass through unchanged. In TDD the period is scaled by the share of usable slots
    // and rounded up: 40 slots with h = 2 out of 10 become 8 occasions.
    if (!cell->is_tdd || cell->tdd.dl_period <= 0)
        return p;
    return div_up((int64_t)p * h, cell->tdd.dl_period);
}

bool
any_multi_csi(const NrCell *cell)
{
    for (int b = 0; b < cell->ul_bwp_count; b++)
        if (cell->ul_bwp[b].pucch.multi_csi)
            return true;
    return false;
}

// The capacity report's text, written through @p out.
struct Out {
    // A buffer takes precedence over the log; with neither set, the text is dropped.
    char *buf;
    size_t size, len;
    LogCtx *log;
    // One call is limited to 255 characters by the local buffer.
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(tmp, sizeof(tmp), fmt, ap);
        va_end(ap);
        if (buf) {
            const int n = snprintf(buf + len, size - len, "%s", tmp);
            // snprintf returns the length it wanted to write, so the total is capped at size - 1,
            // where the terminator sits. With size 10, len 6 and 8 more characters, len becomes 9
            // and later lines add nothing. This needs a size above zero.
            if (n > 0)
                len = len + (size_t)n < size ? len + (size_t)n : size - 1;
        } else if (log) {
            lte_log_header(log, "%s", tmp);
        }
    }
};

int
capacity(NrCell *cell, Out *o)
{
    // Leaves before ul_bwp[0] is used as the reference BWP below.
    if (cell->ul_bwp_count <= 0)
        return 0;
    const NrPucchCellCfg *c = &cell->pucch;
    const NrUlBwp *b0 = &cell->ul_bwp[0];
    const int n = 20 << cell->ul_mu;
    int b = 0, a = 0;
    for (int s = 0; s < n; s++) {
        // b counts slots with room for the PUCCH region and a counts slots with enough DL symbols
        // for PDCCH. In FDD both equal n.
        b += !cell->is_tdd || cell->tdd.ul_symbs[s] >= c->region_len;
        a += !cell->is_tdd || cell->tdd.dl_symbs[s] >= cell->pdcch_symb_threshold;
    }
    const int y = c->short_rsc_per_prb > 0 ? c->short_rsc_per_prb : 1;
    const int v = c->long_mux_per_prb > 0 ? c->long_mux_per_prb : 1;
    int64_t rb_an = 0;
    for (int i = 0; i < cell->ul_bwp_count; i++) {
        const NrBwpPucch *p = &cell->ul_bwp[i].pucch;
        // Unlike the per-UE shares below, the HARQ-ACK pools are a fixed cost summed over every UL
        // BWP. Eight short resources at 3 per PRB cost 2731, or about 2.667 RB.
        rb_an += div_up((int64_t)1024 * p->short_pucch_an_rsc_count, y) +
                 div_up((int64_t)1024 * c->long_n_prb * p->long_pucch_an_rsc_count, v);
    }
    const int64_t rb_sr = cell->sr_period > 0 && b > 0
                                  ? div_up((int64_t)1024 * n, (int64_t)cell->sr_period * y * b)
                                  : 0;
    // CSI reports on PUCCH: the long format's CSI PRBs; without them the
    // long format's PRB count stands for the per-report PRB count.
    int64_t csi_w = 0;
    int last_prb = 0, n_csi = 0;
    for (int i = 0; i < cell->csi.n_report; i++) {
        const NrCsiReport *r = &cell->csi.report[i];
        if (!r->periodic || r->period <= 0 || r->ul_bwp_id != b0->bwp_id)
            continue;
        const int prb = c->long_n_prb_csi ? c->long_n_prb_csi : c->long_n_prb;
        // Multiplying before dividing keeps precision: 2 PRBs every 80 slots weigh 8.
        csi_w += (int64_t)prb * 320 / r->period;
        last_prb = prb;
        n_csi++;
    }
    // Dividing by b instead of n concentrates the load in the slots that carry PUCCH. A weight of
    // 8 with n = 20, b = 4 and v = 1 gives 128, or 0.125 RB per UE.
    const int64_t rb_csi = b > 0 ? div_up((int64_t)1024 * n * csi_w, (int64_t)b * v * 320) : 0;
    const int rb_pucch = b0->pucch.n_rb_max;
    // Without SR or CSI there is no per-UE cost to divide by, so no UE figure is printed.
    if (rb_sr + rb_csi > 0) {
        int64_t ues = ((int64_t)1024 * rb_pucch - rb_an) / (rb_sr + rb_csi);
        // The HARQ-ACK pools alone may exceed the region, which would make the count negative. The
        // result is then rounded down to a multiple of ten, so 137 is shown as 130.
        if (ues < 0)
            ues = 0;
        ues -= ues % 10;
        o->line("# PUCCH capacity: ~%d UEs (RB_PUCCH=%d RB_an=%0.3f RB_sr/UE=%0.3f "
                "RB_csi/UE=%0.3f)\n",
                (int)ues, rb_pucch, rb_an / 1024.0, rb_sr / 1024.0, rb_csi / 1024.0);
    }
    if (n_csi > 0) {
        // Tests whether the region holds the HARQ-ACK pools plus the share of one CSI report.
        const double need = (rb_an + 1024.0 * last_prb / v) / 1024.0;
        if (rb_pucch < (int)ceil(need)) {
            o->line("# PUCCH capacity: CSI allocation might fail: RB_an+csi=%.3f\n", need);
            fprintf(stderr, "Warning, PUCCH CSI allocation might fail; change PUCCH formats, lower "
                            "long_pucch_an_rsc_count or increase pucch.n_rb_max\n");
        }
    }
    // SRS.
    const NrBwpSrs *srs = &b0->srs;
    const NrSrsAllocator *al = &srs->alloc;
    int64_t per_ue = 0;
    // Counts how many of the allocator's narrowest units a wider SRS resource covers, by
    // multiplying the split factors of the levels between them. Factors 2 and 3 give 6; a resource
    // already at the allocator's level gives 1. The limit on k keeps the index within the four
    // levels.
    auto hops = [&](const NrSrsResourceCfg *r) {
        int h = 1;
        for (int k = r->b_srs + 1; k <= al->b_srs && k < 4; k++)
            h *= nr_srs_bw_config[al->c_srs][k][1];
        return h;
    };
    const int al_period = al->period > 0 ? al->period : 1;
    // Automatic sets take precedence; the explicit resource sets are counted only when there are
    // none.
    if (srs->srs_auto_set_count > 0) {
        for (int i = 0; i < srs->srs_auto_set_count; i++) {
            const NrSrsAutoSet *s = &srs->auto_sets[i];
            if (s->res_type != NR_SRS_PERIODIC || s->period <= 0)
                continue;
            const int mult = s->usage == NR_SRS_USAGE_NON_CODEBOOK        ? srs->ncb_rsc_count
                             : s->usage == NR_SRS_USAGE_ANTENNA_SWITCHING ? 2
                                                                          : 1;
            // The cost is the number of units one UE takes in an allocator period. One hop, a
            // multiplier of 2, an allocator period of 160 and a set period of 40 give 8.
            per_ue += (int64_t)hops(&s->res) * mult * al_period / s->period;
        }
    } else {
        for (int i = 0; i < srs->n_sets; i++) {
            const NrSrsResourceSet *s = &srs->sets[i];
            if (s->res_type != NR_SRS_PERIODIC)
                continue;
            for (int k = 0; k < s->n_res; k++) {
                const NrSrsResourceCfg *r = &srs->res[s->res_idx[k]];
                if (r->period > 0)
                    per_ue += (int64_t)hops(r) * al_period / r->period;
            }
        }
    }
    if (per_ue > 0 && al->n_srs > 0) {
        int ues = (int)(al->n_srs / per_ue);
        ues -= ues % 10;
        o->line("# SRS capacity: ~%d UEs (N_SRS=%d N_SRS/UE=%d)\n", ues, al->n_srs, (int)per_ue);
    }
    // Both figures are averages over all n slots. With 15 of 20 slots usable and 4 PDCCH per slot,
    // the first is 3.0. The second counts the short HARQ-ACK pool of the first BWP only.
    o->line("# Scheduling capacity: ~%0.1f PDCCH/slot ~%0.1f AN/slot\n",
            (double)a * cell->pdcch_per_slot_max / n,
            (double)b * b0->pucch.short_pucch_an_rsc_count / n);
    return 0;
}

} // namespace

// Widens each BWP's need by room for the other BWPs. With hopping, each gets the full sum rounded
// up to even; without it, its own need plus half of the others'. Needs of 4 and 3 give 8 and 8
// with hopping, 6 and 5 without. Limiting the result to the BWP width is left to the caller.
void
nr_pucch_region_spread(const int *need, int n, int hopping, int *out)
{
    int sum = 0;
    for (int b = 0; b < n; b++)
        sum += need[b];
    for (int b = 0; b < n; b++)
        out[b] = hopping ? sum + (sum & 1) : need[b] + div_up(sum - need[b], 2);
}

// Reads the TDD pattern, SRS symbols, CSI reports, PDCCH limits and HARQ timing of the cell, so
// these must be in place first. Without auto mode it changes nothing.
void
nr_cell_pucch_auto(NrCell *cell)
{
    NrPucchCellCfg *c = &cell->pucch;
    if (!c->auto_mode || cell->ul_bwp_count <= 0)
        return;
    const int slots20 = 20 << cell->ul_mu;

    // 1. Symbols.
    const int m = cell->is_tdd ? cell->tdd.ul_symbs_max : 14;
    const int g = c->ul_tx_switch_gap;
    int srs_max = 0;
    // Only slots with the full UL symbol count matter for TDD, since shorter ones do not set the
    // region length.
    for (int s = 0; s < slots20; s++)
        if (!cell->is_tdd || cell->tdd.ul_symbs[s] == m)
            srs_max = max_i(srs_max, cell->srs.symbols[s]);
    // f symbols are left out at the start and e at the end. The gap overlaps the non-UL symbols
    // and the SRS instead of adding to them: m = 12, g = 1 and one SRS symbol give f = 2, e = 1
    // and 11 PUCCH symbols.
    const int f = max_i(14 - m, g);
    const int e = max_i(g, srs_max);
    const int n_symb = 14 - f - e;
    if (n_symb < 1)
        config_error_exit("Cell 0x%x: no UL symbol left for PUCCH after the SRS and UL Tx "
                          "switching symbols",
                          cell->cell_common.cell_id);

    // 2, 3. CSI and HARQ-ACK payloads.
    const int carriers = cell->cell_common.scell_count + 1;
    int z = 0;
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        const NrUlBwp *w = &cell->ul_bwp[b];
        int zb = 0;
        for (int i = 0; i < cell->csi.n_report; i++) {
            const NrCsiReport *r = &cell->csi.report[i];
            if (!r->periodic || r->ul_bwp_id != w->bwp_id)
                continue;
            // With multi_csi the reports can fall into one PUCCH, so their sizes add up; otherwise
            // the largest one decides. The worst BWP then sets z for the whole cell.
            zb = w->pucch.multi_csi ? zb + report_bits(r) : max_i(zb, report_bits(r));
        }
        z = max_i(z, zb);
    }
    // Kept at 1 or more because it is a divisor for TDD; FDD does not use the value.
    const int h = max_i(1, tdd_ul_slots(cell, n_symb));
    int a;
    if (cell->is_tdd) {
        int d = 0;
        for (int s = 0; s < cell->tdd.dl_period; s++)
            d += cell->tdd.dl_symbs[s] >= cell->pdsch.min_dl_symbs;
        // The acknowledgements of all DL slots are shared among the usable UL slots: 7 DL slots
        // over 2 give 4 bits, and two carriers double that to 8.
        a = div_up(d, h);
    } else if (cell->redcap.half_duplex) {
        a = div_up(cell->redcap.dl_k1_max, cell->harq.k_min > 0 ? cell->harq.k_min : 1);
    } else {
        a = 1;
    }
    a = max_i(a, 1) * carriers;
    if (any_multi_csi(cell))
        z *= carriers;

    // 4. Robustness of the initial BWP.
    const NrPucchAuto *au = &cell->ul_bwp[0].pucch.auto_cfg;
    // k_rate is the code rate index handed to the PUCCH helpers. Level 1 only lowers it, while any
    // level above that also turns on BPSK and extra DMRS and uses two-symbol short formats when
    // the region has more than 3 symbols.
    int k_rate, bpsk = 0, dmrs = 0, j = 1;
    if (au->robustness == 0) {
        k_rate = 5;
    } else if (au->robustness == 1) {
        k_rate = 2;
    } else {
        k_rate = 1;
        bpsk = dmrs = 1;
        j = n_symb > 3 ? 2 : 1;
    }
    const int hop = au->freq_hopping;

    // 5. Formats.
    enum {
        F02,
        F13,
        F14
    } kind;
    int occ = 0;
    // Tries the longer cover code first, because its length becomes the number of UEs sharing a
    // PRB. Zero means that CSI plus HARQ-ACK fits with neither length.
    auto f4_occ = [&]() {
        if (nr_pucch_uci_fits(4, k_rate, 1, n_symb, dmrs, hop, bpsk, 4, z + a))
            return 4;
        if (nr_pucch_uci_fits(4, k_rate, 1, n_symb, dmrs, hop, bpsk, 2, z + a))
            return 2;
        return 0;
    };
    switch (au->formats) {
    case NR_PUCCH_AUTO_FORMAT_0_AND_2:
        kind = F02;
        break;
    case NR_PUCCH_AUTO_FORMAT_1_AND_3:
        kind = F13;
        break;
    case NR_PUCCH_AUTO_FORMAT_1_AND_4:
        kind = F14;
        occ = f4_occ();
        // An explicit request for format 4 has no fallback and ends the program, unlike the
        // automatic choice below.
        if (!occ) {
            fprintf(stderr,
                    "PUCCH format 4 can not be allocated with current parameters and estimated "
                    "CSI report size %d, HARQ A/N report size %d\n",
                    z, a);
            exit(1);
        }
        break;
    default:
        if (m < 14 || n_symb <= 5 || (au->robustness == 2 && n_symb <= 3)) {
            kind = F02;
        } else {
            const int pz = nr_pucch_get_n_prb(3, k_rate, 16, n_symb, dmrs, hop, bpsk, z);
            const int pza = nr_pucch_get_n_prb(3, k_rate, 16, n_symb, dmrs, hop, bpsk, z + a);
            kind = F13;
            // Format 4 is tried only when format 3 would need a single PRB both with and without
            // HARQ-ACK. If no cover code fits, format 3 stays selected.
            if (pz == 1 && pza == 1) {
                occ = f4_occ();
                if (occ)
                    kind = F14;
            }
        }
        break;
    }

    // 6, 7. The cell PUCCH settings.
    int payload;
    c->region_len = (uint8_t)n_symb;
    c->f02_min_start = (uint8_t)f;
    if (kind == F02) {
        c->short_f1 = 0;
        c->f0.n_symb = (uint8_t)j;
        // Neighboring identities get cyclic shifts 0, 4 or 8: identity 101 has remainder 2 and
        // uses 8.
        c->f0.initial_cs = (uint8_t)((cell->n_id_cell % 3) * 4);
        // Hopping needs two symbols, one for each position, so a one-symbol format turns it off
        // whatever the setting.
        c->f0.freq_hopping = (uint8_t)(j == 2 && hop);
        c->f0.sr_threshold = j == 1 ? 1.1f : -0.6f;
        c->long_format = 2;
        c->f2.n_symb = (uint8_t)j;
        c->f2.freq_hopping = c->f0.freq_hopping;
        c->f2.max_code_rate = (uint8_t)k_rate;
        c->simultaneous_harq_ack_csi = 0;
        c->long_n_prb = (uint8_t)nr_pucch_get_n_prb(2, k_rate, 16, j, 0, c->f2.freq_hopping, 0, a);
        c->long_n_prb_csi =
                (uint8_t)nr_pucch_get_n_prb(2, k_rate, 16, j, 0, c->f2.freq_hopping, 0, z);
        // Short formats are stacked in time inside the region: 13 symbols hold 6 two-symbol
        // resources in a PRB.
        c->short_rsc_per_prb = c->long_mux_per_prb = (uint8_t)(n_symb / j);
        // HARQ-ACK and CSI are not combined in this layout, so only the acknowledgement bits count
        // for the long pool.
        payload = a;
    } else {
        c->short_f1 = 1;
        c->f1.start_symb = (uint8_t)f;
        c->f1.n_symb = (uint8_t)n_symb;
        c->f1.freq_hopping = (uint8_t)hop;
        c->f1.n_cs = 3;
        // A second cover code needs at least 8 symbols and a rate index of 2 or more. It doubles
        // the resources per PRB from 3 to 6.
        c->f1.n_occ = (uint8_t)(k_rate >= 2 && n_symb >= 8 ? 2 : 1);
        c->f1.n_rsc_per_prb = (uint8_t)(c->f1.n_cs * c->f1.n_occ);
        // The sum f + e is the number of symbols lost from 14, so the threshold rises by 0.5 for
        // each: one lost symbol gives -7.4.
        c->f1.sr_threshold = (float)((f + e) * 0.5 - 10.9 + 3);
        c->short_rsc_per_prb = c->f1.n_rsc_per_prb;
        c->simultaneous_harq_ack_csi = 1;
        if (kind == F13) {
            c->long_format = 3;
            c->f3.bpsk = (uint8_t)bpsk;
            c->f3.add_dmrs = (uint8_t)dmrs;
            c->f3.start_symb = (uint8_t)f;
            c->f3.n_symb = (uint8_t)n_symb;
            c->f3.freq_hopping = (uint8_t)hop;
            c->f3.max_code_rate = (uint8_t)k_rate;
            // Acknowledgements travel with CSI here, so the HARQ-ACK resources are sized for both
            // payloads and the CSI resources for CSI alone.
            c->long_n_prb =
                    (uint8_t)nr_pucch_get_n_prb(3, k_rate, 16, n_symb, dmrs, hop, bpsk, z + a);
            c->long_n_prb_csi =
                    (uint8_t)nr_pucch_get_n_prb(3, k_rate, 16, n_symb, dmrs, hop, bpsk, z);
            c->long_mux_per_prb = 1;
        } else {
            c->long_format = 4;
            c->f4.bpsk = (uint8_t)bpsk;
            c->f4.add_dmrs = (uint8_t)dmrs;
            c->f4.occ_len = (uint8_t)occ;
            c->f4.start_symb = (uint8_t)f;
            c->f4.n_symb = (uint8_t)n_symb;
            c->f4.freq_hopping = (uint8_t)hop;
            c->f4.max_code_rate = (uint8_t)k_rate;
            c->long_n_prb = c->long_n_prb_csi = 1;
            c->long_mux_per_prb = (uint8_t)occ;
        }
        payload = z + a;
    }

    // 9, 10. Pools and PUCCH RBs per BWP.
    const int pmax = max_i(cell->pdcch_per_slot_max, 1);
    const int t_sr = cell->sr_period > 0 ? pucch_period(cell, cell->sr_period, h) : 0;
    const int y = max_i(c->short_rsc_per_prb, 1);
    const int v = max_i(c->long_mux_per_prb, 1);
    const int p = c->long_n_prb, p_csi = c->long_n_prb_csi;
    int need_rb[NR_MAX_UL_BWP] = {0};
    int sum = 0;
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        NrUlBwp *w = &cell->ul_bwp[b];
        NrBwpPucch *pc = &w->pucch;
        const int u = max_i(pc->auto_cfg.ue_count, 1);
        // The pool covers three quarters of the UEs expected in a slot, which is half the UE count
        // limited by the PDCCH rate. For 20 UEs and 4 PDCCH, min(10, 4) is 4 and q becomes 3.
        const int q = max_i(div_up(3 * min_i(div_up(u, 2), pmax), 4), 1);
        const int s = max_i(2, q);
        int l;
        // One or two bits fit the short formats, so a single long resource is enough.
        if (payload < 3) {
            l = 1;
            pc->ue_long_pucch_an_rsc_count = 1;
        } else {
            // A long resource is shared by up to 4 of the q groups: 100 UEs with 16 PDCCH give q =
            // 12, and 12 / 4 makes 3 resources.
            l = div_up(q, min_i(div_up(u, q), 4));
            pc->ue_long_pucch_an_rsc_count = (uint8_t)min_i(l, 4);
        }
        pc->short_pucch_an_rsc_count = s;
        pc->long_pucch_an_rsc_count = l;
        pc->ue_short_pucch_an_rsc_count = (uint8_t)min_i(s, 8);
        pc->ue_pucch_an_rsc_count =
                (uint8_t)(pc->ue_short_pucch_an_rsc_count + pc->ue_long_pucch_an_rsc_count);
        int64_t w320 = 0;
        for (int i = 0; i < cell->csi.n_report; i++) {
            const NrCsiReport *r = &cell->csi.report[i];
            if (!r->periodic || r->ul_bwp_id != w->bwp_id || r->period <= 0)
                continue;
            w320 += 320 / max_i(pucch_period(cell, r->period, h), 1);
            // With multi_csi one transmission already carries all reports, since z sums them, so
            // counting the first matching report is enough. Otherwise each report counts, and the
            // total is multiplied by the carriers.
            if (pc->multi_csi)
                break;
        }
        if (!pc->multi_csi)
            w320 *= carriers;
        const bool initial =
                b == 0 || (cell->redcap.configured && w->bwp_id == cell->redcap.initial_ul_bwp);
        const int x = initial ? cell->ul_bwp[0].pucch.common_an_rsc_count : 0;
        // Without an SR period the short pool alone sets the short RBs.
        const int sr_rbs =
                t_sr > 0 ? div_up((int64_t)u + (int64_t)s * t_sr, (int64_t)y * t_sr) : div_up(s, y);
        const int need = x + sr_rbs +
                         div_up((int64_t)p * l * 320 + (int64_t)u * p_csi * w320, (int64_t)v * 320);
        // Lower bound with whole PRBs for each kind of resource. When l is below v, a shared PRB
        // has a free place for CSI, so the larger of the two sizes suffices; otherwise both are
        // needed.
        const int floor_rb = div_up(s, y) + div_up(x, 2) + (l < v ? max_i(p, p_csi) : p + p_csi);
        need_rb[b] = max_i(need, floor_rb);
        sum += need_rb[b];
    }
    // 11. Every BWP's region holds the others' resources too.
    int spread[NR_MAX_UL_BWP];
    // Runs after the loop because each region depends on the needs of all BWPs.
    nr_pucch_region_spread(need_rb, cell->ul_bwp_count, hop, spread);
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        NrUlBwp *w = &cell->ul_bwp[b];
        int rb = spread[b];
        if (2 * rb > w->rb_count)
            fprintf(stderr,
                    "Warning: cell 0x%x, BWP %d: PUCCH control region may occupy a large "
                    "fraction of the BWP (%.2f)\n",
                    cell->cell_common.cell_id, w->bwp_id, (double)sum / w->rb_count);
        // The region cannot be wider than its BWP, so the need is cut here after the warning.
        if (rb > w->rb_count)
            rb = w->rb_count;
        w->pucch.n_rb_max = (uint16_t)rb;
    }
}

void
nr_cell_pucch_capacity_report(NrCell *cell)
{
    Out o = {nullptr, 0, 0, cell->cell_common.log};
    if (o.log)
        capacity(cell, &o);
}

int
nr_pucch_capacity_text(NrCell *cell, char *buf, size_t size)
{
    // Returning early leaves buf untouched and keeps size - 1 in Out::line from wrapping.
    if (!size)
        return 0;
    // Makes the result an empty string when the cell has no UL BWP and no line is written.
    buf[0] = 0;
    Out o = {buf, size, 0, nullptr};
    capacity(cell, &o);
    return (int)o.len;
}
