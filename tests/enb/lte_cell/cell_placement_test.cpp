// Placement of the cells in frequency: LTE band fit near the band edges and
// NB-IoT carriers on the grid of their base LTE cell, against decisions that
// python scripts compute from TS 36.101 (not from our band tables).
#include "child_exit.h"
#include "test_util.h"

#include "common/band.h"
#include "common/json_parse.h"
#include "enb/lte_cell/enb_config.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using enb_test::Exit;
using enb_test::run_child;

const std::string data_dir = NORVEX_SOURCE_DIR "/tests/enb/data";

std::vector<std::string>
python_lines(const std::string &script, const std::string &args = "")
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return {};
    int st = 0;
    std::string out = norvex_test::run_command(
            "/usr/bin/python3 " + data_dir + "/" + script + " " + args, &st);
    EXPECT_EQ(st, 0) << script;
    return norvex_test::lines_of(out);
}

// Parses @p text and reads it as a base-station configuration in a child.
Exit
parse_in_child(const std::string &text)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    JSONValue *root = json_parse(ctx, text.c_str(), "t.cfg", 1, 1);
    EXPECT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
    Exit e = run_child([root] { enb_parse_config(root); });
    json_free(root);
    json_parse_ctx_free(ctx);
    return e;
}

TEST(CellPlacement, LteBandFitMatchesTs36101)
{
    const auto lines = python_lines("lte_band_fit.py", data_dir + "/ts36101_bands.txt");
    if (lines.empty())
        NORVEX_SKIP("/usr/bin/python3 not available");
    const std::string head = "{gtp_addr: '10.0.0.1', mme_addr: '10.0.0.2', enb_id: 1, cell_list: "
                             "[{cell_id: 1, tac: 1, n_antenna_dl: 1, plmn_list: ['00101'],"
                             " n_id_cell: 1, root_sequence_index: 1, cyclic_prefix: 'normal',"
                             " cipher_algo_pref: [], integ_algo_pref: [], pdsch_dedicated: {},"
                             " uldl_config: 1, sp_config: 7, ";
    const std::string no_fit =
            "t.cfg:1: cell bandwidth does not fit in band definition (LTE Cell #1)\n";
    int n = 0;
    for (const std::string &l : lines) {
        std::istringstream in(l);
        std::string dir;
        int dl, ul = -1, n_rb, fit;
        in >> dir >> dl;
        if (dir == "ul")
            in >> ul;
        in >> n_rb >> fit;
        // Our decision, from our band tables.
        const int earfcn = dir == "dl" ? dl : ul;
        int band = 0;
        const int64_t f = lte_earfcn_to_freq(&band, earfcn);
        const int ul_range = dir == "ul" && earfcn != dl;
        EXPECT_EQ(lte_cell_fits_band(band, ul_range, f, n_rb), fit) << l;
        // Every 16th case also through the whole cell parse.
        if (n++ % 16 != 0)
            continue;
        std::ostringstream cell;
        cell << "dl_earfcn: " << dl;
        if (dir == "dl") {
            // Only the downlink: no uplink carrier on an FDD band (a TDD
            // cell's uplink is its downlink).
            cell << ", n_rb_dl: " << n_rb << (dl >= 36000 ? "" : ", ul_earfcn: -1");
        } else {
            cell << ", n_rb_dl: 6, ul_earfcn: " << ul << ", n_rb_ul: " << n_rb;
        }
        cell << "}]}";
        Exit e = parse_in_child(head + cell.str());
        EXPECT_EQ(e.status, fit ? 0 : 10) << l;
        EXPECT_EQ(e.err, fit ? "" : no_fit) << l;
    }
    EXPECT_GT(n, 300);
}

// A 10 MHz cell (EARFCN 3350, 2680 MHz) as the base of NB-IoT carriers.
LteCellConfig
base_cell(int n_rb)
{
    LteCellConfig b = {};
    b.h.dl_earfcn = 3350;
    b.h.dl_freq = INT64_C(2680000000);
    b.h.ul_earfcn = 21350;
    b.h.ul_freq = INT64_C(2560000000);
    b.n_rb_dl = n_rb;
    b.n_rb_ul = n_rb;
    return b;
}

