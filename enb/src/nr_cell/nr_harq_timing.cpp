// HARQ timing of NR cells: k1/k2, Msg3 k2, the PDSCH/PUSCH time-domain
// allocation lists and dl-DataToUL-ACK.
#include "enb/nr_cell/nr_harq_timing.h"

#include "common/json.h"
#include "common/json_field.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

int
slots20(const NrCell *cell)
{
    return 20 << cell->mu;
}

int
ul_slots20(const NrCell *cell)
{
    return 20 << cell->ul_mu;
}

int
modp(int a, int n)
{
    return ((a % n) + n) % n;
}

bool
pdsch_capable(const NrCell *cell, int d)
{
    return cell->tdd.dl_symbs[modp(d, slots20(cell))] >= cell->pdsch.min_dl_symbs;
}

bool
pdcch_capable(const NrCell *cell, int d)
{
    const int dl = cell->tdd.dl_symbs[modp(d, slots20(cell))];
    return dl > 0 && dl >= cell->pdcch_symb_threshold;
}

bool
pucch_capable(const NrCell *cell, int u)
{
    const int ul = cell->tdd.ul_symbs[modp(u, ul_slots20(cell))];
    return ul > 0 && ul >= cell->pucch.region_len;
}

bool
pusch_capable(const NrCell *cell, int u)
{
    const int ul = cell->tdd.ul_symbs[modp(u, ul_slots20(cell))];
    return ul > 0 && ul >= cell->pusch.min_ul_symb;
}

// TS 38.133 Table 8.6.2-1, slots: type 1, type 2.
const int bwp_switch_delay[4][2] = {{1, 3}, {2, 5}, {3, 9}, {6, 18}};

void
fill_none(uint8_t *a, int n)
{
    for (int i = 0; i < n; i++)
        a[i] = NR_TDRA_NONE;
}

void
timing_reset(NrHarqTiming *h)
{
    NrSlotTiming z;
    memset(&z, 0, sizeof(z));
    z.k1 = -1;
    z.pdsch_tdra = NR_TDRA_NONE;
    z.msg3_tdra = NR_TDRA_NONE;
    fill_none(z.bwp_sw_pdsch, 2);
    fill_none(z.bwp_sw_pusch, 2);
    fill_none(z.pusch_tdra_ext, NR_SLOT_PUSCH_MAX);
    fill_none(z.srs_sw_tdra, NR_SLOT_PUSCH_MAX);
    fill_none(z.ul_tx_sw_tdra, 10);
    fill_none(z.pusch0_extra, 2);
    for (int i = 0; i < NR_HARQ_MAX_SLOTS; i++)
        h->slot[i] = z;
}

// The two PDSCH allocations after a BWP switch.
void
pdsch_bwp_switch_pair(NrCell *cell, int n_symb, uint8_t out[2])
{
    const int sw = cell->pdsch.bwp_switch_k0;
    for (int t = 0; t < 2; t++) {
        int k0;
        if (sw < 0)
            k0 = bwp_switch_delay[cell->mu][t];
        else
            k0 = sw ? sw : cell->pdsch.k0;
        out[t] = (uint8_t)nr_pdsch_tdra_add(cell, n_symb, k0);
    }
}

void
set_pdsch_slot(NrCell *cell, int d, int n_symb)
{
    NrSlotTiming *t = &cell->harq.slot[d];
    t->pdsch_tdra_k0_0 = (uint8_t)nr_pdsch_tdra_add(cell, n_symb, 0);
    t->pdsch_tdra = (uint8_t)nr_pdsch_tdra_add(cell, n_symb, cell->pdsch.k0);
    pdsch_bwp_switch_pair(cell, n_symb, t->bwp_sw_pdsch);
}

int
pusch_add_or_exit(NrCell *cell, int k2, int n_symb, int start, int sel)
{
    const int idx = nr_pusch_tdra_find_or_add(cell, k2, n_symb, start, sel);
    if (idx < 0)
        config_error_exit("Too many PUSCH TDRA");
    return idx;
}

// The k1 array of the PDSCH object, or the automatic values.
int
k1_value(NrCell *cell, const JSONValue *k1, int j, const JSONValue **elt)
{
    if (!k1) {
        *elt = nullptr;
        return cell->harq.auto_k1[j];
    }
    *elt = json_array_get(k1, j);
    int v;
    if (json_get_int_value(*elt, &v) < 0)
        json_error_fatal(*elt, "integer expected");
    return v;
}

