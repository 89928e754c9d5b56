// DRBs of NR UEs from the cell's 5QI templates: the template chosen (own,
// 5QI 9 fallback, refused when strict, a UM template the UE cannot run),
// the PDCP and RLC values trimmed to the UE's capabilities against the
// TS 38.331 enumerations, the SDAP part, the bearer parameters of the
// created bearer, and the bit rates in bytes per ms with saturation.
#include "enb/nr_rrc/nr_drb_cfg.h"

#include "nr_reconf_fixture.h"

#include "common/asn1.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_rrc_reconf.h"
#include "l2/pdcp.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

using nr_reconf_test::NrBearerTest;

// TS 38.331 enumerations.
constexpr uint32_t kDiscardMs100 = 7;  // DiscardTimer: ms10 .. ms75, ms100
constexpr uint32_t kDiscardInf = 15;   // ... infinity
constexpr uint32_t kDiscardExtMs2 = 2; // DiscardTimerExt-r16: ms0dot5, ms1, ms2
constexpr uint32_t kLen12 = 0, kLen18 = 1;
constexpr uint32_t kSize12 = 0, kSize18 = 1; // SN-FieldLengthAM
constexpr uint32_t kUm6 = 0, kUm12 = 1;      // SN-FieldLengthUM

class NrDrbCfg : public NrBearerTest
{
  protected:
    struct Out {
        NrRrc_DRB_ToAddMod drb;
        NrRrc_RLC_BearerConfig rlc;
        const NrDrbConfig *dc;
    };
    // drb_init_nr() on the cell's templates for a flow of 5QI @p q.
    Out init(int q, const NrDrbUeCaps &caps, int strict, const PduSession *s = nullptr)
    {
        Out o;
        memset(&o, 0, sizeof(o));
        const NrCell *c = cell0();
        o.dc = drb_init_nr(c->drb_config, c->drb_config_count, &o.drb, &o.rlc, 4, 1, 1, q, &caps,
                           strict, s);
        return o;
    }
    void free_out(Out &o)
    {
        asn1_free_contents(asn1_type_nr_rrc_DRB_ToAddMod, &o.drb);
        asn1_free_contents(asn1_type_nr_rrc_RLC_BearerConfig, &o.rlc);
    }
};

NrDrbUeCaps
no_record()
{
    NrDrbUeCaps c;
    memset(&c, 0, sizeof(c));
    c.pdcp_sn18 = c.rlc_am18 = 1;
    return c;
}

// Template choice: 5QI 7 and 1 have their own, 5 has none; a UM template
// needs a UM SN length of the UE.
TEST_F(NrDrbCfg, TemplateChoice)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrDrbUeCaps um = no_record();
    um.rlc_um12 = 1;
    const struct {
        int q;
        bool um_caps;
        int strict;
        int want; // 5QI of the template used, -1 refused
    } rows[] = {
            {7, false, 1, 7}, {7, false, 0, 7},  {5, false, 0, 9}, {5, false, 1, -1},
            {1, false, 0, 9}, {1, false, 1, -1}, {1, true, 1, 1},
    };
    for (const auto &r : rows) {
        Out o = init(r.q, r.um_caps ? um : no_record(), r.strict);
        if (r.want < 0) {
            EXPECT_EQ(o.dc, nullptr) << r.q;
        } else {
            ASSERT_NE(o.dc, nullptr) << r.q;
            EXPECT_EQ(o.dc->qi, r.want) << r.q;
            // The fallback is AM; the UM template gives UM bi-directional.
            EXPECT_EQ(o.rlc.rlc_Config.choice, r.want == 1 ? 1u : 0u) << r.q;
        }
        free_out(o);
    }
}

