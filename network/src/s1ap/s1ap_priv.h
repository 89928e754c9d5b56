// Internals shared by the S1AP handlers.
#pragma once

#include "../ap/ap_priv.h"

#include "network/s1ap.h"

void s1_log(CnNode *n, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
/// Sends and frees a PDU (null ignored).
void s1ap_send_free(CnNode *n, S1ap_S1AP_PDU *pdu, uint16_t stream);
/// A stream given back for an answer, limited to the outbound streams - 1.
uint16_t s1ap_answer_stream(CnNode *n, uint16_t stream);
/// Fills the report of a missing mandatory IE.
void s1ap_report_missing(S1apErrorReport *r, uint32_t code, uint32_t criticality, uint32_t ie_id);
/// Logs @p what and sends the Error Indication of a missing mandatory IE.
void s1ap_refuse_missing(CnNode *n, const S1ap_S1AP_PDU *pdu, uint32_t ie_id, uint16_t stream,
                         const char *what);

void enb_recv_s1ap_paging(CnNode *n, const S1ap_S1AP_PDU *pdu);
void enb_recv_s1ap_write_replace_warning_request(CnNode *n, const S1ap_S1AP_PDU *pdu,
                                                 uint16_t stream);
void enb_recv_s1ap_kill_request(CnNode *n, const S1ap_S1AP_PDU *pdu, uint16_t stream);
void enb_recv_s1ap_downlink_ue_associated_lppa_transport(CnNode *n, const S1ap_S1AP_PDU *pdu,
                                                         uint16_t stream);
void enb_recv_s1ap_downlink_non_ue_associated_lppa_transport(CnNode *n, const S1ap_S1AP_PDU *pdu,
                                                             uint16_t stream);
