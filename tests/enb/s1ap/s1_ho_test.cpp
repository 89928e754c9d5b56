// S1 handover of the RRC-level test UE from cell 0 to cell 1 of the same
// base station, whose TACs differ, with the test MME relaying both roles:
// Handover Required becomes Handover Request, its acknowledge the Handover
// Command, the eNB Status Transfer the MME Status Transfer; the test also
// plays the S-GW, which receives the forwarded G-PDUs (indirect forwarding)
// and hands them to the target's forwarding tunnel. The UE re-keys itself
// from the next hop with K_eNB* computed by python's hmac (TS 33.401 A.5),
// completes in the target cell, every downlink SDU arrives once and in
// order, Handover Notify reaches the MME and the UE Context Release Command
// ends the source. tshark reads every S1AP PDU with its nested containers
// and the forwarded G-PDUs with their PDCP PDU numbers. Also: the command
// after T_RELOC_PREP, the preparation failure, the refused requests.
#include "enb/s1ap/s1_ho.h"

#include "../lte_rrc/rrc_ho_cells.h"
#include "attach_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/crypto_kdf.h"

#include <cstring>
#include <string>
#include <vector>

using namespace attach_test;
using namespace ho_test;

namespace
{

// S1AP procedure codes and IE identities (TS 36.413 9.3.6, 9.3.7).
constexpr int kHandoverPreparation = 0, kHandoverResourceAllocation = 1, kHandoverNotification = 2,
              kHandoverCancel = 4, kErrorIndication = 15, kEnbStatusTransfer = 24,
              kMmeStatusTransfer = 25;
constexpr int kIeHandoverType = 1, kIeCause = 2, kIeTargetId = 4, kIeFwdList = 12, kIeFwdItem = 14,
              kIeAdmittedList = 18, kIeAdmittedItem = 20, kIeHoReqItem = 27,
              kIeSecurityContext = 40, kIeHoReqList = 53, kIeStatusContainer = 90,
              kIeSourceToTarget = 104, kIeTargetToSource = 123;

// The source and target associations have different MME identities, so an answer sent on the wrong
// association is noticed by its identity.
constexpr uint32_t kMmeId = 0x2345, kTargetMmeId = 0x3456;
constexpr int kTargetPci = 2, kTargetEarfcn = 3100;
// The S-GW's TEIDs: the target's S1-U and the forwarding it relays.
constexpr uint32_t kSgwTeidTarget = 0x0A0B0C0F, kFwDlTeid = 0x0F0F0001, kFwUlTeid = 0x0F0F0002;
// The MME's next hop for the target (32 arbitrary bytes) and its NCC.
const Bytes kNh = {0x61, 0x7a, 0x03, 0x9e, 0x11, 0x42, 0xd8, 0x05, 0x7c, 0x33, 0x90,
                   0x48, 0xaf, 0x5e, 0x01, 0x22, 0x9b, 0x6d, 0xe4, 0x70, 0x15, 0x2a,
                   0xc3, 0x87, 0x4f, 0xb2, 0x19, 0x66, 0x0d, 0xfa, 0x38, 0x5c};
// The UE's command text is later checked for this same value.
constexpr int kNcc = 2;

using gtp_test::GtpPacket;

// Fixture with two active LTE cells of one base station, a test MME and a test S-GW. It links cell
// 1 as a handover neighbour of cell 0 and builds the MME's messages. Frames that pass through
// next_kept() and send_kept() gather in capture in the order of the exchange; tshark later returns
// one row per frame at the same index.
struct S1Handover : Attach {
    // Zero-initialised so that link.next is null until SetUp() links it; TearDown() uses that to
    // tell whether there is anything to unlink.
    LteNcell ncell{};
    CellSibs sibs[2];
    std::vector<std::pair<std::string, Bytes>> capture; ///< frames for tshark

    void SetUp() override
    {
        Attach::SetUp();
        // The base set-up may skip or fail, and a return inside it does not stop this method, so
        // the state has to be asked before cells are touched.
        if (IsSkipped() || HasFatalFailure())
            return;
        handover_timers_default(&enb->ho_timers);
        const int dl[2] = {3350, kTargetEarfcn};
        for (int i = 0; i < 2; i++) {
            // The cells get different downlink carriers, 3350 and 3100, so this is an
            // inter-frequency handover and the target EARFCN in the key derivation differs from
            // the source's.
            band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
        }
        // Cell 1 is in another tracking area: no intra-eNB path.
        cells[1]->cell_common.tac = (uint16_t)(cells[0]->cell_common.tac + 1);
        ncell.type = NCELL_TYPE_EUTRA;
        ncell.n_id_cell = kTargetPci;
        ncell.dl_earfcn = kTargetEarfcn;
        memset(ncell.plmn, 0xff, 3);
        memset(ncell.tac_plmn, 0xff, 3);
        ncell.tac = cells[1]->cell_common.tac;
        ncell.tac_5gc = -1;
        ncell.csg_id = -1;
        ncell.enb_type = 1; // macro
        // The neighbour entry repeats cell 1's real identity and tracking area. The Handover
        // Required is built from them, and the target part of the same base station later has to
        // recognise the cell by that identity.
        ncell.cell_id = cells[1]->cell_common.cell_identity;
        ncell.handover_target = 1;
        list_add_tail(&ncell.link, &cells[0]->cell_common.ncell_list);
    }

    void TearDown() override
    {
        // The order matters: the neighbour is a member of this fixture and leaves the cell's list
        // first, then the UEs are freed while the cells still have their system information, and
        // the base fixture goes last. loop is checked because a skipped set-up may not have got
        // that far.
        if (ncell.link.next)
            list_del(&ncell.link);
        if (loop)
            free_all_ues();
        for (CellSibs &c : sibs)
            c.remove();
        Attach::TearDown();
    }

    LteUeCtx *target()
    {
        CellCommon *cc = &cells[1]->cell_common;
        // Takes the first UE of cell 1, which is the handover target because these tests put no
        // other UE there. Null means that no context exists, which the refusal test relies on.
        if (list_empty(&cc->ue_list))
            return nullptr;
        return lte_ue(list_first_entry(&cc->ue_list, UECommon, link));
    }

    /// The next PDU at the MME, kept for tshark.
    Pdu next_kept()
    {
        Pdu p = next();
        // A Pdu without content, when nothing came, is returned but not recorded, so capture holds
        // real frames only.
        if (p.pdu)
            capture.emplace_back("s1ap", p.bytes);
        return p;
    }
    bool send_kept(const MmePdu &p, bool answer)
    {
        // Recorded before sending, so the request precedes its answer in capture. The answer flag
        // is passed through to mme_send(); the tests set it to true where they go on to read a PDU
        // from the base station.
        capture.emplace_back("s1ap", p.encode());
        return mme_send(p, answer);
    }

    /// Handover Request of the MME for the Required @p req (its container
    /// passed on), E-RAB 5 QCI @p qci towards the S-GW.
    MmePdu handover_request(const Pdu &req, int qci = 9)
    {
        MmePdu p(AP_INITIATING_MESSAGE, kHandoverResourceAllocation, asn1_type_s1ap_HandoverRequest,
                 0);
        // The -1 leaves out the eNB's UE identity: the target context doesn't exist yet, and its
        // identity first appears in the acknowledge.
        p.ids(kTargetMmeId, -1);
        p.enumerated(kIeHandoverType, asn1_type_s1ap_HandoverType, 0, 0); // intralte
        auto *cause = p.add<S1ap_Cause>(kIeCause, asn1_type_s1ap_Cause, 1);
        cause->choice = 0;
        cause->u.radioNetwork = 16; // handover-desirable-for-radio-reason
        auto *a =
                p.add<S1ap_UEAggregateMaximumBitrate>(66, asn1_type_s1ap_UEAggregateMaximumBitrate);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEaggregateMaximumBitRateUL, 50000000);
        auto *l = p.add<ApIeList>(kIeHoReqList, asn1_type_s1ap_E_RABToBeSetupListHOReq);
        auto *it = static_cast<S1ap_E_RABToBeSetupItemHOReq *>(
                s1ap_add_ie(l, kIeHoReqItem, asn1_type_s1ap_E_RABToBeSetupItemHOReq, 0));
        it->e_RAB_ID = 5;
        it->e_RABlevelQosParameters.qCI = qci;
        it->e_RABlevelQosParameters.allocationRetentionPriority.priorityLevel = 9;
        // The S-GW's uplink endpoint for the target has its own TEID, so uplink data sent after
        // the handover can be told from data on the source's path.
        set_sgw(&it->transportLayerAddress, &it->gTP_TEID, kSgwTeidTarget);
        const auto *s2t = req.ie<ASN1OctetString>(
                kIeSourceToTarget, asn1_type_s1ap_Source_ToTarget_TransparentContainer);
        // The container is copied octet for octet, as an MME does without looking inside. If the
        // Required had none, the request goes out without one.
        if (s2t)
            asn1_set_octet_string_bytes(
                    p.add<ASN1OctetString>(kIeSourceToTarget,
                                           asn1_type_s1ap_Source_ToTarget_TransparentContainer),
                    s2t->buf, s2t->len);
        auto *s = p.add<S1ap_UESecurityCapabilities>(107, asn1_type_s1ap_UESecurityCapabilities);
        // Bitmaps with the first algorithm in the top bit: 0xE0 sets the first three ciphering
        // algorithms and 0xC0 the first two integrity algorithms. Algorithm 2, which the UE side
        // switches to after the handover, is in both.
        const uint8_t eea[2] = {0xE0, 0x00}, eia[2] = {0xC0, 0x00};
        asn1_set_bit_string_bytes(&s->encryptionAlgorithms, eea, 16);
        asn1_set_bit_string_bytes(&s->integrityProtectionAlgorithms, eia, 16);
        auto *sc = p.add<S1ap_SecurityContext>(kIeSecurityContext, asn1_type_s1ap_SecurityContext);
        sc->nextHopChainingCount = kNcc;
        // The length is in bits: 256 bits are the 32 octets of kNh.
        asn1_set_bit_string_bytes(&sc->nextHopParameter, kNh.data(), 256);
        return p;
    }

    /// Handover Command of the MME to the source with the target's
    /// container, forwarding through the S-GW.
    MmePdu handover_command(LteUeCtx *src, const ASN1OctetString *t2s, uint32_t type = 0)
    {
        // The default type 0 is an LTE handover; the NR test passes 5. A null t2s leaves the
        // container out, which the tests use where the command is expected to be refused.
        MmePdu p(AP_SUCCESSFUL_OUTCOME, kHandoverPreparation, asn1_type_s1ap_HandoverCommand, 0);
        p.ids(kMmeId, src->c.enb_ue_id);
        p.enumerated(kIeHandoverType, asn1_type_s1ap_HandoverType, type, 0);
        auto *fl = p.add<ApIeList>(kIeFwdList, asn1_type_s1ap_E_RABSubjecttoDataForwardingList, 1);
        auto *f = static_cast<S1ap_E_RABDataForwardingItem *>(
                s1ap_add_ie(fl, kIeFwdItem, asn1_type_s1ap_E_RABDataForwardingItem, 1));
        f->e_RAB_ID = 5;
        // Both directions are offered with different TEIDs, so the S-GW can tell from the TEID
        // alone which direction a forwarded packet belongs to.
        f->dL_transportLayerAddress_present = f->dL_gTP_TEID_present = 1;
        set_sgw(&f->dL_transportLayerAddress, &f->dL_gTP_TEID, kFwDlTeid);
        f->uL_TransportLayerAddress_present = f->uL_GTP_TEID_present = 1;
        set_sgw(&f->uL_TransportLayerAddress, &f->uL_GTP_TEID, kFwUlTeid);
        if (t2s)
            asn1_set_octet_string_bytes(
                    p.add<ASN1OctetString>(kIeTargetToSource,
                                           asn1_type_s1ap_Target_ToSource_TransparentContainer),
                    t2s->buf, t2s->len);
        return p;
    }

    /// Every datagram at the S-GW within @p ms.
    std::vector<GtpPacket> sgw_drain(LteUeCtx *ue, int ms = 200)
    {
        std::vector<GtpPacket> out;
        const int64_t end = sctp_test::now_ms() + ms;
        // The predicate drains the socket on each pass but turns true only at the deadline, so the
        // call takes the full time even after packets came. That is what lets a test conclude that
        // nothing more was forwarded. Datagrams that don't parse as GTP are dropped.
        run_radio(ue, [&] {
            Bytes d;
            int tos;
            while (sgw.recv(&d, &tos)) {
                GtpPacket g;
                if (g.parse(d))
                    out.push_back(g);
            }
            return sctp_test::now_ms() >= end;
        });
        return out;
    }

    /// Started towards cell 1: the Required read at the MME.
    Pdu start(LteUeCtx *src)
    {
        // HO_TYPE_AUTO leaves the choice of path to the base station; the differing tracking areas
        // are what lead it to S1 here. The returned PDU is the Handover Required whose container
        // handover_request() passes on.
        EXPECT_EQ(enb_start_handover(src, HO_TYPE_AUTO, kTargetPci, kTargetEarfcn), 0);
        return next_kept();
    }

