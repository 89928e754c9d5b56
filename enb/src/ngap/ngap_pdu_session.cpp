// PDU sessions of the LTE UEs of the ng-eNB: the session and flow records,
// QoS-flow admission, the PDU Session Resource Setup and Release procedures
// with their transfers, and the DRBs (NR PDCP with SDAP) that carry the
// flows in the LTE reconfiguration.
#include "ngap_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/tvk_array.h"

#include <string.h>

// Turns the core's PDU session requests into records on the UE, radio bearers and NGAP answers. A
// request is first refused, deferred or accepted; then old marks are reset, the named sessions get
// a state and their flows pass admission. The reconfiguration code calls back here to create or
// release the DRBs those states ask for. The response builders read the same states, report them
// and free what failed or left. Session state, flow state and the UE's running procedure link
// these halves, so they must be set before a reconfiguration is sent.
static_assert(offsetof(Erab, link) == offsetof(PduSession, link) &&
              offsetof(Erab, type) == offsetof(PduSession, type));

/* ---- Records ---- */

PduSession *
enb_pdu_session_alloc(UECommon *ue, int id)
{
    auto *s = tvk_new<PduSession>();
    if (!s)
        return nullptr;
    // The type tag tells a session from an E-RAB on the shared list, so it is set before the
    // record is linked.
    s->type = CN_BEARER_AMF;
    s->ue = ue;
    s->id = (uint8_t)id;
    init_list_head(&s->flow_list);
    list_add_tail(&s->link, &ue->erab_list);
    return s;
}

// The type is tested before the id, because the same list also holds E-RABs and their memory must
// not be read as a session. Setup, modify and release look here before they allocate, which keeps
// session ids unique within a UE.
PduSession *
enb_pdu_session_find(UECommon *ue, int id)
{
    PduSession *s;
    list_for_each_entry(s, &ue->erab_list, link)
    {
        if (s->type == CN_BEARER_AMF && s->id == id)
            return s;
    }
    return nullptr;
}

static GtpuInstance *
ue_gtp(const UECommon *ue)
{
    // A missing link in this chain gives null, and the callers then go on without creating or
    // freeing tunnels.
    return ue && ue->enb && ue->enb->net ? ue->enb->net->gtp : nullptr;
}

// Bit/s as the bearers take them: bytes per millisecond, rounded up,
// saturated at 2^31-1.
static int32_t
flow_bytes_per_ms(uint64_t bps)
{
    // One byte per millisecond is 8000 bit/s, so 64000 gives 8 and 64001 gives 9. Rounding up
    // keeps a small nonzero rate from becoming zero. The separate remainder test avoids the
    // overflow that adding 7999 to a huge rate would cause.
    const uint64_t v = bps / 8000 + (bps % 8000 != 0);
    return v > 2147483647u ? 2147483647 : (int32_t)v;
}

// A flow's GBR counts in the UE's totals once its admission counted it.
static bool
flow_gbr_counted(const PduSession *, const QosFlow *f)
{
    return f->gbr_counted != 0;
}

static void
ue_gbr_give_back(UECommon *ue, int64_t ul, int64_t dl)
{
    // Callers come here only for a flow whose rates were counted, and clear its gbr_counted mark
    // right after. Giving the same rates back twice would push a total below zero and trip the
    // assertions.
    ue->gbr_ul_bitrate -= ul;
    ue->gbr_dl_bitrate -= dl;
    TVK_ASSERT(ue->gbr_ul_bitrate >= 0);
    TVK_ASSERT(ue->gbr_dl_bitrate >= 0);
    // The load figures are recomputed for a plain LTE UE only; for the other kinds just the UE's
    // totals change.
    if (ue->type == UE_TYPE_LTE) {
        ue_update_ul_gbr_load(ue);
        ue_update_dl_gbr_load(ue);
    }
}

// Forgets the flow's DRB (counted in the cell's DRB total); the bearer is
// released from the UE's set when @p release.
static void
flow_drop_drb(PduSession *s, QosFlow *f, bool release)
{
    // A second call for the same flow does nothing, because the first one cleared the pointer.
    // enb_pdu_session_free() relies on this.
    if (!f->drb)
        return;
    // A DRB shared with another flow of the session stays with that flow.
    QosFlow *g;
    list_for_each_entry(g, &s->flow_list, link)
    {
        // While another flow points to the same bearer, only this flow's pointers are cleared. The
        // bearer and the cell's DRB total are touched when the last holder leaves, so a shared DRB
        // is counted down once.
        if (g != f && g->drb == f->drb) {
            f->drb = nullptr;
            f->drb2 = nullptr;
            return;
        }
    }
    if (s->ue && s->ue->cell_common && s->ue->cell_common->drb_count > 0)
        s->ue->cell_common->drb_count--;
    // A split bearer's leg without PDCP shares the DRB's entity: it goes first.
    if (release && f->drb2)
        rb_free(f->drb2, false);
    f->drb2 = nullptr;
    if (release)
        rb_free(f->drb, true);
    f->drb = nullptr;
}

// Takes the flow out of the UE's GBR totals, its bearer, the QFI table and the list before it
// frees the record. The pointer is dead afterwards, so a caller that walks the flow list needs the
// safe iterator. With no UE attached, the totals and the flow count are left alone.
void
enb_qos_flow_free(PduSession *s, QosFlow *f)
{
    UECommon *ue = s->ue;
    // The amounts given back are the rates the flow holds now. Code that changes the guaranteed
    // rates of a counted flow must therefore give the old ones back first, as modify_flow() does.
    if (ue && flow_gbr_counted(s, f))
        ue_gbr_give_back(ue, (int64_t)f->gfbr_ul, (int64_t)f->gfbr_dl);
    f->gbr_counted = 0;
    flow_drop_drb(s, f, true);
    if (f->qos_params)
        asn1_free_value(f->qos_params_type, f->qos_params);
    // The slot is cleared only when it points to this very flow. A flow that failed admission has
    // no slot, and freeing it must not remove another flow that uses the same QFI.
    if (f->qfi < PDU_SESSION_QFI_MAX && s->flows[f->qfi] == f)
        s->flows[f->qfi] = nullptr;
    // An NR UE counts its flows (enb_qos_flow_alloc()).
    if (ue && ue->type == UE_TYPE_NR && nr_ue(ue)->drb_count > 0)
        nr_ue(ue)->drb_count--;
    list_del(&f->link);
    tvk_free(f);
}

/* ---- Uplink-endpoint map ---- */

// The endpoint as the map keys it: family, port, address, length and TEID
// only, everything else zero (a GTP-U Error Indication names the peer the
// same way).
static void
ul_ep_canon(GtpEndpoint *k, const GtpEndpoint *e)
{
    // The map takes the whole struct as its key, so bytes that are not copied must be zero for two
    // equal endpoints to match. An address of a family other than IPv4 and IPv6 leaves the address
    // part zero, and the key then holds just the TEID.
    memset(k, 0, sizeof(*k));
    k->teid = e->teid;
    if (e->addr.ss_family == AF_INET) {
        auto *d = reinterpret_cast<sockaddr_in *>(&k->addr);
        const auto *a = reinterpret_cast<const sockaddr_in *>(&e->addr);
        d->sin_family = AF_INET;
        d->sin_port = a->sin_port;
        d->sin_addr = a->sin_addr;
        k->addr_len = (int32_t)sizeof(sockaddr_in);
    } else if (e->addr.ss_family == AF_INET6) {
        auto *d = reinterpret_cast<sockaddr_in6 *>(&k->addr);
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&e->addr);
        d->sin6_family = AF_INET6;
        d->sin6_port = a->sin6_port;
        d->sin6_addr = a->sin6_addr;
        k->addr_len = (int32_t)sizeof(sockaddr_in6);
    }
}

// Takes the session out of the endpoint map. A null pprev marks a session that is not in it, so
// repeated calls return at once; the node is zeroed at the end to restore that mark.
static void
ul_ep_remove(PduSession *s)
{
    if (!s->ul_ep_node.pprev)
        return;
    EnbCtx *enb = s->ue ? s->ue->enb : nullptr;
    if (enb && enb->ng_ul_ep_map) {
        lte_hash_map_del(enb->ng_ul_ep_map, &s->ul_ep_node);
        // The map lives while it holds sessions.
        if (enb->ng_ul_ep_map->hash_count == 0) {
            // The pointer must become null together with the free, because ul_ep_enter() makes a
            // new map whenever it finds none.
            lte_hash_map_free(enb->ng_ul_ep_map);
            enb->ng_ul_ep_map = nullptr;
        }
    }
    memset(&s->ul_ep_node, 0, sizeof(s->ul_ep_node));
}

// Enters (or moves) the session under its current uplink endpoint.
static void
ul_ep_enter(PduSession *s)
{
    // The old entry is removed before ul_ep_key is rewritten, because the node is still filed
    // under the previous endpoint.
    ul_ep_remove(s);
    EnbCtx *enb = s->ue ? s->ue->enb : nullptr;
    if (!enb)
        return;
    // The map is created with the first session that needs it. If that fails, the session keeps
    // its endpoint but cannot be found by it.
    if (!enb->ng_ul_ep_map && !(enb->ng_ul_ep_map = lte_hash_map_new(6)))
        return;
    ul_ep_canon(&s->ul_ep_key, &s->ul_ep);
    lte_hash_map_add(enb->ng_ul_ep_map, &s->ul_ep_node, &s->ul_ep_key, sizeof(s->ul_ep_key));
}

void
enb_ngap_session_enter_ul_ep(PduSession *s)
{
    ul_ep_enter(s);
}

// The given endpoint is brought into the same canonical form as the stored keys, so stray bytes in
// the caller's address do not prevent a match. Address, port and TEID must all be equal. Null is
// returned when nothing matches, and also when no session has been entered.
PduSession *
enb_ngap_find_session_by_ul_ep(EnbCtx *enb, const GtpEndpoint *ep)
{
    if (!enb || !enb->ng_ul_ep_map)
        return nullptr;
    GtpEndpoint k;
    ul_ep_canon(&k, ep);
    LteHashEntry *e = lte_hash_map_find(enb->ng_ul_ep_map, &k, sizeof(k));
    return e ? list_entry(e, PduSession, ul_ep_node) : nullptr;
}

// Leaves the endpoint map first, while s->ue still leads to it, then frees flows, tunnels,
// security data and the stored NAS PDU before the record itself. With release_drbs set to 1 the
// bearers are freed too; with 0 they are only forgotten and stay in the UE's bearer set. The
// session pointer must not be used afterwards.
void
enb_pdu_session_free(PduSession *s, int release_drbs)
{
    ul_ep_remove(s);
    while (!list_empty(&s->flow_list)) {
        QosFlow *f = list_first_entry(&s->flow_list, QosFlow, link);
        // Clearing the bearer pointer here is what protects the bearer: enb_qos_flow_free() would
        // release it, but then finds none. The cell's DRB total is still counted down.
        if (!release_drbs)
            flow_drop_drb(s, f, false);
        enb_qos_flow_free(s, f);
    }
    GtpuInstance *gtp = ue_gtp(s->ue);
    GtpuTunnel *tunnels[3] = {s->dl_tunnel, s->dl_fw_tunnel, s->ul_fw_tunnel};
    // A tunnel can be freed only through the GTP-U instance, so without one this loop does
    // nothing.
    for (GtpuTunnel *t : tunnels)
        if (t && gtp)
            gtp_u_tunnel_free(gtp, t);
    if (s->sec_indication)
        asn1_free_value(s->sec_indication_type, s->sec_indication);
    tvk_free(s->nas_pdu);
    list_del(&s->link);
    tvk_free(s);
}

void
enb_pdu_session_moved(PduSession *s, UECommon *to, CellCommon *from)
{
    s->ue = to;
    // Within the same cell the DRB totals do not change, and the new owner pointer is all that is
    // needed.
    if (from == to->cell_common)
        return;
    QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        if (!f->drb)
            continue;
        if (from->drb_count > 0)
            from->drb_count--;
        to->cell_common->drb_count++;
    }
}

// Removes the UE's 5GC state but frees the sessions without releasing their bearers. E-RABs on the
// same list are skipped. The pending NAS pointer and its length are cleared together so that no
// length remains without a buffer.
void
ue_ngap_free(LteUeCtx *ue)
{
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &ue->c.erab_list, link)
    {
        if (s->type == CN_BEARER_AMF)
            enb_pdu_session_free(s, 0);
    }
    tvk_free(ue->ng_pending_nas);
    ue->ng_pending_nas = nullptr;
    ue->ng_pending_nas_len = 0;
    ue_free_ngap_mobility_restriction(ue);
}

// A session the UE really has: its DL tunnel was given to the core, or one
// of its flows has a DRB.
static bool
session_established(const PduSession *s)
{
    // The tunnel is made when the setup response is built, so it marks a session that has been
    // answered. The DRB test below covers a session whose bearers exist while the answer is still
    // due.
    if (s->dl_tunnel)
        return true;
    const QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        if (f->drb)
            return true;
    }
    return false;
}

void
ue_reset_pdu_session_marks(LteUeCtx *ue)
{
    ue_reset_pdu_session_marks(&ue->c);
}

// Brings the records back to rest between procedures. It runs before a request sets new marks, so
// that NEW then means the session comes from an earlier procedure, and again when a setup or
// modify response is done. Sessions can be freed here, so a session pointer held across this call
// must be looked up again.
void
ue_reset_pdu_session_marks(UECommon *c)
{
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        // Sessions that never got going (failed or abandoned setups,
        // placeholders) go with their mark; an established one keeps its
        // flows whatever the procedure that marked it.
        if (!session_established(s)) {
            enb_pdu_session_free(s, 1);
            continue;
        }
        s->state = PDU_SESSION_STATE_NEW;
        // A NAS PDU left over from the procedure that stored it is stale.
        tvk_free(s->nas_pdu);
        s->nas_pdu = nullptr;
        s->nas_pdu_len = 0;
        QosFlow *f, *ft;
        list_for_each_entry_safe(f, ft, &s->flow_list, link)
        {
            // A listed mark left over would make the next modify request skip the flow as already
            // named. An added mark left over would make an aborted modification free a flow the UE
            // already had.
            f->listed = 0;
            f->added = 0;
            if (f->state == QOS_FLOW_STATE_ADMITTED)
                continue;
            // A bearer or a slot in the QFI table shows that the flow passed admission earlier, so
            // a failed change or an unfinished release falls back to admitted. A flow with
            // neither, such as a new one that was refused, is freed.
            if (f->drb || (f->qfi < PDU_SESSION_QFI_MAX && s->flows[f->qfi] == f))
                f->state = QOS_FLOW_STATE_ADMITTED;
            else
                enb_qos_flow_free(s, f);
        }
    }
}

/* ---- QoS ---- */

// 5QIs of GBR and delay-critical GBR flows (TS 23.501 table 5.7.4-1).
static bool
five_qi_is_gbr(int q)
{
    // The ranges are inclusive. A number outside them, such as 9, counts as non-GBR here; numbers
    // from 128 upwards are judged by the caller from the GBR information.
    return (q >= 1 && q <= 4) || (q >= 65 && q <= 67) || (q >= 71 && q <= 76) ||
           (q >= 82 && q <= 90);
}

