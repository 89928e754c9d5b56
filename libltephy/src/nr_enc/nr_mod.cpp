// NR downlink modulator: record, creation on the transmit stream, settings
// and the stream callbacks.
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_seq.h"
#include "libltephy/pn.h"

#include <math.h>
#include <string.h>

namespace
{

// Carrier-stream identity of the SSB at another numerology (the stream's
// own identities are 0 and 1).
constexpr int NR_OST_SSB_BASE = 2;

void
free_all(NrMod *s)
{
    tvk_free(s->ssb_symb_map);
    tvk_free(s->pbch_ring);
    tvk_free(s->ssb_precoding);
    tvk_free(s->ssb_symb_buf);
    tvk_free(s->blank);
    tvk_free(s);
}

struct BuildArgs {
    const NrModConfig *cfg;
    LteOutputInfo info;
    NrMod *result;
};

int
ilog2(int v)
{
    int r = 0;
    while ((1 << (r + 1)) <= v)
        r++;
    return r;
}

// The build: one job on the stream's pool.
int
build(void *opaque)
{
    BuildArgs *a = static_cast<BuildArgs *>(opaque);
    const NrModConfig *c = a->cfg;
    const LteOutputInfo &info = a->info;
    NrMod *s = tvk_new<NrMod>();
    if (!s)
        return -1;
    s->config = *c;
    s->ssb_stream = -1;
    s->sample_rate_num = info.rate_mult;
    s->fs = info.fs;
    s->slots_per_sf = 1 << c->mu;
    s->fft_len = 128 * s->sample_rate_num / s->slots_per_sf;
    s->cp_len = 9 * s->sample_rate_num / s->slots_per_sf;
    s->cp_extra = s->sample_rate_num;
    s->symb_stride = (s->fft_len + s->cp_len + 7) & ~7;
    s->n_carriers = 12 * c->n_rb;
    s->stream_n_ant = info.n_ant;
    s->stream_width = info.fft_len * info.n_subband;
    s->s72 = info.s72_enabled;
    if (s->n_carriers > info.fft_len * info.n_subband)
        goto fail;
    // On a single-carrier stream the carrier must lie inside the FFT.
    if (info.n_subband == 1 && (c->carrier_offset - s->n_carriers / 2 < -info.fft_len / 2 ||
                                c->carrier_offset + s->n_carriers / 2 > info.fft_len / 2))
        goto fail;

    if (s->s72) {
        s->phase_step = 0;
    } else {
        int64_t p = (-c->rf_freq) % s->fs;
        if (p < 0)
            p += s->fs;
        s->phase_step = p;
    }
    s->phase_scale = 2.0 * M_PI / s->fs;
    lte_mod_tables_init(&s->mod_tables);

    // SSB
    if (s->sample_rate_num % (1 << c->ssb_mu) != 0)
        goto fail;
    nr_pss_gen(s->pss, c->pci % 3);
    nr_sss_gen(s->sss, c->pci);
    s->ssb_re_count = c->narrow_ssb ? 144 : 240;
    s->ssb_fft_len = 128 * s->sample_rate_num >> c->ssb_mu;
    s->ssb_cp_len = 9 * s->sample_rate_num >> c->ssb_mu;
    s->ssb_amp_factor = sqrtf((float)(1 << c->ssb_mu) / (float)(1 << c->mu));
    s->n_pbch_buf = 4 * c->ssb_count;
    if (s->n_pbch_buf > 0) {
        s->pbch_ring = tvk_new_array<NrPbchBuf>((size_t)s->n_pbch_buf);
        if (!s->pbch_ring)
            goto fail;
        for (int i = 0; i < s->n_pbch_buf; i++)
            s->pbch_ring[i].ssb_index = -1;
    }
    s->ssb_map_len = 70 << c->ssb_mu;
    s->ssb_symb_map = tvk_new_array<int16_t>((size_t)s->ssb_map_len);
    s->ssb_precoding = tvk_new_array<CFloat>((size_t)c->ss_pbch_L * c->n_ant);
    if (!s->ssb_symb_map || !s->ssb_precoding)
        goto fail;
    memset(s->ssb_symb_map, -1, sizeof(int16_t) * (size_t)s->ssb_map_len);
    if (c->ssb_mu != 2) {
        int first[64];
        nr_get_ss_pbch_pos(first, c->ssb_mu, c->ss_pbch_L, c->ssb_case_c);
        nr_build_ssb_symbol_map(s->ssb_symb_map, first, c->ss_pbch_L, c->ssb_bitmap);
    }
    for (int i = 0; i < c->ss_pbch_L * c->n_ant; i++)
        s->ssb_precoding[i] = CFloat{1.0f, 0.0f};
    lte_gen_pn_bits(s->pbch_scramble, NR_PBCH_SCRAMBLE_LEN, c->pci);

    if (c->ssb_mu == c->mu) {
        for (int i = 0; i < c->ssb_count; i++) {
            int k = c->ssb_carrier_offset[i] - c->carrier_offset;
            TVK_ASSERT(k + (s->ssb_re_count / 2) <= s->n_carriers / 2 &&
                       k - (s->ssb_re_count / 2) >= -s->n_carriers / 2);
        }
    } else {
        if (info.n_subband != 1)
            goto fail;
        for (int i = 0; i < c->ssb_count; i++)
            TVK_ASSERT(
                    s->config.ssb_carrier_offset[i] + (s->ssb_re_count / 2) <= s->ssb_fft_len / 2 &&
                    s->config.ssb_carrier_offset[i] - (s->ssb_re_count / 2) >= -s->ssb_fft_len / 2);
        int n = (s->ssb_re_count + 7) & ~7;
        s->ssb_symb_buf = tvk_new_array<CFloat>((size_t)n * c->n_ant);
        if (!s->ssb_symb_buf)
            goto fail;
    }

    {
        LteOutputModDesc d{};
        d.opaque = s;
        d.put_symbol = nr_mod_symbol_cb;
        d.end_subframe = nr_mod_free_slot_cb;
        s->reg = lte_output_add_mod(c->stream, &d);
        if (!s->reg)
            goto fail;
        lte_output_mod_set_start_cb(s->reg, nr_mod_gain_cb);
    }
    if (info.n_subband == 1)
        lte_output_add_sc_range(c->stream, 2, c->carrier_offset - s->n_carriers / 2, s->n_carriers);
    else
        lte_output_add_sc_range(c->stream, 2, -info.fft_len / 2, info.fft_len);
    if (c->ssb_mu != c->mu)
        s->ssb_stream = lte_output_add_stream(s->reg, NR_OST_SSB_BASE + c->ssb_mu, s->ssb_fft_len,
                                              c->n_ant, 0.0f);
    // Until the stream counts every carrier's sub-carriers, this carrier's own.
    nr_mod_gain_cb(s, s->n_carriers);
    a->result = s;
    return 0;
fail:
    free_all(s);
    return -1;
}

} // namespace

