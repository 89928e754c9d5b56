// XnAP handover of the ng-eNB's LTE UEs, source side: Handover Request with
// the UE's context (key for the target cell, PDU sessions with their QoS
// flows, forwarding offers, RRC container, history), the target's
// acknowledge (the command goes to the UE, then SN Status Transfer and the
// forwarding), its preparation failure and its UE Context Release.
#include "xn_ho_priv.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/xnap/xn_ho.h"
#include "l2/crypto_kdf.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/ap.h"

#include <string.h>

using namespace xn_ho;

namespace
{

// Each PDU session of the UE (LTE or NR: the sessions hang off the common
// head).
template <typename F>
void
for_each_session(UECommon *c, F f)
{
    ListHead *l, *t;
    // The next node is read before f runs, so the callback may unlink the current session. A head
    // whose next is null gives an empty walk. The list can hold other kinds of bearer too, so the
    // type is read through Erab first, and the node is taken as a PduSession when it belongs to an
    // AMF.
    for (l = c->erab_list.next, t = l ? l->next : nullptr; l && l != &c->erab_list;
         l = t, t = l->next) {
        if (container_of(l, Erab, link)->type == CN_BEARER_AMF)
            f(container_of(l, PduSession, link));
    }
}

// The extension fields of the XnAP structures are passed as void pointers and read here as the
// generic IE list that xnap_add_ie appends to. The caller must pass the address of such an
// extension container, since the cast checks nothing.
ApIeList *
ext_list(void *container)
{
    return static_cast<ApIeList *>(container);
}

// A null bearer counts as not AM, so a flow without a DRB can be passed in directly.
// send_sn_status_transfer uses this to leave out bearers that do not run over RLC AM, which have
// no PDCP state to carry over.
bool
drb_is_am(const Rb *rb)
{
    return rb && rb->params.pdcp.mode == PDCP_MODE_DRB_RLC_AM;
}

// Null when the bearer is missing or has no PDCP entity attached yet; the caller skips such a
// bearer instead of failing the message.
PdcpEntity *
drb_pdcp(Rb *rb)
{
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

// True while an answer to our Handover Request may still be taken. The four conditions belong
// together: the state and type are set before the request is built, the phase and timer after it
// is sent. The running timer is what turns away an answer that comes after T_RELOC_PREP has ended.
bool
xn_preparing(const LteUeCtx *ue)
{
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type == HO_TYPE_XN &&
           ue->ho_phase == HO_PHASE_PREPARATION && lte_timer_is_active(&ue->ho_timer);
}

// The NR counterpart of xn_preparing; the same conditions hold, but the timer is reloc_timer,
// which nr_ue_ho_start_reloc_timer starts together with the phase.
bool
nr_xn_preparing(const NrUeCtx *ue)
{
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type == HO_TYPE_XN &&
           ue->ho_phase == HO_PHASE_PREPARATION && lte_timer_is_active(&ue->reloc_timer);
}

// Choice 0 is the gtpTunnel alternative. The result is that of the address conversion, so callers
// test it for a negative value and give up the whole item.
int
set_gtp_tunnel(Xnap_UPTransportLayerInformation *u, const GtpEndpoint *ep)
{
    u->choice = 0;
    return ngap_set_gtp_endpoint(&u->u.gtpTunnel.tnl_address, &u->u.gtpTunnel.gtp_teid, &ep->addr,
                                 ep->teid);
}

// A gtpTunnel endpoint of the acknowledge. @return true when it converts
bool
get_gtp_tunnel(EnbCtx *enb, GtpEndpoint *ep, const Xnap_UPTransportLayerInformation *u)
{
    // The union is read as a tunnel only once choice says that it is one; with another alternative
    // the endpoint is left untouched. The message carries an address and a TEID but no port, hence
    // the fixed GTP_U_PORT.
    return u->choice == 0 &&
           ngap_get_gtp_endpoint(ep, &u->u.gtpTunnel.tnl_address, &u->u.gtpTunnel.gtp_teid,
                                 enb->gtp_prefer_ipv4, GTP_U_PORT) == 0;
}

// The flow's QoS parameters as XnAP carries them: the dynamic descriptor
// when the core network gave one, else the non-dynamic one of its 5QI.
void
fill_flow_qos(Xnap_QoSFlowLevelQoSParameters *p, const QosFlow *f)
{
    // qos_params is an untyped pointer whose real type is named by qos_params_type, so the cast is
    // valid only when the two agree. With another type np stays null and the flow is described by
    // its stored 5QI in the else branch below.
    const auto *np = f->qos_params_type == asn1_type_ngap_QosFlowLevelQosParameters
                             ? static_cast<const Ngap_QosFlowLevelQosParameters *>(f->qos_params)
                             : nullptr;
    if (np && np->qosCharacteristics.choice == 1) {
        const Ngap_Dynamic5QIDescriptor &s = np->qosCharacteristics.u.dynamic5QI;
        Xnap_Dynamic5QIDescriptor &d = p->qos_characteristics.u.dynamic;
        p->qos_characteristics.choice = 1;
        // Optional fields are copied together with their present flags, without a test on each.
        // The value next to a cleared flag carries no meaning, so copying it changes nothing in
        // the encoded message.
        d.priorityLevelQoS = s.priorityLevelQos;
        d.packetDelayBudget = s.packetDelayBudget;
        d.packetErrorRate.pER_Scalar = s.packetErrorRate.pERScalar;
        d.packetErrorRate.pER_Exponent = s.packetErrorRate.pERExponent;
        d.fiveQI_present = s.fiveQI_present;
        d.fiveQI = s.fiveQI;
        d.delayCritical_present = s.delayCritical_present;
        d.delayCritical = s.delayCritical;
        d.averagingWindow_present = s.averagingWindow_present;
        d.averagingWindow = s.averagingWindow;
        d.maximumDataBurstVolume_present = s.maximumDataBurstVolume_present;
        d.maximumDataBurstVolume = s.maximumDataBurstVolume;
    } else {
        Xnap_NonDynamic5QIDescriptor &d = p->qos_characteristics.u.non_dynamic;
        p->qos_characteristics.choice = 0;
        d.fiveQI = f->five_qi;
        // A stored priority of 0 stands for none given. Leaving the field out makes the receiver
        // use the default priority of the 5QI, whereas sending 0 would be outside the range of the
        // IE.
        if (f->priority_level) {
            d.priorityLevelQoS_present = 1;
            d.priorityLevelQoS = f->priority_level;
        }
        // The averaging window and the burst volume are not kept in QosFlow itself, so they can
        // only come from the NGAP descriptor. A flow without that descriptor goes out with
        // neither.
        if (np && np->qosCharacteristics.choice == 0) {
            const Ngap_NonDynamic5QIDescriptor &s = np->qosCharacteristics.u.nonDynamic5QI;
            d.averagingWindow_present = s.averagingWindow_present;
            d.averagingWindow = s.averagingWindow;
            d.maximumDataBurstVolume_present = s.maximumDataBurstVolume_present;
            d.maximumDataBurstVolume = s.maximumDataBurstVolume;
        }
    }
    // ARP priority runs from 1 (highest) to 15 (lowest). An unset value of 0 is therefore sent as
    // 15, so that a flow of unknown priority does not push out others at the target; a stored 3 is
    // sent as 3.
    p->allocationAndRetentionPrio.priorityLevel = f->arp_priority ? f->arp_priority : 15;
    p->allocationAndRetentionPrio.pre_emption_capability = f->preempt_cap ? 1 : 0;
    p->allocationAndRetentionPrio.pre_emption_vulnerability = f->preempt_vuln ? 1 : 0;
    // The bit rates go with guaranteed flows, while reflective QoS applies to non-GBR flows. That
    // is why reflective_qos is looked at only when gbr is clear, and a flow with both set is sent
    // as GBR alone.
    if (f->gbr) {
        p->gBRQoSFlowInfo_present = 1;
        asn1_bigint_set_u64(&p->gBRQoSFlowInfo.maxFlowBitRateDL, f->mfbr_dl);
        asn1_bigint_set_u64(&p->gBRQoSFlowInfo.maxFlowBitRateUL, f->mfbr_ul);
        asn1_bigint_set_u64(&p->gBRQoSFlowInfo.guaranteedFlowBitRateDL, f->gfbr_dl);
        asn1_bigint_set_u64(&p->gBRQoSFlowInfo.guaranteedFlowBitRateUL, f->gfbr_ul);
    } else if (f->reflective_qos) {
        p->reflectiveQoS_present = 1;
        p->reflectiveQoS = 0; // subject-to
    }
}

// One PDUSessionResourcesToBeSetup-Item. @return 0 or -1
int
fill_session(Xnap_PDUSessionResourcesToBeSetup_Item *it, const PduSession *s)
{
    // The item comes zeroed from push, so optional parts are left out simply by not setting their
    // present flag. On a failure the half-filled item stays in the list, and the caller drops the
    // whole PDU with everything attached to it.
    it->pduSessionId = s->id;
    if (set_octet_string(&it->s_NSSAI.sst, 1, s->snssai.sst) < 0)
        return -1;
    if (s->snssai.sd_present) {
        it->s_NSSAI.sd_present = 1;
        if (set_octet_string(&it->s_NSSAI.sd, 3, s->snssai.sd) < 0)
            return -1;
    }
    // One nonzero direction is enough to send the pair. With ambr_dl 1000000 and ambr_ul 0 both
    // values are sent, the uplink one as 0; with both 0 the IE is left out.
    if (s->ambr_dl || s->ambr_ul) {
        it->pduSessionAMBR_present = 1;
        asn1_bigint_set_u64(&it->pduSessionAMBR.downlink_session_AMBR, s->ambr_dl);
        asn1_bigint_set_u64(&it->pduSessionAMBR.uplink_session_AMBR, s->ambr_ul);
    }
    // The target gets the core network's uplink tunnel end, so that it can send the UE's uplink
    // data to the same place as this node does now.
    if (set_gtp_tunnel(&it->uL_NG_U_TNLatUPF, &s->ul_ep) < 0)
        return -1;
    // As with the QoS parameters, the stored pointer may be read as an NGAP SecurityIndication
    // only when the type kept beside it says so. Otherwise the optional IE is left out and the
    // session is still offered.
    if (s->sec_indication && s->sec_indication_type == asn1_type_ngap_SecurityIndication) {
        const auto *si = static_cast<const Ngap_SecurityIndication *>(s->sec_indication);
        it->securityIndication_present = 1;
        it->securityIndication.integrityProtectionIndication = si->integrityProtectionIndication;
        it->securityIndication.confidentialityProtectionIndication =
                si->confidentialityProtectionIndication;
        if (si->maximumIntegrityProtectedDataRate_UL_present) {
            it->securityIndication.maximumIPdatarate_present = 1;
            it->securityIndication.maximumIPdatarate.maxIPrate_UL =
                    si->maximumIntegrityProtectedDataRate_UL;
        }
    }
    it->pduSessionType = (uint32_t)s->session_type;
    const QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        // push may move the elements when it grows the list, so q must not be kept beyond this
        // round of the loop. The push on the forwarding list below works on another array and
        // leaves q valid.
        Xnap_QoSFlowsToBeSetup_Item *q = push(&it->qosFlowsToBeSetup_List);
        if (!q)
            return -1;
        q->qfi = f->qfi;
        fill_flow_qos(&q->qosFlowLevelQoSParameters, f);
        // EPS bearer identities start above 0, so 0 marks a flow without a mapped E-RAB and the
        // optional identity is not sent.
        if (f->erab_id) {
            q->e_RAB_ID_present = 1;
            q->e_RAB_ID = f->erab_id;
        }
        // Every flow is offered for forwarding both ways.
        Xnap_QoSFLowsToBeForwarded_Item *w =
                push(&it->dataforwardinginfofromSource.qosFlowsToBeForwarded);
        if (!w)
            return -1;
        // Set once an element exists, so that the optional part is not announced with an empty
        // list. Later rounds write the same value again.
        it->dataforwardinginfofromSource_present = 1;
        w->qosFlowIdentifier = f->qfi;
        w->dl_dataforwarding = 0; // dl-forwarding-proposed
        w->ul_dataforwarding = 0; // ul-forwarding-proposed
        auto *u = static_cast<uint32_t *>(xnap_add_ie(ext_list(&w->iE_Extension),
                                                      EXT_UL_FORWARDING_PROPOSAL,
                                                      asn1_type_xnap_ULForwardingProposal, 1));
        if (!u)
            return -1;
        *u = 0; // ul-forwarding-proposed
        // Raised last: the extension list is announced only after its element has been added and
        // given its value.
        w->iE_Extension_present = 1;
    }
    // A session without flows cannot be described, as the list of flows to be set up needs at
    // least one entry. Returning -1 here makes the whole Handover Request fail, since fill_context
    // and fill_context_nr do not leave out single sessions.
    return it->qosFlowsToBeSetup_List.count > 0 ? 0 : -1;
}

// The UE's stored mobility restriction list (@p buf, APER) as the
// FiveGCMobilityRestrictionListContainer extension; none when it has none.
// @return 0 or -1
int
add_mobility_restriction(Xnap_UEContextInfoHORequest *ctx, const uint8_t *buf, int32_t len)
{
    // Having no stored list is normal and counts as success, so the request goes out without the
    // extension. Only a list that exists but cannot be attached is an error.
    if (!buf || len <= 0)
        return 0;
    auto *m = static_cast<ASN1OctetString *>(
            xnap_add_ie(ext_list(&ctx->iE_Extensions), EXT_MOBILITY_RESTRICTION,
                        asn1_type_xnap_FiveGCMobilityRestrictionListContainer, 1));
    // The container is itself an octet string holding the APER encoding, so the stored bytes go in
    // as they are, without being decoded and encoded again.
    if (!m || asn1_set_octet_string_bytes(m, buf, (uint64_t)len) < 0)
        return -1;
    ctx->iE_Extensions_present = 1;
    return 0;
}

// The NGAP history of a UE of either kind with the serving cell in front,
// as XnAP items.
int
fill_history(Xnap_UEHistoryInformation *out, UECommon *ue)
{
    // The work is done on a private copy, because the serving cell is added to it below. The UE's
    // stored history must stay unchanged: if the handover fails the UE remains here, and a cell
    // written into its own history would then be counted again at the next attempt.
    Ngap_UEHistoryInformation h;
    memset(&h, 0, sizeof(h));
    if (ue_ng_history(ue) &&
        asn1_copy_value(asn1_type_ngap_UEHistoryInformation, &h, ue_ng_history(ue)) < 0)
        return -1;
    // With no stored history the zeroed h is an empty list and this adds its first entry. A
    // failure is kept in rc, which stops the loop before its first round and still leads to the
    // common release of h at the end.
    int rc = add_last_visited_cell_nr(&h, ue);
    for (uint64_t i = 0; i < h.count && rc == 0; i++) {
        const Ngap_LastVisitedCellInformation &c = h.elems[i].lastVisitedCellInformation;
        // Alternatives 0 to 3 (NG-RAN, E-UTRAN, UTRAN, GERAN) have the same numbers on both
        // interfaces, which is why choice can be copied directly below.
        if (c.choice > 3)
            continue; // kinds XnAP does not carry
        Xnap_LastVisitedCell_Item *o = push(out);
        if (!o) {
            rc = -1;
            break;
        }
        o->choice = c.choice;
        if (c.choice == 0) {
            // XnAP carries an NG-RAN cell as an octet string with the NGAP encoding inside, so
            // this kind has to be encoded here, while the other three are already octets and are
            // copied.
            uint8_t *buf = nullptr;
            const int64_t n = asn1_aper_encode(&buf, asn1_type_ngap_LastVisitedNGRANCellInformation,
                                               &c.u.nGRANCell);
            if (n < 0) {
                // Takes back the element pushed above. Nothing but its choice was written, so it
                // owns no memory. One cell that does not encode costs its own entry and not the
                // whole history.
                out->count--;
                continue;
            }
            // The item takes over the encoder's buffer, which is then released along with the PDU;
            // freeing it here would leave the item pointing to freed memory.
            o->u.nG_RAN_Cell.buf = buf;
            o->u.nG_RAN_Cell.len = (uint64_t)n;
        } else {
            const ASN1OctetString &src = c.choice == 1   ? c.u.eUTRANCell
                                         : c.choice == 2 ? c.u.uTRANCell
                                                         : c.u.gERANCell;
            // The three octet string alternatives are written through one union member, which
            // relies on their having the same layout. The choice stored above tells the reader
            // which kind of cell it is.
            if (asn1_set_octet_string_bytes(&o->u.e_UTRAN_Cell, src.buf, src.len) < 0)
                rc = -1;
        }
    }
    // Reached on success and on failure alike once the copy has been made. The items in out hold
    // their own buffers, so nothing in them refers to h any more.
    asn1_free_contents(asn1_type_ngap_UEHistoryInformation, &h);
    return rc;
}

// UEContextInfoHORequest. @return 0 or -1
int
fill_context(Xnap_UEContextInfoHORequest *ctx, LteUeCtx *ue, const XServedCell *t)
{
    UECommon *c = &ue->c;
    asn1_bigint_set_u64(&ctx->ng_c_UE_reference, ue->amf_ue_id);
    // Where the source's NG association ends.
    const CnNode *amf = ue->cn_node;
    // The address with its port, sent as a choice extension, is preferred. ep_set records whether
    // it was completed; if not, the plain address form further down is used, so a missing AMF
    // association alone does not fail the request.
    bool ep_set = false;
    if (amf) {
        ApIe *ie = reinterpret_cast<ApIe *>(&ctx->cp_TNL_info_source.u.choice_extension);
        auto *ep = static_cast<Xnap_EndpointIPAddressAndPort *>(xnap_set_ie(
                ie, EXT_ENDPOINT_ADDRESS_AND_PORT, asn1_type_xnap_EndpointIPAddressAndPort, 1));
        uint32_t port = 0;
        // The order of the conditions matters: xnap_set_endpoint_address also fills in port, which
        // the next condition then writes as a 16-bit string. The choice is switched to the
        // extension only after both have worked.
        if (ep &&
            xnap_set_endpoint_address(&ep->endpointIPAddress, &port, &amf->sctp.local_addr) == 0 &&
            set_bit_string(&ep->portNumber, 16, port) == 0) {
            ctx->cp_TNL_info_source.choice = 1;
            ep_set = true;
        } else if (ep) {
            // The half-filled value is released and the IE cleared before the fallback uses the
            // same union for an address. Without the clearing, leftover pointers to freed memory
            // would be read as part of that address, or be freed again with the PDU.
            asn1_free_value(asn1_type_xnap_EndpointIPAddressAndPort, ep);
            memset(ie, 0, sizeof(*ie));
        }
    }
    if (!ep_set) {
        ctx->cp_TNL_info_source.choice = 0;
        if (ngap_set_transport_address(&ctx->cp_TNL_info_source.u.endpointIPAddress,
                                       &c->enb->gtp_addr) < 0)
            return -1;
    }
    Xnap_UESecurityCapabilities &sc = ctx->ueSecurityCapabilities;
    // The four masks are converted to the bit layout used on Xn; the receiving side turns them
    // back with mask_from, which takes exactly 16 bits. The NR masks and the E-UTRA ones are sent
    // separately, as the target may need either set.
    if (set_bit_string(&sc.nr_EncyptionAlgorithms, 16, xnap_mask_to_xn(ue->nr_sec_nea)) < 0 ||
        set_bit_string(&sc.nr_IntegrityProtectionAlgorithms, 16, xnap_mask_to_xn(ue->nr_sec_nia)) <
                0 ||
        set_bit_string(&sc.e_utra_EncyptionAlgorithms, 16, xnap_mask_to_xn(ue->sec_caps_eea)) < 0 ||
        set_bit_string(&sc.e_utra_IntegrityProtectionAlgorithms, 16,
                       xnap_mask_to_xn(ue->sec_caps_eia)) < 0)
        return -1;
    // K_NG-RAN* for the target cell on the carrier the UE will use there
    // (TS 33.501 A.12): from a fresh NH, else from the current key.
    const uint8_t *key = ue->nh_present ? ue->nh : ue->k_enb;
    // The chaining counter must come from the same source as the key: nh goes with nh_ncc, k_enb
    // with ncc. If they were mixed, the UE would derive another key than the target and the
    // connection would fail after the handover.
    const int ncc = ue->nh_present ? ue->nh_ncc : ue->ncc;
    int band = 0;
    // A cell can be listed under several bands, each with its own EARFCN for the same carrier. The
    // number is an input of the key derivation, so it has to be the one of the band this UE will
    // use. The band itself is returned as well but is not needed here.
    const int earfcn = ue_get_band_earfcn(c, t->dl_earfcn, t->band, t->band_count, t->bands, &band);
    uint8_t kstar[32];
    derive_kng_ran_star_ng_enb(kstar, key, t->pci, (uint32_t)earfcn);
    // The length is given in bits: 256 bits are the 32 bytes of kstar.
    if (asn1_set_bit_string_bytes(&ctx->securityInformation.key_NG_RAN_Star, kstar, 256) < 0)
        return -1;
    // The counter is a 3-bit field, 0 to 7, and the mask keeps the value within it.
    ctx->securityInformation.ncc = (uint32_t)ncc & 7;
    asn1_bigint_set_u64(&ctx->ue_AMBR.dl_UE_AMBR, ue->ambr_dl);
    asn1_bigint_set_u64(&ctx->ue_AMBR.ul_UE_AMBR, ue->ambr_ul);
    int rc = 0;
    // The walk cannot be broken off from inside the callback, so rc does that job: after the first
    // failure no further item is pushed, and the remaining sessions pass through without effect.
    for_each_session(&ue->c, [&](PduSession *s) {
        Xnap_PDUSessionResourcesToBeSetup_Item *it =
                rc == 0 ? push(&ctx->pduSessionResourcesToBeSetup_List) : nullptr;
        if (!it || fill_session(it, s) < 0)
            rc = -1;
    });
    // A handover needs at least one PDU session, so a UE that has none is refused here, before the
    // RRC container is built.
    if (rc < 0 || ctx->pduSessionResourcesToBeSetup_List.count == 0)
        return -1;
    // set_as_config hands back a buffer that belongs to this function. The IE takes its own copy
    // of the octets, so the buffer is released whether or not the copy succeeded, and only then is
    // the outcome tested.
    uint8_t *hpi = nullptr;
    const int len = set_as_config(ue, &hpi, t->cell_id);
    const bool ok =
            len > 0 && asn1_set_octet_string_bytes(&ctx->rrc_Context, hpi, (uint64_t)len) == 0;
    tvk_free(hpi);
    if (!ok)
        return -1;
    return add_mobility_restriction(ctx, ue->ng_mobility_restriction,
                                    ue->ng_mobility_restriction_len);
}

// The source's handover ends without a target: back to the state before.
void
source_given_up(LteUeCtx *ue)
{
    // Used when the request could not be built, before the timer was started, and when the target
    // refuses. Detaching the link clears the way for a new attempt, because
    // enb_send_xnap_handover_request turns down a UE that still has an x_peer.
    ue->ho_state = HO_NONE;
    ue->ho_phase = HO_PHASE_NONE;
    lte_timer_stop(&ue->ho_timer);
    ue_detach_x_peer(&ue->x2);
}

// One status of a DRBsSubjectToStatusTransfer-Item: the COUNT split by the
// SN length, the receive bitmap with the uplink one.
int
fill_status(Xnap_DRBBStatusTransferChoice *c, uint32_t count, int sn_bits, const uint8_t *bitmap,
            int bitmap_len)
{
    // Point to the bitmap and its present flag in whichever alternative is chosen below, so that
    // the bitmap is written by one piece of code for both SN lengths.
    ASN1BitString *bm;
    uint32_t *bm_present;
    if (sn_bits == 18) {
        c->choice = 1;
        Xnap_DRBBStatusTransfer18bitsSN &s = c->u.pdcp_sn_18bits;
        // The COUNT is the HFN followed by the SN. With 18 bits, 0x12345678 gives SN 0x05678 and
        // HFN 0x48D. With 12 bits, in the branch below, 0x12345 gives SN 0x345 and HFN 0x12. An SN
        // length other than 18 is treated as 12.
        s.cOUNTValue.pdcp_SN18 = count & 0x3FFFF;
        s.cOUNTValue.hfn_PDCP_SN18 = count >> 18;
        bm = &s.receiveStatusofPDCPSDU;
        bm_present = &s.receiveStatusofPDCPSDU_present;
    } else {
        c->choice = 0;
        Xnap_DRBBStatusTransfer12bitsSN &s = c->u.pdcp_sn_12bits;
        s.cOUNTValue.pdcp_SN12 = count & 0xFFF;
        s.cOUNTValue.hfn_PDCP_SN12 = count >> 12;
        bm = &s.receiveStatusofPDCPSDU;
        bm_present = &s.receiveStatusofPDCPSDU_present;
    }
    if (bitmap && bitmap_len > 0) {
        // The limits, in bits, are half of the SN space: 2048 of 4096 and 131072 of 262144. A
        // longer bitmap is cut at its end, so 3000 bits with a 12-bit SN are sent as the first
        // 2048.
        const int maxb = sn_bits == 18 ? 131072 : 2048;
        if (asn1_set_bit_string_bytes(bm, bitmap,
                                      (uint64_t)(bitmap_len < maxb ? bitmap_len : maxb)) < 0)
            return -1;
        *bm_present = 1;
    }
    return 0;
}

} // namespace

