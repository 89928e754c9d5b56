// RRC-inactive NR UEs. The record's values from the cell and the AMF's
// assistance information are checked against the rules worked by hand
// (the shorter paging cycle and T380, the paging supervision bound, the
// periodic registration timer of TS 24.008 as T380). In the in-process
// standalone cell of the DCCH tests, whose base station talks over the
// user-space SCTP stack to an AMF played by the test: a UE set up with a
// PDU session and RRC-inactive assistance is suspended on user inactivity
// (RRCRelease with suspendConfig read by tshark: I-RNTI, paging cycle,
// T380, RAN notification area, NCC) while other causes go to the AMF;
// once the release is transmitted it is inactive, keeps its session and
// the AMF hears an RRC Inactive Transition Report (tshark ngap). DL NAS for
// it queues a RAN paging record at its TS 38.304 paging frame and occasion.
// Its RRCResumeRequest with a wrong resumeMAC-I falls back to RRC setup;
// with the resumeMAC-I and K_gNB* of an independent model
// (nr_resume_keys.py, TS 38.331 / TS 33.501) it is resumed in place with
// the new C-RNTI, RRCResume protected under K_gNB* (nr_nia2.py), and its
// completion reports the connected state and delivers the waiting NAS.
#include "enb/nr_rrc/nr_inactive.h"

#include "nr_dcch_fixture.h"

#include "enb/lte_cell/erab.h"
#include "enb/nr_rrc/nr_paging.h"
#include "enb/nr_rrc/nr_rrc_release.h"
#include "l2/rlc.h"
#include "network/ap.h"

#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace
{

using namespace nr_dcch_test;

const Bytes kKey = {0x2f, 0x31, 0x46, 0x8a, 0x10, 0x55, 0x9e, 0x03, 0x7c, 0xd2, 0x41,
                    0x68, 0xa0, 0x1b, 0x93, 0xee, 0x05, 0x77, 0x3c, 0xc1, 0x8d, 0x22,
                    0x64, 0xf9, 0x0a, 0xb3, 0x5e, 0x16, 0x49, 0xd7, 0x80, 0x2b};
// A 5GMM status (cause 111, protocol error), readable by tshark.
const Bytes kDlNas = {0x7E, 0x00, 0x64, 0x6F};
constexpr int64_t kAmfUeId = 0x3456;
constexpr uint32_t kUpfTeid = 0x01020304;
constexpr int kUeIdValue = 0x2a5; // UE identity index value, 10 bits
// Periodic registration update timer (GPRS Timer 3): 2 x 1 hour.
constexpr uint8_t kRegTimer2h = 0x22;

/* ---- The record's values ---- */

struct RecordCase {
    const char *name;
    int cell_cycle, ue_drx; // ue_drx 255: none
    int cell_t380, cn_t380; // -1 / 255: none
    int max_retx;
    int want_cycle, want_t380;
    int64_t want_supervision;
};

// The paging cycle and T380 are the shorter of the two given; the
// supervision is (max_retx + 1) paging cycles of 10 x 2^(idx + 5) ms, at
// most T380 minutes x 6000.
TEST(NrInactiveRecord, ValuesFromCellAndUe)
{
    const RecordCase cases[] = {
            {"ue cycle none, cell 2 gives 2", 2, 255, 255, -1, 4, 2, -1, 5 * 10 * 128},
            {"ue cycle shorter", 3, 1, 255, -1, 0, 1, -1, 1 * 10 * 64},
            {"ue cycle longer", 1, 3, 255, -1, 1, 1, -1, 2 * 10 * 64},
            {"cell t380 shorter bounds", 3, 255, 1, 4, 30, 3, 1, 10 * 6000},
            {"cn t380 alone", 0, 255, 255, 2, 10, 0, 2, 11 * 10 * 32},
            {"t380 5 min below the cycles", 3, 255, 0, -1, 20, 3, 0, 5 * 6000},
            {"cycles below t380", 3, 255, 0, -1, 10, 3, 0, 11 * 10 * 256},
    };
    auto *cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    ASSERT_NE(cell, nullptr);
    for (const RecordCase &k : cases) {
        SCOPED_TRACE(k.name);
        cell->rrc_inactive.ran_paging_cycle_idx = (uint8_t)k.cell_cycle;
        cell->rrc_inactive.t380_idx = (uint8_t)k.cell_t380;
        cell->rrc_inactive.ran_paging_max_retx = (uint8_t)k.max_retx;
        NrUeRrcInactive ri = {};
        ri.ue_drx = (uint8_t)k.ue_drx;
        ri.cn_t380_idx = (int8_t)k.cn_t380;
        nr_ue_init_rrc_inactive(cell, &ri);
        EXPECT_EQ(ri.ran_paging_cycle_idx, k.want_cycle);
        EXPECT_EQ(ri.t380_idx, k.want_t380);
        EXPECT_EQ(ri.supervision_ms, k.want_supervision);
        tvk_free(ri.rna_cells);
        tvk_free(ri.rna_areas);
    }
    free(cell);
}

// The RAN notification area: the cell's cell list as it is; else one entry
// per PLMN of the TAI list with its TACs, a TAC of the cell's RAN area list
// carrying that entry's codes.
TEST(NrInactiveRecord, NotificationArea)
{
    auto *cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    ASSERT_NE(cell, nullptr);
    NrRnaRanac ranac[1] = {};
    ranac[0].tac = 0x22;
    ranac[0].count = 2;
    ranac[0].ranac[0] = 5;
    ranac[0].ranac[1] = 6;
    cell->rrc_inactive.rna_ranac = ranac;
    cell->rrc_inactive.rna_ranac_count = 1;
    NrUeRrcInactive ri = {};
    ri.ue_drx = 255;
    ri.cn_t380_idx = -1;
    const uint8_t p1[3] = {0x00, 0x10, 0x1F}, p2[3] = {0x20, 0x81, 0x5F};
    const struct {
        const uint8_t *plmn;
        uint32_t tac;
    } tais[3] = {{p1, 0x11}, {p2, 0x22}, {p1, 0x22}};
    for (const auto &t : tais) {
        memcpy(ri.tai_list_for_inactive[ri.tai_count].plmn, t.plmn, 3);
        ri.tai_list_for_inactive[ri.tai_count++].tac = t.tac;
    }
    nr_ue_init_rrc_inactive(cell, &ri);
    ASSERT_EQ(ri.rna_kind, NR_RNA_AREAS);
    ASSERT_EQ(ri.rna_count, 2);
    EXPECT_EQ(memcmp(ri.rna_areas[0].plmn, p1, 3), 0);
    ASSERT_EQ(ri.rna_areas[0].ta_count, 2);
    EXPECT_EQ(ri.rna_areas[0].ta[0].tac, 0x11u);
    EXPECT_EQ(ri.rna_areas[0].ta[0].count, 0);
    EXPECT_EQ(ri.rna_areas[0].ta[1].tac, 0x22u);
    EXPECT_EQ(ri.rna_areas[0].ta[1].count, 2);
    EXPECT_EQ(ri.rna_areas[0].ta[1].ranac[1], 6);
    EXPECT_EQ(memcmp(ri.rna_areas[1].plmn, p2, 3), 0);
    ASSERT_EQ(ri.rna_areas[1].ta_count, 1);
    EXPECT_EQ(ri.rna_areas[1].ta[0].count, 2);

    // A cell list replaces it.
    NrRnaCells cells[1] = {};
    memcpy(cells[0].plmn, p2, 3);
    cells[0].count = 1;
    cells[0].cell_id[0] = 0x1234567;
    cell->rrc_inactive.rna_cells = cells;
    cell->rrc_inactive.rna_cells_count = 1;
    nr_ue_init_rrc_inactive(cell, &ri);
    ASSERT_EQ(ri.rna_kind, NR_RNA_CELLS);
    ASSERT_EQ(ri.rna_count, 1);
    EXPECT_EQ(ri.rna_cells[0].cell_id[0], 0x1234567u);
    EXPECT_EQ(ri.rna_areas, nullptr);
    tvk_free(ri.rna_cells);
    free(cell);
}

/* ---- In the cell ---- */

// A decoded DL-DCCH message.
struct DlDcch {
    NrRrc_DL_DCCH_Message *m = nullptr;
    explicit DlDcch(const Bytes &b)
    {
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_DL_DCCH_Message, b.data(), b.size(), nullptr) >=
            0)
            m = static_cast<NrRrc_DL_DCCH_Message *>(v);
    }
    ~DlDcch()
    {
        if (m)
            asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, m);
    }
    DlDcch(const DlDcch &) = delete;
    DlDcch &operator=(const DlDcch &) = delete;
    int c1() const
    {
        return m && m->message.choice == 0 ? (int)m->message.u.c1.choice : -1;
    }
};

