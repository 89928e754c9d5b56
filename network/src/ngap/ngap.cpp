// NGAP interface management: the receive dispatcher of an AMF association,
// its events, NG Setup and its back-off, Error Indication, AMF configuration
// update, AMF status indication, NG Reset, overload and the AMF region set.
#include "network/ngap.h"
#include "network/xnap.h"

#include "../ap/ap_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "network/s1ap.h"

#include <initializer_list>
#include <string.h>

/* ---- Helpers ---- */

void
ng_log(CnNode *n, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    LogCtx *log = n->net->host.log;
    if (log && log->level[LOG_LAYER_NGAP] >= level) {
        lte_log_start(log, LOG_LAYER_NGAP, level);
        lte_vlog(log, format, ap);
        lte_log_stop(log);
    }
    va_end(ap);
}

uint16_t
ngap_answer_stream(CnNode *n, uint16_t stream)
{
    return n->out_streams && stream >= n->out_streams ? (uint16_t)(n->out_streams - 1) : stream;
}

void
ngap_send_free(CnNode *n, Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    if (!pdu)
        return;
    enb_send_ngap_pdu(n, pdu, stream);
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
}

void
ngap_report_init(NgapErrorReport *r, int code, int triggering, int criticality)
{
    memset(r, 0, sizeof(*r));
    r->procedure_code = code;
    r->triggering_message = triggering;
    r->procedure_criticality = criticality;
}

void
ngap_report_missing(NgapErrorReport *r, int ie_id)
{
    r->cause_group = NGAP_CAUSE_PROTOCOL;
    r->cause_value = NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
    r->diag_present = 1;
    r->ie_present = 1;
    r->ie_criticality = 0;
    r->ie_id = ie_id;
    r->ie_type_of_error = 1;
}

static const NgapHost *
host_of(const CnNode *n)
{
    return n->net->ngap;
}

static bool
is_ng(const CnNode *n)
{
    return n->type == CN_TYPE_AMF || n->type == CN_TYPE_AMF_NG_ENB;
}

/* ---- Identifiers and lists ---- */

int
ngap_get_ue_ngap_ids(uint64_t *amf, uint32_t *ran, NgapErrorReport *r, const ApIeList *ies)
{
    const auto *a =
            static_cast<const ASN1BigInt *>(ngap_find_ie(ies, 10, asn1_type_ngap_AMF_UE_NGAP_ID));
    const auto *u =
            static_cast<const uint32_t *>(ngap_find_ie(ies, 85, asn1_type_ngap_RAN_UE_NGAP_ID));
    bool have_amf = false;
    if (a && asn1_bigint_get_u64(a, amf) == 0 && *amf < (1ull << 40)) {
        have_amf = true;
        if (r)
            r->amf_ue_id = amf;
    } else if (r) {
        ngap_report_missing(r, 10);
    }
    if (u) {
        *ran = *u;
        if (r)
            r->ran_ue_id = ran;
    } else if (r) {
        ngap_report_missing(r, 85);
    }
    return have_amf && u ? 1 : 0;
}

int
ngap_get_guami(NgGuami *out, const Ngap_GUAMI *g)
{
    memset(out, 0, sizeof(*out));
    if (g->pLMNIdentity.len != 3 || g->aMFRegionID.len != 8 || g->aMFSetID.len != 10 ||
        g->aMFPointer.len != 6)
        return -1;
    ap_get_plmn(out->plmn, &g->pLMNIdentity);
    out->region_id = (uint8_t)get_bit_string(&g->aMFRegionID);
    out->set_id = (uint16_t)get_bit_string(&g->aMFSetID);
    out->pointer = (uint8_t)get_bit_string(&g->aMFPointer);
    return 0;
}

int
ngap_set_guami(Ngap_GUAMI *g, const NgGuami *in)
{
    if (ap_set_plmn(&g->pLMNIdentity, in->plmn) < 0 ||
        set_bit_string(&g->aMFRegionID, 8, in->region_id) < 0 ||
        set_bit_string(&g->aMFSetID, 10, in->set_id & 0x3FF) < 0 ||
        set_bit_string(&g->aMFPointer, 6, in->pointer & 0x3F) < 0)
        return -1;
    return 0;
}

int
ngap_get_s_nssai(CnSnssai *out, const Ngap_S_NSSAI *s)
{
    memset(out, 0, sizeof(*out));
    if (s->sST.len != 1 || (s->sD_present && s->sD.len != 3))
        return -1;
    out->sst = s->sST.buf[0];
    if (s->sD_present) {
        out->has_sd = 1;
        out->sd = get_octet_string(&s->sD);
    }
    return 0;
}

int
ngap_set_s_nssai(Ngap_S_NSSAI *s, const CnSnssai *in)
{
    if (asn1_set_octet_string_bytes(&s->sST, &in->sst, 1) < 0)
        return -1;
    if (in->has_sd) {
        s->sD_present = 1;
        if (ap_set_octet_string_u24(&s->sD, in->sd & 0xFFFFFF) < 0)
            return -1;
    }
    return 0;
}

static void
get_slices(CnSnssaiList *out, const Ngap_SliceSupportList *l)
{
    out->count = 0;
    for (uint64_t i = 0; i < l->count && out->count < CN_MAX_SNSSAI; i++)
        if (ngap_get_s_nssai(&out->item[out->count], &l->elems[i].s_NSSAI) == 0)
            out->count++;
}

void
ngap_get_served_guami_list(CnNode *n, const Ngap_ServedGUAMIList *l)
{
    CnServed *s = &n->served;
    tvk_free(s->guamis);
    s->guamis = nullptr;
    s->guami_count = 0;
    if (!l->count)
        return;
    s->guamis = tvk_new_array<CnGuami>(l->count);
    for (uint64_t i = 0; i < l->count; i++)
        if (ngap_get_guami(&s->guamis[s->guami_count], &l->elems[i].gUAMI) == 0)
            s->guami_count++;
}

