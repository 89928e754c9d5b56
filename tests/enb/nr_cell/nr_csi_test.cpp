// CSI-RS, TRS, CSI-IM, CSI reports and TCI states of NR cells built in
// process: the automatic resources against an independent numpy RE model,
// the automatic shapes, explicit lists with their collision check, the
// report configurations and codebooks, the TCI states, and the refused
// configurations with their texts.
#include "enb/nr_cell/nr_csi.h"

#include "nr_cell_fixture.h"
#include "test_util.h"

#include "enb/nr_cell/nr_cell.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

using nr_cell_test::NrCellEnb;

// Must run before build() inside an exit test. That statement runs in a child process which ends
// through exit(), so heap memory still held at that point would be reported as leaked, and the
// leak checker would replace the exit status the test compares.
void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    // Blocks allocated after this call on the calling thread are left out of the leak report.
    // There is no matching enable, because the child process ends soon afterwards.
    __lsan_disable();
#endif
}

// The text starts with a key and ends without a comma, so fdd() and tdd() put a separator on both
// sides of it. The cell identity in it is 1, which several tests below rely on for subcarriers and
// scrambling.
const std::string common_keys =
        "cell_id: 1, n_antenna_ul: 1, n_id_cell: 1, " NR_TEST_PUCCH
        "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " NR_TEST_PRACH
        ", cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 10, drb_config: [" +
        nr_cell_test::nr_test_drb9 + "], " + nr_cell_test::nr_test_pdcch;

// FDD at 15 kHz, 52 RBs, PCI 1.
std::string
fdd(const std::string &csi, int n_ant = 4, const std::string &more = "")
{
    // The CSI text is placed inside the csi_rs braces, so it must be a list of keys without outer
    // braces. The more argument is placed at cell level and must be empty or begin with a comma.
    // The bitmap '1000' sends only the first SSB.
    return "{band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15, ssb_pos_bitmap: '1000',"
           " n_rb_dl: 52, ssb_period: 10, dmrs_type_a_pos: 2, n_antenna_dl: " +
           std::to_string(n_ant) + ", " + common_keys + more + ", csi_rs: {" + csi + "}}";
}

// TDD at 30 kHz, 106 RBs, DDDSU.
std::string
tdd(const std::string &csi, const std::string &pattern = "dl_slots: 3, dl_symbols: 10,"
                                                         " ul_slots: 1, ul_symbols: 2")
{
    // At 30 kHz a period of 2.5 ms is 5 slots, so the default pattern is 3 DL slots, one mixed
    // slot with 10 DL and 2 UL symbols, and one UL slot. A replacement pattern must also add up to
    // 5 slots. The antenna count is fixed at 2 here.
    return "{band: 78, dl_nr_arfcn: 632628, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000',"
           " n_rb_dl: 106, ssb_period: 20, dmrs_type_a_pos: 2, n_antenna_dl: 2, " +
           common_keys + ", tdd_ul_dl_config: {pattern1: {period: 2.5, " + pattern +
           "}}, csi_rs: {" + csi + "}}";
}

// The ra text is appended to the keys of resource_auto, so it must be empty or begin with a comma.
// The reports text becomes the content of the report list, and several reports are given as
// comma-separated objects.
std::string
auto_csi(const std::string &ra,
         const std::string &reports = "{report_config_type: 'periodic', period: 20}")
{
    // Nothing follows the closing bracket of the report list, so a caller can append further
    // csi_rs keys to the result, as the explicit_with_auto case does.
    return "resource_auto: {nzp_csi_rs_period: 20" + ra + "}, csi_report_config: [" + reports + "]";
}

