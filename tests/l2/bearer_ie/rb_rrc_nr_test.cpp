// NR bearer IEs: SRB/DRB-ToAddMod with RLC-BearerConfig, the MBS broadcast
// MRB and SDT-Config, read into RbParams and written back from bearers.
#include "rb_rrc_harness.h"

#include <functional>

using namespace rb_rrc_test;

namespace
{

// Marks the bearer as an SRB on the logical channel of the same number. Whatever else the record
// holds stays: a zeroed record has no RLC or MAC configuration, while SrbReadWriteIdentity calls
// this after am_bearer to keep those parts.
void
srb_bearer(NrRrc_RLC_BearerConfig *c, int srb)
{
    c->logicalChannelIdentity = (uint32_t)srb;
    c->servedRadioBearer_present = 1;
    c->servedRadioBearer.choice = 0;
    c->servedRadioBearer.u.srb_Identity = (uint32_t)srb;
}

// The record carries neither RLC nor logical channel configuration, so the values checked are the
// filler's defaults for NR SRBs. The null SRB-ToAddMod brings out the PDCP defaults in the same
// way.
TEST(RbRrcNr, Srb1Defaults)
{
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    srb_bearer(c.v, 1);
    RbParams p;
    ASSERT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, nullptr, nullptr), 0);
    EXPECT_EQ(p.type, RB_TYPE_SRB);
    EXPECT_EQ(p.lcid, 1);
    EXPECT_EQ(p.rlc.rat, RLC_RAT_NR);
    EXPECT_EQ(p.rlc.mode, RLC_AM);
    EXPECT_EQ(p.rlc.tx_sn_bits, 12);
    EXPECT_EQ(p.rlc.rx_sn_bits, 12);
    EXPECT_EQ(p.rlc.t_poll_retransmit, 45);
    EXPECT_EQ(p.rlc.poll_pdu, 0);
    EXPECT_EQ(p.rlc.poll_byte, 0);
    // TS 38.331 9.2.1: maxRetxThreshold t8
    EXPECT_EQ(p.rlc.max_retx_threshold, 8);
    EXPECT_EQ(p.rlc.t_reassembly, 35);
    EXPECT_EQ(p.rlc.t_status_prohibit, 0);
    EXPECT_EQ(p.rlc.status_on_reordering_expiry, 1);
    EXPECT_EQ(p.priority, 1);
    EXPECT_EQ(p.pbr.mode, RB_PBR_INFINITY);
    EXPECT_EQ(p.pbr.duration, 5);
    EXPECT_EQ(p.sr_id, RB_SR_ID_NONE);
    EXPECT_EQ(p.pdcp.rat, PDCP_RAT_NR);
    EXPECT_EQ(p.pdcp.mode, PDCP_MODE_SRB);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 12);
    EXPECT_EQ(p.pdcp.maci_present, 1);
    EXPECT_EQ(p.pdcp.t_reordering, -1);

    srb_bearer(c.v, 2);
    ASSERT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, nullptr, nullptr), 0);
    EXPECT_EQ(p.priority, 3);

    // a DRB is not an SRB; UM is not accepted for an SRB
    c->servedRadioBearer.choice = 1;
    EXPECT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, nullptr, nullptr), -1);
    srb_bearer(c.v, 1);
    c->rlc_Config_present = 1;
    c->rlc_Config.choice = 1;
    EXPECT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, nullptr, nullptr), -1);
}

// The two calls have the same arguments and differ in what the set holds. Once a bearer for SRB 1
// exists, the filler finds its PDCP entity and marks the new parameters as shared, so the first
// bearer must be added before the second call.
TEST(RbRrcNr, SrbSharesAnExistingEntity)
{
    Set set(MAC_RAT_NR);
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    srb_bearer(c.v, 1);
    RbParams p;
    ASSERT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, &set.rbs, nullptr), 0);
    EXPECT_EQ(p.pdcp_placement, RB_PDCP_OWN);
    ASSERT_NE(set.add(p), nullptr);
    ASSERT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, &set.rbs, nullptr), 0);
    EXPECT_EQ(p.pdcp_placement, RB_PDCP_SHARED);
}

// ---------------------------------------------------------------- DRB

