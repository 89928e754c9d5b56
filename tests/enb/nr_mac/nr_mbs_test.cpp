// MBS broadcast sessions of a standalone NR cell: the sessions the NGAP
// host operation sets up (the MCCH-Message-r17 decoded by tshark with the
// session's TMGI, G-RNTI and MRB), the set-up failures (an area no cell
// serves, a QFI listed twice), the release of the last session, the MCCH
// on air (DCI format 4_0 with the MCCH-RNTI in the MCCH window, the MAC PDU
// of TS 38.321 6.1.2 around the encoded MCCH) and SIB20 mapped in SIB1 at
// the SI modification boundary (TS 38.331 MCCH-Config-r17, decoded by
// tshark). The user plane: G-PDUs sent from a UDP socket to the session's
// multicast group reach the MRB of their QFI, sessions of one group share
// its endpoint, and the MTCH carries the SDUs on air (DCI 4_0 bits, MAC
// subPDUs, RLC UM segments and PDCP PDUs parsed back).
#include "enb/nr_mac/nr_mbs.h"
#include "enb/nr_mac/nr_sched.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_write.h"
#include "common/pollset.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "network/ap.h"
#include "network/network.h"
#include "network/ngap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string kMbs =
        ", mbs: {broadcast: {mcch: {repetition_period: 8, window_start_slot: 2, mcs: 5,"
        " al_index: 2},"
        " mtch: {sessions: [{tmgi: {plmn: '00101', service_id: 0x123456}, mcs: 7, al_index: 2}],"
        " default_mcs: 4, default_al_index: 1, max_l_crb: 8}, sib20: {si_periodicity: 16, "
        "si_value_tag: 3},"
        " mrb: [{\"5qi\": 7, pdcp_config: {pdcp_SN_SizeDL: 12, headerCompression: null,"
        " t_Reordering: 40}, rlc_config: {sn_FieldLength: 6, t_Reassembly: 50}}]}}";

bool
have_tshark()
{
    return !norvex_test::run_command("command -v tshark", nullptr).empty();
}

// A Broadcast Session Setup Request's IEs, built with the NGAP helpers.
struct Request {
    Ngap_NGAP_PDU *pdu = nullptr;
    Ngap_MBSSessionSetupOrModRequestTransfer *tr = nullptr;
    Request()
    {
        pdu = ngap_new_pdu(0, 68, asn1_type_ngap_BroadcastSessionSetupRequest, 0);
    }
    ~Request()
    {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        if (tr)
            asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, tr);
    }
    ApIeList *ies()
    {
        return ngap_pdu_ies(pdu);
    }
    template <typename T> T *ie(int id, const ASN1Type *t)
    {
        return static_cast<T *>(ngap_find_ie(ies(), id, t));
    }
    const Ngap_MBS_SessionID *id()
    {
        return ie<Ngap_MBS_SessionID>(299, asn1_type_ngap_MBS_SessionID);
    }
    const Ngap_S_NSSAI *snssai()
    {
        return ie<Ngap_S_NSSAI>(148, asn1_type_ngap_S_NSSAI);
    }
    const Ngap_MBS_ServiceArea *area()
    {
        return ie<Ngap_MBS_ServiceArea>(298, asn1_type_ngap_MBS_ServiceArea);
    }
};

template <typename L>
auto *
grow(L *l)
{
    asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                     l->count + 1, 1);
    return &l->elems[l->count++];
}

struct Flow {
    int qfi, five_qi;
};

