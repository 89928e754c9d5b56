// PLMN conversion, name lookups and the S1AP/NGAP PDU and IE helpers.
#include "ap_priv.h"

#include "common/asn1_utils.h"
#include "libcutils/assert.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

static_assert(sizeof(ApPdu) == sizeof(S1ap_S1AP_PDU));
static_assert(offsetof(ApPdu, msg) == offsetof(S1ap_S1AP_PDU, u.initiatingMessage));
static_assert(offsetof(ApPdu, msg.value) == offsetof(S1ap_S1AP_PDU, u.initiatingMessage.value));
static_assert(offsetof(ApPdu, msg.value) == offsetof(S1ap_S1AP_PDU, u.unsuccessfulOutcome.value));
static_assert(offsetof(ApPdu, msg.value) == offsetof(Ngap_NGAP_PDU, u.successfulOutcome.value));
static_assert(sizeof(ApIe) == sizeof(S1ap_ProtocolIE_Field_S1SetupRequestIEs));
static_assert(offsetof(ApIe, value) == offsetof(S1ap_ProtocolIE_Field_S1SetupRequestIEs, value));
static_assert(sizeof(ApIe) == sizeof(S1ap_ProtocolExtensionField_GUMMEI_ExtIEs));
static_assert(sizeof(ApIeList) == sizeof(S1ap_ProtocolIE_Container_S1SetupRequestIEs));
static_assert(sizeof(ApLoggedPdu) == 40);

/* ---- Names ---- */

const char *
ap_find_named_value(const ApNamedValue *table, int32_t value)
{
    for (; table->name; table++)
        if (table->value == value)
            return table->name;
    return nullptr;
}

const char *
ap_msg_name(const ApMsgNames *t, int kind, int code)
{
    static const char *const unknown[3] = {"Unknown initiating message",
                                           "Unknown successful outcome",
                                           "Unknown unsuccessful outcome"};
    if (kind < 0 || kind > 2)
        return "Unknown message type";
    if (code < t->first[kind] || code > t->last[kind])
        return unknown[kind];
    const char *n = t->names[kind][code - t->first[kind]];
    return n ? n : "";
}

/* ---- PLMN ---- */

static inline uint8_t
swap_nibbles(uint8_t b)
{
    return (uint8_t)(b << 4 | b >> 4);
}

void
ap_get_plmn(uint8_t plmn[3], const ASN1OctetString *str)
{
    TVK_ASSERT(str->len == 3);
    const uint8_t *o = str->buf;
    plmn[0] = swap_nibbles(o[0]);
    if ((o[1] >> 4) == 0xF) {
        plmn[1] = (uint8_t)((o[1] & 0xF) << 4 | (o[2] & 0xF));
        plmn[2] = (uint8_t)((o[2] >> 4) << 4 | 0xF);
    } else {
        plmn[1] = (uint8_t)((o[1] & 0xF) << 4 | (o[1] >> 4));
        plmn[2] = swap_nibbles(o[2]);
    }
}

int
ap_set_plmn(ASN1OctetString *str, const uint8_t plmn[3])
{
    uint8_t o[3];
    o[0] = swap_nibbles(plmn[0]);
    if ((plmn[2] & 0xF) == 0xF) {
        o[1] = (uint8_t)(0xF0 | plmn[1] >> 4);
        o[2] = (uint8_t)((plmn[2] >> 4) << 4 | (plmn[1] & 0xF));
    } else {
        o[1] = swap_nibbles(plmn[1]);
        o[2] = swap_nibbles(plmn[2]);
    }
    return asn1_set_octet_string_bytes(str, o, 3);
}

int
ap_set_octet_string_u16(ASN1OctetString *str, uint32_t value)
{
    return set_octet_string(str, 2, value & 0xFFFF);
}

int
ap_set_octet_string_u24(ASN1OctetString *str, uint32_t value)
{
    return set_octet_string(str, 3, value & 0xFFFFFF);
}

/* ---- PDUs and IE lists ---- */

void *
ap_new_pdu(const ASN1Type *pdu_type, int kind, int code, const ASN1Type *msg_type, int criticality)
{
    TVK_ASSERT(kind >= 0 && kind <= 2);
    ApPdu *p = static_cast<ApPdu *>(asn1_new_value(pdu_type));
    if (!p)
        return nullptr;
    p->choice = (uint32_t)kind;
    p->msg.code = (uint32_t)code;
    p->msg.criticality = (uint32_t)criticality;
    p->msg.value.type = msg_type;
    p->msg.value.value = asn1_new_value(msg_type);
    if (!p->msg.value.value) {
        asn1_free_value(pdu_type, p);
        return nullptr;
    }
    return p;
}

