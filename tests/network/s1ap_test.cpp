// S1AP interface management against a test MME on the user-space SCTP
// stack: the MME's PDUs are the Erlang-encoded ones of
// data/s1ap_mme_pdus.txt; what the base station sends is decoded here and,
// with NORVEX_S1AP_SENT set, written out for the Erlang and tshark checks of
// s1ap_erlang.py.
#include "network/s1ap.h"

#include "sctp_env.h"
#include "test_util.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"

#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <sstream>

using namespace sctp_test;

namespace
{

int next_port = 43100;

std::map<std::string, std::string>
mme_pdus()
{
    std::map<std::string, std::string> m;
    const std::string p = norvex_test::data_path("s1ap_mme_pdus.txt");
    std::ifstream f(p);
    std::string name, hexs;
    while (f >> name) {
        if (name[0] == '#') {
            std::getline(f, hexs);
            continue;
        }
        f >> hexs;
        std::string bytes;
        for (size_t i = 0; i + 1 < hexs.size(); i += 2)
            bytes.push_back((char)std::stoi(hexs.substr(i, 2), nullptr, 16));
        m[name] = bytes;
    }
    return m;
}

std::string
to_hex(const std::string &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// A decoded S1AP PDU (decoded here, independently of the handlers' path).
struct Decoded {
    S1ap_S1AP_PDU *pdu = nullptr;
    explicit Decoded(const std::string &b)
    {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_s1ap_S1AP_PDU, (const uint8_t *)b.data(), b.size(),
                             nullptr) > 0)
            pdu = static_cast<S1ap_S1AP_PDU *>(v);
    }
    ~Decoded()
    {
        if (pdu)
            asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    }
    int kind() const
    {
        return pdu ? (int)pdu->choice : -1;
    }
    int code() const
    {
        return pdu ? (int)s1ap_pdu_code(pdu) : -1;
    }
    template <typename T> const T *ie(int id, const ASN1Type *t) const
    {
        return static_cast<const T *>(s1ap_find_ie(s1ap_pdu_ies(pdu), id, t));
    }
};

struct LogFile {
    LogCtx *ctx;
    std::string path;
    LogFile()
    {
        path = "/tmp/norvex_s1ap_test_" + std::to_string(getpid()) + "_" +
               std::to_string(next_port);
        ctx = lte_log_new(0);
        lte_log_open_file(ctx, path.c_str());
        lte_log_use_layer(ctx, LOG_LAYER_S1AP);
        lte_log_set_level(ctx, LOG_LAYER_S1AP, LOG_LEVEL_DEBUG);
        lte_log_set_max_size(ctx, LOG_LAYER_S1AP, 0);
    }
    ~LogFile()
    {
        lte_log_free(ctx);
        unlink(path.c_str());
    }
    std::string text()
    {
        lte_log_flush(ctx);
        return norvex_test::read_file(path);
    }
    size_t count(const std::string &s)
    {
        const std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            n++;
        return n;
    }
};

// What the host callbacks saw.
struct HostLog {
    int released = 0;
    std::vector<std::pair<int64_t, int64_t>> reset_ues;
    std::vector<int> lb;
    int barring = 0;
    std::vector<int> paged_cells;
    S1apPaging last_paging = {};
    int gummeis_changed = 0;
    std::vector<std::pair<uint32_t, std::string>> lppa;
    std::vector<int64_t> lppa_ue;
};

// The base station's network context with the S1AP host, one MME entry on
// the test stack, and the MME's listening side.
struct S1Env {
    Loop loop;
    LogFile log;
    int mme_port = next_port++;
    ServerSide mme;
    SctpServer *srv = nullptr;
    EnbNetworkConfig cfg = {};
    EnbNetworkHost host = {};
    EnbNetwork net = {};
    CEventCounters enb_counters = {};
    S1apCell cells[4] = {};
    S1apHost s1 = {};
    HostLog seen;
    std::map<std::string, std::string> pdus = mme_pdus();
    std::ofstream dump;
    size_t dumped = 0;

