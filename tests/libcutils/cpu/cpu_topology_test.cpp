#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/thread.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <numa.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/sysinfo.h>
#include <thread>
#include <unistd.h>

namespace
{

// A machine described by a fixture folder: /proc/cpuinfo and the sysfs node
// lists, read here independently of the library.
struct Fixture {
    std::string dir;
    std::map<int, int> node_of; // cpu -> node
    std::set<int> mem_nodes;    // nodes with allowed memory
    cpu_set_t affinity;
    int nprocs = 0;

    explicit Fixture(const std::string &name, std::set<int> affinity_cpus = {})
        : dir(std::string(NORVEX_TEST_DATA_DIR) + "/cpu/" + name)
    {
        std::string nodes = dir + "/sys/devices/system/node";
        DIR *d = opendir(nodes.c_str());
        if (d) {
            while (dirent *e = readdir(d)) {
                int n;
                if (sscanf(e->d_name, "node%d", &n) != 1)
                    continue;
                mem_nodes.insert(n);
                std::ifstream f(nodes + "/" + e->d_name + "/cpulist");
                std::string list;
                std::getline(f, list);
                std::stringstream ss(list);
                std::string item;
                while (std::getline(ss, item, ',')) {
                    int a, b;
                    if (sscanf(item.c_str(), "%d-%d", &a, &b) == 2) {
                        for (int c = a; c <= b; c++)
                            node_of[c] = n;
                    } else if (sscanf(item.c_str(), "%d", &a) == 1) {
                        node_of[a] = n;
                    }
                }
            }
            closedir(d);
        }
        CPU_ZERO(&affinity);
        if (affinity_cpus.empty())
            for (int i = 0; i < 64; i++)
                CPU_SET(i, &affinity);
        for (int c : affinity_cpus)
            CPU_SET(c, &affinity);
    }

    static int node_cb(void *opaque, int cpu)
    {
        auto *f = static_cast<Fixture *>(opaque);
        auto it = f->node_of.find(cpu);
        return it == f->node_of.end() ? -1 : it->second;
    }
    static int mem_cb(void *opaque, int node)
    {
        return static_cast<Fixture *>(opaque)->mem_nodes.count(node) ? 1 : 0;
    }

    void load(int verbose = 0)
    {
        std::string path = dir + "/cpuinfo";
        DsuNumaSource src{path.c_str(), &affinity, node_cb, mem_cb, nprocs, this};
        dsu_numa_load(&src, verbose);
    }
};

std::set<int>
members(const cpu_set_t *s)
{
    std::set<int> r;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, s))
            r.insert(i);
    return r;
}

cpu_set_t
make_set(std::initializer_list<int> cpus)
{
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int c : cpus)
        CPU_SET(c, &s);
    return s;
}

std::string
map_text(int kind, const cpu_set_t *set)
{
    char *t = dsu_cpu_map_text(kind, set);
    std::string r = t ? t : "<null>";
    tvk_free(t);
    return r;
}

// Every test leaves the real machine's tables behind it.
class CpuTopology : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        dsu_numa_load(nullptr, 0);
    }
};

