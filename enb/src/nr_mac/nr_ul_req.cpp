// Uplink requests of NR UEs, the control elements of their UL MAC PDUs
// (buffer status, power headroom, timing-advance report), the periodic UL
// poll and the cell's power values (see the header).
#include "enb/nr_mac/nr_ul_req.h"

#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "l2/rb.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr int kLcgCount = 8;

int64_t
now_ms(const NrUeCtx *ue)
{
    return ue->c.enb ? ue->c.enb->tti : 0;
}

bool
timer_bound(const Timer *t)
{
    return t->wheel != nullptr;
}

void
timer_restart(Timer *t, const NrUeCtx *ue, int64_t ms)
{
    if (!timer_bound(t))
        return;
    lte_timer_stop(t);
    lte_timer_start(t, now_ms(ue) + ms);
}

int32_t
sat32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < 0 ? 0 : (int32_t)v;
}

bool
uses_empty_bsr(const NrUeCtx *ue)
{
    return ue->empty_bsr_prio != NR_UL_PRIO_NONE;
}

// Data or a non-empty report ends the empty-BSR grant period.
void
empty_bsr_reset(NrUeCtx *ue)
{
    if (!uses_empty_bsr(ue))
        return;
    ue->empty_bsr_expired = 0;
    lte_timer_stop(&ue->c.empty_bsr_timer);
}

// Token bucket of a limited group: refilled by rate x elapsed ms, the
// elapsed time and the tokens capped.
void
lcg_refill(NrUeLcg *g, int64_t now)
{
    int64_t elapsed = now - g->bucket_time;
    if (elapsed <= 0)
        return;
    if (g->max_elapsed > 0 && elapsed > g->max_elapsed)
        elapsed = g->max_elapsed;
    int64_t t = g->tokens + g->rate_per_ms * elapsed;
    g->tokens = t > g->tokens_cap ? g->tokens_cap : t;
    g->bucket_time = now;
}

int
lcg_priority(const NrUeCtx *ue, int g)
{
    const Rbs *r = &ue->c.rbs;
    return g < r->lcg_count ? r->lcg[g].priority : RB_LCG_PRIO_NONE;
}

// One buffer status report (bytes per group, -1 not reported).
void
handle_bsr(NrUeCtx *ue, const int32_t *lcg_size)
{
    const NrCell *cell = ue->cell;
    int64_t total = 0;
    int prio = NR_UL_PRIO_NONE;
    for (int g = 0; g < kLcgCount; g++) {
        if (lcg_size[g] < 0)
            continue;
        NrUeLcg *l = &ue->ul_lcg[g];
        l->blocked_bytes = 0;
        l->granted_bytes = 0;
        ue->ul_lcg_blocked &= (uint8_t) ~(1u << g);
        if (lcg_size[g] == 0)
            continue;
        if (l->limiter_present && l->limiter_enabled) {
            lcg_refill(l, now_ms(ue));
            if (l->tokens < 0) {
                // Over its bit rate: the bytes wait for the bucket.
                l->blocked_bytes = lcg_size[g];
                ue->ul_lcg_blocked |= (uint8_t)(1u << g);
                if (timer_bound(&ue->ul_rate_retry_timer) &&
                    !lte_timer_is_active(&ue->ul_rate_retry_timer))
                    lte_timer_start(&ue->ul_rate_retry_timer, now_ms(ue) + NR_UL_RATE_RETRY_MS);
                continue;
            }
        }
        total += lcg_size[g];
        const int p = lcg_priority(ue, g);
        if (p < prio)
            prio = p;
    }
    ue->ul_buffer_total = sat32(total);
    if (total > 0 || ue->ul_lcg_blocked) {
        empty_bsr_reset(ue);
        nr_ue_set_ul_sched_state(ue, sat32(total), total > 0 ? prio : (int)NR_UL_PRIO_NONE);
        return;
    }
    // An empty report: a UE whose bearers want it keeps a small grant for
    // the empty-BSR period, any other has nothing more to send.
    if (uses_empty_bsr(ue) && !ue->empty_bsr_expired && cell) {
        if (!lte_timer_is_active(&ue->c.empty_bsr_timer)) {
            ue_mac_log(&ue->c, LOG_LEVEL_INFO, &cell->cell_common, "empty BSR grant start\n");
            if (timer_bound(&ue->c.empty_bsr_timer))
                lte_timer_start(&ue->c.empty_bsr_timer,
                                now_ms(ue) + cell->empty_bsr_grant_duration);
        }
        nr_ue_set_ul_sched_state(ue, cell->empty_bsr_grant_tb_len, ue->empty_bsr_prio);
        return;
    }
    nr_ue_set_ul_sched_state(ue, 0, NR_UL_PRIO_NONE);
}

