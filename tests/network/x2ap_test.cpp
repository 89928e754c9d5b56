// X2AP interface management on a real network context over the user-space
// SCTP stack, against a neighbour played by the test: X2 Setup in both
// roles, the checks of the set-up, eNB Configuration Update, Removal and
// Reset, the UE identifier map and the retry delay. What the base station
// sends is decoded here with the ASN.1 runtime and read field by field.
#include "sctp_env.h"
#include "test_util.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "network/x2ap.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

using sctp_test::loopback;
using sctp_test::now_ms;

const uint8_t kPlmn[3] = {0x00, 0x10, 0x1F};  // 00101
const uint8_t kPlmn2[3] = {0x20, 0x80, 0x1F}; // 20801
int g_port = 46300;

/// A decoded X2AP PDU.
struct X2Pdu {
    X2ap_X2AP_PDU *pdu = nullptr;
    uint16_t stream = 0;
    X2Pdu() = default;
    X2Pdu(const std::string &b, uint16_t s) : stream(s)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_x2ap_X2AP_PDU, (const uint8_t *)b.data(), b.size(),
                             nullptr) > 0)
            pdu = static_cast<X2ap_X2AP_PDU *>(v);
    }
    X2Pdu(const X2Pdu &) = delete;
    X2Pdu(X2Pdu &&o) noexcept : pdu(o.pdu), stream(o.stream) { o.pdu = nullptr; }
    ~X2Pdu()
    {
        if (pdu)
            asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
    }
    int kind() const { return pdu ? (int)pdu->choice : -1; }
    int code() const { return pdu ? (int)pdu->u.initiatingMessage.procedureCode : -1; }
    const ApIeList *ies() const { return pdu ? x2ap_pdu_ies(pdu) : nullptr; }
    template <typename T> const T *ie(int id, const ASN1Type *t) const
    {
        return static_cast<const T *>(x2ap_find_ie(ies(), id, t));
    }
    std::vector<int> ie_ids() const
    {
        std::vector<int> v;
        if (const ApIeList *l = ies())
            for (uint64_t i = 0; i < l->count; i++)
                v.push_back((int)l->elems[i].id);
        return v;
    }
};

/// A PDU the neighbour sends.
struct PeerPdu {
    X2ap_X2AP_PDU *pdu;
    PeerPdu(int kind, int code, const ASN1Type *t) : pdu(x2ap_new_pdu(kind, code, t, 0)) {}
    ~PeerPdu() { asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu); }
    ApIeList *ies() { return x2ap_pdu_ies(pdu); }
    template <typename T> T *add(int id, const ASN1Type *t)
    {
        return static_cast<T *>(x2ap_add_ie(ies(), id, t, 0));
    }
    void global_id(uint32_t enb_id, int type = 1)
    {
        ApGlobalEnbId g = {};
        memcpy(g.plmn, kPlmn, 3);
        g.enb_type = (uint8_t)type;
        g.enb_id = enb_id;
        x2ap_set_global_enb_id(add<X2ap_GlobalENB_ID>(21, asn1_type_x2ap_GlobalENB_ID), &g);
    }
    std::string encode() const
    {
        uint8_t *out = nullptr;
        ASN1Error err = {};
        const int64_t n = asn1_aper_encode2(&out, asn1_type_x2ap_X2AP_PDU, pdu, &err);
        if (n <= 0)
            ADD_FAILURE() << "encode: " << err.message;
        std::string s = n > 0 ? std::string((const char *)out, (size_t)n) : std::string();
        asn1_free(out);
        return s;
    }
};

template <typename L>
auto
grow(L *l) -> decltype(l->elems)
{
    asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                     l->count + 1, 1);
    return &l->elems[l->count++];
}

/// A served cell: FDD, @p bw the Transmission-Bandwidth index (6 = bw1).
void
fill_cell_info(X2ap_ServedCell_Information *i, uint32_t cell_id, int pci, uint32_t dl_earfcn,
               int bw)
{
    i->pCI = pci;
    x2ap_set_ecgi(&i->cellId, kPlmn, cell_id);
    set_octet_string(&i->tAC, 2, 7);
    ap_set_plmn(grow(&i->broadcastPLMNs), kPlmn);
    i->eUTRA_Mode_Info.choice = 0;
    X2ap_FDD_Info *f = &i->eUTRA_Mode_Info.u.fDD;
    f->dL_EARFCN = dl_earfcn;
    f->uL_EARFCN = dl_earfcn < 40000 ? dl_earfcn + 18000 : dl_earfcn;
    f->dL_Transmission_Bandwidth = f->uL_Transmission_Bandwidth = (uint32_t)bw;
}

void
add_served_cell(X2ap_ServedCells *cells, uint32_t cell_id, int pci, uint32_t dl_earfcn, int bw,
                const std::vector<uint32_t> &neighbours = {})
{
    X2ap_ServedCells_item *it = grow(cells);
    fill_cell_info(&it->servedCellInfo, cell_id, pci, dl_earfcn, bw);
    if (!neighbours.empty()) {
        it->neighbour_Info_present = 1;
        for (uint32_t n : neighbours) {
            X2ap_Neighbour_Information_item *ni = grow(&it->neighbour_Info);
            x2ap_set_ecgi(&ni->eCGI, kPlmn, n);
            ni->pCI = 3;
            ni->eARFCN = dl_earfcn;
        }
    }
}

