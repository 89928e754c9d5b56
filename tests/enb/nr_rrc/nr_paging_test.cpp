// Paging records of NR cells: paging cycle, UE_ID, paging frame, paging
// occasion and PEI subgroup of core-network and RAN paging against a python
// model of TS 38.304 7.1 and 7.5 (nr_paging_records.py), with the per-frame
// load counters of the cell's window; the duplicate rule, the window
// limit and the release of a record served on every beam.
#include "enb/nr_rrc/nr_paging.h"

#include "test_util.h"

#include "common/json_parse.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_mac_cfg.h"
#include "libcutils/alloc.h"
#include "network/s1ap.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// A standalone FDD cell record at 30 kHz with one SSB, paged on a common
// search space, with the paging settings of @p keys (cell object keys).
struct PagingCell {
    explicit PagingCell(const std::string &keys)
    {
        cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
        cell->sa = 1;
        cell->mu = cell->ul_mu = 1;
        cell->slots_per_frame = 20;
        cell->nz_ssb_index_count = 1;
        cell->dl_bwp_count = 1;
        cell->dl_bwp = static_cast<NrDlBwp *>(tvk_mallocz(sizeof(NrDlBwp)));
        cell->dl_bwp[0].paging_ss_id = 1;
        JSONParseContext *ctx = json_parse_ctx_new(1);
        JSONValue *v = json_parse(ctx, ("{" + keys + "}").c_str(), "t.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << keys;
        ok = v && nr_paging_configure(cell, &cell->paging, v) == 0;
        EXPECT_TRUE(ok) << keys << ": " << (v ? json_get_error(v) : "");
        json_free(v);
        json_parse_ctx_free(ctx);
    }
    ~PagingCell()
    {
        nr_paging_free(cell);
        tvk_free(cell->dl_bwp);
        tvk_free(cell);
    }
    PagingCell(const PagingCell &) = delete;
    PagingCell &operator=(const PagingCell &) = delete;

    NrPagingRecord *page(uint32_t tmsi, int ue_cycle_log2 = -1, uint32_t edrx_cycle = 0,
                         int access = 0, uint64_t amf = 0x3C105)
    {
        PagingEdrx e = {edrx_cycle, 0, 0};
        return nr_paging_add_ue(cell, amf << 32 | tmsi, &e, ue_cycle_log2, access);
    }
    size_t records() const
    {
        size_t n = 0;
        for (const ListHead &h : cell->paging_lists)
            if (cell->paging_ready)
                n += list_count(&h);
        return n;
    }
    /// Every non-zero load counter as the model's literal.
    std::string load_literal() const
    {
        std::string s = "{";
        for (int f = 0; f <= cell->paging.pf_mask; f++)
            for (int k = 0; k < NR_PAGING_LOAD_SLOTS; k++)
                if (int v = nr_paging_load(cell, f, k))
                    s += "(" + std::to_string(f) + "," + std::to_string(k) +
                         "):" + std::to_string(v) + ",";
        return s + "}";
    }
    int load_sum() const
    {
        int n = 0;
        for (int f = 0; f <= cell->paging.pf_mask; f++)
            for (int k = 0; k < NR_PAGING_LOAD_SLOTS; k++)
                n += nr_paging_load(cell, f, k);
        return n;
    }
    NrCell *cell;
    bool ok = false;
};

// A deterministic 32-bit sequence (LCG).
struct Lcg {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 32);
    }
};

} // namespace

