// MAC, DRX, paging and UE assistance settings of NR cells, the cell support
// tables (DSS pairing, SIB1 and SI-window PDCCH slots, reserved PRBs, SRS
// slot sharing, DCI sizes, slot event ring, RE rates), the run-time
// services and the UE options at start and at run time. Paging frames and
// occasions and the broadcast PDCCH slots are checked against a python
// TS 38.304 / TS 38.213 model.
#include "enb/nr_cell/nr_mac_cfg.h"

#include "nr_cell_fixture.h"
#include "test_util.h"

#include "common/json_field.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_cell/nr_ue_opts.h"
#include "libcutils/alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

// A parsed configuration text.
struct Json {
    explicit Json(const std::string &text)
    {
        ctx = json_parse_ctx_new(1);
        v = json_parse(ctx, text.c_str(), "t.cfg", 1, 1);
    }
    ~Json()
    {
        json_free(v);
        json_parse_ctx_free(ctx);
    }
    std::string error() const
    {
        return json_get_error(v);
    }
    JSONParseContext *ctx;
    JSONValue *v;
};

const std::string mac_base =
        "msg3_max_harq_tx: 5, ul_max_harq_tx: 5, dl_max_harq_tx: 5, ul_max_consecutive_retx: 30,"
        " dl_max_consecutive_retx: 30, periodic_bsr_timer: 20, retx_bsr_timer: 320,"
        " periodic_phr_timer: 500, prohibit_phr_timer: 200, phr_tx_power_factor_change: 'dB3'";
const std::string drx_base = "drx_inactivity_timer: 100, drx_retransmission_timer_dl: 8,"
                             " drx_retransmission_timer_ul: 8, long_drx_cycle: 40";

/* ---- MAC and DRX ---- */

TEST(NrMacConfig, ValueListsAndDerivedSlots)
{
    struct Case {
        const char *name;
        std::string mac;
        int mu;
        int has_sr;
        const char *err; ///< null: accepted
    };
    const std::vector<Case> cases = {
            {"RttNotSlotMultiple",
             "drx_config: {drx_on_duration_timer_ms: 10, drx_harq_rtt_dl: 30, " + drx_base + "}", 1,
             0, "DRX HARQ RTT should be a multiple of the DL slot duration"},
            {"SubMsNotSlotMultiple",
             "drx_config: {drx_on_duration_timer_sub_ms: 8, " + drx_base + "}", 1, 0,
             "DRX on_duration_timer should be a multiple of the DL slot duration"},
            {"SrProhibitNotBase", "sr_prohibit_timer: 100, sr_trans_max: 8", 0, 1,
             "invalid sr_prohibit_timer value 100"},
            {"SrTransMaxMissing", "sr_prohibit_timer: 8", 0, 1, "expecting 'sr_trans_max' field"},
            {"ShortCycleWithoutTimer",
             "drx_config: {drx_on_duration_timer_ms: 10, short_drx_cycle: 8, " + drx_base + "}", 0,
             0, "expecting 'drx_short_cycle_timer' field"},
            {"OnDurationMissing", "drx_config: {" + drx_base + "}", 0, 0,
             "expecting 'drx_on_duration_timer_ms' field"},
            {"Accepted", "drx_config: null", 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json j("{" + mac_base + ", " + c.mac + "}");
        ASSERT_NE(j.v, nullptr);
        NrMacCfg m;
        NrDrxCfg d;
        const int r = nr_parse_mac_config(&m, &d, j.v, c.mu, c.has_sr);
        if (c.err) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(j.error().find(c.err), std::string::npos) << j.error();
        } else {
            EXPECT_EQ(r, 0) << j.error();
            EXPECT_EQ(d.enabled, 0);
        }
    }

    // HARQ RTT 28 symbols: 2 slots; a 16/32 ms on-duration at 30 kHz: one
    // slot; the cycles in slots at 30 kHz.
    Json j("{" + mac_base +
           ", drx_config: {drx_on_duration_timer_sub_ms: 16, drx_harq_rtt_dl: 28,"
           " short_drx_cycle: 8, drx_short_cycle_timer: 2, " +
           drx_base + "}}");
    NrMacCfg m;
    NrDrxCfg d;
    ASSERT_EQ(nr_parse_mac_config(&m, &d, j.v, 1, 0), 0) << j.error();
    EXPECT_EQ(d.enabled, 1);
    EXPECT_EQ(d.harq_rtt_dl_symb, 28);
    EXPECT_EQ(d.harq_rtt_dl_slots, 2);
    EXPECT_EQ(d.harq_rtt_ul_slots, 4); // default 56 symbols
    EXPECT_EQ(d.on_duration_slots, 1);
    EXPECT_EQ(d.on_duration_ms, -1);
    EXPECT_EQ(d.long_cycle_slots, 80);
    EXPECT_EQ(d.short_cycle_slots, 16);
    EXPECT_EQ(d.retx_dl_slots, 8);
    EXPECT_EQ(d.inactivity_ms, 100);
    EXPECT_EQ(d.false_sr_heuristic, 1);
    EXPECT_EQ(d.forced_start_offset, -1);
    EXPECT_EQ(d.groups[8].on_duration_slots, 1);
    // MAC defaults and indices (TS 38.331 orders).
    EXPECT_EQ(m.periodic_bsr_timer, 4); // sf20
    EXPECT_EQ(m.retx_bsr_timer, 5);     // sf320
    EXPECT_EQ(m.periodic_phr_timer, 5); // sf500
    EXPECT_EQ(m.prohibit_phr_timer, 5); // sf200
    EXPECT_EQ(m.phr_power_factor_change, 1);
    EXPECT_EQ(m.time_alignment_tx_timer, 500);
    EXPECT_EQ(m.time_alignment_timer_dedicated, 7); // 0: infinity, last
    EXPECT_EQ(m.data_inactivity_timer, 16);         // 0: none, last
    EXPECT_EQ(m.enhanced_skip_ul_dynamic, 0);
    EXPECT_EQ(m.enhanced_skip_ul_configured, 1);
    EXPECT_EQ(m.sr_prohibit_timer_ext, NR_SR_PROHIBIT_NONE);

    // sr_prohibit_timer 192 ms: base 128 ms (index 8) and extension 0; 64
    // ms: base index 7, no extension.
    for (const auto &[ms, base, ext] :
         std::vector<std::tuple<int, int, int>>{{192, 8, 0},
                                                {1082, 8, 8},
                                                {64, 7, NR_SR_PROHIBIT_NONE},
                                                {0, 0, NR_SR_PROHIBIT_NONE}}) {
        Json k("{" + mac_base + ", sr_prohibit_timer: " + std::to_string(ms) +
               ", sr_trans_max: 64}");
        ASSERT_EQ(nr_parse_mac_config(&m, &d, k.v, 0, 1), 0) << k.error();
        EXPECT_EQ(m.sr_prohibit_timer, base) << ms;
        EXPECT_EQ(m.sr_prohibit_timer_ext, ext) << ms;
        EXPECT_EQ(m.sr_trans_max, 4);
    }
}

