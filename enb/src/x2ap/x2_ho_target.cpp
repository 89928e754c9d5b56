// X2 handover, target side: the Handover Request (checks, the new UE
// context, the E-RABs admitted with their tunnels, the handover command)
// answered by Handover Request Acknowledge or Handover Preparation Failure,
// the SN Status Transfer, the Handover Cancel, and the end of a prepared
// context the UE never reaches.
#include "x2ap_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/x2ap/enb_x2ap.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "network/cn_select.h"

#include <string.h>

namespace
{

// A missing bearer counts as not AM, so callers can pass e->drb without testing it first.
bool
drb_is_am(const Rb *rb)
{
    return rb && rb->params.pdcp.mode == PDCP_MODE_DRB_RLC_AM;
}

// The container is only meaningful when its presence flag is set; otherwise the lookups are given
// a null list.
const ApIeList *
ext_of(const uint32_t *present, const void *container)
{
    return *present ? static_cast<const ApIeList *>(container) : nullptr;
}

// The target of a Handover Request while it is built.
struct HoRequest {
    // hpi and cmd belong to this object and go with it on every return. The UE context does not:
    // it outlives a successful request, and only fail() frees it.
    EnbCtx *enb;
    XNode *x;
    uint16_t stream;
    uint32_t old_id;
    // The cause reported when the handover command or the acknowledge cannot be built; the
    // refusals before those steps pass their own.
    int cause = X2AP_CAUSE_RN_UNSPECIFIED;
    LteRrc_HandoverPreparationInformation *hpi = nullptr;
    LteUeCtx *ue = nullptr;
    uint8_t *cmd = nullptr;

    ~HoRequest()
    {
        if (hpi)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        tvk_free(cmd);
    }

    // Handover Preparation Failure; the context created for the request
    // goes. @p diag_ie the IE reported missing (protocol cause), or -1.
    void fail(int group, int value, const char *why, int diag_ie = -1)
    {
        x_node_log(x, 1, "handover request refused: %s\n", why);
        // The stream has to be picked before the context is freed: once the UE is tied to the peer
        // its own stream is used, otherwise the one the request came in on. That one is limited to
        // the streams we can send on, so with 4 outgoing streams a request from stream 6 is
        // answered on stream 3.
        uint16_t st = stream;
        if (ue) {
            if (ue->x2.x_peer)
                st = ue->x2.stream;
            ue->ho_state = HO_NONE;
            ue_free(ue);
            ue = nullptr;
        } else if (x->out_streams && st >= x->out_streams) {
            st = (uint16_t)(x->out_streams - 1);
        }
        X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, X2_PROC_HANDOVER_PREPARATION,
                                          asn1_type_x2ap_HandoverPreparationFailure, 0);
        ApIeList *ies = pdu ? x2ap_pdu_ies(pdu) : nullptr;
        bool ok = ies && x2_add_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID, old_id) == 0 &&
                  x2ap_add_cause(ies, group, value, 1) == 0;
        // Diagnostics are added only when the caller names an IE, as the missing CSG membership
        // status does.
        if (ok && diag_ie >= 0) {
            auto *d = static_cast<X2ap_CriticalityDiagnostics *>(x2ap_add_ie(
                    ies, X2_IE_CRITICALITY_DIAGNOSTICS, asn1_type_x2ap_CriticalityDiagnostics, 1));
            ok = d != nullptr;
            if (d) {
                d->procedureCode_present = d->triggeringMessage_present =
                        d->procedureCriticality_present = 1;
                d->procedureCode = X2_PROC_HANDOVER_PREPARATION;
                d->triggeringMessage = 0;    // initiating-message
                d->procedureCriticality = 0; // reject
                d->iEsCriticalityDiagnostics_present = 1;
                auto &l = d->iEsCriticalityDiagnostics;
                ok = asn1_seq_of_grow(reinterpret_cast<void **>(&l.elems), sizeof(*l.elems),
                                      &l.capacity, 1, 1) == 0;
                // The element is cleared before it is filled, and the count is raised last, so a
                // failed growth leaves an empty list that can still be freed.
                if (ok) {
                    memset(&l.elems[0], 0, sizeof(l.elems[0]));
                    l.elems[0].iECriticality = 0; // reject
                    l.elems[0].iE_ID = (uint32_t)diag_ie;
                    l.elems[0].typeOfError = 1; // missing
                    l.count = 1;
                }
            }
        }
        // x2ap_send_free takes over the PDU. If building it failed, it is freed here and the
        // source gets no answer, though the UE context is gone either way.
        if (ok)
            x2ap_send_free(x, pdu, st);
        else if (pdu)
            asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
    }
    void fail_rn(int value, const char *why)
    {
        fail(X2AP_CAUSE_RADIO_NETWORK, value, why);
    }
};

// The E-RAB stays in the UE's list with its cause, so that send_acknowledge can report it before
// freeing it. Returning it lets admit_erab refuse in a single statement.
Erab *
erab_failed(Erab *e, int cause)
{
    e->proc_state = ERAB_STATE_FAILED;
    e->release_cause = cause;
    return e;
}

