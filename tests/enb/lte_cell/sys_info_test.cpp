// SIB1 and the SI messages of a cell: the fields that come from the cell and
// its keys, checked on the values and, independently, by tshark decoding the
// encoded messages written through the pcap writer as SI-RNTI PDUs.
#include "lte_cell_fixture.h"

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/pcap.h"
#include "nas/rrc_log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using enb_test::LteCellTest;
using enb_test::si_data;
using enb_test::si_keys;
using enb_test::sib1_of;

// The late non-critical extension of SIB1, decoded.
struct LateExt {
    LteRrc_SystemInformationBlockType1_v8h0_IEs *v = nullptr;
    explicit LateExt(LteCell *c)
    {
        const auto *v890 = &sib1_of(c)->nonCriticalExtension;
        if (!sib1_of(c)->nonCriticalExtension_present || !v890->lateNonCriticalExtension_present)
            return;
        void *out = nullptr;
        EXPECT_GT(asn1_uper_decode(&out, asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs,
                                   v890->lateNonCriticalExtension.buf,
                                   v890->lateNonCriticalExtension.len, nullptr),
                  0);
        v = static_cast<LteRrc_SystemInformationBlockType1_v8h0_IEs *>(out);
    }
    ~LateExt()
    {
        if (v)
            asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs, v);
    }
};

struct IdentityCase {
    const char *enb_type;
    uint32_t enb_id;
    int cell_id;
};

// cellIdentity = eNB identifier in the high bits, cell in the low (TS 36.413
// 9.2.1.38: the leftmost bits of the E-UTRAN cell identity are the eNB ID).
TEST_F(LteCellTest, CellIdentityByEnbType)
{
    const IdentityCase cases[] = {
            {"short_macro", 0x2ABCD, 0x3F1},
            {"macro", 0x1A2D0, 0x77},
            {"long_macro", 0x1ABCDE, 0x55},
            {"home", 0xABCDEF1, 0},
    };
    for (const IdentityCase &ic : cases) {
        lte_cell_end(cell);
        cell = nullptr;
        enb_config_free(cfg);
        cfg = nullptr;
        const int bits = !strcmp(ic.enb_type, "short_macro")  ? 18
                         : !strcmp(ic.enb_type, "macro")      ? 20
                         : !strcmp(ic.enb_type, "long_macro") ? 21
                                                              : 28;
        const uint32_t expected =
                (ic.enb_id << (28 - bits)) | ((uint32_t)ic.cell_id & ((1u << (28 - bits)) - 1));
        LteCell *c = make(si_keys() + ", cell_id: " + std::to_string(ic.cell_id),
                          "mme_list: [{ mme_addr: '127.0.1.100' }], enb_type: '" +
                                  std::string(ic.enb_type) +
                                  "', enb_id: " + std::to_string(ic.enb_id) + ",");
        ASSERT_NE(c, nullptr) << ic.enb_type;
        EXPECT_EQ(c->cell_common.cell_identity, expected) << ic.enb_type;
        EXPECT_EQ(asn1_bit_string_to_int(&sib1_of(c)->cellAccessRelatedInfo.cellIdentity),
                  expected);
        EXPECT_EQ(sib1_of(c)->cellAccessRelatedInfo.cellIdentity.len, 28u);
    }
    // A home eNB ignores the cell's cell_id.
    EXPECT_EQ(lte_cell_identity(3, 0xABCDEF1, 0xFF), 0xABCDEF1u);
}

TEST_F(LteCellTest, BandAbove64AndMultiBandList)
{
    // Band 4 at 2132.5 MHz (EARFCN 2175) also lies in band 66.
    LteCell *c = make(si_keys() + ", dl_earfcn: 2175, multi_band_list: [66]");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sib1_of(c)->freqBandIndicator, 4u);
    {
        LateExt e(c);
        ASSERT_NE(e.v, nullptr);
        ASSERT_EQ(e.v->multiBandInfoList.count, 1u);
        EXPECT_EQ(e.v->multiBandInfoList.elems[0], 64u);
        ASSERT_EQ(e.v->nonCriticalExtension.multiBandInfoList_v9e0.count, 1u);
        EXPECT_EQ(e.v->nonCriticalExtension.multiBandInfoList_v9e0.elems[0].freqBandIndicator_v9e0,
                  66u);
        EXPECT_EQ(e.v->nonCriticalExtension.freqBandIndicator_v9e0_present, 0u);
    }
    lte_cell_end(cell);
    cell = nullptr;
    enb_config_free(cfg);
    cfg = nullptr;
    // Band 66 itself (EARFCN 66886, 2155 MHz): 64 and the real band beside.
    c = make(si_keys() + ", dl_earfcn: 66886");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cell_common.band, 66);
    EXPECT_EQ(sib1_of(c)->freqBandIndicator, 64u);
    LateExt e(c);
    ASSERT_NE(e.v, nullptr);
    EXPECT_EQ(e.v->nonCriticalExtension.freqBandIndicator_v9e0_present, 1u);
    EXPECT_EQ(e.v->nonCriticalExtension.freqBandIndicator_v9e0, 66u);
}

