// Small services on the NR cell's configuration records for the NR MAC
// scheduler and the NR RRC (see the header).
#include "enb/nr_cell/nr_sched_svc.h"

#include "enb/nr_cell/nr_dl_bwp.h"
#include "libcutils/assert.h"
#include "libcutils/fifo.h"

#include <array>
#include <stdlib.h>

/* ---- Free RBs over RBG layouts ---- */

static inline int
prb_used(const uint64_t *map, int r)
{
    return (int)((map[r >> 6] >> (r & 63)) & 1);
}

void
nr_rbg_bounds(const NrRbgConfig *c, int i, int *first, int *end)
{
    const int lo = c->rbg_start + i * c->rbg_size;
    const int hi = lo + c->rbg_size;
    *first = lo > c->bwp_start ? lo : c->bwp_start;
    *end = hi < c->bwp_end ? hi : c->bwp_end;
}

// RBs of RBG i and whether all of them are free.
static int
rbg_free_count(const uint64_t *map, const NrRbgConfig *c, int i, int *n_rb)
{
    int first, end;
    nr_rbg_bounds(c, i, &first, &end);
    *n_rb = end > first ? end - first : 0;
    for (int r = first; r < end; r++)
        if (prb_used(map, r))
            return 0;
    return 1;
}

// One step of the gathering walk. Returns 1 when the run was reset.
static int
rbg_walk_used(int mode, int n_rb, int *sum, int *used)
{
    switch (mode) {
    case NR_RBG_MODE_SKIP:
        return 0;
    case NR_RBG_MODE_MOSTLY:
        *used += n_rb;
        if (*sum < 3 * *used) {
            *sum = 0;
            *used = 0;
            return 1;
        }
        return 0;
    default:
        *sum = 0;
        *used = 0;
        return 1;
    }
}

int
nr_rbg_max_free_run(const uint64_t *prb_bitmap, const NrRbgConfig *c, int mode)
{
    int sum = 0, used = 0, best = 0;
    for (int i = 0; i < c->rbg_count; i++) {
        int n_rb;
        if (rbg_free_count(prb_bitmap, c, i, &n_rb)) {
            sum += n_rb;
            if (sum > best)
                best = sum;
        } else {
            rbg_walk_used(mode, n_rb, &sum, &used);
        }
    }
    return best;
}

uint32_t
nr_rbg_select(int *n_rb, const uint64_t *prb_bitmap, const NrRbgConfig *c, int wanted, int dir,
              int mode, int max_rb)
{
    const int count = c->rbg_count;
    uint32_t bits = 0;
    int sum = 0, used = 0;
    *n_rb = 0;
    if (count <= 0 || count > 32)
        return 0;
    for (int k = 0; k < count; k++) {
        const int i = dir ? count - 1 - k : k;
        int rbs;
        if (!rbg_free_count(prb_bitmap, c, i, &rbs)) {
            if (rbg_walk_used(mode, rbs, &sum, &used))
                bits = 0;
            continue;
        }
        if (sum + rbs > max_rb) {
            // the maximum ends the walk with what is chosen so far
            *n_rb = sum;
            return bits;
        }
        sum += rbs;
        bits |= 1u << (count - 1 - i);
        if (sum >= wanted) {
            *n_rb = sum;
            return bits;
        }
    }
    return 0;
}

int
nr_prb_range_is_free(const uint64_t *prb_bitmap, int start, int len)
{
    for (int r = start; r < start + len; r++)
        if (prb_used(prb_bitmap, r))
            return 0;
    return 1;
}

/* ---- CORESET CCEs ---- */

void
nr_coreset_mark_cces(uint16_t *rb_symb, const NrCoreset *c, int cce_start, int n_cce, int set)
{
    const int per_cce = c->n_bundle_per_cce;
    const int per_bundle = c->n_prb_per_reg_bundle;
    const uint16_t bits = (uint16_t)(((1u << c->duration) - 1) << c->start_symb);
    for (int cce = cce_start < 0 ? 0 : cce_start; cce < cce_start + n_cce && cce < c->n_cce; cce++)
        for (int b = cce * per_cce; b < (cce + 1) * per_cce && b < c->n_reg_bundle; b++)
            for (int k = 0; k < per_bundle; k++) {
                uint16_t *w = &rb_symb[c->reg_bundle_prb[b] + k];
                *w = set ? (uint16_t)(*w | bits) : (uint16_t)(*w & ~bits);
            }
}

