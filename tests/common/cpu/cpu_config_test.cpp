// Core lists, default cores, CPU profiles and pool placement on an injected
// topology: 8 CPUs, 4 cores with two threads each, two NUMA nodes.
//   cpu  core  node  state
//   0    0     0     online
//   1    1     0     online
//   2    2     1     online
//   3    3     1     online
//   4    0     0     online, sibling of 0
//   5    1     0     skipped (outside the affinity), sibling of 1
//   6    -     1     offline
//   7    3     1     online, sibling of 3
#include "common/cpu_config.h"

#include "common/json_parse.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/thread.h"

#include <gtest/gtest.h>
#include <numa.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Stands in for the machine's node lookup. A CPU and its sibling (n and n + 4) get the same node,
// and CPU 6 gets node 1 even though it is offline. The first argument is not used.
int
fake_node(void *, int cpu)
{
    return (cpu == 0 || cpu == 1 || cpu == 4 || cpu == 5) ? 0 : 1;
}

// Answers 1 whatever the arguments, so both nodes count as allowed on any test machine.
int
fake_mem(void *, int)
{
    return 1;
}

// Lists the members in ascending order, so expected vectors must be sorted. Scanning up to
// CPU_SETSIZE rather than 8 also catches stray bits beyond the fake CPUs.
std::vector<int>
cpus_of(const cpu_set_t *set)
{
    std::vector<int> v;
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, set))
            v.push_back(i);
    }
    return v;
}

// Loads the fake topology before each test and undoes it afterwards. The topology, the default
// affinity and the SMT control path live outside the fixture, so a test that changes one relies on
// TearDown to keep it from reaching the next test.
class CpuConfigTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Taken before anything is loaded, because tests replace the default affinity through
        // cpu_set_default_cores. The caller owns the returned set and releases it with tvk_free.
        saved_default = dsu_get_default_affinity();
        char tmpl[] = "/tmp/cpuinfo_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        cpuinfo = tmpl;
        FILE *f = fdopen(fd, "w");
        // Indexed by CPU number. The -1 leaves out the record of CPU 6, which is what makes that
        // CPU offline.
        const int core[8] = {0, 1, 2, 3, 0, 1, -1, 3};
        for (int cpu = 0; cpu < 8; cpu++) {
            if (core[cpu] < 0)
                continue;
            fprintf(f,
                    "processor\t: %d\nphysical id\t: 0\ncore id\t\t: %d\nbogomips\t: 4000.00\n\n",
                    cpu, core[cpu]);
        }
        // Flushes the buffered records and closes fd as well. It has to come before dsu_numa_load,
        // which opens the file by its path.
        fclose(f);
        CPU_ZERO(&affinity);
        // CPU 5 has a record but is missing here, so it becomes skipped. CPU 6 is the reverse:
        // allowed here but without a record, so it is reported as offline.
        for (int cpu : {0, 1, 2, 3, 4, 6, 7})
            CPU_SET(cpu, &affinity);
        DsuNumaSource src{};
        src.cpuinfo_path = cpuinfo.c_str();
        src.affinity = &affinity;
        src.node_of_cpu = fake_node;
        src.mem_allowed = fake_mem;
        dsu_numa_load(&src, 0);
        // The count is 8 although CPU 6 has no record, so the gap does not shorten the CPU range.
        // The next check counts one CPU per core: 0, 1, 2 and 3.
        ASSERT_EQ(dsu_cpu_count(), 8);
        ASSERT_EQ(dsu_cpu_online_nht_count(), 4);
        pc = json_parse_ctx_new(1);
    }
    void TearDown() override
    {
        // Trees go before the parse context they were built with.
        for (JSONValue *v : trees)
            json_free(v);
        json_parse_ctx_free(pc);
        cpu_set_smt_control_path(nullptr);
        unlink(cpuinfo.c_str());
        if (!smt_file.empty())
            unlink(smt_file.c_str());
        if (saved_default)
            dsu_set_default_affinity(saved_default, 0);
        tvk_free(saved_default);
        // Loads again without an injected source, since the one from SetUp pointed at strings and
        // sets that belong to this fixture.
        dsu_numa_load(nullptr, 0);
    }
    // The fixture keeps the tree and frees it in TearDown, so tests must not free the result.
    // Parsed values stay valid until the test ends.
    JSONValue *parse(const std::string &text)
    {
        JSONValue *v = json_parse(pc, text.c_str(), "test.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << text;
        trees.push_back(v);
        return v;
    }
    // Writes the state to a temporary file and makes the library read it in place of the system's
    // SMT control file. Call it before the code that checks hyperthreading. A failed ASSERT here
    // returns from this helper but does not stop the calling test.
    void smt(const char *state)
    {
        char tmpl[] = "/tmp/smt_XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, state, strlen(state)), (ssize_t)strlen(state));
        close(fd);
        smt_file = tmpl;
        cpu_set_smt_control_path(smt_file.c_str());
    }
    std::string cpuinfo, smt_file;
    cpu_set_t affinity;
    cpu_set_t *saved_default = nullptr;
    JSONParseContext *pc = nullptr;
    std::vector<JSONValue *> trees;
};

