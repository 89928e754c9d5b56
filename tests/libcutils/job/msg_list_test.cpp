#include "libcutils/msg_list.h"

#include "libcutils/cutils.h"

#include <atomic>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct Msg {
    ListHead link;
    int value;
};

int
value_of(ListHead *h)
{
    return h ? container_of(h, Msg, link)->value : -1;
}

TEST(MsgList, OrderFrontAndBack)
{
    DsuMsgList *l = dsu_msg_list_new();
    Msg a{{}, 1}, b{{}, 2}, c{{}, 3};
    EXPECT_EQ(dsu_msg_list_post(l, &a.link, 1), 0);
    EXPECT_EQ(dsu_msg_list_post(l, &b.link, 1), 0);
    EXPECT_EQ(dsu_msg_list_post(l, &c.link, 0), 0);
    EXPECT_EQ(value_of(dsu_msg_list_get1(l, -1)), 3);
    EXPECT_EQ(value_of(dsu_msg_list_get1(l, 0)), 1);
    EXPECT_EQ(value_of(dsu_msg_list_get1(l, 10)), 2);
    EXPECT_EQ(dsu_msg_list_get1(l, -1), nullptr);
    dsu_msg_list_destroy(l);
}

TEST(MsgList, TimeoutAndClose)
{
    DsuMsgList *l = dsu_msg_list_new();
    int64_t t0 = tvk_get_time_ms();
    EXPECT_EQ(dsu_msg_list_get1(l, 100), nullptr);
    int64_t dt = tvk_get_time_ms() - t0;
    EXPECT_GE(dt, 99);
    EXPECT_LT(dt, 3000);
    // A reader blocked without limit is released by close.
    std::thread th([l] { EXPECT_EQ(dsu_msg_list_get1(l, 0), nullptr); });
    usleep(20000);
    dsu_msg_list_close(l);
    th.join();
    Msg a{{}, 1};
    EXPECT_EQ(dsu_msg_list_post(l, &a.link, 1), -1);
    // A list posted into a closed list still lands; a non-waiting read
    // takes it, a waiting one does not.
    ListHead src;
    init_list_head(&src);
    list_add_tail(&a.link, &src);
    dsu_msg_list_post_list(l, &src);
    EXPECT_TRUE(list_empty(&src));
    EXPECT_EQ(dsu_msg_list_get1(l, 5), nullptr);
    ListHead dst;
    init_list_head(&dst);
    EXPECT_EQ(dsu_msg_list_get(l, &dst, 0), -1);
    EXPECT_EQ(value_of(dsu_msg_list_get1(l, -1)), 1);
    dsu_msg_list_destroy(l);
}

TEST(MsgList, BatchMovesAndWakeup)
{
    DsuMsgList *l = dsu_msg_list_new();
    std::vector<Msg> m(5);
    for (int i = 0; i < 5; i++)
        m[i].value = i;
    ListHead src, dst;
    init_list_head(&src);
    init_list_head(&dst);
    EXPECT_EQ(dsu_msg_list_get(l, &dst, 0), 0);
    EXPECT_TRUE(list_empty(&dst));
    std::thread reader([&] {
        ListHead got;
        init_list_head(&got);
        EXPECT_EQ(dsu_msg_list_get(l, &got, 1), 0);
        EXPECT_GE(list_count(&got), 1u);
        list_splice_tail_init(&got, &dst);
    });
    usleep(20000);
    for (int i = 0; i < 3; i++)
        list_add_tail(&m[i].link, &src);
    EXPECT_EQ(dsu_msg_list_try_post_list(l, &src), 0);
    reader.join();
    dsu_msg_list_post(l, &m[3].link, 1);
    dsu_msg_list_post(l, &m[4].link, 1);
    EXPECT_EQ(dsu_msg_list_try_get(l, &dst), 0);
    std::vector<int> order;
    for (ListHead *h = dst.next; h != &dst; h = h->next)
        order.push_back(value_of(h));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    dsu_msg_list_destroy(l);
}

TEST(MsgList, DrainDestroyHandsBackEveryMessage)
{
    DsuMsgList *l = dsu_msg_list_new();
    Msg a{{}, 1}, b{{}, 2};
    dsu_msg_list_post(l, &a.link, 1);
    dsu_msg_list_post(l, &b.link, 1);
    int sum = 0;
    dsu_msg_list_drain_destroy(
            l, [](void *o, ListHead *h) { *(int *)o += value_of(h); }, &sum);
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(a.link.next, nullptr);
}

TEST(MsgListDeath, DestroyNonEmpty)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Msg a{{}, 1};
    EXPECT_DEATH(
            {
                DsuMsgList *l = dsu_msg_list_new();
                dsu_msg_list_post(l, &a.link, 1);
                dsu_msg_list_destroy(l);
            },
            "Assertion `list_empty\\(&l->head\\)' failed");
}