/* ---- Handover Request ---- */

int
enb_send_xnap_handover_request(XNode *x, LteUeCtx *ue, const XServedCell *t)
{
    // The checks below come before the id allocation in the same condition, so a refused UE takes
    // no id on the association. After this point each failure has to go through source_given_up,
    // which detaches the link again.
    UECommon *c = &ue->c;
    TVK_ASSERT(c->cn_5gc);
    EnbCtx *enb = c->enb;
    // Step 1: a UE known to its AMF, not yet in an Xn handover.
    if (!ue->cn_ctx || !ue->cn_node || !ue->amf_ue_id_known || ue->x2.x_peer ||
        x_node_alloc_ue_id(&ue->x2, x) < 0)
        return -1;
    // The target's id is not known until its acknowledge arrives. A negative value marks that, and
    // the UE Context Release handler compares the id only once it has been set.
    ue->x2.peer_id = -1;
    // Step 2.
    ue->ho_inter_system = 0;
    ue->ho_type = HO_TYPE_XN;
    ue->ho_state = HO_SOURCE_ONGOING;
    // Bearer procedures are stopped before the sessions are read into the request. If the target
    // refuses, enb_recv_xnap_handover_preparation_failure runs those still pending.
    ue_abort_cn_bearer_procs(c, 1, 1);
    // Step 3.
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_PREPARATION,
                                      asn1_type_xnap_HandoverRequest, 0);
    ApIeList *ies = pdu ? xnap_pdu_ies(pdu) : nullptr;
    // Each step below runs only while ok holds, so the first failure skips the rest and reaches
    // the one cleanup block. IEs already added belong to the PDU and need no release of their own.
    bool ok = ies != nullptr;
    if (ok) {
        // The target sends this id back in its answers, and find_ue uses it to get from the answer
        // to this UE.
        add_ue_id(ies, IE_SOURCE_UE_ID, ue->x2.local_id);
        ok = xnap_add_cause(ies, XNAP_CAUSE_RADIO_NETWORK, XNAP_RN_HANDOVER_DESIRABLE, 0) == 0;
    }
    if (ok) {
        auto *tc = static_cast<Xnap_Target_CGI *>(
                xnap_add_ie(ies, IE_TARGET_CELL, asn1_type_xnap_Target_CGI, 0));
        ok = tc != nullptr;
        if (ok) {
            tc->choice = 1; // e-utra
            ok = xnap_set_eutra_cgi(&tc->u.e_utra, t->plmn, t->cell_id) == 0;
        }
    }
    if (ok) {
        auto *g = static_cast<Xnap_GUAMI *>(xnap_add_ie(ies, IE_GUAMI, asn1_type_xnap_GUAMI, 0));
        // Region, set and pointer have 8, 10 and 6 bits, which together form the 24-bit AMF
        // identifier. With the PLMN they tell the target which AMF serves the UE.
        ok = g && ap_set_plmn(&g->plmn_ID, ue->guami.plmn) == 0 &&
             set_bit_string(&g->amf_region_id, 8, ue->guami.region_id) == 0 &&
             set_bit_string(&g->amf_set_id, 10, ue->guami.set_id) == 0 &&
             set_bit_string(&g->amf_pointer, 6, ue->guami.pointer) == 0;
    }
    if (ok) {
        auto *ctx = static_cast<Xnap_UEContextInfoHORequest *>(
                xnap_add_ie(ies, IE_UE_CONTEXT_INFO, asn1_type_xnap_UEContextInfoHORequest, 0));
        ok = ctx && fill_context(ctx, ue, t) == 0;
    }
    if (ok) {
        auto *h = static_cast<Xnap_UEHistoryInformation *>(
                xnap_add_ie(ies, IE_UE_HISTORY, asn1_type_xnap_UEHistoryInformation, 1));
        ok = h && fill_history(h, &ue->c) == 0;
    }
    if (ok && ue->ng_imeisv_present) {
        auto *m = static_cast<ASN1BitString *>(
                xnap_add_ie(ies, IE_MASKED_IMEISV, asn1_type_xnap_MaskedIMEISV, 1));
        ok = m && asn1_set_bit_string_int(m, 64, ue->ng_masked_imeisv) == 0;
    }
    if (!ok) {
        xn_log(enb, LOG_LEVEL_ERROR, "can't build handover request\n");
        if (pdu)
            asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
        // Undoes the state and the link set in the steps above; without it the UE would be taken
        // as in a handover and refused at the next attempt.
        source_given_up(ue);
        return -1;
    }
    // Step 4: sent; T_RELOC_PREP runs.
    xnap_send_free(x, pdu, ue->x2.stream);
    // From here on xn_preparing can become true. The phase and the running timer are both needed,
    // as an answer is dropped when either is missing.
    ue->ho_phase = HO_PHASE_PREPARATION;
    // The timer takes an absolute tick, not a duration: at tick 5000 with a delay of 200 it ends
    // at 5200.
    lte_timer_start(&ue->ho_timer, enb->wheel.tick + enb->ho_timers.xn_t_reloc_prep);
    return 0;
}

