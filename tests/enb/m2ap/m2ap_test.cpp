// M2AP of the base station against a test MCE played by the test: the MCE's
// PDUs are built here and handed to the association's event callback, the
// base station's answers are taken from the queue of the SCTP transmit
// thread and decoded. One LTE cell with MBMS service areas 1 and 2. The
// multicast part runs in a network namespace of its own (a veth pair with a
// multicast route), skipped where the system does not allow one. With
// NORVEX_M2AP_SENT set, every PDU of both sides is appended to that file in
// hex for the Erlang and tshark cross-check (m2ap_erlang.py).
#include "../lte_cell/lte_cell_fixture.h"
#include "m2_test_mce.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/log.h"
#include "common/pollset.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/m2ap/enb_m2ap.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using namespace m2_test;

// Drives M2AP without a peer. SetUp wires a base station context, its network part and the M2 part
// by hand and marks the association connected. deliver() and event() then call the association's
// callback directly, and sent() empties the list in which the answers were queued. Tests alternate
// between the two and look at the results in m2, in cell->mbms, in the counters and in the log
// file. One message is handled completely before the next is given, so an answer belongs to the
// message just delivered.
class M2ap : public enb_test::LteCellTest
{
  protected:
    void SetUp() override
    {
        // The tests rely on these values: synchronisation area 7, service areas 1 and 2 and the
        // name come back in the M2 Setup Request.
        ASSERT_NE(make(enb_test::si_keys() +
                       ", mbms: { synchronization_area_id: 7, service_area_id_list: [1, 2],"
                       " sib13_periodicity: 32, msp_fifo_size: 4, notification_config: {"
                       " notification_repetition_coeff: 2, notification_offset: 0,"
                       " notification_sf_index: 1 } }",
                       "enb_name: 'm2 test', mme_list: [{ mme_addr: '127.0.1.100' }],"),
                  nullptr);
        ASSERT_NE(cell->mbms, nullptr);
        ASSERT_EQ(memcmp(cfg->plmn, kPlmn, 3), 0);
        // The process id in the name keeps test processes that run at the same time from reading
        // each other's log.
        log_path = "/tmp/norvex_m2ap_test_" + std::to_string(getpid()) + ".log";
        log = lte_log_new(0);
        lte_log_open_file(log, log_path.c_str());
        lte_log_use_layer(log, LOG_LAYER_M2AP);
        lte_log_set_level(log, LOG_LAYER_M2AP, LOG_LEVEL_DEBUG);
        lte_timer_wheel_init(&wheel, 1024, 0);
        cevent_init(&enb_counters, CEVENT_TYPE_ENB);

        enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
        enb->lte_cells = &cell;
        enb->lte_cell_count = 1;
        memcpy(enb->plmn, cfg->plmn, 3);
        enb->enb_type = cfg->enb_type;
        enb->enb_id = cfg->enb_id;
        enb->enb_name = cfg->enb_name;
        net = tvk_new<EnbNetwork>();
        net->pollset = lte_pollset_new(nullptr);
        init_list_head(&net->sctp_tx_packet_list);
        net->host.log = log;
        net->host.wheel = &wheel;
        net->host.counters = &enb_counters;
        m2 = tvk_new<EnbM2>();
        m2->net = net;
        m2->mbms_gtp_u_port = 2152;
        init_list_head(&m2->areas);
        init_list_head(&m2->sessions);
        init_list_head(&m2->gtp_contexts);
        cevent_init(&m2->counters, CEVENT_TYPE_MBMSGW);
        // Chains the M2 counters to those of the base station, so an M2 event is counted in both;
        // the set-up request test checks the two.
        m2->counters.next = &enb_counters;
        struct sockaddr_storage remote = {}, local = {};
        auto *r = reinterpret_cast<struct sockaddr_in *>(&remote);
        r->sin_family = AF_INET;
        r->sin_port = htons(M2AP_PORT);
        inet_pton(AF_INET, "127.0.0.1", &r->sin_addr);
        local.ss_family = AF_INET;
        sctp_client_init(&m2->sctp, net->pollset, 65536, 2, &remote, &local, &wheel, 0, "M2",
                         nullptr, log_cb, event_cb, m2);
        net->m2 = m2;
        enb->net = net;
        // This call gets nothing but enb, so the cell list, the network part and the M2 part must
        // hang from it by now.
        enb_m2ap_install(enb);
        // Connected as far as the senders are concerned.
        m2->sctp.state = SCTP_STATE_CONNECTED;
    }
    void TearDown() override
    {
        // A null enb means that an assertion stopped SetUp before the contexts were made; just the
        // cell has to be taken down then.
        if (!enb) {
            LteCellTest::TearDown();
            return;
        }
        // The order matters: M2AP ends while its association, log and timer wheel still exist, and
        // sent() then records and frees what is left in the queue before net, which holds the
        // list, is freed. The M2 counters go before the base station's, to which they are chained,
        // and the cell goes last.
        enb_m2ap_end(enb);
        sent();
        m2->sctp.state = SCTP_STATE_OFF;
        sctp_end(&m2->sctp, 0);
        cevent_free(&m2->counters);
        tvk_free(m2);
        lte_pollset_free(net->pollset);
        tvk_free(net);
        tvk_free(enb);
        cevent_free(&enb_counters);
        lte_timer_wheel_end(&wheel);
        lte_log_free(log);
        unlink(log_path.c_str());
        LteCellTest::TearDown();
    }
    // Drops what the association reports through its own callback; logged() sees what was written
    // to the log file.
    static void log_cb(void *, int, const char *, va_list) {}
    static void event_cb(void *opaque, SctpEvent *ev)
    {
        m2_assoc_event_cb(static_cast<EnbM2 *>(opaque), ev);
    }
    /// The PDUs queued for "SCTP_TX" since the last call.
    std::vector<Bytes> sent()
    {
        // Unlinks each packet, copies its octets out and frees both the data and the packet, as
        // the transmit side would otherwise have to. Along the way each PDU is recorded and
        // checked for M2AP's payload protocol identifier and stream 0.
        std::vector<Bytes> out;
        while (!list_empty(&net->sctp_tx_packet_list)) {
            SctpTxPacket *p = list_first_entry(&net->sctp_tx_packet_list, SctpTxPacket, link);
            list_del(&p->link);
            // An entry without data is no PDU: it is left out of the result but still unlinked and
            // freed.
            if (p->data) {
                out.emplace_back(p->data, p->data + p->len);
                record(out.back());
                EXPECT_EQ(p->ppid, SCTP_PPID_M2AP);
                EXPECT_EQ(p->stream, 0);
            }
            asn1_free(p->data);
            tvk_free(p);
        }
        return out;
    }
    // The event merely points into the caller's octets, which may be a temporary, so they are
    // valid for the duration of this call.
    void deliver(const Bytes &b)
    {
        SctpEvent ev = {};
        ev.kind = SCTP_EVENT_DATA;
        ev.u.data.data = b.data();
        ev.u.data.len = (int32_t)b.size();
        m2_assoc_event_cb(m2, &ev);
    }
    // For the events without data, such as the association coming up or closing.
    void event(int kind)
    {
        SctpEvent ev = {};
        ev.kind = kind;
        m2_assoc_event_cb(m2, &ev);
    }
    /// Delivers @p b and returns the single answer (empty without one).
    Bytes answer(const Bytes &b)
    {
        deliver(b);
        // Takes everything in the queue, including what was there before the delivery. A test
        // therefore calls sent() after bringing the association up, or the set-up request would be
        // taken for the answer.
        auto v = sent();
        EXPECT_LE(v.size(), 1u);
        return v.empty() ? Bytes() : v[0];
    }
    std::string log_text()
    {
        // Lines still held by the logger are written out first; otherwise the file could lack the
        // very message a test looks for.
        lte_log_flush(log);
        return norvex_test::read_file(log_path);
    }
    // Searches the log of the whole test so far, so a text that an earlier step has already logged
    // is found as well.
    bool logged(const std::string &s) { return log_text().find(s) != std::string::npos; }
    uint32_t counter(int ev) { return cevent_get(&m2->counters, ev); }
    // Brings the base station to the state most tests start from: the request it sends on
    // connecting is discarded and the answer puts the cell, not reserved, in area 1. The areas are
    // still pending afterwards; it takes a Scheduling Information to make them current.
    void set_up()
    {
        event(SCTP_EVENT_CONNECTED);
        sent();
        deliver(setup_response({{{cell->cell_common.cell_identity, false}}}));
        ASSERT_EQ(m2->setup_done, 1);
    }
    int context_count()
    {
        int n = 0;
        for (ListHead *p = m2->gtp_contexts.next; p != &m2->gtp_contexts; p = p->next)
            n++;
        return n;
    }
    // Searches areas, PMCHs and sessions in order for the 24-bit service identity and returns the
    // first match or null. The tests look a session up again after a new Scheduling Information,
    // because the layout it lived in may have been replaced.
    PmchSession *pmch_session(uint32_t service)
    {
        MbmsCellConfig *mb = cell->mbms;
        for (int k = 0; k < mb->n_areas; k++)
            for (int p = 0; p < mb->areas[k].n_pmch; p++)
                for (int i = 0; i < mb->areas[k].pmch[p].n_sessions; i++) {
                    PmchSession *s = &mb->areas[k].pmch[p].sessions[i];
                    if (((uint32_t)s->service_id[0] << 16 | s->service_id[1] << 8 |
                         s->service_id[2]) == service)
                        return s;
                }
        return nullptr;
    }
    // Adds up the packets of all period queues. A null session or one without queues counts as 0,
    // so a test that must tell an empty session from a missing one checks the pointer separately.
    static int queued(const PmchSession *s)
    {
        int n = 0;
        for (int q = 0; s && s->queues && q < s->n_queues; q++)
            for (ListHead *e = s->queues[q].next; e != &s->queues[q]; e = e->next)
                n++;
        return n;
    }

