// Decoded PUSCHs of an NR cell, handed in as the demodulator returns them
// (a kind-7 result list through nr_handle_rx_event()) to an in-process
// standalone cell: msg3 MAC PDUs built here from TS 38.321 6.1.2 (a CCCH
// SDU of 48 bits, LCID 52, carrying an RRCSetupRequest of the project's
// encoder, which tshark's mac-nr dissector reads back; a C-RNTI MAC CE,
// LCID 58, with a short BSR, LCID 61) reach the RRC or resume the known
// UE; failed msg3s wait for their retransmission until msg3_max_harq_tx;
// repetitions are logged one by one and handled once; the HARQ outcome of
// a connected UE's grants; the `pusch_fer` error simulation. End to end:
// the msg3 grant of the cell's random-access response, the PUSCH the cell
// prepares for it, sent by the test UE of the demodulator's checks (TS
// 38.211 6.3.1, 6.4.1.1) and decoded by the demodulator's PUSCH receiver,
// delivers its RRCSetupRequest to the RRC.
#include "enb/nr_mac/nr_pusch_rx.h"

#include "../../libltephy/nr_dec/nr_pusch_tx.h"
#include "../nr_cell/nr_cell_fixture.h"
#include "nr_mac_pcap.h"
#include "test_util.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/hook/hook_host.h"
#include "common/log.h"
#include "enb/engine/engine.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_opts.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"
#include "libcutils/stack.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_tb.h"
#include "libltephy/nr_ul_rx.h"
#include "libltephy/phy_lib.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

using nr_mac_pcap::have_tshark;

// TS 38.321 6.1.2: a subheader R/R/LCID for the fixed-size UL subPDUs.
constexpr uint8_t kLcidCcch48 = 52; // CCCH of 48 bits (UL-CCCH of TS 38.331)
constexpr uint8_t kLcidCrnti = 58;  // C-RNTI MAC CE
constexpr uint8_t kLcidShortBsr = 61;
constexpr uint8_t kLcidPadding = 63;
constexpr int kTbLen = 11;

// A UL MAC PDU of kTbLen bytes: @p subpdus, then padding.
std::vector<uint8_t>
mac_pdu(std::vector<uint8_t> subpdus)
{
    if ((int)subpdus.size() < kTbLen)
        subpdus.push_back(kLcidPadding);
    subpdus.resize(kTbLen, 0);
    return subpdus;
}