class NrMbsCellTest : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        // Two AL4 candidates in the common search space: the MCCH's PDCCH
        // beside SIB1's.
        std::string keys = nr_cell_test::nr_cell_keys;
        const std::string one = "css: {n_candidates: [0, 0, 1, 0, 0]}";
        keys.replace(keys.find(one), one.size(), "css: {n_candidates: [0, 0, 2, 0, 0]}");
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" + kMbs + "}");
        cell = nr_cell(0);
        ASSERT_TRUE(cell->mbs.enabled);
        // The sessions' multicast endpoints are polled on this set (on an
        // ephemeral port: the network's MBS GTP-U port is left 0).
        pollset = lte_pollset_new(nullptr);
        enb->net->pollset = pollset;
    }
    void TearDown() override
    {
        nr_cell_test::NrCellEnb::TearDown();
        if (pollset)
            lte_pollset_free(pollset);
    }
    // A setup request for service 0x123456 of PLMN 001 01 with @p flows, in
    // tracking area @p tac.
    // The multicast transport is group @p group (IPv4), TEID @p teid.
    void fill(Request &r, const std::vector<Flow> &flows, uint32_t tac = 1,
              uint32_t service = 0x123456, uint32_t group = 0xE0010203, uint32_t teid = 0x1234)
    {
        const uint8_t *plmn = cell->plmn_list[0].ids[0].plmn;
        ASSERT_EQ(ngap_add_mbs_session_id(r.ies(), service, plmn, nullptr, 0), 0);
        const CnSnssai sn = {1, 1, 0x000102};
        ngap_set_s_nssai(
                static_cast<Ngap_S_NSSAI *>(ngap_add_ie(r.ies(), 148, asn1_type_ngap_S_NSSAI, 0)),
                &sn);
        auto *a = static_cast<Ngap_MBS_ServiceArea *>(
                ngap_add_ie(r.ies(), 298, asn1_type_ngap_MBS_ServiceArea, 0));
        a->choice = 0;
        a->u.locationindependent.mBS_ServiceAreaTAIList_present = 1;
        Ngap_TAI *t = grow(&a->u.locationindependent.mBS_ServiceAreaTAIList);
        ap_set_plmn(&t->pLMNIdentity, plmn);
        const uint8_t tb[3] = {(uint8_t)(tac >> 16), (uint8_t)(tac >> 8), (uint8_t)tac};
        asn1_set_octet_string_bytes(&t->tAC, tb, 3);
        r.tr = static_cast<Ngap_MBSSessionSetupOrModRequestTransfer *>(
                asn1_new_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer));
        ApIeList *l = reinterpret_cast<ApIeList *>(&r.tr->protocolIEs);
        auto *tnl = static_cast<Ngap_MBS_SessionTNLInfo5GC *>(
                ngap_add_ie(l, 352, asn1_type_ngap_MBS_SessionTNLInfo5GC, 0));
        tnl->choice = 0;
        asn1_set_bit_string_int(&tnl->u.locationindependent.iP_MulticastAddress, 32, group);
        asn1_set_bit_string_int(&tnl->u.locationindependent.iP_SourceAddress, 32, 0x0A000001);
        const uint8_t te[4] = {(uint8_t)(teid >> 24), (uint8_t)(teid >> 16), (uint8_t)(teid >> 8),
                               (uint8_t)teid};
        asn1_set_octet_string_bytes(&tnl->u.locationindependent.gTP_TEID, te, 4);
        auto *fl = static_cast<Ngap_MBS_QoSFlowsToBeSetupList *>(
                ngap_add_ie(l, 297, asn1_type_ngap_MBS_QoSFlowsToBeSetupList, 0));
        for (const Flow &f : flows) {
            Ngap_MBS_QoSFlowsToBeSetupItem *it = grow(fl);
            it->mBSqosFlowIdentifier = f.qfi;
            auto &q = it->mBSqosFlowLevelQosParameters;
            q.qosCharacteristics.choice = 0;
            q.qosCharacteristics.u.nonDynamic5QI.fiveQI = (uint32_t)f.five_qi;
            q.allocationAndRetentionPriority.priorityLevelARP = 1;
        }
    }
    int setup(Request &r, uint32_t cause[2])
    {
        return nr_mbs_ngap(enb, node, NR_MBS_OP_SETUP, r.id(), r.snssai(), r.area(), r.tr, cause);
    }
    NrMbsCell *state()
    {
        return cell->mbs.state;
    }

    // Runs @p n DL slots, calling @p each between the scheduler (which
    // sends the MTCH) and the end of the slot (the PDCCH records are still
    // in the CORESET lists).
    template <typename F> void run(int n, F each)
    {
        RfPort *port = cell->cell_common.rf_port;
        const int uspf = 10 << cell->ul_mu;
        for (int s = 0; s < n; s++) {
            const int ul = 5 * uspf + done + s;
            nr_cell_slot_event(cell, (ul / uspf) % 1024, ul % uspf,
                               (int64_t)(done + s + 1) * 23040);
            nr_cell_slot_start(cell);
            nr_mac_scheduler(cell);
            each();
            nr_prepare_dl_tx(cell);
            EnbDlPortList *h = port->dl_list;
            ASSERT_NE(h, nullptr);
            port->dl_list = nullptr;
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
        done += n;
    }
    int done = 0;
    NrCell *cell = nullptr;
    PollSet *pollset = nullptr;
    CnNode *node = reinterpret_cast<CnNode *>(0x1); // only compared
};

} // namespace

