// LTE bearer IEs: SRB-ToAddMod and DRB-ToAddMod read into RbParams and
// written back from the bearers made of them.
#include "rb_rrc_harness.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

using namespace rb_rrc_test;

namespace
{

// ---------------------------------------------------------------- SRB

TEST(RbRrcLte, Srb2DefaultValues)
{
    // The record starts zeroed, so whatever is not set here reads as absent or as index 0. Only
    // the identity and two default choices are given, which means that the numbers expected below
    // are the filler's own defaults for SRB2.
    Value<LteRrc_SRB_ToAddMod> s(asn1_type_lte_rrc_SRB_ToAddMod);
    s->srb_Identity = 2;
    s->rlc_Config_present = 1;
    s->rlc_Config.choice = 1; // defaultValue
    s->logicalChannelConfig_present = 1;
    s->logicalChannelConfig.choice = 1;
    RbParams p;
    ASSERT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), 0);
    EXPECT_EQ(p.type, RB_TYPE_SRB);
    EXPECT_EQ(p.identity, 2);
    EXPECT_EQ(p.lcid, 2);
    EXPECT_EQ(p.priority, 3);
    EXPECT_EQ(p.lcg, 0);
    EXPECT_EQ(p.pbr.mode, RB_PBR_INFINITY);
    EXPECT_EQ(p.rlc.mode, RLC_AM);
    EXPECT_EQ(p.rlc.tx_sn_bits, 10);
    EXPECT_EQ(p.rlc.rx_li_bits, 11);
    EXPECT_EQ(p.rlc.t_poll_retransmit, 45);
    EXPECT_EQ(p.rlc.max_retx_threshold, 4);
    EXPECT_EQ(p.rlc.t_reassembly, 35);
    EXPECT_EQ(p.rlc.poll_pdu, 0);
    EXPECT_EQ(p.rlc.poll_byte, 0);
    EXPECT_EQ(p.rlc.status_on_reordering_expiry, 0);
    EXPECT_EQ(p.pdcp.rat, PDCP_RAT_LTE);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 5);
    EXPECT_EQ(p.pdcp.tx_fifo_size, 65536);

    s->srb_Identity = 1;
    ASSERT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), 0);
    EXPECT_EQ(p.priority, 1);
    // the r17 t-Reordering extension applies to the default too
    s->rlc_Config_v1700_present = 1;
    // Choice 1 is setup. The value inside is an index: 1 stands for 3200 ms and 0 for 2200 ms.
    s->rlc_Config_v1700.t_ReorderingExt_r17.choice = 1;
    s->rlc_Config_v1700.t_ReorderingExt_r17.u.setup = 1;
    ASSERT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), 0);
    EXPECT_EQ(p.rlc.t_reassembly, 3200);
}

// The steps change one record bit by bit, so their order matters. The accepted call in the middle
// shows that the refusals around it come from the UM choice and from the missing logical channel.
TEST(RbRrcLte, SrbRefusals)
{
    Value<LteRrc_SRB_ToAddMod> s(asn1_type_lte_rrc_SRB_ToAddMod);
    s->srb_Identity = 1;
    s->logicalChannelConfig_present = 1;
    s->logicalChannelConfig.choice = 1;
    RbParams p;
    EXPECT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), -1); // no rlc-Config
    s->rlc_Config_present = 1;
    s->rlc_Config.choice = 0;
    // The outer choice 0 selects the explicit value and the inner choice 1 selects UM. An SRB
    // needs acknowledged mode, so this is refused although an RLC configuration is present.
    s->rlc_Config.u.explicitValue.choice = 1; // UM
    EXPECT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), -1);
    s->rlc_Config.u.explicitValue.choice = 0;
    EXPECT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), 0);
    s->logicalChannelConfig_present = 0;
    EXPECT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, false, nullptr), -1);
}

