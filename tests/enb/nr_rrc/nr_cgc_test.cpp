// CellGroupConfig of NR UEs in an in-process standalone cell: the common
// part read by tshark's nr-rrc dissector against the cell's MAC settings
// (scheduling request with its prohibit timer and extension, BSR, TAG,
// data inactivity, RLF timers), the reasons that carry only the RLC bearer
// lists, the cell group of an SCG UE; the RLC bearer of an SRB with its
// default and explicit RLC configuration; the secondary cell group's
// SecurityConfig with S-KgNB checked against python's HMAC.
#include "enb/nr_rrc/nr_cgc.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/log.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "l2/rb.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// The MAC settings of the fixture with @p extra keys.
std::string
mac_config(const std::string &extra)
{
    std::string m = nr_cell_test::nr_test_mac_config;
    m.pop_back(); // '}'
    return m + (extra.empty() ? "" : ", " + extra) + "}";
}

// A standalone TDD cell with @p extra keys (an `sr_period` among them
// replaces the fixture's 0).
std::string
sa_cell(const std::string &extra = "")
{
    std::string keys = nr_cell_test::nr_cell_keys;
    const std::string no_sr = " sr_period: 0,";
    if (extra.find("sr_period") != std::string::npos && keys.find(no_sr) != std::string::npos)
        keys.erase(keys.find(no_sr), no_sr.size());
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// tshark's view of a CellGroupConfig encoding, carried as the
// masterCellGroup of an RRCSetup on DL-CCCH (the dissector opens it).
std::string
cgc_view(const std::vector<uint8_t> &cg)
{
    NrRrc_DL_CCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.u.c1.choice = 1; // rrcSetup
    NrRrc_RRCSetup_IEs *ies = &msg.message.u.c1.u.rrcSetup.criticalExtensions.u.rrcSetup;
    ies->masterCellGroup.buf = const_cast<uint8_t *>(cg.data());
    ies->masterCellGroup.len = cg.size();
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_CCCH_Message, &msg);
    EXPECT_GT(n, 0);
    const std::string out =
            nr_rrc_pcap::tshark_view("nr-rrc.dl.ccch", buf, (size_t)(n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

std::vector<uint8_t>
encode_cgc(const NrRrc_CellGroupConfig *cgc)
{
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_CellGroupConfig, cgc);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> v(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return v;
}

bool
has(const std::string &out, const std::string &s)
{
    return out.find(s) != std::string::npos;
}

class NrCgc : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        NrCellEnb::TearDown();
    }
    void start(const std::string &extra = "")
    {
        build(sa_cell(extra));
        ASSERT_NE(enb, nullptr);
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    // A UE of the cell past msg3, its periodic resources placed.
    NrUeCtx *ue(UECommon *master = nullptr)
    {
        NrUeCtx *u = nr_ue_alloc1(cell(), -1, master, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        if (!master)
            ues.push_back(u);
        enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
        EXPECT_EQ(nr_ue_allocate_periodic_csi(u), 0);
        return u;
    }
    std::vector<NrUeCtx *> ues;
};

// The common part of a full configuration against the cell's MAC and SIB1
// settings. Each row: the cell's keys, what tshark must show (in order)
// and must not show.
TEST_F(NrCgc, CommonPartFollowsTheCellSettings)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    struct Case {
        const char *what;
        std::string cell;
        std::vector<std::string> want;
        std::vector<std::string> absent;
    } cases[] = {
            {"defaults",
             "",
             {"cellGroupId: 0", "mac-CellGroupConfig", "bsr-Config", "periodicBSR-Timer: sf20 (4)",
              "retxBSR-Timer: sf320 (5)", "tag-Config", "tag-Id: 0",
              "timeAlignmentTimer: infinity (7)", "phr-Config", "physicalCellGroupConfig",
              "pdsch-HARQ-ACK-Codebook: dynamic (1)", "spCellConfig", "spCellConfigDedicated"},
             {"schedulingRequestConfig", "dataInactivityTimer", "rlf-TimersAndConstants",
              "logicalChannelSR-DelayTimer", "servCellIndex", "rlc-BearerToAddModList"}},
            {"SR prohibit 192 ms",
             "sr_period: 10, mac_config: " +
                     mac_config("sr_prohibit_timer: 192, sr_trans_max: 16,"
                                " logical_channel_sr_delay_timer: 64, data_inactivity_timer: 10,"
                                " time_alignment_timer_dedicated: 1280"),
             {"schedulingRequestToAddModList: 1 item", "schedulingRequestId: 0",
              "sr-ProhibitTimer: ms128 (7)", "sr-TransMax: n16 (2)",
              "logicalChannelSR-DelayTimer: sf64 (2)", "timeAlignmentTimer: ms1280 (2)",
              "dataInactivityTimer: setup (1)", "setup: s10 (5)",
              "schedulingRequestToAddModListExt-v1700: 1 item",
              "sr-ProhibitTimer-v1700: ms192 (0)"},
             {}},
            {"SR prohibit 64 ms",
             "sr_period: 10, mac_config: " + mac_config("sr_prohibit_timer: 64"),
             {"schedulingRequestId: 0", "sr-ProhibitTimer: ms64 (6)", "sr-TransMax: n64 (4)"},
             {"v1700", "dataInactivityTimer"}},
            {"SR without prohibit timer",
             "sr_period: 10",
             {"schedulingRequestId: 0", "sr-TransMax: n64 (4)"},
             {"sr-ProhibitTimer"}},
            {"t310 2000 ms", "timers_and_constants: {t310: 2000}", {}, {"rlf-TimersAndConstants"}},
            {"t310 4000 ms",
             "timers_and_constants: {t310: 4000, n310: 6, n311: 2, t311: 5000}",
             {"rlf-TimersAndConstants: setup (1)", "t310: ms4000 (7)", "n310: n6 (4)",
              "n311: n2 (1)", "t311: ms5000 (2)"},
             {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string keys = k.cell;
        build(sa_cell(keys));
        ASSERT_NE(enb, nullptr);
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, NR_CGC_SETUP, nullptr);
        ASSERT_NE(cgc, nullptr);
        const std::string out = cgc_view(encode_cgc(cgc));
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        nr_rrc_pcap::expect_in_order(out, k.want);
        for (const std::string &a : k.absent)
            EXPECT_FALSE(has(out, a)) << a << "\n" << out;
        for (NrUeCtx *x : ues)
            nr_ue_free(x);
        ues.clear();
        NrCellEnb::TearDown();
        enb = nullptr;
        cfg = nullptr;
        root = nullptr;
        ctx = nullptr;
        trx = nullptr;
        rf = {};
    }
}

// Reasons 6, 7, 9 and 14 carry cellGroupId and the caller's RLC bearer
// lists only; 0 and 1 the common part; a queued-bearer reason of a UE
// without DRB is built as the setup one.
TEST_F(NrCgc, ReasonsDecideWhatIsBuilt)
{
    start();
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    struct Case {
        int reason;
        int n_rlc;
        bool common;
    } cases[] = {
            {NR_CGC_RLC_ONLY_6, 2, false},    {NR_CGC_RLC_ONLY_7, -1, false},
            {NR_CGC_RLC_ONLY_9, 0, false},    {NR_CGC_RLC_ONLY_14, 1, false},
            {NR_CGC_COMMON, 0, true},         {NR_CGC_SETUP, 1, true},
            {NR_CGC_QUEUED_BEARERS, 0, true}, {NR_CGC_FULL, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reason);
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, k.n_rlc, k.reason, nullptr);
        ASSERT_NE(cgc, nullptr);
        EXPECT_EQ(cgc->cellGroupId, 0u);
        EXPECT_EQ(cgc->rlc_BearerToAddModList_present, k.n_rlc > 0 ? 1u : 0u);
        EXPECT_EQ(cgc->rlc_BearerToAddModList.count, (uint64_t)(k.n_rlc > 0 ? k.n_rlc : 0));
        EXPECT_EQ(cgc->rlc_BearerToReleaseList_present, k.n_rlc < 0 ? 1u : 0u);
        EXPECT_EQ(cgc->rlc_BearerToReleaseList.count, (uint64_t)(k.n_rlc < 0 ? -k.n_rlc : 0));
        EXPECT_EQ(cgc->mac_CellGroupConfig_present, k.common ? 1u : 0u);
        EXPECT_EQ(cgc->physicalCellGroupConfig_present, k.common ? 1u : 0u);
        EXPECT_EQ(cgc->spCellConfig_present, k.common ? 1u : 0u);
        for (uint64_t i = 0; i < cgc->rlc_BearerToAddModList.count; i++)
            nr_build_srb_rlc_bearer(cell(), &cgc->rlc_BearerToAddModList.elems[i], (int)i, 0);
        if (k.n_rlc < 0)
            cgc->rlc_BearerToReleaseList.elems[0] = 4;
        EXPECT_FALSE(encode_cgc(cgc).empty());
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    }
    EXPECT_EQ(u->c.state, UE_STATE_RECV_MSG3);
}

// The cell group of an SCG UE: cellGroupId 1, the PSCell's index, the RLF
// timers always and no data inactivity timer; the UE waits in state 5.
TEST_F(NrCgc, SecondaryCellGroup)
{
    start("timers_and_constants: {t310: 1000}, mac_config: " +
          mac_config("data_inactivity_timer: 10"));
    NrUeCtx *m = ue();
    ASSERT_NE(m, nullptr);
    NrUeCtx *s = ue(&m->c);
    ASSERT_NE(s, nullptr);
    m->mrdc_type = MRDC_TYPE_MCG;
    m->other_cg_ue = &s->c; // freed with its master
    NrRrc_CellGroupConfig *mcg = enb_build_nr_cgc(m, 0, NR_CGC_SETUP, nullptr);
    NrRrc_CellGroupConfig *scg = enb_build_nr_cgc(s, 0, NR_CGC_SETUP, nullptr);
    ASSERT_TRUE(mcg && scg);
    EXPECT_EQ(mcg->cellGroupId, 0u);
    EXPECT_EQ(mcg->spCellConfig.servCellIndex_present, 0u);
    EXPECT_EQ(mcg->spCellConfig.rlf_TimersAndConstants_present, 0u);
    EXPECT_EQ(mcg->mac_CellGroupConfig.dataInactivityTimer_present, 1u);
    EXPECT_EQ(scg->cellGroupId, 1u);
    EXPECT_EQ(scg->spCellConfig.servCellIndex_present, 1u);
    EXPECT_EQ(scg->spCellConfig.servCellIndex, (uint32_t)s->serv_cells[0]->serv_cell_index);
    EXPECT_NE(s->serv_cells[0]->serv_cell_index, 0);
    ASSERT_EQ(scg->spCellConfig.rlf_TimersAndConstants_present, 1u);
    EXPECT_EQ(scg->spCellConfig.rlf_TimersAndConstants.u.setup.t310, 5u); // ms1000
    EXPECT_EQ(scg->mac_CellGroupConfig.dataInactivityTimer_present, 0u);
    EXPECT_EQ(s->c.state, UE_STATE_STOPPED);
    EXPECT_FALSE(encode_cgc(scg).empty());
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, mcg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scg);
    // A full configuration for the AS-Config leaves its state alone.
    enb_set_ue_state(&s->c, UE_STATE_CONNECTED);
    scg = enb_build_nr_cgc(s, 0, NR_CGC_FULL, nullptr);
    EXPECT_EQ(s->c.state, UE_STATE_CONNECTED);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scg);
}

