// The engine on a base station built in-process from a configuration and
// the dummy radio, which is never started: synthetic completion and PRACH
// events through the engine queue, the TTI barrier's phases and counters,
// the cell clock, the start alignment of the RF ports, PRACH results that
// create (or resume) UEs, and the helpers of the engine.
#include "enb_test_config.h"
#include "test_util.h"

#include "common/cevent.h"
#include "common/hook/hook_host.h"
#include "common/json_parse.h"
#include "enb/engine/engine.h"
#include "enb/engine/rf_port_params.h"
#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/cell_phy.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/pcap_rec.h"
#include "enb/lte_cell/ue.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/alloc_stats.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ul_prep.h"
#include "libltephy/lte_ul_demod.h"
#include "libcutils/msg_list.h"
#include "libltephy/phy_lib.h"
#include "radio/trx.h"

#include <algorithm>
#include <errno.h>
#include <gtest/gtest.h>
#include <random>
#include <semaphore.h>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

/* ---- Pure helpers ---- */

// The reference of the cell clock's arithmetic: a subframe count over the
// 1024 x 1024 x 10 subframes of the hyper-frame cycle.
struct Hsf {
    int hfn, sfn, sf;
};

Hsf
reference_add(Hsf t, long n)
{
    const long period = 1024L * 1024 * 10;
    long v = ((long)t.hfn * 10240 + t.sfn * 10 + t.sf + n) % period;
    if (v < 0)
        v += period;
    return {(int)(v / 10240), (int)(v / 10 % 1024), (int)(v % 10)};
}

TEST(EngineClock, TtiAddMatchesAFlatSubframeCount)
{
    // The edge the clock must get right first: one subframe back from the
    // very first one.
    int h = 0, s = 0, f = 0;
    tti_add(&h, &s, &f, -1);
    EXPECT_EQ(h, 1023);
    EXPECT_EQ(s, 1023);
    EXPECT_EQ(f, 9);
    struct Case {
        Hsf t;
        long n;
    } cases[] = {
            {{0, 0, 0}, 1},       {{0, 1023, 9}, 1},     {{1023, 1023, 9}, 1},
            {{5, 17, 3}, -10241}, {{5, 17, 3}, 10240},   {{0, 0, 0}, -10240 * 1024},
            {{1, 2, 3}, 123456},  {{700, 3, 0}, -54321}, {{2, 500, 9}, 0},
    };
    for (const Case &c : cases) {
        int hh = c.t.hfn, ss = c.t.sfn, ff = c.t.sf;
        tti_add(&hh, &ss, &ff, (int)c.n);
        const Hsf r = reference_add(c.t, c.n);
        EXPECT_EQ(hh, r.hfn) << c.n;
        EXPECT_EQ(ss, r.sfn) << c.n;
        EXPECT_EQ(ff, r.sf) << c.n;
    }
    // Without a hyper-frame the frame number wraps at 1024.
    int s2 = 0, f2 = 0;
    tti_add(nullptr, &s2, &f2, -1);
    EXPECT_EQ(s2, 1023);
    EXPECT_EQ(f2, 9);
    s2 = 1020;
    f2 = 5;
    tti_add(nullptr, &s2, &f2, 47);
    EXPECT_EQ(s2, 1);
    EXPECT_EQ(f2, 2);
}

// Event records from a pool: given back by the handler, taken again
// without a heap call; a pool freed while records are queued lives on until
// the last one comes back (the sanitizers check both).
TEST(EngineEvents, PooledRecordsComeBackAndOutliveTheirPool)
{
    LteCell *cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
    ASSERT_NE(cell, nullptr);
    cell->cell_common.type = CELL_TYPE_LTE;
    cell->clk.tick = 96;
    EnbEventPool *p = enb_event_pool_new();
    ASSERT_NE(p, nullptr);
    EnbEvent *ev[3];
    for (EnbEvent *&e : ev) {
        e = enb_event_pool_take(p, cell, ENB_EVENT_LTE);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->item.deadline, 96);
        EXPECT_EQ(e->cell, cell);
        e->payload.rx.sfn = 77;
    }
    EXPECT_EQ(enb_event_pool_made(p), 3);
    for (EnbEvent *e : ev)
        enb_event_free(e);
    uint64_t a0, f0, a1, f1;
    tvk_alloc_thread_calls(&a0, &f0);
    for (EnbEvent *&e : ev)
        e = enb_event_pool_take(p, cell, ENB_EVENT_LTE);
    tvk_alloc_thread_calls(&a1, &f1);
    EXPECT_EQ(a1 - a0, 0u);
    EXPECT_EQ(f1 - f0, 0u);
    EXPECT_EQ(enb_event_pool_made(p), 3);
    for (EnbEvent *e : ev) {
        // Taken again zero-filled but for what the taker sets.
        EXPECT_EQ(e->payload.rx.sfn, 0);
        EXPECT_EQ(e->pool, p);
    }
    enb_event_free(ev[0]);
    enb_event_pool_free(p);
    enb_event_free(ev[1]);
    enb_event_free(ev[2]);
    // A heap event (no pool) goes back to the heap.
    EnbEvent *h = cell_job_new(cell, ENB_EVENT_LTE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->pool, nullptr);
    enb_event_free(h);
    tvk_free(cell);
}

TEST(EngineHelpers, BandwidthAndPbchAntennaIndex)
{
    const int rbs[] = {6, 15, 25, 50, 75, 100};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(lte_bandwidth_to_index(rbs[i]), i);
    for (int n : {0, 1, 7, 24, 26, 110, -6})
        EXPECT_EQ(lte_bandwidth_to_index(n), -1) << n;
    LteCell *cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
    const int ants[][2] = {{1, 0}, {2, 1}, {4, 2}};
    for (const auto &a : ants) {
        cell->dl_mod_cfg.n_antenna_pbch = a[0];
        EXPECT_EQ(cell_pbch_antenna_index(cell), a[1]);
    }
    cell->dl_mod_cfg.n_antenna_pbch = 3;
    EXPECT_DEATH(cell_pbch_antenna_index(cell), "n_antenna_pbch");
    tvk_free(cell);
}

// Aperiodic CSI sizes of TS 36.212 Tables 5.2.2.6.1-2 (mode 1-2),
// 5.2.2.6.3-1 (mode 2-0), 5.2.2.6.3-2 (mode 2-2), 5.2.2.6.2-1 (mode 3-0)
// and 5.2.2.6.2-2 (mode 3-1): wideband CQI 4 bits per codeword, differential
// subband CQI 2 bits, PMI 2 bits (2 antennas, rank 1), 1 bit (2 antennas,
// rank 2) or 4 bits (4 antennas).
int
reference_cqi_bits(int n, int l, int n_ant, int mode, int rank)
{
    const int cw = rank > 1 ? 2 : 1;
    const int pmi = n_ant == 2 ? (rank > 1 ? 1 : 2) : 4;
    switch (mode) {
    case 0: // 1-2: wideband CQI per codeword, one PMI per subband
        return 4 * cw + n * pmi;
    case 2: // 2-2: wideband + M-best differential CQI per codeword, two PMIs, L
        return 4 * cw + 2 * cw + 2 * pmi + l;
    case 3: // 3-0: wideband + 2 bits per subband
        return 4 + 2 * n;
    case 4: // 3-1: per codeword wideband + subband CQIs, one wideband PMI
        return cw * (4 + 2 * n) + pmi;
    default:
        return -1;
    }
}

