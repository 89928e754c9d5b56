// UE information request and response, and their console and remote-API
// commands (TS 36.331 5.6.5).
#include "enb/lte_rrc/rrc_ue_info.h"

#include "common/asn1/lte_rrc.h"
#include "common/json_field.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "api/mon.h"

#include <stdint.h>
#include <string.h>

namespace
{

// ENUMERATED {true} fields take their single value, index 0.
constexpr uint32_t ASN1_ENUM_TRUE = 0;

// The error text of a request the operator asked for, or null when sent.
const char *
ue_info_request_error(UECommon *ue, int bits)
{
    // This test has to come first because enb_send_ue_information_request reads ue->state straight
    // away.
    if (!ue)
        return "UE context not found";
    // The sender returns -1 both for a UE in the wrong state and for a DCCH send that failed, so
    // this text covers both cases.
    if (enb_send_ue_information_request(ue, bits) < 0)
        return "Invalid UE state";
    return nullptr;
}

} // namespace

// Builds the request from the UE_INFO_REQ_* bits and sends it on DCCH, returning 0 or -1. Besides
// the operator commands, enb_recv_ue_information_response calls it to fetch further logged
// measurements.
int
enb_send_ue_information_request(UECommon *ue, int bits)
{
    if (ue->state != UE_STATE_CONNECTED || ue->type != UE_TYPE_LTE)
        return -1;
    // The cast holds only because the type was checked just above.
    LteUeCtx *lue = reinterpret_cast<LteUeCtx *>(ue);
    if (!lue->security_active)
        return -1;

    // Zeroing clears the presence flags of the whole extension chain, so what is not set below
    // stays absent from the encoded message.
    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;      // c1
    msg.message.u.c1.choice = 9; // ueInformationRequest-r9
    LteRrc_UEInformationRequest_r9 *m = &msg.message.u.c1.u.ueInformationRequest_r9;
    m->rrc_TransactionIdentifier = 0;
    m->criticalExtensions.choice = 0;      // c1
    m->criticalExtensions.u.c1.choice = 0; // ueInformationRequest-r9
    LteRrc_UEInformationRequest_r9_IEs *r9 = &m->criticalExtensions.u.c1.u.ueInformationRequest_r9;
    // The RACH report is requested only from a UE whose capabilities include it; otherwise the bit
    // is dropped silently and the rest of the request still goes out.
    r9->rach_ReportReq_r9 = (bits & UE_INFO_REQ_RACH) && ue->eutra_caps.rach_report_r9 ? 1 : 0;
    r9->rlf_ReportReq_r9 = (bits & UE_INFO_REQ_RLF) ? 1 : 0;

    // Each release nests inside the previous one, so these pointers walk down a single chain
    // within msg and allocate nothing.
    LteRrc_UEInformationRequest_v930_IEs *v930 = &r9->nonCriticalExtension;
    LteRrc_UEInformationRequest_v1020_IEs *v1020 = &v930->nonCriticalExtension;
    LteRrc_UEInformationRequest_v1130_IEs *v1130 = &v1020->nonCriticalExtension;
    LteRrc_UEInformationRequest_v1250_IEs *v1250 = &v1130->nonCriticalExtension;
    LteRrc_UEInformationRequest_v1530_IEs *v1530 = &v1250->nonCriticalExtension;
    LteRrc_UEInformationRequest_v1710_IEs *v1710 = &v1530->nonCriticalExtension;
    // Depth of the deepest extension used: 1 v1020 ... 5 v1710.
    int depth = 0;
    // The tests run from the shallowest extension to the deepest, so the last one that matches
    // leaves the right depth. Reordering them would cut off deeper fields.
    if (bits & UE_INFO_REQ_LOG_MEAS) {
        v1020->logMeasReportReq_r10_present = 1;
        v1020->logMeasReportReq_r10 = ASN1_ENUM_TRUE;
        depth = 1;
    }
    if (bits & UE_INFO_REQ_CONN_EST) {
        v1130->connEstFailReportReq_r11_present = 1;
        v1130->connEstFailReportReq_r11 = ASN1_ENUM_TRUE;
        depth = 2;
    }
    if (bits & UE_INFO_REQ_MOB_HIST) {
        v1250->mobilityHistoryReportReq_r12_present = 1;
        v1250->mobilityHistoryReportReq_r12 = ASN1_ENUM_TRUE;
        depth = 3;
    }
    if (bits & UE_INFO_REQ_IDLE_MEAS) {
        v1530->idleModeMeasurementReq_r15_present = 1;
        v1530->idleModeMeasurementReq_r15 = ASN1_ENUM_TRUE;
        depth = 4;
    }
    if (bits & UE_INFO_REQ_COARSE_LOC) {
        v1710->coarseLocationReq_r17_present = 1;
        v1710->coarseLocationReq_r17 = ASN1_ENUM_TRUE;
        depth = 5;
    }
    // A field is reachable only if each level above it is marked present. With
    // UE_INFO_REQ_MOB_HIST alone, depth is 3: v930, v1020 and v1130 are sent without fields of
    // their own, v1250 carries the request, and v1530 is left out.
    r9->nonCriticalExtension_present = depth >= 1;
    v930->nonCriticalExtension_present = depth >= 1;
    v1020->nonCriticalExtension_present = depth >= 2;
    v1130->nonCriticalExtension_present = depth >= 3;
    v1250->nonCriticalExtension_present = depth >= 4;
    v1530->nonCriticalExtension_present = depth >= 5;
    return enb_send_dl_dcch(ue, &msg, 0, 0, RRC_CONFIRM_NONE) < 0 ? -1 : 0;
}

int
enb_mon_rrc_ue_info_req(MonCtx *mon, int argc, char **argv)
{
    long id, mask;
    // argc counts the command name, so exactly two arguments are required: the UE id and the mask.
    if (argc != 3 || enb_mon_parse_long(argv[1], 0, &id) < 0 ||
        enb_mon_parse_long(argv[2], 0, &mask) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    // The range is checked on the long, before the cast to int could turn a large value into some
    // other UE's id.
    UECommon *ue = id >= 0 && id <= INT32_MAX ? enb_find_ue_by_id(enb, (int)id, false, false)
                                              : nullptr;
    const char *err = ue_info_request_error(ue, (int)(mask & 0xff));
    if (err) {
        mon_printf(mon, "%s\n", err);
        return -1;
    }
    return 0;
}

// Remote-API twin of the console command: same lookup and same error texts, but the result goes
// into the reply instead of being printed.
void
enb_msg_rrc_ue_info_req(ComRequest *req, int type)
{
    (void)type;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    int id, mask;
    if (json_get_int(req->msg, "enb_ue_id", &id) < 0 ||
        json_get_int(req->msg, "req_mask", &mask) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    UECommon *ue = id >= 0 ? enb_find_ue_by_id(enb, id, false, false) : nullptr;
    const char *err = ue_info_request_error(ue, mask & 0xff);
    if (err)
        com_msg_set_error(req, "%s", err);
}