void
dl_ack_bits(NrHarqTiming *h, int n)
{
    int b = 0;
    while ((1 << b) < n)
        b++;
    h->dl_ack_bits = (uint8_t)b;
}

bool
in_list(const uint8_t *l, int n, int v)
{
    for (int i = 0; i < n; i++)
        if (l[i] == v)
            return true;
    return false;
}

// Step 7: the dl-DataToUL-ACK list over the slots of 20 ms.
void
build_dl_ack(NrCell *cell, const JSONValue *pdsch_obj)
{
    NrHarqTiming *h = &cell->harq;
    const int n = slots20(cell);
    bool outside = false;
    h->n_dl_ack = 0;
    for (int i = 0; i < n; i++) {
        const int k1 = h->slot[i].k1;
        if (k1 < 0 || in_list(h->dl_ack, h->n_dl_ack, k1))
            continue;
        if (h->n_dl_ack < NR_DL_ACK_MAX) {
            h->dl_ack[h->n_dl_ack++] = (uint8_t)k1;
        } else if (k1 <= 8) {
            h->slot[i].k1_outside = 1;
            outside = true;
            continue;
        } else {
            int r = -1;
            for (int j = 0; j < h->n_dl_ack && r < 0; j++)
                if (h->dl_ack[j] <= 8)
                    r = j;
            if (r < 0)
                json_error_fatal(pdsch_obj,
                                 "at most 8 different k1 values larger than 8 are allowed");
            const int old = h->dl_ack[r];
            h->dl_ack[r] = (uint8_t)k1;
            for (int s = 0; s < n; s++)
                if (h->slot[s].k1 == old)
                    h->slot[s].k1_outside = 1;
            outside = true;
        }
        if (k1 > h->k1_max)
            h->k1_max = k1;
    }
    if (outside)
        json_warning(pdsch_obj,
                     "Not all k1 values could fit in dl-DataToUL-Ack. Scheduling may not be "
                     "optimal");
}

// Configured-grant HARQ processes and allocations of one grant.
void
check_cg(NrCell *cell, NrUlBwp *bwp)
{
    NrCgConfig *cg = &bwp->cg_config;
    if (!cg->enabled || cg->period <= 0)
        return;
    NrHarqTiming *h = &cell->harq;
    const int p = cg->period;
    const int r = cg->max_retrans;
    const int k = h->k2_max;
    const int lat = cell->cell_common.rf_port ? cell->cell_common.rf_port->latency : 0;
    const int d = lat ? lat : (3 << cell->mu) + 1;
    const int e = (d + (k + d + 4) * r + p - 1) / p;
    int n = 1;
    if (e > 1)
        while (n < e)
            n <<= 1;
    if (n > 8)
        config_error_exit("k2 values, configured_grant.max_retrans and configured_grant.period "
                          "result in too many HARQ processes occupied by CG");
    const int n20 = ul_slots20(cell);
    const int span = p < n20 ? p : n20;
    for (int i = 0; i < span; i++) {
        if (!pusch_capable(cell, i))
            continue;
        int start = cell->pusch.start_symb, len = cell->pusch.n_symb;
        for (int s = i; s < n20; s += p) {
            const int st = 14 - cell->tdd.ul_symbs[s];
            if (st > start)
                start = st;
        }
        for (int s = i; s < n20; s += p) {
            const int l = 14 - start - cell->srs.symbols[s];
            if (l < len)
                len = l;
        }
        if (len >= 1)
            pusch_add_or_exit(cell, h->ul_k2[i] ? h->ul_k2[i] : k, len, start, 0);
    }
}

} // namespace

int
nr_msg3_delta(int mu)
{
    static const int delta[4] = {2, 3, 4, 6};
    return delta[mu & 3];
}

void
nr_cell_parse_k_min(NrCell *cell, const JSONValue *obj)
{
    cell->harq.k_min = (uint8_t)json_get_int_range_opt_fatal(obj, "k_min", 1, 16, 4);
}

