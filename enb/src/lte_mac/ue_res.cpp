/// Dedicated PHY resources of an LTE UE: SR, CQI and SRS in the cell's
/// periodic pools, measurement-gap and DRX offsets, the UCI occasion pattern
/// of each serving cell, BR narrowbands and the initial CQI state.
#include "enb/lte_mac/ue_res.h"

#include "enb/lte_mac/br_sched.h"

#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/x2ap/x2_icic.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/lte_l1.h"
#include "libltephy/lte_prach.h"

#include <math.h>
#include <numeric>
#include <string.h>

enum {
    RES_TABLE_MAX = 640, ///< longest period of a forbidden table (SPS 640 ms)
};

/* ---- Occupancy tables ---- */

void
periodic_table_mark(uint8_t *table, int offset, int period, int n, int count,
                    const LteSfPattern *valid, int value)
{
    if (n <= 0 || period <= 0 || count <= 0)
        return;
    const int c = std::gcd(period, n);
    if (!valid || !valid->enabled) {
        const int k0 = ((offset % c) + c) % c;
        const int m = count < c ? count : c;
        for (int b = 0; b < n; b += c)
            for (int j = 0; j < m; j++)
                table[b + (k0 + j) % c] = (uint8_t)value;
        return;
    }
    // Over valid subframes: the positions reached from the offset.
    int sf = lte_sf_add_valid(valid, ((offset % 10240) + 10240) % 10240, 0);
    for (int j = 0; j < count; j++) {
        const int k = sf % c;
        for (int b = 0; b < n; b += c)
            table[b + k] = (uint8_t)value;
        sf = lte_sf_add_valid(valid, sf, 1);
    }
}

void
periodic_table_mark_used(uint8_t *table, int offset, int period, int n, int count,
                         const LteSfPattern *valid)
{
    periodic_table_mark(table, offset, period, n, count, valid, 1);
}

static inline int
pmod(int a, int m)
{
    const int r = a % m;
    return r < 0 ? r + m : r;
}

int
sr_offset_compatible(int a, int p, int c, int q, int e)
{
    if (p < q) {
        if (q % p != 0)
            return 1;
        return pmod(a - pmod(c, p), p) < e;
    }
    if (p % q != 0)
        return 1;
    return pmod(pmod(a, q) - c, q) < e;
}

int
sr_period_to_index_base(int sr_period)
{
    static const int periods[] = {5, 10, 20, 40, 80, 2, 1};
    static const int bases[] = {0, 5, 15, 35, 75, 155, 157};
    for (int i = 0; i < 7; i++)
        if (periods[i] == sr_period)
            return bases[i];
    config_error_exit("unsupported sr_period=%d", sr_period);
}

/* ---- UCI occasion pattern ---- */

static inline bool
uci_item_used(const UeUciItem *it)
{
    return it->sr || it->cqi || it->srs || it->pusch_uci || it->harq_ack || it->uci_on_scell ||
           it->carries_uci || it->pusch || it->br_pucch_rep;
}

void
uci_item_relink(UeUciItem *it, int index)
{
    const bool linked = it->link.next != nullptr;
    if (uci_item_used(it)) {
        if (!linked)
            list_add_tail(&it->link, &it->sc->cell->uci_lists[index]);
    } else if (linked) {
        list_del(&it->link);
        it->link.next = it->link.prev = nullptr;
    }
}

static void
uci_item_set(UeServCell *sc, int index, int kind, int value)
{
    UeUciItem *it = &sc->res.uci[index];
    it->sc = sc;
    uint8_t *f = kind == UCI_KIND_SR ? &it->sr : kind == UCI_KIND_CQI ? &it->cqi : &it->srs;
    *f = (uint8_t)(value != 0);
    uci_item_relink(it, index);
}

// The pattern period: a period that does not divide 80 is halved until it
// does (160 stays 160).
static int
uci_pattern_period(int period)
{
    if (period == 160)
        return 160;
    while (period > 1 && UCI_PATTERN_LEN % period != 0)
        period /= 2;
    return period < 1 ? 1 : period;
}

void
ue_sc_set_uci_occasions(UeServCell *sc, int offset, int period, int kind, int value)
{
    if (period <= 0)
        return;
    const int p = uci_pattern_period(period);
    const int o = pmod(pmod(offset, p), UCI_PATTERN_LEN);
    for (int k = o; k < UCI_PATTERN_LEN; k += p)
        uci_item_set(sc, k, kind, value);
}

void
ue_sc_set_uci_occasions_n(UeServCell *sc, int offset, int period, int kind, int value, int count,
                          const LteSfPattern *valid)
{
    if (period <= 0)
        return;
    int sf = pmod(offset, 10240);
    for (int j = 0; j < count; j++) {
        ue_sc_set_uci_occasions(sc, sf, period, kind, value);
        sf = valid ? lte_sf_add_valid(valid, sf, 1) : (sf + 1) % 10240;
    }
}

