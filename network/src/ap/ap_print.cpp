// PDU logs, event counting and the seven message printers of the
// application protocols.
#include "ap_priv.h"

#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "nas/rrc_log.h"

#include <stdio.h>
#include <string.h>

namespace
{

/// How the printers of one protocol differ.
struct ApProto {
    int layer;
    const ASN1Type *pdu_type;
    const ApMsgNames *names;
    ASN1PrintHookFn *hook;
    int ids;      ///< 0 none, 1 S1AP identities, 2 NGAP identities
    bool peer;    ///< the line names the peer
    bool capture; ///< the captured text goes to the JSON export
};

const ApProto kS1ap = {LOG_LAYER_S1AP,
                       asn1_type_s1ap_S1AP_PDU,
                       &ap_msg_names_s1ap,
                       s1ap_print_value_cb,
                       1,
                       true,
                       true};
const ApProto kNgap = {LOG_LAYER_NGAP,
                       asn1_type_ngap_NGAP_PDU,
                       &ap_msg_names_ngap,
                       ngap_print_value_cb,
                       2,
                       true,
                       true};
const ApProto kX2ap = {
        LOG_LAYER_X2AP, asn1_type_x2ap_X2AP_PDU, &ap_msg_names_x2ap, x2ap_print_value_cb, 0, true,
        false};
const ApProto kXnap = {
        LOG_LAYER_XNAP, asn1_type_xnap_XnAP_PDU, &ap_msg_names_xnap, xnap_print_value_cb, 0, true,
        false};
const ApProto kM2ap = {
        LOG_LAYER_M2AP, asn1_type_m2ap_M2AP_PDU, &ap_msg_names_m2ap, m2ap_print_value_cb, 0, true,
        false};
const ApProto kLppa = {LOG_LAYER_LPPA,
                       asn1_type_lppa_LPPA_PDU,
                       &ap_msg_names_lppa,
                       lppa_print_value_cb,
                       0,
                       false,
                       true};
const ApProto kNrppa = {LOG_LAYER_NRPPA,
                        asn1_type_nrppa_NRPPA_PDU,
                        &ap_msg_names_nrppa,
                        nrppa_print_value_cb,
                        0,
                        false,
                        true};

// The block holds the 40-byte record followed by the PDU bytes: the copy
// belongs to the block, so a message dropped unprinted frees it as well.
void
ap_log_pdu(const ApProto *p, LogDataPrinterFn *printer, LogCtx *log, int dir,
           const struct sockaddr_storage *peer, const uint8_t *pdu, int len)
{
    if (!log || len < 0 || log->level[p->layer] < LOG_LEVEL_DEBUG)
        return;
    const size_t size = sizeof(ApLoggedPdu) + (size_t)len;
    uint8_t *buf = static_cast<uint8_t *>(tvk_malloc(size));
    if (!buf)
        return;
    ApLoggedPdu rec = {};
    rec.len = len;
    if (peer && peer->ss_family == AF_INET)
        memcpy(rec.addr, peer, sizeof(struct sockaddr_in));
    else if (peer && peer->ss_family == AF_INET6)
        memcpy(rec.addr, peer, sizeof(struct sockaddr_in6));
    memcpy(buf, &rec, sizeof(rec));
    if (len)
        memcpy(buf + sizeof(rec), pdu, (size_t)len);
    if (lte_log_start(log, p->layer, LOG_LEVEL_DEBUG)) {
        lte_log_set_ids(log, -1, dir, -1);
        lte_log_add_data(log, buf, (int)size, LOG_DATA_ALWAYS, printer, nullptr);
        lte_log_stop(log);
    }
    tvk_free(buf);
}

// First IE with @p id: its value when its type has @p name, else null.
const void *
first_ie_named(const ApIeList *l, uint32_t id, const ASN1Type *type)
{
    if (!l)
        return nullptr;
    for (uint64_t i = 0; i < l->count; i++)
        if (l->elems[i].id == id)
            return l->elems[i].value.type == type ? l->elems[i].value.value : nullptr;
    return nullptr;
}

void
print_ids_line(LogCtx *log, const ApProto *p, const ApPdu *pdu, const char *peer, const char *name)
{
    const ApIeList *ies = ap_pdu_ies(pdu);
    if (p->ids == 1) {
        int64_t mme = -1, enb = -1;
        if (pdu->choice == 0 && pdu->msg.code == 23) {
            const auto *ids = static_cast<const S1ap_UE_S1AP_IDs *>(
                    first_ie_named(ies, S1AP_IE_UE_S1AP_IDS, asn1_type_s1ap_UE_S1AP_IDs));
            if (ids && ids->choice == 0) {
                mme = ids->u.uE_S1AP_ID_pair.mME_UE_S1AP_ID;
                enb = ids->u.uE_S1AP_ID_pair.eNB_UE_S1AP_ID;
            } else if (ids && ids->choice == 1) {
                mme = ids->u.mME_UE_S1AP_ID;
            }
        } else {
            const auto *m = static_cast<const uint32_t *>(
                    first_ie_named(ies, S1AP_IE_MME_UE_S1AP_ID, asn1_type_s1ap_MME_UE_S1AP_ID));
            const auto *e = static_cast<const uint32_t *>(
                    first_ie_named(ies, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID));
            mme = m ? (int64_t)*m : -1;
            enb = e ? (int64_t)*e : -1;
        }
        if (mme >= 0 && enb >= 0)
            lte_log_text(log, "%04x %04x %s %s\n", (unsigned)mme, (unsigned)enb, peer, name);
        else if (mme >= 0)
            lte_log_text(log, "%04x - %s %s\n", (unsigned)mme, peer, name);
        else if (enb >= 0)
            lte_log_text(log, "- %04x %s %s\n", (unsigned)enb, peer, name);
        else
            lte_log_text(log, "- - %s %s\n", peer, name);
        return;
    }
    // NGAP: AMF UE NGAP ID (10, 40 bits), RAN UE NGAP ID (85); UE context
    // release command (41) through UE-NGAP-IDs (114).
    uint64_t amf = 0;
    bool has_amf = false;
    int64_t ran = -1;
    if (pdu->choice == 0 && pdu->msg.code == 41) {
        const auto *ids = static_cast<const Ngap_UE_NGAP_IDs *>(
                first_ie_named(ies, 114, asn1_type_ngap_UE_NGAP_IDs));
        if (ids && ids->choice == 0) {
            has_amf = asn1_bigint_get_u64(&ids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, &amf) == 0;
            ran = ids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID;
        } else if (ids && ids->choice == 1) {
            has_amf = asn1_bigint_get_u64(&ids->u.aMF_UE_NGAP_ID, &amf) == 0;
        }
    } else {
        const auto *a = static_cast<const ASN1BigInt *>(
                first_ie_named(ies, 10, asn1_type_ngap_AMF_UE_NGAP_ID));
        const auto *r = static_cast<const uint32_t *>(
                first_ie_named(ies, 85, asn1_type_ngap_RAN_UE_NGAP_ID));
        has_amf = a && asn1_bigint_get_u64(a, &amf) == 0;
        ran = r ? (int64_t)*r : -1;
    }
    if (has_amf && ran >= 0)
        lte_log_text(log, "%04lx %04x %s %s\n", (unsigned long)amf, (unsigned)ran, peer, name);
    else if (has_amf)
        lte_log_text(log, "%04lx - %s %s\n", (unsigned long)amf, peer, name);
    else if (ran >= 0)
        lte_log_text(log, "- %04x %s %s\n", (unsigned)ran, peer, name);
    else
        lte_log_text(log, "- - %s %s\n", peer, name);
}

void
ap_print(const ApProto *p, LogCtx *log, LogData *block)
{
    ApLoggedPdu rec;
    if (block->len < (int)sizeof(rec))
        return;
    memcpy(&rec, block->data, sizeof(rec));
    const uint8_t *bytes = block->data + sizeof(rec);
    const int len = block->len - (int)sizeof(rec);
    char peer[80] = "";
    if (p->peer) {
        struct sockaddr_storage ss = {};
        memcpy(&ss, rec.addr, sizeof(rec.addr));
        lte_sockaddr_to_str(peer, sizeof(peer), &ss);
    }
    const bool payload = block->options & LOG_OPT_PAYLOAD;
    void *v = nullptr;
    if (asn1_aper_decode(&v, p->pdu_type, bytes, (size_t)len, nullptr) < 0 || !v) {
        const char *what = "can't decode message";
        if (p->ids)
            lte_log_text(log, "- - %s %s\n", peer, what);
        else if (p->peer)
            lte_log_text(log, "%s %s\n", peer, what);
        else
            lte_log_text(log, "%s\n", what);
        if (p->capture)
            lte_log_capture_to_json(log, block);
        if (payload || block->max_size != 0)
            lte_log_hexdump(log, bytes, len, 8);
        return;
    }
    const ApPdu *pdu = static_cast<const ApPdu *>(v);
    const char *name = ap_msg_name(p->names, (int)pdu->choice, (int)pdu->msg.code);
    if (p->ids)
        print_ids_line(log, p, pdu, peer, name);
    else if (p->peer)
        lte_log_text(log, "%s %s\n", peer, name);
    else
        lte_log_text(log, "%s\n", name);
    if (p->capture)
        lte_log_capture_to_json(log, block);
    if (payload)
        lte_log_hexdump(log, bytes, len, 8);
    if (block->max_size != 0) {
        uint32_t state[2] = {0, 0};
        ASN1GserOptions o = {};
        o.opaque = state;
        o.hook = p->hook;
        o.level = 4;
        asn1_log_value(log, p->pdu_type, v, &o);
    }
    asn1_free_value(p->pdu_type, v);
}

/* ---- Value callbacks ---- */

int
dup_text(char **text, const char *s)
{
    const size_t n = strlen(s);
    *text = static_cast<char *>(asn1_malloc(n + 1));
    if (!*text)
        return -1;
    memcpy(*text, s, n + 1);
    return (int)n;
}

bool
named(const ASN1Type *type, const char *name)
{
    return asn1_type_kind(type) != ASN1_TAGGED && strcmp(asn1_get_type_name(type), name) == 0;
}

// The constant names of procedure codes, IE ids and extension ids; -2 when
// the value is none of those.
int
names_cb(const ApNamedValue *procs, const ApNamedValue *ies, char **text, const ASN1Type *type,
         const void *value)
{
    if (asn1_type_kind(type) != ASN1_INTEGER)
        return -2;
    const ApNamedValue *t = nullptr;
    if (named(type, "ProcedureCode"))
        t = procs;
    else if (named(type, "ProtocolIE-ID") || named(type, "ProtocolExtensionID"))
        t = ies;
    if (!t)
        return -2;
    const char *n = ap_find_named_value(t, (int32_t) * static_cast<const uint32_t *>(value));
    return n ? dup_text(text, n) : -1;
}

const ASN1OctetString *
octets(const ASN1Type *type, const void *value)
{
    return asn1_type_kind(type) == ASN1_OCTET_STRING ? static_cast<const ASN1OctetString *>(value)
                                                     : nullptr;
}

int
rrc_text(char **text, const ASN1Type *rrc_type, const ASN1OctetString *s, int level)
{
    return asn1_msg_to_text(text, rrc_type, s->buf, (size_t)s->len, level, &text);
}

int
decode_to_text(char **text, const ASN1Type *type, const uint8_t *data, size_t len, int level,
               ASN1PrintHookFn *hook, uint32_t *state)
{
    *text = nullptr;
    void *v = nullptr;
    if (asn1_aper_decode(&v, type, data, len, nullptr) < 0 || !v)
        return -1;
    ASN1GserOptions o = {};
    o.opaque = state;
    o.hook = hook;
    o.level = level;
    char *out = nullptr;
    const int64_t n = asn1_gser_encode(&out, type, v, &o);
    asn1_free_value(type, v);
    if (n < 0)
        return -1;
    int64_t m = n;
    if (m > 0 && out[m - 1] == '\n')
        out[--m] = 0;
    *text = out;
    return (int)m;
}

} // namespace