TEST(EngineHelpers, PuschCqiBitsFollowTheCsiTables)
{
    // The worked value: mode 3-0 with 13 subbands is 30 bits whatever the rank.
    for (int rank = 1; rank <= 4; rank++)
        EXPECT_EQ(lte_pusch_cqi_bits_params(13, 0, 2, 3, 0, rank), 30);
    // Mode 2-0: wideband-only flag 7 bits, else 4 + 2 + L.
    EXPECT_EQ(lte_pusch_cqi_bits_params(9, 13, 1, 1, 1, 1), 7);
    EXPECT_EQ(lte_pusch_cqi_bits_params(9, 13, 1, 1, 0, 1), 19);
    // The PMI-carrying modes against the table sizes, for 2 antennas with
    // ranks 1 and 2 and for 4 antennas with rank 1 (the forms with the same
    // PMI width per rank). For 4 antennas above rank 1 the sizes are those of
    // the same formula with 4-bit PMIs and two codewords.
    for (int n : {1, 4, 7, 9, 13})
        for (int l : {0, 5, 13}) {
            for (int mode : {0, 2, 4}) {
                EXPECT_EQ(lte_pusch_cqi_bits_params(n, l, 2, mode, 0, 1),
                          reference_cqi_bits(n, l, 2, mode, 1))
                        << mode << " " << n;
                EXPECT_EQ(lte_pusch_cqi_bits_params(n, l, 4, mode, 0, 1),
                          reference_cqi_bits(n, l, 4, mode, 1))
                        << mode << " " << n;
                EXPECT_EQ(lte_pusch_cqi_bits_params(n, l, 4, mode, 0, 2),
                          reference_cqi_bits(n, l, 4, mode, 2))
                        << mode << " " << n;
            }
        }
    EXPECT_DEATH(lte_pusch_cqi_bits_params(9, 0, 2, 5, 0, 1), "mode");
}

// Subbands of a bandwidth by TS 36.213 Tables 7.2.1-3 and 7.2.1-5, and the
// label bits ceil(log2(binomial(N', M))).
TEST(EngineHelpers, PuschCqiBitsOfACellBandwidth)
{
    struct Bw {
        int n_rb, k, k_ue, m;
    } bws[] = {{15, 4, 2, 3}, {25, 4, 2, 3}, {50, 6, 3, 5}, {75, 8, 4, 6}, {100, 8, 4, 6}};
    LteCell *cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
    cell->dl_mod_cfg.n_antenna_pbch = 2;
    for (const Bw &b : bws) {
        cell->dl_mod_cfg.n_rb_dl = b.n_rb;
        const int n = (b.n_rb + b.k - 1) / b.k;
        const int nu = (b.n_rb + b.k_ue - 1) / b.k_ue;
        double c = 1;
        for (int i = 0; i < b.m; i++)
            c = c * (nu - i) / (i + 1);
        int l = 0;
        while ((double)(1L << l) < c - 1e-9)
            l++;
        EXPECT_EQ(lte_pusch_cqi_bits(cell, 3, 0, 1), 4 + 2 * n) << b.n_rb;
        EXPECT_EQ(lte_pusch_cqi_bits(cell, 1, 0, 1), l + 6) << b.n_rb;
        EXPECT_EQ(lte_pusch_cqi_bits(cell, 2, 0, 1), reference_cqi_bits(n, l, 2, 2, 1)) << b.n_rb;
    }
    tvk_free(cell);
}

TEST(EngineHelpers, BitmapSearchesAgainstABitWalk)
{
    std::mt19937_64 g(7);
    for (int round = 0; round < 200; round++) {
        uint64_t bm[3];
        for (uint64_t &w : bm) {
            w = g();
            // Sparse and dense words too.
            if (round % 3 == 1)
                w &= g() & g();
            if (round % 3 == 2)
                w |= g() | g();
        }
        if (round == 0)
            bm[0] = bm[1] = bm[2] = 0;
        if (round == 1)
            bm[0] = bm[1] = bm[2] = ~UINT64_C(0);
        for (int pos = -1; pos < 192; pos++) {
            int want_set = -1, want_clear = -1;
            for (int b = pos; b >= 0; b--)
                if ((bm[b >> 6] >> (b & 63)) & 1) {
                    want_set = b;
                    break;
                }
            for (int b = pos; b >= 0; b--)
                if (!((bm[b >> 6] >> (b & 63)) & 1)) {
                    want_clear = b;
                    break;
                }
            ASSERT_EQ(bitmap_find_prev_set(bm, pos), want_set) << round << " " << pos;
            ASSERT_EQ(bitmap_find_prev_clear(bm, pos), want_clear) << round << " " << pos;
        }
    }
}

TEST(EngineHelpers, StatsDiffAndWrapCounter)
{
    EnbStatsCounters old = {{100, INT64_C(1) << 40}, {1, 2, 3, 4, 5, -2}};
    const EnbStatsCounters now = {{150, (INT64_C(1) << 40) + 7}, {1, 12, 3, 40, 5, 3}};
    stats_diff(&old, &now);
    EXPECT_EQ(old.v64[0], 50);
    EXPECT_EQ(old.v64[1], 7);
    const int32_t want[6] = {0, 10, 0, 36, 0, 5};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(old.v32[i], want[i]) << i;
    EnbWrapCounter c = {0, 3};
    const int seq[] = {1, 2, 0, 1, 2, 0};
    for (int v : seq) {
        counter_wrap_cb(&c);
        EXPECT_EQ(c.value, v);
    }
}

