// UE capability decoding: UE-EUTRA-Capability values written here as Erlang
// terms and encoded by Erlang's asn1 (UPER) from the 3GPP module, decoded by
// ours and compared item by item; categories against TS 36.306 rows typed
// here; band combinations, forced capabilities, decoding errors, the stored
// messages with their pending RATs, the containers to and from the core
// network, multi-band conversion, per-cell choices, copy and free.
#include "enb/lte_rrc/ue_caps.h"

#include "../lte_cell/lte_cell_fixture.h"
#include "../lte_cell/ue_fixture.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"

#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using norvex_test::UeRegistryFixture;

namespace
{

// Checks the UE capability decoder against values it did not encode itself. all_values and
// mrdc_values give named Erlang terms; encode_all has an external script turn them into UPER
// bytes, and g_values keeps those under their names. If the ASN.1 module or Erlang is missing,
// g_skip holds the reason and SetUp skips the test. A test creates a UE, decodes a value by name,
// or wraps the bytes with cap_info to go through the stored-message path, and then compares fields
// in the UE context. ForcedCapKeysTest, near the end, takes its capability from text in the cell
// configuration and needs no Erlang.
typedef std::vector<uint8_t> Bytes;

/* ---- Erlang terms of UE-EUTRA-Capability ---- */

const char *const kRohcNone =
        "#{'profile0x0001-r15' => false, 'profile0x0002-r15' => false, 'profile0x0003-r15' => "
        "false, "
        "'profile0x0004-r15' => false, 'profile0x0006-r15' => false, 'profile0x0101-r15' => false, "
        "'profile0x0102-r15' => false, 'profile0x0103-r15' => false, 'profile0x0104-r15' => false}";
// Profiles 0x0001 and 0x0002 are the two set here. The basic test reads them back as the mask 3,
// that is bits 0 and 1, so changing this text means changing that number.
const char *const kRohc12 =
        "#{'profile0x0001-r15' => true, 'profile0x0002-r15' => true, 'profile0x0003-r15' => false, "
        "'profile0x0004-r15' => false, 'profile0x0006-r15' => false, 'profile0x0101-r15' => false, "
        "'profile0x0102-r15' => false, 'profile0x0103-r15' => false, 'profile0x0104-r15' => false}";

// The fields every step of the non-critical extension chain must carry.
const std::vector<std::pair<std::string, std::string>> kChain = {
        {"v920", "'phyLayerParameters-v920' => #{}, 'interRAT-ParametersGERAN-v920' => #{}, "
                 "'csg-ProximityIndicationParameters-r9' => #{}, "
                 "'neighCellSI-AcquisitionParameters-r9' => #{}, 'son-Parameters-r9' => #{}"},
        {"v940", ""},
        {"v1020", ""},
        {"v1060", ""},
        {"v1090", ""},
        {"v1130", "'pdcp-Parameters-v1130' => #{}, 'rf-Parameters-v1130' => #{}, "
                  "'measParameters-v1130' => #{}, 'interRAT-ParametersCDMA2000-v1130' => #{}, "
                  "'otherParameters-r11' => #{}"},
        {"v1170", ""},
        {"v1180", ""},
        {"v11a0", ""},
        {"v1250", ""},
        {"v1260", ""},
        {"v1270", ""},
        {"v1280", ""},
        {"v1310", "'pdcp-Parameters-v1310' => #{}, 'rlc-Parameters-v1310' => #{}, "
                  "'interRAT-ParametersWLAN-r13' => #{}, 'wlan-IW-Parameters-v1310' => #{}, "
                  "'lwip-Parameters-r13' => #{}"},
        {"v1320", ""},
        {"v1330", ""},
        {"v1340", ""},
        {"v1350", "'ce-Parameters-v1350' => #{}"},
        {"v1360", ""},
        {"v1430", "'phyLayerParameters-v1430' => #{}, 'rlc-Parameters-v1430' => #{}, "
                  "'otherParameters-v1430' => #{}, 'ce-Parameters-v1430' => #{}"},
        {"v1440", "'lwa-Parameters-v1440' => #{}, 'mac-Parameters-v1440' => #{}"},
        {"v1450", "'otherParameters-v1450' => #{}"},
        {"v1460", "'otherParameters-v1460' => #{}"},
        {"v1510", ""},
        {"v1520", "'measParameters-v1520' => #{}"},
        {"v1530", ""},
        {"v1540", "'otherParameters-v1540' => #{}"},
        {"v1550", "'phyLayerParameters-v1550' => #{}, 'mac-Parameters-v1550' => #{}, "
                  "'fdd-Add-UE-EUTRA-Capabilities-v1550' => #{}, "
                  "'tdd-Add-UE-EUTRA-Capabilities-v1550' => #{}"},
};

// The chain from v920 up to the last step named in @p fields (or @p upto),
// each step with its mandatory fields and those given.
std::string
chain(const std::map<std::string, std::string> &fields, const std::string &upto = "")
{
    // Index 0 is the fallback, so with no known step named the result is still one v920 step with
    // its mandatory fields. A key that is not in kChain is passed over without an error, which
    // means a misspelt step name silently loses its fields.
    size_t last = 0;
    // The loop runs on after a match, so the latest step wins, whether it comes from fields or
    // from upto. With fields for v1020 and v1180 and upto v1250, last is the index of v1250, and
    // the steps without fields in between are still written.
    for (size_t i = 0; i < kChain.size(); i++)
        if (fields.count(kChain[i].first) || kChain[i].first == upto)
            last = i;
    std::string out;
    // Built from the innermost step outwards, since a step has to contain the finished text of the
    // next one. For v1020 alone, last is 2: first the v1020 map, then a v940 map holding just the
    // link to it, then v920 with its mandatory fields and the link. The test i-- > 0 lets the
    // unsigned index reach 0 without wrapping round.
    for (size_t i = last + 1; i-- > 0;) {
        std::vector<std::string> parts;
        if (!kChain[i].second.empty())
            parts.push_back(kChain[i].second);
        auto f = fields.find(kChain[i].first);
        if (f != fields.end() && !f->second.empty())
            parts.push_back(f->second);
        // The text is empty on the first pass alone, because even a step without fields yields
        // "#{}". The innermost step therefore gets no link and the ones around it do, which keeps
        // the nesting unbroken across empty steps.
        if (!out.empty())
            parts.push_back("nonCriticalExtension => " + out);
        std::string m = "#{";
        for (size_t k = 0; k < parts.size(); k++)
            m += (k ? ", " : "") + parts[k];
        out = m + "}";
    }
    return out;
}

// The late chain (UE-EUTRA-Capability-v9a0-IEs onwards) up to the last step
// named, encoded by Erlang as the octets of lateNonCriticalExtension.
const std::vector<std::pair<std::string, std::string>> kLateChain = {
        {"v9a0", ""},
        {"v9c0", ""},
        {"v9d0", ""},
        {"v9e0", ""},
        {"v9h0", ""},
        {"v10c0", ""},
        {"v10f0", ""},
        {"v10i0", ""},
        {"v11d0", ""},
        {"v11x0", ""},
        {"v12b0", ""},
        {"v12x0", ""},
        {"v1370", ""},
        {"v1380", "'fdd-Add-UE-EUTRA-Capabilities-v1380' => #{'ce-Parameters-v1380' => #{}}, "
                  "'tdd-Add-UE-EUTRA-Capabilities-v1380' => #{'ce-Parameters-v1380' => #{}}"},
};

// Nests the steps as chain does but returns a ready field, not a map, to be placed in the v940
// step of chain. The Enc call makes the nested value an octet string of its own, which is why
// UE-EUTRA-Capability-v9a0-IEs is also among the types handed to the encoder. Naming v1380 or a
// field of it pulls in the two mandatory FDD and TDD additions.
std::string
late_chain(const std::map<std::string, std::string> &fields)
{
    size_t last = 0;
    for (size_t i = 0; i < kLateChain.size(); i++)
        if (fields.count(kLateChain[i].first))
            last = i;
    std::string out;
    for (size_t i = last + 1; i-- > 0;) {
        std::vector<std::string> parts;
        if (!kLateChain[i].second.empty())
            parts.push_back(kLateChain[i].second);
        auto f = fields.find(kLateChain[i].first);
        if (f != fields.end() && !f->second.empty())
            parts.push_back(f->second);
        if (!out.empty())
            parts.push_back("nonCriticalExtension => " + out);
        std::string m = "#{";
        for (size_t k = 0; k < parts.size(); k++)
            m += (k ? ", " : "") + parts[k];
        out = m + "}";
    }
    return "'lateNonCriticalExtension' => Enc('UE-EUTRA-Capability-v9a0-IEs', " + out + ")";
}

struct BandTerm {
    int band;
    // True means the UE works in this band in half duplex only. The half-duplex type tests rely on
    // it through the value cat_m1_m1.
    bool half_duplex;
};

// A UE-EUTRA-Capability term.
std::string
cap_term(const std::string &release, int category, const std::vector<BandTerm> &bands,
         const std::string &extra = "", const std::string &nce = "", const char *rohc = kRohcNone)
{
    // The two lists grow together: RRC wants one measurement entry for a supported band, in the
    // same order. A band added to one list alone would make a value that a real UE may not send.
    std::string bl, ml;
    for (size_t i = 0; i < bands.size(); i++) {
        bl += std::string(i ? ", " : "") + "#{bandEUTRA => " + std::to_string(bands[i].band) +
              ", halfDuplex => " + (bands[i].half_duplex ? "true" : "false") + "}";
        ml += std::string(i ? ", " : "") +
              "#{interFreqBandList => [#{interFreqNeedForGaps => true}]}";
    }
    std::string t = "#{accessStratumRelease => " + release + ", 'ue-Category' => " +
                    std::to_string(category) +
                    ", 'pdcp-Parameters' => #{'supportedROHC-Profiles' => " + rohc +
                    "}, 'phyLayerParameters' => #{'ue-TxAntennaSelectionSupported' => false, "
                    "'ue-SpecificRefSigsSupported' => true}, 'rf-Parameters' => "
                    "#{'supportedBandListEUTRA' => [" +
                    bl + "]}, measParameters => #{'bandListEUTRA' => [" + ml +
                    "]}, 'interRAT-Parameters' => #{}";
    // Both optional texts come without a leading comma. The first is a run of root fields such as
    // the feature group string; the second is a whole map, normally the result of chain, and
    // becomes the outermost nonCriticalExtension.
    if (!extra.empty())
        t += ", " + extra;
    if (!nce.empty())
        t += ", nonCriticalExtension => " + nce;
    return t + "}";
}

// One r10 band-combination band: class letters with MIMO atoms.
std::string
bp_r10(int band, const std::vector<std::pair<char, std::string>> &dl,
       const std::vector<std::pair<char, std::string>> &ul)
{
    std::string t = "#{'bandEUTRA-r10' => " + std::to_string(band);
    // An empty list leaves the field out altogether, which is how a downlink-only band is
    // expressed. Band 20 in the shared r10 list is made this way, and the test then expects n_ul
    // to be 0.
    if (!ul.empty()) {
        t += ", 'bandParametersUL-r10' => [";
        // Starting from a std::string matters: the class letter is a char, and added to a plain
        // literal it would move the pointer instead of appending a letter. An empty MIMO atom
        // omits the optional field, and the tests expect the decoder to count that as one layer.
        for (size_t i = 0; i < ul.size(); i++)
            t += std::string(i ? ", " : "") + "#{'ca-BandwidthClassUL-r10' => " + ul[i].first +
                 (ul[i].second.empty() ? ""
                                       : ", 'supportedMIMO-CapabilityUL-r10' => " + ul[i].second) +
                 "}";
        t += "]";
    }
    if (!dl.empty()) {
        t += ", 'bandParametersDL-r10' => [";
        for (size_t i = 0; i < dl.size(); i++)
            t += std::string(i ? ", " : "") + "#{'ca-BandwidthClassDL-r10' => " + dl[i].first +
                 (dl[i].second.empty() ? ""
                                       : ", 'supportedMIMO-CapabilityDL-r10' => " + dl[i].second) +
                 "}";
        t += "]";
    }
    return t + "}";
}

/* ---- The values, encoded once by Erlang ---- */

struct NamedValue {
    // Key in g_values, used by val and decode. Two entries with the same name would leave the
    // later one in place, so names must differ across both value lists.
    const char *name;
    // Written on the line before the term in the encoder's input, so it must be the exact ASN.1
    // type name.
    const char *type;
    std::string term;
};

// The order of the entries is free, but encode_batch pairs output line i with entry i, so an entry
// has to produce exactly one line of hex. The tests hold numbers taken from these terms; a term
// changed here needs its expectations changed as well.
std::vector<NamedValue>
all_values()
{
    std::vector<NamedValue> v;
    // Release 8, category 4, two bands, FGIs 4 and 31 only.
    v.push_back({"basic", "UE-EUTRA-Capability",
                 cap_term("rel8", 4, {{7, false}, {20, true}},
                          "featureGroupIndicators => <<16#10000002:32>>", "", kRohc12)});
    // No FGI string at all.
    v.push_back({"no_fgi", "UE-EUTRA-Capability", cap_term("rel9", 3, {{3, false}})});
    // ue-CategoryDL-v1310 m1 with ue-CategoryUL-v1310 n14.
    v.push_back({"cat_m1_n14", "UE-EUTRA-Capability",
                 cap_term("rel13", 4, {{3, false}}, "",
                          chain({{"v1020", "'ue-Category-v1020' => 7"},
                                 {"v1250", "'ue-CategoryDL-r12' => 9, 'ue-CategoryUL-r12' => 5"},
                                 {"v1310",
                                  "'ue-CategoryDL-v1310' => m1, 'ue-CategoryUL-v1310' => n14"}}))});
    // ue-CategoryUL-v1530 22 and a DL chain ending at v1260.
    v.push_back({"cat_ul_v1530", "UE-EUTRA-Capability",
                 cap_term("rel15", 4, {{3, false}}, "",
                          chain({{"v1020", "'ue-Category-v1020' => 6"},
                                 {"v1260", "'ue-CategoryDL-v1260' => 16"},
                                 {"v1430", "'ue-CategoryUL-v1430' => n18"},
                                 {"v1530", "'ue-CategoryUL-v1530' => 22"}}))});
    // Band combinations r10 (CA_7C with 4 layers, 3A+20A) plus Add-r11
    // (1A+3A), the chain reaching v1250.
    {
        // Two combinations shared by three values below. The first is band 7 alone with class c,
        // four downlink and two uplink layers; the second is band 3 with uplink plus band 20
        // without uplink or MIMO. Because the first has a single band, it is the one that can give
        // the PCell its MIMO layers.
        std::string r10 = "[[" + bp_r10(7, {{'c', "fourLayers"}}, {{'c', "twoLayers"}}) + "], [" +
                          bp_r10(3, {{'a', "twoLayers"}}, {{'a', ""}}) + ", " +
                          bp_r10(20, {{'a', ""}}, {}) + "]]";
        // The third combination, 1A+3A. Its eight layers on band 3 occur nowhere else in this
        // value, so a test that finds 8 at band_combs[2].bands[1] knows the entry came from this
        // list and was put after the r10 ones.
        std::string add = "[#{'bandParameterList-r11' => [#{'bandEUTRA-r11' => 1, "
                          "'bandParametersDL-r11' => [#{'ca-BandwidthClassDL-r10' => a}]}, "
                          "#{'bandEUTRA-r11' => 3, 'bandParametersDL-r11' => "
                          "[#{'ca-BandwidthClassDL-r10' => a, 'supportedMIMO-CapabilityDL-r10' => "
                          "eightLayers}]}], 'bandInfoEUTRA-r11' => #{interFreqBandList => "
                          "[#{interFreqNeedForGaps => true}]}}]";
        // No field belongs to v1250, so the step is asked for by name to lengthen the chain. The
        // band order 7, 3, 20, 1 matters too: the paging test expects 7 first and 1 last.
        v.push_back({"combs", "UE-EUTRA-Capability",
                     cap_term("rel11", 5, {{7, false}, {3, false}, {20, false}, {1, false}}, "",
                              chain({{"v1020", "'ue-Category-v1020' => 6, 'rf-Parameters-v1020' => "
                                               "#{'supportedBandCombination-r10' => " +
                                                       r10 + "}"},
                                     {"v1180", "'rf-Parameters-v1180' => "
                                               "#{'supportedBandCombinationAdd-r11' => " +
                                                       add + "}"}},
                                    "v1250"))});
        // The same without the v1250 step: Add-r11 is not taken.
        v.push_back(
                {"combs_no_v1250", "UE-EUTRA-Capability",
                 cap_term("rel11", 5, {{7, false}, {3, false}}, "",
                          chain({{"v1020",
                                  "'rf-Parameters-v1020' => #{'supportedBandCombination-r10' => " +
                                          r10 + "}"},
                                 {"v1180", "'rf-Parameters-v1180' => "
                                           "#{'supportedBandCombinationAdd-r11' => " +
                                                   add + "}"}}))});
        // Both r10 and Reduced-r13 (one combination: band 41 class d; its one-entry
        // per-CC list does not match the three CCs and is not used).
        std::string red = "[#{'bandParameterList-r13' => [#{'bandEUTRA-r13' => 41, "
                          "'bandParametersDL-r13' => #{'ca-BandwidthClassDL-r13' => d, "
                          "'supportedMIMO-CapabilityDL-r13' => twoLayers, 'fourLayerTM3-TM4-r13' "
                          "=> supported, "
                          "'intraBandContiguousCC-InfoList-r13' => [#{}]}}], "
                          "'bandInfoEUTRA-r13' => #{interFreqBandList => [#{interFreqNeedForGaps "
                          "=> true}]}}]";
        v.push_back(
                {"combs_reduced", "UE-EUTRA-Capability",
                 cap_term("rel13", 5, {{41, false}, {7, false}, {3, false}, {20, false}}, "",
                          chain({{"v1020",
                                  "'rf-Parameters-v1020' => #{'supportedBandCombination-r10' => " +
                                          r10 + "}"},
                                 {"v1310", "'rf-Parameters-v1310' => "
                                           "#{'supportedBandCombinationReduced-r13' => " +
                                                   red + "}"}}))});
    }
    // Three bands with a v1250 list of two entries: ignored.
    v.push_back({"v1250_short", "UE-EUTRA-Capability",
                 cap_term("rel12", 4, {{1, false}, {3, false}, {7, false}}, "",
                          chain({{"v1250",
                                  "'rf-Parameters-v1250' => #{'supportedBandListEUTRA-v1250' => "
                                  "[#{'dl-256QAM-r12' => supported}, #{'dl-256QAM-r12' => "
                                  "supported}]}"}}))});
    // The same list of three: taken.
    v.push_back(
            {"v1250_full", "UE-EUTRA-Capability",
             cap_term(
                     "rel12", 4, {{1, false}, {3, false}, {7, false}}, "",
                     chain({{"v1250",
                             "'rf-Parameters-v1250' => #{'supportedBandListEUTRA-v1250' => "
                             "[#{'dl-256QAM-r12' => supported}, #{}, "
                             "#{'dl-256QAM-r12' => supported, 'ul-64QAM-r12' => supported}]}"}}))});
    // eLCID-Support-r15.
    v.push_back(
            {"elcid", "UE-EUTRA-Capability",
             cap_term("rel15", 4, {{3, false}}, "",
                      chain({{"v1550",
                              "'mac-Parameters-v1550' => #{'eLCID-Support-r15' => supported}"}}))});
    // Release 10 FGIs with an FDD addition.
    v.push_back({"fgi_r10", "UE-EUTRA-Capability",
                 cap_term("rel10", 5, {{3, false}}, "",
                          chain({{"v1020", "'featureGroupIndRel10-r10' => <<16#20000000:32>>"},
                                 {"v1060",
                                  "'fdd-Add-UE-EUTRA-Capabilities-v1060' => "
                                  "#{'featureGroupIndRel10-v1060' => <<16#03000000:32>>}"}}))});
    // EN-DC and SA: NR band lists, IMS voice over NR FR1, with and without
    // EUTRA feature sets.
    {
        // Goes into the v1510 step, while the standalone items below go into v1540. Keeping them
        // apart lets fs_bad and fs_rel14 carry EN-DC without standalone support.
        const std::string nr15 = "'irat-ParametersNR-r15' => #{'en-DC-r15' => supported, "
                                 "'supportedBandListEN-DC-r15' => [#{'bandNR-r15' => 78}]}";
        const std::string nr1540 =
                "'irat-ParametersNR-v1540' => #{'sa-NR-r15' => supported, "
                "'ims-VoiceOverNR-FR1-r15' => supported, "
                "'supportedBandListNR-SA-r15' => [#{'bandNR-r15' => 78}, #{'bandNR-r15' => 1}]}";
        // DL sets: {CC 0, CC 1} and {CC 1}; UL set: {CC 0, CC 1} with 2 and 1 layers.
        const std::string fs =
                "'featureSetsEUTRA-r15' => #{'featureSetsDL-r15' => "
                "[#{'featureSetPerCC-ListDL-r15' => [0, 1]}, "
                "#{'featureSetPerCC-ListDL-r15' => [1]}], 'featureSetsDL-PerCC-r15' => "
                "[#{'supportedMIMO-CapabilityDL-MRDC-r15' => fourLayers, 'fourLayerTM3-TM4-r15' => "
                "supported}, "
                "#{'supportedMIMO-CapabilityDL-MRDC-r15' => twoLayers}], "
                "'featureSetsUL-r15' => [#{'featureSetPerCC-ListUL-r15' => [0, 1]}], "
                "'featureSetsUL-PerCC-r15' => [#{'supportedMIMO-CapabilityUL-r15' => twoLayers}, "
                "#{}]}";
        // The per-CC list has two entries, so valid indices are 0 and 1, and the 2 in the downlink
        // set is out of range. The uplink set is valid on purpose: the test expects it to be
        // dropped along with the downlink one.
        const std::string fs_bad =
                "'featureSetsEUTRA-r15' => #{'featureSetsDL-r15' => "
                "[#{'featureSetPerCC-ListDL-r15' => [0, 2]}], "
                "'featureSetsDL-PerCC-r15' => [#{}, #{}], 'featureSetsUL-r15' => "
                "[#{'featureSetPerCC-ListUL-r15' => [0]}], 'featureSetsUL-PerCC-r15' => [#{}]}";
        // Same UE as endc_fs but without feature sets. PendingRats uses the pair to show that
        // EUTRA is enquired a second time when the first answer lacks them.
        v.push_back({"endc", "UE-EUTRA-Capability",
                     cap_term("rel15", 4, {{3, false}}, "",
                              chain({{"v1510", nr15}, {"v1540", nr1540}}))});
        v.push_back({"endc_fs", "UE-EUTRA-Capability",
                     cap_term("rel15", 4, {{3, false}}, "",
                              chain({{"v1510", nr15 + ", " + fs}, {"v1540", nr1540}}))});
        v.push_back(
                {"fs_bad", "UE-EUTRA-Capability",
                 cap_term("rel15", 4, {{3, false}}, "", chain({{"v1510", nr15 + ", " + fs_bad}}))});
        // The same feature sets from a Release 14 UE: not read.
        v.push_back({"fs_rel14", "UE-EUTRA-Capability",
                     cap_term("rel14", 4, {{3, false}}, "", chain({{"v1510", nr15 + ", " + fs}}))});
    }
    // The late chain: v9e0 band numbers, v10i0 four-layer flags, CE modes;
    // v1090, v1270 per-CC, v1430 and v1530 companions of the r10 list.
    {
        // Band 64 is the largest number the original band field can hold, and it stands for a band
        // given in an extension. Here both v9e0 and v1090 turn it into 66, one for the band list
        // and the other for the first combination.
        const std::string r10 = "[[" + bp_r10(64, {{'c', "twoLayers"}}, {{'a', ""}}) + "], [" +
                                bp_r10(3, {{'c', "twoLayers"}}, {}) + "]]";
        // Lists in these steps match the base lists by position, so an empty map holds the place
        // of an entry that has nothing to add. The four-layer flag in v10i0 thus lands on the
        // second combination, band 3, and not on band 66.
        const std::string late = late_chain(
                {{"v9e0", "'rf-Parameters-v9e0' => #{'supportedBandListEUTRA-v9e0' => "
                          "[#{'bandEUTRA-v9e0' => 66}, #{}]}"},
                 {"v10i0", "'rf-Parameters-v10i0' => #{'supportedBandCombination-v10i0' => [#{}, "
                           "#{'bandParameterList-v10i0' => [#{'bandParametersDL-v10i0' => "
                           "[#{'fourLayerTM3-TM4-r10' => supported}]}]}]}"},
                 {"v1370", "'ce-Parameters-v1370' => #{'tm9-CE-ModeA-r13' => supported}"},
                 {"v1380", "'ce-Parameters-v1380' => #{'tm6-CE-ModeA-r13' => supported}"}});
        // The companions pair up with the two r10 combinations by position. For band 3, v1270
        // gives the first CC four layers without a TM3/TM4 flag and the second CC the flag without
        // a layer count, so the test can see whether the two CCs are handled separately.
        v.push_back(
                {"late", "UE-EUTRA-Capability",
                 cap_term("rel15", 4, {{64, false}, {3, false}}, "",
                          chain({{"v940", late},
                                 {"v1020",
                                  "'rf-Parameters-v1020' => #{'supportedBandCombination-r10' => " +
                                          r10 + "}"},
                                 {"v1090",
                                  "'rf-Parameters-v1090' => #{'supportedBandCombination-v1090' => "
                                  "[[#{'bandEUTRA-v1090' => 66}], [#{}]]}"},
                                 {"v1270",
                                  "'rf-Parameters-v1270' => #{'supportedBandCombination-v1270' => "
                                  "[#{}, #{'bandParameterList-v1270' => "
                                  "[#{'bandParametersDL-v1270' => "
                                  "[#{'intraBandContiguousCC-InfoList-r12' => "
                                  "[#{'supportedMIMO-CapabilityDL-r12' => fourLayers}, "
                                  "#{'fourLayerTM3-TM4-perCC-r12' => supported}]}]}]}]}"},
                                 {"v1430",
                                  "'rf-Parameters-v1430' => #{'supportedBandCombination-v1430' => "
                                  "[#{'bandParameterList-v1430' => [#{'ul-256QAM-r14' => "
                                  "supported}]}, #{}]}"},
                                 {"v1530",
                                  "'rf-Parameters-v1530' => #{'supportedBandCombination-v1530' => "
                                  "[#{}, #{'bandParameterList-v1530' => [#{'dl-1024QAM-r15' => "
                                  "supported}]}]}"}}))});
        // The two bytes are the content of a well-formed octet string, so the outer capability
        // decodes and the failure arises in the inner v9a0 decoding alone.
        v.push_back({"late_bad", "UE-EUTRA-Capability",
                     cap_term("rel9", 4, {{3, false}}, "",
                              chain({{"v940", "'lateNonCriticalExtension' => <<255, 255>>"}}))});
    }
    // Both M1.
    v.push_back({"cat_m1_m1", "UE-EUTRA-Capability",
                 cap_term("rel13", 1, {{3, true}}, "",
                          chain({{"v1250", "'ue-CategoryDL-r12' => 0, 'ue-CategoryUL-r12' => 0"},
                                 {"v1310",
                                  "'ue-CategoryDL-v1310' => m1, 'ue-CategoryUL-v1310' => m1"}}))});
    return v;
}

// Null until encode_all has run, then kept for the life of the process so that the external
// encoder is not started again for later tests.
std::map<std::string, Bytes> *g_values;
// Empty means the values may be used. Any text is the reason shown when the UeCapsTest cases are
// skipped.
std::string g_skip;

// Takes two digits a time, so "0aff" gives 0x0A and 0xFF. Writing the bound as i + 1 < size keeps
// an empty string from underflowing and leaves out a last unpaired digit.
Bytes
from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

// Encodes the values of one module with Erlang into g_values.
void
encode_batch(const char *folder, const char *file, const char *types,
             const std::vector<NamedValue> &vals)
{
    const std::string rel = std::string("asn1/") + folder + "/" + file;
    const std::string module = norvex_test::data_path(rel);
    // A module that is not installed is an environment matter, so it leads to a skip with the
    // helper's message and not to a failure.
    if (module.empty()) {
        g_skip = norvex_test::data_missing(rel);
        return;
    }
    // Cuts the folder and file name off and keeps the asn1 directory with its slash: 5 is the
    // length of "asn1/", so rel.size() - 5 counts exactly "folder/file". This needs data_path to
    // return a path that ends with rel.
    const std::string root = module.substr(0, module.size() - (rel.size() - 5));
    // The process id keeps test processes running at the same time from overwriting each other's
    // input.
    std::string in = "/tmp/norvex_ue_caps_erl_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    // A fatal assertion leaves this function but not its caller, which is why encode_all asks
    // HasFatalFailure before the second batch.
    ASSERT_NE(f, nullptr);
    for (const NamedValue &nv : vals)
        fprintf(f, "%s\n%s\n---\n", nv.type, nv.term.c_str());
    fclose(f);
    // Error output is merged into the captured text so that it appears in the skip or failure
    // message. It also means that a stray warning would count as a line, which the size check
    // further down catches.
    std::string cmd = std::string("/usr/bin/python3 " NORVEX_SOURCE_DIR
                                  "/tests/enb/lte_rrc/erlang_encode.py ") +
                      root + " " NORVEX_BIN_DIR "/../tests/erlang_ue_caps " + folder + " " + file +
                      " " + types + " < " + in + " 2>&1";
    int st = -1;
    std::string out = norvex_test::run_command(cmd, &st);
    // Removed before the status is examined, so that none of the returns below leaves the file
    // behind.
    unlink(in.c_str());
    // Exit status 77 is the usual way for a test tool to say "skipped". It is treated as a missing
    // Erlang installation; any other non-zero status, or an end by a signal, fails the assertion
    // below.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) {
        g_skip = out.empty() ? std::string("Erlang not found") : out;
        return;
    }
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::vector<std::string> lines = norvex_test::lines_of(out);
    // Results carry no names and are matched by position. One line too many or too few would give
    // values the bytes of their neighbours, so the whole batch is refused.
    ASSERT_EQ(lines.size(), vals.size()) << out;
    for (size_t i = 0; i < vals.size(); i++)
        (*g_values)[vals[i].name] = from_hex(lines[i]);
}