void
s1ap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kS1ap, s1ap_print_pdu, log, dir, peer, pdu, len);
}

void
ngap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kNgap, ngap_print_pdu, log, dir, peer, pdu, len);
}

void
x2ap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kX2ap, x2ap_print_pdu, log, dir, peer, pdu, len);
}

void
xnap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kXnap, xnap_print_pdu, log, dir, peer, pdu, len);
}

void
m2ap_log_pdu(LogCtx *log, int dir, const struct sockaddr_storage *peer, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kM2ap, m2ap_print_pdu, log, dir, peer, pdu, len);
}

void
lppa_log_pdu(LogCtx *log, int dir, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kLppa, lppa_print_pdu, log, dir, nullptr, pdu, len);
}

void
nrppa_log_pdu(LogCtx *log, int dir, const uint8_t *pdu, int len)
{
    ap_log_pdu(&kNrppa, nrppa_print_pdu, log, dir, nullptr, pdu, len);
}

void
s1ap_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kS1ap, log, block);
}

void
ngap_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kNgap, log, block);
}

void
x2ap_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kX2ap, log, block);
}

void
xnap_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kXnap, log, block);
}

void
m2ap_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kM2ap, log, block);
}

void
lppa_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kLppa, log, block);
}

void
nrppa_print_pdu(LogCtx *log, LogData *block, void *)
{
    ap_print(&kNrppa, log, block);
}

