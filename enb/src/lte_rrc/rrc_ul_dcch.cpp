// UL-DCCH dispatch of an LTE UE and its short handlers: uplink NAS
// transfer, UE information response, inter-frequency RSTD indication, the
// EN-DC messages of the NR secondary cell group and the reassembly of
// segmented uplink messages.
#include "rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_reconf_complete.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1ap_ue.h"
#include "libcutils/alloc.h"
#include "nas/nas_print.h"

#include <string.h>

/// The uplink segment buffer of a UE: one entry per segmentNumber-r16.
struct UlSegBuffer {
    // The next segment is accepted only if its number is this value plus one.
    uint8_t last; ///< number of the last segment received
    // Each data block is a heap copy owned by the buffer; seg_buffer_clear frees it.
    struct {
        uint8_t *data;
        int32_t len;
    } seg[UL_SEG_MAX];
};

namespace
{

// UL-DCCH-MessageType c1 alternatives.
enum {
    // These values are compared directly with the decoded c1.choice, so they must keep the order
    // of the ASN.1 alternatives.
    C1_CSFB_PARAMETERS_REQUEST = 0,
    C1_MEASUREMENT_REPORT = 1,
    C1_RECONFIGURATION_COMPLETE = 2,
    C1_REESTABLISHMENT_COMPLETE = 3,
    C1_SETUP_COMPLETE = 4,
    C1_SECURITY_MODE_COMPLETE = 5,
    C1_SECURITY_MODE_FAILURE = 6,
    C1_UE_CAPABILITY_INFORMATION = 7,
    C1_UL_HANDOVER_PREPARATION_TRANSFER = 8,
    C1_UL_INFORMATION_TRANSFER = 9,
    C1_COUNTER_CHECK_RESPONSE = 10,
    C1_UE_INFORMATION_RESPONSE = 11,
    C1_PROXIMITY_INDICATION = 12,
    C1_RN_RECONFIGURATION_COMPLETE = 13,
    C1_MBMS_COUNTING_RESPONSE = 14,
    C1_INTER_FREQ_RSTD_INDICATION = 15,
};

// messageClassExtension c2 alternatives handled.
enum {
    // Alternatives that are not listed here end in the default branch of the dispatcher and count
    // as unsupported.
    C2_UE_ASSISTANCE_INFORMATION = 0,
    C2_UL_INFORMATION_TRANSFER_MRDC = 7,
    C2_SCG_FAILURE_INFORMATION_NR = 8,
    C2_UL_DEDICATED_MESSAGE_SEGMENT = 11,
};

// NR UL-DCCH c1 measurementReport.
constexpr uint32_t NR_UL_DCCH_C1_MEASUREMENT_REPORT = 0;
// failureType-r15 of FailureReportSCG-NR-r15.
constexpr int SCG_FAILURE_T310_EXPIRY = 0;
constexpr int SCG_FAILURE_SYNC_RECONFIG = 3;
constexpr uint32_t MEAS_OBJ_CHOICE_NR = 5; ///< measObjectNR-r15

// Whether @p m holds a measObjectNR-r15 on SSB ARFCN @p arfcn.
bool
meas_config_has_nr_object(const LteRrc_MeasConfig *m, int arfcn)
{
    // A measurement object can sit in either the original list or the r13 extension list, so both
    // are searched. The choice is tested before the union member is read.
    if (m->measObjectToAddModList_present)
        for (uint64_t i = 0; i < m->measObjectToAddModList.count; i++) {
            const auto &o = m->measObjectToAddModList.elems[i].measObject;
            if (o.choice == MEAS_OBJ_CHOICE_NR &&
                (int)o.u.measObjectNR_r15.carrierFreq_r15 == arfcn)
                return true;
        }
    if (m->measObjectToAddModListExt_r13_present)
        for (uint64_t i = 0; i < m->measObjectToAddModListExt_r13.count; i++) {
            const auto &o = m->measObjectToAddModListExt_r13.elems[i].measObject_r13;
            if (o.choice == MEAS_OBJ_CHOICE_NR &&
                (int)o.u.measObjectNR_r15.carrierFreq_r15 == arfcn)
                return true;
        }
    return false;
}

// Common end for messages that are not handled: it bumps a counter of the UE's cell and logs, but
// leaves the UE's state and connection alone.
void
unsupported(UECommon *ue)
{
    cevent_inc(&ue->cell_common->counters, CEV_DCCH_UNKNOWN_MESSAGE);
    ue_rrc_log(ue, LOG_LEVEL_ERROR, "DCCH: invalid/unsupported message\n");
}

// Frees the segments but not the buffer itself, and resets pointers and lengths so that the same
// buffer can take a new message starting at segment 0.
void
seg_buffer_clear(UlSegBuffer *b)
{
    for (auto &s : b->seg) {
        tvk_free(s.data);
        s.data = nullptr;
        s.len = 0;
    }
    b->last = 0;
}

void
enb_recv_ul_information_transfer(LteUeCtx *ue, const LteRrc_ULInformationTransfer *m)
{
    UECommon *c = &ue->c;
    // Checked for both core types, before the choice between NGAP and S1AP further down.
    if (!ue->cn_node || !ue->cn_ctx) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "No S1AP connection; ignore UL Information Transfer message\n");
        return;
    }
    // Both choices must be 0 before the r8 member of the union may be read; the other handlers
    // here follow the same pattern.
    if (m->criticalExtensions.choice != 0 || m->criticalExtensions.u.c1.choice != 0)
        return;
    const LteRrc_ULInformationTransfer_r8_IEs *r8 =
            &m->criticalExtensions.u.c1.u.ulInformationTransfer_r8;
    if (r8->dedicatedInfoType.choice != 0) // the CDMA2000 types are not forwarded
        return;
    // Reached only once the message is known to carry NAS data, so ignored messages do not restart
    // the guard.
    ue_rrc_guard_restart(c);
    const ASN1OctetString &nas = r8->dedicatedInfoType.u.dedicatedInfoNAS;
    nas_log_pdu(c->log, c->enb_ue_id, 1, nas.buf, (int)nas.len);
    // A UE on the 5G core has its NAS data sent over NGAP, any other over S1AP. A failed send is
    // logged and the data is not kept for another try.
    if (c->cn_5gc) {
        if (enb_send_ngap_uplink_nas_transport(&ue->c, nas.buf, (int)nas.len) < 0)
            ue_rrc_log(c, LOG_LEVEL_ERROR, "Uplink NAS Transport could not be sent\n");
        return;
    }
    if (enb_send_s1ap_uplink_nas_transport(ue, nas.buf, (int)nas.len) < 0)
        ue_rrc_log(c, LOG_LEVEL_ERROR, "Uplink NAS Transport could not be sent\n");
}

