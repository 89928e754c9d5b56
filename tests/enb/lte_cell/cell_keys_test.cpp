// Cell keys of the UEs of an LTE cell: CSI and transmission modes, MAC and
// DRX, bearer templates, UE options, SCells, SPS, misc options, carrier
// sense, test models, measurements and neighbours. The CQI/PMI and RI
// configuration indexes are checked against TS 36.213 Tables 7.2.2-1A,
// 7.2.2-1B and 7.2.2-1C written out here; the enumerated value lists
// against the ENUMERATED types of the generated TS 36.331 descriptors.
#include "enb/lte_cell/cell_keys.h"

#include "lte_cell_fixture.h"
#include "ue_fixture.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_text.h"
#include "common/json_parse.h"
#include "enb/lte_cell/lte_cell.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <regex>
#include <stdlib.h>
#include <string>
#include <vector>

using enb_test::Exit;
using enb_test::LteCellTest;
using enb_test::run_child;

namespace
{

/* ---- TS 36.213 tables, written out for the checks ---- */

// Table 7.2.2-1A (FDD): I_CQI/PMI ranges, N_pd and the offset base of each.
struct CqiRange {
    int first, last, period;
};
constexpr CqiRange cqi_fdd[] = {{0, 1, 2},      {2, 6, 5},      {7, 16, 10},     {17, 36, 20},
                                {37, 76, 40},   {77, 156, 80},  {157, 316, 160}, {318, 349, 32},
                                {350, 413, 64}, {414, 541, 128}};
// Table 7.2.2-1C (TDD).
constexpr CqiRange cqi_tdd[] = {{0, 0, 1},    {1, 5, 5},     {6, 15, 10},    {16, 35, 20},
                                {36, 75, 40}, {76, 155, 80}, {156, 315, 160}};
// Table 7.2.2-1B: I_RI ranges of M_RI 1, 2, 4, 8, 16, 32.
constexpr CqiRange ri_table[] = {{0, 160, 1},   {161, 321, 2},  {322, 482, 4},
                                 {483, 643, 8}, {644, 804, 16}, {805, 965, 32}};

// The index whose period is @p period and offset 0, or -1.
template <size_t N>
int
first_index(const CqiRange (&t)[N], int period)
{
    for (const CqiRange &r : t)
        if (r.period == period)
            return r.first;
    return -1;
}

/* ---- JSON helpers ---- */

struct Json {
    JSONParseContext *ctx;
    JSONValue *v;
    explicit Json(const std::string &text)
    {
        ctx = json_parse_ctx_new(1);
        v = json_parse(ctx, text.c_str(), "keys.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
    }
    ~Json()
    {
        json_free(v);
        json_parse_ctx_free(ctx);
    }
    std::string err() const
    {
        return json_parse_ctx_get_error(ctx);
    }
};

bool
ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A zeroed LTE cell with the fields the parsers read.
struct BareCell {
    LteCell *c;
    explicit BareCell(int n_rb = 50, int tdd = 0, int uldl = 1)
    {
        c = static_cast<LteCell *>(calloc(1, sizeof(LteCell)));
        init_list_head(&c->cell_common.ncell_list);
        init_list_head(&c->cell_common.ue_list);
        c->cell_common.cell_id = 1;
        c->cell_common.dl_earfcn = 3350;
        c->cell_common.band = 7;
        c->dl_mod_cfg.n_rb_dl = n_rb;
        c->ul_demod_cfg.n_rb_ul = n_rb;
        c->dl_mod_cfg.n_id_cell = 7;
        c->is_tdd = tdd;
        c->uldl_config = uldl;
        c->harq_delay = 4;
        c->csi.n_antenna_dl = 2;
        c->csi.forced_cqi = -1;
        c->csi.forced_pmi = -1;
        c->ra_cf_first = 52;
        c->bw_index = 3;
        if (tdd) {
            // Configuration 1: D S U U D D S U U D.
            static constexpr uint8_t t[10] = {0, 2, 1, 1, 0, 0, 2, 1, 1, 0};
            memcpy(c->sf_type, t, 10);
        }
    }
    ~BareCell()
    {
        lte_cell_keys_free(c);
        free(c);
    }
    LteCell *operator->()
    {
        return c;
    }
};

/* ---- Enumerations of the RRC descriptors ---- */

// Identifier that the value-notation writer prints for index @p i of the
// ENUMERATED reached by @p set, after @p field (or alone when null); ""
// when the writer refuses the value.
std::string
asn_name(const ASN1Type *type, const char *field, const std::function<void(void *, uint32_t)> &set,
         uint32_t i)
{
    void *v = asn1_new_value(type);
    set(v, i);
    char *out = nullptr;
    std::string name;
    if (asn1_gser_encode_default(&out, type, v) >= 0 && out) {
        const std::string t = out;
        if (!field) {
            std::smatch m;
            if (std::regex_search(t, m, std::regex("^\\s*([A-Za-z0-9-]+)")))
                name = m[1];
        } else {
            std::smatch m;
            const std::string re = std::string("(^|[\\s{,])") + field + "\\s*:?\\s+([A-Za-z0-9-]+)";
            if (std::regex_search(t, m, std::regex(re)))
                name = m[2];
        }
        asn1_free(out);
    }
    asn1_free_value(type, v);
    return name;
}

// The number an identifier stands for; @p infinity for "...infinity".
long
asn_number(const std::string &name, long infinity)
{
    if (name.find("nfinity") != std::string::npos)
        return infinity;
    std::smatch m;
    if (std::regex_search(name, m, std::regex("-?[0-9]+")))
        return strtol(m[0].str().c_str(), nullptr, 10);
    return LONG_MIN;
}

struct EnumCase {
    const char *what;
    bool prefix; ///< the list takes only the first values of the type
    const LteEnumList *list;
    int first, count; ///< the list's entries compared
    long infinity;    ///< the list's value for infinity
    const ASN1Type *type;
    const char *field;
    std::function<void(void *, uint32_t)> set;
};

void
set_u32(void *v, uint32_t i)
{
    *static_cast<uint32_t *>(v) = i;
}

std::vector<EnumCase>
enum_cases()
{
    using namespace std::placeholders;
    auto drx = [](void *v) -> LteRrc_DRX_Config_setup * {
        auto *d = static_cast<LteRrc_DRX_Config *>(v);
        d->choice = 1;
        return &d->u.setup;
    };
    auto drx13 = [](void *v) -> LteRrc_DRX_Config_r13 * {
        auto *m = static_cast<LteRrc_MAC_MainConfig *>(v);
        m->drx_Config_r13_present = 1;
        m->drx_Config_r13.choice = 1;
        return &m->drx_Config_r13.u.setup;
    };
    auto phr = [](void *v) -> LteRrc_MAC_MainConfig_phr_Config_setup * {
        auto *m = static_cast<LteRrc_MAC_MainConfig *>(v);
        m->phr_Config_present = 1;
        m->phr_Config.choice = 1;
        return &m->phr_Config.u.setup;
    };
    auto ul_sch = [](void *v) -> LteRrc_MAC_MainConfig_ul_SCH_Config * {
        auto *m = static_cast<LteRrc_MAC_MainConfig *>(v);
        m->ul_SCH_Config_present = 1;
        m->ul_SCH_Config.maxHARQ_Tx_present = 1;
        return &m->ul_SCH_Config;
    };
    auto lc = [](void *v) -> LteRrc_LogicalChannelConfig_ul_SpecificParameters * {
        auto *l = static_cast<LteRrc_LogicalChannelConfig *>(v);
        l->ul_SpecificParameters_present = 1;
        l->ul_SpecificParameters.priority = 1;
        return &l->ul_SpecificParameters;
    };
    const LteEnumList &od = lte_list_on_duration, &rt = lte_list_drx_retx;
    return {
            {"T-PollRetransmit", false, &lte_list_t_poll_retransmit, 0,
             lte_list_t_poll_retransmit.n, 0, asn1_type_lte_rrc_T_PollRetransmit, nullptr, set_u32},
            {"PollPDU", false, &lte_list_poll_pdu, 0, 8, 0, asn1_type_lte_rrc_PollPDU, nullptr,
             set_u32},
            {"PollByte", false, &lte_list_poll_byte, 0, 15, 0, asn1_type_lte_rrc_PollByte, nullptr,
             set_u32},
            {"PollPDU-v1310", false, &lte_list_poll_pdu_v1310, 0, 8, 0,
             asn1_type_lte_rrc_PollPDU_v1310, nullptr, set_u32},
            {"PollByte-r14", false, &lte_list_poll_byte_r14, 0, 32, 0,
             asn1_type_lte_rrc_PollByte_r14, nullptr, set_u32},
            {"T-Reordering", false, &lte_list_t_reordering, 0, 32, 0,
             asn1_type_lte_rrc_T_Reordering, nullptr, set_u32},
            {"T-StatusProhibit", false, &lte_list_t_status_prohibit, 0, 62, 0,
             asn1_type_lte_rrc_T_StatusProhibit, nullptr, set_u32},
            {"TimeToTrigger", false, &lte_list_time_to_trigger, 0, 16, 0,
             asn1_type_lte_rrc_TimeToTrigger, nullptr, set_u32},
            {"FilterCoefficient", false, &lte_list_filter_coeff, 0, 15, 0,
             asn1_type_lte_rrc_FilterCoefficient, nullptr, set_u32},
            {"Q-OffsetRange", false, &lte_list_q_offset, 0, 31, 0, asn1_type_lte_rrc_Q_OffsetRange,
             nullptr, set_u32},
            {"TimeAlignmentTimer", false, &lte_list_ta_timer, 0, 8, 0,
             asn1_type_lte_rrc_TimeAlignmentTimer, nullptr, set_u32},
            {"PeriodicBSR-Timer-r12", false, &lte_list_periodic_bsr, 0, 15, 0,
             asn1_type_lte_rrc_PeriodicBSR_Timer_r12, nullptr, set_u32},
            {"RetxBSR-Timer-r12", false, &lte_list_retx_bsr, 0, 6, 0,
             asn1_type_lte_rrc_RetxBSR_Timer_r12, nullptr, set_u32},
            // The last entry (0) is "none": no timer configured.
            {"DataInactivityTimer-r14", false, &lte_list_data_inactivity, 0, 16, 0,
             asn1_type_lte_rrc_DataInactivityTimer_r14, nullptr, set_u32},
            {"onDurationTimer", false, &od, 0, 16, 0, asn1_type_lte_rrc_DRX_Config,
             "onDurationTimer", [drx](void *v, uint32_t i) { drx(v)->onDurationTimer = i; }},
            {"onDurationTimer-v1310", false, &od, 16, 8, 0, asn1_type_lte_rrc_MAC_MainConfig,
             "onDurationTimer-v1310",
             [drx13](void *v, uint32_t i) {
                 drx13(v)->onDurationTimer_v1310_present = 1;
                 drx13(v)->onDurationTimer_v1310 = i;
             }},
            {"drx-InactivityTimer", false, &lte_list_drx_inactivity, 0, 23, 0,
             asn1_type_lte_rrc_DRX_Config, "drx-InactivityTimer",
             [drx](void *v, uint32_t i) { drx(v)->drx_InactivityTimer = i; }},
            {"drx-RetransmissionTimer", false, &rt, 0, 8, 0, asn1_type_lte_rrc_DRX_Config,
             "drx-RetransmissionTimer",
             [drx](void *v, uint32_t i) { drx(v)->drx_RetransmissionTimer = i; }},
            {"drx-RetransmissionTimer-v1310", false, &rt, 8, 8, 0, asn1_type_lte_rrc_MAC_MainConfig,
             "drx-RetransmissionTimer-v1310",
             [drx13](void *v, uint32_t i) {
                 drx13(v)->drx_RetransmissionTimer_v1310_present = 1;
                 drx13(v)->drx_RetransmissionTimer_v1310 = i;
             }},
            {"drx-ULRetransmissionTimer-r13", true, &lte_list_drx_ul_retx, 0, 16, 0,
             asn1_type_lte_rrc_MAC_MainConfig, "drx-ULRetransmissionTimer-r13",
             [drx13](void *v, uint32_t i) {
                 drx13(v)->drx_ULRetransmissionTimer_r13_present = 1;
                 drx13(v)->drx_ULRetransmissionTimer_r13 = i;
             }},
            {"longDRX-CycleStartOffset", false, &lte_list_long_drx_cycle, 0, 16, 0,
             asn1_type_lte_rrc_DRX_Config, "longDRX-CycleStartOffset",
             [drx](void *v, uint32_t i) { drx(v)->longDRX_CycleStartOffset.choice = i; }},
            {"shortDRX-Cycle", false, &lte_list_short_drx_cycle, 0, 16, 0,
             asn1_type_lte_rrc_DRX_Config, "shortDRX-Cycle",
             [drx](void *v, uint32_t i) {
                 drx(v)->shortDRX_present = 1;
                 drx(v)->shortDRX.shortDRX_Cycle = i;
                 drx(v)->shortDRX.drxShortCycleTimer = 1;
             }},
            {"maxHARQ-Tx", false, &lte_list_ul_max_harq_tx, 0, 14, 0,
             asn1_type_lte_rrc_MAC_MainConfig, "maxHARQ-Tx",
             [ul_sch](void *v, uint32_t i) { ul_sch(v)->maxHARQ_Tx = i; }},
            {"periodicPHR-Timer", false, &lte_list_periodic_phr, 0, 8, 0,
             asn1_type_lte_rrc_MAC_MainConfig, "periodicPHR-Timer",
             [phr](void *v, uint32_t i) { phr(v)->periodicPHR_Timer = i; }},
            {"prohibitPHR-Timer", false, &lte_list_prohibit_phr, 0, 8, 0,
             asn1_type_lte_rrc_MAC_MainConfig, "prohibitPHR-Timer",
             [phr](void *v, uint32_t i) { phr(v)->prohibitPHR_Timer = i; }},
            {"discardTimer", false, &lte_list_discard_timer, 0, 8, 0, asn1_type_lte_rrc_PDCP_Config,
             "discardTimer",
             [](void *v, uint32_t i) {
                 auto *p = static_cast<LteRrc_PDCP_Config *>(v);
                 p->discardTimer_present = 1;
                 p->discardTimer = i;
             }},
            {"prioritisedBitRate", false, &lte_list_pbr, 0, 11, -1,
             asn1_type_lte_rrc_LogicalChannelConfig, "prioritisedBitRate",
             [lc](void *v, uint32_t i) { lc(v)->prioritisedBitRate = i; }},
            {"bucketSizeDuration", false, &lte_list_bsd, 0, 6, 0,
             asn1_type_lte_rrc_LogicalChannelConfig, "bucketSizeDuration",
             [lc](void *v, uint32_t i) { lc(v)->bucketSizeDuration = i; }},
            {"semiPersistSchedIntervalDL", true, &lte_list_sps_dl_interval, 0, 9, 0,
             asn1_type_lte_rrc_SPS_ConfigDL, "semiPersistSchedIntervalDL",
             [](void *v, uint32_t i) {
                 auto *s = static_cast<LteRrc_SPS_ConfigDL *>(v);
                 s->choice = 1;
                 s->u.setup.semiPersistSchedIntervalDL = i;
             }},
            {"semiPersistSchedIntervalUL", false, &lte_list_sps_ul_interval, 0, 15, 0,
             asn1_type_lte_rrc_SPS_ConfigUL, "semiPersistSchedIntervalUL",
             [](void *v, uint32_t i) {
                 auto *s = static_cast<LteRrc_SPS_ConfigUL *>(v);
                 s->choice = 1;
                 s->u.setup.semiPersistSchedIntervalUL = i;
             }},
            {"implicitReleaseAfter", false, &lte_list_implicit_release, 0, 4, 0,
             asn1_type_lte_rrc_SPS_ConfigUL, "implicitReleaseAfter",
             [](void *v, uint32_t i) {
                 auto *s = static_cast<LteRrc_SPS_ConfigUL *>(v);
                 s->choice = 1;
                 s->u.setup.implicitReleaseAfter = i;
             }},
    };
}

} // namespace

/* ---- Value lists against the RRC descriptors ---- */

TEST(CellKeyLists, MatchTheRrcEnumerations)
{
    for (const EnumCase &c : enum_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.first + c.count, c.list->n);
        for (int i = 0; i < c.count; i++) {
            const std::string name = asn_name(c.type, c.field, c.set, (uint32_t)i);
            ASSERT_FALSE(name.empty()) << "index " << i;
            EXPECT_EQ(asn_number(name, c.infinity), c.list->v[c.first + i])
                    << "index " << i << ": " << name;
        }
        // Nothing beyond the list but spares (or an index the writer refuses),
        // except where the cell takes only the first values (psf320 of the UL
        // retransmission timer, sf640 of the DL SPS interval).
        const std::string next = asn_name(c.type, c.field, c.set, (uint32_t)c.count);
        const int end = c.first + c.count;
        if (!c.prefix && (end == c.list->n || c.list->v[end] == 0)) {
            EXPECT_TRUE(next.empty() || next.rfind("spare", 0) == 0) << next;
        }
    }
}

