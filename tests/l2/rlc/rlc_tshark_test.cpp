// Independent check of the RLC PDU formats: PDUs exchanged by an entity pair
// over a lossy channel (data, segments, resegments, STATUS with NACKs) are
// written to a pcap with Wireshark's "rlc-lte" / "rlc-nr" UDP framing and
// decoded by tshark, whose sequence numbers, segment offsets and STATUS
// fields must equal what the entity's own trace says it sent, with no
// malformed packet. Skipped when tshark is not installed.
#include "rlc_harness.h"
#include "udp_pcap.h"

#include "common/log.h"

#include "test_util.h"

#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

using namespace rlc_test;

namespace
{

typedef std::vector<uint8_t> Bytes;

bool
have_tshark()
{
    return system("command -v tshark > /dev/null 2>&1") == 0;
}

using Pcap = norvex_test::UdpPcap;

std::string
trace(RlcEntity *e, int dir, const Bytes &pdu)
{
    static int k = 0;
    std::string path = "/tmp/norvex_rlc_ts_" + std::to_string(getpid()) + "_" + std::to_string(k++);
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

// "NAME=value" numbers of a trace, in order; "<END OF ...>" reads as end_value.
std::vector<long>
trace_values(const std::string &t, const std::string &name, long end_value)
{
    std::vector<long> v;
    const std::string key = name + "=";
    for (size_t p = t.find(key); p != std::string::npos; p = t.find(key, p + 1)) {
        if (p == 0 || (t[p - 1] != ' ' && t[p - 1] != '\n'))
            continue;
        const char *s = t.c_str() + p + key.size();
        v.push_back(*s == '<' ? end_value : atol(s));
    }
    return v;
}

std::vector<long>
split_numbers(const std::string &s)
{
    std::vector<long> v;
    std::stringstream ss(s);
    std::string x;
    while (std::getline(ss, x, ','))
        if (!x.empty())
            v.push_back(strtol(x.c_str(), nullptr, 0));
    return v;
}

struct TsCase {
    const char *name;
    int rat, mode, sn, li;
};

const TsCase kCases[] = {
        {"lte_um5", RLC_RAT_LTE, RLC_UM, 5, 11},
        {"lte_um10", RLC_RAT_LTE, RLC_UM, 10, 11},
        {"lte_am10", RLC_RAT_LTE, RLC_AM, 10, 11},
        {"lte_am16_li15", RLC_RAT_LTE, RLC_AM, 16, 15},
        {"lte_am16_li11", RLC_RAT_LTE, RLC_AM, 16, 11},
        {"nr_um6", RLC_RAT_NR, RLC_UM, 6, 0},
        {"nr_um12", RLC_RAT_NR, RLC_UM, 12, 0},
        {"nr_am12", RLC_RAT_NR, RLC_AM, 12, 0},
        {"nr_am18", RLC_RAT_NR, RLC_AM, 18, 0},
};

struct Sent {
    const TsCase *c;
    int dir; // 1: a -> b (downlink), 0: b -> a
    Bytes pdu;
    std::string trace;
};

// An entity pair over a channel losing 20% of the data PDUs; every PDU is kept.
void
exchange(const TsCase &c, std::vector<Sent> &sent)
{
    TimerWheel wheel;
    lte_timer_wheel_init(&wheel, 1024, 0);
    Upper ua, ub;
    RlcConfig ca = make_config(c.rat, c.mode, c.sn, c.li, &ua, &wheel);
    RlcConfig cb = make_config(c.rat, c.mode, c.sn, c.li, &ub, &wheel);
    ca.t_reassembly = cb.t_reassembly = 10;
    ca.t_poll_retransmit = cb.t_poll_retransmit = 20;
    RlcEntity *a = rlc_init(&ca);
    RlcEntity *b = rlc_init(&cb);
    std::mt19937 rng(1234);
    for (int i = 0; i < 80; i++)
        ua.push(4 + (int)(rng() % 700));
    rlc_set_upper_has_data(a, 1);
    std::vector<uint8_t> buf(4000);
    for (int t = 0; t < 3000 && (int)ua.released.size() < 80; t++) {
        lte_timer_wheel_run(&wheel, t);
        int nd, poll;
        int len = rlc_get_pdu(a, buf.data(), 20 + (int)(rng() % 500), &nd, &poll);
        if (len > 0) {
            Bytes p(buf.begin(), buf.begin() + len);
            sent.push_back({&c, 1, p, trace(a, 1, p)});
            if (rng() % 10 >= 2)
                rlc_rx_pdu(b, p.data(), len);
        }
        len = rlc_get_pdu(b, buf.data(), 3 + (int)(rng() % 40), &nd, &poll);
        if (len > 0) {
            Bytes p(buf.begin(), buf.begin() + len);
            sent.push_back({&c, 0, p, trace(b, 1, p)});
            rlc_rx_pdu(a, p.data(), len);
        }
    }
    EXPECT_EQ(ua.released.size(), 80u) << c.name;
    rlc_end(a, false);
    rlc_end(b, false);
    lte_timer_wheel_end(&wheel);
}

enum {
    F_FRAME,
    F_LTE_MODE,
    F_NR_MODE,
    F_MALFORMED,
    F_LTE_UM_SN,
    F_LTE_AM_SN,
    F_LTE_SO,
    F_LTE_ACK,
    F_LTE_NACK,
    F_LTE_SO_START,
    F_LTE_SO_END,
    F_NR_UM_SN,
    F_NR_UM_SO,
    F_NR_AM_SN,
    F_NR_AM_SO,
    F_NR_ACK,
    F_NR_NACK,
    F_NR_SO_START,
    F_NR_SO_END,
    F_NR_RANGE,
    F_COUNT
};

const char *const kFields[F_COUNT] = {
        "frame.number",
        "rlc-lte.mode",
        "rlc-nr.mode",
        "_ws.malformed",
        "rlc-lte.um.sn",
        "rlc-lte.am.fixed.sn",
        "rlc-lte.am.segment.offset",
        "rlc-lte.am.ack-sn",
        "rlc-lte.am.nack-sn",
        "rlc-lte.am.so-start",
        "rlc-lte.am.so-end",
        "rlc-nr.um.sn",
        "rlc-nr.um.so",
        "rlc-nr.am.sn",
        "rlc-nr.am.so",
        "rlc-nr.am.ack-sn",
        "rlc-nr.am.nack-sn",
        "rlc-nr.am.so-start",
        "rlc-nr.am.so-end",
        "rlc-nr.am.nack-range",
};

TEST(RlcTshark, DecodesLikeOurTrace)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not installed");
    std::vector<Sent> sent;
    for (const TsCase &c : kCases)
        exchange(c, sent);
    ASSERT_GT(sent.size(), 500u);

    Pcap pcap;
    for (auto &s : sent) {
        const TsCase &c = *s.c;
        const bool nr = c.rat == RLC_RAT_NR;
        const uint8_t mode = c.mode == RLC_AM ? 4 : 2;
        std::string sig = nr ? "rlc-nr" : "rlc-lte";
        Bytes f(sig.begin(), sig.end());
        if (nr) {
            f.insert(f.end(), {mode, (uint8_t)c.sn, 0x02, (uint8_t)s.dir, 0x01});
        } else {
            f.insert(f.end(), {mode, 0x02, (uint8_t)c.sn, 0x03, (uint8_t)s.dir});
            if (c.li == 15)
                f.push_back(0x08);
            f.push_back(0x01);
        }
        f.insert(f.end(), s.pdu.begin(), s.pdu.end());
        pcap.add(f);
    }
    const std::string base = "/tmp/norvex_rlc_ts_" + std::to_string(getpid());
    {
        std::ofstream o(base + ".pcap", std::ios::binary);
        o << pcap.out;
    }
    // reassembly off: retransmitted segments overlap by design
    std::string cmd = "tshark -n -r " + base +
                      ".pcap --enable-heuristic rlc_lte_udp --enable-heuristic rlc_nr_udp"
                      " -o rlc-lte.reassembly:FALSE -o rlc-nr.reassemble_am_frames:FALSE"
                      " -T fields -E separator='|' -E aggregator=','";
    for (const char *f : kFields)
        cmd += std::string(" -e ") + f;
    cmd += " > " + base + ".txt 2> " + base + ".err";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(base + ".txt");
    std::string line;
    size_t i = 0;
    int nacks = 0, segments = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> col;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, '|'))
            col.push_back(x);
        col.resize(F_COUNT);
        ASSERT_LT(i, sent.size());
        const Sent &s = sent[i++];
        const TsCase &c = *s.c;
        const bool nr = c.rat == RLC_RAT_NR;
        SCOPED_TRACE(std::string(c.name) + " frame " + col[F_FRAME] + ": " + s.trace);
        ASSERT_FALSE(col[nr ? F_NR_MODE : F_LTE_MODE].empty()) << "not decoded";
        EXPECT_TRUE(col[F_MALFORMED].empty()) << "malformed";
        const bool status = c.mode == RLC_AM && !(s.pdu[0] & 0x80);
        const long all_ones = !nr && c.sn == 10 ? 0x7fff : 0xffff;
        auto check = [&](int field, const char *name, long end_value = 0) {
            EXPECT_EQ(split_numbers(col[(size_t)field]), trace_values(s.trace, name, end_value))
                    << kFields[field];
        };
        nacks += !trace_values(s.trace, "NACK_SN", 0).empty();
        segments += !trace_values(s.trace, "SO", 0).empty();
        if (status) {
            check(nr ? F_NR_ACK : F_LTE_ACK, "ACK_SN");
            check(nr ? F_NR_NACK : F_LTE_NACK, "NACK_SN");
            check(nr ? F_NR_SO_START : F_LTE_SO_START, "SO_START");
            check(nr ? F_NR_SO_END : F_LTE_SO_END, "SO_END", all_ones);
            if (nr) {
                check(F_NR_RANGE, "NACK_range");
            }
        } else if (!nr) {
            check(c.mode == RLC_AM ? F_LTE_AM_SN : F_LTE_UM_SN, "SN");
            if (c.mode == RLC_AM) {
                check(F_LTE_SO, "SO");
            }
        } else if (!(c.mode == RLC_UM && (s.pdu[0] >> 6) == 0)) {
            check(c.mode == RLC_AM ? F_NR_AM_SN : F_NR_UM_SN, "SN");
            check(c.mode == RLC_AM ? F_NR_AM_SO : F_NR_UM_SO, "SO");
        }
    }
    EXPECT_EQ(i, sent.size());
    EXPECT_GT(nacks, 50);     // STATUS PDUs with NACKs were checked
    EXPECT_GT(segments, 100); // and segments with SO
    unlink((base + ".pcap").c_str());
    unlink((base + ".txt").c_str());
    unlink((base + ".err").c_str());
}

} // namespace