void
ngap_get_plmn_support_list(CnNode *n, const Ngap_PLMNSupportList *l)
{
    CnServed *s = &n->served;
    tvk_free(s->plmn_support);
    s->plmn_support = nullptr;
    s->plmn_support_count = 0;
    if (!l->count)
        return;
    s->plmn_support = tvk_new_array<CnPlmnSupport>(l->count);
    for (uint64_t i = 0; i < l->count; i++) {
        const Ngap_PLMNSupportItem *it = &l->elems[i];
        if (it->pLMNIdentity.len != 3)
            continue;
        CnPlmnSupport *p = &s->plmn_support[s->plmn_support_count++];
        memset(p, 0, sizeof(*p));
        ap_get_plmn(p->plmn, &it->pLMNIdentity);
        get_slices(&p->snssai, &it->sliceSupportList);
        if (it->iE_Extensions_present) {
            const auto *npn = static_cast<const Ngap_NPN_Support *>(
                    ngap_find_ie(reinterpret_cast<const ApIeList *>(&it->iE_Extensions), 258,
                                 asn1_type_ngap_NPN_Support));
            if (npn && npn->choice == 0 && npn->u.sNPN.len == 44) {
                p->has_nid = 1;
                p->nid = asn1_bit_string_to_int(&npn->u.sNPN);
            }
        }
    }
}

void
ngap_clear_overload(CnNode *n)
{
    cn_served_clear_overload(&n->served);
}

static void
store_name(CnNode *n, const ASN1OctetString *name)
{
    tvk_free(n->name);
    n->name = static_cast<char *>(tvk_malloc(name->len + 1));
    if (name->len)
        memcpy(n->name, name->buf, name->len);
    n->name[name->len] = 0;
}

/* ---- AMF regions ---- */

void
enb_update_amf_regions(EnbNetwork *net)
{
    NgapHost *h = net->ngap;
    if (!h)
        return;
    NgAmfRegion set[NGAP_MAX_AMF_REGIONS];
    int count = 0;
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if (!is_ng(n) || !n->setup_done)
            continue;
        for (int i = 0; i < n->served.guami_count; i++) {
            const CnGuami *g = &n->served.guamis[i];
            bool have = false;
            for (int k = 0; k < count && !have; k++)
                have = !memcmp(set[k].plmn, g->plmn, 3) && set[k].region_id == g->region_id;
            if (!have && count < NGAP_MAX_AMF_REGIONS) {
                memcpy(set[count].plmn, g->plmn, 3);
                set[count].region_id = g->region_id;
                count++;
            }
        }
    }
    if (count == h->region_count && !memcmp(set, h->regions, sizeof(NgAmfRegion) * (size_t)count))
        return;
    NgAmfRegion prev[NGAP_MAX_AMF_REGIONS];
    const int prev_count = h->region_count;
    memcpy(prev, h->regions, sizeof(NgAmfRegion) * (size_t)prev_count);
    memcpy(h->regions, set, sizeof(NgAmfRegion) * (size_t)count);
    h->region_count = count;
    if (h->ops.amf_regions_changed)
        h->ops.amf_regions_changed(h->opaque, prev, prev_count);
}

/* ---- Error Indication ---- */

void
enb_send_ngap_error_indication(CnNode *n, uint16_t stream, const NgapErrorReport *r)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, 9, asn1_type_ngap_ErrorIndication, 1);
    if (!pdu)
        return;
    ApIeList *ies = ngap_pdu_ies(pdu);
    if (r->amf_ue_id)
        ngap_add_amf_ue_ngap_id(ies, *r->amf_ue_id, 1);
    if (r->ran_ue_id)
        ngap_add_ran_ue_ngap_id(ies, *r->ran_ue_id, 1);
    if (auto *c = static_cast<Ngap_Cause *>(ngap_add_ie(ies, 15, asn1_type_ngap_Cause, 1))) {
        c->choice = r->cause_group;
        c->u.radioNetwork = r->cause_value;
    }
    if (r->diag_present) {
        ApCritDiag d = {};
        d.has_procedure_code = d.has_triggering_message = d.has_procedure_criticality = 1;
        d.procedure_code = (uint32_t)r->procedure_code;
        d.triggering_message = (uint32_t)r->triggering_message;
        d.procedure_criticality = (uint32_t)r->procedure_criticality;
        if (r->ie_present) {
            d.ie_count = 1;
            d.ies[0].criticality = (uint32_t)r->ie_criticality;
            d.ies[0].id = (uint32_t)r->ie_id;
            d.ies[0].type_of_error = (uint32_t)r->ie_type_of_error;
        }
        ngap_add_criticality_diagnostics(ies, &d);
    }
    ngap_send_free(n, pdu, ngap_answer_stream(n, stream));
}

static void
refuse(CnNode *n, uint16_t stream, const NgapErrorReport *r, const char *what)
{
    ng_log(n, 1, "%s", what);
    enb_send_ngap_error_indication(n, stream, r);
}

/* ---- NG Setup ---- */