// The stored thresholds and the hysteresis are values of the RRC ranges:
// the extremes of the configured ranges land on the ends of the types'.
TEST(CellKeyLists, ThresholdsFitTheRrcRanges)
{
    auto fits = [](const ASN1Type *t, uint32_t v) {
        return asn1_check_constraints(t, &v, nullptr);
    };
    struct Range {
        int lo, hi;
        const ASN1Type *t;
    };
    for (const Range &r : {Range{-140, -43, asn1_type_lte_rrc_RSRP_Range},
                           Range{-40, -6, asn1_type_lte_rrc_RSRQ_Range}}) {
        const int lo = r.lo, hi = r.hi;
        const ASN1Type *t = r.t;
        const int q = t == asn1_type_lte_rrc_RSRP_Range ? 0 : 1;
        for (int v : {lo, hi}) {
            BareCell c;
            const char *name = q ? "a1_rsrq" : "a1_rsrp";
            Json j(std::string("{ meas_config_desc: { a1_report_type: '") + (q ? "rsrq" : "rsrp") +
                   "', " + name + ": " + std::to_string(v) +
                   ", a1_hysteresis: 30, a1_time_to_trigger: 0, a2_report_type: 'rsrp',"
                   " a2_rsrp: -43, a2_hysteresis: 0, a2_time_to_trigger: 0 } }");
            lte_cell_parse_meas_config(c.c, j.v);
            const uint32_t stored = (uint32_t)c->meas.desc->a1.threshold;
            EXPECT_TRUE(fits(t, stored)) << v;
            EXPECT_EQ(stored, v == lo ? 0u : (uint32_t)(hi - lo));
            EXPECT_FALSE(fits(t, (uint32_t)(hi - lo + 1)));
            EXPECT_TRUE(fits(asn1_type_lte_rrc_Hysteresis, (uint32_t)c->meas.desc->a1.hysteresis));
        }
    }
    EXPECT_FALSE(fits(asn1_type_lte_rrc_Hysteresis, 31));
}

