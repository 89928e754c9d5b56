/// EAP (RFC 3748) as NAS messages of the 5G core carry it: the trace text of
/// a packet (eap_msg_to_text(), used by the NAS printer for the "EAP
/// message" IE), and a codec for EAP-AKA (RFC 4187), EAP-AKA' (RFC 5448,
/// RFC 9048), EAP Identity, EAP-MD5, EAP-GTC, EAP-TLS framing (RFC 5216) and
/// EAP-5G (TS 24.502 9.3.2) with the key derivations and AT_MAC of AKA and
/// AKA'. Only the trace text is used by the base station.
///
/// Reentrant, any thread. Keys are byte strings of the lengths given.
#pragma once

#include "common/log.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// EAP codes.
enum {
    EAP_CODE_REQUEST = 1,
    EAP_CODE_RESPONSE = 2,
    EAP_CODE_SUCCESS = 3,
    EAP_CODE_FAILURE = 4,
};

/// EAP method types.
enum {
    EAP_TYPE_IDENTITY = 1,
    EAP_TYPE_MD5 = 4,
    EAP_TYPE_GTC = 6,
    EAP_TYPE_TLS = 13,
    EAP_TYPE_AKA = 23,
    EAP_TYPE_AKA_PRIME = 50,
    EAP_TYPE_EXPANDED = 254,
};

/// EAP-AKA and EAP-AKA' subtypes.
enum {
    EAP_AKA_CHALLENGE = 1,
    EAP_AKA_AUTHENTICATION_REJECT = 2,
    EAP_AKA_SYNCHRONIZATION_FAILURE = 4,
    EAP_AKA_IDENTITY = 5,
    EAP_AKA_NOTIFICATION = 12,
    EAP_AKA_CLIENT_ERROR = 14,
};

/// EAP-AKA attribute types (RFC 4187 11, RFC 5448 3.1, 3.2).
enum {
    EAP_AT_RAND = 1,
    EAP_AT_AUTN = 2,
    EAP_AT_RES = 3,
    EAP_AT_AUTS = 4,
    EAP_AT_PERMANENT_ID_REQ = 10,
    EAP_AT_MAC = 11,
    EAP_AT_NOTIFICATION = 12,
    EAP_AT_ANY_ID_REQ = 13,
    EAP_AT_IDENTITY = 14,
    EAP_AT_FULLAUTH_ID_REQ = 17,
    EAP_AT_CLIENT_ERROR_CODE = 22,
    EAP_AT_KDF_INPUT = 23,
    EAP_AT_KDF = 24,
    EAP_AT_RESULT_IND = 135,
};

/// Results of eap_decode_msg() (0 and up: the packet length).
enum {
    EAP_DECODE_SHORT = -1,    ///< under 4 octets, or a request/response of 4
    EAP_DECODE_LENGTH = -2,   ///< length field not the packet's, TLS data cut short, a Success or
                              ///< Failure not of 4 octets
    EAP_DECODE_UNKNOWN = -3,  ///< no such message
    EAP_DECODE_BAD_CODE = -4, ///< code 0 or above 4
    EAP_DECODE_BAD_ATTR = -6, ///< no memory, an attribute that does not fit or of a wrong length
    EAP_DECODE_UNKNOWN_ATTR = -7, ///< a non-skippable attribute the message does not carry
};

/// An owned octet string (tvk_malloc).
typedef struct EapBytes {
    uint8_t *buf;
    uint32_t len; ///< octets
} EapBytes;

struct EapMsgDesc;

/// A decoded (or to-be-encoded) EAP packet. Which fields count depends on
/// the message: the AKA/AKA' attributes, the type data of the other
/// methods, or the EAP-TLS fields.
typedef struct EapMsg {
    const struct EapMsgDesc *desc; ///< the message (eap_msg_desc_find())
    uint8_t id;                    ///< EAP identifier

    /* EAP-AKA and EAP-AKA' attributes */
    uint8_t rand[16];
    uint8_t autn[16];
    uint8_t auts[14];
    uint8_t mac[16];
    uint16_t notification;
    uint16_t client_error_code;
    uint16_t kdf; ///< AT_KDF value (1: the KDF of RFC 5448)
    EapBytes res; ///< RES (whole octets)
    EapBytes identity;
    EapBytes kdf_input; ///< the network name
    /// presence of the optional attributes
    uint8_t permanent_id_req_present;
    uint8_t any_id_req_present;
    uint8_t fullauth_id_req_present;
    uint8_t identity_present;
    uint8_t result_ind_present;
    uint8_t kdf_present;

    /* other methods */
    EapBytes data;       ///< the type data after the type octet
    uint8_t tls_flags;   ///< EAP-TLS flags (0x80 L: the length follows)
    uint32_t tls_length; ///< EAP-TLS message length, with L
    EapBytes tls_data;
} EapMsg;

