// Runs the real program on the shipped standalone NR configuration and on
// broken variants of it: each variant replaces texts of the file without
// changing its line count, so a positioned error names the line of the
// shipped file.
#include "nr_cell_fixture.h"
#include "test_program.h"
#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace
{

const std::string shipped = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";

struct Result {
    int status = -1;
    std::string out, err, log;
};

using Edits = std::vector<std::pair<std::string, std::string>>;

class NrCellProgram : public testing::Test
{
  protected:
    void SetUp() override
    {
        char d[] = "/tmp/norvex_nrcell_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        text = norvex_test::read_file(shipped);
        ASSERT_FALSE(text.empty()) << shipped;
    }
    void TearDown() override
    {
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    int line_of(const std::string &s) const
    {
        const size_t p = text.find(s);
        EXPECT_NE(p, std::string::npos) << s;
        int n = 1;
        for (size_t i = 0; i < p && i < text.size(); i++)
            n += text[i] == '\n';
        return n;
    }
    Result run(const Edits &edits, const std::string &args)
    {
        std::string t = text;
        for (const auto &e : edits) {
            const size_t p = t.find(e.first);
            EXPECT_NE(p, std::string::npos) << e.first;
            if (p != std::string::npos)
                t.replace(p, e.first.size(), e.second);
        }
        const std::string log = "log_filename: \"/tmp/gnb.log\"";
        t.replace(t.find(log), log.size(), "log_filename: \"" + dir + "/gnb.log\"");
        std::ofstream(dir + "/gnb.cfg") << t;
        const std::string cmd = "cd " + dir + " && rm -f gnb.log && " +
                                norvex_test::program_path() + " " + args +
                                " -D COM_ADDR=127.0.0.1:0 -D GTP_ADDR=127.0.1.1:0 -D "
                                "SCTP_UDP_PORT=0 gnb.cfg >out 2>err </dev/null";
        Result r;
        const int st = system(cmd.c_str());
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = norvex_test::read_file(dir + "/out");
        r.err = norvex_test::read_file(dir + "/err");
        r.log = norvex_test::read_file(dir + "/gnb.log");
        return r;
    }
    std::string dir, text;
};

// First OFDM symbols of the transmitted SS/PBCH blocks of a 30 kHz case C
// carrier above 3 GHz (TS 38.213 4.1: {2, 8} + 14 n, n = 0 .. 3), from
// python.
std::string
case_c_symbols(const std::string &bitmap)
{
    const std::string py = "import sys\n"
                           "b = sys.argv[1]\n"
                           "pos = [s + 14 * n for n in range(4) for s in (2, 8)]\n"
                           "print(','.join(str(pos[i]) for i in range(8) if b[i] == '1'))\n";
    std::ofstream("/tmp/nrcell_ssb.py") << py;
    int st = 0;
    std::string out =
            norvex_test::run_command("/usr/bin/python3 /tmp/nrcell_ssb.py " + bitmap, &st);
    unlink("/tmp/nrcell_ssb.py");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return st == 0 ? out : std::string();
}

TEST_F(NrCellProgram, ShippedConfigurationRunsAndStops)
{
    Result d = run({}, "-d");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find("Dry run mode successful"), std::string::npos) << d.out;
    EXPECT_EQ(d.out.find("WARNING"), std::string::npos) << d.out;

    Result r = run({}, "-n -M quit");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const std::string cell =
            "# Cell 0x01: nr_arfcn=632628 ul_nr_arfcn=632628 pci=500 mode=TDD "
            "rat=nr n_rb_dl=106 n_rb_ul=106 dl_mu=1 ul_mu=1 ssb_mu=1 ssb_arfcn=631968"
            " coreset0_prb=3:48 coreset0_idx=10\n";
    const size_t c = r.log.find(cell);
    EXPECT_NE(c, std::string::npos) << r.log;
    // RE rates of DDDSU at 30 kHz over 106 RBs, PDCCH on 2 symbols: per 20 ms
    // 24 D slots x 12 + 8 S slots x 8 PDSCH symbols, and the 8 U slots x 14
    // (2 UL symbols cannot carry a PUSCH); x 1272 subcarriers x 50 x 0.8.
    const size_t g = r.log.find("# GBR limits: DL=17.910 Mre/s UL=5.699 Mre/s\n");
    EXPECT_NE(g, std::string::npos) << r.log;
    EXPECT_LT(c, g);
    const size_t s = r.log.find("# SSB: id=0 arfcn=631968 mu=1 L=8 period=20 offset=0 k_ssb=12 "
                                "prb=15:21 symb=2\n");
    EXPECT_NE(s, std::string::npos) << r.log;
    EXPECT_LT(g, s);
    EXPECT_NE(r.log.find("# global_ran_node_id=00101.74565\n"), std::string::npos) << r.log;
}

// The shipped cell's automatic CSI-RS and its PUCCH, SRS and scheduling
// capacity in the log header, after the SSB line; a CSI-RS configuration
// that cannot be placed stops the start.
TEST_F(NrCellProgram, CsiAndCapacityLines)
{
    Result r = run({}, "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const size_t a = r.log.find("# Auto csi_rs: nzp_period=20 nzp=1:3 zp_im=1:4 trs=1:5 "
                                "tci_states=2\n");
    EXPECT_NE(a, std::string::npos) << r.log;
    const size_t s = r.log.find("# SSB: id=0");
    const size_t p = r.log.find("# PUCCH capacity: ~670 UEs (RB_PUCCH=14 RB_an=0.858 "
                                "RB_sr/UE=0.010 RB_csi/UE=0.010)\n"
                                "# SRS capacity: ~350 UEs (N_SRS=352 N_SRS/UE=1)\n"
                                "# Scheduling capacity: ~5.6 PDCCH/slot ~1.6 AN/slot\n");
    EXPECT_NE(p, std::string::npos) << r.log;
    EXPECT_LT(a, s);
    EXPECT_LT(s, p);

    // Every slot excluded: no place for the NZP CSI-RS.
    Result d = run({{"nzp_csi_rs_period: 20,", "nzp_csi_rs_period: 20, exclude_slots: [true],"}},
                   "-d");
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_NE(d.err.find("Could not generate automatic NZP CSI-RS resources"), std::string::npos)
            << d.err;
}

TEST_F(NrCellProgram, SsbSymbolsAndLabel)
{
    // Position 7 would fall in the uplink symbols of the special slot.
    const std::string bitmap = "11110110";
    const std::string symb = case_c_symbols(bitmap);
    if (symb.empty())
        NORVEX_SKIP("/usr/bin/python3 is missing");
    Result r = run({{"ssb_pos_bitmap: \"10000000\",",
                     "ssb_pos_bitmap: \"" + bitmap + "\", ssb_offset: 10, label: \"n78a\","}},
                   "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.log.find("coreset0_idx=10 label=n78a\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("# SSB: id=0 arfcn=631968 mu=1 L=8 period=20 offset=10 k_ssb=12 prb=15:21 "
                         "symb=" +
                         symb + "\n"),
              std::string::npos)
            << r.log;
}

// A cell synchronised on a donor starts its second receiver and runs.
TEST_F(NrCellProgram, DlSyncStarts)
{
    Result r =
            run({{"rf_port: 0,", "rf_port: 0, dl_sync: {ssb_period: 20, pci_blacklist: [1, 2]},"}},
                "-n -M quit");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(NrCellProgram, BrokenVariants)
{
    const std::string at_cell = "gnb.cfg:" + std::to_string(line_of("cell_id: 0x01,")) + ": ";
    auto at = [&](const std::string &s) { return "gnb.cfg:" + std::to_string(line_of(s)) + ": "; };
    const std::string ctx = " (NR Cell #1)\n";
    struct Case {
        const char *name;
        Edits edits;
        int status;
        std::string err;
    } cases[] = {
            {"DlAntennas",
             {{"n_antenna_dl: 1,", "n_antenna_dl: 3,"}},
             10,
             at("n_antenna_dl: 1,") + "invalid number of DL antennas" + ctx},
            {"EmptySsbBitmap",
             {{"\"10000000\"", "\"00000000\""}},
             10,
             at("ssb_pos_bitmap:") + "must have at least one SSB" + ctx},
            {"SsbOffset",
             {{"ssb_period: 20,", "ssb_period: 20, ssb_offset: 12,"}},
             10,
             at("ssb_period: 20,") + "must be a multiple of 5 ms" + ctx},
            {"NoPrach",
             {{"prach_config_index: 159,", "prach_index_unused: 159,"}},
             1,
             "at least one complete PRACH configuration must be present\n"},
            {"UlSlotsBound",
             {{"ul_slots: 1,", "ul_slots: 2,"}},
             10,
             at("ul_slots: 1,") + "field 'ul_slots': range is [0:1]\n"},
            {"TddPeriod",
             {{"period: 2.5,", "period: 3,"}},
             1,
             "the TDD period must divide 20 ms\n"},
            {"TddTooFewUl",
             {{"ul_slots: 1,", "ul_slots: 0,"}, {"ul_symbols: 2,", "ul_symbols: 0,"}},
             1,
             "TDD patterns must at least contain 6 DL symbols and 2 UL symbols\n"},
            {"TddPeriodNotSlots",
             {{"period: 2.5,", "period: 0.625,"}},
             10,
             at("period: 2.5,") + "invalid TDD period\n"},
            {"DlSyncNoSsbPeriod",
             {{"rf_port: 0,", "rf_port: 0, dl_sync: {},"}},
             10,
             at("rf_port: 0,") + "expecting 'ssb_period' field\n"},
            {"DlSyncSsbPeriod",
             {{"rf_port: 0,", "rf_port: 0, dl_sync: {ssb_period: 7},"}},
             10,
             at("rf_port: 0,") + "field 'ssb_period': expected values are: 5 10 20 40 80 160\n"},
            // 15 kHz away from the 30 kHz grid of the cell's SSB.
            {"DlSyncOffGrid",
             {{"rf_port: 0,", "rf_port: 0, dl_sync: {ssb_period: 20, ssb_nr_arfcn: 631969},"}},
             1,
             "SSB frequency - center frequency must be a multiple of the SSB SCS (current modulo "
             "= -15000)\n"},
            {"SampleRateNum",
             {{"tx_gain: 90.0,", "tx_gain: 90.0, sample_rate_num: 25,"}},
             1,
             "sample_rate_num must be a multiple of 2^mu\n"},
            // A 40 MHz carrier on a 23.04 MHz stream.
            {"ModulatorRefused",
             {{"tx_gain: 90.0,",
               "tx_gain: 90.0, sample_rate: 23.04, dl_bandwidth: 20, ul_bandwidth: 20,"}},
             1,
             "could not initialize NR modulator\n"},
            {"DmrsTypeAPos",
             {{"dmrs_type_a_pos: 2,", "dmrs_type_a_pos: 4,"}},
             10,
             at("dmrs_type_a_pos: 2,") + "field 'dmrs_type_a_pos': range is [2:3]\n"},
            {"PlmnBudget",
             {{"plmn: \"00101\",", "plmn: [\"00101\", \"00101\", \"00101\", \"00101\", \"00101\","
                                   " \"00101\", \"00101\", \"00101\", \"00101\", \"00101\","
                                   " \"00101\", \"00101\", \"00101\"],"}},
             10,
             at("plmn: \"00101\",")},
            {"DlArfcn",
             {{"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 610000,"}},
             10,
             at("dl_nr_arfcn: 632628,") + "invalid dl_nr_arfcn" + ctx},
            {"CellIdMask",
             {{"gnb_id_bits: 22,", "gnb_id_bits: 32,"}, {"cell_id: 0x01,", "cell_id: 0x10,"}},
             10,
             at_cell + "field 'cell_id': range is [0:15]\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.edits, "-d");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }
}

// HARQ timing: the automatic k1/k2 line of the log header, a given Msg3 k2,
// explicit k1/k2, and refusals with their texts and exit statuses.
TEST_F(NrCellProgram, HarqTiming)
{
    auto at = [&](const std::string &s) { return "gnb.cfg:" + std::to_string(line_of(s)) + ": "; };
    const std::string typea = "mapping_type: \"typeA\",";
    const std::string msg3 = "msg3_delta_power: 0,";

    Result r = run({}, "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t cell = r.log.find("# Cell 0x01:");
    const size_t a = r.log.find("# Auto k1=[4,8,7,6] k2=[4] msg3_k2=6\n");
    EXPECT_NE(a, std::string::npos) << r.log;
    EXPECT_LT(cell, a);

    r = run({{msg3, msg3 + " msg3_k2: 7,"}}, "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.log.find("# Auto k1=[4,8,7,6] k2=[4] msg3_k2=7\n"), std::string::npos) << r.log;

    r = run({{typea, typea + " k1: [9, 8, 7, 6],"}, {msg3, msg3 + " k2: [4], msg3_k2: 6,"}},
            "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.log.find("# Auto k1"), std::string::npos) << r.log;

    struct Case {
        const char *name;
        Edits edits;
        int status;
        std::string err;
    } cases[] = {
            {"K1Length",
             {{typea, typea + " k1: [4, 8, 7, 6, 6],"}},
             10,
             at(typea) + "expecting 4 elements\n"},
            {"K1Range",
             {{typea, typea + " k1: [4, 8, 7, 2],"}, {msg3, msg3 + " k2: 4,"}},
             10,
             at(typea) + "k1 must be 4<=k1<= 15 or -1; found 2\n"},
            {"K1Backwards",
             {{typea, typea + " k1: [14, 8, 7, 6],"}, {msg3, msg3 + " k2: 4,"}},
             10,
             at(typea) + "k1[1] = 8: the PDSCH HARQ-ACK slots must be in increasing order\n"},
            {"K1AllAbsent",
             {{typea, typea + " k1: [-1, -1, -1, -1],"}, {msg3, msg3 + " k2: 4,"}},
             10,
             at(typea) + "k1[0]: At least one k1 value must be different from -1\n"},
            {"K1WithoutK2",
             {{typea, typea + " k1: [4, 8, 7, 6],"}},
             10,
             "k2 is absent while k1 is specified.\nAutomatic k1/k2 setting work together.\nAdd an "
             "explicit k2 configuration or remove explicit k1 configuration\n"},
            {"K2FromUlSlot",
             {{typea, typea + " k1: [9, 8, 7, 6],"}, {msg3, msg3 + " k2: 10,"}},
             10,
             at(msg3) + "DL slot 34 corresponding UL slot 4 cannot contain PDCCH\n"},
            {"Msg3WithExplicitK1K2",
             {{typea, typea + " k1: [9, 8, 7, 6],"}, {msg3, msg3 + " k2: 4,"}},
             10,
             at("p0_nominal_with_grant: -84,") + "msg3_k2 could not be determined automatically\n"},
            {"KMin",
             {{"dmrs_type_a_pos: 2,", "dmrs_type_a_pos: 2, k_min: 17,"}},
             10,
             at("dmrs_type_a_pos: 2,") + "field 'k_min': range is [1:16]"},
    };
    for (const Case &c : cases) {
        Result d = run(c.edits, "-d");
        EXPECT_EQ(d.status, c.status) << c.name << ": " << d.err;
        EXPECT_NE(d.err.find(c.err), std::string::npos) << c.name << ": " << d.err;
    }
}

// The shipped cell with a second cell on a second RF port serving as its
// SUL (FDD, band n3 at 15 kHz): the pair starts and stops; a PDCCH order
// that may point to the SUL is refused while the SUL cell has no PDCCH
// order.
TEST_F(NrCellProgram, SulPair)
{
    const std::string sul_cell =
            "    },\n    {cell_id: 2, rf_port: 1, band: 3, dl_nr_arfcn: 368500,"
            " subcarrier_spacing: 15, ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1,"
            " n_antenna_ul: 1, ssb_period: 10, n_id_cell: 12, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
            "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
            nr_cell_test::nr_test_pdcch +
            ", " NR_TEST_PRACH ", cipher_algo_pref: [],"
            " integ_algo_pref: [], sr_period: 5, serve_as_sul: true, mac_config: " +
            nr_cell_test::nr_test_mac_config + ", drb_config: [" + nr_cell_test::nr_test_drb9 +
            "],\n    },\n  ],\n}";
    const Edits pair = {{"  cell_list: [],", "  cell_list: [], rf_ports: [{}, {}],"},
                        {"cipher_algo_pref: [],", "cipher_algo_pref: [], sul: { cell_id: 2 },"},
                        {"    },\n  ],\n}", sul_cell}};
    Result r = run(pair, "-n -M quit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.log.find("# Cell 0x02:"), std::string::npos) << r.log;

    Edits order = pair;
    order[1].second += " pdcch_order_prach: { preamble_type: \"cb_random\", sul_ind: \"sul\" },";
    r = run(order, "-d");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("SUL cell should be configured for PDCCH order if sul_ind is not set to "
                         "\"normal_ul\"\n"),
              std::string::npos)
            << r.err;
    // A SUL cell that does not serve as one.
    Edits plain = pair;
    plain[2].second.replace(plain[2].second.find(" serve_as_sul: true,"), 20, "");
    r = run(plain, "-d");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Cell 2 not found or not suitable for SUL\n"), std::string::npos) << r.err;
}

} // namespace
