// RRC connection reconfiguration of a connected UE: the message by reason,
// its transaction slots, SRB2, the DRBs of the E-RABs, the NAS PDUs and
// the cases where nothing is sent.
#include "enb/lte_rrc/rrc_reconf.h"

#include "rrc_ue_harness.h"

#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "libcutils/alloc.h"

#include <stdlib.h>
#include <string.h>
#include <map>

using namespace rrc_test;

namespace
{

// Sends RRC connection reconfigurations to a connected UE and checks the encoded message, the
// transaction slot and the bearers it leaves behind. Most tests start from connected_ue(), add
// E-RABs in the setup state, set the running core-network procedure by hand and then send with a
// reason code. Messages end up in rec.dcch, where they are decoded to a structure, to text or by
// external decoders. A slot stays busy until it is completed, so a test that sends again usually
// frees slot 0 first. Loops over several cases free the UEs and clear the record at the end of
// each round.
LteDrbConfig
am_template(int qci)
{
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.rlc_mode = 0;
    d.status_report_required = 1;
    d.discard_timer_present = 1;
    d.discard_timer = 7;      // infinity
    d.t_poll_retransmit = 8;  // ms45
    d.poll_pdu = 7;           // pInfinity
    d.poll_byte = 14;         // kBinfinity
    d.max_retx_threshold = 7; // t32
    d.t_reordering = 7;       // ms35
    d.t_status_prohibit = 0;  // ms0
    d.priority = 11;
    d.prioritised_bit_rate = 7; // infinity
    d.bucket_size_duration = 5; // ms1000
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    d.tx_fifo_size = 1 << 20;
    return d;
}

// The unacknowledged-mode variant starts from the acknowledged one and overrides what differs, so
// the other values, such as the discard timer, are shared. need_sps is a mask of directions that
// want semi-persistent scheduling; 3 means both.
LteDrbConfig
um_template(int qci, int need_sps)
{
    LteDrbConfig d = am_template(qci);
    d.rlc_mode = 1;
    d.ul_um_sn_field_length = 1; // size10
    d.dl_um_sn_field_length = 1;
    d.t_reordering = 10; // ms50
    // This presence flag is set here and not in am_template(), so a PDCP sequence number size in a
    // message points to a bearer built from this template.
    d.pdcp_sn_size_present = 1;
    d.pdcp_sn_size = 1; // len12bits
    d.priority = 6;
    d.logical_channel_group = 1;
    d.need_sps = need_sps;
    return d;
}

// Gives cell 0 two bearer templates, QCI 9 acknowledged and QCI 1 unacknowledged, and offers
// helpers for a secured UE, its E-RABs and the recorded messages.
struct RrcReconf : RrcUeHarness {
    // Cell 0 points straight at this array, so a test can change an entry in place before it
    // sends.
    LteDrbConfig tmpl[2] = {am_template(9), um_template(1, 0)};

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        cells[0]->drb_config = tmpl;
        cells[0]->drb_config_count = 2;
    }
    void TearDown() override
    {
        // UEs go first, while the cell still has its templates; the pointer into this fixture is
        // then removed before the base class tears down.
        free_all_ues();
        cells[0]->drb_config = nullptr;
        cells[0]->drb_config_count = 0;
        RrcUeHarness::TearDown();
    }

    /// A connected UE with SRB1 and active AS security on both sides.
    LteUeCtx *connected_ue()
    {
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        // The state is set directly instead of exchanging a connection setup complete, which is
        // why SRB1 on the UE side and the transaction slot are handled by hand next.
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        ue_create_srb1();
        // With this slot free, the first reconfiguration gets slot 0 and transaction identifier 0,
        // which the tests rely on.
        ue->c.rrc_trans[0].kind = RRC_TRANS_NONE; // the setup completed
        for (int i = 0; i < 32; i++)
            ue->k_enb[i] = (uint8_t)(0x40 + i);
        ue->cipher_algo = 2;
        ue->integ_algo = 2;
        // Both ends get the same algorithms and the same key, bytes 0x40 to 0x5f. If they
        // differed, the UE side couldn't verify and decipher what the eNB sends.
        rbs_set_security(&ue->c.rbs, 2, 2, ue->k_enb);
        rbs_set_security(&ue_rbs, 2, 2, ue->k_enb);
        ue->security_active = 1;
        ue->reason_after_security = 1;
        // Drops what the connection setup recorded, so that tests count reconfigurations from
        // zero.
        rec.dcch.clear();
        return ue;
    }

    /// An E-RAB admitted by the running procedure, with a NAS PDU.
    Erab *erab(LteUeCtx *ue, int id, int qci, bool nas = true)
    {
        Erab *e = enb_erab_alloc(&ue->c, id);
        e->qci = (uint8_t)qci;
        // The setup state marks the E-RAB as one the running procedure works on. Tests put E-RABs
        // back to idle to keep them out of a later message.
        e->proc_state = ERAB_STATE_SETUP;
        if (nas) {
            // EMM STATUS (TS 24.301 8.2.14) with the E-RAB identity as its cause.
            e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(3));
            const uint8_t pdu[3] = {0x07, 0x60, (uint8_t)id};
            memcpy(e->nas_pdu, pdu, 3);
            e->nas_pdu_len = 3;
        }
        return e;
    }

    /// The last DL-DCCH message as value notation.
    std::string last_text()
    {
        return rec.dcch.empty() ? ""
                                : decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back());
    }

    /// The decoded r8 body of the last DL-DCCH message (owned by the caller).
    LteRrc_DL_DCCH_Message *last_msg()
    {
        if (rec.dcch.empty())
            return nullptr;
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back().data(),
                             rec.dcch.back().size(), nullptr) < 0)
            return nullptr;
        return static_cast<LteRrc_DL_DCCH_Message *>(v);
    }

    // Goes straight through the unions without looking at which alternative was chosen, so it may
    // be used just on a message known to be a reconfiguration. The result points into the message
    // and ends with it.
    static LteRrc_RRCConnectionReconfiguration_r8_IEs *r8_of(LteRrc_DL_DCCH_Message *m)
    {
        return &m->message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                        .rrcConnectionReconfiguration_r8;
    }

    static void free_msg(LteRrc_DL_DCCH_Message *m)
    {
        asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, m);
    }
};

} // namespace

