// S1AP E-RAB management: the MME's E-RAB Setup, Modify and Release requests,
// their answers, the E-RAB Release Indication, the QoS conversion, the
// per-E-RAB admission and the user-plane integrity decision.
#include "enb/s1ap/erab_mgmt.h"
#include "enb/lte_rrc/rrc_ho.h"

#include "s1ap_ids.h"

#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/s1ap/tunnel_cb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/ap.h"

#include <string.h>

namespace
{

// The EXT_ERAB_* values are extension IE ids that s1ap_get_erab_qos() hands to s1ap_get_bit_rate()
// next to the base bit rate field. SEC_IND_* and the EPS-fallback values are compared with, or
// written to, fields that other files read too, so they cannot be renumbered freely.
enum : int {
    EXT_ERAB_MBR_DL = 255,
    EXT_ERAB_MBR_UL = 256,
    EXT_ERAB_GBR_DL = 257,
    EXT_ERAB_GBR_UL = 258,
    CRIT_REJECT = 0,
    CRIT_IGNORE = 1,
    // Sizes both result arrays of the modify handler. A handled item adds at most one entry, to
    // one of the two arrays, so limiting the item count to this value also bounds both of them.
    MODIFY_ITEMS_MAX = 256,
    /// SecurityIndication integrityProtectionIndication
    SEC_IND_REQUIRED = 0,
    SEC_IND_PREFERRED = 1,
    SEC_IND_NOT_NEEDED = 2,
    /// X2AP cause of the same meaning as S1AP's up-integrity-protection-not-possible
    X2AP_CAUSE_UP_INTEGRITY_NOT_POSSIBLE = 58,
    /// EPS-fallback states of a UE
    EPS_FALLBACK_CAME = 1,
    // ue_eps_fallback_fast_return() tests the same field against EPS_FB_VOICE_SET_UP before it
    // takes the UE back to NR, so the two constants have to agree.
    EPS_FALLBACK_VOICE_SET_UP = 2,
    /// The standardised conversational-voice QCI (TS 23.203 table 6.1.7)
    QCI_VOICE = 1,
};

/// One answered item: identity and cause.
struct ErabCause {
    uint8_t id;
    uint8_t group;
    // Index within the enumeration chosen by the group; it means nothing without it.
    uint16_t value;
};

// Null for a null UE and for other types such as an NR UE. Callers take null as "no S1AP state
// here" and return early.
LteUeCtx *
as_lte(UECommon *ue)
{
    // An NB-IoT UE keeps its S1AP record in its LTE view.
    return ue && (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT) ? lte_ue(ue) : nullptr;
}

// The attribute needs a declaration of its own because GCC does not accept it in this position on
// a function definition. Argument 3 is the format, and the checked arguments start at 4.
void erab_log(UECommon *ue, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));

void
erab_log(UECommon *ue, int level, const char *format, ...)
{
    LogCtx *log = ue->enb ? ue->enb->log : nullptr;
    // A higher level is more verbose: a message is dropped when its level exceeds the one set for
    // the S1AP layer. A UE without a base station context or log drops it as well.
    if (!log || log->level[LOG_LAYER_S1AP] < level)
        return;
    va_list ap;
    va_start(ap, format);
    lte_log_start(log, LOG_LAYER_S1AP, level);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
    va_end(ap);
}

const ApIeList *
ext_list(const uint32_t *present, const void *container)
{
    // The container's bytes mean something only when the presence flag is set, so an absent
    // extension list becomes a null pointer here rather than at each caller.
    return *present ? static_cast<const ApIeList *>(container) : nullptr;
}

/// A successful-outcome or initiating PDU of the UE with both identities.
S1ap_S1AP_PDU *
ue_pdu_new(LteUeCtx *ue, int kind, int code, const ASN1Type *msg_type, int criticality,
           int id_criticality)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(kind, code, msg_type, criticality);
    if (!pdu)
        return nullptr;
    // A PDU without its UE identities is useless to the MME, so it is freed here. Callers get
    // either a PDU that already holds both ids or null, and own what they get.
    if (s1ap_add_ue_ids(s1ap_pdu_ies(pdu), ue, id_criticality) < 0) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return nullptr;
    }
    return pdu;
}