/* ---- Paging on a cell record ---- */

// A standalone TDD or FDD cell record with the values the paging reader
// reads.
struct PagingCell {
    PagingCell(int mu, int tdd_dl_period, int n_ssb)
    {
        cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
        cell->mu = cell->ul_mu = (uint8_t)mu;
        cell->slots_per_frame = 10 << mu;
        cell->is_tdd = tdd_dl_period > 0;
        cell->tdd.dl_period = tdd_dl_period;
        for (int s = 0; s < (20 << mu); s++)
            cell->tdd.dl_symbs[s] = 14;
        cell->pdcch_symb_threshold = 2;
        cell->pdsch.min_dl_symbs = 5;
        cell->nz_ssb_index_count = n_ssb;
        for (int i = 0; i < n_ssb; i++)
            cell->ssb_index_list[i] = (uint8_t)i;
        cell->dl_bwp_count = 1;
        cell->dl_bwp = static_cast<NrDlBwp *>(tvk_mallocz(sizeof(NrDlBwp)));
        cell->dl_bwp[0].paging_ss_id = 1;
        cell->search_space0_index = 0;
    }
    ~PagingCell()
    {
        tvk_free(cell->dl_bwp);
        tvk_free(cell);
    }
    int configure(const std::string &keys, std::string *err)
    {
        Json j("{" + keys + "}");
        const int r = nr_paging_configure(cell, &cell->paging, j.v);
        if (r < 0)
            *err = j.error();
        return r;
    }
    NrCell *cell;
};

TEST(NrPaging, DefaultsAndRefusals)
{
    std::string err;
    PagingCell c(1, 0, 1);
    ASSERT_EQ(c.configure("", &err), 0) << err;
    const NrPagingCfg &p = c.cell->paging;
    EXPECT_EQ(1 << p.log2_t, 128);
    EXPECT_EQ(1 << p.log2_n, 128);
    EXPECT_EQ(1 << p.log2_ns, 1);
    EXPECT_EQ(p.pf_offset, 0);
    EXPECT_EQ(p.pei_frame_offset, -1);
    EXPECT_EQ(p.pf_mask, 127);
    EXPECT_EQ(p.pf_mask2, 127);

    // A TDD DL/UL period of 20 ms at 30 kHz (40 slots).
    const std::string tdd_text =
            "Paging frames should be aligned on the TDD UL/DL period of 20 ms." +
            std::string(31, ' ') + "Set n_frac to at least 2 and pf_offset to an even value";
    struct Case {
        const char *name;
        int tdd_period;
        int ss0;
        std::string keys;
        std::string err; ///< "" accepted
    };
    const std::vector<Case> cases = {
            {"TddNFrac1", 40, 0, "paging: {n_frac: 1}", tdd_text},
            {"TddOddOffset", 40, 0, "paging: {n_frac: 2, pf_offset: 1}", tdd_text},
            {"TddEvenOffset", 40, 0, "paging: {n_frac: 2, pf_offset: 0}", ""},
            {"ShortTddNFrac1", 5, 0, "paging: {n_frac: 1}", ""},
            {"OffsetRange", 0, 0, "paging: {n_frac: 4, pf_offset: 4}", "range is [0:3]"},
            {"Ns4OnSs0", 0, 1, "paging: {ns: 4}", "Incompatible with paging on search space zero"},
            {"FirstMoOnSs0", 0, 1, "paging: {ns: 1, first_pdcch_mo_of_po: [0]}",
             "Incompatible with paging on search space zero"},
            {"FirstMoLength", 0, 0, "paging: {ns: 2, first_pdcch_mo_of_po: [0]}",
             "Expected an array of 2 elements"},
            // At 30 kHz with N = T / 2: 0 .. 140 << 2 - 1.
            {"FirstMoRange", 0, 0, "paging: {n_frac: 2, ns: 1, first_pdcch_mo_of_po: [560]}",
             "range is [0:559]"},
            {"PoPerPeiAboveNs", 0, 0, "paging: {ns: 2, pei_frame_offset: 0, n_po_per_pei: 4}",
             "must not exceed ns (2)"},
            // 4 POs of 8 SSBs cannot fit before the next paging frame (20
            // slots): the last one ends at slot 31.
            {"LastPoOverlaps", 0, 0, "paging: {ns: 4}",
             "Last Paging PDCCH monitoring occasion overlaps the next Paging Frame (slot = 31)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        PagingCell pc(1, k.tdd_period, k.name == std::string("LastPoOverlaps") ? 8 : 1);
        if (k.ss0) {
            pc.cell->dl_bwp[0].paging_ss_id = 0;
            pc.cell->search_space0_index = 0;
        }
        err.clear();
        const int r = pc.configure(k.keys, &err);
        if (k.err.empty()) {
            EXPECT_EQ(r, 0) << err;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(err.find(k.err), std::string::npos) << err;
        }
    }
}

TEST(NrPaging, PeiEdrxAndMonitoringOccasions)
{
    std::string err;
    // PEI without subgroup and PO counts: both 1, 12 bits.
    PagingCell a(0, 0, 1);
    ASSERT_EQ(a.configure("paging: {pei_frame_offset: 3}", &err), 0) << err;
    EXPECT_EQ(a.cell->paging.pei_subgroups, 0);
    EXPECT_EQ(a.cell->paging.pei_po_per_pei, 0);
    EXPECT_EQ(a.cell->paging.pei_bits, 12);
    ASSERT_EQ(a.configure("paging: {ns: 4, pei_frame_offset: 0, pei_n_subgroups: 8,"
                          " n_po_per_pei: 4}",
                          &err),
              0)
            << err;
    EXPECT_EQ(a.cell->paging.pei_bits, 32);
    // eDRX: every frame bit; the second mask drops log2(T / N) bits.
    ASSERT_EQ(a.configure("edrx: true, paging: {cycle: 64, n_frac: 4}", &err), 0) << err;
    EXPECT_EQ(a.cell->paging.pf_mask, 1023);
    EXPECT_EQ(a.cell->paging.pf_mask2, 1020);

    // TDD DDDSU at 30 kHz, PDCCH-capable D and S slots: 4 per 5 slots.
    PagingCell t(1, 5, 2);
    for (int s = 0; s < 40; s++)
        t.cell->tdd.dl_symbs[s] = s % 5 == 4 ? 0 : s % 5 == 3 ? 10 : 14;
    ASSERT_EQ(t.configure("paging: {ns: 2, first_pdcch_mo_of_po: [3, 8]}", &err), 0) << err;
    const NrPagingCfg &p = t.cell->paging;
    EXPECT_EQ(p.n_pdcch_slots, 4);
    EXPECT_EQ(p.pdcch_slot_rank[4], 255);
    // Occasion 3 is slot 3, occasion 4 slot 5; occasion 8 slot 10, 9 slot 11.
    EXPECT_EQ(p.po_first_slot[0], 3);
    EXPECT_EQ(p.po_last_slot[0], 5);
    EXPECT_EQ(p.po_first_slot[1], 10);
    EXPECT_EQ(p.po_last_slot[1], 11);
    EXPECT_EQ(p.last_slot, 11);

    // A PDSCH needs 12 DL symbols: the occasion on the S slot (10) is
    // skipped; a PO starting inside the previous one overlaps it.
    t.cell->pdsch.min_dl_symbs = 12;
    testing::internal::CaptureStdout();
    ASSERT_EQ(t.configure("paging: {ns: 2, first_pdcch_mo_of_po: [3, 4]}", &err), 0) << err;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warning: paging occurence 0 of paging occasion 0 will be skipped as it "
                       "happens on slot number 3, which does not have enough DL symbols\n"),
              std::string::npos)
            << out;
    EXPECT_NE(out.find("warning: PO 1 overlaps with previous PO\n"), std::string::npos) << out;
}

