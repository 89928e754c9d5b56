// Cell-level support algorithms of an NR cell and its small run-time
// services (see the header).
#include "enb/nr_cell/nr_cell_svc.h"

#include "common/json_field.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"

#include <math.h>
#include <numeric>
#include <stdio.h>
#include <string.h>

namespace
{

// A count of zero is rounded up to one element, so an empty list still gets a real allocation.
// Failure ends in config_error_exit, which is why callers use the result without a check.
template <typename T>
T *
svc_alloc(size_t n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        config_error_exit("NR cell: out of memory");
    return p;
}

// Slots in 20 ms at the DL numerology, e.g. 40 for mu = 1. The per-slot tables in this code are
// indexed modulo this length.
int
slots20(const NrCell *cell)
{
    return 20 << cell->mu;
}

// 1 when slot @p s of the 20 ms cycle carries an SSB.
int
slot_has_ssb(const NrCell *cell, int s)
{
    // The SSB map covers one 5 ms half frame, so the slot is reduced modulo its length: with mu =
    // 1, slot 23 looks up entry 3 and lies in half frame 2.
    const int half = 5 << cell->mu;
    if (!cell->ssb_slot_map || !cell->ssb_slot_map[s % half])
        return 0;
    const int h = s / half;                                     // half frame 0..3 of 20 ms
    const int period = cell->ssb_period ? cell->ssb_period : 4; // 5 ms units
    // The inner remainder can be negative when the offset exceeds h, hence the added period. With
    // period 2 and offset 1, half frame 0 gives 1 (no SSB) while half frames 1 and 3 give 0.
    if (period <= 4)
        return ((h - cell->ssb_offset) % period + period) % period == 0;
    // With a period above 20 ms the SSB is missing from some cycles, but a 20 ms table cannot show
    // which, so its half frame is marked in all of them. Offset 5 marks half frame 1.
    return h == cell->ssb_offset % 4;
}

// Spectral efficiency x 1024 of @p mcs in TS 38.214 Table 5.1.3.1-1.
int
si_efficiency(int mcs)
{
    // An out-of-range MCS falls back to entry 0, so the result can still be used as a divisor.
    const NrMcsTable *t = &nr_mcs_tables[NR_MCS_TABLE_64QAM];
    if (mcs < 0 || mcs > t->last)
        mcs = 0;
    return t->qm[mcs] * t->rate[mcs] / 2;
}

} // namespace

/* ---- DSS pairing ---- */

void
nr_cell_dss_pairing(EnbCtx *enb, NrCell *cell, const JSONValue *obj)
{
    // Read before the numerology and duplex test, so a bad value is rejected even for a cell that
    // cannot pair. The default of -1 selects automatic matching.
    const int forced = json_get_int_range_opt_fatal(obj, "forced_dss_cell_id", -1, INT32_MAX, -1);
    if (cell->mu != 0 || cell->is_tdd)
        return;
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *lc = enb->lte_cells[i];
        // An LTE cell without CRS to share (TDD, MBSFN-dedicated carrier)
        // cannot take part.
        if (!lc || lc->is_tdd || lc->dl_mod_cfg.mbsfn_dedicated)
            continue;
        const CellCommon *lcm = &lc->cell_common;
        // A forced id is compared with the LTE cell id alone. Otherwise both cells must use the
        // same RF port and the same carrier offset, where dl_offset counts 15 kHz steps: 10
        // matches an LTE freq_offset of 150000.
        const int match = forced >= 0
                                  ? (int)lcm->cell_id == forced
                                  : lcm->rf_port == cell->cell_common.rf_port &&
                                            lc->dl_mod_cfg.freq_offset == cell->dl_offset * 15000;
        if (!match)
            continue;
        if (lc->dss_nr_cell)
            return; // already paired: no pairing
        // The link is set in both directions, and nr_cell_svc_free clears the LTE side again.
        // dss_lte points into the cell's own svc block, so it is only valid while that block stays
        // in place.
        lc->dss_nr_cell = cell;
        lc->dss = 1;
        NrCellSvc *s = &cell->svc;
        s->dss = 1;
        s->dss_cell = lc;
        s->dss_partner.n_rb = lc->dl_mod_cfg.n_rb_dl;
        s->dss_partner.n_ports = lc->dl_mod_cfg.n_antenna_pbch;
        s->dss_partner.pci = lc->dl_mod_cfg.n_id_cell;
        s->dss_partner.mbsfn = nullptr;
        s->dss_partner.n_mbsfn = 0;
        cell->dss_lte = &s->dss_partner;
        return;
    }
}

/* ---- PDCCH occasions of broadcast windows ---- */