TEST(CellPlacement, NbAnchorPrbsMatchTheRaster)
{
    const auto lines = python_lines("nbiot_anchor_raster.py");
    if (lines.empty())
        NORVEX_SKIP("/usr/bin/python3 not available");
    std::map<int, std::string> list; // N -> " j1 j2 ..." of the valid anchors
    struct Row {
        int n_rb, prb, valid;
        int64_t centre, channels, offset;
    };
    std::vector<Row> rows;
    for (const std::string &l : lines) {
        Row r;
        std::istringstream(l) >> r.n_rb >> r.prb >> r.valid >> r.centre >> r.channels >> r.offset;
        rows.push_back(r);
        if (r.valid) {
            list[r.n_rb] += ' ';
            list[r.n_rb] += std::to_string(r.prb);
        }
    }
    ASSERT_EQ(list.size(), 5u);
    std::set<int> printed;
    for (const Row &r : rows) {
        const LteCellConfig base = base_cell(r.n_rb);
        const int inband = r.prb >= 0 && r.prb < r.n_rb;
        const int mode = inband ? LTE_NB_OP_MODE_SAME_PCI : LTE_NB_OP_MODE_GUARDBAND;
        std::ostringstream w;
        w << r.n_rb << " RB, PRB " << r.prb;
        const std::string what = w.str();
        if (r.valid) {
            int64_t freq = 0;
            int earfcn = 0, m = 99;
            nb_prb_to_earfcn(&base, mode, 0, nullptr, r.prb, 0, &freq, &earfcn, &m);
            EXPECT_EQ(freq, base.h.dl_freq + r.centre) << what;
            EXPECT_EQ(earfcn, 3350 + r.channels) << what;
            // The carrier lies 5 kHz x M + 2.5 kHz from the raster.
            EXPECT_EQ(5000 * m + 2500, r.offset) << what;
        } else {
            int64_t freq;
            int earfcn, m;
            EXPECT_EQ(nb_prb_carrier(&base, 0, r.prb, 0, &freq, &earfcn, &m), -1) << what;
            // The program's hint, once per bandwidth: the PRBs that would do.
            if (!printed.insert(r.n_rb).second)
                continue;
            Exit e = run_child([&] {
                nb_prb_to_earfcn(&base, mode, 0, nullptr, r.prb, 0, &freq, &earfcn, &m);
            });
            EXPECT_EQ(e.status, 1) << what;
            std::ostringstream want;
            want << "Error: DL PRB number " << r.prb << " does not give a valid DL EARFCN\n"
                 << "The available DL PRB numbers for anchor carriers are:" << list[r.n_rb] << "\n";
            EXPECT_EQ(e.err, want.str()) << what;
        }
    }
}

TEST(CellPlacement, NbPrbForms)
{
    const LteCellConfig b50 = base_cell(50);
    int64_t f;
    int e, m;
    // Non-anchor carriers may sit anywhere on the PRB grid but the centre.
    nb_prb_to_earfcn(&b50, LTE_NB_OP_MODE_SAME_PCI, 1, nullptr, 5, 0, &f, &e, &m);
    EXPECT_EQ(f, b50.h.dl_freq - 3517500);
    EXPECT_EQ(e, 3350 - 35);
    EXPECT_EQ(m, -4); // -17.5 kHz = 5 x (-4) + 2.5
    // Uplink: SC-FDMA PRB centres, (P - N/2) x 180 kHz + 90 kHz for even N.
    nb_prb_to_earfcn(&b50, LTE_NB_OP_MODE_SAME_PCI, 0, nullptr, 4, 1, &f, &e, &m);
    EXPECT_EQ(f, b50.h.ul_freq - 21 * 180000 + 90000);
    EXPECT_EQ(e, 21350 - 37);
    EXPECT_EQ(m, 2);
    struct {
        int mode, prb, ul;
        std::string err;
    } bad[] = {
            {LTE_NB_OP_MODE_SAME_PCI, 50, 0,
             "Error: PRB 50 is outside base LTE cell spectrum (BW 50 RB): not suitable for inband "
             "operation\n"},
            {LTE_NB_OP_MODE_DIFF_PCI, -1, 1,
             "Error: PRB -1 is outside base LTE cell spectrum (BW 50 RB): not suitable for inband "
             "operation\n"},
            {LTE_NB_OP_MODE_GUARDBAND, 0, 0,
             "Error: PRB 0 is inside base LTE cell spectrum (BW 50 RB) : not suitable for "
             "guardband operation\n"},
    };
    for (auto &k : bad) {
        Exit x = run_child(
                [&] { nb_prb_to_earfcn(&b50, k.mode, 0, nullptr, k.prb, k.ul, &f, &e, &m); });
        EXPECT_EQ(x.status, 10) << k.prb;
        EXPECT_EQ(x.err, k.err) << k.prb;
    }
}

