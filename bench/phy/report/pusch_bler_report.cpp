// Block error rate of LTE PUSCH reception over AWGN: the test UE transmitter
// (TS 36.211/36.212) sends one 50-RB PUSCH per subframe with I_MCS 10 (QPSK,
// I_TBS 10) and I_MCS 20 (16QAM, I_TBS 19) (TS 36.213 Table 8.6.1-1); white
// Gaussian noise is added per resource element on each receive antenna and
// the uplink demodulator decodes the subframe (redundancy version 0, and a
// retransmission with version 2 combined in the HARQ process when the first
// fails). Prints the BLER after one and two transmissions against the SNR per
// RE and antenna, and the SNR of 10 % BLER of the first transmission,
// interpolated between the points that bracket it.
//
// usage: pusch_bler_report [trials per point (100)] [antennas (1)] [seed (1)]
#include "../bench_phy_cell.h"
#include "ul_tx_model.h"

#include "libcutils/alloc.h"
#include "libcutils/stack.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/lte_ul_demod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{

constexpr int N_RB_UL = 50, N_RB = 50, RATE_MULT = 8, FFT = RATE_MULT * 128, N_SYM = 14;

void
no_events(void *, const LteUlDemodEvent *e)
{
    if (e->kind == LTE_UL_DEMOD_EV_PRACH)
        lte_ul_demod_free_result(e->prach);
}

struct McsCase {
    int i_mcs, mod, i_tbs;
    double snr_lo, snr_hi;
};

} // namespace