// Step 11 for one item: the E-RAB, admitted (1) or failed (2) with its
// cause; null when out of memory.
Erab *
admit_erab(HoRequest &q, const X2ap_E_RABs_ToBeSetup_Item *it)
{
    // The checks run from cheap to costly: QoS values first, then UE and cell limits, then GBR
    // resources, and tunnels last. Each refusal leaves the E-RAB allocated and marked failed, so
    // nothing is undone here.
    LteUeCtx *ue = q.ue;
    UECommon *c = &ue->c;
    EnbCtx *enb = q.enb;
    Erab *e = enb_erab_alloc(c, (int)it->e_RAB_ID);
    if (!e)
        return nullptr;
    e->proc_state = ERAB_STATE_SETUP;
    // A default, so that a failure which sets no cause of its own still has one to report.
    e->release_cause = X2AP_CAUSE_RN_UNSPECIFIED;
    e->tos = -1;
    const X2ap_E_RAB_Level_QoS_Parameters &qos = it->e_RAB_Level_QoS_Parameters;
    const int qci = (int)qos.qCI;
    const X2ap_AllocationAndRetentionPriority &arp = qos.allocationAndRetentionPriority;
    if (cell_find_qci_config(c, qci) < 0)
        return erab_failed(e, X2AP_CAUSE_RN_NOT_SUPPORTED_QCI);
    const bool gbr_info = qos.gbrQosInformation_present != 0;
    // Below QCI 128 the GBR information must be present exactly when the QCI is a GBR one: QCI 1
    // without it and QCI 9 with it are both refused. From 128 to 254 either is accepted, and its
    // presence decides e->gbr further down.
    if (arp.priorityLevel == 0 || qci == 0 || qci == 255 ||
        (qci < 128 && gbr_info != (s1ap_qci_is_gbr(qci) != 0)))
        return erab_failed(e, X2AP_CAUSE_RN_INVALID_QOS_COMBINATION);
    e->qci = (uint8_t)qci;
    e->arp_priority = (uint8_t)arp.priorityLevel;
    // Priority 15 stands for no priority, so the pre-emption indicators sent with it are not
    // taken.
    if (arp.priorityLevel != 15) {
        e->preempt_cap = arp.pre_emptionCapability == 1;
        e->preempt_vuln = arp.pre_emptionVulnerability == 1;
    }
    e->gbr = s1ap_qci_is_gbr(qci) || (qci >= 128 && gbr_info);
    if (e->gbr) {
        const X2ap_GBR_QosInformation &g = qos.gbrQosInformation;
        const ApIeList *gx =
                static_cast<const ApIeList *>(static_cast<const void *>(&g.iE_Extensions));
        // Each rate is read from its basic field together with the extension IE that can carry a
        // larger value. The presence flag is passed along because gx is cast without looking at
        // it.
        e->dl_mbr = x2ap_get_bit_rate(&g.iE_Extensions_present, gx, &g.e_RAB_MaximumBitrateDL,
                                      X2_IE_MBR_DL);
        e->ul_mbr = x2ap_get_bit_rate(&g.iE_Extensions_present, gx, &g.e_RAB_MaximumBitrateUL,
                                      X2_IE_MBR_UL);
        e->dl_gbr = (int64_t)x2ap_get_bit_rate(&g.iE_Extensions_present, gx,
                                               &g.e_RAB_GuaranteedBitrateDL, X2_IE_GBR_DL);
        e->ul_gbr = (int64_t)x2ap_get_bit_rate(&g.iE_Extensions_present, gx,
                                               &g.e_RAB_GuaranteedBitrateUL, X2_IE_GBR_UL);
    }
    // qci_counted records that this E-RAB is in the per-QCI count. Refusals above this line leave
    // it unset, since they return before the counter is raised.
    enb->erab_qci_count[qci & 0xFF]++;
    e->qci_counted = 1;
    // The E-RAB is already allocated at this point, hence the > and not >=: with max_drb_count 8,
    // a count of 8 passes and 9 is refused.
    if (c->erab_count > c->max_drb_count)
        return erab_failed(e, X2AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES);
    if (enb_erab_cell_full(c, 0))
        return erab_failed(e, X2AP_CAUSE_RN_NO_RADIO_RESOURCES);
    if (ue_gbr_alloc(c, e) < 0)
        return erab_failed(e, X2AP_CAUSE_RN_NO_RADIO_RESOURCES);
    // The state is read again after ue_gbr_alloc. An E-RAB no longer in setup is returned as it
    // stands, and the caller then counts it as refused.
    if (e->proc_state != ERAB_STATE_SETUP)
        return e;
    e->tos = (int16_t)erab_ip_tos(ue->cn_node, qci);
    // The whole structure serves as the key in erab_map, so octets that the address does not fill
    // must be zero for equal endpoints to compare equal.
    memset(&e->s1u_peer, 0, sizeof(e->s1u_peer));
    if (s1ap_get_gtp_endpoint(&e->s1u_peer, &it->uL_GTPtunnelEndpoint.transportLayerAddress,
                              &it->uL_GTPtunnelEndpoint.gTP_TEID, enb->gtp_prefer_ipv4) < 0)
        return erab_failed(e, X2AP_CAUSE_RN_UNSPECIFIED);
    if (enb->erab_map)
        lte_hash_map_add(enb->erab_map, &e->key_node, &e->s1u_peer, sizeof(e->s1u_peer));

    const ApIeList *ext = ext_of(&it->iE_Extensions_present, &it->iE_Extensions);
    // Both types are enumerations whose value 0 is the one acted on. Ethernet is looked at second,
    // so it wins if an item carries both.
    if (const auto *bt = static_cast<const uint32_t *>(
                x2ap_find_ie(ext, X2_IE_BEARER_TYPE, asn1_type_x2ap_BearerType)))
        if (*bt == 0)
            e->bearer_type = ERAB_BEARER_NON_IP;
    if (const auto *et = static_cast<const uint32_t *>(
                x2ap_find_ie(ext, X2_IE_ETHERNET_TYPE, asn1_type_x2ap_Ethernet_Type)))
        if (*et == 0)
            e->bearer_type = ERAB_BEARER_ETHERNET;
    const LteCell *cell = reinterpret_cast<const LteCell *>(c->cell_common);
    const LteDrbConfig *dc = cell_find_qci_drb_config(cell, qci);
    if (const auto *si = static_cast<const X2ap_SecurityIndication *>(
                x2ap_find_ie(ext, X2_IE_SECURITY_INDICATION, asn1_type_x2ap_SecurityIndication))) {
        // The indication is stored before it is applied, because erab_apply_security_indication
        // works on the E-RAB. 0 and 1 are kept as they are, and any other value becomes 2. When it
        // refuses, the cause held in the E-RAB is reported.
        e->sec_ind_present = 1;
        e->sec_ind = si->integrityProtectionIndication <= 1 // required, preferred
                             ? (uint8_t)si->integrityProtectionIndication
                             : (uint8_t)2; // not-needed
        if (!erab_apply_security_indication(c, e, dc, 1))
            return erab_failed(e, e->release_cause);
    }
    // The S1-U downlink tunnel, and the one the source forwards into.
    if (erab_open_tunnel(c, e) < 0 ||
        (it->dL_Forwarding_present && erab_open_fw_tunnels(c, e, 1, 0) < 0))
        return erab_failed(e, X2AP_CAUSE_RN_NO_RADIO_RESOURCES);
    e->voice = qci == 1;
    if (dc && dc->ims_dedicated_bearer) {
        e->ims_dedicated = 1;
        // Moves on only from 1, which the request handler sets from the fallback IE before the
        // E-RABs are admitted; later IMS bearers leave it at 2.
        if (ue->ims_eps_fallback == 1)
            ue->ims_eps_fallback = 2;
    }
    e->proc_state = ERAB_STATE_SETUP;
    return e;
}