TEST_F(RrcReconf, FirstReconfigurationHasSrb2TheDrbAndTheNasPdu)
{
    LteUeCtx *ue = connected_ue();
    Erab *e = erab(ue, 5, 9);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);

    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
    EXPECT_EQ(ue->c.rrc_trans[0].reason, RRC_RECONF_INITIAL);
    // SRB2 and the DRB exist at once; the E-RAB carries the DRB.
    EXPECT_NE(rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2), nullptr);
    Rb *drb = rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(drb, nullptr);
    EXPECT_EQ(e->drb, drb);
    // Logical channels 1 and 2 belong to SRB1 and SRB2, so the first DRB gets channel 3.
    EXPECT_EQ(drb->lcid, 3);
    EXPECT_EQ(drb->eps_bearer_id, 5);
    // The NAS PDU moved into the message.
    EXPECT_EQ(e->nas_pdu, nullptr);

    LteRrc_DL_DCCH_Message *m = last_msg();
    ASSERT_NE(m, nullptr);
    auto *r8 = r8_of(m);
    EXPECT_EQ(m->message.u.c1.u.rrcConnectionReconfiguration.rrc_TransactionIdentifier, 0u);
    ASSERT_EQ(r8->dedicatedInfoNASList_present, 1u);
    ASSERT_EQ(r8->dedicatedInfoNASList.count, 1u);
    EXPECT_EQ(
            Bytes(r8->dedicatedInfoNASList.elems[0].buf, r8->dedicatedInfoNASList.elems[0].buf + 3),
            (Bytes{0x07, 0x60, 0x05}));
    const auto &rr = r8->radioResourceConfigDedicated;
    ASSERT_EQ(rr.srb_ToAddModList.count, 1u);
    EXPECT_EQ(rr.srb_ToAddModList.elems[0].srb_Identity, 2u);
    ASSERT_EQ(rr.drb_ToAddModList.count, 1u);
    EXPECT_EQ(rr.physicalConfigDedicated_present, 1u);
    free_msg(m);

    // The UE reads it through SRB1 with real integrity and ciphering.
    const auto got = ue_read_dcch(ue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], rec.dcch.back());
}

TEST_F(RrcReconf, TsharkReadsTheTemplateValues)
{
    LteUeCtx *ue = connected_ue();
    erab(ue, 5, 9);
    erab(ue, 6, 1);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    // An E-RAB set-up afterwards: QCI 7 has no template and takes QCI 9's.
    ue->c.rrc_trans[0].kind = RRC_TRANS_NONE;
    Erab *x;
    list_for_each_entry(x, &ue->c.erab_list, link) x->proc_state = ERAB_STATE_IDLE;
    erab(ue, 7, 7);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_ERAB_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
    ASSERT_EQ(rec.dcch.size(), 2u);

    // Each row holds ten fields, separated by a bar, and repeated values within a field are joined
    // by commas.
    const auto rows =
            tshark(rec.dcch, {RRC_HOOK_DL_DCCH, RRC_HOOK_DL_DCCH},
                   {"lte-rrc.srb_Identity", "lte-rrc.drb_Identity", "lte-rrc.eps_BearerIdentity",
                    "lte-rrc.logicalChannelIdentity", "lte-rrc.priority",
                    "lte-rrc.t_PollRetransmit", "lte-rrc.sn_FieldLength", "lte-rrc.pdcp_SN_Size",
                    "nas_eps.emm.cause", "_ws.malformed"});
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 2u);
    // The part after the last bar is added outside the loop, so empty fields are kept and nine
    // bars give ten entries. The text 5||7 becomes 5, an empty string and 7.
    auto split = [](const std::string &s) {
        std::vector<std::string> v;
        size_t a = 0, b;
        while ((b = s.find('|', a)) != std::string::npos) {
            v.push_back(s.substr(a, b - a));
            a = b + 1;
        }
        v.push_back(s.substr(a));
        return v;
    };
    const auto a = split(rows[0]);
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[0], "2");
    EXPECT_EQ(a[1], "1,2");
    EXPECT_EQ(a[2], "5,6");
    EXPECT_EQ(a[3], "3,4");
    EXPECT_EQ(a[4], "11,6"); // the templates' priorities
    // There are two values for three radio bearers because an unacknowledged bearer has no poll
    // timer.
    EXPECT_EQ(a[5], "0,8");  // SRB2 from the cell, then QCI 9's ms45 (index 8)
    EXPECT_EQ(a[6], "1,1");  // UM of QCI 1: size10 both ways
    EXPECT_EQ(a[7], "1");    // len12bits
    EXPECT_EQ(a[8], "5,6");  // the NAS PDUs in E-RAB order
    EXPECT_EQ(a[9], "");
    const auto b = split(rows[1]);
    ASSERT_EQ(b.size(), 10u);
    // SRB2 exists since the first message, so the second one must not add it again.
    EXPECT_EQ(b[0], "");
    EXPECT_EQ(b[1], "3");
    EXPECT_EQ(b[2], "7");
    // Channels 3 and 4 are taken by the first two DRBs, which leaves 5 for the third.
    EXPECT_EQ(b[3], "5");
    // Priority 11 comes from the QCI 9 template, which shows the fallback for QCI 7.
    EXPECT_EQ(b[4], "11");
    EXPECT_EQ(b[9], "");
}

