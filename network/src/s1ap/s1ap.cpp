// S1AP interface management: the receive dispatcher of an MME association,
// its events, S1 setup and its back-off, Error Indication, Reset, MME
// configuration update, overload and the access check.
#include "network/s1ap.h"
#include "network/ngap.h"

#include "s1ap_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/lte_util.h"
#include "common/rnd.h"
#include "libcutils/alloc.h"

#include <string.h>

/* ---- Helpers ---- */

void
s1_log(CnNode *n, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    LogCtx *log = n->net->host.log;
    // A message is written when the layer's configured level is at least the message's own, so
    // smaller numbers survive stricter settings: with the layer at 2, refusals logged at 1 appear
    // and the setup notice at 3 does not.
    if (log && log->level[LOG_LAYER_S1AP] >= level) {
        lte_log_start(log, LOG_LAYER_S1AP, level);
        lte_vlog(log, format, ap);
        lte_log_stop(log);
    }
    va_end(ap);
}

// Takes over the PDU and frees it after sending, so callers must not touch it afterwards. A null
// PDU is accepted, which lets a caller pass the result of s1ap_new_pdu directly.
void
s1ap_send_free(CnNode *n, S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    if (!pdu)
        return;
    enb_send_s1ap_pdu(n, pdu, stream);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

// Keeps an answer on a stream that exists in the outgoing direction, as the peer may use more
// streams than we have. With 2 outgoing streams a request on stream 5 is answered on stream 1;
// while the count is still 0 the stream is returned unchanged.
uint16_t
s1ap_answer_stream(CnNode *n, uint16_t stream)
{
    return n->out_streams && stream >= n->out_streams ? (uint16_t)(n->out_streams - 1) : stream;
}

// Adds one missing IE to the report. Cause and procedure fields are rewritten on each call, while
// the IE entries accumulate, so the report must start zeroed and can be passed in several times
// for one message.
void
s1ap_report_missing(S1apErrorReport *r, uint32_t code, uint32_t criticality, uint32_t ie_id)
{
    r->cause_group = 3; // protocol
    r->cause_value = 1; // abstract-syntax-error-reject
    r->diag_present = 1;
    r->diag.has_procedure_code = r->diag.has_triggering_message =
            r->diag.has_procedure_criticality = 1;
    r->diag.procedure_code = code;
    r->diag.triggering_message = 0;
    r->diag.procedure_criticality = criticality;
    // The array has room for eight entries; further missing IEs are dropped and the cause still
    // stands.
    if (r->diag.ie_count < 8) {
        r->diag.ies[r->diag.ie_count].criticality = 0;
        r->diag.ies[r->diag.ie_count].id = ie_id;
        r->diag.ies[r->diag.ie_count].type_of_error = 1;
        r->diag.ie_count++;
    }
}

// Usual refusal for a message that lacks a mandatory IE. The procedure code and criticality in the
// diagnostics are taken from the received PDU, so the same call serves every procedure; the
// message itself is then ignored by the caller.
void
s1ap_refuse_missing(CnNode *n, const S1ap_S1AP_PDU *pdu, uint32_t ie_id, uint16_t stream,
                    const char *what)
{
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    S1apErrorReport r = {};
    s1ap_report_missing(&r, p->msg.code, p->msg.criticality, ie_id);
    s1_log(n, 1, "%s", what);
    enb_send_s1ap_error_indication(n, s1ap_answer_stream(n, stream), &r);
}

/* ---- Served lists ---- */

void
cn_served_clear_overload(CnServed *s)
{
    tvk_free(s->overload_gummeis);
    tvk_free(s->overload_slices);
    s->overload_gummeis = nullptr;
    s->overload_gummei_count = 0;
    s->overload_slices = nullptr;
    s->overload_slice_count = 0;
    s->overload_action = 0;
    s->overload_reduction = 0;
}

void
cn_served_clear(CnServed *s)
{
    cn_served_clear_overload(s);
    tvk_free(s->plmns);
    tvk_free(s->group_ids);
    tvk_free(s->codes);
    tvk_free(s->dcns);
    tvk_free(s->guamis);
    tvk_free(s->plmn_support);
    // Wipes the counts and the freed pointers together, so a struct kept for the next connection
    // starts out empty.
    memset(s, 0, sizeof(*s));
}

// The first ServedGUMMEIs item replaces the served PLMNs, group ids and codes.
static void
store_served_gummeis(CnServed *s, const S1ap_ServedGUMMEIs *g)
{
    tvk_free(s->plmns);
    tvk_free(s->group_ids);
    tvk_free(s->codes);
    // The pointers and counts are reset before the empty-list return below; otherwise that return
    // would leave pointers to freed memory.
    s->plmns = nullptr;
    s->group_ids = nullptr;
    s->codes = nullptr;
    s->plmn_count = s->group_count = s->code_count = 0;
    if (!g->count)
        return;
    const S1ap_ServedGUMMEIsItem *it = &g->elems[0];
    // At most 255 PLMNs of the item are kept; the rest are ignored.
    const int np = (int)(it->servedPLMNs.count < 255 ? it->servedPLMNs.count : 255);
    // An empty list still allocates one element, so the allocation size is never zero.
    s->plmns = static_cast<uint8_t(*)[3]>(tvk_malloc(3 * (size_t)(np ? np : 1)));
    // An entry of the wrong length is skipped without leaving a gap, because the count is also the
    // write position. The final count can therefore be smaller than the number received; the group
    // ids and codes below work the same way.
    for (int i = 0; i < np; i++)
        if (it->servedPLMNs.elems[i].len == 3)
            ap_get_plmn(s->plmns[s->plmn_count++], &it->servedPLMNs.elems[i]);
    const int ng = (int)it->servedGroupIDs.count;
    s->group_ids = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * (size_t)(ng ? ng : 1)));
    for (int i = 0; i < ng; i++)
        if (it->servedGroupIDs.elems[i].len == 2)
            s->group_ids[s->group_count++] =
                    (uint16_t)get_octet_string(&it->servedGroupIDs.elems[i]);
    const int nc = (int)it->servedMMECs.count;
    s->codes = static_cast<uint8_t *>(tvk_malloc((size_t)(nc ? nc : 1)));
    for (int i = 0; i < nc; i++)
        if (it->servedMMECs.elems[i].len == 1)
            s->codes[s->code_count++] = it->servedMMECs.elems[i].buf[0];
}