// UE-MRDC-Capability values (NR module).
std::vector<NamedValue>
mrdc_values()
{
    // A CHOICE is written as a tuple of the alternative and its value, hence {eutra, ...} and {nr,
    // ...}. Class c is used for NR in the second combination so that the test can check a carrier
    // count other than 1.
    return {
            // EN-DC 3A + n78A (UL on both), 20A + n78A (DL only); srb3.
            {"mrdc", "UE-MRDC-Capability",
             "#{'rf-ParametersMRDC' => #{supportedBandCombinationList => ["
             "#{bandList => [{eutra, #{bandEUTRA => 3, 'ca-BandwidthClassDL-EUTRA' => a, "
             "'ca-BandwidthClassUL-EUTRA' => a}}, {nr, #{bandNR => 78, 'ca-BandwidthClassDL-NR' => "
             "a, "
             "'ca-BandwidthClassUL-NR' => a}}], featureSetCombination => 0}, "
             "#{bandList => [{eutra, #{bandEUTRA => 20, 'ca-BandwidthClassDL-EUTRA' => a}}, "
             "{nr, #{bandNR => 78, 'ca-BandwidthClassDL-NR' => c}}], featureSetCombination => "
             "1}]}, "
             "generalParametersMRDC => #{srb3 => supported}}"},
    };
}