ApIeList *
ap_pdu_ies(const void *pdu)
{
    const ApPdu *p = static_cast<const ApPdu *>(pdu);
    if (p->choice > 2 || !p->msg.value.type || !p->msg.value.value)
        return nullptr;
    return static_cast<ApIeList *>(p->msg.value.value);
}

S1ap_S1AP_PDU *
s1ap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality)
{
    return static_cast<S1ap_S1AP_PDU *>(
            ap_new_pdu(asn1_type_s1ap_S1AP_PDU, kind, code, msg_type, criticality));
}

ApIeList *
s1ap_pdu_ies(const S1ap_S1AP_PDU *pdu)
{
    return ap_pdu_ies(pdu);
}

uint32_t
s1ap_pdu_code(const S1ap_S1AP_PDU *pdu)
{
    return reinterpret_cast<const ApPdu *>(pdu)->msg.code;
}

int
s1ap_ie_list_append(ApIeList *list, void *value, int id, const ASN1Type *type, int criticality)
{
    // Grown only when full: each growth takes 1.5 times the old capacity.
    if (list->count >= list->capacity &&
        asn1_seq_of_grow(reinterpret_cast<void **>(&list->elems), sizeof(ApIe), &list->capacity,
                         list->count + 1, 1) < 0) {
        asn1_free_value(type, value);
        return -1;
    }
    ApIe *ie = &list->elems[list->count++];
    ie->id = (uint32_t)id;
    ie->criticality = (uint32_t)criticality;
    ie->value.type = type;
    ie->value.value = value;
    ie->value.len = 0;
    return 0;
}

void *
s1ap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    void *v = asn1_new_value(type);
    if (!v || s1ap_ie_list_append(list, v, id, type, criticality) < 0)
        return nullptr;
    return v;
}

void *
s1ap_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    if (!list)
        return nullptr;
    for (uint64_t i = 0; i < list->count; i++) {
        const ApIe *ie = &list->elems[i];
        if (ie->id != (uint32_t)id)
            continue;
        if (ie->value.type != type)
            return nullptr;
        return ie->value.value;
    }
    return nullptr;
}

void *
s1ap_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index)
{
    if (!list || index < 0 || (uint64_t)index >= list->count)
        return nullptr;
    const ApIe *ie = &list->elems[index];
    if (ie->id != (uint32_t)id || ie->value.type != type)
        return nullptr;
    return ie->value.value;
}

static int
add_u32(ApIeList *list, int id, const ASN1Type *type, uint32_t v, int criticality)
{
    uint32_t *p = static_cast<uint32_t *>(s1ap_add_ie(list, id, type, criticality));
    if (!p)
        return -1;
    *p = v;
    return 0;
}

static int
add_octets(ApIeList *list, int id, const ASN1Type *type, const uint8_t *data, int len,
           int criticality)
{
    ASN1OctetString *s = static_cast<ASN1OctetString *>(s1ap_add_ie(list, id, type, criticality));
    if (!s)
        return -1;
    return asn1_set_octet_string_bytes(s, data, (uint64_t)len);
}

int
s1ap_add_mme_ue_s1ap_id(ApIeList *list, uint32_t id, int criticality)
{
    return add_u32(list, S1AP_IE_MME_UE_S1AP_ID, asn1_type_s1ap_MME_UE_S1AP_ID, id, criticality);
}

int
s1ap_add_enb_ue_s1ap_id(ApIeList *list, uint32_t id, int criticality)
{
    return add_u32(list, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID, id & 0xFFFFFF,
                   criticality);
}

int
s1ap_add_nas_pdu(ApIeList *list, const uint8_t *data, int len, int criticality)
{
    return add_octets(list, 26, asn1_type_s1ap_NAS_PDU, data, len, criticality);
}

int
s1ap_add_tai(ApIeList *list, const uint8_t plmn[3], uint16_t tac, int criticality)
{
    S1ap_TAI *t = static_cast<S1ap_TAI *>(s1ap_add_ie(list, 67, asn1_type_s1ap_TAI, criticality));
    if (!t || ap_set_plmn(&t->pLMNidentity, plmn) < 0)
        return -1;
    return ap_set_octet_string_u16(&t->tAC, tac);
}

