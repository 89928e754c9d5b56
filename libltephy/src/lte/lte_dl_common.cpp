// LTE downlink codebooks, control-region parameters, CRS/PSS/SSS sequences,
// EPDCCH maps and bandwidth parameters (TS 36.211 6, TS 36.213 7).
#include "libltephy/lte_dl_common.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/lte_seq.h"
#include "libltephy/pn.h"

#include <initializer_list>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

int
ceil_div(int a, int b)
{
    return (a + b - 1) / b;
}

// ceil(log2(x)) for x >= 1.
int
ceil_log2(long long x)
{
    int b = 0;
    while ((1LL << b) < x)
        b++;
    return b;
}
} // namespace

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

void
cmat_mul(CFloat *out, int out_stride, const CFloat *a, int a_stride, const CFloat *b, int b_stride,
         int rows, int inner, int cols)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            double re = 0, im = 0;
            for (int k = 0; k < inner; k++) {
                CFloat x = a[r * a_stride + k], y = b[k * b_stride + c];
                re += (double)x.re * y.re - (double)x.im * y.im;
                im += (double)x.re * y.im + (double)x.im * y.re;
            }
            out[r * out_stride + c] = CFloat{(float)re, (float)im};
        }
}

float
cmat_scale(CFloat *m, int stride, int rows, int cols, float factor)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            m[r * stride + c].re *= factor;
            m[r * stride + c].im *= factor;
        }
    return factor;
}

void
cvec_lerp(CFloat *out, const CFloat *a, const CFloat *b, int n, float x)
{
    for (int k = 0; k < n; k++) {
        CFloat va = a[k], vb = b[k];
        out[k] = CFloat{va.re + (vb.re - va.re) * x, va.im + (vb.im - va.im) * x};
    }
}

void
lte_layer_map(CFloat *dst, int dst_stride, const CFloat *src, int n, int v)
{
    if (v < 1 || v > 4)
        abort();
    for (int l = 0; l < v; l++) {
        CFloat *d = dst + (long)l * dst_stride;
        for (int i = 0; i < n; i++)
            d[i] = src[v * i + l];
    }
}

void
re_map_free_masks(uint16_t *out, const uint8_t *map, int n_rb)
{
    for (int rb = 0; rb < n_rb; rb++) {
        uint16_t m = 0;
        for (int j = 0; j < 12; j++)
            if (map[12 * rb + j] == 0)
                m |= (uint16_t)(1u << j);
        out[rb] = m;
    }
}

// ---------------------------------------------------------------------------
// Codebooks
// ---------------------------------------------------------------------------

void
lte_dl_gen_precode_2(CFloat *out, int stride, int layers, int idx)
{
    if (layers == 1) {
        TVK_ASSERT(idx >= 0 && idx < 4);
        static const CFloat w[4] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
        out[0] = CFloat{1, 0};
        out[stride] = w[idx];
        return;
    }
    TVK_ASSERT(layers == 2);
    TVK_ASSERT(idx >= 0 && idx < 2);
    const float a = (float)(1.0 / sqrt(2.0));
    out[0] = CFloat{a, 0};
    out[1] = CFloat{a, 0};
    if (idx == 0) {
        out[stride] = CFloat{a, 0};
        out[stride + 1] = CFloat{-a, 0};
    } else {
        out[stride] = CFloat{0, a};
        out[stride + 1] = CFloat{0, -a};
    }
}

// TS 36.211 Table 6.3.4.2.3-2: u_n as phase indexes q (u = exp(j pi q / 4))
// and the column sets for 1..4 layers (1-based column numbers).
static const uint8_t cb4_u[16][4] = {{0, 4, 4, 4}, {0, 6, 0, 2}, {0, 0, 4, 0}, {0, 2, 0, 6},
                                     {0, 5, 6, 7}, {0, 7, 2, 5}, {0, 1, 6, 3}, {0, 3, 2, 1},
                                     {0, 4, 0, 0}, {0, 6, 4, 6}, {0, 0, 0, 4}, {0, 2, 4, 2},
                                     {0, 4, 4, 0}, {0, 4, 0, 4}, {0, 0, 4, 4}, {0, 0, 0, 0}};
