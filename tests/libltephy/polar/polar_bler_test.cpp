// Block error rates of SC and CRC-aided list decoding over an AWGN channel
// (BPSK, 8-bit soft bits), printed as a report. The number of blocks per
// point is small by default; POLAR_BLER_BLOCKS raises it for a longer run.
#include "polar_test_util.h"

#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <gtest/gtest.h>
#include <random>
#include <stdio.h>
#include <stdlib.h>

namespace
{

using polar_test::Params;

struct BlerCase {
    Params p;
    double snr_lo, snr_hi, step;
};

class PolarBler : public ::testing::TestWithParam<BlerCase>
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
    }
};

TEST_P(PolarBler, ListNoWorseThanSc)
{
    const BlerCase bc = GetParam();
    const Params &p = bc.p;
    const char *env = getenv("POLAR_BLER_BLOCKS");
    const int blocks = env && atoi(env) > 0 ? atoi(env) : 100;
    std::mt19937 rng(99);
    int total_sc = 0, total_scl = 0;
    printf("BLER %s K=%d E=%d, %d blocks per point\n  Es/N0 dB    SC       CA-SCL(8)\n", p.name,
           p.k, p.e, blocks);
    for (double snr = bc.snr_lo; snr <= bc.snr_hi + 1e-9; snr += bc.step) {
        int err_sc = 0, err_scl = 0;
        for (int b = 0; b < blocks; b++) {
            const uint16_t rnti = (uint16_t)rng();
            const auto blk = polar_test::make_block(p, rng, rnti);
            const auto soft = polar_test::awgn_soft(polar_test::encode(p, blk), snr, rng);
            const int32_t want = p.crc_type == POLAR_CRC_DCI ? rnti : 0;
            std::vector<uint8_t> out(blk.size());
            int32_t r = polar_decode(out.data(), p.k, soft.data(), p.e, p.n_max, p.i_il, p.n_pc,
                                     p.n_pc_wm, p.i_bil, p.crc_type, POLAR_DECODE_SC);
            err_sc += !(r == want && out == blk);
            r = polar_decode(out.data(), p.k, soft.data(), p.e, p.n_max, p.i_il, p.n_pc, p.n_pc_wm,
                             p.i_bil, p.crc_type, POLAR_DECODE_CA_SCL);
            err_scl += !(r == want && out == blk);
        }
        printf("  %6.1f    %.4f   %.4f\n", snr, (double)err_sc / blocks, (double)err_scl / blocks);
        total_sc += err_sc;
        total_scl += err_scl;
    }
    fflush(stdout);
    EXPECT_GT(total_sc, 0) << "range too easy to compare";
    EXPECT_LT(total_scl, total_sc);
}

INSTANTIATE_TEST_SUITE_P(
        Channels, PolarBler,
        ::testing::Values(
                BlerCase{{"pbch", 56, 864, 9, 1, 0, 0, 0, POLAR_CRC_PBCH}, -13.0, -9.0, 1.0},
                BlerCase{{"dci_al1", 64, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI}, 0.0, 4.0, 1.0},
                BlerCase{{"dci_al4", 64, 432, 9, 1, 0, 0, 0, POLAR_CRC_DCI}, -9.0, -5.0, 1.0},
                BlerCase{{"uci6_pc", 20, 300, 10, 0, 3, 1, 1, POLAR_CRC_UCI6}, -11.0, -7.0, 1.0},
                BlerCase{{"uci11", 200, 1000, 10, 0, 0, 0, 1, POLAR_CRC_UCI11}, -6.0, -2.0, 1.0}),
        [](const auto &tp_info) { return std::string(tp_info.param.p.name); });

} // namespace