// The fourth argument moves the SRB to NR PDCP. Its settings then come from the NR record, while
// RLC and the logical channel still come from the LTE one. A reordering timer that the NR record
// leaves out is stored as -1.
TEST(RbRrcLte, SrbWithNrPdcp)
{
    Value<LteRrc_SRB_ToAddMod> s(asn1_type_lte_rrc_SRB_ToAddMod);
    s->srb_Identity = 1;
    s->rlc_Config_present = s->logicalChannelConfig_present = 1;
    s->rlc_Config.choice = s->logicalChannelConfig.choice = 1;
    Value<NrRrc_SRB_ToAddMod> nr(asn1_type_nr_rrc_SRB_ToAddMod);
    nr->srb_Identity = 1;
    RbParams p;
    ASSERT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, true, nr.v), 0);
    EXPECT_EQ(p.pdcp.rat, PDCP_RAT_NR);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 12);
    EXPECT_EQ(p.pdcp.maci_present, 1);
    EXPECT_EQ(p.pdcp.t_reordering, -1);
    nr->pdcp_Config_present = 1;
    nr->pdcp_Config.t_Reordering_present = 1;
    nr->pdcp_Config.t_Reordering = 13; // ms80
    ASSERT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, true, nr.v), 0);
    EXPECT_EQ(p.pdcp.t_reordering, 80);
    // The drb part belongs to data bearers. Its presence flag is enough for the refusal, as the
    // same record was accepted a moment ago.
    nr->pdcp_Config.drb_present = 1;
    EXPECT_EQ(fill_rbp_from_srb_add(&p, s.v, nullptr, true, nr.v), -1);
}

/// SRB-ToAddMods that survive read, bearer creation and write unchanged.
TEST(RbRrcLte, SrbReadWriteIdentity)
{
    struct Case {
        const char *name;
        std::function<void(LteRrc_SRB_ToAddMod *)> make;
    };
    const Case cases[] = {
            {"srb1 default",
             [](LteRrc_SRB_ToAddMod *s) {
                 s->srb_Identity = 1;
                 s->rlc_Config_present = s->logicalChannelConfig_present = 1;
                 s->rlc_Config.choice = s->logicalChannelConfig.choice = 1;
             }},
            {"srb2 explicit",
             [](LteRrc_SRB_ToAddMod *s) {
                 s->srb_Identity = 2;
                 s->rlc_Config_present = s->logicalChannelConfig_present = 1;
                 // Both choices, explicitValue and am inside it, are index 0 and come from the
                 // zeroed record, so writing straight into this union member is correct.
                 LteRrc_RLC_Config_am &am = s->rlc_Config.u.explicitValue.u.am;
                 am.ul_AM_RLC.t_PollRetransmit = 14; // ms75
                 am.ul_AM_RLC.pollPDU = 7;           // pInfinity
                 am.ul_AM_RLC.pollByte = 14;         // kBinfinity
                 am.ul_AM_RLC.maxRetxThreshold = 7;  // t32
                 am.dl_AM_RLC.t_Reordering = 7;      // ms35
                 am.dl_AM_RLC.t_StatusProhibit = 0;
                 auto &ul = s->logicalChannelConfig.u.explicitValue.ul_SpecificParameters;
                 s->logicalChannelConfig.u.explicitValue.ul_SpecificParameters_present = 1;
                 ul.priority = 3;
                 ul.prioritisedBitRate = 7; // infinity
                 ul.bucketSizeDuration = 0;
                 ul.logicalChannelGroup_present = 1;
             }},
    };
    // A new bearer set per case keeps bearers with the same identity apart. The pointer rb refers
    // to a bearer of that set and must not be used after the loop body.
    for (const Case &c : cases) {
        Set set(MAC_RAT_LTE);
        Value<LteRrc_SRB_ToAddMod> in(asn1_type_lte_rrc_SRB_ToAddMod);
        c.make(in.v);
        RbParams p;
        ASSERT_EQ(fill_rbp_from_srb_add(&p, in.v, nullptr, false, nullptr), 0) << c.name;
        Rb *rb = set.add(p);
        ASSERT_NE(rb, nullptr);
        Value<LteRrc_SRB_ToAddMod> out(asn1_type_lte_rrc_SRB_ToAddMod);
        fill_srb_from_rb_params(out.v, rb);
        EXPECT_EQ(asn1_compare_value(asn1_type_lte_rrc_SRB_ToAddMod, in.v, out.v), 0)
                << c.name << "\nin:  " << text(asn1_type_lte_rrc_SRB_ToAddMod, in.v)
                << "out: " << text(asn1_type_lte_rrc_SRB_ToAddMod, out.v);
    }
}

// ---------------------------------------------------------------- DRB

