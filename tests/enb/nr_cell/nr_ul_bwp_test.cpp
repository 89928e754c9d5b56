// UL bandwidth parts of NR cells and their PUSCH settings: the DCI 0_1
// antenna-port lookup against a search of the published tables, the
// lowest-MCS choice against the MCS tables, the PUSCH readers, values of
// cells built in process, and refusals through the real program.
#include "enb/nr_cell/nr_ul_bwp.h"

#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"
#include "test_util.h"

#include "common/json_parse.h"
#include "enb/ntn/ntn_cell.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <math.h>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;
using nr_pdcch_test::bwp_ss;
using nr_pdcch_test::Case;
using nr_pdcch_test::cell_keys;
using nr_pdcch_test::Edits;
using nr_pdcch_test::NrPdcchProgram;

// A fixed path, not a search of PATH: the two tests that compare with the reference script check
// this same string with access() and skip when it cannot be executed, and run_ref() starts its
// command line with it.
const char *const py = "/usr/bin/python3";

// Output of the reference script (tests/enb/data) with @p args.
std::string
run_ref(const std::string &script, const std::string &args)
{
    // Starting at -1 means a status that is left unset fails the check for 0 below.
    int st = -1;
    std::string out = norvex_test::run_command(std::string(py) + " " + script + " " + args, &st);
    // EXPECT does not stop the test: whatever the script printed is still returned, so the callers
    // must notice output that is too short by themselves. The antenna-port test does it with its
    // case count, the MCS test by resetting its expected value.
    EXPECT_EQ(st, 0) << args;
    return out;
}

/* ---- Antenna ports ---- */

TEST(UlAntPort, EveryPortSetAgainstATableSearch)
{
    // The check has to come before run_ref(), where a missing interpreter would count as a failure
    // and not as a skip.
    if (access(py, X_OK) != 0)
        NORVEX_SKIP(py << " not found");
    NORVEX_REQUIRE_DATA(tables, "3gpp/nr/nr_ul_antenna_ports.txt");
    NORVEX_REQUIRE_DATA(script, "nr_ul_ant_port_ref.py");
    const std::string out = run_ref(script, "ports " + tables);
    std::istringstream in(out);
    int tp, type, ml, rank, cdm, len, want, n = 0, found = 0;
    std::string ports;
    // Eight blank-separated fields make one case, and the ports form one field because they are
    // joined by commas without blanks. The loop ends at the first field that does not parse, so
    // damaged output looks like a shorter list; the lower bound on n after the loop catches that.
    while (in >> tp >> type >> ml >> rank >> cdm >> len >> ports >> want) {
        // A fresh zeroed record for each case: port entries beyond the listed ones are 0 and
        // nothing is left from the case before.
        NrPuschDmrs d = {};
        d.n_cdm_groups = (uint8_t)cdm;
        d.dmrs_len = (uint8_t)len;
        std::istringstream ps(ports);
        std::string p;
        for (int l = 0; std::getline(ps, p, ','); l++)
            d.ports[l] = (uint8_t)std::stoi(p);
        // The script numbers the DMRS types 1 and 2 while this function takes 0 and 1, hence the
        // subtraction. The first argument is 0 here and 1 in SingleLayerShortcut, which also
        // varies the last two arguments. A result of -1 means that no row matches.
        EXPECT_EQ(find_ul_dci_ant_port(0, tp, type - 1, ml, rank, &d, 0, 0), want)
                << tp << " " << type << " " << ml << " " << rank << " cdm " << cdm << " len " << len
                << " ports " << ports;
        n++;
        found += want >= 0;
    }
    // Every ordered port set of each DMRS type with every CDM group count
    // and length, against each of the 18 tables: each non-reserved row is
    // found (141), nothing else is.
    EXPECT_GT(n, 180000);
    // This counts the answers of the script, not those of the function: it shows that the script
    // and its table file gave the full set of rows. The function is held to those answers one by
    // one inside the loop, so a wrong hit shows there and not here.
    EXPECT_EQ(found, 141);
}

// The port file gives the CDM group of each DMRS port; the test then walks the rows of the tables
// the code holds and checks that no layer uses a port of a group that may still carry data.
TEST(UlAntPort, PortsLieInTheCdmGroupsWithoutData)
{
    // Unlike find_ul_dci_ant_port(), the table lookup below takes the DMRS type as 1 or 2, so the
    // loop variable serves for the file name and the call without conversion.
    for (int type = 1; type <= 2; type++) {
        NORVEX_REQUIRE_DATA(path,
                            "3gpp/nr/nr_pusch_dmrs_type" + std::to_string(type) + "_ports.txt");
        // Rebuilt for each type, because the same port can lie in another group: port 4 is in
        // group 0 for type 1 and in group 2 for type 2.
        std::map<int, int> lambda;
        std::ifstream f(path);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            // Just the first two columns, port and CDM group, are read; further columns on the
            // line are ignored.
            std::istringstream ls(line);
            int port, l;
            ls >> port >> l;
            lambda[port] = l;
        }
        int rows = 0;
        for (int tp = 0; tp <= 1; tp++)
            for (int ml = 1; ml <= 2; ml++)
                for (int rank = 1; rank <= 4; rank++) {
                    // Starting at 0 keeps the row loop empty for the combinations without a table,
                    // where t is null and must not be indexed.
                    int n = 0;
                    const NrUlAntPortRow *t = nr_ul_ant_port_table(tp, type, ml, rank, &n);
                    // Transform precoding: DMRS type 1, one layer only.
                    EXPECT_EQ(t != nullptr, !tp || (type == 1 && rank == 1));
                    for (int v = 0; v < n; v++) {
                        // A negative group count marks a reserved value. It has no ports to check
                        // and must not add to the row count.
                        if (t[v].n_cdm_groups < 0)
                            continue;
                        rows++;
                        EXPECT_LE(t[v].n_front, ml);
                        for (int l = 0; l < rank; l++) {
                            // This must be an ASSERT placed before the lookup: operator[] would
                            // insert a missing port with group 0, and group 0 passes the next
                            // check, so an unknown port would go unnoticed.
                            ASSERT_TRUE(lambda.count(t[v].ports[l]));
                            EXPECT_LT(lambda[t[v].ports[l]], t[v].n_cdm_groups)
                                    << "type " << type << " rank " << rank << " value " << v;
                        }
                    }
                }
        // Without a lower bound the test would pass on empty tables, since the checks inside the
        // row loop would not run. The count starts again for each DMRS type, so both types must
        // supply rows.
        EXPECT_GT(rows, 50);
    }
}

// The expected values follow one pattern: port plus offset, plus 4 more for the second DMRS type
// with a maximum length of 2. Port 7 there gives 7 + 4 = 11, and port 2 with offset 4 gives 2 + 4
// + 4 = 10. The refusals cover a port beyond the range, one CDM group instead of two, the first
// type with maximum length 2, and an odd port when the `even` flag is set.
TEST(UlAntPort, SingleLayerShortcut)
{
    struct {
        int type, ml, cdm, port, even, offset, want;
    } const cases[] = {
            {0, 1, 2, 3, 0, 0, 3},  {0, 1, 2, 4, 0, 0, -1}, {0, 2, 2, 1, 0, 0, -1},
            {1, 1, 2, 3, 0, 0, 3},  {1, 1, 2, 4, 0, 0, -1}, {1, 2, 2, 7, 0, 0, 11},
            {1, 2, 2, 8, 0, 0, -1}, {0, 1, 1, 0, 0, 0, -1}, {0, 1, 2, 1, 1, 0, -1},
            {0, 1, 2, 2, 1, 1, 3},  {1, 2, 2, 2, 1, 4, 10},
    };
    for (const auto &c : cases) {
        // The first type is 0 here, as the function takes it, not 1 as in the table files.
        NrPuschDmrs d = {};
        d.n_cdm_groups = (uint8_t)c.cdm;
        d.dmrs_len = 1;
        d.ports[0] = (uint8_t)c.port;
        EXPECT_EQ(find_ul_dci_ant_port(1, 0, c.type, c.ml, 1, &d, c.even, c.offset), c.want)
                << c.type << " " << c.ml << " " << c.port;
    }
    NrPuschDmrs d = {};
    d.n_cdm_groups = 2;
    // Two layers do not fit the single-layer path, and rank 5 is beyond the ranks 1 to 4 that have
    // tables. Both give -1, the same answer as a port set that is not found.
    EXPECT_EQ(find_ul_dci_ant_port(1, 0, 0, 1, 2, &d, 0, 0), -1);
    EXPECT_EQ(find_ul_dci_ant_port(0, 0, 0, 1, 5, &d, 0, 0), -1);
}

/* ---- Lowest MCS of `pmax_min_coderate` ---- */