/// An AM DRB bearer config with every part in the root.
void
am_bearer(NrRrc_RLC_BearerConfig *c, int drb, int lcid)
{
    // rlc_Config.choice is not written and must already be 0, AM. The record therefore has to be
    // zeroed or cleared before the call, or a leftover choice or extension flag would change the
    // bearer.
    c->logicalChannelIdentity = (uint32_t)lcid;
    c->servedRadioBearer_present = 1;
    c->servedRadioBearer.choice = 1;
    c->servedRadioBearer.u.drb_Identity = (uint32_t)drb;
    c->rlc_Config_present = 1;
    NrRrc_UL_AM_RLC &ul = c->rlc_Config.u.am.ul_AM_RLC;
    NrRrc_DL_AM_RLC &dl = c->rlc_Config.u.am.dl_AM_RLC;
    ul.sn_FieldLength_present = dl.sn_FieldLength_present = 1;
    ul.sn_FieldLength = dl.sn_FieldLength = 1; // size18
    ul.t_PollRetransmit = 8;                   // ms45
    ul.pollPDU = 23;                           // infinity
    ul.pollByte = 43;                          // infinity
    ul.maxRetxThreshold = 5;                   // t8
    dl.t_Reassembly = 7;                       // ms35
    dl.t_StatusProhibit = 0;
    c->mac_LogicalChannelConfig_present = 1;
    NrRrc_LogicalChannelConfig &lc = c->mac_LogicalChannelConfig;
    lc.ul_SpecificParameters_present = 1;
    lc.ul_SpecificParameters.priority = 10;
    lc.ul_SpecificParameters.prioritisedBitRate = 8; // kBps1024
    lc.ul_SpecificParameters.bucketSizeDuration = 4; // ms100
    lc.ul_SpecificParameters.logicalChannelGroup_present = 1;
    lc.ul_SpecificParameters.logicalChannelGroup = 2;
    lc.ul_SpecificParameters.schedulingRequestID_present = 1;
    lc.ul_SpecificParameters.schedulingRequestID = 0;
}

// Fills the SDAP and PDCP half that goes with am_bearer or um_bearer, and the callers pass the
// same DRB identity to both halves. It clears no flags, so it too relies on a zeroed record.
void
drb_add(NrRrc_DRB_ToAddMod *d, int drb)
{
    d->cnAssociation_present = 1;
    d->cnAssociation.choice = 1;
    d->cnAssociation.u.sdap_Config.pdu_Session = 1;
    // The header fields count the other way round from a flag: 0 is present and 1 is absent. With
    // a header on the uplink alone the base station gets sdap_header 2, and the UE's view gets 1.
    d->cnAssociation.u.sdap_Config.sdap_HeaderDL = 1; // absent
    d->cnAssociation.u.sdap_Config.sdap_HeaderUL = 0; // present
    d->cnAssociation.u.sdap_Config.defaultDRB = 1;
    d->drb_Identity = (uint32_t)drb;
    d->pdcp_Config_present = 1;
    NrRrc_PDCP_Config &pc = d->pdcp_Config;
    pc.drb_present = 1;
    pc.drb.discardTimer_present = 1;
    pc.drb.discardTimer = 15; // infinity
    pc.drb.pdcp_SN_SizeUL_present = pc.drb.pdcp_SN_SizeDL_present = 1;
    pc.drb.pdcp_SN_SizeUL = pc.drb.pdcp_SN_SizeDL = 1; // len18bits
    pc.drb.statusReportRequired_present = 1;
    pc.t_Reordering_present = 1;
    pc.t_Reordering = 19; // ms200
}

// Builds on the AM bearer as DRB 2 on logical channel 5 and keeps its MAC part. The choice is 1
// for both directions, 2 for uplink, and otherwise it must be 3 for downlink. The matching drb_add
// call must pass DRB 2.
void
um_bearer(NrRrc_RLC_BearerConfig *c, uint32_t choice)
{
    am_bearer(c, 2, 5);
    // The RLC modes share the union, so the AM indices have to go before UM fields are set; a
    // leftover such as pollPDU 23 could otherwise turn up inside a UM field.
    memset(&c->rlc_Config.u, 0, sizeof c->rlc_Config.u);
    c->rlc_Config.choice = choice;
    NrRrc_DL_UM_RLC *dl = nullptr;
    if (choice == 1) {
        c->rlc_Config.u.um_Bi_Directional.ul_UM_RLC.sn_FieldLength_present = 1;
        c->rlc_Config.u.um_Bi_Directional.ul_UM_RLC.sn_FieldLength = 1;
        dl = &c->rlc_Config.u.um_Bi_Directional.dl_UM_RLC;
    } else if (choice == 2) {
        c->rlc_Config.u.um_Uni_Directional_UL.ul_UM_RLC.sn_FieldLength_present = 1;
    } else {
        dl = &c->rlc_Config.u.um_Uni_Directional_DL.dl_UM_RLC;
    }
    if (dl) {
        dl->sn_FieldLength_present = 1;
        dl->sn_FieldLength = choice == 1 ? 1 : 0;
        dl->t_Reassembly = 10; // ms50
    }
}

// A round-trip input made of two IEs. The level is the one the PDCP writer reports: 7 without a
// discard timer extension, 8 with the r16 one and 9 with the r17 one. RLC extensions do not raise
// it, as the last case shows.
struct DrbCase {
    const char *name;
    std::function<void(NrRrc_RLC_BearerConfig *, NrRrc_DRB_ToAddMod *)> make;
    int ext_level;
};

