// MBS broadcast sessions of a standalone NR cell: the sessions the NGAP
// host operation sets up (the MCCH-Message-r17 decoded by tshark with the
// session's TMGI, G-RNTI and MRB), the set-up failures (an area no cell
// serves, a QFI listed twice), the release of the last session, the MCCH
// on air (DCI format 4_0 with the MCCH-RNTI in the MCCH window, the MAC PDU
// of TS 38.321 6.1.2 around the encoded MCCH) and SIB20 mapped in SIB1 at
// the SI modification boundary (TS 38.331 MCCH-Config-r17, decoded by
// tshark).
#include "enb/nr_mac/nr_mbs.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_write.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "libcutils/alloc.h"
#include "network/ap.h"
#include "network/ngap.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

const std::string kMbs =
        ", mbs: {broadcast: {mcch: {repetition_period: 8, window_start_slot: 2, mcs: 5,"
        " al_index: 2},"
        " mtch: {sessions: [{tmgi: {plmn: '00101', service_id: 0x123456}, mcs: 7}],"
        " default_mcs: 4, default_al_index: 1}, sib20: {si_periodicity: 16, si_value_tag: 3},"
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
    }
    // A setup request for service 0x123456 of PLMN 001 01 with @p flows, in
    // tracking area @p tac.
    void fill(Request &r, const std::vector<Flow> &flows, uint32_t tac = 1)
    {
        const uint8_t *plmn = cell->plmn_list[0].ids[0].plmn;
        ASSERT_EQ(ngap_add_mbs_session_id(r.ies(), 0x123456, plmn, nullptr, 0), 0);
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
        asn1_set_bit_string_int(&tnl->u.locationindependent.iP_MulticastAddress, 32, 0xE0010203);
        asn1_set_bit_string_int(&tnl->u.locationindependent.iP_SourceAddress, 32, 0x0A000001);
        const uint8_t teid[4] = {0, 0, 0x12, 0x34};
        asn1_set_octet_string_bytes(&tnl->u.locationindependent.gTP_TEID, teid, 4);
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

    // Runs @p n DL slots, calling @p each between the slot start and the
    // end of the slot (the PDCCH records are still in the CORESET lists).
    template <typename F> void run(int n, F each)
    {
        RfPort *port = cell->cell_common.rf_port;
        const int uspf = 10 << cell->ul_mu;
        for (int s = 0; s < n; s++) {
            const int ul = 5 * uspf + done + s;
            nr_cell_slot_event(cell, (ul / uspf) % 1024, ul % uspf,
                               (int64_t)(done + s + 1) * 23040);
            nr_cell_slot_start(cell);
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
