// User-plane tunnel callbacks: downlink delivery of E-RABs and PDU sessions
// to their radio bearers, the forwarding copies and End Markers towards a
// handover target, the target's forwarded receive paths and the source's
// PDCP packet copying.
#include "enb/s1ap/tunnel_cb.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/msg_list.h"
#include "network/network.h"

#include <string.h>

namespace
{

EnbNetwork *
ue_net(const UECommon *ue)
{
    return ue && ue->enb ? ue->enb->net : nullptr;
}

// Queues one G-PDU (data non-null) or End Marker (data null) to @p ep on the
// network's pending list, which the flush step hands to "GTP_TX".
void
queue_to_endpoint(EnbNetwork *net, const GtpEndpoint *ep, const uint8_t *data, int len, int tos,
                  int payload_kind, const GtpuContainerInfo *cont)
{
    if (!net || !net->gtp || ep->addr_len <= 0 || ep->addr_len > GTP_U_ADDR_MAX)
        return;
    GtpuTxPacket *t = gtp_u_tx_packet_new(data, data ? len : 0,
                                          (const struct sockaddr *)&ep->addr, ep->addr_len,
                                          ep->teid);
    if (!t)
        return;
    t->end_marker = data ? 0 : 1;
    t->tos = (int16_t)tos;
    t->payload_kind = (uint8_t)payload_kind;
    if (cont)
        t->cont = *cont;
    gtp_u_tx_queue(&net->gtp_tx, t);
}

// A PDCP packet holding the payload of a tunnel packet, with @p prefix
// bytes (0 or 1) of @p prefix_byte in front; the tunnel packet is freed.
PacketBuf *
to_pdcp_packet(PacketBuf *p, int prefix, uint8_t prefix_byte)
{
    PacketBuf *q = pdcp_packet_new(nullptr, p->len + prefix);
    if (q) {
        if (prefix)
            q->data[0] = prefix_byte;
        if (p->len > 0)
            memcpy(q->data + prefix, p->data, (size_t)p->len);
    }
    tvk_free(p);
    return q;
}

PdcpEntity *
rb_pdcp_entity(Rb *rb)
{
    return rb && rb->pdcp.entity ? rb->pdcp.entity->entity : nullptr;
}

// The forwarding endpoint of a flow: its own when it is forwarded through
// it, else the session's; null when the flow is not forwarded.
const GtpEndpoint *
flow_fw_endpoint(const PduSession *s, const QosFlow *f)
{
    if (f->fw_own)
        return &f->fw_ep;
    if (f->fw_dl)
        return &s->fw_ep;
    return nullptr;
}

// The SDAP header byte of a downlink packet of @p f.
uint8_t
sdap_byte(const QosFlow *f, int rqi)
{
    return (uint8_t)((f->qfi & 0x3f) | (f->reflective_qos && rqi ? 0x40 : 0));
}

// 1 when a forwarded packet with a PDCP number is to be dropped because the
// UE's handover record keeps no forwarded numbers.
bool
drop_numbered_forward(const UECommon *ue, int pdcp_sn)
{
    if (pdcp_sn < 0 || !ue || ue->type != UE_TYPE_LTE)
        return false;
    return reinterpret_cast<const LteUeCtx *>(ue)->ho_fw_sn_discard != 0;
}

} // namespace

void
forward_ctx_init(ForwardCtx *ctx, EnbNetwork *net, const GtpEndpoint *ep, int tos,
                 int payload_kind, const GtpuContainerInfo *cont)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->net = net;
    ctx->ep = *ep;
    init_list_head(&ctx->list);
    ctx->tos = (int16_t)tos;
    ctx->payload_kind = (uint8_t)payload_kind;
    if (cont) {
        ctx->cont = *cont;
    } else {
        ctx->cont.type = GTP_U_CONT_NONE;
        ctx->cont.ppi = -1;
    }
}

QosFlow *
pdu_session_select_qos_flow(PduSession *s, const GtpuContainerInfo *cont, int cont_type,
                            int *rqi)
{
    *rqi = 0;
    if (cont && cont->type != GTP_U_CONT_NONE &&
        (cont_type == GTP_U_CONT_NONE || cont->type == cont_type)) {
        const int qfi = cont->qfi & 0x3f;
        if (qfi != 0 && s->flows[qfi]) {
            *rqi = (cont->flags & GTP_U_CONT_RQI) != 0;
            return s->flows[qfi];
        }
    }
    return s->flows[s->first_qfi & 0x3f];
}

/* ---- PDU sessions ---- */