TEST_F(LteCellTest, BandOutsideMultiBandList)
{
    const enb_test::Exit e = make_exit(si_keys() + ", multi_band_list: [3]");
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "multi_band_list: the EARFCN 3350 does not give a frequency in band 3\n");
}

TEST_F(LteCellTest, TddSpecialSubframePatterns)
{
    struct Row {
        int sp;
        const char *cp;
        uint32_t ssp;
        int v1130; ///< -1 absent
    };
    const Row rows[] = {{7, "normal", 7, -1},
                        {7, "extended", 4, 0},
                        {9, "normal", 5, 1},
                        {4, "extended", 4, -1}};
    for (const Row &r : rows) {
        lte_cell_end(cell);
        cell = nullptr;
        enb_config_free(cfg);
        cfg = nullptr;
        LteCell *c = make(si_keys() + ", dl_earfcn: 38000, uldl_config: 1, sp_config: " +
                          std::to_string(r.sp) + ", cyclic_prefix: '" + r.cp + "'");
        ASSERT_NE(c, nullptr);
        const auto *s = sib1_of(c);
        ASSERT_EQ(s->tdd_Config_present, 1u);
        EXPECT_EQ(s->tdd_Config.subframeAssignment, 1u);
        EXPECT_EQ(s->tdd_Config.specialSubframePatterns, r.ssp) << r.sp << r.cp;
        const auto *v1130 = &s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        const bool has =
                s->nonCriticalExtension_present &&
                s->nonCriticalExtension.nonCriticalExtension_present &&
                s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present &&
                v1130->tdd_Config_v1130_present;
        EXPECT_EQ(has, r.v1130 >= 0) << r.sp << r.cp;
        if (has) {
            EXPECT_EQ(v1130->tdd_Config_v1130.specialSubframePatterns_v1130, (uint32_t)r.v1130);
        }
    }
}

TEST_F(LteCellTest, BarredWithoutCoreNetworkAndSib1Keys)
{
    // A base station on a 5G core only: no MME entry.
    std::string keys = si_keys();
    keys = keys.substr(0, keys.size() - 2) + ", nr_pdcp_config: {} }]";
    LteCell *c = make(keys + ", plmn_list_5gc: [{ plmn_ids: [{ plmn: '00101', reserved: false }],"
                             " tac: 1 }], q_rx_lev_min_offset: 3, q_qual_min: -20,"
                             " q_qual_min_offset: 2, p_max: 23",
                      "amf_list: [{ amf_addr: '127.0.1.101' }],");
    ASSERT_NE(c, nullptr);
    const auto *s = sib1_of(c);
    EXPECT_EQ(s->cellAccessRelatedInfo.cellBarred, 0u); // barred: no MME
    EXPECT_EQ(s->cellSelectionInfo.q_RxLevMinOffset_present, 1u);
    EXPECT_EQ(s->cellSelectionInfo.q_RxLevMinOffset, 3u);
    EXPECT_EQ(s->p_Max_present, 1u);
    EXPECT_EQ(s->p_Max, 23);
    EXPECT_EQ(c->cell_common.p_max, 23);
    const auto *v920 = &s->nonCriticalExtension.nonCriticalExtension;
    EXPECT_EQ(v920->cellSelectionInfo_v920_present, 1u);
    EXPECT_EQ(v920->cellSelectionInfo_v920.q_QualMin_r9, -20);
    EXPECT_EQ(v920->cellSelectionInfo_v920.q_QualMinOffset_r9, 2u);
}