TEST_F(RrcReconf, LogicalChannelsThenExtendedThenCause41)
{
    struct Case {
        bool ext;
        int erabs;
        int added;
    };
    // Each case asks for one E-RAB more than there are logical channels, so exactly the last one
    // has to fail.
    for (const Case &k : {Case{false, 9, 8}, Case{true, 16, 15}}) {
        SCOPED_TRACE(k.ext);
        LteUeCtx *ue = connected_ue();
        if (k.ext) {
            // The extended range needs the MAC flag for the channel numbers and the higher DRB
            // limit for the UE; the second also selects the -r15 lists checked below.
            ue->c.rbs.mac_flags2 |= RBS_MAC_FLAG_EXT_LCID;
            ue->c.max_drb_count = 15;
        }
        std::vector<Erab *> es;
        for (int i = 0; i < k.erabs; i++)
            es.push_back(erab(ue, i, 9, false));
        ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
        std::vector<int> lcids;
        for (int i = 0; i < k.added; i++) {
            ASSERT_NE(es[i]->drb, nullptr);
            lcids.push_back(es[i]->drb->lcid);
            EXPECT_EQ(es[i]->drb->identity, i + 1);
        }
        // Channels 3 to 10 give 8 bearers. The extended case adds 32 to 38, which makes 8 + 7 =
        // 15.
        std::vector<int> want = {3, 4, 5, 6, 7, 8, 9, 10};
        if (k.ext)
            want.insert(want.end(), {32, 33, 34, 35, 36, 37, 38});
        EXPECT_EQ(lcids, want);
        // Out of logical channels although DRB identities remain.
        EXPECT_EQ(es.back()->drb, nullptr);
        // The surplus E-RAB is marked failed with a cause, and the message is still sent for the
        // others.
        EXPECT_EQ(es.back()->proc_state, ERAB_STATE_FAILED);
        EXPECT_EQ(es.back()->release_cause, S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES);

        LteRrc_DL_DCCH_Message *m = last_msg();
        ASSERT_NE(m, nullptr);
        const auto &rr = r8_of(m)->radioResourceConfigDedicated;
        if (k.ext) {
            // A 15-DRB UE gets the -r15 list; 32 goes as 10 plus the r15 value.
            EXPECT_EQ(rr.drb_ToAddModList_present, 0u);
            ASSERT_EQ(rr.drb_ToAddModList_r15.count, 15u);
            // Index 8 is the ninth DRB and the first one past channel 10. The old field can't hold
            // 32, so it carries 10 and the -r15 field carries the real number; index 7, on channel
            // 10 itself, has no -r15 field.
            const auto &d = rr.drb_ToAddModList_r15.elems[8];
            EXPECT_EQ(d.logicalChannelIdentity, 10u);
            ASSERT_EQ(d.logicalChannelIdentity_r15_present, 1u);
            EXPECT_EQ(d.logicalChannelIdentity_r15, 32u);
            EXPECT_EQ(rr.drb_ToAddModList_r15.elems[7].logicalChannelIdentity_r15_present, 0u);
        } else {
            EXPECT_EQ(rr.drb_ToAddModList_r15_present, 0u);
            EXPECT_EQ(rr.drb_ToAddModList.count, 8u);
        }
        free_msg(m);
        // The next round builds a fresh UE, so neither bearers nor recorded messages may carry
        // over.
        free_all_ues();
        rec.dcch.clear();
    }
}

TEST_F(RrcReconf, NrPeerIdentitiesAreFreeInBothSets)
{
    LteUeCtx *ue = connected_ue();
    // The NR side already uses DRB identities 1 and 2.
    UECommon peer{};
    RbsInit in{};
    in.rat = MAC_RAT_NR;
    in.clock = &enb->wheel;
    rbs_init(&peer.rbs, &in);
    // Identities are counted down from the top bit: bit 31 is identity 1 and bit 30 is identity 2.
    // With both taken on the NR side, the LTE bearer has to get 3.
    peer.rbs.drb_mask = (1u << 31) | (1u << 30);
    ue->c.mrdc_peer = &peer;
    ue->c.mrdc_master = 1;
    Erab *e = erab(ue, 5, 9);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    // One bit per second above 80 Mbit/s, so the division by 8000 gives 10000 and a remainder,
    // which rounds up to 10001. The uplink divides evenly to 1.
    ue->ambr_dl = 80000001;
    ue->ambr_ul = 8000;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    ASSERT_NE(e->drb, nullptr);
    EXPECT_EQ(e->drb->identity, 3);
    // The aggregate rates go to both sets, in bytes per ms rounded up.
    ue_update_ambr(ue);
    EXPECT_EQ(ue->c.rbs.dl_ambr.rate, 10001);
    EXPECT_EQ(ue->c.rbs.ul_ambr.rate, 1);
    EXPECT_EQ(peer.rbs.dl_ambr.rate, 10001);
    EXPECT_EQ(peer.rbs.ul_ambr.rate, 1);
    // The peer is a local object, so it is unlinked before it is freed and before TearDown
    // releases the UE that pointed to it.
    ue->c.mrdc_peer = nullptr;
    ue->c.mrdc_master = 0;
    rbs_free(&peer.rbs);
}

TEST_F(RrcReconf, BitRatesInBytesPerMs)
{
    // The limit is 2147483647 * 8000 = 17179869176000 bit/s. One bit less still rounds up to the
    // maximum, 17179860000000 gives exactly 2147482500, and zero or negative rates give 0.
    const std::pair<int64_t, int32_t> cases[] = {
            {0, 0},
            {1, 1},
            {7999, 1},
            {8000, 1},
            {8001, 2},
            {-5, 0},
            {int64_t(1) << 45, 2147483647},
            {17179869176000, 2147483647},
            {17179869175999, 2147483647},
            {17179860000000, 2147482500},
    };
    for (const auto &[bps, want] : cases) {
        SCOPED_TRACE(bps);
        // Independent: ceil(x / 8000) saturated.
        const int64_t ref = bps <= 0 ? 0 : std::min<int64_t>((bps + 7999) / 8000, 2147483647);
        EXPECT_EQ(rrc_bitrate_to_bytes_per_ms(bps), want);
        EXPECT_EQ(rrc_bitrate_to_bytes_per_ms(bps), ref);
    }
}

