// PUCCH occupancy grid of an NR cell and its resource pools: the grid over
// pucch_alloc_period slots and all UL RBs (SRS symbols and reserved PRBs
// blocked), the one allocator nr_pucch_rsc_alloc(), the common resources of
// TS 38.213 Table 9.2.1-1, the HARQ-ACK pools of every UL BWP and the
// BWP-switch resource shared by the BWPs.
#include "enb/nr_cell/nr_pucch_grid.h"

#include "nr_cell_priv.h"

#include "common/rnd.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// TS 38.213 Table 9.2.1-1: format, first symbol, symbols, PRB offset (-1:
// floor(N_BWP / 4)), initial cyclic shift count.
struct CommonRow {
    // In every row first + n_symb is 14, so a common resource runs to the end of the slot. That is
    // why nr_pucch_common_rsc_alloc() only has to compare first with the PUCCH region.
    uint8_t format, first, n_symb;
    int8_t offset;
    uint8_t n_cs;
};
// The row number is the configured common index, so the order is fixed. Only the last row uses the
// -1 offset, which is resolved against the size of the BWP.
const CommonRow common_rows[16] = {
        {0, 12, 2, 0, 2}, {0, 12, 2, 0, 3}, {0, 12, 2, 3, 3}, {1, 10, 4, 0, 2},
        {1, 10, 4, 0, 4}, {1, 10, 4, 2, 4}, {1, 10, 4, 4, 4}, {1, 4, 10, 0, 2},
        {1, 4, 10, 0, 4}, {1, 4, 10, 2, 4}, {1, 4, 10, 4, 4}, {1, 0, 14, 0, 2},
        {1, 0, 14, 0, 4}, {1, 0, 14, 2, 4}, {1, 0, 14, 4, 4}, {1, 0, 14, -1, 4},
};

// Does not return, so callers go on using the pointer without a further check.
[[noreturn]] void
grid_oom()
{
    config_error_exit("NR cell: out of memory");
}

// Bit s stands for symbol s, the layout of `used` in the grid: start 12 with 2 symbols gives
// 0x3000. An empty or negative length gives 0, which overlaps nothing and avoids a negative shift.
uint16_t
symb_mask(int start, int n)
{
    if (n <= 0)
        return 0;
    return (uint16_t)(((1u << n) - 1) << start);
}

// Time parameters of a format from the cell's PUCCH settings.
struct FmtParams {
    int start; ///< first symbol, or the lowest start of a searched start
    int n_symb;
    // The configured flag only. An allocation placed on a single edge still does not hop.
    int hopping;
    int n_mux;  ///< multiplexing indices (formats 1 and 4), else 0
    int search; ///< formats 0 and 2: the start is searched
};

// Returns false unless the format is the one short or the one long format the cell is configured
// with. Values are read at each call, so nr_pucch_grid_init() has to shorten formats 1, 3 and 4
// before the first allocation.
bool
format_params(const NrCell *cell, int format, FmtParams *f)
{
    const NrPucchCellCfg *c = &cell->pucch;
    memset(f, 0, sizeof(*f));
    if (format == 0 || format == 1) {
        if ((format == 1) != (c->short_f1 != 0))
            return false;
    } else if (format != c->long_format) {
        return false;
    }
    switch (format) {
    case 0:
        f->start = c->f02_min_start;
        f->n_symb = c->f0.n_symb;
        f->hopping = c->f0.freq_hopping;
        f->search = 1;
        break;
    case 1:
        f->start = c->f1.start_symb;
        f->n_symb = c->f1.n_symb;
        f->hopping = c->f1.freq_hopping;
        // One index per pair of orthogonal code and cyclic shift; nr_pucch_rsc_alloc() splits it
        // up again with % and / by n_cs.
        f->n_mux = c->f1.n_occ * c->f1.n_cs;
        break;
    case 2:
        f->start = c->f02_min_start;
        f->n_symb = c->f2.n_symb;
        f->hopping = c->f2.freq_hopping;
        f->search = 1;
        break;
    case 3:
        f->start = c->f3.start_symb;
        f->n_symb = c->f3.n_symb;
        f->hopping = c->f3.freq_hopping;
        break;
    default:
        f->start = c->f4.start_symb;
        f->n_symb = c->f4.n_symb;
        f->hopping = c->f4.freq_hopping;
        f->n_mux = c->f4.occ_len;
        break;
    }
    // In automatic mode the symbol counts are still zero, and this is where such a cell is
    // refused.
    return f->n_symb > 0;
}

// The slot's SRS symbol count.
int
srs_symbols(const NrCell *cell, int slot)
{
    // The SRS pattern covers 20 ms while the grid may be longer, so the slot wraps: at ul_mu 1
    // there are 40 entries and slot 45 reads entry 5.
    return cell->srs.symbols[slot % (20 << cell->ul_mu)];
}

} // namespace