// Random UEs in cells of every paging layout (cycle, paging frames per
// cycle, POs per frame, PEI subgroups and POs per PEI occasion, eDRX), with
// UE paging cycles and UE-specific eDRX cycles: each record's T, PF, i_s and
// subgroup, and the whole load counter array, against the model.
TEST(NrPagingRecords, PagingFrameOccasionSubgroupAndLoadMatchTheModel)
{
    const std::string py = "/usr/bin/python3";
    if (access(py.c_str(), X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    struct Layout {
        const char *keys;
        int t, n, ns;
        bool edrx;
        int pei_sg, pei_po; // 0: no PEI
    };
    const Layout layouts[] = {
            {"", 128, 128, 1, false, 0, 0},
            {"paging: {cycle: 64, n_frac: 4, pf_offset: 3, ns: 2}", 64, 16, 2, false, 0, 0},
            {"paging: {cycle: 32, n_frac: 2, ns: 4}", 32, 16, 4, false, 0, 0},
            {"paging: {cycle: 256, n_frac: 16, ns: 2, pei_frame_offset: 1, pei_n_subgroups: 4,"
             " n_po_per_pei: 2}, edrx: true",
             256, 16, 2, true, 4, 2},
            {"paging: {cycle: 128, n_frac: 8, ns: 4, pei_frame_offset: 0, pei_n_subgroups: 8,"
             " n_po_per_pei: 4}",
             128, 16, 4, false, 8, 4},
            {"paging: {cycle: 32, n_frac: 1, ns: 1}, edrx: true", 32, 32, 1, true, 0, 0},
            // UE-specific cycles of 1024 frames: N = 1024, so i_s and the
            // subgroup need UE_ID mod 4096.
            {"paging: {cycle: 64, ns: 2, pei_frame_offset: 3, pei_n_subgroups: 4,"
             " n_po_per_pei: 1}, edrx: true",
             64, 64, 2, true, 4, 1},
    };
    Lcg rnd{42};
    std::string cases = "[";
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.keys);
        PagingCell c(l.keys);
        ASSERT_TRUE(c.ok);
        std::string ues = "[";
        std::set<uint32_t> seen;
        for (int u = 0; u < 300; u++) {
            const uint32_t tmsi = rnd.next();
            if (!seen.insert(tmsi).second)
                continue;
            static const int cycles[5] = {-1, 5, 6, 7, 8};
            const int cyc = cycles[rnd.next() % 5];
            static const uint32_t edrx_cycles[4] = {0, 256, 512, 1024};
            const uint32_t edrx = l.edrx ? edrx_cycles[rnd.next() % 4] : 0;
            const NrPagingRecord *r = c.page(tmsi, cyc, edrx);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->ue_id, NR_PAGING_CN);
            EXPECT_EQ(r->stage, l.pei_sg ? NR_PAGING_STAGE_PEI : NR_PAGING_STAGE_PAGE);
            ues += "(" + std::to_string(tmsi) + "," + std::to_string(cyc < 0 ? -1 : 1 << cyc) +
                   "," + std::to_string(edrx) + ",(" + std::to_string(1 << r->log2_t) + "," +
                   std::to_string(r->pf) + "," + std::to_string(r->i_s) + "," +
                   std::to_string(r->pei_subgroup) + ")),";
        }
        EXPECT_EQ(c.records(), seen.size());
        char pei[32] = "None";
        if (l.pei_sg)
            snprintf(pei, sizeof(pei), "(%d, %d)", l.pei_sg, l.pei_po);
        cases += "{'T': " + std::to_string(l.t) + ", 'N': " + std::to_string(l.n) +
                 ", 'Ns': " + std::to_string(l.ns) + ", 'edrx': " + (l.edrx ? "True" : "False") +
                 ", 'pei': " + pei + ", 'ues': " + ues + "], 'load': " + c.load_literal() + "},";
    }
    cases += "]";
    const std::string in = testing::TempDir() + "nr_paging_records_" + std::to_string(getpid());
    std::ofstream(in) << cases;
    int st = 0;
    const std::string out = norvex_test::run_command(
            py + " " NORVEX_SOURCE_DIR "/tests/enb/nr_rrc/nr_paging_records.py < " + in + " 2>&1",
            &st);
    unlink(in.c_str());
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "ok " + std::to_string(std::size(layouts)) + "\n");
}

