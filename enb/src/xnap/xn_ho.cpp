// XnAP handover, target side: the Handover Request (its common checks, then
// the ng-eNB's LTE target here or the gNB's NR target in
// xn_ho_target_nr.cpp) with the PDU session and QoS flow admission and the
// acknowledge both targets share; SN Status Transfer, Handover Cancel and
// the removal of a prepared context the UE never reaches, for LTE and NR
// UEs; the Handover Cancel and UE Context Release senders and the
// dispatcher.
#include "enb/xnap/xn_ho.h"

#include "xn_ho_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/cevent_ids.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/ho_status_item.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "enb/x2ap/enb_x2ap.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/cn_select.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

using namespace xn_ho;

namespace
{

bool
five_qi_is_gbr(int q, bool gbr_info)
{
    // Values from 128 up have no fixed resource type here, so the presence of GBR information
    // decides: 130 with it is GBR, 130 without it is not. For lower values gbr_info plays no part,
    // so 1 is GBR and 9 is not in either case.
    return (q >= 1 && q <= 4) || (q >= 65 && q <= 67) || (q >= 71 && q <= 76) ||
           (q >= 82 && q <= 90) || (q >= 128 && gbr_info);
}

bool
cell_has_5qi(const LteCell *cell, int q)
{
    // The LTE cell's bearer configurations are keyed by QCI, and a 5QI is matched against that
    // number directly.
    for (int i = 0; i < cell->drb_config_count; i++)
        if (cell->drb_config[i].qci == q)
            return true;
    return false;
}

// The 5GC PLMN entry of @p cell serving @p plmn, or null.
const PlmnInfo *
cell_plmn_entry(const CellCommon *cell, const uint8_t plmn[3])
{
    // An entry can list several PLMN identities, and the first entry containing a match is
    // returned. The handover request takes the UE's 5GC tracking area code from it.
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        for (int p = 0; p < cell->plmn_5gc[e].id_count; p++)
            if (!memcmp(cell->plmn_5gc[e].ids[p].plmn, plmn, 3))
                return &cell->plmn_5gc[e];
    return nullptr;
}

// Whether the UE's serving cell has a DRB configuration for 5QI @p q: the
// LTE cell's QCI list, or the NR cell's 5QI templates (with its fallback to
// the 5QI 9 one); *ims its IMS-voice mark.
bool
cell_5qi_config(UECommon *c, int q, bool *ims)
{
    *ims = false;
    if (c->type == UE_TYPE_NR) {
        const NrCell *nc = nr_ue(c)->cell;
        const NrDrbConfig *dc = nr_find_drb_template(nc->drb_config, nc->drb_config_count, q);
        // With the fallback enabled, a 5QI without its own template is accepted if the cell has
        // the one for 5QI 9. The IMS mark is then read from that fallback template.
        if (!dc && nc->unsupported_5qi_fallback)
            dc = nr_find_drb_template(nc->drb_config, nc->drb_config_count, 9);
        if (dc)
            *ims = drb_config_ims_dedicated_bearer(dc) != 0;
        return dc != nullptr;
    }
    // The cast relies on cell_common being at the start of LteCell, so that member must not be
    // moved.
    const LteCell *cell = reinterpret_cast<const LteCell *>(c->cell_common);
    if (!cell_has_5qi(cell, q))
        return false;
    if (const LteDrbConfig *dc = cell_find_qci_drb_config(cell, q))
        *ims = dc->ims_dedicated_bearer != 0;
    return true;
}

// GBR of a flow: the LTE cell's GBR admission; the NR cells have no GBR
// load admission, so an NR UE's flow only adds its guaranteed rates to the
// UE's totals (as the NG admission does). @return 0, or -1 when refused
int
flow_gbr_admit(UECommon *c, QosFlow *f)
{
    // For an LTE UE this may refuse the flow. When it succeeds the flow's guaranteed rates are
    // reserved, so the caller runs it as the last of its checks.
    if (c->type != UE_TYPE_NR)
        return enb_qos_flow_gbr_alloc(c, f);
    nr_flow_gbr_count(c, f);
    return 0;
}

} // namespace

// Works from the source's UE id alone, without a UE context, so it can answer a request that
// failed before a context was allocated.
void
xn_ho::send_preparation_failure(XNode *x, uint32_t source_id, int cause, uint16_t stream)
{
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, PROC_HO_PREPARATION,
                                      asn1_type_xnap_HandoverPreparationFailure, 0);
    if (!pdu)
        return;
    if (auto *id = static_cast<uint32_t *>(xnap_add_ie(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID,
                                                       asn1_type_xnap_NG_RANnodeUEXnAPID, 1)))
        *id = source_id;
    xnap_add_cause(xnap_pdu_ies(pdu), XNAP_CAUSE_RADIO_NETWORK, cause, 1);
    // The stream is the one the request came in on, and this side may have fewer outgoing streams.
    // With 4 outgoing streams, stream 7 becomes 3; with none reported, 0 is used.
    if (stream >= x->out_streams)
        stream = x->out_streams > 0 ? (uint16_t)(x->out_streams - 1) : 0;
    xnap_send_free(x, pdu, stream);
}

