// NR layer-1 positions and sequences (TS 38.211, TS 38.212 6.3.2.4, TS 38.213 4.1).
#include "nr_seq_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/lte_prach.h"
#include "libltephy/lte_ul_rs.h"
#include "libltephy/nr_seq.h"
#include "libltephy/pn.h"
#include "razovi/fft2.h"

#include <array>
#include <math.h>
#include <string.h>

/* ---- DFT sizes ---- */

static constexpr bool
is_2_3_5(int n)
{
    if (n <= 0)
        return false;
    for (int p : {2, 3, 5})
        while (n % p == 0)
            n /= p;
    return n == 1;
}

static constexpr std::array<int8_t, NR_N_PRB_MAX + 1>
make_dft_size_idx()
{
    std::array<int8_t, NR_N_PRB_MAX + 1> t{};
    int r = 0;
    for (int n = 0; n <= NR_N_PRB_MAX; n++)
        t[n] = is_2_3_5(n) ? (int8_t)r++ : (int8_t)-1;
    return t;
}

static constexpr std::array<int8_t, NR_N_PRB_MAX + 1> dft_size_idx = make_dft_size_idx();
static_assert(dft_size_idx[270] == NR_DFT_SIZE_COUNT - 1);
static_assert(dft_size_idx[271] == -1 && dft_size_idx[272] == -1 && dft_size_idx[275] == -1);

static constexpr std::array<int16_t, NR_DFT_SIZE_COUNT>
make_dft_sizes()
{
    std::array<int16_t, NR_DFT_SIZE_COUNT> s{};
    for (int n = 0; n <= NR_N_PRB_MAX; n++)
        if (dft_size_idx[n] >= 0)
            s[dft_size_idx[n]] = (int16_t)n;
    return s;
}

static constexpr std::array<int16_t, NR_DFT_SIZE_COUNT> dft_sizes = make_dft_sizes();

extern "C" {
const int8_t nr_dft_size_idx[NR_N_PRB_MAX + 1] = {
#define X(i)  dft_size_idx[i]
#define X8(i) X(i), X(i + 1), X(i + 2), X(i + 3), X(i + 4), X(i + 5), X(i + 6), X(i + 7)
#define X64(i) \
    X8(i), X8(i + 8), X8(i + 16), X8(i + 24), X8(i + 32), X8(i + 40), X8(i + 48), X8(i + 56)
        X64(0), X64(64), X64(128), X64(192), X8(256), X8(264), X(272), X(273), X(274), X(275),
#undef X64
#undef X8
#undef X
};
}

int
nr_get_dft_size_idx(int n_prb)
{
    if (n_prb < 0 || n_prb > NR_N_PRB_MAX)
        return -1;
    return nr_dft_size_idx[n_prb];
}

int
nr_dft_size_from_idx(int idx)
{
    TVK_ASSERT(idx >= 0 && idx < NR_DFT_SIZE_COUNT);
    return dft_sizes[idx];
}

/* ---- Long low-PAPR sequence sizes (M_ZC = 6 c) ---- */

static const uint16_t long_seq_c[NR_LONG_SEQ_COUNT] = {
        6,   8,   9,   10,  12,  14,  15,  16,  18,  20,  22,  24,  25,  26,  27,  28,
        30,  32,  34,  36,  38,  40,  42,  44,  45,  46,  48,  50,  52,  54,  56,  60,
        64,  66,  68,  72,  75,  76,  80,  81,  84,  88,  90,  92,  96,  100, 104, 108,
        112, 120, 125, 128, 132, 135, 136, 144, 150, 152, 160, 162, 168, 176, 180, 184,
        192, 200, 208, 216, 224, 225, 240, 243, 250, 256, 264, 270, 272,
};

static constexpr std::array<int8_t, 273>
make_long_seq_idx()
{
    constexpr uint16_t c[NR_LONG_SEQ_COUNT] = {
            6,   8,   9,   10,  12,  14,  15,  16,  18,  20,  22,  24,  25,  26,  27,  28,
            30,  32,  34,  36,  38,  40,  42,  44,  45,  46,  48,  50,  52,  54,  56,  60,
            64,  66,  68,  72,  75,  76,  80,  81,  84,  88,  90,  92,  96,  100, 104, 108,
            112, 120, 125, 128, 132, 135, 136, 144, 150, 152, 160, 162, 168, 176, 180, 184,
            192, 200, 208, 216, 224, 225, 240, 243, 250, 256, 264, 270, 272,
    };
    std::array<int8_t, 273> t{};
    for (auto &v : t)
        v = -1;
    for (int i = 0; i < NR_LONG_SEQ_COUNT; i++)
        t[c[i]] = (int8_t)i;
    return t;
}

static constexpr std::array<int8_t, 273> long_seq_idx = make_long_seq_idx();

int
nr_get_long_seq_idx(int c)
{
    if (c < 0 || c > 272)
        return -1;
    return long_seq_idx[c];
}

/* ---- Sequence tables ---- */

