#!/usr/bin/python3
# Writes rrc_corpus.txt: one LTE or NB-IoT RRC PDU per message alternative of
# every RRC channel (TS 36.331), encoded in unaligned PER by asn1tool from a
# minimal value (the smallest value notation that asn1tool accepts among a
# few shapes: critical extensions for future use, with or without a
# transaction identifier). Each line: <type> <alternative path> <hex>.
# Also writes the seeds of the rrc_log_print fuzzer (first octet: channel
# index in fuzz_types of rrc_log_fuzz.cpp).
#
#   tests/nas/data/make_rrc_corpus.py build/bin/asn1tool
import os
import subprocess
import sys

TOOL = sys.argv[1] if len(sys.argv) > 1 else "build/bin/asn1tool"
HERE = os.path.dirname(os.path.abspath(__file__))

# (type, path prefix, alternatives)
CHANNELS = [
    ("DL-DCCH-Message-NB", "c1", ["dlInformationTransfer-r13", "rrcConnectionReconfiguration-r13",
     "rrcConnectionRelease-r13", "securityModeCommand-r13", "ueCapabilityEnquiry-r13",
     "rrcConnectionResume-r13", "ueInformationRequest-r16"]),
    ("UL-DCCH-Message-NB", "c1", ["rrcConnectionReconfigurationComplete-r13",
     "rrcConnectionReestablishmentComplete-r13", "rrcConnectionSetupComplete-r13",
     "securityModeComplete-r13", "securityModeFailure-r13", "ueCapabilityInformation-r13",
     "ulInformationTransfer-r13", "rrcConnectionResumeComplete-r13", "ueInformationResponse-r16",
     "purConfigurationRequest-r16"]),
    ("DL-CCCH-Message-NB", "c1", ["rrcConnectionReestablishment-r13",
     "rrcConnectionReestablishmentReject-r13", "rrcConnectionReject-r13", "rrcConnectionSetup-r13",
     "rrcEarlyDataComplete-r15"]),
    ("UL-CCCH-Message-NB", "c1", ["rrcConnectionReestablishmentRequest-r13",
     "rrcConnectionRequest-r13", "rrcConnectionResumeRequest-r13", "rrcEarlyDataRequest-r15"]),
    ("PCCH-Message-NB", "c1", ["paging-r13"]),
    ("BCCH-DL-SCH-Message-NB", "c1", ["systemInformation-r13", "systemInformationBlockType1-r13"]),
    ("DL-CCCH-Message", "c1", ["rrcConnectionReestablishment", "rrcConnectionReestablishmentReject",
     "rrcConnectionReject", "rrcConnectionSetup"]),
    ("DL-CCCH-Message", "messageClassExtension: c2", ["rrcEarlyDataComplete-r15"]),
    ("UL-CCCH-Message", "c1", ["rrcConnectionReestablishmentRequest", "rrcConnectionRequest"]),
    ("UL-CCCH-Message", "messageClassExtension: c2", ["rrcConnectionResumeRequest-r13"]),
    ("UL-CCCH-Message", "messageClassExtension: messageClassExtensionFuture-r13: c3",
     ["rrcEarlyDataRequest-r15"]),
    ("DL-DCCH-Message", "c1", ["csfbParametersResponseCDMA2000", "dlInformationTransfer",
     "handoverFromEUTRAPreparationRequest", "mobilityFromEUTRACommand",
     "rrcConnectionReconfiguration", "rrcConnectionRelease", "securityModeCommand",
     "ueCapabilityEnquiry", "counterCheck", "ueInformationRequest-r9",
     "loggedMeasurementConfiguration-r10", "rnReconfiguration-r10", "rrcConnectionResume-r13",
     "dlDedicatedMessageSegment-r16"]),
    ("UL-DCCH-Message", "c1", ["csfbParametersRequestCDMA2000", "measurementReport",
     "rrcConnectionReconfigurationComplete", "rrcConnectionReestablishmentComplete",
     "rrcConnectionSetupComplete", "securityModeComplete", "securityModeFailure",
     "ueCapabilityInformation", "ulHandoverPreparationTransfer", "ulInformationTransfer",
     "counterCheckResponse", "ueInformationResponse-r9", "proximityIndication-r9",
     "rnReconfigurationComplete-r10", "mbmsCountingResponse-r10",
     "interFreqRSTDMeasurementIndication-r10"]),
    ("UL-DCCH-Message", "messageClassExtension: c2", ["ueAssistanceInformation-r11",
     "inDeviceCoexIndication-r11", "mbmsInterestIndication-r11", "scgFailureInformation-r12",
     "sidelinkUEInformation-r12", "wlanConnectionStatusReport-r13",
     "rrcConnectionResumeComplete-r13", "ulInformationTransferMRDC-r15",
     "scgFailureInformationNR-r15", "measReportAppLayer-r15", "failureInformation-r15",
     "ulDedicatedMessageSegment-r16", "purConfigurationRequest-r16", "failureInformation-r16",
     "mcgFailureInformation-r16", "ulInformationTransferIRAT-r16"]),
    ("PCCH-Message", "c1", ["paging"]),
    ("BCCH-DL-SCH-Message", "c1", ["systemInformation", "systemInformationBlockType1"]),
    ("MCCH-Message", "c1", ["mbsfnAreaConfiguration-r9"]),
]

