// The network context on the user-space stack: core-network and neighbour
// associations against in-process peers, the senders and "SCTP_TX".
#include "network/network.h"

#include "sctp_env.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1_per.h"
#include "common/json_parse.h"
#include "common/log.h"
#include "common/lte_util.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace sctp_test;

namespace
{

int next_port = 41000;

const uint8_t kRawValue[3] = {0x00, 0x00, 0x00}; // an empty IE container

S1ap_S1AP_PDU
s1ap_pdu(uint32_t procedure)
{
    S1ap_S1AP_PDU p = {};
    p.choice = 0;
    p.u.initiatingMessage.procedureCode = procedure;
    p.u.initiatingMessage.value.value = const_cast<uint8_t *>(kRawValue);
    p.u.initiatingMessage.value.len = sizeof(kRawValue);
    return p;
}

X2ap_X2AP_PDU
x2ap_pdu(uint32_t procedure)
{
    X2ap_X2AP_PDU p = {};
    p.choice = 0;
    p.u.initiatingMessage.procedureCode = procedure;
    p.u.initiatingMessage.value.value = const_cast<uint8_t *>(kRawValue);
    p.u.initiatingMessage.value.len = sizeof(kRawValue);
    return p;
}

// The procedure code of a received S1AP PDU, decoded independently of the
// sender's path through the ASN.1 runtime's decoder.
int
s1ap_procedure(const std::string &bytes)
{
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_s1ap_S1AP_PDU, (const uint8_t *)bytes.data(), bytes.size(),
                         nullptr) < 0)
        return -1;
    const int code = (int)static_cast<S1ap_S1AP_PDU *>(v)->u.initiatingMessage.procedureCode;
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, v);
    return code;
}

struct TestLog {
    LogCtx *ctx;
    std::string path;
    TestLog() : path("/tmp/norvex_network_test_" + std::to_string(getpid()) + ".log")
    {
        ctx = lte_log_new(0);
        lte_log_open_file(ctx, path.c_str());
        for (int layer :
             {LOG_LAYER_S1AP, LOG_LAYER_NGAP, LOG_LAYER_X2AP, LOG_LAYER_XNAP, LOG_LAYER_M2AP}) {
            lte_log_use_layer(ctx, layer);
            lte_log_set_level(ctx, layer, LOG_LEVEL_DEBUG);
        }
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
    // Waits (bounded) for what another thread logs.
    static bool wait(const std::function<bool()> &done)
    {
        const int64_t end = now_ms() + 5000;
        while (!done()) {
            if (now_ms() >= end)
                return false;
            stack()->poll(stack(), nullptr, 0, 5);
        }
        return true;
    }
};

struct Json {
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = nullptr;
    explicit Json(const std::string &text)
    {
        v = json_parse_string(ctx, text.c_str());
    }
    ~Json()
    {
        if (v)
            json_free(v);
        json_parse_ctx_free(ctx);
    }
};

// A configuration on the test stack with the MME entries of @p mmes (JSON
// array text) and the X2 server on its own port.
struct NetSetup {
    EnbNetworkConfig cfg = {};
    EnbNetworkHost host = {};
    int x2_port = next_port++;

    NetSetup(TimerWheel *wheel, LogCtx *log, const std::string &mmes = "[]",
             const std::string &amfs = "[]")
    {
        lte_parse_host_port(&cfg.gtp_addr, "127.0.0.1", GTP_U_PORT);
        Json m(mmes), a(amfs);
        EXPECT_NE(m.v, nullptr);
        cfg.mme_count = json_array_length(m.v);
        cfg.mme_list = tvk_new_array<CnConfig>(cfg.mme_count + 1);
        for (int i = 0; i < cfg.mme_count; i++)
            EXPECT_EQ(cn_config_parse_s1(&cfg.mme_list[i], json_array_get(m.v, i), &cfg.gtp_addr),
                      0);
        cfg.amf_count = json_array_length(a.v);
        cfg.amf_list = tvk_new_array<CnConfig>(cfg.amf_count + 1);
        for (int i = 0; i < cfg.amf_count; i++)
            EXPECT_EQ(cn_config_parse_ng(&cfg.amf_list[i], json_array_get(a.v, i), &cfg.gtp_addr),
                      0);
        // The GTP-U socket on any free port: several test runs may share
        // the machine.
        lte_sockaddr_set_port(&cfg.gtp_addr, 0);
        cfg.sctp_send_size = ENB_SCTP_SEND_SIZE_DEFAULT;
        cfg.sctp_max_attempts = ENB_SCTP_MAX_ATTEMPTS_DEFAULT;
        cfg.sctp_cn_out_streams = ENB_SCTP_CN_OUT_STREAMS_DEFAULT;
        cfg.cn_timer = 300;
        cfg.x2_timer = 300;
        cfg.xn_timer = 300;
        cfg.m2_timer = 300;
        cfg.x2ap_bind_addr = loopback(x2_port);
        cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        cfg.use_usrsctp = 1;
        cfg.usrsctp_udp_port = cfg.usrsctp_remote_udp_port = stack_port();
        host.wheel = wheel;
        host.log = log;
        host.has_lte = 1;
    }
    ~NetSetup()
    {
        enb_network_config_free(&cfg);
    }
    static int stack_port()
    {
        return stack() ? sctp_test::stack_port() : -1;
    }
};

class Network : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (NetSetup::stack_port() <= 0)
            GTEST_SKIP() << "the user-space SCTP stack could not start";
    }
};

