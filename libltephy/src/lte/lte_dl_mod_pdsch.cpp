// Shared and multicast channel passes of the LTE downlink modulator
// (TS 36.211 6.3, 6.4, 6.5; TS 36.212 5.3.2): per entry the scheme checks,
// its reference signals and the free-RE count, one coding job per codeword,
// then one job per OFDM symbol that modulates, maps to layers, precodes and
// writes the free REs of every entry active in that symbol.
#include "lte_pdsch/lte_pdsch_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/lte_tb.h"
#include "libltephy/pn.h"

#include <math.h>
#include <string.h>

namespace
{
constexpr int MAX_RANGES = 110;
constexpr int MAX_SYMB = 14;
constexpr int MAX_LAYERS = 8;

struct PdschWork {
    LteDlMod *s;
    const LtePdschEntry *pd;
    const RbAlloc *rb[2]; // list of slot 0 and slot 1
    int start, end;       // data symbols [start, end)
    int n_out;            // output antennas
    int n_layer;
    int layers[2];  // layers per codeword
    int g_bits[2];  // coded bits G_k
    uint8_t *cw[2]; // packed, scrambled coded bits
    bool precoded;
    float g, h;                       // amplitude of non-CRS and CRS symbols
    int n_free[MAX_SYMB][MAX_RANGES]; // free REs per symbol and range
    int sym_off[MAX_SYMB + 1];        // REs before each symbol
    CFloat cdd2[8][4 * 2];            // large-delay CDD, 4 ports, 2 layers
};

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// QPSK point of bits c(2i), c(2i + 1) (TS 36.211 7.1.2, unit power) times a.
inline CFloat
qpsk(const uint8_t *c, int i, float a)
{
    const float v = a * (float)M_SQRT1_2;
    return CFloat{c[2 * i] ? -v : v, c[2 * i + 1] ? -v : v};
}

const RbAlloc *
slot_list(const PdschWork *w, int l)
{
    return w->rb[l >= w->s->n_symb_slot ? 1 : 0];
}

bool
is_special(const LteDlMod *s)
{
    int n = s->dl_symb[s->n_sf];
    return s->frame_structure == LTE_FS_TYPE_2 && n > 0 && n < s->n_symb_sf;
}

// TS 36.211 Table 6.10.3.2-1.
const int8_t uers_cover[8][4] = {{1, 1, 1, 1},   {1, -1, 1, -1}, {1, 1, 1, 1},   {1, -1, 1, -1},
                                 {1, 1, -1, -1}, {-1, -1, 1, 1}, {1, -1, -1, 1}, {-1, 1, 1, -1}};

// The 4 x 2 large-delay CDD matrices of four ports, W(k) D(l) U / sqrt(2),
// with the same scaling as the three- and four-layer tables.
void
init_cdd2(PdschWork *w)
{
    const CFloat *cb = lte_dl_precode_table(&w->s->precode, 2, 4);
    for (int k = 0; k < 4; k++)
        for (int l = 0; l < 2; l++) {
            // D(l) U: [[1, 1], [(-1)^l, -(-1)^l]].
            float d = l ? -1.0f : 1.0f;
            CFloat du[2][2] = {{{1, 0}, {1, 0}}, {{d, 0}, {-d, 0}}};
            cmat_mul(w->cdd2[2 * k + l], 2, cb + (12 + k) * 8, 2, &du[0][0], 2, 4, 2, 2);
            cmat_scale(w->cdd2[2 * k + l], 2, 4, 2, (float)M_SQRT1_2);
        }
}
} // namespace