// A TA report outside [k_offset_min, k_offset - 1] of a satellite cell is
// clamped into it with one warning on the UE's MAC log; a report inside, or
// any report in a terrestrial cell, passes unchanged and unlogged.
TEST(EngineHelpers, TaReportCheckedAgainstTheSatelliteRange)
{
    char d[] = "/tmp/norvex_ta_report_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string path = std::string(d) + "/log.txt";
    LogCtx *log = lte_log_new(0);
    ASSERT_EQ(lte_log_open_file(log, path.c_str()), 0);
    lte_log_set_level(log, LOG_LAYER_MAC, LOG_LEVEL_WARN);
    UECommon *ue = static_cast<UECommon *>(tvk_mallocz(sizeof(UECommon)));
    CellCommon *cell = static_cast<CellCommon *>(tvk_mallocz(sizeof(CellCommon)));
    NtnCell *ntn = static_cast<NtnCell *>(tvk_mallocz(sizeof(NtnCell)));
    ASSERT_TRUE(ue && cell && ntn);
    ue->log = log;
    ue->enb_ue_id = 5;
    cell->cell_id = 2;
    ntn->k_offset_min = 3;
    ntn->k_offset = 20;
    struct Case {
        int report, sat, ground;
        bool warned;
    };
    const Case cases[] = {{3, 3, 3, false},    {19, 19, 19, false}, {11, 11, 11, false},
                          {2, 3, 2, true},     {0, 3, 0, true},     {20, 19, 20, true},
                          {16383, 19, 16383, true}};
    for (const Case &c : cases) {
        cell->ntn = nullptr;
        EXPECT_EQ(ue_check_ta_report(ue, c.report, cell), c.ground) << c.report;
        cell->ntn = ntn;
        EXPECT_EQ(ue_check_ta_report(ue, c.report, cell), c.sat) << c.report;
    }
    lte_log_free(log);
    const std::string text = norvex_test::read_file(path);
    for (const Case &c : cases) {
        const std::string line = "UE TA Report is expected to be in range [3;19] (reported " +
                                 std::to_string(c.report) + "), clamp it";
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            n++;
        EXPECT_EQ(n, c.warned ? 1u : 0u) << c.report << "\n" << text;
    }
    tvk_free(ntn);
    tvk_free(cell);
    tvk_free(ue);
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

/* ---- A base station in-process ---- */

const std::string cell_keys = "n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal',"
                              " cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {},"
                              " n_id_cell: 1, root_sequence_index: 1, tac: 1, plmn_list: "
                              "['00101']," NORVEX_TEST_CELL_SI_KEYS;

// What the data-hook plug-in observed.
std::vector<TvkHookPoint> hook_points;

int
record_hook(TvkHookCtx *, TvkHookPoint *pt)
{
    hook_points.push_back(*pt);
    return 0;
}

class Engine : public testing::Test
{
  protected:
    // The downlink jobs the subframes start code and modulate.
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
    void TearDown() override
    {
        LogCtx *log = enb ? enb->log : nullptr;
        lte_enb_end(enb);
        if (log)
            lte_log_free(log);
        if (trx)
            trx_driver_end(trx);
        trx_params_free(&rf.params);
        enb_rf_ports_work_free(&rf);
        if (cfg)
            for (int p = 0; p < cfg->rf_port_count; p++) {
                dsu_thread_pool_free(cfg->rf_ports[p].dl_pool);
                dsu_thread_pool_free(cfg->rf_ports[p].ul_pool);
            }
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
        tvk_hook_ctx_free(hook);
        hook_points.clear();
        if (log_path[0])
            unlink(log_path);
    }
    // The base station of @p members with the dummy radio set up and not
    // started; its ports' handlers never run (port jobs, never started).
    void build(const std::string &members)
    {
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx,
                          ("{gtp_addr: '10.0.0.1', mme_addr: '10.0.0.2', enb_id: 1, tx_gain: 1, "
                           "rx_gain: 2, rf_driver: {name: 'dummy'}, cell_default: {" +
                           cell_keys + "}, " + members + "}")
                                  .c_str(),
                          "t.cfg", 1, 1);
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        JSONValue *d = json_object_get(root, "cell_default");
        JSONValue *cells = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), d);
        cfg = enb_parse_config(root);
        enb_rf_ports_place(&rf, cfg);
        enb_rf_ports_params_init(&rf, cfg);
        enb_rf_ports_read_gains(&rf, cfg);
        TrxLoadRequest req = {};
        const std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        req.prog_path = prog.c_str();
        req.name = "dummy";
        req.rf_driver = json_object_get(root, "rf_driver");
        trx = trx_driver_load(&req);
        ASSERT_NE(trx, nullptr);
        fflush(stdout);
        enb_rf_ports_radio_setup(&rf, cfg, trx, 1);
        for (int p = 0; p < cfg->rf_port_count; p++) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 1;
            snprintf(pp.name, sizeof(pp.name), "DL#%02d", p);
            cfg->rf_ports[p].dl_pool = dsu_thread_pool_new(&pp);
            snprintf(pp.name, sizeof(pp.name), "UL#%02d", p);
            cfg->rf_ports[p].ul_pool = dsu_thread_pool_new(&pp);
        }
        cfg->prog_path = "/tmp/norvex-engine";
        cfg->port_jobs = 1;
        cfg->dl_no_output_wait = 1;
        enb = lte_enb_init(trx, &rf.params, cfg);
        ASSERT_NE(enb, nullptr);
        cell = enb->lte_cells[0];
    }
    // A log on a temporary file for the PHY and MAC layers at @p level.
    void open_log(int level)
    {
        strcpy(log_path, "/tmp/norvex_engine_XXXXXX");
        const int fd = mkstemp(log_path);
        ASSERT_GE(fd, 0);
        close(fd);
        enb->log = lte_log_new(0);
        ASSERT_NE(enb->log, nullptr);
        lte_log_use_layer(enb->log, LOG_LAYER_PHY);
        lte_log_use_layer(enb->log, LOG_LAYER_MAC);
        lte_log_use_layer(enb->log, LOG_LAYER_TRX);
        lte_log_set_level(enb->log, LOG_LAYER_TRX, level);
        lte_log_set_level(enb->log, LOG_LAYER_PHY, level);
        lte_log_set_level(enb->log, LOG_LAYER_MAC, level);
        ASSERT_EQ(lte_log_open_file(enb->log, log_path), 0);
        for (int i = 0; i < enb->lte_cell_count; i++)
            enb->lte_cells[i]->cell_common.log = enb->log;
    }
    std::string log_text()
    {
        fflush(enb->log->file);
        return norvex_test::read_file(log_path);
    }
    // Posts a completion event of @p c as the demodulator's callback would
    // (without touching the demodulator) and runs the engine queue once.
    void post_completion(LteCell *c, int sfn, int sf, bool advance = true)
    {
        EnbEvent *ev = cell_job_new(c, ENB_EVENT_LTE);
        ASSERT_NE(ev, nullptr);
        ev->payload.rx.sub_kind = ENB_RX_SUBFRAME_DONE;
        ev->payload.rx.sfn = sfn;
        ev->payload.rx.sf = sf;
        if (advance)
            c->clk.tick += 8;
        lte_deadline_queue_push(&enb->queue, &ev->item);
    }
    // Runs engine steps until the queue has nothing due. @return the last
    // state other than 0, or 0
    int run()
    {
        int last = 0;
        for (int i = 0; i < 4; i++) {
            const int r = enb_run_once(enb);
            if (r)
                last = r;
        }
        return last;
    }
    // PRACH results of one occasion, as the demodulator delivers them.
    void post_prach(int sfn, int sf, int first_prb, int f_id, std::vector<PrachDetection> dets,
                    int cfg_index = 0)
    {
        PrachResult *r = static_cast<PrachResult *>(tvk_mallocz(sizeof(PrachResult)));
        ASSERT_NE(r, nullptr);
        r->first_prb = (uint16_t)first_prb;
        r->freq_index = (uint8_t)f_id;
        r->config_index = (uint8_t)cfg_index;
        r->n_det = (int)dets.size();
        for (size_t i = 0; i < dets.size(); i++)
            r->det[i] = dets[i];
        EnbEvent *ev = cell_job_new(cell, ENB_EVENT_LTE);
        ASSERT_NE(ev, nullptr);
        ev->payload.rx.sub_kind = ENB_RX_PRACH;
        ev->payload.rx.sfn = sfn;
        ev->payload.rx.sf = sf;
        ev->payload.rx.ptr = r;
        ev->payload.rx.count = 1;
        lte_deadline_queue_push(&enb->queue, &ev->item);
        run();
    }
    std::vector<LteUeCtx *> ra_ues()
    {
        std::vector<LteUeCtx *> v;
        for (ListHead *p = cell->ra_list.next; p != &cell->ra_list; p = p->next)
            v.push_back(container_of(p, LteUeCtx, ra_link));
        return v;
    }

    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
    EnbCtx *enb = nullptr;
    LteCell *cell = nullptr;
    TvkHookCtx *hook = nullptr;
    char log_path[64] = "";
};

TEST_F(Engine, OneCompletionPerSubframeIsOneTti)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    // Without NR the step is 8 and phase 0 expects the one LTE cell.
    ASSERT_EQ(enb->step, 8);
    ASSERT_EQ(enb->phase_events[0], 1);
    EXPECT_EQ(cell->clk.tick, enb->tick);
    int sfn = 100, sf = 0;
    for (int k = 0; k < 25; k++) {
        const int64_t tick = enb->tick;
        post_completion(cell, sfn, sf);
        EXPECT_EQ(run(), ENB_STATE_NEW_TTI) << k;
        EXPECT_EQ(enb->tick, tick + 8);
        EXPECT_EQ(enb->tti, k + 1);
        // The cell's last received position is the payload's.
        EXPECT_EQ(cell->clk.rx_sfn, sfn);
        EXPECT_EQ(cell->clk.rx_sf, sf);
        tti_add(nullptr, &sfn, &sf, 1);
    }
    // Nothing posted: the step reports nothing.
    EXPECT_EQ(run(), ENB_STATE_IDLE);
    EXPECT_EQ(enb->tti, 25);
    // Stop: the step says so at once.
    enb_stop_cells(enb);
    EXPECT_EQ(enb_run_once(enb), ENB_STATE_STOP);
    EXPECT_EQ(enb_get_tti(enb), 25);
}

