// X2 handover, source side and the messages shared by both sides: Handover
// Request with the UE's context, the target's acknowledge (the command goes
// to the UE, then SN Status Transfer and data forwarding), its preparation
// failure and its UE Context Release; Handover Cancel; UE Context Release
// towards the source once the MME has switched the path; the dispatcher of
// the UE-associated PDUs.
#include "x2ap_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/x2ap/enb_x2ap.h"
#include "l2/crypto_kdf.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Views a message container as a list of IEs. The pointer arrives as void, so the compiler checks
// nothing: the container must have the layout of ApIeList.
ApIeList *
ext_of(void *container)
{
    return static_cast<ApIeList *>(container);
}

// The UE's association when it is set up, else null after @p what is logged.
XNode *
ue_x2(LteUeCtx *ue, const char *what)
{
    XNode *x = ue->x2.x_peer;
    // The type is tested because the same link can belong to an association of another kind, on
    // which an X2AP message must not go out.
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
    // The release has to go first: it takes the association and both UE identities from the link
    // that the next call gives up.
    x2ap_send_ue_context_release(ue);
    ue_detach_x_peer(&ue->x2);
}

// An X2 handover of the UE in preparation: Handover Request sent and
// T_RELOC_PREP running.
bool
x2_preparing(const LteUeCtx *ue)
{
    // The running timer is part of the test, so an answer that comes after its expiry is refused
    // whatever the other fields say.
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type == HO_TYPE_X2 &&
           ue->ho_phase == HO_PHASE_PREPARATION && lte_timer_is_active(&ue->ho_timer);
}

