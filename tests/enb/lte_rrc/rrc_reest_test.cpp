// RRC connection reestablishment played by a UE: the shortMAC-I computed
// with OpenSSL's CMAC (128-EIA2), K_eNB* computed with python's hmac and
// checked against the KDF vectors, the reestablishment on SRB0 and the
// completion on the new SRB1 under the new keys.
#include "rrc_ue_harness.h"

#include "../../l2/security/vectors.h"

#include "l2/crypto.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "l2/crypto_kdf.h"

#include <functional>

using namespace rrc_test;

namespace
{

// VarShortMAC-Input in unaligned PER: cellIdentity (28 bits), physCellId
// (9 bits), c-RNTI (16 bits), padded to 7 octets.
Bytes
short_mac_input(uint32_t cell, int pci, int crnti)
{
    uint64_t v = ((uint64_t)cell << 25) | ((uint64_t)pci << 16) | (uint64_t)crnti; // 53 bits
    v <<= 3;
    Bytes b(7);
    for (int i = 0; i < 7; i++)
        b[(size_t)i] = (uint8_t)(v >> (48 - 8 * i));
    return b;
}

std::string
reest_request_text(int crnti, int pci, uint16_t smac, const char *cause = "otherFailure")
{
    char t[400];
    snprintf(t, sizeof t,
             "{ message c1: rrcConnectionReestablishmentRequest: { criticalExtensions "
             "rrcConnectionReestablishmentRequest-r8: { ue-Identity { c-RNTI '%04X'H, physCellId "
             "%d, shortMAC-I '%04X'H }, reestablishmentCause %s, spare '00'B } } }",
             crnti, pci, smac, cause);
    return t;
}

const Bytes kOldKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                       0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5,
                       0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

struct RrcReest : RrcUeHarness {
    LteUeCtx *old = nullptr;

    // A connected UE with AS security (EEA2/EIA2) and an MME.
    void SetUp() override
    {
        RrcUeHarness::SetUp();
        SetUpOld();
    }
    void SetUpOld()
    {
        old = msg3_ue();
        send_ccch(old, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        enb_set_ue_state(&old->c, UE_STATE_CONNECTED);
        old->cn_node = mme;
        old->cn_ctx = 1;
        memcpy(old->plmn, "\x00\xf1\x10", 3);
        memcpy(old->k_enb, kOldKey.data(), 32);
        old->ncc = 2;
        old->cipher_algo = 2;
        old->integ_algo = 2;
        old->sec_caps_present = 1;
        rbs_set_security(&old->c.rbs, 2, 2, old->k_enb);
        old->security_active = 1;
    }

    uint16_t ue_short_mac(const Bytes &k_enb, int pci, int crnti)
    {
        // K_RRCint: the last 16 bytes of KDF(K_eNB, 0x15, 0x04, 0x02).
        const Bytes k = py_kdf(k_enb, 0x15, {{0x04}, {0x02}});
        EXPECT_EQ(k.size(), 32u);
        const Bytes krrc(k.begin() + 16, k.end());
        return (uint16_t)eia2(krrc, 0xFFFFFFFFu, 31, 1,
                              short_mac_input(cells[0]->cell_common.cell_identity, pci, crnti));
    }

    LteUeCtx *request(uint16_t smac, const char *cause = "otherFailure")
    {
        LteUeCtx *n = msg3_ue();
        send_ccch(n, encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                 reest_request_text(old->c.rnti, 1, smac, cause)));
        return n;
    }
};

} // namespace

