// LTE multiplexing, the CCCH queue and the downlink PDU builder (LTE and NR):
// control elements, CCCH, logical channels by priority with PBR and AMBR,
// round robin among equals, padding, and the SDUs arriving at the UE.
#include "mac_harness.h"

#include <set>
#include <string.h>

using namespace mac_test;

namespace
{

/* ---- Multiplexer ---- */

struct MuxCase {
    const char *name;
    std::vector<MacPduEntry> entries;
    int dst_len;
    int format;
    int allow_l16;
    int ret;
    Bytes head; ///< expected first bytes
};

TEST(MacMux, Layouts)
{
    static uint8_t pl[40000];
    for (size_t i = 0; i < sizeof(pl); i++)
        pl[i] = (uint8_t)(i * 7 + 1);
    const MacPduEntry rlc100{3, 0, 100, pl};
    const MacPduEntry rlc10{3, 0, 10, pl};
    const MacPduEntry ta{29, 0, 1, pl};
    const MacPduEntry big{3, 0, 40000, pl};
    const MacPduEntry ext{34, 1, 5, pl};
    const MuxCase cases[] = {
            // One PDU of the destination length minus 1: E = 0, no padding.
            {"exact", {rlc100}, 101, 0, 0, 0, {0x03, pl[0]}},
            // Two spare bytes: two leading padding subheaders.
            {"room2", {rlc100}, 103, 0, 0, 0, {0x3f, 0x3f, 0x03, pl[0]}},
            {"room1", {ta, rlc100}, 104, 0, 0, 0, {0x3f, 0x3d, 0x03, pl[0], pl[0]}},
            // Ten spare bytes: the last SDU gets its L field, then 0x1f.
            {"room10", {ta, rlc10}, 13 + 10, 0, 0, 0, {0x3d, 0x23, 0x0a, 0x1f, pl[0], pl[0]}},
            {"long_l",
             {rlc100, MacPduEntry{4, 0, 200, pl}},
             2 + 2 + 300 + 5,
             0,
             0,
             0,
             {0x23, 0x64, 0x24, 0x80, 0xc8, 0x1f}},
            {"ext_lcid", {ext, rlc10}, 1 + 1 + 1 + 5 + 1 + 10, 0, 0, 0, {0x30, 0x02, 0x05, 0x03}},
            // MCH: only padding has no L field.
            {"mch",
             {MacPduEntry{29, 0, 1, pl}, rlc10},
             1 + 1 + 1 + 1 + 10 + 4,
             2,
             0,
             0,
             {0x3d, 0x01, 0x23, 0x0a, 0x1f}},
            {"no_entries", {}, 5, 0, 0, 0, {0x1f, 0, 0, 0, 0}},
            {"too_small", {rlc100}, 100, 0, 0, -1, {0x1f, 0}},
            {"no_l16", {big}, 40010, 0, 0, -1, {0x1f, 0}},
            {"l16", {big, rlc10}, 1 + 2 + 1 + 40000 + 10, 0, 1, 0, {0x63, 0x9c, 0x40, 0x03}},
            {"bad_format", {rlc10}, 20, 1, 0, -1, {0x1f}},
    };
    for (const MuxCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst((size_t)c.dst_len, 0xee);
        int ret = mac_pdu_mux(dst.data(), c.dst_len, c.entries.data(), (int)c.entries.size(),
                              c.format, c.allow_l16);
        EXPECT_EQ(ret, c.ret);
        ASSERT_GE(dst.size(), c.head.size());
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + (long)c.head.size()), c.head);
        if (ret < 0) {
            EXPECT_EQ(std::count(dst.begin() + 1, dst.end(), 0), (long)dst.size() - 1);
        }
    }
    // room10: 8 zero bytes close the PDU after the payloads.
    Bytes d(23, 0xee);
    ASSERT_EQ(mac_pdu_mux(d.data(), 23, std::vector<MacPduEntry>{ta, rlc10}.data(), 2, 0, 0), 0);
    EXPECT_EQ(Bytes(d.end() - 8, d.end()), Bytes(8, 0));
    EXPECT_EQ(0, memcmp(d.data() + 5, pl, 10));
}

