// Measurement configuration of NR UEs: the MeasConfig of the first
// RRCReconfiguration read back by tshark (objects, SMTC, report
// configurations, measIds, gap), the numbering rules, the measurement gap
// against the gap patterns of TS 38.133, the delta against what the UE
// holds, and its adoption at RRCReconfigurationComplete.
#include "enb/nr_rrc/nr_meas.h"

#include "../nr_cell/nr_rrc_pcap.h"
#include "nr_reconf_fixture.h"
#include "test_util.h"

#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_scc_build.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_reconf_test::NrBearerTest;

// TS 38.133 Table 9.1.2-1: gap length and repetition period (ms) of each
// gap pattern; lengths in tenths of a millisecond.
struct GapPattern {
    int mgl_x10;
    int mgrp_ms;
};
const GapPattern kPatterns[24] = {{60, 40}, {60, 80},  {30, 40}, {30, 80},  {60, 20}, {60, 160},
                                  {40, 20}, {40, 40},  {40, 80}, {40, 160}, {30, 20}, {30, 160},
                                  {55, 20}, {55, 40},  {55, 80}, {55, 160}, {35, 20}, {35, 40},
                                  {35, 80}, {35, 160}, {15, 20}, {15, 40},  {15, 80}, {15, 160}};

// An SSB carrier of band n78 other than the cell's.
constexpr int kInterArfcn = 650016;
const std::string kInter = std::to_string(kInterArfcn);

// "SELF" as @p ssb_arfcn: the cell's own SSB carrier.
std::string
nbr(int pci, const std::string &ssb_arfcn, const std::string &extra = "")
{
    return "{rat: 'nr', ssb_nr_arfcn: " + ssb_arfcn +
           ", dl_nr_arfcn: 650016, ul_nr_arfcn: 650016, n_id_cell: " + std::to_string(pci) +
           ", gnb_id_bits: 24, nr_cell_id: 0x123456001, tac: 5, band: 78,"
           " ssb_subcarrier_spacing: 30, ssb_period: 20, ssb_offset: 0, ssb_duration: 2" +
           extra + "}";
}

// Gap control A1/A2 on RSRP, handover A3 for both frequencies, redirection
// A4 for both.
const std::string kDesc =
        "meas_config_desc: {a1_report_type: 'rsrp', a1_rsrp: -90, a1_hysteresis: 2,"
        " a1_time_to_trigger: 640, a2_report_type: 'rsrp', a2_rsrp: -100, a2_hysteresis: 4,"
        " a2_time_to_trigger: 320, nr_handover: {a3_report_type: 'rsrp', a3_offset: 6,"
        " hysteresis: 2, time_to_trigger: 320}, nr_cell_redirect: {a4_threshold_rsrp: -110,"
        " hysteresis: 0, time_to_trigger: 640}}";

class NrMeasTest : public NrBearerTest
{
  protected:
    // The cell with @p ncells (its own SSB carrier is known only once the
    // cell is up, so "SELF" stands for it) and @p extra keys.
    void build_cell(const std::vector<std::string> &ncells, const std::string &extra)
    {
        if (enb) {
            for (NrUeCtx *x : ues)
                nr_ue_free(x);
            ues.clear();
            end_enb();
        }
        build(nr_reconf_test::cell());
        self_arfcn = cell0()->ssb_nr_arfcn;
        end_enb();
        std::string list;
        for (std::string n : ncells) {
            const size_t p = n.find("SELF");
            if (p != std::string::npos)
                n.replace(p, 4, std::to_string(self_arfcn));
            list += (list.empty() ? "" : ", ") + n;
        }
        build(nr_reconf_test::cell("ncell_list: [" + list + "]" +
                                   (extra.empty() ? "" : ", " + extra)));
    }
    // A connected UE supporting @p bands and every gap pattern.
    NrUeCtx *ue(const std::vector<int> &bands = {78})
    {
        NrUeCtx *u = setup_ue();
        if (!u)
            return nullptr;
        u->caps.bands =
                static_cast<NrUeBandCaps *>(tvk_mallocz(sizeof(NrUeBandCaps) * bands.size()));
        for (size_t i = 0; i < bands.size(); i++)
            u->caps.bands[i].band = (uint16_t)bands[i];
        u->caps.band_count = (int)bands.size();
        u->caps.gap_pattern_mask = 0xffffff00u;
        return u;
    }
    NrUeMeasConfig *build_rec(NrUeCtx *u)
    {
        NrUeMeasConfig *r = nr_ue_meas_config_new();
        nr_ue_build_meas_config(u, r);
        recs.push_back(r);
        return r;
    }
    void TearDown() override
    {
        for (NrUeMeasConfig *&r : recs)
            nr_free_asn1_msg(&r);
        NrBearerTest::TearDown();
    }
    // The measConfig of the UE's last DL-DCCH message, as tshark shows it.
    std::string last_view(NrUeCtx *u)
    {
        const auto msgs = srb1_msgs(u);
        EXPECT_FALSE(msgs.empty());
        if (msgs.empty())
            return "";
        return nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", msgs.back().data(), msgs.back().size());
    }
    int self_arfcn = 0;
    std::vector<NrUeMeasConfig *> recs;
};

struct IdTriple {
    int meas_id, obj, rc;
};

std::vector<IdTriple>
meas_ids(const NrRrc_MeasConfig &mc)
{
    std::vector<IdTriple> v;
    for (uint64_t i = 0; mc.measIdToAddModList_present && i < mc.measIdToAddModList.count; i++) {
        const auto &e = mc.measIdToAddModList.elems[i];
        v.push_back({(int)e.measId, (int)e.measObjectId, (int)e.reportConfigId});
    }
    return v;
}

// One zeroed element appended to an ASN.1 SEQUENCE OF.
template <typename L>
auto
list_add(L *l) -> decltype(l->elems)
{
    EXPECT_EQ(asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                               &l->capacity, l->count + 1, 1),
              0);
    return &l->elems[l->count++];
}

template <typename L>
std::vector<int>
id_list(uint32_t present, const L &l)
{
    std::vector<int> v;
    for (uint64_t i = 0; present && i < l.count; i++)
        v.push_back((int)l.elems[i]);
    return v;
}

} // namespace