// The grid is stored slot by slot, with n_rb_ul entries each. Nothing is range-checked: slot must
// be below pucch_alloc_period and rb below n_rb_ul.
NrPucchGridEntry *
nr_pucch_grid_entry(NrCell *cell, int slot, int rb)
{
    return &cell->pucch_grid[(size_t)slot * cell->n_rb_ul + (size_t)rb];
}

// Resources may share a PRB through multiplexing only if their codes are equal, meaning same
// format, length and hop. Format 1 with 14 symbols gives 0x2e without hopping, 0x0e for the first
// hop and 0x1e for the second. The length keeps the code non-zero for formats 1 and 4, so 0 in the
// grid can mean that no such resource starts there.
int
nr_pucch_hop_code(int format, int n_symb, int hopping, int hop)
{
    int code = (format == 1 || format == 4) ? n_symb : 0;
    if (format == 4)
        code += 0x40;
    if (!hopping)
        code += 0x20;
    else if (hop)
        code += 0x10;
    return code;
}

// First-fit search over PRB positions from the BWP edges inwards and, at each position, over slot
// offsets. The first place that is free in every repetition is marked in the grid and described in
// r. It returns -1 without touching r or the grid when nothing fits, so callers decide whether
// that is fatal. The grid must have been built by nr_pucch_grid_init().
int
nr_pucch_rsc_alloc(NrCell *cell, const NrUlBwp *bwp, NrPucchRsc *r, int period, int format,
                   const uint8_t *excl, int n_prb, int placement)
{
    // The invariants, in the cell's own terms.
    struct {
        int pucch_alloc_period, is_tdd, ul_tdd_period;
    } v = {cell->pucch_alloc_period, cell->is_tdd, cell->tdd.ul_period};
    const auto *s = &v;
    TVK_ASSERT(period > 0);
    TVK_ASSERT((s->pucch_alloc_period % period) == 0);
    // With a period that is a multiple of the TDD period, all repetitions fall on the same slot of
    // the TDD pattern. Checking the flag of slot k alone is then enough further down.
    TVK_ASSERT(!s->is_tdd || period == 1 || (period % s->ul_tdd_period) == 0);

    FmtParams f;
    if (!format_params(cell, format, &f))
        return -1;
    // Only formats 2 and 3 can span several PRBs, so the caller's count is ignored for the others.
    if (format != 2 && format != 3)
        n_prb = 1;
    if (n_prb < 1)
        return -1;
    const int n_rb_pucch = bwp->pucch.n_rb_max;
    if (n_rb_pucch <= 0)
        return -1;
    // Hopping needs both edges of the BWP. A one-edge placement keeps the whole resource on one
    // PRB range even if the format is configured to hop.
    const int two_hops = placement == NR_PUCCH_PLACE_BOTH && f.hopping;
    const int bwp_start = bwp->rb_start, bwp_end = bwp->rb_start + bwp->rb_count;
    const int alloc_period = cell->pucch_alloc_period;

    for (int i = 0; i < n_rb_pucch; i++) {
        // Positions move inwards one PRB for every two steps. In a BWP of PRBs 0 to 50 with n_prb
        // = 1, i = 0 and 1 give lower 0 and upper 50, i = 2 and 3 give 1 and 49.
        const int lower = bwp_start + i / 2;
        const int upper = bwp_end - i / 2 - n_prb;
        // In a narrow BWP a wide resource can stick out at either side, so such positions are
        // skipped.
        if (upper < bwp_start || lower + n_prb > bwp_end)
            continue;
        int prb0, prb1;
        if (placement == NR_PUCCH_PLACE_LOWER) {
            prb0 = prb1 = lower;
        } else if (placement == NR_PUCCH_PLACE_UPPER) {
            prb0 = prb1 = upper;
        } else if (two_hops) {
            // Odd steps swap the two ends. The pair 0 and 50 is thus used once starting low and
            // once starting high, which fills the first and second hop on both edges.
            prb0 = (i & 1) ? upper : lower;
            prb1 = (i & 1) ? lower : upper;
        } else {
            prb0 = prb1 = (i & 1) ? upper : lower;
        }
        // With period 1 the only offset is 0 and the resource exists in each flagged slot. With a
        // longer period it exists in slots k, k + period and so on.
        for (int k = 0; k < period; k++) {
            // excl, when given, needs one entry per slot offset of the period; a non-zero entry
            // bars that offset.
            if (excl && excl[k])
                continue;
            if (period != 1 && !cell->pucch_slot_flag[k])
                continue;
            int start = f.start;
            // One bit per multiplexing index still available, so n_mux = 6 starts as 0x3f. Indices
            // in use are cleared below.
            uint32_t free_mux = f.n_mux ? (1u << f.n_mux) - 1 : 0;
            bool fits = true;
            if (f.search && f.n_symb == 1) {
                // Starts with all symbols from the lowest start to the slot end and removes those
                // used in any repetition or PRB. What remains is free everywhere, and the lowest
                // remaining bit becomes the start.
                uint16_t free = symb_mask(f.start, 14 - f.start);
                for (int t = k; t < alloc_period && free; t += period) {
                    if (period == 1 && !cell->pucch_slot_flag[t])
                        continue;
                    for (int p = 0; p < n_prb; p++)
                        free &= (uint16_t)~nr_pucch_grid_entry(cell, t, prb0 + p)->used;
                }
                fits = free != 0;
                if (fits)
                    start = __builtin_ctz(free);
            } else if (f.search) {
                fits = false;
                // Two-symbol resources start on even symbols only, so a minimum start of 5 is
                // rounded up to 6 and the last candidate is 12.
                for (int c = f.start + (f.start & 1); c + 1 <= 13 && !fits; c += 2) {
                    bool ok = true;
                    for (int t = k; t < alloc_period && ok; t += period) {
                        if (period == 1 && !cell->pucch_slot_flag[t])
                            continue;
                        for (int p = 0; p < n_prb && ok; p++) {
                            const uint16_t u0 = nr_pucch_grid_entry(cell, t, prb0 + p)->used;
                            const uint16_t u1 = nr_pucch_grid_entry(cell, t, prb1 + p)->used;
                            // The first symbol is tested on the first hop's PRBs and the second on
                            // the second hop's. Without hopping both are the same PRBs.
                            ok = !((u0 >> c) & 1) && !((u1 >> (c + 1)) & 1);
                        }
                    }
                    if (ok) {
                        fits = true;
                        start = c;
                    }
                }
            } else {
                const int n_hops = two_hops ? 2 : 1;
                for (int h = 0; h < n_hops && fits; h++) {
                    // The first hop takes the smaller half when the length is odd: 13 symbols
                    // split into 6 and 7. The marking code below must split in the same way.
                    const int hs = n_hops == 2 && h ? f.start + f.n_symb / 2 : f.start;
                    const int hl =
                            n_hops == 2 ? (h ? f.n_symb - f.n_symb / 2 : f.n_symb / 2) : f.n_symb;
                    const uint16_t m = symb_mask(hs, hl);
                    const int code = nr_pucch_hop_code(format, f.n_symb, n_hops == 2, h);
                    const int prb = h ? prb1 : prb0;
                    for (int t = k; t < alloc_period && fits; t += period) {
                        if (period == 1 && !cell->pucch_slot_flag[t])
                            continue;
                        for (int p = 0; p < n_prb && fits; p++) {
                            const NrPucchGridEntry *e = nr_pucch_grid_entry(cell, t, prb + p);
                            // A code at the hop's first symbol shows that multiplexed resources
                            // already live here. Their symbols are marked as used, so the overlap
                            // test has to be bypassed for sharing to work, and the codes are
                            // compared instead.
                            if (f.n_mux && e->hop_code[hs]) {
                                if (e->hop_code[hs] != code)
                                    fits = false;
                                else
                                    free_mux &= ~(uint32_t)e->mux_mask[hs];
                            } else if (e->used & m) {
                                fits = false;
                            }
                        }
                    }
                }
                // Besides rejecting a full PRB, this protects __builtin_ctz() below, whose result
                // is undefined for 0.
                if (f.n_mux && free_mux == 0)
                    fits = false;
            }
            if (!fits)
                continue;

            // Mark the grid.
            const int m_idx = f.n_mux ? __builtin_ctz(free_mux) : -1;
            // For formats 0 and 2 a second hop exists only with two symbols; halving a single
            // symbol would leave the first hop empty.
            const int n_hops = (f.search ? (f.n_symb == 2 && two_hops) : two_hops) ? 2 : 1;
            const int len = f.n_symb;
            // Visits exactly the slots tested above, so that nothing is reserved unchecked or
            // checked without being reserved.
            for (int t = k; t < alloc_period; t += period) {
                if (period == 1 && !cell->pucch_slot_flag[t])
                    continue;
                for (int h = 0; h < n_hops; h++) {
                    int hs, hl;
                    if (n_hops == 1) {
                        hs = start;
                        hl = len;
                    } else {
                        hs = h ? start + len / 2 : start;
                        hl = h ? len - len / 2 : len / 2;
                    }
                    const int prb = h ? prb1 : prb0;
                    // Without two hops a searched two-symbol start keeps
                    // both symbols on hop 0's PRB.
                    const uint16_t m = symb_mask(hs, hl);
                    const int code = nr_pucch_hop_code(format, f.n_symb, n_hops == 2, h);
                    for (int p = 0; p < n_prb; p++) {
                        NrPucchGridEntry *e = nr_pucch_grid_entry(cell, t, prb + p);
                        e->used |= m;
                        if (f.n_mux) {
                            // The first user of the PRB stores the code that later ones must
                            // match; each user then adds its own index bit.
                            if (!e->hop_code[hs])
                                e->hop_code[hs] = (uint8_t)code;
                            e->mux_mask[hs] |= (uint16_t)(1u << m_idx);
                        }
                    }
                }
            }

            // Cleared only after a fit is found. Fields that do not apply to the format, such as
            // occ_idx for format 0, therefore read as 0.
            memset(r, 0, sizeof(*r));
            r->allocated = 1;
            r->format = (uint8_t)format;
            r->period = period;
            r->slot_offset = k;
            r->hopping = (uint8_t)(n_hops == 2);
            r->prb[0] = (uint16_t)prb0;
            // Without hopping the second entry repeats the first, so a reader can use either.
            r->prb[1] = (uint16_t)(n_hops == 2 ? prb1 : prb0);
            r->start_symb = (uint8_t)start;
            r->n_symb = (uint8_t)len;
            r->n_prb = (uint8_t)n_prb;
            r->mux_idx = NR_PUCCH_MUX_NONE;
            if (format == 0) {
                // The shift moves on with the position i, modulo the 12 shifts: a base of 10 at i
                // = 3 gives 1.
                r->initial_cs = (uint8_t)((cell->pucch.f0.initial_cs + i) % 12);
            } else if (format == 1) {
                // Row n_cs holds shifts spread evenly over 12. Rows 0 and 1 only pad the table so
                // that n_cs, which the parser limits to 2 to 4, can index it directly.
                static const uint8_t cs_tab[5][4] = {
                        {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 6, 0, 0}, {0, 4, 8, 0}, {0, 3, 6, 9}};
                const int n_cs = cell->pucch.f1.n_cs;
                r->mux_idx = (uint8_t)m_idx;
                // The index counts through the shifts first and then through the codes: with n_cs
                // = 3, index 4 is shift entry 1, value 4, on code 1.
                r->initial_cs = (uint8_t)((cs_tab[n_cs][m_idx % n_cs] + i) % 12);
                r->occ_idx = (uint8_t)(m_idx / n_cs);
            } else if (format == 4) {
                r->mux_idx = (uint8_t)m_idx;
                r->occ_idx = (uint8_t)m_idx;
            }
            return 0;
        }
    }
    return -1;
}