/// An AM DRB with a PDCP-Config and a logical channel, all in the root.
void
am_drb(LteRrc_DRB_ToAddMod *d, int id, int lcid)
{
    // The EPS bearer identity is 4 + id, so DRB 1 gets 5 and DRB 3 gets 7, and later tests rely on
    // this. The record must arrive zeroed: rlc_Config.choice is not written here and has to be 0
    // for AM, and extension flags are not cleared.
    d->eps_BearerIdentity_present = 1;
    d->eps_BearerIdentity = (uint32_t)(4 + id);
    d->drb_Identity = (uint32_t)id;
    d->pdcp_Config_present = 1;
    d->pdcp_Config.discardTimer_present = 1;
    d->pdcp_Config.discardTimer = 7; // infinity
    d->pdcp_Config.rlc_AM_present = 1;
    d->pdcp_Config.rlc_AM.statusReportRequired = 1;
    d->rlc_Config_present = 1;
    LteRrc_RLC_Config_am &am = d->rlc_Config.u.am;
    am.ul_AM_RLC.t_PollRetransmit = 9; // ms50
    am.ul_AM_RLC.pollPDU = 2;          // p16
    am.ul_AM_RLC.pollByte = 7;         // kB500
    am.ul_AM_RLC.maxRetxThreshold = 5; // t8
    am.dl_AM_RLC.t_Reordering = 7;     // ms35
    am.dl_AM_RLC.t_StatusProhibit = 0;
    d->logicalChannelIdentity_present = 1;
    d->logicalChannelIdentity = (uint32_t)lcid;
    d->logicalChannelConfig_present = 1;
    d->logicalChannelConfig.ul_SpecificParameters_present = 1;
    auto &ul = d->logicalChannelConfig.ul_SpecificParameters;
    ul.priority = 12;
    ul.prioritisedBitRate = 1; // kBps8
    ul.bucketSizeDuration = 3; // ms300
    ul.logicalChannelGroup_present = 1;
    ul.logicalChannelGroup = 3;
}

// Starts from the AM bearer as DRB 2 on logical channel 4 and swaps its AM parts for UM ones. The
// choice is 1 for both directions, 2 for uplink, and otherwise it must be 3 for downlink. Uplink
// is what the base station receives.
void
um_drb(LteRrc_DRB_ToAddMod *d, uint32_t choice)
{
    am_drb(d, 2, 4);
    d->pdcp_Config.rlc_AM_present = 0;
    d->pdcp_Config.rlc_AM.statusReportRequired = 0;
    d->pdcp_Config.rlc_UM_present = 1;
    d->pdcp_Config.rlc_UM.pdcp_SN_Size = 1; // len12bits
    d->pdcp_Config.discardTimer = 3;        // ms300
    d->rlc_Config.choice = choice;
    // AM and UM settings share this union. Without the clearing, indices from am_drb could show
    // through as UM fields. It has to come before the branches, which fill the chosen member.
    memset(&d->rlc_Config.u, 0, sizeof d->rlc_Config.u);
    if (choice == 1) {
        d->rlc_Config.u.um_Bi_Directional.ul_UM_RLC.sn_FieldLength = 1;
        d->rlc_Config.u.um_Bi_Directional.dl_UM_RLC.sn_FieldLength = 1;
        d->rlc_Config.u.um_Bi_Directional.dl_UM_RLC.t_Reordering = 10; // ms50
    } else if (choice == 2) {
        d->rlc_Config.u.um_Uni_Directional_UL.ul_UM_RLC.sn_FieldLength = 0;
        d->pdcp_Config.rlc_UM.pdcp_SN_Size = 0; // len7bits
    } else {
        d->rlc_Config.u.um_Uni_Directional_DL.dl_UM_RLC.sn_FieldLength = 1;
        d->rlc_Config.u.um_Uni_Directional_DL.dl_UM_RLC.t_Reordering = 12;
        // A downlink-only bearer has no uplink to schedule, and the writer is expected to leave
        // these parameters out. Both the flag and the contents set by am_drb are taken back.
        d->logicalChannelConfig.ul_SpecificParameters_present = 0;
        memset(&d->logicalChannelConfig.ul_SpecificParameters, 0,
               sizeof d->logicalChannelConfig.ul_SpecificParameters);
    }
}

// A round-trip input with the extension level the writer must report. Where a case mixes
// extensions the highest level counts: LCID 33 alone gives 7 and a long t-Reordering alone gives
// 9, so the case with both expects 9.
struct DrbCase {
    const char *name;
    std::function<void(LteRrc_DRB_ToAddMod *)> make;
    int ext_level;
};

