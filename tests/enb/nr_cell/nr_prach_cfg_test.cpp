// Random access of NR cells: the main PRACH (table row, L_RA, format
// lookup, occasions, windows, preamble partition, association period), the
// refusals of its reader, partial PRACH configurations and the sequence
// table, two-step RACH on shared ROs with the msgA PUSCH mapping, feature
// partitions and priorities, PDCCH order and SUL; and the RACH occasions,
// SSB-to-RO mapping and association periods of a sweep of configurations
// against an independent script of TS 38.211 6.3.3.2 and TS 38.213 8.1.
#include "nr_ra_cfg_fixture.h"
#include "test_util.h"

#include "libcutils/alloc.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

using nr_ra_test::no_leak_check;
using nr_ra_test::RaCell;

// The main keys without the FDM and the preamble partition.
const std::string base_keys =
        "msg1_frequency_start: -1, zero_correlation_zone_config: 15,"
        " preamble_received_target_power: -110, preamble_trans_max: 7, power_ramping_step: 4,"
        " ra_response_window: 10, restricted_set_config: 'unrestricted_set',"
        " ra_contention_resolution_timer: 64, ";

// The default keys of the fixture are parsed once and the stored fields are read back, then a
// second parse adds two keys to change the sequence length and the detection threshold. The text
// given to prach() is appended to the keys, which is why it starts with a comma.
TEST_F(RaCell, MainPrachOfFormatB4)
{
    prach();
    const NrPrachCfg &p = cell->prach;
    EXPECT_EQ(p.table, NR_PRACH_TABLE_FR1_UNPAIRED);
    EXPECT_EQ(p.row->format, 13); // B4
    EXPECT_EQ(p.is_short, 1);
    EXPECT_EQ(p.prach_mu, 1);
    EXPECT_EQ(p.l_ra_idx, 1); // 139
    // 139 subcarriers at 30 kHz: 12 RBs of 30 kHz; one slot.
    EXPECT_EQ(p.n_rb, 12);
    EXPECT_EQ(p.duration_slots, 1);
    // One occasion: the UL slot 19 of the frame, from its first symbol.
    ASSERT_EQ(p.n_occ, 1);
    // Slots are counted in 30 kHz UL slots, 20 to a frame, so 19 is the last slot of the frame.
    EXPECT_EQ(p.occ[0].slot, 19);
    EXPECT_EQ(p.occ[0].slot_symb, 0);
    // slot_index spans two frames of 20 slots while occ lists the occasion once, so the same
    // occasion shows up at 19 and again at 19 + 20 = 39.
    EXPECT_EQ(p.slot_index[19].count, 1);
    EXPECT_EQ(p.slot_index[39].count, 1);
    // Past the 7 PUCCH RBs of the lower edge.
    EXPECT_EQ(p.first_rb, 7);
    EXPECT_EQ(p.zcz, 15);
    EXPECT_EQ(p.root_seq_idx, 1);
    EXPECT_EQ(p.target_power, -110);
    // The two _idx fields hold the position in the RRC enumeration and not the configured value:
    // position 4 of 3, 4, 5, 6, 7 is 7 transmissions, and position 2 of 0, 2, 4, 6 is a step of 4
    // dB.
    EXPECT_EQ(p.trans_max_idx, 4);
    EXPECT_EQ(p.ramping_step_idx, 2);
    EXPECT_EQ(p.rar_window, 10);
    EXPECT_EQ(p.cr_timer, 64);
    // With one SSB on one RO the SSB owns all 64 preambles of it; the first 8 are contention
    // based.
    EXPECT_EQ(p.ssb_per_ro, 1);
    EXPECT_EQ(p.ro_per_ssb, 1);
    EXPECT_EQ(p.preambles_per_ssb, 64);
    EXPECT_EQ(p.cb_preambles_per_ssb, 8);
    // The association period is the period of the table row shifted left by this exponent, so 0
    // means that one row period already holds enough ROs.
    EXPECT_EQ(p.assoc_exp, 0);
    // Entry 0 of the sequence table is the main PRACH. Partial configurations with another root or
    // cyclic shift setting add further entries behind it.
    ASSERT_EQ(p.n_seq, 1);
    EXPECT_EQ(p.seq[0].format, 13);
    EXPECT_EQ(p.seq[0].prach_mu, 1);
    EXPECT_EQ(p.seq[0].prach_n_zc_index, 1);
    EXPECT_EQ(p.seq[0].root_sequence_index, 1);
    // The demodulator's view.
    PrachConf seq[NR_PRACH_MAX_SEQ];
    // thr_set starts at 1 so that the 0 expected below can only come from the call, which has to
    // clear it when no threshold is configured.
    uint8_t n = 0, thr_set = 1;
    float thr = 0;
    nr_prach_fill_demod_config(cell, seq, &n, &thr_set, &thr);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(thr_set, 0);
    EXPECT_EQ(seq[0].zcz_config, 15);
    prach(", prach_detect_threshold: 7.5, l_ra: '571'");
    EXPECT_EQ(cell->prach.l_ra_idx, 2);
    // 571 subcarriers at 30 kHz: 48 RBs.
    EXPECT_EQ(cell->prach.n_rb, 48);
    nr_prach_fill_demod_config(cell, seq, &n, &thr_set, &thr);
    EXPECT_EQ(thr_set, 1);
    EXPECT_FLOAT_EQ(thr, 7.5f);
}

// The 64 preambles of an RO, or the configured total, are divided by the SSBs sharing it: '2'
// gives 64 / 2 = 32 each. Fractions such as '1/2' do not divide them; the SSB gets several ROs
// with all 64 preambles in each.
TEST_F(RaCell, PreamblePartition)
{
    struct Case {
        std::string keys;
        // The last column is the value of the RRC field. Up to '2' SSBs per RO it is an index into
        // multiples of 4, so 12 gives 12 / 4 - 1 = 2 and 64 gives 15; from '4' on it is the count
        // itself. With '1', 8 preambles give index 1.
        int ssb_per_ro, ro_per_ssb, per_ssb, cb, field;
    } cases[] = {
            // The enumerated form: 12 is a value of the table.
            {"ssb_per_prach_occasion: '1/2', cb_preambles_per_ssb: 12", 1, 2, 64, 12, 2},
            {"ssb_per_prach_occasion: '1/8', cb_preambles_per_ssb: 64", 1, 8, 64, 64, 15},
            {"ssb_per_prach_occasion: '2', cb_preambles_per_ssb: 32", 2, 1, 32, 32, 7},
            // The integer forms.
            {"ssb_per_prach_occasion: '4', cb_preambles_per_ssb: 16", 4, 1, 16, 16, 16},
            {"ssb_per_prach_occasion: '8', cb_preambles_per_ssb: 8", 8, 1, 8, 8, 8},
            {"ssb_per_prach_occasion: '16', cb_preambles_per_ssb: 4", 16, 1, 4, 4, 4},
            {"ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8,"
             " total_number_of_ra_preambles: 32",
             1, 1, 32, 8, 1},
    };
    for (const Case &c : cases) {
        prach("msg1_fdm: 1, " + c.keys, "", base_keys);
        const NrPrachCfg &p = cell->prach;
        EXPECT_EQ(p.ssb_per_ro, c.ssb_per_ro) << c.keys;
        EXPECT_EQ(p.ro_per_ssb, c.ro_per_ssb) << c.keys;
        EXPECT_EQ(p.preambles_per_ssb, c.per_ssb) << c.keys;
        EXPECT_EQ(p.cb_preambles_per_ssb, c.cb) << c.keys;
        EXPECT_EQ(p.cb_preambles_field, c.field) << c.keys;
    }
}