// Null for a missing bearer as well as for one without a PDCP entity, so callers need one test.
PdcpEntity *
drb_pdcp(Rb *rb)
{
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

bool
drb_is_am(const Rb *rb)
{
    return rb && rb->params.pdcp.mode == PDCP_MODE_DRB_RLC_AM;
}

// The GUMMEI of the UE: the MME it registered with, else the first one its
// MME association serves.
void
ue_gummei(const LteUeCtx *ue, ApGummei *g)
{
    // Zeroed first: a group id or code that neither source below supplies goes out as 0.
    memset(g, 0, sizeof(*g));
    if (ue->registered_mme) {
        memcpy(g->plmn, ue->reg_mme_plmn, 3);
        g->mme_group_id = ue->reg_mmegi;
        g->mme_code = ue->reg_mmec;
        return;
    }
    // The UE's own PLMN is the starting value and is replaced when the MME association lists a
    // served one. The three counts are tested apart, so a partly filled list still gives what it
    // has.
    memcpy(g->plmn, ue->plmn, 3);
    if (const CnNode *n = ue->cn_node) {
        if (n->served.plmn_count > 0)
            memcpy(g->plmn, n->served.plmns[0], 3);
        if (n->served.group_count > 0)
            g->mme_group_id = n->served.group_ids[0];
        if (n->served.code_count > 0)
            g->mme_code = n->served.codes[0];
    }
}

// One E-RABs-ToBeSetup-Item of an E-RAB of the UE.
int
fill_erab_item(X2ap_E_RABs_ToBeSetup_Item *it, const Erab *e)
{
    // The item already belongs to the message when this runs. A return of -1 may leave it half
    // filled, and the caller drops the whole message.
    it->e_RAB_ID = e->erab_id;
    X2ap_E_RAB_Level_QoS_Parameters &q = it->e_RAB_Level_QoS_Parameters;
    q.qCI = e->qci;
    q.allocationAndRetentionPriority.priorityLevel = e->arp_priority;
    q.allocationAndRetentionPriority.pre_emptionCapability = e->preempt_cap ? 1 : 0;
    q.allocationAndRetentionPriority.pre_emptionVulnerability = e->preempt_vuln ? 1 : 0;
    // Bit rates are sent for GBR bearers alone. Each call gets the base field together with the
    // extension list and an IE id, as X2AP carries rates above 10 Gbit/s in an extended IE.
    if (e->gbr) {
        q.gbrQosInformation_present = 1;
        X2ap_GBR_QosInformation &g = q.gbrQosInformation;
        ApIeList *ext = ext_of(&g.iE_Extensions);
        if (x2ap_set_bit_rate(ext, &g.iE_Extensions_present, &g.e_RAB_MaximumBitrateDL, e->dl_mbr,
                              X2_IE_MBR_DL) < 0 ||
            x2ap_set_bit_rate(ext, &g.iE_Extensions_present, &g.e_RAB_MaximumBitrateUL, e->ul_mbr,
                              X2_IE_MBR_UL) < 0 ||
            x2ap_set_bit_rate(ext, &g.iE_Extensions_present, &g.e_RAB_GuaranteedBitrateDL,
                              (uint64_t)e->dl_gbr, X2_IE_GBR_DL) < 0 ||
            x2ap_set_bit_rate(ext, &g.iE_Extensions_present, &g.e_RAB_GuaranteedBitrateUL,
                              (uint64_t)e->ul_gbr, X2_IE_GBR_UL) < 0)
            return -1;
    }
    // Forwarding is proposed for every E-RAB sent. Whether it takes place depends on the endpoints
    // in the acknowledge, which end up in fw_dl_ep and fw_ul_ep.
    it->dL_Forwarding_present = 1;
    it->dL_Forwarding = 0; // dL-forwardingProposed
    // This is the core network's end of the S1-U tunnel, not ours: the target sends the UE's
    // uplink data straight there.
    if (s1ap_set_gtp_endpoint(&it->uL_GTPtunnelEndpoint.transportLayerAddress,
                              &it->uL_GTPtunnelEndpoint.gTP_TEID, &e->s1u_peer.addr,
                              e->s1u_peer.teid) < 0)
        return -1;
    // The bearer kind is sent as an extension only when it is non-IP or Ethernet; an IP bearer is
    // told by the absence of both.
    ApIeList *ext = ext_of(&it->iE_Extensions);
    if (e->bearer_type == ERAB_BEARER_NON_IP) {
        auto *v = static_cast<uint32_t *>(
                x2ap_add_ie(ext, X2_IE_BEARER_TYPE, asn1_type_x2ap_BearerType, 0));
        if (!v)
            return -1;
        *v = 0; // non-IP
    } else if (e->bearer_type == ERAB_BEARER_ETHERNET) {
        auto *v = static_cast<uint32_t *>(
                x2ap_add_ie(ext, X2_IE_ETHERNET_TYPE, asn1_type_x2ap_Ethernet_Type, 1));
        if (!v)
            return -1;
        *v = 0; // true
    }
    if (e->sec_ind_present) {
        auto *si = static_cast<X2ap_SecurityIndication *>(
                x2ap_add_ie(ext, X2_IE_SECURITY_INDICATION, asn1_type_x2ap_SecurityIndication, 0));
        if (!si)
            return -1;
        si->integrityProtectionIndication = e->sec_ind; // required, preferred, not-needed
    }
    // The flag follows the number of IEs added, so an empty extension container is not announced.
    it->iE_Extensions_present = ext->count > 0;
    return 0;
}

// UE-ContextInformation of a Handover Request.
int
fill_context(X2ap_UE_ContextInformation *ctx, LteUeCtx *ue, const XServedCell *t)
{
    // Fills the context in place and returns -1 at the first part that fails. What was added until
    // then stays attached to the message, and enb_send_x2ap_handover_request frees it all
    // together.
    UECommon *c = &ue->c;
    ctx->mME_UE_S1AP_ID = ue->mme_ue_id;
    if (set_bit_string(&ctx->uESecurityCapabilities.encryptionAlgorithms, 16, ue->sec_caps_eea) <
                0 ||
        set_bit_string(&ctx->uESecurityCapabilities.integrityProtectionAlgorithms, 16,
                       ue->sec_caps_eia) < 0)
        return -1;

    // K-eNB* for the target cell and the carrier the UE will use there
    // (TS 33.401 7.2.8.4.2): from a fresh NH, else from the current K-eNB.
    const uint8_t *key = ue->nh_present ? ue->nh : ue->k_enb;
    // The chaining count must come from the same source as the key. A fresh NH sent with the old
    // count would make the UE derive another key than the target.
    const int ncc = ue->nh_present ? ue->nh_ncc : ue->ncc;
    int band = 0;
    // The EARFCN is an input of the key, so it has to be the one the UE itself will use for the
    // target cell, which may belong to several bands. The band returned is not needed here.
    const int earfcn = ue_get_band_earfcn(c, t->dl_earfcn, t->band, t->band_count, t->bands, &band);
    uint8_t kstar[32];
    derive_kenb_star(kstar, key, t->pci, (uint32_t)earfcn);
    // The length is in bits: 256 bits are the 32 bytes of kstar.
    if (asn1_set_bit_string_bytes(&ctx->aS_SecurityInformation.key_eNodeB_star, kstar, 256) < 0)
        return -1;
    // The field has three bits, so the count wraps: 7 stays 7, and 8 goes out as 0.
    ctx->aS_SecurityInformation.nextHopChainingCount = (uint32_t)ncc & 7;

    X2ap_UEAggregateMaximumBitRate &a = ctx->uEaggregateMaximumBitRate;
    ApIeList *aext = ext_of(&a.iE_Extensions);
    if (x2ap_set_bit_rate(aext, &a.iE_Extensions_present, &a.uEaggregateMaximumBitRateDownlink,
                          ue->ambr_dl, X2_IE_AMBR_DL) < 0 ||
        x2ap_set_bit_rate(aext, &a.iE_Extensions_present, &a.uEaggregateMaximumBitRateUplink,
                          ue->ambr_ul, X2_IE_AMBR_UL) < 0)
        return -1;

    // The list is handled as a plain IE list, which lets x2ap_add_ie append items to it and makes
    // its count available for the test after the loop.
    auto *list = reinterpret_cast<ApIeList *>(&ctx->e_RABs_ToBeSetup_List);
    Erab *e;
    list_for_each_entry(e, &c->erab_list, link)
    {
        // Bearers that were not set up by the MME are not part of the S1 context and are left out.
        if (e->type != CN_BEARER_MME)
            continue;
        auto *it = static_cast<X2ap_E_RABs_ToBeSetup_Item *>(
                x2ap_add_ie(list, X2_IE_TO_BE_SETUP_ITEM, asn1_type_x2ap_E_RABs_ToBeSetup_Item, 1));
        if (!it || fill_erab_item(it, e) < 0)
            return -1;
    }
    // The list needs at least one E-RAB, so a UE without a bearer from the MME can't be handed
    // over this way.
    if (list->count == 0)
        return -1;

    uint8_t *hpi = nullptr;
    // The buffer of the RRC container is owned here. The outcome is kept in ok first, so that the
    // buffer is freed on success and on failure alike before the function returns.
    const int len = set_as_config(ue, &hpi, t->cell_id);
    const bool ok =
            len > 0 && asn1_set_octet_string_bytes(&ctx->rRC_Context, hpi, (uint64_t)len) == 0;
    tvk_free(hpi);
    if (!ok)
        return -1;
    if (x2ap_set_ho_restriction_list(ctx, ue->ho_restriction, ue->ho_restriction_len) < 0)
        return -1;
    // Sent only for a UE that came by the IMS voice fallback; the extension flag is set once the
    // IE exists.
    if (ue->ims_eps_fallback) {
        auto *f = static_cast<uint32_t *>(x2ap_add_ie(ext_of(&ctx->iE_Extensions),
                                                      X2_IE_IMS_VOICE_FALLBACK,
                                                      asn1_type_x2ap_IMSvoiceEPSfallbackfrom5G, 1));
        if (!f)
            return -1;
        *f = 0; // true
        ctx->iE_Extensions_present = 1;
    }
    return 0;
}

// The source's handover ends without a target: back to the state before.
void
source_given_up(LteUeCtx *ue)
{
    // Used when the request can't be built and when the target refuses. It doesn't touch bearer
    // flags or held bearer procedures; the preparation failure handler deals with those after this
    // call.
    ue->ho_state = HO_NONE;
    ue->ho_phase = HO_PHASE_NONE;
    lte_timer_stop(&ue->ho_timer);
    // Comes last and takes the UE out of the association, as a new request is refused while x_peer
    // is set.
    ue_detach_x_peer(&ue->x2);
}

} // namespace