// Other tests pick entries by position: index 1 for ROHC in run_with_log and index 2 for the
// extended values in DrbValues. New cases belong at the end, or those indices must change too.
const DrbCase kDrbCases[] = {
        {"am plain", [](LteRrc_DRB_ToAddMod *d) { am_drb(d, 1, 3); }, 0},
        {"am rohc, sr mask, pdcp 15-bit",
         [](LteRrc_DRB_ToAddMod *d) {
             am_drb(d, 1, 3);
             auto &hc = d->pdcp_Config.headerCompression;
             hc.choice = 1;
             hc.u.rohc.maxCID = 15;
             hc.u.rohc.profiles.profile0x0001 = hc.u.rohc.profiles.profile0x0002 = 1;
             hc.u.rohc.profiles.profile0x0004 = 1;
             d->pdcp_Config.pdcp_SN_Size_v1130_present = 1;
             d->logicalChannelConfig.logicalChannelSR_Mask_r9_present = 1;
         },
         3},
        {"am extended: v1250 LI, v1310 SN and pollPDU, pollByte-r14, 18-bit pdcp, sr prohibit",
         [](LteRrc_DRB_ToAddMod *d) {
             am_drb(d, 3, 5);
             d->rlc_Config_v1250_present = 1;
             d->rlc_Config_v1250.ul_extended_RLC_LI_Field_r12 = 1;
             d->rlc_Config_v1250.dl_extended_RLC_LI_Field_r12 = 1;
             d->rlc_Config_v1310_present = 1;
             d->rlc_Config_v1310.ul_extended_RLC_AM_SN_r13 = 1;
             d->rlc_Config_v1310.dl_extended_RLC_AM_SN_r13 = 1;
             d->rlc_Config_v1310.pollPDU_v1310_present = 1;
             d->rlc_Config_v1310.pollPDU_v1310 = 3; // p4096
             // An extended pollPDU still needs a root value. The writer puts 6, p256, there when
             // the v1310 field carries the real number, so the input must use the same pair. The
             // pollByte pair below follows the same pattern.
             d->rlc_Config.u.am.ul_AM_RLC.pollPDU = 6;
             d->rlc_Config_v1430_present = 1;
             d->rlc_Config_v1430.choice = 1;
             d->rlc_Config_v1430.u.setup.pollByte_r14 = 20; // kB13000
             d->rlc_Config.u.am.ul_AM_RLC.pollByte = 13;    // kB3000
             d->pdcp_Config.pdcp_SN_Size_v1310_present = 1;
             d->logicalChannelConfig.logicalChannelSR_Prohibit_r12_present = 1;
             d->logicalChannelConfig.logicalChannelSR_Prohibit_r12 = 1;
         },
         6},
        {"am t-Reordering 2200 ms, lcid 33",
         [](LteRrc_DRB_ToAddMod *d) {
             // LCID 10 is what the writer leaves in the root field when the r15 field carries the
             // real one, here 33. Another root value would come back as 10 and fail the
             // comparison.
             am_drb(d, 4, 10);
             d->rlc_Config.u.am.dl_AM_RLC.t_Reordering = 31; // ms1600
             d->rlc_Config_v1700_present = 1;
             d->rlc_Config_v1700.t_ReorderingExt_r17.choice = 1;
             d->rlc_Config_v1700.t_ReorderingExt_r17.u.setup = 0;
             d->logicalChannelIdentity_r15_present = 1;
             d->logicalChannelIdentity_r15 = 33;
         },
         9},
        {"um bi-directional", [](LteRrc_DRB_ToAddMod *d) { um_drb(d, 1); }, 0},
        {"um uni-directional UL", [](LteRrc_DRB_ToAddMod *d) { um_drb(d, 2); }, 0},
        {"um uni-directional DL", [](LteRrc_DRB_ToAddMod *d) { um_drb(d, 3); }, 0},
};

