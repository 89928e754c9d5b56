#include "libcutils/cutils.h"

#include "libcutils/alloc.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <random>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct Freer {
    void operator()(void *p) const
    {
        tvk_free(p);
    }
};
template <typename T> using Owned = std::unique_ptr<T, Freer>;

/* ---- Strings ---- */

TEST(CutilsString, StrcpyBounded)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tvk_strcpy_bounded(buf, 4, "abcdef"), 'd');
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');
    EXPECT_EQ(tvk_strcpy_bounded(buf, 4, "abc"), 0);
    EXPECT_STREQ(buf, "abc");
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(tvk_strcpy_bounded(buf, 0, "abc"), 'a');
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(tvk_strcpy_bounded(buf, 1, ""), 0);
    EXPECT_STREQ(buf, "");
}

TEST(CutilsString, StrcatBounded)
{
    char buf[8] = "ab";
    EXPECT_EQ(tvk_strcat_bounded(buf, sizeof(buf), "cd"), 0);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(tvk_strcat_bounded(buf, sizeof(buf), "efghij"), 'h');
    EXPECT_STREQ(buf, "abcdefg");
    // Not terminated within the size: nothing is appended or written.
    char raw[4] = {'w', 'x', 'y', 'z'};
    EXPECT_NE(tvk_strcat_bounded(raw, sizeof(raw), "q"), 0);
    EXPECT_EQ(memcmp(raw, "wxyz", 4), 0);
}

TEST(CutilsString, Strstart)
{
    const char *rest = nullptr;
    EXPECT_EQ(tvk_strstart("numa12", "numa", &rest), 1);
    EXPECT_STREQ(rest, "12");
    EXPECT_EQ(tvk_strstart("num", "numa", &rest), 0);
    EXPECT_EQ(tvk_strstart("abc", "", &rest), 1);
    EXPECT_STREQ(rest, "abc");
    EXPECT_EQ(tvk_strstart("abc", "abc", nullptr), 1);
}

TEST(CutilsString, PositionedAppendAndFormat)
{
    char buf[10];
    size_t pos = 0;
    tvk_strcat_pos(buf, sizeof(buf), &pos, "abc");
    EXPECT_EQ(pos, 3u);
    tvk_snprintf_pos(buf, sizeof(buf), &pos, "%d-%s", 42, "xyz");
    EXPECT_EQ(pos, 9u);
    EXPECT_STREQ(buf, "abc42-xyz");
    tvk_strcat_pos(buf, sizeof(buf), &pos, "more");
    EXPECT_EQ(pos, 9u);
    EXPECT_STREQ(buf, "abc42-xyz");
    pos = 10;
    tvk_strcat_pos(buf, sizeof(buf), &pos, "z");
    tvk_snprintf_pos(buf, sizeof(buf), &pos, "z");
    EXPECT_EQ(pos, 10u);
    EXPECT_STREQ(buf, "abc42-xyz");
    pos = 7;
    tvk_snprintf_pos(buf, sizeof(buf), &pos, "%s", "12345");
    EXPECT_EQ(pos, 9u);
    EXPECT_STREQ(buf, "abc42-x12");
}

struct PathCase {
    const char *base, *path, *expect;
};

