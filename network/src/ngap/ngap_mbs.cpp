// NGAP MBS broadcast sessions of the gNB association (TS 38.413 8.19):
// Broadcast Session Setup, Modification and Release Requests, checked here
// and carried out by the base station (NgapHostOps.mbs_broadcast), with
// their responses, failures and Error Indications on stream 0; the
// sessions of an association are released when it goes.
#include "../ap/ap_priv.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "libcutils/assert.h"
#include "network/ngap.h"

#include <string.h>

namespace
{

// Three groups of numbers: the procedure codes the dispatcher switches on, the IE ids, and the op
// values handed to mbs_broadcast. Setup and modification carry their transfers under different
// ids, 315 and 349 in the requests, 314 and 348 in the failures, so code serving both has to
// choose by procedure.
enum {
    kCodeModification = 66,
    kCodeRelease = 67,
    kCodeSetup = 68,
    kIeCause = 15,
    kIeMbsSessionId = 299,
    kIeSnssai = 148,
    kIeServiceArea = 298,
    kIeSetupTransfer = 315,
    kIeSetupFailureTransfer = 314,
    kIeModTransfer = 349,
    kIeModFailureTransfer = 348,
    kOpSetup = 0,
    kOpModify = 1,
    kOpRelease = 2,
    kOpReleaseAll = 3,
};

// The result may be null, and so may the mbs_broadcast entry in it; call_host tests both before
// the call.
const NgapHost *
host_of(const CnNode *n)
{
    return n->net->ngap;
}

// The value of IE @p id whatever its descriptor (the transfers are
// anonymous OCTET STRING types), null when absent or undecoded.
const void *
find_any_ie(const ApIeList *l, int id)
{
    // The l test in the loop condition makes a null list behave like an empty one. The first entry
    // with the id decides: if its type is null the result is null, and a later entry with the same
    // id is not tried.
    for (uint64_t i = 0; l && i < l->count; i++)
        if (l->elems[i].id == (uint32_t)id)
            return l->elems[i].value.type ? l->elems[i].value.value : nullptr;
    return nullptr;
}

// Tells an absent IE from one that is present but undecoded, two cases find_any_ie reports alike
// as null. decode_transfer needs the difference: absence is acceptable there, an undecoded value
// is an error.
bool
has_ie(const ApIeList *l, int id)
{
    for (uint64_t i = 0; l && i < l->count; i++)
        if (l->elems[i].id == (uint32_t)id)
            return true;
    return false;
}

// Appends IE @p id holding an OCTET STRING of @p data, given to the encoder
// as the open type's contents (the aligned PER of the octet string).
// @return 0 or -1
int
add_octets_ie(ApIeList *l, int id, int criticality, const uint8_t *data, int len)
{
    // The length forms written below reach up to 16383 octets; longer strings need PER
    // fragmentation, which is not produced here, so they are refused before anything is allocated.
    if (len < 0 || len >= 16384 ||
        asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return -1;
    // Two spare octets cover the longer of the two length forms.
    auto *raw = static_cast<uint8_t *>(asn1_malloc((size_t)len + 2));
    if (!raw)
        return -1;
    int k = 0;
    // PER length determinant: one octet below 128, otherwise two octets whose top bits are 10. A
    // length of 300 (0x12C) gives 0x81 0x2C; the largest, 16383, gives 0xBF 0xFF.
    if (len < 128) {
        raw[k++] = (uint8_t)len;
    } else {
        raw[k++] = (uint8_t)(0x80 | len >> 8);
        raw[k++] = (uint8_t)len;
    }
    memcpy(raw + k, data, (size_t)len);
    // The count goes up once both allocations have succeeded, so a failed call leaves no
    // half-filled entry in the list.
    ApIe *ie = &l->elems[l->count++];
    memset(ie, 0, sizeof(*ie));
    ie->id = (uint32_t)id;
    ie->criticality = (uint32_t)criticality;
    // A null type marks the value as ready-made bytes, which is why len has to cover the length
    // octets as well as the data.
    ie->value.type = nullptr;
    ie->value.value = raw;
    ie->value.len = (uint64_t)(k + len);
    return 0;
}

int
copy_session_id(ApIeList *out, const Ngap_MBS_SessionID *id, int criticality)
{
    // The id is copied into the new PDU, since the request it comes from belongs to the caller and
    // the two PDUs are released separately.
    auto *v = static_cast<Ngap_MBS_SessionID *>(
            ngap_add_ie(out, kIeMbsSessionId, asn1_type_ngap_MBS_SessionID, criticality));
    return v && asn1_copy_value(asn1_type_ngap_MBS_SessionID, v, id) == 0 ? 0 : -1;
}

// The response of @p code: MBS-SessionID only.
void
send_response(CnNode *n, int code, const ASN1Type *type, const Ngap_MBS_SessionID *id)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, code, type, 0);
    // When the copy fails the half-built PDU is freed and replaced by null, so a response without
    // its session id is not sent.
    if (pdu && copy_session_id(ngap_pdu_ies(pdu), id, 1) < 0) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        pdu = nullptr;
    }
    ngap_send_free(n, pdu, 0);
}

