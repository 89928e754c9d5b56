// BLER of the NR LDPC chain over an AWGN channel with HARQ combining:
// transport-block encoding (TS 38.212 6.2), soft values with Gaussian
// noise, the HARQ soft buffer and the transport-block decoder. Prints one
// line per Es/N0 with the block error rate after 1 to 4 transmissions
// (redundancy versions 0, 2, 3, 1) and the mean iterations.
//
// usage: ldpc_bler_report [trials per point (200)] [seed (1)]
#include "libcutils/stack.h"
#include "libltephy/ldpc_dec.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_tb.h"
#include "libltephy/phy_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

struct Case {
    int a;  // transport block bytes
    int g;  // coded bits per transmission
    int bg; // base graph
    int qm;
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
            {100, 1600, 1, 2, "A=800 bits, BG2, rate 0.51"},
            {1000, 16000, 0, 2, "A=8000 bits, BG1, rate 0.5"},
            {3156, 30000, 0, 4, "A=25248 bits (C=3), BG1, rate 0.84"},
    };
    const int rvs[4] = {0, 2, 3, 1};
    printf("# %d trials per point, seed %u; soft value +-8 plus N(0, sigma^2), "
           "Es/N0 = 64 / (2 sigma^2)\n",
           trials, seed);
    for (const Case &c : cases) {
        printf("\n# %s\n# Es/N0(dB)  BLER(1 tx)  BLER(2 tx)  BLER(3 tx)  BLER(4 tx)  its(1 tx)\n",
               c.name);
        for (double snr = -6.0; snr <= 6.01; snr += 1.0) {
            const double sigma = 8.0 / std::sqrt(2.0 * std::pow(10.0, snr / 10.0));
            std::normal_distribution<double> noise(0.0, sigma);
            int fails[4] = {};
            long its1 = 0, blocks1 = 0;
            for (int t = 0; t < trials; t++) {
                std::vector<uint8_t> tb(c.a + 3);
                for (int i = 0; i < c.a; i++)
                    tb[i] = (uint8_t)rng();
                std::vector<uint8_t> out(c.a + 3);
                NrHarqBuf *h = nr_harq_buf_new(1, 0);
                bool ok = false;
                for (int tx = 0; tx < 4; tx++) {
                    NrTbEncParams ep = {};
                    ep.bg = (uint8_t)c.bg;
                    ep.n_layers = 1;
                    ep.qm = (uint8_t)c.qm;
                    ep.rv = (uint8_t)rvs[tx];
                    std::vector<uint8_t> coded(c.g), src = tb;
                    nr_tb_enc(coded.data(), c.g, src.data(), c.a, &ep);
                    std::vector<int8_t> llr(c.g);
                    for (int i = 0; i < c.g; i++) {
                        const double v = (coded[i] ? 8.0 : -8.0) + noise(rng);
                        llr[i] = (int8_t)std::lround(v > 127 ? 127 : v < -128 ? -128 : v);
                    }
                    if (!ok) {
                        NrTbDecParams p = {};
                        p.bg = (uint8_t)c.bg;
                        p.n_layers = 1;
                        p.qm = (uint8_t)c.qm;
                        p.rv = (uint8_t)rvs[tx];
                        p.new_data = tx == 0;
                        p.max_its = 8;
                        p.n_fast_its = 2;
                        LteHarqResult res;
                        lte_harq_result_clear(&res);
                        const LlrSegment s = {llr.data(), c.g};
                        ok = nr_tb_dec(h, out.data(), c.a, &s, c.g, &p, &res, nullptr) == 0 &&
                             std::equal(tb.begin(), tb.begin() + c.a, out.begin());
                        if (tx == 0) {
                            its1 += res.total_its;
                            blocks1 += res.count;
                        }
                    }
                    fails[tx] += !ok;
                }
                nr_harq_buf_unref(h);
            }
            printf("%10.1f  %10.4f  %10.4f  %10.4f  %10.4f  %9.2f\n", snr,
                   (double)fails[0] / trials, (double)fails[1] / trials, (double)fails[2] / trials,
                   (double)fails[3] / trials, blocks1 ? (double)its1 / blocks1 : 0.0);
        }
    }
    dsu_stack_terminate();
    phy_lib_end();
    return 0;
}
