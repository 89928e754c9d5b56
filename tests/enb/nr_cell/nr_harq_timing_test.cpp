// k1/k2 resolution, the PDSCH/PUSCH time-domain lists and dl-DataToUL-ACK of
// NR cells over a matrix of TDD patterns and FDD, checked against the slot
// rules of TS 38.213 9.2.3 and TS 38.214 5.1.2.1 / 6.1.2.1 evaluated here
// from the pattern itself.
#include "enb/nr_cell/nr_harq_timing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "common/json_parse.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_srs_cfg.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <math.h>
#include <set>
#include <sstream>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Death statements stop in the middle of the start: what they allocated is
// not a leak.
void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

// One TDD pattern of a period: slot counts at the cell's numerology.
struct Pat {
    int period, dl_slots, dl_symbs, ul_slots, ul_symbs;
};

// Per-slot DL and UL symbol counts of one period.
void
pattern_symbs(const std::vector<Pat> &pats, std::vector<int> &dl, std::vector<int> &ul)
{
    dl.clear();
    ul.clear();
    for (const Pat &p : pats)
        for (int s = 0; s < p.period; s++) {
            int d = 0, u = 0;
            if (s < p.dl_slots)
                d = 14;
            else if (s == p.dl_slots)
                d = p.dl_symbs;
            if (s >= p.period - p.ul_slots)
                u = 14;
            else if (s == p.period - p.ul_slots - 1)
                u = p.ul_symbs;
            dl.push_back(d);
            ul.push_back(u);
        }
}

const int kPdschStart = 2; // PDSCH type A from symbol 2 (PDCCH on symbols 0-1)
const int kPdcchNeed = 2;  // DL symbols a slot needs for its PDCCH
const int kPucchNeed = 2;  // UL symbols a slot needs for the PUCCH region
const int kKmin = 4;

struct Cell {
    NrCell *cell = nullptr;
    NrCellParams params = {};
    JSONParseContext *ctx = nullptr;
    JSONValue *obj = nullptr;
    std::vector<int> dl, ul; // one period

    // @p pats empty: FDD.
    void build(int mu, const std::vector<Pat> &pats, const std::string &keys)
    {
        cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
        ASSERT_NE(cell, nullptr);
        ctx = json_parse_ctx_new(1);
        obj = json_parse(ctx, ("{" + keys + "}").c_str(), "t.cfg", 1, 1);
        ASSERT_NE(obj, nullptr) << json_parse_ctx_get_error(ctx);
        params.obj = obj;
        cell->params = &params;
        cell->cell_common.cell_id = 1;
        cell->mu = cell->ul_mu = (uint8_t)mu;
        cell->sa = 1;
        cell->is_tdd = !pats.empty();
        const int n20 = 20 << mu;
        if (pats.empty()) {
            dl.assign(1, 14);
            ul.assign(1, 14);
        } else {
            pattern_symbs(pats, dl, ul);
        }
        const int p = (int)dl.size();
        cell->tdd.dl_period = cell->tdd.ul_period = p;
        for (int s = 0; s < n20; s++) {
            cell->tdd.dl_symbs[s] = (uint8_t)dl[s % p];
            cell->tdd.ul_symbs[s] = (uint8_t)ul[s % p];
        }
        cell->pdsch.mapping_type = 0;
        cell->pdsch.start_symb = kPdschStart;
        cell->pdsch.n_symb = 14 - kPdschStart;
        cell->pdsch.k0 = 0;
        cell->pdsch.bwp_switch_k0 = -1;
        cell->pdsch.min_dl_symbs = kPdschStart + 3;
        cell->pdcch_symb_threshold = kPdcchNeed;
        cell->pucch.region_len = kPucchNeed;
        cell->pusch.start_symb = 0;
        cell->pusch.n_symb = 14;
        cell->pusch.min_ul_symb = 14;
        cell->harq.k_min = kKmin;
    }
    ~Cell()
    {
        if (cell) {
            nr_harq_timing_free(cell);
            tvk_free(cell);
        }
        json_free(obj);
        if (ctx)
            json_parse_ctx_free(ctx);
    }
    int dl_at(int s) const
    {
        return dl[s % dl.size()];
    }
    int ul_at(int s) const
    {
        return ul[s % ul.size()];
    }
};

