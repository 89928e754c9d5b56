// Test harness of the RLC entity: an upper layer that records what the entity
// does with its SDUs, and an entity pair over a lossy, reordering,
// duplicating channel driven by one timer wheel.
#pragma once

#include "l2/rlc.h"

#include <array>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <stdio.h>
#include <string>
#include <vector>

namespace rlc_test
{

// SDU contents: 4-byte id then a pattern derived from it.
inline std::vector<uint8_t>
sdu_bytes(int id, int len)
{
    std::vector<uint8_t> v((size_t)len);
    // Id 300 gives 00 00 01 2c, and byte 4 is the low byte of 300 * 7 + 4 * 13 = 2152, 0x68. The
    // length has to be at least 4 for sdu_id to recover the id.
    for (int i = 0; i < len; i++)
        v[(size_t)i] = i < 4 ? (uint8_t)(id >> (8 * (3 - i))) : (uint8_t)(id * 7 + i * 13);
    return v;
}

inline int
sdu_id(const std::vector<uint8_t> &v)
{
    if (v.size() < 4)
        return -1;
    return (int)((uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3]);
}

// Each SDU moves from queue to handed when the entity pulls it and is destroyed on release,
// leaving its id in released. The callbacks are static and get the Upper as their opaque pointer.
struct Upper {
    struct Sdu {
        RlcSduRef ref; // first: the handle is the record
        int id;
        std::vector<uint8_t> data;
    };
    std::deque<std::unique_ptr<Sdu>> queue;
    // Owns SDUs while the entity holds raw pointers into them, keyed by the handle it will return.
    std::map<RlcSduRef *, std::unique_ptr<Sdu>> handed;
    std::vector<int> released;
    std::vector<std::vector<uint8_t>> delivered;
    std::vector<int> deliver_inline;
    std::vector<std::string> log;
    int max_retx = 0;
    int batch_ends = 0;
    int tx_state_calls = 0;
    int has_data = 0, status = 0;
    std::vector<std::pair<int, int>> activity;
    int next_id = 0;
    // Sum of the sizes in queue; push and next_sdu keep it in step.
    int64_t queued_bytes = 0;
    int *raise_on_release = nullptr; // set to 1 on every release / delivery

    void push(int len, int id = -1)
    {
        auto s = std::make_unique<Sdu>();
        s->ref.seg_count = 0;
        s->id = id < 0 ? next_id++ : id;
        s->data = sdu_bytes(s->id, len);
        queued_bytes += len;
        queue.push_back(std::move(s));
    }