/// Sends and frees @p pdu on the UE's association and @p stream.
void
send_on_stream(LteUeCtx *ue, S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    if (!pdu)
        return;
    // Without an MME association the message is dropped, but the PDU is still freed below. The
    // caller therefore gives up ownership on either path and must not touch the PDU afterwards.
    if (ue->cn_node)
        enb_send_s1ap_pdu(ue->cn_node, pdu, stream);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

/// Appends an E-RABList IE (E-RABItem per entry) unless @p n is 0.
int
add_erab_list(ApIeList *ies, int list_id, const ErabCause *items, int n)
{
    // An empty S1AP list cannot be encoded, since these lists have a minimum size of one. Leaving
    // the IE out is how "no such items" is expressed, and it counts as success.
    if (n <= 0)
        return 0;
    auto *list = static_cast<ApIeList *>(
            s1ap_add_ie(ies, list_id, asn1_type_s1ap_E_RABList, CRIT_IGNORE));
    if (!list)
        return -1;
    // When an item cannot be added, the partly filled list stays attached to the message and goes
    // when the caller frees the PDU.
    for (int i = 0; i < n; i++) {
        auto *it = static_cast<S1ap_E_RABItem *>(
                s1ap_add_ie(list, S1AP_IE_E_RAB_ITEM, asn1_type_s1ap_E_RABItem, CRIT_IGNORE));
        if (!it)
            return -1;
        it->e_RAB_ID = items[i].id;
        it->cause.choice = items[i].group;
        it->cause.u.radioNetwork = items[i].value; // every alternative is a plain enumeration
    }
    return 0;
}

/// Appends a list IE whose items carry only an identity (modify and release answers).
template <typename Item>
int
add_id_list(ApIeList *ies, int list_id, const ASN1Type *list_type, int item_id,
            const ASN1Type *item_type, const uint8_t *ids, int n)
{
    if (n <= 0)
        return 0;
    auto *list = static_cast<ApIeList *>(s1ap_add_ie(ies, list_id, list_type, CRIT_IGNORE));
    if (!list)
        return -1;
    for (int i = 0; i < n; i++) {
        // The cast is unchecked: Item has to be the C structure that item_type describes, and it
        // needs an e_RAB_ID member.
        auto *it = static_cast<Item *>(s1ap_add_ie(list, item_id, item_type, CRIT_IGNORE));
        if (!it)
            return -1;
        it->e_RAB_ID = ids[i];
    }
    return 0;
}

/// The cause of an E-RAB that fails because its UE leaves by handover, or
/// @p other when the UE is not a handover source.
ErabCause
reject_cause(UECommon *ue, int id, int other)
{
    int cause = other;
    // An NB-IoT UE is not looked at here and keeps the caller's cause. The cast relies on the
    // common part being at the start of LteUeCtx.
    const LteUeCtx *l = ue && ue->type == UE_TYPE_LTE ? reinterpret_cast<const LteUeCtx *>(ue)
                                                       : nullptr;
    // During handover preparation the handover cause replaces whatever the caller passed,
    // including a release_cause stored on the E-RAB. For example, an S1 handover with an NR target
    // yields the inter-system cause and one without it the intra-system cause, while a type that
    // is neither S1 nor X2 yields a radio interface failure.
    if (l && l->ho_state == HO_SOURCE_ONGOING && l->ho_phase == HO_PHASE_PREPARATION) {
        if (l->ho_type == HO_TYPE_S1)
            cause = l->ho_nr_target ? S1AP_CAUSE_RN_S1_INTER_SYSTEM_HANDOVER_TRIGGERED
                                    : S1AP_CAUSE_RN_S1_INTRA_SYSTEM_HANDOVER_TRIGGERED;
        else if (l->ho_type == HO_TYPE_X2)
            cause = S1AP_CAUSE_RN_X2_HANDOVER_TRIGGERED;
        else
            cause = S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
    }
    return ErabCause{(uint8_t)id, S1AP_CAUSE_GROUP_RADIO_NETWORK, (uint16_t)cause};
}

void
apply_ambr(UECommon *ue)
{
    if (LteUeCtx *l = as_lte(ue))
        ue_update_ambr(l);
}

/// Whether a UE's connection is being released, or its release request waits for the command.
bool
ue_release_running(const UECommon *ue)
{
    // Wider than ue_busy_for_release() of the procedure queue, which looks at the same two timers
    // but not at the released flag.
    return ue->released || lte_timer_is_active(&ue->release_timer) ||
           lte_timer_is_active(&ue->removal_timer);
}

/// Common first steps of the three handlers: the UE and the item list.
LteUeCtx *
get_request_ue(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu, uint16_t stream, int list_id,
               const ASN1Type *list_type, const ApIeList **list, const char *what)
{
    // These procedures belong to EPC; a node of another core network type here is a programming
    // error, not bad input.
    TVK_ASSERT(node->type == CN_TYPE_MME);
    uint32_t ids[2] = {};
    S1apErrorReport r = {};
    // On failure the lookup leaves its reason in the report, which the refusal below passes on.
    // Both refusals in this function answer the peer themselves, so the handlers just return -1 on
    // null.
    LteUeCtx *ue = s1ap_get_ue(enb, node, pdu, ids, &r);
    if (!ue) {
        s1ap_ue_refuse(node, nullptr, stream, &r, what);
        return nullptr;
    }
    *list = static_cast<const ApIeList *>(s1ap_find_ie(s1ap_pdu_ies(pdu), list_id, list_type));
    if (!*list) {
        s1ap_ue_report_missing(&r, pdu, (uint32_t)list_id);
        s1ap_ue_refuse(node, ue, stream, &r, what);
        return nullptr;
    }
    return ue;
}

/// UEAggregateMaximumBitrate of a request: stored in *@p ambr (null when
/// absent). A 0/0 value is refused when @p zero_check.
/// @return 0, or -1 when refused (answered)
int
get_request_ambr(LteUeCtx *ue, CnNode *node, const S1ap_S1AP_PDU *pdu, uint16_t stream,
                 int zero_check, const S1ap_UEAggregateMaximumBitrate **ambr, const char *what)
{
    *ambr = static_cast<const S1ap_UEAggregateMaximumBitrate *>(s1ap_find_ie(
            s1ap_pdu_ies(pdu), S1AP_IE_UE_AMBR, asn1_type_s1ap_UEAggregateMaximumBitrate));
    // An absent AMBR is fine and leaves *ambr null. The release command passes zero_check 0 and
    // thus cannot be refused here.
    if (!*ambr || !zero_check)
        return 0;
    uint64_t dl = 0, ul = 0;
    s1ap_get_ue_ambr(*ambr, &dl, &ul);
    // One non-zero direction is enough: 0 down with 1000 up is accepted, and only 0/0 goes on to
    // the error report.
    if (dl || ul)
        return 0;
    // The report holds pointers to the two ids, so these locals have to live until
    // s1ap_ue_refuse() has returned.
    uint32_t mme_id = ue->mme_ue_id, enb_id = (uint32_t)ue->c.enb_ue_id;
    S1apErrorReport r = {};
    r.mme_ue_id = &mme_id;
    r.enb_ue_id = &enb_id;
    r.cause_group = S1AP_CAUSE_GROUP_PROTOCOL;
    r.cause_value = S1AP_CAUSE_PROT_SEMANTIC_ERROR;
    r.diag_present = 1;
    r.diag.has_procedure_code = r.diag.has_triggering_message = r.diag.has_procedure_criticality =
            1;
    r.diag.procedure_code = s1ap_pdu_code(pdu);
    // 0 is the initiating message in the TriggeringMessage enumeration.
    r.diag.triggering_message = 0;
    r.diag.procedure_criticality = CRIT_REJECT;
    r.diag.ie_count = 1;
    r.diag.ies[0].criticality = CRIT_REJECT;
    r.diag.ies[0].id = S1AP_IE_UE_AMBR;
    r.diag.ies[0].type_of_error = 0; // not understood
    s1ap_ue_refuse(node, ue, stream, &r, what);
    return -1;
}

void
store_ambr(LteUeCtx *ue, const S1ap_UEAggregateMaximumBitrate *ambr)
{
    // Without the IE the UE keeps the AMBR of an earlier message.
    if (ambr)
        ue_set_s1ap_ambr(&ue->c, ambr);
}

/// Reads one E-RABToBeSetupItemBearerSUReq IE.
bool
setup_item(const ApIe *ie, ErabItem *item)
{
    // Both the id and the decoded type are checked before the cast below. An entry that fails is
    // skipped by the callers, so one malformed item does not stop the rest of the list.
    if (ie->id != S1AP_IE_E_RAB_TO_BE_SETUP_ITEM_SU_REQ ||
        ie->value.type != asn1_type_s1ap_E_RABToBeSetupItemBearerSUReq || !ie->value.value)
        return false;
    const auto *v = static_cast<const S1ap_E_RABToBeSetupItemBearerSUReq *>(ie->value.value);
    // From here the item borrows from the decoded PDU: QoS, address, TEID, NAS PDU and extensions
    // stay valid only while the PDU lives. What has to last longer is copied in enb_erab_admit().
    item->erab_id = v->e_RAB_ID;
    item->qos = &v->e_RABlevelQoSParameters;
    item->tla = &v->transportLayerAddress;
    item->teid = &v->gTP_TEID;
    item->nas_pdu = &v->nAS_PDU;
    item->ext = ext_list(&v->iE_Extensions_present, &v->iE_Extensions);
    return true;
}

/// The E-RAB identities of an E-RABList (release command).
int
erab_list_id(const ApIe *ie)
{
    // -1 cannot clash with an E-RAB identity and tells the caller to skip the entry.
    if (ie->id != S1AP_IE_E_RAB_ITEM || ie->value.type != asn1_type_s1ap_E_RABItem ||
        !ie->value.value)
        return -1;
    return static_cast<const S1ap_E_RABItem *>(ie->value.value)->e_RAB_ID;
}

int
modify_list_id(const ApIe *ie)
{
    if (ie->id != S1AP_IE_E_RAB_TO_BE_MODIFIED_ITEM ||
        ie->value.type != asn1_type_s1ap_E_RABToBeModifiedItemBearerModReq || !ie->value.value)
        return -1;
    return static_cast<const S1ap_E_RABToBeModifiedItemBearerModReq *>(ie->value.value)->e_RAB_ID;
}

int
setup_list_id(const ApIe *ie)
{
    // Adapts setup_item() to the function pointer that reject_list() expects; the rest of the item
    // is thrown away.
    ErabItem item;
    return setup_item(ie, &item) ? item.erab_id : -1;
}

/// Answers each item of @p list as failed with @p cause.
void
reject_list(UECommon *ue, int code, const ASN1Type *msg_type, int failed_list_id,
            const ApIeList *list, int (*item_id)(const ApIe *), int cause, uint16_t stream)
{
    LteUeCtx *l = as_lte(ue);
    if (!l || !list)
        return;
    const int n = (int)list->count;
    // At least one element is requested, so that an empty list cannot be mistaken for a failed
    // allocation.
    ErabCause *f = tvk_new_array<ErabCause>((size_t)(n ? n : 1));
    if (!f)
        return;
    int k = 0;
    for (int i = 0; i < n; i++) {
        const int id = item_id(&list->elems[i]);
        // Unreadable entries are left out, so k can end below n. reject_cause() may still replace
        // the given cause while the UE is being handed over.
        if (id >= 0)
            f[k++] = reject_cause(ue, id, cause);
    }
    // The E-RAB Setup, Modify and Release procedures have no unsuccessful outcome in S1AP. A total
    // refusal is therefore a normal response that has a failed list and no success list.
    S1ap_S1AP_PDU *pdu =
            ue_pdu_new(l, AP_SUCCESSFUL_OUTCOME, code, msg_type, CRIT_REJECT, CRIT_IGNORE);
    if (pdu && add_erab_list(s1ap_pdu_ies(pdu), failed_list_id, f, k) == 0) {
        // Of the three responses built here, the release response is the one given the user's
        // location.
        if (code == S1AP_PROC_ERAB_RELEASE)
            s1ap_add_user_location_information(s1ap_pdu_ies(pdu), l, CRIT_IGNORE);
        // This call frees the PDU, hence the separate free for the case where the list could not
        // be built.
        send_on_stream(l, pdu, stream);
    } else if (pdu) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    }
    tvk_free(f);
    apply_ambr(ue);
}

} // namespace