bool
have_tool(const char *path)
{
    return access(path, X_OK) == 0;
}

// resumeMAC-I and K_gNB* of the model; false when python3 or its
// cryptography package is missing.
bool
model_resume(const Bytes &kgnb, int src_pci, uint64_t cell_id, int crnti, int dst_pci, int arfcn,
             uint16_t *mac, Bytes *star)
{
    if (!have_tool("/usr/bin/python3"))
        return false;
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/nr_rrc/nr_resume_keys.py " +
                    hexs(kgnb) + " " + std::to_string(src_pci) + " " + std::to_string(cell_id) +
                    " " + std::to_string(crnti) + " " + std::to_string(dst_pci) + " " +
                    std::to_string(arfcn) + " 2>&1",
            &st);
    if (st != 0 || out.size() < 69)
        return false;
    *mac = (uint16_t)std::stoul(out.substr(0, 4), nullptr, 16);
    star->clear();
    for (int i = 0; i < 32; i++)
        star->push_back((uint8_t)std::stoi(out.substr((size_t)(5 + 2 * i), 2), nullptr, 16));
    return true;
}

// NIA2 MAC-I of the model over a PDCP PDU (SRB1, downlink).
Bytes
model_mac(const Bytes &key, uint32_t count, const Bytes &msg)
{
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/nr_rrc/nr_nia2.py " + hexs(key) +
                    " " + std::to_string(count) + " 0 1 " + hexs(msg) + " 2>&1",
            &st);
    Bytes mac;
    if (st != 0 || out.size() < 8)
        return mac;
    for (int i = 0; i < 4; i++)
        mac.push_back((uint8_t)std::stoi(out.substr((size_t)(2 * i), 2), nullptr, 16));
    return mac;
}

