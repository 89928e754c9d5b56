// A test UE transmitter for the LTE PUCCH (formats 1/1a/1b, 2/2a/2b, 3) and
// the sounding reference signal, written from TS 36.211 5.4, 5.5.1, 5.5.2.2
// and 5.5.3 and TS 36.212 5.2.3 in double precision, with its own Gold
// sequence, base sequences and Reed-Muller encoders. It writes one antenna's
// resource grid of one subframe (2 N_symb symbols x 12 N_RB subcarriers, one
// unit of amplitude per resource element) for the receivers' tests.
#pragma once

#include "libcutils/stack.h"
#include "libltephy/lte_ul_demod.h"
#include "libltephy/pn.h"
#include "radio/lte_input.h"

#include <complex>
#include <random>
#include <stdint.h>
#include <string>
#include <vector>

namespace ul_tx
{

using cd = std::complex<double>;

/// Published tables the model reads (TS 36.211 Tables 5.5.1.2-1/-2, TS 36.212
/// Tables 5.2.2.6.4-1 and 5.2.3.3-1). Loaded once; false with @p why when a
/// file is missing.
bool load_tables(std::string *why);

struct Cell {
    int n_rb_ul = 25;
    int n_id = 0;
    int cp_ext = 0;
    int n_symb() const
    {
        return cp_ext ? 6 : 7;
    }
    int n_sc() const
    {
        return 12 * n_rb_ul;
    }
};

/// One antenna's subframe grid: element (l, k) at l x n_sc + k.
struct Grid {
    int n_symb2 = 0, n_sc = 0;
    std::vector<cd> re;
    explicit Grid(const Cell &c)
        : n_symb2(2 * c.n_symb()), n_sc(c.n_sc()), re((size_t)n_symb2 * n_sc)
    {
    }
    cd &at(int l, int k)
    {
        return re[(size_t)l * n_sc + k];
    }
};

/// Common PUCCH resource parameters.
struct PucchCommon {
    int delta_shift = 1; ///< Delta_shift^PUCCH 1..3
    int n_rb_2 = 0;      ///< N_RB^(2)
    int n_cs_1 = 0;      ///< N_cs^(1)
    int hopping = 0;     ///< 0 none, 1 group hopping, 2 sequence hopping
    int shortened = 0;   ///< last symbol of slot 1 left for SRS
    int mirroring = 0;   ///< both slots in one PRB, alternating per subframe parity
};

/// Format 1 (bits empty), 1a (one bit) or 1b (two bits) on resource n1.
void pucch1(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n1,
            const std::vector<uint8_t> &bits);

/// Format 2 (ack empty), 2a/2b (one or two HARQ-ACK bits on the second DMRS;
/// with extended CP coded jointly behind the CQI bits) on resource n2.
void pucch2(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n2, uint16_t rnti,
            const std::vector<uint8_t> &cqi, const std::vector<uint8_t> &ack);

/// Format 3 on resource n3 with up to 22 payload bits. Above 11 bits the
/// payload's even-numbered bits feed the first (24, O) code and the
/// odd-numbered bits the second.
void pucch3(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n3, uint16_t rnti,
            const std::vector<uint8_t> &bits);

/// Format 3 carrying the 48 coded bits @p coded (before scrambling) as given.
void pucch3_coded(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n3, uint16_t rnti,
                  const std::vector<uint8_t> &coded);

/// The format-3 block code of @p bits (48 bits, before scrambling).
std::vector<uint8_t> pucch3_code(const std::vector<uint8_t> &bits);
/// The (20, A) code of @p bits.
std::vector<uint8_t> rm20_code(const std::vector<uint8_t> &bits);

struct SrsTx {
    int first_rb = 0;      ///< first RB of the sounded band
    int m_srs = 4;         ///< RBs, a multiple of 4
    int symb_from_end = 0; ///< 0 = last symbol of the subframe
    int comb = 0;          ///< k_TC
    int cs = 0;            ///< n_SRS^cs 0..7
    int hopping = 0;       ///< 0 none, 1 group hopping, 2 sequence hopping
    int delta_ss = 0;      ///< Delta_ss
};

/// SRS on every second subcarrier of the band from subcarrier 12 first_rb + comb.
void srs(Grid &g, const Cell &c, int n_sf, const SrsTx &p);

/// Gold sequence c(0..n-1) of TS 36.211 7.2.
std::vector<int> gold(uint32_t c_init, int n);

/// A fake receive input: one uplink demodulator (entry jobs on the calling
/// thread) fed with frequency-domain symbols built from per-antenna grids,
/// a complex gain per antenna, a delay and white noise.
struct FakeUlInput {
    LteInputConfig in_cfg;
    LteInput *in = nullptr;
    LteUlDemodConfig cfg;
    LteUlDemod *d = nullptr;
    Cell cell;
    int fft_len = 0, n_ant = 1;
    std::vector<cd> gain;    ///< per antenna
    double delay = 0;        ///< units of 16 Ts, positive = late
    double noise_sigma = 0;  ///< noise amplitude per RE (complex Gaussian, band and guards)
    double guard_sigma = -1; ///< when >= 0: constant-magnitude values of this amplitude on
                             ///< the guard subcarriers only, no noise in the band
    std::mt19937 rng{1234};

    /// @param tweak, when given, edits the demodulator's configuration before creation
    FakeUlInput(const Cell &c, int ant, int rate_mult, void (*tweak)(LteUlDemodConfig *) = nullptr)
        : cell(c), fft_len(128 * rate_mult), n_ant(ant), gain((size_t)ant, cd(1, 0))
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        static const bool pn_ready = [] {
            lte_pn_init_tables();
            return true;
        }();
        (void)pn_ready;
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = rate_mult * 1920000;
        in_cfg.rate_mult = rate_mult;
        in_cfg.n_ant = ant;
        in_cfg.cp_extended = c.cp_ext;
        in = lte_input_init1(&in_cfg);
        lte_ul_demod_config_init(&cfg);
        cfg.n_rb_ul = c.n_rb_ul;
        cfg.n_id = (uint16_t)c.n_id;
        cfg.cp_ext = c.cp_ext;
        // The noise is white and equal on every antenna: no gain equalisation
        // from the guard-band energies, whose random spread would bias powers.
        cfg.auto_adjust_antenna_gain = 0;
        cfg.prach_common_count = 1;
        cfg.prach[0] = LtePrachEntry{22, 0, 0, 12, 0}; // even frames only: odd frames are quiet
        if (tweak)
            tweak(&cfg);
        if (in)
            d = lte_ul_demod_init(in, &in_cfg, &cfg);
    }
    ~FakeUlInput()
    {
        lte_ul_demod_end(d);
        lte_input_end(in);
    }
    FakeUlInput(const FakeUlInput &) = delete;
    FakeUlInput &operator=(const FakeUlInput &) = delete;

    /// Receives subframe @p n_sf (of an odd frame) carrying @p grids[a] on
    /// antenna a (one grid for all antennas when only one is given), with
    /// the work list @p sd.
    void run(int n_sf, const std::vector<Grid> &grids, LteUlSubframeData *sd);
};

} // namespace ul_tx
