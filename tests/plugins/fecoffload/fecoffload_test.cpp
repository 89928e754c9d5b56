// The accelerator plug-in against the DPDK it is built with: the table it
// fills, the first-segment append on mbufs laid out by DPDK's own header, the
// device start-up without an accelerator, and the DPDK slots doing DPDK's
// work on EAL without hugepages.
//
// EAL runs in child processes only (it initialises once per process). This
// executable defines rte_eal_init, which the plug-in calls in place of EAL's:
// it records the plug-in's arguments and starts the real EAL with them plus
// options that make it behave the same on every machine, without root:
// no hugepages (--no-huge), no shared runtime files that parallel runs would
// fight over (--no-shconf), no PCI scan (--no-pci), no telemetry socket, its
// log on the standard error, and core 1 replaced by a core this process may
// run on when core 1 is not one. The standard output then holds the
// plug-in's lines alone.
#include "fec_test_support.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <rte_bbdev.h>
#include <rte_bbdev_op.h>
#include <rte_config.h>
#include <rte_eal.h>
#include <rte_lcore.h>
#include <rte_log.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

using fectest::ChildResult;
using fectest::Table;

namespace
{

std::vector<std::string> g_eal_seen;  // arguments the last rte_eal_init call was given
std::vector<std::string> g_eal_extra; // further EAL options for the next call

int
first_usable_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            return c;
    return 0;
}

bool
cpu_usable(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_ISSET(cpu, &set);
}

// DPDK's own function of that name, as the plug-in's libraries hold it.
template <class Fn>
Fn *
dpdk_fn(const char *name)
{
    return reinterpret_cast<Fn *>(dlsym(fectest::plugin_handle(), name));
}
#define DPDK(f) (*dpdk_fn<decltype(f)>(#f))

} // namespace

extern "C" int
rte_eal_init(int argc, char **argv)
{
    g_eal_seen.assign(argv, argv + argc);
    std::vector<std::string> args(g_eal_seen);
    for (auto &a : args)
        if (a == "-l1" && !cpu_usable(1))
            a = "-l" + std::to_string(first_usable_cpu());
    for (const char *o : {"--no-huge", "--no-shconf", "--no-pci", "--no-telemetry"})
        args.push_back(o);
    args.insert(args.end(), g_eal_extra.begin(), g_eal_extra.end());
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    DPDK(rte_openlog_stream)(stderr);
    return DPDK(rte_eal_init)(static_cast<int>(args.size()), v.data());
}

namespace
{

using StartFn = int(const char *, const char *, const char **, uint8_t *);
using AppendFn = char *(struct rte_mbuf *, uint16_t);

void *const kSentinel = reinterpret_cast<void *>(uintptr_t{0x5a5a5a5a5a5a5a5a});

// Slots that hold DPDK's exported functions themselves.
const struct {
    int slot;
    const char *name;
} kDpdkSlots[] = {{1, "rte_bbdev_close"},          {2, "rte_thread_register"},
                  {5, "rte_pktmbuf_free_bulk"},    {9, "rte_bbdev_op_pool_create"},
                  {10, "rte_pktmbuf_pool_create"}, {11, "rte_mempool_free"}};

TEST(FecoffloadTable, FillsAllFourteenSlots)
{
    ASSERT_NE(fectest::plugin_handle(), nullptr) << dlerror();
    auto *init =
            reinterpret_cast<fectest::InitFn *>(dlsym(fectest::plugin_handle(), "fecoffload_init"));
    ASSERT_NE(init, nullptr);
    Table t;
    for (auto &s : t.slot)
        s = kSentinel;
    init(t.slot);
    for (int i = 0; i < fectest::kSlots; i++) {
        EXPECT_NE(t.slot[i], kSentinel) << "slot " << i;
        EXPECT_NE(t.slot[i], nullptr) << "slot " << i;
    }
    for (const auto &d : kDpdkSlots) {
        void *own = dlsym(fectest::plugin_handle(), d.name);
        ASSERT_NE(own, nullptr) << d.name;
        EXPECT_EQ(t.slot[d.slot], own) << d.name;
        Dl_info info{};
        ASSERT_NE(dladdr(t.slot[d.slot], &info), 0);
        EXPECT_NE(strstr(info.dli_fname, "librte_"), nullptr) << info.dli_fname;
    }
    // The other slots are the plug-in's own code.
    for (int i : {0, 3, 4, 6, 7, 8, 12, 13}) {
        Dl_info info{};
        ASSERT_NE(dladdr(t.slot[i], &info), 0) << "slot " << i;
        EXPECT_NE(strstr(info.dli_fname, "fecoffload.so"), nullptr) << "slot " << i;
    }
    // fecoffload_init is the one export; a null table is ignored.
    EXPECT_EQ(dlsym(fectest::plugin_handle(), "populate_active_device_and_start"), nullptr);
    init(nullptr);
}

// ---- rte_pktmbuf_append_current on mbufs laid out by DPDK's header ----

struct Segment {
    struct rte_mbuf m;
    std::vector<uint8_t> buf;