// The first reconfiguration carries the full configuration: objects of the
// serving and the inter-frequency carrier with their cells and SSB timing,
// the gap-control A2 at identity 1, the handover A3 shared by both
// frequencies, redirection A4, the measIds in their order, and the gap of
// the UE's allocated entry as release (the A2 has not fired yet).
TEST_F(NrMeasTest, FirstReconfigurationCarriesMeasConfig)
{
    build_cell({nbr(501, "SELF", ", ssb_rsrp_individual_offset: 3"),
                nbr(7, kInter, ", ssb_rsrq_individual_offset: -2")},
               kDesc + ", meas_gap_config: {pattern_id: 0}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    ASSERT_GE(u->meas_gap[0].offset, 0) << "the cell's gap pattern gives the UE a gap";
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
    const UeRrcTransaction *t = &u->c.rrc_trans[0];
    ASSERT_EQ(t->kind, RRC_TRANS_RECONFIGURATION);
    ASSERT_EQ(t->pending.type, asn1_type_nr_rrc_MeasConfig);
    const auto *rec = static_cast<const NrUeMeasConfig *>(t->pending.value);
    // No SRB2 yet: the handover identities are skipped, not renumbered.
    EXPECT_EQ(rec->gap_event_rc, 1);
    EXPECT_EQ(rec->nr_ho_intra_rc, 2);
    EXPECT_EQ(rec->nr_ho_inter_rc, 2);
    EXPECT_EQ(rec->nr_redirect_intra_rc, 3);
    EXPECT_EQ(rec->nr_redirect_inter_rc, 3);
    const std::vector<IdTriple> want = {{1, 1, 1}, {3, 1, 3}, {5, 2, 3}};
    const auto got = meas_ids(rec->mc);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].meas_id, want[i].meas_id) << i;
        EXPECT_EQ(got[i].obj, want[i].obj) << i;
        EXPECT_EQ(got[i].rc, want[i].rc) << i;
    }
    EXPECT_EQ(u->gap_event_state, NR_GAP_EVENT_A2);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    const std::string out = last_view(u);
    // Thresholds, offsets and hysteresis as tshark reads them: -100 dBm,
    // 3 dB, 2 dB ...
    nr_rrc_pcap::expect_in_order(out, {"measConfig",
                                       "measObjectToAddModList",
                                       "measObjectId: 1",
                                       "ssbFrequency: " + std::to_string(self_arfcn),
                                       "ssbSubcarrierSpacing: kHz30",
                                       "smtc1",
                                       "periodicityAndOffset: sf20",
                                       "sf20: 0",
                                       "physCellId: 501",
                                       "rsrpOffsetSSB: dB3",
                                       "freqBandIndicatorNR: 78",
                                       "measObjectId: 2",
                                       "ssbFrequency: " + std::to_string(kInterArfcn),
                                       "sf20: 0",
                                       "duration: sf2",
                                       "physCellId: 7",
                                       "rsrqOffsetSSB: dB-2",
                                       "freqBandIndicatorNR: 78",
                                       "reportConfigToAddModList",
                                       "reportConfigId: 1",
                                       "eventA2",
                                       "-101dBm <= SS-RSRP < -100dBm",
                                       "hysteresis: 2dB",
                                       "timeToTrigger: ms320",
                                       "maxReportCells: 1",
                                       "reportConfigId: 2",
                                       "eventA3",
                                       "rsrp: 3.0dB",
                                       "hysteresis: 1dB",
                                       "timeToTrigger: ms320",
                                       "maxReportCells: 8",
                                       "reportConfigId: 3",
                                       "eventA4",
                                       "-111dBm <= SS-RSRP < -110dBm",
                                       "timeToTrigger: ms640",
                                       "measIdToAddModList",
                                       "measId: 1",
                                       "measObjectId: 1",
                                       "reportConfigId: 1",
                                       "measId: 3",
                                       "measObjectId: 1",
                                       "reportConfigId: 3",
                                       "measId: 5",
                                       "measObjectId: 2",
                                       "reportConfigId: 3",
                                       "quantityConfig",
                                       "measGapConfig",
                                       "gapUE: release"});
    EXPECT_EQ(out.find("measId: 2"), std::string::npos);
    EXPECT_EQ(out.find("measId: 4"), std::string::npos);
}

// With SRB2 the handover identities are written; with the UE's need for
// gaps the gap is set up at once, no gap-control event is configured and
// the numbering still starts at 2. The gap itself is checked against the
// pattern table: offset and advance must start the gap at the allocated
// slot.
TEST_F(NrMeasTest, NeedsGapsSetsUpTheGapAndKeepsNumbering)
{
    struct Case {
        int pattern;
        const char *mgl, *mgrp;
    } const cases[] = {{0, "ms6", "ms40"},      {2, "ms3", "ms40"},      {7, "ms4", "ms40"},
                       {13, "ms5dot5", "ms40"}, {17, "ms3dot5", "ms40"}, {21, "ms1dot5", "ms40"},
                       {1, "ms6", "ms80"},      {11, "ms3", "ms160"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.pattern);
        build_cell({nbr(7, kInter)},
                   kDesc + ", meas_gap_config: {pattern_id: " + std::to_string(k.pattern) + "}");
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        session(u, 1, {9});
        u->needs_gaps = 1;
        enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
        const auto *rec = static_cast<const NrUeMeasConfig *>(u->c.rrc_trans[0].pending.value);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->gap_event_rc, 0);
        EXPECT_EQ(u->meas_gap_state[0], NR_GAP_STATE_CONFIGURE);
        ASSERT_TRUE(rec->mc.reportConfigToAddModList_present);
        EXPECT_EQ(rec->mc.reportConfigToAddModList.elems[0].reportConfigId, 2u);
        const auto got = meas_ids(rec->mc);
        // Object 2 (inter): handover (rc 2) then redirection (rc 3).
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].meas_id, 2);
        EXPECT_EQ(got[0].rc, 2);
        EXPECT_EQ(got[1].meas_id, 3);
        EXPECT_EQ(got[1].rc, 3);

        const GapPattern &p = kPatterns[k.pattern];
        const auto &e = u->meas_gap[0];
        EXPECT_EQ(e.period, p.mgrp_ms * 2) << "slots of 0.5 ms";
        EXPECT_EQ(e.length * 5, p.mgl_x10) << "slots of 0.5 ms";
        ASSERT_TRUE(rec->mc.measGapConfig_present && rec->mc.measGapConfig.gapUE_present);
        ASSERT_EQ(rec->mc.measGapConfig.gapUE.choice, 1u);
        const NrRrc_GapConfig &g = rec->mc.measGapConfig.gapUE.u.setup;
        // The gap starts mgta before subframe gapOffset: at the allocated slot.
        const int mgta_x4 = g.mgta == 0 ? 0 : g.mgta == 1 ? 1 : 2;
        const int start_x4 = ((int)g.gapOffset * 4 - mgta_x4 + p.mgrp_ms * 4) % (p.mgrp_ms * 4);
        EXPECT_EQ(start_x4, e.offset * 2) << "offset " << e.offset;

        if (nr_reconf_test::have_tshark()) {
            const std::string out = last_view(u);
            nr_rrc_pcap::expect_in_order(out, {"measGapConfig", "gapUE: setup",
                                               "gapOffset: " + std::to_string(g.gapOffset),
                                               std::string("mgl: ") + k.mgl,
                                               std::string("mgrp: ") + k.mgrp});
        }
    }
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the gap values were not dissected");
}