/* ---- Scheduling list ---- */

// a goes before b
static inline bool
sched_before(const NrSchedListEntry &a, const NrSchedListEntry &b)
{
    if (a.prio_class != b.prio_class)
        return a.prio_class < b.prio_class;
    return a.metric > b.metric;
}

// Sorts a[lo, hi) into b[lo, hi); a is scratch of the same contents.
static void
sched_split_merge(NrSchedListEntry *b, NrSchedListEntry *a, int lo, int hi)
{
    if (hi - lo < 2)
        return;
    const int mid = lo + (hi - lo) / 2;
    sched_split_merge(a, b, lo, mid);
    sched_split_merge(a, b, mid, hi);
    int i = lo, j = mid;
    for (int k = lo; k < hi; k++) {
        // of two equal entries the second one goes first
        if (i < mid && (j >= hi || sched_before(a[i], a[j])))
            b[k] = a[i++];
        else
            b[k] = a[j++];
    }
}

void
nr_sched_list_sort(NrSchedListEntry *dst, const NrSchedListEntry *src, int n,
                   NrSchedListEntry *scratch)
{
    if (n <= 0)
        return;
    for (int i = 0; i < n; i++)
        scratch[i] = src[i];
    if (dst != src)
        for (int i = 0; i < n; i++)
            dst[i] = src[i];
    sched_split_merge(dst, scratch, 0, n);
}

/* ---- UL precoding and SRI ---- */

int
nr_get_ul_precode_info_value(const NrUlPrecodeEntry *table, int n_layers, int tpmi, int limit)
{
    if (!table || n_layers < 1 || n_layers > 4 || tpmi < 0)
        return -1;
    int next[5] = {0, 0, 0, 0, 0};
    int group = 2, value = 0;
    for (const NrUlPrecodeEntry *e = table; e->n_layers; e++) {
        if (e->code & 1) {
            group--;
            if (group < limit)
                break;
        }
        const int l = e->n_layers < 5 ? e->n_layers : 4;
        const int start = e->code >= 2 ? e->code / 2 : next[l];
        if (e->n_layers == n_layers && tpmi >= start && tpmi < start + e->count)
            return value + tpmi - start;
        next[l] = start + e->count;
        value += e->count;
    }
    return -1;
}

int
nr_get_sri_value(int n_res, int l_max, uint32_t bitmap, int min_layers)
{
    static const uint8_t order2[] = {1, 2, 3};
    static const uint8_t order3[] = {1, 2, 4, 3, 5, 6, 7};
    static const uint8_t order4[] = {1, 2, 4, 8, 3, 5, 9, 6, 10, 12, 7, 11, 13, 14, 15};
    if (n_res < 1 || n_res > 4)
        return -1;
    bitmap &= (1u << n_res) - 1;
    if (!bitmap || n_res == 1)
        return 0;
    for (int b = 0; b < n_res && __builtin_popcount(bitmap) < min_layers; b++)
        if (!(bitmap >> b & 1))
            bitmap |= 1u << b;
    if (l_max < 1)
        l_max = 1;
    for (int b = 0; b < n_res && __builtin_popcount(bitmap) > l_max; b++)
        if (bitmap >> b & 1)
            bitmap &= ~(1u << b);
    const uint8_t *order = n_res == 2 ? order2 : n_res == 3 ? order3 : order4;
    const int n = (1 << n_res) - 1;
    for (int i = 0; i < n; i++)
        if (order[i] == bitmap)
            return i;
    return -1;
}

/* ---- PDSCH DMRS ---- */

