// System information of the handover tests' cells: SIB1 and SIB2 of a band
// 7 cell (TS 36.331 6.2.2) as value notation, decoded and installed as the
// cell's broadcast values, and the band 7 carriers.
#pragma once

#include "rrc_ue_harness.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/lte_cell.h"

#include <string>

namespace ho_test
{

using rrc_test::Bytes;

// SIB1 and SIB2 of a band 7 cell (TS 36.331 6.2.2), as the test cells
// broadcast them.
inline const char kSib1[] =
        "{ message c1: systemInformationBlockType1: { cellAccessRelatedInfo { "
        "plmn-IdentityList { { plmn-Identity { mcc { 0, 0, 1 }, mnc { 0, 1 } }, "
        "cellReservedForOperatorUse notReserved } }, trackingAreaCode '0001'H, "
        "cellIdentity '0001101000101101000000000001'B, cellBarred notBarred, "
        "intraFreqReselection allowed, csg-Indication FALSE }, cellSelectionInfo { "
        "q-RxLevMin -64 }, freqBandIndicator 7, schedulingInfoList { { si-Periodicity rf16, "
        "sib-MappingInfo { } } }, si-WindowLength ms40, systemInfoValueTag 0 } }";

// The given root is spliced in as rootSequenceIndex and everything else is fixed text, so two
// cells built with different roots differ in SIB2 by that one field. The fixture passes 100 and
// 101. The root has to lie in 0 to 837, the range of the field in TS 36.331.
inline std::string
sib2_text(int root)
{
    return "{ radioResourceConfigCommon { rach-ConfigCommon { preambleInfo { "
           "numberOfRA-Preambles n52 }, powerRampingParameters { powerRampingStep dB2, "
           "preambleInitialReceivedTargetPower dBm-104 }, ra-SupervisionInfo { "
           "preambleTransMax n10, ra-ResponseWindowSize sf10, mac-ContentionResolutionTimer "
           "sf64 }, maxHARQ-Msg3Tx 4 }, bcch-Config { modificationPeriodCoeff n4 }, "
           "pcch-Config { defaultPagingCycle rf128, nB oneT }, prach-Config { "
           "rootSequenceIndex " +
           std::to_string(root) +
           ", prach-ConfigInfo { prach-ConfigIndex 4, highSpeedFlag FALSE, "
           "zeroCorrelationZoneConfig 11, prach-FreqOffset 2 } }, pdsch-ConfigCommon { "
           "referenceSignalPower -30, p-b 0 }, pusch-ConfigCommon { pusch-ConfigBasic { n-SB 1, "
           "hoppingMode interSubFrame, pusch-HoppingOffset 4, enable64QAM FALSE }, "
           "ul-ReferenceSignalsPUSCH { groupHoppingEnabled FALSE, groupAssignmentPUSCH 0, "
           "sequenceHoppingEnabled FALSE, cyclicShift 0 } }, pucch-ConfigCommon { "
           "deltaPUCCH-Shift ds1, nRB-CQI 1, nCS-AN 0, n1PUCCH-AN 12 }, "
           "soundingRS-UL-ConfigCommon release: NULL, uplinkPowerControlCommon { "
           "p0-NominalPUSCH -96, alpha al1, p0-NominalPUCCH -117, deltaFList-PUCCH { "
           "deltaF-PUCCH-Format1 deltaF0, deltaF-PUCCH-Format1b deltaF3, deltaF-PUCCH-Format2 "
           "deltaF1, deltaF-PUCCH-Format2a deltaF2, deltaF-PUCCH-Format2b deltaF2 }, "
           "deltaPreambleMsg3 4 }, ul-CyclicPrefixLength len1 }, ue-TimersAndConstants { t300 "
           "ms1000, t301 ms1000, t310 ms1000, n310 n1, t311 ms10000, n311 n1 }, freqInfo { "
           "additionalSpectrumEmission 1 }, timeAlignmentTimerCommon infinity }";
}

// The cast to T is unchecked, so T must be the C structure that belongs to the given ASN.1 type.
// The caller owns the result and releases it with asn1_free_value and the same type.
template <typename T>
inline T *
decode_value(const ASN1Type *type, const Bytes &b)
{
    void *v = nullptr;
    // A negative result is the decoder's failure and becomes a null pointer, which install()
    // asserts on.
    if (asn1_uper_decode(&v, type, b.data(), b.size(), nullptr) < 0)
        return nullptr;
    return static_cast<T *>(v);
}

/// SIB1 and SIB2 of a cell, owned here, installed in the cell's broadcast
/// record (and taken out again before the cell ends).
struct CellSibs {
    // Null as long as nothing is installed. remove() uses it to tell whether there is a broadcast
    // record to clear.
    LteCell *cell = nullptr;
    LteRrc_BCCH_DL_SCH_Message *sib1 = nullptr;
    LteRrc_SystemInformationBlockType2 *sib2 = nullptr;
    // The assertions in here leave this function only, so a caller has to look at
    // HasFatalFailure() before it goes on.
    void install(LteCell *c, int root)
    {
        // Set before the decoding, so that remove() also works after an install that stopped half
        // way.
        cell = c;
        sib1 = decode_value<LteRrc_BCCH_DL_SCH_Message>(
                asn1_type_lte_rrc_BCCH_DL_SCH_Message,
                rrc_test::encode_text(asn1_type_lte_rrc_BCCH_DL_SCH_Message, kSib1));
        sib2 = decode_value<LteRrc_SystemInformationBlockType2>(
                asn1_type_lte_rrc_SystemInformationBlockType2,
                rrc_test::encode_text(asn1_type_lte_rrc_SystemInformationBlockType2,
                                      sib2_text(root)));
        ASSERT_NE(sib1, nullptr);
        ASSERT_NE(sib2, nullptr);
        // The cell gets the pointers themselves, not copies, so both values must live as long as
        // the cell refers to them.
        c->bcch.msg = sib1;
        c->bcch.sib2 = sib2;
    }
    // Does nothing on an object that was never installed, and nothing on a second call, because
    // all three pointers are null then.
    void remove()
    {
        // The cell's references go first, so that it does not point at freed SIBs.
        if (cell) {
            cell->bcch.msg = nullptr;
            cell->bcch.sib2 = nullptr;
        }
        if (sib1)
            asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, sib1);
        if (sib2)
            asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType2, sib2);
        sib1 = nullptr;
        sib2 = nullptr;
        cell = nullptr;
    }
};

/// A band 7 carrier on the cell (UL 18000 above DL), t304 ms500.
inline void
band7(LteCell *c, int dl_earfcn)
{
    CellCommon *cc = &c->cell_common;
    cc->dl_earfcn = dl_earfcn;
    // 18000 is the distance between the two directions in band 7: downlink 3350 pairs with uplink
    // 21350, and 3100 with 21100.
    cc->ul_earfcn = dl_earfcn + 18000;
    cc->band = 7;
    // An index into ms50, ms100, ms150, ms200, ms500, counted from 0.
    c->t304 = 4;
    // A null next marks a list head that was never set up. The test keeps an existing neighbour
    // list when this function runs again on the same cell, as CommandContents does after each
    // case.
    if (!cc->ncell_list.next)
        init_list_head(&cc->ncell_list);
}

} // namespace ho_test