TEST_F(NrMbsCellTest, SetupAnnouncesTheSessionInTheMcch)
{
    Request r;
    fill(r, {{5, 7}, {6, 9}}); // 5QI 9 has no MRB template: no MRB
    uint32_t cause[2] = {9, 9};
    ASSERT_EQ(setup(r, cause), 0);
    ASSERT_NE(state(), nullptr);
    ASSERT_EQ(state()->instance_count, 1);
    const NrMbsInstance *in = list_entry(state()->instances.next, NrMbsInstance, cell_link);
    EXPECT_GE(in->g_rnti, NR_MBS_GRNTI_MIN);
    EXPECT_LE(in->g_rnti, NR_MBS_GRNTI_MAX);
    EXPECT_EQ(in->mrb_count, 1);
    EXPECT_EQ(in->mtch_mcs, 7); // the cell's entry of this TMGI
    EXPECT_NE(in->beams[0].mrb[5], nullptr);
    EXPECT_EQ(in->beams[0].mrb[6], nullptr);
    // A first session changes SIB20 at the next SI modification.
    EXPECT_TRUE(state()->sib20_update);
    EXPECT_TRUE(cell->si_mod_pending);

    // The next slot start encodes the MCCH.
    ASSERT_NE(state()->mcch_pending, nullptr);
    nr_cell_update_mcch(cell);
    EXPECT_EQ(state()->mcch_pending, nullptr);
    ASSERT_GT(state()->mcch_len, 0);
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed: the MCCH was not dissected");
    const std::string out =
            nr_rrc_pcap::tshark_view("nr-rrc.mcch", state()->mcch_buf, (size_t)state()->mcch_len);
    char grnti[64];
    snprintf(grnti, sizeof(grnti), "g-RNTI-r17: %d", in->g_rnti);
    nr_rrc_pcap::expect_in_order(
            out, {"mbsBroadcastConfiguration-r17", "mbs-SessionInfoList-r17: 1 item",
                  "mcc: 3 items", "MCC-MNC-Digit: 0", "MCC-MNC-Digit: 0", "MCC-MNC-Digit: 1",
                  "mnc: 2 items", "MCC-MNC-Digit: 0", "MCC-MNC-Digit: 1", "serviceId-r17: 123456",
                  grnti, "mrb-ListBroadcast-r17: 1 item", "pdcp-SN-SizeDL-r17: len12bits",
                  "t-Reordering-r17: ms40", "logicalChannelIdentity-r17: 1",
                  "sn-FieldLength-r17: size6", "t-Reassembly-r17: ms50"});
    EXPECT_EQ(out.find("mtch-SSB-MappingWindowList-r17"), std::string::npos); // one SSB
}

