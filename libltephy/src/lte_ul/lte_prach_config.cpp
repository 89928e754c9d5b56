// PRACH formats, occasions, configuration check, preamble lists and the
// frequency-domain preamble.
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_prach.h"
#include "libltephy/lte_seq.h"
#include "lte_prach_tables.h"
#include "razovi/fcsim.h"

#include <algorithm>
#include <string.h>

const PrachFormat prach_format_table[PRACH_FMT_COUNT] = {
    {12, 1, 3168, 839},  // LTE 0, NR 0
    {12, 1, 21024, 839}, // LTE 1
    {12, 2, 6240, 839},  // LTE 2
    {12, 2, 21024, 839}, // LTE 3, NR 1
    {2, 1, 448, 139},    // LTE 4
    {12, 4, 4688, 839},  // NR 2
    {3, 4, 3168, 839},   // NR 3
    {0, 2, 288, 0},      // A1
    {0, 4, 576, 0},      // A2
    {0, 6, 864, 0},      // A3
    {0, 2, 216, 0},      // B1
    {0, 4, 360, 0},      // B2
    {0, 6, 504, 0},      // B3
    {0, 12, 936, 0},     // B4
    {0, 1, 1240, 0},     // C0
    {0, 4, 2048, 0},     // C2
    {0, 2, 288, 0},      // A1/B1
    {0, 4, 576, 0},      // A2/B2
    {0, 6, 864, 0},      // A3/B3
};

const int16_t lte_prach_n_zc_table[4] = {839, 139, 571, 1151};

// Preamble duration in subframes by LTE format 0..4.
static const int8_t k_duration[5] = {1, 2, 2, 3, 1};

// k_bar by carrier numerology 0..2 (mu 2 of the long formats is only stored).
static const int16_t k_bar_1p25[3] = {7, 1, 133};
static const int16_t k_bar_5k[3] = {12, 10, 7};

int
lte_prach_get_format(int config_index, int tdd)
{
    if (config_index < 0 || config_index > 63)
        return -1;
    return tdd ? lte_prach_fs2_table[config_index].format
               : lte_prach_fs1_table[config_index].format;
}

int
lte_gen_prach_subframe_config(uint8_t occasions[20], int *duration, int config_index, int tdd,
                              int uldl_config)
{
    memset(occasions, 0, 20);
    int format = lte_prach_get_format(config_index, tdd);
    if (format < 0)
        return -1;
    *duration = k_duration[format];
    if (!tdd) {
        const LtePrachFs1Entry *e = &lte_prach_fs1_table[config_index];
        for (int i = 0; i < 10; i++) {
            int bit = (e->mask >> i) & 1;
            if (e->cond != 2)
                occasions[i] = (uint8_t)bit;
            if (e->cond != 1)
                occasions[10 + i] = (uint8_t)bit;
        }
        return format;
    }
    if (uldl_config < 0 || uldl_config > 6)
        return -1;
    const LtePrachFs2Entry *e2 = &lte_prach_fs2_table[config_index];
    const LtePrachFs2Map *m =
        &lte_prach_fs2_map[config_index < 30 ? config_index : config_index - 10][uldl_config];
    if (m->count == 0 || m->q[0][0] < 0)
        return -1;
    const int8_t *t20 = m->q[0];
    for (int k = 0; k < m->count; k++) {
        const int8_t *t2 = m->q[k];
        TVK_ASSERT(t2[0] >= 0);       // f_RA
        TVK_ASSERT(t2[1] == t20[1]);  // t_RA^(0) shared
        int h = 5 * t2[2];
        int n_sf;
        if (format < 4) {
            int j, n_ul = 0;
            for (j = 0; j < 5; j++) {
                if (type_2_subframe_table[uldl_config][h + j] == SF_TYPE_U) {
                    if (n_ul == t2[3])
                        break;
                    n_ul++;
                }
            }
            TVK_ASSERT(j != 5);
            n_sf = h + j;
        } else {
            n_sf = h + 1;
            TVK_ASSERT(type_2_subframe_table[uldl_config][n_sf] == SF_TYPE_S);
        }
        uint8_t v = (uint8_t)(t2[0] + 1);
        if (t2[1] == 0 || t2[1] == 1)
            occasions[n_sf] = std::max(occasions[n_sf], v);
        if (t2[1] == 0 || t2[1] == 2)
            occasions[10 + n_sf] = std::max(occasions[10 + n_sf], v);
    }
    int k = 0;
    for (int i = 0; i < 20; i++)
        k += occasions[i];
    if (e2->density == 0)
        TVK_ASSERT(k == 1);
    else
        TVK_ASSERT(k == 2 * e2->density);
    return format;
}