// The cell's downlink and CSI-RS description for the RE model.
std::string
model_dump(NrCell *c)
{
    // The dump is plain text with one record a line, each beginning with a keyword. The order of
    // the fields is the contract with the Python script, so a change here needs the same change
    // there.
    std::string s;
    auto add = [&](const std::string &x) { s += x + "\n"; };
    // An SSB numerology of 0 gives case A. For other numerologies the cell's flag picks C over B.
    // The letter tells the model in which symbols the SSBs start.
    const char ssb_case = c->ssb_mu == 0 ? 'A' : c->ssb_case_c ? 'C' : 'B';
    // The stored SSB period and offset count units of 5 ms and are converted to slots: a period of
    // 4 at numerology 1 gives (4 * 5) << 1 = 40 slots. The DMRS position is stored relative to
    // symbol 2, so 2 is added to give the model the real symbol.
    add("cell " + std::to_string(c->mu) + " " + std::to_string(c->n_rb_dl) + " " + ssb_case + " " +
        std::to_string(c->ssb_l) + " " + std::to_string(c->n_id_cell) + " " +
        std::to_string(c->fr2) + " " + std::to_string((c->ssb_period * 5) << c->mu) + " " +
        std::to_string((c->ssb_offset * 5) << c->mu) + " " +
        std::to_string(c->dmrs_type_a_pos + 2) + " " + std::to_string(c->pdcch_symb_threshold));
    std::string l = "ssb";
    // Only the transmitted SSBs are listed, by their index. The FDD cell with the bitmap '1000'
    // therefore gives "ssb 0".
    for (int i = 0; i < c->nz_ssb_index_count; i++)
        l += " " + std::to_string(c->ssb_index_list[i]);
    add(l);
    // The PRB range is taken from the first SSB alone and serves the model for the whole list.
    add("ssbrb " + std::to_string(c->ssb_list[0].prb_start) + " " +
        std::to_string(c->ssb_list[0].prb_count));
    for (int i = 0; i < c->coreset_count; i++) {
        const NrCoreset &cs = c->coresets[i];
        l = "coreset " + std::to_string(cs.start_symb) + " " + std::to_string(cs.duration);
        // A CORESET may cover several separate RB ranges, so its line has a variable length: start
        // symbol and duration, followed by one start and length pair per range.
        for (int r = 0; r < cs.n_ranges; r++)
            l += " " + std::to_string(cs.ranges[r].start) + " " + std::to_string(cs.ranges[r].len);
        add(l);
    }
    // The table spans 20 ms, which is 20 slots at 15 kHz and 40 at 30 kHz. The slots excluded from
    // the automatic search are listed over the same span further down.
    for (int t = 0; t < (20 << c->mu); t++) {
        const NrSlotTiming &st = c->harq.slot[t];
        int ps = 0, pl = 0;
        // The value 255 marks a slot without a PDSCH allocation, and an index beyond the table is
        // treated the same way. Such a slot is written with start 0 and length 0.
        if (st.pdsch_tdra != 255 && st.pdsch_tdra < c->harq.n_pdsch_tdra) {
            // The slot line has no field for the mapping type, so the model cannot notice another
            // one. This expectation catches it here, and a failure still lets the dump go on.
            EXPECT_EQ(c->harq.pdsch_tdra[st.pdsch_tdra].mapping_type, 0);
            ps = c->harq.pdsch_tdra[st.pdsch_tdra].start_symb;
            pl = c->harq.pdsch_tdra[st.pdsch_tdra].n_symb;
        }
        // An FDD slot has all 14 symbols for the downlink. In TDD the count comes from the slot
        // table, so mixed and uplink slots carry fewer.
        add("slot " + std::to_string(t) + " " +
            std::to_string(c->is_tdd ? c->tdd.dl_symbs[t] : 14) + " " + std::to_string(ps) + " " +
            std::to_string(pl));
    }
    const NrCsiCfg &cc = c->csi;
    // NZP, ZP and TRS resources share one record layout. It carries the configured allocation,
    // bitmap and symbols, not the k and l positions already derived in the cell, so the model has
    // to work out the REs by itself.
    auto rsc = [&](const char *kind, int period, int offset, const NrCsiRsMap &m) {
        add(std::string("rsc ") + kind + " " + std::to_string(period) + " " +
            std::to_string(offset) + " " + std::to_string(m.freq_alloc) + " " +
            std::to_string(m.bitmap) + " " + std::to_string(m.n_ports) + " " +
            std::to_string(m.cdm_type) + " " + std::to_string(m.density) + " " +
            std::to_string(m.first_symb) + " " + std::to_string(m.first_symb2) + " " +
            std::to_string(m.rb_start) + " " + std::to_string(m.l_crb));
    };
    for (int i = 0; i < cc.n_nzp; i++) {
        // This relies on the TRS resources being stored after the CSI-RS ones: everything from the
        // first TRS index onward counts as TRS. The index is read only if there is at least one
        // TRS beam.
        const bool trs = cc.au.n_trs_beams > 0 && i >= cc.au.trs_first[0];
        rsc(trs ? "trs" : "nzp", cc.nzp[i].period, cc.nzp[i].offset, cc.nzp[i].map);
    }
    for (int i = 0; i < cc.n_zp; i++)
        rsc("zp", cc.zp[i].period, cc.zp[i].offset, cc.zp[i].map);
    // CSI-IM has its own record, with a pattern and a location in place of a port mapping.
    for (int i = 0; i < cc.n_im; i++)
        add("im " + std::to_string(cc.im[i].period) + " " + std::to_string(cc.im[i].offset) + " " +
            std::to_string(cc.im[i].pattern) + " " + std::to_string(cc.im[i].sc_loc) + " " +
            std::to_string(cc.im[i].symb_loc));
    l = "first_nzp";
    // Lists the slots the automatic search must leave out. The model needs them to look for the
    // first free position under the same limits; without them it could find an earlier slot than
    // the cell did.
    for (int t = 0; t < (20 << c->mu); t++)
        if (cc.au.exclude[t])
            l += " " + std::to_string(t);
    add(l);
    return s;
}

std::string
check_model(const std::string &dump)
{
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's input.
    const std::string in = "/tmp/nrcsi_model_" + std::to_string(getpid()) + ".txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // script started next therefore reads a complete file.
    std::ofstream(in) << dump;
    int st = 0;
    // The script is found through the source directory, so the working directory of the test does
    // not matter. Error output is merged in, so a Python traceback ends up in the failure message.
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                    "/tests/enb/nr_cell/nr_csi_re_check.py " + in + " 2>&1",
            &st);
    // Removed before the result is examined, so the file is gone after a failed check as well.
    unlink(in.c_str());
    // On success the text is cut to two characters, so "ok" compares equal despite a newline or
    // further output. On failure the whole output is returned and shows up in the expectation's
    // message.
    return st == 0 ? out.substr(0, 2) : out;
}

// Runs the same interpreter that check_model() uses and looks only at its exit status. The tests
// that need the model call this first and are skipped, not failed, where numpy cannot be imported.
bool
have_numpy()
{
    int st = 0;
    norvex_test::run_command("/usr/bin/python3 -c 'import numpy' 2>&1", &st);
    return st == 0;
}