// The failure of @p code: MBS-SessionID, the encoded
// MBSSessionSetupOrModFailureTransfer with the cause, and Cause.
void
send_failure(CnNode *n, int code, const Ngap_MBS_SessionID *id, const uint32_t cause[2])
{
    const bool setup = code == kCodeSetup;
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, code,
                                      setup ? asn1_type_ngap_BroadcastSessionSetupFailure
                                            : asn1_type_ngap_BroadcastSessionModificationFailure,
                                      0);
    if (!pdu)
        return;
    ApIeList *out = ngap_pdu_ies(pdu);
    Ngap_MBSSessionSetupOrModFailureTransfer ft;
    // Zeroing first leaves the optional parts of the transfer marked absent; the cause is then the
    // sole content.
    memset(&ft, 0, sizeof(ft));
    ft.cause.choice = cause[0];
    // cause[0] picks the cause group and cause[1] is the value in that group. It is stored through
    // the radioNetwork member whatever the group, as the members of the union share their storage.
    ft.cause.u.radioNetwork = cause[1];
    uint8_t *buf = nullptr;
    const int64_t len =
            asn1_aper_encode(&buf, asn1_type_ngap_MBSSessionSetupOrModFailureTransfer, &ft);
    // The cause may come from the host operation, so the group and value it fills in must be ones
    // the encoder can represent; otherwise this assertion fires.
    TVK_ASSERT(len > 0 && "failed to encode MBSSessionSetupOrModFailureTransfer");
    bool ok = copy_session_id(out, id, setup ? 1 : 0) == 0 &&
              add_octets_ie(out, setup ? kIeSetupFailureTransfer : kIeModFailureTransfer, 1, buf,
                            (int)len) == 0;
    // add_octets_ie has made its own copy by now, so the encoded buffer can go whether or not the
    // IE was added.
    asn1_free(buf);
    if (ok) {
        auto *c = static_cast<Ngap_Cause *>(ngap_add_ie(out, kIeCause, asn1_type_ngap_Cause, 1));
        ok = c != nullptr;
        if (c) {
            c->choice = cause[0];
            c->u.radioNetwork = cause[1];
        }
    }
    if (!ok) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return;
    }
    ngap_send_free(n, pdu, 0);
}

// Shared end of the rejected requests: a log line, then an Error Indication on stream 0 built from
// the report. The callers return right after it, so the host never sees a refused request.
void
refuse(CnNode *n, const NgapErrorReport *r, const char *what)
{
    ng_log(n, 1, "%s", what);
    enb_send_ngap_error_indication(n, 0, r);
}