// Places resource r_pucch where the table dictates instead of searching, and marks it in all
// flagged slots. Calls must go through r_pucch in rising order from 0, as nr_cell_pucch_setup()
// does, because only the first user of a PRB pair checks for conflicts. After a failure, marks
// already made remain, and the setup code exits.
int
nr_pucch_common_rsc_alloc(NrCell *cell, const NrUlBwp *bwp, NrPucchRsc *r, int r_pucch)
{
    int row_idx = cell->ul_bwp0_pucch_common_index;
    if (row_idx < 0 || row_idx > 15)
        row_idx = 0;
    const CommonRow *row = &common_rows[row_idx];
    // The row must lie inside the PUCCH region. With a region of 4, rows starting at symbol 10 or
    // 12 are accepted and those starting at 4 or 0 are refused.
    if (row->first < 14 - cell->pucch.region_len)
        return -1;
    const int n_cs = row->n_cs;
    // Each PRB pair serves n_cs resources before the next pair is used: with n_cs = 3, resources 0
    // to 2 give 0, 3 to 5 give 1, and 6 and 7 give 2.
    const int o = (r_pucch % 8) / n_cs;
    const int off = row->offset < 0 ? bwp->rb_count / 4 : row->offset;
    int p0 = bwp->rb_start + off + o;
    int p1 = bwp->rb_start + bwp->rb_count - 1 - off - o;
    // The upper eight resources use the mirrored order, starting at the top of the BWP and hopping
    // to the bottom.
    if (r_pucch >= 8) {
        const int t = p0;
        p0 = p1;
        p1 = t;
    }
    if (p0 < bwp->rb_start || p1 < bwp->rb_start || p0 >= bwp->rb_start + bwp->rb_count ||
        p1 >= bwp->rb_start + bwp->rb_count)
        return -1;
    // Later users of the same pair would find the symbols marked by the first one, so they must
    // not treat them as a conflict.
    const int first_user = (r_pucch % 8) % n_cs == 0;
    const int h0 = row->n_symb / 2;
    const uint16_t m[2] = {symb_mask(row->first, h0), symb_mask(row->first + h0, row->n_symb - h0)};
    const int prb[2] = {p0, p1};
    for (int t = 0; t < cell->pucch_alloc_period; t++) {
        if (!cell->pucch_slot_flag[t])
            continue;
        // Common resources run to the slot end and may overlap the SRS there. Two SRS symbols give
        // 0x0fff, which leaves symbols 12 and 13 out of the conflict test.
        const uint16_t before_srs = symb_mask(0, 14 - srs_symbols(cell, t));
        for (int h = 0; h < 2; h++) {
            NrPucchGridEntry *e = nr_pucch_grid_entry(cell, t, prb[h]);
            if (first_user && (e->used & m[h] & before_srs))
                return -1;
            // No hop code is stored, so nr_pucch_rsc_alloc() sees plain used symbols and will not
            // multiplex a format 1 resource onto these PRBs.
            e->used |= m[h];
        }
    }
    memset(r, 0, sizeof(*r));
    r->allocated = 1;
    r->format = row->format;
    r->period = 1;
    r->slot_offset = 0;
    r->hopping = 1;
    r->prb[0] = (uint16_t)p0;
    r->prb[1] = (uint16_t)p1;
    r->start_symb = row->first;
    r->n_symb = row->n_symb;
    r->n_prb = 1;
    r->mux_idx = NR_PUCCH_MUX_NONE;
    const int cs_idx = (r_pucch % 8) % n_cs;
    // Format 1 spreads the shifts over all 12, giving 0, 3, 6, 9 for n_cs = 4. Format 0 uses 0 and
    // 3 for two users and 0, 4, 8 for three.
    if (row->format == 1)
        r->initial_cs = (uint8_t)((12 / n_cs) * cs_idx);
    else
        r->initial_cs = (uint8_t)(cs_idx * (n_cs == 2 ? 3 : 4));
    return 0;
}