    std::string log_path;
    LogCtx *log = nullptr;
    TimerWheel wheel{};
    CEventCounters enb_counters{};
    // Null until SetUp has passed its first assertions, which is how TearDown knows what there is
    // to release.
    EnbCtx *enb = nullptr;
    EnbNetwork *net = nullptr;
    EnbM2 *m2 = nullptr;
};

TEST_F(M2ap, SetupRequestCarriesTheCellsWithServiceAreas)
{
    // The association coming up is enough to make the base station send its request; no message
    // from the MCE is needed.
    event(SCTP_EVENT_CONNECTED);
    auto v = sent();
    ASSERT_EQ(v.size(), 1u);
    Pdu p(v[0]);
    ASSERT_EQ(p.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(p.code(), M2AP_PROC_M2_SETUP);
    const auto *g = static_cast<const M2ap_GlobalENB_ID *>(
            m2ap_find_ie(p.ies(), M2AP_IE_GLOBAL_ENB_ID, asn1_type_m2ap_GlobalENB_ID));
    ASSERT_NE(g, nullptr);
    // enb_id 0x1A2D0: a macro eNB identity of 20 bits.
    EXPECT_EQ(g->eNB_ID.choice, 0u);
    EXPECT_EQ(asn1_bit_string_to_int(&g->eNB_ID.u.macro_eNB_ID), 0x1A2D0u);
    const auto *name = static_cast<const ASN1OctetString *>(
            m2ap_find_ie(p.ies(), M2AP_IE_ENB_NAME, asn1_type_m2ap_ENBname));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string((const char *)name->buf, name->len), "m2 test");
    const auto *cl = static_cast<const M2ap_ENB_MBMS_Configuration_data_List *>(
            m2ap_find_ie(p.ies(), M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_LIST,
                         asn1_type_m2ap_ENB_MBMS_Configuration_data_List));
    ASSERT_NE(cl, nullptr);
    // The base station has one cell, and that cell has service areas, so the list holds exactly
    // one item.
    ASSERT_EQ(cl->count, 1u);
    const auto *it = static_cast<const M2ap_ENB_MBMS_Configuration_data_Item *>(
            m2ap_get_ie_at(reinterpret_cast<const ApIeList *>(cl),
                           M2AP_IE_ENB_MBMS_CONFIGURATION_DATA_ITEM,
                           asn1_type_m2ap_ENB_MBMS_Configuration_data_Item, 0));
    ASSERT_NE(it, nullptr);
    uint8_t plmn[3];
    uint32_t id = 0;
    ASSERT_EQ(m2ap_get_ecgi(plmn, &id, &it->eCGI), 0);
    EXPECT_EQ(memcmp(plmn, kPlmn, 3), 0);
    // The cell identity is the 20-bit eNB identity followed by 8 bits for the cell: 0x1A2D0 and 1
    // give 0x1A2D001.
    EXPECT_EQ(id, (0x1A2D0u << 8) | 1);
    EXPECT_EQ(it->mbsfnSynchronisationArea, 7u);
    ASSERT_EQ(it->mbmsServiceAreaList.count, 2u);
    // A service area is two octets, most significant first, so the second configured area, 2, is
    // 00 02.
    EXPECT_EQ(Bytes(it->mbmsServiceAreaList.elems[1].buf,
                    it->mbmsServiceAreaList.elems[1].buf + it->mbmsServiceAreaList.elems[1].len),
              (Bytes{0, 2}));
    EXPECT_EQ(counter(CEV_M2_M2_SETUP_REQUEST), 1u);
    EXPECT_EQ(cevent_get(&enb_counters, CEV_M2_M2_SETUP_REQUEST), 1u);
}