/* ---- Handover Request of an NR UE ---- */

namespace
{

// UEContextInfoHORequest of an NR UE towards the NR cell @p t. @return 0 or -1
int
fill_context_nr(Xnap_UEContextInfoHORequest *ctx, NrUeCtx *ue, const XnServedCellNr *t)
{
    UECommon *c = &ue->c;
    asn1_bigint_set_u64(&ctx->ng_c_UE_reference, ue->amf_ue_id);
    // Where the source's NG association ends.
    ApIe *ie = reinterpret_cast<ApIe *>(&ctx->cp_TNL_info_source.u.choice_extension);
    // Unlike for an LTE UE there is no fallback to a plain address: a failure here ends the
    // request. amf_node is used without a test, so the caller must have checked it, as
    // xnap_build_handover_request_nr does.
    auto *ep = static_cast<Xnap_EndpointIPAddressAndPort *>(xnap_set_ie(
            ie, EXT_ENDPOINT_ADDRESS_AND_PORT, asn1_type_xnap_EndpointIPAddressAndPort, 1));
    uint32_t port = 0;
    if (!ep ||
        xnap_set_endpoint_address(&ep->endpointIPAddress, &port, &ue->amf_node->sctp.local_addr) <
                0 ||
        set_bit_string(&ep->portNumber, 16, port) < 0)
        return -1;
    ctx->cp_TNL_info_source.choice = 1;
    // The NR masks are the UE's own, the E-UTRA ones those kept aside.
    Xnap_UESecurityCapabilities &sc = ctx->ueSecurityCapabilities;
    if (set_bit_string(&sc.nr_EncyptionAlgorithms, 16, xnap_mask_to_xn(ue->ue_sec_cap_enc)) < 0 ||
        set_bit_string(&sc.nr_IntegrityProtectionAlgorithms, 16,
                       xnap_mask_to_xn(ue->ue_sec_cap_int)) < 0 ||
        set_bit_string(&sc.e_utra_EncyptionAlgorithms, 16, xnap_mask_to_xn(ue->eutra_sec_cap_enc)) <
                0 ||
        set_bit_string(&sc.e_utra_IntegrityProtectionAlgorithms, 16,
                       xnap_mask_to_xn(ue->eutra_sec_cap_int)) < 0)
        return -1;
    // K_NG-RAN* for the target cell (TS 33.501 A.11: its PCI and SSB ARFCN)
    // from a fresh NH (the one of the last path switch), else from the
    // current key; the target takes it as it is.
    const uint8_t *key = ue->nh_present ? ue->nh : ue->k_gnb;
    // Key and counter are chosen by the same condition and must stay paired, nh with nh_ncc and
    // k_gnb with ncc, as the UE uses the counter to arrive at the same key.
    const unsigned ncc = ue->nh_present ? ue->nh_ncc : ue->ncc;
    uint8_t kstar[32];
    // The key is bound to the target cell by its PCI and SSB frequency, so a request built for one
    // cell cannot be reused for another, even on the same gNB.
    derive_kng_ran_star_gnb(kstar, key, t->c.pci, (uint32_t)t->ssb_arfcn);
    if (asn1_set_bit_string_bytes(&ctx->securityInformation.key_NG_RAN_Star, kstar, 256) < 0)
        return -1;
    ctx->securityInformation.ncc = ncc & 7u;
    asn1_bigint_set_u64(&ctx->ue_AMBR.dl_UE_AMBR, ue->ambr_dl);
    asn1_bigint_set_u64(&ctx->ue_AMBR.ul_UE_AMBR, ue->ambr_ul);
    int rc = 0;
    // Once one session has failed, rc keeps further items from being pushed; a single session that
    // cannot be described therefore fails the request as a whole.
    for_each_session(c, [&](PduSession *s) {
        Xnap_PDUSessionResourcesToBeSetup_Item *it =
                rc == 0 ? push(&ctx->pduSessionResourcesToBeSetup_List) : nullptr;
        if (!it || fill_session(it, s) < 0)
            rc = -1;
    });
    if (rc < 0 || ctx->pduSessionResourcesToBeSetup_List.count == 0)
        return -1;
    uint8_t *hpi = nullptr;
    const int len = set_as_config_nr(ue, &hpi, t->nr_cell_id);
    const bool ok =
            len > 0 && asn1_set_octet_string_bytes(&ctx->rrc_Context, hpi, (uint64_t)len) == 0;
    asn1_free(hpi);
    if (!ok)
        return -1;
    return add_mobility_restriction(ctx, ue->ng_mobility_restriction,
                                    ue->ng_mobility_restriction_len);
}

} // namespace