TEST(RbRrcLte, DrbReadWriteIdentity)
{
    for (const DrbCase &c : kDrbCases) {
        Set set(MAC_RAT_LTE);
        Value<LteRrc_DRB_ToAddMod> in(asn1_type_lte_rrc_DRB_ToAddMod);
        c.make(in.v);
        DrbFillArgs a{};
        a.tx_fifo_size = 1 << 20;
        RbParams p;
        ASSERT_EQ(fill_rbp_from_drb_add(&p, in.v, &a, nullptr), 0) << c.name;
        Rb *rb = set.add(p);
        ASSERT_NE(rb, nullptr);
        Value<LteRrc_DRB_ToAddMod> out(asn1_type_lte_rrc_DRB_ToAddMod);
        int level = 0;
        // With false as the last argument the EPS bearer identity is written, as the comparison
        // needs. Written passes true and gets a record without it.
        fill_drb_from_rb_params(out.v, rb, &level, false);
        EXPECT_EQ(asn1_compare_value(asn1_type_lte_rrc_DRB_ToAddMod, in.v, out.v), 0)
                << c.name << "\nin:  " << text(asn1_type_lte_rrc_DRB_ToAddMod, in.v)
                << "out: " << text(asn1_type_lte_rrc_DRB_ToAddMod, out.v);
        EXPECT_EQ(level, c.ext_level) << c.name;
    }
}

TEST(RbRrcLte, DrbValues)
{
    Value<LteRrc_DRB_ToAddMod> d(asn1_type_lte_rrc_DRB_ToAddMod);
    kDrbCases[2].make(d.v);
    DrbFillArgs a{};
    a.tx_fifo_size = 123456;
    a.activity_mask = 3;
    a.sched_value[0] = 1;
    a.sched_value[1] = 2;
    a.split = 1;
    a.qos_priority_level = 7;
    a.mbr_duration = 100;
    RbParams p;
    ASSERT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nullptr), 0);
    EXPECT_EQ(p.identity, 3);
    EXPECT_EQ(p.eps_bearer_id, 7);
    EXPECT_EQ(p.lcid, 5);
    EXPECT_EQ(p.rlc.tx_sn_bits, 16);
    EXPECT_EQ(p.rlc.rx_sn_bits, 16);
    EXPECT_EQ(p.rlc.tx_li_bits, 15);
    // The extensions win over the root. pollPDU index 6 would be 256 and pollByte index 13 would
    // be 3000000, but the v1310 field gives 4096 and the r14 field gives 13000 kB, with 1 kB
    // counted as 1000 bytes.
    EXPECT_EQ(p.rlc.poll_pdu, 4096);
    EXPECT_EQ(p.rlc.poll_byte, 13000000);
    EXPECT_EQ(p.rlc.status_on_reordering_expiry, 1);
    EXPECT_EQ(p.pdcp.mode, PDCP_MODE_DRB_RLC_AM);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 18);
    EXPECT_EQ(p.pdcp.status_report_required, 1);
    EXPECT_EQ(p.pdcp.discard_timer, 0);
    EXPECT_EQ(p.pdcp.tx_fifo_size, 123456);
    EXPECT_EQ(p.pbr.mode, RB_PBR_BUCKET);
    EXPECT_EQ(p.pbr.rate, 8);
    EXPECT_EQ(p.pbr.duration, 300);
    EXPECT_EQ(p.sr_prohibit, 1);
    EXPECT_EQ(p.mr_dc_split.type, RB_SPLIT_PRIMARY);
    EXPECT_EQ(p.qos_priority_level, 7);
    EXPECT_EQ(p.mbr.duration, 100);
    EXPECT_EQ(p.sched_value[1], 2);

    // um-Uni-Directional-UL: receive side only, t-Reordering 35
    Value<LteRrc_DRB_ToAddMod> u(asn1_type_lte_rrc_DRB_ToAddMod);
    um_drb(u.v, 2);
    // Drops the arguments of the AM bearer. The parameters in p are not cleared, so the transmit
    // sizes of 0 below also show that the filler overwrites the 16 and 15 left from the first
    // read.
    a = DrbFillArgs{};
    ASSERT_EQ(fill_rbp_from_drb_add(&p, u.v, &a, nullptr), 0);
    EXPECT_EQ(p.rlc.mode, RLC_UM);
    EXPECT_EQ(p.rlc.rx_sn_bits, 5);
    EXPECT_EQ(p.rlc.tx_sn_bits, 0);
    EXPECT_EQ(p.rlc.tx_li_bits, 0);
    // The uplink-only IE has no t-Reordering field, but the base station is the receiver here, so
    // the filler supplies 35 ms.
    EXPECT_EQ(p.rlc.t_reassembly, 35);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 7);
}

