// The ServingCellConfig of the PCell of a UE built on cells made in
// process (TDD and FDD, one and several DL BWPs, a RedCap-only BWP, a RedCap
// UE): inside the masterCellGroup of an RRCSetup it passes the constraint
// check and tshark's nr-rrc dissector decodes it without error; the BWP
// identifiers are positions in the UE's own list, the PDSCH-Config carries
// the MCS table and repetition the UE may use, and the HARQ process count
// matches the serving cell's processes.
#include "enb/nr_rrc/nr_scc_build.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_prach_cfg.h"
#include "enb/nr_rrc/nr_dl_common_build.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;
using nr_rrc_pcap::expect_in_order;

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";
const std::string ss = "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";

bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// A standalone TDD cell at 30 kHz with @p extra keys; @p edits replace texts
// of the shared test keys.
std::string
tdd_cell(const std::string &extra,
         const std::vector<std::pair<std::string, std::string>> &edits = {})
{
    std::string k = nr_cell_keys;
    for (const auto &[from, to] : edits)
        k.replace(k.find(from), from.size(), to);
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           sa + extra + "}";
}

// A standalone FDD cell at 15 kHz in band n1.
std::string
fdd_cell(const std::string &extra)
{
    int index = -1;
    for (int i = 0; i < nr_prach_config_fr1_paired_len && index < 0; i++)
        if (nr_prach_config_fr1_paired[i].format == PRACH_FMT_3 &&
            nr_prach_config_fr1_paired[i].x == 1)
            index = i;
    return "{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
           " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
           " ssb_period: 10, n_id_cell: 3, dmrs_type_a_pos: 3, " NR_TEST_PUCCH
           "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0}, " +
           nr_cell_test::nr_test_pdcch +
           ", root_sequence_index: 1, prach: {prach_config_index: " + std::to_string(index) +
           ", " NR_TEST_PRACH_KEYS "}, cipher_algo_pref: [], integ_algo_pref: [], sr_period: 10,"
           " drb_config: [" +
           nr_cell_test::nr_test_drb9 +
           "], inactivity_timer: 10000, cell_barred: false,"
           " intra_freq_reselection: true, q_rx_lev_min: -70, si_window_length: 20" +
           sa + extra + "}";
}

std::string
dl_bwp(int start, int len, const char *access)
{
    return "{dl_bwp_rb_start: " + std::to_string(start) + ", dl_bwp_l_crb: " + std::to_string(len) +
           ", dl_bwp_access: '" + access + "', pdcch: {" + ss + "}, pdsch: {}}";
}

std::string
ul_bwp(int start, int len, const char *access, const std::string &more = "")
{
    return "{ul_bwp_rb_start: " + std::to_string(start) + ", ul_bwp_l_crb: " + std::to_string(len) +
           ", ul_bwp_access: '" + access + "', pucch: {}, pusch: {}" + more + "}";
}

// DL BWPs 1 (RedCap only) and 2 beside BWP #0; the first active BWP is #2,
// the default one the RedCap-only #1.
const std::string three_bwps = ", dl_bwp: [" + dl_bwp(0, 51, "redcap_only") + ", " +
                               dl_bwp(51, 51, "all_ue") + "], ul_bwp: [" +
                               ul_bwp(0, 51, "redcap_only", ", prach: {root_sequence_index: 10}") +
                               ", " + ul_bwp(51, 51, "all_ue") +
                               "], redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1},"
                               " first_active_dl_bwp_id: 2, default_dl_bwp_id: 1";

// Two RedCap-only BWPs beside the carrier-wide BWP #0; RedCap initial #1,
// default #2 (a RedCap UE's position 1).
const std::string redcap_bwps = ", dl_bwp: [" + dl_bwp(0, 51, "redcap_only") + ", " +
                                dl_bwp(0, 40, "redcap_only") + "], ul_bwp: [" +
                                ul_bwp(0, 51, "redcap_only", ", prach: {root_sequence_index: 10}") +
                                ", " + ul_bwp(0, 40, "redcap_only") +
                                "], redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1},"
                                " default_dl_bwp_id: 2";

// (start, length) of a RIV over 275 PRBs (TS 38.214 5.1.2.2.2).
std::pair<int, int>
riv_decode(uint32_t v)
{
    const int n = 275, a = (int)v / n, b = (int)v % n;
    if (a + 1 + b <= n)
        return {b, a + 1};
    return {n - 1 - b, n - a + 1};
}

std::vector<uint8_t>
encode(const ASN1Type *t, void *v)
{
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(t, v, &err), 1) << err.path << ": " << err.message;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, t, v);
    EXPECT_GT(len, 0);
    std::vector<uint8_t> out;
    if (len > 0)
        out.assign(buf, buf + len);
    asn1_free(buf);
    return out;
}

