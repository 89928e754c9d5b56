// Fading-process generator: Doppler filter (IIR cascade or Gaussian FIR),
// polyphase interpolation and CIC interpolation.
#include "razovi/fading_gen.h"

#include "libcutils/alloc.h"
#include "razovi/fading_blocks.h"
#include "razovi/filter_design.h"
#include "razovi/resampler.h"

#include <math.h>
#include <string.h>

namespace
{

// The classical Doppler spectrum: seven biquads (b1, b2, a1, a2), pass band
// to 0.2 of the filter's rate.
const float DOPPLER_SECTIONS[7][4] = {
        {0.9832322f, 0.13953808f, -0.60134822f, 0.48938674f},
        {-0.58056307f, 0.99977165f, -0.42846078f, 0.24612477f},
        {-0.50498098f, 0.99986529f, -0.63050157f, 0.93502188f},
        {0.20534423f, 0.98691529f, -0.09635103f, -0.06082883f},
        {1.2667005f, 0.93699896f, -0.64949214f, 0.80427853f},
        {-0.60545731f, 0.9999882f, -0.61939961f, 0.99895173f},
        {-0.29077223f, 0.9983297f, -0.62124139f, 0.98111826f},
};

constexpr float K_UNIT = 0.01996994f;
constexpr float K_CIC = 319.51904f; // 16000 K_UNIT
constexpr int SLACK = 64;

int
even_floor(int x)
{
    return x & ~1;
}

void
split_cic(FadingFactors *f, int64_t S)
{
    f->cic_factor = (int32_t)S;
    if (S <= 1) {
        f->n_cic = 0;
    } else if (S <= 1000) {
        f->n_cic = 1;
        f->cic[0] = (int32_t)S;
    } else if (S <= 1000000) {
        f->n_cic = 2;
        f->cic[0] = f->cic[1] = (int32_t)lround(sqrt((double)S));
    } else {
        f->n_cic = 3;
        f->cic[0] = f->cic[1] = f->cic[2] = (int32_t)lround(cbrt((double)S));
    }
}

void
free_rows(CFloat **rows, int n)
{
    if (!rows)
        return;
    for (int i = 0; i < n; i++)
        tvk_free(rows[i]);
    tvk_free(rows);
}

CFloat **
new_rows(int n, int len)
{
    CFloat **rows = tvk_new_array<CFloat *>((size_t)n);
    if (!rows)
        return nullptr;
    for (int i = 0; i < n; i++) {
        rows[i] = tvk_new_array<CFloat>((size_t)len);
        if (!rows[i]) {
            free_rows(rows, n);
            return nullptr;
        }
    }
    return rows;
}

} // namespace

struct FadingGen {
    RndState *rng;
    IirFilter **doppler;  ///< per link, classical spectrum only
    Resampler *resampler; ///< or null
    CicChain *cic;        ///< or null
    int32_t up2;
    int32_t cic_factor;
    int32_t block;     ///< white-noise samples per link per run
    CFloat **noise;    ///< n_links x block
    CFloat **filtered; ///< n_links x block, IIR before a resampler
    CFloat **out;      ///< n_links x (pull_size + slack), without a chain
    int32_t out_count;
    int32_t read_pos;
    int32_t pull_size;
    int32_t n_links;
    float *mix;    ///< n_links x n_links lower-triangular factor, or null
    CFloat *mixed; ///< n_links, one sample instant while mixing
};