// The transfer IE @p ie_id decoded into *@p out (null when absent).
// @return false when it does not decode (@p r filled)
bool
decode_transfer(CnNode *n, const ApIeList *ies, int ie_id,
                Ngap_MBSSessionSetupOrModRequestTransfer **out, NgapErrorReport *r)
{
    *out = nullptr;
    // Absence counts as success with a null *out. A procedure that requires the transfer must test
    // has_ie itself, as recv_setup does; recv_modification passes the null on to the host.
    if (!has_ie(ies, ie_id))
        return true;
    // os is null when the IE is present but was not decoded as an octet string; that case falls
    // through to the same error as a transfer that fails to decode.
    const auto *os = static_cast<const ASN1OctetString *>(find_any_ie(ies, ie_id));
    void *v = nullptr;
    if (os &&
        asn1_aper_decode(&v, asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, os->buf,
                         (size_t)os->len, nullptr) >= 0 &&
        v) {
        *out = static_cast<Ngap_MBSSessionSetupOrModRequestTransfer *>(v);
        // On this path the caller owns the decoded value and has to free it with asn1_free_value.
        return true;
    }
    // A failed decode can leave a partly built value behind, which is released here because *out
    // stays null.
    if (v)
        asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, v);
    ng_log(n, 2, "MBSSessionSetupRequestTransfer: ASN.1 decoding error\n");
    r->cause_group = NGAP_CAUSE_PROTOCOL;
    r->cause_value = NGAP_PROT_TRANSFER_SYNTAX_ERROR;
    r->diag_present = 1;
    r->ie_present = 1;
    r->ie_criticality = 0;
    r->ie_id = ie_id;
    r->ie_type_of_error = 0;
    return false;
}

// Runs one operation in the base station and returns its result: negative for failure, with cause
// saying why, otherwise success. Arguments that an operation does not use are passed as null.
int
call_host(CnNode *n, int op, const Ngap_MBS_SessionID *id, const Ngap_S_NSSAI *snssai,
          const Ngap_MBS_ServiceArea *area, const Ngap_MBSSessionSetupOrModRequestTransfer *tr,
          uint32_t cause[2])
{
    const NgapHost *h = host_of(n);
    // The cause is preset before the host is called, so a missing host, or one that fails without
    // naming a cause, still leaves a group and value that send_failure can encode.
    cause[0] = NGAP_CAUSE_RADIO_NETWORK;
    cause[1] = NGAP_RN_UNSPECIFIED;
    if (!h || !h->ops.mbs_broadcast)
        return -1;
    return h->ops.mbs_broadcast(h->opaque, n, op, id, snssai, area, tr, cause);
}

void
recv_setup(CnNode *n, const ApIeList *ies)
{
    NgapErrorReport r;
    ngap_report_init(&r, kCodeSetup, 0, 0);
    const auto *id = static_cast<const Ngap_MBS_SessionID *>(
            ngap_find_ie(ies, kIeMbsSessionId, asn1_type_ngap_MBS_SessionID));
    const auto *snssai =
            static_cast<const Ngap_S_NSSAI *>(ngap_find_ie(ies, kIeSnssai, asn1_type_ngap_S_NSSAI));
    const auto *area = static_cast<const Ngap_MBS_ServiceArea *>(
            ngap_find_ie(ies, kIeServiceArea, asn1_type_ngap_MBS_ServiceArea));
    // The else-if chain reports the first missing IE in this order and leaves the others
    // unmentioned.
    if (!id)
        ngap_report_missing(&r, kIeMbsSessionId);
    else if (!snssai)
        ngap_report_missing(&r, kIeSnssai);
    else if (!area)
        ngap_report_missing(&r, kIeServiceArea);
    else if (!has_ie(ies, kIeSetupTransfer))
        ngap_report_missing(&r, kIeSetupTransfer);
    Ngap_MBSSessionSetupOrModRequestTransfer *tr = nullptr;
    // ie_present is the sign that an IE was missing, and it is tested first so that the transfer
    // is not decoded for a request already refused. In both refusal cases tr is null and needs no
    // release.
    if (r.ie_present || !decode_transfer(n, ies, kIeSetupTransfer, &tr, &r)) {
        refuse(n, &r, "ignoring broadcast session setup request\n");
        return;
    }
    uint32_t cause[2];
    const int ret = call_host(n, kOpSetup, id, snssai, area, tr, cause);
    asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, tr);
    // A result of 1 means the host replaced a session with the same id. It is logged but still
    // answered as a success, because the failure branch is for negative results.
    if (ret == 1)
        ng_log(n, 2,
               "receiving a broadcast session setup request for an already existing MBS session "
               "id; free previous session\n");
    if (ret < 0)
        send_failure(n, kCodeSetup, id, cause);
    else
        send_response(n, kCodeSetup, asn1_type_ngap_BroadcastSessionSetupResponse, id);
}

