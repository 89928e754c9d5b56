// Type-I single-panel codebook (TS 38.214 5.2.2.2.1): parameter rows,
// examples, PMI checks and the orthogonality of every precoding matrix.
#include "libltephy/nr_codebook.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
using cd = std::complex<double>;

cd
at(const std::vector<CFloat> &w, int stride, int r, int c)
{
    return cd(w[r * stride + c].re, w[r * stride + c].im);
}

uint32_t
pack_i1(const NrCsiCodebookParams *p, uint32_t a, uint32_t b, uint32_t c)
{
    return (a << (p->w2 + p->w3)) | (b << p->w3) | c;
}

int
ports_of(int config)
{
    return 2 * nr_csi_config_n1n2[config][0] * nr_csi_config_n1n2[config][1];
}
} // namespace

TEST(NrCodebook, ConfigurationsAndParameterRows)
{
    EXPECT_EQ(nr_csi_get_config_index(2, 1), 0);
    EXPECT_EQ(nr_csi_get_config_index(16, 1), 12);
    EXPECT_EQ(nr_csi_get_config_index(1, 1), NR_CSI_CONFIG_2PORTS);
    EXPECT_EQ(nr_csi_get_config_index(3, 3), -1);
    for (int c = 0; c < NR_CSI_N_CONFIG; c++)
        for (int mode = 1; mode <= 2; mode++)
            for (int v = 1; v <= 8; v++) {
                const NrCsiCodebookParams *p = nr_csi_codebook_params(v, c, mode);
                auto width = [](int n) {
                    int w = 0;
                    while ((1 << w) < n)
                        w++;
                    return w;
                };
                if (v > std::min(ports_of(c), 8)) {
                    EXPECT_EQ(p->n_i2, 0);
                    continue;
                }
                EXPECT_EQ(p->w1, width(p->n_i11));
                EXPECT_EQ(p->w2, width(p->n_i12));
                EXPECT_EQ(p->w3, width(p->n_i13));
                EXPECT_EQ(p->i1_width, p->w1 + p->w2 + p->w3);
                EXPECT_EQ(p->i2_width, width(p->n_i2));
            }
    // (2, 1): rank 1 mode 1: i1,1 over N1 O1 = 8 beams, 4 phases.
    const NrCsiCodebookParams *p = nr_csi_codebook_params(1, 0, 1);
    EXPECT_EQ(p->n_i11, 8);
    EXPECT_EQ(p->n_i12, 1);
    EXPECT_EQ(p->n_i2, 4);
    // Mode 2 rank 1 with N2 > 1 (4, 2): half the beams in each dimension, 16 i2.
    p = nr_csi_codebook_params(1, 5, 2);
    EXPECT_EQ(p->n_i11, 8);
    EXPECT_EQ(p->n_i12, 4);
    EXPECT_EQ(p->n_i2, 16);
    // Rank 2 with N1 = N2: four i1,3; rank 3 with 16 ports: four theta phases.
    EXPECT_EQ(nr_csi_codebook_params(2, 1, 1)->n_i13, 4);
    EXPECT_EQ(nr_csi_codebook_params(2, 0, 1)->n_i13, 2);
    EXPECT_EQ(nr_csi_codebook_params(3, 5, 1)->n_i13, 4);
    EXPECT_EQ(nr_csi_codebook_params(3, 5, 1)->n_i11, 8);
    EXPECT_EQ(nr_csi_codebook_params(3, 0, 1)->n_i13, 1);
    // Two ports.
    EXPECT_EQ(nr_csi_codebook_params(1, NR_CSI_CONFIG_2PORTS, 1)->n_i2, 4);
    EXPECT_EQ(nr_csi_codebook_params(2, NR_CSI_CONFIG_2PORTS, 1)->n_i2, 2);
    EXPECT_EQ(nr_csi_codebook_params(1, NR_CSI_CONFIG_2PORTS, 1)->i1_width, 0);
}

TEST(NrCodebook, BeamOffsets)
{
    const int8_t(*tab)[2];
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 2, 2, 2), 4);
    EXPECT_EQ(tab[3][0], 1);
    EXPECT_EQ(tab[3][1], 1);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 4, 2, 2), 4);
    EXPECT_EQ(tab[3][0], 2);
    EXPECT_EQ(tab[3][1], 0);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 2, 1, 2), 2);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 8, 1, 2), 4);
    EXPECT_EQ(tab[3][0], 3);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 2, 2, 3), 3);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 3, 2, 4), 4);
    EXPECT_EQ(tab[3][0], 2);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 2, 1, 3), 1);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 4, 1, 4), 3);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 6, 1, 3), 4);
    EXPECT_EQ(tab[3][0], 4);
    EXPECT_EQ(nr_csi_k1_k2_offsets(&tab, 4, 1, 1), 1);
}