int
nr_seq_tables_init(NrSeqTables *t, int mu)
{
    memset(t, 0, sizeof(*t));
    TVK_ASSERT(mu >= 0 && mu <= 4);
    t->mu = mu;
    for (int i = 0; i < 4; i++) {
        const double a = (2 * i - 3) * M_PI / 4;
        t->qpsk[i] = CFloat{(float)cos(a), (float)sin(a)};
    }
    for (int i = 0; i < 8; i++) {
        const double a = (2 * i - 7) * M_PI / 8;
        t->psk8[i] = CFloat{(float)cos(a), (float)sin(a)};
    }
    for (int k = 0; k < 31; k++) {
        const double a = -2 * M_PI * k / 31;
        t->phase31[k] = CFloat{(float)cos(a), (float)sin(a)};
    }
    if (lte_pn_cache_init(&t->pn_cache, 140 << mu) < 0)
        goto fail;
    for (int i = 0; i < NR_LONG_SEQ_COUNT; i++) {
        const int n = lte_prev_prime(6 * long_seq_c[i]);
        t->n_zc[i] = n;
        t->zc_twiddle[i] = (CFloat *)tvk_malloc(sizeof(CFloat) * (size_t)n);
        if (!t->zc_twiddle[i])
            goto fail;
        lte_twiddle_gen(t->zc_twiddle[i], n, n, 1);
    }
    for (int i = 0; i < NR_DFT_SIZE_COUNT; i++) {
        t->dft[i] = fft2_init(6 * dft_sizes[i], FFT2_SELF_SORTING);
        if (!t->dft[i])
            goto fail;
    }
    return 0;
fail:
    nr_seq_tables_end(t);
    return -1;
}

void
nr_seq_tables_end(NrSeqTables *t)
{
    if (t->pn_cache.entries)
        lte_pn_cache_end(&t->pn_cache);
    for (int i = 0; i < NR_LONG_SEQ_COUNT; i++) {
        tvk_free(t->zc_twiddle[i]);
        t->zc_twiddle[i] = nullptr;
    }
    for (int i = 0; i < NR_DFT_SIZE_COUNT; i++) {
        if (t->dft[i])
            fft2_end(t->dft[i]);
        t->dft[i] = nullptr;
    }
}

/* ---- SS/PBCH positions ---- */

void
nr_get_ss_pbch_pos(int *first_symb, int ssb_mu, int L, int case_c)
{
    int ssb_l;
    int n = 0;
    if (ssb_mu == 0 || (ssb_mu == 1 && case_c)) {
        ssb_l = L == 4 ? 4 : 8;
        TVK_ASSERT(L == ssb_l);
        for (int k = 0; k < L / 2; k++) {
            first_symb[n++] = 2 + 14 * k;
            first_symb[n++] = 8 + 14 * k;
        }
    } else if (ssb_mu == 1) {
        ssb_l = L == 4 ? 4 : 8;
        TVK_ASSERT(L == ssb_l);
        static const int b[4] = {4, 8, 16, 20};
        for (int k = 0; k < L / 4; k++)
            for (int j = 0; j < 4; j++)
                first_symb[n++] = b[j] + 28 * k;
    } else if (ssb_mu == 3) {
        ssb_l = 64;
        TVK_ASSERT(L == ssb_l);
        static const int b[4] = {4, 8, 16, 20};
        for (int k = 0; k <= 18; k++) {
            if (k % 5 == 4)
                continue;
            for (int j = 0; j < 4; j++)
                first_symb[n++] = b[j] + 28 * k;
        }
    } else if (ssb_mu == 4) {
        ssb_l = 64;
        TVK_ASSERT(L == ssb_l);
        static const int b[8] = {8, 12, 16, 20, 32, 36, 40, 44};
        for (int k = 0; k <= 8; k++) {
            if (k == 4)
                continue;
            for (int j = 0; j < 8; j++)
                first_symb[n++] = b[j] + 56 * k;
        }
    } else {
        ssb_l = 0;
        TVK_ASSERT(L == ssb_l);
    }
}

// Calls fn(slot, first symbol, end symbol) for each slot that a transmitted
// candidate touches, in carrier symbols.
template <typename Fn>
static void
for_each_ssb_symbol(int mu, int ssb_mu, int L, int case_c, uint64_t bitmap, Fn fn)
{
    int first[64];
    nr_get_ss_pbch_pos(first, ssb_mu, L, case_c);
    for (int i = 0; i < L; i++) {
        if (!((bitmap >> i) & 1))
            continue;
        int s, e;
        if (mu >= ssb_mu) {
            s = first[i] << (mu - ssb_mu);
            e = (first[i] + 4) << (mu - ssb_mu);
        } else {
            s = first[i] >> (ssb_mu - mu);
            e = ((first[i] + 3) >> (ssb_mu - mu)) + 1;
        }
        for (int sym = s; sym < e; sym++)
            fn(sym / 14, sym % 14);
    }
}

void
nr_mark_ssb_slots(uint8_t *flags, int mu, int ssb_mu, int L, int case_c, uint64_t ssb_bitmap)
{
    const int n_slot = 5 << mu;
    memset(flags, 0, (size_t)n_slot);
    for_each_ssb_symbol(mu, ssb_mu, L, case_c, ssb_bitmap, [&](int slot, int) {
        if (slot < n_slot)
            flags[slot] = 1;
    });
}