class CutilsPath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(CutilsPath, Relative)
{
    const PathCase &c = GetParam();
    char out[64];
    EXPECT_EQ(tvk_path_relative(out, sizeof(out), c.base, c.path), 0);
    EXPECT_STREQ(out, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutilsPath,
                         ::testing::Values(PathCase{"conf/enb.cfg", "rf.cfg", "conf/rf.cfg"},
                                           PathCase{"enb.cfg", "rf.cfg", "rf.cfg"},
                                           PathCase{"/etc/x/enb.cfg", "/abs/rf.cfg", "/abs/rf.cfg"},
                                           PathCase{"/a/b/", "c", "/a/b/c"},
                                           PathCase{"/prog", "trx.so", "/trx.so"}));

TEST(CutilsString, PathRelativeTruncation)
{
    char out[8];
    EXPECT_EQ(tvk_path_relative(out, sizeof(out), "conf/enb.cfg", "rf.cfg"), -1);
    EXPECT_STREQ(out, "conf/rf");
    EXPECT_EQ(tvk_path_relative(out, 4, "longdir/enb.cfg", "x"), -1);
    EXPECT_STREQ(out, "lon");
}

TEST(CutilsString, Duplicates)
{
    Owned<char> s(tvk_strdup("hello"));
    ASSERT_TRUE(s);
    EXPECT_STREQ(s.get(), "hello");
    const uint8_t bytes[] = {0, 1, 2, 255};
    Owned<void> m(tvk_memdup(bytes, sizeof(bytes)));
    ASSERT_TRUE(m);
    EXPECT_EQ(memcmp(m.get(), bytes, sizeof(bytes)), 0);
    Owned<char> f(tvk_asprintf("%s=%d", "x", -7));
    EXPECT_STREQ(f.get(), "x=-7");
    std::string big(5000, 'q');
    Owned<char> g(tvk_asprintf("[%s]", big.c_str()));
    EXPECT_EQ(std::string(g.get()), "[" + big + "]");
}

struct Utf8Case {
    int32_t cp;
    std::vector<uint8_t> bytes;
};

class CutilsUtf8 : public ::testing::TestWithParam<Utf8Case>
{
};

TEST_P(CutilsUtf8, Encode)
{
    const Utf8Case &c = GetParam();
    uint8_t out[8] = {};
    int n = tvk_utf8_encode(out, c.cp);
    ASSERT_EQ(n, (int)c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
}

// RFC 2279 section 2 and its examples; the 5 and 6-byte forms of the old range.
INSTANTIATE_TEST_SUITE_P(
        Cases, CutilsUtf8,
        ::testing::Values(Utf8Case{-1, {}}, Utf8Case{0, {0x00}}, Utf8Case{0x41, {0x41}},
                          Utf8Case{0x7F, {0x7F}}, Utf8Case{0x80, {0xC2, 0x80}},
                          Utf8Case{0x391, {0xCE, 0x91}}, Utf8Case{0x7FF, {0xDF, 0xBF}},
                          Utf8Case{0x800, {0xE0, 0xA0, 0x80}}, Utf8Case{0x65E5, {0xE6, 0x97, 0xA5}},
                          Utf8Case{0xFFFF, {0xEF, 0xBF, 0xBF}},
                          Utf8Case{0x10000, {0xF0, 0x90, 0x80, 0x80}},
                          Utf8Case{0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
                          Utf8Case{0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
                          Utf8Case{0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
                          Utf8Case{0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
                          Utf8Case{0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
                          Utf8Case{0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}}));

/* ---- Growable buffer and array ---- */

TEST(CutilsBuf, AppendConsumeDetach)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(tvk_buf_append(&b, "x", 0), 0);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(tvk_buf_append(&b, "hello", 5), 0);
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(tvk_buf_puts(&b, " world"), 0);
    EXPECT_EQ(tvk_buf_putc(&b, '!'), 11);
    EXPECT_EQ(b.len, 12u);
    EXPECT_EQ(std::string((char *)b.data, b.len), "hello world!");
    tvk_buf_consume(&b, 6);
    EXPECT_EQ(std::string((char *)b.data, b.len), "world!");
    size_t len = 0;
    Owned<char> s(tvk_buf_detach_str(&b, &len));
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(s.get(), "world!");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 0u);
    tvk_buf_consume(&b, 3);
    EXPECT_EQ(b.len, 0u);
}

TEST(CutilsBuf, GrowPolicy)
{
    TvkBuf b;
    ASSERT_EQ(tvk_buf_init(&b, 100), 0);
    EXPECT_EQ(b.capacity, 100u);
    ASSERT_EQ(tvk_buf_grow(&b, 101), 0);
    EXPECT_EQ(b.capacity, 512u);
    ASSERT_EQ(tvk_buf_grow(&b, 513), 0);
    EXPECT_EQ(b.capacity, 768u);
    ASSERT_EQ(tvk_buf_grow(&b, 5000), 0);
    EXPECT_EQ(b.capacity, 5000u);
    tvk_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(CutilsBuf, PrintfGrowth)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    std::string t300(300, 'a');
    EXPECT_EQ(tvk_buf_printf(&b, "%s", t300.c_str()), 300);
    EXPECT_EQ(b.capacity, 512u);
    EXPECT_EQ(b.len, 300u);
    EXPECT_EQ(b.data[300], 0);
    tvk_buf_free(&b);

    std::string t600(600, 'b');
    EXPECT_EQ(tvk_buf_printf(&b, "%s", t600.c_str()), 600);
    EXPECT_GE(b.capacity, 601u);
    EXPECT_EQ(std::string((char *)b.data, b.len), t600);
    EXPECT_EQ(tvk_buf_printf(&b, "%d", 12345), 5);
    EXPECT_EQ(std::string((char *)b.data, b.len), t600 + "12345");
    size_t len;
    Owned<uint8_t> d(tvk_buf_detach(&b, &len));
    EXPECT_EQ(len, 605u);
}

TEST(CutilsBuf, DetachStrAppendsTerminatorWhenFull)
{
    TvkBuf b;
    ASSERT_EQ(tvk_buf_init(&b, 3), 0);
    ASSERT_EQ(tvk_buf_append(&b, "abc", 3), 0);
    EXPECT_EQ(b.capacity, 3u);
    size_t len;
    Owned<char> s(tvk_buf_detach_str(&b, &len));
    EXPECT_EQ(len, 3u);
    EXPECT_STREQ(s.get(), "abc");
}

TEST(CutilsBuf, TakeLine)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    EXPECT_EQ(tvk_buf_take_line(&b), 0u);
    tvk_buf_puts(&b, "one\ntwo\nthr");
    EXPECT_EQ(tvk_buf_take_line(&b), 4u);
    EXPECT_EQ(std::string((char *)b.data, b.len), "two\nthr");
    EXPECT_EQ(tvk_buf_take_line(&b), 4u);
    EXPECT_EQ(tvk_buf_take_line(&b), 0u);
    EXPECT_EQ(std::string((char *)b.data, b.len), "thr");
    tvk_buf_free(&b);
}

TEST(CutilsArray, GrowPolicyAndZeroing)
{
    int *a = nullptr;
    int cap = 0;
    ASSERT_EQ(tvk_array_grow((void **)&a, sizeof(int), &cap, 1, 1), 0);
    EXPECT_EQ(cap, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(a[i], 0);
    for (int i = 0; i < 4; i++)
        a[i] = i + 1;
    ASSERT_EQ(tvk_array_grow((void **)&a, sizeof(int), &cap, 5, 1), 0);
    EXPECT_EQ(cap, 6);
    EXPECT_EQ(a[3], 4);
    EXPECT_EQ(a[4], 0);
    EXPECT_EQ(a[5], 0);
    ASSERT_EQ(tvk_array_grow((void **)&a, sizeof(int), &cap, 20, 0), 0);
    EXPECT_EQ(cap, 20);
    ASSERT_EQ(tvk_array_grow((void **)&a, sizeof(int), &cap, 10, 0), 0);
    EXPECT_EQ(cap, 20);
    // Far beyond the address space: refused, array kept.
    int *before = a;
    EXPECT_EQ(tvk_array_grow((void **)&a, (size_t)1 << 40, &cap, 1 << 30, 0), -1);
    EXPECT_EQ(a, before);
    EXPECT_EQ(cap, 20);
    tvk_free(a);
}

/* ---- Encodings ---- */

struct B64Case {
    std::string plain, encoded;
};

class CutilsBase64 : public ::testing::TestWithParam<B64Case>
{
};

TEST_P(CutilsBase64, RoundTrip)
{
    const B64Case &c = GetParam();
    Owned<char> e(tvk_base64_encode(c.plain.data(), c.plain.size()));
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e.get()), c.encoded);
    size_t len = 99;
    Owned<uint8_t> d(tvk_base64_decode(c.encoded.c_str(), &len));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string((char *)d.get(), len), c.plain);
}

// RFC 4648 section 10, plus the cases of the runtime's own users.
INSTANTIATE_TEST_SUITE_P(Rfc4648, CutilsBase64,
                         ::testing::Values(B64Case{"", ""}, B64Case{"f", "Zg=="},
                                           B64Case{"fo", "Zm8="}, B64Case{"foo", "Zm9v"},
                                           B64Case{"foob", "Zm9vYg=="},
                                           B64Case{"fooba", "Zm9vYmE="},
                                           B64Case{"foobar", "Zm9vYmFy"}, B64Case{"abc", "YWJj"},
                                           B64Case{std::string(1, '\0'), "AA=="},
                                           B64Case{"\xfb\xff\xbf", "+/+/"}));

TEST(CutilsBase64Decode, LineBreaksAreSkipped)
{
    // A MIME-style text broken into lines decodes in full.
    size_t len = 0;
    Owned<uint8_t> d(tvk_base64_decode("Zm9v\nYmFy\r\n Zm9v\tYg==\n", &len));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string((char *)d.get(), len), "foobarfoob");
    d.reset(tvk_base64_decode("Zm9vYg\n==\n", &len));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string((char *)d.get(), len), "foob");
    // Unpadded ends are accepted.
    d.reset(tvk_base64_decode("Zm9vYg", &len));
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string((char *)d.get(), len), "foob");
}

