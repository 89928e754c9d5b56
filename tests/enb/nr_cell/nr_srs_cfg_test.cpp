// SRS configuration of NR cells: the default bandwidth of a BWP against
// TS 38.211 Table 6.4.1.4.3-1, the per-slot SRS symbols, explicit resources
// and resource sets, the automatic sets, the SRS allocator, and the
// frequency positions of every configured resource over its hopping cycle
// against an independent script of TS 38.211 6.4.1.4.3.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_srs_cfg.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

// Death statements stop in the middle of reading: what they allocated is
// not a leak of the reader.
void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

} // namespace

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;
using nr_pdcch_test::Case;
using nr_pdcch_test::Edits;
using nr_pdcch_test::NrPdcchProgram;

const char *const py = "/usr/bin/python3";

// TS 38.211 Table 6.4.1.4.3-1 read from the published file: [C][b] = {m, N}.
std::vector<std::vector<std::pair<int, int>>>
read_bw_table(const std::string &path)
{
    std::vector<std::vector<std::pair<int, int>>> t;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int c;
        in >> c;
        std::vector<std::pair<int, int>> row(4);
        for (auto &e : row)
            in >> e.first >> e.second;
        t.push_back(row);
    }
    return t;
}

// A bare cell record: 15 kHz, 106 UL RBs, FDD unless a test sets a TDD
// pattern; an initial BWP over the carrier and a dedicated one.
class SrsReader : public testing::Test
{
  protected:
    void SetUp() override
    {
        ctx = json_parse_ctx_new(1);
        cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
        cell->ul_mu = 0;
        cell->n_rb_ul = 106;
        cell->n_id_cell = 321;
        cell->n_antenna_ul = 2;
        cell->pusch.p0_nominal_with_grant = -84;
        cell->pusch.alpha = 3;
        memset(cell->tdd.ul_symbs, 14, sizeof(cell->tdd.ul_symbs));
        cell->tdd.ul_symbs_max = 14;
        bwps[0].rb_count = 106;
        bwps[1].index = 1;
        bwps[1].bwp_id = 1;
        bwps[1].rb_start = 30;
        bwps[1].rb_count = 24;
        cell->ul_bwp = bwps;
        cell->ul_bwp_count = 2;
    }
    void TearDown() override
    {
        for (NrUlBwp &b : bwps)
            nr_bwp_srs_free(&b);
        for (JSONValue *v : vals)
            json_free(v);
        json_parse_ctx_free(ctx);
        free(cell);
    }
    // TDD: slot i of the 20 ms holds ul[i % n] UL symbols, UL period n.
    void set_tdd(const std::vector<int> &ul)
    {
        cell->is_tdd = 1;
        cell->tdd.ul_period = (int)ul.size();
        cell->tdd.ul_symbs_max = 0;
        for (int i = 0; i < (20 << cell->ul_mu); i++) {
            cell->tdd.ul_symbs[i] = (uint8_t)ul[i % ul.size()];
            if (ul[i % ul.size()] > cell->tdd.ul_symbs_max)
                cell->tdd.ul_symbs_max = (uint8_t)ul[i % ul.size()];
        }
    }
    JSONValue *parse(const std::string &t)
    {
        JSONValue *v = json_parse(ctx, t.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
        vals.push_back(v);
        return v;
    }
    // Reads `{srs: ...}` for BWP @p k afresh.
    const NrBwpSrs &srs(const std::string &t, int k = 0)
    {
        nr_bwp_srs_free(&bwps[k]);
        memset(&bwps[k].srs, 0, sizeof(bwps[k].srs));
        nr_bwp_parse_srs(cell, &bwps[k], parse("{srs: " + t + "}"));
        return bwps[k].srs;
    }
    void expect_exit(const std::string &t, int status, const std::string &text, int k = 0)
    {
        JSONValue *v = parse("{srs: " + t + "}");
        EXPECT_EXIT(
                {
                    // The reader exits on the error with what it read so far
                    // still allocated, as the program does.
                    no_leak_check();
                    nr_bwp_srs_free(&bwps[k]);
                    memset(&bwps[k].srs, 0, sizeof(bwps[k].srs));
                    nr_bwp_parse_srs(cell, &bwps[k], v);
                },
                testing::ExitedWithCode(status), testing::HasSubstr(text))
                << t;
    }
    JSONParseContext *ctx = nullptr;
    std::vector<JSONValue *> vals;
    NrCell *cell = nullptr;
    NrUlBwp bwps[2] = {};
};

// One periodic resource of @p period slots plus @p more keys.
std::string
res(int id, const std::string &more = "")
{
    return "{srs_resource_id: " + std::to_string(id) + more + "}";
}

std::string
explicit_srs(const std::string &resources, const std::string &sets,
             const std::string &more = "srs_symbols: [1],")
{
    return "{" + more + " srs_resource: [" + resources + "], srs_resource_set: [" + sets + "]}";
}

/* ---- Default bandwidth ---- */

// The largest C_SRS whose m_SRS,0 is at most max(4, RBs - RBs / 6), from
// the published table; the resource is centred in the BWP without hopping.
TEST(SrsDefault, BandwidthOfEveryBwpSize)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/nr/nr_srs_bandwidth_config.txt");
    const auto t = read_bw_table(path);
    ASSERT_EQ(t.size(), 64u);
    for (int c = 0; c < 64; c++)
        for (int b = 0; b < 4; b++) {
            EXPECT_EQ(nr_srs_bw_config[c][b][0], t[c][b].first) << c << " " << b;
            EXPECT_EQ(nr_srs_bw_config[c][b][1], t[c][b].second) << c << " " << b;
        }
    for (int n = 1; n <= 275; n++) {
        const int lim = std::max(4, n - n / 6);
        int want = 0;
        for (int c = 0; c < 64; c++)
            if (t[c][0].first <= lim)
                want = c;
        EXPECT_EQ(nr_srs_default_c_srs(n), want) << n;
        NrUlBwp b = {};
        b.rb_start = 7;
        b.rb_count = (uint16_t)n;
        NrSrsResourceCfg r;
        nr_srs_set_default_bandwidth(99, &b, &r);
        EXPECT_EQ(r.c_srs, want);
        if (n >= 4) {
            EXPECT_EQ(r.n_shift, 7 + (n - t[want][0].first) / 2) << n;
        }
        EXPECT_EQ(r.b_srs, 0);
        EXPECT_EQ(r.b_hop, 3);
        EXPECT_EQ(r.res_type, NR_SRS_APERIODIC);
        EXPECT_EQ(r.period, 0);
        EXPECT_EQ(r.n_id, 99);
        EXPECT_EQ(r.n_rrc, 0);
        EXPECT_EQ(r.freq_base, 0);
    }
    // 24 RBs: max(4, 24 - 4) = 20, the last row with m_SRS,0 <= 20 is 5.
    EXPECT_EQ(nr_srs_default_c_srs(24), 5);
}