int
nr_map_pdcch_to_ssb(NrCell *cell, uint8_t **map, int len, int first_slot, int max_per_ssb, int mode)
{
    // The previous map is released first, so *map must be null or a map from an earlier call. The
    // new one holds two bytes per window slot: the SSB rank and the number of this occasion among
    // those of that rank.
    tvk_free(*map);
    uint8_t *m = svc_alloc<uint8_t>((size_t)(2 * (len > 0 ? len : 1)));
    *map = m;
    const int n20 = slots20(cell);
    const int n_ssb = cell->nz_ssb_index_count > 0 ? cell->nz_ssb_index_count : 1;
    // Indexed by SSB rank, so the cell may have at most 64 transmitted SSBs.
    int count[64];
    memset(count, 0, sizeof(count));
    int rank = 0, first = -1;
    const uint8_t *sib1 = cell->svc.sib1_pdcch_slots;
    for (int i = 0; i < len; i++) {
        m[2 * i] = NR_SLOT_NO_SSB;
        m[2 * i + 1] = 0;
        const int s = (first_slot + i) % n20;
        // This skip bypasses the rank step at the end of the loop: a slot with too few non-uplink
        // symbols for PDCCH does not use up an SSB's turn. Slots refused further down do use it
        // up.
        if (cell->is_tdd && 14 - cell->tdd.ul_symbs[s] < cell->pdcch_symb_threshold)
            continue;
        // Only full downlink slots qualify. With DSS the slot must also carry an SSB; without DSS
        // it must not.
        int usable = cell->tdd.dl_symbs[s] == 14;
        if (cell->svc.dss) {
            usable = usable && slot_has_ssb(cell, s);
        } else {
            usable = usable && !slot_has_ssb(cell, s);
            // A window position recurs every len slots, so the check covers each slot of the 20 ms
            // cycle it can fall on: len 10 and s = 3 test slots 3 and 13. It relies on
            // nr_cell_build_sib1_pdcch_slots having run; without that table nothing is excluded.
            // MBS windows skip this test.
            if (usable && mode != NR_MAP_MODE_MBS && sib1 && len > 0)
                for (int k = s % len; k < n20; k += len)
                    if (sib1[2 * k] != NR_SLOT_NO_SSB || sib1[2 * k + 1] != NR_SLOT_NO_SSB) {
                        usable = 0;
                        break;
                    }
        }
        // A negative max_per_ssb means no limit. At the limit the slot stays unassigned, but the
        // rank still moves on.
        if (usable && (max_per_ssb < 0 || count[rank] < max_per_ssb)) {
            m[2 * i] = (uint8_t)rank;
            m[2 * i + 1] = (uint8_t)count[rank]++;
            if (first < 0)
                first = i;
        }
        // With two SSBs, consecutive candidate slots go to ranks 0, 1, 0, 1, whether or not they
        // could be used.
        rank = (rank + 1) % n_ssb;
    }
    if (first < 0)
        return -1;
    // A rank without an occasion makes the mapping incomplete, reported by negating the first
    // assigned slot.
    for (int r = 0; r < n_ssb; r++)
        if (!count[r])
            return -first;
    return first;
}

namespace
{

// The first assigned slot of a window from the mapping result, -1 none.
int
window_first(const uint8_t *map, int len, int r)
{
    // The sign only tells whether the mapping was complete, so it is dropped. A result of -1 can
    // mean no slot at all or an incomplete mapping that starts at slot 1; looking in the map tells
    // the two apart.
    const int first = r < 0 ? -r : r;
    return first < len && map[2 * first] != NR_SLOT_NO_SSB ? first : -1;
}

} // namespace

// Run this after nr_cell_build_sib1_pdcch_slots, because the SI window avoids the slots recorded
// there. An incomplete mapping only prints a warning, and the partial map stays in use.
void
nr_cell_map_windows(NrCell *cell)
{
    NrCellSvc *s = &cell->svc;
    const unsigned id = cell->cell_common.cell_id;
    if (cell->sa && s->si_window_len > 0) {
        // At most four occasions per SSB are assigned in the SI window; the MCCH and MTCH windows
        // have no such limit.
        const int r = nr_map_pdcch_to_ssb(cell, &s->si_window_map, s->si_window_len, 0, 4,
                                          NR_MAP_MODE_SI);
        if (r < 0)
            printf("Warning: cell 0x%x : Incomplete mapping of PDCCH to NZ SSB in SI window\n", id);
        s->si_window_first = window_first(s->si_window_map, s->si_window_len, r);
    }
    const NrMbsBroadcast *b = &cell->mbs;
    if (cell->sa && b->enabled) {
        static const int16_t mcch_win[9] = {2, 4, 8, 10, 20, 40, 80, 160, 1};
        static const int16_t mtch_win[6] = {10, 20, 32, 64, 128, 256};
        // An index outside the table selects entry 0. These lengths are used as slots directly,
        // whereas the MTCH lengths below are scaled by the numerology.
        s->mcch_window_len = mcch_win[b->mcch_window_duration >= 0 && b->mcch_window_duration < 9
                                              ? b->mcch_window_duration
                                              : 0];
        int r = nr_map_pdcch_to_ssb(cell, &s->mcch_window_map, s->mcch_window_len,
                                    b->mcch_window_start_slot, -1, NR_MAP_MODE_MBS);
        if (r < 0)
            printf("Warning: cell 0x%x : Incomplete mapping of PDCCH to NZ SSB in MCCH window\n",
                   id);
        s->mcch_window_first = window_first(s->mcch_window_map, s->mcch_window_len, r);
        const int w = b->mtch_ssb_mapping_window >= 0 && b->mtch_ssb_mapping_window < 6
                              ? b->mtch_ssb_mapping_window
                              : 0;
        // Index 2 at mu = 1 gives 32 << 1 = 64 slots.
        s->mtch_window_len = mtch_win[w] << cell->mu;
        r = nr_map_pdcch_to_ssb(cell, &s->mtch_window_map, s->mtch_window_len, 0, -1,
                                NR_MAP_MODE_MBS);
        if (r < 0)
            printf("Warning: cell 0x%x : Incomplete mapping of PDCCH to NZ SSB in MTCH window\n",
                   id);
        s->mtch_window_first = window_first(s->mtch_window_map, s->mtch_window_len, r);
    }
    fflush(stdout);
}