/* ---- Items ---- */

struct ItemCase {
    const char *name;
    std::vector<std::string> items; // "#n" is the integer n
    // Compared when no error is expected; error cases leave it empty.
    std::vector<int> cpus;
    std::string error;
    // Warnings of all applied items, joined without a separator.
    std::string warning;
};

class CoreListItems : public CpuConfigTest, public ::testing::WithParamInterface<ItemCase>
{
};

TEST_P(CoreListItems, Apply)
{
    const ItemCase &c = GetParam();
    cpu_set_t set;
    // Items add to or remove from the set they are given, so it must start empty. With "0-3" then
    // "!2", the set goes from {0, 1, 2, 3} to {0, 1, 3}.
    CPU_ZERO(&set);
    std::string err, warn;
    for (const auto &item : c.items) {
        // Fresh buffers for each item, so an item without a warning does not repeat the previous
        // one's text.
        char ebuf[128] = "", wbuf[128] = "";
        int r;
        // A null text selects the integer argument: "#-1" calls with the value -1, while "-1" goes
        // through the text parser. The two fail with different messages.
        if (item[0] == '#')
            r = cpu_core_list_apply(&set, nullptr, std::stoi(item.substr(1)), ebuf, sizeof(ebuf),
                                    wbuf, sizeof(wbuf));
        else
            r = cpu_core_list_apply(&set, item.c_str(), 0, ebuf, sizeof(ebuf), wbuf, sizeof(wbuf));
        // The first failing item ends the list, as its error is the result. The set may then hold
        // a partial list, which is why the CPUs are not compared in that case.
        if (r < 0) {
            err = ebuf;
            break;
        }
        warn += wbuf;
    }
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(warn, c.warning);
    if (c.error.empty()) {
        EXPECT_EQ(cpus_of(&set), c.cpus);
    }
}

// Ranges, "*" and nodes take one thread per core unless prefixed with "ht:", and drop unusable
// CPUs without a warning: "ht:2-last" covers 2 to 7 but gives 2, 3, 4 and 7. A CPU named alone is
// taken even if it is a sibling, and warns when it is skipped or offline.
const ItemCase item_cases[] = {
        {"number", {"#2"}, {2}, "", ""},
        {"text_number", {"3"}, {3}, "", ""},
        {"range_minus_one", {"0-3", "!2"}, {0, 1, 3}, "", ""},
        {"all", {"*"}, {0, 1, 2, 3}, "", ""},
        {"all_with_siblings", {"ht:*"}, {0, 1, 2, 3, 4, 7}, "", ""},
        {"numa_node", {"numa1"}, {2, 3}, "", ""},
        {"numa_node_with_siblings", {"ht:numa1"}, {2, 3, 7}, "", ""},
        {"remove_node", {"ht:*", "!ht:numa0"}, {2, 3, 7}, "", ""},
        {"last", {"last"}, {7}, "", ""},
        {"range_to_last", {"2-last"}, {2, 3}, "", ""},
        {"range_to_last_with_siblings", {"ht:2-last"}, {2, 3, 4, 7}, "", ""},
        {"sibling_named_alone", {"4"}, {4}, "", ""},
        {"skipped_alone", {"#5", "#0"}, {0}, "", "Warning, CPU 5 is skipped"},
        {"offline_alone", {"6", "1"}, {1}, "", "Warning, CPU 6 is offline"},
        {"remove_all", {"*", "!*"}, {}, "", ""},
        {"out_of_range", {"#8"}, {}, "CPU 8 is out of range", ""},
        {"negative", {"#-1"}, {}, "CPU -1 is out of range", ""},
        {"text_out_of_range", {"99"}, {}, "CPU 99 is out of range", ""},
        {"range_backwards", {"3-1"}, {}, "bad cpu range [3:1]", ""},
        {"range_past_end", {"0-9"}, {}, "CPU 9 is out of range", ""},
        {"word", {"abc"}, {}, "invalid syntax: abc", ""},
        {"open_range", {"1-"}, {}, "invalid syntax: 1-", ""},
        {"numa_without_node", {"numa"}, {}, "invalid syntax: numa", ""},
        {"numa_last", {"numalast"}, {}, "invalid syntax: numalast", ""},
        {"ht_alone", {"ht:"}, {}, "invalid syntax: ht:", ""},
        {"trailing_blank", {"0 "}, {}, "invalid syntax: 0 ", ""},
        {"negative_text", {"-1"}, {}, "invalid syntax: -1", ""},
        {"double_bang", {"!!1"}, {}, "invalid syntax: !!1", ""},
};