int
nr_pdsch_tdra_add(NrCell *cell, int n_symb, int k0)
{
    NrHarqTiming *h = &cell->harq;
    for (int i = 0; i < h->n_pdsch_tdra; i++)
        if (h->pdsch_tdra[i].n_symb == n_symb && h->pdsch_tdra[i].k0 == k0)
            return i;
    if (h->n_pdsch_tdra >= NR_PDSCH_TDRA_MAX)
        config_error_exit("Too many PDSCH TDRA");
    NrPdschTdra *e = &h->pdsch_tdra[h->n_pdsch_tdra];
    e->mapping_type = cell->pdsch.mapping_type;
    e->k0 = (uint8_t)k0;
    e->start_symb = cell->pdsch.start_symb;
    e->n_symb = (uint8_t)n_symb;
    return h->n_pdsch_tdra++;
}

int
nr_pusch_tdra_find_or_add(NrCell *cell, int k2, int n_symb, int start, int sel)
{
    NrHarqTiming *h = &cell->harq;
    const int flags = ((start > 0 || cell->pusch.mapping_type_b) ? 1 : 0) | ((sel == 1) << 4);
    NrPuschTdra *l;
    int32_t *n;
    int max;
    if (sel == 0) {
        l = h->pusch_tdra;
        n = &h->n_pusch_tdra;
        max = NR_PUSCH_TDRA_MAX;
    } else {
        if (!h->pusch_tdra_ext) {
            h->pusch_tdra_ext = static_cast<NrPuschTdra *>(
                    tvk_mallocz(sizeof(NrPuschTdra) * NR_PUSCH_TDRA_EXT_MAX));
            if (!h->pusch_tdra_ext)
                config_error_exit("NR cell: out of memory");
        }
        l = h->pusch_tdra_ext;
        n = &h->n_pusch_tdra_ext;
        max = NR_PUSCH_TDRA_EXT_MAX;
    }
    for (int i = 0; i < *n; i++)
        if (l[i].k2 == k2 && l[i].n_symb == n_symb && l[i].flags == flags &&
            l[i].start_symb == start)
            return i;
    if (*n >= max)
        return -1;
    l[*n] = NrPuschTdra{(uint8_t)flags, (uint8_t)k2, (uint8_t)start, (uint8_t)n_symb};
    if (k2 > h->tdra_k2_max)
        h->tdra_k2_max = k2;
    return (*n)++;
}

int
nr_pusch_fill_slot(NrCell *cell, int k, int n, int u)
{
    NrHarqTiming *h = &cell->harq;
    const int nu = ul_slots20(cell);
    u = modp(u, nu);
    int s = 14 - cell->tdd.ul_symbs[u];
    if (s < cell->pusch.start_symb)
        s = cell->pusch.start_symb;
    const int f = 14 - cell->srs.symbols[u];
    int len = f - s;
    if (len > cell->pusch.n_symb)
        len = cell->pusch.n_symb;
    if (len < 1)
        return f - s < 1 ? f - s : 0;
    NrSlotTiming *t = &h->slot[modp(u - k, slots20(cell))];
    t->pusch_k2[n] = (uint8_t)k;
    t->pusch_tdra[n] = (uint8_t)pusch_add_or_exit(cell, k, len, s, 0);
    if (h->use_ext_table) {
        const int e = nr_pusch_tdra_find_or_add(cell, k, len, s, 1);
        t->pusch_tdra_ext[n] = (uint8_t)(e < 0 ? NR_TDRA_NONE : e);
    }
    // The record's Msg3 goes with its first PUSCH; a further PUSCH (SUL
    // slots added by the cross-cell resolution) keeps it.
    if (n == 0)
        t->msg3_tdra = NR_TDRA_NONE;
    fill_none(t->ul_tx_sw_tdra, 10);
    // UL Tx switching: for each switching period, the PUSCH that starts
    // after the switch, the one that ends before it and the one that does
    // both.
    if (cell->ul_tx_switch.enabled) {
        const int pl = cell->pusch.n_symb;
        for (int j = 0; j <= cell->ul_tx_switch.max_period_idx && j < 3; j++) {
            const int sw = nr_ul_tx_switch_symbols(cell->ul_mu, j);
            if (sw < 0)
                continue;
            const int st = sw > s ? sw : s;
            const int end = f < 14 - sw ? f : 14 - sw;
            const int v[3][2] = {{st, f - st}, {s, end - s}, {st, end - st}};
            for (int q = 0; q < 3; q++) {
                const int l = v[q][1] < pl ? v[q][1] : pl;
                if (l < 1)
                    continue;
                const int e = nr_pusch_tdra_find_or_add(cell, k, l, v[q][0], 2);
                t->ul_tx_sw_tdra[3 * j + q] = (uint8_t)(e < 0 ? NR_TDRA_NONE : e);
            }
        }
    }
    if (n == 0) {
        t->bwp_sw_pusch[0] = t->bwp_sw_pusch[1] = NR_TDRA_NONE;
        // A satellite cell also schedules PUSCH up to the slot end and up to
        // the SRS symbols of the initial BWP.
        if (cell->cell_common.ntn || cell->cell_common.ntn_band) {
            const int l0 = 14 - s < cell->pusch.n_symb ? 14 - s : cell->pusch.n_symb;
            const int srs0 = cell->ul_bwp_count > 0 ? cell->ul_bwp[0].srs.alloc.max_slot_symb : 0;
            const int l1 = 14 - srs0 - s < cell->pusch.n_symb ? 14 - srs0 - s : cell->pusch.n_symb;
            if (l0 >= 1)
                t->pusch0_extra[0] = (uint8_t)pusch_add_or_exit(cell, k, l0, s, 0);
            if (l1 >= 1)
                t->pusch0_extra[1] = (uint8_t)pusch_add_or_exit(cell, k, l1, s, 0);
        }
    }
    return len;
}

