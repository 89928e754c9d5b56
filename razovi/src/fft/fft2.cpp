// FFT plans: factorisation, stage numbers, twiddle entries in the codelets'
// form, digit-reversal tables and the loops that call the codelets.
#include "razovi/fft2.h"

#include "fft/fft2_codelets.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <string.h>

namespace
{

/// Complex samples in one 128-bit vector: the unit the codelets pair lanes by.
constexpr int32_t VEC_LEN = 2;

constexpr int ENTRY_FLOATS = 8;

/// Smallest length whose self-sorting plan takes two radix-4 stages rather
/// than a radix-2 and a radix-8 stage (measured in the AVX2 build: faster at
/// 3072 and 24576, slower at 128 and 1024).
constexpr int32_t SS_RADIX4_PAIR_MIN = 2048;

/// Self-sorting plans end on a radix-16 stage from a = 7 factors 2 on
/// (n = 128 for powers of two), except the powers of two above
/// FFT2_RADIX16_POW2_MAX (and FFT2_RADIX16_ANY_REST, FFT2_RADIX16_N_LIMIT).
/// Measured with the plans of both lists interleaved in one process: AVX2
/// build 4-10% faster at 128, 1024, 3072 and 24576, slower at 256, 1536,
/// 2048, 4096 and 12288, equal at 512 and 6144; SSE4.1 build 5-16% faster
/// from 128 to 2048, equal or 2-4% faster above, except 4096 (equal or
/// slower) and 24576 (slower).
constexpr int32_t SS_RADIX16_MIN_BITS = 7;

/// Self-sorting plans of the AVX2 build run their radix-4 stage second
/// among the power-of-two stages rather than first (see fft2_init).
constexpr bool SS_RADIX4_SECOND = FFT2_WIDE_MID_TWIDDLES;

int
radix_code(int r)
{
    for (int c = 1; c < FFT2_NB_CODES; c++)
        if (FFT2_RADIX_OF_CODE[c] == r)
            return c;
    return 0;
}

// Number of twiddle entries of stage k.
int64_t
stage_entry_count(const Fft2Plan *p, int k)
{
    int64_t r = p->radix[k], L = p->fft_per_block[k];
    if (!p->self_sorting)
        return k == 0 ? 0 : (r - 1) * L / 2;
    if (k == p->n_stages - 1)
        return (r - 1) * ((L + 1) / 2);
    if (k == 0)
        return 0;
    return (r - 1) * L * (fft2_wide_mid(p->nb_blocks[k]) ? 2 : 1);
}

void
put_entry(float *e, const CFloat *w, int64_t e0, int64_t e1)
{
    e[0] = w[e0].re;
    e[1] = w[e0].re;
    e[2] = w[e1].re;
    e[3] = w[e1].re;
    e[4] = -w[e0].im;
    e[5] = w[e0].im;
    e[6] = -w[e1].im;
    e[7] = w[e1].im;
}

// Fills stage k's entries from the n-entry table; returns the floats written.
int64_t
fill_stage(const Fft2Plan *p, int k, float *e)
{
    const CFloat *w = p->twiddle_table;
    int64_t r = p->radix[k], L = p->fft_per_block[k], m = p->nb_blocks[k];
    float *start = e;
    if (stage_entry_count(p, k) == 0)
        return 0;
    if (!p->self_sorting) {
        for (int64_t j = 0; j + 1 < L; j += 2)
            for (int64_t q = 1; q < r; q++, e += ENTRY_FLOATS)
                put_entry(e, w, q * j * m, q * (j + 1) * m);
    } else if (k < p->n_stages - 1) {
        int64_t j = 0;
        if (FFT2_QUAD_TWIDDLES && m == 2) {
            for (; j + 1 < L; j += 2) {
                for (int64_t q = 1; q < r; q++, e += 2 * ENTRY_FLOATS) {
                    float a[ENTRY_FLOATS], b[ENTRY_FLOATS];
                    put_entry(a, w, q * j * m, q * j * m);
                    put_entry(b, w, q * (j + 1) * m, q * (j + 1) * m);
                    memcpy(e, a, 4 * sizeof(float));
                    memcpy(e + 4, b, 4 * sizeof(float));
                    memcpy(e + 8, a + 4, 4 * sizeof(float));
                    memcpy(e + 12, b + 4, 4 * sizeof(float));
                }
            }
        }
        if (fft2_wide_mid(m)) {
            for (; j < L; j++) {
                for (int64_t q = 1; q < r; q++, e += 2 * ENTRY_FLOATS) {
                    float a[ENTRY_FLOATS];
                    put_entry(a, w, q * j * m, q * j * m);
                    memcpy(e, a, 4 * sizeof(float));
                    memcpy(e + 4, a, 4 * sizeof(float));
                    memcpy(e + 8, a + 4, 4 * sizeof(float));
                    memcpy(e + 12, a + 4, 4 * sizeof(float));
                }
            }
        }
        for (; j < L; j++)
            for (int64_t q = 1; q < r; q++, e += ENTRY_FLOATS)
                put_entry(e, w, q * j * m, q * j * m);
    } else {
        int64_t j = 0;
        if (FFT2_QUAD_TWIDDLES) {
            for (; j + 3 < L; j += 4) {
                for (int64_t q = 1; q < r; q++, e += 2 * ENTRY_FLOATS) {
                    float a[ENTRY_FLOATS], b[ENTRY_FLOATS];
                    put_entry(a, w, q * j, q * (j + 1));
                    put_entry(b, w, q * (j + 2), q * (j + 3));
                    memcpy(e, a, 4 * sizeof(float));
                    memcpy(e + 4, b, 4 * sizeof(float));
                    memcpy(e + 8, a + 4, 4 * sizeof(float));
                    memcpy(e + 12, b + 4, 4 * sizeof(float));
                }
            }
        }
        for (; j < L; j += 2) {
            int64_t j1 = j + 1 < L ? j + 1 : L - 1;
            for (int64_t q = 1; q < r; q++, e += ENTRY_FLOATS)
                put_entry(e, w, q * j, q * j1);
        }
    }
    return e - start;
}

template <class P>
void
fill_perm(const Fft2Plan *p, P *perm)
{
    int K = p->n_stages;
    // weight[k] = r_(k+1) ... r_(K-1)
    int64_t weight[FFT2_MAX_STAGES];
    int64_t w = 1;
    for (int k = K - 1; k >= 0; k--) {
        weight[k] = w;
        w *= p->radix[k];
    }
    for (int64_t i = 0; i < p->n; i++) {
        int64_t rest = i, b = 0;
        for (int k = 0; k < K; k++) {
            b += (rest % p->radix[k]) * weight[k];
            rest /= p->radix[k];
        }
        perm[b] = (P)i;
    }
}

} // namespace

