/// The 5GS mobile identity (TS 24.501 9.11.3.4): SUCI, 5G-GUTI, IMEI,
/// 5G-S-TMSI and IMEISV, with the SUCI scheme output and its ECIES
/// concealment (TS 33.501 Annex C), AMF identifier packing and the routing
/// indicator of the configuration. Reentrant.
#pragma once

#include "common/asn1.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JSONValue JSONValue;

enum {
    NAS_5GS_ID_NONE = 0,
    NAS_5GS_ID_SUCI = 1,
    NAS_5GS_ID_GUTI = 2,
    NAS_5GS_ID_IMEI = 3,
    NAS_5GS_ID_S_TMSI = 4,
    NAS_5GS_ID_IMEISV = 5,
};

/// SUPI formats of a SUCI.
enum {
    NAS_SUPI_FORMAT_IMSI = 0,
    NAS_SUPI_FORMAT_NAI = 1,
};

/// Protection schemes.
enum {
    NAS_SUCI_SCHEME_NULL = 0,
    NAS_SUCI_SCHEME_PROFILE_A = 1,
    NAS_SUCI_SCHEME_PROFILE_B = 2,
};

typedef struct Nas5gsSuci {
    uint32_t supi_format;         ///< NAS_SUPI_FORMAT_*
    uint8_t routing_indicator[2]; ///< BCD as on the air, unused digits 0xF
    uint8_t hn_key_id;            ///< home network public key identifier
    uint32_t scheme_id;           ///< NAS_SUCI_SCHEME_*
    ASN1OctetString scheme_output; ///< owned
    uint8_t plmn[3];              ///< IMSI format: packed digit form
    char *realm;                  ///< NAI format: owned (asn1_malloc)
} Nas5gsSuci;

typedef struct Nas5gsGuti {
    uint8_t plmn[3]; ///< packed digit form
    uint8_t amf_region_id;
    uint8_t amf_pointer;  ///< 6 bits
    uint16_t amf_set_id;  ///< 10 bits
    uint32_t tmsi;
} Nas5gsGuti;

typedef struct Nas5gsMobileId {
    uint32_t type; ///< NAS_5GS_ID_*
    union {
        Nas5gsSuci suci;
        Nas5gsGuti guti;
        uint64_t s_tmsi; ///< AMF set ID and pointer (16 bits) above the 5G-TMSI
        char digits[17]; ///< IMEI (15) or IMEISV (16) digits, terminated
    } u;
} Nas5gsMobileId;

/// Encodes the identity value (the IE without type and length).
/// A type above 5 or an unknown SUPI format is an internal error (abort).
/// @param[out] out the value (asn1_malloc), owned by the caller
/// @return the length, or -1 (no memory, or IMEI digits that are not digits)
int nas_5gs_mobile_id_encode(ASN1OctetString *out, const Nas5gsMobileId *id);
/// Decodes an identity value. The record is zeroed first; on failure its
/// owned parts are freed. @return 0 or -1
int nas_5gs_mobile_id_decode(Nas5gsMobileId *id, const uint8_t *v, int len);
/// The largest encoded value: 338 with the NAI form, else 54.
int nas_5gs_mobile_id_max_len(int nai);
/// Frees the owned parts of a SUCI (nothing for other types).
void nas_5gs_mobile_id_free(Nas5gsMobileId *id);
/// Frees the SUCI's owned parts and clears them.
void nas_5gs_mobile_id_clear_suci(Nas5gsMobileId *id);
/// Frees @p dst's SUCI parts, then copies @p src with its own copies of the
/// scheme output and realm. @return 0, or -1 without memory (dst then holds
/// no owned parts)
int nas_5gs_mobile_id_copy_suci(Nas5gsMobileId *dst, const Nas5gsMobileId *src);

/// Builds a scheme output: binary (public key, ciphertext, 8-octet MAC tag),
/// NAI ECIES ("ecckey<hex>.cip<hex>.mac<hex>") or NAI null scheme
/// ("userid" and the plain octets).
/// @param out holds nas_suci_scheme_output_max_len() octets or the length
///            computed from the inputs
/// @return the length written
int nas_suci_scheme_output(const uint8_t *pub, int pub_len, const uint8_t *cipher, int cipher_len,
                           const uint8_t mac_tag[8], uint8_t *out, int nai, int ecies);
/// 268 with the NAI form, else 46.
int nas_suci_scheme_output_max_len(int nai);

/// ECIES of TS 33.501 C.3. Concealing: @p priv is the ephemeral private
/// key, @p own_pub receives its public key, @p peer_pub is the home
/// network's key, the input is the plaintext and @p out the ciphertext,
/// @p mac_tag receives the tag. De-concealing: @p priv is the home network
/// key, @p peer_pub the UE's ephemeral key, the input is the ciphertext,
/// @p out the plaintext, and @p mac_tag receives the tag computed over the
/// ciphertext (the caller compares it with the received one).
/// @param profile 1 (X25519, 32-octet keys) or 2 (P-256, 33-octet compressed keys)
/// @return 0 or -1
int nas_suci_ecies(int conceal, int profile, const uint8_t priv[32], uint8_t *own_pub,
                   const uint8_t *peer_pub, const uint8_t *in, int len, uint8_t mac_tag[8],
                   uint8_t *out);

/// Splits "user@realm". @return 0, or -1 without "@" (or without memory);
/// the parts come from asn1_malloc().
int nas_nai_split(const char *nai, char **user, char **realm);

/// AMF region (8 bits), set (10 bits) and pointer (6 bits) to the 16 + 8
/// bits of a 5G-S-TMSI / GUAMI, and back.
void nas_amf_id_pack(uint8_t region, uint16_t set, uint8_t pointer, uint16_t *out16,
                     uint8_t *out8);
void nas_amf_id_unpack(uint16_t in16, uint8_t in8, uint8_t *region, uint16_t *set,
                       uint8_t *pointer);

/// Reads "routing_indicator" (1 to 4 digits) of @p obj into @p out; absent
/// or empty leaves @p out alone. @return 0, or -1 with the error printed
int json_parse_routing_indicator(const JSONValue *obj, uint8_t out[2]);

#ifdef __cplusplus
}
#endif
