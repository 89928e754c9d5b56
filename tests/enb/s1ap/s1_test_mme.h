// A base station with two LTE cells and the RRC-level test UE of
// rrc_ue_harness.h, whose network context talks over the user-space SCTP
// stack to an MME played by the test: the MME completes the S1 setup, sends
// S1AP PDUs built here as ASN.1 values, and keeps every PDU the base station
// sends (decoded here with the ASN.1 runtime, independently of the
// handlers; with NORVEX_S1AP_SENT set they are also written out as hex lines
// for the tshark and Erlang checks, and with NORVEX_S1AP_MME_SENT the PDUs
// the test MME sends, so that Erlang re-encodes them from their values).
#pragma once

#include "../lte_rrc/rrc_ue_harness.h"
#include "../../network/sctp_env.h"

#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/lte_util.h"
#include "enb/s1ap/s1ap_ue.h"
#include "network/ap.h"
#include "network/s1ap.h"

#include <arpa/inet.h>
#include <fstream>
#include <memory>

namespace s1_test
{

using rrc_test::Bytes;

/// A decoded S1AP PDU with IE access.
struct Pdu {
    S1ap_S1AP_PDU *pdu = nullptr;
    Bytes bytes;
    uint16_t stream = 0;
    Pdu() = default;
    explicit Pdu(const Bytes &b, uint16_t s = 0) : bytes(b), stream(s)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_s1ap_S1AP_PDU, b.data(), b.size(), nullptr) > 0)
            pdu = static_cast<S1ap_S1AP_PDU *>(v);
    }
    Pdu(const Pdu &) = delete;
    Pdu &operator=(const Pdu &) = delete;
    Pdu(Pdu &&o) noexcept : pdu(o.pdu), bytes(std::move(o.bytes)), stream(o.stream)
    {
        o.pdu = nullptr;
    }
    ~Pdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    }
    int kind() const { return pdu ? (int)pdu->choice : -1; }
    int code() const { return pdu ? (int)pdu->u.initiatingMessage.procedureCode : -1; }
    int criticality() const { return pdu ? (int)pdu->u.initiatingMessage.criticality : -1; }
    const ApIeList *ies() const { return pdu ? s1ap_pdu_ies(pdu) : nullptr; }
    template <typename T> const T *ie(int id, const ASN1Type *t) const
    {
        return pdu ? static_cast<const T *>(s1ap_find_ie(ies(), id, t)) : nullptr;
    }
    /// The IE ids in order, with their criticalities.
    std::vector<std::pair<int, int>> ie_list() const
    {
        std::vector<std::pair<int, int>> v;
        if (const ApIeList *l = ies())
            for (uint64_t i = 0; i < l->count; i++)
                v.emplace_back((int)l->elems[i].id, (int)l->elems[i].criticality);
        return v;
    }
    /// Cause {group, value} of IE 2, {-1, -1} when absent.
    std::pair<int, int> cause() const
    {
        const auto *c = ie<S1ap_Cause>(2, asn1_type_s1ap_Cause);
        return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork)
                 : std::make_pair(-1, -1);
    }
    int64_t mme_ue_id() const
    {
        const auto *v = ie<uint32_t>(0, asn1_type_s1ap_MME_UE_S1AP_ID);
        return v ? (int64_t)*v : -1;
    }
    int64_t enb_ue_id() const
    {
        const auto *v = ie<uint32_t>(8, asn1_type_s1ap_ENB_UE_S1AP_ID);
        return v ? (int64_t)*v : -1;
    }
    Bytes nas() const
    {
        const auto *o = ie<ASN1OctetString>(26, asn1_type_s1ap_NAS_PDU);
        return o ? Bytes(o->buf, o->buf + o->len) : Bytes();
    }
};