void
add_ue_specific_pilots(LteDlMod *s, const uint8_t *prb, int n_prb, int n_scid, int n_id,
                       const CFloat *weights, float amp, int weight_stride, int p, int accum,
                       int slots)
{
    const bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    int n = lte_seq_subframe_index(s->n_f, s->n_sf, s->frame_structure == LTE_FS_TYPE_2, accum);
    uint32_t c_init = (uint32_t)(n + 1) * (uint32_t)(2 * n_id + 1) * 65536u + (uint32_t)n_scid;
    const int n_bits = ext ? 3520 : 2640;
    uint8_t *c = static_cast<uint8_t *>(dsu_stack_malloc(n_bits));
    lte_gen_pn_bits(c, n_bits, c_init);
    int symb[4];
    int n_symb = 4;
    const int ssf = s->config.special_sf_config;
    if (!ext) {
        static const int normal[4] = {5, 6, 12, 13}, sp1[4] = {2, 3, 5, 6}, sp3[4] = {2, 3, 9, 10};
        const int *t = normal;
        if (is_special(s)) {
            TVK_ASSERT(ssf != 0 && ssf != 5);
            t = (ssf == 1 || ssf == 2 || ssf == 6 || ssf == 7) ? sp1 : sp3;
        }
        memcpy(symb, t, sizeof(symb));
    } else {
        static const int normal[4] = {4, 5, 10, 11};
        memcpy(symb, normal, sizeof(symb));
        if (is_special(s)) {
            TVK_ASSERT(ssf != 0 && ssf != 4);
            n_symb = 2;
        }
    }
    const int k_prime = (p == 0 || p == 1 || p == 4 || p == 6) ? 1 : 0;
    for (int lp = 0; lp < n_symb; lp++) {
        int l = symb[lp];
        // A special subframe's DwPTS may end before the last RS symbols
        // (configuration 9 with normal CP, 7 with extended CP).
        if (l >= s->dl_symb[s->n_sf] || !(slots & (1 << (l / s->n_symb_slot))))
            continue;
        uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 0);
        for (int j = 0; j < n_prb; j++) {
            int nprb = prb[j];
            int n_m = ext ? 4 : 3;
            for (int m = 0; m < n_m; m++) {
                int k;
                CFloat r;
                if (!ext) {
                    k = 12 * nprb + 5 * m + k_prime;
                    int i = 3 * lp * 110 + 3 * nprb + m;
                    int cov = ((m + nprb) & 1) ? uers_cover[p][3 - lp] : uers_cover[p][lp];
                    r = qpsk(c, i, amp * cov);
                } else {
                    k = 12 * nprb + 3 * m + (l < s->n_symb_slot ? 1 : 2);
                    int i = 4 * lp * 110 + 4 * nprb + m;
                    float sg = (p == 1 && ((m + lp) & 1)) ? -amp : amp;
                    r = qpsk(c, i, sg);
                }
                for (int a = 0; a < s->n_antenna_dl; a++) {
                    CFloat *g = s->grid + (size_t)a * s->plane_stride + re_index(s, l, k);
                    CFloat v = cmul(r, weights[a * weight_stride]);
                    g->re += v.re;
                    g->im += v.im;
                }
                res[k] = 1;
            }
        }
    }
    dsu_stack_free(c);
}

void
add_mbsfn_pilots(LteDlMod *s, const LtePdschEntry *pd, float amp)
{
    // MBSFN symbols use the extended-CP layout of six symbols per slot (three
    // on the 7.5 kHz carrier).
    const bool khz75 = s->config.mbsfn_dedicated != 0;
    const int per_slot = khz75 ? 3 : 6;
    static const int sym15[3] = {2, 6, 10}, sym75[3] = {1, 3, 5};
    const int *sym = khz75 ? sym75 : sym15;
    const uint32_t n_id = pd->rnti;
    uint8_t c[1320];
    for (int j = 0; j < 3; j++) {
        int l = sym[j];
        int ns = 2 * s->n_sf + l / per_slot, ls = l % per_slot;
        uint32_t c_init = 512u * (uint32_t)(7 * (ns + 1) + ls + 1) * (2 * n_id + 1) + n_id;
        lte_gen_pn_bits(c, 1320, c_init);
        uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 0);
        CFloat *row = s->grid + re_index(s, l, 0);
        for (int m = 0; m < 6 * s->n_rb_dl; m++) {
            int k = ls == 0 ? 2 * m + 1 : 2 * m;
            if (khz75)
                k *= 2;
            TVK_ASSERT(s->subframe_reserved_cells[re_index(s, l, k)] == 0);
            res[k] = 1;
            row[k] = qpsk(c, m + 3 * (110 - s->n_rb_dl), amp);
        }
    }
    s->mixed_numerology = 1;
}

