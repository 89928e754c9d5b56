// PDCCH allocation: the search spaces against TS 36.213 9.1.1, the automatic
// aggregation level and the common-space fallbacks.
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ue_res.h"

#include "mac_cell_fixture.h"
#include "test_util.h"

#include "enb/lte_cell/ue.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>

namespace
{

// TS 36.213 9.1.1: Y_-1 = n_RNTI, Y_k = (A Y_k-1) mod D, A = 39827, D = 65537.
uint32_t
ref_y(int rnti, int k)
{
    uint64_t y = (uint64_t)rnti;
    for (int i = 0; i <= k; i++)
        y = (39827 * y) % 65537;
    return (uint32_t)y;
}

void
reset_cces(LteDlAllocState *da, int n_cce)
{
    memset(da->cce_map, 0, sizeof(da->cce_map));
    da->n_cce = n_cce;
    da->used_cce = 0;
}

PdcchServCell
serv_cell()
{
    PdcchServCell sc{};
    sc.dci_size_0_1a = 27;
    sc.dci_size_tm = 43;
    sc.tm = 1;
    sc.wb_cqi = 15;
    return sc;
}

} // namespace

TEST(Pdcch, SearchSpaceAgainstTs36213)
{
    LteDlAllocState da{};
    std::mt19937 gen(3);
    const int M[4] = {6, 6, 2, 2};
    for (int iter = 0; iter < 2000; iter++) {
        int rnti = 61 + (int)(gen() % 65000);
        int k = (int)(gen() % 10);
        int L_log2 = (int)(gen() % 4), L = 1 << L_log2;
        int n_cce = 2 + (int)(gen() % 87);
        uint32_t y = ref_y(rnti, k);
        int n = n_cce / L;
        if (n == 0)
            continue;
        // Occupy the first j candidates: the search returns candidate j.
        int cands = std::min(M[L_log2], n);
        int j = (int)(gen() % (cands + 1));
        reset_cces(&da, n_cce);
        for (int m = 0; m < j; m++) {
            int c = L * (int)((y + m) % n);
            da.cce_map[c] = 1; // one CCE of the candidate taken
            da.used_cce++;
        }
        int expect = j < cands ? L * (int)((y + j) % n) : -1;
        if (da.n_cce < da.used_cce + L)
            expect = -1;
        ASSERT_EQ(pdcch_find_cces(&da, y, M[L_log2], L_log2), expect)
                << "rnti " << rnti << " k " << k << " L " << L << " n_cce " << n_cce << " j " << j;
    }
}

TEST(Pdcch, EdgeCases)
{
    LteDlAllocState da{};
    // n_cce 5: L = 8 has no candidate; L = 4 takes CCEs 0-3.
    reset_cces(&da, 5);
    EXPECT_EQ(pdcch_alloc_common(&da, 3), -1);
    EXPECT_EQ(pdcch_alloc_common(&da, 2), 0);
    EXPECT_EQ(da.used_cce, 4);

    // C-RNTI 61: Y_0 = 4578; subframe 0, 20 CCEs, L = 2: CCE 16.
    EXPECT_EQ(ref_y(61, 0), 4578u);
    MacCell mc(50);
    uint32_t y_k[10];
    for (int k = 0; k < 10; k++)
        y_k[k] = ref_y(61, k);
    PdcchUe ue{y_k, UE_STATE_CONNECTED, 0, 0, 1};
    PdcchServCell sc = serv_cell();
    mc.cell->pdcch_format = 1;
    reset_cces(&mc.cell->da, 20);
    int L = -1, size = -1;
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 0, DCI_FMT_1), 16);
    EXPECT_EQ(L, 1);
    EXPECT_EQ(size, 43);
    // Release CCEs 16-17 and take them again.
    pdcch_free(&mc.cell->da, 16, 1);
    EXPECT_EQ(mc.cell->da.used_cce, 0);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 0, DCI_FMT_1A), 16);
    EXPECT_EQ(size, 27);

    // L = 1 with its six candidates taken: -1 although other CCEs are free.
    mc.cell->pdcch_format = 0;
    reset_cces(&mc.cell->da, 40);
    uint32_t y = y_k[0];
    for (int m = 0; m < 6; m++)
        mc.cell->da.cce_map[(y + m) % 40] = 1;
    mc.cell->da.used_cce = 6;
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 1, DCI_FMT_0), -1);
    EXPECT_EQ(L, 0);

    // Waiting for Msg3 with pdcch_format 0: level 2 in the common space.
    PdcchUe msg3{y_k, UE_STATE_RECV_MSG3, 0, 0, 1};
    mc.cell->dci_1a_size = 25;
    reset_cces(&mc.cell->da, 20);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &msg3, &sc, 0, DCI_FMT_1A), 0);
    EXPECT_EQ(L, 2);
    EXPECT_EQ(size, 25);
}