    // Returns the length, or 0 for an empty queue, so an SDU of length 0 would look like no SDU.
    static int next_sdu(void *o, RlcSduRef **h, const uint8_t **d)
    {
        Upper *u = static_cast<Upper *>(o);
        if (u->queue.empty())
            return 0;
        auto s = std::move(u->queue.front());
        u->queue.pop_front();
        *h = &s->ref;
        *d = s->data.data();
        int len = (int)s->data.size();
        u->queued_bytes -= len;
        // std::move is a cast, so the key is still read from s. The owner changes but not the
        // Sdu's address, so the handle and data pointer hold until sdu_released erases the entry.
        u->handed[&s->ref] = std::move(s);
        return len;
    }
    static bool has(void *o)
    {
        return !static_cast<Upper *>(o)->queue.empty();
    }
    static void sdu_released(void *o, RlcSduRef *h)
    {
        Upper *u = static_cast<Upper *>(o);
        auto it = u->handed.find(h);
        // Catches an unknown handle as well as a second release, since the first one erased the
        // entry.
        if (it == u->handed.end()) {
            ADD_FAILURE() << "release of an SDU not handed out";
            return;
        }
        EXPECT_EQ(h->seg_count, 0);
        if (u->raise_on_release)
            __atomic_store_n(u->raise_on_release, 1, __ATOMIC_SEQ_CST);
        u->released.push_back(it->second->id);
        // Last, because it frees the Sdu that h points into.
        u->handed.erase(it);
    }
    static void deliver(void *o, const uint8_t *d, int len, int inl)
    {
        Upper *u = static_cast<Upper *>(o);
        u->delivered.emplace_back(d, d + len);
        u->deliver_inline.push_back(inl);
        if (u->raise_on_release)
            __atomic_store_n(u->raise_on_release, 1, __ATOMIC_SEQ_CST);
    }
    static int queued(void *o, int *count)
    {
        Upper *u = static_cast<Upper *>(o);
        *count = (int)u->queue.size();
        return (int)u->queued_bytes;
    }
    static void max_retx_cb(void *o)
    {
        static_cast<Upper *>(o)->max_retx++;
    }
    static void tx_state(void *o, int hd, int st)
    {
        Upper *u = static_cast<Upper *>(o);
        u->tx_state_calls++;
        u->has_data = hd;
        u->status = st;
    }
    static void batch_end(void *o)
    {
        static_cast<Upper *>(o)->batch_ends++;
    }
    static void rx_activity(void *o, int active, int remaining)
    {
        static_cast<Upper *>(o)->activity.emplace_back(active, remaining);
    }
    static void log_cb(void *o, int level, const char *fmt, va_list ap)
    {
        char buf[256];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        static_cast<Upper *>(o)->log.push_back(std::to_string(level) + ":" + buf);
    }
    // Matches any part of a line, including the level prefix log_cb adds, as in "2:RLC Status".
    bool logged(const std::string &text) const
    {
        for (auto &l : log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// Tx and rx widths are equal, so two entities made with the same arguments understand each other.
// Tests rely on the timer values: 36 ms passes t_reassembly, 45 ms reaches t_poll_retransmit.
inline RlcConfig
make_config(int rat, int mode, int sn_bits, int li_bits, Upper *u, TimerWheel *w)
{
    RlcConfig c = {};
    c.rat = (uint8_t)rat;
    c.mode = (uint8_t)mode;
    c.max_sdu_size = 9000;
    c.tx_sn_bits = c.rx_sn_bits = (uint8_t)sn_bits;
    c.tx_li_bits = c.rx_li_bits = (uint8_t)li_bits;
    c.status_on_reordering_expiry = 1;
    c.t_reassembly = 35;
    c.t_status_prohibit = 0;
    c.poll_pdu = 16;
    c.poll_byte = 25000;
    c.max_retx_threshold = 8;
    c.t_poll_retransmit = 45;
    c.ops.next_sdu = Upper::next_sdu;
    c.ops.has_data = Upper::has;
    c.ops.sdu_released = Upper::sdu_released;
    c.ops.deliver_sdu = Upper::deliver;
    c.ops.queued_bytes = Upper::queued;
    c.ops.max_retx = Upper::max_retx_cb;
    c.ops.tx_state = Upper::tx_state;
    c.ops.batch_end = Upper::batch_end;
    c.opaque = u;
    c.log = Upper::log_cb;
    c.log_opaque = u;
    c.clock = w;
    return c;
}

// One entity with its upper layer and a wheel, for single-entity tests.
struct One {
    TimerWheel wheel = {};
    Upper up;
    RlcEntity *e = nullptr;
    int64_t now = 0;
    // tweak runs between the defaults and rlc_init, so that the entity is created with its
    // changes.
    One(int rat, int mode, int sn, int li, void (*tweak)(RlcConfig *) = nullptr)
    {
        lte_timer_wheel_init(&wheel, 1024, 0);
        RlcConfig c = make_config(rat, mode, sn, li, &up, &wheel);
        if (tweak)
            tweak(&c);
        e = rlc_init(&c);
    }
    // The entity goes first, while the wheel it uses as clock still exists.
    ~One()
    {
        if (e)
            rlc_end(e, false);
        lte_timer_wheel_end(&wheel);
    }
    void advance(int ms)
    {
        // The wheel takes absolute time, so steps add up: two calls of 45 run it at 45 and 90.
        now += ms;
        lte_timer_wheel_run(&wheel, now);
    }
    std::vector<uint8_t> get(int grant, int *poll = nullptr, int *nd = nullptr)
    {
        // The 16 spare bytes keep a slightly oversized PDU inside the buffer, so that the check
        // against grant reports it.
        std::vector<uint8_t> buf((size_t)grant + 16, 0xee);
        int n = 0, p = 0;
        int r = rlc_get_pdu(e, buf.data(), grant, &n, &p);
        if (poll)
            *poll = p;
        if (nd)
            *nd = n;
        // A negative result means no PDU; callers see it as an empty vector.
        if (r < 0)
            return {};
        EXPECT_LE(r, grant);
        buf.resize((size_t)r);
        return buf;
    }
    int rx(const std::vector<uint8_t> &pdu)
    {
        return rlc_rx_pdu(e, pdu.data(), (int)pdu.size());
    }
};

} // namespace rlc_test
