// Value-notation hook of the RRC printers (LTE, NB-IoT and NR): containers
// printed decoded in place of their octets.
//
// The hook sees each value with its type only. Containers are recognised by
// the component that holds them: when the hook is called for a SEQUENCE it
// notes the value address of every component of interest (by its ASN.1
// identifier, TS 36.331 and TS 38.331), with the RAT type given beside it;
// the writer then calls the hook for that component, which finds the note
// by address and descriptor (the generated tables give each component its
// own). The notes live in a small ring per thread, so concurrent print runs
// on other threads and nested runs of the same thread do not disturb each
// other.
#include "common/asn1/lpp.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "nas/lpp_log.h"
#include "nas/rrc_log.h"

#include <string.h>

// TS 36.331 Annex B.1, bits 1 to 32 of featureGroupIndicators.
const char *const rrc_fgi_names[32] = {
        "Intra-subframe frequency hopping, DCI 3a, Aperiodic CQI/PMI/RI reporting on PUSCH: "
        "Modes 2-0 and 2-2",
        "PUCCH 2a/2b, abs TPC, RB alloc type 1 for PDSCH, Periodic CQI/PMI/RI reporting on PUCCH: "
        "Modes 2-0 and 2-1",
        "5bit RLC UM, 7 bit PDCP SN",
        "Short DRX cycle",
        "Long DRX cycle, DRX Mac CE",
        "Prioritized bit rate",
        "RLC UM",
        "EUTRA to UTRA handover",
        "EUTRA to GERAN handover",
        "EUTRA to GERAN idle by CCO, connected by NACC",
        "EUTRA to CDMA2000 1xRTT CS active handover",
        "EUTRA to CDMA2000 HRPD CS active handover",
        "Inter-frequency handover",
        "Event measurement reporting A4 and A5",
        "Inter-RAT Event B1",
        "Periodical measurement, reportStrongestCells",
        "Intra-frequency ANR features",
        "Inter-frequency ANR features",
        "Inter-RAT ANR features",
        "SRB1 and SRB2 for DCCH + 8x DRB",
        "freq hopping with N_sb > 1",
        "Measurement: event B2 UTRAN",
        "GERAN measurements, event B2",
        "1xRTT measurements, event B2",
        "Inter-frequency measurements and reporting in E-UTRA connected mode",
        "HRPD measurements, reporting and measurement reporting event B2 in E-UTRA connected mode",
        "EUTRA RRC_CONNECTED to UTRAFDD or UTRA TDD CELL_DCH CS handover",
        "TTI bundling",
        "Semi-Persistent Scheduling",
        "Handover between FDD and TDD",
        "MFBI",
        "Undefined",
};

int
asn1_uper_to_text(char **text, const ASN1Type *type, const uint8_t *pdu, size_t len, int level,
                  void *opaque)
{
    // The NR messages print through the same hook as the LTE ones: the NR
    // containers have their own rows below.
    return asn1_msg_to_text(text, type, pdu, len, level, opaque);
}

