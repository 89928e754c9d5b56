// UE-associated S1AP signalling between the RRC-level test UE and the test
// MME: Initial UE Message, NAS transport in both directions, the context
// procedures and the refusals.
#include "s1_test_mme.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc.h"

#include <cmath>

using namespace s1_test;
using rrc_test::Bytes;

namespace
{

// EMM Identity response with IMSI 001010123456789 (TS 24.301 8.2.19).
const Bytes kAttachNas = {0x07, 0x56, 0x08, 0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98};

// The fixture adds nothing of its own. It only names the suite, while the cells, the attach
// helpers, the message queue and the log capture used below all come from S1TestMme.
struct S1apUe : S1TestMme {
};

} // namespace

// Checks the first uplink message of a UE that attaches with an S-TMSI. The MME has not given an
// identity yet, so the wanted list has no IE 0 and the UE is named by its eNB UE S1AP ID alone.
TEST_F(S1apUe, SetupCompleteSendsInitialUeMessage)
{
    LteUeCtx *ue = attach(kAttachNas, true);
    Pdu p = next();
    ASSERT_NE(p.pdu, nullptr);
    EXPECT_EQ(p.kind(), 0);
    EXPECT_EQ(p.code(), 12);
    EXPECT_EQ(p.criticality(), 1); // ignore
    // IEs in order with their criticalities: eNB-UE-S1AP-ID, NAS-PDU, TAI
    // (reject), EUTRAN-CGI, RRC-Establishment-Cause (ignore), S-TMSI (reject).
    const std::vector<std::pair<int, int>> want = {{8, 0}, {26, 0}, {67, 0}, {100, 1}, {134, 1},
                                                   {96, 0}};
    // ie_list() gives (IE id, criticality) pairs, with 0 for reject and 1 for ignore. Comparing
    // whole vectors makes an extra, missing or reordered IE fail, not just a wrong value.
    EXPECT_EQ(p.ie_list(), want);
    EXPECT_EQ(p.enb_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(p.nas(), kAttachNas);
    // Stream 0 is left to signalling that belongs to no single UE, so a UE's message has to go out
    // on another one. The exact number is left open here.
    EXPECT_GE(p.stream, 1);
    const auto *st = p.ie<S1ap_S_TMSI>(96, asn1_type_s1ap_S_TMSI);
    ASSERT_NE(st, nullptr);
    // The S-TMSI is one byte of MME code followed by a four-byte M-TMSI, and both are compared as
    // raw bytes so that a swapped byte order would show.
    EXPECT_EQ(Bytes(st->mMEC.buf, st->mMEC.buf + st->mMEC.len), Bytes({0x01}));
    EXPECT_EQ(Bytes(st->m_TMSI.buf, st->m_TMSI.buf + st->m_TMSI.len),
              Bytes({0x12, 0x34, 0x56, 0x78}));
    const auto *cause = p.ie<uint32_t>(134, asn1_type_s1ap_RRC_Establishment_Cause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, 4u); // mo-Data
}

// snr = round(2 (snr_dB + 63.5)) clamped to 0..255, written out here.
TEST_F(S1apUe, UeInformationExtensionCarriesSnrWithSaturation)
{
    // The flag has to be set before the first attach, because the extension travels in the Initial
    // UE Message that the attach triggers.
    cells[0]->ueinfo_extension = 1;
    struct Case {
        float snr_db;
        int ta;
    };
    // The SNR values cover both clamps and the range between. -70 gives -13 and is raised to 0,
    // -63.5 gives exactly 0, 0 gives 127, 10.2 gives 147.4 and so 147, 64 gives exactly 255, and
    // 80 gives 287 and is cut to 255. The last case also has a timing advance above the limit.
    const Case cases[] = {{-70.0f, 0}, {-63.5f, 3}, {0.0f, 17}, {10.2f, 100}, {64.0f, 5},
                          {80.0f, 2000}};
    for (const Case &c : cases) {
        // The measurements are planted through the callback because they must be in the UE context
        // before the message is built; setting them after attach() returned would be too late. A
        // failing ASSERT in the lambda leaves only the lambda, not the test.
        LteUeCtx *ue = attach(kAttachNas, false, 0, [&](LteUeCtx *u) {
            ASSERT_GT(u->c.serv_cell_count, 0);
            u->c.serv_cells[0]->ul_snr = c.snr_db;
            u->ra_ta = (int16_t)c.ta;
        });
        (void)ue;
        Pdu p = next();
        ASSERT_EQ(p.code(), 12) << c.snr_db;
        const auto ies = p.ie_list();
        ASSERT_FALSE(ies.empty());
        // The extension has to be the last IE, after the standard ones, and carries criticality
        // ignore, so a receiver that does not know id 1000 can skip it.
        EXPECT_EQ(ies.back(), std::make_pair(1000, 1)) << c.snr_db;
        // Both start at -1, which no expected value equals, so an output the getter left unwritten
        // would fail the comparisons.
        int ta = -1, snr = -1;
        ASSERT_EQ(s1ap_get_ue_information_extension(p.ies(), &ta, &snr), 1);
        // The expected value is worked out in double and as a signed long, so a negative result
        // such as -13 is still negative when the clamp sees it.
        long want = std::lround(2.0 * ((double)c.snr_db + 63.5));
        want = want < 0 ? 0 : want > 255 ? 255 : want;
        EXPECT_EQ(snr, want) << c.snr_db;
        // The timing advance is cut rather than dropped: 2000 comes back as 1282, while 100 comes
        // back unchanged.
        EXPECT_EQ(ta, c.ta > 1282 ? 1282 : c.ta);
    }
}

// Follows one UE from an unknown MME identity to a known one. The first downlink message supplies
// the identity, and a second one with another value is still accepted but must not replace it.
TEST_F(S1apUe, DownlinkNasTransportReachesTheUeAndLearnsTheMmeId)
{
    LteUeCtx *ue = attach(kAttachNas);
    ASSERT_EQ(next().code(), 12);
    EXPECT_EQ(ue->mme_ue_id_known, 0);
    const Bytes dl_nas = {0x07, 0x55, 0x01}; // EMM Identity request for the IMSI
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x1234, ue->c.enb_ue_id).nas(dl_nas);
    // The second argument is false here because a delivered NAS PDU gives no S1AP answer. Tests
    // that go on to read a direct answer with next() pass true.
    ASSERT_TRUE(mme_send(dl, false));
    EXPECT_EQ(ue->mme_ue_id_known, 1);
    EXPECT_EQ(ue->mme_ue_id, 0x1234u);
    const auto sdus = ue_read_dcch(ue);
    ASSERT_EQ(sdus.size(), 1u);
    const std::string t = rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, sdus[0]);
    EXPECT_NE(t.find("dlInformationTransfer"), std::string::npos) << t;
    // The opening quote and the closing 'H are part of the search text, so the NAS bytes must fill
    // the whole octet string and cannot match as a piece of a longer one.
    EXPECT_NE(t.find("'" + rrc_test::hex(dl_nas) + "'H"), std::string::npos) << t;
    // A later message does not change a known MME UE S1AP ID.
    MmePdu dl2(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl2.ids(0x9999, ue->c.enb_ue_id).nas(dl_nas);
    ASSERT_TRUE(mme_send(dl2, false));
    EXPECT_EQ(ue->mme_ue_id, 0x1234u);
    // The differing MME identity in the second message draws no Error Indication either; the eNB
    // identity is enough to find the UE.
    EXPECT_EQ(pending(), 0u);
}