TEST_F(RrcReconf, DrbQosOfGbrNonIpAndIntegrity)
{
    enb->rate_bucket_duration = 50;
    struct Case {
        bool gbr;
        int type;
        bool integ;
    };
    // The first case is an IP bearer with a guaranteed bit rate. The second is a non-IP bearer
    // with user-plane integrity, so each rule is seen both on and off.
    for (const Case &k : {Case{true, ERAB_BEARER_IP, false}, Case{false, 1, true}}) {
        Erab e{};
        e.gbr = k.gbr;
        e.dl_mbr = 64000;
        e.ul_mbr = 8001;
        e.bearer_type = (uint8_t)k.type;
        e.up_integrity = k.integ;
        LteRrc_DRB_ToAddMod d{};
        d.pdcp_Config_present = 1;
        // Header compression is switched on in both structures beforehand, so the non-IP case
        // proves that the function takes it out again, in the message and in the local bearer
        // alike.
        d.pdcp_Config.headerCompression.choice = 1;
        RbParams rbp{};
        rbp.pdcp.rohc = 1;
        ue_fill_drb_qos(enb, &rbp, &d, nullptr, &e);
        EXPECT_EQ(rbp.deliver_opaque, &e);
        EXPECT_NE(rbp.deliver, nullptr);
        EXPECT_EQ(rbp.mbr.mbr_enabled, k.gbr ? 1 : 0);
        if (k.gbr) {
            // The rates are converted to bytes per millisecond: 64000 gives 8, and 8001 rounds up
            // to 2. The duration of 50 is the bucket setting of the eNB above.
            EXPECT_EQ(rbp.mbr.mbr, 8);
            EXPECT_EQ(rbp.mbr.gbr, 2);
            EXPECT_EQ(rbp.mbr.duration, 50);
        }
        EXPECT_EQ(rbp.pdcp.rohc, k.type == ERAB_BEARER_IP ? 1 : 0);
        EXPECT_EQ(d.pdcp_Config.headerCompression.choice, k.type == ERAB_BEARER_IP ? 1u : 0u);
        EXPECT_EQ(rbp.pdcp.maci_present, k.integ ? 1 : 0);
    }
}

TEST_F(RrcReconf, FifthReconfigurationIsRefused)
{
    LteUeCtx *ue = connected_ue();
    capture_log();
    // No completion arrives between the calls, so the slots fill up. The first four sends use
    // identifiers 0 to 3, and the fifth finds no free slot and leaves one log line.
    for (int i = 0; i < 5; i++)
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    ASSERT_EQ(rec.dcch.size(), 4u);
    for (int i = 0; i < 4; i++) {
        const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[(size_t)i]);
        EXPECT_NE(t.find("rrc-TransactionIdentifier " + std::to_string(i)), std::string::npos);
        EXPECT_EQ(ue->c.rrc_trans[i].kind, RRC_TRANS_RECONFIGURATION);
    }
    EXPECT_EQ(logged("Could not send RRC reconfiguration"), 1);
}

TEST_F(RrcReconf, NothingToSayFreesTheSlot)
{
    LteUeCtx *ue = connected_ue();
    // For these reasons the UE has nothing pending. The slot taken at the start has to be given
    // back each time, or the fifth round would find no free slot.
    for (int reason : {RRC_RECONF_NONE, RRC_RECONF_MEAS_GAP, RRC_RECONF_RSTD_GAP, RRC_RECONF_ECID,
                       RRC_RECONF_SCELL, RRC_RECONF_MANUAL}) {
        SCOPED_TRACE(reason);
        enb_send_rrc_reconfiguration(&ue->c, reason);
        EXPECT_TRUE(rec.dcch.empty());
        EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_NONE);
        EXPECT_EQ(ue->c.rrc_trans[0].reason, 0);
    }
    // A re-establishment's reconfiguration is always sent.
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_REESTABLISHMENT);
    EXPECT_EQ(rec.dcch.size(), 1u);
}

TEST_F(RrcReconf, NasPduListsByDrbCount)
{
    struct Case {
        bool fifteen;
        int n;
    };
    // The cases sit on both sides of the limit of 11 NAS PDUs. 12 go to the -r15 list, while 11
    // stay in the r8 list even for a UE with 15 DRBs.
    for (const Case &k : {Case{true, 12}, Case{false, 8}, Case{true, 11}}) {
        SCOPED_TRACE(k.n);
        LteUeCtx *ue = connected_ue();
        ue->c.rbs.mac_flags2 |= RBS_MAC_FLAG_EXT_LCID;
        if (k.fifteen)
            ue->c.max_drb_count = 15;
        for (int i = 0; i < k.n; i++)
            erab(ue, i, 9);
        ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
        LteRrc_DL_DCCH_Message *m = last_msg();
        ASSERT_NE(m, nullptr);
        auto *r8 = r8_of(m);
        // Nine extension levels lead from the r8 body to v1530: v890, v920, v1020, v1130, v1250,
        // v1310, v1430, v1510 and v1530.
        const auto &v1530 = r8->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                    .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                    .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        if (k.n > 11) {
            EXPECT_EQ(r8->dedicatedInfoNASList_present, 0u);
            ASSERT_EQ(v1530.dedicatedInfoNASList_r15_present, 1u);
            ASSERT_EQ(v1530.dedicatedInfoNASList_r15.count, (uint64_t)k.n);
            for (int i = 0; i < k.n; i++)
                EXPECT_EQ(v1530.dedicatedInfoNASList_r15.elems[i].buf[2], i); // list order
        } else {
            ASSERT_EQ(r8->dedicatedInfoNASList.count, (uint64_t)k.n);
            // The third byte is the E-RAB identity that erab() wrote, so the last entry has to
            // carry k.n - 1.
            EXPECT_EQ(r8->dedicatedInfoNASList.elems[k.n - 1].buf[2], k.n - 1);
        }
        free_msg(m);
        free_all_ues();
        rec.dcch.clear();
    }
}

