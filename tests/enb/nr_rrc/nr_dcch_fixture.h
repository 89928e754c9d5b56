// The in-process standalone NR cell of the NR DCCH tests, whose base
// station talks over the user-space SCTP stack to an AMF played by the test
// (a gNB association): UEs are brought through msg3 and RRCSetup by the
// setup path, and their UL-DCCH PDUs are handed to the SRB1 up-call the
// setup installed, as PDCP SDUs.
#pragma once

#include "../../network/sctp_env.h"
#include "../ngap/ng_test_amf.h"
#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/cevent.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_rrc_ccch.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "network/network.h"
#include "network/ngap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace nr_dcch_test
{

using ng_test::AmfPdu;
using ng_test::Bytes;
using ng_test::NgPdu;

// A standalone TDD cell (PCI 500) of PLMN 001 01, tracking area 0x000001.
inline std::string
sa_cell()
{
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_test::nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}";
}

inline std::string
bits(uint64_t v, int n)
{
    std::string s = "'";
    for (int i = n - 1; i >= 0; i--)
        s += (v >> i) & 1 ? '1' : '0';
    return s + "'B";
}

inline std::string
hexs(const Bytes &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02X", x);
        s += b;
    }
    return s;
}

inline Bytes
uper(const ASN1Type *type, const std::string &text)
{
    void *v = nullptr;
    ASN1Error err = {};
    EXPECT_GE(asn1_gser_decode(&v, type, text.c_str(), text.size(), &err), 0)
            << text << ": " << err.message;
    if (!v)
        return {};
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, type, v);
    asn1_free_value(type, v);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

// A registration request of 20 bytes (plain NAS, readable by tshark).
inline const Bytes kNas = {0x7E, 0x00, 0x41, 0x79, 0x00, 0x0D, 0x01, 0x00, 0xF1, 0x10,
                           0x00, 0x00, 0x00, 0x00, 0x21, 0x43, 0x65, 0x87, 0x2E, 0x02};

inline Bytes
setup_complete(int plmn, const std::string &tmsi_value, const Bytes &nas = kNas)
{
    return uper(asn1_type_nr_rrc_UL_DCCH_Message,
                "{ message c1: rrcSetupComplete: { rrc-TransactionIdentifier 0, "
                "criticalExtensions rrcSetupComplete: { selectedPLMN-Identity " +
                        std::to_string(plmn) + ", dedicatedNAS-Message '" + hexs(nas) + "'H" +
                        (tmsi_value.empty() ? "" : ", ng-5G-S-TMSI-Value " + tmsi_value) +
                        " } } }");
}

// The log of a test, in memory.
struct MemLog {
    MemLog()
    {
        log = lte_log_new(0);
        f = open_memstream(&buf, &size);
        log->file = f;
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    }
    ~MemLog()
    {
        log->file = nullptr;
        fclose(f);
        free(buf);
        lte_log_free(log);
    }
    MemLog(const MemLog &) = delete;
    MemLog &operator=(const MemLog &) = delete;
    bool has(const std::string &s)
    {
        fflush(f);
        return std::string(buf, size).substr(mark).find(s) != std::string::npos;
    }
    void clear()
    {
        fflush(f);
        mark = size;
    }
    LogCtx *log = nullptr;
    FILE *f = nullptr;
    char *buf = nullptr;
    size_t size = 0;
    size_t mark = 0;
};

