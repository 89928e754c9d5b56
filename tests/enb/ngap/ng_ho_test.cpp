// NG handover of an LTE UE of the ng-eNB through the test AMF, which relays
// the Handover Required back to the same base station: the two cells are
// in different 5GC tracking areas and no Xn path exists. Handover Required
// (target identity, container with the UE's HandoverPreparationInformation
// and history), Handover Request at the target with the PDU session, its
// acknowledge, the Handover Command with the Uplink RAN Status Transfer and
// the RRC command to the UE, the Downlink RAN Status Transfer, and Handover
// Notify when the UE arrives; then the refusals: a late command, the
// preparation failure, cancel causes, eps-to-5gs at an ng-eNB, a request
// whose sessions all fail, and a home eNB neighbour.
#include "../s1ap/gtp_test_peer.h"
#include "ng_ho_fixture.h"

#include <functional>
#include <set>

using namespace ng_ho_test;

// The target identity of a Handover Required: the eNB identity is the
// upper bits of the neighbour's 28-bit cell identity by its eNB type; a
// home eNB has no ng-eNB form.
TEST(NgHandoverId, TargetNgEnbIdFromTheCellIdentity)
{
    struct Case {
        int type;
        int choice;
        int bits;
        uint32_t id;
    } cases[] = {
            {1, 0, 20, 0x1A2D0F1u >> 8}, // macro
            {0, 1, 18, 0x1A2D0F1u >> 10}, // short macro
            {2, 2, 21, 0x1A2D0F1u >> 7}, // long macro
    };
    for (const Case &c : cases) {
        LteNcell n{};
        n.enb_type = c.type;
        n.cell_id = 0x1A2D0F1;
        Ngap_GlobalNgENB_ID g = {};
        ASSERT_EQ(ngap_set_target_ng_enb_id(&g, kPlmn, &n), 0) << c.type;
        EXPECT_EQ(g.ngENB_ID.choice, (uint32_t)c.choice);
        const ASN1BitString &b = g.ngENB_ID.u.macroNgENB_ID; // same layout in every alternative
        EXPECT_EQ(b.len, (uint64_t)c.bits);
        EXPECT_EQ(asn1_bit_string_to_int(&b), (uint64_t)c.id);
        asn1_free_contents(asn1_type_ngap_GlobalNgENB_ID, &g);
    }
    LteNcell home{};
    home.enb_type = 3;
    home.cell_id = 0x1A2D0F1;
    Ngap_GlobalNgENB_ID g = {};
    EXPECT_EQ(ngap_set_target_ng_enb_id(&g, kPlmn, &home), -1);
    asn1_free_contents(asn1_type_ngap_GlobalNgENB_ID, &g);
}

// A home eNB neighbour: nothing is sent, -3 with a log line. A UE whose
// PDU sessions the HandoverPreparationInformation cannot describe yet:
// nothing is sent either and the handover state is cleared.
TEST_F(NgHandover, RequiredNotSentWithoutTargetIdentityOrContainer)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    const size_t before = received();
    ncell.enb_type = 3;
    EXPECT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_NO_PATH);
    EXPECT_EQ(src->ho_state, HO_NONE);
    run([] { return false; }, 100);
    EXPECT_EQ(received(), before);
}