// The gap written from an entry, for offsets on and between millisecond
// boundaries and at the end of the period: gapOffset minus the advance must
// be the allocated start, modulo the repetition period. The frequency range
// follows the objects when the cell asks for per-range gaps.
TEST_F(NrMeasTest, GapTimingAndFrequencyRange)
{
    build_cell({nbr(7, kInter)}, kDesc + ", meas_gap_config: {pattern_id: 1, use_gap_fr: true}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    const GapPattern &p = kPatterns[1];
    for (int offset : {0, 1, 2, 57, 158, 159}) {
        SCOPED_TRACE(offset);
        u->meas_gap[0].offset = (int16_t)offset;
        u->meas_gap_state[0] = NR_GAP_STATE_CONFIGURE;
        NrRrc_MeasConfig mc;
        memset(&mc, 0, sizeof(mc));
        enb_set_meas_gap_nr(u, &mc);
        ASSERT_TRUE(mc.measGapConfig_present);
        ASSERT_TRUE(mc.measGapConfig.gapUE_present) << "no objects: per-UE gap";
        const NrRrc_GapConfig &g = mc.measGapConfig.gapUE.u.setup;
        EXPECT_LT((int)g.gapOffset, p.mgrp_ms);
        EXPECT_EQ(g.mgl, 5u) << "ms6";
        EXPECT_EQ(g.mgrp, 2u) << "ms80";
        const int mgta_x4 = g.mgta == 0 ? 0 : g.mgta == 1 ? 1 : 2;
        EXPECT_EQ(((int)g.gapOffset * 4 - mgta_x4 + p.mgrp_ms * 4) % (p.mgrp_ms * 4), offset * 2);
        asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &mc);
    }
    // Objects of one range select its gap; E-UTRA is FR1.
    struct Case {
        std::vector<int> nr_arfcns;
        bool eutra;
        int want; // 1 gapFR1, 2 gapFR2, 0 gapUE
    } const cases[] = {{{632628}, false, 1},
                       {{2079167}, false, 2},
                       {{2079167}, true, 0},
                       {{632628, 2079167}, false, 0},
                       {{}, true, 1}};
    for (const Case &k : cases) {
        NrRrc_MeasConfig mc;
        memset(&mc, 0, sizeof(mc));
        mc.measObjectToAddModList_present = 1;
        for (int a : k.nr_arfcns) {
            auto *e = list_add(&mc.measObjectToAddModList);
            e->measObject.choice = 0;
            e->measObject.u.measObjectNR.ssbFrequency_present = 1;
            e->measObject.u.measObjectNR.ssbFrequency = (uint32_t)a;
        }
        if (k.eutra)
            list_add(&mc.measObjectToAddModList)->measObject.choice = 1;
        enb_set_meas_gap_nr(u, &mc);
        const NrRrc_MeasGapConfig &g = mc.measGapConfig;
        EXPECT_EQ(g.gapFR1_present, k.want == 1 ? 1u : 0u) << k.want;
        EXPECT_EQ(g.gapFR2_present, k.want == 2 ? 1u : 0u) << k.want;
        EXPECT_EQ(g.gapUE_present, k.want == 0 ? 1u : 0u) << k.want;
        asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &mc);
    }
    // An entry allocated but not to be configured is released.
    u->meas_gap_state[0] = NR_GAP_STATE_ALLOCATED;
    NrRrc_MeasConfig mc;
    memset(&mc, 0, sizeof(mc));
    enb_set_meas_gap_nr(u, &mc);
    EXPECT_TRUE(mc.measGapConfig.gapUE_present && mc.measGapConfig.gapUE.choice == 0);
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &mc);
}

// The gap-state requests: a pattern the UE does not support cannot be set
// up; a request to stop the gaps is refused while a measurement needs them.
TEST_F(NrMeasTest, GapStateRequests)
{
    build_cell({nbr(7, kInter)}, kDesc + ", meas_gap_config: {pattern_id: 0}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    ASSERT_GE(u->meas_gap[0].offset, 0);
    struct Case {
        uint32_t mask;
        uint8_t event_state, needs;
        int request;
        int want_state, want_kept;
    } const cases[] = {
            {0xffffff00u, 0, 0, NR_GAP_STATE_CONFIGURE, NR_GAP_STATE_CONFIGURE, 0},
            {0x7fffff00u, 0, 0, NR_GAP_STATE_CONFIGURE, NR_GAP_STATE_NONE, 0}, // no pattern 0
            {0xffffff00u, 0, 0, NR_GAP_STATE_ALLOCATED, NR_GAP_STATE_ALLOCATED, 0},
            {0xffffff00u, NR_GAP_EVENT_A1, 0, NR_GAP_STATE_ALLOCATED, NR_GAP_STATE_CONFIGURE, 1},
            {0xffffff00u, 0, 1, NR_GAP_STATE_ALLOCATED, NR_GAP_STATE_CONFIGURE, 1},
            {0xffffff00u, NR_GAP_EVENT_A1, 1, NR_GAP_STATE_NONE, NR_GAP_STATE_NONE, 0},
    };
    for (const Case &k : cases) {
        u->caps.gap_pattern_mask = k.mask;
        u->gap_event_state = k.event_state;
        u->needs_gaps = k.needs;
        u->meas_gap_state[0] = NR_GAP_STATE_CONFIGURE;
        EXPECT_EQ(nr_ue_update_meas_gap_state(u, 0, k.request) != 0, k.want_kept != 0) << k.request;
        EXPECT_EQ(u->meas_gap_state[0], k.want_state) << k.request;
    }
}

// Two builds of the same cell give nothing to send; a neighbour that
// changes replaces its object whole, with the measIds that use it, and
// leaves the rest alone.
TEST_F(NrMeasTest, DeltaAgainstTheStoredConfiguration)
{
    build_cell({nbr(501, "SELF", ", ssb_rsrp_individual_offset: 3"),
                nbr(7, kInter, ", ssb_rsrq_individual_offset: -2")},
               kDesc + ", meas_gap_config: {pattern_id: 0}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    session(u, 1, {9});
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL); // SRB2 comes with it
    ue_rrc_transaction_free(&u->c, &u->c.rrc_trans[0]);
    u->c.rrc_trans[0].kind = 0;
    u->meas_config = nr_ue_meas_config_new();
    nr_ue_build_meas_config(u, u->meas_config);
    // measIds: 1 gap control, 2 and 3 on object 1, 4 and 5 on object 2.
    ASSERT_EQ(meas_ids(u->meas_config->mc).size(), 5u);

    NrRrc_MeasConfig d;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(nr_ue_meas_config_delta(u, &d, &build_rec(u)->mc), 0);
    EXPECT_FALSE(d.measObjectToAddModList_present || d.measIdToAddModList_present ||
                 d.reportConfigToAddModList_present || d.measObjectToRemoveList_present ||
                 d.quantityConfig_present || d.measGapConfig_present);
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &d);

    // The inter-frequency neighbour's offset changes.
    for (const ListHead *p = cell0()->cell_common.ncell_list.next;
         p != &cell0()->cell_common.ncell_list; p = p->next) {
        NrNcell *n = reinterpret_cast<NrNcell *>(list_entry(p, LteNcell, link));
        if (n->n_id_cell == 7)
            n->rsrq_offset = 20;
    }
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(nr_ue_meas_config_delta(u, &d, &build_rec(u)->mc), 1);
    EXPECT_EQ(id_list(d.measObjectToRemoveList_present, d.measObjectToRemoveList),
              std::vector<int>{2});
    ASSERT_TRUE(d.measObjectToAddModList_present);
    ASSERT_EQ(d.measObjectToAddModList.count, 1u);
    EXPECT_EQ(d.measObjectToAddModList.elems[0].measObjectId, 2u);
    EXPECT_EQ(id_list(d.measIdToRemoveList_present, d.measIdToRemoveList),
              (std::vector<int>{4, 5}));
    const auto again = meas_ids(d);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].meas_id, 4);
    EXPECT_EQ(again[0].obj, 2);
    EXPECT_EQ(again[1].meas_id, 5);
    EXPECT_FALSE(d.reportConfigToAddModList_present || d.reportConfigToRemoveList_present);
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &d);

    // An s-Measure the UE holds and the new one lacks is sent at 127.
    u->meas_config->mc.s_MeasureConfig_present = 1;
    u->meas_config->mc.s_MeasureConfig.u.ssb_RSRP = 40;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(nr_ue_meas_config_delta(u, &d, &build_rec(u)->mc), 1);
    EXPECT_TRUE(d.s_MeasureConfig_present);
    EXPECT_EQ(d.s_MeasureConfig.u.ssb_RSRP, 127u);
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &d);
}

