// Xn handover of an LTE UE on the 5G core with both roles played by the
// base station under test: its Xn neighbour (the test) announces the
// station's own target cell and relays every XnAP PDU back, so the station
// is the source on one end of the association and the target on the other.
// Handover Request (key for the target cell, security masks shifted by one
// bit, PDU sessions with QoS flows and forwarding offers, RRC container,
// history) → admission at the target (a session of a slice the target cell
// does not serve refused with slice-not-supported-by-NG-RAN) → Handover
// Request Acknowledge with the forwarding tunnel → the command to the UE,
// SN Status Transfer applied at the target and forwarding → the UE's
// arrival under K_NG-RAN* → Path Switch Request at the test AMF (the refused
// session listed with slice-not-supported) → its acknowledge → UE Context
// Release ending the source. tshark reads every XnAP and NGAP PDU. Also:
// the preparation failure, the removal of a prepared target the UE never
// reaches, and a refused path switch.
#include "../ngap/ng_ho_fixture.h"
#include "../s1ap/gtp_test_peer.h"

#include "common/cevent_ids.h"
#include "enb/ngap/ngap_ue.h"

#include <set>

using namespace ng_ho_test;
using xn_test::XnPdu;

namespace
{

struct XnRelay : NgHandover {
    LteSnssai src_slices[2] = {{1, 0, 0}, {2, 0, 0}};
    size_t amf_seen_before = 0;

    XnRelay()
    {
        with_peer = true;
    }

    /// The whole handover, source to target, with DRBs of @p sn_bits PDCP
    /// numbers.
    void both_roles(int sn_bits);

    void SetUp() override
    {
        NgHandover::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The source cell serves slices 1 and 2, the target cell slice 1.
        plmn_5gc[0].nssai.items = src_slices;
        plmn_5gc[0].nssai.count = plmn_5gc[0].nssai.capacity = 2;
        // The neighbour announces the station's own target cell.
        XnPdu req = xnext();
        ASSERT_EQ(req.code(), 17);
        xn_test::PeerPdu p(AP_SUCCESSFUL_OUTCOME, 17, asn1_type_xnap_XnSetupResponse);
        p.node_id(1, 0x1A2E0, 1);
        xn_test::add_tai(p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List));
        xn_test::add_eutra_cell(
                p.add<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA),
                cells[1]->cell_common.cell_identity, kTargetPci, kTargetEarfcn, 3);
        ASSERT_TRUE(peer_send(p.encode()));
        ASSERT_NE(xnode(), nullptr);
        ASSERT_TRUE(xnode()->setup_done);
    }

    /// The next PDU the neighbour received, and its bytes.
    XnPdu take(std::string *raw)
    {
        XnPdu p = xnext();
        if (p.pdu)
            *raw = peer_side.owner.messages[xseen - 1];
        return p;
    }
    /// The next PDU the neighbour received, sent back unchanged.
    XnPdu relay()
    {
        std::string raw;
        XnPdu p = take(&raw);
        EXPECT_NE(p.pdu, nullptr);
        if (p.pdu) {
            EXPECT_TRUE(peer_send(raw));
        }
        return p;
    }
};

const ASN1OctetString *
octets(const XnPdu &p, int id)
{
    const ApIeList *l = p.ies();
    for (uint64_t i = 0; l && i < l->count; i++)
        if (l->elems[i].id == (uint32_t)id && l->elems[i].value.type &&
            asn1_type_kind(l->elems[i].value.type) == ASN1_OCTET_STRING)
            return static_cast<const ASN1OctetString *>(l->elems[i].value.value);
    return nullptr;
}

} // namespace