// Writes n different values from base to base + count - 1 into out, in random order. n may not
// exceed count, which also keeps `remaining` at 1 or more for the modulo.
void
rnd_diff_tab(int *out, int n, int base, int count, RndState *rnd)
{
    TVK_ASSERT(n <= count);
    if (n <= 0)
        return;
    DsuStackGuard g((size_t)count);
    uint8_t *drawn = g.as<uint8_t>();
    memset(drawn, 0, (size_t)count);
    int remaining = count;
    for (int o = 0; o < n; o++) {
        const uint32_t v = rnd_next_u32(rnd);
        // Picks the idx-th value not yet drawn, so no draw has to be repeated. With 1 already
        // taken out of 0 to 4, idx = 2 counts past 0 and 2 and lands on 3.
        int idx = (int)(v % (uint32_t)remaining);
        int p = 0;
        for (;; p++) {
            if (drawn[p])
                continue;
            if (idx-- == 0)
                break;
        }
        drawn[p] = 1;
        out[o] = base + p;
        remaining--;
    }
}

// Builds an empty grid, flags the slots that can carry PUCCH, blocks the SRS symbols and shortens
// the long-lasting formats to make room for them. Reservations and allocations must come
// afterwards, since they write into this grid and a new call discards them.
void
nr_pucch_grid_init(NrCell *cell)
{
    // A repeated call replaces the earlier arrays, so both pointers must be null or come from a
    // previous call.
    tvk_free(cell->pucch_grid);
    tvk_free(cell->pucch_slot_flag);
    const int slots20 = 20 << cell->ul_mu;
    // Every period the grid holds must divide it: the least common multiple
    // of 20 ms, the SR period and the periodic CSI report periods.
    int64_t p = slots20;
    if (cell->sr_period > 0)
        p = nr_lcm64(p, cell->sr_period);
    for (int i = 0; i < cell->csi.n_report; i++)
        if (cell->csi.report[i].periodic && cell->csi.report[i].period > 0)
            p = nr_lcm64(p, cell->csi.report[i].period);
    cell->pucch_alloc_period = (int32_t)p;
    // One entry per slot is still requested when the cell has no UL RBs, so that a null result can
    // only mean lack of memory.
    const size_t n = (size_t)p * (cell->n_rb_ul ? cell->n_rb_ul : 1);
    cell->pucch_grid = static_cast<NrPucchGridEntry *>(tvk_mallocz(n * sizeof(NrPucchGridEntry)));
    cell->pucch_slot_flag = static_cast<uint8_t *>(tvk_mallocz((size_t)p));
    if (!cell->pucch_grid || !cell->pucch_slot_flag)
        grid_oom();
    const int region = cell->pucch.region_len;
    for (int t = 0; t < p; t++) {
        if (!cell->is_tdd) {
            cell->pucch_slot_flag[t] = 1;
        } else {
            const int per = cell->tdd.ul_period > 0 ? cell->tdd.ul_period : slots20;
            // A TDD slot qualifies only if its UL part covers the whole region: with a region of
            // 4, a special slot with 2 UL symbols is left out. An FDD cell uses every slot.
            cell->pucch_slot_flag[t] = cell->tdd.ul_symbs[t % per] >= region;
        }
    }
    // SRS symbols at the slot ends.
    int s_max = 0;
    for (int t = 0; t < slots20; t++) {
        const int sn = cell->srs.symbols[t];
        if (sn <= 0)
            continue;
        // Only slots that carry PUCCH count here, so SRS in other slots does not shorten the
        // formats. The symbols are still blocked in the grid for all slots.
        if (cell->pucch_slot_flag[t] && sn > s_max)
            s_max = sn;
        const uint16_t m = symb_mask(14 - sn, sn);
        // The grid length is a multiple of 20 ms, so repeating the pattern at this step covers it
        // exactly.
        for (int64_t u = t; u < p; u += slots20)
            for (int rb = 0; rb < cell->n_rb_ul; rb++)
                nr_pucch_grid_entry(cell, (int)u, rb)->used |= m;
    }
    cell->pucch_srs_max = (uint8_t)s_max;
    // Formats 1, 3 and 4 end before the SRS.
    NrPucchCellCfg *c = &cell->pucch;
    if (c->auto_n_symb_134 && s_max > 0) {
        // A null start marks an entry to be skipped: format 1 when format 0 is configured, and the
        // long entry when it is format 2, whose start is searched around the SRS.
        struct {
            int format;
            uint8_t *start, *n;
        } fl[2] = {{1, c->short_f1 ? &c->f1.start_symb : nullptr, &c->f1.n_symb},
                   {c->long_format,
                    c->long_format == 3   ? &c->f3.start_symb
                    : c->long_format == 4 ? &c->f4.start_symb
                                          : nullptr,
                    c->long_format == 3 ? &c->f3.n_symb : &c->f4.n_symb}};
        for (auto &e : fl) {
            if (!e.start)
                continue;
            // Symbols left between the start and the longest SRS: a start of 0 with 2 SRS symbols
            // leaves 12. Fewer than 4 is too short for these formats, and the program stops.
            const int room = 14 - s_max - *e.start;
            if (room <= 3) {
                fprintf(stderr,
                        "Cell 0x%x: Not enough symbols for PUCCH Format %d after taking into "
                        "account SRS, set a start_symb smaller than %d (%d)\n",
                        cell->cell_common.cell_id, e.format, 10 - s_max, *e.start);
                exit(1);
            }
            // The length is only ever cut, so a shorter configured value is kept.
            if (*e.n > room)
                *e.n = (uint8_t)room;
        }
    }
}