// The groups held back by their limiter are tried again.
void
rate_retry_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    int64_t add = 0;
    int prio = ue->ul_req_state > NR_UL_REQ_SR ? (int)ue->ul_prio : (int)NR_UL_PRIO_NONE;
    for (int g = 0; g < kLcgCount; g++) {
        if (!(ue->ul_lcg_blocked & (1u << g)))
            continue;
        NrUeLcg *l = &ue->ul_lcg[g];
        lcg_refill(l, now_ms(ue));
        if (l->tokens < 0)
            continue;
        add += l->blocked_bytes;
        l->blocked_bytes = 0;
        ue->ul_lcg_blocked &= (uint8_t) ~(1u << g);
        const int p = lcg_priority(ue, g);
        if (p < prio)
            prio = p;
    }
    if (ue->ul_lcg_blocked)
        lte_timer_start(&ue->ul_rate_retry_timer, now_ms(ue) + NR_UL_RATE_RETRY_MS);
    if (add > 0) {
        const int64_t base = ue->ul_req_state > NR_UL_REQ_SR ? ue->ul_req_state : 0;
        nr_ue_set_ul_sched_state(ue, sat32(base + add), prio);
    }
}

// The periodic UL poll: a UE without pending bytes is given a grant.
void
ul_poll_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    if (ue->ul_req_state == 0)
        nr_ue_set_ul_sched_state(ue, NR_UL_REQ_SR, NR_UL_PRIO_SR);
    if (ue->ul_poll_period > 0)
        lte_timer_start(&ue->ul_poll_timer, now_ms(ue) + ue->ul_poll_period);
}

// One PHR entry: the record on the carrier, then the arithmetic when the
// entry applies (a virtual one is taken at one PRB).
void
phr_entry(NrUeCtx *ue, NrUeServCell *sc, NrUeServCell *rx_sc, int n_prb, int ph, int pcmax)
{
    if (!sc)
        return;
    if (nr_ue_handle_phr(ue, sc, rx_sc, 1, ph, pcmax) < 0)
        return;
    if (pcmax != NR_PHR_ABSENT && sc != rx_sc)
        return;
    nr_ue_phr_apply(sc, pcmax == NR_PHR_ABSENT ? 1 : n_prb, ph, pcmax);
}

// The PHR element of the PDU (TS 38.321 6.1.3.8 and 6.1.3.9).
void
handle_phr(NrUeCtx *ue, NrUeServCell *sc, const MacRxPdu *rx, int n_prb)
{
    const int len = rx->phr_len;
    if (rx->phr_offset < 0 || rx->phr_offset + len > rx->len)
        return;
    const uint8_t *p = rx->data + rx->phr_offset;
    if (rx->phr_lcid == NR_UL_LCID_PHR_SINGLE) {
        if (len >= 2)
            phr_entry(ue, sc, sc, n_prb, p[0] & 0x3f, p[1] & 0x3f);
        return;
    }
    if (rx->phr_lcid != NR_UL_LCID_PHR_MULTI_1 && rx->phr_lcid != NR_UL_LCID_PHR_MULTI_4)
        return;
    const int n_bmp = rx->phr_lcid == NR_UL_LCID_PHR_MULTI_1 ? 1 : 4;
    if (len < n_bmp)
        return;
    // Bit i of the bitmap (C_i, little end of the first byte is reserved):
    // the serving cell of index i.
    uint32_t bmp = 0;
    for (int i = 0; i < n_bmp; i++)
        bmp |= (uint32_t)p[i] << (8 * i);
    int pos = n_bmp;
    // The PCell's entry first. A secondary cell group's first entry is its
    // master's PCell, whose power state MR-DC keeps (not handled here).
    for (int idx = -1; idx < 32; idx++) {
        if (idx >= 1 && !((bmp >> idx) & 1))
            continue;
        if (idx == 0)
            continue; // bit 0 is reserved
        if (pos >= len)
            return;
        const uint8_t e = p[pos++];
        const bool virt = (e >> 6) & 1;
        const int ph = e & 0x3f;
        int pcmax = NR_PHR_ABSENT;
        if (!virt) {
            if (pos >= len)
                return;
            pcmax = p[pos++] & 0x3f;
        }
        if (ue->mrdc_type == MRDC_TYPE_SCG && idx < 0)
            continue;
        NrUeServCell *target = nr_ue_serv_cell_by_index(ue, idx < 0 ? 0 : idx);
        phr_entry(ue, target, sc, n_prb, ph, pcmax);
    }
}

} // namespace