// Runs the two batches once. The early return also covers a run that ended in a skip, so a
// repeated suite does not try the encoder again.
void
encode_all()
{
    if (g_values || !g_skip.empty())
        return;
    // Must exist before the first batch, because encode_batch stores its results through this
    // pointer.
    g_values = new std::map<std::string, Bytes>();
    encode_batch("RRC-36331", "EUTRA-RRC-Definitions.asn",
                 "UE-EUTRA-Capability,UE-EUTRA-Capability-v9a0-IEs", all_values());
    // The second module is left alone when the first batch was skipped or failed: the missing tool
    // would be the same, and the first reason should stay in g_skip.
    if (g_skip.empty() && !::testing::Test::HasFatalFailure())
        encode_batch("RRC-38331", "NR-RRC-Definitions.asn", "UE-MRDC-Capability", mrdc_values());
}

/* ---- Fixture ---- */

struct UeCapsTest : UeRegistryFixture {
    // Runs once before the first test of the suite, so the cost of starting Erlang is paid a
    // single time. It just records a reason to skip; the skip itself is done for each test in
    // SetUp.
    static void SetUpTestSuite()
    {
        encode_all();
    }

    void SetUp() override
    {
        // The base has to come first, since enb and the cells used below are set up by it.
        UeRegistryFixture::SetUp();
        if (!g_skip.empty())
            GTEST_SKIP() << g_skip;
        ASSERT_NE(g_values, nullptr);
        // Defaults that tests build on: fifteen bearers are allowed, so the bearer count then
        // depends on the UE, and the cell is on band 7, the band of the one-band combination in
        // "combs". Tests that need another band overwrite it before decoding.
        enb->fifteen_bearers = 1;
        cc()->band = 7;
        cc()->dl_earfcn = 3100;
    }

    // Uses at, not the index operator, so a mistyped name throws instead of adding an empty value
    // that would be decoded as a zero-length capability.
    const Bytes &val(const char *name)
    {
        return g_values->at(name);
    }

    // EXPECT is used because the fatal ASSERT form cannot leave a function that returns a value. A
    // null result would therefore be reported here and still reach the caller.
    LteUeCtx *new_ue(int cell = 0)
    {
        LteUeCtx *ue = ue_alloc(cells[cell], -1);
        EXPECT_NE(ue, nullptr);
        return ue;
    }

    // Calls the EUTRA decoder directly and returns its result, 0 or -1. It bypasses
    // ue_store_capability_information, so tests of the stored message or the pending RATs have to
    // go through cap_info instead.
    int decode(LteUeCtx *ue, const char *name)
    {
        const Bytes &b = val(name);
        return ue_decode_eutra_capability(&ue->c, b.data(), (int)b.size());
    }
};

/* ---- Release 8 items, FGIs, bands ---- */

TEST_F(UeCapsTest, BasicItemsAndFgiBitOrder)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "basic"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    // The release is kept as the position in the ASN.1 enumeration: rel8 is 0, rel9 is 1 and rel15
    // is 7.
    EXPECT_EQ(c.as_release, 0);
    // The slots hold the category elements as received, while ue_category_dl and ue_category_ul
    // hold the categories worked out from them. With a single element present, the two agree.
    EXPECT_EQ(c.cat_ie.slot[LTE_UE_CAT_SLOT_CATEGORY], 4);
    EXPECT_EQ(c.ue_category_dl, 4);
    EXPECT_EQ(c.ue_category_ul, 4);
    EXPECT_EQ(c.cat_valid, 1);
    EXPECT_EQ(c.rel8_layers, 2);
    // The string 0x10000002: its 4th and 31st bits (from the first) are set.
    EXPECT_EQ(c.fgi4_short_drx, 1);
    // Bits count from the most significant end, so indicator n is the bit 1 << (32 - n): n = 4
    // gives 0x10000000 and n = 31 gives 0x2. Reading from the other end would find indicators 2
    // and 29 set instead.
    EXPECT_EQ(c.fgi31_mfbi, 1);
    for (uint8_t f : {c.fgi1, c.fgi2, c.fgi5_long_drx, c.fgi16_periodic_meas, c.fgi30_ho_fdd_tdd,
                      c.fgi28_ttib, c.fgi29_sps})
        EXPECT_EQ(f, 0);
    // No Release 10 string: its items count as supported.
    EXPECT_EQ(c.fgi103_fdd, 1);
    EXPECT_EQ(c.fgi108_tdd, 1);
    EXPECT_EQ(c.rohc_profiles, 3);
    EXPECT_EQ(c.max_rohc_sessions, 16); // DEFAULT cs16
    EXPECT_EQ(c.ue_specific_ref_sigs, 1);
    ASSERT_EQ(c.band_count, 2);
    EXPECT_EQ(c.bands[0].band, 7);
    EXPECT_EQ(c.bands[0].half_duplex, 0);
    EXPECT_EQ(c.bands[1].band, 20);
    EXPECT_EQ(c.bands[1].half_duplex, 1);
    // The value names no power class, so the decoder's default stands: 23 dBm, the output power of
    // class 3.
    EXPECT_EQ(c.bands[0].power_class, 23);
    EXPECT_EQ(c.band_comb_count, 0);
    // SetUp allows fifteen bearers, but this UE does not report extended logical channel IDs, so
    // it stays at the LTE limit. The test with the value elcid covers the other case.
    EXPECT_EQ(ue->c.max_drb_count, UE_MAX_DRB_LTE);
}

TEST_F(UeCapsTest, AbsentFgiStringMeansAllSupported)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "no_fgi"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    EXPECT_EQ(c.as_release, 1);
    // Absence is not the same as a string of zeros: without the string the indicators count as
    // supported, while in "basic" a string that is present turns its zero bits into 0.
    for (uint8_t f :
         {c.fgi1, c.fgi2, c.fgi4_short_drx, c.fgi5_long_drx, c.fgi16_periodic_meas,
          c.fgi30_ho_fdd_tdd, c.fgi31_mfbi, c.fgi28_ttib, c.fgi29_sps, c.fgi103_fdd, c.fgi103_tdd,
          c.fgi104_tdd, c.fgi107_fdd, c.fgi107_tdd, c.fgi108_fdd, c.fgi108_tdd})
        EXPECT_EQ(f, 1);
    // A BR UE has no TTI bundling or SPS items.
    ue->br = 1;
    ASSERT_EQ(decode(ue, "no_fgi"), 0);
    // The same bytes gave 1 a moment ago; the br flag set before this decode is the one thing that
    // changed. The flag must therefore be in place before decoding for these two items to come out
    // as 0.
    EXPECT_EQ(ue->c.eutra_caps.fgi28_ttib, 0);
    EXPECT_EQ(ue->c.eutra_caps.fgi29_sps, 0);
}

TEST_F(UeCapsTest, Release10FgisWithFddAddition)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "fgi_r10"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    // Base 0x20000000: FGI 103 (third bit). FDD addition 0x03000000: FGI
    // 107 and 108 (seventh and eighth bits).
    EXPECT_EQ(c.fgi103_fdd, 1);
    // The base string applies to both duplex copies, so indicator 103 is set for TDD as well. The
    // addition is for FDD alone, which is why 107 and 108 stay 0 in their TDD copies below.
    EXPECT_EQ(c.fgi103_tdd, 1);
    EXPECT_EQ(c.fgi107_fdd, 1);
    EXPECT_EQ(c.fgi108_fdd, 1);
    EXPECT_EQ(c.fgi107_tdd, 0);
    EXPECT_EQ(c.fgi108_tdd, 0);
    // Indicator 104 is in neither string. Since a Release 10 string is present, a missing bit now
    // means unsupported, unlike in the two tests above.
    EXPECT_EQ(c.fgi104_tdd, 0);
}

/* ---- Categories ---- */

// TS 36.306 Tables 4.1-1 and 4.1-2, typed here: soft channel bits of the DL
// category, UL-SCH bits per TTI and per transport block of the UL category.
struct CatRow {
    int cat;
    int64_t soft_bits;
    // Sum over the transport blocks of one TTI. For category 7 it is 102048 against 51024 for a
    // single block, as two blocks can be sent at once; the two columns differ for categories 7 and
    // 8 only.
    int ul_tti_bits;
    int ul_tb_bits;
};
const CatRow kCatRows[] = {
        {1, 250368, 5160, 5160},     {2, 1237248, 25456, 25456},     {3, 1237248, 51024, 51024},
        {4, 1827072, 51024, 51024},  {5, 3667200, 75376, 75376},     {6, 3654144, 51024, 51024},
        {7, 3654144, 102048, 51024}, {8, 35982720, 1497760, 149776},
};

// Sets the categories by hand, bypassing the decoder, and lets ue_update_pcell_caps derive the
// limits. The uplink limits are stored in bytes: category 7 gives 102048 / 8 = 12756 for a TTI and
// 51024 / 8 = 6378 for a block.
TEST_F(UeCapsTest, CategoryRowsFromTs36306)
{
    LteUeCtx *ue = new_ue();
    for (const CatRow &r : kCatRows) {
        UeEutraCaps &c = ue->c.eutra_caps;
        c.ue_category_dl = (int8_t)r.cat;
        c.ue_category_ul = (int8_t)r.cat;
        // Nothing has been decoded for this UE, so the test sets the mark that a decode with a
        // usable category leaves at 1.
        c.cat_valid = 1;
        ue_update_pcell_caps(&ue->c);
        EXPECT_EQ(c.dl_soft_bits, r.soft_bits) << r.cat;
        EXPECT_EQ(c.ul_tb_bytes_tti, r.ul_tti_bits / 8) << r.cat;
        EXPECT_EQ(c.ul_tb_bytes, r.ul_tb_bits / 8) << r.cat;
    }
}

