// NR-DC secondary cell groups: two NR cells of one gNB, the first listing the
// second in its `nr_dc_scg_cell_list`, and a UE of the 5G core whose
// capabilities carry NR-DC band combinations of two band-78 carriers.
// Checked: the SCG UE made with the first DRBs and its refusals (RedCap, no
// band combination, no acceptable algorithm); the placement of a flow by the
// templates of both cells (SCG bearer, split with the PDCP on either cell
// group, a whole move when the RLC modes differ, the MCG when the SCG
// template is not for MR-DC), read by tshark's nr-rrc dissector on the
// RRCReconfiguration (mrdc-SecondaryCellGroupConfig with the SCG cell group,
// the SCG radio bearers with keyToUse secondary and sk-Counter) and S-KgNB
// against HMAC-SHA-256 of python; the release of the SCG with its last
// bearer; the cell-group change with its completion in recorded order, and
// an SCG that goes before the completion; the PSCell change, its refusals
// and its completion at the target's access.
#include "enb/nr_rrc/nr_mrdc.h"

#include "../nr_cell/nr_rrc_pcap.h"
#include "nr_reconf_fixture.h"
#include "test_util.h"

#include "api/mon.h"
#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/engine/enb_reconf_cmds.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/pdcp.h"
#include "l2/rb.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// DRB templates: 5QI 9 (AM), 7 (AM), 6 (AM), 1 (UM in the MCG cell, AM in
// the SCG cell), 5 (AM); @p extra goes into each (the SCG cell's options).
std::string
tmpl(int qi, bool um, const std::string &extra = "")
{
    const std::string rlc =
            um ? "rlc_config: {ul_um: {sn_FieldLength: 12}, dl_um: {sn_FieldLength: 12,"
                 " t_Reassembly: 50}}"
               : "rlc_config: {ul_am: {sn_FieldLength: 18, t_PollRetransmit: 45, pollPDU: 64,"
                 " pollByte: 500, maxRetxThreshold: 32}, dl_am: {sn_FieldLength: 18,"
                 " t_Reassembly: 35, t_StatusProhibit: 10}}";
    return "{qci: " + std::to_string(qi) +
           ", pdcp_config: {discardTimer: 100, pdcp_SN_SizeUL: 18, pdcp_SN_SizeDL: 18,"
           " statusReportRequired: false, outOfOrderDelivery: false}, " +
           rlc +
           ", logical_channel_config: {priority: 9, prioritisedBitRate: 8,"
           " bucketSizeDuration: 100, logicalChannelGroup: 3}" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

const std::string kMcgDrbs = "drb_config: [" + nr_cell_test::nr_test_drb9 + ", " + tmpl(7, false) +
                             ", " + tmpl(6, false) + ", " + tmpl(1, true) + ", " + tmpl(5, false) +
                             "]";
const std::string kScgDrbs =
        "drb_config: [" + nr_cell_test::nr_test_drb9 + ", " +
        tmpl(7, false,
             "nr_dc_split: {type: 'mcg', ul_data_threshold: 800, secondary_path_dl_ratio: 0.25}") +
        ", " + tmpl(6, false, "nr_dc_split: {type: 'scg'}") + ", " +
        tmpl(1, false, "nr_dc_split: {type: 'mcg'}") + ", " +
        tmpl(5, false, "use_for_mr_dc_scg: false") + "]";

std::string
nr_cell_text(int id, int arfcn, int pci, const std::string &drbs, const std::string &extra)
{
    std::string keys = nr_cell_test::nr_cell_keys;
    const std::string one = "drb_config: [" + nr_cell_test::nr_test_drb9 + "]";
    keys.replace(keys.find(one), one.size(), drbs);
    keys.replace(keys.find("dl_nr_arfcn: 632628"), 19, "dl_nr_arfcn: " + std::to_string(arfcn));
    keys.replace(keys.find("n_id_cell: 500"), 14, "n_id_cell: " + std::to_string(pci));
    return "{cell_id: " + std::to_string(id) + ", rf_port: " + std::to_string(id - 1) +
           ", subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Cell 1 (PCI 500) with cell 2 (PCI 501) as NR-DC candidate and neighbour,
// and a cell 3 (PCI 502) that is a neighbour of cell 2.
std::string
cells()
{
    const std::string ncell2 =
            "ncell_list: [{rat: 'nr', cell_id: 3}, {rat: 'nr', n_id_cell: 503,"
            " ssb_nr_arfcn: 632640, dl_nr_arfcn: 632640, ul_nr_arfcn: 632640, nr_cell_id: "
            "0x123456789, gnb_id_bits: 28, tac: 1, band: 78, ssb_subcarrier_spacing: 30,"
            " ssb_period: 20, ssb_offset: 0, ssb_duration: 1}]";
    return nr_cell_text(1, 632628, 500, kMcgDrbs, "nr_dc_scg_cell_list: [{cell_id: 2}]") + ", " +
           nr_cell_text(2, 640000, 501, kScgDrbs, ncell2) + ", " +
           nr_cell_text(3, 636000, 502, kScgDrbs, "") + "], rf_ports: [{}, {}, {}";
}

std::string
hex(const Bytes &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02X", x);
        s += b;
    }
    return s;
}

Bytes
uper(const ASN1Type *type, const std::string &text)
{
    void *v = nullptr;
    ASN1Error err = {};
    EXPECT_GE(asn1_gser_decode(&v, type, text.c_str(), text.size(), &err), 0)
            << text << ": " << err.message;
    if (!v)
        return {};
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, type, v);
    asn1_free_value(type, v);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

// A UE-NR-Capability on band 78 whose only band combination (also its NR-DC
// one) holds two band-78 carriers; with @p nrdc false it has no NR-DC list.
std::string
capability(bool nrdc)
{
    const std::string comb = "{ bandList { nr: { bandNR 78, ca-BandwidthClassDL-NR a,"
                             " ca-BandwidthClassUL-NR a }, nr: { bandNR 78,"
                             " ca-BandwidthClassDL-NR a, ca-BandwidthClassUL-NR a } },"
                             " featureSetCombination 0 }";
    const std::string rf =
            "supportedBandListNR { { bandNR 78 } }, supportedBandCombinationList { " + comb + " }" +
            (nrdc ? ", supportedBandCombinationList-v1560 { { ca-ParametersNRDC { } } }" : "");
    const std::string fs =
            ", featureSets { featureSetsDownlink { { featureSetListPerDownlinkCC { 1 },"
            " scalingFactor f0p4 } }, featureSetsDownlinkPerCC { { supportedSubcarrierSpacingDL"
            " kHz30, supportedBandwidthDL fr1: mhz100, maxNumberMIMO-LayersPDSCH fourLayers,"
            " supportedModulationOrderDL qam256 } }, featureSetsUplink { {"
            " featureSetListPerUplinkCC { 1 }, scalingFactor f0p4 } },"
            " featureSetsUplinkPerCC { { supportedSubcarrierSpacingUL kHz30,"
            " supportedBandwidthUL fr1: mhz100, supportedModulationOrderUL qam64 } } },"
            " featureSetCombinations { { { nr: { downlinkSetNR 1, uplinkSetNR 1 } },"
            " { nr: { downlinkSetNR 1, uplinkSetNR 1 } } } }";
    return "{ accessStratumRelease rel15, pdcp-Parameters { supportedROHC-Profiles {"
           " profile0x0000 FALSE, profile0x0001 FALSE, profile0x0002 FALSE, profile0x0003 FALSE,"
           " profile0x0004 FALSE, profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE,"
           " profile0x0103 FALSE, profile0x0104 FALSE }, maxNumberROHC-ContextSessions cs2 },"
           " phy-Parameters { }, rf-Parameters { " +
           rf + " }" + fs + " }";
}

// S-KgNB of the model: HMAC-SHA-256(K_gNB, 0x79 || counter (2 bytes) ||
// 0x0002), TS 33.501 A.16 over TS 33.220 B.2; empty without python3.
Bytes
model_s_kgnb(const Bytes &kgnb, int counter)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        return {};
    char c[8];
    snprintf(c, sizeof(c), "%04X", counter);
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 -c \"import hmac,hashlib,sys; "
            "print(hmac.new(bytes.fromhex(sys.argv[1]), bytes([0x79]) + bytes.fromhex(sys.argv[2])"
            " + bytes([0, 2]), hashlib.sha256).hexdigest())\" " +
                    hex(kgnb) + " " + c + " 2>&1",
            &st);
    if (st != 0 || out.size() < 64)
        return {};
    Bytes k;
    for (size_t i = 0; i < 32; i++)
        k.push_back((uint8_t)std::stoi(out.substr(2 * i, 2), nullptr, 16));
    return k;
}