struct TestLog {
    LogCtx *ctx;
    std::string path;
    TestLog() : path("/tmp/norvex_x2ap_test_" + std::to_string(getpid()) + ".log")
    {
        ctx = lte_log_new(0);
        lte_log_open_file(ctx, path.c_str());
        lte_log_use_layer(ctx, LOG_LAYER_X2AP);
        lte_log_set_level(ctx, LOG_LAYER_X2AP, LOG_LEVEL_DEBUG);
    }
    ~TestLog()
    {
        lte_log_free(ctx);
        unlink(path.c_str());
    }
    std::string content()
    {
        lte_log_flush(ctx);
        return norvex_test::read_file(path);
    }
};

struct ResetCall {
    XNode *node;
    XUeLink *ue;
};

/// A network context with one LTE cell and one NB-IoT carrier as this
/// base station, and a neighbour played by the test, as server of the
/// association (@p dut_client) or as its client.
struct X2Net : ::testing::Test {
    std::unique_ptr<sctp_test::Loop> loop;
    std::unique_ptr<TestLog> log;
    sctp_test::ServerSide peer_srv_side;
    SctpServer *peer_srv = nullptr;
    std::vector<std::unique_ptr<sctp_test::Owner>> peer_owners;
    std::vector<SctpEndpoint *> peer_clients;
    EnbNetworkConfig cfg = {};
    EnbNetworkHost host = {};
    EnbNetwork *net = nullptr;
    CEventCounters counters = {};
    X2apNeighbour ncell = {};
    X2apCell cells[2] = {};
    X2apHost x2 = {};
    std::vector<ResetCall> resets;
    std::vector<XNode *> freed;
    int dut_port = 0, peer_port = 0;
    size_t seen = 0;

    static void reset_ue(void *opaque, XNode *x, XUeLink *ue)
    {
        static_cast<X2Net *>(opaque)->resets.push_back({x, ue});
    }
    static void node_freed(void *opaque, XNode *x)
    {
        static_cast<X2Net *>(opaque)->freed.push_back(x);
    }