// One UE decodes three values in a row, so the expectations also show that a decode leaves no
// category behind for the next one.
TEST_F(UeCapsTest, CategoryChains)
{
    LteUeCtx *ue = new_ue();
    // DL m1 with UL n14: UL 14 kept; DL from the older IEs (DL-r12 9).
    ASSERT_EQ(decode(ue, "cat_m1_n14"), 0);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_ul, 14);
    // A downlink m1 counts only together with an uplink m1. Here the uplink is n14, so the m1 is
    // passed over and the older element with 9 supplies the category.
    EXPECT_EQ(ue->c.eutra_caps.ue_category_dl, 9);
    // An element that lost to a newer one is still kept in its slot. The copy towards the core
    // network and later decisions can thus see what the UE really sent.
    EXPECT_EQ(ue->c.eutra_caps.cat_ie.slot[LTE_UE_CAT_SLOT_V1020], 7);
    EXPECT_EQ(ue->c.eutra_caps.cat_ie.slot[LTE_UE_CAT_SLOT_UL_R12], 5);
    // UL v1530 wins over UL v1430; DL from the DL chain alone (v1260 16).
    ASSERT_EQ(decode(ue, "cat_ul_v1530"), 0);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_ul, 22);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_dl, 16);
    EXPECT_EQ(ue->c.eutra_caps.cat_ie.slot[LTE_UE_CAT_SLOT_UL_V1430], 18);
    // Without those chains: ue-Category-v1020 beats ue-Category.
    ASSERT_EQ(decode(ue, "combs"), 0);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_dl, 6);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_ul, 6);
}

/* ---- Band lists and combinations ---- */

TEST_F(UeCapsTest, PerBandListUsedOnlyWithTheBandListLength)
{
    // Two entries cannot be assigned to three bands with certainty, so the whole list is ignored,
    // even for the first two bands whose entries exist.
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "v1250_short"), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ue->c.eutra_caps.bands[i].dl_256qam, 0);
    ASSERT_EQ(decode(ue, "v1250_full"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    EXPECT_EQ(c.bands[0].dl_256qam, 1);
    // The empty entry in the middle shows that the flags are assigned by position: band 3 gets
    // none while its neighbours on both sides do.
    EXPECT_EQ(c.bands[1].dl_256qam, 0);
    EXPECT_EQ(c.bands[2].dl_256qam, 1);
    EXPECT_EQ(c.bands[2].ul_64qam, 1);
    EXPECT_EQ(c.bands[0].ul_64qam, 0);
}

TEST_F(UeCapsTest, BandCombinationsR10ThenAdd)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "combs"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    // Two combinations from the r10 list and one from Add-r11.
    ASSERT_EQ(c.band_comb_count, 3);
    // CA_7C: DL class c (2 CCs) with four layers each, UL class c two layers.
    ASSERT_EQ(c.band_combs[0].count, 1);
    const BandCombBand &b7 = c.band_combs[0].bands[0];
    EXPECT_EQ(b7.band, 7);
    ASSERT_EQ(b7.n_dl, 1);
    EXPECT_EQ(b7.dl[0].n_cc_dl, 2);
    EXPECT_EQ(b7.dl[0].mimo[0], 4);
    EXPECT_EQ(b7.dl[0].mimo[1], 4);
    // Class c covers two carriers, so the slots of the per-CC array from index 2 on stay 0 and
    // must not be read as a layer count.
    EXPECT_EQ(b7.dl[0].mimo[2], 0);
    ASSERT_EQ(b7.n_ul, 1);
    EXPECT_EQ(b7.ul[0].n_cc_ul, 2);
    EXPECT_EQ(b7.ul[0].mimo_ul, 2);
    // 3A + 20A: band 3 with UL without MIMO (1 layer), band 20 DL only.
    ASSERT_EQ(c.band_combs[1].count, 2);
    EXPECT_EQ(c.band_combs[1].bands[0].band, 3);
    EXPECT_EQ(c.band_combs[1].bands[0].dl[0].mimo[0], 2);
    EXPECT_EQ(c.band_combs[1].bands[0].ul[0].mimo_ul, 1);
    EXPECT_EQ(c.band_combs[1].bands[1].band, 20);
    EXPECT_EQ(c.band_combs[1].bands[1].n_ul, 0);
    EXPECT_EQ(c.band_combs[1].bands[1].dl[0].mimo[0], 1);
    // The Add-r11 entry comes after the base list.
    ASSERT_EQ(c.band_combs[2].count, 2);
    EXPECT_EQ(c.band_combs[2].bands[0].band, 1);
    EXPECT_EQ(c.band_combs[2].bands[1].band, 3);
    EXPECT_EQ(c.band_combs[2].bands[1].dl[0].mimo[0], 8);

    // Without the v1250 step the Add-r11 list is not taken.
    ASSERT_EQ(decode(ue, "combs_no_v1250"), 0);
    EXPECT_EQ(ue->c.eutra_caps.band_comb_count, 2);
    // With Reduced-r13 only the reduced list is used.
    ASSERT_EQ(decode(ue, "combs_reduced"), 0);
    // The r10 list in the same value holds two combinations, so a count of 1 shows that it was
    // replaced and not extended.
    ASSERT_EQ(ue->c.eutra_caps.band_comb_count, 1);
    const BandCombBand &b41 = ue->c.eutra_caps.band_combs[0].bands[0];
    EXPECT_EQ(b41.band, 41);
    EXPECT_EQ(b41.dl[0].n_cc_dl, 3);
    // Class d means three carriers, but the per-CC list has one entry and is not used. The flag of
    // the class entry then applies to all three carriers, so it is found even at index 2.
    EXPECT_EQ(b41.dl[0].four_layer_tm34[2], 1);
    EXPECT_EQ(b41.n_ul, 0);
}

TEST_F(UeCapsTest, PcellMimoFromOneBandCombination)
{
    LteUeCtx *ue = new_ue();
    // Guards the assumption of the test: the PCell is the sole serving cell, so a combination of
    // one band can describe it.
    ASSERT_EQ(ue->c.serv_cell_count, 1);
    ASSERT_EQ(decode(ue, "combs"), 0);
    // The cell is on band 7: CA_7C is its one-band combination.
    EXPECT_EQ(ue->pcell_dl_mimo, 4);
    EXPECT_EQ(ue->pcell_band, 7);
    EXPECT_EQ(ue->pcell_earfcn, 3100);
    // On band 3 only two-band combinations hold it: unchanged.
    LteUeCtx *ue3 = new_ue(1);
    cc(1)->band = 3;
    cc(1)->dl_earfcn = 1575;
    // A known starting value, so that a write by the decoder would show. The combinations of this
    // value are 7C and 3A+20A, and neither consists of band 3 alone.
    ue3->pcell_dl_mimo = 0;
    ASSERT_EQ(decode(ue3, "combs_no_v1250"), 0);
    EXPECT_EQ(ue3->pcell_dl_mimo, 0);
}

TEST_F(UeCapsTest, BandCombinationLog)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "combs"), 0);
    char text[2048];
    // Asks for two of the three decoded combinations, so the Add-r11 entry is left out of the
    // expected text.
    ue_band_combinations_json(text, sizeof(text), ue->c.eutra_caps.band_combs, 2);
    // Within a band a slash separates carriers: "MIMO 4/4" is four layers on both carriers of 7C.
    // A band without uplink shows no UL part in the name, but it keeps its place in features_ul as
    // "N/A", so the feature lists stay aligned with the bands.
    EXPECT_STREQ(text,
                 "[{\"bands\":[\"DL 7C + UL 7C\"],\"features_dl\":[[\"MIMO 4/4, TM3/4 2/2\"]],"
                 "\"features_ul\":[[\"MIMO 2\"]]},"
                 "{\"bands\":[\"DL 3A + UL 3A\",\"DL 20A\"],\"features_dl\":[[\"MIMO 2, TM3/4 2\","
                 "\"MIMO 1, TM3/4 2\"]],\"features_ul\":[[\"MIMO 1\",\"N/A\"]]}]");
    // The title line is logged at debug level.
    capture_log();
    ASSERT_EQ(decode(ue, "combs"), 0);
    // Lines are counted by two fragments, since the rest of a log line, such as its time, varies
    // between runs. Expecting exactly 1 also rules out a line logged twice.
    int found = 0;
    for (const std::string &l : log_lines())
        if (l.find(" EUTRA band combinations ") != std::string::npos &&
            l.find("[{\"bands\":[\"DL 7C + UL 7C\"]") != std::string::npos)
            found++;
    EXPECT_EQ(found, 1);
    // Nothing below debug level.
    lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_INFO);
    capture_log();
    ASSERT_EQ(decode(ue, "combs"), 0);
    EXPECT_TRUE(log_lines().empty());
}

/* ---- Forced capabilities, errors, release, bearers ---- */

TEST_F(UeCapsTest, DecodeErrorKeepsTheCapabilities)
{
    LteUeCtx *ue = new_ue();
    // A good decode comes first so that there is something to lose. The counts 3 and 4 checked at
    // the end are those of "combs" and must survive the failure.
    ASSERT_EQ(decode(ue, "combs"), 0);
    const uint8_t junk[] = {0xFF, 0xFF};
    capture_log();
    EXPECT_EQ(ue_decode_eutra_capability(&ue->c, junk, sizeof(junk)), -1);
    EXPECT_EQ(logged("UE_EUTRA_Capability: ASN1 decode error"), 1);
    EXPECT_EQ(ue->c.eutra_caps.band_comb_count, 3);
    EXPECT_EQ(ue->c.eutra_caps.band_count, 4);
}

TEST_F(UeCapsTest, ForcedCapabilityForEveryUe)
{
    const Bytes &b = val("combs");
    void *forced = nullptr;
    ASSERT_GT(asn1_uper_decode(&forced, asn1_type_lte_rrc_UE_EUTRA_Capability, b.data(), b.size(),
                               nullptr),
              0);
    cells[0]->forced_ue_eutra_cap = forced; // taken back and freed below
    LteUeCtx *ue = new_ue();
    capture_log();
    // Bytes that would be refused by themselves. The result 0 shows that the received octets play
    // no part once a forced capability is set.
    const uint8_t junk[] = {0xFF};
    EXPECT_EQ(ue_decode_eutra_capability(&ue->c, junk, sizeof(junk)), 0);
    EXPECT_EQ(logged("Use forced UE EUTRA caps"), 1);
    EXPECT_EQ(ue->c.eutra_caps.band_comb_count, 3);
    // Valid input this time, with two bands. Finding four shows that the forced value wins over
    // good data too, and that the first use left it intact.
    const Bytes &other = val("basic");
    EXPECT_EQ(ue_decode_eutra_capability(&ue->c, other.data(), (int)other.size()), 0);
    EXPECT_EQ(ue->c.eutra_caps.band_count, 4);
    // The cell's pointer is cleared before the value is freed, so that the cell is not left
    // pointing at freed memory when the fixture takes it down.
    cells[0]->forced_ue_eutra_cap = nullptr;
    asn1_free_value(asn1_type_lte_rrc_UE_EUTRA_Capability, forced);
}

TEST_F(UeCapsTest, IgnoreAsReleaseAndFifteenBearers)
{
    LteUeCtx *ue = new_ue();
    cc()->ignore_ue_as_release = 1;
    ASSERT_EQ(decode(ue, "basic"), 0);
    // The value says rel8, which would be 0. With the cell's switch on, the received release is
    // replaced by 10, on the scale where rel15 is 7.
    EXPECT_EQ(ue->c.eutra_caps.as_release, 10);
    cc()->ignore_ue_as_release = 0;
    ASSERT_EQ(decode(ue, "elcid"), 0);
    EXPECT_EQ(ue->c.eutra_caps.as_release, 7);
    EXPECT_EQ(ue->c.eutra_caps.elcid_r15, 1);
    // Takes both sides: the switch set in SetUp and the UE's support for extended logical channel
    // IDs. Below, the same bytes with the switch off go back to the LTE limit and clear
    // mac_ext_lcid.
    EXPECT_EQ(ue->c.max_drb_count, 15);
    EXPECT_EQ(ue->mac_ext_lcid, 1);
    enb->fifteen_bearers = 0;
    ASSERT_EQ(decode(ue, "elcid"), 0);
    EXPECT_EQ(ue->c.max_drb_count, UE_MAX_DRB_LTE);
    EXPECT_EQ(ue->mac_ext_lcid, 0);
}

/* ---- Stored messages and containers ---- */

// A UECapabilityInformation holding the given (RAT, octets) containers.
LteRrc_UECapabilityInformation *
cap_info(const std::vector<std::pair<int, Bytes>> &conts)
{
    // No choice is set here: the code relies on a new value having choice 0 at both levels, which
    // selects c1 and the r8 branch filled below. The message belongs to the caller, who has to
    // release it with asn1_free_value.
    auto *m = static_cast<LteRrc_UECapabilityInformation *>(
            asn1_new_value(asn1_type_lte_rrc_UECapabilityInformation));
    auto &l =
            m->criticalExtensions.u.c1.u.ueCapabilityInformation_r8.ue_CapabilityRAT_ContainerList;
    for (const auto &[rat, bytes] : conts) {
        // Room for one more element is made before it is written, and count goes up only once the
        // slot is filled. Growing may move the array, so elements are reached through the list
        // again and not through a kept pointer.
        EXPECT_EQ(
                asn1_seq_of_grow((void **)&l.elems, sizeof(*l.elems), &l.capacity, l.count + 1, 1),
                0);
        l.elems[l.count].rat_Type = (uint32_t)rat;
        asn1_set_octet_string_bytes(&l.elems[l.count].ueCapabilityRAT_Container, bytes.data(),
                                    bytes.size());
        l.count++;
    }
    return m;
}

