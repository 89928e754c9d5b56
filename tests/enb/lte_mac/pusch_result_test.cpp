// PUSCH results: the log line and the pcap record (decoded by tshark), the
// fate of a block (delivered, retransmitted, skipped, given up) and the PHICH
// input it books, the Msg3 cases, the consecutive-drop stop, the deferred
// free of a UE released during the walk, the aperiodic CSI layouts and the
// UL SNR update with its efficiency.
#include "test_util.h"
#include "../lte_cell/ue_fixture.h"

#include "common/pcap.h"
#include "enb/engine/enb_ue_stats.h"
#include "enb/engine/subframe.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_rx.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_srs_config.h"
#include "libltephy/lte_tbs.h"

#include <algorithm>
#include <math.h>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

using norvex_test::UeRegistryFixture;

namespace
{

struct Ops {
    static inline int ack_result = 0;
    static inline int ack_calls = 0;
    static inline std::vector<int> cqi;
    static int apply_ack(LteUeCtx *, UeServCell *, const uint8_t *, int, int, int, int)
    {
        ack_calls++;
        return ack_result;
    }
    static void set_cqi(LteUeCtx *, UeServCell *, const uint8_t *b, int n)
    {
        int v = 0;
        for (int i = 0; i < 4 && i < n; i++)
            v = v << 1 | b[i];
        cqi.push_back(v);
    }
    static void install()
    {
        cqi.clear();
        ack_result = 0;
        ack_calls = 0;
        ul_rx_ops = {};
        ul_rx_ops.apply_pusch_harq_ack = apply_ack;
        ul_rx_ops.set_wideband_cqi = set_cqi;
    }
};

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

struct RxSpec {
    int harq = 0;
    int tb_len = 41;
    bool crc = true;
    float snr = 12.5f;
    int n_rb = 1;
    int rb_start = 3;
    int rx_tti = 123;
    std::vector<uint8_t> pdu; // default: padding only
};

struct PuschResult : UeRegistryFixture {
    LteUeCtx *ue = nullptr;
    UeServCell *sc = nullptr;
    UlRxOps saved_ops = {};

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        saved_ops = ul_rx_ops;
        Ops::install();
        lte_log_set_level(enb->log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        enb->rnd = rnd_init(77);
        for (LteCell *c : cells) {
            c->ul_snr_adapt_retx = 0.3f;
            c->ul_snr_adapt_prod = 0.03f;
            c->ul_snr_adapt_amp = 10.0f;
            c->pusch_dtx_snr_threshold = -8.0f;
            c->pusch_ta_upd_snr_threshold = 15.0f;
            c->mac.ul_max_harq_tx = 4;
            c->mac.ul_max_consecutive_retx = 30;
        }
        ue = connected_ue(cells[0]);
    }
    void TearDown() override
    {
        free_all_ues();
        ul_rx_ops = saved_ops;
        rnd_end(enb->rnd);
        enb->rnd = nullptr;
        UeRegistryFixture::TearDown();
    }
    LteUeCtx *connected_ue(LteCell *cell, int rnti = -1)
    {
        LteUeCtx *u = ue_alloc(cell, rnti);
        EXPECT_NE(u, nullptr);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        u->sched.ul_req_prio = UL_REQ_PRIO_NONE;
        u->c.serv_cells[0]->active = 1;
        if (u == ue || !ue)
            sc = u->c.serv_cells[0];
        return u;
    }
    // A PUSCH reception record as the preparation makes it, its process
    // waiting for the PUSCH.
    LtePuschRx *make_rx(LteUeCtx *u, UeServCell *s, const RxSpec &k)
    {
        auto *rx = static_cast<LtePuschRx *>(tvk_mallocz(sizeof(LtePuschRx)));
        UlDataTransfer *d = &s->ul_harq[k.harq];
        if (d->state == UL_DT_NONE) {
            d->first_tx = 1;
            d->pdcch_grant = 1;
            d->n_retx = 0;
        }
        d->state = UL_DT_WAIT_RX;
        d->tb_len = k.tb_len;
        d->rx_tti = k.rx_tti;
        d->abs_tti = k.rx_tti;
        d->n_rb = k.n_rb;
        d->rb_start = k.rb_start;
        d->n_sf = 1;
        rx->e.cw[0].tb_len = k.tb_len;
        rx->e.cw[0].mod = 1;
        rx->e.n_codeword = 1;
        rx->e.crc_ok[0] = k.crc ? 1 : 0;
        rx->e.snr = k.snr;
        rx->e.signal_power = -80.0f;
        rx->e.timing = 1.0f;
        rx->e.timing_valid = 1;
        rx->n_rb = k.n_rb;
        rx->rb_start = k.rb_start;
        rx->rb_start2 = -1;
        rx->mcs = 6;
        rx->i_tbs = 6;
        if (k.tb_len > 0) {
            rx->pdu = static_cast<uint8_t *>(tvk_mallocz((size_t)k.tb_len));
            if (k.pdu.empty())
                rx->pdu[0] = 31; // one padding subheader
            else
                memcpy(rx->pdu, k.pdu.data(), std::min(k.pdu.size(), (size_t)k.tb_len));
        }
        rx->st.ue = u;
        rx->st.sc = s;
        rx->st.uldt = d;
        rx->st.n_retx = d->n_retx;
        rx->st.rx_tti = k.rx_tti;
        rx->st.n_symb = 12;
        if (!s->pusch_state_list.next)
            init_list_head(&s->pusch_state_list);
        list_add_tail(&rx->st.link, &s->pusch_state_list);
        return rx;
    }
    // Step D for a list of records.
    void results(LteCell *cell, const std::vector<LtePuschRx *> &rxs)
    {
        LteUlSubframeData sd = {};
        sd.n_pusch = (int)rxs.size();
        sd.pusch = static_cast<LteUlPuschEntry **>(tvk_mallocz(sizeof(void *) * rxs.size()));
        for (size_t i = 0; i < rxs.size(); i++)
            sd.pusch[i] = &rxs[i]->e;
        cell_pusch_results(cell, &sd);
        lte_ul_work_list_clear(&sd);
    }
    void one(const RxSpec &k, LteUeCtx *u = nullptr)
    {
        u = u ? u : ue;
        results((LteCell *)u->c.cell_common, {make_rx(u, u->c.serv_cells[0], k)});
    }
    // The PHICH input booked for process @p h of @p s, -1 when none; the
    // booking is taken back (the PHICH pass is not under test here).
    static int booked(UeServCell *s, int h = 0)
    {
        UlDataTransfer *d = &s->ul_harq[h];
        if (d->state != UL_DT_WAIT_ACK)
            return -1;
        const int hi = d->hi_input;
        d->state = d->tb_len > 0 ? UL_DT_WAIT_RETX : UL_DT_NONE;
        return hi;
    }
    int phy_logged(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &l : log_lines())
            if (l.find(needle) != std::string::npos)
                n++;
        return n;
    }
};