TEST_F(Engine, BarrierCountsEventsNotCells)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}, {cell_id: 2, dl_earfcn: 1250, rf_port: 1}],"
          " rf_ports: [{}, {}]");
    ASSERT_EQ(enb->phase_events[0], 2);
    LteCell *a = enb->lte_cells[0], *b = enb->lte_cells[1];
    // One event of each cell completes the phase.
    post_completion(a, 0, 0);
    EXPECT_EQ(run(), ENB_STATE_IDLE);
    EXPECT_EQ(enb->tti, 0);
    post_completion(b, 0, 0);
    EXPECT_EQ(run(), ENB_STATE_NEW_TTI);
    EXPECT_EQ(enb->tti, 1);
    // Two events of the same cell within one phase count like events of
    // two cells: the barrier compares counts only.
    // (Cell a's received subframe went from 0.0 to 0.2: the step counts
    // the subframe its downlink skipped to keep up, as TTIs follow the
    // radio.)
    post_completion(a, 0, 1, false);
    post_completion(a, 0, 2);
    EXPECT_EQ(run(), ENB_STATE_NEW_TTI);
    EXPECT_EQ(enb->tti, 3);
    // A late event of the finished phase counts toward the current one.
    post_completion(b, 0, 1);
    EXPECT_EQ(run(), ENB_STATE_IDLE);
    EXPECT_EQ(enb->phase_count, 1);
    post_completion(b, 0, 2);
    EXPECT_EQ(run(), ENB_STATE_NEW_TTI);
    EXPECT_EQ(enb->tti, 5); // b also jumped from 0.0 to 0.2
    EXPECT_EQ(enb->phase_count, 0);
}

TEST_F(Engine, HalfTtiPhasesWithAFasterNumerology)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    // What an NR cell of numerology 1 would set: step 4, one more event in
    // phases 0 and 4. Its events are stood in for by the LTE cell's.
    enb->step = 4;
    enb->phase_events[0] = 1;
    enb->phase_events[4] = 1;
    enb->tick = 8;
    lte_deadline_queue_set_time(&enb->queue, enb->tick);
    const int want[] = {ENB_STATE_NEW_TTI, ENB_STATE_PHASE, ENB_STATE_NEW_TTI, ENB_STATE_PHASE};
    for (int k = 0; k < 4; k++) {
        EnbEvent *ev = cell_job_new(cell, ENB_EVENT_LTE);
        ev->payload.rx.sub_kind = ENB_RX_SUBFRAME_DONE;
        ev->item.deadline = enb->tick;
        lte_deadline_queue_push(&enb->queue, &ev->item);
        EXPECT_EQ(run(), want[k]) << k;
    }
    EXPECT_EQ(enb->tick, 8 + 4 * 4);
    EXPECT_EQ(enb->tti, 2);
}

TEST_F(Engine, EventsWaitForTheirDeadline)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}, {cell_id: 2, dl_earfcn: 1250, rf_port: 1}],"
          " rf_ports: [{}, {}]");
    LteCell *a = enb->lte_cells[0], *b = enb->lte_cells[1];
    // Cell a runs two subframes ahead: its second event belongs to the next
    // phase and waits for it, so the phase needs cell b's event.
    post_completion(a, 0, 0);
    post_completion(a, 0, 1);
    EXPECT_EQ(run(), ENB_STATE_IDLE);
    EXPECT_EQ(enb->phase_count, 1);
    post_completion(b, 0, 0);
    EXPECT_EQ(run(), ENB_STATE_NEW_TTI);
    // The waiting event is now due and counted.
    EXPECT_EQ(enb->phase_count, 1);
    EXPECT_EQ(cell->clk.rx_sf, 1);
}

TEST_F(Engine, DemodulatorCallbackTakesTheNextWorkList)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    LteUlRing *r = cell->cell_common.ul_ring;
    ASSERT_NE(r, nullptr);
    open_log(LOG_LEVEL_WARN);
    LteUlDemodEvent dev = {};
    dev.kind = LTE_UL_DEMOD_EV_SUBFRAME;
    dev.n_f = 7;
    dev.n_sf = 3;
    // No list ready: the completion is dropped and counted; the cell's
    // clock waits for the next one, which takes its place.
    const int64_t tick = cell->clk.tick;
    lte_ul_demod_subframe_cb(cell, &dev);
    EXPECT_EQ(r->dropped, 1);
    EXPECT_EQ(cell->clk.tick, tick);
    EXPECT_EQ(run(), ENB_STATE_IDLE);
    EnbEngineStats st;
    enb_engine_get_stats(enb, &st);
    EXPECT_EQ(st.dropped_events, 1);
    // A list in the ring: the demodulator gets it, the event carries the
    // list of the subframe just finished (none yet) and reaches the barrier.
    ASSERT_EQ(lte_ul_ring_put(r, &r->work[2]), 0);
    lte_ul_demod_subframe_cb(cell, &dev);
    EXPECT_EQ(r->current, &r->work[2]);
    EXPECT_EQ(r->dropped, 1);
    EXPECT_EQ(cell->clk.tick, tick + 8);
    EXPECT_EQ(run(), ENB_STATE_NEW_TTI);
    EXPECT_EQ(cell->clk.rx_sfn, 7);
    EXPECT_EQ(cell->clk.rx_sf, 3);
    // The drop was logged once, when the next completion was handled.
    const std::string text = log_text();
    EXPECT_NE(text.find("uplink subframe completions dropped: 1 (no uplink work list ready)"),
              std::string::npos)
            << text;
    // The subframe processing of that TTI handed the next list; the ring
    // takes two more, then refuses.
    const int64_t overruns = r->overruns;
    ASSERT_EQ(lte_ul_ring_put(r, &r->work[3]), 0);
    ASSERT_EQ(lte_ul_ring_put(r, &r->work[4]), 0);
    EXPECT_EQ(lte_ul_ring_put(r, &r->work[0]), -1);
    EXPECT_EQ(r->overruns, overruns + 1);
    // A list is out from its entry into the ring until the demodulator
    // passes it back; a refused one never was.
    EXPECT_EQ(r->in_flight[2], 1);
    EXPECT_EQ(r->in_flight[4], 1);
    EXPECT_EQ(r->in_flight[0], 0);
}

// The demodulator's part of a list received without error: every PUSCH
// decoded (padding only, HARQ-ACK bits ACK, CQI 10), every PUCCH found on
// its first resource with ACK and a wideband CQI of 10, measurements set.
static void
fill_ul_results(LteUlSubframeData *sd)
{
    for (int i = 0; i < sd->n_pusch; i++) {
        LteUlPuschEntry *e = sd->pusch[i];
        e->crc_ok[0] = 1;
        e->snr = 20.0f;
        e->signal_power = -80.0f;
        if (e->tb_buf && e->cw[0].tb_len > 0)
            e->tb_buf[0] = 31; // one padding subheader
        for (int k = 0; k < e->n_ack_bits; k++)
            e->ack[k] = 1;
        for (int k = 0; k < e->n_ri_bits; k++)
            e->ri[k] = 0;
        e->n_cqi_bits = e->cqi_size ? e->cqi_size(e) : e->n_cqi_bits_pre_ri;
        if (e->n_cqi_bits > e->cqi_cap)
            e->n_cqi_bits = 0;
        for (int k = 0; k < e->n_cqi_bits; k++)
            e->cqi[k] = (uint8_t)(k < 4 ? (0xA >> (3 - k)) & 1 : 0);
    }
    for (int i = 0; i < sd->n_pucch; i++) {
        LteUlPucchEntry *e = &sd->pucch[i];
        e->detected_res = 0;
        e->ack[0] = e->ack[1] = 1;
        for (int k = 0; k < 22; k++)
            e->bits[k] = (uint8_t)(k < 4 ? (0xA >> (3 - k)) & 1 : 0);
        e->snr = 10.0f;
        e->power = -20.0f;
    }
    for (int i = 0; i < sd->n_rb_meas; i++)
        sd->rb_meas[i].result = 1e-9f;
}

