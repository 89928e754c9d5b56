// EN-DC on an LTE master: the EN-DC B1 measurement of the NR cells of
// `en_dc_scg_cell_list`, the B1 report that creates the NR secondary cell
// group UE and moves the E-RAB's DRB onto it (the RRCConnectionReconfiguration
// with nr-Config-r15 read back by tshark's lte-rrc and nr-rrc dissectors, the
// S-KgNB recomputed with python's hmac over the TS 33.401 G.2 input), the
// completion that hands the bearer to the NR node, the MR-DC release that
// brings it back, the manual cell-group change, the same moves of the QoS
// flows of a UE of the 5G core (sdap-Config in the nested NR
// RadioBearerConfig), the operator's NR SCell list carried in nr-Config-r15
// and activated on the NR node at the completion, and the refusals.
#include "../nr_cell/nr_test_enb.h"
#include "rrc_ho_cells.h"
#include "rrc_ue_harness.h"

#include "api/com.h"
#include "api/mon.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/json_parse.h"
#include "enb/engine/enb_reconf_cmds.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"
#include "network/ap.h"
#include "network/gtpu.h"
#include "network/sctp.h"

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

using namespace rrc_test;

namespace
{

constexpr int kNrCellId = 0x21;
constexpr int kB1Threshold = 46; // -110 dBm

LteDrbConfig
am_template(int qci)
{
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.status_report_required = 1;
    d.discard_timer_present = 1;
    d.discard_timer = 7;
    d.t_poll_retransmit = 8;
    d.poll_pdu = 7;
    d.poll_byte = 14;
    d.max_retx_threshold = 7;
    d.t_reordering = 7;
    d.priority = 11;
    d.prioritised_bit_rate = 7;
    d.bucket_size_duration = 5;
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    d.tx_fifo_size = 1 << 20;
    return d;
}

// The UE-NR-Capability of an n78 UE, and its UE-MRDC-Capability with one
// combination of E-UTRA band @p eutra_band and n78.
const std::string kNrCap =
        "{ accessStratumRelease rel15, pdcp-Parameters { supportedROHC-Profiles { "
        "profile0x0000 FALSE, profile0x0001 FALSE, profile0x0002 FALSE, profile0x0003 FALSE, "
        "profile0x0004 FALSE, profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE, "
        "profile0x0103 FALSE, profile0x0104 FALSE }, maxNumberROHC-ContextSessions cs2 }, "
        "phy-Parameters { }, rf-Parameters { supportedBandListNR { { bandNR 78 } } } }";

std::string
mrdc_cap(int eutra_band)
{
    return "{ rf-ParametersMRDC { supportedBandCombinationList { { bandList { eutra: { "
           "bandEUTRA " +
           std::to_string(eutra_band) +
           ", ca-BandwidthClassDL-EUTRA a, ca-BandwidthClassUL-EUTRA a }, nr: { bandNR 78, "
           "ca-BandwidthClassDL-NR a, ca-BandwidthClassUL-NR a } }, featureSetCombination 0 } } "
           "} }";
}

std::vector<std::string>
split(const std::string &s, char sep = '|')
{
    std::vector<std::string> v;
    size_t a = 0, b;
    while ((b = s.find(sep, a)) != std::string::npos) {
        v.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    v.push_back(s.substr(a));
    return v;
}

// The same UE when it measures NR carriers on request.
const std::string kNrCapMeas =
        kNrCap.substr(0, kNrCap.size() - 2) +
        ", measAndMobParameters { measAndMobParametersXDD-Diff { intraAndInterF-MeasAndReport "
        "supported, eventA-MeasAndReport supported } } }";

// An n78 SSB carrier other than the NR cell's, with an external neighbour.
constexpr int kNrInterArfcn = 650016;

// The NR cell's neighbour and measurement description: gap control A1/A2
// and the A3 of the secondary node.
const std::string kNrMeasDesc =
        ", ncell_list: [{rat: 'nr', ssb_nr_arfcn: " + std::to_string(kNrInterArfcn) +
        ", dl_nr_arfcn: 650016, ul_nr_arfcn: 650016, n_id_cell: 7, gnb_id_bits: 24,"
        " nr_cell_id: 0x123456001, tac: 5, band: 78, ssb_subcarrier_spacing: 30, ssb_period: 20,"
        " ssb_offset: 0, ssb_duration: 2}]"
        ", meas_config_desc: {a1_report_type: 'rsrp', a1_rsrp: -90, a1_hysteresis: 2,"
        " a1_time_to_trigger: 640, a2_report_type: 'rsrp', a2_rsrp: -100, a2_hysteresis: 4,"
        " a2_time_to_trigger: 320, nr_handover: {a3_report_type: 'rsrp', a3_offset: 6,"
        " hysteresis: 2, time_to_trigger: 320}}";

struct RrcEndc : RrcUeHarness {
    /// Keys added to the NR cell's configuration, and the UE-NR-Capability.
    virtual std::string nr_cell_extra()
    {
        return "";
    }
    std::string nr_cap = kNrCap;

    LteDrbConfig tmpl[1] = {am_template(9)};
    LteMeasDesc *desc = nullptr;
    nr_cell_test::NrTestEnb gnb;
    NrCell *nc = nullptr;
    int32_t scg_ids[1] = {kNrCellId};
    LteUeCtx *ue = nullptr;
    LogCtx *gnb_log = nullptr;

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        const std::string err =
                gnb.build_enb("{cell_id: " + std::to_string(kNrCellId) +
                              ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
                              nr_cell_test::nr_cell_keys + nr_cell_extra() + "}");
        ASSERT_TRUE(err.empty()) << err;
        nc = gnb.nr_cell(0);
        // Its UEs log into the harness' log.
        gnb_log = gnb.enb->log;
        gnb.enb->log = enb->log;
        // The NR cell serves beside the LTE cells of the harness' base
        // station, which looks it up by its identity.
        list_del(&nc->cell_common.kind_link);
        init_list_head(&enb->nr_cell_list);
        list_add_tail(&nc->cell_common.kind_link, &enb->nr_cell_list);
        nc->cell_common.cipher_algo_pref[0] = 2; // NEA2
        nc->cell_common.cipher_algo_count = 1;

        LteCell *c = cells[0];
        c->drb_config = tmpl;
        c->drb_config_count = 1;
        c->cell_common.band = 7;
        c->nr_scg_cell_id = scg_ids;
        c->nr_scg_count = 1;
        c->nr_p_max_eutra = -127;
        init_list_head(&c->cell_common.ncell_list);
        desc = static_cast<LteMeasDesc *>(tvk_mallocz(sizeof(LteMeasDesc)));
        desc->rsrp_filter_coeff = desc->rsrq_filter_coeff = 4;
        desc->nr_rsrp_filter_coeff = desc->nr_rsrq_filter_coeff = desc->nr_sinr_filter_coeff = 4;
        desc->s_measure = LTE_MEAS_ABSENT;
        desc->en_dc_b1 = {1, 0, kB1Threshold, 2, 4, 0};
        c->meas.desc = desc;
    }

    void TearDown() override
    {
        // The LTE contexts first: their E-RABs may point at NR bearers.
        free_all_ues();
        if (nc) {
            while (!list_empty(&nc->cell_common.ue_list)) {
                UECommon *u = list_first_entry(&nc->cell_common.ue_list, UECommon, link);
                nr_ue_free(nr_ue(u));
            }
            list_del(&nc->cell_common.kind_link);
            list_add_tail(&nc->cell_common.kind_link, &gnb.enb->nr_cell_list);
            gnb.enb->log = gnb_log;
        }
        gnb.end_enb();
        LteCell *c = cells[0];
        c->drb_config = nullptr;
        c->drb_config_count = 0;
        c->nr_scg_cell_id = nullptr;
        c->nr_scg_count = 0;
        c->meas.desc = nullptr;
        tvk_free(desc);
        RrcUeHarness::TearDown();
    }

    int nr_ue_count()
    {
        int n = 0;
        UECommon *u;
        list_for_each_entry(u, &nc->cell_common.ue_list, link) n++;
        return n;
    }

    /// A connected EN-DC capable UE with active AS security, its UE-NR and
    /// UE-MRDC capability containers stored, and E-RAB 5 (QCI 9) on an LTE
    /// DRB; its measurement configuration (the EN-DC B1 included) is the
    /// current one.
    LteUeCtx *endc_ue(int eutra_band = 7, bool en_dc = true, bool first_reconf = true)
    {
        LteUeCtx *u = msg3_ue();
        send_ccch(u, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        if (ue_set_ready) {
            rbs_free(&ue_rbs);
            ue_set_ready = false;
        }
        ue_create_srb1();
        u->c.rrc_trans[0].kind = RRC_TRANS_NONE;
        for (int i = 0; i < 32; i++)
            u->k_enb[i] = (uint8_t)(0x40 + i);
        u->cipher_algo = 2;
        u->integ_algo = 2;
        rbs_set_security(&u->c.rbs, 2, 2, u->k_enb);
        rbs_set_security(&ue_rbs, 2, 2, u->k_enb);
        u->security_active = 1;
        u->reason_after_security = 1;
        u->sk_counter = 0x1234;
        u->nr_sec_present = 1;
        u->nr_sec_enc_algos = 0xE000; // NEA1, NEA2, NEA3
        u->nr_sec_int_algos = 0xE000;

        const Bytes nr = encode_text(asn1_type_nr_rrc_UE_NR_Capability, nr_cap);
        const Bytes mrdc = encode_text(asn1_type_nr_rrc_UE_MRDC_Capability, mrdc_cap(eutra_band));
        const Bytes info = encode_text(
                asn1_type_lte_rrc_UECapabilityInformation,
                "{ rrc-TransactionIdentifier 0, criticalExtensions c1: ueCapabilityInformation-r8: "
                "{ ue-CapabilityRAT-ContainerList { { rat-Type nr, ueCapabilityRAT-Container '" +
                        hex(nr) + "'H }, { rat-Type eutra-nr, ueCapabilityRAT-Container '" +
                        hex(mrdc) + "'H } } } }");
        void *v = nullptr;
        EXPECT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_UECapabilityInformation, info.data(),
                                   info.size(), nullptr),
                  0);
        ue_store_capability_information(&u->c, static_cast<LteRrc_UECapabilityInformation *>(v));
        asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, v);
        UeEutraCaps *k = &u->c.eutra_caps;
        k->as_release = RRC_REL_10;
        k->en_dc_r15 = en_dc;
        k->bands = static_cast<UeBandCaps *>(tvk_mallocz(sizeof(UeBandCaps)));
        k->bands[0].band = 7;
        k->band_count = 1;
        k->endc_bands = static_cast<uint16_t *>(tvk_mallocz(sizeof(uint16_t)));
        k->endc_bands[0] = 78;
        k->endc_band_count = 1;
        u->cap_complete = 1;

        Erab *e = enb_erab_alloc(&u->c, 5);
        e->qci = 9;
        e->proc_state = ERAB_STATE_SETUP;
        u->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
        if (first_reconf)
            first_reconfiguration(u);
        return u;
    }

    /// The first reconfiguration of @p u, applied by the UE: the
    /// measurement configuration is current, the procedure is over.
    void first_reconfiguration(LteUeCtx *u)
    {
        enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
        UeRrcTransaction *t = &u->c.rrc_trans[0];
        EXPECT_EQ(t->kind, RRC_TRANS_RECONFIGURATION);
        ue_meas_config_free(u->meas_config);
        u->meas_config = static_cast<UeMeasConfig *>(t->pending.value);
        t->pending.value = nullptr;
        t->pending.type = nullptr;
        ue_rrc_transaction_free(&u->c, t);
        t->kind = RRC_TRANS_NONE;
        ue_reset_bearer_proc_marks(&u->c);
        u->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_read_dcch(u);
        rec = DlRecord();
    }

    /// endc_ue() as a UE of the 5G core: instead of E-RAB 5, PDU session 1
    /// whose QoS flows @p qfis (5QI 9, the first the session's default) get
    /// LTE DRBs with an NR PDCP from the NG initial context set-up.
    LteUeCtx *fivegc_ue(std::initializer_list<int> qfis = {9})
    {
        LteUeCtx *u = endc_ue(7, true, false);
        enb_erab_free(&u->c, ue_find_erab_by_id(&u->c, 5));
        u->c.cn_5gc = 1;
        PduSession *s = enb_pdu_session_alloc(&u->c, 1);
        s->state = PDU_SESSION_STATE_SETUP;
        s->first_qfi = (uint8_t)*qfis.begin();
        for (int q : qfis) {
            QosFlow *f = enb_qos_flow_alloc(s, q);
            f->five_qi = 9;
            f->state = QOS_FLOW_STATE_ADMITTED;
        }
        u->cn_bearer_proc_type = CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP;
        first_reconfiguration(u);
        return u;
    }

    QosFlow *flow(int sid, int qfi)
    {
        return enb_pdu_session_find_qos_flow(&ue->c, sid, qfi);
    }

    Erab *erab5()
    {
        return ue_find_erab_by_id(&ue->c, 5);
    }

    /// The measId of the UE's EN-DC B1 report configuration, 0 when none.
    int b1_meas_id()
    {
        if (!ue->meas_config)
            return 0;
        const LteRrc_MeasConfig *m = &ue->meas_config->mc;
        if (!m->measIdToAddModList_present)
            return 0;
        for (uint64_t i = 0; i < m->measIdToAddModList.count; i++) {
            const auto &id = m->measIdToAddModList.elems[i];
            const LteRrc_ReportConfigToAddMod *rc =
                    meas_config_find_report_config(m, (int)id.reportConfigId);
            if (rc && rc->reportConfig.choice == 1 &&
                rc->reportConfig.u.reportConfigInterRAT.triggerType.choice == 0 &&
                rc->reportConfig.u.reportConfigInterRAT.triggerType.u.event.eventId.choice == 5)
                return (int)id.measId;
        }
        return 0;
    }

    /// The B1 report of the NR cell (PCI @p pci) at RSRP range @p rsrp.
    void send_b1(int meas_id, int pci, int rsrp)
    {
        ue_send_dcch(ue,
                     encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: measurementReport: { criticalExtensions c1: "
                                 "measurementReport-r8: { measResults { measId " +
                                         std::to_string(meas_id) +
                                         ", measResultPCell { rsrpResult 50, rsrqResult 20 }, "
                                         "measResultNeighCells measResultNeighCellListNR-r15: { "
                                         "{ pci-r15 " +
                                         std::to_string(pci) +
                                         ", measResultCell-r15 { rsrpResult-r15 " +
                                         std::to_string(rsrp) + " } } } } } } }"));
    }

    /// The UE's RRCConnectionReconfigurationComplete of transaction @p tid,
    /// with the NR RRCReconfigurationComplete when @p scg.
    void send_complete(int tid, bool scg)
    {
        std::string text = "{ message c1: rrcConnectionReconfigurationComplete: { "
                           "rrc-TransactionIdentifier " +
                           std::to_string(tid) +
                           ", criticalExtensions rrcConnectionReconfigurationComplete-r8: { ";
        if (scg) {
            const Bytes nr = encode_text(asn1_type_nr_rrc_UL_DCCH_Message,
                                         "{ message c1: rrcReconfigurationComplete: { "
                                         "rrc-TransactionIdentifier 0, criticalExtensions "
                                         "rrcReconfigurationComplete: { } } }");
            text += "nonCriticalExtension { nonCriticalExtension { nonCriticalExtension { "
                    "nonCriticalExtension { nonCriticalExtension { nonCriticalExtension { "
                    "scg-ConfigResponseNR-r15 '" +
                    hex(nr) + "'H } } } } } }";
        }
        text += " } } }";
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message, text));
    }

    /// The transaction identifier of the last RRCConnectionReconfiguration.
    int last_tid()
    {
        const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back());
        const size_t i = t.find("rrc-TransactionIdentifier ");
        return i == std::string::npos ? -1 : t[i + 26] - '0';
    }

    /// The UE set up with its SCG after the B1 report and the completion.
    void endc_connected(bool fivegc = false)
    {
        ue = fivegc ? fivegc_ue() : endc_ue();
        const int id = b1_meas_id();
        ASSERT_GT(id, 0);
        send_b1(id, nc->n_id_cell, kB1Threshold + 10);
        ASSERT_FALSE(rec.dcch.empty());
        send_complete(last_tid(), true);
    }
};

} // namespace