// Looks only at whether more logged measurements are waiting. Each response with that flag
// triggers another request, so the exchange goes on until a response comes without it.
void
enb_recv_ue_information_response(LteUeCtx *ue, const LteRrc_UEInformationResponse_r9 *m)
{
    if (m->criticalExtensions.choice != 0 || m->criticalExtensions.u.c1.choice != 0)
        return;
    const LteRrc_UEInformationResponse_r9_IEs *r9 =
            &m->criticalExtensions.u.c1.u.ueInformationResponse_r9;
    // The v1020 part lies two optional levels below r9, and both presence flags must be set before
    // it is read.
    if (!r9->nonCriticalExtension_present ||
        !r9->nonCriticalExtension.nonCriticalExtension_present)
        return;
    const LteRrc_UEInformationResponse_v1020_IEs *v1020 =
            &r9->nonCriticalExtension.nonCriticalExtension;
    if (!v1020->logMeasReport_r10_present || !v1020->logMeasReport_r10.logMeasAvailable_r10_present)
        return;
    // The UE holds more logged measurements: they are asked for at once.
    enb_send_ue_information_request(&ue->c, UE_INFO_REQ_LOG_MEAS);
}

// The NR secondary cell group of an LTE UE, or null.
NrUeCtx *
scg_of(UECommon *c)
{
    // The peer's type is checked before nr_ue converts it, so callers get either a real NR context
    // or null.
    UECommon *peer = ue_get_nr_peer(c);
    return peer && peer->type == UE_TYPE_NR ? nr_ue(peer) : nullptr;
}

} // namespace