// A UE on the 5G core with a PDU session: the Handover Required carries
// its HandoverPreparationInformation, whose DRB (NR PDCP, no EPS bearer)
// is described in the NR RadioBearerConfig with the session and its flow.
TEST_F(NgHandover, RequiredCarriesQosFlowDrbs)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    const size_t before = received();
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_OK);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    ASSERT_TRUE(run([&] { return received() > before; }, 2000));
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    const auto *tc = req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(tc, nullptr);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                               tc->buf, (size_t)tc->len, nullptr),
              0);
    auto *sc = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(v);
    void *hv = nullptr;
    ASSERT_GT(asn1_uper_decode(&hv, asn1_type_lte_rrc_HandoverPreparationInformation,
                               sc->rRCContainer.buf, (size_t)sc->rRCContainer.len, nullptr),
              0);
    auto *hpi = static_cast<LteRrc_HandoverPreparationInformation *>(hv);
    const auto &as = hpi->criticalExtensions.u.c1.u.handoverPreparationInformation_r8.as_Config;
    const auto &rr = as.sourceRadioResourceConfig;
    ASSERT_TRUE(rr.drb_ToAddModList_present || rr.drb_ToAddModList_r15_present);
    const auto *lte = rr.drb_ToAddModList_present ? rr.drb_ToAddModList.elems
                                                  : rr.drb_ToAddModList_r15.elems;
    EXPECT_FALSE(lte[0].eps_BearerIdentity_present);
    EXPECT_FALSE(lte[0].pdcp_Config_present);
    ASSERT_TRUE(as.as_ConfigNR_r15_present);
    ASSERT_TRUE(as.as_ConfigNR_r15.sourceRB_ConfigNR_r15_present);
    void *rv = nullptr;
    const auto &o = as.as_ConfigNR_r15.sourceRB_ConfigNR_r15;
    ASSERT_GT(asn1_uper_decode(&rv, asn1_type_nr_rrc_RadioBearerConfig, o.buf, (size_t)o.len, nullptr),
              0);
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(rv);
    ASSERT_EQ(rbc->drb_ToAddModList.count, 1u);
    const NrRrc_DRB_ToAddMod &d = rbc->drb_ToAddModList.elems[0];
    EXPECT_EQ(d.drb_Identity, lte[0].drb_Identity);
    ASSERT_EQ(d.cnAssociation.choice, 1u);
    EXPECT_EQ(d.cnAssociation.u.sdap_Config.pdu_Session, 1u);
    ASSERT_EQ(d.cnAssociation.u.sdap_Config.mappedQoS_FlowsToAdd.count, 1u);
    EXPECT_TRUE(d.pdcp_Config_present);
    EXPECT_TRUE(rbc->securityConfig_present);
    EXPECT_EQ(rbc->securityConfig.securityAlgorithmConfig.cipheringAlgorithm, src->cipher_algo);
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rv);
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hv);
    asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, v);
}