// Replaces the whole list rather than merging, so a DCN missing from the new message is forgotten.
static void
store_served_dcns(CnServed *s, const S1ap_ServedDCNs *d)
{
    tvk_free(s->dcns);
    s->dcns = static_cast<CnDcn *>(tvk_malloc(sizeof(CnDcn) * (d->count ? d->count : 1)));
    s->dcn_count = (int)d->count;
    for (int i = 0; i < s->dcn_count; i++) {
        s->dcns[i].dcn_id = (uint16_t)d->elems[i].dCN_ID;
        s->dcns[i].capacity = (uint8_t)d->elems[i].relativeDCNCapacity;
    }
}

static void
store_name(CnNode *n, const ASN1OctetString *name)
{
    tvk_free(n->name);
    // One byte more than the received length, for the terminating zero that the octet string does
    // not carry; the name is later printed with %s.
    n->name = static_cast<char *>(tvk_malloc(name->len + 1));
    if (name->len)
        memcpy(n->name, name->buf, name->len);
    n->name[name->len] = 0;
}

// MMEname, ServedGUMMEIs, RelativeMMECapacity and ServedDCNs of a set-up
// response or configuration update. @return whether ServedGUMMEIs was present.
static bool
store_mme_info(CnNode *n, const ApIeList *ies)
{
    // Each IE is stored if it is present, and an absent one leaves the earlier value alone. A
    // configuration update relies on this, as it may carry just the parts that changed.
    if (const auto *name =
                static_cast<const ASN1OctetString *>(s1ap_find_ie(ies, 61, asn1_type_s1ap_MMEname)))
        store_name(n, name);
    const auto *g = static_cast<const S1ap_ServedGUMMEIs *>(
            s1ap_find_ie(ies, 105, asn1_type_s1ap_ServedGUMMEIs));
    if (g)
        store_served_gummeis(&n->served, g);
    if (const auto *cap = static_cast<const uint32_t *>(
                s1ap_find_ie(ies, 87, asn1_type_s1ap_RelativeMMECapacity)))
        n->relative_capacity = (uint8_t)*cap;
    if (const auto *d = static_cast<const S1ap_ServedDCNs *>(
                s1ap_find_ie(ies, 247, asn1_type_s1ap_ServedDCNs)))
        store_served_dcns(&n->served, d);
    return g != nullptr;
}

// Tells the base station that the set of served GUMMEIs may be different. It runs after setup,
// after an update that carried ServedGUMMEIs, and after the loss of an association that had been
// set up.
static void
host_gummeis_changed(EnbNetwork *net)
{
    if (net->s1ap && net->s1ap->ops.gummeis_changed)
        net->s1ap->ops.gummeis_changed(net->s1ap->opaque);
}

/* ---- Retry delays ---- */

int32_t
s1ap_draw_retry_delay(EnbNetwork *net)
{
    const int32_t d = net->cn_retry_delay;
    if (d <= 0)
        return 0;
    const uint32_t half = (uint32_t)d / 2;
    // A configured delay of 1 ms makes half zero, and the test avoids a modulo by zero.
    const uint32_t r = half ? rnd_next_u32(net->rnd) % half : 0;
    // The product is formed in 64 bits because three times a large delay would not fit in 32.
    return (int32_t)((int64_t)d * 3 / 4 + r);
}

// The MME's time to wait acts as a lower bound on the drawn delay. A draw of 7500 ms with index 3
// (10000 ms) gives 10000, with index 2 (5000 ms) it stays 7500. An index outside the table, such
// as the -1 passed for an absent IE, leaves the draw unchanged.
int32_t
s1ap_setup_failure_delay(int32_t drawn, int time_to_wait)
{
    static const int32_t ttw_ms[6] = {1000, 2000, 5000, 10000, 20000, 60000};
    if (time_to_wait >= 0 && time_to_wait < 6 && drawn < ttw_ms[time_to_wait])
        return ttw_ms[time_to_wait];
    return drawn;
}

/* ---- Error Indication ---- */

void
enb_send_s1ap_error_indication(CnNode *n, uint16_t stream, const S1apErrorReport *r)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, 15, asn1_type_s1ap_ErrorIndication, 1);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // The UE ids are pointers so that absence can be told from an id of 0; reports about the
    // interface itself leave both null.
    if (r->mme_ue_id)
        s1ap_add_mme_ue_s1ap_id(ies, *r->mme_ue_id, 1);
    if (r->enb_ue_id)
        s1ap_add_enb_ue_s1ap_id(ies, *r->enb_ue_id, 1);
    if (auto *c = static_cast<S1ap_Cause *>(s1ap_add_ie(ies, 2, asn1_type_s1ap_Cause, 1))) {
        c->choice = r->cause_group;
        // The value is written through radioNetwork for all cause groups, since the union members
        // share their storage and choice says which group is meant.
        c->u.radioNetwork = r->cause_value;
    }
    if (r->diag_present)
        s1ap_add_criticality_diagnostics(ies, &r->diag);
    s1ap_send_free(n, pdu, stream);
}