    S1Env()
    {
        const char *d = getenv("NORVEX_S1AP_SENT");
        if (d && *d)
            dump.open(d, std::ios::app);
        const auto maddr = loopback(mme_port);
        srv = sctp_server_listen(loop.set, &maddr, 8, Owner::log_cb, ServerSide::accept, &mme);
        cevent_init(&enb_counters, CEVENT_TYPE_ENB);
        lte_parse_host_port(&cfg.gtp_addr, "127.0.0.1", GTP_U_PORT);
        cfg.mme_count = 1;
        cfg.mme_list = tvk_new_array<CnConfig>(1);
        lte_parse_host_port(&cfg.mme_list[0].addr, "127.0.0.1", mme_port);
        cfg.mme_list[0].bind_addr = loopback(0);
        // GTP-U on any free port: several contexts may live at once.
        lte_sockaddr_set_port(&cfg.gtp_addr, 0);
        cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
        cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
        cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
        cfg.cn_timer = 300;
        cfg.x2_timer = cfg.xn_timer = cfg.m2_timer = 300;
        cfg.x2ap_bind_addr = loopback(next_port++);
        cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        cfg.use_usrsctp = 1;
        cfg.usrsctp_udp_port = cfg.usrsctp_remote_udp_port = sctp_test::stack_port();
        host.wheel = &loop.wheel;
        host.log = log.ctx;
        host.has_lte = 1;
        host.counters = &enb_counters;
        host.rnd_seed = 1234;
        enb_network_init(&net, &cfg, &host);
        fill_host();
        enb_s1ap_install(&net, &s1);
    }
    ~S1Env()
    {
        enb_network_end(&net);
        loop.run_until([&] { return mme.owner.count(SCTP_EVENT_ENDED) >= (int)mme.eps.size(); },
                       2000);
        sctp_server_free(srv);
        enb_network_config_free(&cfg);
        cevent_free(&enb_counters);
    }
    void fill_host()
    {
        const uint8_t p310[3] = {0x31, 0x04, 0x10}, p001[3] = {0x00, 0x10, 0x1F};
        // Two cells of TAC 1 (310/410 and 001/01), one of TAC 2 with a CSG,
        // one NB-IoT anchor of TAC 3.
        cells[0].plmn_count = 2;
        memcpy(cells[0].plmns[0], p310, 3);
        memcpy(cells[0].plmns[1], p001, 3);
        cells[0].tac = 1;
        cells[0].cell_id = 0x1A2B301;
        cells[0].csg_id = -1;
        cells[0].default_paging_cycle = 7;
        cells[1] = cells[0];
        cells[1].plmn_count = 1;
        cells[1].cell_id = 0x1A2B302;
        cells[2].plmn_count = 1;
        memcpy(cells[2].plmns[0], p001, 3);
        cells[2].tac = 2;
        cells[2].cell_id = 0x1A2B303;
        cells[2].csg_id = 5;
        cells[2].default_paging_cycle = 7;
        cells[3] = cells[2];
        cells[3].csg_id = -1;
        cells[3].nb = 1;
        cells[3].tac = 3;
        s1.enb_id.enb_type = 1;
        s1.enb_id.enb_id = 0x1A2B3;
        memcpy(s1.enb_id.plmn, p310, 3);
        s1.enb_name = "enb-test";
        s1.cells = cells;
        s1.cell_count = 4;
        s1.default_paging_drx = 2;
        s1.nb_default_paging_drx = 1;
        s1.opaque = &seen;
        s1.ops.release_cn_ues = [](void *o, CnNode *) { static_cast<HostLog *>(o)->released++; };
        s1.ops.reset_ue = [](void *o, CnNode *, int64_t enb_id, int64_t mme_id, int lb) {
            static_cast<HostLog *>(o)->reset_ues.push_back({enb_id, mme_id});
            static_cast<HostLog *>(o)->lb.push_back(lb);
            return 1;
        };
        s1.ops.update_cell_barring = [](void *o, int) { static_cast<HostLog *>(o)->barring++; };
        s1.ops.page = [](void *o, int cell, const S1apPaging *p) {
            static_cast<HostLog *>(o)->paged_cells.push_back(cell);
            static_cast<HostLog *>(o)->last_paging = *p;
        };
        s1.ops.warning = [](void *, int, const S1ap_S1AP_PDU *) -> uint64_t { return 0x1; };
        s1.ops.gummeis_changed = [](void *o) { static_cast<HostLog *>(o)->gummeis_changed++; };
        s1.ops.lppa = [](void *o, CnNode *, int64_t ue, uint32_t routing, const uint8_t *pdu,
                         int len) {
            static_cast<HostLog *>(o)->lppa.push_back(
                    {routing, std::string((const char *)pdu, len)});
            static_cast<HostLog *>(o)->lppa_ue.push_back(ue);
        };
    }
    CnNode *node()
    {
        return list_first_entry(&net.cn_list, CnNode, link);
    }
    bool run(const std::function<bool()> &done, int timeout = 5000)
    {
        auto step = [this] {
            loop.step();
            int stop = 0;
            enb_network_poll(&net, &stop);
            record();
        };
        return cpu.step_until(done, step, 5, timeout);
    }
    /// The stack's threads' waits for a processor lengthen run()'s bound.
    StackCpuWait cpu{{getpid()}};
    // Every PDU the base station sent, for the Erlang and tshark checks.
    void record()
    {
        for (; dumped < mme.owner.messages.size(); dumped++)
            if (dump.is_open())
                dump << to_hex(mme.owner.messages[dumped]) << "\n";
    }
    size_t received()
    {
        return mme.owner.messages.size();
    }
    /// Sends the named MME PDU on @p stream and waits for @p answers more
    /// messages at the MME (0: a bounded wait for the PDU to be handled).
    bool send(const std::string &name, size_t answers, uint16_t stream = 0)
    {
        const std::string &b = pdus.at(name);
        const size_t before = received();
        const size_t handled = counted();
        const int fd = sctp_get_fd(mme.eps.back());
        if (sctp_sendmsg_retry(fd, htonl(SCTP_PPID_S1AP), stream, b.data(), (int)b.size(), 5) < 0)
            return false;
        if (answers)
            return run([&] { return received() >= before + answers; });
        return run([&] { return counted() > handled; });
    }
    // Received PDUs counted by the association (a received PDU is counted
    // before it is handled), plus decode errors.
    size_t counted()
    {
        size_t n = 0;
        for (uint32_t i = 0; i < node()->counters.count; i++)
            n += node()->counters.counters[i];
        return n;
    }
    bool start_and_setup(bool respond = true)
    {
        enb_network_start(&net);
        if (!run([&] { return received() >= 1; }))
            return false;
        if (!respond)
            return true;
        return send("setup_response", 0) && node()->setup_done;
    }
};

class S1apMme : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (sctp_test::stack_port() <= 0 || !stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
        if (norvex_test::data_path("s1ap_mme_pdus.txt").empty())
            NORVEX_SKIP("data/s1ap_mme_pdus.txt missing");
    }
};