/* ---- SIB1 PDCCH slots ---- */

void
nr_cell_build_sib1_pdcch_slots(NrCell *cell)
{
    NrCellSvc *s = &cell->svc;
    const int n20 = slots20(cell);
    tvk_free(s->sib1_pdcch_slots);
    s->sib1_pdcch_slots = svc_alloc<uint8_t>((size_t)(2 * n20));
    // Two entries per slot, because with M = 1/2 two SSBs share one slot. Both start as
    // unassigned, and they stay so if the search space 0 row is missing.
    memset(s->sib1_pdcch_slots, NR_SLOT_NO_SSB, (size_t)(2 * n20));
    s->sib1_slot = -1;
    const NrSs0Row *row = nr_ss0_row(cell->fr2, cell->search_space0_index);
    if (!row || cell->search_space0_index < 0)
        return;
    const int two_o = row->o2;
    // The row stores O and M doubled to keep halves in integers: m2 = 1 is M = 1/2, which M below
    // would round to 0, so that case is handled separately.
    const int half_m = row->m2 == 1; // M = 1/2
    const int M = row->m2 / 2;
    // This is O * 2^mu rounded down, computed from the doubled O. For o2 = 5 (O = 2.5) it gives 2
    // at mu = 0, 5 at mu = 1 and 10 at mu = 2.
    const int base = cell->mu ? two_o << (cell->mu - 1) : two_o >> 1;
    // PRBs for SIB1, rounded up and inversely proportional to the efficiency: 240 gives 30 PRBs,
    // 480 gives 15.
    const int m_prb =
            (30 * 240 + si_efficiency(cell->pdsch.si_mcs) - 1) / si_efficiency(cell->pdsch.si_mcs);
    const int c0_lo = cell->coreset0_prb_start, c0_hi = c0_lo + cell->coreset0_prb_count;
    const int ssb_lo = cell->ssb_prb_start, ssb_hi = ssb_lo + cell->ssb_prb_count;
    // SIB1 can share a slot with an SSB only if it fits wholly below or wholly above it inside
    // CORESET 0. With CORESET PRBs 0 to 47 and the SSB on 14 to 33, 14 PRBs are free on either
    // side, so a 15 PRB SIB1 does not fit.
    const int room_ok = ssb_lo - c0_lo >= m_prb || c0_hi - ssb_hi >= m_prb;
    for (int r = 0; r < cell->nz_ssb_index_count; r++) {
        const int i = cell->ssb_index_list[r];
        // With base 10 and M = 1, SSB 3 lands in slot 13. With M = 1/2, SSBs 2 and 3 both land in
        // slot 11.
        int slot = (base + (half_m ? i >> 1 : i * M)) % n20;
        // Slides forward past crowded or reserved slots. After a full cycle without success the
        // slot is back at its starting value and is used anyway.
        for (int tries = 0; tries < n20; tries++) {
            const int crowded = slot_has_ssb(cell, slot) && !room_ok;
            const int reserved = s->slot_reservation && s->slot_reservation[slot];
            if (!crowded && !reserved)
                break;
            slot = (slot + 1) % n20;
        }
        // In the shared-slot case, even SSB indexes take the first entry and odd ones the second.
        s->sib1_pdcch_slots[2 * slot + (half_m ? (i & 1) : 0)] = (uint8_t)i;
        // Keeps the slot of the first SSB in the list, which need not be the lowest one.
        if (s->sib1_slot < 0)
            s->sib1_slot = slot;
    }
}

/* ---- HARQ processes ---- */