std::vector<uint8_t>
setup_request()
{
    const std::string text = "{ message c1: rrcSetupRequest: { rrcSetupRequest { ue-Identity"
                             " randomValue: '001010101011110000110011010101010100101'B,"
                             " establishmentCause mo-Data, spare '0'B } } }";
    void *v = nullptr;
    ASN1Error err = {};
    EXPECT_GE(
            asn1_gser_decode(&v, asn1_type_nr_rrc_UL_CCCH_Message, text.c_str(), text.size(), &err),
            0)
            << err.message;
    uint8_t *buf = nullptr;
    const int64_t n = v ? asn1_uper_encode(&buf, asn1_type_nr_rrc_UL_CCCH_Message, v) : -1;
    if (v)
        asn1_free_value(asn1_type_nr_rrc_UL_CCCH_Message, v);
    EXPECT_EQ(n, 6);
    std::vector<uint8_t> out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

size_t
count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The log of a test, in memory.
struct MemLog {
    MemLog()
    {
        log = lte_log_new(0);
        f = open_memstream(&buf, &size);
        log->file = f;
        for (int l : {LOG_LAYER_PHY, LOG_LAYER_MAC, LOG_LAYER_RRC})
            lte_log_set_level(log, l, LOG_LEVEL_DEBUG);
    }
    ~MemLog()
    {
        log->file = nullptr;
        fclose(f);
        free(buf);
        lte_log_free(log);
    }
    MemLog(const MemLog &) = delete;
    MemLog &operator=(const MemLog &) = delete;
    std::string text()
    {
        fflush(f);
        return std::string(buf, size).substr(mark);
    }
    void clear()
    {
        fflush(f);
        mark = size;
    }
    LogCtx *log = nullptr;
    FILE *f = nullptr;
    char *buf = nullptr;
    size_t size = 0;
    size_t mark = 0;
};

// MAC PDUs the data hook saw (point 12).
struct MacSeen {
    std::vector<uint8_t> pdu;
    uint16_t rnti = 0;
    int count = 0;
} g_mac;

int
mac_observe(TvkHookCtx *, TvkHookPoint *p)
{
    if (p->id != TVK_HOOK_NR_MAC)
        return 0;
    g_mac.count++;
    g_mac.pdu.assign(p->data, p->data + p->data_len);
    memcpy(&g_mac.rnti, &p->info[4], 2);
    return 0;
}

class NrPuschDecoded : public NrCellEnb
{
  protected:
    // The physical layer's tables (LDPC, sequences) for the receiver.
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
    void TearDown() override
    {
        if (enb && enb->data_hook) {
            tvk_hook_ctx_free(enb->data_hook);
            enb->data_hook = nullptr;
        }
        if (enb)
            cell()->cell_common.log = saved_log;
        NrCellEnb::TearDown();
    }
    void start()
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        saved_log = cell()->cell_common.log;
        cell()->cell_common.log = mlog.log;
        ASSERT_EQ(cell()->sa, 1);
        // The UL slot being received.
        cell()->ul_cur_slot = 1234;
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    void ue_options(const std::string &obj)
    {
        JSONParseContext *pc = json_parse_ctx_new(1);
        JSONValue *v = json_parse(pc, obj.c_str(), "opts.cfg", 1, 1);
        ASSERT_NE(v, nullptr) << obj;
        EXPECT_EQ(nr_parse_ue_options(cell(), v), 0) << json_get_error(v);
        json_free(v);
        json_parse_ctx_free(pc);
    }
    // A UE in @p state; in UE_STATE_RECV_MSG3 its UL HARQ process 0 waits
    // for msg3 as the random-access response leaves it.
    NrUeCtx *new_ue(int state)
    {
        NrUeCtx *u = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        u->c.log = mlog.log;
        enb_set_ue_state(&u->c, state);
        if (state == UE_STATE_RECV_MSG3)
            arm(u, 1);
        return u;
    }
    NrUeServCell *pcell(NrUeCtx *u)
    {
        return u->serv_cells[0];
    }
    NrUlDataTransfer *proc(NrUeCtx *u)
    {
        return &pcell(u)->ul_harq[0];
    }
    // Process 0 of @p u waits for a PUSCH of @p n_rep repetitions in the
    // current UL slot, transmission @p n_tx.
    void arm(NrUeCtx *u, int n_rep, int n_tx = 1)
    {
        NrUlDataTransfer *dt = proc(u);
        dt->state = UL_DT_WAIT_RX;
        dt->rx_slot = (int32_t)cell()->ul_cur_slot;
        dt->n_rep = dt->n_rep_for_decode = (uint8_t)n_rep;
        dt->cur_rep = 0;
        dt->tb_len = kTbLen;
        dt->mod = 1;
        dt->code_rate = 379;
        dt->n_tx = n_tx;
        dt->start_symb = 0;
        dt->n_symb = 14;
        dt->serv_ul = pcell(u)->pusch_ul->cur_ul_bwp;
        dt->msg3 = u->c.state == UE_STATE_RECV_MSG3;
    }
    // The record of repetition @p rep of process 0 of @p u as the
    // demodulator returns it: CRC @p crc (0 failed, 1 OK, 2 duplicate),
    // the TB @p tb.
    NrPuschDesc desc(NrUeCtx *u, int crc, const std::vector<uint8_t> &tb, int rep = 1,
                     float snr = 20)
    {
        NrUlDataTransfer *dt = proc(u);
        NrPuschDesc d;
        memset(&d, 0, sizeof(d));
        const NrRbRange r = {10, 4};
        d.rb_alloc = static_cast<NrRbRange *>(tvk_memdup(&r, sizeof(r)));
        d.n_ranges = 1;
        d.n_prb = 4;
        d.start_symb = dt->start_symb;
        d.n_symb = dt->n_symb;
        d.n_codeword = 1;
        d.n_layer = 1;
        d.cw[0].tb_len = (int32_t)tb.size();
        d.cw[0].mod = 1;
        if (!tb.empty()) {
            d.cw[0].data = static_cast<uint8_t *>(tvk_mallocz(tb.size() + 3));
            memcpy(d.cw[0].data, tb.data(), tb.size());
        }
        d.cw[0].dec_status = (uint8_t)crc;
        d.snr_db = snr;
        d.signal_db = -90;
        NrPuschState *st = tvk_new<NrPuschState>();
        st->uldt.dt = dt;
        list_add_tail(&st->uldt.link, &pcell(u)->ul_harq_refs);
        st->cg_sdt_idx = -1;
        st->rep = (uint8_t)rep;
        st->uci_slot = cell()->ul_cur_slot;
        d.owner_ref = st;
        return d;
    }
    // One kind-7 result list.
    void deliver(std::vector<NrPuschDesc> list)
    {
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PUSCH;
        p.count = (int32_t)list.size();
        p.ptr = tvk_memdup(list.data(), sizeof(NrPuschDesc) * list.size());
        nr_handle_rx_event(cell(), &p, 0);
    }
    bool alive(uint16_t rnti)
    {
        return cell_find_ue_by_rnti(&cell()->cell_common, rnti) != nullptr;
    }

    MemLog mlog;
    LogCtx *saved_log = nullptr;
};

} // namespace