void
lte_enb_send_nr(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)pdcp_sn;
    (void)long_pdcp;
    (void)msg_type;
    auto *s = static_cast<PduSession *>(opaque);
    const GtpuContainerInfo *cont = &gtp_u_rx_packet(p)->cont;
    int rqi;
    QosFlow *f = pdu_session_select_qos_flow(s, cont, GTP_U_CONT_DL, &rqi);
    if (!f) {
        tvk_free(p);
        return;
    }
    if (const GtpEndpoint *ep = flow_fw_endpoint(s, f))
        queue_to_endpoint(ue_net(s->ue), ep, p->data, p->len, f->tos, s->payload_kind, cont);
    if (!f->drb && s->ue && s->ue->type == UE_TYPE_NBIOT) {
        // An NB-IoT session carries every flow on its one DRB.
        QosFlow *g;
        list_for_each_entry(g, &s->flow_list, link)
        {
            if (g->drb) {
                f = g;
                break;
            }
        }
    }
    if (!f->drb) {
        tvk_free(p);
        return;
    }
    PacketBuf *q = f->sdap_dl_header ? to_pdcp_packet(p, 1, sdap_byte(f, rqi))
                                     : to_pdcp_packet(p, 0, 0);
    if (q)
        rb_send_sdu(f->drb, q, false, 0);
    // The data waits on its bearer while an RRC-inactive UE is paged, or
    // ends the UE's small-data session.
    if (s->ue && nr_ue_is_rrc_inactive(s->ue))
        enb_add_paging_ran_ue_nr(nr_ue(s->ue), 0);
    else if (s->ue && nr_ue_in_sdt_session(s->ue))
        nr_ue_resume_for_dl_data(nr_ue(s->ue));
}

void
pdu_session_dl_end_marker(void *opaque, PacketBuf *p)
{
    auto *s = static_cast<PduSession *>(opaque);
    const GtpuContainerInfo *cont = &gtp_u_rx_packet(p)->cont;
    int rqi;
    const QosFlow *f = pdu_session_select_qos_flow(s, cont, GTP_U_CONT_DL, &rqi);
    if (!f)
        return;
    if (const GtpEndpoint *ep = flow_fw_endpoint(s, f))
        queue_to_endpoint(ue_net(s->ue), ep, nullptr, 0, f->tos, s->payload_kind, cont);
}

void
lte_end_send_fw_dl_nr(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)long_pdcp;
    (void)msg_type;
    auto *s = static_cast<PduSession *>(opaque);
    if (drop_numbered_forward(s->ue, pdcp_sn)) {
        tvk_free(p);
        return;
    }
    int rqi;
    QosFlow *f = pdu_session_select_qos_flow(s, &gtp_u_rx_packet(p)->cont, GTP_U_CONT_DL, &rqi);
    PdcpEntity *e = f ? rb_pdcp_entity(f->drb) : nullptr;
    if (!e) {
        tvk_free(p);
        return;
    }
    // A packet with a PDCP number was built by the source with its SDAP
    // header already; one without gets it here.
    const int prefix = pdcp_sn < 0 && f->sdap_dl_header ? 1 : 0;
    PacketBuf *q = to_pdcp_packet(p, prefix, sdap_byte(f, rqi));
    if (q)
        pdcp_tx_sdu(e, q, pdcp_sn, 0, 0);
}

void
pdu_session_ul_fw_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)long_pdcp;
    (void)msg_type;
    auto *s = static_cast<PduSession *>(opaque);
    if (pdcp_sn < 0) {
        tvk_free(p);
        return;
    }
    int rqi;
    QosFlow *f = pdu_session_select_qos_flow(s, &gtp_u_rx_packet(p)->cont, GTP_U_CONT_NONE,
                                             &rqi);
    PdcpEntity *e = f ? rb_pdcp_entity(f->drb) : nullptr;
    if (!e) {
        tvk_free(p);
        return;
    }
    PacketBuf *q = to_pdcp_packet(p, 0, 0);
    if (q)
        pdcp_forward_rx_packet(e, q, (uint32_t)pdcp_sn);
}

/* ---- E-RABs ---- */

void
erab_dl_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)pdcp_sn;
    (void)long_pdcp;
    (void)msg_type;
    auto *e = static_cast<Erab *>(opaque);
    if (e->fw_active)
        queue_to_endpoint(ue_net(e->owner), &e->fw_dl_ep, p->data, p->len, e->tos,
                          e->payload_kind, &gtp_u_rx_packet(p)->cont);
    if (!e->drb) {
        tvk_free(p);
        return;
    }
    PacketBuf *q = to_pdcp_packet(p, 0, 0);
    if (q)
        rb_send_sdu(e->drb, q, false, 0);
}

void
erab_dl_end_marker(void *opaque, PacketBuf *p)
{
    (void)p;
    auto *e = static_cast<Erab *>(opaque);
    if (e->fw_active)
        queue_to_endpoint(ue_net(e->owner), &e->fw_dl_ep, nullptr, 0, e->tos, e->payload_kind,
                          nullptr);
}

void
erab_dl_fw_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)long_pdcp;
    (void)msg_type;
    auto *e = static_cast<Erab *>(opaque);
    PdcpEntity *pe = rb_pdcp_entity(e->drb);
    if (!pe || drop_numbered_forward(e->owner, pdcp_sn)) {
        tvk_free(p);
        return;
    }
    PacketBuf *q = to_pdcp_packet(p, 0, 0);
    if (q)
        pdcp_tx_sdu(pe, q, pdcp_sn, 0, 0);
}

