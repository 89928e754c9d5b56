// The accelerator plug-in's device start-up on every path, against a
// scripted DPDK: this executable defines the EAL and bbdev functions that the
// start-up calls, and the plug-in, loaded with dlopen, calls these in place
// of DPDK's own (the executable's symbols come first). Everything else the
// plug-in reaches is DPDK itself, rte_bbdev_device_status_str included.
#include "fec_test_support.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <map>
#include <rte_bbdev.h>
#include <rte_bbdev_op.h>
#include <rte_config.h>
#include <rte_eal.h>
#include <rte_lcore.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct FakeDevice {
    const char *driver = "intel_acc200_vf";
    std::vector<rte_bbdev_op_type> ops = {RTE_BBDEV_OP_LDPC_ENC, RTE_BBDEV_OP_LDPC_DEC};
    rte_bbdev_device_status status = RTE_BBDEV_DEV_CONFIGURED;
    unsigned max_queues = 16;
    uint32_t default_queue_size = 1024;
};

// What the scripted DPDK answers, and what it was asked.
struct World {
    int eal_ret = 5;
    std::map<uint16_t, FakeDevice> devices;
    unsigned lcores = 1;
    int setup_ret = 0;
    int configure_ret[2] = {0, 0}; // by priority
    int queue_start_ret = 0, stats_reset_ret = 0, start_ret = 0;

    std::vector<std::string> eal_args;
    std::vector<std::string> calls;
    std::vector<rte_bbdev_queue_conf> confs;
    std::vector<rte_bbdev_op_cap> caps; // the capability list handed out
};
World g;

std::string
call(const char *name, unsigned a, int b = 0, int c = 0)
{
    return std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + "," +
           std::to_string(c) + ")";
}

} // namespace

extern "C" {

int
rte_eal_init(int argc, char **argv)
{
    g.eal_args.assign(argv, argv + argc);
    g.calls.push_back("eal_init");
    return g.eal_ret;
}

uint16_t
rte_bbdev_find_next(uint16_t dev_id)
{
    // DPDK's search: the next valid id after dev_id, or RTE_BBDEV_MAX_DEVS.
    dev_id++;
    for (; dev_id < RTE_BBDEV_MAX_DEVS; dev_id++)
        if (g.devices.count(dev_id))
            break;
    return dev_id;
}

int
rte_bbdev_info_get(uint16_t dev_id, struct rte_bbdev_info *info)
{
    auto it = g.devices.find(dev_id);
    if (it == g.devices.end())
        return -ENODEV; // like DPDK, leaves *info as it was
    const FakeDevice &d = it->second;
    g.caps.clear();
    for (auto op : d.ops) {
        rte_bbdev_op_cap c{};
        c.type = op;
        g.caps.push_back(c);
    }
    g.caps.push_back(rte_bbdev_op_cap{}); // RTE_BBDEV_OP_NONE ends the list
    memset(info, 0, sizeof(*info));
    info->dev_name = "bbdev";
    info->drv.driver_name = d.driver;
    info->drv.max_num_queues = d.max_queues;
    info->drv.device_status = d.status;
    info->drv.default_queue_conf.queue_size = d.default_queue_size;
    info->drv.capabilities = g.caps.data();
    return 0;
}

unsigned int
rte_lcore_count(void)
{
    return g.lcores;
}

int
rte_bbdev_setup_queues(uint16_t dev_id, uint16_t num_queues, int socket_id)
{
    g.calls.push_back(call("setup_queues", dev_id, num_queues, socket_id));
    return g.setup_ret;
}

int
rte_bbdev_queue_configure(uint16_t dev_id, uint16_t queue_id,
                          const struct rte_bbdev_queue_conf *conf)
{
    g.calls.push_back(call("queue_configure", dev_id, queue_id, conf->priority));
    g.confs.push_back(*conf);
    return g.configure_ret[conf->priority & 1];
}

int
rte_bbdev_queue_start(uint16_t dev_id, uint16_t queue_id)
{
    g.calls.push_back(call("queue_start", dev_id, queue_id));
    return g.queue_start_ret;
}

int
rte_bbdev_stats_reset(uint16_t dev_id)
{
    g.calls.push_back(call("stats_reset", dev_id));
    return g.stats_reset_ret;
}

int
rte_bbdev_start(uint16_t dev_id)
{
    g.calls.push_back(call("start", dev_id));
    return g.start_ret;
}

} // extern "C"