// The msg3 MAC PDU of these checks as tshark's mac-nr dissector reads it:
// one subPDU of LCID 52, CCCH of 48 bits, whose UL-CCCH message is the
// RRCSetupRequest, then padding.
TEST_F(NrPuschDecoded, Msg3PduAsTsharkReadsIt)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark is missing");
    std::vector<uint8_t> sub = {kLcidCcch48};
    const std::vector<uint8_t> sdu = setup_request();
    sub.insert(sub.end(), sdu.begin(), sdu.end());
    const std::string view = nr_mac_pcap::tshark_view(mac_pdu(sub), 0x4601, 0);
    EXPECT_NE(view.find("LCID: CCCH (48 bits) (0x34)"), std::string::npos) << view;
    EXPECT_NE(view.find("c1: rrcSetupRequest (0)"), std::string::npos) << view;
    EXPECT_NE(view.find("establishmentCause: mo-Data"), std::string::npos) << view;
    EXPECT_NE(view.find("LCID: Padding (0x3f)"), std::string::npos) << view;
    EXPECT_EQ(view.find("Malformed"), std::string::npos) << view;
}

// A msg3 with the CCCH SDU of an RRCSetupRequest reaches the RRC, which takes the UE's
// contention-resolution identity from it and answers (RRCReject here: the
// cell has no NG association); the process is free, the PDU was shown to
// the data hook with the UE's RNTI and the PHY log has its line. A CCCH the
// RRC does not take (a system-information request gets no answer) leaves
// the UE waiting for msg3: it is freed.
TEST_F(NrPuschDecoded, Msg3CcchReachesRrc)
{
    start();
    enb->data_hook = tvk_hook_ctx_new(nullptr);
    enb->data_hook->observe = mac_observe;
    const std::vector<uint8_t> sdu = setup_request();
    ASSERT_EQ(sdu.size(), 6u);
    std::vector<uint8_t> sub = {kLcidCcch48};
    sub.insert(sub.end(), sdu.begin(), sdu.end());
    const std::vector<uint8_t> pdu = mac_pdu(sub);

    NrUeCtx *u = new_ue(UE_STATE_RECV_MSG3);
    ASSERT_NE(u, nullptr);
    g_mac = MacSeen();
    deliver({desc(u, 1, pdu)});
    EXPECT_EQ(memcmp(u->ue_cri, sdu.data(), 6), 0);
    EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
    EXPECT_NE(mlog.text().find("RRC setup request"), std::string::npos) << mlog.text();
    EXPECT_EQ(proc(u)->state, (uint32_t)UL_DT_NONE);
    EXPECT_EQ(pcell(u)->ul_crc_ok, 1);
    EXPECT_EQ(pcell(u)->ul_rx_bytes, kTbLen);
    EXPECT_EQ(cell()->pusch_crc_ok, 1);
    EXPECT_EQ(g_mac.count, 1);
    EXPECT_EQ(g_mac.pdu, pdu);
    EXPECT_EQ(g_mac.rnti, u->c.rnti);
    EXPECT_NE(mlog.text().find(" CW0: tb_len=11 mod=2 rv_idx=0 cr=0.19 retx=0 crc=OK"),
              std::string::npos)
            << mlog.text();

    // rrcSystemInfoRequest (TS 38.331: requested-SI-List, spare): no answer.
    const std::string si = "{ message c1: rrcSystemInfoRequest: { criticalExtensions"
                           " rrcSystemInfoRequest: { requested-SI-List '01000000000000000000000000"
                           "000000'B, spare '000000000000'B } } }";
    void *v = nullptr;
    ASN1Error err = {};
    ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_UL_CCCH_Message, si.c_str(), si.size(), &err),
              0)
            << err.message;
    uint8_t *enc = nullptr;
    const int64_t n = asn1_uper_encode(&enc, asn1_type_nr_rrc_UL_CCCH_Message, v);
    asn1_free_value(asn1_type_nr_rrc_UL_CCCH_Message, v);
    ASSERT_EQ(n, 6);
    sub = {kLcidCcch48};
    sub.insert(sub.end(), enc, enc + n);
    asn1_free(enc);
    NrUeCtx *w = new_ue(UE_STATE_RECV_MSG3);
    ASSERT_NE(w, nullptr);
    const uint16_t w_rnti = w->c.rnti;
    deliver({desc(w, 1, mac_pdu(sub))});
    EXPECT_FALSE(alive(w_rnti));
    EXPECT_TRUE(alive(u->c.rnti));
}

