// Handover of NR UEs between the cells of one gNB, in two standalone cells
// (PCI 500 and 501 on one carrier, each the other's neighbour) whose base
// station talks over the user-space SCTP stack to an AMF played by the test.
// A UE with PDU session 1 (5QI 9, QFI 1) set up by its Initial Context Setup
// is handed over: the target context waits with the session's DRB and the
// key K-gNB* (checked against a python model of TS 33.501 A.11), the
// source sends the RRCReconfiguration of the target (read by tshark), the
// UE's msg3 with the C-RNTI MAC CE and its RRCReconfigurationComplete in the
// target complete the handover, and a DL G-PDU of the session reaches the
// UE through the target. Cancel, the relocation timers, refusals, the A3
// measurement report, the operator's command and the NG handover through
// the test AMF (relaying to the same gNB, the target in another tracking
// area; tshark reads its NGAP PDUs) are checked as well.
#include "enb/nr_rrc/nr_ho.h"

#include "../xnap/xn_test_peer.h"
#include "nr_dcch_fixture.h"

#include "api/com.h"
#include "api/mon.h"
#include "common/asn1/s1ap.h"
#include "common/json_parse.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/xnap/enb_xnap.h"
#include "enb/xnap/xn_ho.h"
#include "l2/rlc.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_ul_rx.h"
#include "libltephy/phy_lib.h"
#include "network/xnap.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace nr_dcch_test;

const Bytes kKey(32, 0x5a);
const Bytes kDlNas = {0x7E, 0x00, 0x64, 0x6F};
constexpr int64_t kAmfUeId = 0x2345;
constexpr uint8_t kLcidCrnti = 58; // C-RNTI MAC CE
constexpr uint8_t kLcidPadding = 63;
constexpr int kTbLen = 11;

// A standalone cell of the test carrier with @p pci and tracking area
// @p tac, on its own RF port, with the other cell as its NR neighbour.
std::string
ho_cell(int id, int pci, int other, int tac)
{
    std::string keys = nr_cell_test::nr_cell_keys;
    keys.replace(keys.find("n_id_cell: 500"), 14, "n_id_cell: " + std::to_string(pci));
    return "{cell_id: " + std::to_string(id) + ", rf_port: " + std::to_string(id - 1) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: " + std::to_string(tac) +
           "}], ncell_list: [{rat: 'nr', cell_id: " + std::to_string(other) + "}]}";
}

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
    const NrRrc_RRCReconfiguration &reconf() const
    {
        return m->message.u.c1.u.rrcReconfiguration;
    }
};

// K-gNB* of the python model, or empty when python3 is missing.
Bytes
model_kgnb_star(const Bytes &key, int pci, int arfcn)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return {};
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/nr_rrc/nr_kgnb_star.py " + hexs(key) +
                    " " + std::to_string(pci) + " " + std::to_string(arfcn) + " 2>&1",
            &st);
    if (st != 0 || out.size() < 64)
        return {};
    Bytes k;
    for (int i = 0; i < 32; i++)
        k.push_back((uint8_t)std::stoi(out.substr((size_t)(2 * i), 2), nullptr, 16));
    return k;
}

class NrHo : public NrRrcDcch
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
    void SetUp() override
    {
        NrRrcDcch::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The mobility procedures of the NG host, as the base station has
        // them; contexts the NG side creates log where the test's UEs do.
        enb_ng_ho_install(&ng);
        saved_enb_log = enb->log;
        enb->log = mlog.log;
    }
    void TearDown() override
    {
        if (enb && saved_enb_log)
            enb->log = saved_enb_log;
        NrRrcDcch::TearDown();
    }
    LogCtx *saved_enb_log = nullptr;
    std::string cells_config() const override
    {
        return ho_cell(1, 500, 2, 1) + ", " + ho_cell(2, 501, 1, 2) + "], rf_ports: [{}, {}";
    }
    NrCell *cell2()
    {
        return nr_cell(1);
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
    // The one DL-DCCH message queued on SRB1 (headers and MAC-I stripped).
    Bytes srb_msg(NrUeCtx *u)
    {
        EXPECT_TRUE(run([&] { return srb_has_data(u); })) << "nothing on SRB1";
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        std::vector<Bytes> v;
        uint8_t buf[10000];
        while (rb && srb_has_data(u)) {
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            if (n <= 8)
                break;
            v.emplace_back(buf + 4, buf + n - 4);
        }
        EXPECT_EQ(v.size(), 1u);
        return v.empty() ? Bytes() : v[0];
    }
    void reconfiguration_complete(NrUeCtx *u, uint32_t transaction)
    {
        ul(u, uper(asn1_type_nr_rrc_UL_DCCH_Message,
                   "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                           std::to_string(transaction) +
                           ", criticalExtensions rrcReconfigurationComplete: { } } }"));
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
        const uint8_t a[4] = {127, 0, 0, 78};
        asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, a, 32);
        asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, 0x01020305);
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
    AmfPdu initial_context_setup(NrUeCtx *u)
    {
        AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
        p.ids(kAmfUeId, u->c.enb_ue_id);
        ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
        auto *an = p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        const CnSnssai sn = {1, 0, 0};
        ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &sn);
        auto *a = p.add<Ngap_UEAggregateMaximumBitRate>(
                110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 50000000);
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
        const uint8_t none[2] = {0x00, 0x00}; // NEA0 and NIA0 only
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0),
                                  kKey.data(), 256);
        p.nas(kDlNas);
        if (ics_extra)
            ics_extra(p);
        return p;
    }
    /// Adds IEs to the Initial Context Setup of ue_with_session().
    std::function<void(AmfPdu &)> ics_extra;
    // A UE of the first cell with session 1 set up; @p teid its DL TEID.
    NrUeCtx *ue_with_session(uint64_t random, uint32_t *teid)
    {
        NrUeCtx *u = setup_ue("randomValue: " + bits(random, 39));
        if (!u)
            return nullptr;
        ul(u, setup_complete(1, ""));
        EXPECT_EQ(next().code(), 15);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        u->cap_complete = 1;
        amf_send(initial_context_setup(u));
        DlDcch smc(srb_msg(u));
        EXPECT_EQ(smc.c1(), 4);
        if (smc.c1() != 4)
            return nullptr;
        const Bytes cmp = uper(asn1_type_nr_rrc_UL_DCCH_Message,
                               "{ message c1: securityModeComplete: { rrc-TransactionIdentifier " +
                                       std::to_string(smc.m->message.u.c1.u.securityModeCommand
                                                              .rrc_TransactionIdentifier) +
                                       ", criticalExtensions securityModeComplete: { } } }");
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        PacketBuf *p = pdcp_packet_new(cmp.data(), (int)cmp.size());
        rb->pdcp.entity->entity->rx_deliv = 2;
        p->data[-2] = 0;
        p->data[-1] = 1;
        memset(p->data + cmp.size(), 0, 4);
        rb->deliver(rb->deliver_opaque, p);
        DlDcch d(srb_msg(u));
        EXPECT_EQ(d.c1(), 0);
        if (d.c1() != 0)
            return nullptr;
        reconfiguration_complete(u, d.reconf().rrc_TransactionIdentifier);
        NgPdu rsp = next();
        EXPECT_EQ(rsp.code(), 14);
        const auto *ok = rsp.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
                72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
        *teid = 0;
        if (ok && ok->count) {
            void *v = nullptr;
            const ASN1OctetString &o = ok->elems[0].pDUSessionResourceSetupResponseTransfer;
            if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, o.buf,
                                 o.len, nullptr) > 0 &&
                v) {
                auto *t = static_cast<Ngap_PDUSessionResourceSetupResponseTransfer *>(v);
                const auto &g = t->dLQosFlowPerTNLInformation.uPTransportLayerInformation;
                for (uint64_t i = 0; g.choice == 0 && i < g.u.gTPTunnel.gTP_TEID.len; i++)
                    *teid = *teid << 8 | g.u.gTPTunnel.gTP_TEID.buf[i];
                asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, t);
            }
        }
        EXPECT_TRUE(u->security_active);
        return u;
    }
    NrUeCtx *target_of(NrUeCtx *s)
    {
        UECommon *c = s->ho_other_cell ? cell_find_ue_by_rnti(s->ho_other_cell, s->ho_other_rnti)
                                       : nullptr;
        return c && c->type == UE_TYPE_NR ? nr_ue(c) : nullptr;
    }
    void tick(int ms = 1)
    {
        lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + ms);
    }
    // The UE's msg3 in @p cell with the C-RNTI MAC CE of @p crnti, as the
    // demodulator returns it for a temporary UE of the access.
    void msg3_crnti(NrCell *c, int crnti)
    {
        NrUeCtx *w = nr_ue_alloc1(c, -1, nullptr, 0, 0);
        ASSERT_NE(w, nullptr);
        w->c.log = mlog.log;
        enb_set_ue_state(&w->c, UE_STATE_RECV_MSG3);
        NrUeServCell *sc = w->serv_cells[0];
        NrUlDataTransfer *dt = &sc->ul_harq[0];
        c->ul_cur_slot = 1234;
        dt->state = UL_DT_WAIT_RX;
        dt->rx_slot = (int32_t)c->ul_cur_slot;
        dt->n_rep = dt->n_rep_for_decode = 1;
        dt->tb_len = kTbLen;
        dt->mod = 1;
        dt->code_rate = 379;
        dt->n_tx = 1;
        dt->n_symb = 14;
        dt->serv_ul = sc->pusch_ul->cur_ul_bwp;
        dt->msg3 = 1;
        Bytes tb = {kLcidCrnti, (uint8_t)(crnti >> 8), (uint8_t)crnti, kLcidPadding};
        tb.resize(kTbLen, 0);
        NrPuschDesc d;
        memset(&d, 0, sizeof(d));
        const NrRbRange r = {10, 4};
        d.rb_alloc = static_cast<NrRbRange *>(tvk_memdup(&r, sizeof(r)));
        d.n_ranges = 1;
        d.n_prb = 4;
        d.n_symb = 14;
        d.n_codeword = 1;
        d.n_layer = 1;
        d.cw[0].tb_len = (int32_t)tb.size();
        d.cw[0].mod = 1;
        d.cw[0].data = static_cast<uint8_t *>(tvk_mallocz(tb.size() + 3));
        memcpy(d.cw[0].data, tb.data(), tb.size());
        d.cw[0].dec_status = 1;
        d.snr_db = 20;
        d.signal_db = -90;
        NrPuschState *st = tvk_new<NrPuschState>();
        st->uldt.dt = dt;
        list_add_tail(&st->uldt.link, &sc->ul_harq_refs);
        st->cg_sdt_idx = -1;
        st->rep = 1;
        d.owner_ref = st;
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PUSCH;
        p.count = 1;
        p.ptr = tvk_memdup(&d, sizeof(d));
        nr_handle_rx_event(c, &p, 0);
    }
    // The source is gone: the target context takes its place among the
    // test's UEs.
    void replace(NrUeCtx *s, NrUeCtx *t)
    {
        for (NrUeCtx *&u : ues)
            if (u == s)
                u = t;
    }
    void dissect_rrc(const Bytes &msg, const std::vector<std::string> &want)
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", msg.data(), msg.size()), want);
    }
    void dissect(const NgPdu &p, const std::vector<std::string> &want)
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("ngap", p.bytes.data(), p.bytes.size()), want);
    }
    uint32_t count_in(NrCell *c, int ev)
    {
        return cevent_get(&c->cell_common.counters, ev);
    }
    bool tshark_missing = false;
};

