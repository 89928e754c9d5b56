// The downlink synchronisation receiver on cells built by our downlink
// modulator and carried through the loopback radio: search, lock on the
// MIB, then per-subframe tracking with measurements.
#include "dlsync_fixture.h"

#include "libltephy/phy_lib.h"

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
    int v = 1;
};

// Builds the receiver for the cell's rate and runs @p n_sf subframes from
// frame f0 through it.
void
run_cell(RxRun &run, const Cell &c, int cp_mode, int f0, int n_sf, const Impair &imp, int n_rx = 1)
{
    run.v = dl_ref::rate_mult_for(c.n_rb);
    auto tx = transmit(c, f0, n_sf, run.v);
    ASSERT_FALSE(tx.empty());
    auto rxs = receive(tx, n_rx, run.v * 1.92e6, imp);
    LteDlDemodConfig cfg;
    lte_dl_demod_config_init(&cfg);
    cfg.sample_rate = run.v * 1920000;
    cfg.rate_factor = run.v;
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
void
check_lock(const RxRun &run, const Cell &c, int f0, int delay)
{
    const std::string nm = name_of(c);
    auto cells = run.rec.of(LTE_DL_DEMOD_EV_CELLS);
    ASSERT_FALSE(cells.empty()) << nm;
    EXPECT_EQ(cells[0].cells[0].pci, c.pci) << nm;
    EXPECT_EQ(cells[0].cells[0].cp, c.ext) << nm;
    EXPECT_EQ(cells[0].cells[0].tdd, c.tdd) << nm;
    auto mib = run.rec.of(LTE_DL_DEMOD_EV_MIB);
    ASSERT_EQ(mib.size(), 1u) << nm;
    EXPECT_EQ(mib[0].n_rb, c.n_rb) << nm;
    EXPECT_EQ(mib[0].n_ports, c.ports) << nm;
    EXPECT_EQ(mib[0].phich_duration, c.phich_dur) << nm;
    EXPECT_EQ(mib[0].phich_resource, c.phich_res) << nm;
    EXPECT_EQ(mib[0].sib1_br, c.sib1_br) << nm;
    int frame = mib[0].sfn;
    EXPECT_TRUE(frame >= f0 && frame < f0 + 3) << nm << " sfn " << frame;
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
    const int sf_len = 1920 * run.v;
    int processed = 0;
    int64_t last_err = 0;
    float last_freq = 1e9f;
    for (size_t i = 0; i < sfs.size(); i++) {
        const auto &e = sfs[i];
        if (i > 0) {
            int prev = sfs[i - 1].sfn * 10 + sfs[i - 1].subframe;
            EXPECT_EQ((prev + 1) % 10240, e.sfn * 10 + e.subframe) << nm;
        }
        int64_t idx = (int64_t)((e.sfn - f0 + 1024) % 1024) * 10 + e.subframe;
        int64_t want = idx * sf_len + delay;
        bool dl = !c.tdd || e.subframe == 0 || e.subframe == 5;
        EXPECT_EQ(e.skipped, dl ? 0 : 1) << nm << " sf " << e.subframe;
        EXPECT_LE(std::llabs(e.time - want), (int64_t)run.v + 1) << nm << " sf " << e.subframe;
        last_err = e.time - want;
        if (e.skipped)
            continue;
        processed++;
        EXPECT_GT(e.snr_db, 20.0f) << nm;
        EXPECT_EQ(e.cfi, c.cfi) << nm;
        if (!c.tdd) {
            EXPECT_EQ(e.n_cce, expected_cce(c, c.cfi)) << nm;
        }
        EXPECT_EQ(e.rx_power_valid, e.subframe == 0 ? 1 : 0) << nm;
        EXPECT_LT(std::fabs(e.freq_offset_hz), 150.0f) << nm;
        last_freq = e.freq_offset_hz;
    }
    EXPECT_LT(std::fabs(last_freq), 20.0f) << nm;
    EXPECT_GT(processed, 1) << nm;
    // The timing loop has pulled the framing onto the cell.
    EXPECT_LE(std::llabs(last_err), 1) << nm;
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

INSTANTIATE_TEST_SUITE_P(Cells, DlSyncLoop,
                         ::testing::Values(LoopCase{mk(0, 1, 0, 0, 6), 0},
                                           LoopCase{mk(1, 2, 0, 0, 25), -1},
                                           LoopCase{mk(167, 4, 1, 0, 25), 1},
                                           LoopCase{mk(503, 2, 0, 1, 6), 0},
                                           LoopCase{mk(503, 1, 1, 1, 25), 1},
                                           LoopCase{mk(1, 4, 0, 0, 100), 0},
                                           LoopCase{mk(0, 2, 1, 1, 6), 1}));

} // namespace
