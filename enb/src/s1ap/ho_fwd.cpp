// Handover data forwarding at the source: which bearers are forwarded, from
// which PDCP queues, to which of the target's tunnels, and the end of it;
// and the target's forwarding tunnels of an admitted E-RAB.
#include "enb/s1ap/s1_ho.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/network.h"

namespace
{

// Any missing link in the chain gives null, so callers may pass a bearer's drb pointer without
// testing it first; handover_clear_erabs and handover_clear_qos_flows rely on this.
PdcpEntity *
drb_pdcp(Rb *rb)
{
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

EnbNetwork *
ue_network(LteUeCtx *ue)
{
    return ue->c.enb ? ue->c.enb->net : nullptr;
}

// One iteration over @p pe towards @p ep: DL (the held SDUs, numbered when
// @p with_sn) or UL (the out-of-order SDUs). The context is the iteration's.
void
forward_one(EnbNetwork *net, PdcpEntity *pe, bool dl, const GtpEndpoint *ep, int tos,
            int payload_kind, const GtpuContainerInfo *cont, int with_sn)
{
    // Each call allocates its own context, so the DL and UL runs of one bearer share nothing. When
    // the allocation fails, this direction is left out and the caller is not told.
    auto *ctx = static_cast<ForwardCtx *>(tvk_malloc(sizeof(ForwardCtx)));
    if (!ctx)
        return;
    forward_ctx_init(ctx, net, ep, tos, payload_kind, cont);
    if (dl)
        pdcp_foreach_tx_packet(pe, forward_copy_packet, forward_flush, ctx, with_sn);
    else
        pdcp_foreach_rx_packet(pe, forward_copy_packet, forward_flush, ctx);
}

} // namespace

void
handover_forward_erabs(LteUeCtx *ue)
{
    TVK_ASSERT(!ue->c.cn_5gc);
    EnbNetwork *net = ue_network(ue);
    // Within LTE the held SDUs keep their PDCP numbers. Towards another system the number is left
    // off, because the target's PDCP does not continue this numbering.
    const int with_sn = ue->ho_inter_system ? 0 : 1;
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        // Bearers the target did not take (ho_released) and bearers without a radio bearer have no
        // queue to forward.
        if (e->type != CN_BEARER_MME || e->ho_released || !e->drb)
            continue;
        PdcpEntity *pe = drb_pdcp(e->drb);
        if (!pe)
            continue;
        if (e->fw_dl_avail) {
            // New packets from the core network are copied by the tunnel's
            // receive path from now on, after the ones held here.
            e->fw_active = 1;
            forward_one(net, pe, true, &e->fw_dl_ep, e->tos, e->payload_kind, nullptr, with_sn);
        }
        // The trailing 0 has no effect: forward_one hands with_sn on for DL only.
        if (e->fw_ul_avail)
            forward_one(net, pe, false, &e->fw_ul_ep, e->tos, e->payload_kind, nullptr, 0);
    }
}

void
handover_forward_qos_flows(LteUeCtx *ue)
{
    handover_forward_qos_flows_of(&ue->c, ue->ho_inter_system);
}