namespace
{
// Antenna-port-5 reference signal over the entry's PRBs (TS 36.211 6.10.3).
void
add_port5_pilots(LteDlMod *s, const PdschWork *w)
{
    const LtePdschEntry *pd = w->pd;
    int pdsch_start_symb = w->start;
    TVK_ASSERT(pdsch_start_symb <= 3);
    const bool ext = s->cyclic_prefix == LTE_CP_EXTENDED;
    const int n_id = s->config.n_id_cell;
    uint32_t c_init = (uint32_t)(s->n_sf + 1) * (uint32_t)(2 * n_id + 1) * 65536u + pd->rnti;
    static const int sym_n[4] = {3, 6, 9, 12}, sym_e[3] = {4, 7, 10};
    const int n_sym = ext ? 3 : 4, per_rb = ext ? 4 : 3;
    for (int lp = 0; lp < n_sym; lp++) {
        int l = ext ? sym_e[lp] : sym_n[lp];
        if (l >= w->end)
            break;
        int v = n_id % 3;
        int shift;
        if (!ext)
            shift = (lp == 0 || lp == 2) ? v : (v + 2) % 4;
        else
            shift = (lp == 1) ? (v + 2) % 3 : v;
        const RbAlloc *list = slot_list(w, l);
        int n_prb = list->n_prb;
        int nbits = 2 * per_rb * n_sym * n_prb;
        uint8_t *c = static_cast<uint8_t *>(dsu_stack_malloc(nbits));
        lte_gen_pn_bits(c, nbits, c_init);
        uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 0);
        int n = 0;
        for (int r = 0; r < list->n_ranges; r++)
            for (int q = 0; q < list->ranges[r].len; q++, n++) {
                int prb = list->ranges[r].start + q;
                for (int m = 0; m < per_rb; m++) {
                    int k = 12 * prb + shift + (ext ? 3 : 4) * m;
                    CFloat x = qpsk(c, per_rb * lp * n_prb + per_rb * n + m, w->g);
                    for (int a = 0; a < s->n_antenna_dl; a++)
                        s->grid[(size_t)a * s->plane_stride + re_index(s, l, k)] =
                                cmul(x, pd->weights[a * pd->weights_stride]);
                    res[k] = 1;
                }
            }
        dsu_stack_free(c);
    }
}

// The PRBs of a list, flattened; returns their count.
int
flatten(const RbAlloc *list, uint8_t *out)
{
    int j = 0;
    for (int r = 0; r < list->n_ranges; r++)
        for (int q = 0; q < list->ranges[r].len; q++)
            out[j++] = (uint8_t)(list->ranges[r].start + q);
    return j;
}

// UE-specific RS of the layers of schemes 6 and 7, over each slot's list:
// with distributed VRBs the PRBs of slot 1 are not those of slot 0, and the
// RS goes where the data of that slot goes.
void
add_uers_of_entry(LteDlMod *s, const PdschWork *w)
{
    const LtePdschEntry *pd = w->pd;
    float rs_amp = pd->n_layer > 2 ? w->g * (float)M_SQRT2 : w->g;
    int n_id = pd->n_id_present ? pd->n_id : s->config.n_id_cell;
    if (pd->n_layer == 1)
        TVK_ASSERT(pd->port_index >= 0 && pd->port_index <= 1);
    const bool per_slot = w->rb[1] != w->rb[0];
    for (int slot = 0; slot < (per_slot ? 2 : 1); slot++) {
        const int slots = per_slot ? 1 << slot : 3;
        uint8_t prb[110];
        int j = flatten(w->rb[slot], prb);
        int n_prb = w->rb[slot]->n_prb;
        TVK_ASSERT(j == n_prb);
        if (pd->n_layer == 1) {
            add_ue_specific_pilots(s, prb, j, pd->n_scid, n_id, pd->weights, rs_amp,
                                   pd->weights_stride, pd->port_index, pd->accum, slots);
        } else {
            for (int k = 0; k < pd->n_layer; k++)
                add_ue_specific_pilots(s, prb, j, pd->n_scid, n_id, pd->weights + k, rs_amp,
                                       pd->weights_stride, k, pd->accum, slots);
        }
    }
}
} // namespace