/* ---- Automatic resources ---- */

// 4 ports, 20-slot period, FDD 52 RBs, PCI 1: subcarriers 4 and 5 on two
// symbols from symbol 3 of the first slot and symbol where SSB, PDCCH and
// DMRS leave them free; the RE model finds the same first position.
TEST_F(NrCellEnb, AutoCsiRsFdd4Ports)
{
    if (!have_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy is missing");
    // Lets the search use the SSB slots too, so it has to avoid the SSB symbols by itself instead
    // of passing over the whole slot.
    build(fdd(auto_csi(", exclude_slot_ssb: false")));
    NrCell *c = nr_cell(0);
    const NrCsiCfg &cc = c->csi;
    ASSERT_EQ(cc.auto_mode, 1);
    ASSERT_GE(cc.n_nzp, 5); // one CSI-RS and four TRS
    const NrNzpCsiRs &r = cc.nzp[0];
    EXPECT_EQ(r.map.n_ports, 4);
    // The 4 ports are two pairs. Each k and l entry is the start of a pair on two neighbouring
    // subcarriers, and the second pair repeats the same subcarriers one symbol later, which gives
    // 2 * 2 = 4 REs per RB.
    EXPECT_EQ(r.map.kl.k_l_count, 2);
    // The subcarrier shifts with the cell identity to keep neighbouring cells apart: 4 * 1 = 4 for
    // PCI 1.
    EXPECT_EQ(r.map.kl.k[0], 4);
    EXPECT_EQ(r.map.kl.k[1], 4);
    EXPECT_EQ(r.map.kl.l[1], r.map.kl.l[0] + 1);
    EXPECT_EQ(r.period, 20);
    EXPECT_EQ(r.map.l_crb, 52);
    // The scrambling identity equals the cell's PCI, as no other value is configured.
    EXPECT_EQ(r.scrambling_id, 1);
    // SSB in symbols 2..5 of slots 0 and 1 (case A): slot 0 cannot hold
    // symbols 3 and 4; the search moves on to the first free position.
    EXPECT_TRUE(r.offset > 0 || r.map.first_symb >= 6) << r.offset << ":" << (int)r.map.first_symb;
    // Automatic mode also creates one ZP resource and one CSI-IM resource, although the
    // configuration text names neither.
    EXPECT_EQ(cc.n_zp, 1);
    EXPECT_EQ(cc.n_im, 1);
    // The CSI-IM starts on subcarrier 4, as the CSI-RS does for this PCI.
    EXPECT_EQ(cc.im[0].sc_loc, 4);
    EXPECT_EQ(check_model(model_dump(c)), "ok") << model_dump(c);
    // With the SSB slots excluded (the default) the first slot is 2.
}

// One cell for the comparison with the RE model. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct AutoCase {
    const char *name;
    bool tdd;
    // Extra resource_auto keys in the form auto_csi() expects: empty, or beginning with a comma.
    std::string ra;
    // Read for FDD cells only; tdd() sets its own count of 2.
    int n_ant;
};

class AutoCsiModel : public NrCellEnb, public testing::WithParamInterface<AutoCase>
{
};