// Translates the NGAP parameters into the flow and keeps a deep copy of them. It returns -1 for
// parameters it cannot use, and the flow is then partly filled: five_qi is set once the number
// itself is valid, which modify_flow() uses to choose its cause. A null enb skips the per-5QI
// counter. f->qos_params must be null or owned by the flow on entry.
int
ngap_get_qos_flow_parameters(EnbCtx *enb, QosFlow *f, const Ngap_QosFlowLevelQosParameters *p,
                             int default_5qi)
{
    if (f->qos_params)
        asn1_free_value(f->qos_params_type, f->qos_params);
    // The copy is taken before the checks, so the flow owns it even when the call fails. Whoever
    // discards the flow has to free it.
    f->qos_params = asn1_dup_value(asn1_type_ngap_QosFlowLevelQosParameters, p);
    f->qos_params_type = asn1_type_ngap_QosFlowLevelQosParameters;
    int q;
    const Ngap_QosCharacteristics *c = &p->qosCharacteristics;
    if (c->choice == 0) {
        q = c->u.nonDynamic5QI.fiveQI;
        // Zero records that an optional value was not given; no default belonging to the 5QI is
        // filled in here. The averaging window is treated the same way.
        f->priority_level = c->u.nonDynamic5QI.priorityLevelQos_present
                                    ? (uint8_t)c->u.nonDynamic5QI.priorityLevelQos
                                    : 0;
        f->avg_window = c->u.nonDynamic5QI.averagingWindow_present
                                ? (uint16_t)c->u.nonDynamic5QI.averagingWindow
                                : 0;
    } else if (c->choice == 1) {
        // A dynamic descriptor may leave out its 5QI. With default_5qi at 0, as the calls here
        // pass it, such a flow is refused; a nonzero argument would treat it as 5QI 9.
        if (c->u.dynamic5QI.fiveQI_present)
            q = c->u.dynamic5QI.fiveQI;
        else if (default_5qi)
            q = 9;
        else
            return -1;
        f->priority_level = (uint8_t)c->u.dynamic5QI.priorityLevelQos;
        f->avg_window = c->u.dynamic5QI.averagingWindow_present
                                ? (uint16_t)c->u.dynamic5QI.averagingWindow
                                : 0;
    } else {
        return -1;
    }
    // The accepted range is 1 to 254, which fits the eight-bit field and also bounds the index
    // into the per-5QI counter.
    if (q <= 0 || q > 254)
        return -1;
    f->five_qi = (uint8_t)q;
    if (enb)
        enb->ng_5qi_flows[q]++;
    f->arp_priority = (uint8_t)p->allocationAndRetentionPriority.priorityLevelARP;
    f->preempt_cap = p->allocationAndRetentionPriority.pre_emptionCapability == 1;
    f->preempt_vuln = p->allocationAndRetentionPriority.pre_emptionVulnerability == 1;
    // A standard GBR number decides by itself, so 5QI 1 without GBR information is GBR here and
    // then fails just below. From 128 on the information decides: 5QI 130 is GBR when it is
    // present and non-GBR when it is absent.
    f->gbr = five_qi_is_gbr(q) || (q >= 128 && p->gBR_QosInformation_present);
    if (f->gbr) {
        if (!p->gBR_QosInformation_present)
            return -1;
        const Ngap_GBR_QosInformation *g = &p->gBR_QosInformation;
        // Four rates are needed, and one that does not fit into 64 bits fails the whole flow.
        if (asn1_bigint_get_u64(&g->maximumFlowBitRateDL, &f->mfbr_dl) < 0 ||
            asn1_bigint_get_u64(&g->maximumFlowBitRateUL, &f->mfbr_ul) < 0 ||
            asn1_bigint_get_u64(&g->guaranteedFlowBitRateDL, &f->gfbr_dl) < 0 ||
            asn1_bigint_get_u64(&g->guaranteedFlowBitRateUL, &f->gfbr_ul) < 0)
            return -1;
    } else {
        f->reflective_qos = p->reflectiveQosAttribute_present && p->reflectiveQosAttribute == 0;
    }
    return 0;
}

// An LTE cell needs a template for exactly this number. Unlike nr_cell_5qi_template(), there is no
// fallback to another one.
static int
cell_has_5qi(const LteCell *cell, int q)
{
    for (int i = 0; i < cell->drb_config_count; i++)
        if (cell->drb_config[i].qci == q)
            return 1;
    return 0;
}

// The DRB of an NB-IoT UE's session: NB-IoT has no SDAP, so the session has
// one DRB, held by one of its flows, and carries all its flows on it.
static Rb *
nb_session_drb(const PduSession *s)
{
    const QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        if (f->drb)
            return f->drb;
    }
    return nullptr;
}

// Flows admitted in the UE's sessions that wait for their DRB (for an
// NB-IoT UE: sessions that wait for theirs).
static int
flows_waiting_for_drb(const UECommon *c)
{
    const bool nb = c->type == UE_TYPE_NBIOT;
    int n = 0;
    const PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        int k = 0;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) k +=
                f->state == QOS_FLOW_STATE_ADMITTED && !f->drb;
        // Two waiting flows of one session count as 2 for an LTE or NR UE. For an NB-IoT UE they
        // count as 1, and as 0 once a flow of the session holds the DRB, because the others will
        // ride on it.
        n += nb ? (k > 0 && !nb_session_drb(s)) : k;
    }
    return n;
}

// Counts the DRBs a UE has together with those already promised to admitted flows. Flows accepted
// earlier in the same request thus use up the UE's limit before their bearers exist. A session of
// an NB-IoT UE counts at most once.
int
enb_ue_flow_drbs(const UECommon *c)
{
    const bool nb = c->type == UE_TYPE_NBIOT;
    int n = 0;
    const PduSession *s;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        int k = 0;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link) k +=
                f->drb != nullptr || f->state == QOS_FLOW_STATE_ADMITTED;
        n += nb ? k > 0 : k;
    }
    return n;
}

// Runs the E-RAB admission for a flow by describing it as a temporary E-RAB with the same priority
// and rates. It returns 0 at once for a non-GBR flow and for one already counted, so the rates
// enter the totals a single time. On -1 the flow stays uncounted.
int
enb_qos_flow_gbr_alloc(UECommon *c, QosFlow *f)
{
    if (!f->gbr || f->gbr_counted)
        return 0;
    Erab e;
    memset(&e, 0, sizeof(e));
    e.type = CN_BEARER_MME;
    e.gbr = 1;
    e.arp_priority = f->arp_priority;
    e.preempt_cap = f->preempt_cap;
    e.preempt_vuln = f->preempt_vuln;
    e.ul_gbr = (int64_t)(f->gfbr_ul > INT64_MAX ? INT64_MAX : f->gfbr_ul);
    e.dl_gbr = (int64_t)(f->gfbr_dl > INT64_MAX ? INT64_MAX : f->gfbr_dl);
    e.proc_state = ERAB_STATE_SETUP;
    // The admission counts the rates in the UE's totals: the flow keeps that
    // mark, the stand-in E-RAB goes with this call.
    if (ue_gbr_alloc(c, &e) < 0)
        return -1;
    f->gbr_counted = e.counted;
    return 0;
}

// The DRB template an NR cell gives a 5QI: its own, or the 5QI 9 one where
// the cell falls back to it for the 5QIs it has none for.
static const NrDrbConfig *
nr_cell_5qi_template(const NrCell *cell, int q)
{
    // In a cell with templates for 5QI 1 and 9, 5QI 7 gets the one for 9 if the fallback is
    // switched on. Otherwise the result is null, and admission refuses the flow as an unsupported
    // 5QI.
    if (const NrDrbConfig *dc = nr_find_drb_template(cell->drb_config, cell->drb_config_count, q))
        return dc;
    return cell->unsupported_5qi_fallback
                   ? nr_find_drb_template(cell->drb_config, cell->drb_config_count, 9)
                   : nullptr;
}

// GBR of an NR UE's flow: its guaranteed rates go into the UE's totals (the
// GBR load admission of the NR cells is not built, so nothing refuses them).
void
nr_flow_gbr_count(UECommon *c, QosFlow *f)
{
    if (!f->gbr || f->gbr_counted)
        return;
    // A bit rate of the extension range is held at 2^50 bit/s, so that the
    // sums cannot overflow.
    const uint64_t top = (uint64_t)1 << 50;
    // The capped rate is written back into the flow, so that the later give-back subtracts exactly
    // what is added here.
    f->gfbr_ul = f->gfbr_ul > top ? top : f->gfbr_ul;
    f->gfbr_dl = f->gfbr_dl > top ? top : f->gfbr_dl;
    c->gbr_ul_bitrate += (int64_t)f->gfbr_ul;
    c->gbr_dl_bitrate += (int64_t)f->gfbr_dl;
    f->gbr_counted = 1;
}

// The admission of ngap_admit_new_flow() for a UE of any kind; @p ics tells
// an Initial Context Setup (an NR UE's IMS flow is then taken before its
// capabilities are known).
static int
admit_new_flow(UECommon *c, PduSession *s, CnNode *node, int qfi,
               const Ngap_QosFlowLevelQosParameters *params, int erab_id, int ics, QosFlow **out)
{
    // Creates the flow record, runs the checks and then either books the flow or marks it failed.
    // The result is -1 when admitted and a cause otherwise; *out is null only if no record could
    // be made. In the LTE branch the GBR admission comes last because it changes the UE's totals,
    // and a check after it would have to undo that.
    EnbCtx *enb = c->enb;
    // An NB-IoT UE's cell is an NB-IoT carrier, with its own DRB templates;
    // an NR UE's is an NR cell with its 5QI templates.
    const bool nb = c->type == UE_TYPE_NBIOT;
    NrUeCtx *nu = c->type == UE_TYPE_NR ? nr_ue(c) : nullptr;
    const LteCell *cell = nb || nu ? nullptr : reinterpret_cast<const LteCell *>(c->cell_common);
    // A further flow of an NB-IoT session rides the session's DRB (or the
    // one it waits for): it needs no DRB of its own.
    bool rides = false;
    if (nb) {
        const QosFlow *g;
        // This walk must run before the new flow joins the list, so that it judges the older flows
        // only.
        list_for_each_entry(g, &s->flow_list, link) rides |=
                g->drb != nullptr || g->state == QOS_FLOW_STATE_ADMITTED;
    }
    QosFlow *f = nullptr;
    if (nu) {
        // The NR records count their flows in the UE (enb_qos_flow_alloc());
        // the QFI table holds admitted flows only.
        f = enb_qos_flow_alloc(s, qfi);
        // The slot is emptied until the checks have passed. A failed flow left in it would look
        // admitted to the lookups by QFI and would survive the reset of the marks.
        if (f && qfi >= 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi] == f)
            s->flows[qfi] = nullptr;
    } else if ((f = tvk_new<QosFlow>())) {
        f->qfi = (uint8_t)(qfi & 0xFF);
        // -1 means no TOS value and stays when the core node's map has no entry for the flow's
        // 5QI.
        f->tos = -1;
        f->session = s;
        list_add_tail(&f->link, &s->flow_list);
    }
    *out = f;
    if (!f)
        return NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
    const int ho_state = nu ? nu->ho_state : lte_ue(c)->ho_state;
    const NrDrbConfig *nr_tmpl = nullptr;
    int cause = -1;
    // QFI 0 has to be refused because first_qfi uses 0 for no flow. The upper bound keeps the
    // index into s->flows valid.
    if (qfi <= 0 || qfi >= PDU_SESSION_QFI_MAX)
        cause = NGAP_RN_UNKOWN_QOS_FLOW_ID;
    else if (!params || ngap_get_qos_flow_parameters(enb, f, params, 0) < 0)
        cause = NGAP_RN_INVALID_QOS_COMBINATION;
    else if (nu   ? !(nr_tmpl = nr_cell_5qi_template(nu->cell, f->five_qi))
             : nb ? nb_cell_find_qci_config(reinterpret_cast<const NbCell *>(c->cell_common),
                                            f->five_qi) < 0
                  : !cell_has_5qi(cell, f->five_qi))
        cause = NGAP_RN_NOT_SUPPORTED_5QI_VALUE;
    else if (!rides && (enb_ue_flow_drbs(c) + 1 > c->max_drb_count ||
                        !rbs_drb_ids_available(&c->rbs, flows_waiting_for_drb(c) + 1)))
        cause = NGAP_RN_INSUFFICIENT_UE_CAPABILITIES;
    else if (!rides && enb_erab_cell_full(c, flows_waiting_for_drb(c) + 1))
        cause = ho_state == HO_TARGET_WAITING ? (int)NG_RN_NO_RADIO_RESOURCES_IN_TARGET_CELL
                                              : (int)NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
    // An IMS voice flow of an NR UE needs the UE's IMS voice support, unless
    // its capabilities are still to come (the Initial Context Setup: the
    // reconfiguration checks it again once they are known).
    else if (nu && nr_tmpl->ims_dedicated_bearer && !nr_ue_ims_voice_supported(nu) &&
             !(ics && !nu->cap_complete))
        cause = NGAP_RN_INSUFFICIENT_UE_CAPABILITIES;
    else if (!nu && enb_qos_flow_gbr_alloc(c, f) < 0)
        cause = ho_state == HO_TARGET_WAITING ? (int)NG_RN_NO_RADIO_RESOURCES_IN_TARGET_CELL
                                              : (int)NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
    // -1 stands for success, so the test is for zero and above and a cause numbered zero still
    // counts as a failure. The failed flow stays on the session's list without a table slot, which
    // lets the response report it with its cause before freeing it.
    if (cause >= 0) {
        f->state = QOS_FLOW_STATE_FAILED;
        f->failure_cause = cause;
        return cause;
    }
    // On NR the rates are booked only after the checks have passed, since this step cannot refuse
    // and a failed flow must not be counted.
    if (nu)
        nr_flow_gbr_count(c, f);
    // From here on a lookup by QFI finds the flow, and a repeated item in the same request is
    // recognised as a duplicate.
    s->flows[qfi] = f;
    if (erab_id >= 0)
        f->erab_id = (uint8_t)erab_id;
    // The DSCP fills the upper six bits of the TOS byte, hence the factor 4: DSCP 46 becomes 184.
    // If the map has several entries for one 5QI, the last one wins.
    for (int k = 0; k < node->dscp_count; k++)
        if (node->dscp_map[k].qos_id == f->five_qi)
            f->tos = (int16_t)(node->dscp_map[k].dscp * 4);
    if (nr_tmpl)
        f->ims = nr_tmpl->ims_dedicated_bearer ? 1 : 0;
    else if (const LteDrbConfig *dc = cell ? cell_find_qci_drb_config(cell, f->five_qi) : nullptr)
        f->ims = dc->ims_dedicated_bearer ? 1 : 0;
    f->state = QOS_FLOW_STATE_ADMITTED;
    // The first flow admitted, in the order of the request, becomes the session's first flow. The
    // default DRB is chosen by this number later.
    if (!s->first_qfi)
        s->first_qfi = (uint8_t)qfi;
    return -1;
}

int
ngap_admit_new_flow(LteUeCtx *ue, PduSession *s, CnNode *node, int qfi,
                    const Ngap_QosFlowLevelQosParameters *params, int erab_id, QosFlow **out)
{
    return admit_new_flow(&ue->c, s, node, qfi, params, erab_id, 0, out);
}

template <typename T>
static const T *
tr_ie(const Ngap_PDUSessionResourceSetupRequestTransfer *tr, int id, const ASN1Type *t)
{
    return static_cast<const T *>(
            ngap_find_ie(reinterpret_cast<const ApIeList *>(&tr->protocolIEs), id, t));
}

