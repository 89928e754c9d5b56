// Operator commands for the associations: console and remote-API lists of
// the S1, NG, X2, Xn and M2 associations, connection and switch-off, run-time
// addition and deletion of MME and AMF associations, S1 Reset, eNB
// Configuration Update and the PWS restart and failure indications
// (TS 36.413 8.7.1, 8.7.4, 8.13; TS 38.413 8.9.3, 8.9.4).
#include "enb/engine/enb_assoc_cmds.h"

#include "common/asn1.h"
#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_rrc/rrc.h"
#include "libcutils/list.h"
#include "libcutils/tvk_array.h"
#include "network/ap.h"
#include "network/network.h"
#include "network/s1ap.h"
#include "network/x2ap.h"

#include <string.h>

namespace
{

EnbCtx *
enb_of(MonCtx *mon)
{
    return static_cast<EnbCtx *>(mon_get_opaque(mon));
}

EnbCtx *
enb_of(ComRequest *req)
{
    return static_cast<EnbCtx *>(req->opaque);
}

bool
has_nr(const EnbNetwork *net)
{
    return net->host.has_nr != 0;
}

bool
has_lte_5gc(const EnbNetwork *net)
{
    return net->host.has_lte_5gc != 0;
}

bool
is_ng(const CnNode *n)
{
    return n->type == CN_TYPE_AMF || n->type == CN_TYPE_AMF_NG_ENB;
}

const char *
plmn_text(char *buf, const uint8_t plmn[3])
{
    return lte_plmn_to_str(buf, plmn);
}

/* ---- Core-network association choice ---- */

enum CnAction {
    CN_CONNECT,
    CN_SWITCH_OFF
};

void
cn_act(CnNode *n, CnAction a, const struct sockaddr_storage *addr)
{
    if (a == CN_CONNECT)
        sctp_connect(&n->sctp, addr);
    else
        sctp_close(&n->sctp, 0, 1);
}

// The NG association of @p type with the same address as @p n, ports compared.
CnNode *
ng_twin(EnbNetwork *net, const CnNode *n, CnType type)
{
    return cn_node_find(net, type, &n->sctp.remote_addr);
}

// The association an S1 or NG command with an address acts on, or null.
CnNode *
cn_lookup(EnbNetwork *net, bool ng, const struct sockaddr_storage *addr)
{
    if (!ng)
        return cn_node_find(net, CN_TYPE_MME, addr);
    CnNode *n = cn_node_find(net, CN_TYPE_AMF, addr);
    if (!n && has_lte_5gc(net))
        n = cn_node_find(net, CN_TYPE_AMF_NG_ENB, addr);
    return n;
}

// Acts on every association of the kind, or on the one of @p text.
// @return 0, -1 unparsable address, -2 unknown address
int
cn_command(EnbNetwork *net, bool ng, CnAction a, const char *text)
{
    if (!text) {
        CnNode *n, *t;
        list_for_each_entry_safe(n, t, &net->cn_list, link)
        {
            if (ng ? is_ng(n) : n->type == CN_TYPE_MME)
                cn_act(n, a, nullptr);
        }
        return 0;
    }
    struct sockaddr_storage addr;
    if (lte_parse_host_port(&addr, text, ng ? NGAP_PORT : S1AP_PORT) < 0)
        return -1;
    CnNode *n = cn_lookup(net, ng, &addr);
    if (!n)
        return -2;
    CnNode *twin = nullptr;
    if (n->type == CN_TYPE_AMF && has_lte_5gc(net))
        twin = ng_twin(net, n, CN_TYPE_AMF_NG_ENB);
    cn_act(n, a, &addr);
    if (twin)
        cn_act(twin, a, &addr);
    return 0;
}

int
mon_cn_command(MonCtx *mon, int argc, char **argv, bool ng, CnAction a)
{
    if (argc > 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    const int r = cn_command(enb_of(mon)->net, ng, a, argc == 2 ? argv[1] : nullptr);
    if (r == -1)
        mon_printf(mon, "invalid server address\n");
    else if (r == -2)
        mon_printf(mon, "unknown server address\n");
    return r < 0 ? -1 : 0;
}

void
com_cn_command(ComRequest *req, bool ng, CnAction a)
{
    const char *text = nullptr;
    if (json_get_string_field_opt(req->msg, "address", nullptr, &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    const int r = cn_command(enb_of(req)->net, ng, a, text);
    if (r == -1)
        com_msg_set_error(req, "invalid server address");
    else if (r == -2)
        com_msg_set_error(req, "unknown server address");
}

/* ---- Lists ---- */

void
print_cn_list(MonCtx *mon, EnbNetwork *net, CnType type, const char *title)
{
    mon_printf(mon, "%s connection state:\n", title);
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if (n->type != type)
            continue;
        sctp_print_status(mon, &n->sctp, n->setup_done, 0);
        if (n->setup_done) {
            char p[8];
            if (n->name)
                mon_printf(mon, " name=%s", n->name);
            if (type == CN_TYPE_MME) {
                for (int i = 0; i < n->served.plmn_count; i++)
                    mon_printf(mon, " PLMN=%s", plmn_text(p, n->served.plmns[i]));
            } else {
                for (int i = 0; i < n->served.plmn_support_count; i++)
                    mon_printf(mon, " PLMN=%s", plmn_text(p, n->served.plmn_support[i].plmn));
            }
        }
        mon_printf(mon, "\n");
    }
}

JSONValue *
cn_json(const CnNode *n)
{
    JSONValue *o = json_new_object();
    if (n->type == CN_TYPE_AMF_NG_ENB)
        json_object_set(o, "ng_enb", json_new_bool(1));
    char a[INET6_ADDRSTRLEN + 16];
    json_object_set(o, "address",
                    json_new_string(lte_sockaddr_to_str(a, sizeof(a), &n->sctp.remote_addr)));
    json_object_set(o, "state",
                    json_new_string(n->setup_done ? "setup_done" : sctp_state_name(&n->sctp)));
    if (n->setup_done) {
        if (n->name)
            json_object_set(o, "name", json_new_string(n->name));
        const int count =
                n->type == CN_TYPE_MME ? n->served.plmn_count : n->served.plmn_support_count;
        if (count > 0) {
            JSONValue *arr = json_new_array();
            char p[8];
            for (int i = 0; i < count; i++)
                json_array_push(
                        arr, json_new_string(plmn_text(
                                     p, n->type == CN_TYPE_MME ? n->served.plmns[i]
                                                               : n->served.plmn_support[i].plmn)));
            json_object_set(o, "plmn", arr);
        }
    }
    return o;
}

void
push_cn_list(JSONValue *arr, EnbNetwork *net, CnType type)
{
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if (n->type == type)
            json_array_push(arr, cn_json(n));
    }
}

/* ---- X2 and Xn peers ---- */

// Whether an NG association has reported its served PLMNs.
bool
ng_setup_reported(EnbNetwork *net)
{
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if (is_ng(n) && n->setup_done && n->served.plmn_support_count > 0)
            return true;
    }
    return false;
}

void
print_lte_rows(MonCtx *mon, const XNode *x)
{
    mon_printf(mon, "  PLMN   Cell_ID   TAC    dl_earfcn pci\n");
    const XServedCell *c;
    list_for_each_entry(c, &x->ncells, link)
    {
        if (c->kind != 0)
            continue;
        char p[8];
        mon_printf(mon, "  %-6s %#09x %#06x %9d %3d\n", plmn_text(p, c->plmn), c->cell_id,
                   (unsigned)c->tac, c->dl_earfcn, c->pci);
    }
}

void
print_nr_rows(MonCtx *mon, const XNode *x)
{
    mon_printf(mon, "  PLMN    Cell_ID   TAC      ssb_arfcn  pci\n");
    const XServedCell *c;
    list_for_each_entry(c, &x->ncells, link)
    {
        if (c->kind != 1)
            continue;
        char p[8];
        mon_printf(mon, "  %-6s %#10lx %#08x %9d %4d\n", plmn_text(p, c->plmn),
                   (unsigned long)c->cell_id, (unsigned)c->tac, c->dl_earfcn, c->pci);
    }
}

JSONValue *
x_json(const XNode *x)
{
    JSONValue *o = json_new_object();
    if (x->type == X_TYPE_XnAP_NG_ENB)
        json_object_set(o, "ng_enb", json_new_bool(1));
    char a[INET6_ADDRSTRLEN + 16];
    json_object_set(o, "addr",
                    json_new_string(lte_sockaddr_to_str(a, sizeof(a), &x->sctp.remote_addr)));
    JSONValue *cells = json_new_array();
    if (x->setup_done) {
        const XServedCell *c;
        list_for_each_entry(c, &x->ncells, link)
        {
            JSONValue *e = json_new_object();
            json_object_set(e, "cell_id", json_new_uint(c->cell_id));
            json_object_set(e, "tac", json_new_int(c->tac));
            json_object_set(e, c->kind == 1 ? "ssb_nr_arfcn" : "dl_earfcn",
                            json_new_int(c->dl_earfcn));
            json_object_set(e, "pci", json_new_int(c->pci));
            json_array_push(cells, e);
        }
    }
    json_object_set(o, "cells", cells);
    if (x->setup_done)
        json_object_set(o, "state", json_new_string("setup_done"));
    else if (x->sctp.state == SCTP_STATE_CONNECTING || x->sctp.state == SCTP_STATE_CONNECTED)
        json_object_set(o, "state", json_new_string(sctp_state_name(&x->sctp)));
    return o;
}

void
push_x_list(JSONValue *arr, EnbNetwork *net, XType type)
{
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type == type)
            json_array_push(arr, x_json(x));
    }
}