// Each entry spoils one thing in a fresh AM bearer from am_drb, which other tests show to be
// accepted, so the -1 can be put down to that one change.
TEST(RbRrcLte, DrbRefusals)
{
    struct Bad {
        const char *name;
        std::function<void(LteRrc_DRB_ToAddMod *)> spoil;
    };
    // The numbered cases use an index with no value behind it. pollPDU 7 is pInfinity, pollByte 14
    // is kBinfinity and t-Reordering 31 is ms1600, so 8, 15 and 32 lie just past them.
    const Bad bad[] = {
            {"no eps bearer", [](LteRrc_DRB_ToAddMod *d) { d->eps_BearerIdentity_present = 0; }},
            {"no rlc", [](LteRrc_DRB_ToAddMod *d) { d->rlc_Config_present = 0; }},
            {"t-PollRetransmit 59",
             [](LteRrc_DRB_ToAddMod *d) { d->rlc_Config.u.am.ul_AM_RLC.t_PollRetransmit = 59; }},
            {"pollPDU 8", [](LteRrc_DRB_ToAddMod *d) { d->rlc_Config.u.am.ul_AM_RLC.pollPDU = 8; }},
            {"pollByte 15",
             [](LteRrc_DRB_ToAddMod *d) { d->rlc_Config.u.am.ul_AM_RLC.pollByte = 15; }},
            {"t-Reordering 32",
             [](LteRrc_DRB_ToAddMod *d) { d->rlc_Config.u.am.dl_AM_RLC.t_Reordering = 32; }},
            {"t-StatusProhibit 62",
             [](LteRrc_DRB_ToAddMod *d) { d->rlc_Config.u.am.dl_AM_RLC.t_StatusProhibit = 62; }},
            {"pollByte-r14 32",
             [](LteRrc_DRB_ToAddMod *d) {
                 d->rlc_Config_v1430_present = 1;
                 d->rlc_Config_v1430.choice = 1;
                 d->rlc_Config_v1430.u.setup.pollByte_r14 = 32;
             }},
            {"no discard timer",
             [](LteRrc_DRB_ToAddMod *d) { d->pdcp_Config.discardTimer_present = 0; }},
            {"no lcid", [](LteRrc_DRB_ToAddMod *d) { d->logicalChannelIdentity_present = 0; }},
            {"no logical channel config",
             [](LteRrc_DRB_ToAddMod *d) { d->logicalChannelConfig_present = 0; }},
            {"no LCG",
             [](LteRrc_DRB_ToAddMod *d) {
                 d->logicalChannelConfig.ul_SpecificParameters.logicalChannelGroup_present = 0;
             }},
            {"no pdcp and no NR pdcp", [](LteRrc_DRB_ToAddMod *d) { d->pdcp_Config_present = 0; }},
    };
    for (const Bad &b : bad) {
        Value<LteRrc_DRB_ToAddMod> d(asn1_type_lte_rrc_DRB_ToAddMod);
        am_drb(d.v, 1, 3);
        b.spoil(d.v);
        DrbFillArgs a{};
        RbParams p;
        EXPECT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nullptr), -1) << b.name;
    }
    // a UM bearer's PDCP needs rlc-UM
    Value<LteRrc_DRB_ToAddMod> d(asn1_type_lte_rrc_DRB_ToAddMod);
    um_drb(d.v, 1);
    d->pdcp_Config.rlc_UM_present = 0;
    DrbFillArgs a{};
    RbParams p;
    EXPECT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nullptr), -1);
}

