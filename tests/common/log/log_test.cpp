// The layered log: line format, data blocks, writer thread and ring, file
// header and configuration line (decoded with python's base64 and zlib), cut
// and rotation (also across file systems), side file (parsed with python's
// struct), option strings, settings listing, sink and packet summaries.
#include "common/log.h"

#include "common/json_parse.h"
#include "libcutils/alloc.h"

#include "test_util.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdarg.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

std::string
slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string>
split_lines(const std::string &s)
{
    std::vector<std::string> v;
    std::stringstream ss(s);
    std::string line;
    while (std::getline(ss, line))
        v.push_back(line);
    return v;
}

int64_t
fixed_clock(void *opaque)
{
    return *static_cast<int64_t *>(opaque);
}

// Waits until the writer has taken every closed message.
void
wait_drained(LogCtx *ctx)
{
    for (int i = 0; i < 5000; i++) {
        if (__atomic_load_n(&ctx->writer->read_index, __ATOMIC_ACQUIRE) ==
            __atomic_load_n(&ctx->writer->write_index, __ATOMIC_ACQUIRE))
            return;
        usleep(1000);
    }
    ADD_FAILURE() << "writer did not drain";
}

std::string
tmp_name(const std::string &tag)
{
    return "/tmp/norvex_log_" + tag + "_" + std::to_string(getpid());
}

// A context writing synchronously to a temporary file with a fixed clock.
struct Log {
    LogCtx *ctx;
    std::string path;
    int64_t now_ms = 1234567;
    explicit Log(const std::string &tag, bool writer = false) : path(tmp_name(tag))
    {
        ctx = lte_log_new(writer);
        lte_log_set_clock(ctx, fixed_clock, &now_ms);
        EXPECT_EQ(lte_log_open_file(ctx, path.c_str()), 0);
    }
    ~Log()
    {
        if (ctx)
            lte_log_free(ctx);
        unlink(path.c_str());
        unlink((path + ".bin").c_str());
    }
    std::string content()
    {
        lte_log_flush(ctx);
        return slurp(path);
    }
};

TEST(LogNames, Lookups)
{
    EXPECT_EQ(lte_log_layer_from_name("phy"), LOG_LAYER_PHY);
    EXPECT_EQ(lte_log_layer_from_name("xnap"), LOG_LAYER_XNAP);
    EXPECT_EQ(lte_log_layer_from_name("nope"), LOG_LAYER_COUNT);
    EXPECT_STREQ(lte_log_layer_name(LOG_LAYER_NRPPA), "NRPPa");
    EXPECT_EQ(lte_log_level_from_name("DEBUG"), LOG_LEVEL_DEBUG);
    EXPECT_EQ(lte_log_level_from_name("loud"), LOG_LEVEL_COUNT);
    EXPECT_STREQ(lte_log_direction_name(0, LOG_LAYER_RRC), "DL");
    EXPECT_STREQ(lte_log_direction_name(1, LOG_LAYER_S1AP), "TO");
    EXPECT_STREQ(lte_log_direction_name(3, LOG_LAYER_MAC), "- ");
    EXPECT_EQ(lte_log_direction_from_name("from"), 0);
    EXPECT_EQ(lte_log_direction_from_name("Ul"), 1);
    EXPECT_EQ(lte_log_direction_from_name("- "), 2);
    EXPECT_EQ(lte_log_direction_from_name("x"), -1);
    EXPECT_STREQ(lte_log_channel_name(7), "PDSCH");
}

struct LineCase {
    const char *name;
    int layer;
    std::function<void(LogCtx *)> ids;
    const char *expected;
};

class LogLine : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(LogLine, Format)
{
    const LineCase &c = GetParam();
    Log log("line");
    lte_log_start(log.ctx, c.layer, LOG_LEVEL_INFO);
    if (c.ids)
        c.ids(log.ctx);
    lte_log_printf(log.ctx, "hello %d\n", 7);
    lte_log_stop(log.ctx);
    EXPECT_EQ(log.content(), c.expected);
}

