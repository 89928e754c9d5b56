// AS security activation and UE capability transfer played by a UE: the
// SecurityModeCommand's MAC-I checked by the UE (layer 2's EIA1/2/3, and
// 128-EIA2 through the openssl program with the key from python's hmac),
// the SecurityModeComplete protected by the UE, the first ciphered message
// deciphered by it; the algorithm choice, the failures, the capability
// enquiry fields (tshark's lte_rrc on what we send) and the remote API.
#include "rrc_ue_harness.h"

#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/ue_caps.h"
#include "common/json_parse.h"
#include "libcutils/alloc.h"

using namespace rrc_test;

namespace
{

// Test K_eNB shared by both ends: secured_ue() stores it at the base station and the tests key the
// UE side with it, so that MAC-I and ciphering agree.
const Bytes kKey = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00, 0x95, 0x2c, 0x49,
                    0x10, 0x48, 0x81, 0xff, 0x48, 0x4a, 0xd5, 0x13, 0x22, 0xf1, 0x14,
                    0x93, 0x44, 0x5b, 0x8e, 0x0c, 0x32, 0x8a, 0x3b, 0xe1, 0x0e};

// The UE's answer to the SecurityModeCommand. tid must name the slot that the command holds,
// otherwise the answer is ignored.
std::string
smc_complete_text(int tid)
{
    return "{ message c1: securityModeComplete: { rrc-TransactionIdentifier " +
           std::to_string(tid) + ", criticalExtensions securityModeComplete-r8: {} } }";
}

// The UE's refusal of the command, tied to its slot by tid in the same way as the completion.
std::string
smc_failure_text(int tid)
{
    return "{ message c1: securityModeFailure: { rrc-TransactionIdentifier " +
           std::to_string(tid) + ", criticalExtensions securityModeFailure-r8: {} } }";
}

// A UECapabilityInformation with one eutra container (a minimal
// UE-EUTRA-Capability of Release 8, category 4, band 7).
Bytes
cap_info(int tid)
{
    // The capability is encoded first because the outer message carries it as an opaque octet
    // string, inserted below as hex.
    const Bytes cap = encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel8, ue-Category 4, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, profile0x0004-r15 FALSE, "
            "profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, "
            "profile0x0104-r15 FALSE } }, phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { } }");
    return encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                       "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier " +
                               std::to_string(tid) +
                               ", criticalExtensions c1: ueCapabilityInformation-r8: { "
                               "ue-CapabilityRAT-ContainerList { { rat-Type eutra, "
                               "ueCapabilityRAT-Container '" +
                               hex(cap) + "'H } } } } }");
}

struct RrcSecurity : RrcUeHarness {
    // Gives a connected UE the key and the security capabilities by hand. In the masks algorithm 1
    // is bit 15, 2 is bit 14 and 3 is bit 13, so the default 0xE000 supports all three.
    LteUeCtx *secured_ue(uint16_t eea = 0xE000, uint16_t eia = 0xE000)
    {
        LteUeCtx *ue = connected_ue();
        memcpy(ue->k_enb, kKey.data(), 32);
        ue->sec_caps_present = 1;
        ue->sec_caps_eea = eea;
        ue->sec_caps_eia = eia;
        return ue;
    }
};

} // namespace

TEST_F(RrcSecurity, FirstBandInMask)
{
    struct Case {
        std::vector<uint8_t> list;
        uint16_t mask;
        int null_allowed, want;
    };
    // Algorithm n is tested against bit 16 - n. In the first row 3 needs 0x2000, which 0x4000
    // lacks, and 2 matches. In the last row 0 and 16 are skipped although bit 0 is set, and 3
    // matches 0x2000.
    const Case cases[] = {
            {{3, 2}, 0x4000, 0, 2},       // only EEA2/EIA2 supported
            {{2, 1}, 0x8000, 0, 1},       // only algorithm 1
            {{2, 1}, 0x2000, 0, -1},      // only 3: none of the list
            {{2, 1}, 0x2000, 1, 0},       // null allowed
            {{1, 2, 3}, 0xE000, 0, 1},    // the list's order decides
            {{}, 0xFFFF, 0, -1},          // empty list
            {{0, 16, 3}, 0x2001, 0, 3},   // out-of-range entries are skipped
    };
    // A result of -1 means no usable algorithm, while 0 is the null algorithm, returned only where
    // null_allowed is set and nothing in the list matched.
    for (const Case &c : cases)
        EXPECT_EQ(first_band_in_mask(c.list.data(), (int)c.list.size(), c.mask, c.null_allowed),
                  c.want)
                << c.list.size() << " " << c.mask;
}