TEST_F(S1apMme, SetupRequestFieldsAndResponse)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup(false));
    EXPECT_EQ(e.node()->out_streams, 8); // COMM_UP corrects the 2 set at start
    EXPECT_EQ(e.mme.owner.streams[0], 0);
    Decoded d(e.mme.owner.messages[0]);
    ASSERT_NE(d.pdu, nullptr);
    EXPECT_EQ(d.kind(), 0);
    EXPECT_EQ(d.code(), 17);
    const auto *g = d.ie<S1ap_Global_ENB_ID>(59, asn1_type_s1ap_Global_ENB_ID);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string((char *)g->pLMNidentity.buf, 3), std::string("\x13\x40\x01", 3));
    EXPECT_EQ(g->eNB_ID.choice, 0u); // macroENB-ID
    EXPECT_EQ(g->eNB_ID.u.macroENB_ID.len, 20u);
    EXPECT_EQ(get_bit_string(&g->eNB_ID.u.macroENB_ID), 0x1A2B3u);
    const auto *name = d.ie<ASN1OctetString>(60, asn1_type_s1ap_ENBname);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string((char *)name->buf, name->len), "enb-test");
    const auto *tas = d.ie<S1ap_SupportedTAs>(64, asn1_type_s1ap_SupportedTAs);
    ASSERT_NE(tas, nullptr);
    ASSERT_EQ(tas->count, 3u);
    // TAC 1: both PLMNs of its two cells, once each; TAC 2; the NB-IoT TAC 3
    // with its RAT type.
    EXPECT_EQ(get_octet_string(&tas->elems[0].tAC), 1u);
    ASSERT_EQ(tas->elems[0].broadcastPLMNs.count, 2u);
    EXPECT_EQ(std::string((char *)tas->elems[0].broadcastPLMNs.elems[1].buf, 3),
              std::string("\x00\xF1\x10", 3));
    EXPECT_EQ(get_octet_string(&tas->elems[1].tAC), 2u);
    EXPECT_EQ(tas->elems[1].broadcastPLMNs.count, 1u);
    EXPECT_EQ(get_octet_string(&tas->elems[2].tAC), 3u);
    EXPECT_TRUE(tas->elems[2].iE_Extensions_present);
    const auto *csg = d.ie<S1ap_CSG_IdList>(128, asn1_type_s1ap_CSG_IdList);
    ASSERT_NE(csg, nullptr);
    ASSERT_EQ(csg->count, 1u);
    EXPECT_EQ(get_bit_string(&csg->elems[0].cSG_Id), 5u);
    const auto *drx = d.ie<uint32_t>(137, asn1_type_s1ap_PagingDRX);
    ASSERT_NE(drx, nullptr);
    EXPECT_EQ(*drx, 2u);
    ASSERT_NE(d.ie<uint32_t>(234, asn1_type_s1ap_NB_IoT_DefaultPagingDRX), nullptr);

    // The response is stored: name, first ServedGUMMEIs item, capacity, DCNs.
    ASSERT_TRUE(e.send("setup_response", 0));
    CnNode *n = e.node();
    EXPECT_EQ(n->setup_done, 1);
    EXPECT_STREQ(n->name, "mme-test");
    EXPECT_EQ(n->relative_capacity, 10);
    ASSERT_EQ(n->served.plmn_count, 1);
    EXPECT_EQ(std::string((char *)n->served.plmns[0], 3), std::string("\x31\x04\x10", 3));
    ASSERT_EQ(n->served.group_count, 1);
    EXPECT_EQ(n->served.group_ids[0], 0x8001);
    ASSERT_EQ(n->served.code_count, 2);
    ASSERT_EQ(n->served.dcn_count, 1);
    EXPECT_EQ(n->served.dcns[0].dcn_id, 7);
    EXPECT_EQ(n->served.dcns[0].capacity, 20);
    EXPECT_EQ(e.seen.barring, 1);
    EXPECT_EQ(e.seen.gummeis_changed, 1);
    EXPECT_TRUE(s1ap_cell_is_served(&e.net, &e.cells[0], CN_TYPE_MME));
    EXPECT_FALSE(s1ap_cell_is_served(&e.net, &e.cells[2], CN_TYPE_MME));
    // Counted on the association and on the base station behind it.
    EXPECT_EQ(cevent_get(&n->counters, CEV_S1_SETUP_REQUEST), 1u);
    EXPECT_EQ(cevent_get(&n->counters, CEV_S1_SETUP_RESPONSE), 1u);
    EXPECT_EQ(cevent_get(&e.enb_counters, CEV_S1_SETUP_RESPONSE), 1u);
    // Logged with the printer's line.
    EXPECT_NE(e.log.text().find("127.0.0.1:" + std::to_string(e.mme_port) + " S1 setup response"),
              std::string::npos)
            << e.log.text();
}

TEST_F(S1apMme, BeforeSetupAndSetupFailure)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup(false));
    // Anything but the set-up answers is refused before set-up.
    ASSERT_TRUE(e.send("paging", 0));
    EXPECT_EQ(e.log.count("Unexpected message before setup\n"), 1u);
    EXPECT_TRUE(e.seen.paged_cells.empty());
    // A response without ServedGUMMEIs: Error Indication naming the IE.
    ASSERT_TRUE(e.send("setup_response_no_gummeis", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 15);
        const auto *diag =
                d.ie<S1ap_CriticalityDiagnostics>(58, asn1_type_s1ap_CriticalityDiagnostics);
        ASSERT_NE(diag, nullptr);
        ASSERT_EQ(diag->iEsCriticalityDiagnostics.count, 1u);
        EXPECT_EQ(diag->iEsCriticalityDiagnostics.elems[0].iE_ID, 105u);
        EXPECT_EQ(diag->iEsCriticalityDiagnostics.elems[0].typeOfError, 1u);
        EXPECT_EQ(e.node()->setup_done, 0);
    }
    // S1 Setup Failure with TimeToWait v10s: closed, retried after 10 s (the
    // drawn delay is below 3/4 + 1/2 of 300 ms).
    ASSERT_TRUE(e.send("setup_failure_v10s", 0));
    ASSERT_TRUE(e.run([&] { return e.node()->sctp.state == SCTP_STATE_DISCONNECTED; }));
    EXPECT_EQ(e.node()->sctp.retry_delay, 10000);
    {
        // A configured delay of 20 s draws 15 to 25 s: above the time to wait, kept.
        S1Env f;
        ASSERT_TRUE(f.start_and_setup(false));
        f.net.cn_retry_delay = 20000;
        ASSERT_TRUE(f.send("setup_failure_v10s", 0));
        ASSERT_TRUE(f.run([&] { return f.node()->sctp.state == SCTP_STATE_DISCONNECTED; }));
        EXPECT_GE(f.node()->sctp.retry_delay, 15000);
        EXPECT_LT(f.node()->sctp.retry_delay, 25000);
    }
    EXPECT_EQ(s1ap_setup_failure_delay(3000, 3), 10000);
    EXPECT_EQ(s1ap_setup_failure_delay(15000, 3), 15000);
    EXPECT_EQ(s1ap_setup_failure_delay(500, 5), 60000);
    EXPECT_EQ(s1ap_setup_failure_delay(500, -1), 500);
}

