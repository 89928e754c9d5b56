// Cell services on UE contexts, on cells built in process: the DL BWP
// variant and the UL BWP state a UE is scheduled on through its life
// cycle, the UL Tx switching option and the HARQ-ACK bundling of its
// cell-group configuration (read back by tshark), its gap-need marker, the
// release of UE PUCCH resources back into the cell's grid (against the grid
// as it was before the allocation) and the BWP inactivity timer start.
#include "enb/nr_cell/nr_ue_svc.h"

#include "nr_cell_fixture.h"
#include "nr_rrc_pcap.h"

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_rrc_build.h"
#include "enb/nr_mac/nr_dl_sched.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_scc_build.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";
const std::string ss = "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";

// A standalone TDD cell at 30 kHz with @p extra keys; @p pucch replaces the
// PUCCH object of the shared test keys when given.
std::string
cell_text(const std::string &extra, const std::string &pucch = "")
{
    std::string k = nr_cell_keys;
    if (!pucch.empty()) {
        const std::string from = NR_TEST_PUCCH;
        k.replace(k.find(from), from.size(), pucch + ", ");
    }
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
           sa + extra + "}";
}

// A dedicated BWP pair (id 1) beside BWP #0.
const std::string ded_bwp = ", dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51, pdcch: {" + ss +
                            "}, pdsch: {}}], ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51,"
                            " pucch: {}, pusch: {}}]";

class NrUeSvc : public NrCellEnb
{
  protected:
    NrCell *c()
    {
        return nr_cell(0);
    }
    NrUeCtx *alloc()
    {
        NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
        EXPECT_NE(ue, nullptr);
        return ue;
    }
    std::vector<NrPucchGridEntry> grid()
    {
        NrCell *cell = c();
        const NrPucchGridEntry *g = cell->pucch_grid;
        return {g, g + (size_t)cell->pucch_alloc_period * cell->n_rb_ul};
    }
    static bool same(const std::vector<NrPucchGridEntry> &a, const std::vector<NrPucchGridEntry> &b)
    {
        return a.size() == b.size() &&
               memcmp(a.data(), b.data(), a.size() * sizeof(NrPucchGridEntry)) == 0;
    }
    // A UE PUCCH resource of @p format placed in BWP #0 and linked in @p b.
    NrUePucchRsc *place(NrUeUlBwp *b, int id, int format, int period, int n_prb = 1)
    {
        auto *r = static_cast<NrUePucchRsc *>(tvk_mallocz(sizeof(NrUePucchRsc)));
        r->id = (uint8_t)id;
        if (nr_pucch_rsc_alloc(c(), &c()->ul_bwp[0], &r->rsc, period, format, nullptr, n_prb,
                               NR_PUCCH_PLACE_BOTH) < 0) {
            tvk_free(r);
            return nullptr;
        }
        list_add_tail(&r->link, &b->pucch_rsc_list);
        b->pucch_rsc_ids[id >> 6] |= UINT64_C(1) << (id & 63);
        return r;
    }
};

/* ---- UL BWP state ---- */

TEST_F(NrUeSvc, UlBwpStateFollowsTheLifeCycle)
{
    build(cell_text(ded_bwp));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *sc = ue->serv_cells[0];
    ASSERT_GE(sc->ul.ul_bwp_count, 2);
    ASSERT_GE(sc->dl_bwp_count, 2);
    NrUeUlBwp *first = &sc->ul.ul_bwps[0];
    NrUeUlBwp *active = &sc->ul.ul_bwps[1];
    sc->ul.cur_ul_bwp = active;
    // A DL BWP without UE-specific search spaces has no dedicated part.
    NrDlBwp bare = *sc->dl_bwps[1].dl_bwp;
    bare.n_uss = 0;
    NrUeDlBwp bare_ue = sc->dl_bwps[1];
    bare_ue.dl_bwp = &bare;
    ASSERT_GT(sc->dl_bwps[1].dl_bwp->n_uss, 0);

    struct Case {
        const char *name;
        int state;
        bool dedicated;
        NrUeUlBwp *want;
    } cases[] = {
            {"Msg3", UE_STATE_RECV_MSG3, true, first},
            {"Msg3NoDedicated", UE_STATE_RECV_MSG3, false, first},
            {"ContentionResolution", UE_STATE_SEND_UECRI, true, first},
            {"Setup", UE_STATE_CONN_SETUP, true, first},
            {"Connected", UE_STATE_CONNECTED, true, active},
            {"ConnectedNoDedicated", UE_STATE_CONNECTED, false, first},
            {"Stopped", UE_STATE_STOPPED, true, active},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ue->c.state = k.state;
        sc->cur_dl_bwp = k.dedicated ? &sc->dl_bwps[1] : &bare_ue;
        EXPECT_EQ(nr_ue_get_ul_bwp_state(sc, ue), k.want);
    }
    sc->cur_dl_bwp = &sc->dl_bwps[0];
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
}

