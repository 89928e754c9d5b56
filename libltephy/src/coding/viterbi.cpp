// 64-state Viterbi decoder of the tail-biting convolutional code.
//
// State s holds the last six inputs, bit 0 the most recent. Butterfly i joins
// predecessors i and i + 32 to successors 2i (input 0) and 2i + 1 (input 1);
// every generator taps both the input and the oldest bit, so the four branch
// labels of a butterfly are BM and -BM. Metrics are 8-bit, saturating, lower
// is better, normalised by state 0 after every step.
#include "kernels_ref.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/conv.h"

#include <immintrin.h>
#include <string.h>

namespace
{

constexpr int NSTATES = 64;
constexpr int PRE_RUN = 16;    // steps before the block
constexpr int POST_RUN = 46;   // steps after it
constexpr int TRACE_SKIP = 40; // traceback steps whose bits are discarded

// Generators with bit j tapping c(k - j) (133, 171, 165 octal reversed).
constexpr unsigned VIT_G[3] = {0155, 0117, 0127};

// bm[g][y + 7][i] = e_g(i) ? -y : y, e_g(i) the output of generator g for
// predecessor i and input 0.
alignas(16) int8_t viterbi_bm[3][15][32];

inline const int8_t *
bm_row(int g, int8_t y)
{
    return viterbi_bm[g][y + 7];
}

inline int8_t
sat8(int v)
{
    return (int8_t)(v > 127 ? 127 : v < -128 ? -128 : v);
}

} // namespace

void
lte_viterbi_init(void)
{
    for (int g = 0; g < 3; g++)
        for (int y = -7; y <= 7; y++)
            for (unsigned i = 0; i < 32; i++) {
                const int e = __builtin_popcount((i << 1) & VIT_G[g]) & 1;
                viterbi_bm[g][y + 7][i] = (int8_t)(e ? -y : y);
            }
}

void
lte_viterbi_acs_ref(int8_t *m, uint8_t *dec, const int8_t *groups, int nsteps)
{
    for (int t = 0; t < nsteps; t++, groups += 4, dec += NSTATES) {
        const int8_t *t0 = bm_row(0, groups[0]), *t1 = bm_row(1, groups[1]),
                     *t2 = bm_row(2, groups[2]);
        int8_t nm[NSTATES];
        for (int i = 0; i < 32; i++) {
            const int8_t bm = sat8(sat8(t0[i] + t1[i]) + t2[i]);
            const int8_t p0 = sat8(m[i] + bm), p1 = sat8(m[i + 32] - bm);
            const int8_t q0 = sat8(m[i] - bm), q1 = sat8(m[i + 32] + bm);
            nm[2 * i] = p1 <= p0 ? p1 : p0;
            nm[2 * i + 1] = q1 <= q0 ? q1 : q0;
            dec[i] = p1 <= p0 ? 0xFF : 0;
            dec[i + 32] = q1 <= q0 ? 0xFF : 0;
        }
        const int8_t n0 = nm[0];
        for (int s = 0; s < NSTATES; s++)
            m[s] = sat8(nm[s] - n0);
    }
}

void
lte_viterbi_acs(int8_t *m, uint8_t *dec, const int8_t *groups, int nsteps)
{
    __m128i mv[4];
    for (int j = 0; j < 4; j++)
        mv[j] = _mm_loadu_si128((const __m128i *)(m + 16 * j));
    const __m128i ones = _mm_set1_epi8(-1), zero = _mm_setzero_si128();
    for (int t = 0; t < nsteps; t++, groups += 4, dec += NSTATES) {
        const int8_t *t0 = bm_row(0, groups[0]), *t1 = bm_row(1, groups[1]),
                     *t2 = bm_row(2, groups[2]);
        __m128i nm[4];
        for (int h = 0; h < 2; h++) {
            const __m128i bm =
                    _mm_adds_epi8(_mm_adds_epi8(_mm_load_si128((const __m128i *)(t0 + 16 * h)),
                                                _mm_load_si128((const __m128i *)(t1 + 16 * h))),
                                  _mm_load_si128((const __m128i *)(t2 + 16 * h)));
            const __m128i lo = mv[h], hi = mv[h + 2];
            const __m128i p0 = _mm_adds_epi8(lo, bm), p1 = _mm_subs_epi8(hi, bm);
            const __m128i q0 = _mm_subs_epi8(lo, bm), q1 = _mm_adds_epi8(hi, bm);
            const __m128i even = _mm_min_epi8(p0, p1), odd = _mm_min_epi8(q0, q1);
            // On equal metrics the path from i + 32 wins.
            _mm_storeu_si128((__m128i *)(dec + 16 * h),
                             _mm_xor_si128(_mm_cmpgt_epi8(p1, p0), ones));
            _mm_storeu_si128((__m128i *)(dec + 32 + 16 * h),
                             _mm_xor_si128(_mm_cmpgt_epi8(q1, q0), ones));
            nm[2 * h] = _mm_unpacklo_epi8(even, odd);
            nm[2 * h + 1] = _mm_unpackhi_epi8(even, odd);
        }
        const __m128i n0 = _mm_shuffle_epi8(nm[0], zero);
        for (int j = 0; j < 4; j++)
            mv[j] = _mm_subs_epi8(nm[j], n0);
    }
    for (int j = 0; j < 4; j++)
        _mm_storeu_si128((__m128i *)(m + 16 * j), mv[j]);
}

int
lte_viterbi_traceback(uint8_t *out, const uint8_t *dec, int n, int state)
{
    if (out && n > 0)
        memset(out, 0, (size_t)((n + 7) / 8));
    unsigned s = (unsigned)state & 63;
    for (int t = n - 1; t >= 0; t--) {
        const unsigned d = dec[NSTATES * t + (s >> 1) + 32 * (s & 1)] ? 1 : 0;
        if (out && d)
            out[t >> 3] |= (uint8_t)(0x80 >> (t & 7));
        s = (s >> 1) | (d << 5);
    }
    return (int)s;
}

void
lte_viterbi_decode(uint8_t *out, const int8_t *groups, int k)
{
    TVK_ASSERT(k >= 1);
    const int steps = k + PRE_RUN + POST_RUN;
    uint8_t *mem = static_cast<uint8_t *>(tvk_malloc((size_t)steps * (NSTATES + 4)));
    TVK_ASSERT(mem != nullptr);
    uint8_t *dec = mem;
    int8_t *ext = reinterpret_cast<int8_t *>(mem + (size_t)steps * NSTATES);
    // The block read cyclically from position K - 16 (mod K).
    int pos = ((k - PRE_RUN) % k + k) % k;
    for (int t = 0; t < steps; t++) {
        memcpy(ext + 4 * t, groups + 4 * pos, 4);
        if (++pos == k)
            pos = 0;
    }
    int8_t metrics[NSTATES] = {};
    lte_viterbi_acs(metrics, dec, ext, steps);
    // The last 40 rows only settle the state after step K + 21; the K rows
    // before them decide the inputs of steps 16 .. K + 15, positions 0 .. K - 1.
    const int s = lte_viterbi_traceback(nullptr, dec + (size_t)(k + 22) * NSTATES, TRACE_SKIP, 0);
    lte_viterbi_traceback(out, dec + (size_t)22 * NSTATES, k, s);
    tvk_free(mem);
}