// The B1 report of the NR cell creates the SCG UE and brings the
// RRCConnectionReconfiguration that moves the E-RAB's DRB to it; the
// completion hands the E-RAB to the NR bearer.
TEST_F(RrcEndc, B1ReportSetsUpTheScgAndMovesTheBearer)
{
    ue = endc_ue();
    // The NR cell is an EN-DC measurement object with its B1 configuration.
    const int id = b1_meas_id();
    ASSERT_GT(id, 0);
    EXPECT_EQ(ue->endc_b1_mark, 1);
    const std::string mc = flat([&] {
        char *t = nullptr;
        asn1_gser_encode_default(&t, asn1_type_lte_rrc_MeasConfig, &ue->meas_config->mc);
        std::string s = t ? t : "";
        asn1_free(t);
        return s;
    }());
    EXPECT_NE(mc.find("carrierFreq-r15 " + std::to_string(nc->ssb_nr_arfcn)), std::string::npos)
            << mc;
    EXPECT_NE(mc.find("b1-ThresholdNR-r15 nr-RSRP-r15: " + std::to_string(kB1Threshold)),
              std::string::npos)
            << mc;

    // A report below the threshold does nothing.
    send_b1(id, nc->n_id_cell, kB1Threshold - 2);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr);
    EXPECT_TRUE(rec.dcch.empty());

    send_b1(id, nc->n_id_cell, kB1Threshold + 10);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->type, UE_TYPE_NR);
    EXPECT_EQ(peer->cell_common, &nc->cell_common);
    EXPECT_EQ(nr_ue_count(), 1);
    EXPECT_EQ(peer->mrdc_peer, &ue->c);
    EXPECT_EQ(ue->endc_b1_mark, 0);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_SETUP);
    ASSERT_EQ(rec.dcch.size(), 1u);
    // The SK counter went into the message and was stepped.
    EXPECT_EQ(ue->sk_counter, 0x1235);

    const auto rows =
            tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                   {"lte-rrc.nr_Config_r15", "lte-rrc.sk_Counter_r15", "lte-rrc.drb_ToReleaseList",
                    "lte-rrc.DRB_Identity", "nr-rrc.cellGroupId", "nr-rrc.drb_Identity",
                    "nr-rrc.eps_BearerIdentity", "nr-rrc.keyToUse", "nr-rrc.cipheringAlgorithm",
                    "nr-rrc.servedRadioBearer", "lte-rrc.phr_ModeOtherCG_r12", "_ws.malformed"});
    if (!rows.empty()) {
        ASSERT_EQ(rows.size(), 1u);
        const auto f = split(rows[0]);
        ASSERT_EQ(f.size(), 12u) << rows[0];
        EXPECT_EQ(f[0], "1") << rows[0];    // setup
        EXPECT_EQ(f[1], "4660") << rows[0]; // 0x1234
        EXPECT_EQ(f[2], "1") << rows[0];    // one LTE DRB released ...
        EXPECT_EQ(f[3], "1") << rows[0];    // ... DRB 1
        EXPECT_EQ(f[4], "1") << rows[0];    // the secondary cell group
        EXPECT_EQ(f[5], "1,1") << rows[0];  // its DRB and the RLC bearer serving it
        EXPECT_EQ(f[6], "5") << rows[0];
        EXPECT_EQ(f[7], "1") << rows[0];  // secondary
        EXPECT_EQ(f[8], "2") << rows[0];  // nea2
        EXPECT_EQ(f[9], "1") << rows[0];  // drb-Identity
        EXPECT_EQ(f[10], "0") << rows[0]; // dual-connectivity PHR, real
        EXPECT_EQ(f[11], "") << rows[0];
    }

    // Until the UE confirms, the E-RAB stays on its LTE DRB.
    Erab *e = erab5();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->drb, nullptr);
    EXPECT_EQ(e->drb->rbs, &ue->c.rbs);
    send_complete(last_tid(), true);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    ASSERT_NE(e->drb, nullptr);
    EXPECT_EQ(e->drb->rbs, &peer->rbs);
    EXPECT_EQ(e->drb->identity, 1);
    EXPECT_EQ(e->drb->eps_bearer_id, 5);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
    EXPECT_EQ(peer->state, UE_STATE_CONNECTED);
    // DL data of the E-RAB now waits on the NR node.
    const uint8_t ip[20] = {0x45};
    EXPECT_EQ(rb_send_sdu(e->drb, pdcp_packet_new(ip, sizeof(ip)), false, -1), 1);
    EXPECT_TRUE(rb_has_data(e->drb, false));

    // The independent checks that need tools: tshark's reading (above) and
    // the secondary node key KDF(K_eNB, FC 0x1C, SK counter 0x1234) of
    // TS 33.401 G.2 computed with python's hmac.
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    if (!have_python())
        NORVEX_SKIP("python3 with hmac not installed");
    const Bytes k_enb(ue->k_enb, ue->k_enb + 32);
    EXPECT_EQ(Bytes(nr_ue(peer)->k_gnb, nr_ue(peer)->k_gnb + 32),
              py_kdf(k_enb, 0x1C, {{0x12, 0x34}}));
}

// A completion without the NR RRCReconfigurationComplete releases the UE.
TEST_F(RrcEndc, CompletionWithoutScgResponseReleasesTheUe)
{
    ue = endc_ue();
    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    ASSERT_FALSE(rec.dcch.empty());
    const size_t before = rec.dcch.size();
    send_complete(last_tid(), false);
    ASSERT_GT(rec.dcch.size(), before);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back())
                      .find("rrcConnectionRelease"),
              std::string::npos);
}

// An MR-DC release gives the bearer back to an LTE DRB, releases nr-Config
// and frees the SCG UE at the completion.
TEST_F(RrcEndc, MrDcReleaseGivesTheBearerBack)
{
    endc_connected();
    ASSERT_NE(ue_get_nr_peer(&ue->c), nullptr);
    rec = DlRecord();
    ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_MR_DC_RELEASE);
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_RELEASE);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]));
    EXPECT_NE(t.find("nr-Config-r15 release"), std::string::npos) << t;
    EXPECT_NE(t.find("drb-ToAddModList { { eps-BearerIdentity 5, drb-Identity 1"),
              std::string::npos)
            << t;
    EXPECT_NE(t.find("nr-RadioBearerConfig2-r15"), std::string::npos) << t;
    EXPECT_EQ(ue_get_nr_peer(&ue->c)->state, UE_STATE_DISCONNECTED);
    send_complete(last_tid(), false);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr);
    EXPECT_EQ(nr_ue_count(), 0);
    Erab *e = erab5();
    ASSERT_NE(e->drb, nullptr);
    EXPECT_EQ(e->drb->rbs, &ue->c.rbs);
    EXPECT_EQ(e->drb->identity, 1);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    // The EN-DC B1 is measured again: a new report brings a new SCG.
    EXPECT_EQ(ue->endc_b1_mark, 1);
    const int id = b1_meas_id();
    ASSERT_GT(id, 0);
    rec = DlRecord();
    send_b1(id, nc->n_id_cell, kB1Threshold + 10);
    ASSERT_NE(ue_get_nr_peer(&ue->c), nullptr);
    EXPECT_EQ(nr_ue_count(), 1);
    ASSERT_EQ(rec.dcch.size(), 1u);
    send_complete(last_tid(), true);
    EXPECT_EQ(erab5()->drb->rbs, &ue_get_nr_peer(&ue->c)->rbs);
}

// "!bearer_cg_change" of an E-RAB on LTE moves it to the UE's SCG even when
// its template is not one the MR-DC set-up moves by itself.
TEST_F(RrcEndc, ManualCellGroupChangeMovesTheErab)
{
    nc->drb_config[0].use_for_mr_dc_scg = 0;
    ue = endc_ue();
    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    ASSERT_NE(ue_get_nr_peer(&ue->c), nullptr);
    // Nothing to move: the set-up ends with the measurement-gap reason.
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(erab5()->drb->rbs, &ue->c.rbs);
    rec = DlRecord();
    CnProcQueueEntry *q = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE);
    ASSERT_NE(q, nullptr);
    q->ids = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t)));
    q->ids[0] = 5;
    q->id_count = 1;
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_CG_CHANGE);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]));
    EXPECT_NE(t.find("nr-Config-r15 setup"), std::string::npos) << t;
    send_complete(last_tid(), true);
    EXPECT_EQ(erab5()->drb->rbs, &ue_get_nr_peer(&ue->c)->rbs);
}

// `rrc_cnx_reconf` towards the UE's NR secondary node: an NR MeasConfig
// with cell_group "secondary" and a BWP switch (cell_group absent) each go
// in one RRCConnectionReconfiguration whose nr-Config-r15 carries the NR
// RRCReconfiguration, read by tshark; the refusals send nothing.
TEST_F(RrcEndc, OperatorReconfiguresTheSecondaryNode)
{
    ue = endc_ue();
    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    send_complete(last_tid(), true);
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    rec = DlRecord();
    JSONParseContext *ctx = json_parse_ctx_new(1);
    auto call = [&](const std::string &extra) {
        const std::string json = "{\"enb_ue_id\": " + std::to_string(ue->c.enb_ue_id) + extra + "}";
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.msg_ctx = ctx;
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        enb_com_rrc_cnx_reconf(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        if (!r.error_text && (r.pending & 0x4))
            err = "reader error";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    };
    const std::string obj =
            "\"measObjectToAddModList\": [{\"measObjectId\": 7, \"measObject\": "
            "{\"measObjectNR\": {\"ssbFrequency\": " +
            std::to_string(nc->ssb_nr_arfcn) +
            ", \"referenceSignalConfig\": {}, \"quantityConfigIndex\": 1, \"offsetMO\": {}}}}]";
    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"meas_config\": {" + obj +
                   ", \"measGapConfig\": {}}"),
              "meas_config object cannot contain a gap configuration");
    EXPECT_EQ(call(", \"dl_bwp_id\": 3"), "DL BWP #3 does not exist");
    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"nr_secondary_cell_list\": [], "
                   "\"eutra_secondary_cell_list\": []"),
              "eutra_secondary_cell_list and cell_group parameters mismatch");
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(nr_ue(peer)->pending_reconf.flags, 0);

    EXPECT_EQ(call(", \"cell_group\": \"secondary\", \"meas_config\": {" + obj + "}"), "");
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(nr_ue(peer)->pending_reconf.flags, 0);
    ASSERT_NE(nr_ue(peer)->meas_config, nullptr);
    EXPECT_EQ(nr_ue(peer)->meas_given, 1);
    send_complete(last_tid(), true);
    EXPECT_EQ(call(", \"dl_bwp_id\": 0"), "");
    ASSERT_EQ(rec.dcch.size(), 2u);
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH, RRC_HOOK_DL_DCCH},
                             {"lte-rrc.nr_Config_r15", "nr-rrc.measObjectId", "nr-rrc.ssbFrequency",
                              "nr-rrc.firstActiveDownlinkBWP_Id", "_ws.malformed"});
    json_parse_ctx_free(ctx);
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 2u);
    const auto a = split(rows[0]);
    const auto b = split(rows[1]);
    ASSERT_EQ(a.size(), 5u) << rows[0];
    ASSERT_EQ(b.size(), 5u) << rows[1];
    EXPECT_EQ(a[0], "1") << rows[0]; // setup
    EXPECT_EQ(a[1], "7") << rows[0];
    EXPECT_EQ(a[2], std::to_string(nc->ssb_nr_arfcn)) << rows[0];
    EXPECT_EQ(a[3], "") << rows[0];
    EXPECT_EQ(a[4], "") << rows[0];
    EXPECT_EQ(b[0], "1") << rows[1];
    EXPECT_EQ(b[1], "") << rows[1];
    EXPECT_EQ(b[3], "0") << rows[1];
    EXPECT_EQ(b[4], "") << rows[1];
}

namespace
{

void
mon_capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// The tshark fields of a cell-group change of QoS flows: the LTE DRB lists,
// and the NR RadioBearerConfig with its SDAP and security parts.
const std::vector<std::string> kFlowMoveFields = {"lte-rrc.nr_Config_r15",
                                                  "lte-rrc.drb_ToReleaseList",
                                                  "lte-rrc.drb_ToAddModList",
                                                  "lte-rrc.DRB_Identity",
                                                  "nr-rrc.drb_Identity",
                                                  "nr-rrc.pdu_Session",
                                                  "nr-rrc.QFI",
                                                  "nr-rrc.sdap_HeaderUL",
                                                  "nr-rrc.defaultDRB",
                                                  "nr-rrc.reestablishPDCP",
                                                  "nr-rrc.eps_BearerIdentity",
                                                  "nr-rrc.keyToUse",
                                                  "_ws.malformed",
                                                  "lte-rrc.drb_Identity"};

} // namespace