/// EN-DC: the LTE DRB-ToAddMod without PDCP, the NR one with it.
TEST(RbRrcLte, DrbWithNrPdcp)
{
    Value<LteRrc_DRB_ToAddMod> d(asn1_type_lte_rrc_DRB_ToAddMod);
    am_drb(d.v, 1, 3);
    d->pdcp_Config_present = 0;
    Value<NrRrc_DRB_ToAddMod> nr(asn1_type_nr_rrc_DRB_ToAddMod);
    nr->cnAssociation_present = 1;
    // Choice 0 ties the NR bearer to an EPS bearer. Its identity must be the 5 that am_drb derives
    // as 4 + 1, and the DRB identities must agree as well.
    nr->cnAssociation.choice = 0;
    nr->cnAssociation.u.eps_BearerIdentity = 5;
    nr->drb_Identity = 1;
    nr->pdcp_Config_present = 1;
    auto &drb = nr->pdcp_Config.drb;
    nr->pdcp_Config.drb_present = 1;
    drb.discardTimer_present = drb.pdcp_SN_SizeUL_present = drb.pdcp_SN_SizeDL_present = 1;
    drb.discardTimer = 7; // ms100
    // The SN sizes differ so that a mix-up of directions is visible. UL is index 1, 18 bits, and
    // becomes the receive size; DL stays at index 0, 12 bits, and becomes the transmit size.
    drb.pdcp_SN_SizeUL = 1;
    drb.statusReportRequired_present = 1;
    nr->pdcp_Config.t_Reordering_present = 1;
    nr->pdcp_Config.t_Reordering = 16; // ms140
    DrbFillArgs a{};
    RbParams p;
    ASSERT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nr.v), 0);
    EXPECT_EQ(p.pdcp_placement, RB_PDCP_OWN);
    EXPECT_EQ(p.pdcp.rat, PDCP_RAT_NR);
    EXPECT_EQ(p.pdcp.mode, PDCP_MODE_DRB_RLC_AM);
    EXPECT_EQ(p.pdcp.rx_sn_bits, 18);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 12);
    EXPECT_EQ(p.pdcp.discard_timer, 100);
    EXPECT_EQ(p.pdcp.t_reordering, 140);
    EXPECT_EQ(p.pdcp.status_report_required, 1);

    nr->cnAssociation.u.eps_BearerIdentity = 6; // not the LTE bearer's
    EXPECT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nr.v), -1);
    nr->cnAssociation.u.eps_BearerIdentity = 5;
    nr->drb_Identity = 2;
    EXPECT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nr.v), -1);

    // the secondary leg of a split bearer shares the entity
    a.split = 2;
    // No NR record is passed and the LTE one has no PDCP. A secondary leg is still accepted,
    // because it joins a PDCP entity instead of bringing its own settings.
    ASSERT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nullptr), 0);
    EXPECT_EQ(p.mr_dc_split.type, RB_SPLIT_SECONDARY);
    EXPECT_EQ(p.pdcp_placement, RB_PDCP_SHARED);

    // without eps-BearerIdentity the NR bearer must map SDAP
    d->eps_BearerIdentity_present = 0;
    a.split = 0;
    // Undoes the identity mismatch made above. The association is still an EPS one, and the LTE
    // record no longer has an EPS identity to match it, so the call must fail.
    nr->drb_Identity = 1;
    EXPECT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nr.v), -1);
    nr->cnAssociation.choice = 1;
    nr->cnAssociation.u.sdap_Config.sdap_HeaderDL = 0; // present
    nr->cnAssociation.u.sdap_Config.sdap_HeaderUL = 1; // absent
    ASSERT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nr.v), 0);
    EXPECT_EQ(p.eps_bearer_id, 0);
    // The value 1 marks a header on sent PDUs: sdap_HeaderDL 0 means present, and the downlink is
    // the transmit side. The NR tests see 2 for an uplink header.
    EXPECT_EQ(p.pdcp.sdap_header, 1);
}

// ---------------------------------------------------------------- writer limits

/// A bearer made of @p p (an AM DRB), written with its extension level.
struct Written {
    Set set{MAC_RAT_LTE};
    Value<LteRrc_DRB_ToAddMod> out{asn1_type_lte_rrc_DRB_ToAddMod};
    int level = 0;
    // The edit runs between reading and bearer creation. A test can thus give the writer values
    // that the input IE does not carry, while the rest stays that of DRB 1 on logical channel 3.
    explicit Written(const std::function<void(RbParams &)> &edit)
    {
        Value<LteRrc_DRB_ToAddMod> in(asn1_type_lte_rrc_DRB_ToAddMod);
        am_drb(in.v, 1, 3);
        DrbFillArgs a{};
        RbParams p;
        EXPECT_EQ(fill_rbp_from_drb_add(&p, in.v, &a, nullptr), 0);
        edit(p);
        Rb *rb = set.add(p);
        fill_drb_from_rb_params(out.v, rb, &level, true);
    }
};