TEST_F(S1apMme, ErrorIndicationsForBadPdus)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup());
    // An undecodable PDU: transfer-syntax-error on its stream, counted.
    const size_t before = e.received();
    const int fd = sctp_get_fd(e.mme.eps.back());
    const uint8_t junk[] = {0x7f, 0xff, 0xff, 0x00};
    ASSERT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_S1AP), 3, junk, 4, 5), 0);
    ASSERT_TRUE(e.run([&] { return e.received() > before; }));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 15);
        EXPECT_EQ(e.mme.owner.streams.back(), 3);
        const auto *c = d.ie<S1ap_Cause>(2, asn1_type_s1ap_Cause);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->choice, 3u);     // protocol
        EXPECT_EQ(c->u.protocol, 0u); // transfer-syntax-error
        EXPECT_EQ(d.ie<uint32_t>(0, asn1_type_s1ap_MME_UE_S1AP_ID), nullptr);
    }
    EXPECT_EQ(cevent_get(&e.node()->counters, CEV_S1_ASN1_DECODE_ERROR), 1u);
    EXPECT_EQ(cevent_get(&e.enb_counters, CEV_S1_ASN1_DECODE_ERROR), 1u);
    EXPECT_NE(e.log.text().find("ASN1 decode error at"), std::string::npos);
    // Missing mandatory IEs: Reset without ResetType, warning without period.
    ASSERT_TRUE(e.send("reset_no_type", 1, 2));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 15);
        EXPECT_EQ(e.mme.owner.streams.back(), 2);
        const auto *c = d.ie<S1ap_Cause>(2, asn1_type_s1ap_Cause);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->u.protocol, 1u); // abstract-syntax-error-reject
        const auto *diag =
                d.ie<S1ap_CriticalityDiagnostics>(58, asn1_type_s1ap_CriticalityDiagnostics);
        ASSERT_NE(diag, nullptr);
        EXPECT_EQ(diag->procedureCode, 14u);
        EXPECT_EQ(diag->triggeringMessage, 0u);
        EXPECT_EQ(diag->iEsCriticalityDiagnostics.elems[0].iE_ID, 92u);
    }
    EXPECT_NE(e.log.text().find("ignoring reset\n"), std::string::npos);
    ASSERT_TRUE(e.send("write_replace_warning_no_period", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 15);
    }
    EXPECT_NE(e.log.text().find("ignoring write replacing warning request\n"), std::string::npos);
    // An unsupported procedure is logged and dropped without an answer.
    const size_t n = e.received();
    ASSERT_TRUE(e.send("deactivate_trace", 0));
    EXPECT_EQ(e.received(), n);
    EXPECT_NE(e.log.text().find("initiatingMessage: unsupported procedure code=26\n"),
              std::string::npos);
}

