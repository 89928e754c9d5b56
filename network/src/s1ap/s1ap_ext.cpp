// The base station's own S1AP extension IEs (ids 1000 and 1001). Their types
// live in a module of their own, outside the S1AP object sets: they travel
// as protocol IEs whose open-type value is the aligned-PER encoding of that
// type, which a peer that does not know them skips by their id.
#include "network_asn1/s1ap_ext.h"

#include "s1ap_priv.h"

#include "common/asn1_per.h"

#include <math.h>
#include <string.h>

int
s1ap_snr_field(double snr_db)
{
    const double v = floor(2.0 * (snr_db + 63.5) + 0.5);
    return v < 0 ? 0 : v > 255 ? 255 : (int)v;
}

// Appends @p value of @p type as IE @p id carrying its APER octets.
static int
add_raw_ie(ApIeList *list, int id, const ASN1Type *type, const void *value)
{
    uint8_t *bytes = nullptr;
    const int64_t n = asn1_aper_encode(&bytes, type, value);
    if (n <= 0) {
        asn1_free(bytes);
        return -1;
    }
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&list->elems), sizeof(ApIe), &list->capacity,
                         list->count + 1, 1) < 0) {
        asn1_free(bytes);
        return -1;
    }
    ApIe *ie = &list->elems[list->count++];
    ie->id = (uint32_t)id;
    ie->criticality = 1; // ignore
    ie->value.type = nullptr;
    ie->value.value = bytes;
    ie->value.len = (uint64_t)n;
    return 0;
}

// The decoded value of IE @p id (first with that id), or null.
static void *
get_raw_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    if (!list)
        return nullptr;
    for (uint64_t i = 0; i < list->count; i++) {
        const ApIe *ie = &list->elems[i];
        if (ie->id != (uint32_t)id)
            continue;
        if (ie->value.type || !ie->value.value || !ie->value.len)
            return nullptr;
        void *v = nullptr;
        if (asn1_aper_decode(&v, type, static_cast<const uint8_t *>(ie->value.value),
                             (size_t)ie->value.len, nullptr) < 0)
            return nullptr;
        return v;
    }
    return nullptr;
}

int
s1ap_add_ue_information_extension(ApIeList *list, int timing_advance, int snr)
{
    S1Ap_Ext_UEInformationExtension v = {};
    v.timing_advance = (uint32_t)(timing_advance < 0      ? 0
                                  : timing_advance > 1282 ? 1282
                                                          : timing_advance);
    v.snr = (uint32_t)(snr < 0 ? 0 : snr > 255 ? 255 : snr);
    return add_raw_ie(list, S1AP_IE_UE_INFORMATION_EXTENSION,
                      asn1_type_s1ap_ext_UEInformationExtension, &v);
}

int
s1ap_get_ue_information_extension(const ApIeList *list, int *timing_advance, int *snr)
{
    auto *v = static_cast<S1Ap_Ext_UEInformationExtension *>(get_raw_ie(
            list, S1AP_IE_UE_INFORMATION_EXTENSION, asn1_type_s1ap_ext_UEInformationExtension));
    if (!v)
        return 0;
    *timing_advance = (int)v->timing_advance;
    *snr = (int)v->snr;
    asn1_free_value(asn1_type_s1ap_ext_UEInformationExtension, v);
    return 1;
}

int
s1ap_add_ue_redirect_extension(ApIeList *list, int type)
{
    S1Ap_Ext_UERedirectExtension v = {};
    v.type = type < -1 ? -1 : type > 255 ? 255 : type;
    return add_raw_ie(list, S1AP_IE_UE_REDIRECT_EXTENSION, asn1_type_s1ap_ext_UERedirectExtension,
                      &v);
}

int
s1ap_get_ue_redirect_extension(const ApIeList *list, int *type)
{
    auto *v = static_cast<S1Ap_Ext_UERedirectExtension *>(get_raw_ie(
            list, S1AP_IE_UE_REDIRECT_EXTENSION, asn1_type_s1ap_ext_UERedirectExtension));
    if (!v)
        return 0;
    *type = (int)v->type;
    asn1_free_value(asn1_type_s1ap_ext_UERedirectExtension, v);
    return 1;
}