// DrbValues takes entry 2 by position, so new cases belong at the end.
const DrbCase kDrbCases[] = {
        {"am 18-bit",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             am_bearer(c, 1, 4);
             drb_add(d, 1);
         },
         7},
        {"am 12-bit, rohc, integrity, out of order, sr flags, cg type 1",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             am_bearer(c, 1, 4);
             c->rlc_Config.u.am.ul_AM_RLC.sn_FieldLength = 0;
             c->rlc_Config.u.am.dl_AM_RLC.sn_FieldLength = 0;
             c->rlc_Config.u.am.ul_AM_RLC.pollPDU = 2;  // p16
             c->rlc_Config.u.am.ul_AM_RLC.pollByte = 6; // kB25
             auto &u = c->mac_LogicalChannelConfig.ul_SpecificParameters;
             u.logicalChannelSR_Mask = 1;
             u.logicalChannelSR_DelayTimerApplied = 1;
             u.configuredGrantType1Allowed_present = 1;
             u.prioritisedBitRate = 15; // infinity
             drb_add(d, 1);
             auto &hc = d->pdcp_Config.drb.headerCompression;
             hc.choice = 1;
             hc.u.rohc.maxCID = 16;
             hc.u.rohc.profiles.profile0x0001 = hc.u.rohc.profiles.profile0x0002 = 1;
             d->pdcp_Config.drb.integrityProtection_present = 1;
             d->pdcp_Config.drb.outOfOrderDelivery_present = 1;
             d->pdcp_Config.drb.pdcp_SN_SizeUL = d->pdcp_Config.drb.pdcp_SN_SizeDL = 0;
             d->pdcp_Config.drb.discardTimer = 7; // ms100
             d->pdcp_Config.t_Reordering_present = 0;
         },
         7},
        {"am extensions: t-StatusProhibit ms3, t-Reassembly 550, discard 0.5 ms",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             am_bearer(c, 3, 6);
             c->rlc_Config_v1610_present = 1;
             c->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610_present = 1;
             // Index 2 is 3 ms. The root field stays at 0 ms from am_bearer, which is also what
             // the writer puts there when the v1610 field carries the time.
             c->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610 = 2;
             // The root takes index 30, 200 ms, beside the r17 index 4 that means 550 ms. The
             // input must use the writer's own pairing or the comparison fails.
             c->rlc_Config.u.am.dl_AM_RLC.t_Reassembly = 30; // ms200
             c->rlc_Config_v1700_present = 1;
             c->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17_present = 1;
             c->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17 = 4; // ms550
             drb_add(d, 3);
             d->pdcp_Config.discardTimerExt_r16_present = 1;
             d->pdcp_Config.discardTimerExt_r16.choice = 1;
             // Index 0 is 0.5 ms. The root discardTimer is still infinity from drb_add, and the
             // writer produces that same pair.
             d->pdcp_Config.discardTimerExt_r16.u.setup = 0;
         },
         8},
        {"am discard 2000 ms, ciphering disabled",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             am_bearer(c, 4, 7);
             drb_add(d, 4);
             d->pdcp_Config.drb.discardTimer = 14; // ms1500
             d->pdcp_Config.discardTimerExt2_r17_present = 1;
             d->pdcp_Config.discardTimerExt2_r17.choice = 1;
             d->pdcp_Config.cipheringDisabled_present = 1;
         },
         9},
        {"um bi-directional",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             um_bearer(c, 1);
             drb_add(d, 2);
             // PDCP status reports go with AM bearers, so the flag from drb_add is taken back for
             // UM; the writer is expected to leave it out there.
             d->pdcp_Config.drb.statusReportRequired_present = 0;
         },
         7},
        {"um uni-directional UL",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             um_bearer(c, 2);
             drb_add(d, 2);
             d->pdcp_Config.drb.statusReportRequired_present = 0;
         },
         7},
        {"um uni-directional DL, t-Reassembly 1100",
         [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d) {
             um_bearer(c, 3);
             c->rlc_Config.u.um_Uni_Directional_DL.dl_UM_RLC.t_Reassembly = 30;
             c->rlc_Config_v1700_present = 1;
             c->rlc_Config_v1700.dl_UM_RLC_v1700.t_ReassemblyExt_r17_present = 1;
             c->rlc_Config_v1700.dl_UM_RLC_v1700.t_ReassemblyExt_r17 = 5;
             drb_add(d, 2);
             d->pdcp_Config.drb.statusReportRequired_present = 0;
         },
         7},
};