// The cycle rules one by one: a UE-specific cycle of 512 frames is T itself
// with UE_ID = 5G-TMSI mod 4096; a UE cycle longer than the cell's default
// gives way to it, a shorter one wins; a hyper-frame eDRX cycle keeps the
// default cycle but takes UE_ID mod 4096.
TEST(NrPagingRecords, CycleAndUeIdRules)
{
    // T = 128, N = 32, Ns = 4, PEI with 8 subgroups: N x Ns = 128 frames
    // per subgroup step.
    PagingCell c("paging: {cycle: 128, n_frac: 4, ns: 4, pei_frame_offset: 2,"
                 " pei_n_subgroups: 8, n_po_per_pei: 1}, edrx: true");
    ASSERT_TRUE(c.ok);
    const uint32_t tmsi = 0x000ABCDE; // mod 4096: 3294, mod 1024: 222
    struct Case {
        int ue_cycle;
        uint32_t edrx;
        int log2_t, pf, i_s, subgroup;
    } cases[] = {
            // T = 512, N = 128: PF = 4 x (3294 mod 128), i_s = 25 mod 4,
            // subgroup = 3294 / 512 mod 8.
            {-1, 512, 9, 4 * (3294 % 128), (3294 / 128) % 4, (3294 / 512) % 8},
            // UE cycle 256 > 128: the default T; UE_ID 222, N = 32.
            {8, 0, 7, 4 * (222 % 32), (222 / 32) % 4, (222 / 128) % 8},
            // UE cycle 32 < 128: T = 32, N = 8: PF = 4 x (222 mod 8).
            {5, 0, 5, 4 * (222 % 8), (222 / 8) % 4, (222 / 32) % 8},
            // eDRX of 4096 frames: T = 128 with UE_ID 3294.
            {-1, 4096, 7, 4 * (3294 % 32), (3294 / 32) % 4, (3294 / 128) % 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.ue_cycle) + "/" + std::to_string(k.edrx));
        const NrPagingRecord *r = c.page(tmsi, k.ue_cycle, k.edrx, 0, k.edrx + k.ue_cycle + 10);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->log2_t, k.log2_t);
        EXPECT_EQ(r->pf, k.pf);
        EXPECT_EQ(r->i_s, k.i_s);
        EXPECT_EQ(r->pei_subgroup, k.subgroup);
        EXPECT_EQ(r->edrx_cycle, k.edrx);
    }
}

// Two requests for the same 5G-S-TMSI and access give one record (and one
// count per frame); another access kind or another AMF pointer is another
// UE record. A PF beyond the counting window (a 512-frame cycle in a cell
// without eDRX: window of 128 frames) makes the record but no count.
TEST(NrPagingRecords, DuplicatesAndTheCountingWindow)
{
    PagingCell c("paging: {cycle: 64}");
    ASSERT_TRUE(c.ok);
    NrPagingRecord *a = c.page(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c.page(1000), a);
    EXPECT_EQ(c.records(), 1u);
    // PF = 1000 mod 64 = 40, in frames 40 of the 64-frame window.
    EXPECT_EQ(a->pf, 40);
    EXPECT_EQ(c.load_sum(), 1);
    EXPECT_EQ(nr_paging_load(c.cell, 40, 0), 1);
    EXPECT_NE(c.page(1000, -1, 0, 1), a);
    EXPECT_NE(c.page(1000, -1, 0, 0, 0x3C106), a);
    EXPECT_EQ(c.records(), 3u);
    EXPECT_EQ(nr_paging_load(c.cell, 40, 0), 3);

    PagingCell w("paging: {cycle: 128}");
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.cell->paging.pf_mask, 127);
    // UE_ID = 0x1C8 mod 4096 = 456: PF 456 with T = 512, N = 512.
    const NrPagingRecord *r = w.page(0x1C8, -1, 512);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pf, 456);
    EXPECT_EQ(w.records(), 1u);
    EXPECT_EQ(w.load_sum(), 0);
    // Inside the window the 512-frame record counts once.
    ASSERT_NE(w.page(0x50, -1, 512), nullptr);
    EXPECT_EQ(w.load_sum(), 1);
    EXPECT_EQ(nr_paging_load(w.cell, 0x50, 0), 1);
}