/* ---- S1 setup ---- */

// SupportedTAs: one item per distinct TAC of the LTE cells with the PLMNs of
// every cell of that TAC; NB-IoT anchors join their TAC's item or add one
// with the RAT type.
static int
fill_supported_tas(S1ap_SupportedTAs *tas, const S1apHost *h)
{
    // LTE cells go in the first pass and NB-IoT anchors in the second, so an anchor finds the LTE
    // item of its TAC whatever the cell order. With an LTE cell in TAC 1 and anchors in TACs 1 and
    // 2 the result is two items, and just the second carries a RAT type.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < h->cell_count; i++) {
            const S1apCell *c = &h->cells[i];
            // Skips NB-IoT cells in pass 0 and LTE cells in pass 1; non-anchor carriers are
            // skipped in both.
            if ((pass == 0) == (c->nb != 0) || c->nb_non_anchor)
                continue;
            S1ap_SupportedTAs_Item *it = nullptr;
            for (uint64_t k = 0; k < tas->count; k++)
                if (get_octet_string(&tas->elems[k].tAC) == c->tac)
                    it = &tas->elems[k];
            if (!it) {
                if (asn1_seq_of_grow(reinterpret_cast<void **>(&tas->elems), sizeof(*tas->elems),
                                     &tas->capacity, tas->count + 1, 1) < 0)
                    return -1;
                // The item's address is taken after the array has grown, as growing may move it. A
                // pointer to an item must not be kept across another growth.
                it = &tas->elems[tas->count++];
                if (ap_set_octet_string_u16(&it->tAC, c->tac) < 0)
                    return -1;
                // Reached when a new item was needed, so an anchor that joined an LTE item leaves
                // that item without a RAT type.
                if (c->nb) {
                    // Indexed by the cell's ntn_orbit; a value above 4 falls back to entry 0.
                    static const uint32_t rat[5] = {0, 1, 2, 3, 4}; // nbiot .. nbiot-othersat
                    auto *ext = reinterpret_cast<ApIeList *>(&it->iE_Extensions);
                    auto *r = static_cast<uint32_t *>(
                            s1ap_add_ie(ext, 232, asn1_type_s1ap_RAT_Type, 0));
                    if (!r)
                        return -1;
                    *r = rat[c->ntn_orbit < 5 ? c->ntn_orbit : 0];
                    it->iE_Extensions_present = 1;
                }
            }
            // Merges the cell's PLMNs into the item and skips those already there, because several
            // cells of one TAC usually share PLMNs. Both sides are compared in the three-byte form
            // that ap_get_plmn produces.
            for (int p = 0; p < c->plmn_count; p++) {
                bool have = false;
                for (uint64_t k = 0; k < it->broadcastPLMNs.count && !have; k++) {
                    uint8_t q[3];
                    ap_get_plmn(q, &it->broadcastPLMNs.elems[k]);
                    have = !memcmp(q, c->plmns[p], 3);
                }
                if (have)
                    continue;
                S1ap_BPLMNs *b = &it->broadcastPLMNs;
                if (asn1_seq_of_grow(reinterpret_cast<void **>(&b->elems), sizeof(*b->elems),
                                     &b->capacity, b->count + 1, 1) < 0 ||
                    ap_set_plmn(&b->elems[b->count++], c->plmns[p]) < 0)
                    return -1;
            }
        }
    }
    return 0;
}