    /// The handover to the other cell end to end, with @p sn_bits PDCP SNs
    /// on the DRB of both ends.
    void to_itself(int sn_bits);
};

std::vector<std::string>
split(const std::string &s)
{
    // Starts with one empty field, so the number of fields is always the number of bars plus one:
    // "18||" gives three fields, the last two empty. Trailing empty columns have to survive
    // because the tests check the field count.
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == '|')
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

const ASN1OctetString *
t2s_of(const Pdu &p)
{
    return p.ie<ASN1OctetString>(kIeTargetToSource,
                                 asn1_type_s1ap_Target_ToSource_TransparentContainer);
}

} // namespace

void
S1Handover::to_itself(int sn_bits)
{
    // Runs preparation, status transfer, forwarding, arrival and release in the order in which a
    // real handover has them. Downlink SDUs are marked 0x10 to 0x40 by the stage in which they are
    // sent, so the final list at the UE shows losses, duplicates and reordering. It needs a fresh
    // fixture: the expected COUNTs and counters start at zero.
    SCOPED_TRACE(std::to_string(sn_bits) + "-bit PDCP SN");
    // The two flags select 15 or 18 bits and both stay zero for 12. They have to be set before the
    // UE attaches, since the DRB is built from this template.
    tmpl[0].pdcp_sn_size_v1130 = sn_bits == 15;
    tmpl[0].pdcp_sn_size_v1310 = sn_bits == 18;
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid, sn_bits != 12);
    ASSERT_NE(src, nullptr);
    const int src_id = src->c.enb_ue_id;
    // The first SDU reaches the UE in the source cell, acknowledged.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x10, 200)));
    ASSERT_TRUE(run_radio(src, [&] { return ue_drb_up.sdus.size() >= 1; }));
    // Extra rounds let the UE's RLC acknowledgement get back, so the first SDU is settled and not
    // among those waiting for a retransmission.
    pump(src, 20);

    // ---- Handover Required ----
    Pdu req = start(src);
    ASSERT_EQ(req.kind(), AP_INITIATING_MESSAGE);
    ASSERT_EQ(req.code(), kHandoverPreparation);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    EXPECT_EQ(src->ho_type, HO_TYPE_S1);
    EXPECT_TRUE(lte_timer_is_active(&src->ho_timer)) << "T_RELOC_PREP";
    EXPECT_EQ(req.mme_ue_id(), (int64_t)kMmeId);
    const auto *tid = req.ie<S1ap_TargetID>(kIeTargetId, asn1_type_s1ap_TargetID);
    ASSERT_NE(tid, nullptr);
    ASSERT_EQ(tid->choice, 0u);
    const S1ap_ENB_ID &eid = tid->u.targeteNB_ID.global_ENB_ID.eNB_ID;
    ASSERT_EQ(eid.choice, 0u); // macro: the top 20 bits of the cell identity
    EXPECT_EQ(eid.u.macroENB_ID.len, 20u);
    // The 28-bit cell identity has the 20-bit macro eNB identity on top and 8 bits for the cell,
    // hence the shift by 8.
    EXPECT_EQ(asn1_bit_string_to_int(&eid.u.macroENB_ID),
              (uint64_t)(cells[1]->cell_common.cell_identity >> 8));
    EXPECT_EQ(get_octet_string(&tid->u.targeteNB_ID.selected_TAI.tAC), cells[1]->cell_common.tac);
    // The container: the UE's HandoverPreparationInformation, the target
    // cell and the history with the source cell first.
    const auto *s2t = req.ie<ASN1OctetString>(kIeSourceToTarget,
                                              asn1_type_s1ap_Source_ToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    // The container is an octet string with its own encoding inside, so it is decoded on its own,
    // and the RRC container within it once more with unaligned PER.
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                               s2t->buf, s2t->len, nullptr),
              0);
    auto *cont = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(v);
    EXPECT_EQ(get_bit_string(&cont->targetCell_ID.cell_ID), cells[1]->cell_common.cell_identity);
    // This UE came with no earlier history, so the list holds the source cell alone.
    ASSERT_EQ(cont->uE_HistoryInformation.count, 1u);
    EXPECT_EQ(get_bit_string(
                      &cont->uE_HistoryInformation.elems[0].u.e_UTRAN_Cell.global_Cell_ID.cell_ID),
              cells[0]->cell_common.cell_identity);
    void *hv = nullptr;
    EXPECT_GE(asn1_uper_decode(&hv, asn1_type_lte_rrc_HandoverPreparationInformation,
                               cont->rRC_Container.buf, cont->rRC_Container.len, nullptr),
              0);
    if (hv)
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hv);
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, cont);

    // ---- Handover Request: the target waits in cell 1 ----
    ASSERT_TRUE(send_kept(handover_request(req), true));
    Pdu ack = next_kept();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    ASSERT_EQ(ack.code(), kHandoverResourceAllocation);
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    EXPECT_EQ(tgt->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(tgt->ho_type, HO_TYPE_S1);
    // The acknowledge gives the target context its own pair of identities; later messages to the
    // target use kTargetMmeId and those to the source use kMmeId.
    EXPECT_EQ(ack.enb_ue_id(), (int64_t)tgt->c.enb_ue_id);
    EXPECT_EQ(ack.mme_ue_id(), (int64_t)kTargetMmeId);
    // Its key: K_eNB* from the MME's next hop, target PCI and EARFCN.
    if (rrc_test::have_python()) {
        // The derivation inputs are the function code 0x13, the PCI as 00 02 and the EARFCN 3100 =
        // 0x0C1C as 0C 1C. Python computes the key independently, so an error in the base
        // station's own derivation can't confirm itself.
        const Bytes k = rrc_test::py_kdf(kNh, 0x13,
                                         {{0x00, (uint8_t)kTargetPci},
                                          {(uint8_t)(kTargetEarfcn >> 8), (uint8_t)kTargetEarfcn}});
        ASSERT_EQ(k.size(), 32u);
        EXPECT_EQ(Bytes(tgt->k_enb, tgt->k_enb + 32), k);
    }
    uint8_t kstar[32];
    // The UE side gets its key from this variable later on. The key in the target context is not
    // copied, so the Handover Confirm is accepted only if both sides derive the same value.
    derive_kenb_star(kstar, kNh.data(), kTargetPci, kTargetEarfcn);
    // The admitted E-RAB with its S1-U and both forwarding tunnels.
    const auto *adm = ack.ie<ApIeList>(kIeAdmittedList, asn1_type_s1ap_E_RABAdmittedList);
    ASSERT_NE(adm, nullptr);
    ASSERT_EQ(adm->count, 1u);
    const auto *ai = static_cast<const S1ap_E_RABAdmittedItem *>(
            s1ap_get_ie_at(adm, kIeAdmittedItem, asn1_type_s1ap_E_RABAdmittedItem, 0));
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->e_RAB_ID, 5);
    ASSERT_TRUE(ai->dL_gTP_TEID_present && ai->uL_GTP_TEID_present);
    // Three separate endpoints matter from here on: the target's normal S1-U tunnel, used after
    // the switch, its downlink forwarding tunnel, to which the test relays, and the uplink
    // forwarding tunnel.
    const uint32_t tgt_s1u = get_octet_string(&ai->gTP_TEID);
    const uint32_t tgt_fw_dl = get_octet_string(&ai->dL_gTP_TEID);
    Erab *te = ue_find_erab_by_id(&tgt->c, 5);
    ASSERT_NE(te, nullptr);
    ASSERT_NE(te->tunnel[1], nullptr);
    // Ties the TEID announced in the acknowledge to the tunnel really opened, which sits in slot 1
    // of the E-RAB's tunnels.
    EXPECT_EQ(static_cast<GtpuTunnel *>(te->tunnel[1])->teid, tgt_fw_dl);
    ASSERT_NE(t2s_of(ack), nullptr);

    // ---- An SDU the source sent and the UE did not acknowledge yet ----
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    PdcpEntity *spdcp = se->drb->pdcp.entity->entity;
    {
        // Both ends number the DRB's PDUs with the same SN length.
        PdcpSnStatus st = {};
        // pdcp_get_status() returns an allocated bitmap, so it is freed after each query and the
        // structure is cleared before the next one.
        pdcp_get_status(spdcp, &st);
        EXPECT_EQ(st.tx_sn_bits, sn_bits);
        EXPECT_EQ(st.rx_sn_bits, sn_bits);
        tvk_free(st.bitmap);
        Rb *ud = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
        ASSERT_NE(ud, nullptr);
        st = {};
        pdcp_get_status(ud->pdcp.entity->entity, &st);
        EXPECT_EQ(st.tx_sn_bits, sn_bits);
        EXPECT_EQ(st.rx_sn_bits, sn_bits);
        tvk_free(st.bitmap);
    }
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x20, 200)));
    // The G-PDU arrives over a socket, so the event loop has to run until PDCP has it; pumping
    // earlier would find nothing to send.
    ASSERT_TRUE(run([&] { return pdcp_has_data(spdcp) != 0; }));
    for (int i = 0; i < 10 && ue_drb_up.sdus.size() < 2; i++)
        pump_once(&src->c.rbs, &ue_rbs); // downlink only: no status report
    // The UE has the SDU now, but the source hasn't heard so. Its PDCP therefore still keeps COUNT
    // 1 as undelivered and has to forward it, although the target's copy will turn out to be a
    // duplicate.
    ASSERT_EQ(ue_drb_up.sdus.size(), 2u);
    // One more SDU that stays in the PDCP queue: RLC never asks for it.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x25, 200)));
    // No pumping follows, so the SDU stays without a PDCP number. It tests the second kind of
    // forwarded data, next to the SDU that was numbered but not confirmed.
    ASSERT_TRUE(run([&] {
        int32_t n = 0;
        pdcp_get_queued_bytes(spdcp, &n);
        return n > 0;
    }));

    // ---- Handover Command: status transfer, forwarding, the UE's command ----
    const Bytes command_bytes = handover_command(src, t2s_of(ack)).encode();
    ASSERT_TRUE(send_kept(handover_command(src, t2s_of(ack)), true));
    // The status transfer is the source's first message after the command, before the UE is gone,
    // because the target needs the COUNTs to go on numbering.
    Pdu est = next_kept();
    ASSERT_EQ(est.code(), kEnbStatusTransfer);
    const auto *stc = est.ie<S1ap_ENB_StatusTransfer_TransparentContainer>(
            kIeStatusContainer, asn1_type_s1ap_ENB_StatusTransfer_TransparentContainer);
    ASSERT_NE(stc, nullptr);
    const auto *sl = reinterpret_cast<const ApIeList *>(&stc->bearers_SubjectToStatusTransferList);
    ASSERT_EQ(sl->count, 1u);
    const auto *si = static_cast<const S1ap_Bearers_SubjectToStatusTransfer_Item *>(
            s1ap_get_ie_at(sl, 89, asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, 0));
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->e_RAB_ID, 5);
    // Two SDUs numbered downlink (COUNT 0 and 1), nothing uplink yet.
    EXPECT_EQ(si->dL_COUNTvalue.pDCP_SN, 2u);
    // The COUNT sent is the next one to use: SDUs 0x10 and 0x20 took 0 and 1, giving 2. The queued
    // 0x25 has no number and doesn't raise it to 3.
    EXPECT_EQ(si->dL_COUNTvalue.hFN, 0u);
    EXPECT_EQ(si->uL_COUNTvalue.pDCP_SN, 0u);
    EXPECT_EQ(si->uL_COUNTvalue.hFN, 0u);
    {
        // The longer SNs in their extension IEs, recomputed here.
        const auto *x = si->iE_Extensions_present
                                ? reinterpret_cast<const ApIeList *>(&si->iE_Extensions)
                                : nullptr;
        const auto *ul15 = static_cast<const S1ap_COUNTValueExtended *>(
                s1ap_find_ie(x, 179, asn1_type_s1ap_COUNTValueExtended));
        const auto *dl15 = static_cast<const S1ap_COUNTValueExtended *>(
                s1ap_find_ie(x, 180, asn1_type_s1ap_COUNTValueExtended));
        const auto *ul18 = static_cast<const S1ap_COUNTvaluePDCP_SNlength18 *>(
                s1ap_find_ie(x, 217, asn1_type_s1ap_COUNTvaluePDCP_SNlength18));
        const auto *dl18 = static_cast<const S1ap_COUNTvaluePDCP_SNlength18 *>(
                s1ap_find_ie(x, 218, asn1_type_s1ap_COUNTvaluePDCP_SNlength18));
        // For a 12-bit DRB neither pair may be there; otherwise just the pair of the configured
        // length, in both directions.
        EXPECT_EQ(ul15 != nullptr && dl15 != nullptr, sn_bits == 15);
        EXPECT_EQ(ul18 != nullptr && dl18 != nullptr, sn_bits == 18);
        if (dl15) {
            EXPECT_EQ(dl15->pDCP_SNExtended, 2u % 32768);
            EXPECT_EQ(dl15->hFNModified, 2u / 32768);
            EXPECT_EQ(ul15->pDCP_SNExtended, 0u);
        }
        if (dl18) {
            EXPECT_EQ(dl18->pDCP_SNlength18, 2u % 262144);
            EXPECT_EQ(dl18->hFNforPDCP_SNlength18, 2u / 262144);
            EXPECT_EQ(ul18->pDCP_SNlength18, 0u);
        }
    }
    // The same timer object may run again for the next phase, so an active timer is wrong only
    // while the phase is still the preparation.
    EXPECT_FALSE(lte_timer_is_active(&src->ho_timer) && src->ho_phase == HO_PHASE_PREPARATION);
    auto texts = ue_texts(src);
    // Exactly one message reaches the UE: the reconfiguration that the target built and that
    // travelled through both containers.
    ASSERT_EQ(texts.size(), 1u);
    const std::string cmd = texts[0];
    EXPECT_NE(cmd.find("mobilityControlInfo { targetPhysCellId 2"), std::string::npos) << cmd;
    char id[64];
    // The UE's new identity is the one the target allocated, printed as four hex digits to match
    // the 16-bit string in the decoded text.
    snprintf(id, sizeof id, "newUE-Identity '%04X'H", tgt->c.rnti);
    EXPECT_NE(cmd.find(id), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("nextHopChainingCount 2"), std::string::npos) << cmd;
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);

    // A G-PDU during execution and the S-GW's End Marker go on to the target.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x30, 200)));
    Bytes em = gpdu(teid, {});
    // Octet 1 of the GTP-U header is the message type. A G-PDU without payload, its type changed
    // from 255 to 254, is a complete End Marker.
    em[1] = 254; // End Marker
    sgw.send_to(enb->gtp_addr, em);
    std::vector<GtpPacket> fw = sgw_drain(tgt);
    std::vector<GtpPacket> dl;
    for (const GtpPacket &g : fw) {
        // The S-GW offered an uplink tunnel too, but the source has nothing for it: no uplink gap
        // was held in its PDCP.
        EXPECT_NE(g.teid, kFwUlTeid) << "no uplink SDU was held out of order";
        if (g.teid == kFwDlTeid)
            dl.push_back(g);
    }
    // The SDU the UE did not acknowledge, with its PDCP number (COUNT 1);
    // the new one without number; the End Marker last.
    ASSERT_GE(dl.size(), 3u);
    bool numbered = false, queued = false;
    // Looks at the packets before the last two, which are checked by position. Writing i + 2 <
    // size avoids the wrap-around that size - 2 would have for a short list. SDU 0x10 is tolerated
    // with its number 0, but not required.
    for (size_t i = 0; i + 2 < dl.size(); i++) {
        EXPECT_EQ(dl[i].type, 255);
        if (dl[i].payload == ip_packet(0x20, 200)) {
            EXPECT_EQ(dl[i].pdcp_sn, 1);
            numbered = true;
        }
        if (dl[i].payload == ip_packet(0x10, 200)) {
            EXPECT_EQ(dl[i].pdcp_sn, 0);
        }
        if (dl[i].payload == ip_packet(0x25, 200)) {
            EXPECT_EQ(dl[i].pdcp_sn, -1) << "never numbered: no PDCP number";
            queued = true;
        }
    }
    EXPECT_TRUE(numbered);
    EXPECT_TRUE(queued) << "the SDU still queued is forwarded too";
    // The new G-PDU has to follow the older SDUs, or the target would deliver it ahead of them. It
    // never got a PDCP number from the source.
    EXPECT_EQ(dl[dl.size() - 2].payload, ip_packet(0x30, 200));
    EXPECT_EQ(dl[dl.size() - 2].pdcp_sn, -1);
    EXPECT_EQ(dl.back().type, 254) << "the End Marker after the data";
    for (const GtpPacket &g : dl)
        capture.emplace_back("gtp", g.raw);

    // ---- MME Status Transfer, the forwarded data through the S-GW ----
    MmePdu mst(AP_INITIATING_MESSAGE, kMmeStatusTransfer, asn1_type_s1ap_MMEStatusTransfer, 1);
    mst.ids(kTargetMmeId, tgt->c.enb_ue_id);
    // Copies the source's status tree into the MME's message, so est, which owns the original, and
    // mst can each free their own.
    asn1_copy_value(
            asn1_type_s1ap_ENB_StatusTransfer_TransparentContainer,
            mst.add<S1ap_ENB_StatusTransfer_TransparentContainer>(
                    kIeStatusContainer, asn1_type_s1ap_ENB_StatusTransfer_TransparentContainer),
            stc);
    ASSERT_TRUE(send_kept(mst, false));
    Erab *tge = ue_find_erab_by_id(&tgt->c, 5);
    PdcpSnStatus tst = {};
    pdcp_get_status(tge->drb->pdcp.entity->entity, &tst);
    // The target takes over the next COUNT, 2. Without it the target would start again from 0, and
    // the UE would take its new data for old.
    EXPECT_EQ(tst.dl_count, 2u);
    EXPECT_EQ(tst.ul_count, 0u);
    tvk_free(tst.bitmap);
    for (const GtpPacket &g : dl) {
        // Plays the S-GW's relay: only the TEID in octets 4 to 7 changes, in network order, to the
        // tunnel the target opened. The PDCP number extension and the End Marker pass on as they
        // came, in the same order.
        Bytes b = g.raw;
        b[4] = (uint8_t)(tgt_fw_dl >> 24);
        b[5] = (uint8_t)(tgt_fw_dl >> 16);
        b[6] = (uint8_t)(tgt_fw_dl >> 8);
        b[7] = (uint8_t)tgt_fw_dl;
        sgw.send_to(enb->gtp_addr, b);
    }
    // The forwarded data has to be in the target before the UE arrives; it then waits in PDCP
    // until the radio bearers can carry it.
    ASSERT_TRUE(run([&] { return pdcp_has_data(tge->drb->pdcp.entity->entity) != 0; }));

    // ---- The UE arrives: Handover Notify ----
    rbs_reestablish_some(&ue_rbs, false, 0, false, 0);
    rbs_set_security(&ue_rbs, 2, 2, kstar);
    complete(tgt, transaction_id(cmd));
    // The completion ends the target's waiting state, and the Handover Notify is what tells the
    // MME to switch the path.
    EXPECT_EQ(tgt->ho_state, HO_NONE);
    Pdu notify = next_kept();
    ASSERT_EQ(notify.code(), kHandoverNotification);
    EXPECT_EQ(notify.enb_ue_id(), (int64_t)tgt->c.enb_ue_id);
    EXPECT_EQ(notify.mme_ue_id(), (int64_t)kTargetMmeId);
    const auto *cgi = notify.ie<S1ap_EUTRAN_CGI>(100, asn1_type_s1ap_EUTRAN_CGI);
    ASSERT_NE(cgi, nullptr);
    EXPECT_EQ(get_bit_string(&cgi->cell_ID), cells[1]->cell_common.cell_identity);
    EXPECT_EQ(counter(CEV_HANDOVER_TARGET_SUCCESS, 1), 1u);
    enb_set_ue_state(&tgt->c, UE_STATE_CONNECTED); // the MAC saw the UE's random access

    // ---- The source is released: successful-handover ----
    MmePdu rel(AP_INITIATING_MESSAGE, kUeContextRelease, asn1_type_s1ap_UEContextReleaseCommand, 0);
    auto *ids = rel.add<S1ap_UE_S1AP_IDs>(99, asn1_type_s1ap_UE_S1AP_IDs, 0);
    // The command names the UE by the pair of identities of the source association. With the
    // target's pair it would release the context the UE has just moved to.
    ids->choice = 0;
    ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID = kMmeId;
    ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID = (uint32_t)src_id;
    auto *rc = rel.add<S1ap_Cause>(kIeCause, asn1_type_s1ap_Cause, 1);
    rc->choice = 0;
    rc->u.radioNetwork = 2; // successful-handover
    ASSERT_TRUE(send_kept(rel, true));
    Pdu done = next_kept();
    EXPECT_EQ(done.code(), kUeContextRelease);
    EXPECT_EQ(done.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(counter(CEV_HANDOVER_SOURCE_SUCCESS, 0), 1u);
    // The context may be freed once the release completes, so src and se may be read only after
    // alive() has confirmed that it still exists.
    if (alive(src)) {
        EXPECT_EQ(se->fw_active, 0) << "forwarding cleared";
        EXPECT_EQ(src->c.state, UE_STATE_DISCONNECTED);
    }

    // ---- After: every SDU once and in order, then the switched path ----
    ASSERT_TRUE(run_radio(tgt, [&] { return ue_drb_up.sdus.size() >= 4; }));
    sgw.send_to(enb->gtp_addr, gpdu(tgt_s1u, ip_packet(0x40, 200)));
    ASSERT_TRUE(run_radio(tgt, [&] { return ue_drb_up.sdus.size() >= 5; }));
    // More rounds after the fifth SDU give a late duplicate the chance to show up; the exact count
    // that follows would then fail.
    pump(tgt, 20);
    ASSERT_EQ(ue_drb_up.sdus.size(), 5u);
    EXPECT_EQ(ue_drb_up.sdus[0], ip_packet(0x10, 200));
    EXPECT_EQ(ue_drb_up.sdus[1], ip_packet(0x20, 200));
    EXPECT_EQ(ue_drb_up.sdus[2], ip_packet(0x25, 200));
    EXPECT_EQ(ue_drb_up.sdus[3], ip_packet(0x30, 200));
    EXPECT_EQ(ue_drb_up.sdus[4], ip_packet(0x40, 200));
    // Uplink from the target reaches the S-GW on its TEID for the target.
    const Bytes ul = ip_packet(0x5A, 120);
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(ul.data(), (int)ul.size()), false, -1), 1);
    GtpPacket up;
    ASSERT_TRUE(run_radio(tgt, [&] {
        Bytes d;
        int tos;
        // Datagrams that don't parse are passed over, and the loop goes on until a valid GTP
        // packet is found or run_radio() gives up.
        return sgw.recv(&d, &tos) && up.parse(d);
    }));
    EXPECT_EQ(up.teid, kSgwTeidTarget);
    EXPECT_EQ(up.payload, ul);

    // ---- tshark reads every PDU, nested containers included ----
    const auto rows = tshark_capture(capture, {"s1ap.procedureCode", "lte-rrc.targetPhysCellId",
                                               "lte-rrc.sourcePhysCellId", "gtp.ext_hdr.pdcp_sn",
                                               "_ws.malformed", "s1ap.HandoverType",
                                               "gtp.ext_hdr.long_pdcp_sn"});
    // No rows means there is no tshark. The skip comes last, so the checks above have already run
    // and a failure among them is still reported.
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    ASSERT_EQ(rows.size(), capture.size());
    bool hpi_target = false, cmd_target = false;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i]);
        const std::vector<std::string> f = split(rows[i]);
        // One field per column asked for, even where a frame has no value: an S1AP frame leaves
        // the GTP columns empty.
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(f[4], "") << "malformed frame " << i;
        // tshark's gtp reads the PDCP PDU numbers the S-GW parsed.
        for (const GtpPacket &g : dl) {
            // Forwarded packets are matched to their row by content. A packet without PDCP number
            // expects both number columns to be empty.
            if (capture[i].first == "gtp" && capture[i].second == g.raw) {
                const std::string n = g.pdcp_sn >= 0 ? std::to_string(g.pdcp_sn) : "";
                // 18-bit SNs travel in the long PDCP PDU number extension.
                EXPECT_EQ(f[3], sn_bits == 18 ? "" : n);
                EXPECT_EQ(f[6], sn_bits == 18 ? n : "");
            }
        }
        // The source PCI 1 appears only if tshark opened the transparent container and the RRC
        // container inside it, so this also proves that both nested encodings can be read.
        if (capture[i].second == req.bytes) // the AS-Context of the source cell (PCI 1)
            hpi_target = f[0] == "0" && f[2] == "1";
        // The acknowledge carries no HandoverType for tshark to read its
        // container by; the MME's Handover Command relays the same bytes.
        if (capture[i].second == command_bytes)
            cmd_target = f[0] == "0" && f[1] == "2";
    }
    EXPECT_TRUE(hpi_target) << "Handover Required";
    EXPECT_TRUE(cmd_target) << "the HandoverCommand inside the target's container";
}