CnNode *
first_cn(EnbNetwork *net)
{
    return list_empty(&net->cn_list) ? nullptr : list_first_entry(&net->cn_list, CnNode, link);
}

TEST_F(Network, MmeAssociationCarriesQueuedPdusAndReconnects)
{
    Loop loop; // the peers' poll set
    TestLog log;
    const int mme_port = next_port++;
    ServerSide mme;
    const auto maddr = loopback(mme_port);
    SctpServer *mme_srv =
            sctp_server_listen(loop.set, &maddr, 8, Owner::log_cb, ServerSide::accept, &mme);
    ASSERT_NE(mme_srv, nullptr);

    NetSetup s(&loop.wheel, log.ctx,
               "[{mme_addr: \"127.0.0.1:" + std::to_string(mme_port) + "\"}]");
    EnbNetwork net;
    enb_network_init(&net, &s.cfg, &s.host);
    CnNode *node = first_cn(&net);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, CN_TYPE_MME);
    EXPECT_EQ(node->sctp.state, SCTP_STATE_OFF);
    EXPECT_EQ(node->sctp.out_streams, 8);
    EXPECT_STREQ(node->sctp.link_name, "S1");
    EXPECT_EQ(lte_sockaddr_get_port(&node->sctp.local_addr), 0);

    StackCpuWait cpu{{getpid()}};
    auto both = [&](const std::function<bool()> &done, int timeout = 5000) {
        auto step = [&] {
            loop.step();
            int stop = 0;
            enb_network_poll(&net, &stop);
        };
        return cpu.step_until(done, step, 5, timeout);
    };

    enb_network_start(&net);
    EXPECT_EQ(node->sctp.state, SCTP_STATE_CONNECTING);
    // Sent while connecting: dropped with a line, never sent later.
    S1ap_S1AP_PDU early = s1ap_pdu(17);
    enb_send_s1ap_pdu(node, &early, 0);
    EXPECT_TRUE(list_empty(&net.sctp_tx_packet_list));
    ASSERT_TRUE(both(
            [&] { return node->sctp.state == SCTP_STATE_CONNECTED && node->out_streams == 8; }));
    EXPECT_NE(log.content().find("Failed to send message to 127.0.0.1:" + std::to_string(mme_port) +
                                 " (peer disconnected)"),
              std::string::npos);

    // Two PDUs queued in one round reach the peer in order, on their streams.
    S1ap_S1AP_PDU a = s1ap_pdu(17), b = s1ap_pdu(9);
    enb_send_s1ap_pdu(node, &a, 0);
    enb_send_s1ap_pdu(node, &b, enb_next_sctp_stream(&node->out_streams, &node->next_stream));
    ASSERT_TRUE(both([&] { return mme.owner.messages.size() == 2; }));
    EXPECT_EQ(s1ap_procedure(mme.owner.messages[0]), 17);
    EXPECT_EQ(mme.owner.streams[0], 0);
    EXPECT_EQ(s1ap_procedure(mme.owner.messages[1]), 9);
    EXPECT_EQ(mme.owner.streams[1], 1);

    // With the S1AP layer below debug the drop is silent.
    lte_log_set_level(log.ctx, LOG_LAYER_S1AP, LOG_LEVEL_INFO);
    // The MME leaves. The periodic check waits meanwhile: once the
    // association is gone its status read fails, and it closes and connects
    // again at once, leaving no disconnected state to send in.
    sctp_set_retry_delay(&node->sctp, 600000, 1);
    sctp_end(mme.eps[0], 0);
    ASSERT_TRUE(both([&] { return node->sctp.state == SCTP_STATE_DISCONNECTED; }));
    const size_t before = log.content().size();
    enb_send_s1ap_pdu(node, &a, 0);
    EXPECT_EQ(log.content().size(), before);
    // The association reconnects after cn_timer.
    sctp_set_retry_delay(&node->sctp, s.cfg.cn_timer, 1);
    ASSERT_TRUE(
            both([&] { return node->sctp.state == SCTP_STATE_CONNECTED && mme.eps.size() == 2; }));
    EXPECT_EQ(mme.owner.messages.size(), 2u);

    enb_network_end(&net);
    ASSERT_TRUE(loop.run_until([&] { return mme.owner.count(SCTP_EVENT_ENDED) == 2; }));
    sctp_server_free(mme_srv);
}

