// RLC receive side: reordering, reassembly, duplicates, malformed input,
// allocation failures, re-establishment, notifications and the PDU trace.
#include "rlc_harness.h"

#include "common/log.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace rlc_test;

namespace
{

typedef std::vector<uint8_t> Bytes;

Bytes
cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes
slice(const Bytes &v, size_t from, size_t to)
{
    return Bytes(v.begin() + (long)from, v.begin() + (long)to);
}

// LTE UM, 5-bit SN: SN 5 carries SDU a; SN 6 starts b; SN 7 ends b and holds c.
struct UmReorder : ::testing::Test {
    One rx{RLC_RAT_LTE, RLC_UM, 5, 11};
    Bytes a = sdu_bytes(1, 10), b = sdu_bytes(2, 15), c = sdu_bytes(3, 8);
    Bytes p5 = cat({0x05}, a);
    Bytes p6 = cat({0x46}, slice(b, 0, 10));
    Bytes p7 = cat(cat({0xa7, 0x00, 0x50}, slice(b, 10, 15)), c);
    void SetUp() override
    {
        // SNs 0..4 with one SDU each move the receive window to SN 5
        for (int sn = 0; sn < 5; sn++)
            EXPECT_EQ(rx.rx(cat({(uint8_t)sn}, sdu_bytes(100 + sn, 4))), 1);
        rx.up.delivered.clear();
    }
};

TEST_F(UmReorder, OutOfOrderDeliveredInSnOrder)
{
    rx.rx(p5);
    rx.rx(p7);
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{a}));
    rx.rx(p6);
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{a, b, c}));
    rx.advance(100); // the reordering timer was stopped: nothing more
    EXPECT_EQ(rx.up.delivered.size(), 3u);
    EXPECT_EQ(rlc_is_busy(rx.e), 0);
}

TEST_F(UmReorder, ExpiryDropsSduStartedInLostSn)
{
    rx.rx(p5);
    rx.rx(p7);
    rx.advance(34);
    EXPECT_EQ(rx.up.delivered.size(), 1u);
    rx.advance(2);
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{a, c}));
    // a late SN 6 lies below VR(UR): discarded
    EXPECT_EQ(rx.rx(p6), 0);
    EXPECT_EQ(rx.up.delivered.size(), 2u);
}

TEST_F(UmReorder, DuplicateDiscarded)
{
    rx.rx(p5);
    rx.rx(p7);
    EXPECT_EQ(rx.rx(p7), 0);
    rx.rx(p6);
    EXPECT_EQ(rx.up.delivered.size(), 3u);
}

TEST_F(UmReorder, ReestablishDeliversWhatIsComplete)
{
    rx.rx(p5);
    rx.rx(p7);
    rx.up.deliver_inline.clear();
    rlc_reestablish(rx.e);
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{a, c}));
    // c: in the caller's thread, marked as handed up by the re-establishment.
    EXPECT_EQ(rx.up.deliver_inline, (std::vector<int>{RLC_DELIVER_INLINE | RLC_DELIVER_REEST}));
    EXPECT_GT(rx.up.batch_ends, 0);
}

TEST(RlcRx, LteAmOverlappingResegments)
{
    One rx(RLC_RAT_LTE, RLC_AM, 10, 11);
    Bytes d = sdu_bytes(7, 20);
    Bytes seg1 = cat({0xc8, 0x00, 0x00, 0x00}, slice(d, 0, 10)); // RF, FI = 01, SO 0
    Bytes seg2 = cat({0xd0, 0x00, 0x80, 0x05}, slice(d, 5, 20)); // RF, FI = 10, LSF, SO 5
    EXPECT_EQ(rx.rx(seg1), 1);
    EXPECT_TRUE(rx.up.delivered.empty());
    EXPECT_EQ(rx.rx(seg2), 1); // only bytes 10..19 are new
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{d}));
    int st;
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 0);
    Bytes dup = seg2;
    dup[0] |= 0x20; // polled duplicate: discarded, the poll triggers a STATUS
    EXPECT_EQ(rx.rx(dup), 0);
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(rx.up.delivered.size(), 1u);
}

