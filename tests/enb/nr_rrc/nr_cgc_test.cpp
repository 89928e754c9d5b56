// CellGroupConfig of NR UEs in an in-process standalone cell: the common
// part read by tshark's nr-rrc dissector against the cell's MAC settings
// (scheduling request with its prohibit timer and extension, BSR, TAG,
// data inactivity, RLF timers), the reasons that carry only the RLC bearer
// lists, the cell group of an SCG UE; the RLC bearer of an SRB with its
// default and explicit RLC configuration; the secondary cell group's
// SecurityConfig with S-KgNB checked against python's HMAC; the
// reconfiguration with sync with its common configuration (point A by a
// python model of the NR-ARFCN raster) and contention-free preambles, the
// delta against a previous configuration, the rebuilds of a running
// configuration, the SCell addition and release and the NTN-Config of a
// non-terrestrial SpCell, all read by tshark in an RRCReconfiguration.
#include "enb/nr_rrc/nr_cgc.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/log.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_rrc/nr_srb_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/ntn/ntn_cell.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"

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

/* ---- Reconfiguration with sync, delta and rebuilds ---- */

// tshark's view of a CellGroupConfig as the masterCellGroup of an
// RRCReconfiguration on DL-DCCH.
std::string
reconf_view(const NrRrc_CellGroupConfig *cgc)
{
    const std::vector<uint8_t> cg = encode_cgc(cgc);
    NrRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.u.c1.choice = 0; // rrcReconfiguration
    NrRrc_RRCReconfiguration_IEs *ies =
            &msg.message.u.c1.u.rrcReconfiguration.criticalExtensions.u.rrcReconfiguration;
    ies->nonCriticalExtension_present = 1;
    ies->nonCriticalExtension.masterCellGroup_present = 1;
    ies->nonCriticalExtension.masterCellGroup.buf = const_cast<uint8_t *>(cg.data());
    ies->nonCriticalExtension.masterCellGroup.len = cg.size();
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, &msg);
    EXPECT_GT(n, 0);
    const std::string out =
            nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)(n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

// NR-ARFCN of point A of a carrier (TS 38.104 5.4.2.1 raster, TS 38.211
// 4.4.4.2 point A), worked out by python from the configured DL NR-ARFCN.
int
python_point_a(int dl_nr_arfcn, int n_rb, int scs_khz)
{
    const std::string prog =
            "n=" + std::to_string(dl_nr_arfcn) + ";nrb=" + std::to_string(n_rb) +
            ";scs=" + std::to_string(scs_khz) +
            ";f=lambda n: n*5e3 if n<600000 else 3e9+(n-600000)*15e3 if n<2016667 else"
            " 24250.08e6+(n-2016667)*60e3"
            ";a=lambda x: round(x/5e3) if x<3e9 else 600000+round((x-3e9)/15e3) if x<24250e6"
            " else 2016667+round((x-24250.08e6)/60e3)"
            ";print(a(f(n)-nrb*12*scs*1e3/2))";
    const std::string out = norvex_test::run_command("/usr/bin/python3 -c '" + prog + "'");
    return atoi(out.c_str());
}

// The PRACH keys of the fixture with @p from replaced by @p to.
std::string
prach_keys(const std::string &from, const std::string &to)
{
    std::string k = nr_cell_test::nr_cell_keys;
    const size_t at = k.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        k.replace(at, from.size(), to);
    return k;
}

// A standalone cell of @p keys (the fixture's keys edited) and @p extra.
std::string
sa_cell_keys(const std::string &keys, const std::string &ssb, const std::string &extra)
{
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '" + ssb + "', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// reconfigurationWithSync of a handover, a PSCell change and an AS-Config:
// the SpCell's common configuration against the cell settings (point A by
// python), the new C-RNTI, T304, the SMTC, and the contention-free access
// on the cell's first dedicated preamble (the one after the 8
// contention-based ones of each SSB), one resource per transmitted SSB with
// the SSB's group offset; contention-based when the table is full or the
// cell has no CFRA. The preamble finds its UE in the cell's table and goes
// back there with the UE.
TEST_F(NrCgc, ReconfigurationWithSync)
{
    if (!have_tshark() || access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("tshark or /usr/bin/python3 not found");
    const std::string one_cf = prach_keys(
            "cb_preambles_per_ssb: 8", "cb_preambles_per_ssb: 8, total_number_of_ra_preambles: 9");
    const std::string two_per_ro =
            prach_keys("ssb_per_prach_occasion: '1'", "ssb_per_prach_occasion: '2'");
    struct Case {
        const char *what;
        std::string cell;
        int reason;
        int holders;                ///< UEs that take a dedicated preamble first
        std::vector<int> preambles; ///< ra-PreambleIndex per SSB, empty: no CFRA
        std::vector<std::string> want;
        std::vector<std::string> absent;
    } cases[] = {
            {"handover with CFRA",
             sa_cell_keys(nr_cell_test::nr_cell_keys, "10000000", "reconf_sync_cfra: true"),
             NR_CGC_HO,
             0,
             {8},
             {"physCellId: 500", "mediumBitmap: 80", "ssb-periodicityServingCell: ms20 (2)",
              "dmrs-TypeA-Position: pos2 (0)", "tdd-UL-DL-ConfigurationCommon",
              "ss-PBCH-BlockPower", "t304: ms1000 (5)", "smtc", "sf20: 0", "cfra",
              "ssb-ResourceList: 1 item", "ra-PreambleIndex: 8", "initialUplinkBWP",
              "rach-ConfigCommon"},
             {}},
            {"PSCell change without CFRA in the cell",
             sa_cell_keys(nr_cell_test::nr_cell_keys, "10000000", "t304: 2000"),
             NR_CGC_PSCELL_CHANGE,
             0,
             {},
             {"t304: ms2000 (6)", "smtc", "spCellConfigCommon"},
             {"rach-ConfigDedicated", "cfra"}},
            {"no dedicated preamble left",
             sa_cell_keys(one_cf, "10000000", "reconf_sync_cfra: true"),
             NR_CGC_HO,
             1,
             {},
             {"reconfigurationWithSync", "spCellConfigCommon"},
             {"rach-ConfigDedicated"}},
            {"AS-Config: no CFRA, no SMTC",
             sa_cell_keys(nr_cell_test::nr_cell_keys, "10000000", "reconf_sync_cfra: true"),
             NR_CGC_FULL,
             0,
             {},
             {"reconfigurationWithSync", "spCellConfigCommon"},
             {"rach-ConfigDedicated", "smtc"}},
            {"four SSBs, two per occasion",
             sa_cell_keys(two_per_ro, "11110000", "reconf_sync_cfra: true"),
             NR_CGC_HO,
             0,
             {8, 40, 8, 40},
             {"mediumBitmap: f0", "ssb-ResourceList: 4 items"},
             {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        build(k.cell);
        ASSERT_NE(enb, nullptr);
        NrCell *c = cell();
        std::vector<NrUeCtx *> holders;
        for (int i = 0; i < k.holders; i++) {
            holders.push_back(ue());
            ASSERT_EQ(nr_ra_preamble_alloc(holders.back(), &c->prach.cf_table), 8);
        }
        NrUeCtx *u = ue();
        ASSERT_NE(u, nullptr);
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, k.reason, nullptr);
        ASSERT_NE(cgc, nullptr);
        ASSERT_EQ(cgc->spCellConfig.reconfigurationWithSync_present, 1u);
        const std::string out = reconf_view(cgc);
        for (const std::string &w : k.want)
            EXPECT_TRUE(has(out, w)) << w << "\n" << out;
        for (const std::string &a : k.absent)
            EXPECT_FALSE(has(out, a)) << a << "\n" << out;
        char b[64];
        snprintf(b, sizeof(b), "newUE-Identity: %u", u->c.rnti);
        EXPECT_TRUE(has(out, b)) << b;
        snprintf(b, sizeof(b), "absoluteFrequencyPointA: %d",
                 python_point_a(c->dl_nr_arfcn, c->n_rb_dl, 15 << c->mu));
        EXPECT_TRUE(has(out, b)) << b << "\n" << out;
        snprintf(b, sizeof(b), "absoluteFrequencySSB: %d", c->ssb_nr_arfcn);
        EXPECT_TRUE(has(out, b)) << b;
        // Each SSB's preamble, in SSB order; each maps back to the holder.
        size_t at = 0;
        for (size_t i = 0; i < k.preambles.size(); i++) {
            snprintf(b, sizeof(b), "ssb: %zu", i);
            at = out.find(b, at);
            ASSERT_NE(at, std::string::npos) << b << "\n" << out;
            snprintf(b, sizeof(b), "ra-PreambleIndex: %d", k.preambles[i]);
            at = out.find(b, at);
            ASSERT_NE(at, std::string::npos) << b << "\n" << out;
            int slot = -1;
            const int n = c->prach.preambles_per_ssb;
            EXPECT_EQ(nr_ra_preamble_find_ue(&c->prach.cf_table, k.preambles[i] % n, &slot), u);
        }
        EXPECT_EQ(u->ra_cf_preamble, k.preambles.empty() ? 0 : k.preambles[0]);
        // A second build keeps the UE's preamble.
        NrRrc_CellGroupConfig *again = enb_build_nr_cgc(u, 0, k.reason, nullptr);
        EXPECT_EQ(u->ra_cf_preamble, k.preambles.empty() ? 0 : k.preambles[0]);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, again);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        // Freeing the UE gives its preamble back.
        nr_ue_free(u);
        ues.pop_back();
        if (!k.preambles.empty()) {
            int slot = -1;
            EXPECT_EQ(nr_ra_preamble_find_ue(&c->prach.cf_table, k.preambles[0], &slot), nullptr);
            EXPECT_GE(slot, 0);
        }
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

// An SCG UE synchronises to its PSCell on its setup (with CFRA, which the
// setup reason allows) and is marked; its recovery after an SCG failure
// that needs no full configuration carries no common configuration.
TEST_F(NrCgc, SecondaryCellGroupSynchronises)
{
    start("reconf_sync_cfra: true");
    NrUeCtx *m = ue();
    ASSERT_NE(m, nullptr);
    NrUeCtx *s = ue(&m->c);
    ASSERT_NE(s, nullptr);
    m->mrdc_type = MRDC_TYPE_MCG;
    m->other_cg_ue = &s->c;
    NrRrc_CellGroupConfig *scg = enb_build_nr_cgc(s, 0, NR_CGC_SETUP, nullptr);
    ASSERT_NE(scg, nullptr);
    const NrRrc_SpCellConfig *sp = &scg->spCellConfig;
    EXPECT_EQ(sp->reconfigurationWithSync_present, 1u);
    EXPECT_EQ(sp->reconfigurationWithSync.spCellConfigCommon_present, 1u);
    EXPECT_EQ(sp->reconfigurationWithSync.rach_ConfigDedicated_present, 1u);
    EXPECT_EQ(sp->reconfigurationWithSync.smtc_present, 0u);
    EXPECT_EQ(sp->servCellIndex, (uint32_t)s->serv_cells[0]->serv_cell_index);
    EXPECT_EQ(s->scg_access_pending, 1);
    EXPECT_EQ(s->ra_cf_preamble, 8);
    EXPECT_EQ(s->c.state, UE_STATE_STOPPED);
    EXPECT_FALSE(encode_cgc(scg).empty());
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scg);
    // The MCG's own setup has no reconfiguration with sync.
    NrRrc_CellGroupConfig *mcg = enb_build_nr_cgc(m, 0, NR_CGC_SETUP, nullptr);
    EXPECT_EQ(mcg->spCellConfig.reconfigurationWithSync_present, 0u);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, mcg);
    scg = enb_build_nr_cgc(s, 0, NR_CGC_SCG_RECOVERY, nullptr);
    EXPECT_EQ(scg->spCellConfig.reconfigurationWithSync_present, 1u);
    EXPECT_EQ(scg->spCellConfig.reconfigurationWithSync.spCellConfigCommon_present, 0u);
    EXPECT_EQ(scg->spCellConfig.reconfigurationWithSync.rach_ConfigDedicated_present, 0u);
    EXPECT_EQ(s->n_serv_cells, 1);
    EXPECT_FALSE(encode_cgc(scg).empty());
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, scg);
}

// One more zeroed element of an ASN.1 list, from the ASN.1 allocator.
template <typename L>
auto *
list_add(L *l)
{
    EXPECT_GE(asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                               &l->capacity, l->count + 1, 1),
              0);
    memset(&l->elems[l->count], 0, sizeof(*l->elems));
    return &l->elems[l->count++];
}

// The delta of a reconfiguration with sync against the UE's previous
// configuration: each row edits the UE's setup configuration into the old
// one; tshark must show the release indications in the new one, and no
// release of what the new configuration still holds. A PSCell set-up of an
// SCG (reason 2) leaves the SpCell alone.
TEST_F(NrCgc, DeltaAgainstThePreviousConfiguration)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    start("sr_period: 10");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    struct Case {
        const char *what;
        int reason;
        void (*edit)(NrRrc_CellGroupConfig *old);
        std::vector<std::string> want;
        std::vector<std::string> absent;
    } cases[] = {
            {"the same configuration: lists renewed",
             NR_CGC_HO,
             [](NrRrc_CellGroupConfig *) {},
             {"schedulingRequestToReleaseList: 1 item", "tag-ToReleaseList: 1 item"},
             {"drx-Config: release", "sCellToReleaseList", "csi-Mask", "downlinkBWP-ToReleaseList",
              "rlf-TimersAndConstants: release", "processingType2Enabled"}},
            {"two SCells, DRX, CSI mask",
             NR_CGC_HO,
             [](NrRrc_CellGroupConfig *o) {
                 o->sCellToAddModList_present = 1;
                 for (uint32_t i : {3u, 5u})
                     list_add(&o->sCellToAddModList)->sCellIndex = i;
                 NrRrc_MAC_CellGroupConfig *mac = &o->mac_CellGroupConfig;
                 mac->drx_Config_present = 1;
                 mac->drx_Config.choice = 1;
                 mac->csi_Mask_present = 1;
                 mac->csi_Mask = 1;
             },
             {"sCellToReleaseList: 2 items", "SCellIndex: 3", "SCellIndex: 5",
              "drx-Config: release (0)", "csi-Mask: False"},
             {"sCellToAddModList"}},
            {"SpCell: DL BWPs, processing type 2, RLF timers, MIMO layers",
             NR_CGC_PSCELL_CHANGE,
             [](NrRrc_CellGroupConfig *o) {
                 NrRrc_SpCellConfig *sp = &o->spCellConfig;
                 sp->rlf_TimersAndConstants_present = 1;
                 sp->rlf_TimersAndConstants.choice = 1;
                 NrRrc_ServingCellConfig *d = &sp->spCellConfigDedicated;
                 d->downlinkBWP_ToAddModList_present = 1;
                 for (uint32_t i : {1u, 2u})
                     list_add(&d->downlinkBWP_ToAddModList)->bwp_Id = i;
                 d->pdsch_ServingCellConfig_present = 1;
                 d->pdsch_ServingCellConfig.choice = 1;
                 d->pdsch_ServingCellConfig.u.setup.processingType2Enabled_present = 1;
                 d->pdsch_ServingCellConfig.u.setup.processingType2Enabled = 1;
                 d->pdsch_ServingCellConfig.u.setup.maxMIMO_Layers_present = 1;
                 d->pdsch_ServingCellConfig.u.setup.maxMIMO_Layers = 2;
                 d->lte_CRS_ToMatchAround_present = 1;
                 d->lte_CRS_ToMatchAround.choice = 1;
             },
             {"rlf-TimersAndConstants: release (0)", "downlinkBWP-ToReleaseList: 2 items",
              "processingType2Enabled: False", "maxMIMO-Layers: 1",
              "lte-CRS-ToMatchAround: release (0)"},
             {}},
            {"SCG set-up keeps the SpCell",
             NR_CGC_REEST,
             [](NrRrc_CellGroupConfig *o) {
                 o->sCellToAddModList_present = 1;
                 list_add(&o->sCellToAddModList)->sCellIndex = 4;
                 NrRrc_ServingCellConfig *d = &o->spCellConfig.spCellConfigDedicated;
                 d->downlinkBWP_ToAddModList_present = 1;
                 list_add(&d->downlinkBWP_ToAddModList)->bwp_Id = 1;
             },
             {"sCellToReleaseList: 1 item", "SCellIndex: 4"},
             {"downlinkBWP-ToReleaseList"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        NrRrc_CellGroupConfig *old = enb_build_nr_cgc(u, 0, NR_CGC_SETUP, nullptr);
        ASSERT_NE(old, nullptr);
        k.edit(old);
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, k.reason, old);
        ASSERT_NE(cgc, nullptr);
        const std::string out = reconf_view(cgc);
        for (const std::string &w : k.want)
            EXPECT_TRUE(has(out, w)) << w << "\n" << out;
        for (const std::string &a : k.absent)
            EXPECT_FALSE(has(out, a)) << a << "\n" << out;
        // What the new configuration holds stays in it.
        EXPECT_EQ(cgc->mac_CellGroupConfig.tag_Config.tag_ToAddModList.count, 1u);
        EXPECT_EQ(cgc->spCellConfig.spCellConfigDedicated_present, 1u);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, old);
    }
}