TEST_F(RrcSecurity, CommandCompleteAndFirstCipheredMessageForEachAlgorithm)
{
    // Each pass uses a new UE and a reset UE side, but the counters run on: after pass alg they
    // stand at alg, one command and one completion per pass.
    for (int alg = 1; alg <= 3; alg++) {
        SCOPED_TRACE(alg);
        for (LteCell *c : cells) {
            // Replacing the first preference is enough to force the choice, because the UE
            // supports all three algorithms and the list's order decides.
            c->cell_common.cipher_algo_pref[0] = (uint8_t)alg;
            c->cell_common.integ_algo_pref[0] = (uint8_t)alg;
        }
        LteUeCtx *ue = secured_ue();
        ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
        EXPECT_EQ(ue->cipher_algo, alg);
        EXPECT_EQ(ue->integ_algo, alg);
        ASSERT_EQ(rec.dcch.size(), 1u);
        const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]);
        EXPECT_NE(t.find("securityModeCommand"), std::string::npos) << t;
        EXPECT_NE(t.find("cipheringAlgorithm eea" + std::to_string(alg)), std::string::npos) << t;
        EXPECT_NE(t.find("integrityProtAlgorithm eia" + std::to_string(alg)), std::string::npos)
                << t;
        EXPECT_EQ(counter(CEV_RRC_SECURITY_MODE_COMMAND), (uint32_t)alg);
        // The command may hold slot 0 or 1, and the slot number is the transaction identifier that
        // the answer must carry. The assertion below catches any other slot.
        const int tid = ue->c.rrc_trans[0].kind == RRC_TRANS_SECURITY_MODE ? 0 : 1;
        ASSERT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_SECURITY_MODE);

        // The UE receives the command in the clear, takes the keys and
        // checks its MAC-I with its own integrity context.
        const auto got = ue_read_dcch(ue);
        ASSERT_EQ(got.size(), 1u);
        // The UE has no keys yet and still reads exactly the recorded message, which shows that
        // the command is not ciphered.
        EXPECT_EQ(got[0], rec.dcch[0]);
        ASSERT_EQ(ue_up.pdus.size(), 1u);
        // The UE side is keyed only now, as a real UE can derive its keys only after learning the
        // algorithms from the command.
        rbs_set_security(&ue_rbs, alg, alg, kKey.data());
        Rb *usrb1 = rbs_find_rb(&ue_rbs, RB_TYPE_SRB, 1);
        PdcpEntity *ue_pdcp = usrb1->pdcp.entity->entity;
        // Works on a copy, since the byte changed below must not reach the original PDU used for
        // the OpenSSL comparison.
        Bytes pdu = ue_up.pdus[0];
        // The last 4 bytes are the MAC-I, so the length passed covers only the header and the
        // message in front of it.
        EXPECT_EQ(pdcp_srb_integrity_check(ue_pdcp, pdu.data(), (int)pdu.size() - 4), 1);
        // One flipped bit in the first byte after the PDCP header must be enough to make the check
        // fail.
        pdu[1] ^= 0x01;
        EXPECT_EQ(pdcp_srb_integrity_check(ue_pdcp, pdu.data(), (int)pdu.size() - 4), 0);
        if (alg == 2 && have_python()) {
            // 128-EIA2 through OpenSSL's CMAC, K_RRCint from python's hmac:
            // COUNT of the first PDU on SRB1, BEARER 0, DIRECTION 1 (downlink).
            const Bytes k = py_kdf(kKey, 0x15, {{0x04}, {0x02}});
            ASSERT_EQ(k.size(), 32u);
            // The derivation yields 32 bytes, of which the 128-bit algorithms use the last 16. The
            // inputs are type 0x04 for RRC integrity and algorithm identity 2.
            const Bytes krrc(k.begin() + 16, k.end());
            const Bytes &orig = ue_up.pdus[0];
            const uint32_t want = eia2(krrc, 0, 0, 1, Bytes(orig.begin(), orig.end() - 4));
            const size_t n = orig.size();
            // The MAC-I is sent with its most significant byte first, so the four trailing bytes
            // are joined in that order before comparing.
            EXPECT_EQ((uint32_t)orig[n - 4] << 24 | (uint32_t)orig[n - 3] << 16 |
                              (uint32_t)orig[n - 2] << 8 | orig[n - 1],
                      want);
        }
        // Drops the command's PDU so that the next read on the UE side starts from an empty list.
        ue_up.pdus.clear();

        // SecurityModeComplete: integrity-protected, not ciphered. The base
        // station verifies it, turns SRB1 protection on and asks for the
        // capabilities, ciphered.
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, smc_complete_text(tid)),
                     true);
        EXPECT_EQ(counter(CEV_RRC_SECURITY_MODE_COMPLETE), (uint32_t)alg);
        EXPECT_EQ(ue->security_active, 1);
        // The completion frees the command's slot and the enquiry that follows at once takes it
        // again, so the same identifier now stands for another procedure.
        EXPECT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_UE_CAP_ENQUIRY);
        // An empty bearer list yields 0 and fails the comparison instead of looking up SRB1 in it.
        EXPECT_EQ(ue->c.rbs.rb_list ? rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1)
                                              ->pdcp.entity->entity->security_active
                                    : 0u,
                  1u);
        // The record was not cleared since the command, so the enquiry is its second message.
        ASSERT_EQ(rec.dcch.size(), 2u);
        EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[1]).find("ueCapabilityEnquiry"),
                  std::string::npos);
        const auto got2 = ue_read_dcch(ue);
        ASSERT_EQ(got2.size(), 1u);
        EXPECT_EQ(got2[0], rec.dcch[1]); // deciphered and verified by the UE
        ue_free(ue);
        // The next pass needs a UE side without the old keys and counters: its bearers are freed
        // and marked as not set up.
        rbs_free(&ue_rbs);
        ue_set_ready = false;
        ue_up = UeUpper();
    }
}

