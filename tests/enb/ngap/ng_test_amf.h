// A base station with two LTE cells connected to the 5G core (ng-eNB) and
// the RRC-level test UE of rrc_ue_harness.h, whose network context talks
// over the user-space SCTP stack to an AMF played by the test: the AMF
// completes the NG setup, sends NGAP PDUs built here as ASN.1 values, and
// keeps every PDU the base station sends (decoded here with the ASN.1
// runtime, independently of the handlers; with NORVEX_NGAP_SENT set every
// PDU of both directions is also written out as "dir hex" lines for the
// tshark and Erlang checks).
#pragma once

#include "../lte_rrc/rrc_ue_harness.h"
#include "../../network/sctp_env.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/lte_util.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/plmn_info.h"
#include "network/ap.h"
#include "network/ngap.h"

#include <arpa/inet.h>
#include <fstream>
#include <memory>

namespace ng_test
{

using rrc_test::Bytes;

/// A decoded NGAP PDU with IE access.
struct NgPdu {
    Ngap_NGAP_PDU *pdu = nullptr;
    Bytes bytes;
    uint16_t stream = 0;
    NgPdu() = default;
    explicit NgPdu(const Bytes &b, uint16_t s = 0) : bytes(b), stream(s)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_ngap_NGAP_PDU, b.data(), b.size(), nullptr) > 0)
            pdu = static_cast<Ngap_NGAP_PDU *>(v);
    }
    NgPdu(const NgPdu &) = delete;
    NgPdu &operator=(const NgPdu &) = delete;
    NgPdu(NgPdu &&o) noexcept : pdu(o.pdu), bytes(std::move(o.bytes)), stream(o.stream)
    {
        o.pdu = nullptr;
    }
    ~NgPdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    }
    int kind() const { return pdu ? (int)pdu->choice : -1; }
    int code() const { return pdu ? (int)pdu->u.initiatingMessage.procedureCode : -1; }
    int criticality() const { return pdu ? (int)pdu->u.initiatingMessage.criticality : -1; }
    const ApIeList *ies() const { return pdu ? ngap_pdu_ies(pdu) : nullptr; }
    template <typename T> const T *ie(int id, const ASN1Type *t) const
    {
        return pdu ? static_cast<const T *>(ngap_find_ie(ies(), id, t)) : nullptr;
    }
    std::vector<std::pair<int, int>> ie_list() const
    {
        std::vector<std::pair<int, int>> v;
        if (const ApIeList *l = ies())
            for (uint64_t i = 0; i < l->count; i++)
                v.emplace_back((int)l->elems[i].id, (int)l->elems[i].criticality);
        return v;
    }
    /// Cause {group, value} of IE 15, {-1, -1} when absent.
    std::pair<int, int> cause() const
    {
        const auto *c = ie<Ngap_Cause>(15, asn1_type_ngap_Cause);
        return c ? std::make_pair((int)c->choice, (int)c->u.radioNetwork)
                 : std::make_pair(-1, -1);
    }
    int64_t amf_ue_id() const
    {
        const auto *v = ie<ASN1BigInt>(10, asn1_type_ngap_AMF_UE_NGAP_ID);
        uint64_t x = 0;
        return v && asn1_bigint_get_u64(v, &x) == 0 ? (int64_t)x : -1;
    }
    int64_t ran_ue_id() const
    {
        const auto *v = ie<uint32_t>(85, asn1_type_ngap_RAN_UE_NGAP_ID);
        return v ? (int64_t)*v : -1;
    }
    Bytes nas() const
    {
        const auto *o = ie<ASN1OctetString>(38, asn1_type_ngap_NAS_PDU);
        return o ? Bytes(o->buf, o->buf + o->len) : Bytes();
    }
};