TEST(CutilsBase64Decode, Errors)
{
    for (const char *bad :
         {"Zm9v!", "Zm9vY", "Zm9v\x01YmFy", "Zg==Zg==", "Zg==x", "Zm-9", "Zm9\xc3\xa9"}) {
        size_t len = 7;
        uint8_t *d = tvk_base64_decode(bad, &len);
        EXPECT_EQ(d, nullptr) << bad;
        EXPECT_EQ(len, 0u) << bad;
        tvk_free(d);
    }
}

TEST(CutilsBase64Decode, RandomRoundTrip)
{
    std::mt19937 rng(1234);
    for (int n = 0; n < 200; n++) {
        std::vector<uint8_t> v(n);
        for (auto &x : v)
            x = (uint8_t)rng();
        Owned<char> e(tvk_base64_encode(v.data(), v.size()));
        size_t len;
        Owned<uint8_t> d(tvk_base64_decode(e.get(), &len));
        ASSERT_TRUE(d);
        ASSERT_EQ(len, v.size());
        EXPECT_EQ(std::vector<uint8_t>(d.get(), d.get() + len), v);
    }
}

TEST(CutilsHex, Rfc4648Vectors)
{
    // RFC 4648 section 10 (base16).
    const std::pair<const char *, const char *> vec[] = {{"", ""},
                                                         {"f", "66"},
                                                         {"fo", "666F"},
                                                         {"foo", "666F6F"},
                                                         {"foob", "666F6F62"},
                                                         {"fooba", "666F6F6261"},
                                                         {"foobar", "666F6F626172"}};
    for (auto &[plain, hex] : vec) {
        size_t n = strlen(plain);
        char out[32];
        EXPECT_STREQ(tvk_hex_encode(out, plain, n, 1), hex);
        std::string lower(hex);
        for (auto &ch : lower)
            ch = (char)tolower(ch);
        EXPECT_EQ(std::string(tvk_hex_encode(out, plain, n, 0)), lower);
        uint8_t bin[16];
        EXPECT_EQ(tvk_hex_decode(bin, (int)n, hex), (int)n);
        EXPECT_EQ(memcmp(bin, plain, n), 0);
        EXPECT_EQ(tvk_hex_decode(bin, (int)n, lower.c_str()), (int)n);
        EXPECT_EQ(memcmp(bin, plain, n), 0);
    }
    uint8_t bin[4];
    EXPECT_EQ(tvk_hex_decode(bin, 2, "a0Fb"), 2);
    EXPECT_EQ(bin[0], 0xA0);
    EXPECT_EQ(bin[1], 0xFB);
    EXPECT_EQ(tvk_hex_decode(bin, 2, "a0F"), -1);
    EXPECT_EQ(tvk_hex_decode(bin, 2, "a0Fg"), -1);
    EXPECT_EQ(tvk_hex_decode(bin, 1, "x0"), -1);
}

