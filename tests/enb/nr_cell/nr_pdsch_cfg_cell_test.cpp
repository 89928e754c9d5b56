// PDSCH, rate-match, PRS, LTE CRS and UL Tx switching settings: the readers
// on a bare cell record (their errors in child processes), the settings of
// cells built by the base station, and the refusals of the real program in
// dry-run mode.
#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <string>

namespace
{

using nr_cell_test::NrCellEnb;
using nr_pdcch_test::Case;
using nr_pdcch_test::Edits;
using nr_pdcch_test::NrPdcchProgram;

// A bare cell record with what the readers look at, and the JSON values
// they read.
class NrPdschReader : public testing::Test
{
  protected:
    // Builds a 15 kHz cell of 52 RBs, 4 DL and 2 UL antennas by hand. Later expectations rest on
    // these numbers: a PDCCH threshold of 2 gives a PDSCH start at symbol 2, PCI 77 is the default
    // PRS sequence, and the SSB map 0x5 leaves SSB 1 out.
    void SetUp() override
    {
        cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
        ASSERT_NE(cell, nullptr);
        cell->mu = cell->ul_mu = 0;
        cell->n_rb_dl = cell->n_rb_ul = 52;
        cell->n_antenna_dl = 4;
        cell->n_antenna_ul = 2;
        cell->n_id_cell = 77;
        cell->ssb_l = 8;
        cell->ssb_bitmap = 0x5;
        cell->pdcch_symb_threshold = 2;
        cell->tdd.dl_symbs_max = 14;
        cell->tdd.ul_symbs_max = 14;
        cell->sa = 1;
        // The count starts at 1 although two records are allocated just below. A test that reads
        // settings into BWP #1 raises it to 2 first.
        cell->dl_bwp_count = 1;
        cell->dl_bwp = static_cast<NrDlBwp *>(tvk_mallocz(sizeof(NrDlBwp) * 2));
        cell->dl_bwp[0].rb_count = 52;
        cell->dl_bwp[1].bwp_id = 1;
        // The non-zero start tells RBs relative to the BWP from RBs of the carrier: a pattern on
        // RBs 0 and 1 of this BWP must come out as RBs 10 and 11.
        cell->dl_bwp[1].rb_start = 10;
        cell->dl_bwp[1].rb_count = 24;
        ctx = json_parse_ctx_new(1);
    }
    void TearDown() override
    {
        // Both BWP records are counted for the release, even after a test that left the count at
        // 1. An unfilled BWP #1 is still zeroed apart from its position and size.
        cell->dl_bwp_count = 2;
        // The settings go first, while the cell and its BWP array, which hold their pointers,
        // still exist.
        nr_cell_pdsch_free(cell);
        tvk_free(cell->dl_bwp);
        tvk_free(cell);
        for (JSONValue *v : values)
            json_free(v);
        // The context goes last, after the values parsed with it.
        json_parse_ctx_free(ctx);
    }
    // The value stays owned by the fixture until TearDown, so tests never free it. The source name
    // "t.cfg" given here is what the expected "t.cfg:1" in several refusals matches. A parse
    // failure is recorded but does not stop the test, since ASSERT macros need a void function.
    JSONValue *parse(const std::string &text)
    {
        JSONValue *v = json_parse(ctx, text.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
        values.push_back(v);
        return v;
    }
    // The cell-wide keys and BWP #0 from one `pdsch` object.
    void bwp0(const std::string &keys)
    {
        // The extra keys are appended after si_mcs, so a non-empty argument has to begin with a
        // comma.
        JSONValue *o = parse("{mapping_type: 'typeA', rar_mcs: 2, si_mcs: 3" + keys + "}");
        nr_cell_parse_pdsch_common(cell, o);
        nr_set_default_pdsch_bwp(cell, &cell->dl_bwp[0], o);
    }
    NrCell *cell = nullptr;
    JSONParseContext *ctx = nullptr;
    // Owns each parsed top-level value until TearDown.
    std::vector<JSONValue *> values;
};

// Gives some cell-wide keys and leaves out the BWP ones, so the first block of checks covers
// conversions and the second, from dl_bwp[0], covers defaults.
TEST_F(NrPdschReader, Bwp0DefaultsAndCellWideKeys)
{
    bwp0(", k0: 1, n_harq_process: 8, x_overhead: 12, initial_cqi: 9, cqi_adapt_retx: 0.5,"
         " cqi_adapt_fer: 0.2, power_256qam: 6, max_mimo_layers_enabled: false,"
         " harq_process_disabled: true");
    const NrPdschCell &p = cell->pdsch;
    EXPECT_EQ(p.mapping_type, 0);
    EXPECT_EQ(p.start_symb, 2); // after the PDCCH
    // The default length runs to the end of the slot: 14 - 2 = 12.
    EXPECT_EQ(p.n_symb, 12);
    // The start plus the shortest type A length, 2 + 3 = 5 symbols; a TDD pattern has to offer
    // that many DL symbols.
    EXPECT_EQ(p.min_dl_symbs, 5);
    EXPECT_EQ(p.k0, 1);
    // Here and on the next line the index is stored, not the value: 8 processes read back as 3 and
    // an overhead of 12 as 2.
    EXPECT_EQ(p.n_harq_idx, 3);
    EXPECT_EQ(p.x_overhead_idx, 2);
    EXPECT_EQ(p.rar_mcs, 2);
    EXPECT_EQ(p.si_mcs, 3);
    // Not given, so it follows si_mcs; rar_mcs is 2, which shows that the value does not come from
    // there.
    EXPECT_EQ(p.paging_mcs, 3);
    EXPECT_EQ(p.initial_cqi, 9);
    // The stored value differs from the key: 0.2 was given and 0.1 is kept.
    EXPECT_FLOAT_EQ(p.cqi_adapt_fer, 0.1f);
    EXPECT_FLOAT_EQ(p.cqi_adapt_fer_lowse, 0.5e-5f);
    EXPECT_FLOAT_EQ(p.cqi_adapt_amp, 2.0f);
    // The key is in dB and the field is an amplitude factor: 10^(6/20) is about 1.995. The 1024QAM
    // power is not given and stays at 1.0, which is 0 dB.
    EXPECT_NEAR(p.power_256qam, pow(10.0, 6.0 / 20), 1e-5);
    EXPECT_FLOAT_EQ(p.power_1024qam, 1.0f);
    EXPECT_EQ(p.max_mimo_layers, 0);
    // A terrestrial cell does not read the disabled HARQ processes.
    EXPECT_EQ(p.harq_disabled, 0u);
    const NrPdschBwp &b = cell->dl_bwp[0].pdsch;
    // Index 0 is mapping type A and index 1 type B. Both get the same defaults even though only
    // type A is marked present further down.
    for (int t = 0; t < 2; t++) {
        EXPECT_EQ(b.dmrs[t].type, 0);
        EXPECT_EQ(b.dmrs[t].add_pos, 2);
        EXPECT_EQ(b.dmrs[t].max_len, 1);
        EXPECT_EQ(b.dmrs[t].scid[0], -1);
        EXPECT_EQ(b.dmrs[t].ptrs_present, 0);
        EXPECT_EQ(b.dmrs[t].ports[7], 7);
    }
    EXPECT_EQ(b.dmrs[0].present, 1);
    EXPECT_EQ(b.dmrs[1].present, 0);
    EXPECT_EQ(b.ra_type, 1);
    EXPECT_EQ(b.mcs_table, 0);
    EXPECT_EQ(b.prb_bundling_dynamic, 0);
    EXPECT_EQ(b.prb_bundling_static, 2);
    EXPECT_EQ(b.aggregation_factor, 1);
    // 255 stands for no repetition, because 0 is a usable index. The -1 values below mark unset
    // settings in the same way.
    EXPECT_EQ(b.repetition_idx, 255);
    EXPECT_EQ(b.fer, -1);
    EXPECT_EQ(b.data_scid, -1);
    EXPECT_EQ(b.n_layer, 0);
    EXPECT_EQ(b.mcs[0], -1);
    // Slot 19 is the last of 20 ms at 15 kHz, so the unset value is checked at both ends of that
    // span.
    EXPECT_EQ(b.mcs[19], -1);
}

// Follows min_dl_symbs, the start symbol plus the shortest length, through both mapping types,
// then the refusals, then the exact limit.
TEST_F(NrPdschReader, MappingTypeLengths)
{
    // Type B reads its length first; the start after the PDCCH by default.
    JSONValue *o = parse("{mapping_type: 'typeB', n_symb: 7, rar_mcs: 0, si_mcs: 0}");
    nr_cell_parse_pdsch_common(cell, o);
    EXPECT_EQ(cell->pdsch.n_symb, 7);
    EXPECT_EQ(cell->pdsch.start_symb, 2);
    // Type B counts its configured length: 2 + 7 = 9.
    EXPECT_EQ(cell->pdsch.min_dl_symbs, 9);
    struct {
        std::string text;
        int dl_max;
        // Matched as a regular expression, so the dot in ".max DL length 4." stands for any
        // character and avoids escaping a parenthesis.
        const char *msg;
    } bad[] = {
            {"{mapping_type: 'typeB', n_symb: 3, rar_mcs: 0, si_mcs: 0}", 14, "n_symb"},
            {"{mapping_type: 'typeA', start_symb: 2, rar_mcs: 0, si_mcs: 0}", 4,
             "PDSCH allocations of 5 symbols cannot fit in the TDD pattern .max DL length 4."},
            {"{mapping_type: 'typeA', rar_mcs: 0}", 14, "si_mcs"},
            {"{mapping_type: 'typeA', rar_mcs: 0, si_mcs: 0, tci_states: [" +
                     [] {
                         // Builds 129 TCI states, one more than the 128 that TS 38.331 allows.
                         // That case checks only the reported position, not the wording.
                         std::string s;
                         for (int i = 0; i < 129; i++)
                             s += (i ? ", " : "") + std::string("{tci_state_id: 1}");
                         return s;
                     }() +
                     "]}",
             14, "t.cfg:1"},
    };
    for (const auto &c : bad) {
        JSONValue *v = parse(c.text);
        // Set again for each case, in the parent; the child process of the death test inherits it.
        // The type A case needs 2 + 3 = 5 symbols and gets 4.
        cell->tdd.dl_symbs_max = (uint8_t)c.dl_max;
        EXPECT_EXIT(nr_cell_parse_pdsch_common(cell, v), testing::ExitedWithCode(10), c.msg)
                << c.text;
    }
    // Type A from symbol 2 fits five DL symbols.
    cell->tdd.dl_symbs_max = 5;
    // This call runs in the test process itself, so a refusal would end the whole test program.
    nr_cell_parse_pdsch_common(cell, parse("{mapping_type: 'typeA', start_symb: 2, rar_mcs: 0,"
                                           " si_mcs: 0}"));
    // The default length still comes from the 14-symbol slot, 14 - 2 = 12, and is not cut to the 5
    // symbols of the longest DL part.
    EXPECT_EQ(cell->pdsch.n_symb, 12);
}

// The value 'bad' is no valid reference and would be refused if read, so getting past the first
// call proves that the list takes precedence.
TEST_F(NrPdschReader, TciStatesAndAutomaticReference)
{
    // With a list, the automatic reference is not read.
    nr_cell_parse_pdsch_common(
            cell, parse("{mapping_type: 'typeA', rar_mcs: 0, si_mcs: 0, tci_auto_ref: 'bad',"
                        " tci_states: [{tci_state_id: 3, qcl_type1: {reference_signal: 'ssb',"
                        " ssb_index: 2, qcl_type: 'typeC'}, qcl_type2: {reference_signal:"
                        " 'csi_rs', csi_rs_index: 191, qcl_type: 'typeD'}}]}"));
    ASSERT_EQ(cell->pdsch.n_tci, 1);
    EXPECT_EQ(cell->pdsch.tci[0].id, 3);
    // The reference is 1 for an SSB and 0 for a CSI-RS. The QCL type counts from typeA = 0, so
    // typeC is 2 and typeD is 3.
    EXPECT_EQ(cell->pdsch.tci[0].qcl[0].ref, 1);
    EXPECT_EQ(cell->pdsch.tci[0].qcl[0].index, 2);
    EXPECT_EQ(cell->pdsch.tci[0].qcl[0].type, 2);
    EXPECT_EQ(cell->pdsch.tci[0].qcl[1].ref, 0);
    EXPECT_EQ(cell->pdsch.tci[0].qcl[1].index, 191);
    EXPECT_EQ(cell->pdsch.tci[0].qcl[1].type, 3);
    EXPECT_EQ(cell->pdsch.tci_auto_ref, 0);
    nr_cell_parse_pdsch_common(
            cell, parse("{mapping_type: 'typeA', rar_mcs: 0, si_mcs: 0, tci_auto_ref: 'trs',"
                        " tci_auto_type: 'typeB', tci_auto_with_typeD: true}"));
    // The second parse reuses the same cell, so the count from the first one has to drop back to
    // 0.
    EXPECT_EQ(cell->pdsch.n_tci, 0);
    EXPECT_EQ(cell->pdsch.tci_auto_ref, 2);
    EXPECT_EQ(cell->pdsch.tci_auto_type, 1);
    EXPECT_EQ(cell->pdsch.tci_auto_with_type_d, 1);
    // An SSB that is not transmitted only warns.
    NrTciQcl q;
    // The call is made in the test process with 8 SSB positions and the map 0x5. SSB 1 is not in
    // the map, and reaching the next line shows that the reader returns instead of exiting.
    testing::internal::CaptureStderr();
    nr_parse_tci_qcl(8, 0x5, &q,
                     parse("{reference_signal: 'ssb', ssb_index: 1, qcl_type: 'typeD'}"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "invalid SSB-index (1) in TCI state QCL info"),
              std::string::npos);
}

// The same key is ignored in a terrestrial cell, as the defaults test checks; a non-null ntn
// pointer is what makes the reader take it.
TEST_F(NrPdschReader, HarqDisabledInANonTerrestrialCell)
{
    cell->cell_common.ntn = reinterpret_cast<NtnCell *>(cell); // any non-null state
    nr_cell_parse_pdsch_common(cell, parse("{mapping_type: 'typeA', rar_mcs: 0, si_mcs: 0,"
                                           " harq_process_disabled: true}"));
    // The boolean form covers all 32 processes.
    EXPECT_EQ(cell->pdsch.harq_disabled, 0xffffffffu);
    nr_cell_parse_pdsch_common(cell, parse("{mapping_type: 'typeA', rar_mcs: 0, si_mcs: 0,"
                                           " harq_process_disabled:"
                                           " '10000000000000000000000000000011'}"));
    // The leftmost character is process 0 and goes to bit 0. Characters 0, 30 and 31 are set,
    // which gives 0xc0000001; reading from the high bit would give 0x80000003.
    EXPECT_EQ(cell->pdsch.harq_disabled, 0xc0000001u);
    // The pointer really refers to the cell record, so it is cleared before TearDown hands the
    // cell to the release code.
    cell->cell_common.ntn = nullptr;
}

// BWP #0 is read with many keys, then BWP #1 from an empty object, so what BWP #1 holds afterwards
// was copied from BWP #0 or computed from its own position and size.
TEST_F(NrPdschReader, DedicatedBwpCopiesBwp0)
{
    bwp0(", mcs_table: 'qam256', ra_type: 'dynamic_switch', rbg_size: 'config2',"
         " dmrs_add_pos: 1, dmrs_type: 2, ptrs: {time_density: [1, 2, 3],"
         " frequency_density: [10, 176], resource_element_offset: 2},"
         " prb_bundling: {dynamic: {set1: 'n4_wideband', set2: '4'}},"
         " rate_match_pattern: [{resource_blocks: [{start: 0, len: 3}, {start: 8, end: 10}],"
         " symbols_in_resource_block: [[0, 13], [5]], period: 4, pattern: [0, 2]}],"
         " rate_match_pattern_group1: [{bwp_level: 0}], rate_match_pattern_dci: 1,"
         " repetition_scheme: {slot_based_repetition: 16}, mcs: [5, -1], fer: 0.25");
    cell->dl_bwp_count = 2;
    nr_set_default_pdsch_bwp(cell, &cell->dl_bwp[1], parse("{}"));
    const NrPdschBwp &a = cell->dl_bwp[0].pdsch, &b = cell->dl_bwp[1].pdsch;
    // BWP #0's keys.
    EXPECT_EQ(a.dmrs[0].type, 1);
    // DMRS type 2 with one front-loaded symbol has 6 ports.
    EXPECT_EQ(a.dmrs[0].max_ports, 6);
    EXPECT_EQ(a.dmrs[0].add_pos, 1);
    EXPECT_EQ(a.dmrs[0].ptrs_present, 1);
    EXPECT_EQ(a.dmrs[0].ptrs_freq_density[0], 10);
    EXPECT_EQ(a.dmrs[0].ptrs_freq_density[1], 176);
    EXPECT_EQ(a.dmrs[0].ptrs_time_density[2], 3);
    EXPECT_EQ(a.dmrs[0].ptrs_re_offset, 2);
    EXPECT_EQ(a.prb_bundling_dynamic, 1);
    // Both bundling sets are stored as codes, not as PRB counts: 'n4_wideband' reads back as 4,
    // but '4' reads back as 1.
    EXPECT_EQ(a.prb_bundling_set1, 4);
    EXPECT_EQ(a.prb_bundling_set2, 1);
    // The repetition count 16 is kept as its index 7.
    EXPECT_EQ(a.repetition_idx, 7);
    // A list shorter than the slot array is repeated: [5, -1] gives 5 in even slots and -1 in odd
    // ones, so slot 18 holds 5 again.
    EXPECT_EQ(a.mcs[0], 5);
    EXPECT_EQ(a.mcs[1], -1);
    EXPECT_EQ(a.mcs[18], 5);
    // The error rate is kept as a fraction of 65536: 0.25 x 65536 = 16384.
    EXPECT_EQ(a.fer, 16384);
    // TS 38.214 Table 5.1.2.2.1-1, configuration 2: P = 8 for 37..72 RBs.
    EXPECT_EQ(a.rbg.rbg_size, 8);
    // 52 RBs in groups of 8 make 6 full groups and one of 4.
    EXPECT_EQ(a.rbg.rbg_count, 7);
    ASSERT_EQ(a.n_rm, 1);
    const NrRateMatchPattern &p = a.rm[0];
    EXPECT_EQ(p.id, 0);
    // Bitmaps are filled from the high bit of each byte, so RBs 0 to 2 are 0x80 + 0x40 + 0x20.
    EXPECT_EQ(p.rb_bitmap[0], 0xe0); // RBs 0..2
    // The range {start: 8, end: 10} excludes its end.
    EXPECT_EQ(p.rb_bitmap[1], 0xc0); // RBs 8, 9
    // Set because two symbol lists were given, one for each slot of a pair.
    EXPECT_EQ(p.two_slots, 1);
    // Symbol n is bit 15 - n: symbols 0 and 13 are bits 15 and 2, and symbol 5 of the second slot
    // is bit 10.
    EXPECT_EQ(p.symb[0], (1 << 15) | (1 << 2));
    EXPECT_EQ(p.symb[1], 1 << 10);
    EXPECT_EQ(p.period, 4);
    // Entry p of the pattern sets bit period - 1 - p. With period 4, entries 0 and 2 set bits 3
    // and 1: 8 + 2 = 0xa.
    EXPECT_EQ(p.slot_bits, 0xau);
    // -1 means that no subcarrier spacing was given for this pattern; compare the cell-level
    // pattern with 30 kHz, which holds 1.
    EXPECT_EQ(p.scs, -1);
    EXPECT_EQ(a.rm_dci, 1);
    // BWP #1: the same values in its own arrays.
    EXPECT_EQ(b.mcs_table, 1);
    EXPECT_EQ(b.dmrs[0].type, 1);
    EXPECT_EQ(b.repetition_idx, 7);
    EXPECT_EQ(b.mcs[18], 5);
    ASSERT_EQ(b.n_rm, 1);
    // Different pointers with equal bytes mean a deep copy, so each BWP has arrays of its own to
    // release.
    EXPECT_NE(b.rm, a.rm);
    // The copied pattern keeps its RB bitmap as it was and is not moved by BWP #1's start of 10. A
    // pattern written in the BWP's own object is moved.
    EXPECT_EQ(memcmp(b.rm, a.rm, sizeof(*a.rm)), 0);
    ASSERT_EQ(b.n_rm_group[0], 1);
    EXPECT_NE(b.rm_group[0], a.rm_group[0]);
    EXPECT_EQ(b.rm_dci, 1);
    // Its own RBG layout (24 RBs from RB 10: P = 4).
    EXPECT_EQ(b.rbg.rbg_size, 4);
    EXPECT_EQ(b.bwp_rb_count, 24);
}

// Covers the fixed layer and port settings first as part of a BWP, then through the two override
// readers, which return -1 on a refusal where the configuration readers end the process.
TEST_F(NrPdschReader, FixedLayersAndDmrsPorts)
{
    bwp0(", n_layer: 2, dmrs_ports: [2, 3], n_dmrs_cdm_groups: 2, two_codewords: false");
    const NrPdschBwp &a = cell->dl_bwp[0].pdsch;
    EXPECT_EQ(a.n_layer, 2);
    EXPECT_EQ(a.dmrs[0].n_cdm_groups, 2);
    EXPECT_EQ(a.dmrs[0].ports[0], 2);
    EXPECT_EQ(a.dmrs[0].ports[1], 3);
    // The matrix is a flat array with one row per layer and one column per antenna, each entry a
    // real and imaginary float pair; hence the index 2 * (4 * layer + antenna) for a real part.
    ASSERT_NE(a.precode_mat, nullptr);
    // Identity: layer i on antenna i of 4.
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(a.precode_mat[2 * (4 * l + k)], l == k ? 1.0f : 0.0f);
    // The copy keeps its own matrix.
    cell->dl_bwp_count = 2;
    nr_set_default_pdsch_bwp(cell, &cell->dl_bwp[1], parse("{}"));
    EXPECT_NE(cell->dl_bwp[1].pdsch.precode_mat, a.precode_mat);
    // 2 layers x 4 antennas are 8 complex entries of two floats each.
    EXPECT_EQ(memcmp(cell->dl_bwp[1].pdsch.precode_mat, a.precode_mat, 8 * 2 * sizeof(float)), 0);
    // An override reader: a port pair outside the tables is refused.
    NrPdschDmrs d = a.dmrs[0];
    // The second argument is the layer count. The refusal is reported through the JSON context,
    // which is why the text is looked up there and not in stderr.
    EXPECT_EQ(nr_pdsch_parse_dmrs(cell, 2, &d, parse("{dmrs_ports: [1, 0]}")), -1);
    EXPECT_NE(std::string(json_parse_ctx_get_error(ctx))
                      .find("invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination"),
              std::string::npos);
    // With one layer a plain number is accepted in place of a list.
    EXPECT_EQ(nr_pdsch_parse_dmrs(cell, 1, &d, parse("{dmrs_ports: 3}")), 0);
    EXPECT_EQ(d.ports[0], 3);
    // A precoding matrix of the layers x antennas.
    NrPdschBwp s = a;
    // The struct copy still shares BWP #0's matrix pointer. It is cleared so that the reader works
    // on a matrix of its own and leaves the cell's one alone.
    s.precode_mat = nullptr;
    s.n_layer = 0;
    EXPECT_EQ(nr_pdsch_parse_test_settings(cell, &s,
                                           parse("{n_layer: 1, precoding_matrix:"
                                                 " [[0.5, 0, 0, 0.5]]}")),
              0);
    EXPECT_FLOAT_EQ(s.precode_mat[0], 0.5f);
    // Float 6 is the real part for antenna 3, the last entry of the single row.
    EXPECT_FLOAT_EQ(s.precode_mat[6], 0.5f);
    EXPECT_EQ(nr_pdsch_parse_test_settings(cell, &s, parse("{n_layer: 5}")), -1);
    // A fixed allocation in every other slot of 20 ms, a per-slot MCS.
    EXPECT_EQ(nr_pdsch_parse_test_settings(cell, &s,
                                           parse("{fixed_rb_alloc: [true, false], rb_start: 2,"
                                                 " l_crb: [10, 0], mcs: 17, n_scid: 1,"
                                                 " ptrs_use_ue_recommandation: true}")),
              0);
    EXPECT_EQ(s.fixed_rb_enabled, 1);
    // Two-entry lists repeat over the slots, so slot 18 takes the first entry and slot 19 the
    // second. The single rb_start and mcs values apply to every slot checked, odd slot 7 included.
    EXPECT_EQ(s.fixed_rb_mask[18], 1);
    EXPECT_EQ(s.fixed_rb_mask[19], 0);
    EXPECT_EQ(s.fixed_rb_start[18], 2);
    EXPECT_EQ(s.fixed_rb_len[18], 10);
    EXPECT_EQ(s.mcs[7], 17);
    EXPECT_EQ(s.n_scid, 1);
    EXPECT_EQ(s.ptrs_use_ue_recommandation, 1);
    // This matrix belongs to the local copy, which the fixture's release does not reach.
    tvk_free(s.precode_mat);
}

// Each refusal of the BWP settings, with its text.
TEST_F(NrPdschReader, BwpRefusals)
{
    const struct {
        // The keys are appended to a valid object and start with a comma. The message is a regular
        // expression searched in the child's error output, so a fragment such as "range" is
        // enough.
        const char *keys, *msg;
    } cases[] = {
            {", n_layer: 2, n_dmrs_cdm_groups: 2, dmrs_ports: [2, 0]",
             "invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination"},
            {", ptrs: {frequency_density: [1, 177], time_density: [1, 2, 3]}", "range"},
            {", ptrs: {frequency_density: [1, 176]}",
             "Incorrect PTRS configuration: time density but does not enable to handle RRC "
             "reconfiguration"},
            {", ptrs: {time_density: [0, 2, 3]}",
             "Incorrect PTRS configuration: time density but does not enable to handle RRC "
             "reconfiguration"},
            {", ra_type: 'type0', fixed_rb_alloc: true, rb_start: 0, l_crb: 10",
             "fixed RB alloc not supported with resource allocation type 0"},
            {", rate_match_pattern: [{resource_blocks: [{start: 0, len: 3}],"
             " symbols_in_resource_block: [[0]], period: 1}],"
             " rate_match_pattern_group1: [{bwp_level: 0}], rate_match_pattern_dci: 2",
             "range"},
            {", rate_match_pattern_group2: [{cell_level: 1}]", "rate match pattern ID 1 not found"},
            {", dmrs_mapping_type_b: {dmrs_add_pos: 1}", "dmrs_mapping_type_a must be present"},
            {", rate_match_pattern: [{resource_blocks: [{start: 0, len: 3}],"
             " symbols_in_resource_block: [0], period: 1}]",
             "array of symbols expected"},
            {", rate_match_pattern: [{resource_blocks: [{start: 0, len: 3}],"
             " symbols_in_resource_block: [[0], [1]], period: 40, pattern: [0]}]",
             "the rate match pattern period must be <= 40 ms"},
            {", two_codewords: false, n_layer: 5", "range"},
    };
    for (const auto &c : cases) {
        JSONValue *o =
                parse(std::string("{mapping_type: 'typeA', rar_mcs: 2, si_mcs: 3") + c.keys + "}");
        // Both readers run in the child because the refusal may come from either. The exit with
        // status 0 makes a wrongly accepted object fail against the expected status 10.
        EXPECT_EXIT(
                {
                    nr_cell_parse_pdsch_common(cell, o);
                    nr_set_default_pdsch_bwp(cell, &cell->dl_bwp[0], o);
                    exit(0);
                },
                testing::ExitedWithCode(10), c.msg)
                << c.keys;
    }
}

// The cell patterns are read before the BWP because the groups refer to them by ID; a cell_level
// ID without a pattern is refused.
TEST_F(NrPdschReader, RateMatchGroupsAndCellPatterns)
{
    nr_cell_parse_rate_match(
            cell, parse("{cell_rate_match_pattern: [{rate_match_pattern_id: 2,"
                        " resource_blocks: [{start: 50, len: 2}], symbols_in_resource_block:"
                        " [[3, 4]], period: 20, pattern: [19], subcarrier_spacing: 30}]}"));
    ASSERT_EQ(cell->cell_rate_match_count, 1);
    const NrRateMatchPattern &c = cell->cell_rate_match_pattern[0];
    EXPECT_EQ(c.id, 2);
    // RB 50 is 6 x 8 + 2, so it is the third highest bit of byte 6; with RB 51 that gives 0x20 +
    // 0x10.
    EXPECT_EQ(c.rb_bitmap[6], 0x30); // RBs 50, 51
    EXPECT_EQ(c.scs, 1);
    // The period of 20 is stored as index 6.
    EXPECT_EQ(c.period_idx, 6);
    // Entry 19 of a period of 20 falls on bit 20 - 1 - 19 = 0.
    EXPECT_EQ(c.slot_bits, 1u);
    bwp0(", rate_match_pattern: [{rate_match_pattern_id: 1, resource_blocks: [{start: 0,"
         " len: 1}], symbols_in_resource_block: [[1]], period: 1}],"
         " rate_match_pattern_group1: [{cell_level: 2}],"
         " rate_match_pattern_group2: [{bwp_level: 1}, {cell_level: 2}],"
         " rate_match_pattern_dci: 3");
    const NrPdschBwp &a = cell->dl_bwp[0].pdsch;
    // A period of 1 needs no pattern list: its single slot bit is set.
    EXPECT_EQ(a.rm[0].slot_bits, 1u);
    EXPECT_EQ(a.rm_dci, 3);
    ASSERT_EQ(a.n_rm_group[1], 2);
    // This field is a flag that tells which set of patterns the ID belongs to: {cell_level: 2}
    // gives 0 here, not 2.
    EXPECT_EQ(a.rm_group[1][0].bwp_level, 1);
    EXPECT_EQ(a.rm_group[1][1].bwp_level, 0);
    // A dedicated BWP's pattern is shifted by its first RB; a CORESET
    // pattern names a CORESET of the BWP.
    cell->dl_bwp_count = 2;
    testing::internal::CaptureStderr();
    // An unknown CORESET only draws a warning and the pattern is kept. The BWP's own list replaces
    // the one copied from BWP #0, so there are 2 patterns and not 3.
    nr_set_default_pdsch_bwp(
            cell, &cell->dl_bwp[1],
            parse("{rate_match_pattern: [{resource_blocks: [{start: 0, len: 2}],"
                  " symbols_in_resource_block: [[2]], period: 1},"
                  " {coreset_id: 5, symbols_in_resource_block: [[0]], period: 1}]}"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("coreset #5 does not exists"),
              std::string::npos);
    const NrPdschBwp &b = cell->dl_bwp[1].pdsch;
    ASSERT_EQ(b.n_rm, 2);
    EXPECT_EQ(b.rm[0].rb_bitmap[1], 0x30); // RBs 10, 11
    EXPECT_EQ(b.rm[1].is_coreset, 1);
    EXPECT_EQ(b.rm[1].coreset_id, 5);
    // The same coreset_id key ends the process at cell level, where there is no BWP to hold the
    // CORESET.
    EXPECT_EXIT(nr_cell_parse_rate_match(cell,
                                         parse("{cell_rate_match_pattern: [{coreset_id: 1,"
                                               " symbols_in_resource_block: [[0]], period: 1}]}")),
                testing::ExitedWithCode(10),
                "coreset_id is only permitted with rate match patterns within a BWP");
}

/* ---- PRS, LTE CRS, UL Tx switching ---- */

TEST_F(NrPdschReader, PrsSets)
{
    // A complete valid set. The refusals below each change one piece of this text, so rewording it
    // means updating their search strings too.
    const std::string set = "{period: 8, offset: 3, time_gap: 2, repetition_factor: 4,"
                            " prs_muting_option1: '0110', muting_bit_repetition_factor: 2,"
                            " prs_muting_option2: '1011', comb_size: 4, n_symb: 12,"
                            " power_prs: -6, precoding_matrix: [[0, 1, 0, 0]],"
                            " prs_resource: [{re_offset: 3, slot_offset: 7, start_symb: 2},"
                            " {sequence_id: 4095, re_offset: 0, slot_offset: 0, start_symb: 0}]}";
    ASSERT_EQ(nr_cell_parse_prs(cell, parse("{prs_resource_set: [" + set + "]}")), 0);
    ASSERT_EQ(cell->prs_set_count, 1);
    const NrPrsSet &s = cell->prs_sets[0];
    // At 15 kHz a slot lasts 1 ms, so the period of 8 slots is 8 ms, index 2.
    EXPECT_EQ(s.period_idx, 2);
    EXPECT_EQ(s.repetition, 4);
    // Muting strings are read with the leftmost character as the high bit: '0110' is 6 and '1011'
    // is 11. The second one has 4 bits to match the repetition factor of 4.
    EXPECT_EQ(s.muting1, 6u);
    EXPECT_EQ(s.muting1_len, 4);
    EXPECT_EQ(s.muting2, 11u);
    // Not given, so the set spans the 52 RBs of the carrier.
    EXPECT_EQ(s.l_crb, 52);
    EXPECT_EQ(s.comb, 4);
    EXPECT_EQ(s.n_symb, 12);
    EXPECT_NEAR(s.power, pow(10.0, -6.0 / 20), 1e-6);
    // Float 2 is the real part for antenna 1, the only non-zero entry of the row.
    EXPECT_EQ(s.precoding[2], 1.0f);
    EXPECT_EQ(s.precoding[0], 0.0f);
    ASSERT_EQ(s.n_res, 2);
    // A resource without sequence_id takes the cell's PCI, 77.
    EXPECT_EQ(s.res[0].sequence_id, 77);
    EXPECT_EQ(s.res[1].sequence_id, 4095);
    // The reader's own refusals return -1 (the start then ends with
    // status 1); a general reader error ends with status 10.
    const struct {
        // Each case replaces the first occurrence of one text. In the last one, 20 RBs is a
        // multiple of 4 but lies below the minimum of 24.
        std::string from, to, msg;
    } bad[] = {
            {"period: 8", "period: 6", "invalid period"},
            {"'0110'", "'011'", "invalid bitmap length"},
            {"'0110'", "'01x0'", "invalid bit string"},
            {"'1011'", "'10'", "prs_muting_option2 length must be equal to the repetition_factor"},
            {"n_symb: 12", "n_symb: 6", "n_symb must be a multiple of comb_size"},
            {"comb_size: 4", "comb_size: 4, l_crb: 20",
             "l_crb must be a multiple of 4 and such as 24 <= l_crb <= 272"},
    };
    for (const auto &b : bad) {
        std::string t = set;
        t.replace(t.find(b.from), b.from.size(), b.to);
        JSONValue *v = parse("{prs_resource_set: [" + t + "]}");
        // Releases the sets of the previous parse before the same cell is read again.
        nr_cell_pdsch_free(cell);
        testing::internal::CaptureStderr();
        const int r = nr_cell_parse_prs(cell, v);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1) << b.to;
        EXPECT_NE(err.find(b.msg), std::string::npos) << err;
    }
    std::string t = set;
    // With a comb size of 4 the RE offsets are 0 to 3, so 4 is the first one out of range. The 12
    // is the length of the replaced text.
    t.replace(t.find("re_offset: 3"), 12, "re_offset: 4");
    nr_cell_pdsch_free(cell);
    EXPECT_EXIT(nr_cell_parse_prs(cell, parse("{prs_resource_set: [" + t + "]}")),
                testing::ExitedWithCode(10), "range");
    // At 30 kHz the 8-slot period is 4 ms (index 0).
    cell->mu = 1;
    nr_cell_pdsch_free(cell);
    ASSERT_EQ(nr_cell_parse_prs(cell, parse("{prs_resource_set: [" + set + "]}")), 0);
    // Takes the last set, so the check holds whether or not the count restarted from 0.
    EXPECT_EQ(cell->prs_sets[cell->prs_set_count - 1].period_idx, 0);
}

// Reads an explicit carrier with one MBSFN configuration, then the refusals, then the 'auto' form,
// which takes its values from the LTE partner record.
TEST_F(NrPdschReader, LteCrsObjectAndAuto)
{
    nr_cell_parse_lte_crs(cell,
                          parse("{carrier_freq_dl: 312, carrier_bandwidth_dl: 50,"
                                " nr_of_crs_ports: 2, v_shift: 4,"
                                " mbsfn_subframe_config_list: [{radio_frame_allocation_period:"
                                " 4, radio_frame_allocation_offset: 1, subframe_allocation1:"
                                " '100000000000000000000001', subframe_allocation2:"
                                " '10000000'}]}"));
    const NrLteCrsConfig &c = cell->lte_crs;
    EXPECT_EQ(c.configured, 1);
    // The bandwidth is stored as an index into the LTE bandwidths 6, 15, 25, 50 and so on: 50 RBs
    // is 3.
    EXPECT_EQ(c.bw_idx, 3);
    EXPECT_EQ(c.n_mbsfn, 1);
    EXPECT_EQ(c.mbsfn[0].period_exp, 2);
    // The 24-character allocation covers four frames with 6 bits each, for subframes 1, 2, 3, 6, 7
    // and 8.
    EXPECT_EQ(c.mbsfn[0].four_frames, 1);
    // The pattern record: frames 1 and 4 of every 4 from SFN 1.
    EXPECT_EQ(c.pattern.present, 1);
    EXPECT_EQ(c.pattern.center_sc, 312);
    EXPECT_EQ(c.pattern.n_rb, 50);
    // Bit n of an entry is subframe n. The first bit of allocation 1 is subframe 1 of SFN 1, and
    // the first bit of allocation 2 adds subframe 4 of the same frame.
    EXPECT_EQ(c.pattern.mbsfn[1], (1 << 1) | (1 << 4));
    // The last of the 24 bits is subframe 8 of the fourth frame, SFN 4. SFN 5 then starts the next
    // period and repeats SFN 1.
    EXPECT_EQ(c.pattern.mbsfn[4], 1 << 8);
    EXPECT_EQ(c.pattern.mbsfn[5], (1 << 1) | (1 << 4));
    EXPECT_EQ(c.pattern.mbsfn[2], 0);
    const struct {
        const char *text, *msg;
        // The spacing is checked before the value: 'manual' gets the 15 kHz message at mu 1 and
        // the "auto" message at mu 0.
        int mu;
    } bad[] = {
            {"'auto'", "LTE CRS can only be defined for SCS = 15 kHz", 1},
            {"'manual'", "LTE CRS can only be defined for SCS = 15 kHz", 1},
            {"'manual'", "\"auto\" value expected", 0},
            {"'auto'", "no corresponding DSS LTE cell", 0},
            {"{carrier_freq_dl: 312, carrier_bandwidth_dl: 50, nr_of_crs_ports: 2, v_shift: 4,"
             " mbsfn_subframe_config_list: {}}",
             "array expected", 0},
            {"{carrier_freq_dl: 312, carrier_bandwidth_dl: 50, nr_of_crs_ports: 2, v_shift: 4,"
             " mbsfn_subframe_config_list: [{radio_frame_allocation_period: 2,"
             " radio_frame_allocation_offset: 1, subframe_allocation1:"
             " '100000000000000000000001'}]}",
             "invalid bit string length", 0},
            {"{carrier_freq_dl: 312, carrier_bandwidth_dl: 50, nr_of_crs_ports: 2, v_shift: 4,"
             " mbsfn_subframe_config_list: [{radio_frame_allocation_period: 2,"
             " radio_frame_allocation_offset: 1, subframe_allocation1: '1000z0'}]}",
             "invalid bit string", 0},
            {"{carrier_freq_dl: 312, carrier_bandwidth_dl: 40, nr_of_crs_ports: 2, v_shift: 4}",
             "t.cfg:1", 0},
    };
    for (const auto &b : bad) {
        // The reader takes the value itself, which may be a bare string, so each text is wrapped
        // in an object and picked out again.
        JSONValue *v = json_object_get(parse(std::string("{v: ") + b.text + "}"), "v");
        cell->mu = (uint8_t)b.mu;
        EXPECT_EXIT(nr_cell_parse_lte_crs(cell, v), testing::ExitedWithCode(10), b.msg) << b.text;
    }
    // "auto" with a partner: its bandwidth, ports, PCI mod 6 and MBSFN
    // configurations, centred on the NR carrier.
    cell->mu = 0;
    // 0x20 is the highest of the six allocation bits, subframe 1. With a period of one frame it
    // applies to every frame, and frame 7 is checked below.
    const NrLteMbsfnConfig m = {0, 0, 0, 0x20, 0, 0};
    // PCI 301 mod 6 = 1 becomes the expected v_shift, and 25 RBs is bandwidth index 2.
    const NrLteCrsPartner partner = {25, 4, 301, &m, 1};
    cell->dss_lte = &partner;
    nr_cell_parse_lte_crs(cell, json_object_get(parse("{v: 'auto'}"), "v"));
    // The middle of the NR carrier: half of 52 x 12 subcarriers is 312.
    EXPECT_EQ(cell->lte_crs.carrier_freq_dl, 6 * 52);
    EXPECT_EQ(cell->lte_crs.bw_idx, 2);
    EXPECT_EQ(cell->lte_crs.n_ports, 4);
    EXPECT_EQ(cell->lte_crs.v_shift, 1);
    EXPECT_EQ(cell->lte_crs.pattern.mbsfn[7], 1 << 1);
    // The partner is a local variable, so the cell must not keep its address after the test.
    cell->dss_lte = nullptr;
}

TEST_F(NrPdschReader, UplinkTxSwitch)
{
    // Carrier 1 at 30 kHz: the period lies in this carrier, 140 us.
    cell->mu = cell->ul_mu = 1;
    nr_cell_parse_ul_tx_switch(cell, parse("{uplink_tx_switch: {role: 'carrier1'}}"));
    // A reference into the cell, so the checks after each later parse see the new values.
    const NrUlTxSwitch &s = cell->ul_tx_switch;
    EXPECT_EQ(s.enabled, 1);
    // Role 0 is carrier 1 and role 1 is carrier 2. The period is stored as an index too: 140 us is
    // 1 and 35 us is 0.
    EXPECT_EQ(s.role, 0);
    EXPECT_EQ(s.period_location, 1);
    EXPECT_EQ(s.max_period_idx, 1);
    // Carrier 2 of a TDD cell: the slots with the most UL symbols.
    cell->is_tdd = 1;
    cell->tdd.ul_symbs_max = 14;
    // A five-slot pattern with three DL slots, one with 2 UL symbols and one full UL slot.
    for (int i = 0; i < 40; i++)
        cell->tdd.ul_symbs[i] = i % 5 == 4 ? 14 : i % 5 == 3 ? 2 : 0;
    nr_cell_parse_ul_tx_switch(cell, parse("{uplink_tx_switch: {role: 'carrier2',"
                                           " activation: 'api'}}"));
    EXPECT_EQ(s.role, 1);
    EXPECT_EQ(s.period_location, 0);
    EXPECT_EQ(s.activation, 2);
    EXPECT_EQ(s.ri2_cqi_threshold, 5);
    // Of the two slot kinds with UL symbols only the full one matches ul_symbs_max, so slots 4, 9,
    // up to 39 are chosen and the 2-symbol slots are not.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(s.carrier2_slot[i], i % 5 == 4) << i;
    nr_cell_parse_ul_tx_switch(cell, parse("{uplink_tx_switch: {role: 'carrier2',"
                                           " carrier2_slots: [false, true], period_location:"
                                           " true, max_allowed_period: 35}}"));
    EXPECT_EQ(s.carrier2_slot[0], 0);
    // The two-entry list repeats over the 40 slots, so odd slots are set. This is why a list of 3,
    // which does not divide 40, is refused below.
    EXPECT_EQ(s.carrier2_slot[39], 1);
    EXPECT_EQ(s.max_period_idx, 0);
    const struct {
        const char *text, *msg;
        int fdd, mu, n_ul;
    } bad[] = {
            {"{role: 'carrier2'}", "carrier2_slots should be present for FDD cells", 1, 1, 2},
            {"{role: 'carrier2'}", "carrier2 should have more than 1 UL port", 0, 1, 1},
            {"{role: 'carrier2', carrier2_slots: [true, false, true]}",
             "carrier2 expects a carrier2_slots array with a size dividing 40", 0, 1, 2},
            {"{role: 'carrier1'}", "Cells with SCS > 60kHz cannot support UL TX switch period", 0,
             3, 2},
            {"{role: 'carrier1', max_allowed_period: 100}", "t.cfg:1", 0, 1, 2},
    };
    for (const auto &b : bad) {
        JSONValue *v = parse(std::string("{uplink_tx_switch: ") + b.text + "}");
        // All three inputs are set for every case, so no case depends on the values left by the
        // one before it.
        cell->is_tdd = (uint8_t)!b.fdd;
        cell->ul_mu = (uint8_t)b.mu;
        cell->n_antenna_ul = (uint8_t)b.n_ul;
        EXPECT_EXIT(nr_cell_parse_ul_tx_switch(cell, v), testing::ExitedWithCode(10), b.msg)
                << b.text;
    }
}

/* ---- Cells of the base station ---- */

// The keys of the fixture's cell with another `pdsch` object for BWP #0.
std::string
cell_with(const std::string &pdsch, const std::string &extra)
{
    // Swaps the fixture's pdsch text for the given one. If the fixture text were not found,
    // replace() would throw instead of quietly building the old cell. Both arguments need a
    // leading comma, and si_mcs is not written here, so a cell that requires it must pass it in
    // the pdsch argument.
    std::string k = nr_cell_test::nr_cell_keys;
    const std::string from = nr_cell_test::nr_test_pdsch;
    k.replace(k.find(from), from.size(), "pdsch: {mapping_type: 'typeA', rar_mcs: 2" + pdsch + "}");
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k + extra + "}";
}

// Builds a whole cell, so the readers run in the base station's own order: BWP #1 has an empty
// pdsch object and inherits, while BWP #2 overrides two keys and inherits the rest.
TEST_F(NrCellEnb, PdschOfEveryBwp)
{
    build(cell_with(
            ", mcs_table: 'qam256', rate_match_pattern: [{resource_blocks:"
            " [{start: 0, len: 4}], symbols_in_resource_block: [[12, 13]], period: 2,"
            " pattern: [1]}]",
            ", cell_rate_match_pattern: [{resource_blocks: [{start: 100, len: 6}],"
            " symbols_in_resource_block: [[0]], period: 1}],"
            " dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, pdcch: {" +
                    nr_pdcch_test::bwp_ss +
                    "}, pdsch: {}}, {dl_bwp_rb_start: 54, dl_bwp_l_crb: 51, pdcch: {" +
                    nr_pdcch_test::bwp_ss +
                    "}, pdsch: {mcs_table: 'qam64', dmrs_add_pos: 0}}],"
                    " ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, pucch: {}, pusch: {}},"
                    " {ul_bwp_rb_start: 54, ul_bwp_l_crb: 51, pucch: {}, pusch: {}}],"
                    " uplink_tx_switch: {role: 'carrier1'}"));
    NrCell *c = nr_cell(0);
    // The initial BWP plus the two dedicated ones; the test stops here if they are missing, as
    // they are indexed below.
    ASSERT_EQ(c->dl_bwp_count, 3);
    EXPECT_EQ(c->cell_rate_match_count, 1);
    // The pattern gives no subcarrier spacing and holds 1, which is the cell's own 30 kHz.
    EXPECT_EQ(c->cell_rate_match_pattern[0].scs, 1);
    EXPECT_EQ(c->pdsch.mapping_type, 0);
    EXPECT_EQ(c->pdsch.start_symb, c->pdcch_symb_threshold);
    EXPECT_EQ(c->pdsch.n_symb, 14 - c->pdcch_symb_threshold);
    const NrPdschBwp &b0 = c->dl_bwp[0].pdsch, &b1 = c->dl_bwp[1].pdsch, &b2 = c->dl_bwp[2].pdsch;
    EXPECT_EQ(b0.mcs_table, 1);
    EXPECT_EQ(b1.mcs_table, 1);
    // The override takes effect in BWP #2 alone; BWP #1 keeps the qam256 table copied from BWP #0.
    EXPECT_EQ(b2.mcs_table, 0);
    EXPECT_EQ(b2.dmrs[0].add_pos, 0);
    EXPECT_EQ(b1.dmrs[0].add_pos, 2);
    ASSERT_EQ(b1.n_rm, 1);
    ASSERT_EQ(b2.n_rm, 1);
    EXPECT_NE(b1.rm, b0.rm);
    // Each dedicated BWP has its own copy of the inherited pattern.
    EXPECT_NE(b2.rm, b1.rm);
    EXPECT_EQ(b1.rm[0].slot_bits, 1u);
    EXPECT_EQ(b2.rm[0].symb[0], (1 << 3) | (1 << 2)); // symbols 12, 13
    EXPECT_EQ(c->ul_tx_switch.enabled, 1);
    EXPECT_EQ(c->ul_tx_switch.max_period_idx, 1);
    EXPECT_EQ(c->prs_set_count, 0);
    EXPECT_EQ(c->lte_crs.configured, 0);
}

// The real program refuses the configurations at their start steps.
TEST_F(NrPdcchProgram, PdschPrsCrsAndSwitchRefusals)
{
    // Inserts keys after a text of the shipped configuration. The added keys must end with a
    // comma, and if the anchor text leaves that file, run() reports it.
    auto pdsch = [](const std::string &k) -> Edits { return {{"si_mcs: 6,", "si_mcs: 6, " + k}}; };
    auto cell = [](const std::string &k) -> Edits { return {{"t304: 1000,", "t304: 1000, " + k}}; };
    // The names also become the working directories of the runs, which go through a shell, so they
    // have to be distinct and free of spaces and slashes. Status 10 is a general reader error,
    // while the PRS reader's own refusal ends the start with 1.
    const std::vector<Case> cases = {
            {"PdschTypeB3", pdsch("mapping_type: 'typeB', n_symb: 3,"), 10, "n_symb"},
            {"PdschFixedRbType0",
             pdsch("ra_type: 'type0', fixed_rb_alloc: true, rb_start: 0, l_crb: 10,"), 10,
             "fixed RB alloc not supported with resource allocation type 0"},
            {"PdschPorts",
             pdsch("n_layer: 1, dmrs_max_len: 2, dmrs_len: 2, n_dmrs_cdm_groups: 1,"
                   " dmrs_ports: 0,"),
             10, "invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination"},
            {"PdschMissing",
             {{"      pdsch: {", "      unused_pdsch: {"}},
             10,
             "expecting 'pdsch' field"},
            {"LteCrsAt30kHz", cell("lte_crs: 'auto',"), 10,
             "LTE CRS can only be defined for SCS = 15 kHz"},
            {"PrsPeriod",
             cell("prs: {prs_resource_set: [{period: 12, offset: 0, time_gap: 1,"
                  " repetition_factor: 1, comb_size: 2, n_symb: 2, prs_resource: [{re_offset: 0,"
                  " slot_offset: 0, start_symb: 0}]}]},"),
             1, "invalid period"},
            {"PrsOk",
             cell("prs: {prs_resource_set: [{period: 16, offset: 0, time_gap: 1,"
                  " repetition_factor: 1, comb_size: 2, n_symb: 2, prs_resource: [{re_offset: 0,"
                  " slot_offset: 0, start_symb: 0}]}]},"),
             0, ""},
            {"SwitchCarrier2", cell("uplink_tx_switch: {role: 'carrier2'},"), 10,
             "carrier2 should have more than 1 UL port"},
            {"SwitchCarrier1", cell("uplink_tx_switch: {role: 'carrier1'},"), 0, ""},
            // A type A PDSCH from symbol 3 would miss its DMRS of symbol 2.
            {"PdschTypeAAfterDmrs", pdsch("start_symb: 3,"), 10,
             "PDSCH mapping typeA cannot start at symbol 3, after its first DMRS symbol "
             "(dmrs_type_a_pos 2)"},
            {"PdschTypeAWithDmrsAt3",
             Edits{{"dmrs_type_a_pos: 2,", "dmrs_type_a_pos: 3,"},
                   {"si_mcs: 6,", "si_mcs: 6, start_symb: 3, dmrs_add_pos: 1,"}},
             0, ""},
            {"K0", pdsch("k0: 1,"), 0, "warning: support of PDSCH k0 != 0 is experimental"},
            {"BwpSwitchK0", pdsch("bwp_switch_k0: 1,"), 0,
             "warning: support of BWP switch thru DCI 1_1 is experimental"},
            {"TypeBInPdcch",
             {{"mapping_type: \"typeA\",", "mapping_type: \"typeB\", n_symb: 7, start_symb: 0,"}},
             1,
             "warning: collision with PDCCH not supported with PDSCH mapping typeB"},
    };
    run_cases(cases);
}

} // namespace
