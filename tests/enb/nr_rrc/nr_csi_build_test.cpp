// The CSI configuration of an NR UE: its report list and aperiodic trigger
// states made at UE creation, the CSI-MeasConfig of the PCell (what is
// written before and after the periodic reports have their PUCCH
// resource, checked by tshark's nr-rrc dissector), the reports of an SCell
// (carrier field, release of their ids) and the aperiodic trigger timer.
#include "enb/nr_rrc/nr_csi_build.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_rrc_pcap::expect_in_order;

// The shell's `command -v` exits with 0 only when it finds tshark on the PATH, and its output is
// discarded. Tests that need the dissector call this and skip themselves when it returns false.
bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// Three periodic reports (CQI every 20 slots, CRI-RSRP every 40, CRI-RI-CQI
// with a non-PMI port list every 80) and two aperiodic ones on the cell's
// NZP CSI-RS and CSI-IM resources.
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
        " resource_type: 'periodic'}, {csi_rsc_config_id: 7, csi_im_resource_set_list: [0],"
        " resource_type: 'periodic'}],"
        " csi_report_config: [{resources_for_channel_measurement: 0,"
        " csi_im_resources_for_interference: 7, report_config_type: 'aperiodic', period: 4,"
        " codebook_config: {ri_restriction: '00000001', subset_restriction: '101101'}},"
        " {resources_for_channel_measurement: 0, csi_im_resources_for_interference: 7,"
        " report_config_type: 'periodic', period: 20,"
        " codebook_config: {ri_restriction: '00000011', subset_restriction: '111111'}},"
        " {resources_for_channel_measurement: 0, report_quantity: 'CRI_RSRP',"
        " report_config_type: 'periodic', period: 40},"
        " {resources_for_channel_measurement: 0, report_quantity: 'CRI_RSRP',"
        " report_config_type: 'aperiodic', period: 4},"
        " {resources_for_channel_measurement: 0, csi_im_resources_for_interference: 7,"
        " report_quantity: 'CRI_RI_CQI', report_config_type: 'periodic', period: 80,"
        " non_pmi_port_indication: [[[1], null]]}]}";