void
XnRelay::both_roles(int want_sn_bits)
{
    LteUeCtx *src = bring_up(2);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(enb_pdu_session_find(&src->c, 2), nullptr);
    capture_log();
    PduSession *ss = enb_pdu_session_find(&src->c, 1);
    ASSERT_NE(ss, nullptr);
    ASSERT_NE(ss->flows[1], nullptr);
    ASSERT_NE(ss->flows[1]->drb, nullptr);
    PdcpEntity *spe = ss->flows[1]->drb->pdcp.entity->entity;
    PdcpSnStatus st0 = {};
    pdcp_get_status(spe, &st0);
    tvk_free(st0.bitmap);
    const int sn_bits = st0.tx_sn_bits;
    ASSERT_EQ(sn_bits, want_sn_bits) << "the UE's sn-SizeLo-r15 sets the DRB's SN length";
    ASSERT_EQ(st0.rx_sn_bits, want_sn_bits);
    const uint32_t dl_count = (1u << sn_bits) + 5;
    PdcpSnStatus set = {};
    set.dl_count = dl_count;
    set.ul_count = 7;
    set.tx_sn_bits = set.rx_sn_bits = (uint8_t)sn_bits;
    pdcp_set_status(spe, &set);
    const uint8_t *key = src->nh_present ? src->nh : src->k_enb;
    uint8_t kstar[32];
    derive_kng_ran_star_ng_enb(kstar, key, kTargetPci, kTargetEarfcn);
    const uint16_t nea = src->nr_sec_nea;
    ASSERT_EQ(nea, 0xE000);
    // A mobility restriction list with one forbidden tracking area.
    Ngap_MobilityRestrictionList mrl;
    memset(&mrl, 0, sizeof(mrl));
    ap_set_plmn(&mrl.servingPLMN, kPlmn);
    mrl.forbiddenAreaInformation_present = 1;
    auto *fa = grow(&mrl.forbiddenAreaInformation);
    ap_set_plmn(&fa->pLMNIdentity, kPlmn);
    set_octet_string(grow(&fa->forbiddenTACs), 3, 0x000999);
    ue_set_ngap_mobility_restriction(src, &mrl);
    asn1_free_contents(asn1_type_ngap_MobilityRestrictionList, &mrl);
    ASSERT_GT(src->ng_mobility_restriction_len, 0);
    const Bytes src_mrl(src->ng_mobility_restriction,
                        src->ng_mobility_restriction + src->ng_mobility_restriction_len);

    // ---- Handover Request ----
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_XN, kTargetPci, kTargetEarfcn), HO_START_OK);
    EXPECT_EQ(src->ho_type, HO_TYPE_XN);
    std::string req_raw;
    XnPdu req = take(&req_raw);
    ASSERT_EQ(req.kind(), AP_INITIATING_MESSAGE);
    ASSERT_EQ(req.code(), 0);
    EXPECT_EQ(req.ie_ids(), (std::vector<int>{73, 7, 78, 15, 83, 88}));
    ASSERT_TRUE(req.ie<Xnap_UEContextInfoHORequest>(83, asn1_type_xnap_UEContextInfoHORequest)
                        ->iE_Extensions_present)
            << "the mobility restriction list";
    EXPECT_EQ(req.cause(), std::make_pair(0, 1));
    const auto *ctx =
            req.ie<Xnap_UEContextInfoHORequest>(83, asn1_type_xnap_UEContextInfoHORequest);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(get_bit_string(&ctx->ueSecurityCapabilities.nr_EncyptionAlgorithms), 0x7000u);
    EXPECT_EQ(Bytes(ctx->securityInformation.key_NG_RAN_Star.buf,
                    ctx->securityInformation.key_NG_RAN_Star.buf + 32),
              Bytes(kstar, kstar + 32));
    ASSERT_EQ(ctx->pduSessionResourcesToBeSetup_List.count, 2u);
    const auto &it0 = ctx->pduSessionResourcesToBeSetup_List.elems[0];
    EXPECT_EQ(it0.qosFlowsToBeSetup_List.count, 1u);
    EXPECT_EQ(it0.qosFlowsToBeSetup_List.elems[0]
                      .qosFlowLevelQoSParameters.qos_characteristics.u.non_dynamic.fiveQI,
              9);
    ASSERT_TRUE(it0.dataforwardinginfofromSource_present);
    uint64_t amf = 0;
    asn1_bigint_get_u64(&ctx->ng_c_UE_reference, &amf);
    EXPECT_EQ(amf, kAmfId);
    ASSERT_TRUE(peer_send(req_raw));

    // ---- The target's acknowledge ----
    std::string ack_raw;
    XnPdu ack = take(&ack_raw);
    if (ack.kind() != AP_SUCCESSFUL_OUTCOME)
        for (const std::string &l : log_lines())
            ADD_FAILURE() << l;
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME) << ack.cause().second;
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(tgt->ho_type, HO_TYPE_XN);
    EXPECT_EQ(tgt->nr_sec_nea, 0xE000) << "the mask read back shifted";
    EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), Bytes(kstar, kstar + 32));
    EXPECT_EQ(Bytes(tgt->ng_mobility_restriction,
                    tgt->ng_mobility_restriction + tgt->ng_mobility_restriction_len),
              src_mrl);
    EXPECT_EQ(tgt->ng_forbidden_tai_count, 1);
    const auto *al = ack.ie<Xnap_PDUSessionResourcesAdmitted_List>(
            42, asn1_type_xnap_PDUSessionResourcesAdmitted_List);
    ASSERT_NE(al, nullptr);
    ASSERT_EQ(al->count, 1u);
    EXPECT_EQ(al->elems[0].pduSessionId, 1u);
    const auto &ai = al->elems[0].pduSessionResourceAdmittedInfo;
    ASSERT_TRUE(ai.dataForwardingInfoFromTarget_present);
    ASSERT_EQ(ai.dataForwardingInfoFromTarget.qosFlowsAcceptedForDataForwarding_List.count, 1u);
    const auto *nl = ack.ie<Xnap_PDUSessionResourcesNotAdmitted_List>(
            43, asn1_type_xnap_PDUSessionResourcesNotAdmitted_List);
    ASSERT_NE(nl, nullptr);
    ASSERT_EQ(nl->count, 1u);
    EXPECT_EQ(nl->elems[0].pduSessionId, 2u);
    EXPECT_EQ(nl->elems[0].cause.u.radioNetwork, (uint32_t)XNAP_RN_SLICE_NOT_SUPPORTED);
    EXPECT_EQ(logged("unsupported S-NSSAI, reject PDU session 2"), 1);
    ASSERT_NE(octets(ack, 77), nullptr);
    PduSession *ts = enb_pdu_session_find(&tgt->c, 1);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(ts->dl_fw_tunnel, nullptr);
    ASSERT_TRUE(peer_send(ack_raw));

    // ---- The source: command to the UE, SN Status Transfer, forwarding ----
    std::vector<Bytes> dcch = ue_read_dcch(src);
    ASSERT_EQ(dcch.size(), 1u);
    const std::string cmd =
            rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, dcch[0]));
    EXPECT_NE(cmd.find("mobilityControlInfo"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("nr-RadioBearerConfig1-r15"), std::string::npos) << cmd;
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_EQ(ss->fw_ep.teid, ts->dl_fw_tunnel->teid);
    EXPECT_TRUE(ss->flows[1]->fw_dl);
    EXPECT_TRUE(enb_pdu_session_find(&src->c, 2)->ho_failed);
    XnPdu sn = relay();
    ASSERT_EQ(sn.code(), 1);
    const auto *sl = sn.ie<Xnap_DRBsSubjectToStatusTransfer_List>(
            12, asn1_type_xnap_DRBsSubjectToStatusTransfer_List);
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(sl->count, 1u) << "the refused session's DRB is not listed";
    const auto &dl = sl->elems[0].pdcpStatusTransfer_DL;
    if (sn_bits == 18) {
        ASSERT_EQ(dl.choice, 1u);
        EXPECT_EQ(dl.u.pdcp_sn_18bits.cOUNTValue.pdcp_SN18, 5u);
        EXPECT_EQ(dl.u.pdcp_sn_18bits.cOUNTValue.hfn_PDCP_SN18, 1u);
    } else {
        ASSERT_EQ(dl.choice, 0u);
        EXPECT_EQ(dl.u.pdcp_sn_12bits.cOUNTValue.pdcp_SN12, 5u);
        EXPECT_EQ(dl.u.pdcp_sn_12bits.cOUNTValue.hfn_PDCP_SN12, 1u);
    }
    ASSERT_NE(ts->flows[1], nullptr);
    ASSERT_NE(ts->flows[1]->drb, nullptr);
    PdcpSnStatus tst = {};
    pdcp_get_status(ts->flows[1]->drb->pdcp.entity->entity, &tst);
    tvk_free(tst.bitmap);
    EXPECT_EQ(tst.dl_count, dl_count);
    EXPECT_EQ(tst.ul_count, 7u);
    // A source with 18-bit numbers: pdcp-SN 5, hfn 1 is COUNT 2^18 + 5.
    {
        xn_test::PeerPdu p(AP_INITIATING_MESSAGE, 1, asn1_type_xnap_SNStatusTransfer, 1);
        *p.add<uint32_t>(73, asn1_type_xnap_NG_RANnodeUEXnAPID) =
                *sn.ie<uint32_t>(73, asn1_type_xnap_NG_RANnodeUEXnAPID);
        *p.add<uint32_t>(79, asn1_type_xnap_NG_RANnodeUEXnAPID) =
                *sn.ie<uint32_t>(79, asn1_type_xnap_NG_RANnodeUEXnAPID);
        auto *l = p.add<Xnap_DRBsSubjectToStatusTransfer_List>(
                12, asn1_type_xnap_DRBsSubjectToStatusTransfer_List, 1);
        auto *it = grow(l);
        it->drbID = sl->elems[0].drbID;
        it->pdcpStatusTransfer_UL.choice = 1;
        it->pdcpStatusTransfer_UL.u.pdcp_sn_18bits.cOUNTValue.pdcp_SN18 = 3;
        it->pdcpStatusTransfer_DL.choice = 1;
        it->pdcpStatusTransfer_DL.u.pdcp_sn_18bits.cOUNTValue.pdcp_SN18 = 5;
        it->pdcpStatusTransfer_DL.u.pdcp_sn_18bits.cOUNTValue.hfn_PDCP_SN18 = 1;
        ASSERT_TRUE(peer_send(p.encode()));
        PdcpSnStatus t18 = {};
        pdcp_get_status(ts->flows[1]->drb->pdcp.entity->entity, &t18);
        tvk_free(t18.bitmap);
        EXPECT_EQ(t18.dl_count, (1u << 18) + 5);
        EXPECT_EQ(t18.ul_count, 3u);
    }

    // ---- The UE arrives: Path Switch Request ----
    const size_t ng_before = received();
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(cmd));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    ASSERT_TRUE(run([&] { return received() > ng_before; }));
    seen = ng_before;
    NgPdu ps = next();
    ASSERT_EQ(ps.code(), 25);
    EXPECT_EQ(ps.ran_ue_id(), (int64_t)tgt->c.enb_ue_id);
    const auto *sa = ps.ie<ASN1BigInt>(100, asn1_type_ngap_AMF_UE_NGAP_ID);
    ASSERT_NE(sa, nullptr);
    uint64_t sav = 0;
    asn1_bigint_get_u64(sa, &sav);
    EXPECT_EQ(sav, kAmfId);
    const auto *sw = ps.ie<Ngap_PDUSessionResourceToBeSwitchedDLList>(
            76, asn1_type_ngap_PDUSessionResourceToBeSwitchedDLList);
    ASSERT_NE(sw, nullptr);
    ASSERT_EQ(sw->count, 1u);
    EXPECT_EQ(sw->elems[0].pDUSessionID, 1u);
    const auto *fl = ps.ie<Ngap_PDUSessionResourceFailedToSetupListPSReq>(
            57, asn1_type_ngap_PDUSessionResourceFailedToSetupListPSReq);
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(fl->count, 1u);
    EXPECT_EQ(fl->elems[0].pDUSessionID, 2u);
    void *fv = nullptr;
    ASSERT_GT(asn1_aper_decode(&fv, asn1_type_ngap_PathSwitchRequestSetupFailedTransfer,
                               fl->elems[0].pathSwitchRequestSetupFailedTransfer.buf,
                               fl->elems[0].pathSwitchRequestSetupFailedTransfer.len, nullptr),
              0);
    EXPECT_EQ(static_cast<Ngap_PathSwitchRequestSetupFailedTransfer *>(fv)->cause.u.radioNetwork,
              (uint32_t)NGAP_RN_SLICE_NOT_SUPPORTED);
    asn1_free_value(asn1_type_ngap_PathSwitchRequestSetupFailedTransfer, fv);
    EXPECT_EQ(enb_pdu_session_find(&tgt->c, 2), nullptr) << "the refused session is gone";

    // ---- The AMF switches the path: UE Context Release to the source ----
    AmfPdu pa(AP_SUCCESSFUL_OUTCOME, 25, asn1_type_ngap_PathSwitchRequestAcknowledge, 0);
    pa.ids((int64_t)kTargetAmfId, tgt->c.enb_ue_id);
    auto *sc = pa.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
    sc->nextHopChainingCount = 3;
    asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
    auto *swl = pa.add<Ngap_PDUSessionResourceSwitchedList>(
            77, asn1_type_ngap_PDUSessionResourceSwitchedList, 1);
    auto *swi = grow(swl);
    swi->pDUSessionID = 1;
    Ngap_PathSwitchRequestAcknowledgeTransfer pt;
    memset(&pt, 0, sizeof(pt));
    pt.uL_NGU_UP_TNLInformation_present = 1;
    const uint8_t upf[4] = {127, 0, 0, 1};
    asn1_set_bit_string_bytes(&pt.uL_NGU_UP_TNLInformation.u.gTPTunnel.transportLayerAddress, upf,
                              32);
    asn1_set_octet_string_int(&pt.uL_NGU_UP_TNLInformation.u.gTPTunnel.gTP_TEID, 4, 0x0B0C0D99);
    uint8_t *pbuf = nullptr;
    const int64_t pn =
            asn1_aper_encode(&pbuf, asn1_type_ngap_PathSwitchRequestAcknowledgeTransfer, &pt);
    ASSERT_GT(pn, 0);
    asn1_set_octet_string_bytes(&swi->pathSwitchRequestAcknowledgeTransfer, pbuf, (uint64_t)pn);
    asn1_free(pbuf);
    asn1_free_contents(asn1_type_ngap_PathSwitchRequestAcknowledgeTransfer, &pt);
    *pa.add<uint32_t>(206, asn1_type_ngap_Extended_ConnectedTime, 1) = 25;
    ASSERT_TRUE(amf_send(pa, false));
    EXPECT_EQ(tgt->amf_ue_id, kTargetAmfId);
    EXPECT_EQ(tgt->ng_ext_connected_time, 25) << "Extended-ConnectedTime kept";
    EXPECT_GT(tgt->ext_connected_end, 0);
    EXPECT_EQ(tgt->nh_ncc, 3);
    EXPECT_EQ(ts->ul_ep.teid, 0x0B0C0D99u);
    EXPECT_EQ(tgt->x2.x_peer, nullptr) << "the UE left the association";
    XnPdu rel = relay();
    ASSERT_EQ(rel.code(), 6);
    const auto *rs = rel.ie<uint32_t>(73, asn1_type_xnap_NG_RANnodeUEXnAPID);
    const auto *rt = rel.ie<uint32_t>(79, asn1_type_xnap_NG_RANnodeUEXnAPID);
    ASSERT_TRUE(rs && rt);
    EXPECT_NE(*rs, *rt);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), 1u);
    advance(5);
    EXPECT_FALSE(alive(src)) << "the source context is freed";

    // ---- tshark reads every XnAP and NGAP PDU ----
    std::vector<std::pair<std::string, Bytes>> frames;
    for (const std::string &m : peer_side.owner.messages)
        frames.emplace_back("xnap", Bytes(m.begin(), m.end()));
    for (size_t i = 0; i < received(); i++) {
        const std::string &m = amf_side->owner.messages[i];
        frames.emplace_back("ngap", Bytes(m.begin(), m.end()));
    }
    const auto rows =
            tshark_frames(frames, {"_ws.malformed", "xnap.procedureCode", "ngap.procedureCode",
                                   "xnap.T.nr.EncyptionAlgorithms.nea1.128",
                                   "xnap.T.nr.EncyptionAlgorithms.nea3.128",
                                   sn_bits == 18 ? "xnap.pdcp_SN18" : "xnap.pdcp_SN12",
                                   sn_bits == 18 ? "xnap.hfn_PDCP_SN18" : "xnap.hfn_PDCP_SN12"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    ASSERT_EQ(rows.size(), frames.size());
    std::set<std::string> xn_codes, ng_codes;
    bool masks = false;
    int status_frames = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        std::vector<std::string> f;
        size_t a = 0;
        for (size_t b; (b = rows[i].find('|', a)) != std::string::npos; a = b + 1)
            f.push_back(rows[i].substr(a, b - a));
        f.push_back(rows[i].substr(a));
        ASSERT_EQ(f.size(), 7u) << rows[i];
        EXPECT_EQ(f[0], "") << "malformed frame " << i << ": " << rows[i];
        xn_codes.insert(f[1]);
        ng_codes.insert(f[2]);
        if (frames[i].second == Bytes(req_raw.begin(), req_raw.end()))
            masks = f[3].find("1") != std::string::npos && f[4].find("1") != std::string::npos;
        if (i < peer_side.owner.messages.size() && f[1] == "1") {
            // The source's SN Status Transfer: UL COUNT 7, DL COUNT 2^n + 5.
            status_frames++;
            EXPECT_EQ(f[5], "7,5") << rows[i];
            EXPECT_EQ(f[6], "0,1") << rows[i];
        }
    }
    EXPECT_EQ(status_frames, 1);
    for (const char *c : {"0", "1", "6"})
        EXPECT_TRUE(xn_codes.count(c)) << "XnAP procedure " << c;
    EXPECT_TRUE(ng_codes.count("25")) << "Path Switch Request";
    EXPECT_TRUE(masks) << "nea1-128 and nea3-128 set in the Handover Request";
}