TEST_F(S1Handover, ToItselfEndToEnd)
{
    to_itself(12);
}

TEST_F(S1Handover, ToItselfWith15BitPdcpSn)
{
    to_itself(15);
}

TEST_F(S1Handover, ToItselfWith18BitPdcpSn)
{
    to_itself(18);
}

// The target eNB identity is the top of the 28-bit cell identity by the
// target's eNB type, in the ENB-ID alternative of that type; tshark's s1ap
// reads each in its own field. Each preparation ends in a Handover Cancel
// whose cause follows the reason: tS1relocprep-expiry (9),
// tS1relocoverall-expiry (8), else unspecified (0).
TEST_F(S1Handover, TargetEnbIdByEnbTypeAndCancelCause)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    // One row per eNB type: the ENB-ID alternative, its length and value, the tshark field it has
    // to fill, and the reason given to the cancel with the cause it becomes.
    struct Case {
        int enb_type;
        uint32_t choice, bits;
        uint64_t id;
        const char *field;
        int reason, cause;
    } cases[] = {
            // Cell identity 0xABCDE12, its leading 18, 20, 21 and 28 bits.
            {0, 2, 18, 0x2AF37, "s1ap.short_macroENB_ID", HO_CANCEL_RELOC_PREP, 9},
            {1, 0, 20, 0xABCDE, "s1ap.macroENB_ID", HO_CANCEL_RELOC_OVERALL, 8},
            {2, 3, 21, 0x1579BC, "s1ap.long_macroENB_ID", HO_CANCEL_OTHER, 0},
            {3, 1, 28, 0xABCDE12, "s1ap.homeENB_ID", HO_CANCEL_OTHER, 0},
    };
    std::vector<std::pair<std::string, Bytes>> frames;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enb_type);
        // The target is passed in directly, so no neighbour entry is needed and the types can be
        // tried with one cell identity. Dropping the low 10 bits of 0xABCDE12 gives 0x2AF37,
        // dropping 7 gives 0x1579BC.
        S1HoTarget t = {};
        t.cell_id = 0xABCDE12;
        t.tac = cells[1]->cell_common.tac;
        t.enb_type = (uint8_t)c.enb_type;
        t.csg_id = -1;
        ASSERT_EQ(enb_send_s1ap_handover_required(src, &t), 0);
        Pdu req = next();
        ASSERT_EQ(req.code(), kHandoverPreparation);
        frames.emplace_back("s1ap", req.bytes);
        const auto *tid = req.ie<S1ap_TargetID>(kIeTargetId, asn1_type_s1ap_TargetID);
        ASSERT_NE(tid, nullptr);
        ASSERT_EQ(tid->choice, 0u);
        const S1ap_ENB_ID &eid = tid->u.targeteNB_ID.global_ENB_ID.eNB_ID;
        ASSERT_EQ(eid.choice, c.choice);
        // Picks the union member that belongs to the alternative; the choice was asserted just
        // before, so the member read is the one that was decoded.
        const ASN1BitString &b = c.choice == 0   ? eid.u.macroENB_ID
                                 : c.choice == 1 ? eid.u.homeENB_ID
                                 : c.choice == 2 ? eid.u.short_macroENB_ID
                                                 : eid.u.long_macroENB_ID;
        EXPECT_EQ(b.len, c.bits);
        EXPECT_EQ(asn1_bit_string_to_int(&b), c.id);
        // The cancel also returns the UE to the idle handover state, which the next round needs to
        // start another preparation.
        enb_handover_cancel(src, c.reason);
        Pdu cancel = next();
        ASSERT_EQ(cancel.code(), kHandoverCancel);
        EXPECT_EQ(cancel.cause(), std::make_pair(0, c.cause));
        ASSERT_EQ(src->ho_state, HO_NONE);
    }
    const auto rows = tshark_capture(frames, {cases[0].field, cases[1].field, cases[2].field,
                                              cases[3].field, "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    ASSERT_EQ(rows.size(), frames.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const std::vector<std::string> f = split(rows[i]);
        ASSERT_EQ(f.size(), 5u) << rows[i];
        // The columns are in the order of the cases, so frame i may fill column i and no other: an
        // identity put in the wrong alternative shows up in a second column.
        for (size_t k = 0; k < 4; k++)
            EXPECT_EQ(f[k].empty(), k != i) << cases[k].field << " in " << rows[i];
        EXPECT_EQ(f[4], "") << "malformed: " << rows[i];
    }
}