TEST_F(S1apMme, ResetConfigurationUpdateOverloadWarnings)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup());
    // Reset of the whole interface: UEs released, acknowledge without list.
    ASSERT_TRUE(e.send("reset_all", 1, 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.kind(), 1);
        EXPECT_EQ(d.code(), 14);
        EXPECT_EQ(e.mme.owner.streams.back(), 0);
        EXPECT_EQ(d.ie<void>(93, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionListResAck),
                  nullptr);
    }
    EXPECT_EQ(e.seen.released, 1);
    // Part of the interface: every item looked up and echoed.
    ASSERT_TRUE(e.send("reset_part", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 14);
        const auto *l =
                d.ie<ApIeList>(93, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionListResAck);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->count, 2u);
        const auto *it = static_cast<const S1ap_UE_associatedLogicalS1_ConnectionItem *>(
                s1ap_get_ie_at(l, 91, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, 1));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->mME_UE_S1AP_ID, 9u);
        EXPECT_FALSE(it->eNB_UE_S1AP_ID_present);
    }
    ASSERT_EQ(e.seen.reset_ues.size(), 2u);
    EXPECT_EQ(e.seen.reset_ues[0], std::make_pair(int64_t(3), int64_t(5)));
    EXPECT_EQ(e.seen.reset_ues[1], std::make_pair(int64_t(-1), int64_t(9)));
    EXPECT_EQ(e.seen.lb[0], 1);

    // MME Configuration Update: stored, acknowledged on stream 0.
    ASSERT_TRUE(e.send("mme_configuration_update", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.kind(), 1);
        EXPECT_EQ(d.code(), 30);
    }
    EXPECT_STREQ(e.node()->name, "mme-two");
    EXPECT_EQ(e.node()->relative_capacity, 30);
    EXPECT_EQ(e.node()->served.plmn_count, 1); // no ServedGUMMEIs: kept

    // Overload Start (reject-rrc-cr-signalling, stored 2) for one GUMMEI.
    ASSERT_TRUE(e.send("overload_start", 0));
    EXPECT_EQ(e.node()->served.overload_action, 2);
    ApGummei g = {{0x31, 0x04, 0x10}, 0x8001, 0x01};
    ApGummei other = {{0x31, 0x04, 0x10}, 0x8001, 0x02};
    EXPECT_EQ(enb_s1_overload_reject(e.node(), 3, &g, 0), 1); // mo-Signalling
    EXPECT_EQ(enb_s1_overload_reject(e.node(), 2, &g, 0), 0); // mt-Access
    EXPECT_EQ(enb_s1_overload_reject(e.node(), 3, &other, 0), 0);
    EXPECT_NE(e.log.text().find("rejected due to overload condition\n"), std::string::npos);
    // Stop naming the listed GUMMEI ends the overload once the list is empty.
    ASSERT_TRUE(e.send("overload_stop_listed", 0));
    EXPECT_EQ(e.node()->served.overload_action, 0);
    EXPECT_EQ(enb_s1_overload_reject(e.node(), 3, &g, 0), 0);
    // A traffic load reduction of 40 %: about 40 % of mo-Data rejected.
    ASSERT_TRUE(e.send("overload_start_reduction", 0));
    EXPECT_EQ(e.node()->served.overload_action, 1);
    EXPECT_FLOAT_EQ(e.node()->served.overload_reduction, 0.4f);
    int rejected = 0;
    for (int i = 0; i < 1000; i++)
        rejected += enb_s1_overload_reject(e.node(), 4, &g, 0);
    EXPECT_GT(rejected, 330);
    EXPECT_LT(rejected, 470);
    EXPECT_EQ(enb_s1_overload_reject(e.node(), 2, &g, 0), 0);
    ASSERT_TRUE(e.send("overload_stop", 0));
    EXPECT_EQ(e.node()->served.overload_action, 0);
    EXPECT_EQ(e.node()->served.overload_reduction, 0.0f);

    // Write-Replace Warning and Kill are answered with the cells.
    ASSERT_TRUE(e.send("write_replace_warning", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.kind(), 1);
        EXPECT_EQ(d.code(), 36);
        const auto *a = d.ie<S1ap_BroadcastCompletedAreaList>(
                120, asn1_type_s1ap_BroadcastCompletedAreaList);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->u.cellID_Broadcast.count, 3u); // the LTE cells
        EXPECT_EQ(get_bit_string(&a->u.cellID_Broadcast.elems[2].eCGI.cell_ID), 0x1A2B303u);
        const auto *mid = d.ie<ASN1BitString>(111, asn1_type_s1ap_MessageIdentifier);
        ASSERT_NE(mid, nullptr);
        EXPECT_EQ(get_bit_string(mid), 0x1100u);
    }
    ASSERT_TRUE(e.send("kill", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 43);
        const auto *a = d.ie<S1ap_BroadcastCancelledAreaList>(
                141, asn1_type_s1ap_BroadcastCancelledAreaList);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->u.cellID_Cancelled.count, 1u);
        EXPECT_EQ(a->u.cellID_Cancelled.elems[0].numberOfBroadcasts, 0u);
    }
}

TEST_F(S1apMme, PagingAndAssociationLoss)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup());
    // TAI 310/410 TAC 1: the two cells of TAC 1.
    ASSERT_TRUE(e.send("paging", 0));
    ASSERT_EQ(e.seen.paged_cells, (std::vector<int>{0, 1}));
    EXPECT_TRUE(e.seen.last_paging.is_s_tmsi);
    EXPECT_EQ(e.seen.last_paging.mmec, 1);
    EXPECT_EQ(e.seen.last_paging.m_tmsi, 0xC0000007u);
    EXPECT_EQ(e.seen.last_paging.ue_identity_index, 5u);
    EXPECT_EQ(e.seen.last_paging.cycle_exponent, 7);
    // No cell of the TAI: nothing paged, no line.
    const std::string before = e.log.text();
    ASSERT_TRUE(e.send("paging_other_tai", 0));
    EXPECT_EQ(e.seen.paged_cells.size(), 2u);
    EXPECT_EQ(e.log.text().find("ignored paging"), std::string::npos);
    EXPECT_EQ(cevent_get(&e.node()->counters, CEV_S1_PAGING), 2u);

    // Association loss: UEs released, what the MME told forgotten.
    ASSERT_TRUE(e.send("overload_start", 0));
    const int barring = e.seen.barring;
    // The loss is seen either by reading the association's end or, when the
    // periodic check comes first, by its status read failing, which closes
    // and connects again at once: what is waited for is the loss's handling,
    // not a state that may not last until it is looked at.
    sctp_end(e.mme.eps.back(), 0);
    ASSERT_TRUE(e.run([&] { return e.seen.released == 1; }));
    CnNode *n = e.node();
    EXPECT_EQ(n->setup_done, 0);
    EXPECT_EQ(n->name, nullptr);
    EXPECT_EQ(n->served.plmn_count, 0);
    EXPECT_EQ(n->served.dcn_count, 0);
    EXPECT_EQ(n->served.overload_action, 0);
    EXPECT_EQ(e.seen.released, 1);
    EXPECT_EQ(e.seen.barring, barring + 1);
    EXPECT_FALSE(s1ap_cell_is_served(&e.net, &e.cells[0], CN_TYPE_MME));
    // It comes back and sets up again.
    ASSERT_TRUE(e.run([&] { return e.mme.eps.size() == 2 && e.received() >= 2; }));
    Decoded d(e.mme.owner.messages.back());
    EXPECT_EQ(d.code(), 17);
}