class NrMrdc : public nr_reconf_test::NrBearerTest
{
  protected:
    void SetUp() override
    {
        NrBearerTest::SetUp();
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        build(cells());
    }
    NrCell *scg_cell()
    {
        return nr_cell(1);
    }
    // A connected UE of cell 1 with the capability and K_gNB.
    NrUeCtx *dc_ue(bool nrdc = true)
    {
        NrUeCtx *u = setup_ue();
        if (!u)
            return nullptr;
        const Bytes cap = uper(asn1_type_nr_rrc_UE_NR_Capability, capability(nrdc));
        const std::string list =
                "{ { rat-Type nr, ue-CapabilityRAT-Container '" + hex(cap) + "'H } }";
        void *v = nullptr;
        ASN1Error err = {};
        EXPECT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList,
                                   list.c_str(), list.size(), &err),
                  0)
                << err.message;
        nr_ue_store_capability_containers(u,
                                          static_cast<NrRrc_UE_CapabilityRAT_ContainerList *>(v));
        asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, v);
        u->cap_complete = 1;
        for (int i = 0; i < 32; i++)
            u->k_gnb[i] = (uint8_t)(0x30 + i);
        return u;
    }
    static NrUeCtx *scg_of(NrUeCtx *u)
    {
        return u->mrdc_type == MRDC_TYPE_MCG && u->other_cg_ue ? nr_ue(u->other_cg_ue) : nullptr;
    }
    // The PDU session setup of one flow of @p five_qi: the reconfiguration
    // queued on SRB1.
    Bytes setup_flow(NrUeCtx *u, int session_id, int five_qi)
    {
        session(u, session_id, {five_qi});
        u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
        enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
        const auto m = srb1_msgs(u);
        EXPECT_EQ(m.size(), 1u);
        complete(u, 0);
        return m.empty() ? Bytes() : m[0];
    }
    // The UE confirms the reconfiguration of transaction @p id.
    void complete(NrUeCtx *u, int id)
    {
        const Bytes b =
                uper(asn1_type_nr_rrc_UL_DCCH_Message,
                     "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                             std::to_string(id) +
                             ", criticalExtensions rrcReconfigurationComplete: { } } }");
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        // No AMF here to answer: the bearer procedure ends with the message.
        u->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        rb->deliver(rb->deliver_opaque, pdcp_packet_new(b.data(), (int)b.size()));
    }
    std::string view(const Bytes &m)
    {
        return nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", m.data(), m.size());
    }
};