TEST_F(XnRelay, BothRolesEndToEnd)
{
    both_roles(12);
}

// A UE without sn-SizeLo-r15: its DRB runs 18-bit NR PDCP numbers, so the
// SN Status Transfer carries pdcp-sn-18bits (COUNT 2^18 + 5 as SN 5, HFN 1).
struct XnRelay18 : XnRelay {
    XnRelay18()
    {
        sn_size_lo = false;
    }
};

TEST_F(XnRelay18, BothRolesEndToEnd)
{
    both_roles(18);
}

// The target refuses every session (the target cell serves another
// slice): Handover Preparation Failure with the last cause, relayed to the
// source, which gives the handover up and keeps the UE.
TEST_F(XnRelay, PreparationFailureLeavesTheSourceAsItWas)
{
    LteUeCtx *src = bring_up(1);
    ASSERT_NE(src, nullptr);
    capture_log();
    LteSnssai other = {3, 0, 0};
    plmn_5gc[1].nssai.items = &other;
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_XN, kTargetPci, kTargetEarfcn), HO_START_OK);
    relay(); // the request
    XnPdu f = relay();
    ASSERT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.code(), 0);
    EXPECT_EQ(f.cause(), std::make_pair(0, (int)XNAP_RN_SLICE_NOT_SUPPORTED));
    EXPECT_EQ(target(), nullptr);
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_EQ(src->x2.x_peer, nullptr);
    EXPECT_FALSE(lte_timer_is_active(&src->ho_timer));
    EXPECT_TRUE(alive(src));
    plmn_5gc[1].nssai.items = &slice;
}

