// The UE-level uplink and CSI configuration of an NR UE, built for a UE of
// an in-process cell after its periodic resources were placed: the
// UplinkConfig and the CSI-MeasConfig of the PCell's ServingCellConfig,
// inside a CellGroupConfig, pass the constraint check of the NR RRC
// descriptors and tshark (nr-rrc) decodes them. The rules checked against
// tshark's view: the PUCCH resource sets and ids (the HARQ-ACK resources
// first, then the UE's SR and CSI resources with their own ids), the SR
// period and offset of the placed resource, the periodic CSI report's
// period, offset and PUCCH resource, the aperiodic trigger states, and the
// PUSCH DMRS and transform precoding.
#include "enb/nr_rrc/nr_ul_cfg_build.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;
using nr_rrc_pcap::expect_in_order;

bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// Explicit CSI resources of a 2-antenna cell: one periodic NZP CSI-RS set,
// one CSI-IM set, and three reports: a periodic CQI report, a periodic
// CRI-RSRP report and an aperiodic CQI report.
const std::string csi_rs =
        ", csi_rs: {nzp_csi_rs_resource: [{csi_rs_id: 5, frequency_domain_allocation: 'other',"
        " bitmap: '000001', n_ports: 2, first_symb: 12, cdm_type: 'fd_cdm2', density: '1',"
        " rb_start: 0, power_control_offset: 0, period: 10, offset: 1,"
        " qcl_info_periodic_csi_rs: 0}],"
        " nzp_csi_rs_resource_set: [{csi_rs_set_id: 1, nzp_csi_rs_resources: [5],"
        " repetition: false}],"
        " csi_im_resource: [{csi_im_id: 0, pattern: 1, subcarrier_location: 4,"
        " symbol_location: 13, rb_start: 0, period: 10, offset: 1}],"
        " csi_im_resource_set: [{csi_im_set_id: 0, csi_im_resources: [0]}],"
        " csi_resource_config: [{csi_rsc_config_id: 0, nzp_csi_rs_resource_set_list: [1],"
        " resource_type: 'periodic'}, {csi_rsc_config_id: 1, csi_im_resource_set_list: [0],"
        " resource_type: 'periodic'}],"
        " csi_report_config: [{resources_for_channel_measurement: 0,"
        " csi_im_resources_for_interference: 1, report_config_type: 'periodic', period: 20,"
        " codebook_config: {ri_restriction: '00000011', subset_restriction: '111111'}},"
        " {resources_for_channel_measurement: 0, report_quantity: 'CRI_RSRP',"
        " report_config_type: 'periodic', period: 40},"
        " {resources_for_channel_measurement: 0, csi_im_resources_for_interference: 1,"
        " report_config_type: 'aperiodic', period: 4,"
        " codebook_config: {ri_restriction: '00000001', subset_restriction: '111111'}}]}";

// One layout of the tests: edits of the fixture's cell keys.
struct Layout {
    const char *name;
    std::vector<std::pair<std::string, std::string>> edits;
    int n_short, n_long; ///< HARQ-ACK resources per UE
    int sr_period;
    bool tf_precoding; ///< PUSCH with transform precoding, msg3 without
    int dmrs_add_pos;
};

std::string
cell_text(const Layout &l)
{
    std::string k = nr_cell_test::nr_cell_keys;
    std::vector<std::pair<std::string, std::string>> edits = l.edits;
    edits.push_back({"sr_period: 0", "sr_period: " + std::to_string(l.sr_period)});
    for (const auto &e : edits) {
        const size_t p = k.find(e.first);
        EXPECT_NE(p, std::string::npos) << e.first;
        if (p != std::string::npos)
            k.replace(p, e.first.size(), e.second);
    }
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" + csi_rs + "}";
}