// Step 14: the acknowledge; the failed E-RABs are reported and freed.
int
send_acknowledge(HoRequest &q, int cmd_len)
{
    // Works through the E-RABs once, putting each in the admitted or the not admitted list. On -1
    // nothing has been sent, but some E-RABs may already be freed or set to idle, so the caller
    // has to give up the whole context rather than try again.
    LteUeCtx *ue = q.ue;
    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_SUCCESSFUL_OUTCOME, X2_PROC_HANDOVER_PREPARATION,
                                      asn1_type_x2ap_HandoverRequestAcknowledge, 0);
    ApIeList *ies = pdu ? x2ap_pdu_ies(pdu) : nullptr;
    bool ok = ies && x2_add_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID, (uint32_t)ue->x2.peer_id) == 0 &&
              x2_add_ue_id(ies, X2_IE_NEW_ENB_UE_X2AP_ID, ue->x2.local_id) == 0;
    auto *adm = ok ? static_cast<ApIeList *>(x2ap_add_ie(ies, X2_IE_ADMITTED_LIST,
                                                         asn1_type_x2ap_E_RABs_Admitted_List, 1))
                   : nullptr;
    ok = adm != nullptr;
    // Created at the first refused E-RAB, so the IE is absent when all were admitted.
    ApIeList *failed = nullptr;
    const struct sockaddr_storage *local = erab_local_address(&ue->c, ue->cn_node);
    ok = ok && local;
    Erab *e, *t;
    // The safe form of the loop is needed because refused E-RABs are freed while it runs.
    list_for_each_entry_safe(e, t, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        if (e->type != CN_BEARER_MME)
            continue;
        // Setup is the only state that counts as admitted; an E-RAB in any other state is reported
        // as refused and released.
        if (e->proc_state == ERAB_STATE_SETUP) {
            auto *it = static_cast<X2ap_E_RABs_Admitted_Item *>(
                    x2ap_add_ie(adm, X2_IE_ADMITTED_ITEM, asn1_type_x2ap_E_RABs_Admitted_Item, 1));
            ok = it != nullptr;
            if (!ok)
                break;
            it->e_RAB_ID = e->erab_id;
            // tunnel[2] is the uplink forwarding tunnel and tunnel[1] the downlink one. An
            // endpoint is offered only where the tunnel exists, and its absence tells the source
            // not to forward in that direction.
            if (e->tunnel[2]) {
                it->uL_GTP_TunnelEndpoint_present = 1;
                ok = s1ap_set_gtp_endpoint(&it->uL_GTP_TunnelEndpoint.transportLayerAddress,
                                           &it->uL_GTP_TunnelEndpoint.gTP_TEID, local,
                                           static_cast<const GtpuTunnel *>(e->tunnel[2])->teid) ==
                     0;
            }
            if (ok && e->tunnel[1]) {
                it->dL_GTP_TunnelEndpoint_present = 1;
                ok = s1ap_set_gtp_endpoint(&it->dL_GTP_TunnelEndpoint.transportLayerAddress,
                                           &it->dL_GTP_TunnelEndpoint.gTP_TEID, local,
                                           static_cast<const GtpuTunnel *>(e->tunnel[1])->teid) ==
                     0;
            }
            // Ends the setup procedure for this bearer. Code that picks out bearers by the setup
            // state, such as the uplink forwarding step, therefore has to run before this
            // function.
            e->proc_state = ERAB_STATE_IDLE;
        } else {
            if (!failed)
                failed = static_cast<ApIeList *>(
                        x2ap_add_ie(ies, X2_IE_NOT_ADMITTED_LIST, asn1_type_x2ap_E_RAB_List, 1));
            auto *it = failed ? static_cast<X2ap_E_RAB_Item *>(x2ap_add_ie(
                                        failed, X2_IE_ERAB_ITEM, asn1_type_x2ap_E_RAB_Item, 1))
                              : nullptr;
            ok = it != nullptr;
            if (it) {
                it->e_RAB_ID = e->erab_id;
                // The group is fixed, so release_cause must hold a radio network cause, as the
                // ones assigned in admit_erab do.
                it->cause.choice = X2AP_CAUSE_RADIO_NETWORK;
                it->cause.u.radioNetwork = (uint32_t)e->release_cause;
            }
            // The radio bearers are released while the E-RAB that points to them still exists, and
            // the pointer is cleared before the E-RAB itself goes.
            erab_release_secondary_drbs(e);
            if (e->drb) {
                rb_free(e->drb, true);
                e->drb = nullptr;
            }
            enb_erab_free(&ue->c, e);
        }
    }
    if (ok) {
        auto *o = static_cast<ASN1OctetString *>(
                x2ap_add_ie(ies, X2_IE_TARGET_TO_SOURCE,
                            asn1_type_x2ap_TargeteNBtoSource_eNBTransparentContainer, 1));
        ok = o && asn1_set_octet_string_bytes(o, q.cmd, (uint64_t)cmd_len) == 0;
    }
    // The peer is needed to send at all; without one the finished PDU is dropped and the failure
    // goes back to the caller.
    if (!ok || !ue->x2.x_peer) {
        if (pdu)
            asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
        return -1;
    }
    x2ap_send_free(ue->x2.x_peer, pdu, ue->x2.stream);
    return 0;
}

