// DL bandwidth parts of NR cells: RB ranges and access, non-cell-defining
// SSBs, slice limits, RedCap access and the bit-rate driven BWP switching;
// values from cells built in process, refusals through the real program.
#include "nr_cell_fixture.h"
#include "nr_pdcch_program.h"

#include <gtest/gtest.h>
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

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

// A dedicated BWP of @p len RBs from @p start with extra keys.
std::string
bwp(int start, int len, const std::string &extra = "")
{
    return "{dl_bwp_rb_start: " + std::to_string(start) + ", dl_bwp_l_crb: " + std::to_string(len) +
           extra + ", pdcch: {" + bwp_ss + "}, pdsch: {}}";
}

// "dl_bwp: [@p list], ul_bwp: [...],": a TDD cell pairs each DL BWP with
// the UL BWP of its position, same id, RBs and access.
std::string
with_ul(const std::string &list)
{
    std::string ul;
    const std::string key = "{dl_bwp_rb_start: ";
    for (size_t at = list.find(key); at != std::string::npos; at = list.find(key, at + 1)) {
        const size_t end = list.find(", pdcch:", at);
        const std::string e = list.substr(at, end - at);
        int start = 0, len = 0;
        sscanf(e.c_str(), "{dl_bwp_rb_start: %d, dl_bwp_l_crb: %d", &start, &len);
        std::string extra;
        const size_t acc = e.find("dl_bwp_access: ");
        if (acc != std::string::npos)
            extra += ", ul_bwp_access: " + e.substr(acc + 15, e.find('\'', acc + 16) - acc - 14);
        const size_t id = e.find("bwp_id: ");
        if (id != std::string::npos)
            extra += ", bwp_id: " + std::to_string(atoi(e.c_str() + id + 8));
        ul += std::string(ul.empty() ? "" : ", ") + "{ul_bwp_rb_start: " + std::to_string(start) +
              ", ul_bwp_l_crb: " + std::to_string(len) + extra + ", pucch: {}, pusch: {}}";
    }
    return "dl_bwp: [" + list + "], ul_bwp: [" + ul + "],";
}

std::string
cell(const std::string &extra, int n_rb = 106)
{
    std::string k = nr_cell_keys;
    const std::string from = "n_rb_dl: 106,";
    k.replace(k.find(from), from.size(), "n_rb_dl: " + std::to_string(n_rb) + ",");
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k + sa + extra +
           "}";
}

TEST_F(NrCellEnb, OneBwpOverTheCarrier)
{
    // 100 MHz in FR1 is wider than RedCap UEs take: "normal_only".
    build(cell("", 273));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->dl_bwp_count, 1);
    EXPECT_EQ(c->dl_bwp[0].rb_start, 0);
    EXPECT_EQ(c->dl_bwp[0].rb_count, 273);
    EXPECT_EQ(c->dl_bwp[0].bw_mhz, 100);
    EXPECT_EQ(c->dl_bwp[0].access, NR_BWP_ACCESS_NORMAL);
    EXPECT_EQ(c->dl_bwp[0].ssb_idx, 0);
    EXPECT_EQ(c->dl_bwp[0].coreset0_not_included, 0);
    EXPECT_EQ(c->bwp_inactivity_timer, 255);
    EXPECT_EQ(c->first_active_dl_bwp, 0);
    EXPECT_EQ(c->bwp_switch.enabled, 0);
}

