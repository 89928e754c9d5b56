// NR LDPC segmentation, lifting sizes and encoder (TS 38.212 5.2.2, 5.3.2).
#include "libltephy/ldpc.h"

#include "coding/ldpc_tables.h"
#include "simd/i8.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "razovi/sigutil.h"

#include <string.h>

// Declared extern in the header: constexpr here keeps the external name and
// lets the lifting table below be computed from it at compile time.
constexpr uint8_t ldpc_lifting_sets[8][2] = {{2, 7}, {3, 7},  {5, 6},  {7, 5},
                                             {9, 5}, {11, 5}, {13, 4}, {15, 4}};

namespace
{
// Entry n: the smallest lifting size Zc >= n as (j << 3) | ils; entry 0 unused.
constexpr struct LiftingTable {
    uint8_t v[385];
    constexpr LiftingTable() : v{}
    {
        for (int n = 1; n <= 384; n++) {
            int best = 385, code = 0;
            for (int ils = 0; ils < 8; ils++)
                for (int j = 0; j <= ldpc_lifting_sets[ils][1]; j++) {
                    const int z = ldpc_lifting_sets[ils][0] << j;
                    if (z >= n && z < best) {
                        best = z;
                        code = (j << 3) | ils;
                    }
                }
            v[n] = (uint8_t)code;
        }
    }
} lifting_table;
static_assert(lifting_table.v[1] == 0 && lifting_table.v[384] == (7 << 3 | 1),
              "Zc = 2 for n = 1, Zc = 3 << 7 for n = 384");
} // namespace

// The constant table, laid out entry by entry from the computation above
// (constant-initialised: no code runs at start-up).
#define LT8(i)                                                                                  \
    lifting_table.v[i], lifting_table.v[i + 1], lifting_table.v[i + 2], lifting_table.v[i + 3], \
            lifting_table.v[i + 4], lifting_table.v[i + 5], lifting_table.v[i + 6],             \
            lifting_table.v[i + 7]
#define LT64(i) \
    LT8(i), LT8(i + 8), LT8(i + 16), LT8(i + 24), LT8(i + 32), LT8(i + 40), LT8(i + 48), LT8(i + 56)
const uint8_t ldpc_lifting_table[385] = {LT64(0),   LT64(64),  LT64(128),           LT64(192),
                                         LT64(256), LT64(320), lifting_table.v[384]};
#undef LT64
#undef LT8
const uint8_t ldpc_k0_num[2][4] = {{0, 17, 33, 56}, {0, 13, 25, 43}};

