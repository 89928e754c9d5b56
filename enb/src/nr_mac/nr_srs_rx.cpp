// SRS reception of an NR cell, its results and the uplink SNR update of
// decoded PUSCHs (see the header).
#include "enb/nr_mac/nr_srs_rx.h"

#include "common/log.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_elig.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/nr_rrc/nr_ue_srs.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_srs_rx.h"

#include <string.h>

namespace
{

constexpr int kLogDirUl = 1;
constexpr int kSrsLogChannel = 3; // the physical-layer log's "SRS" channel
constexpr int kSymbCounts[3] = {1, 2, 4};
constexpr float kUlEffSmoothing = 0.9f;
constexpr float kSnrMin = -5.0f, kSnrMax = 30.0f;

[[noreturn]] void
srs_oom(NrCell *cell)
{
    enb_fatal(cell->cell_common.enb, "NR SRS reception: out of memory");
}

float
clampf(float v, float lo, float hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

int
slot_to_dl(const NrCell *cell, int64_t ul_slot, int64_t *out)
{
    *out = cell->mu >= cell->ul_mu ? ul_slot << (cell->mu - cell->ul_mu)
                                   : ul_slot >> (cell->ul_mu - cell->mu);
    return 0;
}

// The UE may send its periodic SRS in UL slot @p s: in DRX active time
// and outside its measurement gaps.
bool
periodic_allowed(NrCell *cell, NrUeCtx *ue, int64_t s)
{
    int64_t dl = 0;
    slot_to_dl(cell, s, &dl);
    for (int g = 0; g < 2; g++)
        if (nr_ue_in_meas_gap(ue, g, dl))
            return false;
    return nr_ue_drx_is_active(ue, dl) != 0;
}

bool
symb_overlap(int a0, int an, int b0, int bn)
{
    return a0 < b0 + bn && b0 < a0 + an;
}

// The set of @p ul's active BWP whose SRS gives the PUSCH its precoding:
// the first non-codebook set of a non-codebook BWP, else the first
// codebook set; -1 none.
int
current_set_id(const NrUeUlCarrier *ul)
{
    const NrUeUlBwp *b = ul->cur_ul_bwp;
    if (!b || !b->srs_sets || !b->ul_bwp)
        return -1;
    const int usage = b->ul_bwp->tx_config == 1 ? NR_SRS_USAGE_NON_CODEBOOK : NR_SRS_USAGE_CODEBOOK;
    const auto *sets = static_cast<const NrUeSrsResourceSet *>(b->srs_sets);
    for (int i = 0; i < b->ue_srs_resource_set_count; i++)
        if (sets[i].usage == usage)
            return sets[i].set_id;
    return -1;
}

int
min3(int a, int b, int c)
{
    const int m = a < b ? a : b;
    return m < c ? m : c;
}

// The demodulator fields of one symbol group @p g of resource @p r of set
// @p us, with its request.
void
fill_record(NrCell *cell, NrSrsRx *d, NrUeUlCarrier *ul, int64_t s, const NrUeSrsResourceSet *us,
            const NrUeSrsResource *r, const NrSrsResourceCfg *t, int g, int n_found_of_set)
{
    const NrUeUlBwp *ub = ul->cur_ul_bwp;
    const NrUlBwp *bwp = ub->ul_bwp;
    const int n_symb = kSymbCounts[t->n_symb_idx < 3 ? t->n_symb_idx : 0];
    const int rep = kSymbCounts[t->rep_idx < 3 ? t->rep_idx : 0];
    const int n_groups = n_symb / rep > 0 ? n_symb / rep : 1;
    memset(d, 0, sizeof(*d));
    d->n_ports = (uint8_t)(1 << (r->ports < 3 ? r->ports : 0));
    d->comb = (uint8_t)(t->comb_size == 4 ? 4 : 2);
    d->comb_offset = r->comb_offset;
    d->cyclic_shift = r->cyclic_shift;
    // Positions count from the slot end (TS 38.211 6.4.1.4.1: l0 = 13 - l_offset).
    d->start_symb = (uint8_t)(13 - r->start_symb + g * rep);
    d->n_symb = (uint8_t)rep;
    d->hopping_mode = t->hopping;
    d->seq_id = t->n_id;
    // The SRS counter of the group (TS 38.211 6.4.1.4.3): periodic SRS
    // count their occasions since the slot offset, aperiodic ones restart.
    int n_srs = g;
    if (t->res_type != NR_SRS_APERIODIC && t->period > 0)
        n_srs = (int)(((s - r->slot_offset) / t->period) * n_groups) + g;
    NrSrsResource fr;
    fr.freq_offset = (uint16_t)(t->freq_base + t->n_shift);
    fr.n_rrc = (uint8_t)r->freq_pos;
    fr.c_srs = t->c_srs;
    fr.b_srs = t->b_srs;
    fr.b_hop = t->b_hop;
    int m_srs = 0;
    d->start_prb = (uint16_t)nr_srs_get_freq_pos(&m_srs, &fr, n_srs);
    d->l_crb = (uint16_t)m_srs;
    // Link adaptation from the SRS.
    d->transform_precoding = bwp->tf_precoding ? 1 : 0;
    d->cqi_table = (uint8_t)(ub->mcs_table < 3 ? ub->mcs_table : 0);
    d->codebook_subset = bwp->codebook_subset;
    d->full_power_mode = bwp->full_power_mode;
    d->first_rank = 1;
    const int layers = ub->srs_max_layers ? ub->srs_max_layers : 1;
    const int n_ant = cell->n_antenna_ul ? cell->n_antenna_ul : 1;
    if (us->usage == NR_SRS_USAGE_NON_CODEBOOK && n_found_of_set == us->n_rsc) {
        // The whole set in this slot: the SRI search over its resources.
        d->n_resources = us->n_rsc;
        d->resource_idx = r->pos_in_set;
        d->max_rank = (uint8_t)min3(us->n_rsc, layers, n_ant);
    } else {
        d->max_rank = (uint8_t)min3(d->n_ports, layers, n_ant);
    }
    if (d->transform_precoding)
        d->max_rank = 1;
    if (d->max_rank < 1)
        d->max_rank = 1;
}

} // namespace

/* ---- Helpers ---- */

float
nr_srs_db10(int n)
{
    // log2(1 + m / 16), m = 0..15
    static const float kMantissa[16] = {0.0f,       0.0874628f, 0.169925f,  0.2479275f,
                                        0.3219281f, 0.3923174f, 0.4594316f, 0.5235620f,
                                        0.5849625f, 0.6438562f, 0.7004397f, 0.7548875f,
                                        0.8073549f, 0.8579810f, 0.9068906f, 0.9541963f};
    if (n <= 1)
        return 0.0f;
    int e = 31 - __builtin_clz((unsigned)n);
    const int m = e >= 4 ? (n >> (e - 4)) & 15 : (n << (4 - e)) & 15;
    return ((float)e + kMantissa[m]) * 3.0103f;
}

/* ---- Preparation ---- */

void
nr_ul_prepare_srs(NrCell *cell, NrUlRxSlot *r, NrUeUlCarrier *ul, const NrUeUlSched *e, int64_t s,
                  const NrPucchRx *pucch, int n_pucch)
{
    NrUeServCell *sc = ul->sc;
    NrUeCtx *ue = sc->ue_state;
    if (!ul->cur_ul_bwp || !ul->cur_ul_bwp->ul_bwp)
        return;
    const NrUeSrsResourceSet *sets[NR_SRS_MAX_PER_SLOT];
    const NrUeSrsResource *rsc[NR_SRS_MAX_PER_SLOT];
    const NrSrsResourceCfg *cfg[NR_SRS_MAX_PER_SLOT];
    const bool periodic = e->srs && sc->state == 1 && periodic_allowed(cell, ue, s);
    // The aperiodic trigger of the slot is used up even when nothing is
    // received.
    const int n = nr_find_scheduled_srs(ul, sets, s, rsc, cfg, periodic);
    if (n == 0 || sc->state != 1)
        return;
    // A PUCCH of the UE on the SRS symbols: none of its SRS is received.
    for (int k = 0; k < n; k++) {
        const int n_symb = kSymbCounts[cfg[k]->n_symb_idx < 3 ? cfg[k]->n_symb_idx : 0];
        const int l0 = 13 - rsc[k]->start_symb;
        for (int i = 0; i < n_pucch; i++)
            if (symb_overlap(pucch[i].start_symb, pucch[i].n_symb, l0, n_symb))
                return;
    }
    // The records of one set follow each other; a non-codebook set shares
    // one estimate buffer, owned by its last record.
    const NrUeSrsResourceSet *buf_set = nullptr;
    void *buf = nullptr;
    for (int k = 0; k < n; k++) {
        const NrSrsResourceCfg *t = cfg[k];
        int of_set = 0;
        for (int j = 0; j < n; j++)
            of_set += sets[j] == sets[k];
        const int n_symb = kSymbCounts[t->n_symb_idx < 3 ? t->n_symb_idx : 0];
        const int rep = kSymbCounts[t->rep_idx < 3 ? t->rep_idx : 0];
        const int n_groups = n_symb / rep > 0 ? n_symb / rep : 1;
        bool last_rsc = true;
        for (int j = k + 1; j < n; j++)
            last_rsc = last_rsc && sets[j] != sets[k];
        for (int g = 0; g < n_groups; g++) {
            if (tvk_array_grow(reinterpret_cast<void **>(&r->srs), sizeof(NrSrsRx), &r->srs_cap,
                               r->n_srs + 1, 1) < 0)
                srs_oom(cell);
            NrSrsRx *d = &r->srs[r->n_srs++];
            fill_record(cell, d, ul, s, sets[k], rsc[k], t, g, of_set);
            NrSrsReq *q = tvk_new<NrSrsReq>();
            if (!q)
                srs_oom(cell);
            q->ul = ul;
            q->usage = sets[k]->usage;
            q->set_id = sets[k]->set_id;
            q->n_ports = d->n_ports;
            q->srs_gen = ul->srs_gen;
            list_add_tail(&q->ref.link, &sc->ul_harq_refs);
            d->owner_ref = q;
            if (d->n_resources == 0)
                continue;
            if (buf_set != sets[k]) {
                // The resources of a set share their bandwidth and comb.
                NrSrsGeometry geo;
                nr_srs_geometry(&geo, 1, d->comb, d->cyclic_shift, d->l_crb, cell->n_rb_ul);
                const int n_ant = cell->n_antenna_ul ? cell->n_antenna_ul : 1;
                buf = tvk_mallocz(sizeof(CFloat) * (size_t)n_ant * d->n_resources *
                                  (size_t)geo.stride);
                if (!buf)
                    srs_oom(cell);
                buf_set = sets[k];
            }
            d->set_buf = buf;
            d->last_of_set = last_rsc && g == n_groups - 1;
            if (d->last_of_set)
                q->set_buf = buf;
        }
    }
}

void
nr_srs_rx_free(NrSrsRx *d)
{
    NrSrsReq *q = static_cast<NrSrsReq *>(d->owner_ref);
    d->owner_ref = nullptr;
    if (!q)
        return;
    if (q->ref.link.next && !list_empty(&q->ref.link))
        list_del(&q->ref.link);
    tvk_free(q->set_buf);
    tvk_free(q);
}

/* ---- Results ---- */

void
nr_demod_handle_srs_decoded(NrCell *cell, NrSrsRx *d)
{
    NrSrsReq *q = static_cast<NrSrsReq *>(d->owner_ref);
    // A serving cell freed since takes its requests out of its list.
    if (!q || !q->ul || !q->ref.link.next || list_empty(&q->ref.link)) {
        nr_srs_rx_free(d);
        return;
    }
    NrUeUlCarrier *ul = q->ul;
    NrUeServCell *sc = ul->sc;
    NrUeCtx *ue = sc->ue_state;
    cell->srs_rx++;
    const bool has_precoding = d->valid && !d->not_received;
    const int n_layers = has_precoding && d->rank > 0 ? d->rank : 1;

    // 1. The PHY log line.
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
        const int spf = 10 << cell->ul_mu;
        const int64_t slot = cell->ul_cur_slot;
        const int cell_id = cell->cell_common.cell_id;
        lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        lte_log_set_ids(log, ue->c.enb_ue_id, kLogDirUl, cell_id);
        lte_log_set_phy_ids_nr(log, cell_id, ue->c.rnti, (int)((slot / spf) % 1024),
                               (int)(slot % spf), kSrsLogChannel);
        lte_log_printf(log, "prb=%d:%d symb=%d:%d snr=%0.1f epre=%0.1f ta=%0.1f", d->start_prb,
                       d->l_crb, d->start_symb, d->n_symb, d->snr_db,
                       d->signal_db + cell->cell_common.rx_epre_offset, d->timing_offset);
        if (q->usage == NR_SRS_USAGE_NON_CODEBOOK || q->usage == NR_SRS_USAGE_ANTENNA_SWITCHING)
            lte_log_printf(log, " ant=%d", q->n_ports * n_layers);
        if (n_layers > 1)
            lte_log_printf(log, " nl=%d", n_layers);
        if (q->usage != NR_SRS_USAGE_NON_CODEBOOK) {
            lte_log_printf(log, " ul_cqi=%d", d->cqi);
            if (n_layers > 1)
                lte_log_printf(log, " rank=%d pmi=%d", d->rank, d->precoder);
        } else if (has_precoding) {
            lte_log_printf(log, " ul_cqi=%d rank=%d sri_bmp=0x%x", d->cqi, d->rank, d->precoder);
        }
        if (d->not_received)
            lte_log_printf(log, " skipped");
        lte_log_printf(log, "\n");
        lte_log_stop(log);
    }