/* ---- S1-U tunnels ---- */

const struct sockaddr_storage *
erab_local_address(UECommon *ue, const CnNode *node)
{
    auto ip = [](const struct sockaddr_storage *a) {
        return a->ss_family == AF_INET || a->ss_family == AF_INET6;
    };
    // Addresses are tried from the most specific to the most general: the one set for this core
    // node, the one the GTP socket is bound to, then the base station's configured one. An entry
    // whose family is neither IPv4 nor IPv6 counts as unset. Null means nothing can be advertised,
    // and the setup response then fails the E-RAB.
    if (node && ip(&node->gtp_ext_addr))
        return &node->gtp_ext_addr;
    EnbNetwork *net = ue->enb->net;
    if (net && net->gtp && ip(&net->gtp->addr))
        return &net->gtp->addr;
    return ip(&ue->enb->gtp_addr) ? &ue->enb->gtp_addr : nullptr;
}

int
erab_open_tunnel(UECommon *ue, Erab *e)
{
    // Makes the call repeatable: an E-RAB that has its tunnel keeps it, and with it the TEID the
    // peer may already know.
    if (e->tunnel[0])
        return 0;
    EnbNetwork *net = ue->enb->net;
    if (!net || !net->gtp)
        return -1;
    GtpuTunnel *t =
            gtp_u_tunnel_new(net->gtp, e, erab_dl_rx, erab_dl_end_marker, e->bearer_type, 0, 0);
    if (!t)
        return -1;
    e->tunnel[0] = t;
    e->payload_kind = e->bearer_type;
    return 0;
}

/* ---- QoS ---- */

int
s1ap_qci_is_gbr(int qci)
{
    // These are the standardised GBR classes: 1 or 65 gives true, 5, 9 or 69 false.
    // Operator-specific values from 128 up are false here too, and s1ap_get_erab_qos() decides
    // those by the GBR information.
    return (qci >= 1 && qci <= 4) || (qci >= 65 && qci <= 67) || (qci >= 71 && qci <= 76) ||
           (qci >= 82 && qci <= 85);
}

int
s1ap_get_erab_qos(int32_t *qci_counters, ErabQos *out, const S1ap_E_RABLevelQoSParameters *p)
{
    const uint32_t qci = p->qCI;
    // Leaves 1 to 254. The check also guards the narrowing to 8 bits and the index into the
    // counter array below.
    if (qci == 0 || qci >= 255)
        return -1;
    memset(out, 0, sizeof(*out));
    out->qci = (uint8_t)qci;
    const S1ap_AllocationAndRetentionPriority &arp = p->allocationRetentionPriority;
    out->arp_priority = (uint8_t)arp.priorityLevel;
    // Priority level 15 means "no priority", for which the pre-emption flags are to be ignored.
    // Both then stay 0 from the memset: such a bearer neither pre-empts nor is pre-empted.
    if (arp.priorityLevel != 15) {
        // ENUMERATED {shall-not-trigger-pre-emption, may-trigger-pre-emption}
        // and {not-pre-emptable, pre-emptable}.
        out->preempt_cap = arp.pre_emptionCapability == 1;
        out->preempt_vuln = arp.pre_emptionVulnerability == 1;
    }
    // QCI 1 is GBR whatever the message holds, and QCI 130 is GBR only when GBR information comes
    // with it. QCI 9 stays non-GBR even with that information, and its rates remain 0.
    out->gbr = s1ap_qci_is_gbr((int)qci) || (qci >= 128 && p->gbrQosInformation_present);
    if (out->gbr) {
        // Reached by a standardised GBR class without rates, such as QCI 1 alone. The output is
        // already partly filled then, so callers must not use it after -1.
        if (!p->gbrQosInformation_present)
            return -1;
        const S1ap_GBR_QosInformation &g = p->gbrQosInformation;
        const ApIeList *ext = ext_list(&g.iE_Extensions_present, &g.iE_Extensions);
        // The base field and the extension id go in together, because a rate too large for the
        // base field is carried in an extension IE.
        out->dl_mbr = s1ap_get_bit_rate(ext, &g.e_RAB_MaximumBitrateDL, EXT_ERAB_MBR_DL);
        out->ul_mbr = s1ap_get_bit_rate(ext, &g.e_RAB_MaximumBitrateUL, EXT_ERAB_MBR_UL);
        out->dl_gbr = s1ap_get_bit_rate(ext, &g.e_RAB_GuaranteedBitrateDL, EXT_ERAB_GBR_DL);
        out->ul_gbr = s1ap_get_bit_rate(ext, &g.e_RAB_GuaranteedBitrateUL, EXT_ERAB_GBR_UL);
    }
    // Counted last, so a refused conversion has nothing to undo. On success the caller owns the
    // increment: admission keeps it for the new E-RAB, while the modify handler takes it back.
    if (qci_counters)
        qci_counters[qci]++;
    return 0;
}

int
ue_set_s1ap_ambr(UECommon *ue, const S1ap_UEAggregateMaximumBitrate *ambr)
{
    uint64_t dl = 0, ul = 0;
    s1ap_get_ue_ambr(ambr, &dl, &ul);
    // 0/0 is not a usable limit; the stored values stay as they were.
    if (!dl && !ul)
        return -1;
    if (LteUeCtx *l = as_lte(ue)) {
        l->ambr_dl = dl;
        l->ambr_ul = ul;
    }
    return 0;
}

int
erab_ip_tos(const CnNode *node, int qci)
{
    if (!node)
        return -1;
    // The first matching entry wins. DSCP fills the upper six bits of the ToS byte, hence the
    // factor 4: DSCP 46 gives 184. Without a node or a mapping the result is -1, which is
    // different from a mapped DSCP of 0.
    for (int i = 0; i < node->dscp_count; i++)
        if (node->dscp_map[i].qos_id == qci)
            return node->dscp_map[i].dscp * 4;
    return -1;
}

/* ---- User-plane integrity ---- */

int
ue_up_integrity_allowed(UECommon *ue, const LteDrbConfig *)
{
    // The UE's integrity option is its EPS security capability: at least one
    // non-null integrity algorithm. Neither the radio capability record nor
    // the DRB templates hold a user-plane integrity item, so neither forbids it.
    const LteUeCtx *l = as_lte(ue);
    // The mask keeps the top three bits of the algorithm map: 0x4000 allows integrity, 0x1000 does
    // not.
    return l && l->sec_caps_present && (l->sec_caps_eia & 0xE000) != 0;
}

