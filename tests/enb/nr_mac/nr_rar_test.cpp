// Random-access responses of an NR cell on air: UEs put on the cell's
// waiting list as a preamble detection leaves them get, in a slot of their
// response window, one DCI 1_0 with the RA-RNTI (TS 38.212 7.3.1.2.1,
// decoded bit by bit here) and a PDSCH whose MAC PDU tshark's mac-nr
// dissector reads (TS 38.321 6.1.5, 6.2.3): backoff indicator, one RAR per
// UE with its RAPID, clamped timing advance, msg3 UL grant and temporary
// C-RNTI. The grant is checked against TS 38.213 8.2/8.3 and TS 38.214
// 6.1.2 re-derived here (RIV, msg3 slot n + k2 + delta, TB size of the
// allocation, TPC, hopping bits of Table 8.3-1), and against what the cell
// keeps for the msg3: PRBs taken in its UL ring, UL HARQ process 0 and the
// UL schedule entry of the msg3 slot. Also: UEs whose window has passed,
// the UL ring's second-hop map, UL schedule entries and repetition slots.
#include "enb/nr_mac/nr_rar.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "nr_mac_pcap.h"
#include "test_util.h"

#include "common/hook/hook_host.h"
#include "common/log.h"
#include "enb/engine/enb_stats.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/stack.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdarg.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// MSB-first reader of a DCI payload.
struct Bits {
    const uint8_t *p;
    int at = 0;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, at++)
            v = (v << 1) | ((p[at >> 3] >> (7 - (at & 7))) & 1);
        return v;
    }
};

int
ceil_log2(int n)
{
    int b = 0;
    while ((1 << b) < n)
        b++;
    return b;
}

// RIV of TS 38.214 6.1.2.2.2 (and 5.1.2.2.2) back to {start, length}.
bool
riv_decode(int riv, int n, int *start, int *len)
{
    for (int l = 1; l <= n; l++)
        for (int s = 0; s + l <= n; s++) {
            const int r = (l - 1) <= n / 2 ? n * (l - 1) + s : n * (n - l + 1) + (n - 1 - s);
            if (r == riv) {
                *start = s;
                *len = l;
                return true;
            }
        }
    return false;
}

// TS 38.214 Table 6.1.2.1.1-5.
int
msg3_delta(int mu)
{
    static const int d[4] = {2, 3, 4, 6};
    return d[mu];
}

// Single-symbol DMRS symbols of a PUSCH of mapping type A without hopping,
// dmrs-AdditionalPosition pos2 (msg3: no DMRS-UplinkConfig), TS 38.211
// Table 6.4.1.1.3-3 by l_d, the symbols from the slot start to the PUSCH end.
int
msg3_dmrs_symbols(int ld)
{
    return ld < 8 ? 1 : ld < 10 ? 2 : 3;
}

// The first TBS values of TS 38.214 Table 5.1.3.2-1 (bits).
const int kTbs[] = {24,  32,  40,  48,  56,  64,  72,  80,  88,  96,  104, 112, 120, 128,
                    136, 144, 152, 160, 168, 176, 184, 192, 208, 224, 240, 256, 272, 288,
                    304, 320, 336, 352, 368, 384, 408, 432, 456, 480, 504, 528, 552, 576};

// TBS in bytes of TS 38.214 5.1.3.2 for small N_info (one code block).
int
tbs_bytes(double n_info)
{
    int n = 0;
    while ((1 << (n + 1)) <= (int)n_info)
        n++;
    n = n - 6 < 3 ? 3 : n - 6;
    int np = ((int)n_info >> n) << n;
    if (np < 24)
        np = 24;
    for (int t : kTbs)
        if (t >= np)
            return t / 8;
    return -1;
}

// One subPDU of a RAR PDU as tshark's mac-nr dissector shows it.
struct SubPdu {
    bool bi = false;
    int bi_value = -1;
    bool more = false;
    int rapid = -1, ta = -1, hopping = -1, riv = -1, tdra = -1, mcs = -1, tpc = -1, csi = -1;
    int tc_rnti = -1;
};

int
value_after(const std::string &l, const std::string &key)
{
    const size_t at = l.find(key);
    if (at == std::string::npos)
        return -1;
    return (int)strtol(l.c_str() + at + key.size(), nullptr, 0);
}