TEST_F(RrcReconf, ResumedTwiceRebuildsInTheSameSlot)
{
    LteUeCtx *ue = connected_ue();
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL); // slot 0 busy
    // The first resume takes slot 1, since slot 0 is still waiting. The second finds that
    // unfinished resume and sends it again under the same identifier, so slot 2 stays free.
    ue_resume_rrc_reconfiguration(ue);
    ue_resume_rrc_reconfiguration(ue);
    ASSERT_EQ(rec.dcch.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[i]);
        EXPECT_NE(t.find("rrc-TransactionIdentifier 1"), std::string::npos) << t;
        EXPECT_NE(t.find("schedulingRequestConfig"), std::string::npos) << t;
        EXPECT_NE(t.find("soundingRS-UL-ConfigDedicated"), std::string::npos) << t;
    }
    EXPECT_EQ(ue->c.rrc_trans[1].reason, RRC_RECONF_RESUME);
    EXPECT_EQ(ue->c.rrc_trans[2].kind, RRC_TRANS_NONE);
}

TEST_F(RrcReconf, ReleaseListsTheDrbAndReleasesUnusedSps)
{
    // Replaces the template in place; cell 0 points at the array and sees the change.
    tmpl[1] = um_template(1, 3); // QCI 1 needs SPS both ways
    for (bool fifteen : {false, true}) {
        SCOPED_TRACE(fifteen);
        LteUeCtx *ue = connected_ue();
        if (fifteen)
            ue->c.max_drb_count = 15;
        erab(ue, 5, 9, false);
        Erab *voice = erab(ue, 6, 1, false);
        ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
        EXPECT_EQ(ue->c.rrc_trans[0].options.sps_setup, 3);
        ue->c.rrc_trans[0].kind = RRC_TRANS_NONE;
        Erab *x;
        // Both E-RABs go back to idle and just the voice one is marked again, so the release
        // procedure touches that bearer and leaves QCI 9 alone.
        list_for_each_entry(x, &ue->c.erab_list, link) x->proc_state = ERAB_STATE_IDLE;
        voice->proc_state = ERAB_STATE_SETUP;
        ue->cn_bearer_proc_type = CN_BEARER_PROC_ERAB_RELEASE;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
        // The voice bearer was the one needing semi-persistent scheduling. With it gone, both
        // directions, mask 3, have to be released and none set up.
        EXPECT_EQ(ue->c.rrc_trans[0].options.sps_release, 3);
        EXPECT_EQ(ue->c.rrc_trans[0].options.sps_setup, 0);
        LteRrc_DL_DCCH_Message *m = last_msg();
        ASSERT_NE(m, nullptr);
        const auto &rr = r8_of(m)->radioResourceConfigDedicated;
        // A UE with 15 DRBs gets its releases in the -r15 list, any other UE in the original one.
        // The reference points into the message, so it must not be used after free_msg().
        const auto &rel = fifteen ? rr.drb_ToReleaseList_r15.elems : rr.drb_ToReleaseList.elems;
        ASSERT_EQ(fifteen ? rr.drb_ToReleaseList_r15.count : rr.drb_ToReleaseList.count, 1u);
        // The voice E-RAB was the second one added, so it holds DRB identity 2.
        EXPECT_EQ(rel[0], 2u);
        free_msg(m);
        free_all_ues();
        rec.dcch.clear();
    }
}

TEST_F(RrcReconf, SpsMasksAreNeverBothHandedOver)
{
    const int32_t cases[][4] = {
            // setup, release -> setup, release
            {1, 2, 1, 0}, {2, 1, 2, 0}, {0, 3, 0, 3}, {3, 0, 3, 0}, {0, 0, 0, 0},
    };
    // Setup wins: when both masks are set, the release mask is cleared, even if they name
    // different directions. Setup 1 with release 2 becomes 1 and 0. A release alone passes
    // unchanged.
    for (const auto &c : cases) {
        int32_t s = c[0], r = c[1];
        rrc_sps_settle(&s, &r);
        EXPECT_EQ(s, c[2]);
        EXPECT_EQ(r, c[3]);
        EXPECT_FALSE(s && r);
    }
}

TEST_F(RrcReconf, CellGroupChangeMixingRatsIsRefused)
{
    LteUeCtx *ue = connected_ue();
    Erab *a = erab(ue, 5, 9, false);
    erab(ue, 6, 9, false);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    ue->c.rrc_trans[0].kind = RRC_TRANS_NONE;
    ASSERT_NE(a->drb, nullptr);
    // E-RAB 5 is carried on an NR bearer of the secondary node.
    Rbs nr{};
    RbsInit in{};
    in.rat = MAC_RAT_NR;
    in.clock = &enb->wheel;
    rbs_init(&nr, &in);
    Rb *lte_drb = a->drb;
    // A stand-alone bearer whose set is the NR one is enough to make E-RAB 5 look as if NR carried
    // it, while E-RAB 6 stays on its LTE bearer.
    Rb fake{};
    fake.rbs = &nr;
    a->drb = &fake;
    ue->cn_bearer_proc_type = CN_BEARER_PROC_CG_CHANGE;
    capture_log();
    rec.dcch.clear();
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_DRB_CG_CHANGE);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_NONE);
    // The procedure ended: the next deferred one may run.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // The first E-RAB fixes the RAT, so the message names 6, the first that differs. The check
    // after it makes sure that the refusal came from the mix and not from an unsupported RAT.
    EXPECT_EQ(logged("DRB CG change refused: E-RAB 6 is not carried on the same RAT as the first"),
              1);
    EXPECT_EQ(logged("DRB CG change of an unsupported RAT"), 0);
    // The real bearer is put back before the local objects end, because TearDown frees the UE
    // through this pointer.
    a->drb = lte_drb;
    rbs_free(&nr);
}

TEST_F(RrcReconf, SetupWithoutAnyDrbFailsTheProcedure)
{
    LteUeCtx *ue = connected_ue();
    // Every bit set means that all DRB identities are in use, so the setup can't create a bearer.
    ue->c.rbs.drb_mask = 0xFFFFFFFFu; // no DRB identity left
    Erab *e = erab(ue, 5, 9, false);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_ERAB_SETUP;
    capture_log();
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_NONE);
    EXPECT_EQ(logged("E-RAB 5: no DRB identity left"), 1);
    EXPECT_EQ(logged("RRC reconfiguration (reason 5): bearers not configured"), 1);
    // Answered (the failed E-RAB goes with the response) and ended.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // The answer may already have freed the E-RAB. The lookup by identity therefore comes first,
    // and e is read only if the lookup still finds one.
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5) == nullptr || e->proc_state == ERAB_STATE_IDLE, true);
}