TEST(PuschPmax, EveryTableAgainstTheMcsFiles)
{
    if (access(py, X_OK) != 0)
        NORVEX_SKIP(py << " not found");
    // The order is part of the test: index t selects the file and is also passed to
    // nr_pusch_pmax_mcs() as the table number. The two transform-precoding tables must stay last,
    // as t >= 3 sets the flag given to the script.
    const char *const files[NR_PUSCH_MCS_TABLES] = {
            "nr_mcs_pdsch_table1_64qam.txt", "nr_mcs_pdsch_table2_256qam.txt",
            "nr_mcs_pdsch_table3_64qam_lowse.txt", "nr_mcs_pusch_tp_table1_64qam.txt",
            "nr_mcs_pusch_tp_table2_64qam_lowse.txt"};
    // Hand-picked rates near the edges: 0.1171875 is exactly 120 / 1024, the code rate of MCS 0 in
    // the 64QAM table, and 0.0293 and 0.0294 lie just above 30 / 1024, the lowest rate of the low
    // spectral efficiency table.
    std::vector<double> rates = {0, 0.01, 0.0293, 0.0294, 0.1171875, 0.12, 0.5, 0.6, 0.66, 0.7, 1};
    // A grid in steps of 1 / 128 from 0 to 1 inclusive, 129 rates on top of the 11 above. These
    // values are exact in binary and need at most seven decimals.
    for (int r = 0; r <= 2048; r += 16)
        rates.push_back(r / 2048.0);
    std::string args;
    for (double r : rates) {
        char b[32];
        // Nine significant digits are enough to write the listed rates and the grid without loss,
        // so the script works on the same number as the C++ call and a difference cannot come from
        // rounding in the text.
        snprintf(b, sizeof(b), " %.9g", r);
        args += b;
    }
    for (int t = 0; t < NR_PUSCH_MCS_TABLES; t++) {
        NORVEX_REQUIRE_DATA(path, std::string("3gpp/nr/") + files[t]);
        NORVEX_REQUIRE_DATA(script, "nr_ul_ant_port_ref.py");
        // One run of the script answers for the whole list of rates, in the order of the
        // arguments, which is why the loop below walks `rates` in that same order.
        std::istringstream in(run_ref(script, "pmax " + path + " " + (t >= 3 ? "1" : "0") + args));
        for (double r : rates) {
            // Declared inside the loop so that it restarts at -1: if the output runs out, the
            // failed read leaves -1 and the comparison does not use the number of the previous
            // rate.
            int want = -1;
            in >> want;
            EXPECT_EQ(nr_pusch_pmax_mcs(t, r), want) << "table " << t << " rate " << r;
        }
    }
    // 0.6 on the 64QAM table: 1229 / 2048, MCS 9 (1358) is the first above.
    EXPECT_EQ(nr_pusch_pmax_mcs(NR_MCS_TABLE_64QAM, 0.6), 8);
    // 0.05 is below the rate of MCS 0, about 0.117, yet the answer is 0: a rate lower than the
    // whole table gives the lowest MCS and not an error value.
    EXPECT_EQ(nr_pusch_pmax_mcs(NR_MCS_TABLE_64QAM, 0.05), 0);
    // Beyond a rate of 1: every QPSK MCS, as for 1.
    EXPECT_EQ(nr_pusch_pmax_mcs(NR_MCS_TABLE_64QAM, 1e300),
              nr_pusch_pmax_mcs(NR_MCS_TABLE_64QAM, 1));
    // MCS 9 is the last QPSK entry of this table. MCS 10 changes to 16QAM and starts again at a
    // lower code rate, so a search by code rate over the whole table would go past 9.
    EXPECT_EQ(nr_pusch_pmax_mcs(NR_MCS_TABLE_64QAM, 1), 9);
}

/* ---- Readers on their own ---- */

