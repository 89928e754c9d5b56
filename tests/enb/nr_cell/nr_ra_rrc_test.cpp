// RACH-ConfigCommon (built by the BWP-UplinkCommon builder) and
// ConfiguredGrantConfig (also with its CG-SDT part) from the random-access,
// configured-grant and small-data settings that the readers stored: they
// pass the constraint check of the NR RRC descriptors, and tshark (nr-rrc)
// decodes them to the configured values.
#include "nr_ra_cfg_fixture.h"
#include "nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_rrc/nr_ul_common_build.h"
#include "libcutils/alloc.h"

namespace
{

using nr_ra_test::RaCell;
using nr_rrc_pcap::expect_in_order;

void
set_bits(ASN1BitString *b, uint64_t v, int n)
{
    b->buf = static_cast<uint8_t *>(asn1_mallocz((size_t)(n + 7) / 8));
    b->len = (uint64_t)n;
    for (int i = 0; i < n; i++)
        if ((v >> (n - 1 - i)) & 1)
            b->buf[i / 8] |= (uint8_t)(0x80 >> (i % 8));
}

// Resource indication value of TS 38.214 6.1.2.2.2 (type 1).
int
riv(int start, int len, int n)
{
    return len - 1 <= n / 2 ? n * (len - 1) + start : n * (n - len + 1) + (n - 1 - start);
}

// Index of the ConfiguredGrantConfig periodicity (symbols): 1 slot is
// sym1x14, the third value.
void
fill_cg(NrRrc_ConfiguredGrantConfig *v, const NrCgConfig &g, const NrUlBwp *b, const NrCell *c)
{
    NrRrc_DMRS_UplinkConfig &d = v->cg_DMRS_Configuration;
    if (g.dmrs.type) {
        d.dmrs_Type_present = 1;
        d.dmrs_Type = 0;
    }
    if (g.dmrs.add_pos != 2) {
        d.dmrs_AdditionalPosition_present = 1;
        d.dmrs_AdditionalPosition = g.dmrs.add_pos == 3 ? 2 : g.dmrs.add_pos;
    }
    if (g.dmrs.max_len == 2) {
        d.maxLength_present = 1;
        d.maxLength = 0;
    }
    if (g.mcs_table) {
        v->mcs_Table_present = 1;
        v->mcs_Table = (uint32_t)(g.mcs_table - 1);
    }
    v->resourceAllocation = g.ra_type;
    if (g.rbg_size) {
        v->rbg_Size_present = 1;
        v->rbg_Size = 0;
    }
    if (g.tf_precoding) {
        v->transformPrecoder_present = 1;
        v->transformPrecoder = 0;
    }
    v->nrofHARQ_Processes = 2;
    v->periodicity = (uint32_t)g.period_idx + 2;
    if (g.config_type != 0)
        return;
    v->rrc_ConfiguredUplinkGrant_present = 1;
    auto &u = v->rrc_ConfiguredUplinkGrant;
    set_bits(&u.frequencyDomainAllocation,
             (uint64_t)riv(g.first_rb - b->rb_start, g.l_crb, b->rb_count), 18);
    u.precodingAndNumberOfLayers = g.tpmi;
    u.mcsAndTBS = g.mcs;
    if (!g.sdt)
        return;
    const NrCgSdt &s = c->rrc_inactive.sdt.cg;
    u.cg_SDT_Configuration_r17_present = 1;
    auto &sc = u.cg_SDT_Configuration_r17;
    sc.sdt_SSB_Subset_r17_present = 1;
    uint64_t ssb = 0;
    for (int i = 0; i < c->ssb_l; i++)
        if ((s.ssb_subset >> i) & 1)
            ssb |= UINT64_C(1) << (c->ssb_l - 1 - i);
    sc.sdt_SSB_Subset_r17.choice = c->ssb_l == 4 ? 0 : c->ssb_l == 8 ? 1 : 2;
    set_bits(&sc.sdt_SSB_Subset_r17.u.shortBitmap_r17, ssb, c->ssb_l);
    sc.sdt_SSB_PerCG_PUSCH_r17_present = 1;
    sc.sdt_SSB_PerCG_PUSCH_r17 = s.ssb_per_pusch_idx;
    sc.sdt_DMRS_Ports_r17_present = 1;
    const int n = g.dmrs.type ? 12 : 8;
    uint64_t ports = 0;
    for (int i = 0; i < s.n_dmrs; i++)
        ports |= UINT64_C(1) << (n - 1 - s.dmrs_ports[i]);
    sc.sdt_DMRS_Ports_r17.choice = g.dmrs.type ? 1 : 0;
    set_bits(&sc.sdt_DMRS_Ports_r17.u.dmrsType1_r17, ports, n);
    sc.sdt_NrofDMRS_Sequences_r17_present = 1;
    sc.sdt_NrofDMRS_Sequences_r17 = 1;
}

// The dissector's view of a CellGroupConfig carrying the PRACH of BWP #0 and
// the grant @p g (empty after a failed check).
std::string
rrc_text(const NrCell *c, const NrCgConfig &g)
{
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 0;
    cg->spCellConfig_present = 1;
    NrRrc_SpCellConfig &sp = cg->spCellConfig;
    sp.reconfigurationWithSync_present = 1;
    NrRrc_ReconfigurationWithSync &rws = sp.reconfigurationWithSync;
    rws.newUE_Identity = 0x4601;
    rws.t304 = 5;
    rws.spCellConfigCommon_present = 1;
    NrRrc_ServingCellConfigCommon &scc = rws.spCellConfigCommon;
    scc.ss_PBCH_BlockPower = -10;
    scc.uplinkConfigCommon_present = 1;
    scc.uplinkConfigCommon.initialUplinkBWP_present = 1;
    NrRrc_BWP_UplinkCommon &ulc = scc.uplinkConfigCommon.initialUplinkBWP;
    const NrUlBwp *b = &c->ul_bwp[0];
    enb_build_nr_bwp_uplink_common(c, b, &ulc, 0, 1, 0, nullptr);
    sp.spCellConfigDedicated_present = 1;
    NrRrc_ServingCellConfig &sc = sp.spCellConfigDedicated;
    sc.uplinkConfig_present = 1;
    sc.uplinkConfig.initialUplinkBWP_present = 1;
    NrRrc_BWP_UplinkDedicated &ul = sc.uplinkConfig.initialUplinkBWP;
    ul.configuredGrantConfig_present = 1;
    ul.configuredGrantConfig.choice = 1;
    fill_cg(&ul.configuredGrantConfig.u.setup, g, b, c);
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    const int ok = asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err);
    EXPECT_EQ(ok, 1) << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    EXPECT_GT(cg_len, 0);
    if (ok != 1 || cg_len <= 0) {
        asn1_free(cg_buf);
        return "";
    }
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    EXPECT_GT(len, 0);
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    return out;
}

