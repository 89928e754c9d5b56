/// Session-management values a network-side NAS builder needs: the GUTI
/// value, the access point name, the protocol configuration options a UE
/// sends, the APN-AMBR and its extension, the extended EPS QoS, the 5GS
/// session AMBR and the mapped EPS bearer contexts (TS 24.501 9.11.4.8).
/// Rates are in bits per second. Reentrant.
#pragma once

#include "common/asn1.h"
#include "libcutils/list.h"
#include "nas/nas_encode.h"
#include "nas/nas_util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// PAP or CHAP credentials of a PCO (529 octets).
typedef struct NasPcoAuth {
    char name[256];       ///< zero-terminated
    uint8_t secret[256];  ///< PAP password or CHAP challenge; its length in secret[255]
    uint8_t chap_response[16];
    uint8_t chap_id;
} NasPcoAuth;

/// What a UE asked for in its protocol configuration options (TS 24.008
/// 10.5.6.3): 1 in a flag when its container was present.
typedef struct NasPcoInfo {
    uint8_t ipcp;                ///< 0x8021
    uint8_t dns_v4;              ///< 0x000D
    uint8_t dns_v6;              ///< 0x0003
    uint8_t pcscf_v4;            ///< 0x000C
    uint8_t pcscf_v6;            ///< 0x0001
    uint8_t ipv4_mtu;            ///< 0x0010
    uint8_t im_cn_flag;          ///< 0x0002
    uint8_t apn_rate_control;    ///< 0x0016
    uint8_t add_apn_rate_control; ///< 0x0019
    uint8_t non_ip_mtu;          ///< 0x0015
    uint8_t msisdn;              ///< 0x000E
    uint8_t local_addr_tft;      ///< 0x0011
    uint8_t ethernet_mtu;        ///< 0x0020
    uint8_t pdu_session_id;      ///< 0x001A: the content octet
    uint8_t unstructured_mtu;    ///< 0x0021
    uint8_t qos_rules_2oct;      ///< 0x0023
    uint8_t qos_flow_desc_2oct;  ///< 0x0024
    uint8_t c004a;               ///< 0x004A
    uint8_t operator_bitmap[32]; ///< bit k: container 0xFF00 + k
    uint32_t auth_kind;          ///< 0 none, 1 PAP, 2 CHAP
    NasPcoAuth *auth;            ///< owned, or null
} NasPcoInfo;

/// One mapped EPS bearer context to encode.
typedef struct NasMappedEpsBearerCtx {
    uint8_t ebi;
    uint8_t op;  ///< 1 create, 2 delete, 3 modify
    uint8_t sel; ///< bit 0 EPS QoS, bit 1 TFT, bit 2 APN-AMBR
    NasQosParams qos;
    const ListHead *old_packet_filters; ///< NasPacketFilter (modification)
    const ListHead *packet_filters;
    int64_t apn_ambr_dl;
    int64_t apn_ambr_ul;
} NasMappedEpsBearerCtx;

/// The 11-octet EPS mobile identity value of a GUTI. @return 11, or -1
int nas_eps_guti_value(ASN1OctetString *out, const NasEpsMobileId *guti);
/// An APN in label form: the network identifier, then the operator
/// identifier's labels when given. @return the length, or -1 (over 100
/// octets, an empty or over-long label, no memory)
int nas_put_apn(ASN1OctetString *out, const char *ni, const char *oi);
/// Dotted text of an APN value (tvk_free), or null when malformed.
char *nas_apn_to_text(const uint8_t *v, int len);

/// Reads protocol configuration options into @p info (replaced on success;
/// untouched on failure). @return 0 or -1
int nas_pco_parse(NasPcoInfo *info, const uint8_t *p, int len);
/// Frees the credentials of @p info.
void nas_pco_info_clear(NasPcoInfo *info);

/// APN-AMBR value: 2, 4 or 6 octets.
void nas_put_apn_ambr(DBuf *b, int64_t dl, int64_t ul);
/// Extended APN-AMBR value: 6 octets.
void nas_ext_apn_ambr_encode(DBuf *b, int64_t dl, int64_t ul);
/// Stores each rate only when above 65280 Mbit/s. @return 0, or -1 under 6 octets
int nas_ext_apn_ambr_decode(int64_t *dl, int64_t *ul, const uint8_t *v, int len);
/// Extended EPS QoS value: 10 octets.
void nas_ext_eps_qos_encode(DBuf *b, const NasQosParams *q);
/// Stores in @p q the rates above 10 Gbit/s of a 10-octet value.
void nas_ext_eps_qos_decode(NasQosParams *q, const uint8_t *v);
/// 5GS session AMBR value: 6 octets.
void nas_session_ambr_encode(DBuf *b, int64_t dl, int64_t ul);
/// @return 0, or -1 under 6 octets
int nas_session_ambr_decode(int64_t *dl, int64_t *ul, const uint8_t *v, int len);

/// Appends one mapped EPS bearer context. @return its length field, or -1
/// (an unknown operation, a TFT that cannot be encoded) with @p b as it was
int nas_build_mapped_eps_bearer_context(DBuf *b, const NasMappedEpsBearerCtx *c);

#ifdef __cplusplus
}
#endif
