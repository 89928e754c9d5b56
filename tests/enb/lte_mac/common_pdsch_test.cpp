// Common downlink channels of an LTE cell: SIB1 and SI messages on the
// SI-RNTI, random-access responses and paging, on a cell built from its
// configuration. Expected values come from TS 36.321 6.1.5/6.2.2/6.2.3 (RAR
// layout, packed here bit by bit), TS 36.304 7 (paging frames and
// occasions, computed here from the formulas), TS 36.331 5.2.1.2 (SI
// windows, by a python enumeration) and tshark's MAC-LTE and LTE RRC
// dissectors.
#include "enb/lte_mac/common_pdsch.h"

#include "../lte_cell/lte_cell_fixture.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"
#include "tti_window.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/hook/hook_host.h"
#include "common/log.h"
#include "common/pcap.h"
#include "common/rnd.h"
#include "common/timer.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "libcutils/alloc.h"
#include "libcutils/hash_map.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_tbs.h"

#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

using namespace enb_test;

/* ---- Independent references ---- */

// MSB-first bit writer.
struct Bits {
    std::vector<uint8_t> b;
    int n = 0;
    void put(uint32_t v, int w)
    {
        for (int i = w - 1; i >= 0; i--) {
            if (n % 8 == 0)
                b.push_back(0);
            if ((v >> i) & 1)
                b.back() |= (uint8_t)(0x80 >> (n % 8));
            n++;
        }
    }
};

struct Rar {
    int rapid, ta;
    uint32_t grant;
    int tc_rnti;
};

// TS 36.321 6.1.5 / 6.2.2 / 6.2.3: [E T R R BI] then E T RAPID per RAR,
// then R TA(11) grant(20) temporary C-RNTI(16) per RAR.
std::vector<uint8_t>
rar_reference(int bi, const std::vector<Rar> &rars)
{
    Bits w;
    if (bi >= 0) {
        w.put(1, 1);
        w.put(0, 1);
        w.put(0, 2);
        w.put((uint32_t)bi, 4);
    }
    for (size_t i = 0; i < rars.size(); i++) {
        w.put(i + 1 < rars.size() ? 1 : 0, 1);
        w.put(1, 1);
        w.put((uint32_t)rars[i].rapid, 6);
    }
    for (const Rar &r : rars) {
        const int ta = r.ta < 0 ? 0 : r.ta > 1282 ? 1282 : r.ta;
        w.put(0, 1);
        w.put((uint32_t)ta, 11);
        w.put(r.grant, 20);
        w.put((uint32_t)r.tc_rnti, 16);
    }
    return w.b;
}

// TS 36.304 7.1 and Tables 7.2-1 (FDD) / 7.2-2 (TDD), with nB as a fraction.
struct Po {
    int pf;  // SFN mod T
    int sf;  // paging-occasion subframe
    int pfs; // frames between paging frames within T (T / N)
};

Po
paging_reference(int g, int T, int ue_id, bool tdd)
{
    const double nb = 4.0 * T / std::pow(2.0, g);
    const int N = (int)std::min<double>(T, nb);
    const int Ns = (int)std::max(1.0, nb / T);
    const int pf = (T / N) * (ue_id % N);
    const int i_s = (ue_id / N) % Ns;
    static const int fdd[5][4] = {{}, {9, -1, -1, -1}, {4, 9, -1, -1}, {}, {0, 4, 5, 9}};
    static const int tdd_t[5][4] = {{}, {0, -1, -1, -1}, {0, 5, -1, -1}, {}, {0, 1, 5, 6}};
    return Po{pf, tdd ? tdd_t[Ns][i_s] : fdd[Ns][i_s], T / N};
}

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool
has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Distributed VRB to PRB of one slot, gap 1 (TS 36.211 6.2.3.2), from the
// interleaver's definition: VRBs written row by row into 4 columns of N_row
// rows, N_null / 2 nulls at the end of columns 2 and 4, read column by
// column; the odd slot shifted by N~_VRB / 2; the upper half moved by the
// gap. @p p the RBG size, @p n_gap N_gap, @p nt N~_VRB.
int
dvrb_to_prb(int p, int n_gap, int nt, int v, int slot)
{
    const int n_row = (nt + 4 * p - 1) / (4 * p) * p;
    const int n_null = 4 * n_row - nt;
    std::vector<std::vector<int>> m(4, std::vector<int>((size_t)n_row, -1));
    int next = 0;
    for (int r = 0; r < n_row; r++)
        for (int col = 0; col < 4; col++)
            if (!(col % 2 == 1 && r >= n_row - n_null / 2))
                m[(size_t)col][(size_t)r] = next++;
    int q = 0, pos = 0;
    for (int col = 0; col < 4; col++)
        for (int r = 0; r < n_row; r++) {
            if (m[(size_t)col][(size_t)r] < 0)
                continue;
            if (m[(size_t)col][(size_t)r] == v)
                q = pos;
            pos++;
        }
    if (slot == 1)
        q = (q + nt / 2) % nt;
    return q < nt / 2 ? q : q + n_gap - nt / 2;
}

/* ---- Fixture ---- */

class CommonPdschTest : public LteCellTest
{
  protected:
    EnbCtx *enb = nullptr;
    LteCell *c = nullptr;
    LteDlSfNode *node = nullptr;
    char log_path[40] = "/tmp/common_pdsch_XXXXXX";