// The handover of a UE with session 1 to the other cell and inside its own
// cell: the waiting target keeps the session on a DRB of the same identity
// and uses K-gNB* of its PCI and SSB ARFCN (python model); the source's
// RRCReconfiguration re-establishes the PDCP of SRB1, SRB2 and the DRB,
// carries the cell group and the key update (tshark); the msg3 with the
// C-RNTI MAC CE connects the target, whose RRCReconfigurationComplete
// completes the handover: the source is freed, the target has the UE's
// NGAP identity, and a DL G-PDU of the session reaches its DRB.
TEST_F(NrHo, IntraGnbHandoverEndToEnd)
{
    struct Case {
        const char *name;
        int target; // index of the target cell
        bool start; // through nr_start_handover() (the cell is no neighbour of itself)
    } cases[] = {{"other cell", 1, true}, {"same cell", 0, false}};
    uint64_t r = 300;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        NrCell *tc = nr_cell(k.target);
        uint32_t teid = 0;
        NrUeCtx *s = ue_with_session(r++, &teid);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(teid, 0u);
        const int ue_id = s->c.enb_ue_id;
        const PduSession *ss = enb_pdu_session_find(&s->c, 1);
        ASSERT_TRUE(ss && ss->flows[1] && ss->flows[1]->drb);
        const int drb = ss->flows[1]->drb->identity;
        const uint32_t src_success = count_in(cell, CEV_HANDOVER_SOURCE_SUCCESS);
        const uint32_t tgt_success = count_in(tc, CEV_HANDOVER_TARGET_SUCCESS);
        // The source's DL link adaptation, kept inside one cell only.
        s->serv_cells[0]->cqi = 13;
        s->serv_cells[0]->cqi_offset = 1.5f;
        tc->ue_opts.sib1_delivery_during_ho = k.start;

        if (k.start)
            ASSERT_EQ(nr_start_handover(s, HO_TYPE_AUTO, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
        else
            ASSERT_EQ(intra_enb_handover_nr(s, tc), 0);
        EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING);
        NrUeCtx *t = target_of(s);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->cell, tc);
        EXPECT_EQ(t->ho_state, HO_TARGET_WAITING);
        EXPECT_EQ(t->c.state, UE_STATE_STOPPED);
        const PduSession *ts = enb_pdu_session_find(&t->c, 1);
        ASSERT_TRUE(ts && ts->flows[1] && ts->flows[1]->drb);
        EXPECT_EQ(ts->flows[1]->drb->identity, drb);
        EXPECT_EQ(t->serv_cells[0]->cqi == 13 && t->serv_cells[0]->cqi_offset == 1.5f, !k.start);
        const Bytes want = model_kgnb_star(kKey, tc->n_id_cell, tc->ssb_nr_arfcn);
        if (want.empty())
            tshark_missing = true;
        else
            EXPECT_EQ(Bytes(t->k_gnb, t->k_gnb + 32), want);

        // The command leaves the source from its timer.
        tick();
        const Bytes m = srb_msg(s);
        DlDcch d(m);
        ASSERT_EQ(d.c1(), 0);
        const auto &ies = d.reconf().criticalExtensions.u.rrcReconfiguration;
        ASSERT_TRUE(ies.radioBearerConfig_present);
        const auto &drbs = ies.radioBearerConfig.drb_ToAddModList;
        ASSERT_EQ(drbs.count, 1u);
        EXPECT_EQ((int)drbs.elems[0].drb_Identity, drb);
        EXPECT_TRUE(drbs.elems[0].reestablishPDCP_present);
        EXPECT_EQ(ies.radioBearerConfig.srb_ToAddModList.count, 2u);
        EXPECT_FALSE(ies.radioBearerConfig.securityConfig_present) << "same algorithms";
        EXPECT_TRUE(ies.nonCriticalExtension.masterCellGroup_present);
        ASSERT_TRUE(ies.nonCriticalExtension.masterKeyUpdate_present);
        EXPECT_EQ(ies.nonCriticalExtension.masterKeyUpdate.nextHopChainingCount, 0u);
        EXPECT_EQ(ies.nonCriticalExtension.dedicatedSIB1_Delivery_present, k.start);
        std::vector<std::string> want_rrc = {
                "rrcReconfiguration",     "srb-ToAddModList",
                "srb-Identity: 1",        "reestablishPDCP: true",
                "drb-ToAddModList",       "drb-Identity: " + std::to_string(drb),
                "reestablishPDCP: true",  "masterCellGroup",
                "masterKeyUpdate",        "keySetChangeIndicator: False",
                "nextHopChainingCount: 0"};
        if (k.start) // the target's SIB1, its cell's own values
            want_rrc.insert(want_rrc.end(), {"dedicatedSIB1-Delivery", "cellSelectionInfo",
                                             "plmn-IdentityInfoList", "trackingAreaCode"});
        dissect_rrc(m, want_rrc);
        EXPECT_TRUE(s->reloc_timer.active);

        // The UE in the target: msg3 with its new C-RNTI, then the
        // completion of the command's transaction.
        const uint16_t s_rnti = (uint16_t)s->c.rnti;
        msg3_crnti(tc, t->c.rnti);
        EXPECT_EQ(t->c.state, UE_STATE_CONNECTED);
        EXPECT_EQ(t->ho_state, HO_TARGET_WAITING);
        reconfiguration_complete(t, d.reconf().rrc_TransactionIdentifier);
        EXPECT_EQ(t->ho_state, 0);
        UECommon *left = cell_find_ue_by_rnti(&cell->cell_common, s_rnti);
        EXPECT_TRUE(left == nullptr || left == &t->c) << "the source is freed";
        replace(s, t);
        EXPECT_EQ(t->c.enb_ue_id, ue_id);
        EXPECT_EQ(t->ng_context, 1);
        EXPECT_EQ(t->amf_ue_id, (uint64_t)kAmfUeId);
        EXPECT_EQ(count_in(cell, CEV_HANDOVER_SOURCE_SUCCESS), src_success + 1);
        EXPECT_EQ(count_in(tc, CEV_HANDOVER_TARGET_SUCCESS), tgt_success + 1);

        // DL user plane through the target. The re-established PDCP entity
        // may have queued its status report (a control PDU): taken first.
        Rb *tdrb = ts->flows[1]->drb;
        const uint32_t bit = tdrb->lc_index < 32 ? 1u << (31 - tdrb->lc_index) : 0;
        uint8_t buf[2048];
        for (int i = 0; i < 4 && (t->c.rbs.lc_has_data & bit) != 0; i++) {
            int nd = 0, poll = 0;
            const int n = rlc_get_pdu(tdrb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
            ASSERT_GT(n, 3);
            EXPECT_EQ(buf[3] & 0x80, 0) << "a PDCP control PDU";
        }
        // A G-PDU to the session's DL TEID, QFI 1.
        sockaddr_storage gtp = {};
        socklen_t glen = sizeof(gtp);
        ASSERT_EQ(getsockname(real_net->gtp->fd, reinterpret_cast<sockaddr *>(&gtp), &glen), 0);
        const Bytes payload = {0x45, 0x00, 0x00, 0x14, 0x0a, 0x0b, 0x0c};
        Bytes g = {0x34,
                   0xff,
                   0,
                   0,
                   (uint8_t)(teid >> 24),
                   (uint8_t)(teid >> 16),
                   (uint8_t)(teid >> 8),
                   (uint8_t)teid,
                   0,
                   0,
                   0,
                   0x85,
                   0x01,
                   0x00,
                   0x01,
                   0x00};
        g.insert(g.end(), payload.begin(), payload.end());
        g[3] = (uint8_t)(g.size() - 8);
        const int fd = socket(gtp.ss_family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(sendto(fd, g.data(), g.size(), 0, reinterpret_cast<sockaddr *>(&gtp), glen),
                  (ssize_t)g.size());
        close(fd);
        ASSERT_TRUE(run([&] { return (t->c.rbs.lc_has_data & bit) != 0; }, 2000))
                << "nothing on the target's DRB";
        int nd = 0, poll = 0;
        const int n = rlc_get_pdu(tdrb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
        // RLC AMD header and PDCP data header of 18-bit SNs, 3 bytes each.
        ASSERT_EQ(n, 6 + (int)payload.size()) << hexs(Bytes(buf, buf + (n > 0 ? n : 0)));
        EXPECT_EQ(buf[3] & 0x80, 0x80) << "a PDCP data PDU";
        EXPECT_EQ(Bytes(buf + 6, buf + n), payload);
    }
    if (tshark_missing)
        NORVEX_SKIP("tshark or python3 not found: not every value was checked");
}

// Cancel before the command left: the target context goes, the source keeps
// its session and sends nothing; a new handover can start.
TEST_F(NrHo, CancelFreesTheTarget)
{
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(320, &teid);
    ASSERT_NE(s, nullptr);
    NrCell *tc = cell2();
    const uint32_t cancels = count_in(tc, CEV_HANDOVER_TARGET_CANCEL);
    ASSERT_EQ(nr_start_handover(s, HO_TYPE_INTRA, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    NrUeCtx *t = target_of(s);
    ASSERT_NE(t, nullptr);
    const uint16_t t_rnti = (uint16_t)t->c.rnti;
    enb_handover_cancel_nr(s, HO_CANCEL_OTHER);
    EXPECT_EQ(s->ho_state, 0);
    EXPECT_EQ(cell_find_ue_by_rnti(&tc->cell_common, t_rnti), nullptr);
    EXPECT_EQ(count_in(tc, CEV_HANDOVER_TARGET_CANCEL), cancels + 1);
    tick();
    EXPECT_FALSE(srb_has_data(s)) << "no command after the cancel";
    EXPECT_NE(enb_pdu_session_find(&s->c, 1), nullptr);
    ASSERT_EQ(nr_start_handover(s, HO_TYPE_INTRA, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    EXPECT_NE(target_of(s), nullptr);
}

// The UE never reaches the target: at T_RELOC_OVERALL the handover is
// cancelled (the target freed) and the AMF is asked to release the UE with
// failure-in-radio-interface-procedure.
TEST_F(NrHo, RelocOverallExpiryReleasesTheUe)
{
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(330, &teid);
    ASSERT_NE(s, nullptr);
    NrCell *tc = cell2();
    enb->ho_timers.nr_intra_t_reloc_overall = 40;
    ASSERT_EQ(nr_start_handover(s, HO_TYPE_INTRA, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    const uint16_t t_rnti = (uint16_t)target_of(s)->c.rnti;
    tick();
    srb_msg(s);
    mlog.clear();
    tick(39);
    EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING) << "not before its time";
    tick(2);
    EXPECT_TRUE(mlog.has("Handover T_RELOC_OVERALL expiry"));
    EXPECT_EQ(s->ho_state, 0);
    EXPECT_EQ(cell_find_ue_by_rnti(&tc->cell_common, t_rnti), nullptr);
    NgPdu rel = next();
    ASSERT_EQ(rel.code(), 42); // UEContextReleaseRequest
    EXPECT_EQ(rel.cause(), std::make_pair(0, (int)NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE));
    dissect(rel, {"UEContextReleaseRequest", "failure-in-radio-interface-procedure"});
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDU was not dissected");
}

// What refuses a handover: an unknown neighbour (-2), a UE already in
// handover or without an active bearer (-1), an undecodable command at
// the source (cancelled, counted as dropped), a preparation information
// that does not decode or lacks the source configuration (-1, logged,
// nothing handed out).
TEST_F(NrHo, Refusals)
{
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(340, &teid);
    ASSERT_NE(s, nullptr);
    NrCell *tc = cell2();
    EXPECT_EQ(nr_start_handover(s, HO_TYPE_AUTO, 77, tc->ssb_nr_arfcn), HO_START_NO_NEIGHBOUR);
    EXPECT_EQ(nr_start_handover(s, HO_TYPE_AUTO, tc->n_id_cell, tc->ssb_nr_arfcn + 1),
              HO_START_NO_NEIGHBOUR);
    EXPECT_EQ(nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn), HO_START_NO_PATH);

    NrUeCtx *bare = setup_ue("randomValue: " + bits(341, 39));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(nr_start_handover(bare, HO_TYPE_AUTO, tc->n_id_cell, tc->ssb_nr_arfcn),
              HO_START_NOT_POSSIBLE);

    ASSERT_EQ(nr_start_handover(s, HO_TYPE_INTRA, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    EXPECT_EQ(nr_start_handover(s, HO_TYPE_INTRA, tc->n_id_cell, tc->ssb_nr_arfcn),
              HO_START_NOT_POSSIBLE);
    const uint32_t drops = count_in(cell, CEV_HANDOVER_COMMAND_DROPS);
    const uint8_t junk[] = {0xff, 0xff, 0xff};
    EXPECT_EQ(nr_ho_command_to_ue(s, junk, sizeof(junk)), -1);
    EXPECT_EQ(count_in(cell, CEV_HANDOVER_COMMAND_DROPS), drops + 1);
    EXPECT_EQ(s->ho_state, 0) << "cancelled";

    const std::string hpi = "{ criticalExtensions c1: handoverPreparationInformation: {"
                            " ue-CapabilityRAT-List { }";
    const struct {
        Bytes hpi;
        const char *log;
    } bad[] = {
            {{0x00}, "HandoverPreparationInformation: ASN1 decode error"}, // truncated
            {{0x80}, "HandoverPreparationInformation: invalid content"},   // a future extension
            {uper(asn1_type_nr_rrc_HandoverPreparationInformation, hpi + " } }"),
             "HandoverPreparationInformation: invalid content"}, // no source configuration
            {uper(asn1_type_nr_rrc_HandoverPreparationInformation,
                  hpi + ", sourceConfig { rrcReconfiguration ''H } } }"),
             "RRCReconfiguration: ASN1 decode error"},
            {uper(asn1_type_nr_rrc_HandoverPreparationInformation,
                  hpi + ", sourceConfig { rrcReconfiguration '" +
                          hexs(uper(asn1_type_nr_rrc_RRCReconfiguration,
                                    "{ rrc-TransactionIdentifier 0, criticalExtensions"
                                    " rrcReconfiguration: { } }")) +
                          "'H } } }"),
             "HandoverPreparationInformation: invalid content"}, // no bearers, no cell group
    };
    bare->ho_type = HO_TYPE_INTRA;
    for (const auto &b : bad) {
        SCOPED_TRACE(b.log);
        mlog.clear();
        NrRrc_RRCReconfiguration *rc = nullptr;
        NrRrc_CellGroupConfig *mcg = nullptr, *scg = nullptr;
        NrRrc_RadioBearerConfig *sn = nullptr;
        EXPECT_EQ(enb_decode_handover_preparation_information_nr(bare, b.hpi.data(),
                                                                 (int)b.hpi.size(), &rc, &mcg, &sn,
                                                                 &scg, kKey.data(), 0),
                  -1);
        EXPECT_TRUE(mlog.has(b.log));
        EXPECT_EQ(rc, nullptr);
        EXPECT_EQ(mcg, nullptr);
    }
}

} // namespace

namespace
{

using namespace nr_dcch_test;

// The serving cell's explicit measurement configuration: measId 1 links the
// carrier's object to an A3 report configuration, measId 2 to an A1 one.
std::string
meas_config(int ssb_arfcn)
{
    const std::string obj =
            "{ measObjectId 1, measObject measObjectNR: { ssbFrequency " +
            std::to_string(ssb_arfcn) +
            ", ssbSubcarrierSpacing kHz30, referenceSignalConfig { }, quantityConfigIndex 1,"
            " offsetMO { } } }";
    const std::string tail = ", rsType ssb, reportInterval ms480, reportAmount r8,"
                             " reportQuantityCell { rsrp TRUE, rsrq FALSE, sinr FALSE },"
                             " maxReportCells 4, includeBeamMeasurements FALSE }";
    return "{ measObjectToAddModList { " + obj +
           " }, reportConfigToAddModList { { reportConfigId 1, reportConfig reportConfigNR: {"
           " reportType eventTriggered: { eventId eventA3: { a3-Offset rsrp: 6, reportOnLeave"
           " FALSE, hysteresis 2, timeToTrigger ms160, useAllowedCellList FALSE }" +
           tail +
           " } }, { reportConfigId 2, reportConfig reportConfigNR: { reportType eventTriggered: {"
           " eventId eventA1: { a1-Threshold rsrp: 60, reportOnLeave FALSE, hysteresis 2,"
           " timeToTrigger ms160 }" +
           tail +
           " } } }, measIdToAddModList { { measId 1, measObjectId 1, reportConfigId 1 },"
           " { measId 2, measObjectId 1, reportConfigId 2 } } }";
}

// A MeasurementReport of @p meas_id listing the neighbours @p pcis, with
// the PCell's SSB result when @p serving.
Bytes
meas_report(int meas_id, const std::vector<int> &pcis, bool serving)
{
    std::string neigh;
    for (size_t i = 0; i < pcis.size(); i++)
        neigh += std::string(i ? ", " : "") + "{ physCellId " + std::to_string(pcis[i]) +
                 ", measResult { cellResults { resultsSSB-Cell { rsrp 70 } } } }";
    const std::string cell_results =
            serving ? "{ resultsSSB-Cell { rsrp 50 } }" : "{ resultsCSI-RS-Cell { rsrp 50 } }";
    return uper(asn1_type_nr_rrc_UL_DCCH_Message,
                "{ message c1: measurementReport: { criticalExtensions measurementReport: {"
                " measResults { measId " +
                        std::to_string(meas_id) +
                        ", measResultServingMOList { { servCellId 0, measResultServingCell {"
                        " physCellId 500, measResult { cellResults " +
                        cell_results + " } } } }, measResultNeighCells measResultListNR: { " +
                        neigh + " } } } } }");
}

// A MeasurementReport of the A3 configuration starts the handover towards
// the first reported neighbour that is one (an unknown PCI before it is
// passed over); an A1 report, an unknown measId or a report without the
// PCell's SSB result start nothing.
TEST_F(NrHo, MeasurementReportA3StartsTheHandover)
{
    NrCell *tc = cell2();
    void *v = nullptr;
    ASN1Error err = {};
    const std::string text = meas_config(cell->ssb_nr_arfcn);
    ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_MeasConfig, text.c_str(), text.size(), &err), 0)
            << err.message;
    if (cell->meas.meas_config)
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, cell->meas.meas_config);
    cell->meas.meas_config = v;
    cell->ue_opts.ho_from_meas = 1;
    const struct {
        const char *name;
        int meas_id;
        std::vector<int> pcis;
        bool serving;
        bool handover;
    } cases[] = {
            {"A3, second neighbour", 1, {77, tc->n_id_cell}, true, true},
            {"A1", 2, {tc->n_id_cell}, true, false},
            {"unknown measId", 5, {tc->n_id_cell}, true, false},
            {"no PCell SSB result", 1, {tc->n_id_cell}, false, false},
    };
    uint64_t r = 350;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t teid = 0;
        NrUeCtx *s = ue_with_session(r++, &teid);
        ASSERT_NE(s, nullptr);
        ul(s, meas_report(k.meas_id, k.pcis, k.serving));
        EXPECT_EQ(s->ho_state, k.handover ? HO_SOURCE_ONGOING : 0);
        NrUeCtx *t = target_of(s);
        EXPECT_EQ(t != nullptr, k.handover);
        if (t) {
            EXPECT_EQ(t->cell, tc);
        }
    }
}

} // namespace

namespace
{

using namespace nr_dcch_test;

constexpr int64_t kTargetAmfUeId = 0x3456;
const Bytes kNh(32, 0x77);

// The NG handover of a UE with session 1 to the other cell (tracking area
// 2), the test AMF relaying between the two sides of the same gNB: the
// Handover Required names the neighbour's gNB and TAI and carries the UE's
// HandoverPreparationInformation (tshark); the Handover Request creates the
// waiting target with K-gNB* from the NH (python model) and is acknowledged
// with the session's DL tunnel and the NR HandoverCommand; the Handover
// Command to the source sends its RRCReconfiguration (NCC of the NH); the
// UE's arrival gives Handover Notify with the target's NR CGI and TAC, and
// a DL G-PDU to the new tunnel reaches the target's DRB.
TEST_F(NrHo, NgHandoverThroughTheAmf)
{
    NrCell *tc = cell2();
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(400, &teid);
    ASSERT_NE(s, nullptr);
    const uint32_t src_success = count_in(cell, CEV_HANDOVER_SOURCE_SUCCESS);
    ASSERT_EQ(nr_start_handover(s, HO_TYPE_NG, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING);
    EXPECT_TRUE(s->reloc_timer.active) << "T_RELOC_PREP";

    // Handover Required.
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    ASSERT_EQ(req.kind(), 0);
    const auto *tid = req.ie<Ngap_TargetID>(105, asn1_type_ngap_TargetID);
    ASSERT_NE(tid, nullptr);
    ASSERT_EQ(tid->choice, 0u);
    const auto &g = tid->u.targetRANNodeID.globalRANNodeID;
    ASSERT_EQ(g.choice, 0u); // globalGNB-ID
    EXPECT_EQ(asn1_bit_string_to_int(&g.u.globalGNB_ID.gNB_ID.u.gNB_ID), 0xabcdeull);
    EXPECT_EQ(g.u.globalGNB_ID.gNB_ID.u.gNB_ID.len, 28u);
    const auto &tac = tid->u.targetRANNodeID.selectedTAI.tAC;
    ASSERT_EQ(tac.len, 3u);
    EXPECT_EQ(Bytes(tac.buf, tac.buf + 3), Bytes({0, 0, 2}));
    const auto *s2t =
            req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    dissect(req,
            {"HandoverRequired", "HandoverType: intra5gs", "handover-desirable-for-radio-reason",
             "globalGNB-ID", "gNB-ID", "tAC: 2", "PDUSessionResourceListHORqd", "pDUSessionID: 1",
             "rRCContainer", "targetCell-ID: nR-CGI", "nRCellIdentity: 0x000abcde02",
             "uEHistoryInformation", "nGRANCell"});
    // The HandoverPreparationInformation of the container (tshark leaves it
    // undissected): its source RRCReconfiguration is read by tshark.
    {
        void *v = nullptr;
        ASSERT_GT(asn1_aper_decode(
                          &v, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                          s2t->buf, s2t->len, nullptr),
                  0);
        auto *cont = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(v);
        void *h = nullptr;
        ASSERT_GE(asn1_uper_decode(&h, asn1_type_nr_rrc_HandoverPreparationInformation,
                                   cont->rRCContainer.buf, cont->rRCContainer.len, nullptr),
                  0);
        auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(h);
        ASSERT_EQ(hpi->criticalExtensions.choice, 0u);
        const auto &hies = hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;
        ASSERT_TRUE(hies.sourceConfig_present);
        EXPECT_TRUE(hies.as_Context_present && hies.as_Context.reestablishmentInfo_present);
        EXPECT_EQ(hies.as_Context.reestablishmentInfo.sourcePhysCellId, (uint32_t)cell->n_id_cell);
        const ASN1OctetString &rr = hies.sourceConfig.rrcReconfiguration;
        if (access("/usr/bin/tshark", X_OK) == 0)
            nr_rrc_pcap::expect_in_order(
                    nr_rrc_pcap::tshark_view("nr-rrc.rrc_reconf", rr.buf, rr.len),
                    {"radioBearerConfig", "srb-ToAddModList", "srb-Identity: 1", "srb-Identity: 2",
                     "drb-ToAddModList", "sdap-Config", "pdu-Session: 1", "masterCellGroup",
                     "rlc-BearerToAddModList", "spCellConfig"});
        asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
        asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                        cont);
    }

    // Handover Request to the target cell, as the AMF relays it.
    AmfPdu hr(AP_INITIATING_MESSAGE, 13, asn1_type_ngap_HandoverRequest, 0);
    hr.ids(kTargetAmfUeId, -1);
    *hr.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = 0;
    auto *cause = hr.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    cause->choice = 0;
    cause->u.radioNetwork = 16;
    auto *a = hr.add<Ngap_UEAggregateMaximumBitRate>(110, asn1_type_ngap_UEAggregateMaximumBitRate,
                                                     0);
    asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 100000000);
    asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 50000000);
    auto *sec = hr.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
    const uint8_t none[2] = {0x00, 0x00};
    asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, none, 16);
    asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, none, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, none, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, none, 16);
    auto *sc = hr.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
    sc->nextHopChainingCount = 2;
    asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
    auto *l = hr.add<Ngap_PDUSessionResourceSetupListHOReq>(
            73, asn1_type_ngap_PDUSessionResourceSetupListHOReq, 0);
    auto *it = ng_test::grow(l);
    it->pDUSessionID = 1;
    const CnSnssai sn = {1, 0, 0};
    ngap_set_s_nssai(&it->s_NSSAI, &sn);
    const Bytes tr = transfer();
    asn1_set_octet_string_bytes(&it->handoverRequestTransfer, tr.data(), tr.size());
    auto *an = hr.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
    ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &sn);
    asn1_set_octet_string_bytes(
            hr.add<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer, 0),
            s2t->buf, s2t->len);
    ngap_set_guami(hr.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
    amf_send(hr);

    // Handover Request Acknowledge.
    NgPdu ack = next();
    ASSERT_EQ(ack.code(), 13);
    ASSERT_EQ(ack.kind(), 1);
    const auto *ran = ack.ie<uint32_t>(85, asn1_type_ngap_RAN_UE_NGAP_ID);
    ASSERT_NE(ran, nullptr);
    UECommon *tcom = enb_find_ue(enb, (int)*ran);
    ASSERT_NE(tcom, nullptr);
    ASSERT_EQ(tcom->type, UE_TYPE_NR);
    NrUeCtx *t = nr_ue(tcom);
    EXPECT_EQ(t->cell, tc);
    EXPECT_EQ(t->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(t->tac, 2u);
    const Bytes want = model_kgnb_star(kNh, tc->n_id_cell, tc->ssb_nr_arfcn);
    if (want.empty())
        tshark_missing = true;
    else
        EXPECT_EQ(Bytes(t->k_gnb, t->k_gnb + 32), want);
    const auto *adm = ack.ie<Ngap_PDUSessionResourceAdmittedList>(
            53, asn1_type_ngap_PDUSessionResourceAdmittedList);
    ASSERT_NE(adm, nullptr);
    ASSERT_EQ(adm->count, 1u);
    EXPECT_EQ(adm->elems[0].pDUSessionID, 1u);
    uint32_t new_teid = 0;
    {
        void *v = nullptr;
        const ASN1OctetString &o = adm->elems[0].handoverRequestAcknowledgeTransfer;
        ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_HandoverRequestAcknowledgeTransfer, o.buf,
                                   o.len, nullptr),
                  0);
        auto *at = static_cast<Ngap_HandoverRequestAcknowledgeTransfer *>(v);
        const auto &te = at->dL_NGU_UP_TNLInformation.u.gTPTunnel.gTP_TEID;
        for (uint64_t i = 0; i < te.len; i++)
            new_teid = new_teid << 8 | te.buf[i];
        EXPECT_EQ(at->qosFlowSetupResponseList.count, 1u);
        asn1_free_value(asn1_type_ngap_HandoverRequestAcknowledgeTransfer, at);
    }
    EXPECT_NE(new_teid, 0u);
    const auto *t2s =
            ack.ie<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer);
    ASSERT_NE(t2s, nullptr);
    dissect(ack, {"HandoverRequestAcknowledge", "PDUSessionResourceAdmittedList", "pDUSessionID: 1",
                  "HandoverRequestAcknowledgeTransfer", "gTP-TEID",
                  "TargetToSource-TransparentContainer", "rRCContainer"});

    // Handover Command to the source: the UE gets the target's message.
    AmfPdu hc(AP_SUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverCommand, 0);
    hc.ids(kAmfUeId, s->c.enb_ue_id);
    *hc.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = 0;
    asn1_set_octet_string_bytes(
            hc.add<ASN1OctetString>(106, asn1_type_ngap_TargetToSource_TransparentContainer, 0),
            t2s->buf, t2s->len);
    amf_send(hc);
    ASSERT_TRUE(run([&] { return !s->reloc_timer.active || s->ho_cmd != nullptr; }));
    tick();
    const Bytes m = srb_msg(s);
    DlDcch d(m);
    ASSERT_EQ(d.c1(), 0);
    const auto &ies = d.reconf().criticalExtensions.u.rrcReconfiguration;
    ASSERT_TRUE(ies.nonCriticalExtension.masterKeyUpdate_present);
    EXPECT_EQ(ies.nonCriticalExtension.masterKeyUpdate.nextHopChainingCount, 2u);
    EXPECT_EQ(s->ho_phase, HO_PHASE_EXECUTION);

    // The UE in the target cell.
    msg3_crnti(tc, t->c.rnti);
    EXPECT_EQ(t->c.state, UE_STATE_CONNECTED);
    reconfiguration_complete(t, d.reconf().rrc_TransactionIdentifier);
    EXPECT_EQ(t->ho_state, 0);
    NgPdu notify = next();
    ASSERT_EQ(notify.code(), 11);
    const auto *uli =
            notify.ie<Ngap_UserLocationInformation>(121, asn1_type_ngap_UserLocationInformation);
    ASSERT_NE(uli, nullptr);
    ASSERT_EQ(uli->choice, 1u);
    EXPECT_EQ(asn1_bit_string_to_int(&uli->u.userLocationInformationNR.nR_CGI.nRCellIdentity),
              tc->nr_cell_identity);
    const auto &ntac = uli->u.userLocationInformationNR.tAI.tAC;
    EXPECT_EQ(Bytes(ntac.buf, ntac.buf + ntac.len), Bytes({0, 0, 2}));
    dissect(notify, {"HandoverNotify", "AMF-UE-NGAP-ID: " + std::to_string(kTargetAmfUeId),
                     "userLocationInformationNR"});

    // DL user plane on the new tunnel.
    const PduSession *ts = enb_pdu_session_find(&t->c, 1);
    ASSERT_TRUE(ts && ts->flows[1] && ts->flows[1]->drb);
    Rb *tdrb = ts->flows[1]->drb;
    const uint32_t bit = tdrb->lc_index < 32 ? 1u << (31 - tdrb->lc_index) : 0;
    uint8_t buf[2048];
    for (int i = 0; i < 4 && (t->c.rbs.lc_has_data & bit) != 0; i++) {
        int nd = 0, poll = 0;
        rlc_get_pdu(tdrb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
    }
    sockaddr_storage gtp = {};
    socklen_t glen = sizeof(gtp);
    ASSERT_EQ(getsockname(real_net->gtp->fd, reinterpret_cast<sockaddr *>(&gtp), &glen), 0);
    const Bytes payload = {0x45, 0x00, 0x00, 0x14, 0x0d, 0x0e};
    Bytes gp = {0x34,
                0xff,
                0,
                0,
                (uint8_t)(new_teid >> 24),
                (uint8_t)(new_teid >> 16),
                (uint8_t)(new_teid >> 8),
                (uint8_t)new_teid,
                0,
                0,
                0,
                0x85,
                0x01,
                0x00,
                0x01,
                0x00};
    gp.insert(gp.end(), payload.begin(), payload.end());
    gp[3] = (uint8_t)(gp.size() - 8);
    const int fd = socket(gtp.ss_family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sendto(fd, gp.data(), gp.size(), 0, reinterpret_cast<sockaddr *>(&gtp), glen),
              (ssize_t)gp.size());
    close(fd);
    ASSERT_TRUE(run([&] { return (t->c.rbs.lc_has_data & bit) != 0; }, 2000))
            << "nothing on the target's DRB";
    int nd = 0, poll = 0;
    const int n = rlc_get_pdu(tdrb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
    ASSERT_EQ(n, 6 + (int)payload.size());
    EXPECT_EQ(Bytes(buf + 6, buf + n), payload);
    ues.push_back(t);

    // The AMF releases the source context: its completion, no cancel.
    AmfPdu rel(AP_INITIATING_MESSAGE, 41, asn1_type_ngap_UEContextReleaseCommand, 0);
    auto *rids = rel.add<Ngap_UE_NGAP_IDs>(114, asn1_type_ngap_UE_NGAP_IDs, 0);
    rids->choice = 0;
    asn1_bigint_set_u64(&rids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, (uint64_t)kAmfUeId);
    rids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID = (uint32_t)s->c.enb_ue_id;
    auto *rc = rel.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    rc->choice = 0;
    rc->u.radioNetwork = 11; // successful-handover
    amf_send(rel);
    NgPdu cpl = next();
    EXPECT_EQ(cpl.code(), 41);
    EXPECT_EQ(cpl.kind(), 1) << "UE Context Release Complete, not a Handover Cancel";
    EXPECT_TRUE(ue_is_being_removed(&s->c));
    EXPECT_EQ(s->ho_state, 0) << "the handover ends with the source's release";
    EXPECT_EQ(count_in(cell, CEV_HANDOVER_SOURCE_SUCCESS), src_success + 1);
    EXPECT_EQ(t->ho_state, 0);
    if (tshark_missing)
        NORVEX_SKIP("tshark or python3 not found: not every value was checked");
}

} // namespace

