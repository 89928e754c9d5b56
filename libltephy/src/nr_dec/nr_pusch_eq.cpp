// PUSCH receive front end: equalisation (stage C), joint MU-MIMO detection,
// the inverse DFT of transform precoding and soft demapping (stage D).
#include "nr_pusch_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/demap.h"
#include "libltephy/mimo_dec.h"
#include "libltephy/pn.h"
#include "libltephy/rx_combine.h"
#include "razovi/fft2.h"
#include "razovi/vec.h"

#include <algorithm>
#include <math.h>
#include <string.h>

// Turns a slot's received grid into descrambled soft bits, using channel estimates, symbol weights
// and noise variances already in the PUSCH state. Each symbol's channel is built, an RB range
// equalised and the result handed back per PUSCH. Plain data is demapped at once;
// transform-precoded data waits in tp_eq until the inverse DFT has run over the whole allocation,
// and a later pass demaps it. Entries on the same RBs are detected jointly where their layouts
// agree. The table gives bits per symbol by modulation index.
static const uint8_t QM[5] = {1, 2, 4, 6, 8};

// Demaps with one common scale, then clamps count * QM[mod] soft bits in place; 10 symbols with
// mod 3 give 60. The two lowest modulations take the scale negated, the others as it is.
void
soft_demap_scaled(int8_t *out, const CFloat *sym, int count, int mod, int parity, float scale,
                  int sat)
{
    if (count <= 0)
        return;
    switch (mod) {
    case 0:
        soft_demap_pi2bpsk_scale(out, sym, count, parity, -scale);
        break;
    case 1:
        soft_demap_qpsk_scale(out, sym, count, -scale);
        break;
    case 2:
        soft_demap_16qam_scale(out, sym, count, scale);
        break;
    case 3:
        soft_demap_64qam_scale(out, sym, count, scale);
        break;
    case 4:
        soft_demap_256qam_scale(out, sym, count, scale);
        break;
    default:
        TVK_ASSERT(mod >= 0 && mod <= 4);
    }
    llr_clamp(out, out, count * QM[mod], -sat, sat);
}

// Clears the soft bits of subcarriers sc .. sc + count - 1, clipped to the range: sc = -3 with
// count = 5 clears 0 and 1. llr holds data REs only, so with a map (0 marks data) the position
// must be counted.
void
llr_zero_subcarriers(int sc, int count, int n_re, const uint8_t *map_row, int8_t *llr, int per_re)
{
    const int a = std::max(sc, 0), b = std::min(sc + count, n_re);
    if (a >= b)
        return;
    if (!map_row) {
        memset(llr + (size_t)a * per_re, 0, (size_t)(b - a) * per_re);
        return;
    }
    // With the map 0 1 0 1 0 1 and a = 4, two data REs come first, so clearing starts at 2 *
    // per_re.
    int idx = 0;
    for (int k = 0; k < a; k++)
        idx += map_row[k] == 0;
    for (int k = a; k < b; k++)
        if (map_row[k] == 0) {
            memset(llr + (size_t)idx * per_re, 0, (size_t)per_re);
            idx++;
        }
}

// Channel of allocated symbol j for one entry: w0 H_g (+ w1 H_g+1) per
// receive antenna and layer, row (a L + l) of out.
static void
nr_psch_symbol_channel(int n_ant, const NrPuschRxState *ps, CFloat *out, int out_stride, int j,
                       int n_rb, int rb_offset, int L)
{
    const int g = ps->sym_occ[j], n = 12 * n_rb / ps->decim;
    const int off = 12 * rb_offset / ps->decim;
    const CFloat w0 = ps->w0[j], w1 = ps->w1[j];
    for (int a = 0; a < n_ant; a++)
        for (int l = 0; l < L; l++) {
            CFloat *o = out + (size_t)(a * L + l) * out_stride;
            const CFloat *h0 =
                ps->chan + ((size_t)(g * n_ant + a) * ps->pd->n_layer + l) * ps->est_stride + off;
            // The weights also carry the symbol's phase rotation, so the result fits the unrotated
            // grid samples. sym_interp requires that occasion g + 1 exists.
            if (!ps->sym_interp[j]) {
                vec_cmul_scalar(o, n, h0, w0);
            } else {
                const CFloat *h1 = ps->chan +
                                   ((size_t)((g + 1) * n_ant + a) * ps->pd->n_layer + l) * ps->est_stride +
                                   off;
                vec_cmul_scalar(o, n, h0, w0);
                vec_cmadd_scalar(o, n, o, h1, w1);
            }
        }
}