TEST_F(NrMbsCellTest, RefusedSetupsLeaveNothing)
{
    struct Case {
        const char *name;
        std::vector<Flow> flows;
        uint32_t tac;
        uint32_t group, value;
    };
    const Case cases[] = {
            {"area not served", {{5, 7}}, 2, 0, NR_MBS_RN_AREA_NOT_SERVED},
            {"QFI 5 twice", {{5, 7}, {5, 7}}, 1, 0, NR_MBS_RN_MULTIPLE_QOS_FLOW_ID_INSTANCES},
            {"no MRB template", {{5, 9}}, 1, 0, NR_MBS_RN_AREA_NOT_SERVED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        fill(r, c.flows, c.tac);
        uint32_t cause[2] = {9, 9};
        EXPECT_EQ(setup(r, cause), -1);
        EXPECT_EQ(cause[0], c.group);
        EXPECT_EQ(cause[1], c.value);
        EXPECT_EQ(nr_mbs_session_first(enb), nullptr);
        EXPECT_TRUE(!state() || state()->instance_count == 0);
        EXPECT_FALSE(cell->si_mod_pending);
    }
    // A modification of an unknown session.
    Request r;
    fill(r, {{5, 7}});
    uint32_t cause[2];
    EXPECT_EQ(nr_mbs_ngap(enb, node, NR_MBS_OP_MODIFY, r.id(), nullptr, nullptr, nullptr, cause),
              -1);
    EXPECT_EQ(cause[1], (uint32_t)NR_MBS_RN_UNKNOWN_MBS_SESSION_ID);
}

TEST_F(NrMbsCellTest, ReleaseOfTheLastSessionRemovesTheMcch)
{
    Request r;
    fill(r, {{5, 7}});
    uint32_t cause[2];
    ASSERT_EQ(setup(r, cause), 0);
    nr_cell_update_mcch(cell);
    ASSERT_NE(state()->mcch_buf, nullptr);
    const int g = list_entry(state()->instances.next, NrMbsInstance, cell_link)->g_rnti;
    EXPECT_TRUE(rnti_is_used(&enb->rnti, g));
    // The same session set up again replaces it.
    EXPECT_EQ(setup(r, cause), 1);
    EXPECT_EQ(state()->instance_count, 1);
    ASSERT_EQ(nr_mbs_ngap(enb, node, NR_MBS_OP_RELEASE, r.id(), nullptr, nullptr, nullptr, cause),
              0);
    EXPECT_EQ(nr_mbs_session_first(enb), nullptr);
    EXPECT_EQ(state()->instance_count, 0);
    EXPECT_EQ(state()->mcch_buf, nullptr);
    EXPECT_EQ(state()->mcch_pending, nullptr);
    EXPECT_FALSE(rnti_is_used(&enb->rnti, g));
    // Nothing is sent any more.
    int mcch = 0;
    run(200, [&] { mcch += state()->mcch_sent; });
    EXPECT_EQ(mcch, 0);
}

// The MCCH on air: every MCCH-RNTI PDCCH is a DCI 4_0 in the MCCH window
// (slot 1 of every 8th frame from the repetition offset), and its PDSCH
// carries the MAC PDU {R/F/LCID 0, L, RLC header 0, MCCH, padding LCID 63}.
TEST_F(NrMbsCellTest, McchOnAirInItsWindow)
{
    Request r;
    fill(r, {{5, 7}});
    uint32_t cause[2];
    ASSERT_EQ(setup(r, cause), 0);
    const NrMbsBroadcast &b = cell->mbs;
    ASSERT_EQ(b.mcch_window_duration, 8); // one slot
    std::vector<int64_t> slots;
    std::vector<uint8_t> tb;
    int fmt_4_0 = 0, others = 0;
    run(20 * 8 * 3, [&] {
        for (int ci = 0; ci < cell->coreset_count; ci++)
            for (NrPdcchAlloc *a = cell->pdcch_list[ci]; a; a = a->next)
                if (a->rnti == NR_MCCH_RNTI) {
                    fmt_4_0 += a->format == NR_DCI_FMT_4_0 && a->rnti_kind == NR_DCI_RNTI_MCCH &&
                               a->common;
                    others += a->format != NR_DCI_FMT_4_0;
                }
        if (!state()->mcch_sent)
            return;
        slots.push_back(cell->cur_slot);
        const NrSlotDesc *d = cell->dl_desc;
        for (int i = 0; i < d->n_pdsch; i++)
            if (d->pdsch[i].rnti == NR_MCCH_RNTI)
                tb.assign(d->pdsch[i].cw[0].tb, d->pdsch[i].cw[0].tb + d->pdsch[i].cw[0].tb_len);
    });
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(fmt_4_0, 3);
    EXPECT_EQ(others, 0);
    const int64_t spf = cell->slots_per_frame;
    for (size_t i = 0; i < slots.size(); i++) {
        EXPECT_EQ(slots[i] % spf, b.mcch_window_start_slot);
        EXPECT_EQ((slots[i] / spf) % 8, b.mcch_repetition_offset % 8);
        if (i) {
            EXPECT_EQ(slots[i] - slots[i - 1], 8 * spf);
        }
    }
    const int n = state()->mcch_len;
    ASSERT_GE(tb.size(), (size_t)n + 4);
    ASSERT_LT(n + 1, 256);
    EXPECT_EQ(tb[0], 0x00);             // R, F = 0, LCID 0
    EXPECT_EQ(tb[1], (uint8_t)(n + 1)); // L: RLC header and message
    EXPECT_EQ(tb[2], 0x00);             // RLC UMD header, SI = 00
    EXPECT_EQ(std::vector<uint8_t>(tb.begin() + 3, tb.begin() + 3 + n),
              std::vector<uint8_t>(state()->mcch_buf, state()->mcch_buf + n));
    EXPECT_EQ(tb[3 + n], 0x3f); // padding, LCID 63
}

// SIB20 joins the release-17 scheduling information of SIB1 at the SI
// modification boundary after the first session, and leaves it after the
// last one.
TEST_F(NrMbsCellTest, Sib20FollowsTheSessions)
{
    auto boundary = [&] {
        ASSERT_TRUE(cell->si_mod_pending);
        cell->dl_slot = 0;
        cell->hfn = cell->si_mod_b2 / 1024;
        cell->dl_sfn = (uint16_t)(cell->si_mod_b2 % 1024);
        nr_upd_sib_config(cell);
        EXPECT_FALSE(cell->si_mod_pending);
    };
    const int before = cell->si.n_sched_sibs_r17;
    Request r;
    fill(r, {{5, 7}});
    uint32_t cause[2];
    ASSERT_EQ(setup(r, cause), 0);
    boundary();
    ASSERT_EQ(cell->si.n_sched_sibs_r17, before + 1);
    const NrBcchMsg &bc = cell->si.sched_sibs_r17[before];
    EXPECT_EQ(bc.si_periodicity, 1); // rf16
    EXPECT_EQ(bc.value_tag, 3);
    ASSERT_EQ(bc.nb_segments, 1);
    EXPECT_NE(state()->mcch_pending, nullptr);
    if (have_tshark()) {
        const std::string sib1 = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", cell->si.sib1_buf,
                                                          (size_t)cell->si.sib1_len);
        nr_rrc_pcap::expect_in_order(sib1, {"schedulingInfoList2-r17", "si-Periodicity-r17: rf16",
                                            "sibType20", "valueTag-r17: 3"});
        const std::string si = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", bc.segments[0].buf,
                                                        (size_t)bc.segments[0].len);
        char offs[64];
        snprintf(offs, sizeof(offs), "rf8-r17: %d", cell->mbs.mcch_repetition_offset);
        nr_rrc_pcap::expect_in_order(si, {"sib20-v1700", "mcch-Config-r17", offs,
                                          "mcch-WindowStartSlot-r17: 2",
                                          "mcch-ModificationPeriod-r17: rf128"});
        EXPECT_EQ(si.find("mcch-WindowDuration-r17"), std::string::npos); // one slot
    }
    ASSERT_EQ(nr_mbs_ngap(enb, node, NR_MBS_OP_RELEASE, r.id(), nullptr, nullptr, nullptr, cause),
              0);
    boundary();
    EXPECT_EQ(cell->si.n_sched_sibs_r17, before);
    EXPECT_EQ(state()->mcch_pending, nullptr);
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed: SIB1 and SIB20 were not dissected");
    const std::string sib1 = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", cell->si.sib1_buf,
                                                      (size_t)cell->si.sib1_len);
    EXPECT_EQ(sib1.find("sibType20"), std::string::npos);
}