TEST_F(S1apMme, ConfigurationUpdateLppaAndNgOverloadAction)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup());
    // The eNB Configuration Update: the set-up content without Global-ENB-ID.
    const size_t before = e.received();
    enb_send_s1ap_s1_setup_request(e.node(), 0);
    ASSERT_TRUE(e.run([&] { return e.received() > before; }));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 29);
        EXPECT_EQ(d.ie<void>(59, asn1_type_s1ap_Global_ENB_ID), nullptr);
        EXPECT_NE(d.ie<void>(64, asn1_type_s1ap_SupportedTAs), nullptr);
    }
    // A non-UE-associated LPPa transport reaches the positioning hook.
    ASSERT_TRUE(e.send("lppa_non_ue", 0));
    ASSERT_EQ(e.seen.lppa.size(), 1u);
    EXPECT_EQ(e.seen.lppa[0].first, 3u);
    EXPECT_EQ(e.seen.lppa[0].second, std::string("\x00\x00\x00\x05\x00\x00", 6));
    EXPECT_EQ(e.seen.lppa_ue[0], -1);
    ASSERT_TRUE(e.send("lppa_non_ue_no_routing", 1));
    {
        Decoded d(e.mme.owner.messages.back());
        EXPECT_EQ(d.code(), 15);
    }
    EXPECT_NE(e.log.text().find("ignoring S1 Downlink non UE associated LPPa transport\n"),
              std::string::npos);
    EXPECT_EQ(e.seen.lppa.size(), 1u);
    // NGAP overload actions 0..3 map to 1..4.
    uint8_t action = 0;
    for (int v = 0; v < 4; v++) {
        EXPECT_EQ(ngap_get_overload_action(&e.net, &action, 0, v), 0);
        EXPECT_EQ(action, v + 1);
    }
    EXPECT_EQ(ngap_get_overload_action(&e.net, &action, 0, 4), -1);
    EXPECT_EQ(ngap_get_overload_action(&e.net, &action, 1, 0), -1);
    EXPECT_EQ(action, 4);
}

// Paging with the UE's paging capability: the supported bands choose the
// cells, the wake-up signal follows the UE's minimum gap and the cell's gap,
// the group wake-up signal passes the assistance value.
TEST_F(S1apMme, PagingCapabilityBandsAndWakeUpSignal)
{
    S1Env e;
    e.cells[0].band = 7;
    e.cells[0].wus_gap_ms = 240;
    e.cells[1].band = 3;
    e.cells[1].wus_gap_ms = 240;
    ASSERT_TRUE(e.start_and_setup());
    auto text_value = [](const ASN1Type *t, const std::string &text) {
        void *v = nullptr;
        ASN1Error err = {};
        EXPECT_GT(asn1_gser_decode(&v, t, text.c_str(), text.size(), &err), 0) << err.message;
        uint8_t *b = nullptr;
        const int64_t n = asn1_uper_encode(&b, t, v);
        EXPECT_GT(n, 0);
        std::string out((const char *)b, (size_t)(n > 0 ? n : 0));
        asn1_free(b);
        asn1_free_value(t, v);
        return out;
    };
    const std::string info = text_value(
            asn1_type_lte_rrc_UE_RadioPagingInfo_r12,
            "{ ue-CategoryDL-v1310 m1, wakeUpSignal-r15 true, groupWakeUpSignal-r16 true }");
    const std::string paging_info = text_value(
            asn1_type_lte_rrc_UERadioPagingInformation,
            "{ criticalExtensions c1: ueRadioPagingInformation-r12: { ue-RadioPagingInfo-r12 '" +
                    to_hex(info) +
                    "'H, nonCriticalExtension { supportedBandListEUTRAForPaging-r13 { 7 } } } }");
    Decoded base(e.pdus.at("paging"));
    ASSERT_NE(base.pdu, nullptr);
    ApIeList *ies = s1ap_pdu_ies(base.pdu);
    auto *cap = static_cast<ASN1OctetString *>(
            s1ap_add_ie(ies, 198, asn1_type_s1ap_UERadioCapabilityForPaging, 1));
    asn1_set_octet_string_bytes(cap, (const uint8_t *)paging_info.data(), paging_info.size());
    auto *wus = static_cast<S1ap_WUS_Assistance_Information *>(
            s1ap_add_ie(ies, 323, asn1_type_s1ap_WUS_Assistance_Information, 1));
    wus->pagingProbabilityInformation = 9;
    uint8_t *b = nullptr;
    const int64_t n = asn1_aper_encode(&b, asn1_type_s1ap_S1AP_PDU, base.pdu);
    ASSERT_GT(n, 0);
    e.pdus["paging_caps"] = std::string((const char *)b, (size_t)n);
    asn1_free(b);
    ASSERT_TRUE(e.send("paging_caps", 0));
    ASSERT_EQ(e.seen.paged_cells, std::vector<int>{0}); // band 7 only
    EXPECT_EQ(e.seen.last_paging.ue_category, 2);
    EXPECT_EQ(e.seen.last_paging.wus, 1);
    EXPECT_EQ(e.seen.last_paging.wus_assistance, 9);
    // A capability that does not decode drops the paging, counted.
    cap->buf[0] ^= 0xFF;
    cap->len = 1;
    b = nullptr;
    const int64_t m = asn1_aper_encode(&b, asn1_type_s1ap_S1AP_PDU, base.pdu);
    ASSERT_GT(m, 0);
    e.pdus["paging_bad_caps"] = std::string((const char *)b, (size_t)m);
    asn1_free(b);
    ASSERT_TRUE(e.send("paging_bad_caps", 0));
    EXPECT_EQ(e.seen.paged_cells.size(), 1u);
    EXPECT_EQ(cevent_get(&e.enb_counters, CEV_S1_PAGING_DROPS), 1u); // a base-station event
    EXPECT_NE(e.log.text().find("ignored paging\n"), std::string::npos);
}