// The completion of the first reconfiguration makes its configuration the
// UE's; the next rebuild (gap switch) takes back every identity before it
// adds the new ones.
TEST_F(NrMeasTest, CompletionAdoptsAndRebuildRemovesFirst)
{
    build_cell({nbr(7, kInter)}, kDesc + ", meas_gap_config: {pattern_id: 0}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
    UeRrcTransaction *t = &u->c.rrc_trans[0];
    ASSERT_EQ(t->kind, RRC_TRANS_RECONFIGURATION);
    const void *pending = t->pending.value;
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(u->meas_config, nullptr);
    // The UE answers on SRB1.
    void *v = nullptr;
    ASN1Error err = {};
    const std::string text =
            "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier "
            "0, criticalExtensions rrcReconfigurationComplete: { } } }";
    ASSERT_GE(
            asn1_gser_decode(&v, asn1_type_nr_rrc_UL_DCCH_Message, text.c_str(), text.size(), &err),
            0)
            << err.message;
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_UL_DCCH_Message, v);
    asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
    ASSERT_GT(n, 0);
    enb_recv_ul_dcch_nr(u, buf, (int)n, nullptr, 0);
    asn1_free(buf);
    EXPECT_EQ(t->kind, 0);
    ASSERT_EQ(static_cast<const void *>(u->meas_config), pending);
    const auto before = meas_ids(u->meas_config->mc);
    ASSERT_FALSE(before.empty());

    // The gap switch rebuilds: removals of all the UE holds, then additions.
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_MEAS_GAP);
    ASSERT_EQ(t->kind, RRC_TRANS_RECONFIGURATION);
    const auto msgs = srb1_msgs(u);
    ASSERT_FALSE(msgs.empty());
    void *dl = nullptr;
    ASSERT_GT(asn1_uper_decode(&dl, asn1_type_nr_rrc_DL_DCCH_Message, msgs.back().data(),
                               msgs.back().size(), nullptr),
              0);
    const auto *m = static_cast<const NrRrc_DL_DCCH_Message *>(dl);
    const NrRrc_RRCReconfiguration_IEs &ies =
            m->message.u.c1.u.rrcReconfiguration.criticalExtensions.u.rrcReconfiguration;
    EXPECT_TRUE(ies.measConfig_present);
    const NrRrc_MeasConfig &mc = ies.measConfig;
    std::vector<int> want_ids;
    for (const IdTriple &x : before)
        want_ids.push_back(x.meas_id);
    EXPECT_EQ(id_list(mc.measIdToRemoveList_present, mc.measIdToRemoveList), want_ids);
    EXPECT_EQ(id_list(mc.measObjectToRemoveList_present, mc.measObjectToRemoveList),
              (std::vector<int>{1, 2}));
    EXPECT_EQ(id_list(mc.reportConfigToRemoveList_present, mc.reportConfigToRemoveList),
              (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(meas_ids(mc).size(), before.size());
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, dl);
}