void
nr_mod_config_init(NrModConfig *c)
{
    memset(c, 0, sizeof(*c));
    c->n_ant = 1;
    c->n_rb = 100;
    c->gain = 1.0f;
    c->ss_pbch_L = 8;
    c->ssb_bitmap = 1;
    c->ssb_period = 1;
    c->pss_amplitude = 1.0f;
    c->ssb_amplitude = 1.0f;
}

NrMod *
nr_mod_init(const NrModConfig *c)
{
    if (!c->stream)
        return nullptr;
    BuildArgs a{};
    a.cfg = c;
    lte_output_get_info(c->stream, &a.info);
    int stream_mu = ilog2(a.info.rate_mult * 128 / a.info.fft_len);
    if (a.info.fft_len << stream_mu != a.info.rate_mult * 128 || stream_mu != c->mu)
        return nullptr;
    if (c->n_ant <= 0 || c->n_ant > a.info.n_ant || c->n_ant > NR_MOD_MAX_ANT || c->mu > 4 ||
        c->n_rb < 11 || c->n_rb > 275 || c->ssb_mu > 4 || c->ssb_count < 0 ||
        c->ssb_count > NR_MOD_MAX_SSB_POS ||
        (c->ss_pbch_L != 4 && c->ss_pbch_L != 8 && c->ss_pbch_L != 64))
        return nullptr;
    // The candidate count of the SSB pattern: 4 or 8 at 15 and 30 kHz, 64 at
    // 120 and 240 kHz (60 kHz has none).
    if ((c->ssb_mu <= 1 && c->ss_pbch_L == 64) || (c->ssb_mu >= 3 && c->ss_pbch_L != 64) ||
        (c->ssb_mu == 2 && c->ssb_count > 0))
        return nullptr;
    if (dsu_thread_pool_call(a.info.pool, build, &a) != 0)
        return nullptr;
    return a.result;
}

void
nr_mod_end(NrMod *s)
{
    if (!s)
        return;
    if (s->reg)
        lte_output_remove_mod(s->reg);
    nr_mod_free_slot_state(s);
    free_all(s);
}

void
nr_mod_set_ssb_precoding(NrMod *s, int ssb_index, const CFloat *weights)
{
    TVK_ASSERT(ssb_index >= 0 && ssb_index < s->config.ss_pbch_L);
    memcpy(s->ssb_precoding + (size_t)ssb_index * s->config.n_ant, weights,
           sizeof(CFloat) * (size_t)s->config.n_ant);
}

void
nr_mod_set_channel_sim(NrMod *s, const LteOutputFcsim *sim)
{
    if (sim && sim->apply) {
        s->fcsim_copy = *sim;
        s->fcsim = &s->fcsim_copy;
    } else {
        s->fcsim = nullptr;
    }
}

int
nr_mod_set_blank_ranges(NrMod *s, const NrBlankRange *ranges, int count)
{
    NrBlankRange *n = nullptr;
    if (count > 0) {
        n = tvk_new_array<NrBlankRange>((size_t)count);
        if (!n)
            return -1;
        memcpy(n, ranges, sizeof(*n) * (size_t)count);
    }
    tvk_free(s->blank);
    s->blank = n;
    s->n_blank = count > 0 ? count : 0;
    return 0;
}

void
nr_mod_set_slot(NrMod *s, int sfn, int subframe, int slot)
{
    s->sfn = sfn;
    s->subframe = subframe;
    s->slot = slot;
}

void
nr_mod_set_gain(NrMod *s, float gain)
{
    float a = s->s72 ? gain : gain / sqrtf((float)s->n_active_sc);
    __atomic_store(&s->amp, &a, __ATOMIC_RELAXED);
}

void
nr_mod_gain_cb(void *opaque, int n_active_sc)
{
    NrMod *s = static_cast<NrMod *>(opaque);
    if (n_active_sc > 0)
        s->n_active_sc = n_active_sc;
    nr_mod_set_gain(s, s->config.gain);
}

int
nr_mod_get_slot_samples(const NrMod *s, int first, int count)
{
    int mu = s->config.mu;
    // Half-subframe boundaries crossed: ceil(x 2^(3 - mu) / 4) = ceil(2 x / 2^mu).
    auto bounds = [mu](int x) { return (2 * x + (1 << mu) - 1) >> mu; };
    return count * 14 * (s->fft_len + s->cp_len) +
           s->sample_rate_num * (bounds(first + count) - bounds(first));
}
