// Per-UE records: E-RABs and their counts, GBR resource needs and the cell
// totals, RRC transaction slots, the deferred DL-DCCH queue, dedicated
// preambles, DRB statistics and the stop request.
#include "ue_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "l2/rb_rrc.h"

#include <cmath>
#include <string>
#include <vector>

using norvex_test::UeRegistryFixture;

namespace
{

/* ---- E-RABs ---- */

TEST_F(UeRegistryFixture, ErabAllocFindFree)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    Erab *a = enb_erab_alloc(&ue->c, 5);
    Erab *b = enb_erab_alloc(&ue->c, 6);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->type, CN_BEARER_MME);
    EXPECT_EQ(a->owner, &ue->c);
    EXPECT_EQ(ue->c.erab_count, 2);
    EXPECT_EQ(cc()->drb_count, 2);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 6), b);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 7), nullptr);

    // A PDU-session entry with the same id field is skipped.
    Erab *session = new_cn_bearer_mme(7, &ue->c.erab_list);
    session->type = CN_BEARER_AMF;
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 7), nullptr);
    list_del(&session->link);
    tvk_free(session);

    // An E-RAB in the base station's map leaves it when freed.
    lte_hash_map_add(enb->erab_map, &a->key_node, &a->erab_id, 1);
    a->buf = tvk_malloc(16);
    enb_erab_free(&ue->c, a);
    EXPECT_EQ(enb->erab_map->hash_count, 0);
    EXPECT_EQ(ue->c.erab_count, 1);
    EXPECT_EQ(cc()->drb_count, 1);
    EXPECT_EQ(ue_find_erab_by_id(&ue->c, 5), nullptr);

    // The rest go with the UE.
    ue_free(ue);
    EXPECT_EQ(cc()->drb_count, 0);
}

TEST_F(UeRegistryFixture, ErabOf5gcUeIsRefused)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    ue->c.cn_5gc = 1;
    EXPECT_DEATH(enb_erab_alloc(&ue->c, 5), "!r->cn_5gc");
    ue->c.cn_5gc = 0;
}

TEST_F(UeRegistryFixture, GbrFreeCountedOnlyWhenCounted)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    ue->c.gbr_ul_bitrate = 3000000;
    ue->c.gbr_dl_bitrate = 5000000;

    Erab *uncounted = enb_erab_alloc(&ue->c, 5);
    uncounted->gbr = 1;
    uncounted->ul_gbr = 1000000;
    uncounted->dl_gbr = 1000000;
    enb_erab_free(&ue->c, uncounted);
    EXPECT_EQ(ue->c.gbr_ul_bitrate, 3000000);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 5000000);

    Erab *counted = enb_erab_alloc(&ue->c, 6);
    counted->gbr = 1;
    counted->counted = 1;
    counted->ul_gbr = 1000000;
    counted->dl_gbr = 4000000;
    enb_erab_free(&ue->c, counted);
    EXPECT_EQ(ue->c.gbr_ul_bitrate, 2000000);
    EXPECT_EQ(ue->c.gbr_dl_bitrate, 1000000);
    // The needs follow the new rates: UL at 1 bit/RE, DL at 2 bits/RE.
    EXPECT_EQ(ue->c.gbr_ul_need, 2000000);
    EXPECT_EQ(ue->c.gbr_dl_need, 500000);

    Erab *too_big = enb_erab_alloc(&ue->c, 7);
    too_big->gbr = 1;
    too_big->counted = 1;
    too_big->ul_gbr = 9000000;
    EXPECT_DEATH(enb_erab_free(&ue->c, too_big), "r->gbr_ul_bitrate >= 0");
    too_big->counted = 0;
}

struct NeedCase {
    float bits_per_re;
    int64_t bitrate;
};