void
precode_large_cdd(LteDlMod *s, CFloat *out, int out_stride, const CFloat *x, int x_stride, int i0,
                  int count, int n_layer, const CFloat *cdd2)
{
    TVK_ASSERT(n_layer <= s->config.n_antenna_pbch);
    if (s->config.n_antenna_pbch == 2) {
        TVK_ASSERT(n_layer == 2);
        const CFloat *x0 = x, *x1 = x + x_stride;
        CFloat *y0 = out, *y1 = out + out_stride;
        for (int j = 0; j < count; j++) {
            CFloat a = x0[j], b = x1[j];
            y0[j] = CFloat{a.re + b.re, a.im + b.im};
            CFloat d = CFloat{a.re - b.re, a.im - b.im};
            y1[j] = ((i0 + j) & 1) ? CFloat{-d.re, -d.im} : d;
        }
        return;
    }
    TVK_ASSERT(s->config.n_antenna_pbch == 4);
    const CFloat *tab;
    if (n_layer == 2)
        tab = cdd2;
    else if (n_layer == 3)
        tab = &s->precode.cdd_l3[0][0];
    else if (n_layer == 4)
        tab = &s->precode.cdd_l4[0][0];
    else
        tab = nullptr;
    TVK_ASSERT(tab != nullptr);
    const int period = 4 * n_layer, msize = 4 * n_layer;
    for (int j = 0; j < count; j++) {
        const CFloat *m = tab + (size_t)((i0 + j) % period) * msize;
        cmat_apply(out + j, out_stride, x + j, x_stride, 1, 4, n_layer, m, n_layer);
    }
}

namespace
{
void
encode_cw_job(DsuJob *, void *opaque, int)
{
    // opaque is the work record with the codeword index in its low bit.
    uintptr_t v = (uintptr_t)opaque;
    PdschWork *w = reinterpret_cast<PdschWork *>(v & ~(uintptr_t)1);
    lte_dl_mod_encode_cw(w, (int)(v & 1));
}
} // namespace

void
lte_dl_mod_encode_cw(void *work, int k)
{
    PdschWork *w = static_cast<PdschWork *>(work);
    const LtePdschEntry *pd = w->pd;
    const LteDlMod *s = w->s;
    const LtePdschCodeword *cw = &pd->cw[k];
    int g = w->g_bits[k];
    if (g == 0)
        return;
    int qm = lte_mod_bits(cw->mod);
    int n_l = pd->tx_mode == 1 ? 2 : w->layers[k];
    uint8_t *tb = static_cast<uint8_t *>(tvk_malloc((size_t)cw->tb_len + 3));
    uint8_t *bits = static_cast<uint8_t *>(tvk_malloc((size_t)g));
    TVK_ASSERT(tb && bits);
    memcpy(tb, tvk_ref_data(cw->tb_buf), (size_t)cw->tb_len);
    LteTbEncodeParams p{};
    p.src_bits = 8 * cw->tb_len;
    p.dst_bits = g;
    p.nl_qm = n_l * qm;
    p.rv_idx = cw->rv;
    p.n_ir = pd->soft_buf_param;
    lte_transport_block_encode(bits, tb, &p);
    lte_pack_bits(w->cw[k], bits, g);
    uint32_t c_init;
    if (pd->tx_mode == PDSCH_TX_PMCH) {
        c_init = (uint32_t)s->n_sf * 512u + pd->rnti;
    } else {
        int n = lte_seq_subframe_index(s->n_f, s->n_sf, s->frame_structure == LTE_FS_TYPE_2,
                                       pd->accum);
        c_init = (uint32_t)pd->rnti * 16384u + (uint32_t)k * 8192u + (uint32_t)n * 512u +
                 s->config.n_id_cell;
    }
    lte_scramble_bytes_at(w->cw[k], w->cw[k], (g + 7) / 8, c_init, 0);
    tvk_free(bits);
    tvk_free(tb);
}