/// An AMF PDU under construction (the ap helpers of the network module).
struct AmfPdu {
    Ngap_NGAP_PDU *pdu;
    AmfPdu(int kind, int code, const ASN1Type *type, int crit = 0)
        : pdu(ngap_new_pdu(kind, code, type, crit))
    {
    }
    ~AmfPdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    }
    AmfPdu(const AmfPdu &) = delete;
    AmfPdu &operator=(const AmfPdu &) = delete;
    AmfPdu(AmfPdu &&o) noexcept : pdu(o.pdu) { o.pdu = nullptr; }
    ApIeList *ies() { return ngap_pdu_ies(pdu); }
    template <typename T> T *add(int id, const ASN1Type *type, int crit = 0)
    {
        return static_cast<T *>(ngap_add_ie(ies(), id, type, crit));
    }
    AmfPdu &ids(int64_t amf, int64_t ran)
    {
        if (amf >= 0)
            ngap_add_amf_ue_ngap_id(ies(), (uint64_t)amf, 0);
        if (ran >= 0)
            ngap_add_ran_ue_ngap_id(ies(), (uint32_t)ran, 0);
        return *this;
    }
    AmfPdu &nas(const Bytes &b)
    {
        ngap_add_nas_pdu(ies(), b.data(), (int)b.size(), 0);
        return *this;
    }
    Bytes encode() const
    {
        uint8_t *out = nullptr;
        const int64_t n = asn1_aper_encode(&out, asn1_type_ngap_NGAP_PDU, pdu);
        Bytes b;
        if (n > 0)
            b.assign(out, out + n);
        asn1_free(out);
        return b;
    }
};

/// Grows an ASN.1 SEQUENCE OF by one zeroed element and returns it.
template <typename L>
auto *
grow(L *l)
{
    asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                     l->count + 1, 1);
    return &l->elems[l->count++];
}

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

inline int g_next_port = 45600;

/// The PLMN of the cells, MCC 001 MNC 01 (internal form).
inline const uint8_t kPlmn[3] = {0x00, 0x10, 0x1F};
/// The 5GC tracking area of the cells and its slice (SST 1).
constexpr uint32_t kTac = 0x010203; // above 16 bits: 5GC tracking area codes have 24
/// The served GUAMI: region 0x80, set 0x3C1, pointer 5.
inline const CnGuami kGuami = {{0x00, 0x10, 0x1F}, 0x80, 0x3C1, 5};

/// The RRC-level UE harness with a real network context and a test AMF.
struct NgTestAmf : rrc_test::RrcUeHarness {
    std::unique_ptr<sctp_test::Loop> loop;
    std::unique_ptr<sctp_test::ServerSide> amf_side;
    SctpServer *srv = nullptr;
    int amf_port = 0;
    EnbNetworkConfig net_cfg = {};
    EnbNetworkHost net_host = {};
    EnbNetwork *real_net = nullptr;
    EnbNetwork *fake_net = nullptr;
    CEventCounters enb_counters = {};
    NgTaEntry tas[1] = {};
    NgapCell ng_cells[2] = {};
    NgapHost ng = {};
    PlmnIdentity plmn_ids[2] = {};
    PlmnInfo plmn_5gc[2] = {};
    LteSnssai slice = {1, 0, 0};
    size_t seen = 0;
    std::ofstream dump;
    bool net_up = false;
    LteDrbConfig drb_tmpl[2] = {}; ///< 5QI 9 and 5QI 1
    std::vector<Bytes> amf_sent; ///< every PDU the AMF sent

