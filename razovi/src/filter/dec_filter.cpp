// Decimation chains of resampler stages, and the byte-matrix transpose.
#include "razovi/dec_filter.h"

#include "filter/dec_filter_int.h"
#include "resamp/resampler_int.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "razovi/filter_design.h"
#include "razovi/resampler.h"
#include "razovi/sigutil.h"
#include "simd/i8.h"

#include <immintrin.h>
#include <limits.h>
#include <math.h>
#include <string.h>

namespace
{

constexpr int TAPS = 16;
constexpr float INNER_CUTOFF = 0.142f;
constexpr int MAX_PIECE_BYTES = 8192;

int
copy_process(DecFilterStage *s, void *dst, int *produced, const void *src, int count)
{
    memcpy(dst, src, (size_t)count * s->input_size);
    *produced = count;
    return count;
}

// Runs the resampler's one-channel kernel straight on the source, with the
// resampler's stored phase (its history buffers are not used).
int
resampler_stage_process(DecFilterStage *s, void *dst, int *produced, const void *src, int count)
{
    Resampler *r = static_cast<Resampler *>(s->context);
    CFloat *cur = static_cast<CFloat *>(dst);
    int consumed = r->kernel(r, &cur, static_cast<const CFloat *>(src), count, &r->phase);
    *produced = (int)(cur - static_cast<CFloat *>(dst));
    return consumed;
}

void
resampler_stage_release(DecFilterStage *s)
{
    if (s->context)
        resampler_end(static_cast<Resampler *>(s->context));
    s->context = nullptr;
}

} // namespace

DecFilter *
dec_filter_new(const DecFilter *tmpl)
{
    DecFilter *f = tvk_new<DecFilter>();
    if (!f)
        return nullptr;
    f->mode = tmpl->mode;
    f->input_format = tmpl->input_format;
    f->opaque = tmpl->opaque;
    f->callback = tmpl->callback;
    f->output_unit = 1;
    if (!dec_filter_add_copy_stage(f)) {
        dec_filter_end(f);
        return nullptr;
    }
    return f;
}

DecFilterStage *
dec_filter_add_stage(DecFilter *f, int output_format, DecFilterProcessFn *process,
                     DecFilterReleaseFn *release)
{
    if (f->n_stages >= DEC_FILTER_MAX_STAGES)
        return nullptr;
    DecFilterStage *s = &f->stages[f->n_stages++];
    memset(s, 0, sizeof(*s));
    s->process = process;
    s->release = release;
    s->up = 1;
    s->down = 1;
    s->output_format = output_format;
    return s;
}

DecFilterStage *
dec_filter_add_copy_stage(DecFilter *f)
{
    return dec_filter_add_stage(f, f->input_format, copy_process, nullptr);
}

DecFilterStage *
dec_filter_add_resampler(DecFilter *f, int type, int taps, int down, int up, int flags,
                         float cutoff, float rolloff, float beta, float gain)
{
    Resampler *r = resampler_init(type, taps, down, up, flags, 1, cutoff, rolloff, beta, gain);
    if (!r)
        return nullptr;
    DecFilterStage *s = dec_filter_add_stage(f, SAMPLE_FORMAT_CF32, resampler_stage_process,
                                             resampler_stage_release);
    if (!s) {
        resampler_end(r);
        return nullptr;
    }
    s->context = r;
    s->up = up;
    s->down = down;
    return s;
}

int
dec_filter_finalize(DecFilter *f)
{
    int in_format = f->input_format;
    for (int i = 0; i < f->n_stages; i++) {
        DecFilterStage *s = &f->stages[i];
        s->input_size = sample_format_bits(in_format) / 8;
        s->output_size = sample_format_bits(s->output_format) / 8;
        if (s->input_size <= 0 || s->output_size <= 0)
            return -1;
        double x = (double)s->up / (double)s->down;
        int piece;
        if (x >= 1.0)
            piece = (int)floor((double)(MAX_PIECE_BYTES / s->output_size) / x);
        else
            piece = MAX_PIECE_BYTES / s->input_size;
        s->largest_piece = piece > 1 ? piece : 1;
        int u = 16 / s->output_size;
        if (u < 1)
            u = 1;
        int cap = (int)ceil((double)s->largest_piece * x) + u;
        s->capacity = (cap + u - 1) / u * u;
        in_format = s->output_format;
    }
    for (int i = 0; i + 1 < f->n_stages; i++)
        f->stages[i].capacity += f->stages[i + 1].largest_piece;
    for (int i = 0; i < f->n_stages; i++) {
        DecFilterStage *s = &f->stages[i];
        s->buffer = static_cast<uint8_t *>(tvk_malloc((size_t)s->capacity * s->output_size));
        if (!s->buffer)
            return -1;
        s->buffer_start = s->buffer;
        s->buffered = 0;
    }
    f->output_unit = 1;
    return 0;
}

DecFilter *
dec_filter_init(int n, DecFilterOutputFn *callback, void *opaque, float cutoff)
{
    if (n < 1)
        TVK_ASSERT(n == 1);
    // Only factors of 2 and 3 make an exact chain.
    int rest = n;
    while (rest % 3 == 0)
        rest /= 3;
    while (rest % 2 == 0)
        rest /= 2;
    if (rest != 1)
        return nullptr;

    DecFilter tmpl{};
    tmpl.mode = 1;
    tmpl.input_format = SAMPLE_FORMAT_CF32;
    tmpl.opaque = opaque;
    tmpl.callback = callback;
    DecFilter *f = dec_filter_new(&tmpl);
    if (!f)
        return nullptr;
    float beta = kaiser_beta(57.64f);
    bool ok = true;
    while (ok && n % 3 == 0) {
        ok = dec_filter_add_resampler(f, RESAMPLER_FILTER_SINC, TAPS, 3, 1, 0, INNER_CUTOFF, 0.0f,
                                      beta, 1.0f) != nullptr;
        n /= 3;
    }
    while (ok && n > 2) {
        ok = dec_filter_add_resampler(f, RESAMPLER_FILTER_SINC, TAPS, 2, 1, 0, INNER_CUTOFF, 0.0f,
                                      beta, 1.0f) != nullptr;
        n /= 2;
    }
    if (ok && n == 2)
        ok = dec_filter_add_resampler(f, RESAMPLER_FILTER_SINC, TAPS, 2, 1, 0, cutoff, 0.0f, beta,
                                      1.0f) != nullptr;
    if (!ok || dec_filter_finalize(f) < 0) {
        dec_filter_end(f);
        return nullptr;
    }
    return f;
}