// The slot rules, evaluated from the pattern (not from the cell's tables).
void
check_rules(const Cell &c, bool every_pdsch_slot)
{
    const NrHarqTiming *h = &c.cell->harq;
    const int n = 20 << c.cell->mu;
    std::set<int> ack(h->dl_ack, h->dl_ack + h->n_dl_ack);
    EXPECT_GE(h->n_dl_ack, 1);
    EXPECT_LE(h->n_dl_ack, 8);
    EXPECT_EQ((int)ack.size(), h->n_dl_ack) << "dl-DataToUL-ACK values repeat";
    for (int v : ack) {
        EXPECT_GE(v, kKmin);
        EXPECT_LE(v, 15);
    }
    for (int i = 0; i < n; i++) {
        const NrSlotTiming &t = h->slot[i];
        const bool pdsch_slot = c.dl_at(i) >= kPdschStart + 3;
        if (every_pdsch_slot && pdsch_slot) {
            EXPECT_GE(t.k1, 0) << "DL slot " << i << " has no HARQ-ACK slot";
        }
        if (!pdsch_slot) {
            EXPECT_EQ(t.pdsch_tdra, NR_TDRA_NONE) << "slot " << i;
            EXPECT_EQ(t.k1, -1) << "slot " << i;
            EXPECT_EQ(t.n_pusch, 0) << "slot " << i;
            continue;
        }
        // The PDSCH fits the DL symbols of its slot.
        ASSERT_LT(t.pdsch_tdra, h->n_pdsch_tdra);
        const NrPdschTdra &a = h->pdsch_tdra[t.pdsch_tdra];
        EXPECT_LE(a.start_symb + a.n_symb, c.dl_at(i)) << "slot " << i;
        EXPECT_EQ(a.k0, 0);
        if (t.k1 >= 0) {
            EXPECT_GE(t.k1, kKmin);
            EXPECT_GE(c.ul_at(i + t.k1), kPucchNeed)
                    << "HARQ-ACK of slot " << i << " in slot " << i + t.k1 << " without PUCCH";
            if (!t.k1_outside) {
                EXPECT_TRUE(ack.count(t.k1)) << "k1 " << (int)t.k1 << " not in the list";
            }
        }
        // Every PUSCH scheduled from here fits its UL slot.
        ASSERT_LE(t.n_pusch, 4);
        for (int k = 0; k < t.n_pusch; k++) {
            ASSERT_LT(t.pusch_tdra[k], h->n_pusch_tdra);
            const NrPuschTdra &e = h->pusch_tdra[t.pusch_tdra[k]];
            const int u = i + t.pusch_k2[k];
            EXPECT_EQ(e.k2, t.pusch_k2[k]);
            EXPECT_GE(e.k2, kKmin);
            EXPECT_GE(e.start_symb, 14 - c.ul_at(u));
            EXPECT_LE(e.start_symb + e.n_symb, 14);
        }
    }
    // Every full UL slot is reached by exactly one PUSCH of a PDCCH slot.
    for (int u = 0; u < n; u++) {
        if (c.ul_at(u) < 14)
            continue;
        int hits = 0;
        for (int k = kKmin; k <= 32; k++) {
            const int d = ((u - k) % n + n) % n;
            const NrSlotTiming &t = h->slot[d];
            for (int j = 0; j < t.n_pusch; j++)
                if (t.pusch_k2[j] == k) {
                    EXPECT_GE(c.dl_at(d), kPdcchNeed) << "PDCCH slot " << d;
                    hits++;
                }
        }
        EXPECT_EQ(hits, 1) << "UL slot " << u;
    }
    // Msg3: k2 = msg3_k2 - Delta from a DL slot.
    EXPECT_GE(h->msg3_k2, nr_msg3_delta(c.cell->ul_mu));
    EXPECT_LE(h->k1_max, 15);
    EXPECT_GE(h->k2_max, h->msg3_k2);
    int msg3 = 0;
    for (int i = 0; i < n; i++)
        if (h->slot[i].msg3_tdra != NR_TDRA_NONE) {
            msg3++;
            EXPECT_GE(c.dl_at(i), kPdschStart + 3);
            EXPECT_GE(c.ul_at(i + h->msg3_k2), 14);
            EXPECT_EQ(h->pusch_tdra[h->slot[i].msg3_tdra].k2,
                      h->msg3_k2 - nr_msg3_delta(c.cell->ul_mu));
        }
    EXPECT_GT(msg3, 0);
    // The indicator width covers the list.
    EXPECT_GE(1 << h->dl_ack_bits, h->n_dl_ack);
    EXPECT_LT(1 << h->dl_ack_bits, 2 * h->n_dl_ack);
}

struct MatrixCase {
    const char *name;
    int mu;
    std::vector<Pat> pats;
    std::string keys;
    bool auto_mode;
};

std::vector<MatrixCase>
matrix_cases()
{
    return {
            {"DDDSU", 1, {{5, 3, 10, 1, 2}}, "", true},
            {"DDDDDDDSUU", 1, {{10, 7, 6, 2, 4}}, "", true},
            {"DSUUU", 1, {{5, 1, 10, 3, 2}}, "", true},
            {"DDDSU+DDSUU", 1, {{5, 3, 10, 1, 2}, {5, 2, 10, 2, 2}}, "", true},
            {"DDDSU at 15 kHz", 0, {{5, 3, 10, 1, 2}}, "", true},
            {"DDDSU explicit",
             1,
             {{5, 3, 10, 1, 2}},
             "pdsch: {k1: [4, 8, 7, 6]}, pusch: {k2: [4], msg3_k2: 6}",
             false},
            {"DDDSU explicit one -1",
             1,
             {{5, 3, 10, 1, 2}},
             "pdsch: {k1: [-1, 8, 7, 6]}, pusch: {k2: 4, msg3_k2: 7}",
             false},
            {"FDD", 1, {}, "", false},
            {"FDD k1 k2", 0, {}, "pdsch: {k1: 6}, pusch: {k2: 5}", false},
    };
}