TEST(RlcRx, LteAmReestablishDeliversCompleteSdus)
{
    One tx(RLC_RAT_LTE, RLC_AM, 10, 11);
    One rx(RLC_RAT_LTE, RLC_AM, 10, 11);
    for (int i = 0; i < 4; i++)
        tx.up.push(20);
    std::vector<Bytes> p;
    for (int i = 0; i < 4; i++)
        p.push_back(tx.get(22));
    rx.rx(p[0]);
    rx.rx(p[2]);
    rx.rx(p[3]);
    EXPECT_EQ(rx.up.delivered.size(), 1u);
    rlc_reestablish(rx.e);
    ASSERT_EQ(rx.up.delivered.size(), 3u);
    EXPECT_EQ(sdu_id(rx.up.delivered[1]), 2);
    EXPECT_EQ(sdu_id(rx.up.delivered[2]), 3);
}

TEST(RlcRx, NrUmWholeSduDeliveredAtOnce)
{
    One rx(RLC_RAT_NR, RLC_UM, 12, 0);
    Bytes d = sdu_bytes(1, 30);
    EXPECT_EQ(rx.rx(cat({0x00}, d)), 1);
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{d}));
    EXPECT_EQ(rx.up.deliver_inline, (std::vector<int>{0}));
    EXPECT_EQ(rlc_is_busy(rx.e), 0);
}

TEST(RlcRx, NrUmReassemblyTimerDiscardsIncomplete)
{
    One rx(RLC_RAT_NR, RLC_UM, 6, 0);
    Bytes d = sdu_bytes(1, 30), e = sdu_bytes(2, 10);
    rx.rx(cat({0x40}, slice(d, 0, 10)));             // SN 0 first segment
    rx.rx(cat({0x41}, slice(e, 0, 5)));              // SN 1 first segment
    rx.rx(cat({0x81, 0x00, 0x05}, slice(e, 5, 10))); // SN 1 last: complete
    EXPECT_EQ(rx.up.delivered, (std::vector<Bytes>{e}));
    rx.advance(40); // SN 0 is given up
    EXPECT_EQ(rx.rx(cat({0x80, 0x00, 0x0a}, slice(d, 10, 30))), 0);
    EXPECT_EQ(rx.up.delivered.size(), 1u);
}

struct TooLongCase {
    int rat, mode, sn, li;
};

class RlcTooLong : public ::testing::TestWithParam<TooLongCase>
{
};

TEST_P(RlcTooLong, SduOfMaxPlusOneDropped)
{
    const TooLongCase &c = GetParam();
    auto small = [](RlcConfig *cfg) { cfg->max_sdu_size = 100; };
    One tx(c.rat, c.mode, c.sn, c.li);
    One rx(c.rat, c.mode, c.sn, c.li, small);
    tx.up.push(101);
    tx.up.push(100);
    for (int i = 0; i < 8; i++) {
        Bytes p = tx.get(40);
        if (p.empty())
            break;
        rx.rx(p);
    }
    EXPECT_TRUE(rx.up.logged("2:SDU too long\n"));
    ASSERT_EQ(rx.up.delivered.size(), 1u);
    EXPECT_EQ(rx.up.delivered[0], sdu_bytes(1, 100));
}

INSTANTIATE_TEST_SUITE_P(Modes, RlcTooLong,
                         ::testing::Values(TooLongCase{RLC_RAT_LTE, RLC_UM, 10, 11},
                                           TooLongCase{RLC_RAT_LTE, RLC_AM, 16, 15},
                                           TooLongCase{RLC_RAT_NR, RLC_UM, 12, 0},
                                           TooLongCase{RLC_RAT_NR, RLC_AM, 18, 0}));

// Allocation failures on the receive path: the PDU is dropped and counted,
// and the same PDU received again is stored normally.
struct NomemCase {
    const char *name;
    int rat, mode, sn, li;
};

class RlcNomem : public ::testing::TestWithParam<NomemCase>
{
};