SHAPES = [
    "{ criticalExtensions criticalExtensionsFuture: {} }",
    "{ rrc-TransactionIdentifier 1, criticalExtensions criticalExtensionsFuture: {} }",
    "{ criticalExtensions later: {} }",
    "{ rrc-TransactionIdentifier 1, criticalExtensions later: {} }",
    "{ criticalExtensions criticalExtensionsFuture-r15: {} }",
    "{ criticalExtensions criticalExtensionsFuture-r16: {} }",
    "{ criticalExtensions later: criticalExtensionsFuture: {} }",
    "{ criticalExtensions later: later: criticalExtensionsFuture: {} }",
    "{ criticalExtensions criticalExtensionsFuture: criticalExtensionsFuture-r16: {} }",
    "{ criticalExtensions criticalExtensionsFuture-r15: criticalExtensionsFuture: {} }",
    "{}",
]

# Messages without a critical-extension shape of their own.
SPECIAL = {
    "systemInformationBlockType1-r13": "{ hyperSFN-MSB-r13 '00000000'B, cellAccessRelatedInfo-r13 "
        "{ plmn-IdentityList-r13 { { plmn-Identity-r13 { mcc { 0, 0, 1 }, mnc { 0, 1 } }, "
        "cellReservedForOperatorUse-r13 notReserved } }, trackingAreaCode-r13 '0000000000000001'B, "
        "cellIdentity-r13 '0000000000000000000000000001'B, cellBarred-r13 notBarred, "
        "intraFreqReselection-r13 allowed }, cellSelectionInfo-r13 { q-RxLevMin-r13 -70, "
        "q-QualMin-r13 -20 }, freqBandIndicator-r13 20, schedulingInfoList-r13 { "
        "{ si-Periodicity-r13 rf64, si-RepetitionPattern-r13 every2ndRF, sib-MappingInfo-r13 {}, "
        "si-TB-r13 b208 } }, si-WindowLength-r13 ms160 }",
    "systemInformationBlockType1": "{ cellAccessRelatedInfo { plmn-IdentityList { "
        "{ plmn-Identity { mcc { 0, 0, 1 }, mnc { 0, 1 } }, cellReservedForOperatorUse notReserved } }, "
        "trackingAreaCode '0000000000000001'B, cellIdentity '0000000000000000000000000001'B, "
        "cellBarred notBarred, intraFreqReselection allowed, csg-Indication FALSE }, "
        "cellSelectionInfo { q-RxLevMin -70 }, freqBandIndicator 7, schedulingInfoList { "
        "{ si-Periodicity rf16, sib-MappingInfo {} } }, si-WindowLength ms20, "
        "systemInfoValueTag 0 }",
    "mbsfnAreaConfiguration-r9": "{ commonSF-Alloc-r9 { { radioframeAllocationPeriod n1, "
        "radioframeAllocationOffset 0, subframeAllocation oneFrame: '000001'B } }, "
        "commonSF-AllocPeriod-r9 rf4, pmch-InfoList-r9 {} }",
    "rrcConnectionRequest": "{ criticalExtensions rrcConnectionRequest-r8: { ue-Identity "
        "randomValue: '0000000000000000000000000000000000000001'B, establishmentCause "
        "mo-Signalling, spare '0'B } }",
    "rrcConnectionResumeRequest-r13": "{ criticalExtensions rrcConnectionResumeRequest-r13: { "
        "resumeIdentity-r13 truncatedResumeID-r13: '000000000000000000000001'B, "
        "shortResumeMAC-I-r13 '0000000000000001'B, resumeCause-r13 mo-Signalling, spare '0'B } }",
    "paging": "{}",
    "paging-r13": "{}",
}