void
dec_filter_push(DecFilter *f, int i, const void *src, int n, bool propagate)
{
    DecFilterStage *s = &f->stages[i];
    const uint8_t *p = static_cast<const uint8_t *>(src);
    while (n > 0) {
        int piece = n < s->largest_piece ? n : s->largest_piece;
        bool last = piece == n;
        int produced = 0;
        int consumed = s->process(s, s->buffer_start + (size_t)s->buffered * s->output_size,
                                  &produced, p, piece);
        s->buffered += produced;
        if (i + 1 < f->n_stages) {
            const DecFilterStage *nx = &f->stages[i + 1];
            if (s->buffered >= nx->largest_piece || (propagate && last && s->buffered > 0))
                dec_filter_push(f, i + 1, s->buffer_start, s->buffered, propagate && last);
        } else {
            f->callback(f->opaque, s->buffer_start, s->buffered * f->output_unit, s->buffered);
            s->buffered = 0;
        }
        n -= consumed;
        p += (size_t)consumed * s->input_size;
        if (last)
            break;
    }
    if (i > 0) {
        DecFilterStage *prev = &f->stages[i - 1];
        memmove(prev->buffer_start, p, (size_t)n * s->input_size);
        prev->buffered = n;
    }
}

void
dec_filter_process(DecFilter *f, const CFloat *samples, int n)
{
    if (f->stages[0].buffered > 0 || ((uintptr_t)samples & 15) != 0)
        dec_filter_push(f, 0, samples, n, true);
    else if (f->n_stages > 1)
        dec_filter_push(f, 1, samples, n, true);
    else
        f->callback(f->opaque, samples, n * f->output_unit, n);
}

void
dec_filter_end(DecFilter *f)
{
    TVK_ASSERT(f != nullptr);
    for (int i = 0; i < f->n_stages; i++) {
        DecFilterStage *s = &f->stages[i];
        if (s->release)
            s->release(s);
        tvk_free(s->buffer);
    }
    tvk_free(f);
}

namespace
{

struct DelayCounter {
    int first;
    int index;
};

void
delay_counter(void *opaque, const void *samples, int, int count)
{
    DelayCounter *c = static_cast<DelayCounter *>(opaque);
    const CFloat *x = static_cast<const CFloat *>(samples);
    for (int i = 0; i < count; i++, c->index++)
        if (c->first == -1 && x[i].re >= 0.5f)
            c->first = c->index;
}

} // namespace

int
dec_filter_measure_delay(int n, float cutoff)
{
    DelayCounter cnt{-1, 0};
    DecFilter *f = dec_filter_init(n, delay_counter, &cnt, cutoff);
    if (!f)
        return INT_MIN;
    int len = 32 * n > 1024 ? 32 * n : 1024;
    CFloat *x = tvk_new_array<CFloat>((size_t)len);
    if (!x) {
        dec_filter_end(f);
        return INT_MIN;
    }
    for (int i = 20 * n; i < len; i++)
        x[i].re = 1.0f;
    dec_filter_process(f, x, len);
    tvk_free(x);
    dec_filter_end(f);
    return n * cnt.first - 20 * n;
}

void
copy_interleave(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int n, int len)
{
    if (n <= 0 || len <= 0)
        return;
    if (n == 1 && dst_stride == 1) {
        memcpy(dst, src, (size_t)len);
        return;
    }
    if (len == 1 && src_stride == 1) {
        memcpy(dst, src, (size_t)n);
        return;
    }
    if (n == 2 && dst_stride == 2) {
        // Two rows into byte pairs, 16 source bytes per row at a time.
        int r = 0;
        for (; r + 16 <= len; r += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + r));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + src_stride + r));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * r), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * r + 16),
                             _mm_unpackhi_epi8(a, b));
        }
        for (; r < len; r++) {
            dst[2 * r] = src[r];
            dst[2 * r + 1] = src[src_stride + r];
        }
        return;
    }
    // General transpose: 16 x 16 tiles through the vector transpose, the
    // edges byte by byte.
    const int len16 = len & ~15, n16 = n & ~15;
    for (int r = 0; r < len16; r += 16) {
        for (int c = 0; c < n16; c += 16) {
            simd::i8::V16 t[16];
            for (int i = 0; i < 16; i++)
                t[i] = simd::i8::v16_loadu(src + (size_t)(c + i) * src_stride + r);
            simd::i8::v16_transpose16(t);
            for (int j = 0; j < 16; j++)
                simd::i8::v16_storeu(dst + (size_t)(r + j) * dst_stride + c, t[j]);
        }
        for (int j = r; j < r + 16; j++)
            for (int c = n16; c < n; c++)
                dst[(size_t)j * dst_stride + c] = src[(size_t)c * src_stride + j];
    }
    for (int r = len16; r < len; r++) {
        uint8_t *d = dst + (size_t)r * dst_stride;
        for (int c = 0; c < n; c++)
            d[c] = src[(size_t)c * src_stride + r];
    }
}