// The exponent is the smallest k for which ro * fdm * p * 2^k reaches n_ssb * r, but k stops
// growing once period * 2^k is 16 frames. Two time occasions with FDM 2 give 4 ROs, so 8 SSBs need
// k = 1.
TEST_F(RaCell, AssociationExponent)
{
    struct Case {
        // ro is the number of time occasions per row period, p the SSBs per RO, r the ROs per SSB
        // and period the row period in frames. In the last row 4 SSBs with 2 ROs each need 8 ROs,
        // hence k = 3, but 4 frames shifted by 2 already make 16.
        int ro, fdm, p, r, n_ssb, period, k;
    } cases[] = {
            // "1/4" with 8 SSBs, 1 RO, FDM 1, 1 frame: 32 ROs needed; k stops
            // at 4 (16 frames).
            {1, 1, 1, 4, 8, 1, 4},
            {1, 1, 1, 1, 1, 1, 0},
            {1, 2, 1, 1, 8, 1, 2},
            {2, 2, 1, 1, 8, 1, 1},
            {1, 1, 8, 1, 8, 1, 0},
            {1, 1, 4, 1, 8, 2, 1},
            // A period of 16 frames keeps k = 0; 8 frames stop at 16.
            {1, 1, 1, 1, 8, 16, 0},
            {1, 1, 1, 1, 8, 8, 1},
            {1, 1, 1, 2, 4, 4, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nr_prach_assoc_exp(c.ro, c.fdm, c.p, c.r, c.n_ssb, c.period), c.k)
                << c.ro << " " << c.fdm << " " << c.p << " " << c.r << " " << c.n_ssb << " "
                << c.period;
}

// Each case breaks one rule of the reader and names the message it must end with. A new case has
// to satisfy the checks that run before its own, or it exits with another text.
TEST_F(RaCell, MainPrachRefusals)
{
    struct Case {
        // more is appended inside the prach object after keys, and bwp_more goes beside that
        // object at the level of root_sequence_index.
        const char *name;
        std::string more, bwp_more, keys;
        // In this table status 10 goes with a single value outside its allowed set or range, and
        // status 1 with values that clash with each other or with the cell.
        int status;
        // Some limits are derived. With '4' SSBs per RO the range ends at 64 / 4 = 16, the highest
        // root index for length 139 is 139 - 2 = 137, and FDM 4 of a 571-long sequence would take
        // 4 * 48 = 192 RBs.
        const char *text;
        // Optional change to the cell made just before parsing, for rules that depend on cell
        // state and not on the JSON; null when the JSON alone triggers the refusal.
        void (*setup)(NrCell *);
    } cases[] = {
            {"RarWindow", ", ra_response_window: 40", "", base_keys +
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8, "
             "ra_response_window_unused: 0", 1, "ra_response_window is more than 10ms", nullptr},
            {"LRa1151", ", l_ra: '1151'", "", nr_ra_test::prach_keys, 1,
             "incompatible msg1_subcarrier_spacing and l_ra", nullptr},
            {"Fdm", ", l_ra: '571'", "", base_keys +
             "msg1_fdm: 4, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8", 1,
             "not enough BWP bandwidth for PRACH", nullptr},
            {"CbHalf", "cb_preambles_per_ssb: 13", "", base_keys +
             "msg1_fdm: 1, ssb_per_prach_occasion: '1/2', ", 10, "expected values are", nullptr},
            {"CbFour", "cb_preambles_per_ssb: 17", "", base_keys +
             "msg1_fdm: 1, ssb_per_prach_occasion: '4', ", 10, "range is [1:16]", nullptr},
            {"CbAboveShare", "cb_preambles_per_ssb: 64", "", base_keys +
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', total_number_of_ra_preambles: 32, ", 1,
             "cb_preambles_per_ssb (64) exceeds the preambles per SSB (32)", nullptr},
            {"OddPower", ", preamble_received_target_power: -111", "",
             "msg1_fdm: 1, msg1_frequency_start: -1, zero_correlation_zone_config: 15,"
             " preamble_trans_max: 7, power_ramping_step: 4, ra_response_window: 10,"
             " restricted_set_config: 'unrestricted_set', ra_contention_resolution_timer: 64,"
             " ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8",
             10, "value must be even", nullptr},
            {"Root", "", ", root_sequence_index: 200", nr_ra_test::prach_keys, 10,
             "range is [0:137]", nullptr},
            {"Format", "", "", nr_ra_test::prach_keys, 1,
             "inconsistent PRACH format and subcarrier spacing",
             [](NrCell *c) { c->msg1_scs = 2; }},
            {"NoOccasion", "", "", nr_ra_test::prach_keys, 1,
             "there must be at least one PRACH in non-DL symbols",
             [](NrCell *c) {
                 // Only the special slots keep uplink symbols, and just 2 of them. A B4 preamble
                 // lasts 12 symbols, so no slot can hold an occasion and the list would be empty.
                 for (int i = 0; i < 40; i++)
                     c->tdd.ul_symbs[i] = i % 5 == 3 ? 2 : 0;
             }},
            {"DtcTimer", "", "", base_keys + "msg1_fdm: 1, ssb_per_prach_occasion: '1', "
             "cb_preambles_per_ssb: 8, ra_contention_resolution_timer_x: 0", 1,
             "ra_contention_resolution_timer should be set to 64 for Direct-To-Cell operation",
             [](NrCell *c) {
                 // The three cases with this flag step through its checks: this one fails on the
                 // timer, DtcCb on the preamble count, and DtcPeriod has timer 64 and one preamble
                 // so that it gets as far as the periodicity.
                 c->direct_to_cell = 1;
             }},
            {"DtcCb", "", "", nr_ra_test::prach_keys, 1,
             "cb_preambles_per_ssb should be 1 for Direct-To-Cell operation",
             [](NrCell *c) { c->direct_to_cell = 1; }},
            {"DtcPeriod", "", "", base_keys + "msg1_fdm: 1, ssb_per_prach_occasion: '4', "
             "cb_preambles_per_ssb: 1", 1,
             "PRACH periodicity should be at least 80ms for Direct-To-Cell operation",
             [](NrCell *c) { c->direct_to_cell = 1; }},
    };
    // The timer case needs a timer other than 64.
    cases[10].keys = "msg1_fdm: 1, msg1_frequency_start: -1, zero_correlation_zone_config: 15,"
                     " preamble_received_target_power: -110, preamble_trans_max: 7,"
                     " power_ramping_step: 4, ra_response_window: 10,"
                     " restricted_set_config: 'unrestricted_set',"
                     " ra_contention_resolution_timer: 32, ssb_per_prach_occasion: '4',"
                     " cb_preambles_per_ssb: 1";
    // This replaces the keys of the first table entry, as the assignment before it does for entry
    // 10, DtcTimer. Both go by position, so adding or moving cases in the table means updating
    // these indices. The new keys leave out ra_response_window, which the more text then supplies
    // exactly once.
    cases[0].keys = "msg1_fdm: 1, msg1_frequency_start: -1, zero_correlation_zone_config: 15,"
                    " preamble_received_target_power: -110, preamble_trans_max: 7,"
                    " power_ramping_step: 4, restricted_set_config: 'unrestricted_set',"
                    " ra_contention_resolution_timer: 64, ssb_per_prach_occasion: '1',"
                    " cb_preambles_per_ssb: 8";
    // At 30 kHz a slot lasts 0.5 ms, so 40 slots are 20 ms, twice the limit.
    cases[0].more = ", ra_response_window: 40";
    for (const Case &c : cases) {
        // In the Root case the object holds root_sequence_index twice, 1 here and 200 from
        // bwp_more; the expected range error depends on the later one being read.
        JSONValue *o = parse("{root_sequence_index: 1, prach: {" + c.keys + c.more + "}" +
                             c.bwp_more + "}");
        // EXPECT_EXIT runs the block in a child process. What setup and the interrupted parse do
        // to the cell is lost with the child, so every case starts from the same fixture state and
        // needs no cleanup.
        EXPECT_EXIT(
                {
                    no_leak_check();
                    if (c.setup)
                        c.setup(cell);
                    nr_parse_prach(cell, &bwps[0], o, json_object_get(o, "prach"));
                },
                testing::ExitedWithCode(c.status), testing::HasSubstr(c.text))
                << c.name;
    }
}

// Short formats need a sample rate that is a multiple of 2^(prach_mu + 1) units of 1.92 MHz. At 30
// kHz that is 4, so a multiplier of 2 is refused and 4 passes.
TEST_F(RaCell, SampleRateOfShortFormats)
{
    // 3.84 MHz: 2 x 1.92 MHz, not a multiple of 2^(1 + 1).
    RfPort port;
    memset(&port, 0, sizeof(port));
    port.rate_mult = 2;
    // The cell only borrows this pointer to a local variable. It is reset at the end of the test
    // so that the teardown of the fixture does not see a dangling port.
    cell->cell_common.rf_port = &port;
    JSONValue *o = parse("{root_sequence_index: 1, prach: {" + nr_ra_test::prach_keys + "}}");
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_parse_prach(cell, &bwps[0], o, json_object_get(o, "prach"));
            },
            testing::ExitedWithCode(1),
            testing::HasSubstr("sample_rate_num must be a multiple of 2^(prach_mu+1)"));
    // The parent process still points at the same port, so changing the multiplier here is enough
    // for the next parse.
    port.rate_mult = 4;
    prach();
    EXPECT_EQ(cell->prach.n_occ, 1);
    cell->cell_common.rf_port = nullptr;
}