// Where a flow's DRB goes, by its 5QI's templates in the two cells.
TEST_F(NrMrdc, FirstDrbPlacesByTemplates)
{
    enum Place {
        kMcg,
        kScg,
        kSplitMcg,
        kSplitScg
    };
    const struct {
        const char *name;
        int five_qi;
        Place place;
    } cases[] = {
            {"SCG template without split: SCG bearer", 9, kScg},
            {"split with the PDCP on the MCG", 7, kSplitMcg},
            {"split with the PDCP on the SCG", 6, kSplitScg},
            {"split asked, RLC modes differ: whole SCG bearer", 1, kScg},
            {"SCG template not for MR-DC: MCG bearer", 5, kMcg},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        NrUeCtx *u = dc_ue();
        ASSERT_NE(u, nullptr);
        u->caps.nrdc_split_drb = 1;
        const Bytes m = setup_flow(u, 1, k.five_qi);
        NrUeCtx *scg = scg_of(u);
        const QosFlow *f = enb_pdu_session_find_qos_flow(&u->c, 1, 1);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->drb, nullptr);
        if (k.place == kMcg) {
            // The SCG UE made for the DRB got nothing: gone at once.
            EXPECT_EQ(scg, nullptr);
            EXPECT_EQ(scg_cell()->cell_common.ue_ctx_count, 0);
            EXPECT_EQ(f->drb->rbs, &u->c.rbs);
            if (nr_reconf_test::have_tshark()) {
                EXPECT_EQ(view(m).find("mrdc-SecondaryCellGroupConfig"), std::string::npos);
            }
            ues.clear();
            nr_ue_free(u);
            continue;
        }
        ASSERT_NE(scg, nullptr) << "the first DRB brings the SCG UE";
        EXPECT_EQ(scg->mrdc_type, MRDC_TYPE_SCG);
        EXPECT_EQ(scg->cell, scg_cell());
        EXPECT_EQ(ue_get_nr_peer(&u->c), &scg->c);
        const Rbs *own = k.place == kScg || k.place == kSplitScg ? &scg->c.rbs : &u->c.rbs;
        EXPECT_EQ(f->drb->rbs, own);
        if (k.place == kSplitMcg || k.place == kSplitScg) {
            ASSERT_NE(f->drb2, nullptr);
            EXPECT_EQ(f->drb->split_type, RB_SPLIT_PRIMARY);
            EXPECT_EQ(f->drb2->split_type, RB_SPLIT_SECONDARY);
            EXPECT_NE(f->drb2->rbs, own);
            EXPECT_EQ(f->drb2->identity, f->drb->identity);
        } else {
            EXPECT_EQ(f->drb2, nullptr);
        }
        if (!nr_reconf_test::have_tshark()) {
            ues.clear();
            nr_ue_free(u);
            continue;
        }
        const std::string out = view(m);
        const std::string id = "drb-Identity: " + std::to_string(f->drb->identity);
        const std::string mcg_lc =
                "logicalChannelIdentity: " + std::to_string(k.place == kSplitMcg ? f->drb->lcid
                                                            : f->drb2            ? f->drb2->lcid
                                                                                 : 0);
        const std::string scg_lc =
                "logicalChannelIdentity: " +
                std::to_string(k.place == kSplitMcg ? f->drb2->lcid : f->drb->lcid);
        const std::string primary_lc = "logicalChannel: " + std::to_string(f->drb->lcid);
        switch (k.place) {
        case kScg:
            nr_rrc_pcap::expect_in_order(
                    out, {"masterCellGroup", "mrdc-SecondaryCellGroupConfig: setup", "nr-SCG",
                          "secondaryCellGroup", "cellGroupId: 1", "rlc-BearerToAddModList", scg_lc,
                          id, "radioBearerConfig2", "drb-ToAddModList: 1 item", id,
                          "keyToUse: secondary", "sk-Counter: 0"});
            EXPECT_EQ(out.find("moreThanOneRLC"), std::string::npos);
            break;
        case kSplitMcg:
            nr_rrc_pcap::expect_in_order(
                    out, {"radioBearerConfig", "drb-ToAddModList: 1 item", id, "moreThanOneRLC",
                          "cellGroup: 0", primary_lc, "ul-DataSplitThreshold: b800",
                          "masterCellGroup", mcg_lc, id, "mrdc-SecondaryCellGroupConfig: setup",
                          "nr-SCG", "rlc-BearerToAddModList", scg_lc, id, "radioBearerConfig2",
                          "keyToUse: secondary", "sk-Counter: 0"});
            break;
        default:
            nr_rrc_pcap::expect_in_order(
                    out, {"masterCellGroup", mcg_lc, id, "mrdc-SecondaryCellGroupConfig: setup",
                          "nr-SCG", "rlc-BearerToAddModList", scg_lc, id, "radioBearerConfig2", id,
                          "moreThanOneRLC", "cellGroup: 1", primary_lc, "keyToUse: secondary",
                          "sk-Counter: 0"});
            break;
        }
        ues.clear();
        nr_ue_free(u);
    }
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
}