TEST_F(UeRegistryFixture, GbrNeedIsRateOverEfficiency)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    const NeedCase cases[] = {
            {1.0f, 1000}, {0.5f, 1000}, {3.0f, 1000}, {5.55f, 12345678}, {0.1f, 64000}, {7.4f, 0},
    };
    for (const NeedCase &c : cases) {
        ue->c.serv_cells[0]->ul_bits_per_re = c.bits_per_re;
        ue->c.gbr_ul_bitrate = c.bitrate;
        ue_update_ul_gbr_load(&ue->c);
        // Resource elements per second: rate / efficiency. The reciprocal is
        // taken to 12 fractional bits, so allow its rounding error.
        const double exact = (double)c.bitrate / c.bits_per_re;
        const double tol = 1.0 + (double)c.bitrate * 0.5 / 4096.0;
        EXPECT_NEAR(ue->c.gbr_ul_need, exact, tol) << c.bits_per_re << " " << c.bitrate;
    }
}

TEST_F(UeRegistryFixture, GbrNeedMovesCellTotalsOnlyWhenConnected)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    ue->c.gbr_dl_bitrate = 8000;
    ue_update_dl_gbr_load(&ue->c); // state 6: cell totals untouched
    EXPECT_EQ(ue->c.gbr_dl_need, 4000);
    EXPECT_EQ(cc()->gbr_dl_used, 0);

    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    EXPECT_EQ(cc()->gbr_dl_used, 4000);
    ue->c.gbr_dl_bitrate = 2000;
    ue_update_dl_gbr_load(&ue->c);
    EXPECT_EQ(cc()->gbr_dl_used, 1000);
    enb_set_ue_state(&ue->c, UE_STATE_DISCONNECTED);
    EXPECT_EQ(cc()->gbr_dl_used, 0);
}

/* ---- RRC transactions ---- */

TEST_F(UeRegistryFixture, RrcTransactionSlots)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    UeRrcTransaction *t[5];
    for (int i = 0; i < 4; i++) {
        t[i] = ue_rrc_transaction_alloc(&ue->c, i == 2 ? UE_RRC_TRANS_RECONF : 7);
        ASSERT_NE(t[i], nullptr);
        EXPECT_EQ(t[i]->id, i);
        EXPECT_GT(t[i]->start_time, 0);
    }
    t[4] = ue_rrc_transaction_alloc(&ue->c, 7);
    EXPECT_EQ(t[4], nullptr);

    t[2]->reason = 3;
    EXPECT_EQ(ue_rrc_transaction_get(&ue->c, UE_RRC_TRANS_RECONF, 2), t[2]);
    EXPECT_EQ(ue_rrc_transaction_get(&ue->c, 7, 2), nullptr);
    EXPECT_EQ(ue_rrc_transaction_get(&ue->c, 7, 4), nullptr);
    EXPECT_EQ(ue_find_rrc_reconf_transaction(&ue->c, 3), t[2]);
    EXPECT_EQ(ue_find_rrc_reconf_transaction(&ue->c, 4), nullptr);

    // A reconfiguration's DRB reference list goes with the slot; the kind is
    // the caller's to clear.
    t[2]->drb_refs = static_cast<UeRrcDrbRef *>(tvk_mallocz(2 * sizeof(UeRrcDrbRef)));
    t[2]->drb_ref_count = 2;
    ue_rrc_transaction_free(&ue->c, t[2]);
    EXPECT_EQ(t[2]->drb_refs, nullptr);
    EXPECT_EQ(t[2]->kind, UE_RRC_TRANS_RECONF);
    t[1]->kind = UE_RRC_TRANS_FREE;
    EXPECT_EQ(ue_rrc_transaction_alloc(&ue->c, 9), t[1]);
    // Freeing the UE frees what the busy slots hold (ASan: nothing leaks).
    t[3]->drb_refs = static_cast<UeRrcDrbRef *>(tvk_mallocz(sizeof(UeRrcDrbRef)));
    t[3]->drb_ref_count = 1;
    t[3]->kind = UE_RRC_TRANS_RECONF;
}

/* ---- Deferred DL-DCCH ---- */

struct Sent {
    UECommon *ue;
    std::vector<uint8_t> data;
    uint32_t flag;
};
std::vector<Sent> g_sent;