class NrInactive : public NrRrcDcch
{
  protected:
    void SetUp() override
    {
        NrRrcDcch::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // RRC-inactive in the cell: RAN paging at the cell's default cycle
        // (within rf32 .. rf256), 2 repetitions, T380 20 minutes, RAN area
        // codes 7 and 9 for TAC 1.
        NrRrcInactive *r = &cell->rrc_inactive;
        r->present = 1;
        const int c = cell->paging.log2_t;
        r->ran_paging_cycle_idx = (uint8_t)(c >= 5 && c <= 8 ? c - 5 : 1);
        r->ran_paging_max_retx = 2;
        r->t380_idx = 2;
        r->rna_ranac = static_cast<NrRnaRanac *>(tvk_mallocz(sizeof(NrRnaRanac)));
        r->rna_ranac[0].tac = 1;
        r->rna_ranac[0].count = 2;
        r->rna_ranac[0].ranac[0] = 7;
        r->rna_ranac[0].ranac[1] = 9;
        r->rna_ranac_count = 1;
    }
    void amf_send(const AmfPdu &p)
    {
        const Bytes b = p.encode();
        ASSERT_FALSE(b.empty());
        const int fd = sctp_get_fd(amf_side->eps.back());
        ASSERT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), 1, b.data(), (int)b.size(), 5), 0);
    }
    bool srb_has_data(NrUeCtx *u, int srb = 1)
    {
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, srb);
        const uint32_t bit = rb && rb->lc_index < 32 ? 1u << (31 - rb->lc_index) : 0;
        return (u->c.rbs.lc_has_data & bit) != 0;
    }
    // The one DL PDCP PDU queued on SRB @p srb (RLC header stripped).
    Bytes srb1_pdcp(NrUeCtx *u, int srb = 1)
    {
        EXPECT_TRUE(run([&] { return srb_has_data(u, srb); })) << "nothing on SRB" << srb;
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, srb);
        std::vector<Bytes> v;
        uint8_t buf[10000];
        while (rb && srb_has_data(u, srb)) {
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            if (n <= 8)
                break;
            v.emplace_back(buf + 2, buf + n);
        }
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? Bytes() : v[0];
    }
    // The RRC message of srb1_pdcp() (PDCP header and MAC-I stripped).
    Bytes srb1_msg(NrUeCtx *u, Bytes *pdcp = nullptr, int srb = 1)
    {
        const Bytes p = srb1_pdcp(u, srb);
        if (pdcp)
            *pdcp = p;
        return p.size() > 6 ? Bytes(p.begin() + 2, p.end() - 4) : Bytes();
    }
    void security_mode_complete(NrUeCtx *u, uint32_t transaction)
    {
        const Bytes msg = uper(asn1_type_nr_rrc_UL_DCCH_Message,
                               "{ message c1: securityModeComplete: { rrc-TransactionIdentifier " +
                                       std::to_string(transaction) +
                                       ", criticalExtensions securityModeComplete: { } } }");
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        PacketBuf *p = pdcp_packet_new(msg.data(), (int)msg.size());
        ASSERT_NE(p, nullptr);
        rb->pdcp.entity->entity->rx_deliv = 2;
        p->data[-2] = 0;
        p->data[-1] = 1;
        memset(p->data + msg.size(), 0, 4);
        rb->deliver(rb->deliver_opaque, p);
    }
    Bytes transfer() const
    {
        auto *t = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(
                asn1_new_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer));
        auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
        auto *ambr = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(
                ngap_add_ie(ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
        asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateDL, 20000000);
        asn1_bigint_set_u64(&ambr->pDUSessionAggregateMaximumBitRateUL, 10000000);
        auto *ul = static_cast<Ngap_UPTransportLayerInformation *>(
                ngap_add_ie(ies, 139, asn1_type_ngap_UPTransportLayerInformation, 0));
        ul->choice = 0;
        const uint8_t a[4] = {127, 0, 0, 77};
        asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
        asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, kUpfTeid);
        *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
        auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
                ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
        auto *f = ng_test::grow(fl);
        f->qosFlowIdentifier = 1;
        f->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
        f->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = 9;
        f->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        Bytes b(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
        return b;
    }
    // CoreNetworkAssistanceInformationForInactive: UE identity index
    // value, UE-specific DRX v128, the periodic registration timer, TAIs
    // (PLMN 001 01) with TACs 1 and 2.
    static void assistance(Ngap_CoreNetworkAssistanceInformationForInactive *a, uint8_t reg_timer)
    {
        a->uEIdentityIndexValue.choice = 0;
        asn1_set_bit_string_int(&a->uEIdentityIndexValue.u.indexLength10, 10, kUeIdValue);
        a->uESpecificDRX_present = 1;
        a->uESpecificDRX = 2;
        asn1_set_bit_string_int(&a->periodicRegistrationUpdateTimer, 8, reg_timer);
        for (uint32_t tac : {1u, 2u}) {
            auto *it = ng_test::grow(&a->tAIListForInactive);
            ap_set_plmn(&it->tAI.pLMNIdentity, ng_test::kPlmn);
            asn1_set_octet_string_int(&it->tAI.tAC, 3, tac);
        }
    }
    AmfPdu initial_context_setup(NrUeCtx *u, bool with_inactive)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids(kAmfUeId, u->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
        auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        const CnSnssai sn = {1, 0, 0};
        ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &sn);
        auto *ambr = p.add<Ngap_UEAggregateMaximumBitRate>(
                110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
        asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateUL, 50000000);
        if (with_inactive) {
            assistance(p.add<Ngap_CoreNetworkAssistanceInformationForInactive>(
                               18, asn1_type_ngap_CoreNetworkAssistanceInformationForInactive, 1),
                       kRegTimer2h);
            // subsequent-state-transition-report
            *p.add<uint32_t>(91, asn1_type_ngap_RRCInactiveTransitionReportRequest, 1) = 0;
        }
        auto *l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
                71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
        auto *it = ng_test::grow(l);
        it->pDUSessionID = 1;
        ngap_set_s_nssai(&it->s_NSSAI, &sn);
        const Bytes tr = transfer();
        asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, tr.data(),
                                    tr.size());
        auto *sec =
                p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
        const uint8_t none[2] = {0x00, 0x00};
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        p.nas(kDlNas);
        return p;
    }
    // A connected UE with PDU session 1 (5QI 9) and, with @p with_inactive,
    // RRC-inactive assistance; it supports RRC-inactive, and its SRB1 then
    // runs NIA2 under the AMF's key (the resumeMAC-I needs an integrity
    // algorithm; NEA0 keeps the PDUs readable).
    NrUeCtx *connected_ue(uint64_t random, bool with_inactive = true)
    {
        NrUeCtx *u = setup_ue("randomValue: " + bits(random, 39));
        if (!u)
            return nullptr;
        ul(u, setup_complete(1, ""));
        EXPECT_EQ(next().code(), 15);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        u->cap_complete = 1;
        u->caps.inactive_state = 1;
        amf_send(initial_context_setup(u, with_inactive));
        DlDcch smc(srb1_msg(u));
        EXPECT_EQ(smc.c1(), 4);
        if (smc.c1() != 4)
            return nullptr;
        security_mode_complete(u,
                               smc.m->message.u.c1.u.securityModeCommand.rrc_TransactionIdentifier);
        DlDcch rc(srb1_msg(u));
        EXPECT_EQ(rc.c1(), 0);
        if (rc.c1() != 0)
            return nullptr;
        ul(u,
           uper(asn1_type_nr_rrc_UL_DCCH_Message,
                "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                        std::to_string(
                                rc.m->message.u.c1.u.rrcReconfiguration.rrc_TransactionIdentifier) +
                        ", criticalExtensions rrcReconfigurationComplete: { } } }"));
        NgPdu rsp = next();
        EXPECT_EQ(rsp.code(), 14);
        EXPECT_EQ(rsp.kind(), 1);
        u->integ_algo = 2;
        u->cipher_algo = 0;
        rbs_set_security(&u->c.rbs, 0, 2, u->k_gnb);
        return u;
    }
    // Runs the base station's timer wheel through tick @p t, or one more
    // tick when it is there already (the TTI counter follows).
    void advance_to(int64_t t)
    {
        if (enb->wheel.tick > t)
            t = enb->wheel.tick;
        if (enb->tti < t)
            enb->tti = t;
        lte_timer_wheel_run(&enb->wheel, t + 1);
    }
    // @p u suspended: the RRCRelease taken off SRB1 and its transmission
    // confirmed. @return the RRCRelease
    Bytes suspend(NrUeCtx *u)
    {
        EXPECT_EQ(enb_trig_connection_release_nr(&u->c, NGAP_CAUSE_RADIO_NETWORK, 20), 0);
        const Bytes rel = srb1_msg(u);
        ue_rrc_tx_cnf_cb(&u->c, RRC_CONFIRM_NR_SUSPEND);
        advance_to(enb->tti);
        return rel;
    }
    // A connected UE suspended into RRC-inactive, its transition report
    // taken.
    NrUeCtx *inactive_ue(uint64_t random)
    {
        NrUeCtx *u = connected_ue(random);
        if (!u)
            return nullptr;
        suspend(u);
        EXPECT_EQ(u->c.state, UE_STATE_INACTIVE);
        EXPECT_EQ(next().code(), 37);
        return u;
    }
    // A msg3 context of a new random access.
    NrUeCtx *fresh_ue()
    {
        NrUeCtx *f = nr_ue_alloc1(cell, -1, nullptr, 0, 0);
        EXPECT_NE(f, nullptr);
        if (f) {
            f->c.log = mlog.log;
            enb_set_ue_state(&f->c, UE_STATE_RECV_MSG3);
        }
        return f;
    }
    // RRCResumeRequest (short identity: the low 24 bits of @p id) or
    // RRCResumeRequest1 (@p full: all 40 bits) with @p mac and @p cause.
    Bytes resume_request(uint64_t id, bool full, uint16_t mac, const char *cause)
    {
        if (full)
            return uper(asn1_type_nr_rrc_UL_CCCH1_Message,
                        "{ message c1: rrcResumeRequest1: { rrcResumeRequest1 { resumeIdentity " +
                                bits(id & 0xffffffffffull, 40) + ", resumeMAC-I " + bits(mac, 16) +
                                ", resumeCause " + cause + ", spare '0'B } } }");
        return uper(asn1_type_nr_rrc_UL_CCCH_Message,
                    "{ message c1: rrcResumeRequest: { rrcResumeRequest { resumeIdentity " +
                            bits(id & 0xffffff, 24) + ", resumeMAC-I " + bits(mac, 16) +
                            ", resumeCause " + cause + ", spare '0'B } } }");
    }
    // The resumeMAC-I @p u's request must carry in this cell.
    uint16_t resume_mac(NrUeCtx *u)
    {
        return nr_compute_short_mac_i(&u->c.rbs, cell->nr_cell_identity, cell->n_id_cell,
                                      u->c.rnti);
    }
    std::string view(const char *proto, const Bytes &b)
    {
        return nr_rrc_pcap::tshark_view(proto, b.data(), b.size());
    }
    uint64_t expected_i_rnti(const NrUeCtx *u) const
    {
        return (uint64_t)(0xabcde & 0x3ffff) << 20 | u->c.rnti;
    }
};