int
fading_gen_factors(int type, float h, float g, FadingFactors *f)
{
    memset(f, 0, sizeof(*f));
    if (type == CHAN_PATH_RAYLEIGH) {
        int64_t S = 1;
        if (h > 0.2f) {
            f->up2 = 1;
            f->gain_k = K_UNIT * g;
        } else if (h < 2e-10f) {
            f->up2 = 2;
            S = 500000000;
            f->gain_k = K_CIC;
        } else {
            int64_t m = llround(0.2 / (double)h);
            if (m <= 2) {
                f->up2 = (int32_t)(m < 1 ? 1 : m);
                f->gain_k = K_UNIT * g;
            } else {
                f->up2 = 2;
                S = m / 2;
                f->gain_k = S == 1 ? K_UNIT * g : K_CIC;
            }
        }
        split_cic(f, S);
        return 0;
    }
    if (type == CHAN_PATH_RAYLEIGH_GAUSS) {
        float b = h / 2;
        int64_t S = 1;
        if (b <= 0.0075f) {
            f->up2 = 1;
            f->taps = 32;
            if (b < 3e-11f) {
                S = 1000000064;
                b = (float)S * 3e-11f;
            } else {
                S = llround(0.03 / (double)b);
                b = (float)S * b;
            }
        } else if (b < 0.01125f) {
            f->up2 = 4;
            f->taps = 128;
        } else if (b < 0.0225f) {
            f->up2 = 2;
            f->taps = 64;
        } else {
            f->up2 = 1;
            f->taps = 32;
        }
        f->b = b;
        split_cic(f, S);
        return 0;
    }
    return -1;
}

namespace
{

// |H|^2 of the classical Doppler filter (without its input gain) at u cycles
// per sample of its rate.
double
doppler_power(double u)
{
    const double w = 2.0 * M_PI * u;
    const double c1 = cos(w), s1 = -sin(w), c2 = cos(2 * w), s2 = -sin(2 * w);
    double p = 1.0;
    for (const auto &sec : DOPPLER_SECTIONS) {
        double nr = 1 + sec[0] * c1 + sec[1] * c2, ni = sec[0] * s1 + sec[1] * s2;
        double dr = 1 + sec[2] * c1 + sec[3] * c2, di = sec[2] * s1 + sec[3] * s2;
        p *= (nr * nr + ni * ni) / (dr * dr + di * di);
    }
    return p;
}

// |H|^2 of a real FIR of n taps at F cycles per sample (Horner's scheme).
double
fir_power(const float *h, int n, double F)
{
    const double zr = cos(2.0 * M_PI * F), zi = -sin(2.0 * M_PI * F);
    double re = h[n - 1], im = 0;
    for (int i = n - 2; i >= 0; i--) {
        double t = re * zr - im * zi + h[i];
        im = re * zi + im * zr;
        re = t;
    }
    return re * re + im * im;
}

// Squared amplitude response, DC gain 1, of a CIC interpolator of factor R and
// order 4 at F cycles per sample of its output.
double
cic_power(int R, double F)
{
    double s = sin(M_PI * F);
    if (s == 0.0)
        return 1.0;
    double d = sin(M_PI * F * R) / (R * s);
    d *= d;
    return d * d * d * d;
}

// Power gain of the interpolation after the Doppler shaping: resampler pass
// band and the sinc^4 droop of the CIC stages, weighted by the shaped
// spectrum. The classical spectrum holds most of its power near its band
// edge, at a tenth of the first CIC stage's input rate, where the droop
// alone costs about a quarter of a dB; images lie 30 dB and more below and
// are left out. @p shape: the Gaussian prototype at the source rate, or null
// for the classical filter.
double
interp_power_gain(const FadingFactors *f, const float *shape, int shape_taps)
{
    if (f->n_cic == 0 && (shape || f->up2 == 1))
        return 1.0;
    float res[64];
    const bool classical_resampler = !shape && f->up2 == 2;
    if (classical_resampler)
        design_lowpass_sinc(res, 64, 0.25f, kaiser_beta(31.37f));
    // The ratio moves by less than 1e-4 (0.0004 dB) from a grid eight times
    // finer, which resolves the filter's poles 1.7e-4 cycles from the unit
    // circle.
    const int M = 1 << 12;
    double num = 0, den = 0;
    for (int m = 0; m < M; m++) {
        double u = (m + 0.5) / (2.0 * M);
        double p = shape ? fir_power(shape, shape_taps, u) : doppler_power(u);
        double g = 1.0, F = u / f->up2;
        if (classical_resampler)
            g *= fir_power(res, 64, F);
        for (int k = 0; k < f->n_cic; k++) {
            F /= f->cic[k];
            g *= cic_power(f->cic[k], F);
        }
        num += p * g;
        den += p;
    }
    return num / den;
}

// One source run: block white samples per link, Doppler-filtered, through
// the resampler when there is one (repeated while it gives nothing).
int
source_run_unmixed(void *opaque, CFloat *const rows[], int max)
{
    FadingGen *g = static_cast<FadingGen *>(opaque);
    for (;;) {
        for (int l = 0; l < g->n_links; l++)
            rnd_fill_gaussian(g->rng, &g->noise[l][0].re, 2 * (size_t)g->block);
        if (!g->resampler) {
            if (g->block > max)
                return -1;
            for (int l = 0; l < g->n_links; l++)
                iir_filter_process(g->doppler[l], rows[l], g->noise[l], g->block);
            return g->block;
        }
        CFloat **src = g->noise;
        if (g->doppler) {
            for (int l = 0; l < g->n_links; l++)
                iir_filter_process(g->doppler[l], g->filtered[l], g->noise[l], g->block);
            src = g->filtered;
        }
        if (g->up2 * g->block > max)
            return -1;
        int k = resampler_process(g->resampler, rows, src, 0, g->block);
        if (k > 0)
            return k;
    }
}

// Link k of every sample instant from the independent processes j <= k,
// summed in the order of the simulator's combining kernel.
void
mix_rows(FadingGen *g, CFloat *const rows[], int n)
{
    const int nl = g->n_links;
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < nl; k++) {
            const float *w = g->mix + (size_t)k * nl;
            CFloat acc{rows[0][i].re * w[0], rows[0][i].im * w[0]};
            for (int j = 1; j <= k; j++)
                acc = CFloat{acc.re + rows[j][i].re * w[j], acc.im + rows[j][i].im * w[j]};
            g->mixed[k] = acc;
        }
        for (int k = 0; k < nl; k++)
            rows[k][i] = g->mixed[k];
    }
}