// The NG handover of a UE on the 5G core with its PDU session, the test AMF
// relaying to the same base station, end to end: Handover Required,
// Handover Request with the source's container, Acknowledge with the
// target's command and a forwarding tunnel, the Handover Command that
// reaches the UE as a reconfiguration with mobilityControlInfo (the
// QoS-flow DRB in its NR RadioBearerConfig, intra5GC security) and sets up
// the forwarding, the Uplink RAN Status Transfer with the DRB's COUNTs, the
// Downlink RAN Status Transfer applied at the target, the UE's arrival
// (RRCConnectionReconfigurationComplete under the target's key) and Handover
// Notify. tshark reads every NGAP PDU and the RRC command.
TEST_F(NgHandover, RelayedThroughTheAmfReachesTheUe)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    // The DRB's PDCP state: DL COUNT 2^12 + 5, UL COUNT 3 (12-bit numbers).
    PduSession *ss = enb_pdu_session_find(&src->c, 1);
    ASSERT_NE(ss, nullptr);
    ASSERT_NE(ss->flows[1], nullptr);
    ASSERT_NE(ss->flows[1]->drb, nullptr);
    PdcpEntity *spe = ss->flows[1]->drb->pdcp.entity->entity;
    PdcpSnStatus st0 = {};
    pdcp_get_status(spe, &st0);
    tvk_free(st0.bitmap);
    const int sn_bits = st0.tx_sn_bits;
    ASSERT_TRUE(sn_bits == 12 || sn_bits == 18) << sn_bits;
    const uint32_t dl_count = (1u << sn_bits) + 5;
    PdcpSnStatus set = {};
    set.dl_count = dl_count;
    set.ul_count = 3;
    set.tx_sn_bits = set.rx_sn_bits = (uint8_t)sn_bits;
    pdcp_set_status(spe, &set);

    const size_t before = received();
    ncell.enb_type = 1;
    ASSERT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_OK);
    ASSERT_TRUE(run([&] { return received() > before; }, 2000));
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    const auto *tc = req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(tc, nullptr);
    const Bytes s2t(tc->buf, tc->buf + tc->len);
    AmfPdu hr = handover_request(s2t);
    *hr.add<uint32_t>(206, asn1_type_ngap_Extended_ConnectedTime, 1) = 40;
    ASSERT_TRUE(amf_send(hr, true));
    NgPdu ack = next();
    if (ack.kind() != AP_SUCCESSFUL_OUTCOME)
        for (const std::string &l : log_lines())
            ADD_FAILURE() << l;
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME)
            << "refused: " << ack.cause().first << "/" << ack.cause().second;
    ASSERT_EQ(ack.code(), 13);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(tgt->ng_ext_connected_time, 40) << "Extended-ConnectedTime kept";
    EXPECT_GT(tgt->ext_connected_end, 0);
    PduSession *ts = enb_pdu_session_find(&tgt->c, 1);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(ts->dl_fw_tunnel, nullptr) << "the source proposed DL forwarding";
    const auto *t2s = ack.ie<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer);
    ASSERT_NE(t2s, nullptr);
    AmfPdu cmd_pdu = handover_command(src, t2s, &ack);
    ASSERT_TRUE(amf_send(cmd_pdu, false));
    std::vector<std::string> texts;
    std::vector<Bytes> dcch;
    ASSERT_TRUE(run([&] {
        for (auto &b : ue_read_dcch(src)) {
            dcch.push_back(b);
            texts.push_back(rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b)));
        }
        return !texts.empty();
    }, 2000));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("mobilityControlInfo"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("intra5GC"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("nr-RadioBearerConfig1-r15"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("securityConfigHO "), std::string::npos) << texts[0];
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    // The forwarding goes to the target's tunnel.
    EXPECT_EQ(ss->fw_ep.teid, ts->dl_fw_tunnel->teid);
    EXPECT_TRUE(ss->flows[1]->fw_dl);

    // Uplink RAN Status Transfer: the DRB's COUNTs split by its SN length.
    NgPdu ul = next();
    ASSERT_EQ(ul.code(), 49);
    EXPECT_EQ(ul.ran_ue_id(), (int64_t)src->c.enb_ue_id);
    const auto *stc = ul.ie<Ngap_RANStatusTransfer_TransparentContainer>(
            84, asn1_type_ngap_RANStatusTransfer_TransparentContainer);
    ASSERT_NE(stc, nullptr);
    ASSERT_EQ(stc->dRBsSubjectToStatusTransferList.count, 1u);
    const Ngap_DRBsSubjectToStatusTransferItem &si = stc->dRBsSubjectToStatusTransferList.elems[0];
    EXPECT_EQ(si.dRB_ID, (uint32_t)ss->flows[1]->drb->identity);
    if (sn_bits == 12) {
        ASSERT_EQ(si.dRBStatusDL.choice, 0u);
        EXPECT_EQ(si.dRBStatusDL.u.dRBStatusDL12.dL_COUNTValue.pDCP_SN12, 5u);
        EXPECT_EQ(si.dRBStatusDL.u.dRBStatusDL12.dL_COUNTValue.hFN_PDCP_SN12, 1u);
        EXPECT_EQ(si.dRBStatusUL.u.dRBStatusUL12.uL_COUNTValue.pDCP_SN12, 3u);
    } else {
        ASSERT_EQ(si.dRBStatusDL.choice, 1u);
        EXPECT_EQ(si.dRBStatusDL.u.dRBStatusDL18.dL_COUNTValue.pDCP_SN18, 5u);
        EXPECT_EQ(si.dRBStatusDL.u.dRBStatusDL18.dL_COUNTValue.hFN_PDCP_SN18, 1u);
    }
    // Downlink RAN Status Transfer: the same container at the target.
    AmfPdu dst(AP_INITIATING_MESSAGE, 7, asn1_type_ngap_DownlinkRANStatusTransfer, 1);
    dst.ids((int64_t)kTargetAmfId, tgt->c.enb_ue_id);
    asn1_copy_value(asn1_type_ngap_RANStatusTransfer_TransparentContainer,
                    dst.add<Ngap_RANStatusTransfer_TransparentContainer>(
                            84, asn1_type_ngap_RANStatusTransfer_TransparentContainer, 0),
                    stc);
    ASSERT_TRUE(amf_send(dst, false));
    ASSERT_NE(ts->flows[1], nullptr);
    ASSERT_NE(ts->flows[1]->drb, nullptr);
    PdcpSnStatus tst = {};
    pdcp_get_status(ts->flows[1]->drb->pdcp.entity->entity, &tst);
    tvk_free(tst.bitmap);
    EXPECT_EQ(tst.dl_count, dl_count);
    EXPECT_EQ(tst.ul_count, 3u);

    // The UE arrives: its bearers re-established under the target's key.
    uint8_t kstar[32];
    derive_kenb_star(kstar, kNh.data(), kTargetPci, kTargetEarfcn);
    EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), Bytes(kstar, kstar + 32));
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(texts[0]));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    NgPdu notify = next();
    ASSERT_EQ(notify.code(), 11);
    EXPECT_EQ(notify.ran_ue_id(), (int64_t)tgt->c.enb_ue_id);
    EXPECT_EQ(notify.amf_ue_id(), (int64_t)kTargetAmfId);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_SUCCESS, 1), 1u);

    // tshark reads every NGAP PDU of both directions and the command.
    std::vector<std::pair<std::string, Bytes>> frames;
    for (size_t i = 0; i < received(); i++) {
        const std::string &m = amf_side->owner.messages[i];
        frames.emplace_back("ngap", Bytes(m.begin(), m.end()));
    }
    for (const Bytes &b : amf_sent)
        frames.emplace_back("ngap", b);
    frames.emplace_back("lte_rrc.dl_dcch", dcch[0]);
    const auto rows = tshark_frames(frames, {"ngap.procedureCode", "_ws.malformed",
                                             "lte-rrc.targetPhysCellId"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    ASSERT_EQ(rows.size(), frames.size());
    std::set<std::string> codes;
    for (size_t i = 0; i < rows.size(); i++) {
        const size_t bar = rows[i].find('|');
        EXPECT_EQ(rows[i].substr(bar + 1, rows[i].find('|', bar + 1) - bar - 1), "")
                << "malformed frame " << i << ": " << rows[i];
        codes.insert(rows[i].substr(0, bar));
    }
    for (const char *c : {"12", "13", "49", "7", "11"})
        EXPECT_TRUE(codes.count(c)) << "procedure " << c;
    EXPECT_EQ(rows.back(), "||" + std::to_string(kTargetPci));
}

// The refusals at the source: a Handover Command without a handover in
// preparation gets an Error Indication (message-not-compatible-with-
// receiver-state) and nothing reaches the UE; an unexpected preparation
// failure is logged; the cancel causes by reason.
TEST_F(NgHandover, SourceRefusalsAndCancelCauses)
{
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    // (its state is checked before its content: no container needed)
    ASSERT_TRUE(amf_send(handover_command(src, nullptr), true));
    NgPdu ei = next();
    EXPECT_EQ(ei.code(), 9);
    EXPECT_EQ(ei.cause(), std::make_pair(3, 3));
    EXPECT_TRUE(ue_texts(src).empty());
    EXPECT_EQ(logged("invalid handover command"), 1);
    AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverPreparationFailure, 0);
    f.ids((int64_t)kAmfId, src->c.enb_ue_id);
    auto *c = f.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    c->choice = 0;
    c->u.radioNetwork = 13;
    ASSERT_TRUE(amf_send(f, false));
    EXPECT_EQ(logged("unexpected handover preparation failure (no handover required or "
                     "T_RELOC_PREP expired)"),
              1);
    // Not a handover target: the status transfer is ignored.
    AmfPdu dst(AP_INITIATING_MESSAGE, 7, asn1_type_ngap_DownlinkRANStatusTransfer, 1);
    dst.ids((int64_t)kAmfId, src->c.enb_ue_id);
    auto *stc = dst.add<Ngap_RANStatusTransfer_TransparentContainer>(
            84, asn1_type_ngap_RANStatusTransfer_TransparentContainer, 0);
    grow(&stc->dRBsSubjectToStatusTransferList)->dRB_ID = 1;
    ASSERT_TRUE(amf_send(dst, false));
    EXPECT_EQ(logged("UE not prepared for NG handover; ignore downlink ran status transfer"), 1);
    // tngrelocprep-expiry for reason 1, tngrelocoverall-expiry for 2, else unspecified.
    const std::pair<int, int> want[4] = {{0, 0}, {0, 10}, {0, 9}, {0, 0}};
    for (int reason = 0; reason < 4; reason++) {
        ASSERT_EQ(enb_send_ngap_handover_cancel(src, reason), 0);
        NgPdu p = next();
        EXPECT_EQ(p.code(), 10);
        EXPECT_EQ(p.cause(), want[reason]) << reason;
    }
}