namespace
{
// Set-up of one entry; queues its codeword jobs.
void
pdsch_start(LteDlMod *s, PdschWork *w, const LtePdschEntry *pd, int csi_rs_present)
{
    memset(w, 0, sizeof(*w));
    w->s = s;
    w->pd = pd;
    w->rb[0] = &pd->rb_alloc[0];
    w->rb[1] = pd->rb_per_slot ? &pd->rb_alloc[1] : &pd->rb_alloc[0];
    if (s->config.mbsfn_dedicated)
        TVK_ASSERT(pd->tx_mode == PDSCH_TX_PMCH);
    w->start = pd->start_symb ? pd->start_symb : s->n_symb_cch;
    const int ports = s->config.n_antenna_pbch;
    switch (pd->tx_mode) {
    case 0:
    case 1:
    case PDSCH_TX_PMCH:
        TVK_ASSERT(pd->n_layer == 1 && pd->n_codeword == 1);
        w->n_out = pd->tx_mode == 1 ? ports : 1;
        break;
    case 2:
    case 3:
        TVK_ASSERT(pd->n_layer >= pd->n_codeword && pd->n_layer <= s->config.n_antenna_pbch);
        w->n_out = ports;
        break;
    case 4:
        TVK_ASSERT(pd->n_layer == 1 && pd->n_codeword == 1);
        w->n_out = ports;
        break;
    case 5:
    case 6:
        TVK_ASSERT(pd->n_layer == 1 && pd->n_codeword == 1);
        w->n_out = s->n_antenna_dl;
        break;
    case 7:
        TVK_ASSERT(pd->n_layer >= 1);
        w->n_out = s->n_antenna_dl;
        break;
    default:
        TVK_ASSERT(pd->tx_mode >= 0 && pd->tx_mode <= 8);
    }
    TVK_ASSERT(pd->n_codeword == 1 || pd->n_codeword == 2);
    TVK_ASSERT(pd->n_layer <= MAX_LAYERS);
    w->n_layer = pd->n_layer;
    if (pd->n_codeword == 1) {
        w->layers[0] = pd->n_layer;
    } else {
        w->layers[0] = pd->n_layer / 2;
        w->layers[1] = pd->n_layer - pd->n_layer / 2;
    }
    w->precoded = !(pd->tx_mode == 0 || pd->tx_mode == 1 || pd->tx_mode == PDSCH_TX_PMCH);

    float g = pd->gain * s->amp;
    if (pd->tx_mode == 2 && pd->n_layer == 2 && ports == 2)
        g *= (float)M_SQRT1_2;
    if (pd->tx_mode == 4 && pd->power_offset == 0)
        g *= (float)M_SQRT1_2;
    w->g = g;
    w->h = pd->tx_mode <= 4 ? g * s->crs_rho_ratio : g;

    w->end = s->dl_symb[s->n_sf];
    if (pd->tx_mode == PDSCH_TX_PMCH && s->cyclic_prefix == LTE_CP_NORMAL &&
        !s->config.mbsfn_dedicated)
        w->end = 12;

    if (pd->tx_mode == 5)
        add_port5_pilots(s, w);
    else if (pd->tx_mode == 6 || pd->tx_mode == 7)
        add_uers_of_entry(s, w);
    if (pd->tx_mode == PDSCH_TX_PMCH) {
        TVK_ASSERT(s->is_mbsfn);
        if (!s->mixed_numerology)
            add_mbsfn_pilots(s, pd, g);
    }

    if (pd->tx_mode == 2 && ports == 4 && pd->n_layer == 2)
        init_cdd2(w);

    // Transmit diversity beside CSI-RS: a symbol whose first PRB would break
    // the SFBC pairs is left out for the whole entry.
    if (pd->tx_mode == 1 && csi_rs_present) {
        for (int l = s->n_symb_cch; l < w->end; l++) {
            const RbAlloc *list = slot_list(w, l);
            if (list->n_ranges == 0)
                continue;
            const uint8_t *res =
                    s->subframe_reserved_cells + re_index(s, l, 12 * list->ranges[0].start);
            int taken = 0;
            bool bad = false;
            for (int k = 0; k < 12; k++) {
                if (!res[k])
                    continue;
                if ((taken & 1) && k + 1 < 12 && res[k + 1])
                    bad = true;
                taken++;
            }
            if ((taken & 1) || bad) {
                for (int r = 0; r < list->n_ranges; r++)
                    memset(s->subframe_reserved_cells + re_index(s, l, 12 * list->ranges[r].start),
                           1, 12 * (size_t)list->ranges[r].len);
            }
        }
    }

    int total = 0;
    for (int l = 0; l < MAX_SYMB; l++) {
        w->sym_off[l] = total;
        if (l < w->start || l >= w->end)
            continue;
        const RbAlloc *list = slot_list(w, l);
        TVK_ASSERT(list->n_ranges <= MAX_RANGES);
        const uint8_t *row = s->subframe_reserved_cells + re_index(s, l, 0);
        for (int r = 0; r < list->n_ranges; r++) {
            int k0 = s->n_sc_rb * list->ranges[r].start, n = s->n_sc_rb * list->ranges[r].len;
            int taken = 0;
            for (int k = k0; k < k0 + n; k++)
                taken += row[k] != 0;
            w->n_free[l][r] = n - taken;
            total += n - taken;
        }
    }
    w->sym_off[MAX_SYMB] = total;
    for (int k = 0; k < pd->n_codeword; k++) {
        w->g_bits[k] = total * w->layers[k] * lte_mod_bits(pd->cw[k].mod);
        w->cw[k] = static_cast<uint8_t *>(tvk_malloc(((size_t)(w->g_bits[k] + 7) / 8 + 15) & ~15u));
        TVK_ASSERT(w->cw[k] != nullptr);
        dsu_job_list_add1(&s->jobs, nullptr, encode_cw_job,
                          reinterpret_cast<void *>((uintptr_t)w | (uintptr_t)k), 0);
    }
}

struct PassCtx {
    LteDlMod *s;
    PdschWork *w;
    int n;
    int first_symb;
};

// Writes the precoded rows y (n_out rows, stride ys) onto the free REs of
// one range, written or added.
int
map_precoded(LteDlMod *s, int l, int k0, int n_re, const CFloat *y, int ys, int n_out, float amp,
             bool add)
{
    const uint8_t *res = s->subframe_reserved_cells + re_index(s, l, 0);
    int n = 0;
    for (int k = k0; k < k0 + n_re; k++) {
        if (res[k])
            continue;
        for (int a = 0; a < n_out; a++) {
            CFloat *g = s->grid + (size_t)a * s->plane_stride + re_index(s, l, k);
            CFloat v = y[a * ys + n];
            if (add) {
                g->re += v.re * amp;
                g->im += v.im * amp;
            } else {
                *g = CFloat{v.re * amp, v.im * amp};
            }
        }
        n++;
    }
    return n;
}

void
pdsch_symbol(LteDlMod *s, PdschWork *w, int l)
{
    const LtePdschEntry *pd = w->pd;
    const RbAlloc *list = slot_list(w, l);
    const int d_total = w->sym_off[l + 1 <= MAX_SYMB ? l + 1 : MAX_SYMB] - w->sym_off[l];
    if (d_total == 0)
        return;
    const int base = w->sym_off[l];
    const int v = w->n_layer;
    CFloat *x = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)d_total * v));
    CFloat *y = static_cast<CFloat *>(
            dsu_stack_malloc(sizeof(CFloat) * (size_t)d_total * (w->n_out > v ? w->n_out : v)));
    CFloat *tmp = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)d_total * v));
    int row = 0;
    for (int k = 0; k < pd->n_codeword; k++) {
        int nl = w->layers[k];
        if (nl == 1) {
            lte_mod_map_packed(&s->mod_tables, x + (size_t)row * d_total, w->cw[k], base, d_total,
                               pd->cw[k].mod);
        } else {
            lte_mod_map_packed(&s->mod_tables, tmp, w->cw[k], base * nl, d_total * nl,
                               pd->cw[k].mod);
            lte_layer_map(x + (size_t)row * d_total, d_total, tmp, d_total, nl);
        }
        row += nl;
    }
    const float amp = s->crs_symb[l % s->n_symb_slot] ? w->h : w->g;
    int off = 0;
    for (int r = 0; r < list->n_ranges; r++) {
        const int dr = w->n_free[l][r];
        const int k0 = s->n_sc_rb * list->ranges[r].start;
        const int n_re = s->n_sc_rb * list->ranges[r].len;
        const int i0 = base + off;
        int placed = 0;
        switch (pd->tx_mode) {
        case 0:
        case PDSCH_TX_PMCH:
            placed = lte_dl_map_1port(s, k0, l, x + off, n_re, i0, amp);
            break;
        case 1:
            placed = lte_dl_map_txd(s, k0, l, x + off, n_re, i0, amp);
            break;
        case 2:
            precode_large_cdd(s, y, d_total, x + off, d_total, i0, dr, v, &w->cdd2[0][0]);
            placed = map_precoded(s, l, k0, n_re, y, d_total, w->n_out, amp, false);
            break;
        case 3:
        case 4: {
            int n_layer = v;
            TVK_ASSERT(n_layer <= s->config.n_antenna_pbch);
            int pmi = pd->pmi[0];
            if (pd->n_pmi > 1) {
                TVK_ASSERT(s->bw.sb_k > 0);
                int sb = list->ranges[r].start / s->bw.sb_k;
                TVK_ASSERT(sb < pd->n_pmi);
                pmi = pd->pmi[sb];
            }
            const int p = s->config.n_antenna_pbch;
            const CFloat *m = lte_dl_precode_table(&s->precode, v, p) + (size_t)pmi * p * v;
            cmat_apply(y, d_total, x + off, d_total, dr, p, v, m, v);
            placed = map_precoded(s, l, k0, n_re, y, d_total, p, amp, pd->tx_mode == 4);
            break;
        }
        default:
            cmat_apply(y, d_total, x + off, d_total, dr, w->n_out, v, pd->weights,
                       pd->weights_stride);
            placed = map_precoded(s, l, k0, n_re, y, d_total, w->n_out, amp, pd->tx_mode == 6);
            break;
        }
        int n = placed, y_index1 = dr;
        TVK_ASSERT(n == y_index1);
        off += dr;
    }
    dsu_stack_free(tmp);
    dsu_stack_free(y);
    dsu_stack_free(x);
}