void
recv_modification(CnNode *n, const ApIeList *ies)
{
    NgapErrorReport r;
    ngap_report_init(&r, kCodeModification, 0, 0);
    const auto *id = static_cast<const Ngap_MBS_SessionID *>(
            ngap_find_ie(ies, kIeMbsSessionId, asn1_type_ngap_MBS_SessionID));
    // The session id is the one mandatory IE here; a missing service area or transfer reaches the
    // host as null.
    if (!id)
        ngap_report_missing(&r, kIeMbsSessionId);
    Ngap_MBSSessionSetupOrModRequestTransfer *tr = nullptr;
    if (r.ie_present || !decode_transfer(n, ies, kIeModTransfer, &tr, &r)) {
        refuse(n, &r, "ignoring broadcast session modification request\n");
        return;
    }
    const auto *area = static_cast<const Ngap_MBS_ServiceArea *>(
            ngap_find_ie(ies, kIeServiceArea, asn1_type_ngap_MBS_ServiceArea));
    uint32_t cause[2];
    const int ret = call_host(n, kOpModify, id, nullptr, area, tr, cause);
    if (tr)
        asn1_free_value(asn1_type_ngap_MBSSessionSetupOrModRequestTransfer, tr);
    if (ret < 0)
        send_failure(n, kCodeModification, id, cause);
    else
        send_response(n, kCodeModification, asn1_type_ngap_BroadcastSessionModificationResponse,
                      id);
}

void
recv_release(CnNode *n, const ApIeList *ies)
{
    NgapErrorReport r;
    ngap_report_init(&r, kCodeRelease, 0, 0);
    const auto *id = static_cast<const Ngap_MBS_SessionID *>(
            ngap_find_ie(ies, kIeMbsSessionId, asn1_type_ngap_MBS_SessionID));
    if (!id) {
        ngap_report_missing(&r, kIeMbsSessionId);
        refuse(n, &r, "ignoring broadcast session release request\n");
        return;
    }
    uint32_t cause[2];
    // The result is ignored: the release is acknowledged even when the host has no such operation
    // or reports an error.
    call_host(n, kOpRelease, id, nullptr, nullptr, nullptr, cause);
    send_response(n, kCodeRelease, asn1_type_ngap_BroadcastSessionReleaseResponse, id);
}

} // namespace

void
enb_recv_ngap_mbs_broadcast(CnNode *n, const Ngap_NGAP_PDU *pdu)
{
    // ApPdu is a common view laid over the decoded PDU, used to read the procedure code without
    // going through the per-message types.
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    const int code = (int)p->msg.code;
    if (n->type != CN_TYPE_AMF) {
        // Broadcast sessions are an NR service of a gNB.
        NgapErrorReport r;
        ngap_report_init(&r, code, 0, 0);
        r.diag_present = 1;
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_MESSAGE_NOT_COMPATIBLE;
        refuse(n, &r, "broadcast session request on an ng-eNB association\n");
        return;
    }
    const ApIeList *ies = ngap_pdu_ies(pdu);
    switch (code) {
    case kCodeSetup:
        recv_setup(n, ies);
        break;
    case kCodeModification:
        recv_modification(n, ies);
        break;
    case kCodeRelease:
        recv_release(n, ies);
        break;
    default:
        break;
    }
}

void
enb_ngap_mbs_release_all(CnNode *n)
{
    // Nothing is sent from here. An association of another type had its broadcast requests refused
    // in enb_recv_ngap_mbs_broadcast, so it has no sessions to release.
    if (n->type != CN_TYPE_AMF)
        return;
    // Filled by call_host and then dropped, since no peer is left to be told.
    uint32_t cause[2];
    call_host(n, kOpReleaseAll, nullptr, nullptr, nullptr, nullptr, cause);
}