int
erab_apply_security_indication(UECommon *ue, Erab *e, const LteDrbConfig *dc, int x2)
{
    // Cleared first, so that each path below that does not switch integrity on leaves it off,
    // whatever the E-RAB had before.
    e->up_integrity = 0;
    if (!e->sec_ind_present || e->sec_ind == SEC_IND_NOT_NEEDED)
        return 1;
    // An NB-IoT UE never qualifies. If integrity is not possible, "preferred" still accepts the
    // E-RAB with integrity off, while "required" returns 0 with a cause in release_cause.
    const bool possible = ue->type == UE_TYPE_LTE && ue_up_integrity_allowed(ue, dc);
    if (possible) {
        e->up_integrity = 1;
        return 1;
    }
    if (e->sec_ind == SEC_IND_PREFERRED)
        return 1;
    // S1AP and X2AP number their causes separately, so the stored number fits only the protocol
    // selected by x2.
    e->release_cause = x2 ? (int)X2AP_CAUSE_UP_INTEGRITY_NOT_POSSIBLE
                          : (int)S1AP_CAUSE_RN_UP_INTEGRITY_NOT_POSSIBLE;
    return 0;
}

int
ue_has_emergency_bearer(UECommon *ue)
{
    LteUeCtx *l = as_lte(ue);
    // The emergency priority level is configured per core node, so without a node nothing can be
    // compared.
    if (!l || !l->cn_node)
        return 0;
    Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        // Failed E-RABs and placeholders for unknown ids are in the list as well, but carry no
        // service.
        if (e->type != CN_BEARER_MME || e->proc_state == ERAB_STATE_FAILED ||
            e->proc_state == ERAB_STATE_UNKNOWN)
            continue;
        if (e->arp_priority == l->cn_node->emergency_arp)
            return 1;
    }
    return 0;
}

/* ---- Admission ---- */

int
enb_erab_cell_full(UECommon *ue, int count)
{
    CellCommon *cell = ue->cell_common;
    // count is the number of DRBs to be added. With 10 in use and a maximum of 10, count 1 is
    // refused, whereas count 0 passes because it asks only whether the cell is already above its
    // limit.
    if (cell->drb_count + count <= cell->erab_count_max)
        return 0;
    // A refusal is counted, so this is not a free query; calling it twice for one request counts
    // twice.
    cevent_inc(&cell->counters, CEV_DRB_COUNT_MAX_REACHED);
    return 1;
}

static int
item_bearer_type(const ErabItem *item)
{
    // Plain IP unless an extension says otherwise. The Ethernet type is read last and wins if both
    // IEs are present.
    int type = ERAB_BEARER_IP;
    if (const uint32_t *bt = static_cast<const uint32_t *>(
                s1ap_find_ie(item->ext, S1AP_IE_BEARER_TYPE, asn1_type_s1ap_BearerType)))
        if (*bt == 0) // non-IP
            type = ERAB_BEARER_NON_IP;
    if (const uint32_t *eth = static_cast<const uint32_t *>(
                s1ap_find_ie(item->ext, S1AP_IE_ETHERNET_TYPE, asn1_type_s1ap_Ethernet_Type)))
        if (*eth == 0) // true
            type = ERAB_BEARER_ETHERNET;
    return type;
}

static Erab *
admit_fail(Erab *e, int cause)
{
    // The E-RAB stays in the UE's list with its cause. The setup response finds it there, reports
    // it and frees it if it has no DRB.
    e->proc_state = ERAB_STATE_FAILED;
    e->release_cause = cause;
    return e;
}

// The result is read from proc_state, not just from the pointer. SETUP means admitted, FAILED
// comes with release_cause, and DUPLICATE is the E-RAB that already existed. Null means there is
// nothing to report on: the allocation failed, or an initial context setup repeated an id. Checks
// run from cheap ones to those that take resources, and the peer address, NAS PDU and bearer type
// are filled in only after all have passed.
Erab *
enb_erab_admit(UECommon *ue, int kind, const ErabItem *item)
{
    if (Erab *old = ue_find_erab_by_id(ue, item->erab_id)) {
        if (kind == ERAB_ADMIT_SETUP) {
            // The existing bearer goes on working. The mark lets the setup response list the id as
            // failed and then puts the E-RAB back to idle.
            old->proc_state = ERAB_STATE_DUPLICATE;
            return old;
        }
        if (kind == ERAB_ADMIT_INITIAL_CONTEXT_SETUP)
            return nullptr;
    }
    EnbCtx *enb = ue->enb;
    LteUeCtx *l = as_lte(ue);
    Erab *e = enb_erab_alloc(ue, item->erab_id);
    if (!e)
        return nullptr;
    // Set before the checks because ue_gbr_alloc() may end this very E-RAB, which is recognised
    // below by the state having changed.
    e->proc_state = ERAB_STATE_SETUP;
    e->tos = -1;

    const int qci = (int)item->qos->qCI;
    const int tla_bits = (int)item->tla->len;
    // 32 bits is an IPv4 address, 128 an IPv6 address, and 160 is both together (32 + 128).
    const bool tla_ok = tla_bits == 32 || tla_bits == 128 || tla_bits == 160;
    // A handover gives up on a bad address before anything is counted or reserved; the other kinds
    // reach the same test only after the QoS and load checks.
    if (kind == ERAB_ADMIT_HANDOVER && !tla_ok)
        return admit_fail(e, S1AP_CAUSE_RN_UNSPECIFIED);
    if (cell_find_qci_config(ue, qci) < 0)
        return admit_fail(e, S1AP_CAUSE_RN_NOT_SUPPORTED_QCI);
    ErabQos q;
    if (s1ap_get_erab_qos(enb->erab_qci_count, &q, item->qos) < 0)
        return admit_fail(e, S1AP_CAUSE_RN_INVALID_QOS_COMBINATION);
    // Records that this E-RAB holds one count of its QCI. It belongs right after the conversion,
    // which made that increment, as later checks can still fail the E-RAB.
    e->qci_counted = 1;
    e->qci = q.qci;
    e->arp_priority = q.arp_priority;
    e->preempt_cap = q.preempt_cap;
    e->preempt_vuln = q.preempt_vuln;
    e->gbr = q.gbr;
    e->dl_mbr = q.dl_mbr;
    e->ul_mbr = q.ul_mbr;
    e->dl_gbr = (int64_t)q.dl_gbr;
    e->ul_gbr = (int64_t)q.ul_gbr;

    // An initial context setup is not held to these two limits here. Both comparisons let a value
    // equal to the limit pass.
    if (kind != ERAB_ADMIT_INITIAL_CONTEXT_SETUP) {
        if (ue->erab_count > ue->max_drb_count)
            return admit_fail(e, S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES);
        if (enb_erab_cell_full(ue, 0))
            return admit_fail(e, S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE);
    }
    if (ue_gbr_alloc(ue, e) < 0)
        return admit_fail(e, S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE);
    if (e->proc_state != ERAB_STATE_SETUP) // ended by its own pre-emption
        return e;
    if (!tla_ok)
        return admit_fail(e, S1AP_CAUSE_RN_UNSPECIFIED);

    const S1ap_SecurityIndication *si = static_cast<const S1ap_SecurityIndication *>(s1ap_find_ie(
            item->ext, S1AP_IE_SECURITY_INDICATION, asn1_type_s1ap_SecurityIndication));
    if (si) {
        e->sec_ind_present = 1;
        e->sec_ind = (uint8_t)si->integrityProtectionIndication;
    }
    const LteDrbConfig *dc =
            l && ue->cell_common->type == CELL_TYPE_LTE
                    ? cell_find_qci_drb_config((const LteCell *)ue->cell_common, qci)
                    : nullptr;
    // An NB-IoT UE has no user-plane integrity here, so "required" fails at once and "preferred"
    // continues without it.
    if (ue->type == UE_TYPE_NBIOT) {
        if (e->sec_ind_present && e->sec_ind == SEC_IND_REQUIRED)
            return admit_fail(e, S1AP_CAUSE_RN_UP_INTEGRITY_NOT_POSSIBLE);
    } else if (!erab_apply_security_indication(ue, e, dc, 0)) {
        // The cause was already stored by erab_apply_security_indication(); passing it back in
        // just sets the failed state.
        return admit_fail(e, e->release_cause);
    }

    // Admitted.
    e->tos = (int16_t)erab_ip_tos(l ? l->cn_node : nullptr, qci);
    // The hash map takes the whole structure as its key, padding and unused address bytes
    // included. Without the clearing, two equal endpoints could differ as keys.
    memset(&e->s1u_peer, 0, sizeof(e->s1u_peer));
    // The key is the field inside the E-RAB itself. While it is in the map, the field must not be
    // changed without removing the entry first, as the modify handler does.
    if (s1ap_get_gtp_endpoint(&e->s1u_peer, item->tla, item->teid, enb->gtp_prefer_ipv4) == 0 &&
        enb->erab_map)
        lte_hash_map_add(enb->erab_map, &e->key_node, &e->s1u_peer, sizeof(e->s1u_peer));
    // The item only borrows the NAS PDU from the message, hence the copy. If memory runs out, the
    // E-RAB is still admitted, just without a NAS PDU.
    if (item->nas_pdu && item->nas_pdu->len) {
        e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(item->nas_pdu->len));
        if (e->nas_pdu) {
            memcpy(e->nas_pdu, item->nas_pdu->buf, item->nas_pdu->len);
            e->nas_pdu_len = (int32_t)item->nas_pdu->len;
        }
    }
    e->bearer_type = (uint8_t)item_bearer_type(item);
    if (l) {
        e->voice = q.qci == QCI_VOICE;
        // While such a bearer exists, ue_has_ims_dedicated_bearer() keeps the UE from returning to
        // NR after an EPS fallback.
        e->ims_dedicated = dc && dc->ims_dedicated_bearer;
    }
    return e;
}