TEST_F(RrcSecurity, BadMacIAndFailureReleaseAndWrongTransactionIsIgnored)
{
    // Variant 0 answers with a bad MAC-I, 1 with a SecurityModeFailure, and 2 with a wrong
    // identifier. The first two share the release checks at the end; the last leaves the loop body
    // early.
    for (int variant = 0; variant < 3; variant++) {
        SCOPED_TRACE(variant);
        LteUeCtx *ue = secured_ue();
        ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
        const int tid = ue->c.rrc_trans[0].kind == RRC_TRANS_SECURITY_MODE ? 0 : 1;
        ue_read_dcch(ue);
        rec = DlRecord();
        if (variant == 0) {
            // The UE keys with another K_eNB: its MAC-I does not verify.
            Bytes wrong = kKey;
            wrong[0] ^= 0xFF;
            // Algorithm 2 is what the default preferences choose for this UE, so only the wrong
            // key can make the check fail.
            rbs_set_security(&ue_rbs, 2, 2, wrong.data());
            ue_send_dcch_up(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                            smc_complete_text(tid)),
                            true);
        } else if (variant == 1) {
            // The failure is sent without protection, since a UE that rejected the command has no
            // agreed keys to use.
            ue_send_dcch_up(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, smc_failure_text(tid)));
            EXPECT_EQ(counter(CEV_RRC_SECURITY_MODE_FAILURE), 1u);
        } else {
            // Another slot's identifier: ignored, the command's slot stays.
            rbs_set_security(&ue_rbs, 2, 2, kKey.data());
            // Four slots give identifiers 0 to 3, so adding 1 modulo 4 always names a different
            // one.
            ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                         smc_complete_text((tid + 1) % 4)),
                         true);
            EXPECT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_SECURITY_MODE);
            EXPECT_EQ(ue->security_active, 0);
            EXPECT_TRUE(rec.dcch.empty());
            // An inactive removal timer shows that no release was started: the UE still waits for
            // the right answer.
            EXPECT_FALSE(lte_timer_is_active(&ue->c.removal_timer));
            ue_free(ue);
            continue;
        }
        // Null security and the release (no core-network context: local).
        EXPECT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_NONE);
        EXPECT_EQ(ue->security_active, 0);
        EXPECT_EQ(ue->cipher_algo, 0);
        ASSERT_EQ(rec.dcch.size(), 1u);
        EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("rrcConnectionRelease"),
                  std::string::npos);
        // The delivered release ends the context.
        const int rnti = ue->c.rnti;
        // Lets the release be delivered, after which ue is gone; that is why the RNTI was saved
        // first.
        pump(ue, 100);
        EXPECT_FALSE(exists(rnti));
    }
}