void
nr_cell_set_harq_counts(NrCell *cell)
{
    static const uint8_t dl_counts[8] = {2, 4, 6, 8, 10, 12, 16, 32};
    NrCellSvc *s = &cell->svc;
    // An index outside the table selects entry 6, which is 16 processes.
    const int dl = dl_counts[cell->pdsch.n_harq_idx < 8 ? cell->pdsch.n_harq_idx : 6];
    const int ul = cell->pusch.n_harq_process ? cell->pusch.n_harq_process : 16;
    // RedCap UEs handle 16 processes at most (TS 38.306).
    s->dl_harq_count[0] = (uint8_t)dl;
    s->dl_harq_count[1] = (uint8_t)(dl < 16 ? dl : 16);
    s->ul_harq_count[0] = (uint8_t)ul;
    s->ul_harq_count[1] = (uint8_t)(ul < 16 ? ul : 16);
    // Width of the HARQ process number, log2 rounded up: 10 processes need 4 bits, 32 need 5, and
    // a single one needs none.
    auto bits = [](int n) {
        int b = 0;
        while (n >= 2 && (1 << b) < n)
            b++;
        return b;
    };
    for (int i = 0; i < cell->dl_bwp_count && i < 10; i++) {
        // The comparison yields 0 or 1 and so picks the normal or the RedCap count.
        const int n = s->dl_harq_count[cell->dl_bwp[i].access == NR_BWP_ACCESS_REDCAP];
        s->dl_bwp_harq[i] = (uint8_t)n;
        s->dl_bwp_harq_bits[i] = (uint8_t)bits(n);
    }
    for (int i = 0; i < cell->ul_bwp_count && i < 10; i++) {
        const int n = s->ul_harq_count[cell->ul_bwp[i].access == NR_UL_BWP_ACCESS_REDCAP];
        s->ul_bwp_harq[i] = (uint8_t)n;
        s->ul_bwp_harq_bits[i] = (uint8_t)bits(n);
    }
}

/* ---- Reserved PRBs and blanked subcarriers ---- */

namespace
{

// Returns -1 on error, 0 if the key is absent and 1 if a list was read, possibly an empty one. The
// output is replaced only after the whole array has been checked, so the first two cases leave the
// old list intact.
int
read_prb_list(const JSONValue *obj, const char *key, int n_rb, uint16_t **out, int *n_out)
{
    JSONValue *a;
    if (json_get_array_opt(obj, key, &a) < 0)
        return -1;
    if (!a)
        return 0;
    const int n = json_array_length(a);
    uint16_t *l = svc_alloc<uint16_t>((size_t)n);
    for (int i = 0; i < n; i++) {
        int v;
        if (json_get_array_int_range(a, i, 0, n_rb - 1, &v) < 0) {
            tvk_free(l);
            return -1;
        }
        l[i] = (uint16_t)v;
    }
    tvk_free(*out);
    *out = l;
    *n_out = n;
    return 1;
}

// Same return values and replacement rule as read_prb_list. The array holds pairs of first
// subcarrier and count, and n_out receives the number of pairs, not of integers.
int
read_blanked(const JSONValue *obj, const char *key, int n_sc, int32_t **out, int *n_out)
{
    JSONValue *a;
    if (json_get_array_opt(obj, key, &a) < 0)
        return -1;
    if (!a)
        return 0;
    const int n = json_array_length(a);
    if (n & 1) {
        json_error(a, "must contain an even number of integers");
        return -1;
    }
    int32_t *l = svc_alloc<int32_t>((size_t)n);
    for (int i = 0; i < n; i += 2) {
        int first, count;
        // The first value must be read before the count, since it bounds it: with 120 subcarriers
        // and first = 100, count may be at most 20, which keeps the range inside the carrier.
        if (json_get_array_int_range(a, i, 0, n_sc - 1, &first) < 0 ||
            json_get_array_int_range(a, i + 1, 1, n_sc - first, &count) < 0) {
            tvk_free(l);
            return -1;
        }
        l[i] = first;
        l[i + 1] = count;
    }
    tvk_free(*out);
    *out = l;
    *n_out = n / 2;
    return 1;
}

} // namespace

int
nr_cell_parse_reserved(NrCell *cell, const JSONValue *obj)
{
    NrCellSvc *s = &cell->svc;
    const int dl = read_prb_list(obj, "reserved_dl_prbs", cell->n_rb_dl, &s->reserved_dl_prbs,
                                 &s->n_reserved_dl_prbs);
    if (dl < 0)
        return -1;
    const int ul = read_prb_list(obj, "reserved_ul_prbs", cell->n_rb_ul, &s->reserved_ul_prbs,
                                 &s->n_reserved_ul_prbs);
    if (ul < 0)
        return -1;
    // On a TDD carrier of equal width in both directions, the DL list also applies to the UL
    // unless a UL list is given. An explicit empty UL array returns 1 and so turns this copying
    // off.
    if (!ul && dl > 0 && cell->is_tdd && cell->n_rb_ul == cell->n_rb_dl) {
        s->reserved_ul_prbs = svc_alloc<uint16_t>((size_t)s->n_reserved_dl_prbs);
        memcpy(s->reserved_ul_prbs, s->reserved_dl_prbs,
               sizeof(uint16_t) * (size_t)s->n_reserved_dl_prbs);
        s->n_reserved_ul_prbs = s->n_reserved_dl_prbs;
    }
    if (read_blanked(obj, "blanked_scs", cell->n_rb_dl * 12, &s->blanked_scs, &s->n_blanked_scs) <
                0 ||
        read_blanked(obj, "ul_blanked_scs", cell->n_rb_ul * 12, &s->ul_blanked_scs,
                     &s->n_ul_blanked_scs) < 0)
        return -1;
    return 0;
}

/* ---- SRS slot sharing ---- */