TEST_F(M2ap, SetupResponseGivesAreasToNonReservedCellsOnly)
{
    // Before set-up nothing but the set-up answer is taken.
    EXPECT_TRUE(answer(session_start(1, 0x111, {0, 0, 1}, "239.1.2.3", 1)).empty());
    EXPECT_TRUE(logged("Unexpected message before setup\n"));
    event(SCTP_EVENT_CONNECTED);
    sent();
    const uint32_t me = cell->cell_common.cell_identity;
    // Area 1 lists this cell and a neighbour, area 2 lists this cell as reserved and area 3 lists
    // the neighbour alone. Area 1 is therefore the one area this cell may take.
    deliver(setup_response({{{me, false}, {me + 1, false}}, {{me, true}}, {{me + 1, false}}}));
    EXPECT_EQ(m2->setup_done, 1);
    MbmsCellConfig *mb = cell->mbms;
    // The set-up answer fills the pending areas, not the current ones; the scheduling test sees
    // has_pending go back to 0 once the layout is given.
    ASSERT_EQ(mb->has_pending, 1);
    ASSERT_EQ(mb->n_pending, 1);
    EXPECT_EQ(mb->pending[0].area_id, 1);
    EXPECT_EQ(mb->pending[0].non_mbsfn_len, 2);
    EXPECT_EQ(mb->pending[0].notif_indicator, 0);
    // Periods are kept as powers of two: rf32 becomes 5 and rf512 becomes 9.
    EXPECT_EQ(mb->pending[0].mcch_rep_log2, 5);
    EXPECT_EQ(mb->pending[0].mcch_mod_log2, 9);
    EXPECT_EQ(mb->pending[0].signalling_mcs, 1);
    EXPECT_EQ(counter(CEV_M2_M2_SETUP_RESPONSE), 1u);
}

TEST_F(M2ap, SetupResponseWithoutMceIdRestartsTheAssociation)
{
    event(SCTP_EVENT_CONNECTED);
    sent();
    // The cell and area are valid here, so the missing MCE identity is the sole reason for the
    // refusal.
    deliver(setup_response({{{cell->cell_common.cell_identity, false}}}, false));
    EXPECT_EQ(m2->setup_done, 0);
    EXPECT_TRUE(logged("missing Global MCE Id\n"));
    // The fixture had set the state to connected by hand, so any other state shows that the base
    // station has left the association.
    EXPECT_NE(m2->sctp.state, SCTP_STATE_CONNECTED);
}

TEST_F(M2ap, PdcchLengthOneRefusedForFourPbchAntennasWithoutStopping)
{
    // Has to be set before the answer arrives, since the PDCCH length is checked against it while
    // the answer is being handled.
    cell->dl_mod_cfg.n_antenna_pbch = 4;
    event(SCTP_EVENT_CONNECTED);
    sent();
    deliver(setup_response({{{cell->cell_common.cell_identity, false}}}, true, 1));
    // The set-up itself counts as done; it is the area with the unusable length that is left out,
    // so nothing is pending.
    EXPECT_EQ(m2->setup_done, 1);
    EXPECT_EQ(cell->mbms->n_pending, 0);
    EXPECT_TRUE(logged("PDCCH Length in MBMSGW must be at least 2"));
}