// A msg3 whose first subPDU is the C-RNTI MAC CE: ignored while
// mac_crnti_ce_ignore_count lasts, refused for an RNTI of no UE or of a UE
// that is not connected or stopped, else the known UE resumes with the
// access (connected, owed an UL grant, its reported buffer from the short
// BSR behind the CE: index 5 of TS 38.321 Table 6.1.3.1-1 is at most 38
// bytes). The temporary UE of the access goes in every case.
TEST_F(NrPuschDecoded, Msg3CrntiMacCe)
{
    start();
    struct Case {
        const char *name;
        int ignore_count; // mac_crnti_ce_ignore_count before the msg3
        int known_state;  // state of the UE the CE names, -1: an unused RNTI
        const char *text; // after "mac_crnti=0x%04x: "
        bool resumed;
    } cases[] = {
            {"ignored", 1, UE_STATE_CONNECTED, "ignored due to mac_crnti_ce_ignore_count parameter",
             false},
            {"no UE", 0, -1, "UE not found", false},
            {"UE in setup", 0, UE_STATE_CONN_SETUP, "UE not found", false},
            {"connected", 0, UE_STATE_CONNECTED, "resuming connection of ue_id=0x", true},
            {"stopped", 0, UE_STATE_STOPPED, "resuming connection of ue_id=0x", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ue_options("{mac_crnti_ce_ignore_count: " + std::to_string(k.ignore_count) + "}");
        NrUeCtx *known = k.known_state >= 0 ? new_ue(k.known_state) : nullptr;
        const int crnti = known ? known->c.rnti : 0xfff0;
        if (known) {
            known->ul_req_state = 0;
            known->ul_buffer_total = 0;
        }
        NrUeCtx *t = new_ue(UE_STATE_RECV_MSG3);
        ASSERT_NE(t, nullptr);
        const uint16_t t_rnti = t->c.rnti;
        mlog.clear();
        deliver({desc(t, 1,
                      mac_pdu({kLcidCrnti, (uint8_t)(crnti >> 8), (uint8_t)crnti, kLcidShortBsr,
                               (uint8_t)(1 << 5 | 5)}))});
        char line[96];
        snprintf(line, sizeof(line), "mac_crnti=0x%04x: %s", crnti, k.text);
        EXPECT_NE(mlog.text().find(line), std::string::npos) << mlog.text();
        EXPECT_FALSE(alive(t_rnti));
        EXPECT_EQ(cell()->ue_opts.mac_crnti_ce_ignore_count, 0);
        if (known) {
            EXPECT_EQ(known->c.state, k.resumed ? UE_STATE_CONNECTED : k.known_state);
            EXPECT_EQ(known->ul_req_state >= 1, k.resumed);
            EXPECT_EQ(known->ul_buffer_total, k.resumed ? 38 : 0);
            nr_ue_free(known);
        }
    }
}

// A msg3 that fails waits for its retransmission (the outer loop steps
// down once, on the first transmission) until its msg3_max_harq_tx-th
// transmission (5 in the test cell) fails: given up, the UE goes; one that
// holds a dedicated preamble stays, stopped, without its preamble. A
// record still pending for a UE freed before it is only released.
TEST_F(NrPuschDecoded, Msg3RetransmittedUntilLimit)
{
    start();
    ASSERT_EQ(cell()->mac.msg3_max_harq_tx, 5);
    for (const bool dedicated : {false, true}) {
        SCOPED_TRACE(dedicated ? "dedicated preamble" : "contention-based");
        NrUeCtx *u = new_ue(UE_STATE_RECV_MSG3);
        ASSERT_NE(u, nullptr);
        const uint16_t rnti = u->c.rnti;
        if (dedicated)
            u->ra_cf_preamble = 60;
        const int64_t fail0 = cell()->pusch_crc_fail, given0 = cell()->pusch_given_up;
        const float step = cell()->pusch.snr_adapt_retx;
        for (int tx = 1; tx <= 4; tx++) {
            arm(u, 1, tx);
            deliver({desc(u, 0, mac_pdu({}))});
            ASSERT_TRUE(alive(rnti));
            EXPECT_EQ(proc(u)->state, (uint32_t)UL_DT_WAIT_RETX) << tx;
            EXPECT_FLOAT_EQ(proc(u)->serv_ul->snr_adapt, -step) << tx;
            // Waiting for its retransmission, the context is removed once
            // the UE's contention-resolution timer would have run out.
            ASSERT_TRUE(lte_timer_is_active(&u->c.removal_timer)) << tx;
            EXPECT_EQ(u->c.removal_timer.expiry, enb->tti + cell()->prach.cr_timer) << tx;
        }
        EXPECT_EQ(cell()->pusch_given_up, given0);
        arm(u, 1, 5);
        std::vector<NrPuschDesc> list = {desc(u, 0, mac_pdu({}))};
        // A record behind it in the same list that still names the freed
        // UE's process.
        if (!dedicated)
            list.push_back(desc(u, 1, mac_pdu({})));
        deliver(list);
        EXPECT_EQ(cell()->pusch_crc_fail, fail0 + 5);
        EXPECT_EQ(cell()->pusch_given_up, given0 + 1);
        EXPECT_EQ(alive(rnti), dedicated);
        if (dedicated) {
            EXPECT_EQ(u->c.state, UE_STATE_STOPPED);
            EXPECT_EQ(u->ra_cf_preamble, 0);
            EXPECT_EQ(proc(u)->state, (uint32_t)UL_DT_NONE);
            nr_ue_free(u);
        }
    }
}

// A PUSCH of 4 repetitions, decoded after the 4th: each repetition has its
// line (" rep=0" .. " rep=3"), the transport block is handled once.
TEST_F(NrPuschDecoded, RepetitionsLoggedEachHandledOnce)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    arm(u, 4);
    proc(u)->cur_rep = 4; // all four prepared
    for (int rep = 1; rep <= 4; rep++) {
        deliver({desc(u, rep == 4 ? 1 : 0, mac_pdu({}), rep)});
        EXPECT_EQ(proc(u)->state, rep < 4 ? (uint32_t)UL_DT_WAIT_RX : (uint32_t)UL_DT_NONE);
        EXPECT_EQ(pcell(u)->ul_crc_ok + pcell(u)->ul_crc_fail, rep < 4 ? 0 : 1);
    }
    const std::string text = mlog.text();
    for (int r = 0; r < 4; r++)
        EXPECT_EQ(count_of(text, " rep=" + std::to_string(r) + "\n"), 1u) << text;
    EXPECT_EQ(count_of(text, " CW0: "), 1u) << text;
    EXPECT_EQ(count_of(text, " n_rep=4"), 1u) << text;
    EXPECT_EQ(pcell(u)->ul_crc_ok, 1);
    nr_ue_free(u);
}