// The SCG key: S-KgNB from K_gNB and the SK counter as the model derives it,
// the counter sent with the SCG's bearers, and ciphering of the SCG cell's
// preference in the SCG's securityConfig; the SCG bearer set is keyed.
TEST_F(NrMrdc, ScgKeyMatchesModel)
{
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    CellCommon *sc = &scg_cell()->cell_common;
    sc->cipher_algo_pref[0] = 2;
    sc->cipher_algo_count = 1;
    u->ue_sec_cap_enc = 0x6000; // NEA1, NEA2
    u->ue_sec_cap_int = 0x6000;
    u->sk_counter = 5;
    const Bytes m = setup_flow(u, 1, 9);
    NrUeCtx *scg = scg_of(u);
    ASSERT_NE(scg, nullptr);
    EXPECT_EQ(u->sk_counter, 6) << "the counter moves on once sent";
    EXPECT_EQ(scg->cipher_algo, 2);
    EXPECT_EQ(scg->c.rbs.sec.key_present, 1);
    const Bytes kgnb(u->k_gnb, u->k_gnb + 32);
    const Bytes want = model_s_kgnb(kgnb, 5);
    if (want.empty())
        NORVEX_SKIP("python3 not found: S-KgNB not checked");
    EXPECT_EQ(hex(Bytes(scg->k_gnb, scg->k_gnb + 32)), hex(want));
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    nr_rrc_pcap::expect_in_order(view(m), {"nr-SCG", "radioBearerConfig2", "securityConfig",
                                           "cipheringAlgorithm: nea2", "keyToUse: secondary",
                                           "sk-Counter: 5"});
}

// SRB3 comes with the SCG when the UE and the SCG cell support it.
TEST_F(NrMrdc, Srb3WithTheScg)
{
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    u->caps.nrdc_srb3 = 1;
    u->ue_sec_cap_enc = 0x6000; // NEA1, NEA2
    u->ue_sec_cap_int = 0x6000; // NIA1, NIA2
    scg_cell()->ue_opts.srb3_support = 1;
    const Bytes m = setup_flow(u, 1, 9);
    NrUeCtx *scg = scg_of(u);
    ASSERT_NE(scg, nullptr);
    EXPECT_NE(rbs_find_rb(&scg->c.rbs, RB_TYPE_SRB, 3), nullptr);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    nr_rrc_pcap::expect_in_order(view(m), {"nr-SCG", "rlc-BearerToAddModList", "srb-Identity: 3",
                                           "radioBearerConfig2", "srb-Identity: 3",
                                           "integrityProtAlgorithm: nia2", "keyToUse: secondary"});
}

// No SCG UE: RedCap UE, no NR-DC band combination, no algorithm of the SCG
// cell for the UE's security capabilities.
TEST_F(NrMrdc, ScgUeRefusals)
{
    const struct {
        const char *name;
        bool nrdc;
        int redcap;
        bool no_algo;
    } cases[] = {
            {"RedCap UE", true, 1, false},
            {"no NR-DC band combination", false, 0, false},
            {"no acceptable ciphering algorithm", true, 0, true},
    };
    CellCommon *sc = &scg_cell()->cell_common;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        NrUeCtx *u = dc_ue(k.nrdc);
        ASSERT_NE(u, nullptr);
        u->redcap_type = k.redcap;
        sc->cipher_algo_pref[0] = 2;
        sc->cipher_algo_count = 1;
        sc->cipher_algo_null_allowed = k.no_algo ? 0 : 1;
        u->ue_sec_cap_enc = k.no_algo ? 0x8000 : 0; // NEA1 only
        const int before = logged("NEA0 or NIA0 usage forbidden, cannot allocate SCG UE\n");
        EXPECT_EQ(nr_ue_alloc_scg(u, nullptr), -1);
        EXPECT_EQ(logged("NEA0 or NIA0 usage forbidden, cannot allocate SCG UE\n") - before,
                  k.no_algo ? 1 : 0);
        EXPECT_EQ(u->mrdc_type, MRDC_TYPE_NONE);
        EXPECT_EQ(scg_cell()->cell_common.ue_ctx_count, 0);
        // The DRB then goes on the MCG.
        u->redcap_type = 0;
        if (k.redcap)
            continue;
        setup_flow(u, 1, 9);
        EXPECT_EQ(u->mrdc_type, MRDC_TYPE_NONE);
        const QosFlow *f = enb_pdu_session_find_qos_flow(&u->c, 1, 1);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->drb, nullptr);
        EXPECT_EQ(f->drb->rbs, &u->c.rbs);
    }
}