TEST_F(LteCellTest, FiveGcAccessInfoAndEnDcKeys)
{
    std::string keys = si_keys();
    keys = keys.substr(0, keys.size() - 2) + ", nr_pdcp_config: {} }]";
    LteCell *c = make(keys + ", plmn_list_5gc: [{ plmn_ids: [{ plmn: '00101', reserved: false },"
                             " { plmn: '001023', reserved: true }], tac: 0x123456, ranac: 7 }],"
                             " en_dc_scg_cell_list: [{ cell_id: 3 }, { cell_id: 9 }],"
                             " nr_p_max_eutra: 20",
                      "mme_list: [{ mme_addr: '127.0.1.100' }], amf_list: [{ amf_addr:"
                      " '127.0.1.101' }], en_dc_support: true,");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->nr_scg_count, 2);
    EXPECT_EQ(c->nr_scg_cell_id[1], 9);
    EXPECT_EQ(c->nr_p_max_eutra, 20);
    const auto *s = sib1_of(c);
    const auto *v1530 = &s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                 .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                 .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                 .nonCriticalExtension.nonCriticalExtension;
    ASSERT_EQ(v1530->cellAccessRelatedInfo_5GC_r15_present, 1u);
    const auto &info = v1530->cellAccessRelatedInfo_5GC_r15;
    EXPECT_EQ(info.cellBarred_5GC_r15, 1u); // notBarred
    EXPECT_EQ(v1530->cellBarred_CRS_r15, 1u);
    ASSERT_EQ(info.cellAccessRelatedInfoList_5GC_r15.count, 1u);
    const auto &e = info.cellAccessRelatedInfoList_5GC_r15.elems[0];
    EXPECT_EQ(asn1_bit_string_to_int(&e.trackingAreaCode_5GC_r15), 0x123456u);
    EXPECT_EQ(e.ran_AreaCode_r15_present, 1u);
    EXPECT_EQ(e.ran_AreaCode_r15, 7u);
    EXPECT_EQ(asn1_bit_string_to_int(&e.cellIdentity_5GC_r15.u.cellIdentity_r15), 0x1A2D001u);
    ASSERT_EQ(e.plmn_IdentityList_r15.count, 2u);
    EXPECT_EQ(e.plmn_IdentityList_r15.elems[1].cellReservedForOperatorUse_r15, 0u);
    EXPECT_EQ(e.plmn_IdentityList_r15.elems[1].plmn_Identity_5GC_r15.u.plmn_Identity_r15.mnc.count,
              3u);
    // The encoded SIB1 decodes to the same value.
    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, c->bcch.segments[0].data,
                               (size_t)c->bcch.segments[0].len, nullptr),
              0);
    EXPECT_EQ(asn1_compare_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v, c->bcch.msg), 0);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v);
}

TEST_F(LteCellTest, Sib2CompletionsPerPlmn)
{
    LteCell *c = make(si_keys() + ", plmn_list: [{ plmn: '00101', reserved: false,"
                                  " cp_ciot_opt: true }, { plmn: '00102', reserved: true,"
                                  " attach_without_pdn: true, allow_upper_layer_ind: false }],"
                                  " nr_scell_list: [{ cell_id: 1 }]",
                      "mme_list: [{ mme_addr: '127.0.1.100' }], en_dc_support: true,");
    ASSERT_NE(c, nullptr);
    // Check the encoded SI message, decoded independently of the value.
    void *v = nullptr;
    const BcchSegment &seg = c->bcch.sched_sibs[0].segments[0];
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, seg.data, (size_t)seg.len,
                               nullptr),
              0);
    auto *sib2 =
            static_cast<LteRrc_SystemInformationBlockType2 *>(asn1_find_ext_member(v, 0, nullptr));
    ASSERT_NE(sib2, nullptr);
    ASSERT_EQ(sib2->cIoT_EPS_OptimisationInfo_r13_present, 1u);
    ASSERT_EQ(sib2->cIoT_EPS_OptimisationInfo_r13.count, 2u);
    const auto *e = sib2->cIoT_EPS_OptimisationInfo_r13.elems;
    EXPECT_EQ(e[0].cp_CIoT_EPS_Optimisation_r13_present, 1u);
    EXPECT_EQ(e[0].attachWithoutPDN_Connectivity_r13_present, 0u);
    EXPECT_EQ(e[1].cp_CIoT_EPS_Optimisation_r13_present, 0u);
    EXPECT_EQ(e[1].attachWithoutPDN_Connectivity_r13_present, 1u);
    ASSERT_EQ(sib2->plmn_InfoList_r15_present, 1u);
    ASSERT_EQ(sib2->plmn_InfoList_r15.count, 2u);
    EXPECT_EQ(sib2->plmn_InfoList_r15.elems[0].upperLayerIndication_r15_present, 1u);
    EXPECT_EQ(sib2->plmn_InfoList_r15.elems[1].upperLayerIndication_r15_present, 0u);
    // SIB1: the second PLMN is reserved for operator use.
    EXPECT_EQ(
            sib1_of(c)->cellAccessRelatedInfo.plmn_IdentityList.elems[1].cellReservedForOperatorUse,
            0u);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v);
}