// HARQ-ACK of PUCCHs multiplexed on a PUSCH of 4 repetitions, each in the
// slot of its own repetition: the bits of a repetition before the last
// reach the DL process of that slot's HARQ-ACK frame (neither lost nor
// left for DTX), those of the last repetition that of the last slot.
TEST_F(NrPuschDecoded, HarqAckOnEveryRepetition)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    arm(u, 4);
    proc(u)->cur_rep = 4;
    const int64_t first = cell()->ul_cur_slot;
    // DL process h reported in the frame of UL slot @p slot.
    auto sent = [&](int h, int64_t slot) {
        NrDlDataTransfer *dl = &pcell(u)->dl_harq[h];
        dl->state = DL_DT_WAIT_ACK;
        dl->n_cw = 1;
        dl->cw[0].tb_len = 100;
        dl->cw[0].tb = static_cast<uint8_t *>(tvk_ref_alloc(100));
        NrAnSlotFrame *f = nr_ue_ansf_of_slot(u, slot);
        NrAnOccasion *o = &f->occ[f->pdcch_mon_count++];
        for (int8_t &x : o->dl_harq)
            x = -1;
        o->n_pdsch = 1;
        o->dl_harq[0] = (int8_t)h;
        return dl;
    };
    NrDlDataTransfer *on2 = sent(1, first + 1), *on4 = sent(2, first + 3);
    for (int rep = 1; rep <= 4; rep++) {
        NrPuschDesc d = desc(u, rep == 4 ? 1 : 0, mac_pdu({}), rep);
        static_cast<NrPuschState *>(d.owner_ref)->uci_slot = first + rep - 1;
        if (rep == 2 || rep == 4) {
            d.n_ack_bits = 1;
            d.ack_bits = static_cast<uint8_t *>(tvk_malloc(1));
            d.ack_bits[0] = 1;
        }
        deliver({d});
        EXPECT_EQ(on2->state, rep < 2 ? (uint32_t)DL_DT_WAIT_ACK : (uint32_t)DL_DT_FREE) << rep;
    }
    EXPECT_EQ(on4->state, (uint32_t)DL_DT_FREE);
    EXPECT_EQ(pcell(u)->dl_ack, 2);
    EXPECT_EQ(pcell(u)->dl_nack, 0);
    const int m = u->ue_an_alloc_idx_count;
    EXPECT_EQ(nr_ue_get_ansf(u, (int)((first + 1) % m)), nullptr);
    EXPECT_EQ(nr_ue_get_ansf(u, (int)((first + 3) % m)), nullptr);
    EXPECT_EQ(proc(u)->state, (uint32_t)UL_DT_NONE);
    nr_ue_free(u);
}