void
erab_ul_fw_rx(void *opaque, PacketBuf *p, int pdcp_sn, int long_pdcp, int msg_type)
{
    (void)long_pdcp;
    (void)msg_type;
    auto *e = static_cast<Erab *>(opaque);
    PdcpEntity *pe = rb_pdcp_entity(e->drb);
    if (pdcp_sn < 0 || !pe) {
        tvk_free(p);
        return;
    }
    PacketBuf *q = to_pdcp_packet(p, 0, 0);
    if (q)
        pdcp_forward_rx_packet(pe, q, (uint32_t)pdcp_sn);
}

/* ---- Source side of data forwarding ---- */

void
forward_copy_packet(void *opaque, PacketBuf *p, int64_t sn, int sn18, int rqi)
{
    auto *ctx = static_cast<ForwardCtx *>(opaque);
    const GtpEndpoint *ep = &ctx->ep;
    if (ep->addr_len <= 0 || ep->addr_len > GTP_U_ADDR_MAX)
        return;
    GtpuTxPacket *t = gtp_u_tx_packet_new(p->data, p->len, (const struct sockaddr *)&ep->addr,
                                          ep->addr_len, ep->teid);
    if (!t)
        return;
    t->pdcp_sn = sn >= 0 ? (int32_t)sn : -1;
    t->long_pdcp = sn18 ? 1 : 0;
    t->payload_kind = ctx->payload_kind;
    t->tos = ctx->tos;
    t->cont = ctx->cont;
    t->cont.flags = (uint8_t)((ctx->cont.flags & ~GTP_U_CONT_RQI) | (rqi ? GTP_U_CONT_RQI : 0));
    list_add_tail(&t->pb.link, &ctx->list);
}

void
forward_flush(void *opaque)
{
    auto *ctx = static_cast<ForwardCtx *>(opaque);
    if (list_empty(&ctx->list))
        return;
    GtpuTx *tx = ctx->net ? &ctx->net->gtp_tx : nullptr;
    if (tx && tx->list)
        dsu_msg_list_post_list(tx->list, &ctx->list);
    else if (tx && tx->inst && !tx->use_thread)
        gtp_u_tx_send_list(tx, &ctx->list);
    else
        gtp_u_packet_list_free(&ctx->list);
}

/* ---- Uplink ---- */

void
drb_ul_deliver_cb(void *opaque, PacketBuf *first)
{
    auto *e = static_cast<Erab *>(opaque);
    EnbNetwork *net = e ? ue_net(e->owner) : nullptr;
    while (first) {
        PacketBuf *next = pdcp_sdu_next(first);
        if (net)
            queue_to_endpoint(net, &e->s1u_peer, first->data, first->len, e->tos,
                              e->payload_kind, nullptr);
        pdcp_packet_free(first);
        first = next;
    }
}

void
pdu_session_ul_deliver_nosdap_cb(void *opaque, PacketBuf *first)
{
    auto *s = static_cast<PduSession *>(opaque);
    EnbNetwork *net = s ? ue_net(s->ue) : nullptr;
    while (first) {
        PacketBuf *next = pdcp_sdu_next(first);
        // No SDAP header: every SDU belongs to the session's default flow.
        const QosFlow *f = s ? s->flows[s->first_qfi & 0x3F] : nullptr;
        if (net && f) {
            GtpuContainerInfo cont = {};
            cont.type = GTP_U_CONT_UL;
            cont.qfi = f->qfi;
            cont.ppi = -1;
            queue_to_endpoint(net, &s->ul_ep, first->data, first->len, f->tos, s->payload_kind,
                              &cont);
        }
        pdcp_packet_free(first);
        first = next;
    }
}

void
pdu_session_ul_deliver_cb(void *opaque, PacketBuf *first)
{
    auto *s = static_cast<PduSession *>(opaque);
    EnbNetwork *net = s ? ue_net(s->ue) : nullptr;
    while (first) {
        PacketBuf *next = pdcp_sdu_next(first);
        // UL SDAP header (TS 37.324 6.2.2.3): D/C, R, QFI.
        if (net && first->len >= 1) {
            const uint8_t qfi = first->data[0] & 0x3F;
            const QosFlow *f = s->flows[qfi] ? s->flows[qfi] : s->flows[s->first_qfi & 0x3F];
            GtpuContainerInfo cont = {};
            cont.type = GTP_U_CONT_UL;
            cont.qfi = qfi;
            cont.ppi = -1;
            queue_to_endpoint(net, &s->ul_ep, first->data + 1, first->len - 1, f ? f->tos : -1,
                              s->payload_kind, &cont);
        }
        pdcp_packet_free(first);
        first = next;
    }
}