// A RAR PDU for RA-RNTI @p rnti in a UDP datagram of the mac-nr framing
// (TDD, downlink, RNTI type RA-RNTI), dissected by tshark.
std::vector<SubPdu>
tshark_rar(const std::vector<uint8_t> &pdu, int rnti, std::string *view)
{
    std::vector<uint8_t> pl = {'m', 'a', 'c', '-', 'n', 'r', 2, 1, 2, 2};
    pl.push_back((uint8_t)(rnti >> 8));
    pl.push_back((uint8_t)rnti);
    pl.push_back(1); // payload tag
    pl.insert(pl.end(), pdu.begin(), pdu.end());
    std::vector<uint8_t> udp = {
            0x27, 0x10, 0x27, 0x0f, (uint8_t)((8 + pl.size()) >> 8), (uint8_t)(8 + pl.size()),
            0,    0};
    udp.insert(udp.end(), pl.begin(), pl.end());
    const size_t tot = 20 + udp.size();
    std::vector<uint8_t> ip = {0x45,
                               0,
                               (uint8_t)(tot >> 8),
                               (uint8_t)tot,
                               0,
                               0,
                               0,
                               0,
                               64,
                               17,
                               0,
                               0,
                               127,
                               0,
                               0,
                               1,
                               127,
                               0,
                               0,
                               1};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    ip[10] = (uint8_t)(~sum >> 8);
    ip[11] = (uint8_t)~sum;
    ip.insert(ip.end(), udp.begin(), udp.end());
    auto le32 = [](std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 0; i < 4; i++)
            v.push_back((uint8_t)(x >> (8 * i)));
    };
    std::vector<uint8_t> f;
    le32(f, 0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    le32(f, 0);
    le32(f, 0);
    le32(f, 65535);
    le32(f, 101); // raw IP
    le32(f, 0);
    le32(f, 0);
    le32(f, (uint32_t)ip.size());
    le32(f, (uint32_t)ip.size());
    f.insert(f.end(), ip.begin(), ip.end());
    const std::string path = testing::TempDir() + "nr_rar_" + std::to_string(getpid()) + ".pcap";
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
    int st = 0;
    *view = norvex_test::run_command(
            "tshark -n -V --enable-heuristic mac_nr_udp -r '" + path + "' 2>&1", &st);
    unlink(path.c_str());
    EXPECT_EQ(view->find("Malformed"), std::string::npos) << *view;
    std::vector<SubPdu> subs;
    std::istringstream in(*view);
    std::string l;
    while (std::getline(in, l)) {
        if (l.find("Subheader:") != std::string::npos) {
            subs.emplace_back();
            continue;
        }
        if (subs.empty())
            continue;
        SubPdu &s = subs.back();
        if (l.find("= Extension:") != std::string::npos)
            s.more = l.find("Another MAC subPDU follows") != std::string::npos;
        else if (l.find("= Type: Backoff Indicator") != std::string::npos)
            s.bi = true;
        else if (l.find("= Backoff Indicator:") != std::string::npos)
            s.bi_value = value_after(l, "(");
        else if (l.find("= RAPID:") != std::string::npos)
            s.rapid = value_after(l, "RAPID: ");
        else if (l.find("= Timing Advance:") != std::string::npos)
            s.ta = value_after(l, "Timing Advance: ");
        else if (l.find("= Frequency hopping flag:") != std::string::npos)
            s.hopping = l.find("Not set") == std::string::npos;
        else if (l.find("= Msg3 PUSCH frequency resource allocation:") != std::string::npos)
            s.riv = value_after(l, "allocation: ");
        else if (l.find("= Msg3 PUSCH time resource allocation:") != std::string::npos)
            s.tdra = value_after(l, "allocation: ");
        else if (l.find("= MCS:") != std::string::npos)
            s.mcs = value_after(l, "MCS: ");
        else if (l.find("= TPC command for Msg3 PUSCH:") != std::string::npos)
            s.tpc = value_after(l, "(");
        else if (l.find("= CSI request:") != std::string::npos)
            s.csi = l.find("Not set") == std::string::npos;
        else if (l.find("Temporary C-RNTI:") != std::string::npos)
            s.tc_rnti = value_after(l, "Temporary C-RNTI: ");
    }
    return subs;
}

// A DCI of an RA-RNTI with the PDSCH it schedules.
struct Rar {
    int64_t slot; ///< cur_slot of the cell
    int rnti, fdra, tdra, vrb, mcs, tbs, reserved, size;
    int cs_first; ///< first PRB of the CORESET
    int first_rb = -1, n_rb = 0, start_symb = -1, n_symb = 0;
    std::vector<uint8_t> tb;
};

void
capture_print(void *opaque, const char *format, va_list ap)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// The pattern of the test cell: DDDSU at 30 kHz, the S slot with 2 UL
// symbols at its end.
int
ul_symbols(int64_t ul_slot)
{
    const int k = (int)(ul_slot % 5);
    return k == 4 ? 14 : k == 3 ? 2 : 0;
}