int
nr_tdd_auto_set_k1_k2(NrCell *cell)
{
    NrHarqTiming *h = &cell->harq;
    if (cell->mu != cell->ul_mu || cell->tdd.dl_period != cell->tdd.ul_period)
        return -1;
    const int p = cell->tdd.dl_period;
    const int k_min = h->k_min;
    int n_pdsch = 0, n_pdcch = 0, n_pusch = 0, n_pucch = 0;
    for (int i = 0; i < p; i++) {
        n_pdsch += pdsch_capable(cell, i);
        n_pdcch += pdcch_capable(cell, i);
        if (pusch_capable(cell, i))
            n_pusch++;
        else if (pucch_capable(cell, i))
            n_pucch++;
    }
    if (n_pdsch < 1 || n_pusch < 1 || n_pdcch < 1)
        return -1;
    uint8_t t[NR_HARQ_MAX_SLOTS];
    memset(t, 0, sizeof(t));
    int l = k_min;
    double a = 0.0;
    int m3 = k_min + p + 1;
    int w = n_pusch - 1;
    static const int c_mu[4] = {3, 3, 6, 9};
    bool failed = false;
    for (int i = p - 1; i >= 0 && !failed; i--) {
        const bool has_pusch = pusch_capable(cell, i);
        const bool has_pucch = !has_pusch && pucch_capable(cell, i);
        if (!has_pusch && !has_pucch) {
            if (l > k_min)
                l--;
            continue;
        }
        int d = modp(i - l, p);
        while (!pdcch_capable(cell, d) && l < k_min + p) {
            d = modp(d - 1, p);
            l++;
        }
        if (l >= k_min + p) {
            failed = true;
            break;
        }
        if (has_pucch)
            t[d] = (uint8_t)l;
        if (has_pusch) {
            // A PUSCH slot also carries PUCCH when its UL symbols allow it.
            if (pucch_capable(cell, i))
                t[d] = (uint8_t)l;
            if (w >= 0)
                h->auto_k2[w--] = (uint8_t)l;
            int m = c_mu[cell->ul_mu] > k_min + 1 ? c_mu[cell->ul_mu] : k_min + 1;
            while (!pdsch_capable(cell, i - m) && m < k_min + 2 * p)
                m++;
            if (m < m3)
                m3 = m;
        }
        a += (double)n_pdcch / (n_pucch + n_pusch) - 1.0;
        if (a < -0.5 && l > k_min) {
            l--;
            a += 1.0;
        } else if (a > 1.0) {
            const int f = (int)floor(a);
            l += f;
            a -= f;
        }
    }
    if (failed || w != -1 || m3 > k_min + p)
        return -1;
    int n = 0;
    for (int s = 0; s < p; s++) {
        if (!pdsch_capable(cell, s))
            continue;
        int k1 = -1;
        for (int j = 0; j < p; j++) {
            const int tt = (s + j) % p;
            if (t[tt]) {
                k1 = j + t[tt];
                break;
            }
        }
        if (k1 < 0 || k1 >= k_min + p || k1 > 15)
            return -1;
        h->auto_k1[n++] = (int8_t)k1;
    }
    if (n != n_pdsch)
        return -1;
    h->auto_k1_len = n;
    h->auto_k2_len = n_pusch;
    int o = snprintf(h->auto_text, sizeof(h->auto_text), "k1=[");
    for (int i = 0; i < n; i++)
        o += snprintf(h->auto_text + o, sizeof(h->auto_text) - (size_t)o, i + 1 < n ? "%d," : "%d]",
                      h->auto_k1[i]);
    o += snprintf(h->auto_text + o, sizeof(h->auto_text) - (size_t)o, " k2=[");
    for (int i = 0; i < n_pusch; i++)
        o += snprintf(h->auto_text + o, sizeof(h->auto_text) - (size_t)o,
                      i + 1 < n_pusch ? "%d," : "%d]", h->auto_k2[i]);
    h->auto_mode = 1;
    h->auto_msg3_k2 = m3;
    return 0;
}