// Builds the message without touching the handover state or the Xn link itself; the source id
// comes in as a parameter for that reason. The returned PDU belongs to the caller, who sends or
// frees it. Null means that the AMF is not known or that some IE could not be built.
Xnap_XnAP_PDU *
xnap_build_handover_request_nr(NrUeCtx *ue, const XServedCell *t, uint32_t source_id)
{
    // The cast to XnServedCellNr on the next line is valid only for an entry of kind 1, where the
    // common part c is embedded in the NR one. Callers must check the kind beforehand, as
    // enb_send_xnap_handover_request_nr does.
    TVK_ASSERT(t->kind == 1);
    const XnServedCellNr *nt = container_of(t, XnServedCellNr, c);
    if (!ue->amf_node || !ue->amf_ue_id_known)
        return nullptr;
    Xnap_XnAP_PDU *pdu = xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_HO_PREPARATION,
                                      asn1_type_xnap_HandoverRequest, 0);
    ApIeList *ies = pdu ? xnap_pdu_ies(pdu) : nullptr;
    bool ok = ies != nullptr;
    if (ok) {
        add_ue_id(ies, IE_SOURCE_UE_ID, source_id);
        ok = xnap_add_cause(ies, XNAP_CAUSE_RADIO_NETWORK, XNAP_RN_HANDOVER_DESIRABLE, 0) == 0;
    }
    if (ok) {
        auto *tc = static_cast<Xnap_Target_CGI *>(
                xnap_add_ie(ies, IE_TARGET_CELL, asn1_type_xnap_Target_CGI, 0));
        ok = tc != nullptr;
        if (ok) {
            tc->choice = 0; // nr
            ok = xnap_set_nr_cgi(&tc->u.nr, t->plmn, nt->nr_cell_id) == 0;
        }
    }
    if (ok) {
        auto *g = static_cast<Xnap_GUAMI *>(xnap_add_ie(ies, IE_GUAMI, asn1_type_xnap_GUAMI, 0));
        ok = g && ap_set_plmn(&g->plmn_ID, ue->guami.plmn) == 0 &&
             set_bit_string(&g->amf_region_id, 8, ue->guami.region_id) == 0 &&
             set_bit_string(&g->amf_set_id, 10, ue->guami.set_id) == 0 &&
             set_bit_string(&g->amf_pointer, 6, ue->guami.pointer) == 0;
    }
    if (ok) {
        auto *ctx = static_cast<Xnap_UEContextInfoHORequest *>(
                xnap_add_ie(ies, IE_UE_CONTEXT_INFO, asn1_type_xnap_UEContextInfoHORequest, 0));
        ok = ctx && fill_context_nr(ctx, ue, nt) == 0;
    }
    if (ok) {
        auto *h = static_cast<Xnap_UEHistoryInformation *>(
                xnap_add_ie(ies, IE_UE_HISTORY, asn1_type_xnap_UEHistoryInformation, 1));
        ok = h && fill_history(h, &ue->c) == 0;
    }
    if (ok && ue->ng_imeisv_present) {
        auto *m = static_cast<ASN1BitString *>(
                xnap_add_ie(ies, IE_MASKED_IMEISV, asn1_type_xnap_MaskedIMEISV, 1));
        ok = m && asn1_set_bit_string_int(m, 64, ue->ng_masked_imeisv) == 0;
    }
    if (!ok && pdu) {
        asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
        // Turns the failure into the null result, so that the caller does not get a pointer to the
        // freed PDU.
        pdu = nullptr;
    }
    return pdu;
}