/* ---- CQI state ---- */

// DL efficiency in bits per RE by CQI table type and CQI: TS 36.213 Tables
// 7.2.3-1 (64QAM), 7.2.3-2 (256QAM) and 7.2.3-4 (1024QAM), modulation order x
// code rate / 1024, with CQI 0 (out of range) and 1 raised to 0.2.
static const float cqi_se_table[3][16] = {
        {0.2f, 0.2f, 0.2344f, 0.377f, 0.6016f, 0.877f, 1.1758f, 1.4766f, 1.9141f, 2.4063f,
         2.7305f, 3.3223f, 3.9023f, 4.5234f, 5.1152f, 5.5547f},
        {0.2f, 0.2f, 0.377f, 0.877f, 1.4766f, 1.9141f, 2.4063f, 2.7305f, 3.3223f, 3.9023f,
         4.5234f, 5.1152f, 5.5547f, 6.2266f, 6.9141f, 7.4063f},
        {0.2f, 0.2f, 0.377f, 0.877f, 1.4766f, 2.4063f, 3.3223f, 3.9023f, 4.5234f, 5.1152f,
         5.5547f, 6.2266f, 6.9141f, 7.4063f, 8.3301f, 9.2578f},
};

const float *
cqi_spectral_efficiency_row(int table)
{
    return cqi_se_table[table < 0 || table > 2 ? 0 : table];
}

float
cqi_to_spectral_efficiency(int table, int cqi)
{
    if (cqi < 0)
        cqi = 0;
    if (cqi > 15)
        cqi = 15;
    return cqi_spectral_efficiency_row(table)[cqi];
}

void
ue_sc_init_cqi(UeServCell *sc)
{
    UeScRes *r = &sc->res;
    LteCell *cell = sc->cell;
    const int cqi = cell ? cell->csi.initial_cqi : 0;
    sc->wb_cqi = (uint8_t)cqi;
    r->wb_cqi_cw1 = cqi;
    sc->pmi = -1;
    sc->ri = 1;
    for (float &v : r->sb_cqi)
        v = NAN;
    r->cqi_se = cqi_to_spectral_efficiency(sc->cqi_table, cqi);
    if (cell)
        sc->dl_bits_per_re = cell->cell_common.gbr_init_dl_bits_per_re;
    r->cqi_count[0] = r->cqi_count[1] = 0;
    if (cell && sc->sched_elem_idx >= 0 && sc->sched_elem_idx < cell->sched_elem_count)
        cell->sched_elem[sc->sched_elem_idx].dl_eff = r->cqi_se;
}

/* ---- Initial state ---- */

void
ue_res_init(LteUeCtx *ue)
{
    UeRes *r = &ue->res;
    memset(r, 0, sizeof(*r));
    r->sr_res = -1;
    r->gap_offset = MEAS_GAP_NONE;
    r->br_nb = -1;
    r->an_rep_idx = -1;
    for (int &n : r->n3_pucch)
        n = -1;
    r->sps_dl_slot = r->sps_ul_slot = -1;
    memset(&ue->drx, 0, sizeof(ue->drx));
    ue->drx.hist_len = DRX_HISTORY_MAX;
    memset(&ue->rel, 0, sizeof(ue->rel));
    ue->rel.cn_eutra_earfcn = -1;
}

void
ue_sc_res_init(UeServCell *sc)
{
    UeScRes *r = &sc->res;
    memset(r, 0, sizeof(*r));
    r->cqi_res = -1;
    r->srs_slot = -1;
    r->ap_cqi_mode = -1;
    for (UeUciItem &it : r->uci)
        it.sc = sc;
    ue_sc_init_cqi(sc);
}

/* ---- Helpers ---- */

