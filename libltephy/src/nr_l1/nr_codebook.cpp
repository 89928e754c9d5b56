// Type-I single-panel codebook (TS 38.214 5.2.2.2.1).
#include "libltephy/nr_codebook.h"

#include "libcutils/assert.h"
#include "libcutils/thread.h"

#include <math.h>
#include <string.h>

extern "C" {
const uint8_t nr_csi_config_n1n2[NR_CSI_N_CONFIG][2] = {
        {2, 1}, {2, 2}, {4, 1},  {3, 2}, {6, 1}, {4, 2},  {8, 1},
        {4, 3}, {6, 2}, {12, 1}, {4, 4}, {8, 2}, {16, 1}, {1, 1},
};
}

int
nr_csi_get_config_index(int n1, int n2)
{
    for (int i = 0; i < NR_CSI_N_CONFIG; i++)
        if (nr_csi_config_n1n2[i][0] == n1 && nr_csi_config_n1n2[i][1] == n2)
            return i;
    return -1;
}

namespace
{
// Phasor lengths: the products N O of the configurations and their halves.
const int phasor_len[8] = {1, 8, 12, 16, 24, 32, 48, 64};

struct CodebookTables {
    NrCsiCodebookParams params[NR_CSI_N_CONFIG][2][8];
    CFloat phasor[8][64]; // e^(j 2 pi k / L) per length
    CFloat phi[4];        // e^(j pi n / 2)
    CFloat theta[8];      // e^(j pi p / 4)
};

CodebookTables cb_tables;
uint32_t cb_once;

const int8_t k12_r2_n1_gt_n2[4][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}};
const int8_t k12_r2_n1_eq_n2[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
const int8_t k12_r2_n1_2[2][2] = {{0, 0}, {1, 0}};
const int8_t k12_r2_n2_1[4][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
const int8_t k12_r34_n1_2[3][2] = {{1, 0}, {0, 1}, {1, 1}};
const int8_t k12_r34_n1_3[4][2] = {{1, 0}, {0, 1}, {1, 1}, {2, 0}};
const int8_t k12_r34_2_1[1][2] = {{1, 0}};
const int8_t k12_r34_4_1[3][2] = {{1, 0}, {2, 0}, {3, 0}};
const int8_t k12_r34_6_1[4][2] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
const int8_t k12_zero[4][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};

int
bit_width(int count)
{
    int w = 0;
    while ((1 << w) < count)
        w++;
    return w;
}

// Ranges of i1,1, i1,2, i1,3 and i2 (TS 38.214 Tables 5.2.2.2.1-5 to -12).
void
fill_params(NrCsiCodebookParams *p, int config, int mode, int v)
{
    memset(p, 0, sizeof(*p));
    const int n1 = nr_csi_config_n1n2[config][0], n2 = nr_csi_config_n1n2[config][1];
    const int P = 2 * n1 * n2;
    if (v > P || v > 8)
        return;
    int c11, c12, c13 = 1, c2;
    if (config == NR_CSI_CONFIG_2PORTS) {
        c11 = c12 = 1;
        c2 = v == 1 ? 4 : 2;
    } else {
        const int o1 = 4, o2 = n2 > 1 ? 4 : 1;
        const int n1o1 = n1 * o1, n2o2 = n2 * o2;
        const int8_t(*tab)[2];
        switch (v) {
        case 1:
        case 2:
            if (mode == 1) {
                c11 = n1o1;
                c12 = n2o2;
                c2 = v == 1 ? 4 : 2;
            } else {
                c11 = n1o1 / 2;
                c12 = n2 > 1 ? n2o2 / 2 : 1;
                c2 = v == 1 ? 16 : 8;
            }
            if (v == 2)
                c13 = nr_csi_k1_k2_offsets(&tab, n1, n2, 2);
            break;
        case 3:
        case 4:
            if (P < 16) {
                c11 = n1o1;
                c12 = n2o2;
                c13 = nr_csi_k1_k2_offsets(&tab, n1, n2, v);
            } else {
                c11 = n1o1 / 2;
                c12 = n2o2;
                c13 = 4;
            }
            c2 = 2;
            break;
        case 5:
        case 6:
            c11 = n1o1;
            c12 = n2 > 1 ? n2o2 : 1;
            c2 = 2;
            break;
        default: // 7, 8
            if (n2 == 1) {
                c11 = n1 == 4 ? n1o1 / 2 : n1o1;
                c12 = 1;
            } else if (n2 == 2) {
                c11 = n1o1;
                c12 = n1 == 2 ? n2o2 : n2o2 / 2;
            } else {
                c11 = n1o1 / 2;
                c12 = n2o2;
            }
            c2 = 2;
            break;
        }
    }
    p->n_i11 = (uint16_t)c11;
    p->n_i12 = (uint16_t)c12;
    p->n_i13 = (uint16_t)c13;
    p->n_i2 = (uint16_t)c2;
    p->w1 = (uint8_t)bit_width(c11);
    p->w2 = (uint8_t)bit_width(c12);
    p->w3 = (uint8_t)bit_width(c13);
    p->i1_width = (uint8_t)(p->w1 + p->w2 + p->w3);
    p->i2_width = (uint8_t)bit_width(c2);
}

void
codebook_setup(void *, void *)
{
    CodebookTables *t = &cb_tables;
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < phasor_len[i]; k++) {
            const double a = 2 * M_PI * k / phasor_len[i];
            t->phasor[i][k] = CFloat{(float)cos(a), (float)sin(a)};
        }
    for (int n = 0; n < 4; n++) {
        static const CFloat q[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        t->phi[n] = q[n];
    }
    for (int p = 0; p < 8; p++) {
        const double a = M_PI * p / 4;
        t->theta[p] = CFloat{(float)cos(a), (float)sin(a)};
    }
    for (int c = 0; c < NR_CSI_N_CONFIG; c++)
        for (int m = 0; m < 2; m++)
            for (int v = 1; v <= 8; v++)
                fill_params(&t->params[c][m][v - 1], c, m + 1, v);
}

const CodebookTables *
tables()
{
    dsu_once(&cb_once, codebook_setup, nullptr, nullptr);
    return &cb_tables;
}

// e^(j 2 pi k / len)
CFloat
phasor(const CodebookTables *t, int len, int k)
{
    int i = 0;
    while (phasor_len[i] != len)
        i++;
    k %= len;
    if (k < 0)
        k += len;
    return t->phasor[i][k];
}

CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

CFloat
cscale(CFloat a, float s)
{
    return CFloat{a.re * s, a.im * s};
}

// Element (i, j) of the DFT beam (l, m) over a grid of n1 x n2 ports with the
// periods l_len and m_len.
CFloat
beam(const CodebookTables *t, int l, int m, int i, int j, int l_len, int m_len)
{
    return cmul(phasor(t, l_len, l * i), phasor(t, m_len, m * j));
}
} // namespace

const NrCsiCodebookParams *
nr_csi_codebook_params(int n_layer, int config, int mode)
{
    TVK_ASSERT(n_layer >= 1 && n_layer <= 8 && config >= 0 && config < NR_CSI_N_CONFIG &&
               (mode == 1 || mode == 2));
    return &tables()->params[config][mode - 1][n_layer - 1];
}

int
nr_csi_k1_k2_offsets(const int8_t (**tab)[2], int n1, int n2, int n_layer)
{
    if (n_layer == 2) {
        if (n2 == 1) {
            *tab = n1 == 2 ? k12_r2_n1_2 : k12_r2_n2_1;
            return n1 == 2 ? 2 : 4;
        }
        *tab = n1 == n2 ? k12_r2_n1_eq_n2 : k12_r2_n1_gt_n2;
        return 4;
    }
    if (n_layer == 3 || n_layer == 4) {
        if (n2 > 1) {
            if (n1 == 2) {
                *tab = k12_r34_n1_2;
                return 3;
            }
            if (n1 == 3) {
                *tab = k12_r34_n1_3;
                return 4;
            }
            // 16 ports and more: i1,3 selects the phase theta, not a beam offset.
            *tab = k12_zero;
            return 4;
        }
        switch (n1) {
        case 2:
            *tab = k12_r34_2_1;
            return 1;
        case 4:
            *tab = k12_r34_4_1;
            return 3;
        case 6:
            *tab = k12_r34_6_1;
            return 4;
        default:
            TVK_ASSERT(n1 == 2 || n1 == 4 || n1 == 6);
            return 0;
        }
    }
    *tab = k12_zero;
    return 1;
}

int
nr_pmi_matrix_gen(CFloat *w, int stride, int n_layer, uint32_t i1, uint32_t i2, int config,
                  int mode)
{
    const CodebookTables *t = tables();
    TVK_ASSERT(config >= 0 && config < NR_CSI_N_CONFIG && (mode == 1 || mode == 2));
    const int n1 = nr_csi_config_n1n2[config][0], n2 = nr_csi_config_n1n2[config][1];
    const int P = 2 * n1 * n2;
    const int n_layer_max = P < 8 ? P : 8;
    TVK_ASSERT(n_layer >= 1 && n_layer <= n_layer_max);

    if (config == NR_CSI_CONFIG_2PORTS) {
        if (i1 != 0 || i2 >= (n_layer == 1 ? 4u : 2u))
            return -1;
        if (!w)
            return 0;
        const CFloat ph = t->phi[i2];
        if (n_layer == 1) {
            w[0] = CFloat{1, 0};
            w[stride] = ph;
        } else {
            const float s = (float)M_SQRT1_2;
            w[0] = CFloat{s, 0};
            w[1] = CFloat{s, 0};
            w[stride] = cscale(ph, s);
            w[stride + 1] = cscale(ph, -s);
        }
        return 0;
    }

    const NrCsiCodebookParams *p = &t->params[config][mode - 1][n_layer - 1];
    const int idx = p->i1_width - (p->w1 + p->w2 + p->w3);
    TVK_ASSERT(idx == 0);
    const uint32_t i1_1 = i1 >> (p->w2 + p->w3);
    const uint32_t i1_2 = (i1 >> p->w3) & ((1u << p->w2) - 1);
    const uint32_t i1_3 = i1 & ((1u << p->w3) - 1);
    if (i1_1 >= p->n_i11 || i1_2 >= p->n_i12 || i1_3 >= p->n_i13 || i2 >= p->n_i2)
        return -1;
    if (!w)
        return 0;

    const int o1 = 4, o2 = n2 > 1 ? 4 : 1;
    const int n1o1 = n1 * o1, n2o2 = n2 * o2, nn = n1 * n2;
    const float amp = 1.0f / sqrtf((float)n_layer);
    int l = (int)i1_1, m = (int)i1_2, n = (int)i2;
    if (n_layer <= 2 && mode == 2) {
        if (n_layer == 1) {
            if (n2 > 1) {
                l = 2 * (int)i1_1 + (int)((i2 >> 2) & 1);
                m = 2 * (int)i1_2 + (int)((i2 >> 3) & 1);
            } else {
                l = 2 * (int)i1_1 + (int)(i2 / 4);
                m = 0;
            }
            n = (int)(i2 % 4);
        } else {
            if (n2 > 1) {
                l = 2 * (int)i1_1 + (int)((i2 >> 1) & 1);
                m = 2 * (int)i1_2 + (int)(i2 / 4);
            } else {
                l = 2 * (int)i1_1 + (int)(i2 / 2);
                m = 0;
            }
            n = (int)(i2 % 2);
        }
    }
    const CFloat ph = t->phi[n & 3];

    // Beams of each column and the factor of the second polarisation.
    int bl[8], bm[8];
    CFloat pol2[8];
    const CFloat one = {1, 0}, mone = {-1, 0};
    const CFloat mph = cscale(ph, -1);

    if (n_layer == 1) {
        bl[0] = l;
        bm[0] = m;
        pol2[0] = ph;
    } else if (n_layer == 2 || (n_layer <= 4 && P < 16)) {
        const int8_t(*tab)[2];
        nr_csi_k1_k2_offsets(&tab, n1, n2, n_layer);
        const int l2 = l + tab[i1_3][0] * o1, m2 = m + tab[i1_3][1] * o2;
        static const int8_t sign[3][4] = {{1, -1, 0, 0}, {1, 1, -1, 0}, {1, 1, -1, -1}};
        for (int c = 0; c < n_layer; c++) {
            bl[c] = (c & 1) ? l2 : l;
            bm[c] = (c & 1) ? m2 : m;
            pol2[c] = sign[n_layer - 2][c] > 0 ? ph : mph;
        }
    } else if (n_layer <= 4) {
        // 16 ports and more: four blocks of N1 N2 / 2 ports, [v; theta v; phi v; phi theta v].
        const int i1_1_max = n1o1 / 2, i1_2_max = n2o2, i1_3_max = 4, i2_max = 2;
        TVK_ASSERT((int)i1_1 < i1_1_max && (int)i1_2 < i1_2_max && (int)i1_3 < i1_3_max &&
                   (int)i2 < i2_max);
        static const int8_t sg[2][3][4] = {
                {{1, -1, 1, 0}, {1, 1, -1, 0}, {1, -1, -1, 0}},
                {{1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}},
        };
        const CFloat th = t->theta[i1_3];
        const int h1 = n1 / 2, half = nn / 2;
        for (int c = 0; c < n_layer; c++) {
            CFloat f[4];
            f[0] = one;
            f[1] = cscale(th, sg[n_layer - 3][0][c]);
            f[2] = cscale(ph, sg[n_layer - 3][1][c]);
            f[3] = cscale(cmul(ph, th), sg[n_layer - 3][2][c]);
            for (int blk = 0; blk < 4; blk++)
                for (int i = 0; i < h1; i++)
                    for (int j = 0; j < n2; j++) {
                        const CFloat b = beam(t, l, m, i, j, n1o1 / 2, n2o2);
                        w[(blk * half + i * n2 + j) * stride + c] = cscale(cmul(f[blk], b), amp);
                    }
        }
        return 0;
    } else if (n_layer <= 6) {
        int lb[3], mb[3];
        lb[0] = l;
        mb[0] = m;
        if (n2 > 1) {
            lb[1] = l + o1;
            mb[1] = m;
            lb[2] = l + o1;
            mb[2] = m + o2;
        } else {
            lb[1] = l + o1;
            lb[2] = l + 2 * o1;
            mb[0] = mb[1] = mb[2] = 0;
        }
        static const int8_t col_beam[2][6] = {{0, 0, 1, 1, 2, 0}, {0, 0, 1, 1, 2, 2}};
        // Second polarisation: 1 = phi, -1 = -phi, 2 = 1, -2 = -1.
        static const int8_t col_pol[2][6] = {{1, -1, 2, -2, 2, 0}, {1, -1, 1, -1, 2, -2}};
        for (int c = 0; c < n_layer; c++) {
            const int b = col_beam[n_layer - 5][c], s = col_pol[n_layer - 5][c];
            bl[c] = lb[b];
            bm[c] = mb[b];
            pol2[c] = s == 1 ? ph : s == -1 ? mph : s == 2 ? one : mone;
        }
    } else {
        TVK_ASSERT(n_layer == 7 || n_layer == 8);
        int lb[4], mb[4];
        if (n2 == 1) {
            for (int k = 0; k < 4; k++) {
                lb[k] = l + k * o1;
                mb[k] = 0;
            }
        } else {
            lb[0] = l;
            mb[0] = m;
            lb[1] = l + o1;
            mb[1] = m;
            lb[2] = l;
            mb[2] = m + o2;
            lb[3] = l + o1;
            mb[3] = m + o2;
        }
        static const int8_t col_beam[2][8] = {{0, 0, 1, 2, 2, 3, 3, 0}, {0, 0, 1, 1, 2, 2, 3, 3}};
        static const int8_t col_pol[2][8] = {{1, -1, 1, 2, -2, 2, -2, 0},
                                             {1, -1, 1, -1, 2, -2, 2, -2}};
        for (int c = 0; c < n_layer; c++) {
            const int b = col_beam[n_layer - 7][c], s = col_pol[n_layer - 7][c];
            bl[c] = lb[b];
            bm[c] = mb[b];
            pol2[c] = s == 1 ? ph : s == -1 ? mph : s == 2 ? one : mone;
        }
    }

    for (int c = 0; c < n_layer; c++)
        for (int i = 0; i < n1; i++)
            for (int j = 0; j < n2; j++) {
                const CFloat b = cscale(beam(t, bl[c], bm[c], i, j, n1o1, n2o2), amp);
                w[(i * n2 + j) * stride + c] = b;
                w[(nn + i * n2 + j) * stride + c] = cmul(pol2[c], b);
            }
    return 0;
}
