// SIB1 of standalone NR cells built from configuration: the encoding the
// cell keeps passes the constraint check and tshark (nr-rrc) decodes it to
// the configured values; SSB bitmaps, run-time SIB mappings, "auto"
// barring, and the SI modification that applies a SIB update or a radio
// power change to SIB1 at the second boundary.
#include "enb/nr_rrc/nr_sib1.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_parse.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nr_cell/nr_si.h"
#include "network/cn_select.h"
#include "network/network.h"
#include "radio/trx.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

using nr_cell_test::NrCellEnb;
using nr_rrc_pcap::expect_in_order;

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// A standalone cell with @p extra keys (each key once: the fixture's
// `cell_barred` and `si_window_length` are replaced when @p extra has them).
std::string
sa_cell(const std::string &extra, const std::string &bitmap = "10000000")
{
    std::string keys = nr_cell_test::nr_cell_keys;
    for (const std::string k : {" si_window_length: 20,", " cell_barred: false,"}) {
        const std::string name = k.substr(1, k.find(':'));
        if (extra.find(name) != std::string::npos)
            keys.erase(keys.find(k), k.size());
    }
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '" + bitmap + "', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

NrRrc_SIB1 &
sib1(NrCell *c)
{
    return c->si.sib1_msg->message.u.c1.u.systemInformationBlockType1;
}

// The constraint check of the cell's SIB1 value, and tshark's view of the
// encoding the cell keeps.
std::string
checked_view(NrCell *c)
{
    ASN1Error err = {};
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_BCCH_DL_SCH_Message, c->si.sib1_msg, &err), 1)
            << err.path << ": " << err.message;
    EXPECT_GT(c->si.sib1_len, 0);
    EXPECT_LE(c->si.sib1_len, NR_SI_MAX_LEN);
    return nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", c->si.sib1_buf, (size_t)c->si.sib1_len);
}

const std::string sib2_msg =
        "{si_periodicity: 16, si_value_tag: 3, content: {'message': {'c1': {'systemInformation':"
        " {'criticalExtensions': {'systemInformation': {'sib-TypeAndInfo': [{'sib2':"
        " {'cellReselectionInfoCommon': {'q-Hyst': 'dB4'}, 'cellReselectionServingFreqInfo':"
        " {'threshServingLowP': 2, 'cellReselectionPriority': 5},"
        " 'intraFreqCellReselectionInfo': {'q-RxLevMin': -70, 's-IntraSearchP': 31,"
        " 't-ReselectionNR': 1, 'deriveSSB-IndexFromCell': true}}}]}}}}}}}";

