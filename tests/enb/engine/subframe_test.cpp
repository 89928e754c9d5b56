// Per-subframe processing: the MIB bits against a hand encoding of
// MasterInformationBlock (TS 36.331 6.2.2, unaligned PER), the control-region
// bounds, the subframe start as the port's downlink list shows it (MIB
// frames, PRS, carrier-sense frames, late marks), the uplink work lists
// through a full ring, the scheduler orders (against a second generator of the same seed)
// and the ICIC masks, carrier-sense hysteresis and the log2 approximation,
// the "carrier_sense" remote-API event, the transmit timing samples of a
// port and the PHICH list check.
#include "enb/engine/subframe.h"

#include "../lte_cell/ue_fixture.h"
#include "../lte_mac/mac_cell_fixture.h"
#include "test_util.h"
#include "com_fixture.h"
#include "ws_test_client.h"

#include "api/com.h"
#include "common/hook/hook_host.h"
#include "common/json_parse.h"
#include "common/log.h"
#include "common/task_sched.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/ul_harq.h"
#include "libcutils/alloc.h"
#include "libcutils/alloc_stats.h"
#include "libcutils/fifo.h"
#include "libcutils/msg_list.h"
#include "libcutils/ref_pool.h"
#include "libcutils/stack.h"
#include "libltephy/lte_prach.h"
#include "libltephy/lte_ul_demod.h"
#include "radio/lte_input.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

void
stack_ready()
{
    if (!dsu_stack_state())
        dsu_stack_init();
}

// Unaligned PER of MasterInformationBlock, field by field in the order of
// the ASN.1 definition: every field is a fixed-size bit field.
struct BitWriter {
    uint32_t v = 0;
    int n = 0;
    void put(uint32_t x, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) {
            v = (v << 1) | ((x >> i) & 1);
            n++;
        }
    }
};

uint32_t
mib_per(int n_rb, int phich_ext, int phich_res, int sfn, int sib1_br, int unchanged, int earfcn_lsb)
{
    const int bws[6] = {6, 15, 25, 50, 75, 100};
    int bw = (int)(std::find(bws, bws + 6, n_rb) - bws);
    BitWriter w;
    w.put((uint32_t)bw, 3);        // dl-Bandwidth ENUMERATED (6 values)
    w.put((uint32_t)phich_ext, 1); // phich-Duration ENUMERATED {normal, extended}
    w.put((uint32_t)phich_res, 2); // phich-Resource ENUMERATED (4 values)
    w.put((uint32_t)sfn >> 2, 8);  // systemFrameNumber BIT STRING (SIZE (8))
    w.put((uint32_t)sib1_br, 5);   // schedulingInfoSIB1-BR-r13 INTEGER (0..31)
    w.put((uint32_t)unchanged, 1); // systemInfoUnchanged-BR-r15 BOOLEAN
    if (earfcn_lsb < 0) {
        w.put(0, 1); // partEARFCN-r17: spare
        w.put(0, 2);
    } else {
        w.put(1, 1); // earfcn-LSB
        w.put((uint32_t)earfcn_lsb, 2);
    }
    w.put(0, 1); // spare BIT STRING (SIZE (1))
    EXPECT_EQ(w.n, 24);
    return w.v;
}

TEST(Subframe, MibBitsMatchTheAsn1Encoding)
{
    struct Case {
        int n_rb, ext, res, sfn;
    } cases[] = {{6, 0, 0, 0}, {15, 1, 1, 4}, {25, 0, 2, 1020}, {50, 1, 3, 512}, {75, 0, 1, 8},
                 {100, 1, 2, 1023}};
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        MacCell m(c.n_rb);
        m.cell->bw_index = (uint8_t)i; // the cases run through the six bandwidths
        m.cell->dl_mod_cfg.phich_duration = c.ext;
        m.cell->dl_mod_cfg.phich_resource = c.res;
        EXPECT_EQ(lte_cell_mib_bits(m.cell, c.sfn), mib_per(c.n_rb, c.ext, c.res, c.sfn, 0, 0, -1))
                << c.n_rb << " " << c.sfn;
    }
    // A non-terrestrial cell sends the two low bits of its DL EARFCN.
    MacCell m(50);
    m.cell->bw_index = 3;
    m.cell->cell_common.dl_earfcn = 3350;
    m.cell->cell_common.ntn = reinterpret_cast<NtnCell *>(&m); // only tested for presence
    EXPECT_EQ(lte_cell_mib_bits(m.cell, 100), mib_per(50, 0, 0, 100, 0, 0, 3350 & 3));
    m.cell->cell_common.ntn = nullptr;
}

TEST(Subframe, ControlRegionBounds)
{
    // n_rb, tdd, subframe type, prs, extended PHICH, configured CFI, fixed
    // CFI -> smallest, largest, chosen.
    struct Case {
        int n_rb, special, prs, ext, cfg, fixed, lo, hi, n;
    } cases[] = {
            {6, 0, 0, 0, 4, 0, 2, 4, 4},   // 10 RBs or fewer: 2..4
            {10, 0, 1, 0, 4, 0, 2, 3, 3},  // PRS: at most 3
            {50, 0, 0, 0, 3, 0, 1, 3, 3},  // 1..3
            {50, 0, 0, 0, 2, 0, 1, 2, 2},  // the configured value bounds
            {50, 0, 0, 1, 3, 0, 3, 3, 3},  // extended PHICH: at least 3
            {50, 1, 0, 0, 3, 0, 1, 2, 2},  // TDD special subframe: at most 2
            {50, 1, 0, 1, 3, 0, 2, 2, 2},  // ... and at least 2 with extended PHICH
            {6, 1, 0, 0, 4, 0, 2, 2, 2},   // special subframe of a small band
            {50, 0, 0, 0, 3, 2, 1, 3, 2},  // a fixed CFI within the bounds
            {50, 0, 0, 1, 3, 2, 3, 3, 3},  // a fixed CFI below the smallest
            {6, 0, 1, 0, 4, 4, 2, 3, 3},   // a fixed CFI above the largest
    };
    for (const Case &c : cases) {
        MacCell m(c.n_rb, -1, 1, true, "DSUUDDSUUD", 10);
        m.cell->dl_mod_cfg.phich_duration = c.ext;
        m.cell->n_symb_cch = c.cfg;
        m.cell->n_symb_cch_cfg = c.fixed;
        int lo = 0, hi = 0, n = 0;
        lte_cell_cfi_bounds(m.cell, c.special ? 1 : 0, c.prs, 0, &lo, &hi, &n);
        EXPECT_EQ(lo, c.lo) << c.n_rb << " special " << c.special << " prs " << c.prs;
        EXPECT_EQ(hi, c.hi) << c.n_rb << " special " << c.special << " prs " << c.prs;
        EXPECT_EQ(n, c.n) << c.n_rb << " special " << c.special << " prs " << c.prs;
    }
    // An MBSFN subframe uses its non-MBSFN region length.
    MacCell m(50);
    m.cell->n_symb_cch = 3;
    int lo, hi, n;
    lte_cell_cfi_bounds(m.cell, 1, 0, 2, &lo, &hi, &n);
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 2);
    EXPECT_EQ(n, 2);
}

TEST(Subframe, ResponseSubframesOfTdd)
{
    // TS 36.211 Table 4.2-2, and whether the special subframe's DwPTS has at
    // least 7 symbols (configurations 0 and 5 have 3).
    struct Case {
        const char *pattern;
        int dwpts;
        const char *rar; // '1' where a response may go
    } cases[] = {
            {"DSUUUDSUUU", 12, "1100011000"}, // configuration 0: sf 0, 1, 5, 6
            {"DSUUDDSUUD", 12, "1100011000"}, // 1
            {"DSUDDDSUDD", 12, "1100011000"}, // 2: 0 + 7, 1 + 6, 5 + 7, 6 + 6 are U
            {"DSUUUDDDDD", 3, "0000011110"},  // 3: 5..8 reach 2..4; 9 and 0 do not
            {"DSUDDDSUDD", 3, "1000010000"},  // 2, DwPTS of 3 symbols: no special one
    };
    for (const Case &c : cases) {
        MacCell m(25, -1, 1, true, c.pattern, c.dwpts);
        for (int sf = 0; sf < 10; sf++) {
            const bool dl = c.pattern[sf] == 'D' || (c.pattern[sf] == 'S' && c.dwpts >= 7);
            EXPECT_EQ(lte_cell_sf_dl_capable(m.cell, sf), dl ? 1 : 0) << c.pattern << " " << sf;
            const bool ul6 = c.pattern[(sf + 6) % 10] == 'U', ul7 = c.pattern[(sf + 7) % 10] == 'U';
            EXPECT_EQ(lte_cell_rar_subframe(m.cell, sf), dl && (ul6 || ul7) ? 1 : 0)
                    << c.pattern << " " << sf;
            EXPECT_EQ(lte_cell_rar_subframe(m.cell, sf), c.rar[sf] == '1' ? 1 : 0)
                    << c.pattern << " " << sf;
        }
    }
    MacCell fdd(25);
    for (int sf = 0; sf < 10; sf++)
        EXPECT_EQ(lte_cell_rar_subframe(fdd.cell, sf), 1);
}