// N_CS of an LTE entry, -1 when not available.
static int
lte_entry_ncs(int format, int zcz, int high_speed)
{
    if (format == 4)
        return prach_ncs_fmt4[zcz];
    if (high_speed < 0 || high_speed > 2)
        return -1;
    return prach_ncs_1p25[high_speed][zcz];
}

int
lte_prach_check_config(const LtePrachEntry *e, int tdd, int uldl_config, int n_rb_ul)
{
    uint8_t occ[20];
    int duration;
    int format = lte_gen_prach_subframe_config(occ, &duration, e->prach_config_index, tdd,
                                               uldl_config);
    if (format < 0)
        return LTE_PRACH_ERR_CONFIG;
    if (e->zcz_config < 0 || e->zcz_config > 15)
        return LTE_PRACH_ERR_ZCZ;
    if (e->root_sequence_index < 0 || e->root_sequence_index > (format < 4 ? 837 : 137))
        return LTE_PRACH_ERR_ROOT;
    if (lte_entry_ncs(format, e->zcz_config, e->high_speed) < 0)
        return LTE_PRACH_ERR_ZCZ;
    if (e->freq_offset < 0)
        return LTE_PRACH_ERR_RB;
    if (!tdd)
        return e->freq_offset + 6 <= n_rb_ul ? 0 : LTE_PRACH_ERR_RB;
    for (int i = 0; i < 20; i++) {
        int h = occ[i];
        if (h == 0)
            continue;
        if (format < 4 ? e->freq_offset + 6 * ((h + 1) / 2) > n_rb_ul : 6 * h > n_rb_ul)
            return LTE_PRACH_ERR_RB;
    }
    return 0;
}

PrachRatio
lte_prach_config_init(LtePrachConfig *c, int config_index, int tdd, int uldl_config, int a)
{
    memset(c, 0, sizeof(*c));
    c->config_index = config_index;
    int duration = 0;
    int format = lte_gen_prach_subframe_config(c->occasions, &duration, config_index, tdd,
                                               uldl_config);
    c->format = format;
    c->duration = duration;
    if (format < 0)
        return PrachRatio{0, 0};
    for (int i = 0; i < 20;) {
        int n = c->occasions[i];
        if (n == 0) {
            i++;
            continue;
        }
        for (int k = 0; k < duration; k++)
            c->busy[(i + k) % 20] = (uint8_t)n;
        i += duration;
    }
    return prach_init_config(&c->fmt, format, 0, 0, a, 0);
}

int
lte_prach_conf_init(PrachConf *pc, const LtePrachEntry *e, int tdd)
{
    int format = lte_prach_get_format(e->prach_config_index, tdd);
    pc->format = (uint8_t)format;
    pc->prach_mu = 0;
    pc->zcz_config = (uint8_t)e->zcz_config;
    pc->restricted_set = (uint8_t)e->high_speed;
    pc->root_sequence_index = (uint16_t)e->root_sequence_index;
    return format;
}

PrachRatio
prach_init_config(PrachFormatConfig *c, int format, int prach_mu, int prach_n_zc_index, int a,
                  int carrier_mu)
{
    TVK_ASSERT(format >= 0 && format < PRACH_FMT_COUNT);
    const PrachFormat *f = &prach_format_table[format];
    int sym_fft = (a >> carrier_mu) * 128;
    int d;
    memset(c, 0, sizeof(*c));
    if (f->divisor > 0) {
        c->n_zc = f->l;
        d = a * f->divisor * 128;
        int mu = std::min(carrier_mu, 2);
        c->k_bar = f->divisor == 3 ? k_bar_5k[mu] : f->divisor == 12 ? k_bar_1p25[mu] : 2;
        c->cp = a * (f->cp / 16);
        c->cp2 = 0;
    } else {
        c->n_zc = lte_prach_n_zc_table[prach_n_zc_index];
        d = a * (128 >> prach_mu);
        c->k_bar = c->n_zc == 1151 ? 1 : 2;
        int n = a * f->cp, dv = 16 << prach_mu;
        TVK_ASSERT((n % dv) == 0);
        c->cp = n / dv;
        if (format >= 16) {
            int n2 = a * prach_format_table[format - 6].cp;
            TVK_ASSERT((n2 % dv) == 0);
            c->cp2 = n2 / dv;
        } else {
            c->cp2 = c->cp;
        }
    }
    c->n_rep = f->n_rep;
    c->prach_fft_len = d;
    if (d >= sym_fft) {
        c->up = d / sym_fft;
        c->down = 1;
        return PrachRatio{d / sym_fft, d % sym_fft};
    }
    c->up = 1;
    c->down = sym_fft / d;
    return PrachRatio{sym_fft / d, sym_fft % d};
}