// tshark's view of an RRCSetup whose masterCellGroup is @p cg.
std::string
rrc_setup_view(NrRrc_CellGroupConfig *cg)
{
    const std::vector<uint8_t> cgb = encode(asn1_type_nr_rrc_CellGroupConfig, cg);
    EXPECT_FALSE(cgb.empty());
    auto *msg =
            static_cast<NrRrc_DL_CCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_CCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 1;
    auto &setup = msg->message.u.c1.u.rrcSetup;
    setup.rrc_TransactionIdentifier = 0;
    setup.criticalExtensions.choice = 0;
    auto &ies = setup.criticalExtensions.u.rrcSetup;
    ies.masterCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz(cgb.size()));
    memcpy(ies.masterCellGroup.buf, cgb.data(), cgb.size());
    ies.masterCellGroup.len = cgb.size();
    const std::vector<uint8_t> pdu = encode(asn1_type_nr_rrc_DL_CCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_CCCH_Message, msg);
    return nr_rrc_pcap::tshark_view("nr-rrc.dl.ccch", pdu.data(), pdu.size());
}

class NrScc : public NrCellEnb
{
  protected:
    // Ends the base station so that the next case builds its own.
    void reset()
    {
        NrCellEnb::TearDown();
        ctx = nullptr;
        root = nullptr;
        cfg = nullptr;
        rf = {};
        trx = nullptr;
        enb = nullptr;
    }
    NrCell *c()
    {
        return nr_cell(0);
    }
    // A CellGroupConfig whose spCellConfigDedicated is the PCell's
    // ServingCellConfig (RRC setup: full, every UL channel).
    NrRrc_CellGroupConfig *cell_group(NrUeCtx *ue)
    {
        auto *cg = static_cast<NrRrc_CellGroupConfig *>(
                asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
        cg->cellGroupId = 0;
        cg->spCellConfig_present = 1;
        cg->spCellConfig.spCellConfigDedicated_present = 1;
        enb_build_nr_serving_cell_config(ue->serv_cells[0], &cg->spCellConfig.spCellConfigDedicated,
                                         cg, 1, 1, 3);
        return cg;
    }
};

// The DL BWP fields of every layout: the BWPs sent are those of the UE's
// list in order, with ids 1.., the first active and default BWPs as
// positions, and the common part of each BWP from its cell BWP.
TEST_F(NrScc, BwpIdsArePositionsInTheUesList)
{
    struct Case {
        const char *name;
        std::string cell;
        int ul_bwp_idx; ///< initial UL BWP of the preamble (1: the RedCap one)
        bool redcap;
        int n_dl;         ///< UE DL BWPs
        int first_active; ///< position, -1 absent
        int default_bwp;  ///< position, -1 absent
    } cases[] = {
            {"TddOneBwp", tdd_cell(""), 0, false, 1, 0, -1},
            {"FddOneBwp", fdd_cell(""), 0, false, 1, 0, -1},
            // Cell BWP 2 is the normal UE's position 1; the RedCap-only
            // default BWP is not sent.
            {"RedcapOnlyBwpSkipped", tdd_cell(three_bwps), 0, false, 2, 1, -1},
            // A RedCap UE: its initial BWP is cell BWP 1, cell BWP 2 its
            // position 1 and its default BWP.
            {"RedcapUe", tdd_cell(redcap_bwps), 1, true, 2, 0, 1},
    };
    bool first = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!first)
            reset();
        first = false;
        build(k.cell);
        ASSERT_FALSE(HasFatalFailure());
        NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, k.ul_bwp_idx);
        ASSERT_NE(ue, nullptr);
        EXPECT_EQ(ue->redcap_type != 0, k.redcap);
        NrUeServCell *sc = ue->serv_cells[0];
        ASSERT_EQ(sc->dl_bwp_count, k.n_dl);
        NrRrc_CellGroupConfig *cg = cell_group(ue);
        const NrRrc_ServingCellConfig &s = cg->spCellConfig.spCellConfigDedicated;

        EXPECT_TRUE(s.initialDownlinkBWP_present);
        EXPECT_EQ(s.downlinkBWP_ToAddModList_present, k.n_dl > 1 ? 1u : 0u);
        std::vector<std::string> want = {"initialDownlinkBWP"};
        if (k.n_dl > 1) {
            ASSERT_EQ(s.downlinkBWP_ToAddModList.count, (uint64_t)(k.n_dl - 1));
            want.push_back("downlinkBWP-ToAddModList");
            for (int i = 1; i < k.n_dl; i++) {
                const NrRrc_BWP_Downlink &e = s.downlinkBWP_ToAddModList.elems[i - 1];
                const NrDlBwp *b = sc->dl_bwps[i].dl_bwp;
                EXPECT_EQ(e.bwp_Id, (uint32_t)i);
                const auto [start, len] =
                        riv_decode(e.bwp_Common.genericParameters.locationAndBandwidth);
                EXPECT_EQ(start, b->rb_start);
                EXPECT_EQ(len, b->rb_count);
                EXPECT_NE(b->access, k.redcap ? NR_BWP_ACCESS_NORMAL : NR_BWP_ACCESS_REDCAP);
                want.push_back("bwp-Id: " + std::to_string(i));
            }
        }
        ASSERT_TRUE(s.firstActiveDownlinkBWP_Id_present);
        EXPECT_EQ((int)s.firstActiveDownlinkBWP_Id, k.first_active);
        EXPECT_EQ(sc->cur_dl_bwp, &sc->dl_bwps[k.first_active]);
        want.push_back("firstActiveDownlinkBWP-Id: " + std::to_string(k.first_active));
        EXPECT_EQ(s.defaultDownlinkBWP_Id_present, k.default_bwp >= 0 ? 1u : 0u);
        if (k.default_bwp >= 0) {
            EXPECT_EQ((int)s.defaultDownlinkBWP_Id, k.default_bwp);
            want.push_back("defaultDownlinkBWP-Id: " + std::to_string(k.default_bwp));
        }
        // The PCell is its own measurement object 1.
        EXPECT_TRUE(s.servingCellMO_present);
        EXPECT_EQ(s.servingCellMO, 1u);
        if (have_tshark()) {
            const std::string out = rrc_setup_view(cg);
            expect_in_order(out, want);
            expect_in_order(out, {"pdcch-ServingCellConfig", "pdsch-ServingCellConfig",
                                  "servingCellMO: 1"});
        }
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
        nr_ue_free(ue);
    }
    if (!have_tshark())
        GTEST_SKIP() << "tshark not installed: the decoding was skipped";
}