    /// The cell of @p keys (default SI keys) with a base station around it.
    LteCell *build(const std::string &keys = "")
    {
        c = make(si_keys() + (keys.empty() ? "" : ", " + keys));
        if (!c)
            return nullptr;
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        enb->log = lte_log_new(0);
        lte_log_set_level(enb->log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        lte_log_set_level(enb->log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        const int fd = mkstemp(log_path);
        close(fd);
        lte_log_open_file(enb->log, log_path);
        lte_timer_wheel_init(&enb->wheel, 1024, 0);
        enb->ue_id_map = lte_hash_map_new(6);
        enb->erab_map = lte_hash_map_new(6);
        enb->rnd = rnd_init(7);
        c->cell_common.enb = enb;
        c->cell_common.log = enb->log;
        return c;
    }

    /// Starts TTI @p t as the per-subframe processing would: clock, the
    /// band's RB map with the synchronisation RBs, free CCEs, a new node.
    void start(int t, int cfi = 2)
    {
        t %= 10240;
        c->clk.sfn = t / 10;
        c->clk.sf = t % 10;
        c->tti.dl_tti = t;
        c->rb_params.cur_sf = t;
        c->rb_params.cur_sf_idx = t % 10;
        c->rb_params.cfi = cfi;
        c->da.rb_map[0] = c->dl_rb_mask[0];
        c->da.rb_map[1] = c->dl_rb_mask[1];
        dl_block_sync_rbs(c, c->da.rb_map, t % 10);
        memset(c->da.cce_map, 0, sizeof c->da.cce_map);
        c->da.n_cce = c->n_cce[cfi];
        c->da.used_cce = 0;
        lte_dl_sf_node_free(node);
        node = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        c->tti.node = node;
        c->tti.dci_count = 0;
    }

    const uint8_t *tb(int i = 0) const
    {
        return static_cast<const uint8_t *>(tvk_ref_data(node->desc.pdsch[i].cw[0].tb_buf));
    }

    LteUeCtx *new_ra_ue(int ra_tti, int ra_rnti, int rapid, int ta)
    {
        LteUeCtx *ue = ue_alloc(c, -1);
        EXPECT_NE(ue, nullptr);
        ue->ra_tti = ra_tti;
        ue->ra_rnti = (uint16_t)ra_rnti;
        ue->ra_rapid = (uint8_t)rapid;
        ue->ra_ta = (int16_t)ta;
        list_add_tail(&ue->ra_link, &c->ra_list);
        enb_set_ue_state(&ue->c, UE_STATE_RA);
        return ue;
    }

    int log_count(const std::string &text) const
    {
        fflush(enb->log->file);
        std::ifstream f(log_path);
        int n = 0;
        for (std::string line; std::getline(f, line);)
            n += has(line, text);
        return n;
    }

    void TearDown() override
    {
        lte_dl_sf_node_free(node);
        if (c) {
            CellCommon *cm = &c->cell_common;
            while (!list_empty(&cm->ue_list)) {
                UECommon *ue = list_first_entry(&cm->ue_list, UECommon, link);
                ue->counted = 0;
                ue_free(lte_ue(ue));
            }
            if (enb && enb->pcap.writer)
                lte_pcap_close(enb->pcap.writer);
            tvk_free(c->tti.dci);
            c->tti.dci = nullptr;
            cm->enb = nullptr;
            cm->log = nullptr;
        }
        LteCellTest::TearDown();
        if (enb) {
            lte_hash_map_free(enb->ue_id_map);
            lte_hash_map_free(enb->erab_map);
            lte_timer_wheel_end(&enb->wheel);
            lte_log_free(enb->log);
            rnd_end(enb->rnd);
            unlink(log_path);
            free(enb);
        }
    }
};

/* ---- Random-access responses ---- */

TEST(RarPdu, BackoffTwoUesAndTaClamp)
{
    uint8_t buf[64];
    const uint8_t rapid[2] = {17, 63};
    const int ta[2] = {1300, -1};
    const uint32_t grant[2] = {0xABCDE, 0x12345};
    const uint16_t rnti[2] = {0x003D, 0xFFF3};
    const int len = rar_build_pdu(buf, 5, 2, rapid, ta, grant, rnti);
    ASSERT_EQ(len, 15); // 1 + 2 + 2 x 6
    const auto ref = rar_reference(5, {{17, 1300, 0xABCDE, 0x003D}, {63, -1, 0x12345, 0xFFF3}});
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), ref);
    // Without backoff and with the largest TA that is sent as is.
    const int ta2[1] = {1282};
    const int len2 = rar_build_pdu(buf, -1, 1, rapid, ta2, grant, rnti);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len2),
              rar_reference(-1, {{17, 1282, 0xABCDE, 0x003D}}));
}

TEST_F(CommonPdschTest, RarAnswersOneRaRntiPerSubframe)
{
    ASSERT_NE(build(), nullptr);
    c->cell_common.rar_backoff_index = 5;
    LteUeCtx *a = new_ra_ue(100, 2, 17, 1300);
    LteUeCtx *b = new_ra_ue(100, 2, 40, -1);
    LteUeCtx *d = new_ra_ue(100, 3, 5, 20);

    start(103);
    send_rar(c);
    ASSERT_EQ(node->desc.n_pdsch, 1);
    const LtePdschEntry &e = node->desc.pdsch[0];
    EXPECT_EQ(e.rnti, 2);
    EXPECT_EQ(e.cw[0].rv, 0);
    ASSERT_GE(e.cw[0].tb_len, 15);
    const auto ref = rar_reference(5, {{17, 1300, (uint32_t)a->ra_ul_grant, a->c.rnti},
                                       {40, -1, (uint32_t)b->ra_ul_grant, b->c.rnti}});
    EXPECT_EQ(std::vector<uint8_t>(tb(), tb() + 15), ref);
    for (int i = 15; i < e.cw[0].tb_len; i++)
        EXPECT_EQ(tb()[i], 0) << i;
    EXPECT_EQ(a->c.state, UE_STATE_RECV_MSG3);
    EXPECT_EQ(b->c.state, UE_STATE_RECV_MSG3);
    EXPECT_EQ(d->c.state, UE_STATE_RA);
    // Each answered UE's UL HARQ process of subframe 103 + 6 waits for its
    // Msg3 as granted, and the uplink preparation of that subframe sees it.
    for (LteUeCtx *u : {a, b}) {
        UeServCell *sc = u->c.serv_cells[0];
        ASSERT_NE(sc, nullptr);
        const uint32_t g = (uint32_t)u->ra_ul_grant;
        ASSERT_EQ(g >> 19 & 1, 0u); // no hopping in this cell
        const int h = ul_harq_process_for_tti(c, sc, 109);
        ASSERT_GE(h, 0);
        const UlDataTransfer *p = &sc->ul_harq[h];
        EXPECT_EQ(p->state, UL_DT_WAIT_RX);
        EXPECT_EQ(p->rx_tti, 109);
        EXPECT_EQ(p->pdcch_grant, 0);
        EXPECT_EQ(p->mcs, g >> 5 & 15);
        EXPECT_EQ((uint32_t)lte_riv_encode(p->rb_start, p->n_rb, 50), g >> 9 & 0x3FF);
        // I_TBS of the PUSCH MCS (TS 36.213 Table 8.6.1-1).
        const int itbs = p->mcs <= 10 ? p->mcs : p->mcs <= 20 ? p->mcs - 1 : p->mcs - 2;
        EXPECT_EQ(p->tb_len, get_transport_block_size(p->n_rb, itbs));
        EXPECT_GT(p->tb_len, 8);
        EXPECT_EQ(sc->res.uci[109 % UCI_PATTERN_LEN].pusch, p);
    }
    // A UE still waiting for its response has no Msg3 expected.
    for (int h = 0; h < LTE_UL_HARQ_MAX; h++)
        EXPECT_EQ(d->c.serv_cells[0]->ul_harq[h].state, UL_DT_NONE) << h;
    ASSERT_EQ(c->tti.dci_count, 1);
    const LteDciRecord &r = c->tti.dci[0];
    EXPECT_EQ(r.rnti, 2);
    EXPECT_EQ(r.format, LTE_DCI_FORMAT_1A);
    EXPECT_EQ(r.log2_aggr, std::min<int>(c->rar_pdcch_format, c->max_common_aggr_index));
    EXPECT_EQ(r.p.rb_assign,
              (uint32_t)lte_riv_encode(e.rb_alloc[0].ranges[0].start, e.rb_alloc[0].n_prb, 50));
    EXPECT_EQ(log_count("RAR:"), 1);

    // The second RA-RNTI in the next subframe.
    start(104);
    send_rar(c);
    ASSERT_EQ(node->desc.n_pdsch, 1);
    EXPECT_EQ(node->desc.pdsch[0].rnti, 3);
    EXPECT_EQ(d->c.state, UE_STATE_RECV_MSG3);
    EXPECT_TRUE(list_empty(&c->ra_list));
    start(105);
    send_rar(c);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(c->tti.dci_count, 0);
}

TEST_F(CommonPdschTest, RarWindowExpiryFreesTheUe)
{
    ASSERT_NE(build(), nullptr);
    const int w = 10; // ra-ResponseWindowSize of the test configuration (sf10)
    ASSERT_EQ(c->bcch.sib2->radioResourceConfigCommon.rach_ConfigCommon.ra_SupervisionInfo
                      .ra_ResponseWindowSize,
              7u);
    new_ra_ue(10230, 5, 1, 0);
    // Without a PDCCH the response waits; the window wraps over TTI 10239.
    start(10235);
    c->da.n_cce = 0;
    send_rar(c);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(c->cell_common.ue_ctx_count, 1);
    start(10230 + w - 1); // the last TTI of the window
    c->da.n_cce = 0;
    send_rar(c);
    EXPECT_EQ(c->cell_common.ue_ctx_count, 1);
    start((10230 + w) % 10240);
    send_rar(c);
    EXPECT_EQ(c->cell_common.ue_ctx_count, 0);
    EXPECT_TRUE(list_empty(&c->ra_list));
    EXPECT_EQ(log_count("Freeing UE"), 1);
    EXPECT_EQ(node->desc.n_pdsch, 0);
}