/* ---- UL request ---- */

void
nr_ue_set_ul_sched_state(NrUeCtx *ue, int bytes, int prio)
{
    ue->ul_req_state = bytes < 0 ? 0 : bytes;
    ue->ul_prio = (uint8_t)(prio < 0 ? 0 : prio > 255 ? 255 : prio);
    for (int i = 0; i < ue->n_serv_cells; i++) {
        NrUeServCell *sc = ue->serv_cells[i];
        if (sc && sc->sched_elem_index >= 0)
            sc->cell->sched_elems[sc->sched_elem_index].ul_req_prio = ue->ul_prio;
    }
    nr_ue_update_sched_elems(ue);
}

void
nr_ue_handle_ul_mac_ces(NrUeCtx *ue, NrUeServCell *sc, const MacRxPdu *rx, int64_t slot_time,
                        int n_prb, int cg)
{
    // Data: the UE is active (the master's timer for a secondary cell
    // group), and the empty-BSR period ends.
    if (rx->data_received) {
        NrUeCtx *owner = ue;
        if (ue->mrdc_type == MRDC_TYPE_SCG && nr_ue_partner(ue))
            owner = nr_ue_partner(ue);
        if (owner->inactivity_timer > 0)
            timer_restart(&owner->c.inactivity_timer, owner, owner->inactivity_timer);
        empty_bsr_reset(ue);
    }
    // Buffer status, unless an older report than the last one taken.
    if (rx->bsr_received && (ue->last_bsr_time < 0 || slot_time > ue->last_bsr_time)) {
        handle_bsr(ue, rx->lcg_buffer_size);
        ue->last_bsr_time = slot_time;
    }
    // Power headroom.
    if (rx->phr_lcid > 0)
        handle_phr(ue, sc, rx, n_prb);
    // The type-2 configured grants, the NTN timing-advance report (cells
    // keep no K_offset yet) and the skipped configured-grant occasions are
    // not handled: configured grants are not given.
    (void)cg;
}

int
nr_k_offset_diff(int cell_k_offset, int report)
{
    const int v = ((cell_k_offset - report - 1) % 256 + 256) % 256;
    return v >= 64 ? 63 : v;
}

void
nr_ue_empty_bsr_grant_stop(NrUeCtx *ue)
{
    ue_mac_log(&ue->c, LOG_LEVEL_INFO, ue->cell ? &ue->cell->cell_common : nullptr,
               "empty BSR grant stop\n");
    ue->empty_bsr_expired = 1;
}

void
nr_ue_ul_req_init(NrUeCtx *ue)
{
    ue->ul_req_state = 0;
    ue->ul_prio = NR_UL_PRIO_NONE;
    ue->last_bsr_time = -1;
    ue->empty_bsr_prio = NR_UL_PRIO_NONE;
    ue->empty_bsr_expired = 0;
    ue->ul_lcg_blocked = 0;
    memset(ue->ul_lcg, 0, sizeof(ue->ul_lcg));
    ue->ul_poll_period = 0;
    if (ue->c.enb) {
        lte_timer_init(&ue->c.enb->wheel, &ue->ul_rate_retry_timer, rate_retry_cb, ue);
        lte_timer_init(&ue->c.enb->wheel, &ue->ul_poll_timer, ul_poll_cb, ue);
    }
    ue->ul_req_ready = 1;
}

void
nr_ue_ul_req_end(NrUeCtx *ue)
{
    lte_timer_stop(&ue->ul_rate_retry_timer);
    lte_timer_stop(&ue->ul_poll_timer);
    lte_timer_stop(&ue->harq_recovery_timer);
    ue->ul_poll_period = 0;
}