// Step 8: the restriction list of the request. The EPC container is the
// MME's own list; without it the X2AP list gives the NR restrictions.
void
take_restrictions(LteUeCtx *ue, const X2ap_UE_ContextInformation *ctx, const uint8_t plmn[3])
{
    // The container is used only if it decodes and meets its constraints. Otherwise the function
    // falls through to the X2AP list, so a bad container does not lose the NR restrictions.
    const ApIeList *ext = ext_of(&ctx->iE_Extensions_present, &ctx->iE_Extensions);
    if (const auto *c = static_cast<const ASN1OctetString *>(
                x2ap_find_ie(ext, X2_IE_EPC_HRL_CONTAINER,
                             asn1_type_x2ap_EPCHandoverRestrictionListContainer))) {
        void *v = nullptr;
        if (asn1_aper_decode(&v, asn1_type_s1ap_HandoverRestrictionList, c->buf, c->len, nullptr) >=
                    0 &&
            v && asn1_check_constraints(asn1_type_s1ap_HandoverRestrictionList, v, nullptr)) {
            ue_set_handover_restriction_list(ue, v);
            asn1_free_value(asn1_type_s1ap_HandoverRestrictionList, v);
            return;
        }
        if (v)
            asn1_free_value(asn1_type_s1ap_HandoverRestrictionList, v);
    }
    if (!ctx->handoverRestrictionList_present)
        return;
    const X2ap_HandoverRestrictionList &l = ctx->handoverRestrictionList;
    // Stays zero when the PLMN does not have three octets, so a malformed one does not match the
    // PLMN of the GUMMEI.
    uint8_t serving[3] = {};
    if (l.servingPLMN.len == 3)
        ap_get_plmn(serving, &l.servingPLMN);
    // The list is taken only if it was drawn up for the PLMN that the UE is now registered under.
    if (memcmp(serving, plmn, 3) != 0)
        return;
    const ApIeList *lx = ext_of(&l.iE_Extensions_present, &l.iE_Extensions);
    // Both IEs are enumerations whose value 0 means restricted; when one is absent, the flag keeps
    // its current value.
    if (const auto *v = static_cast<const uint32_t *>(x2ap_find_ie(
                lx, X2_IE_NR_RESTRICTION_EPS, asn1_type_x2ap_NRrestrictioninEPSasSecondaryRAT)))
        ue->nr_restricted_eps = *v == 0;
    if (const auto *v = static_cast<const uint32_t *>(
                x2ap_find_ie(lx, X2_IE_NR_RESTRICTION_5GS, asn1_type_x2ap_NRrestrictionin5GS)))
        ue->nr_restricted_5gs = *v == 0;
}

