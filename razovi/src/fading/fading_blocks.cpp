// Doppler IIR cascade and CIC interpolators of the fading generator.
#include "razovi/fading_blocks.h"

#include "libcutils/alloc.h"

#include <math.h>
#include <string.h>

IirFilter *
iir_filter_new(const float *coefs, int n_sections, float gain)
{
    if (n_sections < 1 || n_sections > IIR_FILTER_MAX_SECTIONS)
        return nullptr;
    IirFilter *f = tvk_new<IirFilter>();
    if (!f)
        return nullptr;
    f->n_sections = n_sections;
    f->gain = gain;
    memcpy(f->coefs, coefs, (size_t)n_sections * 4 * sizeof(float));
    return f;
}

void
iir_filter_process(IirFilter *f, CFloat *out, const CFloat *in, int n)
{
    const int ns = f->n_sections;
    for (int i = 0; i < n; i++) {
        float xr = in[i].re * f->gain, xi = in[i].im * f->gain;
        for (int s = 0; s < ns; s++) {
            const float b1 = f->coefs[s][0], b2 = f->coefs[s][1];
            const float a1 = f->coefs[s][2], a2 = f->coefs[s][3];
            CFloat &w1 = f->state[s][0], &w2 = f->state[s][1];
            float w0r = xr - a1 * w1.re - a2 * w2.re;
            float w0i = xi - a1 * w1.im - a2 * w2.im;
            xr = w0r + b1 * w1.re + b2 * w2.re;
            xi = w0i + b1 * w1.im + b2 * w2.im;
            w2 = w1;
            w1 = CFloat{w0r, w0i};
        }
        out[i] = CFloat{xr, xi};
    }
}

void
iir_filter_free(IirFilter *f)
{
    tvk_free(f);
}

CicInterp *
cic_interp_new(int factor, int order, int channels, float gain)
{
    if (factor < 1 || order < 1 || channels < 1)
        return nullptr;
    int l = (int)lround((order - 1) * log2((double)factor));
    if (l < 1 || l > 32)
        return nullptr;
    CicInterp *c = tvk_new<CicInterp>();
    if (!c)
        return nullptr;
    c->channels = channels;
    c->parts = 2 * channels;
    c->order = order;
    c->factor = factor;
    c->shift = l;
    c->scale = (float)((double)gain * ldexp(1.0, l) / pow((double)factor, order - 1));
    c->comb = tvk_new_array<int64_t>((size_t)order * c->parts);
    c->integ = tvk_new_array<int64_t>((size_t)order * c->parts);
    if (!c->comb || !c->integ) {
        cic_interp_free(c);
        return nullptr;
    }
    // The last integrator starts at half an output step: the shift rounds.
    for (int p = 0; p < c->parts; p++)
        c->integ[(size_t)(order - 1) * c->parts + p] = (int64_t)1 << (l - 1);
    return c;
}

void
cic_interp_free(CicInterp *c)
{
    if (!c)
        return;
    tvk_free(c->comb);
    tvk_free(c->integ);
    tvk_free(c);
}

namespace
{
constexpr int STAGE_BUF = 256; // input samples buffered before stages 1 ..
} // namespace

struct CicChain {
    CicSourceFn *source;
    void *opaque;
    int32_t n_stages;
    int32_t source_block;
    int32_t channels;
    CicInterp *stage[CIC_CHAIN_MAX_STAGES];
    CFloat **buf[CIC_CHAIN_MAX_STAGES]; ///< per stage, per channel input rows
    int32_t cap[CIC_CHAIN_MAX_STAGES];
    int32_t fill[CIC_CHAIN_MAX_STAGES];
    int32_t pos[CIC_CHAIN_MAX_STAGES];
};

void
cic_chain_free(CicChain *ch)
{
    if (!ch)
        return;
    for (int k = 0; k < CIC_CHAIN_MAX_STAGES; k++) {
        cic_interp_free(ch->stage[k]);
        if (ch->buf[k]) {
            for (int c = 0; c < ch->channels; c++)
                tvk_free(ch->buf[k][c]);
            tvk_free(ch->buf[k]);
        }
    }
    tvk_free(ch);
}

CicChain *
cic_chain_new(int h, const int *factors, int order, CicSourceFn *source, void *opaque,
              int source_block, float last_gain, int channels)
{
    if (h < 1 || h > CIC_CHAIN_MAX_STAGES || order < 1 || channels < 1 ||
        channels > CIC_CHAIN_MAX_CHANNELS || source_block < 1)
        return nullptr;
    for (int k = 0; k < h; k++)
        if (factors[k] < 1)
            return nullptr;
    CicChain *ch = tvk_new<CicChain>();
    if (!ch)
        return nullptr;
    ch->source = source;
    ch->opaque = opaque;
    ch->n_stages = h;
    ch->source_block = source_block;
    ch->channels = channels;
    for (int k = 0; k < h; k++) {
        ch->stage[k] = cic_interp_new(factors[k], order, channels, k == h - 1 ? last_gain : 1.0f);
        ch->cap[k] = k == 0 ? source_block : STAGE_BUF;
        ch->buf[k] = tvk_new_array<CFloat *>((size_t)channels);
        if (!ch->stage[k] || !ch->buf[k])
            goto fail;
        for (int c = 0; c < channels; c++) {
            ch->buf[k][c] = tvk_new_array<CFloat>((size_t)ch->cap[k]);
            if (!ch->buf[k][c])
                goto fail;
        }
    }
    return ch;
fail:
    cic_chain_free(ch);
    return nullptr;
}

namespace
{

// n outputs of stage k into out rows; with skip (last stage only) none is
// written. -1 when the source fails.
int
pull_stage(CicChain *ch, int k, CFloat *const out[], int n, bool skip)
{
    CFloat *o[CIC_CHAIN_MAX_CHANNELS];
    const CFloat *in[CIC_CHAIN_MAX_CHANNELS];
    int produced = 0;
    while (produced < n) {
        if (ch->pos[k] == ch->fill[k]) {
            int got = k == 0 ? ch->source(ch->opaque, ch->buf[k], ch->cap[k])
                             : pull_stage(ch, k - 1, ch->buf[k], ch->cap[k], false);
            if (got <= 0 || got > ch->cap[k])
                return -1;
            ch->fill[k] = got;
            ch->pos[k] = 0;
        }
        for (int c = 0; c < ch->channels; c++) {
            if (!skip)
                o[c] = out[c] + produced;
            in[c] = ch->buf[k][c] + ch->pos[k];
        }
        int used = 0;
        if (skip)
            produced += cic_interp_skip(ch->stage[k], n - produced, in, ch->fill[k] - ch->pos[k],
                                        &used);
        else
            produced += cic_interp_run(ch->stage[k], o, n - produced, in, ch->fill[k] - ch->pos[k],
                                       &used);
        ch->pos[k] += used;
    }
    return n;
}

} // namespace

int
cic_chain_pull(CicChain *ch, CFloat *const out[], int n)
{
    if (n <= 0)
        return 0;
    return pull_stage(ch, ch->n_stages - 1, out, n, false);
}

int64_t
cic_chain_skip(CicChain *ch, int64_t n)
{
    for (int64_t done = 0; done < n;) {
        int step = n - done < (1 << 30) ? (int)(n - done) : 1 << 30;
        if (pull_stage(ch, ch->n_stages - 1, nullptr, step, true) < 0)
            return -1;
        done += step;
    }
    return n;
}