TEST_F(S1Handover, CommandAfterPreparationTimerIsRefused)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    Pdu req = start(src);
    ASSERT_EQ(req.code(), kHandoverPreparation);
    // Moves time just past the expiry of the preparation timer, without any answer from the MME.
    advance(enb->ho_timers.s1_t_reloc_prep + 2);
    // T_RELOC_PREP expiry: Handover Cancel with tS1relocprep-expiry.
    Pdu cancel = next();
    ASSERT_EQ(cancel.code(), kHandoverCancel);
    // Group 0 is the radio network group, with the value noted for the expiry in the cancel test
    // above.
    EXPECT_EQ(cancel.cause(), std::make_pair(0, 9));
    EXPECT_EQ(src->ho_state, HO_NONE);
    // The late command: Error Indication, message-not-compatible-with-receiver-state.
    ASSERT_TRUE(mme_send(handover_command(src, nullptr), true));
    Pdu err = next();
    EXPECT_EQ(err.code(), kErrorIndication);
    EXPECT_EQ(err.cause(), std::make_pair(3, 3));
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_TRUE(ue_texts(src).empty()) << "nothing reaches the UE";
}

TEST_F(S1Handover, PreparationFailureEndsThePreparation)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    src->ims_eps_fallback = 2; // came by IMS voice EPS fallback
    Pdu req = start(src);
    ASSERT_EQ(req.code(), kHandoverPreparation);
    const auto *s2t = req.ie<ASN1OctetString>(kIeSourceToTarget,
                                              asn1_type_s1ap_Source_ToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                               s2t->buf, s2t->len, nullptr),
              0);
    auto *sc = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(v);
    // The extension container is optional, so its presence is checked before it is searched. The
    // fallback mark set on the UE has to turn up here for the target to know it.
    const auto *ims = sc->iE_Extensions_present
                              ? static_cast<const uint32_t *>(s1ap_find_ie(
                                        reinterpret_cast<const ApIeList *>(&sc->iE_Extensions), 296,
                                        asn1_type_s1ap_IMSvoiceEPSfallbackfrom5G))
                              : nullptr;
    ASSERT_NE(ims, nullptr);
    EXPECT_EQ(*ims, 0u); // true
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, sc);
    // While the handover is prepared the UE cannot be located.
    MmePdu lrc(AP_INITIATING_MESSAGE, 31, asn1_type_s1ap_LocationReportingControl, 1);
    lrc.ids(kMmeId, src->c.enb_ue_id);
    auto *rt = lrc.add<S1ap_RequestType>(98, asn1_type_s1ap_RequestType, 0);
    rt->eventType = 0; // direct
    // Sent between the Required and its answer on purpose: the refusal depends on the handover
    // state, which the failure message further down ends.
    ASSERT_TRUE(mme_send(lrc, true));
    Pdu lrfi = next();
    EXPECT_EQ(lrfi.code(), 32);
    EXPECT_EQ(lrfi.cause(), std::make_pair(0, 33)); // s1-intra-system-handover-triggered
    MmePdu f(AP_UNSUCCESSFUL_OUTCOME, kHandoverPreparation,
             asn1_type_s1ap_HandoverPreparationFailure, 0);
    f.ids(kMmeId, src->c.enb_ue_id);
    auto *c = f.add<S1ap_Cause>(kIeCause, asn1_type_s1ap_Cause, 1);
    c->choice = 0;
    c->u.radioNetwork = 12; // no-radio-resources-available-in-target-cell
    ASSERT_TRUE(mme_send(f, false));
    EXPECT_EQ(src->ho_state, HO_NONE);
    // A timer left running would later cancel a handover that is already over. Moving the time
    // past its period below checks that from outside.
    EXPECT_FALSE(lte_timer_is_active(&src->ho_timer));
    advance(enb->ho_timers.s1_t_reloc_prep + 2);
    // The predicate never becomes true, so this just lets the event loop run for 50 ms in case an
    // unwanted PDU is on its way.
    run([] { return false; }, 50);
    EXPECT_EQ(pending(), 0u) << "no answer, no cancel";
    // A new handover can start.
    EXPECT_EQ(start(src).code(), kHandoverPreparation);
}

TEST_F(S1Handover, RefusedRequestsAnswerHandoverFailure)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    Pdu req = start(src);
    ASSERT_EQ(req.code(), kHandoverPreparation);
    // Each case changes one thing in an otherwise good request, so the expected cause can be
    // traced to it. A cell_id of 0 keeps the container as the source sent it.
    struct Case {
        const char *what;
        uint32_t cell_id; // target cell of the container, 0: as sent
        int qci;
        std::pair<int, int> cause;
        bool inactive = false; // the target cell has no uplink carrier
    } cases[] = {
            {"a cell of another base station", 0x2222221, 9, {0, 11}}, // unknown-targetID
            {"every E-RAB refused", 0, 1, {0, 37}},                    // not-supported-QCI-value
            // no-radio-resources-available-in-target-cell
            {"an inactive target cell", 0, 9, {0, 12}, true},
    };
    const int32_t ul_earfcn = cells[1]->cell_common.ul_earfcn;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew in every round, so the inactive case can't carry over into another. The
        // original value was saved before the loop and is put back after it.
        cells[1]->cell_common.ul_earfcn = c.inactive ? (int32_t)ENB_NO_UL_FREQ : ul_earfcn;
        MmePdu p = handover_request(req, c.qci);
        if (c.cell_id) {
            // Looks up the container inside the message already built and edits it there: decode,
            // replace the target cell, encode again and put the new octets in place of the old.
            auto *o = static_cast<ASN1OctetString *>(
                    s1ap_find_ie(p.ies(), kIeSourceToTarget,
                                 asn1_type_s1ap_Source_ToTarget_TransparentContainer));
            ASSERT_NE(o, nullptr);
            void *v = nullptr;
            ASSERT_GT(asn1_aper_decode(&v,
                                       asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                                       o->buf, o->len, nullptr),
                      0);
            auto *ct = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(v);
            // The setters fill empty fields: the decoded contents go first.
            asn1_free(ct->targetCell_ID.cell_ID.buf);
            asn1_set_bit_string_int(&ct->targetCell_ID.cell_ID, 28, c.cell_id);
            uint8_t *out = nullptr;
            const int64_t n = asn1_aper_encode(
                    &out, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, ct);
            ASSERT_GT(n, 0);
            // As with the cell identity, the old buffer is freed before the setter stores a new
            // one, or it would be lost.
            asn1_free(o->buf);
            asn1_set_octet_string_bytes(o, out, (uint64_t)n);
            asn1_free(out);
            asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, ct);
        }
        ASSERT_TRUE(mme_send(p, true));
        Pdu f = next();
        EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(f.code(), kHandoverResourceAllocation);
        EXPECT_EQ(f.cause(), c.cause);
        EXPECT_EQ(f.mme_ue_id(), (int64_t)kTargetMmeId);
        // The refusal may come after parts of the target context were built; cell 1 has to be
        // empty again, otherwise the next round would find a stray UE.
        EXPECT_EQ(target(), nullptr) << "the half-built context is freed";
    }
    cells[1]->cell_common.ul_earfcn = ul_earfcn;
    // The same request to the active cell is admitted.
    ASSERT_TRUE(mme_send(handover_request(req), true));
    Pdu ack = next();
    EXPECT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_NE(target(), nullptr);
}

namespace
{

constexpr int kPathSwitch = 3;
constexpr int kIeSwitchedDlList = 22, kIeSwitchedDlItem = 23, kIeSourceMmeUeId = 88,
              kIeSwitchedUlList = 95, kIeSwitchedUlItem = 94;

// Records the result of a path switch. ok starts at -1, which neither success (1) nor failure (0)
// uses, so a test can also see that the callback did not run.
struct PathSwitchDone {
    LteUeCtx *ue = nullptr;
    int ok = -1;
    // Matches a plain function pointer with an opaque argument; the object given at registration
    // comes back as o and has to live as long as it is registered.
    static void cb(void *o, LteUeCtx *ue, int ok)
    {
        auto *d = static_cast<PathSwitchDone *>(o);
        d->ue = ue;
        d->ok = ok;
    }
};

} // namespace