// The configured values in SIB1: paging rf128 / quarterT / two, the
// modification period n4 (4 x 128 = 512 frames), t310 6000 ms sent as
// 2000 ms, barring, failure control and the SI scheduling of SIB2.
TEST_F(NrCellEnb, Sib1CarriesTheCellConfiguration)
{
    build(sa_cell("si_window_length: 40, bcch_modification_period_coeff: 4,"
                  " paging: {cycle: 128, n_frac: 4, pf_offset: 2, ns: 2},"
                  " timers_and_constants: {t300: 400, t310: 6000, n310: 4, t311: 10000},"
                  " delta_rx_lev_min: 2, q_qual_min: -30, delta_qual_min: 3,"
                  " conn_est_failure_control: {count: 2, offset_validity: '240', offset: 5},"
                  " uac_barring_info: {info_set_list: [{barring_factor: 50, barring_time: 16,"
                  " barring_for_access_id: '0100000', ai3_barring_factor: 30}],"
                  " for_common_list: [{access_category: 3, info_set_index: 1}]},"
                  " sib_sched_list: [" +
                  sib2_msg + "]"));
    NrCell *c = nr_cell(0);
    ASSERT_NE(c->si.sib1_msg, nullptr);
    EXPECT_EQ(c->si_mod_period, 512);
    const NrRrc_SIB1 &s = sib1(c);
    EXPECT_EQ(s.ue_TimersAndConstants.t310, 6u);
    EXPECT_EQ(s.servingCellConfigCommon.ss_PBCH_BlockPower, c->ss_pbch_block_power);
    // ue-TimersAndConstants is not an extension: nothing but the UAC
    // access-identity-3 factor needs the release-17 chain.
    EXPECT_TRUE(s.nonCriticalExtension_present);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::string out = checked_view(c);
    expect_in_order(out, {"systemInformationBlockType1",
                          "q-RxLevMin: -140dBm",
                          "q-RxLevMinOffset: 4 dB",
                          "q-QualMin: -30 dB",
                          "q-QualMinOffset: 3 dB",
                          "mcc",
                          "trackingAreaCode: 000001",
                          "cellIdentity",
                          "cellReservedForOperatorUse: notReserved",
                          "connEstFailCount: n2",
                          "connEstFailOffsetValidity: s240",
                          "connEstFailOffset: 5",
                          "si-BroadcastStatus: broadcasting",
                          "si-Periodicity: rf16",
                          "type: sibType2",
                          "valueTag: 3",
                          "si-WindowLength: s40",
                          "freqBandIndicatorNR: 78",
                          "carrierBandwidth: 106",
                          "modificationPeriodCoeff: n4",
                          "defaultPagingCycle: rf128",
                          "quarterT: 2",
                          "ns: two",
                          "inOneGroup: 80",
                          "ssb-PeriodicityServingCell: ms20",
                          "tdd-UL-DL-ConfigurationCommon",
                          "ss-PBCH-BlockPower",
                          "t300: ms400",
                          "t310: ms2000",
                          "n310: n4",
                          "t311: ms10000",
                          "uac-BarringForCommon",
                          "accessCategory: 3",
                          "uac-BarringFactor: p50",
                          "uac-BarringTime: s16",
                          "uac-BarringFactorForAI3-r17: p30"});
}

// inOneGroup and groupPresence from the transmitted SSB positions.
TEST_F(NrCellEnb, Sib1SsbPositionsInBurst)
{
    build(sa_cell(""));
    NrCell *c = nr_cell(0);
    struct {
        int l;
        uint64_t bitmap;
        uint32_t in_one_group;
        int group_presence; // -1 absent
    } const cases[] = {
            {4, 0x5, 0xa0, -1},                      // positions 0 and 2: 10100000
            {8, 0x81, 0x81, -1},                     // positions 0 and 7
            {64, 0x0500, 0xa0, 0x40},                // second group only: 01000000
            {64, 0x8000000000000201ull, 0xc1, 0xc1}, // positions 0, 9 and 63: groups 0, 1, 7
    };
    for (const auto &k : cases) {
        c->ssb_l = (uint8_t)k.l;
        c->ssb_bitmap = k.bitmap;
        nr_build_sib1(c);
        const auto &p = sib1(c).servingCellConfigCommon.ssb_PositionsInBurst;
        EXPECT_EQ(p.inOneGroup.len, 8u);
        EXPECT_EQ(get_bit_string(&p.inOneGroup), k.in_one_group) << k.l << " " << k.bitmap;
        EXPECT_EQ(p.groupPresence_present != 0, k.group_presence >= 0);
        if (k.group_presence >= 0) {
            EXPECT_EQ(get_bit_string(&p.groupPresence), (uint32_t)k.group_presence);
        }
    }
}