TEST_F(M2ap, SessionStartAndStopAnswers)
{
    set_up();
    // The cases run in order against one base station: the first creates the session whose
    // identity the fourth tries to use again.
    struct Case {
        int64_t mce_id;
        Bytes sa;
        int kind;            ///< answer kind, -1 none
        std::pair<int, int> cause;
    } cases[] = {
            {0x12345, {1, 0, 1, 0, 2}, AP_SUCCESSFUL_OUTCOME, {-1, -1}},  // two areas
            {0x12346, {1, 0, 1, 0}, AP_UNSUCCESSFUL_OUTCOME, {3, 1}},     // 4 octets
            {0x12347, {0, 0}, AP_UNSUCCESSFUL_OUTCOME, {3, 1}},           // too short
            {0x12345, {0, 0, 1}, AP_UNSUCCESSFUL_OUTCOME, {0, 0}},        // id in use
            {-1, {0, 0, 1}, -1, {-1, -1}},                                // no MCE id
    };
    // A service area value starts with the number of areas less one, followed by two octets per
    // area. 01 00 01 00 02 thus holds areas 1 and 2 in five octets; without its last octet it is
    // refused, as is 00 00, which announces one area and has a single octet for it.
    for (const Case &c : cases) {
        const Bytes a = answer(session_start(c.mce_id, 0x111, c.sa, "239.1.2.3", 0x100));
        if (c.kind < 0) {
            EXPECT_TRUE(a.empty());
            continue;
        }
        Pdu p(a);
        EXPECT_EQ(p.kind(), c.kind) << c.mce_id;
        EXPECT_EQ(p.code(), M2AP_PROC_SESSION_START);
        // A failure names the MCE's identity too, which is how the MCE matches it to its request.
        EXPECT_EQ(p.u32(M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID), c.mce_id);
        if (c.kind == AP_SUCCESSFUL_OUTCOME)
            EXPECT_EQ(p.u32(M2AP_IE_ENB_MBMS_M2AP_ID, asn1_type_m2ap_ENB_MBMS_M2AP_ID), 0x2345);
        else
            EXPECT_EQ(p.cause(), c.cause);
    }
    EXPECT_TRUE(logged("no MCE MBMS M2AP ID element present\n"));
    ASSERT_FALSE(list_empty(&m2->sessions));
    const MbmsSession *s = list_first_entry(&m2->sessions, MbmsSession, link);
    EXPECT_EQ(s->n_sa, 2);
    EXPECT_EQ(s->sa[1], 2);
    EXPECT_EQ(s->session_id, 9);
    EXPECT_EQ(s->ep.teid, 0x100u);
    // The request carries an address and a TEID but no port; the port is the one set in
    // mbms_gtp_u_port.
    EXPECT_EQ(ntohs(reinterpret_cast<const struct sockaddr_in *>(&s->ep.addr)->sin_port), 2152);
    // Requests are counted on arrival, so the one without an identity, which gets no answer, is
    // among the five: one response, three failures and one silence.
    EXPECT_EQ(counter(CEV_M2_SESSION_START_REQUEST), 5u);
    EXPECT_EQ(counter(CEV_M2_SESSION_START_RESPONSE), 1u);
    EXPECT_EQ(counter(CEV_M2_SESSION_START_FAILURE), 3u);

    // Stop: answered with both identities, also for an unknown one.
    for (uint32_t id : {0x12345u, 0x999u}) {
        Pdu p(answer(session_stop(id)));
        EXPECT_EQ(p.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(p.code(), M2AP_PROC_SESSION_STOP);
        EXPECT_EQ(p.u32(M2AP_IE_MCE_MBMS_M2AP_ID, asn1_type_m2ap_MCE_MBMS_M2AP_ID), id);
        EXPECT_EQ(p.u32(M2AP_IE_ENB_MBMS_M2AP_ID, asn1_type_m2ap_ENB_MBMS_M2AP_ID), id & 0xFFFF);
    }
    // Only the first case had left a session behind, so stopping 0x12345 empties the list; 0x999
    // was never started and is answered all the same.
    EXPECT_TRUE(list_empty(&m2->sessions));
    // Without the base station's identity there is nothing to put in the answer, so the request
    // ends with a warning.
    EXPECT_TRUE(answer(session_stop(0x1, false)).empty());
    EXPECT_TRUE(logged("Warning: no eNB MBMS M2AP ID element present\n"));
}

TEST_F(M2ap, SchedulingInformationFillsTheAreaAndKeepsListedQueues)
{
    set_up();
    // The two sessions share a group address and differ in their TEID. No start is sent for 0x333,
    // which the scheduling below lists anyway.
    answer(session_start(1, 0x111, {0, 0, 1}, "239.1.2.3", 0x100));
    answer(session_start(2, 0x222, {0, 0, 2}, "239.1.2.3", 0x200));
    Pdu r(answer(scheduling({{3, 0, {{0x111, 1}, {0x222, 2}}}, {5, 1, {{0x333, 3}}}})));
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), M2AP_PROC_SCHEDULING_INFORMATION);
    MbmsCellConfig *mb = cell->mbms;
    ASSERT_EQ(mb->n_areas, 1);
    EXPECT_EQ(mb->has_pending, 0);
    const MbsfnArea *a = &mb->areas[0];
    EXPECT_EQ(a->area_id, 1);
    // Index 1 of the allocation period stands for rf8, kept as the power 3.
    EXPECT_EQ(a->csa_period_log2, 3);
    ASSERT_EQ(a->n_pmch, 2);
    EXPECT_EQ(a->pmch[0].sf_alloc_end, 3);
    EXPECT_EQ(a->pmch[1].sf_alloc_end, 5);
    // Scheduling period index 0 is rf8 and index 1 is rf16, kept as 3 and 4.
    EXPECT_EQ(a->pmch[0].msp_log2, 3);
    EXPECT_EQ(a->pmch[1].msp_log2, 4);
    ASSERT_EQ(a->pmch[0].n_sessions, 2);
    EXPECT_EQ(a->pmch[0].sessions[1].lcid, 2);
    // The session identity comes from the Session Start. A service that is scheduled without
    // having been started gets -1.
    EXPECT_EQ(a->pmch[0].sessions[0].session_id, 9);
    EXPECT_EQ(a->pmch[1].sessions[0].session_id, -1);
    // Every frame's subframe 1: 8 subframes per rf8 period; MCCH there.
    EXPECT_EQ(a->sf_per_csa, 8);
    EXPECT_EQ(a->mcch_sf, 1);
    EXPECT_NE(a->mcch.msg, nullptr);
    // Only the sessions started here are linked (the third one has no
    // MBMS session); outside a multicast-capable network the group cannot
    // be joined: logged, nothing stops.
    const MbmsSession *s1 = list_first_entry(&m2->sessions, MbmsSession, link);
    EXPECT_EQ(s1->n_links, 1);
    EXPECT_EQ(s1->links[0].ps, &a->pmch[0].sessions[0]);

    // Packets waiting in the sessions' queues.
    PmchSession *k1 = pmch_session(0x111), *k3 = pmch_session(0x333);
    ASSERT_NE(k1, nullptr);
    ASSERT_NE(k3, nullptr);
    // One packet each, in different slots, shows below which queues survive a new layout.
    ASSERT_EQ(mbms_session_push(k1, 1, (const uint8_t *)"abc", 3), 0);
    ASSERT_EQ(mbms_session_push(k3, 0, (const uint8_t *)"xyz", 3), 0);
    // Kept to compare the address later: the same array must be carried over, not a new one with
    // copied packets.
    const ListHead *k1_queues = k1->queues;

    // 0x333 no longer listed: its session goes with its packets; 0x111
    // keeps its queues.
    answer(scheduling({{3, 0, {{0x111, 1}}}}));
    EXPECT_EQ(pmch_session(0x333), nullptr);
    k1 = pmch_session(0x111);
    ASSERT_NE(k1, nullptr);
    EXPECT_EQ(k1->queues, k1_queues);
    EXPECT_EQ(queued(k1), 1);
    // Listed again: a session of its own, empty.
    answer(scheduling({{3, 0, {{0x111, 1}}}, {5, 1, {{0x333, 3}}}}));
    EXPECT_EQ(queued(pmch_session(0x111)), 1);
    ASSERT_NE(pmch_session(0x333), nullptr);
    EXPECT_EQ(queued(pmch_session(0x333)), 0);

    // MCE data that does not fit: refused, the layout stays, answered.
    Pdu bad(answer(scheduling({{3, 0, {{0x111, 1}}}}, 2 /* rf16 > rf8 */)));
    // A layout that cannot be used is still answered as successful; the refusal shows in the log
    // and in the layout that stays.
    EXPECT_EQ(bad.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_TRUE(logged("mch_scheduling_period must be >= common_sf_alloc_period"));
    // 0x333 is missing from the refused message, so finding it proves that the previous layout is
    // still in place. The allocation period and the waiting packet of 0x111 confirm it.
    EXPECT_NE(pmch_session(0x333), nullptr);
    EXPECT_EQ(cell->mbms->areas[0].csa_period_log2, 3);
    EXPECT_EQ(queued(pmch_session(0x111)), 1);
    Pdu bad2(answer(scheduling({{3, 3 /* rf64 > rf32 */, {{0x111, 1}}}})));
    EXPECT_EQ(bad2.kind(), AP_SUCCESSFUL_OUTCOME);
    // Period index 3 is rf64, while the set-up answer gave an MCCH repetition period of rf32.
    EXPECT_TRUE(logged("mch_scheduling_period of first PMCH must be <= mcch_repetition_period"));
    // Two PMCHs claiming more subframes than the area has.
    answer(scheduling({{3, 0, {{0x111, 1}}}, {12, 1, {{0x444, 4}}}}));
    // The end index 12 counts from 0 and so claims 13 subframes, against the 8 that one subframe
    // per frame gives in a period of 8 frames.
    EXPECT_TRUE(logged("too many subframes allocated in PMCH (13, max=8)"));
    ASSERT_EQ(cell->mbms->areas[0].n_pmch, 2);
    EXPECT_EQ(cell->mbms->areas[0].pmch[1].sf_alloc_end, 5);
    EXPECT_EQ(queued(pmch_session(0x111)), 1);

    // Without the list: logged, the association restarts.
    EXPECT_TRUE(answer(scheduling({}, 1, false)).empty());
    EXPECT_TRUE(logged("missing MBSFN area configuration list\n"));
    // Seven messages were sent in this test, three accepted, three refused but answered and one
    // without its list, which makes six responses.
    EXPECT_EQ(counter(CEV_M2_MBMS_SCHEDULING_INFORMATION), 7u);
    EXPECT_EQ(counter(CEV_M2_MBMS_SCHEDULING_INFORMATION_RESPONSE), 6u);
}

// SYNC user data (python's struct, TS 25.446 type 0 then type 1 with a
// 1000-octet payload) for consecutive packet numbers.
std::vector<Bytes>
py_sync_flood(int n, int payload)
{
    // Prints a type 0 PDU and then n type 1 PDUs numbered from 0, one hex line each, so the result
    // has n + 1 entries. The four backslashes in the source leave two for the shell, whose double
    // quotes leave one for Python. If Python is missing, popen() still succeeds because it starts
    // a shell, and the result is just empty; the caller has to compare the count.
    const std::string cmd = "/usr/bin/python3 -c \"import struct\n"
                            "print(struct.pack('>BHHI3s5sB', 0, 0, 0, 0, b'\\\\0' * 3, "
                            "b'\\\\0' * 5, 0).hex())\n"
                            "for sn in range(" +
                            std::to_string(n) +
                            "):\n"
                            "    print((struct.pack('>BHHIH', 0x10, 0, sn, 0, 0) + bytes([sn & "
                            "255]) * " +
                            std::to_string(payload) + ").hex())\n\" 2>/dev/null";
    std::vector<Bytes> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    // Two hex digits per payload octet plus room for the header, the newline and the terminator:
    // with 1000 octets a line has 22 + 2000 digits and the buffer 2064 characters. A shorter
    // buffer would make fgets() split a PDU in two.
    std::vector<char> line(2 * (size_t)payload + 64);
    while (fgets(line.data(), (int)line.size(), p)) {
        Bytes b;
        for (size_t i = 0; line[i] && line[i + 1] && line[i] != '\n'; i += 2)
            b.push_back((uint8_t)std::stoi(std::string(line.data() + i, 2), nullptr, 16));
        out.push_back(b);
    }
    pclose(p);
    return out;
}