// Builds two messages with nearly the same contents: S1 Setup Request when flag is nonzero, ENB
// Configuration Update when it is zero. The setup request alone carries the global eNB id.
void
enb_send_s1ap_s1_setup_request(CnNode *n, int flag)
{
    const S1apHost *h = n->net->s1ap;
    if (!h)
        return;
    S1ap_S1AP_PDU *pdu =
            flag ? s1ap_new_pdu(AP_INITIATING_MESSAGE, 17, asn1_type_s1ap_S1SetupRequest, 0)
                 : s1ap_new_pdu(AP_INITIATING_MESSAGE, 29, asn1_type_s1ap_ENBConfigurationUpdate,
                                0);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // Carries the first failure forward: once it is false the remaining IEs are skipped, and the
    // PDU is freed at the end instead of being sent incomplete.
    bool ok = true;
    if (flag) {
        auto *g = static_cast<S1ap_Global_ENB_ID *>(
                s1ap_add_ie(ies, 59, asn1_type_s1ap_Global_ENB_ID, 0));
        ok = g && s1ap_set_global_enb_id(g, &h->enb_id) == 0;
    }
    if (ok && h->enb_name) {
        auto *name =
                static_cast<ASN1OctetString *>(s1ap_add_ie(ies, 60, asn1_type_s1ap_ENBname, 1));
        ok = name &&
             asn1_set_octet_string_bytes(name, reinterpret_cast<const uint8_t *>(h->enb_name),
                                         strlen(h->enb_name)) == 0;
    }
    if (ok) {
        auto *tas = static_cast<S1ap_SupportedTAs *>(
                s1ap_add_ie(ies, 64, asn1_type_s1ap_SupportedTAs, 0));
        ok = tas && fill_supported_tas(tas, h) == 0;
    }
    bool any_csg = false;
    // Looks for a CSG cell before adding the IE, so that the list is left out altogether instead
    // of being sent empty. NB-IoT cells and a negative csg_id do not count.
    for (int i = 0; i < h->cell_count; i++)
        any_csg |= !h->cells[i].nb && h->cells[i].csg_id >= 0;
    if (ok && any_csg) {
        auto *l =
                static_cast<S1ap_CSG_IdList *>(s1ap_add_ie(ies, 128, asn1_type_s1ap_CSG_IdList, 0));
        ok = l != nullptr;
        for (int i = 0; ok && i < h->cell_count; i++) {
            if (h->cells[i].nb || h->cells[i].csg_id < 0)
                continue;
            // The CSG identity is a 27-bit string, hence the mask. The array is grown before the
            // count moves, and the && order keeps the write from happening when growth fails.
            ok = asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                  &l->capacity, l->count + 1, 1) == 0 &&
                 set_bit_string(&l->elems[l->count++].cSG_Id, 27,
                                (uint32_t)h->cells[i].csg_id & 0x7FFFFFF) == 0;
        }
    }
    if (ok) {
        auto *drx = static_cast<uint32_t *>(s1ap_add_ie(ies, 137, asn1_type_s1ap_PagingDRX, 1));
        ok = drx != nullptr;
        if (drx)
            *drx = h->default_paging_drx;
    }
    // A negative value means that no NB-IoT default paging DRX is configured, and the IE is left
    // out.
    if (ok && h->nb_default_paging_drx >= 0) {
        auto *drx = static_cast<uint32_t *>(
                s1ap_add_ie(ies, 234, asn1_type_s1ap_NB_IoT_DefaultPagingDRX, 1));
        ok = drx != nullptr;
        if (drx)
            *drx = (uint32_t)h->nb_default_paging_drx;
    }
    if (!ok) {
        s1_log(n, 1, "can't build S1 setup request\n");
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return;
    }
    s1ap_send_free(n, pdu, 0);
}

static int
enb_recv_s1ap_s1_setup_response(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    // A response is accepted in the connected state; in another state it is answered with an Error
    // Indication and nothing is stored.
    if (n->sctp.state != SCTP_STATE_CONNECTED) {
        S1apErrorReport r = {};
        r.cause_group = 3; // protocol
        r.cause_value = 3; // message-not-compatible-with-receiver-state
        s1_log(n, 1, "ignoring S1 setup response\n");
        enb_send_s1ap_error_indication(n, s1ap_answer_stream(n, stream), &r);
        return 0;
    }
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    // Checked before store_mme_info runs, so a refused response changes neither the name nor the
    // capacity nor the served lists.
    if (!s1ap_find_ie(ies, 105, asn1_type_s1ap_ServedGUMMEIs)) {
        s1ap_refuse_missing(n, pdu, 105, stream, "ignoring S1 setup response\n");
        return 0;
    }
    store_mme_info(n, ies);
    // From here on the dispatcher lets other procedures through. It is set before the barring
    // update and the host callback, so both run with the association marked as set up.
    n->setup_done = 1;
    s1_log(n, 3, "S1 setup done with %s\n", n->name ? n->name : "MME");
    enb_cn_update_cell_barring(CN_TYPE_MME, n->net);
    host_gummeis_changed(n->net);
    return 0;
}

// Closes the association and schedules the next attempt. The -1 travels through enb_recv_s1ap_pdu
// to enb_s1ap_assoc_event, which sets the stop flag of the data event because the connection is no
// longer there to read from.
static int
enb_recv_s1ap_s1_setup_failure(CnNode *n, const S1ap_S1AP_PDU *pdu)
{
    if (n->sctp.state != SCTP_STATE_CONNECTED) {
        s1_log(n, 1, "ignoring S1 setup failure\n");
        return 0;
    }
    const auto *ttw = static_cast<const uint32_t *>(
            s1ap_find_ie(s1ap_pdu_ies(pdu), 65, asn1_type_s1ap_TimeToWait));
    // An absent TimeToWait is passed as -1, which leaves the randomly drawn delay as it is.
    const int32_t delay =
            s1ap_setup_failure_delay(s1ap_draw_retry_delay(n->net), ttw ? (int)*ttw : -1);
    s1_log(n, 2, "S1 setup failure: retrying in %d ms\n", delay);
    sctp_close(&n->sctp, 1, 0);
    sctp_set_retry_delay(&n->sctp, delay, 1);
    return -1;
}

/* ---- Reset ---- */