// Copies the LTE positioning gap to the NR cell group. It does nothing without an NR peer or when
// no gap is set, which is marked by period 0 or a negative offset.
void
ue_give_rstd_gap_to_scg(LteUeCtx *ue)
{
    NrUeCtx *nu = scg_of(&ue->c);
    if (!nu || ue->sched.gap_period[1] == 0 || ue->sched.gap_offset[1] < 0)
        return;
    // The UE measures with both radios during the positioning gap: its NR
    // cell group schedules nothing in those 6 ms of every period either.
    // The entry is in the NR cell's slots.
    const int mu = nu->cell ? nu->cell->mu : 0;
    // Index 1 is the positioning gap on both sides, matching gap_period[1] and gap_offset[1] of
    // the LTE scheduler.
    auto &g = nu->meas_gap[1];
    // One millisecond holds 2^mu slots, hence the shifts. With mu 1, an offset of 10 ms becomes 20
    // slots, the 40 ms period 80 slots and the 6 ms length 12 slots. Without an NR cell, mu is
    // taken as 0.
    g.offset = (int16_t)(ue->sched.gap_offset[1] << mu);
    g.period = (uint16_t)(ue->sched.gap_period[1] << mu);
    g.length = (uint8_t)(6 << mu);
    g.pattern_id = 0; // gp0: 6 ms every 40 ms
}

// Undoes the gap in both schedulers. Clearing only the LTE side would leave the NR cell group with
// its copy of the gap.
void
ue_stop_rstd_gap(UECommon *ue)
{
    if (ue->type != UE_TYPE_LTE)
        return;
    // The scheduler no longer keeps the UE's subframes of the gap free.
    LteUeCtx *l = lte_ue(ue);
    // Period 0 and offset -1 are the values ue_give_rstd_gap_to_scg takes as no gap, so a later
    // call to it does nothing until a new start indication sets them.
    l->sched.gap_period[1] = 0;
    l->sched.gap_offset[1] = -1;
    if (NrUeCtx *nu = scg_of(ue)) {
        auto &g = nu->meas_gap[1];
        g.offset = -1;
        g.period = 0;
        g.length = 0;
        g.pattern_id = 0;
    }
}