/* ---- Counting ---- */

namespace
{

// Event numbers of the generated event names, resolved once.
struct EventMap {
    int16_t ev[3][128];
    explicit EventMap(const ApMsgNames *t)
    {
        for (int k = 0; k < 3; k++)
            for (int c = 0; c < 128; c++) {
                ev[k][c] = -1;
                if (!t->events[k] || c < t->first[k] || c > t->last[k])
                    continue;
                const char *n = t->events[k][c - t->first[k]];
                if (n)
                    ev[k][c] = (int16_t)cevent_find(n);
            }
    }
};

int
map_event(const EventMap &m, int kind, int code)
{
    if (kind < 0 || kind > 2 || code < 0 || code >= 128)
        return -1;
    return m.ev[kind][code];
}

void
count_chain(CEventCounters *c, int ev)
{
    if (ev < 0)
        return;
    for (; c; c = c->next)
        if (c->counters)
            cevent_inc(c, ev);
}

} // namespace

int
s1ap_pdu_event(int kind, int code)
{
    static const EventMap m(&ap_msg_names_s1ap);
    return map_event(m, kind, code);
}

int
ngap_pdu_event(int kind, int code)
{
    static const EventMap m(&ap_msg_names_ngap);
    return map_event(m, kind, code);
}

void
s1ap_count_pdu(CEventCounters *counters, const S1ap_S1AP_PDU *pdu)
{
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    count_chain(counters, s1ap_pdu_event((int)p->choice, (int)p->msg.code));
}