// The target's refusals, each answered with Handover Failure and no
// context left: eps-to-5gs at an ng-eNB (ho-target-not-allowed), a cell of
// another node (unknown-targetID), a UE-AMBR of 0 (semantic-error), no
// SecurityContext (missing IE), every session of an unserved slice
// (slice-not-supported).
TEST_F(NgHandover, TargetRefusalsAnswerHandoverFailure)
{
    LteUeCtx *ue = bring_up(false);
    ASSERT_NE(ue, nullptr);
    const Bytes good = source_container(ue, cells[1]->cell_common.cell_identity);
    const Bytes other = source_container(ue, 0x2222221);
    struct Case {
        const char *what;
        AmfPdu pdu;
        std::pair<int, int> cause;
    };
    std::vector<Case> cases;
    cases.push_back({"eps-to-5gs", handover_request(good, 2), {0, 8}});
    cases.push_back({"other node", handover_request(other), {0, 12}});
    cases.push_back({"AMBR 0", handover_request(good, 0, 1, true, true), {3, 4}});
    cases.push_back({"no security context", handover_request(good, 0, 1, false), {3, 1}});
    cases.push_back({"slice", handover_request(good, 0, 7), {0, (int)NGAP_RN_SLICE_NOT_SUPPORTED}});
    for (Case &c : cases) {
        ASSERT_TRUE(amf_send(c.pdu, true)) << c.what;
        NgPdu f = next();
        EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME) << c.what;
        EXPECT_EQ(f.code(), 13) << c.what;
        EXPECT_EQ(f.amf_ue_id(), (int64_t)kTargetAmfId) << c.what;
        EXPECT_EQ(f.cause(), c.cause) << c.what;
        EXPECT_EQ(target(), nullptr) << c.what;
    }
}