TEST_F(UeCapsTest, StoredMessageMergedByRat)
{
    LteUeCtx *ue = new_ue();
    auto *m1 = cap_info({{UE_RAT_EUTRA, val("basic")}, {UE_RAT_GERAN_CS, {1, 2, 3}}});
    ue_store_capability_information(&ue->c, m1);
    EXPECT_EQ(ue->cap_rat_mask, (1 << UE_RAT_EUTRA) | (1 << UE_RAT_GERAN_CS));
    EXPECT_EQ(ue->c.eutra_caps.band_count, 2);
    // No EN-DC: the transfer is complete after the first message.
    EXPECT_EQ(ue->cap_complete, 1);
    // Pending and complete go together: nothing is left to ask for, so the transfer counts as
    // finished.
    EXPECT_EQ(ue->cap_pending_mask, 0);
    // Brings a new EUTRA container and a RAT not seen before, and omits GERAN. The merge has to
    // replace the first, append the second and keep the third.
    auto *m2 = cap_info({{UE_RAT_EUTRA, val("combs")}, {UE_RAT_UTRA, {9}}});
    ue_store_capability_information(&ue->c, m2);
    EXPECT_EQ(ue->c.eutra_caps.band_count, 4);
    const auto *kept = static_cast<const LteRrc_UECapabilityInformation *>(ue->cap_info);
    const auto &l = kept->criticalExtensions.u.c1.u.ueCapabilityInformation_r8
                            .ue_CapabilityRAT_ContainerList;
    // EUTRA keeps index 0 although its content changed, so the replacement is made in place; the
    // new RAT goes to the end. The byte comparison below proves that the old EUTRA octets are
    // gone.
    ASSERT_EQ(l.count, 3u);
    EXPECT_EQ(l.elems[0].rat_Type, (uint32_t)UE_RAT_EUTRA);
    EXPECT_EQ(Bytes(l.elems[0].ueCapabilityRAT_Container.buf,
                    l.elems[0].ueCapabilityRAT_Container.buf +
                            l.elems[0].ueCapabilityRAT_Container.len),
              val("combs"));
    EXPECT_EQ(l.elems[1].rat_Type, (uint32_t)UE_RAT_GERAN_CS);
    EXPECT_EQ(l.elems[2].rat_Type, (uint32_t)UE_RAT_UTRA);
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m1);
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m2);
}

TEST_F(UeCapsTest, ContainersToAndFromTheCoreNetwork)
{
    LteUeCtx *ue = new_ue();
    auto *m = cap_info({{UE_RAT_EUTRA, val("combs")}, {UE_RAT_GERAN_CS, {7}}});
    ue_store_capability_information(&ue->c, m);
    // Freed before the stored capability is sent below, so the UE must hold its own copy and not
    // pointers into this message.
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m);

    struct Sent {
        Bytes cap, paging;
        int count = 0;
    } sent;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // test's record through the opaque argument. It copies the bytes to let the test examine them
    // after the call has returned.
    enb->ue_cap_send = [](void *opaque, UECommon *, const uint8_t *cap, int cap_len,
                          const uint8_t *paging, int paging_len) {
        Sent *s = static_cast<Sent *>(opaque);
        s->cap.assign(cap, cap + cap_len);
        s->paging.assign(paging, paging + paging_len);
        s->count++;
        return 0;
    };
    enb->ue_cap_send_opaque = &sent;

    // EPC: the container goes back into a new UE unchanged.
    ASSERT_EQ(enb_send_ue_radio_capability_info(&ue->c), 0);
    ASSERT_EQ(sent.count, 1);
    // A fresh UE with nothing stored, so whatever it shows afterwards can only have come out of
    // the container.
    LteUeCtx *ue2 = new_ue();
    ASSERT_EQ(ue_decode_capability_container(&ue2->c, sent.cap.data(), (int)sent.cap.size()), 0);
    EXPECT_EQ(ue2->c.eutra_caps.band_comb_count, 3);
    EXPECT_EQ(ue2->cap_rat_mask, (1 << UE_RAT_EUTRA) | (1 << UE_RAT_GERAN_CS));
    // The paging information lists the four bands.
    void *pv = nullptr;
    ASSERT_GT(asn1_uper_decode(&pv, asn1_type_lte_rrc_UERadioPagingInformation, sent.paging.data(),
                               sent.paging.size(), nullptr),
              0);
    const auto *pi = static_cast<const LteRrc_UERadioPagingInformation *>(pv);
    const auto &bl = pi->criticalExtensions.u.c1.u.ueRadioPagingInformation_r12.nonCriticalExtension
                             .supportedBandListEUTRAForPaging_r13;
    // The list follows the order of the capability, 7, 3, 20, 1, so its first and last entries
    // show that none was dropped or reordered.
    ASSERT_EQ(bl.count, 4u);
    EXPECT_EQ(bl.elems[0], 7u);
    EXPECT_EQ(bl.elems[3], 1u);
    asn1_free_value(asn1_type_lte_rrc_UERadioPagingInformation, pv);

    // 5GC: the geran container is not sent.
    ue->c.cn_5gc = 1;
    ASSERT_EQ(enb_send_ue_radio_capability_info(&ue->c), 0);
    void *nv = nullptr;
    ASSERT_GT(asn1_uper_decode(&nv, asn1_type_nr_rrc_UERadioAccessCapabilityInformation,
                               sent.cap.data(), sent.cap.size(), nullptr),
              0);
    // The outer message wraps a second encoding: this octet string holds a container list that has
    // to be decoded by itself. It lies inside nv, so nv has to stay allocated until that is done.
    const auto &o = static_cast<const NrRrc_UERadioAccessCapabilityInformation *>(nv)
                            ->criticalExtensions.u.c1.u.ueRadioAccessCapabilityInformation
                            .ue_RadioAccessCapabilityInfo;
    void *lv = nullptr;
    ASSERT_GT(asn1_uper_decode(&lv, asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, o.buf, o.len,
                               nullptr),
              0);
    const auto *nl = static_cast<const NrRrc_UE_CapabilityRAT_ContainerList *>(lv);
    ASSERT_EQ(nl->count, 1u);
    EXPECT_EQ(nl->elems[0].rat_Type, 2u); // eutra
    asn1_free_value(asn1_type_nr_rrc_UE_CapabilityRAT_ContainerList, lv);
    LteUeCtx *ue3 = new_ue();
    // The flag selects the container format on reception as well. The bytes are an NR message now,
    // so a UE without the flag would try to read them as the LTE one.
    ue3->c.cn_5gc = 1;
    ASSERT_EQ(ue_decode_capability_container(&ue3->c, sent.cap.data(), (int)sent.cap.size()), 0);
    EXPECT_EQ(ue3->c.eutra_caps.band_comb_count, 3);
    EXPECT_EQ(ue3->cap_rat_mask, 1 << UE_RAT_EUTRA);
    asn1_free_value(asn1_type_nr_rrc_UERadioAccessCapabilityInformation, nv);

    // An EPC container whose criticalExtensions are not c1: ignored, no error.
    LteRrc_UERadioAccessCapabilityInformation fut = {};
    // Choice 0 is c1, so 1 picks the branch for future extensions. The container is valid but
    // holds nothing usable; the UE must return 0 and store nothing, which the null cap_info shows.
    fut.criticalExtensions.choice = 1;
    uint8_t *buf = nullptr;
    const int64_t n =
            asn1_uper_encode(&buf, asn1_type_lte_rrc_UERadioAccessCapabilityInformation, &fut);
    ASSERT_GT(n, 0);
    LteUeCtx *ue4 = new_ue();
    EXPECT_EQ(ue_decode_capability_container(&ue4->c, buf, (int)n), 0);
    EXPECT_EQ(ue4->cap_info, nullptr);
    asn1_free(buf);
    // c1, r8 and an octet string longer than the bytes: an error.
    const uint8_t junk[] = {0x01, 0xFF};
    EXPECT_EQ(ue_decode_capability_container(&ue4->c, junk, sizeof(junk)), -1);
}

TEST_F(UeCapsTest, CopyAndFree)
{
    LteUeCtx *a = new_ue();
    auto *m = cap_info({{UE_RAT_EUTRA, val("combs")}});
    ue_store_capability_information(&a->c, m);
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m);
    a->nr_sec_present = 1;
    a->ambr_dl = 1000000;
    LteUeCtx *b = new_ue();
    // The target already has capabilities, two bands and no combinations, so the copy has to
    // replace arrays and not merely fill empty ones.
    ASSERT_EQ(decode(b, "basic"), 0);
    ASSERT_EQ(ue_copy_caps(&b->c, &a->c, 1), 0);
    const UeEutraCaps &ca = a->c.eutra_caps, &cb = b->c.eutra_caps;
    ASSERT_EQ(cb.band_comb_count, ca.band_comb_count);
    // Equal content behind different pointers. A shared array would be released twice, once with
    // either UE, and would be lost to the survivor after the first release.
    EXPECT_NE(cb.band_combs, ca.band_combs);
    EXPECT_NE(cb.bands, ca.bands);
    // The deepest level of the nested arrays: combination, band, class entry, carrier. Reaching
    // the 8 here shows that the inner arrays were copied too and not just the outermost one.
    EXPECT_EQ(cb.band_combs[2].bands[1].dl[0].mimo[0], 8);
    EXPECT_EQ(cb.band_count, 4);
    EXPECT_NE(b->cap_info, a->cap_info);
    EXPECT_NE(b->cap_info, nullptr);
    EXPECT_EQ(b->nr_sec_present, 1);
    EXPECT_EQ(b->ambr_dl, 1000000u);
    // Without the full flag only the side items follow.
    LteUeCtx *c = new_ue();
    ASSERT_EQ(ue_copy_caps(&c->c, &a->c, 0), 0);
    EXPECT_EQ(c->c.eutra_caps.band_comb_count, 0);
    EXPECT_EQ(c->ambr_dl, 1000000u);
    // Freeing the source leaves the copy whole (checked under ASan).
    ue_free(a);
    EXPECT_EQ(b->c.eutra_caps.band_combs[0].bands[0].band, 7);
}

/* ---- Multi-band conversion and per-cell choices ---- */

TEST_F(UeCapsTest, MultiBandEarfcnConversion)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "basic"), 0); // MFBI, bands 7 and 20
    CellCommon *c = cc();
    c->band = 17;
    c->dl_earfcn = 5790; // 740 MHz: band 17 starts at 734 MHz, EARFCN 5730
    c->multi_band_list[0] = 12;
    // The UE does have band 20, but 740 MHz lies outside its downlink range of 791 to 821 MHz. The
    // frequency has no EARFCN there, so this entry cannot be chosen.
    c->multi_band_list[1] = 20;
    c->multi_band_count = 2;
    // Additional bands count as the cell's own. Band 7, in contrast, belongs to the UE alone and
    // must not be found.
    EXPECT_TRUE(cell_has_band(c, 12));
    EXPECT_FALSE(cell_has_band(c, 7));
    int earfcn = 0;
    // Neither 17 nor 12 is the UE's: unchanged.
    EXPECT_EQ(ue_get_cell_band_earfcn(&ue->c, c, &earfcn), 17);
    EXPECT_EQ(earfcn, 5790);
    // A UE of band 12 (729 MHz, EARFCN 5010): 5010 + 10 x (740 - 729).
    ue->c.eutra_caps.bands[0].band = 12;
    EXPECT_EQ(ue_get_cell_band_earfcn(&ue->c, c, &earfcn), 12);
    // Works out to 5120. An EARFCN step is 0.1 MHz, hence the factor 10; the carrier stays at 740
    // MHz and merely gets the number it has in band 12.
    EXPECT_EQ(earfcn, 5010 + 10 * (740 - 729));
    // The UE of bands 17 and 12: its own band 17 first; with the cell's
    // band priority and freqBandPriorityAdjustment-r12 only the additional
    // bands, so 12.
    ue->c.eutra_caps.bands[1].band = 17;
    EXPECT_EQ(ue_get_cell_band_earfcn(&ue->c, c, &earfcn), 17);
    EXPECT_EQ(earfcn, 5790);
    c->freq_band_indicator_priority = 1;
    // The cell's switch alone changes nothing, since the UE has not yet said that it understands
    // the changed priority. With the UE's flag set as well, the answer becomes 12.
    EXPECT_EQ(ue_get_cell_band_earfcn(&ue->c, c, &earfcn), 17);
    ue->c.eutra_caps.freq_band_prio_adj_r12 = 1;
    EXPECT_EQ(ue_get_cell_band_earfcn(&ue->c, c, &earfcn), 12);
    EXPECT_EQ(earfcn, 5010 + 10 * (740 - 729));
    // Without MFBI: unchanged.
    ue->c.eutra_caps.fgi31_mfbi = 0;
    // Both priority flags and band 12 are still set, so the missing multi-band support is the sole
    // reason for falling back to the cell's own band.
    EXPECT_EQ(ue_get_cell_band_earfcn(&ue->c, c, &earfcn), 17);
    EXPECT_EQ(earfcn, 5790);
}

struct TmCase {
    const char *name;
    // The mode wanted for capable UEs is tm_opt, and tm is what the others get, so a row expects
    // one or the other. An nzp_ports of 0 means that the cell has no CSI-RS resource at all.
    int tdd, tm, tm_opt, nzp_ports;
    uint8_t ref_sigs, dual_fdd, dual_tdd, fgi103, tm9_8tx;
    // Position in the release enumeration, as in as_release: 2 is Release 10 and 3 is Release 11.
    // The mode 9 and mode 10 rows sit right at these limits.
    int release;
    int expect;
};

