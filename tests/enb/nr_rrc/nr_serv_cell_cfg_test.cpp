// Capability helpers of the serving-cell configuration: the MCS table, PDSCH
// and PUSCH repetition decisions over capability views, the defaults of a UE
// without capability record, the PUSCH and PDSCH serving-cell configurations
// and PHR of a UE of a cell made in process, the TDD pattern comparison and
// the serving cell named by a remote-API request.
#include "enb/nr_rrc/nr_serv_cell_cfg.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "api/com.h"
#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_text.h"
#include "common/json_parse.h"
#include "enb/nr_cell/nr_ul_bwp.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

std::string
cell_text(int cell_id, const std::string &edit_from = "", const std::string &edit_to = "")
{
    std::string k = nr_cell_keys;
    if (!edit_from.empty())
        k.replace(k.find(edit_from), edit_from.size(), edit_to);
    return "{cell_id: " + std::to_string(cell_id) + ", rf_port: " + std::to_string(cell_id - 1) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k + sa + "}";
}

NrUeScCaps
caps(std::initializer_list<uint8_t NrUeScCaps::*> flags, bool band = true)
{
    NrUeScCaps c;
    memset(&c, 0, sizeof(c));
    c.has_record = 1;
    c.has_band = band;
    c.power_class = 23;
    c.rep_num_pdsch_tdra = -1;
    for (auto f : flags)
        c.*f = 1;
    return c;
}