// The PDCP and RLC values of the 5QI 7 template for a UE without
// capability record and for one that supports everything.
TEST_F(NrDrbCfg, TrimmedToTheUe)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    Out o = init(7, no_record(), 0);
    ASSERT_NE(o.dc, nullptr);
    const NrRrc_PDCP_Config_drb &d = o.drb.pdcp_Config.drb;
    EXPECT_EQ(o.drb.drb_Identity, 1u);
    EXPECT_EQ(o.drb.cnAssociation.choice, 0u) << "eps-BearerIdentity without a session";
    EXPECT_EQ(d.pdcp_SN_SizeUL, kLen18);
    EXPECT_EQ(d.pdcp_SN_SizeDL, kLen18);
    EXPECT_EQ(d.outOfOrderDelivery_present, 0u);
    EXPECT_EQ(d.headerCompression.choice, 0u) << "notUsed";
    EXPECT_EQ(d.discardTimer, kDiscardMs100);
    EXPECT_EQ(o.drb.pdcp_Config.discardTimerExt_r16_present, 0u);
    const NrRrc_RLC_Config_am &am = o.rlc.rlc_Config.u.am;
    EXPECT_EQ(am.ul_AM_RLC.sn_FieldLength, kSize18);
    EXPECT_EQ(am.dl_AM_RLC.sn_FieldLength, kSize18);
    EXPECT_EQ(o.rlc.logicalChannelIdentity, 4u);
    EXPECT_EQ(o.rlc.servedRadioBearer.u.drb_Identity, 1u);
    const auto &ul = o.rlc.mac_LogicalChannelConfig.ul_SpecificParameters;
    EXPECT_EQ(ul.priority, 7u);
    EXPECT_EQ(ul.prioritisedBitRate, 2u); // kBps16
    EXPECT_EQ(ul.bucketSizeDuration, 3u); // ms50
    EXPECT_EQ(ul.logicalChannelGroup, 2u);
    EXPECT_EQ(ul.logicalChannelSR_Mask, 1u);
    free_out(o);

    NrDrbUeCaps all = no_record();
    all.pdcp_sn12 = all.out_of_order = all.ext_discard = 1;
    all.rohc_profiles = 1 | 4; // 0x0001 and 0x0004
    all.rohc_max_sessions = 8;
    all.rlc_am12 = 1;
    o = init(7, all, 0);
    EXPECT_EQ(o.drb.pdcp_Config.drb.pdcp_SN_SizeUL, kLen12);
    EXPECT_EQ(o.drb.pdcp_Config.drb.outOfOrderDelivery_present, 1u);
    EXPECT_EQ(o.drb.pdcp_Config.drb.discardTimer, kDiscardInf);
    EXPECT_EQ(o.drb.pdcp_Config.discardTimerExt_r16_present, 1u);
    EXPECT_EQ(o.drb.pdcp_Config.discardTimerExt_r16.u.setup, kDiscardExtMs2);
    const auto &hc = o.drb.pdcp_Config.drb.headerCompression;
    ASSERT_EQ(hc.choice, 1u) << "rohc";
    EXPECT_EQ(hc.u.rohc.maxCID, 7u) << "the UE's 8 contexts, less one";
    EXPECT_EQ(hc.u.rohc.profiles.profile0x0001, 1u);
    EXPECT_EQ(hc.u.rohc.profiles.profile0x0002, 0u) << "not the UE's";
    EXPECT_EQ(hc.u.rohc.profiles.profile0x0004, 0u) << "not the template's";
    EXPECT_EQ(o.rlc.rlc_Config.u.am.ul_AM_RLC.sn_FieldLength, kSize12);
    free_out(o);

    // A UE with 12-bit but without 18-bit SNs; UM lengths of the UE.
    NrDrbUeCaps short_only = all;
    short_only.pdcp_sn18 = short_only.rlc_am18 = 0;
    o = init(9, short_only, 0);
    EXPECT_EQ(o.drb.pdcp_Config.drb.pdcp_SN_SizeDL, kLen12);
    EXPECT_EQ(o.rlc.rlc_Config.u.am.dl_AM_RLC.sn_FieldLength, kSize12);
    free_out(o);
    for (int um6 = 0; um6 < 2; um6++) {
        NrDrbUeCaps c = no_record();
        c.rlc_um6 = (uint8_t)um6;
        c.rlc_um12 = (uint8_t)!um6;
        o = init(1, c, 1);
        ASSERT_NE(o.dc, nullptr);
        const auto &bi = o.rlc.rlc_Config.u.um_Bi_Directional;
        EXPECT_EQ(bi.ul_UM_RLC.sn_FieldLength, um6 ? kUm6 : kUm12);
        EXPECT_EQ(bi.dl_UM_RLC.sn_FieldLength, um6 ? kUm6 : kUm12);
        free_out(o);
    }
}

// SDAP: the default flow carries the UL header and is the default DRB; the
// DL header follows the flow's option.
TEST_F(NrDrbCfg, SdapConfig)
{
    ListHead l;
    init_list_head(&l);
    PduSession *s = enb_pdu_session_new(6, &l);
    ASSERT_NE(s, nullptr);
    s->first_qfi = 1;
    enb_qos_flow_alloc(s, 1);
    enb_qos_flow_alloc(s, 2)->sdap_dl_header = 1;
    for (int qfi = 1; qfi <= 2; qfi++) {
        NrRrc_SDAP_Config sd;
        memset(&sd, 0, sizeof(sd));
        rbp_init_default(&sd, s, qfi);
        EXPECT_EQ(sd.pdu_Session, 6u);
        EXPECT_EQ(sd.sdap_HeaderUL, qfi == 1 ? 0u : 1u) << "present 0, absent 1";
        EXPECT_EQ(sd.sdap_HeaderDL, qfi == 2 ? 0u : 1u);
        EXPECT_EQ(sd.defaultDRB, qfi == 1 ? 1u : 0u);
        ASSERT_EQ(sd.mappedQoS_FlowsToAdd.count, 1u);
        EXPECT_EQ(sd.mappedQoS_FlowsToAdd.elems[0], (uint32_t)qfi);
        asn1_free_contents(asn1_type_nr_rrc_SDAP_Config, &sd);
    }
    enb_pdu_session_free(s, 1);
}