// A UE without capability record: the cell's qam256 / qam1024 tables fall
// back to qam64 (no mcs-Table), qam64LowSE too (no alternative table); slot
// aggregation is not sent; the HARQ count follows the cell's setting up to
// 16 processes.
TEST_F(NrScc, PdschConfigNarrowedToTheUe)
{
    struct Case {
        const char *name;
        std::string pdsch;      ///< BWP #0's `pdsch` object
        int n_harq;             ///< processes of the serving cell
        const char *harq_field; ///< tshark's nrofHARQ-ProcessesForPDSCH, null absent
    } cases[] = {
            {"Qam256Harq16", "mcs_table: 'qam256', aggregation_factor: 4", 16, "n16"},
            {"Qam1024Harq32", "mcs_table: 'qam1024', n_harq_process: 32", 16, "n16"},
            {"LowSeHarq8", "mcs_table: 'qam64LowSE', n_harq_process: 8", 8, nullptr},
            {"Harq4", "n_harq_process: 4", 4, "n4"},
    };
    bool first = true;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!first)
            reset();
        first = false;
        build(tdd_cell(
                "", {{nr_cell_test::nr_test_pdsch,
                      "pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2, " + k.pdsch + "}"}}));
        ASSERT_FALSE(HasFatalFailure());
        NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        NrUeServCell *sc = ue->serv_cells[0];
        EXPECT_EQ(sc->n_dl_harq_process, k.n_harq);
        NrRrc_CellGroupConfig *cg = cell_group(ue);
        const NrRrc_ServingCellConfig &s = cg->spCellConfig.spCellConfigDedicated;
        const NrRrc_PDSCH_Config &p = s.initialDownlinkBWP.pdsch_Config.u.setup;
        EXPECT_FALSE(p.mcs_Table_present);
        EXPECT_FALSE(p.mcs_Table_r17_present);
        EXPECT_EQ(sc->dl_bwps[0].mcs_table, 0);
        EXPECT_FALSE(p.pdsch_AggregationFactor_present);
        EXPECT_FALSE(p.harq_ProcessNumberSizeDCI_1_1_r17_present);
        const NrRrc_PDSCH_ServingCellConfig &ps = s.pdsch_ServingCellConfig.u.setup;
        EXPECT_EQ(ps.nrofHARQ_ProcessesForPDSCH_present, k.harq_field ? 1u : 0u);
        EXPECT_FALSE(ps.nrofHARQ_ProcessesForPDSCH_v1700_present);
        // The DMRS of mapping type A is always sent.
        EXPECT_TRUE(p.dmrs_DownlinkForPDSCH_MappingTypeA_present);
        if (have_tshark()) {
            const std::string out = rrc_setup_view(cg);
            EXPECT_EQ(out.find("mcs-Table"), std::string::npos);
            EXPECT_EQ(out.find("pdsch-AggregationFactor"), std::string::npos);
            expect_in_order(out, {"pdsch-Config", "dmrs-DownlinkForPDSCH-MappingTypeA",
                                  "resourceAllocation", "prb-BundlingType"});
            if (k.harq_field)
                expect_in_order(out, {"pdsch-ServingCellConfig",
                                      std::string("nrofHARQ-ProcessesForPDSCH: ") + k.harq_field});
            else
                EXPECT_EQ(out.find("nrofHARQ-ProcessesForPDSCH"), std::string::npos);
        }
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
        nr_ue_free(ue);
    }
    if (!have_tshark())
        GTEST_SKIP() << "tshark not installed: the decoding was skipped";
}