class NrRar : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        log_path = testing::TempDir() + "nr_rar_" + std::to_string(getpid()) + ".log";
        log = lte_log_new(0);
        lte_log_open_file(log, log_path.c_str());
        lte_log_use_layer(log, LOG_LAYER_MAC);
        lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_INFO);
    }
    void TearDown() override
    {
        if (enb) {
            enb->log = nullptr;
            cell()->cell_common.log = nullptr;
            enb->status_type = DISPLAY_NONE;
            enb->display.print = nullptr;
            NrCellEnb::TearDown();
        }
        lte_log_free(log);
        unlink(log_path.c_str());
    }
    // A 30 kHz TDD cell (DDDSU) with the cell keys @p extra and the PUSCH
    // object @p pusch, its PRACH from PRB @p prach_start (-1 automatic).
    void start(const std::string &extra, const std::string &pusch = "", int prach_start = -1)
    {
        std::string keys = nr_cell_test::nr_cell_keys;
        const std::string p = "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}";
        if (!pusch.empty())
            keys.replace(keys.find(p), p.size(), pusch);
        const std::string f = "msg1_frequency_start: -1";
        keys.replace(keys.find(f), f.size(),
                     "msg1_frequency_start: " + std::to_string(prach_start));
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys + extra +
              "}");
        ASSERT_FALSE(HasFatalFailure());
        enb->log = log;
        cell()->cell_common.log = log;
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    std::string log_text()
    {
        lte_log_flush(log);
        return norvex_test::read_file(log_path);
    }

    // A UE as a preamble detection of the slot before leaves it, its
    // window counting from the next slot.
    NrUeCtx *add_ue(int ra_rnti, int rapid, int ta, int ref_offset = 1)
    {
        NrCell *c = cell();
        NrUeCtx *ue = nr_ue_alloc1(c, -1, nullptr, 0, 0);
        EXPECT_NE(ue, nullptr);
        if (!ue)
            return nullptr;
        ue->ra_rnti = (uint16_t)ra_rnti;
        ue->ra_rapid = (uint8_t)rapid;
        ue->ra_ta = (int16_t)ta;
        ue->ra_ssb_index = 0;
        ue->ra_ref_slot = (int32_t)((c->cur_slot + ref_offset) % c->dl_slots_per_cycle);
        ue->ra_ul_grant = -1;
        enb_set_ue_state(&ue->c, UE_STATE_RA);
        list_add_tail(&ue->ra_link, &c->ra_wait_list);
        return ue;
    }

    // Runs @p slots slots; @p each sees the cell after each slot start.
    template <typename F> void run(int slots, F each)
    {
        NrCell *c = cell();
        RfPort *port = c->cell_common.rf_port;
        const int uspf = 10 << c->ul_mu;
        for (int s = 0; s < slots; s++, step++) {
            const int ul = 5 * uspf + step;
            nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(step + 1) * 23040);
            nr_cell_slot_start(c);
            cur = c->cur_slot;
            each(c);
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            port->dl_list = nullptr;
            if (!h)
                continue;
            nr_dl_port_for_each_slot(&h->nr, visit, this);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
    void run(int slots)
    {
        run(slots, [](NrCell *) {});
    }
    static void visit(void *opaque, const NrCell *c, int, int, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrRar *>(opaque);
        for (int g = 0; g < d->n_pdcch; g++) {
            const NrPdcchGroup &gr = d->pdcch[g];
            for (int e = 0; e < gr.n_entries; e++) {
                const NrPdcchEntry &en = gr.entries[e];
                if (en.rnti >= NR_LAST_RA_RNTI)
                    continue;
                // TS 38.212 7.3.1.2.1 with the RA-RNTI: the frequency field
                // over CORESET#0, or the initial DL BWP without one.
                const int n =
                        c->coreset0_configured ? c->coreset0_prb_count : c->dl_bwp[0].rb_count;
                Rar x = {};
                x.slot = self->cur;
                x.rnti = en.rnti;
                x.size = en.payload_len;
                x.cs_first = gr.n_prb_reg > 0 ? gr.prb_reg[0].start : -1;
                Bits b{en.payload};
                x.fdra = (int)b.take(ceil_log2(n * (n + 1) / 2));
                x.tdra = (int)b.take(4);
                x.vrb = (int)b.take(1);
                x.mcs = (int)b.take(5);
                x.tbs = (int)b.take(2);
                x.reserved = (int)b.take(16);
                for (int p = 0; p < d->n_pdsch; p++) {
                    const NrPdschDesc &q = d->pdsch[p];
                    if (q.rnti != en.rnti)
                        continue;
                    x.first_rb = q.rb_alloc[0].start;
                    x.n_rb = q.n_prb;
                    x.start_symb = q.start_symb;
                    x.n_symb = q.n_symb;
                    x.tb.assign(q.cw[0].tb, q.cw[0].tb + q.cw[0].tb_len);
                }
                self->rars.push_back(x);
            }
        }
    }

    // The TB of a RAR PDSCH cut to its RAR subPDUs (the rest is padding).
    static std::vector<uint8_t> pdu_of(const Rar &r, int backoff, int n)
    {
        std::vector<uint8_t> v(r.tb.begin(), r.tb.begin() + (backoff >= 0 ? 1 : 0) + 8 * (size_t)n);
        return v;
    }

    // What the cell keeps for the msg3 of @p ue and what its grant @p g
    // says, against the TS 38.213 / 38.214 rules: returns the msg3 slot.
    int64_t check_msg3(NrUeCtx *ue, const SubPdu &g, const Rar &rar)
    {
        NrCell *c = cell();
        NrUeServCell *sc = ue->serv_cells[0];
        const NrUlDataTransfer *dt = &sc->ul_harq[0];
        const NrUlBwp *bwp = sc->ul.cur_ul_bwp->ul_bwp;
        const int n = bwp->rb_count;
        // TDRA: the cell's msg3 entry of the RAR slot; msg3 slot n + k2 + delta.
        const int r = c->harq.slot[rar.slot % (20 << c->mu)].msg3_tdra;
        EXPECT_EQ(g.tdra, r);
        const NrPuschTdra &td = c->harq.pusch_tdra[r];
        const int64_t msg3 = (rar.slot + td.k2 + msg3_delta(c->ul_mu)) % c->ul_slots_per_cycle;
        EXPECT_EQ(dt->rx_slot, msg3);
        // The PUSCH fits the UL symbols of its slot.
        EXPECT_GE(td.start_symb, 14 - ul_symbols(msg3));
        EXPECT_LE(td.start_symb + td.n_symb, 14);
        // Frequency: the RIV over the UL BWP, in the truncated field of
        // TS 38.213 8.3 (the hopping bits on top of it).
        const int w = ceil_log2(n * (n + 1) / 2);
        const int hop_bits = g.hopping ? (n < 50 ? 1 : 2) : 0;
        EXPECT_LT(g.riv, 1 << (w - hop_bits));
        int s = -1, l = -1;
        EXPECT_TRUE(riv_decode(g.riv, n, &s, &l)) << g.riv;
        EXPECT_EQ(dt->rb_alloc.n_ranges, 1);
        EXPECT_EQ(dt->rb_alloc.ranges[0].start, bwp->rb_start + s);
        EXPECT_EQ(dt->rb_alloc.n_prb, l);
        // The UL ring has the PRBs of the msg3 slot taken.
        const NrUlAllocSlot *e = &c->ul_ring.slot[msg3 % NR_UL_ALLOC_SLOT_COUNT];
        for (int k = bwp->rb_start + s; k < bwp->rb_start + s + l; k++)
            EXPECT_TRUE((e->prb[k >> 6] >> (k & 63)) & 1) << k;
        // MCS, TPC (delta 0 dB: 3), no CSI request; the process for msg3.
        EXPECT_EQ(g.mcs, bwp->msg3_mcs);
        EXPECT_EQ(g.csi, 0);
        EXPECT_EQ(dt->state, (uint32_t)UL_DT_WAIT_RX);
        EXPECT_EQ(dt->msg3, 1);
        EXPECT_EQ(dt->new_data, 1);
        EXPECT_EQ(dt->mcs, g.mcs);
        EXPECT_EQ(dt->start_symb, td.start_symb);
        EXPECT_EQ(dt->n_symb, td.n_symb);
        if (!g.hopping && !bwp->msg3_tf_precoding && !(td.flags & 1)) {
            // TB size of the allocation (MCS table 5.1.3.1-1), the fewest
            // PRBs that carry the 9 bytes of msg3.
            static const double kRate[5] = {120, 157, 193, 251, 308};
            EXPECT_LT(g.mcs, 5);
            const double rate = kRate[g.mcs < 5 ? g.mcs : 0] / 1024.0;
            const int re = 12 * td.n_symb - 12 * msg3_dmrs_symbols(td.start_symb + td.n_symb);
            EXPECT_EQ(dt->tb_len, tbs_bytes(re * l * rate * 2));
            EXPECT_GE(dt->tb_len, 9);
            if (l > 1) {
                EXPECT_LT(tbs_bytes(re * (l - 1) * rate * 2), 9);
            }
        }
        // The UL schedule entry of the msg3 slot carries the process.
        bool found = false;
        NrUeUlSched *u;
        list_for_each_entry(u, nr_ul_sched_list(c, msg3), link)
        {
            if (u->carrier != &sc->ul)
                continue;
            found = true;
            EXPECT_EQ(u->pusch, 1);
            EXPECT_EQ(u->pusch_dt, dt);
        }
        EXPECT_TRUE(found);
        return msg3;
    }

    LogCtx *log = nullptr;
    std::string log_path;
    int step = 0;
    int64_t cur = 0;
    std::vector<Rar> rars;
};