// A UE of the 5G core: the B1 report moves its QoS flow's DRB to the SCG
// (the NR DRB-ToAddMod with sdap-Config naming PDU session 1 and QFI 9, its
// PDCP re-established with the secondary key, the LTE leg released, read
// by tshark); the completion hands the flow and the NG-U downlink to the NR
// bearer. The console's refusals, then its change asked during a PDU
// session procedure, queued and run when it ends, bring the DRB back under
// the master key and release the SCG.
TEST_F(RrcEndc, FiveGcFlowMovesToTheScgAndBack)
{
    ue = fivegc_ue();
    QosFlow *f = flow(1, 9);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->drb, nullptr);
    EXPECT_EQ(f->drb->rbs, &ue->c.rbs);
    EXPECT_EQ(f->drb->identity, 1);

    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_SETUP);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kFlowMoveFields);
    // Until the UE confirms, the flow stays on its LTE DRB.
    EXPECT_EQ(f->drb->rbs, &ue->c.rbs);
    send_complete(last_tid(), true);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    ASSERT_NE(f->drb, nullptr);
    EXPECT_EQ(f->drb->rbs, &peer->rbs);
    EXPECT_EQ(f->drb->identity, 1);
    EXPECT_EQ(f->cg_change, 0);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
    // A downlink packet of QFI 9 from the NG-U tunnel waits on the NR node.
    {
        PdcpEntity *pe = f->drb->pdcp.entity->entity;
        int32_t n0 = 0, n1 = 0;
        const int64_t before = pdcp_get_queued_bytes(pe, &n0);
        GtpuRxPacket *pk = gtp_u_rx_packet_new(16, 40, 4);
        ASSERT_NE(pk, nullptr);
        memset(pk->pb.data, 0x45, 40);
        pk->pb.len = 40;
        pk->cont.type = GTP_U_CONT_DL;
        pk->cont.qfi = 9;
        lte_enb_send_nr(f->session, &pk->pb, -1, 0, 0);
        EXPECT_GE(pdcp_get_queued_bytes(pe, &n1), before + 40);
        EXPECT_EQ(n1, n0 + 1);
    }

    // The console: its 5GC refusals, then a change queued during a PDU
    // session set-up of another session.
    static const MonCmd cmds[] = {
            {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)", "x",
             enb_mon_bearer_cg_change, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(cmds, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    std::unique_ptr<MonCtx, void (*)(MonCtx *)> mon_guard(mon, mon_destroy);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    const std::string id = std::to_string(ue->c.enb_ue_id);
    auto con = [&](const std::string &args) {
        out.clear();
        mon_exec(mon, ("!bearer_cg_change " + id + " " + args).c_str());
        return out;
    };
    PduSession *s = f->session;
    EXPECT_EQ(con("1"), "Invalid number of parameters, it should have a pair of pdu_session_id "
                        "and qos_flow_id\n");
    EXPECT_EQ(con("2 9"), "UE " + id + " has no PDU session 2\n");
    EXPECT_EQ(con("1 7"), "UE " + id + " has no active QoS flow 7 in PDU session 1\n");
    s->state = PDU_SESSION_STATE_SETUP;
    EXPECT_EQ(con("1 9"), "PDU session 1 is already being reconfigured\n");
    s->state = PDU_SESSION_STATE_NEW;
    f->drb2 = f->drb; // only its presence counts
    EXPECT_EQ(con("1 9"), "Cannot change CG for a split bearer\n");
    f->drb2 = nullptr;
    EXPECT_TRUE(rec.dcch.empty() || rec.dcch.size() == 1u);
    rec = DlRecord();
    ue->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    EXPECT_EQ(con("1 9"), "");
    CnProcQueueEntry *q = ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->id_count, 1);
    EXPECT_EQ(q->ids[0], 1 << 8 | 9);
    EXPECT_TRUE(rec.dcch.empty());
    // The set-up ends: the change runs.
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_CG_CHANGE);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto back = tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kFlowMoveFields);
    EXPECT_EQ(f->drb->rbs, &peer->rbs);
    send_complete(last_tid(), false);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    ASSERT_NE(f->drb, nullptr);
    EXPECT_EQ(f->drb->rbs, &ue->c.rbs);
    EXPECT_EQ(f->drb->identity, 1);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr) << "nothing left on the SCG";
    EXPECT_EQ(nr_ue_count(), 0);

    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(back.size(), 1u);
    const auto t = split(rows[0]);
    ASSERT_EQ(t.size(), kFlowMoveFields.size()) << rows[0];
    EXPECT_EQ(t[0], "1") << rows[0]; // nr-Config setup
    EXPECT_EQ(t[1], "1") << rows[0]; // the LTE leg released ...
    EXPECT_EQ(t[2], "") << rows[0];  // ... nothing added on LTE
    EXPECT_EQ(t[3], "1") << rows[0]; // DRB 1
    EXPECT_EQ(t[13], "") << rows[0];
    EXPECT_EQ(t[4], "1,1") << rows[0]; // the NR DRB and the RLC bearer serving it
    EXPECT_EQ(t[5], "1") << rows[0];   // PDU session 1
    EXPECT_EQ(t[6], "9") << rows[0];   // QFI 9
    EXPECT_EQ(t[7], "0") << rows[0];   // UL SDAP header present, as set up
    EXPECT_EQ(t[8], "1") << rows[0];   // the default DRB
    EXPECT_EQ(t[9], "0") << rows[0];   // reestablishPDCP true
    EXPECT_EQ(t[10], "") << rows[0];   // no EPS bearer
    EXPECT_EQ(t[11], "1") << rows[0];  // secondary key
    EXPECT_EQ(t[12], "") << rows[0];
    const auto u = split(back[0]);
    ASSERT_EQ(u.size(), kFlowMoveFields.size()) << back[0];
    EXPECT_EQ(u[0], "0") << back[0]; // nr-Config release
    EXPECT_EQ(u[1], "") << back[0];
    EXPECT_EQ(u[2], "1") << back[0]; // an LTE leg for DRB 1 ...
    EXPECT_EQ(u[13], "1") << back[0];
    EXPECT_EQ(u[4], "1") << back[0]; // ... under its NR PDCP, in the LTE node
    EXPECT_EQ(u[5], "1") << back[0];
    EXPECT_EQ(u[6], "9") << back[0];
    EXPECT_EQ(u[9], "0") << back[0]; // re-established ...
    EXPECT_EQ(u[10], "") << back[0];
    EXPECT_EQ(u[11], "0") << back[0]; // ... with the master key
    EXPECT_EQ(u[12], "") << back[0];
}

// Two QoS flows of one DRB move once, the NR entry mapping both; the queue
// goes on past a change that names no flow of the UE to the MR-DC release,
// which gives the DRB and both flows back.
TEST_F(RrcEndc, FiveGcSharedDrbMovesOnceAndTheQueueGoesOn)
{
    ue = fivegc_ue();
    QosFlow *f = flow(1, 9);
    ASSERT_NE(f, nullptr);
    QosFlow *g = enb_qos_flow_alloc(f->session, 5);
    ASSERT_NE(g, nullptr);
    g->five_qi = 9;
    g->state = QOS_FLOW_STATE_ADMITTED;
    g->drb = f->drb;

    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_SETUP);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kFlowMoveFields);
    send_complete(last_tid(), true);
    ASSERT_NE(f->drb, nullptr);
    EXPECT_EQ(f->drb->rbs, &peer->rbs);
    EXPECT_EQ(g->drb, f->drb);
    int nr_drbs = 0;
    for (int i = 1; i <= 32; i++)
        nr_drbs += rbs_find_rb(&peer->rbs, RB_TYPE_DRB, i) != nullptr;
    EXPECT_EQ(nr_drbs, 1);

    // [a change of flows the UE does not have, the MR-DC release].
    rec = DlRecord();
    CnProcQueueEntry *q = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE);
    ASSERT_NE(q, nullptr);
    q->ids = static_cast<uint16_t *>(tvk_malloc(2 * sizeof(uint16_t)));
    q->ids[0] = 1 << 8 | 7;
    q->ids[1] = 2 << 8 | 9;
    q->id_count = 2;
    ASSERT_NE(ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_MR_DC_RELEASE), nullptr);
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_RELEASE);
    EXPECT_TRUE(list_empty(&ue->cn_proc_queue));
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto back = tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kFlowMoveFields);
    send_complete(last_tid(), false);
    ASSERT_NE(f->drb, nullptr);
    EXPECT_EQ(f->drb->rbs, &ue->c.rbs);
    EXPECT_EQ(g->drb, f->drb);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr);
    // The test shares the DRB: the session frees it once.
    g->drb = nullptr;

    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(back.size(), 1u);
    const auto t = split(rows[0]);
    ASSERT_EQ(t.size(), kFlowMoveFields.size()) << rows[0];
    EXPECT_EQ(t[1], "1") << rows[0];
    EXPECT_EQ(t[4], "1,1") << rows[0]; // one DRB, one RLC bearer
    EXPECT_EQ(t[6], "9,5") << rows[0]; // both flows mapped on it
    EXPECT_EQ(t[12], "") << rows[0];
    const auto u = split(back[0]);
    ASSERT_EQ(u.size(), kFlowMoveFields.size()) << back[0];
    EXPECT_EQ(u[0], "0") << back[0];
    EXPECT_EQ(u[2], "1") << back[0];
    EXPECT_EQ(u[4], "1") << back[0];
    EXPECT_EQ(u[6], "9,5") << back[0];
    EXPECT_EQ(u[12], "") << back[0];
}

// A manual change of a 5GC UE's flow that the NR cell cannot take (no DRB
// template for its 5QI) sends nothing, ends the procedure and leaves the
// flow unmarked on its LTE DRB, which still carries data; once the
// template is back the same change moves it.
TEST_F(RrcEndc, FiveGcChangeThatCannotBeBuiltLeavesTheFlow)
{
    nc->drb_config[0].use_for_mr_dc_scg = 0;
    ue = fivegc_ue();
    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE) << "nothing to move by itself";
    QosFlow *f = flow(1, 9);
    ASSERT_NE(f, nullptr);
    Rb *lte = f->drb;
    ASSERT_EQ(lte->rbs, &ue->c.rbs);
    auto change = [&] {
        CnProcQueueEntry *q = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE);
        ASSERT_NE(q, nullptr);
        q->ids = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t)));
        q->ids[0] = 1 << 8 | 9;
        q->id_count = 1;
        enb_ue_run_pending_cn_procs(&ue->c);
    };
    capture_log();
    rec = DlRecord();
    const int count = nc->drb_config_count;
    nc->drb_config_count = 0;
    change();
    nc->drb_config_count = count;
    EXPECT_EQ(logged("QoS flow 9 of PDU session 1: no DRB template in the NR cell group"), 1);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(f->cg_change, 0);
    EXPECT_EQ(f->drb, lte);
    const uint8_t ip[20] = {0x45};
    EXPECT_EQ(rb_send_sdu(lte, pdcp_packet_new(ip, sizeof(ip)), false, -1), 1);
    EXPECT_TRUE(rb_has_data(lte, false)) << "the LTE DRB was not suspended";

    change();
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_CG_CHANGE);
    ASSERT_EQ(rec.dcch.size(), 1u);
    send_complete(last_tid(), true);
    ASSERT_NE(f->drb, nullptr);
    EXPECT_EQ(f->drb->rbs, &peer->rbs);
}

// The cases in which the UE stays on LTE alone.
TEST_F(RrcEndc, RefusalsLeaveTheUeWithoutScg)
{
    struct Case {
        const char *name;
        int eutra_band; // of the MR-DC combination
        bool en_dc;
        int cipher; // the NR cell's only ciphering algorithm
        bool handover;
        bool b1_object; // the EN-DC B1 is configured
        bool refused;   // the EN-DC set-up itself refuses the cell
        const char *log;
    } cases[] = {
            {"no en-DC-r15", 7, false, 2, false, false, false, nullptr},
            {"no band combination", 3, true, 2, false, false, true, nullptr},
            {"handover running", 7, true, 2, true, true, false, nullptr},
            {"no common NR algorithm", 7, true, 0, false, true, true,
             "NEA0 or NIA0 usage forbidden, cannot allocate SCG UE"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        nc->cell_common.cipher_algo_pref[0] = (uint8_t)k.cipher;
        nc->cell_common.cipher_algo_null_allowed = 0;
        ue = endc_ue(k.eutra_band, k.en_dc);
        if (k.cipher == 0)
            ue->nr_sec_enc_algos = 0x4000; // NEA2 only, the cell offers NEA0
        const int id = b1_meas_id();
        EXPECT_EQ(id > 0, k.b1_object);
        if (id > 0) {
            if (k.handover)
                ue->ho_state = HO_SOURCE_ONGOING;
            send_b1(id, nc->n_id_cell, kB1Threshold + 10);
            ue->ho_state = HO_NONE;
        }
        // Directly, too: the EN-DC set-up refuses the cell.
        if (k.refused) {
            EXPECT_EQ(ue_setup_en_dc_scg(ue, ue_get_nr_capability_container(&ue->c), nc), -1);
        }
        EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr);
        EXPECT_EQ(nr_ue_count(), 0);
        for (const Bytes &m : rec.dcch)
            EXPECT_EQ(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, m).find("nr-Config-r15"),
                      std::string::npos);
        if (k.log) {
            EXPECT_GE(logged(k.log), 1);
        }
        free_all_ues();
        rec = DlRecord();
    }
}

// SCGFailureInformationNR: a UE that lost its SCG (T310, failed
// reconfiguration with sync) and measures the NR carrier gets the SCG
// released; after another failure the SCG is recovered in place: its RLC
// re-established and its PDCP recovered, the DRB of a 5GC UE's QoS flow as
// an E-RAB's.
TEST_F(RrcEndc, ScgFailureReleasesALostScg)
{
    struct Case {
        const char *type;
        bool released;
        bool fivegc; // a UE of the 5G core, its QoS flow on the SCG
    } cases[] = {
            {"t310-Expiry", true, false},          {"synchReconfigFailureSCG", true, false},
            {"randomAccessProblem", false, false}, {"rlc-MaxNumRetx", false, false},
            {"t310-Expiry", true, true},           {"rlc-MaxNumRetx", false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.type) + (k.fivegc ? " 5GC" : ""));
        endc_connected(k.fivegc);
        ASSERT_NE(ue_get_nr_peer(&ue->c), nullptr);
        rec = DlRecord();
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                     std::string("{ message messageClassExtension: c2: "
                                                 "scgFailureInformationNR-r15: { "
                                                 "criticalExtensions c1: "
                                                 "scgFailureInformationNR-r15: { "
                                                 "failureReportSCG-NR-r15 { failureType-r15 ") +
                                             k.type + " } } } }"));
        EXPECT_EQ(ue->scg_failure_seen, 1);
        ASSERT_EQ(rec.dcch.size(), 1u);
        const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]));
        EXPECT_EQ(t.find("nr-Config-r15 release") != std::string::npos, k.released) << t;
        if (!k.released) {
            EXPECT_NE(t.find("nr-Config-r15 setup"), std::string::npos) << t;
            const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                                     {"nr-rrc.reestablishRLC", "nr-rrc.recoverPDCP",
                                      "nr-rrc.drb_Identity", "_ws.malformed"});
            if (rows.empty())
                NORVEX_SKIP("tshark not installed");
            ASSERT_EQ(rows.size(), 1u);
            const auto f = split(rows[0]);
            ASSERT_EQ(f.size(), 4u) << rows[0];
            EXPECT_EQ(f[0], "0") << rows[0]; // true
            EXPECT_EQ(f[1], "0") << rows[0]; // true
            EXPECT_EQ(f[2], "1,1") << rows[0];
            EXPECT_EQ(f[3], "") << rows[0];
            send_complete(last_tid(), true);
            EXPECT_EQ(ue_get_nr_peer(&ue->c)->state, UE_STATE_CONNECTED);
        }
        EXPECT_EQ(ue->cn_bearer_proc_type,
                  k.released ? CN_BEARER_PROC_MR_DC_RELEASE : CN_BEARER_PROC_NONE);
        free_all_ues();
        EXPECT_EQ(nr_ue_count(), 0);
        rec = DlRecord();
    }
}