void
nr_pdsch_dmrs_layout(NrPdschDmrsChoice *out, int n_layer, int dmrs_type)
{
    out->n_layer = (uint8_t)n_layer;
    if (n_layer <= 2) {
        out->n_cdm_no_data = 1;
        out->dmrs_len = 1;
    } else if (n_layer <= 4) {
        out->n_cdm_no_data = 2;
        out->dmrs_len = 1;
    } else if (n_layer <= 6 && dmrs_type == 1) {
        out->n_cdm_no_data = 3;
        out->dmrs_len = 1;
    } else {
        out->n_cdm_no_data = 2;
        out->dmrs_len = 2;
    }
    static const uint8_t p6_type1[] = {0, 1, 2, 3, 4, 6};
    static const uint8_t p8_type2[] = {0, 1, 2, 3, 6, 7, 8, 9};
    for (int i = 0; i < 8; i++)
        out->ports[i] = 0;
    for (int i = 0; i < n_layer && i < 8; i++) {
        if (n_layer == 6 && dmrs_type == 0)
            out->ports[i] = p6_type1[i];
        else if (n_layer >= 7 && dmrs_type == 1)
            out->ports[i] = p8_type2[i];
        else
            out->ports[i] = (uint8_t)i;
    }
}

static inline int
min_nz(int a, int b)
{
    return b > 0 && b < a ? b : a;
}

void
nr_pdsch_dmrs_choose(NrPdschDmrsChoice *out, int dci_kind, const NrPdschDmrs *cfg, int n_symb,
                     int mapping_b, int n_cw, const NrPdschLayerLimits *lim)
{
    if (dci_kind == NR_DCI_KIND_FALLBACK || !cfg || !lim) {
        nr_pdsch_dmrs_layout(out, 1, 0);
        out->dmrs_type = 0;
        out->dmrs_len = 1;
        out->scid = 0;
        out->n_cdm_no_data = n_symb < 3 ? 1 : 2;
        out->add_pos = mapping_b ? (n_symb == 7 ? 1 : 0) : 2;
        return;
    }
    if (lim->n_layer_fixed > 0) {
        if (lim->n_layer_fixed > 4 && n_cw <= 1) {
            nr_pdsch_dmrs_layout(out, 4, cfg->type);
        } else {
            out->n_layer = (uint8_t)lim->n_layer_fixed;
            out->n_cdm_no_data = cfg->n_cdm_groups;
            out->dmrs_len = cfg->dmrs_len;
            for (int i = 0; i < 8; i++)
                out->ports[i] = i < lim->n_layer_fixed ? cfg->ports[i] : 0;
        }
    } else {
        int ue = lim->ue_max_layers > 0 ? lim->ue_max_layers : 1;
        if (lim->cell_n_ant > 0 && ue > lim->cell_n_ant)
            ue = lim->cell_n_ant;
        int n = 4 * (n_cw > 0 ? n_cw : 1);
        n = min_nz(n, lim->cfg_max_layers);
        n = min_nz(n, ue);
        n = min_nz(n, lim->ue_other_limit);
        n = min_nz(n, lim->cell_other_limit);
        if (lim->dl_mode2)
            n = lim->ue_two_layers ? (n < 2 ? n : 2) : 1;
        n = min_nz(n, lim->fixed_rank);
        if (n > 8)
            n = 8;
        nr_pdsch_dmrs_layout(out, n, cfg->type);
    }
    out->dmrs_type = cfg->type;
    out->add_pos = cfg->add_pos;
    out->scid = cfg->scid[0];
}

/* ---- NPN admission ---- */

int
nr_npn_check_allowed(const NrNpnRequest *req, const PlmnIdentity *id, int *cag_flag, int codes[2])
{
    *cag_flag = 0;
    const int kind = req ? req->kind : 0;
    if (kind == 2) {
        if (id->cag_id_count == 0 && !req->cag_only)
            return 1;
        for (int i = 0; i < req->n_cag_ids; i++)
            for (int j = 0; j < id->cag_id_count && j < PLMN_INFO_MAX_NPN_IDS; j++)
                if (req->cag_ids[i] == id->cag_ids[j])
                    return 1;
        codes[0] = 50;
        codes[1] = 57;
        *cag_flag = 1;
        return 0;
    }
    if (kind == 1) {
        for (int j = 0; j < id->nid_count && j < PLMN_INFO_MAX_NPN_IDS; j++)
            if (req->nid == id->nids[j])
                return 1;
    } else if (id->cag_id_count == 0 && id->nid_count == 0) {
        return 1;
    }
    codes[0] = 49;
    codes[1] = 57;
    return 0;
}

/* ---- Measurement list ---- */