// ngap_setup_pdu_session_qos_flows() for a UE of any kind.
static int
setup_qos_flows(const Ngap_PDUSessionResourceSetupRequestTransfer *tr, PduSession *s, CnNode *node,
                UECommon *c, int ics, int handover, NgapErrorReport *r)
{
    (void)handover;
    // Fills the session from the decoded transfer. On a failure it returns -1 with
    // s->failure_cause set, and the flows admitted so far stay on the session with their GBR
    // counted. They are given back when the failed session is freed, so the caller has to keep the
    // session in a state that leads there.
    EnbCtx *enb = c->enb;
    // Before the capability transfer (an Initial Context Setup) nothing is
    // known yet: a UE that reached the 5G core over E-UTRA supports NR PDCP.
    if (c->type != UE_TYPE_NR && lte_ue(c)->cap_info && !c->eutra_caps.pdcp_nr_present) {
        ue_ng_log(c, LOG_LEVEL_WARN, "UE does not declare supporting NR PDCP\n");
        s->failure_cause = NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
        return -1;
    }
    const auto *ul = tr_ie<Ngap_UPTransportLayerInformation>(
            tr, NG_IE_UL_NGU_UP_TNL_INFORMATION, asn1_type_ngap_UPTransportLayerInformation);
    // The address family of the base station's own GTP-U address tells which address to prefer
    // when the core sends both an IPv4 and an IPv6 one.
    const int prefer_v4 = enb->gtp_addr.ss_family == AF_INET;
    if (!ul) {
        ngap_report_missing(r, NG_IE_UL_NGU_UP_TNL_INFORMATION);
        s->failure_cause = NGAP_RN_UNSPECIFIED;
        return -1;
    }
    // An unusable endpoint is recorded twice: in the error report, with the IE that caused it, and
    // as the session's failure cause, which is what the setup answer carries.
    if (ul->choice != 0 ||
        ngap_get_gtp_endpoint(&s->ul_ep, &ul->u.gTPTunnel.transportLayerAddress,
                              &ul->u.gTPTunnel.gTP_TEID, prefer_v4, GTP_U_PORT) < 0) {
        r->cause_group = NGAP_CAUSE_PROTOCOL;
        r->cause_value = NGAP_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
        r->diag_present = r->ie_present = 1;
        r->ie_id = NG_IE_UL_NGU_UP_TNL_INFORMATION;
        r->ie_type_of_error = 0;
        s->failure_cause = NGAP_RN_UNSPECIFIED;
        return -1;
    }
    const auto *type = tr_ie<uint32_t>(tr, NG_IE_PDU_SESSION_TYPE, asn1_type_ngap_PDUSessionType);
    if (!type) {
        ngap_report_missing(r, NG_IE_PDU_SESSION_TYPE);
        s->failure_cause = NGAP_RN_UNSPECIFIED;
        return -1;
    }
    s->session_type = (int32_t)*type;
    // Types 0 to 2 are the IP kinds and 3 is Ethernet; a higher value gets no payload kind. The
    // downlink tunnel is created with this value later, so it must be set before the response is
    // built.
    s->payload_kind = (uint8_t)(*type <= 2   ? (int)GTP_U_PAYLOAD_IP
                                : *type == 3 ? (int)GTP_U_PAYLOAD_ETH
                                             : (int)GTP_U_PAYLOAD_NONE);
    const auto *flows = tr_ie<Ngap_QosFlowSetupRequestList>(tr, NG_IE_QOS_FLOW_SETUP_REQUEST_LIST,
                                                            asn1_type_ngap_QosFlowSetupRequestList);
    if (!flows || !flows->count) {
        ngap_report_missing(r, NG_IE_QOS_FLOW_SETUP_REQUEST_LIST);
        s->failure_cause = NGAP_RN_UNSPECIFIED;
        return -1;
    }
    int admitted = 0, last_cause = NGAP_RN_UNSPECIFIED;
    bool non_gbr = false;
    for (uint64_t i = 0; i < flows->count; i++) {
        const Ngap_QosFlowSetupRequestItem *it = &flows->elems[i];
        const int qfi = it->qosFlowIdentifier;
        // A QFI that this session has already admitted is passed over, so when the list repeats
        // one, the first admitted item holds.
        if (qfi >= 0 && qfi < PDU_SESSION_QFI_MAX && s->flows[qfi])
            continue;
        QosFlow *f = nullptr;
        const int cause = admit_new_flow(c, s, node, qfi, &it->qosFlowLevelQosParameters,
                                         it->e_RAB_ID_present ? it->e_RAB_ID : -1, ics, &f);
        // Without a record there is nothing that could carry the failure into the response, so the
        // loop goes on with the remaining flows.
        if (!f)
            continue;
        if (cause >= 0) {
            last_cause = cause;
            continue;
        }
        if (!f->gbr)
            non_gbr = true;
        admitted++;
    }
    // One admitted flow is enough for the session to go on, and the refused ones are listed as
    // failed in its response. With none admitted, the session fails with the cause of the last
    // refused flow.
    if (!admitted) {
        s->failure_cause = last_cause;
        return -1;
    }
    const auto *ambr = tr_ie<Ngap_PDUSessionAggregateMaximumBitRate>(
            tr, NG_IE_PDU_SESSION_AMBR, asn1_type_ngap_PDUSessionAggregateMaximumBitRate);
    // The session AMBR limits the non-GBR flows, so it becomes mandatory once one of them is
    // admitted. A session with GBR flows only may come without it.
    if (non_gbr && !ambr) {
        ngap_report_missing(r, NG_IE_PDU_SESSION_AMBR);
        s->failure_cause = NGAP_RN_INVALID_QOS_COMBINATION;
        return -1;
    }
    if (ambr &&
        (asn1_bigint_get_u64(&ambr->pDUSessionAggregateMaximumBitRateDL, &s->ambr_dl) < 0 ||
         asn1_bigint_get_u64(&ambr->pDUSessionAggregateMaximumBitRateUL, &s->ambr_ul) < 0)) {
        s->failure_cause = NGAP_RN_INVALID_QOS_COMBINATION;
        return -1;
    }
    // Without a security indication the session is ciphered and not integrity protected.
    s->ciphering_applied = 1;
    s->integrity_applied = 0;
    if (const auto *si = tr_ie<Ngap_SecurityIndication>(tr, NG_IE_SECURITY_INDICATION,
                                                        asn1_type_ngap_SecurityIndication)) {
        s->sec_indication = asn1_dup_value(asn1_type_ngap_SecurityIndication, si);
        s->sec_indication_type = asn1_type_ngap_SecurityIndication;
        const uint32_t ip =
                si->integrityProtectionIndication; // 0 required, 1 preferred, 2 not-needed
        if (ip != 2) {
            if (!si->maximumIntegrityProtectedDataRate_UL_present) {
                s->failure_cause = NGAP_RN_UE_MAX_INTEGRITY_PROTECTED_DATA_RATE_REASON;
                return -1;
            }
            // The downlink limit follows the uplink one unless the extension carries a value of
            // its own.
            uint32_t dl_rate = si->maximumIntegrityProtectedDataRate_UL;
            if (si->iE_Extensions_present)
                if (const auto *d = static_cast<const uint32_t *>(
                            ngap_find_ie(reinterpret_cast<const ApIeList *>(&si->iE_Extensions),
                                         NG_IE_MAX_INTEGRITY_DL,
                                         asn1_type_ngap_MaximumIntegrityProtectedDataRate)))
                    dl_rate = *d;
            // bitrate64kbs (0) limits integrity to sessions of at most 64 kbit/s.
            const bool rate_low =
                    (si->maximumIntegrityProtectedDataRate_UL == 0 && s->ambr_ul > 64000) ||
                    (dl_rate == 0 && s->ambr_dl > 64000);
            // An LTE UE with NR PDCP has no separate integrity capability here.
            if (ip == 1) {
                // Preferred integrity may be dropped, but the core must be told. With an uplink
                // limit of 0 and a session AMBR of 100 Mbit/s, rate_low is true, so
                // integrity_applied becomes 0 and the response reports it as not performed. Where
                // integrity is required, the same numbers fail the session below.
                s->report_sec_result = 1;
                s->integrity_applied = !rate_low;
            } else {
                if (rate_low) {
                    s->failure_cause = NGAP_RN_UE_MAX_INTEGRITY_PROTECTED_DATA_RATE_REASON;
                    return -1;
                }
                s->integrity_applied = 1;
            }
        }
        const uint32_t cp = si->confidentialityProtectionIndication;
        // Only the value 2, not needed, turns ciphering off. A value of 1, preferred, is applied
        // as well and also asks for the result to be reported.
        s->ciphering_applied = cp != 2;
        if (cp == 1)
            s->report_sec_result = 1;
    }
    return 0;
}

int
ngap_setup_pdu_session_qos_flows(const Ngap_PDUSessionResourceSetupRequestTransfer *tr,
                                 PduSession *s, CnNode *node, LteUeCtx *ue, int ics, int handover,
                                 NgapErrorReport *r)
{
    return setup_qos_flows(tr, s, node, &ue->c, ics, handover, r);
}

/* ---- Setup ---- */

static int
decode_transfer(Ngap_PDUSessionResourceSetupRequestTransfer **out, const ASN1OctetString *o)
{
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, o->buf, o->len,
                         nullptr) <= 0 ||
        !v) {
        // A failed decode may still leave a value behind, which is freed here. After a success the
        // caller owns the result and has to free it.
        if (v)
            asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, v);
        return -1;
    }
    *out = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(v);
    return 0;
}

// The slice must be offered under the UE's own tracking area: one and the same entry has to match
// both. If a cell lists TAC 1 with slice A and TAC 2 with slice B, a UE in TAC 1 is refused slice
// B although the cell offers it elsewhere.
int
ue_cell_supports_s_nssai(UECommon *ue, const LteSnssai *s)
{
    if (ue->type == UE_TYPE_NR) {
        // An NR UE: the PLMN information entries of its cell with its TAC.
        const NrUeCtx *nu = nr_ue(ue);
        for (int e = 0; e < nu->cell->plmn_count; e++)
            if ((uint32_t)nu->cell->plmn_list[e].tac == nu->tac &&
                lte_snssai_list_has(s, &nu->cell->plmn_list[e].nssai))
                return 1;
        return 0;
    }
    const CellCommon *cell = ue->cell_common;
    const uint32_t tac =
            ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT ? lte_ue(ue)->tac_5gc : 0;
    for (int e = 0; e < cell->plmn_5gc_count; e++)
        if ((uint32_t)cell->plmn_5gc[e].tac == tac &&
            lte_snssai_list_has(s, &cell->plmn_5gc[e].nssai))
            return 1;
    return 0;
}

// Returns 1 if the cell supports each slice in the list and stops at the first it does not. An
// entry that cannot be decoded is checked as an all-zero slice and not skipped. An empty list
// gives 1.
int
ue_cell_supports_allowed_nssai(UECommon *ue, const Ngap_AllowedNSSAI *l)
{
    for (uint64_t i = 0; i < l->count; i++) {
        CnSnssai s;
        LteSnssai ls = {};
        if (ngap_get_s_nssai(&s, &l->elems[i].s_NSSAI) == 0) {
            ls.sst = s.sst;
            ls.sd_present = s.has_sd;
            ls.sd = s.sd;
        }
        if (!ue_cell_supports_s_nssai(ue, &ls))
            return 0;
    }
    return 1;
}

// One session item of a setup (Initial Context Setup or PDU Session
// Resource Setup): state 1 when set up, 2 failed, 3 duplicate.
static void
setup_one(UECommon *c, CnNode *node, int id, const Ngap_S_NSSAI *snssai, const ASN1OctetString *nas,
          const ASN1OctetString *transfer, int ics, NgapErrorReport *r)
{
    // An existing session is not set up again. If it is NEW and has flows, it comes from an
    // earlier procedure and is answered as a duplicate. In another state it was named earlier in
    // this same request, and the result of the first item stands. This distinction works only if
    // the marks were reset before the list is processed.
    if (PduSession *old = enb_pdu_session_find(c, id)) {
        if (old->state == PDU_SESSION_STATE_NEW && !list_empty(&old->flow_list))
            old->state = PDU_SESSION_STATE_DUPLICATE;
        return;
    }
    PduSession *s = enb_pdu_session_alloc(c, id);
    if (!s)
        return;
    CnSnssai cs = {};
    LteSnssai ls = {};
    if (ngap_get_s_nssai(&cs, snssai) == 0) {
        ls.sst = cs.sst;
        ls.sd_present = cs.has_sd;
        ls.sd = cs.sd;
    }
    s->snssai = ls;
    // The session counts as failed until the last step succeeds. An early return thus leaves a
    // record that the response reports with its cause and then frees.
    s->state = PDU_SESSION_STATE_FAILED;
    if (!ue_cell_supports_s_nssai(c, &ls)) {
        ue_ng_log(c, LOG_LEVEL_WARN, "unsupported S-NSSAI, reject PDU session %d\n", id);
        s->failure_cause = NGAP_RN_SLICE_NOT_SUPPORTED;
        return;
    }
    if (nas)
        ng_copy_bytes(&s->nas_pdu, &s->nas_pdu_len, nas);
    Ngap_PDUSessionResourceSetupRequestTransfer *tr = nullptr;
    if (decode_transfer(&tr, transfer) < 0) {
        ue_ng_log(c, LOG_LEVEL_ERROR,
                  "PDUSessionResourceSetupRequestTransfer: ASN1 decode error\n");
        s->failure_cause = NGAP_RN_UNSPECIFIED;
        return;
    }
    // The error report for the transfer is local, so a bad transfer fails this one session through
    // its cause and does not turn into an error for the whole request.
    NgapErrorReport sub;
    memset(&sub, 0, sizeof(sub));
    if (setup_qos_flows(tr, s, node, c, ics, 0, &sub) == 0) {
        s->state = PDU_SESSION_STATE_SETUP;
        // The session enters the map only after a complete setup, since setup_qos_flows() is what
        // fills ul_ep. A failed session is thus not found by an Error Indication.
        ul_ep_enter(s);
    }
    // Nothing in the session may point into the decoded transfer after this. The QoS parameters
    // and the security indication were copied for that reason.
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, tr);
    (void)r;
}

int
ngap_ics_setup_sessions(UECommon *c, CnNode *node, const Ngap_PDUSessionResourceSetupListCxtReq *l,
                        NgapErrorReport *r)
{
    // The reset has to come first, so that setup_one() can tell sessions of earlier procedures
    // from those of this list.
    ue_reset_pdu_session_marks(c);
    int n = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        const Ngap_PDUSessionResourceSetupItemCxtReq *it = &l->elems[i];
        setup_one(c, node, (int)it->pDUSessionID, &it->s_NSSAI,
                  it->nAS_PDU_present ? &it->nAS_PDU : nullptr,
                  &it->pDUSessionResourceSetupRequestTransfer, 1, r);
        if (PduSession *s = enb_pdu_session_find(c, (int)it->pDUSessionID))
            n += s->state == PDU_SESSION_STATE_SETUP;
    }
    return n;
}

// Returns 1 when the request has been queued, and the caller then has to stop; 0 tells it to
// handle the request now. The message is copied because the queue entry outlives this call.
int
ue_defer_pdu_session_request(LteUeCtx *ue, const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    // An NB-IoT UE waits only for a running procedure; an LTE UE also for
    // a handover.
    const bool handover = ue->c.type == UE_TYPE_LTE && ue->ho_state != HO_NONE;
    if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NONE && !handover)
        return 0;
    CnProcQueueEntry *q = ue_add_pending_cn_proc(&ue->c, CN_PROC_KIND_NGAP);
    if (!q)
        return 0;
    q->ngap_pdu = asn1_dup_value(asn1_type_ngap_NGAP_PDU, pdu);
    q->stream = stream;
    ue_ng_log(ue, LOG_LEVEL_DEBUG, "PDU session request deferred\n");
    return 1;
}

// Sends a queued request through the normal receive function again. It is checked afresh against
// the UE's present state and can even be deferred once more, which shows as -1. The three
// procedures handled are those that use ue_defer_pdu_session_request(). An NR UE or one without a
// core node gives -1 as well.
int
enb_ngap_replay_pdu(UECommon *c, const void *v, uint16_t stream)
{
    const auto *pdu = static_cast<const Ngap_NGAP_PDU *>(v);
    if (!pdu || (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT) || !lte_ue(c)->cn_node)
        return -1;
    CnNode *node = lte_ue(c)->cn_node;
    switch (pdu->u.initiatingMessage.procedureCode) {
    case NG_PROC_PDU_SESSION_SETUP:
        return enb_recv_ngap_pdu_session_resource_setup_request(c->enb, node, pdu, stream);
    case NG_PROC_PDU_SESSION_RELEASE:
        return enb_recv_ngap_pdu_session_resource_release_command(c->enb, node, pdu, stream);
    case NG_PROC_PDU_SESSION_MODIFY:
        return enb_recv_ngap_pdu_session_resource_modify_request(c->enb, node, pdu, stream);
    default:
        return -1;
    }
}

// The radio-network cause of every answer while the UE is the source of a
// handover.
static int
ngap_handover_cause(const LteUeCtx *ue)
{
    // Callers ask for this cause only when ue_leaving() holds, so an intra-node handover does not
    // get here from them. A kind without a cause of its own gets the general radio failure.
    switch (ue->ho_type) {
    case HO_TYPE_NG:
        return ue->ho_inter_system ? NG_RN_NG_INTER_SYSTEM_HANDOVER_TRIGGERED
                                   : NG_RN_NG_INTRA_SYSTEM_HANDOVER_TRIGGERED;
    case HO_TYPE_XN:
        return NG_RN_XN_HANDOVER_TRIGGERED;
    default:
        return NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
    }
}

// The UE is the source of a handover towards another node.
static bool
ue_leaving(const LteUeCtx *ue)
{
    // During an intra-node handover the UE stays with this base station, so a request can wait for
    // its end. In a handover to another node it would wait for a UE that goes away, which is why
    // such requests are refused.
    return ue->ho_state == HO_SOURCE_ONGOING && ue->ho_type != HO_TYPE_INTRA;
}

// The encoded transfer holding only a radio-network cause.
template <typename T>
static void
encode_cause_transfer(ASN1OctetString *out, const ASN1Type *type, int cause)
{
    // Zeroing the value leaves its optional parts absent. T may be a transfer type whose cause
    // member is a cause choice. The encoded buffer passes to @p out and belongs to the message
    // that contains it.
    T t;
    memset(&t, 0, sizeof(t));
    t.cause.choice = NGAP_CAUSE_RADIO_NETWORK;
    t.cause.u.radioNetwork = (uint32_t)cause;
    uint8_t *buf = nullptr;
    const int64_t n = asn1_aper_encode(&buf, type, &t);
    TVK_ASSERT(n >= 0);
    out->buf = buf;
    out->len = (uint64_t)n;
}