// A partial configuration takes each key it lacks from the main PRACH, so that one is parsed
// first. The calls below build on each other: the sequence table grows from one entry to its limit
// of four, and the expected indices depend on the order of the calls.
TEST_F(RaCell, PartialPrachAndSequenceTable)
{
    prach();
    NrPrachPartial r;
    // A BWP at RB 30 of 50 RBs with 8 PUCCH RBs: -1 is automatic, inside it.
    ASSERT_EQ(nr_parse_prach_partial(cell, 30, 50, 8, parse("{msg1_frequency_start: -1}"), &r), 0);
    // The automatic start skips the lower half of the PUCCH RBs: 30 + 8 / 2 = 34. The sequence is
    // unchanged, so entry 0 is shared with the main PRACH.
    EXPECT_EQ(r.first_rb, 34);
    EXPECT_EQ(r.seq_idx, 0);
    // Without the key: the main start when it lies in the BWP.
    ASSERT_EQ(nr_parse_prach_partial(cell, 0, 106, 14, parse("{msg1_fdm: 2}"), &r), 0);
    EXPECT_EQ(r.first_rb, 7);
    // The FDM count is stored as its base-2 logarithm, so 2 becomes 1.
    EXPECT_EQ(r.fdm_idx, 1);
    // Another root makes entry 1; the same root finds it again.
    ASSERT_EQ(nr_parse_prach_partial(cell, 0, 106, 14, parse("{root_sequence_index: 2}"), &r), 0);
    EXPECT_EQ(r.seq_idx, 1);
    // The lookup goes by sequence parameters and not by BWP, so a BWP elsewhere in the carrier
    // still gets entry 1.
    ASSERT_EQ(nr_parse_prach_partial(cell, 30, 50, 8, parse("{root_sequence_index: 2}"), &r), 0);
    EXPECT_EQ(r.seq_idx, 1);
    ASSERT_EQ(nr_parse_prach_partial(cell, 30, 50, 8, parse("{zero_correlation_zone_config: 3}"),
                                     &r),
              0);
    // Only the cyclic shift setting differs here, which is enough for a new entry; the root in it
    // is the main one, 1.
    EXPECT_EQ(r.seq_idx, 2);
    EXPECT_EQ(cell->prach.seq[2].zcz_config, 3);
    EXPECT_EQ(cell->prach.seq[2].root_sequence_index, 1);
    // Restricted sets belong to the 839-long sequences.
    JSONValue *rs = parse("{restricted_set_config: 'restricted_set_type_a'}");
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_parse_prach_partial(cell, 0, 106, 14, rs, &r);
            },
            testing::ExitedWithCode(10),
            testing::HasSubstr("restricted sets are only defined for 839-long preambles"));
    // This takes the fourth and last entry, after the main PRACH, root 2 and zero correlation zone
    // 3. The overflow case at the end needs the table to be full.
    ASSERT_EQ(nr_parse_prach_partial(cell, 30, 50, 8, parse("{root_sequence_index: 3}"), &r), 0);
    EXPECT_EQ(cell->prach.n_seq, 4);
    // An empty object inherits everything, and over the full carrier with 14 PUCCH RBs even the
    // start equals the main one, RB 7. Such a copy is refused, whereas the earlier call that
    // differed only in its start was accepted.
    JSONValue *same = parse("{}");
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_parse_prach_partial(cell, 0, 106, 14, same, &r);
            },
            testing::ExitedWithCode(1),
            testing::HasSubstr("At least one parameter should be different from main PRACH "
                               "configuration"));
    // Root 4 matches none of the four entries and there is no place left for a fifth.
    JSONValue *fifth = parse("{root_sequence_index: 4}");
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_parse_prach_partial(cell, 0, 106, 14, fifth, &r);
            },
            testing::ExitedWithCode(1), testing::HasSubstr("Too many different PRACH sequences"));
}

