/// Scheduling elements of an LTE cell and the per-TTI candidate lists.
#include "enb/lte_mac/mac_sched.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>
#include <xmmintrin.h>

static_assert(std::is_standard_layout_v<SchedElem>);

/* ---- Element array ---- */

static int
sched_elem_initial_capacity(const LteCell *cell)
{
    const int max = cell->cell_common.ue_count_max;
    return max < 100 ? LTE_CELL_SCHED_ELEM_INIT : max / 10;
}

static LteUeCtx *
sc_ue(const UeServCell *sc)
{
    return sc->ue;
}

void
ue_add_sched_elem(UeServCell *sc)
{
    LteCell *cell = sc->cell;
    LteUeCtx *ue = sc_ue(sc);
    if (!cell->sched_elem) {
        // The array is made with the first element: the cell's UE limit is
        // known by then.
        cell->sched_elem_capacity = sched_elem_initial_capacity(cell);
        cell->sched_elem = static_cast<SchedElem *>(
                tvk_mallocz(sizeof(SchedElem) * (size_t)cell->sched_elem_capacity));
        TVK_ASSERT(cell->sched_elem);
    } else if (cell->sched_elem_count >= cell->sched_elem_capacity) {
        const int cap = cell->sched_elem_capacity * 2;
        cell->sched_elem = static_cast<SchedElem *>(
                tvk_realloc(cell->sched_elem, sizeof(SchedElem) * (size_t)cap));
        TVK_ASSERT(cell->sched_elem);
        cell->sched_elem_capacity = cap;
    }
    sc->sched_elem_idx = cell->sched_elem_count++;
    SchedElem *e = &cell->sched_elem[sc->sched_elem_idx];
    memset(e, 0, sizeof(*e));
    e->rbs = &ue->c.rbs;
    e->dl_rate = &ue->sched.dl_rate;
    e->ul_rate = &ue->sched.ul_rate;
    e->sc = sc;
    e->dl_sps_offset = -1;
    e->ul_sps_offset = -1;
    e->ul_always = 0;
    e->dl_eff = sc->dl_bits_per_re;
    e->ul_eff = sc->ul_bits_per_re;
    for (int i = 0; i < 2; i++) {
        e->gap[i].len = 6;
        e->gap[i].period = ue->sched.gap_period[i];
        e->gap[i].offset = ue->sched.gap_period[i] ? ue->sched.gap_offset[i] : -1;
    }
    e->ul_req_prio = ue->sched.ul_req_prio;
    e->is_br = ue->br;
    ue_update_sched_elem(sc);
}

void
ue_delete_sched_elem(LteCell *cell, int32_t *idx)
{
    const int i = *idx;
    if (i < 0)
        return;
    TVK_ASSERT(cell->sched_elem_count > 0);
    const int last = cell->sched_elem_count - 1;
    if (i != last) {
        cell->sched_elem[i] = cell->sched_elem[last];
        cell->sched_elem[i].sc->sched_elem_idx = i;
    }
    cell->sched_elem_count = last;
    *idx = -1;
    if (last == 0) {
        // An empty cell gives its array and candidate buffers back; the next
        // element makes a new array.
        lte_cell_sched_end(cell);
    }
}

// A PDCCH order is wanted: a stop through PDCCH order, or the console's
// random-access order.
static inline bool
pdcch_order_requested(const LteUeCtx *ue)
{
    return ue->c.stop_pending || ue->pdcch_order_pending;
}