TEST(RbRrcLte, WriterExtensions)
{
    {
        // Both pollByte lists count in whole kilobytes, so 500 bytes has no entry. The writer
        // falls back to infinity and adds no r14 field.
        Written w([](RbParams &p) { p.rlc.poll_byte = 500; });
        EXPECT_EQ(w.out->rlc_Config.u.am.ul_AM_RLC.pollByte, 14u); // kBinfinity
        EXPECT_EQ(w.out->rlc_Config_v1430_present, 0u);
        EXPECT_EQ(w.out->eps_BearerIdentity_present, 0u); // omitted on request
    }
    {
        // A size outside the root list is split in two: the root takes its nearest end and the r14
        // field the exact size. 4000 kB leaves 3000 kB in the root, and the 2 kB of the next block
        // leaves 25 kB there.
        Written w([](RbParams &p) { p.rlc.poll_byte = 4000000; });
        EXPECT_EQ(w.out->rlc_Config.u.am.ul_AM_RLC.pollByte, 13u);   // kB3000
        EXPECT_EQ(w.out->rlc_Config_v1430.u.setup.pollByte_r14, 7u); // kB4000
        EXPECT_EQ(w.level, 6);
    }
    {
        Written w([](RbParams &p) { p.rlc.poll_byte = 2000; });
        EXPECT_EQ(w.out->rlc_Config.u.am.ul_AM_RLC.pollByte, 0u);    // kB25
        EXPECT_EQ(w.out->rlc_Config_v1430.u.setup.pollByte_r14, 1u); // kB2
    }
    {
        Written w([](RbParams &p) { p.rlc.t_reassembly = 3200; });
        EXPECT_EQ(w.out->rlc_Config.u.am.dl_AM_RLC.t_Reordering, 31u); // ms1600
        EXPECT_EQ(w.out->rlc_Config_v1700.t_ReorderingExt_r17.u.setup, 1u);
        EXPECT_EQ(w.level, 9);
    }
    {
        // The bearer has a single LCID, 33. Splitting it into a root value of 10 and the r15 field
        // is the writer's work, and kDrbCases depends on that 10.
        Written w([](RbParams &p) { p.lcid = 33; });
        EXPECT_EQ(w.out->logicalChannelIdentity, 10u);
        EXPECT_EQ(w.out->logicalChannelIdentity_r15, 33u);
        EXPECT_EQ(w.level, 7);
    }
    {
        Written w([](RbParams &p) { p.rlc.poll_pdu = 16384; });
        EXPECT_EQ(w.out->rlc_Config.u.am.ul_AM_RLC.pollPDU, 6u); // p256
        EXPECT_EQ(w.out->rlc_Config_v1310.pollPDU_v1310, 7u);
        EXPECT_EQ(w.level, 5);
    }
}

TEST(RbRrcLteDeathTest, WriterValueOutsideItsList)
{
    // 47 ms lies between the entries for 45 and 50 ms. The writer does not round this timer but
    // aborts in its table lookup. The object is built in the death test's child process, so the
    // test run goes on.
    EXPECT_DEATH(Written([](RbParams &p) { p.rlc.t_poll_retransmit = 47; }),
                 "parse_int32_table.*`0'");
}

// ---------------------------------------------------------------- warning

std::string
run_with_log(bool force)
{
    // The process id keeps test processes that run side by side from sharing a log file. Both
    // calls in one process use the same path, so the file is removed at the end.
    std::string path = "/tmp/norvex_rb_rrc_" + std::to_string(getpid());
    LogCtx *log = lte_log_new(0);
    lte_log_open_file(log, path.c_str());
    lte_log_set_level(log, LOG_LAYER_PDCP, LOG_LEVEL_WARN);
    Value<LteRrc_DRB_ToAddMod> d(asn1_type_lte_rrc_DRB_ToAddMod);
    kDrbCases[1].make(d.v); // ROHC
    DrbFillArgs a{};
    a.force_ipv4_zero_udp_checksum = force;
    a.log = log;
    RbParams p;
    EXPECT_EQ(fill_rbp_from_drb_add(&p, d.v, &a, nullptr), 0);
    EXPECT_EQ(p.pdcp.force_ipv4_zero_udp_checksum, force ? 1 : 0);
    EXPECT_EQ(p.pdcp.rohc, 1);
    EXPECT_EQ(p.pdcp.rohc_ip_id_from_sn, 1);
    // Flushing and closing come before the file is read, so that buffered lines are not missed.
    lte_log_flush(log);
    lte_log_free(log);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path.c_str());
    return ss.str();
}

TEST(RbRrcLte, ZeroUdpChecksumIsWarned)
{
    // The two runs differ in the force flag alone. The second search uses the bare word checksum,
    // which would also catch a differently worded warning.
    std::string with = run_with_log(true), without = run_with_log(false);
    EXPECT_NE(with.find("IPv4 UDP checksums are forced to zero"), std::string::npos) << with;
    EXPECT_EQ(without.find("checksum"), std::string::npos) << without;
}

} // namespace