static inline LteCell *
ue_pcell(const LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

static inline bool
carrier_sense_on(const LteCell *cell)
{
    return cell->csc.enabled != 0;
}

// Marks the UE's gap occasions (7 subframes every gap period) into a table
// of @p n offsets.
static void
mark_gaps(const LteUeCtx *ue, uint8_t *table, int n)
{
    if (ue->res.gap_offset == MEAS_GAP_NONE || ue->res.gap_period <= 0)
        return;
    periodic_table_mark_used(table, ue->res.gap_offset, ue->res.gap_period, n, MEAS_GAP_LEN,
                             nullptr);
}

static void
mark_carrier_sense(const LteCell *cell, uint8_t *table, int n)
{
    if (!carrier_sense_on(cell))
        return;
    for (int o = 0; o < n; o++)
        if (o % 10240 < 10)
            table[o] = 1;
}

/* ---- Half-duplex FDD ---- */

// Whether a half-duplex UE may transmit at every occasion of (offset, period)
// and the count - 1 (valid) subframes after each: the switching pattern
// repeats every 8 subframes, so eight occasions cover every phase.
static bool
hdfdd_offset_ok(const LteUeCtx *ue, int offset, int period, int count, const LteSfPattern *valid)
{
    if (!ue || ue->hdfdd_type == HDFDD_TYPE_NONE)
        return true;
    for (int j = 0; j < 8; j++) {
        int sf = offset + j * period;
        for (int i = 0; i < count; i++) {
            if (i > 0)
                sf = valid ? lte_sf_add_valid(valid, sf, 1) : sf + 1;
            if (!hdfdd_ul_allowed_br(ue, sf))
                return false;
        }
    }
    return true;
}

int
hdfdd_alloc_offset(LteUeCtx *ue, uint8_t *pool, int n_res, int pool_period, int period,
                   const uint8_t *forbidden, int count, const LteSfPattern *valid)
{
    if (!pool || n_res <= 0 || period <= 0 || pool_period <= 0)
        return -1;
    int first_free = -1;
    for (int k = 0; k < n_res; k++) {
        uint8_t *row = pool + (size_t)k * (size_t)pool_period;
        for (int o = 0; o < period; o++) {
            if (forbidden && forbidden[o])
                continue;
            // Every occasion of the resource over the pool's period, and the
            // following count - 1 (valid) subframes, must be free.
            bool ok = true;
            int sf = o;
            for (int j = 0; j < count && ok; j++) {
                if (j > 0) {
                    sf = valid ? lte_sf_add_valid(valid, sf, 1) : sf + 1;
                    if (forbidden && (forbidden[sf % period] & 1))
                        ok = false;
                }
                for (int t = sf % period; t < pool_period && ok; t += period)
                    if (row[t])
                        ok = false;
            }
            if (!ok)
                continue;
            if (!hdfdd_offset_ok(ue, o, period, count, valid)) {
                if (first_free < 0)
                    first_free = k * period + o;
                continue;
            }
            periodic_table_mark_used(row, o, period, pool_period, count, valid);
            return k * period + o;
        }
    }
    // A bandwidth-reduced UE takes the first free offset when its
    // half-duplex pattern rejected them all.
    if (first_free >= 0 && ue && ue->br) {
        uint8_t *row = pool + (size_t)(first_free / period) * (size_t)pool_period;
        periodic_table_mark_used(row, first_free % period, period, pool_period, count, valid);
        return first_free;
    }
    return -1;
}

// The valid BL/CE uplink subframes a BR UE's PUCCH repetitions step over
// (null: every subframe, and for other UEs).
static const LteSfPattern *
br_ul_valid(const LteCell *cell, const LteUeCtx *ue)
{
    return ue && ue->br && cell->br.ul_sf.present ? &cell->br.ul_sf.pat : nullptr;
}

// The SR pool of the cell's BR format 1 region (the resources from
// br.sr_start), made on first use with the subframes that are not uplink
// marked unusable; null when the cell has none or for a period it cannot
// hold.
static uint8_t *
br_sr_pool(LteCell *cell, int period)
{
    const LteCellBr *b = &cell->br;
    const int pp = b->sr_period_max;
    if (!b->enabled || b->n1_pucch_sr_count <= 0 || pp <= 0 || period <= 0 || pp % period)
        return nullptr;
    if (!cell->br_sr_map) {
        const size_t n = (size_t)b->n1_pucch_sr_count * (size_t)pp;
        cell->br_sr_map = static_cast<uint8_t *>(tvk_mallocz(n));
        if (!cell->br_sr_map)
            return nullptr;
        for (size_t e = 0; e < n; e++)
            if (cell->is_tdd && cell->sf_type[(e % (size_t)pp) % 10] != 1)
                cell->br_sr_map[e] = 1;
    }
    return cell->br_sr_map;
}

// The CQI pool of the cell's BR CQI RBs (format 2 indices from the first
// RB after the other UEs' CQI and format 3 RBs), laid out with the CE
// levels' largest CQI period and made on first use with the subframes that
// are not uplink marked unusable; null when the cell has none or for a
// period it cannot hold.
static uint8_t *
br_cqi_pool(LteCell *cell, int period, int *n_res)
{
    const LteCellBr *b = &cell->br;
    const int pp = b->cqi_period_max;
    *n_res = b->cqi_pucch_n_rb * cell->n2_per_rb;
    if (!b->enabled || *n_res <= 0 || pp <= 0 || period <= 0 || pp % period)
        return nullptr;
    if (!cell->br_cqi_map) {
        const size_t n = (size_t)*n_res * (size_t)pp;
        cell->br_cqi_map = static_cast<uint8_t *>(tvk_mallocz(n));
        if (!cell->br_cqi_map)
            return nullptr;
        for (size_t e = 0; e < n; e++)
            if (cell->is_tdd && cell->sf_type[(e % (size_t)pp) % 10] != 1)
                cell->br_cqi_map[e] = 1;
    }
    return cell->br_cqi_map;
}

static void
pool_release(uint8_t *pool, int pool_period, int period, int res, int count,
             const LteSfPattern *valid)
{
    if (!pool || res < 0 || period <= 0)
        return;
    uint8_t *row = pool + (size_t)(res / period) * (size_t)pool_period;
    periodic_table_mark(row, res % period, period, pool_period, count, valid, 0);
}

/* ---- SRS ---- */

int
ue_sc_alloc_srs(LteUeCtx *ue, UeServCell *sc)
{
    LteCell *cell = sc->cell;
    if (!cell->srs_present || !cell->srs_map || cell->srs_total <= 0 ||
        cell->srs_offset_count <= 0)
        return 0;
    const int nl = cell->srs_offset_count;
    const int g = cell->srs_freq_count > 0 ? cell->srs_freq_count : 1;
    int first_ok = -1, chosen = -1;
    for (int s = 0; s < cell->srs_total; s++) {
        if (cell->srs_map[s])
            continue;
        int o = cell->srs_offsets[s % nl];
        if (cell->is_tdd && cell->srs_max_up_pts == 2 && cell->sf_type[o % 10] == SF_TYPE_D)
            o++;
        if (ue->res.gap_offset != MEAS_GAP_NONE && ue->res.gap_period > 0 &&
            sr_offset_compatible(o, cell->srs_period, ue->res.gap_offset, ue->res.gap_period,
                                 MEAS_GAP_LEN))
            continue;
        if (carrier_sense_on(cell) && o <= 9)
            continue;
        if (first_ok < 0)
            first_ok = s;
        // No half-duplex restriction applies to the UE: the first
        // acceptable slot is taken.
        chosen = s;
        break;
    }
    if (chosen < 0 && ue->br)
        chosen = first_ok;
    if (chosen < 0) {
        ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common, "not enough SRS resource\n");
        return -1;
    }
    int o = cell->srs_offsets[chosen % nl];
    if (cell->is_tdd && cell->srs_max_up_pts == 2 && cell->sf_type[o % 10] == SF_TYPE_D)
        o++;
    cell->srs_map[chosen] = 1;
    UeScRes *r = &sc->res;
    r->srs_slot = chosen;
    r->srs_offset = o;
    r->srs_freq_pos = ((chosen / nl) % g) * cell->srs_unit_width;
    r->srs_comb = (chosen / nl / g) % 2;
    r->srs_cyclic_shift = cell->srs_cyclic_shift >= 0
                                  ? cell->srs_cyclic_shift
                                  : (int)(rnd_next_u32(cell->cell_common.enb->rnd) & 7);
    ue_sc_set_uci_occasions(sc, o, cell->srs_period, UCI_KIND_SRS, 1);
    return 0;
}