// SIBs added at run time: SIB8 (a warning SIB) into the legacy list without
// a value tag, SIB17 into schedulingInfoList2-r17 (type1-r17 2) after the
// legacy messages, which switches the release-17 chain on.
TEST_F(NrCellEnb, Sib1RunTimeSibMappings)
{
    build(sa_cell("sib_sched_list: [" + sib2_msg + "]"));
    NrCell *c = nr_cell(0);
    NrSiConfig *si = &c->si;
    EXPECT_FALSE(sib1(c).nonCriticalExtension_present);
    NrBcchMsg *w = nr_sib1_add_sib_mapping(c, 2, 6);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(si->n_sched_sibs, 2);
    NrBcchMsg *r = nr_sib1_add_sib_mapping(c, 3, 15);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(si->n_sched_sibs_r17, 1);
    const NrRrc_SIB1 &s = sib1(c);
    const auto &l = s.si_SchedulingInfo.schedulingInfoList;
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.elems[1].sib_MappingInfo.elems[0].type, 6u);
    EXPECT_FALSE(l.elems[1].sib_MappingInfo.elems[0].valueTag_present);
    const auto &v17 = s.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    EXPECT_TRUE(s.nonCriticalExtension_present);
    EXPECT_TRUE(s.nonCriticalExtension.nonCriticalExtension_present);
    EXPECT_FALSE(v17.nonCriticalExtension_present);
    const auto &l2 = v17.si_SchedulingInfo_v1700.schedulingInfoList2_r17;
    ASSERT_EQ(l2.count, 1u);
    EXPECT_EQ(l2.elems[0].si_WindowPosition_r17, 3u);
    EXPECT_EQ(l2.elems[0].sib_MappingInfo_r17.elems[0].sibType_r17.u.type1_r17, 2u);
    if (have_tshark())
        expect_in_order(checked_view(c),
                        {"type: sibType2", "valueTag: 3", "si-Periodicity: rf32", "type: sibType8",
                         "si-WindowLength", "schedulingInfoList2-r17", "si-WindowPosition-r17: 3",
                         "si-Periodicity-r17: rf64", "type1-r17: sibType17"});
    // Removing the legacy SIB2 message renumbers the release-17 window.
    nr_si_msg_remove(c, 1);
    EXPECT_EQ(si->n_sched_sibs, 1);
    EXPECT_EQ(sib1(c).si_SchedulingInfo.schedulingInfoList.count, 1u);
    EXPECT_EQ(l2.elems[0].si_WindowPosition_r17, 2u);
    nr_si_msg_remove(c, 3); // no such message
    nr_si_msg_remove(c, 2); // the release-17 one: its list goes
    EXPECT_EQ(si->n_sched_sibs_r17, 0);
    EXPECT_FALSE(v17.si_SchedulingInfo_v1700_present);
    if (have_tshark())
        expect_in_order(checked_view(c), {"type: sibType8", "si-WindowLength"});
}

// "auto" barring without any AMF serving the cell bars RedCap UEs; a
// cell that is not barred lets the 1-Rx ones in (2-Rx ones are not allowed).
class NrSib1Barring : public NrCellEnb
{
  protected:
    void check(bool is_auto)
    {
        // 20 MHz: BWP #0 serves RedCap UEs too.
        std::string text = sa_cell(std::string("cell_barred: ") + (is_auto ? "'auto'" : "false") +
                                   ", redcap_ue: {allow_2rx_ue: false}");
        text.replace(text.find("n_rb_dl: 106"), 12, "n_rb_dl: 51");
        build(text);
        NrCell *c = nr_cell(0);
        EXPECT_EQ(nr_sib1_cell_barred(c), is_auto ? 1 : 0);
        const auto &v17 = sib1(c).nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        ASSERT_TRUE(v17.redCap_ConfigCommon_r17_present);
        const auto &b = v17.redCap_ConfigCommon_r17.cellBarredRedCap_r17;
        EXPECT_EQ(b.cellBarredRedCap1Rx_r17, is_auto ? 0u : 1u); // barred, notBarred
        EXPECT_EQ(b.cellBarredRedCap2Rx_r17, 0u);
        if (!have_tshark())
            GTEST_SKIP() << "tshark is not installed";
        expect_in_order(checked_view(c), {"redCap-ConfigCommon-r17",
                                          is_auto ? "cellBarredRedCap1Rx-r17: barred"
                                                  : "cellBarredRedCap1Rx-r17: notBarred",
                                          "cellBarredRedCap2Rx-r17: barred"});
    }
};