TEST_F(NrCellEnb, FiveAllUeBwpsAndTheirKeys)
{
    std::string list;
    for (int i = 0; i < 4; i++)
        list += (i ? ", " : "") + bwp(0, 51, ", dl_bwp_access: 'all_ue'");
    build(cell(", dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, " +
               with_ul(list) +
               " first_active_dl_bwp_id: 2, default_dl_bwp_id: 4, bwp_inactivity_timer: 80,"
               " bwp_dynamic_switch: {dl_high_rate_threshold: 8000000, bwp_id_high: 0,"
               " bwp_id_low: 1}"));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->dl_bwp_count, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(c->dl_bwp[i].bwp_id, i);
        EXPECT_EQ(c->dl_bwp[i].access, NR_BWP_ACCESS_ALL);
        EXPECT_EQ(c->dl_bwp[i].bw_mhz, 20);
        // BWP #0's search spaces give the candidates of the others.
        EXPECT_EQ(c->dl_bwp[i].uss[0].n_candidates[1], 2);
    }
    EXPECT_EQ(c->first_active_dl_bwp, 2);
    EXPECT_EQ(c->default_dl_bwp, 4);
    EXPECT_EQ(c->bwp_inactivity_timer, 12); // index of 80 ms
    // 8000000 bit/s: 1000 bytes/ms high, half of it low, both directions.
    EXPECT_EQ(c->bwp_switch.enabled, 1);
    EXPECT_EQ(c->bwp_switch.dl_high, 1000);
    EXPECT_EQ(c->bwp_switch.dl_low, 500);
    EXPECT_EQ(c->bwp_switch.ul_high, 1000);
    EXPECT_EQ(c->bwp_switch.ul_low, 500);
    EXPECT_EQ(c->bwp_switch.probe_interval, 50);
    EXPECT_EQ(c->bwp_switch.probe_counter_threshold, 3);
    // CORESET#0 records per BWP, each BWP its common CORESET; ids unique.
    uint32_t ids = 0;
    for (int i = 0; i < c->coreset_count; i++)
        if (c->coresets[i].id) {
            EXPECT_FALSE((ids >> c->coresets[i].id) & 1);
            ids |= 1u << c->coresets[i].id;
        }
    EXPECT_EQ(c->coreset_count, 10);
}

TEST_F(NrCellEnb, NcdSsbEntriesAreShared)
{
    // The cell SSB lies in RBs 15..35; BWPs 1 and 2 from RB 54 ask for the
    // same SSB NR-ARFCN (3 600 kHz above the BWP edge), BWP 3 takes its own
    // automatic one, BWP 4 holds the cell SSB.
    const int arfcn = 632892;
    const std::string ssb = ", ssb_nr_arfcn: " + std::to_string(arfcn);
    // The UL BWPs share no RB: no RRC-based BWP switching.
    build(cell(", allow_rrc_bwp_switch: false, " +
               with_ul(bwp(54, 51, ssb) + ", " + bwp(54, 51, ssb) + ", " +
                       bwp(54, 51, ", dl_bwp_access: 'redcap_only'") + ", " + bwp(0, 51))));
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->dl_bwp[1].ssb_idx, 1);
    EXPECT_EQ(c->dl_bwp[2].ssb_idx, 1);
    EXPECT_EQ(c->dl_bwp[3].ssb_idx, 1); // automatic: the same point of the SSB grid
    EXPECT_EQ(c->dl_bwp[4].ssb_idx, 0);
    ASSERT_EQ(c->ssb_list_count, 2);
    const NrSsbEntry &e = c->ssb_list[1];
    EXPECT_EQ(e.nr_arfcn, arfcn);
    EXPECT_EQ(e.prb_start, 54);
    EXPECT_EQ(e.prb_count, 20);
    EXPECT_EQ(e.k_ssb_max, 31);
    // (f - f_cell) / 30 kHz, both on the 15 kHz NR-ARFCN raster.
    EXPECT_EQ(e.offset, (arfcn - c->ssb_nr_arfcn) / 2);
    EXPECT_EQ(c->dl_bwp[1].coreset0_not_included, 1);
}

TEST_F(NrCellEnb, SliceLimitsAndTheirSlotCopies)
{
    build(cell(", ran_slicing: [{sst: 1}, {sst: 2, sd: 5, dl_max_l_crb: 30}], " +
               with_ul(bwp(0, 51, ", ran_slicing: [{sst: 1, dl_max_l_crb: 40}]"))));
    NrCell *c = nr_cell(0);
    const int stride = 1 + NR_SLICE_SLOT_COPIES;
    const int want[2][2] = {{106, 30}, {40, 30}};
    for (int b = 0; b < 2; b++) {
        ASSERT_EQ(c->dl_bwp[b].n_slices, 2);
        for (int s = 0; s < 2; s++)
            for (int k = 0; k < stride; k++)
                EXPECT_EQ(c->dl_bwp[b].slice_max_l_crb[s * stride + k], want[b][s])
                        << b << " " << s << " " << k;
    }
}