namespace
{

// The QoS flows of one session: admitted (first admitted QFI the default)
// or failed with their cause. @return the admitted count; *last the cause
// of the last failed flow.
int
admit_flows(UECommon *c, PduSession *s, const Xnap_QoSFlowsToBeSetup_List *l, int *last)
{
    int admitted = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        const Xnap_QoSFlowsToBeSetup_Item *it = &l->elems[i];
        const int qfi = it->qfi;
        // The QFI table holds admitted flows, so a repeated QFI is skipped if its first occurrence
        // was admitted. One that was refused before is examined again.
        if (qfi > 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi])
            continue;
        // The QFI table holds the admitted flows only.
        QosFlow *f = enb_qos_flow_alloc(s, qfi);
        if (!f)
            continue;
        // Takes the new flow out of the table if the allocation entered it there. It goes back in
        // after passing the checks, so a refused flow cannot be found by its QFI.
        if (qfi >= 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi] == f)
            s->flows[qfi] = nullptr;
        const Xnap_QoSFlowLevelQoSParameters &p = it->qosFlowLevelQoSParameters;
        // Stays 0 for a dynamic descriptor without a 5QI or an unknown choice, which the checks
        // below refuse as an invalid QoS combination.
        int q = 0;
        if (p.qos_characteristics.choice == 0)
            q = p.qos_characteristics.u.non_dynamic.fiveQI;
        else if (p.qos_characteristics.choice == 1 &&
                 p.qos_characteristics.u.dynamic.fiveQI_present)
            q = p.qos_characteristics.u.dynamic.fiveQI;
        const bool gbr = five_qi_is_gbr(q, p.gBRQoSFlowInfo_present != 0);
        f->five_qi = (uint8_t)q;
        f->gbr = gbr;
        f->arp_priority = (uint8_t)p.allocationAndRetentionPrio.priorityLevel;
        f->preempt_cap = p.allocationAndRetentionPrio.pre_emption_capability == 1;
        f->preempt_vuln = p.allocationAndRetentionPrio.pre_emption_vulnerability == 1;
        // The rates are read before the admission checks because the GBR admission works from the
        // values stored in the flow.
        if (gbr && p.gBRQoSFlowInfo_present) {
            f->mfbr_dl = bigint(&p.gBRQoSFlowInfo.maxFlowBitRateDL);
            f->mfbr_ul = bigint(&p.gBRQoSFlowInfo.maxFlowBitRateUL);
            f->gfbr_dl = bigint(&p.gBRQoSFlowInfo.guaranteedFlowBitRateDL);
            f->gfbr_ul = bigint(&p.gBRQoSFlowInfo.guaranteedFlowBitRateUL);
        }
        // Stays -1 while nothing speaks against the flow. The checks form one chain in which the
        // first hit gives the cause, and the GBR admission comes last, so that a flow refused for
        // another reason has reserved nothing.
        int cause = -1;
        bool ims = false;
        const int drbs = enb_ue_flow_drbs(c) + 1; // with this flow
        if (qfi <= 0 || qfi >= PDU_SESSION_QFI_MAX)
            cause = XNAP_RN_UNKNOWN_QOS_FLOW_ID;
        else if (q <= 0 || q > 254 || (gbr && !p.gBRQoSFlowInfo_present))
            cause = XNAP_RN_INVALID_QOS_COMBINATION;
        else if (!cell_5qi_config(c, q, &ims))
            cause = XNAP_RN_NOT_SUPPORTED_5QI;
        else if (drbs > c->max_drb_count || !rbs_drb_ids_available(&c->rbs, drbs))
            cause = XNAP_RN_INSUFFICIENT_UE_CAPABILITIES;
        else if (enb_erab_cell_full(c, drbs) || flow_gbr_admit(c, f) < 0)
            cause = XNAP_RN_NO_RADIO_RESOURCES;
        if (cause >= 0) {
            // The refused flow stays on the session's flow list with its cause.
            // send_request_acknowledge reports it to the source from there and then frees it.
            f->gbr = 0; // nothing counted
            f->state = QOS_FLOW_STATE_FAILED;
            f->failure_cause = cause;
            *last = cause;
            continue;
        }
        s->flows[qfi] = f;
        // Reflective QoS is taken for non-GBR flows; the value 0 of the optional field switches it
        // on.
        if (!gbr)
            f->reflective_qos = p.reflectiveQoS_present && p.reflectiveQoS == 0;
        if (it->e_RAB_ID_present)
            f->erab_id = (uint8_t)it->e_RAB_ID;
        // The AMF's table can set a DSCP per 5QI. The DSCP fills the upper six bits of the TOS
        // byte, hence the factor 4: DSCP 46 gives 184. If several entries match, the last one
        // wins.
        const CnNode *amf = ue_amf(c);
        for (int k = 0; amf && k < amf->dscp_count; k++)
            if (amf->dscp_map[k].qos_id == f->five_qi)
                f->tos = (int16_t)(amf->dscp_map[k].dscp * 4);
        f->ims = ims ? 1 : 0;
        f->state = QOS_FLOW_STATE_ADMITTED;
        // Zero means that no default flow is chosen yet. This works because QFI 0 was refused
        // above, so an admitted flow has a nonzero QFI.
        if (!s->first_qfi)
            s->first_qfi = f->qfi;
        admitted++;
    }
    return admitted;
}

} // namespace