/* ---- CQI ---- */

void
ue_cqi_forbidden_mark(const LteCell *cell, const LteUeCtx *ue, uint8_t *table, int n)
{
    mark_gaps(ue, table, n);
    const int cycle = ue->res.drx_cycle;
    if (cycle > 0) {
        const int w = cell->mac.drx.on_duration_sf[pmod(ue->res.drx_start_offset, 10)];
        if (w < cycle)
            periodic_table_mark_used(table, ue->res.drx_start_offset + w, cycle, n, cycle - w,
                                     nullptr);
    }
    mark_carrier_sense(cell, table, n);
}

int
ue_sc_alloc_cqi(LteUeCtx *ue, UeServCell *sc)
{
    LteCell *cell = sc->cell;
    UeScRes *r = &sc->res;
    const int p = r->cqi_period;
    if (p <= 0)
        return 0;
    TVK_ASSERT(p <= RES_TABLE_MAX);
    uint8_t table[RES_TABLE_MAX], copy[RES_TABLE_MAX];
    memset(table, 0, (size_t)p);
    ue_cqi_forbidden_mark(cell, ue, table, p);
    if (ue->res.sr_period > 1) {
        if (ue->res.sr_res >= 0)
            periodic_table_mark_used(table, ue->res.sr_offset, ue->res.sr_period, p, 1, nullptr);
        for (int i = 0; i < ue->c.serv_cell_count; i++) {
            const UeServCell *o = ue->c.serv_cells[i];
            if (o != sc && o->res.cqi_res >= 0)
                periodic_table_mark_used(table, o->res.cqi_offset, o->res.cqi_period, p, 1,
                                         nullptr);
        }
        if (cell->is_tdd && cell->uldl_config == 0 && !cell->csi.cqi_on_sf3_8)
            for (int o = 0; o < p; o++)
                if (o % 5 == 3)
                    table[o] = 1;
    }
    memcpy(copy, table, (size_t)p);
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        const UeServCell *o = ue->c.serv_cells[i];
        if (o->res.srs_slot >= 0)
            periodic_table_mark_used(table, o->res.srs_offset, o->cell->srs_period, p, 1, nullptr);
    }
    const int pool_period = cell->cqi_resource_count > 0 && cell->cqi_map_size > 0
                                    ? cell->cqi_map_size / cell->cqi_resource_count
                                    : 0;
    // A BR UE's CSI goes with its PUCCH format 2 repetitions: the pool
    // holds every one of them (on the valid BL/CE uplink subframes).
    const bool br_pc = ue->br && sc == ue->c.serv_cells[0];
    const int count = br_pc ? br_ue_pucch_rep_count(cell, ue, 1) : 1;
    const LteSfPattern *valid = br_ul_valid(cell, ue);
    int g = -1;
    // A BR UE's primary cell takes its CQI from the BR CQI RBs when the
    // cell has them.
    int br_n = 0;
    uint8_t *br_pool = br_pc ? br_cqi_pool(cell, p, &br_n) : nullptr;
    if (br_pool) {
        const int pp = cell->br.cqi_period_max;
        g = hdfdd_alloc_offset(ue, br_pool, br_n, pp, p, table, count, valid);
        if (g < 0)
            g = hdfdd_alloc_offset(ue, br_pool, br_n, pp, p, copy, count, valid);
    } else if (pool_period >= p && pool_period % p == 0) {
        g = hdfdd_alloc_offset(ue, cell->cqi_map, cell->cqi_resource_count, pool_period, p, table,
                               count, valid);
        if (g < 0)
            g = hdfdd_alloc_offset(ue, cell->cqi_map, cell->cqi_resource_count, pool_period, p,
                                   copy, count, valid);
    }
    if (g < 0) {
        ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common, "not enough CQI resource\n");
        return -1;
    }
    const int k = g / p;
    const int m = cell->n2_per_rb > 0 ? cell->n2_per_rb : 1;
    if (br_pc) {
        ue->br_cqi_rep = (uint8_t)count;
        ue->br_cqi_pool = br_pool ? 1 : 0;
    }
    r->cqi_res = g;
    r->cqi_offset = g % p;
    r->n2_pucch = (k % m) * cell->delta_pucch_shift + (k / m) * 12 +
                  (br_pool ? 12 * (cell->cqi_pucch_n_rb + cell->n3_pucch_an_n_rb) : 0);
    ue_sc_set_uci_occasions(sc, r->cqi_offset, p, UCI_KIND_CQI, 1);
    return 0;
}