    /// Fills the NG Setup Response's served lists.
    static AmfPdu setup_response()
    {
        AmfPdu p(AP_SUCCESSFUL_OUTCOME, 21, asn1_type_ngap_NGSetupResponse, 0);
        asn1_set_octet_string_bytes(p.add<ASN1OctetString>(1, asn1_type_ngap_AMFName, 0),
                                    reinterpret_cast<const uint8_t *>("amf-test"), 8);
        auto *g = p.add<Ngap_ServedGUAMIList>(96, asn1_type_ngap_ServedGUAMIList, 0);
        ngap_set_guami(&grow(g)->gUAMI, &kGuami);
        *p.add<uint32_t>(86, asn1_type_ngap_RelativeAMFCapacity, 1) = 255;
        auto *pl = p.add<Ngap_PLMNSupportList>(80, asn1_type_ngap_PLMNSupportList, 0);
        auto *it = grow(pl);
        ap_set_plmn(&it->pLMNIdentity, kPlmn);
        const CnSnssai s = {1, 0, 0};
        ngap_set_s_nssai(&grow(&it->sliceSupportList)->s_NSSAI, &s);
        return p;
    }

    void SetUp() override
    {
        if (sctp_test::stack_port() <= 0 || !sctp_test::stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
        rrc_test::RrcUeHarness::SetUp();
        if (const char *d = getenv("NORVEX_NGAP_SENT"); d && *d)
            dump.open(d, std::ios::app);
        loop = std::make_unique<sctp_test::Loop>();
        amf_side = std::make_unique<sctp_test::ServerSide>();
        amf_port = g_next_port++;
        const auto aaddr = sctp_test::loopback(amf_port);
        srv = sctp_server_listen(loop->set, &aaddr, 8, sctp_test::Owner::log_cb,
                                 sctp_test::ServerSide::accept, amf_side.get());
        ASSERT_NE(srv, nullptr);
        cevent_init(&enb_counters, CEVENT_TYPE_ENB);
        lte_parse_host_port(&net_cfg.gtp_addr, "127.0.0.1", GTP_U_PORT);
        lte_sockaddr_set_port(&net_cfg.gtp_addr, 0);
        net_cfg.amf_count = 1;
        net_cfg.amf_list = tvk_new_array<CnConfig>(1);
        lte_parse_host_port(&net_cfg.amf_list[0].addr, "127.0.0.1", amf_port);
        net_cfg.amf_list[0].bind_addr = sctp_test::loopback(0);
        net_cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
        net_cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
        net_cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
        net_cfg.cn_timer = 4000;
        net_cfg.x2_timer = net_cfg.xn_timer = net_cfg.m2_timer = 300;
        net_cfg.x2ap_bind_addr = sctp_test::loopback(g_next_port++);
        net_cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        net_cfg.use_usrsctp = 1;
        net_cfg.usrsctp_udp_port = net_cfg.usrsctp_remote_udp_port = sctp_test::stack_port();
        net_host.wheel = &loop->wheel;
        net_host.log = enb->log;
        net_host.has_lte = 1;
        net_host.has_lte_5gc = gnb_only() ? 0 : 1;
        net_host.has_nr = gnb_only() ? 1 : 0;
        net_host.counters = &enb_counters;
        net_host.rnd_seed = 77;
        real_net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        enb_network_init(real_net, &net_cfg, &net_host);
        net_up = true;
        memcpy(enb->plmn, kPlmn, 3);
        lte_parse_host_port(&enb->gtp_addr, "127.0.0.1", GTP_U_PORT);
        // QCI/5QI 9 on RLC AM (TS 36.331 enumeration indices).
        LteDrbConfig &d = drb_tmpl[0];
        d.qci = 9;
        d.discard_timer_present = 1;
        d.discard_timer = 7;
        d.logical_channel_group_present = 1;
        d.logical_channel_group = 3;
        d.t_poll_retransmit = 8;
        d.poll_pdu = 7;
        d.poll_byte = 14;
        d.max_retx_threshold = 7;
        d.t_reordering = 7;
        d.priority = 11;
        d.prioritised_bit_rate = 7;
        d.bucket_size_duration = 5;
        d.tx_fifo_size = 10485760;
        drb_tmpl[1] = d;
        drb_tmpl[1].qci = 1;
        // The tracking area of both cells: TAC 0x000101, PLMN 001 01, SST 1.
        tas[0].tac = kTac;
        memcpy(tas[0].plmns[0], kPlmn, 3);
        tas[0].plmn_count = 1;
        tas[0].snssai.count = 1;
        tas[0].snssai.item[0].sst = 1;
        for (int i = 0; i < 2; i++) {
            cells[i]->drb_config = drb_tmpl;
            cells[i]->drb_config_count = 2;
            // GBR admission: the whole cell is free.
            cells[i]->cell_common.gbr_dl_limit = cells[i]->cell_common.gbr_ul_limit = INT32_MAX;
            cells[i]->csg_id = -1;
            memcpy(plmn_ids[i].plmn, kPlmn, 3);
            plmn_5gc[i].ids = &plmn_ids[i];
            plmn_5gc[i].id_count = 1;
            plmn_5gc[i].tac = (int32_t)kTac;
            plmn_5gc[i].ranac = -1;
            plmn_5gc[i].nssai.items = &slice;
            plmn_5gc[i].nssai.count = plmn_5gc[i].nssai.capacity = 1;
            cells[i]->cell_common.plmn_5gc = &plmn_5gc[i];
            cells[i]->cell_common.plmn_5gc_count = 1;
            ng_cells[i].cell_id = cells[i]->cell_common.cell_identity;
            ng_cells[i].tas = tas;
            ng_cells[i].ta_count = 1;
        }
        memcpy(ng.plmn, kPlmn, 3);
        ng.enb_id_kind = 1;
        ng.enb_id = 0x1A2D0;
        ng.enb_name = "ng-enb-test";
        ng.cells = ng_cells;
        ng.cell_count = 2;
        ng.default_paging_drx = -1;
        ng.nb_default_paging_drx = -1;
        enb_ngap_install(real_net, &ng);
        enb_ngap_ue_install(&ng, enb);
        fake_net = enb->net;
        enb->net = real_net;
        lte_log_set_level(enb->log, LOG_LAYER_NGAP, LOG_LEVEL_DEBUG);
        before_start();
        enb_network_start(real_net);
        ASSERT_TRUE(run([&] { return amf_side->owner.messages.size() >= 1; }))
                << "no NG Setup Request";
        if (setup_on_start()) {
            seen = 1;
            ASSERT_TRUE(amf_send(setup_response(), false, 0));
            ASSERT_TRUE(node()->setup_done);
        }
    }
    /// Whether the network has only the gNB association (NR cells).
    virtual bool gnb_only()
    {
        return false;
    }
    /// Whether SetUp answers the NG Setup Request itself.
    virtual bool setup_on_start() { return true; }
    /// Called just before the network starts (the host record may change).
    virtual void before_start() {}

    void TearDown() override
    {
        if (!loop)
            return;
        free_all_ues();
        enb_rrc_set_ng_initial_ue_message_fn(nullptr);
        enb->ue_cap_send = nullptr;
        if (net_up) {
            enb_network_end(real_net);
            loop->run_until([&] {
                return amf_side->owner.count(SCTP_EVENT_ENDED) >= (int)amf_side->eps.size();
            },
                            2000);
            free(real_net);
            net_up = false;
        }
        enb->net = fake_net;
        for (LteCell *c : cells) {
            c->drb_config = nullptr;
            c->drb_config_count = 0;
            c->cell_common.plmn_5gc = nullptr;
            c->cell_common.plmn_5gc_count = 0;
        }
        if (srv)
            sctp_server_free(srv);
        enb_network_config_free(&net_cfg);
        cevent_free(&enb_counters);
        rrc_test::RrcUeHarness::TearDown();
        amf_side.reset();
        loop.reset();
    }

    CnNode *node() { return list_first_entry(&real_net->cn_list, CnNode, link); }

    /// Runs the network until @p done or @p timeout ms.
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
        for (; dumped < amf_side->owner.messages.size(); dumped++) {
            const std::string &m = amf_side->owner.messages[dumped];
            dump << "ul " << to_hex(Bytes(m.begin(), m.end())) << "\n";
        }
    }
    size_t dumped = 0;
    /// The next PDUs sent carry contents that do not decode on purpose (a
    /// container, a transfer): recorded apart from the AMF's well-formed PDUs.
    bool malformed_contents = false;