/* ---- Paging and broadcast PDCCH slots against the python model ---- */

std::string
cell_keys(int ss0, const std::string &bitmap, const std::string &extra)
{
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '" + bitmap +
           "', n_antenna_dl: 1, n_antenna_ul: 1, band: 78, dl_nr_arfcn: 632628, n_rb_dl: 106,"
           " ssb_period: 20, n_id_cell: 500, dmrs_type_a_pos: 2, " NR_TEST_PRACH ", " NR_TEST_PUCCH
           "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0},"
           " pdcch: {search_space0_index: " +
           std::to_string(ss0) +
           ", css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]},"
           " rar_al_index: 2, si_al_index: 2, al_index: 1},"
           " pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 6},"
           " cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 40,"
           " inactivity_timer: 10000, cell_barred: false, intra_freq_reselection: true,"
           " q_rx_lev_min: -70, si_window_length: 20, drb_config: [" +
           nr_cell_test::nr_test_drb9 +
           "], plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
           " tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10, ul_slots: 1,"
           " ul_symbols: 2}}" +
           extra + "}";
}

std::string
int_list(const uint8_t *v, int n)
{
    std::string s = "[";
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

class NrPagingModel : public NrCellEnb
{
  protected:
    // One case for the model: the cell's TDD symbols, SSBs and tables.
    std::string describe(const char *kind, const std::string &body)
    {
        const NrCell *c = nr_cell(0);
        const int n20 = 20 << c->mu;
        std::vector<uint8_t> ssb(n20);
        for (int s = 0; s < n20; s++)
            ssb[s] = 0;
        // SSB slots of the 20 ms cycle (the half-frame map, once per period).
        const int half = 5 << c->mu;
        for (int s = 0; s < half; s++)
            ssb[s] = c->ssb_slot_map[s];
        return std::string("{'kind': '") + kind + "', 'mu': " + std::to_string(c->mu) +
               ", 'dl_symbs': " + int_list(c->tdd.dl_symbs, n20) +
               ", 'ul_symbs': " + int_list(c->tdd.ul_symbs, n20) +
               ", 'pdcch_symbs': " + std::to_string(c->pdcch_symb_threshold) +
               ", 'ssb_slots': " + int_list(ssb.data(), n20) +
               ", 'ssb_index': " + int_list(c->ssb_index_list, c->nz_ssb_index_count) +
               ", 'ss0': " + std::to_string(c->search_space0_index) + ", " + body + "},\n";
    }
    std::string paging_case()
    {
        const NrCell *c = nr_cell(0);
        const NrPagingCfg &p = c->paging;
        std::string pf = "[";
        for (int ue = 0; ue < 1024; ue += 5) {
            std::string frames;
            for (int sfn = 0; sfn < 1024; sfn++)
                if (nr_paging_is_pf(&p, ue, sfn))
                    frames += (frames.empty() ? "" : ",") + std::to_string(sfn);
            pf += "(" + std::to_string(ue) + "," + std::to_string(nr_paging_po_index(&p, ue)) +
                  ",[" + frames + "]),";
        }
        pf += "]";
        std::string po = "[";
        for (int i = 0; i < (1 << p.log2_ns); i++)
            po += "(" + std::to_string(p.po_first_slot[i]) + "," +
                  std::to_string(p.po_last_slot[i]) + "),";
        po += "]";
        std::string fm = "[";
        for (int i = 0; p.first_mo_given && i < (1 << p.log2_ns); i++)
            fm += std::to_string(p.first_mo[i]) + ",";
        fm += "]";
        return describe("paging", "'T': " + std::to_string(1 << p.log2_t) +
                                          ", 'N': " + std::to_string(1 << p.log2_n) +
                                          ", 'offset': " + std::to_string(p.pf_offset) +
                                          ", 'Ns': " + std::to_string(1 << p.log2_ns) +
                                          ", 'on_ss0': " + std::to_string(p.on_ss0) +
                                          ", 'first_mo': " + fm + ", 'pf': " + pf +
                                          ", 'po': " + po);
    }
    std::string sib1_case()
    {
        const NrCell *c = nr_cell(0);
        return describe("sib1", "'table': " + int_list(c->svc.sib1_pdcch_slots, 2 * (20 << c->mu)));
    }
    std::string si_case(int len)
    {
        NrCell *c = nr_cell(0);
        c->svc.si_window_len = len;
        nr_cell_map_windows(c);
        return describe("si", "'len': " + std::to_string(len) + ", 'first': " +
                                      std::to_string(c->svc.si_window_first) + ", 'sib1': " +
                                      int_list(c->svc.sib1_pdcch_slots, 2 * (20 << c->mu)) +
                                      ", 'map': " + int_list(c->svc.si_window_map, 2 * len));
    }
    void TearDown() override
    {
        if (!enb)
            return;
        NrCellEnb::TearDown();
        enb = nullptr;
        ctx = nullptr;
        root = nullptr;
        cfg = nullptr;
        trx = nullptr;
        rf = {};
    }
};

TEST_F(NrPagingModel, MatchesTs38304AndTs38213)
{
    const std::string py = "/usr/bin/python3";
    if (access(py.c_str(), X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    const std::string tab = norvex_test::data_path("3gpp/nr/nr_ss0_13-11_fr1.txt");
    if (tab.empty())
        NORVEX_SKIP(norvex_test::data_missing("3gpp/nr/nr_ss0_13-11_fr1.txt"));
    std::string cases;
    struct Cfg {
        int ss0;
        const char *bitmap;
        std::string extra;
    };
    // Rows whose occasions fall on D slots of DDDSU (O = 0 or 5 ms).
    const std::vector<Cfg> cfgs = {
            {0, "10000000", ""},
            {0, "11110000", ", paging: {cycle: 64, n_frac: 4, pf_offset: 3, ns: 2}"},
            {5, "11000000", ", paging: {cycle: 32, n_frac: 2, pf_offset: 1, ns: 2}"},
            {1, "11110000", ", paging: {cycle: 256, n_frac: 16, pf_offset: 5, ns: 1}"},
            {4, "10100000", ", paging: {cycle: 128, n_frac: 8, ns: 2}"},
            {4, "11000000", ""},
            {8, "11000000", ""},
            {9, "11000000", ""},
            // Paging on the common search space: occasions from the TDD list.
            {0, "11000000",
             ", paging: {pdcch_search_space: 1, cycle: 64, n_frac: 2, ns: 2,"
             " first_pdcch_mo_of_po: [2, 9]}"},
            {0, "11110000", ", paging: {pdcch_search_space: 1, cycle: 128, n_frac: 4, ns: 4}"},
    };
    for (const Cfg &k : cfgs) {
        build(cell_keys(k.ss0, k.bitmap, k.extra));
        cases += paging_case();
        cases += sib1_case();
        cases += si_case(20);
        cases += si_case(80);
        TearDown();
    }
    const std::string script =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nr_cell/nr_paging_model.py";
    const std::string in = "/tmp/nrpaging_" + std::to_string(getpid()) + ".txt";
    std::ofstream(in) << "[" << cases << "]\n";
    int st = 0;
    const std::string out = norvex_test::run_command(py + " " + script + " " + tab + " " + in, &st);
    unlink(in.c_str());
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "ok 40\n") << out;
}

// A cell whose windows leave some SSB without an occasion prints one
// warning per window on standard output and keeps a first slot.
TEST_F(NrCellEnb, IncompleteWindowMappingsWarn)
{
    build(cell_keys(0, "11110000", ""));
    NrCell *c = nr_cell(0);
    // Slots 0..4 of DDDSU with SSBs in slots 0 and 1: only slot 2 is usable.
    c->svc.si_window_len = 5;
    c->mbs.enabled = 1;
    c->mbs.mcch_window_start_slot = 3; // slots 3 (S) and 4 (U)
    c->mbs.mcch_window_duration = 0;   // 2 slots
    c->mbs.mtch_ssb_mapping_window = 0;
    // Every slot short of one symbol: nothing in the MTCH window either.
    uint8_t saved[NR_CELL_MAX_SLOTS];
    memcpy(saved, c->tdd.dl_symbs, sizeof(saved));
    testing::internal::CaptureStdout();
    nr_cell_map_windows(c);
    for (int s = 0; s < 40; s++)
        c->tdd.dl_symbs[s] = c->tdd.dl_symbs[s] == 14 ? 13 : c->tdd.dl_symbs[s];
    nr_cell_map_windows(c);
    const std::string out = testing::internal::GetCapturedStdout();
    memcpy(c->tdd.dl_symbs, saved, sizeof(saved));
    c->mbs.enabled = 0;
    EXPECT_NE(out.find("Warning: cell 0x1 : Incomplete mapping of PDCCH to NZ SSB in SI window\n"),
              std::string::npos)
            << out;
    EXPECT_NE(out.find("Warning: cell 0x1 : Incomplete mapping of PDCCH to NZ SSB in MCCH "
                       "window\n"),
              std::string::npos)
            << out;
    EXPECT_NE(out.find("Warning: cell 0x1 : Incomplete mapping of PDCCH to NZ SSB in MTCH "
                       "window\n"),
              std::string::npos)
            << out;
    EXPECT_EQ(c->svc.si_window_first, -1);
    EXPECT_EQ(c->svc.mcch_window_len, 2);
    EXPECT_EQ(c->svc.mtch_window_len, 20);
}

/* ---- Cell start ---- */

TEST_F(NrCellEnb, ShortPagingCycleLowersTheBaseStationIndex)
{
    build(cell_keys(0, "10000000", ", paging: {cycle: 32}"));
    EXPECT_EQ(enb->nr_paging_cycle_min, 0);
    const NrCell *c = nr_cell(0);
    EXPECT_EQ(c->paging.log2_t, 5);
    EXPECT_EQ(c->mac.sr_trans_max, 4); // the fixture's sr_trans_max 64, present with sr_period
    EXPECT_EQ(c->ue_assist.overheating_prohibit, NR_UAI_NOT_REQUESTED);
}

TEST_F(NrCellEnb, SupportTablesOfATddCell)
{
    build(cell_keys(0, "10000000",
                    ", reserved_dl_prbs: [20, 21, 60], blanked_scs: [0, 12, 100, 2],"
                    " ue_assistance_information: {overheating_assistance: {prohibit_timer: '0.5'},"
                    " release_preference: {prohibit_timer: 'infinity', delay_timer: 3000},"
                    " rrm_meas_relaxation_reporting: {s_search_delta_p_stationary: '6',"
                    " t_search_delta_p_stationary: '60'}}"));
    const NrCell *c = nr_cell(0);
    const NrCellSvc &s = c->svc;
    // Reserved DL PRBs also reserve the UL ones (TDD, equal widths); they
    // stay clear of the PUCCH edges, whose common resources cannot move.
    ASSERT_EQ(s.n_reserved_dl_prbs, 3);
    ASSERT_EQ(s.n_reserved_ul_prbs, 3);
    EXPECT_EQ(s.reserved_ul_prbs[2], 60);
    ASSERT_EQ(s.n_blanked_scs, 2);
    EXPECT_EQ(s.blanked_scs[2], 100);
    EXPECT_EQ(s.blanked_scs[3], 2);
    // DCI 1_0 over CORESET#0 of 48 RBs: ceil(log2(48 x 49 / 2)) = 11 bits,
    // 39 in all; DCI 0_0 over 106 RBs: 13 bits, 33 in all, nothing to cut.
    EXPECT_EQ(s.dci_1_0_freq_bits, 11);
    EXPECT_EQ(s.dci_1_0_size, 39);
    EXPECT_EQ(s.dci_0_0_full_freq_bits, 13);
    EXPECT_EQ(s.dci_0_0_truncated, 0);
    EXPECT_EQ(s.dci_0_0_sul_pad, 0);
    // The ring: 80 slots for a short lead.
    EXPECT_EQ(s.slot_event_ring_len, 80);
    EXPECT_EQ(c->cell_common.ue_count_max, 500);
    EXPECT_EQ(s.ue_block_count, 50);
    // HARQ: 16 DL and UL processes, 4-bit process numbers.
    EXPECT_EQ(s.dl_bwp_harq[0], 16);
    EXPECT_EQ(s.dl_bwp_harq_bits[0], 4);
    EXPECT_EQ(s.ul_bwp_harq_bits[0], 4);
    // UE assistance requests.
    EXPECT_EQ(c->ue_assist.overheating_prohibit, 1);
    EXPECT_EQ(c->ue_assist.max_cc_prohibit, NR_UAI_NOT_REQUESTED);
    EXPECT_EQ(c->ue_assist.release_pref_prohibit, 14);
    EXPECT_EQ(c->ue_assist.release_pref_delay, 3000);
    EXPECT_EQ(c->ue_assist.s_search_delta_p, 2);
    EXPECT_EQ(c->ue_assist.t_search_delta_p, 4);
    // The SIB1 occasion of the one SSB: slot 0 (O = 0).
    EXPECT_EQ(s.sib1_slot, 0);
}

TEST(NrCellSvc, FddReservesOnlyDlPrbsAndBlankedListsArePairs)
{
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->n_rb_dl = c->n_rb_ul = 52;
    Json j("{reserved_dl_prbs: [3, 4]}");
    ASSERT_EQ(nr_cell_parse_reserved(c, j.v), 0);
    EXPECT_EQ(c->svc.n_reserved_dl_prbs, 2);
    EXPECT_EQ(c->svc.n_reserved_ul_prbs, 0);
    Json odd("{blanked_scs: [1, 2, 3]}");
    EXPECT_EQ(nr_cell_parse_reserved(c, odd.v), -1);
    EXPECT_NE(odd.error().find("must contain an even number of integers"), std::string::npos);
    Json past("{ul_blanked_scs: [620, 5]}"); // 624 subcarriers: at most 4 from 620
    EXPECT_EQ(nr_cell_parse_reserved(c, past.v), -1);
    EXPECT_NE(past.error().find("range is [1:4]"), std::string::npos) << past.error();
    nr_cell_svc_free(c);
    tvk_free(c);
}

TEST_F(NrCellEnb, OddBlankedSubcarriersEndTheStart)
{
    EXPECT_EXIT((no_leak_check(), build(cell_keys(0, "10000000", ", blanked_scs: [0, 12, 5]"))),
                testing::ExitedWithCode(10),
                testing::HasSubstr("must contain an even number of integers"));
}

TEST(NrCellSvc, SrsSlotSharingBetweenBwps)
{
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->ul_mu = 1;
    NrUlBwp bwps[3] = {};
    c->ul_bwp = bwps;
    c->ul_bwp_count = 3;
    // BWP 0: period 10, 2 SRS; BWP 2: period 20, 4 SRS; BWP 1 without SRS.
    bwps[0].bwp_id = 0;
    bwps[0].srs.present = 1;
    bwps[0].srs.alloc.period = 10;
    bwps[0].srs.alloc.n_srs = 2;
    bwps[1].bwp_id = 1;
    bwps[2].bwp_id = 2;
    bwps[2].srs.present = 1;
    bwps[2].srs.alloc.period = 20;
    bwps[2].srs.alloc.n_srs = 4;
    // SRS-capable slots 4 and 9 of every 10.
    for (int s = 0; s < 40; s++)
        c->srs.symbols[s] = s % 5 == 4;
    int p = 0;
    ASSERT_EQ(nr_cell_srs_sharing(c, &p), 0);
    // P = 20, w0 = 20 x 2 / 10 = 4, w2 = 20 x 4 / 20 = 4, W = 8, U = 2: the
    // first SRS slot goes to BWP 0, then BWP 2 takes over.
    ASSERT_EQ(c->svc.srs_bwp_period, 10);
    EXPECT_EQ(c->svc.srs_bwp_slot[4], 0);
    EXPECT_EQ(c->svc.srs_bwp_slot[5], 2);
    EXPECT_EQ(c->svc.srs_bwp_slot[9], 2);
    // One SRS-capable slot in the smallest period for two BWPs: refused.
    for (int s = 0; s < 40; s++)
        c->srs.symbols[s] = s % 10 == 9;
    EXPECT_EQ(nr_cell_srs_sharing(c, &p), -1);
    EXPECT_EQ(p, 10);
    // One BWP with SRS owns every slot.
    bwps[2].srs.present = 0;
    ASSERT_EQ(nr_cell_srs_sharing(c, &p), 0);
    EXPECT_EQ(c->svc.srs_bwp_slot[9], 0);
    tvk_free(c->svc.srs_bwp_slot);
    tvk_free(c);
}

TEST(NrCellSvc, DciSizesAndEventRing)
{
    EXPECT_EQ(nr_dci_freq_bits(1), 0);
    EXPECT_EQ(nr_dci_freq_bits(24), 9);   // 300 values
    EXPECT_EQ(nr_dci_freq_bits(273), 16); // 37401 values
    // A cell without CORESET#0 whose initial DL BWP is narrower than its
    // UL BWP: DCI 0_0 (20 + 16) is 3 bits above DCI 1_0 (28 + 5); the
    // frequency field of DCI 0_0 loses those 3 bits.
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    NrDlBwp dl = {};
    NrUlBwp ul = {};
    dl.rb_count = 6;
    ul.rb_count = 273;
    c->dl_bwp = &dl;
    c->dl_bwp_count = 1;
    c->ul_bwp = &ul;
    c->ul_bwp_count = 1;
    nr_cell_common_dci_sizes(c);
    EXPECT_EQ(c->svc.dci_1_0_size, 33);
    EXPECT_EQ(c->svc.dci_0_0_full_freq_bits, 16);
    EXPECT_EQ(c->svc.dci_0_0_truncated, 3);
    EXPECT_EQ(c->svc.dci_0_0_freq_bits, 13);
    EXPECT_EQ(c->svc.dci_0_0_freq_bits + 20, c->svc.dci_1_0_size);
    tvk_free(c);
    for (const auto &[g, len] : std::vector<std::pair<int, int>>{
                 {10, 80}, {80, 80}, {160, 160}, {161, 320}, {400, 640}, {700, 1280}})
        EXPECT_EQ(nr_slot_event_ring_len(g), len) << g;
}

TEST(NrCellSvc, DssPairing)
{
    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    LteCell *l[2];
    RfPort port[2] = {};
    for (int i = 0; i < 2; i++) {
        l[i] = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
        l[i]->cell_common.cell_id = (uint16_t)(10 + i);
        l[i]->cell_common.rf_port = &port[0];
        l[i]->dl_mod_cfg.n_rb_dl = 50;
        l[i]->dl_mod_cfg.n_antenna_pbch = 2;
        l[i]->dl_mod_cfg.n_id_cell = (uint16_t)(100 + i);
        l[i]->dl_mod_cfg.freq_offset = 15000 * 600 * i;
    }
    LteCell *list[2] = {l[0], l[1]};
    enb->lte_cells = list;
    enb->lte_cell_count = 2;
    auto nr = [&](int dl_offset, int mu, int tdd) {
        NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
        c->cell_common.rf_port = &port[0];
        c->dl_offset = dl_offset;
        c->mu = (uint8_t)mu;
        c->is_tdd = (uint8_t)tdd;
        return c;
    };
    Json none("{}"), forced("{forced_dss_cell_id: 10}");
    // Same port, carrier centre 600 subcarriers away: the second LTE cell.
    NrCell *a = nr(600, 0, 0);
    nr_cell_dss_pairing(enb, a, none.v);
    EXPECT_EQ(a->svc.dss_cell, l[1]);
    EXPECT_EQ(l[1]->dss_nr_cell, a);
    EXPECT_EQ(l[1]->dss, 1);
    ASSERT_NE(a->dss_lte, nullptr);
    EXPECT_EQ(a->dss_lte->n_rb, 50);
    EXPECT_EQ(a->dss_lte->pci, 101);
    // A second NR cell on the same LTE cell: no pairing.
    NrCell *b = nr(600, 0, 0);
    nr_cell_dss_pairing(enb, b, none.v);
    EXPECT_EQ(b->svc.dss, 0);
    EXPECT_EQ(b->dss_lte, nullptr);
    // The forced identifier wins over the frequency; 30 kHz or TDD: none.
    NrCell *f = nr(600, 0, 0);
    nr_cell_dss_pairing(enb, f, forced.v);
    EXPECT_EQ(f->svc.dss_cell, l[0]);
    NrCell *m1 = nr(0, 1, 0);
    nr_cell_dss_pairing(enb, m1, forced.v);
    EXPECT_EQ(m1->svc.dss, 0);
    for (NrCell *c : {a, b, f, m1}) {
        nr_cell_svc_free(c);
        tvk_free(c);
    }
    EXPECT_EQ(l[1]->dss_nr_cell, nullptr); // freed with its NR cell
    tvk_free(l[0]);
    tvk_free(l[1]);
    tvk_free(enb);
}

/* ---- Run-time services ---- */

TEST(NrCellSvc, ForbiddenTrackingArea)
{
    NrForbiddenTa list[2] = {{{0x00, 0xf1, 0x10}, 100}, {{0x13, 0x00, 0x14}, 7}};
    NrUeMobRestriction m = {};
    m.present = 1;
    memcpy(m.serving_plmn, list[0].plmn, 3);
    m.forbidden = list;
    m.n_forbidden = 2;
    const uint8_t serving[3] = {0xff, 0xff, 0xff}, other[3] = {0x13, 0x00, 0x14};
    EXPECT_EQ(nr_ue_check_forbidden_ta(&m, serving, 100), 1); // no tac_plmn: serving PLMN
    EXPECT_EQ(nr_ue_check_forbidden_ta(&m, serving, 7), 0);
    EXPECT_EQ(nr_ue_check_forbidden_ta(&m, other, 7), 1);
    EXPECT_EQ(nr_ue_check_forbidden_ta(&m, other, 100), 0);
    m.present = 0;
    EXPECT_EQ(nr_ue_check_forbidden_ta(&m, other, 7), 0);
    EXPECT_EQ(nr_ue_check_forbidden_ta(nullptr, other, 7), 0);
}

TEST(NrCellSvc, DrxOffsetsAvoidTheSrAndFailAfterACycle)
{
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->mu = 1;
    NrDrxCfg d = {};
    d.on_duration_slots = 2;
    d.long_cycle_slots = 40;
    d.alloc_cursor = 5;
    // SR every 10 slots at slot 3, one slot long: windows touching slots 3
    // and 4 (SR length + 1) collide.
    NrDrxUeSr sr = {1, 10, 3, 1};
    int off = -1, cyc = 0;
    std::vector<int> got;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(nr_drx_alloc_offset(&sr, c, &d, &off, &cyc), 0);
        got.push_back(off);
        EXPECT_EQ(cyc, 40);
    }
    EXPECT_EQ(got, (std::vector<int>{6, 7, 8, 9, 10, 11}));
    // Starts 12, 13 and 14 reach slot 13 or 14 (SR slots 3 and 4 of the
    // period): the next offset is 15.
    ASSERT_EQ(nr_drx_alloc_offset(&sr, c, &d, &off, &cyc), 0);
    EXPECT_EQ(off, 15);
    // An SR period dividing neither way collides everywhere: C tries and the
    // cursor is back where it started.
    NrDrxUeSr odd = {1, 7, 0, 1};
    d.alloc_cursor = 17;
    EXPECT_EQ(nr_drx_alloc_offset(&odd, c, &d, &off, &cyc), -1);
    EXPECT_EQ(d.alloc_cursor, 17);
    tvk_free(c);
}

TEST_F(NrCellEnb, DrxOffsetSkipsAnUplinkSlot)
{
    build(cell_keys(0, "10000000", ""));
    const NrCell *c = nr_cell(0);
    NrDrxCfg d = {};
    d.on_duration_slots = 1;
    d.long_cycle_slots = 40;
    d.alloc_cursor = 3; // next candidate: slot 4, the U slot of DDDSU
    NrDrxUeSr none = {};
    int off = -1, cyc = 0;
    ASSERT_EQ(c->tdd.dl_symbs[4], 0);
    ASSERT_EQ(nr_drx_alloc_offset(&none, c, &d, &off, &cyc), 0);
    EXPECT_NE(off, 4);
    EXPECT_GT(off, 4);
    EXPECT_GE(c->tdd.dl_symbs[off], c->pdcch_symb_threshold);
    EXPECT_GT(c->harq.slot[off].n_pusch, 0);
    EXPECT_NE(c->harq.slot[off].pdsch_tdra, NR_TDRA_NONE);
    // A window of 0 slots never fits.
    d.on_duration_slots = 0;
    EXPECT_EQ(nr_drx_alloc_offset(&none, c, &d, &off, &cyc), -1);
}

TEST(NrCellSvc, SmallDataEligibility)
{
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->feature_mask = NR_FEATURE_SDT;
    NrDlBwp bwps[2] = {};
    bwps[1].bwp_id = 1;
    c->dl_bwp = bwps;
    c->dl_bwp_count = 2;
    NrSdtUe ue = {1, 1, 1, 1, 0, 0};
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 1);
    ue.cap_sdt_ra = 0;
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 0);
    ue.cap_sdt_ra = 1;
    c->feature_mask = 0;
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 0);
    c->feature_mask = NR_FEATURE_SDT;
    ue.redcap = 1;
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 0); // no RedCap initial BWP
    c->redcap.configured = 1;
    c->redcap.initial_dl_bwp = 1;
    bwps[1].paging_ss_id = 3;
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 0);
    ue.cap_redcap_sdt = 1;
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 1);
    ue.cap_redcap_sdt = 0;
    bwps[1].paging_ss_id = 0; // the cell-defining SSB's search spaces
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 1);
    // The BWP is named by its identifier: BWPs 0 and 3.
    bwps[1].bwp_id = 3;
    c->redcap.initial_dl_bwp = 3;
    EXPECT_EQ(nr_ue_sdt_eligible(&ue, c), 1);
    tvk_free(c);
}

