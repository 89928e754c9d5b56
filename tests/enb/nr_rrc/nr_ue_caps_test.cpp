// NR UE capabilities: UE-NR-Capability values written in value notation,
// encoded with the project's encoder (and, for one of them, read back by
// tshark's nr-rrc dissector), parsed into the UE's capability record.
#include "enb/nr_rrc/nr_ue_caps.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/log.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_dl_bwp.h"
#include "enb/nr_cell/nr_ul_bwp.h"
#include "enb/nr_rrc/nr_ue.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

std::vector<uint8_t>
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
    EXPECT_GT(n, 0) << text;
    std::vector<uint8_t> out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

std::string
hex(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02X", x);
        s += b;
    }
    return s;
}

const char *kRohcNone = "supportedROHC-Profiles { profile0x0000 FALSE, profile0x0001 FALSE,"
                        " profile0x0002 FALSE, profile0x0003 FALSE, profile0x0004 FALSE,"
                        " profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE,"
                        " profile0x0103 FALSE, profile0x0104 FALSE }";

// A UE-NR-Capability of release @p rel with the PDCP part @p pdcp, the RF
// part @p rf and @p tail (further components, each with a leading comma).
std::string
nr_cap(const std::string &rel, const std::string &rf, const std::string &tail = "",
       const std::string &pdcp = "")
{
    return "{ accessStratumRelease " + rel + ", pdcp-Parameters { " +
           (pdcp.empty() ? std::string(kRohcNone) + ", maxNumberROHC-ContextSessions cs2" : pdcp) +
           " }, phy-Parameters { }, rf-Parameters { " + rf + " }" + tail + " }";
}

// Two NR band-78 carriers: feature-set combination 0 names DL set 1 (two CCs
// of 4 and 2 layers at 30 kHz, 100 MHz) and UL set 1 (one CC, 2 layers).
const std::string kFeatureSets =
        ", featureSets { featureSetsDownlink { { featureSetListPerDownlinkCC { 1, 2 }, "
        "scalingFactor f0p4 } },"
        " featureSetsDownlinkPerCC { { supportedSubcarrierSpacingDL kHz30, supportedBandwidthDL "
        "fr1: mhz100,"
        " maxNumberMIMO-LayersPDSCH fourLayers, supportedModulationOrderDL qam256 },"
        " { supportedSubcarrierSpacingDL kHz30, supportedBandwidthDL fr1: mhz40,"
        " maxNumberMIMO-LayersPDSCH twoLayers, supportedModulationOrderDL qam256 } },"
        " featureSetsUplink { { featureSetListPerUplinkCC { 1 }, scalingFactor f0p4,"
        " supportedSRS-Resources { maxNumberAperiodicSRS-PerBWP n4, "
        "maxNumberAperiodicSRS-PerBWP-PerSlot 1,"
        " maxNumberPeriodicSRS-PerBWP n2, maxNumberPeriodicSRS-PerBWP-PerSlot 2,"
        " maxNumberSemiPersistentSRS-PerBWP n1, maxNumberSemiPersistentSRS-PerBWP-PerSlot 1,"
        " maxNumberSRS-Ports-PerResource n2 } } },"
        " featureSetsUplinkPerCC { { supportedSubcarrierSpacingUL kHz30, supportedBandwidthUL fr1: "
        "mhz100,"
        " mimo-CB-PUSCH { maxNumberMIMO-LayersCB-PUSCH twoLayers, maxNumberSRS-ResourcePerSet 1 },"
        " supportedModulationOrderUL qam64 } } },"
        " featureSetCombinations { { { nr: { downlinkSetNR 1, uplinkSetNR 1 } } } }";

// A band combination of @p n band-78 entries naming feature-set combination
// @p fsc.
std::string
band_comb(int n, int fsc)
{
    std::string s = "{ bandList { ";
    for (int i = 0; i < n; i++)
        s += std::string(i ? ", " : "") +
             "nr: { bandNR 78, ca-BandwidthClassDL-NR a, ca-BandwidthClassUL-NR a }";
    return s + " }, featureSetCombination " + std::to_string(fsc) + " }";
}