// Without an EN-DC B1 measurement the first bearers of an EN-DC capable UE
// go onto its secondary cell group at once, in the first reconfiguration.
TEST_F(RrcEndc, WithoutB1TheFirstBearersGoToTheScg)
{
    desc->en_dc_b1.present = 0;
    ue = endc_ue(7, true, false);
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(ue->endc_b1_mark, 0);
    Erab *e = erab5();
    ASSERT_NE(e->drb, nullptr);
    EXPECT_EQ(e->drb->rbs, &peer->rbs);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, e->drb->identity), nullptr);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.nr_Config_r15", "lte-rrc.srb_Identity",
                              "lte-rrc.drb_ToAddModList", "nr-rrc.eps_BearerIdentity",
                              "nr-rrc.keyToUse", "lte-rrc.sk_Counter_r15", "_ws.malformed"});
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 1u);
    const auto f = split(rows[0]);
    ASSERT_EQ(f.size(), 7u) << rows[0];
    EXPECT_EQ(f[0], "1") << rows[0]; // setup
    EXPECT_EQ(f[1], "2") << rows[0]; // SRB2 on LTE
    EXPECT_EQ(f[2], "") << rows[0];  // no LTE DRB
    EXPECT_EQ(f[3], "5") << rows[0];
    EXPECT_EQ(f[4], "1") << rows[0];
    EXPECT_EQ(f[5], "4660") << rows[0];
    EXPECT_EQ(f[6], "") << rows[0];
}

// Releasing the E-RAB carried on the NR node releases its DRB there and,
// as it was the last one, the secondary cell group.
TEST_F(RrcEndc, ReleasingTheLastScgBearerReleasesTheScg)
{
    endc_connected();
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(erab5()->drb->rbs, &peer->rbs);
    rec = DlRecord();
    CnProcQueueEntry *q = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_RELEASE_WHOLE);
    ASSERT_NE(q, nullptr);
    q->id = 5;
    enb_ue_run_pending_cn_procs(&ue->c);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.nr_Config_r15", "lte-rrc.nr_RadioBearerConfig2_r15",
                              "nr-rrc.drb_ToReleaseList", "nr-rrc.DRB_Identity",
                              "lte-rrc.drb_ToReleaseList", "_ws.malformed"});
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 1u);
    const auto f = split(rows[0]);
    ASSERT_EQ(f.size(), 6u) << rows[0];
    EXPECT_EQ(f[0], "0") << rows[0]; // release
    EXPECT_FALSE(f[1].empty()) << rows[0];
    EXPECT_EQ(f[2], "1") << rows[0]; // one NR DRB released ...
    EXPECT_EQ(f[3], "1") << rows[0]; // ... DRB 1
    EXPECT_EQ(f[4], "") << rows[0];  // nothing released on LTE
    EXPECT_EQ(f[5], "") << rows[0];
}

// A cell with a fixed measurement configuration that holds a B1-NR event:
// the UE's B1 report sets up its secondary cell group as well.
TEST_F(RrcEndc, FixedMeasConfigB1SetsUpTheScg)
{
    const std::string text =
            "{ measObjectToAddModList { { measObjectId 1, measObject measObjectNR-r15: { "
            "carrierFreq-r15 " +
            std::to_string(nc->ssb_nr_arfcn) +
            ", rs-ConfigSSB-r15 { measTimingConfig-r15 { periodicityAndOffset-r15 sf20-r15: 0, "
            "ssb-Duration-r15 sf1 }, subcarrierSpacingSSB-r15 kHz30 }, quantityConfigSet-r15 1 "
            "} } }, reportConfigToAddModList { { reportConfigId 1, reportConfig "
            "reportConfigInterRAT: { triggerType event: { eventId eventB1-NR-r15: { "
            "b1-ThresholdNR-r15 nr-RSRP-r15: 46, reportOnLeave-r15 FALSE }, hysteresis 2, "
            "timeToTrigger ms40 }, maxReportCells 8, reportInterval ms120, reportAmount r1 } } "
            "}, measIdToAddModList { { measId 1, measObjectId 1, reportConfigId 1 } } }";
    void *mc = nullptr;
    ASN1Error err{};
    ASSERT_GE(asn1_gser_decode(&mc, asn1_type_lte_rrc_MeasConfig, text.c_str(), text.size(), &err),
              0)
            << err.message;
    cells[0]->meas.meas_config = mc;
    cells[0]->meas.desc = nullptr;
    ue = endc_ue();
    EXPECT_EQ(ue->endc_b1_mark, 1);
    send_b1(1, nc->n_id_cell, kB1Threshold + 10);
    EXPECT_NE(ue_get_nr_peer(&ue->c), nullptr);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_SETUP);
    free_all_ues();
    cells[0]->meas.meas_config = nullptr;
    asn1_free_value(asn1_type_lte_rrc_MeasConfig, mc);
}

// A UE and an NR cell that both support SRB3 get it with the SCG, under the
// integrity protection of the secondary node.
TEST_F(RrcEndc, Srb3ComesWithTheScgWhenBothSupportIt)
{
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "both support SRB3" : "the cell does not");
        nc->ue_opts.srb3_support = both;
        ue = endc_ue();
        ue->c.eutra_caps.mrdc_srb3 = 1;
        send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
        UECommon *peer = ue_get_nr_peer(&ue->c);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(rbs_find_rb(&peer->rbs, RB_TYPE_SRB, 3) != nullptr, both);
        ASSERT_EQ(rec.dcch.size(), 1u);
        const auto rows =
                tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                       {"nr-rrc.srb_Identity", "nr-rrc.integrityProtAlgorithm", "_ws.malformed"});
        if (rows.empty())
            NORVEX_SKIP("tshark not installed");
        ASSERT_EQ(rows.size(), 1u);
        const auto f = split(rows[0]);
        ASSERT_EQ(f.size(), 3u) << rows[0];
        EXPECT_EQ(f[0], both ? "3,3" : "") << rows[0]; // the SRB and its RLC bearer
        EXPECT_EQ(f[1], both ? "2" : "") << rows[0];   // nia2
        EXPECT_EQ(f[2], "") << rows[0];
        // The MR-DC release lets SRB3 go with the group.
        send_complete(last_tid(), true);
        rec = DlRecord();
        ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_MR_DC_RELEASE);
        enb_ue_run_pending_cn_procs(&ue->c);
        const auto rel = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                                {"lte-rrc.nr_Config_r15", "nr-rrc.srb3_ToRelease"});
        ASSERT_EQ(rel.size(), 1u);
        EXPECT_EQ(rel[0], both ? "0|0" : "0|") << rel[0]; // release, srb3-ToRelease true
        free_all_ues();
        rec = DlRecord();
    }
}

namespace
{

struct RrcEndcNrMeas : RrcEndc {
    std::string nr_cell_extra() override
    {
        return kNrMeasDesc;
    }

    /// The measIds of @p mc, in list order.
    static std::string meas_ids(const NrRrc_MeasConfig *mc)
    {
        std::string r;
        if (mc->measIdToAddModList_present)
            for (uint64_t i = 0; i < mc->measIdToAddModList.count; i++)
                r += (r.empty() ? "" : ",") +
                     std::to_string(mc->measIdToAddModList.elems[i].measId);
        return r;
    }
};

} // namespace

// The secondary node's measurement configuration travels in the SCG's
// RRCReconfiguration of the MR-DC set-up (only for a UE that measures NR
// carriers on request), becomes the SCG UE's at completion, and an SCG
// measurement change with nothing new sends nothing.
TEST_F(RrcEndcNrMeas, ScgMeasConfigSentAndAdoptedAtCompletion)
{
    struct Case {
        bool ue_measures;
    } cases[] = {{true}, {false}};
    bool read = false;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ue_measures ? "UE measures NR" : "UE without NR measurement");
        nr_cap = k.ue_measures ? kNrCapMeas : kNrCap;
        ue = endc_ue();
        send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
        UECommon *peer = ue_get_nr_peer(&ue->c);
        ASSERT_NE(peer, nullptr);
        NrUeCtx *nu = nr_ue(peer);
        ASSERT_EQ(rec.dcch.size(), 1u);
        const int tid = last_tid();
        const UeRrcTransaction *t = &ue->c.rrc_trans[tid];
        const auto *pend = t->pending2.type == asn1_type_nr_rrc_MeasConfig
                                   ? static_cast<const NrUeMeasConfig *>(t->pending2.value)
                                   : nullptr;
        EXPECT_EQ(pend != nullptr, k.ue_measures);
        EXPECT_EQ(nu->meas_config, nullptr); // not before the UE confirms

        const auto rows =
                tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                       {"nr-rrc.cellGroupId", "nr-rrc.measObjectId", "nr-rrc.ssbFrequency",
                        "nr-rrc.reportConfigId", "nr-rrc.measId", "_ws.malformed"});
        std::vector<std::string> f;
        if (!rows.empty()) {
            ASSERT_EQ(rows.size(), 1u);
            f = split(rows[0]);
            ASSERT_EQ(f.size(), 6u) << rows[0];
            EXPECT_EQ(f[0], "1") << rows[0]; // the CellGroupConfig is still there
            EXPECT_EQ(f[5], "") << rows[0];
        }
        if (k.ue_measures) {
            ASSERT_NE(pend, nullptr);
            // The NR cell's own carrier; the neighbour outside this base
            // station is no PSCell-change target and gets no object, so
            // nothing is reported on it.
            ASSERT_TRUE(pend->mc.measObjectToAddModList_present);
            ASSERT_EQ(pend->mc.measObjectToAddModList.count, 1u);
            const auto &o0 = pend->mc.measObjectToAddModList.elems[0];
            EXPECT_EQ(o0.measObjectId, 1u);
            ASSERT_EQ(o0.measObject.choice, 0); // measObjectNR
            EXPECT_EQ((int)o0.measObject.u.measObjectNR.ssbFrequency, nc->ssb_nr_arfcn);
            EXPECT_EQ(meas_ids(&pend->mc), "");
            EXPECT_FALSE(pend->mc.measGapConfig_present); // the master's gaps
            if (!f.empty()) {
                EXPECT_EQ(f[1], "1") << rows[0];
                EXPECT_EQ(f[2], std::to_string(nc->ssb_nr_arfcn)) << rows[0];
                EXPECT_EQ(f[4], "") << rows[0];
            }
        } else if (!f.empty()) {
            EXPECT_EQ(f[1], "") << rows[0];
            EXPECT_EQ(f[4], "") << rows[0];
        }

        send_complete(tid, true);
        ASSERT_EQ(ue_get_nr_peer(&ue->c), peer);
        EXPECT_EQ(nu->meas_config != nullptr, k.ue_measures);
        if (k.ue_measures) {
            // Nothing changed since: an SCG measurement change has nothing
            // to say and sends nothing.
            rec = DlRecord();
            enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCG_MEAS);
            EXPECT_TRUE(rec.dcch.empty());
            for (const UeRrcTransaction &x : ue->c.rrc_trans)
                EXPECT_EQ(x.kind, RRC_TRANS_NONE);
        }
        free_all_ues();
        while (!list_empty(&nc->cell_common.ue_list))
            nr_ue_free(nr_ue(list_first_entry(&nc->cell_common.ue_list, UECommon, link)));
        rec = DlRecord();
        read = !rows.empty();
    }
    if (!read)
        NORVEX_SKIP("tshark not installed");
}

// The LTE UE's measurement gap is the SCG UE's gap entry 0: given at the SCG
// allocation in the LTE gap's position (in NR slots), and following every
// change of the LTE option.
TEST_F(RrcEndcNrMeas, LteGapStateReachesTheScgEntry)
{
    ue = endc_ue();
    ue->res.gap_offset = 12;
    ue->res.gap_period = 40;
    ue->c.feature[0].configured = 0;
    ASSERT_EQ(ue_set_feature_flag(&ue->c, 0, 2), 0);
    send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    NrUeCtx *nu = nr_ue(peer);
    send_complete(last_tid(), true);
    // 30 kHz: two slots a subframe.
    EXPECT_EQ(nu->meas_gap[0].offset, 24);
    EXPECT_EQ(nu->meas_gap[0].period, 80);
    EXPECT_EQ(nu->meas_gap_state[0], NR_GAP_STATE_CONFIGURE);
    EXPECT_EQ(nu->meas_gap_state[1], NR_GAP_STATE_NONE);
    const struct {
        int lte, nr;
    } steps[] = {{1, NR_GAP_STATE_ALLOCATED}, {0, NR_GAP_STATE_NONE}, {2, NR_GAP_STATE_CONFIGURE}};
    for (const auto &s : steps) {
        ASSERT_EQ(ue_set_feature_flag(&ue->c, 0, s.lte), 0);
        EXPECT_EQ(nu->meas_gap_state[0], s.nr) << s.lte;
    }
}