/* ---- Shared helpers ---- */

int
x2_add_ue_id(ApIeList *ies, int id, uint32_t v)
{
    // The identity has 12 bits, 0 to 4095, and larger values are cut to that: 4097 would go out as
    // 1.
    auto *p = static_cast<uint32_t *>(x2ap_add_ie(ies, id, asn1_type_x2ap_UE_X2AP_ID, 0));
    if (!p)
        return -1;
    *p = v & 0xFFF;
    return 0;
}

int64_t
x2_get_ue_id(const ApIeList *ies, int id)
{
    // A missing IE gives -1. The wider signed result keeps that apart from every 32-bit identity.
    const auto *p = static_cast<const uint32_t *>(x2ap_find_ie(ies, id, asn1_type_x2ap_UE_X2AP_ID));
    return p ? (int64_t)*p : -1;
}

LteUeCtx *
x2_find_lte_ue(XNode *x, int64_t id)
{
    // A negative id is accepted and finds nothing, so the result of x2_get_ue_id can be passed on
    // without a test. An association that has no UE map yet gives null too.
    if (id < 0 || !x->ue_map)
        return nullptr;
    XUeLink *l = x_node_find_ue(x, (uint32_t)id);
    // Only LTE UE contexts link themselves to X2 associations.
    return l ? container_of(l, LteUeCtx, x2) : nullptr;
}