/* ---- Deferral ---- */

int
s1ap_is_erab_request(const S1ap_S1AP_PDU *pdu)
{
    const uint32_t code = s1ap_pdu_code(pdu);
    // Responses share the procedure codes, so the message kind is needed to tell a request apart.
    return pdu->choice == AP_INITIATING_MESSAGE &&
           (code == S1AP_PROC_ERAB_SETUP || code == S1AP_PROC_ERAB_MODIFY ||
            code == S1AP_PROC_ERAB_RELEASE);
}

int
ue_defer_cn_message(UECommon *ue, const S1ap_S1AP_PDU *pdu, uint16_t stream)
{
    // The queue runner sets the type to none before it replays an entry, which is why a replayed
    // request passes here instead of being queued again.
    if (!ue_cn_bearer_proc(ue))
        return 0;
    CnProcQueueEntry *q = ue_add_pending_cn_proc(ue, CN_PROC_KIND_S1AP);
    if (!q)
        return 0;
    // A deep copy: the caller keeps ownership of the received PDU, and the queue entry frees its
    // own copy after the replay.
    q->s1ap_pdu = static_cast<S1ap_S1AP_PDU *>(asn1_dup_value(asn1_type_s1ap_S1AP_PDU, pdu));
    q->stream = stream;
    if (!q->s1ap_pdu) {
        // The entry is already linked by ue_add_pending_cn_proc(), so it has to leave the list
        // before it is freed.
        list_del(&q->link);
        tvk_free(q);
        return 0;
    }
    erab_log(ue, LOG_LEVEL_DEBUG, "E-RAB request deferred: procedure %d runs\n",
             ue_cn_bearer_proc(ue));
    return 1;
}

/* ---- E-RAB Setup ---- */

void
enb_s1ap_erab_setup_reject_all(UECommon *ue, const ApIeList *list, uint16_t stream)
{
    reject_list(ue, S1AP_PROC_ERAB_SETUP, asn1_type_s1ap_E_RABSetupResponse,
                S1AP_IE_E_RAB_FAILED_SETUP_LIST_SU_RES, list, setup_list_id,
                S1AP_CAUSE_RN_INTERACTION_WITH_OTHER_PROCEDURE, stream);
}

int
enb_recv_s1ap_erab_setup_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                 uint16_t stream)
{
    static const char what[] = "ignoring E-RAB setup request\n";
    const ApIeList *list = nullptr;
    LteUeCtx *l = get_request_ue(enb, node, pdu, stream, S1AP_IE_E_RAB_TO_BE_SETUP_LIST_SU_REQ,
                                 asn1_type_s1ap_E_RABToBeSetupListBearerSUReq, &list, what);
    if (!l)
        return -1;
    UECommon *ue = &l->c;
    const S1ap_UEAggregateMaximumBitrate *ambr;
    // Checked before the deferral, so a request with a 0/0 AMBR is refused at once and does not
    // wait in the queue.
    if (get_request_ambr(l, node, pdu, stream, 1, &ambr, what) < 0)
        return -1;
    // -1 here means "not handled now", not an error: the request is in the queue.
    if (ue_defer_cn_message(ue, pdu, stream))
        return -1;
    // Stored only after the deferral check. The running procedure still needs its own stream for
    // its answer, and a deferred request must not overwrite it.
    l->erab_stream = stream;

    // DRB identities for the new E-RABs.
    int n = 0;
    for (uint64_t i = 0; i < list->count; i++) {
        const int id = setup_list_id(&list->elems[i]);
        // An id that already exists will be reported as a duplicate and takes no new DRB identity.
        if (id >= 0 && !ue_find_erab_by_id(ue, id))
            n++;
    }
    // With an NR peer, both bearer sets are searched, as an identity has to be unused in the two
    // of them.
    UECommon *peer = ue_get_nr_peer(ue);
    const bool ids_ok = peer ? rbs_drb_ids_available2(&ue->rbs, &peer->rbs, n)
                             : rbs_drb_ids_available(&ue->rbs, n);
    if (!ids_ok) {
        // The connection is going anyway, so neither a handover nor a second release is started;
        // the MME just gets its answer.
        if (ue_release_running(ue)) {
            enb_s1ap_erab_setup_reject_all(ue, list, stream);
            return 0;
        }
        ue_rrc_log(ue, LOG_LEVEL_WARN,
                   ue->type == UE_TYPE_LTE
                           ? "no more unused DRB id left, trigger an intra cell HO or release "
                             "connection\n"
                           : "no more unused DRB id left, release connection\n");
        // An intra-cell handover renews the DRB identities; the request is
        // replayed after it. Without one the connection goes.
        if (ue->type == UE_TYPE_LTE && l->security_active &&
            intra_enb_handover(l, reinterpret_cast<LteCell *>(ue->cell_common), 0) == 0) {
            // The request waits behind the handover and is not answered now. If it cannot be
            // stored, control falls through to the refusal and release below.
            CnProcQueueEntry *q = ue_add_pending_cn_proc(ue, CN_PROC_KIND_S1AP);
            if (q) {
                q->s1ap_pdu =
                        static_cast<S1ap_S1AP_PDU *>(asn1_dup_value(asn1_type_s1ap_S1AP_PDU, pdu));
                q->stream = stream;
                if (q->s1ap_pdu)
                    return 0;
                list_del(&q->link);
                tvk_free(q);
            }
        }
        enb_s1ap_erab_setup_reject_all(ue, list, stream);
        enb_trig_connection_release(ue, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_RELEASE_DUE_TO_EUTRAN_GENERATED_REASON);
        return 0;
    }

    // Left until the identities are known to suffice. A request put back in the queue above brings
    // its AMBR along when it is replayed.
    store_ambr(l, ambr);
    // Has to precede the loop. The setup response reads proc_state of all the UE's E-RABs, so
    // marks left from an earlier procedure would turn up as results of this one.
    ue_reset_bearer_proc_marks(ue);
    bool admitted = false;
    for (uint64_t i = 0; i < list->count; i++) {
        ErabItem item;
        if (!setup_item(&list->elems[i], &item))
            continue;
        Erab *e = enb_erab_admit(ue, ERAB_ADMIT_SETUP, &item);
        // Failed and duplicate items do not count: they need no radio reconfiguration and are
        // merely reported.
        admitted |= e && e->proc_state == ERAB_STATE_SETUP;
    }
    if (admitted) {
        // Set before the reconfiguration is sent, since the procedure can end inside that call
        // when the message cannot be built. Items that failed admission stay marked and are
        // reported in the same response as the admitted ones.
        ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_ERAB_SETUP);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_CN_BEARERS);
        return 0;
    }
    enb_send_s1ap_erab_setup_response(ue);
    // During a replay the loop in enb_ue_run_pending_cn_procs() moves on by itself; a nested call
    // would tell it that a started procedure had ended.
    if (!l->cn_proc_replaying)
        enb_ue_run_pending_cn_procs(ue);
    return 0;
}