    void SetUp() override
    {
        if (sctp_test::stack_port() <= 0 || !sctp_test::stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
        loop = std::make_unique<sctp_test::Loop>();
        log = std::make_unique<TestLog>();
        cevent_init(&counters, CEVENT_TYPE_ENB);
        dut_port = g_port++;
        peer_port = g_port++;
        lte_parse_host_port(&cfg.gtp_addr, "127.0.0.1", GTP_U_PORT);
        lte_sockaddr_set_port(&cfg.gtp_addr, 0);
        cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
        cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
        cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
        cfg.cn_timer = cfg.xn_timer = cfg.m2_timer = 300;
        cfg.x2_timer = 400;
        cfg.x2ap_bind_addr = loopback(dut_port);
        cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        cfg.use_usrsctp = 1;
        cfg.usrsctp_udp_port = cfg.usrsctp_remote_udp_port = sctp_test::stack_port();
        host.wheel = &loop->wheel;
        host.log = log->ctx;
        host.has_lte = 1;
        host.counters = &counters;
        host.rnd_seed = 5;
        // This base station: macro eNB 0x1A2D0 of 00101.
        memcpy(x2.enb_id.plmn, kPlmn, 3);
        x2.enb_id.enb_type = 1;
        x2.enb_id.enb_id = 0x1A2D0;
        memcpy(ncell.plmn, kPlmn, 3);
        ncell.cell_id = 0x1A2E003;
        ncell.pci = 3;
        ncell.earfcn = 70000;
        X2apCell &c = cells[0];
        c.pci = 7;
        c.cell_id = 0x1A2D001;
        c.tac = 0x0102;
        memcpy(c.plmns[0], kPlmn, 3);
        c.plmn_count = 1;
        c.n_antenna = 2;
        c.csg_id = -1;
        c.dl_earfcn = 3350;
        c.ul_earfcn = 21350;
        c.n_rb_dl = 50;
        c.n_rb_ul = 25;
        c.ncells = &ncell;
        c.ncell_count = 1;
        X2apCell &nb = cells[1];
        nb.nb = 1;
        nb.pci = 11;
        nb.cell_id = 0x1A2D002;
        nb.tac = 0x0102;
        memcpy(nb.plmns[0], kPlmn, 3);
        nb.plmn_count = 1;
        nb.n_antenna = 1;
        nb.csg_id = -1;
        nb.dl_earfcn = 3360;
        nb.ul_earfcn = 21360;
        nb.nb_dl_offset = -2; // index 8
        nb.nb_ul_offset = 3;  // index 14
        x2.cells = cells;
        x2.cell_count = 2;
        x2.ops.reset_ue = reset_ue;
        x2.ops.node_freed = node_freed;
        x2.opaque = this;
    }

    void start(bool dut_client)
    {
        if (dut_client) {
            const auto a = loopback(peer_port);
            peer_srv = sctp_server_listen(loop->set, &a, 3, sctp_test::Owner::log_cb,
                                          sctp_test::ServerSide::accept, &peer_srv_side);
            ASSERT_NE(peer_srv, nullptr);
            cfg.x2_peers = tvk_new_array<struct sockaddr_storage>(1);
            cfg.x2_peers[0] = a;
            cfg.x2_peer_count = 1;
        }
        net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        enb_network_init(net, &cfg, &host);
        enb_x2ap_install(net, &x2);
        enb_network_start(net);
    }

    /// With NORVEX_X2AP_SENT set, every PDU the base station sent is written
    /// out as a hex line (for the Erlang and tshark checks).
    void dump_sent()
    {
        const char *path = getenv("NORVEX_X2AP_SENT");
        if (!path || !*path)
            return;
        FILE *f = fopen(path, "a");
        if (!f)
            return;
        std::vector<const sctp_test::Owner *> all = {&peer_srv_side.owner};
        for (const auto &o : peer_owners)
            all.push_back(o.get());
        for (const sctp_test::Owner *o : all)
            for (const std::string &m : o->messages) {
                for (unsigned char c : m)
                    fprintf(f, "%02X", c);
                fputc('\n', f);
            }
        fclose(f);
    }

    void TearDown() override
    {
        if (!loop)
            return;
        dump_sent();
        if (net) {
            enb_network_end(net);
            free(net);
            net = nullptr;
        }
        for (SctpEndpoint *ep : peer_clients) {
            sctp_end(ep, 0);
            tvk_free(ep);
        }
        run([] { return false; }, 50);
        if (peer_srv)
            sctp_server_free(peer_srv);
        tvk_free(x2.gu_groups);
        enb_network_config_free(&cfg);
        cevent_free(&counters);
        log.reset();
        loop.reset();
    }

    bool run(const std::function<bool()> &done, int timeout = 5000)
    {
        auto step = [this] {
            loop->step();
            if (net) {
                int stop = 0;
                enb_network_poll(net, &stop);
            }
        };
        return cpu.step_until(done, step, 2, timeout);
    }
    /// The stack's threads' waits for a processor lengthen run()'s bound.
    sctp_test::StackCpuWait cpu{{getpid()}};

    /// The neighbour as client of our X2 server; @return its index.
    int peer_connect()
    {
        auto o = std::make_unique<sctp_test::Owner>();
        SctpEndpoint *ep = tvk_new<SctpEndpoint>();
        const auto remote = loopback(dut_port), local = loopback(0);
        sctp_client_init(ep, loop->set, 0, 2, &remote, &local, &loop->wheel, 0, nullptr, nullptr,
                         sctp_test::Owner::log_cb, sctp_test::Owner::event_cb, o.get());
        ep->out_streams = 3;
        sctp_connect(ep, nullptr);
        sctp_test::Owner *op = o.get();
        peer_owners.push_back(std::move(o));
        peer_clients.push_back(ep);
        EXPECT_TRUE(run([&] { return op->count(SCTP_EVENT_CONNECTED) >= 1; }));
        return (int)peer_clients.size() - 1;
    }

    sctp_test::Owner &owner(int client) { return client < 0 ? peer_srv_side.owner : *peer_owners[client]; }
    SctpEndpoint *endpoint(int client)
    {
        return client < 0 ? peer_srv_side.eps.back() : peer_clients[client];
    }
    /// Sends neighbour bytes on the association; waits until counted received.
    bool peer_send(const std::string &b, int client = -1, uint16_t stream = 0)
    {
        const uint32_t before = total_received();
        if (sctp_sendmsg_retry(sctp_get_fd(endpoint(client)), htonl(SCTP_PPID_X2AP), stream,
                               b.data(), (int)b.size(), 5) < 0)
            return false;
        return run([&] { return total_received() > before; });
    }
    uint32_t total_received()
    {
        // every received X2AP event is odd (the _recv of its pair), plus decode errors
        uint32_t n = cevent_get(&counters, CEV_X2_ASN1_DECODE_ERROR);
        for (int k = 0; k < 3; k++)
            for (int c = 0; c <= 60; c++) {
                const int ev = x2ap_pdu_event(k, c);
                if (ev >= 0)
                    n += cevent_get(&counters, ev + 1);
            }
        return n;
    }
    /// The next PDU the neighbour received on @p client (-1: the server side).
    X2Pdu next(int client = -1, size_t *cursor = nullptr)
    {
        size_t &s = cursor ? *cursor : seen;
        sctp_test::Owner &o = owner(client);
        if (!run([&] { return o.messages.size() > s; }))
            return X2Pdu();
        X2Pdu p(o.messages[s], (uint16_t)o.streams[s]);
        s++;
        return p;
    }
    XNode *node()
    {
        return list_empty(&net->x_list) ? nullptr : list_first_entry(&net->x_list, XNode, link);
    }

    static std::string setup_response(uint32_t enb_id, bool with_id = true)
    {
        PeerPdu p(AP_SUCCESSFUL_OUTCOME, 6, asn1_type_x2ap_X2SetupResponse);
        if (with_id)
            p.global_id(enb_id);
        auto *cells = p.add<X2ap_ServedCells>(20, asn1_type_x2ap_ServedCells);
        add_served_cell(cells, 0x1A2E003, 3, 3350, 3, {0x1A2D001});
        add_served_cell(cells, 0x1A2E004, 4, 3360, 6); // NB-IoT: not stored
        add_served_cell(cells, 0x1A2E005, 5, 65000, 5); // no band
        return p.encode();
    }
    static std::string setup_request(uint32_t enb_id)
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 6, asn1_type_x2ap_X2SetupRequest);
        p.global_id(enb_id);
        add_served_cell(p.add<X2ap_ServedCells>(20, asn1_type_x2ap_ServedCells), 0x1A2E003, 3,
                        3350, 3);
        return p.encode();
    }
    int served_count(XNode *x)
    {
        int n = 0;
        for (ListHead *p = x->ncells.next; p != &x->ncells; p = p->next)
            n++;
        return n;
    }
};

