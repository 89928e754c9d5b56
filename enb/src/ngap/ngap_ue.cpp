// NGAP signalling of the 5GC UEs (the LTE UEs of the ng-eNB and the NR UEs
// of the gNB): Initial UE Message, NAS transport, Initial Context Setup, UE
// Context Modification and Release and the capability check, and the
// hand-off of the PDU session procedures.
#include "ngap_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/pos/pos.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1ap_ue.h"
#include "libcutils/alloc.h"
#include "nas/nas_print.h"

#include <string.h>

/* ---- Helpers ---- */

static void
ue_ng_vlog(const UECommon *c, int level, const char *format, va_list ap)
{
    // Nothing is formatted unless ue_log_start accepts the layer and level, so a filtered message
    // costs one call. lte_log_stop closes what ue_log_start opened and therefore stays inside the
    // branch.
    if (ue_log_start(c->log, c->enb_ue_id, LOG_LAYER_NGAP, level)) {
        lte_vlog(c->log, format, ap);
        lte_log_stop(c->log);
    }
}

// This overload passes on the common part of the LTE context, so both forms meet in ue_ng_vlog and
// log the same UE id and layer.
void
ue_ng_log(const LteUeCtx *ue, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    ue_ng_vlog(&ue->c, level, format, ap);
    va_end(ap);
}

void
ue_ng_log(const UECommon *c, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    ue_ng_vlog(c, level, format, ap);
    va_end(ap);
}

// Replaces the buffer at *dst with a copy of src. The old buffer is freed first, so *dst must be
// null or come from tvk_malloc, and src must not point into it. An empty source succeeds and
// leaves null with length 0; a failed allocation leaves the same pair but returns -1. Pointer and
// length therefore agree on each return path.
int
ng_copy_bytes(uint8_t **dst, int32_t *len, const ASN1OctetString *src)
{
    tvk_free(*dst);
    *dst = nullptr;
    *len = 0;
    if (!src->len)
        return 0;
    *dst = static_cast<uint8_t *>(tvk_malloc(src->len));
    if (!*dst)
        return -1;
    memcpy(*dst, src->buf, src->len);
    *len = (int32_t)src->len;
    return 0;
}

// Writes the stored value to *id even when the AMF has not given one yet; only the return value
// tells whether it counts. The casts here and in the other read-only helpers rely on UECommon
// lying at the very start of both context types.
bool
ngap_ue_amf_id(const UECommon *c, uint64_t *id)
{
    if (c->type == UE_TYPE_NR) {
        const NrUeCtx *nu = reinterpret_cast<const NrUeCtx *>(c);
        *id = nu->amf_ue_id;
        return nu->amf_ue_id_known != 0;
    }
    const LteUeCtx *ue = reinterpret_cast<const LteUeCtx *>(c);
    *id = ue->amf_ue_id;
    return ue->amf_ue_id_known != 0;
}

// Stores the AMF UE NGAP ID; with @p ctx the UE is also marked as known to
// the core network (the first UE-associated message of the AMF).
static void
set_amf_id(UECommon *c, uint64_t id, bool ctx)
{
    if (c->type == UE_TYPE_NR) {
        NrUeCtx *nu = nr_ue(c);
        nu->amf_ue_id = id;
        nu->amf_ue_id_known = 1;
        // The UE Context Release Command passes false: it needs the ID for its answer, but a UE
        // about to go must not be marked as newly set up at the core. The lookup in get_ue passes
        // true.
        if (ctx)
            nu->ng_context = 1;
        return;
    }
    LteUeCtx *ue = lte_ue(c);
    ue->amf_ue_id = id;
    ue->amf_ue_id_known = 1;
    if (ctx)
        ue->cn_ctx = 1;
}

// The UE no longer has a context at the AMF (association or UE reset).
static void
forget_amf(UECommon *c)
{
    // Only the flags are cleared, the old ID value stays in the field. Readers must therefore test
    // amf_ue_id_known before comparing, as find_ue_by_amf_id does. With the flag off, get_ue takes
    // the ID of the next message as a new one instead of calling it inconsistent.
    if (c->type == UE_TYPE_NR) {
        nr_ue(c)->amf_ue_id_known = 0;
        nr_ue(c)->ng_context = 0;
        return;
    }
    lte_ue(c)->amf_ue_id_known = 0;
    lte_ue(c)->cn_ctx = 0;
}

// The RAN UE NGAP ID is the enb_ue_id itself, the same number that ngap_add_ue_ids sends out, so
// no separate table is needed. A null node skips the association check. Null is returned for an
// unknown id, for a UE without a 5G core and for a UE served by a different association.
UECommon *
ngap_find_ue_common(EnbCtx *enb, const CnNode *node, uint32_t ran)
{
    UECommon *c = enb_find_ue(enb, (int)ran);
    // NB-IoT UEs carry the same LTE view of their context.
    if (!c || !c->cn_5gc ||
        (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT && c->type != UE_TYPE_NR))
        return nullptr;
    // A UE of another association is no UE of this one.
    if (node && ngap_ue_node(c) != node)
        return nullptr;
    return c;
}

// NR UEs are turned into null here because lte_ue() would read their context with the wrong
// layout. Callers that can serve both kinds use ngap_find_ue_common and look at the type
// themselves.
LteUeCtx *
ngap_find_ue(EnbCtx *enb, const CnNode *node, uint32_t ran)
{
    UECommon *c = ngap_find_ue_common(enb, node, ran);
    return c && c->type != UE_TYPE_NR ? lte_ue(c) : nullptr;
}

// The lookup of ngap_get_ue_common(); without @p nr_ok an NR UE counts as
// unknown (for the procedures NR UEs do not take part in).
static UECommon *
get_ue(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint64_t *amf, uint32_t *ran,
       NgapErrorReport *r, const char *unknown_line, bool nr_ok)
{
    // Both IDs land in the caller's variables even if the UE is then not found, so the caller can
    // still use them in its answer. A null return comes with the reason in the report; sending the
    // refusal is left to the caller.
    if (!ngap_get_ue_ngap_ids(amf, ran, r, ngap_pdu_ies(pdu)))
        return nullptr;
    UECommon *c = ngap_find_ue_common(enb, node, *ran);
    // Dropping the pointer here gives an NR UE the same log line and the same cause as an id that
    // does not exist, and keeps it from being cast to an LTE context in ngap_get_ue.
    if (c && c->type == UE_TYPE_NR && !nr_ok)
        c = nullptr;
    if (!c) {
        ng_log(node, 1, "%s", unknown_line);
        r->cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r->cause_value = NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID;
        return nullptr;
    }
    uint64_t stored = 0;
    // The first message after the Initial UE Message teaches the ID. If the AMF answers with 7,
    // then 7 is stored and the UE is marked as known to the core; a later message for the same RAN
    // id that carries 8 is refused as inconsistent and the stored 7 stays.
    const bool known = ngap_ue_amf_id(c, &stored);
    if (known && stored != *amf) {
        ue_ng_log(c, 1, "AMF UE NGAP ID %llu differs from the stored %llu\n",
                  (unsigned long long)*amf, (unsigned long long)stored);
        r->cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r->cause_value = NGAP_RN_INCONSISTENT_REMOTE_UE_NGAP_ID;
        return nullptr;
    }
    if (!known)
        set_amf_id(c, *amf, true);
    return c;
}

UECommon *
ngap_get_ue_common(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint64_t *amf,
                   uint32_t *ran, NgapErrorReport *r, const char *unknown_line)
{
    return get_ue(enb, node, pdu, amf, ran, r, unknown_line, true);
}

LteUeCtx *
ngap_get_ue(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu, uint64_t *amf, uint32_t *ran,
            NgapErrorReport *r, const char *unknown_line)
{
    UECommon *c = get_ue(enb, node, pdu, amf, ran, r, unknown_line, false);
    return c ? lte_ue(c) : nullptr;
}

uint16_t
ue_ng_stream(const UECommon *c)
{
    return (uint16_t)c->cn_stream;
}

uint16_t
ue_ng_stream(const LteUeCtx *ue)
{
    return ue_ng_stream(&ue->c);
}

// LTE and NB-IoT contexts keep their association in cn_node, NR contexts in amf_node. The result
// is null once host_release_cn_ues has detached the UE, so callers have to test it before sending.
CnNode *
ngap_ue_node(const UECommon *c)
{
    if (c->type == UE_TYPE_NR)
        return reinterpret_cast<const NrUeCtx *>(c)->amf_node;
    return reinterpret_cast<const LteUeCtx *>(c)->cn_node;
}

// Takes over the PDU in every case: it is freed after sending and also when the UE has no
// association, so the caller must not touch or free it afterwards. A null PDU gives -1, which lets
// a failed build be passed straight in. A return of 0 means handed to the association, not that
// the AMF received it.
int
ue_ngap_send(UECommon *c, Ngap_NGAP_PDU *pdu)
{
    if (!pdu)
        return -1;
    int ret = -1;
    if (CnNode *node = ngap_ue_node(c)) {
        // The UE's own stream is used so that its messages stay in order among themselves, since
        // SCTP keeps order per stream.
        enb_send_ngap_pdu(node, pdu, (uint16_t)c->cn_stream);
        ret = 0;
    }
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    return ret;
}

int
ue_ngap_send(LteUeCtx *ue, Ngap_NGAP_PDU *pdu)
{
    return ue_ngap_send(&ue->c, pdu);
}

// Leaves out the AMF UE NGAP ID while it is unknown instead of sending a stale or zero value; the
// RAN UE NGAP ID is added regardless. It reads the context at the time of the call, so an ID
// changed shortly before is the one that goes out.
void
ngap_add_ue_ids(ApIeList *ies, const UECommon *c, int crit)
{
    uint64_t amf = 0;
    if (ngap_ue_amf_id(c, &amf))
        ngap_add_amf_ue_ngap_id(ies, amf, crit);
    ngap_add_ran_ue_ngap_id(ies, (uint32_t)c->enb_ue_id, crit);
}

void
ngap_add_ue_ids(ApIeList *ies, const LteUeCtx *ue, int crit)
{
    ngap_add_ue_ids(ies, &ue->c, crit);
}

int
ngap_add_user_location_info(ApIeList *ies, int crit, const UECommon *c)
{
    // The IE joins the list before it is filled. On -1 it is still in the list, half filled, and
    // only freeing the whole PDU removes it, which is what the Initial UE Message does.
    auto *u = static_cast<Ngap_UserLocationInformation *>(ngap_add_ie(
            ies, NG_IE_USER_LOCATION_INFORMATION, asn1_type_ngap_UserLocationInformation, crit));
    if (!u)
        return -1;
    if (c->type == UE_TYPE_NR) {
        // An NR UE: the NR CGI and the TAI of its cell, both in the PLMN it
        // selected.
        const NrUeCtx *nu = reinterpret_cast<const NrUeCtx *>(c);
        // The choice must match the union arm filled below, as the encoder picks the arm by it: 1
        // is the NR form and 0 the E-UTRA form.
        u->choice = 1;
        Ngap_UserLocationInformationNR *n = &u->u.userLocationInformationNR;
        // An NR cell identity has 36 bits, hence the mask of nine hex digits; higher bits in the
        // 64-bit field would not fit the bit string. The TAC is written as three octets.
        if (ap_set_plmn(&n->nR_CGI.pLMNIdentity, nu->plmn) < 0 ||
            asn1_set_bit_string_int(&n->nR_CGI.nRCellIdentity, 36,
                                    nu->cell->nr_cell_identity & 0xFFFFFFFFFull) < 0 ||
            ap_set_plmn(&n->tAI.pLMNIdentity, nu->plmn) < 0 ||
            ap_set_octet_string_u24(&n->tAI.tAC, nu->tac) < 0)
            return -1;
        return 0;
    }
    const LteUeCtx *ue = reinterpret_cast<const LteUeCtx *>(c);
    u->choice = 0;
    Ngap_UserLocationInformationEUTRA *e = &u->u.userLocationInformationEUTRA;
    const CellCommon *cell = ue->c.cell_common;
    // The cell is named with the PLMN of the eNB, but the tracking area with the PLMN in the UE's
    // GUAMI. That field must be filled before the first message; rrc_ng_initial_ue_message copies
    // the UE's PLMN there for this. The E-UTRA cell identity has 28 bits, so the mask has seven
    // hex digits.
    if (ap_set_plmn(&e->eUTRA_CGI.pLMNIdentity, ue->c.enb->plmn) < 0 ||
        set_bit_string(&e->eUTRA_CGI.eUTRACellIdentity, 28, cell->cell_identity & 0xFFFFFFF) < 0 ||
        ap_set_plmn(&e->tAI.pLMNIdentity, ue->guami.plmn) < 0 ||
        ap_set_octet_string_u24(&e->tAI.tAC, ue->tac_5gc) < 0)
        return -1;
    return 0;
}

