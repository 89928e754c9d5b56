// The NG handover fixture: an ng-eNB with two LTE cells on the 5G core in
// different tracking areas, the test AMF (which relays what the base
// station sends back to it), an Xn neighbour played by the test when a
// fixture asks for one, and a 5G-core UE with a PDU session brought up
// through the RRC-level test UE. Shared by the NG and the Xn handover tests.
#pragma once

#include "../xnap/xn_test_peer.h"

#include "../lte_rrc/rrc_ho_cells.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/s1ap.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/crypto_kdf.h"
#include "common/cevent_ids.h"
#include "l2/pdcp.h"

namespace ng_ho_test
{

using namespace ng_test;
using rrc_test::Bytes;

// The AMF sends these 32 bytes as the Security Key of the Initial Context Setup, and bring_up
// gives the same bytes to the test UE's bearers. If the two differed, the UE's answer to the
// security mode command would not verify.
inline const Bytes kKey = {0x3c, 0x14, 0x9a, 0x01, 0x72, 0xee, 0x55, 0x10, 0x2b, 0x66, 0x81,
                    0x90, 0x4d, 0x0f, 0xa7, 0x31, 0x18, 0xc2, 0x5e, 0x73, 0x09, 0xbb,
                    0x44, 0x2a, 0x6d, 0x80, 0x1f, 0xe4, 0x35, 0x97, 0xc8, 0x02};
// The fresh next hop value of the Handover Request. A test predicts the target's key from it with
// derive_kenb_star, the target's PCI and its EARFCN, so all three have to match what the base
// station uses.
inline const Bytes kNh = {0x61, 0x7a, 0x03, 0x9e, 0x11, 0x42, 0xd8, 0x05, 0x7c, 0x33, 0x90,
                   0x48, 0xaf, 0x5e, 0x01, 0x22, 0x9b, 0x6d, 0xe4, 0x70, 0x15, 0x2a,
                   0xc3, 0x87, 0x4f, 0xb2, 0x19, 0x66, 0x0d, 0xfa, 0x38, 0x5c};
constexpr int kNcc = 2;
// Source and target contexts live in the same base station, so each gets its own AMF UE id. A PDU
// meant for the target, such as the Downlink RAN Status Transfer, carries the second one.
constexpr uint64_t kAmfId = 0x0100000123ull, kTargetAmfId = 0x0100000456ull;
// SetUp puts the EARFCN into both cell 1 and the neighbour entry, and the PCI into the neighbour
// entry. Tests start the handover with this pair and derive the target's key from it, so changing
// one place alone breaks both.
constexpr int kTargetPci = 2, kTargetEarfcn = 3100;
// One above the common tracking area code, which rules out the intra-eNB path. A test that wants
// that path sets plmn_5gc[1].tac and ncell.tac_5gc back to kTac before bring_up.
constexpr uint32_t kTargetTac = kTac + 1;

// Marks the next level of an extension chain as present and returns its address. Nothing is
// allocated: the result points inside the structure passed in and lives as long as that does. It
// works for any type that names these two members this way.
template <typename T>
auto *
hop(T *p)
{
    p->nonCriticalExtension_present = 1;
    return &p->nonCriticalExtension;
}

/// (@p sn_size_lo: sn-SizeLo-r15, 12-bit NR PDCP numbers; without it the
/// UE's DRBs run 18-bit ones)
inline Bytes
cap_info(int tid, bool sn_size_lo = true)
{
    // The capabilities are built in two passes: a short text for the base part, then the decoded
    // structure is extended in place, which avoids spelling out every empty extension level in
    // text.
    const Bytes cap = rrc_test::encode_text(
            asn1_type_lte_rrc_UE_EUTRA_Capability,
            "{ accessStratumRelease rel15, ue-Category 4, pdcp-Parameters { supportedROHC-Profiles "
            "{ profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE, "
            "profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE, "
            "profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } }, "
            "phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, "
            "ue-SpecificRefSigsSupported FALSE }, rf-Parameters { supportedBandListEUTRA { { "
            "bandEUTRA 7, halfDuplex FALSE } } }, measParameters { bandListEUTRA { { "
            "interFreqBandList { { interFreqNeedForGaps FALSE } } } } }, interRAT-Parameters { } "
            "}");
    // pdcp-ParametersNR-r15 at the end of the extension chain: the UE runs
    // NR PDCP on LTE (a UE on the 5G core).
    void *v = nullptr;
    // The function returns a value, so gtest's fatal assertions cannot be used here. A failure is
    // recorded and the code runs on.
    EXPECT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_UE_EUTRA_Capability, cap.data(), cap.size(),
                               nullptr),
              0);
    auto *ue = static_cast<LteRrc_UE_EUTRA_Capability *>(v);
    // Every hop sets a presence flag on the way down. With one level left unmarked, the encoder
    // would stop there and the NR PDCP part would be missing from the message.
    auto *v1510 = hop(hop(hop(hop(hop(hop(hop(hop(hop(
            hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(hop(ue))))))))))))))))))))))));
    v1510->pdcp_ParametersNR_r15_present = 1;
    // This optional field has a single possible value, so its presence alone carries the answer.
    v1510->pdcp_ParametersNR_r15.sn_SizeLo_r15_present = sn_size_lo;
    uint8_t *b = nullptr;
    const int64_t n = asn1_uper_encode(&b, asn1_type_lte_rrc_UE_EUTRA_Capability, ue);
    EXPECT_GT(n, 0);
    // A failed encode has n at zero or below and gives an empty byte string instead of a range
    // with a bad end.
    const Bytes cap_nr(b, b + (n > 0 ? n : 0));
    asn1_free(b);
    // Releases the whole decoded tree, including the level v1510 points into, so it has to come
    // after the encode.
    asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability, v);
    return rrc_test::encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message,
            "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier " +
                    std::to_string(tid) +
                    ", criticalExtensions c1: ueCapabilityInformation-r8: { "
                    "ue-CapabilityRAT-ContainerList { { rat-Type eutra, "
                    "ueCapabilityRAT-Container '" +
                    rrc_test::hex(cap_nr) + "'H } } } } }");
}

