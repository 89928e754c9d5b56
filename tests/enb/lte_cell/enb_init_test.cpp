// The base station built by lte_enb_init from a parsed configuration and
// the dummy radio, in-process: engine clock, timer wheel, RF ports (channel
// indexes, latency, job lists, FIFO, receive buffers, simulator), capacity
// floors, requested bands, pcap from the configuration, refusals; and the
// program's log header lines.
#include "child_exit.h"
#include "enb_test_config.h"
#include "test_program.h"
#include "test_util.h"

#include "api/mon.h"
#include "common/json_parse.h"
#include "enb/engine/rf_port_params.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/enb_tables.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/pcap_rec.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "razovi/chansim.h"

#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string cell_keys = "n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal', "
                              "cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {},"
                              " n_id_cell: 1, root_sequence_index: 1, tac: 1, plmn_list: "
                              "['00101']," NORVEX_TEST_CELL_SI_KEYS;

class EnbInit : public testing::Test
{
  protected:
    void TearDown() override
    {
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
    // Reads the configuration of @p members, sets up the dummy radio and
    // builds the base station (no log, no remote API, no terminal).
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
        // One DL and one UL pool of one worker per port.
        for (int p = 0; p < cfg->rf_port_count; p++) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 1;
            snprintf(pp.name, sizeof(pp.name), "DL#%02d", p);
            cfg->rf_ports[p].dl_pool = dsu_thread_pool_new(&pp);
            snprintf(pp.name, sizeof(pp.name), "UL#%02d", p);
            cfg->rf_ports[p].ul_pool = dsu_thread_pool_new(&pp);
        }
        cfg->prog_path = "/tmp/norvex-enbinit";
        cpu_set_t before, after;
        ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
        enb = lte_enb_init(trx, &rf.params, cfg);
        ASSERT_NE(enb, nullptr);
        // The receive buffers were made on the cores of each port's DL pool;
        // the calling thread is back on its own cores.
        ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&before, &after));
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
    EnbCtx *enb = nullptr;
};

TEST_F(EnbInit, EngineClockWheelAndFloors)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300, n_rb_dl: 6}]");
    // Without NR cells the step stays 8 and the clock stands at its first
    // tick; the only standing task is the poll-set task, queued without
    // deadline.
    EXPECT_EQ(enb->step, 8);
    EXPECT_EQ(enb->tick, 8);
    // One LTE cell: one expected event in phase 0, none in the others.
    ASSERT_EQ(enb->lte_cell_count, 1);
    EXPECT_EQ(enb->phase_events[0], 1);
    const CellCommon *cc = &enb->lte_cells[0]->cell_common;
    EXPECT_EQ(cc->ticks_per_tti, 8);
    EXPECT_EQ(cc->enb, enb);
    EXPECT_EQ(enb->lte_cell_list.next, &cc->kind_link);
    EXPECT_EQ(enb->cell_list.next, &cc->link);
    EXPECT_EQ(enb->paging_cycle_min, cc->default_paging_cycle);
    for (int ph = 1; ph < ENB_PHASES; ph++)
        EXPECT_EQ(enb->phase_events[ph], 0) << ph;
    EXPECT_EQ(enb->poll_task.item.deadline, DEADLINE_NONE);
    EXPECT_EQ(enb->engine_state, ENB_STATE_IDLE);
    // The main timer wheel: 1024 buckets from tick 0.
    EXPECT_EQ(enb->wheel.mask, 1023);
    EXPECT_EQ(enb->wheel.tick, 0);
    // Capacity floors, even with a single 1.4 MHz cell.
    EXPECT_EQ(enb->dl_capacity, 25000u);
    EXPECT_EQ(enb->ul_capacity, 12500u);
    EXPECT_FLOAT_EQ(enb->smoothing, 0.9f);
    // The UE-registry maps of 2^6 buckets.
    for (LteHashMap *m : {enb->ue_id_map, enb->mme_ue_id_map, enb->amf_ue_id_map, enb->erab_map}) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->size, 64);
    }
    EXPECT_EQ(enb->paging_cycle_min_5gc, INT32_MAX);
    // Band 1 is what UE capability enquiries ask for.
    ASSERT_EQ(enb->requested_band_count, 1);
    EXPECT_EQ(enb->requested_bands[0].type, 0);
    EXPECT_EQ(enb->requested_bands[0].band, 1);
    // The console answers with the base station's table.
    ASSERT_NE(enb->mon, nullptr);
    EXPECT_EQ(mon_get_opaque(enb->mon), enb);
}

