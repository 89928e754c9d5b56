// Uplink rank, precoder and CQI from averaged SRS channel estimates: the
// codebooks of TS 38.211 6.3.1.5, the TPMI subsets of the UE's coherence
// capability, the SRI sets of TS 38.212 Tables 7.3.1.1.2-28 to -31 and the
// CQI tables of TS 38.214 5.2.2.1 through the link-level error model.
#include "libltephy/nr_srs_rx.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libcutils/thread.h"
#include "libltephy/mimo_dec.h"
#include "libltephy/nr_bler_model.h"
#include "libltephy/rx_combine.h"

#include <math.h>
#include <string.h>

namespace
{
// Entries of the typed tables: 0, 1, -1, j, -j.
enum : int8_t { O = 0, P = 1, M = 2, J = 3, N = 4 };

// clang-format off
// TS 38.211 Table 6.3.1.5-1: one layer, two ports (TPMI 0..5).
const int8_t k_2p_r1[6][2] = {
    {P, O}, {O, P}, {P, P}, {P, M}, {P, J}, {P, N},
};
// TS 38.211 Table 6.3.1.5-2: one layer, four ports, transform precoding.
const int8_t k_4p_r1_tp[28][4] = {
    {P, O, O, O}, {O, P, O, O}, {O, O, P, O}, {O, O, O, P},
    {P, O, P, O}, {P, O, M, O}, {P, O, J, O}, {P, O, N, O},
    {O, P, O, P}, {O, P, O, M}, {O, P, O, J}, {O, P, O, N},
    {P, P, P, M}, {P, P, J, J}, {P, P, M, P}, {P, P, N, N},
    {P, J, P, J}, {P, J, J, P}, {P, J, M, N}, {P, J, N, M},
    {P, M, P, P}, {P, M, J, N}, {P, M, M, M}, {P, M, N, J},
    {P, N, P, N}, {P, N, J, M}, {P, N, M, J}, {P, N, N, P},
};
// TS 38.211 Table 6.3.1.5-3: one layer, four ports, no transform precoding.
const int8_t k_4p_r1[28][4] = {
    {P, O, O, O}, {O, P, O, O}, {O, O, P, O}, {O, O, O, P},
    {P, O, P, O}, {P, O, M, O}, {P, O, J, O}, {P, O, N, O},
    {O, P, O, P}, {O, P, O, M}, {O, P, O, J}, {O, P, O, N},
    {P, P, P, P}, {P, P, J, J}, {P, P, M, M}, {P, P, N, N},
    {P, J, P, J}, {P, J, J, M}, {P, J, M, N}, {P, J, N, P},
    {P, M, P, M}, {P, M, J, N}, {P, M, M, P}, {P, M, N, J},
    {P, N, P, N}, {P, N, J, P}, {P, N, M, J}, {P, N, N, M},
};
// TS 38.211 Table 6.3.1.5-4: two layers, two ports (row = port).
const int8_t k_2p_r2[3][2][2] = {
    {{P, O}, {O, P}},
    {{P, P}, {P, M}},
    {{P, P}, {J, N}},
};
// TS 38.211 Table 6.3.1.5-5: two layers, four ports.
const int8_t k_4p_r2[22][4][2] = {
    {{P, O}, {O, P}, {O, O}, {O, O}},
    {{P, O}, {O, O}, {O, P}, {O, O}},
    {{P, O}, {O, O}, {O, O}, {O, P}},
    {{O, O}, {P, O}, {O, P}, {O, O}},
    {{O, O}, {P, O}, {O, O}, {O, P}},
    {{O, O}, {O, O}, {P, O}, {O, P}},
    {{P, O}, {O, P}, {P, O}, {O, N}},
    {{P, O}, {O, P}, {P, O}, {O, J}},
    {{P, O}, {O, P}, {N, O}, {O, P}},
    {{P, O}, {O, P}, {N, O}, {O, M}},
    {{P, O}, {O, P}, {M, O}, {O, N}},
    {{P, O}, {O, P}, {M, O}, {O, J}},
    {{P, O}, {O, P}, {J, O}, {O, P}},
    {{P, O}, {O, P}, {J, O}, {O, M}},
    {{P, P}, {P, P}, {P, M}, {P, M}},
    {{P, P}, {P, P}, {J, N}, {J, N}},
    {{P, P}, {J, J}, {P, M}, {J, N}},
    {{P, P}, {J, J}, {J, N}, {M, P}},
    {{P, P}, {M, M}, {P, M}, {M, P}},
    {{P, P}, {M, M}, {J, N}, {N, J}},
    {{P, P}, {N, N}, {P, M}, {N, J}},
    {{P, P}, {N, N}, {J, N}, {P, M}},
};
// TS 38.211 Table 6.3.1.5-6: three layers, four ports.
const int8_t k_4p_r3[7][4][3] = {
    {{P, O, O}, {O, P, O}, {O, O, P}, {O, O, O}},
    {{P, O, O}, {O, P, O}, {P, O, O}, {O, O, P}},
    {{P, O, O}, {O, P, O}, {M, O, O}, {O, O, P}},
    {{P, P, P}, {P, M, P}, {P, P, M}, {P, M, M}},
    {{P, P, P}, {P, M, P}, {J, J, N}, {J, N, N}},
    {{P, P, P}, {M, P, M}, {P, P, M}, {M, P, P}},
    {{P, P, P}, {M, P, M}, {J, J, N}, {N, J, J}},
};
// TS 38.211 Table 6.3.1.5-7: four layers, four ports.
const int8_t k_4p_r4[5][4][4] = {
    {{P, O, O, O}, {O, P, O, O}, {O, O, P, O}, {O, O, O, P}},
    {{P, P, O, O}, {O, O, P, P}, {P, M, O, O}, {O, O, P, M}},
    {{P, P, O, O}, {O, O, P, P}, {J, N, O, O}, {O, O, J, N}},
    {{P, P, P, P}, {P, M, P, M}, {P, P, M, M}, {P, M, M, P}},
    {{P, P, P, P}, {P, M, P, M}, {J, J, N, N}, {J, N, N, J}},
};
// clang-format on

struct UlTables {
    // Each array is sized matrices times entries per matrix. A matrix is stored row by row, one
    // row per port and one column per layer, so matrix t starts at t * ports * layers.
    CFloat p2_r1[6 * 2];
    CFloat p4_r1_tp[28 * 4];
    CFloat p4_r1[28 * 4];
    CFloat p2_r2[3 * 4];
    CFloat p4_r2[22 * 8];
    CFloat p4_r3[7 * 12];
    CFloat p4_r4[5 * 16];
};
// Filled once from the typed tables; readers get it through nr_ul_get_precoding_matrices, which
// runs the initialisation first.
UlTables g_tab;
uint32_t g_tab_once;

CFloat
entry(int8_t e)
{
    switch (e) {
    case P:
        return CFloat{1.0f, 0.0f};
    case M:
        return CFloat{-1.0f, 0.0f};
    case J:
        return CFloat{0.0f, 1.0f};
    case N:
        return CFloat{0.0f, -1.0f};
    default:
        return CFloat{0.0f, 0.0f};
    }
}

// n matrices of rows x cols entries; each row scaled to unit norm when asked
// (a zero row stays zero).
void
fill(CFloat *dst, const int8_t *src, int n, int rows, int cols, bool unit_rows)
{
    for (int t = 0; t < n; t++)
        for (int r = 0; r < rows; r++) {
            const int8_t *s = src + (t * rows + r) * cols;
            CFloat *d = dst + (t * rows + r) * cols;
            int nz = 0;
            for (int c = 0; c < cols; c++) {
                d[c] = entry(s[c]);
                // Counts the layers this port takes part in, which sets the scaling below.
                nz += s[c] != O;
            }
            if (unit_rows && nz > 0) {
                // The port's unit power is shared equally among its layers: three active layers
                // get about 0.577 each. Without the nz check a silent port would divide by zero.
                const float g = 1.0f / sqrtf((float)nz);
                for (int c = 0; c < cols; c++)
                    d[c] = CFloat{d[c].re * g, d[c].im * g};
            }
        }
}

// Single-layer matrices are left unscaled because each row has one entry, already of magnitude 0
// or 1. With several layers the rows are normalised so that an active port keeps unit power.
void
ul_precoding_tables_init(void *, void *)
{
    fill(g_tab.p2_r1, &k_2p_r1[0][0], 6, 2, 1, false);
    fill(g_tab.p4_r1_tp, &k_4p_r1_tp[0][0], 28, 4, 1, false);
    fill(g_tab.p4_r1, &k_4p_r1[0][0], 28, 4, 1, false);
    fill(g_tab.p2_r2, &k_2p_r2[0][0][0], 3, 2, 2, true);
    fill(g_tab.p4_r2, &k_4p_r2[0][0][0], 22, 4, 2, true);
    fill(g_tab.p4_r3, &k_4p_r3[0][0][0], 7, 4, 3, true);
    fill(g_tab.p4_r4, &k_4p_r4[0][0][0], 5, 4, 4, true);
}

// SRI candidates (resource bit masks) per resource count 2..4 and rank 1..4.
const uint8_t k_sri_r1[3][4] = {{1, 2}, {1, 2, 4}, {1, 2, 4, 8}};
// Gives the number of usable masks per row. The candidate arrays are padded with zeros, so a
// reader must stop at this count.
const uint8_t k_sri_r1_n[3] = {2, 3, 4};
const uint8_t k_sri_r2[3][6] = {{3}, {3, 5, 6}, {3, 5, 9, 6, 10, 12}};
const uint8_t k_sri_r2_n[3] = {1, 3, 6};
const uint8_t k_sri_r3[3][4] = {{0}, {7}, {7, 11, 13, 14}};
const uint8_t k_sri_r3_n[3] = {0, 1, 4};
const uint8_t k_sri_r4[3][1] = {{0}, {0}, {15}};
// Four layers need four resources, so only the last row has a candidate, the mask 15.
const uint8_t k_sri_r4_n[3] = {0, 0, 1};

// CQI index 1..15 of each table: row of the error model.
const uint8_t k_cqi_rows[3][15] = {
    {3, 4, 5, 6, 7, 8, 12, 13, 14, 18, 19, 20, 21, 22, 23},
    {3, 5, 7, 12, 13, 14, 18, 19, 20, 21, 22, 27, 28, 29, 30},
    {1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 18, 19, 20, 21},
};
// Highest block error rate accepted for each CQI table; the third demands 0.00001 instead of 0.1.
const float k_cqi_target[3] = {0.1f, 0.1f, 0.00001f};
} // namespace

