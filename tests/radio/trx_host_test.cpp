// Radio-driver host against the loopback and dummy drivers of build/bin.
#include "host/trx_host.h"

#include "common/json_parse.h"
#include "libcutils/alloc.h"
#include "radio/trx.h"

#include <cmath>
#include <complex>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <vector>

namespace
{

const std::string bin_dir = NORVEX_BIN_DIR;
const std::string prog = bin_dir + "/norvex-test";

using Cx = std::complex<float>;

// One driver loaded from a configuration text, with its start parameters.
struct Host {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};
    std::vector<TrxHostEvent> events;

    static void on_event(void *opaque, TrxHostEvent *ev)
    {
        static_cast<Host *>(opaque)->events.push_back(*ev);
    }

    bool load(const std::string &json, const char *name = "loopback", const char *path = nullptr,
              const std::string &program = prog)
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, json.c_str(), "radio.cfg", 1, 1);
        if (!cfg)
            return false;
        TrxLoadRequest req{};
        req.prog_path = program.c_str();
        req.name = name;
        req.path = path;
        req.event_cb = on_event;
        req.event_opaque = this;
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        return s != nullptr;
    }

    // Ports of (tx, rx) channels, all at @p rate Hz.
    int setup(std::vector<std::pair<int, int>> ports, int rate = 1920000, bool start = true)
    {
        int tx = 0, rx = 0;
        for (auto &p : ports) {
            tx += p.first;
            rx += p.second;
        }
        if (trx_params_init(&prm, rx, tx, (int)ports.size()) < 0)
            return -1;
        for (size_t i = 0; i < ports.size(); i++) {
            prm.sample_rate[i] = {rate, 1};
            prm.tx_port_channels[i] = ports[i].first;
            prm.rx_port_channels[i] = ports[i].second;
        }
        int r = trx_set_params(s, &prm);
        if (r < 0 || !start)
            return r;
        return trx_start(s);
    }

    ~Host()
    {
        if (s)
            trx_driver_end(s);
        trx_params_free(&prm);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

std::vector<Cx>
random_samples(int n, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<Cx> v(n);
    for (auto &x : v)
        x = Cx(u(g), u(g));
    return v;
}

int
read1(TrxDriverState *s, int64_t *ts, std::vector<Cx> &buf, int n, int port = 0)
{
    buf.assign(n, Cx(7, 7));
    void *b[1] = {buf.data()};
    TrxReadMeta meta{};
    return trx_read(s, ts, b, n, port, &meta);
}

} // namespace

/* ---- Loading ---- */

struct LoadCase {
    const char *label;
    std::string program;
    const char *path;         // null: beside the program
    const char *expect_error; // null: loads
};

class TrxLoad : public ::testing::TestWithParam<LoadCase>
{
};

TEST_P(TrxLoad, FindsDriverByPathRules)
{
    const LoadCase &c = GetParam();
    Host h;
    testing::internal::CaptureStderr();
    bool ok = h.load("{}", "loopback", c.path, c.program);
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.expect_error) {
        EXPECT_TRUE(ok) << err;
        ASSERT_NE(h.s, nullptr);
        EXPECT_EQ(h.s->host_version, 15);
        EXPECT_EQ(h.s->host_revision, 18);
        EXPECT_EQ(h.s->magic, 0x24535258u);
        EXPECT_EQ(h.s->self, h.s);
        EXPECT_EQ(h.s->host_get_string_param, nullptr);
        EXPECT_EQ(h.s->host_get_double_param, nullptr);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.expect_error), std::string::npos) << err;
    }
}

static const std::string tests_dir = bin_dir + "/../tests";

INSTANTIATE_TEST_SUITE_P(
        Paths, TrxLoad,
        ::testing::Values(LoadCase{"beside", prog, nullptr, nullptr},
                          LoadCase{"relative", tests_dir + "/prog", "../bin", nullptr},
                          LoadCase{"absolute", "/nonexistent/prog", NORVEX_BIN_DIR, nullptr},
                          LoadCase{"missing_dir", prog, "nowhere",
                                   "Could not find '" NORVEX_BIN_DIR "/nowhere/trx_loopback.so'"},
                          LoadCase{"no_slash", "prog", nullptr, "Could not find 'trx_loopback.so'"},
                          LoadCase{"relative_wrong_dir", prog, "../tests/drivers",
                                   "Could not find '" NORVEX_BIN_DIR
                                   "/../tests/drivers/trx_loopback.so'"}),
        [](const auto &pi) { return std::string(pi.param.label); });

