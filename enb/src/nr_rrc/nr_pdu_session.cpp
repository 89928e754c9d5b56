// PDU sessions and QoS flows of NR UEs (see the header). The records and
// their shared operations live with the NGAP PDU-session code; this file
// adds the NR side of them.
#include "enb/nr_rrc/nr_pdu_session.h"

#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "network/network.h"

PduSession *
enb_pdu_session_new(int session_id, ListHead *list)
{
    auto *s = tvk_new<PduSession>();
    if (!s)
        return nullptr;
    s->type = CN_BEARER_AMF;
    s->id = (uint8_t)session_id;
    init_list_head(&s->flow_list);
    list_add_tail(&s->link, list);
    return s;
}

QosFlow *
enb_pdu_session_find_qos_flow(UECommon *ue, int session_id, int qfi)
{
    if (qfi < 0 || qfi >= PDU_SESSION_QFI_MAX)
        return nullptr;
    PduSession *s = enb_pdu_session_find(ue, session_id);
    return s ? s->flows[qfi] : nullptr;
}

QosFlow *
enb_qos_flow_alloc(PduSession *s, int qfi)
{
    auto *f = tvk_new<QosFlow>();
    if (!f)
        return nullptr;
    f->qfi = (uint8_t)(qfi & 0xff);
    f->session = s;
    f->tos = -1;
    list_add_tail(&f->link, &s->flow_list);
    // A QFI beyond the table stays in the list only.
    if (qfi >= 0 && qfi < PDU_SESSION_QFI_MAX)
        s->flows[qfi] = f;
    if (s->ue && s->ue->type == UE_TYPE_NR)
        nr_ue(s->ue)->drb_count++;
    return f;
}

void
enb_qos_flow_release_endpoints(QosFlow *f)
{
    if (!f->drb)
        return;
    // The cell counts the flows that hold a DRB.
    UECommon *ue = f->session ? f->session->ue : nullptr;
    if (ue && ue->cell_common && ue->cell_common->drb_count > 0)
        ue->cell_common->drb_count--;
    // A split bearer's leg without PDCP shares the DRB's entity: it goes first.
    if (f->drb2)
        rb_free(f->drb2, false);
    f->drb2 = nullptr;
    rb_free(f->drb, true);
    f->drb = nullptr;
}

void
enb_nr_drop_unkept_bearers(NrUeCtx *ue)
{
    PduSession *s, *st;
    list_for_each_entry_safe(s, st, &ue->c.erab_list, link)
    {
        if (s->type != CN_BEARER_AMF)
            continue;
        if (s->state != PDU_SESSION_STATE_SETUP) {
            enb_pdu_session_free(s, 1);
            continue;
        }
        QosFlow *f, *ft;
        list_for_each_entry_safe(f, ft, &s->flow_list, link)
        {
            if (f->state == QOS_FLOW_STATE_ADMITTED)
                continue;
            enb_qos_flow_release_endpoints(f);
            enb_qos_flow_free(s, f);
        }
        s->state = PDU_SESSION_STATE_NEW;
    }
}

void
nr_ue_pdu_sessions_free(NrUeCtx *ue)
{
    PduSession *s, *st;
    list_for_each_entry_safe(s, st, &ue->c.erab_list, link)
    {
        if (s->type == CN_BEARER_AMF)
            enb_pdu_session_free(s, 0);
    }
    tvk_free(ue->ng_pending_nas);
    ue->ng_pending_nas = nullptr;
    ue->ng_pending_nas_len = 0;
}

void
nr_rb_ul_sdu_deliver(void *opaque, PacketBuf *first)
{
    const auto *f = static_cast<const QosFlow *>(opaque);
    const PduSession *s = f ? f->session : nullptr;
    EnbNetwork *net = s && s->ue && s->ue->enb ? s->ue->enb->net : nullptr;
    const bool up = net && net->gtp && s->ul_ep.addr_len > 0 &&
                    s->ul_ep.addr_len <= (int)sizeof(s->ul_ep.addr);
    // Only the session's default DRB is configured with the UL SDAP header
    // (rbp_init_default()).
    const bool sdap_ul = s && f->qfi == s->first_qfi;
    while (first) {
        PacketBuf *next = pdcp_sdu_next(first);
        const uint8_t *data = first->data;
        int len = first->len;
        int qfi = f ? f->qfi : 0;
        bool send = up;
        if (send && sdap_ul) {
            // D/C, R, QFI (TS 37.324 6.2.2.3): a control PDU (an end-marker
            // of the reflective mapping) ends here.
            if (len < 1 || !(data[0] & 0x80)) {
                send = false;
            } else {
                qfi = data[0] & 0x3F;
                data++;
                len--;
            }
        }
        if (send) {
            const QosFlow *g = s->flows[qfi] ? s->flows[qfi] : f;
            GtpuTxPacket *t = gtp_u_tx_packet_new(
                    data, len, reinterpret_cast<const struct sockaddr *>(&s->ul_ep.addr),
                    s->ul_ep.addr_len, s->ul_ep.teid);
            if (t) {
                t->tos = g->tos;
                t->payload_kind = s->payload_kind;
                t->cont.type = GTP_U_CONT_UL;
                t->cont.qfi = (uint8_t)qfi;
                t->cont.ppi = -1;
                gtp_u_tx_queue(&net->gtp_tx, t);
            }
        }
        pdcp_packet_free(first);
        first = next;
    }
}