int
record_send(UECommon *ue, const uint8_t *data, int len, uint32_t flag)
{
    g_sent.push_back({ue, std::vector<uint8_t>(data, data + len), flag});
    return 0;
}

TEST_F(UeRegistryFixture, DlDcchQueueDefersInOrder)
{
    g_sent.clear();
    ue_set_dl_dcch_sender(record_send);
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    const uint8_t m1[] = {1, 2, 3}, m2[] = {4}, m3[] = {5, 6};

    EXPECT_EQ(ue_queue_dl_dcch(&ue->c, m1, 3, 0), 0); // no queue: at once
    ASSERT_EQ(g_sent.size(), 1u);

    ASSERT_EQ(ue_defer_dl_dcch(&ue->c), 0);
    EXPECT_EQ(ue_queue_dl_dcch(&ue->c, m2, 1, 1), 0);
    EXPECT_EQ(ue_queue_dl_dcch(&ue->c, m3, 2, 2), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    ue_flush_dl_dcch_queue(&ue->c, true);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[1].data, std::vector<uint8_t>({4}));
    EXPECT_EQ(g_sent[1].flag, 1u);
    EXPECT_EQ(g_sent[2].data, std::vector<uint8_t>({5, 6}));
    EXPECT_EQ(ue->c.dl_dcch_queue, nullptr);

    // Dropped on flush without sending, and when the UE goes.
    ASSERT_EQ(ue_defer_dl_dcch(&ue->c), 0);
    EXPECT_EQ(ue_queue_dl_dcch(&ue->c, m1, 3, 0), 0);
    ue_flush_dl_dcch_queue(&ue->c, false);
    EXPECT_EQ(g_sent.size(), 3u);
    ASSERT_EQ(ue_defer_dl_dcch(&ue->c), 0);
    EXPECT_EQ(ue_queue_dl_dcch(&ue->c, m1, 3, 0), 0);
    ue_free(ue);
    EXPECT_EQ(g_sent.size(), 3u);

    // Without a sender an immediate message is refused, not lost silently.
    ue_set_dl_dcch_sender(nullptr);
    LteUeCtx *ue2 = ue_alloc(cells[0], -1);
    EXPECT_LT(ue_queue_dl_dcch(&ue2->c, m1, 3, 0), 0);
}

/* ---- Dedicated preambles ---- */

TEST_F(UeRegistryFixture, DedicatedPreambles)
{
    RaPreambleTable t;
    ra_preamble_table_init(&t, 2, 60);
    LteUeCtx *a = ue_alloc(cells[0], -1);
    LteUeCtx *b = ue_alloc(cells[0], -1);
    LteUeCtx *c = ue_alloc(cells[0], -1);
    EXPECT_EQ(ra_preamble_alloc(a, &t), 60);
    EXPECT_EQ(ra_preamble_alloc(b, &t), 61);
    EXPECT_EQ(ra_preamble_alloc(c, &t), 0); // full
    EXPECT_EQ(c->ra_preamble, 0);

    int slot = 99;
    EXPECT_EQ(ra_preamble_find_ue(&t, 61, &slot), b);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(ra_preamble_find_ue(&t, 59, &slot), nullptr);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(ra_preamble_find_ue(&t, 62, &slot), nullptr);
    EXPECT_EQ(slot, -1);

    ra_preamble_free(a, &t);
    EXPECT_EQ(a->ra_preamble, 0);
    EXPECT_EQ(ra_preamble_find_ue(&t, 60, &slot), nullptr);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(ra_preamble_alloc(c, &t), 60);
    ra_preamble_free(b, &t);
    ra_preamble_free(c, &t);

    // Empty table: nothing handed out, the UE's preamble unchanged.
    RaPreambleTable empty;
    ra_preamble_table_init(&empty, 0, 64);
    a->ra_preamble = 0;
    EXPECT_EQ(ra_preamble_alloc(a, &empty), 0);
    EXPECT_EQ(a->ra_preamble, 0);

    // A UE freed while holding a preamble of its cell's table releases it.
    EXPECT_EQ(ra_preamble_alloc(a, cells[0]->ra_preambles), 52);
    ue_free(a);
    EXPECT_EQ(ra_preamble_find_ue(cells[0]->ra_preambles, 52, &slot), nullptr);
    EXPECT_EQ(slot, 0);
}