void
ue_update_sched_elem(UeServCell *sc)
{
    if (sc->sched_elem_idx < 0)
        return;
    LteCell *cell = sc->cell;
    LteUeCtx *ue = sc_ue(sc);
    const UeSchedState *s = &ue->sched;
    SchedElem *e = &cell->sched_elem[sc->sched_elem_idx];
    const int state = ue->c.state;
    const uint32_t bit = sc->serv_cell_index >= 0 && sc->serv_cell_index < 32
                                 ? 1u << sc->serv_cell_index
                                 : 0;

    if ((state != UE_STATE_CONN_SETUP && state != UE_STATE_CONNECTED) || s->crnti_cr_pending)
        e->dl_class = SCHED_DL_NONE;
    else if ((s->dl_retx_mask & bit) || pdcch_order_requested(ue) || ue->c.ta_due ||
             s->scell_ce_pending || (ue->br && s->br_bundle_dl))
        e->dl_class = SCHED_DL_URGENT;
    else if (state == UE_STATE_CONN_SETUP)
        e->dl_class = SCHED_DL_CONN_SETUP;
    else
        e->dl_class = cell->ueo.force_dl_schedule ? SCHED_DL_FORCED : SCHED_DL_NORMAL;

    const bool is_pcell = sc->serv_cell_index == 0;
    if ((s->no_ul_mask & bit) || (state != UE_STATE_RECV_MSG3 && state != UE_STATE_CONNECTED) ||
        pdcch_order_requested(ue) || (s->crnti_cr_pending && !is_pcell))
        e->ul_class = SCHED_UL_NONE;
    else if (s->ul_retx_mask & bit)
        e->ul_class = SCHED_UL_RETX;
    else if (state == UE_STATE_RECV_MSG3)
        e->ul_class = SCHED_UL_NONE;
    else if (cell->ueo.force_full_bsr ||
             (s->test_ue && (cell->sched.test_traffic || cell->test_mode_type == 1)))
        e->ul_class = SCHED_UL_FORCED;
    else if (s->ul_req_value == 1)
        e->ul_class = ue->n_ul_active == 0 ? SCHED_UL_REQUEST : SCHED_UL_NONE;
    else if (s->ul_req_value != 0 || s->ap_cqi_due)
        e->ul_class = SCHED_UL_REQUEST;
    else
        e->ul_class = s->lcg_mask ? SCHED_UL_REQUEST : SCHED_UL_NONE;
}

void
ue_set_ul_sched_request(LteUeCtx *ue, int value, int prio)
{
    ue->sched.ul_req_value = value;
    ue->sched.ul_req_prio = (uint8_t)prio;
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        if (sc->sched_elem_idx >= 0)
            sc->cell->sched_elem[sc->sched_elem_idx].ul_req_prio = (uint8_t)prio;
        ue_update_sched_elem(sc);
    }
}

/* ---- Eligibility ---- */

static inline int
mod_pos(int a, int m)
{
    int r = a % m;
    return r < 0 ? r + m : r;
}

static bool
gap_hit(const SchedGap *g, int tti, int extra)
{
    if (g->offset < 0 || g->period == 0)
        return false;
    return mod_pos(tti + g->period - g->offset, g->period) < g->len + extra;
}

// Priority of the highest-priority logical channel with data (filter as
// rbs_select_lc()), or -1.
static int
sched_lc_prio(Rbs *r, int filter)
{
    const int lcid = rbs_select_lc(r, 0, filter);
    if (lcid < 0)
        return -1;
    for (Rb *rb = r->rb_list; rb; rb = rb->next)
        if (rb->lcid == lcid)
            return rb->lc_index < RB_LC_MAX ? r->lc_priority[rb->lc_index] : 254;
    return 254;
}

int
sched_elem_dl_prio(SchedElem *e, int tti)
{
    for (const SchedGap &g : e->gap)
        if (gap_hit(&g, tti, 0))
            return -1;
    switch (e->dl_class) {
    case SCHED_DL_NONE:
        return -1;
    case SCHED_DL_URGENT:
        return 0;
    case SCHED_DL_FORCED:
        return 1;
    case SCHED_DL_CONT_RES:
        if (e->rbs->uecri_pending || e->rbs->ccch.count > 0)
            return 0;
        break;
    case SCHED_DL_CONN_SETUP:
        if (e->rbs->ccch.count > 0)
            return 0;
        break;
    case SCHED_DL_NORMAL:
        break;
    default:
        return -1;
    }
    if (e->dl_sps_offset < 0)
        return sched_lc_prio(e->rbs, 0);
    if (e->dl_sps_interval && mod_pos(tti, e->dl_sps_interval) == e->dl_sps_offset)
        return 0;
    return sched_lc_prio(e->rbs, 1);
}