TEST_P(AutoCsiModel, MatchesTheReModel)
{
    if (!have_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy is missing");
    const AutoCase &a = GetParam();
    build(a.tdd ? tdd(auto_csi(a.ra)) : fdd(auto_csi(a.ra), a.n_ant));
    NrCell *c = nr_cell(0);
    // Stops the test if no resource was generated, because a dump without resources would give the
    // model nothing to check.
    ASSERT_GT(c->csi.n_nzp, 0);
    const std::string d = model_dump(c);
    EXPECT_EQ(check_model(d), "ok") << d;
}

// The cases vary duplex mode, port count, excluded slots and TRS beams. The port count is
// configured apart from the antennas, so 8, 16 and 32 ports run on 2 antennas. The beam case gives
// one row of two weights per TRS beam, matching its 2 antennas.
INSTANTIATE_TEST_SUITE_P(
        Cells, AutoCsiModel,
        testing::Values(AutoCase{"tdd_2ports", true, "", 2},
                        AutoCase{"tdd_8ports", true, ", n_ports: 8, trs_period: 40", 2},
                        AutoCase{"fdd_1port", false, ", exclude_slot_ssb: false", 1},
                        AutoCase{"fdd_16ports", false, ", n_ports: 16", 2},
                        AutoCase{"fdd_32ports", false,
                                 ", n_ports: 32, exclude_slots: [false, false, false, true]", 2},
                        AutoCase{"fdd_beams", false,
                                 ", beamforming: {beam_measurement: 'trs', trs_beams_precoding: "
                                 "'explicit', n_trs_beams: 2, trs_precoding: [[1, 1], [1, -1]]}",
                                 2}),
        [](const testing::TestParamInfo<AutoCase> &i) { return std::string(i.param.name); });

// The RE model rejects a resource moved onto the SSB.
TEST_F(NrCellEnb, ReModelSeesCollisions)
{
    if (!have_numpy())
        NORVEX_SKIP("/usr/bin/python3 with numpy is missing");
    build(fdd(auto_csi("")));
    NrCell *c = nr_cell(0);
    // This is a reference into the live cell, so the changes below appear in the next dump without
    // building the cell again.
    NrNzpCsiRs &r = c->csi.nzp[0];
    const int off = r.offset, l0 = r.map.first_symb;
    // Slot 0 and symbol 2 are where the first SSB of a case A cell begins. Changing the symbol
    // field is enough, since the dump writes that field and not the derived positions.
    r.offset = 0;
    r.map.first_symb = 2;
    EXPECT_NE(check_model(model_dump(c)), "ok");
    // Must be undone before the TRS is moved. Otherwise the second check would be rejected because
    // of this resource and prove nothing about the TRS.
    r.offset = off;
    r.map.first_symb = (uint8_t)l0;
    // A TRS pair moved to symbols 7 and 11.
    NrNzpCsiRs *t = &c->csi.nzp[c->csi.au.trs_first[0]];
    const int s0 = t[0].map.first_symb;
    // Resources 0 and 2 go to symbol 7, and 1 and 3 to symbol 11. The distance of 4 symbols within
    // a pair is kept, so it is the position that the model has to reject.
    for (int j = 0; j < 4; j++)
        t[j].map.first_symb = (uint8_t)(7 + 4 * (j & 1));
    EXPECT_NE(check_model(model_dump(c)), "ok");
    // Only the first symbol was saved, and the second one is rebuilt from the fixed distance of 4.
    for (int j = 0; j < 4; j++)
        t[j].map.first_symb = (uint8_t)(s0 + 4 * (j & 1));
}

// Every automatic shape has a row of TS 38.211 Table 7.4.1.5.3-1.
TEST(NrCsiShapes, EveryAutomaticShapeMaps)
{
    // The loops take every port count with three cell identities, which covers each possible
    // subcarrier shift, and with a range of first symbols. From 24 ports on the range ends at 8,
    // as those shapes also need a second symbol group.
    const int ports[8] = {1, 2, 4, 8, 12, 16, 24, 32};
    for (int p : ports)
        for (int pci = 0; pci < 3; pci++)
            for (int l0 = 3; l0 <= (p >= 24 ? 8 : 11); l0++) {
                NrCsiRsMap m;
                // The second group starts two symbols after the first, directly behind it when
                // each group is two symbols long: l0 = 8 gives l1 = 10. Smaller shapes have one
                // group and pass 0.
                const int l1 = p >= 24 ? l0 + 2 : 0;
                ASSERT_EQ(nr_csi_auto_shape(&m, p, pci, 52, l0, l1), 0) << p << " " << l0;
                // At a density of one RE per port and RB, the REs counted in the mapping must
                // equal the number of ports.
                EXPECT_EQ(nr_csi_rs_get_n_re_per_rb(&m.kl), p) << p;
                // Up to 8 ports the shape moves by 4 subcarriers per PCI, giving 0, 4 and 8.
                // Larger shapes begin at subcarrier 0 whatever the PCI.
                EXPECT_EQ(m.kl.k[0], p <= 8 ? 4 * pci : 0);
                EXPECT_EQ(m.l_crb, 52);
            }
    NrCsiRsMap m;
    // A port count outside the list is reported by -1 and not rounded to a neighbour.
    EXPECT_EQ(nr_csi_auto_shape(&m, 3, 0, 52, 3, 0), -1);
}

// TRS pairs need two consecutive slots with 8 DL symbols.
TEST_F(NrCellEnb, NoTrsWithoutDlSlotPairs)
{
    // The 5-slot pattern has one full DL slot, followed by a mixed slot with 6 DL symbols and
    // three UL slots. The one candidate pair fails because 6 is less than 8. The build ends the
    // process, hence the exit test.
    EXPECT_EXIT(
            (no_leak_check(), build(tdd(auto_csi(", exclude_slot_ssb: false"),
                                        "dl_slots: 1, dl_symbols: 6, ul_slots: 3, ul_symbols: 2"))),
            testing::ExitedWithCode(1),
            testing::HasSubstr("Could not generate automatic TRS "
                               "resources"));
}

/* ---- TCI states and the log text ---- */

TEST_F(NrCellEnb, AutomaticTciStates)
{
    // The default beams are used, so one TRS beam and one CSI-RS beam are expected, with a TCI
    // state each.
    build(tdd(auto_csi("")));
    NrCell *c = nr_cell(0);
    const NrCsiCfg &cc = c->csi;
    const NrPdschCell &pc = c->pdsch;
    ASSERT_EQ(pc.n_tci, 2);
    // TRS beam: type C and type D on the SSB; its four resources take it.
    EXPECT_EQ(pc.tci[0].qcl[0].ref, 1);
    // The type numbers follow the letters: 0 is type A, 2 is type C and 3 is type D. A ref of 1
    // points to an SSB and a ref of 0 to a CSI-RS resource.
    EXPECT_EQ(pc.tci[0].qcl[0].type, 2);
    EXPECT_EQ(pc.tci[0].qcl[1].type, 3);
    // A TRS beam consists of four resources in a row. They must share one state, since the
    // terminal receives them as one signal.
    for (int j = 0; j < 4; j++)
        EXPECT_EQ(cc.nzp[cc.au.trs_first[0] + j].qcl_id, 0);
    // CSI-RS beam: type A and D on the TRS's first resource.
    EXPECT_EQ(pc.tci[1].qcl[0].ref, 0);
    // The reference holds the resource's configured ID, not its position in the array.
    EXPECT_EQ(pc.tci[1].qcl[0].index, cc.nzp[cc.au.trs_first[0]].id);
    EXPECT_EQ(pc.tci[1].qcl[0].type, 0);
    EXPECT_EQ(pc.tci[1].qcl[1].type, 3);
    // This closes the chain: the SSB is the reference for the TRS, and the TRS for the CSI-RS,
    // whose resource points to state 1.
    EXPECT_EQ(cc.nzp[cc.au.csi_rs_first[0]].qcl_id, 1);
    const std::string text = cc.auto_text;
    EXPECT_THAT(text, testing::StartsWith("csi_rs: nzp_period=20 nzp="));
    EXPECT_THAT(text, testing::HasSubstr(" tci_states=2"));
}

// Without CSI-RS and without automatic references: one state, type D on
// the SSB, and no automatic text.
TEST_F(NrCellEnb, DefaultTciState)
{
    // The bitmap sends two SSBs, the first and the third, yet a single state is expected, and it
    // refers to the first transmitted one.
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " +
          nr_cell_test::nr_cell_keys + "}");
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->pdsch.n_tci, 1);
    EXPECT_EQ(c->pdsch.tci[0].qcl[0].type, 3);
    EXPECT_EQ(c->pdsch.tci[0].qcl[0].ref, 1);
    EXPECT_EQ(c->pdsch.tci[0].qcl[0].index, c->ssb_index_list[0]);
    // A leading zero byte means that the text is empty.
    EXPECT_EQ(c->csi.auto_text[0], 0);
    EXPECT_EQ(c->csi.present, 0);
}