static const uint8_t cb4_cols[16][4][4] = {
        {{1}, {1, 4}, {1, 2, 4}, {1, 2, 3, 4}}, {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}},
        {{1}, {1, 2}, {1, 2, 3}, {3, 2, 1, 4}}, {{1}, {1, 2}, {1, 2, 3}, {3, 2, 1, 4}},
        {{1}, {1, 4}, {1, 2, 4}, {1, 2, 3, 4}}, {{1}, {1, 4}, {1, 2, 4}, {1, 2, 3, 4}},
        {{1}, {1, 3}, {1, 3, 4}, {1, 3, 2, 4}}, {{1}, {1, 3}, {1, 3, 4}, {1, 3, 2, 4}},
        {{1}, {1, 2}, {1, 2, 4}, {1, 2, 3, 4}}, {{1}, {1, 4}, {1, 3, 4}, {1, 2, 3, 4}},
        {{1}, {1, 3}, {1, 2, 3}, {1, 3, 2, 4}}, {{1}, {1, 3}, {1, 3, 4}, {1, 3, 2, 4}},
        {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}}, {{1}, {1, 3}, {1, 2, 3}, {1, 3, 2, 4}},
        {{1}, {1, 3}, {1, 2, 3}, {3, 2, 1, 4}}, {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}}};

void
lte_dl_gen_precode_4(CFloat *out, int stride, int v, int idx)
{
    TVK_ASSERT(idx >= 0 && idx < 16);
    TVK_ASSERT(v >= 1 && v <= 4);
    double ur[4], ui[4];
    for (int i = 0; i < 4; i++) {
        double a = M_PI * cb4_u[idx][i] / 4.0;
        ur[i] = cos(a);
        ui[i] = sin(a);
        // Exact values on the axes.
        if (cb4_u[idx][i] % 2 == 0) {
            ur[i] = round(ur[i]);
            ui[i] = round(ui[i]);
        }
    }
    // W = I - 2 u u^H / (u^H u), u^H u = 4; times 2 / sqrt(v).
    const double scale = 2.0 / sqrt((double)v);
    for (int r = 0; r < 4; r++)
        for (int l = 0; l < v; l++) {
            int c = cb4_cols[idx][v - 1][l] - 1;
            // u_r conj(u_c)
            double pr = ur[r] * ur[c] + ui[r] * ui[c];
            double pi = ui[r] * ur[c] - ur[r] * ui[c];
            double wr = (r == c ? 1.0 : 0.0) - 0.5 * pr;
            double wi = -0.5 * pi;
            out[r * stride + l] = CFloat{(float)(wr * scale), (float)(wi * scale)};
        }
}

static void
cdd_block(CFloat *out, const LteDlPrecodeTables *t, int v)
{
    // U (v x v DFT) and D(l); entry e = v k + l holds W(k) D(l) U / sqrt(v).
    CFloat u[4][4], du[4][4];
    for (int m = 0; m < v; m++)
        for (int n = 0; n < v; n++) {
            double a = -2.0 * M_PI * m * n / v;
            u[m][n] = CFloat{(float)cos(a), (float)sin(a)};
        }
    const float s = (float)(1.0 / sqrt((double)v));
    const CFloat *cb = lte_dl_precode_table(t, v, 4);
    for (int k = 0; k < 4; k++)
        for (int l = 0; l < v; l++) {
            for (int m = 0; m < v; m++) {
                double a = -2.0 * M_PI * l * m / v;
                CFloat d = {(float)cos(a), (float)sin(a)};
                for (int n = 0; n < v; n++)
                    du[m][n] = cmul(d, u[m][n]);
            }
            CFloat *e = out + (long)(v * k + l) * 4 * v;
            cmat_mul(e, v, cb + (long)(12 + k) * 4 * v, v, &du[0][0], 4, 4, v, v);
            cmat_scale(e, v, 4, v, s);
        }
    memcpy(out + (long)4 * v * 4 * v, out, sizeof(CFloat) * 4 * v);
}

void
lte_dl_precode_tables_init(LteDlPrecodeTables *t)
{
    for (int i = 0; i < 4; i++)
        lte_dl_gen_precode_2(t->p2_l1[i], 1, 1, i);
    for (int i = 0; i < 2; i++)
        lte_dl_gen_precode_2(t->p2_l2[i], 2, 2, i);
    for (int i = 0; i < 16; i++) {
        lte_dl_gen_precode_4(t->p4_l1[i], 1, 1, i);
        lte_dl_gen_precode_4(t->p4_l2[i], 2, 2, i);
        lte_dl_gen_precode_4(t->p4_l3[i], 3, 3, i);
        lte_dl_gen_precode_4(t->p4_l4[i], 4, 4, i);
    }
    cdd_block(&t->cdd_l3[0][0], t, 3);
    cdd_block(&t->cdd_l4[0][0], t, 4);
}