/* ---- CQI/PMI and RI configuration indexes ---- */

TEST(CellKeyCsi, CqiIndexBasesFollowTheTables)
{
    for (int p : {2, 5, 10, 20, 40, 80, 160, 32, 64, 128})
        EXPECT_EQ(cqi_period_to_index_base(p, 0), first_index(cqi_fdd, p)) << "FDD " << p;
    for (int p : {10, 20, 40, 80, 160})
        EXPECT_EQ(cqi_period_to_index_base(p, 1), first_index(cqi_tdd, p)) << "TDD " << p;
    EXPECT_EQ(cqi_period_to_index_base(0, 0), 0);
    EXPECT_EQ(cqi_period_to_index_base(0, 1), 0);
    // Periods without an index (or only one the cell does not use) stop.
    for (auto [p, tdd] : {std::pair{5, 1}, {1, 1}, {1, 0}, {3, 0}, {32, 1}}) {
        const Exit e = run_child([&] { cqi_period_to_index_base(p, tdd); });
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, "unsupported cqi_period=" + std::to_string(p) + "\n");
    }
}

TEST(CellKeyCsi, RiIndexBaseAndMRi)
{
    for (int m_ri : {1, 2, 4, 8, 16, 32}) {
        BareCell c;
        Json j("{ cqi_period: 40, m_ri: " + std::to_string(m_ri) + ", initial_cqi: 5 }");
        ASSERT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), 0) << j.err();
        EXPECT_EQ(c->csi.ri_index_base, first_index(ri_table, m_ri));
        EXPECT_EQ(c->csi.cqi_index_base, first_index(cqi_fdd, 40));
        EXPECT_EQ(c->cqi_period, 40);
    }
    BareCell c;
    Json j("{ cqi_period: 40, m_ri: 3, initial_cqi: 5 }");
    const Exit e = run_child([&] { lte_cell_parse_csi_config(c.c, j.v, 2); });
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "unsupported m_ri=3\n");
    // RI reporting needs periodic CQI and two antennas.
    Json k("{ m_ri: 2, initial_cqi: 5 }");
    EXPECT_EQ(lte_cell_parse_csi_config(c.c, k.v, 2), -1);
    EXPECT_TRUE(ends_with(k.err(), "Periodic CQI should be enabled to enable RI reporting"));
}

TEST(CellKeyCsi, TransmissionModesAndRestrictions)
{
    {
        BareCell c;
        Json j("{ transmission_mode: 4, initial_cqi: 5 }");
        ASSERT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), 0) << j.err();
        EXPECT_EQ(c->csi.transmission_mode, 4);
        EXPECT_EQ(c->csi.cbsr_len, 6);
        EXPECT_EQ(c->csi.cbsr[0], 0xFC); // all six bits set by default
    }
    {
        BareCell c;
        Json j("{ transmission_mode: 5, codebook_subset_restriction: '1010', initial_cqi: 5 }");
        ASSERT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), 0) << j.err();
        EXPECT_EQ(c->csi.cbsr_len, 4);
        EXPECT_EQ(c->csi.cbsr[0], 0xA0);
    }
    {
        BareCell c;
        c->csi.n_antenna_dl = 1;
        Json j("{ transmission_mode: 4, initial_cqi: 5 }");
        const Exit e = run_child([&] { lte_cell_parse_csi_config(c.c, j.v, 1); });
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, "transmission mode needs at least two antennas\n");
    }
    {
        // Modes 1 and 2 are the default mode.
        BareCell c;
        Json j("{ transmission_mode: 2, transmission_mode_opt: 5, initial_cqi: 5 }");
        EXPECT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), -1);
        EXPECT_EQ(c->csi.transmission_mode, 0);
        EXPECT_TRUE(ends_with(j.err(), "possible values: 0 or 7 to 10"));
    }
    {
        // rm30 does not suit mode 4; rm31 does.
        BareCell c;
        Json j("{ transmission_mode: 4, ap_cqi_period: 40, ap_cqi_rm: 'rm30', initial_cqi: 5 }");
        EXPECT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), -1);
        EXPECT_TRUE(ends_with(j.err(),
                              "aperiodic CQI report mode not compatible with transmission mode"));
        Json k("{ transmission_mode: 4, ap_cqi_period: 40, ap_cqi_rm: 'rm31',"
               " ap_cqi_trigger_list: [[0, 2], [31]], initial_cqi: 5 }");
        ASSERT_EQ(lte_cell_parse_csi_config(c.c, k.v, 2), 0) << k.err();
        ASSERT_EQ(c->csi.ap_cqi_trigger_count, 2);
        EXPECT_EQ(c->csi.ap_cqi_trigger[0], 0xA0000000u);
        EXPECT_EQ(c->csi.ap_cqi_trigger[1], 1u);
    }
    {
        // initial_cqi is mandatory.
        BareCell c;
        Json j("{ forced_cqi: 3 }");
        EXPECT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), -1);
    }
}

TEST(CellKeyCsi, OptionalModesSevenToTen)
{
    const std::string nzp =
            "csi_rs_nzp: { period: 10, offset: 1, n_antenna: 2, resource_config: 1, p_c: 0 }";
    const std::string zp = "csi_rs_zp: { period: 10, offset: 1, resource_config_list: 0x4000 }";
    const std::string im = "csi_im: { period: 10, offset: 1, resource_config: 1 }";
    struct Case {
        std::string keys;
        int port_ant;
        int status;       // 0 accepted, 1 stopped
        const char *text; // message when stopped
    } cases[] = {
            {"transmission_mode_opt: 9, codebook_subset_restriction_opt: '" + std::string(64, '1') +
                     "', " + nzp.substr(0, nzp.size() - 2) + ", scrambling_id: 7 }",
             4, 0, nullptr},
            {"transmission_mode_opt: 10, " + nzp + ", " + zp, 2, 1,
             "csi_rs_nzp, csi_rs_zp and csi_im must be defined for transmission mode 10\n"},
            {"transmission_mode_opt: 10, " + nzp + ", " + zp + ", " + im, 2, 0, nullptr},
            {"transmission_mode_opt: 9, " + nzp + ", " + im, 2, 1,
             "csi_im are not allowed with transmission mode 9\n"},
            {"transmission_mode_opt: 9, " + nzp.substr(0, nzp.size() - 2) + ", scrambling_id: 8 }",
             2, 1,
             "scrambling_id in csi_rs_nzp must be set to n_id_cell with transmission mode 9\n"},
            {"transmission_mode_opt: 8, codebook_subset_restriction_opt: '111111'", 2, 0, nullptr},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.keys);
        BareCell c;
        Json j("{ " + t.keys + ", initial_cqi: 5, forced_cqi: 4 }");
        const Exit e = run_child([&] {
            const int r = lte_cell_parse_csi_config(c.c, j.v, t.port_ant);
            fprintf(stderr, "r=%d bits=%d", r, c->csi.cbsr_opt_len);
        });
        if (t.status) {
            EXPECT_EQ(e.status, 1);
            EXPECT_EQ(e.err, t.text);
        } else {
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(e.err.substr(0, 4), "r=0 ") << e.err;
        }
    }
    // The widths of the optional restriction: mode 9 on 4 ports takes 64 bits.
    BareCell c;
    Json j("{ transmission_mode_opt: 9, codebook_subset_restriction_opt: '" + std::string(64, '1') +
           "', initial_cqi: 5, forced_cqi: 4 }");
    ASSERT_EQ(lte_cell_parse_csi_config(c.c, j.v, 4), 0) << j.err();
    EXPECT_EQ(c->csi.cbsr_opt_len, 64);
    Json k("{ transmission_mode_opt: 9, codebook_subset_restriction_opt: '111111',"
           " initial_cqi: 5, forced_cqi: 4 }");
    EXPECT_EQ(lte_cell_parse_csi_config(c.c, k.v, 4), -1);
}