void
fft2_plan_set_codelets(Fft2Plan *p, const Fft2CodeletTable *tables, bool half_bw_fs)
{
    int K = p->n_stages;
    for (int dir = 0; dir < 2; dir++) {
        for (int k = 0; k < K; k++) {
            int c = radix_code(p->radix[k]) + 7 * dir;
            if (!p->self_sorting) {
                if (k == 0) {
                    p->dit_codelet[dir][k] = tables[FFT2_FAM_INPLACE_FIRST][c];
                    p->dif_codelet[dir][k] = tables[FFT2_FAM_INPLACE_FIRST][c];
                } else {
                    p->dit_codelet[dir][k] = tables[FFT2_FAM_DIT][c];
                    p->dif_codelet[dir][k] = tables[FFT2_FAM_DIF][c];
                }
            } else if (k == K - 1) {
                p->dif_codelet[dir][k] =
                        tables[half_bw_fs ? FFT2_FAM_SS_LAST_HBW : FFT2_FAM_SS_LAST][c];
            } else if (k == 0) {
                p->dif_codelet[dir][k] =
                        tables[half_bw_fs ? FFT2_FAM_SS_FIRST_HBW : FFT2_FAM_SS_FIRST][c];
            } else {
                p->dif_codelet[dir][k] = tables[FFT2_FAM_SS_MIDDLE][c];
            }
        }
    }
}