const CFloat *
lte_dl_precode_table(const LteDlPrecodeTables *t, int v, int p)
{
    if (p == 2) {
        if (v == 1)
            return &t->p2_l1[0][0];
        if (v == 2)
            return &t->p2_l2[0][0];
    } else if (p == 4) {
        switch (v) {
        case 1:
            return &t->p4_l1[0][0];
        case 2:
            return &t->p4_l2[0][0];
        case 3:
            return &t->p4_l3[0][0];
        case 4:
            return &t->p4_l4[0][0];
        }
    }
    abort();
}

// ---------------------------------------------------------------------------
// Control region and sequences
// ---------------------------------------------------------------------------

int
lte_get_phich_params(int *n_groups, int *n_seq, int n_rb_dl, int cp_ext, int phich_resource)
{
    TVK_ASSERT((int)phich_resource >= 0 && phich_resource <= 3);
    static const int num[4] = {1, 1, 1, 2}, den[4] = {6, 2, 1, 1};
    int g = ceil_div(num[phich_resource] * n_rb_dl, 8 * den[phich_resource]);
    if (cp_ext)
        g *= 2;
    int s = cp_ext ? 4 : 8;
    *n_groups = g;
    if (n_seq)
        *n_seq = s;
    return s;
}

void
lte_get_cfi_range(int *cfi_min, int *cfi_max, int n_rb_dl, int fs_tdd, int n_crs_ports,
                  int phich_ext, int sf, int is_mbsfn, int is_prs)
{
    int lo, hi;
    if (n_rb_dl <= 10) {
        lo = 2;
        hi = 4;
    } else {
        lo = 1;
        hi = 3;
    }
    if (fs_tdd == 1 && (sf == 1 || sf == 6)) {
        hi = 2;
        if (phich_ext)
            lo = 2;
    } else if (is_mbsfn) {
        hi = 2;
        if (n_crs_ports == 4 || phich_ext)
            lo = 2;
    } else {
        if (is_prs)
            hi = 3;
        if (phich_ext)
            lo = 3;
    }
    *cfi_min = lo;
    *cfi_max = hi;
}

int
lte_seq_subframe_index(int frame, int sf, int tdd, int accum)
{
    if (!accum)
        return sf;
    if (tdd)
        return 0;
    int x = 10 * (frame & 1) + sf;
    return (x / 4 * 4) % 10;
}

int
lte_crs_pn_init(uint8_t **out, int symb_per_slot, int n_id_cell)
{
    TVK_ASSERT(symb_per_slot == 7 || symb_per_slot == 6);
    const int n = 20 * symb_per_slot;
    const uint32_t n_cp = symb_per_slot == 7 ? 1 : 0;
    for (int i = 0; i < n; i++)
        out[i] = nullptr;
    for (int ns = 0; ns < 20; ns++)
        for (int l = 0; l < symb_per_slot; l++) {
            uint8_t *seq = (uint8_t *)tvk_malloc(LTE_CRS_PN_LEN);
            if (!seq) {
                lte_crs_pn_free(out, symb_per_slot);
                return -1;
            }
            uint32_t c_init =
                    (1u << 10) * (uint32_t)(7 * (ns + 1) + l + 1) * (uint32_t)(2 * n_id_cell + 1) +
                    2u * (uint32_t)n_id_cell + n_cp;
            lte_gen_pn_bits(seq, LTE_CRS_PN_LEN, c_init);
            out[ns * symb_per_slot + l] = seq;
        }
    return 0;
}

void
lte_crs_pn_free(uint8_t **seq, int symb_per_slot)
{
    for (int i = 0; i < 20 * symb_per_slot; i++) {
        tvk_free(seq[i]);
        seq[i] = nullptr;
    }
}

void
lte_pss_gen(CFloat *out, int n_id_2)
{
    TVK_ASSERT(n_id_2 >= 0 && n_id_2 <= 2);
    static const int root[3] = {25, 29, 34};
    CFloat zc[63];
    zadoff_chu_seq(zc, 63, root[n_id_2]);
    memcpy(out, zc, 31 * sizeof(CFloat));
    memcpy(out + 31, zc + 32, 31 * sizeof(CFloat));
}

