// The downlink synchronisation receiver on a signal made here from the
// formulas of TS 36.211 / 36.212 (PSS, SSS, CRS of port 0, PBCH with its
// CRC, tail-biting convolutional code, sub-block interleaver, rate matching,
// scrambling and QPSK; OFDM by a direct inverse DFT), with nothing of the
// library's transmit side.
#include "dlsync_fixture.h"

#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>

namespace
{

using namespace dlsync_test;

// TS 36.212 5.1.3.1: tail-biting code, generators 133, 171, 165 (octal).
std::vector<int>
conv_encode(const std::vector<int> &c, int stream)
{
    const int g[3] = {0133, 0171, 0165};
    const int k = (int)c.size();
    std::vector<int> d(k);
    for (int i = 0; i < k; i++) {
        int v = 0;
        for (int j = 0; j <= 6; j++)
            if ((g[stream] >> (6 - j)) & 1)
                v ^= c[((i - j) % k + k) % k];
        d[i] = v;
    }
    return d;
}

// TS 36.212 5.1.4.2: sub-block interleaving of each stream, bit collection
// and selection of E bits (dummy bits skipped).
std::vector<int>
rate_match(const std::vector<int> &c, int e)
{
    const int k = (int)c.size(), cols = 32, rows = (k + cols - 1) / cols, nd = rows * cols - k;
    std::vector<int> w;
    for (int s = 0; s < 3; s++) {
        std::vector<int> d = conv_encode(c, s), y(rows * cols, -1);
        for (int i = 0; i < k; i++)
            y[nd + i] = d[i];
        for (int col = 0; col < cols; col++)
            for (int r = 0; r < rows; r++)
                w.push_back(y[r * cols + dl_ref::CONV_PERM[col]]);
    }
    std::vector<int> out;
    for (size_t j = 0; (int)out.size() < e; j = (j + 1) % w.size())
        if (w[j] >= 0)
            out.push_back(w[j]);
    return out;
}

struct RefCell {
    int pci;
    int phich_dur, phich_res;
    int f0;
};

// 6 RBs, FDD, normal CP, one port, at 1.92 MHz: n_sf subframes from
// frame f0, subframe 0.
std::vector<Cx>
make_signal(const RefCell &rc, int n_sf)
{
    const int n_rb = 6, n_sc = 72, n_fft = 128;
    std::vector<Cx> out;
    // PBCH bits of each 40 ms period: MIB, CRC, coding, scrambling.
    auto pbch_bits = [&](int frame) {
        uint32_t w = (uint32_t)rc.phich_dur << 28 | (uint32_t)rc.phich_res << 26 |
                     (uint32_t)((frame >> 2) & 0xFF) << 18;
        std::vector<int> a;
        for (int i = 0; i < 24; i++)
            a.push_back((int)(w >> (31 - i)) & 1);
        uint32_t crc = dl_ref::crc16(a);
        for (int i = 0; i < 16; i++)
            a.push_back((int)(crc >> (15 - i)) & 1);
        std::vector<int> e = rate_match(a, 1920);
        std::vector<uint8_t> c = dl_ref::gold((uint32_t)rc.pci, 1920);
        for (int i = 0; i < 1920; i++)
            e[i] ^= c[i];
        return e;
    };
    for (int t = 0; t < n_sf; t++) {
        int frame = rc.f0 + t / 10, sf = t % 10;
        std::vector<int> bits;
        if (sf == 0)
            bits = pbch_bits(frame);
        int q = 0; // PBCH symbol index within the frame's block
        for (int l = 0; l < 14; l++) {
            int ns = 2 * sf + l / 7, ls = l % 7;
            std::vector<Cx> grid(n_sc, Cx(0, 0));
            std::vector<bool> used(n_sc, false);
            if (ls == 0 || ls == 4)
                for (auto &kv : dl_ref::crs(0, ns, ls, n_rb, rc.pci, false)) {
                    grid[kv.first] = kv.second;
                    used[kv.first] = true;
                }
            if ((sf == 0 || sf == 5) && (ls == 5 || ls == 6) && l < 7) {
                std::vector<Cx> d;
                if (ls == 6) {
                    d = dl_ref::pss(rc.pci % 3);
                } else {
                    for (double v : dl_ref::sss(rc.pci, sf))
                        d.push_back(Cx(v, 0));
                }
                for (int n = 0; n < 62; n++)
                    grid[n - 31 + n_sc / 2] = d[n];
            }
            if (sf == 0 && ns == 1 && ls < 4) {
                int block = frame & 3;
                for (int k = 0; k < n_sc; k++) {
                    // REs of the CRS of four ports are left out.
                    if (ls < 2 && k % 3 == rc.pci % 3)
                        continue;
                    int i = 480 * block + 2 * q++;
                    grid[k] = Cx(1 - 2 * bits[i], 1 - 2 * bits[i + 1]) * M_SQRT1_2;
                }
            }
            int cp = ls == 0 ? 10 : 9;
            for (int n = -cp; n < n_fft; n++) {
                Cx x(0, 0);
                for (int k = 0; k < n_sc; k++) {
                    if (grid[k] == Cx(0, 0))
                        continue;
                    int f = k < n_sc / 2 ? k - n_sc / 2 : k - n_sc / 2 + 1;
                    x += grid[k] * std::polar(1.0, 2 * M_PI * f * n / n_fft);
                }
                out.push_back(x / std::sqrt((double)n_fft));
            }
        }
    }
    return out;
}

TEST(DlSyncReference, LocksOnASignalBuiltFromTheStandardsFormulas)
{
    phy_lib_init();
    for (const RefCell &rc : {RefCell{301, 0, 2, 200}, RefCell{2, 1, 3, 1021}}) {
        std::vector<Cx> x = make_signal(rc, 30);
        ASSERT_EQ(x.size(), 30u * 1920);
        Impair imp;
        imp.delay = 555;
        imp.freq_hz = -1234;
        auto rx = receive({x}, 1, 1.92e6, imp);
        Recorder rec;
        LteDlDemodConfig cfg;
        lte_dl_demod_config_init(&cfg);
        cfg.sample_rate = 1920000;
        cfg.rate_factor = 1;
        cfg.n_rx = 1;
        cfg.opaque = &rec;
        cfg.event_cb = Recorder::cb;
        DemodPtr d(lte_dl_demod_init(&cfg));
        ASSERT_NE(d, nullptr);
        rec.rx = d.get();
        feed(d.get(), rx, 0, rx[0].size(), 960);
        auto mib = rec.of(LTE_DL_DEMOD_EV_MIB);
        ASSERT_EQ(mib.size(), 1u) << rc.pci;
        EXPECT_EQ(mib[0].n_rb, 6);
        EXPECT_EQ(mib[0].n_ports, 1);
        EXPECT_EQ(mib[0].phich_duration, rc.phich_dur);
        EXPECT_EQ(mib[0].phich_resource, rc.phich_res);
        EXPECT_TRUE(mib[0].sfn == rc.f0 || mib[0].sfn == (rc.f0 + 1) % 1024) << mib[0].sfn;
        int pci = -1;
        EXPECT_EQ(lte_dl_demod_get_lock(d.get(), &pci, nullptr), 1);
        EXPECT_EQ(pci, rc.pci);
        auto cells = rec.of(LTE_DL_DEMOD_EV_CELLS);
        ASSERT_FALSE(cells.empty());
        EXPECT_NEAR(cells[0].freq_offset_hz, -1234.0, 300.0);
        auto sfs = rec.of(LTE_DL_DEMOD_EV_SUBFRAME);
        ASSERT_GE(sfs.size(), 5u);
        for (const auto &e : sfs) {
            int64_t idx = (int64_t)((e.sfn - rc.f0 + 1024) % 1024) * 10 + e.subframe;
            EXPECT_LE(std::llabs(e.time - (idx * 1920 + imp.delay)), 2)
                    << e.sfn << " " << e.subframe;
            EXPECT_EQ(e.skipped, 0);
            EXPECT_GT(e.snr_db, 20.0f);
            if (e.subframe == 0) {
                // Port 0's reference symbols 0, 4, 7, 11 hold 12 unit REs
                // each, symbol 7 also 48 PBCH REs: 96 x N / (4 N_RB N^2)
                // with the 1/sqrt(N) of the signal built here.
                EXPECT_EQ(e.rx_power_valid, 1);
                EXPECT_NEAR(e.rx_power_db, 10 * std::log10(96.0 / (4 * 6 * 128)), 0.3);
            }
        }
        EXPECT_NEAR(sfs.back().freq_offset_hz, -1234.0, 30.0);
    }
    phy_lib_end();
}

} // namespace