// A NAS-PDU IE that is present but has no bytes is valid: the other IEs of the message take effect
// and the UE is sent nothing. This differs from a message without the IE, which
// DownlinkNasTransportRefusals shows being refused.
TEST_F(S1apUe, EmptyNasPduStoresTheListsAndQueuesNothing)
{
    LteUeCtx *ue = attach_known(7);
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(7, ue->c.enb_ue_id).nas({});
    auto *hrl = dl.add<S1ap_HandoverRestrictionList>(41, asn1_type_s1ap_HandoverRestrictionList, 1);
    ap_set_plmn(&hrl->servingPLMN, kPlmn);
    hrl->forbiddenTAs_present = 1;
    // Room for the element must be made before elems[0] is touched, since the pointer may be null
    // or move when the array grows. The count is then set by hand, and the inner TAC array follows
    // the same steps.
    asn1_seq_of_grow(reinterpret_cast<void **>(&hrl->forbiddenTAs.elems),
                     sizeof(*hrl->forbiddenTAs.elems), &hrl->forbiddenTAs.capacity, 1, 1);
    hrl->forbiddenTAs.count = 1;
    S1ap_ForbiddenTAs_Item *fi = &hrl->forbiddenTAs.elems[0];
    ap_set_plmn(&fi->pLMN_Identity, kPlmn);
    asn1_seq_of_grow(reinterpret_cast<void **>(&fi->forbiddenTACs.elems),
                     sizeof(*fi->forbiddenTACs.elems), &fi->forbiddenTACs.capacity, 2, 1);
    fi->forbiddenTACs.count = 2;
    ap_set_octet_string_u16(&fi->forbiddenTACs.elems[0], 0x0102);
    ap_set_octet_string_u16(&fi->forbiddenTACs.elems[1], 0x0304);
    ASSERT_TRUE(mme_send(dl, false));
    EXPECT_TRUE(ue_read_dcch(ue).empty());
    // The nested list is flattened into pairs of PLMN and TAC: one PLMN item holding two TACs
    // becomes two entries, in message order.
    ASSERT_EQ(ue->forbidden_ta_count, 2);
    EXPECT_EQ(ue->forbidden_tas[0].tac, 0x0102);
    EXPECT_EQ(ue->forbidden_tas[1].tac, 0x0304);
    // The second entry is the one checked because it shows that the PLMN is copied to each TAC of
    // the item and not just to the first.
    EXPECT_EQ(memcmp(ue->forbidden_tas[1].plmn, kPlmn, 3), 0);
    EXPECT_GT(ue->ho_restriction_len, 0);
    EXPECT_EQ(pending(), 0u);
}

// Refusals of the NAS transport: the Error Indication names the cause and,
// for a missing IE, the IE.
TEST_F(S1apUe, DownlinkNasTransportRefusals)
{
    LteUeCtx *ue = attach_known(5);
    // Capture starts before the first refusal, so the counts at the end of the test cover all
    // three messages.
    capture_log();
    {
        // Unknown eNB UE S1AP ID.
        MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
        // The MME identity is the UE's real one and only the eNB identity is wrong, so a match on
        // the MME identity must not be enough to deliver the NAS PDU.
        dl.ids(5, 0xABCDE).nas({0x07, 0x01});
        ASSERT_TRUE(mme_send(dl, true));
        Pdu p = next();
        EXPECT_EQ(p.code(), 15);
        EXPECT_EQ(p.cause(), std::make_pair(0, 14)); // unknown-enb-ue-s1ap-id
        // The Error Indication returns the two identities as received, although no UE has that eNB
        // identity, so the MME can tell which message was refused.
        EXPECT_EQ(p.enb_ue_id(), 0xABCDE);
        EXPECT_EQ(p.mme_ue_id(), 5);
    }
    {
        // No NAS-PDU: abstract-syntax-error-reject, IE 26 missing, on the UE's stream.
        MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
        dl.ids(5, ue->c.enb_ue_id);
        ASSERT_TRUE(mme_send(dl, true));
        Pdu p = next();
        EXPECT_EQ(p.code(), 15);
        EXPECT_EQ(p.cause(), std::make_pair(3, 1));
        // Both identities were good here, so the UE is known and the refusal can go out on that
        // UE's own stream.
        EXPECT_EQ(p.stream, ue->c.cn_stream);
        const auto *d = p.ie<S1ap_CriticalityDiagnostics>(58, asn1_type_s1ap_CriticalityDiagnostics);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(d->iEsCriticalityDiagnostics_present);
        ASSERT_EQ(d->iEsCriticalityDiagnostics.count, 1u);
        EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, 26u);
        // Type of error 1 means missing. A value of 0 (not understood) appears further down, for
        // an IE that is present but has a bad content.
        EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].typeOfError, 1u);
    }
    {
        // Only the MME identity: the eNB one is listed missing.
        MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
        // Passing -1 leaves the identity IE out altogether instead of encoding a value.
        dl.ids(5, -1).nas({0x07});
        ASSERT_TRUE(mme_send(dl, true));
        Pdu p = next();
        EXPECT_EQ(p.cause(), std::make_pair(3, 1));
        const auto *d = p.ie<S1ap_CriticalityDiagnostics>(58, asn1_type_s1ap_CriticalityDiagnostics);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->iEsCriticalityDiagnostics.count, 1u);
        EXPECT_EQ(d->iEsCriticalityDiagnostics.elems[0].iE_ID, 8u);
    }
    // The two log checks differ on purpose: each refusal logs that the transport is ignored, but
    // only the first message names an eNB identity that cannot be found.
    EXPECT_GE(logged("ignoring downlink NAS transport"), 3);
    EXPECT_EQ(logged("could not find ENB UE ID"), 1);
    EXPECT_TRUE(ue_read_dcch(ue).empty());
}

// A message naming a UE bound to another MME association is refused as an
// unknown UE and changes nothing.
TEST_F(S1apUe, UeOfAnotherAssociationIsUnknown)
{
    LteUeCtx *ue = attach_known(5);
    CnNode other = {};
    other.type = CN_TYPE_MME;
    other.net = real_net;
    CnNode *mine = ue->cn_node;
    // Only the association is swapped. Both identities still match the UE, so a lookup that
    // ignored the sending MME would find it and deliver the NAS PDU.
    ue->cn_node = &other;
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(5, ue->c.enb_ue_id).nas({0x07, 0x99});
    ASSERT_TRUE(mme_send(dl, true));
    Pdu p = next();
    EXPECT_EQ(p.code(), 15);
    EXPECT_EQ(p.cause(), std::make_pair(0, 14));
    // Release by MME identity alone: not found on this association, nothing sent.
    MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
    auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
    // Choice 1 is the form with the MME identity alone, so the command has no eNB identity that an
    // answer could return.
    ids->choice = 1;
    ids->u.mME_UE_S1AP_ID = 5;
    *rel.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1) = S1ap_Cause{0, {20}};
    ASSERT_TRUE(mme_send(rel, false));
    // The pointer has to go back before the test ends: other lives on this stack frame, and the UE
    // would otherwise keep pointing at it after it is gone.
    ue->cn_node = mine;
    EXPECT_TRUE(ue_read_dcch(ue).empty());
    EXPECT_EQ(pending(), 0u);
    EXPECT_FALSE(ue_is_being_removed(&ue->c));
}