// An algorithm map of any other length reads as 0, which means that only the null algorithm is
// supported.
uint16_t
bits16(const ASN1BitString &b)
{
    return b.len == 16 ? (uint16_t)asn1_bit_string_to_int(&b) : (uint16_t)0;
}

} // namespace

/* ---- Target: Handover Request ---- */

void
enb_recv_x2ap_handover_request(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t stream)
{
    const ApIeList *ies = x2ap_pdu_ies(pdu);
    // Step 1: the source's identity of the UE and the target cell.
    const int64_t old_id = x2_get_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID);
    const auto *tc = static_cast<const X2ap_ECGI *>(
            x2ap_find_ie(ies, X2_IE_TARGET_CELL_ID, asn1_type_x2ap_ECGI));
    // Without the source's UE identity there is nothing to address a failure message to, so the
    // request is dropped with a log line.
    if (old_id < 0 || !tc) {
        x_node_log(x, 1, "Invalid handover request\n");
        return;
    }
    // The members not listed keep their defaults. From here on every return runs the destructor,
    // which frees the decoded container and the command.
    HoRequest q{enb, x, stream, (uint32_t)old_id};

    // Step 2: one of our cells, under our PLMN.
    uint8_t plmn[3];
    uint32_t cell_id = 0;
    x2ap_get_ecgi(plmn, &cell_id, tc);
    LteCell *cell = enb_find_cell_by_ecgi(enb, plmn, cell_id);
    if (!cell) {
        q.fail_rn(X2AP_CAUSE_RN_CELL_NOT_AVAILABLE, "target cell");
        return;
    }
    CellCommon *cc = &cell->cell_common;

    // Step 3: an MME association of the GUMMEI.
    ApGummei g = {};
    const auto *gm = static_cast<const X2ap_GUMMEI *>(
            x2ap_find_ie(ies, X2_IE_GUMMEI_ID, asn1_type_x2ap_GUMMEI));
    CnNode *node = nullptr;
    // The lengths are checked before the octets are read. An absent or malformed GUMMEI leaves
    // node null and is refused in the same way as an MME we have no association with.
    if (gm && gm->gU_Group_ID.pLMN_Identity.len == 3 && gm->gU_Group_ID.mME_Group_ID.len == 2 &&
        gm->mME_Code.len == 1) {
        ap_get_plmn(g.plmn, &gm->gU_Group_ID.pLMN_Identity);
        g.mme_group_id = (uint16_t)get_octet_string(&gm->gU_Group_ID.mME_Group_ID);
        g.mme_code = (uint8_t)get_octet_string(&gm->mME_Code);
        node = find_s1_connection_by_gummei(enb->net, &g, -1, 0);
    }
    if (!node) {
        q.fail_rn(X2AP_CAUSE_RN_UNKNOWN_MME_CODE, "GUMMEI");
        return;
    }

    // Step 4: the UE's context.
    const auto *ctx = static_cast<const X2ap_UE_ContextInformation *>(
            x2ap_find_ie(ies, X2_IE_UE_CONTEXT_INFORMATION, asn1_type_x2ap_UE_ContextInformation));
    if (!ctx) {
        x_node_log(x, 1, "Invalid handover request\n");
        return;
    }

    // Step 5: a hybrid CSG cell needs the membership.
    int member = 0;
    const bool member_given = x2ap_get_csg_membership_status(&member, ies) == 1;
    // Hybrid here means a cell that has a CSG identity but does not set the CSG indication. The
    // failure names the missing IE in its diagnostics.
    if (cell->csg_id >= 0 && !cell->csg_indication && !member_given) {
        q.fail(X2AP_CAUSE_PROTOCOL, X2AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT, "CSG membership",
               X2_IE_CSG_MEMBERSHIP_STATUS);
        return;
    }

    // Step 6: room in the cell.
    uint32_t csg = 0;
    // An absent CSG ID becomes -1, so that one comparison covers both kinds of cell. A cell with
    // csg_id 5 refuses a request carrying 6 as well as one without any, and a cell with -1 refuses
    // any request that names a CSG.
    const int64_t csg_ie = x2ap_get_csg_id(&csg, ies) == 1 ? (int64_t)csg : -1;
    if (cell_check_ue_capacity(cc) || cc->ul_earfcn == ENB_NO_UL_FREQ ||
        !cell_serves_plmn(g.plmn, cc) || csg_ie != (int64_t)cell->csg_id) {
        q.fail_rn(X2AP_CAUSE_RN_NO_RADIO_RESOURCES, "cell");
        return;
    }
    LteUeCtx *ue = ue_alloc(cell, -1);
    if (!ue) {
        q.fail_rn(X2AP_CAUSE_RN_NO_RADIO_RESOURCES, "no UE context");
        return;
    }
    // Recorded at once, so that each later refusal through q also frees the context.
    q.ue = ue;

    // Step 7: our identity of the UE.
    if (x_node_alloc_ue_id(&ue->x2, x) < 0) {
        q.fail_rn(X2AP_CAUSE_RN_UNSPECIFIED, "no UE X2AP ID");
        return;
    }

    // Step 8: the new UE.
    ue->cn_node = node;
    UeSctpStream sst = {&node->out_streams, &node->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->c.cn_5gc = 0;
    memcpy(ue->plmn, g.plmn, 3);
    ue->registered_mme = 1;
    memcpy(ue->reg_mme_plmn, g.plmn, 3);
    ue->reg_mmegi = g.mme_group_id;
    ue->reg_mmec = g.mme_code;
    ue->mme_ue_id = ctx->mME_UE_S1AP_ID;
    ue->mme_ue_id_known = 1;
    ue->cn_ctx = 1;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    ue->ho_type = HO_TYPE_X2;
    // The mark of a prepared context: the SN Status Transfer, the Handover Cancel and the expiry
    // act fully only in this state.
    ue->ho_state = HO_TARGET_WAITING;
    // With full configuration the bearers start afresh, so no uplink forwarding tunnels are opened
    // and a later SN Status Transfer is ignored.
    ue->ho_full_config = cell->ueo.ho_force_full_config ? 1 : 0;
    ue->ho_inter_system = 0;
    ue->ho_no_status_transfer = 0;
    ue->ho_from_5gs = 0;
    ue->ho_pdcp_flags = 0;
    ue->ho_csg_member = member_given && member ? 1 : 0;
    // Kept to echo in the acknowledge and to recognise the source's later messages, which are
    // matched on it together with the peer.
    ue->x2.peer_id = (int64_t)old_id;
    ue->sec_caps_present = 1;
    ue->sec_caps_eea = bits16(ctx->uESecurityCapabilities.encryptionAlgorithms);
    ue->sec_caps_eia = bits16(ctx->uESecurityCapabilities.integrityProtectionAlgorithms);
    // Has to come before the NR security capabilities, which are taken only if nr_restricted_eps
    // is not set.
    take_restrictions(ue, ctx, g.plmn);
    if (const auto *m = static_cast<const ASN1BitString *>(
                x2ap_find_ie(ies, X2_IE_MASKED_IMEISV, asn1_type_x2ap_Masked_IMEISV)))
        ue_set_masked_imeisv(ue, m);
    if (const auto *nr = static_cast<const X2ap_NRUESecurityCapabilities *>(x2ap_find_ie(
                ies, X2_IE_NR_UE_SECURITY_CAPABILITIES, asn1_type_x2ap_NRUESecurityCapabilities))) {
        if (!ue->nr_restricted_eps && enb->en_dc_support) {
            ue->nr_sec_present = 1;
            ue->nr_sec_enc_algos = bits16(nr->nRencryptionAlgorithms);
            ue->nr_sec_int_algos = bits16(nr->nRintegrityProtectionAlgorithms);
        }
    }

    // Step 9: the UE's radio configuration and the key the source derived.
    const X2ap_AS_SecurityInformation &as = ctx->aS_SecurityInformation;
    // The decoder gets the key as a bare pointer without a length, so anything but 256 bits (32
    // octets) must be refused first.
    if (as.key_eNodeB_star.len != 256) {
        q.fail_rn(X2AP_CAUSE_RN_UNSPECIFIED, "key");
        return;
    }
    // The decoded container is kept in q.hpi, since build_handover_command needs it again in step
    // 12. A result of -2 is told apart from other errors to report that no common security
    // algorithm was found.
    const int rd = enb_decode_handover_preparation_information(
            ue, ctx->rRC_Context.buf, (int)ctx->rRC_Context.len, &q.hpi, as.key_eNodeB_star.buf,
            (int)as.nextHopChainingCount);
    if (rd < 0) {
        q.fail_rn(rd == -2 ? X2AP_CAUSE_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED
                           : X2AP_CAUSE_RN_UNSPECIFIED,
                  "HandoverPreparationInformation");
        return;
    }
    const ApIeList *cext = ext_of(&ctx->iE_Extensions_present, &ctx->iE_Extensions);
    // Must be set before the E-RAB loop, because admit_erab moves the value from 1 to 2 on an IMS
    // dedicated bearer.
    if (x2ap_find_ie(cext, X2_IE_IMS_VOICE_FALLBACK, asn1_type_x2ap_IMSvoiceEPSfallbackfrom5G))
        ue->ims_eps_fallback = 1;

    // Step 10: the radio resources.
    int earfcn = cc->dl_earfcn;
    const int band = ue_get_cell_band_earfcn(&ue->c, cc, &earfcn);
    if ((ue->br && !cell->br_enabled) ||
        (earfcn == cc->dl_earfcn && !ue_supports_band(&ue->c, band)) ||
        ue_allocate_resources(ue) < 0) {
        q.fail_rn(X2AP_CAUSE_RN_UNSPECIFIED, "radio resources");
        return;
    }
    if (ue->inactivity_timer_ms > 0)
        lte_timer_start(&ue->c.inactivity_timer, enb->wheel.tick + ue->inactivity_timer_ms);

    // Step 11: the E-RABs.
    const auto *list = reinterpret_cast<const ApIeList *>(&ctx->e_RABs_ToBeSetup_List);
    // last_cause is overwritten by each refused item, so when none is admitted the failure message
    // carries the cause of the last one.
    int admitted = 0, last_cause = X2AP_CAUSE_RN_UNSPECIFIED;
    for (uint64_t i = 0; i < list->count; i++) {
        const auto *it = static_cast<const X2ap_E_RABs_ToBeSetup_Item *>(x2ap_get_ie_at(
                list, X2_IE_TO_BE_SETUP_ITEM, asn1_type_x2ap_E_RABs_ToBeSetup_Item, (int)i));
        // The lookup also finds E-RABs refused earlier in the loop, since those stay in the list
        // until the acknowledge. The first item for an ID therefore decides, whether it was
        // admitted or not.
        if (it && ue_find_erab_by_id(&ue->c, (int)it->e_RAB_ID)) {
            // A second item for the same bearer is not taken.
            ue_x2ap_log(ue, LOG_LEVEL_WARN, "duplicate E-RAB ID %d ignored\n", (int)it->e_RAB_ID);
            continue;
        }
        Erab *e = it ? admit_erab(q, it) : nullptr;
        if (!e)
            continue;
        if (e->proc_state == ERAB_STATE_SETUP)
            admitted++;
        else
            last_cause = e->release_cause;
    }

    // Step 12: at least one E-RAB, then the command.
    if (!admitted) {
        q.fail_rn(last_cause, "no E-RAB admitted");
        return;
    }
    const X2ap_UEAggregateMaximumBitRate &a = ctx->uEaggregateMaximumBitRate;
    const ApIeList *ax = static_cast<const ApIeList *>(static_cast<const void *>(&a.iE_Extensions));
    ue->ambr_dl = x2ap_get_bit_rate(&a.iE_Extensions_present, ax,
                                    &a.uEaggregateMaximumBitRateDownlink, X2_IE_AMBR_DL);
    ue->ambr_ul = x2ap_get_bit_rate(&a.iE_Extensions_present, ax,
                                    &a.uEaggregateMaximumBitRateUplink, X2_IE_AMBR_UL);
    x2_ue_history_store(
            ue, static_cast<const X2ap_UE_HistoryInformation *>(x2ap_find_ie(
                        ies, X2_IE_UE_HISTORY_INFORMATION, asn1_type_x2ap_UE_HistoryInformation)));
    // On success q.cmd holds the encoded command and the return value is its length. The buffer
    // stays with q, so send_acknowledge must use it before this function returns.
    const int cmd_len = build_handover_command(ue, &q.cmd, q.hpi, 0, 0, nullptr, 0);
    if (cmd_len < 0) {
        q.fail_rn(q.cause, "handover command");
        return;
    }

    // Step 13: uplink forwarding, unless the UE starts afresh.
    Erab *e;
    // Runs before send_acknowledge, which reads tunnel[2] and moves the bearers out of the setup
    // state tested here. Only AM bearers with downlink forwarding qualify. The result is not
    // tested, because an uplink endpoint is offered only where the tunnel exists.
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (!ue->ho_full_config && e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP &&
            e->tunnel[1] && drb_is_am(e->drb))
            erab_open_fw_tunnels(&ue->c, e, 0, 1);
    }

    // Steps 14 and 15: the answer; nothing leaves the bearers before the UE
    // is there, and a UE that never comes does not keep the context.
    if (send_acknowledge(q, cmd_len) < 0) {
        q.fail_rn(q.cause, "acknowledge");
        return;
    }
    ue_update_ambr(ue);
    rbs_reestablish(&ue->c.rbs, true, RB_STATE_SUSPENDED, 0);
    // Started only after the acknowledge has gone out, so none of the refusals above has this
    // timer to stop. It limits how long the prepared context waits for the UE.
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.x2_t_reloc_overall);
}