/* ---- Stop request ---- */

TEST_F(UeRegistryFixture, RequestStop)
{
    LteUeCtx *a = ue_alloc(cells[0], -1);
    enb_set_ue_state(&a->c, UE_STATE_CONNECTED);
    cells[0]->pdcch_order_prach = 0; // "none": at once
    ue_request_stop(a);
    EXPECT_EQ(a->c.state, UE_STATE_STOPPED);

    LteUeCtx *b = ue_alloc(cells[1], -1);
    enb_set_ue_state(&b->c, UE_STATE_CONNECTED);
    cells[1]->pdcch_order_prach = 1; // PDCCH order first, stop 10 TTIs later
    enb->tti = 100;
    lte_timer_wheel_run(&enb->wheel, 100);
    ue_request_stop(b);
    EXPECT_EQ(b->c.state, UE_STATE_CONNECTED);
    EXPECT_EQ(b->c.stop_pending, 1);
    ue_request_stop(b); // already pending: nothing more
    lte_timer_wheel_run(&enb->wheel, 110);
    EXPECT_EQ(b->c.state, UE_STATE_CONNECTED);
    lte_timer_wheel_run(&enb->wheel, 111);
    EXPECT_EQ(b->c.state, UE_STATE_STOPPED);
    EXPECT_EQ(b->c.stop_pending, 0);

    // A UE holding a dedicated preamble waits for its random access.
    LteUeCtx *c = ue_alloc(cells[1], -1);
    enb_set_ue_state(&c->c, UE_STATE_CONNECTED);
    c->ra_preamble = 55;
    ue_request_stop(c);
    EXPECT_EQ(c->c.stop_pending, 0);
    EXPECT_EQ(c->c.state, UE_STATE_CONNECTED);
    c->ra_preamble = 0;
    // A bandwidth-reduced UE stops at once.
    c->br = 1;
    ue_request_stop(c);
    EXPECT_EQ(c->c.state, UE_STATE_STOPPED);
}

/* ---- DRB statistics ---- */

TEST(DrbStats, KindsAddUp)
{
    DrbQciStats s = {};
    const DrbStatsEvent ev[] = {{0, 100, 7}, {0, 50, 0}, {1, 10, 3},
                                {2, 20, 4},  {2, 5, 1},  {3, 9, 9}};
    for (const DrbStatsEvent &e : ev)
        drb_stats_cb(&s, &e);
    EXPECT_EQ(s.bytes, 150);
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.group[0].bytes, 10);
    EXPECT_EQ(s.group[0].value, 3);
    EXPECT_EQ(s.group[0].count, 1);
    EXPECT_EQ(s.group[1].bytes, 25);
    EXPECT_EQ(s.group[1].value, 5);
    EXPECT_EQ(s.group[1].count, 2);
}

/* ---- DRB configuration from the cell's templates ---- */

LteDrbConfig
am_template(int qci)
{
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.rlc_mode = 0;
    d.status_report_required = 1;
    d.discard_timer_present = 1;
    d.discard_timer = 7;      // infinity
    d.t_poll_retransmit = 8;  // ms45
    d.poll_pdu = 7;           // pInfinity
    d.poll_byte = 14;         // kBinfinity
    d.max_retx_threshold = 7; // t32
    d.t_reordering = 7;       // ms35
    d.t_status_prohibit = 0;  // ms0
    d.priority = 11;
    d.prioritised_bit_rate = 7; // infinity
    d.bucket_size_duration = 5; // ms1000
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    d.ul_extended_sn = 1;
    d.dl_extended_sn = 1;
    d.logical_channel_sr_prohibit = 1;
    return d;
}