TEST_F(NrSib1Barring, AutoWithoutAmfIsBarred)
{
    check(true);
}

TEST_F(NrSib1Barring, NotBarred)
{
    check(false);
}

// "auto": the AMF associations change what SIB1 says of RedCap UEs, at the
// boundary of the modification they start; an AMF serving another PLMN
// does not count.
TEST_F(NrSib1Barring, AutoFollowsTheAmfAssociation)
{
    std::string text = sa_cell("cell_barred: 'auto', redcap_ue: {allow_2rx_ue: false}");
    text.replace(text.find("n_rb_dl: 106"), 12, "n_rb_dl: 51");
    build(text);
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->si.sib1_barred, 1);
    auto barred_1rx = [&] {
        return sib1(c).nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                       .redCap_ConfigCommon_r17.cellBarredRedCap_r17.cellBarredRedCap1Rx_r17 == 0;
    };
    auto to_boundary = [&] {
        c->hfn = c->si_mod_b2 / 1024;
        c->dl_sfn = (uint16_t)(c->si_mod_b2 % 1024);
        c->dl_slot = 0;
        nr_upd_sib_config(c);
    };
    // One AMF association serving the cell's PLMN, not yet set up.
    EnbNetwork *saved = enb->net;
    auto *net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
    init_list_head(&net->cn_list);
    CnNode node = {};
    node.type = CN_TYPE_AMF;
    CnPlmnSupport ps = {};
    memcpy(ps.plmn, c->plmn_list[0].ids[0].plmn, 3);
    node.served.plmn_support = &ps;
    node.served.plmn_support_count = 1;
    list_add_tail(&node.link, &net->cn_list);
    enb->net = net;

    enb_update_cell_barring(enb, CN_TYPE_AMF);
    EXPECT_EQ(c->si_mod_pending, 0);
    // NG set-up: not barred from the boundary on.
    node.setup_done = 1;
    enb_update_cell_barring(enb, CN_TYPE_AMF);
    ASSERT_EQ(c->si_mod_pending, 1);
    EXPECT_TRUE(barred_1rx());
    to_boundary();
    EXPECT_EQ(c->si_mod_pending, 0);
    EXPECT_FALSE(barred_1rx());
    EXPECT_EQ(c->si.sib1_barred, 0);
    // The association is lost: barred again.
    node.setup_done = 0;
    enb_update_cell_barring(enb, CN_TYPE_AMF);
    ASSERT_EQ(c->si_mod_pending, 1);
    to_boundary();
    EXPECT_TRUE(barred_1rx());
    // Another PLMN's AMF changes nothing.
    node.setup_done = 1;
    ps.plmn[0] ^= 0x11;
    enb_update_cell_barring(enb, CN_TYPE_AMF);
    EXPECT_EQ(c->si_mod_pending, 0);

    list_del(&node.link);
    enb->net = saved;
    free(net);
}

/* ---- SI modification ---- */

class NrSib1Update : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        json_free(req);
        json_parse_ctx_free(rctx);
        NrCellEnb::TearDown();
    }
    int sib_set(const std::string &text)
    {
        rctx = json_parse_ctx_new(1);
        req = json_parse(rctx, text.c_str(), "req", 1, 1);
        EXPECT_NE(req, nullptr) << json_parse_ctx_get_error(rctx);
        return req ? nr_cell_sib_set(nr_cell(0), req) : -2;
    }
    // Slot 0 of the frame @p t (hyper-frame x 1024 + frame).
    static void frame(NrCell *c, uint32_t t)
    {
        c->hfn = t / 1024;
        c->dl_sfn = (uint16_t)(t % 1024);
        c->dl_slot = 0;
        nr_upd_sib_config(c);
    }
    JSONParseContext *rctx = nullptr;
    JSONValue *req = nullptr;
};