struct MemLog {
    MemLog()
    {
        log = lte_log_new(0);
        f = open_memstream(&buf, &size);
        log->file = f;
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    }
    ~MemLog()
    {
        log->file = nullptr;
        fclose(f);
        free(buf);
        lte_log_free(log);
    }
    MemLog(const MemLog &) = delete;
    MemLog &operator=(const MemLog &) = delete;
    std::string text()
    {
        fflush(f);
        return std::string(buf, size);
    }
    bool has(const std::string &s)
    {
        return text().find(s) != std::string::npos;
    }
    LogCtx *log = nullptr;
    FILE *f = nullptr;
    char *buf = nullptr;
    size_t size = 0;
};

class NrUeCapsTest : public NrCellEnb
{
  protected:
    void SetUp() override
    {
        NrCellEnb::SetUp();
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        ue = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        ue->c.log = mlog.log;
    }
    void TearDown() override
    {
        if (ue)
            nr_ue_free(ue);
        NrCellEnb::TearDown();
    }
    int parse(const std::string &text)
    {
        const std::vector<uint8_t> b = uper(asn1_type_nr_rrc_UE_NR_Capability, text);
        return nr_parse_ue_nr_capability(&ue->caps, &ue->c, b.data(), (int)b.size());
    }
    MemLog mlog;
    NrUeCtx *ue = nullptr;
};

const std::string kBand78 = "supportedBandListNR { { bandNR 78 } }";

// accessStratumRelease and the cell's ignore_ue_as_release.
TEST_F(NrUeCapsTest, ReleaseMapping)
{
    const struct {
        const char *rel;
        int ignore;
        int want;
    } cases[] = {
            {"rel15", 0, 7}, {"rel16", 0, 8}, {"rel17", 0, 9}, {"rel18", 0, 10}, {"rel15", 1, 10}};
    for (const auto &k : cases) {
        nr_cell(0)->cell_common.ignore_ue_as_release = (uint8_t)k.ignore;
        ASSERT_EQ(parse(nr_cap(k.rel, kBand78)), 0) << k.rel;
        EXPECT_EQ(ue->caps.release, k.want) << k.rel << " ignore " << k.ignore;
        EXPECT_EQ(ue->caps.parsed, 1);
    }
}

// The ROHC items are taken only with a valid context-session index.
TEST_F(NrUeCapsTest, RohcSpareIndexLeavesRohcOff)
{
    const std::string on = "supportedROHC-Profiles { profile0x0000 FALSE, profile0x0001 TRUE,"
                           " profile0x0002 FALSE, profile0x0003 FALSE, profile0x0004 TRUE,"
                           " profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE,"
                           " profile0x0103 FALSE, profile0x0104 FALSE }";
    const struct {
        const char *sessions;
        int max;
        uint8_t p1, p4, cont;
    } cases[] = {{"cs16", 16, 1, 1, 1}, {"cs16384", 16384, 1, 1, 1}, {"spare1", 0, 0, 0, 0}};
    for (const auto &k : cases) {
        ASSERT_EQ(parse(nr_cap("rel15", kBand78, "",
                               on + ", maxNumberROHC-ContextSessions " + k.sessions +
                                       ", continueROHC-Context supported, shortSN supported")),
                  0);
        EXPECT_EQ(ue->caps.max_rohc_contexts, k.max) << k.sessions;
        EXPECT_EQ(ue->caps.rohc_profiles[0], k.p1) << k.sessions;
        EXPECT_EQ(ue->caps.rohc_profiles[1], 0) << k.sessions;
        EXPECT_EQ(ue->caps.rohc_profiles[2], k.p4) << k.sessions;
        EXPECT_EQ(ue->caps.continue_rohc, k.cont) << k.sessions;
        EXPECT_EQ(ue->caps.pdcp_short_sn, 1);
    }
}

// Gap pattern n is bit 31 - n; patterns 0 and 1 always; the leftmost bit of
// supportedGapPattern is pattern 2, that of supportedGapPattern-r16 pattern 24.
TEST_F(NrUeCapsTest, GapPatternMask)
{
    const struct {
        std::string meas;
        uint32_t want;
    } cases[] = {
            {"", 0xC0000000u},
            {", measAndMobParameters { measAndMobParametersCommon { supportedGapPattern "
             "'1000000000000000000001'B } }",
             0xC0000000u | 1u << (31 - 2) | 1u << (31 - 23)},
            {", measAndMobParameters { measAndMobParametersCommon { supportedGapPattern-r16 "
             "'01'B } }",
             0xC0000000u | 1u << (31 - 25)},
    };
    for (const auto &k : cases) {
        ASSERT_EQ(parse(nr_cap("rel16", kBand78, k.meas)), 0) << k.meas;
        EXPECT_EQ(ue->caps.gap_pattern_mask, k.want) << k.meas;
    }
}