namespace
{

// Builds either form of the UE-S1AP-IDs choice. A negative enb selects the form with only the MME
// identity; the test is >= 0 because 0 is itself a usable eNB identity.
void
add_release_ids(MmePdu &p, int64_t mme, int64_t enb)
{
    auto *ids = p.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
    if (enb >= 0) {
        ids->choice = 0;
        ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = (uint32_t)mme;
        ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)enb;
    } else {
        ids->choice = 1;
        ids->u.mME_UE_S1AP_ID = (uint32_t)mme;
    }
}

// The group selects the cause choice, and the value is stored through radioNetwork whatever the
// group is. For example, (2, 0) gives the NAS group with value 0, normal-release.
void
add_cause(MmePdu &p, uint32_t group, uint32_t value)
{
    auto *c = p.add<S1ap_Cause>(2, asn1_type_s1ap_Cause, 1);
    c->choice = group;
    c->u.radioNetwork = value;
}

// Decodes each SDU as a DL-DCCH message and stops at the first whose text contains the wanted
// string. An empty list gives false, so the function serves both for "was sent" and for "was not
// sent".
bool
has_text(const std::vector<Bytes> &sdus, const std::string &what)
{
    for (const Bytes &b : sdus)
        if (rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b).find(what) !=
            std::string::npos)
            return true;
    return false;
}

} // namespace

// Both forms of UE-S1AP-IDs: the complete carries the location and the
// recommended cell and eNB for paging; the RRC release follows.
TEST_F(S1apUe, ReleaseCommandBothFormsAnswersCompleteAndReleases)
{
    // Each pass attaches a UE with the same MME identity 0x77, so the UE of the first pass has to
    // be freed before the second, or the lookup by MME identity alone would be ambiguous.
    for (bool pair : {true, false}) {
        LteUeCtx *ue = attach_known(0x77);
        MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
        add_release_ids(rel, 0x77, pair ? ue->c.enb_ue_id : -1);
        add_cause(rel, 2, 0); // nas / normal-release
        ASSERT_TRUE(mme_send(rel, true));
        Pdu p = next();
        EXPECT_EQ(p.kind(), 1);
        EXPECT_EQ(p.code(), 23);
        // All four IEs of the complete have criticality ignore, including the two identities that
        // are reject in the requests the eNB sends.
        const std::vector<std::pair<int, int>> want = {{0, 1}, {8, 1}, {189, 1}, {213, 1}};
        EXPECT_EQ(p.ie_list(), want);
        EXPECT_EQ(p.mme_ue_id(), 0x77);
        EXPECT_EQ(p.enb_ue_id(), ue->c.enb_ue_id);
        const auto *uli = p.ie<S1ap_UserLocationInformation>(
                189, asn1_type_s1ap_UserLocationInformation);
        ASSERT_NE(uli, nullptr);
        // The PLMN is filled only because the getter wants somewhere to put it; the check rests on
        // the cell identity.
        uint8_t plmn[3];
        uint32_t cid = 0;
        s1ap_get_eutran_cgi(plmn, &cid, &uli->eutran_cgi);
        EXPECT_EQ(cid, cells[0]->cell_common.cell_identity);
        const auto *info = p.ie<S1ap_InformationOnRecommendedCellsAndENBsForPaging>(
                213, asn1_type_s1ap_InformationOnRecommendedCellsAndENBsForPaging);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->recommendedCellsForPaging.recommendedCellList.count, 1u);
        EXPECT_EQ(info->recommendENBsForPaging.recommendedENBList.count, 1u);
        EXPECT_TRUE(has_text(ue_read_dcch(ue), "rrcConnectionRelease")) << pair;
        // The order of the two tests matters: the release may already have freed the context, and
        // alive() keeps ue->c from being read in that case.
        EXPECT_TRUE(!alive(ue) || ue_is_being_removed(&ue->c));
        free_all_ues();
    }
}

// The MME's command can arrive while the eNB is already tearing the UE down. The MME still needs
// its complete, but a second RRC release must not be queued for the UE.
TEST_F(S1apUe, ReleaseCommandForAUeAlreadyReleasingSendsTheCompleteOnly)
{
    LteUeCtx *ue = attach_known(0x55);
    // The delay is long so that the context is still there, marked as being removed, when the
    // command is handled.
    ue_schedule_free(&ue->c, 5000);
    MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
    add_release_ids(rel, 0x55, ue->c.enb_ue_id);
    add_cause(rel, 0, 22); // load-balancing-tau-required
    ASSERT_TRUE(mme_send(rel, true));
    EXPECT_EQ(next().code(), 23);
    EXPECT_TRUE(ue_read_dcch(ue).empty());
    // The reason is taken from the command even though no new release is started: cause 22 of the
    // radio network group becomes the load balancing reason.
    EXPECT_EQ(ue->rel.reason, UE_RELEASE_CAUSE_LOAD_BALANCING);
}

// Sets two kinds of bad command side by side: one with well-formed but unknown identities is
// dropped with a log line, while one without the identities IE is a protocol error and is
// answered. Neither may touch the attached UE.
TEST_F(S1apUe, ReleaseCommandRefusals)
{
    LteUeCtx *ue = attach_known(0x10);
    capture_log();
    {
        // Unknown MME UE S1AP ID alone: nothing is sent.
        MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
        // 0x11 is next to the attached UE's 0x10, and no eNB identity is given that could find the
        // UE another way.
        add_release_ids(rel, 0x11, -1);
        add_cause(rel, 2, 0);
        ASSERT_TRUE(mme_send(rel, false));
        EXPECT_EQ(logged("ignoring UE context release command"), 1);
    }
    {
        // No UE-S1AP-IDs: Error Indication naming IE 99.
        MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
        add_cause(rel, 2, 0);
        ASSERT_TRUE(mme_send(rel, true));
        Pdu p = next();
        EXPECT_EQ(p.code(), 15);
        EXPECT_EQ(p.cause(), std::make_pair(3, 1));
    }
    EXPECT_EQ(pending(), 0u);
    EXPECT_FALSE(ue_is_being_removed(&ue->c));
}

// A release asked for by the eNB is only a request: the context stays and a guard timer runs until
// the MME's command arrives. The test checks both ends, the timer started by the request and
// stopped by the command.
TEST_F(S1apUe, ReleaseRequestArmsTheGuard)
{
    LteUeCtx *ue = attach_known(0x21);
    ASSERT_EQ(enb_send_s1ap_ue_context_release_request(ue, 0, 20), 0); // user-inactivity
    Pdu p = next();
    EXPECT_EQ(p.code(), 18);
    EXPECT_EQ(p.criticality(), 1);
    // A UE known to the MME is named by both identities, each with reject, and the cause follows
    // with ignore.
    const std::vector<std::pair<int, int>> want = {{0, 0}, {8, 0}, {2, 1}};
    EXPECT_EQ(p.ie_list(), want);
    EXPECT_EQ(p.cause(), std::make_pair(0, 20));
    EXPECT_EQ(p.mme_ue_id(), 0x21);
    EXPECT_TRUE(lte_timer_is_active(&ue->c.release_timer));
    // The command stops the guard.
    MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
    add_release_ids(rel, 0x21, ue->c.enb_ue_id);
    add_cause(rel, 0, 20);
    ASSERT_TRUE(mme_send(rel, true));
    EXPECT_EQ(next().code(), 23);
    EXPECT_FALSE(lte_timer_is_active(&ue->c.release_timer));
}