int
ngap_add_broadcast_plmn_item(Ngap_BroadcastPLMNList *list, const uint64_t *nid,
                             const CnSnssai *snssai, int snssai_count, const uint8_t plmn[3])
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&list->elems), sizeof(*list->elems),
                         &list->capacity, list->count + 1, 1) < 0)
        return -1;
    Ngap_BroadcastPLMNItem *it = &list->elems[list->count++];
    if (ap_set_plmn(&it->pLMNIdentity, plmn) < 0)
        return -1;
    Ngap_SliceSupportList *sl = &it->tAISliceSupportList;
    for (int i = 0; i < snssai_count; i++) {
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&sl->elems), sizeof(*sl->elems),
                             &sl->capacity, sl->count + 1, 1) < 0 ||
            ngap_set_s_nssai(&sl->elems[sl->count++].s_NSSAI, &snssai[i]) < 0)
            return -1;
    }
    if (nid) {
        auto *ext = reinterpret_cast<ApIeList *>(&it->iE_Extensions);
        auto *npn = static_cast<Ngap_NPN_Support *>(
                ngap_add_ie(ext, 258, asn1_type_ngap_NPN_Support, 0));
        if (!npn)
            return -1;
        npn->choice = 0;
        if (asn1_set_bit_string_int(&npn->u.sNPN, 44, *nid & ((1ull << 44) - 1)) < 0)
            return -1;
        it->iE_Extensions_present = 1;
    }
    return 0;
}

int
ngap_add_supported_ta_items(Ngap_SupportedTAList *list, const NgTaEntry *tas, int count, int rat)
{
    for (int e = 0; e < count; e++) {
        const NgTaEntry *ta = &tas[e];
        Ngap_SupportedTAItem *it = nullptr;
        for (uint64_t k = 0; k < list->count && !it; k++)
            if (list->elems[k].tAC.len == 3 && get_octet_string(&list->elems[k].tAC) == ta->tac)
                it = &list->elems[k];
        if (!it) {
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&list->elems), sizeof(*list->elems),
                                 &list->capacity, list->count + 1, 1) < 0)
                return -1;
            it = &list->elems[list->count++];
            if (ap_set_octet_string_u24(&it->tAC, ta->tac & 0xFFFFFF) < 0)
                return -1;
            if (rat >= 0) {
                auto *ext = reinterpret_cast<ApIeList *>(&it->iE_Extensions);
                auto *v = static_cast<uint32_t *>(
                        ngap_add_ie(ext, 179, asn1_type_ngap_RAT_Information, 0));
                if (!v)
                    return -1;
                *v = (uint32_t)rat;
                it->iE_Extensions_present = 1;
            }
        }
        for (int p = 0; p < ta->plmn_count; p++) {
            bool have = false;
            for (uint64_t k = 0; k < it->broadcastPLMNList.count && !have; k++) {
                uint8_t q[3];
                ap_get_plmn(q, &it->broadcastPLMNList.elems[k].pLMNIdentity);
                have = !memcmp(q, ta->plmns[p], 3);
            }
            if (have)
                continue;
            if (ngap_add_broadcast_plmn_item(&it->broadcastPLMNList,
                                             ta->has_nid ? &ta->nid : nullptr, ta->snssai.item,
                                             ta->snssai.count, ta->plmns[p]) < 0)
                return -1;
        }
    }
    return 0;
}

// GlobalRANNodeID of an ng-eNB: the ngENB-ID choice follows the eNB identity
// kind; a home eNB is announced as a 20-bit macro identity.
static int
set_global_ng_enb_id(Ngap_GlobalRANNodeID *g, const NgapHost *h)
{
    g->choice = 1;
    Ngap_GlobalNgENB_ID *e = &g->u.globalNgENB_ID;
    if (ap_set_plmn(&e->pLMNIdentity, h->plmn) < 0)
        return -1;
    switch (h->enb_id_kind) {
    case 0:
        e->ngENB_ID.choice = 1;
        return set_bit_string(&e->ngENB_ID.u.shortMacroNgENB_ID, 18, h->enb_id & 0x3FFFF);
    case 2:
        e->ngENB_ID.choice = 2;
        return set_bit_string(&e->ngENB_ID.u.longMacroNgENB_ID, 21, h->enb_id & 0x1FFFFF);
    case 1:
    case 3:
        e->ngENB_ID.choice = 0;
        return set_bit_string(&e->ngENB_ID.u.macroNgENB_ID, 20, h->enb_id & 0xFFFFF);
    default:
        return -1;
    }
}

// GlobalRANNodeID of the gNB: the gNB-ID as a bit string of its
// configured length.
static int
set_global_gnb_id(Ngap_GlobalRANNodeID *g, const NgapHost *h)
{
    g->choice = 0;
    Ngap_GlobalGNB_ID *e = &g->u.globalGNB_ID;
    if (h->gnb_id_bits < 22 || h->gnb_id_bits > 32 ||
        ap_set_plmn(&e->pLMNIdentity, h->gnb_plmn) < 0)
        return -1;
    e->gNB_ID.choice = 0;
    return asn1_set_bit_string_int(&e->gNB_ID.u.gNB_ID, h->gnb_id_bits,
                                   h->gnb_id & ((1ull << h->gnb_id_bits) - 1));
}

