/// Small value helpers of the NAS codec: S-NSSAIs from NAS octets (the
/// record and its configuration reader are LteSnssai and json_parse_snssai()
/// of common/proto_config.h), the QoS parameters of a bearer or QoS flow with
/// their configuration reader, the guaranteed-bit-rate test of a QCI or 5QI,
/// and the GPRS timer and GPRS timer 3 codes of TS 24.008 10.5.7.3 and
/// 10.5.7.4a. Reentrant; the configuration readers run where the
/// configuration is read (main thread).
#pragma once

#include "common/asn1.h"
#include "common/json.h"
#include "common/proto_config.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// QoS parameters of one EPS bearer or QoS flow.
typedef struct NasQosParams {
    uint8_t qci;         ///< QCI (EPS) or 5QI (5GS)
    uint8_t gbr_present; ///< 1 when the four bit rates were given
    int64_t mbr_ul;      ///< maximum bit rate uplink, bit/s
    int64_t mbr_dl;      ///< maximum bit rate downlink, bit/s
    int64_t gbr_ul;      ///< guaranteed bit rate uplink, bit/s
    int64_t gbr_dl;      ///< guaranteed bit rate downlink, bit/s
} NasQosParams;

/// 1 for a guaranteed-bit-rate QCI or 5QI (1 to 4, 65 to 67, 71 to 76, 82
/// to 85 and, with @p is_5gs, 86 to 90), else 0.
int nas_qci_is_gbr(uint8_t qci, int is_5gs);

/// Reads "5qi" (@p is_5gs) or "qci" in [1:255] and, when present, "gbr" with
/// "maximum_bitrate_dl", "maximum_bitrate_ul", "guaranteed_bitrate_dl" and
/// "guaranteed_bitrate_ul" in [0:4000000000000]. A GBR value without "gbr"
/// is refused ("no GBR configuration defined for QCI%d" / "5QI%d").
/// @param[out] present when not null: 0 when the identifier is absent (then
///   the result is 0 and @p out untouched), else 1
/// @return 0, or -1 with the error recorded on the JSON value
int json_parse_qos_params(NasQosParams *out, int *present, const JSONValue *obj, int is_5gs);

/// GPRS timer octet (TS 24.008 10.5.7.3) of @p seconds, truncated to the
/// unit: 2 s below 63 s, 1 min below 1861 s, else decihours.
/// @return the octet, 0xE0 (deactivated) for a negative value, or -1 above
///   11160 s
int nas_gprs_timer_encode(int seconds);
/// @return the seconds of a GPRS timer octet, or -1 when deactivated
int nas_gprs_timer_decode(int v);
/// GPRS timer 3 octet (TS 24.008 10.5.7.4a) of @p seconds: the finest unit
/// that holds the value, the value truncated to it.
/// @return the octet, 0xE0 (deactivated) for a negative value, or -1 above
///   35712000 s
int nas_gprs_timer3_encode(int seconds);
/// @return the seconds of a GPRS timer 3 octet, or -1 when deactivated;
///   a value above 255 takes its low 5 bits in hours
int nas_gprs_timer3_decode(int v);

/// Decodes the value of an S-NSSAI IE (TS 24.501 9.11.2.8) of @p len octets
/// (1, 2, 4, 5 or 8). An SD of 0xFFFFFF in an 8-octet value means no SD; the
/// mapped SD is kept whatever its value.
/// @param[out] mapped_present when not null: 1 when a mapped S-NSSAI is present
/// @param[out] mapped when not null: the mapped S-NSSAI, when present
/// @return 1, or 0 for an unsupported length
int nas_snssai_decode(LteSnssai *out, int *mapped_present, LteSnssai *mapped, int len,
                      const uint8_t *data);

/// Decodes an NSSAI value (TS 24.501 9.11.3.37): S-NSSAI values each behind
/// its length octet; mapped parts are ignored. @p out is emptied first
/// (not freed: pass an empty list).
/// @return 0, or -1 (the list freed) when an entry runs past the end or has
///   an unsupported length
int nas_nssai_decode(LteSnssaiList *out, const ASN1OctetString *value);

/// Sets @p out (an empty OCTET STRING) to the S-NSSAI: SST and SD in 4
/// octets, or the SST alone without SD.
/// @return 0, or -1 when out of memory
int nas_snssai_to_octet_string(const LteSnssai *s, ASN1OctetString *out);

/* ---- PLMN identities and mobile identity digits (TS 24.008 10.5.1) ---- */

/// PLMN identity octets as on the air (MCC2 MCC1 | MNC3 MCC3 | MNC2 MNC1)
/// from the packed digit form (MCC1 MCC2 | MCC3 MNC1 | MNC2 MNC3, see
/// common/lte_util.h). @p out may equal @p in.
void nas_plmn_from_digits(uint8_t out[3], const uint8_t in[3]);
/// The inverse of nas_plmn_from_digits().
void nas_plmn_to_digits(uint8_t out[3], const uint8_t in[3]);
/// nas_plmn_to_digits(), then a check of the digits.
/// @return 0, or -1 when an MCC digit, MNC digit 1 or 2 is above 9 or MNC
///   digit 3 is 10 to 14 (@p out is written in every case)
int nas_plmn_to_digits_checked(uint8_t out[3], const uint8_t in[3]);

/// The BCD digits of a mobile identity value of @p len octets, from the high
/// nibble of the first octet: 2 len - 1 digits when the odd indication (bit
/// 4 of octet 1) is set, else 2 len - 2; a nibble above 9 gives '?'.
/// An empty value or more than @p max_digits digits gives "".
/// @p out holds @p max_digits + 1 bytes.
void nas_identity_digits(char *out, int max_digits, const uint8_t *v, int len);
/// The same, strict. @return the digit count, or -1 (empty value, too many
///   digits, a nibble above 9; @p out then "")
int nas_identity_digits_strict(char *out, int max_digits, const uint8_t *v, int len);

/// A decoded EPS mobile identity (TS 24.301 9.9.3.12).
typedef struct NasEpsMobileId {
    uint8_t type; ///< 1 IMSI, 3 IMEI, 6 GUTI
    union {
        char digits[16]; ///< IMSI or IMEI digits, terminated
        uint8_t plmn[3]; ///< GUTI: the PLMN in packed digit form
    } u;
    uint16_t mme_group_id;
    uint8_t mme_code;
    uint32_t m_tmsi;
} NasEpsMobileId;

/// Decodes an EPS mobile identity value: IMSI or IMEI (at most 15 digits),
/// or a GUTI of exactly 11 octets with valid PLMN digits.
/// @return 0, or -1 (empty, bad digits or length, other type)
int nas_decode_eps_mobile_identity(NasEpsMobileId *out, const uint8_t *v, int len);

#ifdef __cplusplus
}
#endif