/* ---- Target: SN Status Transfer ---- */

void
enb_recv_x2ap_sn_status_transfer(EnbCtx *, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t)
{
    static const char invalid[] = "Invalid SN status transfer message\n";
    const ApIeList *ies = x2ap_pdu_ies(pdu);
    const int64_t old_id = x2_get_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID);
    const int64_t new_id = x2_get_ue_id(ies, X2_IE_NEW_ENB_UE_X2AP_ID);
    const auto *list = static_cast<const ApIeList *>(x2ap_find_ie(
            ies, X2_IE_STATUS_LIST, asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_List));
    // Both identities are required: the new one finds the context, and the old one then confirms
    // that it belongs to this handover.
    if (old_id < 0 || new_id < 0 || !list) {
        x_node_log(x, 1, invalid);
        return;
    }
    LteUeCtx *ue = x2_find_lte_ue(x, new_id);
    // A context that has left the waiting state, or was prepared for another kind of handover,
    // must not have its PDCP counters overwritten.
    if (!ue || ue->c.type != UE_TYPE_LTE || ue->ho_state != HO_TARGET_WAITING ||
        ue->ho_type != HO_TYPE_X2 || ue->x2.peer_id != old_id) {
        x_node_log(x, 1, "UE not prepared for X2 handover\n");
        return;
    }
    // The bearers start with fresh PDCP state after a full configuration, so the source's COUNT
    // values do not apply.
    if (ue->ho_full_config)
        return;
    for (uint64_t i = 0; i < list->count; i++) {
        const auto *it = static_cast<const X2ap_E_RABs_SubjectToStatusTransfer_Item *>(
                x2ap_get_ie_at(list, X2_IE_STATUS_ITEM,
                               asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, (int)i));
        if (!it)
            continue;
        Erab *e = ue_find_erab_by_id(&ue->c, it->e_RAB_ID);
        if (!e) {
            ue_x2ap_log(ue, LOG_LEVEL_ERROR, "erab_id %d not found\n", (int)it->e_RAB_ID);
            continue;
        }
        // Any link of this chain can be missing, for instance on a bearer without a radio bearer.
        // The item is then skipped and the remaining bearers are still updated.
        PdcpEntity *pe = e->drb && e->drb->pdcp.entity ? e->drb->pdcp.entity->entity : nullptr;
        if (!pe || !drb_is_am(e->drb)) {
            ue_x2ap_log(ue, LOG_LEVEL_ERROR, "erab_id %d does not use RLC AM\n", (int)it->e_RAB_ID);
            continue;
        }
        PdcpSnStatus st;
        if (x2_read_status_item(&st, it) == 0)
            pdcp_set_status(pe, &st);
        // Freed whether or not the item could be read; pdcp_set_status is finished with the bitmap
        // by then.
        tvk_free(st.bitmap);
    }
}