/* ---- Log line and capture ---- */

TEST_F(PuschResult, LogLineAndPcapRecordDecodedByTshark)
{
    char path[] = "/tmp/pusch_result_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    enb->pcap.writer = lte_pcap_open(&pp);
    ASSERT_NE(enb->pcap.writer, nullptr);
    capture_log();
    RxSpec k;
    k.harq = 2;
    k.rx_tti = 1234;
    // Short BSR of group 1 with index 20, then padding.
    k.pdu = {0x3D, 0x1F, (uint8_t)(1 << 6 | 20)};
    one(k);
    lte_pcap_close(enb->pcap.writer);
    enb->pcap.writer = nullptr;
    // Code rate: 8 (41 + 3) / (1 PRB x 2 bits x (12 x 12 - 24)).
    char want[200];
    snprintf(want, sizeof want,
             "harq=2 prb=3:1 symb=0:12 CW0: tb_len=41 mod=1 rv_idx=0 cr=%0.2f retx=0 crc=OK "
             "snr=12.5 epre=-80.0 ta=1.0",
             8.0 * 44 / (1 * 2 * (12 * 12 - 24)));
    EXPECT_EQ(phy_logged(want), 1) << want;
    EXPECT_EQ(ue->sched.ul_req_value, 200); // the BSR reached the UE
    if (access("/usr/bin/tshark", X_OK) != 0) {
        unlink(path);
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string out = run(
            std::string("tshark -r ") + path +
            " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
            " -T fields -E separator=';' -e mac-lte.direction -e mac-lte.rnti -e mac-lte.ueid"
            " -e mac-lte.sfn -e mac-lte.subframe -e mac-lte.crc-status"
            " -e mac-lte.ul-phy.modulation-type -e mac-lte.ul-phy.tbs-index"
            " -e mac-lte.ul-phy.resource-block-length -e mac-lte.ul-phy.resource-block-start"
            " -e mac-lte.ul-phy.harq-id -e mac-lte.control.bsr.lcg-id"
            " -e mac-lte.control.bsr.buffer-size 2>&1");
    unlink(path);
    std::vector<std::string> f;
    std::istringstream is(out);
    for (std::string line; std::getline(is, line);) {
        if (std::count(line.begin(), line.end(), ';') != 12)
            continue;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ';');)
            f.push_back(x);
        break;
    }
    if (f.size() < 13)
        GTEST_SKIP() << "tshark did not decode the record: " << out.substr(0, 400);
    auto num = [](const std::string &s) { return (int)strtol(s.c_str(), 0, 0); };
    EXPECT_EQ(num(f[0]), 0); // uplink
    EXPECT_EQ(num(f[1]), ue->c.rnti);
    EXPECT_EQ(num(f[2]), ue->c.enb_ue_id);
    EXPECT_EQ(num(f[3]), 123);
    EXPECT_EQ(num(f[4]), 4);
    EXPECT_EQ(num(f[5]), 1);  // CRC OK
    EXPECT_EQ(num(f[6]), 2);  // QPSK: Qm
    EXPECT_EQ(num(f[7]), 6);  // I_TBS
    EXPECT_EQ(num(f[8]), 1);  // PRBs
    EXPECT_EQ(num(f[9]), 3);  // first PRB
    EXPECT_EQ(num(f[10]), 2); // HARQ process
    EXPECT_EQ(num(f[11]), 1);
    EXPECT_EQ(num(f[12]), 20);
}

/* ---- The fate of a block ---- */