class RaRrc : public RaCell
{
  protected:
    void SetUp() override
    {
        RaCell::SetUp();
        if (system("command -v tshark >/dev/null 2>&1") != 0)
            skip = true;
        bwps[0].n_fixed_slots = 40;
        bwps[0].fixed_mcs = static_cast<int8_t *>(tvk_malloc(40));
        memset(bwps[0].fixed_mcs, -1, 40);
    }
    void TearDown() override
    {
        tvk_free(bwps[0].fixed_mcs);
        RaCell::TearDown();
    }
    bool skip = false;
};

TEST_F(RaRrc, RachConfigCommonAndConfiguredGrant)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    prach();
    nr_parse_configured_grant(cell, &bwps[0], &bwps[0].cg_config,
                              parse("{l_crb: 6, periodicity: 10, configuration_type: 'type1',"
                                    " mcs: 7}"),
                              0);
    const std::string out = rrc_text(cell, bwps[0].cg_config);
    expect_in_order(out, {
                                 "prach-ConfigurationIndex: 159",
                                 "msg1-FDM: one",
                                 "msg1-FrequencyStart: 7",
                                 "zeroCorrelationZoneConfig: 15",
                                 "preambleReceivedTargetPower: -110",
                                 "preambleTransMax: n7",
                                 "powerRampingStep: dB4",
                                 "ra-ResponseWindow: sl10",
                                 "one: n8",
                                 "ra-ContentionResolutionTimer: sf64",
                                 "l139: 1",
                                 "msg1-SubcarrierSpacing: kHz30",
                                 "restrictedSetConfig: unrestrictedSet",
                                 "resourceAllocation: resourceAllocationType1",
                                 "periodicity: sym10x14",
                                 // RBs 76..81 of 106: RIV 106 x 5 + 76.
                                 "frequencyDomainAllocation: 009780",
                                 "decimal value 606]",
                                 "mcsAndTBS: 7",
                         });
}