// Call after nr_pucch_grid_init() and before any allocation, because it marks PRBs without looking
// at who uses them.
void
nr_pucch_grid_reserve_prbs(NrCell *cell, const uint16_t *prbs, int n)
{
    for (int i = 0; i < n; i++) {
        // PRBs beyond the UL bandwidth have no grid entry and are ignored.
        if (prbs[i] >= cell->n_rb_ul)
            continue;
        // 0x3fff marks all 14 symbols, which keeps the searching allocator off the PRB in every
        // slot.
        for (int t = 0; t < cell->pucch_alloc_period; t++)
            nr_pucch_grid_entry(cell, t, prbs[i])->used = 0x3fff;
    }
}

// Clears all pools up to NR_MAX_UL_BWP and nulls the grid pointers after freeing, so no dangling
// pointer is left for a later nr_pucch_grid_init(), which frees what it finds.
void
nr_cell_pucch_free(NrCell *cell)
{
    for (int b = 0; b < NR_MAX_UL_BWP; b++) {
        tvk_free(cell->pucch_pool[b].rsc);
        tvk_free(cell->pucch_pool[b].usage);
        memset(&cell->pucch_pool[b], 0, sizeof(cell->pucch_pool[b]));
    }
    tvk_free(cell->pucch_grid);
    tvk_free(cell->pucch_slot_flag);
    cell->pucch_grid = nullptr;
    cell->pucch_slot_flag = nullptr;
}