// A prepared target context that the UE never reaches is removed once
// xn_t_reloc_overall has run out.
TEST_F(XnRelay, UnreachedTargetRemovedAfterOverallTimer)
{
    LteUeCtx *src = bring_up(1);
    ASSERT_NE(src, nullptr);
    capture_log();
    enb->ho_timers.xn_t_reloc_overall = 40;
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_XN, kTargetPci, kTargetEarfcn), HO_START_OK);
    relay(); // the request
    std::string ack_raw;
    XnPdu ack = take(&ack_raw);
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_NE(target(), nullptr);
    const uint32_t before = counter(CEV_HANDOVER_TARGET_CANCEL, 1);
    // The acknowledge never reaches the source; the UE never comes.
    advance(60);
    run([] { return false; }, 20);
    EXPECT_EQ(target(), nullptr) << "the prepared context is removed";
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_CANCEL, 1), before + 1);
    EXPECT_EQ(logged("Handover T_RELOC_OVERALL expiry"), 1);
}

// The AMF refuses the path switch: the target sends UE Context Release to
// the source (which ends its context) and asks the AMF to release the UE
// with ho-failure-in-target-5GC-ngran-node-or-target-system.
TEST_F(XnRelay, PathSwitchFailureReleasesTheUe)
{
    LteUeCtx *src = bring_up(1);
    ASSERT_NE(src, nullptr);
    capture_log();
    uint8_t kstar[32];
    derive_kng_ran_star_ng_enb(kstar, src->nh_present ? src->nh : src->k_enb, kTargetPci,
                               kTargetEarfcn);
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_XN, kTargetPci, kTargetEarfcn), HO_START_OK);
    relay(); // the request
    XnPdu ack = relay();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    std::vector<Bytes> dcch = ue_read_dcch(src);
    ASSERT_EQ(dcch.size(), 1u);
    const std::string cmd =
            rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, dcch[0]));
    relay(); // SN Status Transfer
    const size_t ng_before = received();
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(cmd));
    ASSERT_TRUE(run([&] { return received() > ng_before; }));
    seen = ng_before;
    ASSERT_EQ(next().code(), 25);
    AmfPdu pf(AP_UNSUCCESSFUL_OUTCOME, 25, asn1_type_ngap_PathSwitchRequestFailure, 0);
    pf.ids((int64_t)kTargetAmfId, tgt->c.enb_ue_id);
    ASSERT_TRUE(amf_send(pf, true));
    NgPdu rr = next();
    EXPECT_EQ(rr.code(), 42) << "UE Context Release Request";
    EXPECT_EQ(rr.amf_ue_id(), (int64_t)kTargetAmfId);
    EXPECT_EQ(rr.cause(), std::make_pair(0, 7));
    XnPdu rel = relay();
    EXPECT_EQ(rel.code(), 6);
    EXPECT_EQ(tgt->x2.x_peer, nullptr);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), 1u);
    advance(5);
    EXPECT_FALSE(alive(src));
}

