// PDSCH of the NR modulator: the per-record encode job (reserved-RE map,
// DMRS and PT-RS layout, channel coding of the codewords) and the per-symbol
// mapping of data, DMRS and PT-RS, precoded onto the antennas
// (TS 38.211 7.3.1, 7.4.1.1, 7.4.1.2; TS 38.214 5.1.4).
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_seq.h"
#include "libltephy/nr_tb.h"
#include "libltephy/pn.h"
#include "razovi/fcsim.h"

#include <math.h>
#include <string.h>

namespace
{

// DMRS port parameters, TS 38.211 Tables 7.4.1.1.2-1 (type 1, ports
// 1000..1007) and 7.4.1.1.2-2 (type 2, ports 1000..1011): CDM group lambda,
// frequency offset Delta, w_f(0), w_f(1), w_t(0), w_t(1).
struct DmrsPort {
    int8_t lambda, delta, wf0, wf1, wt0, wt1;
};
constexpr DmrsPort DMRS_TYPE1[8] = {
        {0, 0, 1, 1, 1, 1},  {0, 0, 1, -1, 1, 1},  {1, 1, 1, 1, 1, 1},  {1, 1, 1, -1, 1, 1},
        {0, 0, 1, 1, 1, -1}, {0, 0, 1, -1, 1, -1}, {1, 1, 1, 1, 1, -1}, {1, 1, 1, -1, 1, -1},
};
constexpr DmrsPort DMRS_TYPE2[12] = {
        {0, 0, 1, 1, 1, 1},  {0, 0, 1, -1, 1, 1},  {1, 2, 1, 1, 1, 1},  {1, 2, 1, -1, 1, 1},
        {2, 4, 1, 1, 1, 1},  {2, 4, 1, -1, 1, 1},  {0, 0, 1, 1, 1, -1}, {0, 0, 1, -1, 1, -1},
        {1, 2, 1, 1, 1, -1}, {1, 2, 1, -1, 1, -1}, {2, 4, 1, 1, 1, -1}, {2, 4, 1, -1, 1, -1},
};

// k_ref^RE of TS 38.211 Table 7.4.1.2.2-1 by DMRS port and resourceElementOffset
// 00, 01, 10, 11.
constexpr int8_t PTRS_KREF_TYPE1[4][4] = {{0, 2, 6, 8}, {2, 4, 8, 10}, {1, 3, 7, 9}, {3, 5, 9, 11}};
constexpr int8_t PTRS_KREF_TYPE2[6][4] = {{0, 1, 6, 7}, {1, 6, 7, 0},   {2, 3, 8, 9},
                                          {3, 8, 9, 2}, {4, 5, 10, 11}, {5, 10, 11, 4}};

constexpr float BETA_DMRS[3] = {1.0f, 1.4125375f, 1.7318090f};

const DmrsPort &
dmrs_port(int type, int port)
{
    if (type == 0) {
        TVK_ASSERT(port >= 0 && port < 8);
        return DMRS_TYPE1[port];
    }
    TVK_ASSERT(port >= 0 && port < 12);
    return DMRS_TYPE2[port];
}

inline int
qm_of(int mod)
{
    return mod == 0 ? 1 : 2 * mod;
}

// CSI-RS CDM lengths in frequency and time.
void
csi_cdm_len(int cdm_type, int *fl, int *tl)
{
    switch (cdm_type) {
    case NR_CSI_CDM_FD2:
        *fl = 2;
        *tl = 1;
        break;
    case NR_CSI_CDM_FD2_TD2:
        *fl = 2;
        *tl = 2;
        break;
    case NR_CSI_CDM_FD2_TD4:
        *fl = 2;
        *tl = 4;
        break;
    default:
        *fl = 1;
        *tl = 1;
        break;
    }
}

int
total_prb(const NrRbRange *r, int n)
{
    int t = 0;
    for (int i = 0; i < n; i++)
        t += r[i].count;
    return t;
}

// Calls fn(allocation PRB index, carrier RB) for each RB of the ranges that
// lies in [lo, hi).
template <typename F>
void
for_rbs_in(const NrRbRange *r, int n, int lo, int hi, F fn)
{
    int base = 0;
    for (int i = 0; i < n; i++) {
        TVK_ASSERT(r[i].count != 0 && "r->l_crb != 0");
        int a = r[i].start > lo ? r[i].start : lo;
        int b = r[i].start + r[i].count < hi ? r[i].start + r[i].count : hi;
        for (int rb = a; rb < b; rb++)
            fn(base + rb - r[i].start, rb);
        base += r[i].count;
    }
}

uint32_t
dmrs_c_init(const NrPschState *st, int l, int lambda)
{
    const NrPdschDesc &d = st->d;
    int nscid = d.n_scid;
    int lbar = 0;
    if (d.dmrs_per_cdm_scrambling) {
        lbar = lambda;
        if (lambda == 1)
            nscid = 1 - d.n_scid;
    }
    uint64_t nid = d.dmrs_scrambling_id[nscid];
    uint64_t v = (1ull << 17) * (uint64_t)(14 * st->slot_in_frame + l + 1) * (2 * nid + 1) +
                 (1ull << 17) * (uint64_t)(lbar / 2) + 2 * nid + (uint64_t)nscid;
    return (uint32_t)(v % (1ull << 31));
}

inline CFloat
qpsk_bits(const uint8_t *b)
{
    const float a = (float)M_SQRT1_2;
    return CFloat{b[0] ? -a : a, b[1] ? -a : a};
}

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

} // namespace