int
nr_cell_srs_sharing(NrCell *cell, int *min_period)
{
    // Divides the SRS slots among the UL BWPs in time. One table of the shortest SRS period names
    // the BWP that owns each slot, with runs sized by each BWP's SRS load.
    NrCellSvc *s = &cell->svc;
    int ids[10], periods[10], weights[10], n = 0;
    long P;
    int p = 0;
    for (int i = 0; i < cell->ul_bwp_count && n < 10; i++) {
        const NrBwpSrs *b = &cell->ul_bwp[i].srs;
        if (!b->present || b->alloc.period <= 0)
            continue;
        ids[n] = cell->ul_bwp[i].bwp_id;
        periods[n] = b->alloc.period;
        weights[n] = b->alloc.n_srs > 0 ? b->alloc.n_srs : 1;
        if (!p || periods[n] < p)
            p = periods[n];
        n++;
    }
    tvk_free(s->srs_bwp_slot);
    s->srs_bwp_slot = nullptr;
    s->srs_bwp_period = 0;
    if (!n)
        return 0;
    // P becomes the least common multiple of the periods, so that the loads below are whole
    // numbers.
    P = periods[0];
    for (int i = 1; i < n; i++)
        P = P / std::gcd((int)P, periods[i]) * periods[i];
    s->srs_bwp_period = p;
    s->srs_bwp_slot = svc_alloc<uint8_t>((size_t)p);
    // A single BWP owns the whole period, so no division is needed.
    if (n == 1) {
        memset(s->srs_bwp_slot, ids[0], (size_t)p);
        return 0;
    }
    long w[10], W = 0;
    for (int i = 0; i < n; i++) {
        // SRS load over P slots. Periods 40 and 80 with weight 1 give P = 80 and loads 2 and 1, so
        // W = 3.
        w[i] = P * weights[i] / periods[i];
        W += w[i];
    }
    const int n20 = 20 << cell->ul_mu;
    long U = 0;
    // U counts the slots with SRS symbols in one table period. The symbol table covers 20 ms,
    // hence the modulo for longer periods.
    for (int k = 0; k < p; k++)
        U += cell->srs.symbols[k % n20] != 0;
    // With fewer SRS slots than BWPs, some BWP would get none. The period that proved too short is
    // passed back; min_period is written only in this case.
    if (U < n) {
        *min_period = p;
        return -1;
    }
    int cur = 0;
    long u = 0;
    for (int k = 0; k < p; k++) {
        s->srs_bwp_slot[k] = (uint8_t)ids[cur];
        if (cell->srs.symbols[k % n20])
            u++;
        // Moves on once the BWP has its share, u / U >= w / W, cross-multiplied to stay in
        // integers. With loads 2 and 1 and U = 6, the first BWP keeps 4 SRS slots and the second
        // gets 2. The last BWP takes whatever remains.
        if (u * W >= w[cur] * U && cur != n - 1) {
            cur++;
            u = 0;
        }
    }
    return 0;
}

/* ---- Common DCI sizes ---- */

int
nr_dci_freq_bits(int n_rb)
{
    // A single PRB leaves nothing to signal, so the field is empty.
    if (n_rb <= 1)
        return 0;
    // Number of contiguous allocations in n_rb PRBs; the field needs log2 of it, rounded up. For
    // 48 PRBs that is 1176, so 11 bits; for 106 PRBs 5671, so 13 bits.
    const long v = (long)n_rb * (n_rb + 1) / 2;
    int b = 0;
    while ((1L << b) < v)
        b++;
    return b;
}

// Needs CORESET 0, the BWPs and the link to the SUL cell to be set up first, as the field widths
// are taken from them.
void
nr_cell_common_dci_sizes(NrCell *cell)
{
    NrCellSvc *s = &cell->svc;
    // The DCI 1_0 width follows CORESET 0 if configured, then the first DL BWP, then the whole
    // carrier. A 48 PRB CORESET 0 gives 28 + 11 = 39 bits.
    const int n = cell->coreset0_configured ? cell->coreset0_prb_count
                  : cell->dl_bwp_count      ? cell->dl_bwp[0].rb_count
                                            : cell->n_rb_dl;
    s->dci_1_0_freq_bits = nr_dci_freq_bits(n);
    s->dci_1_0_size = 28 + s->dci_1_0_freq_bits;
    const int ul = nr_dci_freq_bits(cell->ul_bwp_count ? cell->ul_bwp[0].rb_count : cell->n_rb_ul);
    // Stays at -1 without a usable SUL cell, which also keeps it out of the maximum below.
    int sul = -1;
    if (cell->sul_config.type == NR_SUL_SOURCE && cell->links.sul_cell &&
        cell->links.sul_cell->ul_bwp_count)
        sul = nr_dci_freq_bits(cell->links.sul_cell->ul_bwp[0].rb_count);
    s->dci_0_0_full_freq_bits = ul;
    s->dci_0_0_sul_freq_bits = sul;
    // Both uplinks must fit one DCI 0_0 size, so the wider field decides. A DL width of 11 PRBs
    // gives a 35 bit DCI 1_0, while a 273 PRB uplink needs 16 + 20 = 36, so one bit is cut and 15
    // remain.
    const int d = (ul > sul ? ul : sul) + 20;
    s->dci_0_0_sul_pad = d < s->dci_1_0_size && sul >= 0;
    // A DCI 0_0 larger than DCI 1_0 in the common search space loses the
    // most significant bits of its frequency field (TS 38.212 7.3.1.0).
    s->dci_0_0_truncated = d > s->dci_1_0_size ? d - s->dci_1_0_size : 0;
    s->dci_0_0_freq_bits = ul - s->dci_0_0_truncated;
    if (s->dci_0_0_freq_bits < 0)
        s->dci_0_0_freq_bits = 0;
    if (sul >= 0) {
        s->dci_0_0_sul_freq_bits = sul - s->dci_0_0_truncated;
        if (s->dci_0_0_sul_freq_bits < 0)
            s->dci_0_0_sul_freq_bits = 0;
    }
    // -1 marks that there is no RedCap initial UL BWP. Otherwise the field is never wider than the
    // already truncated normal one.
    s->dci_0_0_redcap_freq_bits = -1;
    const NrUlBwp *rc_bwp = cell->redcap.configured
                                    ? nr_cell_get_ul_bwp(cell, cell->redcap.initial_ul_bwp)
                                    : nullptr;
    if (rc_bwp) {
        const int rc = nr_dci_freq_bits(rc_bwp->rb_count);
        s->dci_0_0_redcap_freq_bits = rc < s->dci_0_0_freq_bits ? rc : s->dci_0_0_freq_bits;
    }
}