class NrRrcDcch : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        if (sctp_test::stack_port() <= 0 || !sctp_test::stack())
            GTEST_SKIP() << "the user-space SCTP stack could not start";
        build(cells_config());
        ASSERT_NE(enb, nullptr);
        cell = nr_cell(0);
        saved_cell_log = cell->cell_common.log;
        cell->cell_common.log = mlog.log;
        loop = std::make_unique<sctp_test::Loop>();
        amf_side = std::make_unique<sctp_test::ServerSide>();
        const int amf_port = ng_test::g_next_port++;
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
        net_cfg.x2ap_bind_addr = sctp_test::loopback(ng_test::g_next_port++);
        net_cfg.sctp_max_accepted = ENB_SCTP_MAX_ACCEPTED_DEFAULT;
        net_cfg.use_usrsctp = 1;
        net_cfg.usrsctp_udp_port = net_cfg.usrsctp_remote_udp_port = sctp_test::stack_port();
        net_host.wheel = &loop->wheel;
        net_host.log = enb->log;
        net_host.has_nr = 1;
        net_host.counters = &enb_counters;
        net_host.rnd_seed = 77;
        real_net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        enb_network_init(real_net, &net_cfg, &net_host);
        net_up = true;
        ta.tac = 1;
        memcpy(ta.plmns[0], ng_test::kPlmn, 3);
        ta.plmn_count = 1;
        ta.snssai.count = 1;
        ta.snssai.item[0].sst = 1;
        nr_ng.cell_id = cell->nr_cell_identity;
        nr_ng.tas = &ta;
        nr_ng.ta_count = 1;
        nr_ng.rat = -1;
        memcpy(ng.gnb_plmn, ng_test::kPlmn, 3);
        ng.gnb_id = 0xabcde;
        ng.gnb_id_bits = 28;
        ng.gnb_name = "gnb-test";
        ng.nr_cells = &nr_ng;
        ng.nr_cell_count = 1;
        ng.default_paging_drx = ng.nb_default_paging_drx = ng.nr_default_paging_drx = -1;
        enb_ngap_install(real_net, &ng);
        enb_ngap_ue_install(&ng, enb);
        saved_net = enb->net;
        enb->net = real_net;
        enb_network_start(real_net);
        ASSERT_TRUE(run([&] { return amf_side->owner.messages.size() >= 1; }))
                << "no NG Setup Request";
        seen = 1;
        const Bytes rsp = ng_test::NgTestAmf::setup_response().encode();
        const int fd = sctp_get_fd(amf_side->eps.back());
        ASSERT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), 0, rsp.data(), (int)rsp.size(), 5),
                  0);
        ASSERT_TRUE(run([&] { return node()->setup_done != 0; }));
    }
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        ues.clear();
        if (loop) {
            enb_rrc_set_ng_initial_ue_message_fn(nullptr);
            if (enb)
                enb->ue_cap_send = nullptr;
            if (net_up) {
                enb_network_end(real_net);
                loop->run_until(
                        [&] {
                            return amf_side->owner.count(SCTP_EVENT_ENDED) >=
                                   (int)amf_side->eps.size();
                        },
                        2000);
                free(real_net);
            }
            if (enb)
                enb->net = saved_net;
            if (srv)
                sctp_server_free(srv);
            enb_network_config_free(&net_cfg);
            cevent_free(&enb_counters);
        }
        if (cell)
            cell->cell_common.log = saved_cell_log;
        NrCellEnb::TearDown();
        amf_side.reset();
        loop.reset();
    }
    // The NR cells of the base station (the first one is `cell`).
    virtual std::string cells_config() const
    {
        return sa_cell();
    }
    CnNode *node()
    {
        return list_first_entry(&real_net->cn_list, CnNode, link);
    }
    bool run(const std::function<bool()> &done, int timeout = 5000)
    {
        auto step = [this] {
            loop->step();
            int stop = 0;
            enb_network_poll(real_net, &stop);
        };
        return cpu.step_until(done, step, 2, timeout);
    }
    sctp_test::StackCpuWait cpu{{getpid()}};
    // The next PDU the AMF received.
    NgPdu next()
    {
        if (!run([&] { return amf_side->owner.messages.size() > seen; }))
            return NgPdu();
        const std::string &m = amf_side->owner.messages[seen++];
        return NgPdu(Bytes(m.begin(), m.end()));
    }

    // A UE answered with RRCSetup after @p identity in its setup request.
    NrUeCtx *setup_ue(const std::string &identity)
    {
        NrUeCtx *u = nr_ue_alloc1(cell, -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        ues.push_back(u);
        u->c.log = mlog.log;
        enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
        const Bytes req =
                uper(asn1_type_nr_rrc_UL_CCCH_Message,
                     "{ message c1: rrcSetupRequest: { rrcSetupRequest { ue-Identity " + identity +
                             ", establishmentCause mo-Signalling, spare '0'B } } }");
        enb_recv_ccch_nr(u, req.data(), (int)req.size());
        EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
        return u;
    }
    // @p pdu as SRB1's PDCP delivers it, to the bearer's own up-call.
    void ul(NrUeCtx *u, const Bytes &pdu)
    {
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(rb->deliver, &enb_recv_dcch_nr);
        ASSERT_EQ(rb->deliver_opaque, u);
        rb->deliver(rb->deliver_opaque, pdcp_packet_new(pdu.data(), (int)pdu.size()));
    }
    uint32_t count(int ev)
    {
        return cevent_get(&cell->cell_common.counters, ev);
    }

    MemLog mlog;
    LogCtx *saved_cell_log = nullptr;
    NrCell *cell = nullptr;
    std::vector<NrUeCtx *> ues;
    std::unique_ptr<sctp_test::Loop> loop;
    std::unique_ptr<sctp_test::ServerSide> amf_side;
    SctpServer *srv = nullptr;
    EnbNetworkConfig net_cfg = {};
    EnbNetworkHost net_host = {};
    EnbNetwork *real_net = nullptr;
    EnbNetwork *saved_net = nullptr;
    bool net_up = false;
    CEventCounters enb_counters = {};
    NgTaEntry ta = {};
    NgapNrCell nr_ng = {};
    NgapHost ng = {};
    size_t seen = 0;
};

} // namespace nr_dcch_test