// The setup response failing every session of @p l with @p cause.
static int
setup_rejected(UECommon *c, const Ngap_PDUSessionResourceSetupListSUReq *l, int cause)
{
    // Works from the request list alone and creates no session records. A refused request
    // therefore leaves the marks of a procedure that is still running untouched.
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_PDU_SESSION_SETUP,
                                      asn1_type_ngap_PDUSessionResourceSetupResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 1);
    auto *fl = static_cast<Ngap_PDUSessionResourceFailedToSetupListSURes *>(
            ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_SU_RES,
                        asn1_type_ngap_PDUSessionResourceFailedToSetupListSURes, 1));
    // If the list IE could not be added the loop does not run, and a failed growth ends it early.
    // The response is sent either way with the items it has.
    for (uint64_t i = 0; fl && i < l->count; i++) {
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&fl->elems), sizeof(*fl->elems),
                             &fl->capacity, fl->count + 1, 1) < 0)
            break;
        auto *it = &fl->elems[fl->count++];
        it->pDUSessionID = l->elems[i].pDUSessionID;
        encode_cause_transfer<Ngap_PDUSessionResourceSetupUnsuccessfulTransfer>(
                &it->pDUSessionResourceSetupUnsuccessfulTransfer,
                asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, cause);
    }
    return ue_ngap_send(c, pdu);
}

int
enb_send_ngap_pdu_session_setup_rejected(LteUeCtx *ue,
                                         const Ngap_PDUSessionResourceSetupListSUReq *l)
{
    return setup_rejected(&ue->c, l,
                          ue_leaving(ue) ? ngap_handover_cause(ue)
                                         : NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE);
}

// QoS flows the new sessions of a setup request ask for (their transfers
// decoded in advance; undecodable ones count none).
static int
setup_request_flow_count(UECommon *c, const Ngap_PDUSessionResourceSetupListSUReq *l)
{
    int n = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        // A session the UE already has will be answered as a duplicate and needs no new DRB, so
        // its flows are not counted.
        if (enb_pdu_session_find(c, (int)l->elems[i].pDUSessionID))
            continue;
        Ngap_PDUSessionResourceSetupRequestTransfer *tr = nullptr;
        if (decode_transfer(&tr, &l->elems[i].pDUSessionResourceSetupRequestTransfer) < 0)
            continue;
        if (const auto *f = tr_ie<Ngap_QosFlowSetupRequestList>(
                    tr, NG_IE_QOS_FLOW_SETUP_REQUEST_LIST, asn1_type_ngap_QosFlowSetupRequestList))
            n += (int)f->count;
        asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, tr);
    }
    return n;
}

// The DRB identities a request needs are not there: an intra-cell handover
// renews them and the request waits behind it (1); otherwise the request is
// refused, and the UE released when it could take a reconfiguration (0).
static int
ngap_drb_ids_exhausted(LteUeCtx *ue, const Ngap_NGAP_PDU *pdu, uint16_t stream,
                       const Ngap_PDUSessionResourceSetupListSUReq *setup,
                       const Ngap_PDUSessionResourceModifyListModReq *modify)
{
    UECommon *c = &ue->c;
    auto reject = [&] {
        if (setup)
            enb_send_ngap_pdu_session_setup_rejected(ue, setup);
        else
            enb_send_ngap_pdu_session_modify_rejected(ue, modify);
    };
    // A UE that is being removed or is not connected can take neither a handover nor a new
    // release, so the request is only refused.
    if (ue_is_being_removed(c) || c->state != UE_STATE_CONNECTED) {
        reject();
        return 0;
    }
    ue_ng_log(ue, LOG_LEVEL_INFO,
              "no more unused DRB id left, trigger an intra cell HO or release connection\n");
    // The order of these conditions matters. The handover has to be started before the deferral,
    // because the request is queued only while a procedure or a handover is running. Without
    // active security, on a cell that is not LTE, or when either step fails, control falls through
    // to the refusal and the release.
    if (ue->security_active && c->cell_common->type == CELL_TYPE_LTE &&
        intra_enb_handover(ue, reinterpret_cast<LteCell *>(c->cell_common), 0) == 0 &&
        ue_defer_pdu_session_request(ue, pdu, stream))
        return 1;
    reject();
    enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                   NGAP_RN_RELEASE_DUE_TO_NGRAN_GENERATED_REASON);
    return 0;
}

static void
refuse(CnNode *node, const UECommon *c, uint16_t stream, const NgapErrorReport *r, const char *what)
{
    // Once the UE is known, the error goes out on that UE's own stream; otherwise it uses the
    // stream the message came in on.
    ng_log(node, 1, "%s", what);
    enb_send_ngap_error_indication(node, c ? ue_ng_stream(c) : stream, r);
}

static void
refuse(CnNode *node, const LteUeCtx *ue, uint16_t stream, const NgapErrorReport *r,
       const char *what)
{
    refuse(node, ue ? &ue->c : nullptr, stream, r, what);
}

// An NR UE takes a session request only between procedures: its requests
// are not queued (the core-network procedure queue holds those of the LTE
// contexts), so one that comes while a bearer procedure or a handover runs
// is refused.
static bool
nr_ue_busy(const NrUeCtx *nu)
{
    // This is the NR counterpart of ue_defer_pdu_session_request(): the same two conditions are
    // looked at, but the caller answers with a refusal where the other queues.
    return nu->cn_bearer_proc_type != CN_BEARER_PROC_NONE || nu->ho_state != 0;
}

// The UE-AMBR and the pending NAS PDU of a 5GC UE of either kind.
static void
ue_set_ambr(UECommon *c, uint64_t dl, uint64_t ul)
{
    if (c->type == UE_TYPE_NR) {
        nr_ue(c)->ambr_dl = dl;
        nr_ue(c)->ambr_ul = ul;
    } else {
        lte_ue(c)->ambr_dl = dl;
        lte_ue(c)->ambr_ul = ul;
    }
}

static void
ue_set_pending_nas(UECommon *c, const ASN1OctetString *nas)
{
    if (c->type == UE_TYPE_NR)
        ng_copy_bytes(&nr_ue(c)->ng_pending_nas, &nr_ue(c)->ng_pending_nas_len, nas);
    else
        ng_copy_bytes(&lte_ue(c)->ng_pending_nas, &lte_ue(c)->ng_pending_nas_len, nas);
}

// The running bearer procedure of a 5GC UE of either kind.
static void
ue_set_ng_bearer_proc(UECommon *c, int proc)
{
    if (c->type == UE_TYPE_NR)
        nr_ue(c)->cn_bearer_proc_type = proc;
    else
        ue_set_cn_bearer_proc(c, proc);
}

void
ngap_ue_update_ambr(UECommon *c)
{
    if (c->type == UE_TYPE_NR)
        nr_ue_update_ambr(nr_ue(c), nr_ue(c)->ambr_dl, nr_ue(c)->ambr_ul);
    else
        ue_update_ambr(lte_ue(c));
}

// Returns -1 when the request was queued for later and 0 when it was dealt with, which includes a
// refusal. The checks for a leaving or busy UE and for free DRB identities all come before the
// marks are reset. Until then no session record changes, so a request that is refused or deferred
// does not disturb what is running.
int
enb_recv_ngap_pdu_session_resource_setup_request(EnbCtx *enb, CnNode *node,
                                                 const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    TVK_ASSERT(node->type == CN_TYPE_AMF || node->type == CN_TYPE_AMF_NG_ENB);
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_PDU_SESSION_SETUP, 0, 0);
    uint64_t amf;
    uint32_t ran;
    const auto *l = ng_ie<Ngap_PDUSessionResourceSetupListSUReq>(
            pdu, NG_IE_PDU_SESSION_RES_SETUP_SU_REQ,
            asn1_type_ngap_PDUSessionResourceSetupListSUReq);
    UECommon *c = ngap_get_ue_common(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE ID\n");
    // The missing list is reported only for a UE that was found. If the lookup failed, the report
    // it filled in has to stand.
    if (c && (!l || !l->count))
        ngap_report_missing(&r, NG_IE_PDU_SESSION_RES_SETUP_SU_REQ);
    if (!c || !l || !l->count) {
        refuse(node, c, stream, &r, "ignoring PDU session resource setup request\n");
        return 0;
    }
    NrUeCtx *nu = c->type == UE_TYPE_NR ? nr_ue(c) : nullptr;
    LteUeCtx *ue = nu ? nullptr : lte_ue(c);
    if (nu) {
        if (nr_ue_busy(nu)) {
            setup_rejected(c, l, NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE);
            return 0;
        }
    } else {
        // This test must come before the deferral, which would otherwise queue the request behind
        // the very handover that takes the UE away.
        if (ue_leaving(ue)) {
            enb_send_ngap_pdu_session_setup_rejected(ue, l);
            return 0;
        }
        if (ue_defer_pdu_session_request(ue, pdu, stream))
            return -1;
    }
    // The identities are checked for the request as a whole before a single record exists, so
    // running out of them does not leave it half carried out.
    if (!rbs_drb_ids_available(&c->rbs, setup_request_flow_count(c, l))) {
        if (ue)
            return ngap_drb_ids_exhausted(ue, pdu, stream, l, nullptr) ? -1 : 0;
        // The intra-cell handover that would renew the DRB identities of an
        // NR UE is not built: the request is refused and the UE released.
        setup_rejected(c, l, NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE);
        if (!ue_is_being_removed(c) && c->state == UE_STATE_CONNECTED) {
            ue_ng_log(c, LOG_LEVEL_INFO,
                      "no more unused DRB id left, trigger an intra cell HO or release "
                      "connection\n");
            enb_trig_connection_release_nr(c, NGAP_CAUSE_RADIO_NETWORK,
                                           NGAP_RN_RELEASE_DUE_TO_NGRAN_GENERATED_REASON);
        }
        return 0;
    }
    ue_reset_pdu_session_marks(c);
    if (const auto *a = ng_ie<Ngap_UEAggregateMaximumBitRate>(
                pdu, NG_IE_UE_AMBR, asn1_type_ngap_UEAggregateMaximumBitRate)) {
        uint64_t dl = 0, ul = 0;
        // An AMBR of zero in both directions is refused, while zero in one direction is accepted.
        // The check stands before the sessions are created, so that the whole request can still be
        // dropped.
        if (ngap_get_ue_ambr(a, &dl, &ul) < 0 || (!dl && !ul)) {
            r.cause_group = NGAP_CAUSE_PROTOCOL;
            r.cause_value = NGAP_PROT_SEMANTIC_ERROR;
            r.diag_present = r.ie_present = 1;
            r.ie_criticality = 1;
            r.ie_id = NG_IE_UE_AMBR;
            r.ie_type_of_error = 0;
            refuse(node, c, stream, &r, "ignoring PDU session resource setup request\n");
            return 0;
        }
        ue_set_ambr(c, dl, ul);
    }
    int set_up = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        const Ngap_PDUSessionResourceSetupItemSUReq *it = &l->elems[i];
        setup_one(c, node, (int)it->pDUSessionID, &it->s_NSSAI,
                  it->pDUSessionNAS_PDU_present ? &it->pDUSessionNAS_PDU : nullptr,
                  &it->pDUSessionResourceSetupRequestTransfer, 0, &r);
        PduSession *s = enb_pdu_session_find(c, (int)it->pDUSessionID);
        // A list item counts when its session is set up at this point. Only whether the sum is
        // zero matters afterwards.
        set_up += s && s->state == PDU_SESSION_STATE_SETUP;
    }
    const auto *nas = ng_ie<ASN1OctetString>(pdu, NG_IE_NAS_PDU, asn1_type_ngap_NAS_PDU);
    // One session set up is enough to start a reconfiguration, and the answer then waits for it.
    // The procedure must be set before the reconfiguration is requested, because
    // ue_drb_config_5gc() decides by it which DRBs to add or release. The NAS PDU is stored so
    // that it can travel in the same message.
    if (set_up) {
        if (nas)
            ue_set_pending_nas(c, nas);
        ue_set_ng_bearer_proc(c, CN_BEARER_PROC_PDU_SESSION_SETUP);
        enb_send_rrc_reconfiguration(c, RRC_RECONF_CN_BEARERS);
        return 0;
    }
    // With no session set up there is no reconfiguration to carry the NAS PDU, so it is sent by
    // itself. The response with the failures goes out at once, and the queued procedures get their
    // turn because none was started here.
    if (nas && nas->len)
        ue_queue_dl_dcch(c, nas->buf, (int)nas->len, 0);
    ngap_send_pdu_session_resource_setup_response(c);
    enb_ue_run_pending_cn_procs(c);
    return 0;
}

/* ---- Transfers ---- */

int
enb_build_ngap_pdu_session_resource_setup_response_transfer(ASN1OctetString *out, UECommon *c,
                                                            PduSession *s)
{
    GtpuInstance *gtp = ue_gtp(c);
    // The tunnel is created once and kept for the life of the session, and its TEID is what the
    // core sends downlink data to. session_established() looks at it, so a session answered here
    // survives the reset of the marks that follows. If there is no tunnel, the TEID sent is 0.
    if (!s->dl_tunnel && gtp)
        s->dl_tunnel = gtp_u_tunnel_new(gtp, s, lte_enb_send_nr, pdu_session_dl_end_marker,
                                        s->payload_kind, 0, 0);
    Ngap_PDUSessionResourceSetupResponseTransfer t;
    memset(&t, 0, sizeof(t));
    Ngap_QosFlowPerTNLInformation *q = &t.dLQosFlowPerTNLInformation;
    q->uPTransportLayerInformation.choice = 0;
    ngap_set_gtp_endpoint(&q->uPTransportLayerInformation.u.gTPTunnel.transportLayerAddress,
                          &q->uPTransportLayerInformation.u.gTPTunnel.gTP_TEID, &c->enb->gtp_addr,
                          s->dl_tunnel ? s->dl_tunnel->teid : 0);
    QosFlow *f, *ft;
    int failed = 0;
    list_for_each_entry(f, &s->flow_list, link)
    {
        // A flow that is not admitted by now counts as failed, including one that passed admission
        // but got no bearer later.
        if (f->state == QOS_FLOW_STATE_ADMITTED) {
            Ngap_AssociatedQosFlowList *l = &q->associatedQosFlowList;
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                 &l->capacity, l->count + 1, 1) == 0)
                l->elems[l->count++].qosFlowIdentifier = f->qfi;
        } else {
            failed++;
        }
    }
    if (failed) {
        t.qosFlowFailedToSetupList_present = 1;
        Ngap_QosFlowListWithCause *l = &t.qosFlowFailedToSetupList;
        // This second pass frees the failed flows while it lists them. A flow is freed even when
        // the list cannot grow, so afterwards only admitted flows remain in the session.
        list_for_each_entry_safe(f, ft, &s->flow_list, link)
        {
            if (f->state == QOS_FLOW_STATE_ADMITTED)
                continue;
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                 &l->capacity, l->count + 1, 1) == 0) {
                Ngap_QosFlowWithCauseItem *it = &l->elems[l->count++];
                it->qosFlowIdentifier = f->qfi;
                it->cause.choice = NGAP_CAUSE_RADIO_NETWORK;
                it->cause.u.radioNetwork = (uint32_t)f->failure_cause;
            }
            enb_qos_flow_free(s, f);
        }
    }
    // In the result 0 means performed and 1 means not performed. The flag is cleared so that the
    // outcome is reported once.
    if (s->report_sec_result) {
        t.securityResult_present = 1;
        t.securityResult.integrityProtectionResult = s->integrity_applied ? 0 : 1;
        t.securityResult.confidentialityProtectionResult = s->ciphering_applied ? 0 : 1;
        s->report_sec_result = 0;
    }
    uint8_t *buf = nullptr;
    const int64_t len =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, &t);
    // The struct itself is on the stack, so only the lists inside it are freed. The encoded bytes
    // are a separate buffer that passes to @p out.
    asn1_free_contents(asn1_type_ngap_PDUSessionResourceSetupResponseTransfer, &t);
    TVK_ASSERT(len >= 0);
    out->buf = buf;
    out->len = (uint64_t)len;
    return 0;
}