void
nr_ue_ul_poll_start(NrUeCtx *ue, int period_ms)
{
    for (NrUeCtx *u = ue; u; u = u == ue ? nr_ue_partner(ue) : nullptr) {
        u->ul_poll_period = period_ms > 0 ? period_ms : 0;
        if (u->ul_poll_period > 0)
            timer_restart(&u->ul_poll_timer, u, u->ul_poll_period);
        else
            lte_timer_stop(&u->ul_poll_timer);
    }
}

void
nr_ue_ul_poll_stop(NrUeCtx *ue)
{
    nr_ue_ul_poll_start(ue, 0);
}

/* ---- Power headroom ---- */

int
nr_phr_ph_db(int idx)
{
    if (idx < 0)
        idx = 0;
    if (idx > NR_PHR_PH_MAX_IDX)
        idx = NR_PHR_PH_MAX_IDX;
    return idx < 56 ? idx - 33 : 2 * idx - 88;
}

float
nr_ul_log10_db(int n)
{
    // 10 log10(1 + i / 16) for the four bits i after the leading one.
    static const float kMantissa[16] = {
            0.0f,      0.263289f, 0.511525f, 0.746218f, 0.969100f, 1.181043f, 1.383027f, 1.575674f,
            1.760913f, 1.938200f, 2.108534f, 2.272540f, 2.430380f, 2.583625f, 2.730013f, 2.872417f};
    if (n <= 1)
        return 0.0f;
    const int e = 31 - __builtin_clz((unsigned)n);
    const unsigned i = (unsigned)(((uint64_t)n << 4) >> e) - 16;
    return (float)e * 3.0103f + kMantissa[i & 15];
}

void
nr_ue_phr_apply(NrUeServCell *sc, int n_prb, int ph_idx, int pcmax_idx)
{
    const NrCell *cell = sc->cell;
    if (n_prb < 1)
        n_prb = 1;
    const float log_n = nr_ul_log10_db(n_prb);
    NrUeUlCarrier *cars[2] = {&sc->ul, &sc->sul};
    for (NrUeUlCarrier *car : cars) {
        NrUeUlBwp *u = car->enabled ? car->cur_ul_bwp : nullptr;
        if (!u)
            continue;
        int p_max;
        if (pcmax_idx != NR_PHR_ABSENT) {
            p_max = pcmax_idx - 30;
        } else {
            p_max = car->max_ul_power;
            if (sc->p_max != -127 && sc->p_max < p_max)
                p_max = sc->p_max;
        }
        const int ph = nr_phr_ph_db(ph_idx);
        u->ph_db = (int8_t)ph;
        u->ph_1prb = (float)ph + log_n;
        if (cell->pusch.phr_link_adaptation) {
            if (u->ph_1prb <= 0) {
                u->power_limited_prb = 1;
            } else {
                const double lim = pow(10.0, u->ph_1prb / 10.0);
                const int n_ul = car->cell ? car->cell->n_rb_ul : cell->n_rb_ul;
                u->power_limited_prb = (uint16_t)(lim < n_ul ? (int)lim : n_ul);
            }
        }
        const int tx = p_max - ph < p_max ? p_max - ph : p_max;
        u->est_tx_power = (int8_t)tx;
        // Per RE of the PUSCH against the cell's nominal PUSCH level.
        const int mu = car->cell ? car->cell->ul_mu : cell->ul_mu;
        u->power_density =
                (float)tx - log_n -
                (3.0f * (float)mu + 10.791813f + (float)cell->pusch.p0_nominal_with_grant);
        u->phr_received = 1;
    }
}

/* ---- Cell power values ---- */

int
nr_ss_pbch_block_power(float amp, float tx_power_dbm, float symbol_scale, float extra_offset_db)
{
    const double a = amp > 0 ? 20.0 * log10((double)amp) : -200.0;
    const double s = symbol_scale > 0 ? 10.0 * log10((double)symbol_scale) : 0.0;
    long v = lround(a + ((double)tx_power_dbm - s)) + lround(2.0 * extra_offset_db);
    if (v < NR_SS_PBCH_POWER_MIN)
        v = NR_SS_PBCH_POWER_MIN;
    if (v > NR_SS_PBCH_POWER_MAX)
        v = NR_SS_PBCH_POWER_MAX;
    return (int)v;
}

float
nr_cl_power_limit(float ref, float symbol_scale)
{
    return ref - (symbol_scale > 0 ? 10.0f * log10f(symbol_scale) : 0.0f);
}