// The CRC text of a failed PUSCH: "FAIL" with a transport block, "OK"
// without (a UCI-only PUSCH has no block to acknowledge or retransmit: the
// process is free and nothing counts as failed).
TEST_F(NrPuschDecoded, FailedPuschOfLengthZeroPrintsCrcOk)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    struct Case {
        int tb_len;
        const char *crc;
        uint32_t state_after;
        int64_t failures;
    } cases[] = {{0, "crc=OK", UL_DT_NONE, 0}, {kTbLen, "crc=FAIL", UL_DT_WAIT_RETX, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.tb_len);
        arm(u, 1);
        const int64_t fail0 = pcell(u)->ul_crc_fail;
        mlog.clear();
        deliver({desc(u, 0, k.tb_len ? mac_pdu({}) : std::vector<uint8_t>())});
        char cw[64];
        snprintf(cw, sizeof(cw), " CW0: tb_len=%d mod=2 ", k.tb_len);
        EXPECT_NE(mlog.text().find(cw), std::string::npos) << mlog.text();
        EXPECT_NE(mlog.text().find(k.crc), std::string::npos) << mlog.text();
        EXPECT_EQ(proc(u)->state, k.state_after);
        EXPECT_EQ(pcell(u)->ul_crc_fail - fail0, k.failures);
    }
    nr_ue_free(u);
}

// The grants of a connected UE: a failure waits for its retransmission
// (low-SNR flag below the BWP's DTX threshold) until the
// ul_max_harq_tx-th transmission (5), which is given up and counts towards
// the consecutive failures of the PCell, which a block received resets; a
// process without retransmission is freed; a duplicate frees the process.
// The outer loop moves up by ul_snr_adapt_fer x ul_snr_adapt_retx on a
// first transmission received, down by ul_snr_adapt_retx on a failed one.
TEST_F(NrPuschDecoded, ConnectedUeGrantOutcome)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    const float thr = pcell(u)->pusch_ul->cur_ul_bwp->ul_bwp->dtx_snr_threshold;
    const float up = 0.1f * 0.3f, down = 0.3f;
    struct Case {
        const char *name;
        int n_tx, crc;
        bool retx_disabled;
        float snr_from_thr; // SNR relative to the DTX threshold
        uint32_t state_after;
        int low_snr;
        int consecutive_after; // from 2
        int64_t given_up;
        float adapt; // outer-loop change
    } cases[] = {
            {"first failure", 1, 0, false, 5, UL_DT_WAIT_RETX, 0, 2, 0, -down},
            {"low SNR", 2, 0, false, -1, UL_DT_WAIT_RETX, 1, 2, 0, 0},
            {"last transmission", 5, 0, false, 5, UL_DT_NONE, 0, 3, 1, 0},
            {"no retransmission", 1, 0, true, 5, UL_DT_NONE, 0, 2, 0, -down},
            {"received", 1, 1, false, 5, UL_DT_NONE, 0, 0, 0, up},
            {"retransmission received", 3, 1, false, 5, UL_DT_NONE, 0, 0, 0, 0},
            {"duplicate", 2, 2, false, 5, UL_DT_NONE, 0, 2, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        arm(u, 1, k.n_tx);
        proc(u)->retx_disabled = k.retx_disabled;
        u->ul_consecutive_fail = 2;
        NrUeUlBwp *b = proc(u)->serv_ul;
        b->snr_adapt = 0;
        const int64_t given0 = pcell(u)->ul_given_up;
        deliver({desc(u, k.crc, mac_pdu({}), 1, thr + k.snr_from_thr)});
        EXPECT_EQ(proc(u)->state, k.state_after);
        if (k.state_after == UL_DT_WAIT_RETX) {
            EXPECT_EQ(proc(u)->low_snr, k.low_snr);
        }
        EXPECT_EQ(u->ul_consecutive_fail, k.consecutive_after);
        EXPECT_EQ(pcell(u)->ul_given_up - given0, k.given_up);
        EXPECT_FLOAT_EQ(b->snr_adapt, k.adapt);
        proc(u)->retx_disabled = 0;
    }
    nr_ue_free(u);
}