// Each element of sul_prach is a partial configuration over the main PRACH: another root gets its
// own sequence entry, while another start alone keeps sharing entry 0.
TEST_F(RaCell, SulPrachList)
{
    // The type has to be set before the parse, because the list is read as part of nr_parse_prach.
    cell->sul_config.type = NR_SUL_SERVE;
    prach("", "");
    EXPECT_EQ(cell->prach.sul_prach_count, 0);
    prach(", sul_prach: [{root_sequence_index: 9}, {msg1_frequency_start: 40}]");
    ASSERT_EQ(cell->prach.sul_prach_count, 2);
    EXPECT_EQ(cell->prach.sul_prach[0].seq_idx, 1);
    EXPECT_EQ(cell->prach.sul_prach[1].first_rb, 40);
    EXPECT_EQ(cell->prach.sul_prach[1].seq_idx, 0);
    JSONValue *o = parse("{root_sequence_index: 1, prach: {" + nr_ra_test::prach_keys +
                         ", sul_prach: {}}}");
    // This calls the reader directly on a cell that already holds a parsed PRACH, so the child
    // first releases and clears the old one.
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_prach_free(cell);
                memset(&cell->prach, 0, sizeof(cell->prach));
                nr_parse_prach(cell, &bwps[0], o, json_object_get(o, "prach"));
            },
            testing::ExitedWithCode(1), testing::HasSubstr("object must be an array"));
}

// This text sits beside the prach object, not inside it, and is read by nr_parse_prach_bwp_extra.
// The tests put the separating comma in front of it.
const std::string two_step =
        "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4, ssb_mask_index: 9},"
        " msga_rsrp_threshold: -100, msgb_response_window: 20,"
        " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 4}}";

TEST_F(RaCell, TwoStepSharedRo)
{
    // "1/4": four ROs per SSB over FDM 4; mask 9 keeps the even ROs.
    JSONValue *o = prach("msg1_fdm: 4, ssb_per_prach_occasion: '1/4', cb_preambles_per_ssb: 8",
                         ", " + two_step, base_keys);
    // This has to follow the main parse: the two-step reader builds on the ROs per SSB, the
    // occasions and the contention-based preamble count that prach() has stored in the cell.
    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
    const NrTwoStepRach &t = cell->two_step;
    ASSERT_EQ(t.enabled, 1);
    EXPECT_EQ(cell->prach.ro_per_ssb, 4);
    ASSERT_EQ(t.ro_count, 2);
    EXPECT_EQ(t.ro[0].ro, 0);
    EXPECT_EQ(t.ro[1].ro, 2);
    EXPECT_EQ(t.preambles_per_ro, 4);
    // Two-step preambles start right behind the 8 four-step ones, 0 to 7, of the same RO. Two ROs
    // with 4 each give the total of 8.
    EXPECT_EQ(t.first_preamble, 8);
    EXPECT_EQ(t.total_preambles, 8);
    // RSRP thresholds are stored in the RRC coding, dBm + 156, so -100 dBm becomes 56.
    EXPECT_EQ(t.msga_rsrp_threshold, 56);
    EXPECT_EQ(t.msgb_window, 20);
    // 20 slots of 0.5 ms are exactly 10 ms, which does not yet count as over.
    EXPECT_EQ(t.msgb_window_over_10ms, 0);
    // The configuration string has no key for this, so the value is the default of the reader.
    EXPECT_EQ(t.msgb_mcs, 2);
    ASSERT_EQ(t.n_msga, 1);
    const NrMsgaConfig &m = t.msga[0];
    // Type A over the cell's 14 symbols, two ports on both CDM groups.
    EXPECT_EQ(m.mapping_type_b, 0);
    EXPECT_EQ(m.n_symb, 14);
    EXPECT_EQ(m.dmrs_ports_idx, 1);
    EXPECT_EQ(m.units_per_occ, 4);
    EXPECT_EQ(m.first_rb, 7);
    // The RO slot 19 + 5 is slot 24, in the second frame of the map.
    EXPECT_EQ(m.map_used[24], 1);
    EXPECT_EQ(m.map_frame_off[24], 1);
    // The map covers two frames of 20 slots. Slot 24 is slot 4 of the next frame, so an RO in the
    // frame before the map puts a msgA PUSCH into slot 4 as well.
    EXPECT_EQ(m.map_used[4], 1);
    // All ROs of a frame lie in slot 19 and lead to one msgA time, so a frame has the 4 units of
    // that single time.
    EXPECT_EQ(m.units_per_frame, 4);
    // N = ceil(8 / 4) = 2 below 4 preambles per RO: RO i at unit 2 i mod 4.
    EXPECT_EQ(t.ro[0].unit[0], 0);
    EXPECT_EQ(t.ro[1].unit[0], 2);
    // Contention-free preambles after the two-step ones.
    EXPECT_EQ(cell->prach.cf_table.first, 12);
    // Per RO 8 four-step and 4 two-step preambles are taken, which leaves 64 - 12 = 52 starting at
    // 12.
    EXPECT_EQ(cell->prach.cf_table.count, 52);
    EXPECT_EQ(cell->ra_cf_preamble_count, 52);
    EXPECT_EQ(bwps[0].features.msga_cfg_idx, 0);
}