// m-sequence of length 31 with x(0..3) = 0, x(4) = 1 and the feedback taps
// given as a mask over x(i) .. x(i + 4).
static void
sss_mseq(int8_t *out, unsigned taps)
{
    uint8_t x[31] = {0, 0, 0, 0, 1};
    for (int i = 0; i + 5 < 31; i++) {
        uint8_t v = 0;
        for (int k = 0; k < 5; k++)
            if (taps & (1u << k))
                v ^= x[i + k];
        x[i + 5] = v;
    }
    for (int i = 0; i < 31; i++)
        out[i] = (int8_t)(1 - 2 * x[i]);
}

void
lte_sss_gen_s(int8_t *out)
{
    sss_mseq(out, (1u << 2) | 1u); // x(i+5) = x(i+2) + x(i)
}

void
lte_sss_gen_c(int8_t *out)
{
    sss_mseq(out, (1u << 3) | 1u); // x(i+5) = x(i+3) + x(i)
}

void
lte_sss_gen_z(int8_t *out)
{
    sss_mseq(out, (1u << 4) | (1u << 2) | (1u << 1) | 1u); // x(i+4)+x(i+2)+x(i+1)+x(i)
}

void
lte_sss_get_m0_m1(int *m0, int *m1, int n_id_1)
{
    TVK_ASSERT(n_id_1 >= 0 && n_id_1 <= 167);
    int qp = n_id_1 / 30;
    int q = (n_id_1 + qp * (qp + 1) / 2) / 30;
    int mp = n_id_1 + q * (q + 1) / 2;
    *m0 = mp % 31;
    *m1 = (*m0 + mp / 31 + 1) % 31;
}

// ---------------------------------------------------------------------------
// EPDCCH maps
// ---------------------------------------------------------------------------

void
epdcch_mark_crs(uint8_t *map, int row_width, int ports, int v_shift, int n_symb, int cp_ext)
{
    const int ns = cp_ext ? 6 : 7; // symbols per slot
    for (int p = 0; p < ports && p < 4; p++) {
        for (int slot = 0; slot < 2; slot++) {
            int ls[2];
            int nl;
            if (p < 2) {
                ls[0] = 0;
                ls[1] = ns - 3;
                nl = 2;
            } else {
                ls[0] = 1;
                nl = 1;
            }
            for (int i = 0; i < nl; i++) {
                int l = ls[i];
                int sym = slot * ns + l;
                if (sym >= n_symb)
                    continue;
                int v;
                switch (p) {
                case 0:
                    v = l == 0 ? 0 : 3;
                    break;
                case 1:
                    v = l == 0 ? 3 : 0;
                    break;
                case 2:
                    v = 3 * slot;
                    break;
                default:
                    v = 3 + 3 * slot;
                    break;
                }
                for (int k = (v + v_shift) % 6; k < row_width; k += 6)
                    map[sym * row_width + k] = 1;
            }
        }
    }
}

// DwPTS length in symbols, TS 36.211 Table 4.2-1 (normal CP configs 0..10,
// extended CP configs 0..7).
static int
dwpts_symbols(int ssf_cfg, int cp_ext)
{
    static const int8_t normal[11] = {3, 9, 10, 11, 12, 3, 9, 10, 11, 6, 6};
    static const int8_t ext[8] = {3, 8, 9, 10, 3, 8, 9, 5};
    if (cp_ext)
        return ssf_cfg >= 0 && ssf_cfg < 8 ? ext[ssf_cfg] : 0;
    return ssf_cfg >= 0 && ssf_cfg < 11 ? normal[ssf_cfg] : 0;
}