    Segment(uint16_t buf_len, uint16_t data_off, uint16_t data_len) : m{}, buf(buf_len)
    {
        m.buf_addr = buf.data();
        m.buf_len = buf_len;
        m.data_off = data_off;
        m.data_len = data_len;
        m.pkt_len = data_len;
        m.nb_segs = 1;
        m.next = nullptr;
        rte_mbuf_refcnt_set(&m, 1);
    }
    uint8_t *data_end()
    {
        return buf.data() + m.data_off + m.data_len;
    }
};

AppendFn *
append_slot()
{
    Table t{};
    return fectest::load_table(&t) ? fectest::slot_fn<AppendFn>(t, 8) : nullptr;
}

struct AppendCase {
    uint16_t buf_len, data_off, data_len, len;
    bool fits;
};

TEST(FecoffloadAppend, FollowsTheTailroomOfOneSegment)
{
    AppendFn *append = append_slot();
    ASSERT_NE(append, nullptr);
    const AppendCase cases[] = {
            {2176, 128, 0, 2048, true},      {2176, 128, 0, 2049, false},
            {2176, 128, 100, 1948, true},    {2176, 128, 100, 1949, false},
            {2176, 128, 2048, 0, true},      {2176, 128, 2048, 1, false},
            {2176, 0, 0, 2176, true},        {65535, 0, 0, 65535, true},
            {65535, 128, 60000, 5407, true}, {65535, 128, 60000, 5408, false},
            {65535, 65535, 0, 1, false},     {64, 64, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "buf_len " << c.buf_len << " data_off " << c.data_off
                                          << " data_len " << c.data_len << " len " << c.len);
        Segment s(c.buf_len, c.data_off, c.data_len);
        Segment dpdk(c.buf_len, c.data_off, c.data_len);
        ASSERT_EQ(rte_pktmbuf_tailroom(&s.m) >= c.len, c.fits);
        struct rte_mbuf before = s.m;
        uint8_t *old_end = s.data_end();
        char *p = append(&s.m, c.len);
        // On one segment DPDK's own append does the same.
        char *q = rte_pktmbuf_append(&dpdk.m, c.len);
        if (c.fits) {
            EXPECT_EQ(reinterpret_cast<uint8_t *>(p), old_end);
            EXPECT_EQ(s.m.data_len, c.data_len + c.len);
            EXPECT_EQ(s.m.pkt_len, uint32_t{c.data_len} + c.len);
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(reinterpret_cast<uint8_t *>(q) - dpdk.buf.data(),
                      reinterpret_cast<uint8_t *>(p) - s.buf.data());
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(q, nullptr);
            EXPECT_EQ(memcmp(&before, &s.m, sizeof(before)), 0) << "mbuf changed";
        }
        EXPECT_EQ(s.m.data_len, dpdk.m.data_len);
        EXPECT_EQ(s.m.pkt_len, dpdk.m.pkt_len);
    }
}

TEST(FecoffloadAppend, UsesTheFirstSegmentOfAChain)
{
    AppendFn *append = append_slot();
    ASSERT_NE(append, nullptr);
    // Two segments of 1000 bytes each: DPDK's append grows the last one, ours
    // the first, and both grow the packet length.
    for (bool ours : {true, false}) {
        Segment a(2176, 128, 1000), b(2176, 128, 1000);
        a.m.next = &b.m;
        a.m.nb_segs = 2;
        a.m.pkt_len = 2000;
        uint8_t *a_end = a.data_end(), *b_end = b.data_end();
        char *p = ours ? append(&a.m, 500) : rte_pktmbuf_append(&a.m, 500);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(p), ours ? a_end : b_end);
        EXPECT_EQ(a.m.data_len, ours ? 1500 : 1000);
        EXPECT_EQ(b.m.data_len, ours ? 1000 : 1500);
        EXPECT_EQ(a.m.pkt_len, 2500u);
        EXPECT_EQ(b.m.pkt_len, 1000u); // only the head carries the packet length
    }