// The chain's source: a run, mixed when the generator mixes.
int
source_run(void *opaque, CFloat *const rows[], int max)
{
    FadingGen *g = static_cast<FadingGen *>(opaque);
    int k = source_run_unmixed(opaque, rows, max);
    if (k > 0 && g->mix)
        mix_rows(g, rows, k);
    return k;
}

} // namespace

FadingGen *
fading_gen_new(RndState *rng, int type, float h, float gain, int n_links)
{
    return fading_gen_new_mixed(rng, type, h, gain, n_links, nullptr);
}

bool
fading_gen_is_mixed(const FadingGen *g)
{
    return g->mix != nullptr;
}

FadingGen *
fading_gen_new_mixed(RndState *rng, int type, float h, float gain, int n_links, const float *mix)
{
    FadingFactors f;
    float norm = 1.0f; // undoes the power gain of the interpolation
    if (n_links < 1 || n_links > CIC_CHAIN_MAX_CHANNELS || fading_gen_factors(type, h, gain, &f))
        return nullptr;
    FadingGen *g = tvk_new<FadingGen>();
    if (!g)
        return nullptr;
    g->rng = rng;
    g->n_links = n_links;
    g->up2 = f.up2;
    g->cic_factor = f.cic_factor;
    g->block = even_floor(4096 / f.up2);
    if (g->block < 2)
        g->block = 2;
    g->noise = new_rows(n_links, g->block);
    if (!g->noise)
        goto fail;

    if (type == CHAN_PATH_RAYLEIGH) {
        g->doppler = tvk_new_array<IirFilter *>((size_t)n_links);
        if (!g->doppler)
            goto fail;
        // The chain's power gain is undone at its last stage, or without a
        // chain at the filter's input.
        norm = (float)(1.0 / sqrt(interp_power_gain(&f, nullptr, 0)));
        float k = f.n_cic > 0 ? f.gain_k : f.gain_k * norm;
        for (int l = 0; l < n_links; l++) {
            g->doppler[l] = iir_filter_new(&DOPPLER_SECTIONS[0][0], 7, k);
            if (!g->doppler[l])
                goto fail;
        }
        if (f.up2 == 2) {
            g->resampler = resampler_init(RESAMPLER_FILTER_SINC, 32, 1, 2, 0, n_links, 0.5f, 0.0f,
                                          kaiser_beta(31.37f), 1.0f);
            g->filtered = new_rows(n_links, g->block);
            if (!g->resampler || !g->filtered)
                goto fail;
        }
    } else {
        int taps = f.taps;
        float *proto = tvk_new_array<float>((size_t)taps);
        if (!proto)
            goto fail;
        int c = taps / 2;
        float amp = sqrtf(sqrtf(8.0f * (float)M_PI) * f.b * (float)f.up2) *
                    (f.cic_factor == 1 ? gain : 16000.0f) / sqrtf(2.0f);
        for (int i = 0; i < taps; i++) {
            float x = (float)(i - c) * 2.0f * (float)M_PI * f.b;
            proto[i] = expf(-x * x) * amp;
        }
        norm = (float)(1.0 / sqrt(interp_power_gain(&f, proto, taps)));
        g->resampler = resampler_new(proto, 32, 1, f.up2, 0, n_links);
        tvk_free(proto);
        if (!g->resampler)
            goto fail;
    }

    if (f.n_cic > 0 && mix) {
        g->mix = tvk_new_array<float>((size_t)n_links * n_links);
        g->mixed = tvk_new_array<CFloat>((size_t)n_links);
        if (!g->mix || !g->mixed)
            goto fail;
        memcpy(g->mix, mix, sizeof(float) * (size_t)n_links * n_links);
    }
    if (f.n_cic > 0) {
        int fs = f.cic[0];
        g->pull_size = fs * even_floor(4096 / fs);
        g->cic = cic_chain_new(f.n_cic, f.cic, 4, source_run, g, g->up2 * g->block + SLACK,
                               gain / 16000.0f * norm, n_links);
        if (!g->cic)
            goto fail;
    } else {
        g->pull_size = g->up2 * g->block;
        g->out = new_rows(n_links, g->pull_size + SLACK);
        if (!g->out)
            goto fail;
    }

    {
        // Warm-up: discard the first up2 * S outputs.
        int64_t need = (int64_t)g->up2 * g->cic_factor, done = 0;
        if (g->cic) {
            // Whole pulls of pull_size, skipped rather than computed: the
            // state is the same, at the cost of the chain's inputs only.
            int64_t pulls = (need + g->pull_size - 1) / g->pull_size;
            if (cic_chain_skip(g->cic, pulls * g->pull_size) < 0)
                goto fail;
        } else {
            while (done < need) {
                int k = source_run(g, g->out, g->pull_size + SLACK);
                if (k < 0)
                    goto fail;
                done += k;
            }
            g->out_count = 0;
            g->read_pos = 0;
        }
    }
    return g;
fail:
    fading_gen_free(g);
    return nullptr;
}

