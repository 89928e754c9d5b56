// Link-level block-error model and the prediction of the block-error rate
// of a PUSCH through simulated channels.
#include "libltephy/nr_bler_model.h"

#include "nr_pusch_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/mimo_dec.h"
#include "razovi/fcsim.h"

#include <math.h>
#include <string.h>

// clang-format off
const NrBlerModelRow nr_bler_model_table[NR_BLER_MODEL_ROWS] = {
    {2, 0.01905f, 1.1f, {0.02103f, 0.01061f, 0.003802f, 0.003802f}, {0.03597f, 0.04751f, 0.05437f, 0.05589f}},
    {2, 0.0293f, 1.3f, {0.03025f, 0.01483f, 0.004687f, 0.004796f}, {0.06018f, 0.07341f, 0.08156f, 0.08576f}},
    {2, 0.04883f, 1.5f, {0.0511f, 0.02393f, 0.007739f, 0.006191f}, {0.09521f, 0.1208f, 0.1347f, 0.1402f}},
    {2, 0.0762f, 1.5f, {0.07945f, 0.03471f, 0.009405f, 0.007054f}, {0.148f, 0.1857f, 0.2102f, 0.2159f}},
    {2, 0.1172f, 1.5f, {0.1087f, 0.05497f, 0.01422f, 0.01489f}, {0.2427f, 0.2776f, 0.3221f, 0.3328f}},
    {2, 0.1885f, 1.5f, {0.1987f, 0.09304f, 0.03009f, 0.02408f}, {0.3828f, 0.4699f, 0.5092f, 0.5381f}},
    {2, 0.3008f, 1.5f, {0.4473f, 0.1969f, 0.05214f, 0.03804f}, {0.549f, 0.7512f, 0.8572f, 0.8502f}},
    {2, 0.4385f, 1.5f, {0.6443f, 0.2759f, 0.08051f, 0.06151f}, {0.9388f, 1.235f, 1.362f, 1.338f}},
    {2, 0.5879f, 1.6f, {0.8643f, 0.4153f, 0.1454f, 0.06943f}, {1.358f, 1.821f, 1.963f, 2.069f}},
    {4, 0.0923f, 4.2f, {0.1842f, 0.07804f, 0.03398f, 0.02731f}, {0.6116f, 0.7199f, 0.7493f, 0.8357f}},
    {4, 0.1231f, 2.9f, {0.2804f, 0.1361f, 0.02162f, 0.02212f}, {0.7888f, 0.9062f, 1.018f, 1.042f}},
    {4, 0.1846f, 2.9f, {0.495f, 0.2295f, 0.06628f, 0.04858f}, {1.106f, 1.339f, 1.481f, 1.525f}},
    {4, 0.3692f, 4.2f, {1.506f, 0.7974f, 0.4167f, 0.1471f}, {1.936f, 2.711f, 3.084f, 3.244f}},
    {4, 0.4785f, 5.1f, {3.008f, 1.296f, 0.4382f, 0.3426f}, {2.747f, 4.304f, 4.846f, 4.83f}},
    {4, 0.6016f, 6.1f, {4.078f, 1.968f, 0.5574f, 0.4539f}, {5.004f, 6.535f, 7.636f, 7.571f}},
    {6, 0.1138f, 6.7f, {0.3449f, 0.1601f, 0.04868f, 0.04981f}, {2.013f, 2.162f, 2.293f, 2.376f}},
    {6, 0.1517f, 6.1f, {0.522f, 0.2592f, 0.06303f, 0.099f}, {2.636f, 2.821f, 2.969f, 3.029f}},
    {6, 0.2276f, 6.1f, {1.22f, 0.5651f, 0.3092f, 0.141f}, {3.248f, 3.832f, 4.175f, 4.315f}},
    {6, 0.4551f, 11.9f, {7.045f, 3.031f, 0.8986f, 0.8986f}, {7.877f, 10.06f, 11.95f, 11.95f}},
    {6, 0.5537f, 17.4f, {9.559f, 6.368f, 1.599f, 1.091f}, {9.726f, 13.8f, 17.68f, 18.71f}},
    {6, 0.6504f, 23.2f, {16.57f, 10.1f, 2.536f, 1.982f}, {12.01f, 21.88f, 28.04f, 27.56f}},
    {6, 0.7539f, 28.1f, {27.99f, 23.4f, 5.382f, 2.545f}, {23.09f, 26.16f, 41.27f, 41.84f}},
    {6, 0.8525f, 30.9f, {63.5f, 50.31f, 13.51f, 3.719f}, {21.17f, 33.96f, 64.16f, 63.81f}},
    {6, 0.9258f, 34.0f, {67.54f, 77.43f, 55.27f, 4.358f}, {12.58f, 78.78f, 123.4f, 96.09f}},
    {8, 0.1736f, 11.9f, {0, 0, 0, 0.1602f}, {0, 0, 0, 7.639f}},
    {8, 0.2314f, 13.1f, {0, 0, 0, 0.2146f}, {0, 0, 0, 10.11f}},
    {8, 0.3472f, 19.2f, {0, 0, 0, 0.8206f}, {0, 0, 0, 18.09f}},
    {8, 0.6943f, 80.2f, {0, 0, 0, 7.503f}, {0, 0, 0, 99.79f}},
    {8, 0.7783f, 106.7f, {0, 0, 0, 11.78f}, {0, 0, 0, 156.6f}},
    {8, 0.8643f, 129.1f, {0, 0, 0, 14.16f}, {0, 0, 0, 239.6f}},
    {8, 0.9258f, 129.1f, {0, 0, 0, 20.43f}, {0, 0, 0, 350.6f}},
    {10, 0.2083f, 28.1f, {0, 0, 0, 0.432f}, {0, 0, 0, 20.61f}},
    {10, 0.2777f, 34.0f, {0, 0, 0, 0.6499f}, {0, 0, 0, 30.61f}},
    {10, 0.4165f, 54.8f, {0, 0, 0, 8.38f}, {0, 0, 0, 54.81f}},
    {10, 0.833f, 445.8f, {0, 0, 0, 73.06f}, {0, 0, 0, 674.0f}},
    {10, 0.9258f, 539.4f, {0, 0, 0, 77.55f}, {0, 0, 0, 1312.0f}},
};
// clang-format on