TEST(TrxLoadErrors, MissingEntryPoint)
{
    Host h;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.load("{}", "nosym", "../tests/drivers"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not find function 'trx_driver_init' in " + bin_dir +
                       "/../tests/drivers/trx_nosym.so"),
              std::string::npos)
            << err;
}

TEST(TrxLoadErrors, NotALibrary)
{
    char dir[] = "/tmp/trx_bad_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/trx_bad.so";
    std::ofstream(file) << "not an ELF file";
    Host h;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.load("{}", "bad", dir));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not load '" + file + "' ("), std::string::npos) << err;
    unlink(file.c_str());
    rmdir(dir);
}

TEST(TrxLoadErrors, DriverInitFailurePrintsPositionedError)
{
    Host h;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.load("{\n  delay: 0,\n  fail_init: 1\n}"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("radio.cfg:3: loopback driver refused to start"), std::string::npos) << err;
}

TEST(TrxLoadErrors, BadDriverMemberIsAPositionedError)
{
    Host h;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.load("{\n  channel_map: [0, \"x\"]\n}"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("radio.cfg:2: channel_map: bad channel"), std::string::npos) << err;
}

TEST(TrxLoadErrors, DriverWithoutWriteOrReadIsRefused)
{
    for (const char *cfg : {"{no_write: 1}", "{no_read: 1}"}) {
        Host h;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(h.load(cfg)) << cfg;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("has no ") +
                           (cfg[1] == 'n' && cfg[4] == 'w' ? "trx_write_func" : "trx_read_func")),
                  std::string::npos)
                << err;
    }
}

TEST(TrxLoadErrors, MissingNameExitsWithConfigurationStatus)
{
    EXPECT_EXIT(
            {
                Host h;
                h.load("{\n  path: \"x\"\n}", nullptr);
            },
            ::testing::ExitedWithCode(10), "radio.cfg:[0-9]+: expecting 'name' field");
}

TEST(TrxLoadErrors, NameFromConfiguration)
{
    Host h;
    EXPECT_TRUE(h.load("{name: \"loopback\"}", nullptr));
}

