// The downlink Doppler pre-compensation on the samples: an LTE carrier
// modulated twice, once with a per-subframe frequency shift, and the two
// streams compared with numpy; and the engine's subframe start handing the
// satellite's pre-compensation to the modulator.
#include "test_util.h"

#include "libcutils/job.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_output.h"

#include <gtest/gtest.h>
#include <math.h>
#include <mutex>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Capture {
    std::mutex lock;
    std::vector<CFloat> smp;
    int64_t first_ts = -1;
};

void
capture_write(void *opaque, const CFloat *const *smp, int count, int64_t ts, int)
{
    Capture *c = static_cast<Capture *>(opaque);
    std::lock_guard<std::mutex> g(c->lock);
    if (c->first_ts < 0)
        c->first_ts = ts;
    const size_t at = (size_t)(ts - c->first_ts);
    if (c->smp.size() < at + (size_t)count)
        c->smp.resize(at + (size_t)count, CFloat{0, 0});
    for (int i = 0; i < count; i++)
        c->smp[at + i] = smp ? smp[0][i] : CFloat{0, 0};
}

// n_sf subframes of a 25-RB carrier; subframe k shifted by shifts[k] Hz.
std::vector<CFloat>
modulate(const std::vector<float> &shifts, int *fs_out)
{
    DsuThreadPoolParams pp{};
    pp.nb_threads = 1;
    snprintf(pp.name, sizeof(pp.name), "ntnshift");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    Capture cap;
    LteOutputConfig oc{};
    oc.rate_mult = 4;
    oc.sample_rate = 4 * 1920000;
    oc.n_ant = 1;
    oc.n_subband = 1;
    oc.pool = pool;
    oc.write = capture_write;
    oc.opaque = &cap;
    LteOutput *out = lte_output_init1(&oc);
    EXPECT_NE(out, nullptr);
    LteDlModConfig cfg;
    lte_dl_mod_config_init(&cfg);
    cfg.n_rb_dl = 25;
    cfg.n_id_cell = 17;
    LteDlMod *mod = lte_dl_mod_init(out, &cfg);
    EXPECT_NE(mod, nullptr);
    int64_t ts = 0;
    for (size_t k = 0; k < shifts.size(); k++) {
        LteDlSubframeDesc d{};
        d.frame = (uint16_t)(k / 10);
        d.subframe = (uint8_t)(k % 10);
        d.n_symb_cch = 2;
        d.force_pbch = k == 0;
        d.freq_offset = shifts[k];
        lte_dl_mod_subframe(mod, &d);
        lte_output_set_timestamp(out, ts);
        lte_output_subframe(out);
        ts += oc.sample_rate / 1000;
    }
    lte_output_wait(out);
    lte_dl_mod_end(mod);
    lte_output_end(out);
    dsu_thread_pool_free(pool);
    *fs_out = oc.sample_rate;
    return cap.smp;
}

std::string
save(const std::vector<CFloat> &v, const char *tag)
{
    std::string p = std::string("/tmp/ntn_dl_") + tag + "_" + std::to_string(getpid()) + ".bin";
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(v.data(), sizeof(CFloat), v.size(), f);
    fclose(f);
    return p;
}

} // namespace

// A LEO pass moves the pre-compensation every subframe, through zero and
// beyond one sub-carrier: the shifted carrier is the plain one turned by a
// phase that never jumps, at each subframe's frequency.
TEST(NtnDlShift, PhaseContinuousShiftAgainstNumpy)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 not available";
    phy_lib_init();
    const std::vector<float> shifts = {0.0f,    1500.5f, -2300.0f, 24000.0f, 24010.0f, -48000.f,
                                       100.25f, 7000.0f, 7000.0f,  -333.0f,  15000.0f, -15000.0f};
    int fs = 0;
    const std::vector<CFloat> plain = modulate(std::vector<float>(shifts.size(), 0.0f), &fs);
    const std::vector<CFloat> moved = modulate(shifts, &fs);
    phy_lib_end();
    ASSERT_GE(plain.size(), (size_t)(fs / 1000) * (shifts.size() - 1));
    ASSERT_EQ(plain.size(), moved.size());
    const std::string a = save(plain, "plain"), b = save(moved, "moved");
    std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/ntn_dl_shift_check.py " + a + " " +
                      b + " " + std::to_string(fs) + " " + std::to_string(fs / 1000);
    for (float f : shifts)
        cmd += " " + std::to_string(f);
    const std::string ans = norvex_test::run_command(cmd);
    unlink(a.c_str());
    unlink(b.c_str());
    if (ans.rfind("skip", 0) == 0)
        GTEST_SKIP() << ans;
    ASSERT_EQ(ans.rfind("ok ", 0), 0u) << ans;
    double rel = 1, df = 1e9;
    ASSERT_EQ(sscanf(ans.c_str() + 3, "%lf %lf", &rel, &df), 2) << ans;
    EXPECT_LT(rel, 2e-3) << ans;
    EXPECT_LT(df, 1.0) << ans;
    // Not a trivial pass: the two streams differ.
    double diff = 0;
    for (size_t i = 0; i < plain.size(); i++)
        diff = fmax(diff, fabs(plain[i].re - moved[i].re) + fabs(plain[i].im - moved[i].im));
    EXPECT_GT(diff, 1e-3);
}