// The main PRACH is parsed in the parent and must succeed for every case; only the two-step part
// runs in the child, so the exit can only come from there.
TEST_F(RaCell, TwoStepRefusals)
{
    struct Case {
        const char *name;
        std::string ts, keys;
        // Worked limits: mask 5 picks a fifth RO where the SSB has 4, 160 slots of 0.5 ms are 80
        // ms, 64 four-step preambles leave none of the 64 for the 4 asked for, and 4 * 32 = 128
        // RBs are too wide for the BWP.
        const char *text;
    } cases[] = {
            {"Mask", "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4,"
                     " ssb_mask_index: 5}, msga_rsrp_threshold: -100, msgb_response_window: 20,"
                     " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 4}}",
             "msg1_fdm: 4, ssb_per_prach_occasion: '1/4', cb_preambles_per_ssb: 8",
             "ssb_mask_index should be lower than the number of RACH occasions per SSB (4)"},
            {"Separate", "two_steps_prach: {separate_ro: {}}",
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8",
             "separate_ro is not yet supported for 2-steps RACH"},
            {"Both", "two_steps_prach: {shared_ro: {}, separate_ro: {}}",
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8",
             "2-steps RACH is configured with either shared_ro or separate_ro"},
            {"NoMsga", "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
                       " msga_rsrp_threshold: -100, msgb_response_window: 20}",
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8",
             "msga_pusch configuration is mandatory"},
            {"MsgbWindow", "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
                           " msga_rsrp_threshold: -100, msgb_response_window: 160,"
                           " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 4}}",
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8",
             "msgb_response_window is more than 40ms"},
            {"NoRoom", "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
                       " msga_rsrp_threshold: -100, msgb_response_window: 20,"
                       " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 4}}",
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 64",
             "4 steps PRACH configuration doesn't leave enough non-CBRA preambles for 2 steps "
             "RACH with shared RACH occasion"},
            {"MsgaWidth", "two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
                          " msga_rsrp_threshold: -100, msgb_response_window: 20,"
                          " msga_pusch: {mcs: 4, time_domain_offset: 5, l_crb: 32,"
                          " po_fdm: 4}}",
             "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 8",
             "not enough BWP bandwidth for MSGA PUSCH"},
    };
    for (const Case &c : cases) {
        JSONValue *o = prach(c.keys, ", " + c.ts, base_keys);
        EXPECT_EXIT(
                {
                    no_leak_check();
                    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
                },
                testing::ExitedWithCode(1), testing::HasSubstr(c.text))
                << c.name;
    }
    // Direct-To-Cell cells have no two-step RACH.
    JSONValue *o = prach("msg1_fdm: 1, ssb_per_prach_occasion: '4', cb_preambles_per_ssb: 1",
                         ", " + two_step, base_keys);
    // The flag is set only after the main PRACH has been parsed. With it set earlier,
    // nr_parse_prach would refuse this same configuration for its periodicity and the two-step
    // check would not be reached.
    EXPECT_EXIT(
            {
                no_leak_check();
                cell->direct_to_cell = 1;
                nr_parse_prach_bwp_extra(cell, &bwps[0], o);
            },
            testing::ExitedWithCode(1),
            testing::HasSubstr("2 steps PRACH is not supported with Direct-To-Cell operation"));
}

// Four ROs in slots 4, 4, 9 and 14 of a 1-frame period, 4 two-step
// preambles each; msgA 4 units per occasion time.
class TwoStepMap : public RaCell
{
  protected:
    // Fills the structures by hand instead of from JSON, so that tests can put ROs into slots that
    // no single table row would have to offer. Only what nr_bind_two_steps_prach_msga_mapping
    // needs is set; place() adds the ROs.
    void SetUp() override
    {
        RaCell::SetUp();
        NrPrachCfg *p = &cell->prach;
        p->row = nr_get_prach_config_row(NR_PRACH_TABLE_FR1_UNPAIRED, 159);
        p->occ = static_cast<NrRachOccasion *>(tvk_mallocz(sizeof(NrRachOccasion) * 4));
        p->slot_index = static_cast<NrPrachSlotIndex *>(tvk_mallocz(sizeof(NrPrachSlotIndex) * 40));
        // An empty slot has -1 in the first field and a count of 0, which the zeroed allocation
        // alone does not give.
        for (int s = 0; s < 40; s++)
            p->slot_index[s] = NrPrachSlotIndex{-1, 0};
        p->n_occ = 4;
        p->n_rb = 12;
        p->duration_slots = 1;
        ts = &cell->two_step;
        ts->ro = static_cast<NrTwoStepRo *>(tvk_mallocz(sizeof(NrTwoStepRo) * 4));
        ts->n_msga = 1;
        // The msgA PUSCH follows its RO by 4 slots, so an RO in slot 4 leads to slot 8.
        ts->msga[0].time_offset = 4;
        ts->msga[0].units_per_occ = 4;
        // RB 50 is clear of the 12 PRACH RBs at the bottom, so the overlap check stays quiet
        // unless a test moves the allocation.
        ts->msga[0].first_rb = 50;
        ts->msga[0].group_width = 4;
    }
    // Puts one RO into each listed slot, repeats allowed. Call it once per test with at most four
    // slots: the arrays hold four entries, and the slot counts are added to and not reset.
    void place(const std::vector<int> &slots, int per_ro)
    {
        NrPrachCfg *p = &cell->prach;
        for (size_t i = 0; i < slots.size(); i++) {
            p->occ[i].slot = (uint8_t)slots[i];
            // Two ROs in the same slot give a count of 2 there; they share one msgA time, so the
            // mapping has to see them as one occasion time.
            p->slot_index[slots[i]].count++;
            ts->ro[i].ro = (int)i;
        }
        ts->ro_count = (int)slots.size();
        ts->preambles_per_ro = (uint8_t)per_ro;
        ts->total_preambles = per_ro * (int)slots.size();
    }
    NrTwoStepRach *ts = nullptr;
};

TEST_F(TwoStepMap, PreamblesOverPuschUnits)
{
    place({4, 4, 9, 14}, 4);
    ASSERT_EQ(nr_bind_two_steps_prach_msga_mapping(cell, ts, nullptr, 0), 0);
    // Three occasion times of 4 units: N = ceil(16 / 12) = 2, RO i at 2 i.
    EXPECT_EQ(ts->msga[0].units_per_frame, 12);
    // 16 preambles over 12 units round up to 2 per unit, so the 4 preambles of an RO fill two
    // units and the next RO starts two further on.
    EXPECT_EQ(ts->msga[0].preambles_per_unit, 2);
    // unit[0] counts within one occasion time: ROs 2 and 3 start at 2 * 2 = 4 and 2 * 3 = 6, which
    // modulo the 4 units are 0 and 2.
    const int want[4] = {0, 2, 0, 2};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ts->ro[i].unit[0], want[i]) << i;
    // Slots 8, 13 and 18, copied into the second frame.
    for (int s : {8, 13, 18, 28, 33, 38})
        EXPECT_EQ(ts->msga[0].map_used[s], 1) << s;
    // The latest PUSCH is in slot 14 + 4 = 18, still inside the frame, so nothing wraps round into
    // the early slots.
    EXPECT_EQ(ts->msga[0].map_used[4], 0);
}