// A source that sends far more than the PMCH carries: the session's period
// queue keeps what one MCH scheduling period of the PMCH can carry, the rest
// is dropped and counted without breaking the packet numbering.
TEST_F(M2ap, FloodingSourceIsBoundedByWhatThePmchCarries)
{
    set_up();
    answer(session_start(1, 0x111, {0, 0, 1}, "239.1.2.3", 0x100));
    answer(scheduling({{3, 0, {{0x111, 1}}}}));
    MbmsSession *m = list_first_entry(&m2->sessions, MbmsSession, link);
    ASSERT_EQ(m->n_links, 1);
    PmchSession *ps = m->links[0].ps;
    const MbmsPmch *pm = m->links[0].pmch;
    ASSERT_EQ(cell->mbms->use_precise_timestamp, 0); // every packet in slot 0
    // Adds up the transport block sizes of the subframes in one scheduling period, which is the
    // most the PMCH can send before the next one.
    int64_t carried = 0;
    for (int i = 0; i < pm->sf_per_msp; i++)
        carried += pm->tbs[i];
    ASSERT_GT(carried, 0);
    // The limit does not fall below one packet of the largest size, so a PMCH with little capacity
    // can still queue a packet.
    EXPECT_EQ(ps->queue_limit, std::max<int64_t>(carried, MBMS_SDU_MAX));

    const int payload = 1000;
    // About four times what the queue can hold, plus 8, so that packets are dropped whatever the
    // limit is. One more packet than n is generated for use after the flush, which together with
    // the synchronisation PDU makes n + 2.
    const int n = (int)(4 * ps->queue_limit / payload) + 8;
    const std::vector<Bytes> pdus = py_sync_flood(n + 1, payload);
    if (pdus.size() != (size_t)n + 2)
        GTEST_SKIP() << "/usr/bin/python3 not usable";
    // Wraps a PDU as the receive path does: the octets lie behind the buffer header in a single
    // allocation. The buffer is not freed here, as the callback takes it over.
    auto rx = [&](const Bytes &b) {
        auto *pb = static_cast<PacketBuf *>(tvk_mallocz(sizeof(PacketBuf) + b.size()));
        ASSERT_NE(pb, nullptr);
        pb->data = reinterpret_cast<uint8_t *>(pb + 1);
        pb->len = (int)b.size();
        pb->capacity = (int)b.size();
        memcpy(pb->data, b.data(), b.size());
        mbms_sync_rx_cb(m, pb, -1, 0, 0);
    };
    for (int i = 0; i <= n; i++)
        rx(pdus[(size_t)i]); // synchronisation, then n user packets
    // The limit counts payload octets, without the SYNC header: a limit of 3500 would take 3
    // packets of 1000, and the fourth would exceed it.
    const int fit = ps->queue_limit / payload;
    EXPECT_EQ(queued(ps), fit);
    EXPECT_EQ(ps->queue_bytes[0], fit * payload);
    EXPECT_EQ((int)ps->dropped, n - fit);
    // Packets refused for lack of room still advance the expected packet number. If they did not,
    // the next one would look like a gap and the session would wait for a synchronisation PDU.
    EXPECT_EQ(ps->lost, 0u);
    // The memory count includes the MbmsPacket header of each queued packet, unlike queue_bytes.
    EXPECT_EQ(ps->queued_mem, (int64_t)fit * ((int64_t)sizeof(MbmsPacket) + payload));
    for (int q = 1; q < ps->n_queues; q++)
        EXPECT_EQ(ps->queue_bytes[q], 0);

    // Emptied (as when the association is lost), the queue takes the next
    // packet again, in sequence.
    mbms_session_flush(ps);
    EXPECT_EQ(ps->queue_bytes[0], 0);
    EXPECT_EQ(ps->queued_mem, 0);
    // This packet has number n, right after the n - 1 that was dropped last; it is taken without a
    // new synchronisation, so the flush leaves the numbering alone.
    rx(pdus[(size_t)n + 1]);
    EXPECT_EQ(queued(ps), 1);
    EXPECT_EQ((int)ps->dropped, n - fit);
}

TEST_F(M2ap, LostAssociationDropsEverything)
{
    set_up();
    answer(session_start(1, 0x111, {0, 0, 1}, "239.1.2.3", 0x100));
    answer(scheduling({{3, 0, {{0x111, 1}}}}));
    // Puts a packet in the queue first, so that the closing has something to discard.
    ASSERT_EQ(mbms_session_push(pmch_session(0x111), 0, (const uint8_t *)"abc", 3), 0);
    event(SCTP_EVENT_CLOSED);
    EXPECT_TRUE(list_empty(&m2->sessions));
    EXPECT_TRUE(list_empty(&m2->gtp_contexts));
    EXPECT_EQ(m2->setup_done, 0);
    // queued() also gives 0 for a session that no longer exists, so this holds whether or not the
    // layout outlives the association.
    EXPECT_EQ(queued(pmch_session(0x111)), 0);
}

TEST_F(M2ap, EndpointThatCannotBeOpenedIsLoggedNotFatal)
{
    set_up();
    // 192.0.2.1 (TEST-NET-1) is no address of this host: nothing binds it.
    answer(session_start(1, 0x111, {0, 0, 1}, "192.0.2.1", 0x100));
    Pdu r(answer(scheduling({{3, 0, {{0x111, 1}}}})));
    // The MCE gets a success although the endpoint is unusable: the layout itself was accepted.
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_TRUE(logged("Could not open MBMS GTP-U context for endpoint 192.0.2.1"))
            << log_text();
    const MbmsSession *s = list_first_entry(&m2->sessions, MbmsSession, link);
    // The session stays in the list without a tunnel, and no half-made context remains; stopping
    // it must cope with that null.
    EXPECT_EQ(s->tunnel, nullptr);
    EXPECT_EQ(context_count(), 0);
    // The session stops as any other.
    Pdu p(answer(session_stop(1)));
    EXPECT_EQ(p.kind(), AP_SUCCESSFUL_OUTCOME);
}

TEST_F(M2ap, BadPdusAreLoggedAndIgnored)
{
    set_up();
    // Three octets that cannot be decoded as an M2AP PDU: counted, logged and not answered.
    EXPECT_TRUE(answer({0x00, 0x05, 0xFF}).empty());
    EXPECT_TRUE(logged("ASN1 decode error at"));
    EXPECT_EQ(counter(CEV_M2_ASN1_DECODE_ERROR), 1u);
    // An MBMS Session Update (code 9): not handled here.
    M2ap_M2AP_PDU *pdu =
            m2ap_new_pdu(AP_INITIATING_MESSAGE, 9, asn1_type_m2ap_SessionUpdateRequest, 0);
    *static_cast<uint32_t *>(m2ap_add_ie(m2ap_pdu_ies(pdu), M2AP_IE_MCE_MBMS_M2AP_ID,
                                         asn1_type_m2ap_MCE_MBMS_M2AP_ID, 0)) = 1;
    // encode() frees the PDU, so there is nothing to release here. The message decodes well; it is
    // the procedure code that is refused.
    EXPECT_TRUE(answer(encode(pdu)).empty());
    EXPECT_TRUE(logged("initiatingMessage: unsupported procedure code=9\n"));
}