TEST(NrCellSvc, SiModificationBoundaries)
{
    uint32_t b1 = 0;
    EXPECT_EQ(nr_si_mod_boundaries(256, 3, 1000, &b1), 4352u);
    EXPECT_EQ(b1, 4096u);
    // Near the end of the 2^20 frame count both boundaries wrap.
    const uint32_t n = (1u << 20) - 100; // hyper-frame 1023, frame 924
    EXPECT_EQ(nr_si_mod_boundaries(256, n / 1024, (int)(n % 1024), &b1), 256u);
    EXPECT_EQ(b1, 0u);
    // Period 64: B1 = 64 + 1047552 + 896 = 2^20 - 64, B2 wraps to 0.
    EXPECT_EQ(nr_si_mod_boundaries(64, n / 1024, (int)(n % 1024), &b1), 0u);
    EXPECT_EQ(b1, (1u << 20) - 64);
    // The cell's trigger reads its slot counter and hyper-frame.
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->slots_per_frame = 20;
    c->cur_slot = 1000 * 20 + 7;
    c->hfn = 3;
    c->si_mod_period = 256;
    EXPECT_EQ(nr_trigger_si_modification(c), 4352u);
    EXPECT_EQ(c->si_mod_pending, 1);
    EXPECT_EQ(c->si_mod_b1, 4096u);
    tvk_free(c);
}