// A connected UE while its HARQ-ACK/PUCCH configuration change is signalled
// takes the common space with the common DCI size, at level 2 or above, for
// every format and direction; its own candidates are not used even when free.
TEST(Pdcch, PucchReconfigurationFallsBackToCommonSpace)
{
    MacCell mc(50);
    uint32_t y_k[10];
    for (int k = 0; k < 10; k++)
        y_k[k] = ref_y(61, k);
    PdcchServCell sc = serv_cell();
    mc.cell->dci_1a_size = 25;
    mc.cell->pdcch_format = -1; // automatic: CQI 15 alone would give level 0
    PdcchUe ue{y_k, UE_STATE_CONNECTED, 0, 0, 1};
    int L = -1, size = -1;
    reset_cces(&mc.cell->da, 20);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 0, DCI_FMT_1A), (int)(y_k[0] % 20)); // CCE 18
    EXPECT_EQ(L, 0);
    EXPECT_EQ(size, 27);

    ue.pucch_reconf = 1;
    struct Case {
        int is_ul, fmt;
    };
    for (Case c : {Case{0, DCI_FMT_1A}, Case{0, DCI_FMT_1}, Case{1, DCI_FMT_0}}) {
        reset_cces(&mc.cell->da, 20);
        L = size = -1;
        // Common space at level 2: candidates at CCEs 0, 4, 8, 12.
        EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, c.is_ul, c.fmt), 0) << c.fmt;
        EXPECT_EQ(L, 2);
        EXPECT_EQ(size, 25);
        EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, c.is_ul, c.fmt), 4);
        EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, c.is_ul, c.fmt), 8);
        EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, c.is_ul, c.fmt), 12);
        // The four candidates are taken: no CCE, although 16..19 are free.
        EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, c.is_ul, c.fmt), -1);
        EXPECT_EQ(mc.cell->da.used_cce, 16);
    }
    // A fixed level 3 stays 3 (two candidates, CCEs 0 and 8).
    mc.cell->pdcch_format = 3;
    reset_cces(&mc.cell->da, 20);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 0, DCI_FMT_1), 0);
    EXPECT_EQ(L, 3);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 0, DCI_FMT_1), 8);
    // The flag cleared: back to the UE-specific space and the UE's sizes.
    ue.pucch_reconf = 0;
    mc.cell->pdcch_format = 1;
    reset_cces(&mc.cell->da, 20);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ue, &sc, 0, DCI_FMT_1), 16);
    EXPECT_EQ(size, 43);
}

TEST(Pdcch, AutomaticLevelAndCaRules)
{
    // CQI 1 of table 0 with 43 bits: r = 59 / 72 = 0.819 > 0.026 x 8.
    EXPECT_EQ(pdcch_auto_level(43, 0, 1, 3), 3);
    EXPECT_EQ(pdcch_auto_level(43, 0, 1, 2), 2);
    EXPECT_EQ(pdcch_auto_level(43, 0, 15, 3), 1); // 0.819 / 2 <= 0.75
    EXPECT_EQ(pdcch_auto_level(27, 0, 15, 3), 0); // 0.597 <= 0.75
    EXPECT_EQ(pdcch_auto_level(43, 0, 9, 3), 1);  // 0.41 <= 0.528
    EXPECT_EQ(pdcch_auto_level(43, 2, 5, 3), 1);  // table 2, CQI 5: 0.528

    MacCell mc(50);
    uint32_t y_k[10] = {};
    PdcchServCell sc = serv_cell();
    int L, size;
    // Level 0 DL on the primary cell, channel selection, TM4, 2 cells: level 1.
    PdcchUe ca{y_k, UE_STATE_CONNECTED, 0, 2, 2};
    sc.tm = 4;
    reset_cces(&mc.cell->da, 40);
    pdcch_alloc_ue(mc.cell, &L, &size, &ca, &sc, 0, DCI_FMT_1A);
    EXPECT_EQ(L, 1);
    // The secondary cell without cross-carrier scheduling keeps level 0.
    sc.serv_cell_index = 1;
    pdcch_alloc_ue(mc.cell, &L, &size, &ca, &sc, 0, DCI_FMT_1A);
    EXPECT_EQ(L, 0);
    // Format 0 at level 3 with two cells is lowered to 2 on the primary cell.
    sc.serv_cell_index = 0;
    sc.wb_cqi = 0;
    pdcch_alloc_ue(mc.cell, &L, &size, &ca, &sc, 1, DCI_FMT_0);
    EXPECT_EQ(L, 2);
    // Cross-carrier: the start moves by (index mod 8) x M(L).
    mc.cell->pdcch_format = 1;
    sc.serv_cell_index = 3;
    sc.cross_carrier = 1;
    reset_cces(&mc.cell->da, 40);
    EXPECT_EQ(pdcch_alloc_ue(mc.cell, &L, &size, &ca, &sc, 0, DCI_FMT_1), 2 * ((0 + 3 * 6) % 20));
}