// The E-RABs of E-RABToBeReleasedList (33) in the acknowledge are gone at
// once, and a reconfiguration (not a handover) releases their DRBs.
TEST_F(S1Handover, PathSwitchAcknowledgeReleasesTheListedBearers)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(ue, nullptr);
    ASSERT_NE(ue_find_erab_by_id(&ue->c, 5), nullptr);
    PathSwitchDone done;
    enb_s1ap_set_path_switch_done(enb, PathSwitchDone::cb, &done);
    ASSERT_EQ(enb_send_s1ap_path_switch_request(ue), 0);
    ASSERT_EQ(next().code(), kPathSwitch);
    MmePdu ack(AP_SUCCESSFUL_OUTCOME, kPathSwitch, asn1_type_s1ap_PathSwitchRequestAcknowledge, 0);
    // The MME answers with a new UE identity, 0x4567, while the eNB's identity names the context.
    ack.ids(0x4567, ue->c.enb_ue_id);
    auto *sc = ack.add<S1ap_SecurityContext>(kIeSecurityContext, asn1_type_s1ap_SecurityContext, 0);
    sc->nextHopChainingCount = 2;
    asn1_set_bit_string_bytes(&sc->nextHopParameter, kNh.data(), 256);
    // id-E-RABToBeReleasedList 33 of E-RABItem 35 (TS 36.413 9.1.5.9).
    auto *rl = ack.add<ApIeList>(33, asn1_type_s1ap_E_RABList, 1);
    auto *ri = static_cast<S1ap_E_RABItem *>(s1ap_add_ie(rl, 35, asn1_type_s1ap_E_RABItem, 1));
    ri->e_RAB_ID = 5;
    ri->cause.choice = 0; // radioNetwork: unspecified
    ASSERT_TRUE(mme_send(ack, false));
    // The callback has already run when mme_send() returns, so the result can be read without
    // waiting for another PDU.
    EXPECT_EQ(done.ok, 1);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5), nullptr) << "freed at once";
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr) << "its DRB too";
    const std::vector<std::string> texts = ue_texts(ue);
    ASSERT_EQ(texts.size(), 1u);
    // DRB 1 carried E-RAB 5. The UE learns of the release in an ordinary reconfiguration in its
    // present cell, which is why the text must not contain mobilityControlInfo.
    EXPECT_NE(texts[0].find("drb-ToReleaseList { 1 }"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("mobilityControlInfo"), std::string::npos) << texts[0];
}

TEST_F(S1Handover, PathSwitchAcknowledgeAndFailure)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(ue, nullptr);
    PathSwitchDone done;
    enb_s1ap_set_path_switch_done(enb, PathSwitchDone::cb, &done);

    // As after an X2 handover: the E-RAB's DL tunnel goes to the MME.
    ASSERT_EQ(enb_send_s1ap_path_switch_request(ue), 0);
    Pdu req = next();
    ASSERT_EQ(req.kind(), AP_INITIATING_MESSAGE);
    ASSERT_EQ(req.code(), kPathSwitch);
    EXPECT_EQ(req.enb_ue_id(), (int64_t)ue->c.enb_ue_id);
    // The accessor gives -1 when the usual MME identity IE is absent. In this message the old
    // identity has an IE of its own, read next.
    EXPECT_EQ(req.mme_ue_id(), -1) << "the MME's id travels as SourceMME-UE-S1AP-ID";
    const auto *src_id = req.ie<uint32_t>(kIeSourceMmeUeId, asn1_type_s1ap_MME_UE_S1AP_ID);
    ASSERT_NE(src_id, nullptr);
    EXPECT_EQ(*src_id, kMmeId);
    const auto *dl = req.ie<ApIeList>(kIeSwitchedDlList, asn1_type_s1ap_E_RABToBeSwitchedDLList);
    ASSERT_NE(dl, nullptr);
    ASSERT_EQ(dl->count, 1u);
    const auto *di = static_cast<const S1ap_E_RABToBeSwitchedDLItem *>(
            s1ap_get_ie_at(dl, kIeSwitchedDlItem, asn1_type_s1ap_E_RABToBeSwitchedDLItem, 0));
    ASSERT_NE(di, nullptr);
    EXPECT_EQ(di->e_RAB_ID, 5);
    // The downlink tunnel is the one opened at attach: a path switch moves the S-GW's sending side
    // to it and doesn't open another.
    EXPECT_EQ(get_octet_string(&di->gTP_TEID), teid);

    // Acknowledge: a new uplink endpoint and the next hop.
    MmePdu ack(AP_SUCCESSFUL_OUTCOME, kPathSwitch, asn1_type_s1ap_PathSwitchRequestAcknowledge, 0);
    ack.ids(0x4567, ue->c.enb_ue_id);
    auto *ul = ack.add<ApIeList>(kIeSwitchedUlList, asn1_type_s1ap_E_RABToBeSwitchedULList, 1);
    auto *ui = static_cast<S1ap_E_RABToBeSwitchedULItem *>(
            s1ap_add_ie(ul, kIeSwitchedUlItem, asn1_type_s1ap_E_RABToBeSwitchedULItem, 1));
    ui->e_RAB_ID = 5;
    set_sgw(&ui->transportLayerAddress, &ui->gTP_TEID, kSgwTeidTarget);
    auto *sc = ack.add<S1ap_SecurityContext>(kIeSecurityContext, asn1_type_s1ap_SecurityContext, 0);
    // The count 3 differs from the values used elsewhere in this file, so the stored nh_ncc can
    // only come from this acknowledge.
    sc->nextHopChainingCount = 3;
    asn1_set_bit_string_bytes(&sc->nextHopParameter, kNh.data(), 256);
    ASSERT_TRUE(mme_send(ack, false));
    EXPECT_EQ(done.ue, ue);
    EXPECT_EQ(done.ok, 1);
    // The UE's MME identity changes to the new one; the later messages of this test have to use it
    // to find the context.
    EXPECT_EQ(ue->mme_ue_id, 0x4567u);
    EXPECT_TRUE(ue->nh_present);
    EXPECT_EQ(ue->nh_ncc, 3);
    // The next hop is stored for a later handover.
    EXPECT_EQ(Bytes(ue->nh, ue->nh + 32), kNh);
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->s1u_peer.teid, kSgwTeidTarget);
    // The uplink goes to the switched endpoint.
    const Bytes upd = ip_packet(0x6B, 100);
    // The peer TEID was checked as a stored value; an SDU sent through the UE's bearer now shows
    // that the data path uses it too.
    Rb *udrb = rbs_find_rb(&ue_rbs, RB_TYPE_DRB, 1);
    ASSERT_NE(udrb, nullptr);
    ASSERT_EQ(rb_send_sdu(udrb, pdcp_packet_new(upd.data(), (int)upd.size()), false, -1), 1);
    GtpPacket up;
    ASSERT_TRUE(run_radio(ue, [&] {
        Bytes d;
        int tos;
        return sgw.recv(&d, &tos) && up.parse(d);
    }));
    EXPECT_EQ(up.teid, kSgwTeidTarget);

    // A missing SecurityContext is refused with an Error Indication.
    MmePdu bad(AP_SUCCESSFUL_OUTCOME, kPathSwitch, asn1_type_s1ap_PathSwitchRequestAcknowledge, 0);
    bad.ids(0x4567, ue->c.enb_ue_id);
    // Reset to -1 so that the result of the earlier acknowledge can't be taken for one from the
    // refused message.
    done = PathSwitchDone();
    ASSERT_TRUE(mme_send(bad, true));
    EXPECT_EQ(next().code(), kErrorIndication);
    EXPECT_EQ(done.ok, -1);

    // Failure: the X2 side is told and the UE released.
    MmePdu f(AP_UNSUCCESSFUL_OUTCOME, kPathSwitch, asn1_type_s1ap_PathSwitchRequestFailure, 0);
    f.ids(0x4567, ue->c.enb_ue_id);
    auto *c = f.add<S1ap_Cause>(kIeCause, asn1_type_s1ap_Cause, 1);
    c->choice = 0;
    c->u.radioNetwork = 0;
    // Unlike the acknowledge, the failure causes a message to the MME, so an answer is expected
    // and read below.
    ASSERT_TRUE(mme_send(f, true));
    EXPECT_EQ(done.ue, ue);
    EXPECT_EQ(done.ok, 0);
    Pdu rr = next();
    EXPECT_EQ(rr.code(), 18) << "UE Context Release Request";
    EXPECT_EQ(rr.cause(), std::make_pair(0, 6)); // ho-failure-in-target-EPC-eNB-or-target-system
    // done is a local variable, so the registration is removed before it goes out of scope.
    enb_s1ap_set_path_switch_done(enb, nullptr, nullptr);
}

TEST_F(S1Handover, NrLegGivesThePsCellInformation)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(ue, nullptr);
    // The UE's NR leg in an NR cell of this base station.
    auto *nc = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    auto *leg = static_cast<UECommon *>(tvk_mallocz(sizeof(UECommon)));
    ASSERT_TRUE(nc && leg);
    nc->cell_common.type = CELL_TYPE_NR;
    nc->nr_cell_identity = UINT64_C(0x9A5C3E107);
    leg->type = UE_TYPE_NR;
    leg->cell_common = &nc->cell_common;
    // The gNB PLMN set to the eNB's: the same octets as the E-UTRAN CGI's.
    uint8_t saved_plmn[3];
    memcpy(saved_plmn, enb->gnb_plmn, 3);
    memcpy(enb->gnb_plmn, enb->plmn, 3);
    // Checks presence first and content only if the IE is expected. A failing ASSERT here leaves
    // only this lambda, not the test.
    auto check = [&](const Pdu &p, bool present) {
        const auto *ps = p.ie<S1ap_PSCellInformation>(288, asn1_type_s1ap_PSCellInformation);
        ASSERT_EQ(ps != nullptr, present);
        if (!ps)
            return;
        const auto *cgi = p.ie<S1ap_EUTRAN_CGI>(100, asn1_type_s1ap_EUTRAN_CGI);
        ASSERT_NE(cgi, nullptr);
        ASSERT_EQ(ps->nCGI.pLMNIdentity.len, 3u);
        // The two identities come from different PLMN settings, made equal above, so their octets
        // can be compared directly.
        EXPECT_EQ(Bytes(ps->nCGI.pLMNIdentity.buf, ps->nCGI.pLMNIdentity.buf + 3),
                  Bytes(cgi->pLMNidentity.buf, cgi->pLMNidentity.buf + 3));
        EXPECT_EQ(ps->nCGI.nRCellIdentity.len, 36u);
        EXPECT_EQ(asn1_bit_string_to_int(&ps->nCGI.nRCellIdentity), UINT64_C(0x9A5C3E107));
    };
    // Attaching and detaching the leg on the same UE shows that the IE depends on mrdc_peer alone,
    // in both messages that carry it.
    for (bool with_leg : {true, false}) {
        SCOPED_TRACE(with_leg ? "with an NR leg" : "LTE only");
        ue->c.mrdc_peer = with_leg ? leg : nullptr;
        ASSERT_EQ(enb_send_s1ap_handover_notify(ue), 0);
        Pdu notify = next();
        ASSERT_EQ(notify.code(), kHandoverNotification);
        check(notify, with_leg);
        ASSERT_EQ(enb_send_s1ap_path_switch_request(ue), 0);
        Pdu ps = next();
        ASSERT_EQ(ps.code(), kPathSwitch);
        check(ps, with_leg);
    }
    // The UE must let go of the leg before it is freed, and the PLMN goes back to its old value,
    // since the fixture's clean-up still uses both the UE and the base station.
    ue->c.mrdc_peer = nullptr;
    memcpy(enb->gnb_plmn, saved_plmn, 3);
    tvk_free(leg);
    tvk_free(nc);
}