// Per band: power class, channel bandwidths, per-band flags.
TEST_F(NrUeCapsTest, Bands)
{
    ASSERT_EQ(parse(nr_cap("rel16",
                           "supportedBandListNR { { bandNR 78, pusch-256QAM supported,"
                           " ue-PowerClass pc2, channelBWs-DL fr1: { scs-30kHz '1000000001'B } },"
                           " { bandNR 257, ue-PowerClass pc1 }, { bandNR 3 } }")),
              0);
    ASSERT_EQ(ue->caps.band_count, 3);
    const NrUeBandCaps *b78 = nr_ue_caps_find_band(&ue->caps, 78);
    const NrUeBandCaps *b257 = nr_ue_caps_find_band(&ue->caps, 257);
    const NrUeBandCaps *b3 = nr_ue_caps_find_band(&ue->caps, 3);
    ASSERT_TRUE(b78 && b257 && b3);
    EXPECT_EQ(nr_ue_caps_find_band(&ue->caps, 41), nullptr);
    EXPECT_EQ(b78->max_ul_power, 26);
    EXPECT_EQ(b257->max_ul_power, 55);
    EXPECT_EQ(b3->max_ul_power, 23);
    EXPECT_EQ(b78->pusch_256qam, 1);
    EXPECT_EQ(b3->pusch_256qam, 0);
    // 30 kHz: 5 MHz (bit 14), 80 MHz (bit 2) and 100 MHz (bit 0); the
    // others keep the default.
    EXPECT_EQ(b78->bw_dl[1], (1u << 14) | (1u << 2) | 1u);
    EXPECT_EQ(b78->bw_dl[0], 0x7EB5);
    EXPECT_EQ(b257->bw_dl[0], 14);
    EXPECT_EQ(b78->pdsch_rep_num, 255);
}

// Band combinations with their feature sets resolved, and the refusals.
TEST_F(NrUeCapsTest, BandCombinations)
{
    const std::string two = kBand78 + ", supportedBandCombinationList { " + band_comb(1, 0) + ", " +
                            band_comb(2, 0) + " }";
    // The first combination fits; the second has two bands for a one-band
    // feature-set combination: the whole list is refused.
    ASSERT_EQ(parse(nr_cap("rel15",
                           kBand78 + ", supportedBandCombinationList { " + band_comb(1, 0) + " }",
                           kFeatureSets)),
              0);
    ASSERT_EQ(ue->caps.band_comb_count, 1);
    ASSERT_EQ(ue->caps.fs_dl_count, 1);
    EXPECT_EQ(ue->caps.fs_dl[0].n_cc, 2);
    EXPECT_EQ(ue->caps.fs_dl[0].mimo[0], 4);
    EXPECT_EQ(ue->caps.fs_dl[0].mimo[1], 2);
    EXPECT_EQ(ue->caps.fs_dl[0].scs, 1);
    ASSERT_EQ(ue->caps.fs_ul_count, 1);
    EXPECT_EQ(ue->caps.fs_ul[0].cb_layers, 2);
    EXPECT_EQ(ue->caps.fs_ul[0].srs_aperiodic, 4);
    EXPECT_EQ(ue->caps.fs_ul[0].srs_periodic, 2);
    EXPECT_EQ(ue->caps.fs_ul[0].srs_ports, 1);
    BandComb *bc = &ue->caps.band_combs[0];
    ASSERT_EQ(bc->count, 1);
    EXPECT_EQ(bc->bands[0].nr, 1);
    EXPECT_EQ(bc->bands[0].srs_switch, 4);
    ASSERT_EQ(bc->bands[0].n_dl, 1);
    EXPECT_EQ(bc->bands[0].dl[0].fs_index, 1);
    EXPECT_EQ(nr_caps_resolve_feature_sets(&ue->caps, nullptr, bc, 1), 0);
    EXPECT_EQ(bc->bands[0].dl[0].n_cc_dl, 2);
    EXPECT_EQ(bc->bands[0].dl[0].mimo[0], 4);
    EXPECT_EQ(bc->bands[0].ul[0].mimo_ul, 2);
    char buf[64];
    nr_ue_caps_print_fs_dl(buf, sizeof(buf), &ue->caps, 78);
    EXPECT_STREQ(buf, "MIMO 4/2, 100 MHz, SCS 30 kHz");
    nr_ue_caps_print_fs_ul(buf, sizeof(buf), &ue->caps, 78);
    EXPECT_STREQ(buf, "MIMO 2, 100 MHz, SCS 30 kHz");
    nr_ue_caps_print_fs_dl(buf, sizeof(buf), &ue->caps, 1);
    EXPECT_STREQ(buf, "N/A");

    const struct {
        std::string rf;
        int want;
        const char *line;
    } bad[] = {
            {two, -1,
             "NR_UE Capability : FeatureSetCombination and corresponding BandCombination have not "
             "the same number of bands\n"},
            {kBand78 + ", supportedBandCombinationList { " + band_comb(1, 3) + " }", -1,
             "NR_UE Capability: FeatureSetCombination index out of bounds\n"},
    };
    for (const auto &k : bad) {
        ASSERT_EQ(parse(nr_cap("rel15", k.rf, kFeatureSets)), 0);
        EXPECT_EQ(ue->caps.band_comb_count, k.want);
        EXPECT_EQ(ue->caps.band_combs, nullptr);
        EXPECT_TRUE(mlog.has(k.line)) << mlog.text();
    }
}