static void
enb_recv_s1ap_reset(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    const auto *rt =
            static_cast<const S1ap_ResetType *>(s1ap_find_ie(ies, 92, asn1_type_s1ap_ResetType));
    if (!rt) {
        s1ap_refuse_missing(n, pdu, 92, stream, "ignoring reset\n");
        return;
    }
    const S1apHost *h = n->net->s1ap;
    // The acknowledge is allocated before any UE is touched, so a failed allocation returns with
    // the UEs unchanged.
    S1ap_S1AP_PDU *ack =
            s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 14, asn1_type_s1ap_ResetAcknowledge, 0);
    if (!ack)
        return;
    // Choice 0 resets the whole interface and releases all UEs of this MME. The other form lists
    // single connections, which are reset one by one and echoed in the acknowledge.
    if (rt->choice == 0) {
        enb_release_cn_ues(n);
    } else {
        const auto *cause =
                static_cast<const S1ap_Cause *>(s1ap_find_ie(ies, 2, asn1_type_s1ap_Cause));
        // radioNetwork / load-balancing-tau-required
        const int lb = cause && cause->choice == 0 && cause->u.radioNetwork == 22;
        const auto *list = reinterpret_cast<const ApIeList *>(&rt->u.partOfS1_Interface);
        auto *res = static_cast<S1ap_UE_associatedLogicalS1_ConnectionListResAck *>(
                s1ap_add_ie(s1ap_pdu_ies(ack), 93,
                            asn1_type_s1ap_UE_associatedLogicalS1_ConnectionListResAck, 1));
        for (uint64_t i = 0; i < list->count; i++) {
            const auto *item = static_cast<const S1ap_UE_associatedLogicalS1_ConnectionItem *>(
                    s1ap_get_ie_at(list, 91, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem,
                                   (int)i));
            if (!item) {
                asn1_free_value(asn1_type_s1ap_S1AP_PDU, ack);
                s1ap_refuse_missing(n, pdu, 91, stream, "ignoring reset\n");
                return;
            }
            // Each id may be missing from the item and is then passed as -1. Widening to 64 bits
            // keeps that marker apart from real ids, which can use all 32 bits.
            if (h && h->ops.reset_ue)
                h->ops.reset_ue(h->opaque, n,
                                item->eNB_UE_S1AP_ID_present ? (int64_t)item->eNB_UE_S1AP_ID : -1,
                                item->mME_UE_S1AP_ID_present ? (int64_t)item->mME_UE_S1AP_ID : -1,
                                lb);
            // Without a result list the UEs are still reset; they are merely not named in the
            // acknowledge.
            if (!res)
                continue;
            // The item is duplicated because the request and the acknowledge are freed separately,
            // the request by the dispatcher and the acknowledge by s1ap_send_free.
            auto *copy = static_cast<S1ap_UE_associatedLogicalS1_ConnectionItem *>(
                    asn1_dup_value(asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, item));
            if (copy)
                s1ap_ie_list_append(reinterpret_cast<ApIeList *>(res), copy, 91,
                                    asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, 1);
        }
    }
    s1ap_send_free(n, ack, 0);
}

/* ---- MME configuration update ---- */

static void
enb_recv_s1ap_mme_configuration_update(CnNode *n, const S1ap_S1AP_PDU *pdu)
{
    // All IEs of the update are optional here, so the message is never refused for a missing one
    // and the acknowledge goes out in each case.
    const bool gummeis = store_mme_info(n, s1ap_pdu_ies(pdu));
    s1ap_send_free(n,
                   s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, 30,
                                asn1_type_s1ap_MMEConfigurationUpdateAcknowledge, 0),
                   0);
    // Barring and the host's view depend on the served GUMMEIs, so a change of name, capacity or
    // DCNs alone does not trigger them.
    if (gummeis) {
        enb_cn_update_cell_barring(CN_TYPE_MME, n->net);
        host_gummeis_changed(n->net);
    }
}

/* ---- Overload ---- */

static void
read_gummei(ApGummei *g, const S1ap_GUMMEI *v)
{
    // A field of unexpected length stays zero, which gives gummei_equal defined bytes to compare.
    memset(g, 0, sizeof(*g));
    if (v->pLMN_Identity.len == 3)
        ap_get_plmn(g->plmn, &v->pLMN_Identity);
    if (v->mME_Group_ID.len == 2)
        g->mme_group_id = (uint16_t)get_octet_string(&v->mME_Group_ID);
    if (v->mME_Code.len == 1)
        g->mme_code = v->mME_Code.buf[0];
}

// Compares the fields one by one rather than the whole struct, so padding bytes cannot make equal
// GUMMEIs differ.
static bool
gummei_equal(const ApGummei *a, const ApGummei *b)
{
    return !memcmp(a->plmn, b->plmn, 3) && a->mme_group_id == b->mme_group_id &&
           a->mme_code == b->mme_code;
}

static void
enb_recv_s1ap_overload_start(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    const auto *resp = static_cast<const S1ap_OverloadResponse *>(
            s1ap_find_ie(ies, 101, asn1_type_s1ap_OverloadResponse));
    if (!resp) {
        s1ap_refuse_missing(n, pdu, 101, stream, "ignoring overload start\n");
        return;
    }
    // Tested before the old state is cleared, so a message with an unknown response leaves an
    // overload already in force untouched.
    if (resp->choice != 0 || resp->u.overloadAction > 6) {
        s1_log(n, 2, "unknown overloadResponse, ignoring overload start\n");
        return;
    }
    CnServed *s = &n->served;
    // A new start replaces the earlier one completely: GUMMEIs or a reduction missing from this
    // message do not carry over.
    cn_served_clear_overload(s);
    // Stored shifted by one because 0 stands for no overload; received values 0 to 6 become the
    // case labels 1 to 7 of enb_s1_overload_reject.
    s->overload_action = (uint8_t)(resp->u.overloadAction + 1);
    if (const auto *l = static_cast<const S1ap_GUMMEIList *>(
                s1ap_find_ie(ies, 154, asn1_type_s1ap_GUMMEIList))) {
        s->overload_gummeis =
                static_cast<ApGummei *>(tvk_malloc(sizeof(ApGummei) * (l->count ? l->count : 1)));
        for (uint64_t i = 0; i < l->count; i++)
            read_gummei(&s->overload_gummeis[s->overload_gummei_count++], &l->elems[i]);
    }
    // Percent becomes a fraction, 30 giving 0.3. Without the IE the reduction stays 0, which
    // overload_draw_admits treats as refusing every access that the action covers.
    if (const auto *p = static_cast<const uint32_t *>(
                s1ap_find_ie(ies, 161, asn1_type_s1ap_TrafficLoadReductionIndication)))
        s->overload_reduction = (float)*p / 100.0f;
}