// The RLC bearer of an SRB: logical channel and bearer identity, priority 3
// for SRB2 and 1 otherwise; rlc-Config only when asked, when the cell asks
// for it, when a value differs from the default, and always with
// t-ReassemblyExt-r17.
TEST_F(NrCgc, SrbRlcBearer)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    struct Case {
        const char *what;
        std::string cell;
        int srb;
        int explicit_cfg;
        std::vector<std::string> want;
        bool rlc_config;
    } cases[] = {
            {"SRB1 default",
             "",
             0,
             0,
             {"logicalChannelIdentity: 1", "srb-Identity: 1", "priority: 1"},
             false},
            {"SRB2 default",
             "",
             1,
             0,
             {"logicalChannelIdentity: 2", "srb-Identity: 2", "priority: 3"},
             false},
            {"SRB3 explicit",
             "",
             2,
             1,
             {"logicalChannelIdentity: 3", "srb-Identity: 3", "t-PollRetransmit: ms45",
              "maxRetxThreshold: t8", "t-Reassembly: ms35", "priority: 1"},
             true},
            {"cell explicit", "explicit_srb_config: true", 0, 0, {"t-PollRetransmit: ms45"}, true},
            {"SRB1 changed",
             "srb_config: [{id: 1, maxRetxThreshold: 16}]",
             0,
             0,
             {"maxRetxThreshold: t16", "t-Reassembly: ms35"},
             true},
            {"SRB2 with extension",
             "srb_config: [{id: 2, t_Reassembly: 1100}]",
             1,
             0,
             {"t-Reassembly: ms200", "rlc-Config-v1700", "t-ReassemblyExt-r17: ms1100"},
             true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        build(sa_cell(k.cell));
        ASSERT_NE(enb, nullptr);
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 1, NR_CGC_RLC_ONLY_6, nullptr);
        nr_build_srb_rlc_bearer(cell(), &cgc->rlc_BearerToAddModList.elems[0], k.srb,
                                k.explicit_cfg);
        EXPECT_EQ(cgc->rlc_BearerToAddModList.elems[0].rlc_Config_present, k.rlc_config ? 1u : 0u);
        const std::string out = cgc_view(encode_cgc(cgc));
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        nr_rrc_pcap::expect_in_order(out, k.want);
        EXPECT_EQ(has(out, "rlc-Config: am"), k.rlc_config) << out;
        for (NrUeCtx *x : ues)
            nr_ue_free(x);
        ues.clear();
        NrCellEnb::TearDown();
        enb = nullptr;
        cfg = nullptr;
        root = nullptr;
        ctx = nullptr;
        trx = nullptr;
        rf = {};
    }
}