TEST(TrxLoadErrors, DriverRefusesOtherHostVersion)
{
    std::string file = bin_dir + "/trx_loopback.so";
    void *lib = dlopen(file.c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto *init = reinterpret_cast<TrxDriverInitFn *>(dlsym(lib, "trx_driver_init"));
    ASSERT_NE(init, nullptr);
    auto *s = static_cast<TrxDriverState *>(calloc(1, sizeof(TrxDriverState)));
    s->host_version = 14;
    s->magic = TRX_API_MAGIC;
    EXPECT_LT(init(s), 0);
    s->host_version = 15;
    s->magic = 0;
    EXPECT_LT(init(s), 0);
    free(s);
    dlclose(lib);
}

TEST(TrxLoadErrors, OnlyTheEntryPointIsExported)
{
    std::string file = bin_dir + "/trx_loopback.so";
    void *lib = dlopen(file.c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(dlsym(lib, "trx_driver_init"), nullptr);
    EXPECT_EQ(dlsym(lib, "lb_read"), nullptr);
    dlclose(lib);
}

static void
collect_text(void *o, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(o) += buf;
}

TEST(TrxHostCallbacks, StringAndDoubleParams)
{
    struct Case {
        const char *cfg;
        const char *text;
        int dbl;
    };
    for (const Case &c : {Case{"{info: \"abc\"}", "info=abc double=-1", -1},
                          Case{"{info: {a: 1, b: [2, 3]}}", "info={\"a\":1,\"b\":[2,3]}", -1},
                          Case{"{info: 4.5}", "info=(none) double=0", 0}}) {
        Host h;
        ASSERT_TRUE(h.load(c.cfg));
        std::string text;
        h.s->trx_dump_info_func(h.s, collect_text, &text);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        (void)c.dbl;
    }
}

/* ---- Environment ---- */

TEST(TrxEnv, DiscontinuityThreshold)
{
    unsetenv("TERVALINK_TRX_DISCONTINUITY_THRESHOLD");
    {
        Host h;
        ASSERT_TRUE(h.load("{}"));
        EXPECT_EQ(trx_get_discontinuity_threshold(h.s), 100);
        ASSERT_EQ(h.setup({{1, 1}}, 30720000), 0);
        EXPECT_EQ(trx_host(h.s)->ports[0].disc_threshold, 3072000);
    }
    setenv("TERVALINK_TRX_DISCONTINUITY_THRESHOLD", "11", 1);
    {
        Host h;
        ASSERT_TRUE(h.load("{}"));
        EXPECT_EQ(trx_get_discontinuity_threshold(h.s), 11);
    }
    // A huge threshold saturates instead of overflowing the sample count.
    setenv("TERVALINK_TRX_DISCONTINUITY_THRESHOLD", "99999999999", 1);
    {
        Host h;
        ASSERT_TRUE(h.load("{}"));
        ASSERT_EQ(h.setup({{1, 1}}, 122880000), 0);
        EXPECT_EQ(trx_host(h.s)->ports[0].disc_threshold, INT32_MAX);
    }
    unsetenv("TERVALINK_TRX_DISCONTINUITY_THRESHOLD");
}

TEST(TrxEnvDeath, ThresholdBelowElevenExits)
{
    for (const char *v : {"10", "abc"}) {
        EXPECT_EXIT(
                {
                    setenv("TERVALINK_TRX_DISCONTINUITY_THRESHOLD", v, 1);
                    Host h;
                    h.load("{}");
                },
                ::testing::ExitedWithCode(1),
                std::string("Bad TERVALINK_TRX_DISCONTINUITY_THRESHOLD env var: ") + v);
    }
}

TEST(TrxEnv, RxTimingAdvanceOffset)
{
    setenv("TERVALINK_TRX_RX_TA_OFFSET", "10", 1);
    Host h;
    ASSERT_TRUE(h.load("{}"));
    unsetenv("TERVALINK_TRX_RX_TA_OFFSET");
    ASSERT_EQ(h.setup({{1, 1}, {1, 1}}, 30720000), 0);
    EXPECT_EQ(trx_host(h.s)->ports[0].rx_ts_offset, 160);
    // Round to nearest even: 2.5 samples at 1.92 MHz is 2, 3.5 is 4.
    trx_host(h.s)->ports[1].sample_rate = 1920000;
    trx_set_rx_ta_offset(h.s, 2.5);
    EXPECT_EQ(trx_host(h.s)->ports[1].rx_ts_offset, 2);
    trx_set_rx_ta_offset(h.s, 3.5);
    EXPECT_EQ(trx_host(h.s)->ports[1].rx_ts_offset, 4);
    trx_set_rx_ta_offset(h.s, 10);
    // Read timestamps carry the offset.
    int64_t ts = -1;
    std::vector<Cx> buf;
    EXPECT_EQ(read1(h.s, &ts, buf, 100), 100);
    EXPECT_EQ(ts, 160);
}

/* ---- Sample I/O through the loopback ---- */

TEST(TrxLoopback, SamplesComeBackAtTheirTimestamps)
{
    Host h;
    ASSERT_TRUE(h.load("{delay: 7, channel_map: [1, 0]}"));
    ASSERT_EQ(h.setup({{2, 2}}), 0);
    std::vector<Cx> a = random_samples(3000, 1), b = random_samples(3000, 2);
    for (int off = 0; off < 3000; off += 1000) {
        const void *w[2] = {a.data() + off, b.data() + off};
        TrxWriteMeta meta{};
        trx_write(h.s, off, w, 1000, 0, &meta, 0);
        EXPECT_EQ(meta.flags & 0x410u, 0x410u);
    }
    std::vector<Cx> r0(500), r1(500);
    for (int64_t expect = 0; expect < 2500; expect += 500) {
        void *r[2] = {r0.data(), r1.data()};
        TrxReadMeta meta{};
        int64_t ts = -1;
        ASSERT_EQ(trx_read(h.s, &ts, r, 500, 0, &meta), 500);
        EXPECT_EQ(ts, expect);
        for (int i = 0; i < 500; i++) {
            int64_t src = ts + i - 7;
            Cx want0 = src >= 0 ? b[src] : Cx(0, 0); // RX 0 reads TX 1
            Cx want1 = src >= 0 ? a[src] : Cx(0, 0);
            ASSERT_EQ(r0[i], want0) << ts + i;
            ASSERT_EQ(r1[i], want1) << ts + i;
        }
    }
}

// A sample is read back only at its own timestamp, whatever lap of the
// ring it sits in: samples written after the receive side has passed their
// time (a transmit side late on a loaded host) are not read one lap later,
// and samples written a lap ahead (a receive side late) are not read in
// place of the ones they overwrote but at their own time. 2^20 samples is a
// whole number of laps for any ring of up to 2^20 samples.
TEST(TrxLoopback, SamplesAreReadOnlyAtTheirOwnTimestamp)
{
    Host h;
    ASSERT_TRUE(h.load("{}"));
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    const int n = 4096, lap = 1 << 20;
    std::vector<Cx> late = random_samples(n, 10), a = random_samples(n, 11),
                    b = random_samples(n, 12);
    TrxWriteMeta meta{};
    int64_t ts = -1;
    std::vector<Cx> buf;
    ASSERT_EQ(read1(h.s, &ts, buf, n), n);
    ASSERT_EQ(ts, 0);
    const void *wl[1] = {late.data()};
    trx_write(h.s, 0, wl, n, 0, &meta, 0); // too late for its read
    const void *wa[1] = {a.data()};
    trx_write(h.s, n, wa, n, 0, &meta, 0);
    const void *wb[1] = {b.data()};
    trx_write(h.s, lap + n, wb, n, 0, &meta, 0); // a lap ahead of a
    ASSERT_EQ(read1(h.s, &ts, buf, n), n);
    ASSERT_EQ(ts, n);
    // a, or zeros where b took its place; never b.
    EXPECT_NE(buf, b);
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(buf[i] == a[i] || buf[i] == Cx(0, 0)) << i;
    for (int64_t t = 2 * n; t < lap + n; t += n) {
        ASSERT_EQ(read1(h.s, &ts, buf, n), n);
        ASSERT_EQ(ts, t);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(buf[i], Cx(0, 0)) << t + i;
    }
    ASSERT_EQ(read1(h.s, &ts, buf, n), n);
    EXPECT_EQ(ts, lap + n);
    EXPECT_EQ(buf, b);
}

TEST(TrxLoopback, LegacyDriverThroughAdapters)
{
    Host h;
    ASSERT_TRUE(h.load("{legacy: 1}"));
    ASSERT_EQ(h.s->trx_read_func, nullptr);
    ASSERT_NE(h.s->trx_write_func, nullptr); // the host's adapter
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    std::vector<Cx> a = random_samples(256, 3);
    const void *w[1] = {a.data()};
    TrxWriteMeta meta{};
    trx_write(h.s, 0, w, 256, 0, &meta, 0);
    int64_t ts = -1;
    std::vector<Cx> buf;
    ASSERT_EQ(read1(h.s, &ts, buf, 256), 256);
    EXPECT_EQ(buf, a);
}

TEST(TrxLoopback, GapIsFilledWithZerosFromExpectedTimestamp)
{
    Host h;
    ASSERT_TRUE(h.load("{rx_start: 123456789, jump_at: 2, jump: 5}"));
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    const int n = 100;
    std::vector<Cx> a = random_samples(2000, 4);
    std::vector<const void *> w = {a.data()};
    TrxWriteMeta meta{};
    trx_write(h.s, 123456789, w.data(), 2000, 0, &meta, 0);
    int64_t ts;
    std::vector<Cx> buf;
    // The first read with any timestamp is no gap.
    ASSERT_EQ(read1(h.s, &ts, buf, n), n);
    EXPECT_EQ(ts, 123456789);
    ASSERT_EQ(read1(h.s, &ts, buf, n), n);
    // The driver jumps 5 samples ahead: nothing now, then 5 + n zeros.
    EXPECT_EQ(read1(h.s, &ts, buf, n), 0);
    int64_t expected = 123456789 + 2 * n;
    int zeros = 0;
    while (zeros < 5 + n) {
        int r = read1(h.s, &ts, buf, 30);
        ASSERT_GT(r, 0);
        EXPECT_EQ(ts, expected + zeros);
        for (int i = 0; i < r; i++)
            ASSERT_EQ(buf[i], Cx(0, 0));
        zeros += r;
    }
    EXPECT_EQ(zeros, 5 + n);
    // The driver again, continuous with the filled time line.
    ASSERT_EQ(read1(h.s, &ts, buf, n), n);
    EXPECT_EQ(ts, expected + 5 + n);
    EXPECT_EQ(buf[0], a[3 * n + 5]);
}

TEST(TrxLoopback, OverlapIsTrimmed)
{
    struct Case {
        int back;
        int expect;
    };
    for (Case c : {Case{30, 70}, Case{100, 0}, Case{150, 0}}) {
        Host h;
        ASSERT_TRUE(h.load("{jump_at: 1, jump: " + std::to_string(-c.back) + "}"));
        ASSERT_EQ(h.setup({{1, 1}}), 0);
        std::vector<Cx> a = random_samples(1000, 5);
        const void *w[1] = {a.data()};
        TrxWriteMeta meta{};
        trx_write(h.s, 0, w, 1000, 0, &meta, 0);
        int64_t ts;
        std::vector<Cx> buf;
        ASSERT_EQ(read1(h.s, &ts, buf, 100), 100);
        // Written again: the first read consumed them in the loopback.
        trx_write(h.s, 0, w, 1000, 0, &meta, 0);
        ASSERT_EQ(read1(h.s, &ts, buf, 100), c.expect) << c.back;
        if (c.expect) {
            EXPECT_EQ(ts, 100);
            for (int i = 0; i < c.expect; i++)
                ASSERT_EQ(buf[i], a[100 + i]);
        }
    }
}

TEST(TrxLoopback, ReadErrorsBelowTheLimitAreReturned)
{
    Host h;
    ASSERT_TRUE(h.load("{error_at: 1, error_count: 4}"));
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    int64_t ts;
    std::vector<Cx> buf;
    EXPECT_EQ(read1(h.s, &ts, buf, 10), 10);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(read1(h.s, &ts, buf, 10), -5);
    EXPECT_EQ(read1(h.s, &ts, buf, 10), 10);
    EXPECT_EQ(trx_host(h.s)->ports[0].read_errors, 0);
}

TEST(TrxLoopbackDeath, FifthConsecutiveErrorExits41)
{
    EXPECT_EXIT(
            {
                Host h;
                h.load("{error_at: 0, error_count: 5}");
                h.setup({{1, 1}});
                int64_t ts;
                std::vector<Cx> buf;
                for (int i = 0; i < 5; i++)
                    read1(h.s, &ts, buf, 10);
            },
            ::testing::ExitedWithCode(41), "Too many radio frontend errors on rf port 0: -5");
}

TEST(TrxLoopbackDeath, GapAtThresholdExits40)
{
    // 11 ms at 1.92 MHz: 21120 samples.
    auto run = [](int jump) {
        setenv("TERVALINK_TRX_DISCONTINUITY_THRESHOLD", "11", 1);
        Host h;
        h.load("{jump_at: 1, jump: " + std::to_string(jump) + "}");
        h.setup({{1, 1}});
        int64_t ts;
        std::vector<Cx> buf;
        read1(h.s, &ts, buf, 10);
        int r = read1(h.s, &ts, buf, 10);
        fprintf(stderr, "survived %d\n", r);
        exit(r == 0 ? 0 : 3);
    };
    EXPECT_EXIT(run(21120), ::testing::ExitedWithCode(40),
                "TRX discontinuity too wide on port 0: 11ms");
    EXPECT_EXIT(run(21119), ::testing::ExitedWithCode(0), "survived 0");
}

TEST(TrxLoopback, OverflowReport)
{
    Host h;
    ASSERT_TRUE(h.load("{overflow_every: 100}"));
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    int64_t ts;
    std::vector<Cx> buf;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; i++)
        read1(h.s, &ts, buf, 4);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, ""); // the first report found nothing to say
    trx_host(h.s)->ports[0].next_report_ms = 0;
    testing::internal::CaptureStderr();
    read1(h.s, &ts, buf, 4);
    std::string err = testing::internal::GetCapturedStderr();
    // Reads 2 to 301 of the port, with overflows on reads 100, 200 and 300.
    EXPECT_NE(err.find("] TRX port #0 overflow=1% (3)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("underflow"), std::string::npos) << err;
}

TEST(TrxLoopbackDeath, LegacyStartRefusals)
{
    EXPECT_EXIT(
            {
                Host h;
                h.load("{legacy: 1}");
                h.setup({{17, 1}});
            },
            ::testing::ExitedWithCode(2),
            "ERROR: Old version of TRX API does not handle needed number of channels "
            "\\(17, 1, 1\\)");
    EXPECT_EXIT(
            {
                Host h;
                h.load("{legacy: 1}");
                h.setup({{1, 1}}, 1920000, false);
                h.prm.options = 1;
                trx_start(h.s);
            },
            ::testing::ExitedWithCode(2),
            "ERROR: Old version of TRX API does not handle extra functionalities");
}

TEST(TrxParams, InconsistentCountsAreRefused)
{
    Host h;
    ASSERT_TRUE(h.load("{}"));
    ASSERT_EQ(trx_params_init(&h.prm, 2, 2, 1), 0);
    h.prm.sample_rate[0] = {1920000, 1};
    h.prm.tx_port_channels[0] = 1; // 1 of 2 TX channels
    h.prm.rx_port_channels[0] = 2;
    testing::internal::CaptureStderr();
    EXPECT_LT(trx_set_params(h.s, &h.prm), 0);
    testing::internal::GetCapturedStderr();
}

TEST(TrxParams, CellInfoKeptWithoutConfigSlot)
{
    Host h;
    ASSERT_TRUE(h.load("{}"));
    ASSERT_EQ(h.setup({{1, 1}}, 1920000, false), 0);
    TrxCellInfo cells[2] = {};
    trx_set_cell_info(h.s, cells, 2);
    EXPECT_EQ(h.prm.cell_info, cells);
    EXPECT_EQ(h.prm.cell_count, 2);
    EXPECT_EQ(trx_start(h.s), 0);
    EXPECT_EQ(trx_get_thread_caps(h.s, 0), 0);
    int64_t nodes[1] = {5};
    EXPECT_EQ(trx_get_numa_nodes(h.s, nodes), 0);
    EXPECT_EQ(nodes[0], 0);
}

/* ---- Packets ---- */

TEST(TrxPackets, LoopedBackAndConfigured)
{
    Host h;
    ASSERT_TRUE(h.load("{max_pdu_size: 64}"));
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    TrxPacketConfig cfg;
    EXPECT_EQ(trx_get_packet_config(h.s, 0, &cfg), 0);
    EXPECT_EQ(cfg.max_pdu_size, 64);
    TrxPacketDesc d[2];
    TrxPacketDesc *pd[2] = {&d[0], &d[1]};
    for (int i = 0; i < 2; i++) {
        uint8_t *p = static_cast<uint8_t *>(trx_alloc_packet(h.s, 0, &d[i], 40));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(d[i].time, -1);
        for (int k = 0; k < 40; k++)
            p[k] = (uint8_t)(i * 40 + k);
        d[i].len = 40 - i;
    }
    TrxPacketMeta meta{};
    trx_write_packets(h.s, pd, 2, 0, &meta);
    EXPECT_EQ(meta.flags & 3, 3u);
    EXPECT_EQ(d[0].data, nullptr); // host heap buffers returned after the write
    uint8_t rb[2][64];
    TrxPacketDesc r[2] = {};
    TrxPacketDesc *pr[2] = {&r[0], &r[1]};
    r[0].data = rb[0];
    r[1].data = rb[1];
    TrxPacketMeta rmeta{};
    ASSERT_EQ(trx_read_packets(h.s, pr, 2, 0, &rmeta), 2);
    EXPECT_EQ(r[0].len, 40);
    EXPECT_EQ(r[1].len, 39);
    EXPECT_EQ(rb[1][0], 40);
    EXPECT_EQ(trx_read_packets(h.s, pr, 2, 0, &rmeta), 0);
}

TEST(TrxPackets, MaxPduSizeLimit)
{
    Host h;
    ASSERT_TRUE(h.load("{max_pdu_size: 63}"));
    TrxPacketConfig cfg;
    testing::internal::CaptureStderr();
    EXPECT_EQ(trx_get_packet_config(h.s, 0, &cfg), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TRX driver bad max_pdu_size: 63, should be at least 64"),
              std::string::npos);
    Host d;
    ASSERT_TRUE(d.load("{}", "dummy"));
    EXPECT_EQ(trx_get_packet_config(d.s, 0, &cfg), 0);
    EXPECT_EQ(cfg.max_pdu_size, 1472);
    EXPECT_EQ(cfg.value2, 1);
}

TEST(TrxPacketsDeath, LateDriftAtThresholdExits40)
{
    auto run = [](int drift_us) {
        Host h;
        h.load("{drift: " + std::to_string(drift_us) + "}");
        h.setup({{1, 1}});
        TrxPacketDesc d{};
        TrxPacketDesc *pd[1] = {&d};
        trx_alloc_packet(h.s, 0, &d, 8);
        d.len = 8;
        TrxPacketMeta meta{};
        trx_write_packets(h.s, pd, 1, 0, &meta);
        fprintf(stderr, "survived\n");
        exit(0);
    };
    // Default threshold 100 ms: 99.999 ms late goes on, 100 ms late stops.
    EXPECT_EXIT(run(-100000), ::testing::ExitedWithCode(40),
                "TRX drift too wide on port 0: -100ms");
    EXPECT_EXIT(run(-99999), ::testing::ExitedWithCode(0), "survived");
    EXPECT_EXIT(run(200000), ::testing::ExitedWithCode(0), "survived");
}

TEST(TrxPacketsDeath, WithoutDriverSupportExits1)
{
    EXPECT_EXIT(
            {
                Host h;
                h.load("{legacy: 1}");
                h.setup({{1, 1}});
                TrxPacketDesc d{};
                TrxPacketDesc *pd[1] = {&d};
                TrxPacketMeta meta{};
                trx_read_packets(h.s, pd, 1, 0, &meta);
            },
            ::testing::ExitedWithCode(1), "S72 not supported by the TRX driver");
}

/* ---- Dummy driver ---- */

TEST(TrxDummy, SampleRatesAndZeroReads)
{
    struct Case {
        int bw;
        int mult;
    };
    Host h;
    ASSERT_TRUE(h.load("{}", "dummy"));
    for (Case c : {Case{1400000, 1}, Case{3000000, 2}, Case{5000000, 4}, Case{10000000, 8},
                   Case{15000000, 12}, Case{20000000, 16}, Case{40000000, 32}, Case{100000000, 64},
                   Case{400000000, 256}}) {
        TrxRate r{};
        int32_t m = 0;
        ASSERT_EQ(trx_get_sample_rate(h.s, &r, &m, c.bw), 0) << c.bw;
        EXPECT_EQ(m, c.mult) << c.bw;
        EXPECT_EQ(r.num / r.den, c.mult * 1920000) << c.bw;
    }
    ASSERT_EQ(h.setup({{1, 2}}), 0);
    std::vector<Cx> b0(100, Cx(1, 1)), b1(100, Cx(1, 1));
    void *b[2] = {b0.data(), b1.data()};
    for (int64_t k = 0; k < 3; k++) {
        TrxReadMeta meta{};
        int64_t ts = -1;
        ASSERT_EQ(trx_read(h.s, &ts, b, 100, 0, &meta), 100);
        EXPECT_EQ(ts, k * 100);
    }
    EXPECT_EQ(b0[50], Cx(0, 0));
    EXPECT_EQ(b1[99], Cx(0, 0));
}

TEST(TrxDummy, RealtimePacesReads)
{
    Host h;
    ASSERT_TRUE(h.load("{realtime: 1}", "dummy"));
    ASSERT_EQ(h.setup({{1, 1}}), 0);
    std::vector<Cx> buf;
    int64_t ts;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(read1(h.s, &ts, buf, 4800), 4800); // 10 ms at 1.92 MHz
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    EXPECT_GE(ms, 9.0);
}