// Gives the transaction number from the flattened text of a downlink message, for the UE to echo
// in its answer, or -1 if the text has none. LTE RRC numbers run from 0 to 3, so one digit is
// enough.
inline int
transaction_id(const std::string &t)
{
    const size_t i = t.find("rrc-TransactionIdentifier ");
    // 26 is the length of the searched text with its trailing space: for
    // "rrc-TransactionIdentifier 2" the character at i + 26 is '2', and the result is 2.
    return i == std::string::npos ? -1 : t[i + 26] - '0';
}

// A PDUSessionResourceSetupRequestTransfer: UPF 127.0.0.1, 5QI 9 on QFI 1.
inline Bytes
session_transfer(uint32_t teid = 0x0B0C0D0E)
{
    auto *t = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(
            asn1_new_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer));
    // The generic list view lets ngap_add_ie append to this message's own IE list. Each call
    // returns the new IE's value, which is filled in afterwards.
    auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
    auto *ambr = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(
            ngap_add_ie(ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
    asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateDL, 50000000);
    asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateUL, 50000000);
    auto *ul = static_cast<Ngap_UPTransportLayerInformation *>(
            ngap_add_ie(ies, 139, asn1_type_ngap_UPTransportLayerInformation, 0));
    ul->choice = 0;
    const uint8_t a[4] = {127, 0, 0, 1};
    // The length is in bits: 32 for the four address bytes, which are already in network order.
    asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
    asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, teid);
    *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
    auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
            ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
    auto *f = grow(fl);
    // QFI 1 is why the tests look for the session's flow and its DRB at flows[1].
    f->qosFlowIdentifier = 1;
    f->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
    f->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = 9;
    f->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
    // The bytes are copied before the encoder's buffer is freed. A failed encode gives an empty
    // transfer.
    Bytes b(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
    return b;
}

// Bits count from the most significant one, starting at algorithm 1: 0xE0 offers ciphering
// algorithms 1 to 3, and 0xC0 offers integrity algorithms 1 and 2. The NR and the E-UTRA masks are
// equal, so the choice does not depend on which pair is read.
inline void
add_security_caps(AmfPdu &p)
{
    auto *sec = p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
    const uint8_t ea[2] = {0xE0, 0x00}, ia[2] = {0xC0, 0x00};
    asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, ea, 16);
    asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, ia, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, ea, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, ia, 16);
}

// Both rates are above zero, which a Handover Request needs to be accepted. The zero case is built
// separately in handover_request.
inline void
add_ambr(AmfPdu &p)
{
    auto *ambr = p.add<Ngap_UEAggregateMaximumBitRate>(110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
    asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateDL, 100000000);
    asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateUL, 50000000);
}