void
nr_resolve_k1_k2(NrCell *cell)
{
    NrHarqTiming *h = &cell->harq;
    const JSONValue *obj = cell->params->obj;
    const JSONValue *pdsch_obj = json_object_get(obj, "pdsch");
    const JSONValue *pusch_obj = json_object_get(obj, "pusch");
    const int k_min = h->k_min;
    const int n20 = slots20(cell);
    const int nu20 = ul_slots20(cell);

    // 1.
    h->k1_max = h->k2_max = k_min;
    h->n_pdsch_tdra = 0;
    timing_reset(h);
    // SIB1 in a search space #0 occasion of a partial DL slot uses the
    // default table A row that fits the slot.
    for (int d = 0; d < n20; d++)
        if (cell->sib1_tdra_row[d])
            h->slot[d].sib1_row = (uint8_t)(cell->sib1_tdra_row[d] - 1);

    // 2. PDSCH allocations of the DL slots.
    const JSONValue *k1 = pdsch_obj ? json_object_get(pdsch_obj, "k1") : nullptr;
    int k1_len = 0;
    if (cell->is_tdd) {
        const int p = cell->tdd.dl_period;
        for (int j = 0; j < p; j++) {
            if (!pdsch_capable(cell, j))
                continue;
            k1_len++;
            int len = cell->pdsch.n_symb;
            if (cell->pdsch.mapping_type == 0 &&
                len > cell->tdd.dl_symbs[j] - cell->pdsch.start_symb)
                len = cell->tdd.dl_symbs[j] - cell->pdsch.start_symb;
            for (int d = j; d < n20; d += p)
                set_pdsch_slot(cell, d, len);
        }
        TVK_ASSERT(k1_len >= 1);
        if (k1) {
            // 3.
            if (json_get_type(k1) != JSON_TYPE_ARRAY)
                json_error_fatal(k1, "array expected");
            if (json_array_length(k1) != k1_len)
                json_error_fatal(k1, "expecting %d elements", k1_len);
        } else if (nr_tdd_auto_set_k1_k2(cell) < 0) {
            // 4.
            json_error_fatal(pdsch_obj ? pdsch_obj : obj,
                             "Automatic k1/k2 setting failed. Specify k1 and k2 array manually");
        }
        // 5. k1 of every PDSCH slot of the period.
        int l = 0, prev_ack = -1, first_ack = -1, min_k1 = 16;
        bool any = false;
        for (int j = 0; j < p; j++) {
            if (!pdsch_capable(cell, j))
                continue;
            const JSONValue *elt;
            const int v = k1_value(cell, k1, l, &elt);
            const JSONValue *where = elt ? elt : (pdsch_obj ? pdsch_obj : obj);
            if (v != -1) {
                if (v < k_min || v > 15)
                    json_error_fatal(where, "k1 must be %d<=k1<= 15 or -1; found %d", k_min, v);
                if (!pucch_capable(cell, j + v))
                    json_error_fatal(where, "k1[%d] = %d does not corresponds to an uplink slot", l,
                                     v);
                if (j + v < prev_ack)
                    json_error_fatal(where,
                                     "k1[%d] = %d: the PDSCH HARQ-ACK slots must be in increasing "
                                     "order",
                                     l, v);
                prev_ack = j + v;
                if (first_ack < 0)
                    first_ack = j + v;
                any = true;
                if (v < min_k1)
                    min_k1 = v;
                for (int d = j; d < n20; d += p)
                    h->slot[d].k1 = (int8_t)v;
            }
            l++;
        }
        TVK_ASSERT(l == k1_len);
        const JSONValue *where0 = k1 ? json_array_get(k1, 0) : (pdsch_obj ? pdsch_obj : obj);
        if (!any)
            json_error_fatal(where0, "k1[%d]: At least one k1 value must be different from -1", 0);
        if (prev_ack > first_ack + p)
            json_error_fatal(where0, "k1[%d]: the PDSCH HARQ-ACK slots must be in increasing order",
                             0);
        if (cell->sa && min_k1 > 8)
            fprintf(stderr, "warning: in SA mode at least one k1 value must be <= 8\n");
    } else {
        const int v =
                pdsch_obj ? json_get_int_range_opt_fatal(pdsch_obj, "k1", k_min, 8, k_min) : k_min;
        for (int d = 0; d < n20; d++) {
            h->slot[d].k1 = (int8_t)v;
            set_pdsch_slot(cell, d, cell->pdsch.n_symb);
        }
    }

    // 6. Disabled slots.
    const JSONValue *se = pdsch_obj ? json_object_get(pdsch_obj, "slot_enable") : nullptr;
    if (se) {
        if (json_get_type(se) == JSON_TYPE_BOOL) {
            int b = 1;
            json_get_bool_value(se, &b);
            if (!b)
                for (int d = 0; d < n20; d++)
                    h->slot[d].pdsch_tdra = NR_TDRA_NONE;
        } else {
            if (json_get_type(se) != JSON_TYPE_ARRAY)
                json_error_fatal(se, "array or boolean expected");
            const int n = json_array_length(se);
            if (n < 1 || n20 % n != 0)
                json_error_fatal(se, "the array length must divide %d", n20);
            for (int d = 0; d < n20; d++) {
                int b = 1;
                if (json_get_bool_value(json_array_get(se, d % n), &b) < 0)
                    json_error_fatal(json_array_get(se, d % n), "boolean expected");
                if (!b)
                    h->slot[d].pdsch_tdra = NR_TDRA_NONE;
            }
        }
    }

    // 7. dl-DataToUL-ACK.
    build_dl_ack(cell, pdsch_obj ? pdsch_obj : obj);

    // 8. Half duplex.
    const bool hd = cell->redcap.half_duplex;
    if (hd) {
        bool full = false;
        for (int v = k_min; v <= cell->redcap.dl_k1_max; v++) {
            if (in_list(h->dl_ack, h->n_dl_ack, v))
                continue;
            if (h->n_dl_ack >= NR_DL_ACK_MAX) {
                full = true;
                break;
            }
            h->dl_ack[h->n_dl_ack++] = (uint8_t)v;
            if (v > h->k1_max)
                h->k1_max = v;
        }
        if (full)
            fprintf(stderr, "warning: Not all k1 values could be defined for Half Duplex. "
                            "Scheduling may not be optimal\n");
        const int s = cell->pdsch.start_symb;
        int l1 = 14 - cell->redcap.dl_ul_guard_symb - s;
        if (l1 > cell->pdsch.n_symb)
            l1 = cell->pdsch.n_symb;
        int l2 = l1;
        const int res = cell->srs.symbols[0];
        if (s + l2 > 14 - cell->redcap.dl_ul_guard_symb - res)
            l2 = 14 - cell->redcap.dl_ul_guard_symb - res - s;
        h->hd_pdsch_tdra[0] = (uint8_t)nr_pdsch_tdra_add(cell, l1 > 0 ? l1 : 1, 0);
        h->hd_pdsch_tdra[1] = (uint8_t)nr_pdsch_tdra_add(cell, l2 > 0 ? l2 : 1, 0);
    }

    // 9.
    dl_ack_bits(h, h->n_dl_ack);

    // 10. k2 count.
    int k2_len = 1;
    if (cell->is_tdd) {
        k2_len = 0;
        for (int u = 0; u < cell->tdd.ul_period; u++)
            k2_len += pusch_capable(cell, u);
        TVK_ASSERT(k2_len >= 1);
        h->pusch_slot_frac = (float)k2_len / (float)cell->tdd.ul_period;
    } else {
        h->pusch_slot_frac = 1.0f;
    }

    // 11. k2 values.
    int k2v[NR_HARQ_MAX_SLOTS];
    const JSONValue *k2 = pusch_obj ? json_object_get(pusch_obj, "k2") : nullptr;
    if (k2 && json_get_type(k2) == JSON_TYPE_ARRAY) {
        if (json_array_length(k2) != k2_len)
            json_error_fatal(k2, "expecting %d elements", k2_len);
        for (int i = 0; i < k2_len; i++)
            k2v[i] = json_get_array_int_range_fatal(k2, i, k_min, 32);
    } else if (k2) {
        const int v = json_get_int_range_opt_fatal(pusch_obj, "k2", k_min, 32, k_min);
        for (int i = 0; i < k2_len; i++)
            k2v[i] = v;
    } else if (cell->is_tdd) {
        if (!h->auto_mode)
            json_error_fatal(pusch_obj ? pusch_obj : obj,
                             "k2 is absent while k1 is specified.\nAutomatic k1/k2 setting work "
                             "together.\nAdd an explicit k2 configuration or remove explicit k1 "
                             "configuration");
        for (int i = 0; i < k2_len; i++)
            k2v[i] = h->auto_k2[i];
    } else {
        k2v[0] = k_min;
    }

    // 12. PUSCH of every UL slot.
    int n_pdsch_period = 0;
    const int dl_p = cell->is_tdd ? cell->tdd.dl_period : 1;
    for (int j = 0; j < dl_p; j++)
        n_pdsch_period += pdsch_capable(cell, j);
    memset(h->ul_k2, 0, sizeof(h->ul_k2));
    int ki = 0;
    bool any_pusch = false;
    for (int u = 0; u < nu20; u++) {
        if (!pusch_capable(cell, u))
            continue;
        const int k = k2v[ki++ % k2_len];
        const int d = modp(u - k, n20);
        if (!pdcch_capable(cell, d))
            json_error_fatal(k2 ? k2 : (pusch_obj ? pusch_obj : obj),
                             "DL slot %d corresponding UL slot %d cannot contain PDCCH", d, u);
        NrSlotTiming *t = &h->slot[d];
        if (t->n_pusch >= NR_SLOT_PUSCH_MAX)
            json_error_fatal(k2 ? k2 : (pusch_obj ? pusch_obj : obj),
                             "Too many PUSCH scheduled by DL slot (DL slot %d, UL slot=%d)", d, u);
        if (nr_pusch_fill_slot(cell, k, t->n_pusch, u) < 1)
            continue;
        if (t->n_pusch > 0 && n_pdsch_period >= k2_len)
            fprintf(stderr, "warning: more than one PUSCH scheduled by DL slot %d\n", d);
        t->n_pusch++;
        h->ul_k2[u] = (uint8_t)k;
        any_pusch = true;
        if (k > h->k2_max)
            h->k2_max = k;
    }

    // 13.
    if (!any_pusch)
        config_error_exit("PUSCH start_symb incompatible with SRS");

    // 14. k2 <= k1 where a UL slot carries both.
    for (int i = 0; i < n20; i++) {
        const int v = h->slot[i].k1;
        if (v < 0)
            continue;
        const int u = modp(i + v, nu20);
        if (h->ul_k2[u] && v < h->ul_k2[u])
            json_error_fatal(k2 ? k2 : (pusch_obj ? pusch_obj : obj),
                             "k2 must be <= k1 for all UL slots (slot=%d: k2=%d k1=%d)\n", u,
                             h->ul_k2[u], v);
    }

    // 15. Msg3 k2.
    const int delta = nr_msg3_delta(cell->ul_mu);
    if (pusch_obj && json_object_get(pusch_obj, "msg3_k2")) {
        h->msg3_k2 = json_get_int_range_opt_fatal(pusch_obj, "msg3_k2", delta, 32, delta + 4);
    } else if (cell->is_tdd) {
        if (h->auto_msg3_k2 <= 0)
            json_error_fatal(pusch_obj ? pusch_obj : obj,
                             "msg3_k2 could not be determined automatically\n");
        h->msg3_k2 = h->auto_msg3_k2;
    } else {
        h->msg3_k2 = delta + 4;
    }
    if (h->msg3_k2 > h->k2_max)
        h->k2_max = h->msg3_k2;

    // 16. Msg3 and BWP-switch PUSCH allocations.
    for (int u = 0; u < nu20; u++) {
        if (!pusch_capable(cell, u))
            continue;
        int start = 14 - cell->tdd.ul_symbs[u];
        if (start < cell->pusch.start_symb)
            start = cell->pusch.start_symb;
        int len = 14 - cell->srs.symbols[u] - start;
        if (len > cell->pusch.n_symb)
            len = cell->pusch.n_symb;
        if (len < 1)
            continue;
        const int d = modp(u - h->msg3_k2, n20);
        if (pdsch_capable(cell, d))
            h->slot[d].msg3_tdra =
                    (uint8_t)pusch_add_or_exit(cell, h->msg3_k2 - delta, len, start, 0);
        if (cell->ul_bwp_count >= 2) {
            for (int t = 0; t < 2; t++) {
                int dd = bwp_switch_delay[cell->ul_mu][t];
                if (!h->ul_k2[u] || h->ul_k2[u] >= dd)
                    continue;
                while (!pdcch_capable(cell, u - dd) && dd < n20)
                    dd++;
                if (dd > 32)
                    continue;
                h->slot[modp(u - dd, n20)].bwp_sw_pusch[t] =
                        (uint8_t)pusch_add_or_exit(cell, dd, len, start, 0);
            }
        }
    }

    // 17. Configured grants.
    for (int b = 0; b < cell->ul_bwp_count; b++)
        check_cg(cell, &cell->ul_bwp[b]);

    // 18. Half duplex PUSCH allocations.
    if (hd) {
        const int s = cell->pusch.start_symb;
        int lc = 14 - cell->redcap.ul_dl_guard_symb;
        if (14 - cell->srs.symbols[0] < lc)
            lc = 14 - cell->srs.symbols[0];
        lc -= s;
        if (lc > cell->pusch.n_symb)
            lc = cell->pusch.n_symb;
        for (int k = k_min; k <= cell->redcap.ul_k2_max; k++) {
            pusch_add_or_exit(cell, k, cell->pusch.n_symb, s, 0);
            if (lc >= 1) {
                pusch_add_or_exit(cell, k, lc, s, 0);
                if (h->use_ext_table)
                    nr_pusch_tdra_find_or_add(cell, k, lc, s, 1);
            }
        }
    }
}