TEST_F(M2ap, TruncatedAndAlteredPdusAreSurvived)
{
    set_up();
    const std::vector<Bytes> pdus = {
            session_start(1, 0x111, {1, 0, 1, 0, 2}, "239.1.2.3", 0x100),
            scheduling({{3, 0, {{0x111, 1}, {0x222, 2}}}, {5, 1, {{0x333, 3}}}}),
            session_stop(1),
            setup_response({{{cell->cell_common.cell_identity, false}}}),
    };
    // Each PDU is delivered cut to every shorter length, from no octets up to one less than its
    // own, and then once per octet with that octet changed. A PDU of 40 octets thus makes 80
    // deliveries. Results are not checked in between, because some altered PDUs remain valid and
    // are carried out.
    for (const Bytes &b : pdus) {
        for (size_t n = 0; n < b.size(); n++)
            deliver(Bytes(b.begin(), b.begin() + (long)n));
        for (size_t i = 0; i < b.size(); i++) {
            Bytes x = b;
            x[i] ^= 0x5A;
            deliver(x);
            if (m2->sctp.state != SCTP_STATE_CONNECTED) {
                // Restarted by a message that lost its list: up again.
                m2->sctp.state = SCTP_STATE_CONNECTED;
                m2->setup_done = 1;
            }
        }
        // Discards whatever the altered PDUs provoked, so that the final answer() finds one
        // packet.
        sent();
    }
    // Still answering.
    m2->setup_done = 1;
    // An identity that was never started is enough here, since a stop for an unknown session is
    // answered too.
    Pdu p(answer(session_stop(77)));
    EXPECT_EQ(p.kind(), AP_SUCCESSFUL_OUTCOME);
}

/* ---- Multicast, in a network namespace ---- */

// Runs @p check in a forked child inside a new user and network namespace
// with veth0 10.9.0.1/24 and veth1 10.9.0.2/24 and a multicast route on
// veth0. @return "" on success, "skip: ..." when no namespace can be made,
// else the failure text.
std::string
in_netns(const std::function<std::string()> &check)
{
    int fds[2];
    if (pipe(fds) < 0)
        return "skip: pipe";
    // Both must be read before unshare(): in a new user namespace without a mapping they would
    // read as the overflow ids.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Pending stdio output would be duplicated into the child and could be written a second time
    // from there.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return "skip: fork";
    if (pid == 0) {
        close(fds[0]);
        // Hands the text to the parent and leaves with _exit(), so neither destructors nor the
        // exit handlers of the test program run in the child. An empty text writes nothing, which
        // the parent reads as success.
        auto finish = [&](const std::string &msg) {
            if (write(fds[1], msg.data(), msg.size()) < 0) {
            }
            _exit(0);
        };
        // Creating the user namespace along with the network namespace gives the child the rights
        // it needs there, without the test running as root.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) < 0)
            finish(std::string("skip: unshare: ") + strerror(errno));
        auto put = [](const char *path, const std::string &text) {
            FILE *f = fopen(path, "w");
            if (!f)
                return false;
            const bool ok = fputs(text.c_str(), f) >= 0;
            return fclose(f) == 0 && ok;
        };
        // Has to come before gid_map: the kernel refuses that mapping from an unprivileged process
        // as long as setgroups() is allowed. The result is not looked at, because the mapping that
        // follows shows whether it worked.
        put("/proc/self/setgroups", "deny");
        // Maps root inside to the calling user outside: for user 1000 the line is "0 1000 1".
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            finish("skip: cannot map the user in the namespace");
        // The commands are chained, so the first failure ends the chain and turns into a skip.
        // Both ends are brought up because a veth has no carrier while its peer is down. The route
        // sends the whole multicast range through veth0.
        if (system("ip link set lo up && ip link add veth0 type veth peer name veth1"
                   " && ip addr add 10.9.0.1/24 dev veth0 && ip addr add 10.9.0.2/24 dev veth1"
                   " && ip link set veth0 up && ip link set veth1 up"
                   " && ip route add 224.0.0.0/4 dev veth0 > /dev/null 2>&1") != 0)
            finish("skip: cannot create a veth pair in the namespace");
        // The check works on the child's copy of the fixture, so its changes do not reach the
        // parent, and neither do failures recorded by gtest macros. That is why it must return its
        // findings as text.
        finish(check());
    }
    // The parent's copy of the write end has to go, or read() below would never see the end of the
    // pipe.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waits after the pipe is drained; a child with a long text could otherwise block on a full
    // pipe while the parent waits for it.
    waitpid(pid, &status, 0);
    // A child killed by a signal may have written nothing, which would look like success without
    // this.
    if (!WIFEXITED(status))
        return "the namespace child died (signal " + std::to_string(WTERMSIG(status)) + ")";
    return out;
}