// Lists the one slice SST 1, whatever slices the sessions in the same message use. Session 2 of
// bring_up or the unserved slice of a refusal test does not extend it.
inline void
add_allowed(AmfPdu &p)
{
    auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
    const CnSnssai s = {1, 0, 0};
    ngap_set_s_nssai(&grow(an)->s_NSSAI, &s);
}

// Base of the handover tests. It plays the AMF and the UE around one base station: bring_up makes
// the source context in cell 0, the message builders stand for the AMF's side of the relay, and
// target finds what the handover made in cell 1. The peer flag is cleared in the constructor so
// that it is settled before SetUp runs, and a derived fixture's constructor can set it again.
struct NgHandover : xn_test::XnPeerAmf {
    NgHandover() { with_peer = false; }
    bool sn_size_lo = true; ///< the UE's sn-SizeLo-r15 (false: 18-bit DRBs)
    // Linked straight into cell 0's neighbour list, not copied, so it must be unlinked before the
    // fixture goes. Zeroed at the start, which lets TearDown tell whether it was linked.
    LteNcell ncell{};
    ho_test::CellSibs sibs[2];

    void SetUp() override
    {
        xn_test::XnPeerAmf::SetUp();
        // A skip or fatal failure in the base SetUp returns from that call alone. Without this
        // check the code below would use a base station that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        handover_timers_default(&enb->ho_timers);
        enb_ng_ho_install(&ng);
        // Two different carriers, so the handover changes frequency. Both lie in the band 7
        // downlink range of 2750 to 3449, and band 7 is the one band in the UE's capabilities.
        const int dl[2] = {3350, kTargetEarfcn};
        for (int i = 0; i < 2; i++) {
            ho_test::band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
        }
        // Cell 1 is in another 5GC tracking area: no intra-eNB path.
        plmn_5gc[1].tac = (int32_t)kTargetTac;
        ncell.type = NCELL_TYPE_EUTRA;
        ncell.n_id_cell = kTargetPci;
        ncell.dl_earfcn = kTargetEarfcn;
        memcpy(ncell.plmn, kPlmn, 3);
        memset(ncell.tac_plmn, 0xff, 3);
        memset(ncell.tac_5gc_plmn, 0xff, 3);
        // Has to equal the tracking area given to cell 1 itself: this is cell 0's view of the same
        // cell.
        ncell.tac_5gc = (int32_t)kTargetTac;
        ncell.csg_id = -1;
        // The type decides how many upper bits of the 28-bit cell identity form the node identity.
        // A macro eNB takes 20, so a cell identity of 0x1A2D0F1 gives 0x1A2D0. Tests change it to
        // reach other cases.
        ncell.enb_type = 1; // macro
        // Taken from cell 1 so that the target named in the Handover Required is this same base
        // station, as the relay needs.
        ncell.cell_id = cells[1]->cell_common.cell_identity;
        ncell.handover_target = 1;
        // The entry is in cell 0's list alone, so the prepared direction is from cell 0 to cell 1.
        list_add_tail(&ncell.link, &cells[0]->cell_common.ncell_list);
    }
    void TearDown() override
    {
        // The link is still null if SetUp returned early, and unlinking it then would follow a
        // null pointer.
        if (ncell.link.next)
            list_del(&ncell.link);
        // UEs go first, while the cells whose lists hold them are still set up. The base teardown
        // comes last for the same reason.
        if (loop)
            free_all_ues();
        for (auto &c : sibs)
            c.remove();
        xn_test::XnPeerAmf::TearDown();
    }