int
nr_add_precoded_map(CFloat *buf, int ant_stride, int n_ant, const CFloat *values, int re_step,
                    const uint16_t *pair_map, int map_len)
{
    // Positions first, then one pass per antenna.
    int pos[2 * 138];
    int n = 0;
    int done = 0;
    for (int p0 = 0; p0 < map_len; p0 += 138) {
        const int np = map_len - p0 < 138 ? map_len - p0 : 138;
        int m = 0;
        for (int p = 0; p < np; p++) {
            const uint16_t e = pair_map[p0 + p];
            const int k = 2 * (p0 + p);
            if (e == NR_PAIR_BOTH) {
                pos[m++] = k;
                pos[m++] = k + 1;
            } else if (e != NR_PAIR_NONE) {
                pos[m++] = k + (e & 1);
            }
        }
        switch (n_ant) {
        case 1:
            for (int i = 0; i < m; i++) {
                buf[pos[i]].re += values[n + i].re;
                buf[pos[i]].im += values[n + i].im;
            }
            break;
        case 2:
            for (int i = 0; i < m; i++) {
                CFloat *o = buf + pos[i];
                o[0].re += values[n + i].re;
                o[0].im += values[n + i].im;
                o[ant_stride].re += values[re_step + n + i].re;
                o[ant_stride].im += values[re_step + n + i].im;
            }
            break;
        case 4:
            for (int i = 0; i < m; i++) {
                CFloat *o = buf + pos[i];
                for (int a = 0; a < 4; a++) {
                    o[(size_t)a * ant_stride].re += values[(size_t)a * re_step + n + i].re;
                    o[(size_t)a * ant_stride].im += values[(size_t)a * re_step + n + i].im;
                }
            }
            break;
        default:
            for (int a = 0; a < n_ant; a++) {
                CFloat *row = buf + (size_t)a * ant_stride;
                const CFloat *v = values + (size_t)a * re_step + n;
                for (int i = 0; i < m; i++) {
                    row[pos[i]].re += v[i].re;
                    row[pos[i]].im += v[i].im;
                }
            }
            break;
        }
        n += m;
        done += np;
    }
    (void)done;
    return n;
}

