// Carrier-aggregation checks of the base station's LTE cells: each refusal
// with its text and status 1, the accepted layouts, the capability filter.
#include "enb/lte_cell/ca_check.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A regular expression matching @p text literally.
std::string
literal(const std::string &text)
{
    std::string r;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            r += '\\';
        r += c;
    }
    return r;
}

CaCellInfo
cell(uint16_t id, int earfcn, const std::vector<CaScellRef> *scells = nullptr)
{
    CaCellInfo c = {};
    c.cell_id = id;
    c.dl_earfcn = earfcn;
    c.uldl_config = -1;
    if (scells) {
        c.scells = scells->data();
        c.n_scells = (int)scells->size();
    }
    return c;
}

CaScellRef
scell(uint16_t id, int sched = -1, bool initial = false, std::vector<uint16_t> a6 = {})
{
    CaScellRef r = {};
    r.cell_id = id;
    r.scheduling_cell_id = sched;
    r.initial = initial;
    r.n_a6 = (int)a6.size();
    for (size_t i = 0; i < a6.size(); i++)
        r.a6[i] = a6[i];
    return r;
}

struct Layout {
    std::vector<std::vector<CaScellRef>> lists;
    std::vector<CaCellInfo> cells;
};

TEST(CaCheck, Refusals)
{
    struct Case {
        const char *name;
        std::vector<CaScellRef> scells; // of cell 1
        void (*tweak)(std::vector<CaCellInfo> &);
        const char *message;
    } cases[] = {
            {"unknown SCell", {scell(9)}, nullptr, "Could not find secondary cell ID 0x9\n"},
            {"TDD configurations",
             {scell(2)},
             [](std::vector<CaCellInfo> &c) {
                 c[0].is_tdd = c[1].is_tdd = 1;
                 c[0].uldl_config = 1;
                 c[1].uldl_config = 2;
             },
             "TDD with serving cells of different UL/DL configuration is not supported\n"},
            {"subframe offsets",
             {scell(2)},
             [](std::vector<CaCellInfo> &c) { c[1].subframe_offset = 1; },
             "CA forbidden between cells with different subframe_offset\n"},
            {"scheduling cell outside",
             {scell(2, 3)},
             nullptr,
             "Could not find scheduling cell ID 0x3\n"},
            {"scheduling cell cross-scheduled",
             {scell(2, 3), scell(3, 1)},
             nullptr,
             "Scheduling cell 0x3 must not use cross carrier scheduling\n"},
            {"CQI period",
             {scell(2)},
             [](std::vector<CaCellInfo> &c) {
                 c[1].cqi_period = 20;
                 c[0].scell_cqi_lcm_period = 30;
             },
             "scell_cqi_lcm_period of the PCELL shall be the least common multiple of scells' "
             "cqi_period values (found 20 and 30)\n"},
            {"CQI period unset",
             {scell(2)},
             [](std::vector<CaCellInfo> &c) { c[1].cqi_period = 40; },
             "scell_cqi_lcm_period of the PCELL shall be the least common multiple of scells' "
             "cqi_period values (found 40 and 0)\n"},
            {"two initial",
             {scell(2, -1, true), scell(4, -1, true)},
             nullptr,
             "secondary cell ID 0x4 set as rrc_configuration: \"initial\" while intra frequency "
             "secondary cell ID 0x2 is already set as rrc_configuration: \"initial\"\n"},
            {"A6 outside",
             {scell(2, -1, false, {3})},
             nullptr,
             "Could not find A6 candidate ID 0x3 in scell_list array\n"},
            {"A6 frequency",
             {scell(2, -1, false, {3}), scell(3)},
             nullptr,
             "A6 candidate ID 0x3 is not on the same frequency as SCell\n"},
    };
    for (const Case &c : cases) {
        // Cells 1 to 4; 2 and 4 share a carrier.
        std::vector<CaCellInfo> cells = {cell(1, 100, &c.scells), cell(2, 300), cell(3, 500),
                                         cell(4, 300)};
        if (c.tweak)
            c.tweak(cells);
        CaCapFilter f = {};
        EXPECT_EXIT(enb_check_ca(cells.data(), (int)cells.size(), 0, &f),
                    ::testing::ExitedWithCode(1), literal(c.message))
                << c.name;
    }
}

TEST(CaCheck, AcceptedLayoutsAndFilter)
{
    // Self-scheduled and PCell-scheduled SCells, a scheduling SCell of the
    // list, the CQI period a divisor of the PCell's, FDD with TDD, one
    // initial SCell per carrier, an A6 candidate on the SCell's carrier.
    std::vector<CaScellRef> l = {scell(2, 2, true, {4}), scell(3), scell(4, 3), scell(5, -1, true),
                                 scell(6, 1)};
    std::vector<CaCellInfo> cells = {cell(1, 100, &l), cell(2, 300), cell(3, 500),
                                     cell(4, 300),     cell(5, 700), cell(6, 900)};
    cells[0].scell_cqi_lcm_period = 40;
    cells[1].cqi_period = 20;
    cells[2].cqi_period = 40;
    cells[0].is_tdd = 1;
    cells[0].uldl_config = 1;
    CaCapFilter f = {};
    enb_check_ca(cells.data(), (int)cells.size(), 0, &f);
    EXPECT_EQ(f.request_reduced_format, 0);
    EXPECT_EQ(f.requested_max_ccs, 0);
    // Five SCells with automatic bands: both flags, six carriers.
    enb_check_ca(cells.data(), (int)cells.size(), 1, &f);
    EXPECT_EQ(f.request_reduced_format, 1);
    EXPECT_EQ(f.request_skip_fallback_comb, 1);
    EXPECT_EQ(f.requested_max_ccs, 6);
    // Four SCells are not enough.
    cells[0].n_scells = 4;
    CaCapFilter g = {};
    enb_check_ca(cells.data(), (int)cells.size(), 1, &g);
    EXPECT_EQ(g.request_reduced_format, 0);
    EXPECT_EQ(g.requested_max_ccs, 0);
}

} // namespace