// The order decides who gets which PRBs. Blocked symbols and PRBs come first, then the common
// resources with their fixed places, then the searched HARQ-ACK pools, and last the switch
// resource. Any allocation that fails ends the program with a configuration error.
void
nr_cell_pucch_setup(NrCell *cell)
{
    const int cid = cell->cell_common.cell_id;
    cell->pucch_switch_bwp = -1;
    if (cell->ul_bwp_count <= 0)
        return;

    // 1-3. The grid, the SRS symbols and the reserved UL PRBs.
    nr_pucch_grid_init(cell);
    nr_pucch_grid_reserve_prbs(cell, cell->svc.reserved_ul_prbs, cell->svc.n_reserved_ul_prbs);

    // 4. The BWP-switch resource: in the BWP that starts highest (lower
    // edge) or ends lowest (upper edge), whichever edge lies further in.
    const bool with_switch = cell->allow_rrc_bwp_switch && cell->sa;
    if (with_switch) {
        // h and e become the highest start and the lowest end of the BWPs, so [h, e) is the part
        // they all share; t and o are the BWPs that set these limits. On a tie the lower index
        // wins.
        int h = -1, e = INT32_MAX, t = -1, o = -1;
        for (int b = 0; b < cell->ul_bwp_count; b++) {
            const NrUlBwp *w = &cell->ul_bwp[b];
            if (w->access == NR_UL_BWP_ACCESS_REDCAP)
                continue;
            if (w->rb_start > h) {
                h = w->rb_start;
                t = b;
            }
            if (w->rb_start + w->rb_count < e) {
                e = w->rb_start + w->rb_count;
                o = b;
            }
        }
        if (t >= 0) {
            // The BWPs have no PRB in common, so one shared resource cannot serve them all.
            if (h >= e)
                config_error_exit("RRC-based BWP switch cannot be enabled with separated UL BWP");
            // Takes the shared edge nearer to its end of the carrier. With 106 RBs and BWPs [0,
            // 106) and [10, 60), h = 10 is less than 106 - 60 = 46, so the lower edge of the
            // second BWP is chosen.
            if (h < cell->n_rb_ul - e) {
                cell->pucch_switch_bwp = (int8_t)t;
                cell->pucch_switch_place = NR_PUCCH_PLACE_LOWER;
            } else {
                cell->pucch_switch_bwp = (int8_t)o;
                cell->pucch_switch_place = NR_PUCCH_PLACE_UPPER;
            }
        }
    }

    // 5. The resource arrays and the common resources.
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        NrUlBwp *w = &cell->ul_bwp[b];
        NrPucchPool *pl = &cell->pucch_pool[b];
        const NrBwpPucch *pc = &w->pucch;
        // Each pool is one array laid out as short, long, common, switch. Counts of 8, 4 and 2
        // give a long start of 8, a common start of 12 and the switch entry at 14, 15 in all. The
        // dump relies on this order.
        pl->short_start = 0;
        pl->long_start = pc->short_pucch_an_rsc_count;
        pl->common_start = pl->long_start + pc->long_pucch_an_rsc_count;
        pl->n_rsc = pl->common_start + pc->common_an_rsc_count;
        pl->switch_idx = -1;
        if (cell->pucch_switch_bwp >= 0 && w->access != NR_UL_BWP_ACCESS_REDCAP)
            pl->switch_idx = pl->n_rsc++;
        pl->rsc = static_cast<NrPucchRsc *>(
                tvk_mallocz(sizeof(NrPucchRsc) * (size_t)(pl->n_rsc ? pl->n_rsc : 1)));
        if (!pl->rsc)
            grid_oom();
        // This loop finishes for all BWPs before any HARQ-ACK resource is searched for, so the
        // pools of overlapping BWPs cannot take these places first.
        for (int r = 0; r < pc->common_an_rsc_count; r++)
            if (nr_pucch_common_rsc_alloc(cell, w, &pl->rsc[pl->common_start + r], r) < 0)
                config_error_exit("Cell 0x%x, UL BWP %d: Could not allocate PUCCH resource common",
                                  cid, w->bwp_id);
    }

    // 6. The AN pools and the usage tables.
    const int short_fmt = cell->pucch.short_f1 ? 1 : 0;
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        NrUlBwp *w = &cell->ul_bwp[b];
        NrPucchPool *pl = &cell->pucch_pool[b];
        // Period 1 gives each HARQ-ACK resource a place in every PUCCH slot, and using both edges
        // lets it hop if the format does.
        for (int j = 0; j < w->pucch.short_pucch_an_rsc_count; j++)
            if (nr_pucch_rsc_alloc(cell, w, &pl->rsc[pl->short_start + j], 1, short_fmt, nullptr, 1,
                                   NR_PUCCH_PLACE_BOTH) < 0)
                config_error_exit("Cell 0x%x, BWP %d: Could not alloc PUCCH AN resource", cid,
                                  w->bwp_id);
        for (int j = 0; j < w->pucch.long_pucch_an_rsc_count; j++)
            if (nr_pucch_rsc_alloc(cell, w, &pl->rsc[pl->long_start + j], 1,
                                   cell->pucch.long_format, nullptr, cell->pucch.long_n_prb,
                                   NR_PUCCH_PLACE_BOTH) < 0)
                config_error_exit("Cell 0x%x, BWP %d: Could not alloc long PUCCH resource", cid,
                                  w->bwp_id);
        // Zeroed table of NR_PUCCH_USAGE_SLOTS times the number of resources, at least one per
        // slot even for an empty pool.
        pl->usage = static_cast<uint8_t *>(
                tvk_mallocz((size_t)NR_PUCCH_USAGE_SLOTS * (size_t)(pl->n_rsc ? pl->n_rsc : 1)));
        if (!pl->usage)
            grid_oom();
    }

    // 7. The BWP-switch resource, copied (without its grid place) into the
    // other BWPs.
    if (cell->pucch_switch_bwp >= 0) {
        const int tb = cell->pucch_switch_bwp;
        NrUlBwp *w = &cell->ul_bwp[tb];
        NrPucchPool *pl = &cell->pucch_pool[tb];
        NrPucchRsc *sr = &pl->rsc[pl->switch_idx];
        // The single-edge placement also means that this resource never hops, so prb[0] alone
        // describes its position below.
        if (nr_pucch_rsc_alloc(cell, w, sr, 1, short_fmt, nullptr, 1, cell->pucch_switch_place) < 0)
            config_error_exit("Could not alloc BWP-switch PUCCH resource in BWP #%d", w->bwp_id);
        for (int b = 0; b < cell->ul_bwp_count; b++) {
            // Skips the owner and the BWPs without a switch entry, which are the RedCap ones.
            if (b == tb || cell->pucch_pool[b].switch_idx < 0)
                continue;
            const NrUlBwp *ob = &cell->ul_bwp[b];
            NrPucchRsc *cp = &cell->pucch_pool[b].rsc[cell->pucch_pool[b].switch_idx];
            *cp = *sr;
            // The copy names the same PRB of the carrier but reserves nothing itself; only the
            // owner's entry counts as allocated.
            cp->allocated = 0;
            const int dist = cell->pucch_switch_place == NR_PUCCH_PLACE_LOWER
                                     ? sr->prb[0] - ob->rb_start
                                     : ob->rb_start + ob->rb_count - 1 - sr->prb[0];
            // n_rb_max is shared between both edges, so a distance from one edge counts twice: 8
            // PRBs in against a limit of 14 gives 16 and a warning. Setup still goes on.
            if (2 * dist > ob->pucch.n_rb_max)
                fprintf(stderr,
                        "warning: RRC BWP-switch PUCCH resource overpass pucch.n_rb_max limit in "
                        "BWP #%d\n",
                        ob->bwp_id);
        }
    }
}