TEST_F(RrcSecurity, AlgorithmChoiceAndRefusal)
{
    CellCommon *cc = &cells[0]->cell_common;
    // With the null algorithms forbidden, a UE that matches nothing in the preference lists has to
    // be refused.
    cc->cipher_algo_null_allowed = 0;
    cc->integ_algo_null_allowed = 0;
    // Preferences [2, 1], a UE with EEA1/EIA1 only: algorithm 1.
    LteUeCtx *ue = secured_ue(0x8000, 0x8000);
    // Preference 2 needs bit 0x4000, which 0x8000 lacks, so the search goes on to 1.
    ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
    EXPECT_EQ(ue->cipher_algo, 1);
    EXPECT_EQ(ue->integ_algo, 1);
    ue_free(ue);

    // A UE with EEA3/EIA3 only and null algorithms forbidden: refused, the
    // slot stays taken, nothing sent.
    ue = secured_ue(0x2000, 0x2000);
    capture_log();
    EXPECT_EQ(enb_send_security_mode_command(&ue->c), -1);
    EXPECT_EQ(logged("EEA0 or EIA0 usage forbidden"), 1);
    EXPECT_TRUE(rec.dcch.empty());
    // Counts the slots still held by a security mode procedure: the refused attempt must leave
    // exactly one.
    int taken = 0;
    for (const UeRrcTransaction &t : ue->c.rrc_trans)
        taken += t.kind == RRC_TRANS_SECURITY_MODE;
    EXPECT_EQ(taken, 1);
    // With null ciphering allowed only the integrity choice can fail.
    cc->cipher_algo_null_allowed = 1;
    // Ciphering now falls back to 0, but integrity still finds neither a match nor permission for
    // null, so the command is refused again.
    EXPECT_EQ(enb_send_security_mode_command(&ue->c), -1);
    cc->integ_algo_null_allowed = 1;
    // Once both fall back to 0 the same UE gets its command, although the refused attempt's slot
    // was never released.
    ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
    EXPECT_EQ(ue->cipher_algo, 0);
    EXPECT_EQ(ue->integ_algo, 0);
    ue_free(ue);

    // Empty capabilities: EEA0/EIA0 even where the cell forbids them.
    cc->cipher_algo_null_allowed = 0;
    cc->integ_algo_null_allowed = 0;
    ue = secured_ue(0, 0);
    // Both masks are 0, which is treated apart from a mask without a match: the UE above with
    // 0x2000 was refused under the same settings.
    ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]);
    EXPECT_NE(t.find("cipheringAlgorithm eea0"), std::string::npos) << t;
    EXPECT_NE(t.find("integrityProtAlgorithm eia0-v920"), std::string::npos) << t;
    ue_free(ue);

    // Four slots taken: "Could not send RRC security mode command".
    ue = secured_ue();
    // Marks every slot as busy with another procedure, so the command fails for lack of an
    // identifier and not because of the algorithms.
    for (UeRrcTransaction &s : ue->c.rrc_trans)
        s.kind = RRC_TRANS_RECONFIGURATION;
    capture_log();
    EXPECT_EQ(enb_send_security_mode_command(&ue->c), -1);
    EXPECT_EQ(logged("Could not send RRC security mode command"), 1);
    // The marks stand for procedures that never ran, so they are removed before the UE is freed.
    for (UeRrcTransaction &s : ue->c.rrc_trans)
        s.kind = RRC_TRANS_NONE;
    ue_free(ue);
}