/* ---- SRS symbols ---- */

TEST_F(SrsReader, SrsSymbolsRepeatOverTwentyMs)
{
    const NrBwpSrs &s =
            srs(explicit_srs(res(0, ", resource_type: 'periodic', period: 4"),
                             "{srs_resource_id_list: [0]}", "srs_symbols: [0, 0, 0, 2],"));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(cell->srs.symbols[i], i % 4 == 3 ? 2 : 0) << i;
    EXPECT_EQ(s.alloc.max_slot_symb, 2);
    EXPECT_EQ(s.carrier_switching, 0);
    expect_exit(explicit_srs(res(0), "{srs_resource_id_list: [0]}", "srs_symbols: [0, 0, 2],"), 10,
                "the array size (3) must divide 20");
    // More than 6 symbols only with release 16 UEs: warned once.
    testing::internal::CaptureStderr();
    srs(explicit_srs(res(0), "{srs_resource_id_list: [0]}",
                     "srs_symbols: [7, 8], srs_carrier_switching: true,"));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string w =
            "warning: more than 6 symbols reserved for SRS only works with release 16 UEs\n";
    EXPECT_EQ(err, w);
    EXPECT_EQ(bwps[0].srs.carrier_switching, 1);
    // TDD: no more SRS symbols than UL symbols in a slot (DDDSU, 4 UL
    // symbols in S).
    set_tdd({0, 0, 0, 4, 14});
    expect_exit(
            explicit_srs(res(0), "{srs_resource_id_list: [0]}", "srs_symbols: [0, 0, 0, 5, 2],"), 1,
            "too many SRS symbols (5 > 4) for UL slot 3");
}

/* ---- Explicit resources and sets ---- */

