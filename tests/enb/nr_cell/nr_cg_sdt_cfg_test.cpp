// Configured grants of UL BWPs and of small-data transmission: region
// placement against the PUCCH band edges and the BWP's own grant, RBG
// alignment, periodicity checks, defaults, DMRS ports, the occasion map
// against the UL symbols and the PRACH; RRC inactive and SDT settings with
// the CG-SDT SSB-to-PUSCH mapping.
#include "nr_ra_cfg_fixture.h"

#include "libcutils/alloc.h"

namespace
{

using nr_ra_test::no_leak_check;
using nr_ra_test::RaCell;

class CgCell : public RaCell
{
  protected:
    void SetUp() override
    {
        RaCell::SetUp();
        prach();
        cell->ul_bwp_count = 2;
        // BWP #1: 51 RBs with 4 PUCCH RBs.
        bwps[1].rb_count = 51;
        bwps[1].pucch.n_rb_max = 4;
        for (NrUlBwp *b : {&bwps[0], &bwps[1]}) {
            b->n_fixed_slots = 40;
            b->fixed_mcs = static_cast<int8_t *>(tvk_malloc(40));
            memset(b->fixed_mcs, -1, 40);
        }
    }
    void TearDown() override
    {
        nr_cg_free(&sdt_cg);
        for (int k = 0; k < 2; k++)
            tvk_free(bwps[k].fixed_mcs);
        RaCell::TearDown();
    }
    const NrCgConfig &cg(int k, const std::string &t)
    {
        nr_parse_configured_grant(cell, &bwps[k], &bwps[k].cg_config, parse(t), 0);
        return bwps[k].cg_config;
    }
    const NrCgConfig &sdt(int k, const std::string &t)
    {
        nr_parse_configured_grant(cell, &bwps[k], &sdt_cg, parse(t), 1);
        return sdt_cg;
    }
    void expect_exit(int k, const std::string &t, int is_sdt, const std::string &text)
    {
        JSONValue *v = parse(t);
        EXPECT_EXIT(
                {
                    no_leak_check();
                    nr_parse_configured_grant(cell, &bwps[k],
                                              is_sdt ? &sdt_cg : &bwps[k].cg_config, v, is_sdt);
                },
                testing::ExitedWithCode(10), testing::HasSubstr(text))
                << t;
    }
    NrCgConfig sdt_cg = {};
};

const std::string type1 = "periodicity: 10, configuration_type: 'type1'";

TEST_F(CgCell, RegionClearOfPucch)
{
    // 51 RBs, 4 PUCCH RBs, 6 RBs: l_crb_max max(6, 47 / 4) = 11, one
    // position ending 2 RBs below the top.
    const NrCgConfig &c = cg(1, "{l_crb: 6, " + type1 + "}");
    EXPECT_EQ(c.enabled, 1);
    EXPECT_EQ(c.n_pos, 1);
    EXPECT_EQ(c.first_rb, 38);
    EXPECT_EQ(c.period, 10);
    EXPECT_EQ(c.config_type, 0);
    EXPECT_EQ(c.max_retrans, 1);
    EXPECT_FLOAT_EQ(c.skip_threshold, -8);
    EXPECT_EQ(c.type2_deact_threshold, 3);
    EXPECT_EQ(c.p0_nominal, -84);
    // No MCS: the BWP's fixed MCS is automatic, so 4.
    EXPECT_EQ(c.mcs, 4);
    // Type 0 with RBG size 4 and the BWP at RB 2: I = 38, RB 40 is on a
    // boundary.
    bwps[1].rb_start = 2;
    const NrCgConfig &t0 = cg(1, "{l_crb: 4, ra_type: 'type0', " + type1 + "}");
    EXPECT_EQ(t0.rbg.rbg_size, 4);
    EXPECT_EQ(t0.first_rb, 40);
    // At BWP RB 3 the region moves down to the boundary at 40.
    bwps[1].rb_start = 3;
    EXPECT_EQ(cg(1, "{l_crb: 4, ra_type: 'type0', " + type1 + "}").first_rb, 40);
    bwps[1].rb_start = 0;
    // A fixed MCS of slot 0 is the default; given keys stand.
    bwps[1].fixed_mcs[0] = 9;
    const NrCgConfig &g = cg(1, "{l_crb: 5, l_crb_max: 20, rb_start: 10, p0_nominal_without_grant:"
                                " -90, max_retrans: 3, configuration_type: 'type2_dynamic',"
                                " periodicity: 20}");
    EXPECT_EQ(g.mcs, 9);
    EXPECT_EQ(g.n_pos, 4);
    EXPECT_EQ(g.first_rb, 10);
    EXPECT_EQ(g.p0_nominal, -90);
    EXPECT_EQ(g.max_retrans, 3);
    EXPECT_EQ(g.config_type, 2);
}

TEST_F(CgCell, SmallDataRegionBelowTheBwpGrant)
{
    const NrCgConfig &own = cg(0, "{l_crb: 6, " + type1 + "}");
    // 106 RBs, 14 PUCCH RBs: l_crb_max 23, three positions at 76.
    EXPECT_EQ(own.first_rb, 76);
    EXPECT_EQ(own.n_pos, 3);
    const NrCgConfig &s = sdt(0, "{l_crb: 6, periodicity: 10}");
    EXPECT_EQ(s.sdt, 1);
    EXPECT_EQ(s.first_rb, 76 - 18);
    EXPECT_EQ(s.n_layer, 1);
    // One layer: the DMRS length is the maximum length, CDM groups type + 1.
    EXPECT_EQ(s.dmrs.dmrs_len, 1);
    EXPECT_EQ(s.dmrs.n_cdm_groups, 1);
}

TEST_F(CgCell, Periodicity)
{
    // A 10-slot UL period: 5 refused, 20 accepted.
    set_tdd({0, 0, 0, 0, 0, 0, 0, 0, 2, 14});
    expect_exit(0, "{l_crb: 6, periodicity: 5, configuration_type: 'type1'}", 0,
                "In TDD, Configured Grant period must be a multiple of the TDD period");
    EXPECT_EQ(cg(0, "{l_crb: 6, periodicity: 20, configuration_type: 'type1'}").period, 20);
    // Small data at 30 kHz: at least 10 slots.
    cell->is_tdd = 0;
    expect_exit(0, "{l_crb: 6, periodicity: 8}", 1,
                "Configured Grant for SDT has a minimum period of 5 milliseconds");
    EXPECT_EQ(sdt(0, "{l_crb: 6, periodicity: 10}").period, 10);
}

TEST_F(CgCell, OccasionMap)
{
    // DDDSU: slots 4 and 9 of each 5 carry a PUSCH; the PRACH (RBs 7..18)
    // is in slot 19. Positions 0 and 1 (RBs 8..19) meet it, position 2
    // does not.
    const NrCgConfig &a = cg(0, "{l_crb: 6, l_crb_max: 18, rb_start: 8, " + type1 + "}");
    ASSERT_EQ(a.n_pos, 3);
    for (int p = 0; p < 3; p++)
        for (int s = 0; s < 10; s++) {
            int want = 3;
            // Period 10 is not a multiple of the PRACH period (20 slots):
            // every UL slot on the PRACH RBs is refused.
            if (s % 5 == 4 && p == 2)
                want = 0;
            EXPECT_EQ(a.occ_map[p * 10 + s], want) << p << " " << s;
        }
    // Period 20: only the PRACH slot is refused on the PRACH RBs.
    const NrCgConfig &b = cg(0, "{l_crb: 6, l_crb_max: 18, rb_start: 8, periodicity: 20,"
                                " configuration_type: 'type1'}");
    for (int p = 0; p < 3; p++)
        for (int s = 0; s < 20; s++) {
            int want = 3;
            if (s % 5 == 4 && (s != 19 || p == 2))
                want = 0;
            EXPECT_EQ(b.occ_map[p * 20 + s], want) << p << " " << s;
        }
}

TEST_F(CgCell, LayersAndDmrs)
{
    bwps[1].max_rank = 2;
    const NrCgConfig &c = cg(1, "{l_crb: 6, n_layer: 2, " + type1 + "}");
    EXPECT_EQ(c.n_layer, 2);
    EXPECT_EQ(c.dmrs.n_cdm_groups, 1);
    EXPECT_EQ(c.dmrs.ports[1], 1);
    // Two codebook SRS ports: the TPMI range of rank 1 (fully coherent: 6).
    bwps[1].cb_srs_ports = 2;
    bwps[1].codebook_subset = 0;
    EXPECT_EQ(cg(1, "{l_crb: 6, n_layer: 1, tpmi: 5, " + type1 + "}").tpmi, 5);
    expect_exit(1, "{l_crb: 6, n_layer: 1, tpmi: 6, " + type1 + "}", 0, "range is [0:5]");
}

TEST_F(CgCell, Refusals)
{
    bwps[1].rb_start = 2;
    struct Case {
        std::string t;
        const char *text;
    } cases[] = {
            {"{l_crb: 6, rb_start: 1, " + type1 + "}",
             "rb_start is too low, Coonfigured Grants will overlap with PUCCH"},
            {"{l_crb: 6, ra_type: 'type0', " + type1 + "}",
             "l_crb (6) should be a multiple of RBG size (4) for Ressource Allocation Type 0"},
            {"{l_crb: 4, ra_type: 'type0', rb_start: 3, " + type1 + "}",
             "rb_start should coincide with the RBG boundary for RA type 0"},
            {"{l_crb: 4, ra_type: 'type0', tf_precoding: true, " + type1 + "}",
             "RB alloc type 0 not allowed with transform precoding"},
            {"{l_crb: 6, l_crb_max: 49, " + type1 + "}",
             "Too many RBs are reserved for Configured Grants, they overlap with PUCCH"},
            {"{l_crb: 6, periodicity: 10}", "configuration_type"},
            {"{l_crb: 6, n_layer: 2, " + type1 + "}", "range is [1:1]"},
            {"{l_crb: 6, periodicity: 7, configuration_type: 'type1'}", "expected values"},
            {"{l_crb: 6, p0_nominal_without_grant: -91, " + type1 + "}", "value must be even"},
    };
    for (const Case &c : cases)
        expect_exit(1, c.t, 0, c.text);
}

/* ---- RRC inactive and SDT ---- */

class SdtCell : public CgCell
{
  protected:
    void SetUp() override
    {
        CgCell::SetUp();
        cell->ssb_bitmap = 0xff;
        cell->feature_mask = NR_FEATURE_SDT;
    }
    const NrRrcInactive &inactive(const std::string &sdt_keys, const std::string &more = "")
    {
        nr_rrc_inactive_free(cell);
        memset(&cell->rrc_inactive, 0, sizeof(cell->rrc_inactive));
        EXPECT_EQ(nr_parse_rrc_inactive(cell, parse("{rrc_inactive: {ran_paging_cycle: 64" + more +
                                                     ", sdt: {ul_data_volume_threshold: 1000,"
                                                     " t319a: 1000" +
                                                     sdt_keys + "}}}")),
                  0);
        return cell->rrc_inactive;
    }
    void expect_exit(const std::string &sdt_keys, const std::string &text)
    {
        JSONValue *v = parse("{rrc_inactive: {ran_paging_cycle: 64, sdt: {ul_data_volume_threshold:"
                             " 1000, t319a: 1000" +
                             sdt_keys + "}}}");
        EXPECT_EXIT(
                {
                    no_leak_check();
                    nr_parse_rrc_inactive(cell, v);
                },
                testing::ExitedWithCode(10), testing::HasSubstr(text))
                << sdt_keys;
    }
};

std::string
cg_sdt(const std::string &keys)
{
    return ", configured_grant: {time_alignment_timer: 500, grant: {l_crb: 6, periodicity: 20}," +
           keys + "}";
}

TEST_F(SdtCell, InactiveAndSdtDefaults)
{
    const NrRrcInactive &r = inactive("", ", t380_mins: 60, rna_cell_list: [{plmn: '00101',"
                                          " cell_id_list: [1, 268435455]}], rna_ranac_list:"
                                          " [{tac: 100, ranac_list: [7]}]");
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.ran_paging_cycle_idx, 1);
    EXPECT_EQ(r.ran_paging_max_retx, 4);
    EXPECT_EQ(r.t380_idx, 4);
    EXPECT_EQ(r.inactivity_timer, 10000);
    ASSERT_EQ(r.rna_cells_count, 1);
    EXPECT_EQ(r.rna_cells[0].count, 2);
    EXPECT_EQ(r.rna_cells[0].cell_id[1], 268435455u);
    ASSERT_EQ(r.rna_ranac_count, 1);
    EXPECT_EQ(r.rna_ranac[0].ranac[0], 7);
    // t319a 1000 ms: the session inactivity timer defaults to 200 ms.
    EXPECT_EQ(r.sdt.present, 1);
    EXPECT_EQ(r.sdt.t319a, 1000);
    EXPECT_EQ(r.sdt.session_inactivity_timer, 200);
    EXPECT_EQ(r.sdt.session_max_duration, 800);
    EXPECT_EQ(r.sdt.rsrp_threshold, NR_RSRP_ABSENT);
    EXPECT_EQ(r.sdt.ul_data_volume, 1000);
    EXPECT_EQ(inactive(", session_inactivity_timer: 800").sdt.session_inactivity_timer, 800);
    expect_exit(", session_inactivity_timer: 801", "range is [10:800]");
}