// The release of the last flow with a leg on the SCG releases the SCG: the
// message carries mrdc-SecondaryCellGroupConfig release and the SCG UE goes
// at the completion; a flow on the MCG keeps nothing there.
TEST_F(NrMrdc, LastScgBearerReleasesTheScg)
{
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    setup_flow(u, 1, 9); // on the SCG
    setup_flow(u, 2, 5); // on the MCG
    NrUeCtx *scg = scg_of(u);
    ASSERT_NE(scg, nullptr);
    EXPECT_EQ(scg_cell()->cell_common.ue_ctx_count, 1);
    PduSession *s = enb_pdu_session_find(&u->c, 1);
    ASSERT_NE(s, nullptr);
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_RELEASE;
    // Only session 1 is released.
    PduSession *s2 = enb_pdu_session_find(&u->c, 2);
    ASSERT_NE(s2, nullptr);
    s2->state = 0;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(scg->c.state, UE_STATE_DISCONNECTED);
    complete(u, 0);
    EXPECT_EQ(u->mrdc_type, MRDC_TYPE_NONE);
    EXPECT_EQ(u->other_cg_ue, nullptr);
    EXPECT_EQ(scg_cell()->cell_common.ue_ctx_count, 0);
    EXPECT_EQ(enb_pdu_session_find_qos_flow(&u->c, 1, 1)->drb, nullptr)
            << "the flow forgets its bearer in the freed SCG";
    s2->state = PDU_SESSION_STATE_SETUP;
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    nr_rrc_pcap::expect_in_order(view(m[0]), {"mrdc-SecondaryCellGroupConfig", "release"});
}

// Cell-group change: flows moved to the SCG (as a whole, and split by the
// MCG template) and back; the completion applies each recorded change to
// its flow in order; a flow without MR-DC template abandons the whole move;
// the last legs leaving the SCG release it.
TEST_F(NrMrdc, CellGroupChangeAndCompletion)
{
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    // Session 1 on the SCG; session 2 (5QI 9 and 7) and 3 (5QI 5) on the MCG,
    // placed there while the SCG cell offers no template.
    setup_flow(u, 1, 9);
    NrUeCtx *scg = scg_of(u);
    ASSERT_NE(scg, nullptr);
    NrCell *sc = scg_cell();
    for (int i = 0; i < sc->drb_config_count; i++)
        sc->drb_config[i].use_for_mr_dc_scg = 0;
    session(u, 2, {9, 7});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    ASSERT_EQ(srb1_msgs(u).size(), 1u);
    complete(u, 0);
    setup_flow(u, 3, 5);
    for (int i = 0; i < sc->drb_config_count; i++)
        sc->drb_config[i].use_for_mr_dc_scg = sc->drb_config[i].qi != 5;
    // The MCG template of 5QI 7 asks for a split with the PDCP on the MCG.
    for (int i = 0; i < nr_cell(0)->drb_config_count; i++)
        if (nr_cell(0)->drb_config[i].qi == 7)
            nr_cell(0)->drb_config[i].split.type = 1;
    QosFlow *f1 = enb_pdu_session_find_qos_flow(&u->c, 1, 1);
    QosFlow *a = enb_pdu_session_find_qos_flow(&u->c, 2, 1);
    QosFlow *b = enb_pdu_session_find_qos_flow(&u->c, 2, 2);
    QosFlow *c = enb_pdu_session_find_qos_flow(&u->c, 3, 1);
    ASSERT_TRUE(f1 && a && b && c && f1->drb && a->drb && b->drb && c->drb);
    ASSERT_EQ(f1->drb->rbs, &scg->c.rbs);
    ASSERT_EQ(a->drb->rbs, &u->c.rbs);
    ASSERT_EQ(b->drb->rbs, &u->c.rbs);

    // With the 5QI 5 flow in the list nothing moves.
    Rb *const old_a = a->drb;
    Rb *const old_b = b->drb;
    a->cg_change = b->cg_change = c->cg_change = 1;
    u->cn_bearer_proc_type = CN_BEARER_PROC_MR_DC_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_DRB_CG_CHANGE);
    EXPECT_TRUE(srb1_msgs(u).empty());
    EXPECT_EQ(a->drb, old_a);
    EXPECT_EQ(a->cg_change, 0);
    EXPECT_EQ(old_a->state & RB_STATE_SUSPENDED, 0) << "resumed by the undo";
    EXPECT_EQ(u->c.rrc_trans[0].kind, 0);
    EXPECT_EQ(u->cn_bearer_proc_type, CN_BEARER_PROC_NONE);

    // Without it: two changes, recorded in flow order.
    a->cg_change = b->cg_change = 1;
    u->cn_bearer_proc_type = CN_BEARER_PROC_MR_DC_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_DRB_CG_CHANGE);
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    const UeRrcTransaction *t = &u->c.rrc_trans[0];
    ASSERT_EQ(t->options.drb_cg_change_count, 2);
    EXPECT_EQ(t->options.drb_cg_changes[0].cn_bearer_id, (2 << 8) | 1);
    EXPECT_EQ(t->options.drb_cg_changes[0].kind, NR_CG_CHANGE_MOVE);
    EXPECT_EQ(t->options.drb_cg_changes[1].cn_bearer_id, (2 << 8) | 2);
    EXPECT_EQ(t->options.drb_cg_changes[1].kind, NR_CG_CHANGE_SPLIT_MCG);
    EXPECT_NE(old_a->state & RB_STATE_SUSPENDED, 0) << "suspended until the completion";
    EXPECT_EQ(a->drb, old_a) << "nothing applied before the completion";
    const int id_a = old_a->identity;
    complete(u, 0);
    EXPECT_EQ(a->drb->rbs, &scg->c.rbs);
    EXPECT_EQ(a->drb->identity, id_a);
    EXPECT_EQ(a->drb2, nullptr);
    EXPECT_EQ(b->drb, old_b) << "the MCG keeps the PDCP of the split";
    EXPECT_EQ(b->drb->split_type, RB_SPLIT_PRIMARY);
    ASSERT_NE(b->drb2, nullptr);
    EXPECT_EQ(b->drb2->rbs, &scg->c.rbs);
    EXPECT_EQ(b->drb2->split_type, RB_SPLIT_SECONDARY);
    EXPECT_EQ(a->drb->state & RB_STATE_SUSPENDED, 0);
    EXPECT_EQ(b->drb2->state & RB_STATE_SUSPENDED, 0);
    EXPECT_EQ(u->c.rrc_trans[0].options.drb_cg_change_count, 0);

    // Everything back: the whole DRBs return with reestablishPDCP, the
    // split loses its SCG leg, and the SCG goes with its last legs.
    f1->cg_change = a->cg_change = b->cg_change = 1;
    u->cn_bearer_proc_type = CN_BEARER_PROC_MR_DC_RELEASE;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_DRB_CG_CHANGE);
    const auto back = srb1_msgs(u);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(scg->c.state, UE_STATE_DISCONNECTED);
    complete(u, 0);
    EXPECT_EQ(f1->drb->rbs, &u->c.rbs);
    EXPECT_EQ(a->drb->rbs, &u->c.rbs);
    EXPECT_EQ(a->drb->identity, id_a);
    EXPECT_EQ(b->drb, old_b);
    EXPECT_EQ(b->drb2, nullptr);
    EXPECT_EQ(b->drb->split_type, RB_SPLIT_NONE);
    EXPECT_EQ(u->mrdc_type, MRDC_TYPE_NONE);
    EXPECT_EQ(sc->cell_common.ue_ctx_count, 0);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    const std::string id = "drb-Identity: " + std::to_string(id_a);
    nr_rrc_pcap::expect_in_order(
            view(m[0]),
            {"drb-ToAddModList: 1 item", "moreThanOneRLC", "cellGroup: 0", "masterCellGroup",
             "rlc-BearerToReleaseList", "mrdc-SecondaryCellGroupConfig: setup", "nr-SCG",
             "rlc-BearerToAddModList", id, "radioBearerConfig2", id, "reestablishPDCP"});
    nr_rrc_pcap::expect_in_order(view(back[0]),
                                 {"drb-ToAddModList: 2 items", "reestablishPDCP", "masterCellGroup",
                                  "mrdc-SecondaryCellGroupConfig: release"});
}