namespace
{

using StartFn = int(const char *, const char *, const char **, uint8_t *);

const char kPci[] = "-a0000:f7:00.1";
const char kToken[] = "--vfio-vf-token=00112233-4455-6677-8899-aabbccddeeff";
const char kQueueError[] = "[VRB] ERROR Failed to configure any queues on dev %u\n"
                           "\tthe device may not support the related operation capability\n"
                           "\tor the device may not have been configured yet";

std::string
queue_error(unsigned dev)
{
    char buf[256];
    snprintf(buf, sizeof(buf), kQueueError, dev);
    return buf;
}

struct StartRun {
    int result = -1;
    std::string out;
    const char *driver = "untouched";
    unsigned dev_id = 0xee;
};

StartRun
start(const World &w, const char *pci = kPci, const char *token = kToken)
{
    g = w;
    fectest::Table t{};
    StartRun r;
    if (!fectest::load_table(&t)) {
        ADD_FAILURE() << "plug-in not loaded: " << dlerror();
        return r;
    }
    uint8_t id = 0xee;
    r.out = fectest::capture_stdout(
            [&] { r.result = fectest::slot_fn<StartFn>(t, 0)(pci, token, &r.driver, &id); });
    r.dev_id = id;
    return r;
}

World
one_device()
{
    World w;
    w.devices[0] = FakeDevice{};
    return w;
}

TEST(FecoffloadStartPaths, StartsTheFirstDevice)
{
    World w;
    w.devices[3] = FakeDevice{};
    w.devices[3].driver = "intel_vran_boost_vf";
    w.devices[3].default_queue_size = 512;
    StartRun r = start(w);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_STREQ(r.driver, "intel_vran_boost_vf");
    EXPECT_EQ(r.dev_id, 3u);
    EXPECT_EQ(g.eal_args, (std::vector<std::string>{"./fecprobe", "-l1", kPci, kToken}));
    EXPECT_EQ(g.calls, (std::vector<std::string>{"eal_init", "setup_queues(3,1,-1)",
                                                 "queue_configure(3,0,0)", "queue_start(3,0,0)",
                                                 "stats_reset(3,0,0)", "start(3,0,0)"}));
    ASSERT_EQ(g.confs.size(), 1u);
    EXPECT_EQ(g.confs[0].socket, SOCKET_ID_ANY);
    EXPECT_EQ(g.confs[0].queue_size, 512u);
    EXPECT_EQ(g.confs[0].priority, 0);
    EXPECT_FALSE(g.confs[0].deferred_start);
    EXPECT_EQ(g.confs[0].op_type, RTE_BBDEV_OP_LDPC_DEC);
}

struct PathCase {
    const char *name;
    void (*script)(World &);
    int result;
    std::string out;
    bool outputs_written; // driver name and device id
};

TEST(FecoffloadStartPaths, EachFailureIsOneMessageAndZero)
{
    const std::string not_added = "[VRB] Could not add active device\n";
    const PathCase cases[] = {
            {"EAL refuses", [](World &w) { w.eal_ret = -1; }, 0, "[VRB] EAL init failed\n", false},
            {"no device", [](World &w) { w.devices.clear(); }, 0,
             "[VRB] BBDev does not support LDPC decoder\n", false},
            {"no LDPC decoder",
             [](World &w) {
                 w.devices[0].ops = {RTE_BBDEV_OP_TURBO_DEC, RTE_BBDEV_OP_TURBO_ENC,
                                     RTE_BBDEV_OP_LDPC_ENC};
             },
             0, "[VRB] BBDev does not support LDPC decoder\n", false},
            {"empty capability list", [](World &w) { w.devices[0].ops = {}; }, 0,
             "[VRB] BBDev does not support LDPC decoder\n", false},
            {"fatal error", [](World &w) { w.devices[0].status = RTE_BBDEV_DEV_FATAL_ERR; }, 0,
             "[VRB] Device Status RTE_BBDEV_DEV_FATAL_ERR\n" + not_added, true},
            {"queues not set up", [](World &w) { w.setup_ret = -EBUSY; }, 0,
             "[VRB] rte_bbdev_setup_queues(0, 1, -1) ret -16\n" + not_added, true},
            {"priority 0 full", [](World &w) { w.configure_ret[0] = -EINVAL; }, 1,
             "[VRB] Allocated all queues (id=0) at prio0 on dev0\n", true},
            {"every priority full",
             [](World &w) { w.configure_ret[0] = w.configure_ret[1] = -EINVAL; }, 0,
             "[VRB] Allocated all queues (id=0) at prio0 on dev0\n"
             "[VRB] All queues on dev 0 allocated: 0\n" +
                     queue_error(0) + not_added,
             true},
            {"queue does not start", [](World &w) { w.queue_start_ret = -EIO; }, 0,
             "[VRB] Failed to start queue on dev 0 q_id: 0\n" + queue_error(0) + not_added, true},
            {"two devices", [](World &w) { w.devices[5] = FakeDevice{}; }, 1,
             "[VRB] More than one BBDev, first one only has been configured\n", true},
            {"statistics not reset", [](World &w) { w.stats_reset_ret = -ENOTSUP; }, 0,
             "[VRB] Could not reset stats\n", true},
            {"device does not start", [](World &w) { w.start_ret = -EIO; }, 0,
             "[VRB] Could not start device\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        World w = one_device();
        c.script(w);
        StartRun r = start(w);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        if (c.outputs_written) {
            EXPECT_STREQ(r.driver, "intel_acc200_vf");
            EXPECT_EQ(r.dev_id, 0u);
        } else {
            EXPECT_STREQ(r.driver, "untouched");
            EXPECT_EQ(r.dev_id, 0xeeu);
        }
    }
}

TEST(FecoffloadStartPaths, PriorityOneIsTriedOnceAfterPriorityZero)
{
    World w = one_device();
    w.configure_ret[0] = -EINVAL;
    w.configure_ret[1] = -EINVAL;
    start(w);
    EXPECT_EQ(g.calls,
              (std::vector<std::string>{"eal_init", "setup_queues(0,1,-1)",
                                        "queue_configure(0,0,0)", "queue_configure(0,0,1)"}));
    ASSERT_EQ(g.confs.size(), 2u);
    EXPECT_EQ(g.confs[1].queue_size, 1024u);
    EXPECT_EQ(g.confs[1].op_type, RTE_BBDEV_OP_LDPC_DEC);
}

TEST(FecoffloadStartPaths, MessagesNameTheDevice)
{
    World w;
    w.devices[7] = FakeDevice{};
    w.configure_ret[0] = w.configure_ret[1] = -EINVAL;
    StartRun r = start(w);
    EXPECT_EQ(r.out, "[VRB] Allocated all queues (id=0) at prio0 on dev7\n"
                     "[VRB] All queues on dev 7 allocated: 0\n" +
                             queue_error(7) + "[VRB] Could not add active device\n");
    EXPECT_EQ(r.dev_id, 7u);
}

TEST(FecoffloadStartPaths, MissingArgumentsAndOutputsAreLeftOut)
{
    World w = one_device();
    g = w;
    fectest::Table t{};
    ASSERT_TRUE(fectest::load_table(&t));
    int r = -1;
    std::string out = fectest::capture_stdout(
            [&] { r = fectest::slot_fn<StartFn>(t, 0)(nullptr, kToken, nullptr, nullptr); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(g.eal_args, (std::vector<std::string>{"./fecprobe", "-l1", kToken}));
}

// The three checks stop the process with the C library's assertion message.
TEST(FecoffloadStartPathsDeathTest, QueueChecksStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        unsigned lcores, max_queues;
        const char *message;
    } cases[] = {
            {2, 16,
             "libltephy/fecoffload:[0-9]+: add_bbdev_dev: Assertion `nb_queues == 1' failed"},
            {1, 0,
             "libltephy/fecoffload:[0-9]+: add_bbdev_dev: Assertion "
             "`nb_queues <= info->drv.max_num_queues' failed"},
            {129, 1000,
             "libltephy/fecoffload:[0-9]+: add_bbdev_dev: Assertion `nb_queues <= MAX_QUEUES' "
             "failed"},
    };
    for (const auto &c : cases) {
        World w = one_device();
        w.lcores = c.lcores;
        w.devices[0].max_queues = c.max_queues;
        EXPECT_DEATH(start(w), c.message);
    }
}

} // namespace