TEST_F(LteCellTest, CellBarredKey)
{
    struct Row {
        const char *value;
        int state;
        uint32_t sib1; ///< 0 barred, 1 notBarred
    };
    for (const Row &r : {Row{"false", 0, 1}, Row{"true", 1, 0}, Row{"'auto'", 2, 0}}) {
        lte_cell_end(cell);
        cell = nullptr;
        enb_config_free(cfg);
        cfg = nullptr;
        LteCell *c = make(si_keys() + ", cell_barred: " + r.value);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->cell_common.cell_barred, r.state) << r.value;
        EXPECT_EQ(sib1_of(c)->cellAccessRelatedInfo.cellBarred, r.sib1) << r.value;
    }
    const enb_test::Exit e = make_exit(si_keys() + ", cell_barred: 'yes'");
    EXPECT_EQ(e.status, 10);
    EXPECT_NE(e.err.find("field 'cell_barred': unexpected value"), std::string::npos) << e.err;
}

/* ---- tshark ---- */

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Writes SIB1 and every SI message of @p c as downlink SI-RNTI PDUs.
std::string
write_pcap(LteCell *c)
{
    char path[] = "/tmp/ltecell_si_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    PcapWriter *w = lte_pcap_open(&pp);
    EXPECT_NE(w, nullptr);
    auto put = [&](const BcchSegment &seg, int t) {
        MacPcapInfo info = {};
        info.sec = (uint32_t)(t / 1000);
        info.usec = (uint32_t)(t % 1000) * 1000;
        info.direction = 1;
        info.rnti_type = 4; // SI-RNTI
        info.rnti = 0xFFFF;
        info.sfn = (uint16_t)(t / 10);
        info.subframe = (uint8_t)(t % 10);
        lte_pcap_write_mac(w, &info, seg.data, (int)seg.len);
    };
    put(c->bcch.segments[0], 5);
    for (int k = 0; k < c->bcch.n_sched_sibs; k++)
        put(c->bcch.sched_sibs[k].segments[0], 10 + k);
    lte_pcap_close(w);
    return path;
}

std::string
tshark_decode(const std::string &pcap)
{
    return run("tshark -r " + pcap +
               " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
               " -V 2>&1");
}