/* ---- CCCH queue ---- */

TEST(MacCcch, QueueSizesAndPop)
{
    Sets s(MAC_RAT_NR);
    EXPECT_EQ(rbs_ccch_pending(&s.enb), 0);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), -1);
    Bytes m300 = pattern(1, 300), m20 = pattern(2, 20);
    ASSERT_EQ(rbs_ccch_queue(&s.enb, m300.data(), 300), 1);
    ASSERT_EQ(rbs_ccch_queue(&s.enb, m20.data(), 20), 1);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), 303);
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    rbs_set_ue_cri(&s.enb, id);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), 310);
    uint8_t buf[400];
    EXPECT_EQ(rbs_ccch_pop(&s.enb, buf, 299), -1); // stays queued
    EXPECT_EQ(rbs_ccch_pop(&s.enb, buf, 400), 300);
    EXPECT_EQ(Bytes(buf, buf + 300), m300);
    EXPECT_EQ(rbs_ccch_pop(&s.enb, buf, 400), 20);
    EXPECT_EQ(rbs_ccch_pending(&s.enb), 0);
    EXPECT_EQ(rbs_ccch_pop(&s.enb, buf, 400), -1);
    EXPECT_EQ(rbs_ue_cri_pending(&s.enb, nullptr), 1);

    Sets l(MAC_RAT_LTE);
    ASSERT_EQ(rbs_ccch_queue(&l.enb, m20.data(), 20), 1);
    EXPECT_EQ(rbs_ccch_next_size(&l.enb), 21);
}

// The contention resolution identity and the CCCH marks of the parser are
// fields of the set: the CCCH queue holds the queued messages and nothing
// else, and the builder reads the identity from the fields.
TEST(MacCcch, StateFieldsBesideTheQueue)
{
    Sets s(MAC_RAT_LTE, MAC_FLAG_CCCH_LCID11);
    EXPECT_EQ(s.enb.uecri_pending, 0);
    EXPECT_EQ(s.enb.ccch_lcid11, 0);
    const uint8_t id[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    rbs_set_ue_cri(&s.enb, id);
    EXPECT_EQ(s.enb.uecri_pending, 1);
    EXPECT_EQ(Bytes(s.enb.ue_cri, s.enb.ue_cri + 6), Bytes(id, id + 6));
    const Bytes p11 = {0x0b, 7, 8, 9}; // CCCH on LCID 11
    MacRxPdu rx{};
    rx.data = p11.data();
    rx.len = (int)p11.size();
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(s.enb.ccch_lcid11, 1);
    ASSERT_EQ(s.ccch.sdus.size(), 1u);

    // Identity and mark pending, nothing queued.
    EXPECT_EQ(s.enb.ccch.count, 0);
    EXPECT_EQ(s.enb.ccch.byte_count, 0);
    EXPECT_EQ(rbs_ccch_pending(&s.enb), 0);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), -1);
    uint8_t buf[64];
    EXPECT_EQ(rbs_ccch_pop(&s.enb, buf, 64), -1);

    const Bytes m1 = pattern(1, 10), m2 = pattern(2, 25);
    ASSERT_EQ(rbs_ccch_queue(&s.enb, m1.data(), 10), 1);
    ASSERT_EQ(rbs_ccch_queue(&s.enb, m2.data(), 25), 1);
    EXPECT_EQ(s.enb.ccch.count, 2);
    EXPECT_EQ(s.enb.ccch.byte_count, 35);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), 10 + 1 + 7);

    // The identity written straight into the fields goes out with the first
    // message; the second stays queued.
    const uint8_t id2[6] = {0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0xf0};
    memcpy(s.enb.ue_cri, id2, 6);
    s.enb.uecri_pending = 1;
    MacDlPduReq req{};
    req.ta_command = -1;
    req.koffset = -1;
    Bytes pdu(30, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 30, &req);
    auto subs = decode_lte_dl(pdu);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].lcid, 28);
    EXPECT_EQ(subs[0].payload, Bytes(id2, id2 + 6));
    EXPECT_EQ(subs[1].lcid, 0);
    EXPECT_EQ(subs[1].payload, m1);
    EXPECT_EQ(s.enb.uecri_pending, 0);
    EXPECT_EQ(s.enb.ccch.count, 1);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), 25 + 1);
    EXPECT_EQ(rbs_ccch_pop(&s.enb, buf, 64), 25);
    EXPECT_EQ(Bytes(buf, buf + 25), m2);
    EXPECT_EQ(s.enb.ccch.count, 0);
    EXPECT_EQ(s.enb.ccch_lcid11, 1); // the parser's mark stays

    // NR: a RedCap Msg3 records the class in the set, the queue stays empty.
    Sets n(MAC_RAT_NR, MAC_FLAG_REDCAP);
    const Bytes msg3 = {35, 1, 2, 3, 4, 5, 6};
    int size = 0;
    EXPECT_EQ(mac_check_msg3_ccch_nr(&n.enb, msg3.data(), (int)msg3.size(), &size), 1);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(n.enb.nr_ccch_class, 1);
    EXPECT_EQ(n.enb.ccch.count, 0);
    EXPECT_EQ(rbs_ccch_pending(&n.enb), 0);
}

