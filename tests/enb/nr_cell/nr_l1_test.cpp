// NR layer-1 tables and helpers: transport block size, bandwidth and raster
// helpers, DCI widths, UL precoding lists, PDCCH hashing, the CSI codebook
// check, RBG and VRB-to-PRB mapping, PUCCH sizing, TDD patterns and PRACH
// occasions.
#include "enb/nr_cell/nr_l1.h"

#include "test_util.h"

#include "common/band.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_prach.h"
#include "libltephy/nr_seq.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace norvex_test;

namespace
{

constexpr const char *PYTHON = "/usr/bin/python3";

bool
have_python()
{
    return access(PYTHON, X_OK) == 0;
}

std::vector<std::vector<std::string>>
read_rows(const std::string &path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        std::vector<std::string> r;
        std::string w;
        while (is >> w)
            r.push_back(w);
        rows.push_back(r);
    }
    return rows;
}

int
tbs_bits(int n_re, int r, int qm, int v, int *bg2 = nullptr, int *total = nullptr)
{
    int b;
    return 8 * nr_get_tb_len2(bg2 ? bg2 : &b, total, (int64_t)n_re * r * qm * v, 11, r);
}

// N_info given directly (scale shift 0).
int
tbs_of_ninfo(int64_t n_info, int r, int *bg2 = nullptr, int *total = nullptr)
{
    int b;
    return 8 * nr_get_tb_len2(bg2 ? bg2 : &b, total, n_info, 0, r);
}

} // namespace

/* ---- Transport block size ---- */

TEST(NrL1Tbs, TableAndFormulaBoundaries)
{
    EXPECT_EQ(tbs_of_ninfo(3824, 1000), 3824);
    EXPECT_GE(tbs_of_ninfo(3825, 1000), 3840);
    EXPECT_EQ(tbs_of_ninfo(3825, 1000), 3840);
    EXPECT_EQ(tbs_of_ninfo(0, 1000), 24);
    // Fractional N_info just above 3824 takes the formula branch too.
    int b;
    EXPECT_EQ(8 * nr_get_tb_len2(&b, nullptr, (3824 << 4) + 1, 4, 1000), 3840);

    // R = 512 is a quarter: 3816-bit segments; 513 is not.
    int bg2, total;
    EXPECT_EQ(tbs_of_ninfo(10000, 512, &bg2, &total), 9984);
    EXPECT_EQ(bg2, 1);
    EXPECT_EQ(total, 9984 / 8 + 3 + 3 * 3);
    EXPECT_EQ(tbs_of_ninfo(10000, 513, &bg2, &total), 9992);
    EXPECT_EQ(bg2, 0);
    EXPECT_EQ(total, 9992 / 8 + 3 + 3 * 2);
    // One code block: the transport-block CRC only.
    EXPECT_EQ(tbs_of_ninfo(3000, 1000, &bg2, &total), 2976);
    EXPECT_EQ(total, 2976 / 8 + 2);

    // Base graph: TBS up to 292 always BG2; 3824 BG2 up to R = 1372.
    EXPECT_EQ(tbs_of_ninfo(288, 2000, &bg2), 288);
    EXPECT_EQ(bg2, 1);
    EXPECT_EQ(tbs_of_ninfo(296, 2000, &bg2), 304);
    EXPECT_EQ(bg2, 0);
    EXPECT_EQ(tbs_of_ninfo(3824, 1372, &bg2), 3824);
    EXPECT_EQ(bg2, 1);
    EXPECT_EQ(tbs_of_ninfo(3824, 1373, &bg2), 3824);
    EXPECT_EQ(bg2, 0);
    EXPECT_EQ(tbs_of_ninfo(3840 + 100, 400, &bg2), 3912);
    EXPECT_EQ(bg2, 1);
}

TEST(NrL1Tbs, LimitedBufferRoundsThePrbCount)
{
    // 4 layers of 256QAM over 273 PRBs: the well-known TBS_LBRM.
    EXPECT_EQ(nr_get_tb_len_lbrm(8, 4, 273), 1277992);
    struct {
        int n_prb, rounded;
    } cases[] = {{1, 32},    {32, 32},   {33, 66},   {66, 66},   {67, 107},
                 {107, 107}, {108, 135}, {135, 135}, {136, 162}, {162, 162},
                 {163, 217}, {217, 217}, {218, 273}, {275, 273}};
    for (auto &c : cases) {
        // 156 REs per PRB at R = 948/1024.
        const int expect = tbs_bits(156 * c.rounded, 1896, 6, 2);
        EXPECT_EQ(nr_get_tb_len_lbrm(6, 2, c.n_prb), expect) << c.n_prb;
    }
}