/* ---- Release ---- */

void
ue_sc_free_resources(LteUeCtx *ue, UeServCell *sc)
{
    LteCell *cell = sc->cell;
    UeScRes *r = &sc->res;
    if (r->cqi_res >= 0) {
        const int pool_period = cell->cqi_resource_count > 0
                                        ? cell->cqi_map_size / cell->cqi_resource_count
                                        : 0;
        // Every subframe the allocation took (a BR UE's repetitions).
        const bool br_pc = ue && ue->br && ue->c.serv_cell_count > 0 && sc == ue->c.serv_cells[0];
        const int count = br_pc && ue->br_cqi_rep > 1 ? ue->br_cqi_rep : 1;
        if (br_pc && ue->br_cqi_pool && cell->br_cqi_map)
            pool_release(cell->br_cqi_map, cell->br.cqi_period_max, r->cqi_period, r->cqi_res,
                         count, count > 1 ? br_ul_valid(cell, ue) : nullptr);
        else
            pool_release(cell->cqi_map, pool_period, r->cqi_period, r->cqi_res, count,
                         count > 1 ? br_ul_valid(cell, ue) : nullptr);
        if (br_pc)
            ue->br_cqi_rep = ue->br_cqi_pool = 0;
        ue_sc_set_uci_occasions(sc, r->cqi_offset, r->cqi_period, UCI_KIND_CQI, 0);
        r->cqi_res = -1;
    }
    if (r->srs_slot >= 0) {
        if (cell->srs_map && r->srs_slot < cell->srs_total)
            cell->srs_map[r->srs_slot] = 0;
        ue_sc_set_uci_occasions(sc, r->srs_offset, cell->srs_period, UCI_KIND_SRS, 0);
        r->srs_slot = -1;
    }
}