namespace
{

using namespace nr_dcch_test;

void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// The operator's "handover" of an NR UE, on the console and the remote
// API: the target is named by NR PCI (up to 1007) and SSB ARFCN (the UE's
// own carrier by default); refusals answer their texts and change nothing,
// an accepted command starts the intra-gNB handover.
TEST_F(NrHo, OperatorCommandStartsTheHandover)
{
    NrCell *tc = cell2();
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(420, &teid);
    ASSERT_NE(s, nullptr);
    const std::string id = std::to_string(s->c.enb_ue_id);
    const std::string arfcn = std::to_string(tc->ssb_nr_arfcn);
    static const MonCmd rows[] = {
            {"handover", "RAN_UE_ID pci [arfcn]", "start a handover", mon_cmd_handover, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, capture, &out);
    auto con = [&](const std::string &line) {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    };
    JSONParseContext *pctx = json_parse_ctx_new(1);
    auto call = [&](const std::string &json) {
        ComRequest r{};
        r.msg = json_parse_string(pctx, json.c_str());
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        com_msg_handover(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    };
    const struct {
        bool console;
        std::string line;
        std::string answer;
    } refusals[] = {
            {true, "handover " + id + " 77",
             "ARFCN " + arfcn + " PCI 77 not found in Neighbour Cell List\n"},
            {true, "handover " + id + " 501 632000",
             "ARFCN 632000 PCI 501 not found in Neighbour Cell List\n"},
            {false, "{\"ran_ue_id\": " + id + ", \"pci\": 1007}",
             "ARFCN " + arfcn + " PCI 1007 not found in Neighbour Cell List"},
            {false, "{\"ran_ue_id\": " + id + ", \"pci\": 501, \"type\": \"xn\"}",
             "Handover could not be started"},
    };
    for (const auto &k : refusals) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(k.console ? con(k.line) : call(k.line), k.answer);
        EXPECT_EQ(s->ho_state, 0);
    }
    s->security_active = 0;
    EXPECT_EQ(con("handover " + id + " 501"), "UE security not established\n");
    s->security_active = 1;
    EXPECT_EQ(s->ho_state, 0);

    EXPECT_EQ(call("{\"ran_ue_id\": " + id + ", \"pci\": 501, \"ssb_nr_arfcn\": " + arfcn +
                   ", \"type\": \"intra\"}"),
              "");
    EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING);
    ASSERT_NE(target_of(s), nullptr);
    EXPECT_EQ(target_of(s)->cell, tc);
    enb_handover_cancel_nr(s, HO_CANCEL_OTHER);
    EXPECT_EQ(con("handover " + id + " 501"), "");
    EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING);
    mon_destroy(mon);
    json_parse_ctx_free(pctx);
}

} // namespace