TEST_F(UeCapsTest, CellTransmissionMode)
{
    // Rows come in pairs that differ in the one condition under test. With four ports and
    // indicator 103 set, mode 9 is given at release 2 and refused at release 1; with eight ports
    // on FDD it also takes tm9_8tx. The initialisers are positional, so a new field in TmCase
    // shifts the columns.
    const TmCase cases[] = {
            {"tm7_fdd_needs_ref_sigs", 0, 3, 7, 0, 0, 0, 0, 0, 0, 0, 3},
            {"tm7_fdd", 0, 3, 7, 0, 1, 0, 0, 0, 0, 0, 7},
            {"tm7_tdd", 1, 4, 7, 0, 0, 0, 0, 0, 0, 0, 7},
            {"tm8_fdd", 0, 4, 8, 0, 0, 1, 0, 0, 0, 0, 8},
            {"tm8_tdd_without", 1, 4, 8, 0, 0, 1, 0, 0, 0, 0, 4},
            {"tm9_4ports", 0, 4, 9, 4, 0, 0, 0, 1, 0, 2, 9},
            {"tm9_rel9", 0, 4, 9, 4, 0, 0, 0, 1, 0, 1, 4},
            {"tm9_no_csi_rs", 0, 4, 9, 0, 0, 0, 0, 1, 0, 2, 4},
            {"tm9_8ports_fdd", 0, 4, 9, 8, 0, 0, 0, 1, 1, 2, 9},
            {"tm9_8ports_fdd_without", 0, 4, 9, 8, 0, 0, 0, 1, 0, 2, 4},
            {"tm10_rel11", 0, 4, 10, 0, 0, 0, 0, 0, 0, 3, 10},
            {"tm10_rel10", 0, 4, 10, 0, 0, 0, 0, 0, 0, 2, 4},
    };
    LteUeCtx *ue = new_ue();
    LteCell *cell = cells[0];
    for (const TmCase &c : cases) {
        UeEutraCaps &k = ue->c.eutra_caps;
        cell->is_tdd = c.tdd;
        cell->csi.transmission_mode = c.tm;
        cell->csi.transmission_mode_opt = c.tm_opt;
        cell->csi.nzp_count = c.nzp_ports ? 1 : 0;
        cell->csi.nzp[0].n_antenna = c.nzp_ports;
        k.ue_specific_ref_sigs = c.ref_sigs;
        k.enhanced_dual_layer_fdd_r9 = c.dual_fdd;
        k.enhanced_dual_layer_tdd_r9 = c.dual_tdd;
        // One column feeds both duplex copies, so a row need not say which copy its duplex mode
        // reads.
        k.fgi103_fdd = k.fgi103_tdd = c.fgi103;
        k.fgi104_tdd = 0;
        k.tm9_with_8tx_fdd_r10 = c.tm9_8tx;
        k.as_release = (int8_t)c.release;
        EXPECT_EQ(ue_get_cell_tm(&ue->c, cell), c.expect) << c.name;
    }
    // A category 1bis UE falls back to mode 0 from 3..5.
    UeEutraCaps &k = ue->c.eutra_caps;
    k.cat_ie.slot[LTE_UE_CAT_SLOT_CATEGORY] = 1;
    k.cat_ie.slot[LTE_UE_CAT_SLOT_DL_17_19] = 1;
    cell->csi.transmission_mode = 4;
    // Mode 8 is configured and the UE supports it, as in the tm8_fdd row. The result 0 therefore
    // shows that the category 1bis rule comes before the optional mode.
    cell->csi.transmission_mode_opt = 8;
    k.enhanced_dual_layer_fdd_r9 = 1;
    cell->is_tdd = 0;
    EXPECT_EQ(ue_get_cell_tm(&ue->c, cell), 0);
    // A BR UE: mode 6 with tm6-CE-ModeA-r13, else 0.
    ue->br = 1;
    cell->csi.transmission_mode = 6;
    k.tm6_ce_mode_a_r13 = 1;
    EXPECT_EQ(ue_get_cell_tm(&ue->c, cell), 6);
    k.tm6_ce_mode_a_r13 = 0;
    EXPECT_EQ(ue_get_cell_tm(&ue->c, cell), 0);
}

TEST_F(UeCapsTest, MaxDlLayersAndAperiodicCqi)
{
    LteUeCtx *ue = new_ue();
    LteCell *cell = cells[0];
    UeEutraCaps &k = ue->c.eutra_caps;
    // The Release 8 layer count is the fallback that the calls below return when neither a
    // reported count nor four-layer support is passed in.
    k.rel8_layers = 2;
    cell->csi.n_antenna_dl = 4;
    cell->csi.nzp_count = 1;
    cell->csi.nzp[0].n_antenna = 8;
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 8, 0, 0), 2);
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 9, 0, 0), 2);
    // With the same mode and ports as the line above, a reported count of 8 is now passed and is
    // allowed by the eight CSI-RS ports, so it replaces the 2.
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 9, 8, 0), 8);
    // Four layers in mode 4 take the last argument as well as the four antennas; without it, the
    // next line falls back to 2. Mode 2 is transmit diversity and stays at one layer in spite of
    // the argument.
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 4, 0, 1), 4);
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 4, 0, 0), 2);
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 2, 0, 1), 1);
    cell->csi.nzp_count = 0;
    // Mode 10 sends on CSI-RS based ports. With no resource configured, the reported 4 is of no
    // use and one layer is left.
    EXPECT_EQ(ue_get_max_dl_layers(&ue->c, cell, 10, 4, 0), 1);

    // A period of 0 switches the feature off in the cell, so the answer is 0 whatever the UE
    // supports.
    cell->csi.ap_cqi_period = 0;
    EXPECT_EQ(ue_ap_cqi_supported(&ue->c, cell, 4), 0);
    cell->csi.ap_cqi_period = 40;
    cell->csi.ap_cqi_rm = 3; // rm30
    cell->csi.ap_cqi_rm_opt = -1;
    // Cleared to show that rm30 does not depend on this indicator, while rm20 a few lines below
    // does.
    k.fgi1 = 0;
    EXPECT_EQ(ue_ap_cqi_supported(&ue->c, cell, 4), 1);
    cell->csi.ap_cqi_rm = 1; // rm20 needs FGI 1
    EXPECT_EQ(ue_ap_cqi_supported(&ue->c, cell, 4), 0);
    k.fgi1 = 1;
    EXPECT_EQ(ue_ap_cqi_supported(&ue->c, cell, 4), 1);
    // Mode 9 with rm22 on 8 CSI-RS ports: FGI 108 (FDD copy).
    cell->csi.nzp_count = 1;
    cell->csi.ap_cqi_rm_opt = 2;
    cell->is_tdd = 0;
    // Indicator 107 is set in advance, so that 108 alone decides between the two results below.
    k.fgi107_fdd = 1;
    k.fgi108_fdd = 0;
    EXPECT_EQ(ue_ap_cqi_supported(&ue->c, cell, 9), 0);
    k.fgi108_fdd = 1;
    EXPECT_EQ(ue_ap_cqi_supported(&ue->c, cell, 9), 1);
}

TEST_F(UeCapsTest, BrUeSetUp)
{
    LteUeCtx *ue = new_ue();
    cells[0]->is_tdd = 0;
    set_br_ue(ue, 1);
    EXPECT_EQ(ue->br, 1);
    EXPECT_EQ(ue->br_ce_level, 1);
    // The cell was made FDD above, where half duplex has a meaning. No capability has been
    // received from this UE; type B and the M1 categories are assumed by the set-up.
    EXPECT_EQ(ue->hdfdd_type, HDFDD_TYPE_B);
    const UeEutraCaps &k = ue->c.eutra_caps;
    EXPECT_EQ(k.ue_category_dl, LTE_UE_CAT_M1);
    EXPECT_EQ(k.ue_category_ul, LTE_UE_CAT_M1);
    // Category-0 rows (TS 36.306): 1000 UL-SCH bits in a TTI.
    EXPECT_EQ(k.ul_tb_bytes_tti, 1000 / 8);
}

} // namespace

namespace
{

/* ---- Feature sets, NR band lists, pending RATs ---- */

TEST_F(UeCapsTest, FeatureSetsAndNrBandLists)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "endc_fs"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    EXPECT_EQ(c.en_dc_r15, 1);
    EXPECT_EQ(c.sa_nr_r15, 1);
    EXPECT_EQ(c.ims_voice_over_nr, 1);
    ASSERT_EQ(c.endc_band_count, 1);
    EXPECT_EQ(c.endc_bands[0], 78);
    ASSERT_EQ(c.sa_band_count, 2);
    EXPECT_EQ(c.sa_bands[1], 1);
    ASSERT_EQ(c.fs_dl_count, 2);
    // The stored index starts at 1 although the array starts at 0, so the set at fs_dl[0] carries
    // 1.
    EXPECT_EQ(c.fs_dl[0].index, 1);
    EXPECT_EQ(c.fs_dl[0].n_cc, 2);
    // The sets refer to carriers by index and the decoder resolves them: [0, 1] becomes 4 and 2
    // layers, and [1] in the second set becomes 2 layers at its position 0. The flag of per-CC
    // entry 0 follows its carrier in the same way.
    EXPECT_EQ(c.fs_dl[0].mimo[0], 4);
    EXPECT_EQ(c.fs_dl[0].four_layer_tm34[0], 1);
    EXPECT_EQ(c.fs_dl[0].mimo[1], 2);
    EXPECT_EQ(c.fs_dl[0].four_layer_tm34[1], 0);
    EXPECT_EQ(c.fs_dl[1].n_cc, 1);
    EXPECT_EQ(c.fs_dl[1].mimo[0], 2);
    ASSERT_EQ(c.fs_ul_count, 1);
    EXPECT_EQ(c.fs_ul[0].n_cc, 2);
    EXPECT_EQ(c.fs_ul[0].mimo_ul, 1); // the smaller of 2 and 1 (absent)

    // An index beyond the per-CC list drops both lists.
    capture_log();
    ASSERT_EQ(decode(ue, "fs_bad"), 0);
    EXPECT_EQ(logged("FeatureSetsEUTRA : FeatureSetPerCC DL index out of bounds"), 1);
    EXPECT_EQ(ue->c.eutra_caps.fs_dl_count, 0);
    EXPECT_EQ(ue->c.eutra_caps.fs_ul_count, 0);
    EXPECT_EQ(ue->c.eutra_caps.fs_dl, nullptr);
    // Before Release 15 the feature sets are not read.
    ASSERT_EQ(decode(ue, "fs_rel14"), 0);
    EXPECT_EQ(ue->c.eutra_caps.fs_dl_count, 0);
    // The release limits the feature sets alone; the EN-DC flag from the same v1510 step is still
    // taken from a Release 14 UE.
    EXPECT_EQ(ue->c.eutra_caps.en_dc_r15, 1);
}

struct CapStep {
    std::vector<std::pair<int, const char *>> containers; // RAT, value name (null: opaque)
    // Expected mask of RATs still to be asked for after this message. In the table below, complete
    // is 1 exactly where this is 0.
    int pending;
    int complete;
    int two_step;
};

struct PendingCase {
    const char *name;
    // Tells whether NR security capabilities are known for the UE. Without them EN-DC is not
    // pursued, and standalone NR is the remaining reason for asking for NR.
    uint8_t nr_sec;
    // Copied to the cell's two_steps_mrdc_enquiry, which splits the NR and EUTRA-NR enquiry into
    // two.
    uint8_t two_steps_cfg;
    std::vector<std::pair<int, int>> enb_bands; // (type, band)
    std::vector<CapStep> steps;
};

