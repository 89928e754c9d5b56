// IQ dumps of chosen channels: requests and their errors over the remote
// API, file names, and the dump files read back with numpy against the
// samples that the loopback radio carried.
#include "ops_fixture.h"
#include "test_util.h"
#include "ws_client.h"

#include "radio/trx_ops.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

// The test signal (see iq_check.py).
TrxComplex
signal(int ch, int64_t t)
{
    return {(float)((t % 4096) - 2048) / 2048.0f,
            (float)(ch + 1) / 8.0f + (float)((t / 4096) % 8) / 64.0f};
}

// Writes the signal on every TX channel of port 0 and reads the port back,
// @p n samples per block.
struct RadioLoop {
    TrxDriverState *s;
    int tx, rx;
    int64_t ts = 0;
    std::vector<std::vector<TrxComplex>> txb, rxb;

    RadioLoop(TrxDriverState *st, int t, int r) : s(st), tx(t), rx(r), txb(t), rxb(r) {}
    void block(int n)
    {
        std::vector<const void *> tp;
        std::vector<void *> rp;
        for (int c = 0; c < tx; c++) {
            txb[c].resize((size_t)n);
            for (int k = 0; k < n; k++)
                txb[c][k] = signal(c, ts + k);
            tp.push_back(txb[c].data());
        }
        for (int c = 0; c < rx; c++) {
            rxb[c].resize((size_t)n);
            rp.push_back(rxb[c].data());
        }
        TrxWriteMeta wm{};
        trx_write(s, ts, tp.data(), n, 0, &wm, 0);
        TrxReadMeta rm{};
        int64_t rts = 0;
        trx_read(s, &rts, rp.data(), n, 0, &rm);
        ts += n;
    }
};

std::string
tmpdir()
{
    char d[] = "/tmp/iq_dump_XXXXXX";
    return mkdtemp(d) ? d : "";
}

// Runs iq_check.py. @return its output.
std::string
iq_check(const std::string &args, int *status)
{
    std::string cmd = "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/radio/ops/iq_check.py " + args;
    return norvex_test::run_command(cmd, status);
}

