// Two RLC entities back to back over a lossy, reordering, duplicating channel
// with random grants: every mode and sequence-number width, checking what
// each mode promises about delivery.
#include "rlc_harness.h"

#include "common/deadline_queue.h"

#include <algorithm>

using namespace rlc_test;

namespace
{

// Runs one sender and one receiver through a simulated channel, millisecond by millisecond, until
// the transfer is over. SDUs are queued up front, a sends PDUs into ab, b answers through ba in
// AM, and both directions are received in order of arrival. Afterwards the ids recorded by the two
// upper layers are compared with what the mode and the channel allow. One seeded generator drives
// sizes, grants and channel, so a failing case can be repeated.
struct PairCase {
    const char *name;
    int rat, mode, sn, li;
    double loss, dup;
    int max_delay; // ms of random delay per PDU (reordering)
    bool queue;    // background work on a deadline queue
    int sdu_max;   // SDU sizes 1..sdu_max
    int grant_min, grant_max;
    int pdus_per_ms; // transmit opportunities per ms
    int n_sdus;
};

// googletest finds this by name and prints the case name in messages in place of raw bytes.
void
PrintTo(const PairCase &c, std::ostream *os)
{
    *os << c.name;
}

struct Flight {
    int64_t t;
    std::vector<uint8_t> pdu;
};

class RlcPair : public ::testing::TestWithParam<PairCase>
{
};

TEST_P(RlcPair, Delivery)
{
    const PairCase &c = GetParam();
    TimerWheel wheel;
    lte_timer_wheel_init(&wheel, 1024, 0);
    LteDeadlineQueue q;
    lte_deadline_queue_init(&q);
    Upper ua, ub;
    RlcConfig ca = make_config(c.rat, c.mode, c.sn, c.li, &ua, &wheel);
    RlcConfig cb = make_config(c.rat, c.mode, c.sn, c.li, &ub, &wheel);
    // 15 ms is longer than the largest max_delay in kCases, 8, so a PDU that is merely late
    // arrives before the receiver gives up on it.
    ca.t_reassembly = cb.t_reassembly = 15;
    ca.t_poll_retransmit = cb.t_poll_retransmit = 25;
    ca.t_status_prohibit = cb.t_status_prohibit = 4;
    // Raised from 8 so that a run of losses isn't cut short by the limit.
    ca.max_retx_threshold = cb.max_retx_threshold = 1000;
    if (c.queue)
        ca.work_queue = cb.work_queue = &q;
    RlcEntity *a = rlc_init(&ca);
    RlcEntity *b = rlc_init(&cb);
    ASSERT_TRUE(a && b);

    std::mt19937 rng(0x5eed0000u + (uint32_t)c.sn * 31 + (uint32_t)c.mode * 7 + (uint32_t)c.rat);
    std::uniform_real_distribution<double> u01(0, 1);
    // Sizes run from 4 to sdu_max: with 300, rng() % 297 gives 0 to 296. Four bytes are the
    // minimum that holds the id.
    for (int i = 0; i < c.n_sdus; i++)
        ua.push(4 + (int)(rng() % (uint32_t)(c.sdu_max - 3)));
    rlc_set_upper_has_data(a, 1);

    std::vector<Flight> ab, ba;
    auto send = [&](std::vector<Flight> &ch, const uint8_t *p, int len, int64_t t) {
        if (u01(rng) < c.loss)
            return;
        // Each copy draws its own delay, 0 to max_delay ms, so copies can arrive apart and later
        // PDUs can overtake earlier ones. A lost PDU never gets this far.
        int copies = u01(rng) < c.dup ? 2 : 1;
        for (int k = 0; k < copies; k++)
            ch.push_back({t + (c.max_delay ? (int64_t)(rng() % (uint32_t)(c.max_delay + 1)) : 0),
                          std::vector<uint8_t>(p, p + len)});
    };
    auto receive = [&](std::vector<Flight> &ch, RlcEntity *e, int64_t t) {
        // in arrival-time order, ties in send order
        std::stable_sort(ch.begin(), ch.end(),
                         [](const Flight &x, const Flight &y) { return x.t < y.t; });
        size_t n = 0;
        while (n < ch.size() && ch[n].t <= t) {
            rlc_rx_pdu(e, ch[n].pdu.data(), (int)ch[n].pdu.size());
            n++;
        }
        // Erased in one go after the loop, which leaves PDUs due later in place.
        ch.erase(ch.begin(), ch.begin() + (long)n);
    };

    std::vector<uint8_t> buf(20000);
    const bool am = c.mode == RLC_AM;
    int64_t t = 0, idle_since = -1;
    const int64_t limit = 60000;
    for (; t < limit; t++) {
        lte_timer_wheel_run(&wheel, t);
        for (int k = 0; k < c.pdus_per_ms; k++) {
            int grant = c.grant_min + (int)(rng() % (uint32_t)(c.grant_max - c.grant_min + 1));
            int nd, poll;
            int len = rlc_get_pdu(a, buf.data(), grant, &nd, &poll);
            if (len > 0) {
                ASSERT_LE(len, grant);
                send(ab, buf.data(), len, t);
            }
        }
        if (am) {
            // 3 to 62 bytes. Three hold a STATUS with no NACK, so small grants force longer ones
            // to be cut.
            int grant = 3 + (int)(rng() % 60);
            int nd, poll;
            int len = rlc_get_pdu(b, buf.data(), grant, &nd, &poll);
            if (len > 0) {
                ASSERT_LE(len, grant);
                send(ba, buf.data(), len, t);
            }
        }
        receive(ab, b, t);
        receive(ba, a, t);
        if (c.queue)
            lte_deadline_queue_wait(&q, 0, nullptr);
        // AM is finished when each SDU is released, which takes the peer's acknowledgement. UM has
        // no feedback, so an empty queue, an idle sender and an empty channel have to do.
        bool done = am ? (int)ua.released.size() == c.n_sdus && ab.empty() && ba.empty()
                       : ua.queue.empty() && !rlc_is_busy(a) && ab.empty();
        if (done && idle_since < 0)
            idle_since = t;
        // idle_since is set once. The extra 100 ms let the 15 ms reassembly timer expire and
        // queued work run before the results are read.
        if (idle_since >= 0 && t > idle_since + 100)
            break;
    }
    ASSERT_LT(t, limit) << "did not finish: released " << ua.released.size() << " delivered "
                        << ub.delivered.size();

    // contents are always intact
    std::vector<int> ids;
    for (auto &d : ub.delivered) {
        int id = sdu_id(d);
        ASSERT_GE(id, 0);
        ASSERT_LT(id, c.n_sdus);
        ASSERT_EQ(d, sdu_bytes(id, (int)d.size())) << "SDU " << id;
        ids.push_back(id);
    }
    // every SDU was released exactly once
    std::vector<int> rel = ua.released;
    // With n_sdus entries, sorted values equal to their index mean that no id is missing or
    // repeated.
    std::sort(rel.begin(), rel.end());
    ASSERT_EQ((int)rel.size(), c.n_sdus);
    for (int i = 0; i < c.n_sdus; i++)
        ASSERT_EQ(rel[(size_t)i], i);

    if (am) {
        // every SDU exactly once: LTE in order, NR as SDUs complete (PDCP reorders)
        ASSERT_EQ((int)ids.size(), c.n_sdus);
        std::vector<int> sorted = ids;
        // LTE ids stay unsorted, so the comparison below also proves their order.
        if (c.rat == RLC_RAT_NR)
            std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < c.n_sdus; i++)
            ASSERT_EQ(sorted[(size_t)i], i);
        EXPECT_EQ(rlc_is_busy(a), 0);
        EXPECT_EQ(rlc_is_busy(b), 0);
        int st;
        EXPECT_EQ(rlc_get_buffer_size(a, true, &st), 0);
    } else if (c.rat == RLC_RAT_LTE || c.dup == 0) {
        // LTE UM reorders: in order, no duplicates; NR UM delivers as SDUs
        // complete, never twice without duplicating channel
        std::vector<int> sorted = ids;
        // Gaps are allowed here, since UM doesn't repair losses; repeats are not.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
        if (c.rat == RLC_RAT_LTE) {
            EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        }
    }
    // LTE delivers from the work queue (flag 0) or inline; NR on reception
    // (0); never as re-established
    for (int f : ub.deliver_inline)
        ASSERT_EQ(f, c.rat == RLC_RAT_LTE && !c.queue ? RLC_DELIVER_INLINE : 0);
    // Even UM has to deliver everything when the channel does nothing to the PDUs.
    if (c.loss == 0 && c.dup == 0 && c.max_delay == 0) {
        EXPECT_EQ((int)ids.size(), c.n_sdus);
    }
    // A loose floor against a receiver that stalls: 3000 SDUs need more than 1000 delivered,
    // although one lost PDU can take several SDUs with it.
    if (c.loss > 0) {
        EXPECT_GT((int)ids.size(), c.n_sdus / 3);
    }