// The base station as client: X2 Setup Request with its cells, the
// neighbour's served cells stored from the response.
TEST_F(X2Net, SetupAsClientAnnouncesCellsAndStoresThePeers)
{
    start(true);
    X2Pdu req = next();
    ASSERT_NE(req.pdu, nullptr);
    EXPECT_EQ(req.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(req.code(), 6);
    EXPECT_EQ(req.stream, 0);
    EXPECT_EQ(req.ie_ids(), (std::vector<int>{21, 20})); // no GU group before S1 setup
    const auto *gid = req.ie<X2ap_GlobalENB_ID>(21, asn1_type_x2ap_GlobalENB_ID);
    ASSERT_NE(gid, nullptr);
    EXPECT_EQ(gid->eNB_ID.choice, 0u);
    EXPECT_EQ(asn1_bit_string_to_int(&gid->eNB_ID.u.macro_eNB_ID), 0x1A2D0u);
    EXPECT_EQ(gid->eNB_ID.u.macro_eNB_ID.len, 20u);
    const auto *sc = req.ie<X2ap_ServedCells>(20, asn1_type_x2ap_ServedCells);
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->count, 2u);
    const X2ap_ServedCells_item &lte = sc->elems[0];
    EXPECT_EQ(lte.servedCellInfo.pCI, 7);
    EXPECT_EQ(asn1_bit_string_to_int(&lte.servedCellInfo.cellId.eUTRANcellIdentifier), 0x1A2D001u);
    EXPECT_EQ(lte.servedCellInfo.tAC.len, 2u);
    EXPECT_EQ(lte.servedCellInfo.tAC.buf[0], 0x01);
    EXPECT_EQ(lte.servedCellInfo.tAC.buf[1], 0x02);
    ASSERT_EQ(lte.servedCellInfo.eUTRA_Mode_Info.choice, 0u);
    const X2ap_FDD_Info &f = lte.servedCellInfo.eUTRA_Mode_Info.u.fDD;
    EXPECT_EQ(f.dL_EARFCN, 3350u);
    EXPECT_EQ(f.uL_EARFCN, 21350u);
    EXPECT_EQ(f.dL_Transmission_Bandwidth, 3u); // bw50
    EXPECT_EQ(f.uL_Transmission_Bandwidth, 2u); // bw25
    const auto *ant = static_cast<const uint32_t *>(
            x2ap_find_ie(reinterpret_cast<const ApIeList *>(&lte.servedCellInfo.iE_Extensions), 41,
                         asn1_type_x2ap_Number_of_Antennaports));
    ASSERT_NE(ant, nullptr);
    EXPECT_EQ(*ant, 1u); // an2
    // The neighbour above 65535 carries its EARFCN in the extension.
    ASSERT_TRUE(lte.neighbour_Info_present);
    ASSERT_EQ(lte.neighbour_Info.count, 1u);
    const X2ap_Neighbour_Information_item &ni = lte.neighbour_Info.elems[0];
    EXPECT_EQ(ni.pCI, 3);
    EXPECT_EQ(ni.eARFCN, 65535u);
    const auto *ext = static_cast<const int32_t *>(
            x2ap_find_ie(reinterpret_cast<const ApIeList *>(&ni.iE_Extensions), 94,
                         asn1_type_x2ap_EARFCNExtension));
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(*ext, 70000);
    // The NB-IoT carrier: bw1 both ways, no neighbours, raster offsets -2 and 3.
    const X2ap_ServedCells_item &nb = sc->elems[1];
    EXPECT_FALSE(nb.neighbour_Info_present);
    const X2ap_FDD_Info &nf = nb.servedCellInfo.eUTRA_Mode_Info.u.fDD;
    EXPECT_EQ(nf.dL_Transmission_Bandwidth, 6u);
    EXPECT_EQ(nf.uL_Transmission_Bandwidth, 6u);
    const auto *nfe = reinterpret_cast<const ApIeList *>(&nf.iE_Extensions);
    const auto *o177 = static_cast<const uint32_t *>(
            x2ap_find_ie(nfe, 177, asn1_type_x2ap_OffsetOfNbiotChannelNumberToEARFCN));
    const auto *o178 = static_cast<const uint32_t *>(
            x2ap_find_ie(nfe, 178, asn1_type_x2ap_OffsetOfNbiotChannelNumberToEARFCN));
    ASSERT_TRUE(o177 && o178);
    EXPECT_EQ(*o177, 8u);  // minusTwo: -2 + 10
    EXPECT_EQ(*o178, 14u); // three: 3 + 11 (minusZeroDotFive sits before zero)

    ASSERT_TRUE(peer_send(setup_response(0x1A2E0))) << log->content();
    XNode *x = node();
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->setup_done);
    EXPECT_EQ(served_count(x), 2); // the bw1 cell is not stored
    XServedCell *c = x2_find_served_cell(x, kPlmn, 0x1A2E003);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pci, 3);
    EXPECT_EQ(c->band, 7); // DL EARFCN 3350: band 7 (2750..3449)
    EXPECT_EQ(c->dl_earfcn, 3350);
    EXPECT_EQ(c->ul_earfcn, 21350);
    EXPECT_EQ(c->tac, 7);
    EXPECT_EQ(c->csg_id, -1);
    ASSERT_EQ(c->ncell_count, 1);
    EXPECT_EQ(c->ncells[0].cell_id, 0x1A2D001u);
    EXPECT_EQ(x2_find_served_cell(x, kPlmn, 0x1A2E004), nullptr);
    XServedCell *nob = x2_find_served_cell(x, kPlmn, 0x1A2E005);
    ASSERT_NE(nob, nullptr);
    EXPECT_EQ(nob->band, 64);
    XNode *found = nullptr;
    EXPECT_EQ(x2_find_cell_any_peer(net, kPlmn, 0x1A2E005, &found), nob);
    EXPECT_EQ(found, x);
    EXPECT_EQ(x2_find_served_cell(x, kPlmn2, 0x1A2E003), nullptr);
    ApGlobalEnbId id = {};
    memcpy(id.plmn, kPlmn, 3);
    id.enb_type = 1;
    id.enb_id = 0x1A2E0;
    EXPECT_EQ(find_x2_connection_by_enb_id(net, &id), x);
    id.enb_type = 2;
    EXPECT_EQ(find_x2_connection_by_enb_id(net, &id), nullptr);
    EXPECT_EQ(cevent_get(&counters, CEV_X2_SETUP_REQUEST_SENT), 1u);
    EXPECT_EQ(cevent_get(&counters, CEV_X2_SETUP_RESPONSE_RECV), 1u);
}