void
enb_send_ngap_ng_setup_request(CnNode *n)
{
    const NgapHost *h = host_of(n);
    if (!h)
        return;
    const bool gnb = n->type == CN_TYPE_AMF;
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, 21, asn1_type_ngap_NGSetupRequest, 0);
    if (!pdu)
        return;
    ApIeList *ies = ngap_pdu_ies(pdu);
    auto *g = static_cast<Ngap_GlobalRANNodeID *>(
            ngap_add_ie(ies, 27, asn1_type_ngap_GlobalRANNodeID, 0));
    bool ok = g && (gnb ? set_global_gnb_id(g, h) : set_global_ng_enb_id(g, h)) == 0;
    const char *node_name = gnb ? h->gnb_name : h->enb_name;
    if (ok && node_name) {
        auto *name =
                static_cast<ASN1OctetString *>(ngap_add_ie(ies, 82, asn1_type_ngap_RANNodeName, 1));
        ok = name && asn1_set_octet_string_bytes(name, reinterpret_cast<const uint8_t *>(node_name),
                                                 strlen(node_name)) == 0;
    }
    auto *tas = ok ? static_cast<Ngap_SupportedTAList *>(
                             ngap_add_ie(ies, 102, asn1_type_ngap_SupportedTAList, 0))
                   : nullptr;
    ok = tas != nullptr;
    if (gnb) {
        // The NR cells' PLMN information entries; a non-terrestrial cell
        // tells its orbit.
        for (int i = 0; ok && i < h->nr_cell_count; i++) {
            const NgapNrCell *c = &h->nr_cells[i];
            ok = ngap_add_supported_ta_items(tas, c->tas, c->ta_count, c->rat) == 0;
        }
    } else {
        for (int pass = 0; ok && pass < 2; pass++)
            for (int i = 0; ok && i < h->cell_count; i++) {
                const NgapCell *c = &h->cells[i];
                if ((pass == 0) == (c->nb != 0) || (c->nb && c->ntn))
                    continue;
                ok = ngap_add_supported_ta_items(tas, c->tas, c->ta_count, c->nb ? 1 : -1) == 0;
            }
    }
    if (ok) {
        auto *drx = static_cast<uint32_t *>(ngap_add_ie(ies, 21, asn1_type_ngap_PagingDRX, 1));
        ok = drx != nullptr;
        const int32_t v = gnb ? h->nr_default_paging_drx : h->default_paging_drx;
        if (drx)
            *drx = v >= 0 && v <= 3 ? (uint32_t)v : 0;
    }
    if (ok && !gnb && h->nb_default_paging_drx >= 0) {
        auto *nb = static_cast<uint32_t *>(
                ngap_add_ie(ies, 204, asn1_type_ngap_NB_IoT_DefaultPagingDRX, 1));
        ok = nb != nullptr;
        if (nb)
            *nb = (uint32_t)h->nb_default_paging_drx;
    }
    if (ok)
        enb_send_ngap_pdu(n, pdu, 0);
    else
        ng_log(n, 1, "NG setup request could not be built\n");
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
}

static int
enb_recv_ngap_ng_setup_response(CnNode *n, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    TVK_ASSERT(pdu->u.successfulOutcome.value.type == asn1_type_ngap_NGSetupResponse);
    const ApIeList *ies = ngap_pdu_ies(pdu);
    NgapErrorReport r;
    ngap_report_init(&r, 21, 1, 0);
    const auto *name =
            static_cast<const ASN1OctetString *>(ngap_find_ie(ies, 1, asn1_type_ngap_AMFName));
    const auto *guamis = static_cast<const Ngap_ServedGUAMIList *>(
            ngap_find_ie(ies, 96, asn1_type_ngap_ServedGUAMIList));
    const auto *plmns = static_cast<const Ngap_PLMNSupportList *>(
            ngap_find_ie(ies, 80, asn1_type_ngap_PLMNSupportList));
    bool ok = true;
    if (n->sctp.state != SCTP_STATE_CONNECTED) {
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_MESSAGE_NOT_COMPATIBLE;
        ok = false;
    } else if (!name) {
        ngap_report_missing(&r, 1);
        ok = false;
    } else if (!guamis) {
        ngap_report_missing(&r, 96);
        ok = false;
    } else if (!plmns) {
        ngap_report_missing(&r, 80);
        ok = false;
    }
    if (!ok) {
        refuse(n, stream, &r, "ignoring NG setup response\n");
        return 0;
    }
    store_name(n, name);
    ngap_get_served_guami_list(n, guamis);
    if (const auto *cap = static_cast<const uint32_t *>(
                ngap_find_ie(ies, 86, asn1_type_ngap_RelativeAMFCapacity)))
        n->relative_capacity = (uint8_t)*cap;
    ngap_get_plmn_support_list(n, plmns);
    n->setup_done = 1;
    enb_cn_update_cell_barring(n->type, n->net);
    enb_update_amf_regions(n->net);
    // The Xn peers wait for the first NG setup.
    xnap_connect_peers(n->net);
    return 0;
}

int32_t
ngap_setup_failure_delay(int32_t drawn, int time_to_wait)
{
    static const int32_t ttw_ms[6] = {1000, 2000, 5000, 10000, 20000, 60000};
    if (time_to_wait >= 0 && time_to_wait < 6 && drawn < ttw_ms[time_to_wait])
        return ttw_ms[time_to_wait];
    return drawn;
}

static int
enb_recv_ngap_ng_setup_failure(CnNode *n, const Ngap_NGAP_PDU *pdu)
{
    TVK_ASSERT(pdu->u.unsuccessfulOutcome.value.type == asn1_type_ngap_NGSetupFailure);
    const int32_t drawn = s1ap_draw_retry_delay(n->net);
    if (n->sctp.state != SCTP_STATE_CONNECTED) {
        ng_log(n, 1, "ignoring NG setup failure\n");
        return 0;
    }
    const auto *ttw = static_cast<const uint32_t *>(
            ngap_find_ie(ngap_pdu_ies(pdu), 107, asn1_type_ngap_TimeToWait));
    const int32_t delay = ngap_setup_failure_delay(drawn, ttw ? (int)*ttw : -1);
    ng_log(n, 2, "NG setup failure: retrying in %d ms\n", delay);
    sctp_close(&n->sctp, 1, 0);
    sctp_set_retry_delay(&n->sctp, delay, 1);
    return -1;
}

/* ---- AMF configuration update and status indication ---- */