TEST_F(SrsReader, ExplicitResourcesAndSets)
{
    const NrBwpSrs &s = srs(explicit_srs(
            res(3, ", n_ports: 2, transmission_comb: 4, cyclic_shift: 11, n_symb: 2,"
                   " repetition_factor: 2, c_srs: 13, b_srs: 1, b_hop: 0,"
                   " group_or_sequence_hopping: 'group', n_id: 7, resource_type: 'periodic',"
                   " period: 10") +
                    ", " +
                    res(5, ", n_ports: 2, transmission_comb: 4, n_symb: 2, c_srs: 13, b_srs: 2,"
                           " resource_type: 'periodic', period: 10, freq_domain_shift: 4"),
            "{srs_resource_id_list: [5, 3], usage: 'codebook', p0: -90, alpha: '0.8'},"
            " {srs_resource_set_id: 9, srs_resource_id_list: [3], usage: 'antenna_switching'}",
            "srs_symbols: [2, 4],"));
    ASSERT_EQ(s.n_res, 2);
    const NrSrsResourceCfg &r = s.res[0];
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.ports_idx, 1);
    EXPECT_EQ(r.comb_idx, 1);
    EXPECT_EQ(r.comb_size, 4);
    EXPECT_EQ(r.cyclic_shift, 11);
    EXPECT_EQ(r.n_symb_idx, 1);
    EXPECT_EQ(r.rep_idx, 1);
    EXPECT_EQ(r.c_srs, 13);
    EXPECT_EQ(r.b_srs, 1);
    EXPECT_EQ(r.hopping, 1);
    EXPECT_EQ(r.n_id, 7);
    EXPECT_EQ(r.res_type, NR_SRS_PERIODIC);
    EXPECT_EQ(r.period, 10);
    EXPECT_EQ(r.n_shift, (106 - 48) / 2); // centred
    EXPECT_EQ(s.res[1].n_shift, 4);
    EXPECT_EQ(s.res[1].n_id, 321); // PCI
    ASSERT_EQ(s.n_sets, 2);
    EXPECT_EQ(s.sets[0].id, 0);
    EXPECT_EQ(s.sets[0].n_res, 2);
    EXPECT_EQ(s.sets[0].res_idx[0], 1);
    EXPECT_EQ(s.sets[0].res_idx[1], 0);
    EXPECT_EQ(s.sets[0].res_type, NR_SRS_PERIODIC);
    EXPECT_EQ(s.sets[0].period, 10);
    EXPECT_EQ(s.sets[0].p0, -90);
    EXPECT_EQ(s.sets[0].alpha, 5);
    EXPECT_EQ(s.sets[1].id, 9);
    EXPECT_EQ(s.sets[1].usage, NR_SRS_USAGE_ANTENNA_SWITCHING);
    // The allocator: largest B_SRS 2, two 2-symbol positions in the
    // 4-symbol slots, one in the 2-symbol slots.
    const NrSrsAllocator &a = s.alloc;
    EXPECT_EQ(a.n_res, 2);
    EXPECT_EQ(a.b_srs, 2);
    EXPECT_EQ(a.period, 10);
    EXPECT_EQ(a.table_len, 10);
    EXPECT_EQ(a.n_pos, 15);
    EXPECT_EQ(a.rb_groups, 12 / 4);
    EXPECT_EQ(a.n_freq_pos, 48 / 12);
    EXPECT_EQ(a.n_srs, 15 * 4 * 4);
    // Sets without power settings take the PUSCH values after the PUSCH keys.
    nr_bwp_srs_set_power(cell, &bwps[0]);
    EXPECT_EQ(s.sets[0].p0, -90);
    EXPECT_EQ(s.sets[1].p0, -84);
    EXPECT_EQ(s.sets[1].alpha, 3);
    // Aperiodic sets: trigger and slot offset.
    const NrBwpSrs &t = srs(explicit_srs(res(0), "{srs_resource_id_list: [0], slot_offset: 3}"));
    EXPECT_EQ(t.sets[0].ap_trigger, 1);
    EXPECT_EQ(t.sets[0].slot_offset, 3);
    EXPECT_EQ(t.sets[0].usage, NR_SRS_USAGE_CODEBOOK);
    EXPECT_EQ(t.res[0].n_id, 321);
    EXPECT_EQ(t.res[0].b_srs, 3);
    EXPECT_EQ(t.res[0].b_hop, 0);
    EXPECT_EQ(t.alloc.periodic, 0);
    EXPECT_NE(t.alloc.ap_state, nullptr);
}