Fft2Plan *
fft2_init(int32_t n, int flags)
{
    // n <= 0 never has a valid factorisation (and n = 0 would never run out
    // of factors 2).
    if (n <= 0 || (n & 1))
        return nullptr;
    if (n >= 0x10000)
        flags |= FFT2_PERM32;
    bool self_sorting = (flags & FFT2_SELF_SORTING) != 0;
    bool half_bw_fs = (flags & FFT2_HALF_BW_FS) != 0;
    if (!self_sorting)
        TVK_ASSERT(!half_bw_fs);

    Fft2Plan *p = tvk_new<Fft2Plan>();
    if (!p)
        return nullptr;
    p->n = n;
    p->inverse = (flags & FFT2_INVERSE) ? 1 : 0;
    p->self_sorting = self_sorting ? 1 : 0;

    // Factorisation: the power of two as one radix-2 or radix-4 stage and
    // radix-8 stages (self-sorting plans: see the radix-16 and radix-4 pair
    // rules below), then the odd primes (reversed below for self-sorting
    // plans).
    int32_t rest = n, a = 0, K = 0;
    while ((rest & 1) == 0) {
        rest >>= 1;
        a++;
    }
    int32_t eights = a / 3;
    bool pure_pow2_large = rest == 1 && n > FFT2_RADIX16_POW2_MAX;
    bool rest_fits = FFT2_RADIX16_ANY_REST || (a - 4) % 3 == 0;
    if (self_sorting && a >= SS_RADIX16_MIN_BITS && n < FFT2_RADIX16_N_LIMIT && !pure_pow2_large &&
        rest_fits) {
        // The stage run first (m = 1) takes radix 16, and the b bits left
        // go to radix-8 stages, with one radix-16 stage more for b = 1
        // (mod 3), and a radix-4 stage, or from b = 8 on two radix-16
        // stages, for b = 2 (mod 3). Self-sorting order: the radix-8
        // stages, the radix-4 one, the radix-16 ones.
        int32_t b = a - 4, sixteens = 1, fours = 0;
        if (b % 3 == 1) {
            sixteens++;
            b -= 4;
        } else if (b % 3 == 2 && b >= 8) {
            sixteens += 2;
            b -= 8;
        } else if (b % 3 == 2) {
            fours = 1;
            b -= 2;
        }
        for (int i = 0; i < sixteens; i++)
            p->radix[K++] = 16;
        for (int i = 0; i < fours; i++)
            p->radix[K++] = 4;
        eights = b / 3;
    } else if (a % 3 == 1 && self_sorting && eights >= 1 && n >= SS_RADIX4_PAIR_MIN) {
        // Self-sorting plans of the larger lengths: two radix-4 stages in
        // place of the radix-2 stage and one radix-8 stage. The radix-2
        // stage would run first (m = 1) and leave m = 2 to the stage after
        // it, the two slowest stage shapes of the run.
        p->radix[K++] = 4;
        p->radix[K++] = 4;
        eights--;
    } else if (a % 3 == 1) {
        p->radix[K++] = 2;
    } else if (a % 3 == 2) {
        p->radix[K++] = 4;
    }
    for (int i = 0; i < eights; i++)
        p->radix[K++] = 8;
    for (int prime : {3, 5, 7}) {
        while (rest % prime == 0) {
            rest /= prime;
            p->radix[K++] = prime;
        }
    }
    if (rest != 1) {
        fft2_end(p);
        return nullptr;
    }
    p->n_stages = K;
    if (self_sorting) {
        for (int i = 0; i < K / 2; i++) {
            int32_t t = p->radix[i];
            p->radix[i] = p->radix[K - 1 - i];
            p->radix[K - 1 - i] = t;
        }
        // AVX2 build, from 2048 on: a radix-4 stage that would run first,
        // after radix-8 stages, runs second among the powers of two instead
        // ([8, 8, 8, 4] becomes [8, 4, 8, 8]): with the wide entries of the
        // m = 4 and 8 middle stages, 3-4% fewer instructions per transform;
        // measured 5-10% faster at 2048, within noise at 6144, slower at 256.
        if (SS_RADIX4_SECOND && n >= SS_RADIX4_PAIR_MIN && K >= 3 && p->radix[K - 1] == 4 &&
            p->radix[K - 2] == 8) {
            int first = 0;
            while (p->radix[first] % 2 != 0)
                first++;
            for (int i = K - 1; i > first + 1; i--)
                p->radix[i] = p->radix[i - 1];
            p->radix[first + 1] = 4;
        }
    }
    int32_t L = 1;
    for (int k = 0; k < K; k++) {
        p->fft_per_block[k] = L;
        p->nb_blocks[k] = n / (L * p->radix[k]);
        if (self_sorting)
            p->stride[k] = n / p->radix[k];
        L *= p->radix[k];
    }
    if (half_bw_fs) {
        int32_t fft_per_block = p->fft_per_block[K - 1];
        int32_t nb_blocks = p->nb_blocks[0];
        TVK_ASSERT((fft_per_block & (VEC_LEN - 1)) == 0);
        TVK_ASSERT((nb_blocks & (VEC_LEN - 1)) == 0);
    }

    p->twiddle_table = static_cast<CFloat *>(tvk_malloc((size_t)n * sizeof(CFloat)));
    if (!p->twiddle_table) {
        fft2_end(p);
        return nullptr;
    }
    double step = 2.0 * M_PI / (double)n;
    for (int32_t k = 0; k < n; k++) {
        double th = (double)k * step;
        p->twiddle_table[k].re = (float)cos(th);
        p->twiddle_table[k].im = (float)sin(th);
    }

    int64_t entries = 0;
    for (int k = 0; k < K; k++)
        entries += stage_entry_count(p, k);
    // At least one entry so that the block exists even without twiddles.
    size_t bytes = (size_t)(entries > 0 ? entries : 1) * ENTRY_FLOATS * sizeof(float);
    p->stage_twiddles = static_cast<float *>(tvk_malloc(bytes));
    if (!p->stage_twiddles) {
        fft2_end(p);
        return nullptr;
    }
    float *e = p->stage_twiddles;
    for (int k = 0; k < K; k++) {
        p->twiddles[k] = e;
        e += fill_stage(p, k, e);
    }

    fft2_plan_set_codelets(p, fft2_codelets, half_bw_fs);

    if (!self_sorting) {
        if (flags & FFT2_PERM32) {
            p->perm32 = static_cast<uint32_t *>(tvk_malloc((size_t)n * sizeof(uint32_t)));
            if (!p->perm32) {
                fft2_end(p);
                return nullptr;
            }
            fill_perm(p, p->perm32);
        } else {
            p->perm16 = static_cast<uint16_t *>(tvk_malloc((size_t)n * sizeof(uint16_t)));
            if (!p->perm16) {
                fft2_end(p);
                return nullptr;
            }
            fill_perm(p, p->perm16);
        }
    }

    tvk_free(p->twiddle_table);
    p->twiddle_table = nullptr;
    return p;
}

