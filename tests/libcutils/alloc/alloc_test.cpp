/*
 * Checks the front end that sends allocations either to the C library or to the tvk heap: the
 * choice through a command-line option, the allocation calls and the statistics. The tests share
 * process-wide state, namely the allocator mode, the registered main thread and getopt's optind. A
 * test that changes the mode therefore saves it, ends the runtime library with tvk_alloc_end(),
 * starts it again through tvk_alloc_option_parse(), and at its end restarts it in the saved mode
 * for the tests that follow.
 */
#include "libcutils/alloc.h"

#include "libcutils/cutils.h"
#include "libcutils/thread.h"

#include <getopt.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// One row of the table below. The mode is compared only when result is 0, so its value in the
// failing rows has no effect.
struct ParseCase {
    const char *name;
    std::vector<const char *> args; // after the program name
    int result;
    const char *out; // standard output
    const char *err; // standard error
    int mode;        // allocator mode after a success
};

class AllocOptionParse : public ::testing::TestWithParam<ParseCase>
{
};

// Restarts the runtime library with the allocator the test program started
// with.
void
restart_with(int mode)
{
    // Writable arrays, because argv elements are char * and string literals are const. The library
    // must already be ended when this is called.
    char prog[] = "norvex_test", opt[] = "-m", libc[] = "libc", tvk[] = "tvk";
    char *re[] = {prog, opt, mode == TVK_ALLOC_TVK ? tvk : libc, nullptr};
    ASSERT_EQ(tvk_alloc_option_parse(prog, 3, re, "m:", 'm'), 0);
}