// User inactivity suspends the UE: RRCRelease with suspendConfig, nothing
// to the AMF; once transmitted the UE is inactive with its session and
// bearers, its PCell's PUCCH given back, the periodic RNA update armed,
// and the AMF hears the transition.
TEST_F(NrInactive, UserInactivitySuspends)
{
    NrUeCtx *u = connected_ue(0x1001);
    ASSERT_NE(u, nullptr);
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->ue_id_value, kUeIdValue);
    EXPECT_EQ(ri->t380_idx, 2); // the cell's 20 min below the AMF's 120
    const int drb_before = u->drb_count;
    ASSERT_GT(drb_before, 0);
    u->ncc = 3; // as after a key change: the UE is told the NCC of its key
    const size_t seen_before = seen;

    const Bytes rel = suspend(u);
    DlDcch d(rel);
    ASSERT_EQ(d.c1(), 2); // rrcRelease
    const auto &ies = d.m->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease;
    ASSERT_TRUE(ies.suspendConfig_present);
    const auto &sc = ies.suspendConfig;
    const uint64_t irnti = expected_i_rnti(u);
    EXPECT_EQ(asn1_bit_string_to_int(&sc.fullI_RNTI), irnti);
    EXPECT_EQ(asn1_bit_string_to_int(&sc.shortI_RNTI), irnti & 0xffffff);
    EXPECT_EQ(sc.ran_PagingCycle, cell->rrc_inactive.ran_paging_cycle_idx);
    EXPECT_EQ(sc.nextHopChainingCount, u->ncc);
    EXPECT_TRUE(sc.t380_present);
    if (have_tool("/usr/bin/tshark")) {
        char irnti_hex[16];
        snprintf(irnti_hex, sizeof(irnti_hex), "%010llx", (unsigned long long)irnti);
        nr_rrc_pcap::expect_in_order(
                view("nr-rrc.dl.dcch", rel),
                {"rrcRelease", "suspendConfig", "fullI-RNTI: " + std::string(irnti_hex),
                 "ran-PagingCycle", "ran-NotificationAreaInfo: ran-AreaConfigList",
                 "trackingAreaCode: 000001", "ran-AreaCodeList", "RAN-AreaCode: 7",
                 "RAN-AreaCode: 9", "trackingAreaCode: 000002", "t380: min20",
                 "nextHopChainingCount: 3"});
    }
    nr_rrc_pcap::erlang_round_trip("DL-DCCH-Message", rel.data(), rel.size(),
                                   {"suspendConfig", "ran-NotificationAreaInfo"});

    EXPECT_EQ(u->c.state, UE_STATE_INACTIVE);
    EXPECT_TRUE(nr_ue_is_rrc_inactive(&u->c));
    EXPECT_FALSE(list_empty(&u->c.erab_list));
    EXPECT_EQ(u->drb_count, drb_before);
    EXPECT_NE(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 2), nullptr);
    EXPECT_EQ(u->n_serv_cells, 1);
    ASSERT_TRUE(lte_timer_is_active(&ri->rna_update_timer));
    EXPECT_EQ(ri->rna_update_timer.expiry, enb->tti + 20 * 60000 + 10000);

    NgPdu rep = next();
    ASSERT_EQ(rep.code(), 37) << "no RRC Inactive Transition Report";
    const uint32_t *st = rep.ie<uint32_t>(92, asn1_type_ngap_RRCState);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(*st, 0u); // inactive
    EXPECT_EQ(seen, seen_before + 1);
    if (have_tool("/usr/bin/tshark"))
        nr_rrc_pcap::expect_in_order(
                view("ngap", rep.bytes),
                {"RRCInactiveTransitionReport", "RRCState: inactive", "UserLocationInformation"});
    else
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// Who is suspended: only a user-inactivity release of a UE that may go to
// RRC-inactive; every other release is asked of the AMF.
TEST_F(NrInactive, ReleaseConditions)
{
    struct Case {
        const char *name;
        int cause;
        bool assistance, ue_support, cell_support;
        bool suspended;
    };
    const Case cases[] = {
            {"user inactivity", 20, true, true, true, true},
            {"NG-RAN reason", 3, true, true, true, false},
            {"no assistance from the AMF", 20, false, true, true, false},
            {"UE without RRC-inactive", 20, true, false, true, false},
            {"cell without RRC-inactive", 20, true, true, false, false},
    };
    uint64_t random = 0x2000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cell->rrc_inactive.present = 1;
        NrUeCtx *u = connected_ue(random++, k.assistance);
        ASSERT_NE(u, nullptr);
        u->caps.inactive_state = k.ue_support;
        cell->rrc_inactive.present = k.cell_support;
        EXPECT_EQ(enb_trig_connection_release_nr(&u->c, NGAP_CAUSE_RADIO_NETWORK, k.cause), 0);
        if (k.suspended) {
            DlDcch d(srb1_msg(u));
            ASSERT_EQ(d.c1(), 2);
            EXPECT_TRUE(d.m->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease
                                .suspendConfig_present);
            EXPECT_FALSE(lte_timer_is_active(&u->c.release_timer));
        } else {
            NgPdu r = next();
            EXPECT_EQ(r.code(), 42); // UE Context Release Request
            EXPECT_EQ(r.cause(), std::make_pair(0, k.cause));
        }
    }
}