/* ---- NR builder ---- */

MacDlPduReq
req_none()
{
    MacDlPduReq r{};
    r.ta_command = -1;
    r.koffset = -1;
    r.log_cell = 1;
    return r;
}

TEST(MacBuildNr, TooSmallForIdentityKeepsEverythingPending)
{
    Sets s(MAC_RAT_NR);
    const uint8_t id[6] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
    rbs_set_ue_cri(&s.enb, id);
    MacDlPduReq req = req_none();
    req.ta_command = 0x45;
    req.koffset = 9;
    req.scell_ad = 1;
    req.scell_ad_mask = 0x6;
    Bytes pdu(6, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 6, &req);
    EXPECT_EQ(pdu, (Bytes{0x3f, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(s.log.has("Not enough space in MAC PDU"));
    EXPECT_EQ(rbs_ue_cri_pending(&s.enb, nullptr), 1);
    EXPECT_EQ(req.scell_ad_sent + req.ta_sent + req.koffset_sent, 0);

    // Room for everything but the Koffset element: still nothing sent.
    pdu.assign(7 + 2 + 2 + 2, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), (int)pdu.size(), &req);
    EXPECT_EQ(pdu[0], 0x3f);
    EXPECT_EQ(rbs_ue_cri_pending(&s.enb, nullptr), 1);
    EXPECT_EQ(req.scell_ad_sent + req.ta_sent + req.koffset_sent, 0);

    // A grant that fits: every element, in order, then padding.
    pdu.assign(20, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 20, &req);
    EXPECT_EQ(pdu, (Bytes{62,   0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 58, 0x06, 61,
                          0x45, 34,   230,  9,    63,   0,    0,    0,  0,    0}));
    EXPECT_EQ(rbs_ue_cri_pending(&s.enb, nullptr), 0);
    EXPECT_EQ(req.scell_ad_sent + req.ta_sent + req.koffset_sent, 3);
    EXPECT_TRUE(s.log.has("UECRI:a1a2a3a4a5a6 SCell AD:06 TAG:1 ta=5 Koffset:9 PAD:len=5 \n"));

    // Four-octet SCell bitmap, least significant octet first.
    req = req_none();
    req.scell_ad = 1;
    req.scell_ad_mask = 0x80000102;
    pdu.assign(8, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 8, &req);
    EXPECT_EQ(pdu, (Bytes{57, 0x02, 0x01, 0x00, 0x80, 63, 0, 0}));
}

TEST(MacBuildNr, CcchBeforeBearersAndLongLength)
{
    Sets s(MAC_RAT_NR);
    Rb *drb = s.add(RB_TYPE_DRB, 1, 4, 5);
    ASSERT_EQ(rb_send_sdu(drb, rb_test::packet(pattern(9, 50)), false, 1), 1);
    Bytes m40 = pattern(3, 40), m300 = pattern(4, 300);
    rbs_ccch_queue(&s.enb, m40.data(), 40);
    rbs_ccch_queue(&s.enb, m300.data(), 300);
    MacDlPduReq req = req_none();
    Bytes pdu(100);
    mac_build_dl_pdu(&s.enb, pdu.data(), 100, &req);
    EXPECT_EQ(pdu[0], 0x00);
    EXPECT_EQ(pdu[1], 0x28);
    EXPECT_EQ(Bytes(pdu.begin() + 2, pdu.begin() + 42), m40);
    EXPECT_EQ(pdu[42], 63);
    EXPECT_EQ(req.new_data_sent, 0);

    pdu.assign(310, 0);
    mac_build_dl_pdu(&s.enb, pdu.data(), 310, &req);
    EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + 3), (Bytes{0x40, 0x01, 0x2c}));
    EXPECT_EQ(Bytes(pdu.begin() + 3, pdu.begin() + 303), m300);
    EXPECT_EQ(pdu[303], 63);

    // A message longer than the grant stays queued; the PDU fails.
    rbs_ccch_queue(&s.enb, m300.data(), 300);
    pdu.assign(200, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 200, &req);
    EXPECT_EQ(pdu[0], 0x3f);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), 303);
}