/// One known EAP message.
typedef struct EapMsgDesc {
    uint8_t code;
    uint8_t type;    ///< 0 for Success and Failure
    uint8_t subtype; ///< AKA and AKA' only
    const char *name;
    const struct EapAttrRef *attrs; ///< AKA and AKA' only, ended by a null attribute
} EapMsgDesc;

/// The descriptor of (code, type, subtype): the subtype counts for types 23
/// and 50, the type for codes 1 and 2 only. Null when unknown.
const EapMsgDesc *eap_msg_desc_find(int code, int type, int subtype);

/// A zeroed record of @p desc with identifier @p id; null without memory.
EapMsg *eap_msg_new(const EapMsgDesc *desc, uint8_t id);
/// Frees a record and the octets it owns (null accepted).
void eap_msg_free(EapMsg *m);

/// The trace text of a packet: the message name, identifier, attributes and
/// EAP-5G contents, one line each; every line but the first is indented by
/// @p indent spaces. Never fails on bad input: the fault is a line of the
/// text. @return the text (tvk_free()), or null without memory
char *eap_msg_to_text(const uint8_t *data, int len, int indent);

/// Decodes a packet.
/// @param[out] out the record on success (eap_msg_free()), else null
/// @param[out] mac_pos when not null: the offset of the AT_MAC value in the
///   packet, or -1 without AT_MAC
/// @return the packet length, or EAP_DECODE_*
int eap_decode_msg(EapMsg **out, int *mac_pos, const uint8_t *data, int len);

/// Encodes a record. An AT_MAC is computed over the whole packet with
/// HMAC-SHA-1 (AKA) or HMAC-SHA-256 (AKA') under @p k_aut, 16 octets kept.
/// @param[out] out the packet (asn1_free()), null on failure
/// @return the length, or -1 (no memory, a value too long for its field, an
///   AT_MAC without K_aut)
int eap_encode_msg(uint8_t **out, const EapMsg *m, const uint8_t *k_aut, int k_aut_len);

/* ---- Builders: the encoded packet in *out (asn1_free()), its length or -1 ---- */

int build_eap_success(uint8_t **out, uint8_t id);
int build_eap_failure(uint8_t **out, uint8_t id);
int build_eap_identity_request(uint8_t **out, uint8_t id);
int build_eap_identity_response(uint8_t **out, uint8_t id, const uint8_t *identity, int len);
/// Value-size octet and the challenge; -1 for a challenge over 255 octets.
int build_eap_md5_challenge_request(uint8_t **out, uint8_t id, const uint8_t *challenge,
                                    int challenge_len);
/// Value-size octet and the digest; -1 for a digest over 255 octets.
int build_eap_md5_challenge_rsp(uint8_t **out, uint8_t id, const uint8_t *digest, int digest_len);
int build_eap_gtc_request(uint8_t **out, uint8_t id, const char *text, int len);
int build_eap_gtc_response(uint8_t **out, uint8_t id, const char *text, int len);
/// AT_RAND, AT_AUTN and AT_MAC under the 16-octet K_aut.
int build_eap_aka_challenge_request(uint8_t **out, uint8_t id, const uint8_t rand[16],
                                    const uint8_t autn[16], const uint8_t k_aut[16]);
/// AT_RES (@p res_len octets) and AT_MAC under the 16-octet K_aut.
int build_eap_aka_challenge_response(uint8_t **out, uint8_t id, const uint8_t *res, int res_len,
                                     const uint8_t k_aut[16]);
int build_eap_aka_authentication_reject(uint8_t **out, uint8_t id);
int build_eap_aka_client_error(uint8_t **out, uint8_t id, uint16_t code);
int build_eap_aka_sync_failure(uint8_t **out, uint8_t id, const uint8_t auts[14]);