// An SCG context that goes while a change to it waits for the UE: the
// flows keep their MCG bearers, transmitting again, and the completion that
// follows has nothing left to apply.
TEST_F(NrMrdc, ScgGoneBeforeTheChangeCompletes)
{
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    setup_flow(u, 1, 9);
    NrCell *sc = scg_cell();
    for (int i = 0; i < sc->drb_config_count; i++)
        sc->drb_config[i].use_for_mr_dc_scg = 0;
    session(u, 2, {9});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    ASSERT_EQ(srb1_msgs(u).size(), 1u);
    complete(u, 0);
    sc->drb_config[0].use_for_mr_dc_scg = 1;
    QosFlow *a = enb_pdu_session_find_qos_flow(&u->c, 2, 1);
    ASSERT_TRUE(a && a->drb);
    Rb *const old = a->drb;
    a->cg_change = 1;
    u->cn_bearer_proc_type = CN_BEARER_PROC_MR_DC_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_DRB_CG_CHANGE);
    ASSERT_EQ(srb1_msgs(u).size(), 1u);
    ASSERT_EQ(u->c.rrc_trans[0].options.drb_cg_change_count, 1);
    nr_ue_free_scg(u);
    EXPECT_EQ(u->c.rrc_trans[0].options.drb_cg_change_count, 0);
    EXPECT_EQ(a->drb, old);
    EXPECT_EQ(a->cg_change, 0);
    EXPECT_EQ(old->state & RB_STATE_SUSPENDED, 0);
    EXPECT_EQ(enb_pdu_session_find_qos_flow(&u->c, 1, 1)->drb, nullptr);
    complete(u, 0);
    EXPECT_EQ(a->drb, old);
    EXPECT_EQ(u->mrdc_type, MRDC_TYPE_NONE);
}