TEST_F(S1Handover, ForwardingFollowsTheTargetsTunnels)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(ue, nullptr);
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    PdcpEntity *pe = e->drb->pdcp.entity->entity;
    // One SDU sent and not acknowledged (PDCP number 0).
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x11, 100)));
    ASSERT_TRUE(run([&] { return pdcp_has_data(pe) != 0; }));
    // Stops as soon as the UE has the SDU. No status report goes back, so the source still counts
    // number 0 as undelivered.
    for (int i = 0; i < 10 && ue_drb_up.sdus.empty(); i++)
        pump_once(&ue->c.rbs, &ue_rbs);
    ASSERT_EQ(ue_drb_up.sdus.size(), 1u);
    // One SDU still queued in PDCP, never asked for by RLC: no number.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x12, 100)));
    ASSERT_TRUE(run([&] {
        int32_t n = 0;
        pdcp_get_queued_bytes(pe, &n);
        return n > 0;
    }));
    // An uplink SDU held out of order (PDCP number 3).
    const Bytes held = ip_packet(0x33, 60);
    // The uplink expects number 0 next, so an SDU with number 3 leaves a gap and is kept back
    // instead of going to the S-GW. That makes it the data which uplink forwarding has to move.
    pdcp_forward_rx_packet(pe, pdcp_packet_new(held.data(), (int)held.size()), 3);

    // Builds an S-GW address for a TEID in the form the E-RAB stores after a Handover Command:
    // IPv4, the GTP-U port 2152, both in network order.
    auto endpoint = [&](uint32_t t) {
        GtpEndpoint ep = {};
        sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ep.addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(2152);
        a->sin_addr.s_addr = htonl(sgw.addr);
        ep.addr_len = sizeof(sockaddr_in);
        ep.teid = t;
        return ep;
    };
    constexpr uint32_t kMarkDlTeid = 0x0F0F000A, kMarkUlTeid = 0x0F0F000B;
    struct Case {
        const char *what;
        bool released, dl, ul, inter_system;
        // A PDCP number of -1 means a packet without one. With both tunnels, the unconfirmed SDU
        // goes with number 0, the queued one without, and the held uplink SDU with 3.
        std::vector<std::pair<uint32_t, int>> want; // {TEID, PDCP number} in order
    } cases[] = {
            {"not admitted by the target", true, true, true, false, {}},
            {"only an UL tunnel offered", false, false, true, false, {{kFwUlTeid, 3}}},
            {"both", false, true, true, false, {{kFwDlTeid, 0}, {kFwDlTeid, -1}, {kFwUlTeid, 3}}},
            {"inter-system: no DL numbers", false, true, false, true,
             {{kFwDlTeid, -1}, {kFwDlTeid, -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fields that a Handover Command would set are written directly, so combinations that
        // are hard to reach through signalling can be tried on one bearer.
        e->ho_released = c.released;
        e->fw_dl_avail = c.dl;
        e->fw_ul_avail = c.ul;
        e->fw_dl_ep = endpoint(kFwDlTeid);
        e->fw_ul_ep = endpoint(kFwUlTeid);
        ue->ho_inter_system = c.inter_system;
        handover_forward_erabs(ue);
        // Then both directions once more to marker tunnels: each marker copy
        // follows that direction's copies of the call through the same PDCP
        // iteration queue and GTP-U sender, so when both markers have come
        // every packet of the call has.
        const Erab saved = *e;
        e->ho_released = 0;
        e->fw_dl_avail = e->fw_ul_avail = 1;
        e->fw_dl_ep = endpoint(kMarkDlTeid);
        e->fw_ul_ep = endpoint(kMarkUlTeid);
        handover_forward_erabs(ue);
        e->ho_released = saved.ho_released;
        e->fw_dl_avail = saved.fw_dl_avail;
        e->fw_ul_avail = saved.fw_ul_avail;
        e->fw_dl_ep = saved.fw_dl_ep;
        e->fw_ul_ep = saved.fw_ul_ep;
        e->fw_active = saved.fw_active;
        std::vector<GtpPacket> got;
        bool mark_dl = false, mark_ul = false;
        EXPECT_TRUE(run([&] {
            Bytes d;
            int tos;
            GtpPacket g;
            while (sgw.recv(&d, &tos))
                if (g.parse(d)) {
                    // Sorts by TEID: the marker tunnels only signal that their direction is
                    // finished, and anything else counts as output of the call under test.
                    if (g.teid == kMarkDlTeid)
                        mark_dl = true;
                    else if (g.teid == kMarkUlTeid)
                        mark_ul = true;
                    else
                        got.push_back(g);
                }
            return mark_dl && mark_ul;
        })) << "both markers arrive";
        std::vector<std::pair<uint32_t, int>> got_seq;
        for (const GtpPacket &g : got) {
            got_seq.emplace_back(g.teid, g.pdcp_sn);
        }
        // The two directions are separate iterations: compare per TEID.
        auto only = [](const std::vector<std::pair<uint32_t, int>> &v, uint32_t t) {
            std::vector<int> o;
            for (const auto &p : v)
                if (p.first == t)
                    o.push_back(p.second);
            return o;
        };
        EXPECT_EQ(only(got_seq, kFwDlTeid), only(c.want, kFwDlTeid));
        EXPECT_EQ(only(got_seq, kFwUlTeid), only(c.want, kFwUlTeid));
        // The comparison per TEID would miss a packet on a tunnel that no case expects; the total
        // count catches it.
        EXPECT_EQ(got_seq.size(), c.want.size());
        for (const GtpPacket &g : got)
            if (g.teid == kFwUlTeid) {
                EXPECT_EQ(g.payload, held);
            }
        // The flag stands for the downlink: new G-PDUs are passed on only with a downlink tunnel
        // and a bearer that the target admitted. The uplink-only case therefore leaves it off.
        EXPECT_EQ(e->fw_active != 0, c.dl && !c.released);
        handover_clear_erabs(ue);
        EXPECT_EQ(e->fw_active, 0);
        // Clearing frees the forwarded uplink SDUs: put the held one back.
        pdcp_forward_rx_packet(pe, pdcp_packet_new(held.data(), (int)held.size()), 3);
    }
    e->ho_released = 0;
    e->fw_dl_avail = e->fw_ul_avail = 0;
    ue->ho_inter_system = 0;
}

TEST_F(S1Handover, RlcUmBearersHaveNoStatusTransfer)
{
    tmpl[0].rlc_mode = 1; // UM bidirectional, 10-bit RLC SN, 12-bit PDCP SN
    tmpl[0].ul_um_sn_field_length = 1;
    tmpl[0].dl_um_sn_field_length = 1;
    tmpl[0].pdcp_sn_size_present = 1;
    tmpl[0].pdcp_sn_size = 1;
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    Pdu req = start(src);
    ASSERT_EQ(req.code(), kHandoverPreparation);
    ASSERT_TRUE(mme_send(handover_request(req), true));
    Pdu ack = next();
    ASSERT_EQ(ack.code(), kHandoverResourceAllocation);
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    const auto *adm = ack.ie<ApIeList>(kIeAdmittedList, asn1_type_s1ap_E_RABAdmittedList);
    ASSERT_NE(adm, nullptr);
    const auto *ai = static_cast<const S1ap_E_RABAdmittedItem *>(
            s1ap_get_ie_at(adm, kIeAdmittedItem, asn1_type_s1ap_E_RABAdmittedItem, 0));
    ASSERT_NE(ai, nullptr);
    EXPECT_TRUE(ai->dL_gTP_TEID_present) << "DL forwarding for an RLC UM bearer";
    // An RLC UM bearer has no uplink data that the target could put back in order by number, so
    // just the downlink tunnel is opened.
    EXPECT_FALSE(ai->uL_GTP_TEID_present) << "UL forwarding only for RLC AM";
    ASSERT_TRUE(mme_send(handover_command(src, t2s_of(ack)), false));
    // Nothing can be waited for when a message must not come, so the loop simply runs for 100 ms
    // before the queue is checked.
    run([] { return false; }, 100);
    EXPECT_EQ(pending(), 0u) << "no eNB Status Transfer";
    EXPECT_EQ(ue_texts(src).size(), 1u) << "the command reached the UE";

    // The target skips the items it cannot apply.
    LteUeCtx *tgt = target();
    ASSERT_NE(tgt, nullptr);
    capture_log();
    MmePdu mst(AP_INITIATING_MESSAGE, kMmeStatusTransfer, asn1_type_s1ap_MMEStatusTransfer, 1);
    mst.ids(kTargetMmeId, tgt->c.enb_ue_id);
    auto *cont = mst.add<S1ap_ENB_StatusTransfer_TransparentContainer>(
            kIeStatusContainer, asn1_type_s1ap_ENB_StatusTransfer_TransparentContainer);
    // Bearer 5 exists but runs without a status, and bearer 9 doesn't exist. Both items are in one
    // message, so skipping the first must not stop the second from being looked at.
    for (int id : {5, 9}) {
        auto *it = static_cast<S1ap_Bearers_SubjectToStatusTransfer_Item *>(s1ap_add_ie(
                reinterpret_cast<ApIeList *>(&cont->bearers_SubjectToStatusTransferList), 89,
                asn1_type_s1ap_Bearers_SubjectToStatusTransfer_Item, 1));
        it->e_RAB_ID = id;
    }
    ASSERT_TRUE(mme_send(mst, false));
    EXPECT_EQ(logged("erab_id 5 does not use RLC AM"), 1);
    EXPECT_EQ(logged("erab_id 9 not found"), 1);
    // Puts the first DRB template back to the default for QCI 9 after the changes made at the
    // start of this test.
    tmpl[0] = drb_template(9);
}

TEST_F(S1Handover, SecurityResultOfProtectedBearers)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    // Set directly on the bearer, as if it had been established with a SecurityIndication; the
    // handover has to carry the requirement to the target.
    se->sec_ind_present = 1;
    se->sec_ind = 2; // not-needed
    Pdu req = start(src);
    ASSERT_EQ(req.code(), kHandoverPreparation);
    // The source names the E-RAB's SecurityIndication in its container.
    const auto *s2t = req.ie<ASN1OctetString>(kIeSourceToTarget,
                                              asn1_type_s1ap_Source_ToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                               s2t->buf, s2t->len, nullptr),
              0);
    auto *sc = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(v);
    EXPECT_TRUE(sc->e_RABInformationList_present);
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, sc);

    // The target reports the result (not performed) in its container.
    ASSERT_TRUE(mme_send(handover_request(req), true));
    Pdu ack = next();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    const ASN1OctetString *t2s = t2s_of(ack);
    ASSERT_NE(t2s, nullptr);
    v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer,
                               t2s->buf, t2s->len, nullptr),
              0);
    auto *tc = static_cast<S1ap_TargeteNB_ToSourceeNB_TransparentContainer *>(v);
    ASSERT_TRUE(tc->iE_Extensions_present);
    const auto *srl = static_cast<const ApIeList *>(
            s1ap_find_ie(reinterpret_cast<const ApIeList *>(&tc->iE_Extensions), 335,
                         asn1_type_s1ap_E_RABSecurityResultList));
    ASSERT_NE(srl, nullptr);
    const auto *sr = static_cast<const S1ap_E_RABSecurityResultItem *>(
            s1ap_get_ie_at(srl, 334, asn1_type_s1ap_E_RABSecurityResultItem, 0));
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->e_RAB_ID, 5);
    EXPECT_EQ(sr->securityResult.integrityProtectionResult, 1u); // not-performed

    // A container without the result: the handover is cancelled.
    S1ap_TargeteNB_ToSourceeNB_TransparentContainer bare;
    memset(&bare, 0, sizeof(bare));
    // Has to come before tc is freed, since it copies out of the decoded tree.
    asn1_set_octet_string_bytes(&bare.rRC_Container, tc->rRC_Container.buf, tc->rRC_Container.len);
    asn1_free_value(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, tc);
    uint8_t *out = nullptr;
    const int64_t n = asn1_aper_encode(
            &out, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, &bare);
    ASSERT_GT(n, 0);
    ASN1OctetString o = {};
    asn1_set_octet_string_bytes(&o, out, (uint64_t)n);
    asn1_free(out);
    asn1_free_contents(asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer, &bare);
    capture_log();
    ASSERT_TRUE(mme_send(handover_command(src, &o), true));
    // The command holds its own copy of the octets, so o is released once the message is out.
    asn1_free_contents(asn1_type_s1ap_Target_ToSource_TransparentContainer, &o);
    EXPECT_EQ(logged("missing E-RABSecurityResult IE for ERAB 5"), 1);
    Pdu cancel = next();
    EXPECT_EQ(cancel.code(), kHandoverCancel);
    EXPECT_EQ(cancel.cause(), std::make_pair(0, 0)); // unspecified
    // The cancel ends the handover on the source's side, and the UE stays in its cell without
    // having seen the command.
    EXPECT_EQ(src->ho_state, HO_NONE);
    EXPECT_TRUE(ue_texts(src).empty()) << "no command to the UE";
}