static void
enb_recv_ngap_amf_configuration_update(CnNode *n, const Ngap_NGAP_PDU *pdu)
{
    TVK_ASSERT(pdu->u.initiatingMessage.value.type == asn1_type_ngap_AMFConfigurationUpdate);
    const ApIeList *ies = ngap_pdu_ies(pdu);
    if (const auto *name =
                static_cast<const ASN1OctetString *>(ngap_find_ie(ies, 1, asn1_type_ngap_AMFName)))
        store_name(n, name);
    const auto *guamis = static_cast<const Ngap_ServedGUAMIList *>(
            ngap_find_ie(ies, 96, asn1_type_ngap_ServedGUAMIList));
    if (guamis)
        ngap_get_served_guami_list(n, guamis);
    if (const auto *cap = static_cast<const uint32_t *>(
                ngap_find_ie(ies, 86, asn1_type_ngap_RelativeAMFCapacity)))
        n->relative_capacity = (uint8_t)*cap;
    if (const auto *plmns = static_cast<const Ngap_PLMNSupportList *>(
                ngap_find_ie(ies, 80, asn1_type_ngap_PLMNSupportList)))
        ngap_get_plmn_support_list(n, plmns);
    ngap_send_free(n,
                   ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, 0,
                                asn1_type_ngap_AMFConfigurationUpdateAcknowledge, 0),
                   0);
    if (guamis)
        enb_update_amf_regions(n->net);
}

static void
enb_recv_ngap_amf_status_indication(CnNode *n, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    TVK_ASSERT(pdu->u.initiatingMessage.value.type == asn1_type_ngap_AMFStatusIndication);
    const auto *l = static_cast<const Ngap_UnavailableGUAMIList *>(
            ngap_find_ie(ngap_pdu_ies(pdu), 120, asn1_type_ngap_UnavailableGUAMIList));
    if (!l) {
        NgapErrorReport r;
        ngap_report_init(&r, 1, 0, 1);
        ngap_report_missing(&r, 120);
        refuse(n, stream, &r, "ignoring AMF status indication\n");
        return;
    }
    const NgapHost *h = host_of(n);
    CnServed *s = &n->served;
    for (uint64_t i = 0; i < l->count; i++) {
        NgGuami g;
        if (ngap_get_guami(&g, &l->elems[i].gUAMI) < 0)
            continue;
        for (int k = 0; k < s->guami_count; k++) {
            const CnGuami *o = &s->guamis[k];
            if (memcmp(o->plmn, g.plmn, 3) || o->region_id != g.region_id ||
                o->set_id != g.set_id || o->pointer != g.pointer)
                continue;
            if (h && h->ops.release_cn_ues)
                h->ops.release_cn_ues(h->opaque, n, &g);
            memmove(&s->guamis[k], &s->guamis[k + 1],
                    sizeof(CnGuami) * (size_t)(s->guami_count - k - 1));
            if (--s->guami_count == 0) {
                tvk_free(s->guamis);
                s->guamis = nullptr;
            }
            break;
        }
    }
}

/* ---- NG Reset ---- */

static void
enb_recv_ngap_ng_reset(CnNode *n, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    TVK_ASSERT(pdu->u.initiatingMessage.value.type == asn1_type_ngap_NGReset);
    const auto *rt = static_cast<const Ngap_ResetType *>(
            ngap_find_ie(ngap_pdu_ies(pdu), 88, asn1_type_ngap_ResetType));
    if (!rt || rt->choice > 1) {
        NgapErrorReport r;
        ngap_report_init(&r, 20, 0, 0);
        ngap_report_missing(&r, 88);
        refuse(n, stream, &r, "ignoring NG reset\n");
        return;
    }
    const NgapHost *h = host_of(n);
    Ngap_NGAP_PDU *ack =
            ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, 20, asn1_type_ngap_NGResetAcknowledge, 0);
    if (rt->choice == 0) {
        if (h && h->ops.release_cn_ues)
            h->ops.release_cn_ues(h->opaque, n, nullptr);
    } else {
        const Ngap_UE_associatedLogicalNG_connectionList *l = &rt->u.partOfNG_Interface;
        for (uint64_t i = 0; i < l->count; i++) {
            const Ngap_UE_associatedLogicalNG_connectionItem *it = &l->elems[i];
            uint64_t amf = 0;
            const int64_t ran = it->rAN_UE_NGAP_ID_present ? (int64_t)it->rAN_UE_NGAP_ID : -1;
            const bool have_amf = it->aMF_UE_NGAP_ID_present &&
                                  asn1_bigint_get_u64(&it->aMF_UE_NGAP_ID, &amf) == 0;
            if (h && h->ops.reset_ue)
                h->ops.reset_ue(h->opaque, n, ran, have_amf ? (int64_t)amf : -1);
        }
        if (ack) {
            auto *copy = static_cast<Ngap_UE_associatedLogicalNG_connectionList *>(
                    ngap_add_ie(ngap_pdu_ies(ack), 111,
                                asn1_type_ngap_UE_associatedLogicalNG_connectionList, 1));
            if (copy)
                asn1_copy_value(asn1_type_ngap_UE_associatedLogicalNG_connectionList, copy, l);
        }
    }
    ngap_send_free(n, ack, 0);
}

/* ---- Overload ---- */