// Whitening (when given) and dispatch to the detection kernel.
static void
nr_psch_equalize(int n_ant, int grid_stride, CFloat *x, float *gain, int out_stride,
                 CFloat *scratch, float noise, const CFloat *h, int h_stride, const CFloat *grid,
                 int l, int sc0, int count, int L, int tp, const CFloat *whiten, int decim)
{
    const CFloat *y = grid + (size_t)l * n_ant * grid_stride + sc0;
    int y_stride = grid_stride;
    // The channel was already multiplied by the same per-RB matrices during estimation, so the
    // samples must be whitened too or the two no longer match. The noise then has unit variance,
    // and the rows lie packed at a stride of count.
    if (whiten) {
        if (n_ant == 4)
            whiten_4rx(scratch, count, y, y_stride, whiten, count / 12);
        else
            whiten_nrx(scratch, count, y, y_stride, whiten, count / 12, n_ant);
        y = scratch;
        y_stride = count;
        noise = 1.0f;
    }
    // The inverse DFT mixes the subcarriers, so this path yields no gain per subcarrier; gain
    // stays unwritten and must not be read.
    if (L == 1 && tp) {
        mmse_1layer_combine(x, y, y_stride, h, h_stride, count, n_ant, noise);
    } else if (L == 1) {
        mrc_combine(x, gain, y, y_stride, h, h_stride, count, n_ant);
        // noise = 0.1 gives a factor of 14. The variance must be above zero, which the floor in
        // meas_one ensures.
        vec_scale(gain, count, gain, 2.8f / (2.0f * noise));
    } else if (L == 2) {
        mmse_detect_2layer(x, gain, out_stride, 0, y, y_stride, 2.8f, noise, 1.0f, h, h_stride,
                           count, n_ant, 2);
    } else if (decim == 2) {
        mimo_mmse_equalize_pair(x, gain, out_stride, L, n_ant, h, h_stride, 2.8f, noise, 1.0f, y,
                                y_stride, count / 2);
    } else {
        mimo_mmse_equalize(x, gain, out_stride, L, n_ant, h, h_stride, 2.8f, noise, 1.0f, y,
                           y_stride, count);
    }
}

static void
capture_write(int16_t *dst, const CFloat *x, int n)
{
    for (int k = 0; k < n; k++) {
        const float v[2] = {x[k].re * 2048.0f, x[k].im * 2048.0f};
        for (int c = 0; c < 2; c++) {
            float r = nearbyintf(v[c]);
            r = r > 32767.0f ? 32767.0f : (r < -32768.0f ? -32768.0f : r);
            dst[2 * k + c] = (int16_t)r;
        }
    }
}