void
fft2_end(Fft2Plan *p)
{
    TVK_ASSERT(p != nullptr);
    tvk_free(p->perm16);
    tvk_free(p->perm32);
    tvk_free(p->stage_twiddles);
    tvk_free(p->twiddle_table);
    tvk_free(p);
}

void
fft2_exec(const Fft2Plan *p, CFloat *dst, CFloat *src, CFloat *tmp, int dir)
{
    int d = (p->inverse ^ dir) & 1;
    int K = p->n_stages;
    // The stages go back and forth between dst and the scratch buffer (tmp,
    // or src without it), stage 1 writing dst, and stage 0 runs in place on
    // dst (the stage-0 codelets allow it): it works on data still in the
    // cache, and the run touches the fewest buffers. The first stage reads
    // src; with tmp src is only read. Without tmp and with an odd K the
    // first stage cannot write src, so it writes dst and stage 0 writes dst
    // from src instead.
    float *fdst = &dst->re;
    float *other = tmp ? &tmp->re : &src->re;
    const float *in = &src->re;
    float *out = (tmp && (K & 1)) ? other : fdst;
    for (int k = K - 1; k >= 0; k--) {
        if (k == 0)
            out = fdst;
        p->dif_codelet[d][k](p, out, p->fft_per_block[k], p->nb_blocks[k], p->radix[k],
                             p->twiddles[k], in, p->stride[k]);
        in = out;
        out = (out == fdst) ? other : fdst;
    }
}

void
fft2_exec_dit(const Fft2Plan *p, CFloat *data, int dir)
{
    int d = (p->inverse ^ dir) & 1;
    float *f = &data->re;
    for (int k = 0; k < p->n_stages; k++)
        p->dit_codelet[d][k](p, f, p->nb_blocks[k], p->fft_per_block[k], p->radix[k],
                             p->twiddles[k], nullptr, 0);
}

void
fft2_exec_dif(const Fft2Plan *p, CFloat *data, int dir)
{
    int d = (p->inverse ^ dir) & 1;
    float *f = &data->re;
    for (int k = p->n_stages - 1; k >= 0; k--)
        p->dif_codelet[d][k](p, f, p->nb_blocks[k], p->fft_per_block[k], p->radix[k],
                             p->twiddles[k], nullptr, 0);
}

void
fft2_permute(const Fft2Plan *p, CFloat *dst, const CFloat *src)
{
    int32_t n = p->n;
    if (p->perm32) {
        const uint32_t *perm = p->perm32;
        for (int32_t i = 0; i < n; i++)
            dst[perm[i]] = src[i];
    } else {
        const uint16_t *perm = p->perm16;
        for (int32_t i = 0; i < n; i++)
            dst[perm[i]] = src[i];
    }
}

const uint16_t *
fft2_get_perm16(const Fft2Plan *p)
{
    return p->perm16;
}

const uint32_t *
fft2_get_perm32(const Fft2Plan *p)
{
    return p->perm32;
}