// Holds a port's DL worker (the fixture's pools have one thread) from the
// end of one TTI to the end of the next, so that the next TTI is built while
// the port job of the one before it has not run: the worker one TTI late, as
// on a loaded host. Step N waits for the last port job before it hands on a
// list, so that is as late as the worker can fall, and it needs a second set
// of the records the port job gives back (its list, nodes, blocks).
class PortJobHold
{
  public:
    explicit PortJobHold(RfPort *port) : port_(port)
    {
        sem_init(&go_, 0, 0);
        dsu_job_list_init(&list_, port->dl_pool, 0);
        enb_dl_port_list_observer = observe;
        enb_dl_port_list_observer_opaque = this;
    }
    ~PortJobHold()
    {
        release();
        dsu_job_list_wait_all(&list_);
        sem_destroy(&go_);
    }
    PortJobHold(const PortJobHold &) = delete;
    PortJobHold &operator=(const PortJobHold &) = delete;
    // The next TTI's end holds the worker until the end of the TTI after it.
    void arm()
    {
        armed_ = true;
    }
    // The TTIs built while the port job before them was held.
    int held_ttis() const
    {
        return held_ttis_;
    }
    // Lets the worker go and looks no more.
    void release()
    {
        enb_dl_port_list_observer = nullptr;
        enb_dl_port_list_observer_opaque = nullptr;
        armed_ = false;
        if (held_) {
            held_ = false;
            sem_post(&go_);
        }
    }

  private:
    static void hold(DsuJob *, void *opaque, int)
    {
        auto *h = static_cast<PortJobHold *>(opaque);
        while (sem_wait(&h->go_) != 0 && errno == EINTR) {
        }
    }
    static void observe(void *opaque, const RfPort *port, const EnbDlPortList *)
    {
        auto *h = static_cast<PortJobHold *>(opaque);
        if (port != h->port_)
            return;
        if (h->held_) {
            h->held_ = false;
            h->held_ttis_++;
            sem_post(&h->go_);
        } else if (h->armed_) {
            h->armed_ = false;
            // The last port job has run (step N waits for it next anyway):
            // the idle worker takes the hold before this TTI's job.
            dsu_job_list_wait_all(&h->port_->dl_jobs);
            dsu_job_init(&h->job_, hold, h, 0);
            dsu_job_list_add1(&h->list_, &h->job_, hold, h, 0);
            h->held_ = true;
        }
    }
    RfPort *port_;
    DsuJobList list_;
    DsuJob job_ = {};
    sem_t go_;
    bool armed_ = false, held_ = false;
    int held_ttis_ = 0;
};

// A whole TTI of the engine with uplink reception, on the main thread: the
// demodulator's completion (its event from the ring's pool), the barrier,
// the subframe processing (common channels, the next uplink work list
// through the ring, the results of the last one, PHICH, the scheduling
// preparation and pass, the control encoding) and the port's downlink job
// handed over, with eight test UEs served in both directions. Once the
// first TTIs have grown the lists, pools and records, the port's worker
// falling one TTI behind among them, a TTI makes no heap call on the main
// thread, however late the worker is, and the UEs keep being granted and
// received.
TEST_F(Engine, WholeTtiWithUplinkReceptionMakesNoHeapCall)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300, "
          "test_mode: {type: 'load', ue_count: 8}}]");
    ASSERT_EQ(cell->cell_common.ue_count, 8);
    cell->ueo.force_dl_schedule = 1;
    cell->ueo.force_full_bsr = 1;
    for (int i = 0; i < cell->sched_elem_count; i++)
        ue_update_sched_elem(cell->sched_elem[i].sc);
    LteUlRing *r = cell->cell_common.ul_ring;
    ASSERT_NE(r, nullptr);
    ASSERT_NE(cell->ul_demod, nullptr);
    // The cells' times set as at the radio's start (the first list handed to
    // the demodulator); then each subframe end of the cell's demodulator
    // (the results of its list filled in here, as its jobs would for a
    // correct reception) runs one TTI.
    const int sfn = 20, sf = 0;
    enb_set_cell_times(enb, 0, sfn, sf);
    int64_t pusch = 0, pucch = 0;
    auto one_tti = [&]() {
        if (r->current) {
            fill_ul_results(r->current);
            pusch += r->current->n_pusch;
            pucch += r->current->n_pucch;
        }
        lte_ul_demod_end_subframe(cell->ul_demod, 0);
        return run();
    };
    PortJobHold hold(&enb->rf_ports[0]);
    for (int k = 0; k < 1000; k++) {
        if (k == 500)
            hold.arm();
        ASSERT_EQ(one_tti(), ENB_STATE_NEW_TTI) << k;
    }
    ASSERT_EQ(hold.held_ttis(), 1);
    EXPECT_EQ(cell->clk.rx_sfn, sfn + 100);
    EXPECT_EQ(cell->clk.rx_sf, sf);
    ASSERT_GT(pusch, 0) << "PUSCHs received in the warm-up";
    const int64_t events_made = enb_event_pool_made(r->events);
    EXPECT_GE(events_made, 1);
    EXPECT_LE(events_made, 4) << "completion events are reused";
    const int64_t acked = cell->ulp.dl_ack;
    pusch = pucch = 0;
    const int64_t dropped = r->dropped;
    uint64_t a0, f0, a1, f1;
    const int measured = 300;
    tvk_alloc_thread_calls(&a0, &f0);
    for (int k = 0; k < measured; k++) {
        if (k % 100 == 50)
            hold.arm();
        if (one_tti() != ENB_STATE_NEW_TTI)
            break;
    }
    tvk_alloc_thread_calls(&a1, &f1);
    EXPECT_EQ(hold.held_ttis(), 1 + measured / 100);
    EXPECT_EQ(a1 - a0, 0u);
    EXPECT_EQ(f1 - f0, 0u);
    EXPECT_EQ(r->dropped, dropped) << "every completion found its list";
    EXPECT_GT(pusch, measured) << "the UEs' PUSCHs keep being received";
    EXPECT_GT(pucch, 0);
    EXPECT_GT(cell->ulp.dl_ack, acked + measured / 2) << "and their PDSCHs acknowledged";
    EXPECT_EQ(enb_event_pool_made(r->events), events_made);
    // Wait for the last port job before the base station ends.
    hold.release();
    for (int p = 0; p < enb->rf_port_count; p++)
        if (enb->rf_ports[p].jobs_ready)
            dsu_job_list_wait(&enb->rf_ports[p].dl_jobs, 0);
}

TEST_F(Engine, QueuedEventsAreReleasedAtTheEnd)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    // Events still queued when the base station ends: the PRACH results
    // they own are freed with them (the sanitizers check it).
    for (int k = 0; k < 3; k++) {
        PrachResult *res = static_cast<PrachResult *>(tvk_mallocz(sizeof(PrachResult)));
        EnbEvent *ev = cell_job_new(cell, ENB_EVENT_LTE);
        ev->payload.rx.sub_kind = ENB_RX_PRACH;
        ev->payload.rx.ptr = res;
        ev->payload.rx.count = 1;
        ev->item.deadline = enb->tick + 1000;
        lte_deadline_queue_push(&enb->queue, &ev->item);
    }
    EnbEvent *ev = cell_job_new(cell, ENB_EVENT_NR_SYNC);
    void *sync = tvk_malloc(64);
    memcpy(ev->payload.raw, &sync, sizeof(sync));
    ev->item.deadline = enb->tick + 1000;
    lte_deadline_queue_push(&enb->queue, &ev->item);
    EXPECT_EQ(run(), ENB_STATE_IDLE);
}