/* ---- Reports ---- */

TEST_F(NrCellEnb, ReportCodebooks)
{
    // One periodic report and three aperiodic ones share the 8-port resource, so the differences
    // below come from the quantity and the codebook of each report. The first codebook is valid
    // because 2 * n1 * n2 = 2 * 2 * 2 = 8 ports.
    build(fdd(auto_csi(", n_ports: 8",
                       "{report_config_type: 'periodic', period: 20, codebook_config: {n1: 2, n2: "
                       "2}}, {report_config_type: 'aperiodic', period: 8, report_quantity: "
                       "'CRI_RI_CQI'}, {report_config_type: 'aperiodic', period: 8,"
                       " report_quantity: 'CRI_RI_i1'}, {report_config_type: 'aperiodic',"
                       " period: 8}"),
              2));
    NrCell *c = nr_cell(0);
    const NrCsiCfg &cc = c->csi;
    ASSERT_EQ(cc.n_report, 4);
    const NrCsiReport &r = cc.report[0];
    EXPECT_EQ(r.n_ports, 8);
    EXPECT_EQ(r.cb.n1, 2);
    EXPECT_EQ(r.cb.n2, 2);
    // One restriction bit per beam: with an oversampling of 4 in both directions, this is (2 * 4)
    // * (2 * 4) = 64.
    EXPECT_EQ(r.codebook_size, 64);
    EXPECT_EQ(r.cqi_table, 1);
    EXPECT_GT(r.pmi_bits, 0);
    // With a single CSI-RS resource there is nothing to choose between, so the resource indicator
    // takes no bits.
    EXPECT_EQ(r.cri_bits, 0);
    // Rank 1..4 with one codeword: 2 RI bits.
    EXPECT_EQ(r.ri_bits, 2);
    // CRI-RI-CQI: ranks up to the ports, 3 RI bits.
    EXPECT_EQ(cc.report[1].ri_bits, 3);
    // The quantity CRI_RI_CQI carries no precoding matrix indicator.
    EXPECT_EQ(cc.report[1].pmi_bits, 0);
    // The codebook default of 8 ports: N1 = 4, N2 = 1, 16 bits.
    EXPECT_EQ(cc.report[2].cb.n1, 4);
    EXPECT_EQ(cc.report[2].cb.n2, 1);
    // With N2 = 1 the second direction is not oversampled, so the size is (4 * 4) * 1 = 16.
    EXPECT_EQ(cc.report[2].codebook_size, 16);
    // CRI_RI_i1 reports no CQI, which a table value of 0 marks.
    EXPECT_EQ(cc.report[2].cqi_table, 0);
    EXPECT_EQ(cc.n_aperiodic_report, 3);
    // The three aperiodic reports and the value for "no request" make four code points, which need
    // 2 bits.
    EXPECT_EQ(cc.csi_request_bits, 2);
}