// The case name becomes part of the test name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Items, CoreListItems, ::testing::ValuesIn(item_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

/* ---- Configuration keys ---- */

TEST_F(CpuConfigTest, CoreListFromConfiguration)
{
    JSONValue *root = parse("{ a: [\"0-3\", \"!2\"], b: [5, 1] }");
    // A missing key gives null rather than an empty set, so callers can tell "not configured"
    // apart.
    EXPECT_EQ(cpu_get_core_list(root, "absent"), nullptr);
    cpu_set_t *set = cpu_get_core_list(root, "a");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(cpus_of(set), (std::vector<int>{0, 1, 3}));
    tvk_free(set);
    testing::internal::CaptureStderr();
    // CPU 5 is dropped with a warning, and the list is still accepted because CPU 1 remains.
    set = cpu_get_core_list(root, "b");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpus_of(set), (std::vector<int>{1}));
    // The warning follows a bracketed prefix whose content is not compared; the check on the first
    // character below covers its opening.
    EXPECT_NE(err.find("] Warning, CPU 5 is skipped\n"), std::string::npos) << err;
    EXPECT_EQ(err[0], '[');
    tvk_free(set);
}

struct FatalCase {
    const char *name;
    const char *config;
    // Searched for within the stderr of the exiting process, so it need not match the whole
    // output. Literal brackets must be escaped.
    const char *message; // regular expression
};

class CoreListFatal : public CpuConfigTest, public ::testing::WithParamInterface<FatalCase>
{
};

TEST_P(CoreListFatal, ExitsWithStatus10)
{
    JSONValue *root = parse(GetParam().config);
    // The call runs in a child process, so its exit does not end the test program. The
    // configuration is parsed beforehand, which keeps a parse error from passing as the expected
    // exit.
    EXPECT_EXIT(cpu_get_core_list(root, "cpu_core_list"), ::testing::ExitedWithCode(10),
                GetParam().message);
}

const FatalCase fatal_cases[] = {
        {"not_array", "{\ncpu_core_list: \"0-3\" }", "field 'cpu_core_list': must be an array"},
        {"bad_item_type", "{ cpu_core_list: [\n0, 1.5] }",
         "test.cfg:2: must be a string or an integer"},
        {"bool_item", "{ cpu_core_list: [true] }", "must be a string or an integer"},
        {"out_of_range", "{ cpu_core_list: [\n\n8] }", "test.cfg:3: CPU 8 is out of range"},
        {"bad_range", "{ cpu_core_list: [\"3-1\"] }", "test.cfg:1: bad cpu range \\[3:1\\]"},
        {"syntax", "{ cpu_core_list: [\"1,2\"] }", "invalid syntax: 1,2"},
        {"empty", "{ cpu_core_list: [] }", "test.cfg:1: empty cpu list"},
        {"all_removed", "{ cpu_core_list: [\"*\", \"!*\"] }", "empty cpu list"},
        {"only_skipped", "{ cpu_core_list: [5] }",
         "Warning, CPU 5 is skipped(.|\n)*empty cpu list"},
};