// After set-up: eNB Configuration Update (unknown ECGI to delete changes
// nothing and is acknowledged; add and modify), Reset settles the UEs, X2
// Removal for another eNB fails, for this one clears the set-up.
TEST_F(X2Net, ConfigurationUpdateResetAndRemoval)
{
    start(true);
    ASSERT_EQ(next().code(), 6);
    ASSERT_TRUE(peer_send(setup_response(0x1A2E0)));
    XNode *x = node();
    ASSERT_TRUE(x && x->setup_done);
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 8, asn1_type_x2ap_ENBConfigurationUpdate);
        auto *del = p.add<X2ap_Old_ECGIs>(27, asn1_type_x2ap_Old_ECGIs);
        x2ap_set_ecgi(grow(del), kPlmn, 0x1A2E0FF);
        ASSERT_TRUE(peer_send(p.encode()));
        X2Pdu ack = next();
        EXPECT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(ack.code(), 8);
        EXPECT_TRUE(ack.ie_ids().empty());
        EXPECT_EQ(served_count(x), 2);
    }
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 8, asn1_type_x2ap_ENBConfigurationUpdate);
        add_served_cell(p.add<X2ap_ServedCells>(25, asn1_type_x2ap_ServedCells), 0x1A2E009, 9,
                        1575, 2);
        auto *mod = p.add<X2ap_ServedCellsToModify>(26, asn1_type_x2ap_ServedCellsToModify);
        X2ap_ServedCellsToModify_Item *m = grow(mod);
        x2ap_set_ecgi(&m->old_ecgi, kPlmn, 0x1A2E005);
        fill_cell_info(&m->servedCellInfo, 0x1A2E006, 6, 3400, 3);
        auto *del = p.add<X2ap_Old_ECGIs>(27, asn1_type_x2ap_Old_ECGIs);
        x2ap_set_ecgi(grow(del), kPlmn, 0x1A2E003);
        ASSERT_TRUE(peer_send(p.encode()));
        EXPECT_EQ(next().code(), 8);
        EXPECT_EQ(served_count(x), 2);
        EXPECT_EQ(x2_find_served_cell(x, kPlmn, 0x1A2E003), nullptr);
        EXPECT_EQ(x2_find_served_cell(x, kPlmn, 0x1A2E005), nullptr);
        XServedCell *added = x2_find_served_cell(x, kPlmn, 0x1A2E009);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->band, 3); // DL EARFCN 1575: band 3
        XServedCell *moved = x2_find_served_cell(x, kPlmn, 0x1A2E006);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->dl_earfcn, 3400);
    }
    // Two UEs linked to the association: Reset takes both out and answers.
    XUeLink a = {}, b = {};
    ASSERT_EQ(x_node_alloc_ue_id(&a, x), 0);
    ASSERT_EQ(x_node_alloc_ue_id(&b, x), 0);
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 7, asn1_type_x2ap_ResetRequest);
        x2ap_add_cause(p.ies(), X2AP_CAUSE_MISC, 0, 1);
        ASSERT_TRUE(peer_send(p.encode()));
        X2Pdu r = next();
        EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(r.code(), 7);
        ASSERT_EQ(resets.size(), 2u);
        EXPECT_EQ(a.x_peer, nullptr);
        EXPECT_EQ(b.x_peer, nullptr);
        EXPECT_EQ(x->ue_map->hash_count, 0);
        EXPECT_TRUE(x->setup_done);
    }
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 18, asn1_type_x2ap_X2RemovalRequest);
        p.global_id(0x1A2E1);
        ASSERT_TRUE(peer_send(p.encode()));
        X2Pdu r = next();
        EXPECT_EQ(r.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(r.code(), 18);
        const auto *cause = r.ie<X2ap_Cause>(5, asn1_type_x2ap_Cause);
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->choice, 3u);      // misc
        EXPECT_EQ(cause->u.misc, 4u);      // unspecified
        EXPECT_TRUE(x->setup_done);
        EXPECT_NE(log->content().find("no matching X2 connection found for this global eNB ID"),
                  std::string::npos);
    }
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 18, asn1_type_x2ap_X2RemovalRequest);
        p.global_id(0x1A2E0);
        ASSERT_TRUE(peer_send(p.encode()));
        X2Pdu r = next();
        EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(r.code(), 18);
        const auto *g = r.ie<X2ap_GlobalENB_ID>(21, asn1_type_x2ap_GlobalENB_ID);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(asn1_bit_string_to_int(&g->eNB_ID.u.macro_eNB_ID), 0x1A2D0u);
        EXPECT_FALSE(x->setup_done);
        EXPECT_EQ(served_count(x), 0);
        EXPECT_EQ(x->sctp.state, SCTP_STATE_CONNECTED); // the association stays
    }
    // Not set up any more: the next message is refused unread.
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 7, asn1_type_x2ap_ResetRequest);
        x2ap_add_cause(p.ies(), X2AP_CAUSE_MISC, 0, 1);
        const size_t before = peer_srv_side.owner.messages.size();
        ASSERT_TRUE(peer_send(p.encode()));
        EXPECT_EQ(peer_srv_side.owner.messages.size(), before);
        EXPECT_NE(log->content().find("Unexpected message before setup"), std::string::npos);
    }
}