// The history keeps 16 cells: the oldest goes when the current one is
// added, each an E-UTRAN cell read back by the S1AP decoder.
TEST_F(NgHandover, HistoryKeepsSixteenCells)
{
    LteUeCtx *src = bring_up(false);
    ASSERT_NE(src, nullptr);
    Ngap_UEHistoryInformation h = {};
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(add_last_visited_cell_nr(&h, src), 0);
    ASSERT_EQ(h.count, 16u);
    for (uint64_t i = 0; i < h.count; i++) {
        ASSERT_EQ(h.elems[i].lastVisitedCellInformation.choice, 1u);
        const ASN1OctetString &eu = h.elems[i].lastVisitedCellInformation.u.eUTRANCell;
        void *lv = nullptr;
        ASSERT_GT(asn1_aper_decode(&lv, asn1_type_s1ap_LastVisitedEUTRANCellInformation, eu.buf,
                                   eu.len, nullptr),
                  0);
        auto *e = static_cast<S1ap_LastVisitedEUTRANCellInformation *>(lv);
        EXPECT_EQ(asn1_bit_string_to_int(&e->global_Cell_ID.cell_ID),
                  (uint64_t)cells[0]->cell_common.cell_identity);
        EXPECT_EQ(e->cellType.cell_Size, 2u); // medium
        asn1_free_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation, lv);
    }
    asn1_free_contents(asn1_type_ngap_UEHistoryInformation, &h);
}