LteDrbConfig
um_template(int qci)
{
    LteDrbConfig d = am_template(qci);
    d.rlc_mode = 1;
    d.ul_um_sn_field_length = 1; // size10
    d.dl_um_sn_field_length = 1;
    d.t_reordering = 10; // ms50
    d.pdcp_sn_size_present = 1;
    d.pdcp_sn_size = 1; // len12bits
    d.rohc = 1;
    d.max_cid = 15;
    d.profile_0001 = 1;
    d.profile_0002 = 1;
    d.priority = 6;
    return d;
}

TEST_F(UeRegistryFixture, DrbInitFromTemplates)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    const LteDrbConfig tmpl[] = {am_template(9), um_template(1)};
    LteRrc_DRB_ToAddMod drb;
    DrbFillArgs args = {};
    RbParams rbp;

    // A QCI without a template takes the QCI 9 one.
    EXPECT_EQ(drb_init(2, tmpl, &drb, 4, 6, 2, 7, &ue->c, nullptr, nullptr), &tmpl[0]);
    EXPECT_EQ(drb.eps_BearerIdentity, 6u);
    EXPECT_EQ(drb.drb_Identity, 2u);
    // Without the UE's support the extended AM SN and the SR prohibit are left out.
    EXPECT_EQ(drb.rlc_Config_v1310_present, 0u);
    EXPECT_EQ(drb.logicalChannelConfig.logicalChannelSR_Prohibit_r12_present, 0u);
    // The layer-2 reader takes the entry back (an independent reading).
    memset(&rbp, 0, sizeof(rbp));
    ASSERT_EQ(fill_rbp_from_drb_add(&rbp, &drb, &args, nullptr), 0);
    EXPECT_EQ(rbp.lcid, 4);
    EXPECT_EQ(rbp.identity, 2);
    EXPECT_EQ(rbp.priority, 11);
    EXPECT_EQ(rbp.lcg, 3);
    EXPECT_EQ(rbp.rlc.mode, RLC_AM);
    EXPECT_EQ(rbp.rlc.tx_sn_bits, 10);

    ue->c.eutra_caps.extended_rlc_sn_so_r13 = 1;
    ue->c.eutra_caps.lc_sr_prohibit_timer_r12 = 1;
    drb_init(2, tmpl, &drb, 4, 6, 2, 9, &ue->c, nullptr, nullptr);
    EXPECT_EQ(drb.logicalChannelConfig.logicalChannelSR_Prohibit_r12_present, 1u);
    memset(&rbp, 0, sizeof(rbp));
    ASSERT_EQ(fill_rbp_from_drb_add(&rbp, &drb, &args, nullptr), 0);
    EXPECT_EQ(rbp.rlc.tx_sn_bits, 16);
    EXPECT_EQ(rbp.rlc.rx_sn_bits, 16);

    // UM with ROHC: the profiles are those both sides support, the CID
    // limited by the UE's context count.
    ue->c.eutra_caps.rohc_profiles = 2 | 4;
    ue->c.eutra_caps.max_rohc_sessions = 8;
    EXPECT_EQ(drb_init(2, tmpl, &drb, 5, 7, 3, 1, &ue->c, nullptr, nullptr), &tmpl[1]);
    ASSERT_EQ(drb.pdcp_Config.headerCompression.choice, 1u);
    const auto &rohc = drb.pdcp_Config.headerCompression.u.rohc;
    EXPECT_EQ(rohc.maxCID, 7u);
    EXPECT_EQ(rohc.profiles.profile0x0001, 0u);
    EXPECT_EQ(rohc.profiles.profile0x0002, 1u);
    EXPECT_EQ(rohc.profiles.profile0x0004, 0u);
    memset(&rbp, 0, sizeof(rbp));
    ASSERT_EQ(fill_rbp_from_drb_add(&rbp, &drb, &args, nullptr), 0);
    EXPECT_EQ(rbp.rlc.mode, RLC_UM);
    EXPECT_EQ(rbp.rlc.tx_sn_bits, 10);
    EXPECT_EQ(rbp.pdcp.rohc, 1);
    EXPECT_EQ(rbp.pdcp.max_cid, 7);
    EXPECT_EQ(rbp.priority, 6);

    // No profile in common: ROHC off.
    ue->c.eutra_caps.rohc_profiles = 4;
    drb_init(2, tmpl, &drb, 5, 7, 3, 1, &ue->c, nullptr, nullptr);
    EXPECT_EQ(drb.pdcp_Config.headerCompression.choice, 0u);

    // Logical channel identities: up to 9 as they are, then 10, and the
    // extended ones also in logicalChannelIdentity-r15.
    const struct {
        int lcid, legacy, r15;
    } ids[] = {{3, 3, -1}, {9, 9, -1}, {10, 10, -1}, {31, 10, -1}, {35, 10, 35}};
    for (const auto &c : ids) {
        drb_init(2, tmpl, &drb, c.lcid, 5, 1, 9, &ue->c, nullptr, nullptr);
        EXPECT_EQ(drb.logicalChannelIdentity, (uint32_t)c.legacy) << c.lcid;
        EXPECT_EQ(drb.logicalChannelIdentity_r15_present, c.r15 >= 0 ? 1u : 0u) << c.lcid;
        if (c.r15 >= 0) {
            EXPECT_EQ(drb.logicalChannelIdentity_r15, (uint32_t)c.r15);
        }
    }

    // No template for the QCI nor for QCI 9: the program stops.
    EXPECT_DEATH(drb_init(1, &tmpl[1], &drb, 4, 5, 1, 7, &ue->c, nullptr, nullptr), "dc != NULL");
    EXPECT_DEATH(drb_init(0, nullptr, &drb, 4, 5, 1, 9, &ue->c, nullptr, nullptr), "dc != NULL");
}

} // namespace