TEST(NrHarqTiming, PatternMatrix)
{
    for (const MatrixCase &mc : matrix_cases()) {
        SCOPED_TRACE(mc.name);
        Cell c;
        c.build(mc.mu, mc.pats, mc.keys);
        nr_resolve_k1_k2(c.cell);
        EXPECT_EQ(c.cell->harq.auto_mode, mc.auto_mode);
        check_rules(c, mc.auto_mode || mc.pats.empty());
    }
}

// The automatic result of DDDSU at 30 kHz (PUCCH in the special slot's
// two UL symbols), its text and a given Msg3 k2 kept.
TEST(NrHarqTiming, AutoTextAndGivenMsg3)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 2}}, "pusch: {msg3_k2: 9}");
    nr_resolve_k1_k2(c.cell);
    const NrHarqTiming *h = &c.cell->harq;
    ASSERT_TRUE(h->auto_mode);
    std::string want = "k1=[";
    for (int i = 0; i < h->auto_k1_len; i++)
        want += std::to_string(h->auto_k1[i]) + (i + 1 < h->auto_k1_len ? "," : "]");
    want += " k2=[";
    for (int i = 0; i < h->auto_k2_len; i++)
        want += std::to_string(h->auto_k2[i]) + (i + 1 < h->auto_k2_len ? "," : "]");
    EXPECT_EQ(std::string(h->auto_text), want);
    EXPECT_EQ(h->auto_k1_len, 4);
    EXPECT_EQ(h->auto_k2_len, 1);
    EXPECT_EQ(h->msg3_k2, 9);
    EXPECT_GT(h->auto_msg3_k2, 0);
    EXPECT_NE(h->auto_msg3_k2, 9);
}

// Nine distinct k1 with some at most 8: the list keeps 8 values and the
// slots left out are flagged (DCI 1_0 timing), with a warning.
TEST(NrHarqTiming, NineDistinctK1Warns)
{
    Cell c;
    // 20 slots: 17 DL, UL slots 17..19.
    c.build(1, {{20, 17, 0, 3, 0}},
            "pdsch: {k1: [-1, -1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 4, 4, -1]},"
            " pusch: {k2: [4, 4, 4], msg3_k2: 5}");
    testing::internal::CaptureStderr();
    nr_resolve_k1_k2(c.cell);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Not all k1 values could fit in dl-DataToUL-Ack. Scheduling may not be "
                       "optimal"),
              std::string::npos)
            << err;
    const NrHarqTiming *h = &c.cell->harq;
    ASSERT_EQ(h->n_dl_ack, 8);
    EXPECT_EQ(h->dl_ack_bits, 3);
    for (int i = 0; i < 40; i++) {
        const int k1 = h->slot[i].k1;
        if (k1 < 0)
            continue;
        const bool in = std::set<int>(h->dl_ack, h->dl_ack + 8).count(k1) > 0;
        EXPECT_EQ(h->slot[i].k1_outside, !in) << "slot " << i;
    }
}

TEST(NrHarqTiming, PuschListLimits)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 2}}, "");
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(nr_pusch_tdra_find_or_add(c.cell, 4 + i, 14, 0, 0), i);
    EXPECT_EQ(nr_pusch_tdra_find_or_add(c.cell, 4, 14, 0, 0), 0); // found again
    EXPECT_EQ(nr_pusch_tdra_find_or_add(c.cell, 30, 14, 0, 0), -1);
    for (int i = 0; i < 48; i++)
        EXPECT_EQ(nr_pusch_tdra_find_or_add(c.cell, 1 + i % 16, 1 + i / 16, 2, 1), i);
    EXPECT_EQ(nr_pusch_tdra_find_or_add(c.cell, 1, 5, 2, 1), -1);
    EXPECT_EQ(c.cell->harq.pusch_tdra_ext[0].flags, 0x11); // type B, extended table
    EXPECT_EQ(c.cell->harq.pusch_tdra[0].flags, 0);
    EXPECT_EQ(c.cell->harq.tdra_k2_max, 19);
    // The 17th normal entry the slot filler needs ends the start.
    EXPECT_EXIT((no_leak_check(), nr_pusch_fill_slot(c.cell, 31, 0, 4)), testing::ExitedWithCode(1),
                "Too many PUSCH TDRA");
    for (int i = 0; i < 16; i++)
        nr_pdsch_tdra_add(c.cell, 3 + i % 12, i / 12);
    EXPECT_EXIT((no_leak_check(), nr_pdsch_tdra_add(c.cell, 14, 5)), testing::ExitedWithCode(1),
                "Too many PDSCH TDRA");
}

struct Refusal {
    const char *name;
    std::vector<Pat> pats;
    std::string keys;
    int status;
    std::string err;
};