// The base station as server: a message before set-up gets no answer; X2
// Setup Request is answered; a second association claiming the same eNB
// gets X2 Setup Failure (misc, unspecified) and is ended for good.
TEST_F(X2Net, SetupAsServerAndSecondAssociationOfTheSameEnb)
{
    start(false);
    const int c1 = peer_connect();
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 0, asn1_type_x2ap_HandoverRequest);
        *p.add<uint32_t>(10, asn1_type_x2ap_UE_X2AP_ID) = 1;
        ASSERT_TRUE(peer_send(p.encode(), c1, 1));
        EXPECT_NE(log->content().find("Unexpected message before setup\n"), std::string::npos);
        EXPECT_TRUE(owner(c1).messages.empty());
    }
    ASSERT_TRUE(peer_send(setup_request(0x1A2E0), c1));
    size_t cur1 = 0;
    X2Pdu r = next(c1, &cur1);
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), 6);
    EXPECT_EQ(r.ie_ids(), (std::vector<int>{21, 20}));
    XNode *x = node();
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->setup_done);
    EXPECT_EQ(x->sctp.mode, SCTP_MODE_SERVER);

    const int c2 = peer_connect();
    ASSERT_TRUE(peer_send(setup_request(0x1A2E0), c2));
    size_t cur2 = 0;
    X2Pdu f = next(c2, &cur2);
    EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.code(), 6);
    const auto *cause = f.ie<X2ap_Cause>(5, asn1_type_x2ap_Cause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->choice, 3u);
    EXPECT_EQ(cause->u.misc, 4u);
    EXPECT_TRUE(run([&] { return owner(c2).count(SCTP_EVENT_CLOSED) >= 1; }));
    EXPECT_NE(log->content().find("X2 connection for same eNB already setup\n"), std::string::npos);
    // The first association is untouched; the second record is gone.
    int n = 0;
    for (ListHead *p = net->x_list.next; p != &net->x_list; p = p->next)
        n++;
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(node()->setup_done);
    EXPECT_EQ(freed.size(), 1u);
    // The same request again on the first association restarts its set-up.
    XUeLink ue = {};
    ASSERT_EQ(x_node_alloc_ue_id(&ue, node()), 0);
    ASSERT_TRUE(peer_send(setup_request(0x1A2E0), c1));
    EXPECT_EQ(next(c1, &cur1).code(), 6);
    EXPECT_TRUE(node()->setup_done);
    EXPECT_EQ(ue.x_peer, nullptr);
    ASSERT_FALSE(resets.empty());
    EXPECT_EQ(resets.back().ue, &ue);
}

// Both base stations open an association at once and each answers the
// other's request; then the response to ours arrives while the peer's
// association is set up. Both keep the association opened by the smaller
// identity: ours when we are smaller (the peer ends its own), else the
// peer's (ours is ended for good, as any second association).
class X2Crossed : public X2Net
{
  protected:
    void crossed(uint32_t peer_id, bool ours_kept)
    {
        start(true);
        ASSERT_EQ(next().code(), 6) << "our request";
        const int c1 = peer_connect();
        ASSERT_TRUE(peer_send(setup_request(peer_id), c1));
        size_t cur1 = 0;
        ASSERT_EQ(next(c1, &cur1).kind(), AP_SUCCESSFUL_OUTCOME) << "the peer's request answered";
        ASSERT_TRUE(peer_send(setup_response(peer_id)));
        XNode *ours = nullptr, *theirs = nullptr;
        run([&] {
            ours = theirs = nullptr;
            for (ListHead *p = net->x_list.next; p != &net->x_list; p = p->next) {
                XNode *x = list_entry(p, XNode, link);
                (x->sctp.mode == SCTP_MODE_CLIENT ? ours : theirs) = x;
            }
            return ours_kept || !ours;
        });
        ASSERT_NE(theirs, nullptr);
        EXPECT_TRUE(theirs->setup_done);
        if (ours_kept) {
            ASSERT_NE(ours, nullptr);
            EXPECT_TRUE(ours->setup_done);
            EXPECT_EQ(owner(-1).count(SCTP_EVENT_CLOSED), 0);
        } else {
            EXPECT_EQ(ours, nullptr) << "ended";
        }
        EXPECT_NE(log->content().find("X2 connection for same eNB already setup\n"),
                  std::string::npos);
        EXPECT_EQ(log->content().find("keeping the association") != std::string::npos, ours_kept);
    }
};