TEST_F(CpuTopology, TwoSocketsWithHyperthreads)
{
    Fixture fx("smt_two_sockets");
    testing::internal::CaptureStdout();
    fx.load(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Core 0: id=0 phy=0 ht=0 bm=4000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Core 6: id=0 phy=1 ht=1 bm=4200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Max:        8\nOnline:     8\nOnline NHT: 4\nNHT last:   3\n"
                       "Bogomips:   4100\n"),
              std::string::npos)
            << out;

    EXPECT_EQ(dsu_cpu_count(), 8);
    EXPECT_EQ(dsu_cpu_online_count(), 8);
    EXPECT_EQ(dsu_cpu_online_nht_count(), 4);
    EXPECT_EQ(dsu_cpu_online_nht_last(), 3);
    EXPECT_EQ(dsu_numa_node_count(), 2);
    for (int i = 0; i < 8; i++) {
        const DsuCpu *c = dsu_cpu_get(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->ht, i >= 4 ? 1 : 0) << i;
        EXPECT_EQ(c->node, fx.node_of[i]) << i;
        EXPECT_EQ(c->package, (i / 2) % 2) << i;
        EXPECT_EQ(c->state, DSU_CPU_ONLINE);
    }
    EXPECT_EQ(dsu_cpu_get(8), nullptr);
    EXPECT_TRUE(dsu_numa_node_get(0)->present && dsu_numa_node_get(1)->present);
    EXPECT_TRUE(dsu_numa_node_get(1)->mem_allowed);

    // The default sets leave the siblings out unless asked.
    cpu_set_t s;
    dsu_cpu_set_all(&s, 0);
    EXPECT_EQ(members(&s), (std::set<int>{0, 1, 2, 3}));
    dsu_cpu_set_all(&s, 1);
    EXPECT_EQ(members(&s), (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(dsu_cpu_set_from_nodes(0), nullptr);
    cpu_set_t *n1 = dsu_cpu_set_from_nodes(2);
    ASSERT_NE(n1, nullptr);
    EXPECT_EQ(members(n1), (std::set<int>{2, 3}));
    tvk_free(n1);
    cpu_set_t one6 = make_set({6});
    EXPECT_EQ(dsu_cpu_set_nodes(&one6), 2u);
    cpu_set_t mixed = make_set({0, 6});
    EXPECT_EQ(dsu_cpu_set_nodes(&mixed), 3u);
    struct bitmask *m = numa_bitmask_alloc(64);
    dsu_cpu_set_to_nodemask(&one6, m);
    EXPECT_TRUE(numa_bitmask_isbitset(m, 1));
    EXPECT_FALSE(numa_bitmask_isbitset(m, 0));
    numa_bitmask_free(m);
    EXPECT_EQ(dsu_cpu_set_bogomips(nullptr), 4100);
    cpu_set_t pkg1 = make_set({2, 3, 6});
    EXPECT_EQ(dsu_cpu_set_bogomips(&pkg1), 4200);

    // Maps: a blank between node groups.
    EXPECT_EQ(map_text(DSU_CPU_MAP_RULER, nullptr), "0- --");
    cpu_set_t all = make_set({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(map_text(DSU_CPU_MAP_RULER, &all), "0- -- 4- --");
    cpu_set_t x = make_set({1, 6});
    EXPECT_EQ(map_text(DSU_CPU_MAP_SET, &x), ".X .. .. X");
    EXPECT_EQ(map_text(DSU_CPU_MAP_NODES, &all), " 0  1  0  1");
}

TEST_F(CpuTopology, AffinityOfTwoCpusSkipsTheOthers)
{
    Fixture fx("smt_two_sockets", {2, 3});
    testing::internal::CaptureStdout();
    fx.load(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Core 0: 0/0 skipped by default affinity\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Core 7: 1/1 skipped by default affinity\n"), std::string::npos) << out;
    EXPECT_EQ(dsu_cpu_online_count(), 2);
    EXPECT_EQ(dsu_cpu_online_nht_count(), 2);
    EXPECT_EQ(dsu_cpu_online_nht_last(), 3);
    // Only node 1 holds a usable CPU.
    EXPECT_EQ(dsu_numa_node_count(), 2);
    EXPECT_FALSE(dsu_numa_node_get(0)->present);
    EXPECT_TRUE(dsu_numa_node_get(1)->present);
    char msg[64];
    for (int cpu : {0, 1, 4, 5, 6, 7}) {
        EXPECT_EQ(dsu_cpu_check(cpu, msg, sizeof(msg)), 1);
        EXPECT_EQ(std::string(msg), "Warning, CPU " + std::to_string(cpu) + " is skipped");
        EXPECT_EQ(dsu_cpu_get(cpu)->state, DSU_CPU_SKIPPED);
    }
    EXPECT_EQ(dsu_cpu_check(2, msg, sizeof(msg)), 0);
    cpu_set_t s;
    dsu_cpu_set_all(&s, 1);
    EXPECT_EQ(members(&s), (std::set<int>{2, 3}));
    EXPECT_EQ(members(dsu_cpu_allowed_set()), (std::set<int>{2, 3}));
    cpu_set_t x = make_set({3});
    EXPECT_EQ(map_text(DSU_CPU_MAP_SET, &x), "-- .X");
    EXPECT_EQ(dsu_cpu_set_bogomips(nullptr), 4200);
}

TEST_F(CpuTopology, OfflineProcessors)
{
    Fixture fx("offline");
    testing::internal::CaptureStdout();
    fx.load(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Core 2: offline\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Core 5: offline\n"), std::string::npos) << out;
    EXPECT_EQ(dsu_cpu_count(), 7);
    EXPECT_EQ(dsu_cpu_online_count(), 4);
    EXPECT_EQ(dsu_cpu_online_nht_last(), 6);
    char msg[64];
    EXPECT_EQ(dsu_cpu_check(4, msg, sizeof(msg)), 1);
    EXPECT_STREQ(msg, "Warning, CPU 4 is offline");
    EXPECT_EQ(dsu_cpu_check(100, msg, sizeof(msg)), 1);
    EXPECT_STREQ(msg, "Warning, CPU 100 is offline");
    EXPECT_EQ(dsu_cpu_check(3, msg, sizeof(msg)), 0);
    cpu_set_t s;
    dsu_cpu_set_all(&s, 1);
    EXPECT_EQ(members(&s), (std::set<int>{0, 1, 3, 6}));
    cpu_set_t x = make_set({3, 9});
    EXPECT_EQ(map_text(DSU_CPU_MAP_SET, &x), "..~X~~.~~X");
    EXPECT_EQ(map_text(DSU_CPU_MAP_RULER, nullptr), "0---4--");
    EXPECT_EQ(map_text(DSU_CPU_MAP_NODES, nullptr), "## 0 ##");
    EXPECT_EQ(dsu_numa_node_count(), 1);
}

TEST_F(CpuTopology, NoPhysicalIdLines)
{
    Fixture fx("no_physical_id");
    fx.load();
    EXPECT_EQ(dsu_cpu_count(), 4);
    EXPECT_EQ(dsu_cpu_online_nht_count(), 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(dsu_cpu_get(i)->package, 0);
        EXPECT_EQ(dsu_cpu_get(i)->core, i);
        EXPECT_EQ(dsu_cpu_get(i)->ht, 0);
        EXPECT_EQ(dsu_cpu_get(i)->bogomips, 5000);
    }
}

TEST_F(CpuTopology, PartialBlockIgnoredAndLastBlockWithoutEmptyLine)
{
    Fixture fx("partial");
    fx.load();
    EXPECT_EQ(dsu_cpu_count(), 3);
    EXPECT_EQ(dsu_cpu_get(1)->state, DSU_CPU_OFFLINE);
    EXPECT_EQ(dsu_cpu_get(2)->state, DSU_CPU_ONLINE);
    EXPECT_EQ(dsu_cpu_online_count(), 2);
}

TEST_F(CpuTopology, InconsistentFileFallsBackToProcessorCount)
{
    Fixture fx("inconsistent");
    fx.nprocs = 3;
    testing::internal::CaptureStderr();
    fx.load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning, non consistent /proc/cpuinfo\n");
    EXPECT_EQ(dsu_cpu_count(), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dsu_cpu_get(i)->core, i);
        EXPECT_EQ(dsu_cpu_get(i)->ht, 0);
    }
}

TEST_F(CpuTopology, UnreadableFileFallsBackToProcessorCount)
{
    Fixture fx("does_not_exist");
    fx.nprocs = 5;
    fx.load();
    EXPECT_EQ(dsu_cpu_count(), 5);
    EXPECT_EQ(dsu_cpu_online_nht_count(), 5);
    // No node information: the usable CPUs count as node 0.
    EXPECT_EQ(dsu_numa_node_count(), 1);
}

TEST_F(CpuTopology, TooManyProcessorsEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char path[] = "/tmp/cpuinfo_big_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int i = 0; i <= 512; i++)
        text += "processor\t: " + std::to_string(i) + "\nbogomips\t: 100.0\n\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    DsuNumaSource src{path, nullptr, nullptr, nullptr, 0, nullptr};
    EXPECT_EXIT(dsu_numa_load(&src, 0), ::testing::ExitedWithCode(1), "Two many processors found");
    unlink(path);
}

// The real machine, against /proc/cpuinfo and sched_getaffinity read here.
TEST_F(CpuTopology, ThisMachine)
{
    dsu_numa_load(nullptr, 0);
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    int procs = 0;
    while (std::getline(f, line))
        if (line.rfind("processor", 0) == 0)
            procs++;
    if (procs == 0)
        procs = get_nprocs();
    EXPECT_GE(dsu_cpu_count(), procs);
    cpu_set_t aff;
    ASSERT_EQ(sched_getaffinity(0, sizeof(aff), &aff), 0);
    EXPECT_TRUE(CPU_EQUAL(&aff, dsu_cpu_allowed_set()));
    int usable = 0;
    for (int i = 0; i < dsu_cpu_count(); i++)
        if (CPU_ISSET(i, &aff) && dsu_cpu_get(i)->state != DSU_CPU_OFFLINE)
            usable++;
    EXPECT_EQ(dsu_cpu_online_count(), usable);
    EXPECT_GE(dsu_numa_node_count(), 1);
    if (numa_available() >= 0) {
        for (int i = 0; i < dsu_cpu_count(); i++) {
            if (dsu_cpu_get(i)->state == DSU_CPU_ONLINE) {
                EXPECT_EQ(dsu_cpu_get(i)->node, numa_node_of_cpu(i));
            }
        }
    }
}

/* ---- Thread memory nodes and the report ---- */

struct NodemaskResult {
    std::set<int> nodes;
    int users0 = 0, users1 = 0;
    std::string out;
};

NodemaskResult
nodemask_in_thread(const DsuThreadAttr &attr)
{
    NodemaskResult r;
    std::thread th([&] {
        dsu_thread_register(&attr);
        // The process heap, when in use, holds the thread's node set already.
        const int base0 = dsu_numa_node_get(0)->mem_users;
        const int base1 = dsu_numa_node_get(1)->mem_users;
        testing::internal::CaptureStdout();
        struct bitmask *m = dsu_thread_nodemask();
        r.out = testing::internal::GetCapturedStdout();
        for (int n = 0; n < 8; n++)
            if (numa_bitmask_isbitset(m, n))
                r.nodes.insert(n);
        r.users0 = dsu_numa_node_get(0)->mem_users - base0;
        r.users1 = dsu_numa_node_get(1)->mem_users - base1;
        dsu_thread_nodemask_release(m);
        EXPECT_EQ(dsu_numa_node_get(0)->mem_users, base0);
        EXPECT_EQ(dsu_numa_node_get(1)->mem_users, base1);
        numa_set_localalloc();
        dsu_thread_end_self();
    });
    th.join();
    return r;
}

TEST_F(CpuTopology, ThreadNodemask)
{
    Fixture fx("smt_two_sockets");
    fx.load();
    DsuThreadAttr attr{};
    cpu_set_t on1 = make_set({2});
    attr.cpu_set = &on1;
    NodemaskResult r = nodemask_in_thread(attr);
    EXPECT_EQ(r.nodes, (std::set<int>{1}));
    EXPECT_EQ(r.users0, 0);
    EXPECT_EQ(r.users1, 1);

    // An explicit node mask wins over the CPU set.
    struct bitmask *nm = numa_bitmask_alloc(64);
    numa_bitmask_setbit(nm, 0);
    attr.numa_mask = nm;
    r = nodemask_in_thread(attr);
    EXPECT_EQ(r.nodes, (std::set<int>{0}));
    EXPECT_EQ(r.users0, 1);

    // A node without allowed memory is dropped; nothing left: every allowed node.
    fx.mem_nodes = {0};
    fx.load();
    attr.numa_mask = nullptr;
    r = nodemask_in_thread(attr);
    EXPECT_EQ(r.nodes, (std::set<int>{0}));
    EXPECT_EQ(r.out.rfind("Thread T", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" has no memory numa node associated, use default ("), std::string::npos);
    numa_bitmask_free(nm);
}

TEST_F(CpuTopology, NumaReportCountsRegisteredThreads)
{
    Fixture fx("smt_two_sockets");
    fx.load();
    cpu_set_t *saved = dsu_get_default_affinity();
    ASSERT_NE(saved, nullptr);
    cpu_set_t def = make_set({0, 1});
    dsu_set_default_affinity(&def, 0);
    // Main thread on the default set (node 0); one thread on node 1 holding
    // a memory node set.
    std::string out;
    int heap_users = 0;
    std::thread th([&] {
        DsuThreadAttr attr{};
        cpu_set_t on1 = make_set({3});
        attr.cpu_set = &on1;
        dsu_thread_register(&attr);
        heap_users = dsu_numa_node_get(1)->mem_users; // the process heap's binding
        struct bitmask *m = dsu_thread_nodemask();
        testing::internal::CaptureStdout();
        dsu_numa_report();
        out = testing::internal::GetCapturedStdout();
        dsu_thread_nodemask_release(m);
        numa_set_localalloc();
        dsu_thread_end_self();
    });
    th.join();
    dsu_set_default_affinity(saved, 0);
    tvk_free(saved);
    EXPECT_EQ(out, "Numa nodes\n  Node 0\n    Used: 1\n  Node 1\n    Used: 1\n    Mem:  " +
                           std::to_string(heap_users + 1) + "\n");
}

} // namespace