int
ngap_add_user_location_info(ApIeList *ies, int crit, const LteUeCtx *ue)
{
    return ngap_add_user_location_info(ies, crit, &ue->c);
}

// The downlink value may already be written when the uplink one fails, so callers read into local
// variables and copy them to the context after the check. Zero is accepted here; the callers
// refuse a request in which both rates are zero, while a single zero passes.
int
ngap_get_ue_ambr(const Ngap_UEAggregateMaximumBitRate *a, uint64_t *dl, uint64_t *ul)
{
    if (asn1_bigint_get_u64(&a->uEAggregateMaximumBitRateDL, dl) < 0 ||
        asn1_bigint_get_u64(&a->uEAggregateMaximumBitRateUL, ul) < 0)
        return -1;
    return 0;
}

// The 5GC UE of @p node whose AMF UE NGAP ID is known and equals @p amf
// (LTE cells and NB-IoT carriers of an ng-eNB association, NR cells of a
// gNB one).
static UECommon *
find_ue_by_amf_id(EnbCtx *enb, const CnNode *node, uint64_t amf)
{
    // LTE and NB-IoT UEs are covered by the eNB-wide search; the loop below adds the NR cells,
    // whose UEs keep their AMF data in another context type.
    if (LteUeCtx *ue = enb_find_ue_by_cn_ue_id(enb, node, amf))
        return &ue->c;
    // A list head that was never initialised has a null next pointer, and the list macro would
    // follow it. This is the case of a base station without NR cells, so it must be tested before
    // the loop.
    if (!node || !enb->nr_cell_list.next)
        return nullptr;
    CellCommon *cm;
    list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
    {
        UECommon *c;
        list_for_each_entry(c, &cm->ue_list, link)
        {
            if (c->type != UE_TYPE_NR || !c->cn_5gc)
                continue;
            const NrUeCtx *nu = nr_ue(c);
            // The association is compared as well because two AMFs may give out the same number.
            // The known flag matters since forget_amf leaves the old value in amf_ue_id, where it
            // could match by chance.
            if (nu->amf_node == node && nu->amf_ue_id_known && nu->amf_ue_id == amf)
                return c;
        }
    }
    return nullptr;
}

static void
refuse_c(CnNode *node, const UECommon *c, uint16_t stream, const NgapErrorReport *r,
         const char *what)
{
    // The Error Indication goes out on the UE's own stream when the UE was found, otherwise on the
    // stream the refused message came in on.
    ng_log(node, 1, "%s", what);
    enb_send_ngap_error_indication(node, c ? ue_ng_stream(c) : stream, r);
}

static void
refuse(CnNode *node, LteUeCtx *ue, uint16_t stream, const NgapErrorReport *r, const char *what)
{
    refuse_c(node, ue ? &ue->c : nullptr, stream, r, what);
}

// Shared by the handlers that take a UE-AMBR, for one that cannot be read or has both rates zero.
// Both presence flags are needed: the modification handler decides by diag_present, and the setup
// failure adds its criticality diagnostics by ie_present.
static void
semantic_ambr(NgapErrorReport *r)
{
    r->cause_group = NGAP_CAUSE_PROTOCOL;
    r->cause_value = NGAP_PROT_SEMANTIC_ERROR;
    r->diag_present = 1;
    r->ie_present = 1;
    r->ie_criticality = 1; // ignore
    r->ie_id = NG_IE_UE_AMBR;
    r->ie_type_of_error = 0; // not understood
}

// MaskedIMEISV (34) and Extended-ConnectedTime (206) of a message.
void
ngap_store_ue_extras(LteUeCtx *ue, const Ngap_NGAP_PDU *pdu)
{
    if (const auto *m = ng_ie<ASN1BitString>(pdu, NG_IE_MASKED_IMEISV, asn1_type_ngap_MaskedIMEISV);
        m && m->len == 64) {
        ue->ng_masked_imeisv = asn1_bit_string_to_int(m);
        ue->ng_imeisv_present = 1;
    }
    if (const auto *t = ng_ie<uint32_t>(pdu, NG_IE_EXTENDED_CONNECTED_TIME,
                                        asn1_type_ngap_Extended_ConnectedTime)) {
        // The field has eight bits, so larger values are held at 255. A received 300 becomes 255;
        // a plain cast would turn it into 44.
        ue->ng_ext_connected_time = (uint8_t)(*t > 255 ? 255 : *t);
        ngap_set_extended_connected_time(&ue->c, ue->ng_ext_connected_time);
    }
}

/* ---- Initial UE Message and NAS transport ---- */

// What the Initial UE Message tells of the UE besides its location: the
// establishment cause and the 5G-S-TMSI, from the LTE or the NR context.
struct NgInitialUeFields {
    uint32_t cause;
    // While this is false the three fields below carry no meaning, although initial_ue_fields
    // copies them all the same. Together they form the 48-bit 5G-S-TMSI: 10 bits of AMF set, 6
    // bits of pointer and 32 bits of TMSI.
    bool s_tmsi;
    uint16_t set_id;
    uint8_t pointer;
    uint32_t tmsi;
};

static NgInitialUeFields
initial_ue_fields(const UECommon *c)
{
    NgInitialUeFields f;
    if (c->type == UE_TYPE_NR) {
        // The NR establishment causes 0..9 and notAvailable (10) have the
        // NGAP values of the same index.
        const NrUeCtx *nu = reinterpret_cast<const NrUeCtx *>(c);
        f.cause = (uint32_t)nu->establishment_cause;
        f.s_tmsi = nu->s_tmsi_part1.valid != 0;
        f.set_id = nu->s_tmsi_part1.amf_set_id;
        f.pointer = nu->s_tmsi_part1.amf_pointer;
        f.tmsi = nu->s_tmsi_part1.tmsi;
        return f;
    }
    const LteUeCtx *ue = reinterpret_cast<const LteUeCtx *>(c);
    // Copied without translation, so the LTE context must already hold the cause in the NGAP
    // numbering.
    f.cause = ue->est_cause_5gc;
    f.s_tmsi = ue->s_tmsi_5g_present != 0;
    f.set_id = ue->amf_set_id;
    f.pointer = ue->amf_pointer;
    f.tmsi = ue->tmsi_5g;
    return f;
}

// Serves the first message of a UE and the repeat after a Reroute NAS Request. In the second case
// amf_set_id points to the set the old AMF named and is passed on to the new one; otherwise it is
// null. The NAS bytes belong to the caller. On -1 from a failed build nothing has been sent.
int
enb_send_ngap_initial_ue_message(UECommon *ue, const uint8_t *nas, int len, int lte_m,
                                 const uint16_t *amf_set_id)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_INITIAL_UE_MESSAGE,
                                      asn1_type_ngap_InitialUEMessage, 1);
    if (!pdu)
        return -1;
    const NgInitialUeFields f = initial_ue_fields(ue);
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ran_ue_ngap_id(ies, (uint32_t)ue->enb_ue_id, 0);
    ngap_add_nas_pdu(ies, nas, len, 0);
    // The flag gathers the result of the steps that follow. After a failure the later steps
    // guarded by it are skipped, and the half-built PDU is thrown away at the end instead of being
    // sent incomplete.
    bool ok = ngap_add_user_location_info(ies, 0, ue) == 0;
    if (auto *c = static_cast<uint32_t *>(ngap_add_ie(ies, NG_IE_RRC_ESTABLISHMENT_CAUSE,
                                                      asn1_type_ngap_RRCEstablishmentCause, 1)))
        *c = f.cause;
    if (ok && f.s_tmsi) {
        auto *t = static_cast<Ngap_FiveG_S_TMSI *>(
                ngap_add_ie(ies, NG_IE_FIVE_G_S_TMSI, asn1_type_ngap_FiveG_S_TMSI, 0));
        // The masks cut the values to the widths of the bit strings, 10 and 6 bits. The chain
        // stops at the first part that cannot be stored.
        ok = t && set_bit_string(&t->aMFSetID, 10, f.set_id & 0x3FF) == 0 &&
             set_bit_string(&t->aMFPointer, 6, f.pointer & 0x3F) == 0 &&
             set_octet_string(&t->fiveG_TMSI, 4, f.tmsi) == 0;
    }
    if (ok && amf_set_id) {
        auto *s = static_cast<ASN1BitString *>(
                ngap_add_ie(ies, NG_IE_AMF_SET_ID, asn1_type_ngap_AMFSetID, 1));
        ok = s && set_bit_string(s, 10, *amf_set_id & 0x3FF) == 0;
    }
    if (auto *r = static_cast<uint32_t *>(
                ngap_add_ie(ies, NG_IE_UE_CONTEXT_REQUEST, asn1_type_ngap_UEContextRequest, 1)))
        *r = 0; // requested
    if (lte_m)
        if (auto *m = static_cast<uint32_t *>(
                    ngap_add_ie(ies, NG_IE_LTEM_INDICATION, asn1_type_ngap_LTEM_Indication, 1)))
            *m = 0;
    // The early data transmission of an NB-IoT UE.
    if (ok && ue->type == UE_TYPE_NBIOT && nb_ue(ue)->edt) {
        auto *e = static_cast<uint32_t *>(
                ngap_add_ie(ies, NG_IE_EDT_SESSION, asn1_type_ngap_EDT_Session, 1));
        ok = e != nullptr;
        if (e)
            *e = 0; // true
    }
    // ue_ngap_send frees the PDU on the normal path; on this path it is not reached, so the PDU
    // must be freed here.
    if (!ok) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return -1;
    }
    return ue_ngap_send(ue, pdu);
}

int
enb_send_ngap_uplink_nas_transport(UECommon *ue, const uint8_t *nas, int len)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_UPLINK_NAS_TRANSPORT,
                                      asn1_type_ngap_UplinkNASTransport, 1);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    // The stored ID is taken without looking at the known flag, unlike in ngap_add_ue_ids. A UE
    // must therefore have had a message from its AMF before uplink NAS is sent this way.
    const uint64_t amf_ue_id = ue->type == UE_TYPE_NR
                                       ? reinterpret_cast<const NrUeCtx *>(ue)->amf_ue_id
                                       : reinterpret_cast<const LteUeCtx *>(ue)->amf_ue_id;
    ngap_add_amf_ue_ngap_id(ies, amf_ue_id, 0);
    ngap_add_ran_ue_ngap_id(ies, (uint32_t)ue->enb_ue_id, 0);
    ngap_add_nas_pdu(ies, nas, len, 0);
    ngap_add_user_location_info(ies, 1, ue);
    return ue_ngap_send(ue, pdu);
}

// FiveG-S-TMSI (26) of @p ue with criticality reject.
static bool
add_five_g_s_tmsi(ApIeList *ies, const LteUeCtx *ue)
{
    // On false the IE may remain in the list partly filled, so both callers free the whole PDU
    // instead of sending it.
    auto *t = static_cast<Ngap_FiveG_S_TMSI *>(
            ngap_add_ie(ies, NG_IE_FIVE_G_S_TMSI, asn1_type_ngap_FiveG_S_TMSI, 0));
    return t && set_bit_string(&t->aMFSetID, 10, ue->amf_set_id & 0x3FF) == 0 &&
           set_bit_string(&t->aMFPointer, 6, ue->amf_pointer & 0x3F) == 0 &&
           set_octet_string(&t->fiveG_TMSI, 4, ue->tmsi_5g) == 0;
}

int
enb_send_ngap_retrieve_ue_information(LteUeCtx *ue)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_RETRIEVE_UE_INFORMATION,
                                      asn1_type_ngap_RetrieveUEInformation, 0);
    if (!pdu)
        return -1;
    // A UE without an association is treated like a failed build. The test is needed here because
    // this function sends directly and does not go through ue_ngap_send, which would have made it.
    if (!add_five_g_s_tmsi(ngap_pdu_ies(pdu), ue) || !ue->cn_node) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return -1;
    }
    // Not UE-associated: the common stream.
    enb_send_ngap_pdu(ue->cn_node, pdu, 0);
    // Sending does not consume the PDU, so it has to be freed here as ue_ngap_send does for the
    // UE-associated messages.
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    return 0;
}

