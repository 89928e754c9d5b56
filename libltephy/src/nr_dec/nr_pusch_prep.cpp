// PUSCH receive front end: receiver life cycle, the per-slot RB split over
// the worker jobs, the range sweep and the per-PUSCH preparation (DMRS and
// PT-RS positions, RE map, reference sequences, buffers, scrambling seeds).
#include "nr_pusch_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_enc.h"
#include "libltephy/polar.h"
#include "libltephy/rm.h"
#include "libltephy/pn.h"
#include "razovi/fft2.h"

#include <algorithm>
#include <math.h>
#include <string.h>

// Zeroes the whole struct first, so the table and decoder pointers start null. A null there makes
// nr_pusch_rx_new build its own instance, so a caller sets only what it wants to share or change.
void
nr_pusch_rx_config_init(NrPuschRxConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->n_ant = 1;
    cfg->n_rb = 273;
    cfg->mu = 1;
    cfg->is_uplink = 1;
    cfg->sample_rate = 30720000 * 4;
    cfg->symb_len = 4096 + 288;
    cfg->cp_extra = 256;
    cfg->power_scale = 1.0f;
    cfg->amp_scale = 1.0f;
    cfg->dc_index = -1;
    memcpy(cfg->uci_dtx_thr, nr_uci_dtx_thr_default, sizeof(cfg->uci_dtx_thr));
    cfg->polar_decoder = POLAR_DECODE_SC;
}

// Returns null on a rejected configuration or on a failed allocation. The configuration struct is
// copied, but sequence tables, inverse DFT plans and the RM decoder given through it stay the
// caller's: they must outlive the receiver, and nr_pusch_rx_free leaves them alone.
NrPuschRx *
nr_pusch_rx_new(const NrPuschRxConfig *cfg)
{
    if (cfg->n_ant < 1 || cfg->n_ant > 16 || cfg->mu > 4 || cfg->n_rb < 1 ||
        cfg->n_rb > NR_N_PRB_MAX || cfg->sample_rate <= 0 || cfg->symb_len <= 0)
        return nullptr;
    // The failure path passes a half-built receiver to nr_pusch_rx_free, so pointers and counts
    // not yet reached must read as zero there.
    NrPuschRx *rx = tvk_new<NrPuschRx>();
    if (!rx)
        return nullptr;
    rx->cfg = *cfg;
    rx->slots_per_sf = 1 << cfg->mu;
    if (cfg->seq) {
        rx->seq = cfg->seq;
    } else {
        rx->seq_own = tvk_new<NrSeqTables>();
        if (!rx->seq_own || nr_seq_tables_init(rx->seq_own, cfg->mu) < 0) {
            // Freed and cleared here because nr_pusch_rx_free would otherwise run
            // nr_seq_tables_end on tables whose initialisation did not succeed.
            tvk_free(rx->seq_own);
            rx->seq_own = nullptr;
            goto fail;
        }
        rx->seq = rx->seq_own;
    }
    // Set before the loop so that a failure halfway through tells nr_pusch_rx_free whether the
    // plans gathered so far are its own to destroy.
    rx->own_idft = cfg->idft == nullptr;
    for (int i = 0; i < NR_DFT_SIZE_COUNT; i++) {
        // The plan length is in subcarriers, 12 per RB of the indexed DFT size. With shared plans,
        // a null entry for one size makes creation fail.
        rx->idft[i] = cfg->idft ? cfg->idft[i]
                                : fft2_init(12 * nr_dft_size_from_idx(i), FFT2_INVERSE | FFT2_SELF_SORTING);
        if (!rx->idft[i])
            goto fail;
    }
    if (!cfg->rm) {
        rx->rm_own = rm_decode_init();
        if (!rx->rm_own)
            goto fail;
    }
    rx->uci.rm = cfg->rm ? cfg->rm : rx->rm_own;
    memcpy(rx->uci.dtx_thr, cfg->uci_dtx_thr, sizeof(rx->uci.dtx_thr));
    rx->uci.polar_decoder = cfg->polar_decoder;
    // NR_PUSCH_N_SYMB is one past the last symbol index, so no symbol of a slot reaches these
    // thresholds until a prepare sets real ones.
    rx->thr_a = rx->thr_b = rx->thr_last = NR_PUSCH_N_SYMB;
    return rx;
fail:
    nr_pusch_rx_free(rx);
    return nullptr;
}

// Accepts a half-built receiver from the failure path of nr_pusch_rx_new as well as a finished
// one. The per-PUSCH buffers go first, through nr_pusch_rx_release, while the state array that
// points to them still exists.
void
nr_pusch_rx_free(NrPuschRx *rx)
{
    if (!rx)
        return;
    nr_pusch_rx_release(rx);
    for (int i = 0; i < NR_DFT_SIZE_COUNT; i++)
        if (rx->idft[i] && rx->own_idft)
            fft2_end(rx->idft[i]);
    rm_decode_end(rx->rm_own);
    if (rx->seq_own) {
        nr_seq_tables_end(rx->seq_own);
        tvk_free(rx->seq_own);
    }
    // Runs to cap_jobs, not n_jobs: the release above has just set n_jobs to zero, while entry
    // arrays from earlier slots are kept for reuse. Jobs that were not used yet hold a null
    // pointer because grow() zeroes new elements.
    for (int j = 0; j < rx->cap_jobs; j++)
        tvk_free(rx->jobs[j].e);
    tvk_free(rx->jobs);
    tvk_free(rx->ps);
    tvk_free(rx->decode);
    tvk_free(rx);
}

// Frees what prep_one and the entry collection allocated for one PUSCH. The final memset clears
// the pointers, so the slot in the state array can be filled again. The descriptor behind pd
// belongs to the caller and is not touched.
static void
state_free(NrPuschRxState *ps)
{
    tvk_free(ps->re_map);
    tvk_free(ps->entries);
    tvk_free(ps->dmrs_bits);
    tvk_free(ps->dmrs_seq);
    tvk_free(ps->chan);
    tvk_free(ps->whiten);
    tvk_free(ps->tp_eq);
    for (int c = 0; c < 2; c++) {
        tvk_free(ps->llr[c]);
        tvk_free(ps->scr[c]);
    }
    memset(ps, 0, sizeof(*ps));
}

// Ends the current slot but keeps the capacity: the state, job, entry and decode arrays stay
// allocated for the next prepare, and only the buffers inside the PUSCH states are freed. It also
// drops the pointer to the caller's descriptor list.
void
nr_pusch_rx_release(NrPuschRx *rx)
{
    for (int i = rx->n_ps - 1; i >= 0; i--)
        state_free(&rx->ps[i]);
    rx->n_ps = 0;
    for (int j = 0; j < rx->n_jobs; j++)
        rx->jobs[j].n_e = 0;
    rx->n_jobs = 0;
    rx->n_decode = 0;
    rx->list = nullptr;
    rx->count = 0;
    rx->stage_b = 0;
    rx->thr_a = rx->thr_b = rx->thr_last = NR_PUSCH_N_SYMB;
}