/* ---- DL BWP variant ---- */

// The access variant through random access and set-up whatever the slot;
// afterwards the cell's table, at the current slot plus the BWP state's
// offset over 20 ms (40 slots at 30 kHz). The scheduler's access test
// follows the access variant alone.
TEST_F(NrUeSvc, DlBwpVariantFollowsStateAndSlotTable)
{
    build(cell_text(ded_bwp));
    NrCell *cell = c();
    ASSERT_EQ(cell->mu, 1);
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *sc = ue->serv_cells[0];
    NrUeDlBwp *ub = &sc->dl_bwps[sc->dl_bwp_count - 1];
    sc->cur_dl_bwp = ub;

    // Not a whole 20 ms: refused, no table.
    uint8_t flags[40] = {};
    EXPECT_EQ(nr_cell_set_dl_bwp_variants(cell, flags, 20), -1);
    EXPECT_EQ(cell->dl_bwp_variant_slots, nullptr);
    flags[1] = flags[5] = 1;

    const int64_t wrap = nr_cell_dl_wrap(cell);
    struct Case {
        const char *name;
        bool table;
        int state;
        int64_t slot;
        int offset;
        int want;
    } cases[] = {
            {"NoTable", false, UE_STATE_CONNECTED, 1, 0, NR_DL_BWP_VARIANT_FIRST},
            {"NoTableAccess", false, UE_STATE_RECV_MSG3, 1, 0, NR_DL_BWP_VARIANT_ACCESS},
            {"Preamble", true, UE_STATE_RA, 1, 0, NR_DL_BWP_VARIANT_ACCESS},
            {"Msg3", true, UE_STATE_RECV_MSG3, 1, 0, NR_DL_BWP_VARIANT_ACCESS},
            {"ContentionResolution", true, UE_STATE_SEND_UECRI, 5, 0, NR_DL_BWP_VARIANT_ACCESS},
            {"Setup", true, UE_STATE_CONN_SETUP, 5, 0, NR_DL_BWP_VARIANT_ACCESS},
            {"MarkedSlot", true, UE_STATE_CONNECTED, 1, 0, NR_DL_BWP_VARIANT_SECOND},
            {"UnmarkedSlot", true, UE_STATE_CONNECTED, 2, 0, NR_DL_BWP_VARIANT_FIRST},
            {"SecondFrameOfThe20ms", true, UE_STATE_CONNECTED, 21, 0, NR_DL_BWP_VARIANT_FIRST},
            {"SecondPeriod", true, UE_STATE_CONNECTED, 45, 0, NR_DL_BWP_VARIANT_SECOND},
            {"SecondPeriodUnmarked", true, UE_STATE_CONNECTED, 46, 0, NR_DL_BWP_VARIANT_FIRST},
            {"Offset", true, UE_STATE_CONNECTED, 3, 2, NR_DL_BWP_VARIANT_SECOND},
            {"OffsetOffMark", true, UE_STATE_CONNECTED, 1, 2, NR_DL_BWP_VARIANT_FIRST},
            {"OffsetAcrossTheWrap", true, UE_STATE_CONNECTED, wrap - 1, 2,
             NR_DL_BWP_VARIANT_SECOND},
            {"LastSlotOfTheCycle", true, UE_STATE_CONNECTED, wrap - 1, 0, NR_DL_BWP_VARIANT_FIRST},
            {"Stopped", true, UE_STATE_STOPPED, 5, 0, NR_DL_BWP_VARIANT_SECOND},
    };
    const int64_t slot0 = cell->cur_slot;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(nr_cell_set_dl_bwp_variants(cell, k.table ? flags : nullptr, k.table ? 40 : 0),
                  0);
        ue->c.state = k.state;
        cell->cur_slot = k.slot;
        ub->variant_slot_offset = (uint16_t)k.offset;
        EXPECT_EQ(nr_ue_get_dl_bwp_variant(ue, cell, ub), k.want);
        EXPECT_EQ(nr_dl_uses_access_variant(sc), k.want == NR_DL_BWP_VARIANT_ACCESS);
    }
    // A state without BWP: the first variant.
    EXPECT_EQ(nr_ue_get_dl_bwp_variant(ue, cell, nullptr), NR_DL_BWP_VARIANT_FIRST);
    cell->cur_slot = slot0;
    sc->cur_dl_bwp = &sc->dl_bwps[0];
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
    // The table stays with the cell, which frees it at its end (LeakSanitizer).
}

