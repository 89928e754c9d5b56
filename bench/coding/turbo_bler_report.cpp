// BLER of the LTE turbo chain over an AWGN channel with HARQ combining:
// transport-block encoding (TS 36.212 5.1), BPSK-like soft values with
// Gaussian noise, the uplink HARQ process and its turbo decoder. Prints one
// line per Es/N0 with the block error rate after 1 to 4 transmissions
// (redundancy versions 0, 2, 3, 1) and the mean half-iterations.
//
// usage: turbo_bler_report [trials per point (200)] [seed (1)]
#include "libcutils/stack.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_tb.h"
#include "libltephy/phy_lib.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

struct Case {
    int a;     // transport block bits
    int g;     // coded bits per transmission
    int nl_qm; // bits per resource element
    const char *name;
};

} // namespace

int
main(int argc, char **argv)
{
    const int trials = argc > 1 ? atoi(argv[1]) : 200;
    const unsigned seed = argc > 2 ? (unsigned)atoi(argv[2]) : 1u;
    if (trials <= 0) {
        fprintf(stderr, "usage: %s [trials > 0] [seed]\n", argv[0]);
        return 1;
    }
    phy_lib_init();
    dsu_stack_init();
    std::mt19937 rng(seed);
    const Case cases[] = {
            {1000, 2160, 2, "A=1000 (K=1024), rate 0.47"},
            {6120, 8208, 2, "A=6120 (K=6144), rate 0.75"},
            {30576, 40800, 4, "A=30576 (5 x K=6144), rate 0.75"},
    };
    const int rvs[4] = {0, 2, 3, 1};
    printf("# %d trials per point, seed %u; soft value +-4 plus N(0, sigma^2), "
           "Es/N0 = 16 / (2 sigma^2)\n",
           trials, seed);
    for (const Case &c : cases) {
        printf("\n# %s\n# Es/N0(dB)  BLER(1 tx)  BLER(2 tx)  BLER(3 tx)  BLER(4 tx)  "
               "half-its(1 tx)\n",
               c.name);
        for (double snr = -8.0; snr <= 4.01; snr += 1.0) {
            const double sigma = 4.0 / std::sqrt(2.0 * std::pow(10.0, snr / 10.0));
            std::normal_distribution<double> noise(0.0, sigma);
            int fails[4] = {};
            long its1 = 0, blocks1 = 0;
            for (int t = 0; t < trials; t++) {
                std::vector<uint8_t> tb(c.a / 8 + 3), ref;
                for (int i = 0; i < c.a / 8; i++)
                    tb[i] = (uint8_t)rng();
                std::vector<uint8_t> out(tb.size());
                LteHarqProcess *h = lte_harq_process_new(nullptr);
                bool ok = false;
                for (int tx = 0; tx < 4; tx++) {
                    LteTbEncodeParams ep{c.a, c.g, c.nl_qm, rvs[tx], 0};
                    std::vector<uint8_t> coded(c.g);
                    std::vector<uint8_t> src = tb;
                    lte_transport_block_encode(coded.data(), src.data(), &ep);
                    if (tx == 0)
                        ref = src; // with its CRC
                    std::vector<int8_t> llr(c.g);
                    for (int i = 0; i < c.g; i++) {
                        double v = (coded[i] ? 4.0 : -4.0) + noise(rng);
                        llr[i] = (int8_t)std::lround(v > 127 ? 127 : v < -128 ? -128 : v);
                    }
                    if (!ok) {
                        LteHarqParams p{c.a, c.g, c.nl_qm, rvs[tx], 0, (uint8_t)(tx == 0), 8};
                        LteHarqResult res;
                        lte_harq_process_init(h, out.data(), llr.data(), &p);
                        ok = lte_harq_process_wait(h, &res) == 0 && out == ref;
                        if (tx == 0) {
                            its1 += res.total_its;
                            blocks1 += res.count;
                        }
                    }
                    fails[tx] += !ok;
                }
                lte_harq_process_unref(h);
            }
            printf("%10.1f  %10.4f  %10.4f  %10.4f  %10.4f  %14.2f\n", snr,
                   (double)fails[0] / trials, (double)fails[1] / trials, (double)fails[2] / trials,
                   (double)fails[3] / trials, blocks1 ? (double)its1 / blocks1 : 0.0);
        }
    }
    dsu_stack_terminate();
    phy_lib_end();
    return 0;
}