TEST_F(TwoStepMap, GroupsOfRosShareAUnit)
{
    // One occasion time of 4 units for 4 ROs of 1 preamble: N = 1 = p, one
    // RO per unit.
    place({4, 4, 4, 4}, 1);
    ASSERT_EQ(nr_bind_two_steps_prach_msga_mapping(cell, ts, nullptr, 0), 0);
    // With one preamble per unit and one per RO, the four ROs fill the four units in order and
    // none is shared.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ts->ro[i].unit[0], i);
}

TEST_F(TwoStepMap, Refusals)
{
    // One of the two numbers must divide the other. With 3 preambles per RO and 2 per unit, an RO
    // would fill one unit and half of the next, and the following RO would start in the middle of
    // a unit.
    place({4, 4, 9, 9}, 3);
    // N = ceil(12 / 8) = 2 does not divide 3.
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_bind_two_steps_prach_msga_mapping(cell, ts, nullptr, 0);
            },
            testing::ExitedWithCode(1),
            testing::HasSubstr("N_preamble (2) and cb_preambles_per_sro (3) are expected to be "
                               "multiple"));
}

TEST_F(TwoStepMap, OverlapWithPrach)
{
    place({4, 4, 9, 14}, 4);
    // On the PRACH RBs and inside a 5-slot preamble.
    ts->msga[0].first_rb = 0;
    // A preamble starting in slot 4 now lasts until slot 8, the slot of its own msgA PUSCH, on the
    // same RBs.
    cell->prach.duration_slots = 5;
    EXPECT_EXIT(
            {
                no_leak_check();
                nr_bind_two_steps_prach_msga_mapping(cell, ts, nullptr, 0);
            },
            testing::ExitedWithCode(1),
            testing::HasSubstr("msga_pusch and prach allocations are overlapping"));
    // Sharing RBs alone is allowed. With one-slot preambles the ROs use slots 4, 9 and 14 and the
    // PUSCH slots 8, 13 and 18, so they never meet in time.
    cell->prach.duration_slots = 1;
    EXPECT_EQ(nr_bind_two_steps_prach_msga_mapping(cell, ts, nullptr, 0), 0);
}

// Partitions are laid out one after the other behind the contention-based preambles, in list
// order: 8 to 11, then 12 to 15, which leaves 64 - 16 = 48 contention-free ones.
TEST_F(RaCell, FeaturePartitionsAndPriorities)
{
    JSONValue *o = prach("",
                         ", prach_feature_preambles_list: ["
                         "{feature_combination: ['redcap'], preambles_per_ssb: 4},"
                         " {feature_combination: ['sdt', 'msg3_rep'], preambles_per_ssb: 4,"
                         " rsrp_threshold: -100}]");
    // Needed because the second partition has msg3_rep; without repetition in the BWP the reader
    // refuses that feature.
    bwps[0].msg3_rep_num = 2;
    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
    const NrBwpPrachFeatures &f = bwps[0].features;
    ASSERT_EQ(f.count, 2);
    EXPECT_EQ(f.part[0].mask, NR_FEATURE_REDCAP);
    EXPECT_EQ(f.part[0].preamble_start, 8);
    EXPECT_EQ(f.part[1].mask, NR_FEATURE_SDT | NR_FEATURE_MSG3_REP);
    EXPECT_EQ(f.part[1].preamble_start, 12);
    EXPECT_EQ(f.part[1].rsrp, 56);
    EXPECT_EQ(f.preamble_end, 16);
    EXPECT_EQ(cell->ra_cf_preamble_count, 48);
    // Unlike the PRACH readers in these tests, this one returns -1 and leaves the message in the
    // parse context, so it can be checked without a child process. It runs after the partitions,
    // whose features decide which priorities are required.
    ASSERT_EQ(nr_parse_feature_priorities(cell, parse("{feature_priorities: {redcap: 1, sdt: 2,"
                                                      " msg3_rep: 7}}")),
              0);
    EXPECT_EQ(cell->feature_mask, NR_FEATURE_REDCAP | NR_FEATURE_SDT | NR_FEATURE_MSG3_REP);
    EXPECT_EQ(cell->feature_prio[0], 1);
    EXPECT_EQ(cell->feature_prio[1], 2);
    EXPECT_EQ(cell->feature_prio[2], 7);
    // A feature without a configured priority holds -1, which keeps it apart from the configured
    // values.
    EXPECT_EQ(cell->feature_prio[3], -1);
    EXPECT_EQ(nr_parse_feature_priorities(cell, parse("{}")), -1);
    EXPECT_THAT(json_parse_ctx_get_error(ctx),
                testing::HasSubstr("feature_priorities object is expected when a "
                                   "prach_feature_preambles_list is present in the cell"));
    // The partitions also use sdt and msg3_rep, so a priority for redcap alone is not enough.
    EXPECT_EQ(nr_parse_feature_priorities(cell, parse("{feature_priorities: {redcap: 1}}")), -1);
}

TEST_F(RaCell, FeaturePartitionRefusals)
{
    struct Case {
        const char *name;
        std::string list;
        // access and msg3_rep are written into the BWP before parsing; access 2 makes it a
        // Redcap-only BWP.
        int access, msg3_rep, status;
        const char *text;
    } cases[] = {
            {"NotArray", "{}", 0, 0, 10, "Expected array type"},
            {"Both", "[{feature_combination: ['redcap', 'eredcap'], preambles_per_ssb: 4}]", 0, 0,
             1, "The 'redcap' or 'eredcap' feature shall not be present in the same partition"},
            {"RedcapOnlyOne", "[{feature_combination: ['redcap'], preambles_per_ssb: 4}]", 2, 0, 1,
             "In a Redcap-only BWP, at least 2 elements are expected"},
            {"RedcapOnlyMissing",
             "[{feature_combination: ['redcap'], preambles_per_ssb: 4},"
             " {feature_combination: ['sdt'], preambles_per_ssb: 4}]",
             2, 0, 1,
             "In a Redcap-only BWP, the 'redcap' or 'eredcap' feature shall be present in all "
             "partitions"},
            {"Msg3RepMissing", "[{feature_combination: ['sdt'], preambles_per_ssb: 4}]", 0, 2, 1,
             "At least one element of prach_feature_preambles_list should have the msg3_rep "
             "feature when msg3_repetition_number is greater than 1 in the BWP"},
            {"Msg3RepUnused", "[{feature_combination: ['msg3_rep'], preambles_per_ssb: 4}]", 0, 0,
             1,
             "If at least one element of prach_feature_preambles_list has the msg3_rep feature "
             "set, msg3_repetition_number should be greater than 1 in the BWP"},
            {"TwoStepMissing",
             "[{feature_combination: ['sdt'], preambles_per_ssb: 4, two_steps_prach: {}}]", 0, 0,
             1, "A two_steps_prach configuration must be present in the UL BWP"},
            {"TooMany", "[{feature_combination: ['sdt'], preambles_per_ssb: 57}]", 0, 0, 10,
             "range is [1:56]"},
    };
    for (const Case &c : cases) {
        // The main parse does not look at the partition list, so it succeeds here even for the bad
        // ones. The limit of 56 in the last case is 64 less the 8 contention-based preambles.
        JSONValue *o = prach("", ", prach_feature_preambles_list: " + c.list);
        EXPECT_EXIT(
                {
                    no_leak_check();
                    bwps[0].access = (uint8_t)c.access;
                    bwps[0].msg3_rep_num = (uint8_t)c.msg3_rep;
                    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
                },
                testing::ExitedWithCode(c.status), testing::HasSubstr(c.text))
                << c.name;
    }
}