// ULInformationTransferMRDC: the NR measurement report it carries reaches
// the SCG UE's own DCCH reader; any other NR message is unsupported, bytes
// that do not decode are a decode error of the NR cell.
TEST_F(RrcEndcNrMeas, UlInformationTransferMrdcReachesTheScg)
{
    nr_cap = kNrCapMeas;
    endc_connected();
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    const CEventCounters *nrc = &nc->cell_common.counters;
    const Bytes report = encode_text(
            asn1_type_nr_rrc_UL_DCCH_Message,
            "{ message c1: measurementReport: { criticalExtensions measurementReport: { "
            "measResults { measId 1, measResultServingMOList { { servCellId 0, "
            "measResultServingCell "
            "{ physCellId " +
                    std::to_string(nc->n_id_cell) +
                    ", measResult { cellResults { resultsSSB-Cell { rsrp 60 } } } } } } } } } }");
    const Bytes other = encode_text(asn1_type_nr_rrc_UL_DCCH_Message,
                                    "{ message c1: rrcReconfigurationComplete: { "
                                    "rrc-TransactionIdentifier 0, criticalExtensions "
                                    "rrcReconfigurationComplete: { } } }");
    const Bytes junk = {0x00}; // a measurement report cut short
    auto send = [&](const Bytes &nr) {
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                     "{ message messageClassExtension: c2: "
                                     "ulInformationTransferMRDC-r15: { criticalExtensions c1: "
                                     "ulInformationTransferMRDC-r15: { ul-DCCH-MessageNR-r15 '" +
                                             hex(nr) + "'H } } }"));
    };
    const struct {
        const Bytes *nr;
        int reports, unknown, decode;
    } cases[] = {{&report, 1, 0, 0}, {&other, 0, 1, 0}, {&junk, 0, 0, 1}};
    for (const auto &k : cases) {
        const uint32_t r0 = cevent_get(nrc, CEV_NR_RRC_MEASUREMENT_REPORT),
                       u0 = cevent_get(nrc, CEV_DCCH_UNKNOWN_MESSAGE),
                       d0 = cevent_get(nrc, CEV_DCCH_ASN1_DECODE_ERROR);
        send(*k.nr);
        SCOPED_TRACE(hex(*k.nr));
        EXPECT_EQ(cevent_get(nrc, CEV_NR_RRC_MEASUREMENT_REPORT) - r0, (uint32_t)k.reports);
        EXPECT_EQ(cevent_get(nrc, CEV_DCCH_UNKNOWN_MESSAGE) - u0, (uint32_t)k.unknown);
        EXPECT_EQ(cevent_get(nrc, CEV_DCCH_ASN1_DECODE_ERROR) - d0, (uint32_t)k.decode);
    }
}

// A UE with its secondary cell group re-establishes: the new connection
// has no NR partner to carry the group on, so it is released (radio
// connection with UE lost) and the old context, the SCG UE with it, goes.
TEST_F(RrcEndc, ReestablishmentOfAnEnDcUeReleasesItAndTheScg)
{
    endc_connected();
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(erab5()->drb->rbs, &peer->rbs);
    const int old_rnti = ue->c.rnti;
    const int pci = cells[0]->dl_mod_cfg.n_id_cell;
    const uint16_t smac = lte_compute_short_mac_i(&ue->c.rbs, ue->c.cell_common->cell_identity,
                                                  (uint16_t)pci, (uint16_t)old_rnti);
    char req[400];
    snprintf(req, sizeof req,
             "{ message c1: rrcConnectionReestablishmentRequest: { criticalExtensions "
             "rrcConnectionReestablishmentRequest-r8: { ue-Identity { c-RNTI '%04X'H, physCellId "
             "%d, shortMAC-I '%04X'H }, reestablishmentCause otherFailure, spare '00'B } } }",
             old_rnti, pci, smac);
    ue->cn_node = mme;
    ue->cn_ctx = 1;
    memcpy(ue->plmn, "\x00\xf1\x10", 3);
    LteUeCtx *n = msg3_ue();
    const int new_rnti = n->c.rnti;
    send_ccch(n, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, req));
    const auto dl = read_srb0(n);
    ASSERT_EQ(dl.size(), 1u);
    ASSERT_NE(decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0])
                      .find("rrcConnectionReestablishment:"),
              std::string::npos)
            << decode_text(asn1_type_lte_rrc_DL_CCCH_Message, dl[0]);

    // The UE takes the new key on its new SRB1 and completes. The MME
    // never answered for the old context: the release is a local one.
    ue->cn_ctx = 0;
    if (ue_set_ready) {
        rbs_free(&ue_rbs);
        ue_set_ready = false;
    }
    ue_create_srb1();
    rbs_set_security(&ue_rbs, 2, 2, n->k_enb);
    enb_set_ue_state(&n->c, UE_STATE_CONNECTED);
    rec = DlRecord();
    capture_log();
    ue_send_dcch(n, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                "{ message c1: rrcConnectionReestablishmentComplete: { "
                                "rrc-TransactionIdentifier 0, criticalExtensions "
                                "rrcConnectionReestablishmentComplete-r8: { } } }"));
    // The connection is released instead of reconfigured.
    ASSERT_FALSE(rec.dcch.empty());
    const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch.back()));
    EXPECT_NE(t.find("rrcConnectionRelease"), std::string::npos) << t;
    EXPECT_EQ(t.find("rrcConnectionReconfiguration"), std::string::npos) << t;
    advance(1000);
    EXPECT_FALSE(exists(old_rnti));
    EXPECT_FALSE(exists(new_rnti));
    EXPECT_EQ(nr_ue_count(), 0);
}

// The positioning gap of an EN-DC UE (6 ms every 40 ms from the PRS
// offset, gap pattern 0) is kept free by its NR cell group too, until the
// UE has confirmed its end.
TEST_F(RrcEndc, PositioningGapReachesTheScg)
{
    endc_connected();
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    const NrUeCtx *nu = nr_ue(peer);
    const int mu = nc->mu;
    ASSERT_EQ(mu, 1); // 30 kHz
    cells[0]->meas.allow_pos_meas_gap = 1;
    ue->c.feature[1].configured = 1;
    constexpr int kPrsOffset = 17;
    // Slot s of the NR cell lies in millisecond s >> mu; the gap holds the
    // milliseconds kPrsOffset..kPrsOffset+5 of every 40.
    auto gap_slots = [&] {
        std::string got, want;
        for (int64_t s = 0; s < (80 << mu); s++) {
            got += nr_ue_in_meas_gap(nu, 1, s) ? '1' : '0';
            const int ms = (int)((s >> mu) % 40);
            want += ms >= kPrsOffset && ms < kPrsOffset + 6 ? '1' : '0';
        }
        return std::make_pair(got, want);
    };
    const std::string none((size_t)(80 << mu), '0');
    EXPECT_EQ(gap_slots().first, none);

    rec = DlRecord();
    ue_send_dcch(ue,
                 encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                             "{ message c1: interFreqRSTDMeasurementIndication-r10: { "
                             "criticalExtensions c1: interFreqRSTDMeasurementIndication-r10: "
                             "{ rstd-InterFreqIndication-r10 start: { rstd-InterFreqInfoList-r10 "
                             "{ { carrierFreq-r10 1300, measPRS-Offset-r10 " +
                                     std::to_string(kPrsOffset) + " } } } } } }"));
    ASSERT_EQ(rec.dcch.size(), 1u);
    const std::string t = flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]));
    EXPECT_NE(t.find("gapOffset gp0: " + std::to_string(kPrsOffset)), std::string::npos) << t;
    std::vector<Bytes> msgs = {rec.dcch[0]};
    EXPECT_TRUE(ue_in_meas_gap(ue, 40 + kPrsOffset));
    auto g = gap_slots();
    EXPECT_EQ(g.first, g.second);
    send_complete(last_tid(), false);
    EXPECT_EQ(ue->c.feature[1].current, 2);
    g = gap_slots();
    EXPECT_EQ(g.first, g.second);

    // Stop: the gap stays until the UE confirms the reconfiguration.
    rec = DlRecord();
    ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: interFreqRSTDMeasurementIndication-r10: { "
                                 "criticalExtensions c1: interFreqRSTDMeasurementIndication-r10: "
                                 "{ rstd-InterFreqIndication-r10 stop: NULL } } }"));
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_NE(flat(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]))
                      .find("measGapConfig release"),
              std::string::npos);
    msgs.push_back(rec.dcch[0]);
    g = gap_slots();
    EXPECT_EQ(g.first, g.second);
    send_complete(last_tid(), false);
    EXPECT_EQ(ue->c.feature[1].current, 0);
    EXPECT_EQ(gap_slots().first, none);
    EXPECT_FALSE(ue_in_meas_gap(ue, 40 + kPrsOffset));
    EXPECT_EQ(ue_get_nr_peer(&ue->c), peer);

    // tshark reads the set-up (gp0 at the offset) and the release.
    const auto rows = tshark(msgs, {RRC_HOOK_DL_DCCH, RRC_HOOK_DL_DCCH},
                             {"lte-rrc.measGapConfig", "lte-rrc.gp0", "_ws.malformed"});
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "1|" + std::to_string(kPrsOffset) + "|") << rows[0]; // setup
    EXPECT_EQ(rows[1], "0||") << rows[1];                                   // release
}

// ---- PDU session procedures on SCG flows ----

namespace
{

// The fields of a bearer release of a 5GC UE with an SCG: the LTE release
// list, the two NR RadioBearerConfigs (present or not), the NR release
// lists inside them and inside the SCG's CellGroupConfig, and nr-Config.
const std::vector<std::string> kScgReleaseFields = {
        "lte-rrc.nr_Config_r15",             // 0: 0 release, 1 setup
        "lte-rrc.drb_ToReleaseList",         // 1
        "lte-rrc.DRB_Identity",              // 2
        "lte-rrc.nr_RadioBearerConfig1_r15", // 3
        "lte-rrc.nr_RadioBearerConfig2_r15", // 4
        "nr-rrc.drb_ToReleaseList",          // 5
        "nr-rrc.DRB_Identity",               // 6
        "nr-rrc.rlc_BearerToReleaseList",    // 7
        "nr-rrc.LogicalChannelIdentity",     // 8
        "_ws.malformed"};                    // 9

constexpr uint64_t kAmfUeId = 0x4711;

// An NGAP PDU the base station sent: kind, procedure code and the session
// identities of its released list (release response, notify) and of its
// notify list.
struct SentNg {
    int kind = -1, code = -1;
    std::vector<int> released, notified;
};

// RrcEndc with the UE on an ng-eNB association of the 5G core whose PDUs
// are queued for SCTP and read back here (decoded with the ASN.1 runtime).
struct RrcEndcPdu : RrcEndc {
    CnNode *amf = nullptr;

    void SetUp() override
    {
        RrcEndc::SetUp();
        init_list_head(&net->sctp_tx_packet_list);
        amf = add_cn(CN_TYPE_AMF_NG_ENB, 0x02, 0x8002);
        amf->sctp.state = SCTP_STATE_CONNECTED; // queued, never sent
        // The NG-U address the set-up responses give.
        auto *a = reinterpret_cast<sockaddr_in *>(&enb->gtp_addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(0x7F000001);
    }

    void TearDown() override
    {
        free_all_ues();
        sent();
        RrcEndc::TearDown();
    }

    /// The NGAP PDUs queued since the last call.
    std::vector<SentNg> sent()
    {
        std::vector<SentNg> v;
        while (!list_empty(&net->sctp_tx_packet_list)) {
            SctpTxPacket *p = list_first_entry(&net->sctp_tx_packet_list, SctpTxPacket, link);
            list_del(&p->link);
            void *d = nullptr;
            SentNg s;
            if (p->ppid == SCTP_PPID_NGAP && asn1_aper_decode(&d, asn1_type_ngap_NGAP_PDU, p->data,
                                                              (size_t)p->len, nullptr) > 0) {
                auto *pdu = static_cast<Ngap_NGAP_PDU *>(d);
                s.kind = (int)pdu->choice;
                s.code = (int)pdu->u.initiatingMessage.procedureCode;
                const ApIeList *ies = ngap_pdu_ies(pdu);
                if (const auto *l = static_cast<const Ngap_PDUSessionResourceReleasedListRelRes *>(
                            ngap_find_ie(ies, 70,
                                         asn1_type_ngap_PDUSessionResourceReleasedListRelRes)))
                    for (uint64_t i = 0; i < l->count; i++)
                        s.released.push_back((int)l->elems[i].pDUSessionID);
                if (const auto *l = static_cast<const Ngap_PDUSessionResourceReleasedListNot *>(
                            ngap_find_ie(ies, 67,
                                         asn1_type_ngap_PDUSessionResourceReleasedListNot)))
                    for (uint64_t i = 0; i < l->count; i++)
                        s.released.push_back((int)l->elems[i].pDUSessionID);
                if (const auto *l = static_cast<const Ngap_PDUSessionResourceNotifyList *>(
                            ngap_find_ie(ies, 66, asn1_type_ngap_PDUSessionResourceNotifyList)))
                    for (uint64_t i = 0; i < l->count; i++)
                        s.notified.push_back((int)l->elems[i].pDUSessionID);
                asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
            }
            v.push_back(s);
            asn1_free(p->data);
            tvk_free(p);
        }
        return v;
    }

    /// fivegc_ue() on the AMF association, its flows moved to the SCG by
    /// the B1 report and the completion.
    void scg_flows_ue(std::initializer_list<int> qfis)
    {
        ue = fivegc_ue(qfis);
        ue->cn_node = amf;
        ue->amf_ue_id = kAmfUeId;
        ue->amf_ue_id_known = 1;
        send_b1(b1_meas_id(), nc->n_id_cell, kB1Threshold + 10);
        ASSERT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_MR_DC_SETUP);
        send_complete(last_tid(), true);
        UECommon *peer = ue_get_nr_peer(&ue->c);
        ASSERT_NE(peer, nullptr);
        for (int q : qfis) {
            ASSERT_NE(flow(1, q)->drb, nullptr);
            ASSERT_EQ(flow(1, q)->drb->rbs, &peer->rbs);
        }
        rec = DlRecord();
        sent();
    }

    /// The AMF's PDU Session Resource Release Command for session @p id.
    void release_command(int id)
    {
        Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, 28,
                                          asn1_type_ngap_PDUSessionResourceReleaseCommand, 0);
        ASSERT_NE(pdu, nullptr);
        ApIeList *ies = ngap_pdu_ies(pdu);
        ngap_add_amf_ue_ngap_id(ies, kAmfUeId, 0);
        ngap_add_ran_ue_ngap_id(ies, (uint32_t)ue->c.enb_ue_id, 0);
        auto *l = static_cast<Ngap_PDUSessionResourceToReleaseListRelCmd *>(
                ngap_add_ie(ies, 79, asn1_type_ngap_PDUSessionResourceToReleaseListRelCmd, 0));
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                   &l->capacity, 1, 1),
                  0);
        auto *it = &l->elems[l->count++];
        it->pDUSessionID = (uint32_t)id;
        Ngap_PDUSessionResourceReleaseCommandTransfer t = {};
        t.cause.choice = 2; // nas: normal-release
        uint8_t *buf = nullptr;
        const int64_t n =
                asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceReleaseCommandTransfer, &t);
        ASSERT_GT(n, 0);
        it->pDUSessionResourceReleaseCommandTransfer.buf = buf;
        it->pDUSessionResourceReleaseCommandTransfer.len = (uint64_t)n;
        EXPECT_EQ(enb_recv_ngap_ue_pdu(enb, amf, pdu, 1), 1);
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    }

    /// A PDU session set-up of session @p id with flow @p qfi (5QI 9), its
    /// reconfiguration applied. @return the flow
    QosFlow *setup_session(int id, int qfi)
    {
        PduSession *s = enb_pdu_session_alloc(&ue->c, id);
        s->state = PDU_SESSION_STATE_SETUP;
        s->first_qfi = (uint8_t)qfi;
        QosFlow *f = enb_qos_flow_alloc(s, qfi);
        f->five_qi = 9;
        f->state = QOS_FLOW_STATE_ADMITTED;
        ue->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
        EXPECT_EQ(rec.dcch.size(), 1u);
        send_complete(last_tid(), false);
        EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
        return f;
    }
};

} // namespace