/* ---- Cell-group configuration ---- */

// An RRCReconfiguration carrying @p cg as its masterCellGroup, UPER-encoded
// (both values within their constraints) and shown by tshark; empty
// without tshark.
std::string
reconf_with_cell_group(const NrRrc_CellGroupConfig *cg)
{
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    EXPECT_GT(cg_len, 0);
    if (cg_len <= 0)
        return "";
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 2;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.nonCriticalExtension_present = 1;
    ies.nonCriticalExtension.masterCellGroup_present = 1;
    ies.nonCriticalExtension.masterCellGroup.buf = cg_buf; // freed with the message
    ies.nonCriticalExtension.masterCellGroup.len = (uint64_t)cg_len;
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_DL_DCCH_Message, msg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    EXPECT_GT(len, 0);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    std::string out;
    if (len > 0 && access("/usr/bin/tshark", X_OK) == 0)
        out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    return out;
}

NrRrc_CellGroupConfig *
new_cell_group()
{
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    return cg;
}

// The bundling fields follow the markers of the DL BWP states of every
// serving cell: none, one on a dedicated BWP of the PCell, one on an SCell.
TEST_F(NrUeSvc, PhysicalCellGroupConfigBundlingFromServingCells)
{
    build(cell_text(ded_bwp));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeServCell *pcell = ue->serv_cells[0];
    ASSERT_GE(pcell->dl_bwp_count, 2);
    // A second serving cell on the same carrier, as an SCell would be.
    NrUeServCell *scell = nr_ue_scell_new(ue, c(), 1, 1, nullptr);
    ASSERT_NE(scell, nullptr);
    ue->serv_cells[1] = scell;
    ue->n_serv_cells = 2;

    struct Case {
        const char *name;
        NrUeDlBwp *marked;
        bool want;
    } cases[] = {
            {"None", nullptr, false},
            {"PcellDedicatedBwp", &pcell->dl_bwps[1], true},
            {"Scell", &scell->dl_bwps[scell->dl_bwp_count - 1], true},
    };
    std::string view;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.marked)
            k.marked->harq_ack_bundling = 1;
        NrRrc_CellGroupConfig *cg = new_cell_group();
        cg->physicalCellGroupConfig_present = 1;
        const NrRrc_PhysicalCellGroupConfig *p = &cg->physicalCellGroupConfig;
        nr_build_physical_cell_group_config(ue, &cg->physicalCellGroupConfig);
        EXPECT_EQ(p->harq_ACK_SpatialBundlingPUCCH_present, k.want ? 1u : 0u);
        EXPECT_EQ(p->harq_ACK_SpatialBundlingPUSCH_present, k.want ? 1u : 0u);
        const std::string out = reconf_with_cell_group(cg);
        if (!out.empty()) {
            EXPECT_EQ(out.find("harq-ACK-SpatialBundlingPUCCH") != std::string::npos, k.want);
            if (k.want)
                nr_rrc_pcap::expect_in_order(out, {"physicalCellGroupConfig",
                                                   "harq-ACK-SpatialBundlingPUCCH: true",
                                                   "harq-ACK-SpatialBundlingPUSCH: true",
                                                   "pdsch-HARQ-ACK-Codebook: dynamic"});
            view = out;
        }
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
        if (k.marked)
            k.marked->harq_ack_bundling = 0;
    }
    ue->serv_cells[1] = nullptr;
    ue->n_serv_cells = 1;
    nr_ue_scell_free2(scell, 0);
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
    if (view.empty())
        GTEST_SKIP() << "tshark is missing";
}