int
sched_elem_ul_prio(const SchedElem *e, int tti, int ul_delay)
{
    for (const SchedGap &g : e->gap)
        if (gap_hit(&g, tti, 0))
            return -1;
    if (ul_delay < 0) {
        if (!e->ul_always && !e->is_br)
            return -1;
    } else {
        const int p = tti + ul_delay;
        if (!e->ul_always)
            for (const SchedGap &g : e->gap)
                if (gap_hit(&g, p, 1))
                    return -1;
        if (e->ul_sps_offset >= 0 && e->ul_sps_interval &&
            mod_pos(p, e->ul_sps_interval) == e->ul_sps_offset)
            return 0;
    }
    switch (e->ul_class) {
    case SCHED_UL_RETX:
        return 0;
    case SCHED_UL_FORCED:
        return 1;
    case SCHED_UL_NONE:
        return -1;
    default:
        return e->ul_req_prio;
    }
}

/* ---- Rate averages and metrics ---- */

float
rate_avg_read(RateAvg *a)
{
    const int64_t now = rate_avg_now(&a->clock);
    int64_t d = now - a->last;
    if (d < 0)
        d = 0;
    if (d > a->n)
        d = a->n;
    if (a->weight)
        a->avg = (float)(a->avg * a->weight[d]);
    a->last = now;
    return (float)a->avg;
}

float
sched_metric_value(int metric, float avg, float eff)
{
    // The hardware reciprocal estimate (relative error below 1.5 x 2^-12).
    const float u = avg <= 0 ? 1e30f : _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(avg)));
    switch (metric) {
    case 1:
        return u;
    case 2:
        return eff;
    default:
        return eff * u;
    }
}

/* ---- Candidate lists ---- */

// The left entry goes first: lower class, or same class and strictly
// greater metric.
static inline bool
cand_first(const SchedCandidate *l, const SchedCandidate *r)
{
    return l->prio < r->prio || (l->prio == r->prio && l->metric > r->metric);
}

static void
cand_merge(SchedCandidate *dst, const SchedCandidate *a, int na, const SchedCandidate *b, int nb)
{
    int i = 0, j = 0, k = 0;
    while (i < na && j < nb)
        dst[k++] = cand_first(&a[i], &b[j]) ? a[i++] : b[j++];
    while (i < na)
        dst[k++] = a[i++];
    while (j < nb)
        dst[k++] = b[j++];
}

static void cand_sort_in(SchedCandidate *a, int n, SchedCandidate *w);

static inline bool
cand_sort_small(SchedCandidate *dst, const SchedCandidate *src, int n)
{
    if (n == 1) {
        dst[0] = src[0];
        return true;
    }
    if (n == 2) {
        const SchedCandidate a = src[0], b = src[1];
        const bool keep = cand_first(&a, &b);
        dst[0] = keep ? a : b;
        dst[1] = keep ? b : a;
        return true;
    }
    return n <= 0;
}

// Sorts @p src into @p dst (distinct): each run of @p src is sorted in place
// with @p dst as scratch, then merged into @p dst.
static void
cand_sort_to(SchedCandidate *dst, SchedCandidate *src, int n)
{
    if (cand_sort_small(dst, src, n))
        return;
    const int nl = n / 2, nr = n - nl;
    cand_sort_in(src, nl, dst);
    cand_sort_in(src + nl, nr, dst + nl);
    cand_merge(dst, src, nl, src + nl, nr);
}

// Sorts @p a in place: each run is sorted from @p a into the scratch @p w,
// then merged back.
static void
cand_sort_in(SchedCandidate *a, int n, SchedCandidate *w)
{
    if (cand_sort_small(a, a, n))
        return;
    const int nl = n / 2, nr = n - nl;
    cand_sort_to(w, a, nl);
    cand_sort_to(w + nl, a + nl, nr);
    cand_merge(a, w, nl, w + nl, nr);
}

