// LTE RRC message service: DL-CCCH and DL-DCCH sending, the data-hook RRC
// points, segmentation, SRB queueing, the UL-CCCH and UL-DCCH entries,
// transaction slots, the cell's procedure filter and the UE removal timer.
#include "enb/lte_rrc/rrc.h"

#include "rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/hook/hook_host.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "l2/pdcp.h"
#include "libcutils/assert.h"
#include "libcutils/alloc.h"
#include "nas/nas_print.h"
#include "nas/rrc_log.h"

#include <stdarg.h>
#include <string.h>

static_assert((int)RRC_TRANS_RECONFIGURATION == (int)UE_RRC_TRANS_RECONF);

namespace
{

// DL-DCCH-MessageType c1 alternatives used here.
enum {
    DL_DCCH_C1_DL_INFORMATION_TRANSFER = 1,
    DL_DCCH_C1_RECONFIGURATION = 4,
    DL_DCCH_C1_RESUME_R13 = 12,
    DL_DCCH_C1_SEGMENT_R16 = 13,
};

int
hook_id_of(const CellCommon *cell)
{
    switch (cell->type) {
    case CELL_TYPE_NBIOT:
        return TVK_HOOK_NB_RRC;
    case CELL_TYPE_NR:
        return TVK_HOOK_NR_RRC;
    default:
        return TVK_HOOK_LTE_RRC;
    }
}

void
cell_rrc_log(CellCommon *cell, int ue_id, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

void
cell_rrc_log(CellCommon *cell, int ue_id, int level, const char *format, ...)
{
    LogCtx *log = cell->log;
    if (!log || log->level[LOG_LAYER_RRC] < level)
        return;
    lte_log_start(log, LOG_LAYER_RRC, level);
    lte_log_set_ids(log, ue_id, LOG_DIR_NONE, cell->cell_id);
    va_list ap;
    va_start(ap, format);
    lte_vlog(log, format, ap);
    va_end(ap);
    lte_log_stop(log);
}

// The PDCP RAT of the UE's SRB1 (LTE when it has none).
int
srb1_pdcp_rat(UECommon *ue)
{
    Rb *rb = rbs_find_rb(&ue->rbs, RB_TYPE_SRB, 1);
    if (rb && rb->pdcp.entity && rb->pdcp.entity->entity)
        return pdcp_get_rat(rb->pdcp.entity->entity);
    return PDCP_RAT_LTE;
}

// A reconfiguration that cannot be sent gives its transaction slot back and
// fails the core-network procedure that waited for it.
void
reconf_dropped(UECommon *ue, const LteRrc_DL_DCCH_Message *msg)
{
    const uint32_t id = msg->message.u.c1.u.rrcConnectionReconfiguration.rrc_TransactionIdentifier;
    if (id < UE_RRC_TRANS_COUNT && ue->rrc_trans[id].kind == RRC_TRANS_RECONFIGURATION) {
        const int reason = ue->rrc_trans[id].reason;
        ue_rrc_transaction_free(ue, &ue->rrc_trans[id]);
        ue->rrc_trans[id].kind = RRC_TRANS_NONE;
        ue->rrc_trans[id].reason = 0;
        rrc_reconf_undeliverable(ue, reason);
    }
}

} // namespace

/* ---- Log ---- */

void
ue_rrc_log_msg(UECommon *ue, int dir, const ASN1Type *type, const uint8_t *data, int len)
{
    rrc_log_msg(ue->log, dir, ue->enb_ue_id, ue->cell_common ? ue->cell_common->cell_id : -1, type,
                data, len);
}

void
cell_rrc_log_msg(CellCommon *cell, int dir, const ASN1Type *type, const uint8_t *data, int len)
{
    rrc_log_msg(cell->log, dir, -1, cell->cell_id, type, data, len);
}

/* ---- Hook points ---- */

void
tvk_hook_rrc_tx_alloc(TvkHookCtx *ctx, CellCommon *cell, int ue_id, int channel, uint8_t **data,
                int *len, int max_len)
{
    if (!ctx || !ctx->modify)
        return;
    TvkHookPoint p;
    hook_point_init(&p, hook_id_of(cell), *data, *len, max_len);
    hook_point_set_rrc_info(&p, ue_id, channel, cell->cell_id);
    ctx->modify(ctx, &p);
    if (p.data == *data) {
        // Changed in place: only a shorter length is possible.
        if (p.data_len >= 0 && p.data_len <= *len)
            *len = p.data_len;
        return;
    }
    if (p.data_len < 0 || p.data_len > max_len) {
        // The plug-in broke its contract: the original PDU goes out.
        cell_rrc_log(cell, ue_id, LOG_LEVEL_ERROR,
                     "hook: RRC PDU of %d bytes refused (maximum %d)\n", p.data_len, max_len);
    } else if (channel == RRC_HOOK_BCCH_DL_SCH) {
        memcpy(*data, p.data, (size_t)p.data_len);
        *len = p.data_len;
    } else {
        uint8_t *n = static_cast<uint8_t *>(asn1_malloc(p.data_len > 0 ? (size_t)p.data_len : 1));
        if (n) {
            memcpy(n, p.data, (size_t)p.data_len);
            asn1_free(*data);
            *data = n;
            *len = p.data_len;
        } else {
            cell_rrc_log(cell, ue_id, LOG_LEVEL_ERROR, "hook: no memory for the RRC PDU\n");
        }
    }
    if (hook_point_data_is_copy(&p))
        tvk_free(p.data);
}

void
tvk_hook_rrc_rx(TvkHookCtx *ctx, CellCommon *cell, int ue_id, int channel, const uint8_t *data,
                int len)
{
    if (!ctx || !ctx->observe)
        return;
    TvkHookPoint p;
    hook_point_init(&p, hook_id_of(cell), const_cast<uint8_t *>(data), len, -1);
    p.max_len = 0; // read-only
    p.copy = nullptr;
    hook_point_set_rrc_info(&p, ue_id, channel, cell->cell_id);
    ctx->observe(ctx, &p);
}

/* ---- Transaction slots ---- */

UeRrcTransaction *
ue_rrc_trans_take(UECommon *ue, int kind)
{
    return ue_rrc_transaction_alloc(ue, kind);
}

UeRrcTransaction *
ue_rrc_trans_match(UECommon *ue, int kind, int id)
{
    UeRrcTransaction *t = ue_rrc_transaction_get(ue, kind, id);
    if (t)
        t->kind = RRC_TRANS_NONE;
    return t;
}

/* ---- Procedure filter ---- */

static RrcProcFilter *
cell_filter(CellCommon *cell)
{
    if (cell->type == CELL_TYPE_NBIOT)
        return &reinterpret_cast<NbCell *>(cell)->rrc_procedure_filter;
    if (cell->type == CELL_TYPE_NR)
        return &reinterpret_cast<NrCell *>(cell)->ue_opts.rrc_proc_filter;
    if (cell->type != CELL_TYPE_LTE)
        return nullptr;
    return &reinterpret_cast<LteCell *>(cell)->ueo.rrc_procedure_filter;
}

int
cell_procedure_filter_consume(CellCommon *cell, int proc_bit)
{
    RrcProcFilter *f = cell_filter(cell);
    if (!f || !proc_bit)
        return 1;
    const int idx = __builtin_ctz((unsigned)proc_bit);
    if (idx < 4 && f->ttl[idx] > 0 && --f->ttl[idx] == 0) {
        f->ignore_mask &= (uint8_t)~(1u << idx);
        f->reject_mask &= (uint8_t)~(1u << idx);
    }
    return 1;
}

int
cell_procedure_filter_take(CellCommon *cell, int proc_bit, int reject)
{
    RrcProcFilter *f = cell_filter(cell);
    if (!f)
        return 0;
    const uint8_t mask = reject ? f->reject_mask : f->ignore_mask;
    if (!(mask & proc_bit))
        return 0;
    return cell_procedure_filter_consume(cell, proc_bit);
}

/* ---- Removal and RRC guard ---- */

void
ue_schedule_free(UECommon *ue, int delay_ms)
{
    lte_timer_start(&ue->removal_timer, ue->enb->tti + (delay_ms > 0 ? delay_ms : 0));
}

int
ue_is_being_removed(const UECommon *ue)
{
    return lte_timer_is_active(&ue->removal_timer) ? 1 : 0;
}

void
ue_rrc_guard_restart(UECommon *ue)
{
    if (ue->type != UE_TYPE_LTE)
        return;
    const int period = lte_ue(ue)->inactivity_timer_ms;
    if (period > 0)
        lte_timer_start(&ue->inactivity_timer, ue->enb->tti + period);
}

/* ---- Sending ---- */

int
ue_send_srb_sdu(UECommon *ue, const uint8_t *data, int len, int unciphered, int prefer_srb2,
                int confirm_tag)
{
    Rb *rb = prefer_srb2 ? rbs_find_rb(&ue->rbs, RB_TYPE_SRB, 2) : nullptr;
    if (!rb)
        rb = rbs_find_rb(&ue->rbs, RB_TYPE_SRB, 1);
    if (!rb) {
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "DL DCCH message dropped: no SRB\n");
        return -1;
    }
    // pdcp_packet_new() leaves room for the PDCP header in front and the
    // MAC-I behind: the PDU is the SDU plus 5 bytes (LTE PDCP), or plus 6
    // with the 2-byte header of NR PDCP on the SRBs of a 5GC UE.
    PacketBuf *p = pdcp_packet_new(data, data ? len : 0);
    if (!p)
        return -1;
    return rb_send_sdu(rb, p, unciphered != 0, confirm_tag) == 1 ? 0 : -1;
}