// The CellGroupConfig of @p ue with the PCell's UplinkConfig and
// CSI-MeasConfig, checked, UPER encoded inside an RRCReconfiguration and
// shown by tshark.
template <typename Fill>
std::string
scc_view(Fill fill)
{
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 0;
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    fill(cg, &cg->spCellConfig.spCellConfigDedicated);
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    EXPECT_GT(cg_len, 0);
    if (cg_len <= 0) {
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
    ies.secondaryCellGroup.buf = cg_buf;
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    EXPECT_GT(len, 0);
    std::string out;
    if (len > 0)
        out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    return out;
}

std::string
cell_group_view(NrUeCtx *ue, int *n_reports)
{
    NrUeServCell *pc = ue->serv_cells[0];
    return scc_view([&](NrRrc_CellGroupConfig *cg, NrRrc_ServingCellConfig *scc) {
        scc->uplinkConfig_present = 1;
        int dci_changed = 0;
        enb_build_nr_uplink_config(&pc->ul, &scc->uplinkConfig, cg, 1, 1,
                                   NR_UL_CFG_CHAN_PUSCH_PUCCH, &dci_changed);
        enb_build_nr_csi_meas_config(pc, scc);
        *n_reports = scc->csi_MeasConfig_present
                             ? (int)scc->csi_MeasConfig.u.setup.csi_ReportConfigToAddModList.count
                             : 0;
    });
}

// SR periods of SchedulingRequestResourceConfig and their names.
std::string
sr_choice(int period)
{
    return period == 1 ? "sl1" : "sl" + std::to_string(period);
}

void
PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

using NrUlCfg = NrCellEnb;

class NrUlCfgBuild : public NrCellEnb, public testing::WithParamInterface<Layout>
{
};

TEST_P(NrUlCfgBuild, UplinkAndCsiConfig)
{
    const Layout &l = GetParam();
    build(cell_text(l));
    NrCell *c = nr_cell(0);
    NrUeCtx *ue = nr_ue_alloc1(c, -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    ASSERT_EQ(nr_ue_allocate_periodic_csi(ue), 0);
    NrUeServCell *pc = ue->serv_cells[0];
    NrUeUlBwp *b = &pc->ul.ul_bwps[0];

    // The UE's records that the builders read.
    ASSERT_EQ(b->ul_bwp->pucch.ue_short_pucch_an_rsc_count, l.n_short);
    ASSERT_EQ(b->ul_bwp->pucch.ue_long_pucch_an_rsc_count, l.n_long);
    const NrUePucchRsc *sr = static_cast<const NrUePucchRsc *>(b->sr_rsc);
    ASSERT_NE(sr, nullptr);
    // The SR takes the first id after the HARQ-ACK resources.
    EXPECT_EQ(sr->id, l.n_short + l.n_long);
    EXPECT_EQ(sr->rsc.period, l.sr_period);
    std::vector<const NrUeCsiReport *> reports;
    for (ListHead *it = pc->csi_reports.next; it != &pc->csi_reports; it = it->next)
        reports.push_back(list_entry(it, NrUeCsiReport, link));
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(reports[i]->id, i) << "ids in configuration order";
    ASSERT_NE(reports[0]->rsc, nullptr);
    ASSERT_NE(reports[1]->rsc, nullptr);
    EXPECT_EQ(reports[2]->rsc, nullptr);
    ASSERT_EQ(pc->ap_csi_trigger_count, 1);
    EXPECT_EQ(pc->ap_csi_triggers[0].reports[0], reports[2]);

    int n_reports = 0;
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark skipped";
    }
    const std::string v = cell_group_view(ue, &n_reports);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(n_reports, 3);

    // PUCCH resource sets: set 0 the short resources, set 1 the long ones.
    std::vector<std::string> want = {
            "pucch-Config: setup",
            "resourceSetToAddModList: " + std::to_string(l.n_long ? 2 : 1) + " item",
            "pucch-ResourceSetId: 0", "resourceList: " + std::to_string(l.n_short) + " item"};
    for (int k = 0; k < l.n_short; k++)
        want.push_back("PUCCH-ResourceId: " + std::to_string(k));
    if (l.n_long) {
        want.push_back("pucch-ResourceSetId: 1");
        want.push_back("resourceList: " + std::to_string(l.n_long) + " item");
        for (int k = 0; k < l.n_long; k++)
            want.push_back("PUCCH-ResourceId: " + std::to_string(l.n_short + k));
    }
    // Resources: the HARQ-ACK ones with ids 0 .. n - 1, then the UE's own.
    const int n_an = l.n_short + l.n_long;
    int n_own = 0;
    for (ListHead *it = b->pucch_rsc_list.next; it != &b->pucch_rsc_list; it = it->next)
        n_own++;
    want.push_back("resourceToAddModList: " + std::to_string(n_an + n_own) + " item");
    for (int k = 0; k < n_an; k++)
        want.push_back("pucch-ResourceId: " + std::to_string(k));
    for (ListHead *it = b->pucch_rsc_list.next; it != &b->pucch_rsc_list; it = it->next) {
        const NrUePucchRsc *r = list_entry(it, NrUePucchRsc, link);
        want.push_back("pucch-ResourceId: " + std::to_string(r->id));
        want.push_back("startingPRB: " + std::to_string(r->rsc.prb[0] - b->ul_bwp->rb_start));
    }
    // The SR resource: its period and slot offset, on its PUCCH resource.
    want.push_back("schedulingRequestResourceToAddModList: 1 item");
    want.push_back("schedulingRequestResourceId: 1");
    want.push_back("periodicityAndOffset: " + sr_choice(l.sr_period));
    if (l.sr_period > 1)
        want.push_back(sr_choice(l.sr_period) + ": " + std::to_string(sr->rsc.slot_offset));
    want.push_back("resource: " + std::to_string(sr->id));
    expect_in_order(v, want);

    // PUSCH: transform precoding and the DMRS of mapping type A.
    std::vector<std::string> pw = {"pusch-Config: setup"};
    if (l.tf_precoding) {
        pw.push_back("dmrs-UplinkForPUSCH-MappingTypeA: setup");
        pw.push_back("transformPrecodingEnabled");
        pw.push_back("transformPrecoder: enabled");
    } else {
        pw.push_back("dmrs-UplinkForPUSCH-MappingTypeA: setup");
        if (l.dmrs_add_pos != 2)
            pw.push_back("dmrs-AdditionalPosition: pos" + std::to_string(l.dmrs_add_pos));
        pw.push_back("transformPrecodingDisabled");
    }
    expect_in_order(v, pw);
    if (!l.tf_precoding) {
        EXPECT_EQ(v.find("transformPrecoder: "), std::string::npos);
    }

    // CSI reports: ids, the periodic report's period and offset on its PUCCH
    // resource, the aperiodic report's slot offsets, one trigger state.
    const NrUePucchRsc *r0 = reports[0]->rsc, *r1 = reports[1]->rsc;
    expect_in_order(v, {"csi-ReportConfigToAddModList: 3 item",
                        "reportConfigId: 0",
                        "reportConfigType: periodic",
                        "reportSlotConfig: slots20",
                        "slots20: " + std::to_string(r0->rsc.slot_offset),
                        "uplinkBandwidthPartId: 0",
                        "pucch-Resource: " + std::to_string(r0->id),
                        "reportQuantity: cri-RI-PMI-CQI",
                        "cqi-Table",
                        "reportConfigId: 1",
                        "reportSlotConfig: slots40",
                        "slots40: " + std::to_string(r1->rsc.slot_offset),
                        "pucch-Resource: " + std::to_string(r1->id),
                        "reportQuantity: cri-RSRP",
                        "reportConfigId: 2",
                        "reportConfigType: aperiodic",
                        "reportSlotOffsetList",
                        "aperiodicTriggerStateList: setup",
                        "setup: 1 item",
                        "associatedReportConfigInfoList: 1 item",
                        "reportConfigId: 2"});
    nr_ue_scell_free_pucch(ue);
}

// SRS-Config from the UE's placed SRS: the sets with their resource ids,
// usage and pathloss SSB, the resources with the placed comb offset,
// cyclic shift and slot offset; a start position above 5 goes into
// resourceMapping-r16. A rebuild for re-placed resources (reason 12) sends
// the resources without the sets.
TEST_F(NrUlCfg, SrsConfigOfPlacedSrs)
{
    const Layout l = {"srs", {}, 8, 4, 20, false, 2};
    std::string text = cell_text(l);
    text.insert(text.size() - 1,
                ", srs: {srs_symbols: [0, 0, 0, 0, 2], srs_resource: [{srs_resource_id: 1,"
                " resource_type: 'periodic', period: 10, b_srs: 1, c_srs: 13},"
                " {srs_resource_id: 2, resource_type: 'periodic', period: 10, b_srs: 1,"
                " c_srs: 13}], srs_resource_set: [{srs_resource_id_list: [1]},"
                " {srs_resource_set_id: 1, srs_resource_id_list: [2],"
                " usage: 'antenna_switching'}]}");
    build(text);
    NrUeCtx *ue = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    ASSERT_EQ(nr_ue_allocate_periodic_csi(ue), 0);
    NrUeServCell *pc = ue->serv_cells[0];
    NrUeUlBwp *b = &pc->ul.ul_bwps[0];
    ASSERT_EQ(b->ue_srs_resource_count, 2);
    ASSERT_EQ(b->ue_srs_resource_set_count, 2);
    NrUeSrsResource *r = static_cast<NrUeSrsResource *>(b->srs_resources);
    r[0].start_symb = 8;

    if (!have_tshark())
        GTEST_SKIP() << "tshark skipped";
    const std::string v = scc_view([&](NrRrc_CellGroupConfig *, NrRrc_ServingCellConfig *scc) {
        nr_rebuild_srs_configs(1, pc, scc);
    });
    const std::string slots = "sl10: ";
    expect_in_order(v, {"initialUplinkBWP",
                        "srs-Config: setup",
                        "srs-ResourceSetToAddModList: 2 items",
                        "srs-ResourceSetId: 0",
                        "srs-ResourceIdList: 1 item",
                        "SRS-ResourceId: 0",
                        "resourceType: periodic",
                        "usage: codebook",
                        "pathlossReferenceRS: ssb-Index",
                        "srs-ResourceSetId: 1",
                        "SRS-ResourceId: 1",
                        "usage: antennaSwitching",
                        "srs-ResourceToAddModList: 2 items",
                        "srs-ResourceId: 0",
                        "combOffset-n2: " + std::to_string(r[0].comb_offset),
                        "cyclicShift-n2: " + std::to_string(r[0].cyclic_shift),
                        "startPosition: 5",
                        "freqDomainPosition: " + std::to_string(r[0].freq_pos),
                        "periodicityAndOffset-p: sl10",
                        slots + std::to_string(r[0].slot_offset),
                        "resourceMapping-r16",
                        "startPosition-r16: 8",
                        "srs-ResourceId: 1",
                        "startPosition: " + std::to_string(r[1].start_symb),
                        slots + std::to_string(r[1].slot_offset)});
    EXPECT_EQ(v.find("resourceMapping-r16", v.find("srs-ResourceId: 1")), std::string::npos);

    const std::string v12 = scc_view([&](NrRrc_CellGroupConfig *, NrRrc_ServingCellConfig *scc) {
        nr_rebuild_srs_configs(12, pc, scc);
    });
    expect_in_order(v12, {"srs-Config: setup", "srs-ResourceToAddModList: 2 items"});
    EXPECT_EQ(v12.find("srs-ResourceSetToAddModList"), std::string::npos);
    nr_ue_scell_free_pucch(ue);
}

// The PUSCH rebuild writes the PUSCH-Config of every UL BWP and the serving
// cell's PUSCH settings when forced or when the UE's MCS tables were not
// sent yet, and nothing otherwise.
TEST_F(NrUlCfg, PuschRebuildOnlyWhenDue)
{
    build(cell_text({"pusch", {}, 8, 4, 20, false, 2}));
    NrUeCtx *ue = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    NrUeServCell *pc = ue->serv_cells[0];
    for (int round = 0; round < 3; round++) {
        auto *scc = static_cast<NrRrc_ServingCellConfig *>(
                asn1_new_value(asn1_type_nr_rrc_ServingCellConfig));
        int out = 0;
        nr_rebuild_pusch_configs(&pc->ul, scc, &out, round == 2);
        const bool due = round != 1;
        EXPECT_EQ(out, due ? 1 : 0) << round;
        EXPECT_EQ(scc->uplinkConfig_present, due ? 1u : 0u) << round;
        if (due) {
            EXPECT_TRUE(scc->uplinkConfig.initialUplinkBWP.pusch_Config_present);
            EXPECT_TRUE(scc->uplinkConfig.pusch_ServingCellConfig_present);
            EXPECT_EQ(scc->uplinkConfig.uplinkBWP_ToAddModList.count,
                      (uint64_t)(pc->ul.ul_bwp_count - 1));
        }
        asn1_free_value(asn1_type_nr_rrc_ServingCellConfig, scc);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Layouts, NrUlCfgBuild,
        testing::Values(Layout{"default", {}, 8, 4, 10, false, 2},
                        Layout{"fewer_an_sr20_dmrs1",
                               {{"p0_nominal: -96,",
                                 "p0_nominal: -96, ue_short_pucch_an_rsc_count: 4,"
                                 " ue_long_pucch_an_rsc_count: 2,"},
                                {"msg3_delta_power: 0}", "msg3_delta_power: 0, dmrs_add_pos: 1}"}},
                               4,
                               2,
                               20,
                               false,
                               1},
                        Layout{"tf_precoding_sr40",
                               {{"msg3_delta_power: 0}",
                                 "msg3_delta_power: 0, tf_precoding: true, msg3_tf_precoding: "
                                 "false}"}},
                               8,
                               4,
                               40,
                               true,
                               2}),
        [](const testing::TestParamInfo<Layout> &i) { return std::string(i.param.name); });

} // namespace