// Frees the X2 (or Xn) peers of @p addr. @return 0, -1 none found
int
x_disconnect(EnbNetwork *net, bool xn, const struct sockaddr_storage *addr)
{
    if (!xn) {
        XNode *x = x_node_find(net, addr, X_TYPE_X2AP);
        if (!x)
            return -1;
        x_node_free(x);
        return 0;
    }
    XNode *x = x_node_find(net, addr, X_TYPE_XnAP);
    if (x) {
        x_node_free(x);
        if (has_lte_5gc(net))
            if (XNode *e = x_node_find(net, addr, X_TYPE_XnAP_NG_ENB))
                x_node_free(e);
        return 0;
    }
    if (has_lte_5gc(net))
        if (XNode *e = x_node_find(net, addr, X_TYPE_XnAP_NG_ENB)) {
            x_node_free(e);
            return 0;
        }
    return -1;
}

void
xn_connect(EnbNetwork *net, const struct sockaddr_storage *addr)
{
    if (has_nr(net))
        x_node_connect(net, addr, X_TYPE_XnAP);
    if (has_lte_5gc(net))
        x_node_connect(net, addr, X_TYPE_XnAP_NG_ENB);
}

/* ---- M2 ---- */

bool
mbms_sa_configured(const EnbCtx *enb)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        const MbmsCellConfig *m = enb->lte_cells[i]->mbms;
        if (m && m->n_sai > 0)
            return true;
    }
    return false;
}