/// An MME PDU under construction (the ap helpers of the network module).
struct MmePdu {
    S1ap_S1AP_PDU *pdu;
    MmePdu(int kind, int code, const ASN1Type *type, int crit = 0)
        : pdu(s1ap_new_pdu(kind, code, type, crit))
    {
    }
    ~MmePdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    }
    MmePdu(const MmePdu &) = delete;
    MmePdu &operator=(const MmePdu &) = delete;
    MmePdu(MmePdu &&o) noexcept : pdu(o.pdu) { o.pdu = nullptr; }
    ApIeList *ies() { return s1ap_pdu_ies(pdu); }
    template <typename T> T *add(int id, const ASN1Type *type, int crit = 0)
    {
        return static_cast<T *>(s1ap_add_ie(ies(), id, type, crit));
    }
    MmePdu &ids(int64_t mme, int64_t enb)
    {
        if (mme >= 0)
            s1ap_add_mme_ue_s1ap_id(ies(), (uint32_t)mme, 0);
        if (enb >= 0)
            s1ap_add_enb_ue_s1ap_id(ies(), (uint32_t)enb, 0);
        return *this;
    }
    MmePdu &nas(const Bytes &b)
    {
        s1ap_add_nas_pdu(ies(), b.data(), (int)b.size(), 0);
        return *this;
    }
    MmePdu &enumerated(int id, const ASN1Type *type, uint32_t v, int crit = 1)
    {
        *add<uint32_t>(id, type, crit) = v;
        return *this;
    }
    Bytes encode() const
    {
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, asn1_type_s1ap_S1AP_PDU, pdu);
        Bytes b;
        if (n > 0)
            b.assign(out, out + n);
        asn1_free(out);
        return b;
    }
};