TEST(NrHarqTiming, Refusals)
{
    const Pat dddsu = {5, 3, 10, 1, 2};
    const std::vector<Refusal> cases = {
            {"k1 length",
             {dddsu},
             "pdsch: {k1: [4, 8, 7, 6, 6]}, pusch: {k2: 4}",
             10,
             "expecting 4 elements"},
            {"k1 range",
             {dddsu},
             "pdsch: {k1: [3, 8, 7, 6]}, pusch: {k2: 4}",
             10,
             "k1 must be 4<=k1<= 15 or -1; found 3"},
            {"k1 not UL",
             {dddsu},
             "pdsch: {k1: [5, 8, 7, 6]}, pusch: {k2: 4}",
             10,
             "k1[0] = 5 does not corresponds to an uplink slot"},
            {"k1 backwards",
             {dddsu},
             "pdsch: {k1: [14, 8, 7, 6]}, pusch: {k2: 4}",
             10,
             "k1[1] = 8: the PDSCH HARQ-ACK slots must be in increasing order"},
            {"k1 all -1",
             {dddsu},
             "pdsch: {k1: [-1, -1, -1, -1]}, pusch: {k2: 4}",
             10,
             "k1[0]: At least one k1 value must be different from -1"},
            {"k1 without k2",
             {dddsu},
             "pdsch: {k1: [4, 8, 7, 6]}",
             10,
             "k2 is absent while k1 is specified.\nAutomatic k1/k2 setting work together.\nAdd "
             "an explicit k2 configuration or remove explicit k1 configuration"},
            {"k2 length",
             {dddsu},
             "pdsch: {k1: [4, 8, 7, 6]}, pusch: {k2: [4, 4]}",
             10,
             "expecting 1 elements"},
            {"k2 above k1",
             {dddsu},
             "pdsch: {k1: [4, 8, 7, 6]}, pusch: {k2: 6}",
             10,
             "k2 must be <= k1 for all UL slots (slot=4: k2=6 k1=4)\n"},
            {"k2 from UL slot",
             {dddsu},
             "pdsch: {k1: [9, 8, 7, 6]}, pusch: {k2: 10}",
             10,
             "DL slot 34 corresponding UL slot 4 cannot contain PDCCH"},
            {"k2 range",
             {dddsu},
             "pdsch: {k1: [4, 8, 7, 6]}, pusch: {k2: 33}",
             10,
             "range is [4:32]"},
            {"msg3_k2 range", {dddsu}, "pusch: {msg3_k2: 2}", 10, "range is [3:32]"},
            {"auto too far",
             {{20, 18, 0, 2, 0}},
             "",
             10,
             "Automatic k1/k2 setting failed. Specify k1 and k2 array manually"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        Cell c;
        c.build(1, r.pats, r.keys);
        EXPECT_EXIT((no_leak_check(), nr_resolve_k1_k2(c.cell)), testing::ExitedWithCode(r.status),
                    testing::HasSubstr(r.err));
    }
}

// SRS symbols leave no room for any PUSCH.
TEST(NrHarqTiming, SrsLeavesNoPusch)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 2}}, "");
    memset(c.cell->srs.symbols, 14, sizeof(c.cell->srs.symbols));
    EXPECT_EXIT((no_leak_check(), nr_resolve_k1_k2(c.cell)), testing::ExitedWithCode(1),
                testing::HasSubstr("PUSCH start_symb incompatible with SRS"));
}

// A BWP without DMRS settings for a mapping type in use is refused; a
// BWP whose PUSCH object gave one set serves the type in use.
TEST(NrHarqTiming, PuschDmrsMappingTypes)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 2}}, "");
    NrUlBwp bwp[2];
    memset(bwp, 0, sizeof(bwp));
    bwp[0].bwp_id = 0;
    bwp[1].bwp_id = 1;
    c.cell->ul_bwp = bwp;
    c.cell->ul_bwp_count = 2;
    c.cell->pusch.mapping_type_b = 1; // the cell's own type B, not used by any entry
    nr_resolve_k1_k2(c.cell);
    for (int i = 0; i < c.cell->harq.n_pusch_tdra; i++)
        ASSERT_EQ(c.cell->harq.pusch_tdra[i].flags & 1, 1);
    c.cell->pusch.mapping_type_b = 0;
    c.cell->harq.n_pusch_tdra = 0;
    nr_pusch_tdra_find_or_add(c.cell, 4, 14, 0, 0); // type A only
    bwp[0].single_dmrs = 1;
    bwp[0].dmrs[0].present = 1;
    bwp[1].dmrs[1].present = 1; // only type B
    EXPECT_EXIT((no_leak_check(), nr_cell_check_pusch_dmrs_types(c.cell)),
                testing::ExitedWithCode(1),
                testing::HasSubstr("Cell 0x1 BWP #1: dmrs_mapping_type_a must be present"));
    bwp[1].dmrs[0].present = 1;
    nr_cell_check_pusch_dmrs_types(c.cell);
    EXPECT_TRUE(bwp[0].dmrs[0].present);
    c.cell->ul_bwp = nullptr;
    c.cell->ul_bwp_count = 0;
}