// Building the transfer also settles the session. A failed one is freed here, so the caller must
// not touch it afterwards and must walk the list with the safe iterator. A duplicate keeps its
// flows and returns to NEW, because it is the older session that is still in use.
int
ngap_build_setup_unsuccessful_transfer(ASN1OctetString *out, UECommon *, PduSession *s)
{
    Ngap_PDUSessionResourceSetupUnsuccessfulTransfer t;
    memset(&t, 0, sizeof(t));
    t.cause.choice = NGAP_CAUSE_RADIO_NETWORK;
    t.cause.u.radioNetwork = s->state == PDU_SESSION_STATE_DUPLICATE
                                     ? (uint32_t)NGAP_RN_MULTIPLE_PDU_SESSION_ID_INSTANCES
                                     : (uint32_t)s->failure_cause;
    uint8_t *buf = nullptr;
    const int64_t len =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupUnsuccessfulTransfer, &t);
    TVK_ASSERT(len >= 0);
    out->buf = buf;
    out->len = (uint64_t)len;
    if (s->state == PDU_SESSION_STATE_FAILED)
        enb_pdu_session_free(s, 1);
    else
        s->state = PDU_SESSION_STATE_NEW;
    return 0;
}

int
enb_send_ngap_pdu_session_resource_setup_response(LteUeCtx *ue)
{
    return ngap_send_pdu_session_resource_setup_response(&ue->c);
}

int
enb_send_ngap_pdu_session_resource_setup_response_nr(NrUeCtx *ue)
{
    return ngap_send_pdu_session_resource_setup_response(&ue->c);
}

// Sorts the sessions by state: SETUP goes to the list of successes, FAILED and DUPLICATE go to the
// list of failures, and others are passed over as not part of the request. Each list IE is added
// when its first item turns up, so an empty list is not sent.
int
ngap_send_pdu_session_resource_setup_response(UECommon *c)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_PDU_SESSION_SETUP,
                                      asn1_type_ngap_PDUSessionResourceSetupResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 1);
    ngap_ue_update_ambr(c);
    Ngap_PDUSessionResourceSetupListSURes *ok = nullptr;
    Ngap_PDUSessionResourceFailedToSetupListSURes *failed = nullptr;
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        if (s->state == PDU_SESSION_STATE_SETUP) {
            if (!ok)
                ok = static_cast<Ngap_PDUSessionResourceSetupListSURes *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_SETUP_SU_RES,
                                    asn1_type_ngap_PDUSessionResourceSetupListSURes, 1));
            if (ok && asn1_seq_of_grow(reinterpret_cast<void **>(&ok->elems), sizeof(*ok->elems),
                                       &ok->capacity, ok->count + 1, 1) == 0) {
                auto *it = &ok->elems[ok->count++];
                it->pDUSessionID = s->id;
                // This call creates the session's tunnel, and so it must come before the reset at
                // the end. The reset frees sessions that have neither a tunnel nor a DRB.
                enb_build_ngap_pdu_session_resource_setup_response_transfer(
                        &it->pDUSessionResourceSetupResponseTransfer, c, s);
            }
        } else if (s->state == PDU_SESSION_STATE_FAILED ||
                   s->state == PDU_SESSION_STATE_DUPLICATE) {
            if (!failed)
                failed = static_cast<Ngap_PDUSessionResourceFailedToSetupListSURes *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_FAILED_TO_SETUP_SU_RES,
                                    asn1_type_ngap_PDUSessionResourceFailedToSetupListSURes, 1));
            if (failed &&
                asn1_seq_of_grow(reinterpret_cast<void **>(&failed->elems), sizeof(*failed->elems),
                                 &failed->capacity, failed->count + 1, 1) == 0) {
                auto *it = &failed->elems[failed->count++];
                it->pDUSessionID = s->id;
                ngap_build_setup_unsuccessful_transfer(
                        &it->pDUSessionResourceSetupUnsuccessfulTransfer, c, s);
            }
        }
    }
    // Sessions that were reported as set up return to NEW here, which lets a later request
    // recognise them as existing.
    ue_reset_pdu_session_marks(c);
    return ue_ngap_send(c, pdu);
}

// Turns sessions that are still marked as set up but have no bearer into failed ones, then ends
// the running procedure with the answer that belongs to it. A session with at least one bearer is
// kept as set up and can still be reported as a success.
void
enb_ngap_nr_bearer_proc_failed(NrUeCtx *nu)
{
    UECommon *c = &nu->c;
    // A session of the procedure that got no DRB fails with the cause of its
    // last failed flow.
    PduSession *s;
    // Session ids are eight bits wide, so 256 entries are enough for a UE whose ids are unique.
    uint8_t ids[256];
    int n = 0;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP)
            continue;
        bool kept = false;
        // This cause holds when no flow carries one of its own, for example when the flows are
        // still admitted and merely lack their bearer.
        int cause = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        const QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->drb)
                kept = true;
            else if (f->state == QOS_FLOW_STATE_FAILED)
                cause = f->failure_cause;
        }
        if (kept)
            continue;
        s->state = PDU_SESSION_STATE_FAILED;
        s->failure_cause = cause;
        if (n < 256)
            ids[n++] = s->id;
    }
    switch (nu->cn_bearer_proc_type) {
    case CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP: {
        if (CnNode *node = ngap_ue_node(c)) {
            NgapErrorReport r;
            ngap_report_init(&r, NG_PROC_INITIAL_CONTEXT_SETUP, 0, 0);
            uint64_t amf = 0;
            const uint32_t ran = (uint32_t)c->enb_ue_id;
            // The report stores the addresses of amf and ran, not their values. Both variables
            // must stay in scope until the failure message has been built. If the AMF has given no
            // id yet, the pointer is left as ngap_report_init() set it.
            if (ngap_ue_amf_id(c, &amf))
                r.amf_ue_id = &amf;
            r.ran_ue_id = &ran;
            r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
            r.cause_value = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
            enb_send_ngap_initial_context_setup_failure(node, ue_ng_stream(c), &r, ids, n);
        }
        // The AMF releases the UE context, and the sessions with it; until
        // then they stay failed (the next procedure's reset frees them).
        break;
    }
    case CN_BEARER_PROC_PDU_SESSION_SETUP:
        // The response frees the failed sessions.
        ngap_send_pdu_session_resource_setup_response(c);
        break;
    default:
        break;
    }
}

/* ---- Release ---- */

int
enb_recv_ngap_pdu_session_resource_release_command(EnbCtx *enb, CnNode *node,
                                                   const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    TVK_ASSERT(node->type == CN_TYPE_AMF || node->type == CN_TYPE_AMF_NG_ENB);
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_PDU_SESSION_RELEASE, 0, 0);
    uint64_t amf;
    uint32_t ran;
    const auto *l = ng_ie<Ngap_PDUSessionResourceToReleaseListRelCmd>(
            pdu, NG_IE_PDU_SESSION_RES_TO_RELEASE_REL_CMD,
            asn1_type_ngap_PDUSessionResourceToReleaseListRelCmd);
    UECommon *c = ngap_get_ue_common(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE\n");
    if (c && (!l || !l->count))
        ngap_report_missing(&r, NG_IE_PDU_SESSION_RES_TO_RELEASE_REL_CMD);
    if (!c || !l || !l->count) {
        refuse(node, c, stream, &r, "ignoring PDU session resource release command\n");
        return 0;
    }
    if (c->type == UE_TYPE_NR) {
        // Not queued for an NR UE (see nr_ue_busy()): the AMF hears of the
        // clash and may send the command again.
        if (nr_ue_busy(nr_ue(c))) {
            r.cause_group = NGAP_CAUSE_RADIO_NETWORK;
            r.cause_value = NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE;
            refuse(node, c, stream, &r, "ignoring PDU session resource release command\n");
            return 0;
        }
    } else if (ue_defer_pdu_session_request(lte_ue(c), pdu, stream)) {
        return -1;
    }
    // Earlier marks have to go before the list is processed, because SETUP is used below for the
    // sessions of this command and the response picks them by it.
    ue_reset_pdu_session_marks(c);
    bool had = false;
    for (uint64_t i = 0; i < l->count; i++) {
        const int id = (int)l->elems[i].pDUSessionID;
        PduSession *s = enb_pdu_session_find(c, id);
        if (s) {
            had = true;
            QosFlow *f;
            // For this procedure ue_qos_flow_leaves() looks at the session's state alone. The flow
            // state matters once the marks are reset without a release: a flow with a bearer then
            // returns to admitted.
            list_for_each_entry(f, &s->flow_list, link) f->state = QOS_FLOW_STATE_RELEASE;
        } else {
            // An id the UE does not have gets an empty placeholder, so that the response can list
            // it as released like the others. The response frees it again.
            s = enb_pdu_session_alloc(c, id);
        }
        // In a release, SETUP means that the session is held by this command. Both the choice of
        // DRBs to remove and the response select by it.
        if (s)
            s->state = PDU_SESSION_STATE_SETUP;
    }
    const auto *nas = ng_ie<ASN1OctetString>(pdu, NG_IE_NAS_PDU, asn1_type_ngap_NAS_PDU);
    // Real sessions have bearers to take from the UE, so the answer waits for the reconfiguration.
    // If only placeholders were named there is nothing to change on the radio, and the answer
    // follows at once.
    if (had) {
        if (nas)
            ue_set_pending_nas(c, nas);
        ue_set_ng_bearer_proc(c, CN_BEARER_PROC_PDU_SESSION_RELEASE);
        enb_send_rrc_reconfiguration(c, RRC_RECONF_CN_BEARERS);
        return 0;
    }
    if (nas && nas->len)
        ue_queue_dl_dcch(c, nas->buf, (int)nas->len, 0);
    ngap_send_pdu_session_resource_release_response(c);
    return 0;
}

int
enb_send_ngap_pdu_session_resource_release_response(LteUeCtx *ue)
{
    return ngap_send_pdu_session_resource_release_response(&ue->c);
}

int
enb_send_ngap_pdu_session_resource_release_response_nr(NrUeCtx *ue)
{
    return ngap_send_pdu_session_resource_release_response(&ue->c);
}

// Lists the sessions held by the release and frees each with its bearers in the same pass. A
// reconfiguration that names these DRBs must therefore have been built before this runs. A session
// is freed even if the list could not take its id.
int
ngap_send_pdu_session_resource_release_response(UECommon *c)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_PDU_SESSION_RELEASE,
                                      asn1_type_ngap_PDUSessionResourceReleaseResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, c, 1);
    Ngap_PDUSessionResourceReleasedListRelRes *l = nullptr;
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP)
            continue;
        if (!l)
            l = static_cast<Ngap_PDUSessionResourceReleasedListRelRes *>(
                    ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_RELEASED_REL_RES,
                                asn1_type_ngap_PDUSessionResourceReleasedListRelRes, 1));
        if (l && asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                  &l->capacity, l->count + 1, 1) == 0) {
            auto *it = &l->elems[l->count++];
            it->pDUSessionID = s->id;
            // The transfer has no content to report, but the item still needs an encoded one, so a
            // zeroed struct is encoded.
            Ngap_PDUSessionResourceReleaseResponseTransfer tr;
            memset(&tr, 0, sizeof(tr));
            uint8_t *buf = nullptr;
            const int64_t n = asn1_aper_encode(
                    &buf, asn1_type_ngap_PDUSessionResourceReleaseResponseTransfer, &tr);
            TVK_ASSERT(n >= 0);
            it->pDUSessionResourceReleaseResponseTransfer.buf = buf;
            it->pDUSessionResourceReleaseResponseTransfer.len = (uint64_t)n;
        }
        enb_pdu_session_free(s, 1);
    }
    ngap_add_user_location_info(ies, 1, c);
    // The AMBR is updated after the released sessions have left the UE's list.
    ngap_ue_update_ambr(c);
    // Reached when no session was marked for the release or none could be listed. The message is
    // not sent in that case, so it has to be freed here.
    if (!l) {
        ue_ng_log(c, LOG_LEVEL_ERROR, "empty PDUSessionResourceReleasedListRelRes\n");
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return -1;
    }
    return ue_ngap_send(c, pdu);
}

/* ---- Modify ---- */

template <typename T>
static const T *
mod_ie(const Ngap_PDUSessionResourceModifyRequestTransfer *tr, int id, const ASN1Type *t)
{
    return static_cast<const T *>(
            ngap_find_ie(reinterpret_cast<const ApIeList *>(&tr->protocolIEs), id, t));
}

static Ngap_PDUSessionResourceModifyRequestTransfer *
decode_modify_transfer(const ASN1OctetString *o)
{
    void *v = nullptr;
    if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, o->buf, o->len,
                         nullptr) <= 0 ||
        !v) {
        // As in decode_transfer(), whatever a failed decode left behind is freed. A null result
        // lets modify_one() fail the session.
        if (v)
            asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, v);
        return nullptr;
    }
    return static_cast<Ngap_PDUSessionResourceModifyRequestTransfer *>(v);
}

// Answers a modify request without applying it, and reads only the request list. The sessions keep
// their flows, bearers and marks, which matters because another procedure may be using them.
int
enb_send_ngap_pdu_session_modify_rejected(LteUeCtx *ue,
                                          const Ngap_PDUSessionResourceModifyListModReq *l)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_PDU_SESSION_MODIFY,
                                      asn1_type_ngap_PDUSessionResourceModifyResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, ue, 1);
    const int cause =
            ue_leaving(ue) ? ngap_handover_cause(ue) : NGAP_RN_INTERACTION_WITH_OTHER_PROCEDURE;
    auto *fl = static_cast<Ngap_PDUSessionResourceFailedToModifyListModRes *>(
            ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_FAILED_TO_MODIFY_MOD_RES,
                        asn1_type_ngap_PDUSessionResourceFailedToModifyListModRes, 1));
    for (uint64_t i = 0; fl && i < l->count; i++) {
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&fl->elems), sizeof(*fl->elems),
                             &fl->capacity, fl->count + 1, 1) < 0)
            break;
        auto *it = &fl->elems[fl->count++];
        it->pDUSessionID = l->elems[i].pDUSessionID;
        encode_cause_transfer<Ngap_PDUSessionResourceModifyUnsuccessfulTransfer>(
                &it->pDUSessionResourceModifyUnsuccessfulTransfer,
                asn1_type_ngap_PDUSessionResourceModifyUnsuccessfulTransfer, cause);
    }
    return ue_ngap_send(ue, pdu);
}

// New parameters for an existing flow. @return -1 when applied, else the
// radio-network cause of the failure
static int
modify_flow(LteUeCtx *ue, PduSession *s, QosFlow *f, const Ngap_QosFlowLevelQosParameters *p)
{
    UECommon *c = &ue->c;
    // The new parameters are decoded into a scratch flow, so a refused change leaves the real flow
    // exactly as it was. The null enb keeps a modification from being counted as a new flow with
    // this 5QI.
    QosFlow n;
    memset(&n, 0, sizeof(n));
    const int ok = ngap_get_qos_flow_parameters(nullptr, &n, p, 0);
    int cause = -1;
    // A decode that fails after the 5QI was read leaves that number in n, so equality here means
    // that the 5QI was right and the rest was not. A 5QI cannot be changed by a modification:
    // going from 9 to 1 is refused, and so is a change between GBR and non-GBR.
    if (ok < 0)
        cause = n.five_qi == f->five_qi ? NGAP_RN_INVALID_QOS_COMBINATION : NGAP_RN_UNSPECIFIED;
    else if (n.five_qi != f->five_qi)
        cause = NGAP_RN_UNSPECIFIED;
    else if (n.gbr != f->gbr)
        cause = NGAP_RN_INVALID_QOS_COMBINATION;
    if (cause >= 0) {
        if (n.qos_params)
            asn1_free_value(n.qos_params_type, n.qos_params);
        return cause;
    }
    // The old rates are given back before the new ones overwrite them; afterwards the amount that
    // was counted would be lost.
    if (flow_gbr_counted(s, f))
        ue_gbr_give_back(c, (int64_t)f->gfbr_ul, (int64_t)f->gfbr_dl);
    f->gbr_counted = 0;
    if (f->qos_params)
        asn1_free_value(f->qos_params_type, f->qos_params);
    // The copy of the parameters changes owner from the scratch flow to the real one, so n must
    // not be freed after this.
    f->qos_params = n.qos_params;
    f->qos_params_type = n.qos_params_type;
    f->priority_level = n.priority_level;
    f->avg_window = n.avg_window;
    f->arp_priority = n.arp_priority;
    f->preempt_cap = n.preempt_cap;
    f->preempt_vuln = n.preempt_vuln;
    f->reflective_qos = n.reflective_qos;
    f->mfbr_dl = n.mfbr_dl;
    f->mfbr_ul = n.mfbr_ul;
    f->gfbr_dl = n.gfbr_dl;
    f->gfbr_ul = n.gfbr_ul;
    // The new rates go into the totals and the mark is set again, which lets a later free or
    // change give back exactly these.
    if (f->gbr) {
        c->gbr_ul_bitrate += (int64_t)f->gfbr_ul;
        c->gbr_dl_bitrate += (int64_t)f->gfbr_dl;
        f->gbr_counted = 1;
        ue_update_ul_gbr_load(c);
        ue_update_dl_gbr_load(c);
    }
    // The downlink rates of a live bearer change at once on the base station's side, without a
    // message to the UE. A guaranteed rate of 128000 bit/s becomes 16 bytes per millisecond. A
    // flow without a bearer has nothing to adjust.
    if (f->drb) {
        RbBitrates br;
        memset(&br, 0, sizeof(br));
        br.mbr_enabled = f->gbr;
        br.mbr = flow_bytes_per_ms(f->mfbr_dl);
        br.gbr = flow_bytes_per_ms(f->gfbr_dl);
        br.duration = c->enb->rate_bucket_duration;
        rb_set_bitrates(f->drb, &br);
    }
    return -1;
}