static void
enb_recv_ngap_overload_start(CnNode *n, const Ngap_NGAP_PDU *pdu)
{
    TVK_ASSERT(pdu->u.initiatingMessage.value.type == asn1_type_ngap_OverloadStart);
    ngap_clear_overload(n);
    CnServed *s = &n->served;
    const ApIeList *ies = ngap_pdu_ies(pdu);
    if (const auto *o = static_cast<const Ngap_OverloadResponse *>(
                ngap_find_ie(ies, 2, asn1_type_ngap_OverloadResponse)))
        ngap_get_overload_action(n->net, &s->overload_action, (int)o->choice,
                                 (int)o->u.overloadAction);
    if (const auto *t = static_cast<const uint32_t *>(
                ngap_find_ie(ies, 9, asn1_type_ngap_TrafficLoadReductionIndication)))
        s->overload_reduction = (float)*t / 100.0f;
    const auto *l = static_cast<const Ngap_OverloadStartNSSAIList *>(
            ngap_find_ie(ies, 49, asn1_type_ngap_OverloadStartNSSAIList));
    if (!l || !l->count)
        return;
    s->overload_slices = tvk_new_array<CnNgOverloadSlice>(l->count);
    for (uint64_t i = 0; i < l->count; i++) {
        const Ngap_OverloadStartNSSAIItem *it = &l->elems[i];
        CnNgOverloadSlice *e = &s->overload_slices[s->overload_slice_count++];
        memset(e, 0, sizeof(*e));
        for (uint64_t k = 0; k < it->sliceOverloadList.count && e->snssai.count < CN_MAX_SNSSAI;
             k++)
            if (ngap_get_s_nssai(&e->snssai.item[e->snssai.count],
                                 &it->sliceOverloadList.elems[k].s_NSSAI) == 0)
                e->snssai.count++;
        if (it->sliceOverloadResponse_present)
            ngap_get_overload_action(n->net, &e->action, (int)it->sliceOverloadResponse.choice,
                                     (int)it->sliceOverloadResponse.u.overloadAction);
        if (it->sliceTrafficLoadReductionIndication_present)
            e->reduction = (float)it->sliceTrafficLoadReductionIndication / 100.0f;
    }
}

/* ---- Association events ---- */

static void
ng_sctp_log(void *opaque, int level, const char *format, va_list ap)
{
    CnNode *n = static_cast<CnNode *>(opaque);
    LogCtx *log = n->net->host.log;
    if (!log || log->level[LOG_LAYER_NGAP] < level)
        return;
    lte_log_start(log, LOG_LAYER_NGAP, level);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
}

void
enb_ngap_event_cb(CnNode *n, SctpEvent *ev)
{
    EnbNetwork *net = n->net;
    switch (ev->kind) {
    case SCTP_EVENT_ACTIVE:
        sctp_set_retry_delay(&n->sctp, s1ap_draw_retry_delay(net), 0);
        break;
    case SCTP_EVENT_CONNECTED:
        n->out_streams = 2;
        n->next_stream = 1;
        enb_send_ngap_ng_setup_request(n);
        break;
    case SCTP_EVENT_CLOSED: {
        TVK_ASSERT(is_ng(n));
        const NgapHost *h = host_of(n);
        if (h && h->ops.release_cn_ues)
            h->ops.release_cn_ues(h->opaque, n, nullptr);
        enb_ngap_mbs_release_all(n);
        const bool was_set_up = n->setup_done;
        cn_served_clear(&n->served);
        tvk_free(n->name);
        n->name = nullptr;
        n->relative_capacity = 0;
        if (was_set_up) {
            n->setup_done = 0;
            enb_cn_update_cell_barring(n->type, net);
            enb_update_amf_regions(net);
        }
        break;
    }
    case SCTP_EVENT_DATA:
        if (enb_recv_ngap_pdu(n, ev->u.data.data, ev->u.data.len, ev->u.data.stream) < 0)
            ev->u.data.stop = 1;
        break;
    case SCTP_EVENT_NOTIF:
        sctp_comm_up_check(ev, &n->out_streams, ng_sctp_log, n);
        break;
    default:
        break;
    }
}

void
enb_ngap_install(EnbNetwork *net, NgapHost *host)
{
    net->ngap = host;
    if (!net->proto.cn_event)
        net->proto.cn_event = enb_cn_assoc_event;
}

/* ---- Warnings ---- */

// Copies IE @p id of @p src to @p dst (criticality reject). @return 0 or -1
static int
copy_ie(ApIeList *dst, const ApIeList *src, int id, const ASN1Type *type)
{
    const void *v = ngap_find_ie(src, id, type);
    void *copy = v ? ngap_add_ie(dst, id, type, 0) : nullptr;
    return copy && asn1_copy_value(type, copy, v) == 0 ? 0 : -1;
}

// The E-UTRA CGI of host cell @p c. @return 0 or -1
static int
set_cell_cgi(Ngap_EUTRA_CGI *cgi, const NgapHost *h, int c)
{
    if (ap_set_plmn(&cgi->pLMNIdentity, h->plmn) < 0)
        return -1;
    return set_bit_string(&cgi->eUTRACellIdentity, 28, h->cells[c].cell_id & 0xFFFFFFF);
}

// The NR CGI of NR host cell @p c: the gNB's PLMN. @return 0 or -1
static int
set_nr_cell_cgi(Ngap_NR_CGI *cgi, const NgapHost *h, int c)
{
    if (ap_set_plmn(&cgi->pLMNIdentity, h->gnb_plmn) < 0)
        return -1;
    return asn1_set_bit_string_int(&cgi->nRCellIdentity, 36,
                                   h->nr_cells[c].cell_id & 0xFFFFFFFFFull);
}

// Appends one zeroed item to an ASN.1 SEQUENCE OF. @return it, or null
template <typename L>
static auto
add_item(L *l) -> decltype(l->elems)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) != 0)
        return nullptr;
    return &l->elems[l->count++];
}

using WarningFn = uint64_t (*)(void *opaque, int kill, const Ngap_NGAP_PDU *request);

// The warning hook of the association's cells: the NR cells on the gNB
// association, the LTE cells on the ng-eNB one. Null when none.
static WarningFn
warning_op(const CnNode *n, const NgapHost *h)
{
    if (!h)
        return nullptr;
    return n->type == CN_TYPE_AMF ? h->ops.nr_warning : h->ops.warning;
}

// The cells the association's answers list: the NR cells, or the LTE cells
// (NB-IoT carriers are no broadcast area).
static int
warning_cell_count(const CnNode *n, const NgapHost *h)
{
    if (n->type == CN_TYPE_AMF)
        return h->nr_cell_count;
    int count = 0;
    for (int c = 0; c < h->cell_count; c++)
        count += !h->cells[c].nb;
    return count;
}

