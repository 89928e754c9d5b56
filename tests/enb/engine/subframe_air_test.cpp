// A base station on the loopback radio: the per-subframe processing and the
// per-port downlink job put the cell on air, and the downlink
// synchronisation receiver of the physical layer, fed with what the port's
// transmit stream wrote, finds our PCI and decodes our MIB (bandwidth,
// PHICH configuration, SFN).
#include "enb_test_config.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/engine/rf_port_params.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/dl_sync.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/lte_dl_demod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const std::string cell_keys = "n_antenna_dl: 1, cyclic_prefix: 'normal', "
                              "cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {},"
                              " root_sequence_index: 1, tac: 1, plmn_list: "
                              "['00101']," NORVEX_TEST_CELL_SI_KEYS;

struct Events {
    std::vector<LteDlDemodEvent> ev;
    int want_pci = -1;
    static int cb(void *opaque, LteDlDemodEvent *e)
    {
        Events *r = static_cast<Events *>(opaque);
        if (e->kind == LTE_DL_DEMOD_EV_CELLS)
            for (int i = 0; i < e->n_cells; i++)
                if (e->cells[i].pci == r->want_pci)
                    e->selected_pci = e->cells[i].pci;
        r->ev.push_back(*e);
        return 0;
    }
};

class SubframeAir : public testing::Test
{
  protected:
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
        if (enb) {
            for (int p = 0; p < enb->rf_port_count; p++)
                if (enb->rf_ports[p].jobs_ready)
                    dsu_job_list_wait(&enb->rf_ports[p].dl_jobs, 0);
        }
        lte_enb_end(enb);
        if (trx)
            trx_driver_end(trx);
        trx_params_free(&rf.params);
        enb_rf_ports_work_free(&rf);
        if (cfg) {
            for (int p = 0; p < cfg->rf_port_count; p++) {
                dsu_thread_pool_free(cfg->rf_ports[p].dl_pool);
                dsu_thread_pool_free(cfg->rf_ports[p].ul_pool);
            }
        }
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    void build(const std::string &cell, const std::string &members = "")
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx,
                          ("{gtp_addr: '10.0.0.1', mme_addr: '10.0.0.2', enb_id: 1, tx_gain: 1, "
                           "rx_gain: 2, rf_driver: {name: 'loopback'}, cell_default: {" +
                           cell_keys + "}, cell_list: [" + cell + "]" + members + "}")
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
        req.name = "loopback";
        req.rf_driver = json_object_get(root, "rf_driver");
        trx = trx_driver_load(&req);
        if (!trx)
            NORVEX_SKIP("trx_loopback.so is not beside the test programs");
        enb_rf_ports_radio_setup(&rf, cfg, trx, 1);
        for (int p = 0; p < cfg->rf_port_count; p++) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 1;
            snprintf(pp.name, sizeof(pp.name), "DL#%02d", p);
            cfg->rf_ports[p].dl_pool = dsu_thread_pool_new(&pp);
            snprintf(pp.name, sizeof(pp.name), "UL#%02d", p);
            cfg->rf_ports[p].ul_pool = dsu_thread_pool_new(&pp);
        }
        cfg->prog_path = "/tmp/norvex-subframe-air";
        enb = lte_enb_init(trx, &rf.params, cfg);
        ASSERT_NE(enb, nullptr);
        ASSERT_EQ(enb->lte_cell_count, 1);
        ASSERT_GE(trx_start(trx), 0);
    }
    // Runs @p n_sf TTIs and returns what port 0 sent, read back from the
    // loopback radio (one subframe behind the downlink jobs).
    std::vector<CFloat> run(int n_sf)
    {
        RfPort *port = &enb->rf_ports[0];
        const int sf_len = port->sample_rate / 1000;
        std::vector<CFloat> rx;
        std::vector<CFloat> buf(sf_len);
        for (int t = 0; t < n_sf + 3; t++) {
            enb_subframe_process(enb, 0);
            if (t == 0)
                first_ts = port->dl_list_ts;
            dsu_job_list_wait(&port->dl_jobs, 0);
            lte_output_wait(port->output);
            if (t < 3)
                continue;
            // A threaded channel simulator sends behind the stream: wait
            // (bounded) until it has moved a block past what is read next.
            for (int i = 0;
                 port->chan.sim && i < 2000 &&
                 __atomic_load_n(&port->chan.next_ts, __ATOMIC_ACQUIRE) < read_ts + 2 * sf_len;
                 i++)
                usleep(1000);
            int done = 0;
            while (done < sf_len) {
                void *p[1] = {buf.data() + done};
                int64_t ts = 0;
                TrxReadMeta meta = {};
                const int n = trx_read(trx, &ts, p, sf_len - done, 0, &meta);
                if (n <= 0)
                    break;
                done += n;
                read_ts = ts + n;
            }
            rx.insert(rx.end(), buf.begin(), buf.begin() + done);
        }
        return rx;
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
    EnbCtx *enb = nullptr;
    int64_t first_ts = 0; ///< TX timestamp of the first TTI
    int64_t read_ts = 0;  ///< end of what was read back
};

