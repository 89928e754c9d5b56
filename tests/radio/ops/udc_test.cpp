// Up/down-converter control: the converter command runs as a child on a
// pipe; a scripted stand-in answers, fails, splits its lines and lists the
// descriptors it was given.
#include "radio/udc.h"

#include "common/json_parse.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

struct Conv {
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *cfg = nullptr;
    UdcConverter c{};

    explicit Conv(const std::string &json, int index = 0)
    {
        // Relative commands are found beside the configuration file.
        cfg = json_parse(ctx, json.c_str(), NORVEX_SOURCE_DIR "/tests/radio/ops/udc.cfg", 1, 1);
        udc_parse(&c, cfg, index);
    }
    ~Conv()
    {
        udc_free(&c);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
    UdcPort *port(int n)
    {
        int i = 0;
        UdcPort *p;
        list_for_each_entry(p, &c.ports, link)
        {
            if (i++ == n)
                return p;
        }
        return nullptr;
    }
};

std::string
read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct UdcRun {
    int result;
    std::string err;
};

UdcRun
configure(UdcConverter *c)
{
    testing::internal::CaptureStderr();
    int r = udc_configure(nullptr, c);
    return {r, testing::internal::GetCapturedStderr()};
}

TEST(Udc, ParseAndSpan)
{
    Conv v("{args: \"answer\", cmd: \"udc_standin.py\", lo_freq: 3500.0000005, "
           "tx_power_offset: -2}",
           3);
    EXPECT_EQ(v.c.index, 3);
    EXPECT_STREQ(v.c.args, "answer");
    EXPECT_EQ(std::string(v.c.cmd), NORVEX_SOURCE_DIR "/tests/radio/ops/udc_standin.py");
    EXPECT_EQ(v.c.lo_freq, 3500000001LL); // half away from zero
    EXPECT_FLOAT_EQ(v.c.tx_power_offset, -2);
    EXPECT_EQ(v.c.freq_min, INT64_MAX);
    EXPECT_EQ(v.c.freq_max, 0);
    udc_add_port(&v.c, 3600000000LL, 20000001);
    udc_add_port(&v.c, 3550000000LL, 10000000);
    EXPECT_EQ(v.c.port_count, 2);
    EXPECT_EQ(v.c.freq_min, 3545000000LL);
    EXPECT_EQ(v.c.freq_max, 3610000000LL);
    EXPECT_FLOAT_EQ(v.port(0)->tx_power_max, 100000);
    EXPECT_FLOAT_EQ(v.port(0)->tx_gain_margin, 0);
}

TEST(UdcDeathTest, ConfigurationErrorsExitWith10)
{
    const char *bad[] = {"{cmd: \"x\"}", "{args: \"a\"}", "{args: 1, cmd: \"x\"}",
                         "{args: \"a\", cmd: \"x\", lo_freq: \"3500\"}",
                         "{args: \"a\", cmd: \"x\", tx_power_offset: true}"};
    for (const char *b : bad)
        EXPECT_EXIT({ Conv v(b); }, testing::ExitedWithCode(10), "") << b;
}

TEST(Udc, AnswerSetsConverterAndPorts)
{
    Conv v("{args: \"answer\", cmd: \"udc_standin.py\", tx_power_offset: 1}");
    udc_add_port(&v.c, 3600000000LL, 20000000);
    udc_add_port(&v.c, 3700000000LL, 40000000);
    char out[] = "/tmp/udc_out_XXXXXX";
    int fd = mkstemp(out);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("UDC_TEST_OUT", out, 1);
    UdcRun r = configure(&v.c);
    unsetenv("UDC_TEST_OUT");
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(v.c.lo_freq, 3500000000LL);
    EXPECT_FLOAT_EQ(v.c.tx_power_offset, 4); // 1 + 1.5 + 1.5
    EXPECT_FLOAT_EQ(v.port(0)->tx_power_max, 100000);
    EXPECT_FLOAT_EQ(v.port(1)->tx_power_max, 23.5f);
    EXPECT_FLOAT_EQ(v.port(0)->tx_gain_margin, 2);
    // "01" is octal 1.
    EXPECT_FLOAT_EQ(v.port(1)->tx_gain_margin, 1);
    std::string rec = read_file(out);
    EXPECT_NE(rec.find("ARGV answer 3590000000 3720000000 -p 3600000000 20000000 -p 3700000000 "
                       "40000000\n"),
              std::string::npos)
            << rec;
    unlink(out);
}

TEST(Udc, KnownLoIsPassedAndSuffices)
{
    Conv v("{args: \"silent\", cmd: \"udc_standin.py\", lo_freq: 3500}");
    udc_add_port(&v.c, 3600000000LL, 20000000);
    char out[] = "/tmp/udc_out_XXXXXX";
    close(mkstemp(out));
    setenv("UDC_TEST_OUT", out, 1);
    UdcRun r = configure(&v.c);
    unsetenv("UDC_TEST_OUT");
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_NE(read_file(out).find("ARGV silent 3590000000 3610000000 --lo 3500000000 -p "),
              std::string::npos);
    unlink(out);
}

TEST(Udc, LinesSplitAcrossReadsAreKept)
{
    Conv v("{args: \"split\", cmd: \"udc_standin.py\"}");
    udc_add_port(&v.c, 1000, 10);
    UdcRun r = configure(&v.c);
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(v.c.lo_freq, 16);
    EXPECT_FLOAT_EQ(v.port(0)->tx_power_max, 20.5f);
    EXPECT_FLOAT_EQ(v.port(0)->tx_gain_margin, 4.25f);
    // Many lines over many reads, the last one without its newline.
    Conv w("{args: \"long\", cmd: \"udc_standin.py\"}");
    udc_add_port(&w.c, 1000, 10);
    r = configure(&w.c);
    EXPECT_EQ(r.result, 0) << r.err;
    EXPECT_EQ(w.c.lo_freq, 1000);
}

struct FailCase {
    const char *args;
    const char *cmd;
    const char *err;
};

TEST(Udc, Failures)
{
    const FailCase cases[] = {
            {"silent", "udc_standin.py", "[UDC#2] LO freq not set\n"},
            {"fail", "udc_standin.py", "[UDC#2] Configure exited with error 3\n"},
            {"killed", "udc_standin.py", "[UDC#2] Configure failed\n"},
            {"badport", "udc_standin.py", "[UDC#2] Bad RF port index 2\n"},
            {"x", "/nonexistent/udc",
             "[UDC#2] /nonexistent/udc error: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        Conv v(std::string("{args: \"") + c.args + "\", cmd: \"" + c.cmd + "\"}", 2);
        udc_add_port(&v.c, 1000, 10);
        udc_add_port(&v.c, 2000, 10);
        UdcRun r = configure(&v.c);
        EXPECT_EQ(r.result, -1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// Descriptors of the parent never reach the converter, whether the C
// library closes the range or the open ones are listed.
TEST(Udc, ChildGetsOnlyStandardDescriptors)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 200), 200); // no close-on-exec
    close(fd);
    for (int walk = 0; walk < 2; walk++) {
        udc_force_fd_walk(walk);
        Conv v("{args: \"answer\", cmd: \"udc_standin.py\"}");
        udc_add_port(&v.c, 1000, 10);
        udc_add_port(&v.c, 2000, 10);
        char out[] = "/tmp/udc_out_XXXXXX";
        close(mkstemp(out));
        setenv("UDC_TEST_OUT", out, 1);
        UdcRun r = configure(&v.c);
        unsetenv("UDC_TEST_OUT");
        EXPECT_EQ(r.result, 0) << r.err;
        std::string rec = read_file(out);
        size_t at = rec.find("FDS ");
        ASSERT_NE(at, std::string::npos) << rec;
        std::istringstream fds(rec.substr(at + 4, rec.find('\n', at) - at - 4));
        int n, count = 0;
        while (fds >> n) {
            // 0..2 and the one that lists /proc/self/fd in the child.
            EXPECT_TRUE(n <= 3) << "walk " << walk << ": fd " << n << " in " << rec;
            count++;
        }
        EXPECT_GE(count, 3);
        unlink(out);
    }
    udc_force_fd_walk(0);
    close(200);
}

} // namespace