// Drives the base station's bearers: PDUs of @p size until nothing is left,
// everything decoded and delivered to the UE.
int
drain(Sets &s, int size, std::vector<std::vector<int>> *order = nullptr, int max_pdus = 1000)
{
    int pdus = 0;
    for (; pdus < max_pdus; pdus++) {
        uint32_t bits = s.enb.lc_has_data | s.enb.lc_status;
        if (!bits)
            break;
        MacDlPduReq req = req_none();
        Bytes pdu((size_t)size);
        mac_build_dl_pdu(&s.enb, pdu.data(), size, &req);
        bool ok = false;
        auto subs = s.enb.rat == MAC_RAT_NR ? decode_nr_dl(pdu, &ok) : decode_lte_dl(pdu, &ok);
        EXPECT_TRUE(ok);
        if (order) {
            std::vector<int> o;
            for (auto &x : subs)
                o.push_back(x.lcid);
            order->push_back(o);
        }
        deliver_to_ue(s, subs);
        s.tick();
        // The UE's status reports go back by the bearer sets directly.
        for (Rb *rb = s.ue.rb_list; rb; rb = rb->next) {
            uint8_t b[2000];
            int nd, poll;
            int n;
            while (rb->rlc.entity && (n = rlc_get_pdu(rb->rlc.entity, b, 2000, &nd, &poll)) > 0) {
                int act = 0;
                rbs_rx_pdu(&s.enb, rb->lcid, b, n, &act);
            }
        }
    }
    return pdus;
}

struct DeliverCase {
    int rat;
    int size;
    int mac_flags;
};

class MacBuildDeliver : public ::testing::TestWithParam<DeliverCase>
{
};

TEST_P(MacBuildDeliver, SdusReachTheUeInOrder)
{
    const DeliverCase c = GetParam();
    Sets s(c.rat, c.mac_flags);
    Rb *srb = s.add(RB_TYPE_SRB, 1, 1, 1);
    Rb *drb = s.add(RB_TYPE_DRB, 1, 4, 5);
    Rb *drb2 = s.add(RB_TYPE_DRB, 2, 5, 6, RLC_UM);
    rbs_set_dl_ambr(&s.enb, 1 << 20, 100);
    std::vector<Bytes> sent_s, sent_d, sent_d2;
    for (int i = 0; i < 12; i++) {
        sent_s.push_back(pattern(i, 10 + i * 31 % 200));
        sent_d.push_back(pattern(100 + i, 30 + i * 577 % 1500));
        sent_d2.push_back(pattern(200 + i, 40 + i * 211 % 900));
        ASSERT_EQ(rb_send_sdu(srb, rb_test::packet(sent_s.back()), false, i), 1);
        ASSERT_EQ(rb_send_sdu(drb, rb_test::packet(sent_d.back()), false, i), 1);
        ASSERT_EQ(rb_send_sdu(drb2, rb_test::packet(sent_d2.back()), false, i), 1);
    }
    int pdus = drain(s, c.size);
    EXPECT_LT(pdus, 1000);
    // Every SDU of each bearer arrived once, in order.
    std::multiset<std::string> exp, got;
    for (auto *v : {&sent_s, &sent_d, &sent_d2})
        for (const Bytes &b : *v)
            exp.insert(std::string(b.begin(), b.end()));
    for (const Bytes &b : s.up_ue.sdus)
        got.insert(std::string(b.begin(), b.end()));
    EXPECT_EQ(got, exp);
}