    // 2. Timing advance of the UE, on its primary cell's statistics.
    if (!d->not_received)
        ue_ta_estimate_add(&ue->ta_accum,
                           ue->serv_cells[0] ? &ue->serv_cells[0]->ta_stats : nullptr,
                           d->timing_offset);

    // 3. The SRS-based precoding of the PUSCH, from the set that gives it
    // and the SRS placement still in force.
    const bool precoding_usage =
            q->usage == NR_SRS_USAGE_CODEBOOK || q->usage == NR_SRS_USAGE_NON_CODEBOOK;
    if (precoding_usage && has_precoding && q->srs_gen == ul->srs_gen &&
        q->set_id == current_set_id(ul)) {
        TVK_ASSERT(d->rank >= 1 && "ps->rank >= 1");
        ul->srs_csi.valid = 1;
        ul->srs_csi.rank = d->rank;
        ul->srs_csi.cqi = d->cqi;
        ul->srs_csi.cqi_table = d->cqi_table;
        if (q->usage == NR_SRS_USAGE_CODEBOOK)
            ul->srs_tpmi = d->precoder;
        else
            ul->srs_sri_bmp = d->precoder;
    }

    // 4. UL Tx switching by uplink quality, on the second carrier of a
    // switching pair.
    const NrUlTxSwitch *ts = &ul->cell->ul_tx_switch;
    if (has_precoding && ul->ul_tx_switch.configured && ts->role == 1 && ts->activation == 1) {
        const bool poor = d->rank < 2 || d->cqi < ts->ri2_cqi_threshold;
        if (poor && ul->ul_tx_switch.activated)
            nr_ue_ul_tx_switch_deactivate(ue);
        // Its activation belongs to the SCell activation, which is not
        // built yet: a carrier whose quality recovers stays as it is.
    }
    nr_srs_rx_free(d);
}

