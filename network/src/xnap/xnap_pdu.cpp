// XnAP PDU helpers: PDUs and IEs, global NG-RAN node identity, CGIs, Cause,
// endpoint addresses, and the event counters of the XnAP messages.
#include "network/xnap.h"

#include "../ap/ap_priv.h"

#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"

#include <stdio.h>
#include <string.h>

Xnap_XnAP_PDU *
xnap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality)
{
    return static_cast<Xnap_XnAP_PDU *>(
            ap_new_pdu(asn1_type_xnap_XnAP_PDU, kind, code, msg_type, criticality));
}

ApIeList *
xnap_pdu_ies(const Xnap_XnAP_PDU *pdu)
{
    return ap_pdu_ies(pdu);
}

void *
xnap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality)
{
    return s1ap_add_ie(list, id, type, criticality);
}

void *
xnap_find_ie(const ApIeList *list, int id, const ASN1Type *type)
{
    return s1ap_find_ie(list, id, type);
}

void *
xnap_set_ie(ApIe *ie, int id, const ASN1Type *type, int criticality)
{
    void *v = asn1_new_value(type);
    if (!v)
        return nullptr;
    ie->id = (uint32_t)id;
    ie->criticality = (uint32_t)criticality;
    ie->value.type = type;
    ie->value.value = v;
    return v;
}

int
xnap_add_cause(ApIeList *list, int group, int value, int criticality)
{
    auto *c = static_cast<Xnap_Cause *>(xnap_add_ie(list, 7, asn1_type_xnap_Cause, criticality));
    if (!c)
        return -1;
    c->choice = (uint32_t)group;
    c->u.radioNetwork = (uint32_t)value; // every alternative is an enumeration index
    return 0;
}

// CHOICE indexes: GlobalNG-RANNode-ID gNB 0, ng-eNB 1; ENB-ID-Choice macro 0,
// short macro 1, long macro 2.
int
xnap_set_global_node_id(Xnap_GlobalNG_RANNode_ID *out, const XnNodeId *id)
{
    if (id->kind == 0) {
        out->choice = 0;
        Xnap_GlobalgNB_ID *g = &out->u.gNB;
        if (ap_set_plmn(&g->plmn_id, id->plmn) < 0 || id->form < 22 || id->form > 32)
            return -1;
        g->gnb_id.choice = 0;
        return asn1_set_bit_string_int(&g->gnb_id.u.gnb_ID, id->form, id->id);
    }
    out->choice = 1;
    Xnap_GlobalngeNB_ID *e = &out->u.ng_eNB;
    if (ap_set_plmn(&e->plmn_id, id->plmn) < 0)
        return -1;
    switch (id->form) {
    case 0:
        e->enb_id.choice = 1;
        return set_bit_string(&e->enb_id.u.enb_ID_shortmacro, 18, id->id & 0x3FFFF);
    case 2:
        e->enb_id.choice = 2;
        return set_bit_string(&e->enb_id.u.enb_ID_longmacro, 21, id->id & 0x1FFFFF);
    default:
        e->enb_id.choice = 0;
        return set_bit_string(&e->enb_id.u.enb_ID_macro, 20, id->id & 0xFFFFF);
    }
}

int
xnap_get_global_ng_ran_node_id(XnNodeId *out, const Xnap_GlobalNG_RANNode_ID *in)
{
    memset(out, 0, sizeof(*out));
    const ASN1BitString *b;
    const ASN1OctetString *plmn;
    if (in->choice == 0) {
        if (in->u.gNB.gnb_id.choice != 0)
            return -1;
        b = &in->u.gNB.gnb_id.u.gnb_ID;
        if (b->len < 22 || b->len > 32)
            return -1;
        out->kind = 0;
        out->form = (uint8_t)b->len;
        plmn = &in->u.gNB.plmn_id;
    } else if (in->choice == 1) {
        const Xnap_ENB_ID_Choice *c = &in->u.ng_eNB.enb_id;
        out->kind = 1;
        switch (c->choice) {
        case 0:
            out->form = 1;
            b = &c->u.enb_ID_macro;
            break;
        case 1:
            out->form = 0;
            b = &c->u.enb_ID_shortmacro;
            break;
        case 2:
            out->form = 2;
            b = &c->u.enb_ID_longmacro;
            break;
        default:
            return -1;
        }
        plmn = &in->u.ng_eNB.plmn_id;
    } else {
        return -1;
    }
    if (plmn->len != 3)
        return -1;
    ap_get_plmn(out->plmn, plmn);
    out->id = (uint32_t)asn1_bit_string_to_int(b);
    return 0;
}

