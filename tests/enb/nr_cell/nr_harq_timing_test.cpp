// k1/k2 resolution, the PDSCH/PUSCH time-domain lists and dl-DataToUL-ACK of
// NR cells over a matrix of TDD patterns and FDD, checked against the slot
// rules of TS 38.213 9.2.3 and TS 38.214 5.1.2.1 / 6.1.2.1 evaluated here
// from the pattern itself.
#include "enb/nr_cell/nr_harq_timing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "common/json_parse.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <string.h>
#include <string>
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

TEST(NrHarqTiming, PatternMatrix)
{
    const std::vector<MatrixCase> cases = {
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
    for (const MatrixCase &mc : cases) {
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

} // namespace