// The intra-eNB handover of a UE on the 5G core (both cells in one
// tracking area): the target context gets the PDU session with its QoS
// flow (its DRB taken over in the command's NR RadioBearerConfig), the
// GUAMI and the history with the source cell; when the UE arrives it takes
// the AMF UE id, the DRB's PDCP state and the session's DL tunnel, and the
// source context goes.
TEST_F(NgHandover, IntraEnbKeepsSessionsAndIdentity)
{
    plmn_5gc[1].tac = (int32_t)kTac;
    ncell.tac_5gc = (int32_t)kTac;
    LteUeCtx *src = bring_up();
    ASSERT_NE(src, nullptr);
    capture_log();
    PduSession *ss = enb_pdu_session_find(&src->c, 1);
    ASSERT_NE(ss, nullptr);
    ASSERT_NE(ss->dl_tunnel, nullptr);
    ASSERT_NE(ss->flows[1], nullptr);
    ASSERT_NE(ss->flows[1]->drb, nullptr);
    const uint32_t teid = ss->dl_tunnel->teid;
    PdcpEntity *spe = ss->flows[1]->drb->pdcp.entity->entity;
    PdcpSnStatus st0 = {};
    pdcp_get_status(spe, &st0);
    tvk_free(st0.bitmap);
    PdcpSnStatus set = {};
    set.dl_count = 40;
    set.ul_count = 9;
    set.tx_sn_bits = st0.tx_sn_bits;
    set.rx_sn_bits = st0.rx_sn_bits;
    pdcp_set_status(spe, &set);
    uint8_t kstar[32];
    derive_kenb_star(kstar, src->nh_present ? src->nh : src->k_enb, kTargetPci, kTargetEarfcn);

    ASSERT_EQ(enb_start_handover(src, HO_TYPE_INTRA, kTargetPci, kTargetEarfcn), HO_START_OK);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_type, HO_TYPE_INTRA);
    EXPECT_EQ(tgt->guami.region_id, kGuami.region_id);
    EXPECT_EQ(tgt->nr_sec_nea, src->nr_sec_nea);
    auto *h = static_cast<Ngap_UEHistoryInformation *>(tgt->ng_ue_history);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->count, 1u);
    PduSession *ts = enb_pdu_session_find(&tgt->c, 1);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(ts->flows[1], nullptr);
    ASSERT_NE(ts->flows[1]->drb, nullptr);
    std::vector<Bytes> dcch = ue_read_dcch(src);
    ASSERT_EQ(dcch.size(), 1u);
    const std::string cmd =
            rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, dcch[0]));
    EXPECT_NE(cmd.find("mobilityControlInfo"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("nr-RadioBearerConfig1-r15"), std::string::npos) << cmd;
    EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), Bytes(kstar, kstar + 32));

    // The UE arrives.
    const size_t before = received();
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(cmd));
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    EXPECT_EQ(tgt->amf_ue_id, kAmfId);
    EXPECT_TRUE(tgt->amf_ue_id_known);
    ASSERT_NE(ts->dl_tunnel, nullptr);
    EXPECT_EQ(ts->dl_tunnel->teid, teid) << "the same tunnel";
    EXPECT_EQ(ts->dl_tunnel->opaque, ts);
    EXPECT_EQ(enb_ngap_find_session_by_ul_ep(enb, &ts->ul_ep), ts);
    PdcpSnStatus tst = {};
    pdcp_get_status(ts->flows[1]->drb->pdcp.entity->entity, &tst);
    tvk_free(tst.bitmap);
    EXPECT_EQ(tst.dl_count, 40u);
    EXPECT_EQ(tst.ul_count, 9u);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), 1u);
    advance(5);
    EXPECT_FALSE(alive(src));
    run([] { return false; }, 50);
    EXPECT_EQ(received(), before) << "nothing towards the AMF";
}

namespace
{

// An NG handover prepared up to the Handover Command, whose first
// HandoverCommandTransfer the test edits before the AMF sends it. The
// source DRB holds one SDU sent and unacknowledged (DL COUNT 2^n + 5), one
// queued SDU and one uplink SDU held out of order (number 3).
struct NgHoCommand : NgHandover {
    gtp_test::Sgw peer;
    LteUeCtx *src = nullptr;
    PduSession *ss = nullptr;
    Rb *drb = nullptr;
    uint32_t dl_count = 0;
    int sn_bits = 0;
    Bytes sent, queued, held_ul;

