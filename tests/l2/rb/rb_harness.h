// Test helpers of the radio bearers: a base-station bearer set against a UE
// one on one timer wheel, joined by a MAC that moves every RLC PDU across.
#pragma once

#include "l2/rb.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace rb_test
{

using Bytes = std::vector<uint8_t>;

inline Bytes
pattern(int id, int len)
{
    Bytes b((size_t)len);
    for (int i = 0; i < len; i++)
        b[(size_t)i] = (uint8_t)(i < 2 ? id >> (8 * (1 - i)) : id * 31 + i * 7);
    return b;
}

/// What a bearer hands up.
struct Upper {
    std::vector<Bytes> sdus;
    std::vector<int> acks;
    int batches = 0;
    static void deliver(void *o, PacketBuf *first)
    {
        Upper *u = static_cast<Upper *>(o);
        u->batches++;
        for (PacketBuf *p = first; p; p = pdcp_sdu_next(p))
            u->sdus.emplace_back(p->data, p->data + p->len);
        pdcp_sdu_list_free(first);
    }
    static void ack(void *o, int32_t id)
    {
        static_cast<Upper *>(o)->acks.push_back(id);
    }
};

struct Events {
    int max_retx = 0, integrity = 0, count = 0;
    static void on_max_retx(void *o, Rb *, Rbs *)
    {
        static_cast<Events *>(o)->max_retx++;
    }
    static void on_integrity(void *o, Rb *, Rbs *)
    {
        static_cast<Events *>(o)->integrity++;
    }
    static void on_count(void *o, Rb *, Rbs *)
    {
        static_cast<Events *>(o)->count++;
    }
};

inline RlcConfig
rlc_config(int rat, int mode)
{
    RlcConfig c{};
    c.rat = (uint8_t)rat;
    c.mode = (uint8_t)mode;
    c.max_sdu_size = 9000;
    int sn = rat == RLC_RAT_LTE ? 10 : 12;
    c.tx_sn_bits = c.rx_sn_bits = (uint8_t)sn;
    c.tx_li_bits = c.rx_li_bits = rat == RLC_RAT_LTE ? 11 : 0;
    c.t_reassembly = 35;
    c.poll_pdu = 4;
    c.poll_byte = 25000;
    c.max_retx_threshold = 4;
    c.t_poll_retransmit = 45;
    return c;
}

inline RbParams
params(int rat, int type, int identity, int lcid, int priority, Upper *up, int rlc_mode = RLC_AM)
{
    RbParams p{};
    p.type = (uint8_t)type;
    p.identity = (uint8_t)identity;
    p.lcid = (uint8_t)lcid;
    p.priority = (uint8_t)priority;
    p.lcg = type == RB_TYPE_SRB ? 0 : 1;
    p.sr_id = RB_SR_ID_NONE;
    p.rlc = rlc_config(rat, rlc_mode);
    p.pdcp_placement = RB_PDCP_OWN;
    PdcpConfig &c = p.pdcp;
    c.rat = (uint8_t)rat;
    c.mode = type == RB_TYPE_SRB   ? PDCP_MODE_SRB
             : type == RB_TYPE_MRB ? PDCP_MODE_MRB
             : rlc_mode == RLC_AM  ? PDCP_MODE_DRB_RLC_AM
                                   : PDCP_MODE_DRB_RLC_UM;
    int sn = type == RB_TYPE_SRB ? (rat == PDCP_RAT_LTE ? 5 : 12) : 12;
    c.tx_sn_bits = c.rx_sn_bits = (uint8_t)sn;
    c.maci_present = type == RB_TYPE_SRB;
    c.t_reordering = rat == PDCP_RAT_NR ? 40 : -1;
    c.tx_fifo_size = 1 << 22;
    p.deliver = Upper::deliver;
    p.srb_ack = Upper::ack;
    p.deliver_opaque = up;
    p.activity_mask = 3;
    return p;
}

struct Pair {
    TimerWheel wheel{};
    Rbs enb{}, ue{};
    Events ev_enb, ev_ue;

    explicit Pair(int rat, int nb_iot = 0, int flags2 = 0)
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        init_set(&enb, rat, 0, nb_iot, flags2, &ev_enb);
        init_set(&ue, rat, 1, nb_iot, flags2, &ev_ue);
    }
    void init_set(Rbs *r, int rat, int is_ue, int nb_iot, int flags2, Events *ev)
    {
        RbsInit in{};
        in.rat = (uint8_t)rat;
        in.is_ue = (uint8_t)is_ue;
        in.nb_iot = (uint8_t)nb_iot;
        in.mac_flags2 = (uint8_t)flags2;
        in.clock = &wheel;
        in.max_retx = Events::on_max_retx;
        in.integrity_failure = Events::on_integrity;
        in.count_threshold = Events::on_count;
        in.opaque = ev;
        rbs_init(r, &in);
    }
    ~Pair()
    {
        rbs_free(&enb);
        rbs_free(&ue);
        lte_timer_wheel_end(&wheel);
    }
    // Moves every PDU each set has to the other (the MAC of both sides);
    // @p drop_every > 0 loses every n-th PDU.
    int pump_once(Rbs *from, Rbs *to, int drop_every = 0)
    {
        uint8_t buf[2000];
        int moved = 0;
        bool any = false;
        for (Rb *rb = from->rb_list; rb; rb = rb->next) {
            for (int k = 0; k < 64 && rb->rlc.entity; k++) {
                // The MAC serves channels that report data (or a STATUS).
                uint32_t bit = rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
                if (!((from->lc_has_data | from->lc_status) & bit))
                    break;
                int nd = 0, poll = 0;
                int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
                if (n < 0)
                    break;
                moved++;
                if (drop_every > 0 && moved % drop_every == 0)
                    continue;
                int act = 0;
                if (rbs_rx_pdu(to, rb->lcid, buf, n, &act))
                    any = true;
            }
        }
        if (any || moved)
            rbs_rx_batch_end(to);
        return moved;
    }
    void run(int ms, int drop_every = 0)
    {
        for (int t = 0; t < ms; t++) {
            pump_once(&enb, &ue, drop_every);
            pump_once(&ue, &enb, drop_every);
            lte_timer_wheel_run(&wheel, wheel.tick + 1);
        }
    }
};

/// A log context writing into a temporary file, read back by take().
struct TestLog {
    LogCtx *log = nullptr;
    TestLog()
    {
        log = lte_log_new(0);
        if (log)
            log->file = tmpfile();
    }
    ~TestLog()
    {
        lte_log_free(log);
    }
    /// The text written since the last call.
    std::string take()
    {
        std::string out;
        if (!log || !log->file)
            return out;
        fflush(log->file);
        rewind(log->file);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), log->file)) > 0)
            out.append(buf, n);
        if (ftruncate(fileno(log->file), 0) != 0)
            out += "(truncate failed)";
        rewind(log->file);
        return out;
    }
};

inline PacketBuf *
packet(const Bytes &b)
{
    return pdcp_packet_new(b.data(), (int)b.size());
}

} // namespace rb_test