void
ue_x2ap_log(LteUeCtx *ue, int level, const char *format, ...)
{
    // A zero result means that nothing was opened, so the function leaves at once. After any other
    // result lte_log_stop must be reached, hence no return in between.
    if (!ue_log_start(ue->c.log, ue->c.enb_ue_id, LOG_LAYER_X2AP, level))
        return;
    // Longer messages are cut to 255 characters by vsnprintf.
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
    lte_log_printf(ue->c.log, "%s", buf);
    lte_log_stop(ue->c.log);
}

/* ---- Dispatcher ---- */

void
enb_x2ap_ue_pdu(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t stream)
{
    // Read before the kind of PDU is known. This relies on the three alternatives of the union
    // having procedureCode at the same place.
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    // The kind of PDU and the procedure code together select the handler. A combination not listed
    // is dropped without an answer or a log entry.
    switch (pdu->choice) {
    case AP_INITIATING_MESSAGE:
        if (code == X2_PROC_HANDOVER_PREPARATION)
            enb_recv_x2ap_handover_request(enb, x, pdu, stream);
        else if (code == X2_PROC_HANDOVER_CANCEL)
            enb_recv_x2ap_handover_cancel(enb, x, pdu, stream);
        else if (code == X2_PROC_SN_STATUS_TRANSFER)
            enb_recv_x2ap_sn_status_transfer(enb, x, pdu, stream);
        else if (code == X2_PROC_UE_CONTEXT_RELEASE)
            enb_recv_x2ap_ue_context_release(enb, x, pdu, stream);
        break;
    // Of the procedures handled here, only Handover Preparation has an outcome message; the others
    // are one-way.
    case AP_SUCCESSFUL_OUTCOME:
        if (code == X2_PROC_HANDOVER_PREPARATION)
            enb_recv_x2ap_handover_request_acknowledge(enb, x, pdu, stream);
        break;
    case AP_UNSUCCESSFUL_OUTCOME:
        if (code == X2_PROC_HANDOVER_PREPARATION)
            enb_recv_x2ap_handover_preparation_failure(enb, x, pdu, stream);
        break;
    default:
        break;
    }
}

/* ---- Source: Handover Request ---- */