TEST_F(RrcReconf, ScellReleaseSplitsTheIndexLists)
{
    struct Case {
        std::vector<int> idx;
        std::vector<uint32_t> r10, r13;
    };
    // The r10 list takes at most four entries with indices up to 7. Index 9 is out of its range
    // and goes to the r13 list, and of five small indices the fifth goes there because the r10
    // list is full.
    const Case cases[] = {
            {{3, 9}, {3}, {9}},
            {{1, 2, 3, 4, 5}, {1, 2, 3, 4}, {5}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.idx.size());
        LteUeCtx *ue = connected_ue();
        ue->c.eutra_caps.as_release = 2; // Release 10
        for (int i : k.idx)
            ASSERT_NE(ue_scell_new(ue, cells[1], i), nullptr);
        // Not flagged: nothing to say.
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
        EXPECT_TRUE(rec.dcch.empty());
        ue->scell_reconf_pending = 1;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
        EXPECT_EQ(ue->scell_reconf_pending, 0);
        // The count includes the primary cell, so 1 means that all SCells are gone, before the UE
        // has even answered.
        EXPECT_EQ(ue->c.serv_cell_count, 1);
        EXPECT_EQ(ue->c.rrc_trans[0].options.scell_changed, 1);
        LteRrc_DL_DCCH_Message *m = last_msg();
        ASSERT_NE(m, nullptr);
        // Three extension levels lead from the r8 body to v1020, and three more lead to v1310.
        auto *v1020 = &r8_of(m)->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        auto *v1310 = &v1020->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        EXPECT_EQ(std::vector<uint32_t>(v1020->sCellToReleaseList_r10.elems,
                                        v1020->sCellToReleaseList_r10.elems +
                                                v1020->sCellToReleaseList_r10.count),
                  k.r10);
        EXPECT_EQ(std::vector<uint32_t>(v1310->sCellToReleaseListExt_r13.elems,
                                        v1310->sCellToReleaseListExt_r13.elems +
                                                v1310->sCellToReleaseListExt_r13.count),
                  k.r13);
        free_msg(m);
        free_all_ues();
        rec.dcch.clear();
    }
}

TEST_F(RrcReconf, ActiveScellHoldsTheRelease)
{
    LteUeCtx *ue = connected_ue();
    ue->c.eutra_caps.as_release = 2;
    UeServCell *sc = ue_scell_new(ue, cells[1], 1);
    ASSERT_NE(sc, nullptr);
    // An SCell that is still active must not be removed, so this one flag turns the release into a
    // refusal.
    sc->active = 1;
    ue->scell_reconf_pending = 1;
    capture_log();
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
    EXPECT_EQ(logged("Cannot release SCells"), 1);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(ue->c.serv_cell_count, 2);
    // The request is dropped together with the refusal. Another attempt needs the flag set again.
    EXPECT_EQ(ue->scell_reconf_pending, 0);
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_NONE);
}