// One item of a modify request. @return whether a flow was added, modified
// or released
static bool
modify_one(LteUeCtx *ue, CnNode *node, const Ngap_PDUSessionResourceModifyItemModReq *it,
           Ngap_PDUSessionResourceModifyRequestTransfer *tr)
{
    UECommon *c = &ue->c;
    const int id = (int)it->pDUSessionID;
    PduSession *s = enb_pdu_session_find(c, id);
    // An unknown id gets a placeholder whose only use is to carry the failure into the response,
    // which then frees it. Nothing changed for the UE, hence false.
    if (!s) {
        s = enb_pdu_session_alloc(c, id);
        if (s)
            s->state = PDU_SESSION_STATE_UNKNOWN;
        return false;
    }
    if (s->state != PDU_SESSION_STATE_NEW)
        return false; // named twice: the first item holds
    // The session counts as failed until the item has been worked through, so the early returns
    // below need no state of their own.
    s->state = PDU_SESSION_STATE_FAILED;
    s->failure_cause = NGAP_RN_UNSPECIFIED;
    // The request may repeat the session's slice but not change it. The differentiator is compared
    // only when both sides have one.
    if (it->iE_Extensions_present) {
        const auto *sn = static_cast<const Ngap_S_NSSAI *>(
                ngap_find_ie(reinterpret_cast<const ApIeList *>(&it->iE_Extensions), NG_IE_S_NSSAI,
                             asn1_type_ngap_S_NSSAI));
        CnSnssai cs;
        if (sn && (ngap_get_s_nssai(&cs, sn) < 0 || cs.sst != s->snssai.sst ||
                   cs.has_sd != s->snssai.sd_present || (cs.has_sd && cs.sd != s->snssai.sd))) {
            ue_ng_log(ue, LOG_LEVEL_WARN, "S-NSSAI change, reject PDU session %d modification\n",
                      id);
            s->failure_cause = NGAP_RN_SLICE_NOT_SUPPORTED;
            return false;
        }
    }
    if (!tr) {
        ue_ng_log(ue, LOG_LEVEL_ERROR,
                  "PDUSessionResourceModifyRequestTransfer: ASN1 decode error\n");
        return false;
    }
    if (const auto *ml = mod_ie<Ngap_UL_NGU_UP_TNLModifyList>(
                tr, NG_IE_UL_NGU_UP_TNL_MODIFY_LIST, asn1_type_ngap_UL_NGU_UP_TNLModifyList);
        ml && ml->count) {
        // Only the first entry of the list is used. The endpoint is decoded into a local variable,
        // so a bad one leaves the session's present endpoint in place. A good one has to be
        // entered in the map again because the map's key is derived from it.
        const Ngap_UPTransportLayerInformation *u = &ml->elems[0].uL_NGU_UP_TNLInformation;
        GtpEndpoint ep;
        memset(&ep, 0, sizeof(ep));
        if (u->choice != 0 ||
            ngap_get_gtp_endpoint(&ep, &u->u.gTPTunnel.transportLayerAddress,
                                  &u->u.gTPTunnel.gTP_TEID, c->enb->gtp_addr.ss_family == AF_INET,
                                  GTP_U_PORT) < 0)
            return false;
        s->ul_ep = ep;
        ul_ep_enter(s);
    }
    bool changed = false, item_failed = false;
    const auto *add = mod_ie<Ngap_QosFlowAddOrModifyRequestList>(
            tr, NG_IE_QOS_FLOW_ADD_OR_MODIFY_REQUEST_LIST,
            asn1_type_ngap_QosFlowAddOrModifyRequestList);
    for (uint64_t i = 0; add && i < add->count; i++) {
        const Ngap_QosFlowAddOrModifyRequestItem *q = &add->elems[i];
        const int qfi = q->qosFlowIdentifier;
        const Ngap_QosFlowLevelQosParameters *p =
                q->qosFlowLevelQosParameters_present ? &q->qosFlowLevelQosParameters : nullptr;
        // A QFI outside the table counts as a new flow, and admission then refuses it with a cause
        // of its own.
        QosFlow *f = qfi >= 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
        if (f && f->listed)
            continue;
        if (f) {
            f->listed = 1;
            // An item without QoS parameters succeeds but changes nothing on the radio, so by
            // itself it does not ask for a reconfiguration.
            const int cause = p ? modify_flow(ue, s, f, p) : -1;
            if (cause >= 0) {
                // The failed state only serves the answer. The flow keeps its old parameters and
                // its bearer, and modify_settle() returns it to admitted afterwards.
                f->state = QOS_FLOW_STATE_FAILED;
                f->failure_cause = cause;
                item_failed = true;
            } else {
                f->state = QOS_FLOW_STATE_ADMITTED;
                if (q->e_RAB_ID_present)
                    f->erab_id = (uint8_t)q->e_RAB_ID;
                changed |= p != nullptr;
            }
            continue;
        }
        QosFlow *nf = nullptr;
        const int cause = ngap_admit_new_flow(ue, s, node, qfi, p,
                                              q->e_RAB_ID_present ? q->e_RAB_ID : -1, &nf);
        if (!nf)
            continue;
        // The two marks have different readers: listed puts the flow into the response, and added
        // lets an aborted modification remove a flow the UE did not have before.
        nf->listed = 1;
        nf->added = 1;
        if (cause >= 0)
            item_failed = true;
        else
            changed = true;
    }
    // The releases come after the additions, so a flow named in both lists ends up released. An
    // unknown QFI is passed over without an error.
    if (const auto *rl = mod_ie<Ngap_QosFlowListWithCause>(tr, NG_IE_QOS_FLOW_TO_RELEASE_LIST,
                                                           asn1_type_ngap_QosFlowListWithCause)) {
        for (uint64_t i = 0; i < rl->count; i++) {
            const int qfi = rl->elems[i].qosFlowIdentifier;
            QosFlow *f = qfi >= 0 && qfi < PDU_SESSION_QFI_MAX ? s->flows[qfi] : nullptr;
            if (!f)
                continue;
            f->state = QOS_FLOW_STATE_RELEASE;
            changed = true;
        }
    }
    if (const auto *a = mod_ie<Ngap_PDUSessionAggregateMaximumBitRate>(
                tr, NG_IE_PDU_SESSION_AMBR, asn1_type_ngap_PDUSessionAggregateMaximumBitRate)) {
        uint64_t dl, ul;
        // Both rates must decode before either is stored, so a bad value leaves the old pair in
        // force.
        if (asn1_bigint_get_u64(&a->pDUSessionAggregateMaximumBitRateDL, &dl) == 0 &&
            asn1_bigint_get_u64(&a->pDUSessionAggregateMaximumBitRateUL, &ul) == 0) {
            s->ambr_dl = dl;
            s->ambr_ul = ul;
        }
    }
    // The NAS PDU is dropped only when some flow failed and nothing changed. A request without
    // flow items still delivers it.
    if ((changed || !item_failed) && it->nAS_PDU_present)
        ng_copy_bytes(&s->nas_pdu, &s->nas_pdu_len, &it->nAS_PDU);
    // The session succeeds as a whole even if some of its flows failed, because those are listed
    // with their causes inside its response transfer.
    s->state = PDU_SESSION_STATE_SETUP;
    return changed;
}

int
enb_recv_ngap_pdu_session_resource_modify_request(EnbCtx *enb, CnNode *node,
                                                  const Ngap_NGAP_PDU *pdu, uint16_t stream)
{
    TVK_ASSERT(node->type == CN_TYPE_AMF || node->type == CN_TYPE_AMF_NG_ENB);
    NgapErrorReport r;
    ngap_report_init(&r, NG_PROC_PDU_SESSION_MODIFY, 0, 0);
    uint64_t amf;
    uint32_t ran;
    const auto *l = ng_ie<Ngap_PDUSessionResourceModifyListModReq>(
            pdu, NG_IE_PDU_SESSION_RES_MODIFY_MOD_REQ,
            asn1_type_ngap_PDUSessionResourceModifyListModReq);
    LteUeCtx *ue = ngap_get_ue(enb, node, pdu, &amf, &ran, &r, "could not find RAN UE\n");
    if (ue && (!l || !l->count))
        ngap_report_missing(&r, NG_IE_PDU_SESSION_RES_MODIFY_MOD_REQ);
    if (!ue || !l || !l->count) {
        refuse(node, ue, stream, &r, "ignoring PDU session resource modify request\n");
        return 0;
    }
    if (ue_leaving(ue)) {
        enb_send_ngap_pdu_session_modify_rejected(ue, l);
        return 0;
    }
    // As in the setup request, -1 means that the message was queued and will be replayed from the
    // start.
    if (ue_defer_pdu_session_request(ue, pdu, stream))
        return -1;
    // The transfers of the known sessions, decoded in advance: the new QoS
    // flows they add need DRB identities.
    TvkVec<Ngap_PDUSessionResourceModifyRequestTransfer *> trs;
    // Entry i belongs to item i of the request. It stays null for an unknown session and for a
    // transfer that cannot be decoded, and modify_one() deals with both cases.
    trs.assign(l->count, nullptr);
    int new_flows = 0;
    for (uint64_t i = 0; i < l->count; i++) {
        PduSession *s = enb_pdu_session_find(&ue->c, (int)l->elems[i].pDUSessionID);
        if (!s)
            continue;
        trs[i] = decode_modify_transfer(&l->elems[i].pDUSessionResourceModifyRequestTransfer);
        const auto *add = trs[i] ? mod_ie<Ngap_QosFlowAddOrModifyRequestList>(
                                           trs[i], NG_IE_QOS_FLOW_ADD_OR_MODIFY_REQUEST_LIST,
                                           asn1_type_ngap_QosFlowAddOrModifyRequestList)
                                 : nullptr;
        for (uint64_t k = 0; add && k < add->count; k++) {
            // A QFI outside the table is counted as new although admission will refuse it. The
            // number of identities asked for is thus an upper estimate.
            const int qfi = add->elems[k].qosFlowIdentifier;
            // An NB-IoT session carries its new flows on its DRB.
            new_flows += ue->c.type != UE_TYPE_NBIOT &&
                         (qfi < 0 || qfi >= PDU_SESSION_QFI_MAX || !s->flows[qfi]);
        }
    }
    auto free_trs = [&] {
        for (auto *t : trs)
            if (t)
                asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, t);
    };
    if (!rbs_drb_ids_available(&ue->c.rbs, new_flows)) {
        // The decoded transfers are freed before the request is put off or refused, because a
        // replay decodes its own from the copied message.
        free_trs();
        return ngap_drb_ids_exhausted(ue, pdu, stream, nullptr, l) ? -1 : 0;
    }
    ue_reset_pdu_session_marks(ue);
    bool changed = false;
    // The |= operator does not cut the evaluation short, so the later items are still processed
    // after the first one reported a change.
    for (uint64_t i = 0; i < l->count; i++)
        changed |= modify_one(ue, node, &l->elems[i], trs[i]);
    free_trs();
    if (changed) {
        ue_set_cn_bearer_proc(&ue->c, CN_BEARER_PROC_PDU_SESSION_MODIFY);
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_CN_BEARERS);
        // A change of rates only, with no NAS PDU, has nothing to tell the
        // UE: answered now.
        if (ue_find_rrc_reconf_transaction(&ue->c, RRC_RECONF_CN_BEARERS))
            return 0;
    }
    PduSession *s;
    // No reconfiguration is under way to carry these NAS PDUs, so they are sent by themselves.
    // This has to happen before the response, whose reset of the marks discards stored PDUs.
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type == CN_BEARER_AMF && s->state == PDU_SESSION_STATE_SETUP && s->nas_pdu &&
            s->nas_pdu_len > 0) {
            ue_queue_dl_dcch(&ue->c, s->nas_pdu, s->nas_pdu_len, 0);
            tvk_free(s->nas_pdu);
            s->nas_pdu = nullptr;
            s->nas_pdu_len = 0;
        }
    }
    enb_send_ngap_pdu_session_resource_modify_response(ue);
    enb_ue_run_pending_cn_procs(&ue->c);
    return 0;
}

// PDUSessionResourceModifyResponseTransfer of a modified session: the flows
// of the request that were added or modified, and those that failed.
static void
build_modify_response_transfer(ASN1OctetString *out, PduSession *s)
{
    Ngap_PDUSessionResourceModifyResponseTransfer t;
    memset(&t, 0, sizeof(t));
    QosFlow *f;
    list_for_each_entry(f, &s->flow_list, link)
    {
        // Flows the request did not name are left out. A named flow that is being released goes
        // into neither list, since its state is neither admitted nor failed.
        if (!f->listed)
            continue;
        if (f->state == QOS_FLOW_STATE_ADMITTED) {
            Ngap_QosFlowAddOrModifyResponseList *l = &t.qosFlowAddOrModifyResponseList;
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                 &l->capacity, l->count + 1, 1) == 0) {
                l->elems[l->count++].qosFlowIdentifier = f->qfi;
                t.qosFlowAddOrModifyResponseList_present = 1;
            }
        } else if (f->state == QOS_FLOW_STATE_FAILED) {
            Ngap_QosFlowListWithCause *l = &t.qosFlowFailedToAddOrModifyList;
            if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                 &l->capacity, l->count + 1, 1) == 0) {
                Ngap_QosFlowWithCauseItem *it = &l->elems[l->count++];
                it->qosFlowIdentifier = f->qfi;
                it->cause.choice = NGAP_CAUSE_RADIO_NETWORK;
                it->cause.u.radioNetwork = (uint32_t)f->failure_cause;
                t.qosFlowFailedToAddOrModifyList_present = 1;
            }
        }
    }
    uint8_t *buf = nullptr;
    const int64_t len =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceModifyResponseTransfer, &t);
    // The flow lists in t are freed once they are encoded; only the encoded buffer lives on in @p
    // out.
    asn1_free_contents(asn1_type_ngap_PDUSessionResourceModifyResponseTransfer, &t);
    TVK_ASSERT(len >= 0);
    out->buf = buf;
    out->len = (uint64_t)len;
}

// After the answer: released flows and failed new ones go, failed modified
// ones stay as they were; the first QFI follows; a session left without
// flows goes.
static bool
settle_goes(const PduSession *s, const QosFlow *f)
{
    // A released flow goes in every case. A failed one goes only if it has neither a bearer nor a
    // table slot, which is the case for a new flow that was refused. An older flow whose change
    // failed still has its slot and stays.
    return f->state == QOS_FLOW_STATE_RELEASE ||
           (f->state == QOS_FLOW_STATE_FAILED && !f->drb &&
            !(f->qfi < PDU_SESSION_QFI_MAX && s->flows[f->qfi] == f));
}