void
nr_add_qpsk_precoded(CFloat *buf, int stride, int count, const CFloat *weights, int weight_step,
                     const float *table, const uint8_t *bits, int sign_mask)
{
    const float re = table[(bits[0] ^ sign_mask) & 1], im = table[(bits[1] ^ sign_mask) & 1];
    for (int a = 0; a < count; a++) {
        const CFloat w = weights[(size_t)a * weight_step];
        CFloat &o = buf[(size_t)a * stride];
        o.re += w.re * re - w.im * im;
        o.im += w.re * im + w.im * re;
    }
}

int
nr_ptrs_k_ref_re(int dmrs_type, int port, int re_offset)
{
    TVK_ASSERT(re_offset >= 0 && re_offset < 4);
    if (dmrs_type == 0) {
        TVK_ASSERT(port >= 0 && port < 4);
        return PTRS_KREF_TYPE1[port][re_offset];
    }
    TVK_ASSERT(port >= 0 && port < 6);
    return PTRS_KREF_TYPE2[port][re_offset];
}

void
nr_mark_csi_rs_re(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb, int n_symb,
                  const NrCsiRsDesc *cm)
{
    int n_prb = total_prb(ranges, n_ranges);
    int fl, tl;
    csi_cdm_len(cm->cdm_type, &fl, &tl);
    for_rbs_in(ranges, n_ranges, cm->first_rb, cm->first_rb + cm->n_rb, [&](int i, int rb) {
        if (cm->density_code == 0 && (rb & 1) != (cm->rb_parity & 1))
            return;
        for (int g = 0; g < cm->k_l_count; g++)
            for (int lt = 0; lt < tl; lt++) {
                int l = cm->l[g] + lt;
                if (l < first_symb || l >= first_symb + n_symb)
                    continue;
                uint8_t *row = map + (size_t)(l - first_symb) * 12 * n_prb + 12 * i;
                for (int kf = 0; kf < fl; kf++)
                    row[(cm->k[g] + kf) % 12] = 1;
            }
    });
}

void
nr_mark_lte_crs(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb, int n_symb,
                const NrLteCrs *crs)
{
    if (!crs->present)
        return;
    int n_prb = total_prb(ranges, n_ranges);
    int c = crs->center_sc, half = 6 * crs->n_rb;
    int lo = c - half;
    static const int SYMB[6] = {0, 4, 7, 11, 1, 8};
    int n_s = crs->n_ports == 4 ? 6 : 4;
    for (int si = 0; si < n_s; si++) {
        int l = SYMB[si];
        if (l < first_symb || l >= first_symb + n_symb)
            continue;
        uint8_t *row = map + (size_t)(l - first_symb) * 12 * n_prb;
        int shift = crs->v_shift + ((crs->n_ports == 1 && (l == 4 || l == 11)) ? 3 : 0);
        int step = crs->n_ports == 1 ? 6 : 3;
        for_rbs_in(ranges, n_ranges, 0, 1 << 16, [&](int i, int rb) {
            for (int k = 0; k < 12; k++) {
                int sc = 12 * rb + k;
                int kl;
                if (sc >= lo && sc < c)
                    kl = sc - lo;
                else if (sc > c && sc <= c + half)
                    kl = sc - lo - 1;
                else
                    continue;
                if (kl % step == shift % step)
                    row[12 * i + k] = 1;
            }
        });
    }
}

void
nr_mark_lte_crs_unless_mbsfn(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb,
                             int n_symb, const NrLteCrs *crs, int sfn, int subframe)
{
    if ((crs->mbsfn[sfn & 31] >> subframe) & 1)
        return;
    nr_mark_lte_crs(map, ranges, n_ranges, first_symb, n_symb, crs);
}

void
nr_mark_rm_patterns(uint8_t *map, const NrRbRange *ranges, int n_ranges, int first_symb, int n_symb,
                    const NrRmPattern *p, int count)
{
    int n_prb = total_prb(ranges, n_ranges);
    for (int j = 0; j < count; j++)
        for (int l = first_symb; l < first_symb + n_symb; l++) {
            if (!((p[j].symb_mask >> (15 - l)) & 1))
                continue;
            uint8_t *row = map + (size_t)(l - first_symb) * 12 * n_prb;
            for_rbs_in(ranges, n_ranges, p[j].first_rb, p[j].first_rb + p[j].n_rb,
                       [&](int i, int) { memset(row + 12 * i, 1, 12); });
        }
}