TEST_F(RrcReest, ShortMacMatchKeysAndCompletionMoveTheContext)
{
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    const uint16_t smac = ue_short_mac(kOldKey, 1, old->c.rnti);
    const int old_id = old->c.enb_ue_id, old_rnti = old->c.rnti;
    enb->log->options[LOG_LAYER_RRC] &= (uint16_t)~LOG_OPT_KEY;
    capture_log();
    LteUeCtx *n = request(smac);
    // No key bytes in the log without the "key" option.
    for (const std::string &l : log_lines())
        EXPECT_EQ(l.find("K-enb"), std::string::npos) << l;
    ASSERT_EQ(n->c.state, UE_STATE_CONN_SETUP);
    const auto dl = read_srb0(n);
    ASSERT_EQ(dl.size(), 1u);
    const std::string t = decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]);
    EXPECT_NE(t.find("rrcConnectionReestablishment:"), std::string::npos) << t;
    EXPECT_NE(t.find("nextHopChainingCount 2"), std::string::npos) << t;
    EXPECT_NE(t.find("srb-Identity 1"), std::string::npos) << t;
    // K_eNB* = KDF(K_eNB, 0x13, PCI 1, EARFCN-DL 3350), as the UE derives it.
    const Bytes kstar = py_kdf(kOldKey, 0x13, {{0x00, 0x01}, {0x0D, 0x16}});
    EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), kstar);
    EXPECT_EQ(n->ncc, 2);
    EXPECT_EQ(n->old_cell, &cells[0]->cell_common);
    EXPECT_EQ(n->old_crnti, old_rnti);
    EXPECT_EQ(n->c.rrc_trans[0].kind, RRC_TRANS_REESTABLISHMENT);
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_REESTABLISHMENT), 1u);

    // The UE re-keys its new SRB1 and completes, announcing a radio link
    // failure report; PDCP checks the MAC-I.
    ue_create_srb1();
    rbs_set_security(&ue_rbs, 2, 2, kstar.data());
    enb->automatic_ue_info_request = 1;
    enb_set_ue_state(&n->c, UE_STATE_CONNECTED); // Msg4 acknowledged
    rec = DlRecord();
    ue_send_dcch(n, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                "{ message c1: rrcConnectionReestablishmentComplete: { "
                                "rrc-TransactionIdentifier 0, criticalExtensions "
                                "rrcConnectionReestablishmentComplete-r8: { nonCriticalExtension "
                                "{ rlf-InfoAvailable-r9 true } } } }"));
    // The capability enquiry (the old context never had capabilities), then
    // the request for the announced report.
    ASSERT_EQ(rec.dcch.size(), 2u);
    EXPECT_NE(
            decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("ueCapabilityEnquiry"),
            std::string::npos);
    const std::string info = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[1]));
    EXPECT_NE(info.find("ueInformationRequest-r9"), std::string::npos) << info;
    EXPECT_NE(info.find("rlf-ReportReq-r9 TRUE"), std::string::npos) << info;
    enb->automatic_ue_info_request = 0;
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE), 1u);
    // The old context's capabilities were never received: the freed slot
    // carries the capability enquiry that comes first.
    EXPECT_EQ(n->c.rrc_trans[0].kind, RRC_TRANS_UE_CAP_ENQUIRY);
    EXPECT_EQ(n->c.enb_ue_id, old_id);
    EXPECT_EQ(n->cn_node, mme);
    EXPECT_EQ(n->reason_after_security, 2);
    EXPECT_TRUE(exists(n->c.rnti));
    advance(1);
    EXPECT_FALSE(exists(old_rnti));
}

TEST_F(RrcReest, KeyDerivationAgainstTheKdfVectors)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/security/kdf.txt");
    LteUeCtx *n = msg3_ue();
    CellCommon *cc = &cells[0]->cell_common;
    int checked = 0;
    for (const sec_test::Record &r : sec_test::read_records(path)) {
        if (!r.count("FC") || (r.at("FC") != "13" && r.at("FC") != "71") || !r.count("P1"))
            continue;
        // An ng-eNB record with an EARFCN below 65536 on 3 octets: the
        // EARFCN takes 2 there, as in K_eNB*.
        if (r.at("FC") == "71" && sec_test::num(r, "P1") < 65536 && sec_test::num(r, "L1") == 3)
            continue;
        SCOPED_TRACE(r.at("SET"));
        const Bytes key = sec_test::hex(r.at("KEY"));
        cells[0]->dl_mod_cfg.n_id_cell = (uint16_t)sec_test::num(r, "P0");
        cc->dl_earfcn = (int32_t)sec_test::num(r, "P1");
        n->c.cn_5gc = r.at("FC") == "71";
        // From the old K_eNB with the old NCC ...
        old->nh_present = 0;
        memcpy(old->k_enb, key.data(), 32);
        old->ncc = 3;
        derive_k_enb(n, old, old->k_enb);
        EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), sec_test::hex(r.at("OUTPUT")));
        EXPECT_EQ(n->ncc, 3);
        // ... or from the NH with its chaining count.
        old->nh_present = 1;
        memcpy(old->nh, key.data(), 32);
        old->nh_ncc = 6;
        memset(old->k_enb, 0x77, 32);
        derive_k_enb(n, old, old->k_enb);
        EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), sec_test::hex(r.at("OUTPUT")));
        EXPECT_EQ(n->ncc, 6);
        checked++;
    }
    EXPECT_GE(checked, 7);
    // The key reaches the log only with the "key" option.
    enb->log->options[LOG_LAYER_RRC] |= LOG_OPT_KEY;
    capture_log();
    derive_k_enb(n, old, old->k_enb);
    int lines = 0;
    for (const std::string &l : log_lines())
        lines += l.find("K-enb: ") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