int
enb_send_ngap_ran_cp_relocation_indication(LteUeCtx *ue, uint32_t ul_nas_mac, uint32_t ul_nas_count)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_RAN_CP_RELOCATION_INDICATION,
                                      asn1_type_ngap_RANCPRelocationIndication, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    const CellCommon *cell = ue->c.cell_common;
    ngap_add_ran_ue_ngap_id(ies, (uint32_t)ue->c.enb_ue_id, 0);
    // Later IEs are still added after a failure, but they are not filled once ok is false. That is
    // harmless, as the PDU is dropped as a whole at the end unless each part succeeded.
    bool ok = add_five_g_s_tmsi(ies, ue);
    auto *cgi = static_cast<Ngap_EUTRA_CGI *>(
            ngap_add_ie(ies, NG_IE_EUTRA_CGI, asn1_type_ngap_EUTRA_CGI, 1));
    ok = ok && cgi && ap_set_plmn(&cgi->pLMNIdentity, ue->c.enb->plmn) == 0 &&
         set_bit_string(&cgi->eUTRACellIdentity, 28, cell->cell_identity & 0xFFFFFFF) == 0;
    auto *tai = static_cast<Ngap_TAI *>(ngap_add_ie(ies, NG_IE_TAI, asn1_type_ngap_TAI, 1));
    ok = ok && tai && ap_set_plmn(&tai->pLMNIdentity, ue->guami.plmn) == 0 &&
         ap_set_octet_string_u24(&tai->tAC, ue->tac_5gc) == 0;
    auto *sec = static_cast<Ngap_UL_CP_SecurityInformation *>(ngap_add_ie(
            ies, NG_IE_UL_CP_SECURITY_INFORMATION, asn1_type_ngap_UL_CP_SecurityInformation, 0));
    // Only the low 16 bits of the MAC and the low 5 bits of the count are carried. A count of 37
    // goes out as 5, so the receiver has to work out the upper bits from its own count.
    ok = ok && sec && set_bit_string(&sec->ul_NAS_MAC, 16, ul_nas_mac & 0xFFFF) == 0 &&
         set_bit_string(&sec->ul_NAS_Count, 5, ul_nas_count & 0x1F) == 0;
    if (!ok) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return -1;
    }
    return ue_ngap_send(ue, pdu);
}

// Downlink NAS Transport of an NR UE, after the lookup and the NAS-PDU
// check: the AMF's UE items are stored and the NAS PDU goes to the UE in a
// DLInformationTransfer (or waits in the deferred DL queue).
static void
nr_downlink_nas_transport(NrUeCtx *ue, CnNode *node, const Ngap_NGAP_PDU *pdu,
                          const ASN1OctetString *nas, uint16_t stream, NgapErrorReport *r)
{
    UECommon *c = &ue->c;
    // Connected UEs being released drop it.
    const bool inactive = nr_ue_is_rrc_inactive(c) != 0;
    // An inactive UE is let through even if it counts as being removed, because its NAS PDU can
    // still be queued and the UE paged for it further down.
    if (ue_is_being_removed(c) && !inactive) {
        ue_ng_log(c, LOG_LEVEL_WARN, "Ignore DL message during connection release procedure\n");
        return;
    }
    if (const auto *a = ng_ie<Ngap_UEAggregateMaximumBitRate>(
                pdu, NG_IE_UE_AMBR, asn1_type_ngap_UEAggregateMaximumBitRate)) {
        uint64_t dl = 0, ul = 0;
        // The rates are read into local variables, so a refused message leaves the stored AMBR as
        // it was. The refusal covers the whole message: the NAS PDU in it is not delivered either.
        if (ngap_get_ue_ambr(a, &dl, &ul) < 0 || (!dl && !ul)) {
            semantic_ambr(r);
            refuse_c(node, c, stream, r, "ignoring downlink NAS transport\n");
            return;
        }
        ue->ambr_dl = dl;
        ue->ambr_ul = ul;
    }
    // The mobility restriction and the masked IMEISV of NR UEs are not kept
    // yet: they serve the NR handover, which is not built.
    if (const auto *cap = ng_ie<ASN1OctetString>(pdu, NG_IE_UE_RADIO_CAPABILITY,
                                                 asn1_type_ngap_UERadioCapability))
        nr_ue_set_radio_capability(ue, cap->buf, (int)cap->len);
    if (const auto *t = ng_ie<uint32_t>(pdu, NG_IE_EXTENDED_CONNECTED_TIME,
                                        asn1_type_ngap_Extended_ConnectedTime))
        ngap_set_extended_connected_time(c, (int)(*t > 255 ? 255 : *t));
    // An RRC-inactive UE is paged; the NAS PDU waits for its resume.
    if (nas->len > 0 && inactive) {
        // The queue has to exist before ue_queue_dl_dcch runs below, so that the PDU is held and
        // not sent to a UE that cannot receive it. An existing queue is kept, since it may hold
        // PDUs from earlier messages of the same waiting time.
        if (!c->dl_dcch_queue)
            ue_new_dl_dcch_queue(c);
        enb_add_paging_ran_ue_nr(ue, 0);
    }
    if (nas->len > 0 && ue_queue_dl_dcch(c, nas->buf, (int)nas->len, 0) < 0)
        ue_ng_log(c, LOG_LEVEL_ERROR, "downlink NAS PDU of %d bytes not sent\n", (int)nas->len);
    // UECapabilityInfoRequest: the NR UE radio capability towards the AMF
    // comes with the NR capability indication, which is not built yet.
}

static void
enb_recv_ngap_downlink_nas_transport(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                     uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_DOWNLINK_NAS_TRANSPORT, 0, 1);
    uint64_t amf;
    uint32_t ran;
    UECommon *c = ngap_get_ue_common(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE ID\n");
    const auto *nas = ng_ie<ASN1OctetString>(pdu, NG_IE_NAS_PDU, asn1_type_ngap_NAS_PDU);
    // A missing NAS-PDU is reported only when the UE was found. Otherwise it would overwrite the
    // cause that the lookup has just put into the report.
    if (c && !nas)
        ngap_report_missing(&r, NG_IE_NAS_PDU);
    if (!c || !nas) {
        refuse_c(node, c, stream, &r, "ignoring downlink NAS transport\n");
        return;
    }
    if (c->type == UE_TYPE_NR) {
        nr_downlink_nas_transport(nr_ue(c), node, pdu, nas, stream, &r);
        return;
    }
    LteUeCtx *ue = lte_ue(c);
    if (ue_is_being_removed(&ue->c)) {
        ue_ng_log(ue, LOG_LEVEL_WARN, "Ignore DL message during connection release procedure\n");
        return;
    }
    if (const auto *a = ng_ie<Ngap_UEAggregateMaximumBitRate>(
                pdu, NG_IE_UE_AMBR, asn1_type_ngap_UEAggregateMaximumBitRate)) {
        uint64_t dl = 0, ul = 0;
        if (ngap_get_ue_ambr(a, &dl, &ul) < 0 || (!dl && !ul)) {
            semantic_ambr(&r);
            refuse(node, ue, stream, &r, "ignoring downlink NAS transport\n");
            return;
        }
        // The new rates are stored before ue_update_ambr, which takes only the UE and so has to
        // find them in its context.
        ue->ambr_dl = dl;
        ue->ambr_ul = ul;
        ue_update_ambr(ue);
    }
    if (const auto *m = ng_ie<Ngap_MobilityRestrictionList>(pdu, NG_IE_MOBILITY_RESTRICTION_LIST,
                                                            asn1_type_ngap_MobilityRestrictionList))
        ue_set_ngap_mobility_restriction(ue, m);
    if (const auto *cap = ng_ie<ASN1OctetString>(pdu, NG_IE_UE_RADIO_CAPABILITY,
                                                 asn1_type_ngap_UERadioCapability))
        ue_decode_capability_container(&ue->c, cap->buf, (int)cap->len);
    // The UE items of the message are stored before the NB-IoT hook and the delivery of the NAS
    // PDU, so that both already meet the updated context.
    ngap_store_ue_extras(ue, pdu);
    // The end of an NB-IoT early data transmission.
    if (nb_ngap_dl_nas_hook(&ue->c, pdu, nas->buf, (int)nas->len))
        return;
    // An empty NAS PDU is not an error. The message then serves only to bring the other items,
    // which have been stored by now.
    if (nas->len > 0 && ue_queue_dl_dcch(&ue->c, nas->buf, (int)nas->len, 0) < 0)
        ue_ng_log(ue, LOG_LEVEL_ERROR, "downlink NAS PDU of %d bytes not sent\n", (int)nas->len);
    // UECapabilityInfoRequest: the capability the UE gave goes to the AMF.
    if (const auto *rq = ng_ie<uint32_t>(pdu, NG_IE_UE_CAPABILITY_INFO_REQUEST,
                                         asn1_type_ngap_UECapabilityInfoRequest);
        rq && *rq == 0 && ue->cap_info)
        enb_send_ue_radio_capability_info(&ue->c);
}

/* ---- Initial Context Setup ---- */

static void
store_security(LteUeCtx *ue, const Ngap_UESecurityCapabilities *s)
{
    // The algorithm masks are 16 bits wide. A string of another length gives 0, a mask without a
    // single algorithm, rather than bits in the wrong places.
    auto bits16 = [](const ASN1BitString *b) -> uint16_t {
        return b->len == 16 ? (uint16_t)get_bit_string(b) : 0;
    };
    ue->nr_sec_nea = bits16(&s->nRencryptionAlgorithms);
    ue->nr_sec_nia = bits16(&s->nRintegrityProtectionAlgorithms);
    ue->sec_caps_eea = bits16(&s->eUTRAencryptionAlgorithms);
    ue->sec_caps_eia = bits16(&s->eUTRAintegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
}

// The UE security capabilities of the AMF for an NR UE: the NR masks are
// the ones its SecurityModeCommand chooses from, the E-UTRA ones are kept
// for MR-DC and inter-system mobility.
static void
store_security_nr(NrUeCtx *ue, const Ngap_UESecurityCapabilities *s)
{
    auto bits16 = [](const ASN1BitString *b) -> uint16_t {
        return b->len == 16 ? (uint16_t)get_bit_string(b) : 0;
    };
    ue->ue_sec_cap_enc = bits16(&s->nRencryptionAlgorithms);
    ue->ue_sec_cap_int = bits16(&s->nRintegrityProtectionAlgorithms);
    ue->eutra_sec_cap_enc = bits16(&s->eUTRAencryptionAlgorithms);
    ue->eutra_sec_cap_int = bits16(&s->eUTRAintegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
}

// The ids of the PDU sessions a request lists.
static int
ics_session_ids(const Ngap_PDUSessionResourceSetupListCxtReq *l, uint8_t *ids, int max)
{
    // A null list gives 0, so callers need no test of their own. The count stops at max, which
    // protects the caller's array when the request lists more entries than it can hold.
    int n = 0;
    for (uint64_t i = 0; l && i < l->count && n < max; i++)
        ids[n++] = (uint8_t)l->elems[i].pDUSessionID;
    return n;
}

// Works without a UE context: the IDs come from the report, and those that could not be read are
// left out. The sessions are the ids the request listed, and each is reported as failed with the
// cause of the whole message. It sends and frees the PDU itself and returns quietly if none can be
// allocated.
void
enb_send_ngap_initial_context_setup_failure(CnNode *node, uint16_t stream, const NgapErrorReport *r,
                                            const uint8_t *sessions, int count)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, NG_PROC_INITIAL_CONTEXT_SETUP,
                                      asn1_type_ngap_InitialContextSetupFailure, 0);
    if (!pdu)
        return;
    ApIeList *ies = ngap_pdu_ies(pdu);
    if (r->amf_ue_id)
        ngap_add_amf_ue_ngap_id(ies, *r->amf_ue_id, 1);
    if (r->ran_ue_id)
        ngap_add_ran_ue_ngap_id(ies, *r->ran_ue_id, 1);
    if (count > 0) {
        auto *l = static_cast<Ngap_PDUSessionResourceFailedToSetupListCxtFail *>(
                ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_CXT_FAIL,
                            asn1_type_ngap_PDUSessionResourceFailedToSetupListCxtFail, 1));
        // The array is grown once to the full count, so the loop can fill the entries without
        // further checks. If growing fails, the message still goes out with its cause but without
        // the entries.
        if (l && asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                  &l->capacity, (uint64_t)count, 1) == 0) {
            for (int i = 0; i < count; i++) {
                Ngap_PDUSessionResourceFailedToSetupItemCxtFail *it = &l->elems[l->count++];
                it->pDUSessionID = sessions[i];
                Ngap_PDUSessionResourceSetupUnsuccessfulTransfer t = {};
                t.cause.choice = r->cause_group;
                // The value is written through the radioNetwork arm for other cause groups too.
                // This relies on the arms of the union being the same kind of integer in the same
                // place.
                t.cause.u.radioNetwork = r->cause_value;
                uint8_t *buf = nullptr;
                const int64_t n = asn1_aper_encode(
                        &buf, asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, &t);
                // The transfer holds nothing but a cause taken from the report, so a failure to
                // encode it can only be an error of the program, not of the peer.
                TVK_ASSERT(n > 0);
                // The encoder's buffer is handed over, not copied. It belongs to the PDU from here
                // on and must not be freed in this loop.
                it->pDUSessionResourceSetupUnsuccessfulTransfer.buf = buf;
                it->pDUSessionResourceSetupUnsuccessfulTransfer.len = (uint64_t)n;
            }
        }
    }
    if (auto *c =
                static_cast<Ngap_Cause *>(ngap_add_ie(ies, NG_IE_CAUSE, asn1_type_ngap_Cause, 1))) {
        c->choice = r->cause_group;
        c->u.radioNetwork = r->cause_value;
    }
    if (r->ie_present) {
        ApCritDiag d = {};
        d.ie_count = 1;
        d.ies[0].criticality = (uint32_t)r->ie_criticality;
        d.ies[0].id = (uint32_t)r->ie_id;
        d.ies[0].type_of_error = (uint32_t)r->ie_type_of_error;
        ngap_add_criticality_diagnostics(ies, &d);
    }
    ngap_send_free(node, pdu, ngap_answer_stream(node, stream));
}