TEST_F(NrMbsCellTest, SessionInfoListsTheCellsSessions)
{
    Request r;
    fill(r, {{5, 7}});
    uint32_t cause[2];
    ASSERT_EQ(setup(r, cause), 0);
    ComRequest req = {};
    req.opaque = enb;
    req.reply = json_new_object();
    enb_com_mbs_session_info(&req, COM_CALL_MAIN);
    char *text = json_to_string(req.reply, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text),
              "{\"cells\":[{\"cell_id\":1,\"broadcast\":[{\"session_id\":{\"tmgi\":{\"plmn\":"
              "\"00101\",\"service_id\":1193046}},\"snssai\":{\"sst\":1,\"sd\":258},"
              "\"qos_flows\":[{\"qfi\":5,\"pdcp_sdu_bytes\":0}]}]}]}");
    tvk_free(text);
    json_free(req.reply);
}

namespace
{

using Bytes = std::vector<uint8_t>;

// A G-PDU (TS 29.281 5.1) to @p teid whose PDU Session Container is a DL
// PDU SESSION INFORMATION (TS 38.415 5.5.2.1) with @p qfi, and the MBS QFI
// sequence number when @p sn >= 0; @p qfi < 0: no extension header at all.
Bytes
g_pdu(uint32_t teid, int qfi, int64_t sn, const Bytes &payload)
{
    Bytes ext;
    if (qfi >= 0) {
        ext = {0x00, (uint8_t)(0x00 | (sn >= 0 ? 0x02 : 0x00)), (uint8_t)qfi};
        if (sn >= 0)
            for (int k = 3; k >= 0; k--)
                ext.push_back((uint8_t)(sn >> (8 * k)));
        while ((ext.size() + 1) % 4)
            ext.push_back(0);
        ext.push_back(0); // no further extension
        ext[0] = (uint8_t)(ext.size() / 4);
    }
    Bytes p = {(uint8_t)(qfi >= 0 ? 0x34 : 0x30), 0xff, 0, 0};
    for (int k = 3; k >= 0; k--)
        p.push_back((uint8_t)(teid >> (8 * k)));
    if (qfi >= 0) {
        p.insert(p.end(), {0, 0, 0, 0x85}); // sequence number, N-PDU number, next type
        p.insert(p.end(), ext.begin(), ext.end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    const size_t n = p.size() - 8;
    p[2] = (uint8_t)(n >> 8);
    p[3] = (uint8_t)n;
    return p;
}

Bytes
pattern(int seed, int len)
{
    Bytes b((size_t)len);
    for (int i = 0; i < len; i++)
        b[(size_t)i] = (uint8_t)(seed * 31 + i * 7);
    return b;
}

// One NR DL MAC subPDU (TS 38.321 6.1.2).
struct SubPdu {
    int lcid;
    Bytes data;
};

std::vector<SubPdu>
parse_mac(const uint8_t *b, int n)
{
    std::vector<SubPdu> out;
    int p = 0;
    while (p < n) {
        const int lcid = b[p] & 0x3f;
        if (lcid == 63)
            break;
        const bool f = b[p] & 0x40;
        if (p + (f ? 3 : 2) > n)
            break;
        const int len = f ? (b[p + 1] << 8 | b[p + 2]) : b[p + 1];
        p += f ? 3 : 2;
        if (p + len > n)
            break;
        out.push_back({lcid, Bytes(b + p, b + p + len)});
        p += len;
    }
    return out;
}

class NrMbsUserPlaneTest : public NrMbsCellTest
{
  protected:
    void SetUp() override
    {
        NrMbsCellTest::SetUp();
        // A group of its own for every process: parallel runs do not meet.
        group = 0xEF000000u | (uint32_t)(getpid() & 0xFFFF) << 8 | 0x11;
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(tx, 0);
        // A machine (or container) without a multicast route cannot run
        // these: that is the machine, not a missing tool.
        if (!multicast_loops())
            GTEST_SKIP() << "this machine cannot join an IPv4 multicast group and loop it back";
    }
    // Joins the group on a socket of its own and sends it one datagram.
    bool multicast_loops()
    {
        const int rx = socket(AF_INET, SOCK_DGRAM, 0);
        if (rx < 0)
            return false;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(group);
        socklen_t al = sizeof(a);
        struct ip_mreqn mr = {};
        mr.imr_multiaddr.s_addr = htonl(group);
        bool ok = bind(rx, (struct sockaddr *)&a, sizeof(a)) == 0 &&
                  getsockname(rx, (struct sockaddr *)&a, &al) == 0 &&
                  setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) == 0;
        const uint8_t probe = 0x5a;
        ok = ok && sendto(tx, &probe, 1, 0, (struct sockaddr *)&a, sizeof(a)) == 1;
        struct pollfd pf = {rx, POLLIN, 0};
        ok = ok && poll(&pf, 1, 2000) == 1;
        close(rx);
        return ok;
    }
    void TearDown() override
    {
        if (tx >= 0)
            close(tx);
        NrMbsCellTest::TearDown();
    }
    NrMbsGtpuEndpoint *endpoint(NrMbsBcSession *s)
    {
        return s && s->tnl_count > 0 ? s->tnl[0].endpoint : nullptr;
    }
    int endpoint_count()
    {
        ListHead *l = &enb->net->mbs_gtp_u_states;
        if (!l->next)
            return 0;
        int n = 0;
        for (ListHead *e = l->next; e != l; e = e->next)
            n++;
        return n;
    }
    // Sends @p pkt to the group on the port of @p e and lets the endpoint
    // take it. @return false when the datagram never reached the socket
    bool send(NrMbsGtpuEndpoint *e, const Bytes &pkt)
    {
        struct sockaddr_in local = {};
        socklen_t ln = sizeof(local);
        if (!e || getsockname(e->inst->fd, (struct sockaddr *)&local, &ln) < 0)
            return false;
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = local.sin_port;
        to.sin_addr.s_addr = htonl(group);
        if (sendto(tx, pkt.data(), pkt.size(), 0, (struct sockaddr *)&to, sizeof(to)) !=
            (ssize_t)pkt.size())
            return false;
        struct pollfd pf = {e->inst->fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) != 1)
            return false;
        int stop = 0;
        lte_pollset_poll_nowait(pollset, &stop);
        return true;
    }
    NrMbsInstance *instance()
    {
        return state() && !list_empty(&state()->instances)
                       ? list_entry(state()->instances.next, NrMbsInstance, cell_link)
                       : nullptr;
    }
    uint32_t group = 0;
    int tx = -1;
};

} // namespace