int
s1ap_add_eutran_cgi(ApIeList *list, const uint8_t plmn[3], uint32_t cell_id, int criticality)
{
    S1ap_EUTRAN_CGI *c = static_cast<S1ap_EUTRAN_CGI *>(
            s1ap_add_ie(list, 100, asn1_type_s1ap_EUTRAN_CGI, criticality));
    if (!c || ap_set_plmn(&c->pLMNidentity, plmn) < 0)
        return -1;
    return set_bit_string(&c->cell_ID, 28, cell_id & 0xFFFFFFF);
}

void
s1ap_get_eutran_cgi(uint8_t plmn[3], uint32_t *cell_id, const S1ap_EUTRAN_CGI *cgi)
{
    ap_get_plmn(plmn, &cgi->pLMNidentity);
    *cell_id = get_bit_string(&cgi->cell_ID);
}

int
s1ap_add_csg_id(ApIeList *list, uint32_t csg_id, int criticality)
{
    ASN1BitString *b = static_cast<ASN1BitString *>(
            s1ap_add_ie(list, 127, asn1_type_s1ap_CSG_Id, criticality));
    if (!b)
        return -1;
    return set_bit_string(b, 27, csg_id & 0x7FFFFFF);
}

int
s1ap_get_csg_id(const ApIeList *list, uint32_t *csg_id)
{
    const ASN1BitString *b =
            static_cast<const ASN1BitString *>(s1ap_find_ie(list, 127, asn1_type_s1ap_CSG_Id));
    if (!b || b->len != 27)
        return 0;
    *csg_id = get_bit_string(b);
    return 1;
}

int
s1ap_add_cell_access_mode(ApIeList *list, int criticality)
{
    return add_u32(list, 145, asn1_type_s1ap_CellAccessMode, 0, criticality);
}

int
s1ap_add_csg_membership_status(ApIeList *list, int member, int criticality)
{
    return add_u32(list, 146, asn1_type_s1ap_CSGMembershipStatus, member ? 0 : 1, criticality);
}

int
s1ap_get_csg_membership_status(const ApIeList *list)
{
    const uint32_t *v = static_cast<const uint32_t *>(
            s1ap_find_ie(list, 146, asn1_type_s1ap_CSGMembershipStatus));
    return v && *v == 0;
}

int
s1ap_add_lppa_pdu(ApIeList *list, const uint8_t *data, int len, int criticality)
{
    return add_octets(list, 147, asn1_type_s1ap_LPPa_PDU, data, len, criticality);
}

int
s1ap_add_routing_id(ApIeList *list, uint32_t routing_id, int criticality)
{
    return add_u32(list, 148, asn1_type_s1ap_Routing_ID, routing_id, criticality);
}

int
s1ap_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag)
{
    S1ap_CriticalityDiagnostics *d = static_cast<S1ap_CriticalityDiagnostics *>(
            s1ap_add_ie(list, 58, asn1_type_s1ap_CriticalityDiagnostics, 1));
    if (!d)
        return -1;
    d->procedureCode_present = diag->has_procedure_code;
    d->procedureCode = diag->procedure_code;
    d->triggeringMessage_present = diag->has_triggering_message;
    d->triggeringMessage = diag->triggering_message;
    d->procedureCriticality_present = diag->has_procedure_criticality;
    d->procedureCriticality = diag->procedure_criticality;
    if (diag->ie_count > 0) {
        const int n = diag->ie_count < 8 ? diag->ie_count : 8;
        S1ap_CriticalityDiagnostics_IE_List *l = &d->iEsCriticalityDiagnostics;
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                             (uint64_t)n, 1) < 0)
            return -1;
        for (int i = 0; i < n; i++) {
            l->elems[i].iECriticality = diag->ies[i].criticality;
            l->elems[i].iE_ID = diag->ies[i].id;
            l->elems[i].typeOfError = diag->ies[i].type_of_error;
        }
        l->count = (uint64_t)n;
        d->iEsCriticalityDiagnostics_present = 1;
    }
    return 0;
}

int
s1ap_set_global_enb_id(S1ap_Global_ENB_ID *out, const ApGlobalEnbId *id)
{
    if (ap_set_plmn(&out->pLMNidentity, id->plmn) < 0)
        return -1;
    // CHOICE indexes of ENB-ID: macro 0, home 1, short macro 2, long macro 3.
    switch (id->enb_type) {
    case 0:
        out->eNB_ID.choice = 2;
        return set_bit_string(&out->eNB_ID.u.short_macroENB_ID, 18, id->enb_id & 0x3FFFF);
    case 1:
        out->eNB_ID.choice = 0;
        return set_bit_string(&out->eNB_ID.u.macroENB_ID, 20, id->enb_id & 0xFFFFF);
    case 2:
        out->eNB_ID.choice = 3;
        return set_bit_string(&out->eNB_ID.u.long_macroENB_ID, 21, id->enb_id & 0x1FFFFF);
    case 3:
        out->eNB_ID.choice = 1;
        return set_bit_string(&out->eNB_ID.u.homeENB_ID, 28, id->enb_id & 0xFFFFFFF);
    default:
        return -1;
    }
}