// Stores the new mask and re-evaluates the skip flag that prep_one set from the earlier one. Call
// it after nr_pusch_rx_prepare, which overwrites the whole slot struct and with it the mask.
void
nr_pusch_rx_set_missing(NrPuschRx *rx, uint32_t missing_mask)
{
    rx->slot.missing_mask = missing_mask;
    for (int i = 0; i < rx->n_ps; i++)
        rx->ps[i].skip = nr_pusch_covers_missing(rx, &rx->ps[i]);
}

// Keeps the grid pointer without copying the samples, so the grid must stay valid while it is in
// use. The rotation table is copied, and rot must supply as many elements as the slot's array
// holds. A later nr_pusch_rx_prepare replaces these values with those of its slot argument.
void
nr_pusch_rx_set_grid(NrPuschRx *rx, const CFloat *grid, int ant_stride, const CFloat *rot)
{
    rx->slot.grid = grid;
    rx->slot.ant_stride = ant_stride;
    memcpy(rx->slot.rot, rot, sizeof(rx->slot.rot));
}

void
nr_pusch_rx_get_thresholds(const NrPuschRx *rx, int *thr_a, int *thr_b, int *thr_last)
{
    *thr_a = rx->thr_a;
    *thr_b = rx->thr_b;
    *thr_last = rx->thr_last;
}

// ---------------------------------------------------------------------------
// RB split and range sweep
// ---------------------------------------------------------------------------

int
nr_pusch_split_rbs(int *counts, int k, int n_workers)
{
    const int T = n_workers < 1 ? 1 : n_workers, G = NR_PUSCH_RB_GRANULARITY;
    // The part shared equally is a multiple of the granularity. Were the granularity 8, 273 RBs
    // over 4 workers would give base 64 and a remainder of 17, so extra is 5 and the counts come
    // out as 69, 69, 69 and 66.
    const int base = G * (k / (G * T));
    int r = k - base * T;
    int extra = (r + T - 1) / T;
    int left = k, n = 0;
    // Stops once the RBs run out, so there can be fewer jobs than workers and no job gets zero
    // RBs: 3 RBs over 4 workers give three jobs of one RB. The counts add up to k.
    for (int i = 0; i < T && left > 0; i++) {
        if (r < extra)
            extra = r;
        int take = base + extra;
        r -= extra;
        if (take > left)
            take = left;
        counts[n++] = take;
        left -= take;
    }
    return n;
}

// Appends the RBs from start up to but not including end to the job. Growing the array may move
// it, so pointers to entries must not be taken until the sweep has finished; nr_demod_psch_prepare
// collects them afterwards.
static int
psch_job_add_range(NrPuschJob *job, NrPuschRxState *ps, int start, int end, int is_first,
                   int is_last)
{
    if (job->n_e == job->cap_e) {
        // Doubles from 8. The array outlives the slot, so later slots reuse the capacity. On
        // failure the old array stays in place and still belongs to the job.
        int cap = job->cap_e ? job->cap_e * 2 : 8;
        void *p = tvk_realloc(job->e, sizeof(NrPuschRbRange) * (size_t)cap);
        if (!p)
            return -1;
        job->e = static_cast<NrPuschRbRange *>(p);
        job->cap_e = cap;
    }
    NrPuschRbRange *e = &job->e[job->n_e++];
    memset(e, 0, sizeof(*e));
    e->ps = ps;
    e->rb_start = (uint16_t)start;
    e->rb_count = (uint16_t)(end - start);
    e->is_first = (uint8_t)is_first;
    e->is_last = (uint8_t)is_last;
    return 0;
}

// Sweep state of one allocated range. Its pos marks the first RB not yet handed to a job, and it
// moves from rb_start to rb_end as pieces are cut off.
struct ActiveRange {
    NrPuschRangeState rs;
    NrPuschRxState *ps;
};

// Hands the job what each open range has accumulated up to rb and moves its pos there. The range
// stays open, and its next piece starts at rb.
static int
psch_job_cut_active(ActiveRange *act, int n_act, NrPuschJob *job, int rb)
{
    for (int i = 0; i < n_act; i++) {
        NrPuschRangeState *rs = &act[i].rs;
        // A range opened or already cut at this same RB has nothing pending; without the check it
        // would yield an empty entry.
        if (!rs->active || rs->pos >= rb)
            continue;
        // A piece is first or last relative to its range, not to the job. A range over RBs 0 to 9
        // cut at 6 gives 0 to 5 marked first and 6 to 9 marked last.
        if (psch_job_add_range(job, act[i].ps, rs->pos, rb, rs->pos == rs->rb_start,
                               rb == rs->rb_end) < 0)
            return -1;
        rs->pos = (uint16_t)rb;
    }
    return 0;
}

struct SweepPoint {
    int32_t rb;
    int32_t order; // 0 close, 1 open, 2 job boundary
    int32_t pusch;
    int32_t range; // global range index
};