TEST_F(CommonPdschTest, RarWithTheEightSubframeCondition)
{
    ASSERT_NE(build(), nullptr);
    for (int k = 0; k < 8; k++) {
        LteUeCtx *ue = new_ra_ue(800, 10, 3, 0);
        ue->ra_cycle = (uint8_t)(k + 1);
        int answered = -1;
        for (int t = 801; t < 809 && answered < 0; t++) {
            start(t);
            send_rar(c);
            if (node->desc.n_pdsch)
                answered = t;
        }
        // The first TTI of 801..808 whose position mod 8 is k + 4 or k - 3.
        int want = -1;
        for (int t = 801; t < 809 && want < 0; t++)
            if (t % 8 == (k + 4) % 8 || t % 8 == (k + 5) % 8)
                want = t;
        EXPECT_EQ(answered, want) << k;
        EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
    }
}

TEST_F(CommonPdschTest, RarStaysPendingUntilItsPdschIsPlaced)
{
    ASSERT_NE(build(), nullptr);
    c->use_dci_1c = 1; // distributed blocks: a contiguous free run is not enough
    LteUeCtx *a = new_ra_ue(400, 6, 8, 10);
    start(403);
    c->da.rb_map[0] = ~uint64_t(0) << 10;
    c->da.rb_map[1] = ~uint64_t(0);
    send_rar(c);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(c->tti.dci_count, 0);
    EXPECT_EQ(c->da.used_cce, 0);
    EXPECT_EQ(a->c.state, UE_STATE_RA);
    EXPECT_FALSE(list_empty(&c->ra_list));
    EXPECT_EQ(log_count("RAR:"), 0);
    start(404);
    send_rar(c);
    ASSERT_EQ(node->desc.n_pdsch, 1);
    EXPECT_EQ(c->tti.dci[0].format, LTE_DCI_FORMAT_1C);
    EXPECT_EQ(a->c.state, UE_STATE_RECV_MSG3);
    EXPECT_TRUE(list_empty(&c->ra_list));
}

/* ---- SIB1 and SI messages ---- */

TEST_F(CommonPdschTest, Sib1RedundancyVersionsOverEightFrames)
{
    ASSERT_NE(build(), nullptr);
    const int expected_rv[4] = {0, 2, 3, 1};
    for (int sfn = 0; sfn < 8; sfn++) {
        start(10 * sfn + 5);
        enb_add_sibs(c);
        std::vector<int> sib1;
        for (int i = 0; i < node->desc.n_pdsch; i++)
            if (node->desc.pdsch[i].rnti == LTE_SI_RNTI &&
                memcmp(tb(i), c->bcch.segments[0].data, (size_t)c->bcch.segments[0].len) == 0)
                sib1.push_back(node->desc.pdsch[i].cw[0].rv);
        if (sfn % 2) {
            EXPECT_TRUE(sib1.empty()) << sfn;
        } else {
            ASSERT_EQ(sib1.size(), 1u) << sfn;
            EXPECT_EQ(sib1[0], expected_rv[(sfn / 2) % 4]) << sfn;
        }
    }
    EXPECT_GE(log_count("harq=sib1 prb="), 4);
    EXPECT_EQ(log_count("BCCH: SIB1"), 1); // at the first transmission (rv 0, frame 0)
}

TEST_F(CommonPdschTest, SiMessagesAtTheirWindowOffsets)
{
    ASSERT_NE(build(), nullptr);
    const int w = si_window_length_ms((int)sib1_of(c)->si_WindowLength);
    ASSERT_GT(w, 0);
    char path[] = "/tmp/si_tx_due_XXXXXX";
    const int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    const int rv_to_j[4] = {0, 3, 1, 2};
    int count = 0;
    for (int t = 0; t < 10240; t++) {
        start(t);
        enb_add_sibs(c);
        for (int i = 0; i < node->desc.n_pdsch; i++) {
            const LtePdschEntry &e = node->desc.pdsch[i];
            for (int k = 0; k < c->bcch.n_sched_sibs; k++) {
                const BcchSegment &s = c->bcch.sched_sibs[k].segments[0];
                if (e.cw[0].tb_len >= s.len && memcmp(tb(i), s.data, (size_t)s.len) == 0) {
                    fprintf(f, "%d %d %d\n", t, k, rv_to_j[e.cw[0].rv]);
                    count++;
                }
            }
        }
    }
    fclose(f);
    ASSERT_GT(count, 0);
    std::string offsets, periods;
    for (int i = 0; i < c->sib_sfn_offset_count; i++)
        offsets += (i ? "," : "") + std::to_string(c->sib_sfn_offset[i]);
    const LteRrc_SchedulingInfoList &l = sib1_of(c)->schedulingInfoList;
    for (uint64_t i = 0; i < l.count; i++)
        periods += (i ? "," : "") + std::to_string(8 << l.elems[i].si_Periodicity);
    const std::string out =
            run("/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/si_window_due.py " + std::to_string(w) +
                " " + offsets + " " + periods + " " + path + " 2>&1");
    unlink(path);
    if (out.empty())
        NORVEX_SKIP("python3 did not run");
    EXPECT_EQ(out, "OK " + std::to_string(count) + "\n");
    EXPECT_EQ(c->si_skipped, 0);
}

TEST_F(CommonPdschTest, SiWithoutPdcchIsSkippedAndCounted)
{
    ASSERT_NE(build(), nullptr);
    start(5);
    c->da.n_cce = 0; // no candidate in the common search space
    enb_add_sibs(c);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(c->si_skipped, 1);
    EXPECT_EQ(log_count("SIB1 not sent: cannot allocate PDCCH"), 1);
    // The next SIB1 goes out.
    start(25);
    enb_add_sibs(c);
    EXPECT_EQ(node->desc.n_pdsch, 1);
    EXPECT_EQ(c->si_skipped, 1);
}

TEST_F(CommonPdschTest, TooLongSiIsSkippedAndCounted)
{
    ASSERT_NE(build(), nullptr);
    // SIB1 grown past the largest common transport block.
    BcchSegment &s = c->bcch.segments[0];
    s.data = static_cast<uint8_t *>(asn1_realloc(s.data, SI_MAX_LEN + 1));
    s.len = SI_MAX_LEN + 1;
    start(5);
    enb_add_sibs(c);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(c->tti.dci_count, 0);
    EXPECT_EQ(c->si_skipped, 1);
    EXPECT_EQ(c->da.used_cce, 0);
}

/* ---- Common PDSCH ---- */