namespace
{

using namespace nr_dcch_test;

// An NG handover that the AMF does not answer: at T_RELOC_PREP the source
// sends Handover Cancel (tngrelocprep-expiry) and keeps the UE; one the
// AMF refuses with Handover Preparation Failure ends, its timer stopped.
TEST_F(NrHo, NgPreparationEnds)
{
    NrCell *tc = cell2();
    enb->ho_timers.ng_t_reloc_prep = 30;
    const struct {
        const char *name;
        bool refused; // the AMF answers Handover Preparation Failure
    } cases[] = {{"T_RELOC_PREP", false}, {"preparation failure", true}};
    uint64_t r = 440;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t teid = 0;
        NrUeCtx *s = ue_with_session(r++, &teid);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(nr_start_handover(s, HO_TYPE_NG, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
        ASSERT_EQ(next().code(), 12);
        if (k.refused) {
            AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 12, asn1_type_ngap_HandoverPreparationFailure, 0);
            f.ids(kAmfUeId, s->c.enb_ue_id);
            auto *cause = f.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
            cause->choice = 0;
            cause->u.radioNetwork = 13; // no-radio-resources-available-in-target-cell
            amf_send(f);
            ASSERT_TRUE(run([&] { return s->ho_state == 0; }));
            EXPECT_FALSE(s->reloc_timer.active);
            tick(40);
        } else {
            mlog.clear();
            tick(29);
            EXPECT_EQ(s->ho_state, HO_SOURCE_ONGOING) << "not before its time";
            tick(2);
            EXPECT_EQ(s->ho_state, 0);
            EXPECT_TRUE(mlog.has("Handover T_RELOC_PREP expiry"));
            NgPdu cancel = next();
            ASSERT_EQ(cancel.code(), 10);
            EXPECT_EQ(cancel.cause(), std::make_pair(0, 10));
            dissect(cancel, {"HandoverCancel", "tngrelocprep-expiry"});
        }
        EXPECT_NE(enb_pdu_session_find(&s->c, 1), nullptr) << "the UE stays";
    }
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDU was not dissected");
}

std::string
lower(std::string s)
{
    for (char &ch : s)
        ch = (char)tolower((unsigned char)ch);
    return s;
}

// The Xn Handover Request of an NR UE towards an NR cell of a neighbour
// gNB: the target named by its NR-CGI, the UE's AMF reference and GUAMI,
// the NR security masks shifted by one bit, K_NG-RAN* of the target's PCI
// and SSB ARFCN (python model of TS 33.501 A.11), session 1 with its flow
// and the forwarding offer, the HandoverPreparationInformation of the UE
// and its serving cell as the history; tshark reads the XnAP PDU. Without
// an Xn neighbour announcing the cell, an Xn handover has no path.
TEST_F(NrHo, XnHandoverRequestOfAnNrUe)
{
    NrCell *tc = cell2();
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(460, &teid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn), HO_START_NO_PATH);
    EXPECT_EQ(s->ho_state, HO_NONE);
    EXPECT_EQ(s->x2.x_peer, nullptr);

    // The neighbour's cell: PCI 77 on another SSB carrier.
    XnServedCellNr t = {};
    t.c.kind = 1;
    t.c.pci = 77;
    memcpy(t.c.plmn, s->plmn, 3);
    t.nr_cell_id = 0x0123456789ull;
    t.ssb_arfcn = 640032;
    s->ue_sec_cap_enc = 0xE000;
    Xnap_XnAP_PDU *pdu = xnap_build_handover_request_nr(s, &t.c, 42);
    ASSERT_NE(pdu, nullptr);
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, asn1_type_xnap_XnAP_PDU, pdu);
    asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
    ASSERT_GT(n, 0);
    const std::string raw(reinterpret_cast<const char *>(buf), (size_t)n);
    asn1_free(buf);
    // Read back from its encoding.
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_xnap_XnAP_PDU,
                               reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), nullptr),
              0);
    std::unique_ptr<Xnap_XnAP_PDU, void (*)(Xnap_XnAP_PDU *)> req(
            static_cast<Xnap_XnAP_PDU *>(v),
            [](Xnap_XnAP_PDU *q) { asn1_free_value(asn1_type_xnap_XnAP_PDU, q); });
    ASSERT_EQ(req->choice, 0u);
    EXPECT_EQ(req->u.initiatingMessage.procedureCode, 0u);
    const ApIeList *ies = xnap_pdu_ies(req.get());
    std::vector<int> ids;
    for (uint64_t i = 0; ies && i < ies->count; i++)
        ids.push_back((int)ies->elems[i].id);
    EXPECT_EQ(ids, (std::vector<int>{73, 7, 78, 15, 83, 88}));
    const auto *tcgi =
            static_cast<const Xnap_Target_CGI *>(xnap_find_ie(ies, 78, asn1_type_xnap_Target_CGI));
    ASSERT_NE(tcgi, nullptr);
    ASSERT_EQ(tcgi->choice, 0u) << "nr";
    EXPECT_EQ(asn1_bit_string_to_int(&tcgi->u.nr.nr_CI), 0x0123456789ull);
    EXPECT_EQ(tcgi->u.nr.nr_CI.len, 36u);
    const auto *uc = static_cast<const Xnap_UEContextInfoHORequest *>(
            xnap_find_ie(ies, 83, asn1_type_xnap_UEContextInfoHORequest));
    ASSERT_NE(uc, nullptr);
    uint64_t amf = 0;
    asn1_bigint_get_u64(&uc->ng_c_UE_reference, &amf);
    EXPECT_EQ(amf, (uint64_t)kAmfUeId);
    EXPECT_EQ(uc->cp_TNL_info_source.choice, 1u) << "the NG association's end point";
    EXPECT_EQ(asn1_bit_string_to_int(&uc->ueSecurityCapabilities.nr_EncyptionAlgorithms), 0x7000u);
    const Bytes want = model_kgnb_star(Bytes(s->k_gnb, s->k_gnb + 32), 77, 640032);
    ASSERT_EQ(uc->securityInformation.key_NG_RAN_Star.len, 256u);
    const Bytes got(uc->securityInformation.key_NG_RAN_Star.buf,
                    uc->securityInformation.key_NG_RAN_Star.buf + 32);
    if (want.empty())
        tshark_missing = true;
    else
        EXPECT_EQ(got, want);
    EXPECT_NE(got, Bytes(s->k_gnb, s->k_gnb + 32));
    EXPECT_EQ(uc->securityInformation.ncc, (uint32_t)s->ncc);
    ASSERT_EQ(uc->pduSessionResourcesToBeSetup_List.count, 1u);
    const auto &it = uc->pduSessionResourcesToBeSetup_List.elems[0];
    EXPECT_EQ(it.pduSessionId, 1u);
    ASSERT_EQ(it.qosFlowsToBeSetup_List.count, 1u);
    EXPECT_EQ(it.qosFlowsToBeSetup_List.elems[0].qfi, 1u);
    EXPECT_TRUE(it.dataforwardinginfofromSource_present);
    // The RRC context: the UE's HandoverPreparationInformation.
    void *h = nullptr;
    ASSERT_GE(asn1_uper_decode(&h, asn1_type_nr_rrc_HandoverPreparationInformation,
                               uc->rrc_Context.buf, uc->rrc_Context.len, nullptr),
              0);
    auto *hpi = static_cast<NrRrc_HandoverPreparationInformation *>(h);
    ASSERT_EQ(hpi->criticalExtensions.choice, 0u);
    const auto &hies = hpi->criticalExtensions.u.c1.u.handoverPreparationInformation;
    EXPECT_TRUE(hies.sourceConfig_present);
    EXPECT_TRUE(hies.as_Context_present && hies.as_Context.reestablishmentInfo_present);
    asn1_free_value(asn1_type_nr_rrc_HandoverPreparationInformation, hpi);
    if (access("/usr/bin/tshark", X_OK) != 0) {
        NORVEX_SKIP("tshark not found: the PDU was not dissected");
        return;
    }
    nr_rrc_pcap::expect_in_order(
            nr_rrc_pcap::tshark_view("xnap", reinterpret_cast<const uint8_t *>(raw.data()),
                                     raw.size()),
            {"HandoverRequest", "id-sourceNG-RANnodeUEXnAPID", "NG-RANnodeUEXnAPID: 42",
             "handover-desirable-for-radio-reasons", "id-targetCellGlobalID", "Target-CGI: nr",
             "nr-CI: 0x0123456789", "GUAMI", "UEContextInfoHORequest",
             "nr-EncyptionAlgorithms: 7000", "key-NG-RAN-Star: " + lower(hexs(got)),
             "pduSessionResourcesToBeSetup-List", "pduSessionId: 1", "qfi: 1",
             "dl-forwarding-proposed", "rrc-Context", "UEHistoryInformation", "nG-RAN-Cell"});
    if (tshark_missing)
        NORVEX_SKIP("python3 not found: the key was not checked");
}

} // namespace