TEST_F(NrCellEnb, RedcapInitialBwp)
{
    // The UL BWP #1 of RedCap UEs has random-access resources of its own.
    build(cell(", dl_bwp: [" + bwp(0, 51, ", dl_bwp_access: 'redcap_only'") +
               "], ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, ul_bwp_access: "
               "'redcap_only', pucch: {}, pusch: {}, prach: {root_sequence_index: 10}}],"
               " redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1, allow_1rx_ue: false,"
               " eredcap_ue: {allow_2rx_ue: false}}"));
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->dl_bwp[0].access, NR_BWP_ACCESS_NORMAL);
    EXPECT_EQ(c->dl_bwp[1].access, NR_BWP_ACCESS_REDCAP);
    EXPECT_EQ(c->redcap.configured, 1);
    EXPECT_EQ(c->redcap.allow, 1);
    EXPECT_EQ(c->redcap.allow_1rx, 0);
    EXPECT_EQ(c->redcap.eredcap, 1);
    EXPECT_EQ(c->redcap.eredcap_allow_1rx, 1);
    EXPECT_EQ(c->redcap.eredcap_allow_2rx, 0);
    EXPECT_EQ(c->redcap.initial_dl_bwp, 1);
    EXPECT_EQ(c->redcap.initial_ul_bwp, 1);
    EXPECT_EQ(c->ul_bwp[1].own_prach, 1);
    // The RedCap initial BWP holds CORESET#0: its common CORESET lies inside.
    const NrDlBwp &b = c->dl_bwp[1];
    const NrCoreset &cc = c->coresets[b.common_coreset_idx];
    EXPECT_GE(cc.ranges[0].start, c->coreset0_prb_start);
    EXPECT_LE(cc.ranges[0].start + cc.ranges[0].len, c->coreset0_prb_start + 48);
}