// A base station of one MacCell whose RF port is kept out of the port
// array, so that the port's downlink list of each TTI stays readable.
struct SfBench {
    MacCell m;
    RfPort port{};
    LteCell *cells[1];
    std::vector<LteDlSfNode> nodes;
    std::vector<std::vector<LteCsiRsEntry>> csi_rs; ///< per step

    explicit SfBench(int n_rb = 50, bool tdd = false, const char *sf_type = nullptr)
        : m(n_rb, -1, 1, tdd, sf_type, 10)
    {
        stack_ready();
        pthread_mutex_init(&port.mutex, nullptr);
        port.sample_rate = 15360000;
        m.cell->cell_common.rf_port = &port;
        m.cell->n_symb_cch = n_rb <= 10 ? 4 : 3;
        for (int k = 0; k < 5; k++)
            m.cell->n_cce[k] = 8 * k;
        for (ListHead &h : m.cell->phich_sched_list_per_sf)
            init_list_head(&h);
        for (ListHead &h : m.cell->paging_lists)
            init_list_head(&h);
        init_list_head(&m.cell->ra_list);
        init_list_head(&m.cell->cell_common.ue_list);
        cells[0] = m.cell;
        m.enb->lte_cells = cells;
        m.enb->lte_cell_count = 1;
        m.enb->rf_port_count = 0;
    }
    ~SfBench()
    {
        drain();
        tvk_free_stack_drain(&port.dl_list_free, tvk_free);
        // The TTI's DCI list keeps its storage from one TTI to the next.
        tvk_free(m.cell->tti.dci);
        m.enb->lte_cells = nullptr;
        pthread_mutex_destroy(&port.mutex);
    }
    void start_at(int sfn, int sf)
    {
        m.cell->clk.sfn = sfn;
        m.cell->clk.sf = sf;
    }
    // One phase-0 call; the node of the TTI is copied out of the port list,
    // which is then released as the port job would.
    const LteDlSfNode &step()
    {
        enb_subframe_process(m.enb, 0);
        EnbDlPortList *h = port.dl_list;
        EXPECT_NE(h, nullptr);
        LteDlSfNode *n = container_of(h->lte.next, LteDlSfNode, link);
        nodes.push_back(*n);
        csi_rs.emplace_back(n->desc.csi_rs, n->desc.csi_rs + n->desc.n_csi_rs);
        port.dl_list = nullptr;
        rf_port_dl_encode_job(&h->job, &port, 0);
        return nodes.back();
    }
    void drain()
    {
        if (port.dl_list) {
            EnbDlPortList *h = port.dl_list;
            port.dl_list = nullptr;
            rf_port_dl_encode_job(&h->job, &port, 0);
        }
    }
};

TEST(Subframe, MibInEveryFourthFrameAndTheFirstSubframeZero)
{
    SfBench b;
    b.m.cell->bw_index = 3;
    b.start_at(2, 7); // starts at an SFN that is not a multiple of 4
    for (int t = 0; t < 3 * 10 + 3; t++)
        b.step();
    int mibs = 0;
    for (const LteDlSfNode &n : b.nodes) {
        const LteDlSubframeDesc &d = n.desc;
        const bool mib = d.mib_hi != 0 || d.mib_lo != 0;
        const uint32_t word = (uint32_t)d.mib_hi << 8 | d.mib_lo;
        if (d.frame == 3 && d.subframe == 0) {
            // the first subframe 0: a MIB, the new-MIB field, PBCH forced
            ++mibs;
            EXPECT_EQ(word, mib_per(50, 0, 0, 3, 0, 0, -1));
            EXPECT_EQ(n.new_mib, 1);
            EXPECT_EQ(d.force_pbch, 1);
        } else if (d.frame == 4 && d.subframe == 0) {
            ++mibs;
            EXPECT_EQ(word, mib_per(50, 0, 0, 4, 0, 0, -1));
            EXPECT_EQ(n.new_mib, 0);
            EXPECT_EQ(d.force_pbch, 0);
        } else {
            EXPECT_FALSE(mib) << d.frame << "." << (int)d.subframe;
        }
    }
    EXPECT_EQ(mibs, 2);
    // The clock advanced once per call: 2.7 + 33 subframes = 6.0.
    EXPECT_EQ(b.m.cell->clk.sfn, 6);
    EXPECT_EQ(b.m.cell->clk.sf, 0);
}

TvkHookPoint g_mib_seen;
uint8_t g_mib_bytes[3];
int g_mib_calls;

int
mib_observe(TvkHookCtx *, TvkHookPoint *pt)
{
    g_mib_seen = *pt;
    memcpy(g_mib_bytes, pt->data, 3);
    g_mib_calls++;
    return 0;
}

