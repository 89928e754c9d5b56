/// Positioning procedures of the base station: LPPa (TS 36.455) carried in
/// the S1AP LPPa transports and NRPPa (TS 38.455) carried in the NGAP NRPPa
/// transports. The E-CID measurement procedures of a UE (initiation with
/// onDemand or periodic reporting, report, failure indication, termination;
/// the measurement itself is enb/lte_rrc/rrc_ecid.h), the OTDOA information
/// of the LTE cells, and the NRPPa TRP information and measurement
/// preconfiguration refusals.
///
/// Each received PDU is decoded, handled and freed in the call; each sent
/// PDU is built, encoded, sent and freed. Main thread only.
#pragma once

#include "network/network.h"
#include "network/pos_pdu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteUeCtx LteUeCtx;
typedef struct S1apHost S1apHost;
typedef struct NgapHost NgapHost;

/// A received LPPa PDU: @p ue is the UE of a UE-associated transport (null
/// for a non-UE-associated one, or when the UE is unknown, which drops
/// UE-associated procedures). Answers go back in the transport of the same
/// kind with @p routing_id.
void enb_recv_lppa_pdu(EnbCtx *enb, CnNode *node, LteUeCtx *ue, int ue_associated,
                       uint32_t routing_id, const uint8_t *data, int len);
/// A received NRPPa PDU with the NGAP Routing ID octets.
void enb_recv_nrppa_pdu(EnbCtx *enb, CnNode *node, LteUeCtx *ue, int ue_associated,
                        const uint8_t *routing_id, int routing_len, const uint8_t *data, int len);

/// Sends the stored E-CID results of the UE's context: an E-CID Measurement
/// Initiation Response when @p response (onDemand; with the inter-RAT
/// results), else an E-CID Measurement Report. LPPa for an EPC UE, NRPPa
/// for a 5GC UE.
void enb_send_ecid_result(LteUeCtx *ue, int response);
/// E-CID Measurement Failure Indication with Cause radioNetwork @p cause.
void enb_send_ecid_failure_indication(LteUeCtx *ue, int cause);

/// Uplink transports. Each encodes @p pdu (aligned PER), logs it, sends it
/// inside the transport message and frees @p pdu. @return 0, or -1 when
/// nothing could be sent.
int enb_send_s1ap_uplink_ue_associated_lppa_transport(LteUeCtx *ue, uint32_t routing_id,
                                                      Lppa_LPPA_PDU *pdu);
int enb_send_s1ap_uplink_non_ue_associated_lppa_transport(CnNode *node, uint32_t routing_id,
                                                          Lppa_LPPA_PDU *pdu);
int enb_send_ngap_uplink_ue_associated_nrppa_transport(LteUeCtx *ue, const uint8_t *routing_id,
                                                       int routing_len, Nrppa_NRPPA_PDU *pdu);
int enb_send_ngap_uplink_non_ue_associated_nrppa_transport(CnNode *node, const uint8_t *routing_id,
                                                           int routing_len, Nrppa_NRPPA_PDU *pdu);

/// Installs the LPPa transport hook on the S1AP host (opaque: the EnbCtx).
void enb_pos_s1ap_install(S1apHost *host);
/// Installs the non-UE-associated NRPPa transport hook on the NGAP host.
void enb_pos_ngap_install(NgapHost *host);
/// The NGAP Downlink UE Associated NRPPa Transport of an LTE UE.
void enb_recv_ngap_downlink_ue_associated_nrppa_transport(EnbCtx *enb, CnNode *node,
                                                          const void *ngap_pdu, uint16_t stream);

/// 1 when the LTE UE's primary cell has a measurement description, which an
/// E-CID measurement needs.
int enb_ecid_can_run(const LteUeCtx *ue);

#ifdef __cplusplus
}
#endif