// Each case ends the runtime library as the program would and starts it
// again through the option, then checks what the option left behind.
TEST_P(AllocOptionParse, Cases)
{
    const ParseCase &c = GetParam();
    const int initial = tvk_alloc_mode();
    // Holds writable copies of the arguments. It is filled completely before data() is taken
    // below, since a growing vector moves its strings and would leave argv dangling.
    std::vector<std::string> store{"norvex_test"};
    for (auto *a : c.args)
        store.push_back(a);
    std::vector<char *> argv;
    for (auto &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    tvk_alloc_end();
    EXPECT_EQ(dsu_thread_self(), nullptr);
    // A leftover scan position that the parser must not rely on. In the case Bad argc is 4, so a
    // scan from 5 would miss "-m foo" and report success. Afterwards optind must be 1, ready for
    // the program's own option loop.
    optind = 5;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The full option string tells getopt which options take a value, so "X=1" after -D is skipped
    // as an argument. The unknown -z must not print an error either.
    int rc = tvk_alloc_option_parse("norvex_test", (int)store.size(), argv.data(),
                                    "hnND:m:dM:", 'm');
    // Both captures end before the first check, so a failure message is not swallowed by them.
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(optind, 1);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    if (rc == 0) {
        // The runtime library is up: main thread registered with a stack.
        EXPECT_STREQ(dsu_thread_name_by_index(0), "main");
        EXPECT_EQ(dsu_thread_index(), 0);
        EXPECT_NE(dsu_thread_self(), nullptr);
        EXPECT_EQ(tvk_alloc_mode(), c.mode);
        void *p = tvk_malloc(100);
        EXPECT_NE(p, nullptr);
        tvk_free(p);
        tvk_alloc_end();
    } else {
        // A refused option leaves the library down, so there is nothing to end here. Both branches
        // reach the restart in the ended state.
        EXPECT_EQ(dsu_thread_self(), nullptr);
    }
    restart_with(initial);
}

constexpr int LIBC = TVK_ALLOC_LIBC, TVK = TVK_ALLOC_TVK;

// A leading # makes the choice print itself, and names match in any letter case. A final -m
// without a value counts as no option, while a bad value fails even after a good one.
INSTANTIATE_TEST_SUITE_P(
        Cases, AllocOptionParse,
        ::testing::Values(
                ParseCase{"Absent", {"enb.cfg"}, 0, "", "", TVK},
                ParseCase{"LibcUpper", {"-m", "LIBC", "enb.cfg"}, 0, "", "", LIBC},
                ParseCase{"LibcLower", {"-mlibc", "enb.cfg"}, 0, "", "", LIBC},
                ParseCase{"LastWins", {"-m", "tvk", "-m", "libc", "x"}, 0, "", "", LIBC},
                ParseCase{"LastWinsTvk", {"-m", "libc", "-m", "tvk", "x"}, 0, "", "", TVK},
                ParseCase{"TvkExplicit", {"-m", "TvK", "x"}, 0, "", "", TVK},
                ParseCase{"VerboseLibc",
                          {"-m", "#libc", "x"},
                          0,
                          "*** Use LIBC malloc ***\n",
                          "",
                          LIBC},
                ParseCase{"VerboseTvk", {"-m", "#tvk"}, 0, "*** Use TVK malloc ***\n", "", TVK},
                ParseCase{"OtherOptionsIgnored",
                          {"-D", "X=1", "-n", "x", "-z", "-m", "libc", "-d", "-M", "cmd"},
                          0,
                          "",
                          "",
                          LIBC},
                ParseCase{"MissingArgument", {"x", "-m"}, 0, "", "", TVK},
                ParseCase{"Bad", {"-m", "foo", "x"}, -1, "", "Bad memory allocator foo\n", LIBC},
                ParseCase{
                        "BadVerbose", {"-m", "#foo"}, -1, "", "Bad memory allocator #foo\n", LIBC},
                ParseCase{"BadAfterGood",
                          {"-m", "libc", "-m", "tvkx"},
                          -1,
                          "",
                          "Bad memory allocator tvkx\n",
                          LIBC}),
        [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

TEST(Alloc, HelpText)
{
    EXPECT_STREQ(tvk_alloc_option_help(), "select memory allocator: libc, tvk (default=tvk)");
}

// Runs on whichever allocator is in force, so it checks only what both must provide.
TEST(Alloc, FrontEnd)
{
    tvk_free(nullptr);
    for (size_t n : {1, 3, 16, 17, 1000, 100000}) {
        uint8_t *p = (uint8_t *)tvk_mallocz(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(p[i], 0);
        // Marks the last byte to prove that growing keeps the whole block: for n = 17, p[16] must
        // still be 7 once the size is 34.
        p[n - 1] = 7;
        p = (uint8_t *)tvk_realloc(p, 2 * n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[n - 1], 7);
        // Size 0 releases the block, so no free follows.
        EXPECT_EQ(tvk_realloc(p, 0), nullptr);
    }
    void *p = tvk_realloc(nullptr, 10);
    EXPECT_NE(p, nullptr);
    tvk_free(p);
    // An allocation that cannot succeed returns null without touching memory
    // (the sanitizers' allocators report such a request instead).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(tvk_mallocz(SIZE_MAX - 4096), nullptr);
#endif
    // With a 64-bit size_t this asks for 2^62 - 1 elements of 8 bytes, or 2^65 - 8 bytes, more
    // than size_t can hold. The result must be null, not a block of the wrapped size.
    EXPECT_EQ(tvk_new_array<uint64_t>(SIZE_MAX / 4), nullptr);
    uint32_t *a = tvk_new_array<uint32_t>(10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a[9], 0u);
    tvk_free(a);
}

// The process heap behind the front end: the runtime library's threads bind
// to it, blocks cross threads, statistics print.
TEST(Alloc, ProcessHeapFrontEnd)
{
    const int initial = tvk_alloc_mode();
    tvk_alloc_end();
    restart_with(TVK_ALLOC_TVK);
    ASSERT_EQ(tvk_alloc_mode(), TVK_ALLOC_TVK);
    // Ownership crosses over twice: the thread frees this block, and the main thread frees the
    // string the thread returns.
    char *s = static_cast<char *>(tvk_malloc(64));
    strcpy(s, "from main");
    DsuThread *t = nullptr;
    ASSERT_EQ(dsu_thread_create(
                      &t,
                      [](void *o) -> void * {
                          char *p = static_cast<char *>(o);
                          EXPECT_STREQ(p, "from main");
                          tvk_free(p);
                          return tvk_strdup("from thread");
                      },
                      s, nullptr),
              0);
    void *r = nullptr;
    dsu_thread_join(t, &r);
    EXPECT_STREQ(static_cast<char *>(r), "from thread");
    tvk_free(r);
    testing::internal::CaptureStdout();
    tvk_alloc_print_stats();
    std::string out = testing::internal::GetCapturedStdout();
    // rfind() limited to position 0 is a prefix test.
    EXPECT_EQ(out.rfind("       -------- Small --------", 0), 0u) << out;
    // The newline ties the match to the start of a row: slot 0, letter m for the main thread, pool
    // 0.
    EXPECT_NE(out.find("\n 0 m 0 "), std::string::npos) << out;
    tvk_alloc_end();
    restart_with(initial);
    // With the C library the statistics print nothing.
    if (initial == TVK_ALLOC_LIBC) {
        testing::internal::CaptureStdout();
        tvk_alloc_print_stats();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

} // namespace