// NR-DC combinations from v1560: one element short leaves NR-DC
// unsupported while the base list stays.
TEST_F(NrUeCapsTest, NrdcListOneShort)
{
    const std::string base = kBand78 + ", supportedBandCombinationList { " + band_comb(1, 0) +
                             ", " + band_comb(1, 0) + " }";
    const std::string dc = "{ ca-ParametersNRDC { } }";
    ASSERT_EQ(parse(nr_cap("rel15", base + ", supportedBandCombinationList-v1560 { " + dc + " }",
                           kFeatureSets)),
              0);
    EXPECT_EQ(ue->caps.band_comb_count, 2);
    EXPECT_EQ(ue->caps.nrdc_band_comb_count, -1);
    EXPECT_TRUE(mlog.has("NR_UE Capability: Wrong number of elements in "
                         "BandCombinationList-v1560, ignore IE\n"))
            << mlog.text();
    ASSERT_EQ(
            parse(nr_cap("rel15", base + ", supportedBandCombinationList-v1560 { " + dc + ", {} }",
                         kFeatureSets)),
            0);
    EXPECT_EQ(ue->caps.nrdc_band_comb_count, 1);
}

// Voice over NR from the extension chain.
TEST_F(NrUeCapsTest, ImsVoiceByExtension)
{
    const struct {
        std::string ext;
        uint8_t want;
    } cases[] = {
            {"", 0},
            {", nonCriticalExtension { }", 3},
            {", nonCriticalExtension { nonCriticalExtension { } }", 0},
            {", nonCriticalExtension { nonCriticalExtension { ims-Parameters {"
             " ims-ParametersFRX-Diff { voiceOverNR supported } } } }",
             3},
    };
    for (const auto &k : cases) {
        ASSERT_EQ(parse(nr_cap("rel15", kBand78, k.ext)), 0) << k.ext;
        EXPECT_EQ(ue->caps.ims_voice, k.want) << k.ext;
    }
}

// A container that does not decode leaves the record as it was.
TEST_F(NrUeCapsTest, UndecodableContainerRejected)
{
    ASSERT_EQ(parse(nr_cap("rel16", kBand78)), 0);
    std::vector<uint8_t> b = uper(
            asn1_type_nr_rrc_UE_NR_Capability,
            nr_cap("rel17", kBand78 + ", supportedBandCombinationList { " + band_comb(1, 0) + " }",
                   kFeatureSets));
    ASSERT_GT(b.size(), 8u);
    for (size_t len : {b.size() / 2, (size_t)1}) {
        EXPECT_EQ(nr_parse_ue_nr_capability(&ue->caps, &ue->c, b.data(), (int)len), -1);
        EXPECT_EQ(ue->caps.release, 8);
        EXPECT_EQ(ue->caps.band_count, 1);
        EXPECT_EQ(ue->caps.band_comb_count, 0);
    }
    EXPECT_TRUE(mlog.has("NR_UE_NR_Capability: ASN1 decode error\n")) << mlog.text();
}