int
nr_prach_get_occupancy(int16_t *n_slots, int16_t *n_rb, int32_t *n_symb, int format,
                       int prach_mu, int prach_n_zc_index, int pusch_mu)
{
    if (format < 0 || format >= PRACH_FMT_COUNT)
        return -1;
    const PrachFormat *f = &prach_format_table[format];
    int t, rbs, sym_len;
    if (f->divisor > 0) {
        t = f->divisor * 2048 * f->n_rep + f->cp;
        rbs = f->l == 839 ? 72 / f->divisor : 12 / f->divisor;
        sym_len = 2192;
    } else {
        if (prach_n_zc_index < 0 || prach_n_zc_index > 3 || prach_mu < 0 || prach_mu > 3)
            return -1;
        int l = lte_prach_n_zc_table[prach_n_zc_index];
        bool ok = l == 139 || (l == 571 && prach_mu == 1) || (l == 1151 && prach_mu == 0);
        if (!ok || (prach_mu < 2 ? pusch_mu > 2 : pusch_mu < 2))
            return -1;
        t = (f->n_rep * 2048 + f->cp) >> prach_mu;
        rbs = ((l + 11) / 12) << prach_mu;
        sym_len = 137 * (16 >> prach_mu);
    }
    int slot_len = 30720 >> pusch_mu;
    *n_slots = (int16_t)((t + slot_len - 1) / slot_len);
    *n_rb = (int16_t)(rbs >> pusch_mu);
    if (n_symb)
        *n_symb = (t + sym_len - 1) / sym_len;
    return 0;
}

// u^-1 mod n by the extended Euclid algorithm; 0 for u = 0.
static int
mod_inverse(int u, int n)
{
    u %= n;
    if (u == 0)
        return 0;
    long r0 = n, r1 = u, t0 = 0, t1 = 1;
    while (r1 != 0) {
        long q = r0 / r1, r2 = r0 - q * r1, t2 = t0 - q * t1;
        r0 = r1;
        r1 = r2;
        t0 = t1;
        t1 = t2;
    }
    return (int)(((t0 % n) + n) % n);
}

// Physical root of logical index i.
static int
prach_phys_root(int i, int n_zc)
{
    if (n_zc == 839)
        return prach_root_839[i];
    return (i & 1) ? n_zc - 1 - i / 2 : i / 2 + 1;
}