// Returns 1 for a session that was set up, otherwise 0. A refused session normally stays on the
// UE's list in the failed state with its cause, from where the acknowledge reports it. A repeated
// session id also gives 0 and leaves the first session unchanged.
int
xn_ho::admit_session(UECommon *c, const Xnap_PDUSessionResourcesToBeSetup_Item *it)
{
    if (enb_pdu_session_find(c, (int)it->pduSessionId))
        return 0;
    PduSession *s = enb_pdu_session_alloc(c, (int)it->pduSessionId);
    if (!s)
        return 0;
    // Failure is assumed from the start, so an early return leaves a correctly marked session
    // behind. The state changes to set up at the very end, and steps with a more precise cause
    // overwrite this one.
    s->state = PDU_SESSION_STATE_FAILED;
    s->failure_cause = XNAP_RN_UNSPECIFIED;
    // An SST must be one byte and an SD three bytes long. An SST of another length is taken as 0,
    // and such an SD as absent.
    s->snssai.sst = it->s_NSSAI.sst.len == 1 ? it->s_NSSAI.sst.buf[0] : 0;
    s->snssai.sd_present = it->s_NSSAI.sd_present && it->s_NSSAI.sd.len == 3;
    s->snssai.sd = s->snssai.sd_present ? get_octet_string(&it->s_NSSAI.sd) : 0;
    EnbCtx *enb = c->enb;
    if (!ue_cell_supports_s_nssai(c, &s->snssai)) {
        xn_log(enb, LOG_LEVEL_WARN, "unsupported S-NSSAI, reject PDU session %d\n", s->id);
        s->failure_cause = XNAP_RN_SLICE_NOT_SUPPORTED;
        return 0;
    }
    // Choice 0 is the GTP tunnel, the member of the union read just below, so this test has to
    // come first.
    if (it->uL_NG_U_TNLatUPF.choice != 0) {
        xn_log(enb, LOG_LEVEL_WARN, "unsupported uL-NG-U-TNLatUPF type\n");
        return 0;
    }
    const auto &g = it->uL_NG_U_TNLatUPF.u.gtpTunnel;
    if (ngap_get_gtp_endpoint(&s->ul_ep, &g.tnl_address, &g.gtp_teid, enb->gtp_prefer_ipv4,
                              GTP_U_PORT) < 0) {
        xn_log(enb, LOG_LEVEL_WARN, "failed to parse uL-NG-U-TNLatUPF\n");
        return 0;
    }
    s->session_type = (int32_t)it->pduSessionType;
    // Session types 0 to 2 carry IP packets and type 3 Ethernet frames. For other types the tunnel
    // gets no payload kind.
    s->payload_kind = it->pduSessionType <= 2   ? GTP_U_PAYLOAD_IP
                      : it->pduSessionType == 3 ? GTP_U_PAYLOAD_ETH
                                                : GTP_U_PAYLOAD_NONE;
    // Filled in by admit_flows with the cause of the last refused flow, which becomes the cause of
    // the session when none of its flows is admitted.
    int last = XNAP_RN_UNSPECIFIED;
    bool non_gbr = false;
    if (admit_flows(c, s, &it->qosFlowsToBeSetup_List, &last) == 0) {
        s->failure_cause = last;
        return 0;
    }
    QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        if (f->state == QOS_FLOW_STATE_ADMITTED && !f->gbr)
            non_gbr = true;
    }
    // Non-GBR flows share the session AMBR, so it is required as soon as one of them is admitted.
    // With GBR flows alone it is optional but still stored when sent.
    if (non_gbr) {
        if (!it->pduSessionAMBR_present) {
            xn_log(enb, LOG_LEVEL_WARN, "missing PDU session AMBR\n");
            return 0;
        }
        s->ambr_dl = bigint(&it->pduSessionAMBR.downlink_session_AMBR);
        s->ambr_ul = bigint(&it->pduSessionAMBR.uplink_session_AMBR);
    } else if (it->pduSessionAMBR_present) {
        s->ambr_dl = bigint(&it->pduSessionAMBR.downlink_session_AMBR);
        s->ambr_ul = bigint(&it->pduSessionAMBR.uplink_session_AMBR);
    }
    // User-plane security.
    s->integrity_applied = 0;
    // Without a security indication, user data is ciphered and not integrity protected. The block
    // below changes this according to what the source passes on.
    s->ciphering_applied = 1;
    if (it->securityIndication_present) {
        const Xnap_SecurityIndication &si = it->securityIndication;
        s->report_sec_result = 1;
        if (si.integrityProtectionIndication != 2) { // required or preferred
            // The UE's maximum rate for integrity-protected data is needed to judge whether
            // protection is possible, so leaving it out refuses the session even if protection is
            // merely preferred.
            if (!si.maximumIPdatarate_present) {
                s->failure_cause = XNAP_RN_UE_MAX_IP_DATA_RATE;
                return 0;
            }
            const uint32_t ul = si.maximumIPdatarate.maxIPrate_UL;
            // The basic field covers both directions unless the extension gives a separate
            // downlink rate.
            uint32_t dl = ul;
            if (si.maximumIPdatarate.iE_Extensions_present)
                if (const auto *d = static_cast<const uint32_t *>(xnap_find_ie(
                            reinterpret_cast<const ApIeList *>(&si.maximumIPdatarate.iE_Extensions),
                            EXT_MAX_IP_RATE_DL, asn1_type_xnap_MaxIPrate)))
                    dl = *d;
            // bitrate64kbs (0) while the session AMBR of the direction is above it.
            const bool limited = (ul == 0 && s->ambr_ul > 64000) || (dl == 0 && s->ambr_dl > 64000);
            // An LTE UE protects user data only with a non-null integrity
            // algorithm; an NR UE always can.
            const bool supported =
                    c->type == UE_TYPE_NR || ue_up_integrity_allowed(c, nullptr) != 0;
            // Required protection (0) that cannot be given refuses the session; preferred
            // protection (1) is left off instead. For example, with an uplink limit of 0 and an
            // uplink AMBR of 100 Mbit/s, the first case ends with the data rate cause and the
            // second continues with integrity_applied at 0.
            if (si.integrityProtectionIndication == 0) {
                if (!supported) {
                    s->failure_cause = XNAP_RN_UP_INTEGRITY_NOT_POSSIBLE;
                    return 0;
                }
                if (limited) {
                    s->failure_cause = XNAP_RN_UE_MAX_IP_DATA_RATE;
                    return 0;
                }
                s->integrity_applied = 1;
            } else {
                s->integrity_applied = limited || !supported ? 0 : 1;
            }
        }
        // The value 2 means that ciphering is not needed. Required and preferred both turn it on.
        s->ciphering_applied = si.confidentialityProtectionIndication != 2;
        // Kept in its NGAP form for the path switch.
        auto *ni = static_cast<Ngap_SecurityIndication *>(
                asn1_new_value(asn1_type_ngap_SecurityIndication));
        // A failed allocation does not refuse the session; it is then set up without the stored
        // indication.
        if (ni) {
            ni->integrityProtectionIndication = si.integrityProtectionIndication;
            ni->confidentialityProtectionIndication = si.confidentialityProtectionIndication;
            if (si.maximumIPdatarate_present) {
                ni->maximumIntegrityProtectedDataRate_UL_present = 1;
                ni->maximumIntegrityProtectedDataRate_UL = si.maximumIPdatarate.maxIPrate_UL;
            }
            // The session keeps the value together with its ASN.1 type, which is what is needed to
            // free or encode it later.
            s->sec_indication = ni;
            s->sec_indication_type = asn1_type_ngap_SecurityIndication;
        }
    }
    // The forwarding the source offers for the admitted flows.
    GtpuInstance *gtp = enb->net ? enb->net->gtp : nullptr;
    if (it->dataforwardinginfofromSource_present) {
        const auto &fl = it->dataforwardinginfofromSource.qosFlowsToBeForwarded;
        for (uint64_t k = 0; k < fl.count; k++) {
            // The range is checked before the table is indexed. An entry for an unknown or refused
            // flow is ignored, as there is nothing to forward for it.
            const int qfi = fl.elems[k].qosFlowIdentifier;
            QosFlow *ff = qfi > 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
            if (!ff || ff->state != QOS_FLOW_STATE_ADMITTED)
                continue;
            if (fl.elems[k].dl_dataforwarding == 0) {
                // The first flow that needs it creates the tunnel, and the session's other flows
                // share it. Without a GTP instance, or if the creation fails, the flow is still
                // admitted but not marked for forwarding.
                if (!s->dl_fw_tunnel && gtp)
                    s->dl_fw_tunnel = gtp_u_tunnel_new(gtp, s, lte_end_send_fw_dl_nr, nullptr,
                                                       s->payload_kind, 0, 0);
                ff->fw_dl = s->dl_fw_tunnel != nullptr;
            }
            const auto *ulp =
                    fl.elems[k].iE_Extension_present
                            ? static_cast<const uint32_t *>(xnap_find_ie(
                                      reinterpret_cast<const ApIeList *>(&fl.elems[k].iE_Extension),
                                      EXT_UL_FORWARDING_PROPOSAL,
                                      asn1_type_xnap_ULForwardingProposal))
                            : nullptr;
            const bool full = c->type == UE_TYPE_NR ? nr_ue(c)->ho_full_config != 0
                                                    : lte_ue(c)->ho_full_config != 0;
            // Uplink forwarding needs the source's proposal (value 0) and is not taken up under
            // full configuration, where the PDCP entities start afresh. One tunnel serves the
            // whole session here as well.
            if (ulp && *ulp == 0 && !full) {
                if (!s->ul_fw_tunnel && gtp)
                    s->ul_fw_tunnel = gtp_u_tunnel_new(gtp, s, pdu_session_ul_fw_rx, nullptr,
                                                       s->payload_kind, 0, 0);
                ff->fw_ul = s->ul_fw_tunnel != nullptr;
            }
        }
    }
    if (!s->first_qfi)
        return 0;
    // Done once the session can no longer be refused, so that the uplink endpoint is not entered
    // for a failed session.
    enb_ngap_session_enter_ul_ep(s);
    s->state = PDU_SESSION_STATE_SETUP;
    return 1;
}

// Tries the sessions one after the other, so a refusal does not stop the rest. *cause ends up as
// that of the last failed session and keeps the caller's value when none failed, so it has to be
// initialised before the call.
int
xn_ho::admit_sessions(UECommon *c, const Xnap_PDUSessionResourcesToBeSetup_List *l, int *cause)
{
    int admitted = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        admitted += admit_session(c, &l->elems[i]);
        PduSession *s = enb_pdu_session_find(c, (int)l->elems[i].pduSessionId);
        if (s && s->state == PDU_SESSION_STATE_FAILED)
            *cause = s->failure_cause;
    }
    return admitted;
}