static void nr_store_inactive_assistance(NrUeCtx *ue, const Ngap_NGAP_PDU *pdu);

// EmergencyFallbackIndicator of an Initial Context Setup or a context
// modification: the UE is to leave for the emergency call.
static void
nr_store_emergency_fallback(NrUeCtx *ue, const Ngap_NGAP_PDU *pdu)
{
    constexpr int kIeEmergencyFallbackIndicator = 24;
    // The flag is set here but not cleared when the IE is absent, so a request stored by an
    // earlier message stays in force until something else resets it.
    if (ng_ie<Ngap_EmergencyFallbackIndicator>(pdu, kIeEmergencyFallbackIndicator,
                                               asn1_type_ngap_EmergencyFallbackIndicator))
        ue->emergency_fb = 1;
}

// RedirectionVoiceFallback of an Initial Context Setup: "possible" lets an
// EPS fallback for voice redirect the UE; absent or "not-possible" does not.
static void
nr_store_redirection_voice_fallback(NrUeCtx *ue, const Ngap_NGAP_PDU *pdu)
{
    constexpr int kIeRedirectionVoiceFallback = 146;
    constexpr uint32_t kPossible = 0;
    const auto *v = ng_ie<uint32_t>(pdu, kIeRedirectionVoiceFallback,
                                    asn1_type_ngap_RedirectionVoiceFallback);
    // Written on each call, unlike the emergency flag above: a setup without the IE takes back a
    // permission given by an earlier one.
    ue->redir_voice_fb = v && *v == kPossible ? 1 : 0;
}

// Checks the mandatory items, stores them in the LTE or NR context, sets up the listed sessions
// and starts the security mode command. A successful run sends no answer here; the response
// follows through send_initial_context_setup_response once the radio side is done. Refusals go out
// as a setup failure that names the listed sessions, or as an Error Indication if the UE IDs
// cannot be read.
static void
enb_recv_ngap_initial_context_setup_request(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                            uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_INITIAL_CONTEXT_SETUP, 0, 0);
    uint64_t amf;
    uint32_t ran;
    const auto *list = ng_ie<Ngap_PDUSessionResourceSetupListCxtReq>(
            pdu, NG_IE_PDU_SESSION_RES_SETUP_CXT_REQ,
            asn1_type_ngap_PDUSessionResourceSetupListCxtReq);
    // Collected before any check, so that each later failure can list the sessions. The array has
    // 256 places, one for each value an 8-bit id can take.
    uint8_t ids[256];
    const int nids = ics_session_ids(list, ids, 256);
    // Read separately before the lookup because a setup failure has to name the UE: without the
    // IDs an Error Indication is sent in its place. The lookup below then reads them a second
    // time.
    if (!ngap_get_ue_ngap_ids(&amf, &ran, &r, ngap_pdu_ies(pdu))) {
        refuse(node, nullptr, stream, &r, "ignoring initial context setup request\n");
        return;
    }
    UECommon *c = ngap_get_ue_common(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE ID\n");
    // Captures c, r and the ids by reference, so it uses the cause as it stands when it is called;
    // each caller fills in r first. Without a UE it falls back to the stream the request came in
    // on. A null line suppresses the log where one has already been written.
    auto fail = [&](const char *line) {
        if (line)
            ng_log(node, 1, "%s", line);
        enb_send_ngap_initial_context_setup_failure(node, c ? ue_ng_stream(c) : stream, &r, ids,
                                                    nids);
    };
    if (!c) {
        fail(nullptr);
        return;
    }
    const auto *guami = ng_ie<Ngap_GUAMI>(pdu, NG_IE_GUAMI, asn1_type_ngap_GUAMI);
    const auto *nssai =
            ng_ie<Ngap_AllowedNSSAI>(pdu, NG_IE_ALLOWED_NSSAI, asn1_type_ngap_AllowedNSSAI);
    const auto *ambr = ng_ie<Ngap_UEAggregateMaximumBitRate>(
            pdu, NG_IE_UE_AMBR, asn1_type_ngap_UEAggregateMaximumBitRate);
    const auto *sec = ng_ie<Ngap_UESecurityCapabilities>(pdu, NG_IE_UE_SECURITY_CAPABILITIES,
                                                         asn1_type_ngap_UESecurityCapabilities);
    const auto *key = ng_ie<ASN1BitString>(pdu, NG_IE_SECURITY_KEY, asn1_type_ngap_SecurityKey);
    NgGuami g;
    // The chain reports the first problem found and no more. A session list with no entries counts
    // as missing, the AMBR is required only together with sessions, and the key must have exactly
    // 256 bits because 32 bytes of it are copied further down.
    if (!guami || ngap_get_guami(&g, guami) < 0)
        ngap_report_missing(&r, NG_IE_GUAMI);
    else if (!nssai)
        ngap_report_missing(&r, NG_IE_ALLOWED_NSSAI);
    else if (list && list->count == 0)
        ngap_report_missing(&r, NG_IE_PDU_SESSION_RES_SETUP_CXT_REQ);
    else if (list && !ambr)
        ngap_report_missing(&r, NG_IE_UE_AMBR);
    else if (!sec)
        ngap_report_missing(&r, NG_IE_UE_SECURITY_CAPABILITIES);
    else if (!key || key->len != 256)
        ngap_report_missing(&r, NG_IE_SECURITY_KEY);
    if (r.ie_present) {
        fail("ignoring initial context setup request\n");
        return;
    }
    // Exactly one of the two pointers is set from here on. The code below tests nu to choose the
    // context, so ue may be used only where nu is null.
    NrUeCtx *nu = c->type == UE_TYPE_NR ? nr_ue(c) : nullptr;
    LteUeCtx *ue = nu ? nullptr : lte_ue(c);
    if (nu)
        nu->guami = g;
    else
        ue->guami = g;
    // Every allowed S-NSSAI must be served in the UE's tracking area.
    if (!ue_cell_supports_allowed_nssai(c, nssai)) {
        ue_ng_log(c, LOG_LEVEL_WARN, "unsupported allowed S-NSSAI, reject request\n");
        r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r.cause_value = NGAP_RN_SLICE_NOT_SUPPORTED;
        fail(nullptr);
        return;
    }
    if (ambr) {
        uint64_t dl = 0, ul = 0;
        if (ngap_get_ue_ambr(ambr, &dl, &ul) < 0 || (!dl && !ul)) {
            semantic_ambr(&r);
            fail("ignoring initial context setup request\n");
            return;
        }
        if (nu) {
            nu->ambr_dl = dl;
            nu->ambr_ul = ul;
        } else {
            ue->ambr_dl = dl;
            ue->ambr_ul = ul;
        }
    }
    const auto *cap = ng_ie<ASN1OctetString>(pdu, NG_IE_UE_RADIO_CAPABILITY,
                                             asn1_type_ngap_UERadioCapability);
    int set_up = 0;
    if (nu) {
        // The mobility restriction list goes along at handover; the masked
        // IMEISV and the voice fallback indication of NR UEs are not kept
        // yet; an emergency fallback request is carried out after the
        // response.
        if (const auto *m = ng_ie<Ngap_MobilityRestrictionList>(
                    pdu, NG_IE_MOBILITY_RESTRICTION_LIST, asn1_type_ngap_MobilityRestrictionList))
            ue_set_ngap_mobility_restriction(c, m);
        nr_store_emergency_fallback(nu, pdu);
        nr_store_redirection_voice_fallback(nu, pdu);
        if (cap)
            nr_ue_set_radio_capability(nu, cap->buf, (int)cap->len);
        if (const auto *t = ng_ie<uint32_t>(pdu, NG_IE_EXTENDED_CONNECTED_TIME,
                                            asn1_type_ngap_Extended_ConnectedTime))
            ngap_set_extended_connected_time(c, (int)(*t > 255 ? 255 : *t));
        nr_store_inactive_assistance(nu, pdu);
        // The result counts the sessions that could be set up. Without a list it stays 0, which
        // the test further down does not treat as a failure because it also asks for the list.
        if (list)
            set_up = ngap_ics_setup_sessions(c, node, list, &r);
        // The masks and the key must be in the context before enb_send_security_mode_command runs
        // below, as it gets nothing but the UE.
        store_security_nr(nu, sec);
        memcpy(nu->k_gnb, key->buf, 32);
        // A key fresh from the core starts a new key chain, so the next hop chaining count goes
        // back to 0.
        nu->ncc = 0;
        lte_log_bytes(c->log, LOG_LAYER_NGAP, c->enb_ue_id, "K-gnb", nu->k_gnb, 32);
    } else {
        if (const auto *m = ng_ie<Ngap_MobilityRestrictionList>(
                    pdu, NG_IE_MOBILITY_RESTRICTION_LIST, asn1_type_ngap_MobilityRestrictionList))
            ue_set_ngap_mobility_restriction(ue, m);
        if (cap)
            ue_decode_capability_container(c, cap->buf, (int)cap->len);
        ngap_store_ue_extras(ue, pdu);
        if (list)
            set_up = ngap_ics_setup_sessions(c, node, list, &r);
        store_security(ue, sec);
        memcpy(ue->k_enb, key->buf, 32);
        ue->ncc = 0;
        // A stored next hop value belongs to the chain of the previous key and must not be
        // combined with the new one.
        ue->nh_present = 0;
        lte_log_bytes(c->log, LOG_LAYER_NGAP, c->enb_ue_id, "K-gnb", ue->k_enb, 32);
    }
    // The request fails as a whole only when not one of its sessions could be set up. With
    // sessions 1 and 2 listed and only 1 set up, it goes on, and the response later reports 2 as
    // failed. The session marks are cleared because no response will follow that would do it.
    if (list && set_up == 0) {
        r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r.cause_value = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        ue_reset_pdu_session_marks(c);
        fail(nullptr);
        return;
    }
    // The NAS PDU is copied into the context and not sent yet: the security procedure started
    // below has to run first, and the received PDU does not belong to this function.
    const auto *nas = ng_ie<ASN1OctetString>(pdu, NG_IE_NAS_PDU, asn1_type_ngap_NAS_PDU);
    if (nu) {
        if (nas)
            ng_copy_bytes(&nu->ng_pending_nas, &nu->ng_pending_nas_len, nas);
        nu->cn_bearer_proc_type = CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP;
    } else {
        if (nas)
            ng_copy_bytes(&ue->ng_pending_nas, &ue->ng_pending_nas_len, nas);
        ue_set_cn_bearer_proc(c, CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP);
    }
    // Opened before the security mode command, so that downlink messages arriving during the
    // procedure are held back and cannot overtake it.
    ue_new_dl_dcch_queue(c);
    // Without a security mode command the procedure ends here, so its traces are undone: the
    // procedure type, the queue opened just above and the session marks. Left in place, they would
    // make the UE look busy with a setup that no longer runs.
    if (enb_send_security_mode_command(c) < 0) {
        if (nu)
            nu->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        else
            ue_set_cn_bearer_proc(c, CN_BEARER_PROC_NONE);
        ue_flush_dl_dcch_queue(c, true);
        r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r.cause_value = NGAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED;
        ue_reset_pdu_session_marks(c);
        fail(nullptr);
    }
}