namespace
{

enum Role : uint8_t {
    ROLE_NONE,
    ROLE_RAT_CONTAINER,       // ueCapabilityRAT-Container, by rat-Type
    ROLE_TARGET_CONTAINER,    // targetRAT-MessageContainer, by targetRAT-Type
    ROLE_FGI,                 // featureGroupIndicators
    ROLE_COARSE_LOCATION,     // LPP Ellipsoid-Point
    ROLE_NR,                  // NR RRC value of the row's type
    ROLE_LTE,                 // LTE RRC value of the row's type (inside NR messages)
    ROLE_NR_RAT_CONTAINER,    // NR ue-CapabilityRAT-Container, by rat-Type
    ROLE_NR_FILTER,           // NR capabilityRequestFilter, by rat-Type
    ROLE_NR_TARGET_CONTAINER, // NR targetRAT-MessageContainer, by targetRAT-Type
};

struct Interest {
    const char *name;
    Role role;
    const ASN1Type *type; // ROLE_NR, ROLE_LTE
    const char *rat_name; // component giving the RAT type, or null
    const char *seq;      // the SEQUENCE type that must hold the component, or null
};

// NR contents of LTE octet strings, with the NR type TS 36.331 gives for
// each field; then the containers of NR messages (TS 38.331) that have no
// contents constraint. An NR row whose identifier LTE uses too names its
// SEQUENCE and comes first.
const Interest interests[] = {
        {"targetRAT-MessageContainer", ROLE_NR_TARGET_CONTAINER, nullptr, "targetRAT-Type",
         "MobilityFromNRCommand-IEs"},
        {"ueCapabilityRAT-Container", ROLE_RAT_CONTAINER, nullptr, "rat-Type", nullptr},
        {"targetRAT-MessageContainer", ROLE_TARGET_CONTAINER, nullptr, "targetRAT-Type", nullptr},
        {"featureGroupIndicators", ROLE_FGI, nullptr, nullptr, nullptr},
        {"coarseLocationInfo-r17", ROLE_COARSE_LOCATION, nullptr, nullptr, nullptr},
        {"requestedFreqBandsNR-MRDC-r15", ROLE_NR, asn1_type_nr_rrc_FreqBandList, nullptr, nullptr},
        {"requestedCapabilityNR-r15", ROLE_NR, asn1_type_nr_rrc_UE_CapabilityRequestFilterNR,
         nullptr, nullptr},
        {"requestedCapabilityCommon-r15", ROLE_NR,
         asn1_type_nr_rrc_UE_CapabilityRequestFilterCommon, nullptr, nullptr},
        {"scg-ConfigResponseNR-r15", ROLE_NR, asn1_type_nr_rrc_RRCReconfigurationComplete, nullptr,
         nullptr},
        {"ul-DCCH-MessageNR-r15", ROLE_NR, asn1_type_nr_rrc_UL_DCCH_Message, nullptr, nullptr},
        {"ul-DCCH-MessageNR-r16", ROLE_NR, asn1_type_nr_rrc_UL_DCCH_Message, nullptr, nullptr},
        {"sourceOtherConfigSN-NR-r15", ROLE_NR, asn1_type_nr_rrc_OtherConfig, nullptr, nullptr},
        {"sourceContextEN-DC-r15", ROLE_NR, asn1_type_nr_rrc_CG_ConfigInfo, nullptr, nullptr},
        {"selectedbandCombinationInfoEN-DC-v1540", ROLE_NR, asn1_type_nr_rrc_BandCombinationInfoSN,
         nullptr, nullptr},
        {"nr-SecondaryCellGroupConfig-r15", ROLE_NR, asn1_type_nr_rrc_RRCReconfiguration, nullptr,
         nullptr},
        {"nr-RadioBearerConfig1-r15", ROLE_NR, asn1_type_nr_rrc_RadioBearerConfig, nullptr,
         nullptr},
        {"nr-RadioBearerConfig2-r15", ROLE_NR, asn1_type_nr_rrc_RadioBearerConfig, nullptr,
         nullptr},
        {"measResultSCG-r16", ROLE_NR, asn1_type_nr_rrc_MeasResultSCG_Failure, nullptr, nullptr},
        {"overheatingAssistanceForSCG-r16", ROLE_NR, asn1_type_nr_rrc_OverheatingAssistance,
         nullptr, nullptr},
        {"overheatingAssistanceForSCG-FR2-2-r17", ROLE_NR,
         asn1_type_nr_rrc_OverheatingAssistance_r17, nullptr, nullptr},
        {"ue-CapabilityRAT-Container", ROLE_NR_RAT_CONTAINER, nullptr, "rat-Type", nullptr},
        {"capabilityRequestFilter", ROLE_NR_FILTER, nullptr, "rat-Type", nullptr},
        {"eutra-SCG", ROLE_LTE, asn1_type_lte_rrc_RRCConnectionReconfiguration, nullptr, nullptr},
        {"eutra-SCG-r16", ROLE_LTE, asn1_type_lte_rrc_RRCConnectionReconfiguration, nullptr,
         nullptr},
        {"eutra-SCG-Response", ROLE_LTE, asn1_type_lte_rrc_RRCConnectionReconfigurationComplete,
         nullptr, nullptr},
        {"ul-DCCH-MessageNR", ROLE_NR, asn1_type_nr_rrc_UL_DCCH_Message, nullptr, nullptr},
        {"ul-DCCH-MessageEUTRA", ROLE_LTE, asn1_type_lte_rrc_UL_DCCH_Message, nullptr, nullptr},
        {"ul-DCCH-MessageEUTRA-r16", ROLE_LTE, asn1_type_lte_rrc_UL_DCCH_Message, nullptr, nullptr},
        {"dl-DCCH-MessageNR-r16", ROLE_NR, asn1_type_nr_rrc_DL_DCCH_Message, nullptr, nullptr},
        {"dl-DCCH-MessageEUTRA-r16", ROLE_LTE, asn1_type_lte_rrc_DL_DCCH_Message, nullptr, nullptr},
        {"referenceLocation-r17", ROLE_COARSE_LOCATION, nullptr, nullptr, nullptr},
        {"referenceLocation1-r17", ROLE_COARSE_LOCATION, nullptr, nullptr, nullptr},
        {"referenceLocation2-r17", ROLE_COARSE_LOCATION, nullptr, nullptr, nullptr},
};

// RAT-Type (TS 36.331): eutra 0, nr 5, eutra-nr 6; targetRAT-Type: nr 4.
enum {
    RAT_EUTRA = 0,
    RAT_NR = 5,
    RAT_EUTRA_NR = 6,
    TARGET_RAT_NR = 4
};

// RAT-Type (TS 38.331): nr 0, eutra-nr 1, eutra 2; the targetRAT-Type of
// MobilityFromNRCommand: eutra 0.
enum {
    NR_RAT_NR = 0,
    NR_RAT_EUTRA_NR = 1,
    NR_RAT_EUTRA = 2,
    NR_TARGET_RAT_EUTRA = 0
};

struct Note {
    const void *value;        // address of the component's value
    const ASN1Type *type;     // its descriptor (one per component)
    const Interest *interest; // what it is
    int32_t rat;              // RAT type given beside it, -1 none
};

constexpr unsigned kNotes = 64;

struct Notes {
    Note ring[kNotes];
    unsigned head;
};

thread_local Notes t_notes;

const Interest *
interest_of(const char *name, const ASN1Type *seq)
{
    // Every identifier of interest has one of these first letters.
    switch (name[0]) {
    case 'u':
    case 't':
    case 'f':
    case 'c':
    case 'r':
    case 's':
    case 'n':
    case 'm':
    case 'o':
    case 'e':
    case 'd':
        break;
    default:
        return nullptr;
    }
    for (const Interest &i : interests)
        if (!strcmp(i.name, name) && (!i.seq || !strcmp(asn1_get_type_name(seq), i.seq)))
            return &i;
    return nullptr;
}

void
note_components(const ASN1Type *type, const void *value)
{
    const uint32_t n = asn1_seq_count(type);
    const ASN1Component *c = asn1_seq_components(type);
    const uint8_t *base = static_cast<const uint8_t *>(value);
    for (uint32_t i = 0; i < n; i++) {
        const Interest *in = interest_of(static_cast<const char *>(c[i].name.p), type);
        if (!in)
            continue;
        int32_t rat = -1;
        if (in->rat_name) {
            for (uint32_t k = 0; k < n; k++) {
                if (strcmp(static_cast<const char *>(c[k].name.p), in->rat_name))
                    continue;
                uint32_t v;
                memcpy(&v, base + ((uint32_t)c[k].flags.v & ASN1_C_OFFSET_MASK), 4);
                rat = (int32_t)v;
            }
        }
        Note &note = t_notes.ring[t_notes.head++ % kNotes];
        note.value = base + ((uint32_t)c[i].flags.v & ASN1_C_OFFSET_MASK);
        note.type = static_cast<const ASN1Type *>(c[i].type.p);
        note.interest = in;
        note.rat = rat;
    }
}

const Note *
find_note(const ASN1Type *type, const void *value)
{
    for (unsigned k = 0; k < kNotes; k++) {
        const Note &note = t_notes.ring[(t_notes.head - 1 - k) % kNotes];
        if (note.interest && note.value == value && note.type == type)
            return &note;
    }
    return nullptr;
}

int
fgi_text(char **text, const ASN1BitString *s, int level)
{
    if (s->len != 32)
        return -1;
    const uint32_t v = (uint32_t)asn1_bit_string_to_int(s);
    TextBuf b = {};
    text_buf_printf(&b, " '%08X'H /*\n", v);
    for (int bit = 1; bit <= 32; bit++) {
        if (v & (1u << (32 - bit)))
            text_buf_printf(&b, "%*s%2d: %s\n", level * 2 + 2, "", bit, rrc_fgi_names[bit - 1]);
    }
    text_buf_printf(&b, "%*s*/", level * 2, "");
    if (!b.data)
        return -1;
    *text = b.data;
    return (int)b.len;
}

int
container_text(char **text, const Note &note, const ASN1OctetString *s, int level, void *opaque)
{
    switch (note.interest->role) {
    case ROLE_RAT_CONTAINER:
        if (!opaque)
            return -1;
        switch (note.rat) {
        case RAT_EUTRA:
            return asn1_msg_to_text(text, asn1_type_lte_rrc_UE_EUTRA_Capability, s->buf, s->len,
                                    level, opaque);
        case RAT_NR:
            return asn1_uper_to_text(text, asn1_type_nr_rrc_UE_NR_Capability, s->buf, s->len, level,
                                     opaque);
        case RAT_EUTRA_NR:
            return asn1_uper_to_text(text, asn1_type_nr_rrc_UE_MRDC_Capability, s->buf, s->len,
                                     level, opaque);
        }
        return -1;
    case ROLE_TARGET_CONTAINER:
        if (note.rat != TARGET_RAT_NR)
            return -1;
        return asn1_uper_to_text(text, asn1_type_nr_rrc_RRCReconfiguration, s->buf, s->len, level,
                                 opaque);
    case ROLE_COARSE_LOCATION:
        return lpp_msg_to_text(text, asn1_type_lpp_Ellipsoid_Point, s->buf, s->len, level, opaque);
    case ROLE_NR:
        return asn1_uper_to_text(text, note.interest->type, s->buf, s->len, level, opaque);
    case ROLE_LTE:
        return asn1_msg_to_text(text, note.interest->type, s->buf, s->len, level, opaque);
    case ROLE_NR_RAT_CONTAINER:
        if (!opaque)
            return -1;
        switch (note.rat) {
        case NR_RAT_NR:
            return asn1_uper_to_text(text, asn1_type_nr_rrc_UE_NR_Capability, s->buf, s->len, level,
                                     opaque);
        case NR_RAT_EUTRA_NR:
            return asn1_uper_to_text(text, asn1_type_nr_rrc_UE_MRDC_Capability, s->buf, s->len,
                                     level, opaque);
        case NR_RAT_EUTRA:
            return asn1_msg_to_text(text, asn1_type_lte_rrc_UE_EUTRA_Capability, s->buf, s->len,
                                    level, opaque);
        }
        return -1;
    case ROLE_NR_FILTER:
        // The filter of an E-UTRA request is an LTE UECapabilityEnquiry.
        switch (note.rat) {
        case NR_RAT_NR:
        case NR_RAT_EUTRA_NR:
            return asn1_uper_to_text(text, asn1_type_nr_rrc_UE_CapabilityRequestFilterNR, s->buf,
                                     s->len, level, opaque);
        case NR_RAT_EUTRA:
            return asn1_msg_to_text(text, asn1_type_lte_rrc_UECapabilityEnquiry, s->buf, s->len,
                                    level, opaque);
        }
        return -1;
    case ROLE_NR_TARGET_CONTAINER:
        if (note.rat != NR_TARGET_RAT_EUTRA)
            return -1;
        return asn1_msg_to_text(text, asn1_type_lte_rrc_DL_DCCH_Message, s->buf, s->len, level,
                                opaque);
    default:
        return -1;
    }
}

} // namespace

