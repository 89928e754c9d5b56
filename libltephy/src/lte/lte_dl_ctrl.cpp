// Cell-specific reference signals and the control region of an LTE downlink
// subframe: CRS (TS 36.211 6.10.1), transmit diversity (6.3.4.3), PCFICH
// (TS 36.212 5.3.4, TS 36.211 6.7), PHICH (6.9) and PDCCH (TS 36.212 5.3.3,
// TS 36.211 6.8).
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/pn.h"
#include "lte/lte_dl_mod_priv.h"

#include <math.h>
#include <string.h>

namespace
{

// TDD PHICH factor m_i (TS 36.211 Table 6.9-1), -1 for an uplink subframe.
const int8_t PHICH_MI[7][10] = {
        {2, 1, -1, -1, -1, 2, 1, -1, -1, -1}, {0, 1, -1, -1, 1, 0, 1, -1, -1, 1},
        {0, 0, -1, 1, 0, 0, 0, -1, 1, 0},     {1, 0, -1, -1, -1, 0, 0, 0, 1, 1},
        {0, 0, -1, -1, 0, 0, 0, 0, 1, 1},     {0, 0, -1, 0, 0, 0, 0, 0, 1, 0},
        {1, 1, -1, -1, -1, 1, 1, -1, -1, 1},
};

// Orthogonal sequences of the PHICH (TS 36.211 Table 6.9.1-2), rows 0..3 of
// normal CP (rows 4..7 are the same times j) and rows 0..1 of extended CP.
const int8_t PHICH_W_NORMAL[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
const int8_t PHICH_W_EXT[2][2] = {{1, 1}, {1, -1}};

// Inter-column permutation of the convolutional sub-block interleaver
// (TS 36.212 Table 5.1.4-2).
const uint8_t CONV_COL_PERM[32] = {1, 17, 9,  25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31,
                                   0, 16, 8,  24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30};

// CFI code words of TS 36.212 Table 5.3.4-1: CFI 1, 2, 3 repeat 011, 101, 110.
void
cfi_code_word(uint8_t *b, int cfi)
{
    static const uint8_t PAT[3][3] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
    for (int i = 0; i < 32; i++)
        b[i] = (cfi >= 1 && cfi <= 3) ? PAT[cfi - 1][i % 3] : 0;
}

inline CFloat
cmul_r(CFloat x, float a)
{
    return CFloat{x.re * a, x.im * a};
}

inline CFloat
neg_conj(CFloat x, float a)
{
    return CFloat{-x.re * a, x.im * a};
}

inline CFloat
conj_r(CFloat x, float a)
{
    return CFloat{x.re * a, -x.im * a};
}

inline void
put(CFloat *p, CFloat v, bool add)
{
    if (add) {
        p->re += v.re;
        p->im += v.im;
    } else {
        *p = v;
    }
}

// Transmit diversity of @p ports (1, 2 or 4) over the free REs of one row.
// @p pair_sel selects the antenna pair of four ports: -1 by the symbol index
// (TS 36.211 6.3.4.3), 0 antennas 0/2, 1 antennas 1/3.
int
map_txd(LteDlMod *s, int ports, int k0, int l, const CFloat *x, int n_re, int idx0, float amp,
        bool add, int pair_sel)
{
    const uint8_t *res = s->subframe_reserved_cells + (size_t)re_index(s, l, 0);
    CFloat *row = s->grid + (size_t)re_index(s, l, 0);
    int n = 0, end = k0 + n_re;
    if (ports == 1) {
        for (int k = k0; k < end; k++)
            if (!res[k])
                put(&row[k], cmul_r(x[n++], amp), add);
        return n;
    }
    size_t ps = (size_t)s->plane_stride;
    for (int i = k0; i < end; i++) {
        if (res[i])
            continue;
        int k = i + 1;
        while (k < end && res[k])
            k++;
        if (k >= end)
            break;
        CFloat x0 = x[n], x1 = x[n + 1];
        int a0 = 0, a1 = 1;
        float g = amp;
        if (ports == 4) {
            g = amp * (float)M_SQRT2;
            int sel = pair_sel >= 0 ? pair_sel : (((idx0 + n) >> 1) & 1);
            a0 = sel;
            a1 = sel + 2;
        }
        put(&row[a0 * ps + i], cmul_r(x0, g), add);
        put(&row[a0 * ps + k], cmul_r(x1, g), add);
        put(&row[a1 * ps + i], neg_conj(x1, g), add);
        put(&row[a1 * ps + k], conj_r(x0, g), add);
        n += 2;
        i = k;
    }
    return n;
}

// Writes one CRS port into its plane over symbol l at sub-carrier shift
// @p shift; @p seq is the symbol's sequence.
void
crs_port(LteDlMod *s, int port, int l, int shift, const uint8_t *seq)
{
    CFloat *row = s->grid + (size_t)port * s->plane_stride + (size_t)re_index(s, l, 0);
    uint8_t *res = s->subframe_reserved_cells + (size_t)re_index(s, l, 0);
    float A = s->crs_level;
    int off = 110 - s->n_rb_dl;
    for (int m = 0; m < 2 * s->n_rb_dl; m++) {
        int idx = 6 * m + shift;
        TVK_ASSERT(s->subframe_reserved_cells[re_index(s, l, 0) + idx] == 0);
        res[idx] = 1;
        int mp = m + off;
        row[idx] = CFloat{seq[2 * mp] ? -A : A, seq[2 * mp + 1] ? -A : A};
    }
}

void
crs_mark(LteDlMod *s, int l, int shift)
{
    uint8_t *res = s->subframe_reserved_cells + (size_t)re_index(s, l, 0);
    for (int m = 0; m < 2 * s->n_rb_dl; m++) {
        int idx = 6 * m + shift;
        TVK_ASSERT(s->subframe_reserved_cells[re_index(s, l, 0) + idx] == 0);
        res[idx] = 1;
    }
}

int
phich_groups(const LteDlMod *s, int n_sf)
{
    int g = s->n_phich_group;
    if (s->frame_structure == LTE_FS_TYPE_2) {
        int m_i = lte_dl_phich_mi(s, n_sf);
        TVK_ASSERT(m_i >= 0);
        g *= m_i;
    }
    return g;
}

} // namespace

int
lte_dl_phich_mi(const LteDlMod *s, int n_sf)
{
    if (s->frame_structure != LTE_FS_TYPE_2)
        return 1;
    return PHICH_MI[s->config.uldl_config][n_sf];
}

void
put_cs_ref(LteDlMod *s)
{
    int n_dl = s->dl_symb[s->n_sf];
    int n_crs = s->is_mbsfn ? s->n_symb_cch : n_dl;
    int v = s->config.n_id_cell % 6, v3 = (v + 3) % 6;
    int per_slot = s->n_symb_slot;
    for (int ns = 0; ns < 2; ns++) {
        int slot = 2 * s->n_sf + ns;
        for (int ls = 0; ls < per_slot; ls++) {
            int l = ns * per_slot + ls;
            if (l >= n_crs)
                break;
            const uint8_t *seq = s->crs_pn[slot * per_slot + ls];
            if (ls == 0) {
                crs_port(s, 0, l, v, seq);
                if (s->n_ports >= 2)
                    crs_port(s, 1, l, v3, seq);
                else if (l == 0)
                    crs_mark(s, l, v3);
            } else if (ls == per_slot - 3) {
                crs_port(s, 0, l, v3, seq);
                if (s->n_ports >= 2)
                    crs_port(s, 1, l, v, seq);
                else if (ns == 0 && l < s->n_symb_cch)
                    crs_mark(s, l, v);
            } else if (ls == 1 && s->n_ports == 4) {
                crs_port(s, 2, l, ns == 0 ? v : v3, seq);
                crs_port(s, 3, l, ns == 0 ? v3 : v, seq);
            }
        }
    }
}

int
lte_dl_map_txd(LteDlMod *s, int k0, int l, const CFloat *x, int n_re, int idx0, float amp)
{
    return map_txd(s, s->n_ports, k0, l, x, n_re, idx0, amp, false, -1);
}

int
lte_dl_map_1port(LteDlMod *s, int k0, int l, const CFloat *x, int n_re, int idx0, float amp)
{
    return map_txd(s, 1, k0, l, x, n_re, idx0, amp, false, -1);
}

int
lte_dl_map_sfbc(LteDlMod *s, int k0, int l, const CFloat *x, int n_re, int idx0, float amp)
{
    return map_txd(s, 2, k0, l, x, n_re, idx0, amp, false, -1);
}

void
lte_dl_mod_add_pcfich(LteDlMod *s)
{
    int cfi = s->n_rb_dl > 10 ? s->n_symb_cch : s->n_symb_cch - 1;
    uint8_t b[32];
    cfi_code_word(b, cfi);
    uint32_t n_id = s->config.n_id_cell;
    lte_scramble_bits(b, b, 32, (uint32_t)(s->n_sf + 1) * (2 * n_id + 1) * 512 + n_id);
    CFloat x[16];
    lte_mod_map(&s->mod_tables, x, b, 16, LTE_MOD_QPSK);
    for (int i = 0; i < 4; i++) {
        int k = (6 * (int)(n_id % (2 * s->n_rb_dl)) + 6 * ((i * s->n_rb_dl) / 2)) %
                (12 * s->n_rb_dl);
        int ret = lte_dl_map_txd(s, k, 0, x + 4 * i, 6, 4 * i, s->amp_pcfich);
        TVK_ASSERT(ret == 4);
        s->allocated_reg[0][k / 6] = REG_TYPE_PCFICH;
        s->n_free_reg[0]--;
    }
}

void
lte_dl_mod_add_phich(LteDlMod *s, const LtePhichEntry *list, int count)
{
    bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    int N_phich_group = phich_groups(s, s->n_sf);
    int n_units = ext ? N_phich_group / 2 : N_phich_group;
    int n_sf_phich = ext ? 2 : 4;
    int n_bits = ext ? 6 : 12;
    uint32_t n_id = s->config.n_id_cell;
    uint8_t c[12];
    lte_gen_pn_bits(c, n_bits, (uint32_t)(s->n_sf + 1) * (2 * n_id + 1) * 512 + n_id);

    bool special = s->is_mbsfn ||
                   (s->frame_structure == LTE_FS_TYPE_2 && (s->n_sf == 1 || s->n_sf == 6));
    // Symbols of the extended duration: 2 in MBSFN and TDD special subframes
    // (the unit alternates between them), else 3.
    int np[3];
    for (int l = 0; l < 3; l++)
        np[l] = s->n_free_reg[l];
    int d = (s->config.phich_duration && special) ? 1 : 0;

    DsuStackGuard regs_g((size_t)(n_units > 0 ? n_units : 1) * 3 * 2 * sizeof(int32_t));
    int32_t *regs = regs_g.as<int32_t>();
    // REGs of symbol 0 that the PCFICH leaves, in frequency order.
    DsuStackGuard sym0_g((size_t)2 * s->n_rb_dl * sizeof(int32_t));
    int32_t *sym0 = sym0_g.as<int32_t>();
    int n_sym0 = 0;
    for (int r = 0; r < 2 * s->n_rb_dl; r++)
        if (s->allocated_reg[0][r] != REG_TYPE_PCFICH)
            sym0[n_sym0++] = r;
    for (int m = 0; m < n_units; m++) {
        for (int i = 0; i < 3; i++) {
            int l;
            if (!s->config.phich_duration)
                l = 0;
            else if (!special)
                l = i;
            else
                l = (m / 2 + i + 1) % 2;
            int n = (int)(((int64_t)n_id * np[l] / np[d] + m + (i * np[l]) / 3) % np[l]);
            int reg_index;
            if (l == 0) {
                reg_index = n < n_sym0 ? sym0[n] : 2 * s->n_rb_dl;
                TVK_ASSERT(reg_index < 2 * s->n_rb_dl);
            } else {
                reg_index = n;
            }
            TVK_ASSERT(s->allocated_reg[l][reg_index] == REG_TYPE_FREE);
            s->allocated_reg[l][reg_index] = REG_TYPE_PHICH;
            s->n_free_reg[l]--;
            regs[(m * 3 + i) * 2] = l;
            regs[(m * 3 + i) * 2 + 1] = reg_index;
        }
    }

    const float Q = (float)M_SQRT1_2;
    for (int e = 0; e < count; e++) {
        const LtePhichEntry *hid = &list[e];
        TVK_ASSERT(hid->n_phich_seq >= 0 && hid->n_phich_seq < n_sf_phich * 2);
        TVK_ASSERT(hid->n_phich_group >= 0 && hid->n_phich_group < N_phich_group);
        TVK_ASSERT(hid->hi == 0 || hid->hi == 1);
        float sgn = hid->hi ? -Q : Q;
        CFloat z{sgn, sgn};
        if (hid->n_phich_seq >= n_sf_phich)
            z = CFloat{-z.im, z.re};
        int unit = ext ? hid->n_phich_group / 2 : hid->n_phich_group;
        CFloat y[12];
        memset(y, 0, sizeof(y));
        if (!ext) {
            const int8_t *w = PHICH_W_NORMAL[hid->n_phich_seq % 4];
            for (int i = 0; i < 12; i++) {
                float f = (float)(w[i % 4] * (1 - 2 * c[i]));
                y[i] = CFloat{z.re * f, z.im * f};
            }
        } else {
            const int8_t *w = PHICH_W_EXT[hid->n_phich_seq % 2];
            int half = (hid->n_phich_group & 1) ? 2 : 0;
            for (int i = 0; i < 6; i++) {
                float f = (float)(w[i % 2] * (1 - 2 * c[i]));
                y[(i / 2) * 4 + half + (i % 2)] = CFloat{z.re * f, z.im * f};
            }
        }
        float g = hid->gain * s->amp;
        for (int i = 0; i < 3; i++) {
            int l = regs[(unit * 3 + i) * 2], r = regs[(unit * 3 + i) * 2 + 1];
            int w = s->reg_width[l];
            int ret = map_txd(s, s->n_ports, r * w, l, y + 4 * i, w, 0, g, true, (i + unit) & 1);
            TVK_ASSERT(ret == 4);
        }
    }
}

void
lte_dl_mod_add_pdcch(LteDlMod *s, const LtePdcchEntry *list, int count)
{
    int m_quad = 0;
    for (int l = 0; l < s->n_symb_cch; l++)
        m_quad += s->n_free_reg[l];
    int m_tot = 8 * m_quad;
    if (m_quad <= 0)
        return;
    uint32_t n_id = s->config.n_id_cell;
    DsuStackGuard sym_g((size_t)4 * m_quad * sizeof(CFloat));
    DsuStackGuard il_g((size_t)4 * m_quad * sizeof(CFloat));
    DsuStackGuard scr_g((size_t)m_tot);
    DsuStackGuard bits_g((size_t)72 * 8);
    CFloat *sym = sym_g.as<CFloat>();
    CFloat *il = il_g.as<CFloat>();
    uint8_t *scr = scr_g.as<uint8_t>();
    uint8_t *bits = bits_g.as<uint8_t>();
    memset(sym, 0, (size_t)4 * m_quad * sizeof(CFloat));
    lte_gen_pn_bits(scr, m_tot, (uint32_t)s->n_sf * 512 + n_id);

    for (int e = 0; e < count; e++) {
        const LtePdcchEntry *pdcch = &list[e];
        TVK_ASSERT(pdcch->log2_aggr >= 0 && pdcch->log2_aggr <= 3);
        int cce_count = 1 << pdcch->log2_aggr;
        TVK_ASSERT((pdcch->cce_index & (cce_count - 1)) == 0);
        int n_bits = 72 * cce_count;
        int cce_offset = 72 * pdcch->cce_index;
        TVK_ASSERT(cce_offset + n_bits <= m_tot);
        lte_dl_encode_dci(bits, n_bits, pdcch->payload_bits, pdcch->payload, pdcch->rnti);
        for (int i = 0; i < n_bits; i++)
            bits[i] ^= scr[cce_offset + i];
        CFloat *x = sym + 36 * pdcch->cce_index;
        lte_mod_map_qpsk(&s->mod_tables, x, bits, n_bits / 2);
        if (pdcch->gain != 1.0f)
            for (int i = 0; i < n_bits / 2; i++)
                x[i] = cmul_r(x[i], pdcch->gain);
    }

    // Quadruplet interleaving: 32 columns, NULL filler at the front, read
    // column by column through the permutation, then the cyclic shift.
    int rows = (m_quad + 31) / 32, n_null = 32 * rows - m_quad;
    DsuStackGuard perm_g((size_t)m_quad * sizeof(int32_t));
    int32_t *perm = perm_g.as<int32_t>();
    int n = 0;
    for (int j = 0; j < 32; j++) {
        int col = CONV_COL_PERM[j];
        for (int r = 0; r < rows; r++) {
            int k = r * 32 + col;
            if (k >= n_null)
                perm[n++] = k - n_null;
        }
    }
    for (int i = 0; i < m_quad; i++) {
        int q = perm[(i + (int)n_id) % m_quad];
        memcpy(il + 4 * i, sym + 4 * q, 4 * sizeof(CFloat));
    }

    int m = 0;
    static const int OFFSETS[4] = {0, 4, 6, 8};
    for (int rb = 0; rb < s->n_rb_dl; rb++) {
        for (int o : OFFSETS) {
            for (int l = 0; l < s->n_symb_cch; l++) {
                int w = s->reg_width[l];
                if (o % w != 0)
                    continue;
                int reg = (rb * 12 + o) / w;
                if (s->allocated_reg[l][reg] != REG_TYPE_FREE)
                    continue;
                TVK_ASSERT(m < m_quad);
                s->allocated_reg[l][reg] = REG_TYPE_PDCCH;
                int ret = lte_dl_map_txd(s, rb * 12 + o, l, il + 4 * m, w, 4 * m, s->amp);
                TVK_ASSERT(ret == 4);
                m++;
            }
        }
    }
    TVK_ASSERT(m == m_quad);
}

void
lte_dl_encode_dci(uint8_t *out, int e, int a, const uint8_t *payload, uint16_t rnti)
{
    TVK_ASSERT(a > 0 && a <= 128);
    uint8_t packed[(128 + 16 + 7) / 8];
    memset(packed, 0, sizeof(packed));
    for (int i = 0; i < a; i++)
        if ((payload[i >> 3] >> (7 - (i & 7))) & 1)
            packed[i >> 3] |= (uint8_t)(0x80 >> (i & 7));
    uint32_t crc = (lte_crc16(payload, a) ^ rnti) & 0xFFFF;
    for (int i = 0; i < 16; i++)
        if ((crc >> (15 - i)) & 1)
            packed[(a + i) >> 3] |= (uint8_t)(0x80 >> ((a + i) & 7));
    lte_conv_encode_rm(out, e, packed, a + 16);
}

void
lte_dl_mod_get_n_cce(const LteDlMod *s, int *n_cce, int n_symb_cch, int n_sf)
{
    int regs = -4;
    for (int l = 0; l < n_symb_cch && l < LTE_DL_MAX_CTRL_SYMB; l++)
        regs += s->n_rb_dl * s->reg_per_rb[l];
    int g = s->n_phich_group;
    if (s->frame_structure == LTE_FS_TYPE_2) {
        int m_i = lte_dl_phich_mi(s, n_sf);
        g *= m_i > 0 ? m_i : 0;
    }
    if (s->cyclic_prefix == LTE_CP_EXTENDED)
        g /= 2;
    int r = regs - 3 * g;
    *n_cce = (r > 0 ? r : 0) / 9;
}