TEST(NrScCaps, McsTableChoice)
{
    using C = NrUeScCaps;
    struct Case {
        const char *name;
        NrUeScCaps caps;
        int fr2, configured, uplink, dflt, want;
    } cases[] = {
            {"Qam64Always", caps({&C::pdsch_256qam_fr1}), 0, 0, 0, 0, 0},
            {"LowSeDlWithAlt", caps({&C::dl_64qam_alt}), 0, 2, 0, 0, 2},
            {"LowSeDlUlAltOnly", caps({&C::ul_64qam_alt}), 0, 2, 0, 0, 0},
            {"LowSeUl", caps({&C::ul_64qam_alt}), 0, 2, 1, 0, 2},
            {"UlQam256", caps({&C::pusch_256qam}), 0, 1, 1, 0, 1},
            {"UlQam1024IsQam256", caps({&C::pusch_256qam}), 0, 3, 1, 0, 1},
            {"UlQam256NoBand", caps({&C::pusch_256qam}, false), 0, 1, 1, 0, 0},
            {"Qam1024Fr1", caps({&C::pdsch_1024qam_fr1}), 0, 3, 0, 0, 3},
            // The edge case: qam1024 without the 1024QAM item but 256QAM FR1.
            {"Qam1024FallsTo256", caps({&C::pdsch_256qam_fr1}), 0, 3, 0, 0, 1},
            {"Qam1024Default", caps({}), 0, 3, 0, 2, 2},
            {"Qam1024Fr2Uses256Fr2", caps({&C::pdsch_256qam_fr2}), 1, 3, 0, 0, 1},
            {"Qam256Fr1", caps({&C::pdsch_256qam_fr1}, false), 0, 1, 0, 0, 1},
            {"Qam256Fr2NeedsBand", caps({&C::pdsch_256qam_fr2}, false), 1, 1, 0, 0, 0},
            {"Qam256Default", caps({}), 0, 1, 0, 1, 1},
            {"NoRecord", caps({}, false), 0, 1, 0, 0, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(nr_sc_mcs_table(&k.caps, k.fr2, k.configured, k.uplink, k.dflt), k.want)
                << k.name;
}

TEST(NrScCaps, PdschRepetitionKind)
{
    using C = NrUeScCaps;
    struct Case {
        const char *name;
        NrUeScCaps caps;
        int rep_num; ///< supportRepNumPDSCH-TDRA-r16, -1 absent
        int agg, limit, want, want_rep;
    } cases[] = {
            {"Tdra", caps({}), 3, 0, 5, NR_PDSCH_REP_TDRA, 3},
            {"TdraLimited", caps({}), 6, 0, 2, NR_PDSCH_REP_TDRA, 2},
            {"TdraNotConfigured", caps({&C::pdsch_multi_slot}), 6, 4, -1,
             NR_PDSCH_REP_SLOT_AGGREGATION, 0},
            {"Aggregation", caps({&C::pdsch_multi_slot}), -1, 2, 3, NR_PDSCH_REP_SLOT_AGGREGATION,
             0},
            {"AggregationNotSupported", caps({}), -1, 2, -1, NR_PDSCH_REP_NONE, 0},
            {"NothingConfigured", caps({&C::pdsch_multi_slot}), -1, 0, -1, NR_PDSCH_REP_NONE, 0},
    };
    for (Case k : cases) {
        k.caps.rep_num_pdsch_tdra = (int8_t)k.rep_num;
        int n = 0;
        EXPECT_EQ(nr_sc_pdsch_repetition_kind(&k.caps, k.agg, k.limit, &n), k.want) << k.name;
        EXPECT_EQ(n, k.want_rep) << k.name;
    }
}

TEST(NrScCaps, PuschRepetitionKind)
{
    using C = NrUeScCaps;
    struct Case {
        const char *name;
        NrUeScCaps caps;
        uint8_t agg, tdra_rep, avail; ///< BWP: aggregation index, TDRA repetition index, counting
        int want, want_avail;
    } cases[] = {
            {"TypeAUe", caps({&C::pusch_type_a}), 0, 3, 0, NR_PUSCH_REP_TYPE_A, 0},
            {"TypeAUpTo32", caps({&C::pusch_type_a, &C::max_pusch_type_a_32}), 0, 3, 0,
             NR_PUSCH_REP_TYPE_A_32, 0},
            {"TypeAByBand", caps({&C::pusch_type_a_band}), 0, 3, 0, NR_PUSCH_REP_TYPE_A, 0},
            {"TypeAUeNoBand", caps({&C::pusch_type_a}, false), 0, 3, 0, NR_PUSCH_REP_TYPE_A, 0},
            {"MultiSlot", caps({&C::pusch_multi_slot}), 2, 0, 0, NR_PUSCH_REP_MULTI_SLOT, 0},
            {"MultiSlotV1650", caps({&C::pusch_multi_slot_v1650}), 2, 0, 0, NR_PUSCH_REP_MULTI_SLOT,
             0},
            {"MultiSlotNone", caps({}), 2, 0, 0, NR_PUSCH_REP_NONE, 0},
            {"AvailSlot", caps({&C::pusch_type_a, &C::pusch_avail_slot}), 0, 3, 1,
             NR_PUSCH_REP_TYPE_A, 1},
            {"AvailSlotNoBand", caps({&C::pusch_type_a, &C::pusch_avail_slot}, false), 0, 3, 1,
             NR_PUSCH_REP_TYPE_A, 0},
    };
    for (const Case &k : cases) {
        NrUlBwp b;
        memset(&b, 0, sizeof(b));
        b.aggregation_factor = k.agg;
        b.tdra_rep_num = k.tdra_rep;
        b.available_slot_counting = k.avail;
        int avail = -1;
        EXPECT_EQ(nr_sc_pusch_repetition_kind(&k.caps, &b, &avail), k.want) << k.name;
        EXPECT_EQ(avail, k.want_avail) << k.name;
    }
}

class NrServCellCfg : public NrCellEnb
{
  protected:
    NrCell *c(int i = 0)
    {
        return nr_cell(i);
    }
};

// A UE without capability record: 16 HARQ processes at most, no feedback
// disabling, 23 dBm, no repetition, no direct SCell activation, every MCS
// table narrowed to qam64.
TEST_F(NrServCellCfg, UeWithoutCapabilityRecordDefaults)
{
    build(cell_text(1, "pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2}",
                    "pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2, n_harq_process: 32}"));
    NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    const int band = ue->serv_cells[0]->band;
    NrUeScCaps k;
    nr_ue_sc_caps(ue, band, &k);
    EXPECT_FALSE(k.has_record);
    EXPECT_FALSE(k.has_band);
    EXPECT_EQ(k.power_class, 23);
    EXPECT_EQ(nr_ue_ul_harq_count(band, ue), 16);
    EXPECT_EQ(nr_ue_dl_harq_count(c(), band, ue), 16);
    EXPECT_EQ(ue->serv_cells[0]->n_dl_harq_process, 16);
    EXPECT_EQ(ue->serv_cells[0]->n_ul_harq_process, 16);
    EXPECT_EQ(ue->serv_cells[0]->ul.max_ul_power, 23);
    EXPECT_EQ(nr_ue_dl_harq_feedback_disabled(c(), band, ue), 0u);
    for (int t = 0; t < 4; t++)
        for (int ul = 0; ul < 2; ul++)
            EXPECT_EQ(nr_ue_mcs_table(c(), band, t, ue, ul, 0), 0) << t << " " << ul;
    int n = -1;
    EXPECT_EQ(nr_ue_pdsch_repetition_kind(band, 4, 3, ue, &n), NR_PDSCH_REP_NONE);
    NrUlBwp b = c()->ul_bwp[0];
    b.aggregation_factor = 2;
    b.tdra_rep_num = 3;
    int avail = -1;
    EXPECT_EQ(nr_ue_pusch_repetition_kind(band, &b, ue, &avail), NR_PUSCH_REP_NONE);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(nr_ue_direct_scell_activation(ue, 0), 0);
    EXPECT_EQ(nr_ue_direct_scell_activation(ue, 1), 0);
    nr_ue_free(ue);
}

// pusch-ServingCellConfig of a codebook PUSCH carrier: maxMIMO-Layers from
// the BWP's rank, no 32-process field, and a HARQ-mode-B bitmap that a UE
// without the mode-B capability keeps at 0 (nothing sent, nothing kept).
// pdsch-ServingCellConfig: n16 and maxMIMO-Layers of the serving cell.
TEST_F(NrServCellCfg, ServingCellPuschAndPdsch)
{
    build(cell_text(1));
    NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    NrUeServCell *sc = ue->serv_cells[0];
    ASSERT_EQ(c()->ul_bwp[0].tx_config, 0);

    NrRrc_UplinkConfig u;
    memset(&u, 0, sizeof(u));
    enb_build_nr_pusch_serv_cell_config(&sc->ul, &u);
    ASSERT_TRUE(u.pusch_ServingCellConfig_present);
    const NrRrc_PUSCH_ServingCellConfig &pu = u.pusch_ServingCellConfig.u.setup;
    EXPECT_TRUE(pu.maxMIMO_Layers_present);
    EXPECT_EQ(pu.maxMIMO_Layers, (uint32_t)c()->ul_bwp[0].max_rank);
    EXPECT_FALSE(pu.nrofHARQ_ProcessesForPUSCH_r17_present);
    EXPECT_FALSE(pu.uplinkHARQ_mode_r17_present);
    EXPECT_FALSE(pu.xOverhead_present);
    EXPECT_EQ(sc->n_ul_harq_process, 16);
    asn1_free_contents(asn1_type_nr_rrc_UplinkConfig, &u);

    NrRrc_ServingCellConfig s;
    memset(&s, 0, sizeof(s));
    enb_build_nr_pdsch_serv_cell_config(sc, &s);
    ASSERT_TRUE(s.pdsch_ServingCellConfig_present);
    const NrRrc_PDSCH_ServingCellConfig &pd = s.pdsch_ServingCellConfig.u.setup;
    EXPECT_TRUE(pd.nrofHARQ_ProcessesForPDSCH_present);
    EXPECT_EQ(pd.nrofHARQ_ProcessesForPDSCH, 5u); // n16
    EXPECT_FALSE(pd.downlinkHARQ_FeedbackDisabled_r17_present);
    // One layer: the serving cell configures none (read as 1).
    EXPECT_TRUE(pd.maxMIMO_Layers_present);
    EXPECT_EQ(pd.maxMIMO_Layers, 1u);
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_ServingCellConfig, &s, &err), 1)
            << err.path << ": " << err.message;
    asn1_free_contents(asn1_type_nr_rrc_ServingCellConfig, &s);
    nr_ue_free(ue);
}