// DL NAS for the inactive UE pages it (record at its TS 38.304 PF and PO,
// repetition one cycle later, supervision armed); a resume request with a
// wrong resumeMAC-I falls back to RRC setup and leaves it inactive; the
// model's resumeMAC-I resumes it in place: new C-RNTI, K_gNB* of the model,
// RRCResume integrity-protected under it; RRCResumeComplete reports the
// connected state, ends paging and delivers the NAS that waited.
TEST_F(NrInactive, PagedAndResumed)
{
    NrUeCtx *u = connected_ue(0x3001);
    ASSERT_NE(u, nullptr);
    suspend(u);
    ASSERT_EQ(u->c.state, UE_STATE_INACTIVE);
    NgPdu rep = next();
    ASSERT_EQ(rep.code(), 37);
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
    const uint64_t irnti = ri->i_rnti;
    const uint16_t old_rnti = u->c.rnti;
    const Bytes old_key(u->k_gnb, u->k_gnb + 32);

    // DL NAS: RAN paging.
    AmfPdu dl(AP_INITIATING_MESSAGE, 4, asn1_type_ngap_DownlinkNASTransport, 1);
    dl.ids(kAmfUeId, u->c.enb_ue_id);
    dl.nas(kDlNas);
    amf_send(dl);
    ASSERT_TRUE(run([&] { return lte_timer_is_active(&ri->ran_paging_sup_timer); }));
    const NrPagingCfg *pc = &cell->paging;
    const int T = 1 << pc->log2_t, N = 1 << pc->log2_n, Ns = 1 << pc->log2_ns;
    const int ue_id = kUeIdValue % 1024;
    const int pf = (T / N) * (ue_id % N), i_s = (ue_id / N) % Ns;
    const NrPagingRecord *rec = nullptr;
    const NrPagingRecord *r;
    list_for_each_entry(r, &cell->paging_lists[pf % NR_PAGING_LISTS], link)
    {
        if (r->identity == irnti)
            rec = r;
    }
    ASSERT_NE(rec, nullptr) << "no RAN paging record at PF " << pf;
    EXPECT_EQ(rec->ue_id, ue_id);
    EXPECT_EQ(rec->pf, pf);
    EXPECT_EQ(rec->i_s, i_s);
    EXPECT_EQ(rec->log2_t, pc->log2_t);
    EXPECT_EQ(ri->ran_paging_timer.expiry, enb->tti + (10 << pc->log2_t) - 10);
    EXPECT_EQ(ri->ran_paging_sup_timer.expiry, enb->tti + ri->supervision_ms);

    uint16_t mac = 0;
    Bytes star;
    const bool model = model_resume(old_key, cell->n_id_cell, cell->nr_cell_identity, old_rnti,
                                    cell->n_id_cell, cell->ssb_nr_arfcn, &mac, &star);
    const uint16_t ours =
            nr_compute_short_mac_i(&u->c.rbs, cell->nr_cell_identity, cell->n_id_cell, old_rnti);
    if (model) {
        EXPECT_EQ(ours, mac) << "resumeMAC-I differs from the model";
    } else {
        mac = ours;
    }
    auto request = [&](uint16_t m) { return resume_request(irnti, false, m, "mt-Access"); };

    // A wrong resumeMAC-I: RRC setup, the UE stays inactive.
    NrUeCtx *f1 = fresh_ue();
    ASSERT_NE(f1, nullptr);
    ues.push_back(f1);
    mlog.clear();
    const Bytes bad = request((uint16_t)(mac ^ 0x8000));
    enb_recv_ccch_nr(f1, bad.data(), (int)bad.size());
    EXPECT_TRUE(mlog.has("wrong resumeMAC-I"));
    EXPECT_TRUE(mlog.has("RRC Resume request: No matching UE"));
    EXPECT_EQ(f1->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
    EXPECT_EQ(u->c.state, UE_STATE_INACTIVE);

    // The right one: resumed in place.
    NrUeCtx *f2 = fresh_ue();
    ASSERT_NE(f2, nullptr);
    const uint16_t new_rnti = f2->c.rnti;
    const Bytes good = request(mac);
    enb_recv_ccch_nr(f2, good.data(), (int)good.size());
    EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
    EXPECT_EQ(u->c.rnti, new_rnti);
    EXPECT_EQ(memcmp(u->c.rbs.ue_cri, good.data(), 6), 0);
    EXPECT_TRUE(u->uecri_pending);
    EXPECT_FALSE(lte_timer_is_active(&ri->ran_paging_timer));
    if (model) {
        EXPECT_EQ(Bytes(u->k_gnb, u->k_gnb + 32), star) << "K_gNB* differs from the model";
    }
    // The fresh context goes with the old C-RNTI.
    EXPECT_EQ(f2->c.rnti, old_rnti);
    advance_to(enb->tti);

    Bytes pdcp;
    const Bytes resume = srb1_msg(u, &pdcp);
    DlDcch d(resume);
    ASSERT_EQ(d.c1(), 1); // rrcResume
    const auto &rs = d.m->message.u.c1.u.rrcResume;
    EXPECT_TRUE(rs.criticalExtensions.u.rrcResume.masterCellGroup_present);
    if (model) {
        ASSERT_GE(pdcp.size(), 6u);
        const uint32_t sn = (uint32_t)((pdcp[0] & 0x0f) << 8 | pdcp[1]);
        EXPECT_EQ(Bytes(pdcp.end() - 4, pdcp.end()),
                  model_mac(star, sn, Bytes(pdcp.begin(), pdcp.end() - 4)))
                << "RRCResume not protected under K_gNB*";
    }
    if (have_tool("/usr/bin/tshark"))
        nr_rrc_pcap::expect_in_order(view("nr-rrc.dl.dcch", resume),
                                     {"rrcResume", "radioBearerConfig", "masterCellGroup"});

    // RRCResumeComplete (PDCP SN 0 under the new keys: the MAC-I is not
    // checked on the way up here).
    enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
    ul(u, uper(asn1_type_nr_rrc_UL_DCCH_Message,
               "{ message c1: rrcResumeComplete: { rrc-TransactionIdentifier " +
                       std::to_string(rs.rrc_TransactionIdentifier) +
                       ", criticalExtensions rrcResumeComplete: { } } }"));
    NgPdu conn = next();
    ASSERT_EQ(conn.code(), 37);
    const uint32_t *st = conn.ie<uint32_t>(92, asn1_type_ngap_RRCState);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(*st, 1u); // connected
    EXPECT_FALSE(lte_timer_is_active(&ri->ran_paging_sup_timer));
    DlDcch nas(srb1_msg(u, nullptr, 2));
    EXPECT_EQ(nas.c1(), 5) << "the NAS PDU that waited"; // dlInformationTransfer
    EXPECT_FALSE(list_empty(&u->c.erab_list));
    EXPECT_GT(u->drb_count, 0);
    if (have_tool("/usr/bin/tshark"))
        nr_rrc_pcap::expect_in_order(view("ngap", conn.bytes),
                                     {"RRCInactiveTransitionReport", "RRCState: connected"});
    if (!model)
        NORVEX_SKIP("python3 with cryptography not found: keys not checked against the model");
    if (!have_tool("/usr/bin/tshark"))
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// A UE that does not answer its RAN paging is released through the AMF
// with cause UE-in-RRC-inactive-state-not-reachable once supervision ends.
TEST_F(NrInactive, UnansweredPagingReleases)
{
    NrUeCtx *u = connected_ue(0x4001);
    ASSERT_NE(u, nullptr);
    suspend(u);
    ASSERT_EQ(next().code(), 37);
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
    enb_add_paging_ran_ue_nr(u, 0);
    ASSERT_TRUE(lte_timer_is_active(&ri->ran_paging_sup_timer));
    const int64_t end = ri->ran_paging_sup_timer.expiry;
    advance_to(end);
    EXPECT_GE(ri->ran_paging_retx, 1);
    NgPdu r = next();
    EXPECT_EQ(r.code(), 42);
    EXPECT_EQ(r.cause(), std::make_pair(0, 40));
}

// The AMF's assistance information: the periodic registration timer
// (GPRS Timer 3, TS 24.008 10.5.7.4a) gives the largest T380 not above it;
// a UE identity index value of another form or a TAI list of 0 or 17
// entries leaves the UE without record.
TEST_F(NrInactive, AssistanceInformation)
{
    NrUeCtx *u = setup_ue("randomValue: " + bits(0x5001, 39));
    ASSERT_NE(u, nullptr);
    const struct {
        const char *name;
        uint8_t timer;
        int want; // T380 index, -2: no record
        int tais = 2;
        bool other_form = false;
    } cases[] = {
            {"50 minutes", 0x05, 3},
            {"3 minutes", 0xa3, 0},
            {"2 hours", 0x22, 5},
            {"4 seconds", 0x62, 0},
            {"320 hours", 0xc1, 7},
            {"deactivated", 0xe0, 7},
            {"12 hours", 0x2c, 7},
            {"6 minutes x 10", 0x06, 4},
            {"no TAI", 0x05, -2, 0},
            {"17 TAIs", 0x05, -2, 17},
            {"other form", 0x05, -2, 2, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto *a = static_cast<Ngap_CoreNetworkAssistanceInformationForInactive *>(
                asn1_new_value(asn1_type_ngap_CoreNetworkAssistanceInformationForInactive));
        ASSERT_NE(a, nullptr);
        assistance(a, k.timer);
        while ((int)a->tAIListForInactive.count < k.tais) {
            auto *it = ng_test::grow(&a->tAIListForInactive);
            ap_set_plmn(&it->tAI.pLMNIdentity, ng_test::kPlmn);
            asn1_set_octet_string_int(&it->tAI.tAC, 3, a->tAIListForInactive.count);
        }
        if (k.tais == 0)
            a->tAIListForInactive.count = 0;
        if (k.other_form)
            a->uEIdentityIndexValue.choice = 1;
        const int rc = nr_ue_rrc_inactive_from_ngap(u, a);
        if (k.other_form)
            a->uEIdentityIndexValue.choice = 0;
        if (k.tais == 0)
            a->tAIListForInactive.count = 2;
        asn1_free_value(asn1_type_ngap_CoreNetworkAssistanceInformationForInactive, a);
        if (k.want == -2) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(nr_ue_rrc_inactive(u), nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        const NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
        ASSERT_NE(ri, nullptr);
        EXPECT_EQ(ri->cn_t380_idx, k.want);
        EXPECT_EQ(ri->ue_id_value, kUeIdValue);
        EXPECT_EQ(ri->ue_drx, 2);
        EXPECT_EQ(ri->tai_count, k.tais);
    }
}

// The request's identity: the short I-RNTI compares 24 bits, the full one
// all 40 (a full identity differing above bit 24 names nobody).
TEST_F(NrInactive, ResumeIdentityForms)
{
    const struct {
        const char *name;
        bool full;
        uint64_t flip; // bits of the I-RNTI changed in the request
        bool resumed;
    } cases[] = {
            {"short", false, 0, true},
            {"short ignores the high bits", false, 1ull << 30, true},
            {"full", true, 0, true},
            {"full with other high bits", true, 1ull << 30, false},
    };
    uint64_t random = 0x6000;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        NrUeCtx *u = inactive_ue(random++);
        ASSERT_NE(u, nullptr);
        const uint64_t id = nr_ue_rrc_inactive(u)->i_rnti ^ k.flip;
        NrUeCtx *f = fresh_ue();
        ASSERT_NE(f, nullptr);
        mlog.clear();
        const Bytes req = resume_request(id, k.full, resume_mac(u), "mo-Data");
        enb_recv_ccch_nr(f, req.data(), (int)req.size());
        if (k.resumed) {
            EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
            DlDcch d(srb1_msg(u));
            EXPECT_EQ(d.c1(), 1); // rrcResume
            advance_to(enb->tti); // the fresh context goes
        } else {
            ues.push_back(f);
            EXPECT_EQ(u->c.state, UE_STATE_INACTIVE);
            EXPECT_TRUE(mlog.has("RRC Resume request: No matching UE"));
            EXPECT_EQ(f->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
        }
    }
}

// An RNA update is answered by RRCRelease with suspendConfig again (the
// suspension time kept), or, after more than `release_timer_mins` of
// suspension, by a release through the AMF with user inactivity.
TEST_F(NrInactive, RnaUpdate)
{
    const struct {
        const char *name;
        int release_mins;
        int64_t after_ms;
        bool released;
    } cases[] = {
            {"no release timer", 0, 3600000, false},
            {"within the release timer", 1, 30000, false},
            {"beyond the release timer", 1, 61000, true},
    };
    uint64_t random = 0x7000;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        cell->rrc_inactive.release_timer_mins = k.release_mins;
        NrUeCtx *u = inactive_ue(random++);
        ASSERT_NE(u, nullptr);
        NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
        ri->suspend_time = enb->tti - k.after_ms;
        const int64_t suspended_at = ri->suspend_time;
        NrUeCtx *f = fresh_ue();
        ASSERT_NE(f, nullptr);
        const Bytes req = resume_request(ri->i_rnti, false, resume_mac(u), "rna-Update");
        enb_recv_ccch_nr(f, req.data(), (int)req.size());
        if (k.released) {
            NgPdu r = next();
            EXPECT_EQ(r.code(), 42);
            EXPECT_EQ(r.cause(), std::make_pair(0, 20));
        } else {
            DlDcch d(srb1_msg(u));
            ASSERT_EQ(d.c1(), 2); // rrcRelease
            const auto &ies = d.m->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease;
            EXPECT_TRUE(ies.suspendConfig_present);
            EXPECT_EQ(asn1_bit_string_to_int(&ies.suspendConfig.fullI_RNTI), expected_i_rnti(u));
            EXPECT_EQ(ri->suspend_time, suspended_at);
        }
        advance_to(enb->tti);
    }
}

// The operator's release: asking for suspension suspends a UE that may go
// to RRC-inactive; without asking, such a UE is released with NG-RAN
// generated reason; asking for a UE that may not is an error, and the UE
// is released with user inactivity.
TEST_F(NrInactive, OperatorRelease)
{
    const struct {
        const char *name;
        bool may_suspend;
        int suspend;
        int want_rc, want_cause; // cause -1: suspended
        const char *err;
    } cases[] = {
            {"suspension asked", true, 1, 0, -1, ""},
            {"release of a suspendable UE", true, 0, 0, 3, ""},
            {"suspension refused", false, 1, -1, 20, "UE cannot be sent in RRC Inactive mode"},
    };
    uint64_t random = 0x9000;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        NrUeCtx *u = connected_ue(random++);
        ASSERT_NE(u, nullptr);
        u->caps.inactive_state = k.may_suspend;
        char err[96] = "";
        EXPECT_EQ(enb_nr_release_ue(u, nullptr, nullptr, -1, 0, k.suspend, err, sizeof(err)),
                  k.want_rc);
        EXPECT_STREQ(err, k.err);
        if (k.want_cause < 0) {
            DlDcch d(srb1_msg(u));
            ASSERT_EQ(d.c1(), 2);
            EXPECT_TRUE(d.m->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease
                                .suspendConfig_present);
        } else {
            NgPdu r = next();
            EXPECT_EQ(r.code(), 42);
            EXPECT_EQ(r.cause(), std::make_pair(0, k.want_cause));
        }
    }
}

// The SDT inactivity timer runs only in a small-data session, for the
// cell's session inactivity time; it suspends the UE again when it ends.
TEST_F(NrInactive, SdtInactivityTimer)
{
    NrUeCtx *u = inactive_ue(0xa001);
    ASSERT_NE(u, nullptr);
    NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
    cell->rrc_inactive.sdt.session_inactivity_timer = 250;
    EXPECT_EQ(nr_ue_start_inactive_sdt_timer(u), 0);
    EXPECT_FALSE(lte_timer_is_active(&ri->sdt_inactivity_timer));
    ri->sdt_state = NR_SDT_SESSION;
    ASSERT_EQ(nr_ue_start_inactive_sdt_timer(u), 1);
    EXPECT_EQ(ri->sdt_inactivity_timer.expiry, enb->tti + 250);
    mlog.clear();
    advance_to(ri->sdt_inactivity_timer.expiry);
    EXPECT_TRUE(mlog.has("Stop SDT session: suspend due to inactivity"));
    DlDcch d(srb1_msg(u));
    ASSERT_EQ(d.c1(), 2);
    EXPECT_TRUE(
            d.m->message.u.c1.u.rrcRelease.criticalExtensions.u.rrcRelease.suspendConfig_present);
}

// The periodic RNA update that does not come releases the UE through the
// AMF with user inactivity.
TEST_F(NrInactive, MissingRnaUpdateReleases)
{
    NrUeCtx *u = inactive_ue(0x8001);
    ASSERT_NE(u, nullptr);
    const NrUeRrcInactive *ri = nr_ue_rrc_inactive(u);
    ASSERT_TRUE(lte_timer_is_active(&ri->rna_update_timer));
    advance_to(ri->rna_update_timer.expiry);
    NgPdu r = next();
    EXPECT_EQ(r.code(), 42);
    EXPECT_EQ(r.cause(), std::make_pair(0, 20));
}

} // namespace