// A serving cell that has 32 DL HARQ processes says so with the release-17
// count, repeats n16 for UEs that read the older field only, and widens the
// HARQ process field of DCI 1_1 to 5 bits.
TEST_F(NrScc, ThirtyTwoHarqProcessesAreSignalled)
{
    build(tdd_cell("", {{nr_cell_test::nr_test_pdsch,
                         "pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2,"
                         " n_harq_process: 32}"}}));
    NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    NrUeServCell *sc = ue->serv_cells[0];
    // As a capability that allows 32 processes would have made it.
    for (int i = sc->n_dl_harq_process; i < 32; i++) {
        sc->dl_harq[i].harq_id = (uint8_t)i;
        sc->dl_harq[i].ant_buf = static_cast<uint8_t *>(tvk_mallocz(64 * c()->n_antenna_dl));
    }
    sc->n_dl_harq_process = 32;
    NrRrc_CellGroupConfig *cg = cell_group(ue);
    const NrRrc_ServingCellConfig &s = cg->spCellConfig.spCellConfigDedicated;
    const NrRrc_PDSCH_ServingCellConfig &ps = s.pdsch_ServingCellConfig.u.setup;
    EXPECT_TRUE(ps.nrofHARQ_ProcessesForPDSCH_v1700_present);
    EXPECT_EQ(ps.nrofHARQ_ProcessesForPDSCH, 5u);
    const NrRrc_PDSCH_Config &p = s.initialDownlinkBWP.pdsch_Config.u.setup;
    EXPECT_TRUE(p.harq_ProcessNumberSizeDCI_1_1_r17_present);
    EXPECT_EQ(p.harq_ProcessNumberSizeDCI_1_1_r17, 5u);
    EXPECT_EQ(sc->n_dl_harq_process, 32);
    if (have_tshark()) {
        const std::string out = rrc_setup_view(cg);
        expect_in_order(
                out, {"nrofHARQ-ProcessesForPDSCH: n16", "nrofHARQ-ProcessesForPDSCH-v1700: n32"});
        expect_in_order(out, {"harq-ProcessNumberSizeDCI-1-1-r17: 5"});
    }
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    nr_ue_free(ue);
    if (!have_tshark())
        GTEST_SKIP() << "tshark not installed: the decoding was skipped";
}

// With the initial DL BWP disabled, initialDownlinkBWP is left out and the
// UE still gets every other DL BWP.
TEST_F(NrScc, InitialBwpDisabled)
{
    build(tdd_cell(", initial_dl_bwp_disabled: true, dl_bwp: [" + dl_bwp(51, 51, "all_ue") +
                   "], ul_bwp: [" + ul_bwp(51, 51, "all_ue") + "]"));
    NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    NrRrc_CellGroupConfig *cg = cell_group(ue);
    const NrRrc_ServingCellConfig &s = cg->spCellConfig.spCellConfigDedicated;
    EXPECT_FALSE(s.initialDownlinkBWP_present);
    ASSERT_TRUE(s.downlinkBWP_ToAddModList_present);
    ASSERT_EQ(s.downlinkBWP_ToAddModList.count, 1u);
    EXPECT_EQ(s.downlinkBWP_ToAddModList.elems[0].bwp_Id, 1u);
    if (have_tshark()) {
        const std::string out = rrc_setup_view(cg);
        EXPECT_EQ(out.find("initialDownlinkBWP"), std::string::npos);
        expect_in_order(out, {"downlinkBWP-ToAddModList", "bwp-Id: 1"});
    }
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    nr_ue_free(ue);
    if (!have_tshark())
        GTEST_SKIP() << "tshark not installed: the decoding was skipped";
}

} // namespace