// UL Tx switching in the PCell's UplinkConfig and the CellGroupConfig, by
// the cell's setting, the carrier state and the UE's option values.
TEST_F(NrUeSvc, CellUlOptionUlTxSwitching)
{
    build(cell_text(ded_bwp));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrCell *cell = c();
    NrUeServCell *pcell = ue->serv_cells[0];
    const NrUlTxSwitch saved = cell->ul_tx_switch;
    cell->ul_tx_switch.role = 1;            // carrier2
    cell->ul_tx_switch.period_location = 1; // true

    struct Case {
        const char *name;
        bool enabled, configured;
        int dual_ul, mode_2t;
        int want;            // result
        int want_choice;     // uplinkTxSwitching-r16: -1 absent, 0 release, 1 setup
        int want_option;     // uplinkTxSwitchingOption-r16, -1 absent
        int want_dual_state; // uplinkTxSwitching-DualUL-TxState-r17, -1 absent
    } cases[] = {
            {"CellOff", false, true, 1, 2, 0, -1, -1, -1},
            {"CarrierNotConfigured", true, false, 1, 2, 0, 0, -1, -1},
            {"SwitchedUl", true, true, 0, 0, 1, 1, 0, -1},
            {"DualUl", true, true, 1, 0, 1, 1, 1, -1},
            {"SwitchedUlOneT", true, true, 0, 1, 1, 1, 0, 0},
            {"SwitchedUlTwoT", true, true, 0, 2, 1, 1, 0, 1},
            {"DualUlTakesTwoT", true, true, 1, 1, 1, 1, 1, 1},
    };
    std::string view;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cell->ul_tx_switch.enabled = k.enabled;
        pcell->ul.ul_tx_switch.configured = k.configured;
        ue->ul_tx_switch_dual_ul = (uint8_t)k.dual_ul;
        ue->ul_tx_switch_2t_mode = (uint8_t)k.mode_2t;
        ue->ul_tx_switch_applied = 1 - (uint8_t)k.want;
        NrRrc_CellGroupConfig *cg = new_cell_group();
        NrRrc_ServingCellConfig *scc = &cg->spCellConfig.spCellConfigDedicated;
        NrRrc_UplinkConfig *ul = &scc->uplinkConfig;
        EXPECT_EQ(nr_ue_apply_cell_ul_option(ue, ul, cg), k.want);
        EXPECT_EQ(ue->ul_tx_switch_applied, (uint8_t)k.want);
        EXPECT_EQ(ul->uplinkTxSwitching_r16_present, k.want_choice >= 0 ? 1u : 0u);
        if (k.want_choice >= 0) {
            EXPECT_EQ((int)ul->uplinkTxSwitching_r16.choice, k.want_choice);
        }
        if (k.want_choice == 1) {
            EXPECT_EQ(ul->uplinkTxSwitching_r16.u.setup.uplinkTxSwitchingPeriodLocation_r16, 1u);
            EXPECT_EQ(ul->uplinkTxSwitching_r16.u.setup.uplinkTxSwitchingCarrier_r16, 1u);
        }
        EXPECT_EQ(cg->uplinkTxSwitchingOption_r16_present, k.want_option >= 0 ? 1u : 0u);
        if (k.want_option >= 0) {
            EXPECT_EQ((int)cg->uplinkTxSwitchingOption_r16, k.want_option);
        }
        EXPECT_EQ(cg->uplinkTxSwitching_DualUL_TxState_r17_present,
                  k.want_dual_state >= 0 ? 1u : 0u);
        if (k.want_dual_state >= 0) {
            EXPECT_EQ((int)cg->uplinkTxSwitching_DualUL_TxState_r17, k.want_dual_state);
        }
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    }

    // Through the PCell's ServingCellConfig builder, in a complete
    // RRCReconfiguration: without the cell's switching nothing is added;
    // with it the values above reach the air.
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        cell->ul_tx_switch.enabled = enabled;
        pcell->ul.ul_tx_switch.configured = 1;
        ue->ul_tx_switch_dual_ul = 1;
        ue->ul_tx_switch_2t_mode = 1;
        NrRrc_CellGroupConfig *cg = new_cell_group();
        NrRrc_ServingCellConfig *scc = &cg->spCellConfig.spCellConfigDedicated;
        enb_build_nr_serving_cell_config(pcell, scc, cg, 1, 1, 3);
        ASSERT_EQ(scc->uplinkConfig_present, 1u);
        EXPECT_EQ(scc->uplinkConfig.uplinkTxSwitching_r16_present, enabled ? 1u : 0u);
        EXPECT_EQ(cg->uplinkTxSwitchingOption_r16_present, enabled ? 1u : 0u);
        EXPECT_EQ(ue->ul_tx_switch_applied, enabled ? 1 : 0);
        const std::string out = reconf_with_cell_group(cg);
        if (!out.empty()) {
            EXPECT_EQ(out.find("uplinkTxSwitching") != std::string::npos, enabled);
            if (enabled)
                nr_rrc_pcap::expect_in_order(out, {"uplinkConfig", "uplinkTxSwitching-r16: setup",
                                                   "uplinkTxSwitchingPeriodLocation-r16: True",
                                                   "uplinkTxSwitchingCarrier-r16: carrier2",
                                                   "uplinkTxSwitchingOption-r16: dualUL",
                                                   "uplinkTxSwitching-DualUL-TxState-r17: twoT"});
            view = out;
        }
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    }
    cell->ul_tx_switch = saved;
    pcell->ul.ul_tx_switch.configured = 0;
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
    if (view.empty())
        GTEST_SKIP() << "tshark is missing";
}