// Builds the answer from the marks left by admission and by the reconfiguration, clearing up as it
// goes. Tunnels are opened here, duplicates return to idle, and failed E-RABs without a DRB are
// freed. A second call would therefore not give the same message.
void
enb_send_s1ap_erab_setup_response(UECommon *ue)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    S1ap_S1AP_PDU *pdu = ue_pdu_new(l, AP_SUCCESSFUL_OUTCOME, S1AP_PROC_ERAB_SETUP,
                                    asn1_type_s1ap_E_RABSetupResponse, CRIT_REJECT, CRIT_IGNORE);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    ApIeList *ok = nullptr;
    ErabCause failed[256];
    int nf = 0;
    const CnNode *node = l->cn_node;
    Erab *e, *tmp;
    // The safe iterator is needed because failed E-RABs are freed inside the loop.
    list_for_each_entry_safe(e, tmp, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            continue;
        if (e->proc_state == ERAB_STATE_SETUP) {
            const struct sockaddr_storage *local = erab_local_address(ue, node);
            // This branch has no continue: the E-RAB becomes FAILED and is picked up by the test
            // further down in the same pass, so it lands in the failed list.
            if (!local || erab_open_tunnel(ue, e) < 0) {
                // Without a downlink tunnel the bearer cannot carry data.
                admit_fail(e, S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE);
            } else {
                // Created with the first success, so that a response in which everything failed
                // carries no empty list.
                if (!ok)
                    ok = static_cast<ApIeList *>(
                            s1ap_add_ie(ies, S1AP_IE_E_RAB_SETUP_LIST_SU_RES,
                                        asn1_type_s1ap_E_RABSetupListBearerSURes, CRIT_IGNORE));
                auto *it = ok ? static_cast<S1ap_E_RABSetupItemBearerSURes *>(s1ap_add_ie(
                                        ok, S1AP_IE_E_RAB_SETUP_ITEM_SU_RES,
                                        asn1_type_s1ap_E_RABSetupItemBearerSURes, CRIT_IGNORE))
                              : nullptr;
                if (it) {
                    it->e_RAB_ID = e->erab_id;
                    s1ap_set_gtp_endpoint(&it->transportLayerAddress, &it->gTP_TEID, local,
                                          static_cast<GtpuTunnel *>(e->tunnel[0])->teid);
                }
                // Marks the fallback as having reached its purpose; ue_eps_fallback_fast_return()
                // waits for this state before it sends the UE back.
                if (l->ims_eps_fallback == EPS_FALLBACK_CAME && e->voice)
                    l->ims_eps_fallback = EPS_FALLBACK_VOICE_SET_UP;
                continue;
            }
        }
        if (e->proc_state == ERAB_STATE_DUPLICATE) {
            if (nf < 256)
                failed[nf++] = ErabCause{e->erab_id, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                         S1AP_CAUSE_RN_MULTIPLE_ERAB_ID_INSTANCES};
            e->proc_state = ERAB_STATE_IDLE;
        } else if (e->proc_state == ERAB_STATE_FAILED) {
            if (nf < 256)
                failed[nf++] = reject_cause(ue, e->erab_id, e->release_cause);
            if (!e->drb)
                enb_erab_free(ue, e);
        }
    }
    add_erab_list(ies, S1AP_IE_E_RAB_FAILED_SETUP_LIST_SU_RES, failed, nf);
    apply_ambr(ue);
    // Answers go out on the stream the request came in on, as saved by the handler.
    send_on_stream(l, pdu, l->erab_stream);
}

/* ---- E-RAB Modify ---- */

void
enb_s1ap_erab_modify_reject_all(UECommon *ue, const ApIeList *list, uint16_t stream)
{
    reject_list(ue, S1AP_PROC_ERAB_MODIFY, asn1_type_s1ap_E_RABModifyResponse,
                S1AP_IE_E_RAB_FAILED_MODIFY_LIST, list, modify_list_id,
                S1AP_CAUSE_RN_INTERACTION_WITH_OTHER_PROCEDURE, stream);
}

static void
set_drb_rates(EnbCtx *enb, Erab *e)
{
    auto bytes_per_ms = [](uint64_t bps) -> int32_t {
        // Converts bit/s to bytes per millisecond, rounding up so that a small rate does not
        // become 0: 1 gives 1, 8000 gives 1, 8001 gives 2 and 1000000 gives 125. The next line
        // caps it at the largest 32-bit signed value.
        const uint64_t v = (bps + 7999) / 8000;
        return v > 2147483647u ? 2147483647 : (int32_t)v;
    };
    RbBitrates br = {};
    // Downlink rates only, since these are limits of the base station's own transmission. A
    // non-GBR E-RAB has its limit switched off.
    br.mbr_enabled = e->gbr;
    br.mbr = bytes_per_ms(e->dl_mbr);
    br.gbr = bytes_per_ms((uint64_t)e->dl_gbr);
    br.duration = enb->rate_bucket_duration;
    if (e->drb)
        rb_set_bitrates(e->drb, &br);
    // The secondary bearers get the same full rates as the main one, not a share of them.
    for (Rb *rb : e->secondary_drb)
        if (rb)
            rb_set_bitrates(rb, &br);
}