// An NB-IoT UE's paging capability is a UERadioPagingInformation-NB: the
// NB-IoT carrier reads it in that form (multi-carrier paging: category 3)
// and the paging is not dropped for the LTE form it is not.
TEST_F(S1apMme, PagingCapabilityOfAnNbIotUe)
{
    S1Env e;
    const uint8_t p310[3] = {0x31, 0x04, 0x10};
    e.cells[3].tac = 1; // the NB-IoT anchor joins TAC 1 of 310/410
    memcpy(e.cells[3].plmns[0], p310, 3);
    ASSERT_TRUE(e.start_and_setup());
    auto uper = [](const ASN1Type *t, const std::string &text) {
        void *v = nullptr;
        ASN1Error err = {};
        EXPECT_GT(asn1_gser_decode(&v, t, text.c_str(), text.size(), &err), 0) << err.message;
        uint8_t *b = nullptr;
        const int64_t n = asn1_uper_encode(&b, t, v);
        EXPECT_GT(n, 0);
        std::string out((const char *)b, (size_t)(n > 0 ? n : 0));
        asn1_free(b);
        asn1_free_value(t, v);
        return out;
    };
    const std::string info = uper(asn1_type_lte_rrc_UE_RadioPagingInfo_NB_r13,
                                  "{ ue-Category-NB-r13 nb1, multiCarrierPaging-r14 true }");
    const std::string nb_info = uper(asn1_type_lte_rrc_UERadioPagingInformation_NB,
                                     "{ criticalExtensions c1: ueRadioPagingInformation-r13: { "
                                     "ue-RadioPagingInfo-r13 '" +
                                             to_hex(info) + "'H } }");
    Decoded base(e.pdus.at("paging"));
    ASSERT_NE(base.pdu, nullptr);
    auto *cap = static_cast<ASN1OctetString *>(s1ap_add_ie(
            s1ap_pdu_ies(base.pdu), 198, asn1_type_s1ap_UERadioCapabilityForPaging, 1));
    asn1_set_octet_string_bytes(cap, (const uint8_t *)nb_info.data(), nb_info.size());
    uint8_t *b = nullptr;
    const int64_t n = asn1_aper_encode(&b, asn1_type_s1ap_S1AP_PDU, base.pdu);
    ASSERT_GT(n, 0);
    e.pdus["paging_nb_caps"] = std::string((const char *)b, (size_t)n);
    asn1_free(b);
    ASSERT_TRUE(e.send("paging_nb_caps", 0));
    ASSERT_FALSE(e.seen.paged_cells.empty());
    EXPECT_EQ(e.seen.paged_cells.back(), 3);
    EXPECT_EQ(e.seen.last_paging.ue_category, 3);
    EXPECT_EQ(cevent_get(&e.enb_counters, CEV_S1_PAGING_DROPS), 0u);
}

// Damaged PDUs from an MME: every one is refused or handled, none crashes
// (run under the sanitizers in CI). The association is not connected, so the
// answers are dropped after their debug line.
TEST_F(S1apMme, DamagedPdusNeverCrash)
{
    S1Env e;
    CnNode *n = e.node();
    n->setup_done = 1;
    uint32_t x = 12345;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    int handled = 0;
    for (const auto &kv : e.pdus) {
        for (int round = 0; round < 150; round++) {
            std::string b = kv.second;
            const int flips = 1 + (int)(next() % 4);
            for (int f = 0; f < flips; f++)
                b[next() % b.size()] ^= (char)(1 + next() % 255);
            if (round % 10 == 0)
                b.resize(next() % b.size());
            n->setup_done = 1;
            enb_recv_s1ap_pdu(n, (const uint8_t *)b.data(), (int)b.size(), 0);
            handled++;
        }
    }
    EXPECT_GT(handled, 1000);
    EXPECT_GT(cevent_get(&n->counters, CEV_S1_ASN1_DECODE_ERROR), 0u);
}

// The own extension IEs travel as open types of their own module: an Initial
// UE Message with UEInformationExtension reaches the MME (and the Erlang and
// tshark checks, which do not know id 1000), a Downlink NAS Transport with
// UERedirectExtension decodes back.
TEST_F(S1apMme, OwnExtensionIes)
{
    S1Env e;
    ASSERT_TRUE(e.start_and_setup());
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(0, 12, asn1_type_s1ap_InitialUEMessage, 1);
    ApIeList *ies = s1ap_pdu_ies(pdu);
    const uint8_t nas[] = {0x07, 0x60, 0x6F}; // EMM status, cause 111
    const uint8_t plmn[3] = {0x31, 0x04, 0x10};
    ASSERT_EQ(s1ap_add_enb_ue_s1ap_id(ies, 1, 0), 0);
    ASSERT_EQ(s1ap_add_nas_pdu(ies, nas, 3, 0), 0);
    ASSERT_EQ(s1ap_add_tai(ies, plmn, 1, 0), 0);
    ASSERT_EQ(s1ap_add_eutran_cgi(ies, plmn, 0x1A2B301, 1), 0);
    *static_cast<uint32_t *>(s1ap_add_ie(ies, 134, asn1_type_s1ap_RRC_Establishment_Cause, 1)) = 3;
    ASSERT_EQ(s1ap_add_ue_information_extension(ies, 17, s1ap_snr_field(12.0)), 0);
    const size_t before = e.received();
    enb_send_s1ap_pdu(e.node(), pdu, 1);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    ASSERT_TRUE(e.run([&] { return e.received() > before; }));
    Decoded d(e.mme.owner.messages.back());
    ASSERT_NE(d.pdu, nullptr);
    EXPECT_EQ(d.code(), 12);
    int ta = -1, snr = -1;
    ASSERT_EQ(s1ap_get_ue_information_extension(s1ap_pdu_ies(d.pdu), &ta, &snr), 1);
    EXPECT_EQ(ta, 17);
    EXPECT_EQ(snr, 151);
    EXPECT_NE(d.ie<ASN1OctetString>(26, asn1_type_s1ap_NAS_PDU), nullptr);

    S1ap_S1AP_PDU *dl = s1ap_new_pdu(0, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    ApIeList *dies = s1ap_pdu_ies(dl);
    ASSERT_EQ(s1ap_add_mme_ue_s1ap_id(dies, 5, 0), 0);
    ASSERT_EQ(s1ap_add_enb_ue_s1ap_id(dies, 1, 0), 0);
    ASSERT_EQ(s1ap_add_nas_pdu(dies, nas, 3, 0), 0);
    ASSERT_EQ(s1ap_add_ue_redirect_extension(dies, -1), 0);
    uint8_t *b = nullptr;
    const int64_t n = asn1_aper_encode(&b, asn1_type_s1ap_S1AP_PDU, dl);
    ASSERT_GT(n, 0);
    Decoded back(std::string((const char *)b, (size_t)n));
    asn1_free(b);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, dl);
    int type = 7;
    ASSERT_EQ(s1ap_get_ue_redirect_extension(s1ap_pdu_ies(back.pdu), &type), 1);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(s1ap_get_ue_redirect_extension(s1ap_pdu_ies(d.pdu), &type), 0);
}