TEST_F(SrsReader, ExplicitRefusals)
{
    const std::string set0 = "{srs_resource_id_list: [0]}";
    const std::string per = ", resource_type: 'periodic', period: 5";
    struct {
        std::string srs;
        int status;
        std::string text;
    } const cases[] = {
            {explicit_srs(res(0) + ", " + res(1, ", transmission_comb: 4"), set0), 10,
             "SRS resource parameters should be compatible between all the resources"},

            {explicit_srs(res(0, ", c_srs: 20, freq_domain_shift: 40"), set0), 10,
             "SRS is outside the UL bandwidth"},
            {explicit_srs(res(0, ", c_srs: 30"), set0), 10,
             "SRS bandwidth is larger than BWP bandwidth (128 > 106)"},
            {explicit_srs(res(0), "{srs_resource_id_list: [4]}"), 10,
             "SRS resource id 4 does not exist"},
            {explicit_srs(res(0) + ", " + res(1, per), "{srs_resource_id_list: [0, 1]}"), 10,
             "inconsistent resource_type in SRS resources"},
            {explicit_srs(res(0, per) + ", " + res(1, ", resource_type: 'periodic', period: 10"),
                          "{srs_resource_id_list: [0, 1]}"),
             10, "all SRS resources in a SRS resource set must have the same period"},

            {explicit_srs(res(0, ", cyclic_shift: 8"), set0), 10, "range is [-1:7]"},
            {explicit_srs(res(0, ", repetition_factor: 2"), set0), 10,
             "repetition_factor must not be larger than n_symb"},

            {explicit_srs(res(0, per), set0, ""), 1,
             "must have at least SRS symbol (modify the srs_symbols parameter)"},
            {"{srs_resource_set: [" + set0 + "]}", 10, "expecting 'srs_resource' field"},
    };
    for (const auto &c : cases)
        expect_exit(c.srs, c.status, c.text);

    // Warnings only.
    std::string four;
    for (int i = 0; i < 5; i++)
        four += (i ? ", " : "") + res(i, i == 1 ? ", n_ports: 2" : "");
    testing::internal::CaptureStderr();
    srs(explicit_srs(four, "{srs_resource_id_list: [0, 1, 2]},"
                           " {srs_resource_id_list: [0, 1, 2, 3, 4], usage: 'non_codebook'}"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("warning: for codebook usage, at most 2 SRS resources are "
                                        "allowed per SRS resource set\n"));
    EXPECT_THAT(err, testing::HasSubstr("warning: for codebook usage, all SRS resources in a SRS "
                                        "resource set must have the same number of antenna "
                                        "ports\n"));
    EXPECT_THAT(err, testing::HasSubstr("warning: for non codebook usage, at most 4 SRS "
                                        "resources are allowed per SRS resource set\n"));
    EXPECT_EQ(bwps[0].srs.n_sets, 2);
}

/* ---- Automatic sets ---- */

TEST_F(SrsReader, AutomaticSets)
{
    // Codebook alone: 1 symbol per SRS slot (m_SRS,0 88 >= 64) in the
    // first slot of each 10.
    const NrBwpSrs &s = srs("{resource_auto: {codebook: {resource_type: 'periodic', period: 20}}}");
    EXPECT_EQ(s.auto_mode, 1);
    ASSERT_EQ(s.srs_auto_set_count, 1);
    const NrSrsAutoSet &a = s.auto_sets[0];
    EXPECT_EQ(a.usage, NR_SRS_USAGE_CODEBOOK);
    EXPECT_EQ(a.period, 20);
    EXPECT_EQ(a.res.ports_idx, 2); // 4 ports
    EXPECT_EQ(a.res.c_srs, nr_srs_default_c_srs(106));
    EXPECT_EQ(a.res.b_srs, 3);
    EXPECT_EQ(a.res.comb_size, 4);
    EXPECT_EQ(a.res.cyclic_shift, -1);
    EXPECT_EQ(a.res.n_id, 321);
    EXPECT_EQ(std::string(cell->srs.auto_text), "srs_symbols=[1,0,0,0,0,0,0,0,0,0]");
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(cell->srs.symbols[i], i % 10 == 0 ? 1 : 0);

    // Non-codebook with 3 periodic resources: two slots with two symbols.
    const NrBwpSrs &n = srs("{resource_auto: {non_codebook: {resource_type: 'periodic',"
                            " period: 10, rsc_count: 3, wideband: true}}}");
    EXPECT_EQ(n.ncb_rsc_count, 3);
    EXPECT_EQ(n.auto_sets[0].res.ports_idx, 0);
    EXPECT_EQ(n.auto_sets[0].res.b_srs, 0);
    EXPECT_EQ(std::string(cell->srs.auto_text), "srs_symbols=[2,2,0,0,0,0,0,0,0,0]");
    EXPECT_EQ(n.alloc.n_pos, 4); // 2 slots x 2 one-symbol positions per 10 slots
    EXPECT_EQ(n.alloc.n_srs, 4 * 1 * 4);

    // Antenna switching (xTyR): 3 symbols in two slots; the cell flag.
    const NrBwpSrs &w = srs("{resource_auto: {antenna_switching: {resource_type: 'periodic',"
                            " period: 5}, codebook: {period: 5, n_ports: 2}}}");
    EXPECT_EQ(w.srs_auto_set_count, 2);
    EXPECT_EQ(w.auto_sets[0].usage, NR_SRS_USAGE_CODEBOOK);
    EXPECT_EQ(w.auto_sets[0].res_type, NR_SRS_APERIODIC);
    EXPECT_EQ(w.auto_sets[1].usage, NR_SRS_USAGE_ANTENNA_SWITCHING);
    EXPECT_EQ(w.allow_xtyr, 1);
    EXPECT_EQ(cell->srs.ant_switching, 1);
    EXPECT_EQ(std::string(cell->srs.auto_text), "srs_symbols=[3,3,0,0,0,0,0,0,0,0]");

    // The non-codebook set alone passes: the rule takes any one of the
    // three usages, whatever the refusal text names.
    EXPECT_EQ(srs("{resource_auto: {non_codebook: {period: 10, rsc_count: 1}}}").srs_auto_set_count,
              1);
    // The symbols per SRS slot can be raised to 4.
    srs("{resource_auto: {n_symb: 4, codebook: {period: 10}}}");
    EXPECT_EQ(cell->srs.symbols[0], 4);

    // A dedicated BWP fits in the SRS symbols of BWP #0 (two slots of 3
    // here after the antenna-switching set).
    srs("{resource_auto: {antenna_switching: {resource_type: 'periodic', period: 5}}}");
    const NrBwpSrs &d = srs("{resource_auto: {non_codebook: {resource_type: 'periodic',"
                            " period: 10, rsc_count: 4}}}",
                            1);
    EXPECT_EQ(d.auto_sets[0].res.c_srs, 5); // 24 RBs
    EXPECT_EQ(d.auto_sets[0].res.n_shift, 30 + 2);
    EXPECT_EQ(cell->srs.symbols[0], 3); // BWP #0's symbols kept
}

TEST_F(SrsReader, AutomaticRefusals)
{
    struct {
        std::string srs;
        int status;
        const char *text;
        int bwp;
    } const cases[] = {
            {"{resource_auto: {}}", 1,
             "At least one resource set codebook or antenna_switching should be configured", 0},
            {"{resource_auto: {codebook: {period: 5}, non_codebook: {period: 5}}}", 1,
             "codebook and non_codebook SRS cannot be configured together", 0},
            {"{resource_auto: {non_codebook: {period: 10, rsc_count: 3}}}", 1,
             "Aperiodic SRS for more than 2 non-codebook SRS resources is not supported", 0},
            {"{resource_auto: {codebook: {}}}", 1, "expecting 'period' field", 0},

            {"{srs_symbols: [1], resource_auto: {codebook: {period: 5}}}", 10,
             "Explicit srs_symbols shall not be present when resource_auto is enabled", 0},

            {"{resource_auto: {non_codebook: {period: 10, rsc_count: 2}}}", 1,
             "SRS definition for BWP 1 shall fit in SRS symbols defined for BWP 0", 1},
    };
    for (const auto &c : cases)
        expect_exit(c.srs, c.status, c.text, c.bwp);
    // n_symb below the symbols a set needs is out of range (the reader's
    // own errors end with status 1).
    expect_exit("{resource_auto: {n_symb: 1, non_codebook: {period: 10, rsc_count: 2}}}", 1,
                "range is [2:4]");

    // A BWP narrower than the smallest SRS (4 RBs).
    bwps[1].rb_count = 3;
    expect_exit("{resource_auto: {codebook: {period: 5}}}", 1,
                "SRS bandwidth is larger than BWP bandwidth (4 > 3)", 1);
    bwps[1].rb_count = 24;

    // TDD: DDDSU at 15 kHz (UL period 5 slots), S with 2 UL symbols.
    set_tdd({0, 0, 0, 2, 14});
    expect_exit("{resource_auto: {codebook: {period: 4}}}", 1,
                "In TDD, SRS period must be a multiple of the TDD period");
    // Three symbols fit only the U slot: one slot where two are needed.
    expect_exit("{resource_auto: {antenna_switching: {period: 5}}}", 1,
                "Need at least 2 slots with at least 3 UL symbols to fit SRS");
    srs("{resource_auto: {codebook: {period: 10}}}");
    EXPECT_EQ(std::string(cell->srs.auto_text), "srs_symbols=[0,0,0,1,0]");
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(cell->srs.symbols[i], i % 5 == 3 ? 1 : 0) << i;
}

/* ---- Allocator ---- */

TEST(SrsAllocator, MergesResources)
{
    NrSrsAllocator a = {};
    NrSrsResourceCfg r = {};
    r.c_srs = 9;
    r.b_srs = 1;
    r.comb_size = 2;
    r.res_type = NR_SRS_PERIODIC;
    r.period = 5;
    ASSERT_EQ(nr_srs_allocator_update_res(&a, &r), 0);
    r.period = 8;
    r.b_srs = 3;
    ASSERT_EQ(nr_srs_allocator_update_res(&a, &r), 0);
    EXPECT_EQ(a.period, std::lcm(5, 8)); // 40
    EXPECT_EQ(a.b_srs, 3);
    EXPECT_EQ(a.n_res, 2);
    EXPECT_EQ(a.periodic, 1);
    EXPECT_EQ(a.aperiodic_sp, 0);
    // An aperiodic resource without a period counts as period 1.
    r.res_type = NR_SRS_APERIODIC;
    r.period = 0;
    r.b_srs = 0;
    ASSERT_EQ(nr_srs_allocator_update_res(&a, &r), 0);
    EXPECT_EQ(a.period, 40);
    EXPECT_EQ(a.b_srs, 3);
    EXPECT_EQ(a.aperiodic_sp, 1);
    // Every field but B_SRS must match.
    for (int f = 0; f < 5; f++) {
        NrSrsResourceCfg x = r;
        if (f == 0)
            x.n_symb_idx = 1;
        else if (f == 1)
            x.c_srs = 10;
        else if (f == 2)
            x.b_hop = 1;
        else if (f == 3)
            x.freq_base = 5;
        else
            x.comb_size = 4;
        EXPECT_EQ(nr_srs_allocator_update_res(&a, &x), -1) << f;
    }
    EXPECT_EQ(a.n_res, 3);

    // Positions over 40 slots of which a quarter are cut for the aperiodic
    // resources: slots with 2 SRS symbols give two 1-symbol positions,
    // offsets 1 then 0 from the slot end. N_SRS = positions x m0 / mB x comb.
    uint8_t sym[20] = {};
    sym[3] = 2;
    sym[13] = 1;
    ASSERT_EQ(nr_srs_allocator_init(0, sym, &a), 0);
    EXPECT_EQ(a.table_len, 30);
    EXPECT_EQ(a.max_slot_symb, 2);
    ASSERT_EQ(a.n_pos, 2 + 1 + 2); // slots 3, 13, 23
    EXPECT_EQ(a.pos[0].slot, 3);
    EXPECT_EQ(a.pos[0].symb_offset, 1);
    EXPECT_EQ(a.pos[1].symb_offset, 0);
    EXPECT_EQ(a.pos[2].slot, 13);
    EXPECT_EQ(a.slot_first_pos[3], 0);
    EXPECT_EQ(a.slot_first_pos[13], 2);
    EXPECT_EQ(a.slot_first_pos[23], 3);
    EXPECT_EQ(a.slot_first_pos[0], -1);
    EXPECT_EQ(a.n_freq_pos, nr_srs_bw_config[9][0][0] / nr_srs_bw_config[9][3][0]); // 32 / 4
    EXPECT_EQ(a.rb_groups, 1);
    EXPECT_EQ(a.n_srs, 5 * 8 * 2);
    EXPECT_NE(a.ap_state, nullptr);
    nr_srs_allocator_free(&a);

    // Aperiodic only: 8 x 20 ms of slots, three quarters used.
    NrSrsAllocator b = {};
    ASSERT_EQ(nr_srs_allocator_update_res(&b, &r), 0);
    ASSERT_EQ(nr_srs_allocator_init(0, sym, &b), 0);
    EXPECT_EQ(b.period, 8 * 20);
    EXPECT_EQ(b.table_len, 8 * 20 * 3 / 4);
    EXPECT_EQ(b.n_srs, 0);
    nr_srs_allocator_free(&b);

    // Periodic without an SRS symbol.
    NrSrsAllocator c = {};
    r.res_type = NR_SRS_PERIODIC;
    r.period = 10;
    uint8_t none[20] = {};
    ASSERT_EQ(nr_srs_allocator_update_res(&c, &r), 0);
    EXPECT_EQ(nr_srs_allocator_init(0, none, &c), -1);
    nr_srs_allocator_free(&c);
}

/* ---- Frequency positions against TS 38.211 6.4.1.4.3 ---- */

TEST_F(SrsReader, FrequencyPositionsOverTheHoppingCycle)
{
    if (access(py, X_OK) != 0)
        NORVEX_SKIP(py << " not found");
    NORVEX_REQUIRE_DATA(table, "3gpp/nr/nr_srs_bandwidth_config.txt");
    NORVEX_REQUIRE_DATA(script, "nr_srs_freq_ref.py");
    // Resources of two BWPs: hopping (b_hop < B_SRS) and not, aperiodic
    // frequency positions, a shift below the BWP start.
    struct Bwp {
        int start, n_rb;
        std::string resources;
    };
    const std::vector<Bwp> bwp_list = {
            {0, 106,
             res(0, ", c_srs: 13, b_srs: 3, b_hop: 0") + ", " +
                     res(1, ", c_srs: 13, b_srs: 2, b_hop: 0, freq_domain_position: 5") + ", " +
                     res(2, ", c_srs: 13, b_srs: 3, b_hop: 0, freq_domain_shift: 0") + ", " +
                     res(3, ", c_srs: 13, b_srs: 3, b_hop: 0, freq_domain_position: 11")},
            {10, 96,
             res(0, ", c_srs: 21, b_srs: 3, b_hop: 1, freq_domain_shift: 4") + ", " +
                     res(1, ", c_srs: 21, b_srs: 2, b_hop: 1, freq_domain_position: 67,"
                            " freq_domain_shift: 4") +
                     ", " + res(2, ", c_srs: 21, b_srs: 1, b_hop: 1, freq_domain_shift: 4")},
            {0, 106,
             res(0, ", c_srs: 23, b_srs: 3, b_hop: 0") + ", " +
                     res(1, ", c_srs: 23, b_srs: 3, b_hop: 0, freq_domain_position: 21") + ", " +
                     res(2, ", c_srs: 23, b_srs: 2, b_hop: 0, freq_domain_position: 9")},
            {30, 24,
             res(0, ", b_srs: 3, b_hop: 0") + ", " + res(1, ", b_srs: 2, b_hop: 0") + ", " +
                     res(2, ", b_srs: 0, b_hop: 0")},
            {0, 273, res(0, ", b_srs: 3") + ", " + res(1, ", b_srs: 1, freq_domain_position: 33")},
    };
    int checked = 0;
    for (const Bwp &bw : bwp_list) {
        cell->n_rb_ul = (uint16_t)(bw.start + bw.n_rb > 106 ? bw.start + bw.n_rb : 106);
        bwps[0].rb_start = (uint16_t)bw.start;
        bwps[0].rb_count = (uint16_t)bw.n_rb;
        const NrBwpSrs &s = srs(explicit_srs(bw.resources, "{srs_resource_id_list: [0]}"));
        std::string in;
        for (int i = 0; i < s.n_res; i++) {
            const NrSrsResourceCfg &r = s.res[i];
            in += std::to_string(r.c_srs) + " " + std::to_string(r.b_srs) + " " +
                  std::to_string(r.b_hop) + " " + std::to_string(r.n_rrc) + " " +
                  std::to_string(r.freq_base + r.n_shift) + "\n";
        }
        const std::string in_path = "/tmp/norvex_srs_ref_" + std::to_string(getpid()) + ".txt";
        std::ofstream(in_path) << in;
        int st = -1;
        const std::string out = norvex_test::run_command(
                std::string(py) + " " + script + " " + table + " < " + in_path, &st);
        unlink(in_path.c_str());
        ASSERT_EQ(st, 0);
        std::istringstream lines(out);
        std::string line;
        for (int i = 0; i < s.n_res && std::getline(lines, line); i++) {
            const NrSrsResourceCfg &r = s.res[i];
            std::istringstream f(line);
            int cycle;
            f >> cycle;
            NrSrsResource l1 = {};
            l1.freq_offset = (uint16_t)(r.freq_base + r.n_shift);
            l1.n_rrc = (uint8_t)r.n_rrc;
            l1.c_srs = r.c_srs;
            l1.b_srs = r.b_srs;
            l1.b_hop = r.b_hop;
            for (int n = 0; n < cycle; n++) {
                std::string e;
                f >> e;
                const int want = std::stoi(e.substr(0, e.find(':')));
                const int width = std::stoi(e.substr(e.find(':') + 1));
                int m = 0;
                const int got = nr_srs_get_freq_pos(&m, &l1, n);
                EXPECT_EQ(got, want) << line << " n_SRS " << n;
                EXPECT_EQ(m, width);
                // Every RE of the SRS lies in the BWP.
                EXPECT_GE(got, bw.start) << line;
                EXPECT_LE(got + m, bw.start + bw.n_rb) << line;
                checked++;
            }
        }
    }
    EXPECT_GT(checked, 30);
}

/* ---- In cells ---- */

// Codebook SRS of 2 ports raise the rank limit of the PUSCH; the sets take
// the PUSCH power settings.
TEST_F(NrCellEnb, SrsOfTheUlBwps)
{
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + nr_cell_keys +
          ", srs: {srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 1, n_ports: 2,"
          " resource_type: 'periodic', period: 5}], srs_resource_set: [{srs_resource_id_list:"
          " [1]}]}}");
    NrCell *c = nr_cell(0);
    const NrUlBwp *b = &c->ul_bwp[0];
    EXPECT_EQ(b->srs.n_res, 1);
    EXPECT_EQ(b->cb_srs_ports, 2);
    EXPECT_EQ(b->ncb_srs_resources, 1);
    EXPECT_EQ(b->srs.sets[0].p0, -84);
    EXPECT_EQ(b->srs.sets[0].alpha, 7);
    EXPECT_EQ(c->srs.symbols[4], 2);
    EXPECT_EQ(c->srs.symbols[39], 2);
    EXPECT_EQ(b->srs.alloc.n_pos, 2);
}

} // namespace