// Returns the first matrix of the table for this layer and port count. The pointer refers to
// shared static storage that the caller must not free, and matrix k lies k * n_ports * n_layer
// entries further on.
const CFloat *
nr_ul_get_precoding_matrices(int n_layer, int n_ports, int tf_precoding)
{
    TVK_ASSERT(n_ports == 2 || n_ports == 4);
    TVK_ASSERT(n_layer >= 1 && n_layer <= n_ports);
    TVK_ASSERT(!tf_precoding || n_layer == 1);
    // The once guard lets pool threads call this without separate setup.
    dsu_once(&g_tab_once, ul_precoding_tables_init, nullptr, nullptr);
    // Transform precoding makes no difference with two ports; only the four-port single-layer case
    // has two tables.
    if (n_ports == 2)
        return n_layer == 1 ? g_tab.p2_r1 : g_tab.p2_r2;
    switch (n_layer) {
    case 1:
        return tf_precoding ? g_tab.p4_r1_tp : g_tab.p4_r1;
    case 2:
        return g_tab.p4_r2;
    case 3:
        return g_tab.p4_r3;
    default:
        return g_tab.p4_r4;
    }
}

// Tells how many leading entries of the precoder table the UE may use. A subset is expressed as a
// count from index 0, which works because the tables list the simpler matrices first. extra_tpmi
// returns one more allowed index outside that run, or -1 if there is none. A rank the ports cannot
// carry gives 0.
int
nr_ul_get_tpmi_count(int *extra_tpmi, int rank, int n_ports, int codebook_subset,
                     int full_power_mode)
{
    *extra_tpmi = -1;
    if (rank < 1)
        return 0;
    if (n_ports == 2) {
        if (rank > 2)
            return 0;
        // Full-power mode 2 is tested before the subset, so it overrides the usual restriction:
        // rank 1 then has 3 candidates even for subset 2, which otherwise allows 2.
        if (full_power_mode == 2)
            return rank == 1 ? 3 : 1;
        if (codebook_subset == 2)
            return rank == 1 ? 2 : 1;
        // With two ports, subsets 0 and 1 are treated alike.
        return rank == 1 ? 6 : 3;
    }
    if (rank > 4)
        return 0;
    // Indexed by rank - 1. The full counts equal the table sizes of 28, 22, 7 and 5 matrices.
    static const uint8_t k_full[4] = {28, 22, 7, 5};
    static const uint8_t k_partial[4] = {12, 14, 3, 3};
    static const uint8_t k_noncoh[4] = {4, 6, 1, 1};
    static const uint8_t k_fp2[4] = {16, 14, 3, 3};
    static const uint8_t k_fp2_noncoh[4] = {4, 7, 2, 1};
    if (full_power_mode == 2) {
        if (codebook_subset == 2) {
            // Rank 1 here allows indices 0 to 3 plus 13. The gap between them cannot be expressed
            // as a count, so 13 is returned separately.
            if (rank == 1)
                *extra_tpmi = 13;
            return k_fp2_noncoh[rank - 1];
        }
        return k_fp2[rank - 1];
    }
    if (codebook_subset == 0)
        return k_full[rank - 1];
    if (codebook_subset == 1)
        return k_partial[rank - 1];
    return k_noncoh[rank - 1];
}