// BWP identifiers may skip values: the RedCap initial BWPs are found by
// their identifier (3 here), not taken as the index of the BWP lists.
TEST_F(NrCellEnb, RedcapInitialBwpNamedByItsIdentifier)
{
    build(cell(", dl_bwp: [" + bwp(0, 51, ", bwp_id: 3, dl_bwp_access: 'redcap_only'") +
               "], ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, bwp_id: 3, ul_bwp_access: "
               "'redcap_only', pucch: {}, pusch: {}, prach: {root_sequence_index: 10}}],"
               " redcap_ue: {initial_dl_bwp_id: 3, initial_ul_bwp_id: 3}"));
    NrCell *c = nr_cell(0);
    ASSERT_EQ(c->ul_bwp_count, 2);
    ASSERT_EQ(c->ul_bwp[1].bwp_id, 3);
    EXPECT_EQ(c->redcap.initial_ul_bwp, 3);
    // DCI 0_0 of a RedCap UE: the frequency field of its 51-RB initial UL
    // BWP, ceil(log2(N (N + 1) / 2)) bits, at most the common field.
    int bits = 0;
    while ((1 << bits) < 51 * 52 / 2)
        bits++;
    EXPECT_EQ(bits, 11);
    EXPECT_EQ(c->svc.dci_0_0_redcap_freq_bits,
              bits < c->svc.dci_0_0_freq_bits ? bits : c->svc.dci_0_0_freq_bits);
}
TEST_F(NrPdcchProgram, DlBwps)
{
    auto bwps = [](const std::string &list) { return cell_keys(with_ul(list)); };
    std::string five, six;
    for (int i = 0; i < 5; i++)
        six += (i ? ", " : "") + bwp(0, 51, ", dl_bwp_access: 'all_ue'");
    for (int i = 0; i < 4; i++)
        five += (i ? ", " : "") + bwp(0, 51, ", dl_bwp_access: 'all_ue'");
    const std::string bwp0_20mhz =
            "dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, ul_bwp_rb_start: 0, ul_bwp_l_crb: 51,";
    const std::vector<Case> cases = {
            {"FiveAllUe", cell_keys(bwp0_20mhz + " " + with_ul(five)), 0, ""},
            {"SixAllUe", cell_keys(bwp0_20mhz + " " + with_ul(six)), 10,
             "Too many normal BWPs defined"},
            {"SameBwpId", bwps(bwp(0, 51, ", bwp_id: 1") + ", " + bwp(0, 51, ", bwp_id: 1")), 10,
             "bwp_id"},
            {"Redcap40MHz", bwps(bwp(0, 106, ", dl_bwp_access: 'redcap_only'")), 10,
             "BWP #1 of bandwidth 40 MHz cannot be used for RedCap UEs"},
            {"Redcap20MHz", bwps(bwp(0, 51, ", dl_bwp_access: 'redcap_only'")), 0, ""},
            {"Bwp0Redcap", cell_keys(bwp0_20mhz + " dl_bwp_access: 'redcap_only',"), 10,
             "BWP #0 cannot be restricted to RedCap UEs only"},
            // The first multiple of 6 in RBs 100..105 leaves 4 RBs.
            {"NotEnoughRbsForCoreset", bwps(bwp(100, 6)), 10, "not enough RBs for PDCCH coreset"},
            {"Coreset0Outside", bwps(bwp(54, 51)), 0, "warning: CoReSet #0 not inside DL BWP #1\n"},
            // 18 RBs of 30 kHz cannot hold the 20 SSB RBs.
            {"NarrowAutomaticNcdSsb", bwps(bwp(60, 18, ", dl_bwp_access: 'redcap_only'")), 0,
             "warning: DL BWP #1 is too small to contain NCD-SSB\n"},
            {"NarrowExplicitNcdSsb", bwps(bwp(60, 18, ", ssb_nr_arfcn: 633036")), 1,
             "NCD SSB for BWP #1 is not fully inside BWP"},
            {"NcdSsbOffGrid", bwps(bwp(54, 51, ", ssb_nr_arfcn: 632893")), 1,
             "NCD SSB for DL BWP #1 frequency - center frequency must be a multiple of the SSB "
             "SCS (current modulo = 15000)"},
            {"AutomaticNcdSsbOverlap",
             bwps(bwp(54, 50, ", dl_bwp_access: 'redcap_only'") + ", " +
                  bwp(55, 51, ", dl_bwp_access: 'redcap_only'")),
             1,
             "Automatic configuration of NCD-SSB of BWP #2 overlaps another NCD-SSB. Manually "
             "set ssb_nr_arfcn."},
            {"ExplicitNcdSsbOverlap",
             bwps(bwp(54, 51, ", ssb_nr_arfcn: 632892") + ", " +
                  bwp(54, 51, ", ssb_nr_arfcn: 632916")),
             1,
             "NCD SSB of BWP #2 overlaps another NCD-SSB. Set ssb_nr_arfcn to a different "
             "value."},
            {"UnknownSlice",
             cell_keys("ran_slicing: [{sst: 1}], dl_bwp: [" +
                       bwp(0, 51, ", ran_slicing: [{sst: 3, dl_max_l_crb: 10}]") + "],"),
             10, "S-NSSAI not defined in cell ran_slicing array"},
            {"FirstActiveBwp", cell_keys("first_active_dl_bwp_id: 1,"), 10,
             "DL BWP ID does not exist"},
            {"DefaultBwp", cell_keys("default_dl_bwp_id: 3,"), 10, "DL BWP ID does not exist"},
            {"InitialBwpDisabledAlone", cell_keys("initial_dl_bwp_disabled: true,"), 0,
             "at least one dedicated DL BWP must be configured"},
            {"RedcapInitialNormalOnly",
             cell_keys("redcap_ue: {initial_dl_bwp_id: 1}, " +
                       with_ul(bwp(0, 51, ", dl_bwp_access: 'normal_only'"))),
             10, "DL BWP ID specified by initial_dl_bwp_id is not configured with RedCap access"},
            {"RedcapInitialMissing", cell_keys("redcap_ue: {initial_dl_bwp_id: 2},"), 10,
             "DL BWP ID specified by initial_dl_bwp_id does not exist"},
            {"RedcapInitialWithRedcapBwp0",
             cell_keys(bwp0_20mhz + " redcap_ue: {initial_dl_bwp_id: 1}, " +
                       with_ul(bwp(0, 51, ", dl_bwp_access: 'redcap_only'"))),
             10,
             "Redcap specific initial_dl_bwp_id is supported only if DL BWP #0 does not support "
             "RedCap access"},
            {"HalfDuplexTdd", cell_keys(bwp0_20mhz + " redcap_ue: {half_duplex: {}},"), 10,
             "Half Duplex configuration is not compatible with TDD cell"},
            {"SwitchSameBwp",
             cell_keys(with_ul(bwp(0, 51)) +
                       " bwp_dynamic_switch: {dl_high_rate_threshold: 1e6, bwp_id_high: 1,"
                       " bwp_id_low: 1},"),
             10, "low and high BWP must be different"},
            // Thresholds whose bytes per millisecond do not fit 32 bits.
            {"SwitchHugeRate",
             cell_keys(with_ul(bwp(0, 51)) +
                       " bwp_dynamic_switch: {dl_high_rate_threshold: 1e300, bwp_id_high: 0,"
                       " bwp_id_low: 1},"),
             10, "field 'dl_high_rate_threshold': range is [0:"},
            {"SwitchNegativeRate",
             cell_keys(with_ul(bwp(0, 51)) +
                       " bwp_dynamic_switch: {dl_high_rate_threshold: 1e6, ul_low_rate_threshold:"
                       " -1, bwp_id_high: 0, bwp_id_low: 1},"),
             10, "field 'ul_low_rate_threshold': range is [0:"},
            {"SwitchUnknownBwp",
             cell_keys("bwp_dynamic_switch: {dl_high_rate_threshold: 1e6, bwp_id_high: 0,"
                       " bwp_id_low: 4},"),
             10, "unknown BWP ID"},
            // A dedicated BWP for normal UEs allows RRC switching unless the
            // UL configuration turns it off.
            {"SwitchByRrc",
             cell_keys(with_ul(bwp(0, 51)) +
                       " allow_rrc_bwp_switch: false, bwp_dynamic_switch: {dl_high_rate_threshold:"
                       " 1e6, bwp_id_high: 0, bwp_id_low: 1, rrc_based_bwp_switch: true},"),
             10, "RRC based BWP switch is not allowed at cell level"},
            {"SwitchByRrcAllowed",
             cell_keys(with_ul(bwp(0, 51)) +
                       " bwp_dynamic_switch: {dl_high_rate_threshold: 1e6, bwp_id_high: 0,"
                       " bwp_id_low: 1, rrc_based_bwp_switch: true},"),
             0, ""},
            // A BWP from RB 3: its CORESET may start at BWP RB 3 (carrier RB 6),
            // not at BWP RB 2.
            {"CoresetAtBwpRb3",
             bwps("{dl_bwp_rb_start: 3, dl_bwp_l_crb: 48, pdcch: {dedicated_coreset:"
                  " {rb_start: 3, l_crb: 18}, " +
                  bwp_ss + "}, pdsch: {}}"),
             0, ""},
            {"CoresetAtBwpRb2",
             bwps("{dl_bwp_rb_start: 3, dl_bwp_l_crb: 48, pdcch: {dedicated_coreset:"
                  " {rb_start: 2, l_crb: 18}, " +
                  bwp_ss + "}, pdsch: {}}"),
             10, "PDCCH rb_start + BWP rb_start must be a multiple of 6"},
            {"DedicatedWithoutCommonRedcap",
             bwps("{dl_bwp_rb_start: 54, dl_bwp_l_crb: 51, dl_bwp_access: 'redcap_only',"
                  " pdcch: {dedicated_coreset: {rb_start: 0, l_crb: 18}, " +
                  bwp_ss + "}, pdsch: {}}"),
             10,
             "a common CoReSet must be defined if CoReSet #0 is not fully contained in the BWP"},
    };
    run_cases(cases);
}