// Capture, EVM, layer de-interleaving, soft demapping, subcarrier blanking
// and descrambling of one symbol of one entry. Without gains the symbols
// are transform-precoded (single-scale demapping).
static void
nr_psch_demap_symbol(const NrPuschRx *rx, const NrPuschRxState *ps, NrPuschRbRange *e, int j,
                     const CFloat *x, const float *gain, int stride)
{
    const NrPuschDesc *pd = ps->pd;
    const int n = e->n_data[j];
    if (n <= 0)
        return;
    const int l = ps->start + j, L = pd->n_layer;
    // Position of the entry's first RE among the data REs of the PUSCH. The output offsets below
    // derive from it, so entries may be processed in any order.
    const int pos_re = ps->data_off[j] + e->data_off[j];
    if (pd->capture && pd->capture_iq) {
        int16_t *cap = static_cast<int16_t *>(pd->capture_iq) + (size_t)2 * pos_re * L;
        for (int ll = 0; ll < L; ll++)
            capture_write(cap + (size_t)2 * ll * n, x + (size_t)ll * stride, n);
    }
    for (int c = 0; c < pd->n_codeword; c++) {
        const int l0 = c == 0 ? 0 : ps->cw_layers[0], Lc = ps->cw_layers[c];
        const int mod = pd->cw[c].mod, qm = ps->cw_qm[c];
        if (pd->evm_enable)
            for (int ll = l0; ll < l0 + Lc; ll++)
                e->evm_sum += qam_evm(x + (size_t)ll * stride, n, mod == 0 ? 1 : mod);
        const int cnt = n * Lc * qm;
        DsuStackGuard g_llr((size_t)cnt + 16);
        int8_t *tmp = g_llr.as<int8_t>();
        const CFloat *sym = x + (size_t)l0 * stride;
        const float *w = gain ? gain + (size_t)l0 * stride : nullptr;
        DsuStackGuard g_s(Lc > 1 ? sizeof(CFloat) * (size_t)n * Lc : 16);
        DsuStackGuard g_w(Lc > 1 ? sizeof(float) * (size_t)n * Lc : 16);
        // Soft bits of a codeword run over the layers first and then over REs. A single layer
        // already has that order and needs no copy; gains are reordered alike to stay beside their
        // symbols.
        if (Lc > 1) {
            layer_interleave(g_s.as<CFloat>(), sym, stride, n, Lc);
            sym = g_s.as<CFloat>();
            if (w) {
                layer_interleave_f32(g_w.as<float>(), w, stride, n, Lc);
                w = g_w.as<float>();
            }
        }
        // Index of the first soft bit in the codeword. Its lowest bit is the symbol parity for
        // pi/2-BPSK, where qm is 1; otherwise qm is even and the parity is 0.
        const int pos = pos_re * Lc * qm;
        if (w) {
            soft_demap_weighted(tmp, sym, w, n * Lc, mod, pos & 1);
            const int h = nr_pusch_hop_of(ps, l);
            const int sc0 = 12 * (e->rb_start + h), n_all = 12 * e->rb_count;
            const uint8_t *row =
                e->n_re[j] < n_all ? ps->re_map + (size_t)j * ps->n_re + 12 * e->rb_offset : nullptr;
            // DC and the slot's clear ranges become erasures, as a soft bit of 0 favours neither
            // value. Their indices are absolute in the grid, hence the subtraction of the hopped
            // start sc0.
            if (rx->cfg.dc_index >= 0)
                llr_zero_subcarriers(rx->cfg.dc_index - sc0, 1, n_all, row, tmp, Lc * qm);
            for (int r = 0; r < rx->slot.n_clear_ranges; r++)
                llr_zero_subcarriers(rx->slot.clear_ranges[2 * r] - sc0,
                                     rx->slot.clear_ranges[2 * r + 1], n_all, row, tmp, Lc * qm);
        } else {
            // After the inverse DFT a sample draws on the whole allocation, so one scale serves
            // the PUSCH and there is no single subcarrier to blank.
            soft_demap_scaled(tmp, sym, n * Lc, mod, pos & 1, ps->llr_scale, 15);
        }
        // The scrambling sequence is entered at pos, so no earlier part of the codeword is needed.
        if (ps->scr[c]) {
            lte_gen_pn_bits_at(ps->scr[c] + pos, cnt, ps->cw_cinit[c], (uint32_t)pos);
            llr_negate_by_bits(ps->llr[c] + pos, tmp, ps->scr[c] + pos, cnt);
        } else {
            lte_descramble_llr_at(ps->llr[c] + pos, tmp, cnt, ps->cw_cinit[c], (uint32_t)pos);
        }
    }
}

// Scratch of one stage C call.
struct EqScratch {
    // h has one row per antenna and layer, x and g one per layer. xc and gc take the same rows
    // once reserved REs are removed, and yw the whitened samples.
    CFloat *h, *x, *xc, *yw;
    float *g, *gc;
    int stride;
};

