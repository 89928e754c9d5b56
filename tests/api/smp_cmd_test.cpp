// The "!smp" command: arguments, thread counts and CPU sets of pools.
#include "api/smp_mon.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/thread.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[8192];
    vsnprintf(buf, sizeof(buf), format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

class SmpCmd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ctx = mon_create(nullptr, 0, "", nullptr);
        mon_set_output_hook(ctx, capture, &out);
        saved = dsu_get_default_affinity();
    }
    void TearDown() override
    {
        if (saved)
            dsu_set_default_affinity(saved, 0);
        tvk_free(saved);
        for (DsuThreadPool *p : pools)
            dsu_thread_pool_free(p);
        mon_destroy(ctx);
    }
    DsuThreadPool *pool(const char *name, int n)
    {
        DsuThreadPoolParams params = {};
        params.nb_threads = n;
        snprintf(params.name, sizeof(params.name), "%s", name);
        DsuThreadPool *p = dsu_thread_pool_new(&params);
        pools.push_back(p);
        return p;
    }
    int parse(SmpArgs *st, std::vector<std::string> args, int nb_ports = 1,
              uint32_t allowed = (uint32_t)SMP_TARGET_ALL)
    {
        args.insert(args.begin(), "!smp");
        argv.clear();
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return smp_parse_args(ctx, st, (int)args.size(), argv.data(), nb_ports, allowed);
    }
    MonCtx *ctx = nullptr;
    std::string out;
    std::vector<char *> argv;
    std::vector<DsuThreadPool *> pools;
    cpu_set_t *saved = nullptr;
};

std::string
line(const char *label, const char *fmt_gap, const cpu_set_t *set, int kind)
{
    char *map = dsu_cpu_map_text(kind, set);
    char buf[1200];
    snprintf(buf, sizeof(buf), "%12s%s%s\n", label, fmt_gap, map);
    tvk_free(map);
    return buf;
}

TEST_F(SmpCmd, BadArguments)
{
    const std::vector<std::vector<std::string>> bad = {
            {},
            {"bogus"},
            {"aff", "bogus"},
            {"aff", "dl"},
            {"aff", "dl", "1"},
            {"aff", "dl", "x"},
            {"aff", "*", "0"},
            {"thread", "default"},
            {"thread", "prach", "0"},
            {"thread", "prach", "two"},
            {"thread", "prach", "2", "3"},
            {"thread", "ul", "0", "-1"},
    };
    for (const auto &args : bad) {
        SmpArgs st;
        EXPECT_EQ(parse(&st, args), -1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(st.cpu_set, nullptr);
    }
    SmpArgs st;
    EXPECT_EQ(parse(&st, {"aff", "drbs"}, 1, SMP_TARGET_DEFAULT | SMP_TARGET_PRACH), -1);
    out.clear();
    EXPECT_EQ(parse(&st, {"aff", "prach", "9999"}), -1);
    EXPECT_EQ(out, "Bad core list: CPU 9999 is out of range\n");
    EXPECT_EQ(st.cpu_set, nullptr);
}

TEST_F(SmpCmd, ThreadCountChanges)
{
    DsuThreadPool *dl = pool("DL#00", 2);
    SmpArgs st;
    ASSERT_EQ(parse(&st, {"thread", "dl", "0", "3"}), 0);
    EXPECT_TRUE(smp_matches(&st, SMP_TARGET_DL, 0));
    EXPECT_FALSE(smp_matches(&st, SMP_TARGET_UL, 0));
    EXPECT_FALSE(smp_matches(&st, SMP_TARGET_DL, 1));
    smp_apply_pool(ctx, &st, dl);
    EXPECT_EQ(out, "DL#00 thread count has changed from 2 to 3 (1 new)\n");
    smp_args_free(&st);
    out.clear();
    ASSERT_EQ(parse(&st, {"thread", "phy", "*"}), 0);
    EXPECT_TRUE(smp_matches(&st, SMP_TARGET_UL, 0));
    smp_apply_pool(ctx, &st, dl);
    EXPECT_EQ(out, "DL#00 thread count is 3\n");
    smp_args_free(&st);
    out.clear();
    ASSERT_EQ(parse(&st, {"thread"}), 0);
    EXPECT_TRUE(smp_matches(&st, SMP_TARGET_PRACH, -1));
    smp_args_free(&st);
}

TEST_F(SmpCmd, AffinityOfPoolsAndDefault)
{
    // A CPU the process may run on: the first of its affinity mask (not
    // CPU 0, which a restricted cpuset may leave out).
    const std::vector<int> cpus = norvex_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const std::string first = std::to_string(cpus[0]);
    DsuThreadPool *prach = pool("PRACH", 1);
    SmpArgs st;
    ASSERT_EQ(parse(&st, {"aff", "prach", first}), 0);
    EXPECT_EQ(out, "");
    smp_apply_pool(ctx, &st, prach);
    cpu_set_t zero;
    CPU_ZERO(&zero);
    CPU_SET(cpus[0], &zero);
    EXPECT_EQ(out, line("Numa nodes", "       ", &zero, DSU_CPU_MAP_NODES) +
                           line("Sections", " Cores ", &zero, DSU_CPU_MAP_RULER) +
                           line("PRACH", "       ", &zero, DSU_CPU_MAP_SET));
    cpu_set_t *now = dsu_thread_pool_get_affinity(prach);
    EXPECT_TRUE(CPU_EQUAL(now, &zero));
    tvk_free(now);
    smp_args_free(&st);

    out.clear();
    ASSERT_EQ(parse(&st, {"aff"}), 0);
    cpu_set_t *def = dsu_get_default_affinity();
    char cores[64];
    snprintf(cores, sizeof(cores), "Cores: %d (%d)\n", dsu_cpu_online_nht_count(),
             dsu_cpu_online_count());
    EXPECT_EQ(out, cores + line("Numa nodes", "       ", def, DSU_CPU_MAP_NODES) +
                           line("Sections", " Cores ", def, DSU_CPU_MAP_RULER) +
                           line("Default", "       ", def, DSU_CPU_MAP_SET));
    tvk_free(def);
    smp_args_free(&st);

    // The default set only ever takes CPUs the process may use.
    out.clear();
    ASSERT_EQ(parse(&st, {"aff", "default", first}), 0);
    def = dsu_get_default_affinity();
    EXPECT_TRUE(CPU_EQUAL(def, &zero));
    cpu_set_t outside;
    CPU_AND(&outside, def, dsu_cpu_allowed_set());
    EXPECT_TRUE(CPU_EQUAL(&outside, def));
    EXPECT_NE(out.find(line("Default", "       ", &zero, DSU_CPU_MAP_SET)), std::string::npos);
    tvk_free(def);
    smp_args_free(&st);
    out.clear();
    ASSERT_EQ(parse(&st, {"aff", "default", "!*"}), -1);
    EXPECT_EQ(out, "Bad core list: empty cpu list\n");
}

} // namespace