static void
ue_free_sr(LteUeCtx *ue)
{
    UeRes *r = &ue->res;
    if (r->sr_res < 0)
        return;
    LteCell *cell = ue_pcell(ue);
    const int count = ue->br_sr_rep > 1 ? ue->br_sr_rep : 1;
    if (ue->br_sr_pool && cell->br_sr_map)
        pool_release(cell->br_sr_map, cell->br.sr_period_max, r->sr_period, r->sr_res, count,
                     count > 1 ? br_ul_valid(cell, ue) : nullptr);
    else
        pool_release(cell->sr_map, cell->sr_period, r->sr_period, r->sr_res, count,
                     count > 1 ? br_ul_valid(cell, ue) : nullptr);
    ue->br_sr_rep = 0;
    ue->br_sr_pool = 0;
    ue_sc_set_uci_occasions(ue->c.serv_cells[0], r->sr_offset, r->sr_period, UCI_KIND_SR, 0);
    r->sr_res = -1;
}

void
ue_free_resources(LteUeCtx *ue)
{
    UeRes *r = &ue->res;
    const bool was = r->allocated != 0;
    r->allocated = 0;
    if (ue->c.serv_cell_count <= 0)
        return;
    ue_free_sr(ue);
    for (int i = 0; i < ue->c.serv_cell_count; i++)
        ue_sc_free_resources(ue, ue->c.serv_cells[i]);
    LteCell *cell = ue_pcell(ue);
    if (ue->br && r->br_nb >= 0 && r->br_nb < LTE_CELL_BR_NB_MAX) {
        if (cell->res.br_nb_ue_count[r->br_nb] > 0)
            cell->res.br_nb_ue_count[r->br_nb]--;
        r->br_nb = -1;
    }
    if (was && cell->res.ue_res_count > 0)
        cell->res.ue_res_count--;
}

/* ---- BR narrowband ---- */

void
br_ue_set_dedicated(LteUeCtx *ue, const LteBrCeLevel *ce)
{
    auto &b = ue->br_cfg;
    memset(&b, 0, sizeof(b));
    if (!ce)
        return;
    // A level without a UE-specific search space keeps its UEs on the
    // common one.
    b.mpdcch = ce->mpdcch_uss;
    b.tx_type = (uint8_t)(ce->mpdcch_tm_type ? 1 : 0);
    b.n_prb = (uint8_t)(ce->mpdcch_n_rb > 0 ? ce->mpdcch_n_rb : 6);
    b.prb_offset = 0;
    b.num_rep = (uint8_t)(ce->mpdcch_n_rep_max & 15);
    b.start_sf = (uint8_t)(ce->mpdcch_start_sf & 7);
    b.pucch_rep = 1;
    b.pucch_rep_f1 = (uint8_t)(ce->pucch_fmt1_n_rep & 3);
    b.pucch_rep_f2 = (uint8_t)(ce->pucch_fmt2_n_rep & 3);
}

int
br_ue_nb_select(LteCell *cell)
{
    LteCellRes *c = &cell->res;
    const int n = c->br_nb_count < LTE_CELL_BR_NB_MAX ? c->br_nb_count : LTE_CELL_BR_NB_MAX;
    int nb = -1;
    if (c->br_forced_nb >= 0 && c->br_forced_nb < n) {
        nb = c->br_forced_nb;
    } else {
        for (int i = 0; i < n; i++) {
            if ((c->br_nb_excluded | c->br_nb_unusable) & (1u << i))
                continue;
            if (c->br_nb_ue_count[i] >= c->br_nb_ue_max)
                continue;
            if (nb < 0 || c->br_nb_ue_count[i] > c->br_nb_ue_count[nb])
                nb = i;
        }
        if (nb < 0)
            for (int i = 0; i < n; i++) {
                if (c->br_nb_unusable & (1u << i))
                    continue;
                if (nb < 0 || c->br_nb_ue_count[i] < c->br_nb_ue_count[nb])
                    nb = i;
            }
    }
    if (nb >= 0)
        c->br_nb_ue_count[nb]++;
    return nb;
}

/* ---- Allocation ---- */

// Step 2: the measurement-gap offset.
static void
alloc_gap(LteUeCtx *ue, LteCell *cell)
{
    UeRes *r = &ue->res;
    const int period = cell->meas.meas_gap_period;
    if (period <= 0) {
        r->gap_offset = MEAS_GAP_NONE;
        r->gap_period = 0;
        return;
    }
    r->gap_period = period;
    int fixed = -1;
    if (cell->meas.forced_gap_offset != LTE_MEAS_ABSENT)
        fixed = cell->meas.forced_gap_offset;
    else if (cell->ueo.forced_meas_gap_offset >= 0)
        fixed = cell->ueo.forced_meas_gap_offset;
    if (fixed >= 0) {
        r->gap_offset = fixed % period;
    } else {
        r->gap_offset = pmod(cell->res.gap_next_offset, period);
        cell->res.gap_next_offset = (r->gap_offset + MEAS_GAP_LEN) % period;
    }
    ue->sched.gap_period[0] = (uint16_t)period;
    ue->sched.gap_offset[0] = (int16_t)r->gap_offset;
}