using nr_mac_pcap::have_tshark;

} // namespace

// Two UEs of one RA-RNTI share one PDU (E bits 1 then 0) behind the backoff
// indicator, their timing advances clamped to 0..4095; a third UE of
// another RA-RNTI gets its own PDU in a later slot of its window. Each grant
// matches the msg3 the cell prepared.
TEST_F(NrRar, OnePduPerRaRntiWithBackoffClampedTaAndMsg3Grants)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark is missing");
    start(", rar_backoff_index: 5");
    NrCell *c = cell();
    run(8);
    NrUeCtx *a = nullptr, *b = nullptr, *x = nullptr;
    run(1, [&](NrCell *) {
        a = add_ue(0x2f, 12, 5000);
        b = add_ue(0x2f, 40, -20);
        x = add_ue(0x31, 7, 300);
    });
    ASSERT_TRUE(a && b && x);
    const int64_t ref = a->ra_ref_slot;
    std::map<int, NrUeCtx *> by_rapid = {{12, a}, {40, b}, {7, x}};
    // Each RAR is checked at once: the cell's msg3 state lives until the
    // msg3 slot is prepared for reception.
    auto check = [&](size_t i) {
        const Rar &r = rars[i];
        SCOPED_TRACE(r.slot);
        EXPECT_EQ(r.rnti, i == 0 ? 0x2f : 0x31);
        // In the window, in the first slot that schedules a msg3.
        const int64_t dt = r.slot - ref;
        EXPECT_GE(dt, 0);
        EXPECT_LT(dt, c->prach.rar_window);
        for (int64_t t = ref; t < r.slot && i == 0; t++)
            EXPECT_EQ(c->harq.slot[t % (20 << c->mu)].msg3_tdra, NR_TDRA_NONE) << t;
        // DCI 1_0: the PDSCH's PRBs from the CORESET start, its time
        // allocation row, the RAR MCS, TB scaling 0, VRB-PRB 0, reserved 0.
        int s = -1, l = -1;
        const int n = c->coreset0_configured ? c->coreset0_prb_count : c->dl_bwp[0].rb_count;
        ASSERT_TRUE(riv_decode(r.fdra, n, &s, &l));
        EXPECT_EQ(r.first_rb, r.cs_first + s);
        EXPECT_EQ(r.n_rb, l);
        ASSERT_LT(r.tdra, c->harq.n_pdsch_tdra);
        EXPECT_EQ(c->harq.pdsch_tdra[r.tdra].k0, 0);
        EXPECT_EQ(r.start_symb, c->harq.pdsch_tdra[r.tdra].start_symb);
        EXPECT_EQ(r.n_symb, c->harq.pdsch_tdra[r.tdra].n_symb);
        EXPECT_EQ(r.mcs, c->pdsch.rar_mcs);
        EXPECT_EQ(r.tbs, 0);
        EXPECT_EQ(r.vrb, 0);
        EXPECT_EQ(r.reserved, 0);

        const int n_ue = i == 0 ? 2 : 1;
        std::string view;
        const std::vector<SubPdu> subs = tshark_rar(pdu_of(r, 5, n_ue), r.rnti, &view);
        ASSERT_EQ(subs.size(), (size_t)(1 + n_ue)) << view;
        EXPECT_TRUE(subs[0].bi) << view;
        EXPECT_EQ(subs[0].bi_value, 5);
        EXPECT_TRUE(subs[0].more);
        for (int k = 1; k <= n_ue; k++) {
            const SubPdu &g = subs[k];
            EXPECT_EQ(g.more, k < n_ue) << view;
            ASSERT_TRUE(by_rapid.count(g.rapid)) << view;
            NrUeCtx *u = by_rapid[g.rapid];
            EXPECT_EQ(u->c.state, UE_STATE_RECV_MSG3);
            EXPECT_EQ(u->ra_link.next, nullptr);
            EXPECT_EQ(g.tc_rnti, u->c.rnti);
            EXPECT_EQ(g.ta, u == a ? 4095 : u == b ? 0 : 300);
            EXPECT_EQ(g.hopping, 0);
            EXPECT_EQ(g.tpc, 3);
            const uint32_t want = (uint32_t)g.hopping << 26 | (uint32_t)g.riv << 12 |
                                  (uint32_t)g.tdra << 8 | (uint32_t)g.mcs << 4 |
                                  (uint32_t)g.tpc << 1 | (uint32_t)g.csi;
            EXPECT_EQ((uint32_t)u->ra_ul_grant, want);
            check_msg3(u, g, r);
        }
    };
    for (int k = 0; k < 2 * c->prach.rar_window && rars.size() < 3; k++) {
        const size_t before = rars.size();
        run(1);
        for (size_t i = before; i < rars.size() && i < 2; i++)
            check(i);
    }
    ASSERT_EQ(rars.size(), 2u);
    EXPECT_TRUE(list_empty(&c->ra_wait_list));
    // The two msg3 of one slot do not share a PRB.
    const NrUlDataTransfer *da = &a->serv_cells[0]->ul_harq[0], *db = &b->serv_cells[0]->ul_harq[0];
    EXPECT_EQ(da->rx_slot, db->rx_slot);
    const int a0 = da->rb_alloc.ranges[0].start, b0 = db->rb_alloc.ranges[0].start;
    EXPECT_TRUE(a0 + da->rb_alloc.n_prb <= b0 || b0 + db->rb_alloc.n_prb <= a0);
    EXPECT_NE(log_text().find("RAR: bi=5 rapid="), std::string::npos) << log_text();
}