// The list arrives as an NGAP encoding inside an XnAP octet string. The caller owns the decoded
// result and must free it; null stands for an absent extension, a missing container or a failed
// decoding, and the handover goes on without it.
Ngap_MobilityRestrictionList *
xn_ho::mobility_restriction_of(const Xnap_UEContextInfoHORequest *ctx)
{
    if (!ctx->iE_Extensions_present)
        return nullptr;
    const auto *mc = static_cast<const ASN1OctetString *>(xnap_find_ie(
            reinterpret_cast<const ApIeList *>(&ctx->iE_Extensions), EXT_MOBILITY_RESTRICTION,
            asn1_type_xnap_FiveGCMobilityRestrictionListContainer));
    if (!mc)
        return nullptr;
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_ngap_MobilityRestrictionList, mc->buf, mc->len, nullptr) <=
                0 ||
        !v) {
        // A failed decoding can leave a partly built value behind, which has to be freed here.
        if (v)
            asn1_free_value(asn1_type_ngap_MobilityRestrictionList, v);
        return nullptr;
    }
    return static_cast<Ngap_MobilityRestrictionList *>(v);
}

// Converts the source's list into the NGAP form stored with the UE. Entries that cannot be
// converted are dropped one by one, and a full list or a failed allocation ends the copying early.
void
xn_ho::keep_history(UECommon *uc, const Xnap_UEHistoryInformation *h)
{
    Ngap_UEHistoryInformation *own = ue_ng_history(uc, 1);
    if (!own)
        return;
    for (uint64_t i = 0; i < h->count && own->count < NG_UE_HISTORY_MAX; i++) {
        const Xnap_LastVisitedCell_Item &it = h->elems[i];
        if (it.choice > 3)
            continue;
        // The entry is appended before its content is known to be good, so a failure further down
        // has to take it off again.
        Ngap_LastVisitedCellItem *o = push(own);
        if (!o)
            return;
        Ngap_LastVisitedCellInformation &c = o->lastVisitedCellInformation;
        c.choice = it.choice;
        bool ok;
        // An NG-RAN cell is a nested encoding that has to be decoded into a structure. The other
        // accepted kinds are copied as plain bytes, through the E-UTRAN member of the union.
        if (it.choice == 0) {
            void *v = nullptr;
            ok = asn1_aper_decode(&v, asn1_type_ngap_LastVisitedNGRANCellInformation,
                                  it.u.nG_RAN_Cell.buf, it.u.nG_RAN_Cell.len, nullptr) >= 0 &&
                 v;
            if (ok) {
                memcpy(&c.u.nGRANCell, v, sizeof(c.u.nGRANCell));
                asn1_free(v); // its contents now belong to the item
            } else if (v) {
                asn1_free_value(asn1_type_ngap_LastVisitedNGRANCellInformation, v);
            }
        } else {
            ok = asn1_set_octet_string_bytes(&c.u.eUTRANCell, it.u.e_UTRAN_Cell.buf,
                                             it.u.e_UTRAN_Cell.len) == 0;
        }
        if (!ok) {
            // Takes back the entry just appended. It is cleared first, so that the next one to use
            // the slot finds no leftover pointers or choice.
            memset(o, 0, sizeof(*o));
            own->count--;
        }
    }
}

namespace
{

void
set_gtp_tunnel(Xnap_UPTransportLayerInformation *u, const struct sockaddr_storage *addr,
               uint32_t teid)
{
    // Choice 0 selects the GTP tunnel, the union member filled in next.
    u->choice = 0;
    ngap_set_gtp_endpoint(&u->u.gtpTunnel.tnl_address, &u->u.gtpTunnel.gtp_teid, addr, teid);
}

// Handover Request Acknowledge: the admitted sessions with their flows and
// forwarding tunnels, the refused ones with their cause, the command.
// Refused flows are freed; the admitted ones are announced. @return 0 or -1
} // namespace

// To be called once per handover, because it clears the forwarding marks and frees the refused
// flows while it builds the message. The command buffer still belongs to the caller, and on -1
// nothing was sent and the PDU has been freed.
int
xn_ho::send_request_acknowledge(XNode *x, UECommon *c, const uint8_t *cmd, int cmd_len)
{
    const XUeLink *l = ue_link(c);
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_SUCCESSFUL_OUTCOME, PROC_HO_PREPARATION,
                                      asn1_type_xnap_HandoverRequestAcknowledge, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = xnap_pdu_ies(pdu);
    // This side is the target, so the source's id is the peer id of the link and the target's id
    // the local one. Both must be set before the call.
    add_ue_id(ies, IE_SOURCE_UE_ID, (uint32_t)l->peer_id);
    add_ue_id(ies, IE_TARGET_UE_ID, l->local_id);
    const struct sockaddr_storage *addr = &c->enb->gtp_addr;
    auto *adm = static_cast<Xnap_PDUSessionResourcesAdmitted_List *>(
            xnap_add_ie(ies, IE_ADMITTED_LIST, asn1_type_xnap_PDUSessionResourcesAdmitted_List, 1));
    Xnap_PDUSessionResourcesNotAdmitted_List *na = nullptr;
    // Drops to false on the first list entry that cannot be allocated. The loop then ends and the
    // message is discarded, so the source does not get an incomplete answer.
    bool ok = adm != nullptr;
    PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (!ok)
            break;
        // The list can also hold bearers that do not belong to the AMF, and these have no place in
        // an XnAP answer.
        if (s->type != CN_BEARER_AMF)
            continue;
        if (s->state != PDU_SESSION_STATE_SETUP) {
            // The list of refused sessions is created with the first refusal, so it is left out of
            // the message when there is none.
            if (!na)
                na = static_cast<Xnap_PDUSessionResourcesNotAdmitted_List *>(
                        xnap_add_ie(ies, IE_NOT_ADMITTED_LIST,
                                    asn1_type_xnap_PDUSessionResourcesNotAdmitted_List, 1));
            Xnap_PDUSessionResourcesNotAdmitted_Item *it = na ? push(na) : nullptr;
            ok = it != nullptr;
            if (ok) {
                it->pduSessionId = s->id;
                it->cause_present = 1;
                it->cause.choice = XNAP_CAUSE_RADIO_NETWORK;
                it->cause.u.radioNetwork = (uint32_t)s->failure_cause;
            }
            continue;
        }
        Xnap_PDUSessionResourcesAdmitted_Item *it = push(adm);
        if (!it) {
            ok = false;
            break;
        }
        it->pduSessionId = s->id;
        Xnap_PDUSessionResourceAdmittedInfo &ai = it->pduSessionResourceAdmittedInfo;
        Xnap_DataForwardingInfoFromTargetNGRANnode &fw = ai.dataForwardingInfoFromTarget;
        QosFlow *f, *ft;
        // The safe form of the loop is needed because refused flows are freed while the list is
        // walked.
        list_for_each_entry_safe(f, ft, &s->flow_list, link)
        {
            if (f->state == QOS_FLOW_STATE_ADMITTED) {
                Xnap_QoSFlowsAdmitted_Item *a = push(&ai.qosFlowsAdmitted_List);
                if (a)
                    a->qfi = f->qfi;
                // Names the flow as accepted for downlink forwarding if it was marked and the
                // session has its tunnel. The mark is cleared below, so this has to come first.
                if (f->fw_dl && s->dl_fw_tunnel)
                    if (Xnap_QoSFLowsAcceptedToBeForwarded_Item *w =
                                push(&fw.qosFlowsAcceptedForDataForwarding_List))
                        w->qosFlowIdentifier = f->qfi;
                f->state = QOS_FLOW_STATE_NONE;
                f->fw_dl = 0;
                continue;
            }
            // What is left at this point is a refused flow. Its cause goes into the message before
            // the flow is freed.
            ai.qosFlowsNotAdmitted_List_present = 1;
            if (Xnap_QoSFlowwithCause_Item *w = push(&ai.qosFlowsNotAdmitted_List)) {
                w->qfi = f->qfi;
                w->cause_present = 1;
                w->cause.choice = XNAP_CAUSE_RADIO_NETWORK;
                w->cause.u.radioNetwork = (uint32_t)f->failure_cause;
            }
            enb_qos_flow_free(s, f);
        }
        // The forwarding tunnels, announced with the flows they take (an
        // empty list of accepted flows cannot be sent).
        if ((s->dl_fw_tunnel || s->ul_fw_tunnel) &&
            fw.qosFlowsAcceptedForDataForwarding_List.count) {
            ai.dataForwardingInfoFromTarget_present = 1;
            if (s->dl_fw_tunnel) {
                fw.pduSessionLevelDLDataForwardingInfo_present = 1;
                set_gtp_tunnel(&fw.pduSessionLevelDLDataForwardingInfo, addr,
                               s->dl_fw_tunnel->teid);
            }
            if (s->ul_fw_tunnel) {
                fw.pduSessionLevelULDataForwardingInfo_present = 1;
                set_gtp_tunnel(&fw.pduSessionLevelULDataForwardingInfo, addr,
                               s->ul_fw_tunnel->teid);
            }
        }
        // A session listed as admitted needs at least one admitted flow. If the flow entries could
        // not be added, the whole acknowledge is given up.
        ok = ai.qosFlowsAdmitted_List.count > 0;
    }
    // The handover command travels as a plain OCTET STRING (any unconstrained
    // OCTET STRING descriptor encodes it alike).
    auto *t2s = ok ? static_cast<ASN1OctetString *>(xnap_add_ie(
                             ies, IE_T2S, asn1_type_xnap_FiveGCMobilityRestrictionListContainer, 0))
                   : nullptr;
    // The admitted list is also checked for being empty: an acknowledge without a single session
    // is not sent, and the caller answers with a preparation failure.
    if (!t2s || adm->count == 0 || asn1_set_octet_string_bytes(t2s, cmd, (uint64_t)cmd_len) < 0) {
        xn_log(c->enb, LOG_LEVEL_ERROR, "can't build handover request acknowledge\n");
        asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
        return -1;
    }
    xnap_send_free(x, pdu, l->stream);
    return 0;
}

