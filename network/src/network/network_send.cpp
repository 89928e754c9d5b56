// Signalling transmission: one sender per protocol, the queue to "SCTP_TX"
// and the thread itself, and the protocol log helpers.
#include "network_priv.h"

#include "common/asn1.h"
#include "common/asn1/m2ap.h"
#include "network/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "network/ap.h"
#include "network/x2ap.h"
#include "network/xnap.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void
enb_net_vlog(EnbNetwork *net, int layer, int level, const char *format, va_list ap)
{
    LogCtx *log = net->host.log;
    if (!log || log->level[layer] < level)
        return;
    lte_log_start(log, layer, level);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
}

#define NET_LOG_HELPER(fn, layer)                                \
    void fn(EnbNetwork *net, int level, const char *format, ...) \
    {                                                            \
        va_list ap;                                              \
        va_start(ap, format);                                    \
        enb_net_vlog(net, layer, level, format, ap);             \
        va_end(ap);                                              \
    }

NET_LOG_HELPER(s1ap_log, LOG_LAYER_S1AP)
NET_LOG_HELPER(ngap_log, LOG_LAYER_NGAP)
NET_LOG_HELPER(x2ap_log, LOG_LAYER_X2AP)
NET_LOG_HELPER(xnap_log, LOG_LAYER_XNAP)
NET_LOG_HELPER(m2ap_log, LOG_LAYER_M2AP)
NET_LOG_HELPER(lppa_log, LOG_LAYER_LPPA)
NET_LOG_HELPER(nrppa_log, LOG_LAYER_NRPPA)

void
m2_sctp_log(void *opaque, int level, const char *format, va_list ap)
{
    enb_net_vlog(static_cast<EnbM2 *>(opaque)->net, LOG_LAYER_M2AP, level, format, ap);
}

namespace
{

int
ppid_layer(int ppid)
{
    switch (ppid) {
    case SCTP_PPID_S1AP:
        return LOG_LAYER_S1AP;
    case SCTP_PPID_X2AP:
        return LOG_LAYER_X2AP;
    case SCTP_PPID_M2AP:
        return LOG_LAYER_M2AP;
    case SCTP_PPID_NGAP:
        return LOG_LAYER_NGAP;
    default:
        return LOG_LAYER_XNAP;
    }
}

void __attribute__((format(printf, 4, 5)))
net_log(EnbNetwork *net, int layer, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    enb_net_vlog(net, layer, level, format, ap);
    va_end(ap);
}

// Steps 2 to 5 of every sender: encode, then drop or queue.
typedef void PduLogFn(LogCtx *log, int dir, const struct sockaddr_storage *peer,
                      const uint8_t *pdu, int len);

void
enb_send_pdu(EnbNetwork *net, SctpEndpoint *sctp, const ASN1Type *type, const void *pdu, int ppid,
             uint16_t stream, int layer, PduLogFn *log_pdu = nullptr)
{
    uint8_t *buf = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    const int64_t len = asn1_aper_encode2(&buf, type, pdu, &err);
    if (len < 0) {
        fprintf(stderr, "ASN1 encoding error: %s\n", err.message);
        abort();
    }
    if (log_pdu)
        log_pdu(net->host.log, 1, &sctp->remote_addr, buf, (int)len);
    if (sctp->state != SCTP_STATE_CONNECTED && sctp->state != SCTP_STATE_INACTIVE) {
        char a[80];
        lte_sockaddr_to_str(a, sizeof(a), &sctp->remote_addr);
        net_log(net, layer, 4, "Failed to send message to %s (peer disconnected)\n", a);
        asn1_free(buf);
        return;
    }
    SctpTxPacket *p = tvk_new<SctpTxPacket>();
    p->fd = sctp_get_fd(sctp);
    p->len = (int32_t)len;
    p->data = buf;
    p->ppid = ppid;
    p->stream = stream;
    list_add_tail(&p->link, &net->sctp_tx_packet_list);
}

void
sctp_tx_send(EnbNetwork *net, SctpTxPacket *p)
{
    if (p->close) {
        sctp_close_fd(p->fd);
        return;
    }
    if (sctp_sendmsg_retry(p->fd, htonl((uint32_t)p->ppid), p->stream, p->data, p->len,
                           net->sctp_send_retries) >= 0)
        return;
    const int e = errno;
    char peer[80] = "?";
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    const NetstackOps *ops = p->fd >= NETSTACK_FD_BASE ? netstack_ops(p->fd) : nullptr;
    const int got = ops ? ops->getpeername(p->fd, (struct sockaddr *)&ss, &len)
                        : getpeername(p->fd, (struct sockaddr *)&ss, &len);
    if (got == 0)
        lte_sockaddr_to_str(peer, sizeof(peer), &ss);
    errno = e;
    lte_stderr_perror("sctp_sendmsg %s", peer);
    net_log(net, ppid_layer(p->ppid), 1, "Failed to send message to %s (%s)\n", peer, strerror(e));
}

} // namespace