void
nr_mark_ssb_symbols(uint16_t *masks, int mu, int ssb_mu, int L, int case_c, uint64_t ssb_bitmap)
{
    const int n_slot = 5 << mu;
    memset(masks, 0, sizeof(uint16_t) * (size_t)n_slot);
    for_each_ssb_symbol(mu, ssb_mu, L, case_c, ssb_bitmap, [&](int slot, int sym) {
        if (slot < n_slot)
            masks[slot] |= (uint16_t)(1u << sym);
    });
}

void
nr_build_ssb_symbol_map(int16_t *map, const int *first_symb, int L, uint64_t ssb_bitmap)
{
    for (int i = 0; i < L; i++)
        if ((ssb_bitmap >> i) & 1)
            nr_set_ssb_symbol_map(map, first_symb[i], i);
}

void
nr_set_ssb_symbol_map(int16_t *map, int first_symb, int ssb_index)
{
    for (int j = 0; j < 4; j++)
        map[first_symb + j] = (int16_t)(4 * ssb_index + j);
}

/* ---- DMRS and PT-RS ---- */

int
nr_get_dmrs_pos(int *symbs, int start_symb, int n_symb, int mapping_type_b, int type_a_pos,
                int add_pos, int dmrs_len, int is_pusch, int lte_crs, int freq_hopping)
{
    const int S = start_symb, N = n_symb, add = add_pos;
    int n = 0;
    if (!mapping_type_b) {
        const int l0 = type_a_pos + 2;
        TVK_ASSERT(start_symb <= l0);
        const int d = S + N;
        symbs[n++] = l0;
        if (dmrs_len == 2) {
            if (d < 10 || add == 0)
                return n;
            symbs[n++] = d > 12 ? 10 : 8;
            return n;
        }
        if (is_pusch && freq_hopping) {
            const int h = d / 2;
            if (l0 == 2 && add > 0 && h == 7)
                symbs[n++] = S + 6;
            if (d - h >= 4) {
                symbs[n++] = S + h;
                if (d - h >= 5 && add > 0)
                    symbs[n++] = S + h + 4;
            }
            return n;
        }
        if (d < 8 || add == 0)
            return n;
        if (d <= 9) {
            symbs[n++] = 7;
            return n;
        }
        if (d >= 13 || (d == 12 && add == 3)) {
            if (add == 1 && l0 == 3 && !is_pusch && lte_crs) {
                symbs[n++] = 12;
                return n;
            }
            static const int row[3][3] = {{11, 0, 0}, {7, 11, 0}, {5, 8, 11}};
            for (int i = 0; i < add; i++)
                symbs[n++] = row[add - 1][i];
            return n;
        }
        symbs[n++] = add == 1 ? 9 : 6;
        if (add >= 2)
            symbs[n++] = 9;
        return n;
    }
    symbs[n++] = S;
    if (!is_pusch) {
        if (dmrs_len == 1 && N >= 6 && add > 0)
            symbs[n++] = S + 4;
        return n;
    }
    if (dmrs_len == 2) {
        if (N < 8 || add == 0)
            return n;
        symbs[n++] = S + (N <= 9 ? 5 : N <= 11 ? 7 : 9);
        return n;
    }
    if (freq_hopping) {
        const int h = N / 2;
        if (h >= 5 && add > 0)
            symbs[n++] = S + 4;
        symbs[n++] = S + h;
        if (N - h >= 5 && add > 0)
            symbs[n++] = S + h + 4;
        return n;
    }
    if (N < 5 || add == 0)
        return n;
    if (N <= 7) {
        symbs[n++] = S + 4;
    } else if (N <= 9) {
        if (add >= 2)
            symbs[n++] = S + 3;
        symbs[n++] = S + 6;
    } else if (add == 3) {
        symbs[n++] = S + 3;
        symbs[n++] = S + 6;
        symbs[n++] = S + 9;
    } else if (N <= 11) {
        if (add == 2)
            symbs[n++] = S + 4;
        symbs[n++] = S + 8;
    } else {
        if (add == 2)
            symbs[n++] = S + 5;
        symbs[n++] = S + 10;
    }
    return n;
}

int
nr_get_n_dmrs_symbs(int start_symb, int n_symb, int mapping_type_b, int type_a_pos, int add_pos,
                    int dmrs_len, int is_pusch, int freq_hopping)
{
    int s[4];
    return dmrs_len * nr_get_dmrs_pos(s, start_symb, n_symb, mapping_type_b, type_a_pos, add_pos,
                                      dmrs_len, is_pusch, 0, freq_hopping);
}

int
nr_get_ptrs_symbs(int *symbs, int l_ptrs, int start_symb, int duration, uint16_t dmrs_mask)
{
    const int L = l_ptrs;
    int n = 0, l_ref = 0, i = 0;
    auto is_dmrs = [&](int l) {
        return l >= 0 && l < duration && ((dmrs_mask >> (start_symb + l)) & 1);
    };
    while (l_ref + i * L < duration) {
        const int lo = l_ref + (i - 1) * L + 1 > l_ref ? l_ref + (i - 1) * L + 1 : l_ref;
        int last = -1;
        for (int l = lo; l <= l_ref + i * L; l++)
            if (is_dmrs(l))
                last = l;
        if (last >= 0) {
            l_ref = last;
            i = 1;
            continue;
        }
        symbs[n++] = start_symb + l_ref + i * L;
        i++;
    }
    return n;
}

