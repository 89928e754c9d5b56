// SRS reception at the slot end (TS 38.211 6.4.1.4): least-squares channel
// estimates per comb, port separation by cyclic shift, SNR, level and timing
// offset, averaged and decimated estimates for the rank, precoder and CQI
// search (nr_srs_rx_select.cpp).
#include "nr_dec_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_srs_rx.h"
#include "razovi/sigutil.h"

#include <math.h>
#include <string.h>

namespace
{
// Turns the SRS symbols of a received grid into per-port channel estimates, quality figures and a
// rank, precoder and CQI choice. nr_demod_srs first rejects records whose symbols are missing or
// do not fit, then takes its sizes from nr_srs_geometry. For each symbol and antenna, srs_ls
// removes the known sequence, the ports are separated, and running sums for energy, noise, phase
// step and averages are updated. After the loops the sums become SNR, level and timing, and the
// averages go to nr_srs_compute_ri_pmi_cqi. Single-port resources of a non-codebook set are
// collected over several calls, and the search waits for the one flagged last.
inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// a conj(b)
inline CFloat
cmulc(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

// Gives every result field a defined value, with -200 dB standing for no measurement and rank 1
// with CQI 0 as the fallback choice. not_received is left alone, so the caller sets it separately.
void
set_not_measured(NrSrsRx *ps)
{
    ps->snr_db = -200.0f;
    ps->signal_db = -200.0f;
    ps->timing_offset = 0.0f;
    ps->valid = 0;
    ps->rank = 1;
    ps->precoder = 0;
    ps->cqi = 0;
}

// The record lies inside the slot and the carrier and its values are ones
// the SRS can take; anything else is left unmeasured rather than read
// outside the grid.
bool
srs_fits(const NrDemod *s, const NrSrsRx *ps)
{
    if (ps->n_symb != 1 && ps->n_symb != 2 && ps->n_symb != 4)
        return false;
    // Ending exactly at the slot boundary is accepted: start 10 with 4 symbols passes when
    // NR_N_SYMB is 14.
    if (ps->start_symb + ps->n_symb > NR_N_SYMB)
        return false;
    if (ps->comb != 2 && ps->comb != 4)
        return false;
    if (ps->comb_offset >= ps->comb)
        return false;
    // The shift must stay below the phasor table length, because srs_ls wraps its index with a
    // single subtraction.
    if (ps->cyclic_shift >= (ps->comb == 2 ? 8 : 12))
        return false;
    // The cast makes the sum a signed int, so it compares cleanly with n_rb; a zero width would
    // leave no samples to average.
    if (ps->l_crb == 0 || (int)ps->start_prb + ps->l_crb > s->config.n_rb)
        return false;
    return true;
}

// z(k) = y(first + k K_TC) phase conj(r(k) e^(j 2 pi (k n_cs mod n_max) / n_max)).
void
srs_ls(CFloat *z, const CFloat *y, int first, int comb, int m, const CFloat *r, CFloat rot,
       const CFloat *phasor, int n_cs, int n_max)
{
    // Tracks k * n_cs mod n_max without a multiplication or division. With n_cs 5 and n_max 8 it
    // runs 0, 5, 2, 7, 4, 1, 6, 3; since n_cs is below n_max, one subtraction is enough to wrap.
    int idx = 0;
    for (int k = 0; k < m; k++) {
        const CFloat yr = cmul(y[first + k * comb], rot);
        // Multiplying by the conjugate equals dividing by the reference when the reference has
        // unit magnitude, so no division is needed.
        z[k] = cmulc(yr, cmul(r[k], phasor[idx]));
        idx += n_cs;
        if (idx >= n_max)
            idx -= n_max;
    }
}
} // namespace

void
nr_srs_geometry(NrSrsGeometry *g, int n_ports, int comb, int cyclic_shift, int l_crb, int n_rb)
{
    // Samples on one comb: 12 / comb per resource block, so comb 2 over 272 blocks gives 1632.
    g->m = (12 / comb) * l_crb;
    g->n_cs_max = comb == 2 ? 8 : 12;
    // p_c is the number of ports sharing one comb. Four ports with a shift in the upper half of
    // the range are split over two combs, two on each; otherwise all ports share a single comb.
    g->p_c = (n_ports == 4 && cyclic_shift >= g->n_cs_max / 2) ? 2 : n_ports;
    g->h_len = g->m / g->p_c;
    // Separating p_c ports consumes p_c neighbouring samples per estimate, so estimates lie comb *
    // p_c subcarriers apart.
    g->spacing = comb * g->p_c;
    g->avg_factor = 1;
    int spacing_avg = g->spacing;
    // Spacing 2 occurs only for one port on comb 2. Three neighbours are averaged there, giving
    // one value per 6 subcarriers.
    if (g->spacing == 2) {
        const int h_len = g->h_len, avg_factor = 3;
        TVK_ASSERT((h_len % avg_factor) == 0);
        g->avg_factor = avg_factor;
        spacing_avg = 6;
    }
    g->decim = g->avg_factor;
    // The decimation follows the carrier width, not the SRS width, so it is the same for every
    // allocation on a carrier. For 273 blocks and spacing 4, t is 819: two ports get 819 / 275 = 2
    // and four ports get 819 / 20 = 40.
    const int t = n_rb * 12 / spacing_avg;
    if (n_ports == 2 && t > 274)
        g->decim = g->avg_factor * (t / 275);
    else if (n_ports == 4 && t > 19)
        g->decim = g->avg_factor * (t / 20);
    g->points = g->h_len / g->decim;
    // A narrow SRS on a wide carrier can have fewer estimates than one decimation step, such as 12
    // against 40; one point is still kept.
    if (g->points < 1)
        g->points = 1;
    // Rows are padded to a multiple of 8 points, for example 20 to 24.
    g->stride = (g->points + 7) & ~7;
}

void
nr_demod_srs(NrDemod *s, NrSrsRx *ps)
{
    ps->not_received = 0;
    // Acquire order keeps the grid reads below from moving ahead of this load.
    const uint32_t missing = __atomic_load_n(&s->missing_mask, __ATOMIC_ACQUIRE);
    // One bit per symbol: start 10 with 4 symbols gives 0x3C00. The branch for 14 or more keeps
    // the shift count below the word width, since the record has not been checked yet.
    const uint32_t span = (ps->n_symb >= 14 ? (uint32_t)NR_SYMB_MASK : ((1u << ps->n_symb) - 1u))
                          << ps->start_symb;
    if (!s->grid || (missing & span)) {
        set_not_measured(ps);
        if (ps->store_estimates)
            ps->est_step = ps->comb;
        ps->not_received = 1;
        return;
    }
    if (!srs_fits(s, ps)) {
        set_not_measured(ps);
        return;
    }
    // A multiple of 4 blocks makes m divisible by 12 on either comb, so splitting it among 1, 2 or
    // 4 ports leaves no remainder.
    TVK_ASSERT((ps->l_crb % 4) == 0);
    TVK_ASSERT(ps->n_ports == 1 || ps->n_ports == 2 || ps->n_ports == 4);
    if (ps->n_resources > 0)
        TVK_ASSERT(ps->n_ports == 1);

    const int n_ant = s->config.n_ant;
    const int n_ports = ps->n_ports;
    const int comb = ps->comb;
    NrSrsGeometry geo;
    nr_srs_geometry(&geo, n_ports, comb, ps->cyclic_shift, ps->l_crb, s->config.n_rb);
    const int m = geo.m;
    const int n_max = geo.n_cs_max;
    const CFloat *phasor = comb == 2 ? s->twiddle8 : s->twiddle12;
    const int p_c = geo.p_c;
    const int h_len = geo.h_len;
    const int spacing = geo.spacing;
    const int avg_factor = geo.avg_factor;
    const int decim = geo.decim;
    const int n_pts = geo.points;
    const int stride = geo.stride;

    // Scratch: averaged estimates, base sequence, z of one comb, the
    // separated ports.
    DsuStackGuard g_avg(sizeof(CFloat) * (size_t)n_ant * n_ports * stride);
    DsuStackGuard g_r(sizeof(CFloat) * (size_t)m);
    DsuStackGuard g_z(sizeof(CFloat) * (size_t)m);
    DsuStackGuard g_h(sizeof(CFloat) * (size_t)n_ports * h_len);
    CFloat *avg = g_avg.as<CFloat>();
    CFloat *r = g_r.as<CFloat>();
    CFloat *z = g_z.as<CFloat>();
    CFloat *h = g_h.as<CFloat>();
    // The averages are accumulated over all symbols with +=, so they must start from zero.
    memset(avg, 0, sizeof(CFloat) * (size_t)n_ant * n_ports * stride);

    const int n_s = s->subframe * s->slots_per_sf + s->slot;
    // Port separation adds p_c samples, which is undone here together with the amplitude scale for
    // the stored estimates.
    const float est_scale = s->amp_scale / (float)p_c;
    CFloat *est = static_cast<CFloat *>(ps->est_buf);
    double sig = 0, diff = 0, n_sig = 0, n_diff = 0;
    double c_re = 0, c_im = 0;

    for (int i = 0; i < ps->n_symb; i++) {
        const int l = ps->start_symb + i;
        int u, v;
        nr_srs_hopping(&s->seq, &u, &v, n_s, l, m, ps->seq_id, ps->hopping_mode);
        // The sequence group and number can change from symbol to symbol, so the base sequence is
        // rebuilt per symbol and shared by all antennas.
        nr_gen_base_sequence_short(&s->seq, r, m / 6, u, v);
        const CFloat rot = s->rot[l];
        for (int a = 0; a < n_ant; a++) {
            const CFloat *y = s->grid + (size_t)(l * n_ant + a) * s->ant_stride;
            const int first = 12 * ps->start_prb + ps->comb_offset;
            srs_ls(z, y, first, comb, m, r, rot, phasor, ps->cyclic_shift, n_max);
            if (p_c == 1) {
                memcpy(h, z, sizeof(CFloat) * (size_t)m);
            } else if (p_c == 2) {
                // Ports 0 and 1 (2 ports), or 0 and 2 then 1 and 3 (4 ports
                // on two combs).
                const int q0 = 0, q1 = n_ports == 4 ? 2 : 1;
                // The second port on the comb is half a shift cycle away, so its sign alternates
                // from sample to sample. The sum of a pair keeps the first port and the difference
                // keeps the second.
                for (int k = 0; k < h_len; k++) {
                    const CFloat e = z[2 * k], o = z[2 * k + 1];
                    h[q0 * h_len + k] = CFloat{e.re + o.re, e.im + o.im};
                    h[q1 * h_len + k] = CFloat{e.re - o.re, e.im - o.im};
                }
                if (n_ports == 4) {
                    // Ports 1 and 3 sit half a comb further on, wrapped: offset 3 on comb 4
                    // becomes 1. Their reference shift is a quarter cycle later, which lets the
                    // same sum and difference split them.
                    const int off2 = (ps->comb_offset + comb / 2) % comb;
                    srs_ls(z, y, 12 * ps->start_prb + off2, comb, m, r, rot, phasor,
                           (ps->cyclic_shift + n_max / 4) % n_max, n_max);
                    for (int k = 0; k < h_len; k++) {
                        const CFloat e = z[2 * k], o = z[2 * k + 1];
                        h[1 * h_len + k] = CFloat{e.re + o.re, e.im + o.im};
                        h[3 * h_len + k] = CFloat{e.re - o.re, e.im - o.im};
                    }
                }
            } else {
                // 4-point DFT of four neighbouring samples: port p turns by
                // e^(j pi p i / 2) from one to the next.
                for (int k = 0; k < h_len; k++) {
                    const CFloat *q = z + 4 * k;
                    const CFloat s02 = {q[0].re + q[2].re, q[0].im + q[2].im};
                    const CFloat d02 = {q[0].re - q[2].re, q[0].im - q[2].im};
                    const CFloat s13 = {q[1].re + q[3].re, q[1].im + q[3].im};
                    const CFloat d13 = {q[1].re - q[3].re, q[1].im - q[3].im};
                    h[0 * h_len + k] = CFloat{s02.re + s13.re, s02.im + s13.im};
                    // -j d13
                    h[1 * h_len + k] = CFloat{d02.re + d13.im, d02.im - d13.re};
                    h[2 * h_len + k] = CFloat{s02.re - s13.re, s02.im - s13.im};
                    // +j d13
                    h[3 * h_len + k] = CFloat{d02.re - d13.im, d02.im + d13.re};
                }
            }
            for (int p = 0; p < n_ports; p++) {
                const CFloat *hp = h + (size_t)p * h_len;
                sig += vec_energy(hp, h_len);
                if (h_len >= 3) {
                    // The second difference cancels a channel that varies linearly over three
                    // samples and leaves mostly noise. It needs a neighbour on both sides, hence
                    // the start at hp + 1 and h_len - 2 terms.
                    diff += second_diff_energy(hp + 1, h_len - 2);
                    n_diff += h_len - 2;
                }
                if (h_len >= 2) {
                    // Correlating each estimate with its neighbour adds up their common phase
                    // step; summing complex values over ports, antennas and symbols weights strong
                    // estimates more and avoids averaging wrapped angles.
                    const CFloat c = vec_cdot(hp, hp + 1, h_len - 1);
                    c_re += c.re;
                    c_im += c.im;
                }
                n_sig += h_len;
                CFloat *row = avg + (size_t)(a * n_ports + p) * stride;
                // Each point takes avg_factor samples from the start of its decimation step and
                // skips the rest, so with factor 1 and step 40 it uses samples 0, 40, 80 and so
                // on.
                for (int k = 0; k < n_pts; k++) {
                    float re = 0, im = 0;
                    for (int j = 0; j < avg_factor; j++) {
                        re += hp[k * decim + j].re;
                        im += hp[k * decim + j].im;
                    }
                    row[k].re += re;
                    row[k].im += im;
                }
                if (ps->store_estimates && est) {
                    // Stored estimates are neither averaged nor decimated. They are ordered by
                    // symbol, then antenna, then port, so est_buf needs room for n_symb * n_ant *
                    // n_ports * h_len values.
                    CFloat *dst = est + (size_t)h_len * (p + n_ports * (i * n_ant + a));
                    for (int k = 0; k < h_len; k++)
                        dst[k] = CFloat{hp[k].re * est_scale, hp[k].im * est_scale};
                }
            }
        }
    }
    if (ps->store_estimates)
        ps->est_step = (uint8_t)spacing;

    // Timing offset: the phase step of the estimate from one sample to the
    // next, in 1/128 of the useful symbol.
    ps->timing_offset = (float)((64.0 / M_PI) * atan2(c_im, c_re) / spacing);
    // Undoes the three summations behind each point: ports per comb, neighbours and symbols.
    const float scale = 1.0f / (float)(p_c * avg_factor * ps->n_symb);
    for (int i = 0; i < n_ant * n_ports; i++) {
        CFloat *row = avg + (size_t)i * stride;
        for (int k = 0; k < n_pts; k++)
            row[k] = CFloat{row[k].re * scale, row[k].im * scale};
    }
    const double e = sig / (p_c * n_sig);
    // Adding p_c samples raises noise power p_c times, so dividing by it returns the noise of a
    // single sample.
    const double nu = n_diff > 0 ? 0.67 * diff / (p_c * n_diff) : 0.0;
    // The measured energy contains noise, which is taken off while the result stays positive: 1.0
    // with noise 0.1 gives 0.9, or about 9.5 dB. If the noise estimate reaches the total, the
    // total is kept and the SNR comes out at 0 dB or below.
    const double sv = nu < e ? e - nu : e;
    if (sv <= 1e-10) {
        ps->snr_db = -200.0f;
        ps->signal_db = -200.0f;
    } else {
        // No noise measured at all: the SNR is as high as a float holds.
        ps->snr_db = nu > 0 ? (float)(10.0 * log10(sv / nu)) : 200.0f;
        const double lvl = sv * s->power_scale;
        ps->signal_db = lvl > 0 ? (float)(10.0 * log10(lvl)) : -200.0f;
    }
    // The offset affects only the search, not the reported SNR: a positive value lowers the noise,
    // with 3 dB roughly halving it.
    const float noise = (float)(nu * pow(10.0, -ps->snr_offset_db / 10.0));
    // Counts 12 subcarriers by 12 symbols for each block of the whole carrier, whatever the SRS
    // width.
    const int n_re = 144 * s->config.n_rb;

    if (ps->n_resources == 0) {
        int rank, pmi, cqi;
        nr_srs_compute_ri_pmi_cqi(&rank, &pmi, &cqi, avg, stride, n_ant, noise, n_ports, n_pts,
                                  ps->first_rank, ps->max_rank, ps->transform_precoding,
                                  ps->cqi_table, ps->codebook_subset, ps->full_power_mode, n_re);
        ps->rank = (uint8_t)rank;
        ps->precoder = (uint8_t)pmi;
        ps->cqi = (uint8_t)cqi;
        ps->valid = 1;
        return;
    }
    // Non-codebook: this resource's rows into the set buffer; the set is
    // evaluated on the resource flagged last.
    const int n_res = ps->n_resources;
    // The set buffer belongs to the caller and must keep its contents between the calls for one
    // set.
    CFloat *set = static_cast<CFloat *>(ps->set_buf);
    TVK_ASSERT(set != nullptr && ps->resource_idx < n_res);
    // Resources take the place of ports in the row order, so the search can read the set like a
    // multi-port channel.
    for (int a = 0; a < n_ant; a++)
        memcpy(set + (size_t)(a * n_res + ps->resource_idx) * stride, avg + (size_t)a * stride,
               sizeof(CFloat) * (size_t)n_pts);
    ps->est_points = (int16_t)n_pts;
    ps->est_stride = (int16_t)stride;
    // Results stay invalid until the last resource arrives; the rows just copied are what this
    // call contributes.
    if (!ps->last_of_set) {
        ps->valid = 0;
        ps->rank = 1;
        ps->precoder = 0;
        ps->cqi = 0;
        return;
    }
    int rank, sri, cqi;
    // The noise is the one measured on this last resource, and the returned precoder is a bit mask
    // of resources rather than a table index.
    nr_srs_compute_ri_pmi_cqi(&rank, &sri, &cqi, set, stride, n_ant, noise, n_res, n_pts, 1,
                              ps->max_rank, ps->transform_precoding, ps->cqi_table,
                              NR_SRS_NON_CODEBOOK, ps->full_power_mode, n_re);
    ps->rank = (uint8_t)rank;
    ps->precoder = (uint8_t)sri;
    ps->cqi = (uint8_t)cqi;
    ps->valid = 1;
}