namespace
{

// Handles the UE's request to start or stop gaps for positioning measurements. It is ignored when
// the cell's configuration does not allow such gaps.
void
enb_recv_inter_freq_rstd_indication(LteUeCtx *ue,
                                    const LteRrc_InterFreqRSTDMeasurementIndication_r10 *m)
{
    UECommon *c = &ue->c;
    const LteCell *cell = reinterpret_cast<const LteCell *>(c->cell_common);
    if (!cell->meas.allow_pos_meas_gap || m->criticalExtensions.choice != 0 ||
        m->criticalExtensions.u.c1.choice != 0)
        return;
    const auto &ind = m->criticalExtensions.u.c1.u.interFreqRSTDMeasurementIndication_r10
                              .rstd_InterFreqIndication_r10;
    if (ind.choice == 0) { // start
        const LteRrc_RSTD_InterFreqInfoList_r10 &l = ind.u.start.rstd_InterFreqInfoList_r10;
        // The offset is taken from the first carrier below, so an empty list has to be turned away
        // first.
        if (l.count == 0)
            return;
        // The positioning gap is the second gap option: 40 ms at the PRS
        // offset of the first carrier.
        ue->sched.gap_period[1] = 40;
        ue->sched.gap_offset[1] = (int16_t)l.elems[0].measPRS_Offset_r10;
        // The scheduler values must be set before this call, which reads them, and both come
        // before the reconfiguration is sent.
        ue_give_rstd_gap_to_scg(ue);
        // Value 2 of feature 1 marks the gap as requested; the stop branch looks for it.
        ue_set_feature_flag(c, 1, 2);
        enb_send_rrc_reconfiguration(c, RRC_RECONF_RSTD_GAP);
    } else if (c->feature[1].current == 2) { // stop
        // A stop is acted on only while the feature is at 2, so a stop without a start or a
        // repeated one sends no reconfiguration. The scheduler's gap values are not touched here;
        // ue_stop_rstd_gap clears them.
        ue_set_feature_flag(c, 1, 1);
        enb_send_rrc_reconfiguration(c, RRC_RECONF_RSTD_GAP);
    }
}

// Unwraps an NR message that the UE sent through the LTE leg. Only an NR measurement report is
// passed on.
void
enb_recv_ul_information_transfer_mrdc(LteUeCtx *ue, const LteRrc_ULInformationTransferMRDC_r15 *m)
{
    UECommon *peer = ue_get_nr_peer(&ue->c);
    if (!peer || peer->state == UE_STATE_DISCONNECTED || m->criticalExtensions.choice != 0 ||
        m->criticalExtensions.u.c1.choice != 0)
        return;
    const LteRrc_ULInformationTransferMRDC_r15_IEs *ies =
            &m->criticalExtensions.u.c1.u.ulInformationTransferMRDC_r15;
    if (!ies->ul_DCCH_MessageNR_r15_present)
        return;
    void *v = nullptr;
    const ASN1OctetString &nr = ies->ul_DCCH_MessageNR_r15;
    // This decode serves only to find out the message type; the NR handler is given the original
    // octets.
    if (asn1_uper_decode(&v, asn1_type_nr_rrc_UL_DCCH_Message, nr.buf, (size_t)nr.len, nullptr) <
        0) {
        // The error is counted on the NR peer's cell, because the content that failed to decode
        // was meant for it.
        cevent_inc(&peer->cell_common->counters, CEV_DCCH_ASN1_DECODE_ERROR);
        return;
    }
    const auto *msg = static_cast<const NrRrc_UL_DCCH_Message *>(v);
    // The result is stored before the free below, since msg points into the decoded value.
    const bool report = msg->message.choice == 0 &&
                        msg->message.u.c1.choice == NR_UL_DCCH_C1_MEASUREMENT_REPORT;
    asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
    if (!report) {
        unsupported(peer);
        return;
    }
    // The secondary node's measurement report: the NR RRC reads it as if
    // it had come on the SCG's own DCCH.
    if (peer->type == UE_TYPE_NR)
        enb_recv_ul_dcch_nr(nr_ue(peer), nr.buf, (int)nr.len, nullptr, 0);
}

// Reacts to a failed NR secondary cell group in one of two ways: by queuing its release, or by a
// reconfiguration that recovers it.
void
enb_recv_scg_failure_information_nr(LteUeCtx *ue, const LteRrc_SCGFailureInformationNR_r15 *m)
{
    UECommon *c = &ue->c;
    // Filter action 0 drops the message before its content is looked at. Action 1, tested further
    // down, releases the whole connection instead.
    if (cell_procedure_filter_take(c->cell_common, RRC_PROC_SCG_FAILURE_INFO, 0)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG, "SCG failure information NR ignored due to procedure filter\n");
        return;
    }
    if (m->criticalExtensions.choice != 0 || m->criticalExtensions.u.c1.choice != 0)
        return;
    if (cell_procedure_filter_take(c->cell_common, RRC_PROC_SCG_FAILURE_INFO, 1)) {
        ue_rrc_log(c, LOG_LEVEL_DEBUG,
                   "SCG failure information NR rejected due to procedure filter\n");
        enb_trig_connection_release(c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_RELEASE_DUE_TO_EUTRAN_GENERATED_REASON);
        return;
    }
    const LteRrc_SCGFailureInformationNR_r15_IEs *ies =
            &m->criticalExtensions.u.c1.u.scgFailureInformationNR_r15;
    UECommon *peer = ue_get_nr_peer(c);
    // During a handover, or once the NR peer is gone, the report has no effect; without a failure
    // report there is no type to decide on.
    if (ue->ho_state != HO_NONE || !peer || peer->state == UE_STATE_DISCONNECTED ||
        !ies->failureReportSCG_NR_r15_present)
        return;
    const int type = (int)ies->failureReportSCG_NR_r15.failureType_r15;
    // Recorded before the choice below, so the type is kept for both outcomes.
    ue->scg_failure_type = (uint8_t)type;
    ue->scg_failure_seen = 1;
    // The cells have no scg_failure_information_behavior setting: "auto".
    // The SCG is released when the UE lost it (T310 or the reconfiguration
    // with sync failed) and can find it again through its NR measurements;
    // otherwise it is recovered.
    const LteCell *pcell = c->serv_cells[0]->cell;
    const LteMeasDesc *d = pcell->meas.desc;
    // The descriptor may be null, in which case no NR event counts as configured and the failure
    // leads to recovery.
    const bool nr_event = d && (d->en_dc_b1.present || d->nr_redirect.present);
    // A peer whose cell is not an NR cell gets -1 in place of an SSB frequency.
    const int arfcn = peer->cell_common->type == CELL_TYPE_NR
                              ? reinterpret_cast<const NrCell *>(peer->cell_common)->ssb_nr_arfcn
                              : -1;
    const bool lost = type == SCG_FAILURE_T310_EXPIRY || type == SCG_FAILURE_SYNC_RECONFIG;
    // A release needs all of these together: a loss-type failure, an NR event in the cell's setup,
    // and a measurement object on the peer's own SSB frequency. For example, a T310 expiry without
    // such an object leads to the reconfiguration below, as does any other failure type.
    if (lost && nr_event && ue->meas_config &&
        meas_config_has_nr_object(&ue->meas_config->mc, arfcn)) {
        // Repeated failure reports must not queue a second release while one is pending.
        if (!ue_find_pending_cn_proc(c, CN_PROC_KIND_MR_DC_RELEASE)) {
            ue_add_pending_cn_proc(c, CN_PROC_KIND_MR_DC_RELEASE);
            // The queue is run at once only if no bearer procedure is in progress; otherwise the
            // release just stays pending.
            if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NONE)
                enb_ue_run_pending_cn_procs(c);
        }
        return;
    }
    enb_send_rrc_reconfiguration(c, RRC_RECONF_SCG_FAILURE);
}