int
enb_send_x2ap_handover_request(XNode *x, LteUeCtx *ue, const XServedCell *t)
{
    // Returns 0 once the request is on its way and -1 otherwise. A refusal in step 1 leaves the
    // handover state untouched, while a failure in step 3 undoes step 2 through source_given_up.
    UECommon *c = &ue->c;
    TVK_ASSERT(!c->cn_5gc);
    EnbCtx *enb = c->enb;
    // Step 1: an EPC UE known to its MME, not yet in an X2 handover.
    if (!ue->cn_ctx || !ue->cn_node || !ue->mme_ue_id_known || ue->x2.x_peer ||
        x_node_alloc_ue_id(&ue->x2, x) < 0)
        return -1;
    // The target's identity is unknown until its acknowledge, and -1 marks that. Our own identity
    // was allocated as the last term of the test above, so a UE refused by an earlier term takes
    // none.
    ue->x2.peer_id = -1;

    // Step 2: the UE becomes the source of an X2 handover.
    ue->ho_inter_system = 0;
    ue->ho_type = HO_TYPE_X2;
    // The phase is set only after sending, so x2_preparing stays false while the message is being
    // built.
    ue->ho_state = HO_SOURCE_ONGOING;
    // Bearer procedures are ended before fill_context reads the E-RAB list, so that the target is
    // not sent a list that one of them is still changing.
    ue_abort_cn_bearer_procs(c, 1, 1);

    // Step 3: the message.
    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_INITIATING_MESSAGE, X2_PROC_HANDOVER_PREPARATION,
                                      asn1_type_x2ap_HandoverRequest, 0);
    ApIeList *ies = pdu ? x2ap_pdu_ies(pdu) : nullptr;
    // From here ok carries the result: a step runs only if those before it succeeded, and one
    // place below cleans up for all of them.
    bool ok =
            ies && x2_add_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID, ue->x2.local_id) == 0 &&
            x2ap_add_cause(ies, X2AP_CAUSE_RADIO_NETWORK, X2AP_CAUSE_RN_HANDOVER_DESIRABLE, 1) == 0;
    if (ok) {
        // The identity of the target cell comes from the served cell the neighbour announced, not
        // from our own neighbour list.
        auto *ecgi = static_cast<X2ap_ECGI *>(
                x2ap_add_ie(ies, X2_IE_TARGET_CELL_ID, asn1_type_x2ap_ECGI, 0));
        ok = ecgi && x2ap_set_ecgi(ecgi, t->plmn, t->cell_id) == 0;
    }
    if (ok) {
        ApGummei g;
        ue_gummei(ue, &g);
        auto *gm = static_cast<X2ap_GUMMEI *>(
                x2ap_add_ie(ies, X2_IE_GUMMEI_ID, asn1_type_x2ap_GUMMEI, 0));
        ok = gm && ap_set_plmn(&gm->gU_Group_ID.pLMN_Identity, g.plmn) == 0 &&
             set_octet_string(&gm->gU_Group_ID.mME_Group_ID, 2, g.mme_group_id) == 0 &&
             set_octet_string(&gm->mME_Code, 1, g.mme_code) == 0;
    }
    if (ok) {
        auto *ctx = static_cast<X2ap_UE_ContextInformation *>(x2ap_add_ie(
                ies, X2_IE_UE_CONTEXT_INFORMATION, asn1_type_x2ap_UE_ContextInformation, 0));
        ok = ctx && fill_context(ctx, ue, t) == 0;
    }
    if (ok) {
        // The history is built apart from the message and belongs to this function until it is
        // appended. If appending fails it is freed here; afterwards it goes with the PDU.
        void *hist = x2_ue_history_for_request(ue);
        ok = hist && s1ap_ie_list_append(ies, hist, X2_IE_UE_HISTORY_INFORMATION,
                                         asn1_type_x2ap_UE_HistoryInformation, 1) == 0;
        if (!ok && hist)
            asn1_free_value(asn1_type_x2ap_UE_HistoryInformation, hist);
    }
    // This IE and the next are optional: a UE without the value leaves ok as it is.
    if (ok && ue->masked_imeisv_present) {
        auto *m = static_cast<ASN1BitString *>(
                x2ap_add_ie(ies, X2_IE_MASKED_IMEISV, asn1_type_x2ap_Masked_IMEISV, 1));
        ok = m && asn1_set_bit_string_int(m, 64, ue->masked_imeisv) == 0;
    }
    if (ok && ue->nr_sec_present) {
        auto *nr = static_cast<X2ap_NRUESecurityCapabilities *>(
                x2ap_add_ie(ies, X2_IE_NR_UE_SECURITY_CAPABILITIES,
                            asn1_type_x2ap_NRUESecurityCapabilities, 1));
        ok = nr && set_bit_string(&nr->nRencryptionAlgorithms, 16, ue->nr_sec_enc_algos) == 0 &&
             set_bit_string(&nr->nRintegrityProtectionAlgorithms, 16, ue->nr_sec_int_algos) == 0;
    }
    // Freeing the PDU also frees the IEs attached to it so far. The UE then leaves the association
    // and stays in its cell.
    if (!ok) {
        ue_x2ap_log(ue, LOG_LEVEL_ERROR, "can't build handover request\n");
        if (pdu)
            asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
        source_given_up(ue);
        return -1;
    }
    // Step 4: sent; T_RELOC_PREP runs.
    x2ap_send_free(x, pdu, ue->x2.stream);
    // The PDU was handed over to x2ap_send_free and must not be used from here on. The phase and
    // the timer together make x2_preparing true, which the handlers of both answers require.
    ue->ho_phase = HO_PHASE_PREPARATION;
    // The timer takes an absolute tick: at tick 1000 with a setting of 500 it expires at 1500.
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.x2_t_reloc_prep);
    return 0;
}

/* ---- Source: the target's answers ---- */