// Sweeps upward over the RB axis and turns the ranges of the accepted PUSCHs into per-job entries.
// Range ends, range starts and job boundaries become points, which are sorted and then replayed.
// In MU-MIMO mode each start and end also cuts the other open ranges, so overlapping PUSCHs in a
// job share the same piece edges.
static int
job_add_rb_ranges(NrPuschRx *rx, int n_ranges_total)
{
    // Two points per range and one per inner job boundary; the first job needs none.
    // n_ranges_total must count the accepted PUSCHs only, as the loop below does, or the assert on
    // the point count trips.
    const int points_count = 2 * n_ranges_total + rx->n_jobs - 1, n_points = points_count;
    SweepPoint *pt = tvk_new_array<SweepPoint>((size_t)n_points);
    ActiveRange *act = tvk_new_array<ActiveRange>((size_t)n_ranges_total);
    int ret = -1;
    if (!pt || !act)
        goto out;
    {
        int j = 0, g = 0;
        for (int i = 0; i < rx->count; i++) {
            const NrPuschDesc *pd = &rx->list[i];
            if (rx->ps[i].refused)
                continue;
            for (int r = 0; r < pd->n_ranges; r++, g++) {
                const int st = pd->rb_alloc[r].start, end = st + pd->rb_alloc[r].count;
                pt[j++] = {st, 1, i, g};
                pt[j++] = {end, 0, i, g};
                act[g].ps = &rx->ps[i];
                act[g].rs = {0, (uint16_t)st, (uint16_t)end, (uint16_t)st};
            }
        }
        // A boundary sits at the first used RB of the following job. Range index -1 is not
        // dereferenced, because boundary points are handled before the range lookup.
        for (int b = 1; b < rx->n_jobs; b++)
            pt[j++] = {rx->jobs[b].rb_start, 2, 0, -1};
        TVK_ASSERT(j == points_count);
    }
    std::stable_sort(pt, pt + n_points, [](const SweepPoint &a, const SweepPoint &b) {
        if (a.rb != b.rb)
            return a.rb < b.rb;
        // At an equal RB the boundary comes last. A range ending there is then closed into the
        // earlier job, and one starting there is opened with nothing pending, so its first piece
        // falls to the later job.
        if ((a.order == 2) != (b.order == 2))
            return b.order == 2;
        if (a.pusch != b.pusch)
            return a.pusch < b.pusch;
        // Within one PUSCH a close precedes an open, so two adjoining ranges are finished and
        // begun in that order.
        return a.order < b.order;
    });
    {
        int cur = 0;
        const bool mu = rx->mu_mimo_mode != 0;
        for (int i = 0; i < n_points; i++) {
            const SweepPoint &p = pt[i];
            NrPuschJob *job = &rx->jobs[cur];
            if (p.order == 2) {
                // The pending pieces must go to the current job before cur advances; swapping the
                // two steps would book RBs of the earlier job on the later one.
                if (psch_job_cut_active(act, n_ranges_total, job, p.rb) < 0)
                    goto out;
                cur++;
                continue;
            }
            NrPuschRangeState *rs = &act[p.range].rs;
            if (p.order == 1) {
                // Cuts the ranges already open before this one joins them. With A on RBs 0 to 9
                // and B on 4 to 7, A is split into 0 to 3, 4 to 7 and 8 to 9, and B stays whole.
                if (mu && psch_job_cut_active(act, n_ranges_total, job, p.rb) < 0)
                    goto out;
                rs->active = 1;
                rs->pos = (uint16_t)p.rb;
            } else {
                const int rb_index = p.rb;
                TVK_ASSERT(rs->rb_end == rb_index);
                // In MU-MIMO mode another PUSCH's point at this RB may already have cut the range
                // up to its end. That cut carried the last flag, so nothing is left to add here.
                if (rs->pos < p.rb &&
                    psch_job_add_range(job, act[p.range].ps, rs->pos, p.rb, rs->pos == rs->rb_start,
                                       1) < 0)
                    goto out;
                rs->pos = (uint16_t)p.rb;
                // Deactivated before the cut below, which then touches only the ranges that
                // continue past this RB.
                rs->active = 0;
                if (mu && psch_job_cut_active(act, n_ranges_total, job, p.rb) < 0)
                    goto out;
            }
        }
    }
    ret = 0;
out:
    tvk_free(act);
    tvk_free(pt);
    return ret;
}

// ---------------------------------------------------------------------------
// Per-PUSCH preparation
// ---------------------------------------------------------------------------

static const uint8_t QM[5] = {1, 2, 4, 6, 8};

// Checks a descriptor against the receiver configuration and returns false for what the
// preparation cannot handle. The steps after it index arrays by ports, symbols and RBs without
// checking again, so a new descriptor field used as an index needs its limit here. The result
// depends on the configuration and not on the slot, so repeated calls agree.
static bool
desc_is_valid(const NrPuschRx *rx, const NrPuschDesc *pd)
{
    if (pd->n_layer < 1 || pd->n_layer > NR_PUSCH_MAX_LAYERS || pd->n_codeword < 1 ||
        pd->n_codeword > 2 || pd->n_prb < 1 || pd->n_ranges < 1 || !pd->rb_alloc ||
        pd->n_symb < 1 || pd->start_symb + pd->n_symb > NR_PUSCH_N_SYMB ||
        pd->dmrs_config_type > 1 || pd->dmrs_max_len < 1 || pd->dmrs_max_len > 2 ||
        pd->n_cdm_groups_no_data < 1 || pd->n_cdm_groups_no_data > (pd->dmrs_config_type ? 3 : 2) ||
        pd->n_scid > 1)
        return false;
    // A second codeword is accepted from five layers upwards.
    if (pd->n_codeword == 2 && pd->n_layer < 5)
        return false;
    for (int c = 0; c < pd->n_codeword; c++)
        if (pd->cw[c].mod > 4)
            return false;
    const int n_ports = pd->dmrs_config_type ? 12 : 8;
    // More than eight antennas are supported with a single layer only.
    if (pd->n_layer >= 2 && rx->cfg.n_ant > 8)
        return false;
    for (int l = 0; l < pd->n_layer; l++) {
        if (pd->dmrs_ports[l] >= n_ports)
            return false;
        // Ports with a time cover need a double-symbol DMRS.
        if (pd->dmrs_ports[l] >= n_ports / 2 && pd->dmrs_max_len != 2)
            return false;
        // Two layers on one port would overwrite each other in the port-to-layer table that
        // prep_one builds.
        for (int m = 0; m < l; m++)
            if (pd->dmrs_ports[m] == pd->dmrs_ports[l])
                return false;
    }
    int sum = 0, prev_end = 0;
    for (int r = 0; r < pd->n_ranges; r++) {
        const NrRbRange &g = pd->rb_alloc[r];
        // Ranges must be non-empty, ascending and free of overlap, and must lie in the carrier
        // both before and after the hop. The sweep and the running RB offsets depend on that
        // order.
        if (g.count == 0 || g.start < prev_end || g.start + g.count > rx->cfg.n_rb ||
            g.start + g.count + pd->freq_hop_offset > rx->cfg.n_rb ||
            g.start + pd->freq_hop_offset < 0 || g.start < pd->bwp_start)
            return false;
        prev_end = g.start + g.count;
        sum += g.count;
    }
    // n_prb sizes the buffers while the ranges drive the loops, so the two must agree.
    if (sum != pd->n_prb)
        return false;
    if (pd->transform_precoding) {
        // Transform precoding takes one layer on one contiguous range whose RB count has an entry
        // in the DFT size table.
        if (pd->n_layer != 1 || pd->n_ranges != 1 || pd->dmrs_config_type != 0 ||
            nr_get_dft_size_idx(pd->n_prb) < 0 || pd->dmrs_ports[0] > 3)
            return false;
        if (pd->ptrs_present && (pd->ptrs_n_groups > 16 || (pd->ptrs_n_samp != 2 && pd->ptrs_n_samp != 4)))
            return false;
    }
    if (pd->ptrs_present && !pd->transform_precoding && pd->ptrs_freq_density != 2 &&
        pd->ptrs_freq_density != 4)
        return false;
    if (pd->ptrs_present && pd->ptrs_time_density != 1 && pd->ptrs_time_density != 2 &&
        pd->ptrs_time_density != 4)
        return false;
    if (pd->ptrs_present && !pd->transform_precoding &&
        (pd->ptrs_re_offset > 3 || pd->dmrs_ports[0] >= (pd->dmrs_config_type ? 6 : 4)))
        return false;
    // DMRS positions: mapping type A starts at the latest on l0.
    if (pd->dmrs_type_a_pos > 1 || pd->dmrs_add_pos > 3 ||
        (!pd->mapping_type_b && pd->start_symb > pd->dmrs_type_a_pos + 2))
        return false;
    int symbs[4];
    // Uses the same arguments as prep_one and asks for at least one DMRS occasion that lies wholly
    // inside the allocation. The channel buffers and the stage A threshold need that first
    // occasion.
    const int n = nr_get_dmrs_pos(symbs, pd->start_symb, pd->n_symb, pd->mapping_type_b,
                                  pd->dmrs_type_a_pos, pd->dmrs_add_pos, pd->dmrs_max_len, 1,
                                  pd->lte_crs_present && pd->lte_crs_flag,
                                  rx->cfg.is_uplink && pd->freq_hop_offset != 0);
    for (int g = 0; g < n; g++)
        if (symbs[g] >= pd->start_symb && symbs[g] + pd->dmrs_max_len <= pd->start_symb + pd->n_symb)
            return true;
    return false;
}