// RAN paging: the shorter of the RAN cycle and the default one, UE_ID mod
// 1024, the full I-RNTI; the same UE_ID and I-RNTI are kept once. With PEI
// the record first counts in its PEI group, as a core-network one.
TEST(NrPagingRecords, RanPagingRecords)
{
    PagingCell c("paging: {cycle: 64, n_frac: 2, ns: 2, pei_frame_offset: 1,"
                 " pei_n_subgroups: 2, n_po_per_pei: 2}");
    ASSERT_TRUE(c.ok);
    const uint64_t irnti = 0x12345678ABull;
    EXPECT_EQ(nr_paging_add_ran_ue(c.cell, 1024 + 77, 8, irnti), 6);
    EXPECT_EQ(nr_paging_add_ran_ue(c.cell, 77, 8, irnti), 6);
    EXPECT_EQ(c.records(), 1u);
    EXPECT_EQ(nr_paging_add_ran_ue(c.cell, 77, 5, irnti + 1), 5);
    EXPECT_EQ(c.records(), 2u);
    // T = 64, N = 32: PF = 2 x (77 mod 32) = 26, i_s = (77 / 32) mod 2 = 0,
    // PEI group 0; subgroup (77 / 64) mod 2 = 1.
    const NrPagingRecord *r =
            list_first_entry(&c.cell->paging_lists[26 % NR_PAGING_LISTS], NrPagingRecord, link);
    EXPECT_EQ(r->ue_id, 77);
    EXPECT_EQ(r->identity, irnti);
    EXPECT_EQ(r->pf, 26);
    EXPECT_EQ(r->i_s, 0);
    EXPECT_EQ(r->pei_subgroup, 1);
    EXPECT_EQ(r->stage, NR_PAGING_STAGE_PEI);
    // The 32-frame record (N = 16: PF 2 x (77 mod 16) = 26) adds frame 58.
    EXPECT_EQ(nr_paging_load(c.cell, 26, 0), 2);
    EXPECT_EQ(nr_paging_load(c.cell, 58, 0), 1);
    EXPECT_EQ(nr_paging_load(c.cell, 26, 1), 0);
    // Not a standalone cell: nothing queued.
    c.cell->sa = 0;
    EXPECT_EQ(nr_paging_add_ran_ue(c.cell, 5, 6, 1), -1);
    EXPECT_EQ(c.page(5), nullptr);
}

// The release: a record in its PEI stage moves its counts from the PEI
// group (i_s >> log2 POs per PEI occasion) to its PO in every frame of the
// window, with its beams cleared; a paged record leaves and takes its
// counts with it.
TEST(NrPagingRecords, ReleaseMovesThenFrees)
{
    PagingCell c("paging: {cycle: 32, n_frac: 1, ns: 4, pei_frame_offset: 0,"
                 " pei_n_subgroups: 1, n_po_per_pei: 4}, edrx: true");
    ASSERT_TRUE(c.ok);
    // UE_ID 0x1D3 = 467: T = 32, N = 32, PF 19, i_s = (467 / 32) mod 4 = 2.
    NrPagingRecord *r = c.page(0x1D3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->pf, 19);
    ASSERT_EQ(r->i_s, 2);
    std::vector<int> frames;
    for (int f = 19; f <= 1023; f += 32)
        frames.push_back(f);
    for (int f : frames)
        ASSERT_EQ(nr_paging_load(c.cell, f, 0), 1) << f; // PEI group 2 >> 2 = 0
    r->served = 1;
    nr_paging_record_done(c.cell, r);
    EXPECT_EQ(r->stage, NR_PAGING_STAGE_PAGE);
    EXPECT_EQ(r->served, 0u);
    for (int f : frames) {
        EXPECT_EQ(nr_paging_load(c.cell, f, 0), 0) << f;
        EXPECT_EQ(nr_paging_load(c.cell, f, 2), 1) << f;
    }
    EXPECT_EQ(c.load_sum(), (int)frames.size());
    nr_paging_record_done(c.cell, r);
    EXPECT_EQ(c.records(), 0u);
    EXPECT_EQ(c.load_sum(), 0);
}