MIBS = [
    ("BCCH-BCH-Message", "{ dl-Bandwidth n25, phich-Config { phich-Duration normal, "
     "phich-Resource one }, systemFrameNumber '00000001'B, schedulingInfoSIB1-BR-r13 0, "
     "systemInfoUnchanged-BR-r15 FALSE, partEARFCN-r17 spare: '00'B, spare '0'B }"),
    ("BCCH-BCH-Message-NB", "{ systemFrameNumber-MSB-r13 '0001'B, hyperSFN-LSB-r13 '00'B, "
     "schedulingInfoSIB1-r13 0, systemInfoValueTag-r13 0, ab-Enabled-r13 FALSE, "
     "operationModeInfo-r13 standalone-r13: { spare '00000'B }, additionalTransmissionSIB1-r15 "
     "FALSE, ab-Enabled-5GC-r16 FALSE, partEARFCN-r17 spare: '00'B, spare '000000'B }"),
]


# Channel types in the order of rrc_fuzz::types (tests/nas/fuzz/rrc_log_fuzz.h).
FUZZ_TYPES = ["BCCH-BCH-Message", "BCCH-DL-SCH-Message", "PCCH-Message", "MCCH-Message",
              "DL-CCCH-Message", "UL-CCCH-Message", "DL-DCCH-Message", "UL-DCCH-Message",
              "BCCH-BCH-Message-NB", "BCCH-DL-SCH-Message-NB", "PCCH-Message-NB",
              "DL-CCCH-Message-NB", "UL-CCCH-Message-NB", "DL-DCCH-Message-NB",
              "UL-DCCH-Message-NB"]

# Messages with nested containers for the fuzzer: a UECapabilityInformation
# with an E-UTRA capability (featureGroupIndicators) and an NR one.
EXTRA_SEEDS = [("UL-DCCH-Message", "3a0200b81000001800040000000805020102")]


def encode(typ, text):
    r = subprocess.run([TOOL, "encode", "uper", "lte_rrc", typ, text], capture_output=True,
                       text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def main():
    lines = []
    failed = []
    for typ, prefix, alts in CHANNELS:
        for alt in alts:
            shapes = ([SPECIAL[alt]] if alt in SPECIAL else []) + SHAPES
            for shape in shapes:
                hexs = encode(typ, "{ message %s: %s: %s }" % (prefix, alt, shape))
                if hexs:
                    lines.append("%s %s.%s %s" % (typ, prefix.replace(": ", "."), alt, hexs))
                    break
            else:
                failed.append((typ, alt))
    for typ, text in MIBS:
        hexs = encode(typ, "{ message %s }" % text)
        if hexs:
            lines.append("%s message %s" % (typ, hexs))
        else:
            failed.append((typ, "message"))
    with open(os.path.join(HERE, "rrc_corpus.txt"), "w") as f:
        f.write("# LTE and NB-IoT RRC PDUs (TS 36.331), one per message alternative, unaligned\n")
        f.write("# PER from build/bin/asn1tool; written by make_rrc_corpus.py\n")
        for l in lines:
            f.write(l + "\n")
    seeds = os.path.join(HERE, "rrc_log_fuzz")
    os.makedirs(seeds, exist_ok=True)
    for n, (typ, hexs) in enumerate([(l.split()[0], l.split()[2]) for l in lines] + EXTRA_SEEDS):
        with open(os.path.join(seeds, "%03d" % n), "wb") as f:
            f.write(bytes([FUZZ_TYPES.index(typ)]) + bytes.fromhex(hexs))
    for typ, alt in failed:
        print("no shape for %s %s" % (typ, alt), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