TEST_F(Network, ConfigurationEntriesAndBackups)
{
    const struct sockaddr_storage gtp = loopback(GTP_U_PORT);
    {
        Json j("{mme_addr: \"127.0.0.1\", backup_mme_addr: \"127.0.0.1:36412\"}");
        CnConfig c;
        EXPECT_EQ(cn_config_parse_s1(&c, j.v, &gtp), -1);
        EXPECT_NE(std::string(json_get_error(j.v))
                          .find("mme_addr and backup_mme_addr cannot be the same"),
                  std::string::npos);
    }
    {
        Json j("{amf_addr: \"127.0.0.2\", backup_amf_addr: \"127.0.0.2:38413\", "
               "\"5qi_dscp_mapping\": [{\"5qi\": 9, dscp: 10}], priority: 1}");
        CnConfig c;
        ASSERT_EQ(cn_config_parse_ng(&c, j.v, &gtp), 0);
        EXPECT_EQ(lte_sockaddr_get_port(&c.addr), 38412);
        EXPECT_EQ(lte_sockaddr_get_port(&c.backup_addr), 38413);
        EXPECT_EQ(lte_sockaddr_get_port(&c.gtp_ext_addr), GTP_U_PORT);
        EXPECT_EQ(lte_sockaddr_get_port(&c.bind_addr), 0);
        ASSERT_EQ(c.dscp_count, 1);
        EXPECT_EQ(c.dscp_map[0].qos_id, 9);
        EXPECT_EQ(c.dscp_map[0].dscp, 10);
        EXPECT_EQ(c.priority, 1);
        EXPECT_EQ(c.emergency_arp_priority, 1);
        cn_config_free(&c);
    }
    {
        Json j("{mme_addr: \"127.0.0.1\", qci_dscp_mapping: [{qci: 255, dscp: 1}]}");
        CnConfig c;
        EXPECT_EQ(cn_config_parse_s1(&c, j.v, &gtp), -1);
    }

    // Backups: a configured backup is linked; an unknown one and a backup
    // that is itself backed up are warnings only.
    Loop loop;
    NetSetup s(&loop.wheel, nullptr,
               "[{mme_addr: \"127.0.0.1:1001\", backup_mme_addr: \"127.0.0.1:1002\"},"
               " {mme_addr: \"127.0.0.1:1002\", backup_mme_addr: \"127.0.0.1:1001\"},"
               " {mme_addr: \"127.0.0.1:1003\", backup_mme_addr: \"127.0.0.1:1009\"}]");
    testing::internal::CaptureStderr();
    EnbNetwork net;
    enb_network_init(&net, &s.cfg, &s.host);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: 127.0.0.1:1002 is already defined as a core network backup\n"),
              std::string::npos)
            << err;
    EXPECT_NE(err.find("Warning: no 127.0.0.1:1009 core network configured\n"), std::string::npos);
    CnNode *n1 = first_cn(&net);
    CnNode *n2 = list_entry(n1->link.next, CnNode, link);
    CnNode *n3 = list_entry(n2->link.next, CnNode, link);
    EXPECT_EQ(n1->backup, n2);
    EXPECT_TRUE(n2->is_backup);
    EXPECT_EQ(n2->backup, nullptr);
    EXPECT_EQ(n3->backup, nullptr);
    // Without mbmsgw_addr the M2 association never connects, silently.
    enb_network_start(&net);
    EXPECT_EQ(net.m2->sctp.state, SCTP_STATE_DISCONNECTED);
    EXPECT_FALSE(lte_timer_is_active(&net.m2->sctp.retry_timer));
    enb_network_end(&net);
}