TEST(NrCellSvc, PendingSib1IsMadeOnceFromTheCurrentValues)
{
    NrCell *c = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    c->band_count = 2;
    c->p_max[0] = 23;
    c->p_max[1] = 20;
    c->cell_common.manual_ref_signal_power = 1;
    c->ss_pbch_block_power = -10;
    NrSib1Params *p = nr_cell_pending_sib1(c);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(c->si.sib1_pending, p);
    EXPECT_EQ(nr_cell_pending_sib1(c), p); // one block per cell
    EXPECT_EQ(p->p_max[0], 23);
    EXPECT_EQ(p->p_max[1], 20);
    EXPECT_EQ(p->ss_pbch_block_power, -10);
    EXPECT_EQ(p->cell_identity, -1); // unchanged until an update gives one
    nr_si_free(c);                   // frees the pending block
    EXPECT_EQ(c->si.sib1_pending, nullptr);
    tvk_free(c);
}

/* ---- UE options ---- */

class NrUeOptions : public NrCellEnb
{
  protected:
    int apply(const std::string &text, std::string *err)
    {
        Json j(text);
        EXPECT_NE(j.v, nullptr);
        const int r = nr_parse_ue_options(nr_cell(0), j.v);
        if (r < 0)
            *err = j.error();
        return r;
    }
};