/* ---- Gap-need marker ---- */

TEST_F(NrUeSvc, GapNeedMarkerFromReportedList)
{
    build(cell_text(ded_bwp));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrCell *cell = c();
    const int last = ue->serv_cells[0]->dl_bwp_count - 1;
    NrDlBwp *b = const_cast<NrDlBwp *>(ue->serv_cells[0]->dl_bwps[last].dl_bwp);
    ASSERT_GE(b - cell->dl_bwp, 0);
    const int8_t saved = b->ssb_idx;
    ASSERT_EQ(saved, 0); // the cell SSB lies inside every BWP of the test cell

    const NrGapNeedEntry gap0[] = {{0, 0}};
    const NrGapNeedEntry nogap0[] = {{0, 1}};
    const NrGapNeedEntry gap5[] = {{5, 0}};
    const NrGapNeedEntry gap0_nogap0[] = {{0, 0}, {0, 1}};
    const NrGapNeedEntry gap5_gap0[] = {{5, 1}, {0, 0}};
    struct Case {
        const char *name;
        int ssb_idx;
        bool ncd_no_gap; // the UE supports BWPs without the cell-defining SSB
        const NrGapNeedEntry *list;
        int n;
        int want;
    } cases[] = {
            {"CellSsbInBwp", 0, false, gap0, 1, 0},
            {"BwpWithoutSsbGap", -1, false, gap0, 1, 1},
            {"BwpWithoutSsbNoGap", -1, false, nogap0, 1, 0},
            {"BwpWithoutSsbEvenIfNcdMeasured", -1, true, gap0, 1, 1},
            {"NcdSsbGap", 1, false, gap0, 1, 1},
            {"NcdSsbMeasuredWithoutGap", 1, true, gap0, 1, 0},
            {"OtherServingCell", -1, false, gap5, 1, 0},
            {"LastEntryOfTheCell", -1, false, gap0_nogap0, 2, 0},
            {"OtherCellThenOwn", -1, false, gap5_gap0, 2, 1},
            {"EmptyListClears", -1, false, nullptr, 0, 0},
    };
    // A capability record with the cell's band; the flag is set per case.
    NrUeBandCaps band;
    memset(&band, 0, sizeof(band));
    band.band = (uint16_t)cell->bands[0];
    ASSERT_EQ(ue->serv_cells[0]->band, cell->bands[0]);
    ue->caps.bands = &band;
    ue->caps.band_count = 1;
    ue->caps.parsed = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        b->ssb_idx = (int8_t)k.ssb_idx;
        band.bwp_wo_cd_ssb_redcap = k.ncd_no_gap;
        ue->needs_gaps = 1;
        nr_ue_set_gap_need(ue, k.list, k.n);
        EXPECT_EQ(ue->needs_gaps, k.want);
    }
    // Without capability record an NCD-SSB counts.
    ue->caps.parsed = 0;
    b->ssb_idx = 1;
    nr_ue_set_gap_need(ue, gap0, 1);
    EXPECT_EQ(ue->needs_gaps, 1);
    ue->caps.bands = nullptr;
    ue->caps.band_count = 0;
    b->ssb_idx = saved;
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
}

