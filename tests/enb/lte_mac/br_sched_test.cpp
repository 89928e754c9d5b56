// Scheduling rules of LTE-M UEs that depend only on the cell: MPDCCH start
// subframes, the PUSCH start after the MPDCCH against TS 36.213 Table 8-2,
// the PRB search within a narrowband and the BR paging transport block.
#include "enb/lte_mac/br_sched.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/ue_caps.h"
#include "libltephy/lte_dl_common.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace
{

struct CellDeleter {
    void operator()(LteCell *c) const { free(c); }
};

// A cell record with only what these rules read.
std::unique_ptr<LteCell, CellDeleter>
cell_of(int n_rb, int tdd, int uldl, const char *dl_bitmap = nullptr)
{
    auto *c = static_cast<LteCell *>(calloc(1, sizeof(LteCell)));
    lte_dl_bw_params_init(&c->dl_bw, n_rb);
    c->dl_mod_cfg.n_rb_dl = n_rb;
    c->is_tdd = tdd;
    c->uldl_config = uldl;
    if (dl_bitmap) {
        EXPECT_EQ(br_parse_sf_bitmap(&c->br.dl_sf, nullptr, dl_bitmap), 0);
    }
    return std::unique_ptr<LteCell, CellDeleter>(c);
}

std::vector<int>
starts(const LteCell *c, int from, int to, int g, int log2_step, int log2_rmax)
{
    std::vector<int> out;
    for (int t = from; t < to; t++)
        if (br_mpdcch_start_ok_at(c, t, g, log2_step, log2_rmax))
            out.push_back(t);
    return out;
}

TEST(BrMpdcchStart, PeriodStartsAndSteps)
{
    auto c = cell_of(50, 0, 0);
    // G x r_max 8, r_max 4: the first 4 subframes of each period, every
    // one (step 1) or every second (step 2).
    EXPECT_EQ(starts(c.get(), 0, 16, 8, 0, 2), (std::vector<int>{0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(starts(c.get(), 0, 16, 8, 1, 2), (std::vector<int>{0, 2, 8, 10}));
    // G x r_max 1: every valid subframe.
    EXPECT_EQ(starts(c.get(), 0, 5, 1, 0, 0), (std::vector<int>{0, 1, 2, 3, 4}));
    // A period that would pass TTI 10240 gives no start.
    auto c3 = cell_of(50, 0, 0);
    EXPECT_TRUE(starts(c3.get(), 10236, 10240, 48, 0, 2).empty());
}

TEST(BrMpdcchStart, BitmapTooSparseForThePeriod)
{
    // Two valid subframes per frame: four of them span 12 TTIs > 8.
    auto c = cell_of(50, 0, 0, "1100000000");
    EXPECT_TRUE(starts(c.get(), 0, 80, 8, 0, 2).empty());
    // With a period of 20 they fit: starts at the valid subframes 0, 1, 10, 11.
    EXPECT_EQ(starts(c.get(), 0, 20, 20, 0, 2), (std::vector<int>{0, 1, 10, 11}));
}

TEST(BrMpdcchStart, NoStartInSubframes0And5OnTwoNarrowbands)
{
    auto c = cell_of(6, 0, 0);
    EXPECT_EQ(starts(c.get(), 0, 10, 1, 0, 0), (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9}));
}

TEST(BrPuschStart, Table8_2)
{
    struct Row {
        int tdd, uldl, tti, ul_index, want;
    } const rows[] = {
            {0, 0, 105, 0, 109},   // FDD: k = 4
            {0, 0, 10239, 0, 3},   // wraps at 10240
            {1, 1, 105, 0, 112},   // config 1: subframe 5 -> 6, + 6
            {1, 1, 104, 0, 108},   // config 1: subframe 4, + 4
            {1, 2, 100, 0, 107},   // config 2: subframe 0 -> 3, + 4
            {1, 6, 109, 0, 114},   // config 6: subframe 9, + 5
            {1, 6, 100, 0, 107},   // config 6: subframe 0, + 7
            {1, 0, 101, 1, 108},   // config 0 with the UL index: 6 -> 7
            {1, 0, 100, 1, -1},    // config 0 with the UL index: delay 4 refused
    };
    for (const Row &r : rows) {
        auto c = cell_of(50, r.tdd, r.uldl);
        EXPECT_EQ(br_ul_get_rx_tti(c.get(), r.tti, r.ul_index), r.want)
                << r.tdd << " " << r.uldl << " " << r.tti;
    }
}

TEST(BrNarrowbandSearch, FreeRunsWithinSixPrbs)
{
    uint64_t mask[2] = {};
    const int nb = 7; // narrowband 1 of 50 PRBs: PRBs 7..12
    mask[0] |= (uint64_t(1) << 7) | (uint64_t(1) << 8);
    mask[0] |= uint64_t(1) << 6; // outside the narrowband: no effect
    struct Row {
        int count, top, aligned, want;
    } const rows[] = {
            {2, 0, 0, 2}, {2, 1, 0, 4}, {3, 0, 1, 3}, {4, 0, 0, 2},
            {4, 0, 1, ALLOC_CRB_BR_FAILURE}, {5, 0, 0, ALLOC_CRB_BR_FAILURE},
            {6, 0, 0, ALLOC_CRB_BR_FAILURE}, {1, 1, 0, 5},
    };
    for (const Row &r : rows)
        EXPECT_EQ(br_nb_find_free(mask, nb, r.count, r.top, r.aligned), r.want)
                << r.count << " " << r.top << " " << r.aligned;
    const uint64_t empty[2] = {};
    EXPECT_EQ(br_nb_find_free(empty, nb, 6, 0, 1), 0);
    EXPECT_EQ(ALLOC_CRB_BR_FAILURE, -7);
}

TEST(BrPaging, TransportBlock)
{
    // A 16-byte paging message goes in the 17-byte block.
    const int rows[][2] = {{1, 5}, {5, 5}, {6, 7}, {16, 17}, {18, 18}, {26, 26}, {27, -1}};
    for (const auto &r : rows)
        EXPECT_EQ(br_paging_tbs(r[0]), r[1]) << r[0];
}

} // namespace

namespace
{

// The half-duplex map of a type B LTE-M UE: downlink in 4..6, uplink
// repetitions in 8..10, guards around them; and the fixed type B pattern of
// a UE that is not bandwidth-reduced (offset 0: UL in 0..2, DL in 4..6 of 8).
TEST(BrHalfDuplex, MapAndTypeBPattern)
{
    auto c = cell_of(50, 0, 0);
    auto *ue = static_cast<LteUeCtx *>(calloc(1, sizeof(LteUeCtx)));
    ue->hdfdd_type = HDFDD_TYPE_B;
    std::string ul, dl;
    for (int t = 0; t < 16; t++) {
        ul += hdfdd_ul_allowed(ue, t) ? 'U' : '.';
        dl += hdfdd_dl_allowed(ue, t) ? 'D' : '.';
    }
    EXPECT_EQ(ul, "UUU.....UUU.....");
    EXPECT_EQ(dl, "....DDD.....DDD.");

    ue->br = 1;
    hdfdd_reset(ue, 0);
    hdfdd_mark_dl(ue, c.get(), 4, 3);
    hdfdd_mark_ul(ue, c.get(), 8, 3, 0);
    std::string map;
    for (int t = 0; t < 13; t++)
        map += (char)('0' + hdfdd_map_get(ue, t));
    EXPECT_EQ(map, "0006444722250");
    std::string ul2, dl2;
    for (int t = 0; t < 13; t++) {
        ul2 += hdfdd_ul_allowed(ue, t) ? 'U' : '.';
        dl2 += hdfdd_dl_allowed(ue, t) ? 'D' : '.';
    }
    EXPECT_EQ(ul2, "UUU.....UUUUU");
    EXPECT_EQ(dl2, "DDDDDDD.....D");
    // 128 subframes later the entries are stale: free again.
    EXPECT_EQ(hdfdd_map_get(ue, 4 + 128), HDFDD_MAP_FREE);
    free(ue);
}

} // namespace