// ULDedicatedMessageSegment-r16: the segments are kept in order; the last
// one completes the message, which is dispatched as if it had come from SRB1.
void
enb_recv_ul_dedicated_message_segment(LteUeCtx *ue, const LteRrc_ULDedicatedMessageSegment_r16 *m,
                                      const UlDcchRx *rx)
{
    UECommon *c = &ue->c;
    if (m->criticalExtensions.choice != 0)
        return;
    // rx may be null, which counts as a message that was not reassembled.
    if (rx && rx->reassembled) {
        // A reassembled message made of segments again is refused: the
        // nesting would be under the UE's control.
        unsupported(c);
        return;
    }
    const LteRrc_ULDedicatedMessageSegment_r16_IEs *ies =
            &m->criticalExtensions.u.ulDedicatedMessageSegment_r16;
    const uint32_t n = ies->segmentNumber_r16;
    // The number comes from the UE and indexes seg[], so it is bounded before any use.
    if (n >= UL_SEG_MAX)
        return;
    // Segment 0 starts a new message. Segments left over from an unfinished one are dropped, and
    // the buffer is reused if there is one.
    if (n == 0) {
        if (ue->ul_seg) {
            seg_buffer_clear(ue->ul_seg);
        } else {
            // Zeroed memory gives the same empty state that seg_buffer_clear leaves behind.
            ue->ul_seg = static_cast<UlSegBuffer *>(tvk_mallocz(sizeof(UlSegBuffer)));
            if (!ue->ul_seg) {
                ue_rrc_log(c, LOG_LEVEL_ERROR, "UL segment: out of memory\n");
                return;
            }
        }
    } else if (!ue->ul_seg || n != (uint32_t)ue->ul_seg->last + 1u) {
        // Gaps and repeats are ignored and the buffer is kept. After segments 0 and 1, last is 1,
        // so only 2 continues the message; another 1 or a 3 is dropped, while a 0 starts over.
        return;
    }
    UlSegBuffer *b = ue->ul_seg;
    const ASN1OctetString &cont = ies->rrc_MessageSegmentContainer_r16;
    // The container's bytes are copied because they are needed until a later call brings the last
    // segment. An empty container still asks for one byte, so that a null result can only mean
    // failure.
    uint8_t *copy = static_cast<uint8_t *>(tvk_malloc(cont.len ? (size_t)cont.len : 1));
    if (!copy) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "UL segment: out of memory\n");
        return;
    }
    if (cont.len)
        memcpy(copy, cont.buf, (size_t)cont.len);
    // The old block is freed only once the new copy exists, so an allocation failure leaves the
    // slot as it was.
    tvk_free(b->seg[n].data);
    b->seg[n].data = copy;
    b->seg[n].len = (int32_t)cont.len;
    // Updated after the segment is stored: if the allocation failed, the same number is still the
    // one expected.
    b->last = (uint8_t)n;
    if (ies->rrc_MessageSegmentType_r16 != 1) // notLastSegment
        return;

    // Detached before the message is dispatched: nothing below may reach
    // the buffer of this UE again.
    ue->ul_seg = nullptr;
    // Segments 0 to n are all present here because of the in-order rule. Lengths of 100, 100 and
    // 40 give a total of 240, copied to offsets 0, 100 and 200.
    int64_t total = 0;
    for (uint32_t i = 0; i <= n; i++)
        total += b->seg[i].len;
    uint8_t *msg = static_cast<uint8_t *>(tvk_malloc(total ? (size_t)total : 1));
    if (msg) {
        int64_t off = 0;
        for (uint32_t i = 0; i <= n; i++) {
            if (b->seg[i].len)
                memcpy(msg + off, b->seg[i].data, (size_t)b->seg[i].len);
            off += b->seg[i].len;
        }
    } else {
        // No early return here: the detached buffer is no longer reachable from the UE and still
        // has to be freed below.
        ue_rrc_log(c, LOG_LEVEL_ERROR, "UL segment: out of memory\n");
    }
    // The segments go before the dispatch, as msg now holds the whole message.
    seg_buffer_clear(b);
    tvk_free(b);
    if (msg) {
        // There are no raw PDU bytes for a reassembled message, so raw is null with length 0. The
        // final 1 sets the reassembled mark that makes this handler refuse nested segments.
        UlDcchRx inner{nullptr, 0, 1};
        // The receiver only borrows msg, which is freed as soon as it returns. The UE context is
        // not used after this call.
        rrc_ul_dcch_rx(c, msg, (int)total, &inner);
        tvk_free(msg);
    }
}

} // namespace