// Names of the threads in the runtime's registry.
std::vector<std::string>
thread_names()
{
    std::vector<std::string> names;
    dsu_thread_foreach(
            [](DsuThread *, DsuThreadAttr *attr, void *o) {
                static_cast<std::vector<std::string> *>(o)->push_back(attr->name);
                return 0;
            },
            &names);
    return names;
}

// "SCTP_TX" runs while the context lives; a send it cannot make is reported
// on standard error and on the layer of the message's PPID, then dropped.
TEST_F(Network, TransmitThreadReportsFailedSends)
{
    Loop loop;
    TestLog log;
    NetSetup s(&loop.wheel, log.ctx);
    EnbNetwork net;
    enb_network_init(&net, &s.cfg, &s.host);
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "SCTP_TX"), names.end());
    const struct {
        int ppid;
        const char *layer;
    } cases[] = {{SCTP_PPID_S1AP, "[S1AP]"},
                 {SCTP_PPID_X2AP, "[X2AP]"},
                 {SCTP_PPID_M2AP, "[M2AP]"},
                 {SCTP_PPID_NGAP, "[NGAP]"},
                 {SCTP_PPID_XNAP, "[XnAP]"}};
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        SctpTxPacket *p = tvk_new<SctpTxPacket>();
        p->fd = NETSTACK_FD_BASE + 4000; // no such socket
        p->len = 1;
        p->data = static_cast<uint8_t *>(asn1_malloc(1));
        p->data[0] = 0;
        p->ppid = c.ppid;
        list_add_tail(&p->link, &net.sctp_tx_packet_list);
    }
    enb_network_flush(&net);
    std::string text;
    const bool all = TestLog::wait([&] {
        text = log.content();
        size_t n = 0, at = 0;
        while ((at = text.find("Failed to send message to ? (Bad file descriptor)", at)) !=
               std::string::npos) {
            n++;
            at++;
        }
        return n == 5;
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(all) << text;
    for (const auto &c : cases)
        EXPECT_NE(text.find(c.layer), std::string::npos) << c.layer << "\n" << text;
    EXPECT_NE(err.find("sctp_sendmsg ?: Bad file descriptor"), std::string::npos) << err;
    enb_network_end(&net);
    names = thread_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "SCTP_TX"), names.end());
}

TEST_F(Network, OneAmfAddressCarriesTwoAssociations)
{
    Loop loop;
    NetSetup s(&loop.wheel, nullptr, "[]", "[{amf_addr: \"127.0.0.1:2001\"}]");
    s.host.has_lte = 1;
    s.host.has_nr = 1;
    s.host.has_lte_5gc = 1;
    s.cfg.xnap_bind_addr = loopback(next_port++);
    EnbNetwork net;
    enb_network_init(&net, &s.cfg, &s.host);
    CnNode *a = first_cn(&net);
    ASSERT_NE(a, nullptr);
    CnNode *b = list_entry(a->link.next, CnNode, link);
    ASSERT_NE(&b->link, &net.cn_list);
    EXPECT_EQ(a->type, CN_TYPE_AMF);
    EXPECT_EQ(b->type, CN_TYPE_AMF_NG_ENB);
    EXPECT_EQ(lte_sockaddr_cmp(&a->sctp.remote_addr, &b->sctp.remote_addr, 1), 0);
    EXPECT_STREQ(a->sctp.link_name, "NG");
    EXPECT_NE(net.xn_server, nullptr);
    EXPECT_EQ(cn_node_find(&net, CN_TYPE_AMF_NG_ENB, &a->sctp.remote_addr), b);
    enb_network_end(&net);
}