INSTANTIATE_TEST_SUITE_P(MacGrants, MacBuildDeliver,
                         ::testing::Values(DeliverCase{MAC_RAT_NR, 80, 0},
                                           DeliverCase{MAC_RAT_NR, 700, 0},
                                           DeliverCase{MAC_RAT_NR, 5000, 0},
                                           DeliverCase{MAC_RAT_LTE, 80, 0},
                                           DeliverCase{MAC_RAT_LTE, 700, 0},
                                           DeliverCase{MAC_RAT_LTE, 5000, MAC_FLAG_L16}));

TEST(MacBuild, PriorityPbrAndAmbr)
{
    Sets s(MAC_RAT_NR);
    Rb *srb = s.add(RB_TYPE_SRB, 1, 1, 1);
    Rb *d1 = s.add(RB_TYPE_DRB, 1, 4, 5);
    Rb *d2 = s.add(RB_TYPE_DRB, 2, 5, 7);
    // DRB 2 has a prioritised bit rate, DRB 1 none.
    d2->pbr_mode = RB_PBR_BUCKET;
    rb_bucket_set(&d2->pbr, &s.wheel, 100, 1);
    rbs_set_dl_ambr(&s.enb, 1 << 20, 100);
    for (int i = 0; i < 4; i++) {
        rb_send_sdu(srb, rb_test::packet(pattern(i, 30)), false, i);
        rb_send_sdu(d1, rb_test::packet(pattern(10 + i, 300)), false, i);
        rb_send_sdu(d2, rb_test::packet(pattern(20 + i, 300)), false, i);
    }
    s.tick(); // the PBR bucket fills to 100
    MacDlPduReq req = req_none();
    Bytes pdu(2000);
    mac_build_dl_pdu(&s.enb, pdu.data(), 2000, &req);
    auto subs = decode_nr_dl(pdu);
    ASSERT_GE(subs.size(), 3u);
    // Pass 1: SRB (no PBR bucket, infinite? no: mode none) is skipped, DRB 2
    // within its PBR first; pass 2 from the head.
    EXPECT_EQ(subs[0].lcid, 5);
    EXPECT_EQ(subs[1].lcid, 1);
    EXPECT_LT(d2->pbr.level, 0);
    EXPECT_EQ(req.new_data_sent, 1);

    // AMBR exhausted: DRB 1 (no MBR bucket) gets nothing, the SRB still does.
    Sets t(MAC_RAT_NR);
    Rb *ts = t.add(RB_TYPE_SRB, 1, 1, 1, RLC_UM);
    Rb *td = t.add(RB_TYPE_DRB, 1, 4, 5);
    rbs_set_dl_ambr(&t.enb, 10, 1);
    rb_bucket_charge(&t.enb.dl_ambr, 1000);
    rb_send_sdu(ts, rb_test::packet(pattern(1, 30)), false, 1);
    rb_send_sdu(td, rb_test::packet(pattern(2, 300)), false, 1);
    EXPECT_EQ(rbs_select_lc(&t.enb, 0, 0), 1);
    int est = rbs_get_tx_buffer_size(&t.enb, 1);
    mac_build_dl_pdu(&t.enb, pdu.data(), 2000, &req);
    subs = decode_nr_dl(pdu);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].lcid, 1);
    EXPECT_GE(est, (int)subs[0].payload.size() + 2);
    EXPECT_EQ(rbs_select_lc(&t.enb, 0, 0), -1);
    EXPECT_EQ(rbs_select_lc(&t.enb, 1, 0), 4);
    EXPECT_EQ(rbs_get_tx_buffer_size(&t.enb, 0), 0);
    t.tick(200); // bucket back above zero
    EXPECT_EQ(rbs_select_lc(&t.enb, 0, 0), 4);
    EXPECT_GT(rbs_get_tx_buffer_size(&t.enb, 1), 300);
}