// An E-UTRA neighbour in a band the UE supports gets its object after the
// NR ones, the B1 handover event and the E-UTRA filters, and needs gaps;
// a UE without that band measures NR only and needs none.
TEST_F(NrMeasTest, EutraNeighbour)
{
    const std::string eutra = "{rat: 'eutra', n_id_cell: 3, dl_earfcn: 3350,"
                              " allowed_meas_bandwidth: 100, antenna_port_1: true,"
                              " cell_id: 0x1a2d003, tac: 1}";
    const std::string desc =
            "meas_config_desc: {a2_report_type: 'rsrp', a2_rsrp: -100, a2_hysteresis: 4,"
            " a2_time_to_trigger: 320, eutra_handover: {b1_threshold_rsrp: -110, hysteresis: 2,"
            " time_to_trigger: 320}}, meas_gap_config: {pattern_id: 0}";
    for (const int band : {7, 3}) {
        SCOPED_TRACE(band);
        build_cell({eutra}, desc);
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        session(u, 1, {9});
        u->cap_complete = 1;
        u->caps.eutra_present = 1;
        u->caps.event_b_meas = 1;
        u->caps.eutra_bands = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t)));
        u->caps.eutra_bands[0] = (uint16_t)band;
        u->caps.eutra_band_count = 1;
        enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
        const auto *rec = static_cast<const NrUeMeasConfig *>(u->c.rrc_trans[0].pending.value);
        ASSERT_NE(rec, nullptr);
        const NrRrc_MeasConfig &mc = rec->mc;
        if (band == 3) {
            EXPECT_EQ(mc.measObjectToAddModList.count, 1u);
            EXPECT_FALSE(mc.reportConfigToAddModList_present) << "no gap need, no E-UTRA event";
            EXPECT_FALSE(mc.quantityConfig.quantityConfigEUTRA_present);
            continue;
        }
        ASSERT_EQ(mc.measObjectToAddModList.count, 2u);
        EXPECT_EQ(rec->gap_event_rc, 1);
        EXPECT_EQ(rec->eutra_ho_rc, 2);
        const auto got = meas_ids(mc);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].meas_id, 2);
        EXPECT_EQ(got[1].obj, 2);
        EXPECT_EQ(got[1].rc, 2);
        if (!nr_reconf_test::have_tshark())
            NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
        nr_rrc_pcap::expect_in_order(
                last_view(u),
                {"measObjectId: 2", "measObjectEUTRA", "carrierFreq: 3350",
                 "allowedMeasBandwidth: mbw100", "eutra-PresenceAntennaPort1: True",
                 "reportConfigId: 2", "reportConfigInterRAT", "eventB1", "b1-ThresholdEUTRA: rsrp",
                 "-111dBm <= RSRP < -110dBm", "hysteresis: 1dB", "timeToTrigger: ms320",
                 "measId: 2", "measObjectId: 2", "reportConfigId: 2", "quantityConfigEUTRA"});
    }
}

// An SCell's carrier is a serving frequency of its own (no gap need): the
// SCells a CellGroupConfig adds and the serving-cell builder name its
// object.
TEST_F(NrMeasTest, ScellServingObject)
{
    std::string keys2 = nr_cell_test::nr_cell_keys;
    keys2.replace(keys2.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: 650016");
    keys2.replace(keys2.find("n_id_cell: 500"), 14, "n_id_cell: 501");
    const std::string c1 = nr_reconf_test::cell(kDesc + ", meas_gap_config: {pattern_id: 0}");
    build(c1.substr(0, c1.size() - 1) +
          ", rf_port: 0}, {cell_id: 2, rf_port: 1,"
          " subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
          keys2 + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}], rf_ports: [{}, {}");
    NrCell *c2 = nr_cell(1);
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    u->scell_idx_alloc_bmp |= 1u << 1;
    NrUeServCell *sc = nr_ue_scell_new(u, c2, 1, 0, nullptr);
    ASSERT_NE(sc, nullptr);
    sc->table_pos = u->n_serv_cells;
    u->serv_cells[u->n_serv_cells++] = sc;

    u->meas_config = nr_ue_meas_config_new();
    nr_ue_build_meas_config(u, u->meas_config);
    const NrRrc_MeasConfig &mc = u->meas_config->mc;
    ASSERT_EQ(mc.measObjectToAddModList.count, 2u);
    EXPECT_EQ(mc.measObjectToAddModList.elems[1].measObject.u.measObjectNR.ssbFrequency,
              (uint32_t)c2->ssb_nr_arfcn);
    EXPECT_EQ(u->meas_config->gap_event_rc, 0) << "a serving carrier needs no gap";
    EXPECT_FALSE(mc.measIdToAddModList_present) << "no neighbours, no events";

    int present = 0, mo = 0;
    nr_ue_serving_cell_mo(c2, u, &present, &mo);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(mo, 2);

    NrRrc_CellGroupConfig cgc;
    memset(&cgc, 0, sizeof(cgc));
    cgc.sCellToAddModList_present = 1;
    list_add(&cgc.sCellToAddModList)->sCellIndex = 1;
    list_add(&cgc.sCellToAddModList)->sCellIndex = 7; // not a serving cell of the UE
    nr_cgc_link_scell_meas_objects(u, &cgc, &mc);
    EXPECT_TRUE(cgc.sCellToAddModList.elems[0].sCellConfigDedicated.servingCellMO_present);
    EXPECT_EQ(cgc.sCellToAddModList.elems[0].sCellConfigDedicated.servingCellMO, 2u);
    EXPECT_FALSE(cgc.sCellToAddModList.elems[1].sCellConfigDedicated_present);
    asn1_free_contents(asn1_type_nr_rrc_CellGroupConfig, &cgc);
}

// Periodical NR reports on the serving and the neighbour carriers come
// right after the gap control; measuring another carrier periodically
// turns the gap on at once.
TEST_F(NrMeasTest, PeriodicalReportsWithNeighbours)
{
    const std::string periodical =
            ", nr_periodical: {report_interval: 'ms480', report_amount: '4',"
            " report_quantity_rsrp: true, report_quantity_rsrq: false,"
            " report_quantity_sinr: false, max_report_cells: 4, measure_neighbor_cells: true}}";
    build_cell({nbr(7, kInter)}, kDesc.substr(0, kDesc.size() - 1) + periodical +
                                         ", meas_gap_config: {pattern_id: 0}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    session(u, 1, {9});
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
    const auto *rec = static_cast<const NrUeMeasConfig *>(u->c.rrc_trans[0].pending.value);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->periodic_gap, 1);
    EXPECT_EQ(u->meas_gap_state[0], NR_GAP_STATE_CONFIGURE);
    EXPECT_EQ(rec->gap_event_rc, 1);
    EXPECT_EQ(rec->nr_periodic_rc, 2);
    EXPECT_EQ(rec->nr_ho_inter_rc, 3);
    EXPECT_EQ(rec->nr_redirect_inter_rc, 4);
    const std::vector<IdTriple> want = {{1, 1, 1}, {2, 1, 2}, {3, 2, 2}, {4, 2, 3}, {5, 2, 4}};
    const auto got = meas_ids(rec->mc);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].meas_id, want[i].meas_id) << i;
        EXPECT_EQ(got[i].obj, want[i].obj) << i;
        EXPECT_EQ(got[i].rc, want[i].rc) << i;
    }
    // The gap stays while the periodical measurement needs it.
    EXPECT_NE(nr_ue_update_meas_gap_state(u, 0, NR_GAP_STATE_ALLOCATED), 0);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    nr_rrc_pcap::expect_in_order(last_view(u),
                                 {"reportConfigId: 2", "reportType: periodical",
                                  "reportInterval: ms480", "reportAmount: r4", "rsrp: True",
                                  "rsrq: False", "maxReportCells: 4", "gapUE: setup"});
}