TEST(CellPlacement, NbEarfcnAndOffsetForm)
{
    const LteCellConfig b50 = base_cell(50);
    struct {
        int mode, non_anchor, earfcn, has_m, m_in, ul;
        int status;
        int64_t freq;
        int m;
        std::string err;
    } cases[] = {
            // PRB 4 of 50: its centre is 2.5 kHz above channel 3313.
            {LTE_NB_OP_MODE_SAME_PCI, 0, 3313, 0, 0, 0, 0, INT64_C(2676302500), 0, ""},
            {LTE_NB_OP_MODE_SAME_PCI, 0, 3313, 1, 0, 0, 0, INT64_C(2676302500), 0, ""},
            {LTE_NB_OP_MODE_SAME_PCI, 0, 3313, 1, -1, 0, 10, 0, 0,
             "Error: carrier_freq_offset -1 on NB-EARFCN 3313 not aligned on PRB of base LTE cell "
             "(EARFCN 3350) for inband/guardband operation\nExpected carrier_freq_offset = 0)\n"},
            {LTE_NB_OP_MODE_SAME_PCI, 0, 3314, 0, 0, 0, 10, 0, 0,
             "Error: NB-EARFCN 3314 or offset is not suitable : offset 82500 Hz is outside the 50 "
             "kHz range around a PRB of the base LTE cell (EARFCN 3350)\n"},
            {LTE_NB_OP_MODE_SAME_PCI, 0, 3300, 0, 0, 0, 10, 0, 0,
             "Error: NB EARFCN 3300 is outside base LTE cell spectrum (PRB -28 for BW 50 RB) : not "
             "suitable for inband operation\n"},
            // PRB 5 is 17.5 kHz below its channel: a non-anchor carrier only.
            {LTE_NB_OP_MODE_SAME_PCI, 1, 3315, 0, 0, 0, 0, INT64_C(2676482500), -4, ""},
            {LTE_NB_OP_MODE_SAME_PCI, 0, 3315, 0, 0, 0, 10, 0, 0,
             "Error: NB-EARFCN 3315 or offset not suitable for anchor carrier :offset -17500 Hz is "
             "outside the 7.5 kHz range around a PRB of the base LTE cell (EARFCN 3350)\n"},
            // Guard band: PRB -1 sits 2.5 kHz above channel 3304.
            {LTE_NB_OP_MODE_GUARDBAND, 0, 3304, 0, 0, 0, 0, INT64_C(2675402500), 0, ""},
            {LTE_NB_OP_MODE_GUARDBAND, 0, 3313, 0, 0, 0, 10, 0, 0,
             "Error: NB EARFCN 3313 is inside base LTE cell spectrum (subcarrier -246 for BW 600 "
             "sc) : not suitable for guardband operation\n"},
            {LTE_NB_OP_MODE_GUARDBAND, 0, 3304, 1, 2, 0, 10, 0, 0,
             "Error: carrier_freq_offset 2 on NB-EARFCN 3304 not aligned on subcarrier of base LTE "
             "cell (EARFCN 3350) for inband/guardband operation\nExpected carrier_freq_offset = 0 "
             "mod 3)\n"},
            // Uplink in-band, PRB 4: (4 - 25) x 180 + 90 kHz = -3690 kHz: 10 kHz above channel.
            {LTE_NB_OP_MODE_SAME_PCI, 0, 21313, 0, 0, 1, 0, INT64_C(2556310000), 2, ""},
    };
    for (auto &k : cases) {
        // The offset value stands for "given"; its content is not read here.
        JSONValue *v = json_new_object();
        const JSONValue *offset_v = k.has_m ? v : nullptr;
        int64_t freq = 0;
        int m = 99;
        Exit x = run_child([&] {
            nb_check_earfcn_offset(&b50, k.mode, k.non_anchor, nullptr, offset_v, k.earfcn, k.m_in,
                                   k.ul, &freq, &m);
        });
        EXPECT_EQ(x.status, k.status) << k.earfcn;
        EXPECT_EQ(x.err, k.err) << k.earfcn;
        if (k.status == 0) {
            nb_check_earfcn_offset(&b50, k.mode, k.non_anchor, nullptr, offset_v, k.earfcn, k.m_in,
                                   k.ul, &freq, &m);
            EXPECT_EQ(freq, k.freq) << k.earfcn;
            EXPECT_EQ(m, k.m) << k.earfcn;
        }
        json_free(v);
    }
}