void
handover_forward_qos_flows_of(UECommon *c, int inter_system)
{
    TVK_ASSERT(c->cn_5gc);
    EnbNetwork *net = c->enb ? c->enb->net : nullptr;
    const int with_sn = inter_system ? 0 : 1;
    // Several flows can share one DRB, and its PDCP queue must go out once only. With QFI 1 and
    // QFI 5 both on DRB 3, the first flow sets bit 1 << 2 and the second finds it set and is
    // skipped, so the whole queue travels with the QFI of the first flow.
    uint32_t done_dl = 0, done_ul = 0; // by DRB identity - 1
    ListHead *l;
    for (l = c->erab_list.next; l && l != &c->erab_list; l = l->next) {
        // The list mixes E-RABs and PDU sessions. The type is read through Erab before the entry
        // is taken as a PduSession, so both structs must keep type and link at the same relative
        // position.
        if (container_of(l, Erab, link)->type != CN_BEARER_AMF)
            continue;
        PduSession *s = container_of(l, PduSession, link);
        if (s->ho_failed)
            continue;
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            if (f->ho_failed || !f->drb)
                continue;
            PdcpEntity *pe = drb_pdcp(f->drb);
            const int id = f->drb->identity;
            // An identity outside 1 to 32 gives no bit and the flow is skipped, which also keeps
            // the shift within the 32-bit word.
            const uint32_t bit = id >= 1 && id <= 32 ? 1u << (id - 1) : 0;
            if (!pe || !bit)
                continue;
            GtpuContainerInfo cont = {};
            cont.type = GTP_U_CONT_DL;
            cont.qfi = f->qfi;
            cont.ppi = -1;
            // A flow's own tunnel (fw_own) takes precedence over the tunnel of the session.
            if ((f->fw_dl || f->fw_own) && !(done_dl & bit)) {
                forward_one(net, pe, true, f->fw_own ? &f->fw_ep : &s->fw_ep, f->tos,
                            s->payload_kind, &cont, with_sn);
                done_dl |= bit;
            }
            if ((f->fw_ul || f->fw_ul_own) && !(done_ul & bit)) {
                forward_one(net, pe, false, f->fw_ul_own ? &f->fw_ul_ep : &s->fw_ul_ep, f->tos,
                            s->payload_kind, &cont, 0);
                done_ul |= bit;
            }
        }
    }
}

void
handover_clear_erabs(LteUeCtx *ue)
{
    TVK_ASSERT(!ue->c.cn_5gc);
    Erab *e;
    list_for_each_entry(e, &ue->c.erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            continue;
        // Cleared before the flush, so that the tunnel's receive path stops copying new packets
        // first. It is cleared for E-RABs without a DRB as well.
        e->fw_active = 0;
        if (PdcpEntity *pe = drb_pdcp(e->drb))
            pdcp_flush_forwarded(pe);
    }
}

void
handover_clear_qos_flows(LteUeCtx *ue)
{
    TVK_ASSERT(ue->c.cn_5gc);
    ListHead *l;
    for (l = ue->c.erab_list.next; l && l != &ue->c.erab_list; l = l->next) {
        if (container_of(l, Erab, link)->type != CN_BEARER_AMF)
            continue;
        PduSession *s = container_of(l, PduSession, link);
        QosFlow *f;
        list_for_each_entry(f, &s->flow_list, link)
        {
            f->fw_dl = 0;
            f->fw_own = 0;
            // Flows that share a DRB flush the same entity again, once per flow.
            if (PdcpEntity *pe = drb_pdcp(f->drb))
                pdcp_flush_forwarded(pe);
        }
    }
}

/* ---- Target ---- */

int
erab_open_fw_tunnels(UECommon *ue, Erab *e, int dl, int ul)
{
    EnbNetwork *net = ue->enb ? ue->enb->net : nullptr;
    if (!net || !net->gtp)
        return -1;
    // A tunnel that is already open is kept, so a repeated call does not replace it and its TEID
    // stays valid for the peer.
    if (dl && !e->tunnel[1]) {
        e->tunnel[1] =
                gtp_u_tunnel_new(net->gtp, e, erab_dl_fw_rx, nullptr, e->bearer_type, 0, 0);
        if (!e->tunnel[1])
            return -1;
    }
    // The UL forwarding tunnel is opened only beside a DL one. If it fails, the DL tunnel stays in
    // tunnel[1] and remains the E-RAB's to release.
    if (ul && e->tunnel[1] && !e->tunnel[2]) {
        e->tunnel[2] =
                gtp_u_tunnel_new(net->gtp, e, erab_ul_fw_rx, nullptr, e->bearer_type, 0, 0);
        if (!e->tunnel[2])
            return -1;
    }
    return 0;
}