// Passes layers row0 .. row0 + L - 1 of a detected symbol to their PUSCH. Transform-precoded data
// is parked in tp_eq, since the inverse DFT needs the subcarriers of all entries; other data is
// demapped at once.
static void
take_back(const NrPuschRx *rx, NrPuschRxState *ps, NrPuschRbRange *e, int j, EqScratch *s,
          int row0, int L, int count)
{
    if (ps->pd->transform_precoding) {
        memcpy(ps->tp_eq + (size_t)j * ps->re_stride + 12 * e->rb_offset,
               s->x + (size_t)row0 * s->stride, sizeof(CFloat) * (size_t)count);
        return;
    }
    const CFloat *x = s->x + (size_t)row0 * s->stride;
    const float *g = s->g + (size_t)row0 * s->stride;
    if (e->n_re[j] < count) {
        // Samples and gains are packed with the same map, so that an index still means the same RE
        // in both. The number found must match the one planned for the entry.
        const uint8_t *row = ps->re_map + (size_t)j * ps->n_re + 12 * e->rb_offset;
        const int n2 = extract_data_re(s->xc, s->stride, x, s->stride, row, count, L);
        extract_data_re_f32(s->gc, s->stride, g, s->stride, row, count, L);
        const int n_data_re2 = n2, n_data_re = e->n_re[j];
        TVK_ASSERT(n_data_re2 == n_data_re);
        x = s->xc;
        g = s->gc;
    }
    nr_psch_demap_symbol(rx, ps, e, j, x, g, s->stride);
}

// Detects each PUSCH on its own for the entries from first up to but not including end. Scratch is
// taken anew per entry, because its size follows the entry's layers and RBs.
static void
nr_demod_psch_rb_range(NrPuschRx *rx, NrPuschRbRange *first, NrPuschRbRange *end)
{
    const int n_ant = rx->cfg.n_ant;
    for (NrPuschRbRange *e = first; e < end; e++) {
        NrPuschRxState *ps = e->ps;
        if (ps->skip || !ps->valid)
            continue;
        const int L = ps->pd->n_layer, count = 12 * e->rb_count;
        const int stride = nr_pusch_round8(count);
        EqScratch s;
        s.stride = stride;
        DsuStackGuard g_h(sizeof(CFloat) * (size_t)n_ant * L * stride);
        DsuStackGuard g_x(sizeof(CFloat) * (size_t)L * stride);
        DsuStackGuard g_xc(sizeof(CFloat) * (size_t)L * stride);
        DsuStackGuard g_g(sizeof(float) * (size_t)L * stride);
        DsuStackGuard g_gc(sizeof(float) * (size_t)L * stride);
        DsuStackGuard g_y(ps->irc ? sizeof(CFloat) * (size_t)n_ant * count : 16);
        s.h = g_h.as<CFloat>();
        s.x = g_x.as<CFloat>();
        s.xc = g_xc.as<CFloat>();
        s.g = g_g.as<float>();
        s.gc = g_gc.as<float>();
        s.yw = g_y.as<CFloat>();
        for (int j = 0; j < ps->nsym; j++) {
            if (e->n_re[j] == 0)
                continue;
            const int l = ps->start + j;
            nr_psch_symbol_channel(n_ant, ps, s.h, stride, j, e->rb_count, e->rb_offset, L);
            // One n_ant x n_ant matrix per RB, counted from the start of the allocation; hopping
            // moves the samples but not this index.
            const CFloat *W =
                ps->irc ? ps->whiten + (size_t)e->rb_offset * n_ant * n_ant : nullptr;
            nr_psch_equalize(n_ant, rx->slot.ant_stride, s.x, s.g, stride, s.yw, ps->noise_var,
                             s.h, stride, rx->slot.grid, l,
                             12 * (e->rb_start + nr_pusch_hop_of(ps, l)), count, L,
                             ps->pd->transform_precoding, W, ps->decim);
            take_back(rx, ps, e, j, &s, 0, L, count);
        }
    }
}

void
nr_demod_psch_range_job(NrPuschJob *job, NrPuschRx *rx)
{
    nr_demod_psch_rb_range(rx, job->e, job->e + job->n_e);
}