TEST_F(NrUeOptions, OnlyTheGivenKeysChange)
{
    build(cell_keys(
            0, "10000000",
            ", force_full_bsr: true, sr_ignore_count: 3, pusch_mcs: 12,"
            " rrc_release_deprioritisation: {type: 'frequency', timer: 15},"
            " ue_cap_rat_type: ['nr', 'eutra'], eps_fallback_preferred_method: 'redirection'"));
    NrCell *c = nr_cell(0);
    const NrUeOpts before = c->ue_opts;
    EXPECT_EQ(before.force_full_bsr, 1);
    EXPECT_EQ(before.sr_ignore_count, 3);
    EXPECT_EQ(before.forced_cqi, -1);
    EXPECT_EQ(before.release_depri_type, 1);
    EXPECT_EQ(before.release_depri_timer, 2);
    EXPECT_EQ(before.ue_cap_rat_types, NR_UE_CAP_RAT_NR | NR_UE_CAP_RAT_EUTRA);
    EXPECT_EQ(c->eps_fallback_preferred_method, 2);
    EXPECT_EQ(c->emergency_fallback_preferred_method, 2);
    EXPECT_EQ(c->ul_bwp[0].fixed_mcs[7], 12);
    std::string err;
    ASSERT_EQ(apply("{forced_cqi: 7}", &err), 0) << err;
    NrUeOpts after = c->ue_opts;
    EXPECT_EQ(after.forced_cqi, 7);
    after.forced_cqi = before.forced_cqi;
    EXPECT_EQ(memcmp(&after, &before, sizeof(after)), 0);
    EXPECT_EQ(c->ul_bwp[0].fixed_mcs[7], 12);
    EXPECT_EQ(c->eps_fallback_preferred_method, 2);
    EXPECT_EQ(c->inactivity_timer, 10000);
}