TEST_F(X2Crossed, OursKeptWhenOurIdentityIsSmaller)
{
    crossed(0x1A2E0, true);
}

TEST_F(X2Crossed, TheirsKeptWhenTheirIdentityIsSmaller)
{
    crossed(0x1A2C0, false);
}

// A response without GlobalENB-ID closes the client association with error;
// it comes back after the retry delay and asks again.
TEST_F(X2Net, ResponseWithoutGlobalIdReconnects)
{
    start(true);
    ASSERT_EQ(next().code(), 6);
    const int64_t t0 = now_ms();
    ASSERT_TRUE(peer_send(setup_response(0x1A2E0, false)));
    EXPECT_NE(log->content().find("invalid X2 setup response\n"), std::string::npos);
    XNode *x = node();
    ASSERT_NE(x, nullptr);
    EXPECT_FALSE(x->setup_done);
    // The retry delay is drawn in [0.75, 1.25) of the 400 ms base.
    EXPECT_GE(x->sctp.retry_delay, 300);
    EXPECT_LT(x->sctp.retry_delay, 500);
    ASSERT_TRUE(run([&] { return peer_srv_side.eps.size() >= 2; }));
    X2Pdu again = next();
    EXPECT_EQ(again.code(), 6);
    EXPECT_EQ(again.kind(), AP_INITIATING_MESSAGE);
    EXPECT_LE(now_ms() - t0, 3000);
    EXPECT_EQ(node(), x); // the same record reconnected
}

// Undecodable bytes are counted and logged; the association stays.
TEST_F(X2Net, DecodeErrorIsCountedAndIgnored)
{
    start(true);
    ASSERT_EQ(next().code(), 6);
    ASSERT_TRUE(peer_send(std::string("\xff\xff\xff\x01", 4)));
    EXPECT_EQ(cevent_get(&counters, CEV_X2_ASN1_DECODE_ERROR), 1u);
    EXPECT_NE(log->content().find("ASN1 decode error at"), std::string::npos);
    EXPECT_EQ(node()->sctp.state, SCTP_STATE_CONNECTED);
}

// UE X2AP ids from 0, wrapping at 4096 and skipping ids in use, failing when
// all are taken; UE streams 1, 2, 1, 2 on 3 outbound streams; Xn ids do not
// wrap at 4096.
TEST_F(X2Net, UeIdentifiersAndStreams)
{
    start(false);
    XNode *x = x_node_new(net, X_TYPE_X2AP);
    x->out_streams = 3;
    x->next_stream = 1;
    std::vector<XUeLink> ues(X2AP_UE_ID_COUNT + 1);
    for (int i = 0; i < X2AP_UE_ID_COUNT; i++) {
        ASSERT_EQ(x_node_alloc_ue_id(&ues[i], x), 0);
        ASSERT_EQ(ues[i].local_id, (uint32_t)i);
        ASSERT_EQ(ues[i].stream, i % 2 ? 2 : 1);
        ASSERT_EQ(ues[i].x_peer, x);
    }
    EXPECT_EQ(x_node_alloc_ue_id(&ues[X2AP_UE_ID_COUNT], x), -1);
    EXPECT_EQ(ues[X2AP_UE_ID_COUNT].x_peer, nullptr);
    ue_detach_x_peer(&ues[4000]);
    ue_detach_x_peer(&ues[10]);
    EXPECT_EQ(x_node_find_ue(x, 10), nullptr);
    EXPECT_EQ(x_node_find_ue(x, 11), &ues[11]);
    ASSERT_EQ(x_node_alloc_ue_id(&ues[X2AP_UE_ID_COUNT], x), 0);
    EXPECT_EQ(ues[X2AP_UE_ID_COUNT].local_id, 10u); // candidate wrapped to 0, 0..9 in use
    ASSERT_EQ(x_node_alloc_ue_id(&ues[10], x), 0);
    EXPECT_EQ(ues[10].local_id, 4000u);
    // A re-established UE context takes the link over.
    XUeLink moved = {};
    ues[11].peer_id = 77;
    ue_take_x_peer(&moved, &ues[11]);
    EXPECT_EQ(ues[11].x_peer, nullptr);
    EXPECT_EQ(moved.x_peer, x);
    EXPECT_EQ(moved.local_id, 11u);
    EXPECT_EQ(moved.peer_id, 77);
    EXPECT_EQ(x_node_find_ue(x, 11), &moved);
    // Freeing the association takes every UE out first.
    resets.clear();
    x_node_free(x);
    EXPECT_EQ(resets.size(), (size_t)X2AP_UE_ID_COUNT);
    EXPECT_EQ(moved.x_peer, nullptr);
    ASSERT_FALSE(freed.empty());
    EXPECT_EQ(freed.back(), x);

    XNode *xn = x_node_new(net, X_TYPE_XnAP);
    xn->out_streams = 2;
    xn->next_ue_id = 4095;
    XUeLink u1 = {}, u2 = {};
    ASSERT_EQ(x_node_alloc_ue_id(&u1, xn), 0);
    ASSERT_EQ(x_node_alloc_ue_id(&u2, xn), 0);
    EXPECT_EQ(u1.local_id, 4095u);
    EXPECT_EQ(u2.local_id, 4096u);
    EXPECT_EQ(u1.stream, 1);
    EXPECT_EQ(u2.stream, 1);
    x_node_free(xn);
}