int
enb_send_dl_dcch_segments(UECommon *ue, const uint8_t *data, int len, int seg_size,
                          int unciphered, int confirm_tag)
{
    const int n = (len + seg_size - 1) / seg_size;
    if (n > RRC_SEG_MAX) {
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "cannot split DL DCCH message in %d segments\n", n);
        return -1;
    }
    CellCommon *cell = ue->cell_common;
    int ret = 0;
    for (int i = 0; i < n; i++) {
        const int off = i * seg_size;
        const int sz = len - off < seg_size ? len - off : seg_size;
        LteRrc_DL_DCCH_Message seg;
        memset(&seg, 0, sizeof(seg));
        seg.message.choice = 0;
        seg.message.u.c1.choice = DL_DCCH_C1_SEGMENT_R16;
        LteRrc_DLDedicatedMessageSegment_r16_IEs *ies =
                &seg.message.u.c1.u.dlDedicatedMessageSegment_r16.criticalExtensions.u
                         .dlDedicatedMessageSegment_r16;
        ies->segmentNumber_r16 = (uint32_t)i;
        ies->rrc_MessageSegmentContainer_r16.buf = const_cast<uint8_t *>(data + off);
        ies->rrc_MessageSegmentContainer_r16.len = (uint64_t)sz;
        ies->rrc_MessageSegmentType_r16 = i == n - 1 ? 1 : 0; // lastSegment : notLastSegment
        rrc_count_msg_dcch(&cell->counters, &seg);
        uint8_t *pdu = nullptr;
        const int plen = rrc_encode_pdu(ue->enb, &pdu, asn1_type_lte_rrc_DL_DCCH_Message, &seg);
        ue_rrc_log_msg(ue, 0, asn1_type_lte_rrc_DL_DCCH_Message, pdu, plen);
        if (ue_send_srb_sdu(ue, pdu, plen, unciphered, 0, i == n - 1 ? confirm_tag : 0) < 0)
            ret = -1;
        asn1_free(pdu);
    }
    return ret;
}