TEST_P(RlcNomem, DropCountAndRecover)
{
    const NomemCase &c = GetParam();
    for (int fail = 1; fail <= 4; fail++) {
        One tx(c.rat, c.mode, c.sn, c.li);
        One rx(c.rat, c.mode, c.sn, c.li);
        tx.up.push(60);
        tx.up.push(60);
        std::vector<Bytes> p;
        for (Bytes b; !(b = tx.get(25)).empty();)
            p.push_back(b);
        ASSERT_GE(p.size(), 4u);
        rx.rx(p[0]);
        uint64_t drops = 0;
        for (size_t i = 1; i < p.size(); i++) {
            rlc_set_rx_alloc_fail(rx.e, fail);
            while (rx.rx(p[i]) == 0 && rlc_get_rx_nomem_drops(rx.e) > drops)
                drops = rlc_get_rx_nomem_drops(rx.e);
            rlc_set_rx_alloc_fail(rx.e, 0);
        }
        EXPECT_GT(drops, 0u) << "fail " << fail;
        rx.advance(1);
        ASSERT_EQ(rx.up.delivered.size(), 2u) << "fail " << fail;
        EXPECT_EQ(rx.up.delivered[0], sdu_bytes(0, 60));
        EXPECT_EQ(rx.up.delivered[1], sdu_bytes(1, 60));
        EXPECT_TRUE(rx.up.logged("RLC PDU dropped: out of memory"));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RlcNomem,
                         ::testing::Values(NomemCase{"lte_um", RLC_RAT_LTE, RLC_UM, 10, 11},
                                           NomemCase{"lte_am", RLC_RAT_LTE, RLC_AM, 10, 11},
                                           NomemCase{"nr_um", RLC_RAT_NR, RLC_UM, 12, 0},
                                           NomemCase{"nr_am", RLC_RAT_NR, RLC_AM, 12, 0}),
                         [](const ::testing::TestParamInfo<NomemCase> &i) {
                             return std::string(i.param.name);
                         });

// Random bytes into every mode and width: each PDU is stored (1) or dropped
// (0), never a crash; nothing is lost to memory; every delivered SDU is
// made of bytes that came in stored PDUs; PDUs built meanwhile fit their
// grant; and afterwards the entity still delivers a valid PDU (NR UM: a
// whole SDU needs no sequence number, whatever the window holds).
TEST(RlcRx, RandomInputNeverCrashes)
{
    const std::vector<std::tuple<int, int, int, int>> modes = {
            {RLC_RAT_LTE, RLC_UM, 5, 11},  {RLC_RAT_LTE, RLC_UM, 10, 11},
            {RLC_RAT_LTE, RLC_AM, 10, 11}, {RLC_RAT_LTE, RLC_AM, 16, 15},
            {RLC_RAT_NR, RLC_UM, 6, 0},    {RLC_RAT_NR, RLC_UM, 12, 0},
            {RLC_RAT_NR, RLC_AM, 12, 0},   {RLC_RAT_NR, RLC_AM, 18, 0}};
    std::mt19937 rng(77);
    for (auto [rat, mode, sn, li] : modes) {
        SCOPED_TRACE(testing::Message() << (rat == RLC_RAT_NR ? "NR" : "LTE")
                                        << (mode == RLC_AM ? " AM" : " UM") << " SN " << sn);
        One e(rat, mode, sn, li);
        for (int i = 0; i < 200; i++)
            e.up.push(1 + (int)(rng() % 200));
        int stored = 0, dropped = 0, built = 0;
        size_t stored_bytes = 0;
        for (int i = 0; i < 4000; i++) {
            Bytes p(rng() % 40);
            for (auto &x : p)
                x = (uint8_t)rng();
            if (!p.empty() && (i & 3) == 0)
                p[0] &= 0x0f; // AM: a STATUS PDU with a random body
            const int r = rlc_rx_pdu(e.e, p.data(), (int)p.size());
            ASSERT_TRUE(r == 0 || r == 1) << r;
            if (r) {
                stored++;
                stored_bytes += p.size();
            } else {
                dropped++;
            }
            Bytes out(64 + 16, 0xee);
            int nd = -1, poll = -1;
            const int grant = 3 + (int)(rng() % 60);
            const int n = rlc_get_pdu(e.e, out.data(), grant, &nd, &poll);
            ASSERT_TRUE(n == -1 || (n > 0 && n <= grant)) << n << " for a grant of " << grant;
            if (n > 0) {
                built++;
                EXPECT_TRUE(nd == 0 || nd == 1);
                EXPECT_TRUE(poll == 0 || poll == 1);
            }
            ASSERT_EQ(out[(size_t)grant], 0xee) << "written past the grant";
            if ((i & 63) == 0)
                e.advance(20);
        }
        EXPECT_EQ(rlc_get_rx_nomem_drops(e.e), 0u);
        EXPECT_GT(stored, 0);
        EXPECT_GT(dropped, 0);
        EXPECT_GT(built, 0);
        size_t delivered_bytes = 0;
        for (const Bytes &d : e.up.delivered) {
            EXPECT_FALSE(d.empty());
            delivered_bytes += d.size();
        }
        EXPECT_LE(delivered_bytes, stored_bytes);
        if (rat == RLC_RAT_NR && mode == RLC_UM) {
            const size_t before = e.up.delivered.size();
            const Bytes whole = sdu_bytes(9, 20);
            EXPECT_EQ(e.rx(cat({0x00}, whole)), 1);
            ASSERT_EQ(e.up.delivered.size(), before + 1);
            EXPECT_EQ(e.up.delivered.back(), whole);
        }
    }
}

TEST(RlcRx, DropRate)
{
    RndState *rnd = rnd_init(5);
    One rx(RLC_RAT_NR, RLC_UM, 12, 0);
    rlc_get_config(rx.e)->rnd = rnd;
    rlc_set_drop_rate(rx.e, 100);
    EXPECT_EQ(rx.rx(cat({0x00}, sdu_bytes(0, 10))), 0);
    EXPECT_TRUE(rx.up.logged("3:RLC PDU dropped due to configured drop rate\n"));
    rlc_set_drop_rate(rx.e, 30);
    int got = 0;
    for (int i = 0; i < 1000; i++)
        got += rx.rx(cat({0x00}, sdu_bytes(i, 10)));
    EXPECT_GT(got, 600);
    EXPECT_LT(got, 800);
    rnd_end(rnd);
}

TEST(RlcRx, TruncatedHeadersWarn)
{
    One rx(RLC_RAT_LTE, RLC_AM, 16, 15);
    EXPECT_EQ(rx.rx({0x80, 0x00}), 0);
    EXPECT_TRUE(rx.up.logged("2:premature EOB\n"));
    rx.up.log.clear();
    EXPECT_EQ(rx.rx({0xc0, 0x00, 0x00, 0x00}), 0); // RF without room for SO
    EXPECT_TRUE(rx.up.logged("2:premature EOB\n"));
    rx.up.log.clear();
    EXPECT_EQ(rx.rx({0x84, 0x00, 0x00, 0x80, 0x10, 1, 2}), 0); // LI past the data
    EXPECT_TRUE(rx.up.logged("2:premature EOB\n"));
}

TEST(RlcEntity, TransmitStateNotificationAndSuspend)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    rlc_set_upper_has_data(a.e, 1);
    EXPECT_EQ(a.up.has_data, 1);
    const int calls = a.up.tx_state_calls;
    rlc_set_suspended(a.e, 1);
    EXPECT_EQ(a.up.tx_state_calls, calls + 1);
    EXPECT_EQ(a.up.has_data, 0);
    rlc_set_upper_has_data(a.e, 0);
    rlc_set_upper_has_data(a.e, 1);
    EXPECT_EQ(a.up.tx_state_calls, calls + 1); // silent while suspended
    rlc_set_suspended(a.e, 0);
    EXPECT_EQ(a.up.tx_state_calls, calls + 2);
    EXPECT_EQ(a.up.has_data, 1);
}