static void
enb_recv_ngap_write_replace_warning_request(CnNode *n, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = ngap_pdu_ies(pdu);
    static const struct {
        int id;
        const ASN1Type *type;
    } mandatory[4] = {{35, asn1_type_ngap_MessageIdentifier},
                      {95, asn1_type_ngap_SerialNumber},
                      {87, asn1_type_ngap_RepetitionPeriod},
                      {47, asn1_type_ngap_NumberOfBroadcastsRequested}};
    for (const auto &m : mandatory)
        if (!ngap_find_ie(ies, m.id, m.type)) {
            NgapErrorReport r;
            ngap_report_init(&r, 51, 0, 0);
            ngap_report_missing(&r, m.id);
            refuse(n, stream, &r, "ignoring write replacing warning request\n");
            return;
        }
    const NgapHost *h = host_of(n);
    if (WarningFn op = warning_op(n, h))
        op(h->opaque, 0, pdu);
    // The answer lists every cell of the node, whether it started the
    // warning or already broadcast it.
    Ngap_NGAP_PDU *resp =
            ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, 51, asn1_type_ngap_WriteReplaceWarningResponse, 0);
    if (!resp)
        return;
    ApIeList *out = ngap_pdu_ies(resp);
    bool ok = copy_ie(out, ies, 35, asn1_type_ngap_MessageIdentifier) == 0 &&
              copy_ie(out, ies, 95, asn1_type_ngap_SerialNumber) == 0;
    if (ok && h && warning_cell_count(n, h) > 0) {
        auto *area = static_cast<Ngap_BroadcastCompletedAreaList *>(
                ngap_add_ie(out, 13, asn1_type_ngap_BroadcastCompletedAreaList, 1));
        ok = area != nullptr;
        if (ok && n->type == CN_TYPE_AMF) {
            area->choice = 3; // cellIDBroadcastNR
            for (int c = 0; ok && c < h->nr_cell_count; c++) {
                auto *it = add_item(&area->u.cellIDBroadcastNR);
                ok = it && set_nr_cell_cgi(&it->nR_CGI, h, c) == 0;
            }
        } else if (ok) {
            area->choice = 0; // cellIDBroadcastEUTRA
            for (int c = 0; ok && c < h->cell_count; c++) {
                if (h->cells[c].nb)
                    continue;
                auto *it = add_item(&area->u.cellIDBroadcastEUTRA);
                ok = it && set_cell_cgi(&it->eUTRA_CGI, h, c) == 0;
            }
        }
    }
    if (!ok) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, resp);
        return;
    }
    ngap_send_free(n, resp, 0);
}

static void
enb_recv_ngap_pws_cancel_request(CnNode *n, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = ngap_pdu_ies(pdu);
    for (int id : {35, 95}) {
        if (ngap_find_ie(ies, id,
                         id == 35 ? asn1_type_ngap_MessageIdentifier : asn1_type_ngap_SerialNumber))
            continue;
        NgapErrorReport r;
        ngap_report_init(&r, 32, 0, 0);
        ngap_report_missing(&r, id);
        refuse(n, stream, &r, "ignoring PWS cancel request\n");
        return;
    }
    const NgapHost *h = host_of(n);
    const bool nr = n->type == CN_TYPE_AMF;
    const WarningFn op = warning_op(n, h);
    uint64_t stopped = op ? op(h->opaque, 1, pdu) : 0;
    // Only the host's cells can be listed.
    const int count = h ? (nr ? h->nr_cell_count : h->cell_count) : 0;
    if (count < 64)
        stopped &= (1ull << count) - 1;
    Ngap_NGAP_PDU *resp =
            ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, 32, asn1_type_ngap_PWSCancelResponse, 0);
    if (!resp)
        return;
    ApIeList *out = ngap_pdu_ies(resp);
    bool ok = copy_ie(out, ies, 35, asn1_type_ngap_MessageIdentifier) == 0 &&
              copy_ie(out, ies, 95, asn1_type_ngap_SerialNumber) == 0;
    if (ok && stopped) {
        auto *area = static_cast<Ngap_BroadcastCancelledAreaList *>(
                ngap_add_ie(out, 12, asn1_type_ngap_BroadcastCancelledAreaList, 1));
        ok = area != nullptr;
        // cellIDCancelledNR or cellIDCancelledEUTRA
        if (ok)
            area->choice = nr ? 3 : 0;
        for (int c = 0; ok && c < count && c < 64; c++) {
            if (!(stopped >> c & 1))
                continue;
            if (nr) {
                auto *it = add_item(&area->u.cellIDCancelledNR);
                ok = it && set_nr_cell_cgi(&it->nR_CGI, h, c) == 0;
                if (ok)
                    it->numberOfBroadcasts = 0;
            } else {
                auto *it = add_item(&area->u.cellIDCancelledEUTRA);
                ok = it && set_cell_cgi(&it->eUTRA_CGI, h, c) == 0;
                if (ok)
                    it->numberOfBroadcasts = 0;
            }
        }
    }
    if (!ok) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, resp);
        return;
    }
    ngap_send_free(n, resp, 0);
}

/* ---- Dispatcher ---- */