TEST(NrCodebookDeathTest, RanksOutsideTheTable)
{
    const int8_t(*tab)[2];
    EXPECT_DEATH(nr_csi_k1_k2_offsets(&tab, 8, 1, 3), "n1 == 2");
    std::vector<CFloat> w(8 * 8);
    EXPECT_DEATH(nr_pmi_matrix_gen(w.data(), 8, 8, 0, 0, 0, 1),
                 "n_layer >= 1 && n_layer <= n_layer_max");
    EXPECT_DEATH(nr_pmi_matrix_gen(w.data(), 8, 3, 0, 0, NR_CSI_CONFIG_2PORTS, 1),
                 "n_layer >= 1 && n_layer <= n_layer_max");
}

TEST(NrCodebook, Examples)
{
    // Configuration 0, mode 1, rank 1, i1 = (3, 0, 0), i2 = 2:
    // [1, e^(j 2 pi 3/8), -1, -e^(j 2 pi 3/8)].
    std::vector<CFloat> w(4);
    const NrCsiCodebookParams *p = nr_csi_codebook_params(1, 0, 1);
    ASSERT_EQ(nr_pmi_matrix_gen(w.data(), 1, 1, pack_i1(p, 3, 0, 0), 2, 0, 1), 0);
    const cd e = std::polar(1.0, 2 * M_PI * 3 / 8);
    const cd expect[4] = {1.0, e, -1.0, -e};
    for (int r = 0; r < 4; r++)
        EXPECT_LT(std::abs(at(w, 1, r, 0) - expect[r]), 1e-6) << r;

    // Two ports, rank 2, i2 = 1: (1/sqrt 2) [[1, 1], [j, -j]].
    std::vector<CFloat> w2(2 * 2);
    ASSERT_EQ(nr_pmi_matrix_gen(w2.data(), 2, 2, 0, 1, NR_CSI_CONFIG_2PORTS, 1), 0);
    const double s = M_SQRT1_2;
    EXPECT_LT(std::abs(at(w2, 2, 0, 0) - cd(s, 0)), 1e-6);
    EXPECT_LT(std::abs(at(w2, 2, 0, 1) - cd(s, 0)), 1e-6);
    EXPECT_LT(std::abs(at(w2, 2, 1, 0) - cd(0, s)), 1e-6);
    EXPECT_LT(std::abs(at(w2, 2, 1, 1) - cd(0, -s)), 1e-6);
    // Two ports, rank 1: [1; j^n].
    ASSERT_EQ(nr_pmi_matrix_gen(w2.data(), 2, 1, 0, 3, NR_CSI_CONFIG_2PORTS, 1), 0);
    EXPECT_LT(std::abs(at(w2, 2, 1, 0) - cd(0, -1)), 1e-6);

    // Rank 2, N1 = N2 = 2, i1,3 = 3: the second column is beam (l + 4, m + 4).
    const int l = 1, m = 2;
    p = nr_csi_codebook_params(2, 1, 1);
    std::vector<CFloat> w3(8 * 2);
    ASSERT_EQ(nr_pmi_matrix_gen(w3.data(), 2, 2, pack_i1(p, l, m, 3), 0, 1, 1), 0);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            const cd b0 = std::polar(M_SQRT1_2, 2 * M_PI * (l * i) / 8 + 2 * M_PI * (m * j) / 8);
            const cd b1 = std::polar(M_SQRT1_2,
                                     2 * M_PI * ((l + 4) * i) / 8 + 2 * M_PI * ((m + 4) * j) / 8);
            EXPECT_LT(std::abs(at(w3, 2, i * 2 + j, 0) - b0), 1e-6);
            EXPECT_LT(std::abs(at(w3, 2, i * 2 + j, 1) - b1), 1e-6);
            EXPECT_LT(std::abs(at(w3, 2, 4 + i * 2 + j, 0) - b0), 1e-6);
            EXPECT_LT(std::abs(at(w3, 2, 4 + i * 2 + j, 1) + b1), 1e-6);
        }

    // Mode 2, rank 1, N2 = 1 (4, 1): i2 = 13 gives l = 2 i1,1 + 3, phase n = 1.
    p = nr_csi_codebook_params(1, 2, 2);
    std::vector<CFloat> w4(8);
    ASSERT_EQ(nr_pmi_matrix_gen(w4.data(), 1, 1, pack_i1(p, 2, 0, 0), 13, 2, 2), 0);
    for (int i = 0; i < 4; i++) {
        const cd b = std::polar(1.0, 2 * M_PI * (7 * i) / 16);
        EXPECT_LT(std::abs(at(w4, 1, i, 0) - b), 1e-6);
        EXPECT_LT(std::abs(at(w4, 1, 4 + i, 0) - cd(0, 1) * b), 1e-6);
    }
}