// Seed of the DMRS scrambling sequence for one symbol. The product is formed in 64 bits because it
// outgrows 32 before the reduction modulo 2^31. With n_s 1, l 2, N 1, n 1 and lambda_half 0 it is
// 17 * 3 * 2^17 + 2 + 1 = 6684675.
static uint32_t
dmrs_cinit(int n_s, int l, int N, int n, int lambda_half)
{
    const uint64_t a = (uint64_t)(14 * n_s + l + 1) * (uint64_t)(2 * N + 1) << 17;
    return (uint32_t)((a + ((uint64_t)lambda_half << 17) + 2 * (uint64_t)N + (uint64_t)n) %
                      (1ull << 31));
}

// Fills the state of one accepted PUSCH. It expects a zeroed state with pd set and the entries
// already collected. The order of the steps matters: the DMRS flags feed the RE map, the finished
// map feeds the RE counts, and the counts size the LLR buffers. On failure it returns -1 and
// leaves its buffers for nr_pusch_rx_release to free.
static int
prep_one(NrPuschRx *rx, NrPuschRxState *ps)
{
    NrPuschDesc *pd = ps->pd;
    const int n_prb = pd->n_prb, n_ant = rx->cfg.n_ant, type = pd->dmrs_config_type;
    const int tp = pd->transform_precoding;
    ps->hop = pd->freq_hop_offset;
    ps->start = pd->start_symb;
    ps->nsym = pd->n_symb;
    // First symbol of the second hop. Without hopping it lies past the slot, so every symbol
    // counts as first hop. A start of 2 with 12 symbols gives 8.
    ps->half = pd->freq_hop_offset ? pd->start_symb + pd->n_symb / 2 : NR_PUSCH_N_SYMB;
    ps->n_re = 12 * n_prb;
    ps->re_stride = nr_pusch_round8(ps->n_re);

    // 1. Entry offsets within the PUSCH.
    {
        // Entries arrive in ascending RB order, so a running sum numbers the PUSCH's RBs without
        // the gaps. With ranges 0 to 3 and 10 to 13, carrier RB 10 becomes RB 4 of the PUSCH.
        int off = 0;
        for (int i = 0; i < ps->n_entries; i++) {
            ps->entries[i]->rb_offset = (uint16_t)off;
            off += ps->entries[i]->rb_count;
        }
        TVK_ASSERT(off == n_prb);
    }
    // 2. DMRS symbols.
    {
        int symbs[4];
        const int hopping = rx->cfg.is_uplink && pd->freq_hop_offset != 0;
        ps->n_occ = nr_get_dmrs_pos(symbs, ps->start, ps->nsym, pd->mapping_type_b,
                                    pd->dmrs_type_a_pos, pd->dmrs_add_pos, pd->dmrs_max_len, 1,
                                    pd->lte_crs_present && pd->lte_crs_flag, hopping);
        ps->dmrs_len = pd->dmrs_max_len;
        int n = 0;
        for (int g = 0; g < ps->n_occ; g++) {
            // An occasion that sticks out of the allocation is dropped, and the list is closed up
            // so that n_occ counts usable occasions only.
            if (symbs[g] < ps->start || symbs[g] + ps->dmrs_len > ps->start + ps->nsym)
                continue;
            ps->dmrs_symb[n++] = symbs[g];
        }
        ps->n_occ = n;
        if (n == 0)
            return -1;
        // Flags are indexed by slot symbol and include the second symbol of a double-symbol DMRS.
        for (int g = 0; g < n; g++)
            for (int d = 0; d < ps->dmrs_len; d++)
                ps->dmrs_flag[ps->dmrs_symb[g] + d] = 1;
    }
    // 3. Symbol information.
    for (int j = 0; j < ps->nsym; j++) {
        const int l = ps->start + j;
        // Picks the latest occasion that starts at or before the symbol, or the first one for
        // symbols ahead of it. With DMRS on 2, 7 and 11, symbols 0 to 6 use occasion 0 and symbols
        // 11 to 13 use occasion 2.
        int g = 0;
        while (g + 1 < ps->n_occ && ps->dmrs_symb[g + 1] <= l)
            g++;
        ps->sym_occ[j] = (uint8_t)g;
        ps->sym_interp[j] = 0;
        const bool in_occ = l >= ps->dmrs_symb[g] && l < ps->dmrs_symb[g] + ps->dmrs_len;
        // Interpolation is marked only for a symbol between two occasions. Symbols before the
        // first or after the last have no second estimate to lean on.
        if (!in_occ && l > ps->dmrs_symb[g] && g + 1 < ps->n_occ) {
            // Occasions in different hops saw different RBs, so their estimates must not be mixed.
            const bool same_hop = (ps->dmrs_symb[g] < ps->half) == (ps->dmrs_symb[g + 1] < ps->half);
            ps->sym_interp[j] = (uint8_t)(pd->freq_hop_offset == 0 || same_hop);
        }
    }
    // 4. RE map rows of the DMRS symbols.
    ps->re_map = tvk_new_array<uint8_t>((size_t)ps->nsym * ps->n_re);
    // One row per allocated symbol and one byte per RE in the PUSCH's own gapless numbering. Zero
    // means the RE carries data; anything else keeps it out of the counts in step 7.
    if (!ps->re_map)
        return -1;
    memset(ps->re_map, 0, (size_t)ps->nsym * ps->n_re);
    for (int j = 0; j < ps->nsym; j++) {
        if (!ps->dmrs_flag[ps->start + j])
            continue;
        uint8_t *row = ps->re_map + (size_t)j * ps->n_re;
        if (tp) {
            // With transform precoding a DMRS symbol carries no data at all, so its whole row is
            // reserved.
            memset(row, 1, (size_t)ps->n_re);
            continue;
        }
        for (int lam = 0; lam < pd->n_cdm_groups_no_data; lam++) {
            // Reserves the REs of each CDM group without data, whether or not this PUSCH sends
            // DMRS on it. In the first type group 0 takes the even REs and group 1 the odd ones;
            // in the second type a group takes two neighbouring REs out of six.
            if (type == 0)
                for (int k = 0; k < ps->n_re; k += 4)
                    row[k + lam] = row[k + lam + 2] = 1;
            else
                for (int k = 0; k < ps->n_re; k += 6)
                    row[k + 2 * lam] = row[k + 2 * lam + 1] = 1;
        }
    }
    // 9. Ports and CDM groups (needed by the PT-RS and the estimates).
    memset(ps->port_layer, 255, sizeof(ps->port_layer));
    // Inverse of dmrs_ports; 255 marks a port that no layer uses.
    for (int l = 0; l < pd->n_layer; l++)
        ps->port_layer[pd->dmrs_ports[l]] = (uint8_t)l;
    ps->n_cdm = 0;
    ps->cdm_mask = 0;
    for (int x = 0; x < (type == 0 ? 2 : 3); x++) {
        const int t = type;
        // The ports that share a CDM group. For type 0, group 1 holds ports 2, 3, 6 and 7; for
        // type 1 it holds 2, 3, 8 and 9. The upper pair are the ports with a time cover.
        const int ports[4] = {2 * x, 2 * x + 1, 2 * x + 4 + 2 * t, 2 * x + 5 + 2 * t};
        bool used = false;
        for (int p : ports)
            if (p < NR_PUSCH_MAX_PORTS && ps->port_layer[p] != 255)
                used = true;
        if (used) {
            ps->cdm_used[ps->n_cdm++] = (uint8_t)x;
            ps->cdm_mask |= (uint8_t)(1u << x);
        }
    }
    // 5. PT-RS.
    if (pd->ptrs_present) {
        // DMRS symbols are passed as a mask so that the PT-RS placement can take them into
        // account.
        uint16_t dmrs_mask = 0;
        for (int l = 0; l < NR_PUSCH_N_SYMB; l++)
            if (ps->dmrs_flag[l])
                dmrs_mask |= (uint16_t)(1u << l);
        ps->n_ptrs = nr_get_ptrs_symbs(ps->ptrs_symbs, pd->ptrs_time_density, ps->start, ps->nsym,
                                       dmrs_mask);
        for (int i = 0; i < ps->n_ptrs; i++)
            ps->ptrs_flag[ps->ptrs_symbs[i]] = 1;
        if (tp) {
            // Here PT-RS are samples ahead of the DFT and not subcarriers, so they are kept as
            // offsets and left out of the RE map. Step 7 subtracts them from the data count.
            ps->ptrs_re_per_symb = pd->ptrs_n_groups * pd->ptrs_n_samp;
            const int n_re_symb = ps->n_re;
            TVK_ASSERT(ps->ptrs_re_per_symb <= n_re_symb);
            nr_compute_ptrs_offsets(ps->ptrs_off, pd->ptrs_n_groups, pd->ptrs_n_samp, n_prb);
        } else {
            const int K = pd->ptrs_freq_density;
            // The RNTI picks the first RB carrying PT-RS. Taking it modulo the remainder when K
            // does not divide n_prb keeps the number of such RBs at the rounded-up quotient: 10
            // RBs with K 4 and RNTI 7 give RB 1, then 5 and 9, which matches (10 + 3) / 4 = 3.
            ps->k_ref_rb = (n_prb % K == 0) ? pd->rnti % K : pd->rnti % (n_prb % K);
            ps->k_ref_re = nr_ptrs_k_ref_re(type, pd->dmrs_ports[0], pd->ptrs_re_offset);
            ps->ptrs_re_per_symb = (n_prb + K - 1) / K;
            for (int i = 0; i < ps->n_ptrs; i++) {
                uint8_t *row = ps->re_map + (size_t)(ps->ptrs_symbs[i] - ps->start) * ps->n_re;
                for (int rb = ps->k_ref_rb; rb < n_prb; rb += K)
                    row[12 * rb + ps->k_ref_re] = 1;
            }
            // Phase tracking needs two PT-RS symbols to compare and the same RBs throughout. One
            // tracked PUSCH is enough to switch on stage B for the whole receiver.
            if (pd->freq_hop_offset == 0 && ps->n_ptrs >= 2) {
                ps->ptrs_track = 1;
                rx->stage_b = 1;
            }
        }
    }
    // 6. Other marks.
    if (!tp) {
        if (pd->n_csi_rs > 0 && pd->csi_rs) {
            const NrCsiRsDesc *c = static_cast<const NrCsiRsDesc *>(pd->csi_rs);
            for (int i = 0; i < pd->n_csi_rs; i++)
                nr_mark_csi_rs_re(ps->re_map, pd->rb_alloc, pd->n_ranges, ps->start, ps->nsym, &c[i]);
        }
        if (pd->lte_crs_present && pd->lte_crs) {
            nr_mark_lte_crs_unless_mbsfn(ps->re_map, pd->rb_alloc, pd->n_ranges, ps->start,
                                         ps->nsym, static_cast<const NrLteCrs *>(pd->lte_crs),
                                         rx->slot.frame, rx->slot.subframe);
        }
        if (pd->n_rm_pattern > 0 && pd->rm_pattern) {
            nr_mark_rm_patterns(ps->re_map, pd->rb_alloc, pd->n_ranges, ps->start, ps->nsym,
                                static_cast<const NrRmPattern *>(pd->rm_pattern), pd->n_rm_pattern);
        }
    }
    // 7. RE counts and data offsets.
    {
        // Lays out the data REs symbol by symbol and, within a symbol, entry by entry. The
        // symbol's data_off plus the entry's data_off gives a job the place of its output, so jobs
        // can fill one PUSCH without overlapping.
        int total = 0;
        for (int j = 0; j < ps->nsym; j++) {
            const int l = ps->start + j;
            const uint8_t *row = ps->re_map + (size_t)j * ps->n_re;
            ps->data_off[j] = total;
            int sym_total = 0;
            for (int i = 0; i < ps->n_entries; i++) {
                NrPuschRbRange *e = ps->entries[i];
                const int c0 = 12 * e->rb_offset, c1 = c0 + 12 * e->rb_count;
                if (tp) {
                    // n_re counts the subcarriers of the entry in this symbol, while n_data leaves
                    // out the PT-RS samples. Without transform precoding the two are equal.
                    e->n_re[j] = ps->dmrs_flag[l] ? 0 : c1 - c0;
                    int n = e->n_re[j];
                    if (n > 0 && ps->ptrs_flag[l])
                        for (int g = 0; g < pd->ptrs_n_groups; g++) {
                            // A PT-RS group may straddle two entries, and each subtracts its own
                            // share. A group of 4 samples at offset 10 takes 2 from an entry
                            // ending at 12 and 2 from the next.
                            const int a = std::max(c0, ps->ptrs_off[g]);
                            const int b = std::min(c1, ps->ptrs_off[g] + pd->ptrs_n_samp);
                            if (b > a)
                                n -= b - a;
                        }
                    e->n_data[j] = n;
                } else {
                    int n = 0;
                    for (int k = c0; k < c1; k++)
                        n += row[k] == 0;
                    e->n_re[j] = e->n_data[j] = n;
                }
                e->data_off[j] = sym_total;
                sym_total += e->n_data[j];
            }
            total += sym_total;
            if (pd->capture)
                pd->capture_re_count[j] = (int16_t)sym_total;
        }
        // The extra element at the end lets the count of a symbol be read as the difference of two
        // neighbouring offsets.
        ps->data_off[ps->nsym] = total;
        ps->total_re = total;
    }
    // 8. Buffers and scrambling seeds.
    if (tp) {
        ps->tp_eq = tvk_new_array<CFloat>((size_t)ps->nsym * ps->re_stride);
        if (!ps->tp_eq)
            return -1;
        memset(ps->tp_eq, 0, sizeof(CFloat) * (size_t)ps->nsym * ps->re_stride);
    }
    // The scrambling sequence is stored only for an uplink PUSCH that carries HARQ-ACK or CSI part
    // 1 bits. Otherwise scr stays null, and nr_pusch_rx_get_scrambling returns that null.
    const bool keep_scr =
        rx->cfg.is_uplink && (pd->n_ack_bits != 0 || pd->n_csi_part1_bits != 0);
    for (int c = 0; c < pd->n_codeword; c++) {
        // With two codewords and an odd layer count the second gets the larger share: 5 layers
        // split into 5 / 2 = 2 and 6 / 2 = 3.
        ps->cw_layers[c] = (pd->n_layer + c) / pd->n_codeword;
        ps->cw_qm[c] = QM[pd->cw[c].mod];
        // Codeword c adds 2^14, which gives the two codewords different sequences. RNTI 1,
        // codeword 1 and identity 5 give 32768 + 16384 + 5 = 49157.
        ps->cw_cinit[c] = ((uint32_t)pd->rnti << 15) + ((uint32_t)c << 14) + pd->data_scrambling_id;
        ps->llr_len[c] = ps->cw_qm[c] * ps->cw_layers[c] * ps->total_re;
        // At least one byte is requested, so a PUSCH without data REs still gets a buffer and null
        // means that the allocation failed.
        ps->llr[c] = tvk_new_array<int8_t>((size_t)std::max(ps->llr_len[c], 1));
        if (!ps->llr[c])
            return -1;
        memset(ps->llr[c], 0, (size_t)ps->llr_len[c]);
        if (keep_scr) {
            ps->scr[c] = tvk_new_array<uint8_t>((size_t)std::max(ps->llr_len[c], 1));
            if (!ps->scr[c])
                return -1;
            memset(ps->scr[c], 0, (size_t)ps->llr_len[c]);
        }
    }
    // 10. Channel-estimate layout.
    ps->irc = pd->irc && n_ant > 1;
    // From three layers on, estimates are kept for every second RE, unless IRC is on, which needs
    // full resolution here. Readers of chan must use decim and est_stride instead of n_re.
    ps->decim = (pd->n_layer >= 3 && !ps->irc) ? 2 : 1;
    ps->est_stride = nr_pusch_round8(ps->n_re / ps->decim);
    {
        // Ordered by occasion, then antenna, then layer, with est_stride elements for each.
        // nr_pusch_rx_get_chan computes the same index, so the two must change together.
        const size_t n = (size_t)ps->n_occ * n_ant * pd->n_layer * ps->est_stride;
        ps->chan = tvk_new_array<CFloat>(n);
        if (!ps->chan)
            return -1;
        memset(ps->chan, 0, sizeof(CFloat) * n);
    }
    if (ps->irc) {
        ps->whiten_rb_stride = nr_pusch_round8(n_prb);
        // Room for one square antenna-by-antenna matrix per RB, with the RB count padded to whole
        // groups of eight.
        const size_t n = (size_t)ps->whiten_rb_stride * n_ant * n_ant;
        ps->whiten = tvk_new_array<CFloat>(n);
        if (!ps->whiten)
            return -1;
        memset(ps->whiten, 0, sizeof(CFloat) * n);
    }
    // 11. DMRS sequences.
    {
        // Slot number within the frame. With two slots per subframe, subframe 3 and slot 1 give 7.
        const int n_s = rx->slot.subframe * rx->slots_per_sf + rx->slot.slot;
        const int n_dsym = ps->n_occ * ps->dmrs_len;
        if (tp) {
            // Six values per RB, since the DMRS takes every second subcarrier.
            ps->dmrs_seq = tvk_new_array<CFloat>((size_t)n_dsym * 6 * n_prb);
            if (!ps->dmrs_seq)
                return -1;
            for (int g = 0; g < ps->n_occ; g++)
                for (int d = 0; d < ps->dmrs_len; d++) {
                    const int l = ps->dmrs_symb[g] + d;
                    CFloat *out = ps->dmrs_seq + (size_t)(g * ps->dmrs_len + d) * 6 * n_prb;
                    int u = 0, v = 0;
                    nr_pusch_dmrs_hopping(rx->seq, &u, &v, n_s, l, n_prb, pd->lowpapr_id,
                                          pd->lowpapr_hopping);
                    // Starts negative so that the ordinary base sequence is used without
                    // pi/2-BPSK, and also when the type 2 generator reports failure.
                    int done = -1;
                    if (pd->pi2_bpsk) {
                        const int n = pd->n_scid;
                        done = nr_gen_base_sequence_type2(
                            rx->seq, out, n_prb, u,
                            dmrs_cinit(n_s, l, pd->dmrs_scrambling_id[n], n, 0));
                    }
                    if (done < 0)
                        nr_gen_base_sequence_short(rx->seq, out, n_prb, u, v);
                }
        } else {
            // The bits start at the first RB of the bandwidth part, not of the allocation, so they
            // must run up to the highest allocated RB. A positive hop offset moves that end
            // further up.
            int last_end = 0;
            for (int r = 0; r < pd->n_ranges; r++)
                last_end = std::max(last_end, pd->rb_alloc[r].start + pd->rb_alloc[r].count);
            if (pd->freq_hop_offset > 0)
                last_end += pd->freq_hop_offset;
            // Two bits per DMRS RE: 6 REs per RB for type 0 give 12 bits, and 4 REs for type 1
            // give 8. The stride is rounded up to 16, so 273 RBs of type 0 need 3276 bits and take
            // 3280.
            const int per_rb = 12 - 4 * type;
            ps->bits_stride = ((last_end - pd->bwp_start) * per_rb + 15) & ~15;
            // Without CDM group scrambling one sequence serves every group; otherwise there is one
            // for each group without data.
            ps->n_seq = pd->dmrs_cdm_scrambling ? pd->n_cdm_groups_no_data : 1;
            const size_t n = (size_t)n_dsym * ps->n_seq * ps->bits_stride;
            ps->dmrs_bits = tvk_new_array<uint8_t>(std::max(n, (size_t)1));
            if (!ps->dmrs_bits)
                return -1;
            for (int g = 0; g < ps->n_occ; g++)
                for (int d = 0; d < ps->dmrs_len; d++)
                    for (int lam = 0; lam < ps->n_seq; lam++) {
                        const int l = ps->dmrs_symb[g] + d;
                        // Group 1 swaps to the other scrambling identity. Group 2 returns to the
                        // configured one and differs from group 0 through the lam / 2 term of the
                        // seed.
                        const int nbar = lam == 1 ? 1 - pd->n_scid : pd->n_scid;
                        uint8_t *out = ps->dmrs_bits +
                                       ((size_t)(g * ps->dmrs_len + d) * ps->n_seq + lam) *
                                           ps->bits_stride;
                        lte_gen_pn_bits(out, ps->bits_stride,
                                        dmrs_cinit(n_s, l, pd->dmrs_scrambling_id[nbar], nbar,
                                                   lam / 2));
                    }
        }
    }
    // 12. DMRS amplitude (TS 38.214 Table 6.2.2-1).
    {
        // Amplitude boost of the DMRS over the data, 0, 3 and 4.77 dB for one, two and three CDM
        // groups without data. The inverse is stored so that a multiplication removes the boost.
        static const float BETA[3] = {1.0f, 1.41253757f, 1.73180902f};
        ps->inv_beta = tp ? 1.0f : 1.0f / BETA[pd->n_cdm_groups_no_data - 1];
    }
    // 13. Result fields.
    pd->dmrs_n_symb_out = (uint8_t)ps->n_occ;
    // Unused places are written as 0, so readers must go by dmrs_n_symb_out: symbol 0 is also a
    // possible position.
    for (int g = 0; g < NR_PUSCH_MAX_OCC; g++)
        pd->dmrs_symb_out[g] = (uint8_t)(g < ps->n_occ ? ps->dmrs_symb[g] : 0);
    pd->dmrs_decim_out = (uint8_t)ps->decim;
    for (int j = 0; j < NR_PUSCH_N_SYMB; j++)
        ps->phase[j] = CFloat{1.0f, 0.0f};
    ps->noise_var = 1.0f;
    // Makes the transform over n_re points keep the power: 12 RBs are 144 points and give 1/12.
    ps->dft_scale = 1.0f / sqrtf((float)ps->n_re);
    // 14. Inverse-DFT symbol range.
    if (tp) {
        // Widens the range to cover the transform-precoded PUSCHs prepared so far. It starts out
        // empty, with first above last, and remains so if there are none.
        rx->tp_first = std::min(rx->tp_first, ps->start);
        rx->tp_last = std::max(rx->tp_last, ps->start + ps->nsym - 1);
    }
    ps->skip = nr_pusch_covers_missing(rx, ps);
    ps->valid = 1;
    return 0;
}