const LineCase kLines[] = {
        {"PhyAllIds", LOG_LAYER_PHY,
         [](LogCtx *c) {
             lte_log_set_ids(c, 1, 0, -1);
             lte_log_set_phy_ids(c, 2, 0x4601, 123, 7);
         },
         "1234.567 [PHY] DL 0001 02 4601    12.3 PDSCH: hello 7\n"},
        {"PhyNoIds", LOG_LAYER_PHY, nullptr,
         "1234.567 [PHY] -     -  -    -     - PUSCH: hello 7\n"},
        {"PhyNr", LOG_LAYER_PHY, [](LogCtx *c) { lte_log_set_phy_ids_nr(c, -1, -1, 1023, 19, 25); },
         "1234.567 [PHY] -     -  -    - 1023.19 SLOT: hello 7\n"},
        {"MacUeCell", LOG_LAYER_MAC, [](LogCtx *c) { lte_log_set_ids(c, 0x2a, 1, 3); },
         "1234.567 [MAC] UL 002a 03 hello 7\n"},
        {"RlcUe", LOG_LAYER_RLC, [](LogCtx *c) { lte_log_set_ids(c, -1, 3, -1); },
         "1234.567 [RLC] -     - hello 7\n"},
        {"ComHexUe", LOG_LAYER_COM, [](LogCtx *c) { lte_log_set_ids(c, 0xabc, 0, -1); },
         "1234.567 [COM] FROM abc hello 7\n"},
        {"S1apNoColumns", LOG_LAYER_S1AP, [](LogCtx *c) { lte_log_set_ids(c, 5, 1, 1); },
         "1234.567 [S1AP] TO hello 7\n"},
};

INSTANTIATE_TEST_SUITE_P(Layers, LogLine, ::testing::ValuesIn(kLines),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Log, TimeFormats)
{
    Log log("time");
    log.now_ms = 1500; // 1.5 s after the epoch of the fixed clock
    lte_log_set_clock(log.ctx, fixed_clock, &log.now_ms);
    log.now_ms = 4750;
    ASSERT_EQ(lte_log_parse_options(log.ctx, "time=sec0,time.us=1", 1), 0);
    lte_log_start(log.ctx, LOG_LAYER_IP, 1);
    lte_log_stop(log.ctx); // empty text: only the prefix
    std::string s = log.content();
    EXPECT_EQ(s, "3.250000 [IP] -     - ");
}

TEST(Log, DataBlocks)
{
    Log log("blocks");
    uint8_t bytes[100];
    for (int i = 0; i < 100; i++)
        bytes[i] = (uint8_t)(0x30 + i % 80);
    lte_log_start(log.ctx, LOG_LAYER_RRC, 1);
    lte_log_printf(log.ctx, "msg\n");
    lte_log_add_hexdump(log.ctx, bytes, 100); // max_size 32: two lines and "..."
    lte_log_add_printf(log.ctx, "note %s", "x");
    lte_log_stop(log.ctx);
    auto lines = split_lines(log.content());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "1234.567 [RRC] -     -  - msg");
    EXPECT_EQ(lines[1], "        0000:  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  "
                        "0123456789:;<=>?");
    EXPECT_EQ(lines[2], "        0010:  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  "
                        "@ABCDEFGHIJKLMNO");
    EXPECT_EQ(lines[3], "        ...");
    EXPECT_EQ(lines[4], "        note x");
}

TEST(Log, HexdumpPartialLineAndControlBytes)
{
    Log log("hex");
    const uint8_t b[5] = {0x00, 0x41, 0x7f, 0x20, 0xff};
    lte_log_hexdump(log.ctx, b, 5, 2);
    std::string expected = "  0000:  00 41 7f 20 ff" + std::string(3 * 3, ' ') + " " +
                           std::string(8 * 3, ' ') + "  .A. .\n";
    EXPECT_EQ(log.content(), expected);
}

TEST(Log, MaxSizeZeroKeepsOnlyForcedBlocks)
{
    Log log("zero");
    lte_log_set_max_size(log.ctx, LOG_LAYER_MAC, 0);
    JSONValue *v = json_new_object();
    lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
    lte_log_printf(log.ctx, "x\n");
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(lte_log_add_hexdump(log.ctx, b, 4), nullptr);
    EXPECT_EQ(lte_log_add_data_verbose(log.ctx, b, 4), nullptr);
    EXPECT_EQ(lte_log_add_json(log.ctx, v), nullptr);
    EXPECT_NE(lte_log_add_printf(log.ctx, "kept"), nullptr);
    void *data = tvk_malloc(8); // the log takes it over and frees it
    EXPECT_NE(lte_log_add_bin_data(log.ctx, "chan", LOG_BIN_KIND_8, data, 1), nullptr);
    lte_log_stop(log.ctx);
    json_free(v);
    auto lines = split_lines(log.content());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "        kept");
    EXPECT_EQ(lines[2], "        Link: chan@0");
}

TEST(Log, JsonBlock)
{
    Log log("json");
    JSONParseContext *pc = json_parse_ctx_new(0);
    JSONValue *v = json_parse_string(pc, "{\"a\": [1, 2], \"b\": \"x\"}");
    ASSERT_NE(v, nullptr);
    lte_log_start(log.ctx, LOG_LAYER_NGAP, 1);
    lte_log_printf(log.ctx, "j\n");
    lte_log_add_json(log.ctx, v);
    lte_log_stop(log.ctx);
    json_free(v);
    json_parse_ctx_free(pc);
    std::string s = log.content();
    EXPECT_NE(s.find("        {\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\"b\": \"x\""), std::string::npos) << s;
}