// TPC command of the grant from the cell's msg3 delta (TS 38.213 Table
// 8.2-2: -6 dB is 0, 0 dB 3, 8 dB 7).
TEST_F(NrRar, TpcFromMsg3Delta)
{
    start("");
    NrCell *c = cell();
    run(8);
    const struct {
        int delta, tpc;
    } cases[] = {{0, 3}, {8, 7}, {-6, 0}, {2, 4}};
    int rnti = 0x20;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.delta);
        c->pusch.msg3_delta_power = (int8_t)k.delta;
        NrUeCtx *u = nullptr;
        run(1, [&](NrCell *) { u = add_ue(rnti++, 1, 10); });
        ASSERT_NE(u, nullptr);
        run(c->prach.rar_window);
        ASSERT_EQ(u->c.state, UE_STATE_RECV_MSG3);
        EXPECT_EQ((u->ra_ul_grant >> 1) & 7, k.tpc);
    }
}

// A UE whose window has passed when it is first looked at is freed, shown
// on the console's UE display ("RAR: cell=%02x late=%d") and logged once
// ("RAR late=%d"); a UE whose window starts later waits; a UE that goes
// unserved through its window is freed silently.
TEST_F(NrRar, LateUeIsFreedAndLoggedOnce)
{
    start("");
    NrCell *c = cell();
    std::string console;
    enb->status_type = DISPLAY_UE;
    enb->display.p.ue.cell_id = -1;
    enb->display.print = capture_print;
    enb->display.print_opaque = &console;
    run(8);
    const int w = c->prach.rar_window;
    uint16_t late_rnti = 0;
    NrUeCtx *early = nullptr;
    int64_t added = 0;
    run(1, [&](NrCell *) {
        late_rnti = add_ue(0x40, 3, 0, -w - 2)->c.rnti;
        early = add_ue(0x41, 4, 0, 2 * w);
        added = c->cur_slot;
    });
    run(w);
    // The late UE's first look: the first slot after it that schedules a msg3.
    int64_t t = added + 1;
    while (c->harq.slot[t % (20 << c->mu)].msg3_tdra == NR_TDRA_NONE)
        t++;
    const int late = (int)(t - (added - w - 2));
    EXPECT_EQ(cell_find_ue_by_rnti(&c->cell_common, late_rnti), nullptr);
    EXPECT_EQ(c->rar_late, 1);
    EXPECT_EQ(console, "RAR: cell=01 late=" + std::to_string(late) + "\n");
    const std::string text = log_text();
    const std::string line = "RAR late=" + std::to_string(late) + "\n";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("RAR late=", at + 1), std::string::npos) << text;
    // Not yet in its window: still waiting, nothing sent.
    EXPECT_EQ(early->c.state, UE_STATE_RA);
    EXPECT_EQ(early->ra_link.prev->next, &early->ra_link);
    EXPECT_TRUE(rars.empty());
    // A display filtered on another cell shows nothing.
    console.clear();
    enb->display.p.ue.cell_id = 2;
    run(1, [&](NrCell *) { add_ue(0x42, 5, 0, -w - 2); });
    run(w);
    EXPECT_EQ(console, "");
    EXPECT_EQ(c->rar_late, 2);
    // A UE no msg3 grant fits (its TB limit below the 9 bytes of msg3) is
    // tried in every slot of its window, gets nothing and is freed at its
    // end without the late log: it was not late when first looked at.
    enb->display.p.ue.cell_id = -1;
    uint16_t starved = 0;
    run(1, [&](NrCell *) {
        NrUeCtx *u = add_ue(0x43, 6, 0);
        u->msg3_max_tb = 5;
        starved = u->c.rnti;
    });
    run(w + 10);
    EXPECT_EQ(cell_find_ue_by_rnti(&c->cell_common, starved), nullptr);
    EXPECT_EQ(c->rar_late, 3);
    EXPECT_EQ(console, "");
    // One line for each of the two late UEs.
    const std::string all = log_text();
    int lines = 0;
    for (size_t i = all.find("RAR late="); i != std::string::npos; i = all.find("RAR late=", i + 1))
        lines++;
    EXPECT_EQ(lines, 2) << all;
    for (const Rar &r : rars)
        EXPECT_NE(r.rnti, 0x43);
}