void
mon_capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// The operator's cell-group change of an NR-DC master's QoS flows
// ("!bearer_cg_change RAN_UE_ID pdu_session_id qos_flow_id ..."): each
// refusal with its line and nothing sent, then a flow of the MCG moved to
// the SCG and back, each in one RRCReconfiguration read by tshark, and
// applied when the UE confirms.
TEST_F(NrMrdc, ConsoleCellGroupChange)
{
    static const MonCmd rows[] = {
            {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)", "x",
             enb_mon_bearer_cg_change, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    std::unique_ptr<MonCtx, void (*)(MonCtx *)> mon_guard(mon, mon_destroy);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    auto con = [&](const std::string &line) {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    };

    // A UE without SCG cannot change anything.
    NrUeCtx *lone = setup_ue();
    ASSERT_NE(lone, nullptr);
    session(lone, 1, {9})->state = PDU_SESSION_STATE_NEW;
    const std::string lid = std::to_string(lone->c.enb_ue_id);
    EXPECT_EQ(con("!bearer_cg_change " + lid + " 1 1"),
              "UE " + lid + " does not support or cannot activate NR-DC\n");

    // Session 1 on the SCG; session 2 (5QI 9 whole, 5QI 7 split) on the MCG.
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    setup_flow(u, 1, 9);
    NrUeCtx *scg = scg_of(u);
    ASSERT_NE(scg, nullptr);
    NrCell *sc = scg_cell();
    for (int i = 0; i < sc->drb_config_count; i++)
        sc->drb_config[i].use_for_mr_dc_scg = 0;
    session(u, 2, {9});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    ASSERT_EQ(srb1_msgs(u).size(), 1u);
    complete(u, 0);
    for (int i = 0; i < sc->drb_config_count; i++)
        sc->drb_config[i].use_for_mr_dc_scg = 1;
    for (int i = 0; i < nr_cell(0)->drb_config_count; i++)
        if (nr_cell(0)->drb_config[i].qi == 7)
            nr_cell(0)->drb_config[i].split.type = 1;
    setup_flow(u, 3, 7);
    QosFlow *f1 = enb_pdu_session_find_qos_flow(&u->c, 1, 1);
    QosFlow *a = enb_pdu_session_find_qos_flow(&u->c, 2, 1);
    QosFlow *split = enb_pdu_session_find_qos_flow(&u->c, 3, 1);
    ASSERT_TRUE(f1 && a && split && f1->drb && a->drb && split->drb);
    ASSERT_EQ(f1->drb->rbs, &scg->c.rbs);
    ASSERT_EQ(a->drb->rbs, &u->c.rbs);
    ASSERT_NE(split->drb2, nullptr) << "5QI 7 is split";
    // The setup responses leave the sessions outside any procedure.
    for (int i = 1; i <= 3; i++)
        enb_pdu_session_find(&u->c, i)->state = PDU_SESSION_STATE_NEW;

    const std::string id = std::to_string(u->c.enb_ue_id);
    const std::string cmd = "!bearer_cg_change " + id;
    EXPECT_NE(con(cmd).find("Syntax"), std::string::npos);
    EXPECT_EQ(con("!bearer_cg_change 999999 1 1"), "UE 999999 not found\n");
    const struct {
        const char *args;
        std::string line;
    } refused[] = {
            {" 2", "Invalid number of parameters, it should have a pair of pdu_session_id and "
                   "qos_flow_id\n"},
            {" 2 1 1", "Invalid number of parameters, it should have a pair of pdu_session_id "
                       "and qos_flow_id\n"},
            {" 9 1", "UE " + id + " has no PDU session 9\n"},
            {" 2 7", "UE " + id + " has no active QoS flow 7 in PDU session 2\n"},
            {" 2 64", "UE " + id + " has no active QoS flow 64 in PDU session 2\n"},
            {" 3 1", "Cannot change CG for a split bearer\n"},
            {" 2 1 1 1", "Cannot change CG for bearers of different cell groups\n"},
    };
    for (const auto &k : refused) {
        SCOPED_TRACE(k.args);
        EXPECT_EQ(con(cmd + k.args), k.line);
    }
    PduSession *s2 = enb_pdu_session_find(&u->c, 2);
    ASSERT_NE(s2, nullptr);
    const int s2_state = s2->state;
    s2->state = PDU_SESSION_STATE_NOTIFY_FLOWS;
    EXPECT_EQ(con(cmd + " 2 1"), "PDU session 2 is already being reconfigured\n");
    s2->state = s2_state;
    scg->ho_state = HO_SOURCE_ONGOING;
    EXPECT_EQ(con(cmd + " 2 1"), "A handover or PSCell change is in progress for UE " + id + "\n");
    scg->ho_state = 0;
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    EXPECT_EQ(con(cmd + " 2 1"), "A bearer procedure is in progress for UE " + id + "\n");
    u->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    EXPECT_TRUE(srb1_msgs(u).empty());
    EXPECT_EQ(a->cg_change, 0);

    // To the SCG: the MCG releases the flow's RLC bearer, the SCG adds it.
    Rb *const old_a = a->drb;
    const int id_a = old_a->identity;
    EXPECT_EQ(con(cmd + " 2 1"), "");
    EXPECT_EQ(u->cn_bearer_proc_type, CN_BEARER_PROC_CG_CHANGE);
    const auto to_scg = srb1_msgs(u);
    ASSERT_EQ(to_scg.size(), 1u);
    EXPECT_EQ(a->drb, old_a) << "applied at the completion";
    complete(u, 0);
    EXPECT_EQ(a->drb->rbs, &scg->c.rbs);
    // Back to the MCG with the other SCG flow; the SCG goes with them.
    EXPECT_EQ(con(cmd + " 1 1 2 1"), "");
    const auto back = srb1_msgs(u);
    ASSERT_EQ(back.size(), 1u);
    complete(u, 0);
    EXPECT_EQ(a->drb->rbs, &u->c.rbs);
    EXPECT_EQ(f1->drb->rbs, &u->c.rbs);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    const std::string drb = "drb-Identity: " + std::to_string(id_a);
    // The SCG is keyed already: the DRB stays in radioBearerConfig, its RLC
    // bearer leaves the MCG and joins the SCG.
    nr_rrc_pcap::expect_in_order(view(to_scg[0]),
                                 {"radioBearerConfig", "drb-ToAddModList: 1 item", drb,
                                  "reestablishPDCP", "masterCellGroup", "rlc-BearerToReleaseList",
                                  "mrdc-SecondaryCellGroupConfig: setup", "nr-SCG",
                                  "rlc-BearerToAddModList", drb});
    // The split flow keeps its SCG leg, so the SCG stays.
    const std::string v = view(back[0]);
    nr_rrc_pcap::expect_in_order(v, {"drb-ToAddModList: 2 items", "reestablishPDCP"});
    EXPECT_EQ(v.find("mrdc-SecondaryCellGroupConfig: release"), std::string::npos) << v;
}

// PSCell change: a target that is not a cell of this gNB and a target
// outside the UE's NR-DC band combinations are refused; a change started
// makes the target context, and a second request while it runs returns 0
// without a second one.
TEST_F(NrMrdc, PscellChange)
{
    NrUeCtx *u = dc_ue();
    ASSERT_NE(u, nullptr);
    setup_flow(u, 1, 9);
    NrUeCtx *scg = scg_of(u);
    ASSERT_NE(scg, nullptr);
    NrCell *c3 = nr_cell(2);
    // The neighbour of another gNB.
    EXPECT_EQ(enb_start_nr_pscell_change(scg, 503, 632640), -1);
    // PCI and SSB frequency that match no neighbour.
    EXPECT_EQ(enb_start_nr_pscell_change(scg, 502, 1), -1);
    EXPECT_EQ(c3->cell_common.ue_ctx_count, 0);

    const int arfcn = c3->ssb_nr_arfcn;
    // Without NR-DC band combinations for the target.
    const int combs = u->caps.nrdc_band_comb_count;
    u->caps.nrdc_band_comb_count = 0;
    EXPECT_EQ(enb_start_nr_pscell_change(scg, 502, arfcn), -1);
    u->caps.nrdc_band_comb_count = combs;
    EXPECT_EQ(c3->cell_common.ue_ctx_count, 0);

    ASSERT_EQ(enb_start_nr_pscell_change(scg, 502, arfcn), 0);
    EXPECT_EQ(scg->ho_state, HO_SOURCE_ONGOING);
    EXPECT_EQ(c3->cell_common.ue_ctx_count, 1);
    EXPECT_EQ(enb_start_nr_pscell_change(scg, 502, arfcn), 0);
    EXPECT_EQ(c3->cell_common.ue_ctx_count, 1) << "no second target";

    // The master's reconfiguration moves the SCG: the target's cell group
    // with the SCG DRB's RLC bearer, the DRB re-established under the
    // target's new key.
    UECommon *t = cell_find_ue_by_rnti(&c3->cell_common, scg->ho_other_rnti);
    ASSERT_NE(t, nullptr);
    NrUeCtx *nt = nr_ue(t);
    EXPECT_EQ(nt->ho_state, HO_TARGET_WAITING);
    const QosFlow *f = enb_pdu_session_find_qos_flow(&u->c, 1, 1);
    ASSERT_NE(f, nullptr);
    const int id = f->drb->identity;
    const int counter = u->sk_counter;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_PSCELL_CHANGE);
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(nt->c.rbs.sec.key_present, 1);
    complete(u, 0);
    EXPECT_EQ(nr_pscell_change_access_done(nt), 1);
    EXPECT_EQ(scg_of(u), nt);
    EXPECT_EQ(f->drb->rbs, &nt->c.rbs);
    EXPECT_EQ(f->drb->identity, id);
    EXPECT_EQ(nt->ho_state, 0);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    const std::string drb = "drb-Identity: " + std::to_string(id);
    // Nothing else changes for the MCG: the SCG's bearers are the message's
    // radioBearerConfig.
    nr_rrc_pcap::expect_in_order(
            view(m[0]), {"radioBearerConfig", drb, "reestablishPDCP", "keyToUse: secondary",
                         "mrdc-SecondaryCellGroupConfig: setup", "nr-SCG", "secondaryCellGroup",
                         "rlc-BearerToAddModList", drb, "sk-Counter: " + std::to_string(counter)});
}

} // namespace