TEST_F(S1apUe, ContextModificationCsFallbackAnswersAndRedirects)
{
    // One CS fallback target of the cell.
    LteCell *cell = cells[0];
    // The list entry can live on the stack, but the carrier info inside it is allocated with the
    // ASN.1 allocator because asn1_free_value() releases it at the end.
    LteRrcRedirect target = {};
    target.target = static_cast<LteRrc_RedirectedCarrierInfo *>(
            asn1_mallocz(sizeof(LteRrc_RedirectedCarrierInfo)));
    target.target->choice = 0; // eutra
    target.target->u.eutra = 1575;
    // The cell is given a pointer into this stack frame, so it must be detached again before the
    // test returns.
    cell->rrc_redirect = &target;
    cell->rrc_redirect_count = 1;
    LteUeCtx *ue = attach_known(0x31);
    MmePdu mod(AP_INITIATING_MESSAGE, 21, asn1_type_s1ap_UEContextModificationRequest, 0);
    mod.ids(0x31, ue->c.enb_ue_id);
    // The third argument is the enumerated value and the fourth the criticality: here 1 with
    // reject.
    mod.enumerated(108, asn1_type_s1ap_CSFallbackIndicator, 1, 0); // cs-fallback-high-priority
    ASSERT_TRUE(mme_send(mod, true));
    Pdu p = next();
    EXPECT_EQ(p.kind(), 1);
    EXPECT_EQ(p.code(), 21);
    EXPECT_EQ(ue->csfb_ind, UE_CSFB_HIGH_PRIORITY);
    // The UE is released with redirection to the target, through the MME
    // (UE Context Release Request with cs-fallback-triggered, then the
    // command) when the release path asks it, else at once.
    std::vector<Bytes> dl = ue_read_dcch(ue);
    if (!has_text(dl, "rrcConnectionRelease")) {
        Pdu r = next();
        EXPECT_EQ(r.code(), 18);
        EXPECT_EQ(r.cause(), std::make_pair(0, 23));
        MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
        add_release_ids(rel, 0x31, ue->c.enb_ue_id);
        add_cause(rel, 0, 23);
        ASSERT_TRUE(mme_send(rel, true));
        EXPECT_EQ(next().code(), 23);
        dl = ue_read_dcch(ue);
    }
    ASSERT_TRUE(has_text(dl, "rrcConnectionRelease"));
    EXPECT_TRUE(has_text(dl, "redirectedCarrierInfo eutra: 1575")) << rrc_test::decode_text(
            asn1_type_lte_rrc_DL_DCCH_Message, dl.back());
    // The order of the cleanup matters: the UEs go first, while the redirection list they may
    // refer to still exists, then the cell lets go of the list, and the carrier info is freed
    // last.
    free_all_ues();
    cell->rrc_redirect = nullptr;
    cell->rrc_redirect_count = 0;
    asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo, target.target);
}

// This procedure has a failure message of its own, so both refusals come back as an unsuccessful
// outcome (kind 2) with code 21. A downlink NAS transport has no such message and is refused with
// an Error Indication instead.
TEST_F(S1apUe, ContextModificationRefusals)
{
    LteUeCtx *ue = attach_known(0x41);
    {
        MmePdu mod(AP_INITIATING_MESSAGE, 21, asn1_type_s1ap_UEContextModificationRequest, 0);
        mod.ids(0x41, ue->c.enb_ue_id);
        auto *a = mod.add<S1ap_UEAggregateMaximumBitrate>(
                66, asn1_type_s1ap_UEAggregateMaximumBitrate, 1);
        // The IE is present and encodes correctly, but a rate of zero in both directions makes no
        // sense as a limit. The cause is therefore semantic-error and not the missing-IE cause.
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateDL, 0);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateUL, 0);
        ASSERT_TRUE(mme_send(mod, true));
        Pdu p = next();
        EXPECT_EQ(p.kind(), 2);
        EXPECT_EQ(p.code(), 21);
        EXPECT_EQ(p.cause(), std::make_pair(3, 4)); // semantic-error
        EXPECT_EQ(p.stream, ue->c.cn_stream);
    }
    {
        MmePdu mod(AP_INITIATING_MESSAGE, 21, asn1_type_s1ap_UEContextModificationRequest, 0);
        mod.ids(0x41, 0x777);
        ASSERT_TRUE(mme_send(mod, true));
        Pdu p = next();
        EXPECT_EQ(p.kind(), 2);
        EXPECT_EQ(p.cause(), std::make_pair(0, 14));
    }
}

// Covers the three event types on one UE: 0 asks for a single report at once, 1 turns on reporting
// at a cell change, and 2 turns it off.
TEST_F(S1apUe, LocationReportingControl)
{
    LteUeCtx *ue = attach_known(0x61);
    MmePdu ctl(AP_INITIATING_MESSAGE, 31, asn1_type_s1ap_LocationReportingControl, 1);
    ctl.ids(0x61, ue->c.enb_ue_id);
    auto *rt = ctl.add<S1ap_RequestType>(98, asn1_type_s1ap_RequestType, 1);
    rt->eventType = 0; // direct
    ASSERT_TRUE(mme_send(ctl, true));
    Pdu p = next();
    EXPECT_EQ(p.code(), 33);
    // The cell identity (100) comes before the tracking area (67) here, the reverse of the order
    // in the Initial UE Message, and the request type is returned at the end.
    const std::vector<std::pair<int, int>> want = {{0, 0}, {8, 0}, {100, 1}, {67, 0}, {98, 1}};
    EXPECT_EQ(p.ie_list(), want);
    const auto *got = p.ie<S1ap_RequestType>(98, asn1_type_s1ap_RequestType);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->eventType, 0u);
    EXPECT_EQ(got->reportArea, 0u);
    EXPECT_EQ(ue->loc_report_cell, (int32_t)cells[0]->cell_common.cell_identity);
    // change-of-serve-cell, then stop.
    for (uint32_t ev : {1u, 2u}) {
        MmePdu c(AP_INITIATING_MESSAGE, 31, asn1_type_s1ap_LocationReportingControl, 1);
        c.ids(0x61, ue->c.enb_ue_id);
        c.add<S1ap_RequestType>(98, asn1_type_s1ap_RequestType, 1)->eventType = ev;
        ASSERT_TRUE(mme_send(c, false));
        EXPECT_EQ(ue->loc_report_on_change, ev == 1 ? 1 : 0);
    }
    EXPECT_EQ(pending(), 0u);
}