// Decides whether n entries starting on the same RB can be solved as one system. Ports must not
// overlap, as a shared port cannot be told apart by its DMRS; timing, layout, hop and width must
// match because joint_detect takes them from the first entry.
static bool
joint_ok(const NrPuschRx *rx, NrPuschRbRange *g, int n)
{
    const NrPuschRxState *p0 = g[0].ps;
    const NrPuschDesc *d0 = p0->pd;
    if (p0->irc || p0->decim != 1 || rx->cfg.n_ant > 8)
        return false;
    uint32_t ports = 0;
    int B = 0;
    for (int i = 0; i < n; i++) {
        const NrPuschRxState *p = g[i].ps;
        const NrPuschDesc *d = p->pd;
        // Ports are tested before they are added, so a PUSCH is compared with the earlier ones:
        // ports 0 and 1 leave mask 3, and a next PUSCH on port 1 is refused.
        for (int l = 0; l < d->n_layer; l++) {
            if (ports & (1u << d->dmrs_ports[l]))
                return false;
        }
        for (int l = 0; l < d->n_layer; l++)
            ports |= 1u << d->dmrs_ports[l];
        B += d->n_layer;
        if (i == 0)
            continue;
        if (d->start_symb != d0->start_symb || d->mapping_type_b != d0->mapping_type_b ||
            d->n_cdm_groups_no_data != d0->n_cdm_groups_no_data ||
            d->transform_precoding != d0->transform_precoding || p->hop != p0->hop || p->irc ||
            p->decim != 1)
            return false;
        // The same DMRS symbols and span, so that no PUSCH's data meets
        // another's reference signal.
        if (p->nsym != p0->nsym || memcmp(p->dmrs_flag, p0->dmrs_flag, sizeof(p->dmrs_flag)) != 0 ||
            g[i].rb_count != g[0].rb_count)
            return false;
    }
    // The detection kernels take at most 8 layers; a larger group (up to 12
    // DMRS ports with configuration type 2) is detected PUSCH by PUSCH.
    return B <= NR_PUSCH_MAX_LAYERS;
}

// Detects the layers of n PUSCHs together, so that they are modelled as layers and not as noise to
// each other. Needs a prior yes from joint_ok.
static void
joint_detect(NrPuschRx *rx, NrPuschRbRange *g, int n)
{
    const int n_ant = rx->cfg.n_ant, count = 12 * g[0].rb_count;
    const int stride = nr_pusch_round8(count);
    const NrPuschRxState *p0 = g[0].ps;
    int B = 0;
    float noise = 0;
    for (int i = 0; i < n; i++) {
        B += g[i].ps->pd->n_layer;
        noise += g[i].ps->noise_var;
    }
    // The kernel takes a single variance, so the PUSCHs' values are averaged.
    noise /= (float)n;
    EqScratch s;
    s.stride = stride;
    DsuStackGuard g_h(sizeof(CFloat) * (size_t)n_ant * B * stride);
    DsuStackGuard g_t(sizeof(CFloat) * (size_t)n_ant * NR_PUSCH_MAX_LAYERS * stride);
    DsuStackGuard g_x(sizeof(CFloat) * (size_t)B * stride);
    DsuStackGuard g_xc(sizeof(CFloat) * (size_t)B * stride);
    DsuStackGuard g_g(sizeof(float) * (size_t)B * stride);
    DsuStackGuard g_gc(sizeof(float) * (size_t)B * stride);
    s.h = g_h.as<CFloat>();
    s.x = g_x.as<CFloat>();
    s.xc = g_xc.as<CFloat>();
    s.g = g_g.as<float>();
    s.gc = g_gc.as<float>();
    s.yw = nullptr;
    CFloat *t = g_t.as<CFloat>();
    for (int j = 0; j < p0->nsym; j++) {
        if (g[0].n_re[j] == 0)
            continue;
        const int l = p0->start + j;
        int off = 0;
        for (int i = 0; i < n; i++) {
            const NrPuschRxState *ps = g[i].ps;
            const int L = ps->pd->n_layer;
            nr_psch_symbol_channel(n_ant, ps, t, stride, j, g[i].rb_count, g[i].rb_offset, L);
            // Restacks to B rows per antenna. With PUSCHs of 2 and 1 layers, B is 3 and the second
            // has off = 2, so its row for antenna 1 moves from 1 to 5.
            for (int a = 0; a < n_ant; a++)
                for (int ll = 0; ll < L; ll++)
                    memcpy(s.h + (size_t)(a * B + off + ll) * stride, t + (size_t)(a * L + ll) * stride,
                           sizeof(CFloat) * (size_t)count);
            off += L;
        }
        nr_psch_equalize(n_ant, rx->slot.ant_stride, s.x, s.g, stride, nullptr, noise, s.h, stride,
                         rx->slot.grid, l, 12 * (g[0].rb_start + nr_pusch_hop_of(p0, l)), count, B,
                         p0->pd->transform_precoding && B == 1, nullptr, 1);
        off = 0;
        for (int i = 0; i < n; i++) {
            const int L = g[i].ps->pd->n_layer;
            if (g[i].ps->pd->transform_precoding) {
                take_back(rx, g[i].ps, &g[i], j, &s, off, L, count);
            } else {
                // Each PUSCH's block of layers as a job-sized view.
                EqScratch v = s;
                v.x = s.x + (size_t)off * stride;
                v.g = s.g + (size_t)off * stride;
                take_back(rx, g[i].ps, &g[i], j, &v, 0, L, count);
            }
            off += L;
        }
    }
}