void
nr_cell_check_pusch_dmrs_types(NrCell *cell)
{
    const NrHarqTiming *h = &cell->harq;
    bool used[2] = {false, false};
    for (int i = 0; i < h->n_pusch_tdra; i++)
        used[(h->pusch_tdra[i].flags & 1) ? 1 : 0] = true;
    for (int i = 0; i < h->n_pusch_tdra_ext; i++)
        used[(h->pusch_tdra_ext[i].flags & 1) ? 1 : 0] = true;
    const int own = cell->pusch.mapping_type_b ? 1 : 0;
    for (int b = 0; b < cell->ul_bwp_count; b++) {
        NrUlBwp *bwp = &cell->ul_bwp[b];
        if (bwp->single_dmrs) {
            if (used[0] && used[1])
                bwp->dmrs[1 - own] = bwp->dmrs[own];
            else if (!used[own]) {
                bwp->dmrs[1 - own] = bwp->dmrs[own];
                bwp->dmrs[own].present = 0;
            }
        }
        for (int t = 0; t < 2; t++)
            if (used[t] && !bwp->dmrs[t].present)
                config_error_exit("Cell 0x%x BWP #%d: dmrs_mapping_type_%c must be present",
                                  cell->cell_common.cell_id, bwp->bwp_id, t ? 'b' : 'a');
    }
}

void
nr_harq_timing_free(NrCell *cell)
{
    tvk_free(cell->harq.pusch_tdra_ext);
    cell->harq.pusch_tdra_ext = nullptr;
}
