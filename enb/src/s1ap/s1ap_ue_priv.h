// Internals shared by the UE-associated S1AP handlers and senders.
#pragma once

#include "s1ap_ids.h"

#include "common/asn1/s1ap.h"
#include "enb/s1ap/s1ap_ue.h"

/// S1AP-layer message of a UE (with its identifier).
void ue_s1ap_log(const LteUeCtx *ue, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/// S1AP-layer message of the base station.
void enb_s1ap_log(const EnbCtx *enb, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/// S1AP-layer message through the association's network log.
void enb_s1ap_log_node(CnNode *node, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
/// The UE's stream, limited to the association's outbound streams - 1.
uint16_t ue_s1ap_stream(const LteUeCtx *ue);
int s1ap_set_ue_cgi(S1ap_EUTRAN_CGI *cgi, const LteUeCtx *ue);
int s1ap_set_ue_tai(S1ap_TAI *tai, const LteUeCtx *ue);
/// Stores UESecurityCapabilities (EEA and EIA bitmaps).
void ue_store_security_capabilities(LteUeCtx *ue, const S1ap_UESecurityCapabilities *c);