TEST_F(UeCapsTest, PendingRats)
{
    const int NR = UE_CAP_PENDING_NR, EN = UE_CAP_PENDING_EUTRA_NR, EU = UE_CAP_PENDING_EUTRA;
    // A case is a dialogue, and its masks depend on what came before. With two steps configured,
    // the EUTRA answer leaves NR pending, the NR answer leaves EUTRA-NR, and the third answer
    // leaves nothing and sets complete. The two-step mark is up only after the first of these
    // messages.
    const std::vector<PendingCase> cases = {
            // EN-DC with feature sets: NR and EUTRA-NR in one enquiry, then done.
            {"endc_one_step",
             1,
             0,
             {},
             {{{{UE_RAT_EUTRA, "endc_fs"}}, NR | EN, 0, 0},
              {{{UE_RAT_NR, nullptr}, {UE_RAT_EUTRA_NR, nullptr}}, 0, 1, 0}}},
            // Without feature sets EUTRA is enquired again first (two-step mark).
            {"endc_eutra_again",
             1,
             0,
             {},
             {{{{UE_RAT_EUTRA, "endc"}}, EU, 0, 1}, {{{UE_RAT_EUTRA, "endc_fs"}}, NR | EN, 0, 0}}},
            // Two steps configured: NR first, EUTRA-NR afterwards.
            {"endc_two_steps",
             1,
             1,
             {},
             {{{{UE_RAT_EUTRA, "endc_fs"}}, NR, 0, 1},
              {{{UE_RAT_NR, nullptr}}, EN, 0, 0},
              {{{UE_RAT_EUTRA_NR, nullptr}}, 0, 1, 0}}},
            // Only E-UTRA bands requested: NR left out, EUTRA-NR not allowed.
            {"endc_eutra_bands_only", 1, 0, {{0, 3}}, {{{{UE_RAT_EUTRA, "endc_fs"}}, 0, 1, 0}}},
            // No NR security capabilities: SA only, NR enquired once.
            {"sa_only",
             0,
             0,
             {},
             {{{{UE_RAT_EUTRA, "endc_fs"}}, NR, 0, 0}, {{{UE_RAT_NR, nullptr}}, 0, 1, 0}}},
            // Neither EN-DC nor SA: complete at once.
            {"lte_only", 0, 0, {}, {{{{UE_RAT_EUTRA, "basic"}}, 0, 1, 0}}},
    };
    for (const PendingCase &pc : cases) {
        // A new UE for each case, because the stored containers and masks of an earlier dialogue
        // would count as answers here.
        LteUeCtx *ue = new_ue();
        ue->nr_sec_present = pc.nr_sec;
        cells[0]->ueo.two_steps_mrdc_enquiry = pc.two_steps_cfg;
        std::vector<EnbRequestedBand> bands;
        for (auto [t, b] : pc.enb_bands)
            bands.push_back({t, b});
        // The eNB gets a bare pointer into this vector, which lives for one round of the loop. It
        // is reset at the end of the round, before the vector goes away.
        enb->requested_bands = bands.data();
        enb->requested_band_count = (int32_t)bands.size();
        int k = 0;
        for (const CapStep &st : pc.steps) {
            std::vector<std::pair<int, Bytes>> conts;
            // A null name yields a single zero octet. What matters for the pending mask is that
            // the RAT was answered, and not whether its content can be used.
            for (auto [rat, name] : st.containers)
                conts.push_back({rat, name ? val(name) : Bytes{0x00}});
            auto *m = cap_info(conts);
            // The enquiry answered is the one pending.
            ue_store_capability_information(&ue->c, m);
            asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m);
            EXPECT_EQ(ue->cap_pending_mask, st.pending) << pc.name << " step " << k;
            EXPECT_EQ(ue->cap_complete, st.complete) << pc.name << " step " << k;
            EXPECT_EQ(ue->cap_two_step, st.two_step) << pc.name << " step " << k;
            k++;
        }
        enb->requested_bands = nullptr;
        enb->requested_band_count = 0;
        ue_free(ue);
    }
}

TEST_F(UeCapsTest, CategoryZeroMarkFromPagingInfo)
{
    LteUeCtx *ue = new_ue();
    auto *m = cap_info({{UE_RAT_EUTRA, val("basic")}});
    auto &r8 = m->criticalExtensions.u.c1.u.ueCapabilityInformation_r8;
    // Optional parts are visible to the decoder only with their presence flags, so the flag is set
    // at each nesting level down to the category. A level left out would hide what lies below it.
    r8.nonCriticalExtension_present = 1;
    r8.nonCriticalExtension.nonCriticalExtension_present = 1;
    r8.nonCriticalExtension.nonCriticalExtension.ue_RadioPagingInfo_r12_present = 1;
    r8.nonCriticalExtension.nonCriticalExtension.ue_RadioPagingInfo_r12.ue_Category_v1250_present =
            1;
    ue_store_capability_information(&ue->c, m);
    EXPECT_EQ(ue->cat0_ue, 1);
    // A message of other critical extensions is ignored.
    LteUeCtx *ue2 = new_ue();
    // The containers stay in the message, so an empty result shows that the choice is checked
    // before the content is looked at.
    m->criticalExtensions.choice = 1;
    ue_store_capability_information(&ue2->c, m);
    EXPECT_EQ(ue2->cap_info, nullptr);
    EXPECT_EQ(ue2->c.eutra_caps.band_count, 0);
    // Put back before the release, so that the message is freed under the choice it was built with
    // and the container bytes in that branch are reached.
    m->criticalExtensions.choice = 0;
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m);
}

} // namespace

namespace
{

/* ---- Late extensions, companion lists, handover ---- */

TEST_F(UeCapsTest, LateExtensionsAndCompanionLists)
{
    LteUeCtx *ue = new_ue();
    ASSERT_EQ(decode(ue, "late"), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    // v9e0 replaces the first band number.
    ASSERT_EQ(c.band_count, 2);
    EXPECT_EQ(c.bands[0].band, 66);
    // The empty second entry of v9e0 leaves the original band number alone.
    EXPECT_EQ(c.bands[1].band, 3);
    EXPECT_EQ(c.tm9_ce_mode_a_r13, 1);
    EXPECT_EQ(c.tm6_ce_mode_a_r13, 1);
    ASSERT_EQ(c.band_comb_count, 2);
    // v1090 band number of the first combination.
    const BandCombBand &b66 = c.band_combs[0].bands[0];
    EXPECT_EQ(b66.band, 66);
    EXPECT_EQ(b66.dl[0].four_layer_tm34[0], 0);
    // v10i0: both CCs of the class entry; v1270 then sets per CC.
    const BandCombBand &b3 = c.band_combs[1].bands[0];
    EXPECT_EQ(b3.band, 3);
    ASSERT_EQ(b3.dl[0].n_cc_dl, 2);
    // The base gives two layers to both carriers. The first per-CC entry of v1270 raises carrier 0
    // to 4; the second has no layer count, so carrier 1 keeps its 2.
    EXPECT_EQ(b3.dl[0].mimo[0], 4);
    EXPECT_EQ(b3.dl[0].mimo[1], 2);
    // The class flag from v10i0 had set both carriers. The per-CC list is applied later and
    // decides for each carrier: no flag in its first entry clears carrier 0, and the flag in its
    // second keeps carrier 1. Applied in the opposite order, both would be 1.
    EXPECT_EQ(b3.dl[0].four_layer_tm34[0], 0);
    EXPECT_EQ(b3.dl[0].four_layer_tm34[1], 1);
    // v1430 on band 66's combination, v1530 on band 3's.
    EXPECT_EQ(c.bands[0].ul_256qam, 1);
    // The modulation flags arrive in the combination lists but are kept with the band. Each
    // companion list filled one combination, so band 66 has just the uplink flag and band 3 just
    // the downlink one.
    EXPECT_EQ(c.bands[0].dl_1024qam, 0);
    EXPECT_EQ(c.bands[1].dl_1024qam, 1);
    EXPECT_EQ(c.bands[1].ul_256qam, 0);
}

TEST_F(UeCapsTest, LateExtensionDecodeErrorIsLoggedAndIgnored)
{
    LteUeCtx *ue = new_ue();
    capture_log();
    ASSERT_EQ(decode(ue, "late_bad"), 0);
    EXPECT_EQ(logged("UE_EUTRA_Capability_v9a0_IEs: ASN1 decode error"), 1);
    // What the main part of the message said is kept: one band and release 1, which is rel9. Only
    // the late extensions are lost.
    EXPECT_EQ(ue->c.eutra_caps.band_count, 1);
    EXPECT_EQ(ue->c.eutra_caps.as_release, 1);
}

TEST_F(UeCapsTest, HandoverM1UeBecomesBr)
{
    cc()->band = 3;
    cc()->dl_earfcn = 1575;
    LteUeCtx *ue = new_ue();
    // This state is what lets a decode turn the UE into a BR one. A UE arriving by handover did
    // not use BR random access in this cell, so its categories are the sign to go by.
    ue->ho_state = HO_TARGET_WAITING;
    cells[0]->br_enabled = 0;
    ASSERT_EQ(decode(ue, "cat_m1_n14"), 0);
    EXPECT_EQ(ue->br, 0); // UL n14: not M1
    // Both M1 on a cell without BR: the BR flag only.
    ASSERT_EQ(decode(ue, "cat_m1_m1"), 0);
    EXPECT_EQ(ue->br, 1);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_dl, LTE_UE_CAT_M1);
    EXPECT_EQ(ue->c.eutra_caps.ue_category_ul, LTE_UE_CAT_M1);
    // Its half-duplex band makes it type B.
    EXPECT_EQ(ue->hdfdd_type, HDFDD_TYPE_B);
    // On a BR cell: set up as a BR UE at CE level 0, the IEs kept as received.
    cells[0]->br_enabled = 1;
    LteUeCtx *ue3 = new_ue();
    ue3->ho_state = HO_TARGET_WAITING;
    // A value the set-up has to overwrite: the expectation of 0 would hold for an untouched new UE
    // too and prove little.
    ue3->br_ce_level = 2;
    ASSERT_EQ(decode(ue3, "cat_m1_m1"), 0);
    EXPECT_EQ(ue3->br, 1);
    EXPECT_EQ(ue3->br_ce_level, 0);
    // The set-up makes the resulting category M1, but the slot keeps the 0 that the UE sent, so
    // the received elements are not overwritten by assumed ones.
    EXPECT_EQ(ue3->c.eutra_caps.cat_ie.slot[LTE_UE_CAT_SLOT_UL_R12], 0);
    EXPECT_EQ(ue3->c.eutra_caps.ue_category_ul, LTE_UE_CAT_M1);
    cells[0]->br_enabled = 0;
    // Without handover: not BR, half-duplex type A.
    LteUeCtx *ue2 = new_ue();
    ASSERT_EQ(decode(ue2, "cat_m1_m1"), 0);
    // The M1 categories alone do not make a BR UE. Outside a handover the flag stays 0, and the
    // half-duplex band then leads to type A.
    EXPECT_EQ(ue2->br, 0);
    EXPECT_EQ(ue2->c.eutra_caps.ue_category_dl, LTE_UE_CAT_M1);
    EXPECT_EQ(ue2->hdfdd_type, HDFDD_TYPE_A);
}

} // namespace

namespace
{

/* ---- MR-DC ---- */

TEST_F(UeCapsTest, MrdcBandCombinations)
{
    LteUeCtx *ue = new_ue();
    const Bytes &b = val("mrdc");
    capture_log();
    ASSERT_EQ(ue_decode_mrdc_capability(&ue->c, b.data(), (int)b.size()), 0);
    const UeEutraCaps &c = ue->c.eutra_caps;
    EXPECT_EQ(c.mrdc_srb3, 1);
    // The value carries srb3 as its one general parameter, so the other flag has to read as 0.
    EXPECT_EQ(c.mrdc_split_drb_ul_both, 0);
    ASSERT_EQ(c.mrdc_band_comb_count, 2);
    ASSERT_EQ(c.mrdc_band_combs[0].count, 2);
    EXPECT_EQ(c.mrdc_band_combs[0].bands[0].band, 3);
    // The nr flag has to be read along with the band number, since LTE and NR both number their
    // bands from 1 and the number alone would be ambiguous.
    EXPECT_EQ(c.mrdc_band_combs[0].bands[0].nr, 0);
    EXPECT_EQ(c.mrdc_band_combs[0].bands[1].band, 78);
    EXPECT_EQ(c.mrdc_band_combs[0].bands[1].nr, 1);
    EXPECT_EQ(c.mrdc_band_combs[1].bands[1].dl[0].n_cc_dl, 2); // NR class c
    EXPECT_EQ(c.mrdc_band_combs[1].bands[0].n_ul, 0);
    char text[1024];
    ue_band_combinations_json(text, sizeof(text), c.mrdc_band_combs, 1);
    // NR bands are marked with an N before the number, which keeps n78 apart from an LTE band in
    // the same list.
    EXPECT_NE(std::string(text).find("\"DL 3A + UL 3A\",\"DL N78A + UL N78A\""), std::string::npos)
            << text;
    int found = 0;
    for (const std::string &l : log_lines())
        found += l.find(" NR_UE_MRDC ") != std::string::npos;
    EXPECT_EQ(found, 1);

    // A later EUTRA decode keeps them; a failed MR-DC decode leaves none.
    ASSERT_EQ(decode(ue, "basic"), 0);
    // Both decoders write to the same structure, so the EUTRA one must not clear the MR-DC part
    // when it replaces its own.
    EXPECT_EQ(ue->c.eutra_caps.mrdc_band_comb_count, 2);
    const uint8_t junk[] = {0xFF};
    capture_log();
    // Differs from the EUTRA decoder, which keeps the old capabilities after an error: here the
    // count goes to 0 and the pointer to null together.
    EXPECT_EQ(ue_decode_mrdc_capability(&ue->c, junk, sizeof(junk)), -1);
    EXPECT_EQ(logged("NR_UE_MRDC_Capability: ASN1 decode error"), 1);
    EXPECT_EQ(ue->c.eutra_caps.mrdc_band_comb_count, 0);
    EXPECT_EQ(ue->c.eutra_caps.mrdc_band_combs, nullptr);
}

TEST_F(UeCapsTest, ForcedMrdcCapability)
{
    const Bytes &b = val("mrdc");
    void *forced = nullptr;
    ASSERT_GT(asn1_uper_decode(&forced, asn1_type_nr_rrc_UE_MRDC_Capability, b.data(), b.size(),
                               nullptr),
              0);
    cells[0]->forced_ue_mrdc_cap = forced; // taken back and freed below
    LteUeCtx *ue = new_ue();
    capture_log();
    const uint8_t junk[] = {0xFF};
    EXPECT_EQ(ue_decode_mrdc_capability(&ue->c, junk, sizeof(junk)), 0);
    EXPECT_EQ(logged("Use forced UE MRDC caps"), 1);
    EXPECT_EQ(ue->c.eutra_caps.mrdc_band_comb_count, 2);
    // Twice: the forced value is never freed by the decoder.
    EXPECT_EQ(ue_decode_mrdc_capability(&ue->c, junk, sizeof(junk)), 0);
    EXPECT_EQ(ue->c.eutra_caps.mrdc_band_comb_count, 2);
    // The decoder just borrows the value, so the test takes it back from the cell and frees it
    // itself, in this order.
    cells[0]->forced_ue_mrdc_cap = nullptr;
    asn1_free_value(asn1_type_nr_rrc_UE_MRDC_Capability, forced);
}

} // namespace