    // Reading takes the messages off the UE's side, so each call gives what arrived since the one
    // before. bring_up depends on this when it expects exactly one message after each step.
    std::vector<std::string> ue_texts(LteUeCtx *ue)
    {
        std::vector<std::string> out;
        for (const Bytes &b : ue_read_dcch(ue))
            out.push_back(rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b)));
        return out;
    }
    // Serves both the first reconfiguration and the arrival after a handover. In the second case
    // the caller passes the target context, with the transaction number of the command that was
    // read from the source.
    void complete(LteUeCtx *ue, int tid)
    {
        ue_send_dcch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                               "{ message c1: rrcConnectionReconfigurationComplete: "
                                               "{ rrc-TransactionIdentifier " +
                                                       std::to_string(tid) +
                                                       ", criticalExtensions "
                                                       "rrcConnectionReconfigurationComplete-r8: { "
                                                       "} } }"));
    }

    /// A 5GC UE in cell 0 with PDU session 1 (QFI 1 on a DRB), through the
    /// Initial Context Setup, security, the capabilities and the first
    /// reconfiguration.
    /// (@p sessions: 0, 1, or 2 with session 2 of SST 2 on UPF TEID +1)
    LteUeCtx *bring_up(int sessions = 1)
    {
        const Bytes reg_req = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0B, 0xF2, 0x00, 0xF1,
                               0x10, 0x80, 0xF0, 0x45, 0x12, 0x34, 0x56, 0x78};
        // The rest of the bring-up is a fixed exchange in which each answer echoes the number of
        // the message just read. An unexpected count of messages ends it with a null pointer,
        // which the tests check.
        LteUeCtx *ue = attach_known(kAmfId, reg_req);
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids((int64_t)kAmfId, ue->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &kGuami);
        add_allowed(p);
        add_ambr(p);
        Ngap_PDUSessionResourceSetupListCxtReq *l = nullptr;
        for (int i = 0; i < sessions; i++) {
            // The list is added with the first session, so bring_up(0) leaves the IE out instead
            // of sending an empty list, which the encoding does not allow.
            if (!l)
                l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
                        71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
            auto *it = grow(l);
            it->pDUSessionID = (uint32_t)(i + 1);
            const CnSnssai s = {(uint8_t)(i + 1), 0, 0};
            ngap_set_s_nssai(&it->s_NSSAI, &s);
            // Each session gets its own uplink TEID, so sessions can be told apart by endpoint:
            // with two sessions, 0x0B0C0D0E and 0x0B0C0D0F.
            const Bytes tr = session_transfer(0x0B0C0D0Eu + (uint32_t)i);
            asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                        tr.size());
        }
        add_security_caps(p);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        p.nas({0x7E, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x7E, 0x00, 0x42});
        EXPECT_TRUE(amf_send(p, false));
        auto texts = ue_texts(ue);
        if (texts.size() != 1)
            return nullptr;
        // The keys must be in place before the answer is sent, because Security Mode Complete is
        // already integrity protected with them.
        rbs_set_security(&ue_rbs, 2, 2, kKey.data());
        ue_send_dcch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                               "{ message c1: securityModeComplete: { "
                                               "rrc-TransactionIdentifier " +
                                                       std::to_string(transaction_id(texts[0])) +
                                                       ", criticalExtensions "
                                                       "securityModeComplete-r8: {} } }"),
                     true);
        texts = ue_texts(ue);
        if (texts.size() != 1)
            return nullptr;
        ue->c.eutra_caps.pdcp_nr_present = 1;
        // sn_size_lo is read here, so a test that wants 18-bit DRBs has to clear it before calling
        // bring_up.
        ue_send_dcch(ue, cap_info(transaction_id(texts[0]), sn_size_lo));
        texts = ue_texts(ue);
        // PDUs towards the AMF are read in order. Taking this one and the setup response below
        // leaves the next call of next() to the test's own first PDU.
        EXPECT_EQ(next().code(), 44); // UE Radio Capability Info Indication
        if (texts.size() != 1)
            return nullptr;
        complete(ue, transaction_id(texts[0]));
        NgPdu r = next();
        EXPECT_EQ(r.code(), 14);
        EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
        return ue;
    }

    // The first UE of cell 1, or null if there is none. bring_up attaches in cell 0, so a UE here
    // came from a handover, and null after a refusal shows that no context was left behind.
    LteUeCtx *target()
    {
        CellCommon *cc = &cells[1]->cell_common;
        return list_empty(&cc->ue_list) ? nullptr
                                        : lte_ue(list_first_entry(&cc->ue_list, UECommon, link));
    }

    /// A SourceNGRANNode-ToTargetNGRANNode-TransparentContainer towards the
    /// cell @p cell_id with the HandoverPreparationInformation of @p ue.
    Bytes source_container(LteUeCtx *ue, uint32_t cell_id)
    {
        uint8_t *hpi = nullptr;
        const int len = set_as_config(ue, &hpi, cell_id);
        EXPECT_GT(len, 0);
        // This structure is on the stack, so zeroing it marks all optional parts absent, and at
        // the end its contents are freed but not the structure itself.
        Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer c;
        memset(&c, 0, sizeof(c));
        asn1_set_octet_string_bytes(&c.rRCContainer, hpi, (uint64_t)(len > 0 ? len : 0));
        // The RRC container holds its own copy by now. This buffer comes from set_as_config and
        // has a different release function from the ASN.1 encoder's buffers.
        tvk_free(hpi);
        c.targetCell_ID.choice = 1;
        ap_set_plmn(&c.targetCell_ID.u.eUTRA_CGI.pLMNIdentity, kPlmn);
        // An identity that belongs to no cell here, such as 0x2222221, makes a container that the
        // target refuses as an unknown target.
        asn1_set_bit_string_int(&c.targetCell_ID.u.eUTRA_CGI.eUTRACellIdentity, 28, cell_id);
        add_last_visited_cell_nr(&c.uEHistoryInformation, ue);
        uint8_t *buf = nullptr;
        const int64_t n = asn1_aper_encode(
                &buf, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, &c);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_contents(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, &c);
        return b;
    }

    /// The AMF's Handover Request with @p s2t, session 1 of slice @p sst.
    AmfPdu handover_request(const Bytes &s2t, int type = 0, int sst = 1, bool with_sc = true,
                            bool zero_ambr = false)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 13, asn1_type_ngap_HandoverRequest, 0);
        // The target has not given the UE an id yet, so the request carries the AMF's id alone.
        p.ids((int64_t)kTargetAmfId, -1);
        *p.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = (uint32_t)type;
        auto *c = p.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
        c->choice = 0;
        c->u.radioNetwork = 16;
        if (zero_ambr) {
            auto *a = p.add<Ngap_UEAggregateMaximumBitRate>(110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
            asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 0);
            asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 0);
        } else {
            add_ambr(p);
        }
        add_security_caps(p);
        // Leaving this out gives the missing-IE refusal. When it is present, the target makes its
        // key from the next hop value and not from the source's key.
        if (with_sc) {
            auto *sc = p.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
            sc->nextHopChainingCount = kNcc;
            asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
        }
        auto *l = p.add<Ngap_PDUSessionResourceSetupListHOReq>(
                73, asn1_type_ngap_PDUSessionResourceSetupListHOReq, 0);
        auto *it = grow(l);
        it->pDUSessionID = 1;
        const CnSnssai s = {(uint8_t)sst, 0, 0};
        ngap_set_s_nssai(&it->s_NSSAI, &s);
        // The default TEID is that of session 1 in bring_up, so the target is given the same UPF
        // endpoint that the source uses.
        const Bytes tr = session_transfer();
        asn1_set_octet_string_bytes(&it->handoverRequestTransfer, tr.data(), tr.size());
        add_allowed(p);
        // The source's container is passed on byte for byte, as an AMF does.
        asn1_set_octet_string_bytes(
                p.add<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer, 0),
                s2t.data(), s2t.size());
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &kGuami);
        return p;
    }
    /// The AMF's Handover Command for @p src with the target's container
    /// and, from the target's acknowledge @p ack, each admitted session's
    /// forwarding tunnel and the flows it takes.
    AmfPdu handover_command(LteUeCtx *src, const ASN1OctetString *t2s, const NgPdu *ack = nullptr)
    {
        AmfPdu p(AP_SUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverCommand, 0);
        p.ids((int64_t)kAmfId, src->c.enb_ue_id);
        *p.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = 0;
        // Without an acknowledge, or with one that has no admitted list, this is null, the loop
        // below does not run and the command has no session list.
        const auto *al = ack ? ack->ie<Ngap_PDUSessionResourceAdmittedList>(
                                       53, asn1_type_ngap_PDUSessionResourceAdmittedList)
                             : nullptr;
        Ngap_PDUSessionResourceHandoverList *hl = nullptr;
        for (uint64_t i = 0; al && i < al->count; i++) {
            void *v = nullptr;
            const ASN1OctetString &o = al->elems[i].handoverRequestAcknowledgeTransfer;
            if (asn1_aper_decode(&v, asn1_type_ngap_HandoverRequestAcknowledgeTransfer, o.buf,
                                 o.len, nullptr) <= 0) {
                ADD_FAILURE() << "HandoverRequestAcknowledgeTransfer";
                continue;
            }
            auto *a = static_cast<Ngap_HandoverRequestAcknowledgeTransfer *>(v);
            Ngap_HandoverCommandTransfer t;
            memset(&t, 0, sizeof(t));
            if (a->dLForwardingUP_TNLInformation_present) {
                t.dLForwardingUP_TNLInformation_present = 1;
                // A deep copy is needed because the decoded acknowledge and the new transfer are
                // each freed on their own below.
                asn1_copy_value(asn1_type_ngap_UPTransportLayerInformation,
                                &t.dLForwardingUP_TNLInformation, &a->dLForwardingUP_TNLInformation);
            }
            // A flow is listed when the target accepted forwarding for it. If QFI 1 alone has the
            // mark, the list holds just QFI 1; if none has, the list stays absent.
            for (uint64_t k = 0; k < a->qosFlowSetupResponseList.count; k++)
                if (a->qosFlowSetupResponseList.elems[k].dataForwardingAccepted_present) {
                    t.qosFlowToBeForwardedList_present = 1;
                    grow(&t.qosFlowToBeForwardedList)->qosFlowIdentifier =
                            a->qosFlowSetupResponseList.elems[k].qosFlowIdentifier;
                }
            if (!hl)
                hl = p.add<Ngap_PDUSessionResourceHandoverList>(
                        59, asn1_type_ngap_PDUSessionResourceHandoverList, 1);
            auto *it = grow(hl);
            it->pDUSessionID = al->elems[i].pDUSessionID;
            uint8_t *buf = nullptr;
            const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_HandoverCommandTransfer, &t);
            asn1_set_octet_string_bytes(&it->handoverCommandTransfer, buf, (uint64_t)(n > 0 ? n : 0));
            asn1_free(buf);
            asn1_free_contents(asn1_type_ngap_HandoverCommandTransfer, &t);
            asn1_free_value(asn1_type_ngap_HandoverRequestAcknowledgeTransfer, v);
        }
        // A null container gives a command without this IE, enough for a test in which the source
        // refuses on its state before it looks at the content.
        if (t2s)
            asn1_set_octet_string_bytes(
                    p.add<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer, 0),
                    t2s->buf, t2s->len);
        return p;
    }
};