TEST(CutilsCrc32, CheckValueAndResidue)
{
    // CRC-32/BZIP2 check value.
    EXPECT_EQ(tvk_crc32("123456789", 9), 0xFC891918u);
    EXPECT_EQ(tvk_crc32("x", 0), 0u);
    // A message followed by its CRC (most significant byte first) always gives
    // the same value: the residue 0xC704DD7B with the final XOR applied.
    std::mt19937 rng(7);
    for (int n = 1; n < 64; n++) {
        std::vector<uint8_t> v(n + 4);
        for (int i = 0; i < n; i++)
            v[i] = (uint8_t)rng();
        uint32_t crc = tvk_crc32(v.data(), n);
        for (int i = 0; i < 4; i++)
            v[n + i] = (uint8_t)(crc >> (24 - 8 * i));
        EXPECT_EQ(tvk_crc32(v.data(), v.size()), 0xC704DD7Bu ^ 0xFFFFFFFFu);
    }
}

/* ---- Clocks ---- */

TEST(CutilsClock, MonotonicAndCpuClocks)
{
    // Each coarser clock read lies between two reads of the nanosecond clock
    // around it (one unit either way for rounding), however long the thread
    // waits between the reads.
    const int64_t ns0 = tvk_get_time_ns();
    const int64_t us0 = tvk_get_time_us();
    const int64_t ns1 = tvk_get_time_ns();
    const int64_t ms0 = tvk_get_time_ms();
    const int64_t ns2 = tvk_get_time_ns();
    EXPECT_LE(ns0, ns1);
    EXPECT_LE(ns1, ns2);
    EXPECT_GE(us0, ns0 / 1000 - 1);
    EXPECT_LE(us0, ns1 / 1000 + 1);
    EXPECT_GE(ms0, ns1 / 1000000 - 1);
    EXPECT_LE(ms0, ns2 / 1000000 + 1);
    int64_t t0 = tvk_get_thread_cpu_us(), p0 = tvk_get_process_cpu_us();
    volatile uint64_t x = 0;
    while (tvk_get_thread_cpu_us() - t0 < 20000)
        x = x + 1;
    EXPECT_GE(tvk_get_time_ns() - ns0, 20000000);
    // The process clock is summed by the kernel with its own granularity: it
    // can trail the thread's by several milliseconds (6.6 ms seen on a
    // virtual machine), so the thread works on until it has counted the
    // 15 ms, or a whole second of the thread's time has gone by.
    while (tvk_get_process_cpu_us() - p0 < 15000 && tvk_get_thread_cpu_us() - t0 < 1000000)
        x = x + 1;
    EXPECT_GE(tvk_get_process_cpu_us() - p0, 15000);
    // Another thread's work does not count on this thread's clock.
    int64_t t1 = tvk_get_thread_cpu_us();
    std::thread th([] {
        int64_t s = tvk_get_thread_cpu_us();
        volatile uint64_t y = 0;
        while (tvk_get_thread_cpu_us() - s < 30000)
            y = y + 1;
    });
    th.join();
    EXPECT_LT(tvk_get_thread_cpu_us() - t1, 25000);
}