// A test first gives the cell a configuration and allocates `ue`, through start() or, in the
// RedCap test, by itself. Only then can reports() read the live list and meas_config_view() build
// the message from the UE's current state, so calling the latter before and after PUCCH allocation
// shows the difference.
class NrCsiBuild : public nr_cell_test::NrCellEnb
{
  protected:
    void start()
    {
        std::string k = nr_cell_test::nr_cell_keys;
        // The 12 is the length of "sr_period: 0", so the whole key and value are replaced. The
        // text must occur in the shared keys: otherwise find() gives npos and replace() throws.
        k.replace(k.find("sr_period: 0"), 12, "sr_period: 20");
        // `csi_rs` starts with a comma because it continues the cell object; the closing brace
        // comes after it.
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" + csi_rs + "}");
        ue = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
    }
    // The list is circular with its head inside the serving cell, so the walk ends when it is back
    // at the head, and an empty list gives an empty vector. The vector is a snapshot of borrowed
    // pointers: reports added or released later do not change it, so call this again after such a
    // step.
    std::vector<NrUeCsiReport *> reports(NrUeServCell *owner)
    {
        std::vector<NrUeCsiReport *> v;
        for (ListHead *it = owner->csi_reports.next; it != &owner->csi_reports; it = it->next)
            v.push_back(list_entry(it, NrUeCsiReport, link));
        return v;
    }
    // The PCell's CSI-MeasConfig in a CellGroupConfig inside an
    // RRCReconfiguration, as tshark shows it; @p n_written: reports written.
    std::string meas_config_view(int *n_written)
    {
        // The cell group is encoded on its own first, because the outer message carries it as an
        // octet string and not as a nested structure.
        auto *cg = static_cast<NrRrc_CellGroupConfig *>(
                asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
        // Optional members are encoded only when their present flag is set, so both levels down to
        // the serving cell configuration are flagged by hand. The builder is expected to set the
        // flag of csi_MeasConfig itself.
        cg->spCellConfig_present = 1;
        cg->spCellConfig.spCellConfigDedicated_present = 1;
        NrRrc_ServingCellConfig &scc = cg->spCellConfig.spCellConfigDedicated;
        enb_build_nr_csi_meas_config(ue->serv_cells[0], &scc);
        EXPECT_TRUE(scc.csi_MeasConfig_present);
        *n_written = (int)scc.csi_MeasConfig.u.setup.csi_ReportConfigToAddModList.count;
        ASN1Error err;
        memset(&err, 0, sizeof(err));
        // Checking the constraints before encoding names the offending field through err.path,
        // which a bare encoding failure would not.
        EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
                << err.path << ": " << err.message;
        uint8_t *cg_buf = nullptr;
        const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
        // The encoded bytes are in their own buffer, so the tree can go now. The report count had
        // to be read before this.
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
        EXPECT_GT(cg_len, 0);
        auto *msg = static_cast<NrRrc_DL_DCCH_Message *>(
                asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
        // No choice selector on this path is assigned, so the code relies on a fresh message
        // already selecting c1, rrcReconfiguration and its critical extension.
        auto &ies = msg->message.u.c1.u.rrcReconfiguration.criticalExtensions.u.rrcReconfiguration;
        ies.secondaryCellGroup_present = 1;
        // The message takes over `cg_buf`, which is released along with it below and must not be
        // freed separately.
        ies.secondaryCellGroup.buf = cg_buf;
        // A failed encoding can leave a negative length, which the unsigned cast would turn into a
        // huge one; it is clamped to 0.
        ies.secondaryCellGroup.len = (uint64_t)(cg_len > 0 ? cg_len : 0);
        uint8_t *buf = nullptr;
        const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
        asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
        std::string out;
        // tshark runs only if both encodings gave bytes; otherwise the returned text is empty.
        if (len > 0 && cg_len > 0)
            out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
        asn1_free(buf);
        return out;
    }
    NrUeCtx *ue = nullptr;
};

// At creation: one report per configuration in order with ids 0..4, one
// trigger state per aperiodic configuration holding its report.
TEST_F(NrCsiBuild, ReportsAndTriggerStatesAtCreation)
{
    start();
    NrUeServCell *pc = ue->serv_cells[0];
    const NrCsiCfg &c = pc->cell->csi;
    const std::vector<NrUeCsiReport *> r = reports(pc);
    ASSERT_EQ(r.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(r[i]->id, i);
        // Equal addresses show that a report refers to the cell's own configuration entry and not
        // to a copy.
        EXPECT_EQ(r[i]->crc, &c.report[i]);
        EXPECT_EQ(r[i]->sc, pc);
        // No report has a PUCCH resource yet; nr_ue_allocate_periodic_csi() hands them out later.
        EXPECT_EQ(r[i]->rsc, nullptr);
    }
    // One bit per id in use: ids 0 to 4 give 0x1f.
    EXPECT_EQ(pc->csi_report_ids, 0x1fu);
    // Configurations 0 and 3 are the aperiodic ones, so trigger state 0 holds report 0 and trigger
    // state 1 holds report 3.
    ASSERT_EQ(pc->ap_csi_trigger_count, 2);
    EXPECT_EQ(pc->ap_csi_triggers[0].reports[0], r[0]);
    EXPECT_EQ(pc->ap_csi_triggers[1].reports[0], r[3]);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(pc->ap_csi_triggers[i].index, i);
        EXPECT_EQ(pc->ap_csi_triggers[i].associated_reports_count, 1);
        EXPECT_EQ(pc->ap_csi_triggers[i].state, NR_UE_CSI_APERIODIC_IDLE);
    }
}