int
xnap_set_eutra_cgi(Xnap_E_UTRA_CGI *cgi, const uint8_t plmn[3], uint32_t cell_id)
{
    if (ap_set_plmn(&cgi->plmn_id, plmn) < 0)
        return -1;
    return set_bit_string(&cgi->e_utra_CI, 28, cell_id & 0xFFFFFFF);
}

void
xnap_get_eutra_cgi(uint8_t plmn[3], uint32_t *cell_id, const Xnap_E_UTRA_CGI *cgi)
{
    if (cgi->plmn_id.len == 3)
        ap_get_plmn(plmn, &cgi->plmn_id);
    else
        memset(plmn, 0, 3);
    *cell_id = cgi->e_utra_CI.len == 28 ? (uint32_t)asn1_bit_string_to_int(&cgi->e_utra_CI) : 0;
}

int
xnap_set_nr_cgi(Xnap_NR_CGI *cgi, const uint8_t plmn[3], uint64_t cell_id)
{
    if (ap_set_plmn(&cgi->plmn_id, plmn) < 0)
        return -1;
    return asn1_set_bit_string_int(&cgi->nr_CI, 36, cell_id & 0xFFFFFFFFFull);
}

void
xnap_get_nr_cgi(uint8_t plmn[3], uint64_t *cell_id, const Xnap_NR_CGI *cgi)
{
    if (cgi->plmn_id.len == 3)
        ap_get_plmn(plmn, &cgi->plmn_id);
    else
        memset(plmn, 0, 3);
    *cell_id = cgi->nr_CI.len == 36 ? asn1_bit_string_to_int(&cgi->nr_CI) : 0;
}

int
xnap_set_endpoint_address(ASN1BitString *tla, uint32_t *port, const struct sockaddr_storage *addr)
{
    if (addr->ss_family == AF_INET)
        *port = ntohs(reinterpret_cast<const struct sockaddr_in *>(addr)->sin_port);
    else if (addr->ss_family == AF_INET6)
        *port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_port);
    else
        return -1;
    return ap_set_transport_address(tla, addr);
}

int
xnap_nb_offset_index(int o)
{
    // minusTen, minusNine, minusEightDotFive, minusEight .. minusFive,
    // minusFourDotFive, minusFour .. minusOne, minusZeroDotFive, zero ..
    // three, threeDotFive, four .. seven, sevenDotFive, eight, nine.
    if (o <= -9)
        return o + 10;
    if (o <= -5)
        return o + 11;
    if (o <= -1)
        return o + 12;
    if (o <= 3)
        return o + 13;
    if (o <= 7)
        return o + 14;
    return o + 15;
}

/* ---- Event counters ---- */

