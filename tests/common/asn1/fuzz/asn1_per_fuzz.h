// One fuzz input through the PER decoder, shared by the libFuzzer driver and
// the unit test that replays the found inputs.
//
// Input: octet 0 bit 0 selects aligned (1) or unaligned PER; bit 1 clear
// picks a message type of the air and network interfaces (octet 1), set
// any named type of any module set (octets 1 and 2); the rest is the
// encoding. A decoded value must re-encode, where it can, to octets that
// decode and encode again to the same octets.
#pragma once

#include "common/asn1.h"
#include "common/asn1/lpp.h"
#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace asn1_fuzz
{

inline const ASN1Type *const messages[] = {
        asn1_type_s1ap_S1AP_PDU,           asn1_type_ngap_NGAP_PDU,
        asn1_type_x2ap_X2AP_PDU,           asn1_type_xnap_XnAP_PDU,
        asn1_type_m2ap_M2AP_PDU,           asn1_type_lppa_LPPA_PDU,
        asn1_type_nrppa_NRPPA_PDU,         asn1_type_lpp_LPP_Message,
        asn1_type_lte_rrc_UL_DCCH_Message, asn1_type_lte_rrc_DL_DCCH_Message,
        asn1_type_lte_rrc_UL_CCCH_Message, asn1_type_lte_rrc_DL_CCCH_Message,
        asn1_type_lte_rrc_PCCH_Message,    asn1_type_lte_rrc_BCCH_DL_SCH_Message,
        asn1_type_nr_rrc_UL_DCCH_Message,  asn1_type_nr_rrc_DL_DCCH_Message,
        asn1_type_nr_rrc_UL_CCCH_Message,  asn1_type_nr_rrc_DL_CCCH_Message,
        asn1_type_nr_rrc_PCCH_Message,     asn1_type_nr_rrc_BCCH_DL_SCH_Message,
        asn1_type_nr_rrc_CellGroupConfig,
};

struct TypeSet {
    const ASN1Type *const *types;
    const uint32_t *count;
};

inline const TypeSet sets[] = {
        {asn1_types_lte_rrc, &asn1_types_lte_rrc_count},
        {asn1_types_lpp, &asn1_types_lpp_count},
        {asn1_types_s1ap, &asn1_types_s1ap_count},
        {asn1_types_x2ap, &asn1_types_x2ap_count},
        {asn1_types_m2ap, &asn1_types_m2ap_count},
        {asn1_types_lppa, &asn1_types_lppa_count},
        {asn1_types_nr_rrc, &asn1_types_nr_rrc_count},
        {asn1_types_ngap, &asn1_types_ngap_count},
        {asn1_types_xnap, &asn1_types_xnap_count},
        {asn1_types_nrppa, &asn1_types_nrppa_count},
};

/// The type an input names, and the octets after its header.
inline const ASN1Type *
select(const uint8_t *data, size_t size, int *aligned, size_t *skip)
{
    if (size < 2)
        return nullptr;
    *aligned = data[0] & 1;
    if (!(data[0] & 2)) {
        *skip = 2;
        return messages[data[1] % (sizeof messages / sizeof messages[0])];
    }
    if (size < 3)
        return nullptr;
    uint32_t total = 0;
    for (const TypeSet &s : sets)
        total += *s.count;
    uint32_t i = (uint32_t)(data[1] | data[2] << 8) % total;
    *skip = 3;
    for (const TypeSet &s : sets) {
        if (i < *s.count)
            return s.types[i];
        i -= *s.count;
    }
    return nullptr;
}

/// @return false when the invariant breaks (a crash shows itself).
inline bool
one(const uint8_t *data, size_t size)
{
    int aligned;
    size_t skip;
    const ASN1Type *t = select(data, size, &aligned, &skip);
    if (!t)
        return true;
    void *v = nullptr;
    ASN1Error err;
    int64_t used = asn1_per_decode(&v, t, data + skip, size - skip, &err, aligned);
    if (used < 0)
        return v == nullptr && err.message[0] != 0;
    if (!v || (uint64_t)used > size - skip)
        return false;
    bool ok = true;
    uint8_t *out;
    int64_t n = asn1_per_encode(&out, t, v, nullptr, aligned);
    asn1_free_value(t, v);
    if (n >= 0) {
        // the re-encoding is canonical: it reads back and encodes the same
        void *back;
        ok = asn1_per_decode(&back, t, out, (size_t)n, nullptr, aligned) >= 0;
        if (ok) {
            uint8_t *again;
            int64_t m = asn1_per_encode(&again, t, back, nullptr, aligned);
            ok = m == n && !memcmp(out, again, (size_t)n);
            if (m >= 0)
                asn1_free(again);
            asn1_free_value(t, back);
        }
        asn1_free(out);
    }
    return ok;
}

} // namespace asn1_fuzz