// One bearer is written back as two IEs, the RLC bearer from rb and the PDCP configuration from
// its entity. The cnAssociation and the DRB identity in drb are not part of the comparison.
TEST(RbRrcNr, DrbReadWriteIdentity)
{
    for (const DrbCase &c : kDrbCases) {
        Set set(MAC_RAT_NR);
        Value<NrRrc_RLC_BearerConfig> in(asn1_type_nr_rrc_RLC_BearerConfig);
        Value<NrRrc_DRB_ToAddMod> drb(asn1_type_nr_rrc_DRB_ToAddMod);
        c.make(in.v, drb.v);
        DrbFillArgs a{};
        a.tx_fifo_size = 1 << 20;
        RbParams p;
        ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, drb.v, &a, in.v, &set.rbs, false), 0) << c.name;
        Rb *rb = set.add(p);
        ASSERT_NE(rb, nullptr);
        Value<NrRrc_RLC_BearerConfig> out(asn1_type_nr_rrc_RLC_BearerConfig);
        fill_nr_rlc_bearer_config_from_rb_params(out.v, rb);
        EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_RLC_BearerConfig, in.v, out.v), 0)
                << c.name << "\nin:  " << text(asn1_type_nr_rrc_RLC_BearerConfig, in.v)
                << "out: " << text(asn1_type_nr_rrc_RLC_BearerConfig, out.v);
        Value<NrRrc_PDCP_Config> pc(asn1_type_nr_rrc_PDCP_Config);
        int level = 0;
        float dt = fill_nr_pdcp_from_rb_params(pc.v, rb->pdcp.entity, &level);
        EXPECT_EQ(dt, p.pdcp.discard_timer);
        EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_PDCP_Config, &drb->pdcp_Config, pc.v), 0)
                << c.name << "\nin:  " << text(asn1_type_nr_rrc_PDCP_Config, &drb->pdcp_Config)
                << "out: " << text(asn1_type_nr_rrc_PDCP_Config, pc.v);
        EXPECT_EQ(level, c.ext_level) << c.name;
    }
}

TEST(RbRrcNr, DrbValues)
{
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
    kDrbCases[2].make(c.v, d.v);
    DrbFillArgs a{};
    a.tx_fifo_size = 7777;
    a.split = 1;
    RbParams p;
    // The last argument tells which side of the split is being filled. With split code 1, true
    // gives the primary leg, and false, further down, gives the secondary leg that shares a PDCP
    // entity.
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, true), 0);
    EXPECT_EQ(p.identity, 3);
    EXPECT_EQ(p.eps_bearer_id, 0);
    EXPECT_EQ(p.lcid, 6);
    EXPECT_EQ(p.mr_dc_split.type, RB_SPLIT_PRIMARY);
    EXPECT_EQ(p.rlc.t_status_prohibit, 3);
    EXPECT_EQ(p.rlc.t_reassembly, 550);
    EXPECT_EQ(p.rlc.tx_sn_bits, 18);
    EXPECT_EQ(p.pdcp.discard_timer, 0.5f);
    EXPECT_EQ(p.pdcp.t_reordering, 200);
    EXPECT_EQ(p.pdcp.sdap_header, 2); // uplink (received) PDUs carry the header
    EXPECT_EQ(p.pdcp.tx_fifo_size, 7777);
    EXPECT_EQ(p.pbr.mode, RB_PBR_BUCKET);
    EXPECT_EQ(p.pbr.rate, 1024);
    EXPECT_EQ(p.pbr.duration, 100);
    EXPECT_EQ(p.sr_id, 0);

    // the other side of split code 1 is the secondary leg: shared PDCP
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), 0);
    EXPECT_EQ(p.mr_dc_split.type, RB_SPLIT_SECONDARY);
    EXPECT_EQ(p.pdcp_placement, RB_PDCP_SHARED);

    // the UE's view: directions swap
    a = DrbFillArgs{};
    a.mirror = 1;
    // Makes the two directions differ, 12 bits up and 18 down, so that the swap can be seen. The
    // UE sends on the uplink, so 12 becomes the transmit size.
    c->rlc_Config.u.am.ul_AM_RLC.sn_FieldLength = 0;
    d->pdcp_Config.drb.pdcp_SN_SizeUL = 0;
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), 0);
    EXPECT_EQ(p.mr_dc_split.type, RB_SPLIT_NONE);
    EXPECT_EQ(p.rlc.tx_sn_bits, 12);
    EXPECT_EQ(p.rlc.rx_sn_bits, 18);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 12);
    EXPECT_EQ(p.pdcp.rx_sn_bits, 18);
    EXPECT_EQ(p.pdcp.sdap_header, 1);

    // t-PollRetransmit: index 62 is ms4-v1610, 63 is a spare
    c->rlc_Config.u.am.ul_AM_RLC.t_PollRetransmit = 62;
    a = DrbFillArgs{};
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), 0);
    EXPECT_EQ(p.rlc.t_poll_retransmit, 4);
    c->rlc_Config.u.am.ul_AM_RLC.t_PollRetransmit = 63;
    EXPECT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), -1);
}