// UL Tx switching: each PUSCH of a slot gets its variants for every
// switching period up to the cell's largest, each clear of the switching
// time (TS 38.101-1 6.2B: 35, 140, 210 us) at the slot start, at the slot
// end, or both, and inside the UL symbols and before the SRS.
TEST(NrHarqTiming, UlTxSwitchVariants)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 4}}, "");
    c.cell->ul_tx_switch.enabled = 1;
    c.cell->ul_tx_switch.max_period_idx = 2;
    c.cell->srs.symbols[4] = 1;
    c.cell->srs.symbols[3] = 1;
    const int periods_us[3] = {35, 140, 210};
    const double symb_us = 1000.0 / (14 << 1);
    for (int u : {3, 4}) { // 4 UL symbols, then a full UL slot
        SCOPED_TRACE(u);
        ASSERT_GE(nr_pusch_fill_slot(c.cell, 4, 0, u), 1);
        const NrSlotTiming &t = c.cell->harq.slot[(u - 4 + 40) % 40];
        const int first = 14 - c.ul_at(u), end = 14 - 1;
        for (int j = 0; j < 3; j++) {
            const int sw = (int)ceil(periods_us[j] / symb_us - 1e-9);
            for (int q = 0; q < 3; q++) {
                // Expected start and end of the variant, worked out here.
                const int st = q == 1 ? first : std::max(sw, first);
                const int en = q == 0 ? end : std::min(end, 14 - sw);
                const uint8_t idx = t.ul_tx_sw_tdra[3 * j + q];
                if (en - st < 1) {
                    EXPECT_EQ(idx, NR_TDRA_NONE) << j << " " << q;
                    continue;
                }
                ASSERT_LT(idx, c.cell->harq.n_pusch_tdra_ext) << j << " " << q;
                const NrPuschTdra &e = c.cell->harq.pusch_tdra_ext[idx];
                EXPECT_EQ(e.k2, 4);
                EXPECT_EQ(e.start_symb, st) << j << " " << q;
                EXPECT_EQ(e.start_symb + e.n_symb, en) << j << " " << q;
                EXPECT_EQ(e.flags >> 4, 0); // not an extended-table entry
            }
        }
        EXPECT_EQ(t.ul_tx_sw_tdra[9], NR_TDRA_NONE);
    }
    // Without switching the variants stay empty.
    c.cell->ul_tx_switch.enabled = 0;
    ASSERT_GE(nr_pusch_fill_slot(c.cell, 5, 0, 4), 1);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(c.cell->harq.slot[39].ul_tx_sw_tdra[i], NR_TDRA_NONE);
}

// A satellite cell's first PUSCH of a DL slot also gets the allocations up
// to the slot end and up to the SRS symbols of the initial BWP; a further
// PUSCH of the slot keeps the slot's Msg3 allocation.
TEST(NrHarqTiming, SatelliteExtraEntriesAndMsg3)
{
    for (int ntn = 0; ntn < 2; ntn++) {
        SCOPED_TRACE(ntn);
        Cell c;
        c.build(1, {}, "");
        NrUlBwp bwp;
        memset(&bwp, 0, sizeof(bwp));
        bwp.srs.alloc.max_slot_symb = 2;
        c.cell->ul_bwp = &bwp;
        c.cell->ul_bwp_count = 1;
        c.cell->cell_common.ntn_band = (uint8_t)ntn;
        c.cell->pusch.start_symb = 1;
        c.cell->pusch.n_symb = 12;
        c.cell->srs.symbols[10] = 1;
        NrSlotTiming &t = c.cell->harq.slot[6];
        memset(t.pusch0_extra, NR_TDRA_NONE, sizeof(t.pusch0_extra)); // as a start leaves it
        ASSERT_EQ(nr_pusch_fill_slot(c.cell, 4, 0, 10), 12);
        if (!ntn) {
            EXPECT_EQ(t.pusch0_extra[0], NR_TDRA_NONE);
            EXPECT_EQ(t.pusch0_extra[1], NR_TDRA_NONE);
        } else {
            const NrPuschTdra *l = c.cell->harq.pusch_tdra;
            ASSERT_LT(t.pusch0_extra[0], c.cell->harq.n_pusch_tdra);
            ASSERT_LT(t.pusch0_extra[1], c.cell->harq.n_pusch_tdra);
            EXPECT_EQ(l[t.pusch0_extra[0]].start_symb, 1);
            EXPECT_EQ(l[t.pusch0_extra[0]].n_symb, 12); // min(12, 14 - 1)
            EXPECT_EQ(l[t.pusch0_extra[1]].n_symb, 11); // 14 - 2 - 1
            EXPECT_EQ(l[t.pusch0_extra[1]].k2, 4);
        }
        t.msg3_tdra = 3;
        ASSERT_GE(nr_pusch_fill_slot(c.cell, 5, 1, 11), 1);
        EXPECT_EQ(t.msg3_tdra, 3);
        ASSERT_GE(nr_pusch_fill_slot(c.cell, 4, 0, 10), 1);
        EXPECT_EQ(t.msg3_tdra, NR_TDRA_NONE);
        c.cell->ul_bwp = nullptr;
        c.cell->ul_bwp_count = 0;
    }
}