TEST(CellKeyCsi, CsiRsResourcesAndCollisions)
{
    struct Case {
        const char *keys;
        int tdd;
        const char *error; // null: accepted
    } cases[] = {
            // SIB1 on subframe 5 and the period-5 offset 0 of FDD.
            {"csi_rs_nzp: { period: 5, offset: 0, n_antenna: 2, resource_config: 1, p_c: 0 }", 0,
             "CSI RS must not collide with DwPTS, SIB1, PSS, SS or PBCH"},
            {"csi_rs_nzp: { period: 10, offset: 1, n_antenna: 2, resource_config: 1, p_c: 0 }", 0,
             nullptr},
            // Configuration 0 sits on symbol 5 of slot 0: subframe 0 and 5 hold
            // the synchronisation signals on symbols 5 and 6.
            {"csi_rs_nzp: { period: 10, offset: 0, n_antenna: 2, resource_config: 0, p_c: 0 }", 0,
             "CSI RS must not collide with DwPTS, SIB1, PSS, SS or PBCH"},
            {"csi_rs_nzp: { period: 20, offset: 5, n_antenna: 2, resource_config: 4, p_c: 0 }", 0,
             "CSI RS must not collide with DwPTS, SIB1, PSS, SS or PBCH"},
            {"csi_rs_nzp: { period: 15, offset: 1, n_antenna: 2, resource_config: 1, p_c: 0 }", 0,
             "unsupported period"},
            {"csi_rs_nzp: { period: 10, offset: 1, n_antenna: 3, resource_config: 1, p_c: 0 }", 0,
             "invalid number of antennas"},
            {"csi_rs_nzp: { period: 10, offset: 1, n_antenna: 4, resource_config: 1, p_c: 0 }", 0,
             "invalid number of antennas"},
            {"csi_rs_zp: { period: 10, offset: 1, resource_config_list: 0x0020 }", 0,
             "only the first 10 bits can be non zero"},
            {"csi_rs_zp: { period: 10, offset: 4, resource_config_list: 0x0020 }", 1, nullptr},
            // TDD: subframe 6 is special (DwPTS).
            {"csi_rs_nzp: { period: 10, offset: 6, n_antenna: 2, resource_config: 1, p_c: 0 }", 1,
             "CSI RS must not collide with DwPTS, SIB1, PSS, SS or PBCH"},
            {"csi_rs_nzp: { period: 10, offset: 4, n_antenna: 2, resource_config: 25, p_c: 0 }", 1,
             nullptr},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.keys);
        BareCell c(50, t.tdd);
        Json j(std::string("{ ") + t.keys + ", initial_cqi: 5 }");
        const int r = lte_cell_parse_csi_config(c.c, j.v, 2);
        if (t.error) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(ends_with(j.err(), t.error)) << j.err();
        } else {
            EXPECT_EQ(r, 0) << j.err();
        }
    }
    // 0x8000 is configuration 0 and mutes 4 REs per RB; I_CSI-RS = 5 + 1.
    BareCell c;
    Json j("{ csi_rs_zp: [{ period: 10, offset: 1, resource_config_list: 0x8000 }],"
           " csi_rs_nzp: { period: 20, offset: 2, n_antenna: 2, resource_config: 3, p_c: 6 },"
           " initial_cqi: 5 }");
    ASSERT_EQ(lte_cell_parse_csi_config(c.c, j.v, 2), 0) << j.err();
    ASSERT_EQ(c->csi.zp_count, 1);
    EXPECT_EQ(c->csi.zp[0].n_re_per_rb, 4);
    EXPECT_EQ(c->csi.zp[0].p.config_index, 6);
    ASSERT_EQ(c->csi.nzp_count, 1);
    EXPECT_EQ(c->csi.nzp[0].p.config_index, 17);
    EXPECT_EQ(c->csi.nzp[0].scrambling_id, 7); // the cell's n_id_cell
    EXPECT_NEAR(c->csi.nzp[0].p_c_amp, pow(10.0, 6.0 / 20.0), 1e-6);
}

/* ---- MAC and DRX ---- */

namespace
{

const char *mac_base = "ul_max_harq_tx: 5, dl_max_harq_tx: 4";

} // namespace

TEST(CellKeyMac, TimersAndDrx)
{
    {
        BareCell c;
        Json j(std::string("{ ") + mac_base +
               ", periodic_bsr_timer: 0, data_inactivity_timer: 7,"
               " drx_config: { on_duration_timer: 1600, drx_inactivity_timer: 0,"
               " drx_retransmission_timer: 40, long_drx_cycle: 5120 } }");
        ASSERT_EQ(lte_cell_parse_mac_config(c.c, j.v), 0) << j.err();
        const LteCellMacConfig &m = c->mac;
        EXPECT_EQ(m.ul_max_harq_tx_index, 4);
        EXPECT_EQ(m.dl_max_harq_tx, 4);
        EXPECT_EQ(m.periodic_bsr_timer, 14);
        EXPECT_EQ(m.retx_bsr_timer, 0);
        EXPECT_EQ(m.periodic_phr_timer, 5);
        EXPECT_EQ(m.prohibit_phr_timer, 5);
        EXPECT_EQ(m.data_inactivity_timer, 4);
        EXPECT_EQ(m.logical_channel_sr_prohibit_timer, -1);
        EXPECT_EQ(m.dl_path_loss_change, 1);
        EXPECT_EQ(m.sr_prohibit_timer, -1);
        EXPECT_TRUE(m.drx.enabled);
        EXPECT_TRUE(m.drx.v1310);
        EXPECT_EQ(m.drx.on_duration_timer, 15);
        EXPECT_EQ(m.drx.on_duration_timer_v1310, 7);
        EXPECT_EQ(m.drx.inactivity_timer, 22);
        EXPECT_EQ(m.drx.retx_timer, 7);
        EXPECT_EQ(m.drx.retx_timer_v1310, 0);
        EXPECT_EQ(m.drx.long_cycle_index, 15); // sf2560
        EXPECT_EQ(m.drx.long_cycle_ext, 1);
        EXPECT_EQ(m.drx.long_cycle, 5120);
        EXPECT_EQ(m.drx.on_duration_sf[3], 1600); // FDD: the value itself
        EXPECT_EQ(m.drx.ul_retx_timer_value, 40);
        EXPECT_TRUE(m.drx.false_sr_detection_heuristic);
    }
    struct Case {
        const char *drx;
        int gap;
        const char *error;
    } cases[] = {
            {"long_drx_cycle: 320, short_drx_cycle: 80, drx_short_cycle_timer: 4", 0, nullptr},
            {"long_drx_cycle: 320, short_drx_cycle: 128, drx_short_cycle_timer: 4", 0,
             "long_drx_cycle must be a multiple of short_drx_cycle"},
            {"long_drx_cycle: 20", 40, "long_drx_cycle must be a multiple of meas_gap_period"},
            {"long_drx_cycle: 80", 40, nullptr},
            {"long_drx_cycle: 30", 0, "field 'long_drx_cycle': expected values are:"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.drx);
        BareCell c;
        c->meas.meas_gap_period = t.gap;
        Json j(std::string("{ ") + mac_base +
               ", drx_config: { on_duration_timer: 10, drx_inactivity_timer: 10,"
               " drx_retransmission_timer: 8, " +
               t.drx + " } }");
        const int r = lte_cell_parse_mac_config(c.c, j.v);
        if (t.error) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(j.err().find(t.error), std::string::npos) << j.err();
        } else {
            EXPECT_EQ(r, 0) << j.err();
        }
    }
    // Mandatory HARQ limits.
    BareCell c;
    Json j("{ dl_max_harq_tx: 4 }");
    EXPECT_EQ(lte_cell_parse_mac_config(c.c, j.v), -1);
    Json k("{ ul_max_harq_tx: 9, dl_max_harq_tx: 4 }");
    EXPECT_EQ(lte_cell_parse_mac_config(c.c, k.v), -1);
}

TEST(CellKeyMac, DrxTimersOfTddCountPdcchSubframes)
{
    BareCell c(50, 1, 1);
    Json j(std::string("{ ") + mac_base +
           ", drx_config: { on_duration_timer: 2, drx_inactivity_timer: 1,"
           " drx_retransmission_timer: 1, long_drx_cycle: 40,"
           " drx_ul_retransmission_timer: 4 } }");
    ASSERT_EQ(lte_cell_parse_mac_config(c.c, j.v), 0) << j.err();
    // Configuration 1: D S U U D D S U U D. From subframe 1 the second
    // PDCCH subframe is 4 (three subframes later, counting both ends: 4).
    EXPECT_EQ(c->mac.drx.on_duration_sf[0], 2);
    EXPECT_EQ(c->mac.drx.on_duration_sf[1], 4);
    EXPECT_EQ(c->mac.drx.ul_retx_timer_value, 4);
    EXPECT_TRUE(c->mac.drx.v1430);
}

TEST(CellKeyMac, TtiBundling)
{
    {
        BareCell c(50, 1, 2);
        Json j(std::string("{ ") + mac_base + ", tti_bundling: { snr_threshold: 3 } }");
        EXPECT_EQ(lte_cell_parse_mac_config(c.c, j.v), -1);
        EXPECT_TRUE(ends_with(
                j.err(),
                "TTI bundling in a TDD cell is only compatible with uldl_config 0, 1 or 6"));
    }
    BareCell c;
    Json j(std::string("{ ") + mac_base + ", tti_bundling: { snr_threshold: 3 } }");
    ASSERT_EQ(lte_cell_parse_mac_config(c.c, j.v), 0) << j.err();
    const LteCellTtiBundling &b = c->mac.tti_bundling;
    EXPECT_TRUE(b.enabled);
    EXPECT_EQ(b.mcs_max, 10);
    EXPECT_EQ(b.l_crb_max, 6);
    EXPECT_FLOAT_EQ(b.hysteresis, 6);
    EXPECT_EQ(b.harq_table_len, 16);
    // FDD bundles of four TTIs: process 0 starts on TTI 0.
    EXPECT_EQ(b.harq_table[0] & 15, 0);
    // TDD configuration 1: the pattern spans 20 TTIs, process 0 from TTI 2.
    BareCell t(50, 1, 1);
    Json k(std::string("{ ") + mac_base + ", tti_bundling: { snr_threshold: 3, l_crb_max: 3 } }");
    ASSERT_EQ(lte_cell_parse_mac_config(t.c, k.v), 0) << k.err();
    EXPECT_EQ(t->mac.tti_bundling.harq_table_len, 20);
    EXPECT_EQ(t->mac.tti_bundling.l_crb_max, 3);
    EXPECT_EQ(t->mac.tti_bundling.harq_table[0], 0xFF);
    EXPECT_EQ(t->mac.tti_bundling.harq_table[2] & 15, 0);
}

/* ---- DRB templates ---- */