// Unlike setup and release, this runs to its end within the call: it starts no RRC reconfiguration
// and sets no procedure type. Items are judged one by one, and the QoS checks come before any
// change, so a refused item leaves its E-RAB as it was.
int
enb_recv_s1ap_erab_modify_request(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                  uint16_t stream)
{
    static const char what[] = "ignoring E-RAB modify request\n";
    const ApIeList *list = nullptr;
    LteUeCtx *l = get_request_ue(enb, node, pdu, stream, S1AP_IE_E_RAB_TO_BE_MODIFIED_LIST,
                                 asn1_type_s1ap_E_RABToBeModifiedListBearerModReq, &list, what);
    if (!l)
        return -1;
    UECommon *ue = &l->c;
    const S1ap_UEAggregateMaximumBitrate *ambr;
    if (get_request_ambr(l, node, pdu, stream, 1, &ambr, what) < 0)
        return -1;
    if (ue_defer_cn_message(ue, pdu, stream))
        return -1;
    l->erab_stream = stream;
    store_ambr(l, ambr);
    ue_reset_bearer_proc_marks(ue);

    int n = (int)list->count;
    if (n > MODIFY_ITEMS_MAX) {
        erab_log(ue, LOG_LEVEL_WARN, "E-RAB modify: %d items, only the first %d are handled\n", n,
                 MODIFY_ITEMS_MAX);
        n = MODIFY_ITEMS_MAX;
    }
    uint8_t mod[MODIFY_ITEMS_MAX];
    int32_t(*failed)[3] =
            static_cast<int32_t(*)[3]>(tvk_malloc(sizeof(int32_t[3]) * MODIFY_ITEMS_MAX));
    if (!failed)
        return -1;
    int nm = 0, nf = 0;
    // Needs no bounds check: an item that calls this is then left with continue and adds nothing
    // to mod, so nf stays within the clamped n.
    auto fail = [&](int id, int group, int value) {
        failed[nf][0] = id;
        failed[nf][1] = group;
        failed[nf][2] = value;
        nf++;
    };
    for (int i = 0; i < n; i++) {
        const ApIe *ie = &list->elems[i];
        if (modify_list_id(ie) < 0)
            continue;
        const auto *v =
                static_cast<const S1ap_E_RABToBeModifiedItemBearerModReq *>(ie->value.value);
        const int id = v->e_RAB_ID;
        Erab *e = ue_find_erab_by_id(ue, id);
        if (!e || e->proc_state == ERAB_STATE_UNKNOWN) {
            fail(id, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNKNOWN_ERAB_ID);
            continue;
        }
        const ApIeList *ext = ext_list(&v->iE_Extensions_present, &v->iE_Extensions);
        // An item with transport information just moves the uplink tunnel endpoint. Its QoS and
        // NAS PDU are not looked at.
        if (const auto *ti = static_cast<const S1ap_TransportInformation *>(s1ap_find_ie(
                    ext, S1AP_IE_TRANSPORT_INFORMATION, asn1_type_s1ap_TransportInformation))) {
            GtpEndpoint ep;
            // Cleared because the whole structure becomes a hash key below, unused bytes included.
            memset(&ep, 0, sizeof(ep));
            if (s1ap_get_gtp_endpoint(&ep, &ti->transportLayerAddress, &ti->uL_GTP_TEID,
                                      enb->gtp_prefer_ipv4) < 0) {
                fail(id, S1AP_CAUSE_GROUP_TRANSPORT, S1AP_CAUSE_TRANSPORT_UNSPECIFIED);
                continue;
            }
            // The map finds the entry by the bytes of s1u_peer, so it has to be removed while they
            // still hold the old value. pprev is set only while the node is linked.
            if (e->key_node.pprev && enb->erab_map)
                lte_hash_map_del(enb->erab_map, &e->key_node);
            e->s1u_peer = ep;
            if (enb->erab_map)
                lte_hash_map_add(enb->erab_map, &e->key_node, &e->s1u_peer, sizeof(e->s1u_peer));
            mod[nm++] = (uint8_t)id;
            continue;
        }
        ErabQos q;
        if (s1ap_get_erab_qos(enb->erab_qci_count, &q, &v->e_RABLevelQoSParameters) < 0) {
            fail(id, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_INVALID_QOS_COMBINATION);
            continue;
        }
        // The E-RAB keeps its own count of the QCI: this conversion's goes again.
        enb->erab_qci_count[q.qci]--;
        // A modification may change rates and priority, but not whether the bearer is GBR, nor its
        // QCI (next check).
        if (q.gbr != e->gbr) {
            fail(id, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_INVALID_QOS_COMBINATION);
            continue;
        }
        if (q.qci != e->qci) {
            fail(id, S1AP_CAUSE_GROUP_RADIO_NETWORK, S1AP_CAUSE_RN_UNSPECIFIED);
            continue;
        }
        // The old rates leave the UE's totals before the fields are overwritten and the new ones
        // are added below. With a total of 500 and an E-RAB going from 100 to 300, the total goes
        // 500, 400, 700. Rates not counted yet have nothing to take out.
        if (e->gbr && e->counted) {
            ue->gbr_ul_bitrate -= e->ul_gbr;
            ue->gbr_dl_bitrate -= e->dl_gbr;
            TVK_ASSERT(ue->gbr_ul_bitrate >= 0 && ue->gbr_dl_bitrate >= 0);
        }
        e->arp_priority = q.arp_priority;
        e->preempt_cap = q.preempt_cap;
        e->preempt_vuln = q.preempt_vuln;
        e->dl_mbr = q.dl_mbr;
        e->ul_mbr = q.ul_mbr;
        e->dl_gbr = (int64_t)q.dl_gbr;
        e->ul_gbr = (int64_t)q.ul_gbr;
        if (e->gbr) {
            ue->gbr_ul_bitrate += e->ul_gbr;
            ue->gbr_dl_bitrate += e->dl_gbr;
            // The rates are in the totals from here on, also for an E-RAB that had not been
            // counted before; the next modification relies on this to subtract them.
            e->counted = 1;
            if (ue->type == UE_TYPE_LTE) {
                ue_update_ul_gbr_load(ue);
                ue_update_dl_gbr_load(ue);
            }
        }
        e->tos = (int16_t)erab_ip_tos(l->cn_node, e->qci);
        e->voice = e->qci == QCI_VOICE;
        if (e->drb || e->secondary_drb[0] || e->secondary_drb[1])
            set_drb_rates(enb, e);
        // No reconfiguration carries the NAS PDU in this procedure, so it is queued for the UE
        // directly.
        if (v->nAS_PDU.len)
            ue_queue_dl_dcch(ue, v->nAS_PDU.buf, (int)v->nAS_PDU.len, 0);
        mod[nm++] = (uint8_t)id;
    }
    enb_send_s1ap_erab_modify_response(ue, mod, nm, failed, nf);
    tvk_free(failed);
    if (!l->cn_proc_replaying)
        enb_ue_run_pending_cn_procs(ue);
    return 0;
}

void
enb_send_s1ap_erab_modify_response(UECommon *ue, const uint8_t *mod_ids, int mod_count,
                                   const int32_t (*failed)[3], int failed_count)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    S1ap_S1AP_PDU *pdu = ue_pdu_new(l, AP_SUCCESSFUL_OUTCOME, S1AP_PROC_ERAB_MODIFY,
                                    asn1_type_s1ap_E_RABModifyResponse, CRIT_REJECT, CRIT_IGNORE);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    ErabCause *f = tvk_new_array<ErabCause>((size_t)(failed_count ? failed_count : 1));
    // The handler works with plain integer triples of id, cause group and cause value; they are
    // narrowed here to the form add_erab_list() takes.
    for (int i = 0; f && i < failed_count; i++)
        f[i] = ErabCause{(uint8_t)failed[i][0], (uint8_t)failed[i][1], (uint16_t)failed[i][2]};
    if (add_id_list<S1ap_E_RABModifyItemBearerModRes>(
                ies, S1AP_IE_E_RAB_MODIFY_LIST_RES, asn1_type_s1ap_E_RABModifyListBearerModRes,
                S1AP_IE_E_RAB_MODIFY_ITEM_RES, asn1_type_s1ap_E_RABModifyItemBearerModRes, mod_ids,
                mod_count) < 0 ||
        (f && add_erab_list(ies, S1AP_IE_E_RAB_FAILED_MODIFY_LIST, f, failed_count) < 0)) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        tvk_free(f);
        return;
    }
    tvk_free(f);
    apply_ambr(ue);
    send_on_stream(l, pdu, l->erab_stream);
}

/* ---- E-RAB Release ---- */

void
enb_s1ap_erab_release_reject_all(UECommon *ue, const ApIeList *list, uint16_t stream)
{
    reject_list(ue, S1AP_PROC_ERAB_RELEASE, asn1_type_s1ap_E_RABReleaseResponse,
                S1AP_IE_E_RAB_FAILED_RELEASE_LIST, list, erab_list_id,
                S1AP_CAUSE_RN_INTERACTION_WITH_OTHER_PROCEDURE, stream);
}