// Returns the grid's slots, BWPs and resources as text in a buffer that the caller must release.
// It reads the pools and the slot flags, so nr_cell_pucch_setup() has to run first.
char *
nr_pucch_grid_dump(NrCell *cell)
{
    size_t cap = 4096, len = 0;
    char *buf = static_cast<char *>(tvk_malloc(cap));
    if (!buf)
        grid_oom();
    auto add = [&](const char *fmt, auto... args) {
        for (;;) {
            // A result that does not fit leaves len unchanged, so the cut-off text is overwritten
            // when the line is formatted again in a buffer of twice the size.
            const int n = snprintf(buf + len, cap - len, fmt, args...);
            if (n >= 0 && (size_t)n < cap - len) {
                len += (size_t)n;
                return;
            }
            cap *= 2;
            char *nb = static_cast<char *>(tvk_realloc(buf, cap));
            if (!nb)
                grid_oom();
            buf = nb;
        }
    };
    const NrPucchCellCfg *c = &cell->pucch;
    add("cell %d %d %d %d %d %d\n", cell->pucch_alloc_period, cell->n_rb_ul,
        cell->ul_bwp0_pucch_common_index, c->short_f1 ? c->f1.n_cs : 0,
        c->short_f1 ? c->f1.n_occ : 0, c->long_format == 4 ? c->f4.occ_len : 0);
    for (int t = 0; t < cell->pucch_alloc_period; t++)
        add("slot %d %d %d\n", t, cell->pucch_slot_flag[t], srs_symbols(cell, t));
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        const NrUlBwp *w = &cell->ul_bwp[b];
        add("bwp %d %d %d %d\n", b, w->rb_start, w->rb_count, w->pucch.n_rb_max);
        const NrPucchPool *pl = &cell->pucch_pool[b];
        for (int i = 0; i < pl->n_rsc; i++) {
            const NrPucchRsc *r = &pl->rsc[i];
            // The ranges are tested from the top down. The switch entry comes first because its
            // index also lies above common_start; without one, switch_idx is -1 and never matches.
            const char *kind = i == pl->switch_idx     ? "switch"
                               : i >= pl->common_start ? "common"
                               : i >= pl->long_start   ? "long"
                                                       : "short";
            add("rsc %d %d %s %d %d %d %d %d %d %d %d %d %d %d %d %d\n", b, i, kind, r->allocated,
                r->format, r->period, r->slot_offset, r->hopping, r->prb[0], r->prb[1],
                r->start_symb, r->n_symb, r->n_prb, r->mux_idx, r->initial_cs, r->occ_idx);
        }
    }
    return buf;
}