TEST_F(RrcReest, EveryRefusalHasItsLineCounterAndReject)
{
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    const uint16_t good = ue_short_mac(kOldKey, 1, old->c.rnti);
    CellCommon *cc = &cells[0]->cell_common;
    struct Case {
        const char *line;
        int counter;
        std::function<void()> set, undo;
        uint16_t smac;
    };
    const std::string p = "RRC connection reestablishment request: ";
    const std::vector<Case> cases = {
            {"No matching UE", CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH, [] {}, [] {},
             (uint16_t)(good ^ 1)},
            {"CN setup not done", CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SETUP,
             [&] { mme->setup_done = 0; }, [&] { mme->setup_done = 1; }, good},
            {"No CN context for UE", CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT,
             [&] { old->cn_node = nullptr; }, [&] { old->cn_node = mme; }, good},
            {"UE ciphering algorithm not supported by cell",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH,
             [&] { old->cipher_algo = 3; }, [&] { old->cipher_algo = 2; }, good},
            {"UE integrity algorithm not supported by cell",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH,
             [&] { cc->integ_algo_pref[0] = 1; cc->integ_algo_count = 1; },
             [&] { cc->integ_algo_pref[0] = 2; cc->integ_algo_count = 2; }, good},
            {"UE ciphering algorithm not supported by cell",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH,
             [&] { old->cipher_algo = 0; }, [&] { old->cipher_algo = 2; }, good},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        k.set();
        const uint32_t before = counter(k.counter);
        capture_log();
        LteUeCtx *n = request(k.smac);
        const int rnti = n->c.rnti;
        EXPECT_EQ(logged(p + k.line), 1);
        EXPECT_EQ(counter(k.counter), before + 1);
        const auto dl = read_srb0(n);
        ASSERT_EQ(dl.size(), 1u);
        EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0])
                          .find("rrcConnectionReestablishmentReject"),
                  std::string::npos);
        advance(60);
        EXPECT_FALSE(exists(rnti));
        k.undo();
    }
    // EEA0 is accepted from a context without UE security capabilities.
    old->cipher_algo = 0;
    old->sec_caps_present = 0;
    rbs_set_security(&old->c.rbs, 0, 2, old->k_enb);
    LteUeCtx *n = request(good);
    const auto dl = read_srb0(n);
    ASSERT_EQ(dl.size(), 1u);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]).find("rrcConnectionReestablishment:"),
              std::string::npos);
    // A future request form is an invalid choice.
    capture_log();
    LteUeCtx *f = msg3_ue();
    Bytes future = encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                               "{ message c1: rrcConnectionReestablishmentRequest: { "
                               "criticalExtensions criticalExtensionsFuture: {} } }");
    future.resize(6); // the Msg3 SDU is always 6 bytes
    send_ccch(f, future);
    EXPECT_EQ(logged(p + "Invalid choice"), 1);
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE), 1u);
}