TEST_F(PuschResult, GoodBlockIsAckedAndRaisesTheAdaptiveOffset)
{
    ue->ul_consec_fail = 7;
    one({});
    EXPECT_EQ(sc->ul_harq[0].tb_len, 0);
    EXPECT_EQ(booked(sc), UL_HI_ACK);
    EXPECT_EQ(sc->ul_crc_ok, 1);
    EXPECT_EQ(sc->ul_rx_bytes, 41);
    EXPECT_EQ(cells[0]->ul_crc_ok, 1);
    EXPECT_EQ(ue->ul_consec_fail, 0);
    EXPECT_NEAR(sc->ul_snr_adapt, 0.03f, 1e-6);
    EXPECT_FLOAT_EQ(ue->pusch_snr, 12.5f);
    EXPECT_EQ(ue->ta_accum.count, 1);
    // The cell's and the UE's statistics: one good block of 41 bytes at
    // I_MCS 6 (the grant's), one layer, TA 1.0.
    EXPECT_EQ(cells[0]->stats_blk.ul_tx, 1u);
    EXPECT_EQ(cells[0]->stats_blk.ul_bytes, 41u);
    EXPECT_EQ(cells[0]->stats_blk.ul_retx, 0u);
    const UeCellStats *ucs = ue_cell_stats_of(&ue->c, 0);
    EXPECT_EQ(ucs->ul_tx, 1u);
    EXPECT_EQ(ucs->ul_bytes, 41u);
    EXPECT_EQ(ucs->ul_mcs.count, 1);
    EXPECT_EQ(ucs->ul_mcs.sum, sc->ul_harq[0].mcs);
    EXPECT_EQ(ucs->ul_n_layer.sum, 1);
    EXPECT_EQ(ucs->ta.count, 1);
    EXPECT_DOUBLE_EQ(ucs->ta.sum, 1.0);
    // Without PHICH (Direct-To-Cell) the process is freed at once.
    cells[0]->direct_to_cell = 1;
    sc->ul_harq[1].state = UL_DT_NONE;
    RxSpec k;
    k.harq = 1;
    one(k);
    EXPECT_EQ(sc->ul_harq[1].state, UL_DT_NONE);
}

TEST_F(PuschResult, BadBlocksAreRetransmittedThenDroppedAfterUlMaxHarqTx)
{
    // ul_max_harq_tx 4: failures 1..3 ask for a retransmission, the fourth
    // gives the block up with an ACK.
    RxSpec k;
    k.crc = false;
    k.snr = 3.0f;
    for (int n = 1; n <= 4; n++) {
        one(k);
        EXPECT_EQ(sc->ul_harq[0].n_retx, n);
        if (n < 4) {
            EXPECT_EQ(sc->ul_harq[0].first_tx, 0);
            EXPECT_EQ(sc->ul_harq[0].restart_rv, 0);
            EXPECT_EQ(booked(sc), UL_HI_RETX) << n;
        } else {
            EXPECT_EQ(sc->ul_harq[0].tb_len, 0);
            EXPECT_EQ(booked(sc), UL_HI_ACK);
        }
    }
    EXPECT_EQ(sc->ul_crc_fail, 4);
    EXPECT_EQ(sc->ul_drop, 1);
    // Four blocks in error, three of them retransmissions.
    EXPECT_EQ(cells[0]->stats_blk.ul_err, 4u);
    EXPECT_EQ(cells[0]->stats_blk.ul_retx, 3u);
    EXPECT_EQ(ue_cell_stats_of(&ue->c, 0)->ul_err, 4u);
    EXPECT_EQ(ue_cell_stats_of(&ue->c, 0)->ul_retx, 3u);
    EXPECT_EQ(ue_cell_stats_of(&ue->c, 0)->ul_tx, 0u);
    EXPECT_EQ(ue->ul_consec_fail, 1);
    // The first failure lowered the adaptive offset once.
    EXPECT_NEAR(sc->ul_snr_adapt, -0.3f, 1e-6);
    // A failure below the skip threshold restarts the rv.
    sc->ul_harq[0].state = UL_DT_NONE;
    k.snr = -12.0f;
    one(k);
    EXPECT_EQ(sc->ul_harq[0].restart_rv, 1);
}

TEST_F(PuschResult, DynamicGrantSkipped)
{
    cells[0]->mac.skip_uplink_tx_dynamic_support = 1;
    ue->skip_ul_dynamic = 1;
    ue_set_ul_sched_request(ue, 1, 1);
    capture_log();
    RxSpec k;
    k.crc = false;
    k.snr = -10.0f;
    one(k);
    EXPECT_EQ(phy_logged("Dynamic grant was skipped, do not request retransmission"), 1);
    EXPECT_EQ(booked(sc), -1);
    EXPECT_EQ(sc->ul_harq[0].state, UL_DT_NONE);
    EXPECT_EQ(ue->sched.ul_req_value, 0);
    // Above the threshold: a retransmission as usual.
    k.snr = -5.0f;
    one(k);
    EXPECT_EQ(booked(sc), UL_HI_RETX);
}

TEST_F(PuschResult, ThirtyDroppedBlocksStopTheUe)
{
    cells[0]->mac.ul_max_harq_tx = 1; // every failure drops
    RxSpec k;
    k.crc = false;
    for (int n = 1; n < 30; n++) {
        sc->ul_harq[0].state = UL_DT_NONE;
        one(k);
    }
    EXPECT_EQ(ue->c.state, UE_STATE_CONNECTED);
    EXPECT_EQ(ue->ul_consec_fail, 29);
    sc->ul_harq[0].state = UL_DT_NONE;
    one(k);
    // No PDCCH order in this cell: stopped at once.
    EXPECT_EQ(ue->c.state, UE_STATE_STOPPED);
    // A good block in between clears the count.
    LteUeCtx *u2 = connected_ue(cells[0]);
    UeServCell *s2 = u2->c.serv_cells[0];
    for (int n = 0; n < 29; n++) {
        s2->ul_harq[0].state = UL_DT_NONE;
        one(k, u2);
    }
    one({}, u2);
    EXPECT_EQ(u2->ul_consec_fail, 0);
    s2->ul_harq[0].state = UL_DT_NONE;
    one(k, u2);
    EXPECT_EQ(u2->c.state, UE_STATE_CONNECTED);
}