/* ---- UEs of an association ---- */

// A UE carried by @p node forgets its core-network identifiers and its
// RRC connection is released; the association is forgotten too, so that no
// later step of the release reaches a record that may be freed.
void
ue_leave_cn(LteUeCtx *ue, CnNode *node)
{
    ue->mme_ue_id_known = 0;
    ue->amf_ue_id_known = 0;
    ue->cn_ctx = 0;
    if (!ue_is_being_removed(&ue->c))
        enb_send_rrc_connection_release(&ue->c);
    if (ue->cn_node == node)
        ue->cn_node = nullptr;
}

void
release_node_ues(EnbCtx *enb, CnNode *node)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        UECommon *c, *t;
        list_for_each_entry_safe(c, t, &enb->lte_cells[i]->cell_common.ue_list, link)
        {
            if (c->type != UE_TYPE_LTE)
                continue;
            LteUeCtx *ue = lte_ue(c);
            if (ue->cn_node == node)
                ue_leave_cn(ue, node);
        }
    }
}

void
cn_delete(EnbCtx *enb, CnNode *node)
{
    release_node_ues(enb, node);
    cn_node_free(node);
}

/* ---- Request readers (never fatal) ---- */

bool
read_global_enb(const JSONValue *v, ApGlobalEnbId *id)
{
    if (!v || json_get_type(v) != JSON_TYPE_OBJECT)
        return false;
    LteGlobalNodeId g;
    if (lte_parse_global_enb_id(v, &g) < 0)
        return false;
    memcpy(id->plmn, g.plmn, 3);
    id->enb_type = g.kind;
    id->enb_id = g.id;
    return true;
}

// An array of 1 to 65535 objects {"plmn", "<name>" within [0, max]}.
bool
read_plmn_id_list(const JSONValue *msg, const char *list, const char *name, uint64_t max,
                  TvkArray<EnbPwsItem> &out)
{
    const JSONValue *arr = json_object_get(msg, list);
    if (!arr || json_get_type(arr) != JSON_TYPE_ARRAY)
        return false;
    const int n = json_array_length(arr);
    if (n < 1 || n > 65535)
        return false;
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(arr, i);
        EnbPwsItem p;
        int64_t v;
        if (!e || json_get_type(e) != JSON_TYPE_OBJECT || json_get_plmn(e, "plmn", p.plmn) < 0 ||
            json_get_int64_range(e, name, 0, (int64_t)max, &v) < 0)
            return false;
        p.id = (uint64_t)v;
        out.push_back(p);
    }
    return true;
}

// Optional "emergency_area_id_list": integers within [0, 0xFFFFFF].
// @return 1 present, 0 absent, -1 invalid
int
read_emergency_list(const JSONValue *msg, TvkArray<uint32_t> &out)
{
    const JSONValue *arr = json_object_get(msg, "emergency_area_id_list");
    if (!arr)
        return 0;
    if (json_get_type(arr) != JSON_TYPE_ARRAY)
        return -1;
    const int n = json_array_length(arr);
    if (n < 1 || n > 65535)
        return -1;
    for (int i = 0; i < n; i++) {
        int v;
        if (json_get_int_range_value(json_array_get(arr, i), 0, 0xFFFFFF, &v) < 0)
            return -1;
        out.push_back((uint32_t)v);
    }
    return 1;
}

template <typename T>
T *
grow(T **elems, uint64_t *count, uint64_t *capacity)
{
    if (asn1_seq_of_grow(reinterpret_cast<void **>(elems), sizeof(T), capacity, *count + 1, 1) < 0)
        return nullptr;
    return &(*elems)[(*count)++];
}

/* ---- S1AP builders ---- */

bool
s1_set_ecgi(S1ap_EUTRAN_CGI *c, const EnbPwsItem &p)
{
    return ap_set_plmn(&c->pLMNidentity, p.plmn) == 0 &&
           asn1_set_bit_string_int(&c->cell_ID, 28, p.id & 0xFFFFFFF) == 0;
}

bool
s1_add_global_enb(S1ap_S1AP_PDU *pdu, const ApGlobalEnbId *id)
{
    auto *g = static_cast<S1ap_Global_ENB_ID *>(
            s1ap_add_ie(s1ap_pdu_ies(pdu), 59, asn1_type_s1ap_Global_ENB_ID, 0));
    return g && s1ap_set_global_enb_id(g, id) == 0;
}

} // namespace