/* ---- Slot event ring ---- */

int64_t
nr_cell_dl_wrap(const NrCell *cell)
{
    // Without a configured cycle, the slot counter wraps after 1024 frames, e.g. 20480 slots at mu
    // = 1.
    return cell->dl_slots_per_cycle > 0 ? cell->dl_slots_per_cycle : (int64_t)10240 << cell->mu;
}

int64_t
nr_cell_ul_wrap(const NrCell *cell)
{
    return cell->ul_slots_per_cycle > 0 ? cell->ul_slots_per_cycle : (int64_t)10240 << cell->ul_mu;
}

int64_t
nr_slot_diff(int64_t a, int64_t b, int64_t wrap)
{
    // Signed distance from b to a across the wrap, within -wrap/2 up to but not including wrap/2
    // for an even wrap. With wrap 10240, a = 5 and b = 10235 the remainder is -10230, which
    // becomes 10. wrap must be positive.
    int64_t d = (a - b) % wrap;
    if (d < -wrap / 2)
        d += wrap;
    else if (d >= wrap / 2)
        d -= wrap;
    return d;
}

int
nr_slot_event_ring_len(int g)
{
    // Rounds g up to 80 times a power of two: 81 gives 160, and 200 gives 320.
    const int h = (g + 79) / 80;
    if (h < 2)
        return 80;
    int e = 0;
    while ((1 << e) < h)
        e++;
    return 80 << e;
}

// The ring spans the processing latency plus the longest scheduling delay and repetition run in
// either direction. The HARQ limits k1_max, k2_max and pusch_slot_frac must therefore be computed
// beforehand.
void
nr_cell_init_slot_event_ring(NrCell *cell)
{
    static const int dl_rep[8] = {2, 3, 4, 5, 6, 7, 8, 16};
    static const int ul_rep[12] = {1, 2, 3, 4, 7, 8, 12, 16, 20, 24, 28, 32};
    static const int ul_agg[4] = {1, 2, 4, 8};
    int d_dl = 1;
    for (int i = 0; i < cell->dl_bwp_count; i++) {
        const NrPdschBwp *p = &cell->dl_bwp[i].pdsch;
        if (p->repetition_idx == 255 || p->repetition_idx >= 8)
            continue;
        int d = p->aggregation_factor;
        if (dl_rep[p->repetition_idx] > d)
            d = dl_rep[p->repetition_idx];
        if (d > d_dl)
            d_dl = d;
    }
    int d_ul = 1, counting = 0;
    for (int i = 0; i < cell->ul_bwp_count; i++) {
        const NrUlBwp *b = &cell->ul_bwp[i];
        // Both values are indexes into ul_rep, which is ascending, so the larger index also means
        // more repetitions. An index past the table counts as one repetition.
        int rep_idx = b->tdra_rep_num > b->msg3_rep_num ? b->tdra_rep_num : b->msg3_rep_num;
        if (rep_idx >= 12)
            rep_idx = 0;
        int d = ul_agg[b->aggregation_factor & 3];
        if (ul_rep[rep_idx] > d)
            d = ul_rep[rep_idx];
        if (d > d_ul)
            d_ul = d;
        if (b->available_slot_counting || b->msg3_rep_num > 0)
            counting = 1;
    }
    // When repetitions count only available slots, they stretch over more slots in total: 8
    // repetitions with a PUSCH slot fraction of 0.25 span 32 slots.
    if (counting && cell->harq.pusch_slot_frac > 0)
        d_ul = (int)ceil(d_ul / cell->harq.pusch_slot_frac);
    const RfPort *port = cell->cell_common.rf_port;
    // Without a latency from the RF port, this falls back to 3 ms of slots plus one, e.g. 7 at mu
    // = 1.
    const int latency = port && port->latency > 0 ? port->latency : (3 << cell->mu) + 1;
    const int a = d_ul + cell->harq.k2_max, b = d_dl + cell->harq.k1_max;
    const int g = latency + (a > b ? a : b);
    NrCellSvc *s = &cell->svc;
    s->slot_event_ring_len = nr_slot_event_ring_len(g);
    s->slot_event_ring = svc_alloc<ListHead>((size_t)s->slot_event_ring_len);
    for (int i = 0; i < s->slot_event_ring_len; i++)
        init_list_head(&s->slot_event_ring[i]);
    const int ue_max = cell->cell_common.ue_count_max;
    // One block per ten UEs, but at least 10: 500 UEs give 50 blocks, 50 UEs give 10.
    s->ue_block_count = ue_max / 10 > 10 ? ue_max / 10 : 10;
    s->ue_blocks = svc_alloc<void *>((size_t)s->ue_block_count);
}