/* ---- Msg3 ---- */

TEST_F(PuschResult, Msg3AfterContentionFreeAccess)
{
    enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
    ue->ra_preamble = 60;
    one({});
    EXPECT_EQ(ue->c.state, UE_STATE_CONNECTED);
    EXPECT_EQ(ue->ra_preamble, 0);
    EXPECT_EQ(booked(sc), -1);
    EXPECT_EQ(sc->ul_harq[0].state, UL_DT_NONE);
}

TEST_F(PuschResult, Msg3WithCrntiElementResumesTheUe)
{
    cells[0]->ueo.mac_crnti_ce_ignore_count = 2;
    const int rnti = ue->c.rnti;
    // C-RNTI element and a long BSR (group 0: index 10).
    const std::vector<uint8_t> pdu = {0x3B, 0x1E, (uint8_t)(rnti >> 8), (uint8_t)rnti,
                                      (uint8_t)(10 << 2), 0, 0};
    char resumed[96], ignored[96];
    snprintf(resumed, sizeof resumed, "mac_crnti=0x%04x: resuming connection of ue_id=0x%04x",
             rnti, ue->c.enb_ue_id);
    snprintf(ignored, sizeof ignored,
             "mac_crnti=0x%04x: ignored due to mac_crnti_ce_ignore_count parameter", rnti);
    capture_log();
    for (int n = 0; n < 3; n++) {
        LteUeCtx *tmp = ue_alloc(cells[0], -1);
        ASSERT_NE(tmp, nullptr);
        enb_set_ue_state(&tmp->c, UE_STATE_RECV_MSG3);
        tmp->c.serv_cells[0]->active = 1;
        RxSpec k;
        k.tb_len = 7;
        k.pdu = pdu;
        one(k, tmp);
        // Every time the temporary context ends with its PHICH ACK.
        EXPECT_EQ(booked(tmp->c.serv_cells[0]), UL_HI_ACK_END_UE);
        EXPECT_EQ(phy_logged(ignored), n < 2 ? n + 1 : 2);
        EXPECT_EQ(phy_logged(resumed), n < 2 ? 0 : 1);
        // The PHICH pass would free it: the test does.
        tmp->c.serv_cells[0]->ul_harq[0].state = UL_DT_NONE;
        ue_free(tmp);
    }
    EXPECT_EQ(cells[0]->ueo.mac_crnti_ce_ignore_count, 0);
    // The resumed UE got the buffer status of the PDU.
    EXPECT_EQ(ue->sched.ul_req_value, 42);
    // An unknown C-RNTI.
    LteUeCtx *tmp = ue_alloc(cells[0], -1);
    enb_set_ue_state(&tmp->c, UE_STATE_RECV_MSG3);
    RxSpec k;
    k.tb_len = 7;
    k.pdu = {0x3B, 0x1E, 0x7F, 0x00, 0, 0, 0};
    one(k, tmp);
    EXPECT_EQ(phy_logged("mac_crnti=0x7f00: UE not found"), 1);
    tmp->c.serv_cells[0]->ul_harq[0].state = UL_DT_NONE;
    ue_free(tmp);
}

TEST_F(PuschResult, Msg3ThatNeverArrivesEndsTheTemporaryUe)
{
    LteUeCtx *tmp = ue_alloc(cells[0], -1);
    enb_set_ue_state(&tmp->c, UE_STATE_RECV_MSG3);
    UeServCell *ts = tmp->c.serv_cells[0];
    RxSpec k;
    k.crc = false;
    // maxHARQ-Msg3Tx without a SIB2: 4 transmissions.
    for (int n = 1; n <= 4; n++) {
        one(k, tmp);
        EXPECT_EQ(booked(ts), n < 4 ? UL_HI_RETX : UL_HI_ACK_END_UE) << n;
    }
    EXPECT_EQ(ts->ul_harq[0].tb_len, 0);
    ts->ul_harq[0].state = UL_DT_NONE;
    ue_free(tmp);
}

/* ---- A UE released during the walk ---- */

TEST_F(PuschResult, UeFreedDuringTheWalkIsPassedOverAndFreedAfterIt)
{
    // The UE has two serving cells with a PUSCH each in the same TTI; the
    // first one's HARQ-ACK application fails.
    UeServCell *s1 = ue_scell_new(ue, cells[1], 1);
    ASSERT_NE(s1, nullptr);
    s1->active = 1;
    Ops::ack_result = -1;
    LtePuschRx *a = make_rx(ue, sc, {});
    a->e.n_ack_bits = 1;
    a->e.ack = static_cast<uint8_t *>(tvk_mallocz(1));
    LtePuschRx *b = make_rx(ue, s1, {});
    b->e.n_ack_bits = 1;
    b->e.ack = static_cast<uint8_t *>(tvk_mallocz(1));
    results(cells[0], {a, b});
    EXPECT_EQ(Ops::ack_calls, 1);
    EXPECT_EQ(ue->free_deferred, 1);
    // Only the first entry was handled.
    EXPECT_EQ(sc->ul_harq[0].state, UL_DT_WAIT_ACK);
    EXPECT_EQ(s1->ul_harq[0].state, UL_DT_WAIT_RX);
    // Released after the walks; the PHICH slots are the scheduler's.
    for (int i = 0; i < ue->c.serv_cell_count; i++)
        for (UlDataTransfer &d : ue->c.serv_cells[i]->ul_harq)
            d.state = UL_DT_NONE;
    enb_ue_free_deferred_run(enb);
    ue = nullptr;
    EXPECT_TRUE(list_empty(&cells[0]->cell_common.ue_list));
}