TEST_F(LteCellTest, DrbTemplates)
{
    const std::string um_dl =
            "{ qci: 7, rlc_config: { dl_um: { sn_FieldLength: '10', t_Reordering: 50 } },"
            " pdcp_config: { discardTimer: 100, pdcp_SN_Size: '12' }, logical_channel_config: {"
            " priority: 5, prioritisedBitRate: 0, bucketSizeDuration: 100,"
            " logicalChannelGroup: 1 } }";
    const std::string si = enb_test::si_keys();
    const std::string no_drb = si.substr(0, si.find("drb_config"));
    LteCell *c = make(si.substr(0, si.size() - 1) + ", " + um_dl + "]");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->drb_config_count, 2);
    const LteDrbConfig &d = c->drb_config[1];
    EXPECT_EQ(d.rlc_mode, 3);
    EXPECT_EQ(d.dl_um_sn_field_length, 1);
    EXPECT_EQ(d.t_reordering, 10);
    EXPECT_EQ(d.discard_timer, 1);
    const LteDrbConfig &am = c->drb_config[0];
    EXPECT_EQ(am.t_poll_retransmit, 15); // 80 ms
    EXPECT_EQ(am.poll_pdu, 4);           // 64
    EXPECT_EQ(am.poll_byte, 4);          // 125 kB
    EXPECT_EQ(am.max_retx_threshold, 7); // 32
    EXPECT_EQ(am.t_status_prohibit, 12); // 60 ms

    const Exit dup = make_exit(si.substr(0, si.size() - 1) + ", " + enb_test::drb_qci9 + "]");
    EXPECT_EQ(dup.status, 10);
    EXPECT_NE(dup.err.find("duplicate QCI definition"), std::string::npos) << dup.err;
    const Exit none = make_exit(no_drb + "drb_config: [{ qci: 9, rlc_config: {}, pdcp_config: {"
                                         " discardTimer: 0, statusReportRequired: true } }]");
    EXPECT_EQ(none.status, 10);
    EXPECT_NE(none.err.find("expecting ul_am, ul_um or dl_um field"), std::string::npos)
            << none.err;
    // A cell with 5GC PLMNs (ng-eNB) needs the NR PDCP settings of each QCI.
    const Exit ng = make_exit(si + ", plmn_list_5gc: [{ plmn_ids: [{ plmn: '00101',"
                                   " reserved: false }], tac: 1 }]",
                              "amf_list: [{ amf_addr: '127.0.1.101' }],");
    EXPECT_EQ(ng.status, 10);
    EXPECT_NE(ng.err.find("nr_pdcp_config object is required for a ng-eNB cell"), std::string::npos)
            << ng.err;
}

/* ---- Cell creation ---- */

TEST_F(LteCellTest, CreationReadsTheKeys)
{
    LteCell *c =
            make("cqi_period: 0,"
                 " meas_config_desc: { a1_report_type: 'rsrp', a1_rsrp: -100,"
                 " a1_hysteresis: 0, a1_time_to_trigger: 640, a2_report_type: 'rsrq',"
                 " a2_rsrq: -20, a2_hysteresis: 2, a2_time_to_trigger: 40 },"
                 " ncell_list: [{ rat: 'eutra', n_id_cell: 2, dl_earfcn: 3350, cell_id: 0x1A2D002,"
                 " tac: 1 }], scell_list: [], subframe_offset: 3," +
                 enb_test::si_keys());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->csi.initial_cqi, 3);
    EXPECT_EQ(c->csi.forced_cqi, 15);
    EXPECT_EQ(c->mac.ul_max_harq_tx, 5);
    ASSERT_NE(c->meas.desc, nullptr);
    EXPECT_EQ(c->meas.desc->a1.threshold, 40);
    EXPECT_EQ(c->meas.desc->a2.threshold, 20);
    EXPECT_EQ(c->meas.desc->a1.time_to_trigger, 11);
    EXPECT_EQ(c->meas.desc->s_measure, LTE_MEAS_ABSENT);
    EXPECT_TRUE(c->ueo.ho_from_meas);
    EXPECT_FALSE(list_empty(&c->cell_common.ncell_list));
    EXPECT_EQ(c->cell_common.subframe_offset, 3);
    EXPECT_EQ(c->misc.sched_log_period_frames, 32);
    EXPECT_NEAR(c->cell_common.ap_position.latitude, 48.8534 * M_PI / 180, 1e-9);
    EXPECT_NEAR(c->cell_common.ap_position.longitude, 2.3488 * M_PI / 180, 1e-9);
    EXPECT_EQ(c->ueo.pusch_mcs[0], -1);
}

TEST_F(LteCellTest, FixedPuschAllocationAgainstPucch)
{
    // RB 0 belongs to the PUCCH region of every uplink subframe: a warning,
    // the allocation is kept.
    const Exit e = make_exit("pusch_fixed_rb_alloc: [true, false], pusch_fixed_rb_start: 0,"
                             " pusch_fixed_l_crb: 4," +
                             enb_test::si_keys());
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.err.find("Warning: collision between fixed PUSCH RB allocation and PUCCH in "
                         "subframe 0 "),
              std::string::npos)
            << e.err;
    EXPECT_EQ(e.err.find("in subframe 1 "), std::string::npos) << e.err;
    LteCell *c =
            make("pusch_fixed_rb_alloc: true, pusch_fixed_rb_start: 10, pusch_fixed_l_crb: 5," +
                 enb_test::si_keys());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ueo.pusch_fixed_rb_mask[9], 1);
    EXPECT_EQ(c->ueo.pusch_fixed_rb_start[9], 10);
    EXPECT_EQ(c->ueo.pusch_fixed_l_crb[9], 5);
}

TEST_F(LteCellTest, DrxCycleAgainstTheGapsOfTheCell)
{
    // The gap period is known when mac_config is read.
    const std::string mac = ", mac_config: { ul_max_harq_tx: 5, dl_max_harq_tx: 5, drx_config: {"
                            " on_duration_timer: 10, drx_inactivity_timer: 10,"
                            " drx_retransmission_timer: 8, long_drx_cycle: ";
    const Exit e = make_exit(enb_test::si_keys() + ", meas_gap_config: 'gp0'" + mac + "20 } }");
    EXPECT_EQ(e.status, 10);
    EXPECT_NE(e.err.find("long_drx_cycle must be a multiple of meas_gap_period"), std::string::npos)
            << e.err;
    LteCell *c = make(enb_test::si_keys() + ", meas_gap_config: 'gp0'" + mac + "80 } }");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->meas.meas_gap_period, 40);
    EXPECT_EQ(c->mac.drx.long_cycle, 80);
}

TEST_F(LteCellTest, CarrierSenseThresholdAtCreation)
{
    const std::string tdd = ", dl_earfcn: 38000, uldl_config: 1, sp_config: 7,"
                            " prach_config_index: 1, cqi_period: 40, pucch_dedicated: {"
                            " tdd_ack_nack_feedback_mode: 'bundling', cqi_pucch_n_rb: 1 }";
    LteCell *c =
            make(enb_test::si_keys() + tdd + ", carrier_sense: { period: 128, threshold: -80 }");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->csc.enabled);
    EXPECT_EQ(c->csc.period_log2, 7);
    EXPECT_FLOAT_EQ(c->csc.threshold, -80);
    EXPECT_EQ(c->csc_cfg.period_ms, 1280);
    // FDD: refused.
    const Exit e =
            make_exit(enb_test::si_keys() + ", carrier_sense: { period: 128, threshold: -80 }");
    EXPECT_EQ(e.status, 10);
    EXPECT_NE(e.err.find("Carrier sense is available only in TDD"), std::string::npos) << e.err;
}

/* ---- UE options ---- */

namespace
{

struct UeOptionsTest : norvex_test::UeRegistryFixture {
};

} // namespace

TEST_F(UeOptionsTest, ForcingReachesTheServingCellsOfTheUes)
{
    for (LteCell *c : cells) {
        c->csi.forced_cqi = -1;
        c->csi.forced_pmi = -1;
        c->inactivity_timer = 10000;
    }
    cells[1]->csi.forced_cqi = 4;
    LteUeCtx *ue = ue_alloc(cells[0], -1);
    ASSERT_NE(ue, nullptr);
    UeServCell *scell = ue_scell_new(ue, cells[1], 1);
    ASSERT_NE(scell, nullptr);
    scell->forced_cqi = -1;
    ue->c.serv_cells[0]->forced_pmi = 2;
    cells[0]->ueo.pusch_max_mcs = 20;

    Json j("{ forced_cqi: 9 }");
    ASSERT_EQ(lte_cell_parse_ue_options(cells[0], j.v), 0) << j.err();
    EXPECT_EQ(cells[0]->csi.forced_cqi, 9);
    EXPECT_EQ(ue->c.serv_cells[0]->forced_cqi, 9);
    // The SCell takes the values of its own cell; unforced values stay.
    EXPECT_EQ(scell->forced_cqi, 4);
    EXPECT_EQ(ue->c.serv_cells[0]->forced_pmi, 2);
    // Other options keep their values.
    EXPECT_EQ(cells[0]->ueo.pusch_max_mcs, 20);
    EXPECT_EQ(cells[0]->inactivity_timer, 10000);

    // A request with a bad key checks out as refused and changes nothing.
    Json bad("{ forced_cqi: 3, inactivity_timer: 7000, pusch_max_mcs: 99 }");
    EXPECT_EQ(lte_cell_check_ue_options(cells[0], bad.v), -1);
    EXPECT_TRUE(ends_with(bad.err(), "[0:28]") ||
                bad.err().find("pusch_max_mcs") != std::string::npos)
            << bad.err();
    EXPECT_EQ(cells[0]->csi.forced_cqi, 9);
    EXPECT_EQ(cells[0]->inactivity_timer, 10000);
    EXPECT_EQ(ue->c.serv_cells[0]->forced_cqi, 9);
    Json good("{ forced_cqi: 3 }");
    EXPECT_EQ(lte_cell_check_ue_options(cells[0], good.v), 0) << good.err();
    EXPECT_EQ(cells[0]->csi.forced_cqi, 9);
    EXPECT_EQ(ue->c.serv_cells[0]->forced_cqi, 9);

    Json k("{ inactivity_timer: 5000 }");
    ASSERT_EQ(lte_cell_parse_ue_options(cells[0], k.v), 0) << k.err();
    EXPECT_EQ(ue->inactivity_timer_ms, 5000);
    ue_free(ue);
}