// Builds a selection matrix with one row per resource and one column per layer, giving the chosen
// resources to layers in rising order. Mask 5 with three resources and two layers gives the rows
// (1, 0), (0, 0) and (0, 1).
void
nr_ul_fill_non_codebook_matrix(CFloat *W, int n_layer, int n_res, int mask)
{
    memset(W, 0, sizeof(CFloat) * (size_t)n_layer * n_res);
    int j = 0;
    for (int i = 0; i < n_res; i++)
        if (mask & (1 << i)) {
            // The bound prevents a write past the row when the mask has too many bits; the
            // assertion after the loop then reports the mismatch.
            if (j < n_layer)
                W[i * n_layer + j] = CFloat{1.0f, 0.0f};
            j++;
        }
    TVK_ASSERT(j == n_layer);
}

// Returns the count and points masks at static storage. Arguments out of range give a null pointer
// and 0, while a rank above the resource count gives 0 with a non-null pointer, so callers must
// test the count.
int
nr_ul_sri_candidates(const uint8_t **masks, int rank, int n_res)
{
    *masks = nullptr;
    if (n_res < 2 || n_res > 4 || rank < 1 || rank > 4)
        return 0;
    const int i = n_res - 2;
    switch (rank) {
    case 1:
        *masks = k_sri_r1[i];
        return k_sri_r1_n[i];
    case 2:
        *masks = k_sri_r2[i];
        return k_sri_r2_n[i];
    case 3:
        *masks = k_sri_r3[i];
        return k_sri_r3_n[i];
    default:
        *masks = k_sri_r4[i];
        return k_sri_r4_n[i];
    }
}