void
nr_compute_ptrs_offsets(int *offsets, int n_group, int n_samp, int n_prb)
{
    const int M = 12 * n_prb, N = n_group;
    if (n_samp == 2) {
        for (int s = 0; s < N; s++)
            offsets[s] = (2 * s + 1) * M / (2 * N) - 1;
        return;
    }
    const int n_samp_per_ptrs_group = n_samp;
    TVK_ASSERT(n_samp_per_ptrs_group == 4);
    for (int s = 0; s < N; s++) {
        if (s == 0)
            offsets[s] = 0;
        else if (s == N - 1)
            offsets[s] = M - 4;
        else
            offsets[s] = s * M / N + M / (2 * N) - 2;
    }
}

/* ---- PDCCH REG bundles ---- */

void
nr_sort_u16(uint16_t *first, uint16_t *last, int count, uint16_t *scratch)
{
    if (count <= 0)
        return;
    uint16_t *a = first;
    if (last && last != first) {
        memcpy(last, first, sizeof(uint16_t) * (size_t)count);
        a = last;
    }
    // Bottom-up merge sort; equal values keep their order.
    uint16_t *src = a, *dst = scratch;
    for (int w = 1; w < count; w *= 2) {
        for (int lo = 0; lo < count; lo += 2 * w) {
            const int mid = lo + w < count ? lo + w : count;
            const int hi = lo + 2 * w < count ? lo + 2 * w : count;
            int i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                dst[k++] = src[j] < src[i] ? src[j++] : src[i++];
            while (i < mid)
                dst[k++] = src[i++];
            while (j < hi)
                dst[k++] = src[j++];
        }
        uint16_t *t = src;
        src = dst;
        dst = t;
    }
    if (src != a)
        memcpy(a, src, sizeof(uint16_t) * (size_t)count);
}

void
nr_build_pdcch_reg_bundle(int *out, int n_bundle, int interleaved, int bundle_size, int r,
                          int shift, int x0, int count, int sort)
{
    (void)bundle_size;
    uint16_t tab_reg_tmp[48];
    uint16_t scratch[48];
#define countof(a) (int)(sizeof(a) / sizeof((a)[0]))
    if (sort)
        TVK_ASSERT(count <= countof(tab_reg_tmp));
#undef countof
    if (!interleaved) {
        for (int i = 0; i < count; i++)
            out[i] = x0 + i;
        return;
    }
    const int N = n_bundle, C = N / r, sh = shift % N;
    for (int i = 0; i < count; i++) {
        const int x = x0 + i, c = x / r, rr = x % r;
        out[i] = (rr * C + c + sh) % N;
    }
    if (!sort)
        return;
    for (int i = 0; i < count; i++)
        tab_reg_tmp[i] = (uint16_t)out[i];
    nr_sort_u16(tab_reg_tmp, nullptr, count, scratch);
    for (int i = 0; i < count; i++)
        out[i] = tab_reg_tmp[i];
}

/* ---- CSI-RS locations (TS 38.211 Table 7.4.1.5.3-1) ---- */

