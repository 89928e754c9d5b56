// LDPC accelerator client against a software device: start-up and its
// failures, decoding through the device compared with the software receive
// chain, HARQ combining across retransmissions, input chains, time-outs,
// pool growth and the pool statistics.
#include "vrb_swdev.h"

#include "libcutils/job.h"
#include "libcutils/thread.h"
#include "libltephy/ldpc_dec.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_tb.h"
#include "libltephy/phy_lib.h"
#include "libltephy/vrb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <random>
#include <stdarg.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace std::chrono_literals;

std::mutex log_mutex;
std::string log_text;

void
capture_log(void *, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), format, ap);
    std::lock_guard<std::mutex> g(log_mutex);
    log_text += buf;
}

std::string
take_log()
{
    std::lock_guard<std::mutex> g(log_mutex);
    std::string s;
    s.swap(log_text);
    return s;
}

// Registers the software device with the test plug-in.
void
register_device(const VrbOps *ops)
{
    void *h = dlopen(VRB_TESTPLUG_PATH, RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    auto set = reinterpret_cast<void (*)(const VrbOps *)>(dlsym(h, "vrb_testplug_set"));
    ASSERT_NE(set, nullptr);
    set(ops);
}

VrbConfig
config(uint32_t pool_size = 1023)
{
    VrbConfig c = {};
    c.lib_path = VRB_TESTPLUG_PATH;
    c.pool_size = pool_size;
    c.log_cb = capture_log;
    c.timeout_ns = 2000000000u; // generous: decoding runs in software, also under sanitizers
    return c;
}

template <typename F>
bool
wait_for(F cond)
{
    for (int i = 0; i < 4000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

VrbInfo
info()
{
    VrbInfo i = {};
    EXPECT_EQ(vrb_get_info(&i), 0);
    return i;
}

class VrbTest : public ::testing::Test
{
  protected:
    static DsuThreadPool *pool;
    static void SetUpTestSuite()
    {
        phy_lib_init();

        DsuThreadPoolParams pp = {};
        pp.nb_threads = 3;
        snprintf(pp.name, sizeof(pp.name), "vrbprep");
        pool = dsu_thread_pool_new(&pp);
        // The workers are past their set-up before any test runs (a death
        // test's child must not end the process under a starting thread).
        dsu_threads_started_wait();
    }
    static void TearDownTestSuite()
    {
        dsu_thread_pool_free(pool);
        phy_lib_end();
    }
    void SetUp() override
    {
        swdev::reset();
        ops = swdev::table();
        register_device(&ops);
        take_log();
    }
    void TearDown() override
    {
        vrb_end();
        EXPECT_EQ(swdev::device().live_pools, 0);
        EXPECT_EQ(swdev::device().violations, 0);
        EXPECT_FALSE(vrb_is_active());
    }
    void start(uint32_t pool_size = 1023)
    {
        VrbConfig c = config(pool_size);
        ASSERT_EQ(vrb_init_client(&c), 0);
    }
    VrbOps ops;
};
DsuThreadPool *VrbTest::pool;

void
append_print(void *opaque, const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    static_cast<std::string *>(opaque)->append(buf);
}

/* ---- Start-up ---- */

TEST_F(VrbTest, StartsWithDefaultsAndCreatesFivePools)
{
    VrbConfig c = config(0);
    c.burst_size = 0;
    ASSERT_EQ(vrb_init_client(&c), 0);
    const swdev::Device &d = swdev::device();
    EXPECT_EQ(d.pci_arg, "-a0000:f7:00.1");
    EXPECT_EQ(d.token_arg, "--vfio-vf-token=6b1f0e27-93ad-4c58-b7e2-05d9c4a3f816");
    EXPECT_EQ(d.pool_names, (std::vector<std::string>{"ldpc_ops_0", "ldpc_in_0", "ldpc_out_0",
                                                      "ldpc_harq_in_0", "ldpc_harq_out_0"}));
    EXPECT_EQ(d.pool_sizes, std::vector<unsigned>(5, 4095));
    EXPECT_EQ(d.op_pool_types, std::vector<int>{3});
    // Data sizes plus RTE_MBUF_DEFAULT_BUF_SIZE.
    EXPECT_EQ(d.data_rooms, (std::vector<uint16_t>{27520, 3232, 27520, 27520}));
    const VrbInfo i = info();
    EXPECT_EQ(i.pool_size, 4095);
    EXPECT_EQ(i.burst, 64);
    EXPECT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(swdev::device().lock); // the poller registers itself
        return swdev::device().registered == 1;
    }));
    EXPECT_EQ(take_log(), "Initializing EAL with PCI address -a0000:f7:00.1 and VFIO token "
                          "--vfio-vf-token=6b1f0e27-93ad-4c58-b7e2-05d9c4a3f816\n"
                          "Populated 1 devices\n"
                          "Creating new ops pool with name ldpc_ops_0\n"
                          "Creating new mbuf pool with name ldpc_in_0\n"
                          "Creating new mbuf pool with name ldpc_out_0\n"
                          "Creating new mbuf pool with name ldpc_harq_in_0\n"
                          "Creating new mbuf pool with name ldpc_harq_out_0\n"
                          "Init succeeded\n");
    vrb_end();
    EXPECT_EQ(swdev::device().closed, 1);
}