// The SIB1 row of a partial SS#0 slot reaches the slot's timing record
// (0-based); other slots keep row 0.
TEST(NrHarqTiming, Sib1RowInTheTimingRecord)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 2}}, "");
    c.cell->sib1_tdra_row[3] = 9;
    c.cell->sib1_tdra_row[13] = 1;
    nr_resolve_k1_k2(c.cell);
    EXPECT_EQ(c.cell->harq.slot[3].sib1_row, 8);
    EXPECT_EQ(c.cell->harq.slot[13].sib1_row, 0);
    EXPECT_EQ(c.cell->harq.slot[8].sib1_row, 0);
}

// A cell that requires SRS: the transmission scheme needs its SRS set,
// explicit or automatic.
TEST(NrHarqTiming, RequiredSrsSets)
{
    Cell c;
    c.build(1, {{5, 3, 10, 1, 2}}, "");
    c.cell->n_antenna_ul = 2;
    NrUlBwp bwp;
    struct Case {
        const char *name;
        int tx_config;      // 0 codebook, 1 non-codebook
        int explicit_usage; // usage of the one explicit set, -1 none
        int auto_usage;     // usage of the automatic set, -1 none
        const char *err;    // null: accepted
    };
    const Case cases[] = {
            {"CbNoSet", 0, -1, -1, "a SRS resource set with codebook usage must be present"},
            {"NcbNoSet", 1, -1, -1, "a SRS resource set with non-codebook usage must be present"},
            {"CbWrongSet", 0, NR_SRS_USAGE_NON_CODEBOOK, -1,
             "a SRS resource set with codebook usage must be present"},
            {"CbAutoAs", 0, -1, NR_SRS_USAGE_ANTENNA_SWITCHING,
             "SRS auto resource set with codebook usage must be present"},
            {"NcbAutoCb", 1, -1, NR_SRS_USAGE_CODEBOOK,
             "SRS auto resource set with non_codebook usage must be present"},
            {"CbSet", 0, NR_SRS_USAGE_CODEBOOK, -1, nullptr},
            {"NcbSet", 1, NR_SRS_USAGE_NON_CODEBOOK, -1, nullptr},
            {"CbAuto", 0, -1, NR_SRS_USAGE_CODEBOOK, nullptr},
            {"NcbAuto", 1, -1, NR_SRS_USAGE_NON_CODEBOOK, nullptr},
    };
    NrSrsResourceCfg res;
    memset(&res, 0, sizeof(res));
    res.ports_idx = 1; // 2 ports
    NrSrsResourceSet set;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (int required = 0; required < 2; required++) {
            memset(&bwp, 0, sizeof(bwp));
            memset(&set, 0, sizeof(set));
            bwp.tx_config = (uint8_t)k.tx_config;
            if (k.explicit_usage >= 0) {
                set.usage = (uint8_t)k.explicit_usage;
                set.n_res = 1;
                bwp.srs.sets = &set;
                bwp.srs.n_sets = 1;
                bwp.srs.res = &res;
                bwp.srs.n_res = 1;
            }
            if (k.auto_usage >= 0) {
                bwp.srs.srs_auto_set_count = 1;
                bwp.srs.auto_sets[0].usage = (uint8_t)k.auto_usage;
                bwp.srs.auto_sets[0].res.ports_idx = 2; // 4 ports
                bwp.srs.ncb_rsc_count = 3;
            }
            c.cell->srs.srs_required = (uint8_t)required;
            if (k.err && required) {
                EXPECT_EXIT((no_leak_check(), nr_bwp_srs_tx_scheme(c.cell, &bwp)),
                            testing::ExitedWithCode(1), testing::HasSubstr(k.err));
                continue;
            }
            nr_bwp_srs_tx_scheme(c.cell, &bwp);
            // Codebook: the 4 ports of the set; non-codebook: min(3, 2 antennas).
            const int layers =
                    k.auto_usage >= 0 && k.err == nullptr ? (k.tx_config == 0 ? 4 : 2) : 1;
            EXPECT_EQ(bwp.auto_n_layer, layers);
            if (k.explicit_usage == NR_SRS_USAGE_CODEBOOK) {
                EXPECT_EQ(bwp.cb_srs_ports, 2);
            }
        }
    }
}

// A base station record holding hand-built cells, for the cross-cell
// resolution.
struct Enb {
    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    Enb()
    {
        init_list_head(&enb->nr_cell_list);
    }
    void add(Cell &c, int id)
    {
        c.cell->cell_common.cell_id = (uint16_t)id;
        init_list_head(&c.cell->cell_common.kind_link);
        list_add_tail(&c.cell->cell_common.kind_link, &enb->nr_cell_list);
    }
    ~Enb()
    {
        for (ListHead *p = enb->nr_cell_list.next; p != &enb->nr_cell_list; p = p->next)
            nr_cell_links_free(list_entry(p, NrCell, cell_common.kind_link));
        tvk_free(enb);
    }
};