int
enb_recv_s1ap_erab_release_command(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu,
                                   uint16_t stream)
{
    static const char what[] = "ignoring E-RAB release command\n";
    const ApIeList *list = nullptr;
    LteUeCtx *l = get_request_ue(enb, node, pdu, stream, S1AP_IE_E_RAB_TO_BE_RELEASED_LIST,
                                 asn1_type_s1ap_E_RABList, &list, what);
    if (!l)
        return -1;
    UECommon *ue = &l->c;
    const S1ap_UEAggregateMaximumBitrate *ambr;
    // With zero_check 0 this cannot refuse, so the result needs no check.
    get_request_ambr(l, node, pdu, stream, 0, &ambr, what);
    if (ue_defer_cn_message(ue, pdu, stream))
        return -1;
    l->erab_stream = stream;
    // Written directly instead of through ue_set_s1ap_ambr(), which would ignore 0/0. A release
    // command may thus set both limits to 0.
    if (ambr) {
        uint64_t dl = 0, ul = 0;
        s1ap_get_ue_ambr(ambr, &dl, &ul);
        l->ambr_dl = dl;
        l->ambr_ul = ul;
    }
    const auto *nas = static_cast<const ASN1OctetString *>(
            s1ap_find_ie(s1ap_pdu_ies(pdu), S1AP_IE_NAS_PDU, asn1_type_s1ap_NAS_PDU));
    ue_reset_bearer_proc_marks(ue);
    bool any = false;
    for (uint64_t i = 0; i < list->count; i++) {
        const int id = erab_list_id(&list->elems[i]);
        if (id < 0)
            continue;
        Erab *e = ue_find_erab_by_id(ue, id);
        if (e && e->proc_state != ERAB_STATE_UNKNOWN) {
            // In a release, SETUP means "to be released": the release response frees the E-RABs
            // still in this state, while an abort turns them to FAILED and thereby keeps them.
            e->proc_state = ERAB_STATE_SETUP;
            if (nas && nas->len && !any) {
                // The NAS PDU travels with the reconfiguration that releases the first one.
                tvk_free(e->nas_pdu);
                // Replaces a NAS PDU the E-RAB may still hold. If the copy fails, the length is 0
                // and the release goes on without it.
                e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(nas->len));
                e->nas_pdu_len = e->nas_pdu ? (int32_t)nas->len : 0;
                if (e->nas_pdu)
                    memcpy(e->nas_pdu, nas->buf, nas->len);
            }
            any = true;
        } else if (!e) {
            // A placeholder carries the unknown id to the response, which reports and frees it. If
            // the command names the same unknown id again, the lookup finds the placeholder and no
            // second one is made.
            Erab *p = new_cn_bearer_mme(id, &ue->erab_list);
            if (p)
                p->proc_state = ERAB_STATE_UNKNOWN;
        }
    }
    // One known E-RAB is enough to need the UE. The answer then waits for the reconfiguration and
    // includes the unknown ids; without a known one it is sent at once.
    if (any) {
        ue_set_cn_bearer_proc(ue, CN_BEARER_PROC_ERAB_RELEASE);
        enb_send_rrc_reconfiguration(ue, RRC_RECONF_CN_BEARERS);
        return 0;
    }
    enb_send_s1ap_erab_release_response(ue);
    if (!l->cn_proc_replaying)
        enb_ue_run_pending_cn_procs(ue);
    return 0;
}

static void
erab_release(UECommon *ue, Erab *e)
{
    // The reconfiguration that released it on the radio side is sent: the
    // bearer goes with its identity.
    erab_free_drbs(ue, e);
    // An E-RAB without an owner is freed without the UE, the same way placeholders are freed. The
    // DRBs go first because they are reached through the E-RAB.
    enb_erab_free(e->owner ? ue : nullptr, e);
}

void
enb_send_s1ap_erab_release_response(UECommon *ue)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    S1ap_S1AP_PDU *pdu = ue_pdu_new(l, AP_SUCCESSFUL_OUTCOME, S1AP_PROC_ERAB_RELEASE,
                                    asn1_type_s1ap_E_RABReleaseResponse, CRIT_REJECT, CRIT_IGNORE);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    uint8_t released[256];
    ErabCause failed[256];
    int nr = 0, nf = 0;
    Erab *e, *tmp;
    // Entries are freed during the walk, so the next one has to be fetched beforehand.
    list_for_each_entry_safe(e, tmp, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            continue;
        switch (e->proc_state) {
        case ERAB_STATE_SETUP:
            if (nr < 256)
                released[nr++] = e->erab_id;
            erab_release(ue, e);
            break;
        // Reported, but kept: the release did not take place, and the bearer stays with the UE.
        case ERAB_STATE_FAILED:
            if (nf < 256)
                failed[nf++] = reject_cause(ue, e->erab_id, e->release_cause);
            break;
        case ERAB_STATE_UNKNOWN:
            if (nf < 256)
                failed[nf++] = ErabCause{e->erab_id, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                         S1AP_CAUSE_RN_UNKNOWN_ERAB_ID};
            enb_erab_free(nullptr, e);
            break;
        default:
            break;
        }
    }
    if (add_id_list<S1ap_E_RABReleaseItemBearerRelComp>(
                ies, S1AP_IE_E_RAB_RELEASE_LIST_REL_COMP,
                asn1_type_s1ap_E_RABReleaseListBearerRelComp, S1AP_IE_E_RAB_RELEASE_ITEM_REL_COMP,
                asn1_type_s1ap_E_RABReleaseItemBearerRelComp, released, nr) < 0 ||
        add_erab_list(ies, S1AP_IE_E_RAB_FAILED_RELEASE_LIST, failed, nf) < 0) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return;
    }
    apply_ambr(ue);
    s1ap_add_user_location_information(ies, l, CRIT_IGNORE);
    send_on_stream(l, pdu, l->erab_stream);
}

// Tells the MME about E-RABs the base station dropped by itself. Callers mark them PREEMPTED or
// RELEASED and send the reconfiguration first, because this function frees the marked E-RABs along
// with their DRBs.
void
enb_send_s1ap_erab_release_indication(UECommon *ue)
{
    LteUeCtx *l = as_lte(ue);
    if (!l)
        return;
    ErabCause rel[256];
    int n = 0;
    Erab *e, *tmp;
    list_for_each_entry_safe(e, tmp, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            continue;
        if (e->proc_state == ERAB_STATE_PREEMPTED) {
            if (n < 256)
                rel[n++] = ErabCause{e->erab_id, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                     S1AP_CAUSE_RN_RELEASE_DUE_TO_PREEMPTION};
        } else if (e->proc_state == ERAB_STATE_RELEASED) {
            if (n < 256)
                rel[n++] = ErabCause{e->erab_id, S1AP_CAUSE_GROUP_TRANSPORT,
                                     S1AP_CAUSE_TRANSPORT_RESOURCE_UNAVAILABLE};
        } else {
            continue;
        }
        erab_release(ue, e);
    }
    // Nothing was marked, so there is nothing to tell and no message is sent.
    if (!n)
        return;
    S1ap_S1AP_PDU *pdu =
            ue_pdu_new(l, AP_INITIATING_MESSAGE, S1AP_PROC_ERAB_RELEASE_INDICATION,
                       asn1_type_s1ap_E_RABReleaseIndication, CRIT_IGNORE, CRIT_REJECT);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    if (add_erab_list(ies, S1AP_IE_E_RAB_RELEASED_LIST, rel, n) < 0) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return;
    }
    apply_ambr(ue);
    s1ap_add_user_location_information(ies, l, CRIT_IGNORE);
    // This answers no request, so it uses the UE's own stream and not the one saved from the last
    // E-RAB request.
    send_on_stream(l, pdu, (uint16_t)ue->cn_stream);
}