TEST_F(RaRrc, OtherPartitionAndFormat)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    // A long format on an FDD carrier, "4" SSBs per RO with 12 contention
    // preambles of 32, FDM 2, a type-A restricted set.
    cell->is_tdd = 0;
    cell->prach_config_index = 16;
    memset(cell->tdd.ul_symbs, 14, sizeof(cell->tdd.ul_symbs));
    prach("msg1_fdm: 2, ssb_per_prach_occasion: '4', cb_preambles_per_ssb: 6,"
          " total_number_of_ra_preambles: 32",
          ", root_sequence_index_unused: 0",
          "msg1_frequency_start: 20, zero_correlation_zone_config: 3,"
          " preamble_received_target_power: -90, preamble_trans_max: 200,"
          " power_ramping_step: 0, ra_response_window: 20,"
          " restricted_set_config: 'restricted_set_type_a', ra_contention_resolution_timer: 8, ");
    nr_parse_configured_grant(cell, &bwps[0], &bwps[0].cg_config,
                              parse("{l_crb: 4, periodicity: 1280, configuration_type:"
                                    " 'type2_dynamic', mcs_table: 'qam256', tf_precoding: true}"),
                              0);
    const std::string out = rrc_text(cell, bwps[0].cg_config);
    expect_in_order(out, {
                                 "prach-ConfigurationIndex: 16",
                                 "msg1-FDM: two",
                                 "msg1-FrequencyStart: 20",
                                 "zeroCorrelationZoneConfig: 3",
                                 "preambleReceivedTargetPower: -90",
                                 "preambleTransMax: n200",
                                 "powerRampingStep: dB0",
                                 "ra-ResponseWindow: sl20",
                                 "totalNumberOfRA-Preambles: 32",
                                 "four: 6",
                                 "ra-ContentionResolutionTimer: sf8",
                                 "l839: 1",
                                 "restrictedSetConfig: restrictedSetTypeA",
                                 "mcs-Table: qam256",
                                 "transformPrecoder: enabled",
                                 "periodicity: sym1280x14",
                         });
    EXPECT_EQ(out.find("msg1-SubcarrierSpacing"), std::string::npos) << out;
    EXPECT_EQ(out.find("rrc-ConfiguredUplinkGrant"), std::string::npos) << out;
}

TEST_F(RaRrc, FeaturePartitions)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    JSONValue *o = prach("",
                         ", prach_feature_preambles_list: ["
                         "{feature_combination: ['redcap'], preambles_per_ssb: 4},"
                         " {feature_combination: ['sdt', 'msg3_rep'], preambles_per_ssb: 6,"
                         " rsrp_threshold: -100},"
                         " {feature_combination: ['eredcap'], preamble_start: 40,"
                         " preambles_per_ssb: 2}]");
    bwps[0].msg3_rep_num = 2;
    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
    nr_parse_configured_grant(cell, &bwps[0], &bwps[0].cg_config,
                              parse("{l_crb: 6, periodicity: 20, configuration_type:"
                                    " 'type2_immediate'}"),
                              0);
    EXPECT_EQ(bwps[0].features.part[0].preamble_start, 8);
    EXPECT_EQ(bwps[0].features.part[1].preamble_start, 12);
    const std::string out = rrc_text(cell, bwps[0].cg_config);
    // The dissector reads startPreambleForThisPartition-r17 with the range
    // of an earlier release (from 1, the modules here start at 0), and
    // knows no eRedCap-r18: the starts and the third feature are not
    // compared.
    expect_in_order(out, {
                                 "featureCombinationPreamblesList-r17: 3 items",
                                 "redCap-r17: true",
                                 "numberOfPreamblesPerSSB-ForThisPartition-r17: 4",
                                 "smallData-r17: true",
                                 "msg3-Repetitions-r17: true",
                                 "numberOfPreamblesPerSSB-ForThisPartition-r17: 6",
                                 "rsrp-ThresholdSSB-r17: -101dBm <= SS-RSRP < -100dBm (56)",
                                 "numberOfPreamblesPerSSB-ForThisPartition-r17: 2",
                                 "periodicity: sym20x14",
                         });
}

TEST_F(RaRrc, CgSdtConfiguration)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    prach();
    cell->ssb_bitmap = 0xff;
    cell->feature_mask = NR_FEATURE_SDT;
    ASSERT_EQ(nr_parse_rrc_inactive(
                      cell, parse("{rrc_inactive: {ran_paging_cycle: 32, sdt: {"
                                  "ul_data_volume_threshold: 1000, t319a: 1000,"
                                  " configured_grant: {time_alignment_timer: 500,"
                                  " grant: {l_crb: 6, periodicity: 20},"
                                  " ssb_per_cg_pusch: '2', ssb_subset_bitmap: '11010000',"
                                  " dmrs_ports_bitmap: '0110'}}}}")),
              0);
    const std::string out = rrc_text(cell, cell->rrc_inactive.sdt.cg.grant);
    expect_in_order(out, {
                                 "periodicity: sym20x14",
                                 "mcsAndTBS: 4",
                                 "cg-SDT-Configuration-r17",
                                 "mediumBitmap-r17: d0",
                                 "sdt-SSB-PerCG-PUSCH-r17: two",
                                 "dmrsType1-r17: 60",
                                 "sdt-NrofDMRS-Sequences-r17: 1",
                         });
}

} // namespace