inline std::string
to_hex(const Bytes &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

inline int g_next_port = 44600;

/// The PLMN of the harness's cells, MCC 001 MNC 01 (internal form: the
/// digits in order, F filling the absent third MNC digit).
inline const uint8_t kPlmn[3] = {0x00, 0x10, 0x1F};

/// The RRC-level UE harness with a real network context and a test MME.
struct S1TestMme : rrc_test::RrcUeHarness {
    std::unique_ptr<sctp_test::Loop> loop;
    std::unique_ptr<sctp_test::ServerSide> mme_side;
    SctpServer *srv = nullptr;
    /// Set before SetUp(): a second MME (second association, MME group
    /// 0x8002, code 0x02, relative capacity 0 so that no UE selects it by
    /// PLMN), played by mme2_side.
    bool second_mme = false;
    std::unique_ptr<sctp_test::ServerSide> mme2_side;
    SctpServer *srv2 = nullptr;
    int mme_port = 0;
    EnbNetworkConfig net_cfg = {};
    EnbNetworkHost net_host = {};
    EnbNetwork *real_net = nullptr;
    EnbNetwork *fake_net = nullptr;
    CEventCounters enb_counters = {};
    S1apCell s1_cells[2] = {};
    S1apHost s1 = {};
    size_t seen = 0; ///< PDUs of the MME side already handed out by next()
    std::ofstream dump;
    std::ofstream mme_dump; ///< the PDUs the test MME sends, as hex lines
    bool net_up = false;
    LteDrbConfig drb_tmpl[1] = {}; ///< the cells' DRB template: QCI 9

    void SetUp() override
    {
        if (sctp_test::stack_port() <= 0 || !sctp_test::stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
        rrc_test::RrcUeHarness::SetUp();
        if (const char *d = getenv("NORVEX_S1AP_SENT"); d && *d)
            dump.open(d, std::ios::app);
        if (const char *d = getenv("NORVEX_S1AP_MME_SENT"); d && *d)
            mme_dump.open(d, std::ios::app);
        loop = std::make_unique<sctp_test::Loop>();
        mme_side = std::make_unique<sctp_test::ServerSide>();
        mme_port = g_next_port++;
        const auto maddr = sctp_test::loopback(mme_port);
        srv = sctp_server_listen(loop->set, &maddr, 8, sctp_test::Owner::log_cb,
                                 sctp_test::ServerSide::accept, mme_side.get());
        ASSERT_NE(srv, nullptr);
        if (second_mme) {
            mme2_side = std::make_unique<sctp_test::ServerSide>();
            const auto a2 = sctp_test::loopback(g_next_port++);
            srv2 = sctp_server_listen(loop->set, &a2, 8, sctp_test::Owner::log_cb,
                                      sctp_test::ServerSide::accept, mme2_side.get());
            ASSERT_NE(srv2, nullptr);
            mme2_addr = a2;
        }
        cevent_init(&enb_counters, CEVENT_TYPE_ENB);
        lte_parse_host_port(&net_cfg.gtp_addr, "127.0.0.1", GTP_U_PORT);
        lte_sockaddr_set_port(&net_cfg.gtp_addr, 0);
        net_cfg.mme_count = second_mme ? 2 : 1;
        net_cfg.mme_list = tvk_new_array<CnConfig>(net_cfg.mme_count);
        lte_parse_host_port(&net_cfg.mme_list[0].addr, "127.0.0.1", mme_port);
        net_cfg.mme_list[0].bind_addr = sctp_test::loopback(0);
        if (second_mme) {
            net_cfg.mme_list[1].addr = mme2_addr;
            net_cfg.mme_list[1].bind_addr = sctp_test::loopback(0);
        }
        net_cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
        net_cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
        net_cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
        net_cfg.cn_timer = 300;
        net_cfg.x2_timer = net_cfg.xn_timer = net_cfg.m2_timer = 300;
        net_cfg.x2ap_bind_addr = sctp_test::loopback(g_next_port++);
        net_cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        net_cfg.use_usrsctp = 1;
        net_cfg.usrsctp_udp_port = net_cfg.usrsctp_remote_udp_port = sctp_test::stack_port();
        net_host.wheel = &loop->wheel;
        net_host.log = enb->log;
        net_host.has_lte = 1;
        net_host.counters = &enb_counters;
        net_host.rnd_seed = 77;
        real_net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        enb_network_init(real_net, &net_cfg, &net_host);
        net_up = true;
        memcpy(enb->plmn, kPlmn, 3);
        lte_parse_host_port(&enb->gtp_addr, "127.0.0.1", GTP_U_PORT);
        drb_tmpl[0].qci = 9;
        drb_tmpl[0].priority = 11;
        for (int i = 0; i < 2; i++) {
            cells[i]->drb_config = drb_tmpl;
            cells[i]->drb_config_count = 1;
            cells[i]->csg_id = -1; // the configuration's default: no CSG
            memcpy(plmn_entry[i].plmn, kPlmn, 3);
            S1apCell *c = &s1_cells[i];
            c->plmn_count = 1;
            memcpy(c->plmns[0], kPlmn, 3);
            c->tac = cells[i]->cell_common.tac;
            c->cell_id = cells[i]->cell_common.cell_identity;
            c->csg_id = -1;
            c->default_paging_cycle = 7;
        }
        memcpy(s1.enb_id.plmn, kPlmn, 3);
        s1.enb_id.enb_type = 1;
        s1.enb_id.enb_id = 0x1A2D0;
        s1.cells = s1_cells;
        s1.cell_count = 2;
        s1.default_paging_drx = 2;
        s1.nb_default_paging_drx = -1;
        enb_s1ap_install(real_net, &s1);
        enb_s1ap_ue_install(&s1, enb);
        fake_net = enb->net;
        enb->net = real_net;
        lte_log_set_level(enb->log, LOG_LAYER_S1AP, LOG_LEVEL_DEBUG);
        enb_network_start(real_net);
        ASSERT_TRUE(run([&] { return mme_side->owner.messages.size() >= 1; }))
                << "no S1 Setup Request";
        seen = 1;
        ASSERT_TRUE(mme_send(setup_response(), false));
        ASSERT_TRUE(node()->setup_done);
        if (second_mme) {
            ASSERT_TRUE(run([&] { return mme2_side->owner.messages.size() >= 1; }))
                    << "no S1 Setup Request at the second MME";
            MmePdu r = setup_response(0x8002, 0x02, 0);
            const Bytes b = r.encode();
            ASSERT_GE(sctp_sendmsg_retry(sctp_get_fd(mme2_side->eps.back()),
                                         htonl(SCTP_PPID_S1AP), 0, b.data(), (int)b.size(), 5),
                      0);
            ASSERT_TRUE(run([&] { return node2()->setup_done != 0; }));
        }
    }

    void TearDown() override
    {
        if (!loop)
            return;
        free_all_ues();
        enb_rrc_set_initial_ue_message_fn(nullptr);
        enb->ue_cap_send = nullptr;
        if (net_up) {
            enb_network_end(real_net);
            loop->run_until([&] {
                return mme_side->owner.count(SCTP_EVENT_ENDED) >= (int)mme_side->eps.size() &&
                       (!mme2_side ||
                        mme2_side->owner.count(SCTP_EVENT_ENDED) >= (int)mme2_side->eps.size());
            },
                            2000);
            free(real_net);
            net_up = false;
        }
        enb->net = fake_net;
        for (LteCell *c : cells) {
            c->drb_config = nullptr;
            c->drb_config_count = 0;
        }
        if (srv)
            sctp_server_free(srv);
        if (srv2)
            sctp_server_free(srv2);
        enb_network_config_free(&net_cfg);
        cevent_free(&enb_counters);
        rrc_test::RrcUeHarness::TearDown();
        mme_side.reset();
        mme2_side.reset();
        loop.reset();
    }

    CnNode *node() { return list_first_entry(&real_net->cn_list, CnNode, link); }
    /// The second MME's association (second_mme).
    CnNode *node2() { return list_entry(node()->link.next, CnNode, link); }
    struct sockaddr_storage mme2_addr = {};

    /// Runs the network (and the UE's bearers) until @p done or 5 s.
    bool run(const std::function<bool()> &done, int timeout = 5000)
    {
        auto step = [this] {
            loop->step();
            int stop = 0;
            enb_network_poll(real_net, &stop);
            record();
        };
        return cpu.step_until(done, step, 2, timeout);
    }
    /// The stack's threads' waits for a processor lengthen run()'s bound.
    sctp_test::StackCpuWait cpu{{getpid()}};
    void record()
    {
        if (!dump.is_open())
            return;
        for (; dumped < mme_side->owner.messages.size(); dumped++) {
            const std::string &m = mme_side->owner.messages[dumped];
            dump << to_hex(Bytes(m.begin(), m.end())) << "\n";
        }
    }
    size_t dumped = 0;

    size_t received() { return mme_side->owner.messages.size(); }
    size_t counted()
    {
        size_t n = 0;
        for (uint32_t i = 0; i < node()->counters.count; i++)
            n += node()->counters.counters[i];
        return n;
    }

    /// Sends MME bytes on @p stream; waits until the base station counted
    /// them (handled), and with @p answer until one more PDU reached the MME.
    bool mme_send_bytes(const Bytes &b, bool answer, uint16_t stream = 1)
    {
        const size_t before = received(), handled = counted();
        if (mme_dump.is_open())
            mme_dump << to_hex(b) << "\n" << std::flush;
        const int fd = sctp_get_fd(mme_side->eps.back());
        if (sctp_sendmsg_retry(fd, htonl(SCTP_PPID_S1AP), stream, b.data(), (int)b.size(), 5) <
            0)
            return false;
        if (!run([&] { return counted() > handled; }))
            return false;
        return !answer || run([&] { return received() > before; });
    }
    bool mme_send(const MmePdu &p, bool answer, uint16_t stream = 1)
    {
        return mme_send_bytes(p.encode(), answer, stream);
    }
    /// Waits (bounded) for the MME to have received @p n more PDUs than handed out.
    bool wait_rx(size_t n = 1) { return run([&] { return received() >= seen + n; }); }
    /// The next PDU the MME received (decoded), in order.
    Pdu next()
    {
        if (seen >= received() && !wait_rx())
            return Pdu();
        const std::string &m = mme_side->owner.messages[seen];
        const uint16_t st = (uint16_t)mme_side->owner.streams[seen];
        seen++;
        return Pdu(Bytes(m.begin(), m.end()), st);
    }
    /// PDUs the MME has not yet been handed, without waiting.
    size_t pending() { return received() - seen; }

    /// S1 Setup Response serving PLMN 00101, group @p group, code @p code.
    static MmePdu setup_response(uint16_t group = 0x8001, uint8_t code = 0x01, int capacity = 10)
    {
        MmePdu p(AP_SUCCESSFUL_OUTCOME, 17, asn1_type_s1ap_S1SetupResponse, 0);
        auto *g = p.add<S1ap_ServedGUMMEIs>(105, asn1_type_s1ap_ServedGUMMEIs, 0);
        asn1_seq_of_grow(reinterpret_cast<void **>(&g->elems), sizeof(*g->elems), &g->capacity, 1,
                         1);
        g->count = 1;
        S1ap_ServedGUMMEIsItem *it = &g->elems[0];
        asn1_seq_of_grow(reinterpret_cast<void **>(&it->servedPLMNs.elems),
                         sizeof(*it->servedPLMNs.elems), &it->servedPLMNs.capacity, 1, 1);
        it->servedPLMNs.count = 1;
        ap_set_plmn(&it->servedPLMNs.elems[0], kPlmn);
        asn1_seq_of_grow(reinterpret_cast<void **>(&it->servedGroupIDs.elems),
                         sizeof(*it->servedGroupIDs.elems), &it->servedGroupIDs.capacity, 1, 1);
        it->servedGroupIDs.count = 1;
        const uint8_t grp[2] = {(uint8_t)(group >> 8), (uint8_t)group};
        asn1_set_octet_string_bytes(&it->servedGroupIDs.elems[0], grp, 2);
        asn1_seq_of_grow(reinterpret_cast<void **>(&it->servedMMECs.elems),
                         sizeof(*it->servedMMECs.elems), &it->servedMMECs.capacity, 1, 1);
        it->servedMMECs.count = 1;
        asn1_set_octet_string_bytes(&it->servedMMECs.elems[0], &code, 1);
        *p.add<uint32_t>(87, asn1_type_s1ap_RelativeMMECapacity, 1) = (uint32_t)capacity;
        return p;
    }

    /// A UE that completed its RRC connection setup with @p nas; the
    /// Initial UE Message is left for next().
    LteUeCtx *attach(const Bytes &nas, bool s_tmsi = false, int cell = 0,
                     const std::function<void(LteUeCtx *)> &before_complete = nullptr)
    {
        if (ue_set_ready) {
            // One UE side at a time: a new UE starts a new bearer set.
            rbs_free(&ue_rbs);
            ue_set_ready = false;
            ue_up.sdus.clear();
        }
        LteUeCtx *ue = msg3_ue(cell);
        send_ccch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                            rrc_test::conn_request_text(4, s_tmsi, 0x01,
                                                                        0x12345678)));
        read_srb0(ue);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED); // Msg4 acknowledged
        ue_create_srb1();
        const std::string sc =
                "{ message c1: rrcConnectionSetupComplete: { rrc-TransactionIdentifier 0, "
                "criticalExtensions c1: rrcConnectionSetupComplete-r8: { selectedPLMN-Identity "
                "1, dedicatedInfoNAS '" +
                rrc_test::hex(nas) + "'H } } }";
        if (before_complete)
            before_complete(ue);
        ue_send_dcch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message, sc));
        return ue;
    }

    /// attach() and the Initial UE Message read; @p mme_id then becomes the
    /// UE's MME UE S1AP ID through a Downlink NAS Transport with @p dl_nas
    /// (its DLInformationTransfer is read off the UE side).
    LteUeCtx *attach_known(uint32_t mme_id,
                           const Bytes &nas = {0x07, 0x56, 0x08, 0x09, 0x10, 0x10, 0x10, 0x32,
                                               0x54, 0x76, 0x98},
                           const Bytes &dl_nas = {0x07, 0x55, 0x01})
    {
        LteUeCtx *ue = attach(nas);
        Pdu init = next();
        EXPECT_EQ(init.code(), 12);
        MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
        dl.ids(mme_id, ue->c.enb_ue_id).nas(dl_nas);
        EXPECT_TRUE(mme_send(dl, false));
        ue_read_dcch(ue);
        return ue;
    }
};

} // namespace s1_test