TEST(CellPlacement, NbGuardbandCentre)
{
    struct {
        int n_rb;
        int64_t delta;
        const char *obj;
        int ul, status;
        std::string err;
    } cases[] = {
            {50, 5000000, "{}", 0, 0, ""},
            {50, -5000000, "{}", 1, 0, ""},
            {50, 5000100, "{}", 0, 10,
             "t.cfg:1: DL NB center frequency 2685000.1 kHz too far from LTE base cell center at "
             "frequency 2680000.0 kHz and of bandwidth 10000 kHz for guardband operation\n"},
            {6, -700100, "{}", 1, 10,
             "t.cfg:1: UL NB center frequency 2559299.9 kHz too far from LTE base cell center at "
             "frequency 2560000.0 kHz and of bandwidth 1400 kHz for guardband operation\n"},
            {6, 700000, "{}", 0, 0, ""},
            {50, 9000000, "{ignore_guardband_check: true}", 0, 0, ""},
    };
    for (auto &k : cases) {
        const LteCellConfig b = base_cell(k.n_rb);
        JSONParseContext *ctx = json_parse_ctx_new(1);
        JSONValue *obj = json_parse(ctx, k.obj, "t.cfg", 1, 1);
        const int64_t f = (k.ul ? b.h.ul_freq : b.h.dl_freq) + k.delta;
        Exit x = run_child([&] { nb_check_guardband_centre(&b, obj, f, k.ul); });
        EXPECT_EQ(x.status, k.status) << k.n_rb << " " << k.delta;
        EXPECT_EQ(x.err, k.err) << k.n_rb << " " << k.delta;
        json_free(obj);
        json_parse_ctx_free(ctx);
    }
}

TEST(CellPlacement, NbBitPatterns)
{
    struct {
        const char *text;
        int n, result;
        std::vector<uint8_t> flags;
    } cases[] = {
            {"10", 5, 5, {1, 0, 1, 0, 1}},
            {"0001", 3, 3, {0, 0, 0}},
            {"1", 4, 4, {1, 1, 1, 1}},
            {"1x", 2, -1, {}},
            {"1 0", 2, -1, {}},
            {"", 2, -1, {}},
    };
    for (auto &k : cases) {
        uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(nb_parse_bit_pattern(out, k.text, k.n), k.result) << k.text;
        for (size_t i = 0; i < k.flags.size(); i++)
            EXPECT_EQ(out[i], k.flags[i]) << k.text << " " << i;
    }
}

} // namespace