// Picks joint or separate detection for each run of entries with equal rb_start. Entries on the
// same RBs must be neighbours in the job to be seen as a group. One skipped or invalid member
// sends the run to separate detection, where the others are still processed.
void
nr_demod_psch_mu_mimo(NrPuschJob *job, NrPuschRx *rx)
{
    int i = 0;
    while (i < job->n_e) {
        int k = i + 1;
        while (k < job->n_e && job->e[k].rb_start == job->e[i].rb_start)
            k++;
        // A group holds only PUSCHs that received all their symbols.
        bool all_ok = true;
        for (int m = i; m < k; m++)
            if (job->e[m].ps->skip || !job->e[m].ps->valid)
                all_ok = false;
        const int n = k - i;
        if (n >= 2 && all_ok && joint_ok(rx, &job->e[i], n))
            joint_detect(rx, &job->e[i], n);
        else
            nr_demod_psch_rb_range(rx, job->e + i, job->e + k);
        i = k;
    }
}

// Undoes transform precoding of slot symbol symb. Call it once per symbol, after all entries have
// filled their part of the tp_eq row: the row is overwritten with the samples that
// nr_demod_psch_tp_demap reads.
void
nr_demod_psch_ifft(NrPuschRx *rx, int symb)
{
    for (int i = 0; i < rx->n_ps; i++) {
        NrPuschRxState *ps = &rx->ps[i];
        const NrPuschDesc *pd = ps->pd;
        if (!ps->valid || ps->skip || !pd->transform_precoding || symb < ps->start ||
            symb >= ps->start + ps->nsym || ps->dmrs_flag[symb])
            continue;
        TVK_ASSERT(pd->n_layer == 1);
        const int M = ps->n_re, j = symb - ps->start;
        CFloat *row = ps->tp_eq + (size_t)j * ps->re_stride;
        DsuStackGuard g_a(sizeof(CFloat) * (size_t)M);
        DsuStackGuard g_b(sizeof(CFloat) * (size_t)M);
        DsuStackGuard g_c(sizeof(CFloat) * (size_t)M);
        memcpy(g_a.p, row, sizeof(CFloat) * (size_t)M);
        fft2_exec(rx->idft[nr_get_dft_size_idx(pd->n_prb)], g_b.as<CFloat>(), g_a.as<CFloat>(),
                  g_c.as<CFloat>(), 0);
        vec_scale(reinterpret_cast<float *>(row), 2 * M, g_b.as<float>(), ps->dft_scale);
        // Closes the gaps of the PT-RS samples in place, which works because w cannot pass r; the
        // offsets must ascend. With M = 24 and groups of 2 at 0 and 12, the data ends up in
        // row[0..19].
        if (ps->ptrs_flag[symb] && pd->ptrs_present) {
            int w = 0, r = 0;
            for (int g = 0; g < pd->ptrs_n_groups; g++) {
                const int o = ps->ptrs_off[g];
                while (r < o)
                    row[w++] = row[r++];
                r += pd->ptrs_n_samp;
            }
            while (r < M)
                row[w++] = row[r++];
        }
    }
}

// Here n_data and data_off count samples after PT-RS removal, so an entry is a share of the
// samples and not a set of subcarriers. Passing no gains selects single-scale demapping.
void
nr_demod_psch_tp_demap(NrPuschJob *job, NrPuschRx *rx)
{
    for (int i = 0; i < job->n_e; i++) {
        NrPuschRbRange *e = &job->e[i];
        NrPuschRxState *ps = e->ps;
        if (!ps->valid || ps->skip || !ps->pd->transform_precoding)
            continue;
        for (int j = 0; j < ps->nsym; j++) {
            if (e->n_data[j] <= 0)
                continue;
            const CFloat *row = ps->tp_eq + (size_t)j * ps->re_stride + e->data_off[j];
            nr_psch_demap_symbol(rx, ps, e, j, row, nullptr, ps->re_stride);
        }
    }
}