// Procedures handed to the base station's UE signalling, by PDU kind.
static bool
is_ue_procedure(int kind, int code)
{
    switch (kind) {
    case 0:
        switch (code) {
        case 4:  // downlink NAS transport
        case 8:  // downlink UE associated NRPPa transport
        case 13: // handover request
        case 14: // initial context setup request
        case 26: // PDU session resource modify request
        case 28: // PDU session resource release command
        case 29: // PDU session resource setup request
        case 36: // reroute NAS request
        case 40: // UE context modification request
        case 41: // UE context release command
        case 43: // UE radio capability check request
        case 56: // UE information transfer
        case 64: // AMF CP relocation indication
        case 65: // connection establishment indication
            return true;
        default:
            return false;
        }
    case 1:
        return code == 12 || code == 25; // handover command, path switch acknowledge
    case 2:
        return code == 12 || code == 25;
    default:
        return false;
    }
}

// Mobility procedures handed to the base station, by PDU kind: handover
// resource allocation and the downlink RAN status transfer; the handover
// preparation outcomes, the cancel acknowledge and the path switch
// outcomes.
static bool
is_mobility_procedure(int kind, int code)
{
    switch (kind) {
    case 0:
        return code == 13 || code == 7;
    case 1:
        return code == 12 || code == 10 || code == 25;
    case 2:
        return code == 12 || code == 25;
    default:
        return false;
    }
}

int
enb_recv_ngap_pdu(CnNode *n, const uint8_t *data, int len, uint16_t stream)
{
    EnbNetwork *net = n->net;
    void *v = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    if (asn1_aper_decode(&v, asn1_type_ngap_NGAP_PDU, data, (size_t)len, &err) < 0 || !v) {
        if (v)
            asn1_free_value(asn1_type_ngap_NGAP_PDU, v);
        cevent_inc(&n->counters, CEV_NG_ASN1_DECODE_ERROR);
        if (n->counters.next)
            cevent_inc(n->counters.next, CEV_NG_ASN1_DECODE_ERROR);
        ng_log(n, 1, "ASN1 decode error at %d: %s\n", (int)err.bit_pos, err.message);
        ngap_log_pdu(net->host.log, 0, &n->sctp.remote_addr, data, len);
        NgapErrorReport r = {};
        r.cause_group = NGAP_CAUSE_PROTOCOL;
        r.cause_value = NGAP_PROT_TRANSFER_SYNTAX_ERROR;
        enb_send_ngap_error_indication(n, stream, &r);
        return 0;
    }
    Ngap_NGAP_PDU *pdu = static_cast<Ngap_NGAP_PDU *>(v);
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    ngap_log_pdu(net->host.log, 0, &n->sctp.remote_addr, data, len);
    ngap_count_pdu(&n->counters, pdu);
    int ret = 0;
    const int kind = (int)p->choice, code = (int)p->msg.code;
    static const char *const kinds[3] = {"initiatingMessage", "successfulOutcome",
                                         "unsuccessfulOutcome"};
    const bool setup_answer = code == 21 && (kind == 1 || kind == 2);
    const NgapHost *h = host_of(n);
    if (!n->setup_done && !setup_answer) {
        ng_log(n, 1, "Unexpected message before setup\n");
    } else if (kind > 2) {
        ng_log(n, 1, "unsupported message type\n");
    } else if (!p->msg.value.type || !p->msg.value.value) {
        ng_log(n, 1, "%s: unknown value type\n", kinds[kind]);
    } else if (is_mobility_procedure(kind, code) && h && h->ops.mobility_pdu &&
               h->ops.mobility_pdu(h->opaque, n, pdu, stream)) {
        // handled by the base station's mobility procedures
    } else if (is_ue_procedure(kind, code) && h && h->ops.ue_pdu &&
               h->ops.ue_pdu(h->opaque, n, pdu, stream)) {
        // handled by the base station's UE signalling
    } else if (kind == 0) {
        switch (code) {
        case 0:
            enb_recv_ngap_amf_configuration_update(n, pdu);
            break;
        case 1:
            enb_recv_ngap_amf_status_indication(n, pdu, stream);
            break;
        case 5: // Downlink non UE associated NRPPa transport
            if (h && h->ops.nrppa)
                h->ops.nrppa(h->opaque, n, pdu, stream);
            else
                ng_log(n, 1, "initiatingMessage: unsupported procedure code=%d\n", code);
            break;
        case 9: // Error Indication: accepted and ignored
            break;
        case 20:
            enb_recv_ngap_ng_reset(n, pdu, stream);
            break;
        case 22:
            enb_recv_ngap_overload_start(n, pdu);
            break;
        case 24:
            enb_recv_ngap_paging(n, pdu);
            break;
        case 32:
        case 51:
            // The warnings of a gNB association go to the NR cells: without
            // the base station's NR hook no answer claims a broadcast.
            if (n->type == CN_TYPE_AMF && !(h && h->ops.nr_warning))
                ng_log(n, 2, "warning request for the NR cells not handled\n");
            else if (code == 32)
                enb_recv_ngap_pws_cancel_request(n, pdu, stream);
            else
                enb_recv_ngap_write_replace_warning_request(n, pdu, stream);
            break;
        case 66: // broadcast session modification
        case 67: // broadcast session release
        case 68: // broadcast session setup
            enb_recv_ngap_mbs_broadcast(n, pdu);
            break;
        case 23:
            TVK_ASSERT(p->msg.value.type == asn1_type_ngap_OverloadStop);
            ngap_clear_overload(n);
            break;
        default:
            ng_log(n, 1, "initiatingMessage: unsupported procedure code=%d\n", code);
            break;
        }
    } else if (kind == 1) {
        if (code == 21)
            ret = enb_recv_ngap_ng_setup_response(n, pdu, stream);
        else if (code != 10 && code != 20 && code != 35)
            ng_log(n, 1, "successfulOutcome: unsupported procedure code=%d\n", code);
    } else {
        if (code == 21)
            ret = enb_recv_ngap_ng_setup_failure(n, pdu);
        else if (code != 35)
            ng_log(n, 1, "unsuccessfulOutcome: unsupported procedure code=%d\n", code);
    }
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
    return ret;
}