// PHR from the cell's MAC settings; multiplePHR for an SCG UE only (a
// single-cell MCG UE reports one PHR).
TEST_F(NrServCellCfg, PhrConfig)
{
    build(cell_text(1));
    NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    for (int scg = 0; scg < 2; scg++) {
        ue->mrdc_type = scg ? MRDC_TYPE_SCG : MRDC_TYPE_NONE;
        NrRrc_MAC_CellGroupConfig m;
        memset(&m, 0, sizeof(m));
        nr_build_phr_config(&m, ue, c(), 0);
        ASSERT_TRUE(m.phr_Config_present);
        const NrRrc_PHR_Config &p = m.phr_Config.u.setup;
        EXPECT_EQ(p.phr_PeriodicTimer, c()->mac.periodic_phr_timer);
        EXPECT_EQ(p.phr_ProhibitTimer, c()->mac.prohibit_phr_timer);
        EXPECT_EQ(p.phr_Tx_PowerFactorChange, c()->mac.phr_power_factor_change);
        EXPECT_EQ(p.multiplePHR, (uint32_t)scg);
        EXPECT_EQ(p.phr_ModeOtherCG, 0u);
        asn1_free_contents(asn1_type_nr_rrc_MAC_CellGroupConfig, &m);
    }
    ue->mrdc_type = MRDC_TYPE_NONE;
    int dyn = -1, conf = -1;
    nr_build_enhanced_skip_ul(&dyn, &conf, ue);
    EXPECT_EQ(dyn, 0);
    EXPECT_EQ(conf, 0);
    nr_ue_free(ue);
}