namespace
{
struct CsiGroup {
    uint8_t ki;     // index of the bitmap-derived k_i
    uint8_t dk;     // k' offset added to k_i
    uint8_t use_l1; // 0: l0, 1: l1
    uint8_t dl;     // l' offset
};

struct CsiRow {
    uint8_t row;    // row number of the table
    uint8_t kind;   // NR_CSI_BITMAP_*
    uint8_t cdm;    // NR_CSI_CDM_*
    uint8_t n_bits; // set bits of the frequency bitmap
    uint8_t n_group;
    CsiGroup g[16];
};

const CsiRow csi_rows[] = {
        {1, NR_CSI_BITMAP_ROW1, NR_CSI_CDM_NONE, 1, 3, {{0, 0, 0, 0}, {0, 4, 0, 0}, {0, 8, 0, 0}}},
        {2, NR_CSI_BITMAP_ROW2, NR_CSI_CDM_NONE, 1, 1, {{0, 0, 0, 0}}},
        {3, NR_CSI_BITMAP_OTHER, NR_CSI_CDM_FD2, 1, 1, {{0, 0, 0, 0}}},
        {4, NR_CSI_BITMAP_ROW4, NR_CSI_CDM_FD2, 1, 2, {{0, 0, 0, 0}, {0, 2, 0, 0}}},
        {5, NR_CSI_BITMAP_OTHER, NR_CSI_CDM_FD2, 1, 2, {{0, 0, 0, 0}, {0, 0, 0, 1}}},
        {6,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2,
         4,
         4,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}},
        {7,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2,
         2,
         4,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {1, 0, 0, 1}}},
        {8, NR_CSI_BITMAP_OTHER, NR_CSI_CDM_FD2_TD2, 2, 2, {{0, 0, 0, 0}, {1, 0, 0, 0}}},
        {9,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2,
         6,
         6,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}, {5, 0, 0, 0}}},
        {10,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2_TD2,
         3,
         3,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}},
        {11,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2,
         4,
         8,
         {{0, 0, 0, 0},
          {1, 0, 0, 0},
          {2, 0, 0, 0},
          {3, 0, 0, 0},
          {0, 0, 0, 1},
          {1, 0, 0, 1},
          {2, 0, 0, 1},
          {3, 0, 0, 1}}},
        {12,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2_TD2,
         4,
         4,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}},
        {14,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2_TD2,
         3,
         6,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 1, 0}, {2, 0, 1, 0}}},
        {15,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2_TD4,
         3,
         3,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}},
        {16,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2,
         4,
         16,
         {{0, 0, 0, 0},
          {1, 0, 0, 0},
          {2, 0, 0, 0},
          {3, 0, 0, 0},
          {0, 0, 0, 1},
          {1, 0, 0, 1},
          {2, 0, 0, 1},
          {3, 0, 0, 1},
          {0, 0, 1, 0},
          {1, 0, 1, 0},
          {2, 0, 1, 0},
          {3, 0, 1, 0},
          {0, 0, 1, 1},
          {1, 0, 1, 1},
          {2, 0, 1, 1},
          {3, 0, 1, 1}}},
        {17,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2_TD2,
         4,
         8,
         {{0, 0, 0, 0},
          {1, 0, 0, 0},
          {2, 0, 0, 0},
          {3, 0, 0, 0},
          {0, 0, 1, 0},
          {1, 0, 1, 0},
          {2, 0, 1, 0},
          {3, 0, 1, 0}}},
        {18,
         NR_CSI_BITMAP_OTHER,
         NR_CSI_CDM_FD2_TD4,
         4,
         4,
         {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}},
};

// Candidate rows (indexes into csi_rows, -1 none) per port-count code.
const int8_t csi_port_rows[8][3] = {
        {0, 1, -1},   // 1 port: rows 1, 2
        {2, -1, -1},  // 2: row 3
        {3, 4, -1},   // 4: rows 4, 5
        {5, 6, 7},    // 8: rows 6, 7, 8
        {8, 9, -1},   // 12: rows 9, 10
        {10, 11, -1}, // 16: rows 11, 12
        {12, 13, -1}, // 24: rows 14, 15 (row 13 not supported)
        {14, 15, 16}, // 32: rows 16, 17, 18
};

const uint8_t csi_n_ports[8] = {1, 2, 4, 8, 12, 16, 24, 32};
const uint8_t csi_freq_len[4] = {1, 2, 2, 2};
const uint8_t csi_time_len[4] = {1, 1, 2, 4};
const uint8_t csi_bitmap_bits[4] = {4, 12, 3, 6};
const uint8_t csi_bitmap_step[4] = {1, 1, 4, 2};
} // namespace

int
nr_get_csi_rs_k_l_mapping(NrCsiRsQuery *q, const NrCsiRsMapping *m)
{
    if (q->n_port_code > 7 || q->cdm_type > 3 || m->bitmap_kind > 3 || q->density_code > 2)
        return -1;
    int k_list[12];
    int n_bits = 0;
    for (int i = 0; i < csi_bitmap_bits[m->bitmap_kind]; i++)
        if ((m->bitmap >> i) & 1)
            k_list[n_bits++] = i * csi_bitmap_step[m->bitmap_kind];
    if (n_bits == 0)
        return -1;
    const CsiRow *row = nullptr;
    for (int c = 0; c < 3; c++) {
        const int idx = csi_port_rows[q->n_port_code][c];
        if (idx < 0)
            break;
        const CsiRow *r = &csi_rows[idx];
        if (r->kind == m->bitmap_kind && r->cdm == q->cdm_type && r->n_bits == n_bits) {
            row = r;
            break;
        }
    }
    if (!row)
        return -1;
    const int ports = csi_n_ports[q->n_port_code];
    int n_group;
    if (q->density_code == 2) {
        if (ports != 1)
            return -1;
        n_group = 3;
    } else {
        if (q->density_code == 0 && (ports == 4 || ports == 8 || ports == 12))
            return -1;
        n_group = ports / (csi_freq_len[q->cdm_type] * csi_time_len[q->cdm_type]);
    }
    if (n_group > row->n_group)
        return -1;
    for (int g = 0; g < n_group; g++) {
        const CsiGroup *cg = &row->g[g];
        const int k = k_list[cg->ki] + cg->dk;
        const int l = (cg->use_l1 ? m->l1 : m->l0) + cg->dl;
        if (l > 13)
            return -1;
        q->k[g] = (uint8_t)k;
        q->l[g] = (uint8_t)l;
    }
    q->k_l_count = (uint8_t)n_group;
    return 0;
}

int
nr_csi_rs_get_n_re_per_rb(const NrCsiRsQuery *q)
{
    return q->k_l_count * csi_freq_len[q->cdm_type & 3] * csi_time_len[q->cdm_type & 3];
}

