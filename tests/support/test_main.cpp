// Shared main of the unit tests. A test executable built for a processor
// variant this machine cannot run reports every test as skipped.
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/thread.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

class IsaEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
#if defined(__AVX2__)
        uint32_t f = tvk_get_cpu_flags();
        if ((f & TVK_CPU_AVX2_BUILD_MASK) != TVK_CPU_AVX2_BUILD_MASK)
            GTEST_SKIP() << "processor without AVX2: AVX2 build not tested";
#endif
    }
};

} // namespace

int
main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new IsaEnvironment);
    // The runtime library as the program has it: main thread registered, CPU
    // discovery done, stack allocator ready. NORVEX_TEST_ALLOC names the
    // allocator ("libc" when unset).
    const char *alloc = getenv("NORVEX_TEST_ALLOC");
    char prog[] = "norvex_test", opt[] = "-m";
    char val[16];
    snprintf(val, sizeof(val), "%s", alloc && *alloc ? alloc : "libc");
    char *rt_argv[] = {prog, opt, val, nullptr};
    if (tvk_alloc_option_parse(prog, 3, rt_argv, "m:", 'm') < 0)
        return 1;
    // Tests run side by side on small machines: a real-time thread that
    // cannot keep up (a sanitizer build, two cores) would take nearly all of
    // a core from every other test. In-process threads run without real-time
    // scheduling (a test that checks it switches it on), and so do the
    // programs the tests start.
    dsu_set_realtime(0);
    setenv("NORVEX_REALTIME", "0", 1);
    int rc = RUN_ALL_TESTS();
    tvk_alloc_end();
    return rc;
}