TEST(CellKeyUeOptions, ValuesAndErrors)
{
    BareCell c;
    memset(c->ueo.pdsch_mcs, -1, sizeof(c->ueo.pdsch_mcs));
    c->ueo.pusch_max_mcs = 28;
    c->ueo.pusch_max_its = 20;
    c->ueo.rrc_cnx_reject_wait_time = 10;
    Json j("{ pdsch_mcs_from_cqi: 5, pusch_mcs: [1, 2], pdsch_fer: 0.5,"
           " rrc_cnx_reject_deprioritisation: { type: 'frequency', timer: 15 },"
           " ue_cap_rat_type: ['eutra', 'nr'], pdsch_fixed_rb_alloc: true,"
           " pdsch_fixed_rb_start: 10, pdsch_fixed_l_crb: 20 }");
    ASSERT_EQ(lte_cell_parse_ue_options(c.c, j.v), 0) << j.err();
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(c->ueo.pdsch_mcs_from_cqi[i], 5);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(c->ueo.pdsch_mcs[i], 100);
    EXPECT_EQ(c->ueo.pusch_mcs[0], 1);
    EXPECT_EQ(c->ueo.pusch_mcs[9], 2);
    EXPECT_EQ(c->ueo.pdsch_fer, 32768);
    EXPECT_EQ(c->ueo.rrc_cnx_reject_deprio_type, 1);
    EXPECT_EQ(c->ueo.rrc_cnx_reject_deprio_timer, 2);
    EXPECT_EQ(c->ueo.ue_cap_rat_types, (1 << 0) | (1 << 5));
    EXPECT_EQ(c->ueo.rrc_cnx_reject_wait_time, 10);
    // RBs 10..29 are the fixed allocation; the others are excluded.
    EXPECT_EQ(c->ueo.pdsch_fixed_rb_excl[0][0], ~(((1ull << 20) - 1) << 10));
    EXPECT_EQ(c->ueo.pdsch_fixed_rb_excl[0][1], ~0ull);

    Json k("{ rrc_cnx_reject_deprioritisation: { type: 'frequency', timer: 20 } }");
    EXPECT_EQ(lte_cell_parse_ue_options(c.c, k.v), -1);
    EXPECT_TRUE(ends_with(k.err(), "invalid timer value"));
    Json l("{ requested_eutra_max_ccs_ul: 1 }");
    EXPECT_EQ(lte_cell_parse_ue_options(c.c, l.v), -1);
    EXPECT_TRUE(ends_with(l.err(), "invalid value"));
    for (int v : {0, 2}) {
        Json m("{ requested_eutra_max_ccs_ul: " + std::to_string(v) + " }");
        EXPECT_EQ(lte_cell_parse_ue_options(c.c, m.v), 0);
        EXPECT_EQ(c->ueo.cap_enquiry.requested_eutra_max_ccs_ul, v);
    }
    Json n("{ requested_diff_fallback_comb_list: [[{ band_eutra: 3, ca_bandwidth_class_dl: 'c',"
           " ca_bandwidth_class_ul: 'a' }, { band_eutra: 7, ca_bandwidth_class_dl: 'a' }]] }");
    ASSERT_EQ(lte_cell_parse_ue_options(c.c, n.v), 0) << n.err();
    ASSERT_EQ(c->ueo.cap_enquiry.diff_fallback_count, 1);
    EXPECT_EQ(c->ueo.cap_enquiry.diff_fallback_len[0], 2);
    EXPECT_EQ(c->ueo.cap_enquiry.diff_fallback_comb[0], 3u | 2u << 16 | 1u << 24);
    EXPECT_EQ(c->ueo.cap_enquiry.diff_fallback_comb[1], 7u);
}

/* ---- SCells ---- */

TEST(CellKeyScells, ListAndChecks)
{
    struct Case {
        const char *list;
        const char *error;
    } cases[] = {
            {"[{ cell_id: 1, cross_carrier_scheduling: false }]",
             "secondary cell_id 1 equals to primary cell_id"},
            {"[{ cell_id: 2, cross_carrier_scheduling: false },"
             " { cell_id: 2, cross_carrier_scheduling: false }]",
             "secondary cell_id 2 already declared"},
            {"[{ cell_id: 2, cross_carrier_scheduling: false, a6_candidates: [3, 1] }]",
             "A6 candidate cell_id 1 equals to primary or secondary cell"},
            {"[{ cell_id: 2, cross_carrier_scheduling: false, a6_candidates: [3, 3] }]",
             "A6 candidate cell_id 3 already declared"},
            {"[{ cell_id: 2 }]", nullptr /* missing cross_carrier_scheduling */},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.list);
        Json j(t.list);
        LteScellEntry *l = nullptr;
        EXPECT_EQ(parse_cell_scell_list(&l, j.v, 255, 1, 1, 0), -1);
        EXPECT_EQ(l, nullptr);
        if (t.error) {
            EXPECT_TRUE(ends_with(j.err(), t.error)) << j.err();
        }
    }
    Json j("[{ cell_id: 2, ul_allowed: true, cross_carrier_scheduling: true,"
           " scheduling_cell_id: 1, rrc_configuration: 'measurement', individual_offset: -20,"
           " a6_candidates: [3, 4] }, { cell_id: 3, cross_carrier_scheduling: false,"
           " initial_configuration: false }]");
    LteScellEntry *l = nullptr;
    ASSERT_EQ(parse_cell_scell_list(&l, j.v, 255, 1, 1, 0), 2) << j.err();
    EXPECT_EQ(l[0].cell_id, 2);
    EXPECT_TRUE(l[0].ul_allowed);
    EXPECT_EQ(l[0].scheduling_cell_id, 1);
    EXPECT_EQ(l[0].rrc_configuration, 1);
    EXPECT_EQ(l[0].individual_offset, 2);
    EXPECT_EQ(l[0].a6_count, 2);
    EXPECT_EQ(l[1].rrc_configuration, 2);
    EXPECT_EQ(l[1].scheduling_cell_id, -1);
    lte_scell_list_free(l, 2);
    // The NR form: up to 15 entries, no cross-carrier key, three offsets.
    Json k("[{ cell_id: 2 }]");
    ASSERT_EQ(parse_cell_scell_list(&l, k.v, 255, 1, 0, 1), 1) << k.err();
    EXPECT_EQ(l[0].individual_offset_nr[2], 15);
    lte_scell_list_free(l, 1);
    Json e("[]");
    EXPECT_EQ(parse_cell_scell_list(&l, e.v, 255, 1, 1, 0), 0);
}

/* ---- SPS ---- */