// The RedCap initial UL BWP: it exists, admits RedCap UEs, is not BWP #0
// when BWP #0 admits them, has random-access resources, and the BWPs open
// to all UEs offer RedCap UEs a preamble partition.
TEST_F(NrPdcchProgram, RedcapInitialUlBwp)
{
    const std::string dl_rc = bwp(0, 51, ", dl_bwp_access: 'redcap_only'");
    const std::string dl_all = bwp(0, 51, ", dl_bwp_access: 'all_ue'");
    auto ul = [](const std::string &access, const std::string &extra) {
        return "{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, ul_bwp_access: '" + access +
               "', pucch: {}, pusch: {}" + extra + "}";
    };
    const std::string rc = "redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1},";
    auto lists = [](const std::string &dl, const std::string &u) {
        return "dl_bwp: [" + dl + "], ul_bwp: [" + u + "],";
    };
    const std::string redcap_part =
            ", prach: {root_sequence_index: 10}, prach_feature_preambles_list: "
            "[{feature_combination: ['redcap'],"
            " preambles_per_ssb: 4}]";
    const Edits prio = {{"feature_priorities: { sdt: 1 }", "feature_priorities: { sdt: 1, "
                                                           "redcap: 2 }"}};
    Edits with_part = cell_keys(rc + lists(dl_rc + ", " + dl_all,
                                           ul("redcap_only", ", prach: {root_sequence_index: 10}") +
                                                   ", " + ul("all_ue", redcap_part)));
    with_part.insert(with_part.end(), prio.begin(), prio.end());
    const std::vector<Case> cases = {
            {"Ok",
             cell_keys(rc + lists(dl_rc, ul("redcap_only", ", prach: {root_sequence_index: 10}"))),
             0, ""},
            {"Missing",
             cell_keys("redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 2}, " +
                       with_ul(bwp(0, 51))),
             10, "UL BWP ID specified by initial_ul_bwp_id does not exist"},
            // The 40 MHz BWP #0 is for normal UEs only.
            {"NormalOnly", cell_keys("redcap_ue: {initial_dl_bwp_id: 1}, " + with_ul(dl_rc)), 10,
             "UL BWP ID specified by initial_ul_bwp_id is not configured with RedCap access"},
            {"Bwp0OpenToRedcap",
             cell_keys("ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, dl_bwp_rb_start: 0, dl_bwp_l_crb: 51,"
                       " redcap_ue: {initial_ul_bwp_id: 1}, " +
                       lists(dl_rc, ul("redcap_only", ", prach: {root_sequence_index: 10}"))),
             10,
             "Redcap specific initial_ul_bwp_id is supported only if UL BWP #0 does not support "
             "RedCap access"},
            {"WithoutPrach", cell_keys(rc + lists(dl_rc, ul("redcap_only", ""))), 10,
             "PRACH configuration should be present in initial BWP RedCap"},
            {"AllUeWithoutPartition",
             cell_keys(rc + lists(dl_rc + ", " + dl_all,
                                  ul("redcap_only", ", prach: {root_sequence_index: 10}") + ", " +
                                          ul("all_ue", ", prach: {root_sequence_index: 10}"))),
             10,
             "At least one element of prach_feature_preambles_list should have the redcap "
             "feature\nin BWP 2 of access type 'all_ue' since there is a redcap specific initial "
             "UL BWP\n"},
            {"AllUeWithPartition", with_part, 0, ""},
            // Paging on search space #0 in the RedCap initial BWP only.
            {"PagingOfTheInitialBwps",
             cell_keys(rc + lists("{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, dl_bwp_access:"
                                  " 'redcap_only', pdcch: {paging_search_space: 0, " +
                                          bwp_ss + "}, pdsch: {}}",
                                  ul("redcap_only", ", prach: {root_sequence_index: 10}"))),
             1,
             "cell 0x1 BWP 1: paging search space of the initial BWPs must be all zero or all "
             "non zero"},
    };
    run_cases(cases);
}