void
ngap_count_pdu(CEventCounters *counters, const Ngap_NGAP_PDU *pdu)
{
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    count_chain(counters, ngap_pdu_event((int)p->choice, (int)p->msg.code));
}

/* ---- Value callbacks ---- */

int
s1ap_decode_to_text(char **text, const ASN1Type *type, const uint8_t *data, size_t len, int level)
{
    uint32_t state[2] = {0, 0};
    return decode_to_text(text, type, data, len, level, s1ap_print_value_cb, state);
}

int
ngap_decode_to_text(char **text, const ASN1Type *type, const uint8_t *data, size_t len, int level)
{
    uint32_t state[2] = {0, 0};
    return decode_to_text(text, type, data, len, level, ngap_print_value_cb, state);
}

// S1AP: state[0] is the HandoverType seen in the message plus one, state[1]
// is set while a target-to-source container is printed.
int
s1ap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value, int level)
{
    uint32_t *st = static_cast<uint32_t *>(opaque);
    const int r = names_cb(ap_proc_names_s1ap, ap_ie_names_s1ap, text, type, value);
    if (r != -2)
        return r;
    if (named(type, "HandoverType")) {
        if (st)
            st[0] = *static_cast<const uint32_t *>(value) + 1;
        return -1;
    }
    const ASN1OctetString *s = octets(type, value);
    if (!s)
        return -1;
    const bool to_5gs = st && st[0] == 5 + 1; // eps-to-5gs
    if (named(type, "Source-ToTarget-TransparentContainer")) {
        if (to_5gs)
            return ngap_decode_to_text(
                    text, asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                    s->buf, (size_t)s->len, level);
        return decode_to_text(text, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                              s->buf, (size_t)s->len, level, s1ap_print_value_cb, st);
    }
    if (named(type, "Target-ToSource-TransparentContainer")) {
        if (to_5gs)
            return ngap_decode_to_text(
                    text, asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer,
                    s->buf, (size_t)s->len, level);
        uint32_t inner[2] = {st ? st[0] : 0, 1};
        return decode_to_text(text, asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer,
                              s->buf, (size_t)s->len, level, s1ap_print_value_cb, inner);
    }
    if (named(type, "RRC-Container"))
        return rrc_text(text,
                        st && st[1] ? asn1_type_lte_rrc_HandoverCommand
                                    : asn1_type_lte_rrc_HandoverPreparationInformation,
                        s, level);
    if (named(type, "S1-Message"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_S1AP_PDU, s->buf, (size_t)s->len, level);
    if (named(type, "UERadioCapability-NR-Format"))
        return rrc_text(text, asn1_type_nr_rrc_UERadioAccessCapabilityInformation, s, level);
    if (named(type, "UERadioCapabilityForPaging-NR-Format"))
        return rrc_text(text, asn1_type_nr_rrc_UERadioPagingInformation, s, level);
    if (named(type, "LastVisitedNGRANCellInformation"))
        return ngap_decode_to_text(text, asn1_type_ngap_LastVisitedNGRANCellInformation, s->buf,
                                   (size_t)s->len, level);
    return -1;
}

// NGAP: state[0] is the HandoverType plus one, state[1] the targetCell-ID
// alternative of the source-to-target container plus one.
int
ngap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value, int level)
{
    uint32_t *st = static_cast<uint32_t *>(opaque);
    const int r = names_cb(ap_proc_names_ngap, ap_ie_names_ngap, text, type, value);
    if (r != -2)
        return r;
    if (named(type, "HandoverType")) {
        if (st)
            st[0] = *static_cast<const uint32_t *>(value) + 1;
        return -1;
    }
    if (named(type, "SourceNGRANNode-ToTargetNGRANNode-TransparentContainer")) {
        if (st)
            st[1] = static_cast<
                            const Ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer *>(
                            value)
                            ->targetCell_ID.choice +
                    1;
        return -1;
    }
    const ASN1OctetString *s = octets(type, value);
    if (!s)
        return -1;
    const bool to_eps = st && st[0] == 1 + 1; // fivegs-to-eps
    if (named(type, "SourceToTarget-TransparentContainer")) {
        if (to_eps)
            return s1ap_decode_to_text(text,
                                       asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                                       s->buf, (size_t)s->len, level);
        return decode_to_text(text,
                              asn1_type_ngap_SourceNGRANNode_ToTargetNGRANNode_TransparentContainer,
                              s->buf, (size_t)s->len, level, ngap_print_value_cb, st);
    }
    if (named(type, "TargetToSource-TransparentContainer")) {
        if (to_eps)
            return s1ap_decode_to_text(text,
                                       asn1_type_s1ap_TargeteNB_ToSourceeNB_TransparentContainer,
                                       s->buf, (size_t)s->len, level);
        return decode_to_text(text,
                              asn1_type_ngap_TargetNGRANNode_ToSourceNGRANNode_TransparentContainer,
                              s->buf, (size_t)s->len, level, ngap_print_value_cb, st);
    }
    if (named(type, "RRCContainer"))
        // targetCell-ID: nR-CGI 0, eUTRA-CGI 1
        return rrc_text(text,
                        st && st[1] == 1 + 1 ? asn1_type_lte_rrc_HandoverPreparationInformation
                                             : asn1_type_nr_rrc_HandoverPreparationInformation,
                        s, level);
    if (named(type, "RRCContainer2"))
        return -1;
    if (named(type, "UERadioCapabilityForPagingOfNR"))
        return rrc_text(text, asn1_type_nr_rrc_UERadioPagingInformation, s, level);
    if (named(type, "UERadioCapabilityForPagingOfEUTRA"))
        return rrc_text(text, asn1_type_lte_rrc_UERadioPagingInformation, s, level);
    if (named(type, "UERadioCapabilityForPagingOfNB-IoT"))
        return rrc_text(text, asn1_type_lte_rrc_UERadioPagingInformation_NB, s, level);
    if (named(type, "LastVisitedEUTRANCellInformation"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_LastVisitedEUTRANCellInformation, s->buf,
                                   (size_t)s->len, level);
    if (named(type, "LastVisitedGERANCellInformation"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_LastVisitedGERANCellInformation, s->buf,
                                   (size_t)s->len, level);
    if (named(type, "EN-DCSONConfigurationTransfer"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_EN_DCSONConfigurationTransfer, s->buf,
                                   (size_t)s->len, level);
    if (named(type, "NGAP-Message"))
        return ngap_decode_to_text(text, asn1_type_ngap_NGAP_PDU, s->buf, (size_t)s->len, level);
    if (const ASN1Type *inner = asn1_get_contained_type(type))
        return ngap_decode_to_text(text, inner, s->buf, (size_t)s->len, level);
    return -1;
}

// X2AP: RRC containers and the S1AP handover restriction list.
int
x2ap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value, int level)
{
    (void)opaque;
    const int r = names_cb(ap_proc_names_x2ap, ap_ie_names_x2ap, text, type, value);
    if (r != -2)
        return r;
    const ASN1OctetString *s = octets(type, value);
    if (!s)
        return -1;
    if (named(type, "RRC-Context"))
        return rrc_text(text, asn1_type_lte_rrc_HandoverPreparationInformation, s, level);
    if (named(type, "TargeteNBtoSource-eNBTransparentContainer"))
        return rrc_text(text, asn1_type_lte_rrc_HandoverCommand, s, level);
    if (named(type, "EPCHandoverRestrictionListContainer"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_HandoverRestrictionList, s->buf,
                                   (size_t)s->len, level);
    return -1;
}

// XnAP: state[0] is the Target-CGI alternative seen plus one.
int
xnap_print_value_cb(void *opaque, char **text, const ASN1Type *type, const void *value, int level)
{
    uint32_t *st = static_cast<uint32_t *>(opaque);
    const int r = names_cb(ap_proc_names_xnap, ap_ie_names_xnap, text, type, value);
    if (r != -2)
        return r;
    if (named(type, "Target-CGI")) {
        if (st)
            st[0] = *static_cast<const uint32_t *>(value) + 1; // nr 0, e-utra 1
        return -1;
    }
    const ASN1OctetString *s = octets(type, value);
    if (!s)
        return -1;
    if (named(type, "RRC-Context"))
        return rrc_text(text,
                        st && st[0] == 1 + 1 ? asn1_type_lte_rrc_HandoverPreparationInformation
                                             : asn1_type_nr_rrc_HandoverPreparationInformation,
                        s, level);
    if (named(type, "MeasurementTimingConfiguration"))
        return rrc_text(text, asn1_type_nr_rrc_MeasurementTimingConfiguration, s, level);
    if (named(type, "TDDULDLConfigurationCommonNR"))
        return rrc_text(text, asn1_type_nr_rrc_TDD_UL_DL_ConfigCommon, s, level);
    if (named(type, "LastVisitedNGRANCellInformation"))
        return ngap_decode_to_text(text, asn1_type_ngap_LastVisitedNGRANCellInformation, s->buf,
                                   (size_t)s->len, level);
    if (named(type, "LastVisitedEUTRANCellInformation"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_LastVisitedEUTRANCellInformation, s->buf,
                                   (size_t)s->len, level);
    if (named(type, "LastVisitedGERANCellInformation"))
        return s1ap_decode_to_text(text, asn1_type_s1ap_LastVisitedGERANCellInformation, s->buf,
                                   (size_t)s->len, level);
    if (named(type, "FiveGCMobilityRestrictionListContainer"))
        return ngap_decode_to_text(text, asn1_type_ngap_MobilityRestrictionList, s->buf,
                                   (size_t)s->len, level);
    return -1;
}

int
m2ap_print_value_cb(void *, char **text, const ASN1Type *type, const void *value, int)
{
    const int r = names_cb(ap_proc_names_m2ap, ap_ie_names_m2ap, text, type, value);
    return r == -2 ? -1 : r;
}

int
lppa_print_value_cb(void *, char **text, const ASN1Type *type, const void *value, int)
{
    const int r = names_cb(ap_proc_names_lppa, ap_ie_names_lppa, text, type, value);
    return r == -2 ? -1 : r;
}

int
nrppa_print_value_cb(void *, char **text, const ASN1Type *type, const void *value, int)
{
    const int r = names_cb(ap_proc_names_nrppa, ap_ie_names_nrppa, text, type, value);
    return r == -2 ? -1 : r;
}