// The Initial Context Setup Response of a 5GC UE of either kind.
static int
send_initial_context_setup_response(UECommon *c)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_INITIAL_CONTEXT_SETUP,
                                      asn1_type_ngap_InitialContextSetupResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 1);
    Ngap_PDUSessionResourceSetupListCxtRes *ok = nullptr;
    Ngap_PDUSessionResourceFailedToSetupListCxtRes *failed = nullptr;
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &c->erab_list, link)
    {
        // Sessions of other bearer types share the list but are unknown to the AMF, so they must
        // not show up in an NGAP message.
        if (s->type != CN_BEARER_AMF)
            continue;
        if (s->state == PDU_SESSION_STATE_SETUP) {
            // The list IE is created with its first entry, so a response without a set-up session
            // has no empty list. The failed list below works the same way. If session 5 is set up
            // and session 6 has failed, each list gets one entry; sessions in other states are not
            // mentioned.
            if (!ok)
                ok = static_cast<Ngap_PDUSessionResourceSetupListCxtRes *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_SETUP_CXT_RES,
                                    asn1_type_ngap_PDUSessionResourceSetupListCxtRes, 1));
            // The array grows by one place per session. If that fails, this session is left out
            // and the remaining ones are still tried.
            if (!ok || asn1_seq_of_grow(reinterpret_cast<void **>(&ok->elems), sizeof(*ok->elems),
                                        &ok->capacity, ok->count + 1, 1) < 0)
                continue;
            Ngap_PDUSessionResourceSetupItemCxtRes *it = &ok->elems[ok->count++];
            it->pDUSessionID = s->id;
            enb_build_ngap_pdu_session_resource_setup_response_transfer(
                    &it->pDUSessionResourceSetupResponseTransfer, c, s);
        } else if (s->state == PDU_SESSION_STATE_FAILED ||
                   s->state == PDU_SESSION_STATE_DUPLICATE) {
            if (!failed)
                failed = static_cast<Ngap_PDUSessionResourceFailedToSetupListCxtRes *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_CXT_RES,
                                    asn1_type_ngap_PDUSessionResourceFailedToSetupListCxtRes, 1));
            if (!failed ||
                asn1_seq_of_grow(reinterpret_cast<void **>(&failed->elems), sizeof(*failed->elems),
                                 &failed->capacity, failed->count + 1, 1) < 0)
                continue;
            Ngap_PDUSessionResourceFailedToSetupItemCxtRes *it = &failed->elems[failed->count++];
            it->pDUSessionID = s->id;
            ngap_build_setup_unsuccessful_transfer(&it->pDUSessionResourceSetupUnsuccessfulTransfer,
                                                   c, s);
        }
    }
    ngap_ue_update_ambr(c);
    // Has to come after the loop, because the loop reads the states and marks of the sessions to
    // sort them into the two lists.
    ue_reset_pdu_session_marks(c);
    return ue_ngap_send(c, pdu);
}

int
enb_send_ngap_initial_context_setup_response(LteUeCtx *ue)
{
    return send_initial_context_setup_response(&ue->c);
}

int
enb_send_ngap_initial_context_setup_response_nr(NrUeCtx *ue)
{
    return send_initial_context_setup_response(&ue->c);
}

/* ---- UE Context Release ---- */

// UE Context Release Request of a 5GC UE of either kind.
static int
send_ue_context_release_request(UECommon *c, int group, int value)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_UE_CONTEXT_RELEASE_REQUEST,
                                      asn1_type_ngap_UEContextReleaseRequest, 1);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 0);
    Ngap_PDUSessionResourceListCxtRelReq *l = nullptr;
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        // Created with the first matching session, so a UE without sessions sends a request
        // without the list IE.
        if (!l)
            l = static_cast<Ngap_PDUSessionResourceListCxtRelReq *>(
                    ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_LIST_CXT_REL_REQ,
                                asn1_type_ngap_PDUSessionResourceListCxtRelReq, 0));
        if (l && asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                  &l->capacity, l->count + 1, 1) == 0)
            l->elems[l->count++].pDUSessionID = s->id;
    }
    if (auto *cause =
                static_cast<Ngap_Cause *>(ngap_add_ie(ies, NG_IE_CAUSE, asn1_type_ngap_Cause, 1))) {
        cause->choice = (uint32_t)group;
        cause->u.radioNetwork = (uint32_t)value;
    }
    const int ret = ue_ngap_send(c, pdu);
    // Started whether or not the request could be sent. The release command stops this timer, and
    // while it runs enb_trig_connection_release_nr returns early, so repeated triggers do not send
    // further requests.
    lte_timer_start(&c->release_timer, c->enb->wheel.tick + NGAP_UE_RELEASE_GUARD_MS);
    return ret;
}

int
enb_send_ngap_ue_context_release_request(LteUeCtx *ue, int group, int value)
{
    return send_ue_context_release_request(&ue->c, group, value);
}

// Starts the release of a 5GC UE in the way its situation allows. It returns -1 for a UE that does
// not belong to a 5G core, 1 when the connection is released locally without the AMF, and 0 when
// the AMF was asked, the UE is being suspended or a release is already under way.
int
enb_trig_connection_release_nr(UECommon *c, int group, int value)
{
    // NB-IoT UEs carry the same LTE view of their context.
    if (!c->cn_5gc || (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT && c->type != UE_TYPE_NR))
        return -1;
    // A running timer means that an earlier trigger has already begun the removal or sent the
    // request, so there is nothing left to start.
    if (lte_timer_is_active(&c->removal_timer) || lte_timer_is_active(&c->release_timer))
        return 0;
    // A suspension under way (RRCRelease sent, not yet transmitted) is a
    // release too.
    if (c->type == UE_TYPE_NR && nr_ue_suspend_pending(nr_ue(c)))
        return 0;
    // Stopped once the decision to release has been made, so that inactivity does not trigger a
    // second release during the first.
    lte_timer_stop(&c->inactivity_timer);
    uint64_t amf = 0;
    // With no association, or before the AMF has given its ID, there is no context at the core
    // that a request could refer to. The radio connection is then released straight away.
    if (!ngap_ue_node(c) || !ngap_ue_amf_id(c, &amf)) {
        enb_send_rrc_connection_release(c);
        return 1;
    }
    // User inactivity of an NR UE that may go to RRC-inactive suspends it;
    // its context stays here and with the AMF.
    if (c->type == UE_TYPE_NR && nr_ue_can_suspend(nr_ue(c), group, value)) {
        enb_send_rrc_suspend_nr(nr_ue(c), 1);
        return 0;
    }
    send_ue_context_release_request(c, group, value);
    return 0;
}

// Reports the state the context holds at the time of the call, so the caller must change the state
// before it calls this. The location goes along for both states.
int
enb_send_ngap_rrc_inactive_transition_report(UECommon *c)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_RRC_INACTIVE_TRANSITION_REPORT,
                                      asn1_type_ngap_RRCInactiveTransitionReport, 1);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 0);
    if (auto *st = static_cast<uint32_t *>(
                ngap_add_ie(ies, NG_IE_RRC_STATE, asn1_type_ngap_RRCState, 1)))
        *st = c->state == UE_STATE_INACTIVE ? 0 : 1; // inactive, connected
    ngap_add_user_location_info(ies, 1, c);
    return ue_ngap_send(c, pdu);
}

// What an NR UE's Initial Context Setup (or context modification) gives for
// RRC-inactive: the assistance information makes the UE's record, the
// report request sets its reporting.
static void
nr_store_inactive_assistance(NrUeCtx *ue, const Ngap_NGAP_PDU *pdu)
{
    if (const auto *a = ng_ie<Ngap_CoreNetworkAssistanceInformationForInactive>(
                pdu, NG_IE_CORE_NETWORK_ASSISTANCE_INFO_FOR_INACTIVE,
                asn1_type_ngap_CoreNetworkAssistanceInformationForInactive))
        nr_ue_rrc_inactive_from_ngap(ue, a);
    // Handled after the assistance information: a message may bring both, and the record that the
    // reporting belongs to has to be made first.
    if (const auto *r = ng_ie<uint32_t>(pdu, NG_IE_RRC_INACTIVE_TRANSITION_REPORT_REQUEST,
                                        asn1_type_ngap_RRCInactiveTransitionReportRequest))
        nr_ue_rrc_inactive_report_request(ue, (int)*r);
}

// Finds the UE by the ID pair or by the AMF ID alone, ends its running procedures, answers with
// the Release Complete and then releases the radio connection. The order matters, because the
// answer is built from sessions, location and IDs that are still in the context.
static void
enb_recv_ngap_ue_context_release_command(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                         uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_UE_CONTEXT_RELEASE, 0, 0);
    const auto *ids = ng_ie<Ngap_UE_NGAP_IDs>(pdu, NG_IE_UE_NGAP_IDS, asn1_type_ngap_UE_NGAP_IDs);
    UECommon *ue = nullptr;
    uint64_t amf = 0;
    uint32_t ran = 0;
    bool have_amf = false;
    if (!ids) {
        ngap_report_missing(&r, NG_IE_UE_NGAP_IDS);
    } else if (ids->choice == 0) {
        // The RAN ID alone leads to the UE here, so a pair whose AMF ID cannot be read still
        // works. The report stores pointers to these local variables and must not be used after
        // this function returns.
        have_amf = asn1_bigint_get_u64(&ids->u.uE_NGAP_ID_pair.aMF_UE_NGAP_ID, &amf) == 0;
        ran = ids->u.uE_NGAP_ID_pair.rAN_UE_NGAP_ID;
        r.ran_ue_id = &ran;
        if (have_amf)
            r.amf_ue_id = &amf;
        ue = ngap_find_ue_common(enb, node, ran);
    } else if (ids->choice == 1) {
        have_amf = asn1_bigint_get_u64(&ids->u.aMF_UE_NGAP_ID, &amf) == 0;
        if (have_amf)
            r.amf_ue_id = &amf;
        // Only a UE whose AMF UE NGAP ID is known can be named this way.
        if (have_amf)
            ue = find_ue_by_amf_id(enb, node, amf);
    } else {
        // Neither of the two known forms: the IE is named in the diagnostics, and ue stays null so
        // that the command is refused below.
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
        r.diag_present = r.ie_present = 1;
        r.ie_id = NG_IE_UE_NGAP_IDS;
    }
    // Only for a readable form of the IDs; a missing IE or an unknown form has already put its own
    // cause into the report.
    if (ids && ids->choice <= 1 && !ue) {
        ng_log(node, 1, "could not find UE\n");
        r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r.cause_value = NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID;
    }
    if (!ue) {
        refuse(node, nullptr, stream, &r, "ignoring UE context release command\n");
        return;
    }
    uint64_t known_amf = 0;
    // A UE released before its first message from the AMF learns the ID from this command, so that
    // the Complete can carry both IDs.
    if (!ngap_ue_amf_id(ue, &known_amf) && have_amf)
        set_amf_id(ue, amf, false);
    // The answer to a release request, if one was sent, has arrived, so the guard timer has done
    // its work.
    lte_timer_stop(&ue->release_timer);
    const bool nr = ue->type == UE_TYPE_NR;
    // The AMF hears the end of the running and queued session procedures
    // before the context's release.
    ue_abort_cn_bearer_procs(ue, 1, 1);
    if (nr) {
        // The Initial Context Setup the release cuts short ends without
        // an answer; its deferred DL messages go.
        nr_ue(ue)->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
        ue_flush_dl_dcch_queue(ue, false);
        // The source of an NG or Xn handover: the AMF's release ends it.
        nr_ue_ho_source_released(nr_ue(ue));
    } else {
        // The connection ends: a positioning measurement ends with it.
        ue_ecid_ctx_free(lte_ue(ue));
    }
    // Built and sent before the radio release at the end, while the UE still has its association
    // and its session list.
    Ngap_NGAP_PDU *cpl = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_UE_CONTEXT_RELEASE,
                                      asn1_type_ngap_UEContextReleaseComplete, 0);
    if (cpl) {
        ApIeList *ies = ngap_pdu_ies(cpl);
        ngap_add_ue_ids(ies, ue, 1);
        ngap_add_user_location_info(ies, 1, ue);
        // An LTE UE names one recommended cell (its own) and one RAN node
        // given by its TAI; an NR UE none.
        auto *info =
                nr ? nullptr
                   : static_cast<Ngap_InfoOnRecommendedCellsAndRANNodesForPaging *>(ngap_add_ie(
                             ies, NG_IE_INFO_ON_RECOMMENDED_CELLS,
                             asn1_type_ngap_InfoOnRecommendedCellsAndRANNodesForPaging, 1));
        // info is null for an NR UE and also when the IE could not be added; in both cases the
        // Complete goes out without recommendations. The two lists are filled independently, so
        // one can be present without the other.
        if (info) {
            auto *cl = &info->recommendedCellsForPaging.recommendedCellList;
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&cl->elems), sizeof(*cl->elems),
                                 &cl->capacity, 1, 1) == 0) {
                cl->count = 1;
                cl->elems[0].nGRAN_CGI.choice = 1; // eUTRA-CGI
                ap_set_plmn(&cl->elems[0].nGRAN_CGI.u.eUTRA_CGI.pLMNIdentity, enb->plmn);
                set_bit_string(&cl->elems[0].nGRAN_CGI.u.eUTRA_CGI.eUTRACellIdentity, 28,
                               ue->cell_common->cell_identity & 0xFFFFFFF);
            }
            auto *nl = &info->recommendRANNodesForPaging.recommendedRANNodeList;
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&nl->elems), sizeof(*nl->elems),
                                 &nl->capacity, 1, 1) == 0) {
                nl->count = 1;
                nl->elems[0].aMFPagingTarget.choice = 1; // tAI
                ap_set_plmn(&nl->elems[0].aMFPagingTarget.u.tAI.pLMNIdentity,
                            lte_ue(ue)->guami.plmn);
                ap_set_octet_string_u24(&nl->elems[0].aMFPagingTarget.u.tAI.tAC,
                                        lte_ue(ue)->tac_5gc);
            }
        }
        Ngap_PDUSessionResourceListCxtRelCpl *l = nullptr;
        PduSession *s;
        list_for_each_entry(s, &ue->erab_list, link)
        {
            // The Complete lists the sessions that are in the context now, after the abort above
            // has ended the running procedures.
            if (s->type != CN_BEARER_AMF)
                continue;
            if (!l)
                l = static_cast<Ngap_PDUSessionResourceListCxtRelCpl *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_LIST_CXT_REL_CPL,
                                    asn1_type_ngap_PDUSessionResourceListCxtRelCpl, 0));
            if (l && asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                      &l->capacity, l->count + 1, 1) == 0)
                l->elems[l->count++].pDUSessionID = s->id;
        }
        ue_ngap_send(ue, cpl);
    }
    // Reached even if the Complete could not be allocated, so the UE does not keep its radio
    // connection for lack of an answer. A UE that is already on its way out is not released a
    // second time.
    if (!ue_is_being_removed(ue))
        enb_send_rrc_connection_release(ue);
}