// Cancels at the source reach the target: reason 1 (T_RELOC_PREP) as
// tXnRELOCprep-expiry, another reason as unspecified; the target's prepared
// context goes, and the source's handover marks (a session the target did
// not admit) are cleared for the next handover.
TEST_F(XnRelay, CancelReachesTheTargetAndClearsTheMarks)
{
    LteUeCtx *src = bring_up(2);
    ASSERT_NE(src, nullptr);
    capture_log();
    ncell.enb_type = 1;
    const struct {
        int reason;
        int cause;
        bool acknowledged;
    } cases[] = {{HO_CANCEL_RELOC_PREP, XNAP_RN_TXNRELOCPREP_EXPIRY, false},
                 {HO_CANCEL_OTHER, XNAP_RN_UNSPECIFIED, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        const uint32_t cancels = counter(CEV_HANDOVER_TARGET_CANCEL, 1);
        ASSERT_EQ(enb_start_handover(src, HO_TYPE_XN, kTargetPci, kTargetEarfcn), HO_START_OK);
        relay(); // the request
        std::string ack_raw;
        XnPdu ack = take(&ack_raw);
        ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
        ASSERT_NE(target(), nullptr);
        if (c.acknowledged) {
            ASSERT_TRUE(peer_send(ack_raw));
            EXPECT_TRUE(enb_pdu_session_find(&src->c, 2)->ho_failed);
            ue_read_dcch(src);
            EXPECT_EQ(relay().code(), 1); // SN Status Transfer
        }
        enb_handover_cancel(src, c.reason);
        XnPdu cancel = relay();
        ASSERT_EQ(cancel.code(), 2);
        EXPECT_EQ(cancel.cause(), std::make_pair(0, c.cause));
        EXPECT_EQ(src->ho_state, HO_NONE);
        EXPECT_EQ(src->x2.x_peer, nullptr);
        EXPECT_FALSE(enb_pdu_session_find(&src->c, 2)->ho_failed);
        advance(2);
        EXPECT_EQ(target(), nullptr) << "the prepared context is gone";
        EXPECT_EQ(counter(CEV_HANDOVER_TARGET_CANCEL, 1), cancels + 1);
    }
}

// The target gives a DRB-level forwarding tunnel (dataForwardingResponseDRB
// item) besides the session-level one: the source takes it for the flow on
// that DRB and forwards the DRB's downlink data there, the SDU already sent
// with its PDCP number and the queued one without, each with the PDU
// session container naming the flow. The tunnel is the test's GTP-U socket;
// tshark reads the G-PDUs.
TEST_F(XnRelay, DrbLevelTunnelCarriesTheForwardedData)
{
    gtp_test::Sgw peer;
    if (!peer.open())
        GTEST_SKIP() << "no loopback address for the test's GTP-U peer on port 2152";
    constexpr uint32_t kDrbTeid = 0x0D0B0001, kDrbUlTeid = 0x0D0B0002;
    LteUeCtx *src = bring_up(1);
    ASSERT_NE(src, nullptr);
    PduSession *ss = enb_pdu_session_find(&src->c, 1);
    ASSERT_NE(ss, nullptr);
    ASSERT_NE(ss->flows[1], nullptr);
    Rb *drb = ss->flows[1]->drb;
    ASSERT_NE(drb, nullptr);
    PdcpEntity *spe = drb->pdcp.entity->entity;
    PdcpSnStatus st0 = {};
    pdcp_get_status(spe, &st0);
    tvk_free(st0.bitmap);
    PdcpSnStatus set = {};
    set.dl_count = (1u << st0.tx_sn_bits) + 5;
    set.ul_count = 0;
    set.tx_sn_bits = set.rx_sn_bits = st0.tx_sn_bits;
    pdcp_set_status(spe, &set);
    // One SDU sent to the UE and not acknowledged, one still queued.
    auto sdu = [](uint8_t seed, int len) {
        Bytes b((size_t)len);
        for (int i = 0; i < len; i++)
            b[(size_t)i] = (uint8_t)(seed + i * 7);
        b[0] = 0x45;
        return b;
    };
    const Bytes sent = sdu(0x21, 80), queued = sdu(0x52, 60), late = sdu(0x63, 70),
                held_ul = sdu(0x74, 50);
    ASSERT_GE(pdcp_tx_sdu(spe, pdcp_packet_new(sent.data(), (int)sent.size()), -1, 0, 0), 0);
    ASSERT_GT(pump_once(&src->c.rbs, &ue_rbs), 0);
    ASSERT_GE(pdcp_tx_sdu(spe, pdcp_packet_new(queued.data(), (int)queued.size()), -1, 0, 0), 0);
    // An uplink SDU held out of order (PDCP number 3).
    pdcp_forward_rx_packet(spe, pdcp_packet_new(held_ul.data(), (int)held_ul.size()), 3);

    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_XN, kTargetPci, kTargetEarfcn), HO_START_OK);
    relay(); // the request
    std::string ack_raw;
    XnPdu ack = take(&ack_raw);
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    // The DRB-level item added to the target's answer.
    auto *al = const_cast<Xnap_PDUSessionResourcesAdmitted_List *>(
            ack.ie<Xnap_PDUSessionResourcesAdmitted_List>(
                    42, asn1_type_xnap_PDUSessionResourcesAdmitted_List));
    ASSERT_NE(al, nullptr);
    ASSERT_EQ(al->count, 1u);
    auto &fw = al->elems[0].pduSessionResourceAdmittedInfo.dataForwardingInfoFromTarget;
    ASSERT_TRUE(al->elems[0].pduSessionResourceAdmittedInfo.dataForwardingInfoFromTarget_present);
    ASSERT_TRUE(fw.pduSessionLevelDLDataForwardingInfo_present);
    fw.dataForwardingResponseDRBItemList_present = 1;
    auto *d = grow(&fw.dataForwardingResponseDRBItemList);
    d->drb_ID = drb->identity;
    d->dlForwardingUPTNL_present = 1;
    d->dlForwardingUPTNL.choice = 0;
    const uint32_t na = htonl(peer.addr);
    asn1_set_bit_string_bytes(&d->dlForwardingUPTNL.u.gtpTunnel.tnl_address,
                              reinterpret_cast<const uint8_t *>(&na), 32);
    asn1_set_octet_string_int(&d->dlForwardingUPTNL.u.gtpTunnel.gtp_teid, 4, kDrbTeid);
    d->ulForwardingUPTNL_present = 1;
    d->ulForwardingUPTNL.choice = 0;
    asn1_set_bit_string_bytes(&d->ulForwardingUPTNL.u.gtpTunnel.tnl_address,
                              reinterpret_cast<const uint8_t *>(&na), 32);
    asn1_set_octet_string_int(&d->ulForwardingUPTNL.u.gtpTunnel.gtp_teid, 4, kDrbUlTeid);
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, asn1_type_xnap_XnAP_PDU, ack.pdu);
    ASSERT_GT(n, 0);
    const std::string ack2(reinterpret_cast<const char *>(buf), (size_t)n);
    asn1_free(buf);
    ASSERT_TRUE(peer_send(ack2));

    const std::vector<Bytes> dcch = ue_read_dcch(src);
    ASSERT_EQ(dcch.size(), 1u) << "the command to the UE";
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_TRUE(ss->flows[1]->fw_own) << "the DRB-level tunnel taken";
    EXPECT_EQ(ss->flows[1]->fw_ep.teid, kDrbTeid);
    EXPECT_NE(ss->fw_ep.teid, kDrbTeid) << "the session-level tunnel kept apart";
    EXPECT_TRUE(ss->flows[1]->fw_ul_own);
    EXPECT_EQ(ss->flows[1]->fw_ul_ep.teid, kDrbUlTeid);
    std::vector<gtp_test::GtpPacket> got;
    std::vector<Bytes> raw;
    auto collect = [&](size_t want) {
        return run(
                [&] {
                    Bytes b;
                    int tos;
                    gtp_test::GtpPacket g;
                    while (peer.recv(&b, &tos))
                        if (g.parse(b)) {
                            got.push_back(g);
                            raw.push_back(b);
                        }
                    return got.size() >= want;
                },
                2000);
    };
    ASSERT_TRUE(collect(3));
    // Then the UPF's next packet for QFI 1 and its End Marker: copied to the
    // same tunnel, after the held data.
    auto upf_pdu = [&](int type, const Bytes &payload) {
        const uint32_t teid = ss->dl_tunnel->teid;
        const size_t len = 8 + payload.size();
        Bytes b = {0x34,
                   (uint8_t)type,
                   (uint8_t)(len >> 8),
                   (uint8_t)len,
                   (uint8_t)(teid >> 24),
                   (uint8_t)(teid >> 16),
                   (uint8_t)(teid >> 8),
                   (uint8_t)teid,
                   0,
                   0,
                   0,
                   0x85,
                   1,
                   0x00,
                   0x01,
                   0};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    ASSERT_NE(ss->dl_tunnel, nullptr);
    sockaddr_storage gtp_addr = {};
    socklen_t gl = sizeof gtp_addr;
    ASSERT_EQ(getsockname(real_net->gtp->fd, reinterpret_cast<sockaddr *>(&gtp_addr), &gl), 0);
    peer.send_to(gtp_addr, upf_pdu(255, late));
    ASSERT_TRUE(collect(4));
    peer.send_to(gtp_addr, upf_pdu(254, {}));
    ASSERT_TRUE(collect(5));
    ASSERT_EQ(got.size(), 5u);
    // Downlink: in order, each SDU once; the held uplink SDU to its own tunnel.
    std::vector<const gtp_test::GtpPacket *> dl, ul;
    for (const auto &g : got)
        (g.teid == kDrbUlTeid ? ul : dl).push_back(&g);
    ASSERT_EQ(ul.size(), 1u);
    EXPECT_EQ(ul[0]->pdcp_sn, 3);
    EXPECT_EQ(ul[0]->payload, held_ul);
    ASSERT_EQ(dl.size(), 4u);
    const int sn_mod = 1 << st0.tx_sn_bits;
    const int want_sn[3] = {(int)(set.dl_count % (uint32_t)sn_mod), -1, -1};
    const Bytes *want_payload[3] = {&sent, &queued, &late};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(dl[i]->teid, kDrbTeid) << i;
        EXPECT_EQ(dl[i]->type, 255) << i << ": G-PDU";
        EXPECT_EQ(dl[i]->pdcp_sn, want_sn[i]) << i;
        EXPECT_EQ(dl[i]->pdu_type, 0) << i << ": DL PDU SESSION INFORMATION";
        EXPECT_EQ(dl[i]->qfi, 1) << i;
        EXPECT_EQ(dl[i]->payload, *want_payload[i]) << i;
    }
    EXPECT_EQ(dl[3]->teid, kDrbTeid);
    EXPECT_EQ(dl[3]->type, 254) << "End Marker last";

    // tshark's GTP dissector reads the same, in one capture with the XnAP
    // and NGAP PDUs and the command to the UE, none of them malformed.
    std::vector<std::pair<std::string, Bytes>> frames;
    for (const Bytes &b : raw)
        frames.emplace_back("gtp", b);
    frames.emplace_back("xnap", Bytes(ack2.begin(), ack2.end()));
    for (const std::string &m : peer_side.owner.messages)
        frames.emplace_back("xnap", Bytes(m.begin(), m.end()));
    for (size_t i = 0; i < received(); i++) {
        const std::string &m = amf_side->owner.messages[i];
        frames.emplace_back("ngap", Bytes(m.begin(), m.end()));
    }
    for (const Bytes &b : amf_sent)
        frames.emplace_back("ngap", b);
    frames.emplace_back("lte_rrc.dl_dcch", dcch[0]);
    const auto rows = tshark_frames(frames, {"_ws.malformed", "gtp.teid", "gtp.ext_hdr.pdcp_sn",
                                             "gtp.ext_hdr.pdu_ses_con.qos_flow_id", "xnap.drb_ID"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the G-PDUs were not dissected";
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = raw.size(); i < rows.size(); i++)
        EXPECT_EQ(rows[i].substr(0, 1), "|") << "malformed frame " << i << ": " << rows[i];
    for (size_t i = 0; i < raw.size(); i++) {
        const bool is_ul = got[i].teid == kDrbUlTeid;
        const std::string sn = got[i].pdcp_sn >= 0 ? std::to_string(got[i].pdcp_sn) : "";
        const std::string qfi = got[i].qfi >= 0 ? std::to_string(got[i].qfi) : "";
        EXPECT_EQ(rows[i], std::string("|") + (is_ul ? "0x0d0b0002" : "0x0d0b0001") + "|" + sn +
                                   "|" + qfi + "|")
                << i;
    }
    EXPECT_EQ(rows[raw.size()], "||||" + std::to_string(drb->identity)) << "the DRB item on Xn";
}