// The rebuilds of a running configuration carry their piece only (no BSR
// or TAG of the common part): the periodic resources (reason 12 with the
// SpCell index) with the SR resource in every UL BWP's PUCCH, the first
// active DL BWP of the pending record without uplinkConfig (and the
// PCell's BWP mark), the PDSCH serving-cell configuration, the resume
// configuration with DRX/PHR; reason 10 without anything to release gives
// no value.
TEST_F(NrCgc, Rebuilds)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    start("sr_period: 10");
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    struct Case {
        const char *what;
        int reason;
        uint8_t pending_flags;
        std::vector<std::string> want;
        std::vector<std::string> absent;
        bool bwp_mark;
    } cases[] = {
            {"periodic",
             NR_CGC_PERIODIC,
             0,
             {"spCellConfigDedicated", "pucch-Config: setup (1)",
              "schedulingRequestResourceToAddModList: 1 item", "schedulingRequestID: 0"},
             {"servCellIndex", "bsr-Config", "tag-Config", "reconfigurationWithSync"},
             false},
            {"periodic with index",
             NR_CGC_PERIODIC_IDX,
             0,
             {"servCellIndex: 0", "schedulingRequestResourceToAddModList: 1 item"},
             {"bsr-Config"},
             false},
            {"first active DL BWP",
             NR_CGC_PENDING,
             NR_PENDING_RECONF_FIRST_BWP,
             {"firstActiveDownlinkBWP-Id: 0"},
             {"uplinkConfig", "pdsch-ServingCellConfig", "bsr-Config"},
             true},
            {"PDSCH serving cell",
             NR_CGC_PENDING,
             NR_PENDING_RECONF_PDSCH_SC,
             {"pdsch-ServingCellConfig: setup (1)"},
             {"firstActiveDownlinkBWP-Id", "bsr-Config"},
             false},
            {"resume",
             NR_CGC_RESUME,
             0,
             {"phr-Config: setup (1)", "pucch-Config: setup (1)",
              "schedulingRequestResourceToAddModList: 1 item"},
             {"bsr-Config", "tag-Config"},
             false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        u->pending_reconf.flags = k.pending_flags;
        u->pending_reconf.dl_bwp_id = 0;
        u->pending_reconf.ul_bwp_id = -1;
        u->pending_reconf.serv_cell_index = 0;
        u->pcell_bwp_cfg_pending = 0;
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 1, k.reason, nullptr);
        ASSERT_NE(cgc, nullptr);
        nr_build_srb_rlc_bearer(cell(), &cgc->rlc_BearerToAddModList.elems[0], 1, 0);
        const std::string out = reconf_view(cgc);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        EXPECT_TRUE(has(out, "rlc-BearerToAddModList: 1 item")) << out;
        for (const std::string &w : k.want)
            EXPECT_TRUE(has(out, w)) << w << "\n" << out;
        for (const std::string &a : k.absent)
            EXPECT_FALSE(has(out, a)) << a << "\n" << out;
        EXPECT_EQ(u->pcell_bwp_cfg_pending, k.bwp_mark ? 1 : 0);
    }
    EXPECT_EQ(enb_build_nr_cgc(u, 0, NR_CGC_SCELL_CHANGE, nullptr), nullptr);
    // Reason 5: during the Initial Context Setup only what the capabilities
    // change (nothing for this UE), otherwise as for queued bearers.
    for (int proc : {CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP, CN_BEARER_PROC_NONE}) {
        SCOPED_TRACE(proc);
        u->cn_bearer_proc_type = proc;
        NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, NR_CGC_BEARERS, nullptr);
        ASSERT_NE(cgc, nullptr);
        const uint32_t common = proc == CN_BEARER_PROC_NONE ? 1u : 0u;
        EXPECT_EQ(cgc->spCellConfig_present, common);
        EXPECT_EQ(cgc->mac_CellGroupConfig.bsr_Config_present, common);
        asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    }
}