TEST_F(M2ap, TwoSessionsShareOneMulticastContextUntilBothStop)
{
    // Done before the fork, so the child starts with a copy of a base station that is already set
    // up.
    set_up();
    const std::string res = in_netns([this]() -> std::string {
        std::string err;
        // Collects the failures as text instead of stopping at the first, since the text is what
        // in_netns() passes to the parent.
        auto check = [&](bool ok, const std::string &what) {
            if (!ok)
                err += what + "; ";
        };
        answer(session_start(1, 0x111, {0, 0, 1}, "239.1.2.3", 0x100));
        answer(session_start(2, 0x222, {0, 0, 2}, "239.1.2.3", 0x200));
        answer(session_start(3, 0x333, {0, 0, 1}, "239.1.2.4", 0x300));
        answer(scheduling({{3, 0, {{0x111, 1}, {0x222, 2}, {0x333, 3}}}}));
        check(context_count() == 2, "two endpoints, two contexts (" +
                                            std::to_string(context_count()) + ")");
        const MbmsGtpuContext *c =
                list_first_entry(&m2->gtp_contexts, MbmsGtpuContext, link);
        // Sessions 1 and 2 name the same group and port, so they hold one context with two
        // references; the TEID tells their packets apart. Session 3 uses another group and has its
        // own.
        check(c->refs == 2, "the first endpoint's context is shared");
        // User data of each session through its group and TEID.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct in_addr ifa;
        inet_pton(AF_INET, "10.9.0.1", &ifa);
        // Sends through veth0, whose address is also the source announced in the session starts.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
        auto send_to = [&](const char *group, const Bytes &b) {
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(2152);
            inet_pton(AF_INET, group, &to.sin_addr);
            return sendto(fd, b.data(), b.size(), 0, (struct sockaddr *)&to, sizeof(to)) ==
                   (ssize_t)b.size();
        };
        check(send_to("239.1.2.3", g_pdu(0x100, sync_user(0, {1, 2, 3}))), "send 1");
        check(send_to("239.1.2.3", g_pdu(0x200, sync_user(0, {4, 5}))), "send 2");
        check(send_to("239.1.2.4", g_pdu(0x300, sync_user(0, {6}))), "send 3");
        // Nothing else polls the pollset in this test, so the sockets are read from inside the
        // wait. It ends when three packets are queued in total or the time is up; the checks after
        // it tell which session lacks its packet.
        norvex_test::wait_until(
                [&] {
                    int stop = 0;
                    lte_pollset_poll_nowait(net->pollset, &stop);
                    return queued(pmch_session(0x111)) + queued(pmch_session(0x222)) +
                                   queued(pmch_session(0x333)) ==
                           3;
                },
                3000);
        check(queued(pmch_session(0x111)) == 1, "session 1's packet");
        check(queued(pmch_session(0x222)) == 1, "session 2's packet");
        check(queued(pmch_session(0x333)) == 1, "session 3's packet");
        answer(session_stop(1));
        // c may still be read here because session 2 holds the last reference. After the next stop
        // the context is gone, so c is not used again.
        check(context_count() == 2 && c->refs == 1, "one stop keeps the context");
        answer(session_stop(2));
        check(context_count() == 1, "both stopped free the context");
        answer(session_stop(3));
        check(context_count() == 0, "no context left");
        close(fd);
        return err;
    });
    // Six characters is the length of "skip: ", which leaves the bare reason for the message.
    if (res.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << res.substr(6);
    EXPECT_EQ(res, "");
}

/* ---- SYNC ---- */

// SYNC PDUs written by python's struct from the TS 25.446 layouts: type 0
// (time stamp, packet number, elapsed octet counter, total packets (3),
// total octets (5), header CRC) and type 1 (time stamp, packet number,
// elapsed octet counter, CRCs (2)) with a 3-octet payload.
std::vector<Bytes>
py_sync(const std::string &specs)
{
    // The argument is a run of Python tuples such as "(1,0,5),(0,0,0),", placed inside the list
    // brackets. Any type other than 1 gets the 18-octet layout of type 0 with its own type number
    // in the upper half of the first octet, so type 2 starts with 0x20.
    const std::string cmd =
            "/usr/bin/python3 -c \"import struct\n"
            "for t, ts, sn in [" +
            specs +
            "]:\n"
            "    if t == 1:\n"
            "        b = struct.pack('>BHHIH', 0x10, ts, sn, 0, 0) + b'abc'\n"
            "    else:\n"
            "        b = struct.pack('>BHHI3s5sB', t << 4, ts, sn, 0, b'\\\\0' * 3, b'\\\\0' * 5, 0)\n"
            "    print(b.hex())\n\" 2>/dev/null";
    std::vector<Bytes> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    // The longest line is 36 hex digits, from the 18-octet layout.
    char line[256];
    while (fgets(line, sizeof(line), p)) {
        Bytes b;
        for (size_t i = 0; line[i] && line[i + 1] && line[i] != '\n'; i += 2)
            b.push_back((uint8_t)std::stoi(std::string(line + i, 2), nullptr, 16));
        out.push_back(b);
    }
    pclose(p);
    return out;
}

// One PDU to feed and the state expected after it. The lost and dropped values are running totals
// of the session, not what this step adds.
struct SyncStep {
    int type, ts, sn;
    int slot;      ///< expected slot, -1 dropped or no user data
    int lost, dropped;
};

// Runs SYNC handling on a lone PMCH session with four period queues, without a cell or an
// association. run() has all PDUs of a test made in a single Python call, then feeds them one by
// one and compares the returned slot and both counters after each.
class MbmsSync : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(mbms_session_queues_init(&s, 4), 0);
    }
    void TearDown() override { pmch_session_release(&s); }
    void run(const MbmsSyncParams &sp, const std::vector<SyncStep> &steps)
    {
        std::string specs;
        for (const SyncStep &x : steps)
            specs += "(" + std::to_string(x.type) + "," + std::to_string(x.ts) + "," +
                     std::to_string(x.sn) + "),";
        const std::vector<Bytes> pdus = py_sync(specs);
        // Fewer lines than steps means that Python did not run, since each tuple prints exactly
        // one.
        if (pdus.size() != steps.size())
            GTEST_SKIP() << "/usr/bin/python3 not usable";
        for (size_t i = 0; i < steps.size(); i++) {
            // Type 1 has 11 header octets and the payload "abc", which makes 14; the other layout
            // has 1 + 2 + 2 + 4 + 3 + 5 + 1 = 18.
            EXPECT_EQ(pdus[i].size(), steps[i].type == 1 ? 14u : 18u);
            EXPECT_EQ(mbms_sync_process(&s, &sp, pdus[i].data(), (int)pdus[i].size()),
                      steps[i].slot)
                    << "step " << i;
            EXPECT_EQ((int)s.lost, steps[i].lost) << "step " << i;
            EXPECT_EQ((int)s.dropped, steps[i].dropped) << "step " << i;
        }
    }
    PmchSession s = {};
};

TEST_F(MbmsSync, PacketNumbersWithoutTimeStamps)
{
    MbmsSyncParams sp = {};
    sp.n_slots = 4;
    sp.msp_log2 = 3;
    // Lost counts missing packet numbers: 9 after 6 lacks 7 and 8, which makes 2. After the
    // synchronisation 0 is due, so 3 adds three (5), then the type 3 PDU with number 7 adds seven
    // (12) and the one with 5, when 2 is due, adds three (15). Type 3 raises lost but not dropped,
    // and numbering restarts at 0 after it.
    run(sp, {
                    {1, 0, 5, 0, 0, 0},  // the first one is taken as it comes
                    {1, 0, 6, 0, 0, 0},
                    {1, 0, 9, -1, 2, 1}, // gap of 2: dropped, waits
                    {1, 0, 10, -1, 2, 2}, // still waiting
                    {0, 0, 0, -1, 2, 2}, // synchronisation: numbering restarts
                    {1, 0, 3, -1, 5, 3}, // 0 expected first
                    {3, 0, 7, -1, 12, 3}, // first packet expected, 7 lost
                    {1, 0, 0, 0, 12, 3},
                    {1, 0, 1, 0, 12, 3},
                    {3, 0, 5, -1, 15, 3}, // 2, 3, 4 missing before it
                    {2, 0, 0, -1, 15, 4}, // unknown type
            });
}

TEST_F(MbmsSync, TimeStampsChooseThePeriodSlot)
{
    MbmsSyncParams sp = {};
    sp.use_ts = 1;
    sp.n_slots = 4;
    sp.msp_log2 = 3; // 8 frames per period
    // Distances are taken modulo 60000, and the slot is the distance divided by 8, less one. Time
    // stamp 0 is 8 ahead and gives slot 0, 8 is 16 ahead and gives slot 1, and 16 is 24 ahead and
    // gives slot 2. Time stamp 40 is 48 ahead and would need slot 5, past the last one, 3. The
    // current period, at distance 0, has no slot left.
    sp.period_start = 59992; // the last period before the wrap
    run(sp, {
                    {1, 59992, 0, -1, 0, 1},   // the current period: too late
                    {1, 0, 0, 0, 0, 1},        // one period ahead (wrapped): next slot
                    {1, 8, 1, 1, 0, 1},        // two periods ahead
                    {1, 40, 2, -1, 0, 2},      // five periods ahead: more than the slots
                    {1, 16, 3, 2, 0, 2},       // three ahead, taken after the drop
                    {1, 16, 9, -1, 5, 3},      // gap: dropped
                    {1, 16, 10, -1, 5, 4},     // waits for synchronisation
                    {0, 16, 0, -1, 5, 4},
                    {1, 16, 0, 2, 5, 4},
            });
    EXPECT_EQ(s.ts_offset, 24); // 16 + 60000 - 59992 at the last drop
}