int
enb_send_xnap_handover_request_nr(XNode *x, NrUeCtx *ue, const XServedCell *t)
{
    // The id allocation stands last in the condition below, so that a UE or cell that is refused
    // does not take an id. From there on a failure must clear the state and detach the link.
    UECommon *c = &ue->c;
    TVK_ASSERT(c->cn_5gc);
    EnbCtx *enb = c->enb;
    // A UE known to its AMF, not yet in an Xn handover, towards an NR cell.
    if (t->kind != 1 || x->type != X_TYPE_XnAP || !ue->amf_node || !ue->amf_ue_id_known ||
        ue->x2.x_peer || x_node_alloc_ue_id(&ue->x2, x) < 0)
        return -1;
    ue->x2.peer_id = -1;
    ue->ho_inter_system = 0;
    ue->ho_type = HO_TYPE_XN;
    ue->ho_state = HO_SOURCE_ONGOING;
    ue_abort_cn_bearer_procs(c, 1, 1);
    // The local id must be allocated by now, since it goes into the message as the source's
    // identity and is what the target will answer with.
    Xnap_XnAP_PDU *pdu = xnap_build_handover_request_nr(ue, t, ue->x2.local_id);
    if (!pdu) {
        xn_log(enb, LOG_LEVEL_ERROR, "can't build handover request\n");
        nr_ue_clear_ho_state(ue);
        ue_detach_x_peer(&ue->x2);
        return -1;
    }
    // Sent; T_RELOC_PREP runs.
    xnap_send_free(x, pdu, ue->x2.stream);
    // Sets the preparation phase together with the timer; nr_xn_preparing needs both before it
    // lets an answer through.
    nr_ue_ho_start_reloc_timer(ue, HO_PHASE_PREPARATION, enb->ho_timers.xn_t_reloc_prep);
    return 0;
}