TEST_F(EnbInit, RfPortsLatencyJobsFifoBuffers)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}, {cell_id: 2, dl_earfcn: 1250, rf_port: 1,"
          " n_antenna_dl: 2, n_antenna_ul: 2}], rf_ports: [{}, {}]");
    ASSERT_EQ(enb->rf_port_count, 2);
    EXPECT_EQ(enb->lte_cell_count, 2);
    EXPECT_EQ(enb->phase_events[0], 2);
    const RfPort &a = enb->rf_ports[0], &b = enb->rf_ports[1];
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(b.index, 1);
    EXPECT_EQ(a.enb, enb);
    // Channel indexes: the counts of the ports before.
    EXPECT_EQ(a.first_dl_channel, 0);
    EXPECT_EQ(b.first_dl_channel, 1);
    EXPECT_EQ(b.first_ul_channel, 1);
    EXPECT_EQ(enb->dl_channel_count, 3);
    EXPECT_EQ(enb->ul_channel_count, 3);
    for (const RfPort *p : {&a, &b}) {
        // No cell set a latency: 3 x 2^0 + 1 slots, and the TX sample offset
        // (latency - 1) x samples per ms.
        EXPECT_EQ(p->latency, 4);
        EXPECT_EQ(p->tx_sample_offset, 3 * (p->sample_rate / 1000));
        ASSERT_NE(p->fifo, nullptr);
        EXPECT_EQ(p->fifo->mask + 1, RF_PORT_FIFO_SIZE);
        EXPECT_TRUE(p->jobs_ready);
        EXPECT_EQ(p->dl_jobs.pool, p->dl_pool);
        EXPECT_EQ(p->ul_jobs.pool, p->ul_pool);
        EXPECT_GT(p->rx_buf_len, 0);
        ASSERT_EQ(p->rx_buf_count, p->n_ul_channels);
        for (int i = 0; i < p->rx_buf_count; i++)
            EXPECT_NE(p->rx_bufs[i], nullptr);
        EXPECT_EQ(p->chan.sim, nullptr);
    }
    EXPECT_EQ(a.sample_rate, 15360000);
    EXPECT_EQ(b.rx_buf_count, 2);
}

TEST_F(EnbInit, CellsGroupedByCarrier)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}, {cell_id: 2, dl_earfcn: 1250, rf_port: 1},"
          " {cell_id: 3, dl_earfcn: 300, n_id_cell: 2}], rf_ports: [{}, {}],"
          " icic: {icic_bitmap_dynamic_update: true}");
    ASSERT_EQ(enb->freq_group_count, 2);
    const EnbFreqGroup &a = enb->freq_groups[0], &b = enb->freq_groups[1];
    EXPECT_EQ(a.dl_earfcn, 300);
    EXPECT_EQ(a.uldl_config, -1);
    ASSERT_EQ(a.count, 2);
    EXPECT_EQ(a.cells[0], enb->lte_cells[0]);
    EXPECT_EQ(a.cells[1], enb->lte_cells[2]);
    EXPECT_EQ(b.dl_earfcn, 1250);
    ASSERT_EQ(b.count, 1);
    EXPECT_EQ(b.cells[0], enb->lte_cells[1]);
}