/* ---- Target: Handover Cancel ---- */

void
enb_recv_x2ap_handover_cancel(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t)
{
    const int64_t old_id = x2_get_ue_id(x2ap_pdu_ies(pdu), X2_IE_OLD_ENB_UE_X2AP_ID);
    if (old_id < 0) {
        x_node_log(x, 1, "Invalid handover cancel message\n");
        return;
    }
    // The search uses the old identity, which the source assigned. Such identities are unique only
    // within one peer, so the peer is compared too. The inner break leaves just one cell's list,
    // and the !found condition ends the outer loop.
    LteUeCtx *found = nullptr;
    for (int i = 0; i < enb->lte_cell_count && !found; i++) {
        UECommon *u;
        list_for_each_entry(u, &enb->lte_cells[i]->cell_common.ue_list, link)
        {
            // The type is tested before lte_ue() because the list holds UECommon entries, which
            // need not all be LTE contexts.
            if (u->type != UE_TYPE_LTE)
                continue;
            LteUeCtx *l = lte_ue(u);
            if (l->x2.x_peer == x && l->x2.peer_id == old_id) {
                found = l;
                break;
            }
        }
    }
    if (!found) {
        x_node_log(x, 1, "invalid old X2AP UE ID\n");
        return;
    }
    // The peer is detached whatever the handover state is; only a context still waiting for its UE
    // is also released.
    ue_detach_x_peer(&found->x2);
    if (found->ho_state == HO_TARGET_WAITING) {
        cevent_inc(&found->c.cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
        found->ho_state = HO_NONE;
        // The timer is stopped so that it does not run out on a context already scheduled to be
        // freed.
        lte_timer_stop(&found->ho_timer);
        ue_schedule_free(&found->c, 0);
    } else {
        ue_x2ap_log(found, LOG_LEVEL_ERROR, "UE not in HO target waiting state\n");
    }
}

/* ---- Target: the UE never came ---- */

void
enb_x2ap_target_expired(LteUeCtx *ue)
{
    // Does nothing unless the context is still waiting in an X2 handover, so a UE that has arrived
    // or an S1 handover is left alone.
    if (ue->ho_state != HO_TARGET_WAITING || ue->ho_type != HO_TYPE_X2)
        return;
    ue_x2ap_log(ue, LOG_LEVEL_ERROR, "Handover T_RELOC_OVERALL expiry\n");
    // Counted under the same event as a cancel from the source.
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
    ue->ho_state = HO_NONE;
    // The link to the peer is cut before the free is scheduled, so a late Handover Cancel no
    // longer finds this context. No X2AP message is built here.
    ue_detach_x_peer(&ue->x2);
    ue_schedule_free(&ue->c, 0);
}