// Two sessions, one on each cell group: a session set up while the SCG
// holds DRB 1 gets an LTE DRB of another identity. The AMF's release of the
// LTE one releases it in the LTE list and the master's NR RadioBearerConfig
// and leaves the SCG; the release of the SCG one lists its DRB in the
// secondary node's RadioBearerConfig only and, nothing NR being left,
// releases the SCG, whose UE goes at the completion; each completion sends
// the NGAP response (tshark reads the nested NR configurations).
TEST_F(RrcEndcPdu, ReleaseCommandsOfTheLteAndTheScgSessions)
{
    scg_flows_ue({9});
    UECommon *peer = ue_get_nr_peer(&ue->c);
    QosFlow *g = setup_session(2, 5);
    ASSERT_NE(g->drb, nullptr);
    EXPECT_EQ(g->drb->rbs, &ue->c.rbs) << "a new flow stays on LTE";
    EXPECT_EQ(g->drb->identity, 2) << "DRB 1 is taken on the NR node";
    auto setup = sent();
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].kind, AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(setup[0].code, 29);
    rec = DlRecord();

    std::vector<std::string> rows;
    release_command(2);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_RELEASE);
    ASSERT_EQ(rec.dcch.size(), 1u);
    rows.push_back(tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kScgReleaseFields).at(0));
    EXPECT_TRUE(sent().empty()) << "answered at the completion";
    send_complete(last_tid(), false);
    auto r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r[0].code, 28);
    EXPECT_EQ(r[0].released, std::vector<int>{2});
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 2), nullptr);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), peer);
    EXPECT_EQ(flow(1, 9)->drb->rbs, &peer->rbs);

    rec = DlRecord();
    release_command(1);
    ASSERT_EQ(rec.dcch.size(), 1u);
    rows.push_back(tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kScgReleaseFields).at(0));
    EXPECT_EQ(peer->state, UE_STATE_DISCONNECTED);
    send_complete(last_tid(), false);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 28);
    EXPECT_EQ(r[0].released, std::vector<int>{1});
    EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr);
    EXPECT_EQ(nr_ue_count(), 0);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    if (rows[0].empty())
        NORVEX_SKIP("tshark not installed");
    const auto a = split(rows[0]);
    const auto b = split(rows[1]);
    ASSERT_EQ(a.size(), kScgReleaseFields.size()) << rows[0];
    ASSERT_EQ(b.size(), kScgReleaseFields.size()) << rows[1];
    EXPECT_EQ(a[0], "") << rows[0]; // the SCG stays as it is
    EXPECT_EQ(a[2], "2") << rows[0];
    EXPECT_NE(a[3], "") << rows[0]; // the master's NR PDCP ...
    EXPECT_EQ(a[4], "") << rows[0];
    EXPECT_EQ(a[6], "2") << rows[0]; // ... of DRB 2 released
    EXPECT_EQ(a[9], "") << rows[0];
    EXPECT_EQ(b[0], "0") << rows[1]; // nr-Config release
    EXPECT_EQ(b[1], "") << rows[1];  // nothing on LTE
    EXPECT_EQ(b[3], "") << rows[1];
    EXPECT_NE(b[4], "") << rows[1];  // the secondary node's ...
    EXPECT_EQ(b[6], "1") << rows[1]; // ... DRB 1 released
    EXPECT_EQ(b[9], "") << rows[1];
}

// The base station's own releases of flows on the SCG: a listed release
// (kind 1) of one of two SCG flows lists its DRB in the secondary node's
// RadioBearerConfig and its logical channel in the SCG's RLC release list,
// the SCG staying (nr-Config setup); a GTP-U error indication on the
// session's uplink tunnel (kind 2) then releases the last one with the SCG.
// Each time the AMF hears of it in a PDU Session Resource Notify.
TEST_F(RrcEndcPdu, BaseStationReleasesOfScgFlows)
{
    scg_flows_ue({9, 5});
    UECommon *peer = ue_get_nr_peer(&ue->c);
    const int drb5 = flow(1, 5)->drb->identity;
    const int lcid5 = flow(1, 5)->drb->lcid;
    const int drb9 = flow(1, 9)->drb->identity;
    ASSERT_NE(drb5, drb9);

    std::vector<std::string> rows;
    CnProcQueueEntry *q = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_RELEASE_LISTED);
    ASSERT_NE(q, nullptr);
    q->ids = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t)));
    q->ids[0] = 1 << 8 | 5;
    q->id_count = 1;
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_RELEASE_LISTED);
    ASSERT_EQ(rec.dcch.size(), 1u);
    rows.push_back(tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kScgReleaseFields).at(0));
    auto n = sent();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].code, 30);
    EXPECT_EQ(n[0].notified, std::vector<int>{1});
    EXPECT_EQ(flow(1, 5), nullptr);
    send_complete(last_tid(), true);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), peer);
    EXPECT_EQ(peer->state, UE_STATE_CONNECTED);
    EXPECT_EQ(flow(1, 9)->drb->rbs, &peer->rbs);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    // The UPF's uplink endpoint of the session reports an error.
    PduSession *s = enb_pdu_session_find(&ue->c, 1);
    auto *sin = reinterpret_cast<sockaddr_in *>(&s->ul_ep.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(2152);
    sin->sin_addr.s_addr = htonl(0x7F00004D);
    s->ul_ep.addr_len = sizeof(sockaddr_in);
    s->ul_ep.teid = 0x01020304;
    enb_ngap_session_enter_ul_ep(s);
    const GtpEndpoint ep = s->ul_ep;
    rec = DlRecord();
    enb_ngap_ul_tunnel_error(enb, &ep);
    EXPECT_EQ(ue->cn_bearer_proc_type, CN_BEARER_PROC_RELEASE_WHOLE);
    ASSERT_EQ(rec.dcch.size(), 1u);
    rows.push_back(tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kScgReleaseFields).at(0));
    n = sent();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].code, 30);
    EXPECT_EQ(n[0].released, std::vector<int>{1});
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 1), nullptr);
    EXPECT_EQ(peer->state, UE_STATE_DISCONNECTED);
    send_complete(last_tid(), false);
    EXPECT_EQ(ue_get_nr_peer(&ue->c), nullptr);
    EXPECT_EQ(nr_ue_count(), 0);

    if (rows[0].empty())
        NORVEX_SKIP("tshark not installed");
    const auto a = split(rows[0]);
    const auto b = split(rows[1]);
    ASSERT_EQ(a.size(), kScgReleaseFields.size()) << rows[0];
    ASSERT_EQ(b.size(), kScgReleaseFields.size()) << rows[1];
    EXPECT_EQ(a[0], "1") << rows[0]; // the SCG stays, with its change
    EXPECT_EQ(a[1], "") << rows[0];
    EXPECT_EQ(a[3], "") << rows[0];
    EXPECT_NE(a[4], "") << rows[0];
    EXPECT_EQ(a[6], std::to_string(drb5)) << rows[0];
    EXPECT_EQ(a[7], "1") << rows[0];                   // one RLC bearer released ...
    EXPECT_EQ(a[8], std::to_string(lcid5)) << rows[0]; // ... the flow's
    EXPECT_EQ(a[9], "") << rows[0];
    EXPECT_EQ(b[0], "0") << rows[1];
    EXPECT_EQ(b[1], "") << rows[1];
    EXPECT_EQ(b[3], "") << rows[1];
    EXPECT_EQ(b[6], std::to_string(drb9)) << rows[1];
    EXPECT_EQ(b[9], "") << rows[1];
}

// The HandoverPreparationInformation of a UE with a flow on each cell
// group: the LTE flow's DRB in the LTE list and the master's NR
// RadioBearerConfig, the SCG flow's in the secondary node's
// (sourceRB-ConfigSN-NR) under the secondary key, with its SDAP mapping;
// read by tshark's lte-rrc dissector with the nested nr-rrc. Releasing the
// source's context frees its SCG UE.
TEST_F(RrcEndcPdu, HandoverPreparationDescribesTheScgFlow)
{
    scg_flows_ue({9});
    QosFlow *g = setup_session(2, 5);
    ASSERT_NE(g->drb, nullptr);
    ho_test::CellSibs sibs;
    sibs.install(cells[0], 100);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t *buf = nullptr;
    const int n = set_as_config(ue, &buf, cells[1]->cell_common.cell_identity);
    sibs.remove();
    ASSERT_GT(n, 0);
    const Bytes hpi(buf, buf + n);
    tvk_free(buf);
    const std::string lte_drb = std::to_string(g->drb->identity);
    // The source's context, once released, takes the SCG with it.
    free_all_ues();
    ue = nullptr;
    EXPECT_EQ(nr_ue_count(), 0);

    const std::string path = testing::TempDir() + "endc_hpi_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    auto w32 = [&](uint32_t x) { fwrite(&x, 4, 1, f); };
    auto w16 = [&](uint16_t x) { fwrite(&x, 2, 1, f); };
    w32(0xa1b2c3d4);
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(252); // upper PDU: the frame names its dissector
    const std::string proto = "lte_rrc.handover_prep_info";
    Bytes fr = {0, 12, 0, (uint8_t)proto.size()};
    fr.insert(fr.end(), proto.begin(), proto.end());
    fr.insert(fr.end(), {0, 0, 0, 0});
    fr.insert(fr.end(), hpi.begin(), hpi.end());
    w32(1);
    w32(0);
    w32((uint32_t)fr.size());
    w32((uint32_t)fr.size());
    fwrite(fr.data(), 1, fr.size(), f);
    fclose(f);
    std::string out;
    if (FILE *p = popen(("tshark -r " + path +
                         " -T fields -E separator='|' -E occurrence=a -e lte-rrc.drb_Identity"
                         " -e lte-rrc.sourceRB_ConfigSN_NR_r15 -e nr-rrc.drb_Identity"
                         " -e nr-rrc.pdu_Session -e nr-rrc.QFI -e nr-rrc.keyToUse"
                         " -e _ws.malformed 2>/dev/null")
                                .c_str(),
                        "r")) {
        char line[4096];
        while (fgets(line, sizeof line, p))
            out += line;
        pclose(p);
    }
    unlink(path.c_str());
    if (out.empty())
        NORVEX_SKIP("tshark not installed");
    const auto v = split(out.substr(0, out.find('\n')));
    ASSERT_EQ(v.size(), 7u) << out;
    EXPECT_EQ(v[0], lte_drb) << out; // only the LTE flow's
    EXPECT_NE(v[1], "") << out;
    // Master's configuration first, then the secondary node's, then the
    // SCG's RLC bearer in sourceOtherConfigSN-NR.
    EXPECT_EQ(v[2], lte_drb + ",1,1") << out;
    EXPECT_EQ(v[3], "2,1") << out;
    EXPECT_EQ(v[4], "5,9") << out;
    EXPECT_EQ(v[5], "0,1") << out;
    EXPECT_EQ(v[6], "") << out;
}