TEST_F(PuschResult, EntryOfAFreedServingCellIsPassedOver)
{
    LtePuschRx *a = make_rx(ue, sc, {});
    ue_free(ue);
    ue = nullptr;
    EXPECT_EQ(a->st.ue, nullptr);
    results(cells[0], {a});
    EXPECT_EQ(cells[0]->ul_crc_ok, 0);
    EXPECT_EQ(cells[0]->ul_crc_fail, 0);
}

/* ---- Channel-state information ---- */

std::vector<uint8_t>
bits(std::initializer_list<std::pair<int, int>> fields)
{
    std::vector<uint8_t> v;
    for (auto [value, width] : fields)
        for (int i = width - 1; i >= 0; i--)
            v.push_back((uint8_t)((value >> i) & 1));
    return v;
}

TEST(PuschApCsi, ReportLayouts)
{
    // rm31, rank 2, N = 3 sub-bands, 2 antennas: CQI0, 3 x 2, CQI1, 3 x 2, PMI (1 bit).
    {
        const auto ri = bits({{1, 1}});
        const auto cqi = bits({{9, 4}, {1, 2}, {2, 2}, {3, 2}, {7, 4}, {0, 2}, {1, 2}, {2, 2}, {1, 1}});
        int rp = 0, cp = 0;
        PuschApCsiValues v;
        ASSERT_EQ(pusch_ap_csi_cut(ri.data(), 1, cqi.data(), (int)cqi.size(), &rp, &cp, AP_CQI_RM31,
                                   2, 3, 0, &v),
                  0);
        EXPECT_EQ(v.ri, 2);
        EXPECT_EQ(v.cqi[0], 9);
        EXPECT_EQ(v.cqi[1], 7); // read after 4 + 2N bits
        EXPECT_EQ(v.sb_diff[0][2], 3);
        EXPECT_EQ(v.sb_diff[1][1], 1);
        EXPECT_EQ(v.pmi_bits, 1);
        EXPECT_EQ(v.pmi, 1);
        EXPECT_EQ(cp, (int)cqi.size());
    }
    struct Case {
        const char *name;
        int mode, n_ant, ri_value, label;
        std::vector<uint8_t> cqi;
        int cqi0, cqi1, pmi, sb_pos;
    };
    const Case cases[] = {
            {"rm12 rank 1, 2 ports", AP_CQI_RM12, 2, 0, 0, bits({{11, 4}, {2, 2}}), 11, -1, 2, -1},
            {"rm12 rank 2, 2 ports", AP_CQI_RM12, 2, 1, 0, bits({{11, 4}, {5, 4}, {1, 1}}), 11, 5, 1,
             -1},
            {"rm12 rank 1, 4 ports", AP_CQI_RM12, 4, 0, 0, bits({{3, 4}, {13, 4}}), 3, -1, 13, -1},
            {"rm20", AP_CQI_RM20, 1, 0, 0, bits({{6, 4}}), 6, -1, -1, -1},
            {"rm30", AP_CQI_RM30, 2, 1, 0, bits({{15, 4}}), 15, -1, -1, -1},
            {"rm22 rank 2", AP_CQI_RM22, 2, 1, 5,
             bits({{8, 4}, {1, 2}, {4, 4}, {2, 2}, {17, 5}, {0, 1}}), 8, 4, 0, 17},
    };
    for (const Case &c : cases) {
        const auto ri = bits({{c.ri_value, 1}});
        int rp = 0, cp = 0;
        PuschApCsiValues v;
        ASSERT_EQ(pusch_ap_csi_cut(ri.data(), 1, c.cqi.data(), (int)c.cqi.size(), &rp, &cp, c.mode,
                                   c.n_ant, 3, c.label, &v),
                  0)
                << c.name;
        EXPECT_EQ(v.ri, c.ri_value + 1) << c.name;
        EXPECT_EQ(v.cqi[0], c.cqi0) << c.name;
        EXPECT_EQ(v.cqi[1], c.cqi1) << c.name;
        EXPECT_EQ(v.pmi, c.pmi) << c.name;
        EXPECT_EQ(v.sb_pos, c.sb_pos) << c.name;
        EXPECT_EQ(cp, (int)c.cqi.size()) << c.name;
    }
    // Bits ending early.
    const auto cqi = bits({{3, 4}});
    int rp = 0, cp = 0;
    PuschApCsiValues v;
    const auto ri = bits({{1, 1}});
    EXPECT_EQ(pusch_ap_csi_cut(ri.data(), 1, cqi.data(), 4, &rp, &cp, AP_CQI_RM12, 2, 3, 0, &v), -1);
}