void
enb_recv_x2ap_handover_request_acknowledge(EnbCtx *enb, XNode *x, const X2ap_X2AP_PDU *pdu,
                                           uint16_t)
{
    // Shared by two failures: a message without its mandatory IEs, and a handover command that
    // can't be passed to the UE.
    static const char invalid[] = "Invalid handover request acknowledge message\n";
    const ApIeList *ies = x2ap_pdu_ies(pdu);
    const int64_t old_id = x2_get_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID);
    const int64_t new_id = x2_get_ue_id(ies, X2_IE_NEW_ENB_UE_X2AP_ID);
    const auto *t2s = static_cast<const ASN1OctetString *>(x2ap_find_ie(
            ies, X2_IE_TARGET_TO_SOURCE, asn1_type_x2ap_TargeteNBtoSource_eNBTransparentContainer));
    // Checked before any state changes, so an incomplete message leaves the handover running until
    // its timer ends it.
    if (old_id < 0 || new_id < 0 || !t2s) {
        x_node_log(x, 1, invalid);
        return;
    }
    LteUeCtx *ue = x2_find_lte_ue(x, old_id);
    // The type is tested as well, so that the steps below don't run on another kind of UE context.
    if (!ue || ue->c.type != UE_TYPE_LTE) {
        x_node_log(x, 1, "Old x2ap_ue_id not found\n");
        return;
    }
    if (!x2_preparing(ue)) {
        ue_x2ap_log(ue, LOG_LEVEL_ERROR,
                    "unexpected handover request acknowledge received (no handover required or "
                    "T_RELOC_PREP expired)\n");
        return;
    }
    // Stored only after the state test, so a late or repeated acknowledge can't replace the
    // identity in use. The status transfer below and a later context release depend on it.
    ue->x2.peer_id = new_id;

    // Step 4: forwarding endpoints, and the E-RABs the target did not admit.
    if (const auto *al = static_cast<const ApIeList *>(
                x2ap_find_ie(ies, X2_IE_ADMITTED_LIST, asn1_type_x2ap_E_RABs_Admitted_List))) {
        // An item that can't be read, or that names an E-RAB the UE doesn't have, is skipped; the
        // others still count.
        for (uint64_t i = 0; i < al->count; i++) {
            const auto *it = static_cast<const X2ap_E_RABs_Admitted_Item *>(x2ap_get_ie_at(
                    al, X2_IE_ADMITTED_ITEM, asn1_type_x2ap_E_RABs_Admitted_Item, (int)i));
            Erab *e = it ? ue_find_erab_by_id(&ue->c, it->e_RAB_ID) : nullptr;
            if (!e)
                continue;
            // The flag is set only when the endpoint was decoded, so fw_ul_avail vouches for the
            // content of fw_ul_ep. The downlink pair below follows the same rule.
            if (it->uL_GTP_TunnelEndpoint_present &&
                s1ap_get_gtp_endpoint(
                        &e->fw_ul_ep, &it->uL_GTP_TunnelEndpoint.transportLayerAddress,
                        &it->uL_GTP_TunnelEndpoint.gTP_TEID, enb->gtp_prefer_ipv4) == 0)
                e->fw_ul_avail = 1;
            if (it->dL_GTP_TunnelEndpoint_present &&
                s1ap_get_gtp_endpoint(
                        &e->fw_dl_ep, &it->dL_GTP_TunnelEndpoint.transportLayerAddress,
                        &it->dL_GTP_TunnelEndpoint.gTP_TEID, enb->gtp_prefer_ipv4) == 0)
                e->fw_dl_avail = 1;
        }
    }
    if (const auto *nl = static_cast<const ApIeList *>(
                x2ap_find_ie(ies, X2_IE_NOT_ADMITTED_LIST, asn1_type_x2ap_E_RAB_List))) {
        // Bearers marked here are left out of the status transfer, as the target has no
        // counterpart for them.
        for (uint64_t i = 0; i < nl->count; i++) {
            const auto *it = static_cast<const X2ap_E_RAB_Item *>(
                    x2ap_get_ie_at(nl, X2_IE_ERAB_ITEM, asn1_type_x2ap_E_RAB_Item, (int)i));
            if (Erab *e = it ? ue_find_erab_by_id(&ue->c, it->e_RAB_ID) : nullptr)
                e->ho_released = 1;
        }
    }

    // Step 5: the command goes to the UE (a command it cannot use cancels
    // the handover).
    lte_timer_stop(&ue->ho_timer);
    // The timer is already stopped, as the answer has arrived. On failure the function ends here:
    // neither the status transfer nor data forwarding may start for a UE that was not told to
    // move.
    if (enb_handover_command_to_ue(ue, t2s->buf, (int)t2s->len) < 0) {
        x_node_log(x, 1, invalid);
        return;
    }

    // Step 6: SN Status Transfer of the admitted RLC AM bearers.
    bool any = false;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        // A first look for a bearer to report, so that no message with an empty list is built. Its
        // conditions must match those of the filling loop below.
        if (e->type == CN_BEARER_MME && !e->ho_released && drb_is_am(e->drb) && drb_pdcp(e->drb))
            any = true;
    }
    // The association is read from the UE again after the command was handled, and nothing is sent
    // if the UE has none by now.
    if (any && ue->x2.x_peer) {
        X2ap_X2AP_PDU *st = x2ap_new_pdu(AP_INITIATING_MESSAGE, X2_PROC_SN_STATUS_TRANSFER,
                                         asn1_type_x2ap_SNStatusTransfer, 1);
        ApIeList *sies = st ? x2ap_pdu_ies(st) : nullptr;
        bool ok = sies && x2_add_ue_id(sies, X2_IE_OLD_ENB_UE_X2AP_ID, ue->x2.local_id) == 0 &&
                  x2_add_ue_id(sies, X2_IE_NEW_ENB_UE_X2AP_ID, (uint32_t)ue->x2.peer_id) == 0;
        // A null list stands for any failure up to here, including a PDU that could not be
        // created.
        auto *list = ok ? static_cast<ApIeList *>(x2ap_add_ie(
                                  sies, X2_IE_STATUS_LIST,
                                  asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_List, 1))
                        : nullptr;
        ok = list != nullptr;
        list_for_each_entry(e, &ue->c.erab_list, link)
        {
            // Stops at the first item that failed, as the message is given up as a whole and not
            // sent with bearers missing.
            if (!ok)
                break;
            // Sequence numbers are kept across the handover for RLC AM bearers; the other modes
            // have no status to pass on.
            if (e->type != CN_BEARER_MME || e->ho_released || !drb_is_am(e->drb))
                continue;
            PdcpEntity *pe = drb_pdcp(e->drb);
            if (!pe)
                continue;
            PdcpSnStatus s;
            // Cleared beforehand, so the bitmap is null and can be freed below even if the PDCP
            // entity supplies none.
            memset(&s, 0, sizeof(s));
            pdcp_get_status(pe, &s);
            auto *it = static_cast<X2ap_E_RABs_SubjectToStatusTransfer_Item *>(
                    x2ap_add_ie(list, X2_IE_STATUS_ITEM,
                                asn1_type_x2ap_E_RABs_SubjectToStatusTransfer_Item, 1));
            ok = it && x2_fill_status_item(it, e->erab_id, &s) == 0;
            // The bitmap is owned here and freed for each bearer, whether or not its item could be
            // filled.
            tvk_free(s.bitmap);
        }
        // A status transfer that can't be built is logged and dropped, and the handover goes on:
        // the command is already with the UE, and data forwarding follows in both cases.
        if (ok) {
            x2ap_send_free(ue->x2.x_peer, st, ue->x2.stream);
        } else {
            ue_x2ap_log(ue, LOG_LEVEL_ERROR, "can't build SN status transfer\n");
            if (st)
                asn1_free_value(asn1_type_x2ap_X2AP_PDU, st);
        }
    }

    // Step 7: the data follows the UE.
    handover_forward_erabs(ue);
}