static void
enb_recv_s1ap_overload_stop(CnNode *n, const S1ap_S1AP_PDU *pdu)
{
    CnServed *s = &n->served;
    const auto *l = static_cast<const S1ap_GUMMEIList *>(
            s1ap_find_ie(s1ap_pdu_ies(pdu), 154, asn1_type_s1ap_GUMMEIList));
    // With a list the stop applies to the named GUMMEIs, and the overload goes on while others
    // remain. Without a list, or once none remain, the whole overload state is cleared.
    if (l) {
        for (uint64_t i = 0; i < l->count; i++) {
            ApGummei g;
            read_gummei(&g, &l->elems[i]);
            for (int k = 0; k < s->overload_gummei_count; k++)
                if (gummei_equal(&s->overload_gummeis[k], &g)) {
                    // Removal moves the last entry into the gap, so the order is not kept: taking
                    // A out of A, B, C leaves C, B. The search stops here because the array has
                    // just changed under it.
                    s->overload_gummeis[k] = s->overload_gummeis[--s->overload_gummei_count];
                    break;
                }
        }
        if (s->overload_gummei_count > 0)
            return;
    }
    cn_served_clear_overload(s);
}

// Decides by chance whether an access that would be refused gets through after all. A reduction of
// 0.3 refuses about 30 percent and admits the rest; zero or less admits none, which makes the
// refusal total.
static bool
overload_draw_admits(EnbNetwork *net, float reduction)
{
    if (reduction <= 0)
        return false;
    // The upper 24 bits of the random number divided by 2^24 give a value from 0 up to but not
    // including 1, so a reduction of 1.0 refuses everything.
    const double u = (double)(rnd_next_u32(net->rnd) >> 8) * (1.0 / 16777216.0);
    return u >= reduction;
}

// Returns 1 when the access must be refused. Three tests narrow the refusal in turn: the action
// must cover the cause, the GUMMEI must be among the overloaded ones if a list was given, and the
// random draw must not let the access through.
int
enb_s1_overload_reject(CnNode *n, int cause, const ApGummei *gummei, int cp_ciot)
{
    const CnServed *s = &n->served;
    bool reject;
    // Actions 3, 4 and 6 are written as the causes that still pass, the others as the causes
    // refused. Cause 3, for example, passes under action 1 and is refused under action 2.
    switch (s->overload_action) {
    case 1:
        reject = cause == 4 || cause == 5 || cause == 6;
        break;
    case 2:
        reject = cause >= 3 && cause <= 6;
        break;
    case 3:
        reject = !(cause == 0 || cause == 2);
        break;
    case 4:
        reject = !(cause == 1 || cause == 2);
        break;
    case 5:
        reject = cause == 5;
        break;
    case 6:
        reject = !(cause == 1 || cause == 2 || cause == 7);
        break;
    case 7:
        // Applies to accesses flagged cp_ciot; with the flag clear, this action refuses nothing.
        reject = cp_ciot && (cause == 4 || cause == 5);
        break;
    default:
        reject = false;
        break;
    }
    if (!reject)
        return 0;
    // An empty list means that the overload covers the whole MME. A null gummei skips the
    // comparison as well, so such an access is treated as affected.
    if (s->overload_gummei_count > 0 && gummei) {
        bool listed = false;
        for (int i = 0; i < s->overload_gummei_count && !listed; i++)
            listed = gummei_equal(&s->overload_gummeis[i], gummei);
        if (!listed)
            return 0;
    }
    // Drawn last, so a random number is used up just for accesses that would otherwise be refused.
    if (overload_draw_admits(n->net, s->overload_reduction))
        return 0;
    char a[80];
    lte_sockaddr_to_str(a, sizeof(a), &n->sctp.remote_addr);
    s1_log(n, 3, "access to %s rejected due to overload condition\n", a);
    return 1;
}

// The NG counterpart of enb_s1_overload_reject. Action and reduction come from the caller instead
// of n->served, and there is no GUMMEI step. The cause sets differ as well: action 1 also refuses
// cause 7 here, which the S1 version lets pass.
int
enb_ng_overload_reject(CnNode *n, int cause, int action, float reduction)
{
    bool reject;
    switch (action) {
    case 1:
        reject = cause >= 4 && cause <= 7;
        break;
    case 2:
        reject = cause >= 3 && cause <= 7;
        break;
    case 3:
        reject = !(cause == 0 || cause == 2);
        break;
    case 4:
        reject = !(cause == 1 || cause == 2 || cause == 8 || cause == 9 || cause == 11);
        break;
    default:
        reject = false;
        break;
    }
    if (!reject || overload_draw_admits(n->net, reduction))
        return 0;
    char a[80];
    lte_sockaddr_to_str(a, sizeof(a), &n->sctp.remote_addr);
    ngap_log(n->net, 3, "access to %s rejected due to overload condition\n", a);
    return 1;
}

int
ngap_get_overload_action(EnbNetwork *net, uint8_t *action, int choice, int value)
{
    // Rejected input leaves *action unwritten, so callers must look at the result before using it.
    // Accepted values 0 to 3 are stored as 1 to 4, the case labels of enb_ng_overload_reject, with
    // 0 left free for no overload.
    if (choice != 0 || value < 0 || value > 3) {
        ngap_log(net, 2, "unknown overloadResponse, ignoring it\n");
        return -1;
    }
    *action = (uint8_t)(value + 1);
    return 0;
}