TEST_F(PuschResult, PeriodicWidebandCqiOnPusch)
{
    LtePuschRx *a = make_rx(ue, sc, {});
    a->e.n_cqi_bits = 4;
    a->e.cqi = static_cast<uint8_t *>(tvk_mallocz(4));
    a->e.cqi[0] = 1, a->e.cqi[2] = 1; // 1010 = 10
    results(cells[0], {a});
    ASSERT_EQ(Ops::cqi.size(), 1u);
    EXPECT_EQ(Ops::cqi[0], 10);
    // A periodic RI report (2 bits, value 2): rank 3; forced_ri overrides.
    LtePuschRx *b = make_rx(ue, sc, {});
    b->e.n_ri_bits = 2;
    b->e.ri = static_cast<uint8_t *>(tvk_mallocz(2));
    b->e.ri[0] = 1, b->e.ri[1] = 0;
    results(cells[0], {b});
    EXPECT_EQ(sc->ri, 3);
    sc->forced_ri = 2;
    LtePuschRx *c = make_rx(ue, sc, {});
    c->e.n_ri_bits = 2;
    c->e.ri = static_cast<uint8_t *>(tvk_mallocz(2));
    results(cells[0], {c});
    EXPECT_EQ(sc->ri, 2);
    sc->forced_ri = 0;
}

// In a cell SRS subframe a PUSCH that meets the SRS band is shortened (its
// last symbol left to SRS, TS 36.213 8.2); one outside the band is not.
TEST_F(PuschResult, ShortenedInCellSrsSubframes)
{
    LteSrsCellSettings cs = {};
    cs.enabled = 1;
    cs.bw_config = 7; // C_SRS 7: the narrowest cell SRS band, around the centre
    cs.sf_config = 3; // T_SFC 5, offset 0 (TS 36.211 Table 5.5.3.3-1)
    srs_init_config(&cells[0]->ulp.srs, &cs, 0, cells[0]->ul_demod_cfg.n_rb_ul, 0, nullptr);
    cells[0]->srs_present = 1;
    cells[0]->ulp.srs_ready = 1;
    const int n_ul = cells[0]->ul_demod_cfg.n_rb_ul;
    const struct {
        int tti, rb_start, shortened;
    } cases[] = {{500, n_ul / 2, 1}, {501, n_ul / 2, 0}, {505, n_ul / 2, 1}, {500, 0, 0}};
    for (auto c : cases) {
        UlDataTransfer *p = &sc->ul_harq[1];
        *p = UlDataTransfer{};
        p->state = UL_DT_WAIT_RX;
        p->tb_len = 41;
        p->mcs = 6;
        p->mod = 1;
        p->n_rb = 1;
        p->rb_start = c.rb_start;
        p->first_tx = 1;
        LteUlSubframeData sd = {};
        LtePuschRx *rx = rx_pusch_prepare(cells[0], &sd, sc, p, c.tti, 0, 0, 0);
        ASSERT_NE(rx, nullptr);
        EXPECT_EQ(rx->e.shortened, c.shortened) << c.tti << " " << c.rb_start;
        EXPECT_EQ(rx->st.n_symb, 14 - c.shortened);
        rx->e.snr = -200;
        cell_pusch_results(cells[0], &sd);
        lte_ul_work_list_clear(&sd);
    }
    cells[0]->srs_present = 0;
    cells[0]->ulp.srs_ready = 0;
}

// A repetition whose work list came back only when the list was reused
// (its completion lost under load) is handled after the last repetition's
// result moved the process on: its log line still names the transmission it
// was, not the process's new grant.
TEST_F(PuschResult, LateRepetitionLoggedAsSent)
{
    capture_log();
    UlDataTransfer *p = &sc->ul_harq[3];
    *p = UlDataTransfer{};
    p->state = UL_DT_WAIT_RX;
    p->tb_len = 41;
    p->mcs = 6;
    p->mod = 1;
    p->n_rb = 1;
    p->rb_start = 3;
    p->first_tx = 1;
    p->n_retx = 1;
    LteUlSubframeData sd = {};
    LtePuschRx *rx = rx_pusch_prepare(cells[0], &sd, sc, p, 700, 0, 0, 0);
    ASSERT_NE(rx, nullptr);
    rx->rep = 2;
    rx->not_last = 1;
    // The retransmission's last repetition was decoded and the process
    // granted a new block meanwhile.
    p->n_retx = 0;
    lte_ul_subframe_mark_not_received(&sd);
    cell_pusch_results(cells[0], &sd);
    lte_ul_work_list_clear(&sd);
    EXPECT_EQ(phy_logged("retx=1 rep=2"), 1);
    EXPECT_EQ(phy_logged("retx=0"), 0);
    EXPECT_EQ(p->n_retx, 0); // a repetition that is not the last changes nothing
    EXPECT_EQ(p->state, UL_DT_WAIT_RX);
}