bool
has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST_F(LteCellTest, TsharkDecodesSystemInformation)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    // Two SI messages: SIB2 and SIB3 (shipped file), then SIB24 and SIB30,
    // which need the v12j0 list; band 66 needs the v9e0 field.
    const std::string list = "[{ filename: 'sib23.asn', si_periodicity: 16 }, { " +
                             si_data("sib24-v1530: { t-ReselectionNR-r15 1 }, sib30-v1700: { }") +
                             ", si_periodicity: 64 }]";
    LteCell *c = make(si_keys(list) + ", dl_earfcn: 66886, tac: 0x1234, plmn_list: ['20893']",
                      "mme_list: [{ mme_addr: '127.0.1.100' }], enb_id: 0x1A2D0,");
    ASSERT_NE(c, nullptr);
    const std::string pcap = write_pcap(c);
    const std::string out = tshark_decode(pcap);
    unlink(pcap.c_str());
    if (!has(out, "BCCH-DL-SCH-Message"))
        GTEST_SKIP() << "tshark did not decode the BCCH: " << out.substr(0, 400);

    // SIB1.
    EXPECT_TRUE(has(out, "systemInformationBlockType1")) << out;
    // PLMN 208 93: the first five MCC and MNC digits of the capture.
    std::string digits;
    for (size_t pos = 0;
         digits.size() < 5 && (pos = out.find("MCC-MNC-Digit: ", pos)) != std::string::npos; pos++)
        digits += out[pos + 15];
    EXPECT_EQ(digits, "20893");
    EXPECT_TRUE(has(out, "trackingAreaCode: 1234 [bit length 16")) << out;
    // 0x1A2D0 << 8 | 1.
    EXPECT_TRUE(has(out, "cellIdentity: 1a2d0010 [bit length 28")) << out;
    EXPECT_TRUE(has(out, "decimal value 27447297]")) << out;
    EXPECT_TRUE(has(out, "freqBandIndicator: 64")) << out;
    EXPECT_TRUE(has(out, "freqBandIndicator-v9e0: 66")) << out;
    EXPECT_TRUE(has(out, "si-WindowLength: ms40 (6)")) << out;
    EXPECT_TRUE(has(out, "systemInfoValueTag: 5")) << out;
    EXPECT_TRUE(has(out, "si-Periodicity: rf16 (1)")) << out;
    EXPECT_TRUE(has(out, "si-Periodicity: rf64 (3)")) << out;
    EXPECT_TRUE(has(out, "SIB-Type: sibType3 (0)")) << out;
    EXPECT_TRUE(has(out, "SIB-Type-v12j0: sibType24-v1530 (3)")) << out;
    EXPECT_TRUE(has(out, "SIB-Type-v12j0: sibType30-v1700 (10)")) << out;
    EXPECT_TRUE(has(out, "cellBarred: notBarred (1)")) << out;
    // SIB2 as configured.
    EXPECT_TRUE(has(out, "sib2")) << out;
    EXPECT_TRUE(has(out, "numberOfRA-Preambles: n52")) << out;
    EXPECT_TRUE(has(out, "defaultPagingCycle: rf128")) << out;
    EXPECT_TRUE(has(out, "modificationPeriodCoeff: n4")) << out;
    EXPECT_TRUE(has(out, "rootSequenceIndex: 204")) << out;
    EXPECT_TRUE(has(out, "referenceSignalPower: -29")) << out;
    // The test cells take SRS bandwidth configuration 7 (it fits every
    // bandwidth).
    EXPECT_TRUE(has(out, "srs-BandwidthConfig: bw7")) << out;
    EXPECT_TRUE(has(out, "p0-NominalPUSCH: -96")) << out;
    EXPECT_TRUE(has(out, "t300: ms1000")) << out;
    EXPECT_TRUE(has(out, "additionalSpectrumEmission: 1")) << out;
    EXPECT_TRUE(has(out, "timeAlignmentTimerCommon: infinity")) << out;
    EXPECT_TRUE(has(out, "sib3")) << out;
    EXPECT_TRUE(has(out, "sib24-v1530")) << out;
    EXPECT_FALSE(has(out, "Malformed")) << out;

    // A TDD cell whose special subframe pattern 9 needs the Release 11 field,
    // on 5G core PLMNs as well.
    lte_cell_end(cell);
    cell = nullptr;
    enb_config_free(cfg);
    cfg = nullptr;
    std::string keys = si_keys();
    keys = keys.substr(0, keys.size() - 2) + ", nr_pdcp_config: {} }]";
    c = make(keys + ", dl_earfcn: 38000, uldl_config: 2, sp_config: 9, plmn_list_5gc:"
                    " [{ plmn_ids: [{ plmn: '00101', reserved: false }], tac: 0xABCDE }]",
             "mme_list: [{ mme_addr: '127.0.1.100' }], amf_list: [{ amf_addr: '127.0.1.101' }],");
    ASSERT_NE(c, nullptr);
    const std::string pcap2 = write_pcap(c);
    const std::string out2 = tshark_decode(pcap2);
    unlink(pcap2.c_str());
    EXPECT_TRUE(has(out2, "subframeAssignment: sa2")) << out2;
    EXPECT_TRUE(has(out2, "specialSubframePatterns: ssp5")) << out2;
    EXPECT_TRUE(has(out2, "specialSubframePatterns-v1130: ssp9")) << out2;
    EXPECT_TRUE(has(out2, "cellAccessRelatedInfo-5GC-r15")) << out2;
    EXPECT_TRUE(has(out2, "trackingAreaCode-5GC-r15: 0abcde")) << out2;
    EXPECT_TRUE(has(out2, "cellBarred-5GC-r15: notBarred")) << out2;
    EXPECT_FALSE(has(out2, "Malformed")) << out2;
}

} // namespace