// The gap needs of an RRCReconfigurationComplete as a UE sends it: tshark
// reads the indications the marker must follow, then the UL-DCCH reception
// sets the marker (a BWP of the UE without SSB makes the report count).
TEST_F(NrUeSvc, GapNeedMarkerFromReconfigurationComplete)
{
    build(cell_text(ded_bwp));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    const int last = ue->serv_cells[0]->dl_bwp_count - 1;
    NrDlBwp *b = const_cast<NrDlBwp *>(ue->serv_cells[0]->dl_bwps[last].dl_bwp);
    const int8_t saved = b->ssb_idx;
    b->ssb_idx = -1;
    ue->c.state = UE_STATE_CONNECTED;
    // The reception logs the message: into memory here.
    LogCtx *saved_log = ue->c.log;
    LogCtx *log = lte_log_new(0);
    char *log_buf = nullptr;
    size_t log_size = 0;
    log->file = open_memstream(&log_buf, &log_size);
    ue->c.log = log;

    struct Case {
        const char *name;
        uint32_t indication; // gapIndicationIntra-r16 as encoded
        const char *shown;
        int want;
    } cases[] = {{"Gap", 0, "gapIndicationIntra-r16: gap", 1},
                 {"NoGap", 1, "gapIndicationIntra-r16: no-gap", 0}};
    bool viewed = false;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        UeRrcTransaction *t = ue_rrc_transaction_alloc(&ue->c, RRC_TRANS_RECONFIGURATION);
        ASSERT_NE(t, nullptr);
        auto *msg = static_cast<NrRrc_UL_DCCH_Message *>(
                asn1_new_value(asn1_type_nr_rrc_UL_DCCH_Message));
        msg->message.choice = 0;
        msg->message.u.c1.choice = 1; // rrcReconfigurationComplete
        auto &m = msg->message.u.c1.u.rrcReconfigurationComplete;
        m.rrc_TransactionIdentifier = t->id;
        m.criticalExtensions.choice = 0;
        auto &e = m.criticalExtensions.u.rrcReconfigurationComplete;
        e.nonCriticalExtension_present = 1;
        e.nonCriticalExtension.nonCriticalExtension_present = 1;
        auto &v1610 = e.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        e.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
        v1610.needForGapsInfoNR_r16_present = 1;
        auto &l = v1610.needForGapsInfoNR_r16.intraFreq_needForGap_r16;
        l.elems = static_cast<NrRrc_NeedForGapsIntraFreq_r16 *>(
                asn1_malloc(sizeof(NrRrc_NeedForGapsIntraFreq_r16)));
        l.count = l.capacity = 1;
        l.elems[0].servCellId_r16 = 0;
        l.elems[0].gapIndicationIntra_r16 = k.indication;
        // the band list is never empty: the cell's band, no gap
        auto &bl = v1610.needForGapsInfoNR_r16.interFreq_needForGap_r16;
        bl.elems = static_cast<NrRrc_NeedForGapsNR_r16 *>(
                asn1_malloc(sizeof(NrRrc_NeedForGapsNR_r16)));
        bl.count = bl.capacity = 1;
        bl.elems[0].bandNR_r16 = c()->bands[0];
        bl.elems[0].gapIndication_r16 = 1;
        uint8_t *buf = nullptr;
        const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_UL_DCCH_Message, msg);
        asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, msg);
        if (len <= 0) {
            ADD_FAILURE() << "not encoded";
            break;
        }
        if (access("/usr/bin/tshark", X_OK) == 0) {
            const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.ul.dcch", buf, (size_t)len);
            nr_rrc_pcap::expect_in_order(
                    out, {"rrcReconfigurationComplete", "servCellId-r16: 0", k.shown});
            viewed = true;
        }
        ue->needs_gaps = (uint8_t)(1 - k.want);
        enb_recv_ul_dcch_nr(ue, buf, (int)len, nullptr, 0);
        asn1_free(buf);
        EXPECT_EQ(ue->needs_gaps, k.want);
        EXPECT_EQ(ue_rrc_transaction_get(&ue->c, RRC_TRANS_RECONFIGURATION, t->id), nullptr);
    }
    b->ssb_idx = saved;
    ue->c.log = saved_log;
    fclose(log->file);
    log->file = nullptr;
    lte_log_free(log);
    free(log_buf);
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
    if (!viewed)
        GTEST_SKIP() << "tshark is missing";
}