S1ap_S1AP_PDU *
enb_s1ap_pws_pdu(int restart, const ApGlobalEnbId *enb_id, const EnbPwsItem *cells_p, int n_cells,
                 const EnbPwsItem *tais_p, int n_tais, const uint32_t *em_p, int n_em)
{
    S1ap_S1AP_PDU *pdu = restart ? s1ap_new_pdu(AP_INITIATING_MESSAGE, 49,
                                                asn1_type_s1ap_PWSRestartIndication, 1)
                                 : s1ap_new_pdu(AP_INITIATING_MESSAGE, 51,
                                                asn1_type_s1ap_PWSFailureIndication, 1);
    if (!pdu)
        return nullptr;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = true;
    // ECGIListForRestart and PWSfailedECGIList share their layout.
    auto *l = static_cast<S1ap_ECGIListForRestart *>(
            restart ? s1ap_add_ie(ies, 182, asn1_type_s1ap_ECGIListForRestart, 0)
                    : s1ap_add_ie(ies, 222, asn1_type_s1ap_PWSfailedECGIList, 0));
    ok = l != nullptr;
    for (size_t i = 0; ok && i < (size_t)n_cells; i++) {
        S1ap_EUTRAN_CGI *c = grow(&l->elems, &l->count, &l->capacity);
        ok = c && s1_set_ecgi(c, cells_p[i]);
    }
    ok = ok && s1_add_global_enb(pdu, enb_id);
    if (ok && restart) {
        auto *t = static_cast<S1ap_TAIListForRestart *>(
                s1ap_add_ie(ies, 188, asn1_type_s1ap_TAIListForRestart, 0));
        ok = t != nullptr;
        for (size_t i = 0; ok && i < (size_t)n_tais; i++) {
            S1ap_TAI *e = grow(&t->elems, &t->count, &t->capacity);
            ok = e && ap_set_plmn(&e->pLMNidentity, tais_p[i].plmn) == 0 &&
                 ap_set_octet_string_u16(&e->tAC, (uint32_t)tais_p[i].id) == 0;
        }
        if (ok && n_em >= 0) {
            auto *em = static_cast<S1ap_EmergencyAreaIDListForRestart *>(
                    s1ap_add_ie(ies, 190, asn1_type_s1ap_EmergencyAreaIDListForRestart, 0));
            ok = em != nullptr;
            for (size_t i = 0; ok && i < (size_t)n_em; i++) {
                ASN1OctetString *e = grow(&em->elems, &em->count, &em->capacity);
                ok = e && ap_set_octet_string_u24(e, em_p[i]) == 0;
            }
        }
    }
    if (!ok) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return nullptr;
    }
    return pdu;
}

/* ---- NGAP builders ---- */

namespace
{

bool
ng_set_global_gnb(Ngap_GlobalRANNodeID *g, const LteGlobalNodeId *id)
{
    g->choice = 0;
    return ap_set_plmn(&g->u.globalGNB_ID.pLMNIdentity, id->plmn) == 0 &&
           asn1_set_bit_string_int(&g->u.globalGNB_ID.gNB_ID.u.gNB_ID, id->kind, id->id) == 0;
}

} // namespace

Ngap_NGAP_PDU *
enb_ngap_pws_pdu(int restart, const LteGlobalNodeId *gnb, const EnbPwsItem *cells_p, int n_cells,
                 const EnbPwsItem *tais_p, int n_tais, const uint32_t *em_p, int n_em)
{
    Ngap_NGAP_PDU *pdu = restart ? ngap_new_pdu(AP_INITIATING_MESSAGE, 34,
                                                asn1_type_ngap_PWSRestartIndication, 1)
                                 : ngap_new_pdu(AP_INITIATING_MESSAGE, 33,
                                                asn1_type_ngap_PWSFailureIndication, 1);
    if (!pdu)
        return nullptr;
    ApIeList *ies = ngap_pdu_ies(pdu);
    // CellIDListForRestart and PWSFailedCellIDList: the NR CGI alternative.
    auto *cl = static_cast<Ngap_CellIDListForRestart *>(
            restart ? ngap_add_ie(ies, 16, asn1_type_ngap_CellIDListForRestart, 0)
                    : ngap_add_ie(ies, 81, asn1_type_ngap_PWSFailedCellIDList, 0));
    bool ok = cl != nullptr;
    if (ok) {
        cl->choice = 1;
        Ngap_NR_CGIList *l = &cl->u.nR_CGIListforRestart;
        for (size_t i = 0; ok && i < (size_t)n_cells; i++) {
            Ngap_NR_CGI *c = grow(&l->elems, &l->count, &l->capacity);
            ok = c && ngap_set_nr_cgi(c, cells_p[i].plmn, cells_p[i].id) == 0;
        }
    }
    if (ok) {
        auto *g = static_cast<Ngap_GlobalRANNodeID *>(
                ngap_add_ie(ies, 27, asn1_type_ngap_GlobalRANNodeID, 0));
        ok = g && ng_set_global_gnb(g, gnb);
    }
    if (ok && restart) {
        auto *t = static_cast<Ngap_TAIListForRestart *>(
                ngap_add_ie(ies, 104, asn1_type_ngap_TAIListForRestart, 0));
        ok = t != nullptr;
        for (size_t i = 0; ok && i < (size_t)n_tais; i++) {
            Ngap_TAI *e = grow(&t->elems, &t->count, &t->capacity);
            ok = e && ap_set_plmn(&e->pLMNIdentity, tais_p[i].plmn) == 0 &&
                 ap_set_octet_string_u24(&e->tAC, (uint32_t)tais_p[i].id) == 0;
        }
        if (ok && n_em >= 0) {
            auto *em = static_cast<Ngap_EmergencyAreaIDListForRestart *>(
                    ngap_add_ie(ies, 23, asn1_type_ngap_EmergencyAreaIDListForRestart, 0));
            ok = em != nullptr;
            for (size_t i = 0; ok && i < (size_t)n_em; i++) {
                ASN1OctetString *e = grow(&em->elems, &em->count, &em->capacity);
                ok = e && ap_set_octet_string_u24(e, em_p[i]) == 0;
            }
        }
    }
    if (!ok) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return nullptr;
    }
    return pdu;
}