namespace
{

// A second n78 carrier of the gNB (PCI 77), the SCell candidate of the NR
// cell.
constexpr int kNrScellId = 0x22;

std::string
nr_scell_cell()
{
    std::string keys = nr_cell_test::nr_cell_keys;
    keys.replace(keys.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: 640000");
    keys.replace(keys.find("n_id_cell: 500"), 14, "n_id_cell: 77");
    return "{cell_id: " + std::to_string(kNrScellId) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys + ", rf_port: 1";
}

struct RrcEndcNrScell : RrcEndc {
    // The NR cell lists the second carrier in its scell_list; the second
    // cell closes the cell object the fixture opens.
    std::string nr_cell_extra() override
    {
        return ", rf_port: 0, scell_list: [{cell_id: " + std::to_string(kNrScellId) + "}]}, " +
               nr_scell_cell();
    }
};

// Two n78 DL carriers (two layers each) with one UL carrier.
BandComb *
two_n78_carriers()
{
    auto *bc = static_cast<BandComb *>(tvk_mallocz(sizeof(BandComb)));
    bc->count = 1;
    bc->bands = static_cast<BandCombBand *>(tvk_mallocz(sizeof(BandCombBand)));
    BandCombBand *b = &bc->bands[0];
    b->band = 78;
    b->nr = 1;
    b->n_dl = 1;
    b->dl = static_cast<BandCombDl *>(tvk_mallocz(sizeof(BandCombDl)));
    b->dl[0].n_cc_dl = 2;
    b->dl[0].mimo[0] = b->dl[0].mimo[1] = 2;
    b->n_ul = 1;
    b->ul = static_cast<BandCombUl *>(tvk_mallocz(sizeof(BandCombUl)));
    b->ul[0].n_cc_ul = 1;
    b->ul[0].mimo_ul = 1;
    return bc;
}

// The MAC PDU of the first PDSCH the NR cell sends to C-RNTI @p rnti within
// 40 slots run as the engine runs them (slot start, the per-slot
// scheduler, the DL preparation); empty when none.
Bytes
nr_first_pdsch(NrCell *c, int rnti)
{
    struct Seen {
        int rnti;
        Bytes pdu;
    } seen{rnti, {}};
    RfPort *port = c->cell_common.rf_port;
    const int uspf = 10 << c->ul_mu;
    for (int k = 0; k < 40 && seen.pdu.empty(); k++) {
        const int ul = 5 * uspf + k;
        nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(k + 1) * 23040);
        nr_cell_slot_start(c);
        nr_mac_scheduler(c);
        nr_prepare_dl_tx(c);
        if (EnbDlPortList *h = port->dl_list) {
            port->dl_list = nullptr;
            nr_dl_port_for_each_slot(
                    &h->nr,
                    [](void *o, const NrCell *, int, int, const NrSlotDesc *d) {
                        auto *x = static_cast<Seen *>(o);
                        for (int p = 0; p < d->n_pdsch; p++)
                            if (d->pdsch[p].rnti == x->rnti)
                                x->pdu.assign(d->pdsch[p].cw[0].tb,
                                              d->pdsch[p].cw[0].tb + d->pdsch[p].cw[0].tb_len);
                    },
                    &seen);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
    return seen.pdu;
}

// The octet of the one-octet SCell Activation/Deactivation MAC CE (LCID 58,
// TS 38.321 6.1.3.10: C7..C1 and R) among the subPDUs of a DL MAC PDU
// (TS 38.321 6.1.2), -1 when it has none.
int
scell_ce_octet(const Bytes &pdu)
{
    size_t pos = 0;
    while (pos + 1 < pdu.size()) {
        const int lcid = pdu[pos] & 0x3f;
        const bool f = pdu[pos] & 0x40;
        pos++;
        if (lcid == 58)
            return pdu[pos];
        if (lcid == 63)
            break;
        if (lcid == 62 || lcid == 61)
            pos += lcid == 62 ? 6 : 1;
        else if (lcid <= 32)
            pos += f ? 2 + ((size_t)pdu[pos] << 8 | pdu[pos + 1]) : 1 + (size_t)pdu[pos];
        else
            break;
    }
    return -1;
}

} // namespace

// The operator's NR SCell list for an EN-DC UE (no cell group: the NR node):
// the secondary node gets the second carrier as SCell, the cell group of
// reason 10 goes in nr-Config-r15 of one RRCConnectionReconfiguration (its
// nested sCellToAddModList read by tshark), and the completion asks the NR
// MAC for the SCell's activation (C1 of the activation MAC CE, urgent on the
// NR PCell).
TEST_F(RrcEndcNrScell, NrScellListReachesTheSecondaryNode)
{
    endc_connected();
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    NrUeCtx *nu = nr_ue(peer);
    ASSERT_EQ(nu->n_serv_cells, 1);
    nu->caps.band_combs = two_n78_carriers();
    nu->caps.band_comb_count = 1;
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    rec = DlRecord();
    JSONParseContext *ctx = json_parse_ctx_new(1);
    const std::string json =
            "{\"enb_ue_id\": " + std::to_string(ue->c.enb_ue_id) +
            ", \"nr_secondary_cell_list\": [{\"cell_id\": " + std::to_string(kNrScellId) + "}]}";
    ComRequest r{};
    r.msg = json_parse_string(ctx, json.c_str());
    r.msg_ctx = ctx;
    r.reply = json_new_object();
    r.opaque = enb;
    r.state = COM_STATE_MAIN;
    enb_com_rrc_cnx_reconf(&r, COM_CALL_MAIN);
    EXPECT_EQ(r.error_text, nullptr) << r.error_text;
    tvk_free(r.error_text);
    json_free(r.msg);
    json_free(r.reply);
    json_parse_ctx_free(ctx);

    ASSERT_EQ(rec.dcch.size(), 1u) << "one reconfiguration, through the master";
    ASSERT_EQ(nu->n_serv_cells, 2);
    NrUeServCell *sc = nu->serv_cells[1];
    EXPECT_EQ(sc->cell->cell_common.cell_id, kNrScellId);
    EXPECT_GE(sc->serv_cell_index, 1) << "index 0 is never an SCell's";
    EXPECT_EQ(sc->state, 0);
    EXPECT_EQ(nu->scell_activation_pending, 0) << "not before the completion";
    const Bytes msg = rec.dcch[0];
    send_complete(last_tid(), true);
    EXPECT_EQ(nu->scell_activation_mask, 1u << sc->serv_cell_index);
    EXPECT_EQ(nu->scell_activation_pending, 1);
    NrUeServCell *pc = nu->serv_cells[0];
    ASSERT_GE(pc->sched_elem_index, 0);
    EXPECT_EQ(pc->cell->sched_elems[pc->sched_elem_index].dl_state, 2) << "DL urgent";
    // The NR cell's next PDSCH to the UE carries it: only the SCell's Ci.
    const int octet = scell_ce_octet(nr_first_pdsch(nc, peer->rnti));
    EXPECT_EQ(octet, 1 << sc->serv_cell_index);
    EXPECT_EQ(nu->scell_activation_pending, 0);

    const auto rows = tshark({msg}, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.nr_Config_r15", "nr-rrc.sCellToAddModList",
                              "nr-rrc.sCellIndex", "nr-rrc.physCellId", "_ws.malformed"});
    if (rows.empty())
        NORVEX_SKIP("tshark not installed");
    ASSERT_EQ(rows.size(), 1u);
    const auto f = split(rows[0]);
    ASSERT_EQ(f.size(), 5u) << rows[0];
    EXPECT_EQ(f[0], "1") << rows[0]; // setup
    EXPECT_EQ(f[1], "1") << rows[0]; // one SCell added
    EXPECT_EQ(f[2], std::to_string(sc->serv_cell_index)) << rows[0];
    EXPECT_NE((',' + f[3] + ',').find(",77,"), std::string::npos) << rows[0];
    EXPECT_EQ(f[4], "") << rows[0];
}

// ---- handover of UEs with SCG bearers ----

namespace
{

// tshark's fields @p fields (all occurrences, '|' between fields) of the
// PDU @p pdu dissected as @p proto (an lte-rrc PDU type); empty when tshark
// is missing.
std::string
tshark_pdu(const Bytes &pdu, const std::string &proto, const std::vector<std::string> &fields)
{
    const std::string path = testing::TempDir() + "ho_scg_" + std::to_string(getpid()) + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return "";
    auto w32 = [&](uint32_t x) { fwrite(&x, 4, 1, f); };
    auto w16 = [&](uint16_t x) { fwrite(&x, 2, 1, f); };
    w32(0xa1b2c3d4);
    w16(2);
    w16(4);
    w32(0);
    w32(0);
    w32(65535);
    w32(252); // upper PDU: the frame names its dissector
    Bytes fr = {0, 12, 0, (uint8_t)proto.size()};
    fr.insert(fr.end(), proto.begin(), proto.end());
    fr.insert(fr.end(), {0, 0, 0, 0});
    fr.insert(fr.end(), pdu.begin(), pdu.end());
    w32(1);
    w32(0);
    w32((uint32_t)fr.size());
    w32((uint32_t)fr.size());
    fwrite(fr.data(), 1, fr.size(), f);
    fclose(f);
    std::string cmd = "tshark -r " + path + " -T fields -E separator='|' -E occurrence=a";
    for (const auto &x : fields)
        cmd += " -e " + x;
    std::string out;
    if (FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char line[8192];
        while (fgets(line, sizeof line, p))
            out += line;
        pclose(p);
    }
    unlink(path.c_str());
    return out.substr(0, out.find('\n'));
}

const std::vector<std::string> kHpiScgFields = {
        "lte-rrc.drb_Identity",               // 0: the LTE list
        "lte-rrc.sourceRB_ConfigNR_r15",      // 1
        "lte-rrc.sourceRB_ConfigSN_NR_r15",   // 2
        "lte-rrc.sourceOtherConfigSN_NR_r15", // 3
        "nr-rrc.drb_Identity",                // 4: NR DRB entries, then RLC bearers
        "nr-rrc.eps_BearerIdentity",          // 5
        "nr-rrc.keyToUse",                    // 6
        "nr-rrc.cellGroupId",                 // 7
        "nr-rrc.logicalChannelIdentity",      // 8
        "nr-rrc.srb_Identity",                // 9
        "lte-rrc.p_MaxEUTRA_r15",             // 10
        "_ws.malformed"};                     // 11

} // namespace

// An EPC UE whose E-RAB moved onto the SCG prepares a handover: no LTE DRB
// entry, the E-RAB's DRB in the secondary node's RadioBearerConfig by its
// EPS bearer under the secondary key, and the SCG's RRCReconfiguration
// (cell group 1, the DRB's RLC bearer on its logical channel) in
// sourceOtherConfigSN-NR, with the EN-DC power limit; read by tshark's
// lte-rrc dissector with the nested nr-rrc ones.
TEST_F(RrcEndc, HandoverPreparationOfAnErabOnTheScg)
{
    cells[0]->nr_p_max_eutra = 20;
    endc_connected();
    ASSERT_FALSE(HasFatalFailure());
    Erab *e = erab5();
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(e->drb->rbs, &peer->rbs);
    const int lcid = e->drb->lcid;
    const int drb = e->drb->identity;
    ho_test::CellSibs sibs;
    sibs.install(cells[0], 100);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t *buf = nullptr;
    const int n = set_as_config(ue, &buf, cells[1]->cell_common.cell_identity);
    sibs.remove();
    cells[0]->nr_p_max_eutra = -127;
    ASSERT_GT(n, 0);
    const Bytes hpi(buf, buf + n);
    tvk_free(buf);

    const std::string row = tshark_pdu(hpi, "lte_rrc.handover_prep_info", kHpiScgFields);
    if (row.empty())
        NORVEX_SKIP("tshark not installed");
    const auto v = split(row);
    ASSERT_EQ(v.size(), kHpiScgFields.size()) << row;
    EXPECT_EQ(v[0], "") << row; // nothing on LTE
    EXPECT_EQ(v[1], "") << row;
    EXPECT_NE(v[2], "") << row;
    EXPECT_NE(v[3], "") << row;
    EXPECT_EQ(v[4], std::to_string(drb) + "," + std::to_string(drb)) << row;
    EXPECT_EQ(v[5], "5") << row;
    EXPECT_EQ(v[6], "1") << row; // secondary
    EXPECT_EQ(v[7], "1") << row;
    EXPECT_NE(("," + v[8] + ",").find("," + std::to_string(lcid) + ","), std::string::npos) << row;
    EXPECT_EQ(v[10], "20") << row;
    EXPECT_EQ(v[11], "") << row;
}

namespace
{

const std::vector<std::string> kSharedDrbFields = {"lte-rrc.drb_ToReleaseList",     // 0
                                                   "lte-rrc.drb_ToReleaseList_r15", // 1
                                                   "lte-rrc.DRB_Identity", // 2: released LTE DRBs
                                                   "lte-rrc.nr_RadioBearerConfig1_r15", // 3
                                                   "lte-rrc.nr_RadioBearerConfig2_r15", // 4
                                                   "nr-rrc.drb_ToReleaseList",          // 5
                                                   "nr-rrc.DRB_Identity", // 6: released NR DRBs
                                                   "nr-rrc.drb_Identity", // 7: listed NR DRBs
                                                   "nr-rrc.mappedQoS_FlowsToRelease", // 8
                                                   "nr-rrc.QFI",                      // 9
                                                   "_ws.malformed"};                  // 10

} // namespace

// Two flows of one session on one DRB with SDAP, on LTE (its NR PDCP here)
// or on the SCG: the AMF's release of one of them (PDU session modify)
// changes the SDAP mapping only (mappedQoS-FlowsToRelease in the
// RadioBearerConfig of the node that runs the PDCP) and releases no DRB
// anywhere; the DRB stays with the other flow, whose GTP-U downlink still
// reaches its PDCP. The release of that last flow's session then releases
// the DRB: on LTE in the list of the UE's kind (the Release 15 one for a UE
// of 15 DRBs), on the SCG in the secondary node's configuration.
TEST_F(RrcEndcPdu, ReleasingOneFlowOfASharedDrbKeepsItForTheOther)
{
    struct Case {
        bool scg;
        int max_drbs;
    };
    for (const Case k : {Case{false, 8}, Case{false, 15}, Case{true, 8}}) {
        SCOPED_TRACE(std::to_string(k.scg) + "/" + std::to_string(k.max_drbs));
        if (k.scg) {
            scg_flows_ue({9});
            ASSERT_FALSE(HasFatalFailure());
        } else {
            ue = fivegc_ue({9});
            ue->cn_node = amf;
            ue->amf_ue_id = kAmfUeId;
            ue->amf_ue_id_known = 1;
        }
        ue->c.max_drb_count = (uint8_t)k.max_drbs;
        PduSession *s = enb_pdu_session_find(&ue->c, 1);
        ASSERT_NE(s, nullptr);
        Rb *drb = flow(1, 9)->drb;
        ASSERT_NE(drb, nullptr);
        EXPECT_EQ(drb->rbs != &ue->c.rbs, k.scg);
        const std::string id = std::to_string(drb->identity);
        // Flow 5 mapped on the same DRB.
        QosFlow *f5 = enb_qos_flow_alloc(s, 5);
        f5->five_qi = 9;
        f5->state = QOS_FLOW_STATE_ADMITTED;
        f5->drb = drb;
        f5->sdap_dl_header = flow(1, 9)->sdap_dl_header;
        rec = DlRecord();
        sent();

        std::vector<std::string> rows;
        f5->state = QOS_FLOW_STATE_RELEASE;
        s->state = PDU_SESSION_STATE_SETUP; // the session the modify names
        ue->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_MODIFY;
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
        ASSERT_EQ(rec.dcch.size(), 1u);
        rows.push_back(tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kSharedDrbFields).at(0));
        send_complete(last_tid(), k.scg);
        EXPECT_EQ(flow(1, 5), nullptr);
        ASSERT_NE(flow(1, 9), nullptr);
        EXPECT_EQ(flow(1, 9)->drb, drb);
        EXPECT_EQ(rbs_find_rb(drb->rbs, RB_TYPE_DRB, drb->identity), drb);

        // Downlink of flow 9 into the DRB's PDCP.
        int32_t sdus = 0;
        const int64_t before = pdcp_get_queued_bytes(drb->pdcp.entity->entity, &sdus);
        GtpuRxPacket *g = gtp_u_rx_packet_new(64, 40, 0);
        ASSERT_NE(g, nullptr);
        memset(g->pb.data, 0x45, 40);
        g->pb.len = 40;
        g->cont.type = GTP_U_CONT_DL;
        g->cont.qfi = 9;
        g->cont.ppi = -1;
        lte_enb_send_nr(s, &g->pb, -1, 0, 255);
        EXPECT_GT(pdcp_get_queued_bytes(drb->pdcp.entity->entity, &sdus), before);

        rec = DlRecord();
        sent();
        release_command(1);
        ASSERT_EQ(rec.dcch.size(), 1u);
        rows.push_back(tshark(rec.dcch, {RRC_HOOK_DL_DCCH}, kSharedDrbFields).at(0));
        send_complete(last_tid(), false);
        EXPECT_EQ(enb_pdu_session_find(&ue->c, 1), nullptr);
        free_all_ues();
        ue = nullptr;
        sent();

        if (rows[0].empty())
            NORVEX_SKIP("tshark not installed");
        const auto a = split(rows[0]);
        const auto b = split(rows[1]);
        ASSERT_EQ(a.size(), kSharedDrbFields.size()) << rows[0];
        ASSERT_EQ(b.size(), kSharedDrbFields.size()) << rows[1];
        EXPECT_EQ(a[0] + a[1] + a[2], "") << rows[0]; // no LTE release
        EXPECT_NE(a[k.scg ? 4 : 3], "") << rows[0];   // the PDCP's node ...
        EXPECT_EQ(a[k.scg ? 3 : 4], "") << rows[0];
        EXPECT_EQ(a[5] + a[6], "") << rows[0]; // no NR release
        EXPECT_EQ(a[7], id) << rows[0];        // the DRB's new mapping ...
        EXPECT_EQ(a[8], "1") << rows[0];
        EXPECT_EQ(a[9], "5") << rows[0]; // ... without flow 5
        EXPECT_EQ(a[10], "") << rows[0];
        const bool r15 = k.max_drbs >= 15;
        EXPECT_EQ(b[0], !k.scg && !r15 ? "1" : "") << rows[1];
        EXPECT_EQ(b[1], !k.scg && r15 ? "1" : "") << rows[1];
        EXPECT_EQ(b[2], k.scg ? "" : id) << rows[1];
        EXPECT_EQ(b[6], id) << rows[1];
        EXPECT_EQ(b[10], "") << rows[1];
    }
}