TEST_F(CommonPdschTest, Format1aBlockAndResourceBlocks)
{
    ASSERT_NE(build(), nullptr);
    struct Case {
        int len;
        float cr;
    };
    for (const Case &k : {Case{7, 0.1f}, Case{30, 0.2f}, Case{100, 0.3f}, Case{277, 0.5f}}) {
        start(1);
        const int cce = pdcch_alloc_common(&c->da, 2);
        ASSERT_GE(cce, 0);
        std::vector<uint8_t> msg((size_t)k.len, 0x5A);
        ASSERT_EQ(lte_common_pdsch_tx(c, LTE_P_RNTI, msg.data(), k.len, 0, k.cr, cce, 2), 0);
        ASSERT_EQ(node->desc.n_pdsch, 1);
        const LtePdschEntry &e = node->desc.pdsch[0];
        // Smallest TBS of N_PRB 2 or 3 (TS 36.213 Table 7.1.7.2.1-1) holding the message.
        int best = 1 << 30;
        for (int col = 2; col <= 3; col++)
            for (int i = 0; i <= 26; i++) {
                const int x = get_transport_block_size(col, i);
                if (x >= k.len && x < best)
                    best = x;
            }
        EXPECT_EQ(e.cw[0].tb_len, best) << k.len;
        // The DCI names it: TBS index as MCS, the column in the TPC LSB.
        const LteDciRecord &d = c->tti.dci[0];
        EXPECT_EQ(get_transport_block_size(2 + (int)(d.p.tpc & 1), d.p.mcs[0]), best) << k.len;
        EXPECT_LE(d.p.mcs[0], 26);
        // N = ceil(round(8 (TBS + 3) / r) / G), G = 2 x data REs of one RB.
        const int re = c->rb_tables.re[1][0] - c->rb_tables.cch_re[1];
        const int n = (int)std::ceil(std::round(8.0 * (best + 3) / k.cr) / (2.0 * re));
        EXPECT_EQ(e.rb_alloc[0].n_prb, n) << k.len;
        EXPECT_EQ(e.cw[0].mod, 1);
        EXPECT_EQ(e.tx_mode, 0);
        EXPECT_EQ(memcmp(tb(), msg.data(), msg.size()), 0);
        EXPECT_EQ(d.p.rb_assign, (uint32_t)lte_riv_encode(e.rb_alloc[0].ranges[0].start, n,
                                                          c->dl_mod_cfg.n_rb_dl));
        for (int rb = e.rb_alloc[0].ranges[0].start; rb < e.rb_alloc[0].ranges[0].start + n; rb++)
            EXPECT_TRUE((c->da.rb_map[rb >> 6] >> (rb & 63)) & 1) << rb;
    }
    EXPECT_EQ(log_count("harq=paging prb="), 4);
}

// MSB-first field reader of a DCI payload.
struct BitReader {
    const uint8_t *b;
    int pos = 0;
    uint32_t get(int w)
    {
        uint32_t v = 0;
        for (int i = 0; i < w; i++, pos++)
            v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
        return v;
    }
};

// TS 36.213 7.1.6.3.
int
riv_reference(int start, int len, int n)
{
    return len - 1 <= n / 2 ? n * (len - 1) + start : n * (n - len + 1) + (n - 1 - start);
}

// The DCI records packed as the control encoding packs them, read back
// field by field as TS 36.212 5.3.3.1.3 (1A with SI/P/RA-RNTI) and
// 5.3.3.1.4 (1C) lay them out, 50 RBs FDD.
TEST_F(CommonPdschTest, DciPayloadsOfTheCommonFormats)
{
    ASSERT_NE(build(), nullptr);
    start(1);
    uint8_t msg[100] = {};
    ASSERT_EQ(lte_common_pdsch_tx(c, (uint16_t)7, msg, 100, 0, 0.3f, 0, 2), 0);
    const LtePdschEntry &e = node->desc.pdsch[0];
    LteDciRecord d = c->tti.dci[0];
    ASSERT_EQ(d.dci_size, 27); // 26 bits, ambiguous: one padding bit
    uint8_t buf[16] = {};
    lte_dci_encode(buf, &d.p, d.dci_size, &c->rb_map.bw, &c->rb_params.ul_bw, 1);
    BitReader r{buf};
    EXPECT_EQ(r.get(1), 1u); // format 1A
    EXPECT_EQ(r.get(1), 0u); // localized
    EXPECT_EQ((int)r.get(11),
              riv_reference(e.rb_alloc[0].ranges[0].start, e.rb_alloc[0].n_prb, 50));
    const uint32_t mcs = r.get(5);
    r.get(3);                // HARQ process, reserved
    r.get(1);                // NDI, reserved (localized)
    EXPECT_EQ(r.get(2), 0u); // rv
    const uint32_t tpc = r.get(2);
    EXPECT_EQ(get_transport_block_size(2 + (int)(tpc & 1), (int)mcs), e.cw[0].tb_len);

    c->use_dci_1c = 1;
    start(1);
    ASSERT_EQ(lte_common_pdsch_tx(c, LTE_SI_RNTI, msg, 60, 1, 0.2f, 0, 2), 0);
    d = c->tti.dci[0];
    const LtePdschEntry &e1 = node->desc.pdsch[0];
    ASSERT_EQ(d.dci_size, 13); // gap bit, 7-bit RIV, 5-bit TBS index
    memset(buf, 0, sizeof buf);
    lte_dci_encode(buf, &d.p, d.dci_size, &c->rb_map.bw, &c->rb_params.ul_bw, 1);
    BitReader r1{buf};
    EXPECT_EQ(r1.get(1), 0u); // N_gap,1
    const int riv = (int)r1.get(7);
    const int itbs = (int)r1.get(5);
    // TS 36.213 Table 7.1.7.2.3-1: the smallest block of 60 bytes is 488 bits.
    EXPECT_EQ(itbs, 15);
    EXPECT_EQ(e1.cw[0].tb_len, 61);
    // RIV over N'_VRB = floor(46 / 4) = 11 in steps of 4 RBs.
    const int l = e1.rb_alloc[0].n_prb / 4;
    std::set<int> prbs;
    for (int k = 0; k < e1.rb_alloc[0].n_ranges; k++)
        for (int q = 0; q < e1.rb_alloc[0].ranges[k].len; q++)
            prbs.insert(e1.rb_alloc[0].ranges[k].start + q);
    int s_vrb = -1;
    for (int s0 = 0; s0 + l <= 11 && s_vrb < 0; s0++) {
        std::set<int> want;
        for (int v = 4 * s0; v < 4 * (s0 + l); v++)
            want.insert(dvrb_to_prb(3, 27, 46, v, 0));
        if (want == prbs)
            s_vrb = s0;
    }
    ASSERT_GE(s_vrb, 0);
    EXPECT_EQ(riv, riv_reference(s_vrb, l, 11)) << l;
}

TEST_F(CommonPdschTest, IcicMaskFirstThenThePlainMap)
{
    ASSERT_NE(build(), nullptr);
    enb->icic_dl_mode = 1;
    // RBs 0..29 outside the cell-edge share.
    c->dl_icic_mask[0] = (uint64_t(1) << 30) - 1;
    c->dl_icic_mask[1] = 0;
    uint8_t msg[30] = {};
    start(1);
    ASSERT_EQ(lte_common_pdsch_tx(c, LTE_P_RNTI, msg, 30, 0, 0.2f, 0, 2), 0);
    EXPECT_GE(node->desc.pdsch[0].rb_alloc[0].ranges[0].start, 30);
    // Nothing left in the share: the plain map is used.
    start(1);
    c->da.rb_map[0] |= ~((uint64_t(1) << 30) - 1);
    c->da.rb_map[1] = ~uint64_t(0);
    ASSERT_EQ(lte_common_pdsch_tx(c, LTE_P_RNTI, msg, 30, 0, 0.2f, 0, 2), 0);
    EXPECT_LT(node->desc.pdsch[0].rb_alloc[0].ranges[0].start, 30);
    enb->icic_dl_mode = 0;
}

TEST_F(CommonPdschTest, NotEnoughRbsSendsNothing)
{
    ASSERT_NE(build(), nullptr);
    start(1);
    c->da.rb_map[0] = ~uint64_t(0);
    c->da.rb_map[1] = ~uint64_t(0);
    uint8_t msg[20] = {};
    EXPECT_LT(lte_common_pdsch_tx(c, LTE_P_RNTI, msg, 20, 0, 0.1f, 0, 2), 0);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(c->tti.dci_count, 0);
    EXPECT_EQ(log_count("not enough RBs for PDSCH (l_crb="), 1);
}