class PuschReader : public testing::Test
{
  protected:
    // Fills a BWP by hand so that the readers can be called without building a cell. The values
    // matter to the tests: several of them check that a key that is not given leaves its field as
    // set here.
    void SetUp() override
    {
        ctx = json_parse_ctx_new(1);
        // The fixed-slot table pointers become null and the slot count 0, so a test that reads
        // fixed settings has to attach its own arrays first.
        memset(&bwp, 0, sizeof(bwp));
        bwp.max_rank = 2;
        // There are two DMRS records: index 0 for mapping type A and index 1 for mapping type B.
        for (NrPuschDmrs &d : bwp.dmrs) {
            d.max_len = 1;
            d.n_cdm_groups = 1;
            d.dmrs_len = 1;
            for (int i = 0; i < NR_PUSCH_MAX_LAYERS; i++)
                d.ports[i] = (uint8_t)i;
            // -1 stands for "not given", which has to differ from 0 because 0 is a usable
            // identity.
            d.scid[0] = d.scid[1] = -1;
            d.n_id_rs = -1;
            // 276 is above the 176 that the reader accepts for this entry, so a test can tell a
            // kept default from a value that was read.
            d.ptrs_freq_density[1] = 276;
        }
        // -1 means no fixed error rate; a value that is read is stored as a fraction of 65536.
        bwp.fixed_fer = -1;
    }
    void TearDown() override
    {
        // The trees are released before the context they were parsed with. Tests must not free the
        // result of parse() themselves, or it would be freed twice here.
        for (JSONValue *v : vals)
            json_free(v);
        json_parse_ctx_free(ctx);
    }
    // The tree stays valid until TearDown(), so a test can keep the pointer across a reader call
    // and then ask json_get_error() for the message attached to it.
    JSONValue *parse(const std::string &t)
    {
        JSONValue *v = json_parse(ctx, t.c_str(), "t.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
        vals.push_back(v);
        return v;
    }
    JSONParseContext *ctx = nullptr;
    std::vector<JSONValue *> vals;
    NrUlBwp bwp;
};

// The expected index is computed again here from the beta table, for ranks 1 to 4 and the nine
// pairs of MCS tables, and compared with both entries of CSI part 1 and part 2.
TEST_F(PuschReader, DefaultCsiBetaOffsets)
{
    // 8 x beta of TS 38.213 Table 9.3-2.
    const int beta8[19] = {9,  10, 11, 13, 14, 16, 18,  20,  23, 25,
                           28, 32, 40, 50, 64, 80, 101, 127, 160};
    for (int rank = 1; rank <= 4; rank++)
        for (int table = 0; table < 3; table++)
            for (int table_tp = 0; table_tp < 3; table_tp++) {
                bwp.max_rank = (uint8_t)rank;
                bwp.mcs_table = (uint8_t)table;
                bwp.mcs_table_tp = (uint8_t)table_tp;
                NrBetaOffsets b = {};
                nr_pusch_default_beta_offsets(&bwp, &b);
                // Table 1 is 256QAM with 8 bits per symbol; the other two stop at 64QAM with 6
                // bits. One of the two settings being 256QAM is enough, because the offset has to
                // serve both waveforms.
                const int q = (table == 1 || table_tp == 1) ? 8 : 6;
                // The target is 8 times beta, like the table. Rank 2 with 64QAM gives 16 x 6 x 2 /
                // 7 = 27.4, so 28; rank 1 gives 14 and is raised to the floor of 20, which is a
                // beta of 2.5.
                const int t = std::max(20, (int)floor(16.0 * q * rank / 7) + 1);
                int want = 18;
                // Walks down while the entry still reaches the target, so it ends on the smallest
                // entry that does; this relies on beta8 being in rising order. For a target of 28,
                // entry 10 is 28 and entry 9 is 25, so the result is 10. The highest target is 74,
                // so the last entry is not needed as a fallback.
                for (int i = 17; i >= 0 && beta8[i] >= t; i--)
                    want = i;
                // The ACK index does not depend on rank or MCS table, unlike the CSI ones.
                for (int i = 0; i < 3; i++)
                    EXPECT_EQ(b.ack[i], 9);
                EXPECT_EQ(b.csi1[0], want) << rank << " " << table << " " << table_tp;
                EXPECT_EQ(b.csi1[1], want);
                EXPECT_EQ(b.csi2[0], want);
                EXPECT_EQ(b.csi2[1], want);
                // Rank 1 with 64QAM: 8 x 2.5 = 20; rank 4 with 256QAM: T = 74, 8 x 10 = 80.
                if (rank == 1 && q == 6) {
                    // Written as a plain number, so that the formula above is itself held to a
                    // known result and a shared mistake in both computations would show.
                    EXPECT_EQ(b.csi1[0], 7);
                }
                if (rank == 4 && q == 8) {
                    EXPECT_EQ(b.csi1[0], 15);
                }
            }
}

// Three reads are made on the same record, so each also shows what the one before left in place.
TEST_F(PuschReader, BetaOffsetKeys)
{
    NrBetaOffsets b = {{9, 9, 9}, {7, 7}, {7, 7}};
    // The key without a number sets both entries of its group. CSI part 2 and ACK, absent from the
    // object, keep their starting values 7 and 9.
    nr_pusch_parse_beta_offsets(&b, parse("{beta_offset_csi_part1_index: 5}"));
    EXPECT_EQ(b.csi1[0], 5);
    EXPECT_EQ(b.csi1[1], 5);
    EXPECT_EQ(b.csi2[0], 7);
    EXPECT_EQ(b.ack[0], 9);
    nr_pusch_parse_beta_offsets(&b, parse("{beta_offset_ack_index: 3, beta_offset_ack_index2: 1,"
                                          " beta_offset_csi_part2_index: 4,"
                                          " beta_offset_csi_part2_index2: 6}"));
    EXPECT_EQ(b.ack[0], 3);
    EXPECT_EQ(b.ack[1], 3); // index2 is not read when the common key is set
    EXPECT_EQ(b.ack[2], 3);
    EXPECT_EQ(b.csi2[0], 4);
    // CSI part 2 differs from ACK here: its second index is read even though the common key is
    // set, and replaces the common value in entry 1.
    EXPECT_EQ(b.csi2[1], 6);
    // Without the common key the numbered one is read, and it changes its own entry alone: entry 0
    // still holds the 3 of the previous call.
    nr_pusch_parse_beta_offsets(&b, parse("{beta_offset_ack_index3: 15}"));
    EXPECT_EQ(b.ack[0], 3);
    EXPECT_EQ(b.ack[2], 15);
}

TEST_F(PuschReader, DmrsAndPtrsKeys)
{
    NrPuschDmrs *d = &bwp.dmrs[0];
    nr_pusch_parse_dmrs(&bwp, d,
                        parse("{dmrs_type: 2, dmrs_add_pos: 1, dmrs_max_len: 2, dmrs_scid0: 7,"
                              " n_id_rs: 1007, dmrs_tf_precoding: {pi2_bpsk_scid1: 9},"
                              " ptrs: {time_density: [1, 10, 20], frequency_density: [3, 176],"
                              " sample_density_tp: [1, 2, 3, 4, 5], time_density_tp: 2}}"));
    EXPECT_EQ(d->present, 1);
    // The configuration counts the types from 1 and the record from 0, so type 2 is stored as 1.
    // Code that compares this field must use 0 and 1.
    EXPECT_EQ(d->type, 1);
    EXPECT_EQ(d->add_pos, 1);
    EXPECT_EQ(d->max_len, 2);
    EXPECT_EQ(d->scid[0], 7);
    // The object gives dmrs_scid0 alone, so the second identity stays at the "not given" mark.
    EXPECT_EQ(d->scid[1], -1);
    EXPECT_EQ(d->n_id_rs, 1007);
    EXPECT_EQ(d->tp_present, 1);
    EXPECT_EQ(d->pi2_bpsk_scid[1], 9);
    EXPECT_EQ(d->ptrs_present, 1);
    EXPECT_EQ(d->ptrs_time_density[2], 20);
    EXPECT_EQ(d->ptrs_freq_density[0], 3);
    EXPECT_EQ(d->ptrs_freq_density[1], 176);
    EXPECT_EQ(d->ptrs_sample_density_given, 1);
    EXPECT_EQ(d->ptrs_time_density_tp, 2);
    // `ptrs` null keeps the PTRS settings; `dmrs_tf_precoding` null clears its flag.
    nr_pusch_parse_dmrs(&bwp, d, parse("{ptrs: null, dmrs_tf_precoding: null}"));
    EXPECT_EQ(d->ptrs_present, 1);
    EXPECT_EQ(d->ptrs_time_density[1], 10);
    EXPECT_EQ(d->tp_present, 0);
    // A key that is absent from the second object leaves its field alone: reading on top of an
    // earlier result changes what is given and does not start from the defaults again.
    EXPECT_EQ(d->type, 1);
    // With transform precoding for the BWP and Msg3, no time density is needed.
    bwp.tf_precoding = bwp.msg3_tf_precoding = 1;
    nr_pusch_parse_dmrs(&bwp, &bwp.dmrs[1], parse("{ptrs: {}}"));
    EXPECT_EQ(bwp.dmrs[1].ptrs_present, 1);
    // An empty `ptrs` object still turns PTRS on, and the densities keep what the record held
    // before.
    EXPECT_EQ(bwp.dmrs[1].ptrs_freq_density[1], 276);
}

// The sample densities show the rule that the later entries must grow: with a third entry of 1 the
// fourth must be at least 2, and with a fourth entry of 2 the fifth must be at least 3. The value
// 177 is one above the accepted range of the frequency density.
TEST_F(PuschReader, DmrsRefusals)
{
    struct {
        const char *obj;
        const char *text;
    } const cases[] = {
            {"{ptrs: {frequency_density: [1, 100]}}",
             "Incorrect PTRS configuration: time density does not enable to handle RRC "
             "reconfiguration"},
            {"{ptrs: {time_density: [0, 1, 2]}}", "Incorrect PTRS configuration"},
            {"{ptrs: {time_density: [1, 1, 2], sample_density_tp: [1, 1, 1, 1, 3]}}",
             "sample_density_tp[3] must be >= 2"},
            {"{ptrs: {time_density: [1, 1, 2], sample_density_tp: [1, 1, 1, 2, 2]}}",
             "sample_density_tp[4] must be >= 3"},
            {"{ptrs: {time_density: [1, 1, 2], frequency_density: [1, 177]}}", "range is [1:176]"},
            {"{dmrs_type: 3}", "range is [1:2]"},
    };
    for (const auto &c : cases) {
        JSONValue *v = parse(c.obj);
        // The reader ends the process with code 10 on such errors, so each call runs in a child
        // process. What it changed before the refusal is lost with the child, and the next case
        // starts again from the state of SetUp().
        EXPECT_EXIT(nr_pusch_parse_dmrs(&bwp, &bwp.dmrs[0], v), testing::ExitedWithCode(10),
                    testing::HasSubstr(c.text))
                << c.obj;
    }
}

// One BWP goes through a chain of reads, and the settings changed between them (transform
// precoding, rank, transmission scheme, allocation type) hold for the following steps until they
// are set back. Moving a step therefore changes what it tests.
TEST_F(PuschReader, FixedLayersAndTheirPorts)
{
    bwp.rb_count = 106;
    bwp.n_fixed_slots = 40;
    // The per-slot tables have one entry for each of the 40 fixed slots. They live on the stack of
    // the test and are lent to the BWP, so its pointers are valid only within this function.
    uint8_t alloc[40] = {};
    uint16_t start[40] = {}, len[40] = {};
    int8_t mcs[40];
    // Filling bytes works because the entries are int8_t; each becomes -1, meaning no fixed MCS in
    // that slot.
    memset(mcs, -1, sizeof(mcs));
    bwp.fixed_alloc = alloc;
    bwp.fixed_rb_start = start;
    bwp.fixed_l_crb = len;
    bwp.fixed_mcs = mcs;
    // Type 1 allocation while the other settings are tested; it is set back to 0 for the last
    // step, where it is the reason for the refusal.
    bwp.ra_type = 1;
    // Two layers on ports 0 and 1 of one CDM group: value 0 of Table
    // 7.3.1.1.2-9 (DMRS type 1, maxLength 1, rank 2).
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp,
                                   parse("{n_layer: 2, tpmi: 3, dmrs_ports: [0, 1], fer: 0.1,"
                                         " mcs: [5, -1], n_scid: 1, pusch_force_rv0: true}")),
              0);
    EXPECT_EQ(bwp.n_layer, 2);
    EXPECT_EQ(bwp.tpmi, 3);
    EXPECT_EQ(bwp.dmrs[0].ports[1], 1);
    // The error rate is stored in units of 1 / 65536 and rounded: 0.1 x 65536 = 6553.6 becomes
    // 6554.
    EXPECT_EQ(bwp.fixed_fer, (int)rint(65536 * 0.1));
    EXPECT_EQ(mcs[0], 5);
    EXPECT_EQ(mcs[1], -1);
    // The two given values repeat over the 40 slots, 5 in even slots and -1 in odd ones; slot 38
    // is even.
    EXPECT_EQ(mcs[38], 5);
    EXPECT_EQ(bwp.n_scid, 1);
    EXPECT_EQ(bwp.force_rv0, 1);
    // Port 3 on both layers is in no table row: refused, the layer count cleared.
    JSONValue *v = parse("{n_layer: 2, dmrs_ports: 3, n_dmrs_cdm_groups: 2}");
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp, v), -1);
    EXPECT_EQ(bwp.n_layer, 0);
    // A refusal is not a full rollback: the layer count is cleared, but the ports that were read
    // stay. A single port number is also copied to both layers.
    EXPECT_EQ(bwp.dmrs[0].ports[0], 3);
    EXPECT_EQ(bwp.dmrs[0].ports[1], 3);
    EXPECT_NE(std::string(json_get_error(v))
                      .find("invalid n_layer/n_dmrs_cdm_groups/dmrs_ports combination"),
              std::string::npos)
            << json_get_error(v);
    // One CDM group with transform precoding is out of range (only 2).
    bwp.tf_precoding = 1;
    // Lowered together with transform precoding, which works with a single layer.
    bwp.max_rank = 1;
    v = parse("{n_layer: 1, n_dmrs_cdm_groups: 1}");
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp, v), -1);
    EXPECT_NE(std::string(json_get_error(v)).find("range is [2:2]"), std::string::npos)
            << json_get_error(v);
    // Two groups and port 2: value 2 of Table 7.3.1.1.2-6.
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp, parse("{n_layer: 1, dmrs_ports: 2}")), 0);
    EXPECT_EQ(bwp.dmrs[0].n_cdm_groups, 2);
    // Mapping type B settings go to their own record.
    bwp.tf_precoding = 0;
    // The second argument selects the DMRS record, 1 for mapping type B; record 0 is left as the
    // previous steps made it.
    EXPECT_EQ(nr_pusch_parse_fixed(1, 1, &bwp, parse("{n_layer: 1, dmrs_ports: 1}")), 0);
    EXPECT_EQ(bwp.dmrs[1].ports[0], 1);
    // Non-codebook: the SRS resources of the layers.
    bwp.tx_config = 1;
    bwp.ncb_srs_resources = 4;
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp, parse("{n_layer: 1, ncb_sri_bitmap: '0100'}")), 0);
    // The first character is bit 0, so '0100' sets bit 1 and gives 2. Read as an ordinary binary
    // number it would be 4.
    EXPECT_EQ(bwp.ncb_sri_bitmap, 2u);
    // Two bits are set for one layer, so the count does not match and the read fails.
    v = parse("{n_layer: 1, ncb_sri_bitmap: '0110'}");
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp, v), -1);
    EXPECT_NE(std::string(json_get_error(v))
                      .find("ncb_sri_bitmap should have n_layer(1) bits set "
                            "to 1"),
              std::string::npos);
    // A fixed RB allocation is refused with allocation type 0.
    bwp.tx_config = 0;
    bwp.ra_type = 0;
    v = parse("{fixed_rb_alloc: true, rb_start: 0, l_crb: 10}");
    EXPECT_EQ(nr_pusch_parse_fixed(1, 0, &bwp, v), -1);
    EXPECT_NE(std::string(json_get_error(v))
                      .find("fixed RB alloc not supported with resource "
                            "allocation type 0"),
              std::string::npos);
}