// One message of each reason that says something, read back by tshark and by
// Erlang's asn1.
TEST_F(RrcReconf, EveryReasonDecodesWithTsharkAndErlang)
{
    LteUeCtx *ue = connected_ue();
    ue->c.eutra_caps.as_release = 2;
    ue->c.max_drb_count = 15;
    ue->c.rbs.mac_flags2 |= RBS_MAC_FLAG_EXT_LCID;
    std::vector<Erab *> es;
    // E-RABs get identities 1 to 12, and the second one has QCI 1. It is the bearer released in
    // the second message.
    for (int i = 0; i < 12; i++)
        es.push_back(erab(ue, i + 1, i == 1 ? 1 : 9));
    // Stands in for a completion between two messages: it frees every slot, takes all E-RABs out
    // of the procedure and sets the next procedure. Without it the fifth send would find the slots
    // full.
    auto next = [&](int proc) {
        for (UeRrcTransaction &t : ue->c.rrc_trans)
            t.kind = RRC_TRANS_NONE;
        for (Erab *e : es)
            e->proc_state = ERAB_STATE_IDLE;
        ue->cn_bearer_proc_type = proc;
    };
    // 1: SRB2, twelve DRBs (channels 3..10, then 32..35) and the NAS list -r15.
    next(CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP);
    for (Erab *e : es)
        e->proc_state = ERAB_STATE_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    // 5: release of E-RAB 2.
    next(CN_BEARER_PROC_ERAB_RELEASE);
    es[1]->proc_state = ERAB_STATE_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
    // 2, 4 and 10.
    next(CN_BEARER_PROC_NONE);
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_REESTABLISHMENT);
    next(CN_BEARER_PROC_NONE);
    ue_resume_rrc_reconfiguration(ue);
    next(CN_BEARER_PROC_NONE);
    ASSERT_NE(ue_scell_new(ue, cells[1], 3), nullptr);
    ASSERT_NE(ue_scell_new(ue, cells[1], 9), nullptr);
    ue->scell_reconf_pending = 1;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
    // The order matters for the checks at the end: 0 is the first reconfiguration, 1 the release,
    // 2 the re-establishment, 3 the resume and 4 the SCell release.
    ASSERT_EQ(rec.dcch.size(), 5u);

    const auto rows = tshark(rec.dcch, std::vector<int>(5, RRC_HOOK_DL_DCCH),
                             {"lte-rrc.rrcConnectionReconfiguration_element", "_ws.malformed",
                              "_ws.expert.severity"});
    // No rows means that tshark is not there. The test goes on rather than skipping, so that the
    // Erlang check below can still run.
    if (!rows.empty()) {
        ASSERT_EQ(rows.size(), 5u);
        for (const std::string &r : rows) {
            EXPECT_EQ(r.find("malformed"), std::string::npos) << r;
            EXPECT_EQ(r.find("Malformed"), std::string::npos) << r;
        }
    }

    // Erlang's compile of the whole DL-DCCH message takes minutes: it runs in
    // the heavy check enb.rrc_reconf_erlang (NORVEX_TEST_HEAVY=1), not in
    // every pass of the suite.
    const char *heavy = getenv("NORVEX_TEST_HEAVY");
    if (!heavy || strcmp(heavy, "1") != 0)
        return;
    const std::string rel = "asn1/RRC-36331/EUTRA-RRC-Definitions.asn";
    const std::string module = norvex_test::data_path(rel);
    if (module.empty())
        NORVEX_SKIP(norvex_test::data_missing(rel));
    // Cuts off what follows "asn1/", which is 5 characters long, so root ends with that directory
    // and its slash.
    const std::string root = module.substr(0, module.size() - (rel.size() - 5));
    // The process number keeps test runs that share the temporary directory from overwriting each
    // other's input.
    const std::string in = testing::TempDir() + "reconf_erl_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // One message in hex per line; the script is expected to answer with one line for each, in the
    // same order.
    for (const Bytes &b : rec.dcch)
        fprintf(f, "%s\n", hex(b).c_str());
    fclose(f);
    int st = -1;
    const std::string out = norvex_test::run_command(
            std::string("/usr/bin/python3 " NORVEX_SOURCE_DIR
                        "/tests/enb/lte_rrc/erlang_decode.py ") +
                    root +
                    " " NORVEX_BIN_DIR "/../tests/erlang_rrc_reconf RRC-36331 "
                    "EUTRA-RRC-Definitions.asn DL-DCCH-Message < " +
                    in + " 2>&1",
            &st);
    // Removed before the result is looked at, so a skip or a failed assertion leaves no file
    // behind.
    unlink(in.c_str());
    // Exit status 77 means that the check could not run. It is tested first, because the assertion
    // below treats any status other than 0 as a failure.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        NORVEX_SKIP(out.empty() ? std::string("Erlang not found") : out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    const auto lines = norvex_test::lines_of(out);
    ASSERT_EQ(lines.size(), 5u) << out;
    for (const std::string &l : lines)
        EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
    // Reason 1: SRB2, DRB 12 on channel 10 with identity-r15 35, the NAS list -r15.
    EXPECT_NE(lines[0].find("'srb-Identity' => 2"), std::string::npos);
    EXPECT_NE(lines[0].find("'drb-Identity' => 12"), std::string::npos);
    // The first eight DRBs use channels 3 to 10 and the next four use 32 to 35, so DRB 12 ends up
    // on 35.
    EXPECT_NE(lines[0].find("'logicalChannelIdentity-r15' => 35"), std::string::npos);
    EXPECT_NE(lines[0].find("'dedicatedInfoNASList-r15'"), std::string::npos);
    // Reason 5: DRB 2 released in the -r15 list.
    EXPECT_NE(lines[1].find("'drb-ToReleaseList-r15' => [2]"), std::string::npos) << lines[1];
    // Reason 4: SR, SRS and the SCells; reason 10: indices 3 and 9 split.
    EXPECT_NE(lines[3].find("schedulingRequestConfig"), std::string::npos);
    EXPECT_NE(lines[4].find("'sCellToReleaseList-r10' => [3]"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("'sCellToReleaseListExt-r13' => [9]"), std::string::npos) << lines[4];
}

TEST_F(RrcReconf, ManualTransmissionModeAndCqi)
{
    LteUeCtx *ue = connected_ue();
    // Nothing pending: nothing to say.
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MANUAL);
    EXPECT_TRUE(rec.dcch.empty());
    // Transmission mode 3 sends over more than one antenna port, so the cell is given two.
    cells[0]->csi.n_antenna_dl = 2;
    ue->manual_change_flags = UE_MANUAL_TM;
    ue->manual_tm = 3;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MANUAL);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const UeRrcTransaction &t = ue->c.rrc_trans[0];
    EXPECT_EQ(t.options.manual_flags, (uint32_t)UE_MANUAL_TM);
    EXPECT_EQ(t.options.tm_changed, 1);
    EXPECT_EQ(t.options.tm, 3);
    // The eNB's own view of the cell changes when the message is sent, without waiting for the
    // UE's complete.
    EXPECT_EQ(ue->c.serv_cells[0]->tm, 3);
    const std::string s = last_text();
    EXPECT_NE(s.find("transmissionMode tm3"), std::string::npos) << s;
    // The CQI report configuration has to go along with the new transmission mode.
    EXPECT_NE(s.find("cqi-ReportConfig"), std::string::npos) << s;
}

TEST_F(RrcReconf, FiveGcAmbrIsTheSmallerSessionSum)
{
    LteUeCtx *ue = connected_ue();
    ue->c.cn_5gc = 1;
    ue->ambr_dl = 800000;
    ue->ambr_ul = 8000;
    PduSession s1{}, s2{};
    // Sessions and E-RABs share one list in the UE, and the type tells them apart. The sessions
    // here are local objects linked in by hand.
    s1.type = s2.type = CN_BEARER_AMF;
    s1.ambr_dl = 160000;
    s2.ambr_dl = 80000;
    s1.ambr_ul = 8000000; // the sum is larger: the UE's value stays
    list_add_tail(&s1.link, &ue->c.erab_list);
    list_add_tail(&s2.link, &ue->c.erab_list);
    ue_update_ambr(ue);
    // The downlink sum is 160000 + 80000 = 240000, below the UE's 800000, so 240000 / 8000 = 30.
    // The uplink sum of 8000000 exceeds the UE's 8000, which gives 1.
    EXPECT_EQ(ue->c.rbs.dl_ambr.rate, 30); // 240000 bit/s
    EXPECT_EQ(ue->c.rbs.ul_ambr.rate, 1);
    // The sessions live on the stack and must leave the list before the test ends, or TearDown
    // would walk into them while freeing the UE.
    list_del(&s1.link);
    list_del(&s2.link);
    ue->c.cn_5gc = 0;
}

