// The MAC, DRX and paging settings of a cell built by the base station,
// written into MAC-CellGroupConfig (in a CellGroupConfig of an
// RRCReconfiguration) and PCCH-Config (in SIB1): they pass the constraint
// check and tshark (nr-rrc) decodes them to the configured values.
#include "nr_cell_fixture.h"
#include "nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_mac_cfg.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

template <typename L>
auto *
list_alloc(L &l, size_t n)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(sizeof(*l.elems) * n));
    l.count = n;
    l.capacity = n;
    return l.elems;
}

using nr_rrc_pcap::expect_in_order;

// The fixture's cell keys with an SR period of 40 slots.
std::string
keys_with_sr()
{
    std::string k = nr_cell_test::nr_cell_keys;
    const size_t p = k.find("sr_period: 0,");
    return p == std::string::npos ? k : k.replace(p, 13, "sr_period: 40,");
}

const std::string cell_text =
        "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys_with_sr() +
        ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
        " mac_config: {msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5,"
        " ul_max_consecutive_retx: 30, dl_max_consecutive_retx: 30, periodic_bsr_timer: 20,"
        " retx_bsr_timer: 320, logical_channel_sr_delay_timer: 64, periodic_phr_timer: 500,"
        " prohibit_phr_timer: 200, phr_tx_power_factor_change: 'dB3', sr_prohibit_timer: 192,"
        " sr_trans_max: 16, time_alignment_timer_dedicated: 1920, data_inactivity_timer: 10,"
        " drx_config: {drx_on_duration_timer_ms: 10, drx_inactivity_timer: 100,"
        " drx_harq_rtt_dl: 28, drx_retransmission_timer_dl: 8, drx_retransmission_timer_ul: 16,"
        " long_drx_cycle: 40, forced_drx_start_offset: 7, forced_drx_slot_offset: 1,"
        " short_drx_cycle: 8, drx_short_cycle_timer: 2}},"
        " paging: {cycle: 64, n_frac: 4, pf_offset: 3, ns: 2}}";