// Intra-slot hopping of msg3 (TS 38.213 8.3): map A (PRBs whose other half
// was free when the slot was prepared) gives hopping flag 1 unless map C
// (the others) has a strictly longer free run. With hopping, the field's
// hopping bits (Table 8.3-1) are 00, the offset floor(N / 2), and the cell
// takes and keeps the second hop there.
TEST_F(NrRar, HoppingFlagFromTheSecondHopMap)
{
    // The PRACH in the upper half of the BWP, the PUCCH at its lower edge.
    start("", "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0, freq_hopping: true}", 80);
    NrCell *c = cell();
    const NrUlBwp *bwp = &c->ul_bwp[0];
    ASSERT_TRUE(bwp->freq_hopping);
    const int n = bwp->rb_count, half = (n + 1) / 2;
    run(8);
    // The second-hop map as prepared: PRB p marks the use of p + w or p - w.
    for (int s = 0; s < 64; s++) {
        const NrUlAllocSlot *e = &c->ul_ring.slot[s];
        for (int p = 0; p < n; p++) {
            const int q = bwp->rb_start + p;
            auto used = [&](int k) { return (bool)((e->prb[k >> 6] >> (k & 63)) & 1); };
            const bool want = (p < n - half && used(q + half)) || (p >= half && used(q - half)) ||
                              p == bwp->freq_hopping_offset;
            EXPECT_EQ((bool)((e->second_hop[q >> 6] >> (q & 63)) & 1), want) << s << " " << p;
        }
    }
    // kEqual: PRBs free but the two BWP edges, the second-hop map on the
    // lower half: maps A and C have free runs of the same length.
    enum {
        kAsPrepared,
        kEmpty,
        kFull,
        kEqual
    };
    const struct {
        int map;
        int hopping;
    } cases[] = {{kAsPrepared, 1}, {kEmpty, 1}, {kFull, 0}, {kEqual, 1}};
    int rnti = 0x50;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.map);
        NrUeCtx *u = nullptr;
        run(1, [&](NrCell *) {
            u = add_ue(rnti++, 2, 0);
            // The msg3 slot of the next RAR slot.
            int64_t t = c->cur_slot + 1;
            while (c->harq.slot[t % (20 << c->mu)].msg3_tdra == NR_TDRA_NONE)
                t++;
            const int r = c->harq.slot[t % (20 << c->mu)].msg3_tdra;
            const int64_t m = t + c->harq.pusch_tdra[r].k2 + msg3_delta(c->ul_mu);
            NrUlAllocSlot *e = &c->ul_ring.slot[m % NR_UL_ALLOC_SLOT_COUNT];
            if (k.map == kEmpty || k.map == kFull)
                for (int i = 0; i < NR_PRB_BITMAP_WORDS; i++)
                    e->second_hop[i] = k.map == kFull ? ~UINT64_C(0) : 0;
            if (k.map == kEqual) {
                memset(e->second_hop, 0, sizeof(e->second_hop));
                for (int q = bwp->rb_start; q < bwp->rb_start + n; q++) {
                    const bool edge = q == bwp->rb_start || q == bwp->rb_start + n - 1;
                    e->prb[q >> 6] = (e->prb[q >> 6] & ~(UINT64_C(1) << (q & 63))) |
                                     (uint64_t)edge << (q & 63);
                    if (q < bwp->rb_start + half)
                        e->second_hop[q >> 6] |= UINT64_C(1) << (q & 63);
                }
            }
        });
        ASSERT_NE(u, nullptr);
        run(c->prach.rar_window);
        ASSERT_EQ(u->c.state, UE_STATE_RECV_MSG3);
        const uint32_t g = (uint32_t)u->ra_ul_grant;
        EXPECT_EQ((int)(g >> 26), k.hopping);
        const NrUlDataTransfer *dt = &u->serv_cells[0]->ul_harq[0];
        const int first = dt->rb_alloc.ranges[0].start, len = dt->rb_alloc.n_prb;
        const int w = ceil_log2(n * (n + 1) / 2);
        const int field = (int)((g >> 12) & 0x3fff) & ((1 << w) - 1);
        if (!k.hopping) {
            EXPECT_EQ(dt->second_hop_start, 0);
            continue;
        }
        // N >= 50: two hopping bits, 00 = floor(N / 2).
        EXPECT_EQ(field >> (w - 2), 0);
        int s = -1, l = -1;
        ASSERT_TRUE(riv_decode(field & ((1 << (w - 2)) - 1), n, &s, &l));
        EXPECT_EQ(first, bwp->rb_start + s);
        EXPECT_EQ(len, l);
        const int second = bwp->rb_start + (s + n / 2) % n;
        EXPECT_EQ(dt->second_hop_start, second);
        EXPECT_LE(second + len, bwp->rb_start + n);
        const NrUlAllocSlot *e = &c->ul_ring.slot[dt->rx_slot % NR_UL_ALLOC_SLOT_COUNT];
        for (int q = second; q < second + len; q++)
            EXPECT_TRUE((e->prb[q >> 6] >> (q & 63)) & 1) << q;
    }
}