static void
modify_settle(PduSession *s)
{
    QosFlow *f, *ft;
    list_for_each_entry_safe(f, ft, &s->flow_list, link)
    {
        // This is read before the flow is freed. When the first flow goes, first_qfi moves to the
        // head of the list, and if that flow leaves as well, its own turn moves it on. With flows
        // 1, 2 and 3 and the first two released, first_qfi goes from 1 to 2 to 3.
        const bool was_first = f->qfi == s->first_qfi;
        if (settle_goes(s, f)) {
            // An NB-IoT session's one DRB stays with a flow that stays.
            if (f->drb && s->ue && s->ue->type == UE_TYPE_NBIOT) {
                QosFlow *g;
                list_for_each_entry(g, &s->flow_list, link)
                {
                    // The bearer is handed to a flow that remains, and the leaving flow's pointer
                    // is cleared. When that flow is freed just after, it finds no bearer to
                    // release and does not count down the cell's DRB total.
                    if (g != f && !g->drb && !settle_goes(s, g)) {
                        g->drb = f->drb;
                        g->sdap_dl_header = 0;
                        f->drb = nullptr;
                        break;
                    }
                }
            }
            enb_qos_flow_free(s, f);
            if (was_first)
                s->first_qfi = list_empty(&s->flow_list)
                                       ? 0
                                       : list_first_entry(&s->flow_list, QosFlow, link)->qfi;
            continue;
        }
        // Flows that stay lose the marks of this request, including a failed state that was only
        // meant for the answer.
        f->state = QOS_FLOW_STATE_ADMITTED;
        f->listed = 0;
        f->added = 0;
    }
}

int
enb_send_ngap_pdu_session_resource_modify_response(LteUeCtx *ue)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, NG_PROC_PDU_SESSION_MODIFY,
                                      asn1_type_ngap_PDUSessionResourceModifyResponse, 0);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, ue, 1);
    Ngap_PDUSessionResourceModifyListModRes *ok = nullptr;
    Ngap_PDUSessionResourceFailedToModifyListModRes *failed = nullptr;
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        if (s->state == PDU_SESSION_STATE_SETUP) {
            if (!ok)
                ok = static_cast<Ngap_PDUSessionResourceModifyListModRes *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_MODIFY_MOD_RES,
                                    asn1_type_ngap_PDUSessionResourceModifyListModRes, 1));
            if (ok && asn1_seq_of_grow(reinterpret_cast<void **>(&ok->elems), sizeof(*ok->elems),
                                       &ok->capacity, ok->count + 1, 1) == 0) {
                auto *it = &ok->elems[ok->count++];
                it->pDUSessionID = s->id;
                build_modify_response_transfer(&it->pDUSessionResourceModifyResponseTransfer, s);
            }
            // The flows are settled after the transfer was built, because settling frees or resets
            // the very flows that the transfer reports.
            modify_settle(s);
            // A session whose last flow was released has no further use and goes with it.
            if (list_empty(&s->flow_list))
                enb_pdu_session_free(s, 1);
            else
                s->state = PDU_SESSION_STATE_NEW;
        } else if (s->state == PDU_SESSION_STATE_FAILED || s->state == PDU_SESSION_STATE_UNKNOWN) {
            if (!failed)
                failed = static_cast<Ngap_PDUSessionResourceFailedToModifyListModRes *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_FAILED_TO_MODIFY_MOD_RES,
                                    asn1_type_ngap_PDUSessionResourceFailedToModifyListModRes, 1));
            if (failed &&
                asn1_seq_of_grow(reinterpret_cast<void **>(&failed->elems), sizeof(*failed->elems),
                                 &failed->capacity, failed->count + 1, 1) == 0) {
                auto *it = &failed->elems[failed->count++];
                it->pDUSessionID = s->id;
                // An unknown id has its own cause. For a known session a handover towards another
                // node overrides the stored cause.
                const int cause = s->state == PDU_SESSION_STATE_UNKNOWN
                                          ? NGAP_RN_UNKNOWN_PDU_SESSION_ID
                                  : ue_leaving(ue) ? ngap_handover_cause(ue)
                                                   : s->failure_cause;
                encode_cause_transfer<Ngap_PDUSessionResourceModifyUnsuccessfulTransfer>(
                        &it->pDUSessionResourceModifyUnsuccessfulTransfer,
                        asn1_type_ngap_PDUSessionResourceModifyUnsuccessfulTransfer, cause);
            }
            if (s->state == PDU_SESSION_STATE_UNKNOWN) {
                enb_pdu_session_free(s, 1);
            } else {
                // A failed session may hold new flows that were refused or flows with leftover
                // marks, so it is settled like a successful one before it returns to NEW.
                modify_settle(s);
                s->state = PDU_SESSION_STATE_NEW;
            }
        }
    }
    ngap_add_user_location_info(ies, 1, ue);
    ue_update_ambr(ue);
    // The reset also frees NAS PDUs still stored in the sessions, so what had to reach the UE must
    // have been taken before this response.
    ue_reset_pdu_session_marks(ue);
    return ue_ngap_send(ue, pdu);
}

/* ---- Aborts ---- */

void
enb_ngap_abort_pdu_session_setup(LteUeCtx *ue, int answer)
{
    PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        // The state must change before the answer is built, since the response chooses between its
        // success and failure lists by state.
        if (s->type == CN_BEARER_AMF && s->state == PDU_SESSION_STATE_SETUP) {
            s->state = PDU_SESSION_STATE_FAILED;
            s->failure_cause = NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
        }
    }
    // The failed sessions go with their flows and DRBs: in the answer, or
    // when the marks are reset.
    if (answer)
        enb_send_ngap_pdu_session_resource_setup_response(ue);
}

void
enb_ngap_abort_pdu_session_modify(LteUeCtx *ue, int answer)
{
    PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        // Sessions that had already failed in this request are left with the cause they have.
        if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP)
            continue;
        QosFlow *f, *ft;
        list_for_each_entry_safe(f, ft, &s->flow_list, link)
        {
            if (f->added) {
                // The UE never took it: its DRB goes with it.
                enb_qos_flow_free(s, f);
                continue;
            }
            // A flow the modification was releasing stays; one it modified
            // keeps its new parameters.
            if (f->state == QOS_FLOW_STATE_RELEASE)
                f->state = QOS_FLOW_STATE_ADMITTED;
            f->listed = 0;
        }
        // first_qfi may still name an added flow that was just freed, which shows as an empty
        // slot. The head of the list then takes over, or 0 if no flow is left.
        if (s->first_qfi && !s->flows[s->first_qfi])
            s->first_qfi = list_empty(&s->flow_list)
                                   ? 0
                                   : list_first_entry(&s->flow_list, QosFlow, link)->qfi;
        // The answer will list the session as failed and then settle its flows. The loop above
        // must have turned releases back into admitted flows by then, or settling would free flows
        // the UE still uses.
        s->state = PDU_SESSION_STATE_FAILED;
        s->failure_cause = NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
        // The NAS PDU belongs to the modification that has ended, and keeping it would let a later
        // procedure send it.
        tvk_free(s->nas_pdu);
        s->nas_pdu = nullptr;
        s->nas_pdu_len = 0;
    }
    if (answer)
        enb_send_ngap_pdu_session_resource_modify_response(ue);
}

/* ---- Notify and the local release on a transport failure ---- */

int
enb_send_ngap_pdu_session_resource_notify(LteUeCtx *ue)
{
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(AP_INITIATING_MESSAGE, NG_PROC_PDU_SESSION_NOTIFY,
                                      asn1_type_ngap_PDUSessionResourceNotify, 1);
    if (!pdu)
        return -1;
    ApIeList *ies = ngap_pdu_ies(pdu);
    ngap_add_ue_ids(ies, ue, 0);
    Ngap_PDUSessionResourceNotifyList *nl = nullptr;
    Ngap_PDUSessionResourceReleasedListNot *rl = nullptr;
    // Becomes true once an item has actually been encoded into one of the two lists. It decides at
    // the end whether there is a message to send.
    bool any = false;
    PduSession *s, *t;
    list_for_each_entry_safe(s, t, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF || (s->state != PDU_SESSION_STATE_NOTIFY_FLOWS &&
                                         s->state != PDU_SESSION_STATE_NOTIFY_RELEASED))
            continue;
        bool keeps = false;
        QosFlow *f, *ft;
        // If no flow would remain, a session marked for flow release is reported as released as a
        // whole and not as a session with an empty flow list.
        list_for_each_entry(f, &s->flow_list, link) keeps |= f->state != QOS_FLOW_STATE_PREEMPTED;
        if (s->state == PDU_SESSION_STATE_NOTIFY_FLOWS && keeps) {
            Ngap_PDUSessionResourceNotifyTransfer tr;
            memset(&tr, 0, sizeof(tr));
            list_for_each_entry_safe(f, ft, &s->flow_list, link)
            {
                if (f->state != QOS_FLOW_STATE_PREEMPTED)
                    continue;
                Ngap_QosFlowListWithCause *l = &tr.qosFlowReleasedList;
                if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                     &l->capacity, l->count + 1, 1) == 0) {
                    Ngap_QosFlowWithCauseItem *it = &l->elems[l->count++];
                    it->qosFlowIdentifier = f->qfi;
                    it->cause.choice = NGAP_CAUSE_RADIO_NETWORK;
                    it->cause.u.radioNetwork = NGAP_RN_RELEASE_DUE_TO_PREEMPTION;
                    tr.qosFlowReleasedList_present = 1;
                }
                // The flow and its bearer go even if the list could not take it. The
                // reconfiguration that removes the DRB from the UE has to be built before this
                // function runs.
                enb_qos_flow_free(s, f);
            }
            if (!nl)
                nl = static_cast<Ngap_PDUSessionResourceNotifyList *>(
                        ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_NOTIFY_LIST,
                                    asn1_type_ngap_PDUSessionResourceNotifyList, 0));
            if (nl && asn1_seq_of_grow(reinterpret_cast<void **>(&nl->elems), sizeof(*nl->elems),
                                       &nl->capacity, nl->count + 1, 1) == 0) {
                auto *it = &nl->elems[nl->count++];
                it->pDUSessionID = s->id;
                uint8_t *buf = nullptr;
                const int64_t n = asn1_aper_encode(
                        &buf, asn1_type_ngap_PDUSessionResourceNotifyTransfer, &tr);
                TVK_ASSERT(n >= 0);
                it->pDUSessionResourceNotifyTransfer.buf = buf;
                it->pDUSessionResourceNotifyTransfer.len = (uint64_t)n;
                any = true;
            }
            asn1_free_contents(asn1_type_ngap_PDUSessionResourceNotifyTransfer, &tr);
            s->state = PDU_SESSION_STATE_NEW;
            continue;
        }
        if (!rl)
            rl = static_cast<Ngap_PDUSessionResourceReleasedListNot *>(
                    ngap_add_ie(ies, NG_IE_PDU_SESSION_RES_RELEASED_LIST_NOT,
                                asn1_type_ngap_PDUSessionResourceReleasedListNot, 1));
        if (rl && asn1_seq_of_grow(reinterpret_cast<void **>(&rl->elems), sizeof(*rl->elems),
                                   &rl->capacity, rl->count + 1, 1) == 0) {
            auto *it = &rl->elems[rl->count++];
            it->pDUSessionID = s->id;
            Ngap_PDUSessionResourceNotifyReleasedTransfer tr;
            memset(&tr, 0, sizeof(tr));
            // The state tells the two reasons apart: a session marked as released lost its
            // transport, while one that arrives here through its flows lost all of them to
            // pre-emption.
            if (s->state == PDU_SESSION_STATE_NOTIFY_RELEASED) {
                tr.cause.choice = NGAP_CAUSE_TRANSPORT;
                tr.cause.u.transport = NGAP_TRANSPORT_RESOURCE_UNAVAILABLE;
            } else {
                tr.cause.choice = NGAP_CAUSE_RADIO_NETWORK;
                tr.cause.u.radioNetwork = NGAP_RN_RELEASE_DUE_TO_PREEMPTION;
            }
            uint8_t *buf = nullptr;
            const int64_t n = asn1_aper_encode(
                    &buf, asn1_type_ngap_PDUSessionResourceNotifyReleasedTransfer, &tr);
            TVK_ASSERT(n >= 0);
            it->pDUSessionResourceNotifyReleasedTransfer.buf = buf;
            it->pDUSessionResourceNotifyReleasedTransfer.len = (uint64_t)n;
            any = true;
        }
        // The session is freed with its bearers after its id has been copied into the message.
        enb_pdu_session_free(s, 1);
    }
    ngap_add_user_location_info(ies, 1, ue);
    ue_update_ambr(ue);
    // Sessions and flows are already settled at this point, so only the unsent message is
    // discarded.
    if (!any) {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        return -1;
    }
    return ue_ngap_send(ue, pdu);
}

// Drops one session on the base station's own initiative and tells the core. It returns 1 while a
// reconfiguration is under way and 0 when there is nothing to wait for. An unknown session, a UE
// that is being removed and a UE whose release timer runs all give 0 without a change.
int
enb_ngap_release_session_local(LteUeCtx *ue, int id)
{
    UECommon *c = &ue->c;
    PduSession *s = enb_pdu_session_find(c, id);
    if (!s || ue_is_being_removed(c) || lte_timer_is_active(&c->release_timer))
        return 0;
    ue_reset_pdu_session_marks(ue);
    // The reset can free a session that was not established, so the pointer from before is no
    // longer valid. The new mark is also set after the reset, which would otherwise wipe it.
    if (!(s = enb_pdu_session_find(c, id)))
        return 0;
    s->state = PDU_SESSION_STATE_NOTIFY_RELEASED;
    // Its DRBs leave the UE in one reconfiguration; the AMF learns it from
    // the notification, which also frees the session.
    ue_set_cn_bearer_proc(c, CN_BEARER_PROC_RELEASE_WHOLE);
    // The reconfiguration comes before the notification. ue_drb_config_5gc() needs the session and
    // its bearers to list what the UE has to drop, and the notification frees both.
    enb_send_rrc_reconfiguration(c, RRC_RECONF_CN_BEARERS);
    enb_send_ngap_pdu_session_resource_notify(ue);
    if (ue_find_rrc_reconf_transaction(c, RRC_RECONF_CN_BEARERS))
        return 1;
    // No message went to the UE, so no completion will end the procedure, and it is ended here.
    ue_set_cn_bearer_proc(c, CN_BEARER_PROC_NONE);
    return 0;
}

// Finds the session by the endpoint that reported the error and queues its release. Queueing makes
// the release wait for its turn, so it does not cut into a running procedure or handover. NR UEs
// and endpoints without a session are ignored.
void
enb_ngap_ul_tunnel_error(void *opaque, const GtpEndpoint *ep)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    PduSession *s = enb_ngap_find_session_by_ul_ep(enb, ep);
    if (!s || !s->ue || (s->ue->type != UE_TYPE_LTE && s->ue->type != UE_TYPE_NBIOT))
        return;
    UECommon *c = s->ue;
    LteUeCtx *ue = lte_ue(c);
    ue_ng_log(ue, LOG_LEVEL_WARN, "GTP-U error indication for PDU session %d\n", s->id);
    // A session the running procedure holds is left to it.
    if (s->state != PDU_SESSION_STATE_NEW)
        return;
    ListHead *h = &ue->cn_proc_queue;
    // A null next pointer is a queue head that is still zero-filled, which must not be walked.
    // Otherwise one entry per session is enough, and repeated indications for the same tunnel add
    // no more.
    if (h->next) {
        CnProcQueueEntry *q;
        list_for_each_entry(q, h, link)
        {
            if (q->kind == CN_PROC_KIND_RELEASE_WHOLE && q->id == s->id)
                return;
        }
    }
    CnProcQueueEntry *q = ue_add_pending_cn_proc(c, CN_PROC_KIND_RELEASE_WHOLE);
    if (!q)
        return;
    q->id = s->id;
    // If nothing is running, no end of a procedure will come to start the queue, so it is started
    // here.
    if (ue_cn_bearer_proc(c) == CN_BEARER_PROC_NONE && ue->ho_state == HO_NONE)
        enb_ue_run_pending_cn_procs(c);
}

/* ---- DRBs of the QoS flows ---- */

static NrRrc_DRB_ToAddMod *
rbc_add_drb(NrRrc_RadioBearerConfig *rbc)
{
    NrRrc_DRB_ToAddModList *l = &rbc->drb_ToAddModList;
    // The returned pointer leads into the list's array. Adding another entry can move that array,
    // so an entry has to be completed before the next one is added.
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) < 0)
        return nullptr;
    rbc->drb_ToAddModList_present = 1;
    return &l->elems[l->count++];
}

template <typename L>
static void
list_append_u32(L *l, uint32_t v, uint32_t *present)
{
    // The present flag is set only together with a stored value, so a failed growth does not
    // announce an empty list.
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems), &l->capacity,
                         l->count + 1, 1) == 0) {
        l->elems[l->count++] = v;
        *present = 1;
    }
}