void
enb_send_s1ap_pdu(CnNode *s1, const void *pdu, uint16_t stream)
{
    TVK_ASSERT(s1->type == CN_TYPE_MME);
    s1ap_count_pdu(&s1->counters, static_cast<const S1ap_S1AP_PDU *>(pdu));
    enb_send_pdu(s1->net, &s1->sctp, asn1_type_s1ap_S1AP_PDU, pdu, SCTP_PPID_S1AP, stream,
                 LOG_LAYER_S1AP, s1ap_log_pdu);
}

void
enb_send_ngap_pdu(CnNode *ng, const void *pdu, uint16_t stream)
{
    TVK_ASSERT(ng->type == CN_TYPE_AMF || ng->type == CN_TYPE_AMF_NG_ENB);
    ngap_count_pdu(&ng->counters, static_cast<const Ngap_NGAP_PDU *>(pdu));
    enb_send_pdu(ng->net, &ng->sctp, asn1_type_ngap_NGAP_PDU, pdu, SCTP_PPID_NGAP, stream,
                 LOG_LAYER_NGAP, ngap_log_pdu);
}

void
enb_send_x2ap_pdu(XNode *xs, const void *pdu, uint16_t stream)
{
    TVK_ASSERT(xs->type == X_TYPE_X2AP);
    x2ap_count_pdu(xs->net->host.counters, static_cast<const X2ap_X2AP_PDU *>(pdu), 0);
    enb_send_pdu(xs->net, &xs->sctp, asn1_type_x2ap_X2AP_PDU, pdu, SCTP_PPID_X2AP, stream,
                 LOG_LAYER_X2AP, x2ap_log_pdu);
}

void
enb_send_xnap_pdu(XNode *xs, const void *pdu, uint16_t stream)
{
    TVK_ASSERT(xs->type == X_TYPE_XnAP || xs->type == X_TYPE_XnAP_NG_ENB);
    xnap_count_pdu(xs->net->host.counters, static_cast<const Xnap_XnAP_PDU *>(pdu), 0);
    enb_send_pdu(xs->net, &xs->sctp, asn1_type_xnap_XnAP_PDU, pdu, SCTP_PPID_XNAP, stream,
                 LOG_LAYER_XNAP, xnap_log_pdu);
}

void
enb_send_m2ap_pdu(EnbM2 *m2, const void *pdu)
{
    m2ap_count_pdu(&m2->counters, static_cast<const M2ap_M2AP_PDU *>(pdu));
    enb_send_pdu(m2->net, &m2->sctp, asn1_type_m2ap_M2AP_PDU, pdu, SCTP_PPID_M2AP, 0,
                 LOG_LAYER_M2AP, m2ap_log_pdu);
}

void *
sctp_tx_thread(void *opaque)
{
    EnbNetwork *net = static_cast<EnbNetwork *>(opaque);
    dsu_thread_set_name("SCTP_TX");
    ListHead batch;
    init_list_head(&batch);
    while (dsu_msg_list_get(net->sctp_tx_list, &batch, 1) == 0) {
        while (!list_empty(&batch)) {
            SctpTxPacket *p = list_first_entry(&batch, SctpTxPacket, link);
            list_del(&p->link);
            sctp_tx_send(net, p);
            asn1_free(p->data);
            tvk_free(p);
        }
        dsu_stack_update(nullptr, nullptr, nullptr);
    }
    return nullptr;
}