TEST_F(RaCell, PdcchOrderPrach)
{
    // 'cf_given' is stored as 3 and 'last' as -1.
    JSONValue *o = prach("", ", pdcch_order_prach: {preamble_type: 'cf_given', ssb_index: 0,"
                             " prach_mask_index: 3, sul_ind: 'last'}");
    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
    const NrPdcchOrderPrach &po = cell->prach.pdcch_order;
    EXPECT_EQ(po.configured, 1);
    EXPECT_EQ(po.preamble_type, 3);
    EXPECT_EQ(po.ssb_index, 0);
    EXPECT_EQ(po.prach_mask_index, 3);
    EXPECT_EQ(po.sul_ind, -1);
    // The refusals depend on the preamble partition as well as on the order itself. Reserving the
    // only contention-based preamble would leave none for contention, and 64 contention-based
    // preambles out of 64 leave no contention-free one to give.
    struct Case {
        std::string keys, order;
        const char *text;
    } cases[] = {
            {nr_ra_test::prach_keys, "{preamble_type: 'cf_given', ssb_index: 1}",
             "ssb_index must correspond to a transmitted SSB"},
            {base_keys + "msg1_fdm: 1, ssb_per_prach_occasion: '4', cb_preambles_per_ssb: 1",
             "{preamble_type: 'cb_given'}", "Cannot use a single dedicated contention-based preamble"},
            {base_keys + "msg1_fdm: 1, ssb_per_prach_occasion: '1', cb_preambles_per_ssb: 64",
             "{preamble_type: 'cf_given'}", "There is no contention-free preambles available"},
    };
    for (const Case &c : cases) {
        JSONValue *v = prach("", ", pdcch_order_prach: " + c.order, c.keys);
        EXPECT_EXIT(
                {
                    no_leak_check();
                    nr_parse_prach_bwp_extra(cell, &bwps[0], v);
                },
                testing::ExitedWithCode(1), testing::HasSubstr(c.text))
                << c.order;
    }
}

// This reads the normal cell's side of SUL, which names the SUL cell to use; nr_parse_sul needs no
// PRACH parsed before it.
TEST_F(RaCell, SulUse)
{
    nr_parse_sul(cell, parse("{sul: {cell_id: 2, prach_index: 0, prach_rsrp_threshold: -100,"
                             " channels: {pusch: 'both', srs: 'both'},"
                             " pusch_switch_snr_threshold: 3}}"));
    const NrSulUse &s = cell->sul;
    EXPECT_EQ(s.present, 1);
    EXPECT_EQ(cell->sul_config.type, NR_SUL_SOURCE);
    EXPECT_EQ(s.cell_id, 2);
    EXPECT_EQ(s.prach_rsrp_threshold, 56);
    EXPECT_EQ(s.channels.pusch, 2);
    // The set used with the PRACH on SUL defaults to the other one.
    EXPECT_EQ(s.channels_prach_on_sul.srs, 2);
    EXPECT_FLOAT_EQ(s.pusch_switch_snr_threshold, 3);
    // Not in the JSON above, so 9 is the default of the reader.
    EXPECT_FLOAT_EQ(s.pusch_switch_hysteresis, 9);
    // SRS has to be sent on every carrier PUSCH may use. The first text puts PUSCH on SUL only and
    // SRS on the normal uplink only; the second allows PUSCH on both and leaves SRS at a default
    // that does not cover both.
    const char *bad[] = {"{sul: {cell_id: 2, channels: {pusch: 'sul_only', srs: 'normal_only'}}}",
                         "{sul: {cell_id: 2, channels_prach_on_sul: {pusch: 'both'}}}"};
    for (const char *t : bad) {
        JSONValue *v = parse(t);
        EXPECT_EXIT(
                {
                    no_leak_check();
                    nr_parse_sul(cell, v);
                },
                testing::ExitedWithCode(10),
                testing::HasSubstr("SRS should be configured on UL (normal, SUL or both) that can "
                                   "be used for PUSCH"))
                << t;
    }
}

/* ---- Against TS 38.211 6.3.3.2 and TS 38.213 8.1 ---- */

struct SweepCase {
    // z is the position of the SSB-per-RO value in the list 1/8, 1/4, 1/2, 1, 2, 4, 8, 16, and
    // fdm_idx is the logarithm of the FDM count.
    int paired, index, prach_mu, ul_mu, fdm_idx, z, n_ssb;
};