// One DRB for a flow: the LTE leg (RLC, logical channel) and the NR PDCP
// with SDAP in RadioBearerConfig 1. @return 1 when added
static int
drb_setup_flow(LteUeCtx *ue, PduSession *s, QosFlow *f, LteRrc_DRB_ToAddMod *entry,
               NrRrc_RadioBearerConfig *rbc, bool default_drb)
{
    UECommon *c = &ue->c;
    EnbCtx *enb = c->enb;
    const int lcid = rbs_alloc_lcid(&c->rbs);
    // With a secondary cell group the identity must be free on both nodes:
    // the DRBs moved there keep theirs.
    UECommon *peer = ue_get_nr_peer(c);
    const int drb_id = peer ? rbs_alloc_drb_id2(&c->rbs, &peer->rbs) : rbs_alloc_drb_id(&c->rbs);
    // A missing identity fails this flow only. The caller goes on with the others, and the
    // response reports the flow with its cause.
    if (lcid < 0 || drb_id < 0) {
        f->state = QOS_FLOW_STATE_FAILED;
        f->failure_cause = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        return 0;
    }
    const LteCell *cell = reinterpret_cast<const LteCell *>(c->cell_common);
    // Fills the LTE entry from the cell's template for the 5QI. Admission has checked that this
    // template exists, and its result is used further down without a test for null.
    const LteDrbConfig *dc = drb_init(cell->drb_config_count, cell->drb_config, entry, lcid, 0,
                                      drb_id, f->five_qi, c, nullptr, nullptr);
    // The E-UTRA PDCP gives way to the NR PDCP; no EPS bearer.
    asn1_free_contents(asn1_type_lte_rrc_PDCP_Config, &entry->pdcp_Config);
    memset(&entry->pdcp_Config, 0, sizeof(entry->pdcp_Config));
    entry->pdcp_Config_present = 0;
    entry->eps_BearerIdentity_present = 0;
    entry->eps_BearerIdentity = 0;
    NrRrc_DRB_ToAddMod *nr = rbc_add_drb(rbc);
    TVK_ASSERT(nr);
    nr->cnAssociation_present = 1;
    nr->cnAssociation.choice = 1;
    NrRrc_SDAP_Config *sd = &nr->cnAssociation.u.sdap_Config;
    sd->pdu_Session = s->id;
    sd->sdap_HeaderDL = 0; // present
    sd->sdap_HeaderUL = 0; // present
    sd->defaultDRB = default_drb ? 1 : 0;
    // The new DRB starts with exactly one flow mapped to it.
    list_append_u32(&sd->mappedQoS_FlowsToAdd, f->qfi, &sd->mappedQoS_FlowsToAdd_present);
    nr->drb_Identity = (uint32_t)drb_id;
    nr->pdcp_Config_present = 1;
    NrRrc_PDCP_Config *pc = &nr->pdcp_Config;
    pc->drb_present = 1;
    pc->drb.discardTimer_present = 1;
    pc->drb.discardTimer = 15; // infinity
    pc->drb.pdcp_SN_SizeUL_present = pc->drb.pdcp_SN_SizeDL_present = 1;
    // 12-bit numbers need sn-SizeLo-r15; a UE without it runs 18-bit ones.
    const bool sn18 = c->eutra_caps.pdcp_nr_present && !c->eutra_caps.pdcp_nr_sn_size_lo;
    pc->drb.pdcp_SN_SizeUL = pc->drb.pdcp_SN_SizeDL = sn18 ? 1 : 0; // len18bits : len12bits
    pc->drb.headerCompression.choice = 0;                           // notUsed
    // The integrity field is optional, and leaving it out means the DRB runs without integrity
    // protection. The decision was taken in setup_qos_flows().
    if (s->integrity_applied) {
        pc->drb.integrityProtection_present = 1;
        pc->drb.integrityProtection = 0;
    }
    pc->t_Reordering_present = 1;
    pc->t_Reordering = 8; // ms40
    DrbFillArgs args;
    memset(&args, 0, sizeof(args));
    args.rnd = enb->rnd;
    args.tx_fifo_size = dc->tx_fifo_size;
    args.ir_period = dc->ir_period;
    args.activity_mask = 3;
    args.mbr_duration = (uint16_t)enb->rate_bucket_duration;
    args.log = enb->log;
    RbParams rbp;
    // The local bearer is derived from the same two entries that are sent to the UE, so both sides
    // run with equal settings. Changes to the entries must therefore be made before this call.
    if (fill_rbp_from_drb_add(&rbp, entry, &args, nr) < 0)
        enb_fatal(enb, "fill_rbp_from_drb_add");
    // Uplink packets of this bearer reach the callback with the session as their opaque pointer,
    // not the single flow.
    rbp.deliver = pdu_session_ul_deliver_cb;
    rbp.deliver_opaque = s;
    // The limits are the downlink rates in bytes per millisecond: a guaranteed 256000 bit/s gives
    // 32. A non-GBR flow gets no limit of its own here.
    if (f->gbr) {
        rbp.mbr.mbr_enabled = 1;
        rbp.mbr.duration = enb->rate_bucket_duration;
        rbp.mbr.mbr = flow_bytes_per_ms(f->mfbr_dl);
        rbp.mbr.gbr = flow_bytes_per_ms(f->gfbr_dl);
    }
    Rb *rb = rb_alloc(&c->rbs, &rbp);
    if (!rb) {
        f->state = QOS_FLOW_STATE_FAILED;
        f->failure_cause = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        return 0;
    }
    f->drb = rb;
    // This count is the counterpart of the one taken back in flow_drop_drb(), and it goes together
    // with f->drb being set.
    c->cell_common->drb_count++;
    f->sdap_dl_header = 1;
    return 1;
}

// Answers whether the running procedure removes this flow, from the states the request handlers
// set. A release takes all flows of a session in SETUP, while in a modification the same session
// state takes only the flows marked for release. An unlisted procedure removes nothing.
int
ue_qos_flow_leaves(int proc, const PduSession *s, const QosFlow *f)
{
    if (s->type != CN_BEARER_AMF)
        return 0;
    switch (proc) {
    case CN_BEARER_PROC_PDU_SESSION_RELEASE:
        return s->state == PDU_SESSION_STATE_SETUP;
    case CN_BEARER_PROC_RELEASE_WHOLE:
        return s->state == PDU_SESSION_STATE_NOTIFY_RELEASED;
    case CN_BEARER_PROC_PDU_SESSION_MODIFY:
        return s->state == PDU_SESSION_STATE_SETUP && f->state == QOS_FLOW_STATE_RELEASE;
    case CN_BEARER_PROC_RELEASE_LISTED:
        // Flows the base station releases itself (pre-emption).
        return s->state == PDU_SESSION_STATE_NOTIFY_FLOWS && f->state == QOS_FLOW_STATE_PREEMPTED;
    default:
        return 0;
    }
}

// Flow @p f leaves the DRB it shares with @p stays: the DRB's entry in
// @p rbc (added once) changes its SDAP mapping only, with the flow in
// mappedQoS-FlowsToRelease.
static void
sdap_unmap_flow(NrRrc_RadioBearerConfig *rbc, const PduSession *s, const QosFlow *f,
                const QosFlow *stays)
{
    NrRrc_DRB_ToAddMod *d = nullptr;
    // The entry is looked up by DRB identity, so a second flow leaving the same DRB joins the
    // entry that the first one created.
    for (uint64_t i = 0; i < rbc->drb_ToAddModList.count; i++)
        if (rbc->drb_ToAddModList.elems[i].drb_Identity == f->drb->identity)
            d = &rbc->drb_ToAddModList.elems[i];
    if (!d) {
        d = rbc_add_drb(rbc);
        TVK_ASSERT(d);
        d->drb_Identity = f->drb->identity;
        d->cnAssociation_present = 1;
        d->cnAssociation.choice = 1; // sdap-Config
        NrRrc_SDAP_Config *sd = &d->cnAssociation.u.sdap_Config;
        sd->pdu_Session = s->id;
        // The entry repeats the header setting the bearer already runs with, which the staying
        // flow knows. A different value here would change the format of packets on a live bearer.
        sd->sdap_HeaderDL = stays->sdap_dl_header ? 0 : 1; // present / absent
        sd->sdap_HeaderUL = 0;                             // present
        // The session's default DRB stays its default one.
        bool dflt = false;
        const QosFlow *g;
        list_for_each_entry(g, &s->flow_list, link) dflt |=
                g->drb == f->drb && g->qfi == s->first_qfi;
        sd->defaultDRB = dflt ? 1 : 0;
    }
    // Taken afresh from d, so a found entry and a new one are extended in the same way.
    NrRrc_SDAP_Config *sd = &d->cnAssociation.u.sdap_Config;
    list_append_u32(&sd->mappedQoS_FlowsToRelease, f->qfi, &sd->mappedQoS_FlowsToRelease_present);
}

int
ue_drb_config_5gc(LteUeCtx *ue, UeRrcTransaction *, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
                  void **rbc1)
{
    UECommon *c = &ue->c;
    // The procedure selects the work: some add DRBs for admitted flows without one, and then the
    // flows that leave are looked for. On 0 the caller gets *rbc1 only if there is something to
    // send, and then owns it; otherwise *rbc1 is not written. -1 means that a procedure which
    // needed a DRB got none.
    const int proc = ue->cn_bearer_proc_type;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    auto *rbc = static_cast<NrRrc_RadioBearerConfig *>(
            asn1_new_value(asn1_type_nr_rrc_RadioBearerConfig));
    TVK_ASSERT(rbc);
    int n = 0;
    PduSession *s;
    QosFlow *f;
    const bool adds = proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP ||
                      proc == CN_BEARER_PROC_PDU_SESSION_SETUP ||
                      proc == CN_BEARER_PROC_PDU_SESSION_MODIFY;
    if (adds) {
        list_for_each_entry(s, &c->erab_list, link)
        {
            if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP)
                continue;
            // The first pass only counts, to size the array. The second uses the same conditions
            // and may add fewer, so the list gets added as its count and n as its capacity.
            list_for_each_entry(f, &s->flow_list, link) n +=
                    f->state == QOS_FLOW_STATE_ADMITTED && !f->drb;
        }
    }
    if (n > 0) {
        auto *elems = static_cast<LteRrc_DRB_ToAddMod *>(
                asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod)));
        TVK_ASSERT(elems);
        int added = 0;
        list_for_each_entry(s, &c->erab_list, link)
        {
            if (s->type != CN_BEARER_AMF || s->state != PDU_SESSION_STATE_SETUP)
                continue;
            // The session's default DRB is its first flow's, made with it.
            bool first = !session_established(s);
            list_for_each_entry(f, &s->flow_list, link)
            {
                if (f->state != QOS_FLOW_STATE_ADMITTED || f->drb)
                    continue;
                added += drb_setup_flow(ue, s, f, &elems[added], rbc,
                                        first && f->qfi == s->first_qfi);
                first = false;
            }
        }
        // A modification can go on without a new DRB, because it may still release or remap
        // others. For a setup there would be nothing to configure, so what was allocated is freed
        // and the caller is told.
        if (!added && proc != CN_BEARER_PROC_PDU_SESSION_MODIFY) {
            asn1_free(elems);
            asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
            return -1;
        }
        // A UE that can hold 15 or more DRBs gets the Release 15 list. The release list further
        // down follows the same limit, so both directions use the same generation of the IE.
        if (added && c->max_drb_count >= 15) {
            rr->drb_ToAddModList_r15_present = 1;
            rr->drb_ToAddModList_r15.elems = elems;
            rr->drb_ToAddModList_r15.count = (uint64_t)added;
            rr->drb_ToAddModList_r15.capacity = (uint64_t)n;
            r8->radioResourceConfigDedicated_present = 1;
        } else if (added) {
            rr->drb_ToAddModList_present = 1;
            rr->drb_ToAddModList.elems = elems;
            rr->drb_ToAddModList.count = (uint64_t)added;
            rr->drb_ToAddModList.capacity = (uint64_t)n;
            r8->radioResourceConfigDedicated_present = 1;
        } else {
            asn1_free(elems);
        }
    } else if (proc == CN_BEARER_PROC_PDU_SESSION_SETUP) {
        // In a setup, no flow waiting for a DRB means there is nothing to configure, which counts
        // as a failure here.
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
        return -1;
    }
    // DRBs that go on the LTE side: their LTE leg in the LTE list, their NR
    // PDCP here in the list of the LTE node. A DRB carried by the secondary
    // node is released in that node's configuration (enb_add_del_drb_config()),
    // only an LTE leg of it here. A DRB stays while a flow that does not leave
    // maps on it: only the SDAP mapping of the leaving flow goes.
    const bool r15 = c->max_drb_count >= 15;
    list_for_each_entry(s, &c->erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (!f->drb || !ue_qos_flow_leaves(proc, s, f))
                continue;
            const QosFlow *stays = nullptr;
            bool listed = false;
            const QosFlow *g;
            list_for_each_entry(g, &s->flow_list, link)
            {
                // Take flows 1 and 2 on one DRB. If only 2 leaves, 1 is found as staying and the
                // DRB is kept with a changed mapping. If both leave, neither stays and the DRB is
                // released.
                if (g != f && g->drb == f->drb && !ue_qos_flow_leaves(proc, s, g))
                    stays = g;
            }
            // Two leaving flows of one DRB release it once.
            list_for_each_entry(g, &s->flow_list, link)
            {
                if (g == f)
                    break;
                // Only flows earlier in the list count, so the first leaving flow releases the DRB
                // and the later ones find it already listed.
                listed |= g->drb == f->drb && ue_qos_flow_leaves(proc, s, g);
            }
            // The bearer set a DRB belongs to tells the node that carries it: the UE's own set
            // means the LTE side.
            const bool lte = f->drb->rbs == &c->rbs;
            if (stays) {
                // The SDAP mapping is changed here only if the bearer on the LTE side has the PDCP
                // entity.
                if (lte && f->drb->pdcp.entity)
                    sdap_unmap_flow(rbc, s, f, stays);
                continue;
            }
            if (listed)
                continue;
            // A DRB carried by the other node without a leg in the LTE set leaves nothing to
            // release in this message.
            if (!lte && !(f->drb2 && f->drb2->rbs == &c->rbs))
                continue;
            const uint32_t id = f->drb->identity;
            if (r15)
                list_append_u32(&rr->drb_ToReleaseList_r15, id, &rr->drb_ToReleaseList_r15_present);
            else
                list_append_u32(&rr->drb_ToReleaseList, id, &rr->drb_ToReleaseList_present);
            // The PDCP release is listed only for a DRB of the LTE side. For one with just a leg
            // here, the LTE list above is all that applies.
            if (lte)
                list_append_u32(&rbc->drb_ToReleaseList, id, &rbc->drb_ToReleaseList_present);
            r8->radioResourceConfigDedicated_present = 1;
        }
    }
    // Only a configuration with content is handed out. An empty one is freed, so that the
    // reconfiguration does not carry an empty container.
    if (rbc->drb_ToAddModList_present || rbc->drb_ToReleaseList_present) {
        *rbc1 = rbc;
        return 0;
    }
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
    return 0;
}

// Consumes the configuration whether or not the encoding works, so the caller must not free or
// reuse it. RRC uses unaligned PER, unlike the aligned form of the NGAP transfers above. An empty
// result counts as a failure.
int
ue_encode_rbc_5gc(void *rbc, ASN1OctetString *out)
{
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_RadioBearerConfig, rbc);
    asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc);
    if (n <= 0) {
        asn1_free(buf);
        return -1;
    }
    out->buf = buf;
    out->len = (uint64_t)n;
    return 0;
}

// Collects the addresses of the stored NAS pointers and lengths, not copies, so the caller can
// take the buffers and clear the fields in place. The PDU of the whole message comes first, then
// those of the sessions in list order. When @p max is reached, the remaining ones are not returned
// and stay stored.
int
ue_5gc_nas_pdu_slots(LteUeCtx *ue, uint8_t **pdus[], int32_t *lens[], int max)
{
    int n = 0;
    if (ue->ng_pending_nas && ue->ng_pending_nas_len > 0 && n < max) {
        pdus[n] = &ue->ng_pending_nas;
        lens[n++] = &ue->ng_pending_nas_len;
    }
    PduSession *s;
    list_for_each_entry(s, &ue->c.erab_list, link)
    {
        if (s->type == CN_BEARER_AMF && s->state == PDU_SESSION_STATE_SETUP && s->nas_pdu &&
            s->nas_pdu_len > 0 && n < max) {
            pdus[n] = &s->nas_pdu;
            lens[n++] = &s->nas_pdu_len;
        }
    }
    return n;
}