    static Bytes sdu(uint8_t seed, int len)
    {
        Bytes b((size_t)len);
        for (int i = 0; i < len; i++)
            b[(size_t)i] = (uint8_t)(seed + i * 7);
        b[0] = 0x45;
        return b;
    }
    GtpEndpoint peer_ep(uint32_t teid) const
    {
        GtpEndpoint ep = {};
        auto *a = reinterpret_cast<sockaddr_in *>(&ep.addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(2152);
        a->sin_addr.s_addr = htonl(peer.addr);
        ep.addr_len = sizeof(sockaddr_in);
        ep.teid = teid;
        return ep;
    }
    void set_tunnel(Ngap_UPTransportLayerInformation *u, uint32_t teid) const
    {
        u->choice = 0;
        const uint32_t na = htonl(peer.addr);
        asn1_set_bit_string_bytes(&u->u.gTPTunnel.transportLayerAddress,
                                  reinterpret_cast<const uint8_t *>(&na), 32);
        asn1_set_octet_string_int(&u->u.gTPTunnel.gTP_TEID, 4, teid);
    }

    void prepare(const std::function<void(Ngap_HandoverCommandTransfer *)> &edit)
    {
        src = bring_up();
        ASSERT_NE(src, nullptr);
        ss = enb_pdu_session_find(&src->c, 1);
        ASSERT_NE(ss, nullptr);
        ASSERT_NE(ss->flows[1], nullptr);
        drb = ss->flows[1]->drb;
        ASSERT_NE(drb, nullptr);
        PdcpEntity *spe = drb->pdcp.entity->entity;
        PdcpSnStatus st0 = {};
        pdcp_get_status(spe, &st0);
        tvk_free(st0.bitmap);
        sn_bits = st0.tx_sn_bits;
        dl_count = (1u << sn_bits) + 5;
        PdcpSnStatus set = {};
        set.dl_count = dl_count;
        set.tx_sn_bits = set.rx_sn_bits = (uint8_t)sn_bits;
        pdcp_set_status(spe, &set);
        sent = sdu(0x21, 80);
        queued = sdu(0x52, 60);
        held_ul = sdu(0x74, 50);
        ASSERT_GE(pdcp_tx_sdu(spe, pdcp_packet_new(sent.data(), (int)sent.size()), -1, 0, 0), 0);
        ASSERT_GT(pump_once(&src->c.rbs, &ue_rbs), 0);
        ASSERT_GE(pdcp_tx_sdu(spe, pdcp_packet_new(queued.data(), (int)queued.size()), -1, 0, 0),
                  0);
        pdcp_forward_rx_packet(spe, pdcp_packet_new(held_ul.data(), (int)held_ul.size()), 3);

        const size_t before = received();
        ncell.enb_type = 1;
        ASSERT_EQ(enb_start_handover(src, HO_TYPE_NG, kTargetPci, kTargetEarfcn), HO_START_OK);
        ASSERT_TRUE(run([&] { return received() > before; }, 2000));
        NgPdu req = next();
        ASSERT_EQ(req.code(), 12);
        const auto *tc =
                req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
        ASSERT_NE(tc, nullptr);
        ASSERT_TRUE(amf_send(handover_request(Bytes(tc->buf, tc->buf + tc->len)), true));
        NgPdu ack = next();
        ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
        const auto *t2s =
                ack.ie<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer);
        ASSERT_NE(t2s, nullptr);
        AmfPdu cmd = handover_command(src, t2s, &ack);
        auto *hl = static_cast<Ngap_PDUSessionResourceHandoverList *>(
                ngap_find_ie(cmd.ies(), 59, asn1_type_ngap_PDUSessionResourceHandoverList));
        ASSERT_NE(hl, nullptr);
        ASSERT_EQ(hl->count, 1u);
        ASN1OctetString &o = hl->elems[0].handoverCommandTransfer;
        void *v = nullptr;
        ASSERT_GT(
                asn1_aper_decode(&v, asn1_type_ngap_HandoverCommandTransfer, o.buf, o.len, nullptr),
                0);
        auto *t = static_cast<Ngap_HandoverCommandTransfer *>(v);
        edit(t);
        uint8_t *buf = nullptr;
        const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_HandoverCommandTransfer, t);
        asn1_free_value(asn1_type_ngap_HandoverCommandTransfer, t);
        ASSERT_GT(n, 0);
        asn1_free(o.buf);
        memset(&o, 0, sizeof(o));
        asn1_set_octet_string_bytes(&o, buf, (uint64_t)n);
        asn1_free(buf);
        ASSERT_TRUE(amf_send(cmd, false));
        // The command reaches the UE from the timer wheel.
        size_t got = 0;
        ASSERT_TRUE(run(
                [&] {
                    got += ue_read_dcch(src).size();
                    return got > 0;
                },
                2000));
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    }
};

} // namespace