/* ---- Uplink SNR ---- */

void
nr_ul_update_snr(float conv_speed, NrUeUlCarrier *u, int n_prb, float power_offset, float snr,
                 float epre)
{
    NrCell *cell = u->cell;
    NrUeServCell *sc = u->sc;
    NrUeCtx *ue = sc ? sc->ue_state : nullptr;
    const float e = epre + power_offset;
    u->snr_last = snr;
    u->epre_last = e;

    // 1. A UE at its power limit sends fewer dB per PRB than its headroom
    // tells: its SNR is corrected by what it lacked.
    const NrUeUlBwp *ub = u->cur_ul_bwp;
    if (cell && cell->pusch.phr_link_adaptation && ub && ub->phr_received) {
        const float ph = ub->ph_db > 0 ? (float)ub->ph_db : 0.0f;
        const float dd = ph - nr_srs_db10(n_prb > 1 ? n_prb : 1);
        if (dd < 0)
            snr += -dd;
    }

    // 2. Filters; the first PUSCH starts them 3 dB low.
    if (u->epre_filt == 0.0f) {
        float f0 = clampf(snr, kSnrMin, kSnrMax) - 3.0f;
        if (f0 < kSnrMin)
            f0 = kSnrMin;
        u->snr = f0;
        u->snr_avg2 = f0;
        u->epre_filt = e;
    } else {
        const float c = clampf(snr, kSnrMin, kSnrMax);
        u->snr += conv_speed * (c - u->snr);
        u->epre_filt += conv_speed * (e - u->epre_filt);
        u->snr_avg2 += conv_speed * (c - u->snr_avg2);
    }
    u->epre_raw = epre;

    // 3. Link efficiency, and the scheduler's copy when this is the carrier
    // the serving cell schedules.
    const int tf = ub && ub->ul_bwp ? ub->ul_bwp->tf_precoding : 0;
    const int rank = u->srs_csi.valid && u->srs_csi.rank > 0 ? u->srs_csi.rank : 1;
    const float eff = nr_ul_estimate_efficiency(u, tf) * (float)rank;
    u->ul_eff = eff;
    if (sc && cell && sc->sched_elem_index >= 0 && (!sc->pusch_ul || sc->pusch_ul == u))
        sc->cell->sched_elems[sc->sched_elem_index].ul_efficiency = eff;
    if (u->ul_eff_avg_valid) {
        u->ul_eff_avg = (1.0f - kUlEffSmoothing) * eff + kUlEffSmoothing * u->ul_eff_avg;
    } else {
        u->ul_eff_avg = eff;
        u->ul_eff_avg_valid = 1;
    }

    // 4. The GBR load of the UE follows its primary cell's efficiency.
    if (!ue || !sc)
        return;
    if (ue->c.gbr_ul_bitrate > 0 && sc->serv_cell_index == 0)
        ue_update_ul_gbr_load(&ue->c);

    // 5. SUL/NUL choice by the filtered SNR with hysteresis.
    NrCell *scell = sc->cell;
    if (!scell || scell->sul_config.type != NR_SUL_SOURCE || !sc->ul.enabled || !sc->sul.enabled ||
        ue->c.state != UE_STATE_CONNECTED || sc->ul_carrier_switch_pending || sc->pusch_ul != u ||
        (sc->ul.ul_tx_switch.configured && sc->sul.ul_tx_switch.configured))
        return;
    const float t = scell->sul.pusch_switch_snr_threshold;
    const float h = scell->sul.pusch_switch_hysteresis;
    bool go = false;
    if (u == &sc->ul && u->snr < t - h / 2) {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &scell->cell_common,
                   "SNR %.1f - switching to SUL carrier\n", u->snr);
        go = true;
    } else if (u == &sc->sul && u->snr > t + h / 2) {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &scell->cell_common,
                   "SNR %.1f - switching to NUL carrier\n", u->snr);
        go = true;
    }
    if (go) {
        // The move is carried out at once: the pending mark only guards
        // against a second move from within it.
        sc->ul_carrier_switch_pending = 1;
        nr_ue_switch_ul_carrier(sc);
        sc->ul_carrier_switch_pending = 0;
    }
}