// The output is written on success alone: after both refusals it still holds the -84 of the first
// read. The value 26 is even, so parity is not what stops it; it lies above the 24 passed as an
// argument.
TEST_F(PuschReader, P0MustBeEven)
{
    int p0 = 0;
    EXPECT_EQ(nr_json_get_p0(parse("{p0: -84}"), "p0", 24, &p0), 0);
    EXPECT_EQ(p0, -84);
    JSONValue *v = parse("{p0: -85}");
    EXPECT_EQ(nr_json_get_p0(v, "p0", 24, &p0), -1);
    EXPECT_NE(std::string(json_get_error(v)).find("value must be even"), std::string::npos);
    v = parse("{p0: 26}");
    EXPECT_EQ(nr_json_get_p0(v, "p0", 24, &p0), -1);
    EXPECT_EQ(p0, -84);
}

/* ---- Cells built in process ---- */

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

// Gives the text of one cell for build(). Cell keys in @p extra are appended at the end and must
// start with a comma; keys in @p pusch go inside the `pusch` object and must not.
std::string
cell(const std::string &extra, const std::string &pusch = "")
{
    std::string k = nr_cell_keys;
    if (!pusch.empty()) {
        // This text must match the fixture exactly. If the fixture changes, find() returns npos
        // and replace() throws, so a test does not go on without its keys.
        const std::string from = "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}";
        k.replace(k.find(from), from.size(),
                  "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0, " + pusch + "}");
    }
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k + sa + extra +
           "}";
}

TEST_F(NrCellEnb, OneUlBwpOverTheCarrier)
{
    build(cell(""));
    NrCell *c = nr_cell(0);
    // ASSERT, because the next line indexes the array.
    ASSERT_EQ(c->ul_bwp_count, 1);
    const NrUlBwp *b = &c->ul_bwp[0];
    EXPECT_EQ(b->bwp_id, 0);
    EXPECT_EQ(b->rb_start, 0);
    EXPECT_EQ(b->rb_count, 106);
    EXPECT_EQ(b->access, NR_UL_BWP_ACCESS_NORMAL); // 40 MHz
    EXPECT_EQ(c->prach_ul_bwp, 0);
    EXPECT_EQ(b->has_prach, 1);
    EXPECT_EQ(c->first_active_ul_bwp, 0);
    EXPECT_EQ(c->allow_rrc_bwp_switch, 0);
    // The pattern has a full UL slot: type A over 14 symbols.
    const NrPuschCellCfg *p = &c->pusch;
    EXPECT_EQ(p->mapping_type_b, 0);
    EXPECT_EQ(p->start_symb, 0);
    EXPECT_EQ(p->n_symb, 14);
    // The shortest UL allocation equals the full slot here; with partial slots, in the next test,
    // it falls to 2.
    EXPECT_EQ(p->min_ul_symb, 14);
    EXPECT_EQ(p->p0_nominal_with_grant, -84);
    EXPECT_EQ(p->alpha, 7);
    EXPECT_EQ(p->n_harq_process, 16);
    EXPECT_EQ(p->harq_mode_b, 0);
    EXPECT_EQ(p->ldpc[0].max_its, 5);
    EXPECT_EQ(p->ldpc[1].max_its, 5);
    // The same MCS as the rate 0.6 gives on this table in the MCS test above.
    EXPECT_EQ(p->pmax_mcs[NR_MCS_TABLE_64QAM], 8);
    EXPECT_EQ(p->n_freq_hopping_offsets, 1);
    // Half of the 106 RBs, the one offset that the program accepts for frequency hopping.
    EXPECT_EQ(p->freq_hopping_offsets[0], 53);
    EXPECT_FLOAT_EQ(p->snr_adapt_step, 0.1f * 0.3f);
    // NaN marks a limit that is not set. It has to be tested with isnan(), because NaN is not
    // equal even to itself.
    EXPECT_TRUE(isnan(p->dpc_epre_max));
    EXPECT_EQ(p->dc_carrier_correction, 1);
    // Bracketed defaults of the initial BWP.
    EXPECT_EQ(b->max_rank, 1);
    EXPECT_EQ(b->codebook_subset, 2);
    EXPECT_EQ(b->ra_type, 1);
    EXPECT_EQ(b->max_mcs, 28);
    EXPECT_EQ(b->msg3_mcs, 4);
    EXPECT_FLOAT_EQ(b->dtx_snr_threshold, -8);
    // The threshold is stored as a reported RSRP value, dBm plus 156, so -110 dBm becomes 46.
    EXPECT_EQ(b->msg3_rep_rsrp_threshold, -110 + 156);
    EXPECT_EQ(b->single_dmrs, 1);
    EXPECT_EQ(b->dmrs[0].present, 1);
    EXPECT_EQ(b->dmrs[0].add_pos, 2);
    EXPECT_EQ(b->dmrs[1].present, 0);
    EXPECT_EQ(b->beta[0].ack[0], 9);
    // Rank 1 with 64QAM has the floor target of 20, which is entry 7 of the beta table.
    EXPECT_EQ(b->beta[0].csi1[0], 7);
    EXPECT_EQ(b->n_fixed_slots, 40);
    // Index 39 is the last of the 40 slots, which shows that the default fill reaches the end of
    // the table.
    EXPECT_EQ(b->fixed_mcs[39], -1);
    EXPECT_EQ(b->fixed_fer, -1);
}