namespace
{

using namespace nr_dcch_test;
using xn_test::PeerPdu;
using xn_test::XnPdu;

// The Xn handover of an NR UE with both roles played by the gNB under test:
// its Xn neighbour (the test, a gNB) announces the gNB's second cell as its
// own and relays every XnAP PDU back, so the gNB is the source on one end of
// the association and the target on the other; the test AMF answers the
// Path Switch Request. With NORVEX_XNAP_SENT set the XnAP PDUs are written
// out for tests/enb/xnap/xnap_erlang.py.
class XnNrHo : public NrHo
{
  protected:
    void SetUp() override
    {
        NrHo::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (const char *d = getenv("NORVEX_XNAP_SENT"); d && *d)
            xdump.open(d, std::ios::app);
        handover_timers_default(&enb->ho_timers);
        // The XnAP lines where the test reads the others.
        saved_net_log = real_net->host.log;
        real_net->host.log = mlog.log;
        lte_log_set_level(mlog.log, LOG_LAYER_XNAP, LOG_LEVEL_INFO);
        // The gNB's Xn side with both cells.
        ta2 = ta;
        ta2.tac = 2;
        nr_ng2.cell_id = cell2()->nr_cell_identity;
        nr_ng2.tas = &ta2;
        nr_ng2.ta_count = 1;
        nr_ng2.rat = -1;
        enb_xnap_nr_cell_info(&xnr[0], cell, &nr_ng);
        enb_xnap_nr_cell_info(&xnr[1], cell2(), &nr_ng2);
        memcpy(xn.gnb_plmn, ng_test::kPlmn, 3);
        xn.gnb_id_bits = 28;
        xn.gnb_id = 0xabcde;
        xn.nr_cells = xnr;
        xn.nr_cell_count = 2;
        xn.opaque = enb;
        xn.ops.ue_pdu = enb_recv_xnap_ue_pdu;
        enb_xnap_install(real_net, &xn);
        const auto a = sctp_test::loopback(ng_test::g_next_port++);
        peer_srv = sctp_server_listen(loop->set, &a, 3, sctp_test::Owner::log_cb,
                                      sctp_test::ServerSide::accept, &peer_side);
        ASSERT_NE(peer_srv, nullptr);
        real_net->xn_peers = tvk_new_array<struct sockaddr_storage>(1);
        real_net->xn_peers[0] = a;
        real_net->xn_peer_count = 1;
        xnap_connect_peers(real_net);
        // Xn Setup: the neighbour's served cell is the gNB's second cell.
        XnPdu req = xnext();
        ASSERT_EQ(req.code(), 17);
        PeerPdu p(AP_SUCCESSFUL_OUTCOME, 17, asn1_type_xnap_XnSetupResponse);
        p.node_id(0, 0xbcdef, 28);
        xn_test::add_tai(p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List));
        auto *nl = p.add<Xnap_ServedCells_NR>(19, asn1_type_xnap_ServedCells_NR);
        ASSERT_EQ(
                xnap_set_served_cell_info_nr(&ng_test::grow(nl)->served_cell_info_NR, &xn, &xnr[1]),
                0);
        ASSERT_TRUE(peer_send(p.encode()));
        ASSERT_NE(xnode(), nullptr);
        ASSERT_TRUE(xnode()->setup_done);
        ASSERT_EQ(xnode()->type, X_TYPE_XnAP);
        xstart = xseen;
    }
    void TearDown() override
    {
        if (xdump.is_open()) {
            for (size_t i = 0; i < peer_side.owner.messages.size(); i++) {
                const std::string &m = peer_side.owner.messages[i];
                xdump << "ul " << ng_test::to_hex(Bytes(m.begin(), m.end())) << "\n";
            }
            for (const std::string &m : sent)
                xdump << "dl " << ng_test::to_hex(Bytes(m.begin(), m.end())) << "\n";
        }
        // The neighbour's server goes while its poll set exists.
        if (peer_srv && loop)
            sctp_server_free(peer_srv);
        peer_srv = nullptr;
        if (saved_net_log)
            real_net->host.log = saved_net_log;
        NrHo::TearDown();
    }
    XNode *xnode()
    {
        XNode *x;
        list_for_each_entry(x, &real_net->x_list, link)
        {
            if (x->type == X_TYPE_XnAP)
                return x;
        }
        return nullptr;
    }
    uint32_t xn_received()
    {
        uint32_t n = cevent_get(&enb_counters, CEV_XN_ASN1_DECODE_ERROR);
        for (int k = 0; k < 3; k++)
            for (int c = 0; c <= 52; c++)
                if (const int ev = xnap_pdu_event(k, c); ev >= 0)
                    n += cevent_get(&enb_counters, ev + 1);
        return n;
    }
    // Neighbour bytes to the gNB; waits until it counted them.
    bool peer_send(const std::string &b)
    {
        const uint32_t before = xn_received();
        sent.push_back(b);
        if (sctp_sendmsg_retry(sctp_get_fd(peer_side.eps.back()), htonl(SCTP_PPID_XNAP), 0,
                               b.data(), (int)b.size(), 5) < 0)
            return false;
        return run([&] { return xn_received() > before; });
    }
    // The next PDU the gNB sent its neighbour (its bytes in @p raw).
    XnPdu xnext(std::string *raw = nullptr)
    {
        if (!run([&] { return peer_side.owner.messages.size() > xseen; }))
            return XnPdu();
        const std::string &m = peer_side.owner.messages[xseen++];
        if (raw)
            *raw = m;
        return XnPdu(m, 0);
    }
    // The next PDU the gNB sent, sent back unchanged.
    XnPdu relay(std::string *raw = nullptr)
    {
        std::string b;
        XnPdu p = xnext(&b);
        EXPECT_NE(p.pdu, nullptr);
        if (p.pdu) {
            EXPECT_TRUE(peer_send(b));
        }
        if (raw)
            *raw = b;
        return p;
    }
    // The waiting target context of the acknowledge @p ack.
    NrUeCtx *target_of_ack(const XnPdu &ack)
    {
        const auto *id = ack.ie<uint32_t>(79, asn1_type_xnap_NG_RANnodeUEXnAPID);
        XUeLink *l = id ? x_node_find_ue(xnode(), *id) : nullptr;
        return l ? container_of(l, NrUeCtx, x2) : nullptr;
    }
    size_t ues_in(NrCell *c)
    {
        size_t n = 0;
        for (ListHead *q = c->cell_common.ue_list.next; q != &c->cell_common.ue_list; q = q->next)
            n++;
        return n;
    }
    // The source's Handover Request @p raw changed by @p edit, re-encoded.
    template <typename F> std::string edited(const std::string &raw, F edit)
    {
        XnPdu p(raw, 0);
        EXPECT_NE(p.pdu, nullptr);
        if (!p.pdu)
            return {};
        edit(xnap_pdu_ies(p.pdu));
        uint8_t *buf = nullptr;
        const int64_t n = asn1_aper_encode(&buf, asn1_type_xnap_XnAP_PDU, p.pdu);
        std::string b = n > 0 ? std::string((const char *)buf, (size_t)n) : std::string();
        asn1_free(buf);
        return b;
    }
    // Every XnAP PDU the gNB sent since the set-up, read by tshark.
    void dissect_xn()
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        for (size_t i = xstart; i < peer_side.owner.messages.size(); i++) {
            const std::string &m = peer_side.owner.messages[i];
            nr_rrc_pcap::tshark_view("xnap", reinterpret_cast<const uint8_t *>(m.data()), m.size());
        }
    }

    sctp_test::ServerSide peer_side;
    SctpServer *peer_srv = nullptr;
    XnapHost xn = {};
    XnapNrCell xnr[2] = {};
    NgTaEntry ta2 = {};
    NgapNrCell nr_ng2 = {};
    size_t xseen = 0, xstart = 0;
    std::vector<std::string> sent;
    std::ofstream xdump;
    LogCtx *saved_net_log = nullptr;
};