// With a single MME there is nowhere to reroute to, so the eNB gives up and releases the UE over
// RRC. The second half shows that a request lacking a mandatory IE is treated as a protocol error
// instead.
TEST_F(S1apUe, RerouteWithoutAnotherMmeReleasesTheUe)
{
    LteUeCtx *ue = attach_known(0x81);
    capture_log();
    MmePdu rr(AP_INITIATING_MESSAGE, 52, asn1_type_s1ap_RerouteNASRequest, 0);
    rr.ids(0x81, ue->c.enb_ue_id);
    // S1-Message: the Initial UE Message the MME got (an OCTET STRING).
    MmePdu inner(AP_INITIATING_MESSAGE, 12, asn1_type_s1ap_InitialUEMessage, 1);
    // An Initial UE Message has no MME identity, hence the -1.
    inner.ids(-1, ue->c.enb_ue_id).nas({0x07, 0x41});
    const Bytes in = inner.encode();
    // The helper for NAS PDUs is used because it appends an IE holding an octet string. The id is
    // then changed to 225 on the last element, which must happen before another IE is added or the
    // wrong one would be renamed.
    s1ap_add_nas_pdu(rr.ies(), in.data(), (int)in.size(), 0);
    rr.ies()->elems[rr.ies()->count - 1].id = 225;
    const uint8_t grp[2] = {0x80, 0x02};
    asn1_set_octet_string_bytes(rr.add<ASN1OctetString>(223, asn1_type_s1ap_MME_Group_ID, 0), grp,
                                2);
    ASSERT_TRUE(mme_send(rr, false));
    EXPECT_EQ(logged("ignoring Reroute NAS request"), 1);
    EXPECT_TRUE(has_text(ue_read_dcch(ue), "rrcConnectionRelease"));
    // Without the MME group: Error Indication naming IE 223.
    LteUeCtx *ue2 = attach_known(0x82);
    MmePdu bad(AP_INITIATING_MESSAGE, 52, asn1_type_s1ap_RerouteNASRequest, 0);
    bad.ids(0x82, ue2->c.enb_ue_id);
    s1ap_add_nas_pdu(bad.ies(), in.data(), (int)in.size(), 0);
    bad.ies()->elems[bad.ies()->count - 1].id = 225;
    ASSERT_TRUE(mme_send(bad, true));
    Pdu p = next();
    EXPECT_EQ(p.code(), 15);
    EXPECT_EQ(p.cause(), std::make_pair(3, 1));
}

namespace
{

// The length has to stay at 32 bytes: build_ics() encodes 256 bits from it, and the key logging
// test compares the same 32 bytes with the key stored for the UE.
const uint8_t kKey[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                          0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                          0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// Which IEs an Initial Context Setup Request of the tests leaves out.
enum { ICS_NO_AMBR = 1, ICS_NO_LIST = 2, ICS_NO_SEC = 4, ICS_NO_KEY = 8, ICS_ZERO_AMBR = 16 };

// Builds a complete Initial Context Setup Request with one bearer, and the flags take parts away.
// They can be combined, so several mandatory IEs can be missing at once; with flags 0 the request
// is valid unless the caller picks a bad QCI.
void
build_ics(MmePdu &p, uint32_t mme, uint32_t enb, int flags, int erab_id = 5, int qci = 9)
{
    p.ids(mme, enb);
    if (!(flags & ICS_NO_AMBR)) {
        auto *a = p.add<S1ap_UEAggregateMaximumBitrate>(66, asn1_type_s1ap_UEAggregateMaximumBitrate,
                                                        0);
        // ICS_ZERO_AMBR keeps the IE and only zeroes both rates, which tests the check on content.
        // ICS_NO_AMBR wins if both flags are given, since the IE is then not built at all.
        const uint64_t r = flags & ICS_ZERO_AMBR ? 0 : 50000000;
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateDL, r);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateUL, r);
    }
    if (!(flags & ICS_NO_LIST)) {
        auto *l = p.add<ApIeList>(24, asn1_type_s1ap_E_RABToBeSetupListCtxtSUReq, 0);
        auto *it = static_cast<S1ap_E_RABToBeSetupItemCtxtSUReq *>(
                tvk_mallocz(sizeof(S1ap_E_RABToBeSetupItemCtxtSUReq)));
        it->e_RAB_ID = erab_id;
        it->e_RABlevelQoSParameters.qCI = (uint32_t)qci;
        it->e_RABlevelQoSParameters.allocationRetentionPriority.priorityLevel = 15;
        struct sockaddr_storage sgw;
        // The far end of the tunnel is a loopback address with the GTP-U port 2152, so the test
        // needs no real gateway.
        lte_parse_host_port(&sgw, "127.0.0.2", 2152);
        s1ap_set_gtp_endpoint(&it->transportLayerAddress, &it->gTP_TEID, &sgw, 0x01020304);
        // The bearer is not stored directly in the list: it is wrapped in an IE of its own with id
        // 52, inside the list that is IE 24.
        s1ap_ie_list_append(l, it, 52, asn1_type_s1ap_E_RABToBeSetupItemCtxtSUReq, 0);
    }
    if (!(flags & ICS_NO_SEC)) {
        auto *s = p.add<S1ap_UESecurityCapabilities>(107, asn1_type_s1ap_UESecurityCapabilities, 0);
        // Both capabilities are 16-bit maps counted from the top bit: 0xE000 sets the first three
        // algorithms and 0xC000 the first two. The same values are expected in the UE context
        // after a good setup.
        set_bit_string(&s->encryptionAlgorithms, 16, 0xE000);
        set_bit_string(&s->integrityProtectionAlgorithms, 16, 0xC000);
    }
    if (!(flags & ICS_NO_KEY))
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(73, asn1_type_s1ap_SecurityKey, 0), kKey,
                                  256);
}

// The IE ids of a failure's CriticalityDiagnostics with their type of error.
std::vector<std::pair<int, int>>
diag_ies(const Pdu &p)
{
    // The result is empty both when the diagnostics IE is absent and when it is there without an
    // IE list, so callers cannot tell these two apart.
    std::vector<std::pair<int, int>> v;
    const auto *d = p.ie<S1ap_CriticalityDiagnostics>(58, asn1_type_s1ap_CriticalityDiagnostics);
    if (d && d->iEsCriticalityDiagnostics_present)
        for (uint64_t i = 0; i < d->iEsCriticalityDiagnostics.count; i++)
            v.emplace_back((int)d->iEsCriticalityDiagnostics.elems[i].iE_ID,
                           (int)d->iEsCriticalityDiagnostics.elems[i].typeOfError);
    return v;
}

} // namespace

TEST_F(S1apUe, InitialContextSetupFailures)
{
    LteUeCtx *ue = attach_known(0x91);
    struct Case {
        int flags;
        std::pair<int, int> cause;
        std::vector<std::pair<int, int>> diag;
    };
    // Each entry gives the flags, the cause and the diagnostics that must follow. The third leaves
    // out two IEs and expects both to be listed, so the check must collect the missing ones and
    // not stop at the first. The first expects type of error 0, as its IE is present.
    const Case cases[] = {
            {ICS_ZERO_AMBR, {3, 4}, {{66, 0}}},
            {ICS_NO_AMBR, {3, 1}, {{66, 1}}},
            {ICS_NO_LIST | ICS_NO_KEY, {3, 1}, {{24, 1}, {73, 1}}},
            {ICS_NO_SEC, {3, 1}, {{107, 1}}},
    };
    // The same UE serves all cases, so each refusal has to leave the context intact for the next
    // request.
    for (const Case &c : cases) {
        MmePdu ics(AP_INITIATING_MESSAGE, 9, asn1_type_s1ap_InitialContextSetupRequest, 0);
        build_ics(ics, 0x91, ue->c.enb_ue_id, c.flags);
        ASSERT_TRUE(mme_send(ics, true));
        Pdu p = next();
        EXPECT_EQ(p.kind(), 2) << c.flags;
        EXPECT_EQ(p.code(), 9);
        EXPECT_EQ(p.criticality(), 0);
        EXPECT_EQ(p.cause(), c.cause) << c.flags;
        EXPECT_EQ(diag_ies(p), c.diag) << c.flags;
        EXPECT_EQ(p.stream, ue->c.cn_stream);
        const std::vector<std::pair<int, int>> order = {{0, 1}, {8, 1}, {2, 1}, {58, 1}};
        EXPECT_EQ(p.ie_list(), order);
    }
    // Unknown UE: failure with unknown-enb-ue-s1ap-id and no diagnostics.
    MmePdu ics(AP_INITIATING_MESSAGE, 9, asn1_type_s1ap_InitialContextSetupRequest, 0);
    build_ics(ics, 0x91, 0x4444, 0);
    ASSERT_TRUE(mme_send(ics, true));
    Pdu p = next();
    EXPECT_EQ(p.kind(), 2);
    EXPECT_EQ(p.cause(), std::make_pair(0, 14));
    EXPECT_EQ(p.enb_ue_id(), 0x4444);
    // The fault lies in an identity that matches no UE, not in a missing or bad IE, so there is
    // nothing to list.
    EXPECT_TRUE(diag_ies(p).empty());
    // Nothing of the refused requests was taken.
    EXPECT_EQ(ue->ambr_dl, 0u);
    // The bearer procedure must not be left marked as running after a refusal; the successful
    // setup further down shows it at 1.
    EXPECT_EQ(ue->cn_bearer_proc_type, 0);
}