/* ---- Transport addresses ---- */

int
ap_get_transport_address(struct sockaddr_storage *out, const ASN1BitString *tla, int prefer_ipv4,
                         int port)
{
    memset(out, 0, sizeof(*out));
    const uint8_t *b = tla->buf;
    if (tla->len == 32 || (tla->len == 160 && prefer_ipv4)) {
        struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(out);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        memcpy(&a->sin_addr, b, 4);
        return (int)sizeof(struct sockaddr_in);
    }
    if (tla->len == 128 || tla->len == 160) {
        struct sockaddr_in6 *a = reinterpret_cast<struct sockaddr_in6 *>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        memcpy(&a->sin6_addr, b + (tla->len == 160 ? 4 : 0), 16);
        return (int)sizeof(struct sockaddr_in6);
    }
    return -1;
}

int
s1ap_get_transport_address(struct sockaddr_storage *out, const ASN1BitString *tla, int prefer_ipv4)
{
    return ap_get_transport_address(out, tla, prefer_ipv4, 2152);
}

int
s1ap_get_gtp_endpoint(GtpEndpoint *out, const ASN1BitString *tla, const ASN1OctetString *teid,
                      int prefer_ipv4)
{
    const int len = s1ap_get_transport_address(&out->addr, tla, prefer_ipv4);
    if (len < 0 || teid->len != 4)
        return -1;
    out->addr_len = (int32_t)len;
    out->teid = get_octet_string(teid);
    return 0;
}

int
ap_set_transport_address(ASN1BitString *tla, const struct sockaddr_storage *addr)
{
    if (addr->ss_family == AF_INET)
        return asn1_set_bit_string_bytes(
                tla,
                reinterpret_cast<const uint8_t *>(
                        &reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr),
                32);
    if (addr->ss_family == AF_INET6)
        return asn1_set_bit_string_bytes(
                tla,
                reinterpret_cast<const uint8_t *>(
                        &reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr),
                128);
    return -1;
}

int
s1ap_set_gtp_endpoint(ASN1BitString *tla, ASN1OctetString *teid,
                      const struct sockaddr_storage *addr, uint32_t teid_value)
{
    if (ap_set_transport_address(tla, addr) < 0)
        return -1;
    return set_octet_string(teid, 4, teid_value);
}

/* ---- Bit rates ---- */

static uint64_t
bigint_u64(const ASN1BigInt *v)
{
    uint64_t r = 0;
    asn1_bigint_get_u64(v, &r);
    return r;
}

uint64_t
s1ap_get_bit_rate(const ApIeList *ext, const ASN1BigInt *base, int ext_id)
{
    const ASN1BigInt *e = static_cast<const ASN1BigInt *>(
            s1ap_find_ie(ext, ext_id, asn1_type_s1ap_ExtendedBitRate));
    return e ? bigint_u64(e) : bigint_u64(base);
}

uint64_t
s1ap_get_bit_rate2(const uint32_t *ext_present, const ApIeList *ext, const ASN1BigInt *base,
                   int ext_id)
{
    return s1ap_get_bit_rate(ext_present && *ext_present ? ext : nullptr, base, ext_id);
}

void
s1ap_get_ue_ambr(const S1ap_UEAggregateMaximumBitrate *ambr, uint64_t *dl, uint64_t *ul)
{
    const auto *ext = reinterpret_cast<const ApIeList *>(&ambr->iE_Extensions);
    *dl = s1ap_get_bit_rate2(&ambr->iE_Extensions_present, ext, &ambr->uEaggregateMaximumBitRateDL,
                             259);
    *ul = s1ap_get_bit_rate2(&ambr->iE_Extensions_present, ext, &ambr->uEaggregateMaximumBitRateUL,
                             260);
}