void
pdsch_symb_job(DsuJob *job, void *opaque, int)
{
    PassCtx *c = static_cast<PassCtx *>(opaque);
    int l = c->first_symb + job->instance;
    lte_dl_mod_pdsch_symb(l, c->s, c->w, c->n);
}
} // namespace

void
lte_dl_mod_pdsch_symb(int l, LteDlMod *s, void *works, int n)
{
    PdschWork *w = static_cast<PdschWork *>(works);
    for (int i = 0; i < n; i++)
        if (l >= w[i].start && l < w[i].end)
            pdsch_symbol(s, &w[i], l);
}

void
lte_dl_mod_pdsch_list(LteDlMod *s, const LtePdschEntry *list, int count, int csi_aware,
                      int csi_rs_present, int br)
{
    // The CSI-RS-aware pass also takes the bandwidth-reduced entries that are
    // CSI-RS-aware, which no other pass would map.
    auto selected = [&](const LtePdschEntry *e) {
        return e->csi_rs_aware == csi_aware && (csi_aware || e->br == br);
    };
    int n = 0;
    for (int i = 0; i < count; i++)
        if (selected(&list[i]))
            n++;
    if (n == 0)
        return;
    PdschWork *w = static_cast<PdschWork *>(tvk_malloc(sizeof(PdschWork) * (size_t)n));
    TVK_ASSERT(w != nullptr);
    int j = 0;
    for (int i = 0; i < count; i++)
        if (selected(&list[i]))
            pdsch_start(s, &w[j++], &list[i], csi_rs_present);
    TVK_ASSERT(j == n);
    dsu_job_list_wait(&s->jobs, 0);
    int first = MAX_SYMB, last = 0;
    for (int i = 0; i < n; i++) {
        if (w[i].start < first)
            first = w[i].start;
        if (w[i].end > last)
            last = w[i].end;
    }
    if (last > first) {
        PassCtx c{s, w, n, first};
        dsu_job_list_add_multi(&s->jobs, last - first, pdsch_symb_job, &c, 0);
        dsu_job_list_wait(&s->jobs, 0);
    }
    for (int i = 0; i < n; i++) {
        tvk_free(w[i].cw[0]);
        tvk_free(w[i].cw[1]);
    }
    tvk_free(w);
}