// The whole Xn handover of an NR UE with session 1 (5QI 9 on an RLC AM DRB
// of 18-bit PDCP numbers) from the first cell to the second: the Handover
// Request creates the waiting target in the second cell with K_NG-RAN* as
// its K-gNB, the NR masks read back unshifted, the AMF reference and the
// tracking area of the cell; its acknowledge admits the session and carries
// the NR HandoverCommand, whose RRCReconfiguration the source sends; the SN
// Status Transfer carries the DL COUNT 2^18 + 5 as pdcp-SN 5, hfn 1 and
// sets the target's PDCP; the UE's msg3 and RRCReconfigurationComplete in
// the target send the Path Switch Request to the test AMF; its acknowledge
// stores the next hop and the UPF endpoint and sends UE Context Release,
// which ends the source. tshark reads every XnAP PDU and the NGAP ones.
TEST_F(XnNrHo, BothRolesEndToEnd)
{
    NrCell *tc = cell2();
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(480, &teid);
    ASSERT_NE(s, nullptr);
    PduSession *ss = enb_pdu_session_find(&s->c, 1);
    ASSERT_TRUE(ss && ss->flows[1] && ss->flows[1]->drb);
    PdcpEntity *spe = ss->flows[1]->drb->pdcp.entity->entity;
    PdcpSnStatus st0 = {};
    pdcp_get_status(spe, &st0);
    tvk_free(st0.bitmap);
    ASSERT_EQ(st0.tx_sn_bits, 18);
    PdcpSnStatus set = {};
    set.dl_count = (1u << 18) + 5;
    set.ul_count = 7;
    set.tx_sn_bits = set.rx_sn_bits = 18;
    pdcp_set_status(spe, &set);
    s->ue_sec_cap_enc = 0xE000;
    const uint32_t tgt_success = count_in(tc, CEV_HANDOVER_TARGET_SUCCESS);
    const uint32_t src_success = count_in(cell, CEV_HANDOVER_SOURCE_SUCCESS);

    // Handover Request, relayed to the target side.
    ASSERT_EQ(nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    EXPECT_EQ(s->ho_type, HO_TYPE_XN);
    XnPdu req = relay();
    ASSERT_EQ(req.code(), 0);
    const auto *rctx =
            req.ie<Xnap_UEContextInfoHORequest>(83, asn1_type_xnap_UEContextInfoHORequest);
    ASSERT_NE(rctx, nullptr);
    const Bytes kstar(rctx->securityInformation.key_NG_RAN_Star.buf,
                      rctx->securityInformation.key_NG_RAN_Star.buf + 32);

    // The target's acknowledge.
    XnPdu ack = xnext();
    if (ack.kind() != AP_SUCCESSFUL_OUTCOME) {
        fflush(mlog.f);
        ADD_FAILURE() << std::string(mlog.buf, mlog.size).substr(mlog.mark);
    }
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME) << ack.cause().second;
    NrUeCtx *t = target_of_ack(ack);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cell, tc);
    EXPECT_EQ(t->ho_state, HO_TARGET_WAITING);
    EXPECT_EQ(t->ho_type, HO_TYPE_XN);
    EXPECT_EQ(t->ue_sec_cap_enc, 0xE000) << "the mask read back shifted";
    EXPECT_EQ(Bytes(t->k_gnb, t->k_gnb + 32), kstar) << "K_NG-RAN* is the target's K-gNB";
    EXPECT_EQ(t->tac, 2u);
    EXPECT_EQ(t->amf_ue_id, (uint64_t)kAmfUeId);
    EXPECT_TRUE(t->reloc_timer.active) << "the overall guard of the prepared target";
    const auto *al = ack.ie<Xnap_PDUSessionResourcesAdmitted_List>(
            42, asn1_type_xnap_PDUSessionResourcesAdmitted_List);
    ASSERT_NE(al, nullptr);
    ASSERT_EQ(al->count, 1u);
    EXPECT_EQ(al->elems[0].pduSessionId, 1u);
    ASSERT_EQ(al->elems[0].pduSessionResourceAdmittedInfo.qosFlowsAdmitted_List.count, 1u);
    PduSession *ts = enb_pdu_session_find(&t->c, 1);
    ASSERT_TRUE(ts && ts->flows[1] && ts->flows[1]->drb) << "the command created the DRB";
    ASSERT_TRUE(peer_send(std::string(peer_side.owner.messages[xseen - 1])));

    // The source sends the target's RRCReconfiguration, then the PDCP state.
    tick();
    const Bytes m = srb_msg(s);
    DlDcch d(m);
    ASSERT_EQ(d.c1(), 0);
    EXPECT_TRUE(d.reconf()
                        .criticalExtensions.u.rrcReconfiguration.nonCriticalExtension
                        .masterKeyUpdate_present);
    EXPECT_EQ(s->ho_phase, HO_PHASE_EXECUTION);
    XnPdu sn = relay();
    ASSERT_EQ(sn.code(), 1);
    const auto *sl = sn.ie<Xnap_DRBsSubjectToStatusTransfer_List>(
            12, asn1_type_xnap_DRBsSubjectToStatusTransfer_List);
    ASSERT_TRUE(sl && sl->count == 1u);
    const auto &dl = sl->elems[0].pdcpStatusTransfer_DL;
    ASSERT_EQ(dl.choice, 1u) << "pdcp-sn-18bits";
    EXPECT_EQ(dl.u.pdcp_sn_18bits.cOUNTValue.pdcp_SN18, 5u);
    EXPECT_EQ(dl.u.pdcp_sn_18bits.cOUNTValue.hfn_PDCP_SN18, 1u);
    PdcpSnStatus tst = {};
    pdcp_get_status(ts->flows[1]->drb->pdcp.entity->entity, &tst);
    tvk_free(tst.bitmap);
    EXPECT_EQ(tst.dl_count, (1u << 18) + 5) << "the target's PDCP continues the source's";
    EXPECT_EQ(tst.ul_count, 7u);

    // The UE in the target cell: Path Switch Request.
    msg3_crnti(tc, t->c.rnti);
    reconfiguration_complete(t, d.reconf().rrc_TransactionIdentifier);
    EXPECT_EQ(t->ho_state, 0);
    EXPECT_EQ(count_in(tc, CEV_HANDOVER_TARGET_SUCCESS), tgt_success + 1);
    NgPdu ps = next();
    ASSERT_EQ(ps.code(), 25);
    const auto *sa = ps.ie<ASN1BigInt>(100, asn1_type_ngap_AMF_UE_NGAP_ID);
    ASSERT_NE(sa, nullptr);
    uint64_t sav = 0;
    asn1_bigint_get_u64(sa, &sav);
    EXPECT_EQ(sav, (uint64_t)kAmfUeId);
    const auto *sw = ps.ie<Ngap_PDUSessionResourceToBeSwitchedDLList>(
            76, asn1_type_ngap_PDUSessionResourceToBeSwitchedDLList);
    ASSERT_TRUE(sw && sw->count == 1u);
    EXPECT_EQ(sw->elems[0].pDUSessionID, 1u);
    dissect(ps, {"PathSwitchRequest", "id-SourceAMF-UE-NGAP-ID",
                 "AMF-UE-NGAP-ID: " + std::to_string(kAmfUeId), "userLocationInformationNR",
                 "nRencryptionAlgorithms: e000", "PDUSessionResourceToBeSwitchedDLList",
                 "pDUSessionID: 1", "PathSwitchRequestTransfer", "qosFlowAcceptedList"});

    // The AMF switches the path: UE Context Release ends the source.
    AmfPdu pa(AP_SUCCESSFUL_OUTCOME, 25, asn1_type_ngap_PathSwitchRequestAcknowledge, 0);
    pa.ids(kTargetAmfUeId, t->c.enb_ue_id);
    auto *sc = pa.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
    sc->nextHopChainingCount = 3;
    asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
    auto *swl = pa.add<Ngap_PDUSessionResourceSwitchedList>(
            77, asn1_type_ngap_PDUSessionResourceSwitchedList, 1);
    auto *swi = ng_test::grow(swl);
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
    // The source context goes with the release: the target takes its place
    // among the test's UEs.
    const int src_ue_id = s->c.enb_ue_id;
    replace(s, t);
    amf_send(pa);
    ASSERT_TRUE(run([&] { return peer_side.owner.messages.size() > xseen; }));
    EXPECT_EQ(t->amf_ue_id, (uint64_t)kTargetAmfUeId);
    EXPECT_TRUE(t->nh_present);
    EXPECT_EQ(t->nh_ncc, 3);
    EXPECT_EQ(ts->ul_ep.teid, 0x0B0C0D99u);
    EXPECT_EQ(t->x2.x_peer, nullptr) << "the UE left the association";
    XnPdu rel = relay();
    ASSERT_EQ(rel.code(), 6);
    tick(5);
    EXPECT_EQ(enb_find_ue(enb, src_ue_id), nullptr) << "the source context is freed";
    EXPECT_EQ(count_in(cell, CEV_HANDOVER_SOURCE_SUCCESS), src_success + 1);
    dissect_xn();
    if (access("/usr/bin/tshark", X_OK) == 0)
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("xnap",
                                         reinterpret_cast<const uint8_t *>(
                                                 peer_side.owner.messages[xstart + 2].data()),
                                         peer_side.owner.messages[xstart + 2].size()),
                {"SNStatusTransfer", "drbID: 1", "pdcp-sn-18bits", "pdcp-SN18: 7", "pdcp-sn-18bits",
                 "pdcp-SN18: 5", "hfn-PDCP-SN18: 1"});
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// Handover Requests for an NR UE that the target refuses with Handover
// Preparation Failure, no context left behind (each failure, relayed to the
// source, gives its handover up): a GUAMI of no AMF, an E-UTRA CGI on a gNB
// association, an NR-CGI of another PLMN than the gNB's, and a request whose only session is of a
// slice the target cell does not serve (the session's cause, slice-not-supported-by-NG-RAN).
TEST_F(XnNrHo, Refusals)
{
    NrCell *tc = cell2();
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(490, &teid);
    ASSERT_NE(s, nullptr);
    const struct {
        const char *name;
        int cause;
        void (*edit)(ApIeList *);
    } cases[] = {
            {"unknown GUAMI", XNAP_RN_UNKNOWN_GUAMI_ID,
             [](ApIeList *ies) {
                 auto *g = static_cast<Xnap_GUAMI *>(xnap_find_ie(ies, 15, asn1_type_xnap_GUAMI));
                 g->amf_region_id.buf[0] ^= 0x33; // another AMF region
             }},
            {"E-UTRA CGI", XNAP_RN_CELL_NOT_AVAILABLE,
             [](ApIeList *ies) {
                 auto *c = static_cast<Xnap_Target_CGI *>(
                         xnap_find_ie(ies, 78, asn1_type_xnap_Target_CGI));
                 asn1_free_contents(asn1_type_xnap_Target_CGI, c);
                 memset(c, 0, sizeof(*c));
                 c->choice = 1;
                 xnap_set_eutra_cgi(&c->u.e_utra, ng_test::kPlmn, 0x00abcde);
             }},
            {"NR-CGI of another PLMN", XNAP_RN_CELL_NOT_AVAILABLE,
             [](ApIeList *ies) {
                 auto *c = static_cast<Xnap_Target_CGI *>(
                         xnap_find_ie(ies, 78, asn1_type_xnap_Target_CGI));
                 c->u.nr.plmn_id.buf[2] ^= 0x10; // another MNC
             }},
            {"every session refused", XNAP_RN_SLICE_NOT_SUPPORTED,
             [](ApIeList *ies) {
                 auto *c = static_cast<Xnap_UEContextInfoHORequest *>(
                         xnap_find_ie(ies, 83, asn1_type_xnap_UEContextInfoHORequest));
                 c->pduSessionResourcesToBeSetup_List.elems[0].s_NSSAI.sst.buf[0] = 9;
             }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        mlog.clear();
        ASSERT_EQ(nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
        std::string raw;
        XnPdu req = xnext(&raw);
        ASSERT_EQ(req.code(), 0);
        ASSERT_TRUE(peer_send(edited(raw, k.edit)));
        XnPdu f = xnext();
        ASSERT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(f.cause(), std::make_pair(0, k.cause));
        EXPECT_EQ(ues_in(tc), 0u) << "no context left";
        if (k.cause == XNAP_RN_SLICE_NOT_SUPPORTED) {
            EXPECT_TRUE(mlog.has("unsupported S-NSSAI, reject PDU session 1"));
        }
        // The failure back to the source: its handover is given up.
        ASSERT_TRUE(peer_send(std::string(peer_side.owner.messages[xseen - 1])));
        EXPECT_EQ(s->ho_state, HO_NONE);
        EXPECT_EQ(s->x2.x_peer, nullptr);
        EXPECT_FALSE(s->reloc_timer.active);
    }
    dissect_xn();
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// The AMF refuses the path switch of an NR UE that arrived by Xn handover:
// the source still gets UE Context Release and its context ends, the UE at
// the target is released towards the AMF with
// ho-failure-in-target-5GC-ngran-node-or-target-system. The source's Masked
// IMEISV reaches the target.
TEST_F(XnNrHo, PathSwitchFailureReleasesTheUe)
{
    NrCell *tc = cell2();
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(510, &teid);
    ASSERT_NE(s, nullptr);
    s->ng_imeisv_present = 1;
    s->ng_masked_imeisv = 0x1122334455667788ull;
    ASSERT_EQ(nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
    XnPdu req = relay();
    ASSERT_EQ(req.code(), 0);
    EXPECT_NE(req.ie<ASN1BitString>(22, asn1_type_xnap_MaskedIMEISV), nullptr);
    XnPdu ack = relay();
    ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    NrUeCtx *t = target_of_ack(ack);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->ng_imeisv_present);
    EXPECT_EQ(t->ng_masked_imeisv, 0x1122334455667788ull);
    tick();
    DlDcch d(srb_msg(s));
    ASSERT_EQ(d.c1(), 0);
    ASSERT_EQ(relay().code(), 1);
    msg3_crnti(tc, t->c.rnti);
    reconfiguration_complete(t, d.reconf().rrc_TransactionIdentifier);
    ASSERT_EQ(next().code(), 25);
    const int src_ue_id = s->c.enb_ue_id;
    replace(s, t);
    AmfPdu f(AP_UNSUCCESSFUL_OUTCOME, 25, asn1_type_ngap_PathSwitchRequestFailure, 0);
    f.ids(kTargetAmfUeId, t->c.enb_ue_id);
    auto *fl = f.add<Ngap_PDUSessionResourceReleasedListPSFail>(
            69, asn1_type_ngap_PDUSessionResourceReleasedListPSFail, 1);
    auto *fi = ng_test::grow(fl);
    fi->pDUSessionID = 1;
    Ngap_PathSwitchRequestUnsuccessfulTransfer ut;
    memset(&ut, 0, sizeof(ut));
    ut.cause.choice = 0;
    ut.cause.u.radioNetwork = 0;
    uint8_t *ub = nullptr;
    const int64_t un =
            asn1_aper_encode(&ub, asn1_type_ngap_PathSwitchRequestUnsuccessfulTransfer, &ut);
    ASSERT_GT(un, 0);
    asn1_set_octet_string_bytes(&fi->pathSwitchRequestUnsuccessfulTransfer, ub, (uint64_t)un);
    asn1_free(ub);
    amf_send(f);
    XnPdu rel = relay();
    ASSERT_EQ(rel.code(), 6);
    EXPECT_EQ(t->x2.x_peer, nullptr);
    EXPECT_EQ(t->amf_ue_id, (uint64_t)kTargetAmfUeId);
    NgPdu rr = next();
    EXPECT_EQ(rr.code(), 42) << "UE Context Release Request";
    EXPECT_EQ(rr.cause(), std::make_pair(0, 7));
    tick(5);
    EXPECT_EQ(enb_find_ue(enb, src_ue_id), nullptr) << "the source context is freed";
}

// A prepared NR target that the UE never reaches goes: on the source's
// Handover Cancel (counted as a target cancel), and on the expiry of
// xn_t_reloc_overall ("Handover T_RELOC_OVERALL expiry").
TEST_F(XnNrHo, PreparedTargetRemoved)
{
    NrCell *tc = cell2();
    enb->ho_timers.xn_t_reloc_prep = 10000;
    enb->ho_timers.xn_t_reloc_overall = 50;
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(500, &teid);
    ASSERT_NE(s, nullptr);
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "Handover Cancel" : "T_RELOC_OVERALL");
        mlog.clear();
        const uint32_t cancels = count_in(tc, CEV_HANDOVER_TARGET_CANCEL);
        ASSERT_EQ(nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn), 0);
        ASSERT_EQ(relay().code(), 0);
        XnPdu ack = xnext();
        ASSERT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
        NrUeCtx *t = target_of_ack(ack);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(ues_in(tc), 1u);
        if (cancel) {
            enb_handover_cancel_nr(s, HO_CANCEL_RELOC_PREP);
            XnPdu c = relay();
            ASSERT_EQ(c.code(), 2);
            EXPECT_EQ(c.cause(), std::make_pair(0, (int)XNAP_RN_TXNRELOCPREP_EXPIRY));
            tick();
        } else {
            tick(45);
            EXPECT_EQ(ues_in(tc), 1u) << "not before its time";
            tick(10);
            EXPECT_TRUE(mlog.has("Handover T_RELOC_OVERALL expiry"));
            enb_handover_cancel_nr(s, HO_CANCEL_OTHER);
            EXPECT_EQ(xnext().code(), 2);
        }
        tick();
        EXPECT_EQ(ues_in(tc), 0u) << "the prepared target is gone";
        EXPECT_EQ(count_in(tc, CEV_HANDOVER_TARGET_CANCEL), cancels + 1);
        EXPECT_EQ(s->ho_state, HO_NONE);
    }
}

} // namespace