/* ---- PUCCH resources ---- */

// Each format the cell has, on one slot period and on a longer one: the
// grid after the free is the grid before the allocation, the bit and the
// link are gone.
TEST_F(NrUeSvc, PucchRscFreeRestoresTheGrid)
{
    struct Case {
        const char *name;
        std::string pucch;
        int format;
        int n_prb;
    } cases[] = {
            {"F0", "", 0, 1},
            {"F2", "", 2, 1},
            {"F1",
             "pucch: {p0_nominal: -96, pucch1: {n_cs: 3, n_occ: 2},"
             " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true, n_prb: 2}}",
             1, 1},
            {"F3Hopping2Prb",
             "pucch: {p0_nominal: -96, pucch1: {n_cs: 3, n_occ: 2},"
             " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true,"
             " n_prb: 2}}",
             3, 2},
            {"F4",
             "pucch: {p0_nominal: -96, pucch1: {n_cs: 2, n_occ: 1, freq_hopping: false},"
             " pucch4: {bpsk: false, additional_dmrs: false, freq_hopping: false,"
             " occ_len: '4'}}",
             4, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        build(cell_text("", k.pucch));
        NrUeCtx *ue = alloc();
        ASSERT_NE(ue, nullptr);
        NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
        const int periods[] = {1, c()->pucch_alloc_period};
        for (int period : periods) {
            SCOPED_TRACE(period);
            const auto before = grid();
            const uint64_t ids[2] = {b->pucch_rsc_ids[0], b->pucch_rsc_ids[1]};
            NrUePucchRsc *r = place(b, 70, k.format, period, k.n_prb);
            ASSERT_NE(r, nullptr);
            ASSERT_FALSE(same(before, grid()));
            nr_pucch_rsc_free(c(), b, r);
            EXPECT_TRUE(same(before, grid()));
            EXPECT_EQ(b->pucch_rsc_ids[0], ids[0]);
            EXPECT_EQ(b->pucch_rsc_ids[1], ids[1]);
            EXPECT_TRUE(list_empty(&b->pucch_rsc_list));
        }
        TearDown();
        ctx = nullptr;
        root = nullptr;
        cfg = nullptr;
        rf = {};
        trx = nullptr;
        enb = nullptr;
    }
}

// Two format-1 resources multiplexed on the same symbols (beside the
// cell's HARQ-ACK pool there): freeing the first clears only its index and
// keeps the symbols and the hop code; freeing the second too gives the grid
// back.
TEST_F(NrUeSvc, PucchRscFreeKeepsMultiplexedNeighbour)
{
    build(cell_text("", "pucch: {p0_nominal: -96, pucch1: {n_cs: 3, n_occ: 2},"
                        " pucch3: {bpsk: false, additional_dmrs: false, freq_hopping: true,"
                        " n_prb: 2}}"));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
    const int period = c()->pucch_alloc_period;
    ASSERT_EQ(b->pucch_rsc_ids[1] & 6u, 0u);
    const auto before = grid();
    const uint64_t ids = b->pucch_rsc_ids[1];
    NrUePucchRsc *r1 = place(b, 65, 1, period);
    ASSERT_NE(r1, nullptr);
    NrUePucchRsc *r2 = place(b, 66, 1, period);
    ASSERT_NE(r2, nullptr);
    ASSERT_EQ(r1->rsc.slot_offset, r2->rsc.slot_offset);
    ASSERT_EQ(r1->rsc.prb[0], r2->rsc.prb[0]);
    ASSERT_NE(r1->rsc.mux_idx, r2->rsc.mux_idx);
    const auto both = grid();
    const int t = r2->rsc.slot_offset, prb = r2->rsc.prb[0], s = r2->rsc.start_symb;
    const NrPucchGridEntry *e = nr_pucch_grid_entry(c(), t, prb);
    const uint16_t used = e->used;
    const uint8_t code = e->hop_code[s];
    const uint16_t mux = e->mux_mask[s];
    const int r1_mux = r1->rsc.mux_idx;
    ASSERT_EQ(mux >> r1->rsc.mux_idx & mux >> r2->rsc.mux_idx & 1, 1);

    nr_pucch_rsc_free(c(), b, r1);
    EXPECT_EQ(e->mux_mask[s], mux & ~(1u << r1_mux));
    EXPECT_EQ(e->used, used);
    EXPECT_EQ(e->hop_code[s], code);
    EXPECT_EQ(b->pucch_rsc_ids[1], ids | UINT64_C(1) << 2);
    EXPECT_FALSE(same(before, grid()));
    EXPECT_FALSE(same(both, grid()));

    nr_pucch_rsc_free(c(), b, r2);
    EXPECT_TRUE(same(before, grid()));
    EXPECT_EQ(b->pucch_rsc_ids[1], ids);
    EXPECT_TRUE(list_empty(&b->pucch_rsc_list));
}

// A resource without a grid place (never placed or already released) only
// leaves its list and bitmap.
TEST_F(NrUeSvc, PucchRscFreeWithoutPlace)
{
    build(cell_text(""));
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    NrUeUlBwp *b = &ue->serv_cells[0]->ul.ul_bwps[0];
    const auto before = grid();
    auto *r = static_cast<NrUePucchRsc *>(tvk_mallocz(sizeof(NrUePucchRsc)));
    r->id = 127;
    r->rsc.period = 1;
    list_add_tail(&r->link, &b->pucch_rsc_list);
    const uint64_t ids = b->pucch_rsc_ids[1];
    ASSERT_EQ(ids >> 63, 0u);
    b->pucch_rsc_ids[1] |= UINT64_C(1) << 63;
    nr_pucch_rsc_free(c(), b, r);
    EXPECT_TRUE(same(before, grid()));
    EXPECT_EQ(b->pucch_rsc_ids[1], ids);
    EXPECT_TRUE(list_empty(&b->pucch_rsc_list));
}

/* ---- BWP inactivity timer ---- */

TEST_F(NrUeSvc, BwpInactivityTimerStart)
{
    build(cell_text(", bwp_inactivity_timer: 80" + ded_bwp));
    ASSERT_EQ(c()->bwp_inactivity_timer, 12);
    NrUeCtx *ue = alloc();
    ASSERT_NE(ue, nullptr);
    Timer *t = &ue->bwp_inactivity_timer;

    // Not connected: nothing.
    ue->c.state = UE_STATE_CONN_SETUP;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 0);
    EXPECT_FALSE(lte_timer_is_active(t));

    ue->c.state = UE_STATE_CONNECTED;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 1);
    ASSERT_TRUE(lte_timer_is_active(t));
    EXPECT_EQ(t->wheel, &enb->wheel);
    EXPECT_EQ(t->expiry, enb->wheel.tick + 80);
    // A restart a few ticks later moves the expiry.
    enb->wheel.tick += 5;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 1);
    EXPECT_EQ(t->expiry, enb->wheel.tick + 80);
    lte_timer_stop(t);
    enb->wheel.tick -= 5;

    // A cell without the timer.
    c()->bwp_inactivity_timer = 255;
    EXPECT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 0);
    EXPECT_FALSE(lte_timer_is_active(t));

    // A UE freed while its timer runs leaves nothing on the wheel.
    c()->bwp_inactivity_timer = 12;
    ASSERT_EQ(nr_ue_start_bwp_inactivity_timer(ue), 1);
    ue->c.state = UE_STATE_DISCONNECTED; // as counted in the cell's statistics
    nr_ue_free(ue);
    lte_timer_wheel_run(&enb->wheel, enb->wheel.tick + 200);
}

} // namespace