// Enlarges an array to want elements and zeroes the added tail, which new jobs rely on for their
// null entry pointer. It does not shrink, and on failure the old array and capacity stay valid.
// The elements are moved as raw bytes, so pointers into the array do not survive a call.
static int
grow(void **p, int32_t *cap, int want, size_t elem)
{
    if (want <= *cap)
        return 0;
    void *q = tvk_realloc(*p, elem * (size_t)want);
    if (!q)
        return -1;
    memset(static_cast<char *>(q) + elem * (size_t)*cap, 0, elem * (size_t)(want - *cap));
    *p = q;
    *cap = want;
    return 0;
}

// Per-PUSCH preparation, in list order: each PUSCH's entries from all
// jobs in job order, then its maps, sequences and buffers. Each job's
// maximum layer count is set on the way.
static int
nr_demod_psch_prepare(NrPuschRx *rx)
{
    for (int j = 0; j < rx->n_jobs; j++) {
        NrPuschJob *job = &rx->jobs[j];
        job->max_layers = 1;
        for (int i = 0; i < job->n_e; i++) {
            NrPuschRxState *ps = job->e[i].ps;
            job->max_layers = std::max(job->max_layers, (int)ps->pd->n_layer);
            if (ps->n_entries == ps->cap_entries &&
                grow(reinterpret_cast<void **>(&ps->entries), &ps->cap_entries,
                     ps->cap_entries ? 2 * ps->cap_entries : 4, sizeof(NrPuschRbRange *)) < 0)
                return -1;
            // The sweep is over, so the entry arrays no longer move and their elements can be
            // pointed to. Walking the jobs in order keeps the entries in ascending RB order, which
            // the offsets in prep_one need.
            ps->entries[ps->n_entries++] = &job->e[i];
        }
    }
    for (int i = 0; i < rx->count; i++)
        if (!rx->ps[i].refused && prep_one(rx, &rx->ps[i]) < 0)
            return -1;
    return 0;
}