// The UL ring as prepared: nothing above the carrier is free, the PUCCH
// resources are never free, and the PRACH PRBs are taken exactly in
// the UL slots of the PRACH occasions
// (prach-ConfigurationIndex 159: format B4, every frame, subframe 9, the
// second 30 kHz slot: slot 19 of the frame).
TEST_F(NrRar, UlRingHoldsCarrierEdgeAndPrach)
{
    start("");
    NrCell *c = cell();
    run(3);
    const int first = c->prach.first_rb, width = c->prach.n_rb << c->prach.fdm_idx;
    ASSERT_GT(width, 0);
    int pucch_seen = 0;
    for (int64_t s = c->ul_cur_slot; s < c->ul_cur_slot + 60; s++) {
        const NrUlAllocSlot *e = &c->ul_ring.slot[s % NR_UL_ALLOC_SLOT_COUNT];
        for (int k = c->n_rb_ul; k < 64 * NR_PRB_BITMAP_WORDS; k++)
            ASSERT_TRUE((e->prb[k >> 6] >> (k & 63)) & 1) << s << " " << k;
        int taken = 0;
        for (int k = first; k < first + width; k++)
            taken += (int)((e->prb[k >> 6] >> (k & 63)) & 1);
        if (s % 20 == 19) {
            EXPECT_EQ(taken, width) << s;
        } else if (s % 5 == 4) {
            EXPECT_EQ(taken, 0) << s;
        }
        // The PRBs of the PUCCH resources of the initial UL BWP, in every
        // U slot they recur, unless they lie in the slot's SRS symbols.
        const NrPucchPool *pool = &c->pucch_pool[0];
        const int srs = c->srs.symbols[s % (20 << c->ul_mu)];
        for (int i = 0; i < pool->n_rsc; i++) {
            const NrPucchRsc *r = &pool->rsc[i];
            if (s % 5 != 4 || !r->allocated || r->period <= 0 ||
                (s - r->slot_offset) % r->period != 0 || r->start_symb >= 14 - srs)
                continue;
            for (int h = 0; h < (r->hopping ? 2 : 1); h++)
                for (int k = r->prb[h]; k < r->prb[h] + (r->n_prb ? r->n_prb : 1); k++)
                    EXPECT_TRUE((e->prb[k >> 6] >> (k & 63)) & 1) << s << " " << k;
            pucch_seen++;
        }
    }
    EXPECT_GT(pucch_seen, 0);
}

// What the data hook of the RAR saw and does.
struct HookSeen {
    int calls = 0, id = -1, max_len = 0, msgb = -1, rnti = -1, cell_id = -1;
    bool oversize = false; ///< answer with a length above the maximum
};
HookSeen hook_seen;

int
rar_modify(TvkHookCtx *, TvkHookPoint *p)
{
    HookSeen &h = hook_seen;
    h.calls++;
    h.id = p->id;
    h.max_len = p->max_len;
    h.msgb = p->info[0];
    uint16_t v;
    memcpy(&v, p->info + 8, 2);
    h.rnti = v;
    memcpy(&v, p->info + 6, 2);
    h.cell_id = v;
    if (h.oversize) {
        p->data_len = p->max_len + 1;
        return 0;
    }
    // A copy with one more byte (padding), the RAPID of the first RAR set
    // to 63.
    if (p->copy(p, p->data_len + 1) == 0)
        p->data[0] = (uint8_t)((p->data[0] & 0xc0) | 63);
    return 0;
}

// The RAR PDU goes through the modify hook of the data-hook plug-in
// (identifier 11, with the RA-RNTI and the cell, at most the PDSCH's
// capacity); a replacement within that maximum goes out, a longer one is
// refused and the PDU goes out as built.
TEST_F(NrRar, DataHookReplacesThePduWithinItsMaximum)
{
    start("");
    NrCell *c = cell();
    TvkHookCtx *hook = tvk_hook_ctx_new(nullptr);
    ASSERT_NE(hook, nullptr);
    hook->modify = rar_modify;
    enb->data_hook = hook;
    run(8);
    for (bool oversize : {false, true}) {
        SCOPED_TRACE(oversize);
        hook_seen = HookSeen{};
        hook_seen.oversize = oversize;
        rars.clear();
        run(1, [&](NrCell *) { add_ue(oversize ? 0x61 : 0x60, 9, 0); });
        run(c->prach.rar_window);
        ASSERT_EQ(rars.size(), 1u);
        EXPECT_EQ(hook_seen.calls, 1);
        EXPECT_EQ(hook_seen.id, TVK_HOOK_NR_BCCH);
        EXPECT_EQ(hook_seen.msgb, 0);
        EXPECT_EQ(hook_seen.rnti, rars[0].rnti);
        EXPECT_EQ(hook_seen.cell_id, 1);
        EXPECT_GE(hook_seen.max_len, 9);
        ASSERT_GE(rars[0].tb.size(), 9u);
        EXPECT_EQ(rars[0].tb[0] & 0x3f, oversize ? 9 : 63);
    }
    enb->data_hook = nullptr;
    tvk_hook_ctx_free(hook);
}