bool
have_numpy()
{
    return system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

TEST(IqDumpName, TemplatesAndComputedSize)
{
    struct C {
        const char *tmpl;
        int ok;
        const char *name7;
    } cases[] = {
            {"iq.bin", 0, "iq.bin"}, {"rx%02d.bin", 0, "rx07.bin"}, {"a%%b%d", 0, "a%b7"},
            {"100%%", 0, "100%"},    {"%d%d", -1, nullptr},         {"%s.bin", -1, nullptr},
            {"%ld", -1, nullptr},    {"%-3d", -1, nullptr},         {"tail%", -1, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(trx_iq_dump_check_template(c.tmpl), c.ok) << c.tmpl;
        char *n = trx_iq_dump_file_name(c.tmpl, 7);
        if (c.name7) {
            ASSERT_NE(n, nullptr) << c.tmpl;
            EXPECT_STREQ(n, c.name7);
        } else {
            EXPECT_EQ(n, nullptr) << c.tmpl;
        }
        tvk_free(n);
    }
    // A wide conversion gets a buffer of its own length; past the limit of
    // a file name it is refused rather than cut.
    char *n = trx_iq_dump_file_name("x%0300d", 5);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(strlen(n), 301u);
    EXPECT_EQ(n[300], '5');
    tvk_free(n);
    EXPECT_EQ(trx_iq_dump_file_name("x%05000d", 5), nullptr);
}

struct Dumper {
    OpsHost h;
    OpsServer srv;
    WsClient c;
    bool ok = false;
    std::string dir = tmpdir();

    Dumper(const std::vector<OpsPort> &ports, const std::string &json = "{}")
        : h("loopback", json, ports)
    {
        h.answer_time = true;
        if (!h.s)
            return;
        TrxDriverState *s = h.s;
        if (!srv.start(s, [s](ComServer *com) { trx_register_remote(com, s); }))
            return;
        ok = c.open(com_get_port(srv.com), true);
    }
    ~Dumper()
    {
        system(("rm -rf " + dir).c_str());
    }
};

TEST(IqDump, RequestErrors)
{
    Dumper d({{2, 4, 1920000}});
    ASSERT_TRUE(d.ok);
    const std::string f = "\"rx_filename\":\"" + d.dir + "/rx%d\"";
    struct C {
        std::string req;
        std::string error;
    } cases[] = {
            {"", "\"no filename set\""},
            {"\"rx_filename\":\"" + d.dir + "/a%d%d\"", "\"Bad filename " + d.dir + "/a%d%d\""},
            {"\"tx_filename\":\"" + d.dir + "/%s\"", "\"Bad filename " + d.dir + "/%s\""},
            {f + ",\"rx_channels\":3", "\"rx_channels must be an array\""},
            {f + ",\"rf_port\":\"a\"", "\"rf_port index must be an integer\""},
            {f + ",\"rf_port\":[0,1]", "\"rf_port index range is [0:0]\""},
            {f + ",\"rx_channels\":[]", "\"No dump started\""},
            {"\"rx_filename\":\"" + d.dir + "/none/rx%d\"",
             "\"Can't open " + d.dir + "/none/rx%d: No such file or directory\\n\""},
            {f + ",\"duration\":30001", "range"},
            {f + ",\"rx_channels\":[4]", "range"},
    };
    for (const auto &cs : cases) {
        std::string rep = d.c.call("{\"message\":\"trx_iq_dump\"" +
                                   (cs.req.empty() ? "" : "," + cs.req) + "}");
        std::string err = json_member(rep, "error");
        if (cs.error == "range")
            EXPECT_NE(err.find("range"), std::string::npos) << cs.req << " -> " << rep;
        else
            EXPECT_EQ(err, cs.error) << cs.req << " -> " << rep;
    }
    EXPECT_FALSE(trx_iq_dump_active(d.h.s));

    // A dump runs; a second request is refused; the first completes.
    std::string req = "{\"message\":\"trx_iq_dump\",\"duration\":2," + f +
                      ",\"rx_channels\":[3],\"rf_port\":0}";
    ASSERT_TRUE(d.c.send_text(req));
    norvex_test::wait_until([&] { return trx_iq_dump_active(d.h.s); }, 10000);
    ASSERT_TRUE(trx_iq_dump_active(d.h.s));
    std::string rep = d.c.call("{\"message\":\"trx_iq_dump\"," + f + "}");
    EXPECT_EQ(json_member(rep, "error"), "\"IQ dump pending\"") << rep;
    RadioLoop radio(d.h.s, 2, 4);
    std::string fin;
    for (int i = 0; i < 200 && fin.empty(); i++) {
        radio.block(960);
        fin = d.c.message(5);
    }
    EXPECT_NE(json_member(fin, "dump_utc"), "(none)") << fin;
    std::string ports = json_member(fin, "rf_ports");
    EXPECT_NE(ports.find("\"rx_files\":[\"" + d.dir + "/rx3\"]"), std::string::npos) << fin;
    EXPECT_NE(ports.find("\"rx_timestamp0\":"), std::string::npos) << fin;
    EXPECT_NE(ports.find("\"timestamp\":1000,\"frame\":7,\"slot\":3,\"mu\":1"), std::string::npos)
            << fin;
    // The end of the request closes the files.
    norvex_test::wait_until([&] { return !trx_iq_dump_active(d.h.s); }, 10000);
    ASSERT_FALSE(trx_iq_dump_active(d.h.s));
    struct stat st {
    };
    ASSERT_EQ(stat((d.dir + "/rx3").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * 1920 * 8);
}

TEST(IqDump, ChannelsToFilesReadByNumpy)
{
    if (!have_numpy())
        NORVEX_SKIP("numpy not available");
    Dumper d({{2, 2, 1920000}});
    ASSERT_TRUE(d.ok);
    // 1.2 s of two directions: more than the ring holds (0.5 s each), so
    // the writers wrap around it many times.
    std::string req = "{\"message\":\"trx_iq_dump\",\"duration\":1200,\"rx_filename\":\"" + d.dir +
                      "/rx%02d.bin\",\"rx_channels\":[1],\"tx_filename\":\"" + d.dir +
                      "/tx%d.bin\",\"tx_channels\":[0],\"tx_header\":true}";
    ASSERT_TRUE(d.c.send_text(req));
    norvex_test::wait_until([&] { return trx_iq_dump_active(d.h.s); }, 10000);
    RadioLoop radio(d.h.s, 2, 2);
    std::string fin;
    // Blocks at the radio's own pace (1 ms each): faster, a loaded machine
    // could leave the writers behind and the ring would overflow.
    for (int i = 0; i < 4000 && fin.empty(); i++) {
        radio.block(1920);
        usleep(1000);
        fin = d.c.message(0);
    }
    ASSERT_FALSE(fin.empty());
    std::string ports = json_member(fin, "rf_ports");
    EXPECT_NE(ports.find("\"rx_files\":[\"" + d.dir +
                         "/rx01.bin\"],\"rx_overflows\":0,"
                         "\"rx_timestamp0\":"),
              std::string::npos)
            << fin;
    // The dump starts with the first block after the request.
    size_t at = ports.find("\"rx_timestamp0\":");
    ASSERT_NE(at, std::string::npos);
    const long long t0 = atoll(ports.c_str() + at + 16);
    EXPECT_EQ(t0 % 1920, 0);
    EXPECT_NE(ports.find("\"tx_files\":[\"" + d.dir +
                         "/tx0.bin\"],\"tx_overflows\":0,"
                         "\"sample_rate\":1920000,\"index\":0"),
              std::string::npos)
            << fin;
    // The end of the request closes the files.
    norvex_test::wait_until([&] { return !trx_iq_dump_active(d.h.s); }, 10000);
    ASSERT_FALSE(trx_iq_dump_active(d.h.s));
    int status = 0;
    std::string out =
            iq_check("raw " + d.dir + "/rx01.bin 1 " + std::to_string(t0) + " 2304000", &status);
    EXPECT_EQ(status, 0) << out;
    out = iq_check("blocks " + d.dir + "/tx0.bin 0 -1 2304000", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "ok blocks 1200 2304000\n");
}

// A small ring (5 ms of 12 kHz, 480 bytes) that blocks of odd sizes wrap
// around and overfill: kept blocks are whole and right, lost ones are
// counted, and a raw file still gets its full length.
TEST(IqDump, SmallRingWrapsAndDrops)
{
    if (!have_numpy())
        NORVEX_SKIP("numpy not available");
    for (int header = 0; header < 2; header++) {
        OpsHost h("loopback", "{}", {{1, 1, 12000}});
        ASSERT_NE(h.s, nullptr);
        std::string dir = tmpdir();
        std::string name = dir + "/rx%d";
        TrxIqDumpParams p{};
        p.duration_ms = 5;
        p.rx_filename = name.c_str();
        p.rx_header = header;
        char err[256];
        ASSERT_EQ(trx_iq_dump_start(h.s, &p, err, sizeof(err)), 0) << err;
        EXPECT_EQ(trx_host(h.s)->iq.ring_size, 480);
        RadioLoop radio(h.s, 1, 1);
        for (int i = 0; i < 20000 && !trx_iq_dump_finished(h.s); i++)
            radio.block(1 + i % 7);
        // The writer thread drains what is left on its own time (a loaded
        // host may not have run it while the blocks went in).
        norvex_test::wait_until([&] { return trx_iq_dump_finished(h.s) != 0; }, 10000);
        ASSERT_TRUE(trx_iq_dump_finished(h.s));
        JSONValue *res = trx_iq_dump_result(h.s);
        JSONValue *port = json_array_get(res, 0);
        int64_t ovf = -1;
        json_get_int64_value(json_object_get(port, "rx_overflows"), &ovf);
        int64_t start = -1;
        if (!header)
            json_get_int64_value(json_object_get(port, "rx_timestamp0"), &start);
        json_free(res);
        // The reply goes out now: a completed dump has its full length
        // already, the dropped blocks as zeros.
        if (!header) {
            struct stat st {
            };
            ASSERT_EQ(stat((dir + "/rx0").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 60 * 8);
            EXPECT_GE(start, 0); // known: the record saw its first block
        }
        trx_iq_dump_release(h.s);
        int status = 0;
        if (header) {
            std::string out = iq_check("blocks " + dir + "/rx0 0 -1 60", &status);
            EXPECT_EQ(status, 0) << out;
        }
        EXPECT_GE(ovf, 0);
        system(("rm -rf " + dir).c_str());
    }
}

// A multi-thread capable port dumps in positioned mode: blocks land at
// their place in the file whatever their order, blocks from before the
// first one are left out, a lost block leaves zeros, and the file has its
// full length.
TEST(IqDump, PositionedBlocksOutOfOrder)
{
    if (!have_numpy())
        NORVEX_SKIP("numpy not available");
    OpsHost h("probe", "{mt: 1}", {{1, 2, 48000}}, "../tests/drivers");
    ASSERT_NE(h.s, nullptr);
    ASSERT_TRUE(trx_rx_multi_thread(h.s, 0));
    std::string dir = tmpdir();
    std::string name = dir + "/rx%d";
    TrxIqDumpParams p{};
    p.duration_ms = 100; // 4800 samples; the ring holds all of them
    p.rx_filename = name.c_str();
    char err[256];
    ASSERT_EQ(trx_iq_dump_start(h.s, &p, err, sizeof(err)), 0) << err;
    // Wait for the thread to take the records.
    for (int i = 0;
         i < 1000 && trx_atomic_load(&trx_host(h.s)->ports[0].dump_rx.state) != TRX_DUMP_RUNNING;
         i++)
        usleep(1000);
    std::vector<TrxComplex> b0(48), b1(48);
    void *bufs[2] = {b0.data(), b1.data()};
    // Blocks of 48 samples from 960 on: block 2 comes first and sets the
    // start; blocks 0 and 1 come late and are left out; block 5 is lost.
    const int order[] = {2, 0, 1, 4, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k : order) {
        TrxReadMeta rm{};
        ASSERT_EQ(trx_read_mt(h.s, 960 + 48 * k, bufs, 48, 0, &rm), 48);
        usleep(1000);
    }
    // The radio goes on until a block reaches the end of the record.
    for (int k = 16; k < 2000 && !trx_iq_dump_finished(h.s); k++) {
        TrxReadMeta rm{};
        trx_read_mt(h.s, 960 + 48 * k, bufs, 48, 0, &rm);
        usleep(1000);
    }
    ASSERT_TRUE(trx_iq_dump_finished(h.s));
    JSONValue *res = trx_iq_dump_result(h.s);
    int64_t start = -1;
    json_get_int64_value(json_object_get(json_array_get(res, 0), "rx_timestamp0"), &start);
    EXPECT_EQ(start, 960 + 96);
    int64_t ovf = -1;
    json_get_int64_value(json_object_get(json_array_get(res, 0), "rx_overflows"), &ovf);
    EXPECT_EQ(ovf, 0);
    json_free(res);
    struct stat st {
    };
    ASSERT_EQ(stat((dir + "/rx1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4800 * 8); // before the release
    trx_iq_dump_release(h.s);
    int status = 0;
    // Everything but block 5 (file samples 144..191) is the signal.
    std::string out = iq_check("positioned " + dir + "/rx1 1 1056 4800 144 48", &status);
    EXPECT_EQ(status, 0) << out;
    out = iq_check("positioned " + dir + "/rx0 0 1056 4800 144 48", &status);
    EXPECT_EQ(status, 0) << out;
    system(("rm -rf " + dir).c_str());
}

} // namespace
