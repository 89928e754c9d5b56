// PRB searches of the BR PDSCH over its repetitions and the free test of an
// MPDCCH PRB range over a repetition window (see br_dl.h).
#include "enb/lte_mac/br_dl.h"

#include "enb/lte_cell/mbms_cfg.h"

#include <initializer_list>

namespace
{

bool
bit_used(const uint64_t *m, int k)
{
    return (m[k >> 6] >> (k & 63)) & 1;
}

bool
range_free(const uint64_t *m, int first, int count, int n_rb)
{
    if (first < 0 || first + count > n_rb)
        return false;
    for (int k = first; k < first + count; k++)
        if (bit_used(m, k))
            return false;
    return true;
}

void
range_set(uint64_t *m, int first, int count)
{
    for (int k = first; k < first + count; k++)
        m[k >> 6] |= UINT64_C(1) << (k & 63);
}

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
        if (range_free(mask, f + t, count, n_rb))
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
            range_set(mask, cell->rb_map.bw.nb_first_prb[0], 6);
        } else {
            range_set(mask, cell->rb_map.bw.nb_first_prb[n_nb / 2 - 1],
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
        range_free(mask, cell->rb_map.bw.nb_first_prb[pref_nb] + offset, count, n_rb)) {
        *nb = pref_nb;
        return offset;
    }
    for (int k = 0; k < n_nb; k++) {
        if (range_free(mask, cell->rb_map.bw.nb_first_prb[k] + offset, count, n_rb)) {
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
        if (!range_free(m, first, count, n_rb))
            return false;
    }
    return true;
}