TEST_F(RrcSecurity, SkipSmcGoesStraightToTheCapabilityEnquiry)
{
    enb->skip_smc_proc = 1;
    LteUeCtx *ue = secured_ue();
    // The entry point is the same as for the real procedure; with the option set it sends no
    // command and carries on as if the UE had completed it.
    ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
    EXPECT_EQ(counter(CEV_RRC_SECURITY_MODE_COMMAND), 0u);
    // The active flag is set although ciphering stays null: here it tells that the security step
    // is over, not that messages are ciphered.
    EXPECT_EQ(ue->security_active, 1);
    EXPECT_EQ(ue->cipher_algo, 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("ueCapabilityEnquiry"),
              std::string::npos);
    EXPECT_EQ(ue->cap_enq_state, UE_CAP_ENQ_SETUP);

    // Capabilities already known (copied at a reestablishment, say): the
    // first reconfiguration follows, then the UE information the UE
    // announced at connection set-up.
    LteUeCtx *ue2 = secured_ue();
    ue2->cap_complete = 1;
    // The value 4 leads to the request for the logged measurement report, and it must be back at 0
    // once the request is sent so that it is not repeated.
    ue2->ue_info_avail = 4;
    ASSERT_EQ(enb_send_security_mode_command(&ue2->c), 0);
    // Two messages and no enquiry: with cap_complete set the reconfiguration comes first and the
    // information request second.
    ASSERT_EQ(rec.dcch.size(), 2u);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("rrcConnectionReconfiguration"),
              std::string::npos);
    const std::string info = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[1]));
    EXPECT_NE(info.find("ueInformationRequest-r9"), std::string::npos) << info;
    EXPECT_NE(info.find("logMeasReportReq-r10 true"), std::string::npos) << info;
    EXPECT_EQ(ue2->ue_info_avail, 0);
    enb->skip_smc_proc = 0;
}

TEST_F(RrcSecurity, EnquiryFieldsAndExtensionChainSeenByTshark)
{
    LteCellUeOptions &o = cells[0]->ueo;
    // One bit per radio technology. EUTRA and UTRA are bits 0 and 1, hence the mask of 3
    // remembered in cap_req_rat_mask below.
    o.ue_cap_rat_types = (uint8_t)(1u << UE_RAT_EUTRA | 1u << UE_RAT_UTRA);
    o.rrc_ul_segmentation_support = 1;
    o.cap_enquiry.band_count = 2;
    // The bands are listed out of numerical order on purpose of the check: the message must keep
    // the configured order 7, 3.
    o.cap_enquiry.bands[0] = 7;
    o.cap_enquiry.bands[1] = 3;
    o.cap_enquiry.request_reduced_format = 1;
    o.cap_enquiry.requested_eutra_max_ccs_dl = 4;
    o.cap_enquiry.request_stti_spt_cap = 1;
    LteUeCtx *ue = secured_ue();
    ASSERT_EQ(enb_send_ue_capability_enquiry(&ue->c, 1), 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]));
    EXPECT_NE(t.find("ue-CapabilityRequest { eutra, utra }"), std::string::npos) << t;
    EXPECT_NE(t.find("requestedFrequencyBands-r11 { 7, 3 }"), std::string::npos) << t;
    EXPECT_NE(t.find("requestReducedFormat-r13 true"), std::string::npos) << t;
    EXPECT_NE(t.find("requestedMaxCCsDL-r13 4"), std::string::npos) << t;
    EXPECT_NE(t.find("requestSTTI-SPT-Capability-r15 true"), std::string::npos) << t;
    EXPECT_NE(t.find("rrc-SegAllowed-r16 enabled"), std::string::npos) << t;
    // The UE remembers which technologies were asked for, so this must match the configured mask.
    EXPECT_EQ(ue->cap_req_rat_mask, 3);
    EXPECT_EQ(counter(CEV_RRC_UE_CAPABILITY_ENQUIRY), 1u);

    // A bare enquiry (eutra only, no extension): no nonCriticalExtension.
    o = LteCellUeOptions{};
    o.ue_cap_rat_types = 1;
    // A limit of -1 means that none is requested; with both at -1 and the other options off the
    // extension chain is left out entirely.
    o.cap_enquiry.requested_eutra_max_ccs_dl = -1;
    o.cap_enquiry.requested_eutra_max_ccs_ul = -1;
    LteUeCtx *ue2 = secured_ue();
    ASSERT_EQ(enb_send_ue_capability_enquiry(&ue2->c, 1), 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string t2 = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]);
    EXPECT_EQ(t2.find("nonCriticalExtension"), std::string::npos) << t2;

    // tshark's lte_rrc reads both.
    const Bytes first = encode_text(asn1_type_lte_rrc_DL_DCCH_Message, t);
    // The first message is encoded again from its text, because the record now holds only the
    // second UE's enquiry.
    const auto rows = tshark({first, rec.dcch[0]}, {RRC_HOOK_DL_DCCH, RRC_HOOK_DL_DCCH},
                             {"lte-rrc.RAT_Type", "lte-rrc.FreqBandIndicator_r11",
                              "lte-rrc.requestedMaxCCsDL_r13", "lte-rrc.rrc_SegAllowed_r16"});
    // No rows means that the tool could not be run. The test is then skipped, but the text checks
    // above have already counted.
    if (rows.empty())
        NORVEX_SKIP("tshark not available");
    ASSERT_EQ(rows.size(), 2u);
    // Fields are separated by a bar and repeated values by a comma: RAT types 0 and 1, bands 7 and
    // 3, 4 carriers, and 0 as the index of "enabled".
    EXPECT_EQ(rows[0], "0,1|7,3|4|0") << rows[0];
    // Only RAT type 0, followed by three empty columns for the extension fields that are absent.
    EXPECT_EQ(rows[1], "0|||") << rows[1];
}