// `pusch_fer` 1.0 fails every PUSCH decoded; with 0 the PUSCHs of the
// test-mode "pusch" UE all count as received (those the demodulator failed
// too) unless the slot event marked the slot.
TEST_F(NrPuschDecoded, PuschFerSimulation)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    ue_options("{pusch_fer: 1.0}");
    for (int i = 0; i < 20; i++) {
        arm(u, 1);
        deliver({desc(u, 1, mac_pdu({}))});
        EXPECT_EQ(proc(u)->state, (uint32_t)UL_DT_WAIT_RETX);
    }
    EXPECT_EQ(pcell(u)->ul_crc_fail, 20);
    EXPECT_EQ(pcell(u)->ul_crc_ok, 0);

    ue_options("{pusch_fer: 0}");
    cell()->test_mode.type = NR_TEST_MODE_PUSCH;
    cell()->test_mode.rnti = u->c.rnti;
    for (int i = 0; i < 20; i++) {
        arm(u, 1);
        deliver({desc(u, i % 2, mac_pdu({}))});
    }
    EXPECT_EQ(pcell(u)->ul_crc_ok, 20);
    cell()->rx_slot_skipped = 1;
    arm(u, 1);
    deliver({desc(u, 1, mac_pdu({}))});
    EXPECT_EQ(pcell(u)->ul_crc_ok, 20);
    EXPECT_EQ(pcell(u)->ul_crc_fail, 21);
    cell()->test_mode.type = NR_TEST_MODE_NONE;
    nr_ue_free(u);
}