// G-PDUs of the session's tunnel go to the MRB of their QFI: with the MBS
// QFI sequence number as PDCP COUNT when they carry one; another QFI,
// another TEID or a packet without QoS flow reach no MRB.
TEST_F(NrMbsUserPlaneTest, GtpuPacketsFeedTheMrbOfTheirQfi)
{
    Request r;
    fill(r, {{5, 7}, {6, 9}}, 1, 0x123456, group, 0x1234);
    uint32_t cause[2];
    ASSERT_EQ(setup(r, cause), 0);
    NrMbsBcSession *s = nr_mbs_session_first(enb);
    NrMbsGtpuEndpoint *e = endpoint(s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->refs, 1);
    NrMbsInstance *in = instance();
    ASSERT_NE(in, nullptr);
    NrMbsBeam *beam = &in->beams[0];
    nr_cell_update_mcch(cell); // examined: no data yet
    EXPECT_FALSE(beam->data_pending);

    const Bytes a = pattern(1, 100), b = pattern(2, 60);
    if (!send(e, g_pdu(0x1234, 5, 1000, a)))
        GTEST_SKIP() << "multicast datagrams are not looped back on this machine";
    ASSERT_TRUE(send(e, g_pdu(0x1234, 6, 7, pattern(3, 80))));   // QFI without MRB
    ASSERT_TRUE(send(e, g_pdu(0x1235, 5, 8, pattern(4, 80))));   // unknown TEID
    ASSERT_TRUE(send(e, g_pdu(0x1234, -1, -1, pattern(5, 80)))); // no QoS flow
    ASSERT_TRUE(send(e, g_pdu(0x1234, 5, -1, b)));
    EXPECT_TRUE(beam->data_pending);
    int32_t count = 0; // the SDUs and their 2-byte PDCP headers
    EXPECT_EQ(pdcp_get_queued_bytes(beam->mrb[5]->pdcp.entity->entity, &count), 160 + 2 * 2);
    EXPECT_EQ(count, 2);

    // What the MRB sends: RLC UMD PDUs with a complete SDU (TS 38.322
    // 6.2.2.3) holding PDCP data PDUs with a 12-bit SN (TS 38.323 6.2.2.2).
    uint8_t pdu[400];
    MacDlPduReq req = {};
    req.ta_command = -1;
    req.koffset = -1;
    mac_build_dl_pdu(&beam->rbs, pdu, sizeof(pdu), &req);
    const std::vector<SubPdu> sub = parse_mac(pdu, sizeof(pdu));
    ASSERT_EQ(sub.size(), 2u);
    const Bytes *sdus[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sub[i].lcid, in->mrb[0].lcid);
        ASSERT_EQ(sub[i].data.size(), sdus[i]->size() + 3);
        EXPECT_EQ(sub[i].data[0], 0x00);        // SI = 00
        EXPECT_EQ(sub[i].data[1] & 0x80, 0x80); // D/C: data
        EXPECT_EQ(Bytes(sub[i].data.begin() + 3, sub[i].data.end()), *sdus[i]);
    }
    EXPECT_EQ((sub[0].data[1] & 0x0f) << 8 | sub[0].data[2], 1000 & 0xfff);
}