namespace
{

constexpr int MAX_ZC = 384;

int16_t core_inv[2][8][4][4][2];

const LdpcBaseGraph base_graphs[2] = {
        {46, 68, ldpc_bg1_entries, 316, ldpc_bg1_row_degree, ldpc_bg1_info_degree,
         &core_inv[0][0][0][0][0]},
        {42, 52, ldpc_bg2_entries, 197, ldpc_bg2_row_degree, ldpc_bg2_info_degree,
         &core_inv[1][0][0][0][0]},
};

// The word encoding shift v (0 <= v < the set's largest Zc).
int16_t
encode_shift(int v, int ils)
{
    const int a = ldpc_lifting_sets[ils][0];
    return (int16_t)((v % a) | ((v / a) << 4));
}

int
decode_full(uint16_t h, int ils)
{
    return (h & 15) + ldpc_lifting_sets[ils][0] * (h >> 4);
}

// Closed-form solution of the four core rows. The first parity column meets
// three of rows 0..3; two of its shifts are equal and cancel in the sum of
// the four rows, leaving p0 = rot(lambda0 ^ .. ^ lambda3, -t) with t the
// third. Then (BG1) p1 from row 0, p3 from row 3, p2 = lambda2 ^ p3, or
// (BG2) p1 from row 0, p2 = lambda1 ^ p1, p3 from row 3.
void
core_inv_build(int bg)
{
    const LdpcBaseGraph *g = &base_graphs[bg];
    const int kb = g->n_cols - g->n_rows;
    for (int ils = 0; ils < 8; ils++) {
        const int zmax = ldpc_lifting_sets[ils][0] << ldpc_lifting_sets[ils][1];
        int s[4] = {-1, -1, -1, -1};
        int e = 0;
        for (int r = 0; r < 4; r++) {
            for (int q = 0; q < g->row_degree[r]; q++)
                if (g->entries[e + q][0] == kb)
                    s[r] = decode_full(g->entries[e + q][1 + ils], ils);
            e += g->row_degree[r];
        }
        int three[3], n = 0;
        for (int r = 0; r < 4; r++)
            if (s[r] >= 0)
                three[n++] = s[r];
        TVK_ASSERT(n == 3);
        const int t = three[0] == three[1] ? three[2] : three[0] == three[2] ? three[1] : three[0];
        auto rel = [&](int v) { return encode_shift(((v - t) % zmax + zmax) % zmax, ils); };
        int16_t(*ci)[4][2] = core_inv[bg][ils];
        for (int k = 0; k < 4; k++)
            for (int m = 0; m < 4; m++)
                ci[k][m][0] = ci[k][m][1] = -1;
        // Pairs (direct lambda_m, rotated lambda sum) per parity block.
        const int s_row0 = s[0], s_row3 = s[3];
        for (int m = 0; m < 4; m++) {
            ci[0][m][0] = rel(0);
            ci[1][m][0] = rel(s_row0);
            ci[bg == 0 ? 3 : 3][m][0] = rel(s_row3);
            ci[2][m][0] = bg == 0 ? rel(s_row3) : rel(s_row0);
        }
        ci[1][0][1] = 0; // p1 = lambda0 ^ ...
        ci[3][3][1] = 0; // p3 = lambda3 ^ ...
        if (bg == 0) {
            ci[2][2][1] = 0; // p2 = lambda2 ^ lambda3 ^ ...
            ci[2][3][1] = 0;
        } else {
            ci[2][0][1] = 0; // p2 = lambda1 ^ lambda0 ^ ...
            ci[2][1][1] = 0;
        }
    }
}

inline int
zc_of(int ils, int j)
{
    TVK_ASSERT(ils >= 0 && ils < 8 && j >= 0 && j <= ldpc_lifting_sets[ils][1]);
    return ldpc_lifting_sets[ils][0] << j;
}

} // namespace

void
ldpc_lifting_table_init(void)
{
    core_inv_build(0);
    core_inv_build(1);
}

const LdpcBaseGraph *
ldpc_get_base_graph(int bg)
{
    TVK_ASSERT(bg == 0 || bg == 1);
    return &base_graphs[bg];
}

void
nr_tb_get_block_info(NrTbBlockInfo *info, int a, int bg)
{
    TVK_ASSERT(a >= 0 && (bg == 0 || bg == 1));
    info->tb_crc16 = a <= 478;
    info->B = a + (info->tb_crc16 ? 2 : 3);
    const int kcb = bg == 0 ? 1056 : 480;
    int c = 1, b1 = info->B;
    if (info->B > kcb) {
        c = (info->B + kcb - 3 - 1) / (kcb - 3);
        b1 = info->B + 3 * c;
    }
    b1 *= 8;
    const int C = c;
    TVK_ASSERT((b1 % (8 * C)) == 0);
    info->C = c;
    info->cb_bytes = b1 / 8 / c;
    int kb = 22;
    if (bg == 1)
        kb = info->B > 80 ? 10 : info->B > 70 ? 9 : info->B > 24 ? 8 : 6;
    const int n = (8 * info->cb_bytes + kb - 1) / kb;
    TVK_ASSERT(n >= 1 && n <= MAX_ZC);
    const int e = ldpc_lifting_table[n];
    info->ils = e & 7;
    info->j = e >> 3;
    const LdpcBaseGraph *g = &base_graphs[bg];
    info->K = (g->n_cols - g->n_rows) * (ldpc_lifting_sets[info->ils][0] << info->j);
}

void
ldpc_xor_rotated(uint8_t *acc, const uint8_t *src, int zc, int p)
{
    xor_bytes(acc, acc, src + p, (uint32_t)(zc - p));
    if (p)
        xor_bytes(acc + zc - p, acc + zc - p, src, (uint32_t)p);
}