/* ---- Capability ---- */

int
enb_send_ngap_ue_radio_capability_info_indication(LteUeCtx *ue, const uint8_t *cap, int cap_len,
                                                  const uint8_t *paging, int paging_len)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_UE_RADIO_CAPABILITY_INFO,
                                      asn1_type_ngap_UERadioCapabilityInfoIndication, 1);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_amf_ue_ngap_id(ies, ue->amf_ue_id, 0);
    ngap_add_ran_ue_ngap_id(ies, (uint32_t)ue->c.enb_ue_id, 0);
    if (auto *c = static_cast<ASN1OctetString *>(
                ngap_add_ie(ies, NG_IE_UE_RADIO_CAPABILITY, asn1_type_ngap_UERadioCapability, 1)))
        asn1_set_octet_string_bytes(c, cap, (uint64_t)cap_len);
    // The paging part is optional: a null pointer or a length of 0 leaves the IE out.
    if (paging && paging_len > 0)
        if (auto *p = static_cast<Ngap_UERadioCapabilityForPaging *>(
                    ngap_add_ie(ies, NG_IE_UE_RADIO_CAPABILITY_FOR_PAGING,
                                asn1_type_ngap_UERadioCapabilityForPaging, 1))) {
            p->uERadioCapabilityForPagingOfEUTRA_present = 1;
            asn1_set_octet_string_bytes(&p->uERadioCapabilityForPagingOfEUTRA, paging,
                                        (uint64_t)paging_len);
        }
    const int ret = ue_ngap_send(ue, pdu);
    // Closes the loop opened by a capability check request that arrived before the capabilities
    // were there. The flag is cleared before the answer is sent, so one enquiry leads to one check
    // response.
    if (ue->ng_cap_check_pending) {
        ue->ng_cap_check_pending = 0;
        enb_send_ngap_ue_radio_capability_check_response(ue);
    }
    return ret;
}

// The verdict comes from the decoded E-UTRA capabilities in the context, so these must have been
// filled before the call, by the decoding of a received container or by the UE's own answer.
int
enb_send_ngap_ue_radio_capability_check_response(LteUeCtx *ue)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_UE_RADIO_CAPABILITY_CHECK,
                                      asn1_type_ngap_UERadioCapabilityCheckResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, ue, 1);
    if (auto *v = static_cast<uint32_t *>(ngap_add_ie(ies, NG_IE_IMS_VOICE_SUPPORT_INDICATOR,
                                                      asn1_type_ngap_IMSVoiceSupportIndicator, 0)))
        *v = ue->c.eutra_caps.ims_voice_mcg_5gc_r15 ? 0 : 1; // supported / not-supported
    return ue_ngap_send(ue, pdu);
}

static void
enb_recv_ngap_ue_radio_capability_check_request(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                                uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_UE_RADIO_CAPABILITY_CHECK, 0, 0);
    uint64_t amf;
    uint32_t ran;
    LteUeCtx *ue = ngap_get_ue(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE\n");
    if (!ue) {
        refuse(node, nullptr, stream, &r, "ignoring UE radio capability request check\n");
        return;
    }
    // A capability inside the request is decoded and answered at once and takes precedence over
    // the stored one. Without it a stored capability is enough, and only if both are lacking is
    // the UE asked.
    if (const auto *cap = ng_ie<ASN1OctetString>(pdu, NG_IE_UE_RADIO_CAPABILITY,
                                                 asn1_type_ngap_UERadioCapability)) {
        ue_decode_capability_container(&ue->c, cap->buf, (int)cap->len);
        enb_send_ngap_ue_radio_capability_check_response(ue);
    } else if (ue->cap_info) {
        enb_send_ngap_ue_radio_capability_check_response(ue);
    } else {
        // The answer waits for the capability the enquiry brings.
        const bool running = ue->ng_cap_check_pending;
        // The old flag value tells whether an enquiry is already running. Two check requests in
        // quick succession therefore cause one enquiry to the UE, and the single response sent
        // when it returns clears the flag.
        ue->ng_cap_check_pending = 1;
        if (!running)
            enb_send_ue_capability_enquiry(&ue->c, 0);
    }
}

/* ---- Reroute NAS ---- */

static void
enb_recv_ngap_reroute_nas_request(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                  uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_REROUTE_NAS, 0, 0);
    const ApIeList *ies = ngap_pdu_ies(pdu);
    const auto *ran = static_cast<const uint32_t *>(
            ngap_find_ie(ies, NG_IE_RAN_UE_NGAP_ID, asn1_type_ngap_RAN_UE_NGAP_ID));
    // NGAP-Message is a plain OCTET STRING (containing an NGAP-PDU).
    const ASN1OctetString *msg = nullptr;
    // Searched by id without a type, and entries whose value was not decoded are passed over. The
    // loop ends at the first match.
    for (uint64_t i = 0; i < ies->count && !msg; i++)
        if (ies->elems[i].id == NG_IE_NGAP_MESSAGE && ies->elems[i].value.value)
            msg = static_cast<const ASN1OctetString *>(ies->elems[i].value.value);
    const auto *set = static_cast<const ASN1BitString *>(
            ngap_find_ie(ies, NG_IE_AMF_SET_ID, asn1_type_ngap_AMFSetID));
    if (!ran)
        ngap_report_missing(&r, NG_IE_RAN_UE_NGAP_ID);
    else if (!msg)
        ngap_report_missing(&r, NG_IE_NGAP_MESSAGE);
    else if (!set || set->len != 10)
        ngap_report_missing(&r, NG_IE_AMF_SET_ID);
    if (r.ie_present) {
        refuse(node, nullptr, stream, &r, "ignoring Reroute NAS request\n");
        return;
    }
    // Points into the received PDU, not to a copy, so the report is good only while the caller
    // keeps the PDU.
    r.ran_ue_id = ran;
    LteUeCtx *ue = ngap_find_ue(enb, node, *ran);
    if (!ue) {
        ng_log(node, 1, "could not find RAN UE\n");
        r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r.cause_value = NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID;
        refuse(node, nullptr, stream, &r, "ignoring Reroute NAS request\n");
        return;
    }
    // Stored before the AMF is chosen: the lookup below gets this GUAMI with the new set id, and
    // the same id is sent on in the repeated message.
    ue->guami.set_id = (uint16_t)get_bit_string(set);
    // The embedded message must be an Initial UE Message with a NAS PDU.
    void *v = nullptr;
    const ASN1OctetString *nas = nullptr;
    int lte_m = 0;
    // The request carries the UE's first message in encoded form. It is decoded again because its
    // NAS PDU and LTE-M mark are needed for the repeat and are taken from here, not from the UE
    // context.
    if (asn1_aper_decode(&v, asn1_type_ngap_NGAP_PDU, msg->buf, msg->len, nullptr) > 0 && v) {
        const auto *inner = static_cast<const Ngap_NGAP_PDU *>(v);
        // Choice, procedure code and value type are tested before the IEs are read, since the
        // union and the typed value can be interpreted only when these match.
        if (inner->choice == 0 &&
            inner->u.initiatingMessage.procedureCode == NG_PROC_INITIAL_UE_MESSAGE &&
            inner->u.initiatingMessage.value.type == asn1_type_ngap_InitialUEMessage) {
            nas = ng_ie<ASN1OctetString>(inner, NG_IE_NAS_PDU, asn1_type_ngap_NAS_PDU);
            lte_m = ng_ie<uint32_t>(inner, NG_IE_LTEM_INDICATION, asn1_type_ngap_LTEM_Indication) !=
                    nullptr;
        }
    }
    CnNode *target = nullptr;
    if (nas) {
        // The lookup gets a copy, so the GUAMI in the UE context stays as it is whatever the
        // lookup does with its argument.
        CnGuami g = ue->guami;
        target = find_ng_connection_by_guami(node->net, CN_TYPE_AMF_NG_ENB, nullptr,
                                             ue->est_cause_5gc, &g);
    }
    if (!target) {
        // Reached when the embedded message was not usable or no AMF fits. The UE is released
        // because its first NAS message cannot be delivered; v may be null or hold a decoded PDU,
        // and only the latter is freed.
        ng_log(node, 1, "ignoring Reroute NAS request\n");
        if (v)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, v);
        enb_send_rrc_connection_release(&ue->c);
        return;
    }
    ue->cn_node = target;
    // The new AMF has not assigned an ID yet. Clearing the flag lets get_ue accept whatever ID its
    // first message brings instead of comparing it with one from the old AMF.
    ue->amf_ue_id_known = 0;
    // Streams belong to an association, so the number used towards the old AMF means nothing here.
    // The next one is drawn from the counters of the target.
    UeSctpStream st = {&target->out_streams, &target->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&st);
    const uint16_t set_id = ue->guami.set_id;
    enb_send_ngap_initial_ue_message(&ue->c, nas->buf, (int)nas->len, lte_m, &set_id);
    // Freed last because nas points into the decoded message and is still read while the Initial
    // UE Message is built.
    asn1_free_value(asn1_type_ngap_NGAP_PDU, v);
}

/* ---- Mobility restriction, masked IMEISV ---- */

void
ue_free_ngap_mobility_restriction(LteUeCtx *ue)
{
    // Pointers and counts are reset together with the buffers, so the function can be called
    // repeatedly, and the fill loop of the setter can start counting from 0.
    tvk_free(ue->ng_mobility_restriction);
    ue->ng_mobility_restriction = nullptr;
    ue->ng_mobility_restriction_len = 0;
    tvk_free(ue->ng_forbidden_tais);
    ue->ng_forbidden_tais = nullptr;
    ue->ng_forbidden_tai_count = 0;
}

// The encoded list @p l into @p *dst (tvk_malloc) with its length; both
// cleared when it cannot be encoded.
static void
keep_encoded_restriction(uint8_t **dst, int32_t *len, const Ngap_MobilityRestrictionList *l)
{
    // The old copy goes first, so l must not depend on that buffer. A failed encoding or
    // allocation leaves null and 0 instead of an outdated list.
    tvk_free(*dst);
    *dst = nullptr;
    *len = 0;
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_MobilityRestrictionList, l);
    // The bytes are copied because the encoder's buffer is released with asn1_free, while the
    // field in the context is later freed with tvk_free. Storing the encoder's pointer directly
    // would mix the two allocators.
    if (n > 0 && (*dst = static_cast<uint8_t *>(tvk_malloc((size_t)n)))) {
        memcpy(*dst, buf, (size_t)n);
        *len = (int32_t)n;
    }
    asn1_free(buf);
}