TEST(MacBuild, EqualPrioritiesAlternate)
{
    Sets s(MAC_RAT_NR);
    Rb *a = s.add(RB_TYPE_DRB, 1, 4, 5);
    Rb *b = s.add(RB_TYPE_DRB, 2, 5, 5);
    rbs_set_dl_ambr(&s.enb, 1 << 20, 100);
    for (int i = 0; i < 6; i++) {
        rb_send_sdu(a, rb_test::packet(pattern(i, 100)), false, i);
        rb_send_sdu(b, rb_test::packet(pattern(50 + i, 100)), false, i);
    }
    std::vector<int> first;
    for (int k = 0; k < 4; k++) {
        s.tick(); // AMBR refill
        MacDlPduReq req = req_none();
        Bytes pdu(60);
        mac_build_dl_pdu(&s.enb, pdu.data(), 60, &req);
        auto subs = decode_nr_dl(pdu);
        ASSERT_FALSE(subs.empty()) << s.log.text();
        first.push_back(subs[0].lcid);
        // The bitmaps follow the rotated list.
        EXPECT_EQ(s.enb.rb_list->lc_index, 0);
    }
    EXPECT_EQ(first, (std::vector<int>{4, 5, 4, 5}));
}

TEST(MacBuild, SelectionQueries)
{
    Sets s(MAC_RAT_LTE);
    EXPECT_EQ(rbs_select_lc(&s.enb, 1, 0), -1);
    EXPECT_EQ(rbs_min_lc_priority(&s.enb), 254);
    EXPECT_EQ(rbs_rlc_idle(&s.enb), 1);
    EXPECT_EQ(rbs_has_pending_data(&s.enb), 0);
    Rb *srb = s.add(RB_TYPE_SRB, 1, 1, 1);
    Rb *drb = s.add(RB_TYPE_DRB, 1, 3, 4);
    EXPECT_EQ(rbs_min_lc_priority(&s.enb), 1);
    rb_send_sdu(drb, rb_test::packet(pattern(1, 100)), false, 1);
    EXPECT_EQ(rbs_has_pending_data(&s.enb), 1);
    EXPECT_EQ(rbs_select_lc(&s.enb, 1, 0), 3);
    EXPECT_EQ(rbs_select_lc(&s.enb, 1, 1), -1); // DRB in the activity mask
    EXPECT_EQ(rbs_select_lc(&s.enb, 1, 2), 3);
    rb_send_sdu(srb, rb_test::packet(pattern(2, 10)), false, 1);
    EXPECT_EQ(rbs_select_lc(&s.enb, 1, 0), 1);
    EXPECT_EQ(rbs_rlc_idle(&s.enb), 0);
    // LTE estimate with headers: two bearers, the last without its L field.
    int rlc = 0, st = 0;
    for (Rb *rb = s.enb.rb_list; rb; rb = rb->next)
        rlc += rlc_get_buffer_size(rb->rlc.entity, true, &st);
    EXPECT_GT(rbs_get_tx_buffer_size(&s.enb, 0), 110);
    EXPECT_EQ(rbs_get_tx_buffer_size(&s.enb, 1), rlc + 1 + 1 + 1);
}

/* ---- LTE builder ---- */