TEST_F(Engine, CellTimesFromTheStart)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    const RfPort &p = enb->rf_ports[0];
    // The downlink runs the port's latency less one subframe ahead.
    const int ahead = p.latency - 1;
    ASSERT_EQ(ahead, 3);
    enb_set_cell_times(enb, 5, 1023, 8);
    Hsf want = reference_add({5, 1023, 8}, ahead);
    EXPECT_EQ(cell->clk.hfn, want.hfn);
    EXPECT_EQ(cell->clk.sfn, want.sfn);
    EXPECT_EQ(cell->clk.sf, want.sf);
    // The demodulator's first list, for the subframe after the first one,
    // waits in the ring.
    LteUlRing *r = cell->cell_common.ul_ring;
    int idx = -1;
    ASSERT_EQ(dsu_ring_read_wait(r->ring, &idx, 0), 1);
    EXPECT_EQ(r->slot[idx], &r->work[(10 * 1023 + 8 + 1) % 5]);
    dsu_ring_read_done(r->ring, 1);
    // The cell's own offset moves its time too.
    cell->cell_common.subframe_offset = -4;
    cell_set_tti(cell, 0, 0, 2);
    want = reference_add({0, 0, 2}, ahead - 4);
    EXPECT_EQ(cell->clk.hfn, want.hfn);
    EXPECT_EQ(cell->clk.sfn, want.sfn);
    EXPECT_EQ(cell->clk.sf, want.sf);
}

TEST_F(Engine, PortsAlignOnTheLatestStart)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}, {cell_id: 2, dl_earfcn: 1250, rf_port: 1}],"
          " rf_ports: [{}, {}]");
    open_log(LOG_LEVEL_WARN);
    // Frame numbers on the radio's clock: its millisecond 0 is 123456789 ms.
    enb->internal_time_ref = 1;
    enb->rf_frontend_time_offset = 123456789;
    RfPort *a = &enb->rf_ports[0], *b = &enb->rf_ports[1];
    const int64_t spms = a->sample_rate / 1000;
    ASSERT_EQ(b->sample_rate / 1000, spms);
    // Port b starts 40 ms after port a; with port jobs both wait for the
    // last one.
    const int64_t ts_a = 1000 * spms, ts_b = 1040 * spms;
    std::thread ta([&] { rf_port_align_start(enb, a, ts_a); });
    std::thread tb([&] { rf_port_align_start(enb, b, ts_b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a->started);
    EXPECT_TRUE(b->started);
    // Port a skips the 40 ms; both start receiving at the same time.
    EXPECT_EQ(a->sample_skip, 40 * spms);
    EXPECT_EQ(b->sample_skip, 0);
    EXPECT_EQ(a->first_rx_time, ts_a + 40 * spms);
    EXPECT_EQ(b->first_rx_time, ts_b);
    EXPECT_EQ(a->tx_time, a->first_rx_time + a->tx_sample_offset + enb->tx_time_offset);
    // The cells' time: (1040 + 123456789) ms on the hyper-frame cycle, the
    // downlink 3 subframes ahead.
    const long t = (1040L + 123456789L) % 10485760L;
    const Hsf want = reference_add({(int)(t / 10240), (int)(t / 10 % 1024), (int)(t % 10)}, 3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(enb->lte_cells[i]->clk.hfn, want.hfn);
        EXPECT_EQ(enb->lte_cells[i]->clk.sfn, want.sfn);
        EXPECT_EQ(enb->lte_cells[i]->clk.sf, want.sf);
    }
    const std::string text = log_text();
    const int tol = trx_get_discontinuity_threshold(trx);
    if (tol < 40) {
        EXPECT_NE(text.find("Your RF frontends are not synchronized (rf_port=0 delay=40ms).\n"
                            "If you use Tervalink SDR, please check synchronization cables"),
                  std::string::npos)
                << text;
    }
    EXPECT_EQ(text.find("rf_port=1"), std::string::npos) << text;
}

TEST_F(Engine, PrachResultCreatesAUe)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    open_log(LOG_LEVEL_INFO);
    hook = tvk_hook_ctx_new(nullptr);
    hook->observe = record_hook;
    enb->data_hook = hook;
    const int before = cell->cell_common.ue_ctx_count;
    PrachDetection d = {};
    d.preamble = 17;
    d.ta = 12;
    d.peak_to_mean = 21.5f;
    d.power = -50.0f;
    // Frame 300, subframe 4, frequency index 1: RA-RNTI 1 + 4 + 10.
    post_prach(300, 4, 2, 1, {d});
    std::vector<LteUeCtx *> ues = ra_ues();
    ASSERT_EQ(ues.size(), 1u);
    LteUeCtx *ue = ues[0];
    EXPECT_EQ(cell->cell_common.ue_ctx_count, before + 1);
    EXPECT_EQ(ue->c.state, UE_STATE_RA);
    EXPECT_EQ(ue->ra_rnti, 1 + 4 + 10 * 1);
    EXPECT_EQ(ue->ra_rapid, 17);
    EXPECT_EQ(ue->ra_ta, 12);
    EXPECT_EQ(ue->ra_tti, 3004);
    // The response window of the cell's SIB2 (sf10) after 2 subframes.
    EXPECT_EQ(ue->ra_deadline, (3004 + 2 + 10) % 10240);
    EXPECT_EQ(cell->prach_events, 1);
    EXPECT_EQ(cevent_get(&cell->cell_common.counters, CEV_PRACH), 1u);
    uint32_t sums[4];
    enb_sum_cell_counters(enb, sums);
    EXPECT_EQ(sums[0], 1u);
    // The data hook saw it: preamble, configuration, SFN, subframe, cell.
    ASSERT_EQ(hook_points.size(), 1u);
    const TvkHookPoint &pt = hook_points[0];
    EXPECT_EQ(pt.id, TVK_HOOK_LTE_PRACH);
    EXPECT_EQ(pt.data_len, 0);
    EXPECT_EQ(pt.info[0], 17);
    EXPECT_EQ(pt.info[1], 0);
    EXPECT_EQ(pt.info[2] | pt.info[3] << 8, 300);
    EXPECT_EQ(pt.info[4], 4);
    EXPECT_EQ(pt.info[6] | pt.info[7] << 8, 1);
    // A preamble near the end of the TTI cycle: the deadline wraps.
    d.preamble = 3;
    post_prach(1023, 9, 2, 0, {d});
    ues = ra_ues();
    ASSERT_EQ(ues.size(), 2u);
    EXPECT_EQ(ues[1]->ra_rnti, 1 + 9);
    EXPECT_EQ(ues[1]->ra_deadline, (10239 + 12) % 10240);
    const std::string text = log_text();
    EXPECT_NE(text.find("sequence_index=17 ta=12 prb=2:6 snr=21.5 p=-50.0 f_id=1\n"),
              std::string::npos)
            << text;
}

