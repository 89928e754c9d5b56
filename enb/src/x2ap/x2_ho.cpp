// The UE-associated X2AP messages that end an X2 handover: UE Context
// Release towards the source once the MME has switched the path, and
// Handover Cancel from the source.
#include "enb/x2ap/enb_x2ap.h"

#include "x2ap_priv.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/s1ap/s1_ho.h"

namespace
{

enum { IE_CAUSE = 5, IE_NEW_ENB_UE_X2AP_ID = 9, IE_OLD_ENB_UE_X2AP_ID = 10 };

void
add_ue_id(ApIeList *ies, int id, uint32_t v)
{
    uint32_t *p = static_cast<uint32_t *>(x2ap_add_ie(ies, id, asn1_type_x2ap_UE_X2AP_ID, 0));
    if (p)
        *p = v & 0xFFF;
}

// The UE's association when it is set up, else null after @p what is logged.
XNode *
ue_x2(LteUeCtx *ue, const char *what)
{
    XNode *x = ue->x2.x_peer;
    if (x && x->setup_done && x->type == X_TYPE_X2AP)
        return x;
    if (ue->c.enb && ue->c.enb->net)
        x2ap_log(ue->c.enb->net, 1, "no X2 connection to send %s\n", what);
    return nullptr;
}

// The path switch after an X2 handover has ended at the MME: the source
// releases its context, and the UE leaves the association.
void
path_switch_done(void *, LteUeCtx *ue, int)
{
    x2ap_send_ue_context_release(ue);
    ue_detach_x_peer(&ue->x2);
}

} // namespace

void
x2ap_send_ue_context_release(LteUeCtx *ue)
{
    XNode *x = ue_x2(ue, "UE context release");
    if (!x)
        return;
    X2ap_X2AP_PDU *pdu =
            x2ap_new_pdu(AP_INITIATING_MESSAGE, 5, asn1_type_x2ap_UEContextRelease, 1);
    if (!pdu)
        return;
    add_ue_id(x2ap_pdu_ies(pdu), IE_OLD_ENB_UE_X2AP_ID, (uint32_t)ue->x2.peer_id);
    add_ue_id(x2ap_pdu_ies(pdu), IE_NEW_ENB_UE_X2AP_ID, ue->x2.local_id);
    x2ap_send_free(x, pdu, ue->x2.stream);
}

void
enb_send_x2ap_handover_cancel(LteUeCtx *ue, int reason)
{
    XNode *x = ue_x2(ue, "handover cancel");
    if (!x)
        return;
    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_INITIATING_MESSAGE, 1, asn1_type_x2ap_HandoverCancel, 1);
    if (!pdu)
        return;
    add_ue_id(x2ap_pdu_ies(pdu), IE_OLD_ENB_UE_X2AP_ID, ue->x2.local_id);
    const int value = reason == HO_CANCEL_RELOC_PREP      ? X2AP_CAUSE_RN_TRELOCPREP_EXPIRY
                      : reason == HO_CANCEL_RELOC_OVERALL ? X2AP_CAUSE_RN_TX2RELOCOVERALL_EXPIRY
                                                          : X2AP_CAUSE_RN_UNSPECIFIED;
    x2ap_add_cause(x2ap_pdu_ies(pdu), X2AP_CAUSE_RADIO_NETWORK, value, 1);
    x2ap_send_free(x, pdu, ue->x2.stream);
}

void
enb_x2ap_path_switch_install(EnbCtx *enb)
{
    enb_s1ap_set_path_switch_done(enb, path_switch_done, enb);
}