namespace
{

// The MME association named by "addr" (default port), or null.
CnNode *
request_mme(ComRequest *req)
{
    const char *text;
    struct sockaddr_storage addr;
    if (json_get_string_field(req->msg, "addr", &text) < 0 ||
        lte_parse_host_port(&addr, text, S1AP_PORT) < 0)
        return nullptr;
    return cn_node_find(enb_of(req)->net, CN_TYPE_MME, &addr);
}

void
s1_pws(ComRequest *req, bool restart)
{
    const char *err = restart ? "Ignoring enb_pws_restart\n" : "Ignoring enb_pws_failure\n";
    CnNode *n = request_mme(req);
    ApGlobalEnbId id;
    TvkVec<EnbPwsItem> cells, tais;
    TvkVec<uint32_t> em;
    int em_present = 0;
    if (!n || !read_global_enb(json_object_get(req->msg, "enb"), &id) ||
        !read_plmn_id_list(req->msg, "cell_id_list", "cell_id", 0xFFFFFFF, cells) ||
        (restart && (!read_plmn_id_list(req->msg, "tai_list", "tac", 0xFFFF, tais) ||
                     (em_present = read_emergency_list(req->msg, em)) < 0))) {
        com_msg_set_error(req, "%s", err);
        return;
    }
    S1ap_S1AP_PDU *pdu =
            enb_s1ap_pws_pdu(restart, &id, cells.data(), (int)cells.size(), tais.data(),
                             (int)tais.size(), em.data(), em_present ? (int)em.size() : -1);
    if (!pdu) {
        com_msg_set_error(req, "%s", err);
        return;
    }
    enb_send_s1ap_pdu(n, pdu, 0);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

void
ng_pws(ComRequest *req, bool restart)
{
    const char *err = restart ? "Ignoring gnb_pws_restart\n" : "Ignoring gnb_pws_failure\n";
    const char *text;
    struct sockaddr_storage addr;
    CnNode *n = nullptr;
    if (json_get_string_field(req->msg, "addr", &text) == 0 &&
        lte_parse_host_port(&addr, text, NGAP_PORT) == 0)
        n = cn_node_find(enb_of(req)->net, CN_TYPE_AMF, &addr);
    LteGlobalNodeId gnb;
    TvkVec<EnbPwsItem> cells, tais;
    TvkVec<uint32_t> em;
    int em_present = 0;
    const JSONValue *g = json_object_get(req->msg, "gnb");
    if (!n || !g || json_get_type(g) != JSON_TYPE_OBJECT || lte_parse_global_gnb_id(g, &gnb) < 0 ||
        !read_plmn_id_list(req->msg, "nr_cell_id_list", "cell_id", 0xFFFFFFFFFull, cells) ||
        (restart && (!read_plmn_id_list(req->msg, "tai_list", "tac", 0xFFFFFF, tais) ||
                     (em_present = read_emergency_list(req->msg, em)) < 0))) {
        com_msg_set_error(req, "%s", err);
        return;
    }
    Ngap_NGAP_PDU *pdu =
            enb_ngap_pws_pdu(restart, &gnb, cells.data(), (int)cells.size(), tais.data(),
                             (int)tais.size(), em.data(), em_present ? (int)em.size() : -1);
    if (!pdu) {
        com_msg_set_error(req, "%s", err);
        return;
    }
    enb_send_ngap_pdu(n, pdu, 0);
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
}

} // namespace

/* ---- S1 Reset ---- */

int
enb_s1_reset_send(EnbCtx *enb, CnNode *node, int all)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, 14, asn1_type_s1ap_Reset, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    auto *cause = static_cast<S1ap_Cause *>(s1ap_add_ie(ies, 2, asn1_type_s1ap_Cause, 1));
    auto *rt = static_cast<S1ap_ResetType *>(s1ap_add_ie(ies, 92, asn1_type_s1ap_ResetType, 0));
    if (!cause || !rt) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return -1;
    }
    cause->choice = S1AP_CAUSE_GROUP_MISC;
    cause->u.misc = S1AP_CAUSE_MISC_OM_INTERVENTION;
    int items = 0;
    if (all) {
        rt->choice = 0;
        rt->u.s1_Interface = 0;
        release_node_ues(enb, node);
    } else {
        rt->choice = 1;
        auto *list = reinterpret_cast<ApIeList *>(&rt->u.partOfS1_Interface);
        for (int i = 0; i < enb->lte_cell_count && items < ENB_S1_RESET_MAX_ITEMS; i++) {
            UECommon *c, *t;
            list_for_each_entry_safe(c, t, &enb->lte_cells[i]->cell_common.ue_list, link)
            {
                if (items >= ENB_S1_RESET_MAX_ITEMS)
                    break;
                if (c->type != UE_TYPE_LTE || lte_ue(c)->cn_node != node)
                    continue;
                LteUeCtx *ue = lte_ue(c);
                auto *item = static_cast<S1ap_UE_associatedLogicalS1_ConnectionItem *>(s1ap_add_ie(
                        list, 91, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, 1));
                if (!item)
                    break;
                if (ue->mme_ue_id_known) {
                    item->mME_UE_S1AP_ID_present = 1;
                    item->mME_UE_S1AP_ID = ue->mme_ue_id;
                }
                item->eNB_UE_S1AP_ID_present = 1;
                item->eNB_UE_S1AP_ID = (uint32_t)c->enb_ue_id;
                items++;
                ue->mme_ue_id_known = 0;
                ue->cn_ctx = 0;
                if (!ue_is_being_removed(c))
                    enb_send_rrc_connection_release(c);
            }
        }
        if (items == 0) {
            asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
            return -1;
        }
    }
    enb_send_s1ap_pdu(node, pdu, 0);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return items;
}