// Three root values, index 0, 100 ms and infinity, go with the same r16 index 0. The result must
// be 0.5 ms for each of them, so the root value has no influence once the extension is set up.
TEST(RbRrcNr, DiscardTimerExtensionWins)
{
    Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
    drb_add(d.v, 1);
    d->pdcp_Config.discardTimerExt_r16_present = 1;
    d->pdcp_Config.discardTimerExt_r16.choice = 1;
    d->pdcp_Config.discardTimerExt_r16.u.setup = 0;
    DrbFillArgs a{};
    for (uint32_t dt : {0u, 7u, 15u}) {
        d->pdcp_Config.drb.discardTimer = dt;
        PdcpConfig p{};
        ASSERT_EQ(parse_pdcp_config_nr(&p, &d->pdcp_Config, nullptr, &a, true), 0);
        EXPECT_EQ(p.discard_timer, 0.5f);
    }
}

TEST(RbRrcNr, DrbRefusalsAndSharedEntity)
{
    Set set(MAC_RAT_NR);
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
    am_bearer(c.v, 1, 4);
    drb_add(d.v, 1);
    // Ties DRB 1 to an EPS bearer instead of SDAP. Nothing else in the two records is set to 6, so
    // the identity checked later can come from here alone.
    d->cnAssociation.choice = 0;
    d->cnAssociation.u.eps_BearerIdentity = 6;
    DrbFillArgs a{};
    RbParams p;
    // without a DRB-ToAddMod and without an entity to join
    EXPECT_EQ(fill_rbp_from_drb_add_nr(&p, nullptr, &a, c.v, &set.rbs, false), -1);
    // an SRB
    c->servedRadioBearer.choice = 0;
    EXPECT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, &set.rbs, false), -1);
    c->servedRadioBearer.choice = 1;
    // no logical channel configuration
    c->mac_LogicalChannelConfig_present = 0;
    EXPECT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, &set.rbs, false), -1);
    c->mac_LogicalChannelConfig_present = 1;
    // PDCP without its SN sizes
    d->pdcp_Config.drb.pdcp_SN_SizeDL_present = 0;
    EXPECT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, &set.rbs, false), -1);
    d->pdcp_Config.drb.pdcp_SN_SizeDL_present = 1;

    // Everything spoiled above has been mended, so success shows that each refusal had the cause
    // it was meant to have. The bearer made from these parameters is also what the last step
    // needs.
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, &set.rbs, false), 0);
    EXPECT_EQ(p.eps_bearer_id, 6);
    ASSERT_NE(set.add(p), nullptr);
    // a second leg: identity and EPS bearer from the entity it joins
    c->logicalChannelIdentity = 9;
    // A call without a DRB-ToAddMod was refused at the start and now succeeds, since the set has a
    // PDCP entity for DRB 1. LCID 9 makes this another RLC leg, while the served bearer still
    // names DRB 1.
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, nullptr, &a, c.v, &set.rbs, false), 0);
    EXPECT_EQ(p.pdcp_placement, RB_PDCP_SHARED);
    EXPECT_EQ(p.identity, 1);
    EXPECT_EQ(p.eps_bearer_id, 6);
}

TEST(RbRrcNr, SrbReadWriteIdentity)
{
    Set set(MAC_RAT_NR);
    Value<NrRrc_RLC_BearerConfig> in(asn1_type_nr_rrc_RLC_BearerConfig);
    // The order matters. am_bearer fills the RLC and MAC parts and marks a DRB, and srb_bearer
    // then replaces that mark and the LCID. Priority 10 stays, so it must survive the round trip
    // instead of the SRB2 default of 3.
    am_bearer(in.v, 1, 2);
    srb_bearer(in.v, 2);
    in->rlc_Config.u.am.ul_AM_RLC.sn_FieldLength = 0;
    in->rlc_Config.u.am.dl_AM_RLC.sn_FieldLength = 0;
    in->mac_LogicalChannelConfig.ul_SpecificParameters.prioritisedBitRate = 15;
    Value<NrRrc_SRB_ToAddMod> srb(asn1_type_nr_rrc_SRB_ToAddMod);
    srb->srb_Identity = 2;
    srb->pdcp_Config_present = 1;
    srb->pdcp_Config.t_Reordering_present = 1;
    srb->pdcp_Config.t_Reordering = 35; // ms3000
    RbParams p;
    ASSERT_EQ(fill_rbp_from_srb_add_nr(&p, srb.v, in.v, &set.rbs, nullptr), 0);
    Rb *rb = set.add(p);
    ASSERT_NE(rb, nullptr);
    Value<NrRrc_RLC_BearerConfig> out(asn1_type_nr_rrc_RLC_BearerConfig);
    fill_nr_rlc_bearer_config_from_rb_params(out.v, rb);
    EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_RLC_BearerConfig, in.v, out.v), 0)
            << "in:  " << text(asn1_type_nr_rrc_RLC_BearerConfig, in.v)
            << "out: " << text(asn1_type_nr_rrc_RLC_BearerConfig, out.v);
    Value<NrRrc_SRB_ToAddMod> srb_out(asn1_type_nr_rrc_SRB_ToAddMod);
    fill_nr_srb_from_rb_params(srb_out.v, rb);
    EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_SRB_ToAddMod, srb.v, srb_out.v), 0);
}