/* ---- UCI on PUSCH (TS 38.212 6.3.2.4, TS 38.213 Tables 9.3-1, 9.3-2) ---- */

static const uint16_t beta_ack8[16] = {8,  16,  20,  25,  32,  40,  50,  64,
                                       80, 101, 127, 160, 248, 400, 640, 1008};
static const uint8_t beta_csi8[19] = {9,  10, 11, 13, 14, 16, 18,  20,  23, 25,
                                      28, 32, 40, 50, 64, 80, 101, 127, 160};
static const uint8_t alpha_pct[4] = {50, 65, 80, 100};

static int
uci_crc_len(int o)
{
    return o < 12 ? 0 : o < 20 ? 6 : 11;
}

static int64_t
ceil_div(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

static int64_t
uci_rate_term(const NrUciSizing *s, int o, int beta8)
{
    const int64_t num = (int64_t)(o + uci_crc_len(o)) * s->rate_num * beta8;
    const int64_t den = 8 * s->rate_den;
    return den > 0 ? ceil_div(num, den) : 0;
}

static int64_t
uci_limit(const NrUciSizing *s, int32_t sum_m)
{
    return ceil_div((int64_t)alpha_pct[s->scaling & 3] * sum_m, 100);
}

int
nr_uci_get_n_re_ack(const NrUciSizing *s, int o_ack)
{
    if (o_ack < 1)
        return 0;
    const int bi = s->beta_ack[o_ack <= 2 ? 0 : o_ack <= 11 ? 1 : 2];
    const int64_t a = uci_rate_term(s, o_ack, beta_ack8[bi & 15]);
    const int64_t b = uci_limit(s, s->sum_m_after_dmrs);
    return (int)(a < b ? a : b);
}

int
nr_uci_get_n_re_csi1(const NrUciSizing *s, int o_csi1, int q_ack)
{
    if (o_csi1 < 1)
        return 0;
    const int bi = s->beta_csi1[o_csi1 <= 11 ? 0 : 1];
    const int64_t a = uci_rate_term(s, o_csi1, beta_csi8[bi < 19 ? bi : 18]);
    const int64_t b = uci_limit(s, s->sum_m_all) - q_ack;
    return (int)(a < b ? a : b);
}

int
nr_uci_get_n_re_csi2(const NrUciSizing *s, int o_csi2, int q_ack, int q_csi1)
{
    if (o_csi2 < 1)
        return 0;
    const int bi = s->beta_csi2[o_csi2 <= 11 ? 0 : 1];
    const int64_t a = uci_rate_term(s, o_csi2, beta_csi8[bi < 19 ? bi : 18]);
    const int64_t b = uci_limit(s, s->sum_m_all) - q_ack - q_csi1;
    return (int)(a < b ? a : b);
}

static void
half_pair(int *p, int q)
{
    p[0] = q / 2;
    p[1] = q - q / 2;
}

void
nr_uci_split_hops(int first_symb, int end_symb, int bound_a, int bound_b, int q_ack, int q_csi1,
                  int q_csi2, const int *m_per_symb, int no_hopping, int ack_bits, int csi2_present,
                  int *ack, int *csi1, int *csi2)
{
    half_pair(ack, q_ack);
    half_pair(csi1, q_csi1);
    half_pair(csi2, q_csi2);
    if (no_hopping)
        return;
    int T = 0, H = 0;
    for (int l = first_symb; l < end_symb; l++) {
        if (l < bound_b)
            T += m_per_symb[l];
        if (l >= bound_a && l < bound_b)
            H += m_per_symb[l];
    }
    if (ack[0] > H) {
        ack[0] = H;
        ack[1] = q_ack - H;
    }
    if (csi1[0] > H) {
        csi1[0] = H;
        csi1[1] = q_csi1 - H;
    }
    const int used = ack_bits > 2 ? ack[0] : csi1[0];
    if (csi2_present) {
        const int lim = T - used;
        csi2[0] = q_csi2 / 2 < lim ? q_csi2 / 2 : lim;
    } else {
        csi2[0] = T - ack[0];
    }
    csi2[1] = q_csi2 - csi2[0];
}

void
nr_uci_split_hops_data(int first_symb, int end_symb, int bound, int q, const int *m_per_symb,
                       int no_hopping, int ack_bits, int apply, const int *ack, const int *csi1,
                       int *out)
{
    half_pair(out, q);
    if (no_hopping || !apply)
        return;
    int A = 0, B = 0;
    for (int l = first_symb; l < end_symb; l++) {
        if (l < bound)
            A += m_per_symb[l];
        else
            B += m_per_symb[l];
    }
    out[0] = A - csi1[0] - (ack_bits >= 3 ? ack[0] : 0);
    out[1] = B - csi1[1] - (ack_bits >= 3 ? ack[1] : 0);
}

/* ---- Base sequences ---- */

void
nr_gen_base_sequence_short(const NrSeqTables *t, CFloat *out, int n, int u, int v)
{
    if (n >= 6) {
        nr_gen_base_sequence_long(t, out, n, u, v);
        return;
    }
    if (n == 5) {
        for (int k = 0; k < 30; k++) {
            const int idx = (int)(((int64_t)(u + 1) * ((k + 1) * (k + 2) / 2)) % 31);
            out[k] = t->phase31[idx];
        }
        return;
    }
    const int n1 = n;
    TVK_ASSERT(n1 >= 1 && n1 <= 4);
    const int8_t *phi = n == 1   ? nr_low_papr_phi_6[u]
                        : n == 2 ? nr_low_papr_phi_12[u]
                        : n == 3 ? nr_low_papr_phi_18[u]
                                 : nr_low_papr_phi_24[u];
    for (int k = 0; k < 6 * n; k++)
        out[k] = t->qpsk[(phi[k] + 3) / 2];
}

void
nr_gen_base_sequence_long(const NrSeqTables *t, CFloat *out, int n, int u, int v)
{
    const int idx = nr_get_long_seq_idx(n);
    TVK_ASSERT(idx >= 0);
    const int64_t nzc = t->n_zc[idx];
    // q_bar = N_ZC (u + 1) / 31; q = floor(q_bar + 1/2) + v (-1)^floor(2 q_bar)
    const int64_t num = nzc * (u + 1);
    int64_t q = (2 * num + 31) / 62;
    q += ((2 * num / 31) & 1) ? -v : v;
    q %= nzc;
    if (q < 0)
        q += nzc;
    lte_zc_from_twiddle(out, (int)nzc, (int)q, t->zc_twiddle[idx]);
    for (int k = (int)nzc; k < 6 * n; k++)
        out[k] = out[k - nzc];
}

void
nr_pi2bpsk_map(const float *pair, CFloat *out, const uint8_t *bits, int count, int parity)
{
    for (int i = 0; i < count; i++) {
        const float x = pair[bits[i] & 1];
        out[i] = ((i + parity) & 1) ? CFloat{-x, x} : CFloat{x, x};
    }
}

int
nr_gen_base_sequence_type2(const NrSeqTables *t, CFloat *out, int n, int u, uint32_t c_init)
{
    (void)u;
    const int n1 = n;
    TVK_ASSERT(n1 <= NR_N_PRB_MAX);
    const int size_idx = nr_get_dft_size_idx(n);
    TVK_ASSERT(size_idx >= 0);
    if (n < 5)
        return -1;
    const int m = 6 * n;
    const float a = (float)(M_SQRT1_2 / sqrt((double)m));
    const float pair[2] = {a, -a};
    DsuStackGuard g_bits((size_t)m);
    DsuStackGuard g_x(sizeof(CFloat) * (size_t)m);
    uint8_t *bits = static_cast<uint8_t *>(g_bits.p);
    CFloat *x = static_cast<CFloat *>(g_x.p);
    lte_gen_pn_bits(bits, m, c_init);
    nr_pi2bpsk_map(pair, x, bits, m, 0);
    fft2_exec(t->dft[size_idx], out, x, nullptr, 0);
    return 0;
}

/* ---- PSS and SSS (TS 38.211 7.4.2.2, 7.4.2.3) ---- */

static void
mseq127(uint8_t *x, const uint8_t *init, int tap)
{
    memcpy(x, init, 7);
    for (int i = 0; i + 7 < 127; i++)
        x[i + 7] = x[i + tap] ^ x[i];
}

void
nr_pss_mseq_init(uint8_t *x)
{
    static const uint8_t init[7] = {0, 1, 1, 0, 1, 1, 1};
    mseq127(x, init, 4);
}

void
nr_sss_x0_init(uint8_t *x)
{
    static const uint8_t init[7] = {1, 0, 0, 0, 0, 0, 0};
    mseq127(x, init, 4);
}

void
nr_sss_x1_init(uint8_t *x)
{
    static const uint8_t init[7] = {1, 0, 0, 0, 0, 0, 0};
    mseq127(x, init, 1);
}

void
nr_pss_gen(CFloat *out, int n_id2)
{
    uint8_t x[127];
    nr_pss_mseq_init(x);
    for (int n = 0; n < 127; n++)
        out[n] = CFloat{1.0f - 2.0f * x[(n + 43 * n_id2) % 127], 0.0f};
}

void
nr_sss_gen(CFloat *out, int pci)
{
    uint8_t x0[127], x1[127];
    nr_sss_x0_init(x0);
    nr_sss_x1_init(x1);
    const int n_id1 = pci / 3, n_id2 = pci % 3;
    const int m0 = 15 * (n_id1 / 112) + 5 * n_id2, m1 = n_id1 % 112;
    for (int n = 0; n < 127; n++) {
        const int a = 1 - 2 * x0[(n + m0) % 127], b = 1 - 2 * x1[(n + m1) % 127];
        out[n] = CFloat{(float)(a * b), 0.0f};
    }
}

/* ---- Group and sequence hopping ---- */

static int
pn_bit(NrSeqTables *t, uint32_t c_init, int s)
{
    return (lte_get_pn_byte(&t->pn_cache, c_init, s >> 3) >> (s & 7)) & 1;
}

static void
hopping(NrSeqTables *t, int *u, int *v, int s, int n_id, uint32_t c_gh, uint32_t c_sh, int seq_ok,
        int mode)
{
    TVK_ASSERT(mode >= 0 && mode <= 2);
    int f_gh = 0;
    *v = 0;
    if (mode == NR_HOPPING_GROUP)
        f_gh = lte_get_pn_byte(&t->pn_cache, c_gh, s) % 30;
    else if (mode == NR_HOPPING_SEQUENCE && seq_ok)
        *v = pn_bit(t, c_sh, s);
    *u = (f_gh + n_id) % 30;
}

void
nr_pusch_dmrs_hopping(NrSeqTables *t, int *u, int *v, int slot, int symb, int n_prb, int n_id,
                      int mode)
{
    hopping(t, u, v, 14 * slot + symb, n_id, (uint32_t)(n_id / 30), (uint32_t)n_id, n_prb >= 12,
            mode);
}

void
nr_pucch_hopping(NrSeqTables *t, int *u, int *v, int slot, int hop, int n_id, int mode)
{
    hopping(t, u, v, 2 * slot + hop, n_id, (uint32_t)(n_id / 30),
            (uint32_t)(32 * (n_id / 30) + n_id % 30), 1, mode);
}

void
nr_srs_hopping(NrSeqTables *t, int *u, int *v, int slot, int symb, int m_zc, int n_id, int mode)
{
    hopping(t, u, v, 14 * slot + symb, n_id, (uint32_t)n_id, (uint32_t)n_id, m_zc >= 72, mode);
}

/* ---- PUCCH covers and DMRS of formats 3 and 4 ---- */

int
nr_pucch_occ_init(NrPucchOcc *o)
{
    memset(o, 0, sizeof(*o));
    for (int N = 1; N <= 7; N++) {
        CFloat *w = (CFloat *)tvk_malloc(sizeof(CFloat) * (size_t)(N * N));
        if (!w) {
            nr_pucch_occ_end(o);
            return -1;
        }
        for (int k = 0; k < N; k++)
            for (int n = 0; n < N; n++) {
                if (N == 4) {
                    static const int8_t wh[4][4] = {
                            {1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
                    w[k * N + n] = CFloat{(float)wh[k][n], 0.0f};
                } else {
                    const double a = 2 * M_PI * ((k * n) % N) / N;
                    w[k * N + n] = CFloat{(float)cos(a), (float)sin(a)};
                }
            }
        o->w[N - 1] = w;
    }
    return 0;
}

void
nr_pucch_occ_end(NrPucchOcc *o)
{
    for (int i = 0; i < 7; i++) {
        tvk_free(o->w[i]);
        o->w[i] = nullptr;
    }
}

int
nr_pucch34_dmrs_pos(int *out, int n_symb, int add_dmrs, int hopping)
{
    if (n_symb == 4 && !hopping) {
        out[0] = 1;
        return 1;
    }
    if (add_dmrs && n_symb >= 10) {
        static const int8_t t4[5][4] = {
                {1, 3, 6, 8}, {1, 3, 6, 9}, {1, 4, 7, 10}, {1, 4, 7, 11}, {1, 5, 8, 12}};
        for (int i = 0; i < 4; i++)
            out[i] = t4[n_symb - 10][i];
        return 4;
    }
    static const int8_t t2[11][2] = {{0, 2}, {0, 3}, {1, 4}, {1, 4}, {1, 5}, {1, 6},
                                     {2, 7}, {2, 7}, {2, 8}, {2, 9}, {3, 10}};
    TVK_ASSERT(n_symb >= 4 && n_symb <= 14);
    out[0] = t2[n_symb - 4][0];
    out[1] = t2[n_symb - 4][1];
    return 2;
}

/* ---- PRACH occasion timing ---- */

int
nr_prach_occasion_timing(int *cp_len, const PrachFormatConfig *f, int format, int prach_mu, int b,
                         int b_choice, int start_symb, int slot, int mu)
{
    const bool is_short = format >= PRACH_FMT_A1;
    const int p = is_short ? prach_mu : 0;
    // Slot start in symbols of the PRACH numerology, counted from the subframe start.
    const int64_t slot_symb = p >= mu ? (int64_t)(14 * slot) << (p - mu) : (14 * slot) >> (mu - p);
    const int64_t c = start_symb + slot_symb;
    const int64_t h = ((int64_t)137 * b * c >> p) + b * ((c > 0) + (c > (7 << p)));
    const int64_t s = (int64_t)b * ((14 * slot > (7 << mu)) + (slot > 0)) +
                      ((int64_t)137 * b * 14 * slot >> mu);
    int cp = b_choice ? f->cp2 : f->cp;
    if (is_short) {
        const int64_t seq_end = h + cp + (int64_t)f->prach_fft_len * f->n_rep;
        const int64_t half = (int64_t)960 * b;
        // The 0 and 0.5 ms instants of a subframe in the preamble, from its
        // start on: an occasion that starts on one (symbol 0 of a
        // half subframe) has the longer prefix too (TS 38.211 5.3.2).
        const int64_t first = (h + half - 1) / half;
        const int64_t last = (seq_end - 1) / half;
        if (last >= first)
            cp += (int)(b * (last - first + 1));
    }
    *cp_len = cp;
    return (int)(h - s);
}