// Two sessions on one multicast group share its endpoint; a TEID already
// used there refuses a third; the endpoint stays while a tunnel is left.
TEST_F(NrMbsUserPlaneTest, SessionsOfOneGroupShareTheEndpoint)
{
    Request r1, r2, r3;
    fill(r1, {{5, 7}}, 1, 0x123456, group, 0x10);
    fill(r2, {{5, 7}}, 1, 0x123457, group, 0x20);
    fill(r3, {{5, 7}}, 1, 0x123458, group, 0x20);
    uint32_t cause[2];
    ASSERT_EQ(setup(r1, cause), 0);
    ASSERT_EQ(setup(r2, cause), 0);
    NrMbsBcSession *s1 = nr_mbs_session_first(enb);
    NrMbsBcSession *s2 = nr_mbs_session_next(s1);
    ASSERT_NE(s2, nullptr);
    NrMbsGtpuEndpoint *e = endpoint(s1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(endpoint(s2), e);
    EXPECT_EQ(e->refs, 2);
    EXPECT_EQ(endpoint_count(), 1);

    cause[0] = cause[1] = 9;
    EXPECT_EQ(setup(r3, cause), -1);
    EXPECT_EQ(cause[0], (uint32_t)NR_MBS_CAUSE_RADIO_NETWORK);
    EXPECT_EQ(cause[1], (uint32_t)NR_MBS_RN_UNSPECIFIED);
    EXPECT_EQ(nr_mbs_session_next(s2), nullptr);
    EXPECT_EQ(state()->instance_count, 2);
    EXPECT_EQ(e->refs, 2);

    // The first goes: the second still receives.
    ASSERT_EQ(nr_mbs_ngap(enb, node, NR_MBS_OP_RELEASE, r1.id(), nullptr, nullptr, nullptr, cause),
              0);
    EXPECT_EQ(endpoint_count(), 1);
    EXPECT_EQ(e->refs, 1);
    NrMbsInstance *in = instance();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->session, s2);
    if (!send(e, g_pdu(0x20, 5, 3, pattern(7, 50))))
        GTEST_SKIP() << "multicast datagrams are not looped back on this machine";
    int32_t count = 0;
    EXPECT_EQ(pdcp_get_queued_bytes(in->beams[0].mrb[5]->pdcp.entity->entity, &count), 50 + 2);
    EXPECT_TRUE(in->beams[0].data_pending);

    // The last one closes it.
    ASSERT_EQ(nr_mbs_ngap(enb, node, NR_MBS_OP_RELEASE, r2.id(), nullptr, nullptr, nullptr, cause),
              0);
    EXPECT_EQ(endpoint_count(), 0);
}

// A session no cell takes opens nothing.
TEST_F(NrMbsUserPlaneTest, RefusedSessionOpensNoEndpoint)
{
    Request r;
    fill(r, {{5, 7}}, 2, 0x123456, group, 0x10); // tracking area 2: no cell
    uint32_t cause[2];
    EXPECT_EQ(setup(r, cause), -1);
    EXPECT_EQ(cause[1], (uint32_t)NR_MBS_RN_AREA_NOT_SERVED);
    EXPECT_EQ(endpoint_count(), 0);
}

namespace
{

// Reads @p w bits at *@p pos of an MSB-first payload.
uint32_t
take(const uint8_t *p, int *pos, int w)
{
    uint32_t v = 0;
    for (int i = 0; i < w; i++, (*pos)++)
        v = (v << 1) | ((p[*pos >> 3] >> (7 - (*pos & 7))) & 1);
    return v;
}

// RIV of TS 38.214 5.1.2.2.2 back to {start, length} over @p n PRBs.
bool
riv_decode(uint32_t riv, int n, int *start, int *len)
{
    for (int l = 1; l <= n; l++)
        for (int s = 0; s + l <= n; s++) {
            const uint32_t r = (l - 1) <= n / 2 ? (uint32_t)(n * (l - 1) + s)
                                                : (uint32_t)(n * (n - l + 1) + (n - 1 - s));
            if (r == riv) {
                *start = s;
                *len = l;
                return true;
            }
        }
    return false;
}

// Reassembles the SDUs of RLC UMD PDUs with a 6-bit SN (TS 38.322 6.2.2.3).
struct UmRx {
    std::vector<Bytes> sdus;
    Bytes part;
    void pdu(const Bytes &d)
    {
        ASSERT_FALSE(d.empty());
        const int si = d[0] >> 6;
        if (si == 0) {
            sdus.emplace_back(d.begin() + 1, d.end());
            return;
        }
        if (si == 1) { // first segment: SI, SN
            part.assign(d.begin() + 1, d.end());
            return;
        }
        ASSERT_GE(d.size(), 3u); // SI, SN, SO
        EXPECT_EQ((size_t)(d[1] << 8 | d[2]), part.size()) << "segment offset";
        part.insert(part.end(), d.begin() + 3, d.end());
        if (si == 2) {
            sdus.push_back(part);
            part.clear();
        }
    }
};

} // namespace