TEST_F(SdtCell, CgSdtMapping)
{
    // Eight SSBs, "1" SSB per CG PUSCH, two ports: S = 4; 10 ms period:
    // V = 4, 8 PUSCH on SSB list positions 0..7.
    const NrCgSdt &g = inactive(cg_sdt("ssb_per_cg_pusch: '1', dmrs_ports_bitmap: '1100'")).sdt.cg;
    ASSERT_EQ(g.present, 1);
    EXPECT_EQ(g.n_ssb, 8);
    EXPECT_EQ(g.n_dmrs, 2);
    EXPECT_EQ(g.dmrs_ports[1], 1);
    EXPECT_EQ(g.occ_per_period, 4);
    ASSERT_EQ(g.pusch_per_period, 8);
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(g.pusch_ssb[k], k);
    EXPECT_EQ(g.grant.sdt, 1);
    EXPECT_EQ(g.grant.period, 20);
    EXPECT_EQ(g.rsrp_threshold_ssb, NR_RSRP_ABSENT);
    // "1/2" with 3 SSBs and one port: S = 6, V = 8; two PUSCH per SSB.
    cell->ssb_bitmap = 0x7;
    const NrCgSdt &h = inactive(cg_sdt("ssb_per_cg_pusch: '1/2', dmrs_ports_bitmap: '1000'") +
                                ", rsrp_threshold: -100")
                               .sdt.cg;
    EXPECT_EQ(h.n_ssb, 3);
    EXPECT_EQ(h.occ_per_period, 8);
    const int want[8] = {0, 0, 1, 1, 2, 2, -1, -1};
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(h.pusch_ssb[k], want[k]) << k;
    EXPECT_EQ(h.rsrp_threshold_ssb, 56);
    // A subset, in increasing order.
    cell->ssb_bitmap = 0xff;
    const NrCgSdt &s = inactive(cg_sdt("ssb_per_cg_pusch: '2', ssb_subset_bitmap: '01010000'"))
                               .sdt.cg;
    ASSERT_EQ(s.n_ssb, 2);
    EXPECT_EQ(s.ssb_list[0], 1);
    EXPECT_EQ(s.ssb_list[1], 3);
    // Without a bitmap: the first three of the four ports of DMRS type 1.
    EXPECT_EQ(s.n_dmrs, 3);
    EXPECT_EQ(s.dmrs_ports_bitmap, 7u);
}