// One NR band combination of @p n_cc carriers of band @p band (2 layers
// each), one of them with uplink, as the capability decoder leaves it.
BandComb *
nr_band_comb(int band, int n_cc)
{
    auto *bc = static_cast<BandComb *>(tvk_mallocz(sizeof(BandComb)));
    bc->count = 1;
    bc->bands = static_cast<BandCombBand *>(tvk_mallocz(sizeof(BandCombBand)));
    BandCombBand *b = &bc->bands[0];
    b->band = (uint16_t)band;
    b->nr = 1;
    b->n_dl = 1;
    b->dl = static_cast<BandCombDl *>(tvk_mallocz(sizeof(BandCombDl)));
    b->dl[0].n_cc_dl = (uint8_t)n_cc;
    for (int i = 0; i < n_cc; i++)
        b->dl[0].mimo[i] = 2;
    b->n_ul = 1;
    b->ul = static_cast<BandCombUl *>(tvk_mallocz(sizeof(BandCombUl)));
    b->ul[0].n_cc_ul = 1;
    b->ul[0].mimo_ul = 1;
    return bc;
}

// SCell addition of reason 18 from the PCell's scell_list when the UE's
// band combination has room: the SCell joins the UE with index 1 and is
// described with its common configuration (the SCell's PCI) and a full
// dedicated one; a candidate already serving is not added again; reason 16
// describes it; a UE without band combinations gets none. A handover
// (reconfiguration with sync) against the configuration with the SCell
// releases it and describes it again, so that the UE keeps it. Reason 10
// releases the SCells the band combinations no longer hold.
TEST_F(NrCgc, ScellAdditionAndRelease)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    std::string k2 = nr_cell_test::nr_cell_keys;
    k2.replace(k2.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: 640000");
    k2.replace(k2.find("n_id_cell: 500"), 14, "n_id_cell: 77");
    const std::string plmn = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}], csi_rs:"
                             " {resource_auto: {nzp_csi_rs_period: 20}, csi_report_config:"
                             " [{report_config_type: 'periodic', period: 20}]}";
    build("{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
          nr_cell_test::nr_cell_keys + plmn +
          ", scell_list: [{cell_id: 2}]}, {cell_id: 2, rf_port: 1, subcarrier_spacing: 30,"
          " ssb_pos_bitmap: '10000000', " +
          k2 + plmn + "}], rf_ports: [{}, {}");
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    u->caps.band_combs = nr_band_comb(78, 2);
    u->caps.band_comb_count = 1;
    NrUeUlCarrier *pucch_ul = u->serv_cells[0]->pucch_ul;
    ASSERT_NE(pucch_ul, nullptr);
    const uint64_t pucch_before = pucch_ul->ul_bwps[0].pucch_rsc_ids[0];

    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, NR_CGC_RESUME_OTHER, nullptr);
    ASSERT_NE(cgc, nullptr);
    ASSERT_EQ(u->n_serv_cells, 2);
    EXPECT_EQ(u->serv_cells[1]->cell, nr_cell(1));
    EXPECT_EQ(u->serv_cells[1]->serv_cell_index, 1);
    EXPECT_EQ(u->rrc_reconf_pending, 1);
    // The SCell's periodic report took a PUCCH resource of the PCell.
    const uint64_t scell_pucch = pucch_ul->ul_bwps[0].pucch_rsc_ids[0] & ~pucch_before;
    EXPECT_NE(scell_pucch, 0u);
    std::string out = reconf_view(cgc);
    nr_rrc_pcap::expect_in_order(out,
                                 {"sCellToAddModList: 1 item", "sCellIndex: 1", "sCellConfigCommon",
                                  "physCellId: 77", "sCellConfigDedicated"});
    NrRrc_CellGroupConfig *with_scell = cgc;

    // Already serving: nothing more.
    cgc = enb_build_nr_cgc(u, 0, NR_CGC_RESUME_OTHER, nullptr);
    EXPECT_EQ(cgc->sCellToAddModList_present, 0u);
    EXPECT_EQ(u->n_serv_cells, 2);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    cgc = enb_build_nr_cgc(u, 0, NR_CGC_FULL, nullptr);
    EXPECT_TRUE(has(reconf_view(cgc), "sCellToAddModList: 1 item"));
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);

    // After a reconfiguration with sync the UE still has its SCell.
    cgc = enb_build_nr_cgc(u, 0, NR_CGC_HO, with_scell);
    out = reconf_view(cgc);
    nr_rrc_pcap::expect_in_order(out, {"sCellToAddModList: 1 item", "sCellIndex: 1",
                                       "sCellToReleaseList: 1 item", "SCellIndex: 1"});
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, with_scell);

    // Reason 10 once the capabilities hold one carrier: an active SCell
    // cannot go ("Cannot release SCells", no value); a deactivated one is
    // released with its CSI reports; with two carriers again it comes back.
    band_comb_array_free(u->caps.band_combs, u->caps.band_comb_count);
    u->caps.band_combs = nr_band_comb(78, 1);
    LogCtx *log = lte_log_new(0);
    char *log_buf = nullptr;
    size_t log_size = 0;
    FILE *log_file = open_memstream(&log_buf, &log_size);
    log->file = log_file;
    lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    LogCtx *saved_log = u->c.log;
    u->c.log = log;
    u->serv_cells[1]->state = 1;
    EXPECT_EQ(enb_build_nr_cgc(u, 0, NR_CGC_SCELL_CHANGE, nullptr), nullptr);
    EXPECT_EQ(u->n_serv_cells, 2);
    fflush(log_file);
    EXPECT_NE(std::string(log_buf, log_size).find("Cannot release SCells"), std::string::npos);
    u->c.log = saved_log;
    log->file = nullptr;
    fclose(log_file);
    free(log_buf);
    lte_log_free(log);
    u->serv_cells[1]->state = 0;
    int scell_reports = 0;
    NrUeServCell *pc = u->serv_cells[0];
    for (ListHead *it = pc->csi_reports.next; it != &pc->csi_reports; it = it->next)
        scell_reports += list_entry(it, NrUeCsiReport, link)->sc == u->serv_cells[1];
    cgc = enb_build_nr_cgc(u, 0, NR_CGC_SCELL_CHANGE, nullptr);
    ASSERT_NE(cgc, nullptr);
    EXPECT_EQ(u->n_serv_cells, 1);
    out = reconf_view(cgc);
    nr_rrc_pcap::expect_in_order(out,
                                 {"phr-Config", "sCellToReleaseList: 1 item", "SCellIndex: 1"});
    EXPECT_EQ(scell_reports, 1);
    EXPECT_TRUE(has(out, "csi-ReportConfigToReleaseList: 1 item")) << out;
    // Its PUCCH resource is free again and released in the PCell's
    // pucch-Config.
    EXPECT_EQ(pucch_ul->ul_bwps[0].pucch_rsc_ids[0], pucch_before);
    char rel[64];
    snprintf(rel, sizeof(rel), "PUCCH-ResourceId: %d", __builtin_ctzll(scell_pucch));
    nr_rrc_pcap::expect_in_order(out, {"resourceToReleaseList: 1 item", rel});
    EXPECT_FALSE(has(out, "sCellToAddModList")) << out;
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    EXPECT_EQ(enb_build_nr_cgc(u, 0, NR_CGC_SCELL_CHANGE, nullptr), nullptr);
    band_comb_array_free(u->caps.band_combs, u->caps.band_comb_count);
    u->caps.band_combs = nr_band_comb(78, 2);
    cgc = enb_build_nr_cgc(u, 0, NR_CGC_SCELL_CHANGE, nullptr);
    ASSERT_NE(cgc, nullptr);
    EXPECT_TRUE(has(reconf_view(cgc), "sCellToAddModList: 1 item"));
    EXPECT_EQ(u->n_serv_cells, 2);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);

    // No band combination: no SCell.
    NrUeCtx *v = ue();
    ASSERT_NE(v, nullptr);
    cgc = enb_build_nr_cgc(v, 0, NR_CGC_RESUME_OTHER, nullptr);
    EXPECT_EQ(cgc->sCellToAddModList_present, 0u);
    EXPECT_EQ(v->n_serv_cells, 1);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
}