// The MTCH on air: no PDSCH without data; after G-PDUs arrive, PDSCHs with
// the G-RNTI in slots of the MTCH-SSB mapping window, each with one DCI
// 4_0 {RIV of its PRBs, TDRA, VRB-to-PRB 0, MCS of the session, RV 0, zero
// padding}, and MAC PDUs whose MRB subPDUs reassemble into the PDCP PDUs of
// the SDUs sent (12-bit SN = the MBS QFI sequence number).
TEST_F(NrMbsUserPlaneTest, MtchCarriesTheReceivedSdus)
{
    Request r;
    fill(r, {{5, 7}}, 1, 0x123456, group, 0x1234);
    uint32_t cause[2];
    ASSERT_EQ(setup(r, cause), 0);
    NrMbsInstance *in = instance();
    ASSERT_NE(in, nullptr);
    const int g = in->g_rnti;
    const NrCellSvc &svc = cell->svc;
    ASSERT_GT(svc.mtch_window_len, 0);

    struct Tx {
        int64_t slot;
        Bytes tb;
    };
    std::vector<Tx> air;
    int pdcch = 0;
    auto each = [&] {
        for (int ci = 0; ci < cell->coreset_count; ci++)
            for (NrPdcchAlloc *a = cell->pdcch_list[ci]; a; a = a->next) {
                if (a->rnti != g)
                    continue;
                pdcch++;
                EXPECT_EQ(a->format, NR_DCI_FMT_4_0);
                EXPECT_EQ(a->rnti_kind, NR_DCI_RNTI_MTCH);
                uint8_t p[NR_DCI_MAX_BITS / 8];
                ASSERT_GT(nr_encode_dci(p, a), 0);
                int pos = 0;
                const uint32_t riv = take(p, &pos, cell->svc.dci_1_0_freq_bits);
                const uint32_t tdra = take(p, &pos, 4);
                EXPECT_EQ(take(p, &pos, 1), 0u); // VRB-to-PRB: non-interleaved
                EXPECT_EQ(take(p, &pos, 5), 7u); // the MCS of this TMGI
                EXPECT_EQ(take(p, &pos, 2), 0u); // RV
                EXPECT_EQ(take(p, &pos, a->dci_size - pos), 0u);
                int mb, s0, l;
                ASSERT_EQ(nr_common_pdsch_tdra(cell, cell->cur_slot, 0, &mb, &s0, &l), 0);
                uint64_t win[NR_PRB_BITMAP_WORDS];
                int c, n;
                nr_common_pdsch_window(win, &c, &n, cell, &cell->dl_bwp[0],
                                       &cell->coresets[a->coreset_idx], cell->cur_slot);
                const NrSlotDesc *d = cell->dl_desc;
                int found = 0;
                for (int i = 0; i < d->n_pdsch; i++) {
                    const NrPdschDesc &ps = d->pdsch[i];
                    if (ps.rnti != g)
                        continue;
                    found++;
                    int rs = -1, rl = -1;
                    ASSERT_TRUE(riv_decode(riv, n, &rs, &rl));
                    EXPECT_EQ(rs, ps.rb_alloc[0].start - c);
                    EXPECT_EQ(rl, ps.n_prb);
                    EXPECT_EQ(ps.start_symb, s0);
                    EXPECT_EQ(ps.n_symb, l);
                    EXPECT_LT(tdra, 16u);
                    EXPECT_LE(ps.n_prb, cell->mbs.mtch_max_l_crb);
                    air.push_back(
                            {cell->cur_slot, Bytes(ps.cw[0].tb, ps.cw[0].tb + ps.cw[0].tb_len)});
                }
                EXPECT_EQ(found, 1);
            }
    };
    run(64, each);
    EXPECT_EQ(pdcch, 0); // nothing to send
    EXPECT_TRUE(air.empty());

    const std::vector<Bytes> sdus = {pattern(11, 200), pattern(12, 333), pattern(13, 90)};
    for (size_t i = 0; i < sdus.size(); i++)
        if (!send(endpoint(nr_mbs_session_first(enb)), g_pdu(0x1234, 5, 40 + (int)i, sdus[i])))
            GTEST_SKIP() << "multicast datagrams are not looped back on this machine";
    run(3 * svc.mtch_window_len, each);
    ASSERT_FALSE(air.empty());
    EXPECT_EQ((size_t)pdcch, air.size());
    UmRx um;
    for (const Tx &t : air) {
        const int pos = (int)(t.slot % svc.mtch_window_len);
        EXPECT_NE(svc.mtch_window_map[2 * pos], 255) << "slot " << t.slot;
        for (const SubPdu &s : parse_mac(t.tb.data(), (int)t.tb.size())) {
            EXPECT_EQ(s.lcid, in->mrb[0].lcid);
            um.pdu(s.data);
        }
    }
    ASSERT_EQ(um.sdus.size(), sdus.size());
    EXPECT_GT(air.size(), 2u); // 8 PRBs a slot at most: segmented
    for (size_t i = 0; i < sdus.size(); i++) {
        SCOPED_TRACE(i);
        const Bytes &p = um.sdus[i];
        ASSERT_EQ(p.size(), sdus[i].size() + 2);
        EXPECT_EQ(p[0] & 0x80, 0x80); // D/C: data
        EXPECT_EQ((p[0] & 0x0f) << 8 | p[1], 40 + (int)i);
        EXPECT_EQ(Bytes(p.begin() + 2, p.end()), sdus[i]);
    }
    EXPECT_FALSE(in->beams[0].data_pending);
    EXPECT_GT(state()->mtch_bytes, 0);
    // "mbs_session_info" counts what the MRB sent.
    EXPECT_EQ(rb_get_tx_bytes(in->beams[0].mrb[5]), 200 + 333 + 90);

    // Drained: no more MTCH.
    const size_t sent = air.size();
    run(svc.mtch_window_len, each);
    EXPECT_EQ(air.size(), sent);
}