TEST_F(SubframeAir, DownlinkSyncFindsOurCellAndDecodesOurMib)
{
    struct Case {
        int n_rb, pci, sfn0;
        const char *phich_dur, *phich_res;
        int dur, res;
    } cases[] = {{6, 37, 5, "normal", "1", 0, 2}, {25, 301, 1021, "extended", "1/2", 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n_rb);
        char cell[256];
        snprintf(cell, sizeof(cell),
                 "{cell_id: 1, dl_earfcn: 3350, n_rb_dl: %d, n_id_cell: %d, phich_duration: '%s',"
                 " phich_resource: '%s'}",
                 c.n_rb, c.pci, c.phich_dur, c.phich_res);
        build(cell);
        if (testing::Test::IsSkipped() || HasFatalFailure())
            return;
        LteCell *lc = enb->lte_cells[0];
        lc->clk.sfn = c.sfn0; // not a multiple of 4: the first MIB is forced
        lc->clk.sf = 0;
        const RfPort *port = &enb->rf_ports[0];
        const int rate = port->sample_rate;
        std::vector<CFloat> rx = run(60);
        ASSERT_GT(rx.size(), (size_t)(50 * rate / 1000));

        Events e;
        e.want_pci = c.pci;
        LteDlDemodConfig dc;
        lte_dl_demod_config_init(&dc);
        dc.sample_rate = rate;
        dc.rate_factor = rate / 1920000;
        dc.n_rx = 1;
        dc.cp_mode = 0;
        dc.opaque = &e;
        dc.event_cb = Events::cb;
        LteDlDemod *d = lte_dl_demod_init(&dc);
        ASSERT_NE(d, nullptr);
        const int block = rate / 1000 + 7;
        for (size_t k = 0; k < rx.size(); k += (size_t)block) {
            const CFloat *p[1] = {rx.data() + k};
            lte_dl_demod_process(d, p, (int)std::min((size_t)block, rx.size() - k));
        }
        lte_dl_demod_end(d);

        bool found = false;
        for (const LteDlDemodEvent &ev : e.ev)
            if (ev.kind == LTE_DL_DEMOD_EV_CELLS && ev.selected_pci == c.pci)
                found = true;
        EXPECT_TRUE(found) << "PCI " << c.pci << " not found";
        int mibs = 0;
        for (const LteDlDemodEvent &ev : e.ev) {
            if (ev.kind != LTE_DL_DEMOD_EV_MIB)
                continue;
            ++mibs;
            EXPECT_EQ(ev.n_rb, c.n_rb);
            EXPECT_EQ(ev.n_ports, 1);
            EXPECT_EQ(ev.phich_duration, c.dur);
            EXPECT_EQ(ev.phich_resource, c.res);
            // The frame lies within the frames that were sent.
            const int rel = (ev.sfn - c.sfn0 + 1024) % 1024;
            EXPECT_LT(rel, 7) << ev.sfn;
        }
        EXPECT_EQ(mibs, 1);
        // Every tracked subframe carries the number we sent at its time:
        // sample k of the port left the stream (k - first_ts) / sf_len TTIs
        // after frame sfn0, subframe 0.
        const int sf_len = rate / 1000;
        int tracked = 0;
        for (const LteDlDemodEvent &ev : e.ev) {
            if (ev.kind != LTE_DL_DEMOD_EV_SUBFRAME)
                continue;
            const double pos = (double)(ev.time - first_ts) / sf_len;
            const long idx = lround(pos);
            EXPECT_NEAR(pos, (double)idx, 0.01) << ev.time;
            EXPECT_EQ((ev.sfn * 10 + ev.subframe - c.sfn0 * 10 + 10240) % 10240, idx)
                    << ev.sfn << "." << ev.subframe;
            ++tracked;
        }
        EXPECT_GT(tracked, 20);
        TearDown();
        ctx = nullptr;
        root = nullptr;
        cfg = nullptr;
        rf = {};
        trx = nullptr;
        enb = nullptr;
    }
}