// Drops a partly received message together with its buffer. Calling it again is harmless because
// the pointer is reset to null.
void
ue_ul_seg_free(UECommon *ue)
{
    if (ue->type != UE_TYPE_LTE)
        return;
    LteUeCtx *lue = lte_ue(ue);
    if (lue->ul_seg) {
        seg_buffer_clear(lue->ul_seg);
        tvk_free(lue->ul_seg);
        lue->ul_seg = nullptr;
    }
}

// Routes a decoded UL-DCCH message to its handler by its choice indexes. data and len are the
// encoded form of msg, and rx, which may be null, tells how it was received.
void
rrc_ul_dcch_dispatch(UECommon *c, const LteRrc_UL_DCCH_Message *msg, const uint8_t *data, int len,
                     const UlDcchRx *rx)
{
    // This has to precede lte_ue, since the handlers work on the LTE context.
    if (c->type != UE_TYPE_LTE) {
        unsupported(c);
        return;
    }
    LteUeCtx *ue = lte_ue(c);
    // Choice 0 is c1, handled in the second switch. Anything else is the class extension, of which
    // only its own choice 0, c2, is supported.
    if (msg->message.choice != 0) {
        const auto &ext = msg->message.u.messageClassExtension;
        if (ext.choice != 0) {
            unsupported(c);
            return;
        }
        switch (ext.u.c2.choice) {
        // Accepted without any action, so it does not count as an unknown message.
        case C2_UE_ASSISTANCE_INFORMATION:
            break;
        case C2_UL_INFORMATION_TRANSFER_MRDC:
            enb_recv_ul_information_transfer_mrdc(ue, &ext.u.c2.u.ulInformationTransferMRDC_r15);
            break;
        case C2_SCG_FAILURE_INFORMATION_NR:
            enb_recv_scg_failure_information_nr(ue, &ext.u.c2.u.scgFailureInformationNR_r15);
            break;
        case C2_UL_DEDICATED_MESSAGE_SEGMENT:
            enb_recv_ul_dedicated_message_segment(ue, &ext.u.c2.u.ulDedicatedMessageSegment_r16, rx);
            break;
        default:
            unsupported(c);
            break;
        }
        return;
    }
    const auto &c1 = msg->message.u.c1;
    switch (c1.choice) {
    case C1_MEASUREMENT_REPORT:
        enb_recv_measurement_report(ue, &c1.u.measurementReport);
        break;
    case C1_RECONFIGURATION_COMPLETE:
        enb_recv_rrc_connection_reconfiguration_complete(
                c, &c1.u.rrcConnectionReconfigurationComplete, nullptr);
        break;
    case C1_REESTABLISHMENT_COMPLETE:
        enb_recv_rrc_connection_reestablishment_complete(ue, msg);
        break;
    case C1_SETUP_COMPLETE:
        enb_recv_rrc_connection_setup_complete(ue, msg);
        break;
    case C1_SECURITY_MODE_COMPLETE:
        // This handler also gets the raw PDU from the receive context, or null and 0 when there is
        // none.
        enb_recv_security_mode_complete(c, msg, rx ? rx->raw : nullptr, rx ? rx->raw_len : 0);
        break;
    case C1_SECURITY_MODE_FAILURE:
        enb_recv_security_mode_failure(c, msg);
        break;
    case C1_UE_CAPABILITY_INFORMATION:
        // Besides the decoded form, this handler is given the encoded message.
        enb_recv_ue_capability_information(c, msg, data, len);
        break;
    case C1_UL_INFORMATION_TRANSFER:
        enb_recv_ul_information_transfer(ue, &c1.u.ulInformationTransfer);
        break;
    case C1_UE_INFORMATION_RESPONSE:
        enb_recv_ue_information_response(ue, &c1.u.ueInformationResponse_r9);
        break;
    case C1_INTER_FREQ_RSTD_INDICATION:
        enb_recv_inter_freq_rstd_indication(ue, &c1.u.interFreqRSTDMeasurementIndication_r10);
        break;
    // These alternatives are known by name but have no handler, so they end up the same way as an
    // unknown choice.
    case C1_CSFB_PARAMETERS_REQUEST:
    case C1_UL_HANDOVER_PREPARATION_TRANSFER:
    case C1_COUNTER_CHECK_RESPONSE:
    case C1_PROXIMITY_INDICATION:
    case C1_RN_RECONFIGURATION_COMPLETE:
    case C1_MBMS_COUNTING_RESPONSE:
    default:
        unsupported(c);
        break;
    }
}
