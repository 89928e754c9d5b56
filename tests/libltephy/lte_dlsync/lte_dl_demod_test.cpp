// The downlink synchronisation receiver on cells built by our downlink
// modulator and carried through the loopback radio: search, lock on the
// MIB, then per-subframe tracking with measurements.
#include "dlsync_fixture.h"

#include "libltephy/phy_lib.h"
#include "razovi/chansim.h"

#include <gtest/gtest.h>

namespace
{

using namespace dlsync_test;

struct LoopCase {
    Cell cell;
    int cp_mode;
};

std::string
name_of(const Cell &c)
{
    return "pci " + std::to_string(c.pci) + " ports " + std::to_string(c.ports) +
           (c.ext ? " ext" : " normal") + (c.tdd ? " TDD" : " FDD") + " N_RB " +
           std::to_string(c.n_rb);
}

// Control channel elements of an FDD subframe (TS 36.211 6.2.4, 6.7, 6.9):
// REGs of the control symbols less PCFICH and PHICH, nine per CCE.
int
expected_cce(const Cell &c, int cfi)
{
    int regs = 0;
    for (int l = 0; l < cfi; l++)
        regs += (int)dl_ref::regs_of_symbol(l, c.n_rb, c.ports, c.ext).size();
    const double ng[4] = {1.0 / 6, 0.5, 1.0, 2.0};
    int groups = (int)std::ceil(ng[c.phich_res] * c.n_rb / 8.0);
    return (regs - 4 - 3 * groups) / 9;
}

struct RxRun {
    Recorder rec;
    DemodPtr rx;
    int v = 1;      // transmit rate multiple (input rate v x 1.92 MHz)
    int rf = 0;     // receiver rate factor; 0: v
    double ppm = 0; // sampling-rate offset applied
};

// Builds the receiver for the cell's rate and runs @p n_sf subframes from
// frame f0 through it.
void
run_cell(RxRun &run, const Cell &c, int cp_mode, int f0, int n_sf, const Impair &imp, int n_rx = 1)
{
    if (run.v < dl_ref::rate_mult_for(c.n_rb))
        run.v = dl_ref::rate_mult_for(c.n_rb);
    if (run.rf == 0)
        run.rf = run.v;
    run.ppm = imp.ppm;
    auto tx = transmit(c, f0, n_sf, run.v);
    ASSERT_FALSE(tx.empty());
    auto rxs = receive(tx, n_rx, run.v * 1.92e6, imp);
    LteDlDemodConfig cfg;
    lte_dl_demod_config_init(&cfg);
    cfg.sample_rate = run.v * 1920000;
    cfg.rate_factor = run.rf;
    cfg.n_rx = n_rx;
    cfg.tdd = c.tdd;
    cfg.cp_mode = cp_mode;
    cfg.opaque = &run.rec;
    cfg.event_cb = Recorder::cb;
    run.rx.reset(lte_dl_demod_init(&cfg));
    ASSERT_NE(run.rx, nullptr);
    run.rec.rx = run.rx.get();
    feed(run.rx.get(), rxs, 0, rxs[0].size(), 1000 * run.v + 7);
}

// Checks the lock and the tracked subframes against what was sent.
struct Tol {
    double min_snr = 20;      // dB, every processed subframe
    double freq_search = 300; // Hz, the search's estimate
    double freq_sf = 150;     // Hz, every processed subframe
    double freq_end = 20;     // Hz, mean of the last ten processed subframes
    int64_t time_end = 1;     // input samples, the last subframe's start
    int lock_frames = 3;      // the MIB decodes within this many frames
    bool first_sf = true; // blocks shorter than a subframe: the first tracked one follows the PSS
};

void
check_lock(const RxRun &run, const Cell &c, int f0, int delay, double freq_hz = 0, Tol tol = {})
{
    const std::string nm = name_of(c);
    // The cell list that offered the cell (an earlier one under the other
    // cyclic prefix may hold a false candidate, which never locks).
    auto all = run.rec.of(LTE_DL_DEMOD_EV_CELLS);
    std::vector<LteDlDemodEvent> cells;
    for (const auto &e : all)
        if (e.selected_pci == c.pci)
            cells.push_back(e);
    ASSERT_FALSE(cells.empty()) << nm;
    EXPECT_EQ(cells[0].cells[0].pci, c.pci) << nm;
    EXPECT_EQ(cells[0].cells[0].cp, c.ext) << nm;
    EXPECT_EQ(cells[0].cells[0].tdd, c.tdd) << nm;
    EXPECT_NEAR(cells[0].freq_offset_hz, freq_hz, tol.freq_search) << nm;
    auto mib = run.rec.of(LTE_DL_DEMOD_EV_MIB);
    ASSERT_EQ(mib.size(), 1u) << nm;
    EXPECT_EQ(mib[0].n_rb, c.n_rb) << nm;
    EXPECT_EQ(mib[0].n_ports, c.ports) << nm;
    EXPECT_EQ(mib[0].phich_duration, c.phich_dur) << nm;
    EXPECT_EQ(mib[0].phich_resource, c.phich_res) << nm;
    EXPECT_EQ(mib[0].sib1_br, c.sib1_br) << nm;
    int frame = mib[0].sfn;
    EXPECT_TRUE(frame >= f0 && frame < f0 + tol.lock_frames) << nm << " sfn " << frame;
    uint32_t w = mib_word(c, frame);
    EXPECT_EQ(mib[0].mib[0], (uint8_t)(w >> 24)) << nm;
    EXPECT_EQ(mib[0].mib[1], (uint8_t)(w >> 16)) << nm;
    EXPECT_EQ(mib[0].mib[2], (uint8_t)(w >> 8)) << nm;
    int pci = -1, cp = -1;
    EXPECT_EQ(lte_dl_demod_get_lock(run.rx.get(), &pci, &cp), 1) << nm;
    EXPECT_EQ(pci, c.pci) << nm;
    EXPECT_EQ(cp, c.ext) << nm;

    auto sfs = run.rec.of(LTE_DL_DEMOD_EV_SUBFRAME);
    ASSERT_GE(sfs.size(), 10u) << nm;
    if (tol.first_sf) {
        // FDD: subframe 1 of the MIB's frame (2 when its start already
        // passed in the locking block); TDD: subframe 2 (or 3).
        EXPECT_EQ(sfs[0].sfn, frame) << nm;
        int first = c.tdd ? 2 : 1;
        EXPECT_TRUE(sfs[0].subframe == first || sfs[0].subframe == first + 1)
                << nm << " " << sfs[0].subframe;
    }
    const int sf_len = 1920 * run.v;
    int processed = 0;
    int64_t last_err = 0;
    std::vector<double> freqs;
    for (size_t i = 0; i < sfs.size(); i++) {
        const auto &e = sfs[i];
        if (i > 0) {
            int prev = sfs[i - 1].sfn * 10 + sfs[i - 1].subframe;
            EXPECT_EQ((prev + 1) % 10240, e.sfn * 10 + e.subframe) << nm;
        }
        int64_t idx = (int64_t)((e.sfn - f0 + 1024) % 1024) * 10 + e.subframe;
        double want_d = ((double)idx * sf_len + delay) / (1.0 + run.ppm * 1e-6);
        int64_t want = std::llrint(want_d);
        bool dl = !c.tdd || e.subframe == 0 || e.subframe == 5;
        EXPECT_EQ(e.skipped, dl ? 0 : 1) << nm << " sf " << e.subframe;
        EXPECT_LE(std::llabs(e.time - want), (int64_t)(run.v + 1)) << nm << " sf " << e.subframe;
        last_err = e.time - want;
        if (e.skipped)
            continue;
        processed++;
        EXPECT_GT(e.snr_db, tol.min_snr) << nm;
        EXPECT_EQ(e.cfi, c.cfi) << nm;
        if (!c.tdd) {
            EXPECT_EQ(e.n_cce, expected_cce(c, c.cfi)) << nm;
        }
        EXPECT_EQ(e.rx_power_valid, e.subframe == 0 ? 1 : 0) << nm;
        EXPECT_LT(std::fabs(e.freq_offset_hz - freq_hz), tol.freq_sf) << nm;
        freqs.push_back(e.freq_offset_hz);
        if (e.subframe == 0) {
            EXPECT_GT(e.rx_power_db, -150.0f) << nm;
        }
    }
    double fm = 0;
    size_t nf = std::min<size_t>(10, freqs.size());
    for (size_t i = freqs.size() - nf; i < freqs.size(); i++)
        fm += freqs[i] / (double)nf;
    EXPECT_LT(std::fabs(fm - freq_hz), tol.freq_end) << nm;
    EXPECT_GT(processed, 1) << nm;
    // The timing loop has pulled the framing onto the cell.
    EXPECT_LE(std::llabs(last_err), tol.time_end) << nm;
}

class DlSyncLoop : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(DlSyncLoop, LocksOnTheModulatorsCellAndTracksIt)
{
    phy_lib_init();
    const LoopCase &lc = GetParam();
    const int f0 = 517;
    RxRun run;
    run_cell(run, lc.cell, lc.cp_mode, f0, 40, Impair{});
    check_lock(run, lc.cell, f0, 0);
    phy_lib_end();
}

Cell
mk(int pci, int ports, int ext, int tdd, int n_rb)
{
    Cell c;
    c.pci = pci;
    c.ports = ports;
    c.ext = ext;
    c.tdd = tdd;
    c.n_rb = n_rb;
    c.cfi = n_rb < 11 && !tdd ? 3 : 2;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
        Cells, DlSyncLoop,
        ::testing::Values(LoopCase{mk(0, 1, 0, 0, 6), 0}, LoopCase{mk(1, 2, 0, 0, 25), -1},
                          LoopCase{mk(167, 4, 1, 0, 25), 1}, LoopCase{mk(503, 2, 0, 1, 6), 0},
                          LoopCase{mk(503, 1, 1, 1, 25), 1}, LoopCase{mk(1, 4, 0, 0, 100), 0},
                          LoopCase{mk(0, 2, 1, 1, 6), 1}));

TEST(DlSyncLoop, ResamplesThirtyMegahertzToTheInternalRate)
{
    // 30.72 MHz in, rate factor 8 (15.36 MHz): a 2:1 resampler before the
    // search and the tracking.
    phy_lib_init();
    RxRun run;
    run.v = 16;
    run.rf = 8;
    Cell c = mk(250, 2, 0, 0, 50);
    run_cell(run, c, -1, 100, 30, Impair{});
    // The resampler's own delay, about half its 10 taps per phase, is
    // part of the times reported.
    Tol tol;
    tol.time_end = 6;
    check_lock(run, c, 100, 0, 0, tol);
    phy_lib_end();
}

TEST(DlSyncLoop, BothPrefixesTriedInTurn)
{
    // cp_mode -1 on an extended-CP cell: 401 ms under the normal prefix,
    // then the extended one finds and locks the cell.
    phy_lib_init();
    RxRun run;
    Cell c = mk(5, 1, 1, 0, 6);
    run_cell(run, c, -1, 0, 440, Impair{});
    Tol tol;
    tol.lock_frames = 44;
    check_lock(run, c, 0, 0, 0, tol);
    auto mib = run.rec.of(LTE_DL_DEMOD_EV_MIB);
    ASSERT_EQ(mib.size(), 1u);
    EXPECT_GE(mib[0].sfn, 40);
    phy_lib_end();
}

TEST(DlSyncLoop, TwoAntennasThroughTheChannelSimulator)
{
    // A 2-port, 25-RB cell from the loopback radio through ChanSim: two
    // constant paths (0 and 2 samples, different 2 x 2 matrices), +3 kHz,
    // noise 15 dB below the signal, into a 2-antenna receiver.
    phy_lib_init();
    Cell c = mk(404, 2, 0, 0, 25);
    const int v = dl_ref::rate_mult_for(c.n_rb), f0 = 900, n_sf = 40;
    auto tx = transmit(c, f0, n_sf, v);
    ASSERT_FALSE(tx.empty());
    const size_t n = tx[0].size();
    std::vector<std::vector<CFloat>> ring(2, std::vector<CFloat>(n));
    double pwr = 0;
    for (int a = 0; a < 2; a++)
        for (size_t k = 0; k < n; k++) {
            ring[a][k] = CFloat{(float)tx[a][k].real(), (float)tx[a][k].imag()};
            pwr += std::norm(tx[a][k]) / (double)n;
        }
    ChanSimConfig sc{};
    sc.ref_amplitude = (float)std::sqrt(pwr);
    sc.n_tx = 2;
    sc.n_rx = 2;
    sc.seed = 7;
    ChanSim *sim = chan_sim_init(&sc);
    ASSERT_NE(sim, nullptr);
    CFloat m0[4] = {{1, 0}, {0.3f, 0.4f}, {-0.2f, 0.5f}, {0.8f, -0.1f}};
    CFloat m1[4] = {{0.3f, 0.1f}, {0, -0.2f}, {0.1f, 0.1f}, {-0.25f, 0}};
    ChanPath paths[2]{};
    paths[0].type = CHAN_PATH_CONSTANT;
    paths[0].gain = 1;
    paths[0].matrix = m0;
    paths[1].type = CHAN_PATH_CONSTANT;
    paths[1].delay = 2;
    paths[1].gain = 1;
    paths[1].matrix = m1;
    ASSERT_EQ(chan_sim_set_paths(sim, paths, 2), 0);
    const double f_hz = 3000;
    for (int r = 0; r < 2; r++) {
        chan_sim_set_doppler(sim, r, (float)(f_hz / (v * 1.92e6)));
        chan_sim_set_noise(sim, r, 1, -15.0f);
    }
    std::vector<std::vector<CFloat>> rx(2, std::vector<CFloat>(n));
    const int blk = 1920 * v;
    for (size_t k = 0; k < n; k += (size_t)blk) {
        CFloat *out[2] = {rx[0].data(), rx[1].data()};
        const CFloat *in[2] = {ring[0].data(), ring[1].data()};
        chan_sim_apply(sim, out, (int)k, in, (int)k, (int)n, 1.0f, blk, 1);
    }
    chan_sim_end(sim);
    RxRun run;
    run.v = v;
    LteDlDemodConfig cfg;
    lte_dl_demod_config_init(&cfg);
    cfg.sample_rate = v * 1920000;
    cfg.rate_factor = v;
    cfg.n_rx = 2;
    cfg.opaque = &run.rec;
    cfg.event_cb = Recorder::cb;
    run.rx.reset(lte_dl_demod_init(&cfg));
    ASSERT_NE(run.rx, nullptr);
    run.rec.rx = run.rx.get();
    feed(run.rx.get(), rx, 0, n, 3000);
    Tol tol;
    tol.min_snr = 10;
    tol.freq_end = 100;
    tol.freq_sf = 400;
    tol.time_end = 2;
    tol.first_sf = false;
    check_lock(run, c, f0, 0, f_hz, tol);
    phy_lib_end();
}

struct ImpCase {
    Cell cell;
    Impair imp;
    double snr_db; // expected reference-signal SNR, or 99 for none
};

class DlSyncImpaired : public ::testing::TestWithParam<ImpCase>
{
};

// Mean power of port 0's reference REs of symbol 0, from a DFT written
// here at the pilot bins of the transmitted samples, in the receiver's
// unscaled FFT units.
double
crs_re_power(const std::vector<std::vector<Cx>> &tx, const Cell &c, int v, int n_sf)
{
    const int n_fft = 128 * v, n_sc = 12 * c.n_rb, sf_len = 1920 * v;
    const int cp0 = (c.ext ? 32 : 10) * v;
    double p = 0;
    int n = 0;
    for (int t = 0; t < n_sf; t++) {
        if (c.tdd && t % 5 != 0)
            continue;
        size_t s0 = (size_t)t * sf_len + cp0;
        for (int m = 0; m < 2 * c.n_rb; m++) {
            int k = 6 * m + c.pci % 6;
            int bin = k < n_sc / 2 ? k - n_sc / 2 + n_fft : k - n_sc / 2 + 1;
            Cx acc(0, 0);
            for (int i = 0; i < n_fft; i++)
                acc += tx[0][s0 + i] * std::polar(1.0, -2 * M_PI * (double)bin * i / n_fft);
            p += std::norm(acc);
            n++;
        }
    }
    return p / n;
}

TEST_P(DlSyncImpaired, LocksAndTracksThroughTheImpairment)
{
    phy_lib_init();
    const ImpCase &ic = GetParam();
    const Cell &c = ic.cell;
    const int f0 = 33, n_sf = 60;
    RxRun run;
    run.v = dl_ref::rate_mult_for(c.n_rb);
    auto tx = transmit(c, f0, n_sf, run.v);
    ASSERT_FALSE(tx.empty());
    Impair imp = ic.imp;
    if (ic.snr_db < 99) {
        // Noise per sample so that the reference REs have the wanted SNR
        // in an N-point unscaled FFT.
        double p_re = crs_re_power(tx, c, run.v, 10);
        imp.noise_var = p_re / (128.0 * run.v) / std::pow(10.0, ic.snr_db / 10);
    }
    auto rxs = receive(tx, 1, run.v * 1.92e6, imp);
    LteDlDemodConfig cfg;
    lte_dl_demod_config_init(&cfg);
    cfg.sample_rate = run.v * 1920000;
    cfg.rate_factor = run.v;
    cfg.n_rx = 1;
    cfg.tdd = c.tdd;
    cfg.cp_mode = c.ext;
    cfg.opaque = &run.rec;
    cfg.event_cb = Recorder::cb;
    run.rx.reset(lte_dl_demod_init(&cfg));
    ASSERT_NE(run.rx, nullptr);
    run.rec.rx = run.rx.get();
    run.ppm = imp.ppm;
    feed(run.rx.get(), rxs, 0, rxs[0].size(), 4096);
    Tol tol;
    if (ic.snr_db < 99) {
        // The cyclic-prefix estimates see the noise of the whole FFT band
        // against a sparse signal (reference signals and control only).
        tol.min_snr = ic.snr_db - 6;
        tol.freq_search = 1500;
        tol.freq_sf = 2500;
        tol.freq_end = ic.snr_db < 5 ? 1500 : 600;
        tol.time_end = run.v + 1;
        tol.lock_frames = 6;
    }
    tol.first_sf = false;
    check_lock(run, c, f0, imp.delay, imp.freq_hz, tol);
    if (ic.snr_db < 99) {
        auto sfs = run.rec.of(LTE_DL_DEMOD_EV_SUBFRAME);
        ASSERT_GE(sfs.size(), 20u);
        double mean = 0;
        for (size_t i = sfs.size() - 10; i < sfs.size(); i++)
            mean += sfs[i].snr_db / 10.0;
        EXPECT_NEAR(mean, ic.snr_db, 2.0);
    }
    if (imp.ppm != 0) {
        // The timing loop's rate word follows the receiver's clock.
        auto sfs = run.rec.of(LTE_DL_DEMOD_EV_SUBFRAME);
        ASSERT_FALSE(sfs.empty());
        EXPECT_GT(sfs.back().sro_ppm * imp.ppm, 0.0) << sfs.back().sro_ppm;
    }
    phy_lib_end();
}

Impair
imp(int delay, double f, double ppm)
{
    Impair i;
    i.delay = delay;
    i.freq_hz = f;
    i.ppm = ppm;
    return i;
}

INSTANTIATE_TEST_SUITE_P(Channels, DlSyncImpaired,
                         ::testing::Values(ImpCase{mk(1, 2, 0, 0, 25), imp(3333, 7000, 0), 99},
                                           ImpCase{mk(167, 1, 0, 0, 6), imp(77, -7000, 10), 99},
                                           ImpCase{mk(503, 4, 1, 0, 6), imp(1000, 4500, -10), 99},
                                           ImpCase{mk(0, 1, 0, 0, 25), imp(500, 2000, 0), 10},
                                           ImpCase{mk(1, 1, 0, 0, 6), imp(0, -3000, 0), 0},
                                           // Two subcarriers and a half off: the PSS at shift +2.
                                           ImpCase{mk(2, 1, 0, 0, 6), imp(100, 37000, 0), 99}));

} // namespace