// ---------------------------------------------------------------- MRB

TEST(RbRrcNr, BroadcastMrb)
{
    Value<NrRrc_MRB_PDCP_ConfigBroadcast_r17> pc(asn1_type_nr_rrc_MRB_PDCP_ConfigBroadcast_r17);
    NrRrc_MRB_RLC_ConfigBroadcast_r17 rc{};
    // The test gives no separate bearer identity, and the filler uses the LCID for it, so both are
    // expected to be 7.
    rc.logicalChannelIdentity_r17 = 7;
    MrbFillArgs a{};
    a.priority = 5;
    a.tx_fifo_size = 4096;
    RbParams p;
    ASSERT_EQ(fill_rbp_from_mrb(&p, pc.v, &rc, &a), 0);
    EXPECT_EQ(p.type, RB_TYPE_MRB);
    EXPECT_EQ(p.lcid, 7);
    EXPECT_EQ(p.identity, 7);
    EXPECT_EQ(p.priority, 5);
    EXPECT_EQ(p.qos_priority_level, 5);
    EXPECT_EQ(p.rlc.mode, RLC_UM);
    // With the optional fields absent RLC takes 12 bits and PDCP 18. The base station sends a
    // broadcast bearer and does not receive it, hence the receive sizes of 0.
    EXPECT_EQ(p.rlc.tx_sn_bits, 12);
    EXPECT_EQ(p.rlc.rx_sn_bits, 0);
    EXPECT_EQ(p.pdcp.mode, PDCP_MODE_MRB);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 18);
    EXPECT_EQ(p.pdcp.rx_sn_bits, 0);
    // Here an absent reordering timer reads as 0, unlike the -1 of SRBs.
    EXPECT_EQ(p.pdcp.t_reordering, 0);
    EXPECT_EQ(p.pdcp.rohc, 0);
    EXPECT_EQ(p.pdcp.tx_fifo_size, 4096);

    // The value behind the flag stays at index 0, 6 bits. Presence alone thus moves RLC from 12 to
    // 6 bits, and the PDCP flag below moves PDCP from 18 to 12 in the same way.
    rc.sn_FieldLength_r17_present = 1;
    rc.t_Reassembly_r17_present = 1;
    rc.t_Reassembly_r17 = 4; // ms20
    pc->pdcp_SN_SizeDL_r17_present = 1;
    pc->headerCompression_r17.choice = 1;
    pc->headerCompression_r17.u.rohc.maxCID_r17 = 3;
    pc->t_Reordering_r17_present = 1;
    pc->t_Reordering_r17 = 7; // ms2750
    ASSERT_EQ(fill_rbp_from_mrb(&p, pc.v, &rc, &a), 0);
    EXPECT_EQ(p.rlc.tx_sn_bits, 6);
    EXPECT_EQ(p.rlc.rx_sn_bits, 0);
    EXPECT_EQ(p.rlc.t_reassembly, 20);
    EXPECT_EQ(p.pdcp.tx_sn_bits, 12);
    EXPECT_EQ(p.pdcp.rohc, 1);
    EXPECT_EQ(p.pdcp.max_cid, 3);
    // The test sets no profile in the IE; the filler turns on 0x0001 and 0x0002 by itself.
    EXPECT_EQ(p.pdcp.profile0x0001, 1);
    EXPECT_EQ(p.pdcp.profile0x0002, 1);
    EXPECT_EQ(p.pdcp.profile0x0004, 0);
    EXPECT_EQ(p.pdcp.t_reordering, 2750);

    Set set(MAC_RAT_NR);
    EXPECT_NE(set.add(p), nullptr);
}

// ---------------------------------------------------------------- SDT