/* ---- EAP-5G (TS 24.502 9.3.2) ---- */

/// EAP-5G message identifiers.
enum {
    EAP_5G_START = 1,
    EAP_5G_NAS = 2,
    EAP_5G_STOP = 4,
};

/// The contents of an EAP-5G packet. The AN parameters hold their values
/// only (the encoder adds type and length octets; the decoder keeps the
/// values), the same form in both directions.
typedef struct Eap5gParams {
    uint8_t msg_id; ///< EAP_5G_*
    uint8_t guami_present;
    EapBytes guami; ///< AN parameter 1, 6 octets
    uint8_t plmn_present;
    EapBytes plmn; ///< 2, selected PLMN ID, 3 octets
    uint8_t nssai_present;
    EapBytes nssai; ///< 3, requested NSSAI, 1 octet or more
    uint8_t cause_present;
    EapBytes cause; ///< 4, establishment cause, 1 octet or more
    uint8_t nid_present;
    EapBytes nid;     ///< 5, NID, 6 octets
    EapBytes nas_pdu; ///< 5G-NAS only
} Eap5gParams;

void eap_5g_params_init(Eap5gParams *p);
void eap_5g_params_free(Eap5gParams *p);
/// An EAP-5G packet: a request towards the UE (@p dir NAS_DIR_DL) or a
/// response from it (NAS_DIR_UL, which carries the AN parameters).
/// @param[out] out the packet (asn1_free()) @return the length, or -1
int eap_5g_encode(uint8_t **out, const Eap5gParams *p, int dir, uint8_t id);
/// Decodes the expanded-type data (after the type octet) of an EAP-5G
/// packet into @p out (emptied first). @return 0, or -1 (@p out empty)
int eap_5g_decode(Eap5gParams *out, const uint8_t *data, int len, int dir);

/* ---- Keys and MACs ---- */

/// Checks the AT_MAC value at @p mac_pos of @p packet: HMAC-SHA-1 (AKA) or
/// HMAC-SHA-256 (AKA') over the packet with the value zeroed, 16 octets,
/// compared in constant time. The 16 MAC octets are left zeroed.
/// @return 0 when it matches, else -1 (also for a packet too short)
int eap_aka_check_mac(const uint8_t *key, int key_len, uint8_t *packet, int len, int mac_pos);
int eap_aka_prime_check_mac(const uint8_t *key, int key_len, uint8_t *packet, int len, int mac_pos);

/// EAP-AKA keys (RFC 4187 7): MK = SHA-1(identity | IK | CK), then K_encr,
/// K_aut and MSK from the FIPS 186-2 PRF. With @p log at debug level on
/// layer NAS, the inputs and outputs are logged by length; their octets go
/// to the log only with the layer's "key" option.
void eap_aka_derive_keys(const uint8_t *identity, int identity_len, const uint8_t ik[16],
                         const uint8_t ck[16], LogCtx *log, uint8_t k_aut[16], uint8_t msk[64]);
/// CK' and IK' (TS 33.402 A.2, RFC 5448 3.3): KDF(CK | IK, FC 0x20, access
/// network name, SQN xor AK).
void eap_aka_prime_derive_ck_ik(const uint8_t ck[16], const uint8_t ik[16],
                                const uint8_t sqn_xor_ak[6], const uint8_t *net_name, int name_len,
                                uint8_t ck_p[16], uint8_t ik_p[16]);
/// EAP-AKA' keys (RFC 5448 3.3): MK = PRF'(IK' | CK', "EAP-AKA'" | identity);
/// K_aut = MK[16..47], EMSK = MK[144..207].
void eap_aka_prime_derive_keys(const uint8_t *identity, int identity_len, const uint8_t ck_p[16],
                               const uint8_t ik_p[16], uint8_t k_aut[32], uint8_t emsk[64]);

/// HMAC-SHA-1 and HMAC-SHA-256 of @p data, the first 16 octets.
void eap_hmac_sha1(uint8_t out[16], const uint8_t *key, int key_len, const uint8_t *data, int len);
void eap_hmac_sha256(uint8_t out[16], const uint8_t *key, int key_len, const uint8_t *data,
                     int len);

#ifdef __cplusplus
}
#endif