TEST_F(NrUeOptions, PuschMcsPerSlotAndRefusalsChangeNothing)
{
    build(cell_keys(0, "10000000", ""));
    NrCell *c = nr_cell(0);
    std::string err;
    // 40 UL slots in 20 ms at 30 kHz: 5 in the even ones, 10 in the odd.
    ASSERT_EQ(apply("{pusch_mcs: [5, 10]}", &err), 0) << err;
    for (int s = 0; s < 40; s++)
        ASSERT_EQ(c->ul_bwp[0].fixed_mcs[s], s & 1 ? 10 : 5) << s;
    struct Case {
        const char *name;
        std::string keys;
        std::string err;
    };
    const std::vector<Case> refused = {
            {"McsThree", "{forced_cqi: 3, pusch_mcs: [1, 2, 3]}",
             "the array length must divide 40"},
            {"DepriTimer", "{forced_cqi: 3, rrc_release_deprioritisation: {type: 'nr', timer: 20}}",
             "invalid timer value"},
            {"DepriNotObject", "{forced_cqi: 3, rrc_release_deprioritisation: 1}",
             "expecting an object"},
            {"UlBwp", "{forced_cqi: 3, ul_bwp: [{bwp_id: 4, pusch: {}}]}",
             "UL bwp_id = 4 does not exists"},
            {"DlBwp", "{forced_cqi: 3, dl_bwp: [{bwp_id: 2}]}", "DL bwp_id = 2 does not exists"},
            {"RatType", "{forced_cqi: 3, ue_cap_rat_type: 'nr'}", "array expected"},
            {"BandEntry", "{forced_cqi: 3, requested_freq_bands_nr: [3]}", "object expected"},
            {"Ri", "{forced_cqi: 3, forced_ri: 9}", "range is [0:8]"},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.name);
        err.clear();
        EXPECT_EQ(apply(k.keys, &err), -1);
        EXPECT_NE(err.find(k.err), std::string::npos) << err;
        // Nothing of the refused call was taken, not even the keys before.
        EXPECT_EQ(c->ue_opts.forced_cqi, -1);
        EXPECT_EQ(c->ul_bwp[0].fixed_mcs[1], 10);
    }
    // {"type": "none"} needs no timer.
    ASSERT_EQ(apply("{rrc_release_deprioritisation: {type: 'none'}}", &err), 0) << err;
    EXPECT_EQ(c->ue_opts.release_depri_type, 0);
    // Requested NR and EUTRA bands replace the list.
    ASSERT_EQ(apply("{requested_freq_bands_nr: [{rat: 'nr', band_nr: 78,"
                    " max_bandwidth_requested_dl: 100, max_carriers_requested_ul: 2},"
                    " {rat: 'eutra', band_eutra: 3, ca_bandwidth_class_dl: 'c'}]}",
                    &err),
              0)
            << err;
    ASSERT_EQ(c->ue_opts.n_req_bands, 2);
    EXPECT_EQ(c->ue_opts.req_bands[0].dl_limit, 1);
    EXPECT_EQ(c->ue_opts.req_bands[0].ul_carriers, 2);
    EXPECT_EQ(c->ue_opts.req_bands[1].dl_limit, 2);
    EXPECT_EQ(c->ue_opts.req_bands_has_eutra, 1);
    // Without a measurement gap period the gap offset is not read.
    ASSERT_EQ(apply("{forced_meas_gap_offset: 1000}", &err), 0) << err;
    EXPECT_EQ(c->ue_opts.forced_meas_gap_offset, -1);
    // The SR offset is read with the cell's SR period (40 slots).
    EXPECT_EQ(apply("{forced_sr_offset: 40}", &err), -1);
    ASSERT_EQ(apply("{forced_sr_offset: 39}", &err), 0) << err;
    EXPECT_EQ(c->ue_opts.forced_sr_offset, 39);
}

TEST_F(NrCellEnb, BadUeOptionEndsTheStart)
{
    EXPECT_EXIT((no_leak_check(), build(cell_keys(0, "10000000", ", forced_cqi: 16"))),
                testing::ExitedWithCode(10), testing::HasSubstr("range is [-1:15]"));
}

} // namespace