// Two cells of the same pattern compare equal; another UL/DL split does not.
TEST_F(NrServCellCfg, SameTddPattern)
{
    build(cell_text(1) + ", " + cell_text(2) + ", " +
          cell_text(3, "dl_slots: 3, dl_symbols: 10, ul_slots: 1, ul_symbols: 2",
                    "dl_slots: 3, dl_symbols: 6, ul_slots: 1, ul_symbols: 4") +
          "], rf_ports: [{}, {}, {}");
    EXPECT_EQ(nr_cell_same_tdd_pattern(c(0), c(1)), 1);
    EXPECT_EQ(nr_cell_same_tdd_pattern(c(0), c(0)), 1);
    EXPECT_EQ(nr_cell_same_tdd_pattern(c(0), c(2)), 0);
    EXPECT_EQ(nr_cell_same_tdd_pattern(c(2), c(1)), 0);
}

// Without the parameter (or a negative one) the PCell; the PCell's own
// identifier is not an SCell.
TEST_F(NrServCellCfg, ServingCellOfARemoteApiRequest)
{
    build(cell_text(1));
    NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
    ASSERT_NE(ue, nullptr);
    struct Case {
        const char *msg;
        bool pcell;
    } cases[] = {
            {"{message: 'x'}", true},
            {"{message: 'x', cell_id: -1}", true},
            {"{message: 'x', cell_id: 1}", false},
            {"{message: 'x', cell_id: 7}", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.msg);
        JSONParseContext *pc = json_parse_ctx_new(1);
        JSONValue *v = json_parse(pc, k.msg, "req", 1, 1);
        ASSERT_NE(v, nullptr);
        ComRequest req;
        memset(&req, 0, sizeof(req));
        req.msg = v;
        NrUeServCell *sc = nr_api_get_ue_serv_cell(&req, "cell_id", ue);
        if (k.pcell) {
            EXPECT_EQ(sc, ue->serv_cells[0]);
            EXPECT_EQ(req.error_text, nullptr);
        } else {
            EXPECT_EQ(sc, nullptr);
            ASSERT_NE(req.error_text, nullptr);
            int id = 0;
            json_get_int_value(json_object_get(v, "cell_id"), &id);
            EXPECT_EQ(std::string(req.error_text),
                      "Cell " + std::to_string(id) + " is not present among UE secondary cells");
        }
        tvk_free(req.error_text);
        json_free(v);
        json_parse_ctx_free(pc);
    }
    nr_ue_free(ue);
}

// The UL carrier of a new UE: one schedule index entry per slot of the
// cell's UL schedule cycle, all free; the entry array bounded by the cycle
// and grown by exactly the SR occasions of a cycle when the cell has SR;
// the initial efficiency of 0 dB without transform precoding (TS 38.214
// QPSK at code rate 120/1024 x 2: 0.2344) also the scheduled element's.
TEST_F(NrServCellCfg, UlCarrierInitialisation)
{
    int sizes[2] = {};
    for (int with_sr = 0; with_sr < 2; with_sr++) {
        SCOPED_TRACE(with_sr);
        if (with_sr) {
            NrCellEnb::TearDown();
            ctx = nullptr;
            root = nullptr;
            cfg = nullptr;
            rf = {};
            trx = nullptr;
            enb = nullptr;
        }
        build(cell_text(1, "sr_period: 0", with_sr ? "sr_period: 10" : "sr_period: 0"));
        NrUeCtx *ue = nr_ue_alloc1(c(), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        const NrUeUlCarrier *ul = &ue->serv_cells[0]->ul;
        const int count = c()->ul_sched_slots_size;
        ASSERT_GT(count, 0);
        ASSERT_NE(ul->sched_index, nullptr);
        ASSERT_NE(ul->sched, nullptr);
        for (int i = 0; i < count; i++)
            EXPECT_EQ(ul->sched_index[i], -1) << i;
        EXPECT_GE(ul->ul_active_sched_slots_size, 1);
        EXPECT_LE(ul->ul_active_sched_slots_size, count);
        sizes[with_sr] = ul->ul_active_sched_slots_size;
        EXPECT_TRUE(ul->has_pusch && ul->has_pucch && ul->has_srs);
        EXPECT_EQ(ue->serv_cells[0]->pucch_ul, ul);
        EXPECT_EQ(ue->serv_cells[0]->pusch_ul, ul);
        EXPECT_NEAR(ul->ul_eff, 0.2344f, 1e-4f);
        const int e = ue->serv_cells[0]->sched_elem_index;
        if (e >= 0) {
            EXPECT_FLOAT_EQ(c()->sched_elems[e].ul_efficiency, ul->ul_eff);
        }
        if (with_sr && sizes[0] + (count + 9) / 10 <= count) {
            EXPECT_EQ(sizes[1], sizes[0] + (count + 9) / 10);
        }
        nr_ue_free(ue);
    }
}

} // namespace
