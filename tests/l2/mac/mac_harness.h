// Test helpers of the MAC PDU code: a base-station bearer set against a UE
// one (with log, MAC flags and a CCCH up-call), a log captured in a file, and
// small independent decoders of the PDUs the builder writes.
#pragma once

#include "../rb/rb_harness.h"

#include "l2/mac_log.h"
#include "l2/mac_pdu.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace mac_test
{

using rb_test::Bytes;
using rb_test::pattern;
using rb_test::Upper;

/// A log context writing to a temporary file.
struct LogCapture {
    LogCtx *ctx;
    std::string path;
    explicit LogCapture(int mac_level = LOG_LEVEL_DEBUG)
    {
        static int k = 0;
        path = "/tmp/norvex_mac_log_" + std::to_string(getpid()) + "_" + std::to_string(k++);
        ctx = lte_log_new(0);
        lte_log_open_file(ctx, path.c_str());
        lte_log_set_level(ctx, LOG_LAYER_MAC, mac_level);
    }
    ~LogCapture()
    {
        lte_log_free(ctx);
        unlink(path.c_str());
    }
    std::string text()
    {
        lte_log_flush(ctx);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool has(const std::string &s)
    {
        return text().find(s) != std::string::npos;
    }
};

/// What the CCCH up-call received.
struct Ccch {
    std::vector<Bytes> sdus;
    int32_t *stop = nullptr; ///< raised after each SDU when set
    static void cb(void *o, const uint8_t *d, int len)
    {
        Ccch *c = static_cast<Ccch *>(o);
        c->sdus.emplace_back(d, d + len);
        if (c->stop)
            *c->stop = 1;
    }
};

/// A base-station set and a UE set on one timer wheel.
struct Sets {
    TimerWheel wheel{};
    Rbs enb{}, ue{};
    LogCapture log;
    Ccch ccch;
    Upper up_enb, up_ue;

    explicit Sets(int rat, int mac_flags = 0, int nb_iot = 0, int flags2 = 0)
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        init_set(&enb, rat, 0, mac_flags, nb_iot, flags2);
        init_set(&ue, rat, 1, mac_flags, nb_iot, flags2);
    }
    void init_set(Rbs *r, int rat, int is_ue, int mac_flags, int nb_iot, int flags2)
    {
        RbsInit in{};
        in.rat = (uint8_t)rat;
        in.is_ue = (uint8_t)is_ue;
        in.mac_flags = (uint8_t)mac_flags;
        in.mac_flags2 = (uint8_t)flags2;
        in.nb_iot = (uint8_t)nb_iot;
        in.log = log.ctx;
        in.log_id = 7;
        in.clock = &wheel;
        in.ccch_cb = Ccch::cb;
        in.opaque = &ccch;
        rbs_init(r, &in);
    }
    ~Sets()
    {
        rbs_free(&enb);
        rbs_free(&ue);
        lte_timer_wheel_end(&wheel);
    }
    /// The same bearer in both sets; @return the base-station one.
    Rb *add(int type, int identity, int lcid, int priority, int rlc_mode = RLC_AM)
    {
        int rat = enb.rat;
        RbParams pe = rb_test::params(rat, type, identity, lcid, priority, &up_enb, rlc_mode);
        RbParams pu = rb_test::params(rat, type, identity, lcid, priority, &up_ue, rlc_mode);
        Rb *be = rb_alloc(&enb, &pe);
        Rb *bu = rb_alloc(&ue, &pu);
        EXPECT_TRUE(be && bu);
        return be;
    }
    Rb *ue_rb(int type, int identity)
    {
        return rbs_find_rb(&ue, type, identity);
    }
    void tick(int ms = 1)
    {
        lte_timer_wheel_run(&wheel, wheel.tick + ms);
    }
};

/// One subPDU decoded by the test's own reading of the formats.
struct Sub {
    int lcid; ///< NR: LCID or 64 + eLCID; LTE: LCID (32+ extended)
    Bytes payload;
    bool has_l = false; ///< the subheader carried an L field
};

/// NR downlink: LCID 0..32 with L, the elements of the builder with their
/// fixed sizes, padding ends.
inline std::vector<Sub>
decode_nr_dl(const Bytes &pdu, bool *ok = nullptr)
{
    std::vector<Sub> v;
    size_t p = 0;
    bool good = true;
    while (p < pdu.size()) {
        int b = pdu[p++];
        int lcid = b & 63;
        if (lcid == 63)
            break;
        int code = lcid, size = -1;
        if (lcid == 34) {
            code = 64 + pdu.at(p++);
            size = 1;
        } else if (lcid == 62) {
            size = 6;
        } else if (lcid == 57) {
            size = 4;
        } else if (lcid == 58 || lcid == 61) {
            size = 1;
        } else if (lcid <= 32) {
            if (b & 0x40) {
                size = pdu.at(p) << 8 | pdu.at(p + 1);
                p += 2;
            } else {
                size = pdu.at(p++);
            }
        } else {
            good = false;
            break;
        }
        if (p + (size_t)size > pdu.size()) {
            good = false;
            break;
        }
        v.push_back(
                Sub{code, Bytes(pdu.begin() + (long)p, pdu.begin() + (long)p + size), code <= 32});
        p += (size_t)size;
    }
    if (ok)
        *ok = good;
    return v;
}

/// LTE DL-SCH: subheaders, then payloads (fixed sizes of the builder's
/// elements; padding subheaders skipped).
inline std::vector<Sub>
decode_lte_dl(const Bytes &pdu, bool *ok = nullptr)
{
    struct H {
        int lcid, size;
        bool has_l;
    };
    std::vector<H> hs;
    size_t p = 0;
    bool good = true;
    for (;;) {
        if (p >= pdu.size()) {
            good = false;
            break;
        }
        int b = pdu[p++];
        int lcid = b & 31;
        bool e = b & 0x20;
        if (lcid == 16)
            lcid = 32 + (pdu.at(p++) & 63);
        int size;
        switch (lcid) {
        case 28:
            size = 6;
            break;
        case 24:
            size = 4;
            break;
        case 27:
        case 29:
        case 15:
            size = 1;
            break;
        case 31:
            size = 0;
            break;
        default:
            size = -1;
        }
        const bool has_l = size < 0 && e;
        if (has_l) {
            if (b & 0x40) {
                size = pdu.at(p) << 8 | pdu.at(p + 1);
                p += 2;
            } else if (pdu.at(p) & 0x80) {
                size = (pdu.at(p) & 0x7f) << 8 | pdu.at(p + 1);
                p += 2;
            } else {
                size = pdu.at(p++);
            }
        }
        hs.push_back(H{lcid, e ? size : -1, has_l});
        if (!e)
            break;
    }
    std::vector<Sub> v;
    for (size_t i = 0; good && i < hs.size(); i++) {
        int size = hs[i].size;
        if (size < 0)
            size = hs[i].lcid == 31 ? 0 : (int)(pdu.size() - p);
        if (p + (size_t)size > pdu.size()) {
            good = false;
            break;
        }
        if (hs[i].lcid != 31)
            v.push_back(Sub{hs[i].lcid, Bytes(pdu.begin() + (long)p, pdu.begin() + (long)p + size),
                            hs[i].has_l});
        p += (size_t)size;
    }
    if (ok)
        *ok = good;
    return v;
}

/// Hands the SDUs of a decoded downlink PDU to the UE set.
inline int
deliver_to_ue(Sets &s, const std::vector<Sub> &subs)
{
    int n = 0;
    bool any = false;
    for (const Sub &x : subs) {
        const bool sdu = s.enb.rat == MAC_RAT_NR ? x.lcid >= 1 && x.lcid <= 32
                                                 : (x.lcid >= 1 && x.lcid <= 10) || x.lcid >= 32;
        if (sdu) {
            int act = 0;
            any |= rbs_rx_pdu(&s.ue, x.lcid, x.payload.data(), (int)x.payload.size(), &act) != 0;
            n++;
        }
    }
    if (any)
        rbs_rx_batch_end(&s.ue);
    return n;
}

} // namespace mac_test