TEST_F(NrCellEnb, CellLevelPuschKeys)
{
    // The keys are given on the `pusch` object of the cell, and the checks below follow them to
    // two places: settings of the whole cell in NrPuschCellCfg and settings of the initial BWP in
    // ul_bwp[0].
    build(cell("", "pmax_min_coderate: 0.01, dtx_snr_threshold: -5,"
                   " skip_uplink_tx_snr_threshold: -3, alpha: '0.7', msg3_alpha: '0',"
                   " ldpc_config: {high_modulation: {max_its: 8, fast_path: true, n_fast_its: 2},"
                   " config_modulation_pivot: '64QAM'}, irc: true, mu_mimo_enable: true,"
                   " dpc_snr_target: 12, n_harq_process: 32, x_overhead: 12,"
                   " polar_decoder: 'adaptive', forced_l_crb: 10, forced_rb_start: 96,"
                   " ul_snr_adapt_fer_lowse: 0.01, ul_snr_adapt_retx: 2,"
                   " mcs_table: 'qam256', dmrs_mapping_type_a: {dmrs_add_pos: 1},"
                   // Partial slots start PUSCH inside a slot: mapping type B.
                   " dmrs_mapping_type_b: {dmrs_add_pos: 0},"
                   " beta_offset_csi_part1_index: 5, partial_slots: true"));
    NrCell *c = nr_cell(0);
    const NrPuschCellCfg *p = &c->pusch;
    // 0.01 is below the lowest code rate of the five tables, so each falls to MCS 0.
    for (int t = 0; t < NR_PUSCH_MCS_TABLES; t++)
        EXPECT_EQ(p->pmax_mcs[t], 0) << t;
    // Both thresholds are given, and the BWP ends with the -3 of skip_uplink_tx_snr_threshold and
    // not the -5 of dtx_snr_threshold.
    EXPECT_FLOAT_EQ(c->ul_bwp[0].dtx_snr_threshold, -3);
    // An index into the list of path loss factors 0, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1: '0.7' is
    // entry 4, '0' is entry 0, and the 7 of the previous test stands for 1.
    EXPECT_EQ(p->alpha, 4);
    EXPECT_EQ(p->msg3_alpha, 0);
    EXPECT_EQ(p->ldpc[1].max_its, 8);
    EXPECT_EQ(p->ldpc[1].fast_path, 1);
    EXPECT_EQ(p->ldpc[0].n_fast_its, 2); // the low group takes the high values
    EXPECT_EQ(p->ldpc_pivot, 3);
    EXPECT_EQ(p->irc, 1);
    EXPECT_EQ(c->mu_mimo_enable, 1);
    EXPECT_EQ(p->dpc, 1);
    EXPECT_FLOAT_EQ(p->dpc_snr_target, 12);
    EXPECT_FLOAT_EQ(p->dpc_p_max, -15);
    EXPECT_EQ(p->n_harq_process, 32);
    EXPECT_EQ(p->x_overhead, 12);
    EXPECT_EQ(p->polar_decoder, 2);
    EXPECT_EQ(p->forced_l_crb, 10);
    // 96 + 10 = 106: the forced allocation ends exactly at the last RB of the cell, the highest
    // start that fits 10 RBs.
    EXPECT_EQ(p->forced_rb_start, 96);
    // The step is the product of the two keys, 0.01 x 2.
    EXPECT_FLOAT_EQ(p->snr_adapt_step_lowse, 0.02f);
    EXPECT_EQ(p->min_ul_symb, 2);
    const NrUlBwp *b = &c->ul_bwp[0];
    EXPECT_EQ(b->mcs_table, 1);
    // Both mapping types have their own DMRS object here, so one record can no longer stand for
    // the BWP.
    EXPECT_EQ(b->single_dmrs, 0);
    EXPECT_EQ(b->dmrs[0].add_pos, 1);
    EXPECT_EQ(b->beta[0].csi1[0], 5);
    EXPECT_EQ(b->beta[0].csi1[1], 5);
    EXPECT_EQ(b->beta[0].csi2[0], 7); // 256QAM with rank 1: T = 20
}

TEST_F(NrCellEnb, DedicatedBwpsStartFromTheInitialOne)
{
    // TDD: each UL BWP pairs with the DL BWP of its position.
    const std::string dl = ", dl_bwp: [{dl_bwp_rb_start: 20, dl_bwp_l_crb: 50, dl_bwp_access: "
                           "'normal_only', pdcch: {" +
                           bwp_ss +
                           "}, pdsch: {}}, {dl_bwp_rb_start: 0, dl_bwp_l_crb: 51,"
                           " dl_bwp_access: 'redcap_only', pdcch: {" +
                           bwp_ss + "}, pdsch: {}}]";
    // The pairs must share their centre: the first DL BWP is centred on 20 + 50 / 2 = 45 and its
    // UL partner on 10 + 70 / 2 = 45. The second pair covers the same 51 RBs in both directions.
    const std::string ul = ", ul_bwp: [{ul_bwp_rb_start: 10, ul_bwp_l_crb: 70,"
                           " pucch: {}, pusch: {max_mcs: 20, dynamic_beta_offsets: [{}, {}, "
                           "{beta_offset_ack_index: 1}, {}]}},"
                           " {ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, ul_bwp_access: 'redcap_only',"
                           " pucch: {}, pusch: {ra_type: 'type0'}}]";
    build(cell(dl + ul + ", first_active_dl_bwp_id: 1",
               "msg3_mcs: 6, mcs: [3, -1], fer: 0.5, data_scid: 100"));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->ul_bwp_count, 3);
    const NrUlBwp *b0 = &c->ul_bwp[0], *b1 = &c->ul_bwp[1], *b2 = &c->ul_bwp[2];
    // No bwp_id is given, so the dedicated BWPs are numbered by position, starting at 1 after the
    // initial BWP.
    EXPECT_EQ(b1->bwp_id, 1);
    EXPECT_EQ(b2->bwp_id, 2);
    EXPECT_EQ(b1->access, NR_UL_BWP_ACCESS_NORMAL);
    EXPECT_EQ(b2->access, NR_UL_BWP_ACCESS_REDCAP);
    // Inherited from the initial BWP, own values where given.
    EXPECT_EQ(b1->msg3_mcs, 6);
    EXPECT_EQ(b1->data_scid, 100);
    EXPECT_EQ(b1->max_mcs, 20);
    EXPECT_EQ(b0->max_mcs, 28);
    EXPECT_EQ(b2->fixed_fer, b0->fixed_fer);
    // The fixed tables are copies, not shared.
    EXPECT_NE(b1->fixed_mcs, b0->fixed_mcs);
    EXPECT_EQ(b1->fixed_mcs[0], 3);
    EXPECT_EQ(b1->fixed_mcs[1], -1);
    // The pattern of two values has wrapped round: slot 2 takes the first value again.
    EXPECT_EQ(b2->fixed_mcs[2], 3);
    // Dynamic beta offsets: four sets reset to the defaults, then read.
    EXPECT_EQ(b1->dynamic_beta_offsets, 1);
    EXPECT_EQ(b1->beta[2].ack[0], 1);
    // The fourth set was an empty object, so it shows the default left by the reset, while the
    // third shows the value read.
    EXPECT_EQ(b1->beta[3].ack[0], 9);
    EXPECT_EQ(b0->dynamic_beta_offsets, 0);
    // Type 0 allocation: the RBG layout of the BWP (configuration 1, 51 RBs: P = 4).
    EXPECT_EQ(b2->ra_type, 0);
    EXPECT_EQ(b2->rbg.rbg_size, 4);
    // 51 RBs in groups of 4 starting at RB 0 make 12 full groups and a last one of 3 RBs.
    EXPECT_EQ(b2->rbg.rbg_count, 13);
    // A normal dedicated BWP allows switching through RRC.
    EXPECT_EQ(c->allow_rrc_bwp_switch, 1);
    // TDD: the first active UL BWP is the first active DL BWP.
    EXPECT_EQ(c->first_active_ul_bwp, 1);
}

// Limits come from two places: the slice list of the cell, which applies to the initial BWP, and
// the list of a dedicated BWP, which can lower them for that BWP.
TEST_F(NrCellEnb, UlSliceLimits)
{
    const std::string dl = ", dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, pdcch: {" + bwp_ss +
                           "}, pdsch: {}}]";
    const std::string ul = ", ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, pucch: {}, pusch: {},"
                           " ran_slicing: [{sst: 2, sd: 5, ul_max_l_crb: 20}]}]";
    build(cell(", ran_slicing: [{sst: 1, ul_max_l_crb: 30}, {sst: 2, sd: 5}]" + dl + ul));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->ul_bwp_count, 2);
    const NrUlBwp *b0 = &c->ul_bwp[0], *b1 = &c->ul_bwp[1];
    ASSERT_EQ(b0->n_slices, 2);
    ASSERT_EQ(b1->n_slices, 2);
    // The limits are one flat array with a row of NR_UL_SLICE_ROW entries per slice, so the second
    // slice starts at index r.
    const int r = NR_UL_SLICE_ROW;
    EXPECT_EQ(b0->slice_max_l_crb[0], 30);
    // The second slice has no limit in the cell list and may use the whole 106 RBs.
    EXPECT_EQ(b0->slice_max_l_crb[r], 106);
    // A dedicated BWP: the smaller of its RBs and the initial BWP's limit.
    EXPECT_EQ(b1->slice_max_l_crb[0], 30);
    // Here the BWP has its own limit of 20, below both its 51 RBs and the 106 of the initial BWP.
    EXPECT_EQ(b1->slice_max_l_crb[r], 20);
    // The remaining entries of a row carry the same limit as its first one; k stays below r so
    // that it does not run into the next row.
    for (int k = 1; k < r; k++) {
        EXPECT_EQ(b1->slice_max_l_crb[k], 30);
        EXPECT_EQ(b1->slice_max_l_crb[r + k], 20);
    }
}

} // namespace