int
nr_psch_encode_start(NrMod *s, NrPschState *st, const NrPdschDesc *d, const NrCsiRsDesc *csi_rs,
                     int n_csi_rs)
{
    memset(st, 0, sizeof(*st));
    st->d = *d;
    const NrPdschDesc &r = st->d;
    TVK_ASSERT(r.n_layer >= 1 && r.n_layer <= NR_PDSCH_MAX_LAYERS);
    TVK_ASSERT(r.n_codeword >= 1 && r.n_codeword <= NR_PDSCH_MAX_CW);
    TVK_ASSERT(r.start_symb + r.n_symb <= 14 && r.n_symb > 0);
    TVK_ASSERT(r.dmrs_cdm_groups >= 1 && r.dmrs_cdm_groups <= 3 - (r.dmrs_config_type == 0));
    st->n_ant = s->config.n_ant;
    st->slot_in_frame = s->subframe * s->slots_per_sf + s->slot;
    st->sfn = s->sfn;
    st->subframe = s->subframe;
    st->csi_rs = csi_rs;
    st->n_csi_rs = n_csi_rs;
    const int n_prb = total_prb(r.rb_alloc, r.n_ranges);
    st->d.n_prb = (uint16_t)n_prb;
    const int n_re_rb = 12 * n_prb;

    st->ranges = tvk_new_array<NrRbRange>((size_t)r.n_ranges);
    st->re_map = tvk_new_array<uint8_t>((size_t)n_re_rb * r.n_symb);
    int n_mat = st->n_ant * r.n_layer;
    st->prec = tvk_new_array<CFloat>((size_t)n_mat * 2);
    if (!st->ranges || !st->re_map || !st->prec)
        goto fail;
    memcpy(st->ranges, r.rb_alloc, sizeof(NrRbRange) * r.n_ranges);
    st->d.rb_alloc = st->ranges;
    st->rb_lo = 1 << 16;
    st->rb_hi = 0;
    for (int i = 0; i < r.n_ranges; i++) {
        TVK_ASSERT(st->ranges[i].count != 0 && "r->l_crb != 0");
        if (st->ranges[i].start < st->rb_lo)
            st->rb_lo = st->ranges[i].start;
        if (st->ranges[i].start + st->ranges[i].count > st->rb_hi)
            st->rb_hi = st->ranges[i].start + st->ranges[i].count;
    }

    // 1. Precoding: n_ant x n_layer, scaled; the negated copy follows.
    for (int a = 0; a < st->n_ant; a++)
        for (int j = 0; j < r.n_layer; j++) {
            CFloat w;
            if (r.precoding)
                w = r.precoding[a * r.precoding_stride + j];
            else
                w = CFloat{a == j ? 1.0f : 0.0f, 0.0f};
            w.re *= r.amplitude;
            w.im *= r.amplitude;
            st->prec[a * r.n_layer + j] = w;
            st->prec[n_mat + a * r.n_layer + j] = CFloat{-w.re, -w.im};
        }
    st->prg_log2 = r.prg_alternation == 1 ? 2 : r.prg_alternation == 2 ? 1 : -1;

    // 2. DMRS symbols.
    {
        int pos[4];
        int n = nr_get_dmrs_pos(pos, r.start_symb, r.n_symb, r.mapping_type_b, r.dmrs_type_a_pos,
                                r.dmrs_add_pos, r.dmrs_len, 0, r.lte_crs.present, 0);
        st->dmrs_first_symb = n > 0 ? pos[0] : -1;
        for (int i = 0; i < n; i++) {
            st->dmrs_mark[pos[i]] = 1;
            st->dmrs_mask |= (uint16_t)(1u << pos[i]);
            if (r.dmrs_len == 2) {
                st->dmrs_mark[pos[i] + 1] = 2;
                st->dmrs_mask |= (uint16_t)(1u << (pos[i] + 1));
            }
        }
    }
    st->beta_dmrs = BETA_DMRS[r.dmrs_cdm_groups - 1];

    // 3. CDM groups without data in the DMRS symbols.
    for (int l = r.start_symb; l < r.start_symb + r.n_symb; l++) {
        if (!st->dmrs_mark[l])
            continue;
        uint8_t *row = st->re_map + (size_t)(l - r.start_symb) * n_re_rb;
        int cdm = r.dmrs_cdm_groups;
        for (int k = 0; k < n_re_rb; k++) {
            int res;
            if (r.dmrs_config_type == 0) {
                int m = k & 3;
                res = (m < cdm) || (m >= 2 && m < 2 + cdm);
            } else {
                int m = k % 6;
                res = m / 2 < cdm;
            }
            row[k] = (uint8_t)res;
        }
    }

    // 4. PT-RS.
    if (r.ptrs_present) {
        int symbs[14];
        int n = nr_get_ptrs_symbs(symbs, r.ptrs_l, r.start_symb, r.n_symb, st->dmrs_mask);
        for (int i = 0; i < n; i++)
            st->ptrs_mark[symbs[i]] = 1;
        int K = r.ptrs_k;
        st->ptrs_k_rb = n_prb % K == 0 ? r.rnti % K : r.rnti % (n_prb % K);
        st->ptrs_k_re = nr_ptrs_k_ref_re(r.dmrs_config_type, r.dmrs_ports[0], r.ptrs_re_offset);
        st->ptrs_n_re = (n_prb + K - 1) / K;
        for (int i = 0; i < n; i++) {
            uint8_t *row = st->re_map + (size_t)(symbs[i] - r.start_symb) * n_re_rb;
            for (int rb = st->ptrs_k_rb; rb < n_prb; rb += K)
                row[12 * rb + st->ptrs_k_re] = 1;
        }
        int bpr = r.dmrs_config_type == 0 ? 12 : 8;
        st->ptrs_bits = tvk_new_array<uint8_t>((size_t)bpr * (st->rb_hi - st->rb_lo));
        if (!st->ptrs_bits)
            goto fail;
        if (st->dmrs_first_symb >= 0) {
            int lambda = dmrs_port(r.dmrs_config_type, r.dmrs_ports[0]).lambda;
            lte_gen_pn_bits_at(st->ptrs_bits, bpr * (st->rb_hi - st->rb_lo),
                               dmrs_c_init(st, st->dmrs_first_symb, lambda),
                               (uint32_t)(bpr * st->rb_lo));
        }
    }

    // 5. CSI-RS.
    if (r.csi_rs_rm) {
        for (int i = 0; i < n_csi_rs; i++)
            nr_mark_csi_rs_re(st->re_map, st->ranges, r.n_ranges, r.start_symb, r.n_symb,
                              &csi_rs[i]);
        for (int i = 0; i < r.n_csi_rs; i++)
            nr_mark_csi_rs_re(st->re_map, st->ranges, r.n_ranges, r.start_symb, r.n_symb,
                              &r.csi_rs[i]);
    }
    // 6. LTE CRS.
    nr_mark_lte_crs_unless_mbsfn(st->re_map, st->ranges, r.n_ranges, r.start_symb, r.n_symb,
                                 &r.lte_crs, st->sfn, st->subframe);
    // 7. Rate-matching patterns.
    if (r.rm_enabled)
        nr_mark_rm_patterns(st->re_map, st->ranges, r.n_ranges, r.start_symb, r.n_symb,
                            r.rm_patterns, r.n_rm_patterns);

    // 8. Data REs per symbol.
    st->cum_re[0] = 0;
    for (int i = 0; i < r.n_symb; i++) {
        const uint8_t *row = st->re_map + (size_t)i * n_re_rb;
        int n = 0;
        for (int k = 0; k < n_re_rb; k++)
            n += row[k] == 0;
        st->data_re[i] = n;
        st->cum_re[i + 1] = st->cum_re[i] + n;
    }
    st->total_re = st->cum_re[r.n_symb];

    // The symbol mapping's scratch (layer values, DMRS bits, the fading
    // simulator's input) comes from the stack of the thread that maps the
    // symbol: the symbols of a slot are mapped by several workers at once.
    if (r.fcsim)
        st->fc_stride = 12 * st->rb_hi;

    // 9. Codewords.
    {
        LteOutputInfo info;
        lte_output_get_info(s->config.stream, &info);
        for (int q = 0; q < r.n_codeword; q++) {
            NrPschCw &cw = st->cw[q];
            cw.n_layers = (q + r.n_layer) / r.n_codeword;
            cw.qm = qm_of(r.cw[q].mod);
            cw.g = st->total_re * cw.qm * cw.n_layers;
            cw.c_init = ((uint32_t)r.rnti << 15) + ((uint32_t)q << 14) + r.data_scrambling_id;
            size_t units = (size_t)st->total_re * cw.n_layers;
            cw.idx = tvk_malloc((units + 16) * (cw.qm > 8 ? 2 : 1));
            if (!cw.idx)
                goto fail;
            if (cw.g == 0)
                continue;
            NrTbEncParams p{};
            p.bg = r.cw[q].bg;
            p.n_layers = (uint8_t)cw.n_layers;
            p.qm = (uint8_t)cw.qm;
            p.rv = r.cw[q].rv_idx;
            p.tbs_lbrm = r.tbs_lbrm;
            p.max_cbg = r.cw[q].max_cbg;
            p.cbg_bitmap = r.cw[q].cbg_bitmap;
            p.packed_symbols = 1;
            p.pool = info.pool;
            nr_tb_enc(cw.idx, cw.g, r.cw[q].tb, (int)r.cw[q].tb_len, &p);
        }
    }
    return 0;
fail:
    nr_psch_free(st);
    return -1;
}