// Beam management on the SSBs: a CSI-SSB set of the transmitted SSBs and
// its configuration in every DL BWP; an "ssb_Index_RSRP" report on it.
TEST_F(NrCellEnb, SsbBeamMeasurement)
{
    // The beam measurement has to be enabled twice, in resource_auto to create the resources and
    // in the report to use them. The beam_measurement case further down covers the report setting
    // on its own.
    build(fdd(auto_csi(", beamforming: {beam_measurement: 'ssb'}",
                       "{report_config_type: 'periodic', period: 20, report_quantity: "
                       "'ssb_Index_RSRP', beam_measurement: true}"),
              2));
    NrCell *c = nr_cell(0);
    const NrCsiCfg &cc = c->csi;
    ASSERT_EQ(cc.n_ssb_set, 1);
    EXPECT_EQ(cc.ssb_set[0].n_ssb, c->nz_ssb_index_count);
    // Asserted, not merely expected, because the value is used as an array index on the next line.
    ASSERT_GE(cc.au.bwp[0].bm_cfg, 0);
    EXPECT_EQ(cc.rsc_cfg[cc.au.bwp[0].bm_cfg].ssb_set, 0);
    ASSERT_EQ(cc.n_report, 1);
    // The report must measure on the beam management configuration of the BWP. With another
    // configuration it would have no SSB set to report on.
    EXPECT_EQ(cc.report[0].cm_cfg, cc.au.bwp[0].bm_cfg);
    EXPECT_EQ(cc.report[0].cri_bits, 0); // one SSB
    // An RSRP report has no CQI, so no table is selected.
    EXPECT_EQ(cc.report[0].cqi_table, 0);
    // SSB beams: one TRS beam and one CSI-RS beam per transmitted SSB.
    EXPECT_EQ(cc.au.n_trs_beams, c->nz_ssb_index_count);
    EXPECT_EQ(cc.au.n_csi_rs_beams, c->nz_ssb_index_count);
}

// Explicit resources, sets, configurations and a report.
const std::string explicit_csi =
        "nzp_csi_rs_resource: [{csi_rs_id: 5, frequency_domain_allocation: 'other', bitmap: "
        "'000001', n_ports: 2, first_symb: 12, cdm_type: 'fd_cdm2', density: '1', rb_start: 0,"
        " power_control_offset: 0, period: 10, offset: 3, qcl_info_periodic_csi_rs: 9}],"
        " nzp_csi_rs_resource_set: [{csi_rs_set_id: 1, nzp_csi_rs_resources: [5],"
        " repetition: false}],"
        " csi_im_resource: [{csi_im_id: 0, pattern: 1, subcarrier_location: 4,"
        " symbol_location: 13, rb_start: 0, period: 10, offset: 3}],"
        " csi_im_resource_set: [{csi_im_set_id: 0, csi_im_resources: [0]}],"
        " zp_csi_rs_resource: [{csi_rs_id: 0, frequency_domain_allocation: 'row4', bitmap: '010',"
        " n_ports: 4, first_symb: 13, cdm_type: 'fd_cdm2', density: '1', rb_start: 0, period: 10,"
        " offset: 3}], p_zp_csi_rs_resource_set: [{zp_csi_rs_resources: [0]}],"
        " csi_resource_config: [{csi_rsc_config_id: 0, nzp_csi_rs_resource_set_list: [1],"
        " resource_type: 'periodic'}, {csi_rsc_config_id: 1, csi_im_resource_set_list: [0],"
        " resource_type: 'periodic'}],"
        " csi_report_config: [{resources_for_channel_measurement: 0,"
        " csi_im_resources_for_interference: 1, report_config_type: 'periodic', period: 10,"
        " codebook_config: {ri_restriction: '00000011', subset_restriction: '111111'}}]";

TEST_F(NrCellEnb, ExplicitResources)
{
    // The three resources share period 10 and offset 3, so they fall in the same slots and must
    // differ in their REs. The NZP resource uses symbol 12, while the ZP resource and the CSI-IM
    // both use symbol 13 from subcarrier 4.
    build(fdd(explicit_csi, 2));
    NrCell *c = nr_cell(0);
    const NrCsiCfg &cc = c->csi;
    ASSERT_EQ(cc.n_nzp, 1);
    // The rightmost bit stands for the lowest position, and each bit of this 6-bit map for two
    // subcarriers, so '000001' gives subcarrier 0.
    EXPECT_EQ(cc.nzp[0].map.kl.k[0], 0);
    EXPECT_EQ(cc.nzp[0].map.kl.l[0], 12);
    // The configured state ID is kept as given, even though the cell has no TCI state 9.
    EXPECT_EQ(cc.nzp[0].qcl_id, 9);
    EXPECT_EQ(cc.nzp[0].identity, 1);
    // The text has no l_crb for this resource, so it extends over the 52 RBs of the carrier.
    EXPECT_EQ(cc.nzp[0].map.l_crb, 52);
    // In the row4 map each bit stands for four subcarriers, so the middle bit of '010' gives 4 * 1
    // = 4.
    EXPECT_EQ(cc.zp[0].map.kl.k[0], 4);
    ASSERT_EQ(cc.n_report, 1);
    EXPECT_EQ(cc.report[0].n_ports, 2);
    // The restriction '00000011' allows ranks 1 and 2, and a choice of two needs one bit.
    EXPECT_EQ(cc.report[0].ri_bits, 1);
    // For 2 ports the restriction has one bit per precoder, four of rank 1 and two of rank 2,
    // which is why the text gives six digits.
    EXPECT_EQ(cc.report[0].codebook_size, 6);
    EXPECT_EQ(cc.report[0].im_cfg, 1);
    // One default TCI state (id 0): the NZP resource's state 9 is missing.
    EXPECT_EQ(c->pdsch.n_tci, 1);
}

// One refused configuration with the way the process must end. The name becomes part of the test's
// name and follows the same rules as in AutoCase.
struct Refused {
    const char *name;
    std::string cell;
    // The collision and tci_auto_ref cases end with status 1 and the others with 10, so a case
    // must state which one it expects.
    int status;
    // Matched as a part of the error output, so a prefix or a position in the message does not
    // matter, but the wording must agree exactly.
    const char *text;
};