// S-KgNB of TS 33.501 A.16 (HMAC-SHA-256, FC 0x79, the SK counter in two
// bytes), by python's hmac.
std::string
python_s_kgnb(const uint8_t key[32], int sk_counter)
{
    std::string k;
    char b[3];
    for (int i = 0; i < 32; i++) {
        snprintf(b, sizeof(b), "%02x", key[i]);
        k += b;
    }
    std::string out = norvex_test::run_command(
            "/usr/bin/python3 -c \"import hmac,hashlib;s=bytes([0x79])+(" +
            std::to_string(sk_counter) +
            ").to_bytes(2,'big')+bytes([0,2]);print(hmac.new(bytes.fromhex('" + k +
            "'),s,hashlib.sha256).hexdigest())\"");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string
hex32(const uint8_t *k)
{
    std::string s;
    char b[3];
    for (int i = 0; i < 32; i++) {
        snprintf(b, sizeof(b), "%02x", k[i]);
        s += b;
    }
    return s;
}

// The secondary cell group's SecurityConfig under an NR master: the first
// algorithm of the cell's lists that the UE supports, integrity only when
// asked, only keyToUse for a UE without NR security capabilities, a refusal
// when nothing matches and the null algorithm is not allowed; S-KgNB from
// the master's K-gNB and SK counter, installed in the UE's bearer set.
TEST_F(NrCgc, ScgSecurityConfig)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    start();
    CellCommon *cm = &cell()->cell_common;
    cm->cipher_algo_count = 2;
    cm->cipher_algo_pref[0] = 2;
    cm->cipher_algo_pref[1] = 1;
    cm->cipher_algo_null_allowed = 0;
    NrUeCtx *m = ue();
    ASSERT_NE(m, nullptr);
    NrUeCtx *s = ue(&m->c);
    ASSERT_NE(s, nullptr);
    m->mrdc_type = MRDC_TYPE_MCG;
    m->other_cg_ue = &s->c;
    for (int i = 0; i < 32; i++)
        m->k_gnb[i] = (uint8_t)(7 * i + 1);
    // The key line of the RRC log.
    LogCtx *log = lte_log_new(0);
    char *log_buf = nullptr;
    size_t log_size = 0;
    FILE *log_file = open_memstream(&log_buf, &log_size);
    log->file = log_file;
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    log->options[LOG_LAYER_RRC] |= LOG_OPT_KEY;
    LogCtx *saved_log = s->c.log;
    s->c.log = log;
    struct Case {
        const char *what;
        uint16_t enc, integ_mask;
        int integrity;
        int ret;
        int cipher, integ; ///< -1: the field is absent
    } cases[] = {
            {"no capabilities", 0, 0, 1, 0, -1, -1},
            {"NEA1 and NEA2", 0xc000, 0xc000, 0, 0, 2, -1},
            {"NEA1 only, integrity", 0x8000, 0x8000, 1, 0, 1, 1},
            {"NEA3 only", 0x2000, 0x2000, 0, -1, -1, -1},
    };
    int sk = 0x1234;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        s->ue_sec_cap_enc = k.enc;
        s->ue_sec_cap_int = k.integ_mask;
        m->sk_counter = (uint16_t)++sk;
        memset(s->k_gnb, 0, 32);
        NrRrc_SecurityConfig sc;
        uint32_t present = 0;
        EXPECT_EQ(enb_build_nr_rbc_security_config(&sc, s, k.integrity, &present), k.ret);
        if (k.ret < 0) {
            EXPECT_EQ(present, 0u);
            continue;
        }
        EXPECT_EQ(present, 1u);
        EXPECT_EQ(sc.keyToUse_present, 1u);
        EXPECT_EQ(sc.keyToUse, 1u); // secondary
        EXPECT_EQ(sc.securityAlgorithmConfig_present, k.cipher >= 0 ? 1u : 0u);
        if (k.cipher >= 0) {
            EXPECT_EQ(sc.securityAlgorithmConfig.cipheringAlgorithm, (uint32_t)k.cipher);
        }
        EXPECT_EQ(sc.securityAlgorithmConfig.integrityProtAlgorithm_present,
                  k.integ >= 0 ? 1u : 0u);
        if (k.integ >= 0) {
            EXPECT_EQ(sc.securityAlgorithmConfig.integrityProtAlgorithm, (uint32_t)k.integ);
        }
        EXPECT_EQ(hex32(s->k_gnb), python_s_kgnb(m->k_gnb, sk));
        fflush(log_file);
        EXPECT_NE(std::string(log_buf, log_size).find("S-KgNB: " + hex32(s->k_gnb)),
                  std::string::npos);
        EXPECT_EQ(s->c.rbs.sec.key_present, 1);
        EXPECT_EQ(hex32(s->c.rbs.sec.key), hex32(s->k_gnb));
        EXPECT_EQ(s->cipher_algo, k.cipher > 0 ? k.cipher : 0);
        EXPECT_EQ(s->integ_algo, k.integ > 0 ? k.integ : 0);
    }
    s->c.log = saved_log;
    log->file = nullptr;
    fclose(log_file);
    free(log_buf);
    lte_log_free(log);
}