TEST_F(S1apUe, InitialContextSetupLogsTheKeyOnlyWithTheKeyOption)
{
    // The pass without the option goes first, so key lines logged in the other pass cannot be
    // counted in it.
    for (bool opt : {false, true}) {
        LteUeCtx *ue = attach_known(0xA1);
        lte_log_set_option(enb->log, LOG_LAYER_S1AP, LOG_OPT_KEY, opt ? 1 : 0);
        capture_log();
        MmePdu ics(AP_INITIATING_MESSAGE, 9, asn1_type_s1ap_InitialContextSetupRequest, 0);
        build_ics(ics, 0xA1, ue->c.enb_ue_id, 0);
        ASSERT_TRUE(mme_send(ics, false));
        int lines = 0;
        for (const std::string &l : log_lines())
            lines += l.find("K-enb") != std::string::npos;
        EXPECT_EQ(lines > 0, opt);
        // The option concerns the log only: the key and the other parameters are stored in both
        // passes.
        EXPECT_EQ(memcmp(ue->k_enb, kKey, 32), 0);
        EXPECT_EQ(ue->ambr_dl, 50000000u);
        EXPECT_EQ(ue->sec_caps_eea, 0xE000);
        EXPECT_EQ(ue->sec_caps_eia, 0xC000);
        EXPECT_EQ(ue->mme_ue_id, 0xA1u);
        free_all_ues();
        // Moves the read position past whatever arrived during this pass, so that the next pass
        // does not take a leftover message for its own.
        seen = received();
    }
}

// Sends a NAS PDU up through RRC and checks that it leaves towards the MME byte for byte, on the
// stream already assigned to the UE.
TEST_F(S1apUe, UlInformationTransferGoesUpInUplinkNasTransport)
{
    LteUeCtx *ue = attach_known(0xB1);
    // EMM Detach request, UE originating: EPS detach, GUTI (TS 24.301 8.2.11.1).
    const Bytes nas = {0x07, 0x45, 0x09, 0x0B, 0xF6, 0x00, 0xF1, 0x10, 0x80, 0x01, 0x01,
                       0x12, 0x34, 0x56, 0x78};
    ue_send_dcch(ue, rrc_test::encode_text(
                             asn1_type_lte_rrc_UL_DCCH_Message,
                             "{ message c1: ulInformationTransfer: { criticalExtensions c1: "
                             "ulInformationTransfer-r8: { dedicatedInfoType dedicatedInfoNAS: '" +
                                     rrc_test::hex(nas) + "'H } } }"));
    Pdu p = next();
    EXPECT_EQ(p.kind(), 0);
    EXPECT_EQ(p.code(), 13);
    EXPECT_EQ(p.criticality(), 1);
    // The location IEs differ from those of the Initial UE Message: the cell identity comes first,
    // and the tracking area has criticality ignore instead of reject.
    const std::vector<std::pair<int, int>> want = {{0, 0}, {8, 0}, {26, 0}, {100, 1}, {67, 1}};
    EXPECT_EQ(p.ie_list(), want);
    EXPECT_EQ(p.mme_ue_id(), 0xB1);
    EXPECT_EQ(p.enb_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(p.nas(), nas);
    EXPECT_EQ(p.stream, ue->c.cn_stream);
}

// The setup takes two steps. The request only starts security on the radio side and creates the
// bearer, so no answer is sent at once. The test then calls the response sender itself instead of
// playing the whole RRC exchange.
TEST_F(S1apUe, InitialContextSetupStartsSecurityAndAnswersWithTheTunnel)
{
    LteUeCtx *ue = attach_known(0xC1);
    MmePdu ics(AP_INITIATING_MESSAGE, 9, asn1_type_s1ap_InitialContextSetupRequest, 0);
    build_ics(ics, 0xC1, ue->c.enb_ue_id, 0, 5, 9);
    ASSERT_TRUE(mme_send(ics, false));
    EXPECT_EQ(pending(), 0u) << "no failure";
    EXPECT_EQ(ue->cn_bearer_proc_type, 1);
    EXPECT_NE(ue->c.dl_dcch_queue, nullptr);
    EXPECT_TRUE(has_text(ue_read_dcch(ue), "securityModeCommand"));
    // The bearer exists before the response is sent, in the setup state, because the response has
    // to report its tunnel.
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->proc_state, ERAB_STATE_SETUP);
    // The response, as the end of the RRC procedures sends it.
    ASSERT_EQ(enb_send_s1ap_initial_context_setup_response(ue), 0);
    Pdu p = next();
    EXPECT_EQ(p.kind(), 1);
    EXPECT_EQ(p.code(), 9);
    EXPECT_EQ(p.criticality(), 0);
    const std::vector<std::pair<int, int>> want = {{0, 1}, {8, 1}, {51, 1}};
    EXPECT_EQ(p.ie_list(), want);
    const auto *l = p.ie<ApIeList>(51, asn1_type_s1ap_E_RABSetupListCtxtSURes);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    const auto *it = static_cast<const S1ap_E_RABSetupItemCtxtSURes *>(
            s1ap_get_ie_at(l, 50, asn1_type_s1ap_E_RABSetupItemCtxtSURes, 0));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->e_RAB_ID, 5);
    ASSERT_NE(e->tunnel[0], nullptr);
    GtpEndpoint ep = {};
    ASSERT_EQ(s1ap_get_gtp_endpoint(&ep, &it->transportLayerAddress, &it->gTP_TEID, 1), 0);
    // The endpoint reported to the MME must carry the TEID of the tunnel the eNB opened itself,
    // not the 0x01020304 of the request, or downlink packets would not reach this bearer.
    EXPECT_EQ(ep.teid, static_cast<GtpuTunnel *>(e->tunnel[0])->teid);
    EXPECT_EQ(ue->ambr_dl, 50000000u);
}