int
rrc_asn1_print_cb(void *opaque, char **text, const ASN1Type *type, const void *value, int level)
{
    *text = nullptr;
    const int kind = asn1_type_kind(type);
    if (kind == ASN1_SEQUENCE) {
        note_components(type, value);
        return -1;
    }
    if (kind != ASN1_OCTET_STRING && kind != ASN1_BIT_STRING)
        return -1;
    const Note *note = find_note(type, value);
    if (note) {
        if (note->interest->role == ROLE_FGI)
            return kind == ASN1_BIT_STRING
                           ? fgi_text(text, static_cast<const ASN1BitString *>(value), level)
                           : -1;
        if (kind == ASN1_OCTET_STRING) {
            int n = container_text(text, *note, static_cast<const ASN1OctetString *>(value), level,
                                   opaque);
            if (n >= 0)
                return n;
            *text = nullptr;
        }
        return -1;
    }
    const ASN1Type *contained = asn1_get_contained_type(type);
    if (!contained)
        return -1;
    const uint8_t *bytes;
    size_t len;
    if (kind == ASN1_OCTET_STRING) {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
        bytes = s->buf;
        len = s->len;
    } else {
        const ASN1BitString *s = static_cast<const ASN1BitString *>(value);
        bytes = s->buf;
        len = (size_t)((s->len + 7) / 8);
    }
    int n = asn1_msg_to_text(text, contained, bytes, len, level, opaque);
    if (n < 0)
        *text = nullptr;
    return n;
}