TEST_F(CommonPdschTest, Format1cDistributedBlocks)
{
    ASSERT_NE(build(), nullptr);
    c->use_dci_1c = 1;
    start(1);
    uint8_t msg[40] = {1, 2, 3};
    ASSERT_EQ(lte_common_pdsch_tx(c, LTE_SI_RNTI, msg, 40, 2, 0.15f, 0, 2), 0);
    const LtePdschEntry &e = node->desc.pdsch[0];
    // TS 36.213 Table 7.1.7.2.3-1: 328 bits is the smallest block of 40 bytes.
    EXPECT_EQ(e.cw[0].tb_len, 41);
    const LteDciRecord &d = c->tti.dci[0];
    EXPECT_EQ(d.format, LTE_DCI_FORMAT_1C);
    EXPECT_EQ(d.p.mcs[0], 12);
    EXPECT_EQ(d.p.rv[0], 2);
    // 50 RBs: step 4, gap 1 (N_gap,1 = 27, N_VRB = 46), RIV over floor(46 / 4).
    const int n_prb = e.rb_alloc[0].n_prb;
    EXPECT_EQ(n_prb % 4, 0);
    EXPECT_EQ(e.rb_per_slot, 1);
    EXPECT_EQ(e.rb_alloc[1].n_prb, n_prb);
    const int l = n_prb / 4;
    const int riv = (int)d.p.rb_assign;
    const int nv = 46 / 4;
    const int s = (l - 1 <= nv / 2) ? riv - nv * (l - 1) : nv - 1 - (riv - nv * (nv - l + 1));
    ASSERT_GE(s, 0);
    // The PRBs of VRBs 4s .. 4s + 4l - 1 in both slots (TS 36.211 6.2.3.2).
    for (int slot = 0; slot < 2; slot++) {
        std::set<int> prbs, want;
        for (int r = 0; r < e.rb_alloc[slot].n_ranges; r++)
            for (int k = 0; k < e.rb_alloc[slot].ranges[r].len; k++)
                prbs.insert(e.rb_alloc[slot].ranges[r].start + k);
        for (int v = 4 * s; v < 4 * s + 4 * l; v++)
            want.insert(dvrb_to_prb(3, 27, 46, v, slot));
        EXPECT_EQ(prbs, want) << slot;
        for (int rb : want)
            EXPECT_TRUE((c->da.rb_map[rb >> 6] >> (rb & 63)) & 1) << rb;
    }
    EXPECT_EQ(log_count("harq=sib prb="), 1);
}

/* ---- Paging ---- */

TEST(PagingOccasions, FramesAndSubframesFollowTs36304)
{
    for (int tdd = 0; tdd < 2; tdd++)
        for (int g = 0; g < 8; g++)
            for (int T : {32, 64, 128, 256})
                for (int ue_id = 0; ue_id < 1024; ue_id++) {
                    const Po ref = paging_reference(g, T, ue_id, tdd);
                    int pf, i_s;
                    const int ns = paging_frame_occasion(g, T, ue_id, &pf, &i_s);
                    ASSERT_EQ(pf, ref.pf) << g << " " << T << " " << ue_id;
                    int sf = -1;
                    for (int k = 0; k < 10; k++)
                        if (paging_occasion_index(tdd, ns, k) == i_s)
                            sf = k;
                    ASSERT_EQ(sf, ref.sf) << tdd << " " << g << " " << T << " " << ue_id;
                }
    // Subframes that are no paging occasion.
    EXPECT_EQ(paging_occasion_index(0, 1, 4), -1);
    EXPECT_EQ(paging_occasion_index(1, 4, 9), -1);
    EXPECT_EQ(paging_occasion_index(0, 4, 5), 2);
    EXPECT_EQ(paging_occasion_index(1, 2, 5), 1);
}

PagingUeIdentity
s_tmsi_record(uint8_t mmec, uint32_t m_tmsi)
{
    PagingUeIdentity r = {};
    r.type = PAGING_ID_S_TMSI;
    r.u.s_tmsi.mmec = mmec;
    r.u.s_tmsi.m_tmsi = m_tmsi;
    return r;
}

PagingUeIdentity
imsi_record(const char *digits)
{
    PagingUeIdentity r = {};
    r.type = PAGING_ID_IMSI;
    strncpy(r.u.imsi, digits, sizeof(r.u.imsi) - 1);
    return r;
}

PagingUeIdentity
ng_record(const uint8_t id[6])
{
    PagingUeIdentity r = {};
    r.type = PAGING_ID_5G_S_TMSI;
    // AMF set identifier and pointer (16 bits), then the 5G-TMSI.
    r.u.s_tmsi_5g.amf_set_ptr = (uint32_t)id[0] << 8 | id[1];
    r.u.s_tmsi_5g.tmsi = (uint32_t)id[2] << 24 | (uint32_t)id[3] << 16 | (uint32_t)id[4] << 8 | id[5];
    return r;
}

// Queues a normal paging record at the cell's default paging cycle.
PagingRecord *
add_record(LteCell *c, const PagingUeIdentity &id, int ue_id, int cn_domain = 0, int extra = 0)
{
    return cell_add_paging_record(c, ue_id, &id, cn_domain, PAGING_KIND_NORMAL, nullptr,
                                  5 + c->cell_common.default_paging_cycle, 0, 255, extra);
}

int
queued(LteCell *c)
{
    int n = 0;
    for (ListHead &h : c->paging_lists)
        for (ListHead *p = h.next; p != &h; p = p->next)
            n++;
    return n;
}

TEST_F(CommonPdschTest, PagingAtTheOccasionsOfEachNb)
{
    ASSERT_NE(build(), nullptr);
    const int T = 32 << c->cell_common.default_paging_cycle;
    auto &pcch = c->bcch.sib2->radioResourceConfigCommon.pcch_Config;
    for (int g = 0; g < 8; g++) {
        pcch.nB = (uint32_t)g;
        for (int ue_id : {0, 5, 37, 1023}) {
            const Po ref = paging_reference(g, T, ue_id, false);
            const PagingUeIdentity tmpl = s_tmsi_record(1, (uint32_t)ue_id);
            ASSERT_NE(add_record(c, tmpl, ue_id), nullptr);
            std::vector<int> got, want;
            for (int t = 0; t < 20 * T; t++) {
                if ((t / 10) % T == ref.pf && t % 10 == ref.sf)
                    want.push_back(t);
                const int64_t before = c->paging_events;
                start(t);
                enb_paging(c);
                if (c->paging_events != before) {
                    got.push_back(t);
                    EXPECT_EQ(node->desc.n_pdsch, 1);
                    EXPECT_EQ(node->desc.pdsch[0].rnti, LTE_P_RNTI);
                    add_record(c, tmpl, ue_id);
                }
            }
            EXPECT_EQ(got, want) << "nB index " << g << " UE_ID " << ue_id;
            cell_paging_records_free(c);
        }
    }
    EXPECT_GT(log_count("harq=paging prb="), 0);
    EXPECT_GT(log_count("PCCH"), 0);
}