namespace
{

// Target: Handover Request.
void
enb_recv_xnap_handover_request(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu, uint16_t stream)
{
    const auto *src_id = ie_of<uint32_t>(pdu, IE_SOURCE_UE_ID, asn1_type_xnap_NG_RANnodeUEXnAPID);
    const auto *tcgi = ie_of<Xnap_Target_CGI>(pdu, IE_TARGET_CELL, asn1_type_xnap_Target_CGI);
    // Without the source's UE id there is nothing to address a failure to, so the request is just
    // logged and dropped.
    if (!src_id || !tcgi) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover request\n");
        return;
    }
    int cause = XNAP_RN_UNSPECIFIED;
    LteUeCtx *ue = nullptr;
    LteRrc_HandoverPreparationInformation *hpi = nullptr;
    // The captures are by reference, so the same exit serves every stage: it frees the UE context
    // and the decoded radio configuration if they exist by then, and answers with the cause. The
    // function has to return straight afterwards.
    auto fail = [&](int c) {
        if (ue)
            ue_free(ue);
        if (hpi)
            asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
        send_preparation_failure(x, *src_id, c, stream);
    };
    // Step 2: an AMF association of the association's kind for the GUAMI.
    const auto *g = ie_of<Xnap_GUAMI>(pdu, IE_GUAMI, asn1_type_xnap_GUAMI);
    CnGuami guami = {};
    CnNode *amf = nullptr;
    // The three AMF fields must be exactly 8, 10 and 6 bits long and the PLMN 3 bytes. Otherwise
    // amf stays null and the request is refused as an unknown GUAMI.
    if (g && g->plmn_ID.len == 3 && g->amf_region_id.len == 8 && g->amf_set_id.len == 10 &&
        g->amf_pointer.len == 6) {
        ap_get_plmn(guami.plmn, &g->plmn_ID);
        guami.region_id = (uint8_t)asn1_bit_string_to_int(&g->amf_region_id);
        guami.set_id = (uint16_t)asn1_bit_string_to_int(&g->amf_set_id);
        guami.pointer = (uint8_t)asn1_bit_string_to_int(&g->amf_pointer);
        // The kind of the Xn association selects the kind of AMF connection, so a gNB association
        // gets an AMF that serves the NR side. The choice between the NR and LTE targets below
        // relies on this.
        amf = find_ng_connection_by_guami(enb->net,
                                          x->type == X_TYPE_XnAP ? CN_TYPE_AMF : CN_TYPE_AMF_NG_ENB,
                                          nullptr, -1, &guami);
    }
    if (!amf) {
        fail(XNAP_RN_UNKNOWN_GUAMI_ID);
        return;
    }
    // Step 3.
    const auto *ctx = ie_of<Xnap_UEContextInfoHORequest>(pdu, IE_UE_CONTEXT_INFO,
                                                         asn1_type_xnap_UEContextInfoHORequest);
    if (!ctx) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover request\n");
        return;
    }
    // Bundles what has been checked so far, so that the NR target does not have to parse the
    // common part again.
    HoRequestIn in = {enb, x, pdu, stream, *src_id, tcgi, amf, guami, ctx, nullptr};
    Ngap_MobilityRestrictionList *mrl = mobility_restriction_of(ctx);
    in.mrl = mrl;
    // Step 4: a gNB association serves the NR cells.
    if (amf->type == CN_TYPE_AMF) {
        // The NR target sends its own answer. The restriction list is freed right after the call,
        // so in.mrl is valid only while it runs.
        nr_handover_request(in);
        if (mrl)
            asn1_free_value(asn1_type_ngap_MobilityRestrictionList, mrl);
        return;
    }
    // Step 5: an E-UTRA cell of this base station.
    auto lte_fail = [&](int c) {
        // The restriction list is released here because the common exit does not know about it.
        // The pointer is then cleared, so a second pass cannot free it again.
        if (mrl)
            asn1_free_value(asn1_type_ngap_MobilityRestrictionList, mrl);
        mrl = nullptr;
        fail(c);
    };
    LteCell *cell = nullptr;
    // Choice 1 is an E-UTRA cell. Another kind of target leaves cell null and ends with the cell
    // not available cause.
    if (tcgi->choice == 1) {
        uint8_t plmn[3];
        uint32_t cid;
        xnap_get_eutra_cgi(plmn, &cid, &tcgi->u.e_utra);
        cell = enb_find_cell_by_ecgi(enb, plmn, cid);
    }
    if (!cell) {
        lte_fail(XNAP_RN_CELL_NOT_AVAILABLE);
        return;
    }
    CellCommon *cc = &cell->cell_common;
    const PlmnInfo *entry = cell_plmn_entry(cc, guami.plmn);
    // The tests are ordered so that the context is allocated last, once the cell has capacity and
    // an uplink and serves the GUAMI's PLMN. A refusal by the earlier tests therefore leaves no
    // context to free.
    if (cell_check_ue_capacity(cc) || cc->ul_earfcn == ENB_NO_UL_FREQ || !entry ||
        !(ue = ue_alloc(cell, -1))) {
        lte_fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    ue->ho_type = HO_TYPE_XN;
    // SN Status Transfer, Handover Cancel and the expiry handler act on a UE in this state, so it
    // is set as soon as the context exists.
    ue->ho_state = HO_TARGET_WAITING;
    ue->ho_full_config = cell->ueo.ho_force_full_config;
    ue->ho_inter_system = 0;
    ue->ho_pdcp_flags = 0;
    const Xnap_UESecurityCapabilities &sc = ctx->ueSecurityCapabilities;
    ue->sec_caps_eea = mask_from(&sc.e_utra_EncyptionAlgorithms);
    ue->sec_caps_eia = mask_from(&sc.e_utra_IntegrityProtectionAlgorithms);
    ue->nr_sec_nea = mask_from(&sc.nr_EncyptionAlgorithms);
    ue->nr_sec_nia = mask_from(&sc.nr_IntegrityProtectionAlgorithms);
    ue->sec_caps_present = 1;
    // Step 6.
    if (x_node_alloc_ue_id(&ue->x2, x) < 0) {
        lte_fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    // Step 7.
    ue->cn_node = amf;
    // The UE is given one of the AMF connection's outgoing streams; next_stream is passed by
    // address because the choice moves on from UE to UE.
    UeSctpStream sst = {&amf->out_streams, &amf->next_stream};
    ue->c.cn_stream = enb_ue_next_sctp_stream(&sst);
    ue->c.cn_5gc = 1;
    ue->cn_ctx = 1;
    ue->guami = guami;
    memcpy(ue->plmn, guami.plmn, 3);
    ue->tac_5gc = (uint32_t)entry->tac;
    ue->amf_ue_id = bigint(&ctx->ng_c_UE_reference);
    ue->amf_ue_id_known = 1;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    // The source's id is kept in the link. The acknowledge sends it back, and the cancel and
    // status handlers compare it to find or verify the UE.
    ue->x2.peer_id = *src_id;
    ue->ambr_dl = bigint(&ctx->ue_AMBR.dl_UE_AMBR);
    ue->ambr_ul = bigint(&ctx->ue_AMBR.ul_UE_AMBR);
    if (const auto *m = ie_of<ASN1BitString>(pdu, IE_MASKED_IMEISV, asn1_type_xnap_MaskedIMEISV);
        m && m->len == 64) {
        // Stored only at its full length of 64 bits; a value of another length is treated as
        // absent.
        ue->ng_imeisv_present = 1;
        ue->ng_masked_imeisv = asn1_bit_string_to_int(m);
    }
    // The source's mobility restriction list, when it decodes.
    if (mrl) {
        ue_set_ngap_mobility_restriction(ue, mrl);
        asn1_free_value(asn1_type_ngap_MobilityRestrictionList, mrl);
        // The list has been released, so the pointer is cleared to keep a later lte_fail from
        // freeing it a second time.
        mrl = nullptr;
    }
    // Step 8: the source's radio configuration with the key as received.
    if (ctx->securityInformation.key_NG_RAN_Star.len != 256) {
        lte_fail(cause);
        return;
    }
    const int rd = enb_decode_handover_preparation_information(
            ue, ctx->rrc_Context.buf, (int)ctx->rrc_Context.len, &hpi,
            ctx->securityInformation.key_NG_RAN_Star.buf, (int)ctx->securityInformation.ncc);
    if (rd < 0) {
        // A result of -2 stands for security algorithms that cannot be supported and gets its own
        // cause. Other errors use the unspecified one set at the start.
        lte_fail(rd == -2 ? XNAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED : cause);
        return;
    }
    // A UE marked br needs a cell with br_enabled. This is checked after the decoding and before
    // radio resources are taken.
    if ((ue->br && !cell->br_enabled) || ue_allocate_resources(ue) < 0) {
        lte_fail(XNAP_RN_NO_RADIO_RESOURCES);
        return;
    }
    // Step 9: the sessions.
    const int admitted = admit_sessions(&ue->c, &ctx->pduSessionResourcesToBeSetup_List, &cause);
    // Step 10.
    if (!admitted) {
        // The handover fails only if no session at all was admitted. The cause is then the one
        // admit_sessions left from the last refused session.
        lte_fail(cause);
        return;
    }
    // Step 11: the history the source sends, kept for the next handover.
    if (const auto *h = ie_of<Xnap_UEHistoryInformation>(pdu, IE_UE_HISTORY,
                                                         asn1_type_xnap_UEHistoryInformation))
        keep_history(&ue->c, h);
    // Step 12: the command.
    uint8_t *cmd = nullptr;
    // Built after the admission, when the UE's sessions and flows are settled. The command is
    // allocated for this function, which frees it once it has been copied into the acknowledge.
    const int cmd_len = build_handover_command(ue, &cmd, hpi, 0, 0, nullptr, 0);
    if (cmd_len < 0) {
        lte_fail(cause);
        return;
    }
    // Step 13: the answer.
    const int sent = send_request_acknowledge(x, &ue->c, cmd, cmd_len);
    // Freed before the result is looked at, so that both outcomes release it.
    tvk_free(cmd);
    if (sent < 0) {
        lte_fail(cause);
        return;
    }
    // Step 14: nothing leaves the bearers before the UE is there, and a UE
    // that never comes does not keep the context.
    asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, hpi);
    ue_update_ambr(ue);
    rbs_reestablish(&ue->c.rbs, true, RB_STATE_SUSPENDED, 0);
    // The deadline is the current tick plus the configured overall relocation time. It is started
    // after the acknowledge went out, so the failure paths above have no running timer to stop.
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.xn_t_reloc_overall);
}