// SRS carrier switching of a PCell: every PUSCH gets the variant that ends
// one symbol before the SCells' largest SRS symbol count.
TEST(NrCellIds, SrsCarrierSwitching)
{
    for (int sw = 0; sw < 2; sw++) {
        SCOPED_TRACE(sw);
        Cell pc, sc;
        pc.build(1, {{5, 3, 10, 1, 2}}, "");
        sc.build(1, {{5, 3, 10, 1, 2}}, "");
        NrUlBwp pb, sb[2];
        memset(&pb, 0, sizeof(pb));
        memset(sb, 0, sizeof(sb));
        pb.srs.carrier_switching = (uint8_t)sw;
        pc.cell->ul_bwp = &pb;
        pc.cell->ul_bwp_count = 1;
        sb[0].srs.alloc.max_slot_symb = 3; // the first BWP counts, not the second
        sb[1].srs.alloc.max_slot_symb = 6;
        sc.cell->ul_bwp = sb;
        sc.cell->ul_bwp_count = 2;
        pc.cell->pusch.start_symb = 1;
        pc.cell->pusch.n_symb = 13;
        nr_resolve_k1_k2(pc.cell);
        nr_resolve_k1_k2(sc.cell);
        LteScellEntry e;
        memset(&e, 0, sizeof(e));
        e.cell_id = 2;
        e.ul_allowed = 1;
        e.rrc_configuration = 1;
        pc.cell->cell_common.scells = &e;
        pc.cell->cell_common.scell_count = 1;
        Enb enb;
        enb.add(pc, 1);
        enb.add(sc, 2);
        enb_nr_resolve_nrcells_ids(enb.enb);
        const NrHarqTiming *h = &pc.cell->harq;
        int n = 0;
        for (int d = 0; d < 40; d++)
            for (int p = 0; p < h->slot[d].n_pusch; p++) {
                const uint8_t idx = h->slot[d].srs_sw_tdra[p];
                if (!sw) {
                    EXPECT_EQ(idx, NR_TDRA_NONE);
                    continue;
                }
                const NrPuschTdra &a = h->pusch_tdra[h->slot[d].pusch_tdra[p]];
                ASSERT_LT(idx, h->n_pusch_tdra);
                const NrPuschTdra &b = h->pusch_tdra[idx];
                EXPECT_EQ(b.k2, a.k2);
                EXPECT_EQ(b.start_symb, a.start_symb);
                // Ends before the switching symbol and the 3 SRS symbols.
                EXPECT_EQ(b.start_symb + b.n_symb, 14 - 1 - 3);
                n++;
            }
        EXPECT_EQ(n > 0, sw == 1);
        pc.cell->cell_common.scells = nullptr;
        pc.cell->cell_common.scell_count = 0;
        pc.cell->ul_bwp = sc.cell->ul_bwp = nullptr;
        pc.cell->ul_bwp_count = sc.cell->ul_bwp_count = 0;
    }
}