/* ---- RE rates ---- */

void
nr_cell_compute_re_rates(NrCell *cell)
{
    NrCellSvc *s = &cell->svc;
    const int n20 = slots20(cell), n20u = 20 << cell->ul_mu;
    uint64_t dl = 0, ul = 0;
    for (int k = 0; k < n20; k++) {
        const int d = cell->tdd.dl_symbs[k];
        // Only the symbols beyond the PDCCH region count, and slots too short for a PDSCH add
        // nothing. A full slot with a threshold of 2 and 106 PRBs adds 12 * 106 * 12 = 15264 REs.
        if (d >= cell->pdsch.min_dl_symbs && d > cell->pdcch_symb_threshold)
            dl += (uint64_t)(d - cell->pdcch_symb_threshold) * cell->n_rb_dl * 12;
    }
    for (int k = 0; k < n20u; k++) {
        const int u = cell->tdd.ul_symbs[k];
        if (u > 0 && u >= cell->pusch.min_ul_symb)
            ul += (uint64_t)u * cell->n_rb_ul * 12;
    }
    // The sums cover 20 ms, so a factor of 50 turns them into REs per second. The GBR limits are
    // fractions of these rates.
    s->dl_re_rate = (uint32_t)(dl * 50);
    s->ul_re_rate = (uint32_t)(ul * 50);
    CellCommon *cm = &cell->cell_common;
    cm->gbr_dl_limit = (int32_t)lrint((double)s->dl_re_rate * cell->gbr_dl_ratio);
    cm->gbr_ul_limit = (int32_t)lrint((double)s->ul_re_rate * cell->gbr_ul_ratio);
}

void
nr_cell_svc_free(NrCell *cell)
{
    NrCellSvc *s = &cell->svc;
    tvk_free(s->si_window_map);
    tvk_free(s->mcch_window_map);
    tvk_free(s->mtch_window_map);
    tvk_free(s->sib1_pdcch_slots);
    tvk_free(s->reserved_dl_prbs);
    tvk_free(s->reserved_ul_prbs);
    tvk_free(s->blanked_scs);
    tvk_free(s->ul_blanked_scs);
    tvk_free(s->srs_bwp_slot);
    tvk_free(s->slot_event_ring);
    tvk_free(s->ue_blocks);
    // This table lives outside the svc block, so the final memset does not reach its pointer and
    // it is cleared by hand.
    tvk_free(cell->dl_bwp_variant_slots);
    cell->dl_bwp_variant_slots = nullptr;
    // Unlinks the LTE cell only if it still points to this cell. This must come before the memset,
    // which erases dss_cell.
    if (s->dss_cell && s->dss_cell->dss_nr_cell == cell) {
        s->dss_cell->dss_nr_cell = nullptr;
        s->dss_cell->dss = 0;
    }
    memset(s, 0, sizeof(*s));
}

/* ---- Run-time services ---- */

int
nr_ue_ta_is_forbidden(const NrUeMobRestriction *m, const uint8_t tac_plmn[3], uint32_t tac)
{
    // A PLMN of three 0xff bytes stands for the UE's serving PLMN. An area is forbidden only if
    // both PLMN and TAC match one entry.
    static const uint8_t serving[3] = {0xff, 0xff, 0xff};
    const uint8_t *plmn = memcmp(tac_plmn, serving, 3) ? tac_plmn : m->serving_plmn;
    for (int i = 0; i < m->n_forbidden; i++)
        if (!memcmp(m->forbidden[i].plmn, plmn, 3) && m->forbidden[i].tac == tac)
            return 1;
    return 0;
}

int
nr_ue_check_forbidden_ta(const NrUeMobRestriction *m, const uint8_t tac_plmn[3], uint32_t tac)
{
    // A UE without mobility restrictions has no forbidden areas.
    if (!m || !m->present)
        return 0;
    return nr_ue_ta_is_forbidden(m, tac_plmn, tac);
}