// Target: Handover Cancel.
void
enb_recv_xnap_handover_cancel(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu)
{
    const auto *src = ie_of<uint32_t>(pdu, IE_SOURCE_UE_ID, asn1_type_xnap_NG_RANnodeUEXnAPID);
    if (!src) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover cancel message\n");
        return;
    }
    // The UEs of the LTE and NR cells (an NB-IoT UE has no Xn handover).
    auto linked = [&](UECommon *c) {
        if (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NR)
            return false;
        const XUeLink *l = ue_link(c);
        // The id was given out by the source, so two neighbours may use the same number. The
        // association has to match as well to find the right UE.
        return l->x_peer == x && l->peer_id == (int64_t)*src;
    };
    UECommon *ue = nullptr;
    for (int i = 0; i < enb->lte_cell_count && !ue; i++) {
        UECommon *c;
        list_for_each_entry(c, &enb->lte_cells[i]->cell_common.ue_list, link)
        {
            if (linked(c)) {
                ue = c;
                break;
            }
        }
    }
    // (A base station without NR cells may never have set up their list.)
    for (ListHead *q = enb->nr_cell_list.next; !ue && q && q != &enb->nr_cell_list; q = q->next) {
        // The NR cells are linked through the kind_link of their common part, which is all the
        // search needs, so the entry is taken as a CellCommon.
        CellCommon *cm = list_entry(q, CellCommon, kind_link);
        UECommon *c;
        list_for_each_entry(c, &cm->ue_list, link)
        {
            if (linked(c)) {
                ue = c;
                break;
            }
        }
    }
    if (!ue) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid source NG-RAN node UE XnAP ID\n");
        return;
    }
    // The link is detached before the state is checked, so a UE that is no longer waiting loses it
    // too. Such a UE is otherwise left alone, since it is not a prepared context that a cancel may
    // remove.
    ue_detach_x_peer(ue_link(ue));
    const bool waiting = ue->type == UE_TYPE_NR ? nr_ue(ue)->ho_state == HO_TARGET_WAITING
                                                : lte_ue(ue)->ho_state == HO_TARGET_WAITING;
    if (!waiting) {
        xn_log(enb, LOG_LEVEL_ERROR, "UE not in HO target waiting state\n");
        return;
    }
    // Counted after the state check, so a cancel that comes too late does not add to the counter.
    cevent_inc(&ue->cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
    if (ue->type == UE_TYPE_NR) {
        // The timer is stopped and the state cleared before the release is scheduled, so the
        // expiry cannot act on the same context a second time.
        lte_timer_stop(&nr_ue(ue)->reloc_timer);
        nr_ue_clear_ho_state(nr_ue(ue));
    } else {
        lte_ue(ue)->ho_state = HO_NONE;
        lte_timer_stop(&lte_ue(ue)->ho_timer);
    }
    ue_schedule_free(ue, 0);
}