TEST_F(EnbInit, NeighbourBandsAndSecondaryCells)
{
    // Band 1 of the cells, band 3 of a neighbour and the bands of its list.
    build("automatic_requested_eutra_freq_bands: true, cell_list: [{cell_id: 1, dl_earfcn: 300,"
          " ncell_list: [{n_id_cell: 5, dl_earfcn: 1575, cell_id: 0x102, tac: 1,"
          " multi_band_list: [9]}], scell_list: [{cell_id: 2, cross_carrier_scheduling: false}]},"
          " {cell_id: 2, dl_earfcn: 1250, rf_port: 1}], rf_ports: [{}, {}]");
    ASSERT_EQ(enb->eutra_band_count, 3);
    EXPECT_EQ(enb->eutra_bands[0], 1);
    EXPECT_EQ(enb->eutra_bands[1], 3);
    EXPECT_EQ(enb->eutra_bands[2], 9);
    const CellCommon *cc = &enb->lte_cells[0]->cell_common;
    ASSERT_EQ(cc->scell_count, 1);
    EXPECT_EQ(cc->scells[0].cell_id, 2);
}

TEST_F(EnbInit, UnknownSecondaryCell)
{
    // An SCell that is no cell of the base station ends the start (the
    // base station is built in a child).
    const enb_test::Exit e = enb_test::run_child([this] {
        build("cell_list: [{cell_id: 1, dl_earfcn: 300, scell_list: [{cell_id: 7,"
              " cross_carrier_scheduling: false}]}]");
    });
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("Could not find secondary cell ID 0x7"), std::string::npos) << e.err;
}

TEST_F(EnbInit, LatencyRule)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}]");
    RfPort &p = enb->rf_ports[0];
    // A later larger latency wins, with the warning in microseconds.
    p.latency = 3;
    fflush(stdout);
    char path[] = "/tmp/norvex_latency_XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(1);
    dup2(fd, 1);
    const int r = rf_port_adjust_latency(&p, 4);
    const int same = rf_port_adjust_latency(&p, 4);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(same, 3);
    EXPECT_EQ(p.tx_sample_offset, 3 * (p.sample_rate / 1000));
    EXPECT_EQ(norvex_test::read_file(path), "Warning: latency on rf port 0 adjusted to 4000us\n");
    unlink(path);
}

TEST_F(EnbInit, ChannelSimulatorOfAPort)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}], rf_ports: [{channel_dl: {type: 'awgn',"
          " noise_level: [-20]}}]");
    const RfPort &p = enb->rf_ports[0];
    ASSERT_NE(p.chan.sim, nullptr);
    EXPECT_EQ(p.chan.n_channels, 1);
    EXPECT_EQ(p.chan.noise_level[0], -20.0f);
    // Ring: at least 32768 samples plus the latency, a multiple of 8.
    EXPECT_EQ(p.chan.ring_len % 8, 0);
    EXPECT_GE(p.chan.ring_len, 32768 + 4 * p.sample_rate / 1000);
    // The noise relative to the reference-signal level of the stream's
    // active subcarriers (the cell's 50 RBs, 600 subcarriers) at this rate,
    // with the port's gain offset.
    EXPECT_EQ(p.gain_offset, cfg->rf_ports[0].tx_gain_offset);
    const double offset = p.gain_offset - 10 * log10(600 * 15000.0 / p.sample_rate);
    EXPECT_NEAR(p.chan.level_offset, offset, 0.05);
    // Console noise commands reach it; the channel is checked.
    EXPECT_EQ(rf_port_chan_sim_set_noise(enb->rf_ports, 1, 0, -10), 1);
    EXPECT_EQ(rf_port_chan_sim_set_noise(enb->rf_ports, 1, 1, -10), 0);
    EXPECT_EQ(p.chan.noise_level[0], -10.0f);
}

TEST_F(EnbInit, NoiseCommandsOnTwoPorts)
{
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}, {cell_id: 2, dl_earfcn: 1250, rf_port: 1}],"
          " rf_ports: [{channel_dl: {type: 'awgn', noise_level: [-40]}},"
          " {channel_dl: {type: 'awgn', snr: [30]}}]");
    // "snr 20": every channel of every port at -20 dB.
    EXPECT_EQ(rf_port_chan_sim_set_noise(enb->rf_ports, 2, -1, -20), 2);
    EXPECT_EQ(enb->rf_ports[0].chan.noise_level[0], -20.0f);
    EXPECT_EQ(enb->rf_ports[1].chan.noise_level[0], -20.0f);
    // "noise_level -10 1": only the port that holds channel 1.
    EXPECT_EQ(rf_port_chan_sim_set_noise(enb->rf_ports, 2, 1, -10), 1);
    EXPECT_EQ(enb->rf_ports[0].chan.noise_level[0], -20.0f);
    EXPECT_EQ(enb->rf_ports[1].chan.noise_level[0], -10.0f);
}