TEST_F(SdtCell, Refusals)
{
    cell->ssb_bitmap = 0x0f;
    struct Case {
        std::string keys;
        const char *text;
    } cases[] = {
            {cg_sdt("ssb_per_cg_pusch: '1', ssb_subset_bitmap: '11110001', dmrs_ports_bitmap:"
                    " '1000'"),
             "ssb_subset_bitmap should be a subset of ssb_pos_bitmap"},
            {cg_sdt("ssb_per_cg_pusch: '1', ssb_subset_bitmap: '00000000', dmrs_ports_bitmap:"
                    " '1000'"),
             "At least one SSB should be mapped for CG-SDT"},
            {cg_sdt("ssb_per_cg_pusch: '1', dmrs_ports_bitmap: '1111'"),
             "No more than 3 (4) CG-SDT PUSCH can be multiplexed, please reduce dmrs_ports_bmp"},
            {cg_sdt("ssb_per_cg_pusch: '1', dmrs_ports_bitmap: '0000'"),
             "dmrs_ports_bitmap must select a port"},
            {", configured_grant: {time_alignment_timer: 500, ssb_per_cg_pusch: '1'}",
             "grant and/or grant_redcap object is missing"},
            {", configured_grant: {time_alignment_timer: 500, grant: {l_crb: 6, periodicity: 5},"
             " ssb_per_cg_pusch: '1'}",
             "Configured Grant for SDT has a minimum period of 5 milliseconds"},
    };
    for (const Case &c : cases)
        expect_exit(c.keys, c.text);
    cell->feature_mask = 0;
    expect_exit("", "At least one element of prach_feature_preambles in one BWP should have the "
                    "sdt feature when sdt is configured");
}

TEST(NrCgSdt, OccasionsPerPeriod)
{
    struct Case {
        int period_ms, needed, v;
    } cases[] = {
            {10, 4, 4},   {5, 9, 16},   {5, 200, 128}, {20, 33, 32},  {640, 3, 1},
            {16, 9, 10},  {8, 100, 80}, {24, 6, 10},   {40, 3, 4},    {64, 6, 10},
            {128, 2, 5},  {100, 3, 4},  {10, 65, 64},  {1, 1, 1},     {2, 3, 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nr_cg_sdt_occasions_per_period(c.period_ms, c.needed), c.v)
                << c.period_ms << " " << c.needed;
}

} // namespace