// Sets up the receiver for one slot, after dropping the previous one. The descriptor list is kept
// by pointer and results are written into it, so it must stay valid until the next release. An
// empty list returns 0 with nothing prepared.
int
nr_pusch_rx_prepare(NrPuschRx *rx, const NrPuschRxSlot *slot, NrPuschDesc *list, int count)
{
    nr_pusch_rx_release(rx);
    if (count <= 0)
        return 0;
    // A refused PUSCH is passed over and reported as not measured; the
    // others are prepared.
    int n_refused = 0;
    for (int i = 0; i < count; i++)
        if (!desc_is_valid(rx, &list[i])) {
            NrPuschDesc *pd = &list[i];
            pd->snr_db = -200.0f;
            pd->signal_db = -200.0f;
            pd->ta_valid = pd->cfo_valid = pd->cfo_std_valid = 0;
            pd->dmrs_n_symb_out = 0;
            n_refused++;
        }
    // With nothing left to prepare, it stops here. The release above has already left the receiver
    // empty.
    if (n_refused == count)
        return -1;
    rx->slot = *slot;
    rx->list = list;
    rx->count = count;
    rx->mu_mimo_mode = rx->cfg.is_uplink && rx->cfg.mu_mimo;
    rx->tp_first = NR_PUSCH_N_SYMB;
    rx->tp_last = -1;
    if (grow(reinterpret_cast<void **>(&rx->ps), &rx->cap_ps, count, sizeof(NrPuschRxState)) < 0)
        return -1;
    // Set as soon as the array is large enough, so that a later failure lets nr_pusch_rx_release
    // free the states filled by then.
    rx->n_ps = count;
    for (int i = 0; i < count; i++) {
        memset(&rx->ps[i], 0, sizeof(NrPuschRxState));
        rx->ps[i].pd = &list[i];
        rx->ps[i].refused = !desc_is_valid(rx, &list[i]);
    }

    // 1. Decode list.
    {
        // One pass counts the codewords to size the list and a second fills it with pairs of PUSCH
        // index and codeword. Indices refer to the caller's list, so refused PUSCHs leave gaps in
        // them.
        int n = 0;
        for (int i = 0; i < count; i++)
            n += rx->ps[i].refused ? 0 : list[i].n_codeword;
        if (grow(reinterpret_cast<void **>(&rx->decode), &rx->cap_decode, n, sizeof(int32_t[2])) <
            0)
            goto fail;
        n = 0;
        for (int i = 0; i < count; i++)
            for (int c = 0; c < (rx->ps[i].refused ? 0 : list[i].n_codeword); c++) {
                rx->decode[n][0] = i;
                rx->decode[n][1] = c;
                n++;
            }
        rx->n_decode = n;
    }
    // 2. Job count and RB split.
    {
        // Marks the union of the allocated RBs, so RBs shared by several PUSCHs count once and
        // unused ones do not count towards a job's share.
        uint8_t marked[NR_N_PRB_MAX] = {};
        int n_ranges = 0;
        for (int i = 0; i < count; i++)
            for (int r = 0; r < (rx->ps[i].refused ? 0 : list[i].n_ranges); r++, n_ranges++)
                for (int b = 0; b < list[i].rb_alloc[r].count; b++)
                    marked[list[i].rb_alloc[r].start + b] = 1;
        int rbs[NR_N_PRB_MAX], rb_count = 0;
        for (int b = 0; b < NR_N_PRB_MAX; b++)
            if (marked[b])
                rbs[rb_count++] = b;
        // Holds because at least one PUSCH was accepted and its ranges are not empty.
        TVK_ASSERT(rb_count != 0);
        const int k = rb_count;
        const int T = dsu_thread_pool_get_nb_threads(rx->cfg.pool);
        int counts[DSU_THREAD_POOL_MAX + 1];
        const int n_jobs = nr_pusch_split_rbs(counts, k, std::min(T, (int)DSU_THREAD_POOL_MAX));
        if (grow(reinterpret_cast<void **>(&rx->jobs), &rx->cap_jobs, n_jobs, sizeof(NrPuschJob)) <
            0)
            goto fail;
        rx->n_jobs = n_jobs;
        int pos = 0;
        for (int j = 0; j < n_jobs; j++) {
            NrPuschJob *job = &rx->jobs[j];
            job->rx = rx;
            // The entry array itself is kept from earlier slots; only its fill level is reset.
            job->n_e = 0;
            job->rb_start = rbs[pos];
            // The span runs from the first to the last used RB and includes the gaps. A job
            // holding RBs 0 to 4 and 50 to 54 counts 10 RBs but spans 55.
            job->rb_span = rbs[pos + counts[j] - 1] - rbs[pos] + 1;
            job->re_stride = nr_pusch_round8(12 * job->rb_span);
            pos += counts[j];
        }
        // 3. Range sweep.
        if (job_add_rb_ranges(rx, n_ranges) < 0)
            goto fail;
    }
    // 4. Per-PUSCH preparation.
    if (nr_demod_psch_prepare(rx) < 0)
        goto fail;
    // 5. Stage thresholds.
    {
        int a = 0, b = 0, last = 0;
        for (int i = 0; i < count; i++) {
            const NrPuschRxState *ps = &rx->ps[i];
            if (ps->refused)
                continue;
            // Last symbol by which the DMRS of all prepared PUSCHs have arrived. A double-symbol
            // occasion starting at 10 puts it at 11.
            a = std::max(a, ps->dmrs_symb[ps->n_occ - 1] + ps->dmrs_len - 1);
            last = std::max(last, ps->start + ps->nsym - 1);
            if (ps->ptrs_track)
                b = std::max(b, ps->ptrs_symbs[ps->n_ptrs - 1]);
        }
        rx->thr_a = a;
        // Last PT-RS symbol of the tracked PUSCHs. Without stage B it is set past the slot, so no
        // symbol reaches it.
        rx->thr_b = rx->stage_b ? b : NR_PUSCH_N_SYMB;
        rx->thr_last = last;
        // Outstanding stage A and B jobs.
        __atomic_store_n(&rx->ab_count, rx->n_jobs * (rx->stage_b ? 2 : 1), __ATOMIC_RELEASE);
    }
    // Returns -1 also when only some PUSCHs were refused, although the others stand ready.
    // nr_pusch_rx_get_n_jobs tells the cases apart: it gives 0 after a full refusal or a failure.
    return n_refused ? -1 : 0;
fail:
    nr_pusch_rx_release(rx);
    return -1;
}