INSTANTIATE_TEST_SUITE_P(Errors, CoreListFatal, ::testing::ValuesIn(fatal_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(CpuConfigTest, DefaultCores)
{
    static const char warning[] =
            "Warning, CPU hyperthreading is enabled, we do not recommend using it.\n";
    smt("on\n");
    testing::internal::CaptureStderr();
    // Without a configured list, one thread per core is used, and the return value is the number
    // of CPUs chosen. The SMT file says "on", so this flag gives the warning.
    EXPECT_EQ(cpu_set_default_cores(parse("{}"), CPU_DEFAULT_WARN_HT), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
    cpu_set_t *def = dsu_get_default_affinity();
    EXPECT_EQ(cpus_of(def), (std::vector<int>{0, 1, 2, 3}));
    tvk_free(def);

    // One capture spans both calls: SMT is still on, but neither flag may warn. With siblings the
    // six CPUs are 0 to 4 and 7, as 5 is skipped and 6 is offline.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu_set_default_cores(parse("{}"), CPU_DEFAULT_WITH_HT), 6);
    EXPECT_EQ(cpu_set_default_cores(parse("{}"), CPU_DEFAULT_QUIET), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    smt("off\n");
    testing::internal::CaptureStderr();
    // The configured list replaces the default of one thread per core, so two CPUs are left.
    EXPECT_EQ(cpu_set_default_cores(parse("{ cpu_core_list: [\"0-1\"] }"), 0), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    def = dsu_get_default_affinity();
    EXPECT_EQ(cpus_of(def), (std::vector<int>{0, 1}));
    tvk_free(def);
}

TEST_F(CpuConfigTest, SmpProfile)
{
    EXPECT_EQ(cpu_get_smp_profile(parse("{}")), CPU_SMP_AUTO);
    // Indexed by the profile's numeric value, so the order must follow the CPU_SMP_ constants,
    // with "auto" last.
    const char *names[] = {"low", "normal", "fast", "high", "auto"};
    for (int p = 0; p <= CPU_SMP_AUTO; p++) {
        EXPECT_EQ(cpu_get_smp_profile(parse(std::string("{ smp_profile: \"") + names[p] + "\" }")),
                  p);
        EXPECT_STREQ(cpu_smp_profile_name(p), names[p]);
    }
    JSONValue *bad = parse("{ smp_profile: \"turbo\" }");
    EXPECT_EXIT(cpu_get_smp_profile(bad), ::testing::ExitedWithCode(10), "expected values");
    // Both sides of each limit. With 500 bogomips, hw_class 7 gives FAST and 8 gives HIGH. With
    // hw_class 0, 999 gives LOW and 1000 gives NORMAL. The last row has zero bogomips with
    // hw_class 3 and gives NORMAL, not LOW.
    struct {
        int hw_class, bogomips, want;
    } cases[] = {{7, 500, CPU_SMP_FAST}, {8, 500, CPU_SMP_HIGH},    {0, 999, CPU_SMP_LOW},
                 {0, 1, CPU_SMP_LOW},    {0, 1000, CPU_SMP_NORMAL}, {3, 0, CPU_SMP_NORMAL}};
    for (const auto &c : cases)
        EXPECT_EQ(cpu_smp_profile_resolve(CPU_SMP_AUTO, c.hw_class, c.bogomips), c.want);
    // An explicit profile is returned as it is, even with a slow CPU that the automatic choice
    // would rate lower.
    EXPECT_EQ(cpu_smp_profile_resolve(CPU_SMP_HIGH, 0, 500), CPU_SMP_HIGH);
}

/* ---- Pool placement ---- */

TEST_F(CpuConfigTest, PoolNames)
{
    char buf[32];
    // A last argument of -1 leaves out the second number; 1 in the next call adds ".01".
    cpu_pool_name(buf, sizeof(buf), CPU_POOL_DL, 0, -1);
    EXPECT_STREQ(buf, "DL#00");
    cpu_pool_name(buf, sizeof(buf), CPU_POOL_UL, 3, 1);
    EXPECT_STREQ(buf, "UL#03.01");
}

// Fills one pool request. A null cfg means the pool has no configuration object of its own. The
// name is cut to the size of its field, while suffix is stored as a pointer, so it must outlive
// the spec; the tests pass literals.
CpuPoolSpec *
add_spec(CpuPoolSpecs *s, const char *name, JSONValue *cfg, const char *suffix, double weight,
         int demand)
{
    CpuPoolSpec *spec = cpu_pool_spec_add(s);
    EXPECT_NE(spec, nullptr);
    snprintf(spec->name, sizeof(spec->name), "%s", name);
    spec->cfg = cfg;
    spec->suffix = suffix;
    spec->weight = weight;
    spec->demand = demand;
    return spec;
}

TEST_F(CpuConfigTest, GreedySharesCpusByLoad)
{
    cpu_set_default_cores(parse("{}"), CPU_DEFAULT_QUIET); // CPUs 0 to 3
    // Four CPUs are shared by weights 3 and 1. With none kept out the pools get 3 and 1 threads;
    // with one kept out three are left, giving 2 and 1. Only the thread count shrinks: the pool's
    // CPU set still holds all four.
    for (int kept_out : {0, 1}) {
        CpuPoolSpecs s;
        cpu_pool_specs_init(&s, parse("{}"), kept_out);
        add_spec(&s, "A", nullptr, nullptr, 3.0, 3);
        add_spec(&s, "B", nullptr, nullptr, 1.0, 1);
        cpu_pool_specs_assign(&s);
        EXPECT_EQ(s.specs[0].nb_threads, kept_out ? 2 : 3);
        EXPECT_EQ(s.specs[1].nb_threads, 1);
        EXPECT_EQ(cpus_of(s.specs[0].cpu_set), (std::vector<int>{0, 1, 2, 3}));
        cpu_pool_specs_free(&s);
    }
}

TEST_F(CpuConfigTest, ConfiguredCountsAndLists)
{
    cpu_set_default_cores(parse("{}"), CPU_DEFAULT_QUIET);
    // The port has both a "_dl" list and a plain one, to show that the suffixed key wins for DL
    // and the plain key serves UL. cpu_numa_list has no suffixed form here, so DL takes it from
    // the plain key.
    JSONValue *root = parse("{ nb_threads: 2, rf_ports: [ { nb_threads_dl: 4, cpu_core_list_dl: "
                            "[\"2-3\"], cpu_core_list: [0], cpu_numa_list: [1] } ] }");
    JSONValue *port = json_array_get(json_object_get(root, "rf_ports"), 0);
    CpuPoolSpecs s;
    cpu_pool_specs_init(&s, root, 1);
    CpuPoolSpec *main_spec = add_spec(&s, "main", root, "main", 2.0, 1);
    // Keeps this pool at its demand of 1, although the root object it uses sets nb_threads to 2.
    main_spec->fixed = 1;
    add_spec(&s, "DL#00", port, "dl", 30.72e6, 1);
    add_spec(&s, "UL#00", port, "ul", 30.72e6, 1);
    add_spec(&s, "root", root, nullptr, 1.0, 1);
    // Captured because four threads on the two CPUs of DL#00 give a warning, not an error.
    testing::internal::CaptureStderr();
    cpu_pool_specs_assign(&s);
    const std::string err = testing::internal::GetCapturedStderr();
    // main: fixed 1; the root's cpu_core_list is not a pool's own list.
    EXPECT_EQ(s.specs[0].nb_threads, 1);
    EXPECT_EQ(cpus_of(s.specs[0].cpu_set), (std::vector<int>{0, 1, 2, 3}));
    // dl: 4 threads on its own list (more than its CPUs: warned).
    EXPECT_EQ(s.specs[1].nb_threads, 4);
    EXPECT_EQ(cpus_of(s.specs[1].cpu_set), (std::vector<int>{2, 3}));
    ASSERT_NE(s.specs[1].numa_mask, nullptr);
    EXPECT_TRUE(numa_bitmask_isbitset(s.specs[1].numa_mask, 1));
    EXPECT_FALSE(numa_bitmask_isbitset(s.specs[1].numa_mask, 0));
    EXPECT_NE(err.find("Warning, too much threads for DL#00\n"), std::string::npos) << err;
    // ul: no nb_threads_ul, so the port's absent nb_threads: greedy, its port list.
    EXPECT_EQ(cpus_of(s.specs[2].cpu_set), (std::vector<int>{0}));
    EXPECT_EQ(s.specs[2].nb_threads, 1);
    // root: nb_threads 2.
    EXPECT_EQ(s.specs[3].nb_threads, 2);

    DsuThreadPoolParams params;
    // The last argument changes thread_flags: 1 gives flag value 1 here, and 0 gives 2 in the call
    // below.
    cpu_pool_params(&params, &s.specs[1], 1);
    EXPECT_EQ(params.mode, DSU_POOL_MODE_RT_SPIN);
    EXPECT_EQ(params.nb_threads, 4);
    // Pointers are compared, not contents: the parameters borrow the spec's set and mask, so they
    // must not be used after cpu_pool_specs_free.
    EXPECT_EQ(params.cpu_set, s.specs[1].cpu_set);
    EXPECT_EQ(params.numa_mask, s.specs[1].numa_mask);
    EXPECT_EQ(params.thread_flags, 1u);
    EXPECT_STREQ(params.name, "DL#00");
    cpu_pool_params(&params, &s.specs[2], 0);
    EXPECT_EQ(params.thread_flags, 2u);
    cpu_pool_specs_free(&s);
    EXPECT_EQ(s.specs, nullptr);
}

TEST_F(CpuConfigTest, NodesOfTheRfPorts)
{
    cpu_set_default_cores(parse("{}"), CPU_DEFAULT_QUIET);
    CpuPoolSpecs s;
    cpu_pool_specs_init(&s, parse("{}"), 0);
    // A bit mask of nodes: 0x2 has bit 1 set, so this pool is placed on node 1, which means CPUs 2
    // and 3.
    add_spec(&s, "DL#00", nullptr, nullptr, 1.0, 2)->nodes = 0x2;
    // Sends this pool to the node that the first one did not claim, so it gets CPUs 0 and 1. The
    // third pool sets neither field and may use all four.
    add_spec(&s, "other", nullptr, nullptr, 1.0, 2)->node_fallback = 1;
    add_spec(&s, "any", nullptr, nullptr, 1.0, 1);
    cpu_pool_specs_assign(&s);
    EXPECT_EQ(cpus_of(s.specs[0].cpu_set), (std::vector<int>{2, 3}));
    EXPECT_EQ(cpus_of(s.specs[1].cpu_set), (std::vector<int>{0, 1}));
    EXPECT_EQ(cpus_of(s.specs[2].cpu_set), (std::vector<int>{0, 1, 2, 3}));
    // The demands add up to 5, but the threads handed out stop at the four default CPUs.
    EXPECT_EQ(s.specs[0].nb_threads + s.specs[1].nb_threads + s.specs[2].nb_threads, 4);
    cpu_pool_specs_free(&s);
}

TEST_F(CpuConfigTest, BadCountsAndNodesAreConfigurationErrors)
{
    // Each value is one past its limit: 29 threads against a maximum of 28, and node 2 where the
    // nodes are 0 and 1.
    JSONValue *root = parse("{ rf_ports: [ { nb_threads_dl: 29 }, { cpu_numa_list: [2] } ] }");
    JSONValue *ports = json_object_get(root, "rf_ports");
    // The specs are built inside the statement, so they exist in the child process that exits and
    // the parent has nothing to free. The message must name the suffixed key that was read.
    EXPECT_EXIT(
            {
                CpuPoolSpecs s;
                cpu_pool_specs_init(&s, root, 0);
                add_spec(&s, "DL#00", json_array_get(ports, 0), "dl", 1.0, 1);
                cpu_pool_specs_assign(&s);
            },
            ::testing::ExitedWithCode(10), "field 'nb_threads_dl': range is \\[1:28\\]");
    // A bad node is reported by its position in the list, element 0, along with the valid range.
    EXPECT_EXIT(
            {
                CpuPoolSpecs s;
                cpu_pool_specs_init(&s, root, 0);
                add_spec(&s, "DL#01", json_array_get(ports, 1), "dl", 1.0, 1);
                cpu_pool_specs_assign(&s);
            },
            ::testing::ExitedWithCode(10), "array element 0: range is \\[0:1\\]");
}

} // namespace