TEST(Subframe, DataHookObservesTheMib)
{
    SfBench b;
    b.m.cell->bw_index = 3;
    b.m.cell->cell_common.cell_id = 0x21;
    TvkHookCtx *ctx = tvk_hook_ctx_new(nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->observe = mib_observe;
    b.m.enb->data_hook = ctx;
    g_mib_calls = 0;
    b.start_at(8, 9);
    b.step();
    EXPECT_EQ(g_mib_calls, 0);
    const LteDlSfNode &n = b.step(); // 9.0: the first MIB
    EXPECT_EQ(g_mib_calls, 1);
    EXPECT_EQ(g_mib_seen.id, TVK_HOOK_LTE_RRC);
    EXPECT_EQ(g_mib_seen.data_len, 3);
    EXPECT_EQ(g_mib_seen.info[4], 3); // channel BCCH-BCH
    uint16_t cid;
    memcpy(&cid, g_mib_seen.info + 6, 2);
    EXPECT_EQ(cid, 0x21);
    const uint32_t want = mib_per(50, 0, 0, 9, 0, 0, -1);
    EXPECT_EQ((uint32_t)g_mib_bytes[0] << 16 | g_mib_bytes[1] << 8 | g_mib_bytes[2], want);
    EXPECT_EQ((uint32_t)n.desc.mib_hi << 8 | n.desc.mib_lo, want);
    b.m.enb->data_hook = nullptr;
    tvk_hook_ctx_free(ctx);
}

TEST(Subframe, ClockWrapsIntoTheHyperFrame)
{
    SfBench b;
    b.start_at(1023, 9);
    b.m.cell->clk.hfn = 1023;
    const LteDlSfNode &n = b.step();
    EXPECT_EQ(n.desc.frame, 1023);
    EXPECT_EQ(n.desc.subframe, 9);
    EXPECT_EQ(b.m.cell->clk.sfn, 0);
    EXPECT_EQ(b.m.cell->clk.sf, 0);
    EXPECT_EQ(b.m.cell->clk.hfn, 0);
    EXPECT_EQ(b.m.cell->tti.dl_tti, 10239);
}

TEST(Subframe, DescriptorOfATti)
{
    SfBench b;
    b.start_at(10, 5);
    // The subframe start alone: the scheduling preparation may lower an
    // automatic CFI of a cell without UEs.
    LteCellSchedFn *prep = enb_sched_prepare_fn;
    enb_sched_prepare_fn = nullptr;
    const LteDlSfNode &n = b.step();
    enb_sched_prepare_fn = prep;
    EXPECT_EQ(n.desc.frame, 10);
    EXPECT_EQ(n.desc.subframe, 5);
    EXPECT_EQ(n.desc.n_symb_cch, 3);
    EXPECT_EQ(n.desc.no_tx, 0);
    EXPECT_EQ(n.desc.prs, 0);
    EXPECT_EQ(b.m.cell->tti.cfi_min, 1);
    EXPECT_EQ(b.m.cell->tti.cfi_max, 3);
    // The CCE map of the control region.
    EXPECT_EQ(b.m.cell->da.n_cce, 24);
    // The reserved-RB ring is 127 TTIs ahead.
    EXPECT_TRUE(b.m.cell->clk.rb_ring_ready);
    EXPECT_TRUE(b.m.cell->clk.ul_ring_ready);
}

// A whole phase 0 of a cell with its node pool, and the port job that
// consumes the TTI: once the first TTIs have grown the node arrays and the
// port's list heads, a TTI makes no heap call on the main thread (the port
// job runs on it here too), counted by the allocator front end.
TEST(Subframe, SteadyTtiMakesNoHeapCall)
{
    SfBench b;
    b.start_at(0, 0);
    LteCell *c = b.m.cell;
    c->dl_node_pool = lte_dl_sf_node_pool_new();
    c->tb_pool = tvk_ref_pool_new();
    auto tti = [&b]() {
        enb_subframe_process(b.m.enb, 0);
        EnbDlPortList *h = b.port.dl_list;
        ASSERT_NE(h, nullptr);
        ASSERT_FALSE(list_empty(&h->lte));
        b.port.dl_list = nullptr;
        rf_port_dl_encode_job(&h->job, &b.port, 0);
    };
    for (int k = 0; k < 100; k++)
        tti();
    const int64_t made = lte_dl_sf_node_pool_made(c->dl_node_pool);
    EXPECT_GE(made, 1);
    uint64_t a0, f0, a1, f1;
    tvk_alloc_thread_calls(&a0, &f0);
    for (int k = 0; k < 200; k++)
        tti();
    tvk_alloc_thread_calls(&a1, &f1);
    EXPECT_EQ(a1 - a0, 0u);
    EXPECT_EQ(f1 - f0, 0u);
    EXPECT_EQ(lte_dl_sf_node_pool_made(c->dl_node_pool), made);
    b.drain();
    lte_dl_sf_node_pool_free(c->dl_node_pool);
    tvk_ref_pool_free(c->tb_pool);
    c->dl_node_pool = nullptr;
    c->tb_pool = nullptr;
}

TEST(Subframe, PrsSubframeCapsTheControlRegion)
{
    SfBench b(50);
    // PRS of configuration 0: period 160, offset 0, one subframe.
    b.m.cell->rb_params.prs_n = 1;
    b.m.cell->rb_params.prs_period = 160;
    b.m.cell->rb_params.prs_offset = 0;
    b.m.cell->prs_bandwidth = 25;
    b.m.cell->n_symb_cch = 3;
    b.start_at(16, 0); // TTI 160
    const LteDlSfNode &n = b.step();
    EXPECT_EQ(n.desc.prs, 1);
    EXPECT_LE(n.desc.n_symb_cch, 3);
    const LteDlSfNode &n2 = b.step();
    EXPECT_EQ(n2.desc.prs, 0);
}

// The cell's log written to a file at debug level, read back as text.
struct CellLog {
    LogCtx *ctx = nullptr;
    std::string path;
    explicit CellLog(LteCell *cell)
    {
        static int k = 0;
        path = "/tmp/norvex_subframe_" + std::to_string(getpid()) + "_" + std::to_string(k++);
        ctx = lte_log_new(0);
        lte_log_open_file(ctx, path.c_str());
        lte_log_set_level(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        lte_log_set_level(ctx, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        cell->cell_common.log = ctx;
    }
    ~CellLog()
    {
        if (ctx)
            lte_log_free(ctx);
        unlink(path.c_str());
    }
    std::string text()
    {
        lte_log_free(ctx);
        ctx = nullptr;
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

TEST(Subframe, LogLines)
{
    {
        // PRS subframes log their PRB range: first (N_RB - N_PRS) / 2, one
        // more RB when the two counts differ in parity.
        SfBench b(50);
        CellLog log(b.m.cell);
        b.m.cell->rb_params.prs_n = 1;
        b.m.cell->rb_params.prs_period = 160;
        b.m.cell->rb_params.prs_offset = 0;
        b.m.cell->prs_bandwidth = 25;
        b.start_at(16, 0);
        b.step();
        b.m.cell->cell_common.log = nullptr;
        const std::string t = log.text();
        EXPECT_NE(t.find("PRS: prb=12:26"), std::string::npos) << t;
    }
    {
        // The MIB of every fourth frame goes to the RRC log after the first.
        SfBench b(50);
        b.m.cell->bw_index = 3;
        CellLog log(b.m.cell);
        b.start_at(3, 0);
        for (int t = 0; t < 10 + 1; t++)
            b.step();
        b.m.cell->cell_common.log = nullptr;
        const std::string t = log.text();
        size_t n = 0;
        for (size_t p = t.find("BCCH-BCH"); p != std::string::npos; p = t.find("BCCH-BCH", p + 1))
            n++;
        EXPECT_EQ(n, 1u) << t; // 3.0 is the first MIB, 4.0 is logged
    }
    {
        MacCell m(25, -1, 1, true, "DSUUDDSUUD", 10);
        init_list_head(&m.cell->cell_common.ue_list);
        m.cell->csc.enabled = 1;
        m.cell->csc.threshold = 30.0f;
        CellLog log(m.cell);
        for (int k : {11, 8})
            for (int sf = 0; sf < 10; sf++)
                carrier_sense_update_measure(m.cell, sf, sf ? 0.0f : std::ldexp(1.0f, k));
        m.cell->cell_common.log = nullptr;
        const std::string t = log.text();
        EXPECT_NE(t.find("Carrier sense epre=33.11"), std::string::npos) << t;
        EXPECT_NE(t.find("Carrier sense cell cutoff (epre=33.11)"), std::string::npos) << t;
        EXPECT_NE(t.find("Carrier sense epre=24.08"), std::string::npos) << t;
        EXPECT_NE(t.find("Carrier sense cell restore (epre=24.08)"), std::string::npos) << t;
    }
}

TEST(Subframe, CsiReferenceSignalsOfTheSubframe)
{
    SfBench b;
    LteCellCsiConfig *csi = &b.m.cell->csi;
    csi->nzp_count = 2;
    csi->nzp[0] = LteCsiRsNzp{{10, 3, 0}, 2, 5, 77, 0, 1.0f, 2};
    csi->nzp[1] = LteCsiRsNzp{{20, 13, 0}, 1, 9, 12, 6, 2.0f, 2};
    csi->zp_count = 1;
    csi->zp[0].p = {20, 7, 0};
    csi->zp[0].resource_config_list = 0x8000 | 0x0100;
    csi->zp[0].n_re_per_rb = 8;
    b.start_at(30, 0);
    for (int t = 0; t < 20; t++) {
        b.step();
        const LteDlSfNode &n = b.nodes.back();
        const std::vector<LteCsiRsEntry> &e = b.csi_rs.back();
        const int tti = 300 + t;
        size_t want = (tti % 10 == 3) + (tti % 20 == 13);
        ASSERT_EQ(e.size(), want) << tti;
        int re = 0;
        for (const LteCsiRsEntry &x : e) {
            if (x.config == 5) {
                EXPECT_EQ(x.ports, 2);
                EXPECT_EQ(x.n_id_csi, 77);
                EXPECT_EQ(x.gain, 1.0f);
            } else {
                EXPECT_EQ(x.config, 9);
                EXPECT_EQ(x.ports, 1);
                EXPECT_EQ(x.n_id_csi, 12);
                EXPECT_EQ(x.gain, 2.0f);
            }
            re += 2;
        }
        const bool zp = tti % 20 == 7;
        EXPECT_EQ(n.desc.zp_csi_rs, zp ? 0x8100 : 0) << tti;
        EXPECT_EQ(n.extra_rs, zp ? 0x8100 : 0) << tti;
        EXPECT_EQ(b.m.cell->tti.reserved_re, re + (zp ? 8 : 0)) << tti;
    }
}

TEST(Subframe, LateMarkMutesTheNextSubframeOnce)
{
    SfBench b;
    b.port.dl_flags = ENB_PORT_FLAG_LATE;
    const LteDlSfNode &n1 = b.step();
    EXPECT_EQ(n1.desc.no_tx, 1);
    EXPECT_EQ(b.port.dl_flags, 0); // cleared when the list was made
    const LteDlSfNode &n2 = b.step();
    EXPECT_EQ(n2.desc.no_tx, 0);
}

TEST(Subframe, CarrierSenseFramesAreMutedWithTheirWindow)
{
    SfBench b(50, true, "DSUUDDSUUD");
    b.m.cell->csc.enabled = 1;
    b.m.cell->csc.period_log2 = 2; // every 4 frames
    b.start_at(7, 0);
    for (int t = 0; t < 30; t++)
        b.step();
    for (const LteDlSfNode &n : b.nodes) {
        const int f = n.desc.frame, sf = n.desc.subframe;
        EXPECT_EQ(n.desc.no_tx, f % 4 == 0 ? 1 : 0) << f << "." << sf;
        const bool window = (f % 4 == 0 && sf <= 8) || (f % 4 == 3 && sf == 9);
        EXPECT_EQ(n.sensing_window, window ? 1 : 0) << f << "." << sf;
    }
}

TEST(Subframe, FrameCounterFollowsTheReceivedSfn)
{
    SfBench b;
    LteCellClock *clk = &b.m.cell->clk;
    // A backwards step (read as a negative 10-bit difference) is ignored.
    const int rx[] = {0, 1, 5, 300, 700, 1023, 0, 2, 1, 3};
    const int64_t expect[] = {0, 1, 5, 300, 700, 1023, 1024, 1026, 1026, 1027};
    for (size_t i = 0; i < std::size(rx); i++) {
        clk->rx_sfn = rx[i];
        clk->rx_sf = 3;
        b.step();
        EXPECT_EQ(clk->frame_count, expect[i]) << i;
        EXPECT_EQ(clk->rx_tti, 10 * rx[i] + 2);
    }
    clk->rx_sfn = 0;
    clk->rx_sf = 0;
    b.step();
    EXPECT_EQ(clk->rx_tti, 10239); // before 0.0 comes 1023.9
}

// The downlink keeps its distance to the received uplink: when completions
// were lost and the received TTI jumps, the downlink clock and the port's
// transmit time jump as far, and the uplink masks of the skipped TTIs are
// built. A jump too large to be a lag (a restarted receive side) and a step
// back leave the clock alone.
TEST(Subframe, DownlinkCatchesUpWhenTheReceivedTtiJumps)
{
    SfBench b;
    LteCell *cell = b.m.cell;
    LteCellClock *clk = &cell->clk;
    const int n_ul = cell->ul_demod_cfg.n_rb_ul;
    ASSERT_GT(n_ul, 2);
    for (uint8_t &c : cell->pucch_rb_count)
        c = 2;
    b.start_at(100, 7);
    const int64_t spms = b.port.sample_rate / 1000;
    int rx = 10 * 97 + 3; // received TTI (the one before the event's)
    auto set_rx = [&](int t) {
        rx = (t + 10240) % 10240;
        const int ev = (rx + 1) % 10240;
        clk->rx_sfn = ev / 10;
        clk->rx_sf = ev % 10;
    };
    struct Step {
        int rx_advance;
        int dl_advance; ///< expected downlink advance from the previous step
    };
    const Step steps[] = {
            {0, 0},   {1, 1},   {1, 1},    {4, 4},  {1, 1},   {2, 2},
            {1500, 1}, // not a lag: one subframe on
            {-3, 1},   // backwards: one subframe on
            {1, 1},
    };
    int prev_dl = -1;
    int64_t prev_ts = 0;
    int64_t skipped = 0;
    for (size_t i = 0; i < std::size(steps); i++) {
        set_rx(rx + steps[i].rx_advance);
        // Every uplink mask taken, as if granted: only the masks the step
        // builds come back fresh.
        for (LteUlSubframeAlloc &u : cell->ul_sf)
            u.rb_map[0] = u.rb_map[1] = ~0ull;
        enb_subframe_process(b.m.enb, 0);
        const int64_t ts = b.port.dl_list_ts;
        b.drain();
        const int cur = (10 * clk->sfn + clk->sf + 10239) % 10240; // the TTI just processed
        if (i > 0) {
            EXPECT_EQ((cur - prev_dl + 10240) % 10240, steps[i].dl_advance) << i;
            EXPECT_EQ(ts - prev_ts, steps[i].dl_advance * spms) << i;
            if (steps[i].dl_advance > 1)
                skipped += steps[i].dl_advance - 1;
            // The uplink masks of the skipped TTIs and of this one.
            for (int k = 0; k < steps[i].dl_advance; k++) {
                const LteUlSubframeAlloc &u = cell->ul_sf[(cur + 35 - k) % LTE_UL_SF_RING];
                EXPECT_EQ(u.rb_map[0] & 1, 1u) << i << " " << k;
                EXPECT_NE(u.rb_map[0], ~0ull) << i << " " << k;
            }
        }
        EXPECT_EQ(clk->dl_skipped, skipped) << i;
        prev_dl = cur;
        prev_ts = ts;
    }
    EXPECT_EQ(skipped, 4);
}

// The permutation the cell order must follow, drawn from a second generator
// seeded like the base station's: for c from n down to 2, entry c - 1 is
// swapped with entry (next value) mod c.
struct Draws {
    RndState *r;
    explicit Draws(uint32_t seed) : r(rnd_init(seed)) {}
    ~Draws() { rnd_end(r); }
    uint32_t operator()() { return rnd_next_u32(r); }
};

std::vector<int>
expected_shuffle(Draws &g, int n)
{
    std::vector<int> a(n);
    for (int i = 0; i < n; i++)
        a[i] = i;
    for (int c = n; c >= 2; c--)
        std::swap(a[c - 1], a[g() % (uint32_t)c]);
    return a;
}

std::vector<LteCell *> g_sched_order;
std::vector<int> g_sched_dl_demand;

void
record_schedule(LteCell *cell, SchedTtiRecord *)
{
    g_sched_order.push_back(cell);
}

TEST(Subframe, ShuffledCellOrderFollowsTheGenerator)
{
    RndState *r = rnd_init(77);
    Draws g(77);
    for (int n : {1, 2, 5, 12}) {
        std::vector<int> a(n);
        for (int i = 0; i < n; i++)
            a[i] = i;
        shuffle_ints(a.data(), n, r);
        EXPECT_EQ(a, expected_shuffle(g, n)) << n;
    }
    rnd_end(r);

    // The scheduler pass: a fresh order every call.
    stack_ready();
    MacCell c0(50), c1(50), c2(50), c3(50);
    LteCell *cells[4] = {c0.cell, c1.cell, c2.cell, c3.cell};
    EnbCtx *enb = c0.enb;
    rnd_end(enb->rnd);
    enb->rnd = rnd_init(5);
    Draws ge(5);
    enb->lte_cells = cells;
    enb->lte_cell_count = 4;
    enb_sched_schedule_fn = record_schedule;
    std::vector<std::vector<LteCell *>> orders;
    for (int call = 0; call < 3; call++) {
        g_sched_order.clear();
        enb_sched_pass(enb, 0);
        std::vector<LteCell *> want;
        for (int i : expected_shuffle(ge, 4))
            want.push_back(cells[i]);
        EXPECT_EQ(g_sched_order, want) << call;
        orders.push_back(g_sched_order);
    }
    EXPECT_NE(orders[0], orders[1]);
    // Phases 1 to 7 schedule no LTE cell.
    g_sched_order.clear();
    enb_sched_pass(enb, 4);
    EXPECT_TRUE(g_sched_order.empty());
    enb_sched_schedule_fn = nullptr;
    enb->lte_cells = nullptr;
}

void
demand_prepare(LteCell *cell, SchedTtiRecord *rec)
{
    // The test marks the cells that have DL demand through their PCI.
    rec->dl_count = cell->dl_mod_cfg.n_id_cell & 1;
    rec->ul_count = 0;
}

TEST(Subframe, IcicOrderAndMasksOfTheTti)
{
    stack_ready();
    MacCell a(50), b(50), c(50), d(25);
    EnbCtx *enb = a.enb;
    rnd_end(enb->rnd);
    enb->rnd = rnd_init(9);
    Draws g(9);
    // Two carrier groups: {a, b, c} and {d}.
    LteCell *g0[3] = {a.cell, b.cell, c.cell};
    LteCell *g1[1] = {d.cell};
    EnbFreqGroup groups[2] = {};
    groups[0].cells = g0;
    groups[0].count = 3;
    groups[1].cells = g1;
    groups[1].count = 1;
    LteCell *all[4] = {a.cell, b.cell, c.cell, d.cell};
    enb->lte_cells = all;
    enb->lte_cell_count = 4;
    enb->freq_groups = groups;
    enb->freq_group_count = 2;
    enb->icic_bitmap_dynamic_update = 1;
    enb->icic_dl_mode = 1;
    // Edge shares: a RBs 0..9, b 10..19, c 20..29 (a mask marks the RBs
    // outside the cell's edge share).
    auto edge = [](LteCell *cell, int lo, int hi) {
        uint64_t m[2] = {~0ull, ~0ull};
        for (int k = lo; k <= hi; k++)
            m[k >> 6] &= ~(1ull << (k & 63));
        memcpy(cell->dl_icic_mask, m, sizeof(m));
        memcpy(cell->dl_icic_cc_mask, m, sizeof(m));
    };
    edge(a.cell, 0, 9);
    edge(b.cell, 10, 19);
    edge(c.cell, 20, 29);
    edge(d.cell, 0, 24);
    // Demand: a and c (odd PCI).
    a.cell->dl_mod_cfg.n_id_cell = 1;
    b.cell->dl_mod_cfg.n_id_cell = 2;
    c.cell->dl_mod_cfg.n_id_cell = 3;
    d.cell->dl_mod_cfg.n_id_cell = 4;
    enb_sched_prepare_fn = demand_prepare;
    enb_sched_schedule_fn = record_schedule;
    g_sched_order.clear();
    enb_sched_pass(enb, 0);

    // Order: the groups shuffled, then the cells of each group.
    const std::vector<int> go = expected_shuffle(g, 2);
    const std::vector<int> c0 = expected_shuffle(g, 3);
    const std::vector<int> c1 = expected_shuffle(g, 1);
    std::vector<LteCell *> want;
    for (int gi : go)
        for (int ci : (gi == 0 ? c0 : c1))
            want.push_back(groups[gi].cells[ci]);
    EXPECT_EQ(g_sched_order, want);

    // b has no demand: its mask of the TTI is its configured one.
    EXPECT_EQ(memcmp(b.cell->dl_icic_mask_copy, b.cell->dl_icic_mask, 16), 0);
    EXPECT_EQ(b.cell->dl_icic_rbs[0], 10);
    // a and c: the RBs of their partners' current edge shares are not usable.
    auto usable = [](const LteCell *cell, int n_rb) {
        std::vector<int> u;
        for (int k = 0; k < n_rb; k++)
            if (!((cell->dl_icic_mask_copy[k >> 6] >> (k & 63)) & 1))
                u.push_back(k);
        return u;
    };
    // Which of a and c went first decides what the second one sees: the
    // first sees its partners' configured masks, the second sees the first's
    // mask of the TTI.
    const bool a_first = std::find(c0.begin(), c0.end(), 0) < std::find(c0.begin(), c0.end(), 2);
    std::vector<int> b_edge, first_usable;
    for (int k = 10; k <= 19; k++)
        b_edge.push_back(k);
    LteCell *first = a_first ? a.cell : c.cell;
    LteCell *second = a_first ? c.cell : a.cell;
    const int other_lo = a_first ? 20 : 0;
    for (int k = 0; k < 50; k++)
        if (!(k >= 10 && k <= 19) && !(k >= other_lo && k <= other_lo + 9))
            first_usable.push_back(k);
    EXPECT_EQ(usable(first, 50), first_usable);
    EXPECT_EQ(first->dl_icic_rbs[0], 30);
    // The second: not usable = b's edge share and what the first can use.
    std::vector<int> second_usable;
    for (int k = 0; k < 50; k++) {
        const bool in_first = std::find(first_usable.begin(), first_usable.end(), k) !=
                              first_usable.end();
        if (!(k >= 10 && k <= 19) && !in_first)
            second_usable.push_back(k);
    }
    EXPECT_EQ(usable(second, 50), second_usable);
    // d is alone on its carrier and has no demand.
    EXPECT_EQ(d.cell->dl_icic_rbs[0], 25);

    enb_sched_prepare_fn = nullptr;
    enb_sched_schedule_fn = nullptr;
    enb->lte_cells = nullptr;
    enb->freq_groups = nullptr;
}

TEST(Subframe, CarrierSenseLog2)
{
    // Exact at the mantissa points, linear between them (the error of a
    // chord of log2 over 1/16 stays below h^2 / (8 ln 2)).
    for (int e = -3; e <= 20; e++)
        for (int k = 0; k <= 16; k++) {
            const double x = std::ldexp(1.0 + k / 16.0, e);
            EXPECT_NEAR(carrier_sense_log2(x), std::log2(x), 1e-12) << x;
        }
    const double bound = 1.0 / (256.0 * 8.0 * std::log(2.0));
    double prev = -1e9;
    for (double x = 0.01; x < 5000; x *= 1.0137) {
        const double y = carrier_sense_log2(x);
        EXPECT_LE(std::log2(x) - y, bound + 1e-12) << x;
        EXPECT_GE(std::log2(x) - y, -1e-12) << x; // a chord lies below log2
        EXPECT_GT(y, prev);
        prev = y;
    }
}

TEST(Subframe, CarrierSenseHysteresis)
{
    MacCell m(25, -1, 1, true, "DSUUDDSUUD", 10);
    LteCell *cell = m.cell;
    LteCarrierSense *csc = &cell->csc;
    csc->enabled = 1;
    csc->threshold = 30.0f;
    cell->cell_common.cell_gain = -3.0;
    init_list_head(&cell->cell_common.ue_list);
    // One frame with its largest level 2^k: epre = 3.0103 k + offset.
    auto frame = [&](int k, float offset) {
        cell->cell_common.rx_epre_offset = offset;
        for (int sf = 0; sf < 10; sf++)
            carrier_sense_update_measure(cell, sf, sf == 4 ? std::ldexp(1.0f, k) : 0.5f);
        return csc->last_epre;
    };
    // Exactly at the threshold: no cut-off.
    EXPECT_FLOAT_EQ(frame(10, -0.103f), 30.0f);
    EXPECT_EQ(csc->cutoff, 0);
    EXPECT_EQ(cell->cell_common.cell_gain, -3.0);
    // Above: cut off, the gain saved and floored.
    EXPECT_GT(frame(11, 0), 30.0f);
    EXPECT_EQ(csc->cutoff, 1);
    EXPECT_EQ(csc->saved_cell_gain, -3.0f);
    EXPECT_EQ(cell->cell_common.cell_gain, -200.0);
    // Below the threshold but not 3 dB below: stays cut off.
    EXPECT_LT(frame(9, 0), 30.0f);
    EXPECT_EQ(csc->cutoff, 1);
    // Exactly 3 dB below: still cut off.
    EXPECT_FLOAT_EQ(frame(9, -0.0927f), 27.0f);
    EXPECT_EQ(csc->cutoff, 1);
    // Further below: restored with the saved gain.
    EXPECT_LT(frame(8, 0), 27.0f);
    EXPECT_EQ(csc->cutoff, 0);
    EXPECT_EQ(cell->cell_common.cell_gain, -3.0);
    // A frame without a number measured changes nothing.
    const float last = csc->last_epre;
    for (int sf = 0; sf < 10; sf++)
        carrier_sense_update_measure(cell, sf, NAN);
    EXPECT_EQ(csc->last_epre, last);
    EXPECT_EQ(csc->acc_count, 0);
    // Reached while disabled: a broken invariant.
    csc->enabled = 0;
    EXPECT_DEATH(carrier_sense_update_measure(cell, 0, 1.0f), "csc->enabled");
}

using norvex_test::ComFixture;

TEST(Subframe, CarrierSenseEventToRegisteredClients)
{
    ComFixture f;
    ASSERT_TRUE(f.start());
    MacCell m(25, -1, 1, true, "DSUUDDSUUD", 10);
    LteCell *cell = m.cell;
    init_list_head(&cell->cell_common.ue_list);
    cell->cell_common.cell_id = 7;
    cell->csc.enabled = 1;
    cell->csc.threshold = 30.0f;
    m.enb->com = f.com;
    m.enb->carrier_sense_event = com_event_register(f.com, "carrier_sense");
    f.run();
    auto frame = [&](int k) {
        for (int sf = 0; sf < 10; sf++)
            carrier_sense_update_measure(cell, sf, sf == 2 ? std::ldexp(1.0f, k) : 0.0f);
    };
    // Without a registered client nothing is sent (and nothing waits).
    frame(11);
    EXPECT_EQ(cell->csc.cutoff, 1);
    frame(8);
    EXPECT_EQ(cell->csc.cutoff, 0);

    norvex_test::WsClient c;
    ASSERT_TRUE(c.open(com_get_port(f.com)));
    std::string r = c.message();
    EXPECT_NE(r.find("\"message\":\"ready\""), std::string::npos) << r;
    ASSERT_TRUE(c.frame(1, true, "{\"message\":\"register\",\"register\":\"carrier_sense\"}"));
    r = c.message();
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    frame(11); // 3.0103 x 11 = 33.1 dB
    r = c.message();
    EXPECT_NE(r.find("\"message\":\"carrier_sense\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"epre\":33.1"), std::string::npos) << r;
    EXPECT_NE(r.find("\"cutoff\":true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"cell_id\":7"), std::string::npos) << r;
    frame(8); // 24.1 dB: restored
    r = c.message();
    EXPECT_NE(r.find("\"epre\":24.1"), std::string::npos) << r;
    EXPECT_NE(r.find("\"cutoff\":false"), std::string::npos) << r;
    m.enb->com = nullptr;
}

// A cut-off stops every UE of the cell (state 5).
using CarrierSenseUes = norvex_test::UeRegistryFixture;

TEST_F(CarrierSenseUes, CutOffStopsTheCellsUes)
{
    LteCell *cell = cells[0];
    LteUeCtx *a = ue_alloc(cell, -1);
    LteUeCtx *b = ue_alloc(cell, -1);
    LteUeCtx *other = ue_alloc(cells[1], -1);
    ASSERT_TRUE(a && b && other);
    cell->csc.enabled = 1;
    cell->csc.threshold = -10.0f;
    for (int sf = 0; sf < 10; sf++)
        carrier_sense_update_measure(cell, sf, 1.0f); // 0 dB
    EXPECT_EQ(cell->csc.cutoff, 1);
    EXPECT_EQ(a->c.state, 5);
    EXPECT_EQ(b->c.state, 5);
    EXPECT_NE(other->c.state, 5);
}

TEST(Subframe, LateTimingSampleCountsOnce)
{
    EnbCtx enb{};
    RfPort port{};
    pthread_mutex_init(&port.mutex, nullptr);
    port.fifo = lff_create(RF_PORT_FIFO_SIZE, -1);
    port.late_threshold = 100;
    RfPortTxStats st{};
    RfPortTxStats *stats[1] = {&st};
    port.tx_stats = stats;
    port.tx_stats_count = 1;
    for (int v : {500, 90, 100, 40})
        lff_push(port.fifo, v);
    enb_rf_port_tti_end(&enb, &port);
    EXPECT_EQ(enb.late_ttis, 1); // 90, 100 and 40 are all late: counted once
    EXPECT_EQ(port.dl_flags, ENB_PORT_FLAG_LATE);
    EXPECT_EQ(st.count, 4);
    EXPECT_DOUBLE_EQ(st.min, 0.04);
    EXPECT_DOUBLE_EQ(st.max, 0.5);
    EXPECT_DOUBLE_EQ(st.sum, 0.73);
    EXPECT_DOUBLE_EQ(st.sum2, 0.25 + 0.0081 + 0.01 + 0.0016);
    // Still marked: a further late sample does not count again.
    lff_push(port.fifo, 10);
    enb_rf_port_tti_end(&enb, &port);
    EXPECT_EQ(enb.late_ttis, 1);
    // A new list takes the mark, which then may count again.
    port.dl_flags = 0;
    lff_push(port.fifo, 10);
    enb_rf_port_tti_end(&enb, &port);
    EXPECT_EQ(enb.late_ttis, 2);
    lff_free(port.fifo);
    pthread_mutex_destroy(&port.mutex);
}

// Lists of a ring that nobody reads: the first LTE_UL_RING_SLOTS go in.
TEST(Subframe, FullDemodulatorRingRefusesTheWorkList)
{
    SfBench b;
    LteCell *cell = b.m.cell;
    LteUlRing *r = lte_ul_ring_new();
    ASSERT_NE(r, nullptr);
    cell->cell_common.ul_ring = r;
    int32_t rbs[2] = {3, 7};
    cell->rb_power_meas = rbs;
    cell->rb_power_meas_count = 2;
    LteRbPowerAcc acc[2] = {};
    cell->rb_power_acc = acc;
    for (int t = 0; t < LTE_UL_RING_SLOTS; t++) {
        cell->clk.rx_sfn = 0;
        cell->clk.rx_sf = t;
        b.step();
        EXPECT_EQ(r->overruns, 0);
        const LteUlSubframeData &sd = r->work[(t + 1) % LTE_UL_WORK_LISTS];
        ASSERT_EQ(sd.n_rb_meas, 2);
        EXPECT_EQ(sd.rb_meas[0].rb, 3);
        EXPECT_EQ(sd.rb_meas[1].rb, 7);
        EXPECT_TRUE(std::isnan(sd.rb_meas[0].result));
    }
    // A phase without a new event of the cell leaves its lists alone.
    const LteUlRbMeas *kept = r->work[LTE_UL_RING_SLOTS % LTE_UL_WORK_LISTS].rb_meas;
    b.step();
    EXPECT_EQ(r->work[LTE_UL_RING_SLOTS % LTE_UL_WORK_LISTS].rb_meas, kept);
    EXPECT_EQ(r->overruns, 0);
    // The next list is refused: counted, released at once, never read back.
    cell->clk.rx_sf = LTE_UL_RING_SLOTS;
    b.step();
    EXPECT_EQ(r->overruns, 1);
    const LteUlSubframeData &refused = r->work[(LTE_UL_RING_SLOTS + 1) % LTE_UL_WORK_LISTS];
    EXPECT_EQ(refused.n_rb_meas, 0); // emptied, its array kept for the next TTI
    EXPECT_EQ(acc[0].count, 0);
    EXPECT_EQ(acc[1].count, 0);
    cell->rb_power_meas = nullptr;
    cell->rb_power_meas_count = 0;
    cell->rb_power_acc = nullptr;
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

// After lost subframes the uplink TTIs jump: the list of five TTIs ago may
// still be in the ring. It stays untouched (the demodulator will fill it)
// and the TTI goes without a list.
TEST(Subframe, WorkListStillOutIsNotPreparedAgain)
{
    SfBench b;
    LteCell *cell = b.m.cell;
    LteUlRing *r = lte_ul_ring_new();
    ASSERT_NE(r, nullptr);
    cell->cell_common.ul_ring = r;
    int32_t rbs[1] = {5};
    cell->rb_power_meas = rbs;
    cell->rb_power_meas_count = 1;
    LteRbPowerAcc acc[1] = {};
    cell->rb_power_acc = acc;
    for (int t = 0; t < 2; t++) {
        cell->clk.rx_sfn = 0;
        cell->clk.rx_sf = t;
        b.step();
    }
    // Lists of uplink TTIs 1 and 2 are out.
    EXPECT_EQ(r->in_flight[1], 1);
    EXPECT_EQ(r->in_flight[2], 1);
    const LteUlRbMeas *out = r->work[1].rb_meas;
    ASSERT_NE(out, nullptr);
    // Uplink TTI 6 falls on list 1.
    cell->clk.rx_sf = 5;
    b.step();
    EXPECT_EQ(r->busy, 1);
    EXPECT_EQ(r->overruns, 0);
    EXPECT_EQ(r->work[1].rb_meas, out);
    EXPECT_EQ(r->work[1].n_rb_meas, 1);
    EXPECT_GT(cell->clk.ul_lost_sweep, 0);
    // The demodulator still finds a list in the ring for that subframe: the
    // empty spare (without it no completion would reach the engine again).
    int idx = -1;
    for (int k = 0; k < 3; k++) {
        ASSERT_GT(dsu_ring_read_wait(r->ring, &idx, 1), 0);
        const LteUlSubframeData *got = r->slot[idx];
        dsu_ring_read_done(r->ring, 1);
        if (k == 2) {
            EXPECT_EQ(got, &r->spare);
            EXPECT_EQ(got->n_pusch + got->n_pucch + got->n_srs + got->n_rb_meas, 0);
        }
    }
    // Passed back, the list is taken again at its next TTI.
    lte_ul_ring_passed_back(r, &r->work[1]);
    cell->clk.rx_sfn = 1;
    cell->clk.rx_sf = 0;
    b.step();
    EXPECT_EQ(r->busy, 1);
    EXPECT_EQ(r->in_flight[1], 1);
    cell->rb_power_meas = nullptr;
    cell->rb_power_meas_count = 0;
    cell->rb_power_acc = nullptr;
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

// Uplink TTIs skipped under load (the received TTI jumps) while a BR UE
// repeats a PUSCH over one of them and waits for a HARQ-ACK in another:
// nothing will ever be received there, so once overdue both end as lost,
// the PUSCH as an adaptive retransmission (no PHICH), the DL block as not
// acknowledged (DTX: a retransmission with the same rv), and the UE can be
// scheduled again. The UE uses the cell's default process count.
TEST(Subframe, SkippedUplinkTtisEndBrRepetitionsAndHarqAckWaits)
{
    SfBench b;
    LteCell *cell = b.m.cell;
    cell->mac.dl_max_harq_tx = 4;
    cell->mac.ul_max_harq_tx = 4;
    LteUlRing *r = lte_ul_ring_new();
    ASSERT_NE(r, nullptr);
    cell->cell_common.ul_ring = r;
    auto *ue = static_cast<LteUeCtx *>(std::calloc(1, sizeof(LteUeCtx)));
    auto *sc = static_cast<UeServCell *>(std::calloc(1, sizeof(UeServCell)));
    ue->c.type = UE_TYPE_LTE;
    ue->c.state = UE_STATE_CONNECTED;
    ue->br = 1;
    ue->c.serv_cell_count = 1;
    ue->c.serv_cells[0] = sc;
    sc->ue = ue;
    sc->cell = cell;
    sc->active = 1;
    sc->sched_elem_idx = -1;
    sc->n_dl_harq_process = 8;
    ASSERT_EQ(sc->n_ul_harq_process, 0);
    list_add_tail(&ue->c.link, &cell->cell_common.ue_list);
    const int lost = 5; // uplink TTIs 4 to 6 are never prepared
    UlDataTransfer *u = &sc->ul_harq[1];
    u->state = UL_DT_WAIT_RX;
    u->rx_tti = lost;
    u->n_sf = 8;
    u->rep_count = 3;
    u->tb_len = 40;
    u->first_tx = 1;
    DlDataTransfer *d = &sc->dl_harq[2];
    d->state = DL_DT_WAIT_ACK;
    d->ack_tti = lost;
    d->n_codeword = 1;
    d->tb[0].len = 100;
    d->tb[0].n_tx = 1;
    d->tb[0].rv_idx = 2;
    int rx = 0;
    auto step_to = [&](int to) {
        for (; rx <= to; rx++) {
            if (rx >= 3 && rx < 6)
                continue;
            cell->clk.rx_sfn = rx / 10;
            cell->clk.rx_sf = rx % 10;
            b.step();
        }
    };
    // Still inside the window in which a result could come back: kept.
    step_to(8);
    EXPECT_GT(cell->clk.ul_lost_sweep, 0);
    EXPECT_EQ(u->state, UL_DT_WAIT_RX);
    EXPECT_EQ(d->state, DL_DT_WAIT_ACK);
    step_to(40);
    EXPECT_EQ(u->state, UL_DT_WAIT_RETX);
    EXPECT_EQ(u->n_retx, 1);
    EXPECT_EQ(u->tb_len, 40);
    EXPECT_EQ(d->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(d->tb[0].rv_idx, 2);
    EXPECT_EQ(d->tb[0].len, 100);
    EXPECT_NE(ue->sched.ul_retx_mask & 1u, 0u);
    EXPECT_NE(ue->sched.dl_retx_mask & 1u, 0u);
    list_del(&ue->c.link);
    std::free(sc);
    std::free(ue);
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

// The same for a UE that is not bandwidth-reduced: a DL block waits for its
// HARQ-ACK in an uplink TTI that is never prepared. Once overdue it counts
// as not received (a retransmission, DTX), its feedback slot is released,
// and a slot already taken by a later subframe is left alone.
TEST(Subframe, SkippedUplinkTtisEndHarqAckWaits)
{
    SfBench b;
    LteCell *cell = b.m.cell;
    cell->mac.dl_max_harq_tx = 4;
    LteUlRing *r = lte_ul_ring_new();
    ASSERT_NE(r, nullptr);
    cell->cell_common.ul_ring = r;
    auto *ue = static_cast<LteUeCtx *>(std::calloc(1, sizeof(LteUeCtx)));
    auto *sc = static_cast<UeServCell *>(std::calloc(1, sizeof(UeServCell)));
    ue->c.type = UE_TYPE_LTE;
    ue->c.state = UE_STATE_CONNECTED;
    ue->c.serv_cell_count = 1;
    ue->c.serv_cells[0] = sc;
    sc->ue = ue;
    sc->cell = cell;
    sc->active = 1;
    sc->sched_elem_idx = -1;
    sc->n_dl_harq_process = 8;
    list_add_tail(&ue->c.link, &cell->cell_common.ue_list);
    const int lost = 5; // uplink TTIs 4 to 6 are never prepared
    DlDataTransfer *d = &sc->dl_harq[2];
    d->state = DL_DT_WAIT_ACK;
    d->ack_tti = lost;
    d->n_codeword = 1;
    d->tb[0].len = 100;
    d->tb[0].n_tx = 1;
    d->tb[0].rv_idx = 0;
    ue->ack_ring[lost % UE_ACK_RING].tti = lost;
    ue->ack_ring[lost % UE_ACK_RING].sc_mask = 1;
    sc->ack_slot[lost % UE_ACK_RING].tti = lost;
    sc->ack_slot[lost % UE_ACK_RING].count = 1;
    sc->ack_slot[lost % UE_ACK_RING].proc[0] = 2;
    // A second block whose slot a later subframe (32 TTIs on) has taken.
    DlDataTransfer *e = &sc->dl_harq[3];
    e->state = DL_DT_WAIT_ACK;
    e->ack_tti = lost - 1;
    e->n_codeword = 1;
    e->tb[0].len = 60;
    e->tb[0].n_tx = 1;
    ue->ack_ring[(lost - 1) % UE_ACK_RING].tti = lost - 1 + UE_ACK_RING;
    ue->ack_ring[(lost - 1) % UE_ACK_RING].sc_mask = 1;
    int rx = 0;
    auto step_to = [&](int to) {
        for (; rx <= to; rx++) {
            if (rx >= 3 && rx < 6)
                continue;
            cell->clk.rx_sfn = rx / 10;
            cell->clk.rx_sf = rx % 10;
            b.step();
        }
    };
    step_to(8);
    EXPECT_GT(cell->clk.ul_lost_sweep, 0);
    EXPECT_EQ(d->state, DL_DT_WAIT_ACK) << "a result could still come back";
    step_to(40);
    EXPECT_EQ(d->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(d->tb[0].len, 100);
    EXPECT_EQ(e->state, DL_DT_WAIT_RETX);
    EXPECT_NE(ue->sched.dl_retx_mask & 1u, 0u);
    EXPECT_EQ(ue->ack_ring[lost % UE_ACK_RING].sc_mask, 0) << "released";
    EXPECT_EQ(sc->ack_slot[lost % UE_ACK_RING].count, 0);
    EXPECT_EQ(ue->ack_ring[(lost - 1) % UE_ACK_RING].sc_mask, 1) << "a later subframe's, kept";
    list_del(&ue->c.link);
    std::free(sc);
    std::free(ue);
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

// A list goes through the ring, comes back with results and is consumed.
TEST(Subframe, WorkListRoundTrip)
{
    SfBench b;
    LteCell *cell = b.m.cell;
    LteUlRing *r = lte_ul_ring_new();
    cell->cell_common.ul_ring = r;
    int32_t rbs[2] = {3, 7};
    cell->rb_power_meas = rbs;
    cell->rb_power_meas_count = 2;
    LteRbPowerAcc acc[2] = {};
    cell->rb_power_acc = acc;
    cell->clk.rx_sfn = 0;
    cell->clk.rx_sf = 0;
    b.step(); // prepares TTI 1
    int idx = -1;
    ASSERT_EQ(dsu_ring_read_wait(r->ring, &idx, 1), 1);
    LteUlSubframeData *sd = r->slot[idx];
    EXPECT_EQ(sd, &r->work[1]);
    dsu_ring_read_done(r->ring, 1);
    sd->rb_meas[0].result = -90.0f;
    sd->rb_meas[1].result = NAN; // no result: not counted
    cell->clk.rx_sf = 2; // the results of TTI 1 come back
    cell->clk.rx_work = sd;
    b.step();
    EXPECT_EQ(acc[0].count, 1);
    EXPECT_DOUBLE_EQ(acc[0].sum, -90.0);
    EXPECT_EQ(acc[1].count, 0);
    EXPECT_EQ(r->work[1].n_rb_meas, 0); // emptied after reading, its array kept
    EXPECT_EQ(cell->clk.rx_work, nullptr);
    // A list that did not come back is not read.
    cell->clk.rx_sf = 4;
    b.step();
    EXPECT_EQ(acc[0].count, 1);
    cell->rb_power_meas = nullptr;
    cell->rb_power_meas_count = 0;
    cell->rb_power_acc = nullptr;
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

// The work lists through a real uplink demodulator: handed over in step C,
// taken by the demodulator for its subframe, filled with the level of the
// band and read back in step D, where carrier sense cuts the cell off in a
// loud measured frame and restores it in a quiet one.
TEST(Subframe, CarrierSenseThroughTheDemodulator)
{
    SfBench b(25, true, "DSUUDDSUUD");
    LteCell *cell = b.m.cell;
    init_list_head(&cell->cell_common.ue_list);
    cell->csc.enabled = 1;
    cell->csc.period_log2 = 1; // frames 0, 2, 4 ... are measured
    cell->csc.threshold = -20.0f;
    LteUlRing *r = lte_ul_ring_new();
    ASSERT_NE(r, nullptr);
    cell->cell_common.ul_ring = r;

    const int rate_mult = 4, fft_len = 128 * rate_mult;
    LteInputConfig in_cfg;
    lte_input_stream_config_init(&in_cfg);
    in_cfg.sample_rate = rate_mult * 1920000;
    in_cfg.rate_mult = rate_mult;
    in_cfg.n_ant = 1;
    LteInput *in = lte_input_init1(&in_cfg);
    ASSERT_NE(in, nullptr);
    LteUlDemodConfig dc;
    lte_ul_demod_config_init(&dc);
    dc.n_rb_ul = 25;
    dc.n_id = 5;
    dc.prach_common_count = 1;
    dc.prach[0] = LtePrachEntry{22, 3, 0, 12, 0};
    std::vector<LteUlDemodEvent> events;
    dc.event_arg = &events;
    dc.event_cb = [](void *arg, const LteUlDemodEvent *e) {
        static_cast<std::vector<LteUlDemodEvent> *>(arg)->push_back(*e);
        if (e->kind == LTE_UL_DEMOD_EV_PRACH)
            lte_ul_demod_free_result(e->prach);
    };
    LteUlDemod *d = lte_ul_demod_init(in, &in_cfg, &dc);
    ASSERT_NE(d, nullptr);

    auto barrier = [&](int rx, LteUlSubframeData *done) {
        cell->clk.rx_sfn = rx / 10;
        cell->clk.rx_sf = rx % 10;
        cell->clk.rx_work = done;
        b.step();
    };
    // Two barriers before the first list is received: the ring leads by two.
    barrier(0, nullptr);
    barrier(1, nullptr);
    std::vector<CFloat> sym(fft_len);
    int cut_at = -1, restored_at = -1;
    for (int x = 1; x < 40; x++) {
        // Loud in frames 0 and 1, quiet afterwards: 10 log10(A^2 / N^2).
        const float a = x < 20 ? 100.0f : 1.0f;
        std::fill(sym.begin(), sym.end(), CFloat{a, 0.0f});
        ASSERT_EQ(lte_ul_demod_take_next(d, r->ring, r->slot, 1), 1) << x;
        lte_ul_demod_set_subframe(d, x / 10, x % 10);
        lte_ul_demod_decode_prach_start(d, (int64_t)x * 1920 * rate_mult);
        for (int i = 0; i < 14; i++)
            lte_ul_demod_put_symb(d, sym.data(), fft_len, i);
        lte_ul_demod_process_subframe(d);
        lte_ul_demod_end_subframe(d, (int64_t)x * 1920 * rate_mult);
        LteUlSubframeData *done = &r->work[x % LTE_UL_WORK_LISTS];
        if (x % 20 < 10) {
            ASSERT_EQ(done->n_rb_meas, 1) << x;
            EXPECT_NEAR(done->rb_meas[0].result, a * a / ((double)fft_len * fft_len),
                        1e-4 * a * a / ((double)fft_len * fft_len))
                    << x;
        } else {
            EXPECT_EQ(done->n_rb_meas, 0) << x;
        }
        lte_ul_ring_passed_back(r, done);
        barrier(x + 1, done);
        EXPECT_EQ(done->n_rb_meas, 0); // read back and emptied
        if (cell->csc.cutoff && cut_at < 0)
            cut_at = x;
        if (!cell->csc.cutoff && cut_at >= 0 && restored_at < 0)
            restored_at = x;
    }
    // Frame 0 is judged at its subframe 9; frame 1 is not measured; frame 2
    // restores the cell.
    EXPECT_EQ(cut_at, 9);
    EXPECT_EQ(restored_at, 29);
    EXPECT_NEAR(cell->csc.last_epre, 10 * std::log10(1.0 / ((double)fft_len * fft_len)), 0.01);
    EXPECT_EQ(lte_ul_demod_get_missed(d), 0);

    lte_ul_demod_end(d);
    lte_input_end(in);
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

TEST(Subframe, CarrierSenseMeasuresOnlyInItsFrames)
{
    SfBench b(25, true, "DSUUDDSUUD");
    LteCell *cell = b.m.cell;
    cell->csc.enabled = 1;
    cell->csc.period_log2 = 1; // every second frame
    LteUlRing *r = lte_ul_ring_new();
    cell->cell_common.ul_ring = r;
    for (int t = 0; t < 20; t++) {
        cell->clk.rx_sfn = t / 10;
        cell->clk.rx_sf = t % 10;
        b.step();
        const int ul = t + 1;
        const LteUlSubframeData &sd = r->work[ul % LTE_UL_WORK_LISTS];
        if (ul % 20 < 10) {
            ASSERT_EQ(sd.n_rb_meas, 1) << ul;
            EXPECT_EQ(sd.rb_meas[0].rb, -1);
        } else {
            EXPECT_EQ(sd.n_rb_meas, 0) << ul;
        }
        // Hand it back as the demodulator would.
        int idx;
        if (dsu_ring_read_wait(r->ring, &idx, 1) > 0) {
            LteUlSubframeData *taken = r->slot[idx];
            dsu_ring_read_done(r->ring, 1);
            lte_ul_ring_passed_back(r, taken);
        }
    }
    for (LteUlSubframeData &w : r->work)
        lte_ul_work_list_clear(&w);
    lte_ul_ring_free(r);
    cell->cell_common.ul_ring = nullptr;
}

} // namespace