// Finds a start offset for a UE's DRX on-duration. The search resumes after the offset last tried,
// kept in the DRX configuration, so successive UEs are spread over the cycle. Each offset is tried
// at most once; on -1 the outputs are untouched.
int
nr_drx_alloc_offset(const NrDrxUeSr *ue, const NrCell *cell, NrDrxCfg *drx, int *offset, int *cycle)
{
    const int n = drx->on_duration_slots, C = drx->long_cycle_slots;
    if (C <= 0)
        return -1;
    const int n20 = slots20(cell);
    for (int tries = 0; tries < C; tries++) {
        const int cand = (drx->alloc_cursor + 1) % C;
        drx->alloc_cursor = cand;
        // The on-duration keeps clear of the UE's SR occasions when it is
        // short enough to fit between two of them.
        if (ue && ue->has_sr && n && n < ue->sr_period - ue->sr_len - 2) {
            int clash = 0;
            // A non-zero result counts as a clash. The length passed is one slot more than the SR
            // itself, which leaves a margin.
            for (int j = 0; j < n && !clash; j++)
                clash = sr_offset_compatible((cand + j) % C, C, ue->sr_offset, ue->sr_period,
                                             ue->sr_len + 1);
            if (clash)
                continue;
        }
        int ok;
        // FDD needs no slot check, and an on-duration as long as the TDD period covers the whole
        // pattern wherever it starts.
        if (!cell->is_tdd || n >= cell->tdd.dl_period) {
            ok = 1;
        } else {
            int pusch = 0, pdsch = 0;
            for (int j = 0; j < n; j++) {
                const int s = (cand + j) % n20;
                // Slots without room for PDCCH cannot schedule anything. Among the others, one
                // must allow a PUSCH and one a PDSCH, though not necessarily the same slot.
                if (cell->tdd.dl_symbs[s] < cell->pdcch_symb_threshold ||
                    cell->tdd.dl_symbs[s] == 0)
                    continue;
                if (cell->harq.slot[s].n_pusch > 0)
                    pusch = 1;
                if (cell->harq.slot[s].pdsch_tdra != NR_TDRA_NONE)
                    pdsch = 1;
            }
            ok = pusch && pdsch;
        }
        if (ok) {
            *offset = cand;
            *cycle = C;
            return 0;
        }
    }
    return -1;
}

int
nr_ue_sdt_eligible(const NrSdtUe *ue, const NrCell *cell)
{
    if (!ue->has_inactive_ctx || !ue->cap_sdt || !ue->cap_sdt_ra || !ue->pcell_sdt)
        return 0;
    if (!(cell->feature_mask & NR_FEATURE_SDT))
        return 0;
    if (!ue->redcap)
        return 1;
    if (!cell->redcap.configured)
        return 0;
    // The RedCap initial DL BWP (named by its identifier, which need not be
    // its index) on the cell-defining SSB's search spaces (search space #0
    // for paging and SI) serves any RedCap UE.
    for (int i = 0; i < cell->dl_bwp_count; i++)
        if (cell->dl_bwp[i].bwp_id == cell->redcap.initial_dl_bwp &&
            cell->dl_bwp[i].paging_ss_id == 0)
            return 1;
    // Without such a BWP, the RedCap UE needs the separate capability.
    return ue->cap_redcap_sdt ? 1 : 0;
}

uint32_t
nr_si_mod_boundaries(int period, uint32_t hfn, int sfn, uint32_t *b1)
{
    const uint32_t p = (uint32_t)period;
    // The next period boundary strictly after the current frame. With period 256, HFN 0 and SFN
    // 300, it is 256 + 300 - 44 = 512 and the function returns 768. An SFN already on a boundary
    // moves a full period ahead. Taking the remainder of the SFN alone requires a period that
    // divides 1024.
    const uint32_t first = (p + hfn * 1024u + (uint32_t)sfn - (uint32_t)sfn % p) % NR_SI_FRAME_WRAP;
    if (b1)
        *b1 = first;
    return (p + first) % NR_SI_FRAME_WRAP;
}

// Marks a change as pending and sets both boundaries from the current slot. A repeated call
// recomputes them, so the change is timed from the latest trigger.
uint32_t
nr_trigger_si_modification(NrCell *cell)
{
    const int spf = cell->slots_per_frame > 0 ? cell->slots_per_frame : 1;
    const int sfn = (int)((cell->cur_slot / spf) % 1024);
    const int period = cell->si_mod_period > 0 ? cell->si_mod_period : 256;
    cell->si_mod_pending = 1;
    cell->si_mod_b2 = nr_si_mod_boundaries(period, cell->hfn, sfn, &cell->si_mod_b1);
    return cell->si_mod_b2;
}

// Returns the SIB1 parameters being edited, created on first use from the current ones, so
// successive edits build on the same copy. The cell's SI state keeps the pointer; callers must not
// free it.
NrSib1Params *
nr_cell_pending_sib1(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    if (si->sib1_pending)
        return si->sib1_pending;
    NrSib1Params *p = static_cast<NrSib1Params *>(tvk_mallocz(sizeof(NrSib1Params)));
    // Failure is reported as null instead of going through svc_alloc, which would end the program
    // while the cell is running.
    if (!p)
        return nullptr;
    if (nr_sib1_params_current(p, cell) < 0) {
        tvk_free(p);
        return nullptr;
    }
    // Stored only once completely filled, so a failed attempt leaves nothing pending and the next
    // call starts afresh.
    si->sib1_pending = p;
    return p;
}