TEST_F(CommonPdschTest, TddCellPagesAtItsOccasions)
{
    ASSERT_NE(build("dl_earfcn: 38000, uldl_config: 1, sp_config: 7"), nullptr);
    ASSERT_TRUE(c->is_tdd);
    const int T = 32 << c->cell_common.default_paging_cycle;
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 0; // 4T: subframes 0, 1, 5, 6
    for (int q = 0; q < 4; q++) {
        const int ue_id = q * T + 3; // i_s = q
        const Po ref = paging_reference(0, T, ue_id, true);
        const PagingUeIdentity tmpl = s_tmsi_record(5, (uint32_t)ue_id);
        ASSERT_NE(add_record(c, tmpl, ue_id), nullptr);
        std::vector<int> got, want;
        for (int t = 0; t < 20 * T; t++) {
            if ((t / 10) % T == ref.pf && t % 10 == ref.sf)
                want.push_back(t);
            const int64_t before = c->paging_events;
            start(t);
            enb_paging(c);
            if (c->paging_events != before) {
                got.push_back(t);
                ASSERT_EQ(c->tti.dci_count, 1);
                EXPECT_EQ(c->tti.dci[0].p.tdd, 1u);
                EXPECT_EQ(c->tti.dci[0].dci_size, c->dci_1a_size);
                add_record(c, tmpl, ue_id);
            }
        }
        EXPECT_EQ(got, want) << "UE_ID " << ue_id;
        cell_paging_records_free(c);
    }
}

TEST_F(CommonPdschTest, PagingTakesSixteenRecordsAndTheRestWait)
{
    ASSERT_NE(build(), nullptr);
    const int T = 32 << c->cell_common.default_paging_cycle;
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 2; // T: subframe 9
    c->paging_coderate = 0.5f;
    for (int i = 0; i < 20; i++) {
        const PagingUeIdentity r = s_tmsi_record(2, 1000u + (uint32_t)i);
        add_record(c, r, 12);
    }
    const int pf = (12 % T);
    start(10 * pf + 9);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 1);
    EXPECT_EQ(queued(c), 4);
    // The next occasion of the same frame value takes the rest.
    start(10 * (pf + T) + 9);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 2);
    EXPECT_EQ(queued(c), 0);
}

TEST_F(CommonPdschTest, PagingRecordThatDoesNotFitWaits)
{
    ASSERT_NE(build(), nullptr);
    const int T = 32 << c->cell_common.default_paging_cycle;
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 2;
    // A small block: room for a few S-TMSI records, not for a 15-digit IMSI more.
    c->paging_coderate = 0.01f;
    const int pf = 7 % T;
    start(10 * pf + 9);
    const int limit = dl_common_tbs_estimate(c, &c->da, c->paging_coderate, nullptr);
    const int budget = 8 * (limit - 2);
    const int k = (budget - 9) / 44;
    ASSERT_GE(k, 1);
    ASSERT_LT(k, 16);
    ASSERT_GT(9 + 44 * k + 68, budget); // the IMSI does not fit behind them
    ASSERT_LE(9 + 68, budget);          // alone it does
    for (int i = 0; i < k; i++) {
        const PagingUeIdentity r = s_tmsi_record(3, (uint32_t)i);
        add_record(c, r, 7);
    }
    const PagingUeIdentity imsi = imsi_record("001010123456789");
    add_record(c, imsi, 7);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 1);
    ASSERT_EQ(queued(c), 1);
    start(10 * (pf + T) + 9);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 2);
    EXPECT_EQ(queued(c), 0);
}

TEST_F(CommonPdschTest, PagingRecordsStayUntilTheirPdschIsPlaced)
{
    ASSERT_NE(build(), nullptr);
    const int T = 32 << c->cell_common.default_paging_cycle;
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 2;
    const PagingUeIdentity r = s_tmsi_record(4, 0xCAFE);
    add_record(c, r, 3);
    // No PDCCH: nothing sent, the record waits.
    start(10 * 3 + 9);
    c->da.n_cce = 0;
    enb_paging(c);
    EXPECT_EQ(queued(c), 1);
    // A PDCCH but no room for the distributed 1C blocks: the PDCCH is
    // released, the record waits.
    c->use_dci_1c = 1;
    start(10 * (3 + T) + 9);
    c->da.rb_map[0] = ~uint64_t(0) << 10;
    c->da.rb_map[1] = ~uint64_t(0);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 0);
    EXPECT_EQ(c->da.used_cce, 0);
    EXPECT_EQ(node->desc.n_pdsch, 0);
    EXPECT_EQ(queued(c), 1);
    // Room: sent and freed.
    start(10 * (3 + 2 * T) + 9);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 1);
    EXPECT_EQ(queued(c), 0);
}

TEST_F(CommonPdschTest, PagingIdentitiesAndAccessType)
{
    ASSERT_NE(build(), nullptr);
    const int T = 32 << c->cell_common.default_paging_cycle;
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 2;
    const uint8_t id[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    const PagingUeIdentity ng = ng_record(id);
    const PagingUeIdentity cs = s_tmsi_record(0x42, 0xDEADBEEF);
    add_record(c, ng, 21, 0, 1);
    add_record(c, cs, 21, 1);
    start(10 * (21 % T) + 9);
    enb_paging(c);
    ASSERT_EQ(node->desc.n_pdsch, 1);
    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_PCCH_Message, tb(),
                               (size_t)node->desc.pdsch[0].cw[0].tb_len, nullptr),
              0);
    const auto &pg = static_cast<LteRrc_PCCH_Message *>(v)->message.u.c1.u.paging;
    ASSERT_TRUE(pg.pagingRecordList_present);
    ASSERT_EQ(pg.pagingRecordList.count, 2u);
    const auto &r0 = pg.pagingRecordList.elems[0];
    EXPECT_EQ(r0.ue_Identity.choice, 2u); // ng-5G-S-TMSI-r15
    EXPECT_EQ(asn1_bit_string_to_int(&r0.ue_Identity.u.ng_5G_S_TMSI_r15), 0x123456789ABCull);
    EXPECT_EQ(r0.cn_Domain, 0u);
    const auto &r1 = pg.pagingRecordList.elems[1];
    EXPECT_EQ(r1.ue_Identity.choice, 0u); // s-TMSI
    EXPECT_EQ(asn1_bit_string_to_int(&r1.ue_Identity.u.s_TMSI.mmec), 0x42u);
    EXPECT_EQ(asn1_bit_string_to_int(&r1.ue_Identity.u.s_TMSI.m_TMSI), 0xDEADBEEFu);
    EXPECT_EQ(r1.cn_Domain, 1u);
    // pagingRecordList-v1610: one entry per record, non-3GPP access on the first.
    const auto &v1610 = pg.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    ASSERT_TRUE(v1610.pagingRecordList_v1610_present);
    ASSERT_EQ(v1610.pagingRecordList_v1610.count, 2u);
    EXPECT_TRUE(v1610.pagingRecordList_v1610.elems[0].accessType_r16_present);
    EXPECT_FALSE(v1610.pagingRecordList_v1610.elems[1].accessType_r16_present);
    asn1_free_value(asn1_type_lte_rrc_PCCH_Message, v);
}