void
enb_recv_x2ap_handover_preparation_failure(EnbCtx *, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t)
{
    // Only our own identity is needed: a target that refuses has set up no context that could have
    // one.
    const int64_t old_id = x2_get_ue_id(x2ap_pdu_ies(pdu), X2_IE_OLD_ENB_UE_X2AP_ID);
    if (old_id < 0) {
        x_node_log(x, 1, "Invalid handover preparation failure message\n");
        return;
    }
    LteUeCtx *ue = x2_find_lte_ue(x, old_id);
    if (!ue || ue->c.type != UE_TYPE_LTE) {
        x_node_log(x, 1, "Old x2ap_ue_id not found\n");
        return;
    }
    // Without this test a refusal arriving late could undo a handover whose command the UE already
    // has.
    if (!x2_preparing(ue)) {
        ue_x2ap_log(ue, LOG_LEVEL_ERROR,
                    "unexpected handover preparation failure received (no handover required or "
                    "T_RELOC_PREP expired)\n");
        return;
    }
    // The UE stays here; the bearer procedures held for the handover run.
    source_given_up(ue);
    // The order counts: the handover state was cleared above, then the bearer flags are reset, and
    // the held procedures start last, on a UE that is no longer in handover.
    ue_reset_bearer_flags(&ue->c);
    enb_ue_run_pending_cn_procs(&ue->c);
}