void
nr_meas_list_update(NrMeasList *l, int key, int v16a, int v16b, int v8)
{
    if (v16a == 15 && v16b == 15 && v8 == 15)
        return;
    int i = 0;
    while (i < l->count && l->e[i].key != key)
        i++;
    if (i == l->count) {
        if (l->count >= NR_MEAS_LIST_MAX)
            return;
        l->count++;
        l->e[i].key = (uint16_t)key;
    }
    l->e[i].v16 = (uint16_t)(v16a << 8 | (v16b & 0xff));
    l->e[i].v8 = (uint8_t)v8;
}

/* ---- Tables ---- */

// RB counts of the NRNRB enumeration of XnAP, in enumeration order.
static const uint16_t nrnrb_counts[] = {11,  18,  24,  25,  31,  32,  38,  51,  52,  65,  66,
                                        78,  79,  93,  106, 107, 121, 132, 133, 135, 160, 162,
                                        189, 216, 217, 245, 264, 270, 273, 33,  62,  124, 148,
                                        248, 44,  58,  92,  119, 188, 242, 15};

int
nr_get_nrnrb_index(int n_rb)
{
    int best = -1;
    for (int i = 0; i < (int)(sizeof(nrnrb_counts) / sizeof(nrnrb_counts[0])); i++)
        if (nrnrb_counts[i] >= n_rb && (best < 0 || nrnrb_counts[i] < nrnrb_counts[best]))
            best = i;
    return best < 0 ? 28 : best;
}

namespace
{

constexpr int TP_MAX = 275;

constexpr bool
is_235(int n)
{
    for (int p : {2, 3, 5})
        while (n % p == 0)
            n /= p;
    return n == 1;
}

struct TpTables {
    std::array<uint16_t, TP_MAX + 1> floor{};
    std::array<uint16_t, TP_MAX + 1> nearest{};
};

constexpr TpTables
make_tp_tables()
{
    TpTables t{};
    for (int n = 1; n <= TP_MAX; n++) {
        int lo = n;
        while (!is_235(lo))
            lo--;
        int hi = n;
        while (hi <= TP_MAX && !is_235(hi))
            hi++;
        t.floor[n] = (uint16_t)lo;
        t.nearest[n] = (uint16_t)(hi > TP_MAX || n - lo <= hi - n ? lo : hi);
    }
    return t;
}

constexpr TpTables tp_tables = make_tp_tables();

} // namespace

int
nr_tp_rb_floor(int n)
{
    return n >= 1 && n <= TP_MAX ? tp_tables.floor[n] : 0;
}

int
nr_tp_rb_nearest(int n)
{
    return n >= 1 && n <= TP_MAX ? tp_tables.nearest[n] : 0;
}

int
nr_bwp_inactivity_timer_ms(int idx)
{
    static const uint16_t ms[] = {2,  3,  4,   5,   6,   8,   10,  20,   30,   40,  50,
                                  60, 80, 100, 200, 300, 500, 750, 1280, 1920, 2560};
    return idx >= 0 && idx < (int)(sizeof(ms) / sizeof(ms[0])) ? ms[idx] : -1;
}

/* ---- Callbacks and comparators ---- */

uint32_t
nr_counter_step(NrCounter *c)
{
    c->value++;
    if (c->value >= c->modulus)
        c->value = 0;
    return c->value;
}

void
nr_srs_state_advance(uint8_t *state)
{
    if (*state == 1)
        *state = 2;
}

void
nr_timer_cb_nop(void *)
{
}

int
nr_job_release(NrJobRef *j)
{
    const int32_t left = __atomic_sub_fetch(&j->ref_count, 1, __ATOMIC_ACQ_REL);
    TVK_ASSERT(left >= 0);
    if (left == 0)
        lff_push(j->pool_free, j->index);
    return left;
}

int
nr_cmp_u32_key(const void *a, const void *b)
{
    const uint32_t ka = *static_cast<const uint32_t *>(a);
    const uint32_t kb = *static_cast<const uint32_t *>(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

int
nr_cmp_key_pair(const void *a, const void *b)
{
    const NrKeyPair *x = static_cast<const NrKeyPair *>(a);
    const NrKeyPair *y = static_cast<const NrKeyPair *>(b);
    int32_t ka = x->key1, kb = y->key1;
    if (x->key2 || y->key2) {
        ka = x->key2;
        kb = y->key2;
    }
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}