// The container list: parsed, stored, merged by RAT type.
TEST_F(NrUeCapsTest, StoreContainers)
{
    const std::vector<uint8_t> cap =
            uper(asn1_type_nr_rrc_UE_NR_Capability, nr_cap("rel16", kBand78));
    const std::string list = "{ { rat-Type nr, ue-CapabilityRAT-Container '" + hex(cap) +
                             "'H }, { rat-Type eutra-nr, ue-CapabilityRAT-Container '00'H } }";
    void *v = nullptr;
    ASN1Error err = {};
    ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, list.c_str(),
                               list.size(), &err),
              0)
            << err.message;
    const auto *l = static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(v);
    nr_ue_store_capability_containers(ue, l);
    EXPECT_EQ(ue->caps.release, 8);
    EXPECT_EQ(ue->cap_rat_held, NR_CAP_RAT_NR | NR_CAP_RAT_EUTRA_NR);
    nr_ue_store_capability_containers(ue, l);
    const auto *st = static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(ue->cap_containers);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->count, 2u);       // replaced, not appended
    EXPECT_EQ(ue->cap_complete, 1); // no E-UTRA parameters reported
    asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, v);
}

// RedCap kinds: eRedCap limits of a 30 kHz cell; refused once the UE holds
// periodic resources.
TEST_F(NrUeCapsTest, RedcapKind)
{
    // A cell whose BWPs are all for normal UEs refuses the kind.
    NrCell *cell = nr_cell(0);
    ASSERT_EQ(cell->dl_bwp[0].access, NR_BWP_ACCESS_NORMAL);
    EXPECT_EQ(nr_ue_set_redcap_type(ue, NR_REDCAP_KIND_REDCAP, 0), -1);
    EXPECT_EQ(ue->redcap_type, 0);
    EXPECT_TRUE(mlog.has("RedCap kind 1: no BWP of the cell serves it\n")) << mlog.text();
    for (int i = 0; i < cell->dl_bwp_count; i++)
        cell->dl_bwp[i].access = NR_BWP_ACCESS_ALL;
    for (int i = 0; i < cell->ul_bwp_count; i++)
        cell->ul_bwp[i].access = NR_UL_BWP_ACCESS_ALL;
    ASSERT_EQ(nr_ue_set_redcap_type(ue, NR_REDCAP_KIND_EREDCAP, 0), 0);
    EXPECT_EQ(ue->redcap_type, NR_REDCAP_KIND_EREDCAP);
    EXPECT_EQ(ue->dl_cap_limit.max_prb, 12);
    EXPECT_EQ(ue->dl_cap_limit.max_rate, 639);
    EXPECT_EQ(ue->ul_cap_limit.max_prb, 12);
    EXPECT_EQ(ue->ul_cap_limit.max_rate, 684);
    EXPECT_EQ(ue->c.max_drb_count, 8);
    ASSERT_EQ(nr_ue_set_redcap_type(ue, NR_REDCAP_KIND_REDCAP, 1), 0);
    EXPECT_EQ(ue->dl_cap_limit.max_prb, 275);
    EXPECT_EQ(ue->dl_cap_limit.max_rate, 2147483647);
    ue->ded_resources = 1;
    EXPECT_EQ(nr_ue_set_redcap_type(ue, NR_REDCAP_KIND_EREDCAP, 0), -1);
    EXPECT_EQ(ue->redcap_type, NR_REDCAP_KIND_REDCAP);
    EXPECT_TRUE(mlog.has("Inconsistent RedCap capabilities for non-RedCap access\n"))
            << mlog.text();
    EXPECT_EQ(nr_ue_set_redcap_type(ue, NR_REDCAP_KIND_REDCAP, 0), 0); // already applied
    ue->ded_resources = 0;
}