    // A full first segment refuses although the last one has room.
    Segment a(2176, 128, 2048), b(2176, 128, 0);
    a.m.next = &b.m;
    a.m.nb_segs = 2;
    a.m.pkt_len = 2048;
    EXPECT_EQ(append(&a.m, 1), nullptr);
    EXPECT_EQ(a.m.data_len, 2048);
    EXPECT_EQ(b.m.data_len, 0);
    EXPECT_EQ(a.m.pkt_len, 2048u);
    EXPECT_NE(rte_pktmbuf_append(&a.m, 1), nullptr);
    EXPECT_EQ(b.m.data_len, 1);
}

TEST(FecoffloadAppend, PacketLengthIsThirtyTwoBits)
{
    AppendFn *append = append_slot();
    ASSERT_NE(append, nullptr);
    Segment s(2176, 128, 0);
    s.m.pkt_len = 70000; // the rest of a long chain
    EXPECT_NE(append(&s.m, 2048), nullptr);
    EXPECT_EQ(s.m.pkt_len, 72048u);
    EXPECT_EQ(s.m.data_len, 2048);
}

TEST(FecoffloadAppend, RefusesWhatHasNoRoomToGive)
{
    AppendFn *append = append_slot();
    ASSERT_NE(append, nullptr);
    EXPECT_EQ(append(nullptr, 1), nullptr);
    // Data that already runs past the buffer: the 16-bit difference would
    // wrap to a large tailroom; there is none.
    Segment s(1000, 600, 500);
    struct rte_mbuf before = s.m;
    EXPECT_EQ(append(&s.m, 1), nullptr);
    EXPECT_EQ(append(&s.m, 0), nullptr);
    EXPECT_EQ(memcmp(&before, &s.m, sizeof(before)), 0);
}

// ---- Device start-up without an accelerator ----

const char kPciArg[] = "-a0000:ff:1f.7";
const char kTokenArg[] = "--vfio-vf-token=00112233-4455-6677-8899-aabbccddeeff";

struct StartResult {
    ChildResult child;
    std::vector<std::string> eal_args;
};

// Starts through slot 0 in a child; the child exits with slot 0's result,
// or 100 + what went wrong when the outputs were touched or the EAL
// arguments were not the four the plug-in passes.
ChildResult
start_in_child(const char *pci, const char *token, std::vector<std::string> extra)
{
    return fectest::run_in_child([&] {
        g_eal_extra = std::move(extra);
        Table t{};
        if (!fectest::load_table(&t))
            return 101;
        const char *driver = "untouched";
        uint8_t dev_id = 0xee;
        int r = fectest::slot_fn<StartFn>(t, 0)(pci, token, &driver, &dev_id);
        if (r == 0 && (strcmp(driver, "untouched") != 0 || dev_id != 0xee))
            return 102;
        if (g_eal_seen != std::vector<std::string>{"./fecprobe", "-l1", pci, token})
            return 103;
        return r;
    });
}

TEST(FecoffloadStart, NoDeviceReportsNoLdpcDecoder)
{
    // The wrong PCI address of a machine without the accelerator.
    ChildResult r = start_in_child(kPciArg, kTokenArg, {});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "[VRB] BBDev does not support LDPC decoder\n");
}

TEST(FecoffloadStart, DeviceWithoutLdpcDecoderIsRefused)
{
    // Real bbdev devices whose drivers offer no LDPC decoding here.
    for (const char *vdev : {"--vdev=baseband_null", "--vdev=baseband_turbo_sw"}) {
        ChildResult r = start_in_child(kPciArg, kTokenArg, {vdev});
        EXPECT_EQ(r.exit_code, 0) << vdev;
        EXPECT_EQ(r.out, "[VRB] BBDev does not support LDPC decoder\n") << vdev;
    }
}

TEST(FecoffloadStart, EalFailureIsReported)
{
    // EAL refuses an unknown option (after printing its usage).
    ChildResult r = start_in_child(kPciArg, "--no-such-eal-option", {});
    EXPECT_EQ(r.exit_code, 0);
    const std::string line = "[VRB] EAL init failed\n";
    ASSERT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
    EXPECT_EQ(r.out.find("[VRB]"), r.out.size() - line.size()) << "one [VRB] line only";
}