TEST_F(EnbInit, PcapFromTheConfiguration)
{
    char d[] = "/tmp/norvex_pcapcfg_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string file = std::string(d) + "/start.pcap";
    build("cell_list: [{cell_id: 1, dl_earfcn: 300}], pcap: {filename: '" + file +
          "', bcch: true}");
    ASSERT_NE(enb->pcap.writer, nullptr);
    EXPECT_EQ(enb->pcap.bcch, 1);
    EXPECT_EQ(std::string(enb->pcap.filename), file);
    // A second recording is refused while this one runs.
    EnbPcapOptions o = {};
    o.filename = "/tmp/other.pcap";
    EXPECT_EQ(enb_pcap_start(enb, &o), -1);
    enb_pcap_close(enb);
    // The pcap global header (libpcap format, little endian here).
    std::ifstream f(file, std::ios::binary);
    unsigned char h[24] = {};
    f.read(reinterpret_cast<char *>(h), 24);
    ASSERT_EQ(f.gcount(), 24);
    EXPECT_EQ(h[0] | h[1] << 8 | h[2] << 16 | (unsigned)h[3] << 24, 0xa1b2c3d4u);
    EXPECT_EQ(h[4] | h[5] << 8, 2);
    EXPECT_EQ(h[6] | h[7] << 8, 4);
    EXPECT_EQ(h[16] | h[17] << 8 | h[18] << 16, 65535);
    EXPECT_EQ(h[20] | h[21] << 8, 147);
    EXPECT_EQ(system((std::string("rm -rf ") + d).c_str()), 0);
}