// ---------------------------------------------------------------------------
// Observation
// ---------------------------------------------------------------------------

const int8_t *
nr_pusch_rx_get_llr(const NrPuschRx *rx, int idx, int cw, int *len)
{
    if (idx < 0 || idx >= rx->n_ps || cw < 0 || cw >= rx->ps[idx].pd->n_codeword) {
        *len = 0;
        return nullptr;
    }
    *len = rx->ps[idx].llr_len[cw];
    return rx->ps[idx].llr[cw];
}

const uint8_t *
nr_pusch_rx_get_scrambling(const NrPuschRx *rx, int idx, int cw)
{
    if (idx < 0 || idx >= rx->n_ps || cw < 0 || cw > 1)
        return nullptr;
    return rx->ps[idx].scr[cw];
}

// Returns the estimates of one occasion, antenna and layer, or null with a length of 0 for an
// index out of range. The length counts estimates after decimation and leaves out the padding up
// to est_stride.
const CFloat *
nr_pusch_rx_get_chan(const NrPuschRx *rx, int idx, int occ, int ant, int layer, int *len)
{
    *len = 0;
    if (idx < 0 || idx >= rx->n_ps)
        return nullptr;
    const NrPuschRxState *ps = &rx->ps[idx];
    if (occ < 0 || occ >= ps->n_occ || ant < 0 || ant >= rx->cfg.n_ant || layer < 0 ||
        layer >= ps->pd->n_layer)
        return nullptr;
    *len = ps->n_re / ps->decim;
    return ps->chan +
           ((size_t)(occ * rx->cfg.n_ant + ant) * ps->pd->n_layer + layer) * ps->est_stride;
}