TEST(Log, KeyBytesOnlyWithKeyOptionAndDebug)
{
    Log log("key");
    const uint8_t k[3] = {0xde, 0xad, 0x01};
    lte_log_bytes(log.ctx, LOG_LAYER_RRC, 3, "K-enb", k, 3);
    EXPECT_EQ(log.content(), "");
    lte_log_set_level(log.ctx, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    lte_log_bytes(log.ctx, LOG_LAYER_RRC, 3, "K-enb", k, 3);
    EXPECT_EQ(log.content(), "");
    ASSERT_EQ(lte_log_parse_options(log.ctx, "rrc.key=1", 1), 0);
    lte_log_bytes(log.ctx, LOG_LAYER_RRC, 3, "K-enb", k, 3);
    EXPECT_EQ(log.content(), "1234.567 [RRC] -  0003  - K-enb: dead01\n");
}

TEST(LogDeathTest, OpenTwiceAndStopWithoutOpen)
{
    EXPECT_DEATH(
            {
                LogCtx *c = lte_log_new(0);
                lte_log_start(c, LOG_LAYER_MAC, 1);
                lte_log_printf(c, "first");
                lte_log_start(c, LOG_LAYER_MAC, 1);
            },
            "Log not stopped:\n\\[MAC\\] first");
    EXPECT_DEATH(
            {
                LogCtx *c = lte_log_new(0);
                lte_log_stop(c);
            },
            "No log to stop");
}

TEST(Log, LevelListeners)
{
    LogCtx *c = lte_log_new(0);
    std::vector<int> seen;
    auto cb = [](void *o, int level) { static_cast<std::vector<int> *>(o)->push_back(level); };
    ASSERT_EQ(lte_log_add_level_listener(c, LOG_LAYER_TRX, cb, &seen), 0);
    lte_log_set_level(c, LOG_LAYER_TRX, 3);
    lte_log_set_level(c, LOG_LAYER_MAC, 2);
    lte_log_set_level(c, LOG_LAYER_TRX, 9); // capped at debug
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
    lte_log_free(c);
}

// The writer thread and its ring.
TEST(LogWriter, RingOverflowBeforeStartReportsTheGap)
{
    Log log("ring", true);
    for (int i = 0; i < 40000; i++) {
        lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
        lte_log_printf(log.ctx, "m%d\n", i);
        lte_log_stop(log.ctx);
    }
    testing::internal::CaptureStderr();
    lte_log_begin(log.ctx);
    wait_drained(log.ctx);
    lte_log_free(log.ctx);
    log.ctx = nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: 7232 logs skipped"), std::string::npos) << err;
    auto lines = split_lines(slurp(log.path));
    // Started, the gap, 32768 messages in order, Ended.
    ASSERT_EQ(lines.size(), 1u + 1 + 32768 + 1);
    EXPECT_EQ(lines[1], "1234.567 [PROD] -  - 7232 logs skipped");
    EXPECT_EQ(lines[2], "1234.567 [MAC] -     -  - m7232");
    EXPECT_EQ(lines[32769], "1234.567 [MAC] -     -  - m39999");
}

TEST(LogWriter, ManyThreadsLoseNothingWhileTheWriterKeepsUp)
{
    Log log("threads", true);
    lte_log_begin(log.ctx);
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> t;
    for (int p = 0; p < kThreads; p++) {
        t.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                lte_log_start(log.ctx, LOG_LAYER_GTPU, 1);
                lte_log_printf(log.ctx, "t%d %d\n", p, i);
                lte_log_stop(log.ctx);
                if (i % 1000 == 999)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto &x : t)
        x.join();
    lte_log_free(log.ctx);
    log.ctx = nullptr;
    auto lines = split_lines(slurp(log.path));
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (auto &l : lines) {
        int p, i;
        if (sscanf(l.c_str(), "1234.567 [GTPU] - t%d %d", &p, &i) == 2) {
            ASSERT_EQ(i, next[p]) << "thread " << p << " out of order";
            next[p]++;
            count++;
        }
    }
    EXPECT_EQ(count, kThreads * kEach);
}

// Without the writer thread (log_sync) each thread prints its own messages:
// prefix and text of one message stay together on one line.
TEST(LogWriter, ThreadsPrintingWithoutWriterKeepWholeLines)
{
    Log log("sync_threads", false);
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> t;
    for (int p = 0; p < kThreads; p++) {
        t.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                lte_log_start(log.ctx, LOG_LAYER_GTPU, 1);
                lte_log_printf(log.ctx, "t%d %d\n", p, i);
                lte_log_stop(log.ctx);
            }
        });
    }
    for (auto &x : t)
        x.join();
    auto lines = split_lines(log.content());
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (auto &l : lines) {
        int p, i;
        char tail;
        // A line with another message's prefix or text in it does not count.
        if (sscanf(l.c_str(), "1234.567 [GTPU] - t%d %d%c", &p, &i, &tail) == 2 && p >= 0 &&
            p < kThreads) {
            ASSERT_EQ(i, next[p]) << "thread " << p << " out of order";
            next[p]++;
            count++;
        }
    }
    EXPECT_EQ(count, kThreads * kEach);
}