// Looks up the model row and the values l and c for this block, then evaluates the error curve at
// the given SNR.
float
nr_tb_bler_estimate(int tb_bytes, int bg2, int mod, int tx_count, int n_re, float snr)
{
    int l, c;
    const int row = nr_bler_model_row(&l, &c, tb_bytes, bg2, mod, tx_count, n_re);
    return nr_bler_model(row, l, c, snr);
}

// Finds the highest CQI whose predicted block error rate meets the table's target, for one given
// precoder. It computes the SINR per layer and point, condenses it into one effective value per
// CQI entry and asks the error model. If no entry passes, cqi and se stay 0, which the caller
// treats as an unusable rank.
void
compute_cqi(int *cqi, float *se, const CFloat *H, int stride, int n_rx, int n_ports, float noise,
            int n_points, const CFloat *W, int n_layers, int n_re, int cqi_table)
{
    TVK_ASSERT(cqi_table >= 0 && cqi_table <= 2);
    DsuStackGuard g_sinr(sizeof(float) * (size_t)n_layers * stride);
    float *sinr = g_sinr.as<float>();
    if (n_ports <= 1 || !W) {
        const int n_layer = n_layers;
        // Without a precoder there is nothing to map further layers onto the port, so exactly one
        // is accepted.
        TVK_ASSERT(n_layer == 1);
        mimo_compute_sinr_1tx(sinr, H, stride, n_rx, n_points, noise);
    } else {
        DsuStackGuard g_g(sizeof(CFloat) * (size_t)n_rx * n_layers * stride);
        CFloat *G = g_g.as<CFloat>();
        // The precoded channel has one column per layer, so the SINR step sees layers in place of
        // ports.
        chan_apply_precoding(G, stride, H, stride, W, n_layers, n_points, n_rx, n_ports, n_layers);
        mimo_compute_sinr(sinr, G, stride, n_rx, n_layers, n_points, noise);
        // A layer the channel does not reach at all (0 / 0 in the MMSE
        // SINR) carries nothing: its SINR is 0, never a NaN that the
        // effective-SINR mapping would clamp into a large value.
        for (int l = 0; l < n_layers; l++) {
            float *row = sinr + (size_t)l * stride;
            for (int k = 0; k < n_points; k++)
                if (!(row[k] >= 0.0f))
                    row[k] = 0.0f;
        }
    }
    *cqi = 0;
    *se = 0.0f;
    // Goes from the highest index down, so the first entry that passes is the answer.
    for (int i = 15; i >= 1; i--) {
        const NrBlerModelRow *row = &nr_bler_model_table[k_cqi_rows[cqi_table][i - 1]];
        // Recomputed for each entry because beta belongs to the model row.
        const float eff = mimo_compute_eesm(sinr, stride, n_layers, n_points, row->beta);
        const double r = (double)row->rate;
        // Information bits for n_re resource elements at this modulation order and code rate. The
        // layer count is not included here; it enters only in the reported efficiency.
        const long g = lround((double)n_re * row->qm * r);
        // Converts bits to whole bytes less the checksum, 3 bytes for large blocks and 2 for small
        // ones. Both sides of the switch meet: 3848 gives 481 - 3 = 478 and 3847 gives 480 - 2 =
        // 478.
        const int b = g >= 3848 ? (int)(g / 8) - 3 : (int)(g / 8) - 2;
        // Base graph 2 is chosen for very small blocks, for rates up to a quarter, and for blocks
        // up to 478 bytes at rates up to about 0.67; otherwise graph 1 applies.
        const int bg2 = (g < 3848 && b <= 36) || r <= 0.25 || (b <= 478 && r <= 0.6699219);
        const float bler = nr_tb_bler_estimate(b, bg2, row->qm / 2, 0, n_re, eff);
        if (bler <= k_cqi_target[cqi_table]) {
            *cqi = i;
            *se = (float)(row->qm * r * n_layers);
            return;
        }
    }
}