// A TDD cell at 30 kHz with an FDD SUL cell at 15 kHz: the SUL slots under
// the cell's UL part are scheduled from the last SUL slot whose time holds
// a PDCCH slot of the cell; a PDCCH order to the SUL needs the same order
// on the SUL cell and a SUL PRACH.
TEST(NrCellIds, SulPairing)
{
    Cell tc, sc;
    // DDDDDDDSUU at 30 kHz: slots 0-6 DL, 7 special (6 DL), 8-9 UL.
    tc.build(1, {{10, 7, 6, 2, 4}}, "");
    sc.build(0, {}, "");
    tc.cell->sul_config.type = NR_SUL_SOURCE;
    tc.cell->sul.cell_id = 2;
    tc.cell->sul.prach_index = -1;
    sc.cell->sul_config.type = NR_SUL_SERVE;
    nr_resolve_k1_k2(tc.cell);
    nr_resolve_k1_k2(sc.cell);
    Enb enb;
    {
        enb.add(tc, 1);
        enb.add(sc, 2);
        tc.cell->prach.pdcch_order.configured = 1;
        tc.cell->prach.pdcch_order.preamble_type = 1;
        tc.cell->prach.pdcch_order.sul_ind = 1;
        EXPECT_EXIT((no_leak_check(), enb_nr_resolve_nrcells_ids(enb.enb)),
                    testing::ExitedWithCode(1),
                    testing::HasSubstr("SUL cell should be configured for PDCCH order if sul_ind "
                                       "is not set to \"normal_ul\"\n"));
        sc.cell->prach.pdcch_order.configured = 1;
        sc.cell->prach.pdcch_order.preamble_type = 1;
        // Still no SUL PRACH of the cell.
        EXPECT_EXIT((no_leak_check(), enb_nr_resolve_nrcells_ids(enb.enb)),
                    testing::ExitedWithCode(1), testing::HasSubstr("SUL cell should be"));
        sc.cell->redcap.half_duplex = 1;
        tc.cell->prach.pdcch_order.sul_ind = 0;
        EXPECT_EXIT((no_leak_check(), enb_nr_resolve_nrcells_ids(enb.enb)),
                    testing::ExitedWithCode(1),
                    testing::HasSubstr("SUL cell 2 used by TDD cell 1 cannot be half-duplex\n"));
        sc.cell->redcap.half_duplex = 0;
        enb_nr_resolve_nrcells_ids(enb.enb);
    }
    EXPECT_EQ(tc.cell->links.sul_cell, sc.cell);
    EXPECT_EQ(sc.cell->sul_config.cell_count, 1);
    // Every SUL slot of 20 ms is now reached from a DL slot of the SUL cell
    // whose time holds a PDCCH slot of the TDD cell, or from its own slot k2
    // earlier as before.
    const NrHarqTiming *h = &sc.cell->harq;
    std::vector<int> reached(20, 0);
    int extra = 0;
    for (int d = 0; d < 20; d++) {
        const NrSlotTiming &t = h->slot[d];
        ASSERT_LE(t.n_pusch, 4);
        for (int p = 0; p < t.n_pusch; p++) {
            reached[(d + t.pusch_k2[p]) % 20]++;
            EXPECT_EQ(h->pusch_tdra[t.pusch_tdra[p]].k2, t.pusch_k2[p]);
            if (p == 0)
                continue;
            extra++;
            // d's time (two 30 kHz slots) holds a PDCCH slot of the cell.
            const int a = tc.dl_at(2 * d), b = tc.dl_at(2 * d + 1);
            EXPECT_TRUE(a > kPdcchNeed || b > kPdcchNeed) << "SUL slot " << d;
            // The SUL slot k2(0) before the PUSCH and every one back to d's
            // successor hold no PDCCH slot of the cell.
            const int last = d + t.pusch_k2[p] - t.pusch_k2[0];
            EXPECT_GT(last, d);
            for (int i = d + 1; i <= last; i++)
                EXPECT_FALSE(tc.dl_at(2 * i) > kPdcchNeed || tc.dl_at(2 * i + 1) > kPdcchNeed)
                        << d << " " << i;
        }
    }
    EXPECT_GT(extra, 0);
    for (int u = 0; u < 20; u++)
        EXPECT_GE(reached[u], 1) << "SUL slot " << u;
    // Both UL numerology ranges hold both numerologies.
    EXPECT_EQ(tc.cell->links.ul_mu_min, 0);
    EXPECT_EQ(sc.cell->links.ul_mu_max, 1);
}

// The same matrix through an independent checker (tests/enb/nr_cell/
// nr_harq_check.py, written from TS 38.213 9.2.3 / 11.1 and TS 38.214
// 5.1.2.1 / 6.1.2.1), which derives the slot symbols from the pattern.
TEST(NrHarqTiming, PythonChecker)
{
    const std::string py = "/usr/bin/python3";
    if (access(py.c_str(), X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    const std::string script =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nr_cell/nr_harq_check.py";
    char path[] = "/tmp/nr_harq_check_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const MatrixCase &mc : matrix_cases()) {
        SCOPED_TRACE(mc.name);
        Cell c;
        c.build(mc.mu, mc.pats, mc.keys);
        nr_resolve_k1_k2(c.cell);
        const NrHarqTiming *h = &c.cell->harq;
        std::ostringstream o;
        o << mc.mu << " " << kKmin << " " << kPdschStart << " " << kPdcchNeed << " " << kPucchNeed
          << "\n";
        if (mc.pats.empty())
            o << "fdd";
        for (const Pat &p : mc.pats)
            o << p.period << "," << p.dl_slots << "," << p.dl_symbs << "," << p.ul_slots << ","
              << p.ul_symbs << " ";
        o << "\n" << (h->auto_mode ? 1 : 0) << "\n";
        for (int i = 0; i < h->n_dl_ack; i++)
            o << (int)h->dl_ack[i] << " ";
        o << "\n";
        for (int d = 0; d < (20 << mc.mu); d++) {
            const NrSlotTiming &t = h->slot[d];
            o << (int)t.k1 << " " << (int)t.k1_outside << " ";
            if (t.pdsch_tdra < h->n_pdsch_tdra)
                o << (int)h->pdsch_tdra[t.pdsch_tdra].start_symb << " "
                  << (int)h->pdsch_tdra[t.pdsch_tdra].n_symb;
            else
                o << "-1 0";
            o << " " << (int)t.n_pusch;
            for (int j = 0; j < t.n_pusch; j++) {
                const NrPuschTdra &e = h->pusch_tdra[t.pusch_tdra[j]];
                o << " " << (int)t.pusch_k2[j] << " " << (int)e.start_symb << " " << (int)e.n_symb;
            }
            o << "\n";
        }
        {
            std::ofstream f(path);
            f << o.str();
        }
        const std::string cmd = py + " " + script + " " + path + " 2>&1";
        FILE *pp = popen(cmd.c_str(), "r");
        ASSERT_NE(pp, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof(buf), pp))
            out += buf;
        const int st = pclose(pp);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("OK"), std::string::npos) << out;
    }
    unlink(path);
}

} // namespace