/// NGAP, XnAP and LTE RRC frames dissected by tshark in one capture
/// (exported-PDU frames, link type 252, each naming its dissector): one
/// line per frame with the fields asked for, '|' between them. Empty
/// without tshark.
inline std::vector<std::string>
tshark_frames(const std::vector<std::pair<std::string, Bytes>> &frames,
              const std::vector<std::string> &fields)
{
    if (rrc_test::run("command -v tshark").empty())
        return {};
    // The process id keeps test programs that run at the same time from writing the same file.
    const std::string path = testing::TempDir() + "ngho_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return {};
    auto w32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto w16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    // The pcap header is written in host byte order; the magic number tells the reader which order
    // that is. The fields after it are version 2.4, two zeros, the largest frame length and the
    // link type.
    w32(0xa1b2c3d4);
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(252);
    for (size_t i = 0; i < frames.size(); i++) {
        Bytes fr;
        // Unlike the pcap headers, these tags are big-endian: two bytes of tag, two of length,
        // then the value. For "ngap" that is 00 0c 00 04 and the four letters, and four zero bytes
        // end the tags before the PDU itself.
        auto tag = [&](uint16_t t, const void *v, uint16_t l) {
            fr.push_back((uint8_t)(t >> 8));
            fr.push_back((uint8_t)t);
            fr.push_back((uint8_t)(l >> 8));
            fr.push_back((uint8_t)l);
            const uint8_t *b = static_cast<const uint8_t *>(v);
            fr.insert(fr.end(), b, b + l);
        };
        tag(12, frames[i].first.data(), (uint16_t)frames[i].first.size());
        tag(0, nullptr, 0);
        fr.insert(fr.end(), frames[i].second.begin(), frames[i].second.end());
        w32(1000 + (uint32_t)i);
        w32(0);
        // Captured and original length are equal, so tshark does not take the frame as cut short.
        w32((uint32_t)fr.size());
        w32((uint32_t)fr.size());
        fwrite(fr.data(), 1, fr.size(), f);
    }
    // Closing writes out the buffered data; tshark would otherwise read an incomplete file.
    fclose(f);
    std::string cmd = "tshark -r " + path + " -T fields -E separator='|' -E occurrence=a";
    for (const std::string &fl : fields)
        cmd += " -e " + fl;
    std::string out = rrc_test::run(cmd + " 2>/dev/null");
    // Removed before the output is looked at, so the file goes whether or not there is a result.
    unlink(path.c_str());
    if (out.empty())
        return {};
    // The loop below cuts at newlines, so the last line needs one as well, or its row would be
    // lost.
    out += "\n";
    std::vector<std::string> rows;
    size_t a = 0;
    // Empty fields keep their separators: with three fields, an RRC command that has just the
    // target PCI 2 gives the row "||2".
    for (size_t b; (b = out.find('\n', a)) != std::string::npos; a = b + 1)
        rows.push_back(out.substr(a, b - a));
    return rows;
}

} // namespace ng_ho_test