/* ---- The real program on variants of the shipped configuration ---- */

namespace
{

// Text of one dedicated DL BWP. Keys in @p extra follow the RB count and must start with a comma,
// as they are inserted directly after a number.
std::string
dl_bwp(int start, int len, const std::string &extra = "")
{
    return "{dl_bwp_rb_start: " + std::to_string(start) + ", dl_bwp_l_crb: " + std::to_string(len) +
           extra + ", pdcch: {" + bwp_ss + "}, pdsch: {}}";
}

// Text of one dedicated UL BWP. @p extra must start with a comma; @p pusch and @p pucch fill their
// objects and must not. An empty `pusch` object takes its settings from the initial BWP.
std::string
ul_bwp(int start, int len, const std::string &extra = "", const std::string &pusch = "",
       const std::string &pucch = "")
{
    return "{ul_bwp_rb_start: " + std::to_string(start) + ", ul_bwp_l_crb: " + std::to_string(len) +
           extra + ", pucch: {" + pucch + "}, pusch: {" + pusch + "}}";
}

// Dedicated DL and UL BWP lists (TDD pairs them by position).
Edits
bwps(const std::string &dl, const std::string &ul, const std::string &more = "")
{
    // These keys are inserted ahead of others in the shipped cell, so each part ends with a comma,
    // and so must @p more.
    std::string k = more;
    // An empty list is left out, not written as an empty array, so that a case can test a BWP list
    // in one direction with none in the other.
    if (!dl.empty())
        k += " dl_bwp: [" + dl + "],";
    if (!ul.empty())
        k += " ul_bwp: [" + ul + "],";
    return cell_keys(k);
}

// Adds keys to the `pusch` object by replacing a piece of the shipped text, so @p k must end with
// a comma. The piece has to be present unchanged: a case that alters msg3_delta_power itself
// cannot also use this helper.
Edits
pusch_keys(const std::string &k)
{
    return {{"msg3_delta_power: 0,", "msg3_delta_power: 0, " + k}};
}

// Joins two edit lists in order. The first is taken by value, so shared lists such as `fdd` are
// copied and stay unchanged.
Edits
operator+(Edits a, const Edits &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 50 RBs are 20 MHz at 30 kHz; the UL BWPs of 60 and 70 RBs are wider
// than RedCap UEs take, and TDD pairs need the same access.
const std::string normal = ", dl_bwp_access: 'normal_only'";

// Without the configured grant of the initial BWP (frequency hopping
// refuses it).
const Edits no_cg = {{"\n      configured_grant: {\n", "\n      configured_grant_unused: {\n"}};

// The head of the shipped PRACH object. The cases rename its key, which takes the configuration
// away while the braces after it still match.
const std::string cell_prach = "      prach: {\n        prach_config_index: 159,\n";

} // namespace

TEST_F(NrPdcchProgram, UlBwps)
{
    std::string dl4, ul4, ul5;
    for (int i = 0; i < 4; i++) {
        // Four dedicated pairs open to all UEs; with the initial BWP they reach the limit of five
        // normal BWPs.
        dl4 += (i ? ", " : "") + dl_bwp(0, 51, ", dl_bwp_access: 'all_ue'");
        ul4 += (i ? ", " : "") + ul_bwp(0, 51, ", ul_bwp_access: 'all_ue'");
    }
    // A fifth UL BWP that has no DL partner. The case expects the message about too many BWPs and
    // not the one about differing counts, so the limit is checked before the pairing.
    ul5 = ul4 + ", " + ul_bwp(0, 51);
    // Passed as extra cell keys, hence the trailing comma. It narrows the initial BWP to 51 RBs in
    // both directions.
    const std::string bwp0_20mhz =
            "dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, ul_bwp_rb_start: 0, ul_bwp_l_crb: 51,";
    const std::string centre =
            "TDD: corresponding DL and UL BWPs must have the same center frequency";
    // A case holds a name, the edits to the shipped configuration, the expected exit code and a
    // text to find in the output. Code 0 with a text means a warning that does not stop the
    // program. In the centre cases the DL BWP is centred on 20 + 25 = 45: a UL BWP of 70 RBs from
    // 10 matches it with 10 + 35, one of 60 RBs gives 40 and is refused.
    const std::vector<Case> cases = {
            {"Shipped", {}, 0, ""},
            {"TddSameCentre", bwps(dl_bwp(20, 50, normal), ul_bwp(10, 70)), 0, ""},
            {"TddOtherCentre", bwps(dl_bwp(20, 50, normal), ul_bwp(10, 60)), 1, centre},
            {"TddCount", bwps(dl_bwp(20, 50, normal), ""), 1,
             "TDD: number of DL and UL BWPs must be identical"},
            {"TddIds", bwps(dl_bwp(20, 50, normal + ", bwp_id: 1"), ul_bwp(10, 70, ", bwp_id: 2")),
             1, "TDD: DL and UL BWPs must have corresponding IDs"},
            {"TddAccess",
             bwps(dl_bwp(0, 51, ", dl_bwp_access: 'all_ue'"),
                  ul_bwp(0, 51, ", ul_bwp_access: 'normal_only'")),
             1, "TDD: corresponding DL and UL BWPs must have the same access type"},
            {"Redcap40MHz", bwps("", ul_bwp(0, 106, ", ul_bwp_access: 'redcap_only'")), 10,
             "BWP #1 of bandwidth 40 MHz cannot be used for RedCap UEs"},
            {"Bwp0Redcap",
             cell_keys("ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, ul_bwp_access: 'redcap_only',"), 10,
             "BWP #0 cannot be restricted to RedCap UEs only"},
            {"FiveNormal", bwps(dl4, ul4, bwp0_20mhz), 0, ""},
            {"SixNormal", bwps(dl4, ul5, bwp0_20mhz), 10, "Too many normal BWPs defined"},
            {"SwitchDefault",
             bwps(dl_bwp(20, 50, normal), ul_bwp(10, 70), "allow_rrc_bwp_switch: false,"), 0, ""},
            {"SwitchRedcapOnly",
             bwps(dl_bwp(0, 51, ", dl_bwp_access: 'redcap_only'"),
                  ul_bwp(0, 51, ", ul_bwp_access: 'redcap_only'"), "allow_rrc_bwp_switch: true,"),
             10, "allow_rrc_bwp_switch should not be set with only one non-redcap BWP"},
            {"TwoCompletePrach",
             bwps(dl_bwp(20, 50, normal), ul_bwp(10, 70, ", " NR_TEST_PRACH "")), 1,
             "There should be only one BWP with complete PRACH configuration"},
            {"PrachInDedicatedOnly",
             Edits{{cell_prach, "      prach_unused: {\n        prach_config_index: 159,\n"}} +
                     bwps(dl_bwp(20, 50, normal), ul_bwp(10, 70, ", " NR_TEST_PRACH "")),
             1, "BWP #0 must contain a PRACH configuration when SIB1 is present"},
            {"OwnPrach", bwps(dl_bwp(20, 50, normal), ul_bwp(10, 70, ", prach: {}")), 0, ""},
            // No BWP with a complete PRACH configuration: the cell parameters
            // already refuse it.
            {"NoPrach",
             {{cell_prach, "      prach_unused: {\n        prach_config_index: 159,\n"}},
             1,
             "at least one complete PRACH configuration must be present"},
            {"NoPusch",
             {{"      pusch: {\n", "      pusch_x: {\n"}},
             10,
             "expecting 'pusch' field"},
            {"P0Odd",
             {{"p0_nominal_with_grant: -84", "p0_nominal_with_grant: -85"}},
             10,
             "value must be even"},
            {"Msg3DeltaPower",
             {{"msg3_delta_power: 0,", "msg3_delta_power: 9,"}},
             10,
             "range is [-6:8]"},
            {"Hopping", no_cg + pusch_keys("freq_hopping: true,"), 0, ""},
            {"HoppingPartialSlots", pusch_keys("freq_hopping: true, partial_slots: true,"), 10,
             "PUSCH frequency hopping cannot be used together with PUSCH on partial slots"},
            {"HoppingNarrowBwp",
             no_cg + pusch_keys("freq_hopping: true,") +
                     bwps(dl_bwp(20, 50, normal), ul_bwp(10, 70)),
             10,
             "Number of RBs in UL BWP must be equal to the number of RBs in cell when PUSCH "
             "frequency hopping is activated"},
            {"HoppingOffset",
             no_cg + pusch_keys("freq_hopping: true, freq_hopping_offsets: [10, 53],"), 10,
             "PUSCH frequency hopping offset must be equal to the half size of the cell"},
            {"HoppingSecondOffset",
             no_cg + pusch_keys("freq_hopping: true, freq_hopping_offsets: [10, 53], "
                                "freq_hopping_index: 1,"),
             0, ""},
            {"HoppingConfiguredGrant",
             pusch_keys("freq_hopping: true,") + cell_keys("configured_grant: {},"), 10,
             "PUSCH frequency hopping is not supported when configured grant is activated"},
            {"RaType0Tp", pusch_keys("tf_precoding: true, ra_type: 'type0',"), 10,
             "RB alloc type 0 not allowed with transform precoding"},
            {"RankLimit", pusch_keys("max_rank: 2,"), 10, "range is [1:1]"},
            {"FixedLayerTooMany", pusch_keys("n_layer: 2,"), 10, "range is [0:1]"},
            {"FixedLayer", pusch_keys("n_layer: 1, dmrs_ports: 1,"), 0, ""},
            {"PtrsWithoutTimeDensity", pusch_keys("ptrs: {},"), 10,
             "Incorrect PTRS configuration: time density does not enable to handle RRC "
             "reconfiguration"},
            {"GroupAndSequenceHopping", pusch_keys("group_hopping: true, sequence_hopping: true,"),
             0, "warning: group_hopping and sequence_hopping cannot be both enabled\n"},
            {"SliceUnknown",
             bwps(dl_bwp(0, 106), ul_bwp(0, 106, ", ran_slicing: [{sst: 3, ul_max_l_crb: 10}]"),
                  "ran_slicing: [{sst: 1}],"),
             10, "S-NSSAI not defined in cell ran_slicing array"},
            {"SliceLimit",
             bwps(dl_bwp(0, 106), ul_bwp(0, 106, ", ran_slicing: [{sst: 1, ul_max_l_crb: 10}]"),
                  "ran_slicing: [{sst: 1}],"),
             0, ""},
            {"InitialDisabledAlone", cell_keys("initial_ul_bwp_disabled: true,"), 0,
             "at least one dedicated UL BWP must be configured"},
    };
    // The hopping cases turn on the offset in use: with the list [10, 53] the default index
    // selects 10 and the program refuses it, while index 1 selects 53, half of 106, and the unused
    // 10 does no harm. They take `no_cg` where another rule is tested, since the configured grant
    // would be refused as well.
    run_cases(cases);
}

namespace
{

// The shipped cell moved to an FDD band: band n1, 15 kHz, 52 RBs.
const Edits fdd = {{"band: 78,", "band: 1,"},
                   {"dl_nr_arfcn: 632628,", "dl_nr_arfcn: 428000,"},
                   {"subcarrier_spacing: 30,", "subcarrier_spacing: 15,"},
                   {"n_rb_dl: 106,", "n_rb_dl: 52,"},
                   {"tdd_ul_dl_config: {", "unused_tdd_ul_dl_config: {"},
                   {"n_timing_advance_offset: \"25600\",", ""},
                   {"ssb_pos_bitmap: \"10000000\",", "ssb_pos_bitmap: \"1000\","}};

// A Direct-To-Cell service on the FDD band: a non-terrestrial cell for the
// PUSCH keys.
// Direct-To-Cell random access: one contention-based preamble per SSB,
// a PRACH period of 16 frames.
// The satellite of a Direct-To-Cell service (LEO over the gateway, the
// cell's centre below it) and the port's one-path channel that carries its
// delay.
const std::string kDtc =
        "ntn: {default_ephemeris: 'leo', ground_position: {latitude: 45, longitude: 5, "
        "altitude: 0}, direct_to_cell: {cell_center: {latitude: 45, longitude: 5, altitude: 0}}}";
const Edits dtc_port = {{"rf_driver: {", "rf_ports: [{channel_dl: {noise_level: [-60], paths: "
                                         "[{type: 'constant', delay: 0, gain: 0, channel_matrix: "
                                         "[[1]]}]}}],\n  rf_driver: {"}};
// Built on `fdd`, so a case uses this list in its place and not next to it. The lists joined here
// are globals of the same file, initialized in the order of their definitions, so this one must
// stay below them.
const Edits ntn = fdd + dtc_port + cell_keys(kDtc + ",") +
                  Edits{{"prach_config_index: 159,\n        msg1_subcarrier_spacing: 30,",
                         "prach_config_index: 0,\n        /* format 0 */"},
                        {"ssb_per_prach_occasion: \"1\",", "ssb_per_prach_occasion: \"4\","},
                        {"cb_preambles_per_ssb: 8,", "cb_preambles_per_ssb: 1,"}};

// No full UL slot: the special slot ends with 4 UL symbols.
const Edits short_ul = {{"dl_symbols: 10,", "dl_symbols: 8,"},
                        {"ul_slots: 1,", "ul_slots: 0,"},
                        {"ul_symbols: 2,", "ul_symbols: 4,"},
                        // Format A1 at symbols 11 and 12 of the special slot.
                        {"prach_config_index: 159,", "prach_config_index: 78,"}};

// One character per HARQ process, for 32 processes.
const std::string ones32(32, '1');

} // namespace

TEST_F(NrPdcchProgram, UlBwpsFddNtnAndShortUl)
{
    // Nine dedicated BWPs: with a normal-only BWP #0, four more normal and
    // five RedCap BWPs stay within five of each. Their PUCCH pools share
    // the same RBs: each takes a region of 24 RBs.
    std::string nine;
    // The first four are for normal UEs and the other five for RedCap UEs.
    for (int i = 0; i < 9; i++)
        nine += (i ? ", " : "") +
                ul_bwp(0, 25,
                       i < 4 ? ", ul_bwp_access: 'normal_only'" : ", ul_bwp_access: 'redcap_only'",
                       "", "n_rb_max: 24");
    // Keeps the initial BWP out of the RedCap count: 1 + 4 normal and 5 RedCap. Without this key
    // it is open to both kinds of UE and becomes the sixth RedCap BWP, which is what FddSixRedcap
    // expects to be refused.
    const std::string bwp0_normal = "ul_bwp_access: 'normal_only',";
    // FddElevenBwps goes over the array length of nine dedicated BWPs before the access types
    // matter. In FddBwpIdsUpToNine the second BWP has no id and follows on from 8. FddFirstActive
    // splits the carrier into 25 + 27 = 52 RBs.
    const std::vector<Case> cases = {
            {"FddTenBwps",
             fdd + cell_keys(bwp0_normal + " allow_rrc_bwp_switch: false, ul_bwp: [" + nine +
                             "],"),
             0, ""},
            {"FddElevenBwps",
             fdd + cell_keys(bwp0_normal + " ul_bwp: [" + nine + ", " + ul_bwp(0, 25) + "],"), 10,
             "array length range is [0:9]"},
            {"Fdd", fdd, 0, ""},
            // FDD: no pairing with the DL BWPs; the first active BWP by id.
            {"FddSixRedcap",
             // BWP #0 of 10 MHz is open to all UEs.
             fdd + cell_keys("ul_bwp: [" + nine + "],"), 10, "Too many RedCap BWPs defined"},
            {"FddFirstActive",
             fdd + cell_keys("first_active_ul_bwp_id: 2, allow_rrc_bwp_switch: false,"
                             " ul_bwp: [" + ul_bwp(0, 25) + ", " +
                             ul_bwp(25, 27) + "],"),
             0, ""},
            {"FddFirstActiveMissing", fdd + cell_keys("first_active_ul_bwp_id: 3,"), 10,
             "DL BWP ID does not exist"},
            {"FddBwpIdsUpToNine",
             fdd + cell_keys("ul_bwp: [" +
                             ul_bwp(0, 25, ", bwp_id: 8, ul_bwp_access: 'redcap_only'") + ", " +
                             ul_bwp(0, 25, ", ul_bwp_access: 'redcap_only'") + "],"),
             0, ""},
            {"FddBwpIdNotIncreasing",
             fdd + cell_keys("ul_bwp: [" + ul_bwp(0, 25, ", bwp_id: 3") + ", " +
                             ul_bwp(0, 25, ", bwp_id: 3") + "],"),
             10, "bwp_id"},
            {"HarqModeBAllOnes", ntn + pusch_keys("harq_mode_b: \"" + ones32 + "\","), 0,
             "Warning: It is advised to leave at least one UL HARQ process in mode A\n"},
            {"HarqModeBOneProcess",
             ntn + pusch_keys("harq_mode_b: \"1" + std::string(31, '0') + "\","), 0, ""},
            {"HarqModeBType0", ntn + pusch_keys("harq_mode_b: true, ra_type: 'type0',"), 10,
             "RB alloc type 0 not allowed with HARQ mode B"},
            {"HarqModeBTransformPrecoding",
             ntn + pusch_keys("harq_mode_b: true, tf_precoding: true,"), 10,
             "Transform precoding not allowed with HARQ mode B"},
            {"HarqModeBAggregation", ntn + pusch_keys("harq_mode_b: true, aggregation_factor: 2,"),
             10, "PUSCH repetition not allowed with HARQ mode B"},
            {"HarqModeBTdraRepetition",
             ntn + pusch_keys("harq_mode_b: true, tdra_repetition_number: 4,"), 10,
             "PUSCH repetition not allowed with HARQ mode B"},
            // RBG size 4: the small-data grant takes 8 RBs.
            {"HarqModeBOff",
             no_cg + ntn + pusch_keys("harq_mode_b: false, ra_type: 'type0',") +
                     Edits{{"grant: { l_crb: 6,", "grant: { l_crb: 8,"}},
             0, ""},
            // Outside non-terrestrial cells the key is not read.
            {"HarqModeBTerrestrial", fdd + pusch_keys("harq_mode_b: true,"), 0,
             "unused property 'harq_mode_b'"},
            {"ShortUl", short_ul, 0, ""},
            {"ShortUlStartTooEarly", short_ul + pusch_keys("start_symb: 9,"), 10,
             "PUSCH alocation starting at symbol 9 cannot fit in the TDD pattern (max UL length "
             "4)"},
            {"ShortUlTypeA", short_ul + pusch_keys("mapping_type: 'typeA',"), 10,
             "PUSCH alocation starting at symbol 0 cannot fit in the TDD pattern (max UL length "
             "4)"},
            {"ShortUlLength", short_ul + pusch_keys("n_symb: 5,"), 10, "range is [1:4]"},
    };
    // In the short UL cases the last 4 of the 14 symbols of the special slot are UL, symbols 10 to
    // 13. A start at symbol 9 is therefore one too early, mapping type A would need symbol 0, and
    // a length of 5 is one too long.
    run_cases(cases);
}

namespace
{

// The UL capacity sum of the base station weighs the cell's RBs with the
// MCS table of its first UL BWP: 108, 144, 88 REs for "qam64", "qam256",
// "qam64LowSE".
TEST_F(NrCellEnb, UlCapacityFollowsTheMcsTable)
{
    build(cell("", "mcs_table: 'qam256'"));
    // 106 RBs, one antenna, 30 kHz: << 1.
    EXPECT_EQ(enb->ul_capacity, (106u * 1 * 144) << 1);
}

TEST_F(NrCellEnb, UlCapacityLowSe)
{
    build(cell("", "mcs_table: 'qam64LowSE'"));
    // With the low spectral efficiency table the same cell counts 106 x 88 x 2 = 18656, so the MCS
    // table alone changes the result.
    EXPECT_EQ(enb->ul_capacity, (106u * 1 * 88) << 1);
}

} // namespace

namespace
{

// An FDD cell of band n1 with a Direct-To-Cell service (a non-terrestrial
// cell for the PUSCH keys) and extra cell keys; the text closes the cell
// list to give the RF port the one-path channel the service needs.
std::string
fdd_ntn_cell(const std::string &extra, const std::string &pusch)
{
    // The text closes the cell and its list and ends inside the `rf_ports` array, so the bracket
    // that would have closed the cell list closes `rf_ports` instead. It must therefore be the
    // last cell given to build(). Keys in @p extra start with a comma; keys in @p pusch do not, as
    // the text before them ends with one.
    return "{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
           " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
           " ssb_period: 20, n_id_cell: 3, dmrs_type_a_pos: 2, root_sequence_index: 1,"
           " prach: {prach_config_index: 0, msg1_fdm: 1, msg1_frequency_start: -1,"
           " zero_correlation_zone_config: 15, preamble_received_target_power: -110,"
           " preamble_trans_max: 7, power_ramping_step: 4, ra_response_window: 10,"
           " restricted_set_config: 'unrestricted_set', ra_contention_resolution_timer: 64,"
           " ssb_per_prach_occasion: '4', cb_preambles_per_ssb: 1},"
           " " NR_TEST_PUCCH "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0, " +
           pusch + "}, " + nr_cell_test::nr_test_pdcch +
           ", cipher_algo_pref: [], integ_algo_pref: [], sr_period: 10,"
           " inactivity_timer: 10000, cell_barred: false, intra_freq_reselection: true,"
           " q_rx_lev_min: -70, si_window_length: 20, " +
           kDtc + ", drb_config: [" + nr_cell_test::nr_test_drb9 + "]" + sa + extra +
           "}], rf_ports: [{channel_dl: {noise_level: [-60], paths: [{type: 'constant', delay: 0,"
           " gain: 0, channel_matrix: [[1]]}]}}";
}

TEST_F(NrCellEnb, HarqModeBMaskAndFddFirstActiveBwp)
{
    // Character i of the bit string is process i.
    build(fdd_ntn_cell(", first_active_ul_bwp_id: 3, ul_bwp: [{bwp_id: 3, ul_bwp_rb_start: 0,"
                       " ul_bwp_l_crb: 26, pucch: {}, pusch: {}}]",
                       "harq_mode_b: '1010" + std::string(28, '0') + "'"));
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->is_tdd, 0);
    // '1010' sets processes 0 and 2, so the mask is 1 + 4 = 5. Character 0 is the lowest bit, not
    // the highest.
    EXPECT_EQ(c->pusch.harq_mode_b, 0x5);
    ASSERT_EQ(c->ul_bwp_count, 2);
    EXPECT_EQ(c->ul_bwp[1].bwp_id, 3);
    // This is a position in the `ul_bwp` array and not an id: the BWP with id 3 is the second
    // entry, so the value is 1.
    EXPECT_EQ(c->first_active_ul_bwp, 1);
    // 52 RBs of 15 kHz are 10 MHz: open to all UEs.
    EXPECT_EQ(c->ul_bwp[0].access, NR_UL_BWP_ACCESS_ALL);
}

// The key also takes a boolean: true stands for the full mask, with no need to write out one
// character per process.
TEST_F(NrCellEnb, HarqModeBAll)
{
    build(fdd_ntn_cell("", "harq_mode_b: true"));
    EXPECT_EQ(nr_cell(0)->pusch.harq_mode_b, NR_HARQ_MODE_B_ALL);
    // The cell holds its satellite, read from the `ntn` object.
    const NtnCell *n = nr_cell(0)->cell_common.ntn;
    // ASSERT, because the lines below read through the pointer.
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->direct_to_cell);
    EXPECT_EQ(n->rat_type, NTN_RAT_LEO);
    EXPECT_GT(n->k_mac, 0);
}

} // namespace