// Synchronisation on a donor: our cell's downlink, as the loopback radio
// gave it back, reaches the synchronisation receiver later or earlier by a
// known number of samples; at the lock the measured drift is that offset
// (modulo one frame), within a sample, in both directions.
TEST_F(SubframeAir, DonorSyncDriftIsTheInjectedOffset)
{
    build("{cell_id: 1, dl_earfcn: 3350, n_rb_dl: 6, n_id_cell: 211}");
    if (testing::Test::IsSkipped() || HasFatalFailure())
        return;
    LteCell *lc = enb->lte_cells[0];
    lc->clk.sfn = 40;
    lc->clk.sf = 0;
    const int rate = enb->rf_ports[0].sample_rate;
    const int frame = rate / 100;
    const std::vector<CFloat> rx = run(80);
    ASSERT_GT(rx.size(), (size_t)(70 * rate / 1000));
    // Sample 0 of rx was received at timestamp ts0; frame 40, subframe 0
    // left the stream at first_ts.
    const int64_t ts0 = read_ts - (int64_t)rx.size();
    ASSERT_GE(first_ts, ts0);
    for (int shift : {0, 1, 37, 700, -3, -500}) {
        SCOPED_TRACE(shift);
        JSONParseContext *jc = json_parse_ctx_new(1);
        JSONValue *obj = json_parse(jc, "{pci_blacklist: [1, 2]}", "s.cfg", 1, 1);
        ASSERT_NE(obj, nullptr);
        DlSync *s = dl_sync_init(nullptr, &lc->cell_common, obj);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(dl_sync_lte_receiver_create(s, rate, 0, 0), 0);
        s->period = 1;
        // Our frame 40 starts where the donor's does, before the shift.
        dl_sync_start(s, 40, 0, first_ts - ts0);
        std::vector<CFloat> in;
        if (shift >= 0) {
            in.assign((size_t)shift, CFloat{0, 0});
            in.insert(in.end(), rx.begin(), rx.end());
        } else {
            in.assign(rx.begin() + (-shift), rx.end());
        }
        const int block = rate / 1000 + 11;
        for (size_t k = 0; k < in.size() && s->state != DL_SYNC_SETTLE; k += (size_t)block) {
            const CFloat *p[1] = {in.data() + k};
            dl_sync_feed_samples(s, p, 1, (int)std::min((size_t)block, in.size() - k));
        }
        EXPECT_EQ(s->pci, 211);
        ASSERT_EQ(s->state, DL_SYNC_SETTLE);
        const int64_t want = ((shift % frame) + frame) % frame;
        int64_t diff = (s->last_drift - want + frame) % frame;
        if (diff > frame / 2)
            diff -= frame;
        EXPECT_LE(std::abs(diff), 1) << s->last_drift << " want " << want;
        dl_sync_end(s);
        json_free(obj);
        json_parse_ctx_free(jc);
    }
}

} // namespace