// Asks the base station to drop all UEs of this association. A full reset and the loss of the S1
// connection both end here; without a host or the callback nothing happens.
void
enb_release_cn_ues(CnNode *n)
{
    const S1apHost *h = n->net->s1ap;
    if (h && h->ops.release_cn_ues)
        h->ops.release_cn_ues(h->opaque, n);
}

/* ---- Association events ---- */

static void
s1ap_sctp_log(void *opaque, int level, const char *format, va_list ap)
{
    CnNode *n = static_cast<CnNode *>(opaque);
    LogCtx *log = n->net->host.log;
    // The SCTP code uses this one callback for both kinds of association, so the layer is chosen
    // from the node's type; opaque must therefore be the CnNode.
    const int layer = n->type == CN_TYPE_MME ? LOG_LAYER_S1AP : LOG_LAYER_NGAP;
    if (!log || log->level[layer] < level)
        return;
    lte_log_start(log, layer, level);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
}

// Drives an MME association through its life: a connection sends the S1 Setup Request, data goes
// to the dispatcher, and a close undoes what the setup response stored, so the next connection
// starts from an empty state.
void
enb_s1ap_assoc_event(CnNode *n, SctpEvent *ev)
{
    EnbNetwork *net = n->net;
    switch (ev->kind) {
    case SCTP_EVENT_ACTIVE:
        // A fresh random delay is drawn for each attempt rather than one for the whole run.
        sctp_set_retry_delay(&n->sctp, s1ap_draw_retry_delay(net), 0);
        break;
    case SCTP_EVENT_CONNECTED:
        // A starting value until the SCTP notification arrives; sctp_comm_up_check is given the
        // address of this field.
        n->out_streams = 2;
        n->next_stream = 1;
        enb_send_s1ap_s1_setup_request(n, 1);
        break;
    case SCTP_EVENT_CLOSED: {
        // The UEs are released first, while the node still holds its served lists and name.
        enb_release_cn_ues(n);
        const bool was_set_up = n->setup_done;
        cn_served_clear(&n->served);
        tvk_free(n->name);
        n->name = nullptr;
        n->relative_capacity = 0;
        // An association that never finished setup had no effect on barring, so nothing is
        // recomputed for it. The flag is cleared before the two calls so that they find the
        // association already down.
        if (was_set_up) {
            n->setup_done = 0;
            enb_cn_update_cell_barring(CN_TYPE_MME, net);
            host_gummeis_changed(net);
        }
        break;
    }
    case SCTP_EVENT_DATA:
        // A negative result means that the association was closed while handling the message, and
        // the flag stops further reading from it.
        if (enb_recv_s1ap_pdu(n, ev->u.data.data, ev->u.data.len, ev->u.data.stream) < 0)
            ev->u.data.stop = 1;
        break;
    case SCTP_EVENT_NOTIF:
        sctp_comm_up_check(ev, &n->out_streams, s1ap_sctp_log, n);
        break;
    default:
        break;
    }
}

// The NG associations keep the network's own minimal handling until NGAP
// installs its handler.
static void
ng_default_event(CnNode *n, SctpEvent *ev)
{
    switch (ev->kind) {
    case SCTP_EVENT_CONNECTED:
        n->out_streams = 2;
        n->next_stream = 1;
        break;
    case SCTP_EVENT_NOTIF:
        sctp_comm_up_check(ev, &n->out_streams, s1ap_sctp_log, n);
        break;
    case SCTP_EVENT_CLOSED:
        n->setup_done = 0;
        break;
    case SCTP_EVENT_DATA:
        ngap_log(n->net, 4, "%d bytes on stream %d: no protocol handler\n", ev->u.data.len,
                 ev->u.data.stream);
        break;
    default:
        break;
    }
}

// The single entry for events of all core associations. The node's type selects S1AP; other types
// go to NGAP if its host is installed and otherwise to the minimal handler above.
void
enb_cn_assoc_event(CnNode *n, SctpEvent *ev)
{
    if (n->type == CN_TYPE_MME)
        enb_s1ap_assoc_event(n, ev);
    else if (n->net->ngap)
        enb_ngap_event_cb(n, ev);
    else
        ng_default_event(n, ev);
}

// Stores the host pointer without copying, so the host must outlive its use by the network. The
// handler set here also serves the NG associations, through enb_cn_assoc_event.
void
enb_s1ap_install(EnbNetwork *net, S1apHost *host)
{
    net->s1ap = host;
    net->proto.cn_event = enb_cn_assoc_event;
}

/* ---- Dispatcher ---- */

// Procedures handed to the base station's UE signalling, by PDU kind.
static bool
is_ue_procedure(int kind, int code)
{
    // kind follows the PDU choice: 0 initiating message, 1 successful outcome, 2 unsuccessful
    // outcome. The same code can fall on different sides depending on it: code 1 is a UE procedure
    // as an initiating message but not as an outcome.
    switch (kind) {
    case 0:
        switch (code) {
        case 1:  // handover request
        case 5:  // E-RAB setup request
        case 6:  // E-RAB modify request
        case 7:  // E-RAB release command
        case 9:  // initial context setup request
        case 11: // downlink NAS transport
        case 21: // UE context modification request
        case 23: // UE context release command
        case 25: // MME status transfer
        case 31: // location reporting control
        case 52: // reroute NAS request
        case 54: // connection establishment indication
        case 59: // UE information transfer
        case 61: // MME CP relocation indication
            return true;
        default:
            return false;
        }
    case 1:
        return code == 0 || code == 3; // handover command, path switch acknowledge
    case 2:
        return code == 0 || code == 3; // handover preparation / path switch failure
    default:
        return false;
    }
}

