// RF port radio parameters, in-process: placement of the cells, sample-rate
// multiples, sub-bands and converters, with the dummy radio driver.
#include "enb/engine/rf_port_params.h"

#include "test_util.h"

#include "common/json_parse.h"
#include "enb/enb_loop.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{

const std::string cell_keys = "n_antenna_dl: 1, n_rb_dl: 50, cyclic_prefix: 'normal', "
                              "cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {},"
                              " n_id_cell: 1, root_sequence_index: 1, tac: 1, plmn_list: ['00101']";

class RfPortParams : public testing::Test
{
  protected:
    void TearDown() override
    {
        if (trx)
            trx_driver_end(trx);
        trx_params_free(&rf.params);
        enb_rf_ports_work_free(&rf);
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
    // Reads a configuration of @p members and places its cells.
    void place(const std::string &members)
    {
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx,
                          ("{gtp_addr: '10.0.0.1', mme_addr: '10.0.0.2', enb_id: 1, tx_gain: 1, "
                           "rx_gain: 2, cell_default: {" +
                           cell_keys + "}, " + members + "}")
                                  .c_str(),
                          "t.cfg", 1, 1);
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        // The defaults go into every cell, as the driver merges them.
        JSONValue *d = json_object_get(root, "cell_default");
        JSONValue *cells = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), d);
        cfg = enb_parse_config(root);
        enb_rf_ports_place(&rf, cfg);
        enb_rf_ports_params_init(&rf, cfg);
        enb_rf_ports_read_gains(&rf, cfg);
    }
    // Loads the dummy driver and runs the radio setup (its summary lines are
    // captured and returned).
    std::string setup()
    {
        TrxLoadRequest req = {};
        const std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        req.prog_path = prog.c_str();
        req.name = "dummy";
        req.rf_driver = json_object_get(root, "rf_driver");
        trx = trx_driver_load(&req);
        EXPECT_NE(trx, nullptr);
        if (!trx)
            return "";
        fflush(stdout);
        char path[] = "/tmp/norvex_rfout_XXXXXX";
        const int fd = mkstemp(path);
        const int saved = dup(1);
        dup2(fd, 1);
        enb_rf_ports_radio_setup(&rf, cfg, trx, 1);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(fd);
        std::string out = norvex_test::read_file(path);
        unlink(path);
        return out;
    }
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
};

TEST_F(RfPortParams, OneTwentyMegahertzCell)
{
    // Band 1, EARFCN 300: 2110 + 0.1 x 300 = 2140 MHz DL, 1950 MHz UL.
    place("cell_list: [{cell_id: 1, dl_earfcn: 300, n_rb_dl: 100}]");
    const RfPortWork &w = rf.ports[0];
    EXPECT_EQ(w.dl_freq, INT64_C(2140000000));
    EXPECT_EQ(w.ul_freq, INT64_C(1950000000));
    EXPECT_EQ(w.dl_bw, 18000000);
    EXPECT_EQ(w.ul_bw, 18000000);
    EXPECT_EQ(w.band, 1);
    EXPECT_EQ(cfg->rf_ports[0].dl_freq, INT64_C(2140000000));
    EXPECT_EQ(cfg->cells[0].h.dl_freq_offset, 0);
}

TEST_F(RfPortParams, TwoCellsShareTheirPort)
{
    // Band 3: 1810 and 1830 MHz DL (EARFCN 1250 and 1450), 1715 and 1735 UL.
    place("cell_list: [{cell_id: 1, dl_earfcn: 1250}, {cell_id: 2, dl_earfcn: 1450}]");
    const RfPortWork &w = rf.ports[0];
    EXPECT_EQ(w.cell_count, 2);
    EXPECT_EQ(w.dl_freq, INT64_C(1820000000));
    EXPECT_EQ(w.ul_freq, INT64_C(1725000000));
    // 10 MHz away from the centre plus half of 50 x 180 kHz: 14.5 MHz.
    EXPECT_EQ(w.dl_bw, 29000000);
    EXPECT_EQ(w.ul_bw, 29000000);
    EXPECT_EQ(w.max_bw, 29000000);
    EXPECT_EQ(cfg->cells[0].h.dl_freq_offset, -10000000);
    EXPECT_EQ(cfg->cells[1].h.ul_freq_offset, 10000000);
}

