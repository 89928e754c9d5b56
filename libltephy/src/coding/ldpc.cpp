// NR LDPC segmentation, lifting sizes and encoder (TS 38.212 5.2.2, 5.3.2).
#include "libltephy/ldpc.h"

#include "coding/ldpc_tables.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "razovi/sigutil.h"

#include <string.h>

const uint8_t ldpc_lifting_sets[8][2] = {{2, 7}, {3, 7},  {5, 6},  {7, 5},
                                         {9, 5}, {11, 5}, {13, 4}, {15, 4}};
uint8_t ldpc_lifting_table[385];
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
    for (int n = 1; n <= MAX_ZC; n++) {
        int best = MAX_ZC + 1, code = 0;
        for (int ils = 0; ils < 8; ils++)
            for (int j = 0; j <= ldpc_lifting_sets[ils][1]; j++) {
                const int z = ldpc_lifting_sets[ils][0] << j;
                if (z >= n && z < best) {
                    best = z;
                    code = (j << 3) | ils;
                }
            }
        ldpc_lifting_table[n] = (uint8_t)code;
    }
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

void
ldpc_enc_row_sums(const LdpcBaseGraph *g, uint8_t *lambda, const uint8_t *cw, int ils, int j,
                  int n_par)
{
    const int zc = zc_of(ils, j);
    int e = 0;
    for (int r = 0; r < n_par; r++) {
        uint8_t *acc = lambda + r * zc;
        memset(acc, 0, (size_t)zc);
        for (int q = 0; q < g->info_degree[r]; q++) {
            const uint16_t *ent = g->entries[e + q];
            ldpc_xor_rotated(acc, cw + ent[0] * zc, zc, ldpc_shift(ent[1 + ils], ils, j));
        }
        e += g->row_degree[r];
    }
}

void
ldpc_enc_parity(const LdpcBaseGraph *g, uint8_t *par, const uint8_t *lambda, int ils, int j,
                int n_par)
{
    const int zc = zc_of(ils, j);
    const int16_t(*ci)[4][2] = reinterpret_cast<const int16_t(*)[4][2]>(g->core_inv + ils * 32);
    for (int k = 0; k < 4; k++) {
        uint8_t *acc = par + k * zc;
        memset(acc, 0, (size_t)zc);
        for (int m = 0; m < 4; m++)
            for (int q = 0; q < 2; q++)
                if (ci[k][m][q] >= 0)
                    ldpc_xor_rotated(acc, lambda + m * zc, zc,
                                     ldpc_shift((uint16_t)ci[k][m][q], ils, j));
    }
    if (n_par <= 4)
        return;
    const int kb = g->n_cols - g->n_rows;
    int e = 0;
    for (int r = 0; r < 4; r++)
        e += g->row_degree[r];
    for (int r = 4; r < n_par; r++) {
        uint8_t *acc = par + r * zc;
        memcpy(acc, lambda + r * zc, (size_t)zc);
        for (int q = g->info_degree[r]; q < g->row_degree[r] - 1; q++) {
            const uint16_t *ent = g->entries[e + q];
            ldpc_xor_rotated(acc, par + (ent[0] - kb) * zc, zc, ldpc_shift(ent[1 + ils], ils, j));
        }
        e += g->row_degree[r];
    }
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