int
fading_gen_read(FadingGen *g, CFloat *const out[], int n)
{
    if (n < 0 || n > 1024)
        return -1;
    if (g->cic)
        return cic_chain_pull(g->cic, out, n);
    int done = 0;
    while (done < n) {
        if (g->read_pos == g->out_count) {
            int k = source_run(g, g->out, g->pull_size + SLACK);
            if (k <= 0)
                return -1;
            g->out_count = k;
            g->read_pos = 0;
        }
        int k = g->out_count - g->read_pos;
        if (k > n - done)
            k = n - done;
        for (int l = 0; l < g->n_links; l++)
            memcpy(out[l] + done, g->out[l] + g->read_pos, (size_t)k * sizeof(CFloat));
        g->read_pos += k;
        done += k;
    }
    return n;
}

void
fading_gen_free(FadingGen *g)
{
    if (!g)
        return;
    if (g->doppler) {
        for (int l = 0; l < g->n_links; l++)
            iir_filter_free(g->doppler[l]);
        tvk_free(g->doppler);
    }
    if (g->resampler)
        resampler_end(g->resampler);
    cic_chain_free(g->cic);
    free_rows(g->noise, g->n_links);
    free_rows(g->filtered, g->n_links);
    free_rows(g->out, g->n_links);
    tvk_free(g->mix);
    tvk_free(g->mixed);
    tvk_free(g);
}