TEST_F(CommonPdschTest, PagingIndicationsWithoutRecords)
{
    ASSERT_NE(build(), nullptr);
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 0; // 4T: subframes 0, 4, 5, 9
    start(14);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 0);
    c->bcch.mod_announced = 1;
    int sent = 0;
    for (int t = 10; t < 20; t++) {
        start(t);
        const int64_t before = c->paging_events;
        enb_paging(c);
        sent += c->paging_events != before;
    }
    EXPECT_EQ(sent, 4);

    // Every indication, decoded from the transport block.
    struct Case {
        uint8_t si_mod, pws, edrx;
    };
    for (const Case &k :
         {Case{1, 0, 0}, Case{0, 1, 0}, Case{0, 2, 0}, Case{0, 0, 1}, Case{1, 3, 1}}) {
        c->bcch.mod_announced = k.si_mod;
        c->pws_active = k.pws;
        c->bcch.edrx_mod_announced = k.edrx;
        start(19);
        enb_paging(c);
        ASSERT_EQ(node->desc.n_pdsch, 1);
        void *v = nullptr;
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_PCCH_Message, tb(),
                                   (size_t)node->desc.pdsch[0].cw[0].tb_len, nullptr),
                  0);
        const auto &pg = static_cast<LteRrc_PCCH_Message *>(v)->message.u.c1.u.paging;
        EXPECT_FALSE(pg.pagingRecordList_present);
        EXPECT_EQ(pg.systemInfoModification_present, k.si_mod);
        EXPECT_EQ(pg.etws_Indication_present, (uint32_t)(k.pws & 1));
        const auto &v920 = pg.nonCriticalExtension.nonCriticalExtension;
        EXPECT_EQ(pg.nonCriticalExtension_present && v920.cmas_Indication_r9_present,
                  (k.pws & 2) != 0);
        const auto &v1310 = v920.nonCriticalExtension.nonCriticalExtension;
        EXPECT_EQ(pg.nonCriticalExtension_present && v920.nonCriticalExtension_present &&
                          v920.nonCriticalExtension.nonCriticalExtension_present &&
                          v1310.systemInfoModification_eDRX_r13_present,
                  k.edrx != 0);
        asn1_free_value(asn1_type_lte_rrc_PCCH_Message, v);
    }
}

/* ---- Data hook and hyper-SFN ---- */

struct HookSeen {
    std::vector<std::vector<uint8_t>> info;
    std::vector<int> ids, max_len;
};
HookSeen g_seen;

int
test_observe(TvkHookCtx *, TvkHookPoint *pt)
{
    g_seen.ids.push_back(pt->id);
    g_seen.max_len.push_back(pt->max_len);
    g_seen.info.emplace_back(pt->info, pt->info + 12);
    return 0;
}

int
test_modify(TvkHookCtx *ctx, TvkHookPoint *pt)
{
    test_observe(ctx, pt);
    const int len = pt->data_len;
    if (pt->copy(pt, len + 2) < 0)
        return -1;
    pt->data[len] = 'h';
    pt->data[len + 1] = 'k';
    return 0;
}

TEST_F(CommonPdschTest, HooksSeeSiRarAndPaging)
{
    ASSERT_NE(build(), nullptr);
    g_seen = {};
    enb->data_hook = tvk_hook_ctx_new(nullptr);
    enb->data_hook->observe = test_observe;
    enb->data_hook->modify = test_modify;
    c->cell_common.rar_backoff_index = -1;
    LteUeCtx *a = new_ra_ue(300, 9, 12, 5);
    start(303);
    send_rar(c);
    ASSERT_EQ(node->desc.n_pdsch, 1);
    // The PDU with the hook's two bytes.
    const auto ref = rar_reference(-1, {{12, 5, (uint32_t)a->ra_ul_grant, a->c.rnti}});
    ASSERT_GE(node->desc.pdsch[0].cw[0].tb_len, (int)ref.size() + 2);
    EXPECT_EQ(std::vector<uint8_t>(tb(), tb() + ref.size()), ref);
    EXPECT_EQ(tb()[ref.size()], 'h');
    EXPECT_EQ(tb()[ref.size() + 1], 'k');
    ASSERT_EQ(g_seen.ids.size(), 1u);
    EXPECT_EQ(g_seen.ids[0], TVK_HOOK_LTE_RAR);
    EXPECT_GT(g_seen.max_len[0], (int)ref.size());
    const std::vector<uint8_t> &in = g_seen.info[0];
    EXPECT_EQ(in[2] | in[3] << 8, 30); // SFN
    EXPECT_EQ(in[4], 3);               // subframe
    EXPECT_EQ(in[6] | in[7] << 8, 1);  // cell id
    EXPECT_EQ(in[8] | in[9] << 8, 9);  // RA-RNTI

    // SIB1 (channel code 1) and paging (2) go to the observe hook.
    start(305);
    enb_add_sibs(c);
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 2;
    const PagingUeIdentity r = s_tmsi_record(1, 2);
    add_record(c, r, 0);
    start(10 * (32 << c->cell_common.default_paging_cycle) + 9);
    enb_paging(c);
    ASSERT_EQ(g_seen.ids.size(), 3u);
    EXPECT_EQ(g_seen.ids[1], TVK_HOOK_LTE_RRC);
    EXPECT_EQ(g_seen.info[1][4], 1);
    EXPECT_EQ(g_seen.max_len[1], SI_MAX_LEN);
    EXPECT_EQ(g_seen.ids[2], TVK_HOOK_LTE_RRC);
    EXPECT_EQ(g_seen.info[2][4], 2);
    tvk_hook_ctx_free(enb->data_hook);
    enb->data_hook = nullptr;
}

TEST_F(CommonPdschTest, Sib1CarriesTheHyperSfn)
{
    ASSERT_NE(build("edrx: true"), nullptr);
    for (int hfn : {517, 518}) {
        c->clk.hfn = hfn;
        start(45);
        enb_add_sibs(c);
        ASSERT_EQ(node->desc.n_pdsch, 1);
        void *v = nullptr;
        ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, tb(),
                                   (size_t)node->desc.pdsch[0].cw[0].tb_len, nullptr),
                  0);
        auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(v);
        const auto &s1 = m->message.u.c1.u.systemInformationBlockType1;
        const auto &v1310 = s1.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                    .nonCriticalExtension.nonCriticalExtension;
        ASSERT_TRUE(v1310.hyperSFN_r13_present);
        EXPECT_EQ(asn1_bit_string_to_int(&v1310.hyperSFN_r13), (uint64_t)hfn);
        asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v);
    }
}

/* ---- tshark on the capture ---- */