TEST_F(S1Handover, QosFlowsForwardEachDrbOnce)
{
    uint32_t teid = 0;
    LteUeCtx *ue = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(ue, nullptr);
    Erab *e = ue_find_erab_by_id(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    PdcpEntity *pe = e->drb->pdcp.entity->entity;
    // One SDU sent and not acknowledged (PDCP number 0).
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x44, 100)));
    ASSERT_TRUE(run([&] { return pdcp_has_data(pe) != 0; }));
    for (int i = 0; i < 10 && ue_drb_up.sdus.empty(); i++)
        pump_once(&ue->c.rbs, &ue_rbs);
    ASSERT_EQ(ue_drb_up.sdus.size(), 1u);

    // The UE's DRB as the one DRB of two QoS flows of a PDU session.
    auto endpoint = [&](uint32_t t) {
        GtpEndpoint ep = {};
        sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ep.addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(2152);
        a->sin_addr.s_addr = htonl(sgw.addr);
        ep.addr_len = sizeof(sockaddr_in);
        ep.teid = t;
        return ep;
    };
    constexpr uint32_t kOwnTeid = 0x0F0F0003;
    // These records live on the stack but are linked into the UE's bearer list, so they have to be
    // unlinked before the test ends.
    PduSession s = {};
    QosFlow f[2] = {};
    s.type = CN_BEARER_AMF;
    s.ue = &ue->c;
    init_list_head(&s.flow_list);
    s.fw_ep = endpoint(kFwDlTeid);
    for (int i = 0; i < 2; i++) {
        f[i].qfi = (uint8_t)(1 + i);
        // Both flows point to the same DRB: forwarding goes through the flows, but the SDUs belong
        // to the DRB, and this is how a double copy would arise.
        f[i].drb = e->drb;
        f[i].tos = -1;
        f[i].fw_dl = 1;
        list_add_tail(&f[i].link, &s.flow_list);
        s.flows[f[i].qfi] = &f[i];
    }
    list_add_tail(&s.link, &ue->c.erab_list);
    // Makes the UE look like one on the 5G core for the forwarding of sessions; it is reset at the
    // end, before the fixture releases the UE as an EPC one.
    ue->c.cn_5gc = 1;
    // A marker session on the same DRB with its own tunnel, forwarded alone
    // right after each call: its copy follows that call's through the same
    // PDCP iteration queue and the same GTP-U sender, so when it arrives
    // every packet of the call has arrived.
    constexpr uint32_t kMarkTeid = 0x0F0F0009;
    PduSession mark = {};
    QosFlow mf = {};
    mark.type = CN_BEARER_AMF;
    mark.ue = &ue->c;
    init_list_head(&mark.flow_list);
    mark.fw_ep = endpoint(kMarkTeid);
    mf.qfi = 9;
    mf.drb = e->drb;
    mf.tos = -1;
    mf.fw_dl = 1;
    list_add_tail(&mf.link, &mark.flow_list);
    mark.flows[mf.qfi] = &mf;
    auto forwarded = [&]() {
        handover_forward_qos_flows(ue);
        const uint8_t failed = s.ho_failed;
        // Marks the session as refused for the second call, so that just the marker session is
        // forwarded. The old value is restored, since one of the cases below sets it on purpose.
        s.ho_failed = 1;
        list_add_tail(&mark.link, &ue->c.erab_list);
        handover_forward_qos_flows(ue);
        list_del(&mark.link);
        s.ho_failed = failed;
        std::vector<GtpPacket> got;
        bool marked = false;
        EXPECT_TRUE(run([&] {
            Bytes d;
            int tos;
            GtpPacket g;
            // Stops at the marker: everything that the first call sent was queued before it, so
            // nothing of interest can come afterwards.
            while (!marked && sgw.recv(&d, &tos))
                if (g.parse(d)) {
                    if (g.teid == kMarkTeid)
                        marked = true;
                    else
                        got.push_back(g);
                }
            return marked;
        })) << "the marker's copy arrives";
        return got;
    };
    // Two flows on one DRB: its SDU goes once, to the session's tunnel.
    std::vector<GtpPacket> got = forwarded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].teid, kFwDlTeid);
    EXPECT_EQ(got[0].pdcp_sn, 0);
    EXPECT_EQ(got[0].payload, ip_packet(0x44, 100));
    // A DRB-level tunnel is preferred to the session's.
    f[0].fw_own = 1;
    f[0].fw_ep = endpoint(kOwnTeid);
    got = forwarded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].teid, kOwnTeid);
    // A flow the target did not admit is not forwarded; the other one is.
    f[0].ho_failed = 1;
    got = forwarded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].teid, kFwDlTeid);
    // A session the target did not admit forwards nothing.
    s.ho_failed = 1;
    EXPECT_TRUE(forwarded().empty());
    // Clearing takes away the forwarding mark of the flows, so a later handover starts without
    // leftovers.
    handover_clear_qos_flows(ue);
    EXPECT_EQ(f[1].fw_dl, 0);
    ue->c.cn_5gc = 0;
    list_del(&s.link);
}

namespace
{

// The S1AP history entry of a cell of the given kind: an E-UTRAN cell, a
// GERAN cell, or an NR cell (its NGAP LastVisitedNGRANCellInformation in
// octets).
void
push_history(S1ap_UE_HistoryInformation *h, int kind, uint64_t cell, uint32_t secs)
{
    // Growing may move the array, so the reference to the new element is taken only afterwards.
    asn1_seq_of_grow(reinterpret_cast<void **>(&h->elems), sizeof(*h->elems), &h->capacity,
                     h->count + 1, 1);
    S1ap_LastVisitedCell_Item &it = h->elems[h->count++];
    const uint8_t plmn[3] = {0x00, 0xf1, 0x10};
    it.choice = (uint32_t)kind;
    if (kind == 0) {
        asn1_set_octet_string_bytes(&it.u.e_UTRAN_Cell.global_Cell_ID.pLMNidentity, plmn, 3);
        asn1_set_bit_string_int(&it.u.e_UTRAN_Cell.global_Cell_ID.cell_ID, 28, cell);
        it.u.e_UTRAN_Cell.cellType.cell_Size = 1; // small
        it.u.e_UTRAN_Cell.time_UE_StayedInCell = secs;
    } else if (kind == 1) {
        it.u.gERAN_Cell.choice = 0; // undefined
    } else {
        Ngap_LastVisitedNGRANCellInformation n;
        memset(&n, 0, sizeof(n));
        n.globalCellID.choice = 0;
        asn1_set_octet_string_bytes(&n.globalCellID.u.nR_CGI.pLMNIdentity, plmn, 3);
        asn1_set_bit_string_int(&n.globalCellID.u.nR_CGI.nRCellIdentity, 36, cell);
        n.cellType.cellSize = 0; // verysmall
        n.timeUEStayedInCell = secs;
        uint8_t *enc = nullptr;
        const int64_t len =
                asn1_aper_encode(&enc, asn1_type_ngap_LastVisitedNGRANCellInformation, &n);
        // The NG-RAN entry is kept as octets in the S1AP list: the NGAP record is encoded here and
        // its temporary buffer and contents are freed after the copy.
        asn1_set_octet_string_bytes(&it.u.nG_RAN_Cell, enc, (uint64_t)len);
        asn1_free(enc);
        asn1_free_contents(asn1_type_ngap_LastVisitedNGRANCellInformation, &n);
    }
}

} // namespace