TEST(LogWriter, HandlersAndHeaderRefusedWhileRunning)
{
    Log log("handlers", true);
    std::atomic<int> ran{0};
    auto h = [](void *o) {
        static_cast<std::atomic<int> *>(o)->fetch_add(1);
        return 5;
    };
    int n = lte_log_add_handler(log.ctx, h, &ran);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(lte_log_run_handler(log.ctx, n), 5); // not running: at once
    lte_log_begin(log.ctx);
    EXPECT_EQ(lte_log_run_handler(log.ctx, n), 1);
    testing::internal::CaptureStderr();
    lte_log_header(log.ctx, "# late\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning, log header added while log fifo is running# late\n");
    lte_log_free(log.ctx);
    log.ctx = nullptr;
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(slurp(log.path).find("# late"), std::string::npos);
}

// File, header, configuration.
TEST(LogFile, HeaderAndConfigurationLine)
{
    std::string path = tmp_name("cfg");
    LogCtx *c = lte_log_new(0);
    ASSERT_EQ(lte_log_open(c, "norvex", path.c_str()), 0);
    lte_log_header(c, "# cell %d\n", 1);
    JSONParseContext *pc = json_parse_ctx_new(0);
    JSONValue *cfg = json_parse_string(pc, "{zeta: 1, alpha: \"a\", password: \"secret\", "
                                           "unused: 3}");
    ASSERT_NE(cfg, nullptr);
    json_object_get(cfg, "zeta");
    json_object_get(cfg, "alpha");
    json_object_get(cfg, "password");
    json_object_mark_hidden(cfg, "password");
    lte_log_write_config(c, cfg);
    lte_log_begin(c);
    lte_log_free(c);
    json_free(cfg);
    json_parse_ctx_free(pc);
    std::string s = slurp(path);
    unlink(path.c_str());
    auto lines = split_lines(s);
    ASSERT_EQ(lines.size(), 4u); // no writer thread: no "Ended" line
    EXPECT_EQ(
            lines[0].rfind("# norvex version 2025-06-13, gcc 9.2.1, glibc 2.29, Linux x86_64 ", 0),
            0u)
            << lines[0];
    EXPECT_EQ(lines[1], "# cell 1");
    ASSERT_EQ(lines[2].rfind("# CFG=", 0), 0u);
    EXPECT_EQ(lines[3].rfind("# Started on ", 0), 0u);
    // Independent decoding of the configuration line.
    std::string b64 = lines[2].substr(6);
    std::string cmd = "/usr/bin/python3 -c \"import base64, zlib, sys; "
                      "sys.stdout.write(zlib.decompress(base64.b64decode('" +
                      b64 + "')).decode())\" 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    if (pclose(p) != 0)
        NORVEX_SKIP("python3 not available");
    EXPECT_NE(text.find("alpha"), std::string::npos) << text;
    EXPECT_NE(text.find("zeta"), std::string::npos) << text;
    EXPECT_LT(text.find("alpha"), text.find("zeta")) << "members sorted";
    EXPECT_EQ(text.find("unused"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << "hidden member leaked: " << text;
}

TEST(LogFile, DryRunUsesDevNull)
{
    std::string path = tmp_name("dry");
    unlink(path.c_str());
    lte_log_set_dry_run(1);
    LogCtx *c = lte_log_new(0);
    EXPECT_EQ(lte_log_open(c, "norvex", path.c_str()), 0);
    lte_log_set_dry_run(0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    lte_log_free(c);
}

TEST(LogFile, RotationThresholdsAreBounded)
{
    LogCtx *c = lte_log_new(0);
    EXPECT_EQ(lte_log_get_rotate_size(c), 0);
    lte_log_set_rotate_size(c, 10);
    EXPECT_EQ(lte_log_get_rotate_size(c), 1000);
    lte_log_set_rotate_count(c, 3);
    EXPECT_EQ(lte_log_get_rotate_count(c), 10);
    EXPECT_EQ(lte_log_set_rotate_path(c, "/nonexistent-dir"), -1);
    EXPECT_EQ(lte_log_set_rotate_path(c, "/tmp/"), 0);
    EXPECT_STREQ(c->rotate_path, "/tmp");
    lte_log_free(c);
}

std::vector<std::string>
rotated_files(const std::string &dir, const std::string &base)
{
    std::vector<std::string> out;
    std::string cmd = "ls " + dir + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p)) {
        std::string n(buf);
        n.pop_back();
        if (n.rfind(base + ".", 0) == 0)
            out.push_back(dir + "/" + n);
    }
    if (p)
        pclose(p);
    return out;
}

TEST(LogFile, RotationByCountStartsNewFileWithHeader)
{
    std::string dir = tmp_name("rotdir");
    mkdir(dir.c_str(), 0755);
    Log log("rot", true);
    lte_log_header(log.ctx, "# head\n");
    ASSERT_EQ(lte_log_set_rotate_path(log.ctx, dir.c_str()), 0);
    lte_log_set_rotate_count(log.ctx, 10);
    lte_log_begin(log.ctx);
    for (int i = 0; i < 11; i++) {
        lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
        lte_log_printf(log.ctx, "m%d\n", i);
        lte_log_stop(log.ctx);
    }
    wait_drained(log.ctx);
    lte_log_free(log.ctx);
    log.ctx = nullptr;
    auto cur = split_lines(slurp(log.path));
    ASSERT_GE(cur.size(), 4u);
    EXPECT_EQ(cur[0], "# head");
    EXPECT_EQ(cur[1].rfind("# Started on", 0), 0u);
    EXPECT_EQ(cur[2].rfind("# Rotated on", 0), 0u);
    EXPECT_EQ(cur[3], "1234.567 [MAC] -     -  - m10");
    std::string base = log.path.substr(log.path.rfind('/') + 1);
    auto old = rotated_files(dir, base);
    ASSERT_EQ(old.size(), 1u);
    auto prev = split_lines(slurp(old[0]));
    EXPECT_EQ(prev[0], "# head");
    EXPECT_EQ(prev[11], "1234.567 [MAC] -     -  - m9");
    EXPECT_EQ(prev.back().rfind("# Ended by rotation on", 0), 0u);
    for (auto &f : old)
        unlink(f.c_str());
    rmdir(dir.c_str());
}

TEST(LogFile, TwoRotationsInOneSecondKeepBothFiles)
{
    std::string dir = tmp_name("rot2dir");
    mkdir(dir.c_str(), 0755);
    Log log("rot2");
    ASSERT_EQ(lte_log_set_rotate_path(log.ctx, dir.c_str()), 0);
    for (int r = 0; r < 2; r++) {
        lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
        lte_log_printf(log.ctx, "generation %d\n", r);
        lte_log_stop(log.ctx);
        log.ctx->open_time = 1700000000; // same time stamp for both names
        lte_log_rotate(log.ctx);
    }
    std::string base = log.path.substr(log.path.rfind('/') + 1);
    auto old = rotated_files(dir, base);
    std::string all;
    for (auto &f : old) {
        all += slurp(f);
        unlink(f.c_str());
    }
    rmdir(dir.c_str());
    EXPECT_EQ(old.size(), 2u);
    EXPECT_NE(all.find("generation 0"), std::string::npos);
    EXPECT_NE(all.find("generation 1"), std::string::npos);
}

TEST(LogFile, RotationAcrossFileSystemsCopiesAndKeepsContent)
{
    // /tmp and /dev/shm are different file systems here: the rename fails
    // with EXDEV and a copy thread moves the file.
    struct stat a, b;
    if (stat("/tmp", &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    std::string dir = "/dev/shm/norvex_rot_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    Log log("xdev");
    ASSERT_EQ(lte_log_set_rotate_path(log.ctx, dir.c_str()), 0);
    for (int r = 0; r < 3; r++) {
        lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
        lte_log_printf(log.ctx, "before rotation %d\n", r);
        lte_log_stop(log.ctx);
        lte_log_rotate(log.ctx); // the later ones may find the copy still running
    }
    lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
    lte_log_printf(log.ctx, "last\n");
    lte_log_stop(log.ctx);
    testing::internal::CaptureStderr();
    lte_log_free(log.ctx); // waits for the copy
    log.ctx = nullptr;
    testing::internal::GetCapturedStderr();
    std::string all = slurp(log.path);
    std::string base = log.path.substr(log.path.rfind('/') + 1);
    for (auto &f : rotated_files(dir, base)) {
        all += slurp(f);
        unlink(f.c_str());
    }
    rmdir(dir.c_str());
    for (int r = 0; r < 3; r++)
        EXPECT_NE(all.find("before rotation " + std::to_string(r)), std::string::npos) << r;
    EXPECT_NE(all.find("last"), std::string::npos);
    EXPECT_NE(access((log.path + ".tmp").c_str(), F_OK), 0) << "copied source removed";
}

TEST(LogFile, CutAndRotateIntoDevNull)
{
    Log log("cut");
    lte_log_start(log.ctx, LOG_LAYER_MAC, 1);
    lte_log_printf(log.ctx, "gone\n");
    lte_log_stop(log.ctx);
    ASSERT_EQ(lte_log_parse_options(log.ctx, "file.path=/dev/null,file.rotate=now", 1), 0);
    std::string s = log.content();
    EXPECT_EQ(s.find("gone"), std::string::npos);
    EXPECT_EQ(s.rfind("# Cut on", 0), 0u) << s;
    LogCtx *none = lte_log_new(0);
    testing::internal::CaptureStderr();
    lte_log_cut(none);
    lte_log_rotate(none);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No log file set: cut impossible"), std::string::npos);
    EXPECT_NE(err.find("No log file set: rotate impossible"), std::string::npos);
    lte_log_free(none);
}

TEST(LogFile, SideFileRecords)
{
    Log log("bin");
    auto *a = static_cast<uint16_t *>(tvk_malloc(3 * 2));
    a[0] = 1, a[1] = 2, a[2] = 3;
    auto *b = static_cast<uint32_t *>(tvk_malloc(3 * 4));
    b[0] = 10, b[1] = 20, b[2] = 30;
    lte_log_start(log.ctx, LOG_LAYER_PHY, 1);
    lte_log_printf(log.ctx, "samples\n");
    lte_log_add_bin_data(log.ctx, "re_bitmap", LOG_BIN_KIND_2, a, 3);
    lte_log_add_bin_data(log.ctx, "re", LOG_BIN_KIND_4, b, 3);
    lte_log_stop(log.ctx);
    auto lines = split_lines(log.content());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "        Link: re_bitmap@0");
    EXPECT_EQ(lines[2], "        Link: re@20"); // 18 bytes, padded to 20
    std::string cmd = "/usr/bin/python3 -c \"import struct; d = open('" + log.path +
                      ".bin', 'rb').read(); "
                      "print(struct.unpack_from('<3I3H', d, 0), d[18:20].hex(), "
                      "struct.unpack_from('<3I3I', d, 20), len(d))\" 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[256] = {};
    size_t n = fread(out, 1, sizeof(out) - 1, p);
    if (pclose(p) != 0)
        NORVEX_SKIP("python3 not available");
    EXPECT_EQ(std::string(out, n), "(14, 2, 3, 1, 2, 3) 0000 (20, 1, 3, 10, 20, 30) 44\n");
}

// Options and settings.
TEST(LogOptions, LayersLevelsAndAll)
{
    LogCtx *c = lte_log_new(0);
    EXPECT_EQ(lte_log_parse_options(c, "phy.level=debug,  mac.level=INFO", 1), 0);
    EXPECT_EQ(c->level[LOG_LAYER_PHY], LOG_LEVEL_DEBUG);
    EXPECT_EQ(c->level[LOG_LAYER_MAC], LOG_LEVEL_INFO);
    EXPECT_EQ(lte_log_parse_options(c, "all.level=debug,all.max_size=-1,all.crypto=1", 1), 0);
    EXPECT_EQ(c->level[LOG_LAYER_COM], LOG_LEVEL_ERROR);
    EXPECT_EQ(c->max_size[LOG_LAYER_COM], 0);
    EXPECT_EQ(c->max_size[LOG_LAYER_RLC], LOG_MAX_SIZE_UNLIMITED);
    EXPECT_TRUE(c->options[LOG_LAYER_COM] & LOG_OPT_CRYPTO);
    EXPECT_EQ(lte_log_parse_options(c, "rlc.export=0,time=FULL,bcch=1,mib=0,signal=crc_fail", 1),
              0);
    EXPECT_TRUE(c->options[LOG_LAYER_RLC] & LOG_OPT_NO_EXPORT);
    EXPECT_EQ(c->time_format, LOG_TIME_FULL);
    EXPECT_EQ(c->bcch, 1);
    EXPECT_EQ(c->crc_fail, 1);
    EXPECT_EQ(lte_log_parse_options(c, "file.rotate=10M,file.rotate=#5", 1), 0);
    EXPECT_EQ(lte_log_get_rotate_size(c), 10000000);
    EXPECT_EQ(lte_log_get_rotate_count(c), 10);
    lte_log_free(c);
}

struct OptionError {
    const char *text;
    const char *message;
};

class LogOptionErrors : public ::testing::TestWithParam<OptionError>
{
};

TEST_P(LogOptionErrors, Refused)
{
    LogCtx *c = lte_log_new(0);
    lte_log_use_layer(c, LOG_LAYER_PHY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lte_log_parse_options(c, GetParam().text, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    lte_log_free(c);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, LogOptionErrors,
        ::testing::Values(OptionError{"phy", "syntax: layer.field=value\n"},
                          OptionError{"phy=debug", "Allowed fields are: level, max_size, signal\n"},
                          OptionError{"phy.level=loud",
                                      "Invalid log level: loud\nAvailable levels are: none "
                                      "error warn info debug\n"},
                          OptionError{"phy.max_size=-2", "Invalid max_size: -2\n"},
                          OptionError{"mac.level=debug",
                                      "Unknown log layer: mac\nAvailable layers are: all PHY\n"},
                          OptionError{"time=later", "Unknown time format: later\n"},
                          OptionError{"file.rotate=10X",
                                      "Bad log rotate unit: 'X', only K, M and G allowed\n"},
                          OptionError{"file.rotate=#x", "Bad log rotate value: '#x'\n"},
                          OptionError{"file.size=1", "Allowed fields are: rotate, save, path\n"},
                          OptionError{"phy.key=1", "only be enabled in the configuration"}));

TEST(LogOptions, StrictAcceptsUsedLayersAndKeyOff)
{
    LogCtx *c = lte_log_new(0);
    lte_log_use_layer(c, LOG_LAYER_RRC);
    EXPECT_EQ(lte_log_parse_options(c, "rrc.level=info,rrc.key=0", 0), 0);
    EXPECT_EQ(lte_log_parse_options(c, "mac.level=info", 1), 0); // configuration: any layer
    testing::internal::CaptureStderr();
    EXPECT_EQ(lte_log_parse_options(c, "file=rewind", 0), 0); // reported, not an error
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad file action, can be cut or flush\n");
    lte_log_free(c);
}

void
append_print(void *opaque, const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    *static_cast<std::string *>(opaque) += buf;
}

TEST(LogOptions, SettingsListing)
{
    Log log("settings");
    lte_log_use_layer(log.ctx, LOG_LAYER_PHY);
    lte_log_use_layer(log.ctx, LOG_LAYER_MAC);
    ASSERT_EQ(
            lte_log_parse_options(log.ctx,
                                  "phy.level=debug,phy.signal=1,phy.csi=1,phy.key=1,mac.sched=1,"
                                  "mac.max_size=-1,file.rotate=2500000,file.rotate=#1999,time.us=1",
                                  1),
            0);
    std::string out;
    lte_log_print_settings(log.ctx, append_print, &out);
    EXPECT_EQ(out, "LAYER     LEVEL MAX_SIZE OPTIONS\n"
                   "    PHY   debug       32 verbose key signal csi \n"
                   "    MAC   error 2147483647 verbose sched\n"
                   "Time format: sec (us)\n"
                   "Log file:    " +
                           log.path +
                           "\n"
                           "Log count:   0/1K\n"
                           "File size:   0/2M\n");
}

// Sink.
struct Sunk {
    std::vector<std::string> lines;
    int64_t time = -1;
    int bins = 0;
    std::string bin_name;
};

void
sink(void *opaque, const LogSinkRecord *rec, LogMsg *msg)
{
    auto *s = static_cast<Sunk *>(opaque);
    if (rec->kind == 1) {
        s->bins++;
        s->bin_name = rec->bin_name;
        return;
    }
    s->time = msg->time;
    for (int i = 0; i < json_array_length(msg->lines); i++)
        s->lines.push_back(json_get_string(json_array_get(msg->lines, i)));
}

TEST(LogSink, ExportsPrintedLinesWithoutPrefix)
{
    Log log("sink", true);
    Sunk s;
    lte_log_set_hook(log.ctx, sink, &s);
    ASSERT_EQ(lte_log_parse_options(log.ctx, "time=sec0", 1), 0);
    lte_log_begin(log.ctx); // start time: now_ms
    log.now_ms += 2500;
    uint8_t b[18];
    for (int i = 0; i < 18; i++)
        b[i] = (uint8_t)('a' + i);
    void *bin = tvk_malloc(8);
    lte_log_start(log.ctx, LOG_LAYER_RRC, 1);
    lte_log_printf(log.ctx, "two\nlines\n");
    lte_log_add_hexdump(log.ctx, b, 18);
    lte_log_add_bin_data(log.ctx, "chan", LOG_BIN_KIND_8, bin, 1);
    lte_log_stop(log.ctx);
    lte_log_parse_options(log.ctx, "rlc.export=0", 1);
    lte_log_start(log.ctx, LOG_LAYER_RLC, 1); // not exported
    lte_log_printf(log.ctx, "hidden\n");
    lte_log_stop(log.ctx);
    wait_drained(log.ctx);
    lte_log_free(log.ctx);
    log.ctx = nullptr;
    EXPECT_EQ(s.time, 2500000); // relative to the start, as the printers see it
    ASSERT_EQ(s.lines.size(), 5u);
    EXPECT_EQ(s.lines[0], "two");
    EXPECT_EQ(s.lines[1], "lines");
    EXPECT_EQ(s.lines[2],
              "0000:  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  abcdefghijklmnop");
    EXPECT_EQ(s.lines[3].substr(0, 6), "0010: ");
    EXPECT_EQ(s.lines[4], "Link: chan@0");
    EXPECT_EQ(s.bins, 1);
    EXPECT_EQ(s.bin_name, "chan");
}

// Packet summaries.
std::string
summary(bool eth, const std::vector<uint8_t> &pkt)
{
    Log log(eth ? "eth" : "ip");
    lte_log_start(log.ctx, LOG_LAYER_IP, 1);
    if (eth)
        lte_log_eth_summary(log.ctx, pkt.data(), (int)pkt.size());
    else
        lte_log_ip_summary(log.ctx, pkt.data(), (int)pkt.size());
    lte_log_stop(log.ctx);
    std::string s = log.content();
    const std::string prefix = "1234.567 [IP] -     - ";
    return s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : s;
}

std::vector<uint8_t>
ipv4_udp(size_t len, uint16_t frag)
{
    std::vector<uint8_t> p(len, 0);
    p[0] = 0x45;
    p[4] = 0xab, p[5] = 0xcd;
    p[6] = (uint8_t)(frag >> 8), p[7] = (uint8_t)frag;
    p[9] = 17;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {192, 168, 3, 4};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    p[20] = 0x04, p[21] = 0xd2; // 1234
    p[22] = 0x16, p[23] = 0x2e; // 5678
    return p;
}

TEST(LogSummary, Ipv4)
{
    EXPECT_EQ(summary(false, ipv4_udp(1500, 0)), "IP/UDP 10.0.0.1:1234 > 192.168.3.4:5678");
    // More fragments, offset 0: still the ports.
    EXPECT_EQ(summary(false, ipv4_udp(1500, 0x2000)),
              "IP/UDP id=abcd frag_offset=0 10.0.0.1:1234 > 192.168.3.4:5678");
    // Second fragment at 1480 bytes.
    EXPECT_EQ(summary(false, ipv4_udp(40, 1480 / 8)),
              "IP/UDP id=abcd frag_offset=1480 10.0.0.1 > 192.168.3.4");
    EXPECT_EQ(summary(false, std::vector<uint8_t>(19, 0x45)), "Invalid IP packet");
    std::vector<uint8_t> v6(48, 0);
    v6[0] = 0x60;
    v6[6] = 44; // fragment header
    v6[8] = 0x20, v6[9] = 0x01, v6[23] = 1;
    v6[24] = 0x20, v6[25] = 0x01, v6[39] = 2;
    v6[40] = 6;
    v6[42] = 0x05, v6[43] = 0xc9; // offset 1480 with the M flag
    v6[44] = 0, v6[45] = 0, v6[46] = 0x12, v6[47] = 0x34;
    EXPECT_EQ(summary(false, v6), "IP/TCP id=1234 frag_offset=1480 2001::1 > 2001::2");
}

TEST(LogSummary, Ethernet)
{
    std::vector<uint8_t> f = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0x99, 0xaa, 0xbb, 0x81, 0x00, 0xa0, 0x64, 0x08, 0x06};
    std::vector<uint8_t> arp(28, 0);
    arp[7] = 1;
    arp[14] = 10, arp[17] = 1;
    arp[24] = 10, arp[27] = 2;
    f.insert(f.end(), arp.begin(), arp.end());
    EXPECT_EQ(summary(true, f), "66:77:88:99:aa:bb > 00:11:22:33:44:55 TPID=802.1Q C-TAG PCP=5 "
                                "DEI=0 VID=100 type=ARP request who has 10.0.0.2 tell 10.0.0.1");
    std::vector<uint8_t> ip = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0x08, 0x00};
    auto body = ipv4_udp(28, 0);
    ip.insert(ip.end(), body.begin(), body.end());
    EXPECT_EQ(summary(true, ip), "01:01:01:01:01:01 > 00:00:00:00:00:00 type=IPv4 IP/UDP "
                                 "10.0.0.1:1234 > 192.168.3.4:5678");
    std::vector<uint8_t> len_frame = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0x00, 0x2e};
    EXPECT_EQ(summary(true, len_frame), "01:01:01:01:01:01 > 00:00:00:00:00:00 Length=46");
    EXPECT_EQ(summary(true, std::vector<uint8_t>(13, 0)), "Invalid ethernet packet");
    std::vector<uint8_t> short_tag = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0x88, 0xa8, 0x00};
    EXPECT_EQ(summary(true, short_tag),
              "01:01:01:01:01:01 > 00:00:00:00:00:00 TPID=802.1Q S-TAG Invalid ethernet packet");
}

} // namespace