// However large the queues may be made, one session never holds more than
// its memory bound; emptied, it takes packets again.
TEST_F(MbmsSync, SessionMemoryIsBounded)
{
    // Raises the payload limit of each queue to the session's memory bound, so that it is the
    // memory bound that refuses packets here.
    s.queue_limit = MBMS_SESSION_MEM_MAX;
    std::vector<uint8_t> pkt(MBMS_SDU_MAX, 0x5a);
    // A queued packet costs its header as well as its payload, and the bound applies to the sum.
    const int64_t each = (int64_t)sizeof(MbmsPacket) + MBMS_SDU_MAX;
    int taken = 0, refused = 0;
    // Twice as many pushes as fit, spread in turn over the queues: the first half is taken and the
    // second refused. As the packets lie in four queues, this shows that the bound holds for the
    // session as a whole.
    for (int i = 0; i < 2 * (int)(MBMS_SESSION_MEM_MAX / each); i++) {
        if (mbms_session_push(&s, i % s.n_queues, pkt.data(), MBMS_SDU_MAX) == 0)
            taken++;
        else
            refused++;
    }
    EXPECT_EQ(taken, (int)(MBMS_SESSION_MEM_MAX / each));
    EXPECT_EQ(refused, taken);
    EXPECT_EQ(s.queued_mem, taken * each);
    int64_t bytes = 0;
    for (int q = 0; q < s.n_queues; q++)
        bytes += s.queue_bytes[q];
    EXPECT_EQ(bytes, (int64_t)taken * MBMS_SDU_MAX);
    mbms_session_flush(&s);
    EXPECT_EQ(s.queued_mem, 0);
    EXPECT_EQ(mbms_session_push(&s, 0, pkt.data(), MBMS_SDU_MAX), 0);
}

TEST(MbmsSyncPeriod, StartOfThePeriodModulo60000)
{
    // ((ms + offset + 4) / 10) rounded down to the period, modulo 60000.
    EXPECT_EQ(mbms_sync_period_start(0, 0, 3), 0);
    // 795 + 4 gives frame 79, which rounds down to 72, the start of an 8-frame period; one
    // millisecond more gives frame 80, itself a start.
    EXPECT_EQ(mbms_sync_period_start(795, 0, 3), 72);
    EXPECT_EQ(mbms_sync_period_start(796, 0, 3), 80);
    // The offset is added before the division, so 786 + 10 gives the same result as 796 without an
    // offset.
    EXPECT_EQ(mbms_sync_period_start(786, 10, 3), 80);
    EXPECT_EQ(mbms_sync_period_start(785, 10, 3), 72);
    // 1800089 / 10 is frame 180008, already a multiple of 8, and 8 remains after taking off three
    // times 60000.
    EXPECT_EQ(mbms_sync_period_start(600000 * 3 + 85, 0, 3), 8);
}

} // namespace

namespace
{

TEST(M2apPdu, GtpEndpointOfATnlAddress)
{
    // The address length selects the family: 4 octets for IPv4, 16 for IPv6. Five octets of
    // address are refused, and so is a TEID of three octets.
    struct Case {
        Bytes addr, teid;
        int rc, family;
    } cases[] = {
            {{239, 1, 2, 3}, {0x12, 0x34, 0x56, 0x78}, 0, AF_INET},
            {Bytes(16, 0xFF), {0, 0, 0, 1}, 0, AF_INET6},
            {{239, 1, 2, 3, 4}, {0, 0, 0, 1}, -1, 0},
            {{239, 1, 2, 3}, {0, 0, 1}, -1, 0},
    };
    for (const Case &c : cases) {
        ASN1OctetString a = {}, t = {};
        asn1_set_octet_string_bytes(&a, c.addr.data(), c.addr.size());
        asn1_set_octet_string_bytes(&t, c.teid.data(), c.teid.size());
        GtpEndpoint ep;
        EXPECT_EQ(m2ap_get_gtp_endpoint(&ep, &a, &t, 2152), c.rc);
        // The endpoint is not initialised before the call, so its fields are read only after a
        // success.
        if (c.rc == 0) {
            EXPECT_EQ(ep.addr.ss_family, c.family);
            // Reading the port through sockaddr_in works for IPv6 as well, because the port has
            // the same place in both structures.
            EXPECT_EQ(ntohs(reinterpret_cast<const struct sockaddr_in *>(&ep.addr)->sin_port),
                      2152);
            EXPECT_EQ(ep.teid, (uint32_t)c.teid[0] << 24 | c.teid[1] << 16 | c.teid[2] << 8 |
                                       c.teid[3]);
            // The sizes of sockaddr_in and sockaddr_in6, as socket calls expect them for the
            // family.
            EXPECT_EQ(ep.addr_len, c.family == AF_INET ? 16 : 28);
            // And back.
            ASN1OctetString back = {};
            ASSERT_EQ(m2ap_set_transport_address(&back, &ep.addr), 0);
            EXPECT_EQ(Bytes(back.buf, back.buf + back.len), c.addr);
            asn1_free(back.buf);
        }
        asn1_free(a.buf);
        asn1_free(t.buf);
    }
}

TEST(M2apPdu, EventsOfTheMessages)
{
    // The counter depends on the kind of message together with the procedure code, so the same
    // code gives different events for a request, a response and a failure.
    EXPECT_EQ(m2ap_pdu_event(AP_INITIATING_MESSAGE, 5), cevent_find("m2_m2_setup_request"));
    EXPECT_EQ(m2ap_pdu_event(AP_INITIATING_MESSAGE, 12),
              cevent_find("m2_mbms_overload_notification"));
    EXPECT_EQ(m2ap_pdu_event(AP_SUCCESSFUL_OUTCOME, 2),
              cevent_find("m2_mbms_scheduling_information_response"));
    EXPECT_EQ(m2ap_pdu_event(AP_UNSUCCESSFUL_OUTCOME, 10),
              cevent_find("m2_mbms_service_counting_failure"));
    // These procedures have no successful outcome that is counted, and the function says so with
    // -1; the next loop does the same for failures.
    for (int code : {3, 8, 11, 12})
        EXPECT_EQ(m2ap_pdu_event(AP_SUCCESSFUL_OUTCOME, code), -1) << code;
    for (int code : {1, 2, 3, 4, 8})
        EXPECT_EQ(m2ap_pdu_event(AP_UNSUCCESSFUL_OUTCOME, code), -1) << code;
    // Code 13 lies just past 12, the highest code found above, and kind 3 is none of the three
    // message kinds; both must give -1.
    EXPECT_EQ(m2ap_pdu_event(AP_INITIATING_MESSAGE, 13), -1);
    EXPECT_EQ(m2ap_pdu_event(3, 0), -1);
}

} // namespace