// Step 4: the DRX start offset.
static int
alloc_drx(LteUeCtx *ue, LteCell *cell)
{
    UeRes *r = &ue->res;
    const LteCellDrxConfig *d = &cell->mac.drx;
    const int cycle = d->long_cycle;
    if (!d->enabled || cycle <= 0)
        return 0;
    if (d->forced_start_offset >= 0) {
        r->drx_start_offset = d->forced_start_offset;
        r->drx_cycle = cycle;
        return 0;
    }
    const UeScRes *pr = &ue->c.serv_cells[0]->res;
    const bool has_srs = pr->srs_slot >= 0;
    const bool has_gap = r->gap_offset != MEAS_GAP_NONE && r->gap_period > 0;
    int w_min = d->on_duration_sf[0];
    for (int i = 1; i < 10; i++)
        if (d->on_duration_sf[i] < w_min)
            w_min = d->on_duration_sf[i];
    bool gap_avoid = has_gap && w_min < r->gap_period - 8;
    int g = cell->res.drx_next_offset;
    for (int pass = 0; pass < 2; pass++) {
        for (int t = 0; t < cycle; t++) {
            g = (g + 1) % cycle;
            if (carrier_sense_on(cell) && g < 10)
                g = 10 % cycle;
            cell->res.drx_next_offset = g;
            const int w = d->on_duration_sf[g % 10];
            if (has_srs && !sr_offset_compatible(pr->srs_offset, cell->srs_period, g, cycle, w))
                continue;
            if (gap_avoid && w > 0) {
                bool hit = false;
                for (int j = 0; j < w && !hit; j++)
                    hit = pmod(g + j - r->gap_offset, r->gap_period) < MEAS_GAP_LEN;
                if (hit)
                    continue;
            }
            r->drx_start_offset = g;
            r->drx_cycle = cycle;
            return 0;
        }
        if (!has_gap || cycle >= r->gap_period)
            break;
        gap_avoid = false;
    }
    ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common, "failed to allocate DRX config\n");
    return -1;
}

// Step 5: the SR resource.
static int
alloc_sr(LteUeCtx *ue, LteCell *cell)
{
    UeRes *r = &ue->res;
    const int p = r->sr_period;
    if (p <= 0)
        return 0;
    TVK_ASSERT(p <= RES_TABLE_MAX);
    uint8_t table[RES_TABLE_MAX];
    // A BR UE's SR goes with its PUCCH format 1 repetitions.
    const int count = ue->br ? br_ue_pucch_rep_count(cell, ue, 0) : 1;
    const LteSfPattern *valid = br_ul_valid(cell, ue);
    const int fixed = cell->ueo.forced_sr_offset;
    memset(table, fixed >= 0 ? 1 : 0, (size_t)p);
    if (fixed >= 0) {
        table[fixed % p] = 0;
        // Its repetitions may follow it, but not start an SR of their own.
        for (int j = 1, sf = fixed % p; j < count; j++) {
            sf = valid ? lte_sf_add_valid(valid, sf, 1) : sf + 1;
            if (table[sf % p])
                table[sf % p] = 2;
        }
    }
    if (r->gap_offset != MEAS_GAP_NONE && r->gap_period > 0 && p >= r->gap_period)
        mark_gaps(ue, table, p);
    mark_carrier_sense(cell, table, p);
    // A BR UE takes its SR in the cell's BR region when the cell has one.
    uint8_t *br_pool = ue->br ? br_sr_pool(cell, p) : nullptr;
    const int h = br_pool ? hdfdd_alloc_offset(ue, br_pool, cell->br.n1_pucch_sr_count,
                                               cell->br.sr_period_max, p, table, count, valid)
                          : hdfdd_alloc_offset(ue, cell->sr_map, cell->n1_pucch_sr_count,
                                               cell->sr_period, p, table, count, valid);
    if (h < 0) {
        ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common, "not enough SR resource\n");
        return -1;
    }
    ue->br_sr_rep = (uint8_t)count;
    ue->br_sr_pool = br_pool ? 1 : 0;
    r->sr_res = h;
    r->sr_offset = h % p;
    r->n1_pucch_sr = h / p + (br_pool ? cell->br.sr_start : cell->sr_start);
    ue_sc_set_uci_occasions(ue->c.serv_cells[0], r->sr_offset, p, UCI_KIND_SR, 1);
    return 0;
}