static void
epdcch_build_set(uint8_t *ereg, uint8_t *port, bool special, int special_subframe_config,
                 int cp_ext, int n_crs_ports, int v_shift, int n_symb_crs)
{
    memset(ereg, 0, LTE_EPDCCH_MAP_SIZE);
    memset(port, 0, LTE_EPDCCH_MAP_SIZE);
    const int n_symb = cp_ext ? 12 : 14;
    if (!cp_ext) {
        static const int sc[6] = {0, 1, 5, 6, 10, 11};
        int syms[4] = {5, 6, 12, 13};
        if (special) {
            const int c = special_subframe_config;
            TVK_ASSERT(special_subframe_config != 0 && special_subframe_config != 5);
            if (c == 1 || c == 2 || c == 6 || c == 7) {
                syms[0] = 2, syms[1] = 3, syms[2] = 5, syms[3] = 6;
            } else {
                syms[0] = 2, syms[1] = 3, syms[2] = 9, syms[3] = 10;
            }
        }
        for (int s : syms)
            for (int k : sc)
                ereg[s * 12 + k] = 1;
    } else {
        for (int s : {4, 5})
            for (int k : {1, 4, 7, 10})
                ereg[s * 12 + k] = 1;
        for (int s : {10, 11})
            for (int k : {2, 5, 8, 11})
                ereg[s * 12 + k] = 1;
    }
    int i = 0;
    for (int s = 0; s < n_symb; s++)
        for (int k = 0; k < 12; k++) {
            uint8_t *e = &ereg[s * 12 + k];
            if (*e)
                continue;
            *e = (uint8_t)(2 + (i & 15));
            port[s * 12 + k] = (uint8_t)((i >> 4) & 1);
            i++;
        }
    epdcch_mark_crs(ereg, 12, n_crs_ports, v_shift, n_symb_crs, cp_ext);
}