// A literal MeasConfig of the cell is sent as it is, with the UE's gap set
// up (such a configuration always keeps its gap).
TEST_F(NrMeasTest, LiteralMeasConfigWithGap)
{
    build(nr_reconf_test::cell(
            "meas_config: {content: {'measObjectToAddModList': [{'measObjectId': 1,"
            " 'measObject': {'measObjectNR': {'referenceSignalConfig': {},"
            " 'quantityConfigIndex': 1, 'offsetMO': {}}}}]}}, meas_gap_config: {pattern_id: 0}"));
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
    const auto *rec = static_cast<const NrUeMeasConfig *>(u->c.rrc_trans[0].pending.value);
    ASSERT_NE(rec, nullptr);
    const auto *cell_mc = static_cast<const NrRrc_MeasConfig *>(cell0()->meas.meas_config);
    ASSERT_EQ(rec->mc.measObjectToAddModList.count, 1u);
    EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_MeasObjectToAddMod,
                                 &rec->mc.measObjectToAddModList.elems[0],
                                 &cell_mc->measObjectToAddModList.elems[0]),
              0);
    ASSERT_TRUE(rec->mc.measGapConfig_present && rec->mc.measGapConfig.gapUE_present);
    EXPECT_EQ(rec->mc.measGapConfig.gapUE.choice, 1u) << "setup";
    EXPECT_NE(nr_ue_update_meas_gap_state(u, 0, NR_GAP_STATE_ALLOCATED), 0);
}

namespace
{

// UE-NR-Capability of band n78 with one NR-DC band combination of
// @p n_comb_bands carriers, each one DL and one UL carrier of 100 MHz at
// 30 kHz.
std::string
nr_dc_capability(int n_comb_bands)
{
    std::string bands;
    for (int i = 0; i < n_comb_bands; i++)
        bands += std::string(i ? ", " : "") +
                 "nr: { bandNR 78, ca-BandwidthClassDL-NR a, ca-BandwidthClassUL-NR a }";
    return "{ accessStratumRelease rel15, pdcp-Parameters { supportedROHC-Profiles {"
           " profile0x0000 FALSE, profile0x0001 FALSE, profile0x0002 FALSE, profile0x0003 FALSE,"
           " profile0x0004 FALSE, profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE,"
           " profile0x0103 FALSE, profile0x0104 FALSE }, maxNumberROHC-ContextSessions cs2 },"
           " phy-Parameters { }, rf-Parameters { supportedBandListNR { { bandNR 78 } },"
           " supportedBandCombinationList { { bandList { " +
           bands + " }, featureSetCombination " + std::to_string(2 - n_comb_bands) +
           " } },"
           " supportedBandCombinationList-v1560 { { ca-ParametersNRDC { } } } },"
           " featureSets { featureSetsDownlink { { featureSetListPerDownlinkCC { 1 },"
           " scalingFactor f0p4 } }, featureSetsDownlinkPerCC { { supportedSubcarrierSpacingDL"
           " kHz30, supportedBandwidthDL fr1: mhz100, maxNumberMIMO-LayersPDSCH fourLayers,"
           " supportedModulationOrderDL qam256 } }, featureSetsUplink { {"
           " featureSetListPerUplinkCC { 1 }, scalingFactor f0p4 } }, featureSetsUplinkPerCC { {"
           " supportedSubcarrierSpacingUL kHz30, supportedBandwidthUL fr1: mhz100,"
           " supportedModulationOrderUL qam64 } } }, featureSetCombinations { {"
           " { nr: { downlinkSetNR 1, uplinkSetNR 1 } }, { nr: { downlinkSetNR 1, uplinkSetNR 1 } "
           "} },"
           " { { nr: { downlinkSetNR 1, uplinkSetNR 1 } } } } }";
}

} // namespace

// A PSCell candidate the UE's NR-DC combinations allow gets its object and
// the A4 of the NR-DC setup; a UE whose combinations leave no room for it
// measures nothing there.
TEST_F(NrMeasTest, NrDcCandidate)
{
    std::string keys2 = nr_cell_test::nr_cell_keys;
    keys2.replace(keys2.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: 650016");
    keys2.replace(keys2.find("n_id_cell: 500"), 14, "n_id_cell: 501");
    const std::string c1 = nr_reconf_test::cell(
            "nr_dc_scg_cell_list: [{cell_id: 2}], meas_config_desc: {nr_dc_setup: {"
            "a4_report_type: 'rsrp', a4_rsrp: -105, a4_hysteresis: 2, a4_time_to_trigger: 320}}");
    for (const int comb_bands : {2, 1}) {
        SCOPED_TRACE(comb_bands);
        if (enb) {
            for (NrUeCtx *x : ues)
                nr_ue_free(x);
            ues.clear();
            end_enb();
        }
        build(c1.substr(0, c1.size() - 1) +
              ", rf_port: 0}, {cell_id: 2, rf_port: 1,"
              " subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              keys2 +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}], rf_ports: [{}, {}");
        NrUeCtx *u = setup_ue();
        ASSERT_NE(u, nullptr);
        session(u, 1, {9});
        // The capability as the UE sends it.
        void *cap = nullptr;
        ASN1Error err = {};
        const std::string text = nr_dc_capability(comb_bands);
        ASSERT_GE(asn1_gser_decode(&cap, asn1_type_nr_rrc_UE_NR_Capability, text.c_str(),
                                   text.size(), &err),
                  0)
                << err.message;
        uint8_t *buf = nullptr;
        const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_UE_NR_Capability, cap);
        asn1_free_value(asn1_type_nr_rrc_UE_NR_Capability, cap);
        ASSERT_GT(n, 0);
        auto *list = static_cast<NrRrc_UE_CapabilityRAT_ContainerList *>(
                asn1_new_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList));
        auto *e = list_add(list);
        e->rat_Type = 0; // nr
        e->ue_CapabilityRAT_Container.buf = buf;
        e->ue_CapabilityRAT_Container.len = (uint64_t)n;
        ASSERT_EQ(nr_parse_ue_nr_capability_containers(u, list), 0);
        asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, list);
        ASSERT_EQ(u->caps.nrdc_band_comb_count, 1);
        u->cap_complete = 1;

        enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
        const auto *rec = static_cast<const NrUeMeasConfig *>(u->c.rrc_trans[0].pending.value);
        ASSERT_NE(rec, nullptr);
        if (comb_bands == 1) {
            EXPECT_EQ(rec->mc.measObjectToAddModList.count, 1u);
            EXPECT_EQ(rec->nr_dc_rc, 0);
            EXPECT_FALSE(rec->mc.measIdToAddModList_present);
            continue;
        }
        ASSERT_EQ(rec->mc.measObjectToAddModList.count, 2u);
        EXPECT_EQ(rec->nr_dc_rc, 1);
        EXPECT_EQ(u->nr_dc_meas, 1);
        const auto got = meas_ids(rec->mc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].meas_id, 1);
        EXPECT_EQ(got[0].obj, 2);
        EXPECT_EQ(got[0].rc, 1);
        if (!nr_reconf_test::have_tshark())
            NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
        nr_rrc_pcap::expect_in_order(
                last_view(u),
                {"measObjectId: 2", "ssbFrequency: " + std::to_string(nr_cell(1)->ssb_nr_arfcn),
                 "reportConfigId: 1", "eventA4", "-106dBm <= SS-RSRP < -105dBm", "hysteresis: 1dB",
                 "timeToTrigger: ms320", "maxReportCells: 1", "measId: 1", "measObjectId: 2",
                 "reportConfigId: 1"});
    }
}