// The capture of a preamble, read back by tshark's MAC-LTE dissector:
// preamble, attempt and the UE's identifier.
TEST_F(Engine, PreambleEventInThePcapCapture)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        NORVEX_SKIP("tshark is not installed");
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    char path[] = "/tmp/norvex_prach_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EnbPcapOptions po = {};
    po.filename = path;
    po.max_data_len = 4096;
    ASSERT_EQ(enb_pcap_start(enb, &po), 0);
    PrachDetection d = {};
    d.preamble = 41;
    d.ta = 7;
    post_prach(20, 1, 2, 0, {d});
    d.preamble = 5;
    post_prach(20, 6, 2, 0, {d});
    enb_pcap_close(enb);
    std::vector<LteUeCtx *> ues = ra_ues();
    ASSERT_EQ(ues.size(), 2u);
    const std::string cmd =
            std::string("tshark -r ") + path +
            " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
            " -T fields -e mac-lte.preamble-sent.rapid -e mac-lte.preamble-sent.attempt"
            " -e mac-lte.ueid 2>&1";
    const std::string out = norvex_test::run_command(cmd);
    unlink(path);
    // Rows of RAPID, attempt and UE identifier (the dissector leaves the
    // identifier 0 out).
    std::vector<std::vector<int>> rows;
    std::istringstream is(out);
    for (std::string line; std::getline(is, line);) {
        std::istringstream ls(line);
        int rapid, attempt, ueid = 0;
        if (ls >> rapid >> attempt) {
            ls >> ueid;
            rows.push_back({rapid, attempt, ueid});
        }
    }
    ASSERT_EQ(rows.size(), 2u) << out;
    EXPECT_EQ(rows[0], (std::vector<int>{41, 1, ues[0]->c.enb_ue_id & 0xFFFF}));
    EXPECT_EQ(rows[1], (std::vector<int>{5, 1, ues[1]->c.enb_ue_id & 0xFFFF}));
}

// From the preamble to the response through the TTIs the barrier runs: the
// response of a fresh preamble goes out and its UE waits for Msg3; a
// preamble whose window has passed is given up and its UE freed.
TEST_F(Engine, ResponseOrWindowExpiryThroughTheTtis)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    open_log(LOG_LEVEL_INFO);
    int sfn = 0, sf = 0;
    auto tti = [&] {
        post_completion(cell, sfn, sf);
        ASSERT_EQ(run(), ENB_STATE_NEW_TTI);
        tti_add(nullptr, &sfn, &sf, 1);
    };
    for (int k = 0; k < 5; k++)
        tti();
    // A preamble received in the subframe before the cell's current one.
    int p_sfn = cell->clk.sfn, p_sf = cell->clk.sf;
    tti_add(nullptr, &p_sfn, &p_sf, -1);
    PrachDetection d = {};
    d.preamble = 9;
    d.ta = 30;
    post_prach(p_sfn, p_sf, 2, 0, {d});
    std::vector<LteUeCtx *> ues = ra_ues();
    ASSERT_EQ(ues.size(), 1u);
    LteUeCtx *ue = ues[0];
    for (int k = 0; k < 4 && ue->c.state == UE_STATE_RA; k++)
        tti();
    EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
    EXPECT_TRUE(ra_ues().empty());
    // A preamble from 40 subframes ago: past any response window.
    p_sfn = cell->clk.sfn;
    p_sf = cell->clk.sf;
    tti_add(nullptr, &p_sfn, &p_sf, -40);
    d.preamble = 11;
    post_prach(p_sfn, p_sf, 2, 0, {d});
    ASSERT_EQ(ra_ues().size(), 1u);
    const int count = cell->cell_common.ue_ctx_count;
    tti();
    EXPECT_TRUE(ra_ues().empty());
    EXPECT_EQ(cell->cell_common.ue_ctx_count, count - 1);
    const std::string text = log_text();
    EXPECT_NE(text.find("Freeing UE"), std::string::npos) << text;
}

// What the port job of each TTI receives, as step N hands it over.
struct SeenSubframe {
    int frame, sf, n_symb_cch, is_mbsfn;
    uint32_t mib; // 0: no MIB built
    std::vector<std::pair<int, int>> pdsch; // (RNTI, rv)
    std::vector<int> pdcch;                 // RNTIs
};

void
record_port_list(void *opaque, const RfPort *, const EnbDlPortList *h)
{
    auto *seen = static_cast<std::vector<SeenSubframe> *>(opaque);
    const LteDlSfNode *n;
    list_for_each_entry(n, &h->lte, link)
    {
        const LteDlSubframeDesc &d = n->desc;
        SeenSubframe s = {d.frame, d.subframe, d.n_symb_cch, d.is_mbsfn,
                          (uint32_t)d.mib_hi << 8 | d.mib_lo, {}, {}};
        for (int i = 0; i < d.n_pdsch; i++)
            s.pdsch.push_back({d.pdsch[i].rnti, d.pdsch[i].cw[0].rv});
        for (int i = 0; i < d.n_pdcch; i++)
            s.pdcch.push_back(d.pdcch[i].rnti);
        seen->push_back(s);
    }
}

// The descriptors handed to the port job over 80 TTIs of a cell with
// system information: one per TTI in clock order; the MIB (bandwidth and
// the SFN's 8 high bits) in subframe 0 of the first frame and of every SFN
// multiple of 4; SIB1 on the SI-RNTI in subframe 5 of every even frame with
// rv 0, 2, 3, 1 by (SFN / 2) mod 4; every common PDSCH with its PDCCH; a
// control region inside 1..3 for 50 RBs.
TEST_F(Engine, PortJobReceivesTheDescriptorsOfEachTti)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    std::vector<SeenSubframe> seen;
    enb_dl_port_list_observer = record_port_list;
    enb_dl_port_list_observer_opaque = &seen;
    struct Reset {
        ~Reset()
        {
            enb_dl_port_list_observer = nullptr;
            enb_dl_port_list_observer_opaque = nullptr;
        }
    } reset;
    const int first_sfn = cell->clk.sfn, first_sf = cell->clk.sf;
    int sfn = 0, sf = 0;
    for (int k = 0; k < 80; k++) {
        post_completion(cell, sfn, sf);
        ASSERT_EQ(run(), ENB_STATE_NEW_TTI);
        tti_add(nullptr, &sfn, &sf, 1);
    }
    ASSERT_EQ(seen.size(), 80u);
    int e_sfn = first_sfn, e_sf = first_sf, sib1 = 0;
    bool first_sf0 = true;
    for (const SeenSubframe &s : seen) {
        ASSERT_EQ(s.frame, e_sfn);
        ASSERT_EQ(s.sf, e_sf);
        EXPECT_GE(s.n_symb_cch, 1);
        EXPECT_LE(s.n_symb_cch, 3);
        if (s.sf == 0 && (first_sf0 || s.frame % 4 == 0)) {
            ASSERT_NE(s.mib, 0u) << s.frame;
            EXPECT_EQ(s.mib >> 21, 3u) << "dl-Bandwidth n50";
            EXPECT_EQ(s.mib >> 10 & 0xFF, (uint32_t)s.frame >> 2) << "systemFrameNumber";
            first_sf0 = false;
        } else {
            EXPECT_EQ(s.mib, 0u) << s.frame << "." << s.sf;
        }
        for (auto [rnti, rv] : s.pdsch) {
            if (rnti >= 0xFFF4) {
                EXPECT_EQ(std::count(s.pdcch.begin(), s.pdcch.end(), rnti), 1)
                        << s.frame << "." << s.sf;
            }
        }
        if (s.sf == 5 && s.frame % 2 == 0) {
            static const int rvs[4] = {0, 2, 3, 1};
            const std::pair<int, int> want = {0xFFFF, rvs[(s.frame / 2) % 4]};
            EXPECT_NE(std::find(s.pdsch.begin(), s.pdsch.end(), want), s.pdsch.end())
                    << s.frame;
            sib1++;
        }
        tti_add(nullptr, &e_sfn, &e_sf, 1);
    }
    EXPECT_GE(sib1, 3);
}