TEST_F(RrcReest, CompletionFailuresReleaseTheConnections)
{
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    const std::string kCmp = "RRC connection reestablishment complete: ";
    const Bytes complete = encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                       "{ message c1: rrcConnectionReestablishmentComplete: { "
                                       "rrc-TransactionIdentifier 0, criticalExtensions "
                                       "rrcConnectionReestablishmentComplete-r8: {} } }");
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        if (k == 0)
            memcpy(old->plmn, "\x00\xf1\x20", 3); // 001 02: not this cell's
        else
            old->reest_reconf_failure = 1;
        const int old_rnti = old->c.rnti;
        LteUeCtx *n = request(ue_short_mac(kOldKey, 1, old_rnti),
                              k == 0 ? "otherFailure" : "reconfigurationFailure");
        ASSERT_EQ(n->c.state, UE_STATE_CONN_SETUP);
        enb_set_ue_state(&n->c, UE_STATE_CONNECTED);
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
        }
        ue_create_srb1();
        rbs_set_security(&ue_rbs, 2, 2, n->k_enb);
        // The MME never answered for the old context: it is released
        // locally (through the MME otherwise, see the end-to-end test).
        old->cn_ctx = 0;
        capture_log();
        rec = DlRecord();
        ue_send_dcch(n, complete);
        EXPECT_EQ(logged(kCmp + (k == 0 ? "source and target cells do not belong to the same PLMN"
                                        : "2 consecutive reconfiguration failures; release "
                                          "connection")),
                  1);
        EXPECT_EQ(counter(CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS), (uint32_t)k + 1);
        // The new connection is released on its SRB1; the old context,
        // disconnected, goes without a message.
        ASSERT_EQ(rec.dcch.size(), 1u);
        EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]).find("rrcConnectionRelease"),
                  std::string::npos);
        advance(1);
        EXPECT_FALSE(exists(old_rnti));
        // The next round reestablishes from a fresh old context.
        free_all_ues();
        SetUpOld();
    }
}

TEST_F(RrcReest, HandoverFailureFindsThePreparedTargetFirst)
{
    // A context prepared on cell 1 for a handover from PCI 1: the source's
    // C-RNTI, PCI and the shortMAC-I computed for this target came with the
    // handover preparation; it has no radio connection.
    const Bytes ho_key(32, 0x5c);
    struct Case {
        int ho_type;
        const char *cause;
        bool found;
    };
    const Case cases[] = {
            {HO_TYPE_S1, "handoverFailure", true},
            {HO_TYPE_X2, "handoverFailure", true},
            // Only a handover failure looks for prepared targets.
            {HO_TYPE_S1, "otherFailure", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ho_type * 10 + k.found);
        LteUeCtx *t = ue_alloc(cells[1], -1);
        ASSERT_NE(t, nullptr);
        t->ho_state = HO_TARGET_WAITING;
        t->ho_type = (uint8_t)k.ho_type;
        t->ho_reest.cipher_algo = 1;
        t->ho_reest.integ_algo = 2;
        memcpy(t->ho_reest.key, ho_key.data(), 32);
        t->ho_reest.crnti = 0x4601;
        t->ho_reest.pci = 7;
        t->ho_reest.short_mac_i = 0xBEEF;
        memset(t->k_enb, 0xA7, 32); // K_eNB* the source made for this cell (X2)
        t->ncc = 5;
        t->sec_caps_present = 1;
        capture_log();
        LteUeCtx *n = msg3_ue();
        send_ccch(n, encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                 reest_request_text(0x4601, 7, 0xBEEF, k.cause)));
        const auto dl = read_srb0(n);
        ASSERT_EQ(dl.size(), 1u);
        const std::string txt = decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]);
        if (!k.found) {
            EXPECT_NE(txt.find("rrcConnectionReestablishmentReject"), std::string::npos) << txt;
            EXPECT_EQ(logged("RRC connection reestablishment request: No matching UE"), 1);
        } else {
            EXPECT_NE(txt.find("rrcConnectionReestablishment:"), std::string::npos) << txt;
            EXPECT_EQ(n->old_cell, &cells[1]->cell_common);
            EXPECT_EQ(n->old_crnti, t->c.rnti);
            // The source's algorithms, though cell 0 prefers EEA2.
            EXPECT_EQ(n->cipher_algo, 1);
            EXPECT_EQ(n->integ_algo, 2);
            if (k.ho_type == HO_TYPE_X2) {
                EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32), Bytes(32, 0xA7));
                EXPECT_EQ(n->ncc, 5);
                EXPECT_NE(txt.find("nextHopChainingCount 5"), std::string::npos) << txt;
            } else if (have_python()) {
                // K_eNB* from the handover key for PCI 1, EARFCN-DL 3350.
                EXPECT_EQ(Bytes(n->k_enb, n->k_enb + 32),
                          py_kdf(ho_key, 0x13, {{0x00, 0x01}, {0x0D, 0x16}}));
            }
        }
        free_all_ues();
        SetUpOld();
    }
}