TEST(Ring, CountsToTheEndOfStorage)
{
    DsuRing *r = dsu_ring_new(8);
    int idx = -1;
    EXPECT_EQ(dsu_ring_read_wait(r, &idx, 0), 0);
    EXPECT_EQ(dsu_ring_write_avail(r, &idx, 0), 8);
    dsu_ring_write_done(r, 6);
    EXPECT_EQ(dsu_ring_read_wait(r, &idx, 0), 6);
    dsu_ring_read_done(r, 6);
    // Read index 6, four filled slots: two up to the end, then two from 0.
    EXPECT_EQ(dsu_ring_write_avail(r, &idx, 0), 2);
    EXPECT_EQ(idx, 6);
    dsu_ring_write_done(r, 2);
    EXPECT_EQ(dsu_ring_write_avail(r, &idx, 0), 6);
    EXPECT_EQ(idx, 0);
    dsu_ring_write_done(r, 2);
    EXPECT_EQ(dsu_ring_read_wait(r, &idx, 0), 2);
    EXPECT_EQ(idx, 6);
    dsu_ring_read_done(r, 2);
    EXPECT_EQ(dsu_ring_read_wait(r, &idx, 0), 2);
    EXPECT_EQ(idx, 0);
    dsu_ring_read_done(r, 2);
    // Timed read on an empty ring.
    int64_t t0 = tvk_get_time_ms();
    EXPECT_EQ(dsu_ring_read_wait(r, &idx, 50), 0);
    EXPECT_GE(tvk_get_time_ms() - t0, 49);
    dsu_ring_free(r);
}

TEST(Ring, WriterAndReaderThreads)
{
    DsuRing *r = dsu_ring_new(4);
    std::vector<int> slots(4);
    std::vector<int> got;
    std::thread reader([&] {
        for (;;) {
            int idx;
            int n = dsu_ring_read_wait(r, &idx, INT_MAX);
            if (n < 0)
                break;
            for (int i = 0; i < n; i++)
                got.push_back(slots[idx + i]);
            dsu_ring_read_done(r, n);
        }
    });
    for (int v = 0; v < 1000;) {
        int idx;
        int n = dsu_ring_write_avail(r, &idx, 1);
        ASSERT_GT(n, 0);
        int k = n < 1000 - v ? n : 1000 - v;
        for (int i = 0; i < k; i++)
            slots[idx + i] = v++;
        dsu_ring_write_done(r, k);
    }
    // Closing ends the reader once the ring is empty.
    dsu_ring_close(r);
    reader.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(got[i], i);
    int idx;
    EXPECT_EQ(dsu_ring_write_avail(r, &idx, 1), -1);
    EXPECT_EQ(dsu_ring_read_wait(r, &idx, 10), -1);
    dsu_ring_free(r);
}

struct Runs {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    DsuInorder *w = nullptr;
    int mark_on_first = -1;
};

void
record_run(void *opaque, uint32_t first, uint32_t count)
{
    Runs *r = static_cast<Runs *>(opaque);
    r->runs.push_back({first, count});
    if (r->mark_on_first >= 0) {
        r->w->done |= 1u << r->mark_on_first;
        r->mark_on_first = -1;
    }
}

TEST(Inorder, RunsInOrder)
{
    DsuInorder w{0x6, 0}; // entries 1 and 2 already done
    Runs r;
    dsu_inorder_done(&w, 0, record_run, &r);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0], (std::pair<uint32_t, uint32_t>{0, 3}));
    EXPECT_EQ(w.start, 3u);
    r.runs.clear();
    dsu_inorder_done(&w, 5, record_run, &r);
    EXPECT_TRUE(r.runs.empty());
    dsu_inorder_done(&w, 3, record_run, &r);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0], (std::pair<uint32_t, uint32_t>{3, 1}));
    // The handler marks entry 4 itself: the 4..5 run follows in the same call.
    r.runs.clear();
    r.w = &w;
    r.mark_on_first = 6;
    dsu_inorder_done(&w, 4, record_run, &r);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0], (std::pair<uint32_t, uint32_t>{4, 2}));
    EXPECT_EQ(r.runs[1], (std::pair<uint32_t, uint32_t>{6, 1}));
    EXPECT_EQ(w.start, 7u);
    // A full window is handed on once.
    DsuInorder full{0x7FFFFFFF, 0};
    r.runs.clear();
    r.mark_on_first = -1;
    dsu_inorder_done(&full, 31, record_run, &r);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0], (std::pair<uint32_t, uint32_t>{0, 32}));
    EXPECT_EQ(full.start, 32u);
}

} // namespace