void
ue_free_ngap_mobility_restriction(UECommon *c)
{
    if (c->type != UE_TYPE_NR) {
        ue_free_ngap_mobility_restriction(lte_ue(c));
        return;
    }
    NrUeCtx *nu = nr_ue(c);
    // An NR context keeps just the encoded list, so there is no forbidden area array to free as
    // there is for LTE.
    tvk_free(nu->ng_mobility_restriction);
    nu->ng_mobility_restriction = nullptr;
    nu->ng_mobility_restriction_len = 0;
}

void
ue_set_ngap_mobility_restriction(UECommon *c, const Ngap_MobilityRestrictionList *l)
{
    // An NR UE keeps the list for its handovers only.
    if (c->type == UE_TYPE_NR) {
        NrUeCtx *nu = nr_ue(c);
        keep_encoded_restriction(&nu->ng_mobility_restriction, &nu->ng_mobility_restriction_len, l);
        return;
    }
    ue_set_ngap_mobility_restriction(lte_ue(c), l);
}

// The result points into l and lives no longer than l does. A null list, a list without extensions
// and a list without this extension all give null. The cast relies on the extension container
// having the same layout as a general IE list.
const Ngap_NPN_MobilityInformation *
ngap_npn_mobility_of(const Ngap_MobilityRestrictionList *l)
{
    constexpr int kIeNpnMobilityInformation = 261;
    if (!l || !l->iE_Extensions_present)
        return nullptr;
    return static_cast<const Ngap_NPN_MobilityInformation *>(
            ngap_find_ie(reinterpret_cast<const ApIeList *>(&l->iE_Extensions),
                         kIeNpnMobilityInformation, asn1_type_ngap_NPN_MobilityInformation));
}

int
ue_copy_ngap_mobility_restriction(UECommon *dst, const UECommon *src)
{
    const uint8_t *buf;
    int32_t len;
    if (src->type == UE_TYPE_NR) {
        buf = nr_ue(const_cast<UECommon *>(src))->ng_mobility_restriction;
        len = nr_ue(const_cast<UECommon *>(src))->ng_mobility_restriction_len;
    } else {
        buf = lte_ue(const_cast<UECommon *>(src))->ng_mobility_restriction;
        len = lte_ue(const_cast<UECommon *>(src))->ng_mobility_restriction_len;
    }
    // buf still points into the source context here, so dst and src must be different UEs: with
    // the same one, the bytes would be freed before they are decoded. Clearing first also means
    // that dst ends up with no list if the source has none or decoding fails.
    ue_free_ngap_mobility_restriction(dst);
    if (!buf || len <= 0)
        return 0;
    // Through the decoded form, so that an LTE context also gets its
    // forbidden areas.
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_ngap_MobilityRestrictionList, buf, (size_t)len, nullptr) <
                0 ||
        !v) {
        if (v)
            asn1_free_value(asn1_type_ngap_MobilityRestrictionList, v);
        return -1;
    }
    // The setter makes its own encoded copy and its own array, so the decoded list can be freed
    // right after it.
    ue_set_ngap_mobility_restriction(dst, static_cast<Ngap_MobilityRestrictionList *>(v));
    asn1_free_value(asn1_type_ngap_MobilityRestrictionList, v);
    return 0;
}

void
ue_set_ngap_mobility_restriction(LteUeCtx *ue, const Ngap_MobilityRestrictionList *l)
{
    ue_free_ngap_mobility_restriction(ue);
    // Kept encoded for the handover preparation.
    keep_encoded_restriction(&ue->ng_mobility_restriction, &ue->ng_mobility_restriction_len, l);
    if (!l->forbiddenAreaInformation_present)
        return;
    const Ngap_ForbiddenAreaInformation *fa = &l->forbiddenAreaInformation;
    // Two passes: the first adds up the TACs of all PLMNs to size the array once, the second fills
    // it. With two PLMNs of 3 and 2 TACs there are 5 places. If one TAC has a wrong length it is
    // skipped, and the stored count ends at 4, so the count, not the array size, tells how many
    // entries are valid.
    size_t count = 0;
    for (uint64_t i = 0; i < fa->count; i++)
        count += fa->elems[i].forbiddenTACs.count;
    if (!count)
        return;
    ue->ng_forbidden_tais = tvk_new_array<LteUeCtx::NgForbiddenTai>(count);
    if (!ue->ng_forbidden_tais)
        return;
    for (uint64_t i = 0; i < fa->count; i++) {
        const Ngap_ForbiddenAreaInformation_Item *it = &fa->elems[i];
        // A PLMN identity and a TAC each have three octets. An entry of another length is left
        // out, and the rest of the list is still used.
        if (it->pLMNIdentity.len != 3)
            continue;
        for (uint64_t k = 0; k < it->forbiddenTACs.count; k++) {
            if (it->forbiddenTACs.elems[k].len != 3)
                continue;
            LteUeCtx::NgForbiddenTai *t = &ue->ng_forbidden_tais[ue->ng_forbidden_tai_count++];
            ap_get_plmn(t->plmn, &it->pLMNIdentity);
            t->tac = (uint32_t)get_octet_string(&it->forbiddenTACs.elems[k]);
        }
    }
}

/* ---- UE Context Modification ---- */

// The values of a checked request applied to an LTE UE (null: absent).
static void apply_context_modification(LteUeCtx *ue, const ASN1BitString *key, const uint64_t *dl,
                                       uint64_t ul, const Ngap_UESecurityCapabilities *sec,
                                       const uint64_t *amf_new, const NgGuami *g);

// Serves both kinds of UE in three stages: read and check the values, apply those that are
// present, then answer. An absent IE leaves its value in the context unchanged. Refusals are sent
// as an Error Indication on the UE's stream.
static void
enb_recv_ngap_ue_context_modification_request(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                              uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_UE_CONTEXT_MODIFICATION, 0, 0);
    uint64_t amf;
    uint32_t ran;
    UECommon *c = ngap_get_ue_common(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE\n");
    if (!c) {
        refuse(node, nullptr, stream, &r, "ignoring UE context modification request\n");
        return;
    }
    const auto *key = ng_ie<ASN1BitString>(pdu, NG_IE_SECURITY_KEY, asn1_type_ngap_SecurityKey);
    const auto *ambr = ng_ie<Ngap_UEAggregateMaximumBitRate>(
            pdu, NG_IE_UE_AMBR, asn1_type_ngap_UEAggregateMaximumBitRate);
    const auto *sec = ng_ie<Ngap_UESecurityCapabilities>(pdu, NG_IE_UE_SECURITY_CAPABILITIES,
                                                         asn1_type_ngap_UESecurityCapabilities);
    const auto *new_amf =
            ng_ie<ASN1BigInt>(pdu, NG_IE_NEW_AMF_UE_NGAP_ID, asn1_type_ngap_AMF_UE_NGAP_ID);
    const auto *new_guami = ng_ie<Ngap_GUAMI>(pdu, NG_IE_NEW_GUAMI, asn1_type_ngap_GUAMI);
    // Every value is checked before any is applied: a refused request
    // leaves the context as it was.
    uint64_t dl = 0, ul = 0, amf_new = 0;
    NgGuami g;
    // The chain stops at the first bad value. The rates, the new ID and the GUAMI are parsed into
    // locals along the way, so when it falls through they are ready to be applied. An AMF UE NGAP
    // ID has 40 bits: 1099511627775 is the largest accepted value, and one more is refused.
    if (key && key->len != 256) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
        r.diag_present = r.ie_present = 1;
        r.ie_id = NG_IE_SECURITY_KEY;
    } else if (ambr && (ngap_get_ue_ambr(ambr, &dl, &ul) < 0 || (!dl && !ul))) {
        semantic_ambr(&r);
    } else if (new_amf && (asn1_bigint_get_u64(new_amf, &amf_new) < 0 || amf_new >= (1ull << 40))) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
        r.diag_present = r.ie_present = 1;
        r.ie_id = NG_IE_NEW_AMF_UE_NGAP_ID;
    } else if (new_guami && ngap_get_guami(&g, new_guami) < 0) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
        r.diag_present = r.ie_present = 1;
        r.ie_id = NG_IE_NEW_GUAMI;
    }
    // Each branch above sets diag_present, either directly or through semantic_ambr, so this
    // single test catches them all.
    if (r.diag_present) {
        refuse_c(node, c, stream, &r, "ignoring UE context modification request\n");
        return;
    }
    if (c->type == UE_TYPE_NR) {
        // The new key serves the next key change of the RRC side.
        NrUeCtx *nu = nr_ue(c);
        if (key) {
            memcpy(nu->k_gnb, key->buf, 32);
            nu->ncc = 0;
            lte_log_bytes(c->log, LOG_LAYER_NGAP, c->enb_ue_id, "K-gnb", nu->k_gnb, 32);
        }
        if (ambr) {
            nu->ambr_dl = dl;
            nu->ambr_ul = ul;
        }
        if (sec)
            store_security_nr(nu, sec);
        // Applied before the response is built, so the response already carries the new ID. The
        // known flag needs no change, because the lookup at the start has set it.
        if (new_amf)
            nu->amf_ue_id = amf_new;
        if (new_guami)
            nu->guami = g;
        nr_store_emergency_fallback(nu, pdu);
        nr_store_inactive_assistance(nu, pdu);
    } else {
        // Null pointers stand for absent values. The uplink rate needs no pointer of its own, as
        // it is looked at only when the downlink one is given.
        apply_context_modification(lte_ue(c), key, ambr ? &dl : nullptr, ul, sec,
                                   new_amf ? &amf_new : nullptr, new_guami ? &g : nullptr);
    }
    Ngap_NGAP_PDU *resp = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_UE_CONTEXT_MODIFICATION,
                                       asn1_type_ngap_UEContextModificationResponse, 0);
    if (!resp)
        return;
    ApIeList *ies = ngap_pdu_ies(resp);
    ngap_add_ue_ids(ies, c, 1);
    // The state and location are added only if the request carried the report request IE. The
    // state is read here, after the values were applied.
    if (ng_ie<uint32_t>(pdu, NG_IE_RRC_INACTIVE_TRANSITION_REPORT_REQUEST,
                        asn1_type_ngap_RRCInactiveTransitionReportRequest)) {
        if (auto *st = static_cast<uint32_t *>(
                    ngap_add_ie(ies, NG_IE_RRC_STATE, asn1_type_ngap_RRCState, 1)))
            *st = c->state == UE_STATE_INACTIVE ? 0 : 1; // inactive, connected
        ngap_add_user_location_info(ies, 1, c);
    }
    // The response goes out before the fallback is started, as the fallback can end the connection
    // and with it the context the response is built from.
    ue_ngap_send(c, resp);
    // The emergency fallback the AMF asked for: towards the cell's target,
    // else a plain redirection.
    if (c->type == UE_TYPE_NR && nr_ue(c)->emergency_fb &&
        enb_nr_emergency_fallback(nr_ue(c), 0) < 0)
        enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_REDIRECTION);
}

static void
apply_context_modification(LteUeCtx *ue, const ASN1BitString *key, const uint64_t *dl, uint64_t ul,
                           const Ngap_UESecurityCapabilities *sec, const uint64_t *amf_new,
                           const NgGuami *g)
{
    if (key) {
        // Used at the next key change of the RRC side; a stored NH goes.
        memcpy(ue->k_enb, key->buf, 32);
        ue->ncc = 0;
        ue->nh_present = 0;
        lte_log_bytes(ue->c.log, LOG_LAYER_NGAP, ue->c.enb_ue_id, "K-enb", ue->k_enb, 32);
    }
    // Both rates come together in one IE, so the pointer to the downlink value decides for both,
    // and ue_update_ambr runs after both have been stored.
    if (dl) {
        ue->ambr_dl = *dl;
        ue->ambr_ul = ul;
        ue_update_ambr(ue);
    }
    if (sec)
        store_security(ue, sec);
    if (amf_new)
        ue->amf_ue_id = *amf_new;
    if (g)
        ue->guami = *g;
}

/* ---- Connection Establishment Indication, AMF CP Relocation Indication ---- */