// A UE that announced NR handed over to an NR cell through the 5G core: the
// Handover Required (eps-to-5gs, the gNB identity and the 5GS TAI, the NGAP
// container with the NR HandoverPreparationInformation, the E-RAB with DL
// forwarding proposed, the NR-CGI and the history as NG-RAN nodes read it),
// then the MME's Handover Command: the NR command reaches the UE inside a
// MobilityFromEUTRACommand, no status transfer, the SDUs forwarded without
// PDCP numbers. A command of the wrong HandoverType cancels. tshark reads it
// all, the nested NGAP and NR RRC containers included.
TEST_F(S1Handover, ToNrCellThroughThe5gCore)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    // The UE's capabilities: E-UTRA, NR and a UTRA container (not for NR).
    const Bytes nr_cap = rrc_test::encode_text(
            asn1_type_nr_rrc_UE_NR_Capability,
            "{ accessStratumRelease rel15, pdcp-Parameters { supportedROHC-Profiles { "
            "profile0x0000 FALSE, profile0x0001 FALSE, profile0x0002 FALSE, profile0x0003 FALSE, "
            "profile0x0004 FALSE, profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE, "
            "profile0x0103 FALSE, profile0x0104 FALSE }, maxNumberROHC-ContextSessions cs2 }, "
            "phy-Parameters { }, rf-Parameters { supportedBandListNR { { bandNR 78 } } } }");
    ASSERT_FALSE(nr_cap.empty());
    const auto *ci = static_cast<const LteRrc_UECapabilityInformation *>(src->cap_info);
    ASSERT_NE(ci, nullptr);
    // Copies the E-UTRA capability out of the record that the attach left on the UE. It has to
    // happen before that record is freed and replaced below.
    const Bytes eutra_cap(
            ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8.ue_CapabilityRAT_ContainerList
                    .elems[0]
                    .ueCapabilityRAT_Container.buf,
            ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8.ue_CapabilityRAT_ContainerList
                            .elems[0]
                            .ueCapabilityRAT_Container.buf +
                    ci->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                            .ue_CapabilityRAT_ContainerList.elems[0]
                            .ueCapabilityRAT_Container.len);
    const Bytes caps = rrc_test::encode_text(
            asn1_type_lte_rrc_UECapabilityInformation,
            "{ rrc-TransactionIdentifier 0, criticalExtensions c1: ueCapabilityInformation-r8: { "
            "ue-CapabilityRAT-ContainerList { { rat-Type eutra, ueCapabilityRAT-Container '" +
                    rrc_test::hex(eutra_cap) +
                    "'H }, { rat-Type utra, ueCapabilityRAT-Container '00'H }, { rat-Type nr, "
                    "ueCapabilityRAT-Container '" +
                    rrc_test::hex(nr_cap) + "'H } } } }");
    void *nv = nullptr;
    ASSERT_GT(asn1_uper_decode(&nv, asn1_type_lte_rrc_UECapabilityInformation, caps.data(),
                               caps.size(), nullptr),
              0);
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, src->cap_info);
    // The UE now owns the new record in place of the freed one. Decoding it from an encoded
    // message gives it the form that a real UE Capability Information would have.
    src->cap_info = nv;
    // A history of an NR cell, a GERAN cell (dropped towards NR) and an
    // E-UTRAN cell.
    auto *hist = static_cast<S1ap_UE_HistoryInformation *>(
            asn1_new_value(asn1_type_s1ap_UE_HistoryInformation));
    push_history(hist, 3, 0x987654321, 30);
    push_history(hist, 1, 0, 0);
    push_history(hist, 0, 0x1234567, 40);
    // Releases the S1 handover data the UE may already have before the prepared history is stored,
    // so an old list isn't lost.
    ue_s1_ho_free(src);
    src->ue_history = hist;
    // Data before: a queued SDU is forwarded later, without number.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x10, 200)));
    ASSERT_TRUE(run_radio(src, [&] { return ue_drb_up.sdus.size() >= 1; }));
    // Lets the acknowledgement of the first SDU return. It then has no reason to be forwarded, and
    // the packet count towards NR can be exact.
    pump(src, 20);

    S1HoTarget t = {};
    // The nr flag selects the inter-system form. The 36-bit cell identity is split by gnb_id_len:
    // the upper 24 bits name the gNB and the lower 12 the cell.
    t.nr = 1;
    t.cell_id = UINT64_C(0xABCDEF123);
    t.tac = 0x010203;
    t.gnb_id_len = 24;
    capture_log();
    ASSERT_EQ(enb_send_s1ap_handover_required(src, &t), 0);
    Pdu req = next_kept();
    ASSERT_EQ(req.code(), kHandoverPreparation);
    EXPECT_EQ(src->ho_state, HO_SOURCE_ONGOING);
    EXPECT_TRUE(lte_timer_is_active(&src->ho_timer)) << "T_RELOC_PREP";
    const auto *ht = req.ie<uint32_t>(kIeHandoverType, asn1_type_s1ap_HandoverType);
    ASSERT_NE(ht, nullptr);
    EXPECT_EQ(*ht, 5u); // eps-to-5gs
    const auto *tid = req.ie<S1ap_TargetID>(kIeTargetId, asn1_type_s1ap_TargetID);
    ASSERT_NE(tid, nullptr);
    ASSERT_EQ(tid->choice, 3u);
    const S1ap_TargetNgRanNode_ID &g = tid->u.targetgNgRanNode_ID;
    ASSERT_EQ(g.global_RAN_NODE_ID.choice, 0u);
    const ASN1BitString &gid = g.global_RAN_NODE_ID.u.gNB.global_gNB_ID.gNB_ID.u.gNB_ID;
    EXPECT_EQ(gid.len, 24u);
    // 36 - 24 = 12 bits are dropped, which leaves 0xABCDEF.
    EXPECT_EQ(asn1_bit_string_to_int(&gid), UINT64_C(0xABCDEF123) >> 12);
    EXPECT_EQ(get_octet_string(&g.selected_TAI.fiveGSTAC), 0x010203u);
    // The absent IE says that there is no direct path, so the data has to go through the S-GW, as
    // the command further down arranges.
    EXPECT_EQ(req.ie<uint32_t>(79, asn1_type_s1ap_Direct_Forwarding_Path_Availability), nullptr);
    const auto *s2t = req.ie<ASN1OctetString>(kIeSourceToTarget,
                                              asn1_type_s1ap_Source_ToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    void *v = nullptr;
    // The IE is an S1AP one, but its content is an NGAP container, so another schema is needed to
    // decode it.
    ASSERT_GT(asn1_aper_decode(
                      &v, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                      s2t->buf, s2t->len, nullptr),
              0);
    // The same container in an NGAP Handover Required towards the same gNB,
    // as NG-RAN nodes read it.
    Bytes ng_request;
    {
        // This PDU is never sent. It puts the container where tshark's NGAP dissector expects it,
        // next to the S1AP frame with the same octets.
        Ngap_NGAP_PDU *np =
                ngap_new_pdu(AP_INITIATING_MESSAGE, 12, asn1_type_ngap_HandoverRequired, 0);
        ApIeList *nies = ngap_pdu_ies(np);
        *static_cast<uint32_t *>(ngap_add_ie(nies, 29, asn1_type_ngap_HandoverType, 0)) = 0;
        auto *nt = static_cast<Ngap_TargetID *>(ngap_add_ie(nies, 105, asn1_type_ngap_TargetID, 0));
        nt->choice = 0;
        Ngap_GlobalGNB_ID &gg = nt->u.targetRANNodeID.globalRANNodeID.u.globalGNB_ID;
        nt->u.targetRANNodeID.globalRANNodeID.choice = 0;
        const uint8_t plmn[3] = {0x00, 0xf1, 0x10}, tac[3] = {1, 2, 3};
        asn1_set_octet_string_bytes(&gg.pLMNIdentity, plmn, 3);
        gg.gNB_ID.choice = 0;
        asn1_set_bit_string_int(&gg.gNB_ID.u.gNB_ID, 24, UINT64_C(0xABCDEF123) >> 12);
        asn1_set_octet_string_bytes(&nt->u.targetRANNodeID.selectedTAI.pLMNIdentity, plmn, 3);
        asn1_set_octet_string_bytes(&nt->u.targetRANNodeID.selectedTAI.tAC, tac, 3);
        asn1_set_octet_string_bytes(
                static_cast<ASN1OctetString *>(ngap_add_ie(
                        nies, 101, asn1_type_ngap_SourceToTarget_TransparentContainer, 0)),
                s2t->buf, s2t->len);
        uint8_t *e = nullptr;
        const int64_t en = asn1_aper_encode(&e, asn1_type_ngap_NGAP_PDU, np);
        ASSERT_GT(en, 0);
        ng_request.assign(e, e + en);
        asn1_free(e);
        asn1_free_value(asn1_type_ngap_NGAP_PDU, np);
        capture.emplace_back("ngap", ng_request);
    }
    auto *cont = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(v);
    ASSERT_TRUE(cont->e_RABInformationList_present);
    ASSERT_EQ(cont->e_RABInformationList.count, 1u);
    EXPECT_EQ(cont->e_RABInformationList.elems[0].e_RAB_ID, 5);
    // The proposal to forward is what makes the other side offer a tunnel for this E-RAB.
    EXPECT_TRUE(cont->e_RABInformationList.elems[0].dLForwarding_present);
    EXPECT_EQ(cont->e_RABInformationList.elems[0].dLForwarding, 0u); // proposed
    ASSERT_EQ(cont->targetCell_ID.choice, 0u);
    EXPECT_EQ(asn1_bit_string_to_int(&cont->targetCell_ID.u.nR_CGI.nRCellIdentity),
              UINT64_C(0xABCDEF123));
    // History: the current cell first, then the NR and the E-UTRAN cells.
    const Ngap_UEHistoryInformation &h = cont->uEHistoryInformation;
    // The current cell was added in front of the three prepared entries, and one of those is left
    // out towards NR.
    ASSERT_EQ(h.count, 3u);
    ASSERT_EQ(h.elems[0].lastVisitedCellInformation.choice, 1u);
    {
        void *e = nullptr;
        // An E-UTRAN cell in the NGAP history is an octet string holding the S1AP encoding, the
        // reverse of the NG-RAN entry in the S1AP history.
        const ASN1OctetString &o = h.elems[0].lastVisitedCellInformation.u.eUTRANCell;
        ASSERT_GT(asn1_aper_decode(&e, asn1_type_s1ap_LastVisitedEUTRANCellInformation, o.buf,
                                   o.len, nullptr),
                  0);
        EXPECT_EQ(get_bit_string(&static_cast<S1ap_LastVisitedEUTRANCellInformation *>(e)
                                          ->global_Cell_ID.cell_ID),
                  cells[0]->cell_common.cell_identity);
        asn1_free_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation, e);
    }
    ASSERT_EQ(h.elems[1].lastVisitedCellInformation.choice, 0u);
    const Ngap_LastVisitedNGRANCellInformation &ng =
            h.elems[1].lastVisitedCellInformation.u.nGRANCell;
    EXPECT_EQ(asn1_bit_string_to_int(&ng.globalCellID.u.nR_CGI.nRCellIdentity),
              UINT64_C(0x987654321));
    EXPECT_EQ(ng.timeUEStayedInCell, 30u);
    ASSERT_EQ(h.elems[2].lastVisitedCellInformation.choice, 1u);
    {
        void *e = nullptr;
        const ASN1OctetString &o = h.elems[2].lastVisitedCellInformation.u.eUTRANCell;
        ASSERT_GT(asn1_aper_decode(&e, asn1_type_s1ap_LastVisitedEUTRANCellInformation, o.buf,
                                   o.len, nullptr),
                  0);
        auto *ev = static_cast<S1ap_LastVisitedEUTRANCellInformation *>(e);
        EXPECT_EQ(get_bit_string(&ev->global_Cell_ID.cell_ID), 0x1234567u);
        // The length of stay has to survive the change from one protocol's list to the other's.
        EXPECT_EQ(ev->time_UE_StayedInCell, 40u);
        asn1_free_value(asn1_type_s1ap_LastVisitedEUTRANCellInformation, e);
    }
    // The NR HandoverPreparationInformation: the E-UTRA and NR containers
    // with NR's RAT-Type values, no source configuration.
    void *hv = nullptr;
    ASSERT_GT(asn1_uper_decode(&hv, asn1_type_nr_rrc_HandoverPreparationInformation,
                               cont->rRCContainer.buf, cont->rRCContainer.len, nullptr),
              0);
    auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(hv);
    ASSERT_EQ(hpi->criticalExtensions.choice, 0u);
    const NrRrc_HandoverPreparationInformation_IEs &hi =
            hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;
    // Three containers were given and two remain, in their old order. The RAT numbers are NR's
    // own, so they can't be copied over from the LTE enumeration.
    ASSERT_EQ(hi.ue_CapabilityRAT_List.count, 2u);
    EXPECT_EQ(hi.ue_CapabilityRAT_List.elems[0].rat_Type, 2u); // eutra
    EXPECT_EQ(hi.ue_CapabilityRAT_List.elems[1].rat_Type, 0u); // nr
    const ASN1OctetString &nc = hi.ue_CapabilityRAT_List.elems[1].ue_CapabilityRAT_Container;
    EXPECT_EQ(Bytes(nc.buf, nc.buf + nc.len), nr_cap);
    EXPECT_FALSE(hi.sourceConfig_present);
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hv);
    asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, cont);

    // A second SDU stays queued in PDCP: forwarded without a number.
    Erab *se = ue_find_erab_by_id(&src->c, 5);
    ASSERT_NE(se, nullptr);
    PdcpEntity *spdcp = se->drb->pdcp.entity->entity;
    // Not pumped to the UE, so it is still in the PDCP queue when the command comes.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x20, 200)));
    ASSERT_TRUE(run([&] {
        int32_t n = 0;
        pdcp_get_queued_bytes(spdcp, &n);
        return n > 0;
    }));

    // ---- The MME's Handover Command with the NR command ----
    const Bytes nr_reconf = rrc_test::encode_text(
            asn1_type_nr_rrc_DL_DCCH_Message,
            "{ message c1: rrcReconfiguration: { rrc-TransactionIdentifier 0, "
            "criticalExtensions rrcReconfiguration: { } } }");
    const Bytes nr_cmd = rrc_test::encode_text(
            asn1_type_nr_rrc_HandoverCommand,
            "{ criticalExtensions c1: handoverCommand: { handoverCommandMessage '" +
                    rrc_test::hex(nr_reconf) + "'H } }");
    ASSERT_FALSE(nr_cmd.empty());
    Ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer tc;
    memset(&tc, 0, sizeof(tc));
    asn1_set_octet_string_bytes(&tc.rRCContainer, nr_cmd.data(), nr_cmd.size());
    uint8_t *enc = nullptr;
    const int64_t n = asn1_aper_encode(
            &enc, asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer, &tc);
    // Freed before the length is asserted, so a failed assertion doesn't leave the contents
    // behind.
    asn1_free_contents(asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer, &tc);
    ASSERT_GT(n, 0);
    ASN1OctetString t2s = {};
    asn1_set_octet_string_bytes(&t2s, enc, (uint64_t)n);
    asn1_free(enc);
    MmePdu cmd = handover_command(src, &t2s, 5); // eps-to-5gs
    // cmd already has its own copy of the container.
    asn1_free_contents(asn1_type_s1ap_Target_ToSource_TransparentContainer, &t2s);
    const Bytes command_bytes = cmd.encode();
    ASSERT_TRUE(send_kept(cmd, false));
    // The UE gets the NR command inside a MobilityFromEUTRACommand (sent from
    // the timer wheel).
    const std::vector<Bytes> dcch = ue_read_dcch(src);
    ASSERT_EQ(dcch.size(), 1u);
    capture.emplace_back("lte_rrc.dl_dcch", dcch[0]);
    const std::string text =
            rrc_test::flat(rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, dcch[0]));
    EXPECT_NE(text.find("mobilityFromEUTRACommand"), std::string::npos) << text;
    EXPECT_NE(text.find("targetRAT-Type nr"), std::string::npos) << text;
    // The reconfiguration must reach the UE octet for octet; the source can't alter it, because it
    // is the target's message.
    EXPECT_NE(text.find(rrc_test::hex(nr_reconf)), std::string::npos) << text;
    EXPECT_EQ(src->ho_phase, HO_PHASE_EXECUTION);
    EXPECT_TRUE(lte_timer_is_active(&src->ho_timer)) << "T_RELOC_OVERALL";
    // The data goes to the forwarding tunnel without PDCP numbers; no
    // eNB Status Transfer.
    sgw.send_to(enb->gtp_addr, gpdu(teid, ip_packet(0x30, 200)));
    std::vector<GtpPacket> fw = sgw_drain(src);
    std::vector<Bytes> dl;
    for (const GtpPacket &p : fw) {
        if (p.teid != kFwDlTeid)
            continue;
        dl.push_back(p.payload);
        EXPECT_EQ(p.pdcp_sn, -1) << "no PDCP number towards NR";
        capture.emplace_back("gtp", p.raw);
    }
    // The SDU still queued, then the one that came during execution.
    ASSERT_EQ(dl.size(), 2u);
    EXPECT_EQ(dl[0], ip_packet(0x20, 200));
    EXPECT_EQ(dl[1], ip_packet(0x30, 200));
    EXPECT_EQ(pending(), 0u) << "no eNB Status Transfer towards NR";

    // ---- tshark reads it all ----
    const auto rows = tshark_capture(capture, {"s1ap.procedureCode", "s1ap.HandoverType",
                                               "ngap.NRCellIdentity", "nr-rrc.rat_Type",
                                               "lte-rrc.targetRAT_Type", "_ws.malformed",
                                               "_ws.expert.severity"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not dissected";
    // Rows and frames are matched by index, which holds only if tshark returned one row per frame.
    ASSERT_EQ(rows.size(), capture.size());
    bool req_seen = false, ng_seen = false, cmd_seen = false, mob_seen = false;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i]);
        const std::vector<std::string> f = split(rows[i]);
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(f[5], "") << "malformed frame " << i;
        if (capture[i].second == req.bytes) {
            req_seen = true;
            EXPECT_EQ(f[1], "5");
            // tshark joins several values of one field with commas and prints the 36-bit identity
            // as 64 bits, hence the leading zeros.
            EXPECT_EQ(f[2], "0x0000000abcdef123,0x0000000987654321")
                    << "the container's NR-CGI, then the NR cell of the history";
        }
        if (capture[i].second == ng_request) {
            ng_seen = true;
            EXPECT_EQ(f[2], "0x0000000abcdef123,0x0000000987654321") << "read by NGAP as well";
        }
        if (capture[i].second == command_bytes) {
            cmd_seen = true;
            EXPECT_EQ(f[1], "5");
        }
        if (capture[i].first == "lte_rrc.dl_dcch") {
            mob_seen = true;
            EXPECT_EQ(f[4], "4"); // nr (TS 36.331 MobilityFromEUTRACommand)
        }
    }
    // The checks above sit inside conditions, so without these flags a frame that was never
    // captured would go unnoticed.
    EXPECT_TRUE(req_seen && ng_seen && cmd_seen && mob_seen);
}

TEST_F(S1Handover, NrCommandOfTheWrongTypeCancels)
{
    uint32_t teid = 0;
    LteUeCtx *src = attached_with_erab(kMmeId, &teid);
    ASSERT_NE(src, nullptr);
    S1HoTarget t = {};
    t.nr = 1;
    t.cell_id = UINT64_C(0x000000100);
    t.tac = 7;
    t.gnb_id_len = 28;
    ASSERT_EQ(enb_send_s1ap_handover_required(src, &t), 0);
    ASSERT_EQ(next().code(), kHandoverPreparation);
    // intralte for an NR target: Error Indication, then the cancel.
    ASSERT_TRUE(mme_send(handover_command(src, nullptr), true));
    Pdu err = next();
    EXPECT_EQ(err.code(), kErrorIndication);
    EXPECT_EQ(err.cause(), std::make_pair(3, 6)); // protocol / unspecified
    // Two messages come in this order: the error about the command, then the cancel that ends the
    // preparation at the MME.
    Pdu cancel = next();
    EXPECT_EQ(cancel.code(), kHandoverCancel);
    EXPECT_EQ(src->ho_state, HO_NONE);
    // The mark of an NR target has to go with the cancelled handover, or the next one would be
    // treated as inter-system too.
    EXPECT_EQ(src->ho_nr_target, 0);
    EXPECT_TRUE(ue_texts(src).empty()) << "nothing reaches the UE";
    // A handover to an LTE cell afterwards numbers its forwarded SDUs again.
    EXPECT_EQ(start(src).code(), kHandoverPreparation);
    // The flag decides whether forwarded SDUs keep their PDCP numbers; an LTE target needs them to
    // continue the numbering.
    EXPECT_EQ(src->ho_inter_system, 0);
}