// TS 36.213 Tables 7.2.3-1 (4-bit CQI table, up to 64QAM), 7.2.3-2 (256QAM)
// and 7.2.3-4 (1024QAM): modulation order Q_m and code rate x 1024 of CQI
// 1..15, typed from the standard. Their efficiencies Q_m x rate / 1024 must
// equal the printed column of the reference file to its 4 decimals, and the
// DL efficiency the scheduler uses (`cqi_to_spectral_efficiency`, CQI tables
// 0, 1 and 2) must be the same values, CQI 0 and 1 raised to 0.2.
TEST(CqiTable, CodeRatesGiveThePrintedEfficiencies)
{
    struct Entry {
        int qm, rate;
    };
    const Entry ts36213[3][16] = {
            {{0, 0}, {2, 78}, {2, 120}, {2, 193}, {2, 308}, {2, 449}, {2, 602}, {4, 378},
             {4, 490}, {4, 616}, {6, 466}, {6, 567}, {6, 666}, {6, 772}, {6, 873}, {6, 948}},
            {{0, 0}, {2, 78}, {2, 193}, {2, 449}, {4, 378}, {4, 490}, {4, 616}, {6, 466},
             {6, 567}, {6, 666}, {6, 772}, {6, 873}, {8, 711}, {8, 797}, {8, 885}, {8, 948}},
            {{0, 0}, {2, 78}, {2, 193}, {2, 449}, {4, 378}, {4, 616}, {6, 567}, {6, 666},
             {6, 772}, {6, 873}, {8, 711}, {8, 797}, {8, 885}, {8, 948}, {10, 853}, {10, 948}},
    };
    NORVEX_REQUIRE_DATA(path, "3gpp/lte-more/unverified/lte_cqi_efficiency.txt");
    std::ifstream f(path);
    std::string line;
    int seen[3] = {0, 0, 0};
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int table = -1, cqi = -1;
        double printed = -1;
        ASSERT_TRUE(static_cast<bool>(is >> table >> cqi >> printed)) << line;
        ASSERT_TRUE(table == 1 || table == 2 || table == 4) << line;
        ASSERT_TRUE(cqi >= 0 && cqi <= 15) << line;
        const int type = table == 4 ? 2 : table - 1; // the scheduler's CQI table type
        const Entry &e = ts36213[type][cqi];
        double eff = e.qm * e.rate / 1024.0;
        // Printed to 4 decimals: within half a unit of the last digit.
        EXPECT_LE(std::fabs(eff - printed), 0.5e-4 + 1e-9)
                << "table " << table << " CQI " << cqi << ": " << eff << " vs " << printed;
        float used = cqi_to_spectral_efficiency(type, cqi);
        if (cqi <= 1)
            EXPECT_FLOAT_EQ(used, 0.2f) << "table " << table << " CQI " << cqi;
        else
            EXPECT_NEAR(used, eff, 0.5e-4 + 1e-6) << "table " << table << " CQI " << cqi;
        seen[type] |= 1 << cqi;
    }
    EXPECT_EQ(seen[0], 0xffff);
    EXPECT_EQ(seen[1], 0xffff);
    EXPECT_EQ(seen[2], 0xffff);
}