// The SpCell's common configuration of a non-terrestrial cell carries its
// NTN-Config-r17: the UL sync validity, K-offset and K-mac, the common TA
// in units of 4.072e-3 us with its drift, the epoch and the quantised
// orbital elements (TS 38.331 Orbital-r17 steps), all by python from the
// cell's satellite values.
TEST_F(NrCgc, NonTerrestrialSpCell)
{
    if (!have_tshark() || access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("tshark or /usr/bin/python3 not found");
    start();
    NrUeCtx *u = ue();
    ASSERT_NE(u, nullptr);
    CellCommon *cm = &cell()->cell_common;
    ASSERT_EQ(cm->ntn, nullptr);
    cm->ntn = tvk_new<NtnCell>(); // freed with the cell
    NtnCell *n = cm->ntn;
    n->explicit_ta = 1;
    n->ta_common = 123456;
    n->ta_common_offset = 44;
    n->ta_common_drift = -321;
    n->ul_sync_validity = 3; // s20
    n->k_offset = 40;
    n->k_mac = 6;
    n->elements.sma = 6921000.0;
    n->elements.ecc = 0.0012;
    n->elements.incl = 0.9;
    NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(u, 0, NR_CGC_HO, nullptr);
    ASSERT_NE(cgc, nullptr);
    const std::string out = reconf_view(cgc);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    const std::string py = norvex_test::run_command(
            "/usr/bin/python3 -c 'import math;"
            "print(int((123456+44)*7.99413), round((6921000-6500000)/0.004249),"
            " round(0.0012/1.431e-8), round(0.9/2.341e-8))'");
    int ta = 0;
    long long sma = 0, ecc = 0, incl = 0;
    ASSERT_EQ(sscanf(py.c_str(), "%d %lld %lld %lld", &ta, &sma, &ecc, &incl), 4) << py;
    nr_rrc_pcap::expect_in_order(out, {"ntn-Config-r17", "epochTime-r17", "sfn-r17",
                                       "subFrameNR-r17", "ntn-UlSyncValidityDuration-r17: s20 (3)",
                                       "cellSpecificKoffset-r17: 40", "kmac-r17: 6", "ta-Info-r17",
                                       "ta-Common-r17: " + std::to_string(ta),
                                       "ta-CommonDrift-r17: -321", "ephemerisInfo-r17: orbital-r17",
                                       "semiMajorAxis-r17: " + std::to_string(sma),
                                       "eccentricity-r17: " + std::to_string(ecc),
                                       "inclination-r17: " + std::to_string(incl)});
    EXPECT_FALSE(has(out, "ta-CommonDriftVariant-r17")) << out;
}

} // namespace
