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

#ifdef __cplusplus
}
#endif