class CsiRefused : public NrCellEnb, public testing::WithParamInterface<Refused>
{
};

TEST_P(CsiRefused, WithItsText)
{
    // The build runs in a child process, because a refused configuration ends the process. Both
    // conditions must hold: the right status with another text fails too, which shows that the
    // intended check was the one that refused.
    const Refused &r = GetParam();
    EXPECT_EXIT((no_leak_check(), build(r.cell)), testing::ExitedWithCode(r.status),
                testing::HasSubstr(r.text));
}

// @p s with its first @p a replaced by @p b; a missing @p a leaves a text
// that does not parse, so the case fails.
std::string
replace(std::string s, const std::string &a, const std::string &b)
{
    // Only the first match is changed. The rb_start text, for instance, occurs in both the NZP and
    // the ZP resource of explicit_csi, and the edit reaches the NZP one because it comes first.
    const size_t p = s.find(a);
    if (p == std::string::npos)
        return "{ missing: " + a;
    s.replace(p, a.size(), b);
    return s;
}

// Most cases change one thing in a working text, so that a single rule is broken. For n1 = 1 and
// n2 = 4 the port count fits, 2 * 1 * 4 = 8, and only the pair is invalid. An l_crb of 20 is a
// multiple of 4 but below 24. The collision case needs two edits: the NZP resource moves to symbol
// 13 and the ZP resource to subcarriers 0 to 3, so both cover subcarriers 0 and 1. The tci cases
// edit the whole cell text, since si_mcs lies outside csi_rs.
INSTANTIATE_TEST_SUITE_P(
        Cells, CsiRefused,
        testing::Values(
                Refused{"cri_ri_cqi_16_ports",
                        fdd(auto_csi(", n_ports: 16", "{report_config_type: 'periodic', period: 20,"
                                                      " report_quantity: 'CRI_RI_CQI'}")),
                        10, "at most 8 CSI-RS ports are permitted with CRI-RI-CQI reports"},
                Refused{"n1_n2_16_for_8",
                        fdd(auto_csi(", n_ports: 8", "{report_config_type: 'periodic', period: 20,"
                                                     " codebook_config: {n1: 4, n2: 2}}")),
                        10, "n1/n2 does not match the number of CSI-RS ports"},
                Refused{"n1_n2_pair",
                        fdd(auto_csi(", n_ports: 8", "{report_config_type: 'periodic', period: 20,"
                                                     " codebook_config: {n1: 1, n2: 4}}")),
                        10, "invalid n1/n2 combination"},
                Refused{"aperiodic_config",
                        fdd(replace(explicit_csi, "set_list: [0], resource_type: 'periodic'",
                                    "set_list: [0], resource_type: 'aperiodic'"),
                            2),
                        10, "only periodic CSI config is supported"},
                Refused{"unknown_nzp",
                        fdd(replace(explicit_csi, "nzp_csi_rs_resources: [5]",
                                    "nzp_csi_rs_resources: [7]"),
                            2),
                        10, "NZP CSI-RS ID 7 not found"},
                Refused{"bitmap_bits",
                        fdd(replace(explicit_csi, "bitmap: '000001'", "bitmap: '0001'"), 2), 10,
                        "expecting 6 bits"},
                Refused{"rb_start",
                        fdd(replace(explicit_csi, "density: '1', rb_start: 0,",
                                    "density: '1', rb_start: 2,"),
                            2),
                        10, "rb_start must be a multiple of 4"},
                Refused{"l_crb",
                        fdd(replace(explicit_csi, "density: '1', rb_start: 0,",
                                    "density: '1', rb_start: 0, l_crb: 20,"),
                            2),
                        10, "l_crb must be a multiple of 4 and >= 24"},
                Refused{"mapping",
                        fdd(replace(explicit_csi, "first_symb: 12, cdm_type: 'fd_cdm2'",
                                    "first_symb: 12, cdm_type: 'cdm4_fd2_td2'"),
                            2),
                        10, "invalid CSI-RS resource mapping"},
                Refused{"collision",
                        fdd(replace(replace(explicit_csi, "n_ports: 2, first_symb: 12",
                                            "n_ports: 2, first_symb: 13"),
                                    "bitmap: '010'", "bitmap: '001'"),
                            2),
                        1, "collision between NZP CSI-RS and ZP CSI-RS"},
                Refused{"unknown_config",
                        fdd(replace(explicit_csi, "resources_for_channel_measurement: 0",
                                    "resources_for_channel_measurement: 4"),
                            2),
                        10, "CSI resource config ID does not exists"},
                Refused{"no_interference",
                        fdd(replace(explicit_csi, " csi_im_resources_for_interference: 1,", ""), 2),
                        10,
                        "csi_im_resources_for_interference or "
                        "nzp_csi_rs_resources_for_interference must be present"},
                Refused{"subset_zero",
                        fdd(replace(explicit_csi, "subset_restriction: '111111'",
                                    "subset_restriction: '000000'"),
                            2),
                        10, "subset_restriction cannot be all-zero"},
                Refused{"explicit_with_auto", fdd(auto_csi("") + ", nzp_csi_rs_resource: []"), 10,
                        "Explicit nzp_csi_rs_resource shall not be present when resource_auto is "
                        "enabled"},
                Refused{"quantity_none",
                        fdd(auto_csi("", "{report_config_type: 'periodic', period: 20,"
                                         " report_quantity: 'none'}")),
                        10, "report_quantity is not supported yet"},
                Refused{"ssb_rsrp_auto",
                        fdd(auto_csi("", "{report_config_type: 'periodic', period: 20,"
                                         " report_quantity: 'ssb_Index_RSRP'}")),
                        10,
                        "Measures on SSB for channel estimation is not supported with "
                        "resource_auto"},
                Refused{"beam_measurement",
                        fdd(auto_csi("", "{report_config_type: 'periodic', period: 20,"
                                         " report_quantity: 'CRI_RSRP', beam_measurement: true}")),
                        10,
                        "beam_measurement also need to be configured in the "
                        "csi_rs.resource_auto object"},
                Refused{"dl_bwp",
                        fdd(auto_csi("", "{report_config_type: 'periodic', period: 20,"
                                         " dl_bwp_id: 1}")),
                        10, "dl_bwp_id has not been configured with automatic CSI resources"},
                Refused{"tci_list",
                        replace(fdd(auto_csi("")), "si_mcs: 2}", "si_mcs: 2, tci_states: []}"), 10,
                        "Automatic QCL configuration is not compatible with explicit TCI states "
                        "list"},
                Refused{"tci_auto_ref",
                        replace(fdd(auto_csi(", trs_presence: false")), "si_mcs: 2}",
                                "si_mcs: 2, tci_auto_ref: 'trs', tci_auto_type: 'typeA'}"),
                        1,
                        "tci_auto_ref is set to a signal not configured in "
                        "csi_rs.resource_auto"},
                Refused{"bm_quantity",
                        fdd(auto_csi(", beamforming: {beam_measurement: 'trs'}",
                                     "{report_config_type: 'periodic', period: 20,"
                                     " beam_measurement: true}")),
                        10, "report_quantity inconsistent with beam_measurement setting"},
                Refused{"bm_trs_without_trs",
                        fdd(auto_csi(", trs_presence: false, beamforming: {beam_measurement: "
                                     "'trs'}")),
                        10, "beam_measurement based on TRS needs trs_presence"},
                Refused{"beams_on_missing_trs",
                        fdd(auto_csi(", trs_presence: false, beamforming: {beam_measurement: "
                                     "'none'}")),
                        10,
                        "TRS need to be present when choosing CSI RS beams precoding based "
                        "on TRS"},
                Refused{"qcl_without_trs",
                        fdd(auto_csi(", trs_presence: false, csi_rs_qcl_type: 'trs_typeA'")), 10,
                        "csi_rs_qcl_type needs trs_presence"},
                Refused{"trs_precoding",
                        fdd(auto_csi(", beamforming: {beam_measurement: 'none',"
                                     " trs_beams_precoding: 'explicit'}")),
                        10,
                        "trs_precoding is mandatory when trs_beams_precoding is set to explicit"},
                Refused{"csi_rs_precoding",
                        fdd(auto_csi(", beamforming: {beam_measurement: 'none',"
                                     " csi_rs_beams_precoding: 'explicit', n_csi_rs_beams: 1}")),
                        10,
                        "csi_rs_precoding is mandatory when csi_rs_beams_precoding is set to "
                        "explicit"},
                Refused{"csi_rs_matrices",
                        fdd(auto_csi(", beamforming: {beam_measurement: 'none',"
                                     " csi_rs_beams_precoding: 'explicit', n_csi_rs_beams: 2,"
                                     " csi_rs_precoding: [[[1, 0], [0, 1]]]}"),
                            2),
                        10, "expecting an array of 2 matrix elements (each of size 2x2)"},
                Refused{"unknown_im",
                        fdd(replace(explicit_csi, "csi_im_resources: [0]", "csi_im_resources: [3]"),
                            2),
                        10, "CSI-IM ID 3 not found"},
                Refused{"unknown_set",
                        fdd(replace(explicit_csi, "nzp_csi_rs_resource_set_list: [1]",
                                    "nzp_csi_rs_resource_set_list: [2]"),
                            2),
                        10, "NZP CSI-RS Set #2 not found"},
                Refused{"unknown_zp",
                        fdd(replace(explicit_csi, "zp_csi_rs_resources: [0]",
                                    "zp_csi_rs_resources: [4]"),
                            2),
                        10, "ZP CSI-RS ID 4 not found"},
                Refused{"ssb_rsrp_on_nzp",
                        fdd(replace(explicit_csi, " csi_im_resources_for_interference: 1,",
                                    " report_quantity: 'ssb_Index_RSRP',"),
                            2),
                        10,
                        "Only a single CSI SSB resource set per CSI-ResourceConfig is "
                        "supported for measurement report"},
                Refused{"non_pmi_ports",
                        fdd(auto_csi("", "{report_config_type: 'periodic', period: 20,"
                                         " report_quantity: 'CRI_RI_CQI',"
                                         " non_pmi_port_indication: [[null]]}"),
                            2),
                        10, "the array length must match the number of CSI-RS ports"},
                Refused{"non_pmi_rank",
                        fdd(auto_csi("", "{report_config_type: 'periodic', period: 20,"
                                         " report_quantity: 'CRI_RI_CQI',"
                                         " non_pmi_port_indication: [[null, [0]]]}"),
                            2),
                        10, "the array length must match the rank"}),

        [](const testing::TestParamInfo<Refused> &i) { return std::string(i.param.name); });

} // namespace