TEST(CellKeySps, IntervalsAndProcesses)
{
    {
        BareCell c(6);
        Json j("{ dl: { sched_interval: 20, mcs: 5, rb_start: 0, l_crb: 2 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, j.v), -1);
        EXPECT_TRUE(ends_with(j.err(), "SPS is not supported for 1.4 MHz cell"));
    }
    {
        BareCell c;
        Json j("{ ul: { sched_interval: 2, mcs: 5, rb_start: 0, l_crb: 2,"
               " implicit_release_after: 2 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, j.v), -1);
        EXPECT_TRUE(ends_with(j.err(), "skip_uplink_tx_sps_support parameter must be set to true "
                                       "when sched_interval is lower than 10 sf"));
        c->mac.skip_uplink_tx_sps_support = 1;
        Json k("{ ul: { sched_interval: 2, mcs: 5, rb_start: 0, l_crb: 2,"
               " implicit_release_after: 8 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, k.v), 0) << k.err();
        EXPECT_EQ(c->sps.ul.sched_interval_index, 11);
        EXPECT_EQ(c->sps.implicit_release_after, 3);
    }
    {
        BareCell c;
        Json j("{ dl: { sched_interval: 40, mcs: 5, rb_start: 10, l_crb: 6 },"
               " ul: { sched_interval: 20, mcs: 5, rb_start: 0, l_crb: 3,"
               " implicit_release_after: 2 } }");
        ASSERT_EQ(lte_cell_parse_sps_config(c.c, j.v), 0) << j.err();
        EXPECT_EQ(c->sps.dl.n_proc, (40 - 4) / 8 + 1);
        EXPECT_EQ(c->sps.ul.n_proc, 20 / 8 + 1);
        EXPECT_FLOAT_EQ(c->sps.skip_uplink_tx_snr_threshold, -8);
        Json k("{ dl: { sched_interval: 40, mcs: 5, rb_start: 10, l_crb: 7 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, k.v), -1);
    }
    {
        // Bandwidth-reduced UEs: the allocation stays in one narrowband
        // (TS 36.211 6.2.7: on 50 RBs narrowband 1 is RBs 7..12).
        BareCell c;
        c->br_enabled = 1;
        Json j("{ dl: { sched_interval: 40, mcs: 5, rb_start: 10, l_crb: 4 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, j.v), -1);
        EXPECT_TRUE(ends_with(
                j.err(),
                "SPS DL RB allocation shall be contained in a single BR narrowband [7,13]"))
                << j.err();
        Json k("{ dl: { sched_interval: 40, mcs: 5, rb_start: 9, l_crb: 4 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, k.v), 0) << k.err();
        // RB 0 lies in no narrowband of a 50-RB cell.
        Json l("{ dl: { sched_interval: 40, mcs: 5, rb_start: 0, l_crb: 1 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, l.v), -1);
    }
    {
        BareCell c(50, 1, 1);
        Json j("{ ul: { sched_interval: 32, mcs: 5, rb_start: 0, l_crb: 3,"
               " implicit_release_after: 2 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, j.v), -1);
        EXPECT_TRUE(ends_with(j.err(),
                              "UL SPS scheduling interval 32, 64 or 128 not supported in TDD"));
        Json k("{ dl: { sched_interval: 32, mcs: 5, rb_start: 0, l_crb: 3 } }");
        EXPECT_EQ(lte_cell_parse_sps_config(c.c, k.v), -1);
        EXPECT_TRUE(ends_with(k.err(), "DL SPS scheduling interval must divide 10ms in TDD"));
    }
}

/* ---- Carrier sense ---- */

TEST(CellKeyCarrierSense, Checks)
{
    struct Case {
        int tdd, prach, sr, cqi, rb_meas;
        const char *error;
    } cases[] = {
            {0, 1, 20, 20, 0, "Carrier sense is available only in TDD"},
            {1, 3, 20, 20, 0,
             "PRACH must be restricted to odd frames. Allowed PRACH configuration indices are 1, "
             "21, 31, 41 and 49"},
            {1, 21, 10, 20, 0, "SR period must be at least set to 20 ms"},
            {1, 21, 20, 0, 0, "CQI period must be at least set to 20 ms"},
            {1, 49, 40, 40, 2, "Carrier sense cannot be used along with RB power measurement"},
            {1, 49, 40, 40, 0, nullptr},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.error ? t.error : "accepted");
        BareCell c(50, t.tdd);
        c->prach_config_index = t.prach;
        c->sr_period = t.sr;
        c->cqi_period = t.cqi;
        c->rb_power_meas_count = t.rb_meas;
        Json j("{ period: 64, threshold: -70 }");
        const int r = lte_cell_parse_carrier_sense(c.c, j.v);
        if (t.error) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(ends_with(j.err(), t.error)) << j.err();
            EXPECT_FALSE(c->csc.enabled);
        } else {
            ASSERT_EQ(r, 0) << j.err();
            EXPECT_TRUE(c->csc.enabled);
            EXPECT_EQ(c->csc.period_log2, 6);
            EXPECT_EQ(c->csc_cfg.period_ms, 640);
            // The threshold counts from creation on.
            EXPECT_FLOAT_EQ(c->csc.threshold, -70);
            // A later config_set changes it.
            Json k("{ carrier_sense: { threshold: -60 } }");
            ASSERT_EQ(lte_cell_parse_ue_options(c.c, k.v), 0) << k.err();
            EXPECT_FLOAT_EQ(c->csc.threshold, -60);
        }
    }
    // SRS and DRX periods.
    BareCell c(50, 1);
    c->prach_config_index = 1;
    c->sr_period = c->cqi_period = 20;
    c->srs_present = 1;
    c->srs_period = 10;
    Json j("{ period: 32, threshold: -70 }");
    EXPECT_EQ(lte_cell_parse_carrier_sense(c.c, j.v), -1);
    EXPECT_TRUE(ends_with(j.err(), "SRS period must be at least set to 20 ms"));
    c->srs_period = 20;
    c->mac.drx.enabled = 1;
    c->mac.drx.long_cycle = 32;
    Json k("{ period: 32, threshold: -70 }");
    EXPECT_EQ(lte_cell_parse_carrier_sense(c.c, k.v), -1);
    EXPECT_TRUE(ends_with(k.err(), "DRX long cycle must be a multiple of 20 ms"));
}

/* ---- Test models ---- */

TEST(CellKeyTestModel, BoostedPrbs)
{
    {
        BareCell c(25);
        Json j("{ boosted_prbs: [[0, 3], [1], [], [24]], boosted_power: 3,"
               " deboosted_constellation: '16qam' }");
        lte_cell_parse_test_model(c.c, j.v);
        EXPECT_TRUE(c->test_model.enabled);
        EXPECT_EQ(c->test_model.boosted[0][0], 0x9ull);
        EXPECT_EQ(c->test_model.boosted[3][0], 1ull << 24);
        // Four lists repeat over the 20 subframes.
        for (int sf = 4; sf < 20; sf++)
            EXPECT_EQ(c->test_model.boosted[sf][0], c->test_model.boosted[sf % 4][0]);
        EXPECT_NEAR(c->test_model.boosted_amp, pow(10.0, 3.0 / 20.0), 1e-6);
        EXPECT_EQ(c->test_model.deboosted_constellation, 2);
    }
    struct Case {
        const char *keys;
        const char *error;
    } cases[] = {
            {"boosted_prbs: [[0], [1], [2]]",
             "the number of boosted_prbs subframes must divide 20"},
            {"boosted_prbs: [[3, 1]]", "PRB numbers must be strictly increasing"},
            {"boosted_prbs: [[25]]", "range is [0:24]"},
            {"boosted_prbs: [1]", "expected array"},
            {"boosted_prbs: 'E-TM3.2'", "boosted PRB tables are not available"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.keys);
        BareCell c(25);
        Json j(std::string("{ ") + t.keys +
               ", boosted_power: 3, deboosted_constellation: 'qpsk' }");
        const Exit e = run_child([&] { lte_cell_parse_test_model(c.c, j.v); });
        EXPECT_EQ(e.status, 10);
        EXPECT_NE(e.err.find(t.error), std::string::npos) << e.err;
    }
}

/* ---- Measurements and neighbours ---- */

TEST(CellKeyMeas, DescriptionValues)
{
    const std::string base = "a1_report_type: 'rsrp', a1_rsrp: -100, a1_hysteresis: 0,"
                             " a1_time_to_trigger: 640, a2_report_type: 'rsrq', a2_rsrq: -20,"
                             " a2_hysteresis: 2, a2_time_to_trigger: 40";
    BareCell c;
    Json j("{ meas_config_desc: { " + base +
           ", s_measure: -100, eutra_handover: { a5_threshold1_rsrp: -110,"
           " a5_threshold2_rsrq: -15, hysteresis: 1, time_to_trigger: 100 },"
           " eutra_cell_redirect_intra: { a4_threshold_rsrp: -120, hysteresis: 0,"
           " time_to_trigger: 0 }, eutra_periodical: { trigger_quantity: 'rsrq',"
           " report_quantity: 'both', measure_neighbor_cells: true, max_report_cells: 4,"
           " report_interval: 'min1', report_amount: 'infinity' }, rsrq_filter_coeff: 11,"
           " forced_meas_id_start: 5 }, meas_gap_config: 'gp1' }");
    lte_cell_parse_meas_config(c.c, j.v);
    const LteMeasDesc *d = c->meas.desc;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->s_measure, 40);
    EXPECT_EQ(d->a1.threshold, 40);
    EXPECT_EQ(d->a2.quantity, 1);
    EXPECT_EQ(d->a2.threshold, 20);
    EXPECT_EQ(d->a2.time_to_trigger, 1);
    EXPECT_EQ(d->ho_intra.event, 4);
    EXPECT_EQ(d->ho_intra.threshold1, 30);
    EXPECT_EQ(d->ho_intra.quantity2, 1);
    EXPECT_EQ(d->ho_intra.threshold2, 25);
    EXPECT_TRUE(d->ho_equal);
    EXPECT_EQ(d->ho_inter.event, 4);
    EXPECT_EQ(d->redirect_intra.event, 3);
    EXPECT_FALSE(d->redirect_inter.present);
    EXPECT_FALSE(d->redirect_equal);
    EXPECT_EQ(d->periodical.report_interval, 8);
    EXPECT_EQ(d->periodical.report_amount, 7);
    EXPECT_EQ(d->rsrp_filter_coeff, 4);
    EXPECT_EQ(d->rsrq_filter_coeff, 10);
    EXPECT_EQ(d->forced_meas_id_start, 4);
    EXPECT_EQ(d->forced_meas_object_id_start, 0);
    EXPECT_EQ(c->meas.meas_gap_period, 80);
    EXPECT_EQ(c->meas.forced_gap_offset, LTE_MEAS_ABSENT);
    EXPECT_TRUE(c->ueo.ho_from_meas);

    struct Case {
        std::string keys;
        const char *error;
    } cases[] = {
            {"meas_config_desc: { a2_report_type: 'rsrp', a2_rsrp: -100, a2_hysteresis: 0,"
             " a2_time_to_trigger: 640 }",
             "a1_report_type"},
            {"meas_config_desc: { " + base +
                     ", eutra_handover: { a5_threshold1_rsrp: -110, hysteresis: 1,"
                     " time_to_trigger: 100 } }",
             "missing a5_threshold2_rsrp or a5_threshold2_rsrq object"},
            {"meas_config_desc: { " + base +
                     ", eutra_handover: { hysteresis: 1,"
                     " time_to_trigger: 100 } }",
             "missing a5_threshold1_rsrp or a5_threshold1_rsrq object"},
            {"meas_config_desc: { " + base + ", a1_time_to_trigger: 650 }", "a1_time_to_trigger"},
            {"ho_cfra: true", "There is no contention-free preambles available for handover, "
                              "please check numberOfRA-Preambles in SIB2"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.keys);
        BareCell b;
        b->ra_cf_first = 64;
        Json k("{ " + t.keys + " }");
        const Exit e = run_child([&] { lte_cell_parse_meas_config(b.c, k.v); });
        EXPECT_EQ(e.status, 10);
        EXPECT_NE(e.err.find(t.error), std::string::npos) << e.err;
    }
    // Contention-free preambles left: accepted.
    BareCell b;
    Json k("{ ho_cfra: true }");
    lte_cell_parse_meas_config(b.c, k.v);
    EXPECT_TRUE(b->meas.ho_cfra);
}

TEST(CellKeyMeas, NrEventDescriptions)
{
    const std::string base = "a1_report_type: 'rsrp', a1_rsrp: -100, a1_hysteresis: 0,"
                             " a1_time_to_trigger: 640, a2_report_type: 'rsrp', a2_rsrp: -110,"
                             " a2_hysteresis: 2, a2_time_to_trigger: 40";
    BareCell c;
    Json j("{ meas_config_desc: { " + base +
           ", nr_cell_redirect: { b1_threshold_rsrq: -20, hysteresis: 2, time_to_trigger: 64,"
           " allowed_with_ims_dedicated_bearer: false }, nr_handover: { b2_threshold1_rsrp: -100,"
           " b2_threshold2_sinr: 10, hysteresis: 1, time_to_trigger: 0,"
           " allowed_with_ims_dedicated_bearer: 'yes' }, nr_sinr_filter_coeff: 11,"
           " nr_periodical: { report_quantity_ss_rsrp: true, report_quantity_ss_rsrq: false,"
           " report_quantity_ss_sinr: true, max_report_cells: 3, report_interval: 'ms1024',"
           " report_amount: '8' } } }");
    lte_cell_parse_meas_config(c.c, j.v);
    const LteMeasDesc *d = c->meas.desc;
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->nr_redirect.present);
    EXPECT_FALSE(d->nr_redirect.b2);
    EXPECT_EQ(d->nr_redirect.nr_quantity, 1);
    EXPECT_EQ(d->nr_redirect.nr_threshold, 67); // -20 + 87
    EXPECT_EQ(d->nr_redirect.time_to_trigger, 2);
    EXPECT_EQ(d->nr_redirect.allowed_with_ims, 2);
    EXPECT_TRUE(d->nr_handover.b2);
    EXPECT_EQ(d->nr_handover.eutra_threshold, 40);
    EXPECT_EQ(d->nr_handover.nr_quantity, 2);
    EXPECT_EQ(d->nr_handover.nr_threshold, 56); // 10 + 46
    EXPECT_EQ(d->nr_handover.allowed_with_ims, 1);
    EXPECT_EQ(d->nr_rsrp_filter_coeff, 4);
    EXPECT_EQ(d->nr_sinr_filter_coeff, 10);
    EXPECT_TRUE(d->nr_periodical.present);
    EXPECT_EQ(d->nr_periodical.ss_rsrq, 0);
    EXPECT_EQ(d->nr_periodical.report_interval, 4);
    EXPECT_EQ(d->nr_periodical.report_amount, 3);

    struct Case {
        std::string keys;
        const char *error;
    } cases[] = {
            {", nr_handover: { b2_threshold2_rsrp: -100, hysteresis: 1, time_to_trigger: 0 }",
             "missing b2_threshold1_rsrp or b2_threshold1_rsrq object"},
            {", nr_handover: { b2_threshold1_rsrp: -100, hysteresis: 1, time_to_trigger: 0 }",
             "missing b2_threshold2_rsrp, b2_threshold2_rsrq or b2_threshold2_sinr object"},
            {", nr_cell_redirect: { b1_threshold_rsrp: -20, hysteresis: 1, time_to_trigger: 0 }",
             "b1_threshold_rsrp"},
            {", nr_cell_redirect: { b1_threshold_rsrp: -90, hysteresis: 1, time_to_trigger: 0,"
             " allowed_with_ims_dedicated_bearer: 'maybe' }",
             "expected values are: \"auto\", \"yes\", \"no\""},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.keys);
        BareCell b;
        Json k("{ meas_config_desc: { " + base + t.keys + " } }");
        const Exit e = run_child([&] { lte_cell_parse_meas_config(b.c, k.v); });
        EXPECT_EQ(e.status, 10);
        EXPECT_NE(e.err.find(t.error), std::string::npos) << e.err;
    }
}

TEST(CellKeyMeas, MeasConfigTakesTheCellCarrier)
{
    BareCell c;
    Json j("{ meas_config: { content: { measObjectToAddModList: [{ measObjectId: 1, measObject: {"
           " measObjectEUTRA: { carrierFreq: 0, allowedMeasBandwidth: 'mbw6',"
           " presenceAntennaPort1: false, neighCellConfig: '40' } } }] } } }");
    ASSERT_NE(j.v, nullptr);
    const Exit e = run_child([&] {
        lte_cell_parse_meas_config(c.c, j.v);
        auto *mc = static_cast<LteRrc_MeasConfig *>(c->meas.meas_config);
        auto &o = mc->measObjectToAddModList.elems[0].measObject.u.measObjectEUTRA;
        fprintf(stderr, "%u %u\n", o.carrierFreq, o.allowedMeasBandwidth);
    });
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "3350 3\n");
    // An EARFCN beyond 16 bits goes into the v9e0 extension.
    BareCell x;
    x->cell_common.dl_earfcn = 66536;
    Json m("{ meas_config: { content: { measObjectToAddModList: [{ measObjectId: 1, measObject: {"
           " measObjectEUTRA: { carrierFreq: 0, allowedMeasBandwidth: 'mbw6',"
           " presenceAntennaPort1: false, neighCellConfig: '40' } } }] } } }");
    lte_cell_parse_meas_config(x.c, m.v);
    auto *mc = static_cast<LteRrc_MeasConfig *>(x->meas.meas_config);
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->measObjectToAddModList.elems[0].measObject.u.measObjectEUTRA.carrierFreq, 65535u);
    ASSERT_TRUE(mc->measObjectToAddModList_v9e0_present);
    ASSERT_EQ(mc->measObjectToAddModList_v9e0.count, 1u);
    EXPECT_EQ(mc->measObjectToAddModList_v9e0.elems[0].measObjectEUTRA_v9e0.carrierFreq_v9e0,
              66536u);
    // The MeasConfig keeps its constraints.
    EXPECT_TRUE(asn1_check_constraints(asn1_type_lte_rrc_MeasConfig, mc, nullptr));
    // A gap configuration is refused.
    Json g("{ meas_config: { content: { measGapConfig: { release: null } } } }");
    BareCell y;
    const Exit ge = run_child([&] { lte_cell_parse_meas_config(y.c, g.v); });
    EXPECT_EQ(ge.status, 10);
    EXPECT_NE(ge.err.find("meas_config object cannot contain a gap configuration"),
              std::string::npos)
            << ge.err;
}

TEST(CellKeyNcell, EntriesAndBands)
{
    BareCell c;
    struct Case {
        const char *entry;
        const char *error;
    } cases[] = {
            {"{ n_id_cell: 5, dl_earfcn: 3350, cell_id: 0x1234, tac: 2, individual_offset: -20 }",
             nullptr},
            {"{ n_id_cell: 5, dl_earfcn: 3350, cell_id: 0x1235, tac: 2 }",
             "a neighbour cell EARFCN 3350 PCI 5 is already defined"},
            {"{ n_id_cell: 5, dl_earfcn: 1575, cell_id: 0x1236, tac: 2, individual_offset: 20,"
             " multi_band_list: [3, 9] }",
             nullptr},
            // Band 29 has no uplink.
            {"{ n_id_cell: 6, dl_earfcn: 9700, cell_id: 0x1237, tac: 2 }",
             "a SDL cell cannot be set as a neighbour cell"},
            {"{ n_id_cell: 6, dl_earfcn: 3350, cell_id: 0x1237, tac: 2, individual_offset: 7 }",
             "field 'individual_offset': expected values are:"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.entry);
        Json j(t.entry);
        LteNcell *n = parse_ncell_entry(c.c, j.v);
        if (t.error) {
            EXPECT_EQ(n, nullptr);
            EXPECT_NE(j.err().find(t.error), std::string::npos) << j.err();
        } else {
            EXPECT_NE(n, nullptr) << j.err();
        }
    }
    const LteNcell *first = list_first_entry(&c->cell_common.ncell_list, LteNcell, link);
    EXPECT_EQ(first->individual_offset, 2);
    EXPECT_EQ(first->allowed_meas_bandwidth, 3);
    EXPECT_TRUE(first->antenna_port_1);
    EXPECT_EQ(first->enb_type, 1);
    EXPECT_EQ(first->neigh_cell_config, 1);
    EXPECT_EQ(first->tac_5gc, -1);
    EXPECT_EQ(first->csg_id, -1);
    const LteNcell *second = list_last_entry(&c->cell_common.ncell_list, LteNcell, link);
    EXPECT_EQ(second->individual_offset, 28);

    uint64_t eutra[5] = {};
    int found = 0;
    cell_collect_ncell_bands(&c->cell_common.ncell_list, eutra, &found, nullptr, nullptr);
    EXPECT_TRUE(found);
    EXPECT_EQ(eutra[0], (1ull << 7) | (1ull << 3) | (1ull << 9));
}