TEST_F(RrcReconf, ReasonsAboveFifteenCarryTheBearersOnly)
{
    // 16 is the first value past the limit in the test's name and 99 lies far beyond it; both have
    // to behave alike.
    for (int reason : {16, 99}) {
        SCOPED_TRACE(reason);
        LteUeCtx *ue = connected_ue();
        Erab *e = erab(ue, 5, 9);
        ue->cn_bearer_proc_type = CN_BEARER_PROC_ERAB_SETUP;
        enb_send_rrc_reconfiguration(&ue->c, reason);
        ASSERT_EQ(rec.dcch.size(), 1u);
        EXPECT_NE(e->drb, nullptr);
        // The slot keeps the unknown reason as given, so the completion will see the same number.
        EXPECT_EQ(ue->c.rrc_trans[0].reason, reason);
        LteRrc_DL_DCCH_Message *m = last_msg();
        ASSERT_NE(m, nullptr);
        auto *r8 = r8_of(m);
        // DRB list and NAS PDU; no SRB2 nor physical configuration.
        EXPECT_EQ(r8->radioResourceConfigDedicated.drb_ToAddModList.count, 1u);
        EXPECT_EQ(r8->radioResourceConfigDedicated.srb_ToAddModList_present, 0u);
        EXPECT_EQ(r8->radioResourceConfigDedicated.physicalConfigDedicated_present, 0u);
        EXPECT_EQ(r8->dedicatedInfoNASList.count, 1u);
        free_msg(m);
        free_all_ues();
        rec.dcch.clear();
    }
}

TEST_F(RrcReconf, FirstReconfigurationCarriesTheCellsMeasurements)
{
    // A cell with a measurement description (A1/A2 around a 40 ms gap).
    for (LteCell *c : cells) {
        // The list heads have to be set up before the neighbour is linked in below.
        init_list_head(&c->cell_common.ncell_list);
        c->bw_index = 2;
        c->csi.n_antenna_dl = 2;
    }
    LteMeasDesc *desc = static_cast<LteMeasDesc *>(tvk_mallocz(sizeof(LteMeasDesc)));
    desc->a1 = {1, 0, 60, 2, 4};
    desc->a2 = {1, 0, 50, 2, 4};
    desc->rsrp_filter_coeff = 4;
    desc->rsrq_filter_coeff = 4;
    desc->s_measure = LTE_MEAS_ABSENT;
    desc->ho_inter.present = 1;
    desc->ho_inter.event = 2; // A3
    desc->ho_inter.threshold1 = 6;
    desc->ho_inter.hysteresis = 2;
    desc->ho_inter.time_to_trigger = 8;
    cells[0]->meas.desc = desc;
    cells[0]->meas.meas_gap_period = 40;
    // A neighbour on another carrier of band 7.
    LteNcell *nc = static_cast<LteNcell *>(tvk_mallocz(sizeof(LteNcell)));
    nc->type = NCELL_TYPE_EUTRA;
    nc->dl_earfcn = 2900;
    nc->n_id_cell = 21;
    nc->allowed_meas_bandwidth = 2;
    nc->antenna_port_1 = 1;
    nc->neigh_cell_config = 1;
    nc->tac_5gc = -1;
    list_add_tail(&nc->link, &cells[0]->cell_common.ncell_list);

    LteUeCtx *ue = connected_ue();
    UeEutraCaps *k = &ue->c.eutra_caps;
    k->as_release = RRC_REL_10;
    k->fgi16_periodic_meas = 1;
    k->bands = static_cast<UeBandCaps *>(tvk_mallocz(sizeof(UeBandCaps)));
    // Band 7 covers both the serving carrier 3350 and the neighbour's 2900, so the UE can measure
    // each of them.
    k->bands[0].band = 7; // EARFCN 3350
    k->band_count = 1;
    erab(ue, 5, 9);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    ASSERT_EQ(rec.dcch.size(), 1u);
    LteRrc_DL_DCCH_Message *m = last_msg();
    ASSERT_NE(m, nullptr);
    const auto *r8 = r8_of(m);
    ASSERT_EQ(r8->measConfig_present, 1u);
    // The serving carrier and the neighbour's, with the A1 and A2 reports
    // that switch the gaps.
    ASSERT_EQ(r8->measConfig.measObjectToAddModList_present, 1u);
    // One object per carrier, two in all. The serving carrier comes first, which the index checks
    // below depend on.
    ASSERT_EQ(r8->measConfig.measObjectToAddModList.count, 2u);
    EXPECT_EQ(
            r8->measConfig.measObjectToAddModList.elems[0].measObject.u.measObjectEUTRA.carrierFreq,
            3350u);
    EXPECT_EQ(
            r8->measConfig.measObjectToAddModList.elems[1].measObject.u.measObjectEUTRA.carrierFreq,
            2900u);
    ASSERT_EQ(r8->measConfig.reportConfigToAddModList_present, 1u);
    EXPECT_GE(r8->measConfig.reportConfigToAddModList.count, 2u);
    EXPECT_EQ(r8->radioResourceConfigDedicated.drb_ToAddModList.count, 1u);
    free_msg(m);
    // The pending configuration waits in the transaction for the completion.
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
    // The new measurements must not count as active yet, because the UE may not have applied them
    // until it answers.
    EXPECT_EQ(ue->meas_config, nullptr);
    // The complete travels as an uplink DCCH message from the UE side, so dispatching by message
    // type is covered too. Identifier 0 names the slot checked above.
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: rrcConnectionReconfigurationComplete: { "
                                 "rrc-TransactionIdentifier 0, criticalExtensions "
                                 "rrcConnectionReconfigurationComplete-r8: { } } }"));
    EXPECT_EQ(ue->c.rrc_trans[0].kind, RRC_TRANS_NONE);
    EXPECT_NE(ue->meas_config, nullptr) << "the completion adopts it";

    // UEs are freed while the measurement description and the neighbour still exist. Both are then
    // detached from the cell before their memory is released.
    free_all_ues();
    cells[0]->meas.desc = nullptr;
    tvk_free(desc);
    list_del(&nc->link);
    tvk_free(nc);
}