/* ---- Files ---- */

class CutilsLoadFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cutils_load_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        content = std::string("line1\nline2\0bin\xff", 16);
        ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
    }
    void TearDown() override
    {
        unlink(path.c_str());
    }
    std::string path, content;
};

TEST_F(CutilsLoadFile, WholeFile)
{
    size_t len = 0;
    Owned<char> d(tvk_load_file(path.c_str(), &len, 0, 0));
    ASSERT_TRUE(d);
    EXPECT_EQ(len, content.size());
    EXPECT_EQ(std::string(d.get(), len), content);
    EXPECT_EQ(d.get()[len], '\0');
    d.reset(tvk_load_file(path.c_str(), &len, content.size(), 0));
    EXPECT_TRUE(d);
}

TEST_F(CutilsLoadFile, TooBigAndMissing)
{
    size_t len = 5;
    testing::internal::CaptureStderr();
    errno = 0;
    char *d = tvk_load_file(path.c_str(), &len, 10, 0);
    int err = errno;
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err, EMSGSIZE);
    EXPECT_EQ(msg, "Can't open " + path + ", too big: 16\n");

    testing::internal::CaptureStderr();
    d = tvk_load_file("/nonexistent/dir/file", &len, 0, 0);
    err = errno;
    msg = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(msg, "Can't open /nonexistent/dir/file: No such file or directory\n");

    testing::internal::CaptureStderr();
    d = tvk_load_file("/nonexistent/dir/file", &len, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(d, nullptr);
}