int
main(int argc, char **argv)
{
    const int trials = argc > 1 ? atoi(argv[1]) : 100;
    const int n_ant = argc > 2 ? atoi(argv[2]) : 1;
    const unsigned seed = argc > 3 ? (unsigned)atoi(argv[3]) : 1u;
    if (trials <= 0 || n_ant < 1 || n_ant > 4) {
        fprintf(stderr, "usage: %s [trials > 0] [antennas 1..4] [seed]\n", argv[0]);
        return 1;
    }
    phy_lib_init();
    dsu_stack_init();
    LteInputConfig in_cfg;
    LteUlDemodConfig cfg;
    bench_ul_configs(&in_cfg, &cfg, n_ant, RATE_MULT, N_RB_UL);
    cfg.n_id = 101;
    cfg.event_cb = no_events;
    LteInput *in = lte_input_init1(&in_cfg);
    LteUlDemod *d = in ? lte_ul_demod_init(in, &in_cfg, &cfg) : nullptr;
    if (!d) {
        fprintf(stderr, "cannot create the demodulator\n");
        return 1;
    }
    std::mt19937 rng(seed);
    const McsCase cases[] = {{10, 1, 10, -4.0, 4.0}, {20, 2, 19, 4.0, 14.0}};
    printf("# PUSCH over AWGN, %d RBs of %d, %d receive antenna(s), %d trials per point, seed %u\n"
           "# SNR per resource element and antenna; rv 0, then rv 2 combined when it fails; "
           "4 turbo iterations\n",
           N_RB, N_RB_UL, n_ant, trials, seed);
    pusch_tx::Cell cell;
    cell.n_rb_ul = N_RB_UL;
    cell.n_id = 101;
    const int n_sc = 12 * N_RB_UL, first = FFT / 2 - n_sc / 2;
    for (const McsCase &c : cases) {
        const int tb_len = get_transport_block_size(N_RB, c.i_tbs);
        printf("\n# I_MCS %d: Q_m %d, I_TBS %d, TBS %d bits\n# SNR(dB)  BLER(1 tx)  BLER(2 tx)  "
               "mean-iterations(1 tx)\n",
               c.i_mcs, c.mod == 1 ? 2 : 4, c.i_tbs, 8 * tb_len);
        // A few transport blocks, each built once.
        const int n_blocks = 4;
        std::vector<pusch_tx::Pusch> tx(n_blocks);
        std::vector<std::vector<pusch_tx::cd>> grids(n_blocks);
        for (int b = 0; b < n_blocks; b++) {
            tx[b].n_sf = 4;
            tx[b].ranges = {{0, N_RB}};
            tx[b].mod = c.mod;
            tx[b].rnti = 0x3d + b;
            tx[b].tb.resize(tb_len);
            for (auto &x : tx[b].tb)
                x = (uint8_t)rng();
            grids[b] = pusch_tx::build_pusch(cell, tx[b], nullptr);
        }
        // The retransmission: redundancy version 2 of the same blocks.
        std::vector<std::vector<pusch_tx::cd>> grids_rv2(n_blocks);
        for (int b = 0; b < n_blocks; b++) {
            pusch_tx::Pusch p2 = tx[b];
            p2.rv = 2;
            grids_rv2[b] = pusch_tx::build_pusch(cell, p2, nullptr);
        }
        std::vector<CFloat> rows((size_t)n_ant * FFT);
        std::vector<uint8_t> out(tb_len);
        double prev_snr = 0, prev_bler = 1, snr10 = NAN;
        for (double snr = c.snr_lo; snr <= c.snr_hi + 1e-9; snr += 0.5) {
            const double sigma = std::sqrt(std::pow(10.0, -snr / 10) / 2);
            std::normal_distribution<double> g(0, sigma);
            // One received subframe of block b; returns the CRC verdict.
            auto receive = [&](int b, int rv, const std::vector<pusch_tx::cd> &grid,
                               LteHarqProcess *h, long *its) {
                RbRange range = {0, N_RB};
                LteUlPuschEntry e = {};
                e.rb_alloc[0] = {&range, 1, N_RB};
                e.rb_alloc[1] = e.rb_alloc[0];
                e.harq = h;
                e.tb_buf = out.data();
                e.cw[0] = {tb_len, (uint8_t)rv, (uint8_t)c.mod, (uint8_t)(rv == 0)};
                e.n_codeword = 1;
                e.rnti = (uint16_t)tx[b].rnti;
                e.init_n_rb[0] = N_RB;
                e.max_turbo_iter = 4;
                LteUlPuschEntry *list[1] = {&e};
                LteUlSubframeData sd = {};
                sd.n_pusch = 1;
                sd.pusch = list;
                lte_ul_demod_set_subframe(d, 0, tx[b].n_sf);
                lte_ul_demod_subframe_start(d, &sd);
                lte_ul_demod_decode_prach_start(d, 0);
                for (int i = 0; i < N_SYM; i++) {
                    for (int a = 0; a < n_ant; a++) {
                        CFloat *row = rows.data() + (size_t)a * FFT;
                        for (int k = 0; k < FFT; k++)
                            row[k] = {(float)g(rng), (float)g(rng)};
                        for (int k = 0; k < n_sc; k++) {
                            const pusch_tx::cd v = grid[(size_t)i * n_sc + k];
                            row[first + k].re += (float)v.real();
                            row[first + k].im += (float)v.imag();
                        }
                    }
                    lte_ul_demod_put_symb(d, rows.data(), FFT, i);
                }
                lte_ul_demod_process_subframe(d);
                lte_ul_demod_end_subframe(d, 0);
                if (its)
                    *its += e.turbo_stats[3] ? e.turbo_stats[2] / e.turbo_stats[3] : 0;
                return e.crc_ok[0] != 0;
            };
            int fails = 0, fails2 = 0;
            long its = 0;
            for (int t = 0; t < trials; t++) {
                const int b = t % n_blocks;
                LteHarqProcess *h = lte_harq_process_new(nullptr);
                if (!receive(b, 0, grids[b], h, &its)) {
                    fails++;
                    fails2 += receive(b, 2, grids_rv2[b], h, nullptr) ? 0 : 1;
                }
                lte_harq_process_unref(h);
            }
            const double bler = (double)fails / trials;
            printf("%6.1f  %.4f  %.4f  %.2f\n", snr, bler, (double)fails2 / trials,
                   (double)its / trials);
            fflush(stdout);
            if (std::isnan(snr10) && bler <= 0.1 && prev_bler > 0.1) {
                snr10 = snr == c.snr_lo ? snr
                                        : prev_snr + (snr - prev_snr) * (prev_bler - 0.1) /
                                                             (prev_bler - bler);
            }
            prev_snr = snr;
            prev_bler = bler;
            if (bler == 0.0 && !std::isnan(snr10))
                break;
        }
        if (std::isnan(snr10))
            printf("# I_MCS %d: 10 %% BLER not reached in [%.1f, %.1f] dB\n", c.i_mcs, c.snr_lo,
                   c.snr_hi);
        else
            printf("# I_MCS %d: 10 %% BLER at %.2f dB\n", c.i_mcs, snr10);
    }
    lte_ul_demod_end(d);
    lte_input_end(in);
    phy_lib_end();
    return 0;
}
