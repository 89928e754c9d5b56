// PUSCH receive front end: DMRS channel estimation (least squares, cover
// despreading, DC fill, interpolation, interference whitening), PT-RS
// correlation and the link measurements of the slot.
#include "nr_pusch_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/chan_interp.h"

#include <algorithm>
#include <math.h>
#include <string.h>

// Estimates the channel of each PUSCH from its DMRS and derives the slot's measurements. Jobs work
// on RB ranges: one kind despreads and interpolates DMRS into chan, another correlates PT-RS, and
// both add sums to their own entries. A shared countdown finds the last job, which merges the sums
// into noise, SNR, timing and frequency offset and writes the weights w0 and w1. Equalisation must
// wait for that step. Estimates are stored multiplied by the symbol rotation rot, and the weights
// undo it.
static inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
static inline CFloat
cmulc(CFloat a, CFloat b) // a conj(b)
{
    return CFloat{a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}
static inline CFloat
cadd(CFloat a, CFloat b)
{
    return CFloat{a.re + b.re, a.im + b.im};
}
static inline float
cabs2(CFloat a)
{
    return a.re * a.re + a.im * a.im;
}

// Rebuilds v[idx] as the mean of its neighbours, or as a copy of the single one at an edge. A
// cleared edge flag promises that v[-1] or v[n] is readable. One element with both edges set stays
// as it is.
void
fill_re_hole(CFloat *v, int n, int idx, int left_edge, int right_edge)
{
    if (idx < 0 || idx >= n)
        return;
    const bool has_l = idx > 0 || !left_edge;
    const bool has_r = idx < n - 1 || !right_edge;
    if (has_l && has_r)
        v[idx] = CFloat{0.5f * (v[idx - 1].re + v[idx + 1].re), 0.5f * (v[idx - 1].im + v[idx + 1].im)};
    else if (has_l)
        v[idx] = v[idx - 1];
    else if (has_r)
        v[idx] = v[idx + 1];
}

// Sums the squared distance of each value from the mean of its neighbours, reading x[-1] and x[n]
// too. A linear course contributes nothing (1, 2, 3 gives 0), so mostly noise remains. Independent
// noise of variance v averages v (1 + 1/4 + 1/4) = 1.5 v per term, which meas_one divides out.
float
second_diff_energy(const CFloat *x, int n)
{
    float e = 0;
    for (int k = 0; k < n; k++) {
        const float dr = x[k].re - 0.5f * (x[k - 1].re + x[k + 1].re);
        const float di = x[k].im - 0.5f * (x[k - 1].im + x[k + 1].im);
        e += dr * dr + di * di;
    }
    return e;
}

// Time of the FFT window of symbol s of the slot, samples from the subframe start.
static double
symb_time(const NrPuschRx *rx, int s)
{
    const int n = NR_PUSCH_N_SYMB * rx->slot.slot + s;
    // Each half subframe starts with a longer prefix. With one slot per subframe, symbol 6 has one
    // extra behind it and symbol 7 has two.
    const int extra = n >= 7 * rx->slots_per_sf ? 2 : 1;
    return (double)rx->cfg.symb_len * n + (double)rx->cfg.cp_extra * extra;
}

// Geometry of the DMRS of one CDM group.
struct DmrsGeom {
    int per_rb;   // pairs per RB
    int spacing;  // subcarriers between pairs
    int delta;    // subcarrier of the group's first RE
    int k1;       // subcarrier step from k' = 0 to k' = 1
    int first;    // interpolation position of pair 0 within the RB
};

// Type 1, also used with transform precoding, takes every second subcarrier: group 1 lies on 1, 3,
// 5 .. 11 and its first pair (1, 3) is centred on 2. In type 2 group 1 lies on 2, 3, 8, 9; first
// is then the lower subcarrier, and interp_estimates adds the missing half.
static DmrsGeom
dmrs_geom(const NrPuschRxState *ps, int lam)
{
    if (ps->pd->transform_precoding || ps->pd->dmrs_config_type == 0)
        return DmrsGeom{3, 4, lam, 2, lam + 1};
    return DmrsGeom{2, 6, 2 * lam, 1, 2 * lam};
}

// Frequency interpolation of one port's estimates over an entry. Each
// estimate is the mean over its RE pair, so it stands for the pair's centre:
// for configuration type 1 (pairs 2 apart) a subcarrier, where the shared
// interpolation places it; for type 2 (adjacent pairs, 6 apart) the middle
// between two subcarriers, 2 lambda + 1/2 + 6 m, which is interpolated here.
// An output stands for its subcarrier, or on the decimated grid for the
// centre of its subcarrier pair (it serves both): on that grid every third
// output then falls on an estimate. Placing a type-2 estimate on the pair's
// first subcarrier instead, or a decimated output on the pair's second,
// shifts the channel by half a subcarrier or more, which costs about 10 dB of
// estimation error on a channel with a delay of 1/128 of the symbol.
static void
interp_estimates(CFloat *dst, const CFloat *p, const DmrsGeom &gm, int n, int total, int hold_left,
                 int hold_right, int decim)
{
    if (gm.spacing != 6) {
        chan_freq_interp_edge_decim(dst, p, gm.first, gm.spacing, n, total, hold_left,
                                    hold_right, decim);
        return;
    }
    // Positions in units of the pilot spacing, from the first estimate.
    const float inv = 1.0f / 6.0f;
    // For first = 0 output 0 lies at -1/12 on the full grid, half a subcarrier below the pair's
    // centre, and at 0 on the decimated one.
    const float t0 = ((float)(decim - 1) * 0.5f - ((float)gm.first + 0.5f)) * inv;
    const float dt = (float)decim * inv;
    // Serves the outputs outside the fixed weight pattern. Beyond the outer estimates the value is
    // held at an allocation edge; otherwise p[-1] or p[n] takes part and must exist.
    auto at = [&](int j) {
        const float t = t0 + dt * (float)j;
        CFloat a, b;
        float f;
        if (t < 0.0f) {
            if (hold_left)
                return p[0];
            a = p[-1], b = p[0], f = t + 1.0f;
        } else {
            int i = (int)t;
            if (i >= n - 1) {
                if (hold_right)
                    return p[n - 1];
                i = n - 1;
            }
            a = p[i], b = p[i + 1], f = t - (float)i;
        }
        return CFloat{a.re + (b.re - a.re) * f, a.im + (b.im - a.im) * f};
    };
    // Between two estimates the outputs repeat one pattern of weights: six
    // (1/12, 3/12 .. 11/12) on the full grid, three (0, 1/3, 2/3) on the
    // decimated one.
    static const float w1[6] = {1.0f / 12, 3.0f / 12, 5.0f / 12, 7.0f / 12, 9.0f / 12, 11.0f / 12};
    static const float w2[3] = {0.0f, 1.0f / 3, 2.0f / 3};
    const int per = decim == 1 ? 6 : 3;
    const float *w = decim == 1 ? w1 : w2;
    const int j0 = decim == 1 ? gm.first + 1 : gm.first / 2; // first output past estimate 0
    // End of the last whole interval. One RB with first = 0 has n = 2 and total = 12, so on the
    // full grid outputs 1 to 6 come from the loop, and 0 and 7 to 11 from at().
    const int j_end = j0 + per * (n - 1) < total ? j0 + per * (n - 1) : total;
    int j = 0;
    for (; j < j0 && j < total; j++)
        dst[j] = at(j);
    for (int m = 0; j + per <= j_end; m++, j += per) {
        const CFloat a = p[m], b = p[m + 1];
        const float dr = b.re - a.re, di = b.im - a.im;
        for (int i = 0; i < per; i++)
            dst[j + i] = CFloat{a.re + dr * w[i], a.im + di * w[i]};
    }
    for (; j < total; j++)
        dst[j] = at(j);
}

// Ports are grouped in twos. Type 1 alternates between two groups, so ports 4 and 5 are back in
// group 0; type 2 cycles through three, and ports 6 and 7 return to 0.
static int
cdm_group_port(const NrPuschRxState *ps, int q)
{
    return ps->pd->dmrs_config_type ? (q >> 1) % 3 : (q >> 1) & 1;
}

// These upper ports repeat the groups and frequency covers of the lower ones and differ by a sign
// flip on the second DMRS symbol, so separating them takes double-symbol DMRS.
static bool
port_time_cover(const NrPuschRxState *ps, int p)
{
    return p >= (ps->pd->dmrs_config_type ? 6 : 4);
}

// Reference value of DMRS RE (k' = kp) of pair m of RB rb (absolute, after
// the hop shift) on DMRS symbol ds (occasion-major index).
static inline CFloat
dmrs_ref(const NrPuschRxState *ps, int ds, int seq, int rb, int rb_rel, int m, int kp)
{
    const NrPuschDesc *pd = ps->pd;
    if (pd->transform_precoding)
        return ps->dmrs_seq[(size_t)ds * 6 * pd->n_prb + 6 * rb_rel + 2 * m + kp];
    const int per_rb = pd->dmrs_config_type ? 4 : 6;
    // The sequence is counted from bwp_start, whereas the transform-precoded one starts with the
    // allocation. For type 1, RB 3 above that start with m = 1 and kp = 1 gives i = 21, so bits 42
    // and 43 choose the signs of the two components.
    const int i = per_rb * (rb - pd->bwp_start) + 2 * m + kp;
    const uint8_t *b = ps->dmrs_bits + ((size_t)ds * ps->n_seq + seq) * ps->bits_stride + 2 * i;
    const float a = (float)M_SQRT1_2;
    return CFloat{b[0] ? -a : a, b[1] ? -a : a};
}

// Interference covariance of one entry from the DMRS residuals, its inverse
// Cholesky factor per RB, and the whitened channel estimates.
static void
entry_irc(const NrPuschRx *rx, NrPuschRbRange *e)
{
    NrPuschRxState *ps = e->ps;
    const NrPuschDesc *pd = ps->pd;
    const int n_ant = rx->cfg.n_ant, L = pd->n_layer;
    const int nn = n_ant * n_ant;
    DsuStackGuard g_r(sizeof(CFloat) * (size_t)nn * e->rb_count);
    CFloat *r_all = g_r.as<CFloat>();
    CFloat res[16];
    for (int b = 0; b < e->rb_count; b++) {
        const int rb_rel = e->rb_offset + b;
        CFloat *R = r_all + (size_t)b * nn;
        memset(R, 0, sizeof(CFloat) * (size_t)nn);
        int n = 0;
        for (int g = 0; g < ps->n_occ; g++)
            for (int d = 0; d < ps->dmrs_len; d++) {
                const int l = ps->dmrs_symb[g] + d, ds = g * ps->dmrs_len + d;
                const int rb = e->rb_start + b + nr_pusch_hop_of(ps, l);
                // The estimates were multiplied by rot; the conjugate takes that back, so the
                // rebuilt DMRS can be subtracted from raw grid samples.
                const CFloat cc = CFloat{rx->slot.rot[l].re, -rx->slot.rot[l].im};
                for (int gi = 0; gi < ps->n_cdm; gi++) {
                    const int lam = ps->cdm_used[gi];
                    const DmrsGeom gm = dmrs_geom(ps, lam);
                    const int seq = ps->n_seq > 1 ? std::min(lam, ps->n_seq - 1) : 0;
                    for (int m = 0; m < gm.per_rb; m++)
                        for (int kp = 0; kp < 2; kp++) {
                            const int k = gm.spacing * m + gm.delta + gm.k1 * kp;
                            const int sc = 12 * rb + k;
                            const CFloat r = dmrs_ref(ps, ds, seq, rb, rb_rel, m, kp);
                            for (int a = 0; a < n_ant; a++) {
                                CFloat y = rx->slot.grid[(size_t)(l * n_ant + a) * rx->slot.ant_stride + sc];
                                // Subtracts what the PUSCH's own layers in this group contributed,
                                // leaving interference and noise. The covers are reapplied as
                                // signs: odd ports flip at kp = 1, time-covered ports on the
                                // second symbol, and two flips cancel.
                                for (int q = 0; q < NR_PUSCH_MAX_PORTS; q++) {
                                    const int layer = ps->port_layer[q];
                                    if (layer == 255 || (q >> 1) % (pd->dmrs_config_type ? 3 : 2) != lam)
                                        continue;
                                    float s = 1.0f;
                                    if ((q & 1) && kp)
                                        s = -s;
                                    if (port_time_cover(ps, q) && d)
                                        s = -s;
                                    // The index has no decim in it, so this path expects one
                                    // channel value per subcarrier. It also needs the estimates
                                    // before the whitening at the end of this function.
                                    const CFloat h = ps->chan[((size_t)(g * n_ant + a) * L + layer) * ps->est_stride +
                                                              12 * rb_rel + k];
                                    CFloat x = cmul(cmul(h, r), cc);
                                    // The estimates contain the factor inv_beta, so dividing by it
                                    // restores the received DMRS level.
                                    const float amp = s / ps->inv_beta;
                                    y.re -= amp * x.re;
                                    y.im -= amp * x.im;
                                }
                                res[a] = y;
                            }
                            for (int i = 0; i < n_ant; i++)
                                for (int j = 0; j <= i; j++)
                                    R[i * n_ant + j] = cadd(R[i * n_ant + j], cmulc(res[i], res[j]));
                            n++;
                        }
                }
            }
        float tr = 0;
        for (int i = 0; i < n_ant; i++)
            for (int j = 0; j <= i; j++) {
                R[i * n_ant + j].re /= (float)n;
                R[i * n_ant + j].im /= (float)n;
                R[j * n_ant + i] = CFloat{R[i * n_ant + j].re, -R[i * n_ant + j].im};
            }
        for (int i = 0; i < n_ant; i++)
            tr += R[i * n_ant + i].re;
        // Loads the diagonal with 0.1 percent of the mean antenna power, plus a tiny constant for
        // all-zero residuals, so that the factorisation meets no zero pivot. Few samples can leave
        // the matrix singular: one type 2 group on one symbol gives 4 per RB, against up to 16
        // antennas.
        for (int i = 0; i < n_ant; i++)
            R[i * n_ant + i].re += 1e-3f * tr / (float)n_ant + 1e-30f;
    }
    // Inverse Cholesky factors, four RBs at a time (a missing lane of the
    // last group is an identity matrix).
    CFloat *W = ps->whiten + (size_t)e->rb_offset * nn;
    NrC4 A[16 * 16], Lf[16 * 16], Wi[16 * 16];
    for (int b0 = 0; b0 < e->rb_count; b0 += 4) {
        for (int i = 0; i < nn; i++)
            for (int v = 0; v < 4; v++) {
                // Diagonal elements are the multiples of n_ant + 1: 0, 5, 10, 15 for 4 antennas.
                // The filler lanes are factored along but not copied to W.
                const bool in = b0 + v < e->rb_count;
                const CFloat x = in ? r_all[(size_t)(b0 + v) * nn + i]
                                    : CFloat{i % (n_ant + 1) == 0 ? 1.0f : 0.0f, 0.0f};
                A[i].re[v] = x.re;
                A[i].im[v] = x.im;
            }
        cholesky_4lane(Lf, A, n_ant);
        tri_inverse_4lane(Wi, Lf, n_ant);
        for (int v = 0; v < 4 && b0 + v < e->rb_count; v++)
            for (int i = 0; i < nn; i++)
                W[(size_t)(b0 + v) * nn + i] = CFloat{Wi[i].re[v], Wi[i].im[v]};
    }
    // Whitened channel columns.
    const int n_sc = 12 * e->rb_count;
    DsuStackGuard g_t(sizeof(CFloat) * (size_t)n_ant * n_sc);
    CFloat *t = g_t.as<CFloat>();
    // Antennas of one layer lie L rows apart. Results pass through t because each output antenna
    // combines several inputs, which writing in place would destroy. The whitened channel replaces
    // the estimate, so this must run once per estimate.
    const int a_stride = L * ps->est_stride;
    for (int g = 0; g < ps->n_occ; g++)
        for (int layer = 0; layer < L; layer++) {
            CFloat *h = ps->chan + ((size_t)g * n_ant * L + layer) * ps->est_stride +
                        12 * e->rb_offset;
            if (n_ant == 4)
                whiten_4rx(t, n_sc, h, a_stride, W, e->rb_count);
            else
                whiten_nrx(t, n_sc, h, a_stride, W, e->rb_count, n_ant);
            for (int a = 0; a < n_ant; a++)
                memcpy(h + (size_t)a * a_stride, t + (size_t)a * n_sc, sizeof(CFloat) * n_sc);
        }
}

static void
entry_chan_est(const NrPuschRx *rx, NrPuschRbRange *e)
{
    NrPuschRxState *ps = e->ps;
    const NrPuschDesc *pd = ps->pd;
    const int n_ant = rx->cfg.n_ant, L = pd->n_layer, tp = pd->transform_precoding;
    // Inside an allocation the range borrows one RB on each inner side, so that interpolation,
    // hole filling and the noise measure find estimates beyond its borders. A 4 RB entry in the
    // middle thus works on 6 RBs.
    const int ext_l = !e->is_first, ext_r = !e->is_last;
    const int rb0 = e->rb_start - ext_l, n_rb_ext = e->rb_count + ext_l + ext_r;
    const int rb_rel0 = e->rb_offset - ext_l;
    const int max_pairs = 3 * n_rb_ext;
    // Frequency correlation between the first DMRS symbol and the next one.
    int fo_second = -1; // DMRS symbol index (occasion-major) of the second symbol
    if (rx->cfg.is_uplink && !ps->ptrs_track) {
        const int l0 = ps->dmrs_symb[0];
        int l1 = -1;
        if (ps->dmrs_len == 2) {
            l1 = l0 + 1;
            fo_second = 1;
        } else if (ps->n_occ > 1) {
            l1 = ps->dmrs_symb[1];
            fo_second = 1;
        }
        // Symbols on different sides of half may sit on different RBs when the PUSCH hops, so
        // their phase difference would not show a frequency offset.
        if (l1 >= 0 && (l0 < ps->half) != (l1 < ps->half))
            fo_second = -1;
    }
    DsuStackGuard g_z(sizeof(CFloat) * 2 * 2 * (size_t)max_pairs);
    DsuStackGuard g_h(sizeof(CFloat) * 4 * (size_t)max_pairs);
    DsuStackGuard g_s(sizeof(CFloat) * 4 * 2 * (size_t)max_pairs);
    CFloat *z = g_z.as<CFloat>();       // [l'][k'][pair]
    CFloat *hq = g_h.as<CFloat>();      // [port slot][pair]
    CFloat *hsym = g_s.as<CFloat>();    // [port slot][first / second symbol][pair]
    for (int a = 0; a < n_ant; a++)
        for (int gi = 0; gi < ps->n_cdm; gi++) {
            const int lam = ps->cdm_used[gi];
            const DmrsGeom gm = dmrs_geom(ps, lam);
            const int n_pairs = gm.per_rb * n_rb_ext;
            const int own0 = gm.per_rb * ext_l, n_own = gm.per_rb * e->rb_count;
            const int seq = ps->n_seq > 1 ? std::min(lam, ps->n_seq - 1) : 0;
            // A group has up to four ports: two frequency covers times two time covers.
            int ports[4], n_ports = 0;
            bool time_cover = false;
            for (int q = 0; q < NR_PUSCH_MAX_PORTS; q++)
                if (ps->port_layer[q] != 255 && cdm_group_port(ps, q) == lam) {
                    ports[n_ports++] = q;
                    time_cover |= port_time_cover(ps, q);
                }
            // Per-symbol estimates of a group whose ports differ by the time
            // cover mix those ports: no frequency measurement from it.
            const int fo_group = time_cover ? -1 : fo_second;
            for (int g = 0; g < ps->n_occ; g++) {
                // 1. Least-squares values.
                for (int d = 0; d < ps->dmrs_len; d++) {
                    const int l = ps->dmrs_symb[g] + d, ds = g * ps->dmrs_len + d;
                    const int h = nr_pusch_hop_of(ps, l);
                    const CFloat *y = rx->slot.grid + (size_t)(l * n_ant + a) * rx->slot.ant_stride;
                    const CFloat c = rx->slot.rot[l];
                    for (int b = 0; b < n_rb_ext; b++) {
                        const int rb = rb0 + b + h;
                        for (int m = 0; m < gm.per_rb; m++)
                            for (int kp = 0; kp < 2; kp++) {
                                const int sc = 12 * rb + gm.spacing * m + gm.delta + gm.k1 * kp;
                                const CFloat r = dmrs_ref(ps, ds, seq, rb, rb_rel0 + b, m, kp);
                                // conj(r) removes the pilot and c the symbol's rotation, so that
                                // values of different symbols can be averaged and compared in
                                // phase.
                                CFloat v = cmul(cmulc(y[sc], r), c);
                                // Low-PAPR sequences of type 2 do not have a
                                // constant modulus: divide by |r|^2.
                                const float sc_ls = tp ? ps->inv_beta / std::max(cabs2(r), 1e-6f) : ps->inv_beta;
                                v.re *= sc_ls;
                                v.im *= sc_ls;
                                z[(size_t)(d * 2 + kp) * max_pairs + b * gm.per_rb + m] = v;
                            }
                    }
                }
                // 2. Port separation by the covers.
                for (int pi = 0; pi < n_ports; pi++) {
                    const int q = ports[pi];
                    // Separates ports that share REs. Channels a and b give z0 = a + b and z1 = a
                    // - b, so sf = 1 yields 2a and sf = -1 yields 2b; norm divides by the REs
                    // summed, 2 or 4. This counts on a channel that hardly changes within the pair
                    // and between the two symbols.
                    const float sf = (q & 1) ? -1.0f : 1.0f;
                    const float st = port_time_cover(ps, q) ? -1.0f : 1.0f;
                    const float norm = 1.0f / (2.0f * ps->dmrs_len);
                    CFloat *out = hq + (size_t)pi * max_pairs;
                    for (int k = 0; k < n_pairs; k++) {
                        CFloat acc{0, 0};
                        for (int d = 0; d < ps->dmrs_len; d++) {
                            const float wt = d ? st : 1.0f;
                            const CFloat z0 = z[(size_t)(d * 2) * max_pairs + k];
                            const CFloat z1 = z[(size_t)(d * 2 + 1) * max_pairs + k];
                            CFloat s{z0.re + sf * z1.re, z0.im + sf * z1.im};
                            // Keeps single-symbol estimates for the frequency correlation before
                            // they are merged. Slot 1 comes from the second symbol of a double
                            // DMRS, or from occasion 1 otherwise.
                            if (d < 2 && g == 0 && fo_group >= 0) {
                                hsym[((size_t)pi * 2 + d) * max_pairs + k] = CFloat{0.5f * s.re, 0.5f * s.im};
                            }
                            if (g == 1 && ps->dmrs_len == 1 && fo_group >= 0)
                                hsym[((size_t)pi * 2 + 1) * max_pairs + k] = CFloat{0.5f * s.re, 0.5f * s.im};
                            acc.re += wt * s.re;
                            acc.im += wt * s.im;
                        }
                        out[k] = CFloat{acc.re * norm, acc.im * norm};
                    }
                    // own[-1] and own[n_own] are valid where the entry has a neighbour, which the
                    // steps below rely on.
                    CFloat *own = out + own0;
                    // 3. DC subcarrier.
                    if (rx->cfg.dc_index >= 0) {
                        for (int d = 0; d < ps->dmrs_len; d++) {
                            const int l = ps->dmrs_symb[g] + d;
                            const int base = 12 * (e->rb_start + nr_pusch_hop_of(ps, l));
                            // Finds the pair holding the DC subcarrier; either of its REs spoils
                            // the mean. Type 1, group 0, rel = 18: rb = 1, kk = 6, m = 1 and r = 2
                            // = k1, so pair 4 is rebuilt. Group 1 has kk = 5 and r = 1, which is
                            // none of its REs. Power, noise and timing are taken after this
                            // repair.
                            const int rel = rx->cfg.dc_index - base;
                            if (rel < 0 || rel >= 12 * e->rb_count)
                                continue;
                            const int rb = rel / 12, kk = rel % 12 - gm.delta;
                            if (kk < 0)
                                continue;
                            const int m = kk / gm.spacing, r = kk % gm.spacing;
                            if (m < gm.per_rb && (r == 0 || r == gm.k1))
                                fill_re_hole(own, n_own, rb * gm.per_rb + m, e->is_first, e->is_last);
                        }
                    }
                    // 4. Power and noise.
                    float p = 0;
                    for (int k = 0; k < n_own; k++)
                        p += cabs2(own[k]);
                    // Borrowed pairs are left out, since the neighbouring entry counts them as its
                    // own.
                    e->sig_sum += p;
                    e->sig_count += n_own;
                    {
                        // The outermost pairs of the allocation lack a neighbour. A single-RB type
                        // 2 allocation has 2 pairs and none remain, so meas_one may have to fall
                        // back to an assumed noise level.
                        const int s0 = e->is_first ? 1 : 0;
                        const int n = n_own - s0 - (e->is_last ? 1 : 0);
                        if (n > 0) {
                            e->noise_sum += second_diff_energy(own + s0, n);
                            e->noise_count += n;
                        }
                    }
                    // 5. Timing.
                    if (rx->cfg.is_uplink && n_own > 1) {
                        // A delay turns the phase by a constant angle from pair to pair. Summing
                        // products and taking one angle later weights strong pairs more and avoids
                        // averaging wrapped angles.
                        CFloat t{0, 0};
                        for (int k = 0; k + 1 < n_own; k++)
                            t = cadd(t, cmulc(own[k], own[k + 1]));
                        e->ta_corr = cadd(e->ta_corr, t);
                        e->ta_count += n_own - 1;
                    }
                    // 6. Frequency.
                    if (fo_group >= 0 && ((ps->dmrs_len == 2 && g == 0) || (ps->dmrs_len == 1 && g == 1))) {
                        // The product carries the negated phase advance from the first to the
                        // second symbol; meas_one flips the sign.
                        const CFloat *h0 = hsym + ((size_t)pi * 2) * max_pairs + own0;
                        const CFloat *h1 = hsym + ((size_t)pi * 2 + 1) * max_pairs + own0;
                        CFloat f{0, 0};
                        for (int k = 0; k < n_own; k++)
                            f = cadd(f, cmulc(h0[k], h1[k]));
                        e->fo_corr = cadd(e->fo_corr, f);
                    }
                    // 7. Interpolation.
                    const int layer = ps->port_layer[q];
                    CFloat *dst = ps->chan + ((size_t)(g * n_ant + a) * L + layer) * ps->est_stride +
                                  12 * e->rb_offset / ps->decim;
                    const int total = 12 * e->rb_count / ps->decim;
                    interp_estimates(dst, own, gm, n_own, total, e->is_first, e->is_last,
                                     ps->decim);
                    // Captured before whitening, so the dump shows the channel itself.
                    if (pd->capture && pd->capture_h) {
                        CFloat *cap = static_cast<CFloat *>(pd->capture_h) +
                                      ((size_t)(g * n_ant + a) * L + layer) * (ps->n_re / ps->decim) +
                                      12 * e->rb_offset / ps->decim;
                        for (int k = 0; k < total; k++)
                            cap[k] = CFloat{dst[k].re * rx->cfg.amp_scale, dst[k].im * rx->cfg.amp_scale};
                    }
                }
            }
        }
    // 8. Interference rejection.
    if (ps->irc)
        entry_irc(rx, e);
}

// Counts down once per job even if no entry was processed; without that call the measurements
// would not start.
void
nr_demod_psch_chan_est(NrPuschJob *job, NrPuschRx *rx)
{
    for (int i = 0; i < job->n_e; i++) {
        NrPuschRbRange *e = &job->e[i];
        if (e->ps->skip || !e->ps->valid)
            continue;
        entry_chan_est(rx, e);
    }
    nr_demod_psch_meas_end(rx);
}

// Sums over RBs and antennas how the phase moves between PT-RS symbols. ptrs_corr[j] is the step
// from symbol j - 1 to j, so this job leaves index 0 untouched.
void
nr_demod_psch_ptrs_corr(NrPuschJob *job, NrPuschRx *rx)
{
    const int n_ant = rx->cfg.n_ant;
    for (int i = 0; i < job->n_e; i++) {
        NrPuschRbRange *e = &job->e[i];
        NrPuschRxState *ps = e->ps;
        if (ps->skip || !ps->valid || !ps->ptrs_track)
            continue;
        const NrPuschDesc *pd = ps->pd;
        const int K = pd->ptrs_freq_density, kre = ps->k_ref_re;
        // PT-RS reuse the DMRS value of their subcarrier, so this is its index among the RB's DMRS
        // REs: kre = 7 gives 2 * 1 + 1 = 3 for type 2, and kre = 6 gives 3 for type 1.
        const int idx_in_rb = pd->dmrs_config_type ? 2 * (kre / 6) + (kre % 2) : kre / 2;
        const int per_rb = pd->dmrs_config_type ? 4 : 6;
        const int seq = 0;
        for (int b = 0; b < e->rb_count; b++) {
            const int rb_rel = e->rb_offset + b;
            // K = 2 with k_ref_rb = 1 selects RBs 1, 3, 5 and so on of the allocation.
            if (rb_rel < ps->k_ref_rb || (rb_rel - ps->k_ref_rb) % K)
                continue;
            const int rb = e->rb_start + b;
            const int ii = per_rb * (rb - pd->bwp_start) + idx_in_rb;
            const uint8_t *bits = ps->dmrs_bits + (size_t)seq * ps->bits_stride + 2 * ii;
            const float av = (float)M_SQRT1_2;
            const CFloat r{bits[0] ? -av : av, bits[1] ? -av : av};
            for (int a = 0; a < n_ant; a++) {
                // Restarted for each RB and antenna, because the channel's phase cancels only
                // between samples of the same subcarrier and antenna.
                CFloat prev{0, 0};
                for (int j = 0; j < ps->n_ptrs; j++) {
                    const int l = ps->ptrs_symbs[j];
                    const CFloat y = rx->slot.grid[(size_t)(l * n_ant + a) * rx->slot.ant_stride + 12 * rb + kre];
                    const CFloat p = cmul(cmulc(y, r), rx->slot.rot[l]);
                    if (j > 0)
                        e->ptrs_corr[j] = cadd(e->ptrs_corr[j], cmulc(p, prev));
                    prev = p;
                }
            }
        }
    }
    nr_demod_psch_meas_end(rx);
}

// 10 log10(x) as 3.0103 log2(x), the mantissa's log2 interpolated linearly
// between its exact values at 1, 1 + 1/16, ... 2.
static float
approx_db(float x)
{
    static const float LG[17] = {0.0f,       0.0874628f, 0.169925f,  0.2479275f, 0.3219281f,
                                 0.3923174f, 0.4594316f, 0.5235620f, 0.5849625f, 0.6438562f,
                                 0.7004397f, 0.7548875f, 0.8073549f, 0.8579810f, 0.9068906f,
                                 0.9541963f, 1.0f};
    // Splits the float into exponent, 4 mantissa bits as table index and 19 as fraction. x = 3 = 2
    // * 1.5 has ex = 1 and idx = 8, so lg is 1.585 and the result 4.77 dB. The sign is ignored and
    // 0 gives about -382 dB, so callers test for positive input.
    uint32_t u;
    memcpy(&u, &x, 4);
    const int ex = (int)((u >> 23) & 0xFF) - 127;
    const int idx = (int)((u >> 19) & 15);
    const float frac = (float)(u & 0x7FFFF) * (1.0f / 524288.0f);
    const float lg = (float)ex + LG[idx] + (LG[idx + 1] - LG[idx]) * frac;
    return 3.0103f * lg;
}

// Merges the entries of one PUSCH, so the jobs that fill them must have finished. Sums are added
// before dividing, which weights entries by their size.
static void
meas_one(NrPuschRx *rx, NrPuschRxState *ps)
{
    NrPuschDesc *pd = ps->pd;
    double sig = 0, noise = 0;
    int64_t sig_n = 0, noise_n = 0, ta_n = 0;
    CFloat ta{0, 0}, fo{0, 0};
    double pc_re[NR_PUSCH_N_SYMB] = {}, pc_im[NR_PUSCH_N_SYMB] = {};
    for (int i = 0; i < ps->n_entries; i++) {
        const NrPuschRbRange *e = ps->entries[i];
        sig += e->sig_sum;
        sig_n += e->sig_count;
        noise += e->noise_sum;
        noise_n += e->noise_count;
        ta = cadd(ta, e->ta_corr);
        ta_n += e->ta_count;
        fo = cadd(fo, e->fo_corr);
        for (int j = 0; j < NR_PUSCH_N_SYMB; j++) {
            pc_re[j] += e->ptrs_corr[j].re;
            pc_im[j] += e->ptrs_corr[j].im;
        }
    }
    // 1. Power and noise. The second difference of estimates that each
    // average 2 L REs (L DMRS symbols) scaled by 1/beta carries 1.5 times
    // their noise; the RE noise is that noise times 2 L beta^2.
    const float P = sig_n ? (float)(sig / sig_n) : 0.0f;
    float n_est, N;
    if (noise_n > 0) {
        n_est = (float)(noise / noise_n) / 1.5f;
        N = n_est * 2.0f * ps->dmrs_len / (ps->inv_beta * ps->inv_beta);
    } else {
        // With no second difference available, 0.5 percent of the power is assumed, which reports
        // about 23 dB SNR.
        N = 0.005f * P;
        n_est = N;
    }
    // P contains the estimates' own noise, which is taken off unless that would leave nothing or a
    // negative value.
    const float S = n_est < P ? P - n_est : P;
    ps->sig_power = S;
    const float ratio = S <= 1e-10f ? 1e20f : N / S;
    pd->snr_db = ratio > 0 ? -approx_db(ratio) : 200.0f;
    pd->signal_db = S * rx->cfg.power_scale > 0 ? approx_db(S * rx->cfg.power_scale) : -200.0f;
    // 3. Noise variance of the equaliser.
    ps->noise_var = ps->irc ? 1.0f : (N > 1e-30f ? N : 1e-30f);
    // 4. Transform precoding.
    if (pd->transform_precoding) {
        // 1.4 (1 + S / N), so 141.4 at 20 dB. Below a ratio of 1e-6 the scale is held near the
        // value reached there, which also avoids a division by zero.
        ps->llr_scale = ratio <= 1e-6f ? 1400001.25f : 1.4f * (1.0f + 1.0f / ratio);
        ps->dft_scale = 1.0f / sqrtf((float)ps->n_re);
    }
    // 5. Timing.
    if (ta_n >= 4) {
        const float div = (pd->transform_precoding || pd->dmrs_config_type == 0) ? 0.25f : 1.0f / 6.0f;
        // The angle over 2 pi, divided by the pair spacing of 4 or 6 subcarriers, is the delay in
        // useful symbol lengths; 128 sets the unit. A quarter turn at spacing 4 gives 0.25 * 0.25
        // * 128 = 8. Past half a turn, 16 units there, the angle wraps.
        pd->ta = atan2f(ta.im, ta.re) * div * 128.0f / (2.0f * (float)M_PI);
        pd->ta_valid = 1;
    } else {
        pd->ta_valid = 0;
    }
    // 6. Symbol phases.
    const double fs = rx->cfg.sample_rate;
    pd->cfo_valid = 0;
    pd->cfo_std_valid = 0;
    for (int j = 0; j < NR_PUSCH_N_SYMB; j++)
        ps->phase[j] = CFloat{1.0f, 0.0f};
    if (ps->ptrs_track) {
        double w[NR_PUSCH_N_SYMB] = {};
        double m1 = 0, m2 = 0;
        const int np = ps->n_ptrs;
        // Rates are in radians per sample, one per interval between PT-RS symbols. At least two
        // such symbols are needed, since the averages divide by np - 1; a meaningful spread takes
        // three.
        for (int i = 1; i < np; i++) {
            const double dt = symb_time(rx, ps->ptrs_symbs[i]) - symb_time(rx, ps->ptrs_symbs[i - 1]);
            w[i] = atan2(pc_im[i], pc_re[i]) / dt;
            m1 += w[i];
            m2 += w[i] * w[i];
        }
        m1 /= (np - 1);
        m2 /= (np - 1);
        pd->cfo_hz = (float)(m1 * fs / (2 * M_PI));
        pd->cfo_std_hz = (float)(sqrt(std::max(0.0, m2 - m1 * m1)) * fs / (2 * M_PI));
        pd->cfo_valid = 1;
        pd->cfo_std_valid = np > 2;
        double th = 0;
        // Integrates the rates from phase 0 at the first symbol; symbols outside the PT-RS span
        // use the nearest interval. With PT-RS on 2, 6 and 10, symbols up to 6 use w[1] and later
        // ones w[2].
        int seg = 1;
        for (int s = ps->start; s < ps->start + ps->nsym; s++) {
            if (s > ps->start) {
                while (seg < np - 1 && s > ps->ptrs_symbs[seg])
                    seg++;
                th += w[seg] * (symb_time(rx, s) - symb_time(rx, s - 1));
            }
            ps->phase[s] = CFloat{(float)cos(th), (float)sin(th)};
        }
    } else if (rx->cfg.is_uplink) {
        const int l0 = ps->dmrs_symb[0];
        const int l1 = ps->dmrs_len == 2 ? l0 + 1 : (ps->n_occ > 1 ? ps->dmrs_symb[1] : -1);
        // The same symbol pair as in entry_chan_est. A sum of exactly zero means nothing was
        // measured; the phases then stay at 1.
        if (l1 >= 0 && (l0 < ps->half) == (l1 < ps->half) && (fo.re != 0 || fo.im != 0)) {
            const double dt = symb_time(rx, l1) - symb_time(rx, l0);
            double w = -atan2(fo.im, fo.re) / dt;
            pd->cfo_hz = (float)(w * fs / (2 * M_PI));
            pd->cfo_valid = 1;
            const int m = pd->transform_precoding ? 3 : 3 - pd->dmrs_config_type;
            // Expected variance of the rate, from the noise ratio and the number of pairs averaged
            // (m per RB). If the deviation exceeds 50 Hz times 2^mu, cfo_hz is still reported but
            // the phases are not corrected.
            const double var = (double)ratio / (2.0 * pd->n_prb * rx->cfg.n_ant * ps->n_cdm * m * dt * dt);
            const double lim = 2 * M_PI * 50.0 * (1 << rx->cfg.mu) / fs;
            if (var > lim * lim)
                w = 0;
            for (int s = ps->start; s < ps->start + ps->nsym; s++) {
                const double th = w * symb_time(rx, s);
                ps->phase[s] = CFloat{(float)cos(th), (float)sin(th)};
            }
        }
    }
    // 7. Interpolation weights.
    for (int j = 0; j < ps->nsym; j++) {
        const int s = ps->start + j, g = ps->sym_occ[j];
        const CFloat cs = rx->slot.rot[s];
        // Adapts stored estimates to the raw samples of symbol s: conj(rot) restores the rotation,
        // and phase[s] conj(phase[d]) below carries the offset's phase on from DMRS symbol d. Only
        // phase differences matter, so the phases may start anywhere.
        const CFloat z = cmulc(ps->phase[s], cs);
        const int d0 = ps->dmrs_symb[g];
        if (!ps->sym_interp[j]) {
            ps->w0[j] = cmulc(z, ps->phase[d0]);
            ps->w1[j] = CFloat{0, 0};
        } else {
            const int d1 = ps->dmrs_symb[g + 1];
            // DMRS on 2 and 11 give symbol 5 al = 1/3, so the weights are 2/3 and 1/3. Both sides
            // are aligned in phase to s first, as blending unaligned estimates would shrink the
            // amplitude.
            const float al = (float)(s - d0) / (float)(d1 - d0);
            const CFloat a0 = cmulc(z, ps->phase[d0]), a1 = cmulc(z, ps->phase[d1]);
            ps->w0[j] = CFloat{(1 - al) * a0.re, (1 - al) * a0.im};
            ps->w1[j] = CFloat{al * a1.re, al * a1.im};
        }
    }
}

// The job that brings the count to zero measures all PUSCHs, so ab_count must equal the number of
// estimation and PT-RS jobs before any of them ends. Acquire-release ordering makes the other
// jobs' sums visible to that last one without a lock.
void
nr_demod_psch_meas_end(NrPuschRx *rx)
{
    if (__atomic_sub_fetch(&rx->ab_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    for (int i = 0; i < rx->n_ps; i++) {
        NrPuschRxState *ps = &rx->ps[i];
        if (ps->skip || !ps->valid)
            continue;
        meas_one(rx, ps);
    }
}