/* ---- The target's answers ---- */

namespace
{

// Returns 1 when a message was sent, 0 when none was created and -1 when there is no peer or the
// message could not be completed. take_admitted must have run before, because the ho_failed marks
// it leaves decide which sessions and flows are skipped here.
int
send_sn_status_transfer(UECommon *uc, const XUeLink *link)
{
    XNode *x = link->x_peer;
    if (!x)
        return -1;
    Xnap_XnAP_PDU *pdu = nullptr;
    Xnap_DRBsSubjectToStatusTransfer_List *list = nullptr;
    // One bit per DRB already reported. Several flows can share a DRB, but its state must be sent
    // once: the first flow on DRB 5 sets 0x20, and the next flow on it is skipped.
    uint64_t done = 0;
    bool ok = true;
    for_each_session(uc, [&](PduSession *s) {
        if (s->ho_failed || !ok)
            return;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            const int id = f->drb ? f->drb->identity : 0;
            // The range 1 to 63 also keeps the shifts on the 64-bit mask defined. The range is
            // tested before the shift, and a flow without a DRB has been ruled out by then.
            if (f->ho_failed || !drb_is_am(f->drb) || id < 1 || id > 63 || (done >> id & 1))
                continue;
            PdcpEntity *pe = drb_pdcp(f->drb);
            if (!pe)
                continue;
            done |= 1ull << id;
            // Created at the first bearer that qualifies, so a UE with no AM bearer causes no
            // message. The returns below leave only the callback; ok then makes it skip the
            // remaining sessions.
            if (!pdu) {
                pdu = xnap_new_pdu(AP_INITIATING_MESSAGE, PROC_SN_STATUS_TRANSFER,
                                   asn1_type_xnap_SNStatusTransfer, 1);
                if (!pdu) {
                    ok = false;
                    return;
                }
                add_ue_id(xnap_pdu_ies(pdu), IE_SOURCE_UE_ID, link->local_id);
                // peer_id is the id from the acknowledge and must have been stored before this
                // runs; until then it is -1, which would be sent as a large unsigned number.
                add_ue_id(xnap_pdu_ies(pdu), IE_TARGET_UE_ID, (uint32_t)link->peer_id);
                list = static_cast<Xnap_DRBsSubjectToStatusTransfer_List *>(
                        xnap_add_ie(xnap_pdu_ies(pdu), IE_STATUS_LIST,
                                    asn1_type_xnap_DRBsSubjectToStatusTransfer_List, 1));
            }
            Xnap_DRBsSubjectToStatusTransfer_Item *it = list ? push(list) : nullptr;
            if (!it) {
                ok = false;
                return;
            }
            PdcpSnStatus st;
            memset(&st, 0, sizeof(st));
            pdcp_get_status(pe, &st);
            it->drbID = id;
            // Uplink is the receiving direction here, so it uses the receive SN length and carries
            // the bitmap of what has arrived. Downlink uses the transmit SN length and has no
            // bitmap. The two lengths are passed separately because they can differ.
            ok = fill_status(&it->pdcpStatusTransfer_UL, st.ul_count, st.rx_sn_bits, st.bitmap,
                             st.bitmap_len) == 0 &&
                 fill_status(&it->pdcpStatusTransfer_DL, st.dl_count, st.tx_sn_bits, nullptr, 0) ==
                         0;
            // The bitmap belongs to this function after pdcp_get_status. The message has its own
            // copy by now, so it is released before ok is tested, which covers the failing case
            // too.
            tvk_free(st.bitmap);
            if (!ok)
                return;
        }
    });
    if (!pdu)
        return 0;
    if (!ok) {
        xn_log(uc->enb, LOG_LEVEL_ERROR, "can't build SN status transfer\n");
        asn1_free_value(asn1_type_xnap_XnAP_PDU, pdu);
        return -1;
    }
    xnap_send_free(x, pdu, link->stream);
    return 1;
}

} // namespace