// The RLC bearer and SRB entries of SRB2 added to a RadioBearerConfig and
// a cell group; the bearer is created only when asked.
TEST_F(NrCgc, AddSrbConfig)
{
    start();
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    for (int create : {0, 1}) {
        SCOPED_TRACE(create);
        auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
                asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, NR_CGC_RLC_ONLY_6, nullptr);
        nr_add_srb_config(u, rbc, cgc, 1, create, 0);
        ASSERT_EQ(rbc->srb_ToAddModList_present, 1u);
        ASSERT_EQ(rbc->srb_ToAddModList.count, 1u);
        EXPECT_EQ(rbc->srb_ToAddModList.elems[0].srb_Identity, 2u);
        ASSERT_EQ(cgc->rlc_BearerToAddModList.count, 1u);
        EXPECT_EQ(cgc->rlc_BearerToAddModList.elems[0].logicalChannelIdentity, 2u);
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 2);
        EXPECT_EQ(rb != nullptr, create == 1);
        if (rb) {
            EXPECT_EQ(rb->lcid, 2);
            EXPECT_EQ(rb->priority, 3);
        }
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    }
    // SRB1 re-created with its defaults.
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1), nullptr);
    nr_ue_recreate_srb1(u);
    Rb *rb1 = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(rb1, nullptr);
    EXPECT_EQ(rb1->lcid, 1);
    EXPECT_EQ(rb1->priority, 1);
}

} // namespace