TEST(RbRrcNr, SdtConfig)
{
    Set set(MAC_RAT_NR);
    // One bearer of the scenario. The activity value becomes its activity mask, rohc asks for
    // header compression, and mark becomes mark_resume, which selects the bearer for SDT.
    struct Made {
        int type, id, lcid, prio, activity, rohc, mark;
    };
    // The expected answers come from this table. SRB 1 has priority 1 and the unmarked DRB 3 has
    // 2, so a result of 3 shows that neither is counted. The SRBs stand first because srb_bearer
    // does not clear a record that am_bearer has filled.
    const Made made[] = {
            {RB_TYPE_SRB, 1, 1, 1, 3, 0, 1}, {RB_TYPE_SRB, 2, 2, 3, 3, 0, 1},
            {RB_TYPE_DRB, 1, 4, 9, 3, 1, 1}, {RB_TYPE_DRB, 2, 5, 7, 2, 0, 1},
            {RB_TYPE_DRB, 3, 6, 2, 3, 0, 0},
    };
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
    for (const Made &m : made) {
        RbParams p;
        if (m.type == RB_TYPE_SRB) {
            srb_bearer(c.v, m.id);
            ASSERT_EQ(fill_rbp_from_srb_add_nr(&p, nullptr, c.v, nullptr, nullptr), 0);
        } else {
            // am_bearer and drb_add clear nothing of an earlier round, so without this the header
            // compression of DRB 1 would still be set for DRB 2.
            asn1_clear_value(asn1_type_nr_rrc_RLC_BearerConfig, c.v);
            asn1_clear_value(asn1_type_nr_rrc_DRB_ToAddMod, d.v);
            am_bearer(c.v, m.id, m.lcid);
            drb_add(d.v, m.id);
            if (m.rohc) {
                d->pdcp_Config.drb.headerCompression.choice = 1;
                d->pdcp_Config.drb.headerCompression.u.rohc.maxCID = 15;
            }
            DrbFillArgs a{};
            a.activity_mask = (uint8_t)m.activity;
            ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), 0);
        }
        p.priority = (uint8_t)m.prio;
        Rb *rb = set.add(p);
        ASSERT_NE(rb, nullptr);
        rb->mark_resume = (uint8_t)m.mark;
    }
    Value<NrRrc_SDT_Config_r17> sdt(asn1_type_nr_rrc_SDT_Config_r17);
    Value<NrRrc_SDT_MAC_PHY_CG_Config_r17> cg(asn1_type_nr_rrc_SDT_MAC_PHY_CG_Config_r17);
    int r = fill_nr_sdt_config_from_rb_list(
            sdt.v, &cg->cg_SDT_ConfigLCH_RestrictionToAddModList_r17, &set.rbs, true);
    EXPECT_EQ(r, 3); // SRB2 beats DRB 2's priority 7
    ASSERT_EQ(sdt->sdt_DRB_List_r17_present, 1u);
    ASSERT_EQ(sdt->sdt_DRB_List_r17.count, 2u);
    // the bearer list is in priority order
    EXPECT_EQ(sdt->sdt_DRB_List_r17.elems[0], 2u);
    EXPECT_EQ(sdt->sdt_DRB_List_r17.elems[1], 1u);
    EXPECT_EQ(sdt->sdt_SRB2_Indication_r17_present, 1u);
    EXPECT_EQ(sdt->sdt_DRB_ContinueROHC_r17_present, 1u);
    auto &list = cg->cg_SDT_ConfigLCH_RestrictionToAddModList_r17;
    // The writer gets the address of the list and not the record around it, so the caller has to
    // set the presence flag from the count.
    cg->cg_SDT_ConfigLCH_RestrictionToAddModList_r17_present = list.count > 0;
    ASSERT_EQ(list.count, 1u);
    // LCID 4 is DRB 1, whose activity mask is 3. DRB 2 is in the SDT list too, but its mask is 2
    // and it gets no entry.
    EXPECT_EQ(list.elems[0].logicalChannelIdentity_r17, 4u);
    EXPECT_EQ(list.elems[0].configuredGrantType1Allowed_r17_present, 1u);
    ASN1Error err;
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_SDT_Config_r17, sdt.v, &err), 1)
            << err.message;

    // without the SRB2 mark: the smallest DRB priority; without ROHC
    // continuation asked for: no ROHC item
    for (Rb *rb = set.rbs.rb_list; rb; rb = rb->next)
        if (rb->type == RB_TYPE_SRB)
            rb->mark_resume = 0;
    // A new record, so that flags from the first call cannot be mistaken for output of this one.
    // The expected 7 is the smaller of the DRB priorities 7 and 9.
    Value<NrRrc_SDT_Config_r17> sdt2(asn1_type_nr_rrc_SDT_Config_r17);
    EXPECT_EQ(fill_nr_sdt_config_from_rb_list(sdt2.v, nullptr, &set.rbs, false), 7);
    EXPECT_EQ(sdt2->sdt_SRB2_Indication_r17_present, 0u);
    EXPECT_EQ(sdt2->sdt_DRB_ContinueROHC_r17_present, 0u);
    for (Rb *rb = set.rbs.rb_list; rb; rb = rb->next)
        rb->mark_resume = 0;
    // With no bearer marked there is nothing to offer: the result is -1, which cannot be taken for
    // a priority, and the DRB list stays absent.
    Value<NrRrc_SDT_Config_r17> sdt3(asn1_type_nr_rrc_SDT_Config_r17);
    EXPECT_EQ(fill_nr_sdt_config_from_rb_list(sdt3.v, nullptr, &set.rbs, true), -1);
    EXPECT_EQ(sdt3->sdt_DRB_List_r17_present, 0u);
}