void
nr_psch_free(NrPschState *st)
{
    tvk_free(st->ranges);
    tvk_free(st->re_map);
    tvk_free(st->prec);
    tvk_free(st->ptrs_bits);
    for (int q = 0; q < NR_PDSCH_MAX_CW; q++)
        tvk_free(st->cw[q].idx);
    memset(st, 0, sizeof(*st));
}

void
nr_psch_add_data(const NrMod *s, NrPschState *st, CFloat *out, int out_stride, int l, CFloat factor)
{
    const NrPdschDesc &r = st->d;
    if (l < r.start_symb || l >= r.start_symb + r.n_symb)
        return;
    CFloat *buf = out;
    int stride = out_stride;
    CFloat *fc_buf = nullptr;
    if (r.fcsim) {
        fc_buf = static_cast<CFloat *>(
                dsu_stack_malloc(sizeof(CFloat) * (size_t)st->fc_stride * st->n_ant));
        buf = fc_buf;
        stride = st->fc_stride;
        for (int a = 0; a < st->n_ant; a++)
            for (int i = 0; i < r.n_ranges; i++)
                memset(buf + (size_t)a * stride + 12 * st->ranges[i].start, 0,
                       sizeof(CFloat) * 12 * st->ranges[i].count);
    }
    const int ri = l - r.start_symb;
    const int n_prb = r.n_prb;
    const int n_re_rb = 12 * n_prb;
    const int n_ant = st->n_ant, v = r.n_layer;
    const int n_mat = n_ant * v;
    auto prec_of = [&](int rb) -> const CFloat * {
        if (st->prg_log2 >= 0 && ((rb >> st->prg_log2) & 1))
            return st->prec + n_mat;
        return st->prec;
    };

    // Data.
    const int m_re_symb = st->data_re[ri];
    if (m_re_symb > 0) {
        // The layers of the symbol, then one codeword's values.
        CFloat *scratch = static_cast<CFloat *>(
                dsu_stack_malloc(sizeof(CFloat) * ((size_t)2 * m_re_symb * v + 8)));
        CFloat *x = scratch;
        int layer0 = 0;
        for (int q = 0; q < r.n_codeword; q++) {
            NrPschCw &cw = st->cw[q];
            size_t start = (size_t)cw.n_layers * st->cum_re[ri];
            int count = cw.n_layers * m_re_symb;
            uint8_t *p8 = (uint8_t *)cw.idx + start * (cw.qm > 8 ? 2 : 1);
            lte_scramble_symbols_at(p8, p8, count, cw.c_init, (uint32_t)(start * cw.qm), cw.qm);
            CFloat *tmp = scratch + (size_t)m_re_symb * v;
            if (cw.qm == 1) {
                const float pair[2] = {(float)M_SQRT1_2, -(float)M_SQRT1_2};
                nr_pi2bpsk_map(pair, tmp, p8, count, (int)(start & 1));
            } else {
                lte_mod_map_index(&s->mod_tables, tmp, p8, count, r.cw[q].mod);
            }
            // Layer mapping: x^(j)(i) = d(n_layers i + j).
            for (int i = 0; i < m_re_symb; i++)
                for (int j = 0; j < cw.n_layers; j++)
                    x[(size_t)(layer0 + j) * m_re_symb + i] = tmp[(size_t)i * cw.n_layers + j];
            layer0 += cw.n_layers;
        }
        const uint8_t *map = st->re_map + (size_t)ri * n_re_rb;
        // The precoding matrices with the symbol's factor folded in.
        CFloat wf[2][NR_MOD_MAX_ANT * NR_PDSCH_MAX_LAYERS];
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < n_mat; i++)
                wf[c][i] = cmul(st->prec[c * n_mat + i], factor);
        // Per RB: precode its data REs, then add them through the pair map.
        CFloat y[NR_MOD_MAX_ANT * 12];
        int n = 0;
        for_rbs_in(st->ranges, r.n_ranges, 0, 1 << 16, [&](int i, int rb) {
            const CFloat *w = wf[st->prg_log2 >= 0 && ((rb >> st->prg_log2) & 1)];
            const uint8_t *mk = map + 12 * i;
            uint16_t pairs[6];
            int cnt = 0;
            for (int q = 0; q < 6; q++) {
                const int f0 = !mk[2 * q], f1 = !mk[2 * q + 1];
                pairs[q] = f0 && f1 ? NR_PAIR_BOTH
                           : f0     ? NR_PAIR_FIRST
                           : f1     ? NR_PAIR_SECOND
                                    : NR_PAIR_NONE;
                cnt += f0 + f1;
            }
            for (int a = 0; a < n_ant; a++) {
                const CFloat *wa = w + a * v;
                for (int e = 0; e < cnt; e++) {
                    float re = 0.0f, im = 0.0f;
                    for (int j = 0; j < v; j++) {
                        const CFloat xv = x[(size_t)j * m_re_symb + n + e];
                        re += wa[j].re * xv.re - wa[j].im * xv.im;
                        im += wa[j].re * xv.im + wa[j].im * xv.re;
                    }
                    y[a * 12 + e] = CFloat{re, im};
                }
            }
            const int used = nr_add_precoded_map(buf + 12 * rb, stride, n_ant, y, 12, pairs, 6);
            TVK_ASSERT(used == cnt);
            n += cnt;
        });
        TVK_ASSERT(n == m_re_symb && "n == m_re_symb");
        dsu_stack_free(scratch);
    }

    // DMRS.
    if (st->dmrs_mark[l]) {
        const int lp = st->dmrs_mark[l] - 1;
        const int type = r.dmrs_config_type;
        const int bpr = type == 0 ? 12 : 8;
        const int span = st->rb_hi - st->rb_lo;
        uint8_t *dmrs_bits = static_cast<uint8_t *>(dsu_stack_malloc((size_t)3 * bpr * span));
        uint8_t *bits[3] = {nullptr, nullptr, nullptr};
        for (int j = 0; j < v; j++) {
            const DmrsPort &pp = dmrs_port(type, r.dmrs_ports[j]);
            int lam = pp.lambda;
            if (!bits[lam]) {
                bits[lam] = dmrs_bits + (size_t)lam * bpr * span;
                lte_gen_pn_bits_at(bits[lam], bpr * span, dmrs_c_init(st, l, lam),
                                   (uint32_t)(bpr * st->rb_lo));
            }
            const float wt = lp ? pp.wt1 : pp.wt0;
            // This layer's column times beta_DMRS and the symbol factor, both PRG signs.
            CFloat dw[2][NR_MOD_MAX_ANT];
            for (int c = 0; c < 2; c++)
                for (int a = 0; a < n_ant; a++) {
                    CFloat t = cmul(st->prec[c * n_mat + a * v + j], factor);
                    dw[c][a] = CFloat{t.re * st->beta_dmrs, t.im * st->beta_dmrs};
                }
            static const float TABLE[2] = {(float)M_SQRT1_2, -(float)M_SQRT1_2};
            for_rbs_in(st->ranges, r.n_ranges, 0, 1 << 16, [&](int, int rb) {
                const CFloat *w = dw[st->prg_log2 >= 0 && ((rb >> st->prg_log2) & 1)];
                int per_rb = type == 0 ? 3 : 2;
                for (int nn = 0; nn < per_rb; nn++)
                    for (int kp = 0; kp < 2; kp++) {
                        int k = type == 0 ? 4 * nn + 2 * kp + pp.delta : 6 * nn + kp + pp.delta;
                        int m = 2 * (per_rb * (rb - st->rb_lo) + nn) + kp;
                        int neg = (kp ? pp.wf1 : pp.wf0) * wt < 0;
                        nr_add_qpsk_precoded(buf + 12 * rb + k, stride, n_ant, w, 1, TABLE,
                                             bits[lam] + 2 * m, neg);
                    }
            });
        }
        dsu_stack_free(dmrs_bits);
    }

    // PT-RS: on the layer of the first DMRS port.
    if (st->ptrs_mark[l]) {
        const int type = r.dmrs_config_type;
        const DmrsPort &pp = dmrs_port(type, r.dmrs_ports[0]);
        const int per_rb = type == 0 ? 3 : 2;
        const int kk = st->ptrs_k_re - pp.delta;
        const int nn = type == 0 ? kk / 4 : kk / 6;
        const int kp = type == 0 ? (kk % 4) / 2 : kk % 6;
        for_rbs_in(st->ranges, r.n_ranges, 0, 1 << 16, [&](int i, int rb) {
            if (i < st->ptrs_k_rb || (i - st->ptrs_k_rb) % r.ptrs_k != 0)
                return;
            const CFloat *w = prec_of(rb);
            int m = 2 * (per_rb * (rb - st->rb_lo) + nn) + kp;
            CFloat val = qpsk_bits(st->ptrs_bits + 2 * m);
            val.re *= r.ptrs_power;
            val.im *= r.ptrs_power;
            val = cmul(val, factor);
            for (int a = 0; a < n_ant; a++) {
                CFloat y = cmul(w[a * v + 0], val);
                CFloat &o = buf[(size_t)a * stride + 12 * rb + st->ptrs_k_re];
                o.re += y.re;
                o.im += y.im;
            }
        });
    }

    if (r.fcsim) {
        for (int i = 0; i < r.n_ranges; i++)
            nr_fcsim_apply_range(r.fcsim, out, out_stride, buf, stride, 12 * st->ranges[i].start,
                                 12 * st->ranges[i].count, l);
        dsu_stack_free(fc_buf);
    }
}

void
nr_fcsim_apply_range(const FcsimData *d, CFloat *dst, int dst_stride, const CFloat *src,
                     int src_stride, int first, int count, int symbol)
{
    fcsim_apply(d->sim, dst + first, dst_stride, src + first, src_stride, count, CFloat{1.0f, 0.0f},
                symbol, first);
}