static void
enb_recv_ngap_connection_establishment_indication(EnbCtx *enb, CnNode *node,
                                                  const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_CONNECTION_ESTABLISHMENT_INDICATION, 0, 0);
    uint64_t amf;
    uint32_t ran;
    LteUeCtx *ue = ngap_get_ue(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE ID\n");
    if (!ue) {
        refuse(node, nullptr, stream, &r, "ignoring connection establishment indication\n");
        return;
    }
    // The answers to the waits of an NB-IoT establishment.
    if (nb_ngap_conn_est_hook(&ue->c, pdu))
        return;
    // An absent list is accepted; only one that is present and not supported by the UE's cell
    // leads to a refusal.
    if (const auto *nssai =
                ng_ie<Ngap_AllowedNSSAI>(pdu, NG_IE_ALLOWED_NSSAI, asn1_type_ngap_AllowedNSSAI);
        nssai && !ue_cell_supports_allowed_nssai(&ue->c, nssai)) {
        ue_ng_log(ue, LOG_LEVEL_WARN, "unsupported allowed S-NSSAI, reject request\n");
        r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
        r.cause_value = NGAP_RN_SLICE_NOT_SUPPORTED;
        refuse(node, ue, stream, &r, "ignoring connection establishment indication\n");
        return;
    }
    if (const auto *cap = ng_ie<ASN1OctetString>(pdu, NG_IE_UE_RADIO_CAPABILITY,
                                                 asn1_type_ngap_UERadioCapability))
        ue_decode_capability_container(&ue->c, cap->buf, (int)cap->len);
    ngap_store_ue_extras(ue, pdu);
    // The items above are stored even for a UE that has not finished its connection setup, but the
    // steps below send RRC messages and need a connected UE.
    if (ue->c.state < UE_STATE_CONNECTED) {
        refuse(node, ue, stream, &r, "ignoring connection establishment indication\n");
        return;
    }
    // Without stored capabilities the UE is asked for them first; with them the reconfiguration
    // can go out directly.
    if (!ue->cap_info)
        enb_send_ue_capability_enquiry(&ue->c, 0);
    else
        ue_resend_rrc_reconfiguration(&ue->c);
}

static void
enb_recv_ngap_amf_cp_relocation_indication(EnbCtx *enb, CnNode *node, const Ngap_NGAP_PDU *pdu,
                                           uint16_t stream)
{
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_AMF_CP_RELOCATION_INDICATION, 0, 0);
    uint64_t amf;
    uint32_t ran;
    LteUeCtx *ue = nullptr;
    // Looks the UE up by itself instead of through ngap_get_ue, so the AMF ID of the message is
    // neither compared with the stored one nor stored. The UE must still be an LTE or NB-IoT one
    // of this very association.
    if (ngap_get_ue_ngap_ids(&amf, &ran, &r, ngap_pdu_ies(pdu))) {
        UECommon *c = enb_find_lte_ue_by_cn_type(enb, (int)ran, CN_TYPE_AMF_NG_ENB);
        if (c && c->cn_5gc && (c->type == UE_TYPE_LTE || c->type == UE_TYPE_NBIOT) &&
            lte_ue(c)->cn_node == node)
            ue = lte_ue(c);
        else {
            r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
            r.cause_value = NGAP_RN_UNKNOWN_LOCAL_UE_NGAP_ID;
        }
    }
    if (!ue) {
        refuse(node, nullptr, stream, &r, "ignoring AMF CP relocation indication\n");
        return;
    }
    // The core keeps the UE's context elsewhere now: ours goes at once.
    ue_schedule_free(&ue->c, 0);
}

void
enb_ngap_gtp_install(EnbCtx *enb, GtpuInstance *gtp)
{
    // Without a GTP-U instance there is nothing to hook up. Otherwise error indications for a
    // tunnel reach enb_ngap_ul_tunnel_error, with the eNB context as its opaque argument.
    if (!gtp)
        return;
    gtp->err_ind_cb = enb_ngap_ul_tunnel_error;
    gtp->err_ind_opaque = enb;
}

/* ---- Dispatch and installation ---- */

int
enb_recv_ngap_ue_pdu(void *opaque, CnNode *node, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const int kind = (int)pdu->choice;
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    // Only initiating messages are handled. The procedure code was read through the
    // initiatingMessage arm above and is used only after this test has confirmed that arm.
    if (kind != 0)
        return 0;
    switch (code) {
    case NG_PROC_DOWNLINK_UE_ASSOCIATED_NRPPA_TRANSPORT:
        enb_recv_ngap_downlink_ue_associated_nrppa_transport(enb, node, pdu, stream);
        return 1;
    case NG_PROC_DOWNLINK_NAS_TRANSPORT:
        enb_recv_ngap_downlink_nas_transport(enb, node, pdu, stream);
        return 1;
    case NG_PROC_INITIAL_CONTEXT_SETUP:
        enb_recv_ngap_initial_context_setup_request(enb, node, pdu, stream);
        return 1;
    case NG_PROC_UE_CONTEXT_RELEASE:
        enb_recv_ngap_ue_context_release_command(enb, node, pdu, stream);
        return 1;
    case NG_PROC_UE_RADIO_CAPABILITY_CHECK:
        enb_recv_ngap_ue_radio_capability_check_request(enb, node, pdu, stream);
        return 1;
    case NG_PROC_REROUTE_NAS:
        enb_recv_ngap_reroute_nas_request(enb, node, pdu, stream);
        return 1;
    case NG_PROC_PDU_SESSION_SETUP:
        enb_recv_ngap_pdu_session_resource_setup_request(enb, node, pdu, stream);
        return 1;
    case NG_PROC_PDU_SESSION_RELEASE:
        enb_recv_ngap_pdu_session_resource_release_command(enb, node, pdu, stream);
        return 1;
    case NG_PROC_PDU_SESSION_MODIFY:
        enb_recv_ngap_pdu_session_resource_modify_request(enb, node, pdu, stream);
        return 1;
    case NG_PROC_UE_CONTEXT_MODIFICATION:
        enb_recv_ngap_ue_context_modification_request(enb, node, pdu, stream);
        return 1;
    case NG_PROC_AMF_CP_RELOCATION_INDICATION:
        enb_recv_ngap_amf_cp_relocation_indication(enb, node, pdu, stream);
        return 1;
    case NG_PROC_CONNECTION_ESTABLISHMENT_INDICATION:
        enb_recv_ngap_connection_establishment_indication(enb, node, pdu, stream);
        return 1;
    case NG_PROC_UE_INFORMATION_TRANSFER:
        // Non-UE-associated: it names the UE by its 5G-S-TMSI.
        enb_recv_ngap_ue_information_transfer(enb, pdu);
        return 1;
    default:
        return 0;
    }
}

static int
rrc_ng_initial_ue_message(LteUeCtx *ue, CnNode *cn, const uint8_t *nas, int nas_len)
{
    // A UE without a 5G core or an association that is not an ng-eNB's AMF is turned down with -1
    // before the context is changed.
    if (!ue->c.cn_5gc || !cn || cn->type != CN_TYPE_AMF_NG_ENB)
        return -1;
    ue->cn_node = cn;
    // A new connection starts without an ID from the AMF, and an older value must not reach the
    // first message. The PLMN is copied next because the location information takes the PLMN of
    // the tracking area from the GUAMI.
    ue->amf_ue_id_known = 0;
    memcpy(ue->guami.plmn, ue->plmn, 3);
    return enb_send_ngap_initial_ue_message(&ue->c, nas, nas_len, ue->lte_m_ind, nullptr);
}

// The sender that was installed before this one. It is kept for UEs without a 5G core and is
// shared by the whole program, not held per eNB.
static UeCapSendFn *g_prev_cap_send;
static void *g_prev_cap_send_opaque;

static int
ngap_ue_cap_send(void *opaque, UECommon *c, const uint8_t *cap, int cap_len, const uint8_t *paging,
                 int paging_len)
{
    // UEs without a 5G core go to the earlier sender with its own opaque pointer, not the one
    // passed in here. If there was none, the capability cannot be sent and -1 is returned.
    if (!c->cn_5gc)
        return g_prev_cap_send ? g_prev_cap_send(g_prev_cap_send_opaque, c, cap, cap_len, paging,
                                                 paging_len)
                               : -1;
    (void)opaque;
    if ((c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT) || !lte_ue(c)->cn_node)
        return -1;
    return enb_send_ngap_ue_radio_capability_info_indication(lte_ue(c), cap, cap_len, paging,
                                                             paging_len);
}

// Releases every UE of the association (of @p guami when given) after
// forgetting its AMF UE NGAP ID.
static void
host_release_cn_ues(void *opaque, CnNode *node, const NgGuami *guami)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    // Covers LTE cells and NB-IoT carriers, whose UEs share the LTE view; NR UEs have their own
    // loop further down. The safe form of the list macro is needed because a release may take the
    // UE out of the list while it is walked.
    auto release_in = [node, guami](CellCommon *cell) {
        UECommon *c, *t;
        list_for_each_entry_safe(c, t, &cell->ue_list, link)
        {
            if ((c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT) || !c->cn_5gc ||
                lte_ue(c)->cn_node != node)
                continue;
            LteUeCtx *ue = lte_ue(c);
            // With a GUAMI given, UEs registered under another one keep their connection, although
            // they use the same association.
            if (guami && memcmp(&ue->guami, guami, sizeof(*guami)) != 0)
                continue;
            // Cleared before the release: the association is going away, and with cn_node null
            // ue_ngap_send refuses to send, so the release cannot produce a message on it.
            ue->amf_ue_id_known = 0;
            ue->cn_ctx = 0;
            ue->cn_node = nullptr;
            if (!ue_is_being_removed(c))
                enb_send_rrc_connection_release(c);
        }
    };
    // Each kind of cell has its own container: an array for LTE, linked lists for NB-IoT and NR.
    // The list loops also stop at a null pointer, which is what an unused list head starts with.
    for (int i = 0; i < enb->lte_cell_count; i++)
        release_in(&enb->lte_cells[i]->cell_common);
    // The UEs of the NB-IoT carriers the association serves as well.
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next)
        release_in(list_entry(p, CellCommon, kind_link));
    // And the NR UEs of a gNB association.
    for (ListHead *p = enb->nr_cell_list.next; p && p != &enb->nr_cell_list; p = p->next) {
        UECommon *c, *t;
        list_for_each_entry_safe(c, t, &list_entry(p, CellCommon, kind_link)->ue_list, link)
        {
            if (c->type != UE_TYPE_NR || !c->cn_5gc || nr_ue(c)->amf_node != node)
                continue;
            NrUeCtx *nu = nr_ue(c);
            if (guami && memcmp(&nu->guami, guami, sizeof(*guami)) != 0)
                continue;
            // Same order as for LTE: first the ID and the context mark, then the association
            // pointer, then the release of the radio connection.
            forget_amf(c);
            nu->amf_node = nullptr;
            if (!ue_is_being_removed(c))
                enb_send_rrc_connection_release(c);
        }
    }
}

// A negative ID means that the peer did not give it. The RAN ID is tried first and the AMF ID only
// if that finds no UE. Returns 1 if a UE was found, even one already being removed, and 0
// otherwise.
static int
host_reset_ue(void *opaque, CnNode *node, int64_t ran, int64_t amf)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    UECommon *c = ran >= 0 ? ngap_find_ue_common(enb, node, (uint32_t)ran) : nullptr;
    if (!c && amf >= 0)
        c = find_ue_by_amf_id(enb, node, (uint64_t)amf);
    if (!c)
        return 0;
    // Only the ID and the context mark go. Unlike in host_release_cn_ues, the UE keeps its
    // association pointer, because a reset of single UEs leaves the association itself in service.
    forget_amf(c);
    if (!ue_is_being_removed(c))
        enb_send_rrc_connection_release(c);
    return 1;
}

// Connects this code to its three sources of calls: the NGAP host for received messages and
// resets, the capability sender of the eNB, and the RRC side for the first NAS message of a UE.
void
enb_ngap_ue_install(NgapHost *host, EnbCtx *enb)
{
    host->opaque = enb;
    host->ops.ue_pdu = enb_recv_ngap_ue_pdu;
    host->ops.release_cn_ues = host_release_cn_ues;
    host->ops.reset_ue = host_reset_ue;
    enb_pos_ngap_install(host);
    // Guards against a second installation. Without it ngap_ue_cap_send would be saved as its own
    // predecessor, and the first UE without a 5G core would make it call itself without end.
    if (enb->ue_cap_send != ngap_ue_cap_send) {
        g_prev_cap_send = enb->ue_cap_send;
        g_prev_cap_send_opaque = enb->ue_cap_send_opaque;
    }
    enb->ue_cap_send = ngap_ue_cap_send;
    enb->ue_cap_send_opaque = enb;
    enb_rrc_set_ng_initial_ue_message_fn(rrc_ng_initial_ue_message);
}