// The retry delay: base 3/4 plus a draw below base/2.
TEST_F(X2Net, RetryDelayRange)
{
    start(false);
    int lo = 1 << 30, hi = 0;
    for (int i = 0; i < 2000; i++) {
        const int d = x_node_retry_delay(net, 1000);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_GE(lo, 750);
    EXPECT_LT(hi, 1250);
    EXPECT_LT(lo, 760); // the whole range is reached
    EXPECT_GT(hi, 1240);
    EXPECT_EQ(x_node_retry_delay(net, 0), 0);
}

// The GU group list: rebuilt from the MMEs' served lists; only its first 16
// entries go into X2 Setup; a change reaches a set-up peer as eNB
// Configuration Update with the entries added and deleted.
TEST_F(X2Net, GuGroupListInSetupAndUpdate)
{
    CnConfig mme = {};
    mme.addr = loopback(g_port++); // nobody listens
    mme.bind_addr = loopback(0);
    cfg.mme_list = tvk_new_array<CnConfig>(1);
    cfg.mme_list[0] = mme;
    cfg.mme_count = 1;
    start(true);
    CnNode *cn = list_first_entry(&net->cn_list, CnNode, link);
    CnServed *s = &cn->served;
    s->plmns = static_cast<uint8_t(*)[3]>(tvk_mallocz(3));
    memcpy(s->plmns[0], kPlmn, 3);
    s->plmn_count = 1;
    s->group_ids = static_cast<uint16_t *>(tvk_mallocz(sizeof(uint16_t) * 20));
    for (int i = 0; i < 20; i++)
        s->group_ids[i] = (uint16_t)(0x8000 + i);
    s->group_count = 20;
    x2_update_gu_group_ids(net);
    ASSERT_EQ(x2.gu_group_count, 20);
    EXPECT_TRUE(node()->config_update_pending);
    // The first request was sent before the list existed: the association
    // is reset to get one with the list.
    X2Pdu first = next();
    ASSERT_EQ(first.code(), 6);
    sctp_end(endpoint(-1), 1);
    ASSERT_TRUE(run([&] { return peer_srv_side.eps.size() >= 2; }, 5000));
    X2Pdu req = next();
    ASSERT_EQ(req.code(), 6);
    const auto *gl = req.ie<X2ap_GUGroupIDList>(24, asn1_type_x2ap_GUGroupIDList);
    ASSERT_NE(gl, nullptr);
    ASSERT_EQ(gl->count, 16u);
    EXPECT_EQ(gl->elems[15].mME_Group_ID.len, 2u);
    EXPECT_EQ(gl->elems[15].mME_Group_ID.buf[0], 0x80);
    EXPECT_EQ(gl->elems[15].mME_Group_ID.buf[1], 0x0F);
    // The response: pending update sent with the whole list as added.
    ASSERT_TRUE(peer_send(setup_response(0x1A2E0)));
    X2Pdu upd = next();
    ASSERT_EQ(upd.code(), 8);
    EXPECT_EQ(upd.kind(), AP_INITIATING_MESSAGE);
    const auto *add = upd.ie<X2ap_GUGroupIDList>(34, asn1_type_x2ap_GUGroupIDList);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->count, 16u);
    EXPECT_EQ(upd.ie<X2ap_GUGroupIDList>(35, asn1_type_x2ap_GUGroupIDList), nullptr);
    // Set up: a change goes out at once as differences.
    s->group_ids[0] = 0x9000;
    s->group_count = 2;
    x2_update_gu_group_ids(net);
    X2Pdu upd2 = next();
    ASSERT_EQ(upd2.code(), 8);
    const auto *add2 = upd2.ie<X2ap_GUGroupIDList>(34, asn1_type_x2ap_GUGroupIDList);
    const auto *del2 = upd2.ie<X2ap_GUGroupIDList>(35, asn1_type_x2ap_GUGroupIDList);
    ASSERT_TRUE(add2 && del2);
    ASSERT_EQ(add2->count, 1u);
    EXPECT_EQ(add2->elems[0].mME_Group_ID.buf[0], 0x90);
    EXPECT_EQ(del2->count, 16u); // 19 deleted, the first 16 sent
    // No change: nothing sent.
    const size_t before = peer_srv_side.owner.messages.size();
    x2_update_gu_group_ids(net);
    run([] { return false; }, 100);
    EXPECT_EQ(peer_srv_side.owner.messages.size(), before);
}

} // namespace