/* ---- Console ---- */

int
enb_mon_cnconnect(MonCtx *mon, int, char **)
{
    EnbNetwork *net = enb_of(mon)->net;
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link) sctp_connect(&n->sctp, nullptr);
    return 0;
}

int
enb_mon_s1(MonCtx *mon, int, char **)
{
    print_cn_list(mon, enb_of(mon)->net, CN_TYPE_MME, "eNB S1");
    return 0;
}

int
enb_mon_s1connect(MonCtx *mon, int argc, char **argv)
{
    return mon_cn_command(mon, argc, argv, false, CN_CONNECT);
}

int
enb_mon_s1disconnect(MonCtx *mon, int argc, char **argv)
{
    return mon_cn_command(mon, argc, argv, false, CN_SWITCH_OFF);
}

int
enb_mon_ng(MonCtx *mon, int, char **)
{
    EnbNetwork *net = enb_of(mon)->net;
    if (has_nr(net))
        print_cn_list(mon, net, CN_TYPE_AMF, "gNB NG");
    if (has_lte_5gc(net))
        print_cn_list(mon, net, CN_TYPE_AMF_NG_ENB, "ng-eNB NG");
    return 0;
}

int
enb_mon_ngconnect(MonCtx *mon, int argc, char **argv)
{
    return mon_cn_command(mon, argc, argv, true, CN_CONNECT);
}

int
enb_mon_ngdisconnect(MonCtx *mon, int argc, char **argv)
{
    return mon_cn_command(mon, argc, argv, true, CN_SWITCH_OFF);
}

int
enb_mon_x2(MonCtx *mon, int, char **)
{
    EnbNetwork *net = enb_of(mon)->net;
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type != X_TYPE_X2AP)
            continue;
        sctp_print_status(mon, &x->sctp, x->setup_done, 0);
        if (!x->setup_done) {
            mon_printf(mon, "\n");
            continue;
        }
        char p[8];
        mon_printf(mon, " PLMN=%s eNB_ID=%#x\n", plmn_text(p, x->peer_plmn), x->peer_enb_id);
        print_lte_rows(mon, x);
    }
    return 0;
}

int
enb_mon_x2connect(MonCtx *mon, int argc, char **argv)
{
    if (argc != 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    struct sockaddr_storage addr;
    if (lte_parse_host_port(&addr, argv[1], X2AP_PORT) < 0) {
        mon_printf(mon, "invalid X2 peer address\n");
        return -1;
    }
    EnbNetwork *net = enb_of(mon)->net;
    if (net->host.has_lte)
        x_node_connect(net, &addr, X_TYPE_X2AP);
    return 0;
}

static int
mon_x_disconnect(MonCtx *mon, int argc, char **argv, bool xn)
{
    if (argc != 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    struct sockaddr_storage addr;
    if (lte_parse_host_port(&addr, argv[1], xn ? XNAP_PORT : X2AP_PORT) < 0) {
        mon_printf(mon, "invalid X peer address\n");
        return -1;
    }
    if (x_disconnect(enb_of(mon)->net, xn, &addr) < 0) {
        mon_printf(mon, "unknown X peer address\n");
        return -1;
    }
    return 0;
}

int
enb_mon_x2disconnect(MonCtx *mon, int argc, char **argv)
{
    return mon_x_disconnect(mon, argc, argv, false);
}

int
enb_mon_xn(MonCtx *mon, int, char **)
{
    EnbNetwork *net = enb_of(mon)->net;
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type != X_TYPE_XnAP && x->type != X_TYPE_XnAP_NG_ENB)
            continue;
        char a[INET6_ADDRSTRLEN + 16];
        mon_printf(mon, "%speer=%s%s state=%s", x->type == X_TYPE_XnAP_NG_ENB ? "ng-eNB " : "",
                   lte_sockaddr_to_str(a, sizeof(a), &x->sctp.remote_addr),
                   x->sctp.mode == SCTP_MODE_SERVER ? " remote" : "",
                   x->setup_done ? "setup_done" : sctp_state_name(&x->sctp));
        if (!x->setup_done) {
            mon_printf(mon, "\n");
            continue;
        }
        char p[8];
        mon_printf(mon, " PLMN=%s RAN_ID=%#x\n", plmn_text(p, x->peer_plmn), x->peer_enb_id);
        if (x->type == X_TYPE_XnAP)
            print_nr_rows(mon, x);
        else
            print_lte_rows(mon, x);
    }
    return 0;
}