// The UE's association when it is a set-up Xn one, else null after @p what.
XNode *
ue_xn(UECommon *c, const XUeLink *l, const char *what)
{
    XNode *x = l->x_peer;
    // The peer may have gone since the handover began, or its association may not have finished Xn
    // Setup; in both cases nothing can be sent. X2 associations are ruled out by the type test.
    if (x && x->setup_done && (x->type == X_TYPE_XnAP || x->type == X_TYPE_XnAP_NG_ENB))
        return x;
    if (c->enb && c->enb->net)
        xnap_log(c->enb->net, 1, "no Xn connection to send %s\n", what);
    return nullptr;
}

// Handover Cancel of the source whose link is @p l.
void
send_handover_cancel(UECommon *c, const XUeLink *l, int reason)
{
    XNode *x = ue_xn(c, l, "handover cancel");
    if (!x)
        return;
    Xnap_XnAP_PDU *pdu =
            xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_CANCEL, asn1_type_xnap_HandoverCancel, 1);
    if (!pdu)
        return;
    // This side is the source here, so its own local id goes into the source field, unlike in the
    // messages the target sends.
    add_ue_id(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID, l->local_id);
    // The two relocation timers have causes of their own, and other reasons are sent as
    // unspecified.
    const int value = reason == HO_CANCEL_RELOC_PREP      ? (int)XNAP_RN_TXNRELOCPREP_EXPIRY
                      : reason == HO_CANCEL_RELOC_OVERALL ? (int)XNAP_RN_TXNRELOCOVERALL_EXPIRY
                                                          : (int)XNAP_RN_UNSPECIFIED;
    xnap_add_cause(xnap_pdu_ies(pdu), XNAP_CAUSE_RADIO_NETWORK, value, 1);
    xnap_send_free(x, pdu, l->stream);
}

} // namespace

// The XnAP algorithm masks sit one bit lower than the internal ones: 0x8000 becomes 0x4000. The
// lowest internal bit has no counterpart and is lost, so 0x0001 becomes 0.
uint16_t
xnap_mask_to_xn(uint16_t mask)
{
    return (uint16_t)(mask >> 1);
}

// The reverse shift: 0x4000 becomes 0x8000. The top bit of the received mask falls out in the cast
// to 16 bits.
uint16_t
xnap_mask_from_xn(uint16_t mask)
{
    return (uint16_t)(mask << 1);
}

void
enb_send_xnap_handover_cancel(LteUeCtx *ue, int reason)
{
    send_handover_cancel(&ue->c, &ue->x2, reason);
}

void
enb_send_xnap_handover_cancel_nr(NrUeCtx *ue, int reason)
{
    send_handover_cancel(&ue->c, &ue->x2, reason);
}

void
xnap_send_ue_context_release(UECommon *ue)
{
    // UEs of other kinds have no Xn handover, so a call for one is a programming error rather than
    // a case to handle.
    TVK_ASSERT(ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NR);
    const XUeLink *l = ue_link(ue);
    XNode *x = ue_xn(ue, l, "UE context release");
    if (!x)
        return;
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_UE_CONTEXT_RELEASE,
                                      asn1_type_xnap_UEContextRelease, 0);
    if (!pdu)
        return;
    // Sent by the target, so the peer's id is the source id and the local id the target one, as in
    // the acknowledge.
    add_ue_id(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID, (uint32_t)l->peer_id);
    add_ue_id(xnap_pdu_ies(pdu), IE_TARGET_UE_ID, l->local_id);
    xnap_send_free(x, pdu, l->stream);
}

/* ---- Target: SN Status Transfer ---- */

namespace
{

// One status of an item: COUNT = hfn * 2^n + pdcp-SN for n = 12 or 18.
bool
read_status(const Xnap_DRBBStatusTransferChoice &c, uint32_t *count, uint8_t *bits,
            const ASN1BitString **bitmap)
{
    // The SN is masked to its width so that it cannot spill into the HFN part. An HFN of 2 and an
    // SN of 5 give 2 * 4096 + 5 = 8197. The bitmap pointer refers into the received message, and
    // null means that none was sent.
    if (c.choice == 0) {
        const Xnap_DRBBStatusTransfer12bitsSN &s = c.u.pdcp_sn_12bits;
        *count = s.cOUNTValue.hfn_PDCP_SN12 << 12 | (s.cOUNTValue.pdcp_SN12 & 0xFFF);
        *bits = 12;
        *bitmap = s.receiveStatusofPDCPSDU_present ? &s.receiveStatusofPDCPSDU : nullptr;
        return true;
    }
    // The same with 18 bits: an HFN of 1 and an SN of 3 give 262144 + 3 = 262147.
    if (c.choice == 1) {
        const Xnap_DRBBStatusTransfer18bitsSN &s = c.u.pdcp_sn_18bits;
        *count = s.cOUNTValue.hfn_PDCP_SN18 << 18 | (s.cOUNTValue.pdcp_SN18 & 0x3FFFF);
        *bits = 18;
        *bitmap = s.receiveStatusofPDCPSDU_present ? &s.receiveStatusofPDCPSDU : nullptr;
        return true;
    }
    // For an unknown choice the outputs are not written, so the caller must skip the item.
    return false;
}

} // namespace