TEST(NrCodebook, InvalidIndexesLeaveWUntouched)
{
    for (int c = 0; c < NR_CSI_N_CONFIG; c++)
        for (int mode = 1; mode <= 2; mode++)
            for (int v = 1; v <= std::min(ports_of(c), 8); v++) {
                if (c == NR_CSI_CONFIG_2PORTS && (v > 2 || mode == 2))
                    continue;
                const NrCsiCodebookParams *p = nr_csi_codebook_params(v, c, mode);
                const int P = ports_of(c);
                std::vector<CFloat> w(P * v, CFloat{7.0f, 7.0f});
                // Each index equal to its count (i1,2 and i1,3 where their
                // field can hold the count).
                EXPECT_EQ(nr_pmi_matrix_gen(w.data(), v, v, pack_i1(p, p->n_i11, 0, 0), 0, c, mode),
                          -1);
                if (p->n_i12 < (1u << p->w2)) {
                    EXPECT_EQ(nr_pmi_matrix_gen(w.data(), v, v, pack_i1(p, 0, p->n_i12, 0), 0, c,
                                                mode),
                              -1);
                }
                if (p->n_i13 < (1u << p->w3)) {
                    EXPECT_EQ(nr_pmi_matrix_gen(w.data(), v, v, pack_i1(p, 0, 0, p->n_i13), 0, c,
                                                mode),
                              -1);
                }
                EXPECT_EQ(nr_pmi_matrix_gen(w.data(), v, v, 0, p->n_i2, c, mode), -1);
                // Bits above the i1 width.
                if (c != NR_CSI_CONFIG_2PORTS) {
                    EXPECT_EQ(nr_pmi_matrix_gen(w.data(), v, v, 1u << p->i1_width, 0, c, mode), -1);
                }
                for (auto &x : w)
                    ASSERT_TRUE(x.re == 7.0f && x.im == 7.0f);
                // Check only.
                EXPECT_EQ(nr_pmi_matrix_gen(nullptr, v, v, 0, p->n_i2 - 1, c, mode), 0);
            }
}

TEST(NrCodebook, EveryMatrixHasOrthogonalColumnsOfEqualNorm)
{
    long n_mat = 0;
    for (int c = 0; c < NR_CSI_N_CONFIG; c++)
        for (int mode = 1; mode <= 2; mode++)
            for (int v = 1; v <= std::min(ports_of(c), 8); v++) {
                if (c == NR_CSI_CONFIG_2PORTS && v > 2)
                    continue;
                const NrCsiCodebookParams *p = nr_csi_codebook_params(v, c, mode);
                const int P = ports_of(c);
                const int stride = v + 1;
                std::vector<CFloat> w(P * stride);
                // Large index sets are walked with a stride that still visits
                // every residue class of the beam grid.
                const int s11 = p->n_i11 > 16 ? 3 : 1;
                for (uint32_t a = 0; a < p->n_i11; a += s11)
                    for (uint32_t b = 0; b < p->n_i12; b++)
                        for (uint32_t d = 0; d < p->n_i13; d++)
                            for (uint32_t i2 = 0; i2 < p->n_i2; i2++) {
                                ASSERT_EQ(nr_pmi_matrix_gen(w.data(), stride, v,
                                                            pack_i1(p, a, b, d), i2, c, mode),
                                          0);
                                n_mat++;
                                for (int x = 0; x < v; x++)
                                    for (int y = x; y < v; y++) {
                                        cd acc = 0;
                                        for (int r = 0; r < P; r++)
                                            acc += std::conj(at(w, stride, r, x)) *
                                                   at(w, stride, r, y);
                                        if (x == y) {
                                            ASSERT_NEAR(acc.real(), (double)P / v, 1e-4)
                                                    << c << " " << mode << " " << v;
                                        } else {
                                            ASSERT_LT(std::abs(acc), 1e-4)
                                                    << "config " << c << " mode " << mode
                                                    << " rank " << v << " i1 " << a << "," << b
                                                    << "," << d << " i2 " << i2 << " cols " << x
                                                    << "," << y;
                                        }
                                    }
                                // Every entry has magnitude 1 / sqrt(v).
                                for (int r = 0; r < P; r++)
                                    for (int x = 0; x < v; x++)
                                        ASSERT_NEAR(std::abs(at(w, stride, r, x)),
                                                    1 / std::sqrt((double)v), 1e-5);
                            }
            }
    EXPECT_GT(n_mat, 1000);
}

TEST(NrCodebook, FirstUseFromManyThreads)
{
    std::vector<std::thread> th;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; t++)
        th.emplace_back([&, t] {
            std::vector<CFloat> w(32 * 8);
            ok[t] = nr_pmi_matrix_gen(w.data(), 8, 8, 0, 1, 12, 1) == 0 &&
                    nr_csi_codebook_params(1, 12, 1)->n_i11 == 64;
        });
    for (auto &x : th)
        x.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(ok[t], 1);
}