TEST(EnbInitRefusals, NbIotCellsAndBadSpeed)
{
    // Run the real program: the refusals end it.
    struct Case {
        const char *name, *members;
        int status;
        const char *err;
    } cases[] = {
            {"NB-IoT",
             "nb_cell_list: [{cell_id: 2, rf_port: 1, n_antenna_dl: 1, n_antenna_ul: 1, tac: 2,"
             " plmn_list: ['00101'], cipher_algo_pref: [], integ_algo_pref: [], operation_mode:"
             " 'standalone', dl_earfcn: 3500}],",
             10, "enb.cfg:2: expecting 'inactivity_timer' field (NB Cell #2)\n"},
            {"speed",
             "rf_ports: [{channel_dl: {type: 'awgn', noise_level: [0],\nhigh_speed_train: {d_s: "
             "300, d_min: 2, f_d: 750, v: -1}}}],",
             10, "enb.cfg:3: invalid speed\n"},
            {"noise count", "rf_ports: [{channel_dl: {type: 'awgn',\nnoise_level: [0, 1]}}],", 10,
             ""},
    };
    for (const Case &c : cases) {
        char d[] = "/tmp/norvex_initref_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        const std::string dir = d;
        std::ofstream(dir + "/enb.cfg") << "{log_options: 'all.level=warn', log_filename: '" << dir
                                        << "/enb.log', rf_driver: {name: 'dummy'},\n"
                                        << c.members << "\n"
                                        << norvex_test::enb_min_keys << "}\n";
        const std::string cmd = norvex_test::program_path() + " -d " + dir + "/enb.cfg > " + dir +
                                "/out.txt 2> " + dir + "/err.txt";
        const int status = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
        const std::string err = norvex_test::read_file(dir + "/err.txt");
        if (*c.err)
            EXPECT_EQ(err.substr(err.size() - std::min(err.size(), strlen(c.err))), c.err)
                    << c.name << err;
        else
            EXPECT_NE(err.find("enb.cfg:3: "), std::string::npos) << c.name << err;
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
}

TEST(EnbInitProgram, LogHeaderLines)
{
    char d[] = "/tmp/norvex_inithdr_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    std::ofstream(dir + "/enb.cfg")
            << "{log_options: 'all.level=warn', log_filename: '" << dir
            << "/enb.log', rf_driver: {name: 'dummy'}, com_addr: "
               "'127.0.0.1:0',\n enb_name: 'site', data_hook: '" TVK_HOOK_TEST_PLUGIN "',\n"
            << norvex_test::enb_min_keys << "}\n";
    const std::string cmd = norvex_test::program_path() + " -n -M quit " + dir + "/enb.cfg > " +
                            dir + "/out.txt 2>&1 < /dev/null";
    const int status = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << norvex_test::read_file(dir + "/out.txt");
    const std::string log = norvex_test::read_file(dir + "/enb.log");
    EXPECT_NE(log.find("# Log file format:\n# time layer dir ue_id {cell_id rnti sfn channel:} "
                       "message\n"),
              std::string::npos)
            << log;
    // enb_id 0x1A2D0 of PLMN 00101.
    EXPECT_NE(log.find("# global_enb_id=00101.107216\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("# global_ran_node_id"), std::string::npos) << log;
    EXPECT_NE(log.find("# TVK hook enabled\n"), std::string::npos) << log;
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(EnbInitProgram, NoiseCommandsWithASimulator)
{
    // A fading simulator on the port: its thread runs, takes the commands
    // and is joined at the end.
    char d[] = "/tmp/norvex_initsim_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    std::ofstream(dir + "/enb.cfg")
            << "{log_options: 'all.level=warn', log_filename: '" << dir
            << "/enb.log', rf_driver: {name: 'dummy'}, com_addr: '127.0.0.1:0',\n"
            << " rf_ports: [{channel_dl: {type: 'epa', freq_doppler: 5, noise_level: [-30],"
               " freq_shift: 100}}],\n"
            << norvex_test::enb_min_keys << "}\n";
    const std::string cmd = norvex_test::program_path() +
                            " -n -M 'snr 20; noise_level -10 0; noise_level -10 1; quit' " + dir +
                            "/enb.cfg > " + dir + "/out.txt 2>&1 < /dev/null";
    const int status = system(cmd.c_str());
    const std::string out = norvex_test::read_file(dir + "/out.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Only the channel outside the port's range is refused.
    EXPECT_EQ(out.find("channel simulator not enabled"), std::string::npos) << out;
    EXPECT_NE(out.find("invalid channel number\n"), std::string::npos) << out;
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

} // namespace

// The NR secondary-cell-group candidates of the LTE cells are NR cells of
// the base station; an unknown one ends the start with its identifier.
TEST(EnbInitNrScg, CandidatesResolvedByCellId)
{
    struct Case {
        std::vector<int> ids;
        int status;
        const char *err;
    };
    const Case cases[] = {
            {{}, 0, ""},
            {{1, 0x12}, 0, ""},
            {{1, 0x15}, 1, "Could not find NR cell ID 0x15\n"},
            {{0x20}, 1, "Could not find NR cell ID 0x20\n"},
    };
    for (const Case &c : cases) {
        const enb_test::Exit e = enb_test::run_child([&c] {
            EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
            init_list_head(&enb->nr_cell_list);
            NrCell *nr[2];
            const int nr_ids[2] = {1, 0x12};
            for (int k = 0; k < 2; k++) {
                nr[k] = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
                nr[k]->cell_common.cell_id = (uint16_t)nr_ids[k];
                list_add_tail(&nr[k]->cell_common.kind_link, &enb->nr_cell_list);
            }
            LteCell *cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
            std::vector<int32_t> ids(c.ids.begin(), c.ids.end());
            cell->nr_scg_cell_id = ids.data();
            cell->nr_scg_count = (int32_t)ids.size();
            LteCell *cells[1] = {cell};
            enb->lte_cells = cells;
            enb->lte_cell_count = 1;
            enb_resolve_nr_scg_cells(enb);
            for (NrCell *n : nr)
                tvk_free(n);
            tvk_free(cell);
            tvk_free(enb);
        });
        EXPECT_EQ(e.status, c.status) << c.err;
        EXPECT_EQ(e.err, c.err);
    }
}