// A long preamble keeps its PRBs taken in every UL slot it lasts: NR
// format 1 (3 ms) of an FDD cell at 15 kHz, in every frame.
TEST_F(NrRar, LongPrachTakesItsPrbsInEverySlotItLasts)
{
    int index = -1;
    for (int i = 0; i < nr_prach_config_fr1_paired_len && index < 0; i++)
        if (nr_prach_config_fr1_paired[i].format == PRACH_FMT_3 &&
            nr_prach_config_fr1_paired[i].x == 1)
            index = i;
    ASSERT_GE(index, 0);
    const uint64_t mask = nr_prach_config_fr1_paired[index].mask;
    build("{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
          " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_period: 10, n_id_cell: 3, dmrs_type_a_pos: 3, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
          nr_cell_test::nr_test_pdcch +
          ", root_sequence_index: 1, prach: {prach_config_index: " + std::to_string(index) +
          ", " NR_TEST_PRACH_KEYS "}, cipher_algo_pref: [], integ_algo_pref: [], sr_period: 10,"
          " drb_config: []}");
    ASSERT_FALSE(HasFatalFailure());
    NrCell *c = cell();
    ASSERT_EQ(c->prach.duration_slots, 3);
    run(3);
    const int first = c->prach.first_rb, width = c->prach.n_rb << c->prach.fdm_idx;
    for (int64_t s = c->ul_cur_slot; s < c->ul_cur_slot + 60; s++) {
        const NrUlAllocSlot *e = &c->ul_ring.slot[s % NR_UL_ALLOC_SLOT_COUNT];
        bool want = false;
        for (int d = 0; d < 3; d++)
            want |= (mask >> ((s - d) % 10)) & 1;
        int taken = 0;
        for (int k = first; k < first + width; k++)
            taken += (int)((e->prb[k >> 6] >> (k & 63)) & 1);
        EXPECT_EQ(taken, want ? width : 0) << s;
    }
}

// UL schedule entries: one entry per carrier and slot index carries every
// mark of the slot; released, it leaves the cell's list and the index.
TEST_F(NrRar, UlScheduleEntryMarksAndRelease)
{
    start("");
    NrCell *c = cell();
    NrUeCtx *ue = nr_ue_alloc1(c, -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    NrUeUlCarrier *ul = &ue->serv_cells[0]->ul;
    NrUlDataTransfer *dt = &ue->serv_cells[0]->ul_harq[0];
    const int S = c->ul_sched_slots_size;
    ASSERT_EQ(S % NR_UL_ALLOC_SLOT_COUNT, 0);
    ASSERT_EQ(c->ul_slots_per_cycle % S, 0);
    const int64_t slot = 3 * S + 17;
    NrUeUlSched *p = nr_ue_mark_ul_sched(ul, slot, dt, NR_UL_SCHED_PUSCH);
    NrUeUlSched *q = nr_ue_mark_ul_sched(ul, slot, nullptr, NR_UL_SCHED_SRS);
    EXPECT_EQ(p, q);
    EXPECT_EQ(p->pusch, 1);
    EXPECT_EQ(p->srs_ap, 1); // the slot's aperiodic SRS; `srs` is the periodic mark
    EXPECT_EQ(p->srs, 0);
    EXPECT_EQ(p->pusch_dt, dt);
    EXPECT_EQ(ul->sched_index[17], p - ul->sched);
    ListHead *h = nr_ul_sched_list(c, slot);
    EXPECT_EQ(h, nr_ul_sched_list(c, 17));
    EXPECT_EQ(list_count(h), 1u);
    // Another slot index, another entry.
    NrUeUlSched *o = nr_ue_mark_ul_sched(ul, slot + 1, nullptr, NR_UL_SCHED_PUCCH);
    EXPECT_NE(o, p);
    EXPECT_EQ(o->pucch, 1);
    nr_ue_free_ul_sched(p, 17);
    EXPECT_TRUE(list_empty(h));
    EXPECT_EQ(ul->sched_index[17], -1);
    EXPECT_EQ(p->in_use, 0);
    nr_ue_free_ul_carrier_sched(ul);
    EXPECT_TRUE(list_empty(nr_ul_sched_list(c, slot + 1)));
    nr_ue_free(ue);
}

// Repetition slots of a PUSCH in the DDDSU pattern: a full-slot PUSCH
// repeats in the U slots only, one in the last 2 symbols also in the S
// slots; without strictness only the offsets below the count are tried.
TEST_F(NrRar, RepetitionSlotsSkipSlotsWithoutUlSymbols)
{
    start("");
    const NrCell *c = cell();
    const struct {
        int start_symb, count, strict;
        std::vector<int> offsets;
    } cases[] = {
            {0, 4, 1, {5, 10, 15}},
            {12, 4, 1, {4, 5, 9}},
            {0, 4, 0, {}},
            {12, 6, 0, {4, 5}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.start_symb * 100 + k.count * 10 + k.strict);
        int offs[NR_UL_REP_MAX];
        // UL slot 44 is the U slot of a period, in a frame without SSB slots
        // near it (the SSB lies in the DL slots 0 and 1 of a frame).
        const int n = nr_ul_rep_offsets(c, 0, offs, 44, k.start_symb, k.count, k.strict);
        ASSERT_EQ(n, (int)k.offsets.size() + 1);
        for (size_t i = 0; i < k.offsets.size(); i++)
            EXPECT_EQ(offs[i], k.offsets[i]);
    }
}