TEST_F(RrcSecurity, SecurityModeCommandSeenByTshark)
{
    LteUeCtx *ue = secured_ue();
    ASSERT_EQ(enb_send_security_mode_command(&ue->c), 0);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto rows = tshark({rec.dcch[0]}, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.c1", "lte-rrc.cipheringAlgorithm",
                              "lte-rrc.integrityProtAlgorithm"});
    if (rows.empty())
        NORVEX_SKIP("tshark not available");
    ASSERT_EQ(rows.size(), 1u);
    // The index 6 is securityModeCommand and 0 the first inner choice; the two 2s are eea2 and
    // eia2, chosen by the default preferences.
    EXPECT_EQ(rows[0], "6,0|2|2") << rows[0]; // DL-DCCH c1, criticalExtensions c1
}

TEST_F(RrcSecurity, CapabilityInformationCompletesTheChain)
{
    LteUeCtx *ue = secured_ue();
    ASSERT_EQ(enb_send_ue_capability_enquiry(&ue->c, 1), 0);
    // The answer must carry the slot number of the enquiry, which may be 0 or 1 here.
    const int tid = ue->c.rrc_trans[0].kind == RRC_TRANS_UE_CAP_ENQUIRY ? 0 : 1;
    ASSERT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_UE_CAP_ENQUIRY);
    // Another slot's identifier: ignored.
    ue_send_dcch(ue, cap_info((tid + 1) % 4));
    EXPECT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_UE_CAP_ENQUIRY);
    EXPECT_EQ(ue->cap_msg_count, 0);
    ue_send_dcch(ue, cap_info(tid));
    // Tested against the enquiry kind and not against an empty slot, because the reconfiguration
    // that follows may already have taken it.
    EXPECT_NE(ue->c.rrc_trans[tid].kind, RRC_TRANS_UE_CAP_ENQUIRY);
    EXPECT_EQ(ue->cap_msg_count, 1);
    // The one band comes from the container built in cap_info(), so the inner capability was
    // decoded and not merely stored.
    EXPECT_EQ(ue->c.eutra_caps.band_count, 1);
    EXPECT_EQ(ue->cap_complete, 1);
    EXPECT_EQ(ue->cap_enq_state, 0);
    // The first reconfiguration follows (reason after security: set-up).
    bool reconf = false;
    // Looks through the whole record, as the enquiry sent earlier is still in it.
    for (const Bytes &b : rec.dcch)
        reconf |= decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b).find("rrcConnectionReconfiguration") !=
                  std::string::npos;
    EXPECT_TRUE(reconf);
}