// After re-establishment the UE gets only what changed: with the same cell
// and neighbours, no measConfig at all.
TEST_F(NrMeasTest, ReestablishmentSendsOnlyTheDelta)
{
    build_cell({nbr(7, kInter)}, kDesc + ", meas_gap_config: {pattern_id: 0}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    u->meas_config = nr_ue_meas_config_new();
    nr_ue_build_meas_config(u, u->meas_config);
    NrRrc_MeasConfig mc;
    memset(&mc, 0, sizeof(mc));
    EXPECT_EQ(nr_reconf_build_meas_config(u, &u->c.rrc_trans[1], RRC_RECONF_REESTABLISHMENT, &mc,
                                          nullptr),
              0);
    EXPECT_FALSE(mc.measObjectToAddModList_present || mc.measIdToAddModList_present);
    // The record still travels with the transaction for the completion.
    EXPECT_EQ(u->c.rrc_trans[1].pending.type, asn1_type_nr_rrc_MeasConfig);
    ue_rrc_transaction_free(&u->c, &u->c.rrc_trans[1]);

    // A neighbour gone: its object and measIds are removed.
    ListHead *p = cell0()->cell_common.ncell_list.next;
    list_del(p);
    memset(&mc, 0, sizeof(mc));
    EXPECT_EQ(nr_reconf_build_meas_config(u, &u->c.rrc_trans[1], RRC_RECONF_REESTABLISHMENT, &mc,
                                          nullptr),
              1);
    EXPECT_EQ(id_list(mc.measObjectToRemoveList_present, mc.measObjectToRemoveList),
              std::vector<int>{2});
    EXPECT_FALSE(mc.measObjectToAddModList_present) << "object 1 is unchanged";
    EXPECT_TRUE(mc.measIdToRemoveList_present);
    EXPECT_FALSE(mc.measIdToAddModList_present);
    EXPECT_TRUE(mc.reportConfigToRemoveList_present);
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &mc);
    ue_rrc_transaction_free(&u->c, &u->c.rrc_trans[1]);
    nr_ncell_free(list_entry(p, LteNcell, link));
}