TEST_F(NrCellEnb, MacDrxAndPagingInRrc)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    build(cell_text);
    const NrCell *c = nr_cell(0);
    const NrMacCfg &m = c->mac;
    const NrDrxCfg &d = c->drx;
    ASSERT_EQ(d.enabled, 1);
    ASSERT_EQ(c->sr_period, 40);

    auto *cg = static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 0;
    cg->mac_CellGroupConfig_present = 1;
    NrRrc_MAC_CellGroupConfig &mc = cg->mac_CellGroupConfig;
    mc.drx_Config_present = 1;
    mc.drx_Config.choice = 1; // setup
    NrRrc_DRX_Config &x = mc.drx_Config.u.setup;
    if (d.on_duration_ms >= 0) {
        x.drx_onDurationTimer.choice = 1;
        x.drx_onDurationTimer.u.milliSeconds = (uint32_t)d.on_duration_ms;
    } else {
        x.drx_onDurationTimer.choice = 0;
        x.drx_onDurationTimer.u.subMilliSeconds = d.on_duration_sub_ms;
    }
    x.drx_InactivityTimer = d.inactivity_timer;
    x.drx_HARQ_RTT_TimerDL = d.harq_rtt_dl_symb;
    x.drx_HARQ_RTT_TimerUL = d.harq_rtt_ul_symb;
    x.drx_RetransmissionTimerDL = d.retx_timer_dl;
    x.drx_RetransmissionTimerUL = d.retx_timer_ul;
    // The alternative of the long cycle carries the start offset in ms.
    x.drx_LongCycleStartOffset.choice = d.long_cycle;
    x.drx_LongCycleStartOffset.u.ms40 = (uint32_t)d.forced_start_offset;
    x.shortDRX_present = d.short_cycle_present;
    x.shortDRX.drx_ShortCycle = d.short_cycle;
    x.shortDRX.drx_ShortCycleTimer = d.short_cycle_timer;
    // drx-SlotOffset counts 1/32 ms: one slot at 30 kHz is 16.
    x.drx_SlotOffset = (uint32_t)(d.forced_slot_offset * (32 >> c->mu));

    mc.schedulingRequestConfig_present = 1;
    mc.schedulingRequestConfig.schedulingRequestToAddModList_present = 1;
    NrRrc_SchedulingRequestToAddMod *sr =
            list_alloc(mc.schedulingRequestConfig.schedulingRequestToAddModList, 1);
    sr->schedulingRequestId = 0;
    // The list of the base values starts with 0 ms (no prohibit timer).
    sr->sr_ProhibitTimer_present = m.sr_prohibit_timer > 0;
    sr->sr_ProhibitTimer = m.sr_prohibit_timer - 1u;
    sr->sr_TransMax = m.sr_trans_max;
    if (m.sr_prohibit_timer_ext != NR_SR_PROHIBIT_NONE) {
        mc.schedulingRequestConfig_v1700_present = 1;
        auto &l = mc.schedulingRequestConfig_v1700;
        l.schedulingRequestToAddModListExt_v1700_present = 1;
        auto *e = list_alloc(l.schedulingRequestToAddModListExt_v1700, 1);
        e->sr_ProhibitTimer_v1700_present = 1;
        e->sr_ProhibitTimer_v1700 = m.sr_prohibit_timer_ext;
    }
    mc.bsr_Config_present = 1;
    mc.bsr_Config.periodicBSR_Timer = m.periodic_bsr_timer;
    mc.bsr_Config.retxBSR_Timer = m.retx_bsr_timer;
    mc.bsr_Config.logicalChannelSR_DelayTimer_present = m.lc_sr_delay_timer > 0;
    mc.bsr_Config.logicalChannelSR_DelayTimer = m.lc_sr_delay_timer - 1u;
    mc.tag_Config_present = 1;
    mc.tag_Config.tag_ToAddModList_present = 1;
    NrRrc_TAG *tag = list_alloc(mc.tag_Config.tag_ToAddModList, 1);
    tag->tag_Id = 0;
    tag->timeAlignmentTimer = m.time_alignment_timer_dedicated;
    mc.phr_Config_present = 1;
    mc.phr_Config.choice = 1;
    NrRrc_PHR_Config &phr = mc.phr_Config.u.setup;
    phr.phr_PeriodicTimer = m.periodic_phr_timer;
    phr.phr_ProhibitTimer = m.prohibit_phr_timer;
    phr.phr_Tx_PowerFactorChange = m.phr_power_factor_change;
    mc.skipUplinkTxDynamic = 0;
    // 16 is "none": the value list of dataInactivityTimer ends before it.
    ASSERT_LT(m.data_inactivity_timer, 16);
    mc.dataInactivityTimer_present = 1;
    mc.dataInactivityTimer.choice = 1;
    mc.dataInactivityTimer.u.setup = m.data_inactivity_timer;
    mc.enhancedSkipUplinkTxConfigured_r16_present = m.enhanced_skip_ul_configured;
    mc.enhancedSkipUplinkTxConfigured_r16 = 0; // true

    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    ASSERT_GT(cg_len, 0);
    auto *msg = static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    ASSERT_GT(len, 0);
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    expect_in_order(out, {"milliSeconds: ms10", "drx-InactivityTimer: ms100",
                          "drx-HARQ-RTT-TimerDL: 28", "drx-HARQ-RTT-TimerUL: 56",
                          "drx-RetransmissionTimerDL: sl8", "drx-RetransmissionTimerUL: sl16",
                          "ms40: 7", "drx-ShortCycle: ms8", "drx-ShortCycleTimer: 2",
                          "drx-SlotOffset: 0.5 ms (16)", "sr-ProhibitTimer: ms128", "sr-TransMax: n16",
                          "periodicBSR-Timer: sf20", "retxBSR-Timer: sf320",
                          "logicalChannelSR-DelayTimer: sf64", "timeAlignmentTimer: ms1920",
                          "phr-PeriodicTimer: sf500", "phr-ProhibitTimer: sf200",
                          "phr-Tx-PowerFactorChange: dB3", "dataInactivityTimer", "s10",
                          "sr-ProhibitTimer-v1700: ms192"});

    // PCCH-Config in the cell's SIB1.
    ASSERT_NE(c->si.sib1_msg, nullptr);
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_BCCH_DL_SCH_Message, c->si.sib1_msg, &err), 1)
            << err.path << ": " << err.message;
    ASSERT_GT(c->si.sib1_len, 0);
    const std::string sib =
            nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", c->si.sib1_buf, (size_t)c->si.sib1_len);
    expect_in_order(sib, {"pcch-Config", "defaultPagingCycle: rf64", "quarterT: 3", "ns: two"});
}

} // namespace
