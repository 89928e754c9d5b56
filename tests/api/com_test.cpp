// Remote API: HMAC-SHA256 against RFC 4231, and the server driven over
// ws and wss, IPv4 and IPv6, by an independent client (python3-websockets).
#include "api/com.h"

// The server record, for its count of requests in process.
#include "../../api/src/com/com_internal.h"

#include "ws_test_client.h"

#include "common/json_field.h"
#include "common/json_parse.h"
#include "common/task_sched.h"
#include "libcutils/job.h"

#include "test_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace
{

std::vector<uint8_t>
unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

TEST(ComHmac, Rfc4231)
{
    struct V {
        std::string key, data, mac;
    };
    std::vector<V> vs = {
            {std::string(40, 'b').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
             "4869205468657265",
             "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
            {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
             "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
            {std::string(40, 'a'), std::string(100, 'd'),
             "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
            {"0102030405060708090a0b0c0d0e0f10111213141516171819",
             [] {
                 std::string s;
                 for (int i = 0; i < 50; i++)
                     s += "cd";
                 return s;
             }(),
             "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
            // Key longer than the block: hashed first.
            {std::string(262, 'a'),
             "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048"
             "617368204b6579204669727374",
             "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &v : vs) {
        auto key = unhex(v.key);
        auto data = unhex(v.data);
        uint8_t out[32];
        com_hmac_sha256(out, key.data(), (int)key.size(), data.data(), (int)data.size());
        char hex[65];
        for (int i = 0; i < 32; i++)
            snprintf(hex + 2 * i, 3, "%02x", out[i]);
        EXPECT_EQ(std::string(hex), v.mac);
    }
}

int64_t
now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int
run(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool
have_websockets()
{
    return run("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

// A server on its own "main" thread (the scheduler driver).
struct ServerFixture {
    LteTaskScheduler sched{};
    ComServer *com = nullptr;
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    std::atomic<bool> stop{false};
    std::thread main;

    bool start(const std::string &text)
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse_string(ctx, text.c_str());
        if (!cfg || lte_task_sched_init(&sched, now_ms()) < 0)
            return false;
        com = com_init("ENB", cfg, nullptr, &sched);
        if (!com)
            return false;
        com_set_version(com, "test 1.0");
        com_start(com);
        // The main loop: one scheduler run per new tick of the millisecond
        // clock, as the base station's loop runs it.
        main = std::thread([this] {
            int64_t last = -1;
            while (!stop) {
                const int64_t t = now_ms();
                if (t != last) {
                    lte_task_sched_run(&sched, t);
                    last = t;
                }
                usleep(200);
            }
        });
        return true;
    }
    ~ServerFixture()
    {
        stop = true;
        if (main.joinable())
            main.join();
        if (com) {
            com_stop(com);
            lte_task_sched_stop(&sched);
            com_free(com);
            lte_task_sched_end(&sched);
        }
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

struct ComCase {
    const char *name;
    const char *host;
    bool tls;
};

class ComClient : public ::testing::TestWithParam<ComCase>
{
};

TEST_P(ComClient, IndependentClient)
{
    if (!have_websockets())
        NORVEX_SKIP("python3-websockets not available");
    const ComCase &c = GetParam();
    char dir[] = "/tmp/com_test_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir;
    std::string tls;
    if (c.tls) {
        ASSERT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                      "-keyout " +
                      d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1"),
                  0);
        tls = "com_ssl_certificate: \"" + d + "/cert.pem\", com_ssl_key: \"" + d + "/key.pem\",";
    }
    std::string host = c.host;
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0";
    ServerFixture f;
    ASSERT_TRUE(
            f.start("{ com_addr: \"" + addr + "\", " + tls + " com_auth: { password: \"pw\" } }"));
    const int port = com_get_port(f.com);
    ASSERT_GT(port, 0);
    EXPECT_EQ(com_conn_count(f.com), 0);
    std::string url = std::string(c.tls ? "wss://" : "ws://") +
                      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
    std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/com_client.py " + url + " pw" +
                      (c.tls ? " " + d + "/cert.pem" : "");
    EXPECT_EQ(run(cmd), 0) << cmd;
    run("rm -rf " + d);
}

INSTANTIATE_TEST_SUITE_P(Transports, ComClient,
                         ::testing::Values(ComCase{"ws4", "127.0.0.1", false},
                                           ComCase{"ws6", "::1", false},
                                           ComCase{"wss4", "127.0.0.1", true}),
                         [](const auto &p) { return std::string(p.param.name); });

// "stats" with "phy": the CPU of the physical-layer workers, summed per
// direction over the interval since the previous call (a busy uplink pool
// here, no downlink one).
TEST(ComServer, StatsPhyCpuOfTheWorkerPools)
{
    if (!have_websockets())
        NORVEX_SKIP("python3-websockets not available");
    ServerFixture f;
    ASSERT_TRUE(f.start("{ com_addr: \"127.0.0.1:0\" }"));
    const int port = com_get_port(f.com);
    ASSERT_GT(port, 0);
    DsuThreadPoolParams pp = {};
    pp.mode = DSU_POOL_MODE_NORMAL;
    pp.nb_threads = 1;
    pp.thread_flags = 2; // uplink workers
    snprintf(pp.name, sizeof(pp.name), "UL");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> stop{0};
    DsuJobList jl;
    dsu_job_list_init(&jl, pool, 0);
    dsu_job_list_add1(
            &jl, nullptr,
            [](DsuJob *, void *o, int) {
                auto *st = static_cast<std::atomic<int> *>(o);
                volatile uint64_t x = 0;
                while (!st->load())
                    x = x + 1;
            },
            &stop, 0);
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/com_client.py ws://127.0.0.1:" +
                            std::to_string(port) + " - --phy";
    EXPECT_EQ(run(cmd), 0) << cmd;
    stop.store(1);
    dsu_job_list_wait_all(&jl);
    dsu_thread_pool_free(pool);
}

TEST(ComServer, RawClientLimitsAndFrames)
{
    ServerFixture f;
    ASSERT_TRUE(f.start("{ com_addr: \"127.0.0.1:0\" }"));
    norvex_test::WsClient c;
    ASSERT_TRUE(c.open(com_get_port(f.com)));
    std::string g = c.message();
    EXPECT_NE(g.find("\"message\":\"ready\""), std::string::npos) << g;
    EXPECT_NE(g.find("\"version\":\"test 1.0\""), std::string::npos) << g;
    // Without "com_auth" the message does not exist.
    ASSERT_TRUE(c.frame(1, true, "{\"message\":\"authenticate\",\"message_id\":5}"));
    std::string r = c.message();
    EXPECT_NE(r.find("\"error\":\"Unknown message: 'authenticate'\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"message_id\":5"), std::string::npos) << r;
    // A message above 16 MB, in 1 MB frames, gets one error; the connection lives on.
    std::string chunk(1 << 20, ' ');
    ASSERT_TRUE(c.frame(1, false, "{\"message\":\"echo\",\"pad\":\""));
    for (int i = 0; i < 17; i++)
        ASSERT_TRUE(c.frame(0, false, chunk));
    ASSERT_TRUE(c.frame(0, true, "\"}"));
    r = c.message();
    EXPECT_NE(r.find("Message too large"), std::string::npos) << r.substr(0, 200);
    // A reply longer than one frame arrives whole (the server splits it).
    std::string id(200000, 'i');
    ASSERT_TRUE(c.frame(1, true, "{\"message\":\"echo\",\"message_id\":\"" + id + "\"}"));
    r = c.message();
    EXPECT_NE(r.find(id), std::string::npos);
    EXPECT_EQ(com_conn_count(f.com), 1);

    // Link events: the state list in the "register" reply, then changes.
    com_event_link_enable(f.com);
    ComLink link;
    com_link_init(f.com, &link, "mme");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(36412);
    a.sin_addr.s_addr = htonl(0x0a000001);
    com_link_set_addr(&link, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    com_link_event(&link, 1);
    ASSERT_TRUE(c.frame(1, true, "{\"message\":\"register\",\"register\":\"link\"}"));
    r = c.message();
    EXPECT_NE(r.find("\"links\":[{\"link\":\"mme\",\"event\":\"connecting\",\"addr\":"
                     "\"10.0.0.1:36412\"}]"),
              std::string::npos)
            << r;
    link.error = 1;
    com_link_event(&link, 0);
    r = c.message();
    EXPECT_NE(r.find("{\"message\":\"link\",\"link\":\"mme\",\"event\":\"disconnected\","
                     "\"error\":true"),
              std::string::npos)
            << r;
    com_link_event(&link, 0); // no change: no notification
    com_link_event(&link, 2);
    r = c.message();
    EXPECT_NE(r.find("\"event\":\"connected\""), std::string::npos) << r;
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    com_link_remove(&link);
}

// Without "com_addr" no socket is opened, but internal requests run, all
// on the main thread, with their scheduling keys.
std::atomic<int> tick_calls{0};
std::atomic<int> tick_wrong_thread{0};
std::thread::id tick_main;
std::atomic<int64_t> tick9_at{-1}; // server time of the run with n = 9

void
tick_handler(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    if (std::this_thread::get_id() != tick_main)
        tick_wrong_thread++;
    int v = 0;
    if (json_get_int_range_opt(req->msg, "n", 0, 10, 0, &v) < 0)
        com_msg_set_error(req, nullptr);
    if (v == 9)
        tick9_at = com_get_time(req->server);
    tick_calls += 1 + v;
}

TEST(ComServer, NoListenerRunsSimEvents)
{
    ServerFixture f;
    ASSERT_TRUE(f.start("{ sim_events_loop_count: 2, sim_events_loop_delay: 0.1,\n"
                        "  sim_events: [ { event: \"tick\" }, { event: \"tick\", n: 9, "
                        "loop_count: 0, start_time: 0.2 } ] }"));
    tick_main = f.main.get_id();
    tick_calls = 0;
    tick_wrong_thread = 0;
    tick9_at = -1;
    EXPECT_EQ(com_conn_count(f.com), -1);
    EXPECT_EQ(com_get_port(f.com), -1);
    com_msg_add(f.com, "tick", tick_handler, nullptr, COM_CALL_MAIN, nullptr);
    // Start times count from the scheduler's last run, which can trail the
    // clock by a run period.
    const int64_t t0 = com_get_time(f.com);
    EXPECT_EQ(com_queue_sim_events(f.com, f.cfg, nullptr, nullptr), 0);
    // Three runs of the first (loop), one delayed run worth 10 of the second.
    // A loop's next run is queued before its current one ends, so the count
    // of requests in process falls to 0 only once every run is over.
    const bool idle = norvex_test::wait_until(
            [&] { return __atomic_load_n(&f.com->in_process, __ATOMIC_ACQUIRE) == 0; }, 10000);
    ASSERT_TRUE(idle) << "sim events still in process; " << tick_calls << " ticks";
    EXPECT_GE(tick9_at - t0, 200) << "start_time delays the second event";
    EXPECT_EQ(tick_calls, 13);
    EXPECT_EQ(tick_wrong_thread, 0);
    JSONValue *bad = json_parse_string(f.ctx, "{ event: \"nosuch\" }");
    EXPECT_EQ(com_dispatch_event(f.com, bad), -1);
    json_free(bad);
    JSONValue *badkey = json_parse_string(f.ctx, "{ event: \"tick\", loop_count: 1 }");
    EXPECT_EQ(com_dispatch_event(f.com, badkey), -1) << "loop_delay is required";
    json_free(badkey);
}

} // namespace