void
sched_cand_sort(SchedCandidate *dst, SchedCandidate *src, int n, SchedCandidate *scratch)
{
    if (dst == src) {
        cand_sort_in(dst, n, scratch);
        return;
    }
    if (cand_sort_small(dst, src, n))
        return;
    const int nl = n / 2, nr = n - nl;
    cand_sort_in(src, nl, scratch);
    cand_sort_in(src + nl, nr, scratch + nl);
    cand_merge(dst, src, nl, src + nl, nr);
}

// A per-cell buffer of at least @p n entries (amortised growth).
static SchedCandidate *
cand_buf(LteCell *cell, int which, int n)
{
    LteCellSched *s = &cell->sched;
    if (n < 1)
        n = 1;
    if (s->cand_cap[which] < n) {
        int cap = s->cand_cap[which] ? s->cand_cap[which] : 16;
        while (cap < n)
            cap *= 2;
        tvk_free(s->cand[which]);
        s->cand[which] = tvk_new_array<SchedCandidate>((size_t)cap);
        TVK_ASSERT(s->cand[which]);
        s->cand_cap[which] = cap;
    }
    return s->cand[which];
}

void
ue_build_sched_list(LteCell *cell, bool want_dl, bool want_ul, int ul_delay,
                    SchedCandidate **dl_list, int *dl_count, SchedCandidate **ul_list,
                    int *ul_count, int cc_count[2], uint64_t edge_mask[2])
{
    const int metric = cell->cell_common.enb->sched_metric;
    const int tti = cell->tti.dl_tti;
    const int n = cell->sched_elem_count;
    // The second UL pass builds its list while the first lists are held.
    const int ul_slot = want_dl ? SCHED_CAND_UL : SCHED_CAND_UL2;
    // A cell without elements has empty lists and needs no buffer.
    SchedCandidate *dl = want_dl && n > 0 ? cand_buf(cell, SCHED_CAND_DL, n) : nullptr;
    SchedCandidate *ul = want_ul && n > 0 ? cand_buf(cell, ul_slot, n) : nullptr;
    int nd = 0, nu = 0;
    cc_count[0] = cc_count[1] = 0;
    edge_mask[0] = edge_mask[1] = 0;
    for (int i = n - 1; i >= 0; i--) {
        SchedElem *e = &cell->sched_elem[i];
        if (dl) {
            const int p = sched_elem_dl_prio(e, tti);
            if (p >= 0) {
                const float a = rate_avg_read(e->dl_rate);
                dl[nd++] = {e->sc, (uint8_t)p, sched_metric_value(metric, a, e->dl_eff)};
                cc_count[0] += e->sc->icic_edge_mask == 0;
                edge_mask[0] |= e->sc->icic_edge_mask;
            }
        }
        if (ul) {
            const int p = sched_elem_ul_prio(e, tti, ul_delay);
            if (p >= 0) {
                const float a = rate_avg_read(e->ul_rate);
                ul[nu++] = {e->sc, (uint8_t)p, sched_metric_value(metric, a, e->ul_eff)};
                cc_count[1] += e->sc->icic_edge_mask == 0;
                edge_mask[1] |= e->sc->icic_edge_mask;
            }
        }
    }
    TVK_ASSERT(nd <= cell->sched_elem_count);
    TVK_ASSERT(nu <= cell->sched_elem_count);
    const int m = nd > nu ? nd : nu;
    if (m > 1) {
        SchedCandidate *scratch = cand_buf(cell, SCHED_CAND_SCRATCH, m);
        if (nd > 1)
            sched_cand_sort(dl, dl, nd, scratch);
        if (nu > 1)
            sched_cand_sort(ul, ul, nu, scratch);
    }
    *dl_list = dl;
    *dl_count = nd;
    *ul_list = ul;
    *ul_count = nu;
}

void
lte_cell_sched_end(LteCell *cell)
{
    for (int i = 0; i < SCHED_CAND_BUFS; i++) {
        tvk_free(cell->sched.cand[i]);
        cell->sched.cand[i] = nullptr;
        cell->sched.cand_cap[i] = 0;
    }
    tvk_free(cell->sched_elem);
    cell->sched_elem = nullptr;
    cell->sched_elem_count = 0;
}