int
enb_send_xnap_sn_status_transfer(LteUeCtx *ue)
{
    return send_sn_status_transfer(&ue->c, &ue->x2);
}

namespace
{

// What the acknowledge says of the UE's sessions and flows: the forwarding
// endpoints of the target and what it did not admit.
void
take_admitted(EnbCtx *enb, UECommon *uc, const Xnap_XnAP_PDU *pdu,
              const Xnap_PDUSessionResourcesAdmitted_List *al)
{
    for (uint64_t i = 0; i < al->count; i++) {
        const Xnap_PDUSessionResourcesAdmitted_Item &it = al->elems[i];
        // A session id that the UE does not have is passed over, so the rest of the list still
        // takes effect.
        PduSession *s = enb_pdu_session_find(uc, (int)it.pduSessionId);
        if (!s)
            continue;
        const Xnap_PDUSessionResourceAdmittedInfo &ai = it.pduSessionResourceAdmittedInfo;
        if (ai.qosFlowsNotAdmitted_List_present)
            for (uint64_t k = 0; k < ai.qosFlowsNotAdmitted_List.count; k++) {
                const int qfi = ai.qosFlowsNotAdmitted_List.elems[k].qfi;
                // The id comes from the peer, so it is held within the flow table before it is
                // used as an index. The mark keeps this flow's bearer out of the SN Status
                // Transfer, unless another admitted flow shares that bearer.
                if (qfi >= 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi])
                    s->flows[qfi]->ho_failed = 1;
            }
        if (!ai.dataForwardingInfoFromTarget_present)
            continue;
        const Xnap_DataForwardingInfoFromTargetNGRANnode &fw = ai.dataForwardingInfoFromTarget;
        // True when the tunnel is present and has been converted into s->fw_ep. The two results
        // are not stored at once: they are handed further down to the flows the target accepted
        // for forwarding.
        const bool dl = fw.pduSessionLevelDLDataForwardingInfo_present &&
                        get_gtp_tunnel(enb, &s->fw_ep, &fw.pduSessionLevelDLDataForwardingInfo);
        const bool ul = fw.pduSessionLevelULDataForwardingInfo_present &&
                        get_gtp_tunnel(enb, &s->fw_ul_ep, &fw.pduSessionLevelULDataForwardingInfo);
        if (fw.dataForwardingResponseDRBItemList_present)
            for (uint64_t k = 0; k < fw.dataForwardingResponseDRBItemList.count; k++) {
                const Xnap_DataForwardingResponseDRBItem &d =
                        fw.dataForwardingResponseDRBItemList.elems[k];
                QosFlow *f;
                list_for_each_entry(f, &s->flow_list, link)
                {
                    if (!f->drb || f->drb->identity != d.drb_ID)
                        continue;
                    // A tunnel of its own for one DRB. fw_own records whether the endpoint could
                    // be converted, so an address that cannot be used leaves the flow without its
                    // own tunnel.
                    if (d.dlForwardingUPTNL_present)
                        f->fw_own = get_gtp_tunnel(enb, &f->fw_ep, &d.dlForwardingUPTNL);
                    if (d.ulForwardingUPTNL_present)
                        f->fw_ul_own = get_gtp_tunnel(enb, &f->fw_ul_ep, &d.ulForwardingUPTNL);
                    // The endpoint is kept on the first flow found on this DRB. Other flows that
                    // share the DRB are left as they are.
                    break;
                }
            }
        for (uint64_t k = 0; k < fw.qosFlowsAcceptedForDataForwarding_List.count; k++) {
            const int qfi = fw.qosFlowsAcceptedForDataForwarding_List.elems[k].qosFlowIdentifier;
            QosFlow *f = qfi >= 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
            if (!f)
                continue;
            // The session-level tunnels count only for flows in this list. If the target accepted
            // a flow but gave a usable tunnel for downlink alone, the flow gets fw_dl true and
            // fw_ul false.
            f->fw_dl = dl;
            f->fw_ul = ul;
        }
    }
    if (const auto *nl = ie_of<Xnap_PDUSessionResourcesNotAdmitted_List>(
                pdu, IE_NOT_ADMITTED_LIST, asn1_type_xnap_PDUSessionResourcesNotAdmitted_List))
        for (uint64_t i = 0; i < nl->count; i++)
            if (PduSession *s = enb_pdu_session_find(uc, (int)nl->elems[i].pduSessionId))
                s->ho_failed = 1;
}

} // namespace