namespace
{

/* ---- Mutated input ---- */

// Checks the shape of what a decode left: every count matches its array and
// every CC count fits the per-CC arrays.
void
expect_sound(const UeEutraCaps &c)
{
    // The fatal assertions end this helper but not the test that called it, so the caller has to
    // look at HasFatalFailure afterwards.
    ASSERT_GE(c.band_count, 0);
    ASSERT_TRUE(c.band_count == 0 || c.bands);
    ASSERT_TRUE(c.band_comb_count == 0 || c.band_combs);
    for (int i = 0; i < c.band_comb_count; i++) {
        const BandComb &bc = c.band_combs[i];
        ASSERT_TRUE(bc.count == 0 || bc.bands);
        for (int j = 0; j < bc.count; j++) {
            const BandCombBand &b = bc.bands[j];
            ASSERT_TRUE(b.n_dl == 0 || b.dl);
            ASSERT_TRUE(b.n_ul == 0 || b.ul);
            for (int k = 0; k < b.n_dl; k++) {
                ASSERT_LE(b.dl[k].n_cc_dl, 5);
                // Goes over the whole array and not just the n_cc_dl carriers in use, so leftovers
                // in unused slots are caught as well.
                for (int cc = 0; cc < BAND_COMB_MAX_CC; cc++)
                    ASSERT_LE(b.dl[k].mimo[cc], 8);
            }
        }
    }
    ASSERT_TRUE(c.fs_dl_count == 0 || c.fs_dl);
    for (int i = 0; i < c.fs_dl_count; i++)
        ASSERT_LE(c.fs_dl[i].n_cc, BAND_COMB_MAX_CC);
}

TEST_F(UeCapsTest, MutatedContainersAreRefusedOrBounded)
{
    // A fixed seed makes the mutations the same in each run, so the iteration number in a failure
    // message is enough to find the input again.
    std::mt19937 rng(20261214);
    LteUeCtx *ue = new_ue();
    lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_NONE);
    const char *names[] = {"combs", "late", "endc_fs", "combs_reduced", "fgi_r10", "mrdc"};
    int decoded = 0, refused = 0;
    for (int it = 0; it < 600; it++) {
        const char *name = names[it % 6];
        Bytes b = val(name);
        const int flips = 1 + (int)(rng() % 4);
        // Up to four single-bit flips. Two of them may hit the same bit and cancel out, so an
        // input can now and then be unchanged and simply decode.
        for (int f = 0; f < flips; f++)
            b[rng() % b.size()] ^= (uint8_t)(1u << (rng() % 8));
        // About one input in five is shortened to between 1 byte and its full length. It never
        // becomes empty, so the length passed to the decoder is at least 1.
        if (rng() % 5 == 0)
            b.resize(1 + rng() % b.size());
        int r;
        if (strcmp(name, "mrdc") == 0)
            r = ue_decode_mrdc_capability(&ue->c, b.data(), (int)b.size());
        else if (it % 12 == 1) {
            // Inside a stored message.
            auto *m = cap_info({{UE_RAT_EUTRA, b}});
            ue_store_capability_information(&ue->c, m);
            asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m);
            // Storing a message gives no result to test here, so these rounds count as decoded
            // whatever became of the container. They are the rounds 1, 13, 25 and so on, 50 of the
            // 600, and all of them use "late".
            r = 0;
        } else
            r = ue_decode_eutra_capability(&ue->c, b.data(), (int)b.size());
        (r == 0 ? decoded : refused)++;
        // The same UE serves all rounds, so this also checks what a refused input left of the
        // previous state, and whether the next decode copes with it.
        expect_sound(ue->c.eutra_caps);
        if (HasFatalFailure())
            FAIL() << name << " iteration " << it;
    }
    // Both ways are taken.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}

} // namespace

namespace
{

/* ---- tshark's reading of the Erlang encodings ---- */

// tshark's dissection of UECapabilityInformation messages, one per frame,
// each carrying one of @p conts as its eutra container (UL-DCCH in a pcap of
// user link type 147).
std::string
tshark_cap_info(const std::vector<Bytes> &conts)
{
    // mkstemp writes the chosen name into this text, so it has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/ue_caps_tshark_XXXXXX";
    const int fd = mkstemp(path);
    // The pcap file header in host byte order: the magic number, version 2.4 packed as two 16-bit
    // halves with the major number in the lower one, two unused words, the largest record length,
    // and the link type. The magic number lets the reader find the byte order.
    const uint32_t hdr[6] = {0xa1b2c3d4u, 2u | (4u << 16), 0, 0, 65535, 147};
    bool ok = write(fd, hdr, sizeof(hdr)) == sizeof(hdr);
    for (const Bytes &cont : conts) {
        auto *m = static_cast<LteRrc_UL_DCCH_Message *>(
                asn1_new_value(asn1_type_lte_rrc_UL_DCCH_Message));
        m->message.choice = 0;
        m->message.u.c1.choice = 7; // ueCapabilityInformation
        LteRrc_UECapabilityInformation *ci = cap_info({{UE_RAT_EUTRA, cont}});
        // Copies the structure with its pointers, so both refer to the same container list for a
        // moment. The list then belongs to the outer message; freeing ci deeply as well would
        // release it twice.
        m->message.u.c1.u.ueCapabilityInformation = *ci;
        asn1_free(ci); // its contents moved into the message
        uint8_t *enc = nullptr;
        const int64_t n = asn1_uper_encode(&enc, asn1_type_lte_rrc_UL_DCCH_Message, m);
        asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, m);
        // The pcap record header: seconds and microseconds, left at 0, then the captured and the
        // original length, which are equal as nothing is cut.
        const uint32_t rec[4] = {0, 0, (uint32_t)n, (uint32_t)n};
        // The failure of an earlier frame is carried along, and the sign of n is checked before it
        // is used as a write length.
        ok = ok && n > 0 && write(fd, rec, sizeof(rec)) == sizeof(rec) &&
             write(fd, enc, (size_t)n) == n;
        asn1_free(enc);
    }
    close(fd);
    std::string out;
    // An incomplete file is not handed to tshark. The text returned is then empty, and the test
    // below ends in a skip and not in a failure.
    if (ok)
        out = norvex_test::run_command(
                std::string("tshark -r ") + path +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"lte-rrc.ul.dcch\","
                "\"0\",\"\",\"0\",\"\"' -V 2>&1");
    unlink(path);
    return out;
}

TEST_F(UeCapsTest, TsharkReadsTheTestCapabilities)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    // Has the Erlang bytes read by a third, independent decoder. The other tests would not notice
    // if a term said something else than intended and the expectation had the same mistake.
    const std::string out = tshark_cap_info({val("combs"), val("late"), val("endc_fs")});
    // The name is missing when tshark could not be run properly or does not go into the container.
    // That says nothing about the values, so the test is skipped with the start of the output as
    // the reason.
    if (out.find("UE-EUTRA-Capability") == std::string::npos)
        GTEST_SKIP() << "tshark did not decode the container: " << out.substr(0, 400);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    for (const char *want :
         {"accessStratumRelease: rel11", "ue-Category-v1020: 6", "bandEUTRA: 7", "bandEUTRA: 1",
          "supportedBandCombination-r10: 2 items", "supportedBandCombinationAdd-r11: 1 item",
          "ca-BandwidthClassDL-r10: c", "supportedMIMO-CapabilityDL-r10: fourLayers",
          "supportedMIMO-CapabilityDL-r10: eightLayers", "bandEUTRA-v9e0: 66",
          "bandEUTRA-v1090: 66", "fourLayerTM3-TM4-r10: supported", "tm9-CE-ModeA-r13: supported",
          "dl-1024QAM-r15: supported", "en-DC-r15: supported", "bandNR-r15: 78",
          "featureSetsDL-r15: 2 items", "sa-NR-r15: supported"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

} // namespace

namespace
{

/* ---- The forced-capability cell keys ---- */

const char *const kForcedCapText =
        "{ accessStratumRelease rel9, ue-Category 3, pdcp-Parameters { supportedROHC-Profiles {"
        " profile0x0001-r15 FALSE, profile0x0002-r15 FALSE, profile0x0003-r15 FALSE,"
        " profile0x0004-r15 FALSE, profile0x0006-r15 FALSE, profile0x0101-r15 FALSE,"
        " profile0x0102-r15 FALSE, profile0x0103-r15 FALSE, profile0x0104-r15 FALSE } },"
        " phyLayerParameters { ue-TxAntennaSelectionSupported FALSE, ue-SpecificRefSigsSupported "
        "FALSE },"
        " rf-Parameters { supportedBandListEUTRA { { bandEUTRA 7, halfDuplex FALSE } } },"
        " measParameters { bandListEUTRA { { interFreqBandList { { interFreqNeedForGaps TRUE } } } "
        "} },"
        " interRAT-Parameters { } }";

// Builds on the cell test base and not on UeCapsTest, so it runs without Erlang and without any
// encoded values.
struct ForcedCapKeysTest : enb_test::LteCellTest {
};

TEST_F(ForcedCapKeysTest, ForcedEutraCapabilityFromTheCellKeys)
{
    // The data: prefix puts the content in the key itself, so the test needs no file. The text is
    // in ASN.1 value notation and not encoded octets.
    LteCell *c =
            make(enb_test::si_keys() + ", " + enb_test::phy_keys +
                 "forced_ue_eutra_cap: { filename: \"data:text/plain," + kForcedCapText + "\" }");
    ASSERT_NE(c, nullptr);
    const auto *cap = static_cast<const LteRrc_UE_EUTRA_Capability *>(c->forced_ue_eutra_cap);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->ue_Category, 3u);
    // The enumeration position again: rel9 is 1.
    EXPECT_EQ(cap->accessStratumRelease, 1u);
    ASSERT_EQ(cap->rf_Parameters.supportedBandListEUTRA.count, 1u);
    EXPECT_EQ(cap->rf_Parameters.supportedBandListEUTRA.elems[0].bandEUTRA, 7u);
    // A value that is not a UE-EUTRA-Capability ends the start-up.
    const enb_test::Exit e =
            make_exit(enb_test::si_keys() + ", " + enb_test::phy_keys +
                      "forced_ue_eutra_cap: { filename: \"data:text/plain,{ ue-Category 9 }\" }");
    // Category 9 is above the range of 1 to 5, and the mandatory parts are missing too. The
    // start-up has to end with a message and must not go on without the forced value.
    EXPECT_NE(e.status, 0);
    EXPECT_NE(e.err.find("error decoding ASN.1"), std::string::npos) << e.err;
}

} // namespace

namespace
{

TEST_F(UeCapsTest, PagingCapabilityBuiltForCategoryZeroAndBrUes)
{
    struct Sent {
        Bytes paging;
        int count = 0;
    } sent;
    enb->ue_cap_send = [](void *opaque, UECommon *, const uint8_t *, int, const uint8_t *paging,
                          int paging_len) {
        Sent *s = static_cast<Sent *>(opaque);
        s->paging.assign(paging, paging + paging_len);
        s->count++;
        return 0;
    };
    enb->ue_cap_send_opaque = &sent;
    LteUeCtx *ue = new_ue();
    // Nothing stored: nothing sent.
    EXPECT_EQ(enb_send_ue_radio_capability_info(&ue->c), -1);
    EXPECT_EQ(sent.count, 0);
    auto *m = cap_info({{UE_RAT_EUTRA, val("elcid")}}); // Release 15
    ue_store_capability_information(&ue->c, m);
    asn1_free_value(asn1_type_lte_rrc_UECapabilityInformation, m);
    // These marks are set by hand after storing, because the value used comes from an ordinary
    // Release 15 UE. Each of the three switches on one item of the paging information that is
    // checked below.
    ue->cat0_ue = 1;
    ue->br = 1;
    ue->c.eutra_caps.as_release = 8; // Release 16
    ASSERT_EQ(enb_send_ue_radio_capability_info(&ue->c), 0);
    ASSERT_EQ(sent.count, 1);
    void *pv = nullptr;
    ASSERT_GT(asn1_uper_decode(&pv, asn1_type_lte_rrc_UERadioPagingInformation, sent.paging.data(),
                               sent.paging.size(), nullptr),
              0);
    // The paging information holds a second encoding in an octet string, so it takes another
    // decode. This reference points into pv, which is therefore freed last.
    const auto &r12 = static_cast<const LteRrc_UERadioPagingInformation *>(pv)
                              ->criticalExtensions.u.c1.u.ueRadioPagingInformation_r12;
    void *iv = nullptr;
    ASSERT_GT(asn1_uper_decode(&iv, asn1_type_lte_rrc_UE_RadioPagingInfo_r12,
                               r12.ue_RadioPagingInfo_r12.buf, r12.ue_RadioPagingInfo_r12.len,
                               nullptr),
              0);
    const auto *info = static_cast<const LteRrc_UE_RadioPagingInfo_r12 *>(iv);
    // Present because of cat0_ue; the v1310 category below is there because of br.
    EXPECT_EQ(info->ue_Category_v1250_present, 1u);
    EXPECT_EQ(info->ue_CategoryDL_v1310_present, 1u);
    // The release field sits two extensions deep and exists from Release 16 on, so it appears
    // because as_release was raised to 8. The stored value by itself says Release 15, which is 7.
    EXPECT_EQ(r12.nonCriticalExtension.nonCriticalExtension_present, 1u);
    EXPECT_EQ(r12.nonCriticalExtension.nonCriticalExtension.accessStratumRelease_r16_present, 1u);
    asn1_free_value(asn1_type_lte_rrc_UE_RadioPagingInfo_r12, iv);
    asn1_free_value(asn1_type_lte_rrc_UERadioPagingInformation, pv);
    // Without a sender: not sent.
    enb->ue_cap_send = nullptr;
    EXPECT_EQ(enb_send_ue_radio_capability_info(&ue->c), -1);
}

} // namespace