namespace
{

using namespace nr_dcch_test;
using xn_test::XnPdu;

// The cell identities of an NGAP UE history, newest first (0 for an item
// that is no NG-RAN cell).
std::vector<uint64_t>
ngap_history_cells(const Ngap_UEHistoryInformation &h)
{
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < h.count; i++) {
        const Ngap_LastVisitedCellInformation &c = h.elems[i].lastVisitedCellInformation;
        v.push_back(c.choice == 0 && c.u.nGRANCell.globalCellID.choice == 0
                            ? asn1_bit_string_to_int(
                                      &c.u.nGRANCell.globalCellID.u.nR_CGI.nRCellIdentity)
                            : 0);
    }
    return v;
}

// The cell identities of the UEHistoryInformation of an XnAP Handover
// Request, each nG-RAN-Cell decoded as NGAP LastVisitedNGRANCellInformation.
std::vector<uint64_t>
xn_history_cells(const XnPdu &req)
{
    std::vector<uint64_t> v;
    const auto *h = req.ie<Xnap_UEHistoryInformation>(88, asn1_type_xnap_UEHistoryInformation);
    for (uint64_t i = 0; h && i < h->count; i++) {
        void *p = nullptr;
        uint64_t id = 0;
        if (h->elems[i].choice == 0 &&
            asn1_aper_decode(&p, asn1_type_ngap_LastVisitedNGRANCellInformation,
                             h->elems[i].u.nG_RAN_Cell.buf, h->elems[i].u.nG_RAN_Cell.len,
                             nullptr) > 0 &&
            p)
            id = asn1_bit_string_to_int(&static_cast<Ngap_LastVisitedNGRANCellInformation *>(p)
                                                 ->globalCellID.u.nR_CGI.nRCellIdentity);
        if (p)
            asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, p);
        v.push_back(id);
    }
    return v;
}

std::string
cell_hex(uint64_t id)
{
    char b[32];
    snprintf(b, sizeof(b), "nRCellIdentity: 0x%010llx", (unsigned long long)id);
    return b;
}

// What the handovers of an NR UE carry along: the cells it visited and the
// AMF's mobility restriction list, over Xn, NG and inside the gNB, and the
// sessions a Path Switch Request Acknowledge releases.
class XnNrHoCarry : public XnNrHo
{
  protected:
    // The Xn handover of @p s to @p tc up to the Path Switch Request; the
    // Handover Request in @p req. @return the target, or null
    NrUeCtx *xn_handover(NrUeCtx *s, NrCell *tc, std::string *req)
    {
        if (nr_start_handover(s, HO_TYPE_XN, tc->n_id_cell, tc->ssb_nr_arfcn) != 0)
            return nullptr;
        if (relay(req).code() != 0)
            return nullptr;
        XnPdu ack = relay();
        NrUeCtx *t = ack.kind() == AP_SUCCESSFUL_OUTCOME ? target_of_ack(ack) : nullptr;
        if (!t)
            return nullptr;
        tick();
        DlDcch d(srb_msg(s));
        if (d.c1() != 0 || relay().code() != 1) // the SN Status Transfer
            return nullptr;
        msg3_crnti(tc, t->c.rnti);
        reconfiguration_complete(t, d.reconf().rrc_TransactionIdentifier);
        return next().code() == 25 ? t : nullptr;
    }
    // The AMF switches the path of @p t (session @p switched; @p released
    // in PDUSessionResourceReleasedListPSAck unless 0); the source @p s ends.
    void switch_path(NrUeCtx *s, NrUeCtx *t, int switched, int released)
    {
        AmfPdu pa(AP_SUCCESSFUL_OUTCOME, 25, asn1_type_ngap_PathSwitchRequestAcknowledge, 0);
        pa.ids(kTargetAmfUeId, t->c.enb_ue_id);
        auto *sc = pa.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
        sc->nextHopChainingCount = 1;
        asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
        auto *swi = ng_test::grow(pa.add<Ngap_PDUSessionResourceSwitchedList>(
                77, asn1_type_ngap_PDUSessionResourceSwitchedList, 1));
        swi->pDUSessionID = (uint32_t)switched;
        Ngap_PathSwitchRequestAcknowledgeTransfer pt;
        memset(&pt, 0, sizeof(pt));
        uint8_t *pbuf = nullptr;
        const int64_t pn =
                asn1_aper_encode(&pbuf, asn1_type_ngap_PathSwitchRequestAcknowledgeTransfer, &pt);
        ASSERT_GT(pn, 0);
        asn1_set_octet_string_bytes(&swi->pathSwitchRequestAcknowledgeTransfer, pbuf, (uint64_t)pn);
        asn1_free(pbuf);
        if (released) {
            auto *ri = ng_test::grow(pa.add<Ngap_PDUSessionResourceReleasedListPSAck>(
                    68, asn1_type_ngap_PDUSessionResourceReleasedListPSAck, 1));
            ri->pDUSessionID = (uint32_t)released;
            Ngap_PathSwitchRequestUnsuccessfulTransfer ut;
            memset(&ut, 0, sizeof(ut));
            uint8_t *ub = nullptr;
            const int64_t un = asn1_aper_encode(
                    &ub, asn1_type_ngap_PathSwitchRequestUnsuccessfulTransfer, &ut);
            ASSERT_GT(un, 0);
            asn1_set_octet_string_bytes(&ri->pathSwitchRequestUnsuccessfulTransfer, ub,
                                        (uint64_t)un);
            asn1_free(ub);
        }
        replace(s, t);
        amf_send(pa);
        ASSERT_EQ(relay().code(), 6) << "UE Context Release to the source";
        tick(5);
    }
    // The intra-gNB handover of @p s to @p tc, completed. @return the target
    NrUeCtx *intra_handover(NrUeCtx *s, NrCell *tc)
    {
        if (intra_enb_handover_nr(s, tc) != 0)
            return nullptr;
        NrUeCtx *t = target_of(s);
        if (!t)
            return nullptr;
        tick();
        DlDcch d(srb_msg(s));
        if (d.c1() != 0)
            return nullptr;
        msg3_crnti(tc, t->c.rnti);
        reconfiguration_complete(t, d.reconf().rrc_TransactionIdentifier);
        replace(s, t);
        return t->ho_state == HO_NONE ? t : nullptr;
    }
    // The AMF's Handover Request with the source's container @p s2t (and
    // @p mrl when given). @return the waiting target, or null
    NrUeCtx *ng_handover_request(const ASN1OctetString *s2t,
                                 const std::function<void(AmfPdu &)> &extra)
    {
        AmfPdu hr(AP_INITIATING_MESSAGE, 13, asn1_type_ngap_HandoverRequest, 0);
        hr.ids(kTargetAmfUeId + 1, -1);
        *hr.add<uint32_t>(29, asn1_type_ngap_HandoverType, 0) = 0;
        auto *a = hr.add<Ngap_UEAggregateMaximumBitRate>(
                110, asn1_type_ngap_UEAggregateMaximumBitRate, 0);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateDL, 100000000);
        asn1_bigint_set_u64(&a->uEAggregateMaximumBitRateUL, 50000000);
        auto *sec =
                hr.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
        const uint8_t none[2] = {0x00, 0x00};
        asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, none, 16);
        asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, none, 16);
        auto *sc = hr.add<Ngap_SecurityContext>(93, asn1_type_ngap_SecurityContext, 0);
        sc->nextHopChainingCount = 2;
        asn1_set_bit_string_bytes(&sc->nextHopNH, kNh.data(), 256);
        auto *it = ng_test::grow(hr.add<Ngap_PDUSessionResourceSetupListHOReq>(
                73, asn1_type_ngap_PDUSessionResourceSetupListHOReq, 0));
        it->pDUSessionID = 1;
        const CnSnssai sn = {1, 0, 0};
        ngap_set_s_nssai(&it->s_NSSAI, &sn);
        const Bytes tr = transfer();
        asn1_set_octet_string_bytes(&it->handoverRequestTransfer, tr.data(), tr.size());
        auto *an = hr.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0);
        ngap_set_s_nssai(&ng_test::grow(an)->s_NSSAI, &sn);
        asn1_set_octet_string_bytes(
                hr.add<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer, 0),
                s2t->buf, s2t->len);
        ngap_set_guami(hr.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
        if (extra)
            extra(hr);
        amf_send(hr);
        NgPdu ack = next();
        const auto *ran = ack.ie<uint32_t>(85, asn1_type_ngap_RAN_UE_NGAP_ID);
        UECommon *c =
                ack.code() == 13 && ack.kind() == 1 && ran ? enb_find_ue(enb, (int)*ran) : nullptr;
        return c && c->type == UE_TYPE_NR ? nr_ue(c) : nullptr;
    }
    void dissect_xn_raw(const std::string &raw, const std::vector<std::string> &want)
    {
        if (access("/usr/bin/tshark", X_OK) != 0) {
            tshark_missing = true;
            return;
        }
        nr_rrc_pcap::expect_in_order(
                nr_rrc_pcap::tshark_view("xnap", reinterpret_cast<const uint8_t *>(raw.data()),
                                         raw.size()),
                want);
    }
};

// The history travels with the UE, newest cell first: the Xn Handover
// Request from cell A names A; the target in B keeps it and its NG Handover
// Required back to A names B then A; after an intra-gNB handover back to A
// the next Xn Handover Request names A, B, A. Each list is decoded and read
// by tshark.
TEST_F(XnNrHoCarry, HistoryTravelsNewestFirst)
{
    NrCell *a = cell, *b = cell2();
    const uint64_t ida = a->nr_cell_identity & 0xFFFFFFFFFull,
                   idb = b->nr_cell_identity & 0xFFFFFFFFFull;
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(530, &teid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ng_ue_history, nullptr);

    // A -> B over Xn.
    std::string raw;
    NrUeCtx *t = xn_handover(s, b, &raw);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(xn_history_cells(XnPdu(raw, 0)), std::vector<uint64_t>({ida}));
    dissect_xn_raw(raw, {"HandoverRequest", "UEHistoryInformation", "nG-RAN-Cell", cell_hex(ida),
                         "cellSize: medium"});
    switch_path(s, t, 1, 0);
    ASSERT_NE(t->ng_ue_history, nullptr);
    EXPECT_EQ(ngap_history_cells(*static_cast<Ngap_UEHistoryInformation *>(t->ng_ue_history)),
              std::vector<uint64_t>({ida}));

    // B -> A through the AMF: the container's history.
    ASSERT_EQ(nr_start_handover(t, HO_TYPE_NG, a->n_id_cell, a->ssb_nr_arfcn), 0);
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    const auto *s2t =
            req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(
                      &v, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                      s2t->buf, s2t->len, nullptr),
              0);
    auto *cont = static_cast<Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(v);
    EXPECT_EQ(ngap_history_cells(cont->uEHistoryInformation), std::vector<uint64_t>({idb, ida}));
    asn1_free_value(asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer, cont);
    dissect(req, {"HandoverRequired", "uEHistoryInformation", "nGRANCell", cell_hex(idb),
                  "nGRANCell", cell_hex(ida)});
    // The NG target keeps that history, and the restriction list of the
    // request.
    Bytes mrl;
    NrUeCtx *nt = ng_handover_request(s2t, [&](AmfPdu &p) {
        auto *m =
                p.add<Ngap_MobilityRestrictionList>(36, asn1_type_ngap_MobilityRestrictionList, 1);
        ap_set_plmn(&m->servingPLMN, ng_test::kPlmn);
        uint8_t *buf = nullptr;
        const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_MobilityRestrictionList, m);
        mrl.assign(buf, buf + (n > 0 ? n : 0));
        asn1_free(buf);
    });
    ASSERT_NE(nt, nullptr);
    ues.push_back(nt);
    EXPECT_EQ(nt->cell, a);
    ASSERT_NE(nt->ng_ue_history, nullptr);
    EXPECT_EQ(ngap_history_cells(*static_cast<Ngap_UEHistoryInformation *>(nt->ng_ue_history)),
              std::vector<uint64_t>({idb, ida}));
    ASSERT_NE(nt->ng_mobility_restriction, nullptr);
    EXPECT_EQ(Bytes(nt->ng_mobility_restriction,
                    nt->ng_mobility_restriction + nt->ng_mobility_restriction_len),
              mrl);
    enb_handover_cancel_nr(t, HO_CANCEL_OTHER);
    ASSERT_EQ(next().code(), 10) << "Handover Cancel";

    // B -> A inside the gNB, then A -> B over Xn.
    NrUeCtx *t2 = intra_handover(t, a);
    ASSERT_NE(t2, nullptr);
    ASSERT_NE(t2->ng_ue_history, nullptr);
    EXPECT_EQ(ngap_history_cells(*static_cast<Ngap_UEHistoryInformation *>(t2->ng_ue_history)),
              std::vector<uint64_t>({idb, ida}));
    NrUeCtx *t3 = xn_handover(t2, b, &raw);
    ASSERT_NE(t3, nullptr);
    EXPECT_EQ(xn_history_cells(XnPdu(raw, 0)), std::vector<uint64_t>({ida, idb, ida}));
    dissect_xn_raw(raw, {"HandoverRequest", "UEHistoryInformation", "nG-RAN-Cell", cell_hex(ida),
                         "nG-RAN-Cell", cell_hex(idb), "nG-RAN-Cell", cell_hex(ida)});
    switch_path(t2, t3, 1, 0);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// 16 stored cells and the serving one: the Xn Handover Request carries 16,