TEST_F(S1apUe, InitialContextSetupWithoutAdmittedBearerFailsWithTheLastCause)
{
    struct Case {
        int qci;
        int erab_max;
        int cause;
    };
    // QCI 0 is refused (not-supported-QCI-value); a full cell refuses all
    // (radio-resources-not-available).
    const Case cases[] = {{0, 1000, 37}, {9, 0, 25}};
    for (const Case &c : cases) {
        LteUeCtx *ue = attach_known(0xD1);
        // The limit is lowered only after the UE has attached, so that it acts on the bearer in
        // the request alone.
        cells[0]->cell_common.erab_count_max = c.erab_max;
        MmePdu ics(AP_INITIATING_MESSAGE, 9, asn1_type_s1ap_InitialContextSetupRequest, 0);
        build_ics(ics, 0xD1, ue->c.enb_ue_id, 0, 6, c.qci);
        ASSERT_TRUE(mme_send(ics, true));
        Pdu p = next();
        EXPECT_EQ(p.kind(), 2) << c.qci;
        EXPECT_EQ(p.cause(), std::make_pair(0, c.cause)) << c.qci;
        // A refused bearer must not stay behind in the context, and the procedure must not stay
        // marked as running, or a later setup would meet leftovers.
        EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6), nullptr);
        EXPECT_EQ(ue->cn_bearer_proc_type, 0);
        // The cell outlives the pass, so its limit is put back before the next UE attaches.
        cells[0]->cell_common.erab_count_max = 1000;
        free_all_ues();
        seen = received();
    }
}

// A delivery acknowledgement request: the NAS Delivery Indication follows
// once the UE's RLC acknowledged the DLInformationTransfer.
TEST_F(S1apUe, DeliveryAckRequestGivesNasDeliveryIndication)
{
    LteUeCtx *ue = attach_known(0xE1);
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0xE1, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    dl.enumerated(249, asn1_type_s1ap_DLNASPDUDeliveryAckRequest, 0); // requested
    ASSERT_TRUE(mme_send(dl, false));
    // Queueing the NAS PDU is not delivery: the indication may not be sent before the UE side has
    // acknowledged.
    EXPECT_EQ(pending(), 0u);
    // The UE side acknowledges as the bearers run; bounded by the clock.
    ASSERT_TRUE(run([&] {
        // The UE side is run inside the condition because the acknowledgement only comes if the
        // bearers keep moving while the test waits.
        pump(ue, 1);
        return pending() > 0;
    }));
    Pdu p = next();
    EXPECT_EQ(p.code(), 57);
    EXPECT_EQ(p.criticality(), 1);
    const std::vector<std::pair<int, int>> want = {{0, 0}, {8, 0}};
    EXPECT_EQ(p.ie_list(), want);
    EXPECT_EQ(p.mme_ue_id(), 0xE1);
    // Without the request, no indication.
    MmePdu dl2(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl2.ids(0xE1, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    ASSERT_TRUE(mme_send(dl2, false));
    // The UE side is run first so that the acknowledgement has its chance to arrive. Without this,
    // silence could simply mean that nothing had been acknowledged yet.
    pump(ue, 50);
    EXPECT_FALSE(run([&] { return pending() > 0; }, 100));
}

// The control-plane relocation senders of an S-TMSI UE.
TEST_F(S1apUe, CpRelocationIndicationAndRetrieveUeInformation)
{
    LteUeCtx *ue = attach(kAttachNas, true);
    ASSERT_EQ(next().code(), 12);
    ASSERT_EQ(enb_send_s1ap_enb_cp_relocation_indication(ue, 0xBEEF, 0x15), 0);
    Pdu p = next();
    EXPECT_EQ(p.code(), 60);
    EXPECT_EQ(p.criticality(), 0);
    // The UE has no MME identity so far, so the list has no IE 0 and the MME can recognise the UE
    // by its S-TMSI (96).
    const std::vector<std::pair<int, int>> want = {{8, 0}, {96, 0}, {100, 1}, {67, 1}, {254, 0}};
    EXPECT_EQ(p.ie_list(), want);
    const auto *sec = p.ie<S1ap_UL_CP_SecurityInformation>(
            254, asn1_type_s1ap_UL_CP_SecurityInformation);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(get_bit_string(&sec->ul_NAS_MAC), 0xBEEFu);
    // The two values are bit strings, so they are read back as numbers; 0x15 is 10101 in binary
    // and so takes five bits.
    EXPECT_EQ(get_bit_string(&sec->ul_NAS_Count), 0x15u);
    ASSERT_EQ(enb_send_s1ap_retrieve_ue_information(ue), 0);
    Pdu r = next();
    EXPECT_EQ(r.code(), 58);
    // This message names the UE by its S-TMSI only, with neither S1AP identity, and goes out on
    // stream 0 like signalling that is not tied to a UE connection.
    EXPECT_EQ(r.stream, 0);
    const std::vector<std::pair<int, int>> want_r = {{96, 0}};
    EXPECT_EQ(r.ie_list(), want_r);
}

// UERedirectExtension (id 1001) in a Downlink NAS Transport: an index inside
// the cell's redirection targets releases the UE towards that target (after
// the NAS PDU); a negative index or one past the list does nothing more.
TEST_F(S1apUe, RedirectExtensionReleasesTowardsTheTarget)
{
    LteCell *cell = cells[0];
    LteRrcRedirect targets[2] = {};
    for (int i = 0; i < 2; i++) {
        targets[i].target = static_cast<LteRrc_RedirectedCarrierInfo *>(
                asn1_mallocz(sizeof(LteRrc_RedirectedCarrierInfo)));
        targets[i].target->choice = 0; // eutra
        // The two targets get different carriers, 1575 and 1675, so the text of the release shows
        // which index was used.
        targets[i].target->u.eutra = 1575u + 100u * (uint32_t)i;
    }
    cell->rrc_redirect = targets;
    cell->rrc_redirect_count = 2;
    const Bytes nas = {0x07, 0x61, 0x22};
    // With two targets the valid indexes are 0 and 1, so -1 and 2 are the nearest values outside
    // on each side. The valid case uses 1, not 0, so that a release always towards the first
    // target would fail.
    for (int type : {-1, 2, 1}) {
        SCOPED_TRACE(type);
        LteUeCtx *ue = attach_known(0x71);
        MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
        dl.ids(0x71, ue->c.enb_ue_id).nas(nas);
        ASSERT_EQ(s1ap_add_ue_redirect_extension(dl.ies(), type), 0);
        ASSERT_TRUE(mme_send(dl, false));
        std::vector<Bytes> sdus = ue_read_dcch(ue);
        ASSERT_FALSE(sdus.empty());
        // The NAS PDU has to be the first SDU whatever the index is, since the UE could no longer
        // receive it after the release.
        EXPECT_NE(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, sdus[0])
                          .find("'" + rrc_test::hex(nas) + "'H"),
                  std::string::npos);
        // An index out of range is no protocol error: the NAS PDU is delivered, no Error
        // Indication is sent and the UE stays connected.
        if (type != 1) {
            EXPECT_FALSE(has_text(sdus, "rrcConnectionRelease"));
            EXPECT_EQ(pending(), 0u);
            free_all_ues();
            seen = received();
            continue;
        }
        if (!has_text(sdus, "rrcConnectionRelease")) {
            // Through the MME: release-due-to-eutran-generated-reason.
            Pdu r = next();
            ASSERT_EQ(r.code(), 18);
            EXPECT_EQ(r.cause(), std::make_pair(0, 3));
            MmePdu rel(AP_INITIATING_MESSAGE, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
            add_release_ids(rel, 0x71, ue->c.enb_ue_id);
            add_cause(rel, 0, 3);
            ASSERT_TRUE(mme_send(rel, true));
            EXPECT_EQ(next().code(), 23);
            sdus = ue_read_dcch(ue);
        }
        EXPECT_TRUE(has_text(sdus, "redirectedCarrierInfo eutra: 1675"));
        free_all_ues();
        seen = received();
    }
    // The targets live on this stack frame, so the cell has to be detached before they are freed.
    // The UEs are already gone, as each pass ends by freeing them.
    cell->rrc_redirect = nullptr;
    cell->rrc_redirect_count = 0;
    for (LteRrcRedirect &t : targets)
        asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo, t.target);
}

// Connection Establishment Indication: the MME UE S1AP ID it carries is
// stored; without a radio capability the enquiry starts, then the UE
// information the UE announced is asked for; an unknown UE is answered
// with an Error Indication.
TEST_F(S1apUe, ConnectionEstablishmentIndicationStartsTheEnquiryAndUeInformation)
{
    LteUeCtx *ue = attach_known(0x51);
    ue->security_active = 1;
    ue->ue_info_avail = 0x02; // an RLF report is available
    MmePdu cei(AP_INITIATING_MESSAGE, 54, asn1_type_s1ap_ConnectionEstablishmentIndication, 1);
    // The message carries 0x52 while the UE is known as 0x51, and the new value replaces the old
    // one. A Downlink NAS Transport behaves differently and leaves a known identity alone.
    cei.ids(0x52, ue->c.enb_ue_id);
    ASSERT_TRUE(mme_send(cei, false));
    EXPECT_EQ(ue->mme_ue_id, 0x52u);
    const std::vector<Bytes> sdus = ue_read_dcch(ue);
    // Both requests are queued without waiting for an answer from the UE, so one read gets them,
    // the capability enquiry first.
    ASSERT_EQ(sdus.size(), 2u);
    EXPECT_TRUE(has_text({sdus[0]}, "ueCapabilityEnquiry"));
    const std::string info = rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, sdus[1]);
    EXPECT_NE(info.find("ueInformationRequest-r9"), std::string::npos) << info;
    EXPECT_NE(info.find("rlf-ReportReq-r9 TRUE"), std::string::npos) << info;
    EXPECT_NE(info.find("rach-ReportReq-r9 FALSE"), std::string::npos) << info;
    // Asking for the reports clears the announcement, so the same report is not asked for twice.
    EXPECT_EQ(ue->ue_info_avail, 0);
    EXPECT_EQ(pending(), 0u);

    MmePdu unknown(AP_INITIATING_MESSAGE, 54, asn1_type_s1ap_ConnectionEstablishmentIndication, 1);
    unknown.ids(0x53, 0x6666);
    ASSERT_TRUE(mme_send(unknown, true));
    Pdu p = next();
    EXPECT_EQ(p.code(), 15);
    EXPECT_EQ(p.cause(), std::make_pair(0, 14));
}