// Runs one case through the occasion builder, the association exponent and the RO lookup, and
// writes the result as a line that must equal the script's character for character. The row for
// c.index must exist, since it is used unchecked. A null ul means that no TDD pattern applies.
std::string
cpp_line(int id, const SweepCase &c, const uint8_t *ul)
{
    const NrPrachConfigRow *row = nr_get_prach_config_row(
            c.paired ? NR_PRACH_TABLE_FR1_PAIRED : NR_PRACH_TABLE_FR1_UNPAIRED, c.index);
    // The format numbers put the long formats before A1, so one comparison tells them apart. Long
    // formats pass 0 as prach_mu below and take their length from nr_prach_get_occupancy; short
    // ones use the duration in the row.
    const bool is_short = row->format >= PRACH_FMT_A1;
    int16_t slots = 0, rbs = 0;
    int32_t symb = 0;
    nr_prach_get_occupancy(&slots, &rbs, &symb, row->format, is_short ? c.prach_mu : 0,
                           row->format >= PRACH_FMT_A1 ? 1 : 0, c.ul_mu);
    NrCell *cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    NrPrachCfg *p = &cell->prach;
    // An ASSERT cannot be used here because the function returns a string, so a failure is
    // recorded and the line is still built.
    EXPECT_EQ(nr_build_prach_occasions(&p->occ, &p->n_occ, &p->slot_index, row, 0,
                                       is_short ? c.prach_mu : 0, is_short ? row->duration : symb,
                                       c.ul_mu, ul),
              0);
    std::ostringstream os;
    os << id << " n_occ=" << p->n_occ << " occ=";
    for (int i = 0; i < p->n_occ; i++)
        os << (i ? "," : "") << (int)p->occ[i].frame << "/" << p->occ[i].start_symb;
    p->fdm_idx = (uint8_t)c.fdm_idx;
    // z = 1 is '1/4', so 1 SSB per RO and 1 << 2 = 4 ROs per SSB; z = 6 gives 1 << 3 = 8 SSBs per
    // RO. One of the two numbers is always 1.
    p->ssb_per_ro = (uint8_t)(c.z >= 3 ? 1 << (c.z - 3) : 1);
    p->ro_per_ssb = (uint8_t)(c.z >= 3 ? 1 : 1 << (3 - c.z));
    cell->nz_ssb_index_count = c.n_ssb;
    // Without occasions no repetition could reach the ROs needed, so the exponent is fixed at 0
    // and the map below stays empty.
    p->assoc_exp = p->n_occ ? (uint8_t)nr_prach_assoc_exp(p->n_occ, 1 << c.fdm_idx, p->ssb_per_ro,
                                                          p->ro_per_ssb, c.n_ssb, row->x)
                            : 0;
    os << " assoc=" << (row->x << p->assoc_exp) << " map=";
    // All ROs of one association period: one time occasion with FDM 4 and exponent 2 gives 1 * 4 *
    // 4 = 16.
    const int total = (p->n_occ << c.fdm_idx) << p->assoc_exp;
    for (int ro = 0; ro < total; ro++) {
        int n = 0;
        // A negative result means that the RO carries no SSB, printed as "-"; otherwise n
        // consecutive SSBs starting at first share it. The lookup reads the FDM, ratio, SSB count
        // and exponent fields, so all of them have to be set before this loop.
        const int first = nr_prach_ro_ssb(cell, ro, &n);
        os << (ro ? " " : "");
        if (first < 0)
            os << "-";
        else
            os << first << "+" << n;
    }
    // Releases the occasion arrays inside the cell, so it has to come before the cell itself is
    // freed.
    nr_prach_free(cell);
    free(cell);
    return os.str();
}

TEST(NrPrachRo, OccasionsMappingAndAssociationAgainstScript)
{
    NORVEX_REQUIRE_SHARED(unpaired, "3gpp/nr/nr_prach_config_fr1_unpaired.txt");
    NORVEX_REQUIRE_SHARED(paired, "3gpp/nr/nr_prach_config_fr1_paired.txt");
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    const std::string dir = unpaired.substr(0, unpaired.rfind('/'));
    // DDDSU at 30 kHz over 20 ms, and the cases: every short-format row of
    // the unpaired table on it, every row of the paired table without a
    // pattern, with FDM, SSB-per-RO and SSB counts turning with the index.
    std::vector<uint8_t> ul(40);
    // Uplink symbols per slot: all 14 in the fifth slot of each group, the last 2 in the special
    // slot and none in the downlink slots.
    for (int s = 0; s < 40; s++)
        ul[(size_t)s] = (uint8_t)(s % 5 == 4 ? 14 : s % 5 == 3 ? 2 : 0);
    std::string ul_text;
    for (int s = 0; s < 40; s++)
        ul_text += (s ? "," : "") + std::to_string(ul[(size_t)s]);
    const int ssb_counts[5] = {1, 2, 4, 7, 8};
    std::vector<std::pair<SweepCase, bool>> cases;
    for (int t = 0; t < 2; t++) {
        const int paired_tab = t;
        for (int i = 0; i < 256; i++) {
            // Indices without a table entry return null and are left out, which keeps cpp_line
            // from using a missing row.
            const NrPrachConfigRow *row = nr_get_prach_config_row(
                    paired_tab ? NR_PRACH_TABLE_FR1_PAIRED : NR_PRACH_TABLE_FR1_UNPAIRED, i);
            if (!row || (!paired_tab && row->format < PRACH_FMT_A1))
                continue;
            // As 3 and 8 have no common factor, z runs through all eight ratios; with the FDM and
            // SSB counts the combination repeats every 40 indices. Index 10 gives FDM 4, z = 6 and
            // one SSB.
            SweepCase c = {paired_tab, i, paired_tab ? 0 : 1, paired_tab ? 0 : 1, i % 4,
                           (i * 3) % 8, ssb_counts[i % 5]};
            cases.push_back({c, !paired_tab});
        }
    }
    // The examples: "1/4" with 8 SSBs on one RO per frame; "8" SSBs per RO.
    cases.push_back({{0, 159, 1, 1, 0, 1, 8}, true});
    cases.push_back({{0, 159, 1, 1, 0, 6, 8}, true});
    // FDM 4 with '1/2' and 7 SSBs needs 14 ROs; 4 per frame reach that with 4 frames and 16 ROs,
    // so two are left without an SSB.
    cases.push_back({{0, 159, 1, 1, 2, 2, 7}, true});
    char tmp[] = "/tmp/norvex_prach_ro_XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    const std::string in = std::string(tmp) + "/cases";
    std::ofstream f(in);
    std::vector<std::string> mine;
    for (size_t k = 0; k < cases.size(); k++) {
        const SweepCase &c = cases[k].first;
        // The script takes the FDM count itself, not its logarithm, and "-" where there is no TDD
        // pattern. The order of these fields is its input format, so both sides have to change
        // together.
        f << k << " " << c.paired << " " << c.index << " " << c.prach_mu << " " << c.ul_mu << " "
          << (1 << c.fdm_idx) << " " << c.z << " " << c.n_ssb << " 64 "
          << (cases[k].second ? ul_text : "-") << "\n";
        mine.push_back(cpp_line((int)k, c, cases[k].second ? ul.data() : nullptr));
    }
    // Closing flushes the cases to disk before the script opens the file.
    f.close();
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                    "/tests/enb/nr_cell/nr_prach_ro.py '" + dir + "' '" + in + "'",
            &st);
    // The directory goes before the exit status is asserted, so a failing script leaves nothing
    // behind.
    EXPECT_EQ(system(("rm -rf " + std::string(tmp)).c_str()), 0);
    ASSERT_EQ(st, 0) << out;
    std::istringstream is(out);
    std::string line;
    size_t k = 0, with_occ = 0;
    while (std::getline(is, line)) {
        // Guards the index below in case the script prints more lines than there are cases; the
        // count after the loop catches too few.
        ASSERT_LT(k, mine.size());
        EXPECT_EQ(mine[k], line);
        with_occ += line.find("n_occ=0 ") == std::string::npos;
        k++;
    }
    EXPECT_EQ(k, mine.size());
    // The sweep holds real work: most rows give occasions.
    EXPECT_GT(with_occ, mine.size() / 2);
}

} // namespace