void
enb_recv_xnap_sn_status_transfer(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu)
{
    static const char invalid[] = "Invalid SN status transfer message\n";
    const int64_t src_id = ue_id_of(pdu, IE_SOURCE_UE_ID);
    const int64_t tgt_id = ue_id_of(pdu, IE_TARGET_UE_ID);
    // The target context under the local id: an NR UE on a gNB association,
    // an LTE UE on an ng-eNB one.
    UECommon *ue = nullptr;
    if (src_id >= 0) {
        if (NrUeCtx *nu = find_nr_ue(x, tgt_id))
            ue = &nu->c;
        else if (LteUeCtx *lu = find_ue(x, tgt_id); lu && lu->c.type == UE_TYPE_LTE)
            ue = &lu->c;
    }
    // The status applies to PDCP entities of a 5G core UE, so a context found under the id but
    // served by another core is refused.
    if (!ue || !ue->cn_5gc) {
        xn_log(enb, LOG_LEVEL_ERROR, invalid);
        return;
    }
    const bool nr = ue->type == UE_TYPE_NR;
    const int state = nr ? nr_ue(ue)->ho_state : lte_ue(ue)->ho_state;
    const int kind = nr ? nr_ue(ue)->ho_type : lte_ue(ue)->ho_type;
    // The ids alone are not enough: the UE must still be waiting for an Xn handover, and the
    // source id must be the one from its request. This keeps a late or misdirected status from
    // changing the counters of a UE already in use.
    if (state != HO_TARGET_WAITING || kind != HO_TYPE_XN || ue_link(ue)->peer_id != src_id) {
        xn_log(enb, LOG_LEVEL_ERROR,
               "SN status transfer for a UE not waiting for an Xn handover\n");
        return;
    }
    // A full configuration starts the PDCP entities afresh.
    if (nr ? nr_ue(ue)->ho_full_config : lte_ue(ue)->ho_full_config)
        return;
    const auto *list = ie_of<Xnap_DRBsSubjectToStatusTransfer_List>(
            pdu, IE_STATUS_LIST, asn1_type_xnap_DRBsSubjectToStatusTransfer_List);
    if (!list) {
        xn_log(enb, LOG_LEVEL_ERROR, invalid);
        return;
    }
    for (uint64_t i = 0; i < list->count; i++) {
        const Xnap_DRBsSubjectToStatusTransfer_Item &it = list->elems[i];
        Rb *rb = rbs_find_rb(&ue->rbs, RB_TYPE_DRB, it.drbID);
        // The DRB may not have been set up here, for example because its flow was refused, so a
        // missing bearer or entity is skipped without an error.
        PdcpEntity *pe = rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
        // Only bearers in RLC acknowledged mode take over the status; the others are skipped.
        if (!pe || rb->params.pdcp.mode != PDCP_MODE_DRB_RLC_AM)
            continue;
        PdcpSnStatus st;
        memset(&st, 0, sizeof(st));
        const ASN1BitString *bm = nullptr, *unused = nullptr;
        // Seen from the base station, uplink is the receiving direction and downlink the sending
        // one, hence the rx and tx widths. Just the uplink bitmap is used; the downlink one is
        // read and ignored. If either direction is unreadable, the whole item is skipped before a
        // bitmap has been copied.
        if (!read_status(it.pdcpStatusTransfer_UL, &st.ul_count, &st.rx_sn_bits, &bm) ||
            !read_status(it.pdcpStatusTransfer_DL, &st.dl_count, &st.tx_sn_bits, &unused))
            continue;
        // Without memory the status goes without its bitmap.
        (void)ho_status_copy_bitmap(&st, bm);
        pdcp_set_status(pe, &st);
        // The bitmap copy belongs to this loop, so it is freed here after the PDCP entity has been
        // given the status.
        tvk_free(st.bitmap);
    }
}

/* ---- Target: the UE never came ---- */

void
enb_xnap_target_expired(LteUeCtx *ue)
{
    // If the UE has arrived or the handover has been cancelled in the meantime, the state is no
    // longer waiting and the context must be left alone.
    if (ue->ho_state != HO_TARGET_WAITING || ue->ho_type != HO_TYPE_XN)
        return;
    if (ue->c.enb)
        xn_log(ue->c.enb, LOG_LEVEL_ERROR, "Handover T_RELOC_OVERALL expiry\n");
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
    // The state is cleared first and the peer link detached before the release is scheduled, so
    // the context no longer counts as a waiting target until it is gone.
    ue->ho_state = HO_NONE;
    ue_detach_x_peer(&ue->x2);
    ue_schedule_free(&ue->c, 0);
}

void
enb_xnap_target_expired_nr(NrUeCtx *ue)
{
    // The same guard as for an LTE UE: a UE no longer waiting as an Xn target is not touched.
    if (ue->ho_state != HO_TARGET_WAITING || ue->ho_type != HO_TYPE_XN)
        return;
    if (ue->c.enb)
        xn_log(ue->c.enb, LOG_LEVEL_ERROR, "Handover T_RELOC_OVERALL expiry\n");
    cevent_inc(&ue->c.cell_common->counters, CEV_HANDOVER_TARGET_CANCEL);
    nr_ue_clear_ho_state(ue);
    ue_detach_x_peer(&ue->x2);
    ue_schedule_free(&ue->c, 0);
}

// Entry point for UE-related messages, registered as ops.ue_pdu by enb_xnap_host_init, so opaque
// is the EnbCtx stored in that host.
void
enb_recv_xnap_ue_pdu(void *opaque, XNode *node, const Xnap_XnAP_PDU *pdu, uint16_t stream)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    // Read through the initiating message for all three outcomes, which relies on the union
    // members having procedureCode at the same position.
    const int code = (int)pdu->u.initiatingMessage.procedureCode;
    switch (pdu->choice) {
    case AP_INITIATING_MESSAGE:
        // Only the Handover Request is passed the stream: no UE link exists yet that could supply
        // one, and the answer has to go back on it. Unhandled procedure codes are ignored.
        if (code == PROC_HO_PREPARATION)
            enb_recv_xnap_handover_request(enb, node, pdu, stream);
        else if (code == PROC_SN_STATUS_TRANSFER)
            enb_recv_xnap_sn_status_transfer(enb, node, pdu);
        else if (code == PROC_HO_CANCEL)
            enb_recv_xnap_handover_cancel(enb, node, pdu);
        else if (code == PROC_UE_CONTEXT_RELEASE)
            enb_recv_xnap_ue_context_release(enb, node, pdu);
        break;
    case AP_SUCCESSFUL_OUTCOME:
        // These two outcomes answer a Handover Request sent from here, so they go to the source
        // side of the handover.
        if (code == PROC_HO_PREPARATION)
            enb_recv_xnap_handover_request_acknowledge(enb, node, pdu);
        break;
    case AP_UNSUCCESSFUL_OUTCOME:
        if (code == PROC_HO_PREPARATION)
            enb_recv_xnap_handover_preparation_failure(enb, node, pdu);
        break;
    default:
        break;
    }
}