    // Entities end before the queue and the wheel that their configs point to.
    rlc_end(a, false);
    rlc_end(b, false);
    lte_deadline_queue_end(&q);
    lte_timer_wheel_end(&wheel);
}

// name, rat, mode, sn, li, loss, dup, delay, queue, sdu_max, grant min/max, pdus/ms, sdus
const PairCase kCases[] = {
        {"lte_um5_clean", RLC_RAT_LTE, RLC_UM, 5, 11, 0, 0, 0, false, 300, 20, 400, 1, 3000},
        {"lte_um5_lossy", RLC_RAT_LTE, RLC_UM, 5, 11, 0.1, 0.05, 3, false, 300, 20, 400, 1, 3000},
        {"lte_um10_lossy", RLC_RAT_LTE, RLC_UM, 10, 11, 0.1, 0.05, 6, true, 1500, 10, 900, 3, 3000},
        {"lte_um10_big", RLC_RAT_LTE, RLC_UM, 10, 11, 0.05, 0, 2, false, 3000, 500, 7000, 2, 200},
        {"lte_am10_li11", RLC_RAT_LTE, RLC_AM, 10, 11, 0.1, 0.05, 6, false, 1500, 8, 900, 3, 3000},
        {"lte_am10_clean", RLC_RAT_LTE, RLC_AM, 10, 11, 0, 0, 0, true, 1500, 8, 900, 2, 3000},
        {"lte_am16_li15", RLC_RAT_LTE, RLC_AM, 16, 15, 0.1, 0.05, 6, true, 1500, 8, 900, 3, 400},
        {"lte_am16_li11_big", RLC_RAT_LTE, RLC_AM, 16, 11, 0.15, 0.02, 4, false, 4000, 8, 6000, 2,
         200},
        {"lte_am10_tiny", RLC_RAT_LTE, RLC_AM, 10, 11, 0.2, 0.1, 8, true, 200, 8, 40, 4, 400},
        {"nr_um6_clean", RLC_RAT_NR, RLC_UM, 6, 0, 0, 0, 0, false, 1500, 4, 900, 1, 1000},
        {"nr_um6_lossy", RLC_RAT_NR, RLC_UM, 6, 0, 0.1, 0.05, 3, false, 1500, 4, 900, 1, 1000},
        {"nr_um12_lossy", RLC_RAT_NR, RLC_UM, 12, 0, 0.1, 0, 6, true, 600, 4, 900, 3, 5000},
        {"nr_am12", RLC_RAT_NR, RLC_AM, 12, 0, 0.1, 0.05, 6, false, 600, 6, 900, 3, 5000},
        {"nr_am12_clean", RLC_RAT_NR, RLC_AM, 12, 0, 0, 0, 0, true, 600, 6, 900, 2, 5000},
        {"nr_am18", RLC_RAT_NR, RLC_AM, 18, 0, 0.1, 0.05, 6, true, 1500, 7, 900, 3, 400},
        {"nr_am18_tiny", RLC_RAT_NR, RLC_AM, 18, 0, 0.2, 0.1, 8, false, 300, 7, 40, 4, 150},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, RlcPair, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PairCase> &i) {
                             // googletest wants unique names of letters, digits and underscores,
                             // which the table's names keep to.
                             return std::string(i.param.name);
                         });

} // namespace