TEST(S1apExt, SnrField)
{
    const std::pair<double, int> cases[] = {{-70, 0},    {-63.5, 0}, {-63.2, 1}, {0, 127},
                                            {10.2, 147}, {64, 255},  {80, 255}};
    for (const auto &c : cases)
        EXPECT_EQ(s1ap_snr_field(c.first), c.second) << c.first;
}

// TS 36.304 7.3 paging hyperframe: the CRC-32 of the M-TMSI, checked against
// a bitwise CRC-32/BZIP2 written here.
uint32_t
crc32_msb(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        c ^= (uint32_t)p[i] << 24;
        for (int b = 0; b < 8; b++)
            c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return ~c;
}

TEST(S1apPaging, EdrxWindow)
{
    const uint32_t tmsis[] = {0, 7, 0xC0000007, 0x12345678, 0xFFFFFFFF};
    const uint32_t cycles[16] = {512,   1024,  2048,  4096,  6144,   8192,   10240,  12288,
                                 14336, 16384, 32768, 65536, 131072, 262144, 524288, 1048576};
    for (uint32_t t : tmsis)
        for (int i = 0; i < 16; i++)
            for (int w : {0, 5, 15}) {
                const uint8_t be[4] = {(uint8_t)(t >> 24), (uint8_t)(t >> 16), (uint8_t)(t >> 8),
                                       (uint8_t)t};
                const uint32_t hash = crc32_msb(be, 4);
                PagingEdrx x;
                paging_edrx_window(&x, t, i, w, 0);
                if (i == 0) {
                    EXPECT_EQ(x.cycle, 0u);
                    continue;
                }
                const uint32_t c = cycles[i], h = hash >> 22, n = c / 1024;
                EXPECT_EQ(x.cycle, c);
                EXPECT_EQ(x.start, (h % n) * 1024 + ((h / n) % 4) * 256) << t << " " << i;
                EXPECT_EQ(x.end, (x.start + 128 * w + 127) % c);
                if (i <= 13) {
                    PagingEdrx nb;
                    paging_edrx_window(&nb, t, i, w, 1);
                    const uint32_t cn = cycles[i + 2], hn = hash >> 20, nn = cn / 1024;
                    EXPECT_EQ(nb.start, (hn % nn) * 1024 + ((hn / nn) % 4) * 256);
                    EXPECT_EQ(nb.end, (nb.start + 256 * w + 255) % cn);
                }
            }
}

// The hyperframe hash against Python's zlib.crc32: the paging hash is the
// non-reflected CRC-32 (polynomial 0x04C11DB7, MSB first), which is zlib's
// reflected CRC-32 of the bit-reversed octets, bit-reversed.
TEST(S1apPaging, EdrxHashAgainstZlib)
{
    const uint32_t tmsis[] = {0, 7, 0xC0000007, 0x12345678, 0xFFFFFFFF, 0x0BADF00D};
    std::string list;
    for (uint32_t t : tmsis)
        list += std::to_string(t) + ",";
    const std::string py =
            "import zlib\n"
            "def rev(v, n): return int(format(v, '0%db' % n)[::-1], 2)\n"
            "for t in [" + list + "]:\n"
            "    b = bytes(rev(x, 8) for x in t.to_bytes(4, 'big'))\n"
            "    print(rev(zlib.crc32(b), 32) >> 22)\n";
    const std::string cmd = "/usr/bin/python3 -c \"" + py + "\" 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<uint32_t> h;
    unsigned v;
    while (p && fscanf(p, "%u", &v) == 1)
        h.push_back(v);
    if (p)
        pclose(p);
    if (h.size() != sizeof(tmsis) / sizeof(tmsis[0]))
        NORVEX_SKIP("python3 with zlib is not available");
    for (size_t k = 0; k < h.size(); k++) {
        PagingEdrx x;
        paging_edrx_window(&x, tmsis[k], 15, 3, 0); // 1048576 frames: n = 1024
        EXPECT_EQ(x.start, (h[k] % 1024) * 1024 + ((h[k] / 1024) % 4) * 256) << tmsis[k];
        paging_edrx_window(&x, tmsis[k], 4, 3, 0); // 6144 frames: n = 6
        EXPECT_EQ(x.start, (h[k] % 6) * 1024 + ((h[k] / 6) % 4) * 256) << tmsis[k];
    }
}

TEST(S1apCells, TaiListAndRetryDraw)
{
    S1apCell c = {};
    c.plmn_count = 2;
    memcpy(c.plmns[0], "\x31\x04\x10", 3);
    memcpy(c.plmns[1], "\x00\x10\x1F", 3);
    c.tac = 7;
    S1apTai t[2] = {{{0x00, 0x10, 0x1F}, 6}, {{0x00, 0x10, 0x1F}, 7}};
    EXPECT_EQ(cell_serves_tai_list(&c, t, 2), 1);
    EXPECT_EQ(cell_serves_tai_list(&c, t, 1), 0);
    S1apTai other = {{0x21, 0x04, 0x10}, 7};
    EXPECT_EQ(cell_serves_tai_list(&c, &other, 1), 0);
}

} // namespace