namespace
{

// A DRB of the UE's bearer set, configured from a template the way the
// bearer set-up does it.
Rb *
make_drb(UECommon *ue, int drb_id, int lcid)
{
    const LteDrbConfig tmpl[] = {am_template(9)};
    LteRrc_DRB_ToAddMod drb;
    drb_init(1, tmpl, &drb, lcid, 5, drb_id, 9, ue, nullptr, nullptr);
    DrbFillArgs args = {};
    RbParams rbp;
    memset(&rbp, 0, sizeof(rbp));
    if (fill_rbp_from_drb_add(&rbp, &drb, &args, nullptr) != 0)
        return nullptr;
    return rb_alloc(&ue->rbs, &rbp);
}

TEST_F(UeRegistryFixture, BearerReferencesAreReleased)
{
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    Rb *a = make_drb(&ue->c, 1, 3);
    Rb *b = make_drb(&ue->c, 2, 4);
    Rb *c = make_drb(&ue->c, 3, 5);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(rbs_count_drbs(&ue->c.rbs), 3);

    Erab *e = enb_erab_alloc(&ue->c, 5);
    e->drb = a;
    e->secondary_drb[0] = b;
    erab_release_secondary_drbs(e);
    EXPECT_EQ(e->secondary_drb[0], nullptr);
    EXPECT_EQ(e->secondary_drb[1], nullptr);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 2), nullptr);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), a);

    // A reconfiguration slot's DRB references go with the slot.
    UeRrcTransaction *t = ue_rrc_transaction_alloc(&ue->c, UE_RRC_TRANS_RECONF);
    t->drb_refs = static_cast<UeRrcDrbRef *>(tvk_mallocz(sizeof(UeRrcDrbRef)));
    t->drb_refs[0].rb[1] = c;
    t->drb_ref_count = 1;
    ue_rrc_transaction_free(&ue->c, t);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 3), nullptr);
    EXPECT_EQ(rbs_count_drbs(&ue->c.rbs), 1);
    // The remaining bearer goes with the UE's bearer set.
}

} // namespace