// NR-DC band combinations against the PCell (band 78) and a candidate.
TEST_F(NrUeCapsTest, NrdcBandCombinationCheck)
{
    const struct {
        std::string combs; // base list, all NR-DC
        int want;
    } cases[] = {
            {band_comb(1, 1), 0}, // one band: no room for the candidate
            {band_comb(2, 0), 1}, // two band-78 carriers
            {"{ bandList { nr: { bandNR 78, ca-BandwidthClassDL-NR a, ca-BandwidthClassUL-NR a },"
             " nr: { bandNR 41, ca-BandwidthClassDL-NR a, ca-BandwidthClassUL-NR a } },"
             " featureSetCombination 0 }",
             0}, // the second band is not the candidate's
    };
    const std::string fs2 =
            ", featureSets { featureSetsDownlink { { featureSetListPerDownlinkCC { 1 }, "
            "scalingFactor f0p4 } },"
            " featureSetsDownlinkPerCC { { supportedSubcarrierSpacingDL kHz30, "
            "supportedBandwidthDL fr1: mhz100,"
            " maxNumberMIMO-LayersPDSCH fourLayers,"
            " supportedModulationOrderDL qam256 } },"
            " featureSetsUplink { { featureSetListPerUplinkCC { 1 }, scalingFactor f0p4 } },"
            " featureSetsUplinkPerCC { { supportedSubcarrierSpacingUL kHz30, supportedBandwidthUL "
            "fr1: mhz100,"
            " supportedModulationOrderUL qam64 } } },"
            " featureSetCombinations { { { nr: { downlinkSetNR 1, uplinkSetNR 1 } },"
            " { nr: { downlinkSetNR 1, uplinkSetNR 1 } } },"
            " { { nr: { downlinkSetNR 1, uplinkSetNR 1 } } } }";
    for (const auto &k : cases) {
        const std::string &c = k.combs;
        const std::string rfp =
                kBand78 + ", supportedBandCombinationList { " + c +
                " }, supportedBandCombinationList-v1560 { { ca-ParametersNRDC { } } }";
        std::vector<uint8_t> b = uper(asn1_type_nr_rrc_UE_NR_Capability, nr_cap("rel15", rfp, fs2));
        void *v = nullptr;
        const std::string list =
                "{ { rat-Type nr, ue-CapabilityRAT-Container '" + hex(b) + "'H } }";
        ASN1Error err = {};
        ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList,
                                   list.c_str(), list.size(), &err),
                  0);
        ASSERT_EQ(nr_parse_ue_nr_capability_containers(
                          ue, static_cast<NrRrc_UE_CapabilityRAT_ContainerList *>(v)),
                  0);
        asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, v);
        ASSERT_EQ(ue->caps.nrdc_band_comb_count, 1) << k.combs;
        EXPECT_EQ(nr_ue_check_nrdc_band_comb(ue, nr_cell(0), 1) != 0, k.want != 0) << k.combs;
    }
}

// tshark reads the encoded capability as the value notation says.
TEST_F(NrUeCapsTest, EncodedCapabilityMatchesTshark)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark not installed: skipped";
    const std::vector<uint8_t> cap =
            uper(asn1_type_nr_rrc_UE_NR_Capability,
                 nr_cap("rel16", "supportedBandListNR { { bandNR 78, ue-PowerClass pc2 } }",
                        ", measAndMobParameters { measAndMobParametersCommon { supportedGapPattern "
                        "'1000000000000000000001'B } }"));
    const std::vector<uint8_t> msg =
            uper(asn1_type_nr_rrc_UL_DCCH_Message,
                 "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier 0,"
                 " criticalExtensions ueCapabilityInformation: { ue-CapabilityRAT-ContainerList { {"
                 " rat-Type nr, ue-CapabilityRAT-Container '" +
                         hex(cap) + "'H } } } } }");
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.ul.dcch", msg.data(), msg.size());
    EXPECT_NE(out.find("accessStratumRelease: rel16"), std::string::npos) << out;
    EXPECT_NE(out.find("ue-PowerClass: pc2"), std::string::npos) << out;
    // Patterns 2 and 23: the first and last of the 22 bits.
    EXPECT_NE(out.find("1000 0000  0000 0000  0000 01.."), std::string::npos) << out;
    ASSERT_EQ(nr_parse_ue_nr_capability(&ue->caps, &ue->c, cap.data(), (int)cap.size()), 0);
    EXPECT_EQ(ue->caps.release, 8);
    EXPECT_EQ(ue->caps.bands[0].max_ul_power, 26);
    EXPECT_EQ(ue->caps.gap_pattern_mask, 0xC0000000u | 1u << 29 | 1u << 8);
}

} // namespace