// Searches in two steps. Within each rank, the precoder with the largest received power is picked,
// which is one power sum per candidate; only that winner goes through the CQI computation. Between
// ranks, the highest spectral efficiency wins. The precoder result is a table index for codebook
// use and a resource bit mask otherwise.
void
nr_srs_compute_ri_pmi_cqi(int *rank, int *precoder, int *cqi, const CFloat *H, int stride,
                          int n_rx, float noise, int n_ports, int n_points, int first_rank,
                          int max_rank, int transform_precoding, int cqi_table,
                          int codebook_subset, int full_power_mode, int n_re)
{
    if (transform_precoding)
        TVK_ASSERT(max_rank == 1);
    else
        TVK_ASSERT(max_rank <= n_ports);
    const bool non_codebook = codebook_subset == NR_SRS_NON_CODEBOOK;
    // Starting from zero means a rank without a usable CQI never replaces the defaults set next.
    float best_se = 0.0f;
    *rank = 1;
    *precoder = non_codebook && n_ports <= 1 ? 1 : 0;
    *cqi = 0;
    // Ranks count from 1. If first_rank exceeds max_rank the loop does not run and the defaults
    // are returned.
    if (first_rank < 1)
        first_rank = 1;
    // Room for the largest selection matrix, four resources by four layers.
    DsuStackGuard g_w(sizeof(CFloat) * 16);
    CFloat *wnc = g_w.as<CFloat>();
    for (int n = first_rank; n <= max_rank; n++) {
        int c_idx = 0;
        float se = 0.0f;
        int pmi = 0;
        // A single port leaves nothing to select. Its non-codebook result is still 1, the mask
        // with only the first resource set.
        if (n_ports <= 1) {
            compute_cqi(&c_idx, &se, H, stride, n_rx, 1, noise, n_points, nullptr, 1, n_re,
                        cqi_table);
            pmi = non_codebook ? 1 : 0;
        } else if (non_codebook) {
            const uint8_t *masks;
            const int nc = nr_ul_sri_candidates(&masks, n, n_ports);
            if (nc == 0)
                continue;
            int best = 0;
            // A lone candidate is used directly, without the power computation.
            if (nc > 1) {
                // Any real power beats -1, so the first candidate is always taken up, and the
                // strict comparison keeps the earlier one on a tie.
                float best_m = -1.0f;
                for (int k = 0; k < nc; k++) {
                    nr_ul_fill_non_codebook_matrix(wnc, n, n_ports, masks[k]);
                    const float m =
                            mimo_compute_precoded_power(H, stride, n_rx, n_ports, n_points, wnc, n);
                    if (m > best_m) {
                        best_m = m;
                        best = k;
                    }
                }
            }
            // The scratch matrix holds the last candidate tried, so it has to be rebuilt for the
            // winner.
            nr_ul_fill_non_codebook_matrix(wnc, n, n_ports, masks[best]);
            compute_cqi(&c_idx, &se, H, stride, n_rx, n_ports, noise, n_points, wnc, n, n_re,
                        cqi_table);
            pmi = masks[best];
        } else {
            const CFloat *tab = nr_ul_get_precoding_matrices(n, n_ports, transform_precoding);
            int extra;
            const int nc =
                    nr_ul_get_tpmi_count(&extra, n, n_ports, codebook_subset, full_power_mode);
            if (nc == 0)
                continue;
            // Entries per matrix, and so the step from one candidate to the next: 8 for four ports
            // and two layers.
            const int msz = n_ports * n;
            int best = 0;
            // The separate extra index is also a reason to compare, even if the regular count were
            // 1.
            if (nc > 1 || extra >= 0) {
                float best_m = -1.0f;
                for (int k = 0; k < nc; k++) {
                    const float m = mimo_compute_precoded_power(H, stride, n_rx, n_ports, n_points,
                                                                tab + k * msz, n);
                    if (m > best_m) {
                        best_m = m;
                        best = k;
                    }
                }
                // The extra matrix is tried last and must be strictly stronger than the best
                // regular one.
                if (extra >= 0) {
                    const float m = mimo_compute_precoded_power(H, stride, n_rx, n_ports, n_points,
                                                                tab + extra * msz, n);
                    if (m > best_m)
                        best = extra;
                }
            }
            compute_cqi(&c_idx, &se, H, stride, n_rx, n_ports, noise, n_points, tab + best * msz,
                        n, n_re, cqi_table);
            pmi = best;
        }
        // The strict comparison favours the lower rank when two ranks reach the same efficiency.
        if (se > best_se) {
            best_se = se;
            *rank = n;
            *precoder = pmi;
            *cqi = c_idx;
        }
    }
}