int
enb_send_dl_dcch(UECommon *ue, const LteRrc_DL_DCCH_Message *msg, int unciphered,
                 int prefer_srb2, int confirm_tag)
{
    CellCommon *cell = ue->cell_common;
    EnbCtx *enb = ue->enb;
    rrc_count_msg_dcch(&cell->counters, msg);
    uint8_t *pdu = nullptr;
    int len = rrc_encode_pdu(enb, &pdu, asn1_type_lte_rrc_DL_DCCH_Message, msg);
    ue_rrc_log_msg(ue, 0, asn1_type_lte_rrc_DL_DCCH_Message, pdu, len);

    const int max = srb1_pdcp_rat(ue) == PDCP_RAT_NR ? RRC_DL_DCCH_MAX_NR : RRC_DL_DCCH_MAX_LTE;
    if (enb->data_hook && enb->data_hook->modify)
        tvk_hook_rrc_tx_alloc(enb->data_hook, cell, ue->enb_ue_id, RRC_HOOK_DL_DCCH, &pdu, &len, max);

    const bool c1 = msg->message.choice == 0;
    const uint32_t kind = c1 ? msg->message.u.c1.choice : UINT32_MAX;
    const bool splittable = kind == DL_DCCH_C1_RECONFIGURATION || kind == DL_DCCH_C1_RESUME_R13;
    int ret;
    const int seg_cfg = enb->rrc_dl_ded_msg_seg_size;
    const int limit = seg_cfg ? seg_cfg + 4 : max;
    if (ue->eutra_caps.dl_ded_msg_seg_r16 && splittable && len > limit) {
        ret = enb_send_dl_dcch_segments(ue, pdu, len, limit - 4, unciphered, confirm_tag);
        if (ret < 0 && kind == DL_DCCH_C1_RECONFIGURATION)
            reconf_dropped(ue, msg);
    } else {
        ret = ue_send_srb_sdu(ue, pdu, len, unciphered, prefer_srb2, confirm_tag);
    }
    asn1_free(pdu);
    return ret;
}