TEST_F(RrcSecurity, RemoteEnquiryWaitsBehindTheSetupOneAndIsNotStored)
{
    LteUeCtx *ue = secured_ue();
    // The set-up enquiry is left open on purpose, so that the remote request has to wait behind
    // it.
    ASSERT_EQ(enb_send_ue_capability_enquiry(&ue->c, 1), 0);
    const int setup_tid = ue->c.rrc_trans[0].kind == RRC_TRANS_UE_CAP_ENQUIRY ? 0 : 1;

    JSONParseContext *ctx = json_parse_ctx_new(1);
    // Builds a request on the heap, since the UE keeps a pointer to it until the answer arrives.
    // Each one is ended by release(), which also frees its error text.
    auto request = [&](const std::string &json) {
        auto *r = new ComRequest{};
        r->msg = json_parse_string(ctx, json.c_str());
        r->reply = json_new_object();
        r->opaque = enb;
        r->state = COM_STATE_MAIN;
        return r;
    };
    auto release = [](ComRequest *r) {
        json_free(r->msg);
        json_free(r->reply);
        tvk_free(r->error_text);
        delete r;
    };
    auto error = [](ComRequest *r) { return std::string(r->error_text ? r->error_text : ""); };

    ComRequest *missing = request("{\"ran_ue_id\": 999999}");
    enb_com_rrc_ue_cap_enquiry(missing, COM_CALL_MAIN);
    EXPECT_EQ(error(missing), "UE context not found");
    release(missing);

    const std::string id = std::to_string(ue->c.enb_ue_id);
    ComRequest *r = request("{\"enb_ue_id\": " + id + ", \"payload\": true, \"text\": true}");
    enb_com_rrc_ue_cap_enquiry(r, COM_CALL_MAIN);
    EXPECT_EQ(error(r), "");
    EXPECT_EQ(r->wait_mode, 3); // asynchronous
    EXPECT_EQ(ue->c.caps_request, r);
    // Both bits are set: the set-up enquiry is still unanswered and the remote one is queued
    // without having been sent.
    EXPECT_EQ(ue->cap_enq_state, UE_CAP_ENQ_SETUP | UE_CAP_ENQ_API_WAITS);
    // A UE holds one remote request at a time in caps_request, so a second one is refused while
    // the first waits.
    ComRequest *second = request("{\"ran_ue_id\": " + id + "}");
    enb_com_rrc_ue_cap_enquiry(second, COM_CALL_MAIN);
    EXPECT_EQ(error(second), "UE context not in compatible state");
    release(second);

    // The set-up answer completes the chain; the remote-API enquiry goes out.
    rec = DlRecord();
    ue_send_dcch(ue, cap_info(setup_tid));
    EXPECT_EQ(ue->cap_complete, 1);
    // The waiting bit has turned into the bit for a remote enquiry on its way, and the set-up bit
    // is gone.
    EXPECT_EQ(ue->cap_enq_state, UE_CAP_ENQ_API);
    // The first reconfiguration, then the waiting enquiry.
    ASSERT_EQ(rec.dcch.size(), 2u);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("rrcConnectionReconfiguration"),
              std::string::npos);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[1]).find("ueCapabilityEnquiry"),
              std::string::npos);
    // The reconfiguration takes a slot of its own, so the enquiry's identifier has to be searched
    // for.
    int api_tid = -1;
    for (int i = 0; i < 4; i++)
        if (ue->c.rrc_trans[i].kind == RRC_TRANS_UE_CAP_ENQUIRY)
            api_tid = i;
    ASSERT_GE(api_tid, 0);

    // Its answer goes to the request, not into the UE's capabilities.
    const Bytes answer = cap_info(api_tid);
    ue_send_dcch(ue, answer);
    // The count stays at 1 from the set-up answer, which shows that the remote answer was not
    // added to the stored capabilities.
    EXPECT_EQ(ue->cap_msg_count, 1);
    // The pointer must be dropped with the answer, because the request is freed by its owner
    // afterwards.
    EXPECT_EQ(ue->c.caps_request, nullptr);
    EXPECT_EQ(ue->cap_enq_state, 0);
    EXPECT_NE(r->pending & 0x2, 0); // answered
    int ran_ue_id = -1;
    EXPECT_EQ(json_get_int_value(json_object_get(r->reply, "ran_ue_id"), &ran_ue_id), 0);
    EXPECT_EQ(ran_ue_id, ue->c.enb_ue_id);
    const char *payload = json_get_string(json_object_get(r->reply, "payload"));
    ASSERT_NE(payload, nullptr);
    std::string want = hex(answer);
    std::string got = payload;
    // Only the digits matter: the reply's hex is raised to upper case, the form that hex()
    // produces.
    for (char &ch : got)
        ch = (char)toupper(ch);
    EXPECT_EQ(got, want);
    const char *text = json_get_string(json_object_get(r->reply, "text"));
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("ueCapabilityInformation"), std::string::npos);
    release(r);
    json_parse_ctx_free(ctx);
}