// Subframes the cell's MBSFN map marks reach the port job as MBSFN
// subframes with the control region of their configuration, and carry no
// common channel; the other subframes stay normal.
TEST_F(Engine, MbsfnSubframesOfTheMapReachThePortJob)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300, mbms: { synchronization_area_id: 1,"
          " service_area_id_list: [1], sib13_periodicity: 32, notification_config: {"
          " notification_repetition_coeff: 2, notification_offset: 0,"
          " notification_sf_index: 1 } } }]");
    ASSERT_NE(cell->mbms, nullptr);
    // Subframes 2 and 7 of every frame: reserved MBSFN subframes with a
    // one-symbol non-MBSFN region.
    for (int f = 0; f < 32; f++) {
        cell->mbms->map[10 * f + 2] = MBSFN_RESERVED_AREA + 1;
        cell->mbms->map[10 * f + 7] = MBSFN_RESERVED_AREA + 1;
    }
    cell->mbms->reserved_n_symb_cch = 1;
    std::vector<SeenSubframe> seen;
    enb_dl_port_list_observer = record_port_list;
    enb_dl_port_list_observer_opaque = &seen;
    struct Reset {
        ~Reset()
        {
            enb_dl_port_list_observer = nullptr;
            enb_dl_port_list_observer_opaque = nullptr;
        }
    } reset;
    int sfn = 0, sf = 0;
    for (int k = 0; k < 40; k++) {
        post_completion(cell, sfn, sf);
        ASSERT_EQ(run(), ENB_STATE_NEW_TTI);
        tti_add(nullptr, &sfn, &sf, 1);
    }
    ASSERT_EQ(seen.size(), 40u);
    for (const SeenSubframe &s : seen) {
        const bool m = s.sf == 2 || s.sf == 7;
        EXPECT_EQ(s.is_mbsfn, m ? 1 : 0) << s.frame << "." << s.sf;
        if (m) {
            EXPECT_EQ(s.n_symb_cch, 1);
            EXPECT_TRUE(s.pdsch.empty());
        }
    }
}

TEST_F(Engine, DedicatedPreambles)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    RaPreambleTable *t = cell->ra_preambles;
    ASSERT_NE(t, nullptr);
    if (t->count == 0)
        ra_preamble_table_init(t, 8, 56);
    hook = tvk_hook_ctx_new(nullptr);
    hook->observe = record_hook;
    enb->data_hook = hook;
    // Without a contention-free setting, a dedicated preamble is ignored.
    LteUeCtx *ue = ue_alloc(cell, -1);
    ASSERT_NE(ue, nullptr);
    const int pre = ra_preamble_alloc(ue, t);
    ASSERT_GT(pre, 0);
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    PrachDetection d = {};
    d.preamble = (uint8_t)pre;
    d.ta = 5;
    post_prach(10, 1, 2, 0, {d});
    EXPECT_TRUE(ra_ues().empty());
    EXPECT_TRUE(hook_points.empty());
    // With it, the stopped holder resumes the procedure: no new UE.
    cell->pdcch_order_prach = 3;
    const int count = cell->cell_common.ue_ctx_count;
    post_prach(10, 2, 2, 0, {d});
    std::vector<LteUeCtx *> ues = ra_ues();
    ASSERT_EQ(ues.size(), 1u);
    EXPECT_EQ(ues[0], ue);
    EXPECT_EQ(ue->c.state, UE_STATE_RA);
    EXPECT_EQ(ue->ra_rnti, 1 + 2);
    EXPECT_EQ(cell->cell_common.ue_ctx_count, count);
    EXPECT_EQ(hook_points.size(), 1u);
    // A holder in another state loses its preamble and is stopped; the
    // preamble creates nobody.
    list_del_init(&ue->ra_link);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    post_prach(10, 3, 2, 0, {d});
    EXPECT_TRUE(ra_ues().empty());
    EXPECT_EQ(ue->c.state, UE_STATE_STOPPED);
    int slot = -1;
    EXPECT_EQ(ra_preamble_find_ue(t, pre, &slot), nullptr);
    EXPECT_EQ(ue->ra_preamble, 0);
    // A preamble no UE holds is ignored too.
    post_prach(10, 4, 2, 0, {d});
    EXPECT_TRUE(ra_ues().empty());
    EXPECT_EQ(cell->cell_common.ue_ctx_count, count);
    // Contention-free handover access alone also lets the holder resume.
    cell->pdcch_order_prach = 0;
    cell->meas.ho_cfra = 1;
    const int pre2 = ra_preamble_alloc(ue, t);
    ASSERT_GT(pre2, 0);
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    d.preamble = (uint8_t)pre2;
    post_prach(10, 5, 2, 0, {d});
    ues = ra_ues();
    ASSERT_EQ(ues.size(), 1u);
    EXPECT_EQ(ues[0], ue);
    EXPECT_EQ(ue->c.state, UE_STATE_RA);
}

// The test option that lets the next preambles go unanswered: they are
// logged and offered to the data hook, and create no UE while it counts.
TEST_F(Engine, RachIgnoreCount)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    open_log(LOG_LEVEL_INFO);
    hook = tvk_hook_ctx_new(nullptr);
    hook->observe = record_hook;
    enb->data_hook = hook;
    cell->ueo.rach_ignore_count = 2;
    PrachDetection d = {};
    d.preamble = 6;
    for (int sf = 1; sf <= 3; sf++)
        post_prach(50, sf, 2, 0, {d});
    EXPECT_EQ(cell->ueo.rach_ignore_count, 0);
    EXPECT_EQ(hook_points.size(), 3u);
    const std::vector<LteUeCtx *> ues = ra_ues();
    ASSERT_EQ(ues.size(), 1u);
    EXPECT_EQ(ues[0]->ra_tti, 503);
    const std::string text = log_text();
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find("(ignored due to rach_ignore_count)", pos)) !=
                         std::string::npos;
         pos++)
        n++;
    EXPECT_EQ(n, 2u) << text;
}

TEST_F(Engine, CarrierSenseCutOffAndBandwidthReducedOnlyCells)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    PrachDetection d = {};
    d.preamble = 4;
    // The cell cut off by carrier sense takes no contention-based access.
    cell->csc.enabled = 1;
    cell->csc.cutoff = 1;
    post_prach(1, 1, 2, 0, {d});
    EXPECT_TRUE(ra_ues().empty());
    cell->csc.cutoff = 0;
    // A cell that serves only bandwidth-reduced UEs ignores legacy preambles.
    cell->br_only = 1;
    post_prach(1, 2, 2, 0, {d});
    EXPECT_TRUE(ra_ues().empty());
    cell->br_only = 0;
    post_prach(1, 3, 2, 0, {d});
    EXPECT_EQ(ra_ues().size(), 1u);
    // Each preamble counts as a PRACH event of the cell.
    EXPECT_EQ(cell->prach_events, 3);
}

TEST_F(Engine, DirectToCellInstantiatesOneUePerContentionPreamble)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    cell->direct_to_cell = 1;
    cell->cell_common.ue_ctx_count_max = 1000;
    const int n = cell->n_ra_preambles;
    ASSERT_GT(n, 0);
    std::vector<PrachDetection> dets(3);
    dets[0].preamble = 1;
    dets[0].peak_to_mean = 10;
    dets[1].preamble = 2;
    dets[1].peak_to_mean = 20; // the strongest
    dets[2].preamble = 3;
    dets[2].peak_to_mean = 15;
    post_prach(0, 1, 2, 0, dets);
    std::vector<LteUeCtx *> ues = ra_ues();
    ASSERT_EQ((int)ues.size(), n);
    for (int k = 0; k < n; k++) {
        EXPECT_EQ(ues[k]->ra_rapid, k);
        EXPECT_EQ(ues[k]->ra_ta, dets[1].ta);
    }
}

} // namespace
