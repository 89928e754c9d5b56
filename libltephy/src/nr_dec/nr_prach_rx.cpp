// NR uplink receiver: PRACH occasions placed in time and frequency on the
// receive stream, PRACH symbols into the detector, detections back to the
// owner as kind-10 events.
#include "nr_dec_internal.h"

#include "libcutils/assert.h"

#include <stddef.h>
#include <string.h>

namespace
{
// Integer division rounding towards minus infinity: a position below the
// stream centre falls into the bin that holds it.
int64_t
floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

void
group_done(void *arg, PrachResult *results, int n_results)
{
    NrDemod *s = static_cast<NrDemod *>(arg);
    NrPrachOccasion *occ = reinterpret_cast<NrPrachOccasion *>(reinterpret_cast<char *>(results) -
                                                               offsetof(NrPrachOccasion, res));
    NrDemodEvent ev;
    memset(&ev, 0, sizeof(ev));
    ev.kind = NR_DEMOD_EV_PRACH;
    ev.list.list = occ;
    ev.list.count = n_results;
    nr_demod_emit(s, &ev);
}
} // namespace

void
nr_demod_prach_start(NrDemod *s, NrPrachOccasion *list, int count, int slot_delay)
{
    TVK_ASSERT(s->prach_count == 0);
    TVK_ASSERT(s->prach != nullptr && "PRACH occasions for a receiver without PRACH detector");
    TVK_ASSERT(count > 0 && slot_delay >= 0);
    s->prach_occ = list;
    s->prach_count = count;
    s->prach_delay = slot_delay;
}

void
nr_demod_prach_register(NrDemod *s, int64_t ts)
{
    const int mu = s->config.mu, spsf = s->slots_per_sf, b = s->sample_rate_num;
    // 1. Start of the occasions' slot.
    int64_t start = ts;
    for (int k = 0; k < s->prach_delay; k++) {
        int i = s->slot + k;
        start += (int64_t)NR_N_SYMB * s->symb_len;
        if (i % spsf == 0)
            start += b;
        if (i % spsf == spsf / 2)
            start += b;
    }
    const int occ_slot = (s->slot + s->prach_delay) % spsf;
    // 2. Bin ratio and offset of the detector.
    const PrachFormatConfig *fc = prach_decoder_get_config(s->prach);
    const int64_t num = fc->up, den = fc->down;
    // 3. Slot record.
    NrPrachOccasion *occ = s->prach_occ;
    const int n = s->prach_count;
    s->prach_occ = nullptr;
    s->prach_count = 0;
    PrachGroup *g = prach_group_new(s->prach, group_done, s, &occ[0].res);
    TVK_ASSERT(g != nullptr);
    // 4. Occasions.
    for (int i = 0; i < n; i++) {
        NrPrachOccasion *o = &occ[i];
        TVK_ASSERT(o->config_idx < s->config.prach_config_count);
        int64_t sc = (int64_t)s->config.subcarrier_offset - 6 * s->config.n_rb + 12 * o->first_rb;
        int64_t k = floor_div(sc * num, den) + fc->k_bar;
        if (s->config.freq_shift_7p5khz)
            k += num / (2 * den);
        int cp_len = 0;
        int off = nr_prach_occasion_timing(&cp_len, fc, s->prach_format, s->prach_mu, b,
                                           o->b_choice, o->start_symb, occ_slot, mu);
        memset(&o->res, 0, sizeof(o->res));
        o->res.first_prb = o->first_rb;
        o->res.config_index = o->config_idx;
        o->res.freq_index = (uint8_t)i;
        int r = prach_group_add(g, s->prach_set[o->config_idx], &o->res, (int)k,
                                start + off + cp_len, fc->k_bar);
        TVK_ASSERT(r == 0);
    }
    // 5. Symbol windows on the stream.
    prach_group_add_symbols(g, s->reg, s->prach_stream_index);
}

void
nr_demod_prach_symbol(NrDemod *s, CFloat *buf, int stride, int64_t value, int stream_index)
{
    TVK_ASSERT(stream_index == s->prach_stream_index && stream_index >= 0);
    const void *perm = nullptr;
    int order = lte_input_get_fft_perm(s->reg, stream_index, &perm);
    prach_decode_symb(reinterpret_cast<PrachTimeNode *>((intptr_t)value), buf, stride, order, perm);
}

void
nr_demod_prach_ready(NrDemod *s)
{
    if (s->prach)
        prach_decoder_deliver(s->prach);
}

void
nr_demod_prach_flush(NrDemod *s)
{
    if (!s->prach)
        return;
    prach_decoder_flush(s->prach);
    // Occasions handed in for a slot that never started come back empty.
    if (s->prach_count > 0) {
        NrPrachOccasion *occ = s->prach_occ;
        const int n = s->prach_count;
        s->prach_occ = nullptr;
        s->prach_count = 0;
        for (int i = 0; i < n; i++) {
            memset(&occ[i].res, 0, sizeof(occ[i].res));
            occ[i].res.first_prb = occ[i].first_rb;
            occ[i].res.config_index = occ[i].config_idx;
            occ[i].res.freq_index = (uint8_t)i;
        }
        NrDemodEvent ev;
        memset(&ev, 0, sizeof(ev));
        ev.kind = NR_DEMOD_EV_PRACH;
        ev.list.list = occ;
        ev.list.count = n;
        nr_demod_emit(s, &ev);
    }
}