TEST_F(NrSib1Update, PendingChangeReachesSib1AtTheSecondBoundary)
{
    build(sa_cell("sib_sched_list: [" + sib2_msg + "]"));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(sib_set("{sib1: {ss_pbch_block_power: -5, ims_emergency_support: true},"
                      " sib2: {type: 'jer', payload: {'cellReselectionServingFreqInfo':"
                      " {'threshServingLowP': 2, 'cellReselectionPriority': 6},"
                      " 'intraFreqCellReselectionInfo': {'q-RxLevMin': -70, 's-IntraSearchP': 31,"
                      " 't-ReselectionNR': 1, 'deriveSSB-IndexFromCell': true},"
                      " 'cellReselectionInfoCommon': {'q-Hyst': 'dB4'}}}}"),
              0)
            << json_parse_ctx_get_error(rctx);
    ASSERT_EQ(c->si_mod_pending, 1);
    const uint32_t b1 = c->si_mod_b1, b2 = c->si_mod_b2;
    EXPECT_EQ(b2 - b1, (uint32_t)c->si_mod_period);
    for (uint32_t t : {b1 - 1, b1, b2 - 1}) {
        frame(c, t);
        EXPECT_FALSE(sib1(c).ims_EmergencySupport_present) << t;
        EXPECT_NE(sib1(c).servingCellConfigCommon.ss_PBCH_BlockPower, -5) << t;
    }
    EXPECT_EQ(c->si.mod_notifying, 1);
    EXPECT_EQ(c->si.sched_sibs[0].value_tag, 3);
    frame(c, b2);
    EXPECT_EQ(c->si_mod_pending, 0);
    EXPECT_EQ(c->si.mod_notifying, 0);
    EXPECT_EQ(c->si.sib1_pending, nullptr);
    EXPECT_EQ(c->si.pending_count, 0);
    EXPECT_EQ(c->ss_pbch_block_power, -5);
    EXPECT_TRUE(sib1(c).ims_EmergencySupport_present);
    EXPECT_EQ(sib1(c).servingCellConfigCommon.ss_PBCH_BlockPower, -5);
    EXPECT_EQ(c->si.sched_sibs[0].value_tag, 4);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    expect_in_order(checked_view(c),
                    {"valueTag: 4", "ss-PBCH-BlockPower: -5 dBm", "ims-EmergencySupport: true"});
    const NrSiSegment &seg = c->si.sched_sibs[0].segments[0];
    expect_in_order(nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", seg.buf, (size_t)seg.len),
                    {"sib2", "cellReselectionPriority: 6"});
}

TEST_F(NrSib1Update, RadioPowerChangeReachesSib1)
{
    build(sa_cell(""));
    NrCell *c = nr_cell(0);
    const int before = sib1(c).servingCellConfigCommon.ss_PBCH_BlockPower;
    ASSERT_EQ(trx_set_abs_tx_power(trx, c->cell_common.rf_port->first_dl_channel, 40.0f), 0);
    TrxHostEvent ev = {};
    ev.kind = TRX_EVENT_TX_GAIN;
    enb_trx_event(enb, &ev);
    ASSERT_EQ(c->si_mod_pending, 1);
    const uint32_t b2 = c->si_mod_b2;
    frame(c, b2 - 1);
    EXPECT_EQ(sib1(c).servingCellConfigCommon.ss_PBCH_BlockPower, before);
    frame(c, b2);
    EXPECT_EQ(c->ssb_power_changed, 0);
    EXPECT_NE(c->ss_pbch_block_power, before);
    EXPECT_EQ(sib1(c).servingCellConfigCommon.ss_PBCH_BlockPower, c->ss_pbch_block_power);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    expect_in_order(checked_view(c),
                    {"ss-PBCH-BlockPower: " + std::to_string(c->ss_pbch_block_power) + " dBm"});
}

} // namespace