namespace
{

struct XnEventName {
    int8_t kind;
    int8_t code;
    const char *name;
};

// The message events by PDU kind and procedure code; code 41 is not used.
const XnEventName kXnEvents[] = {
        {0, 0, "xn_handover_request"},
        {1, 0, "xn_handover_request_acknowledge"},
        {2, 0, "xn_handover_preparation_failure"},
        {0, 1, "xn_sn_status_transfer"},
        {0, 2, "xn_handover_cancel"},
        {0, 3, "xn_retrieve_ue_context"},
        {1, 3, "xn_retrieve_ue_context_response"},
        {2, 3, "xn_retrieve_ue_context_failure"},
        {0, 4, "xn_ran_paging"},
        {0, 5, "xn_u_address_indication"},
        {0, 6, "xn_ue_context_release"},
        {0, 7, "xn_s_node_addition_request"},
        {1, 7, "xn_s_node_addition_request_acknowledge"},
        {2, 7, "xn_s_node_addition_request_reject"},
        {0, 8, "xn_s_node_reconfiguration_complete"},
        {0, 9, "xn_s_node_modification_request"},
        {1, 9, "xn_s_node_modification_request_acknowledge"},
        {2, 9, "xn_s_node_modification_request_reject"},
        {0, 10, "xn_s_node_modification_required"},
        {1, 10, "xn_s_node_modification_confirm"},
        {2, 10, "xn_s_node_modification_refuse"},
        {0, 11, "xn_s_node_release_request"},
        {1, 11, "xn_s_node_release_request_acknowledge"},
        {2, 11, "xn_s_node_release_reject"},
        {0, 12, "xn_s_node_release_required"},
        {1, 12, "xn_s_node_release_confirm"},
        {0, 13, "xn_s_node_counter_check_request"},
        {0, 14, "xn_s_node_change_required"},
        {1, 14, "xn_s_node_change_confirm"},
        {2, 14, "xn_s_node_change_refuse"},
        {0, 15, "xn_rrc_transfer"},
        {0, 16, "xn_removal_request"},
        {1, 16, "xn_removal_response"},
        {2, 16, "xn_removal_failure"},
        {0, 17, "xn_setup_request"},
        {1, 17, "xn_setup_response"},
        {2, 17, "xn_setup_failure"},
        {0, 18, "xn_ng_ran_node_configuration_update"},
        {1, 18, "xn_ng_ran_node_configuration_update_acknowledge"},
        {2, 18, "xn_ng_ran_node_configuration_update_failure"},
        {0, 19, "xn_cell_activation_request"},
        {1, 19, "xn_cell_activation_response"},
        {2, 19, "xn_cell_activation_failure"},
        {0, 20, "xn_reset_request"},
        {1, 20, "xn_reset_response"},
        {0, 21, "xn_error_indication"},
        {0, 22, "xn_private_message"},
        {0, 23, "xn_notification_control_indication"},
        {0, 24, "xn_activity_notification"},
        {0, 25, "xn_eutra_nr_cell_resource_coordination_request"},
        {1, 25, "xn_eutra_nr_cell_resource_coordination_response"},
        {0, 26, "xn_secondary_rat_data_usage_report"},
        {0, 27, "xn_deactivate_trace"},
        {0, 28, "xn_trace_start"},
        {0, 29, "xn_handover_success"},
        {0, 30, "xn_conditional_handover_cancel"},
        {0, 31, "xn_early_status_transfer"},
        {0, 32, "xn_failure_indication"},
        {0, 33, "xn_handover_report"},
        {0, 34, "xn_resource_status_request"},
        {1, 34, "xn_resource_status_response"},
        {2, 34, "xn_resource_status_failure"},
        {0, 35, "xn_resource_status_update"},
        {0, 36, "xn_mobility_change_request"},
        {1, 36, "xn_mobility_change_acknowledge"},
        {2, 36, "xn_mobility_change_failure"},
        {0, 37, "xn_access_and_mobility_indication"},
        {0, 38, "xn_cell_traffic_class"},
        {0, 39, "xn_ran_multicast_group_paging"},
        {0, 40, "xn_scg_failure_information_report"},
        {0, 42, "xn_scg_failure_transfer"},
        {0, 43, "xn_f1c_traffic_transfer"},
        {0, 44, "xn_iab_transport_migration_management_request"},
        {1, 44, "xn_iab_transport_migration_management_response"},
        {2, 44, "xn_iab_transport_migration_management_reject"},
        {0, 45, "xn_iab_transport_migration_modification_request"},
        {1, 45, "xn_iab_transport_migration_modification_response"},
        {0, 46, "xn_iab_resource_coordination_request"},
        {1, 46, "xn_iab_resource_coordination_response"},
        {0, 47, "xn_retrieve_ue_context_confirm"},
        {0, 48, "xn_cpc_cancel"},
        {0, 49, "xn_partial_ue_context_transfer"},
        {1, 49, "xn_partial_ue_context_transfer_acknowledge"},
        {2, 49, "xn_partial_ue_context_transfer_failure"},
        {0, 50, "xn_rach_indication"},
        {0, 51, "xn_data_collection_request"},
        {1, 51, "xn_data_collection_response"},
        {2, 51, "xn_data_collection_failure"},
        {0, 52, "xn_data_collection_update"},
};

struct XnEventMap {
    int16_t ev[3][53];
    XnEventMap()
    {
        for (auto &k : ev)
            for (auto &e : k)
                e = -1;
        for (const XnEventName &n : kXnEvents) {
            char name[96];
            snprintf(name, sizeof(name), "%s_sent", n.name);
            ev[n.kind][n.code] = (int16_t)cevent_find(name);
        }
    }
};

} // namespace

int
xnap_pdu_event(int kind, int code)
{
    static const XnEventMap m;
    if (kind < 0 || kind > 2 || code < 0 || code > 52)
        return -1;
    return m.ev[kind][code];
}

void
xnap_count_pdu(CEventCounters *counters, const Xnap_XnAP_PDU *pdu, int dir)
{
    const ApPdu *p = reinterpret_cast<const ApPdu *>(pdu);
    const int ev = xnap_pdu_event((int)p->choice, (int)p->msg.code);
    if (ev < 0)
        return;
    for (CEventCounters *c = counters; c; c = c->next)
        if (c->counters)
            cevent_inc(c, ev + dir);
}