TEST_F(NrPdcchProgram, SrsKeys)
{
    const std::string set = "codebook: { resource_type: \"periodic\", period: 20, n_ports: 1 },";
    const std::string block =
            "      srs: {\n        resource_auto: {\n          " + set + "\n        },\n      },\n";
    const std::vector<Case> cases = {
            {"Shipped", {}, 0, ""},
            {"AutoNone",
             {{set, ""}},
             1,
             "At least one resource set codebook or antenna_switching should be configured"},
            {"AutoTddPeriod",
             {{"period: 20, n_ports: 1", "period: 8, n_ports: 1"}},
             1,
             "In TDD, SRS period must be a multiple of the TDD period"},
            {"AutoAntennaSwitching",
             {{set, "antenna_switching: { period: 20, n_ports: 1 },"}},
             1,
             "Need at least 2 slots with at least 3 UL symbols to fit SRS"},
            {"Explicit",
             {{block, "      srs: { srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: "
                      "0, resource_type: 'periodic', period: 5}], srs_resource_set: "
                      "[{srs_resource_id_list: [0]}] },\n"}},
             0,
             ""},
            {"TooManySymbols",
             {{block, "      srs: { srs_symbols: [0, 0, 0, 3, 2], srs_resource: [{srs_resource_id: "
                      "0}], srs_resource_set: [{srs_resource_id_list: [0]}] },\n"}},
             1,
             "too many SRS symbols (3 > 2) for UL slot 3"},
    };
    run_cases(cases);
}