TEST(NetworkExit, DuplicateMmeAndFailingServersEndStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TimerWheel wheel;
    lte_timer_wheel_init(&wheel, 64, 0);
    {
        NetSetup s(&wheel, nullptr, "[{mme_addr: \"127.0.0.1\"}, {mme_addr: \"127.0.0.1:36412\"}]");
        s.cfg.use_usrsctp = 0;
        EXPECT_EXIT(
                {
                    EnbNetwork net;
                    enb_network_init(&net, &s.cfg, &s.host);
                },
                testing::ExitedWithCode(1), "127.0.0.1:36412 S1 connection already exists");
    }
    {
        // The system's SCTP, absent here, fails at its socket call.
        NetSetup s(&wheel, nullptr, "[{mme_addr: \"127.0.0.1\"}]");
        s.cfg.use_usrsctp = 0;
        EXPECT_EXIT(
                {
                    EnbNetwork net;
                    enb_network_init(&net, &s.cfg, &s.host);
                },
                testing::ExitedWithCode(1), "Could not open X2AP server");
    }
    lte_timer_wheel_end(&wheel);
}

// A dry run checks the configuration, not the host: without the system's
// SCTP the servers exist without a socket and nothing connects.
TEST(NetworkDryRun, ServersWithoutSystemSctp)
{
    TimerWheel wheel;
    lte_timer_wheel_init(&wheel, 64, 0);
    {
        NetSetup s(&wheel, nullptr, "[{mme_addr: \"127.0.0.1\"}]");
        s.cfg.use_usrsctp = 0;
        s.host.dry_run = 1;
        EnbNetwork net;
        enb_network_init(&net, &s.cfg, &s.host);
        EXPECT_NE(net.x2_server, nullptr);
        CnNode *n = first_cn(&net);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->sctp.state, SCTP_STATE_OFF);
        enb_network_end(&net);
    }
    sctp_set_dry_run(0);
    lte_timer_wheel_end(&wheel);
}

TEST(NetworkStreams, UeStreamsRotateAboveZero)
{
    uint16_t out = 5, next = 1;
    std::vector<int> got;
    for (int i = 0; i < 7; i++)
        got.push_back(enb_next_sctp_stream(&out, &next));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 1, 2, 3}));
    out = 2;
    next = 1;
    EXPECT_EQ(enb_next_sctp_stream(&out, &next), 1);
    EXPECT_EQ(enb_next_sctp_stream(&out, &next), 1);
}