// The intra-eNB handover of that UE (the target context is ours): the
// target sets the E-RAB up on LTE with a new logical channel, keeping the
// UE's NR PDCP as the source ran it, re-established under the master key
// (nr-RadioBearerConfig1 with the E-RAB's EPS bearer), and the command
// releases the SCG (nr-Config release); tshark reads the command. At the
// completion the E-RAB stays on the target's LTE DRB and the old context
// goes with its SCG UE.
TEST_F(RrcEndc, IntraEnbHandoverTakesTheScgErabOntoLte)
{
    endc_connected();
    ASSERT_FALSE(HasFatalFailure());
    UECommon *peer = ue_get_nr_peer(&ue->c);
    ASSERT_NE(peer, nullptr);
    const int drb = erab5()->drb->identity;
    // The UE runs NR PDCP on LTE, the cell the QCI with an NR PDCP.
    ue->c.eutra_caps.pdcp_nr_present = 1;
    JSONParseContext *ctx = json_parse_ctx_new(0);
    tmpl[0].nr_pdcp_config = json_parse_string(ctx, "{}");
    ASSERT_NE(tmpl[0].nr_pdcp_config, nullptr);
    CellCommon *cc = &cells[0]->cell_common;
    ASSERT_GT(cc->plmn_count, 0);
    memcpy(ue->plmn, cc->plmn_list[0].plmn, 3);
    const int dl = cc->dl_earfcn, ul = cc->ul_earfcn;
    ho_test::band7(cells[0], 3100);
    ho_test::CellSibs sibs;
    sibs.install(cells[0], 100);
    ASSERT_FALSE(HasFatalFailure());
    // The cell's measurement description is rebuilt over the reset of the
    // source's configuration, NR quantity list included (nothing leaks).
    const int r = intra_enb_handover(ue, cells[0], 0);
    sibs.remove();
    cc->dl_earfcn = dl;
    cc->ul_earfcn = ul;
    json_free(tmpl[0].nr_pdcp_config);
    tmpl[0].nr_pdcp_config = nullptr;
    json_parse_ctx_free(ctx);
    ASSERT_EQ(r, 0);
    ASSERT_NE(ue->ho_cmd, nullptr);

    LteUeCtx *tgt = nullptr;
    UECommon *u;
    list_for_each_entry(u, &cells[0]->cell_common.ue_list, link) if (u != &ue->c) tgt = lte_ue(u);
    ASSERT_NE(tgt, nullptr);
    Erab *te = ue_find_erab_by_id(&tgt->c, 5);
    ASSERT_NE(te, nullptr);
    ASSERT_NE(te->drb, nullptr);
    EXPECT_EQ(te->drb->rbs, &tgt->c.rbs) << "on LTE at the target";
    EXPECT_EQ(te->drb->identity, drb);
    ASSERT_NE(te->drb->pdcp.entity, nullptr);
    EXPECT_EQ(pdcp_get_config(te->drb->pdcp.entity->entity)->rat, PDCP_RAT_NR);
    const std::string lcid = std::to_string(te->drb->lcid);

    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverCommand, ue->ho_cmd,
                               (size_t)ue->ho_cmd_len, nullptr),
              0);
    auto *hc = static_cast<LteRrc_HandoverCommand *>(v);
    const ASN1OctetString &m =
            hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
    const Bytes dcch(m.buf, m.buf + m.len);
    asn1_free_value(asn1_type_lte_rrc_HandoverCommand, hc);
    const std::string row =
            tshark({dcch}, {RRC_HOOK_DL_DCCH},
                   {"lte-rrc.mobilityControlInfo_element", "lte-rrc.nr_Config_r15",
                    "lte-rrc.drb_Identity", "lte-rrc.logicalChannelIdentity",
                    "lte-rrc.eps_BearerIdentity", "lte-rrc.nr_RadioBearerConfig1_r15",
                    "nr-rrc.drb_Identity", "nr-rrc.eps_BearerIdentity", "nr-rrc.reestablishPDCP",
                    "nr-rrc.keyToUse", "_ws.malformed"})
                    .at(0);

    // The UE arrives: the E-RAB is the target's, the old context and its SCG go.
    ASSERT_EQ(enb_handover_complete(tgt), 0);
    EXPECT_EQ(ue_find_erab_by_id(&tgt->c, 5), te);
    advance(2);
    ue = tgt;
    EXPECT_EQ(nr_ue_count(), 0);

    if (row.empty())
        NORVEX_SKIP("tshark not installed");
    const auto f = split(row);
    ASSERT_EQ(f.size(), 11u) << row;
    EXPECT_NE(f[0], "") << row;
    EXPECT_EQ(f[1], "0") << row; // nr-Config release
    EXPECT_EQ(f[2], std::to_string(drb)) << row;
    EXPECT_EQ(f[3], lcid) << row;
    EXPECT_EQ(f[4], "5") << row;
    EXPECT_NE(f[5], "") << row;
    EXPECT_EQ(f[6], std::to_string(drb)) << row;
    EXPECT_EQ(f[7], "5") << row;
    EXPECT_EQ(f[8], "0") << row; // true
    EXPECT_EQ(f[9], "0") << row; // master
    EXPECT_EQ(f[10], "") << row;
}

// The same for a UE of the 5G core with one flow on each cell group: the
// SCG flow's DRB comes onto LTE at the target (new logical channel, the
// UE's NR PDCP and SDAP mapping kept, re-established under the master
// key), the LTE flow's is taken over, and the command releases the SCG.
TEST_F(RrcEndcPdu, IntraEnbHandoverTakesTheScgFlowOntoLte)
{
    scg_flows_ue({9});
    QosFlow *g = setup_session(2, 5);
    ASSERT_NE(g->drb, nullptr);
    const int scg_drb = flow(1, 9)->drb->identity;
    const int lte_drb = g->drb->identity;
    ue->c.eutra_caps.pdcp_nr_present = 1;
    CellCommon *cc = &cells[0]->cell_common;
    PlmnIdentity id = {};
    memcpy(id.plmn, "\x00\xf1\x10", 3);
    PlmnInfo info = {};
    info.ids = &id;
    info.id_count = 1;
    PlmnInfo *saved = cc->plmn_5gc;
    const int saved_n = cc->plmn_5gc_count;
    cc->plmn_5gc = &info;
    cc->plmn_5gc_count = 1;
    memcpy(ue->plmn, id.plmn, 3);
    const int dl = cc->dl_earfcn, ul = cc->ul_earfcn;
    ho_test::band7(cells[0], 3100);
    ho_test::CellSibs sibs;
    sibs.install(cells[0], 100);
    JSONParseContext *ctx = json_parse_ctx_new(0);
    tmpl[0].nr_pdcp_config = json_parse_string(ctx, "{}");
    const int r = HasFatalFailure() ? -1 : intra_enb_handover(ue, cells[0], 0);
    json_free(tmpl[0].nr_pdcp_config);
    tmpl[0].nr_pdcp_config = nullptr;
    json_parse_ctx_free(ctx);
    sibs.remove();
    cc->dl_earfcn = dl;
    cc->ul_earfcn = ul;
    cc->plmn_5gc = saved;
    cc->plmn_5gc_count = saved_n;
    ASSERT_EQ(r, 0);
    ASSERT_NE(ue->ho_cmd, nullptr);

    LteUeCtx *tgt = nullptr;
    UECommon *u;
    list_for_each_entry(u, &cc->ue_list, link) if (u != &ue->c) tgt = lte_ue(u);
    ASSERT_NE(tgt, nullptr);
    QosFlow *tf = enb_pdu_session_find_qos_flow(&tgt->c, 1, 9);
    ASSERT_NE(tf, nullptr);
    ASSERT_NE(tf->drb, nullptr);
    EXPECT_EQ(tf->drb->rbs, &tgt->c.rbs);
    EXPECT_EQ(tf->drb->identity, scg_drb);
    ASSERT_NE(enb_pdu_session_find_qos_flow(&tgt->c, 2, 5), nullptr);
    ASSERT_NE(enb_pdu_session_find_qos_flow(&tgt->c, 2, 5)->drb, nullptr);

    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverCommand, ue->ho_cmd,
                               (size_t)ue->ho_cmd_len, nullptr),
              0);
    auto *hc = static_cast<LteRrc_HandoverCommand *>(v);
    const ASN1OctetString &m =
            hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
    const Bytes dcch(m.buf, m.buf + m.len);
    asn1_free_value(asn1_type_lte_rrc_HandoverCommand, hc);
    const std::string row = tshark({dcch}, {RRC_HOOK_DL_DCCH},
                                   {"lte-rrc.nr_Config_r15", "lte-rrc.drb_Identity",
                                    "nr-rrc.drb_Identity", "nr-rrc.pdu_Session", "nr-rrc.QFI",
                                    "nr-rrc.drb_ToReleaseList", "_ws.malformed"})
                                    .at(0);
    free_all_ues();
    ue = nullptr;
    EXPECT_EQ(nr_ue_count(), 0);

    if (row.empty())
        NORVEX_SKIP("tshark not installed");
    const auto f = split(row);
    ASSERT_EQ(f.size(), 7u) << row;
    EXPECT_EQ(f[0], "0") << row;                     // nr-Config release
    EXPECT_EQ(f[1], std::to_string(scg_drb)) << row; // a new LTE entry
    EXPECT_EQ(f[2], std::to_string(lte_drb) + "," + std::to_string(scg_drb)) << row;
    EXPECT_EQ(f[3], "1") << row;
    EXPECT_EQ(f[4], "9") << row;
    EXPECT_EQ(f[5], "") << row;
    EXPECT_EQ(f[6], "") << row;
}

// An S1 handover between two contexts: the target context (cell 1) reads
// the source's preparation information and builds the command. A UE
// without NR PDCP on LTE cannot take the SCG bearer over (the command
// fails); with it the E-RAB gets an LTE DRB with the UE's NR PDCP and the
// command releases the SCG.
TEST_F(RrcEndc, S1HandoverTargetTakesTheScgErabOntoLte)
{
    endc_connected();
    ASSERT_FALSE(HasFatalFailure());
    const int drb = erab5()->drb->identity;
    ho_test::CellSibs sibs;
    sibs.install(cells[0], 100);
    ASSERT_FALSE(HasFatalFailure());
    uint8_t *buf = nullptr;
    const int n = set_as_config(ue, &buf, cells[1]->cell_common.cell_identity);
    sibs.remove();
    ASSERT_GT(n, 0);
    const Bytes hpi(buf, buf + n);
    tvk_free(buf);
    cells[1]->drb_config = tmpl;
    cells[1]->drb_config_count = 1;
    ho_test::CellSibs tsibs;
    tsibs.install(cells[1], 200);
    for (const bool nr_pdcp : {false, true}) {
        SCOPED_TRACE(nr_pdcp);
        LteUeCtx *t = ue_alloc(cells[1], -1);
        ASSERT_NE(t, nullptr);
        enb_set_ue_state(&t->c, UE_STATE_STOPPED);
        t->ho_type = HO_TYPE_S1;
        t->ho_state = HO_TARGET_WAITING;
        Erab *e = enb_erab_alloc(&t->c, 5);
        e->qci = 9;
        e->proc_state = ERAB_STATE_SETUP;
        LteRrc_HandoverPreparationInformation *val = nullptr;
        ASSERT_EQ(enb_decode_handover_preparation_information(t, hpi.data(), (int)hpi.size(), &val,
                                                              ue->k_enb, 0),
                  0);
        t->c.eutra_caps.pdcp_nr_present = nr_pdcp;
        ASSERT_EQ(ue_allocate_resources(t), 0);
        uint8_t *cmd = nullptr;
        const int len = build_handover_command(t, &cmd, val, 0, 0, nullptr, 0);
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, val);
        if (!nr_pdcp) {
            EXPECT_LT(len, 0);
            EXPECT_EQ(e->drb, nullptr);
            tvk_free(cmd);
            ue_free(t);
            continue;
        }
        ASSERT_GT(len, 0);
        ASSERT_NE(e->drb, nullptr);
        EXPECT_EQ(e->drb->rbs, &t->c.rbs);
        EXPECT_EQ(e->drb->identity, drb);
        ASSERT_NE(e->drb->pdcp.entity, nullptr);
        EXPECT_EQ(pdcp_get_config(e->drb->pdcp.entity->entity)->rat, PDCP_RAT_NR);
        void *v = nullptr;
        ASSERT_GT(
                asn1_uper_decode(&v, asn1_type_lte_rrc_HandoverCommand, cmd, (size_t)len, nullptr),
                0);
        tvk_free(cmd);
        auto *hc = static_cast<LteRrc_HandoverCommand *>(v);
        const ASN1OctetString &m =
                hc->criticalExtensions.u.c1.u.handoverCommand_r8.handoverCommandMessage;
        const Bytes dcch(m.buf, m.buf + m.len);
        asn1_free_value(asn1_type_lte_rrc_HandoverCommand, hc);
        const std::string row =
                tshark({dcch}, {RRC_HOOK_DL_DCCH},
                       {"lte-rrc.nr_Config_r15", "lte-rrc.drb_Identity", "nr-rrc.drb_Identity",
                        "nr-rrc.eps_BearerIdentity", "nr-rrc.keyToUse", "_ws.malformed"})
                        .at(0);
        ue_free(t);
        if (row.empty())
            continue; // reported below
        const auto f = split(row);
        ASSERT_EQ(f.size(), 6u) << row;
        EXPECT_EQ(f[0], "0") << row;
        EXPECT_EQ(f[1], std::to_string(drb)) << row;
        EXPECT_EQ(f[2], std::to_string(drb)) << row;
        EXPECT_EQ(f[3], "5") << row;
        EXPECT_EQ(f[4], "0") << row;
        EXPECT_EQ(f[5], "") << row;
    }
    tsibs.remove();
    cells[1]->drb_config = nullptr;
    cells[1]->drb_config_count = 0;
    if (tshark({Bytes{0}}, {RRC_HOOK_DL_DCCH}, {"frame.number"}).at(0).empty())
        NORVEX_SKIP("tshark not installed");
}