namespace
{

using namespace simd::i8;

constexpr int MAX_RUNS = 20; // the largest row degree (19) plus one

// Blocks of Zc bytes doubled (x then x again), so that a rotation rot(x, P)
// is the single run starting at byte P of the copy.
void
double_blocks(uint8_t *dbl, const uint8_t *src, int n, int zc)
{
    for (int c = 0; c < n; c++) {
        uint8_t *d = dbl + (size_t)c * 2 * zc;
        memcpy(d, src + (size_t)c * zc, (size_t)zc);
        memcpy(d + zc, src + (size_t)c * zc, (size_t)zc);
    }
}

// dst[0..zc) = XOR of the n runs src[t][0..zc): one vector of every run at a
// time, summed in a register, so that nothing is stored before the sum is
// complete (no reloads of a partly rewritten accumulator).
void
xor_runs(uint8_t *dst, const uint8_t *const *src, int n, int zc)
{
    int k = 0;
    for (; k + W <= zc; k += W) {
        V acc = v_zero();
        for (int t = 0; t < n; t++)
            acc = v_xor(acc, v_loadu(src[t] + k));
        v_storeu(dst + k, acc);
    }
    for (; k < zc; k++) {
        uint8_t x = 0;
        for (int t = 0; t < n; t++)
            x ^= src[t][k];
        dst[k] = x;
    }
}

} // namespace

void
ldpc_enc_row_sums(const LdpcBaseGraph *g, uint8_t *lambda, const uint8_t *cw, int ils, int j,
                  int n_par)
{
    const int zc = zc_of(ils, j);
    const int kb = g->n_cols - g->n_rows;
    const size_t stride = (size_t)(2 * zc);
    uint8_t *dbl = static_cast<uint8_t *>(tvk_malloc(stride * kb));
    TVK_ASSERT(dbl != nullptr);
    double_blocks(dbl, cw, kb, zc);
    const uint8_t *runs[MAX_RUNS];
    int e = 0;
    for (int r = 0; r < n_par; r++) {
        const int d = g->info_degree[r];
        for (int q = 0; q < d; q++) {
            const uint16_t *ent = g->entries[e + q];
            runs[q] = dbl + ent[0] * stride + ldpc_shift(ent[1 + ils], ils, j);
        }
        if (d)
            xor_runs(lambda + r * zc, runs, d, zc);
        else
            memset(lambda + r * zc, 0, (size_t)zc);
        e += g->row_degree[r];
    }
    tvk_free(dbl);
}

void
ldpc_enc_parity(const LdpcBaseGraph *g, uint8_t *par, const uint8_t *lambda, int ils, int j,
                int n_par)
{
    const int zc = zc_of(ils, j);
    const size_t stride = (size_t)(2 * zc);
    uint8_t *dbl = static_cast<uint8_t *>(tvk_malloc(stride * 4));
    TVK_ASSERT(dbl != nullptr);
    const uint8_t *runs[MAX_RUNS];
    const int16_t(*ci)[4][2] = reinterpret_cast<const int16_t(*)[4][2]>(g->core_inv + ils * 32);
    double_blocks(dbl, lambda, 4, zc);
    for (int k = 0; k < 4; k++) {
        int n = 0;
        for (int m = 0; m < 4; m++)
            for (int q = 0; q < 2; q++)
                if (ci[k][m][q] >= 0)
                    runs[n++] = dbl + m * stride + ldpc_shift((uint16_t)ci[k][m][q], ils, j);
        if (n)
            xor_runs(par + k * zc, runs, n, zc);
        else
            memset(par + k * zc, 0, (size_t)zc);
    }
    if (n_par > 4) {
        const int kb = g->n_cols - g->n_rows;
        double_blocks(dbl, par, 4, zc);
        int e = 0;
        for (int r = 0; r < 4; r++)
            e += g->row_degree[r];
        for (int r = 4; r < n_par; r++) {
            int n = 0;
            runs[n++] = lambda + r * zc;
            for (int q = g->info_degree[r]; q < g->row_degree[r] - 1; q++) {
                const uint16_t *ent = g->entries[e + q];
                runs[n++] = dbl + (ent[0] - kb) * stride + ldpc_shift(ent[1 + ils], ils, j);
            }
            xor_runs(par + r * zc, runs, n, zc);
            e += g->row_degree[r];
        }
    }
    tvk_free(dbl);
}

void
ldpc_encode(uint8_t *cw, int bg, int ils, int j, int n_par)
{
    const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
    TVK_ASSERT(n_par >= 4 && n_par <= g->n_rows);
    const int zc = zc_of(ils, j);
    uint8_t *lambda = static_cast<uint8_t *>(tvk_malloc((size_t)(n_par * zc)));
    TVK_ASSERT(lambda != nullptr);
    ldpc_enc_row_sums(g, lambda, cw, ils, j, n_par);
    ldpc_enc_parity(g, cw + (g->n_cols - g->n_rows) * zc, lambda, ils, j, n_par);
    tvk_free(lambda);
}