// First row and row count of each modulation's group (modulation code 1..5).
static const uint8_t group_first[6] = {0, 0, 9, 15, 24, 31};
// Together with group_first this must mirror the table: the counts 9, 6, 9, 7 and 5 add up to its
// 36 rows, and each first row is the sum of the counts before it. Adding a table row means
// updating both arrays. Entry 0 is only a filler for modulation code 0.
static const uint8_t group_count[6] = {0, 9, 6, 9, 7, 5};

// Picks the table row whose code rate lies nearest to that of the transport block, and hands back
// the block-size class in l and the number of code blocks in c, the other two inputs of
// nr_bler_model.
int
nr_bler_model_row(int *l, int *c, int tb_bytes, int bg2, int mod, int tx_count, int n_re)
{
    const int a = tb_bytes;
    // Up to 478 bytes (3824 bits) the transport block carries a 16-bit CRC, above that a 24-bit
    // one.
    const int small = a <= 478 ? 1 : 0;
    const int b = small ? a + 2 : a + 3;
    const int k_cb = bg2 ? 480 : 1056;
    int n_cb = 1;
    if (b > k_cb) {
        // Ceiling division: each segment gives up 3 bytes to its own CRC, leaving 1053 of 1056 or
        // 477 of 480. With tb_bytes 3000 on base graph 1, 4055 / 1053 gives 3 blocks, so bits is 8
        // x (3003 + 9) = 24096 and kp is 8032.
        n_cb = bg2 ? (a - small + 479) / 477 : (a - small + 1055) / 1053;
        if (n_cb < 1)
            n_cb = 1;
    }
    const int64_t bits = n_cb == 1 ? 8 * (int64_t)b : 8 * ((int64_t)b + 3 * n_cb);
    const int64_t kp = bits / n_cb;
    // Classes 0 to 2 are used only up to modulation code 3, because the rows of codes 4 and 5 have
    // figures in the last column alone and zeros in the others.
    if (bg2 && mod <= 3)
        *l = kp < 85 ? 0 : kp < 201 ? 1 : 2;
    else
        *l = 3;
    *c = n_cb;
    // Comes after l and c are written, so a caller gets valid outputs even for an unknown
    // modulation, and before the group arrays are indexed with it.
    if (mod < 1 || mod > 5)
        return 0;
    const int qm = 2 * mod;
    // Without resource elements the rate becomes so large that no row comes within the starting
    // distance of 100, and the last row of the group is kept.
    double r = n_re > 0 ? (double)bits / ((double)qm * n_re) : 1e9;
    // Earlier transmissions lower the effective rate: one divides it by 2, two or more by 3. For
    // 24096 bits on 8000 elements at modulation code 3, 0.502 selects row 18, but with one earlier
    // transmission 0.251 selects row 17.
    if (tx_count >= 1)
        r /= tx_count + 1 < 3 ? tx_count + 1 : 3;
    const int first = group_first[mod], n = group_count[mod];
    int best = first + n - 1;
    double best_d = 100.0;
    for (int i = first; i < first + n; i++) {
        const double d = fabs(r - (double)nr_bler_model_table[i].rate);
        // The strict comparison keeps the earlier, lower-rate row on a tie.
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// Models the error rate of one code block as a falling Gaussian curve in snr, 0.5 at mu and
// steeper for a smaller sigma, then extends it to c blocks. The snr must be on the scale of the
// table's mu, not in dB.
float
nr_bler_model(int row, int l, int c, float snr)
{
    TVK_ASSERT(row >= 0 && row < NR_BLER_MODEL_ROWS && l >= 0 && l < NR_BLER_MODEL_CLASSES);
    const NrBlerModelRow *r = &nr_bler_model_table[row];
    const double sigma = r->sigma[l], mu = r->mu[l];
    double p;
    // A zero sigma would divide by zero, so the curve becomes a step at mu.
    if (sigma > 0)
        p = 0.5 * (1.0 - erf(((double)snr - mu) / (sigma * M_SQRT2)));
    else
        p = (double)snr < mu ? 1.0 : 0.0;
    // The transport block fails if any code block fails, taking the blocks as independent: p = 0.1
    // with 3 blocks gives 1 - 0.729 = 0.271.
    if (c >= 2)
        p = 1.0 - pow(1.0 - p, (double)c);
    return (float)p;
}

// Reduces each of count vectors from m to n values by picking samples, without averaging. Strides
// are in elements.
void
h_subsample(CFloat *out, int out_stride, int n, const CFloat *in, int in_stride, int m, int count)
{
    TVK_ASSERT(n <= m && "dst_len <= src_len");
    if (n <= 0)
        return;
    // Position step with 8 fractional bits. Rounding down keeps the last index below m: for m = 10
    // and n = 4 the step is 640 and samples 0, 2, 5 and 7 are taken.
    const int64_t step = ((int64_t)256 * m) / n;
    for (int v = 0; v < count; v++) {
        const CFloat *src = in + (size_t)v * in_stride;
        CFloat *dst = out + (size_t)v * out_stride;
        int64_t pos = 0;
        for (int k = 0; k < n; k++, pos += step)
            dst[k] = src[pos >> 8];
    }
}

// Predicts each codeword's block-error rate as if the received signal had also passed through each
// simulated channel: the measured channel is multiplied by the simulated one, turned into SINR,
// condensed to one effective value and looked up in the model.
void
nr_psch_sim_bler(int n_ant, float ref_power, const NrPuschRxState *ps, NrPuschDesc *pd)
{
    if (pd->n_ul_sim <= 0 || !pd->ul_sim)
        return;
    const int n_prb = pd->n_prb, L = pd->n_layer;
    const int stride = nr_pusch_round8(n_prb);
    const int m = ps->n_re / ps->decim;
    // 1. Measured channel of the first DMRS occasion, one value per RB:
    // hm[(a L + layer) stride + rb].
    CFloat *hm =
            static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)n_ant * L * stride));
    TVK_ASSERT(hm);
    // Needs at least one channel estimate per RB, since h_subsample asserts n <= m.
    h_subsample(hm, stride, n_prb, ps->chan, ps->est_stride, m, n_ant * L);
    // Sized for the largest antenna counts, so the same buffers serve every simulator in the loop.
    CFloat *hs = static_cast<CFloat *>(dsu_stack_malloc(
            sizeof(CFloat) * (size_t)FCSIM_N_ANTENNA_MAX * FCSIM_N_ANTENNA_MAX * stride));
    CFloat *he = static_cast<CFloat *>(dsu_stack_malloc(
            sizeof(CFloat) * (size_t)FCSIM_N_ANTENNA_MAX * NR_PUSCH_MAX_LAYERS * stride));
    float *sinr = static_cast<float *>(
            dsu_stack_malloc(sizeof(float) * (size_t)NR_PUSCH_MAX_LAYERS * stride));
    TVK_ASSERT(hs && he && sinr);
    const NrPuschSim *first = &pd->ul_sim[0];
    for (int s = 0; s < pd->n_ul_sim; s++) {
        NrPuschSim *sim = &pd->ul_sim[s];
        // Cleared before the checks below, so a skipped entry reports 0.
        sim->sim_bler[0] = sim->sim_bler[1] = 0.0f;
        if (!sim->sim)
            continue;
        const int n_srx = fcsim_get_n_rx(sim->sim), n_stx = fcsim_get_n_tx(sim->sim);
        // The SINR of several layers takes at most MAX_ANT receive antennas.
        if (n_srx < 1 || (L > 1 && n_srx > MAX_ANT))
            continue;
        // 2.1 The simulator's channel from the receive antennas to its own.
        memset(hs, 0, sizeof(CFloat) * (size_t)n_srx * n_stx * stride);
        int off = 0;
        // Packs the allocated ranges side by side to line up with hm: ranges of 4 and 6 RBs fill
        // columns 0 to 3 and 4 to 9. The counts must add up to n_prb.
        for (int i = 0; i < pd->n_ranges; i++) {
            fcsim_apply_block(sim->sim, hs + off, stride, pd->rb_alloc[i].count, 0,
                              pd->rb_alloc[i].start);
            off += pd->rb_alloc[i].count;
        }
        // 2.2 Effective channel: he[r L + layer] = sum_a hs[r n_stx + a] hm[a L + layer].
        const int n_a = n_stx < n_ant ? n_stx : n_ant;
        for (int r = 0; r < n_srx; r++)
            for (int ly = 0; ly < L; ly++) {
                CFloat *o = he + (size_t)(r * L + ly) * stride;
                for (int k = 0; k < n_prb; k++) {
                    float re = 0, im = 0;
                    for (int a = 0; a < n_a; a++) {
                        const CFloat x = hs[(size_t)(r * n_stx + a) * stride + k];
                        const CFloat y = hm[(size_t)(a * L + ly) * stride + k];
                        // Plain complex product without conjugation, as the two channels are in
                        // cascade.
                        re += x.re * y.re - x.im * y.im;
                        im += x.re * y.im + x.im * y.re;
                    }
                    o[k] = CFloat{re, im};
                }
            }
        // 2.3 SINR per RB and layer at the simulated SNR.
        const float noise = ref_power / powf(10.0f, sim->sim_snr_db / 10.0f);
        // The noise follows from ref_power and the wanted SNR: 20 dB gives ref_power / 100.
        mimo_compute_sinr(sinr, he, stride, n_srx, L, n_prb, noise);
        // 2.4 Per codeword.
        int lay0 = 0;
        for (int j = 0; j < pd->n_codeword && j < 2; j++) {
            const NrPuschCw *cw = &pd->cw[j];
            const int lj = ps->cw_layers[j];
            if (cw->tb_len > 0) {
                int l, c;
                // The transmission count comes from the first entry for every simulator. The row
                // is needed before the EESM, which takes its beta.
                const int row = nr_bler_model_row(&l, &c, cw->tb_len, cw->ldpc_bg2, cw->mod,
                                                  (int)first->sim_tx_count[j], ps->total_re);
                const float x = mimo_compute_eesm(sinr + (size_t)lay0 * stride, stride, lj, n_prb,
                                                  nr_bler_model_table[row].beta);
                sim->sim_bler[j] = nr_bler_model(row, l, c, x);
            }
            // Advances even when the codeword has no data, so that the next one still reads its
            // own layers' SINR rows.
            lay0 += lj;
        }
    }
    // Released in reverse order of allocation. The loop above leaves an entry with continue, not
    // return, so these calls are reached.
    dsu_stack_free(sinr);
    dsu_stack_free(he);
    dsu_stack_free(hs);
    dsu_stack_free(hm);
}