TEST_F(RfPortParams, ConfiguredCentreAndBandwidth)
{
    place("cell_list: [{cell_id: 1, dl_earfcn: 1250}, {cell_id: 2, dl_earfcn: 1450}],"
          " dl_freq: 1815.55, ul_bandwidth: 40");
    const RfPortWork &w = rf.ports[0];
    EXPECT_EQ(w.dl_freq, INT64_C(1815550000));
    EXPECT_EQ(w.ul_freq, INT64_C(1725000000));
    // 1830 + 4.5 - 1815.55 = 18.95 MHz: twice that, both directions.
    EXPECT_EQ(w.dl_bw, 37900000);
    EXPECT_EQ(w.ul_bw, 40000000);
    EXPECT_EQ(w.max_bw, 40000000);
}

TEST_F(RfPortParams, StandaloneNbIotCarriers)
{
    // An LTE cell on port 0; a standalone NB-IoT anchor (band 8, EARFCN 3500:
    // 925 + 5 = 930 MHz) with one non-anchor carrier 200 kHz above on port 1.
    place("cell_list: [{cell_id: 1, dl_earfcn: 3350}], nb_cell_list: [{cell_id: 2, rf_port: 1, "
          "n_antenna_dl: 1,"
          " n_antenna_ul: 1, tac: 2, plmn_list: ['00101'], cipher_algo_pref: [],"
          " integ_algo_pref: [], operation_mode: 'standalone', dl_earfcn: 3500,"
          " non_anchor_list: [{cell_id: 3, operation_mode: 'standalone', dl_earfcn: 3502}]}]");
    const RfPortWork &w = rf.ports[1];
    EXPECT_EQ(w.cell_count, 1);
    EXPECT_EQ(w.band, 8);
    EXPECT_EQ(w.dl_freq, INT64_C(930100000));
    // Two 180 kHz carriers 200 kHz apart: 380 kHz.
    EXPECT_EQ(w.dl_bw, 380000);
    EXPECT_EQ(cfg->nb_cells[0].non_anchors[0].h.dl_freq_offset, 100000);
}

TEST(RfPortRates, Multiples)
{
    struct {
        int mult, exp, aligned;
    } align[] = {{24, 3, 24}, {24, 4, 32}, {25, 0, 25}, {7, 0, 8},
                 {1, 2, 4},   {26, 1, 30}, {14, 1, 16}};
    for (auto &k : align)
        EXPECT_EQ(rf_align_rate_mult(k.mult, k.exp), k.aligned) << k.mult << " " << k.exp;
    struct {
        int rate, mult;
    } def[] = {{23040000, 12}, {30720000, 16}, {13440000, 6},
               {1920000, 1},   {26880000, 12}, {2880000, 2}};
    for (auto &k : def)
        EXPECT_EQ(rf_default_rate_mult(k.rate), k.mult) << k.rate;
    EXPECT_EQ(rf_mhz_to_hz(23.04), 23040000);
    EXPECT_EQ(rf_mhz_to_hz(-0.0000005), -1);
}

TEST(RfPortRates, PoolThreadCounts)
{
    // (profile, UL, load, count): row edges of the profile tables.
    struct {
        int profile, ul;
        double load;
        int count;
    } cases[] = {
            {0, 0, 15.36e6, 1},  {0, 0, 23.04e6, 1},  {0, 0, 23.05e6, 2},  {0, 1, 122.88e6, 6},
            {0, 0, 245.76e6, 8}, {1, 0, 30.72e6, 1},  {1, 0, 384e6, 5},    {1, 0, 400e6, 6},
            {1, 1, 92.16e6, 3},  {1, 1, 368.64e6, 6}, {1, 1, 368.65e6, 8}, {2, 0, 491.52e6, 4},
            {2, 0, 500e6, 6},    {2, 1, 245.77e6, 5}, {3, 0, 122.88e6, 1}, {3, 0, 1e9, 4},
            {3, 1, 61.45e6, 2},  {3, 1, 1e9, 4},
    };
    for (auto &k : cases)
        EXPECT_EQ(enb_port_thread_count(k.profile, k.ul, k.load), k.count)
                << k.profile << " " << k.ul << " " << k.load;
}