// The bearers created for flows of 5QI 7 and 5 (5QI 9 fallback): their
// PDCP, RLC and logical-channel parameters are the templates'.
TEST_F(NrDrbCfg, BearerParameters)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    PduSession *s = session(u, 1, {7, 5});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    auto *t = ue_rrc_transaction_alloc(&u->c, RRC_TRANS_RECONFIGURATION);
    ASSERT_NE(t, nullptr);
    enb_send_rrc_reconfiguration_nr(u, t, RRC_RECONF_CN_BEARERS);
    const Rb *a = s->flows[1]->drb, *b = s->flows[2]->drb;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // No capability record: 18-bit SNs even for the 12-bit template.
    EXPECT_EQ(a->params.pdcp.tx_sn_bits, 18);
    EXPECT_EQ(a->params.rlc.mode, RLC_AM);
    EXPECT_EQ(a->params.rlc.tx_sn_bits, 18);
    EXPECT_FLOAT_EQ(a->params.pdcp.discard_timer, 100.0f);
    EXPECT_EQ(a->params.priority, 7);
    EXPECT_EQ(a->params.lcg, 2);
    EXPECT_EQ(a->params.pbr.rate, 16);
    EXPECT_EQ(a->params.pbr.duration, 50);
    EXPECT_EQ(a->params.pdcp.out_of_order_delivery, 0);
    EXPECT_EQ(a->params.pdcp.sdap_header & 2, 2) << "UL SDAP header of the default flow";
    // The 5QI 9 template: priority 13, LCG 3, PBR 8 kB/s over 100 ms,
    // t-StatusProhibit 10 ms, infinite discard timer.
    EXPECT_EQ(b->params.priority, 13);
    EXPECT_EQ(b->params.lcg, 3);
    EXPECT_EQ(b->params.pbr.rate, 8);
    EXPECT_EQ(b->params.pbr.duration, 100);
    EXPECT_EQ(b->params.rlc.t_status_prohibit, 10);
    EXPECT_FLOAT_EQ(b->params.pdcp.discard_timer, 0.0f);
    EXPECT_EQ(b->params.pdcp.sdap_header & 2, 0) << "no UL header off the default flow";
    EXPECT_NE(a->lcid, b->lcid);
    EXPECT_NE(a->identity, b->identity);
}

// Bit rates in bytes per ms, rounded up and saturated at 2^31 - 1: the GBR
// flow's bucket and the UE's aggregate buckets (limited by the session AMBRs).
TEST_F(NrDrbCfg, BitRates)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    const uint64_t big = (1ull << 31) * 8000;
    const struct {
        uint64_t bps;
        int32_t bytes;
    } rows[] = {{1, 1},
                {8000, 1},
                {8001, 2},
                {big - 8000, 2147483647},
                {big - 8001, 2147483647},
                {big, 2147483647},
                {UINT64_MAX, 2147483647},
                {16000, 2}};
    for (const auto &r : rows) {
        QosFlow f;
        memset(&f, 0, sizeof(f));
        f.gbr = 1;
        f.mfbr_dl = r.bps;
        f.gfbr_ul = r.bps;
        RbParams rbp;
        memset(&rbp, 0, sizeof(rbp));
        enb_fill_rb_params_from_qos(cell0(), &rbp, nullptr, nullptr, &f);
        EXPECT_EQ(rbp.mbr.mbr_enabled, 1) << r.bps;
        EXPECT_EQ(rbp.mbr.mbr, r.bytes) << r.bps;
        EXPECT_EQ(rbp.mbr.gbr, r.bytes) << r.bps;
        EXPECT_EQ(rbp.mbr.duration, enb->rate_bucket_duration);
    }
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    nr_ue_update_ambr(u, UINT64_MAX, 8001);
    EXPECT_EQ(u->c.rbs.dl_ambr.rate, 2147483647);
    EXPECT_EQ(u->c.rbs.ul_ambr.rate, 2);
    PduSession *s = session(u, 1, {9});
    s->ambr_dl = 80000;
    nr_ue_update_ambr(u, 800000, 8000);
    EXPECT_EQ(u->c.rbs.dl_ambr.rate, 10) << "the session AMBR is smaller";
    EXPECT_EQ(u->c.rbs.ul_ambr.rate, 1) << "a session AMBR of 0 does not limit";
}

} // namespace