int
s1ap_set_bit_rate(ApIeList *ext, uint32_t *ext_present, ASN1BigInt *base, uint64_t rate, int ext_id)
{
    static const uint64_t kBaseMax = 10000000000ull, kExtMax = 4000000000000ull;
    if (asn1_bigint_set_u64(base, rate < kBaseMax ? rate : kBaseMax) < 0)
        return -1;
    if (rate <= kBaseMax)
        return 0;
    ASN1BigInt *e =
            static_cast<ASN1BigInt *>(s1ap_add_ie(ext, ext_id, asn1_type_s1ap_ExtendedBitRate, 1));
    if (!e)
        return -1;
    *ext_present = 1;
    return asn1_bigint_set_u64(e, rate < kExtMax ? rate : kExtMax);
}

/* ---- NGAP ---- */

Ngap_NGAP_PDU *
ngap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality)
{
    return static_cast<Ngap_NGAP_PDU *>(
            ap_new_pdu(asn1_type_ngap_NGAP_PDU, kind, code, msg_type, criticality));
}

ApIeList *
ngap_pdu_ies(const Ngap_NGAP_PDU *pdu)
{
    return ap_pdu_ies(pdu);
}

void *
ngap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    return s1ap_add_ie(list, id, type, criticality);
}

void *
ngap_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    return s1ap_find_ie(list, id, type);
}

int
ngap_add_amf_ue_ngap_id(ApIeList *list, uint64_t id, int criticality)
{
    auto *v = static_cast<ASN1BigInt *>(
            s1ap_add_ie(list, 10, asn1_type_ngap_AMF_UE_NGAP_ID, criticality));
    return v ? asn1_bigint_set_u64(v, id & 0xFFFFFFFFFFull) : -1;
}

int
ngap_add_ran_ue_ngap_id(ApIeList *list, uint32_t id, int criticality)
{
    return add_u32(list, 85, asn1_type_ngap_RAN_UE_NGAP_ID, id, criticality);
}

int
ngap_add_nas_pdu(ApIeList *list, const uint8_t *data, int len, int criticality)
{
    return add_octets(list, 38, asn1_type_ngap_NAS_PDU, data, len, criticality);
}

int
ngap_add_message_identifier(ApIeList *list, uint16_t value, int criticality)
{
    auto *b = static_cast<ASN1BitString *>(
            s1ap_add_ie(list, 35, asn1_type_ngap_MessageIdentifier, criticality));
    return b ? set_bit_string(b, 16, value) : -1;
}

int
ngap_add_routing_id(ApIeList *list, const uint8_t *data, int len, int criticality)
{
    return add_octets(list, 89, asn1_type_ngap_RoutingID, data, len, criticality);
}

int
ngap_add_nrppa_pdu(ApIeList *list, const uint8_t *data, int len, int criticality)
{
    return add_octets(list, 46, asn1_type_ngap_NRPPa_PDU, data, len, criticality);
}

int
ngap_add_npn_access_information(ApIeList *list, const uint32_t *cag_ids, int count, int criticality)
{
    auto *v = static_cast<Ngap_NPN_AccessInformation *>(
            s1ap_add_ie(list, 259, asn1_type_ngap_NPN_AccessInformation, criticality));
    if (!v)
        return -1;
    v->choice = 0; // pNI-NPN-Access-Information
    Ngap_CellCAGList *l = &v->u.pNI_NPN_Access_Information;
    if (count > 0 && asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                      &l->capacity, (uint64_t)count, 1) < 0)
        return -1;
    for (int i = 0; i < count; i++)
        if (set_bit_string(&l->elems[l->count++], 32, cag_ids[i]) < 0)
            return -1;
    return 0;
}

int
ngap_add_mbs_session_id(ApIeList *list, uint32_t service_id, const uint8_t plmn[3],
                        const uint64_t *nid, int criticality)
{
    auto *v = static_cast<Ngap_MBS_SessionID *>(
            s1ap_add_ie(list, 299, asn1_type_ngap_MBS_SessionID, criticality));
    if (!v)
        return -1;
    // TS 24.008 10.5.1.13 layout of the PLMN after the service identity.
    const uint8_t mcc1 = plmn[0] >> 4, mcc2 = plmn[0] & 0xF, mcc3 = plmn[1] >> 4;
    const uint8_t mnc1 = plmn[1] & 0xF, mnc2 = plmn[2] >> 4, mnc3 = plmn[2] & 0xF;
    const uint8_t t[6] = {(uint8_t)(service_id >> 16), (uint8_t)(service_id >> 8),
                          (uint8_t)service_id,         (uint8_t)(mcc2 << 4 | mcc1),
                          (uint8_t)(mnc3 << 4 | mcc3), (uint8_t)(mnc2 << 4 | mnc1)};
    if (asn1_set_octet_string_bytes(&v->tMGI, t, 6) < 0)
        return -1;
    if (nid) {
        v->nID_present = 1;
        return asn1_set_bit_string_int(&v->nID, 44, *nid & 0xFFFFFFFFFFFull);
    }
    return 0;
}