TEST_F(RfPortParams, ManualSampleRate)
{
    place("cell_list: [{cell_id: 1, dl_earfcn: 3350}], rf_driver: {name: 'dummy'}, sample_rate: "
          "23.04");
    const std::string out = setup();
    EXPECT_EQ(rf.ports[0].sample_rate, 23040000);
    EXPECT_EQ(rf.ports[0].rate_mult, 12);
    EXPECT_EQ(rf.params.sample_rate[0].num, 23040000);
    EXPECT_EQ(cfg->rf_ports[0].samples_per_block, 3328); // 3456 with the low 8 bits cleared
    EXPECT_EQ(out, "RF0: sample_rate=23.040 MHz dl_freq=2680.000 MHz ul_freq=2560.000 MHz "
                   "(band 7) dl_ant=1 ul_ant=1\n");
}

TEST_F(RfPortParams, SubbandChannels)
{
    // Two sub-bands of 2 antennas: 4 TX and 4 RX channels on the port.
    place("cell_list: [{cell_id: 1, dl_earfcn: 3350, n_antenna_dl: 2, n_antenna_ul: 2}], "
          "rf_driver: {name: 'dummy'},"
          " n_subband: 2, sample_rate: 30.72");
    const std::string out = setup();
    ASSERT_EQ(rf.params.tx_channel_count, 4);
    // Guard: 30.72 MHz x 0.1 / 15 kHz = 204.8 -> 204, to a multiple of 8: 208
    // subcarriers; 2048 - 416 = 1632 subcarriers per sub-band, centres
    // -816 and +816 subcarriers from the port's.
    EXPECT_EQ(cfg->rf_ports[0].guard_band, 208);
    const int64_t off = 816 * 15000;
    EXPECT_EQ(rf.params.tx_freq[0], INT64_C(2680000000) - off);
    EXPECT_EQ(rf.params.tx_freq[1], INT64_C(2680000000) - off);
    EXPECT_EQ(rf.params.tx_freq[2], INT64_C(2680000000) + off);
    EXPECT_EQ(rf.params.tx_freq[3], INT64_C(2680000000) + off);
    EXPECT_EQ(rf.params.rx_freq[0], INT64_C(2560000000) - off);
    EXPECT_EQ(rf.params.rx_freq[3], INT64_C(2560000000) + off);
    EXPECT_EQ(rf.params.tx_bandwidth[0], 30720000 - 2 * 208 * 15000);
    EXPECT_EQ(rf.params.tx_port_channels[0], 4);
    EXPECT_EQ(out, "RF0: sample_rate=30.720 MHz dl_freq=2680.000 MHz ul_freq=2560.000 MHz "
                   "(band 7) dl_ant=4 ul_ant=4 subband_freq_offsets=-12.240 12.240 MHz "
                   "dl_bw=24.5 MHz ul_bw=24.5 MHz\n");
}

TEST_F(RfPortParams, ConverterLoFrequency)
{
    // Two ports behind one converter whose RF frequencies agree on its LO;
    // the summary shows the intermediate frequencies.
    place("cell_list: [{cell_id: 1, dl_earfcn: 3350}, {cell_id: 2, dl_earfcn: 3350, rf_port: 1}], "
          "rf_driver: {name: 'dummy'},"
          " udc_ports: [{cmd: '/bin/true', args: ''}],"
          " rf_ports: [{udc_port: 0, rf_dl_freq: 100}, {udc_port: 0, rf_dl_freq: 100}]");
    const std::string out = setup();
    ASSERT_EQ(rf.udc_count, 1);
    EXPECT_EQ(rf.udcs[0].lo_freq, INT64_C(2580000000));
    EXPECT_EQ(rf.ports[0].dl_freq, INT64_C(100000000));
    EXPECT_EQ(rf.ports[1].ul_freq, INT64_C(2560000000) - INT64_C(2580000000));
    EXPECT_NE(out.find("RF1: sample_rate=15.360 MHz dl_freq=100.000 MHz ul_freq=-20.000 MHz"),
              std::string::npos)
            << out;
}

} // namespace