// ---------------------------------------------------------------- writer limits

TEST(RbRrcNr, WriterExtensionsAndUnidirectional)
{
    Set set(MAC_RAT_NR);
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
    am_bearer(c.v, 1, 4);
    drb_add(d.v, 1);
    DrbFillArgs a{};
    RbParams p;
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), 0);
    // Changes the parameters and not the IE, so the writer has to choose root and extension by
    // itself. Its choices are the pairs that entry 2 of kDrbCases is built from.
    p.rlc.t_status_prohibit = 3;
    p.rlc.t_reassembly = 550;
    p.pdcp.discard_timer = 0.5f;
    Rb *rb = set.add(p);
    Value<NrRrc_RLC_BearerConfig> out(asn1_type_nr_rrc_RLC_BearerConfig);
    fill_nr_rlc_bearer_config_from_rb_params(out.v, rb);
    EXPECT_EQ(out->rlc_Config.u.am.dl_AM_RLC.t_StatusProhibit, 0u); // ms0
    EXPECT_EQ(out->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610, 2u);
    EXPECT_EQ(out->rlc_Config.u.am.dl_AM_RLC.t_Reassembly, 30u); // ms200
    EXPECT_EQ(out->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17, 4u);
    Value<NrRrc_PDCP_Config> pc(asn1_type_nr_rrc_PDCP_Config);
    int level = 0;
    fill_nr_pdcp_from_rb_params(pc.v, rb->pdcp.entity, &level);
    EXPECT_EQ(pc->drb.discardTimer, 15u); // infinity
    EXPECT_EQ(pc->discardTimerExt_r16.u.setup, 0u);
    EXPECT_EQ(level, 8);

    // a transmit-only UM bearer
    p.rlc.mode = RLC_UM;
    // A receive size of 0 makes the bearer transmit-only. For the base station that is downlink,
    // choice 3. The 40 ms timer becomes root index 8, which lies between 7 for 35 ms and 10 for 50
    // ms.
    p.rlc.rx_sn_bits = 0;
    p.rlc.tx_sn_bits = 6;
    p.rlc.t_reassembly = 40;
    // The first bearer is still in the set, so this one takes another identity and LCID, and its
    // PDCP mode has to follow the change to UM.
    p.identity = 2;
    p.lcid = 5;
    p.pdcp.mode = PDCP_MODE_DRB_RLC_UM;
    Rb *um = set.add(p);
    Value<NrRrc_RLC_BearerConfig> out2(asn1_type_nr_rrc_RLC_BearerConfig);
    fill_nr_rlc_bearer_config_from_rb_params(out2.v, um);
    EXPECT_EQ(out2->rlc_Config.choice, 3u);
    EXPECT_EQ(out2->rlc_Config.u.um_Uni_Directional_DL.dl_UM_RLC.sn_FieldLength, 0u);
    EXPECT_EQ(out2->rlc_Config.u.um_Uni_Directional_DL.dl_UM_RLC.t_Reassembly, 8u);
}

TEST(RbRrcNrDeathTest, WriterChecks)
{
    Set set(MAC_RAT_NR);
    Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
    Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
    am_bearer(c.v, 1, 4);
    drb_add(d.v, 1);
    DrbFillArgs a{};
    RbParams p;
    ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false), 0);
    // The largest finite root entry is 1500 ms and the r17 extension adds 2000 ms, so 3000 ms
    // cannot be written and stops at the assertion.
    p.pdcp.discard_timer = 3000;
    Rb *rb = set.add(p);
    Value<NrRrc_PDCP_Config> pc(asn1_type_nr_rrc_PDCP_Config);
    // The abort happens in a child process, so the set and its bearers remain usable for the
    // second check.
    EXPECT_DEATH(fill_nr_pdcp_from_rb_params(pc.v, rb->pdcp.entity, nullptr), "dt == 2000");
    // 3 ms goes to the table of short times, the one that holds 0.5 ms, and has no entry there.
    // The new identity keeps this bearer apart from DRB 1.
    p.pdcp.discard_timer = 3;
    p.identity = 2;
    Rb *rb2 = set.add(p);
    EXPECT_DEATH(fill_nr_pdcp_from_rb_params(pc.v, rb2->pdcp.entity, nullptr),
                 "parse_float_table.*`0'");
}

} // namespace