// An aperiodic report (rm12, 2 ports, rank 2): the serving cell takes its
// rank, both codewords' wideband CQI and the PMI, and its DL efficiency.
TEST_F(PuschResult, AperiodicReportStored)
{
    cells[0]->dl_mod_cfg.n_antenna_pbch = 2;
    cells[0]->csi.n_antenna_dl = 2;
    cells[0]->csi.ap_cqi_rm = AP_CQI_RM12;
    sc->tm = 4;
    sc->forced_cqi = -1;
    sc->forced_pmi = -1;
    sc->forced_ri = 0;
    UlDataTransfer *p = &sc->ul_harq[2];
    p->state = UL_DT_WAIT_RX;
    p->tb_len = 41;
    p->mcs = 6;
    p->mod = 1;
    p->n_rb = 1;
    p->rb_start = 3;
    p->first_tx = 1;
    p->csi_request = 1;
    LteUlSubframeData sd = {};
    LtePuschRx *rx = rx_pusch_prepare(cells[0], &sd, sc, p, 300, 0, 0, 0);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->e.n_ri_bits, 1);
    rx->e.ri[0] = 1; // rank 2
    // CQI0 11, CQI1 5, PMI 1 (TS 36.212 Table 5.2.2.6.1-1, rank 2: 4 + 4 + 1).
    const uint8_t bits[9] = {1, 0, 1, 1, 0, 1, 0, 1, 1};
    rx->e.n_cqi_bits = 9;
    rx->e.cqi = static_cast<uint8_t *>(tvk_mallocz(9));
    memcpy(rx->e.cqi, bits, 9);
    rx->e.crc_ok[0] = 1;
    rx->e.snr = 10.0f;
    cell_pusch_results(cells[0], &sd);
    tvk_free(rx->e.cqi);
    rx->e.cqi = nullptr;
    lte_ul_work_list_clear(&sd);
    EXPECT_EQ(sc->ri, 2);
    EXPECT_EQ(sc->wb_cqi, 11);
    EXPECT_EQ(sc->res.wb_cqi_cw1, 5);
    EXPECT_EQ(sc->pmi, 1);
    EXPECT_GT(sc->ulp.dl_eff_smooth, 0.0f);
    EXPECT_TRUE(Ops::cqi.empty()); // not read again as a periodic report
}

/* ---- UL SNR update ---- */

TEST_F(PuschResult, SnrUpdateEfficiencyAndSmoothing)
{
    // The efficiency of an MCS: TBS at 100 PRBs over 100 x 144 REs.
    for (int mcs : {0, 10, 28}) {
        const int itbs = mcs <= 10 ? mcs : mcs <= 20 ? mcs - 1 : mcs - 2;
        EXPECT_NEAR(ul_mcs_efficiency(0, mcs),
                    8.0 * get_transport_block_size(100, itbs) / 14400.0, 1e-5)
                << mcs;
    }
    EXPECT_NEAR(ul_mcs_efficiency(0, 0), 0.194, 5e-4);
    cells[0]->ul_64qam = 1;
    enb->smoothing = 0.9f;
    ue_ul_snr_update(sc, 10.0f, 4, 0);
    const float e1 = sc->ul_eff;
    EXPECT_FLOAT_EQ(sc->ul_bits_per_re, e1); // the first value as is
    ue_ul_snr_update(sc, 25.0f, 4, 0);
    EXPECT_NEAR(sc->ul_bits_per_re, 0.1f * sc->ul_eff + 0.9f * e1, 1e-5);
    EXPECT_GT(sc->ul_eff, e1);
    // A headroom of -3 dB reported on 2 PRBs: at 8 PRBs the UE lacks
    // 10 log10(8) - (10 log10(2) - 3) dB, added to the SNR.
    ue_set_phr(sc, 2, 20, PHR_ABSENT);
    ue_ul_snr_update(sc, 5.0f, 8, 0);
    EXPECT_NEAR(sc->ul_snr, 5.0f + 10 * log10(8.0) - (10 * log10(2.0) - 3.0), 1e-4);
    EXPECT_FLOAT_EQ(sc->ul_snr_raw, 5.0f);
    // Enough headroom: unchanged.
    ue_set_phr(sc, 2, 40, PHR_ABSENT);
    ue_ul_snr_update(sc, 5.0f, 8, 0);
    EXPECT_FLOAT_EQ(sc->ul_snr, 5.0f);
}

} // namespace