TEST(MacBuildLte, ElementsAndCcch)
{
    Sets s(MAC_RAT_LTE);
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    // Elements exactly filling the PDU, no data.
    MacDlPduReq req = req_none();
    req.ta_command = 0x1f;
    req.scell_ad = 1;
    req.scell_ad_mask = 0x02;
    Bytes pdu(4, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 4, &req);
    EXPECT_EQ(pdu, (Bytes{0x3b, 0x1d, 0x02, 0x1f}));
    EXPECT_EQ(req.ta_sent, 1);
    EXPECT_EQ(req.scell_ad_sent, 1);
    EXPECT_TRUE(s.log.has("AD:02 TA:31 \n"));

    // Too small: padding only, nothing sent.
    pdu.assign(3, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 3, &req);
    EXPECT_EQ(pdu, (Bytes{0x1f, 0, 0}));
    EXPECT_TRUE(s.log.has("Not enough space in control MAC PDU"));
    EXPECT_EQ(req.ta_sent + req.scell_ad_sent, 0);

    // Identity and CCCH message.
    rbs_set_ue_cri(&s.enb, id);
    Bytes m = pattern(5, 30);
    rbs_ccch_queue(&s.enb, m.data(), 30);
    req = req_none();
    pdu.assign(40, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 40, &req);
    auto subs = decode_lte_dl(pdu);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].lcid, 28);
    EXPECT_EQ(subs[0].payload, Bytes(id, id + 6));
    EXPECT_EQ(subs[1].lcid, 0);
    EXPECT_EQ(subs[1].payload, m);
    EXPECT_EQ(rbs_ue_cri_pending(&s.enb, nullptr), 0);

    // A CCCH message larger than the room: the identity stays pending.
    rbs_set_ue_cri(&s.enb, id);
    rbs_ccch_queue(&s.enb, m.data(), 30);
    pdu.assign(30, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 30, &req);
    EXPECT_EQ(pdu[0], 0x1f);
    EXPECT_TRUE(s.log.has("Error in CCCH PDU (avail_len=22)"));
    EXPECT_EQ(rbs_ue_cri_pending(&s.enb, nullptr), 1);
    EXPECT_EQ(rbs_ccch_next_size(&s.enb), 31 + 7);

    // Koffset and a four-octet activation element.
    rbs_clear_ue_cri(&s.enb);
    uint8_t b[64];
    rbs_ccch_pop(&s.enb, b, 64);
    req = req_none();
    req.koffset = 12;
    req.scell_ad = 1;
    req.scell_ad_mask = 0x10002;
    pdu.assign(10, 0xee);
    mac_build_dl_pdu(&s.enb, pdu.data(), 10, &req);
    EXPECT_EQ(pdu, (Bytes{0x38, 0x2f, 0x1f, 0x02, 0x00, 0x01, 0x00, 0x0c, 0, 0}));
    subs = decode_lte_dl(pdu);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].lcid, 24);
    EXPECT_EQ(subs[0].payload, (Bytes{0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(subs[1].lcid, 15);
    EXPECT_EQ(subs[1].payload, (Bytes{12}));
    EXPECT_EQ(req.koffset_sent, 1);
}

TEST(MacBuildLte, ExtendedLcidBearer)
{
    Sets s(MAC_RAT_LTE, 0, 0, RBS_MAC_FLAG_EXT_LCID);
    Rb *d = s.add(RB_TYPE_DRB, 1, 33, 5);
    rbs_set_dl_ambr(&s.enb, 1 << 20, 100);
    for (int i = 0; i < 5; i++)
        rb_send_sdu(d, rb_test::packet(pattern(i, 70)), false, i);
    drain(s, 120);
    EXPECT_EQ(s.up_ue.sdus.size(), 5u);
}

} // namespace

namespace
{

// A grant above the largest 15-bit L field: the RLC PDUs are kept below it,
// so no data taken from the RLC is lost to an encoder failure.
TEST(MacBuildLte, LargeGrantWithoutLongLengths)
{
    Sets s(MAC_RAT_LTE);
    // 15-bit length indicators: the RLC concatenates SDUs into large PDUs.
    RbParams pe = rb_test::params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &s.up_enb);
    RbParams pu = rb_test::params(MAC_RAT_LTE, RB_TYPE_DRB, 1, 3, 5, &s.up_ue);
    for (RbParams *p : {&pe, &pu}) {
        p->rlc.tx_sn_bits = p->rlc.rx_sn_bits = 16;
        p->rlc.tx_li_bits = p->rlc.rx_li_bits = 15;
    }
    Rb *d = rb_alloc(&s.enb, &pe);
    ASSERT_TRUE(d && rb_alloc(&s.ue, &pu));
    rbs_set_dl_ambr(&s.enb, 1 << 20, 100);
    for (int i = 0; i < 12; i++)
        rb_send_sdu(d, rb_test::packet(pattern(i, 4000)), false, i);
    drain(s, 45000);
    EXPECT_EQ(s.up_ue.sdus.size(), 12u);
    EXPECT_FALSE(s.log.has("encode error"));
}

} // namespace