TEST_F(VrbTest, ConfiguredAddressTokenAndDefaults)
{
    VrbConfig c = config(511);
    c.pcie_addr = "0000:31:00.0";
    c.vfio_token = "00000000-1111-2222-3333-444444444444";
    c.burst_size = 16;
    ASSERT_EQ(vrb_init_client(&c), 0);
    EXPECT_EQ(swdev::device().pci_arg, "-a0000:31:00.0");
    EXPECT_EQ(swdev::device().token_arg, "--vfio-vf-token=00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(info().burst, 16);
    vrb_end();
    // The defaults are settings of their own.
    swdev::reset();
    register_device(&ops);
    c = config(1023);
    c.default_pcie_addr = "0000:aa:00.1";
    c.default_vfio_token = "tok";
    ASSERT_EQ(vrb_init_client(&c), 0);
    EXPECT_EQ(swdev::device().pci_arg, "-a0000:aa:00.1");
    EXPECT_EQ(swdev::device().token_arg, "--vfio-vf-token=tok");
}

TEST_F(VrbTest, PoolSizeWarningOnlyOffPowerOfTwoMinusOne)
{
    const std::string warn =
            "Warning: For better performance, VRB pool size should be a power of two minus one\n";
    for (uint32_t size : {0u, 511u, 512u, 1023u}) {
        swdev::reset();
        register_device(&ops);
        take_log();
        start(size);
        EXPECT_EQ(take_log().find(warn) != std::string::npos, size == 512) << size;
        EXPECT_EQ(info().pool_size, size ? (int)size : 4095);
        vrb_end();
    }
}

// Every start-up failure: its message, then "[VRB] Device init failed" and
// exit status 1. Standard output goes to the captured standard error.
struct InitFailCase {
    const char *name;
    const char *lib;     // null: the test plug-in
    uint32_t pool_size;  // of the configuration
    int start_result;    // slot 0's result
    int fail_create;     // pool creation that fails, or -1
    bool missing_slot;   // slot 13 empty
    const char *message; // expected output (regular expression)
};

const InitFailCase init_fail_cases[] = {
        {"MissingLibrary", "/nonexistent/fecoffload.so", 1023, 1, -1, false,
         "Could not load /nonexistent/fecoffload.so \\(.*\\)\n.*\\[VRB\\] Device init failed"},
        {"NoInitExport", VRB_NOINIT_PATH, 1023, 1, -1, false,
         "Could not find fecoffload_init function in .*vrb_noinit.so\n.*\\[VRB\\] Device init "
         "failed"},
        {"PoolSizeOne", nullptr, 1, 1, -1, false,
         "\\[VRB\\] Pool size must be greater than 511\n\\[VRB\\] Device init failed\n$"},
        {"PoolSize510", nullptr, 510, 1, -1, false,
         "\\[VRB\\] Pool size must be greater than 511\n\\[VRB\\] Device init failed\n$"},
        {"MissingSlot", nullptr, 1023, 1, -1, true, "\\[VRB\\] Device init failed\n$"},
        {"DeviceStartFails", nullptr, 1023, 0, -1, false, "\\[VRB\\] Device init failed\n$"},
        {"DeviceStartOddResult", nullptr, 1023, 2, -1, false, "\\[VRB\\] Device init failed\n$"},
        {"OpsPoolFails", nullptr, 1023, 1, 0, false,
         "\\[VRB\\] Failed to create ops pool!\n\\[VRB\\] Device init failed\n$"},
        {"InPoolFails", nullptr, 1023, 1, 1, false,
         "\\[VRB\\] Failed to create mbuf pool 1!\n\\[VRB\\] Device init failed\n$"},
        {"HarqOutPoolFails", nullptr, 1023, 1, 4, false,
         "\\[VRB\\] Failed to create mbuf pool 4!\n\\[VRB\\] Device init failed\n$"},
};

class VrbInitFail : public VrbTest, public ::testing::WithParamInterface<InitFailCase>
{
};

TEST_P(VrbInitFail, PrintsAndExitsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const InitFailCase &k = GetParam();
    swdev::device().start_result = k.start_result;
    swdev::device().fail_pool_create = k.fail_create;
    VrbOps t = swdev::table();
    if (k.missing_slot)
        t.rte_bbdev_dequeue_ldpc_dec_ops = nullptr;
    register_device(&t);
    VrbConfig c = config(k.pool_size);
    c.log_cb = nullptr;
    if (k.lib)
        c.lib_path = k.lib;
    EXPECT_EXIT(
            {
                // The client's own lines only: the plug-in's start-up text
                // is logged elsewhere.
                setvbuf(stdout, nullptr, _IONBF, 0);
                dup2(2, 1);
                c.log_cb = [](void *, const char *, va_list) {};
                vrb_init(&c);
            },
            ::testing::ExitedWithCode(1), k.message);
    // The same failure in-process leaves nothing behind.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.log_cb = capture_log;
    EXPECT_EQ(vrb_init_client(&c), -1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vrb_is_active());
    EXPECT_EQ(swdev::device().live_pools, 0);
    register_device(&ops);
}

INSTANTIATE_TEST_SUITE_P(All, VrbInitFail, ::testing::ValuesIn(init_fail_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VrbTest, WithoutClientEverythingIsQuiet)
{
    vrb_end();
    int32_t rows = 3;
    std::string out;
    vrb_monitor_reset();
    vrb_monitor_print(&rows, append_print, &out);
    testing::internal::CaptureStdout();
    vrb_print_stats();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(out, "");
    VrbInfo i;
    EXPECT_EQ(vrb_get_info(&i), -1);
    EXPECT_EQ(take_log(), "");
}

/* ---- Decoding compared with the software receive chain ---- */

// Encodes @p tb (a bytes + 3) and turns the coded bits into soft values.
std::vector<int8_t>
transmit(std::vector<uint8_t> &tb, int a, int g, const NrTbDecParams &d, double amp, double sigma,
         std::mt19937 &rng)
{
    NrTbEncParams p = {};
    p.bg = d.bg;
    p.n_layers = d.n_layers;
    p.qm = d.qm;
    p.rv = d.rv;
    p.tbs_lbrm = (uint32_t)d.tbs_lbrm;
    p.max_cbg = d.max_cbg;
    p.cbg_bitmap = d.cbg_bitmap;
    std::vector<uint8_t> bits(g);
    nr_tb_enc(bits.data(), g, tb.data(), a, &p);
    std::normal_distribution<double> nd(0.0, sigma);
    std::vector<int8_t> llr(g);
    for (int i = 0; i < g; i++) {
        const double v = (bits[i] ? amp : -amp) + nd(rng);
        llr[i] = (int8_t)std::max(-128.0, std::min(127.0, std::round(v)));
    }
    return llr;
}

struct EqCase {
    int a, bg, qm;
    double rate;   // coded bits per transmission / information bits
    double sigma0; // noise of the first transmission
    int tbs_lbrm;
    int max_cbg;
    const char *name;
};

class VrbEquivalence : public VrbTest, public ::testing::WithParamInterface<EqCase>
{
};

// Four transmissions of one transport block (redundancy versions 0, 2, 3,
// 1), each decoded by the software chain and through the device with
// separate soft buffers: results, bytes, statistics and group results agree
// bit for bit. The first transmission alone cannot decode (too few coded
// bits, or too much noise), so combining is what makes the block decode.
TEST_P(VrbEquivalence, DeviceEqualsSoftwareChain)
{
    const EqCase k = GetParam();
    start();
    const int g = (int)(k.a * 8 * k.rate) / k.qm * k.qm;
    std::mt19937 rng(k.a * 7 + k.bg);
    std::vector<uint8_t> tb(k.a + 3);
    for (auto &x : tb)
        x = (uint8_t)rng();
    NrTbBlockInfo inf;
    nr_tb_get_block_info(&inf, k.a, k.bg);
    NrHarqBuf *sw = nr_harq_buf_new(0, 0);
    NrHarqBuf *hw = nr_harq_buf_new(0, 1);
    ASSERT_NE(hw->accel, nullptr);
    const size_t out_len = (size_t)std::max(inf.cb_bytes, k.a + 3);
    const int rvs[4] = {0, 2, 3, 1};
    // With groups: all, the first, the second, all.
    const uint8_t all = (uint8_t)((1u << k.max_cbg) - 1);
    const uint8_t bitmaps[4] = {all, (uint8_t)(all & 2), (uint8_t)(all & 1), all};
    int first_ok = -1;
    for (int t = 0; t < 4; t++) {
        NrTbDecParams p = {};
        p.bg = (uint8_t)k.bg;
        p.n_layers = 1;
        p.qm = (uint8_t)k.qm;
        p.rv = (uint8_t)rvs[t];
        p.tbs_lbrm = k.tbs_lbrm;
        p.new_data = t == 0;
        p.max_its = 8;
        p.pool = pool;
        p.max_cbg = (uint8_t)k.max_cbg;
        p.cbg_bitmap = k.max_cbg ? bitmaps[t] : 0;
        std::vector<uint8_t> tbc = tb;
        const std::vector<int8_t> llr = transmit(tbc, k.a, g, p, 4.0, t ? 1.5 : k.sigma0, rng);
        const LlrSegment segs[2] = {{llr.data(), g / 3}, {llr.data() + g / 3, g - g / 3}};
        std::vector<uint8_t> out_sw(out_len, 0xAA), out_hw(out_len, 0x55);
        LteHarqResult st_sw = {}, st_hw = {};
        uint8_t cbg_sw = 0xEE, cbg_hw = 0xDD;
        const int r_sw = nr_tb_dec(sw, out_sw.data(), k.a, segs, g, &p, &st_sw, &cbg_sw);
        const int r_hw = nr_tb_dec(hw, out_hw.data(), k.a, segs, g, &p, &st_hw, &cbg_hw);
        EXPECT_EQ(r_hw, r_sw) << "transmission " << t;
        const size_t cmp = inf.C == 1 ? (size_t)inf.cb_bytes : (size_t)inf.C * (inf.cb_bytes - 3);
        EXPECT_TRUE(std::equal(out_sw.begin(), out_sw.begin() + (long)cmp, out_hw.begin()))
                << "transmission " << t;
        if (k.max_cbg) {
            EXPECT_EQ(cbg_hw, cbg_sw) << "transmission " << t;
        } else {
            // (With groups the software chain also re-decodes, and counts, the
            // blocks a transmission does not carry.)
            EXPECT_EQ(st_hw.count, st_sw.count);
            EXPECT_EQ(st_hw.total_its, st_sw.total_its);
            EXPECT_EQ(st_hw.min_its, st_sw.min_its);
            EXPECT_EQ(st_hw.max_its, st_sw.max_its);
        }
        if (t == 0) {
            EXPECT_NE(r_sw, 0);
        }
        if (r_sw == 0 && first_ok < 0)
            first_ok = t;
        if (t > 0) {
            EXPECT_TRUE(swdev::device().last_flags & VRB_LDPC_HQ_COMBINE_IN_ENABLE);
        }
    }
    EXPECT_GT(first_ok, 0) << "combining should make the block decode";
    nr_harq_buf_unref(sw);
    nr_harq_buf_unref(hw);
    const VrbInfo i = info();
    for (int grp = 0; grp < VRB_GROUPS; grp++)
        EXPECT_EQ(i.allocated[grp], 0) << grp;
}

INSTANTIATE_TEST_SUITE_P(
        All, VrbEquivalence,
        ::testing::Values(EqCase{100, 1, 2, 1.25, 6.0, 0, 0, "Bg2Crc16SingleBlock"},
                          EqCase{1000, 0, 2, 0.6, 1.5, 0, 0, "Bg1Crc24ASingleBlock"},
                          EqCase{3000, 0, 4, 0.6, 1.5, 0, 0, "Bg1ThreeBlocks"},
                          EqCase{3000, 0, 4, 0.6, 1.5, 3000 * 8, 0, "Bg1LimitedBuffer"},
                          EqCase{2002, 1, 6, 1.25, 6.0, 0, 0, "Bg2FiveBlocks64Qam"},
                          EqCase{3000, 0, 4, 0.8, 1.5, 0, 2, "Bg1CodeBlockGroups"}),
        [](const auto &i) { return std::string(i.param.name); });

// A code-block-group retransmission that carries no block hands nothing to
// the device and reports what the blocks decoded before, as the software
// chain's re-decode of its soft buffers does.
TEST_F(VrbTest, RetransmissionWithoutCarriedBlocksHandsNothingOver)
{
    start();
    const int a = 5002, g = 100000;
    std::mt19937 rng(5);
    std::vector<uint8_t> tb(a + 3);
    for (auto &x : tb)
        x = (uint8_t)rng();
    NrHarqBuf *sw = nr_harq_buf_new(0, 0), *hw = nr_harq_buf_new(0, 1);
    NrTbDecParams p = {};
    p.bg = 0;
    p.n_layers = 1;
    p.qm = 2;
    p.max_its = 8;
    p.pool = pool;
    p.max_cbg = 2;
    p.cbg_bitmap = 3;
    p.new_data = 1;
    std::vector<uint8_t> tbc = tb;
    const std::vector<int8_t> llr = transmit(tbc, a, g, p, 8.0, 1.0, rng);
    const LlrSegment seg = {llr.data(), g};
    std::vector<uint8_t> o1(a + 3), o2(a + 3);
    LteHarqResult s1 = {}, s2 = {};
    ASSERT_EQ(nr_tb_dec(sw, o1.data(), a, &seg, g, &p, &s1, nullptr), 0);
    ASSERT_EQ(nr_tb_dec(hw, o2.data(), a, &seg, g, &p, &s2, nullptr), 0);
    const int processed = swdev::device().processed;
    p.new_data = 0;
    p.cbg_bitmap = 0;
    std::fill(o2.begin(), o2.end(), 0);
    uint8_t cbg_sw = 0, cbg_hw = 0;
    EXPECT_EQ(nr_tb_dec(hw, o2.data(), a, &seg, 0, &p, &s2, &cbg_hw),
              nr_tb_dec(sw, o1.data(), a, &seg, 0, &p, &s1, &cbg_sw));
    EXPECT_EQ(cbg_hw, cbg_sw);
    EXPECT_TRUE(std::equal(tbc.begin(), tbc.end(), o2.begin()));
    EXPECT_EQ(swdev::device().processed, processed);
    EXPECT_EQ(info().timeouts, 0);
    nr_harq_buf_unref(sw);
    nr_harq_buf_unref(hw);
}

// A group larger than the burst goes to the device over several enqueue
// and dequeue calls, on the calling thread alone when there is no pool.
TEST_F(VrbTest, GroupLargerThanBurst)
{
    VrbConfig c = config();
    c.burst_size = 2;
    ASSERT_EQ(vrb_init_client(&c), 0);
    const int a = 5002, g = 100000;
    std::mt19937 rng(11);
    std::vector<uint8_t> tb(a + 3);
    for (auto &x : tb)
        x = (uint8_t)rng();
    NrHarqBuf *hw = nr_harq_buf_new(1, 1);
    NrTbDecParams p = {};
    p.n_layers = 1;
    p.qm = 2;
    p.max_its = 8;
    p.new_data = 1;
    const std::vector<int8_t> llr = transmit(tb, a, g, p, 8.0, 1.0, rng);
    const LlrSegment seg = {llr.data(), g};
    std::vector<uint8_t> o(a + 3);
    LteHarqResult s = {};
    EXPECT_EQ(nr_tb_dec(hw, o.data(), a, &seg, g, &p, &s, nullptr), 0);
    EXPECT_EQ(o, tb);
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(swdev::device().processed, 5);
    // Received: the storage goes back at once.
    nr_harq_buf_done(hw);
    EXPECT_EQ(info().allocated[0], 0);
    nr_harq_buf_unref(hw);
}

/* ---- Single code blocks: flags, signs, chains, status ---- */

class VrbSingle : public VrbTest
{
  protected:
    void SetUp() override
    {
        VrbTest::SetUp();
        start();
        p = vrb_harq_proc_new();
        ASSERT_EQ(vrb_alloc_dec_op_group(p, 1), 1);
    }
    void TearDown() override
    {
        vrb_harq_proc_release(p, 1);
        vrb_harq_proc_delete(&p);
        EXPECT_EQ(p, nullptr);
        VrbTest::TearDown();
    }
    // BG1, Zc 384: K' = 8448 bits with no filler; the CRC always fails.
    int dec(const std::vector<int8_t> &llr, int e, int crc_kind, int offset = 0)
    {
        const LlrSegment seg[2] = {
                {llr.data(), (int)llr.size() / 2},
                {llr.data() + llr.size() / 2, (int)llr.size() - (int)llr.size() / 2}};
        LteHarqResult st = {};
        out.assign(1056, 0);
        return vrb_dec_cb(seg, offset, e, out.data(), 1056, 0, 384, 1, 0, 66 * 384, 3, 0, p, &st,
                          crc_kind);
    }
    VrbHarqProc *p = nullptr;
    std::vector<uint8_t> out;
};

TEST_F(VrbSingle, SoftBitsReachTheDeviceNegatedAcrossSegments)
{
    std::vector<int8_t> llr(1000);
    for (size_t i = 0; i < llr.size(); i++)
        llr[i] = (int8_t)(i * 37);
    llr[498] = 127;
    llr[499] = 0;
    llr[500] = -128;
    dec(llr, 600, VRB_CRC_24A, 100);
    const std::vector<int8_t> &in = swdev::device().last_input;
    ASSERT_EQ(in.size(), 600u);
    EXPECT_EQ(in[398], -127);
    EXPECT_EQ(in[399], 0);
    EXPECT_EQ(in[400], -128);
    for (int i = 0; i < 600; i++)
        ASSERT_EQ((uint8_t)in[i], (uint8_t)(0u - (uint8_t)llr[100 + i])) << i;
    // Flags of a first transmission with a CRC-24A check.
    EXPECT_EQ(swdev::device().last_flags, 0x1u | 0x840u | 0x2000u);
}

TEST_F(VrbSingle, InputChainGrowsOnceAndStays)
{
    std::vector<int8_t> llr(30000, 5);
    dec(llr, 25344, VRB_CRC_24A);
    EXPECT_EQ(swdev::device().last_seg_lens, std::vector<int>{25344});
    EXPECT_EQ(info().allocated[1], 1);
    dec(llr, 25345, VRB_CRC_24A);
    EXPECT_EQ(swdev::device().last_seg_lens, (std::vector<int>{25344, 1}));
    EXPECT_EQ(info().allocated[1], 2);
    // The second segment is reused, and stays linked for a short block.
    dec(llr, 25345, VRB_CRC_24A);
    EXPECT_EQ(info().allocated[1], 2);
    dec(llr, 100, VRB_CRC_24A);
    EXPECT_EQ(swdev::device().last_seg_lens, (std::vector<int>{100, 0}));
    EXPECT_EQ(info().allocated[1], 2);
    // Retransmissions carry the previous HARQ output as input.
    EXPECT_TRUE(swdev::device().last_flags & VRB_LDPC_HQ_COMBINE_IN_ENABLE);
    EXPECT_GT(swdev::device().last_harq_in_len, 0u);
}

TEST_F(VrbSingle, StatusBitsByCrcKind)
{
    std::vector<int8_t> llr(2000, 20);
    swdev::device().force_status = 1 << VRB_BBDEV_SYNDROME_ERROR;
    EXPECT_EQ(dec(llr, 2000, VRB_CRC_16), -8);
    EXPECT_EQ(swdev::device().last_flags & 0xF, 0x8u);
    EXPECT_EQ(dec(llr, 2000, VRB_CRC_24A), 0);
    EXPECT_EQ(dec(llr, 2000, VRB_CRC_24B), -1) << "hard output of the wrong length";
    EXPECT_EQ(swdev::device().last_flags & 0xF, 0x6u);
    swdev::device().force_status = 1 << VRB_BBDEV_CRC_ERROR | 1 << VRB_BBDEV_SYNDROME_ERROR;
    EXPECT_EQ(dec(llr, 2000, VRB_CRC_24A), -4);
    EXPECT_EQ(dec(llr, 2000, VRB_CRC_16), -12);
}

TEST_F(VrbSingle, PartialEnqueuesAreRetried)
{
    swdev::device().accept_max = 0;
    std::vector<int8_t> llr(2000, 20);
    // The device takes the operation once the client has been refused, and
    // so has to try again.
    std::thread t([] {
        const bool refused = wait_for([] {
            std::lock_guard<std::mutex> g(swdev::device().lock);
            return swdev::device().partial_enqueues > 0;
        });
        std::lock_guard<std::mutex> g(swdev::device().lock);
        EXPECT_TRUE(refused) << "the client never tried to enqueue";
        swdev::device().accept_max = 1;
    });
    dec(llr, 2000, VRB_CRC_24A);
    t.join();
    EXPECT_GT(swdev::device().partial_enqueues, 0);
    EXPECT_EQ(swdev::device().processed, 1);
}

/* ---- Time-outs ---- */

// A decode the device does not finish in time fails; its buffers stay out
// of use until the device returns them, while the HARQ process goes on with
// fresh ones.
TEST_F(VrbTest, TimedOutBuffersAreHeldUntilReturned)
{
    // Long enough for the decodes that must succeed on a loaded machine
    // (2 CPUs, sanitizers, the device's thread waiting its turn for a
    // processor), short enough to wait out once.
    VrbConfig c = config();
    c.timeout_ns = 2000000000;
    ASSERT_EQ(vrb_init_client(&c), 0);
    take_log();
    VrbHarqProc *p = vrb_harq_proc_new();
    ASSERT_EQ(vrb_alloc_dec_op_group(p, 1), 1);
    std::vector<int8_t> llr(3000, 9);
    const LlrSegment seg = {llr.data(), 3000};
    std::vector<uint8_t> out(1056);
    LteHarqResult st = {};
    const auto dec = [&] {
        return vrb_dec_cb(&seg, 0, 3000, out.data(), 1056, 0, 384, 2, 0, 66 * 384, 3, 0, p, &st,
                          VRB_CRC_24A);
    };
    ASSERT_NE(dec(), -1); // HARQ state exists now
    swdev::device().hold = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dec(), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2000ms);
    EXPECT_EQ(take_log(), "Timeout happened (timeout after 2000000000ns)\n");
    VrbInfo i = info();
    EXPECT_EQ(i.timeouts, 1);
    EXPECT_EQ(i.timeouts_freed, 0);
    EXPECT_EQ(i.quarantined, 1);
    // Held plus the replacements.
    EXPECT_EQ(i.allocated[0], 2);
    EXPECT_EQ(i.allocated[1], 2);
    VrbDecOp *held;
    {
        // The poller handed it over; no completion orders that before us.
        std::lock_guard<std::mutex> g(swdev::device().lock);
        held = swdev::device().held_ops.at(0);
    }
    swdev::device().hold = false;
    // The process decodes again with other buffers and no HARQ input.
    ASSERT_NE(dec(), -1);
    EXPECT_FALSE(swdev::device().last_flags & VRB_LDPC_HQ_COMBINE_IN_ENABLE);
    EXPECT_FALSE(swdev::is_free(held->ldpc_dec.input.data));
    swdev::release_held();
    ASSERT_TRUE(wait_for([] { return info().timeouts_freed == 1; }));
    i = info();
    EXPECT_EQ(i.quarantined, 0);
    EXPECT_EQ(i.allocated[0], 1);
    EXPECT_EQ(i.allocated[4], 1);
    vrb_print_stats();
    EXPECT_NE(take_log().find("Number of timeouts = 1 (1 freed)\n"), std::string::npos);
    vrb_harq_proc_release(p, 1);
    vrb_harq_proc_delete(&p);
    for (int g = 0; g < VRB_GROUPS; g++)
        EXPECT_EQ(info().allocated[g], 0);
}

TEST_F(VrbTest, GroupTimeOutFailsEveryBlock)
{
    VrbConfig c = config();
    c.timeout_ns = 20000000;
    ASSERT_EQ(vrb_init_client(&c), 0);
    const int a = 5002, g = 20000;
    std::mt19937 rng(9);
    std::vector<uint8_t> tb(a + 3);
    NrTbBlockInfo inf;
    nr_tb_get_block_info(&inf, a, 0);
    NrHarqBuf *hw = nr_harq_buf_new(0, 1);
    NrTbDecParams p = {};
    p.n_layers = 1;
    p.qm = 2;
    p.max_its = 8;
    p.pool = pool;
    p.new_data = 1;
    const std::vector<int8_t> llr = transmit(tb, a, g, p, 8.0, 1.0, rng);
    const LlrSegment seg = {llr.data(), g};
    std::vector<uint8_t> o(a + 3);
    LteHarqResult s = {};
    swdev::device().hold = true;
    EXPECT_EQ(nr_tb_dec(hw, o.data(), a, &seg, g, &p, &s, nullptr), -inf.C);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(info().timeouts, 1);
    EXPECT_EQ(info().quarantined, inf.C);
    // Released storage does not touch the held buffers.
    nr_harq_buf_release(hw);
    EXPECT_EQ(info().allocated[0], inf.C);
    swdev::device().hold = false;
    swdev::release_held();
    ASSERT_TRUE(wait_for([] { return info().timeouts_freed == 1; }));
    EXPECT_EQ(info().allocated[0], 0);
    nr_harq_buf_unref(hw);
}

/* ---- Pools ---- */

TEST_F(VrbTest, ExhaustedGroupGrowsByOnePoolAtATime)
{
    start(511);
    swdev::device().create_delay_ms = 30;
    VrbHarqProc *p1 = vrb_harq_proc_new(), *p2 = vrb_harq_proc_new();
    ASSERT_EQ(vrb_alloc_dec_op_group(p1, 400), 400);
    const int creates = swdev::device().creates;
    // The first group that runs dry is harq_in: one growth, however often
    // the request fails meanwhile.
    EXPECT_EQ(vrb_alloc_dec_op_group(p2, 400), 0);
    EXPECT_EQ(vrb_alloc_dec_op_group(p2, 400), 0);
    VrbInfo i = info();
    for (int g = 0; g < VRB_GROUPS; g++)
        EXPECT_EQ(i.allocated[g], 400) << g;
    ASSERT_TRUE(wait_for([] { return info().growing == 0; }));
    EXPECT_EQ(swdev::device().creates, creates + 1);
    EXPECT_EQ(swdev::device().pool_names.back(), "ldpc_harq_in_1");
    // Each retry gets one group further.
    int tries = 0;
    while (vrb_alloc_dec_op_group(p2, 400) == 0 && tries++ < 10)
        ASSERT_TRUE(wait_for([] { return info().growing == 0; }));
    EXPECT_EQ(tries, 4);
    i = info();
    for (int g = 0; g < VRB_GROUPS; g++) {
        EXPECT_EQ(i.n_pools[g], 2) << g;
        EXPECT_EQ(i.allocated[g], 800) << g;
    }
    const std::vector<std::string> &names = swdev::device().pool_names;
    EXPECT_NE(std::find(names.begin(), names.end(), "ldpc_in_1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "ldpc_ops_1"), names.end());
    EXPECT_EQ(swdev::device().data_rooms,
              (std::vector<uint16_t>{27520, 3232, 27520, 27520, 27520, 27520, 27520, 3232}));
    vrb_harq_proc_release(p1, 400);
    vrb_harq_proc_release(p2, 400);
    vrb_harq_proc_delete(&p1);
    vrb_harq_proc_delete(&p2);
}

TEST_F(VrbTest, FailedGrowthAddsNothingAndIsRetried)
{
    start(511);
    VrbHarqProc *p1 = vrb_harq_proc_new(), *p2 = vrb_harq_proc_new();
    ASSERT_EQ(vrb_alloc_dec_op_group(p1, 400), 400);
    swdev::device().fail_pool_create = swdev::device().creates;
    EXPECT_EQ(vrb_alloc_dec_op_group(p2, 400), 0);
    ASSERT_TRUE(wait_for([] { return info().growing == 0; }));
    EXPECT_EQ(info().n_pools[3], 1);
    EXPECT_EQ(vrb_alloc_dec_op_group(p2, 400), 0);
    ASSERT_TRUE(wait_for([] { return info().growing == 0; }));
    EXPECT_EQ(info().n_pools[3], 2);
    vrb_harq_proc_release(p1, 400);
    vrb_harq_proc_delete(&p1);
    vrb_harq_proc_delete(&p2);
}

/* ---- Statistics ---- */

const std::string header =
        "\n- Pool ------- OPS -----  ------ IN -----  ----- OUT -----  --- HARQ IN ---  --- "
        "HARQ OUT --  --- TOs ---\n"
        "           MAX  N / SIZE    MAX  N / SIZE    MAX  N / SIZE    MAX  N / SIZE    MAX  N / "
        "SIZE      N /   F \n";

TEST_F(VrbTest, MonitorRowsAndSummary)
{
    start();
    VrbHarqProc *p = vrb_harq_proc_new();
    ASSERT_EQ(vrb_alloc_dec_op_group(p, 3), 3);
    vrb_monitor_reset();
    // Decoding makes the poller run, and sample.
    std::vector<int8_t> llr(100, 3);
    const LlrSegment seg = {llr.data(), 100};
    std::vector<uint8_t> out(1056);
    LteHarqResult st = {};
    // The decode returns once the poller has dequeued it. The poller samples
    // at the top of each pass, and the pass that dequeued began after the
    // enqueue, so this interval holds a sample of the 3 allocations; then it
    // sleeps on its message list until the next batch and samples no more.
    vrb_dec_cb(&seg, 0, 100, out.data(), 1056, 0, 384, 2, 0, 66 * 384, 3, 0, p, &st, VRB_CRC_24A);
    int32_t rows = 0;
    std::string text;
    vrb_monitor_print(&rows, append_print, &text);
    const std::string row3 = "             3  1 / 1023      3  1 / 1023      3  1 / 1023      3  "
                             "1 / 1023      3  1 / 1023      0 /   0\n";
    const std::string row0 = "             0  1 / 1023      0  1 / 1023      0  1 / 1023      0  "
                             "1 / 1023      0  1 / 1023      0 /   0\n";
    EXPECT_EQ(text, header + row3);
    EXPECT_EQ(rows, 1);
    // Periods without samples print 0; the header comes back on the 11th row.
    for (int r = 2; r <= 11; r++) {
        text.clear();
        vrb_monitor_print(&rows, append_print, &text);
        EXPECT_EQ(text, r == 11 ? header + row0 : row0) << r;
    }
    EXPECT_EQ(rows, 1);
    take_log();
    vrb_print_stats();
    EXPECT_EQ(take_log(), "Max number of allocated blocks in pools: ops=3, in=3, out=3, "
                          "harq_in=3, harq_out=3\n");
    vrb_harq_proc_release(p, 3);
    vrb_harq_proc_delete(&p);
}

TEST(VrbAllocStats, AddAndFold)
{
    VrbAllocStats a = {}, b = {}, t = {};
    for (int v : {4, -2, 9})
        vrb_alloc_stats_add(&a, v);
    EXPECT_EQ(a.min, -2);
    EXPECT_EQ(a.max, 9);
    EXPECT_EQ(a.sum, 11);
    EXPECT_EQ(a.sum_sq, 16 + 4 + 81);
    EXPECT_EQ(a.count, 3);
    vrb_alloc_stats_fold(&t, &b); // empty into empty
    EXPECT_EQ(t.count, 0);
    vrb_alloc_stats_fold(&t, &a);
    EXPECT_EQ(t.min, -2);
    EXPECT_EQ(t.count, 3);
    vrb_alloc_stats_add(&b, 100);
    vrb_alloc_stats_fold(&t, &b);
    EXPECT_EQ(t.max, 100);
    EXPECT_EQ(t.min, -2);
    EXPECT_EQ(t.sum, 111);
    EXPECT_EQ(t.sum_sq, 101 + 10000);
    EXPECT_EQ(t.count, 4);
}

} // namespace