// Two CORESET#0 records per BWP (two occasions per slot) fill the cell's
// 13 CORESET records by the fifth BWP.
TEST_F(NrPdcchProgram, TooManyCoresetRecords)
{
    std::string list4;
    for (int i = 0; i < 4; i++)
        list4 += (i ? ", " : "") + bwp(0, 51, ", dl_bwp_access: 'all_ue'");
    const Edits two = {{"search_space0_index: 0,", "search_space0_index: 1,"}};
    Edits ok = two, bad = two;
    ok.push_back({"t304: 1000,", "t304: 1000, " + with_ul(list4.substr(0, list4.rfind(", {")))});
    bad.push_back({"t304: 1000,", "t304: 1000, " + with_ul(list4)});
    const std::vector<Case> cases = {
            {"FourBwps", ok, 0, ""},
            {"FiveBwps", bad, 1, "Too many CoReSets"},
    };
    run_cases(cases);
}

} // namespace

namespace
{

// Without CORESET#0 records (a cell without PLMN list), the eleven CORESET
// ids run out before the 13 records: the twelfth CORESET has no id.
TEST_F(NrPdcchProgram, CoresetIdsRunOut)
{
    const std::string common = "common_coreset: {rb_start: 18, l_crb: 24}, ";
    const std::string ded2 = "{rb_start: 0, l_crb: 6}, {rb_start: 6, l_crb: 6}";
    const std::string ded3 = "dedicated_coreset: [" + ded2 + ", {rb_start: 12, l_crb: 6}], ";
    auto bwp_with = [&](const std::string &ded) {
        return "{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, pdcch: {" + common + ded + bwp_ss +
               "}, pdsch: {}}";
    };
    // Four ids in BWP #0 and in BWP #1, then three or four in BWP #2.
    const Edits non_sa = {{"plmn_list: [", "unused_plmn_list: ["},
                          {"        al_index: 1,", "        al_index: 1, " + common + ded3}};
    Edits ok = non_sa, bad = non_sa;
    ok.push_back({"t304: 1000,",
                  "t304: 1000, " + with_ul(bwp_with(ded3) + ", " +
                                           bwp_with("dedicated_coreset: [" + ded2 + "], "))});
    bad.push_back(
            {"t304: 1000,", "t304: 1000, " + with_ul(bwp_with(ded3) + ", " + bwp_with(ded3))});
    run_cases({{"ElevenIds", ok, 0, ""}, {"TwelveIds", bad, 10, "too many CoReSets"}});
}

TEST_F(NrCellEnb, HalfDuplexOfAnFddCell)
{
    build("{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
          " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_period: 20, n_id_cell: 3, dmrs_type_a_pos: 2, " NR_TEST_PUCCH
          "pusch: {p0_nominal_with_grant: -84, "
          "msg3_delta_power: 0}, " NR_TEST_PRACH ", " +
          nr_cell_test::nr_test_pdcch +
          ", cipher_algo_pref: [], integ_algo_pref: [], sr_period: 10,"
          " inactivity_timer: 10000, cell_barred: false, intra_freq_reselection: true,"
          " q_rx_lev_min: -70, si_window_length: 20, drb_config: [" +
          nr_cell_test::nr_test_drb9 + "]" + sa + ", dl_bwp: [" + bwp(0, 25) +
          "], ul_bwp: [{bwp_id: 4, ul_bwp_rb_start: 0, ul_bwp_l_crb: 25, pucch: {}, pusch: {}}],"
          " redcap_ue: {half_duplex: {dl_k1_max: 6, dl_ul_guard_symb: 2, dl_bwp_list: [1],"
          " ul_bwp_list: [4]}}}");
    NrCell *c = nr_cell(0);
    EXPECT_EQ(c->redcap.half_duplex, 1);
    EXPECT_EQ(c->redcap.dl_k1_max, 6);
    EXPECT_EQ(c->redcap.ul_k2_max, 6); // min(k_min + 6, dl_k1_max)
    EXPECT_FLOAT_EQ(c->redcap.dl_k1_half, 3.0f);
    EXPECT_EQ(c->redcap.dl_ul_guard_symb, 2);
    EXPECT_EQ(c->redcap.ul_dl_guard_symb, 1);
    EXPECT_EQ(c->dl_bwp[0].half_duplex_allowed, 0);
    EXPECT_EQ(c->dl_bwp[1].half_duplex_allowed, 1);
    // UL BWPs by their ids.
    EXPECT_EQ(c->ul_bwp[0].half_duplex_allowed, 0);
    EXPECT_EQ(c->ul_bwp[1].half_duplex_allowed, 1);
}

} // namespace