// Before the periodic reports have their PUCCH resource only the aperiodic
// ones are sent; once placed, all five in list order, the periodic ones
// with their resource's slot offset and id, the non-PMI port list with the
// configured port of rank 1 and no rank-2 list.
TEST_F(NrCsiBuild, PeriodicReportsWaitForTheirPucchResource)
{
    start();
    if (!have_tshark())
        GTEST_SKIP() << "tshark skipped";
    int n = 0;
    std::string v = meas_config_view(&n);
    // Five reports exist, but the three periodic ones are held back, leaving ids 0 and 3. Ids are
    // not renumbered for sending.
    EXPECT_EQ(n, 2);
    // Ids 0 and 3 are expected twice: first in the report list, then again after "setup: 2 items",
    // where the trigger states refer to them.
    expect_in_order(v, {"csi-ReportConfigToAddModList: 2 items", "reportConfigId: 0",
                        "resourcesForChannelMeasurement: 0", "csi-IM-ResourcesForInterference: 7",
                        "reportConfigType: aperiodic", "reportConfigId: 3",
                        "reportQuantity: cri-RSRP", "aperiodicTriggerStateList: setup",
                        "setup: 2 items", "reportConfigId: 0", "reportConfigId: 3"});
    // The check after this one expects b4 because the six configured bits 101101 are padded on the
    // right to 10110100.
    EXPECT_EQ(v.find("reportConfigType: periodic"), std::string::npos);
    // The subset restriction goes out in the order it was configured.
    EXPECT_NE(v.find("twoTX-CodebookSubsetRestriction: b4 [bit length 6"), std::string::npos) << v;

    ASSERT_EQ(nr_ue_allocate_periodic_csi(ue), 0);
    const std::vector<NrUeCsiReport *> r = reports(ue->serv_cells[0]);
    // These two are asserted because their fields are read below. That report 4 was placed too
    // shows in the count of 5.
    ASSERT_NE(r[1]->rsc, nullptr);
    ASSERT_NE(r[2]->rsc, nullptr);
    v = meas_config_view(&n);
    EXPECT_EQ(n, 5);
    // Slot offsets and resource ids are taken from the allocation and not written as constants, so
    // the test holds wherever the allocator places the reports.
    expect_in_order(v, {"csi-ReportConfigToAddModList: 5 items",
                        "reportConfigId: 0",
                        "reportConfigId: 1",
                        "reportConfigType: periodic",
                        "reportSlotConfig: slots20",
                        "slots20: " + std::to_string(r[1]->rsc->rsc.slot_offset),
                        "pucch-Resource: " + std::to_string(r[1]->rsc->id),
                        "cqi-FormatIndicator: widebandCQI",
                        "pmi-FormatIndicator: widebandPMI",
                        "cqi-Table: table1",
                        "reportConfigId: 2",
                        "reportSlotConfig: slots40",
                        "slots40: " + std::to_string(r[2]->rsc->rsc.slot_offset),
                        "pucch-Resource: " + std::to_string(r[2]->rsc->id),
                        "reportConfigId: 3",
                        "reportConfigId: 4",
                        "reportSlotConfig: slots80",
                        "reportQuantity: cri-RI-CQI",
                        "non-PMI-PortIndication: 1 item",
                        "portIndex2",
                        "rank1-2: 1"});
    // The configured port list is [[1], null]: the first entry becomes "rank1-2: 1", the null one
    // must leave its field out.
    EXPECT_EQ(v.find("rank2-2"), std::string::npos);
    nr_ue_scell_free_pucch(ue);
}

// The reports of an SCell join the PCell's list with the lowest free ids,
// carry the SCell's index, and leave with it; their ids are used again.
TEST_F(NrCsiBuild, ScellReportsCarryTheirCarrierAndFreeTheirIds)
{
    start();
    NrUeServCell *pc = ue->serv_cells[0];
    // Index 3 is marked as taken by hand, since the SCell is created here directly with that
    // index.
    ue->scell_idx_alloc_bmp |= 1u << 3;
    // The SCell uses the same cell as the PCell, so both have identical CSI configurations and any
    // difference in the built reports comes from the serving cell alone.
    NrUeServCell *s = nr_ue_scell_new(ue, nr_cell(0), 3, 0, nullptr);
    ASSERT_NE(s, nullptr);
    s->table_pos = 1;
    ue->serv_cells[ue->n_serv_cells++] = s;
    const NrCsiReport *ap = &s->cell->csi.report[3];
    // The PCell owns the list and the SCell is the one reported on. Ids 0 to 4 are taken, so the
    // new report gets 5.
    NrUeCsiReport *sr = nr_ue_add_csi_report_config(ue, pc, s, ap);
    EXPECT_EQ(sr->id, 5);
    // Trigger state 0 now holds two reports, the PCell's report 0 and the SCell's, so the release
    // below has an entry to remove from it.
    NrUeApCsiTrigger *t = &pc->ap_csi_triggers[0];
    t->reports[t->associated_reports_count++] = sr;

    // The structure is on the stack, so it is zeroed before each build and only its contents are
    // freed afterwards.
    NrRrc_CSI_ReportConfig rc;
    memset(&rc, 0, sizeof(rc));
    enb_build_nr_csi_report_config(ue, sr, &rc);
    EXPECT_EQ(rc.reportConfigId, 5u);
    EXPECT_TRUE(rc.carrier_present);
    EXPECT_EQ(rc.carrier, 3u);
    asn1_free_contents(asn1_type_nr_rrc_CSI_ReportConfig, &rc);
    memset(&rc, 0, sizeof(rc));
    // This is the PCell's report from the same configuration entry as `ap`; only the missing
    // carrier field sets it apart.
    enb_build_nr_csi_report_config(ue, reports(pc)[3], &rc);
    EXPECT_FALSE(rc.carrier_present);
    asn1_free_contents(asn1_type_nr_rrc_CSI_ReportConfig, &rc);

    // Only the reports of a table position at or after the first one.
    auto *scc = static_cast<NrRrc_ServingCellConfig *>(
            asn1_new_value(asn1_type_nr_rrc_ServingCellConfig));
    // The report builder is called directly here, so the test itself has to flag the
    // CSI-MeasConfig as present and select its setup branch.
    scc->csi_MeasConfig_present = 1;
    scc->csi_MeasConfig.choice = 1;
    // With 1 as the first table position, the five reports of the PCell at position 0 are passed
    // over and only the SCell's is added.
    EXPECT_EQ(enb_build_nr_csi_pcell_report_configs(ue, scc, 0, 1), 1);
    EXPECT_EQ(scc->csi_MeasConfig.u.setup.csi_ReportConfigToAddModList.elems[0].reportConfigId, 5u);
    asn1_free_value(asn1_type_nr_rrc_ServingCellConfig, scc);

    const uint32_t stamp = t->stamp;
    // The SCell leaves the table before it is freed, so no entry points to released memory.
    // Neither `s` nor `sr` may be used after the next call.
    ue->serv_cells[--ue->n_serv_cells] = nullptr;
    nr_ue_scell_free2(s, 1);
    // The count falls from 2 to 1 and the PCell's report stays in the first place. The stamp must
    // differ from the saved one, which marks the state as changed.
    EXPECT_EQ(t->associated_reports_count, 1);
    EXPECT_EQ(t->reports[0], reports(pc)[0]);
    EXPECT_NE(t->stamp, stamp);
    EXPECT_EQ(reports(pc).size(), 5u);
    // Bit 5 is cleared again, taking the mask from 0x3f back to 0x1f.
    EXPECT_EQ(pc->csi_report_ids, 0x1fu);
    // `ap` is still valid because it points into the cell's configuration, not into the freed
    // SCell. The PCell is both owner and subject this time, and id 5 is handed out anew.
    NrUeCsiReport *again = nr_ue_add_csi_report_config(ue, pc, pc, ap);
    EXPECT_EQ(again->id, 5);
}