TEST(NetworkStreams, CommUpBelowTwoStreamsIsRefused)
{
    std::vector<std::string> lines;
    auto log = [](void *o, int level, const char *f, va_list ap) {
        char b[256];
        vsnprintf(b, sizeof(b), f, ap);
        static_cast<std::vector<std::string> *>(o)->push_back(std::to_string(level) + " " + b);
    };
    for (int streams : {1, 2, 8}) {
        NetstackSctpNotification n = {};
        n.type = NETSTACK_SN_ASSOC_CHANGE;
        n.state = NETSTACK_SAC_COMM_UP;
        n.out_streams = (uint16_t)streams;
        SctpEvent ev = {};
        ev.kind = SCTP_EVENT_NOTIF;
        ev.u.notif.notif = &n;
        uint16_t out = 0;
        lines.clear();
        const int r = sctp_comm_up_check(&ev, &out, log, &lines);
        EXPECT_EQ(out, streams);
        EXPECT_EQ(r, streams < 2 ? -1 : 0);
        EXPECT_EQ(ev.u.notif.result, r);
        if (streams < 2) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "1 SCTP_COMM_UP error (sac_outbound_streams=1)\n");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// X2: configured peers are connected at start; a neighbour given up closes
// behind its queued messages; accepted associations are capped and filtered.
TEST_F(Network, NeighboursQueuedCloseCapAndAllowList)
{
    Loop loop;
    TestLog log;
    const int peer_port = next_port++;
    ServerSide peer;
    const auto paddr = loopback(peer_port);
    SctpServer *peer_srv =
            sctp_server_listen(loop.set, &paddr, 8, Owner::log_cb, ServerSide::accept, &peer);
    ASSERT_NE(peer_srv, nullptr);

    NetSetup s(&loop.wheel, log.ctx);
    s.cfg.x2_peers = tvk_new_array<struct sockaddr_storage>(1);
    s.cfg.x2_peers[0] = paddr;
    s.cfg.x2_peer_count = 1;
    s.cfg.sctp_max_accepted = 1;
    EnbNetwork net;
    enb_network_init(&net, &s.cfg, &s.host);
    auto both = [&](const std::function<bool()> &done) {
        const int64_t end = now_ms() + 5000;
        for (;;) {
            loop.step();
            int stop = 0;
            enb_network_poll(&net, &stop);
            if (done())
                return true;
            if (now_ms() >= end)
                return false;
            stack()->poll(stack(), nullptr, 0, 5);
        }
    };
    enb_network_start(&net);
    EXPECT_EQ(net.x2_peers, nullptr);
    ASSERT_FALSE(list_empty(&net.x_list));
    XNode *x = list_first_entry(&net.x_list, XNode, link);
    EXPECT_EQ(x->type, X_TYPE_X2AP);
    EXPECT_STREQ(x->sctp.link_name, "X2AP");
    ASSERT_TRUE(both([&] { return x->sctp.state == SCTP_STATE_CONNECTED && x->out_streams == 8; }));

    // Three messages, then the record gives its socket up: all three arrive,
    // then the association ends.
    X2ap_X2AP_PDU m = x2ap_pdu(6);
    for (int i = 0; i < 3; i++)
        enb_send_x2ap_pdu(x, &m, (uint16_t)i);
    const int old_fd = sctp_get_fd(&x->sctp);
    sctp_close(&x->sctp, 0, 1);
    // A new association meanwhile gets another descriptor: the old one is
    // still open until "SCTP_TX" has sent what was queued for it.
    EXPECT_EQ(sctp_connect(&x->sctp, nullptr), 0);
    EXPECT_NE(sctp_get_fd(&x->sctp), old_fd);
    ASSERT_TRUE(both([&] { return peer.owner.messages.size() == 3 && peer.eps.size() == 2; }));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(peer.owner.streams[i], i);
    ASSERT_TRUE(both([&] { return peer.owner.count(SCTP_EVENT_ENDED) == 1; }));
    EXPECT_EQ(peer.eps[0]->mode, SCTP_MODE_ENDED); // the first association is the one that ended

    // Accepted: the first association is taken, the second refused by the cap.
    Owner c1, c2;
    SctpEndpoint e1 = {}, e2 = {};
    const auto any = loopback(0);
    const auto x2 = loopback(s.x2_port);
    sctp_client_init(&e1, loop.set, 0, 2, &x2, &any, &loop.wheel, 0, nullptr, nullptr,
                     Owner::log_cb, Owner::event_cb, &c1);
    sctp_client_init(&e2, loop.set, 0, 2, &x2, &any, &loop.wheel, 0, nullptr, nullptr,
                     Owner::log_cb, Owner::event_cb, &c2);
    e1.out_streams = e2.out_streams = 4;
    ASSERT_EQ(sctp_connect(&e1, nullptr), 0);
    ASSERT_TRUE(both([&] { return e1.state == SCTP_STATE_CONNECTED; }));
    ASSERT_EQ(sctp_connect(&e2, nullptr), 0);
    ASSERT_TRUE(both([&] { return c2.count(SCTP_EVENT_CLOSED) >= 1; }));
    EXPECT_NE(log.content().find("refused: 1 associations already accepted"), std::string::npos);
    int accepted = 0;
    XNode *it;
    list_for_each_entry(it, &net.x_list, link) accepted += it->sctp.mode == SCTP_MODE_SERVER;
    EXPECT_EQ(accepted, 1);
    sctp_end(&e1, 0);
    sctp_end(&e2, 0);
    ASSERT_TRUE(both([&] {
        int n = 0;
        XNode *y;
        list_for_each_entry(y, &net.x_list, link) n += y->sctp.mode == SCTP_MODE_SERVER;
        return n == 0;
    }));
    // An allow-list without this address refuses it.
    net.x2_allowed = tvk_new_array<struct sockaddr_storage>(1);
    lte_parse_host_port(&net.x2_allowed[0], "127.0.0.2", 0);
    net.x2_allowed_count = 1;
    Owner c3;
    SctpEndpoint e3 = {};
    sctp_client_init(&e3, loop.set, 0, 2, &x2, &any, &loop.wheel, 0, nullptr, nullptr,
                     Owner::log_cb, Owner::event_cb, &c3);
    ASSERT_EQ(sctp_connect(&e3, nullptr), 0);
    ASSERT_TRUE(both([&] { return c3.count(SCTP_EVENT_CLOSED) >= 1; }));
    EXPECT_NE(log.content().find("refused: not an allowed peer"), std::string::npos);
    sctp_end(&e3, 0);

    enb_network_end(&net);
    sctp_server_free(peer_srv);
}

} // namespace
