// NR neighbours of NR cells and their SSB measurement timing: the parser's
// refusals, the values an internal neighbour takes from its cell, a cell's
// SMTC from its SSB slots, SMTC merges (checked by a python model of the
// TS 38.331 SSB-MTC windows), the guarded-window collision test against a
// brute-force slot walk, and the UE measurement-object search.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "nr_cell_fixture.h"
#include "test_util.h"

#include "api/com.h"
#include "common/json_parse.h"
#include "enb/engine/enb_com_cell.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_ncell.h"
#include "libcutils/alloc.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

const std::string dddsu = "tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10,"
                          " ul_slots: 1, ul_symbols: 2}}";

// A TDD cell at 30 kHz on its own RF port with @p extra keys.
std::string
cell(int id, const std::string &extra, int arfcn = 632628, bool sa = true)
{
    std::string keys = nr_cell_test::nr_cell_keys;
    keys.replace(keys.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: " + std::to_string(arfcn));
    return "{cell_id: " + std::to_string(id) + ", rf_port: " + std::to_string(id - 1) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '11110000', ssb_period: 20, " + keys +
           (sa ? ", plmn_list: [{plmn: '00101', reserved: false, tac: 7}]" : "") +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string
cells(const std::vector<std::string> &l)
{
    std::string s;
    for (size_t i = 0; i < l.size(); i++)
        s += (i ? ", " : "") + l[i];
    s += "], rf_ports: [{}";
    for (size_t i = 1; i < l.size(); i++)
        s += ", {}";
    return s;
}

// An external NR neighbour on band n78 at 30 kHz.
std::string
ext(int pci, int ssb_arfcn = 640000, const std::string &extra = "")
{
    return "{rat: 'nr', ssb_nr_arfcn: " + std::to_string(ssb_arfcn) +
           ", dl_nr_arfcn: 640008, ul_nr_arfcn: 640008, n_id_cell: " + std::to_string(pci) +
           ", gnb_id_bits: 24, nr_cell_id: 0x123456001, tac: 5, band: 78,"
           " ssb_subcarrier_spacing: 30, ssb_period: 40, ssb_offset: 22, ssb_duration: 2" +
           extra + "}";
}

const NrNcell *
ncell_at(const NrCell *c, int i)
{
    const ListHead *p = c->cell_common.ncell_list.next;
    for (int k = 0; k < i; k++)
        p = p->next;
    return reinterpret_cast<const NrNcell *>(list_entry(p, LteNcell, link));
}

TEST_F(NrCellEnb, NeighboursExternalAndInternal)
{
    build(cells({cell(1, "ncell_list: [" + ext(1) + ", " +
                                 ext(2, 640000,
                                     ", ssb_rsrp_individual_offset: -6, handover_target: false") +
                                 ", {rat: 'nr', cell_id: 2, ssb_rsrq_individual_offset: 24},"
                                 " {rat: 'eutra', n_id_cell: 3, dl_earfcn: 3350,"
                                 " allowed_meas_bandwidth: 100, antenna_port_1: false,"
                                 " cell_id: 0x1a2d003, tac: 1}]"),
                 cell(2, "", 640008)}));
    NrCell *c = nr_cell(0), *c2 = nr_cell(1);
    // Newest first; the E-UTRA record is appended at the end.
    const NrNcell *in = ncell_at(c, 0), *b = ncell_at(c, 1), *a = ncell_at(c, 2);
    ASSERT_EQ(in->type, NCELL_TYPE_NR);
    EXPECT_EQ(in->cell_id, 2);
    EXPECT_EQ(in->n_id_cell, c2->n_id_cell);
    EXPECT_EQ(in->ssb_nr_arfcn, c2->ssb_nr_arfcn);
    EXPECT_EQ(in->dl_nr_arfcn, 640008);
    EXPECT_EQ(in->ul_nr_arfcn, 640008);
    EXPECT_EQ(in->nr_cell_id, c2->nr_cell_identity);
    EXPECT_EQ(in->gnb_id_bits, 28);
    EXPECT_EQ(in->tac, 7); // the cell's TAC
    EXPECT_EQ(in->band_count, 1);
    EXPECT_EQ(in->bands[0], 78);
    EXPECT_EQ(in->ssb_mu, 1);
    EXPECT_EQ(in->rsrq_offset, 30);
    EXPECT_EQ(in->rsrp_offset, 15);
    // Four SSBs in slots 0 and 1 of the half frame: subframe 0.
    EXPECT_EQ(in->smtc.present, 1);
    EXPECT_EQ(in->smtc.period, 2);
    EXPECT_EQ(in->smtc.offset, 0);
    EXPECT_EQ(in->smtc.duration, 0);
    EXPECT_EQ(b->n_id_cell, 2);
    EXPECT_EQ(b->rsrp_offset, 9);
    EXPECT_EQ(b->handover_target, 0);
    EXPECT_EQ(a->cell_id, -1);
    EXPECT_EQ(a->n_id_cell, 1);
    EXPECT_EQ(a->nr_cell_id, UINT64_C(0x123456001));
    EXPECT_EQ(a->gnb_id_bits, 24);
    EXPECT_EQ(a->tac, 5);
    EXPECT_EQ(a->smtc.period, 3);
    EXPECT_EQ(a->smtc.offset, 22);
    EXPECT_EQ(a->smtc.duration, 1);
    EXPECT_EQ(a->handover_target, 1);
    EXPECT_EQ(a->cell_redirect_target, 1);
    EXPECT_EQ(a->allowed_during_eps_fallback, 0);
    EXPECT_EQ(a->direct_forwarding_available, 1);
    // Neighbour SMTC: {20, 0, 0} with twice {40, 22, 1}: 22 mod 20 = 2 is
    // in the first half frame too, so {20, 0, 3}.
    EXPECT_EQ(c->ncell_smtc.present, 1);
    EXPECT_EQ(c->ncell_smtc.period, 2);
    EXPECT_EQ(c->ncell_smtc.offset, 0);
    EXPECT_EQ(c->ncell_smtc.duration, 3);
    EXPECT_EQ(c->eutra_duplex_bits, 0x80); // band 7, FDD
    EXPECT_EQ(c2->ncell_smtc.present, 0);
}

struct Refusal {
    const char *name;
    std::vector<std::string> cells;
    int status;
    std::string err;
};

TEST_F(NrCellEnb, NeighbourRefusals)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const Refusal cases[] = {
            {"SamePair",
             {cell(1, "ncell_list: [" + ext(1) + ", " + ext(1) + "]")},
             10,
             "a neighbour cell SSB NR-ARFCN 640000 PCI 1 is already defined"},
            {"SameCellId",
             {cell(1, "ncell_list: [{rat: 'nr', cell_id: 2}, {rat: 'nr', cell_id: 2}]"),
              cell(2, "", 640008)},
             10,
             "a neighbour cell with cell_id 2 is already defined"},
            {"Band",
             {cell(1, "ncell_list: [" + ext(1, 640000, ", band: 1000") + "]")},
             10,
             "invalid frequency band"},
            {"SsbScs",
             {cell(1, "ncell_list: [" + ext(1, 640000, ", ssb_subcarrier_spacing: 15") + "]")},
             10,
             "SSB subcarrier spacing not supported on this band"},
            {"SsbOffset",
             {cell(1, "ncell_list: [" + ext(1, 640000, ", ssb_period: 5") + "]")},
             10,
             "ssb_offset"},
            {"Unknown",
             {cell(1, "ncell_list: [{rat: 'nr', cell_id: 9}]")},
             1,
             "Could not find NR cell ID 0x9\n"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT((no_leak_check(), build(cells(r.cells))), testing::ExitedWithCode(r.status),
                    testing::HasSubstr(r.err));
    }
}

// The SA and DL-only refusals of the content filler, with their texts.
TEST_F(NrCellEnb, FillRefusesNonStandaloneAndDlOnlyCells)
{
    build(cells({cell(1, ""), cell(2, "", 640008, false)}));
    NrCell *sa = nr_cell(0), *nsa = nr_cell(1);
    NrNcell n = {};
    n.type = NCELL_TYPE_NR;
    n.cell_id = 2;
    n.tac = NR_NCELL_TAC_CELL;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_nr_ncell_content(&n, nsa, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cell ID 0x2\n is not a SA cell (no SIB1)");
    EXPECT_EQ(fill_nr_ncell_content(&n, nsa, 0), 0);
    const int32_t ul = sa->ul_nr_arfcn;
    sa->ul_nr_arfcn = 0;
    n.cell_id = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_nr_ncell_content(&n, sa, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SDL cell ID 0x1 cannot be set as a neighbour cell\n");
    sa->ul_nr_arfcn = ul;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_nr_ncell_content(&n, nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not find NR cell ID 0x1\n");
}

// SMTC of a cell at mu 1 whose SSBs sit in slots 2..5 of the half frame.
TEST(NrSmtc, CellSmtcFromSsbSlots)
{
    NrCell *c = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    NrCellParams p = {};
    p.ssb_period = 2; // 20 ms
    uint8_t map[10] = {0, 0, 1, 1, 1, 1, 0, 0, 0, 0};
    c->params = &p;
    c->mu = 1;
    c->ssb_slot_map = map;
    for (int off : {0, 1, 3}) {
        c->ssb_offset = (uint8_t)off;
        NrSmtc s = {};
        nr_cell_get_smtc(&s, c);
        EXPECT_EQ(s.present, 1);
        EXPECT_EQ(s.period, 2);
        EXPECT_EQ(s.offset, 1 + 5 * off);
        EXPECT_EQ(s.duration, 1);
    }
    free(c);
}

TEST(NrSmtc, MergeExamples)
{
    struct {
        NrSmtc acc, add, want;
    } const cases[] = {
            {{1, 2, 2, 0}, {1, 3, 22, 1}, {1, 2, 2, 1}},
            {{1, 2, 2, 0}, {1, 3, 27, 0}, {1, 0, 2, 0}},
            {{0, 0, 0, 0}, {1, 4, 33, 2}, {1, 4, 33, 2}},     // first add: a copy
            {{1, 5, 150, 4}, {1, 5, 151, 4}, {1, 5, 150, 4}}, // sf1..sf5 at most
    };
    for (const auto &c : cases) {
        NrSmtc a = c.acc;
        const int d = nr_smtc_add(&a, &c.add);
        EXPECT_EQ(a.present, 1);
        EXPECT_EQ(a.period, c.want.period);
        EXPECT_EQ(a.offset, c.want.offset);
        EXPECT_EQ(a.duration, c.want.duration);
        EXPECT_EQ(d, c.want.duration);
    }
}

// Every pair of windows merged; a python model of TS 38.331 SSB-MTC
// (periodicityAndOffset, duration in subframes) checks over 160 subframes
// that the result is a valid SSB-MTC no longer than both periods and that
// every subframe of both windows lies in the merged one, unless the merged
// window would pass 5 subframes.
TEST(NrSmtc, MergesAgainstPythonModel)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    std::string lines;
    for (int p1 = 0; p1 < NR_SMTC_PERIODS; p1 += 1)
        for (int p2 = 0; p2 < NR_SMTC_PERIODS; p2++)
            for (int o1 = 0; o1 < nr_smtc_period_sf[p1]; o1 += 3)
                for (int o2 = 0; o2 < nr_smtc_period_sf[p2]; o2 += 7)
                    for (int d1 : {0, 2})
                        for (int d2 : {1, 4}) {
                            NrSmtc a = {1, (uint8_t)p1, (uint8_t)o1, (uint8_t)d1};
                            const NrSmtc b = {1, (uint8_t)p2, (uint8_t)o2, (uint8_t)d2};
                            nr_smtc_merge(&a, &b);
                            char l[96];
                            snprintf(l, sizeof(l), "%d %d %d %d %d %d %d %d %d\n",
                                     nr_smtc_period_sf[p1], o1, d1 + 1, nr_smtc_period_sf[p2], o2,
                                     d2 + 1, nr_smtc_period_sf[a.period], a.offset, a.duration + 1);
                            lines += l;
                        }
    const std::string model = R"PY(
import sys
def window(p, o, d):
    return {t for t in range(160) if (t - o) % p < d}
bad = n = 0
for line in open(sys.argv[1]):
    p1, o1, d1, p2, o2, d2, p, o, d = map(int, line.split())
    n += 1
    if p not in (5, 10, 20, 40, 80, 160) or not 0 <= o < p or not 1 <= d <= 5 or p > min(p1, p2):
        bad += 1; print("invalid", line.strip()); continue
    need = window(p1, o1, d1) | window(p2, o2, d2)
    # the smallest window of period p at offset o that holds both
    span = max(((t - o) % p) + 1 for t in need)
    if span <= 5 and not need <= window(p, o, d):
        bad += 1; print("uncovered", line.strip())
    if span > 5 and d != 5:
        bad += 1; print("not widest", line.strip())
print("checked", n, "bad", bad)
)PY";
    char d[] = "/tmp/norvex_smtc_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    const std::string dir = d;
    std::ofstream(dir + "/m.py") << model;
    std::ofstream(dir + "/cases") << lines;
    int st = 0;
    const std::string out =
            norvex_test::run_command("/usr/bin/python3 " + dir + "/m.py " + dir + "/cases", &st);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    EXPECT_THAT(out, testing::HasSubstr(" bad 0\n"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("checked 0 ")));
}

// Collision of a periodic resource with some slot of a window, walked over
// the common period.
int
brute_free(const std::vector<int> &window, int g, int offset, int period, int length)
{
    const int l = std::lcm(g, period);
    for (int w : window)
        for (int t = w; t < l; t += g)
            if (((t - offset) % period + period) % period < length)
                return 0;
    return 1;
}

TEST(NrSmtc, GuardedWindowCollisions)
{
    struct Case {
        NrSmtc s;
        int quarter, mu;
        std::vector<int> window; // slots of the guarded window, from the definition
    } const cases[] = {
            // mu 1, {20 sf, offset 2, 1 sf}: half a subframe before slot 4, 2 subframes.
            {{1, 2, 2, 0}, 0, 1, {3, 4, 5, 6}},
            // with the quarter guard: 2^0 + 2 slots from slot 4.
            {{1, 2, 2, 0}, 1, 1, {4, 5, 6}},
            // mu 0, offset 0: from the last subframe of the period, d + 3 subframes.
            {{1, 1, 0, 1}, 0, 0, {9, 0, 1, 2}},
            // mu 2, {40 sf, offset 13, 2 sf}: 2 slots before slot 52, 4 subframes.
            {{1, 3, 13, 1}, 0, 2, {50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61}},
            // mu 2, quarter guard: 1 slot before, 2 + 8 slots.
            {{1, 3, 13, 1}, 1, 2, {51, 52, 53, 54, 55, 56, 57, 58, 59, 60}},
            // mu 1, offset 0: wraps to the end of the period.
            {{1, 0, 0, 0}, 0, 1, {9, 0, 1, 2}},
    };
    for (const Case &c : cases) {
        const int g = nr_smtc_period_sf[c.s.period] << c.mu;
        for (int period : {g, 2 * g, g / 5 > 0 ? g / 5 : g, 5})
            for (int length : {1, 2, 3})
                for (int offset = 0; offset < period; offset++) {
                    if (period % g != 0 && g % period != 0)
                        continue;
                    EXPECT_EQ(nr_smtc_window_is_free(&c.s, offset, period, length, c.quarter, c.mu),
                              brute_free(c.window, g, offset, period, length))
                            << "mu " << c.mu << " quarter " << c.quarter << " offset " << offset
                            << " period " << period << " length " << length;
                }
    }
}

// An LTE cell's NR neighbour naming an NR cell of the base station and its
// NR-DC candidate: both are completed once the NR cells exist, and their
// SMTCs accumulate in the LTE cell's.
TEST_F(NrCellEnb, LteCellNrNeighbourAndCandidate)
{
    build(cells({cell(1, ""), cell(2, "ssb_offset: 10", 640008)}));
    LteCell *lte = static_cast<LteCell *>(calloc(1, sizeof(LteCell)));
    lte->cell_common.type = CELL_TYPE_LTE;
    lte->cell_common.enb = enb;
    init_list_head(&lte->cell_common.ncell_list);
    JSONParseContext *pc = json_parse_ctx_new(1);
    JSONValue *e = json_parse(pc, "{rat: 'nr', cell_id: 2, tac: 9}", "n", 1, 1);
    ASSERT_NE(e, nullptr);
    NrNcell *n = nr_parse_ncell_list(&lte->cell_common, e, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->ssb_nr_arfcn, 0); // filled later
    int32_t scg[1] = {1};
    lte->nr_scg_cell_id = scg;
    lte->nr_scg_count = 1;
    LteCell *list[1] = {lte};
    LteCell **saved = enb->lte_cells;
    const int saved_count = enb->lte_cell_count;
    enb->lte_cells = list;
    enb->lte_cell_count = 1;
    enb_resolve_nr_scg_cells(enb);
    enb->lte_cells = saved;
    enb->lte_cell_count = saved_count;
    EXPECT_EQ(n->ssb_nr_arfcn, nr_cell(1)->ssb_nr_arfcn);
    EXPECT_EQ(n->n_id_cell, nr_cell(1)->n_id_cell);
    EXPECT_EQ(n->tac, 9); // given, kept
    // Candidate {20, 0, 0} then the neighbour {20, 10, 0}: 10 mod 20 lies in
    // the other half frame, so the period drops to 10 ms with both at 0.
    EXPECT_EQ(n->smtc.offset, 10);
    EXPECT_EQ(lte->nr_smtc.present, 1);
    EXPECT_EQ(lte->nr_smtc.period, 1);
    EXPECT_EQ(lte->nr_smtc.offset, 0);
    EXPECT_EQ(lte->nr_smtc.duration, 0);
    lte_ncell_list_free(&lte->cell_common.ncell_list);
    free(lte);
    json_free(e);
    json_parse_ctx_free(pc);
}

// The run-time neighbour commands on an NR cell: an internal NR neighbour
// and a TDD E-UTRA one are added with their SMTC and duplex bits, a
// neighbour naming no cell is refused with the list untouched, and a
// removal rebuilds the accumulated values from what remains.
TEST_F(NrCellEnb, RunTimeNeighbourCommands)
{
    build(cells({cell(1, ""), cell(2, "", 640008)}));
    NrCell *c = nr_cell(0);
    JSONParseContext *pc = json_parse_ctx_new(1);
    auto call = [&](void (*fn)(ComRequest *, int), const std::string &text) {
        ComRequest req{};
        req.opaque = enb;
        req.msg = json_parse(pc, text.c_str(), "m", 1, 1);
        req.msg_ctx = pc;
        req.reply = json_new_object();
        fn(&req, COM_CALL_MAIN);
        std::string err = req.error_text ? req.error_text : "";
        tvk_free(req.error_text);
        json_free(req.reply);
        json_free(req.msg);
        return err;
    };
    EXPECT_EQ(call(enb_com_ncell_list_add, "{cell_id: 1, ncell: {cell_id: 2}}"), "");
    ASSERT_EQ(ncell_at(c, 0)->type, NCELL_TYPE_NR);
    EXPECT_EQ(ncell_at(c, 0)->n_id_cell, nr_cell(1)->n_id_cell);
    EXPECT_EQ(c->ncell_smtc.present, 1);
    EXPECT_EQ(call(enb_com_ncell_list_add,
                   "{cell_id: 1, ncell: {rat: 'eutra', n_id_cell: 3, dl_earfcn: 38000,"
                   " allowed_meas_bandwidth: 100, antenna_port_1: false, cell_id: 0x1a2d003,"
                   " tac: 1}}"),
              "");
    EXPECT_EQ(c->eutra_duplex_bits, 0x60); // band 38, TDD
    EXPECT_NE(call(enb_com_ncell_list_add, "{cell_id: 1, ncell: {cell_id: 9}}")
                      .find("NR cell ID 0x9 cannot be set as a neighbour cell"),
              std::string::npos);
    EXPECT_EQ(ncell_at(c, 0)->n_id_cell, nr_cell(1)->n_id_cell);
    EXPECT_EQ(call(enb_com_ncell_list_del,
                   "{cell_id: 1, n_id_cell: " + std::to_string(nr_cell(1)->n_id_cell) + "}"),
              "");
    EXPECT_EQ(c->ncell_smtc.present, 0);
    EXPECT_EQ(c->eutra_duplex_bits, 0x60);
    EXPECT_EQ(call(enb_com_ncell_list_del, "{cell_id: 1, n_id_cell: 77}"),
              "Unknown neighbour cell PCI 77");
    json_parse_ctx_free(pc);
}

TEST_F(NrCellEnb, MeasurementObjectSearch)
{
    build(cells({cell(1, "")}));
    const NrCell *c = nr_cell(0);
    std::vector<NrMeasObj> objs(NR_MEAS_OBJ_MAX + 1);
    int count = 0, added = 0;
    const uint16_t other_bands[2] = {1, 3};
    EXPECT_EQ(nr_meas_add_cell_object(other_bands, 2, objs.data(), &count, c, &added), -1);
    EXPECT_EQ(count, 0);
    const uint16_t bands[2] = {3, 78};
    EXPECT_EQ(nr_meas_add_cell_object(bands, 2, objs.data(), &count, c, &added), 0);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(objs[0].ssb_nr_arfcn, c->ssb_nr_arfcn);
    EXPECT_EQ(objs[0].band, 78);
    EXPECT_EQ(objs[0].ssb_mu, 1);
    EXPECT_EQ(objs[0].smtc.duration, 0);
    added = 0;
    EXPECT_EQ(nr_meas_add_cell_object(bands, 2, objs.data(), &count, c, &added), 0);
    EXPECT_EQ(added, 0);
    // 64 objects of other carriers: the cell's is the 65th.
    for (int i = 0; i < NR_MEAS_OBJ_MAX; i++)
        objs[i].ssb_nr_arfcn = 100 + i;
    count = NR_MEAS_OBJ_MAX;
    EXPECT_EQ(nr_meas_add_cell_object(bands, 2, objs.data(), &count, c, &added), -2);
    EXPECT_EQ(count, NR_MEAS_OBJ_MAX);
}

} // namespace