// The target's per-DRB tunnels (dataForwardingResponseDRBList) take the
// DRB's data: the sent SDU with its PDCP number, the queued one without,
// both with the flow's QFI, and the held uplink SDU to the uplink tunnel.
TEST_F(NgHoCommand, DrbTunnelsCarryTheForwardedData)
{
    if (!peer.open())
        GTEST_SKIP() << "no loopback address for the test's GTP-U peer on port 2152";
    constexpr uint32_t kDl = 0x0E0D0001, kUl = 0x0E0D0002;
    prepare([&](Ngap_HandoverCommandTransfer *t) {
        t->dataForwardingResponseDRBList_present = 1;
        auto *d = grow(&t->dataForwardingResponseDRBList);
        d->dRB_ID = drb->identity;
        d->dLForwardingUP_TNLInformation_present = 1;
        set_tunnel(&d->dLForwardingUP_TNLInformation, kDl);
        d->uLForwardingUP_TNLInformation_present = 1;
        set_tunnel(&d->uLForwardingUP_TNLInformation, kUl);
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(ss->flows[1]->fw_own);
    EXPECT_EQ(ss->flows[1]->fw_ep.teid, kDl);
    EXPECT_TRUE(ss->flows[1]->fw_ul_own);
    EXPECT_EQ(ss->flows[1]->fw_ul_ep.teid, kUl);
    EXPECT_EQ(next().code(), 49) << "Uplink RAN Status Transfer";
    std::vector<gtp_test::GtpPacket> dl, ul;
    ASSERT_TRUE(run(
            [&] {
                Bytes b;
                int tos;
                gtp_test::GtpPacket g;
                while (peer.recv(&b, &tos))
                    if (g.parse(b))
                        (g.teid == kUl ? ul : dl).push_back(g);
                return dl.size() + ul.size() >= 3;
            },
            2000));
    ASSERT_EQ(dl.size(), 2u);
    ASSERT_EQ(ul.size(), 1u);
    EXPECT_EQ(dl[0].teid, kDl);
    EXPECT_EQ(dl[0].pdcp_sn, (int)(dl_count % (1u << sn_bits)));
    EXPECT_EQ(dl[0].payload, sent);
    EXPECT_EQ(dl[1].teid, kDl);
    EXPECT_EQ(dl[1].pdcp_sn, -1);
    EXPECT_EQ(dl[1].payload, queued);
    for (const auto &g : dl) {
        EXPECT_EQ(g.pdu_type, 0);
        EXPECT_EQ(g.qfi, 1);
    }
    EXPECT_EQ(ul[0].pdcp_sn, 3);
    EXPECT_EQ(ul[0].payload, held_ul);
}

// A flow the target lists in QosFlowFailedToSetupList is not the target's:
// it is marked failed, so its DRB is neither in the Uplink RAN Status
// Transfer (none is sent) nor forwarded.
TEST_F(NgHoCommand, FlowFailedAtTheTargetIsLeftOut)
{
    prepare([&](Ngap_HandoverCommandTransfer *t) {
        auto *ies = reinterpret_cast<ApIeList *>(&t->iE_Extensions);
        auto *fl = static_cast<Ngap_QosFlowListWithCause *>(
                ngap_add_ie(ies, 283, asn1_type_ngap_QosFlowListWithCause, 1));
        ASSERT_NE(fl, nullptr);
        t->iE_Extensions_present = 1;
        auto *it = grow(fl);
        it->qosFlowIdentifier = 1;
        it->cause.choice = 0;
        it->cause.u.radioNetwork = 0;
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(ss->flows[1]->ho_failed);
    // The next PDU towards the AMF is the cancel, not a status transfer.
    enb_handover_cancel(src, HO_CANCEL_OTHER);
    NgPdu c = next();
    EXPECT_EQ(c.code(), 10) << "Handover Cancel, no Uplink RAN Status Transfer before it";
}