// ---- The DPDK slots doing DPDK's work ----

using MbufPoolCreateFn = decltype(rte_pktmbuf_pool_create);
using OpPoolCreateFn = decltype(rte_bbdev_op_pool_create);
using MbufAllocBulkFn = int(struct rte_mempool *, struct rte_mbuf **, unsigned);
using MbufAllocFn = struct rte_mbuf *(struct rte_mempool *);
using MbufFreeBulkFn = decltype(rte_pktmbuf_free_bulk);
using OpAllocBulkFn = int(struct rte_mempool *, struct rte_bbdev_dec_op **, unsigned);
using OpFreeBulkFn = void(struct rte_bbdev_dec_op **, unsigned);
using BurstFn = uint16_t(uint16_t, uint16_t, struct rte_bbdev_dec_op **, uint16_t);

bool
mbuf_is_reset(const struct rte_mbuf *m)
{
    return m != nullptr && m->data_off == RTE_PKTMBUF_HEADROOM && m->data_len == 0 &&
           m->pkt_len == 0 && m->nb_segs == 1 && m->next == nullptr &&
           m->buf_len == RTE_MBUF_DEFAULT_BUF_SIZE;
}

int
check_dpdk_slots()
{
    int failures = 0;
#define CHILD_CHECK(cond)                             \
    do {                                              \
        if (!(cond)) {                                \
            printf("line %d: %s\n", __LINE__, #cond); \
            failures++;                               \
        }                                             \
    } while (0)

    g_eal_extra = {"--vdev=baseband_turbo_sw"};
    std::string prog = "fecoffload_test", cores = "-l" + std::to_string(first_usable_cpu());
    char *argv[] = {prog.data(), cores.data(), nullptr};
    if (rte_eal_init(2, argv) < 0) {
        printf("EAL init failed\n");
        return 1;
    }
    Table t{};
    if (!fectest::load_table(&t))
        return 1;
    auto avail = [](struct rte_mempool *mp) { return DPDK(rte_mempool_avail_count)(mp); };

    // Slots 10, 3, 4, 5: mbufs.
    struct rte_mempool *mp = fectest::slot_fn<MbufPoolCreateFn>(t, 10)(
            "fec_mbufs", 63, 0, 0, RTE_MBUF_DEFAULT_BUF_SIZE, SOCKET_ID_ANY);
    CHILD_CHECK(mp != nullptr);
    if (mp == nullptr)
        return 1;
    CHILD_CHECK(avail(mp) == 63);
    struct rte_mbuf *m[10] = {};
    CHILD_CHECK(fectest::slot_fn<MbufAllocBulkFn>(t, 3)(mp, m, 10) == 0);
    for (auto *x : m)
        CHILD_CHECK(mbuf_is_reset(x));
    CHILD_CHECK(avail(mp) == 53);
    struct rte_mbuf *many[64] = {};
    CHILD_CHECK(fectest::slot_fn<MbufAllocBulkFn>(t, 3)(mp, many, 64) != 0);
    CHILD_CHECK(avail(mp) == 53); // nothing taken
    struct rte_mbuf *one = fectest::slot_fn<MbufAllocFn>(t, 4)(mp);
    CHILD_CHECK(mbuf_is_reset(one));
    CHILD_CHECK(avail(mp) == 52);
    // Slot 8 on a pool mbuf: the whole data room after the headroom.
    CHILD_CHECK(fectest::slot_fn<AppendFn>(t, 8)(one, RTE_MBUF_DEFAULT_DATAROOM + 1) == nullptr);
    CHILD_CHECK(fectest::slot_fn<AppendFn>(t, 8)(one, RTE_MBUF_DEFAULT_DATAROOM) ==
                rte_pktmbuf_mtod(one, char *));
    // Freeing a chain's head frees the whole chain.
    CHILD_CHECK(rte_pktmbuf_chain(m[0], m[1]) == 0);
    struct rte_mbuf *heads[] = {m[0], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], one};
    fectest::slot_fn<MbufFreeBulkFn>(t, 5)(heads, 10);
    CHILD_CHECK(avail(mp) == 63);

    // Slots 9, 6, 7: decode operations, zero-filled by the pool.
    struct rte_mempool *opp = fectest::slot_fn<OpPoolCreateFn>(t, 9)(
            "fec_ops", RTE_BBDEV_OP_LDPC_DEC, 16, 0, SOCKET_ID_ANY);
    CHILD_CHECK(opp != nullptr);
    if (opp == nullptr)
        return 1;
    struct rte_bbdev_dec_op *ops[4] = {};
    CHILD_CHECK(fectest::slot_fn<OpAllocBulkFn>(t, 6)(opp, ops, 4) == 0);
    static const struct rte_bbdev_op_ldpc_dec zero_ldpc {
    };
    for (auto *op : ops) {
        CHILD_CHECK(op != nullptr && op->mempool == opp && op->status == 0 &&
                    op->opaque_data == nullptr);
        CHILD_CHECK(op != nullptr && memcmp(&op->ldpc_dec, &zero_ldpc, sizeof(zero_ldpc)) == 0);
    }
    CHILD_CHECK(avail(opp) == 12);
    struct rte_bbdev_dec_op *too_many[16] = {};
    CHILD_CHECK(fectest::slot_fn<OpAllocBulkFn>(t, 6)(opp, too_many, 16) != 0);
    CHILD_CHECK(avail(opp) == 12);
    struct rte_mempool *encp = fectest::slot_fn<OpPoolCreateFn>(t, 9)(
            "fec_enc", RTE_BBDEV_OP_LDPC_ENC, 4, 0, SOCKET_ID_ANY);
    CHILD_CHECK(encp != nullptr);
    CHILD_CHECK(fectest::slot_fn<OpAllocBulkFn>(t, 6)(encp, too_many, 1) == -EINVAL);

    // Slots 12, 13 on the software device (its queue accepts every
    // operation; operations it cannot decode complete with an error).
    struct rte_bbdev_queue_conf qc = {};
    qc.socket = SOCKET_ID_ANY;
    qc.queue_size = 64;
    qc.op_type = RTE_BBDEV_OP_NONE;
    CHILD_CHECK(DPDK(rte_bbdev_setup_queues)(0, 1, SOCKET_ID_ANY) == 0);
    CHILD_CHECK(DPDK(rte_bbdev_queue_configure)(0, 0, &qc) == 0);
    CHILD_CHECK(DPDK(rte_bbdev_start)(0) == 0);
    CHILD_CHECK(fectest::slot_fn<BurstFn>(t, 12)(0, 0, ops, 4) == 4);
    struct rte_bbdev_dec_op *done[8] = {};
    CHILD_CHECK(fectest::slot_fn<BurstFn>(t, 13)(0, 0, done, 8) == 4);
    for (int i = 0; i < 4; i++)
        CHILD_CHECK(done[i] == ops[i] && ops[i]->status != 0);
    CHILD_CHECK(fectest::slot_fn<BurstFn>(t, 13)(0, 0, done, 8) == 0);
    fectest::slot_fn<OpFreeBulkFn>(t, 7)(ops, 4);
    CHILD_CHECK(avail(opp) == 16);

    // Slot 2: a thread of ours becomes known to DPDK.
    int reg = -1;
    unsigned lcores_before = DPDK(rte_lcore_count)(), lcores_in_thread = 0;
    std::thread th([&] {
        reg = fectest::slot_fn<decltype(rte_thread_register)>(t, 2)();
        lcores_in_thread = DPDK(rte_lcore_count)();
    });
    th.join();
    CHILD_CHECK(reg == 0);
    CHILD_CHECK(lcores_in_thread == lcores_before + 1);

    // Slot 11 frees the pools; slot 1 closes the device.
    fectest::slot_fn<decltype(rte_mempool_free)>(t, 11)(mp);
    fectest::slot_fn<decltype(rte_mempool_free)>(t, 11)(opp);
    fectest::slot_fn<decltype(rte_mempool_free)>(t, 11)(encp);
    CHILD_CHECK(DPDK(rte_mempool_lookup)("fec_mbufs") == nullptr);
    CHILD_CHECK(DPDK(rte_bbdev_stop)(0) == 0);
    CHILD_CHECK(fectest::slot_fn<decltype(rte_bbdev_close)>(t, 1)(0) == 0);
    CHILD_CHECK(fectest::slot_fn<decltype(rte_bbdev_close)>(t, 1)(127) == -ENODEV);
#undef CHILD_CHECK
    return failures == 0 ? 0 : 1;
}

TEST(FecoffloadSlots, DoDpdksWork)
{
    ChildResult r = fectest::run_in_child(check_dpdk_slots);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

} // namespace