// Cyclic shifts of one root of a restricted set (type 1 A, 2 B), at most max_n.
static int
restricted_shifts(int16_t *c_v, int max_n, int type, int l, int n_cs, int d_u)
{
    int n_shift = 0, d_start = 0, n_group = 0, s1 = 0, s2 = 0, s3 = 0;
    int d_start2 = 0, d_start3 = 0;
    if (n_cs <= 0)
        return 0;
    if (type == 1) {
        if (n_cs <= d_u && 3 * d_u < l) {
            n_shift = d_u / n_cs;
            d_start = 2 * d_u + n_shift * n_cs;
            n_group = l / d_start;
            s1 = std::max((l - 2 * d_u - n_group * d_start) / n_cs, 0);
        } else if (3 * d_u >= l && 2 * d_u <= l - n_cs) {
            n_shift = (l - 2 * d_u) / n_cs;
            d_start = l - 2 * d_u + n_shift * n_cs;
            n_group = d_u / d_start;
            s1 = std::min(std::max((d_u - n_group * d_start) / n_cs, 0), n_shift);
        } else {
            return 0;
        }
    } else {
        if (n_cs <= d_u && 5 * d_u < l) {
            n_shift = d_u / n_cs;
            d_start = 4 * d_u + n_shift * n_cs;
            n_group = l / d_start;
            s1 = std::max((l - 4 * d_u - n_group * d_start) / n_cs, 0);
        } else if (5 * d_u >= l && 4 * d_u <= l - n_cs) {
            n_shift = (l - 4 * d_u) / n_cs;
            d_start = l - 4 * d_u + n_shift * n_cs;
            n_group = d_u / d_start;
            s1 = std::min(std::max((d_u - n_group * d_start) / n_cs, 0), n_shift);
        } else if (4 * d_u >= l + n_cs && 7 * d_u < 2 * l) {
            n_shift = (4 * d_u - l) / n_cs;
            d_start = 4 * d_u - l + n_shift * n_cs;
            n_group = d_u / d_start;
            s1 = std::max((l - 3 * d_u - n_group * d_start) / n_cs, 0);
            s2 = std::min(d_u - n_group * d_start, 4 * d_u - l - s1 * n_cs) / n_cs;
            int m1 = std::min(1, s1);
            s3 = ((1 - m1) * (d_u - n_group * d_start) + m1 * (4 * d_u - l - s1 * n_cs)) / n_cs -
                 s2;
            d_start2 = l - 3 * d_u + n_group * d_start + s1 * n_cs;
            d_start3 = l - 2 * d_u + n_group * d_start + s2 * n_cs;
        } else if (7 * d_u >= 2 * l && 3 * d_u <= l - n_cs) {
            n_shift = (l - 3 * d_u) / n_cs;
            d_start = l - 3 * d_u + n_shift * n_cs;
            n_group = d_u / d_start;
            s1 = std::max((4 * d_u - l - n_group * d_start) / n_cs, 0);
            s2 = std::min(d_u - n_group * d_start, l - 3 * d_u - s1 * n_cs) / n_cs;
            d_start2 = d_u + n_group * d_start + s1 * n_cs;
        } else if (3 * d_u >= l + n_cs && 5 * d_u < 2 * l) {
            n_shift = (3 * d_u - l) / n_cs;
            d_start = 3 * d_u - l + n_shift * n_cs;
            n_group = d_u / d_start;
            s1 = std::max((l - 2 * d_u - n_group * d_start) / n_cs, 0);
        } else if (5 * d_u >= 2 * l && 2 * d_u <= l - n_cs) {
            n_shift = (l - 2 * d_u) / n_cs;
            d_start = 2 * (l - 2 * d_u) + n_shift * n_cs;
            n_group = (l - d_u) / d_start;
            s1 = std::max((3 * d_u - l - n_group * d_start) / n_cs, 0);
        } else {
            return 0;
        }
    }
    if (n_shift <= 0)
        return 0;
    int w = n_shift * n_group + s1;
    int total = w + std::max(s2, 0) + std::max(s3, 0);
    int n = 0;
    for (int v = 0; v < total && n < max_n; v++) {
        int c;
        if (v < w)
            c = d_start * (v / n_shift) + (v % n_shift) * n_cs;
        else if (v < w + s2)
            c = d_start2 + (v - w) * n_cs;
        else
            c = d_start3 + (v - w - s2) * n_cs;
        TVK_ASSERT(c >= 0 && c < l);
        c_v[n++] = (int16_t)c;
    }
    return n;
}

void
prach_init_config_seq(PrachSeqList *l, int n_zc, const PrachConf *pc)
{
    memset(l, 0, sizeof(*l));
    int type = pc->restricted_set > 2 ? 2 : pc->restricted_set;
    int z = pc->zcz_config & 15;
    int n_cs;
    if (pc->format == PRACH_FMT_4)
        n_cs = prach_ncs_fmt4[z];
    else if (pc->format == PRACH_FMT_NR3)
        n_cs = prach_ncs_5k[type][z];
    else if (pc->format >= PRACH_FMT_A1)
        n_cs = prach_ncs_short[n_zc == 139 ? 0 : n_zc == 571 ? 1 : 2][z];
    else
        n_cs = prach_ncs_1p25[type][z];
    TVK_ASSERT(n_cs >= 0);
    TVK_ASSERT(pc->root_sequence_index <= (n_zc - 2));
    // Format 4 and the short formats have no restricted sets.
    if (pc->format == PRACH_FMT_4 || pc->format >= PRACH_FMT_A1)
        type = 0;
    l->restricted_set = (uint8_t)type;
    l->n_cs = n_cs;
    int n_pre = 0, idx = pc->root_sequence_index;
    for (int i = 0; n_pre < 64; i++) {
        TVK_ASSERT(i < n_zc - 1);
        int u = prach_phys_root(idx, n_zc);
        idx = idx == n_zc - 2 ? 0 : idx + 1;
        int p = mod_inverse(u, n_zc);
        int d_u = 2 * p < n_zc ? p : n_zc - p;
        int16_t c_v[64];
        int n;
        if (type == 0) {
            int per_root = n_cs == 0 ? 1 : n_zc / n_cs;
            n = std::min(per_root, 64 - n_pre);
            for (int v = 0; v < n; v++)
                c_v[v] = (int16_t)(v * n_cs);
        } else {
            n = restricted_shifts(c_v, 64 - n_pre, type, n_zc, n_cs, d_u);
        }
        if (n == 0)
            continue;
        PrachRootSlot *r = &l->root[l->n_root];
        r->n_preamble = (uint8_t)n;
        r->first_preamble = (uint8_t)n_pre;
        r->u = (int16_t)u;
        r->d_u = (int16_t)d_u;
        for (int v = 0; v < n; v++) {
            l->c_v[n_pre + v] = c_v[v];
            l->root_slot[n_pre + v] = (uint8_t)l->n_root;
        }
        l->n_root++;
        n_pre += n;
    }
}

