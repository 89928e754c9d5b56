// References between the NR cells of a base station, resolved once every
// cell exists: SCells, NR-DC candidates, SUL, and the HARQ-ACK list of a
// TDD PCell whose SCell has another HARQ timing.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "nr_cell_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace
{

using nr_cell_test::NrCellEnb;

// Death statements stop in the middle of the start: what they allocated is
// not a leak.
void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

const std::string dddsu = "tdd_ul_dl_config: {pattern1: {period: 2.5, dl_slots: 3, dl_symbols: 10,"
                          " ul_slots: 1, ul_symbols: 2}}";

// A TDD cell at 30 kHz on its own RF port; @p extra keys, @p tdd its pattern.
std::string
cell(int id, const std::string &extra, int arfcn = 632628, const std::string &tdd = dddsu)
{
    std::string keys = nr_cell_test::nr_cell_keys;
    keys.replace(keys.find(dddsu), dddsu.size(), tdd);
    keys.replace(keys.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: " + std::to_string(arfcn));
    return "{cell_id: " + std::to_string(id) + ", rf_port: " + std::to_string(id - 1) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '10100000', " + keys +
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

// A CSI-RS configuration with reports of @p reports ("p20" periodic every
// 20 slots, "a8" aperiodic with period 8).
std::string
csi(std::initializer_list<const char *> reports)
{
    std::string r;
    for (const char *k : reports) {
        r += r.empty() ? "" : ", ";
        r += std::string("{report_config_type: '") + (k[0] == 'p' ? "periodic" : "aperiodic") +
             "', period: " + (k + 1) + "}";
    }
    return "csi_rs: {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config: [" + r + "]}";
}

struct Refusal {
    const char *name;
    std::vector<std::string> cells;
    std::string err;
};

TEST_F(NrCellEnb, CrossCellRefusals)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const Refusal cases[] = {
            {"UnknownScell",
             {cell(1, "scell_list: [{cell_id: 7}]")},
             "Could not find secondary cell ID 0x7\n"},
            {"SubframeOffset",
             {cell(1, "scell_list: [{cell_id: 2}]"), cell(2, "subframe_offset: 1")},
             "CA forbidden between cells with different subframe_offset\n"},
            {"ScellCsiPeriodNotDividing",
             {cell(1, "scell_list: [{cell_id: 2}], " + csi({"p20"})), cell(2, csi({"p40"}))},
             "different reporting mode or period are not supported across CC (PCell 0x1 / SCell "
             "0x2)\n"},
            {"ScellCsiPeriodicPcellAperiodic",
             {cell(1, "scell_list: [{cell_id: 2}], " + csi({"a20"})), cell(2, csi({"p10"}))},
             "different reporting mode or period are not supported across CC (PCell 0x1 / SCell "
             "0x2)\n"},
            {"TwoInitialSameSsb",
             {cell(1, "scell_list: [{cell_id: 2, rrc_configuration: 'initial'},"
                      " {cell_id: 3, rrc_configuration: 'initial'}]"),
              cell(2, ""), cell(3, "")},
             "secondary cell ID 0x3 set as rrc_configuration: \"initial\" while intra frequency "
             "secondary cell ID 0x2 is already set as rrc_configuration: \"initial\"\n"},
            {"SulNotServing",
             {cell(1, "sul: {cell_id: 2}"), cell(2, "")},
             "Cell 2 not found or not suitable for SUL\n"},
            {"NrDcSelf",
             {cell(1, "nr_dc_scg_cell_list: [{cell_id: 1}]")},
             "The PCell cell ID 0x1 cannot be its own NR-DC PSCell candidate\n"},
            {"NrDcUnknown",
             {cell(1, "nr_dc_scg_cell_list: [{cell_id: 9}]")},
             "Could not find NR cell ID 0x9\n"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT((no_leak_check(), build(cells(r.cells))), testing::ExitedWithCode(1),
                    testing::HasSubstr(r.err));
    }
}

// One "initial" and one "measurement" SCell on the same SSB frequency, and
// an NR-DC candidate that is another cell, are accepted and linked.
TEST_F(NrCellEnb, CrossCellLinks)
{
    build(cells({cell(1, "scell_list: [{cell_id: 2, rrc_configuration: 'initial'},"
                         " {cell_id: 3, rrc_configuration: 'measurement'}],"
                         " nr_dc_scg_cell_list: [{cell_id: 3}]"),
                 cell(2, ""), cell(3, "")}));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->links.scell_count, 2);
    EXPECT_EQ(c->links.scells[0], nr_cell(1));
    EXPECT_EQ(c->links.scells[1], nr_cell(2));
    ASSERT_EQ(c->links.nr_dc_count, 1);
    EXPECT_EQ(c->links.nr_dc[0], nr_cell(2));
    EXPECT_EQ(c->links.dl_mu_max, 1);
}

// The SCell's periodic CSI reports repeat within the PCell's report
// period (the least common multiple of 20 and 8 slots holds 40); its
// aperiodic reports take no part.
TEST_F(NrCellEnb, ScellCsiPeriodsAccepted)
{
    build(cells(
            {cell(1,
                  "scell_list: [{cell_id: 2}, {cell_id: 3, rrc_configuration: 'measurement'}], " +
                          csi({"p20", "p8"})),
             cell(2, csi({"p40", "p10", "a16"})), cell(3, csi({"a16"}))}));
    EXPECT_EQ(nr_cell(0)->links.scell_count, 2);
}

// A DDDSU PCell with a DDDDDDDSUU SCell: the PCell's slots without k1 take
// the HARQ-ACK slot of the next slot with one; the new values extend the
// list beside the cell's own length.
TEST_F(NrCellEnb, ScellK1Merge)
{
    build(cells({cell(1, "scell_list: [{cell_id: 2}]"),
                 cell(2, "", 632628,
                      "tdd_ul_dl_config: {pattern1: {period: 5, dl_slots: 7, dl_symbols: 6,"
                      " ul_slots: 2, ul_symbols: 4}}")}));
    const NrHarqTiming *h = &nr_cell(0)->harq;
    const int own = h->n_dl_ack;
    EXPECT_GT(h->n_dl_ack_ext, own);
    int bits = 0;
    while ((1 << bits) < h->n_dl_ack_ext)
        bits++;
    EXPECT_EQ(h->dl_ack_bits, bits);
    // Every slot of 20 ms reports in the UL slot (4 of each period of 5).
    for (int i = 0; i < 40; i++) {
        ASSERT_GE(h->slot[i].k1, 0) << "slot " << i;
        EXPECT_EQ((i + h->slot[i].k1) % 5, 4) << "slot " << i;
        bool in = false;
        for (int j = 0; j < h->n_dl_ack_ext; j++)
            in |= h->dl_ack[j] == h->slot[i].k1;
        EXPECT_TRUE(in) << "slot " << i;
    }
}

// A PCell whose own k1 values fill the list: the slots the SCell needs
// with a further k1 become unusable, with a warning naming both cells.
TEST_F(NrCellEnb, ScellK1ListFull)
{
    const std::string tdd20 = "tdd_ul_dl_config: {pattern1: {period: 10, dl_slots: 18,"
                              " dl_symbols: 0, ul_slots: 1, ul_symbols: 0}}";
    std::string k1 = "k1: [-1, -1, -1, -1";
    for (int j = 4; j < 18; j++)
        k1 += ", " + std::to_string(j <= 15 ? 19 - j : -1);
    k1 += "]";
    std::string pcell = cell(1, "scell_list: [{cell_id: 2}]", 632628, tdd20);
    const std::string pdsch = "pdsch: {mapping_type: 'typeA',";
    pcell.replace(pcell.find(pdsch), pdsch.size(), pdsch + " " + k1 + ",");
    const std::string pusch = "pusch: {";
    pcell.replace(pcell.find(pusch), pusch.size(), pusch + "k2: 4, msg3_k2: 7, ");
    testing::internal::CaptureStderr();
    build(cells({pcell, cell(2, "")}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: PCell 0x1 / SCell 0x2 : Some slots of SCell won't be scheduled "
                       "in DL due to limited amount of k1 values in dl-DataToUL-Ack\n"),
              std::string::npos)
            << err;
    const NrHarqTiming *h = &nr_cell(0)->harq;
    EXPECT_EQ(h->n_dl_ack, 8);
    EXPECT_EQ(h->n_dl_ack_ext, 8);
    // Slots 0-3 would need k1 16..19: no HARQ timing left.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(h->slot[i].k1, -1) << "slot " << i;
    for (int i = 0; i < 40; i++)
        if (h->slot[i].k1 >= 0) {
            bool in = false;
            for (int j = 0; j < h->n_dl_ack_ext; j++)
                in |= h->dl_ack[j] == h->slot[i].k1;
            EXPECT_TRUE(in) << "slot " << i;
        }
}

// SRS carrier switching of a PCell over an SCell with 2 SRS symbols: every
// PUSCH of the PCell gets its variant that ends before the switch and the
// SCell's SRS; a PCell of the same SCell without the flag gets none.
TEST_F(NrCellEnb, ScellSrsCarrierSwitching)
{
    const std::string srs = "srs: {srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id:"
                            " 1, resource_type: 'periodic', period: 5}], srs_resource_set:"
                            " [{srs_resource_id_list: [1]}]";
    const std::string scell = "scell_list: [{cell_id: 2, ul_allowed: true}], ";
    build(cells({cell(1, scell + srs + ", srs_carrier_switching: true}"), cell(2, srs + "}"),
                 cell(3, scell + srs + "}")}));
    EXPECT_EQ(nr_cell(1)->ul_bwp[0].srs.alloc.max_slot_symb, 2);
    for (int sw : {1, 0}) {
        SCOPED_TRACE(sw);
        const NrHarqTiming *h = &nr_cell(sw ? 0 : 2)->harq;
        int n = 0;
        for (int d = 0; d < 40; d++)
            for (int p = 0; p < h->slot[d].n_pusch; p++) {
                const uint8_t idx = h->slot[d].srs_sw_tdra[p];
                if (!sw) {
                    EXPECT_EQ(idx, NR_TDRA_NONE);
                    continue;
                }
                ASSERT_LT(idx, h->n_pusch_tdra);
                const NrPuschTdra &a = h->pusch_tdra[h->slot[d].pusch_tdra[p]];
                const NrPuschTdra &b = h->pusch_tdra[idx];
                EXPECT_EQ(b.k2, a.k2);
                EXPECT_EQ(b.start_symb, a.start_symb);
                EXPECT_EQ(b.start_symb + b.n_symb, 14 - 1 - 2) << "DL slot " << d;
                n++;
            }
        EXPECT_EQ(n > 0, sw == 1);
    }
}

// A TDD cell at 30 kHz using an FDD cell of band n3 at 15 kHz as its SUL:
// the link, the numerology ranges, the SUL slots scheduled from the last
// SUL slot that holds a PDCCH slot of the TDD cell; a PDCCH order to the
// SUL needs the order on the SUL cell.
TEST_F(NrCellEnb, SulPair)
{
    const std::string fdd =
            "{cell_id: 2, rf_port: 1, band: 3, dl_nr_arfcn: 368500, subcarrier_spacing: 15,"
            " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
            " ssb_period: 10, n_id_cell: 12, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
            "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
            nr_cell_test::nr_test_pdcch +
            ", " NR_TEST_PRACH ","
            " cipher_algo_pref: [], integ_algo_pref: [], sr_period: 5, serve_as_sul: true,"
            " drb_config: [" +
            nr_cell_test::nr_test_drb9 + "]}";
    const std::string order = "pdcch_order_prach: {preamble_type: 'cb_random', sul_ind: 'sul'}";
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT((no_leak_check(), build(cells({cell(1, "sul: {cell_id: 2}, " + order), fdd}))),
                testing::ExitedWithCode(1),
                testing::HasSubstr("SUL cell should be configured for PDCCH order if sul_ind is "
                                   "not set to \"normal_ul\"\n"));
    // DDDDDDDSUU at 30 kHz: SUL slot i (15 kHz) spans TDD slots 2i and
    // 2i + 1; SUL slots 4, 9, 14, 19 lie under two UL slots and are
    // scheduled from SUL slots 3, 8, 13, 18, one k2 later than their own.
    const std::string tdd10 = "tdd_ul_dl_config: {pattern1: {period: 5, dl_slots: 7,"
                              " dl_symbols: 6, ul_slots: 2, ul_symbols: 4}}";
    build(cells({cell(1, "sul: {cell_id: 2}", 632628, tdd10), fdd}));
    NrCell *t = nr_cell(0), *s = nr_cell(1);
    ASSERT_EQ(t->links.sul_cell, s);
    EXPECT_EQ(s->sul_config.cell_count, 1);
    EXPECT_EQ(t->links.ul_mu_min, 0);
    EXPECT_EQ(s->links.ul_mu_max, 1);
    const NrHarqTiming *h = &s->harq;
    for (int d = 0; d < 20; d++) {
        const NrSlotTiming &r = h->slot[d];
        const bool before_ul = d % 5 == 3;
        ASSERT_EQ(r.n_pusch, before_ul ? 2 : 1) << "SUL slot " << d;
        EXPECT_EQ(r.pusch_k2[0], 4);
        if (!before_ul)
            continue;
        EXPECT_EQ(r.pusch_k2[1], 5);
        const NrPuschTdra &e = h->pusch_tdra[r.pusch_tdra[1]];
        EXPECT_EQ(e.k2, 5);
        EXPECT_EQ(e.start_symb + e.n_symb, 14);
    }
}

} // namespace