TEST(CutilsLoadFileKernel, ProcFileWithoutSize)
{
    // /proc files report a size of 0: they are read as streams.
    size_t len = 0;
    Owned<char> d(tvk_load_file("/proc/self/status", &len, 0, 0));
    ASSERT_TRUE(d);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(strlen(d.get()), len);
    EXPECT_NE(strstr(d.get(), "Name:"), nullptr);
}

TEST(CutilsLoadFileStdin, ReadsStandardInput)
{
    std::string data;
    for (int i = 0; i < 700; i++)
        data += "line " + std::to_string(i) + "\n";
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    for (const char *name : {"-", "<stdin>"}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The pipe holds 64 kB: write everything before reading.
        ASSERT_LT(data.size(), 65536u);
        ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        clearerr(stdin);
        size_t len = 0;
        Owned<char> d(tvk_load_file(name, &len, 0, 0));
        ASSERT_TRUE(d);
        EXPECT_EQ(std::string(d.get(), len), data);
    }
    // And above the limit.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    clearerr(stdin);
    testing::internal::CaptureStderr();
    char *d = tvk_load_file("-", nullptr, 2000, 0);
    int err = errno;
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(err, EMSGSIZE);
    EXPECT_EQ(msg.rfind("Can't open -, too big: ", 0), 0u) << msg;
    // Leave nothing of this pipe in the stream's buffer.
    while (fgetc(stdin) != EOF) {
    }
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

/* ---- Reference-counted blocks ---- */

TEST(CutilsRef, CountsAcrossThreads)
{
    void *b = tvk_ref_allocz(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(*(int32_t *)b, 1);
    EXPECT_EQ((uintptr_t)tvk_ref_data(b) % 16, 0u);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(((uint8_t *)tvk_ref_data(b))[i], 0);
    const int threads = 4, per = 10000;
    std::vector<std::thread> th;
    for (int t = 0; t < threads; t++)
        th.emplace_back([b] {
            for (int i = 0; i < per; i++)
                tvk_ref_get(b);
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(*(int32_t *)b, 1 + threads * per);
    th.clear();
    for (int t = 0; t < threads; t++)
        th.emplace_back([b] {
            for (int i = 0; i < per; i++)
                tvk_ref_release(b);
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(*(int32_t *)b, 1);
    void *p = b;
    tvk_ref_clear(&p); // frees it (ASan run checks no leak and no double free)
    EXPECT_EQ(p, nullptr);
    tvk_ref_clear(&p);
    tvk_ref_release(nullptr);
    void *c = tvk_ref_alloc(8);
    ASSERT_TRUE(c);
    EXPECT_EQ(tvk_ref_get(c), c);
    tvk_ref_release(c);
    tvk_ref_release(c);
}

} // namespace

TEST(CutilsLoadFileSpecial, DevicesStopAtTheLimitDirectoriesFail)
{
    // An endless device ends at the limit (the buffer doubles, so this takes
    // a few reads, not one per kilobyte).
    size_t len = 7;
    errno = 0;
    char *d = tvk_load_file("/dev/zero", &len, 1 << 20, 1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
    // A directory is not read at all.
    errno = 0;
    d = tvk_load_file("/tmp", &len, 0, 1);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(errno, EISDIR);
    // An empty device is an empty text.
    Owned<char> e(tvk_load_file("/dev/null", &len, 0, 1));
    ASSERT_TRUE(e);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(e.get()[0], '\0');
}