void
enb_recv_xnap_handover_request_acknowledge(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu)
{
    static const char invalid[] = "Invalid handover request acknowledge message\n";
    // Step 1.
    const int64_t src_id = ue_id_of(pdu, IE_SOURCE_UE_ID);
    // Both ids, the container with the command and the admitted list are needed before anything is
    // changed. An absent id is read as -1, while 0 is a valid one, hence the tests for negative
    // values below.
    const int64_t tgt_id = ue_id_of(pdu, IE_TARGET_UE_ID);
    const ASN1OctetString *t2s = octets_of(pdu, IE_T2S);
    const auto *al = ie_of<Xnap_PDUSessionResourcesAdmitted_List>(
            pdu, IE_ADMITTED_LIST, asn1_type_xnap_PDUSessionResourcesAdmitted_List);
    if (src_id < 0 || tgt_id < 0 || !t2s || !al) {
        xn_log(enb, LOG_LEVEL_ERROR, invalid);
        return;
    }
    // Step 2.
    if (x->type == X_TYPE_XnAP) {
        NrUeCtx *nu = find_nr_ue(x, src_id);
        if (!nu || !nu->c.cn_5gc) {
            xn_log(enb, LOG_LEVEL_ERROR, "Source NG-RAN node UE XnAP ID not found\n");
            return;
        }
        if (!nr_xn_preparing(nu)) {
            xn_log(enb, LOG_LEVEL_ERROR,
                   "unexpected handover request acknowledge received (no handover required or "
                   "T_RELOC_PREP expired)\n");
            return;
        }
        // Stored before anything is sent, because the SN Status Transfer carries it and a later UE
        // Context Release is checked against it.
        nu->x2.peer_id = tgt_id;
        take_admitted(enb, &nu->c, pdu, al);
        // The command to the UE (which runs T_RELOC_OVERALL; a command it
        // cannot use cancels the handover), then the PDCP state and the
        // data towards the target.
        lte_timer_stop(&nu->reloc_timer);
        // Sent before the PDCP state and the data: if the UE cannot be given the command, nothing
        // must be moved to the target, so the function ends here.
        if (nr_ho_command_to_ue(nu, t2s->buf, (int)t2s->len) < 0) {
            xn_log(enb, LOG_LEVEL_ERROR, invalid);
            return;
        }
        // The bearer state is read after the command has been handed over, and goes out ahead of
        // the forwarded data, so that the target knows the COUNT values with which to continue
        // numbering.
        send_sn_status_transfer(&nu->c, &nu->x2);
        handover_forward_qos_flows_of(&nu->c, 0);
        return;
    }
    LteUeCtx *ue = find_ue(x, src_id);
    if (!ue || ue->c.type != UE_TYPE_LTE || !ue->c.cn_5gc) {
        xn_log(enb, LOG_LEVEL_ERROR, "Source NG-RAN node UE XnAP ID not found\n");
        return;
    }
    if (!xn_preparing(ue)) {
        xn_log(enb, LOG_LEVEL_ERROR,
               "unexpected handover request acknowledge received (no handover required or "
               "T_RELOC_PREP expired)\n");
        return;
    }
    // As on the NR side, the id has to be in place before the command is processed, since the
    // messages that follow name the target's UE by it.
    ue->x2.peer_id = tgt_id;
    // Steps 3 and 4: forwarding endpoints and what the target did not admit.
    take_admitted(enb, &ue->c, pdu, al);
    // Step 5: the command goes to the UE (a command it cannot use cancels
    // the handover).
    lte_timer_stop(&ue->ho_timer);
    // A negative result ends the handling before any status or data goes to the target. The
    // preparation timer is stopped beforehand, as the answer it was waiting for has arrived.
    if (enb_handover_command_to_ue(ue, t2s->buf, (int)t2s->len) < 0) {
        xn_log(enb, LOG_LEVEL_ERROR, invalid);
        return;
    }
    // Steps 6 and 7: the PDCP state, then the data, towards the target.
    enb_send_xnap_sn_status_transfer(ue);
    handover_forward_qos_flows(ue);
}

void
enb_recv_xnap_handover_preparation_failure(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu)
{
    // Only our own id is required: a target that refuses need not have created a context of its
    // own, so its id may be missing from the message.
    const int64_t src_id = ue_id_of(pdu, IE_SOURCE_UE_ID);
    if (src_id < 0) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid handover preparation failure message\n");
        return;
    }
    if (x->type == X_TYPE_XnAP) {
        NrUeCtx *nu = find_nr_ue(x, src_id);
        if (!nu || !nu->c.cn_5gc) {
            xn_log(enb, LOG_LEVEL_ERROR, "source NG-RAN node UE XnAP ID not found\n");
            return;
        }
        if (!nr_xn_preparing(nu)) {
            xn_log(enb, LOG_LEVEL_ERROR,
                   "unexpected handover preparation failure received (no handover required or "
                   "T_RELOC_PREP expired)\n");
            return;
        }
        // The UE stays here; the bearer procedures held for the handover run.
        lte_timer_stop(&nu->reloc_timer);
        // The state is cleared and the link detached before the bearer flags are reset and the
        // waiting procedures run, so that those procedures find a UE no longer in a handover.
        nr_ue_clear_ho_state(nu);
        nu->ho_phase = HO_PHASE_NONE;
        ue_detach_x_peer(&nu->x2);
        ue_reset_bearer_flags(&nu->c);
        enb_ue_run_pending_cn_procs(&nu->c);
        return;
    }
    LteUeCtx *ue = find_ue(x, src_id);
    if (!ue || ue->c.type != UE_TYPE_LTE || !ue->c.cn_5gc) {
        xn_log(enb, LOG_LEVEL_ERROR, "source NG-RAN node UE XnAP ID not found\n");
        return;
    }
    if (!xn_preparing(ue)) {
        xn_log(enb, LOG_LEVEL_ERROR,
               "unexpected handover preparation failure received (no handover required or "
               "T_RELOC_PREP expired)\n");
        return;
    }
    // The UE stays here; the bearer procedures held for the handover run.
    source_given_up(ue);
    // source_given_up has already ended the handover and detached the link. The flags are reset
    // next, so that the procedures started on the following line do not see marks left from the
    // attempt.
    ue_reset_bearer_flags(&ue->c);
    enb_ue_run_pending_cn_procs(&ue->c);
}

void
enb_recv_xnap_ue_context_release(EnbCtx *enb, XNode *x, const Xnap_XnAP_PDU *pdu)
{
    const int64_t src_id = ue_id_of(pdu, IE_SOURCE_UE_ID);
    // Both ids are required here, unlike in the preparation failure, because the target's id is
    // compared with the one stored from its acknowledge.
    const int64_t tgt_id = ue_id_of(pdu, IE_TARGET_UE_ID);
    if (src_id < 0 || tgt_id < 0) {
        xn_log(enb, LOG_LEVEL_ERROR, "Invalid UE context release message\n");
        return;
    }
    if (x->type == X_TYPE_XnAP) {
        NrUeCtx *nu = find_nr_ue(x, src_id);
        if (!nu || !nu->c.cn_5gc || (nu->x2.peer_id >= 0 && nu->x2.peer_id != tgt_id)) {
            xn_log(enb, LOG_LEVEL_ERROR, "invalid source NG-RAN node UE XnAP ID\n");
            return;
        }
        // A source: forwarding ends, the UE is gone (counted as a success).
        if (nu->ho_state == HO_SOURCE_ONGOING)
            nr_ue_ho_source_released(nu);
        // The link is detached before the UE is scheduled for release, so that the association no
        // longer finds a UE that is about to go away.
        ue_detach_x_peer(&nu->x2);
        ue_schedule_free(&nu->c, 0);
        return;
    }
    LteUeCtx *ue = find_ue(x, src_id);
    // Both identities name the UE: a release for another handover of ours
    // is not taken.
    if (!ue || ue->c.type != UE_TYPE_LTE || !ue->c.cn_5gc ||
        (ue->x2.peer_id >= 0 && ue->x2.peer_id != tgt_id)) {
        xn_log(enb, LOG_LEVEL_ERROR, "invalid source NG-RAN node UE XnAP ID\n");
        return;
    }
    // A source: forwarding ends, the UE is gone (counted as a success).
    if (ue->ho_state == HO_SOURCE_ONGOING)
        s1_ho_source_released(ue);
    // Done after the handover has been closed and before the release is scheduled, so that later
    // messages with this id no longer lead to the UE.
    ue_detach_x_peer(&ue->x2);
    ue_schedule_free(&ue->c, 0);
}