    size_t received() { return amf_side->owner.messages.size(); }
    size_t counted()
    {
        size_t n = 0;
        for (uint32_t i = 0; i < node()->counters.count; i++)
            n += node()->counters.counters[i];
        return n;
    }

    /// Sends AMF bytes on @p stream; waits until the base station counted
    /// them (or logged them undecodable), and with @p answer until one more
    /// PDU reached the AMF.
    bool amf_send_bytes(const Bytes &b, bool answer, uint16_t stream = 1)
    {
        const size_t before = received(), handled = counted();
        const int fd = sctp_get_fd(amf_side->eps.back());
        amf_sent.push_back(b);
        // Deliberately undecodable bytes (or contents) are kept apart from
        // the AMF's PDUs.
        if (dump.is_open())
            dump << (NgPdu(b).pdu && !malformed_contents ? "dl " : "bad ") << to_hex(b) << "\n";
        if (sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), stream, b.data(), (int)b.size(), 5) < 0)
            return false;
        if (!run([&] { return counted() > handled || (answer && received() > before); }))
            return false;
        return !answer || run([&] { return received() > before; });
    }
    bool amf_send(const AmfPdu &p, bool answer, uint16_t stream = 1)
    {
        return amf_send_bytes(p.encode(), answer, stream);
    }
    bool wait_rx(size_t n = 1) { return run([&] { return received() >= seen + n; }); }
    NgPdu next()
    {
        if (seen >= received() && !wait_rx())
            return NgPdu();
        const std::string &m = amf_side->owner.messages[seen];
        const uint16_t st = (uint16_t)amf_side->owner.streams[seen];
        seen++;
        return NgPdu(Bytes(m.begin(), m.end()), st);
    }
    size_t pending() { return received() - seen; }

    /// A 5GC UE that completed its RRC connection setup with @p nas; the
    /// Initial UE Message is left for next().
    LteUeCtx *attach(const Bytes &nas, int cell = 0)
    {
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
            ue_up.sdus.clear();
        }
        LteUeCtx *ue = msg3_ue(cell);
        send_ccch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                            rrc_test::conn_request_5gc_text(4)));
        read_srb0(ue);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        ue_create_srb1(true);
        const std::string sc =
                "{ message c1: rrcConnectionSetupComplete: { rrc-TransactionIdentifier 0, "
                "criticalExtensions c1: rrcConnectionSetupComplete-r8: { selectedPLMN-Identity "
                "1, dedicatedInfoNAS '" +
                rrc_test::hex(nas) + "'H } } }";
        ue_send_dcch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_DCCH_Message, sc));
        return ue;
    }

    /// attach(), the Initial UE Message read, and @p amf_id learnt through a
    /// Downlink NAS Transport.
    LteUeCtx *attach_known(uint64_t amf_id,
                           const Bytes &nas = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0B, 0xF2, 0x00,
                                               0xF1, 0x10, 0x80, 0xF0, 0x45, 0x12, 0x34, 0x56,
                                               0x78},
                           const Bytes &dl_nas = {0x7E, 0x00, 0x56, 0x00, 0x02, 0x00, 0x00})
    {
        LteUeCtx *ue = attach(nas);
        NgPdu init = next();
        EXPECT_EQ(init.code(), 15);
        AmfPdu dl(AP_INITIATING_MESSAGE, 4, asn1_type_ngap_DownlinkNASTransport, 1);
        dl.ids((int64_t)amf_id, ue->c.enb_ue_id).nas(dl_nas);
        EXPECT_TRUE(amf_send(dl, false));
        ue_read_dcch(ue);
        return ue;
    }
};

} // namespace ng_test