int
ngap_get_mbs_session_id(const Ngap_MBS_SessionID *v, uint32_t *service_id, uint8_t plmn[3],
                        uint64_t *nid, int *has_nid)
{
    if (v->tMGI.len != 6 || (v->nID_present && v->nID.len != 44))
        return -1;
    const uint8_t *t = v->tMGI.buf;
    *service_id = (uint32_t)t[0] << 16 | (uint32_t)t[1] << 8 | t[2];
    plmn[0] = (uint8_t)((t[3] & 0xF) << 4 | t[3] >> 4);
    plmn[1] = (uint8_t)((t[4] & 0xF) << 4 | (t[5] & 0xF));
    plmn[2] = (uint8_t)((t[5] >> 4) << 4 | t[4] >> 4);
    *has_nid = v->nID_present != 0;
    *nid = v->nID_present ? asn1_bit_string_to_int(&v->nID) : 0;
    return 0;
}

int
ngap_add_criticality_diagnostics(ApIeList *list, const ApCritDiag *diag)
{
    auto *d = static_cast<Ngap_CriticalityDiagnostics *>(
            s1ap_add_ie(list, 19, asn1_type_ngap_CriticalityDiagnostics, 1));
    if (!d)
        return -1;
    d->procedureCode_present = diag->has_procedure_code;
    d->procedureCode = diag->procedure_code;
    d->triggeringMessage_present = diag->has_triggering_message;
    d->triggeringMessage = diag->triggering_message;
    d->procedureCriticality_present = diag->has_procedure_criticality;
    d->procedureCriticality = diag->procedure_criticality;
    if (diag->ie_count > 0) {
        const int n = diag->ie_count < 8 ? diag->ie_count : 8;
        auto *l = &d->iEsCriticalityDiagnostics;
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                             (uint64_t)n, 1) < 0)
            return -1;
        for (int i = 0; i < n; i++) {
            l->elems[i].iECriticality = diag->ies[i].criticality;
            l->elems[i].iE_ID = diag->ies[i].id;
            l->elems[i].typeOfError = diag->ies[i].type_of_error;
        }
        l->count = (uint64_t)n;
        d->iEsCriticalityDiagnostics_present = 1;
    }
    return 0;
}

int
ngap_get_gtp_endpoint(GtpEndpoint *out, const ASN1BitString *tla, const ASN1OctetString *teid,
                      int prefer_ipv4, int port)
{
    const int len = ap_get_transport_address(&out->addr, tla, prefer_ipv4, port);
    if (len < 0 || teid->len != 4)
        return -1;
    out->addr_len = (int32_t)len;
    out->teid = get_octet_string(teid);
    return 0;
}

int
ngap_set_transport_address(ASN1BitString *tla, const struct sockaddr_storage *addr)
{
    return ap_set_transport_address(tla, addr);
}

int
ngap_set_gtp_endpoint(ASN1BitString *tla, ASN1OctetString *teid,
                      const struct sockaddr_storage *addr, uint32_t teid_value)
{
    return s1ap_set_gtp_endpoint(tla, teid, addr, teid_value);
}

void
ngap_get_nr_cgi(uint8_t plmn[3], uint64_t *cell_id, const Ngap_NR_CGI *cgi)
{
    ap_get_plmn(plmn, &cgi->pLMNIdentity);
    *cell_id = asn1_bit_string_to_int(&cgi->nRCellIdentity);
}

int
ngap_set_nr_cgi(Ngap_NR_CGI *cgi, const uint8_t plmn[3], uint64_t cell_id)
{
    if (ap_set_plmn(&cgi->pLMNIdentity, plmn) < 0)
        return -1;
    return asn1_set_bit_string_int(&cgi->nRCellIdentity, 36, cell_id & 0xFFFFFFFFFull);
}

void
ngap_get_eutra_cgi(uint8_t plmn[3], uint32_t *cell_id, const Ngap_EUTRA_CGI *cgi)
{
    ap_get_plmn(plmn, &cgi->pLMNIdentity);
    *cell_id = (uint32_t)asn1_bit_string_to_int(&cgi->eUTRACellIdentity);
}