// An index out of range yields a phase of 1, which leaves a symbol unchanged when multiplied.
CFloat
nr_pusch_rx_get_symbol_phase(const NrPuschRx *rx, int idx, int l)
{
    if (idx < 0 || idx >= rx->n_ps || l < 0 || l >= NR_PUSCH_N_SYMB)
        return CFloat{1.0f, 0.0f};
    return rx->ps[idx].phase[l];
}

// Returns -1 for an index out of range. Preparation sets the value to 1.
float
nr_pusch_rx_get_noise_var(const NrPuschRx *rx, int idx)
{
    if (idx < 0 || idx >= rx->n_ps)
        return -1.0f;
    return rx->ps[idx].noise_var;
}

int
nr_pusch_rx_get_n_jobs(const NrPuschRx *rx)
{
    return rx->n_jobs;
}

// n_entries receives the full count even if it exceeds max, so a caller can see that its array was
// too short. A bad job index returns -1 and leaves the outputs untouched.
int
nr_pusch_rx_get_job(const NrPuschRx *rx, int j, int *rb_start, int *rb_span, int *n_entries,
                    int32_t (*out)[3], int max)
{
    if (j < 0 || j >= rx->n_jobs)
        return -1;
    const NrPuschJob *job = &rx->jobs[j];
    *rb_start = job->rb_start;
    *rb_span = job->rb_span;
    *n_entries = job->n_e;
    for (int i = 0; i < job->n_e && i < max; i++) {
        // Turns the state pointer back into the PUSCH's index in the caller's list.
        out[i][0] = (int32_t)(job->e[i].ps - rx->ps);
        out[i][1] = job->e[i].rb_start;
        out[i][2] = job->e[i].rb_count;
    }
    return 0;
}

// Hands out the internal array, not a copy. The next prepare may move or overwrite it, and after a
// release the count is 0 even though the pointer may remain set.
int
nr_pusch_rx_get_decode_list(const NrPuschRx *rx, const int32_t (**out)[2])
{
    *out = rx->decode;
    return rx->n_decode;
}