int
ue_allocate_resources(LteUeCtx *ue)
{
    TVK_ASSERT(ue->c.serv_cell_count > 0);
    UeServCell *pc = ue->c.serv_cells[0];
    LteCell *cell = pc->cell;
    UeRes *r = &ue->res;

    // 1. CQI and SR parameters of the cell (for a BR UE its CE level's,
    // where the pools, laid out with their periods, hold them: the BR SR
    // pool with the levels' largest period, the CQI pool with the cell's).
    pc->res.cqi_period = cell->cqi_period;
    pc->res.cqi_index_base = cell->csi.cqi_index_base;
    r->sr_period = cell->sr_period;
    if (ue->br && cell->br.enabled && cell->br.n_ce_levels > 0) {
        const int lv = ue->br_ce_level < cell->br.n_ce_levels ? ue->br_ce_level
                                                              : cell->br.n_ce_levels - 1;
        const LteBrCeLevel *ce = &cell->br.ce[lv];
        auto fits = [](int level_p, int pool_p) {
            return level_p == 0 || (pool_p > 0 && level_p <= pool_p && pool_p % level_p == 0);
        };
        const int sr_pool_p = cell->br.n1_pucch_sr_count > 0 && cell->br.sr_period_max > 0
                                      ? cell->br.sr_period_max
                                      : cell->sr_period;
        // The UE's own MPDCCH search space and PUCCH repetitions, from its
        // CE level; set before the SR and CQI searches, which hold every
        // PUCCH repetition (CE mode B counts them in its own table).
        br_ue_set_dedicated(ue, ce);
        if (fits(ce->sr_period, sr_pool_p))
            r->sr_period = ce->sr_period;
        const int cqi_pool_p = cell->br.cqi_pucch_n_rb > 0 && cell->br.cqi_period_max > 0
                                       ? cell->br.cqi_period_max
                                       : cell->cqi_period;
        if (fits(ce->cqi_period, cqi_pool_p) && ce->cqi_period != cell->cqi_period) {
            pc->res.cqi_period = ce->cqi_period;
            pc->res.cqi_index_base = ce->cqi_period > 0
                                             ? cqi_period_to_index_base(ce->cqi_period,
                                                                        cell->is_tdd)
                                             : 0;
        }
    }
    r->sr_index_base = r->sr_period > 0 ? sr_period_to_index_base(r->sr_period) : 0;

    // 2. Measurement gap.
    alloc_gap(ue, cell);

    // 3. SRS, 4. DRX, 5. SR, 6. CQI of the primary cell.
    if (ue_sc_alloc_srs(ue, pc) < 0 || alloc_drx(ue, cell) < 0 || alloc_sr(ue, cell) < 0 ||
        ue_sc_alloc_cqi(ue, pc) < 0) {
        ue_free_resources(ue);
        cevent_inc(&cell->cell_common.counters, CEV_UE_RESOURCES_ALLOCATION_FAILURE);
        return -1;
    }

    // 7. BR narrowband; a half-duplex BR UE's map starts with its periodic
    // SR and CQI occasions reserved.
    if (ue->br) {
        r->br_nb = br_ue_nb_select(cell);
        if (ue->hdfdd_type == HDFDD_TYPE_B)
            hdfdd_reset(ue, cell->tti.dl_tti);
    }

    // 8. Done: the UE holds dedicated resources and counts as a user of the
    // cell (once, also when its resources are allocated again); the ICIC
    // flags sent to the X2 neighbours follow the count.
    r->allocated = 1;
    cell->res.ue_res_count++;
    if (!ue->c.counted) {
        ue->c.counted = 1;
        cell->cell_common.ue_count++;
    }
    cell_send_x2_load_information(cell);
    if (pc->sched_elem_idx >= 0 && pc->sched_elem_idx < cell->sched_elem_count) {
        SchedElem *e = &cell->sched_elem[pc->sched_elem_idx];
        if (r->gap_offset != MEAS_GAP_NONE) {
            e->gap[0].len = MEAS_GAP_LEN - 1;
            e->gap[0].period = (uint16_t)r->gap_period;
            e->gap[0].offset = (int16_t)r->gap_offset;
        }
    }
    return 0;
}

/* ---- End of a UE and of a cell ---- */

void
ue_res_end(LteUeCtx *ue)
{
    ue_release_info_free(&ue->rel);
    ue_free_resources(ue);
    if (ue->c.serv_cell_count <= 0)
        return;
    if (ue->res.sps_dl_slot >= 0)
        ue_set_sps_dl_state(ue, SPS_STATE_NONE);
    if (ue->res.sps_ul_slot >= 0)
        ue_set_sps_ul_state(ue, SPS_STATE_NONE);
}

void
lte_cell_res_end(LteCell *cell)
{
    tvk_free(cell->res.sps_dl_table);
    tvk_free(cell->res.sps_ul_table);
    cell->res.sps_dl_table = cell->res.sps_ul_table = nullptr;
    tvk_free(cell->br_sr_map);
    cell->br_sr_map = nullptr;
    tvk_free(cell->br_cqi_map);
    cell->br_cqi_map = nullptr;
}