namespace
{

// The flag is set in the constructor because GoogleTest runs it before SetUp(), so the choice of a
// second MME is already made by then.
struct S1apUeTwoMmes : S1TestMme {
    S1apUeTwoMmes() { second_mme = true; }
};

} // namespace

// Reroute NAS Request from the first MME naming the second one's group: the
// Initial UE Message goes again, with the embedded NAS PDU, the MME group,
// the UE usage type and the DCN, to the second MME, which the UE is bound
// to from then on (the first one's messages no longer find it).
TEST_F(S1apUeTwoMmes, RerouteSendsTheInitialUeMessageToTheOtherMme)
{
    // The second MME must have finished its S1 Setup, or the test would only repeat the case
    // without another MME to reroute to.
    ASSERT_EQ(node2()->setup_done, 1);
    LteUeCtx *ue = attach_known(0x85);
    ASSERT_EQ(ue->cn_node, node()); // relative capacity 0: never chosen by PLMN
    // The messages of the second MME are read by index, so the count is taken before the reroute.
    // The first message after it is the rerouted one, and the earlier ones, such as those of its
    // setup, are skipped.
    const size_t at2 = mme2_side->owner.messages.size();
    const Bytes nas = {0x07, 0x41, 0x72, 0x08};
    MmePdu inner(AP_INITIATING_MESSAGE, 12, asn1_type_s1ap_InitialUEMessage, 1);
    inner.ids(-1, ue->c.enb_ue_id).nas(nas);
    *inner.add<uint32_t>(246, asn1_type_s1ap_DCN_ID, 1) = 7;
    const Bytes in = inner.encode();
    MmePdu rr(AP_INITIATING_MESSAGE, 52, asn1_type_s1ap_RerouteNASRequest, 0);
    rr.ids(0x85, ue->c.enb_ue_id);
    s1ap_add_nas_pdu(rr.ies(), in.data(), (int)in.size(), 0);
    rr.ies()->elems[rr.ies()->count - 1].id = 225; // S1-Message
    const uint8_t grp[2] = {0x80, 0x02};
    asn1_set_octet_string_bytes(rr.add<ASN1OctetString>(223, asn1_type_s1ap_MME_Group_ID, 0), grp,
                                2);
    *rr.add<uint32_t>(230, asn1_type_s1ap_UE_Usage_Type, 1) = 35;
    ASSERT_TRUE(mme_send(rr, false));
    ASSERT_TRUE(run([&] { return mme2_side->owner.messages.size() > at2; }));
    const std::string &m = mme2_side->owner.messages[at2];
    Pdu p(Bytes(m.begin(), m.end()), (uint16_t)mme2_side->owner.streams[at2]);
    ASSERT_EQ(p.code(), 12);
    EXPECT_EQ(p.enb_ue_id(), ue->c.enb_ue_id);
    // The NAS PDU must be the one unpacked from the embedded message, not the one the UE sent when
    // it attached.
    EXPECT_EQ(p.nas(), nas);
    EXPECT_GE(p.stream, 1);
    const auto *g = p.ie<ASN1OctetString>(223, asn1_type_s1ap_MME_Group_ID);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Bytes(g->buf, g->buf + g->len), Bytes({0x80, 0x02}));
    const auto *usage = p.ie<uint32_t>(230, asn1_type_s1ap_UE_Usage_Type);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(*usage, 35u);
    const auto *dcn = p.ie<uint32_t>(246, asn1_type_s1ap_DCN_ID);
    ASSERT_NE(dcn, nullptr);
    // The forwarded message draws on two sources: the DCN comes from the embedded Initial UE
    // Message, while the usage type and the MME group come from the Reroute NAS Request around it.
    EXPECT_EQ(*dcn, 7u);
    EXPECT_EQ(ue->cn_node, node2());
    // The identity 0x85 was given by the first MME and means nothing to the second, so the UE is
    // without one until the new MME sends its own.
    EXPECT_EQ(ue->mme_ue_id_known, 0);
    // The two bytes of the group id are read with the high byte first: 0x80, 0x02 becomes 0x8002.
    EXPECT_EQ(ue->reg_mmegi, 0x8002);
    EXPECT_EQ(ue->reg_mmec, 0x02);
    EXPECT_EQ(pending(), 0u);

    // The first MME no longer reaches the UE.
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    // These are the same two identities that found the UE before the reroute; only its association
    // has changed.
    dl.ids(0x85, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    ASSERT_TRUE(mme_send(dl, true));
    Pdu ei = next();
    EXPECT_EQ(ei.code(), 15);
    EXPECT_EQ(ei.cause(), std::make_pair(0, 14));
}