namespace
{

// Non-codebook transmission: the resource count of the first non-codebook
// SRS set; without automatic SRS sets the rank limit stays 1.
TEST_F(NrCellEnb, NonCodebookTransmissionScheme)
{
    // Two SRS resources in one set for non-codebook use; the set refers to them by id in its list.
    build(cell(", srs: {srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 0,"
               " resource_type: 'periodic', period: 5}, {srs_resource_id: 1, resource_type:"
               " 'periodic', period: 5}], srs_resource_set: [{srs_resource_id_list: [0, 1],"
               " usage: 'non_codebook'}]}",
               "tx_config: 'non_codebook'"));
    const NrUlBwp *b = &nr_cell(0)->ul_bwp[0];
    EXPECT_EQ(b->tx_config, 1);
    // The length of the id list of the set, [0, 1]. This is the count that a fixed
    // `ncb_sri_bitmap` relates to, set by hand in the reader test above.
    EXPECT_EQ(b->ncb_srs_resources, 2);
    EXPECT_EQ(b->cb_srs_ports, 1);
    EXPECT_EQ(b->auto_n_layer, 1);
    // Two resources alone do not raise the rank to 2, so a second layer is not opened by the SRS
    // set itself.
    EXPECT_EQ(b->max_rank, 1);
}

} // namespace