// @return whether the host handled the procedure
static bool
host_ue_pdu(CnNode *n, const S1ap_S1AP_PDU *pdu, int kind, int code, uint16_t stream)
{
    const S1apHost *h = n->net->s1ap;
    // The false return covers a missing host too, and the host itself may decline by returning 0.
    // In each case the dispatcher goes on to its own switch, where a UE procedure ends in the
    // unsupported-code message.
    if (!is_ue_procedure(kind, code) || !h || !h->ops.ue_pdu)
        return false;
    return h->ops.ue_pdu(h->opaque, n, pdu, stream) != 0;
}

// Decodes one message, passes it through a chain of checks and gives it to its handler. The result
// is 0 to keep the association and negative when a setup failure has closed it; malformed or
// unsupported messages do not end it.
int
enb_recv_s1ap_pdu(CnNode *n, const uint8_t *data, int len, uint16_t stream)
{
    EnbNetwork *net = n->net;
    void *v = nullptr;
    ASN1Error err;
    // Cleared so that the position and message logged below are defined even if the decoder fills
    // in neither.
    memset(&err, 0, sizeof(err));
    if (asn1_aper_decode(&v, asn1_type_s1ap_S1AP_PDU, data, (size_t)len, &err) < 0 || !v) {
        cevent_inc(&n->counters, CEV_S1_ASN1_DECODE_ERROR);
        // The node's counters may be chained to a second set, which then counts the same error.
        if (n->counters.next)
            cevent_inc(n->counters.next, CEV_S1_ASN1_DECODE_ERROR);
        s1_log(n, 1, "ASN1 decode error at %d: %s\n", (int)err.bit_pos, err.message);
        s1ap_log_pdu(net->host.log, 0, &n->sctp.remote_addr, data, len);
        S1apErrorReport r = {};
        r.cause_group = 3; // protocol
        r.cause_value = 0; // transfer-syntax-error
        enb_send_s1ap_error_indication(n, s1ap_answer_stream(n, stream), &r);
        return 0;
    }
    S1ap_S1AP_PDU *pdu = static_cast<S1ap_S1AP_PDU *>(v);
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    s1ap_log_pdu(net->host.log, 0, &n->sctp.remote_addr, data, len);
    s1ap_count_pdu(&n->counters, pdu);
    int ret = 0;
    const int kind = (int)p->choice, code = (int)p->msg.code;
    static const char *const kinds[3] = {"initiatingMessage", "successfulOutcome",
                                         "unsuccessfulOutcome"};
    // Code 17 with an outcome kind is the answer to our own setup request, the one thing accepted
    // before setup_done; other messages arriving earlier are logged and dropped.
    const bool setup_answer = code == 17 && (kind == 1 || kind == 2);
    if (!n->setup_done && !setup_answer) {
        s1_log(n, 1, "Unexpected message before setup\n");
    } else if (kind > 2) {
        s1_log(n, 1, "unsupported message type\n");
    } else if (!p->msg.value.type || !p->msg.value.value) {
        // kinds has three entries, and the test for kind above 2 has to stay ahead of this lookup
        // to keep the index in range.
        s1_log(n, 1, "%s: unknown value type\n", kinds[kind]);
    } else if (host_ue_pdu(n, pdu, kind, code, stream)) {
        // handled by the base station's UE signalling
    } else if (kind == 0) {
        switch (code) {
        case 10:
            enb_recv_s1ap_paging(n, pdu);
            break;
        case 14:
            enb_recv_s1ap_reset(n, pdu, stream);
            break;
        case 30:
            enb_recv_s1ap_mme_configuration_update(n, pdu);
            break;
        case 34:
            enb_recv_s1ap_overload_start(n, pdu, stream);
            break;
        case 35:
            enb_recv_s1ap_overload_stop(n, pdu);
            break;
        case 36:
            enb_recv_s1ap_write_replace_warning_request(n, pdu, stream);
            break;
        case 43:
            enb_recv_s1ap_kill_request(n, pdu, stream);
            break;
        case 44:
            enb_recv_s1ap_downlink_ue_associated_lppa_transport(n, pdu, stream);
            break;
        case 46:
            enb_recv_s1ap_downlink_non_ue_associated_lppa_transport(n, pdu, stream);
            break;
        default:
            s1_log(n, 1, "initiatingMessage: unsupported procedure code=%d\n", code);
            break;
        }
    } else if (kind == 1) {
        // Codes 4, 14 and 29 are passed over without a log line; 29 acknowledges the ENB
        // Configuration Update sent by enb_send_s1ap_s1_setup_request.
        if (code == 17)
            ret = enb_recv_s1ap_s1_setup_response(n, pdu, stream);
        else if (code != 4 && code != 14 && code != 29)
            s1_log(n, 1, "successfulOutcome: unsupported procedure code=%d\n", code);
    } else {
        // A refused configuration update (29) is ignored quietly and the association stays up,
        // whereas a setup failure sets ret so that the caller stops reading.
        if (code == 17)
            ret = enb_recv_s1ap_s1_setup_failure(n, pdu);
        else if (code != 29)
            s1_log(n, 1, "unsuccessfulOutcome: unsupported procedure code=%d\n", code);
    }
    // The dispatcher owns the decoded PDU and frees it on every path after a successful decode.
    // Handlers may use pointers into it during the call but must copy whatever they keep, as
    // store_name and read_gummei do.
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return ret;
}