int
enb_mon_xnconnect(MonCtx *mon, int argc, char **argv)
{
    if (argc != 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbNetwork *net = enb_of(mon)->net;
    if (!ng_setup_reported(net)) {
        mon_printf(mon, "no NG connection setup\n");
        return -1;
    }
    struct sockaddr_storage addr;
    if (lte_parse_host_port(&addr, argv[1], XNAP_PORT) < 0) {
        mon_printf(mon, "invalid Xn peer address\n");
        return -1;
    }
    xn_connect(net, &addr);
    return 0;
}

int
enb_mon_xndisconnect(MonCtx *mon, int argc, char **argv)
{
    return mon_x_disconnect(mon, argc, argv, true);
}

int
enb_mon_m2(MonCtx *mon, int, char **)
{
    EnbM2 *m2 = enb_of(mon)->net->m2;
    if (!m2 || !m2->sctp.remote_addr.ss_family) {
        mon_printf(mon, "No M2 connection\n");
        return 0;
    }
    mon_printf(mon, "M2 connection state:\n");
    sctp_print_status(mon, &m2->sctp, m2->setup_done, 1);
    return 0;
}

int
enb_mon_m2connect(MonCtx *mon, int argc, char **argv)
{
    if (argc > 2) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = enb_of(mon);
    struct sockaddr_storage addr;
    if (argc == 2 && lte_parse_host_port(&addr, argv[1], M2AP_PORT) < 0) {
        mon_printf(mon, "invalid M2 server address\n");
        return -1;
    }
    if (!mbms_sa_configured(enb)) {
        mon_printf(mon, "no MBMS Service Area configured\n");
        return -1;
    }
    if (enb->net->m2)
        sctp_connect(&enb->net->m2->sctp, argc == 2 ? &addr : nullptr);
    return 0;
}

int
enb_mon_m2disconnect(MonCtx *mon, int, char **)
{
    if (EnbM2 *m2 = enb_of(mon)->net->m2)
        sctp_close(&m2->sctp, 0, 1);
    return 0;
}

/* ---- Remote API ---- */

void
enb_com_s1(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    JSONValue *arr = json_new_array();
    push_cn_list(arr, enb_of(req)->net, CN_TYPE_MME);
    json_object_set(req->reply, "s1_list", arr);
}

void
enb_com_s1connect(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        com_cn_command(req, false, CN_CONNECT);
}

void
enb_com_s1disconnect(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        com_cn_command(req, false, CN_SWITCH_OFF);
}

void
enb_com_s1add(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    CnConfig cfg;
    memset(&cfg, 0, sizeof(cfg));
    if (cn_config_parse_s1(&cfg, req->msg, &enb->gtp_addr) < 0) {
        com_msg_set_error(req, nullptr);
        cn_config_free(&cfg);
        return;
    }
    if (cn_node_find(enb->net, CN_TYPE_MME, &cfg.addr)) {
        com_msg_set_error(req, "a S1 connection is already defined for this address");
    } else {
        cn_node_new(enb->net, &cfg, CN_TYPE_MME);
        if (cfg.backup_addr.ss_family)
            cn_node_set_backup(enb->net, &cfg, CN_TYPE_MME);
    }
    cn_config_free(&cfg);
}

void
enb_com_s1delete(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    const char *text;
    if (json_get_string_field(req->msg, "addr", &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    CnNode *n = request_mme(req);
    if (!n) {
        com_msg_set_error(req, "no S1 connection is defined for this address");
        return;
    }
    cn_delete(enb_of(req), n);
}

void
enb_com_s1_reset(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    int all;
    const char *text;
    if (json_get_string_field(req->msg, "addr", &text) < 0 ||
        json_get_bool(req->msg, "all", &all) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    CnNode *n = request_mme(req);
    if (!n) {
        com_msg_set_error(req, "unknown S1 server address");
        return;
    }
    enb_s1_reset_send(enb_of(req), n, all);
}

void
enb_com_s1_enb_config_upd(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    const char *text;
    if (json_get_string_field(req->msg, "addr", &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    CnNode *n = request_mme(req);
    if (!n) {
        com_msg_set_error(req, "unknown S1 server address");
        return;
    }
    enb_send_s1ap_s1_setup_request(n, 0);
}

void
enb_com_enb_pws_restart(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        s1_pws(req, true);
}

void
enb_com_enb_pws_failure(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        s1_pws(req, false);
}

void
enb_com_ng(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbNetwork *net = enb_of(req)->net;
    JSONValue *arr = json_new_array();
    if (has_nr(net))
        push_cn_list(arr, net, CN_TYPE_AMF);
    if (has_lte_5gc(net))
        push_cn_list(arr, net, CN_TYPE_AMF_NG_ENB);
    json_object_set(req->reply, "ng_list", arr);
}

void
enb_com_ngconnect(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        com_cn_command(req, true, CN_CONNECT);
}

void
enb_com_ngdisconnect(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        com_cn_command(req, true, CN_SWITCH_OFF);
}

void
enb_com_ngadd(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    EnbNetwork *net = enb->net;
    CnConfig cfg;
    memset(&cfg, 0, sizeof(cfg));
    if (cn_config_parse_ng(&cfg, req->msg, &enb->gtp_addr) < 0) {
        com_msg_set_error(req, nullptr);
        cn_config_free(&cfg);
        return;
    }
    if (cn_node_find(net, CN_TYPE_AMF, &cfg.addr) ||
        cn_node_find(net, CN_TYPE_AMF_NG_ENB, &cfg.addr)) {
        com_msg_set_error(req, "a NG connection is already defined for this address");
    } else {
        const CnType types[2] = {CN_TYPE_AMF, CN_TYPE_AMF_NG_ENB};
        const bool wanted[2] = {has_nr(net), has_lte_5gc(net)};
        for (int i = 0; i < 2; i++) {
            if (!wanted[i])
                continue;
            cn_node_new(net, &cfg, types[i]);
            if (cfg.backup_addr.ss_family)
                cn_node_set_backup(net, &cfg, types[i]);
        }
    }
    cn_config_free(&cfg);
}

void
enb_com_ngdelete(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    EnbNetwork *net = enb->net;
    const char *text;
    if (json_get_string_field(req->msg, "addr", &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    struct sockaddr_storage addr;
    CnNode *gnb = nullptr, *ng_enb = nullptr;
    if (lte_parse_host_port(&addr, text, NGAP_PORT) == 0) {
        gnb = cn_node_find(net, CN_TYPE_AMF, &addr);
        if (has_lte_5gc(net))
            ng_enb = cn_node_find(net, CN_TYPE_AMF_NG_ENB, &addr);
    }
    if (!gnb && !ng_enb) {
        com_msg_set_error(req, "no NG connection is defined for this address");
        return;
    }
    if (gnb)
        cn_delete(enb, gnb);
    if (ng_enb)
        cn_delete(enb, ng_enb);
}

void
enb_com_gnb_pws_restart(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        ng_pws(req, true);
}

void
enb_com_gnb_pws_failure(ComRequest *req, int type)
{
    if (type == COM_CALL_MAIN)
        ng_pws(req, false);
}

void
enb_com_x2(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    JSONValue *arr = json_new_array();
    push_x_list(arr, enb_of(req)->net, X_TYPE_X2AP);
    json_object_set(req->reply, "peers", arr);
}

static bool
request_x_addr(ComRequest *req, int port, struct sockaddr_storage *addr)
{
    const char *text;
    if (json_get_string_field(req->msg, "addr", &text) < 0) {
        com_msg_set_error(req, nullptr);
        return false;
    }
    if (lte_parse_host_port(addr, text, port) < 0) {
        com_msg_set_error(req, "invalid X peer address");
        return false;
    }
    return true;
}

void
enb_com_x2connect(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    struct sockaddr_storage addr;
    if (!request_x_addr(req, X2AP_PORT, &addr))
        return;
    EnbNetwork *net = enb_of(req)->net;
    if (net->host.has_lte)
        x_node_connect(net, &addr, X_TYPE_X2AP);
}

void
enb_com_x2disconnect(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    struct sockaddr_storage addr;
    if (!request_x_addr(req, X2AP_PORT, &addr))
        return;
    if (x_disconnect(enb_of(req)->net, false, &addr) < 0)
        com_msg_set_error(req, "unknown X peer address");
}

void
enb_com_xn(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbNetwork *net = enb_of(req)->net;
    JSONValue *arr = json_new_array();
    if (has_nr(net))
        push_x_list(arr, net, X_TYPE_XnAP);
    if (has_lte_5gc(net))
        push_x_list(arr, net, X_TYPE_XnAP_NG_ENB);
    json_object_set(req->reply, "peers", arr);
}

void
enb_com_xnconnect(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbNetwork *net = enb_of(req)->net;
    if (!ng_setup_reported(net)) {
        com_msg_set_error(req, "no NG connection setup");
        return;
    }
    struct sockaddr_storage addr;
    if (request_x_addr(req, XNAP_PORT, &addr))
        xn_connect(net, &addr);
}

void
enb_com_xndisconnect(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbNetwork *net = enb_of(req)->net;
    if (!ng_setup_reported(net)) {
        com_msg_set_error(req, "no NG connection setup");
        return;
    }
    struct sockaddr_storage addr;
    if (!request_x_addr(req, XNAP_PORT, &addr))
        return;
    if (x_disconnect(net, true, &addr) < 0)
        com_msg_set_error(req, "unknown X peer address");
}

void
enb_com_m2(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbM2 *m2 = enb_of(req)->net->m2;
    if (!m2 || !m2->sctp.remote_addr.ss_family) {
        com_msg_set_error(req, "No M2 connection");
        return;
    }
    char a[INET6_ADDRSTRLEN + 16];
    json_object_set(req->reply, "state",
                    json_new_string(m2->setup_done ? "setup_done" : sctp_state_name(&m2->sctp)));
    json_object_set(req->reply, "address",
                    json_new_string(lte_sockaddr_to_str(a, sizeof(a), &m2->sctp.remote_addr)));
}

void
enb_com_m2connect(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    const char *text = nullptr;
    struct sockaddr_storage addr;
    if (json_get_string_field_opt(req->msg, "addr", nullptr, &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (text && lte_parse_host_port(&addr, text, M2AP_PORT) < 0) {
        com_msg_set_error(req, "invalid M2 server address");
        return;
    }
    if (!mbms_sa_configured(enb)) {
        com_msg_set_error(req, "no MBMS Service Area configured");
        return;
    }
    if (enb->net->m2)
        sctp_connect(&enb->net->m2->sctp, text ? &addr : nullptr);
}

void
enb_com_m2disconnect(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    if (EnbM2 *m2 = enb_of(req)->net->m2)
        sctp_close(&m2->sctp, 0, 1);
}