// The handover event of each form, as tshark reads it from the
// RRCReconfiguration: quantities, thresholds and offsets (in the key's
// units), hysteresis and time to trigger. Threshold IE values follow
// TS 38.331: RSRP dBm + 156, RSRQ and SINR 2 x dB + 87 and + 46 (tshark
// names the reporting range of that value).
TEST_F(NrMeasTest, HandoverEventForms)
{
    struct Case {
        const char *name;
        std::string handover;
        std::vector<std::string> want;
    } const cases[] = {
            {"A3",
             "{a3_report_type: 'rsrq', a3_offset: -4, hysteresis: 3, time_to_trigger: 1024}",
             {"eventA3", "a3-Offset: rsrq", "rsrq: -2.0dB", "hysteresis: 1.5dB",
              "timeToTrigger: ms1024"}},
            {"A4",
             "{a4_threshold_sinr: 10, hysteresis: 0, time_to_trigger: 40}",
             {"eventA4", "a4-Threshold: sinr",
              "SS-SINR < 5.0dB (" + std::to_string(2 * 5 + 46) + ")", "hysteresis: 0dB",
              "timeToTrigger: ms40"}},
            {"A5",
             "{a5_threshold1_rsrp: -100, a5_threshold2_rsrq: -20, hysteresis: 1,"
             " time_to_trigger: 0}",
             {"eventA5", "a5-Threshold1: rsrp", "-101dBm <= SS-RSRP < -100dBm",
              "a5-Threshold2: rsrq", "SS-RSRQ < -9.5dB (" + std::to_string(2 * -10 + 87) + ")",
              "hysteresis: 0.5dB", "timeToTrigger: ms0"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        build_cell({nbr(7, kInter)}, "meas_config_desc: {nr_handover_inter: " + k.handover + "}");
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        session(u, 1, {9});
        enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
        const auto *rec = static_cast<const NrUeMeasConfig *>(u->c.rrc_trans[0].pending.value);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->nr_ho_inter_rc, 1) << "no gap pattern: numbering from 1";
        EXPECT_EQ(rec->nr_ho_intra_rc, 0) << "no intra-frequency neighbour";
        if (!nr_reconf_test::have_tshark())
            NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
        std::vector<std::string> want = {"reportConfigId: 1"};
        want.insert(want.end(), k.want.begin(), k.want.end());
        want.insert(want.end(), {"maxReportCells: 8", "measId: 1", "measObjectId: 2"});
        nr_rrc_pcap::expect_in_order(last_view(u), want);
    }
}

// Neighbours on one carrier share its object: windows at different offsets
// of the same period merge into one that covers both; a neighbour on that
// carrier in another band than the object's is left out. A UE without the
// cell's band gets no configuration at all.
TEST_F(NrMeasTest, SharedCarrierAndUnsupportedBand)
{
    // The cell keeps its neighbours newest first: 8, 7, then 9.
    build_cell({nbr(9, kInter, ", ssb_rsrp_individual_offset: 2")
                        .replace(nbr(9, kInter).find("band: 78"), 8, "band: 77"),
                nbr(7, kInter, ", ssb_rsrp_individual_offset: 2"),
                nbr(8, kInter, ", ssb_rsrp_individual_offset: 2")
                        .replace(nbr(8, kInter).find("ssb_offset: 0"), 13, "ssb_offset: 2")},
               kDesc);
    NrUeCtx *u = ue({78, 77});
    ASSERT_NE(u, nullptr);
    NrUeMeasConfig *r = build_rec(u);
    ASSERT_EQ(r->mc.measObjectToAddModList.count, 2u);
    const NrRrc_MeasObjectNR &o = r->mc.measObjectToAddModList.elems[1].measObject.u.measObjectNR;
    // sf20 windows of 2 subframes at 0 and 2: one window of 4 from 0.
    EXPECT_EQ(o.smtc1.periodicityAndOffset.choice, 2u) << "sf20";
    EXPECT_EQ(o.smtc1.periodicityAndOffset.u.sf20, 0u);
    EXPECT_EQ(o.smtc1.duration, 3u) << "sf4";
    std::vector<int> pcis;
    for (uint64_t i = 0; i < o.cellsToAddModList.count; i++)
        pcis.push_back((int)o.cellsToAddModList.elems[i].physCellId);
    EXPECT_EQ(pcis, (std::vector<int>{8, 7}));

    NrUeCtx *other = ue({41});
    ASSERT_NE(other, nullptr);
    enb_send_rrc_reconfiguration(&other->c, RRC_RECONF_INITIAL);
    EXPECT_EQ(other->c.rrc_trans[0].kind, 0) << "nothing to say, no message";
    EXPECT_TRUE(srb1_msgs(other).empty());
}

// An SCell added on measurement: its carrier gets an object with the
// SCell's offsets, measured with the A4 of its addition, or with the A2 of
// its release once the UE holds it; its measurement wants the gap at once.
TEST_F(NrMeasTest, ScellCandidate)
{
    std::string keys2 = nr_cell_test::nr_cell_keys;
    keys2.replace(keys2.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: 650016");
    keys2.replace(keys2.find("n_id_cell: 500"), 14, "n_id_cell: 501");
    const std::string c1 = nr_reconf_test::cell(
            "scell_list: [{cell_id: 2, rrc_configuration: 'measurement', individual_offset: 2}],"
            " meas_config_desc: {scell_config: {a4_report_type: 'rsrp', a4_rsrp: -100,"
            " a4_hysteresis: 2, a4_time_to_trigger: 320, a2_report_type: 'rsrp', a2_rsrp: -110,"
            " a2_hysteresis: 2, a2_time_to_trigger: 320, gaps_required: true}},"
            " meas_gap_config: {pattern_id: 0}");
    build(c1.substr(0, c1.size() - 1) +
          ", rf_port: 0}, {cell_id: 2, rf_port: 1, subcarrier_spacing: 30,"
          " ssb_pos_bitmap: '10000000', " +
          keys2 + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}], rf_ports: [{}, {}");
    for (const bool holds : {false, true}) {
        SCOPED_TRACE(holds);
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        if (holds) {
            u->scell_idx_alloc_bmp |= 1u << 1;
            NrUeServCell *sc = nr_ue_scell_new(u, nr_cell(1), 1, 0, nullptr);
            ASSERT_NE(sc, nullptr);
            sc->table_pos = u->n_serv_cells;
            u->serv_cells[u->n_serv_cells++] = sc;
        }
        NrUeMeasConfig *r = build_rec(u);
        ASSERT_EQ(r->mc.measObjectToAddModList.count, 2u);
        const NrRrc_MeasObjectNR &o =
                r->mc.measObjectToAddModList.elems[1].measObject.u.measObjectNR;
        EXPECT_EQ(o.ssbFrequency, (uint32_t)nr_cell(1)->ssb_nr_arfcn);
        ASSERT_EQ(o.cellsToAddModList.count, 1u);
        EXPECT_EQ(o.cellsToAddModList.elems[0].physCellId, 501u);
        EXPECT_EQ(o.cellsToAddModList.elems[0].cellIndividualOffset.rsrpOffsetSSB, 17u) << "dB2";
        EXPECT_EQ(o.cellsToAddModList.elems[0].cellIndividualOffset.sinrOffsetSSB, 17u);
        EXPECT_EQ(r->scell_gap, 1);
        EXPECT_EQ(u->meas_gap_state[0], NR_GAP_STATE_CONFIGURE);
        // Identity 1 stays for the gap control the description lacks.
        EXPECT_EQ(r->scell_a2_rc, 2);
        EXPECT_EQ(r->scell_a4_rc, 3);
        const auto got = meas_ids(r->mc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].meas_id, 2);
        EXPECT_EQ(got[0].obj, 2);
        EXPECT_EQ(got[0].rc, holds ? 2 : 3);
    }
}

// The replacement candidates of an SCell the UE holds are measured with
// the A6 of the SCell description; the SCell carriers themselves come from
// the cell's SCell list.
TEST_F(NrMeasTest, A6Candidate)
{
    auto other = [](int id, int arfcn, int pci) {
        std::string k = nr_cell_test::nr_cell_keys;
        k.replace(k.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: " + std::to_string(arfcn));
        k.replace(k.find("n_id_cell: 500"), 14, "n_id_cell: " + std::to_string(pci));
        return "{cell_id: " + std::to_string(id) + ", rf_port: " + std::to_string(id - 1) +
               ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k +
               ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}";
    };
    const std::string c1 = nr_reconf_test::cell(
            "scell_list: [{cell_id: 2, a6_candidates: [3]}, {cell_id: 3, rrc_configuration: "
            "'api_only'}],"
            " meas_config_desc: {scell_config: {a6_report_type: 'rsrp', a6_offset: 2,"
            " a6_hysteresis: 1, a6_time_to_trigger: 320}}");
    build(c1.substr(0, c1.size() - 1) + ", rf_port: 0}, " + other(2, 650016, 501) + ", " +
          other(3, 650016, 502) + "], rf_ports: [{}, {}, {}");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    u->scell_idx_alloc_bmp |= 1u << 1;
    NrUeServCell *sc = nr_ue_scell_new(u, nr_cell(1), 1, 0, nullptr);
    ASSERT_NE(sc, nullptr);
    sc->table_pos = u->n_serv_cells;
    u->serv_cells[u->n_serv_cells++] = sc;
    NrUeMeasConfig *r = build_rec(u);
    // The candidate shares its SCell's carrier: one object for both.
    ASSERT_EQ(r->mc.measObjectToAddModList.count, 2u);
    EXPECT_EQ(nr_meas_config_find_ssb_object(&r->mc, nr_cell(2)->ssb_nr_arfcn), 2);
    EXPECT_EQ(r->scell_a6_rc, 1);
    const auto got = meas_ids(r->mc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].obj, 2);
    EXPECT_EQ(got[0].rc, 1);
    const NrRrc_ReportConfigToAddMod *rc = nr_meas_config_find_report_config(r, 1);
    ASSERT_NE(rc, nullptr);
    const auto &ev = rc->reportConfig.u.reportConfigNR.reportType.u.eventTriggered;
    EXPECT_EQ(ev.eventId.choice, 5u) << "eventA6";
    EXPECT_EQ(ev.eventId.u.eventA6.a6_Offset.u.rsrp, 2);
    EXPECT_EQ(ev.eventId.u.eventA6.timeToTrigger, 8u) << "ms320";
}