namespace
{

/* ---- PUSCH reception records ---- */

TEST_F(PuschResult, ReceptionRecordOfAGrant)
{
    cells[0]->dl_mod_cfg.n_antenna_pbch = 2;
    cells[0]->csi.ap_cqi_rm = AP_CQI_RM31;
    UlDataTransfer *p = &sc->ul_harq[3];
    p->state = UL_DT_WAIT_RX;
    p->tb_len = 41;
    p->mcs = 6;
    p->mod = 1;
    p->rv_idx = 2;
    p->n_rb = 1;
    p->rb_start = 3;
    p->cyclic_shift = 2;
    p->first_tx = 1;
    p->csi_request = 1;
    LteUlSubframeData sd = {};
    LtePuschRx *rx = rx_pusch_prepare(cells[0], &sd, sc, p, 456, 0, 0, 0);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(sd.n_pusch, 1);
    EXPECT_EQ(sd.pusch[0], &rx->e);
    const LteUlPuschEntry *e = &rx->e;
    ASSERT_EQ(e->rb_alloc[0].n_ranges, 1);
    EXPECT_EQ(e->rb_alloc[0].ranges[0].start, 3);
    EXPECT_EQ(e->rb_alloc[0].ranges[0].len, 1);
    EXPECT_EQ(e->cw[0].tb_len, 41);
    EXPECT_EQ(e->cw[0].rv, 2);
    EXPECT_EQ(e->cw[0].mod, 1);
    EXPECT_EQ(e->dmrs_cs_field, 2);
    EXPECT_EQ(e->rnti, ue->c.rnti);
    EXPECT_NE(e->harq, nullptr);
    EXPECT_EQ(e->tb_buf, rx->pdu);
    EXPECT_EQ(rx->i_tbs, 6);
    // 14 PUSCH symbols with DMRS (normal CP), not shortened without SRS.
    EXPECT_EQ(rx->st.n_symb, 14);
    EXPECT_EQ(e->shortened, 0);
    // Aperiodic CSI of the own cell: 1 RI bit (2 ports), the CQI sized
    // after the RI is decoded.
    EXPECT_EQ(rx->st.n_ap_csi, 1);
    EXPECT_EQ(e->n_ri_bits, 1);
    // Mode 3-1 on 25 PRBs (N = 7 sub-bands of 4 PRBs), 2 ports (TS 36.212
    // 5.2.2.6.2): rank 1: 4 + 2N + 2 PMI bits; rank 2: 2 (4 + 2N) + 1.
    EXPECT_EQ(e->n_cqi_bits_pre_ri, 4 + 14 + 2);
    ASSERT_NE(e->cqi_size, nullptr);
    rx->e.ri[0] = 1; // rank 2
    EXPECT_EQ(e->cqi_size(&rx->e), 2 * (4 + 14) + 1);
    rx->e.ri[0] = LTE_UCI_DTX; // erased: rank 1
    EXPECT_EQ(e->cqi_size(&rx->e), 4 + 14 + 2);
    // The demodulator's verdict comes back: the block is acknowledged.
    rx->e.ri[0] = 0;
    rx->e.crc_ok[0] = 1;
    rx->e.snr = 10.0f;
    cell_pusch_results(cells[0], &sd);
    lte_ul_work_list_clear(&sd);
    EXPECT_EQ(booked(sc, 3), UL_HI_ACK);
    EXPECT_EQ(p->csi_request, 0);
    // A grant with neither data nor CSI is cancelled.
    UlDataTransfer *q = &sc->ul_harq[4];
    q->state = UL_DT_WAIT_RX;
    q->tb_len = 0;
    q->csi_request = 0;
    LteUlSubframeData sd2 = {};
    EXPECT_EQ(rx_pusch_prepare(cells[0], &sd2, sc, q, 457, 0, 0, 0), nullptr);
    EXPECT_EQ(q->state, UL_DT_NONE);
    EXPECT_EQ(sd2.n_pusch, 0);
}

TEST_F(PuschResult, ReceptionRecordOfAFreedUeKeepsItsSoftBuffer)
{
    UlDataTransfer *p = &sc->ul_harq[0];
    p->state = UL_DT_WAIT_RX;
    p->tb_len = 100;
    p->n_rb = 2;
    p->mod = 1;
    LteUlSubframeData sd = {};
    LtePuschRx *rx = rx_pusch_prepare(cells[0], &sd, sc, p, 10, 0, 0, 0);
    ASSERT_NE(rx, nullptr);
    p->state = UL_DT_NONE;
    ue_free(ue);
    ue = nullptr;
    EXPECT_EQ(rx->st.ue, nullptr);
    EXPECT_NE(rx->e.harq, nullptr); // still referenced by the record
    cell_pusch_results(cells[0], &sd);
    lte_ul_work_list_clear(&sd);
    EXPECT_EQ(cells[0]->ul_crc_fail, 0);
}

} // namespace

namespace
{

/* ---- UCI on PUSCH ---- */

TEST_F(PuschResult, UciGoesOnThePuschWithAperiodicCsiElseTheFirst)
{
    for (LteCell *c : cells)
        for (ListHead &l : c->uci_lists)
            init_list_head(&l);
    UeServCell *s1 = ue_scell_new(ue, cells[1], 1);
    ASSERT_NE(s1, nullptr);
    const int tti = 1234, idx = tti % UCI_PATTERN_LEN;
    // A PUSCH on the secondary cell only: the primary cell's UCI goes there.
    UlDataTransfer *q = &s1->ul_harq[1];
    ue_resolve_scells_pusch_uci(s1, q, tti, 1);
    EXPECT_EQ(s1->res.uci[idx].pusch, q);
    EXPECT_EQ(s1->res.uci[idx].carries_uci, 1);
    EXPECT_EQ(sc->res.uci[idx].uci_on_scell, 1);
    EXPECT_NE(sc->res.uci[idx].link.next, nullptr); // linked into the cell's list
    // The primary cell gets a PUSCH too: it carries the UCI.
    UlDataTransfer *p = &sc->ul_harq[2];
    ue_resolve_scells_pusch_uci(sc, p, tti, 1);
    EXPECT_EQ(sc->res.uci[idx].uci_on_scell, 0);
    EXPECT_EQ(s1->res.uci[idx].carries_uci, 0);
    // Unless the secondary cell's grant asks for aperiodic CSI.
    q->csi_request = 1;
    ue_resolve_scells_pusch_uci(s1, q, tti, 1);
    EXPECT_EQ(sc->res.uci[idx].uci_on_scell, 1);
    EXPECT_EQ(s1->res.uci[idx].carries_uci, 1);
    // A bundle of 4 registers 4 consecutive FDD subframes.
    ue_resolve_scells_pusch_uci(sc, p, 20, 4);
    for (int t = 20; t < 24; t++)
        EXPECT_EQ(sc->res.uci[t].pusch, p) << t;
    EXPECT_EQ(sc->res.uci[24].pusch, nullptr);
    // Another uplink entry sets only its mark.
    ue_resolve_scells_pusch_uci(sc, nullptr, 30, 1);
    EXPECT_EQ(sc->res.uci[30].pusch_uci, 1);
    EXPECT_EQ(sc->res.uci[30].pusch, nullptr);
    // Clear before the serving cells go.
    for (UeServCell *s : {sc, s1})
        for (int i = 0; i < UCI_PATTERN_LEN; i++) {
            UeUciItem *it = &s->res.uci[i];
            it->pusch = nullptr;
            it->pusch_uci = it->carries_uci = it->uci_on_scell = 0;
            uci_item_relink(it, i);
        }
    ue_scell_free(ue, s1);
}

} // namespace