TEST_F(CommonPdschTest, TsharkDecodesTheCapture)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    ASSERT_NE(build(), nullptr);
    char path[] = "/tmp/common_pdsch_pcap_XXXXXX";
    close(mkstemp(path));
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    enb->pcap.writer = lte_pcap_open(&pp);
    ASSERT_NE(enb->pcap.writer, nullptr);
    enb->pcap.bcch = 1;

    c->cell_common.rar_backoff_index = 3;
    LteUeCtx *a = new_ra_ue(200, 4, 17, 1300);
    LteUeCtx *b = new_ra_ue(200, 4, 33, 77);
    start(203);
    send_rar(c);
    ASSERT_EQ(node->desc.n_pdsch, 1);
    start(205);
    enb_add_sibs(c);
    c->bcch.sib2->radioResourceConfigCommon.pcch_Config.nB = 2;
    const PagingUeIdentity r1 = s_tmsi_record(0x21, 0x12345678);
    const PagingUeIdentity r2 = imsi_record("208930000000001");
    add_record(c, r1, 9);
    add_record(c, r2, 9);
    const uint8_t ng_id[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    add_record(c, ng_record(ng_id), 9, 0, 1);
    start(10 * 9 + 9);
    enb_paging(c);
    EXPECT_EQ(c->paging_events, 1);
    lte_pcap_close(enb->pcap.writer);
    enb->pcap.writer = nullptr;

    const std::string out =
            run("tshark -r " + std::string(path) +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -o mac-lte.attempt_rrc_decode:TRUE -V 2>&1");
    unlink(path);
    if (!has(out, "MAC-LTE"))
        NORVEX_SKIP("tshark did not decode MAC-LTE: " << out.substr(0, 300));
    // Random-access response: RAPID, TA (1300 sent as 1282), grant, temporary C-RNTI.
    char buf[160];
    snprintf(buf, sizeof buf, "(RAPID=17: TA=1282, UL-Grant=%u, Temp C-RNTI=%u)",
             (unsigned)a->ra_ul_grant, (unsigned)a->c.rnti);
    EXPECT_TRUE(has(out, buf)) << buf << "\n" << out;
    snprintf(buf, sizeof buf, "(RAPID=33: TA=77, UL-Grant=%u, Temp C-RNTI=%u)",
             (unsigned)b->ra_ul_grant, (unsigned)b->c.rnti);
    EXPECT_TRUE(has(out, buf)) << buf << "\n" << out;
    EXPECT_TRUE(has(out, "RA-RNTI=4, SFN=20  , SF=3")) << out;
    EXPECT_TRUE(has(out, "(2 RARs, BI=")) << out;
    // SIB1 and paging through the LTE RRC dissector.
    EXPECT_TRUE(has(out, "BCCH-DL-SCH-Message")) << out;
    EXPECT_TRUE(has(out, "systemInformationBlockType1")) << out;
    EXPECT_TRUE(has(out, "PCCH-Message")) << out;
    EXPECT_TRUE(has(out, "pagingRecordList: 3 items")) << out;
    EXPECT_TRUE(has(out, "ng-5G-S-TMSI-r15: 010203040506")) << out;
    EXPECT_TRUE(has(out, "pagingRecordList-v1610: 3 items")) << out;
    EXPECT_TRUE(has(out, "accessType-r16: non3GPP")) << out;
    EXPECT_TRUE(has(out, "m-TMSI: 12345678")) << out;
    EXPECT_TRUE(has(out, "mmec: 21")) << out;
    EXPECT_TRUE(has(out, "imsi: 15 items")) << out;
    // Each at its frame and subframe: paging in frame 9, subframe 9 (nB = T, UE_ID 9).
    const size_t pch = out.find("MAC-LTE PCH PDU");
    ASSERT_NE(pch, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(pch, 400), "[System Frame Number: 9]")) << out.substr(pch, 400);
    EXPECT_TRUE(has(out.substr(pch, 400), "[Subframe: 9]")) << out.substr(pch, 400);
    EXPECT_TRUE(has(out.substr(pch, 400), "[RNTI Type: P-RNTI (1)]")) << out.substr(pch, 400);
    const size_t bch = out.find("MAC-LTE BCH PDU");
    ASSERT_NE(bch, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(bch, 400), "[System Frame Number: 20]")) << out.substr(bch, 400);
    EXPECT_TRUE(has(out.substr(bch, 400), "[Subframe: 5]")) << out.substr(bch, 400);
    EXPECT_TRUE(has(out.substr(bch, 400), "[RNTI Type: SI-RNTI (4)]")) << out.substr(bch, 400);
    // SIB1 of frame 20: rv index [0, 2, 3, 1][(20 / 2) mod 4] = 3.
    EXPECT_TRUE(has(out.substr(bch, 900), "[RV Index: 3]")) << out.substr(bch, 900);
}

/* ---- The program's own capture ---- */

// Whether process @p pid has a file whose path ends with @p name open.
bool
holds_file(pid_t pid, const std::string &name)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dp = opendir(fd_dir.c_str());
    if (!dp)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dp)) {
        char target[4096];
        const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const std::string t = target;
        if (t.size() >= name.size() && t.compare(t.size() - name.size(), name.size(), name) == 0)
            found = true;
    }
    closedir(dp);
    return found;
}

// The base station with two SI messages (SIB2 + SIB3 every 16 frames, SIB4
// every 32) in 20 ms windows at offsets 2, 7 and 13 records 1500 TTIs of its
// downlink; tshark decodes the SI-RNTI PDUs, a python enumeration of the
// SI-window rule checks where each one is.
TEST(CommonChannelsProgram, CaptureHasSiWherePredicted)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is not installed");
    const std::string program = norvex_test::program_path();
    char d[] = "/tmp/norvex_cpdsch_air_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    struct RemoveDir {
        std::string path;
        ~RemoveDir()
        {
            const std::string cmd = "rm -rf " + path;
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    } remove_dir{dir};
    std::string keys = norvex_test::enb_min_keys;
    const std::string from = "si_window_length: 40,";
    const size_t at = keys.find(from);
    ASSERT_NE(at, std::string::npos);
    keys.replace(at, from.size(), "si_window_length: 20, sib_sfn_offset: [2, 7, 13],");
    const std::string list = "si_periodicity: 16}";
    const size_t at2 = keys.find(list);
    ASSERT_NE(at2, std::string::npos);
    keys.insert(at2 + list.size(),
                ", {filename: \"data:text/plain,{ message c1: systemInformation: { "
                "criticalExtensions systemInformation-r8: { sib-TypeAndInfo { sib4: { } } } } }\","
                " si_periodicity: 32}");
    // The capture spans 1500 of the program's own TTIs, whatever the host's
    // speed: the remote API's TTI counter ends it.
    const int port = norvex_test::free_tcp_port();
    std::ofstream(dir + "/enb.cfg")
            << "{log_options: 'all.level=warn,phy.level=debug', log_filename: '" << dir
            << "/enb.log', com_addr: '127.0.0.1:" << port << "', rf_driver: {name: 'dummy'},"
            << keys << "}\n";
    const std::string pcap_cmd = "pcap -b -w " + dir + "/air.pcap";
    const char *argv[] = {program.c_str(), "-n", "-M", pcap_cmd.c_str(), "enb.cfg", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    const int rc =
            posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    std::string window;
    const bool whole = norvex_test::run_for_ttis(port, 1500, "pcap_stop", 300, &window);
    // Until the recording has stopped (bounded), then SIGINT.
    int st = 0;
    bool ended = false, recorded = false;
    for (int i = 0; i < 3000 && whole && !ended && !recorded; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            ended = true;
        else if (access((dir + "/air.pcap").c_str(), F_OK) == 0 && !holds_file(pid, "air.pcap"))
            recorded = true;
        else
            usleep(20000);
    }
    if (!ended) {
        kill(pid, SIGINT);
        for (int i = 0; i < 3000 && !ended; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid)
                ended = true;
            else
                usleep(20000);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
    ASSERT_TRUE(whole) << window << norvex_test::read_file(dir + "/err");
    ASSERT_TRUE(recorded) << norvex_test::read_file(dir + "/out")
                          << norvex_test::read_file(dir + "/err");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    const std::string rows =
            run("tshark -r " + dir +
                "/air.pcap -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\","
                "\"0\",\"\"' -T fields -e mac-lte.sfn -e mac-lte.subframe -e mac-lte.rnti"
                " -e mac-lte.dl-phy.rv-index -e lte-rrc.c1 -e lte-rrc.sib_TypeAndInfo_item"
                " 2>/dev/null");
    std::ofstream(dir + "/rows") << rows;
    // sib-TypeAndInfo choice 0 (sib2) starts entry 0, choice 2 (sib4) entry 1.
    // Subframes lost on a loaded machine leave gaps ("partial"): each
    // transmission recorded must still be where the rule puts it.
    const std::string out = run("/usr/bin/python3 " NORVEX_TEST_DATA_DIR
                                "/si_air_check.py 20 2,7,13 16,32 0:0,2:1 partial < " +
                                dir + "/rows 2>&1");
    EXPECT_EQ(out.rfind("OK ", 0), 0u) << out << rows.substr(0, 2000);
    // 1500 TTIs: about 75 SIB1 and 3 x (94 + 47) / 16 SI transmissions when
    // no subframe is lost.
    int n_sib1 = 0, n_si = 0;
    sscanf(out.c_str(), "OK %d %d", &n_sib1, &n_si);
    EXPECT_GT(n_sib1, 10) << out;
    EXPECT_GT(n_si, 2) << out;
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    EXPECT_TRUE(has(log, "PDSCH: harq=sib1 prb=")) << log.substr(0, 2000);
    EXPECT_TRUE(has(log, "PDSCH: harq=sib prb=")) << log.substr(0, 2000);
}

} // namespace
