// TDD pattern of an NR cell: the configured pattern(s) turned into DL and UL
// symbol counts of every slot over 20 ms, the timing-advance offset, and the
// RF port's symbol intervals.
#include "common/json_field.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// N_TA,offset values in Tc units (TS 38.133 Table 7.1.2-2), by index.
constexpr int32_t ta_offset_values[3] = {0, 25600, 39936};
constexpr int NR_FR2_TA_OFFSET = 13792;

// One pattern object at reference numerology @p ref_mu.
void
tdd_pattern_parse(NrTddPattern *p, const JSONValue *obj, int ref_mu)
{
    const int idx = json_get_enum_fatal(obj, "period", "0.5", 0, "0.625", 1, "1", 2, "1.25", 3, "2",
                                        4, "2.5", 5, "5", 6, "10", 7, "3", 8, "4", 9, nullptr);
    const int slots = nr_get_tdd_period_slots(idx, ref_mu);
    if (slots < 0)
        json_error_fatal(json_object_get(obj, "period"), "invalid TDD period");
    memset(p, 0, sizeof(*p));
    p->period_idx = (uint8_t)idx;
    p->period_slots = (uint8_t)slots;
    p->n_dl_slots = (uint8_t)json_get_int_range_fatal(obj, "dl_slots", 0, slots);
    const int ul_max = slots - p->n_dl_slots - 1;
    p->n_ul_slots = (uint8_t)json_get_int_range_fatal(obj, "ul_slots", 0, ul_max > 0 ? ul_max : 0);
    p->n_dl_symbs = (uint8_t)json_get_int_range_fatal(obj, "dl_symbols", 0, 13);
    p->n_ul_symbs = (uint8_t)json_get_int_range_fatal(obj, "ul_symbols", 0, 13);
}

void
fill_fdd(NrCellTdd *t, int mu, int ul_mu)
{
    memset(t->dl_symbs, 14, (size_t)(20 << mu));
    memset(t->ul_symbs, 14, (size_t)(20 << ul_mu));
    t->dl_symbs_max = t->ul_symbs_max = 14;
}

uint8_t
max_of(const uint8_t *a, int n)
{
    uint8_t m = 0;
    for (int i = 0; i < n; i++)
        if (a[i] > m)
            m = a[i];
    return m;
}

} // namespace

int
nr_cell_parse_tdd(NrCell *cell, const JSONValue *obj, int sample_rate)
{
    NrCellTdd *t = &cell->tdd;
    const int mu = cell->mu, ul_mu = cell->ul_mu;
    TVK_ASSERT(mu <= 3 && ul_mu <= 3);

    // Timing-advance offset: one Tc unit is 1 / (1920000 x 1024) s.
    if (cell->fr2) {
        t->n_ta_offset_idx = -1;
        t->n_ta_offset = NR_FR2_TA_OFFSET;
    } else {
        t->n_ta_offset_idx = (int8_t)json_get_enum_opt_fatal(obj, "n_timing_advance_offset", 1, "0",
                                                             0, "25600", 1, "39936", 2, nullptr);
        t->n_ta_offset = ta_offset_values[t->n_ta_offset_idx];
    }
    t->n_ta_samples = (int32_t)(((int64_t)t->n_ta_offset * (sample_rate / 1920000) + 512) >> 10);

    if (!cell->is_tdd) {
        fill_fdd(t, mu, ul_mu);
        return t->n_ta_samples;
    }

    int ref_mu = mu < ul_mu ? mu : ul_mu;
    JSONValue *tc = json_object_get(obj, "tdd_config");
    if (tc && json_get_type(tc) == JSON_TYPE_OBJECT) {
        tdd_pattern_parse(&t->p1, tc, ref_mu);
        t->has_p2 = 0;
    } else {
        if (tc)
            json_error_fatal(tc, "expecting an object");
        const JSONValue *u = json_get_object_fatal(obj, "tdd_ul_dl_config");
        if (json_object_get(u, "ref_subcarrier_spacing")) {
            static const int16_t scs[4] = {15, 30, 60, 120};
            const int r = json_get_enum_int_fatal(u, "ref_subcarrier_spacing", scs, ref_mu + 1);
            ref_mu = r;
        }
        tdd_pattern_parse(&t->p1, json_get_object_fatal(u, "pattern1"), ref_mu);
        JSONValue *p2;
        if (json_get_object_opt(u, "pattern2", nullptr, &p2) < 0)
            json_fatal(u);
        t->has_p2 = p2 != nullptr;
        if (p2)
            tdd_pattern_parse(&t->p2, p2, ref_mu);
    }
    t->ref_mu = (uint8_t)ref_mu;
    const int period = t->p1.period_slots + (t->has_p2 ? t->p2.period_slots : 0);
    if ((20 << ref_mu) % period != 0)
        config_error_exit("the TDD period must divide 20 ms");
    t->dl_period = period << (mu - ref_mu);
    t->ul_period = period << (ul_mu - ref_mu);
    if (nr_build_tdd_slot_symbs(t->dl_symbs, mu, t->ul_symbs, ul_mu, ref_mu, &t->p1,
                                t->has_p2 ? &t->p2 : nullptr) < 0)
        config_error_exit("TDD patterns must at least contain %d DL symbols and %d UL symbols", 6,
                          2);
    t->dl_symbs_max = max_of(t->dl_symbs, 20 << mu);
    t->ul_symbs_max = max_of(t->ul_symbs, 20 << ul_mu);
    return t->n_ta_samples;
}

void
rf_port_get_tdd_config_nr(RfPortTddConfig out[2], const NrCell *cell, int subframe_offset)
{
    const NrCellTdd *t = &cell->tdd;
    TVK_ASSERT(cell->ul_mu == cell->mu && t->ref_mu <= cell->mu);
    const int shift = cell->mu - t->ref_mu;
    const NrTddPattern *pats[2] = {&t->p1, t->has_p2 ? &t->p2 : nullptr};
    int dl_start[2], dl_len[2], ul_start[2], ul_len[2], n = 0;
    int s = 0;
    for (const NrTddPattern *p : pats) {
        if (!p)
            continue;
        dl_start[n] = s;
        dl_len[n] = (p->n_dl_slots * 14 + p->n_dl_symbs) << shift;
        s += (p->period_slots * 14) << shift;
        ul_len[n] = (p->n_ul_slots * 14 + p->n_ul_symbs) << shift;
        ul_start[n] = s - ul_len[n];
        n++;
    }
    const int period = s;
    // Move every start back by the cell's subframe offset, modulo the period.
    const int64_t back = (int64_t)(14 << cell->mu) * subframe_offset;
    for (int i = 0; i < n; i++) {
        dl_start[i] = (int)((((dl_start[i] - back) % period) + period) % period);
        ul_start[i] = (int)((((ul_start[i] - back) % period) + period) % period);
    }
    auto finish = [&](RfPortTddConfig *c, const int *start, const int *len) {
        memset(c, 0, sizeof(*c));
        c->period = period;
        int k = 0;
        for (int i = 0; i < n; i++) {
            if (len[i] == 0)
                continue;
            c->start[k] = start[i];
            c->len[k] = len[i];
            k++;
        }
        // An interval that ends where the next one starts is merged with it.
        if (k == 2 && (c->start[0] + c->len[0]) % period == c->start[1]) {
            c->len[0] += c->len[1];
            c->start[1] = c->len[1] = 0;
            k = 1;
        }
        c->count = k;
    };
    finish(&out[0], dl_start, dl_len);
    finish(&out[1], ul_start, ul_len);
}