int
enb_send_dl_information_transfer(UECommon *ue, const uint8_t *nas, int len,
                                 uint32_t report_delivery)
{
    if (ue->type == UE_TYPE_NBIOT)
        return nb_send_dl_information_transfer(nb_ue(ue), nas, len, report_delivery);
    if (ue->type == UE_TYPE_NR)
        return enb_send_dl_information_transfer_nr(nr_ue(ue), nas, len, report_delivery);
    nas_log_pdu(ue->log, ue->enb_ue_id, 0, nas, len);
    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_DL_INFORMATION_TRANSFER;
    LteRrc_DLInformationTransfer *m = &msg.message.u.c1.u.dlInformationTransfer;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0; // dlInformationTransfer-r8
    LteRrc_DLInformationTransfer_r8_IEs *r8 =
            &m->criticalExtensions.u.c1.u.dlInformationTransfer_r8;
    r8->dedicatedInfoType.choice = 0; // dedicatedInfoNAS
    r8->dedicatedInfoType.u.dedicatedInfoNAS.buf = const_cast<uint8_t *>(nas);
    r8->dedicatedInfoType.u.dedicatedInfoNAS.len = (uint64_t)len;
    const int ret = enb_send_dl_dcch(ue, &msg, 0, 1, report_delivery ? RRC_CONFIRM_NAS : 0);
    ue_rrc_guard_restart(ue);
    return ret;
}

void
enb_send_ccch_message(UECommon *ue, const LteRrc_DL_CCCH_Message *msg)
{
    TVK_ASSERT(ue->state == UE_STATE_RECV_MSG3);
    CellCommon *cell = ue->cell_common;
    uint8_t *pdu = nullptr;
    int len = rrc_encode_pdu(ue->enb, &pdu, asn1_type_lte_rrc_DL_CCCH_Message, msg);
    ue_rrc_log_msg(ue, 0, asn1_type_lte_rrc_DL_CCCH_Message, pdu, len);
    rrc_count_msg_dl_ccch(&cell->counters, msg);
    TvkHookCtx *hook = ue->enb->data_hook;
    if (hook && hook->modify)
        tvk_hook_rrc_tx_alloc(hook, cell, ue->enb_ue_id, RRC_HOOK_DL_CCCH, &pdu, &len,
                        RRC_DL_CCCH_HOOK_MAX);
    // The MAC sends the contention-resolution identity in front of it.
    ue->rbs.uecri_pending = 1;
    if (!rbs_ccch_queue(&ue->rbs, pdu, len))
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "DL CCCH message dropped\n");
    asn1_free(pdu);
    enb_set_ue_state(ue, UE_STATE_CONN_SETUP);
}

/* ---- UL-DCCH ---- */

void
rrc_ul_dcch_rx(UECommon *ue, const uint8_t *data, int len, const UlDcchRx *rx)
{
    CellCommon *cell = ue->cell_common;
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_UL_DCCH_Message, data, (size_t)len, nullptr) < 0) {
        cevent_inc(&cell->counters, CEV_DCCH_ASN1_DECODE_ERROR);
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "DCCH: ASN1 decode error\n");
        ue_rrc_log_msg(ue, 1, asn1_type_lte_rrc_UL_DCCH_Message, data, len);
        return;
    }
    auto *msg = static_cast<LteRrc_UL_DCCH_Message *>(v);
    ue_rrc_log_msg(ue, 1, asn1_type_lte_rrc_UL_DCCH_Message, data, len);
    TvkHookCtx *hook = ue->enb->data_hook;
    if (hook && hook->observe)
        tvk_hook_rrc_rx(hook, cell, ue->enb_ue_id, RRC_HOOK_UL_DCCH, data, len);
    if (ue_is_being_removed(ue)) {
        ue_rrc_log(ue, LOG_LEVEL_WARN, "Ignore UL message during connection release procedure\n");
    } else {
        rrc_count_msg_ul_dcch(&cell->counters, msg);
        rrc_ul_dcch_dispatch(ue, msg, data, len, rx);
    }
    asn1_free_value(asn1_type_lte_rrc_UL_DCCH_Message, msg);
}

void
enb_recv_ul_dcch(UECommon *ue, const uint8_t *data, int len)
{
    rrc_ul_dcch_rx(ue, data, len, nullptr);
}

void
enb_recv_dcch(void *opaque, PacketBuf *first)
{
    UECommon *ue = static_cast<UECommon *>(opaque);
    // The PDCP header sits in front of each delivered SDU and the MAC-I
    // behind it: the security mode complete checks its MAC-I on them.
    Rb *srb1 = rbs_find_rb(&ue->rbs, RB_TYPE_SRB, 1);
    const PdcpEntity *e = srb1 && srb1->pdcp.entity ? srb1->pdcp.entity->entity : nullptr;
    const int hl = e ? e->rx_h_len : 0;
    for (PacketBuf *p = first; p; p = pdcp_sdu_next(p)) {
        UlDcchRx rx{e ? p->data - hl : nullptr, p->len + hl, 0};
        rrc_ul_dcch_rx(ue, p->data, p->len, &rx);
    }
    pdcp_sdu_list_free(first);
}

/* ---- UL-CCCH ---- */

void
enb_rrc_ccch_cb(void *opaque, const uint8_t *data, int len)
{
    UECommon *ue = static_cast<UECommon *>(opaque);
    if (ue->type == UE_TYPE_LTE)
        enb_recv_rrc_connection_request(lte_ue(ue), data, len);
}