TEST(NrL1Tbs, MatchesTs38214Procedure)
{
    NORVEX_REQUIRE_DATA(table, "3gpp/nr/nr_tbs_table.txt");
    NORVEX_REQUIRE_DATA(script, "nr_tbs_ref.py");
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 not available");
    std::mt19937 rng(38214);
    std::vector<std::array<int, 4>> cases;
    // Every MCS of every table, over a sweep of RE counts and layers.
    const int n_re_list[] = {1,    12,   72,   100,  132,   156,   300,   624,
                             1000, 1560, 3744, 7800, 15912, 20000, 42588, 42588 * 4 / 3};
    for (int t = 0; t < NR_MCS_TABLE_COUNT; t++)
        for (int m = 0; m <= nr_mcs_tables[t].last; m++)
            for (int n_re : n_re_list)
                cases.push_back({n_re, nr_mcs_tables[t].rate[m], nr_mcs_tables[t].qm[m],
                                 1 + (int)(rng() % 4)});
    std::uniform_int_distribution<int> re(1, 156 * 275), rr(30, 1948), lay(1, 4);
    const int qms[] = {1, 2, 4, 6, 8, 10};
    for (int i = 0; i < 3000; i++)
        cases.push_back({re(rng), rr(rng), qms[rng() % 6], lay(rng)});
    // Around the table/formula boundary and the code rate thresholds.
    for (int n = 3800; n <= 3850; n++)
        for (int r : {512, 513, 1372, 1373})
            cases.push_back({n, r, 1, 1});

    char tmp[] = "/tmp/nr_tbs_XXXXXX";
    const int fd = mkstemp(tmp);
    ASSERT_GE(fd, 0);
    std::string in;
    for (auto &c : cases)
        in += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
              std::to_string(c[3]) + "\n";
    ASSERT_EQ(write(fd, in.data(), in.size()), (ssize_t)in.size());
    close(fd);
    int st;
    const std::string out =
            run_command(std::string(PYTHON) + " " + script + " " + table + " < " + tmp, &st);
    unlink(tmp);
    ASSERT_EQ(st, 0) << out;
    std::istringstream is(out);
    int mismatches = 0;
    for (auto &c : cases) {
        int ref_tbs = -1, ref_bg = -1, ref_total = -1;
        is >> ref_tbs >> ref_bg >> ref_total;
        int bg2, total;
        const int tbs = tbs_bits(c[0], c[1], c[2], c[3], &bg2, &total);
        if (tbs != ref_tbs || (bg2 ? 2 : 1) != ref_bg || total != ref_total) {
            if (++mismatches < 10)
                ADD_FAILURE() << "N_RE " << c[0] << " R " << c[1] << " Qm " << c[2] << " v " << c[3]
                              << ": " << tbs << "/" << (bg2 ? 2 : 1) << "/" << total << " expected "
                              << ref_tbs << "/" << ref_bg << "/" << ref_total;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(NrL1Tables, MatchTheStandardFiles)
{
    NORVEX_REQUIRE_DATA(tbs_path, "3gpp/nr/nr_tbs_table.txt");
    auto tbs = read_rows(tbs_path);
    ASSERT_EQ(tbs.size(), (size_t)NR_TBS_TABLE_LEN);
    for (int i = 0; i < NR_TBS_TABLE_LEN; i++)
        EXPECT_EQ(nr_tbs_table[i], std::stoi(tbs[i][1]));

    struct {
        int table;
        const char *file;
        int last;
        int rate_col;
    } mcs[] = {
            {NR_MCS_TABLE_64QAM, "3gpp/nr/nr_mcs_pdsch_table1_64qam.txt", 28, 3},
            {NR_MCS_TABLE_256QAM, "3gpp/nr/nr_mcs_pdsch_table2_256qam.txt", 27, 3},
            {NR_MCS_TABLE_64QAM_LOW_SE, "3gpp/nr/nr_mcs_pdsch_table3_64qam_lowse.txt", 28, 3},
            {NR_MCS_TABLE_TP_64QAM, "3gpp/nr/nr_mcs_pusch_tp_table1_64qam.txt", 27, 3},
            {NR_MCS_TABLE_TP_64QAM_LOW_SE, "3gpp/nr/nr_mcs_pusch_tp_table2_64qam_lowse.txt", 27, 3},
            {NR_MCS_TABLE_1024QAM, "3gpp/nr/unverified/nr_mcs_pdsch_table4_1024qam.txt", 26, 3},
    };
    for (auto &m : mcs) {
        const std::string p = data_path(m.file);
        if (p.empty()) {
            ADD_FAILURE() << data_missing(m.file);
            continue;
        }
        auto rows = read_rows(p);
        EXPECT_EQ(nr_mcs_tables[m.table].last, m.last);
        for (int i = 0; i <= m.last; i++) {
            EXPECT_EQ(nr_mcs_tables[m.table].qm[i], std::stoi(rows[i][1])) << m.file << " " << i;
            EXPECT_EQ(nr_mcs_tables[m.table].rate[i], std::stoi(rows[i][m.rate_col]))
                    << m.file << " " << i;
        }
    }
    // q = 1 pi/2-BPSK rates of the transform-precoding tables.
    EXPECT_EQ(nr_mcs_tables[NR_MCS_TABLE_TP_64QAM].qm[0], 1);
    EXPECT_EQ(nr_mcs_tables[NR_MCS_TABLE_TP_64QAM].rate[0], 480);
    EXPECT_EQ(nr_mcs_tables[NR_MCS_TABLE_TP_64QAM_LOW_SE].rate[5], 396);

    NORVEX_REQUIRE_DATA(srs_path, "3gpp/nr/nr_srs_bandwidth_config.txt");
    auto srs = read_rows(srs_path);
    ASSERT_EQ(srs.size(), 64u);
    for (int c = 0; c < 64; c++)
        for (int b = 0; b < 4; b++) {
            EXPECT_EQ(nr_srs_bw_config[c][b][0], std::stoi(srs[c][1 + 2 * b]));
            EXPECT_EQ(nr_srs_bw_config[c][b][1], std::stoi(srs[c][2 + 2 * b]));
        }

    static const std::map<std::string, int> fmt = {
            {"0", 0},   {"1", 3},      {"2", 5},      {"3", 6},     {"A1", 7},
            {"A2", 8},  {"A3", 9},     {"B1", 10},    {"B4", 13},   {"C0", 14},
            {"C2", 15}, {"A1/B1", 16}, {"A2/B2", 17}, {"A3/B3", 18}};
    struct {
        int table;
        const char *file;
        int len;
    } pr[] = {{NR_PRACH_TABLE_FR1_PAIRED, "3gpp/nr/nr_prach_config_fr1_paired.txt", 256},
              {NR_PRACH_TABLE_FR1_UNPAIRED, "3gpp/nr/nr_prach_config_fr1_unpaired.txt", 263},
              {NR_PRACH_TABLE_FR2, "3gpp/nr/nr_prach_config_fr2.txt", 256}};
    for (auto &t : pr) {
        const std::string p = data_path(t.file);
        if (p.empty()) {
            ADD_FAILURE() << data_missing(t.file);
            continue;
        }
        auto rows = read_rows(p);
        ASSERT_EQ((int)rows.size(), t.len);
        EXPECT_EQ(nr_get_prach_config_row(t.table, t.len), nullptr);
        EXPECT_EQ(nr_get_prach_config_row(t.table, -1), nullptr);
        for (int i = 0; i < t.len; i++) {
            const NrPrachConfigRow *r = nr_get_prach_config_row(t.table, i);
            ASSERT_NE(r, nullptr);
            auto &f = rows[i];
            EXPECT_EQ(r->format, fmt.at(f[1])) << t.file << " " << i;
            EXPECT_EQ(r->x, std::stoi(f[2]));
            EXPECT_EQ(r->y, f[3] == "1,2" ? 255 : std::stoi(f[3]));
            uint64_t mask = 0;
            std::istringstream ms(f[4]);
            std::string s;
            while (std::getline(ms, s, ','))
                mask |= 1ULL << std::stoi(s);
            EXPECT_EQ(r->mask, mask) << t.file << " " << i;
            EXPECT_EQ(r->start_symb, std::stoi(f[5]));
            EXPECT_EQ(r->n_slots, f[6] == "-" ? 0 : std::stoi(f[6]));
            EXPECT_EQ(r->n_occ, f[7] == "-" ? 0 : std::stoi(f[7]));
            EXPECT_EQ(r->duration, std::stoi(f[8]));
        }
    }
}

TEST(NrL1Prach, UnpairedRowsAbove255AreTheirOwn)
{
    // prach-ConfigurationIndex-v1610 rows: format 0 in subframe 7 or 2.
    struct {
        int idx, x, y, sf;
    } rows[] = {{256, 16, 1, 7}, {257, 8, 1, 7}, {258, 4, 1, 7}, {259, 2, 0, 7},
                {260, 2, 1, 7},  {261, 2, 0, 2}, {262, 2, 1, 2}};
    for (auto &e : rows) {
        const NrPrachConfigRow *r = nr_get_prach_config_row(NR_PRACH_TABLE_FR1_UNPAIRED, e.idx);
        ASSERT_NE(r, nullptr) << e.idx;
        EXPECT_EQ(r->format, 0);
        EXPECT_EQ(r->x, e.x);
        EXPECT_EQ(r->y, e.y);
        EXPECT_EQ(r->mask, 1ULL << e.sf);
    }
    EXPECT_EQ(nr_get_prach_config_row(NR_PRACH_TABLE_FR1_UNPAIRED, 263), nullptr);
    EXPECT_EQ(nr_get_prach_config_row(NR_PRACH_TABLE_FR1_PAIRED, 256), nullptr);
    EXPECT_EQ(nr_get_prach_config_row(NR_PRACH_TABLE_FR2, 256), nullptr);
}

/* ---- Resource elements, PUCCH ---- */

TEST(NrL1Re, PerPrbCounts)
{
    // PDSCH type A 14 symbols, l0 = 2, one additional position (symbols 2 and 11),
    // type 1 with one CDM group without data: 168 - 2 x 6.
    EXPECT_EQ(nr_get_n_re_per_prb(0, 14, 0, 0, 1, 1, 0, 1, 0, 0, 0), 156);
    // Two CDM groups without data: 168 - 2 x 12.
    EXPECT_EQ(nr_get_n_re_per_prb(0, 14, 0, 0, 1, 1, 0, 2, 0, 0, 0), 144);
    // Type 2, three CDM groups: 168 - 2 x 12.
    EXPECT_EQ(nr_get_n_re_per_prb(0, 14, 0, 0, 1, 1, 1, 3, 0, 0, 0), 144);
    // DMRS symbols carry no data; double-symbol DMRS: 168 - 2 x 12.
    EXPECT_EQ(nr_get_n_re_per_prb(0, 14, 0, 0, 0, 2, 0, 1, 1, 1, 0), 144);

    int all, after;
    // PUSCH type B, start 2, 10 symbols, one additional position: DMRS 2 and 10.
    nr_get_pusch_data_re(2, 10, 1, 0, 1, 1, 0, &all, &after);
    EXPECT_EQ(all, 8 * 12);
    EXPECT_EQ(after, (2 + 10 - 2 - 2) * 12);
    // Type A, l0 = 3: the data after the first DMRS symbol excludes symbols 0..2.
    nr_get_pusch_data_re(0, 14, 0, 1, 0, 1, 0, &all, &after);
    EXPECT_EQ(all, 13 * 12);
    EXPECT_EQ(after, (14 - 3 - 1) * 12);

    EXPECT_EQ(nr_get_pusch_mcs_table(0, 0), 0);
    EXPECT_EQ(nr_get_pusch_mcs_table(2, 0), 2);
    EXPECT_EQ(nr_get_pusch_mcs_table(0, 1), 3);
    EXPECT_EQ(nr_get_pusch_mcs_table(1, 1), 1);
    EXPECT_EQ(nr_get_pusch_mcs_table(2, 1), 4);
}

TEST(NrL1Pucch, Sizing)
{
    EXPECT_EQ(nr_pucch_get_n_re_per_prb(3, 4, 0, 0, 1), 36);
    EXPECT_EQ(nr_pucch_get_n_re_per_prb(3, 4, 0, 1, 1), 24);
    EXPECT_EQ(nr_pucch_get_n_re_per_prb(3, 14, 1, 0, 1), 120);
    EXPECT_EQ(nr_pucch_get_n_re_per_prb(3, 9, 1, 0, 1), 84);
    EXPECT_EQ(nr_pucch_get_n_re_per_prb(4, 14, 0, 0, 2), 72);

    // Format 2, 2 symbols, rate 0.35: 24 bits (+11 CRC) need ceil(3500 / (16 x 35 x 2)) = 4.
    EXPECT_EQ(nr_pucch_get_n_prb(2, 3, 16, 2, 0, 0, 0, 24), 4);
    EXPECT_EQ(nr_pucch_get_n_prb(2, 3, 1, 2, 0, 0, 0, 500), 1);
    EXPECT_EQ(nr_pucch_get_n_prb(2, 3, 3, 2, 0, 0, 0, 500), 3);
    EXPECT_EQ(nr_pucch_uci_fits(2, 3, 4, 2, 0, 0, 0, 1, 24), 1);
    EXPECT_EQ(nr_pucch_uci_fits(2, 3, 3, 2, 0, 0, 0, 1, 24), 0);

    // Format 3: never a PRB count without a DFT size unless it is the maximum.
    std::set<int> seen;
    for (int max_prb : {8, 16}) {
        for (int bits = 1; bits <= 1200; bits++) {
            const int n = nr_pucch_get_n_prb(3, 0, max_prb, 14, 0, 0, 1, bits);
            seen.insert(n);
            if (n != max_prb) {
                EXPECT_GE(nr_get_dft_size_idx(n), 0) << n;
            }
            EXPECT_TRUE(n == max_prb || nr_pucch_uci_fits(3, 0, n, 14, 0, 0, 1, 1, bits)) << bits;
        }
    }
    for (int bad : {7, 11, 13, 14})
        EXPECT_FALSE(seen.count(bad)) << bad;
    EXPECT_TRUE(seen.count(12));
    EXPECT_EQ(nr_pucch_get_n_prb(3, 0, 7, 14, 0, 0, 1, 1000), 7);
}

/* ---- Bandwidth, raster, SSB ---- */

TEST(NrL1Freq, BandwidthTables)
{
    EXPECT_EQ(nr_get_bw_mhz(0, 1, 0), 3);
    EXPECT_EQ(nr_get_bw_mhz(273, 1, 0), 100);
    EXPECT_EQ(nr_get_bw_mhz(274, 1, 0), 0);
    EXPECT_EQ(nr_get_bw_mhz(52, 0, 0), 10);
    EXPECT_EQ(nr_get_bw_mhz(53, 0, 0), 15);
    EXPECT_EQ(nr_get_bw_mhz(271, 0, 0), 0);
    EXPECT_EQ(nr_get_bw_mhz(106, 1, 0), 40);
    EXPECT_EQ(nr_get_bw_mhz(66, 3, 1), 100);
    EXPECT_EQ(nr_get_bw_mhz(264, 2, 1), 200);
    EXPECT_EQ(nr_get_bw_mhz(265, 2, 1), 0);
    EXPECT_EQ(nr_get_bw_mhz(10, 3, 0), 0);
    EXPECT_EQ(nr_get_bw_mhz(10, 1, 1), 0);
    EXPECT_EQ(nr_get_max_n_rb(3, 1, 0), 0);
    EXPECT_EQ(nr_get_max_n_rb(400, 2, 1), 0);
    EXPECT_EQ(nr_get_max_n_rb(400, 3, 1), 264);
    EXPECT_EQ(nr_get_max_n_rb(100, 1, 0), 273);
    EXPECT_EQ(nr_get_max_n_rb(100, 0, 0), 0);
    EXPECT_EQ(nr_get_max_n_rb(20, 0, 0), 106);
    EXPECT_EQ(nr_get_max_n_rb(12, 0, 0), 0);
}

TEST(NrL1Freq, RasterAndGscnStepFollowTheBandRecord)
{
    EXPECT_EQ(nr_get_channel_raster(0, 0), 0);
    EXPECT_EQ(nr_get_gscn_step(0, 1, 1, 106), 1);
    int n_band = 0;
    for (int band = 1; band <= 512; band++) {
        NrBand b;
        if (nr_band_get_info(&b, band) < 0)
            continue;
        n_band++;
        static const int raster_hz[6] = {100000, 15000, 15000, 5000, 60000, 100000};
        EXPECT_EQ(nr_get_channel_raster(band, 0), raster_hz[b.raster]) << band;
        EXPECT_EQ(nr_get_channel_raster(band, 1),
                  b.raster == NR_RASTER_100_ENHANCED ? 10000 : raster_hz[b.raster])
                << band;
        for (int ssb_mu : {0, 1, 3, 4})
            for (int n_rb : {24, 106}) {
                // 24 RBs at 30 kHz need 10 MHz (at most 39), 106 need 40 MHz.
                int expect = ssb_mu == 4 ? 2 : 1;
                if (b.flags & NR_BAND_FLAG_GSCN_STEP_SCS)
                    expect = ssb_mu >= 3 ? 12 << (ssb_mu - 3) : 12 >> (3 - ssb_mu);
                const bool narrow = (b.flags & NR_BAND_FLAG_MIN_BW_40) != 0 && n_rb == 24;
                if ((b.flags & NR_BAND_FLAG_GSCN_STEP_16) && !narrow)
                    expect = 16;
                if (b.flags & NR_BAND_FLAG_GSCN_STEP_7)
                    expect = 7;
                if (b.flags & NR_BAND_FLAG_GSCN_STEP_3)
                    expect = 3;
                EXPECT_EQ(nr_get_gscn_step(band, ssb_mu, 1, n_rb), expect) << band << " " << n_rb;
            }
    }
    EXPECT_GT(n_band, 20);
}

TEST(NrL1Freq, SsbLMax)
{
    EXPECT_EQ(nr_get_ssb_l_max(1879999999, 1, 1, 1), 4);
    EXPECT_EQ(nr_get_ssb_l_max(1880000000, 1, 1, 1), 8);
    EXPECT_EQ(nr_get_ssb_l_max(1880000000, 1, 0, 1), 4);
    EXPECT_EQ(nr_get_ssb_l_max(1880000000, 1, 1, 0), 4);
    EXPECT_EQ(nr_get_ssb_l_max(3000000000LL, 1, 1, 1), 8);
    EXPECT_EQ(nr_get_ssb_l_max(3000000000LL, 0, 0, 0), 4);
    EXPECT_EQ(nr_get_ssb_l_max(3000000001LL, 0, 0, 0), 8);
    EXPECT_EQ(nr_get_ssb_l_max(3500000000LL, 1, 1, 1), 8);
    EXPECT_EQ(nr_get_ssb_l_max(28000000000LL, 3, 1, 0), 64);
}

/* ---- DCI and UL precoding ---- */

namespace
{
// Field values of the groups up to and including @p group (0 non-coherent,
// 1 partial, 2 fully coherent) with at most @p max_rank layers; @p n_groups
// receives the number of groups of the list.
int
precode_values(const NrUlPrecodeEntry *l, int group, int max_rank, int *n_groups)
{
    int g = -1, n = 0;
    for (; l->n_layers; l++) {
        if (g < 0 || (l->code & 1))
            g++;
        if (g <= group && l->n_layers <= max_rank)
            n += l->count;
    }
    *n_groups = g + 1;
    return n;
}

int
ceil_log2(int x)
{
    int w = 0;
    while ((1 << w) < x)
        w++;
    return w;
}
} // namespace

TEST(NrL1Dci, WidthsAndPrecodingLists)
{
    EXPECT_EQ(nr_get_dci_0_1_n_antenna_ports_bits(0, 1, 1), 2);
    EXPECT_EQ(nr_get_dci_0_1_n_antenna_ports_bits(0, 2, 1), 4);
    EXPECT_EQ(nr_get_dci_0_1_n_antenna_ports_bits(0, 1, 0), 3);
    EXPECT_EQ(nr_get_dci_0_1_n_antenna_ports_bits(0, 2, 0), 4);
    EXPECT_EQ(nr_get_dci_0_1_n_antenna_ports_bits(1, 1, 0), 4);
    EXPECT_EQ(nr_get_dci_0_1_n_antenna_ports_bits(1, 2, 0), 5);
    EXPECT_EQ(nr_get_dci_1_1_n_antenna_ports_bits(0, 1), 4);
    EXPECT_EQ(nr_get_dci_1_1_n_antenna_ports_bits(0, 2), 5);
    EXPECT_EQ(nr_get_dci_1_1_n_antenna_ports_bits(1, 1), 5);
    EXPECT_EQ(nr_get_dci_1_1_n_antenna_ports_bits(1, 2), 6);
    EXPECT_EQ(nr_get_dci_0_1_n_precoding_bits(1, 0, 1, 0, 0), 0);

    // The DCI width of every case is the width of its list's subset: the
    // entries of its own and the earlier groups with at most max rank layers.
    int n_checked = 0;
    for (int ports : {2, 4})
        for (int tp : {0, 1})
            for (int rank = 1; rank <= ports; rank++)
                for (int fp = 0; fp <= 3; fp++)
                    for (int subset = 0; subset <= 2; subset++) {
                        const NrUlPrecodeEntry *l =
                                nr_get_ul_precode_info_table(ports, tp, rank, fp);
                        const int bits =
                                nr_get_dci_0_1_n_precoding_bits(ports, tp, rank, subset, fp);
                        int n_groups;
                        const int n = precode_values(l, 2 - subset, tp ? 1 : rank, &n_groups);
                        // Two ports in full-power mode 1 are non-coherent only.
                        if (ports == 2 && fp == 2 && subset < 2 && n_groups == 1 && !tp && rank > 1)
                            continue;
                        EXPECT_EQ(bits, ceil_log2(n)) << ports << " tp " << tp << " rank " << rank
                                                      << " fp " << fp << " subset " << subset;
                        n_checked++;
                    }
    EXPECT_GT(n_checked, 100);
    EXPECT_EQ(nr_get_ul_precode_info_table(2, 1, 2, 0), nr_ul_precode_info_lists[0]);
    EXPECT_EQ(nr_get_ul_precode_info_table(2, 0, 2, 2), nr_ul_precode_info_lists[3]);
    EXPECT_EQ(nr_get_ul_precode_info_table(4, 0, 2, 2), nr_ul_precode_info_lists[7]);
    EXPECT_EQ(nr_get_ul_precode_info_table(4, 0, 3, 2), nr_ul_precode_info_lists[8]);
    EXPECT_EQ(nr_get_ul_precode_info_table(4, 0, 4, 1), nr_ul_precode_info_lists[6]);
}

/* ---- PDCCH, CSI, SRS ---- */

TEST(NrL1Pdcch, HashSequence)
{
    const uint32_t a[3] = {39827, 39829, 39839};
    for (int p = 0; p < 3; p++)
        for (int rnti : {1, 0x4601, 0xffef}) {
            int32_t y[20];
            nr_pdcch_hash_sequence(y, 20, p, rnti);
            uint64_t v = (uint64_t)rnti;
            for (int n = 0; n < 20; n++) {
                v = v * a[p] % 65537;
                EXPECT_EQ((uint64_t)y[n], v);
            }
        }
    int32_t y;
    nr_pdcch_hash_sequence(&y, 1, 0, 1);
    EXPECT_EQ(y, 39827);
}

TEST(NrL1Csi, CodebookCheck)
{
    for (int q = 0; q <= 7; q++)
        EXPECT_EQ(nr_csi_report_has_pmi(q), q == 1 || q == 2 || q == 3 || q == 7) << q;

    char msg[128];
    int ri, pmi;
    NrCsiCodebookConfig cb = {};
    cb.n1 = 2;
    cb.n2 = 1;
    cb.mode = 1;
    cb.ri_restriction = 0x0f;
    EXPECT_EQ(nr_csi_check_codebook(&cb, 1, 1, &ri, &pmi, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Incorrect number of CSI ports");
    EXPECT_EQ(nr_csi_check_codebook(&cb, 1, 8, &ri, &pmi, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Inconsistent number of antenna port in codebook (4) and in CSI-RS (8)");
    cb.ri_restriction = 0xf0;
    EXPECT_EQ(nr_csi_check_codebook(&cb, 1, 4, &ri, &pmi, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "zero or inconsistent ri-restriction");

    // 4 ports, mode 1: rank 1 i1 3 bits + i2 2; rank 2 i1 3 + 1 (i1,3) + i2 1;
    // ranks 3, 4 i1 3 + i2 1.
    cb.ri_restriction = 0xff;
    ASSERT_EQ(nr_csi_check_codebook(&cb, 1, 4, &ri, &pmi, msg, sizeof msg), 0);
    EXPECT_EQ(ri, 2);
    EXPECT_EQ(pmi, 5);
    ASSERT_EQ(nr_csi_check_codebook(&cb, 7, 4, &ri, &pmi, msg, sizeof msg), 0);
    EXPECT_EQ(pmi, 6);
    ASSERT_EQ(nr_csi_check_codebook(&cb, 2, 4, &ri, &pmi, msg, sizeof msg), 0);
    EXPECT_EQ(pmi, 4);
    cb.ri_restriction = 0x01;
    ASSERT_EQ(nr_csi_check_codebook(&cb, 1, 4, &ri, &pmi, msg, sizeof msg), 0);
    EXPECT_EQ(ri, 0);
    EXPECT_EQ(pmi, 5);
    cb.ri_restriction = 0x07;
    ASSERT_EQ(nr_csi_check_codebook(&cb, 1, 4, &ri, &pmi, msg, sizeof msg), 0);
    EXPECT_EQ(ri, 2);
    // Two ports: rank 1 i2 2 bits, rank 2 i2 1 bit.
    cb.n1 = 1;
    cb.ri_restriction = 0x03;
    ASSERT_EQ(nr_csi_check_codebook(&cb, 1, 2, &ri, &pmi, msg, sizeof msg), 0);
    EXPECT_EQ(ri, 1);
    EXPECT_EQ(pmi, 2);
}

TEST(NrL1Srs, FrequencyPosition)
{
    // TS 38.211 6.4.1.4.3 written out for a hopping sweep: every occasion's
    // start is a multiple of m_SRS,B_SRS inside the row's m_SRS,0 span, and
    // over prod(N_b) occasions each sub-band is visited once.
    for (int c_srs : {3, 9, 17, 25, 40, 63})
        for (int b_srs = 0; b_srs <= 3; b_srs++) {
            NrSrsResource r = {};
            r.freq_offset = 5;
            r.c_srs = (uint8_t)c_srs;
            r.b_srs = (uint8_t)b_srs;
            r.b_hop = 0;
            int period = 1;
            for (int b = 1; b <= b_srs; b++)
                period *= nr_srs_bw_config[c_srs][b][1];
            std::set<int> starts;
            int m = 0;
            for (int n = 0; n < period; n++) {
                const int s = nr_srs_get_freq_pos(&m, &r, n);
                EXPECT_EQ(m, nr_srs_bw_config[c_srs][b_srs][0]);
                EXPECT_EQ((s - 5) % m, 0);
                EXPECT_LT(s - 5, nr_srs_bw_config[c_srs][0][0]);
                starts.insert(s);
            }
            EXPECT_EQ((int)starts.size(), period) << c_srs << " " << b_srs;
        }
    // Without hopping (b_hop >= B_SRS) the position follows n_RRC only.
    NrSrsResource r = {};
    r.c_srs = 9;
    r.b_srs = 1;
    r.b_hop = 3;
    r.n_rrc = 5;
    int m;
    // C_SRS 9: m_SRS,1 = 16, N_1 = 2: n_1 = floor(20 / 16) mod 2 = 1.
    EXPECT_EQ(nr_srs_get_freq_pos(&m, &r, 0), 16);
    EXPECT_EQ(nr_srs_get_freq_pos(&m, &r, 7), 16);
    EXPECT_EQ(m, 16);
}

/* ---- RBG and VRB-to-PRB ---- */

TEST(NrL1Alloc, RbgLayout)
{
    NrRbgConfig c;
    int last;
    EXPECT_EQ(nr_rbg_config_init(&c, 3, 50, 0, &last), 14);
    EXPECT_EQ(c.rbg_size, 4);
    EXPECT_EQ(c.rbg_start, 0);
    EXPECT_EQ(c.bwp_end, 53);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(nr_rbg_config_init(&c, 0, 36, 0, nullptr), 18);
    EXPECT_EQ(c.rbg_size, 2);
    EXPECT_EQ(nr_rbg_config_init(&c, 0, 36, 1, nullptr), 9);
    EXPECT_EQ(nr_rbg_config_init(&c, 0, 144, 0, nullptr), 18);
    EXPECT_EQ(nr_rbg_config_init(&c, 0, 145, 0, nullptr), 10);
    EXPECT_EQ(c.rbg_size, 16);
    nr_rbg_config_init(&c, 0, 273, 1, nullptr);
    EXPECT_EQ(c.rbg_size, 16);

    nr_rbg_config_init(&c, 3, 50, 0, nullptr);
    RbAlloc l;
    ASSERT_EQ(nr_rbg_bitmap_to_prb_list(&l, &c, (1u << 13) | (1u << 12) | 1u), 0);
    ASSERT_EQ(l.n_ranges, 2);
    EXPECT_EQ(l.ranges[0].start, 3);
    EXPECT_EQ(l.ranges[0].len, 5);
    EXPECT_EQ(l.ranges[1].start, 52);
    EXPECT_EQ(l.ranges[1].len, 1);
    EXPECT_EQ(l.n_prb, 6);
    tvk_free(l.ranges);
}

namespace
{
// TS 38.211 7.3.1.6 with R = 2, bundle by bundle: the PRB of each VRB.
std::vector<int>
vrb_to_prb_ref(int start, int size, int vrb_start, int count, int L, bool aligned)
{
    const int off = aligned ? 0 : start % L;
    const int nb = (size + off + L - 1) / L;
    auto bundle_first = [&](int j) { return j == 0 ? 0 : j * L - off; }; // within the BWP
    const int C = nb / 2;
    std::vector<int> prb;
    for (int v = vrb_start; v < vrb_start + count; v++) {
        const int j = (v + off) / L;
        const int in = v - bundle_first(j);
        const int f = j == nb - 1 ? j : (j % 2) * C + j / 2;
        prb.push_back(start + bundle_first(f) + in);
    }
    return prb;
}
} // namespace

TEST(NrL1Alloc, VrbToPrbInterleaving)
{
    RbAlloc l;
    // 10 PRBs, L = 2: 5 bundles; bundle 1 (VRBs 2, 3) goes to bundle 2.
    ASSERT_EQ(nr_vrb_to_prb_interleave(&l, 0, 10, 2, 2, 2, 0), 0);
    ASSERT_EQ(l.n_ranges, 1);
    EXPECT_EQ(l.ranges[0].start, 4);
    EXPECT_EQ(l.ranges[0].len, 2);
    EXPECT_EQ(l.n_prb, 2);
    tvk_free(l.ranges);

    std::mt19937 rng(7316);
    for (int it = 0; it < 400; it++) {
        const int L = (it & 1) ? 4 : 2;
        const bool aligned = (it & 2) != 0;
        const int start = (int)(rng() % 40), size = 2 + (int)(rng() % 100);
        const int vs = (int)(rng() % size), cnt = 1 + (int)(rng() % (size - vs));
        std::vector<int> ref = vrb_to_prb_ref(start, size, vs, cnt, L, aligned);
        std::set<int> expect(ref.begin(), ref.end());
        ASSERT_EQ(nr_vrb_to_prb_interleave(&l, start, size, vs, cnt, L, aligned), 0);
        std::set<int> got;
        for (int i = 0; i < l.n_ranges; i++)
            for (int k = 0; k < l.ranges[i].len; k++)
                got.insert(l.ranges[i].start + k);
        EXPECT_EQ(got, expect) << "start " << start << " size " << size << " vrb " << vs << "+"
                               << cnt << " L " << L << " aligned " << aligned;
        EXPECT_EQ(l.n_prb, cnt);
        tvk_free(l.ranges);
    }
}

/* ---- TDD ---- */

TEST(NrL1Tdd, PeriodSlots)
{
    EXPECT_EQ(nr_get_tdd_period_slots(1, 1), -1);
    EXPECT_EQ(nr_get_tdd_period_slots(1, 0), -1);
    EXPECT_EQ(nr_get_tdd_period_slots(1, 3), 5);
    EXPECT_EQ(nr_get_tdd_period_slots(1, 4), 10);
    EXPECT_EQ(nr_get_tdd_period_slots(0, 0), -1);
    EXPECT_EQ(nr_get_tdd_period_slots(0, 1), 1);
    EXPECT_EQ(nr_get_tdd_period_slots(5, 1), 5);
    EXPECT_EQ(nr_get_tdd_period_slots(7, 0), 10);
    EXPECT_EQ(nr_get_tdd_period_slots(9, 2), 16);
    EXPECT_EQ(nr_get_tdd_period_slots(3, 1), -1);
}

TEST(NrL1Tdd, SlotSymbols)
{
    // DDDSU at 30 kHz, S = 10 DL + 2 UL symbols.
    NrTddPattern p = {5, 5, 3, 10, 1, 2};
    std::vector<uint8_t> dl(40), ul(40);
    ASSERT_EQ(nr_build_tdd_slot_symbs(dl.data(), 1, ul.data(), 1, 1, &p, nullptr), 0);
    for (int s = 0; s < 40; s++) {
        const int e = s % 5;
        EXPECT_EQ(dl[s], e < 3 ? 14 : e == 3 ? 10 : 0) << s;
        EXPECT_EQ(ul[s], e == 4 ? 14 : e == 3 ? 2 : 0) << s;
    }
    // Reference numerology 0, DL and UL at 30 kHz: 2 ms = 2 reference slots,
    // one DL slot plus 7 DL symbols (14 at 30 kHz), 3 UL symbols (6).
    NrTddPattern q = {4, 2, 1, 7, 0, 3};
    std::vector<uint8_t> dl2(40), ul2(40);
    ASSERT_EQ(nr_build_tdd_slot_symbs(dl2.data(), 1, ul2.data(), 1, 0, &q, nullptr), 0);
    EXPECT_EQ(dl2[0], 14);
    EXPECT_EQ(dl2[1], 14);
    EXPECT_EQ(dl2[2], 14);
    EXPECT_EQ(dl2[3], 0);
    EXPECT_EQ(ul2[2], 0);
    EXPECT_EQ(ul2[3], 6);
    // Two patterns: 1 ms all DL then 1 ms all UL.
    NrTddPattern a = {2, 1, 1, 0, 0, 0}, b = {2, 1, 0, 0, 1, 0};
    std::vector<uint8_t> dl3(20), ul3(20);
    ASSERT_EQ(nr_build_tdd_slot_symbs(dl3.data(), 0, ul3.data(), 0, 0, &a, &b), 0);
    for (int s = 0; s < 20; s++) {
        EXPECT_EQ(dl3[s], s % 2 == 0 ? 14 : 0);
        EXPECT_EQ(ul3[s], s % 2 == 1 ? 14 : 0);
    }
    // The minimum over 20 ms: 6 DL and 2 UL symbols.
    NrTddPattern m1 = {7, 10, 0, 3, 0, 1};
    std::vector<uint8_t> d(20), u(20);
    EXPECT_EQ(nr_build_tdd_slot_symbs(d.data(), 0, u.data(), 0, 0, &m1, nullptr), 0);
    NrTddPattern m2 = {7, 10, 0, 2, 0, 1};
    EXPECT_EQ(nr_build_tdd_slot_symbs(d.data(), 0, u.data(), 0, 0, &m2, nullptr), -1);
    NrTddPattern m3 = {7, 10, 0, 3, 0, 0};
    EXPECT_EQ(nr_build_tdd_slot_symbs(d.data(), 0, u.data(), 0, 0, &m3, nullptr), -1);
}

/* ---- PRACH occasions ---- */

namespace
{
struct OccList {
    NrRachOccasion *occ = nullptr;
    NrPrachSlotIndex *idx = nullptr;
    int n = 0;
    ~OccList()
    {
        tvk_free(occ);
        tvk_free(idx);
    }
};

int
long_duration(int format)
{
    return format == PRACH_FMT_3 ? 42 : format == PRACH_FMT_NR2 ? 48 : 14;
}

std::vector<uint8_t>
dddsu_ul(int ul_mu)
{
    std::vector<uint8_t> ul(20 << ul_mu);
    const int pat[5] = {0, 0, 0, 2, 14};
    for (size_t s = 0; s < ul.size(); s++)
        ul[s] = (uint8_t)pat[s % 5];
    return ul;
}

std::string
walk(int table, int is_fr2, int prach_mu, int ul_mu, bool tdd)
{
    std::ostringstream os;
    std::vector<uint8_t> ul = dddsu_ul(ul_mu);
    for (int i = 0;; i++) {
        const NrPrachConfigRow *r = nr_get_prach_config_row(table, i);
        if (!r)
            break;
        OccList l;
        const int dur = r->format >= PRACH_FMT_A1 ? r->duration : long_duration(r->format);
        EXPECT_EQ(nr_build_prach_occasions(&l.occ, &l.n, &l.idx, r, is_fr2, prach_mu, dur, ul_mu,
                                           tdd ? ul.data() : nullptr),
                  0);
        os << "I " << i << " " << l.n << "\n";
        for (int k = 0; k < l.n; k++) {
            const NrRachOccasion &o = l.occ[k];
            EXPECT_EQ(o.index, (uint32_t)k);
            os << o.start_symb << " " << (int)o.frame << " " << (int)o.slot << " "
               << (int)o.slot_symb << " " << (int)o.b_format << "\n";
        }
        for (int s = 0; s < (20 << ul_mu); s++) {
            if (l.idx[s].count)
                os << "S " << s << " " << l.idx[s].first << " " << l.idx[s].count << "\n";
            else
                EXPECT_EQ(l.idx[s].first, -1);
        }
    }
    return os.str();
}
} // namespace

TEST(NrL1Prach, OccasionsOfEveryIndexMatchAnIndependentWalk)
{
    NORVEX_REQUIRE_DATA(script, "nr_prach_occ_ref.py");
    if (!have_python())
        NORVEX_SKIP("/usr/bin/python3 not available");
    struct {
        int table;
        const char *file;
        int fr2, prach_mu, ul_mu, tdd;
    } cases[] = {
            {NR_PRACH_TABLE_FR1_PAIRED, "3gpp/nr/nr_prach_config_fr1_paired.txt", 0, 1, 1, 0},
            {NR_PRACH_TABLE_FR1_PAIRED, "3gpp/nr/nr_prach_config_fr1_paired.txt", 0, 0, 0, 0},
            {NR_PRACH_TABLE_FR1_UNPAIRED, "3gpp/nr/nr_prach_config_fr1_unpaired.txt", 0, 1, 1, 1},
            {NR_PRACH_TABLE_FR1_UNPAIRED, "3gpp/nr/nr_prach_config_fr1_unpaired.txt", 0, 0, 1, 1},
            {NR_PRACH_TABLE_FR2, "3gpp/nr/nr_prach_config_fr2.txt", 1, 3, 3, 0},
            {NR_PRACH_TABLE_FR2, "3gpp/nr/nr_prach_config_fr2.txt", 1, 3, 2, 1},
    };
    for (auto &c : cases) {
        const std::string file = data_path(c.file);
        if (file.empty())
            NORVEX_SKIP(data_missing(c.file));
        int st;
        const std::string ref =
                run_command(std::string(PYTHON) + " " + script + " " + file + " " +
                                    std::to_string(c.fr2) + " " + std::to_string(c.prach_mu) + " " +
                                    std::to_string(c.ul_mu) + " " + std::to_string(c.tdd),
                            &st);
        ASSERT_EQ(st, 0);
        const std::string got = walk(c.table, c.fr2, c.prach_mu, c.ul_mu, c.tdd);
        auto a = lines_of(got), b = lines_of(ref);
        ASSERT_EQ(a.size(), b.size()) << c.file;
        int bad = 0;
        for (size_t i = 0; i < a.size() && bad < 5; i++)
            if (a[i] != b[i]) {
                ADD_FAILURE() << c.file << " line " << i << ": " << a[i] << " expected " << b[i];
                bad++;
            }
    }
}

TEST(NrL1Prach, Fr1FddLongFormat)
{
    // FR1 paired index 16: format 0 in every frame, checked against its row.
    const NrPrachConfigRow *r = nr_get_prach_config_row(NR_PRACH_TABLE_FR1_PAIRED, 16);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->format, 0);
    OccList l;
    ASSERT_EQ(nr_build_prach_occasions(&l.occ, &l.n, &l.idx, r, 0, 0, 14, 1, nullptr), 0);
    int n_expect = 0;
    for (int j = 0; j < 10; j++)
        n_expect += (r->mask >> j) & 1;
    ASSERT_EQ(l.n, n_expect);
    int k = 0;
    for (int j = 0; j < 10; j++) {
        if (!((r->mask >> j) & 1))
            continue;
        const NrRachOccasion &o = l.occ[k];
        EXPECT_EQ(o.start_symb, 14 * j + r->start_symb);
        // At 30 kHz the subframe is two slots.
        EXPECT_EQ(o.slot, 2 * j + (r->start_symb * 2) / 14);
        EXPECT_EQ(o.frame, r->y);
        EXPECT_EQ(o.b_format, 0);
        // x = 1: both frames of the per-slot index.
        if (r->x == 1) {
            EXPECT_EQ(l.idx[o.slot].first, k);
            EXPECT_EQ(l.idx[20 + o.slot].first, k);
        }
        k++;
    }
}

TEST(NrL1Prach, TddDropsOccasionsTouchingDownlink)
{
    std::vector<uint8_t> ul = dddsu_ul(1);
    // A short-format row in subframe 9 (slots 18, 19 at 30 kHz): only the U
    // slot (19, 14 UL symbols) keeps occasions; slot 18 is D.
    for (int i = 0; i < nr_prach_config_fr1_unpaired_len; i++) {
        const NrPrachConfigRow *r = nr_get_prach_config_row(NR_PRACH_TABLE_FR1_UNPAIRED, i);
        if (r->format < PRACH_FMT_A1)
            continue;
        OccList l;
        ASSERT_EQ(
                nr_build_prach_occasions(&l.occ, &l.n, &l.idx, r, 0, 1, r->duration, 1, ul.data()),
                0);
        for (int k = 0; k < l.n; k++) {
            const NrRachOccasion &o = l.occ[k];
            const int first = o.slot_symb;
            const int n_ul = ul[((10 << 1) * o.frame + o.slot) % 40];
            EXPECT_GE(first, 14 - n_ul) << i;
            EXPECT_LE(first + r->duration, 14) << i;
            if (r->format >= 16) {
                EXPECT_EQ(o.b_format, (o.slot_symb - r->start_symb) / r->duration == r->n_occ - 1);
            }
        }
    }
    // All-DL pattern but for the last two symbols of slot 3 of each 2.5 ms:
    // nothing fits a 6-symbol occasion.
    std::vector<uint8_t> ul2(40);
    for (int s = 0; s < 40; s++)
        ul2[s] = s % 5 == 3 ? 2 : 0;
    const NrPrachConfigRow *r = nr_get_prach_config_row(NR_PRACH_TABLE_FR1_UNPAIRED, 255);
    ASSERT_EQ(r->format, 18);
    OccList l;
    ASSERT_EQ(nr_build_prach_occasions(&l.occ, &l.n, &l.idx, r, 0, 1, r->duration, 1, ul2.data()),
              0);
    EXPECT_EQ(l.n, 0);
    for (int s = 0; s < 40; s++)
        EXPECT_EQ(l.idx[s].first, -1);
}

TEST(NrL1Prach, Fr2MixedFormatFlagsTheLastOccasion)
{
    int n_rows = 0;
    for (int i = 0; i < nr_prach_config_fr2_len; i++) {
        const NrPrachConfigRow *r = nr_get_prach_config_row(NR_PRACH_TABLE_FR2, i);
        if (r->format < 16)
            continue;
        OccList l;
        ASSERT_EQ(nr_build_prach_occasions(&l.occ, &l.n, &l.idx, r, 1, 3, r->duration, 3, nullptr),
                  0);
        int n_units = 0;
        for (int j = 0; j < 40; j++)
            n_units += (r->mask >> j) & 1;
        const int n_frames = r->y == 255 ? 2 : 1;
        ASSERT_EQ(l.n, n_frames * n_units * r->n_slots * r->n_occ) << i;
        int flagged = 0;
        for (int k = 0; k < l.n; k++)
            flagged += l.occ[k].b_format;
        EXPECT_EQ(flagged, n_frames * n_units * r->n_slots) << i;
        // Per-slot index covers every occasion once.
        int total = 0;
        for (int s = 0; s < 160; s++)
            total += l.idx[s].count;
        EXPECT_EQ(total, r->x == 1 ? 2 * l.n : l.n);
        n_rows++;
    }
    EXPECT_GT(n_rows, 0) << "no mixed-format row in the FR2 table";
}

/* ---- Logging ---- */

namespace
{
struct TestDci {
    int32_t rnti;
    int32_t mcs;
};

void
test_dci_printer(LogCtx *ctx, LogData *block, void *opaque)
{
    TestDci d;
    ASSERT_GE(block->len, (int)sizeof(d));
    memcpy(&d, block->data, sizeof(d));
    lte_log_text(ctx, "\t%s rnti=0x%x mcs=%d\n", static_cast<const char *>(opaque), d.rnti, d.mcs);
}
} // namespace

TEST(NrL1Log, DciIsCopiedAndPrintedWithTheCallersPrinter)
{
    const std::string path = "/tmp/norvex_nr_dci_" + std::to_string(getpid());
    LogCtx *ctx = lte_log_new(0);
    ASSERT_EQ(lte_log_open_file(ctx, path.c_str()), 0);
    lte_log_set_level(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    TestDci d = {0x4601, 27};
    char tag[] = "dci_1_1";
    lte_log_start(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_printf(ctx, "pdcch");
    EXPECT_EQ(nr_log_add_dci(ctx, &d, sizeof d, test_dci_printer, tag), 0);
    EXPECT_EQ(nr_log_add_dci(ctx, nullptr, sizeof d, test_dci_printer, tag), -1);
    d.mcs = 3; // the attached copy keeps the value at the call
    lte_log_stop(ctx);
    // A layer that keeps no data blocks takes none.
    lte_log_set_max_size(ctx, LOG_LAYER_PHY, 0);
    lte_log_start(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    EXPECT_EQ(nr_log_add_dci(ctx, &d, sizeof d, test_dci_printer, tag), -1);
    lte_log_stop(ctx);
    lte_log_free(ctx);
    const std::string text = read_file(path);
    unlink(path.c_str());
    EXPECT_NE(text.find("\tdci_1_1 rnti=0x4601 mcs=27\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("mcs=3"), std::string::npos) << text;
}

namespace
{
/// One block of the log's side file, found through its "Link: name@offset"
/// line: the head words (payload bytes + 8, kind, element count) and the payload.
struct SideBlock {
    std::string name;
    uint32_t size, kind, count;
    std::string payload;
};

std::vector<SideBlock>
side_blocks(const std::string &text, const std::string &bin)
{
    std::vector<SideBlock> out;
    const std::string key = "Link: ";
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) {
        const size_t at = text.find('@', p);
        const size_t eol = text.find('\n', p);
        SideBlock b;
        b.name = text.substr(p + key.size(), at - p - key.size());
        const size_t off = std::stoul(text.substr(at + 1, eol - at - 1));
        if (off + 12 > bin.size())
            break;
        uint32_t w[3];
        for (int i = 0; i < 3; i++) {
            w[i] = 0;
            for (int k = 0; k < 4; k++)
                w[i] |= (uint32_t)(uint8_t)bin[off + 4 * i + k] << (8 * k);
        }
        b.size = w[0];
        b.kind = w[1];
        b.count = w[2];
        b.payload = bin.substr(off + 12, w[0] >= 8 ? w[0] - 8 : 0);
        out.push_back(b);
    }
    return out;
}

template <class T>
T *
filled(int n, uint64_t seed, std::string *bytes)
{
    T *p = static_cast<T *>(tvk_malloc(sizeof(T) * (size_t)n));
    for (int i = 0; i < n; i++)
        p[i] = (T)(seed * 1000003u + (uint64_t)i * 7919u);
    bytes->assign(reinterpret_cast<const char *>(p), sizeof(T) * (size_t)n);
    return p;
}
} // namespace

TEST(NrL1Log, ReceivedRes)
{
    const std::string path = "/tmp/norvex_nr_re_" + std::to_string(getpid());
    LogCtx *ctx = lte_log_new(0);
    ASSERT_EQ(lte_log_open_file(ctx, path.c_str()), 0);
    lte_log_set_level(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);

    // Two antennas, 2 values per RE, decimated estimates: every block.
    // 3 symbols (the middle one a DMRS symbol without data), 2 RBs.
    NrPuschDesc a = {};
    a.n_symb = 3;
    a.n_prb = 2;
    a.log_re_symb[0] = 24;
    a.log_re_symb[1] = 0;
    a.log_re_symb[2] = 12;
    a.log_re_n_val = 2;
    a.log_chan_interp = 2;
    a.log_chan_n_symb = 2;
    a.log_chan_symb[0] = 2;
    a.log_chan_symb[1] = 9;
    std::string re_a, bmp_a, chan_a;
    a.log_re = filled<uint32_t>(36 * 2, 1, &re_a);
    a.log_re_bitmap = filled<uint16_t>(3 * 2, 2, &bmp_a);
    const int chan_a_n = 2 * 2 * 2 * 12 / 2 * 2; // ant x val x RBs x 12/interp x symbols
    a.log_chan = filled<uint64_t>(chan_a_n, 3, &chan_a);
    lte_log_start(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_printf(ctx, "pusch_a");
    nr_log_add_re_data(ctx, &a, 2);
    lte_log_stop(ctx);
    EXPECT_EQ(a.log_re, nullptr);
    EXPECT_EQ(a.log_re_bitmap, nullptr);
    EXPECT_EQ(a.log_chan, nullptr);

    // One antenna, one value per RE, full-rate estimates, no bitmap.
    NrPuschDesc b = {};
    b.n_symb = 1;
    b.n_prb = 1;
    b.log_re_symb[0] = 12;
    b.log_re_n_val = 1;
    b.log_chan_interp = 1;
    b.log_chan_n_symb = 1;
    b.log_chan_symb[0] = 3;
    std::string re_b, chan_b;
    b.log_re = filled<uint32_t>(12, 4, &re_b);
    b.log_chan = filled<uint64_t>(12, 5, &chan_b);
    lte_log_start(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_printf(ctx, "pusch_b");
    nr_log_add_re_data(ctx, &b, 1);
    lte_log_stop(ctx);
    EXPECT_EQ(b.log_re, nullptr);
    EXPECT_EQ(b.log_chan, nullptr);

    // No RE samples: nothing is logged and the other buffers stay with the result.
    NrPuschDesc c = {};
    c.n_symb = 1;
    c.n_prb = 1;
    c.log_re_symb[0] = 12;
    c.log_re_n_val = 1;
    c.log_chan_n_symb = 1;
    std::string unused;
    c.log_re_bitmap = filled<uint16_t>(1, 6, &unused);
    c.log_chan = filled<uint64_t>(12, 7, &unused);
    lte_log_start(ctx, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_printf(ctx, "pusch_c");
    nr_log_add_re_data(ctx, &c, 2);
    lte_log_stop(ctx);
    EXPECT_NE(c.log_re_bitmap, nullptr);
    EXPECT_NE(c.log_chan, nullptr);
    tvk_free(c.log_re_bitmap);
    tvk_free(c.log_chan);

    lte_log_free(ctx);
    const std::string text = read_file(path);
    const std::string bin = read_file(path + ".bin");
    unlink(path.c_str());
    unlink((path + ".bin").c_str());

    EXPECT_NE(text.find("pusch_a re_symb=24,0,12 n_ant=2 chan_interp=2 chan_symb=2,9"),
              std::string::npos)
            << text;
    EXPECT_NE(text.find("pusch_b re_symb=12 chan_symb=3"), std::string::npos) << text;
    const size_t c_at = text.find("pusch_c");
    ASSERT_NE(c_at, std::string::npos) << text;
    const std::string c_text = text.substr(c_at);
    EXPECT_EQ(c_text.find("re_symb"), std::string::npos) << c_text;
    EXPECT_EQ(c_text.find("Link:"), std::string::npos) << c_text;

    struct Want {
        const char *name;
        uint32_t kind, count, elem;
        const std::string *payload;
    };
    const Want want[] = {
            {"re", 1, 72, 4, &re_a}, {"re_bitmap", 2, 6, 2, &bmp_a}, {"chan", 0, 96, 8, &chan_a},
            {"re", 1, 12, 4, &re_b}, {"chan", 0, 12, 8, &chan_b},
    };
    const std::vector<SideBlock> got = side_blocks(text, bin);
    ASSERT_EQ(got.size(), std::size(want)) << text;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].count, want[i].count);
        EXPECT_EQ(got[i].size, want[i].count * want[i].elem + 8);
        EXPECT_TRUE(got[i].payload == *want[i].payload);
    }
}