void
prach_gen_freq_seq(CFloat *out, int u, int c_v, int n_zc, const CFloat *twiddle)
{
    CFloat *x = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)n_zc));
    lte_zc_from_twiddle(x, n_zc, u, twiddle);
    double sr = 0, si = 0;
    for (int n = 0; n < n_zc; n++) {
        sr += x[n].re;
        si += x[n].im;
    }
    const float x0r = (float)sr, x0i = (float)si;
    const long uinv = mod_inverse(u, n_zc);
    for (int k = 0; k < n_zc; k++) {
        CFloat a = x[(long)k * uinv % n_zc];
        // exp(+j 2 pi k C_v / L) is the conjugate of the table entry.
        CFloat t = twiddle[(long)k * c_v % n_zc];
        // X(0) conj(a) conj(t) = X(0) conj(a t)
        float pr = a.re * t.re - a.im * t.im, pi = a.re * t.im + a.im * t.re;
        out[k].re = x0r * pr + x0i * pi;
        out[k].im = x0i * pr - x0r * pi;
    }
    dsu_stack_free(x);
}

void
prach_add_precoded_seq(CFloat *buf, int circ_len, int ant_stride, int n_ant, int start,
                       const CFloat *seq, int len, const CFloat *weights, int n_port,
                       const FcsimState *sim, int sim_symb, int first_sc, int n_chan_points)
{
    int pos = ((start % circ_len) + circ_len) % circ_len;
    if (!sim) {
        // Transmit ports are the buffer's antennas.
        TVK_ASSERT(n_port <= n_ant);
        for (int off = 0; off < len;) {
            int piece = std::min(len - off, circ_len - pos);
            cmat_apply_acc(buf + pos, ant_stride, seq + off, len, piece, n_port, 1, weights, 1);
            off += piece;
            pos = 0;
        }
        return;
    }
    const int n_tx = n_port;
    // Channel points, (r n_tx + t) major, then the precoded ports.
    CFloat *chan = static_cast<CFloat *>(
        dsu_stack_malloc(sizeof(CFloat) * (size_t)n_chan_points * n_ant * n_tx));
    fcsim_apply_block(sim, chan, n_chan_points, n_chan_points, sim_symb, first_sc);
    CFloat *pre = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)len * n_tx));
    for (int t = 0; t < n_tx; t++) {
        CFloat w = weights[t];
        for (int k = 0; k < len; k++) {
            CFloat s = seq[k];
            pre[t * len + k] = {s.re * w.re - s.im * w.im, s.re * w.im + s.im * w.re};
        }
    }
    for (int r = 0; r < n_ant; r++) {
        CFloat *dst = buf + (size_t)r * ant_stride;
        int p = pos, q = 0, rem = 0;
        for (int k = 0; k < len; k++) {
            // Point k takes channel point floor(k points / len).
            float ar = 0, ai = 0;
            for (int t = 0; t < n_tx; t++) {
                CFloat h = chan[(size_t)(r * n_tx + t) * n_chan_points + q];
                CFloat x = pre[t * len + k];
                ar += h.re * x.re - h.im * x.im;
                ai += h.re * x.im + h.im * x.re;
            }
            dst[p].re += ar;
            dst[p].im += ai;
            if (++p == circ_len)
                p = 0;
            rem += n_chan_points;
            while (rem >= len) {
                rem -= len;
                q++;
            }
        }
    }
    dsu_stack_free(pre);
    dsu_stack_free(chan);
}