// The expiry of a trigger state's timer makes it due for the next UL grant.
TEST_F(NrCsiBuild, TriggerTimerMakesTheStateDue)
{
    start();
    NrUeServCell *pc = ue->serv_cells[0];
    NrUeApCsiTrigger *t = &pc->ap_csi_triggers[1];
    // With the tick at T, the timer is due at T+2. The run to T+1 must therefore leave the state
    // idle and the mask empty.
    lte_timer_start(&t->timer, enb->wheel.tick + 2);
    lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + 1);
    EXPECT_EQ(t->state, NR_UE_CSI_APERIODIC_IDLE);
    EXPECT_EQ(pc->ap_csi_pending_mask, 0u);
    // The target is computed from the wheel's present tick, so it lies at or past T+2 whether or
    // not the first run moved the tick.
    lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + 2);
    EXPECT_EQ(t->state, NR_UE_CSI_APERIODIC_TRIGGER);
    // The mask has one bit per trigger state index: index 1 gives 1 << 1 = 2.
    EXPECT_EQ(pc->ap_csi_pending_mask, 2u);
}

// A RedCap UE: the periodic report on the carrier-wide UL BWP (normal UEs
// only) is not made for it, nor sent; the CSI resource configurations of
// the DL BWP it may not use are left out, the others carry the UE's own
// index of their BWP.
TEST_F(NrCsiBuild, RedcapUeSkipsTheBwpsOfNormalUes)
{
    // start() is not used because this cell needs its own BWP and CSI configuration and a RedCap
    // UE.
    std::string k = nr_cell_test::nr_cell_keys;
    k.replace(k.find("sr_period: 0"), 12, "sr_period: 20");
    const std::string ss =
            "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";
    auto dl = [&](int len) {
        return "{dl_bwp_rb_start: 0, dl_bwp_l_crb: " + std::to_string(len) +
               ", dl_bwp_access: 'redcap_only', pdcch: {" + ss + "}, pdsch: {}}";
    };
    auto ul = [](int len, const std::string &more) {
        return "{ul_bwp_rb_start: 0, ul_bwp_l_crb: " + std::to_string(len) +
               ", ul_bwp_access: 'redcap_only', pucch: {}, pusch: {}" + more + "}";
    };
    // The listed BWPs get the cell's ids 1 and 2, after the carrier-wide BWP 0. The RedCap UE
    // starts on id 1, so cell ids 1 and 2 become its own indices 0 and 1.
    const std::string bwps = ", dl_bwp: [" + dl(51) + ", " + dl(40) + "], ul_bwp: [" +
                             ul(51, ", prach: {root_sequence_index: 10}") + ", " + ul(40, "") +
                             "], redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1}";
    // Resource configurations 0 and 1 are on DL BWP 0, 2 and 3 on DL BWP 2. Report 0 uses the
    // first pair and UL BWP 0; reports 1 and 2 use the second pair.
    const std::string csi =
            ", csi_rs: {nzp_csi_rs_resource: [{csi_rs_id: 5, frequency_domain_allocation:"
            " 'other', bitmap: '000001', n_ports: 2, first_symb: 12, cdm_type: 'fd_cdm2',"
            " density: '1', rb_start: 0, power_control_offset: 0, period: 10, offset: 1}],"
            " nzp_csi_rs_resource_set: [{csi_rs_set_id: 1, nzp_csi_rs_resources: [5],"
            " repetition: false}],"
            " csi_im_resource: [{csi_im_id: 0, pattern: 1, subcarrier_location: 4,"
            " symbol_location: 13, rb_start: 0, period: 10, offset: 1}],"
            " csi_im_resource_set: [{csi_im_set_id: 0, csi_im_resources: [0]}],"
            " csi_resource_config: [{csi_rsc_config_id: 0, nzp_csi_rs_resource_set_list: [1],"
            " resource_type: 'periodic', bwp_id: 0}, {csi_rsc_config_id: 1,"
            " csi_im_resource_set_list: [0], resource_type: 'periodic', bwp_id: 0},"
            " {csi_rsc_config_id: 2, nzp_csi_rs_resource_set_list: [1],"
            " resource_type: 'periodic', bwp_id: 2}, {csi_rsc_config_id: 3,"
            " csi_im_resource_set_list: [0], resource_type: 'periodic', bwp_id: 2}],"
            " csi_report_config: [{resources_for_channel_measurement: 0,"
            " csi_im_resources_for_interference: 1, report_config_type: 'periodic', period: 20,"
            " ul_bwp_id: 0},"
            " {resources_for_channel_measurement: 2, csi_im_resources_for_interference: 3,"
            " report_config_type: 'periodic', period: 20, ul_bwp_id: 2},"
            " {resources_for_channel_measurement: 2, csi_im_resources_for_interference: 3,"
            " report_config_type: 'aperiodic', period: 4}]}";
    build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
          ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" + bwps + csi + "}");
    NrCell *c = nr_cell(0);
    // The test depends on this: BWP 0 must be for normal UEs, or there would be no reason to skip
    // report 0.
    ASSERT_EQ(c->ul_bwp[0].access, NR_UL_BWP_ACCESS_NORMAL);
    ue = nr_ue_alloc1(c, -1, nullptr, 0, 1);
    ASSERT_NE(ue, nullptr);
    ASSERT_NE(ue->redcap_type, 0);
    NrUeServCell *pc = ue->serv_cells[0];
    const std::vector<NrUeCsiReport *> r = reports(pc);
    // Ids count the reports made, not the configuration entries: entry 1 becomes id 0 and entry 2
    // becomes id 1.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->crc, &c->csi.report[1]);
    EXPECT_EQ(r[1]->crc, &c->csi.report[2]);
    EXPECT_EQ(r[0]->id, 0);
    ASSERT_EQ(nr_ue_allocate_periodic_csi(ue), 0);
    // Without this resource the periodic report would be held back and only the aperiodic one
    // sent.
    ASSERT_NE(r[0]->rsc, nullptr);
    // The skip comes this late so that the checks on the UE's own report list also run without
    // tshark.
    if (!have_tshark())
        GTEST_SKIP() << "tshark skipped";
    int n = 0;
    const std::string v = meas_config_view(&n);
    EXPECT_EQ(n, 2);
    // The cell's DL BWP 2 is the UE's second DL BWP (index 1).
    expect_in_order(v, {"csi-ResourceConfigToAddModList: 2 items", "csi-ResourceConfigId: 2",
                        "bwp-Id: 1", "csi-ResourceConfigId: 3", "bwp-Id: 1",
                        "csi-ReportConfigToAddModList: 2 items", "reportConfigId: 0",
                        "resourcesForChannelMeasurement: 2", "uplinkBandwidthPartId: 1",
                        "reportConfigId: 1"});
    // Together with the expected count of two items, which are 2 and 3, this shows that the
    // configurations on DL BWP 0 were left out.
    EXPECT_EQ(v.find("csi-ResourceConfigId: 0"), std::string::npos);
    nr_ue_scell_free_pucch(ue);
}

} // namespace