// the serving cell first and the oldest stored one dropped. The time in the
// cell is rounded up to seconds and tenths and capped (4095 s, 40950).
TEST_F(XnNrHoCarry, SeventeenCellsKeepSixteen)
{
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(540, &teid);
    ASSERT_NE(s, nullptr);
    const struct {
        int64_t ms;
        uint32_t sec, tenths;
    } times[] = {{2501, 3, 26}, {100, 1, 1}, {5000000, 4095, 40950}};
    for (const auto &k : times) {
        SCOPED_TRACE(k.ms);
        Ngap_UEHistoryInformation h;
        memset(&h, 0, sizeof(h));
        s->c.alloc_time = enb->tti - k.ms;
        ASSERT_EQ(add_last_visited_cell_nr(&h, &s->c), 0);
        ASSERT_EQ(h.count, 1u);
        const auto &ni = h.elems[0].lastVisitedCellInformation.u.nGRANCell;
        EXPECT_EQ(ni.timeUEStayedInCell, k.sec);
        EXPECT_TRUE(ni.timeUEStayedInCellEnhancedGranularity_present);
        EXPECT_EQ(ni.timeUEStayedInCellEnhancedGranularity, k.tenths);
        asn1_free_contents(asn1_type_ngap_UEHistoryInformation, &h);
    }
    // Cells 0x100 .. 0x10f stored, newest first.
    auto *h = static_cast<Ngap_UEHistoryInformation *>(
            asn1_new_value(asn1_type_ngap_UEHistoryInformation));
    std::vector<uint64_t> want = {cell->nr_cell_identity & 0xFFFFFFFFFull};
    for (int i = 0; i < NG_UE_HISTORY_MAX; i++) {
        Ngap_LastVisitedCellItem *it = ng_test::grow(h);
        it->lastVisitedCellInformation.choice = 0;
        auto &ni = it->lastVisitedCellInformation.u.nGRANCell;
        ni.cellType.cellSize = 1;
        ni.timeUEStayedInCell = (uint32_t)i;
        ASSERT_EQ(ngap_set_nr_cgi(&ni.globalCellID.u.nR_CGI, ng_test::kPlmn, 0x100u + i), 0);
        if (i < NG_UE_HISTORY_MAX - 1)
            want.push_back(0x100u + i);
    }
    s->ng_ue_history = h;
    std::string raw;
    NrUeCtx *t = xn_handover(s, cell2(), &raw);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(xn_history_cells(XnPdu(raw, 0)), want);
    dissect_xn_raw(raw, {"UEHistoryInformation: 16 items", cell_hex(want[0]), cell_hex(0x100),
                         cell_hex(0x10e)});
    ASSERT_NE(t->ng_ue_history, nullptr);
    EXPECT_EQ(ngap_history_cells(*static_cast<Ngap_UEHistoryInformation *>(t->ng_ue_history)), want)
            << "the target keeps what it received";
    switch_path(s, t, 1, 0);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// The mobility restriction list of the Initial Context Setup is kept by the
// NR UE, survives an intra-gNB handover, goes in the Xn Handover Request
// (FiveGCMobilityRestrictionListContainer, read by tshark) and is kept by
// the target.
TEST_F(XnNrHoCarry, MobilityRestrictionReachesTheTarget)
{
    ics_extra = [](AmfPdu &p) {
        auto *m =
                p.add<Ngap_MobilityRestrictionList>(36, asn1_type_ngap_MobilityRestrictionList, 1);
        ap_set_plmn(&m->servingPLMN, ng_test::kPlmn);
        m->forbiddenAreaInformation_present = 1;
        auto *fa = ng_test::grow(&m->forbiddenAreaInformation);
        ap_set_plmn(&fa->pLMNIdentity, ng_test::kPlmn);
        asn1_set_octet_string_int(ng_test::grow(&fa->forbiddenTACs), 3, 0x0a0b0c);
    };
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(550, &teid);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->ng_mobility_restriction, nullptr) << "kept from the Initial Context Setup";
    const Bytes mrl(s->ng_mobility_restriction,
                    s->ng_mobility_restriction + s->ng_mobility_restriction_len);

    NrUeCtx *t = intra_handover(s, cell);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->ng_mobility_restriction, nullptr) << "copied at the intra-gNB handover";
    EXPECT_EQ(Bytes(t->ng_mobility_restriction,
                    t->ng_mobility_restriction + t->ng_mobility_restriction_len),
              mrl);

    std::string raw;
    NrUeCtx *x = xn_handover(t, cell2(), &raw);
    ASSERT_NE(x, nullptr);
    XnPdu req(raw, 0);
    const auto *uc = req.ie<Xnap_UEContextInfoHORequest>(83, asn1_type_xnap_UEContextInfoHORequest);
    ASSERT_NE(uc, nullptr);
    const auto *mc = static_cast<const ASN1OctetString *>(
            xnap_find_ie(reinterpret_cast<const ApIeList *>(&uc->iE_Extensions), 155,
                         asn1_type_xnap_FiveGCMobilityRestrictionListContainer));
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(Bytes(mc->buf, mc->buf + mc->len), mrl);
    dissect_xn_raw(raw, {"HandoverRequest", "UEContextInfoHORequest",
                         "FiveGCMobilityRestrictionListContainer", "servingPLMN",
                         "forbiddenAreaInformation", "TAC: 658188"});
    ASSERT_NE(x->ng_mobility_restriction, nullptr) << "kept by the Xn target";
    EXPECT_EQ(Bytes(x->ng_mobility_restriction,
                    x->ng_mobility_restriction + x->ng_mobility_restriction_len),
              mrl);
    switch_path(t, x, 1, 0);
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

// Towards EPS the S1AP container's uE-HistoryInformation holds the serving
// NR cell first, then the stored cells in order: an NG-RAN cell again as
// nG-RAN-Cell, an E-UTRAN cell decoded into e-UTRAN-Cell; an E-UTRAN item
// whose octets do not decode is left out.
TEST_F(XnNrHoCarry, EpsHistoryHasTheServingCellFirst)
{
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(570, &teid);
    ASSERT_NE(s, nullptr);
    auto *h = static_cast<Ngap_UEHistoryInformation *>(
            asn1_new_value(asn1_type_ngap_UEHistoryInformation));
    {
        Ngap_LastVisitedCellItem *it = ng_test::grow(h);
        it->lastVisitedCellInformation.choice = 0;
        auto &ni = it->lastVisitedCellInformation.u.nGRANCell;
        ni.cellType.cellSize = 2;
        ASSERT_EQ(ngap_set_nr_cgi(&ni.globalCellID.u.nR_CGI, ng_test::kPlmn, 0x123456789ull), 0);
        S1ap_LastVisitedEUTRANCellInformation e;
        memset(&e, 0, sizeof(e));
        ap_set_plmn(&e.global_Cell_ID.pLMNidentity, ng_test::kPlmn);
        asn1_set_bit_string_int(&e.global_Cell_ID.cell_ID, 28, 0x00abc01);
        e.cellType.cell_Size = 1;
        e.time_UE_StayedInCell = 42;
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_s1ap_LastVisitedEUTRANCellInformation, &e);
        ASSERT_GT(n, 0);
        Ngap_LastVisitedCellItem *bad = ng_test::grow(h);
        bad->lastVisitedCellInformation.choice = 1;
        const uint8_t junk[1] = {0xff};
        asn1_set_octet_string_bytes(&bad->lastVisitedCellInformation.u.eUTRANCell, junk, 1);
        Ngap_LastVisitedCellItem *eu = ng_test::grow(h);
        eu->lastVisitedCellInformation.choice = 1;
        asn1_set_octet_string_bytes(&eu->lastVisitedCellInformation.u.eUTRANCell, buf, (uint64_t)n);
        asn1_free(buf);
        asn1_free_contents(asn1_type_s1ap_LastVisitedEUTRANCellInformation, &e);
    }
    s->ng_ue_history = h;
    LteNcell n;
    memset(&n, 0, sizeof(n));
    memcpy(n.plmn, ng_test::kPlmn, 3);
    memset(n.tac_plmn, 0xff, 3);
    n.cell_id = 0x0012301;
    n.tac = 7;
    n.tac_5gc = -1;
    n.enb_type = 1;
    n.dl_earfcn = 300;
    ASSERT_EQ(enb_send_ngap_handover_required_eutra(s, &n, 0), 0);
    NgPdu req = next();
    ASSERT_EQ(req.code(), 12);
    const auto *s2t =
            req.ie<ASN1OctetString>(101, asn1_type_ngap_SourceToTarget_TransparentContainer);
    ASSERT_NE(s2t, nullptr);
    void *v = nullptr;
    ASSERT_GT(asn1_aper_decode(&v, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                               s2t->buf, s2t->len, nullptr),
              0);
    auto *cont = static_cast<S1ap_SourceeNB_ToTargeteNB_TransparentContainer *>(v);
    const S1ap_UE_HistoryInformation &sh = cont->uE_HistoryInformation;
    ASSERT_EQ(sh.count, 3u);
    std::vector<uint64_t> nr_ids;
    for (int i : {0, 1}) {
        ASSERT_EQ(sh.elems[i].choice, 3u) << "nG-RAN-Cell";
        void *p = nullptr;
        ASSERT_GT(asn1_aper_decode(&p, asn1_type_ngap_LastVisitedNGRANCellInformation,
                                   sh.elems[i].u.nG_RAN_Cell.buf, sh.elems[i].u.nG_RAN_Cell.len,
                                   nullptr),
                  0);
        nr_ids.push_back(
                asn1_bit_string_to_int(&static_cast<Ngap_LastVisitedNGRANCellInformation *>(p)
                                                ->globalCellID.u.nR_CGI.nRCellIdentity));
        asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, p);
    }
    EXPECT_EQ(nr_ids,
              std::vector<uint64_t>({cell->nr_cell_identity & 0xFFFFFFFFFull, 0x123456789ull}));
    ASSERT_EQ(sh.elems[2].choice, 0u) << "e-UTRAN-Cell";
    EXPECT_EQ(asn1_bit_string_to_int(&sh.elems[2].u.e_UTRAN_Cell.global_Cell_ID.cell_ID),
              0x00abc01u);
    EXPECT_EQ(sh.elems[2].u.e_UTRAN_Cell.time_UE_StayedInCell, 42u);
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, cont);
    enb_handover_cancel_nr(s, HO_CANCEL_OTHER);
    EXPECT_EQ(next().code(), 10);
}

// A session the AMF lists in PDUSessionResourceReleasedListPSAck leaves the
// NR UE: its DRB is released by an RRCReconfiguration (read by tshark) and
// the session is freed; no bearer procedure stays pending.
TEST_F(XnNrHoCarry, PathSwitchAckReleasesTheSession)
{
    uint32_t teid = 0;
    NrUeCtx *s = ue_with_session(560, &teid);
    ASSERT_NE(s, nullptr);
    std::string raw;
    NrUeCtx *t = xn_handover(s, cell2(), &raw);
    ASSERT_NE(t, nullptr);
    PduSession *ts = enb_pdu_session_find(&t->c, 1);
    ASSERT_TRUE(ts && ts->flows[1] && ts->flows[1]->drb);
    const int drb = ts->flows[1]->drb->identity;
    // Session 2 (unknown here) is switched, session 1 released.
    switch_path(s, t, 2, 1);
    EXPECT_EQ(enb_pdu_session_find(&t->c, 1), nullptr) << "the session is freed";
    EXPECT_EQ(t->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(rbs_find_rb(&t->c.rbs, RB_TYPE_DRB, drb), nullptr) << "its DRB is gone";
    const Bytes m = srb_msg(t);
    DlDcch d(m);
    ASSERT_EQ(d.c1(), 0);
    const auto &ies = d.reconf().criticalExtensions.u.rrcReconfiguration;
    ASSERT_TRUE(ies.radioBearerConfig_present);
    ASSERT_EQ(ies.radioBearerConfig.drb_ToReleaseList.count, 1u);
    EXPECT_EQ((int)ies.radioBearerConfig.drb_ToReleaseList.elems[0], drb);
    dissect_rrc(
            m, {"rrcReconfiguration", "drb-ToReleaseList", "DRB-Identity: " + std::to_string(drb)});
    if (tshark_missing)
        NORVEX_SKIP("tshark not found: the PDUs were not dissected");
}

} // namespace