TEST_F(RrcSecurity, RemoteEnquiryClosedBeforeTheAnswer)
{
    LteUeCtx *ue = secured_ue();
    JSONParseContext *ctx = json_parse_ctx_new(1);
    ComRequest r{};
    const std::string text = "{\"ran_ue_id\": " + std::to_string(ue->c.enb_ue_id) + "}";
    r.msg = json_parse_string(ctx, text.c_str());
    r.reply = json_new_object();
    r.opaque = enb;
    r.state = COM_STATE_MAIN;
    enb_com_rrc_ue_cap_enquiry(&r, COM_CALL_MAIN);
    ASSERT_EQ(ue->c.caps_request, &r);
    // No set-up enquiry is open here, so the remote one goes out at once and never enters the
    // waiting state.
    ASSERT_EQ(ue->cap_enq_state, UE_CAP_ENQ_API);
    int tid = -1;
    for (int i = 0; i < 4; i++)
        if (ue->c.rrc_trans[i].kind == RRC_TRANS_UE_CAP_ENQUIRY)
            tid = i;
    ASSERT_GE(tid, 0);
    // The client goes away: the UE forgets the request.
    enb_com_rrc_ue_cap_enquiry(&r, COM_CALL_END);
    // The request lives on this test's stack, so the UE must hold no pointer to it once the client
    // has gone.
    EXPECT_EQ(ue->c.caps_request, nullptr);
    // The answer still is not taken as the UE's capabilities.
    ue_send_dcch(ue, cap_info(tid));
    // The enquiry state outlives the request and still marks the answer as a remote one. It is
    // therefore dropped, and only then does the state return to 0.
    EXPECT_EQ(ue->cap_msg_count, 0);
    EXPECT_EQ(ue->cap_enq_state, 0);
    // The answered bit stays clear: the late answer must not touch a request that was already
    // closed.
    EXPECT_EQ(r.pending & 0x2, 0);
    json_free(r.msg);
    json_free(r.reply);
    json_parse_ctx_free(ctx);
}

TEST_F(RrcSecurity, RemoteEnquiryWithoutAFreeSlotFails)
{
    LteUeCtx *ue = secured_ue();
    for (UeRrcTransaction &t : ue->c.rrc_trans)
        t.kind = RRC_TRANS_SECURITY_MODE; // every slot waits for an answer
    JSONParseContext *ctx = json_parse_ctx_new(1);
    ComRequest r{};
    const std::string text = "{\"ran_ue_id\": " + std::to_string(ue->c.enb_ue_id) + "}";
    r.msg = json_parse_string(ctx, text.c_str());
    r.reply = json_new_object();
    r.opaque = enb;
    r.state = COM_STATE_MAIN;
    capture_log();
    rec = DlRecord();
    enb_com_rrc_ue_cap_enquiry(&r, COM_CALL_MAIN);
    EXPECT_EQ(std::string(r.error_text ? r.error_text : ""),
              "Failed to send UE capability enquiry message");
    EXPECT_EQ(logged("Could not send UE capability enquiry"), 1);
    // A failed send has to undo the request's registration, otherwise the UE would point to a
    // finished request and refuse later ones.
    EXPECT_EQ(ue->c.caps_request, nullptr);
    EXPECT_EQ(ue->cap_enq_state, 0);
    EXPECT_TRUE(rec.dcch.empty());
    // Frees the slots that were only marked as busy for this test.
    for (UeRrcTransaction &t : ue->c.rrc_trans)
        t.kind = RRC_TRANS_NONE;
    json_free(r.msg);
    json_free(r.reply);
    tvk_free(r.error_text);
    json_parse_ctx_free(ctx);
}