int
init_epdcch_tables(uint8_t ereg[2][LTE_EPDCCH_MAP_SIZE], uint8_t port[2][LTE_EPDCCH_MAP_SIZE],
                   int fs_tdd, int ssf_cfg, int cp_ext, int n_crs_ports, int v_shift)
{
    const int n_symb = cp_ext ? 12 : 14;
    epdcch_build_set(ereg[0], port[0], false, ssf_cfg, cp_ext, n_crs_ports, v_shift, n_symb);
    if (fs_tdd) {
        int dwpts = dwpts_symbols(ssf_cfg, cp_ext);
        if (dwpts > 3) {
            epdcch_build_set(ereg[1], port[1], true, ssf_cfg, cp_ext, n_crs_ports, v_shift, dwpts);
            return 2;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Bandwidth parameters
// ---------------------------------------------------------------------------

int
lte_rbg_size(int n_rb_dl)
{
    if (n_rb_dl <= 10)
        return 1;
    if (n_rb_dl <= 26)
        return 2;
    if (n_rb_dl <= 63)
        return 3;
    return 4;
}

// N_gap,1 of TS 36.211 Table 6.2.3.2-1.
static int
ngap1(int n)
{
    if (n <= 10)
        return (n + 1) / 2;
    if (n == 11)
        return 4;
    if (n <= 19)
        return 8;
    if (n <= 26)
        return 12;
    if (n <= 44)
        return 18;
    if (n <= 63)
        return 27;
    if (n <= 79)
        return 32;
    return 48;
}

// Distributed VRB to PRB mapping of TS 36.211 6.2.3.2 for n_vrb VRBs with
// interleaving unit nt (N~_VRB) and gap n_gap.
static void
fill_vrb_map(uint8_t *even, uint8_t *odd, int n_vrb, int nt, int n_gap, int p)
{
    const int n_row = ceil_div(nt, 4 * p) * p;
    const int n_null = 4 * n_row - nt;
    for (int v = 0; v < n_vrb && v < 96; v++) {
        const int vt = v % nt;
        const int base = nt * (v / nt);
        const int prb2 = 2 * n_row * (vt % 2) + vt / 2 + base;
        const int prb1 = n_row * (vt % 4) + vt / 4 + base;
        int pe;
        if (n_null != 0 && vt >= nt - n_null && (vt % 2) == 1)
            pe = prb2 - n_row;
        else if (n_null != 0 && vt >= nt - n_null && (vt % 2) == 0)
            pe = prb2 - n_row + n_null / 2;
        else if (n_null != 0 && vt < nt - n_null && (vt % 4) >= 2)
            pe = prb1 - n_null / 2;
        else
            pe = prb1;
        int po = (pe + nt / 2) % nt + base;
        auto final_prb = [&](int t) { return t < nt / 2 ? t : t + n_gap - nt / 2; };
        even[v] = (uint8_t)final_prb(pe);
        odd[v] = (uint8_t)final_prb(po);
    }
}

static long long
binom(int n, int k)
{
    if (k < 0 || k > n)
        return 0;
    long long r = 1;
    for (int i = 1; i <= k; i++)
        r = r * (n - k + i) / i;
    return r;
}

void
lte_dl_bw_params_init(LteDlBwParams *p, int n)
{
    if (n < 6 || n > 110)
        abort();
    const int P = lte_rbg_size(n);
    p->n_rb_dl = n;
    p->rbg_size = P;
    p->n_gap1 = ngap1(n);
    p->n_gap2 = n >= 64 ? 16 : n >= 50 ? 9 : 0;
    p->n_vrb_gap1 = 2 * (p->n_gap1 < n - p->n_gap1 ? p->n_gap1 : n - p->n_gap1);
    p->n_vrb_gap2 = p->n_gap2 ? n / (2 * p->n_gap2) * 2 * p->n_gap2 : 0;
    if (p->n_vrb_gap1)
        fill_vrb_map(p->vrb_to_prb[0], p->vrb_to_prb[1], p->n_vrb_gap1, p->n_vrb_gap1, p->n_gap1,
                     P);
    if (p->n_vrb_gap2)
        fill_vrb_map(p->vrb_to_prb[2], p->vrb_to_prb[3], p->n_vrb_gap2, 2 * p->n_gap2, p->n_gap2,
                     P);
    p->n_step_rb = n < 50 ? 2 : 4;

    // CSI subbands (TS 36.213 Tables 7.2.1-3, 7.2.1-5, 7.2.2-2).
    if (n <= 7) {
        p->sb_k = (uint8_t)n;
        p->sb_n = 1;
    } else {
        int k = n <= 26 ? 2 : n <= 63 ? 3 : 4;
        int m = n <= 10 ? 1 : n <= 26 ? 3 : n <= 63 ? 5 : 6;
        int kp = n <= 26 ? 4 : n <= 63 ? 6 : 8;
        int j = n <= 10 ? 1 : n <= 26 ? 2 : n <= 63 ? 3 : 4;
        p->sb_k = (uint8_t)k;
        p->sb_n = (uint8_t)ceil_div(n, k);
        p->sb_m = (uint8_t)m;
        p->hl_subbands = (uint8_t)ceil_div(n, kp);
        int q = ceil_div(n, kp * j);
        p->periodic_label_bits = (uint8_t)(q < 2 ? 0 : ceil_log2(q));
        p->bw_parts = (uint8_t)j;
    }
    long long c = binom(p->sb_n, p->sb_m);
    p->sb_l = (uint8_t)(c <= 1 ? 0 : ceil_log2(c));

    p->n_rbg = ceil_div(n, P);
    p->riv_bits = ceil_log2((long long)n * (n + 1) / 2);
    int n1c = p->n_vrb_gap1 / p->n_step_rb;
    p->riv_bits_1c = n1c * (n1c + 1) < 4 ? 0 : ceil_log2((long long)n1c * (n1c + 1) / 2);
    if (P > 1) {
        p->n_rb_type1 = ceil_div(n, P) - ceil_log2(P) - 1;
        const int full = (n - 1) / (P * P) * P;
        const int last = ((n - 1) / P) % P;
        for (int s = 0; s < P; s++) {
            int sz = s < last ? full + P : s == last ? full + (n - 1) % P + 1 : full;
            p->type1_shift[s] = (uint8_t)(sz - p->n_rb_type1);
        }
        int cnt = P * ((n - 1) / (P * P)) + P;
        for (int k = 0; k < cnt && k < LTE_TYPE1_POS_MAX; k++)
            p->type1_pos[k] = (uint8_t)((k % P) + P * P * (k / P));
        p->n_type1_pos = (uint8_t)(cnt < LTE_TYPE1_POS_MAX ? cnt : LTE_TYPE1_POS_MAX);
    }

    // Narrowbands (TS 36.211 6.2.7).
    const int nnb = n / 6;
    p->n_nb = (uint8_t)nnb;
    for (int j = 0; j < nnb; j++)
        p->nb_first_prb[j] = (uint8_t)(n / 2 - 3 * nnb + 6 * j + ((n & 1) && 2 * j >= nnb ? 1 : 0));
    p->nb_index_bits = (uint8_t)(nnb < 2 ? 0 : ceil_log2(nnb));
    int cnt = 0;
    const int c_lo = n / 2 - 3, c_hi = n / 2 + ((n & 1) ? 3 : 2);
    for (int j = 0; j < nnb; j++) {
        int f = p->nb_first_prb[j], l = f + 5;
        if (n <= 15 || l < c_lo || f > c_hi)
            p->nb_usable[cnt++] = (uint8_t)j;
    }
    p->n_nb_usable = (uint8_t)cnt;
}