// The msg3 of a random access on air: the UE waits for its response, the
// cell sends it and prepares the reception of the msg3 its grant asks for;
// the test UE transmits that PUSCH (its TB: the CCCH SDU of an
// RRCSetupRequest behind its LCID 52 subheader, then padding, LDPC-encoded)
// through a flat channel; the demodulator's PUSCH receiver decodes it in
// the cell's own descriptor, which goes back as the kind-7 result of the
// slot: the RRC gets the request.
TEST_F(NrPuschDecoded, Msg3OnAirReachesRrc)
{
    start();
    NrCell *c = cell();
    NrUeCtx *u = nr_ue_alloc1(c, -1, nullptr, 0, 0);
    ASSERT_NE(u, nullptr);
    u->c.log = mlog.log;
    const uint16_t rnti = u->c.rnti;
    NrUlDataTransfer *dt = proc(u);
    // As the PRACH handling leaves it: its response window from the next
    // slot.
    bool waiting = false;
    int step = 0;
    NrPuschDesc got;
    bool have = false;
    const int uspf = 10 << c->ul_mu;
    RfPort *port = c->cell_common.rf_port;
    for (; step < 200 && !(have && c->ul_cur_slot == dt->rx_slot); step++) {
        const int ul = 5 * uspf + step;
        nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(step + 1) * 23040);
        nr_cell_slot_start(c);
        if (!waiting) {
            u->ra_rnti = 1;
            u->ra_rapid = 7;
            u->ra_ta = 3;
            u->ra_ssb_index = 0;
            u->ra_ref_slot = (int32_t)((c->cur_slot + 1) % c->dl_slots_per_cycle);
            u->ra_ul_grant = -1;
            enb_set_ue_state(&u->c, UE_STATE_RA);
            list_add_tail(&u->ra_link, &c->ra_wait_list);
            waiting = true;
        }
        // The receive side: the work of every slot prepared; the msg3's
        // PUSCH is kept.
        int idx = 0;
        while (dsu_ring_read_wait(c->demod_ring, &idx, 0) > 0) {
            NrUlRxSlot *r = &c->ul_rx_slots[idx];
            for (int i = 0; i < r->n_pusch; i++) {
                NrPuschDesc *d = &r->pusch[i];
                const NrPuschState *st = static_cast<const NrPuschState *>(d->owner_ref);
                if (!have && st && st->uldt.dt == dt) {
                    got = *d;
                    have = true;
                } else {
                    nr_pusch_rx_free(d);
                }
            }
            tvk_free(r->pusch);
            tvk_free(r->pucch);
            tvk_free(r->srs);
            r->pusch = nullptr;
            r->pucch = nullptr;
            r->srs = nullptr;
            r->n_pusch = r->pusch_cap = r->n_pucch = r->pucch_cap = r->n_srs = r->srs_cap = 0;
            dsu_ring_read_done(c->demod_ring, 1);
        }
        nr_prepare_dl_tx(c);
        EnbDlPortList *h = port->dl_list;
        port->dl_list = nullptr;
        if (h) {
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
    ASSERT_TRUE(have) << "no msg3 PUSCH prepared after " << step << " slots";
    ASSERT_EQ(u->c.state, UE_STATE_RECV_MSG3);
    ASSERT_EQ(c->ul_cur_slot, dt->rx_slot);
    EXPECT_EQ(got.rnti, rnti);
    const int tb_len = got.cw[0].tb_len;
    ASSERT_GE(tb_len, 7);

    // The TB: CCCH SDU, padding.
    const std::vector<uint8_t> sdu = setup_request();
    std::vector<uint8_t> tb = {kLcidCcch48};
    tb.insert(tb.end(), sdu.begin(), sdu.end());
    if ((int)tb.size() < tb_len)
        tb.push_back(kLcidPadding);
    tb.resize((size_t)tb_len, 0);

    // The test UE sends what the descriptor expects.
    using namespace nrpusch_test;
    std::mt19937 rng(11);
    Ue ue;
    UeCfg &uc = ue.c;
    uc.ranges.assign(got.rb_alloc, got.rb_alloc + got.n_ranges);
    uc.start = got.start_symb;
    uc.nsym = got.n_symb;
    uc.type_b = got.mapping_type_b;
    uc.l0a = 2 + got.dmrs_type_a_pos;
    uc.add = got.dmrs_add_pos;
    uc.len = got.dmrs_max_len;
    uc.type = got.dmrs_config_type;
    uc.n_cdm = got.n_cdm_groups_no_data;
    uc.ports = {got.dmrs_ports[0]};
    uc.mod = got.cw[0].mod;
    uc.tp = got.transform_precoding;
    uc.hop = got.freq_hop_offset;
    uc.rnti = got.rnti;
    uc.nid = got.data_scrambling_id;
    uc.dmrs_id[0] = got.dmrs_scrambling_id[0];
    uc.dmrs_id[1] = got.dmrs_scrambling_id[1];
    uc.n_scid = got.n_scid;
    uc.bwp_start = got.bwp_start;
    uc.lowpapr_id = got.lowpapr_id;
    ASSERT_EQ(got.n_layer, 1);
    ASSERT_EQ(got.dmrs_ports[0], 0);
    uc.fill = [&](const Ue &, int q, int g, std::vector<uint8_t> &bits, std::vector<uint8_t> &ph) {
        ASSERT_EQ(q, 0);
        static const int QM[5] = {1, 2, 4, 6, 8};
        std::vector<uint8_t> t = tb;
        t.resize(tb.size() + 3, 0);
        NrTbEncParams ep;
        memset(&ep, 0, sizeof(ep));
        ep.bg = got.cw[0].ldpc_bg2;
        ep.n_layers = 1;
        ep.qm = (uint8_t)QM[uc.mod];
        ep.rv = got.cw[0].rv_idx;
        bits.resize((size_t)g);
        ph.assign((size_t)g, 0);
        nr_tb_enc(bits.data(), g, t.data(), tb_len, &ep);
    };
    // DMRS port 0 of configuration type 1 (TS 38.211 Table 6.4.1.1.3-1):
    // CDM group 0, no shift, every cover +1.
    const std::vector<PortRow> ports = {PortRow{0, 0, {1, 1}, {1, 1}}};
    const int n_ant = c->n_antenna_ul;
    NrPuschRxConfig rx_cfg = base_cfg(n_ant, c->n_rb_ul);
    ASSERT_EQ(rx_cfg.mu, c->ul_mu);
    build_ue(ue, ports, c->n_rb_ul, k_subframe * 2 + 1, rng);
    Air air(n_ant, c->n_rb_ul);
    air.add(ue, orth_channel(n_ant, 1, 0, rng), rx_cfg, 1);
    air.noise(1e-3, rng);
    ::NrPuschRx *rx = nr_pusch_rx_new(&rx_cfg);
    ASSERT_NE(rx, nullptr);
    NrPuschRxSlot slot = make_slot(air, 1);
    ASSERT_EQ(nr_pusch_rx_prepare(rx, &slot, &got, 1), 0);
    nr_pusch_rx_run(rx);
    nr_pusch_rx_decode(rx);
    nr_pusch_rx_get_dec_stats(rx, 0, got.dec_result);
    nr_pusch_rx_free(rx);
    ASSERT_EQ(got.cw[0].dec_status, 1);
    ASSERT_EQ(std::vector<uint8_t>(got.cw[0].data, got.cw[0].data + tb_len), tb);

    mlog.clear();
    deliver({got});
    EXPECT_EQ(memcmp(u->ue_cri, sdu.data(), 6), 0);
    EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
    EXPECT_NE(mlog.text().find("CCCH-NR: RRC setup request"), std::string::npos) << mlog.text();
    EXPECT_EQ(dt->state, (uint32_t)UL_DT_NONE);
    EXPECT_EQ(pcell(u)->ul_crc_ok, 1);
    nr_ue_free(u);
}
