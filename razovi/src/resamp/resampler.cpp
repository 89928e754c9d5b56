// Polyphase resampler: creation, the scalar kernel, the processing loop and
// the batch skip.
#include "razovi/resampler.h"

#include "resamp/resampler_int.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "razovi/filter_design.h"

#include <string.h>

namespace
{

// Scalar kernel: batches of 2 * pairs outputs, each a T-tap dot product
// summed in single precision, real and imaginary parts separately.
int
scalar_kernel(Resampler *r, CFloat **cur, const CFloat *x, int avail, int32_t *phase)
{
    const int T = r->taps, L = r->up, step = r->step, pstep = r->phase_step;
    const int req = r->batch_req, nout = 2 * r->batch_pairs;
    int w = 0, F = *phase;
    CFloat *out = *cur;
    while (avail - w >= req) {
        for (int k = 0; k < nout; k++) {
            const float *row = r->coefs + (size_t)F * T;
            const CFloat *xw = x + w;
            float sr = 0.0f, si = 0.0f;
            for (int q = 0; q < T; q++) {
                sr += xw[q].re * row[q];
                si += xw[q].im * row[q];
            }
            *out++ = CFloat{sr, si};
            w += step;
            F += pstep;
            if (F >= L) {
                F -= L;
                w += 1;
            }
        }
    }
    *cur = out;
    *phase = F;
    return w;
}

void
zero_history(Resampler *r)
{
    for (int c = 0; c < r->channels; c++)
        memset(r->history[c], 0, (size_t)r->held * sizeof(CFloat));
}

// Batch form of resampler_out_count(): whole batches without arithmetic.
int
batch_skip(Resampler *r, int n)
{
    int64_t total = (int64_t)r->held + (n > 0 ? n : 0);
    int count = 0, F = r->phase;
    const int nout = 2 * r->batch_pairs;
    while (total >= r->batch_req) {
        for (int k = 0; k < nout; k++) {
            total -= r->step;
            F += r->phase_step;
            if (F >= r->up) {
                F -= r->up;
                total -= 1;
            }
        }
        count += nout;
    }
    r->phase = F;
    r->held = (int32_t)total;
    zero_history(r);
    return count;
}

} // namespace

Resampler *
resampler_new(const float *proto, int taps, int down, int up, int flags, int channels)
{
    if (channels < 1 || taps < 1 || down < 1 || up < 1)
        return nullptr;
    if ((int64_t)taps * up > (1 << 24))
        return nullptr;
    Resampler *r = tvk_new<Resampler>();
    if (!r)
        return nullptr;
    r->channels = channels;
    r->taps = taps;
    r->down = down;
    r->up = up;
    r->step = down / up;
    r->phase_step = down % up;
    r->history = tvk_new_array<CFloat *>((size_t)channels);
    if (!r->history)
        goto fail;
    for (int c = 0; c < channels; c++) {
        r->history[c] = tvk_new_array<CFloat>(RESAMPLER_HISTORY_LEN);
        if (!r->history[c])
            goto fail;
    }
    {
        int sel = 0;
        if (!(flags & RESAMPLER_FORCE_SCALAR) && 2 * up >= down)
            sel = resampler_kernels_select(r, proto);
        if (sel < 0)
            goto fail;
        if (sel == 0) {
            r->coefs = tvk_new_array<float>((size_t)taps * up);
            if (!r->coefs)
                goto fail;
            for (int p = 0; p < up; p++)
                for (int q = 0; q < taps; q++)
                    r->coefs[(size_t)p * taps + q] = proto[(up - 1 - p) + (size_t)q * up];
            r->kernel = scalar_kernel;
            r->kernel2 = nullptr;
            r->skip = batch_skip;
            if (up <= 49) {
                r->batch_pairs = (up & 1) ? up : up / 2;
                r->batch_req = (int32_t)(taps + ((2 * (int64_t)r->batch_pairs - 1) * down) / up);
            } else {
                // Two outputs from any phase: the second window starts at
                // most (M + L - 1) div L samples on.
                int64_t reach = ((int64_t)down + up - 1) / up;
                r->batch_pairs = 1;
                r->batch_req = (int32_t)(taps + (reach > 2 ? reach : 2));
            }
            if (r->batch_req > RESAMPLER_HISTORY_LEN)
                goto fail; // no batch could ever run
        } else if (resampler_group_requirement(r) > RESAMPLER_HISTORY_LEN) {
            goto fail;
        }
    }
    r->phase = 0;
    r->held = (flags & RESAMPLER_ZERO_HISTORY) ? taps + 1 : 0;
    if (r->held > RESAMPLER_HISTORY_LEN)
        goto fail;
    return r;
fail:
    resampler_end(r);
    return nullptr;
}

Resampler *
resampler_init(int type, int taps, int down, int up, int flags, int channels, float cutoff,
               float rolloff, float beta, float gain)
{
    if (taps < 1 || up < 1 || (int64_t)taps * up > (1 << 24))
        return nullptr;
    int n = taps * up;
    float *h = tvk_new_array<float>((size_t)n);
    if (!h)
        return nullptr;
    if (type == RESAMPLER_FILTER_RRC) {
        if (design_root_raised_cosine(h, n, cutoff / (float)up, rolloff, beta) < 0) {
            tvk_free(h);
            return nullptr;
        }
    } else if (type == RESAMPLER_FILTER_SINC) {
        design_lowpass_sinc(h, n, cutoff / (float)up, beta);
    } else {
        tvk_free(h);
        return nullptr;
    }
    float g = gain * (float)up;
    for (int i = 0; i < n; i++)
        h[i] *= g;
    Resampler *r = resampler_new(h, taps, down, up, flags, channels);
    tvk_free(h);
    return r;
}

int
resampler_process(Resampler *r, CFloat *const out[], const CFloat *const in[], int in_offset, int n)
{
    int count = 0;
    while (n > 0) {
        int piece = RESAMPLER_HISTORY_LEN - r->held;
        if (piece > n)
            piece = n;
        for (int c = 0; c < r->channels; c++)
            memcpy(r->history[c] + r->held, in[c] + in_offset, (size_t)piece * sizeof(CFloat));
        in_offset += piece;
        r->held += piece;
        n -= piece;

        int consumed = 0;
        if (r->kernel2) {
            consumed = r->kernel2(r, &count, out[0], out[1], r->history[0], r->history[1], r->held,
                                  &r->phase);
        } else {
            int32_t ph = r->phase;
            int next = count;
            for (int c = 0; c < r->channels; c++) {
                ph = r->phase;
                CFloat *cur = out[c] + count;
                consumed = r->kernel(r, &cur, r->history[c], r->held, &ph);
                next = (int)(cur - out[c]);
            }
            count = next;
            r->phase = ph;
        }
        if (consumed > 0) {
            int rest = r->held - consumed;
            for (int c = 0; c < r->channels; c++)
                memmove(r->history[c], r->history[c] + consumed, (size_t)rest * sizeof(CFloat));
            r->held = rest;
        }
    }
    return count;
}

int
resampler_out_count(Resampler *r, int n)
{
    return r->skip(r, n);
}

void
resampler_end(Resampler *r)
{
    TVK_ASSERT(r != nullptr);
    if (r->history) {
        for (int c = 0; c < r->channels; c++)
            tvk_free(r->history[c]);
        tvk_free(r->history);
    }
    tvk_free(r->group_adv);
    tvk_free(r->coefs);
    tvk_free(r);
}