TEST(RlcEntity, BufferSizeWithHeaders)
{
    One a(RLC_RAT_LTE, RLC_UM, 10, 11);
    for (int i = 0; i < 3; i++)
        a.up.push(100);
    int st;
    EXPECT_EQ(rlc_get_buffer_size(a.e, false, &st), 300);
    EXPECT_EQ(rlc_get_buffer_size(a.e, true, &st), 300 + 2 + 3); // two 11-bit LIs
    a.up.push(100);
    EXPECT_EQ(rlc_get_buffer_size(a.e, true, &st), 400 + 2 + 5);
    One n(RLC_RAT_NR, RLC_AM, 18, 0);
    n.up.push(100);
    n.up.push(100);
    n.get(50);
    EXPECT_EQ(rlc_get_buffer_size(n.e, false, &st), 153);
    EXPECT_EQ(rlc_get_buffer_size(n.e, true, &st), 153 + 2 + 2 * 3);
}

TEST(RlcEntity, ReceiveActivity)
{
    One rx(RLC_RAT_NR, RLC_UM, 12, 0, [](RlcConfig *c) {
        c->ops.rx_activity = Upper::rx_activity;
        c->ops.rx_activity_hold_ms = 20;
    });
    rx.rx(cat({0x00}, sdu_bytes(0, 10)));
    rx.advance(5);
    rx.rx(cat({0x00}, sdu_bytes(1, 10)));
    EXPECT_EQ(rx.up.activity, (std::vector<std::pair<int, int>>{{1, 0}}));
    rx.advance(30);
    EXPECT_EQ(rx.up.activity, (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
    rx.rx(cat({0x00}, sdu_bytes(2, 10)));
    rx.advance(5);
    rlc_end(rx.e, false);
    rx.e = nullptr;
    ASSERT_EQ(rx.up.activity.size(), 4u);
    EXPECT_EQ(rx.up.activity[3].first, 0);
    EXPECT_EQ(rx.up.activity[3].second, 15);
}

TEST(RlcEntity, CopyOpsKeepsMaxRetx)
{
    RlcConfig a = {}, b = {};
    b.ops.deliver_sdu = Upper::deliver;
    b.ops.max_retx = Upper::max_retx_cb;
    int x;
    b.opaque = &x;
    rlc_copy_ops(&a, &b);
    EXPECT_EQ(a.ops.deliver_sdu, Upper::deliver);
    EXPECT_EQ(a.ops.max_retx, nullptr);
    EXPECT_EQ(a.opaque, &x);
}

// The PDU trace: header fields in the log line.
std::string
trace(RlcEntity *e, int dir, const Bytes &pdu)
{
    std::string path = "/tmp/norvex_rlc_trace_" + std::to_string(getpid());
    LogCtx *log = lte_log_new(0);
    lte_log_open_file(log, path.c_str());
    lte_log_set_level(log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
    lte_log_start(log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
    rlc_log_pdu(e, log, dir, pdu.data(), (int)pdu.size());
    lte_log_stop(log);
    lte_log_flush(log);
    lte_log_free(log);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path.c_str());
    return ss.str();
}

TEST(RlcEntity, PduTrace)
{
    One nr(RLC_RAT_NR, RLC_AM, 12, 0);
    EXPECT_NE(trace(nr.e, 0, {0xb0, 0x05, 0x01, 0x8e, 1}).find("D/C=1 P=0 SI=11 SN=5 SO=398"),
              std::string::npos);
    EXPECT_NE(trace(nr.e, 0, {0x00, 0x06, 0x80, 0x00, 0x16, 0x00, 0x05, 0xff, 0xff, 0x03})
                      .find("D/C=0 CPT=0 ACK_SN=6\n        NACK_SN=1 SO_START=5 "
                            "SO_END=<END OF SDU> NACK_range=3"),
              std::string::npos);
    EXPECT_NE(trace(nr.e, 0, {0x00, 0x06, 0x80, 0x00}).find("        premature EOB"),
              std::string::npos);
    EXPECT_NE(trace(nr.e, 1, {0x80}).find("PDU too short (len=1)"), std::string::npos);
    One um(RLC_RAT_NR, RLC_UM, 6, 0);
    EXPECT_NE(trace(um.e, 1, {0x00, 1}).find("SI=00"), std::string::npos);
    EXPECT_NE(trace(um.e, 1, {0xc3, 0x00, 0x10, 1}).find("SI=11 SN=3 SO=16"), std::string::npos);
    One lte(RLC_RAT_LTE, RLC_AM, 10, 11);
    EXPECT_NE(trace(lte.e, 1, {0xf0, 0x00, 0x81, 0x26, 1})
                      .find("D/C=1 RF=1 P=1 FI=10 E=0 SN=0 SO=294"),
              std::string::npos);
    Bytes st = {0x00, 0x0a, 0x00, 0x00};
    EXPECT_NE(trace(lte.e, 0, st).find("D/C=0 CPT=0 ACK_SN=2\n        NACK_SN=0\n"),
              std::string::npos);
    One lum(RLC_RAT_LTE, RLC_UM, 5, 11);
    EXPECT_NE(trace(lum.e, 1, {0x20, 0x80}).find("FI=00 E=1 SN=0"), std::string::npos);
}

} // namespace