void
enb_recv_x2ap_ue_context_release(EnbCtx *, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t)
{
    // Ends the handover at the source. The UE is now served by the target, so its context here is
    // freed and not put back as after a preparation failure.
    const ApIeList *ies = x2ap_pdu_ies(pdu);
    const int64_t old_id = x2_get_ue_id(ies, X2_IE_OLD_ENB_UE_X2AP_ID);
    const int64_t new_id = x2_get_ue_id(ies, X2_IE_NEW_ENB_UE_X2AP_ID);
    if (old_id < 0 || new_id < 0) {
        x_node_log(x, 1, "Invalid UE context release message\n");
        return;
    }
    // With a stored peer identity of 7, a release that names 9 is refused. While none is stored
    // (-1), our own identity alone decides.
    LteUeCtx *ue = x2_find_lte_ue(x, old_id);
    // The peer names the UE by both identities: a release for another
    // handover of ours is not taken.
    if (!ue || ue->c.type != UE_TYPE_LTE || (ue->x2.peer_id >= 0 && ue->x2.peer_id != new_id)) {
        x_node_log(x, 1, "invalid old X2AP UE ID\n");
        return;
    }
    // A source: forwarding ends, the UE is gone (counted as a success).
    if (ue->ho_state == HO_SOURCE_ONGOING)
        s1_ho_source_released(ue);
    // Detached before the context is scheduled for release, so that a later PDU of the association
    // no longer finds it.
    ue_detach_x_peer(&ue->x2);
    ue_schedule_free(&ue->c, 0);
}

/* ---- Handover Cancel and UE Context Release ---- */

void
x2ap_send_ue_context_release(LteUeCtx *ue)
{
    // Sent by the target. Without a usable association the message is skipped after a log entry,
    // and the caller carries on.
    XNode *x = ue_x2(ue, "UE context release");
    if (!x)
        return;
    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_INITIATING_MESSAGE, X2_PROC_UE_CONTEXT_RELEASE,
                                      asn1_type_x2ap_UEContextRelease, 1);
    if (!pdu)
        return;
    // The roles are those of the handover, not of the sender: this side is the target, so the old
    // identity is the peer's and the new one is ours. The cancel below is sent by the source and
    // gives its own as the old one.
    x2_add_ue_id(x2ap_pdu_ies(pdu), X2_IE_OLD_ENB_UE_X2AP_ID, (uint32_t)ue->x2.peer_id);
    x2_add_ue_id(x2ap_pdu_ies(pdu), X2_IE_NEW_ENB_UE_X2AP_ID, ue->x2.local_id);
    x2ap_send_free(x, pdu, ue->x2.stream);
}

void
enb_send_x2ap_handover_cancel(LteUeCtx *ue, int reason)
{
    XNode *x = ue_x2(ue, "handover cancel");
    if (!x)
        return;
    // Only the old identity is added further down: a cancel may be sent before the acknowledge has
    // told us the new one.
    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_INITIATING_MESSAGE, X2_PROC_HANDOVER_CANCEL,
                                      asn1_type_x2ap_HandoverCancel, 1);
    if (!pdu)
        return;
    x2_add_ue_id(x2ap_pdu_ies(pdu), X2_IE_OLD_ENB_UE_X2AP_ID, ue->x2.local_id);
    // The two timer expiries have causes of their own; any other reason is reported as
    // unspecified.
    const int value = reason == HO_CANCEL_RELOC_PREP      ? X2AP_CAUSE_RN_TRELOCPREP_EXPIRY
                      : reason == HO_CANCEL_RELOC_OVERALL ? X2AP_CAUSE_RN_TX2RELOCOVERALL_EXPIRY
                                                          : X2AP_CAUSE_RN_UNSPECIFIED;
    x2ap_add_cause(x2ap_pdu_ies(pdu), X2AP_CAUSE_RADIO_NETWORK, value, 1);
    x2ap_send_free(x, pdu, ue->x2.stream);
}

void
enb_x2ap_path_switch_install(EnbCtx *enb)
{
    // Registers path_switch_done, which makes the end of the path switch at the MME trigger the
    // release towards the source.
    enb_s1ap_set_path_switch_done(enb, path_switch_done, enb);
}
