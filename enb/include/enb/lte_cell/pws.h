/// Public warning system of the LTE cells: a Write-Replace Warning from the
/// core network starts (or replaces) an ETWS or CMAS notification in the
/// cells, a Kill or PWS Cancel stops it (the NR cells' side of NGAP:
/// enb/nr_mac/nr_pws.h). The S1AP and NGAP handlers read
/// their request into a PwsRequest; the broadcast itself is the cells' SI
/// scheduling (bcch_pws_*). Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct EnbCtx;
struct S1ap_S1AP_PDU;
struct Ngap_NGAP_PDU;

/// A Write-Replace Warning request, read from S1AP or NGAP (pointers into
/// the decoded PDU).
typedef struct PwsRequest {
    uint16_t message_id;
    uint16_t serial;
    uint32_t repetition_period; ///< seconds
    uint32_t n_broadcasts;      ///< number of broadcasts requested
    uint8_t concurrent;         ///< concurrent-warning-message indicator present
    uint8_t has_warning_type;   ///< ETWS
    uint8_t warning_type[2];
    const uint8_t *security; ///< warning security information, or null
    int security_len;
    const uint8_t *contents; ///< warning message contents, or null
    int contents_len;
    uint8_t has_dcs;
    uint8_t dcs;           ///< data coding scheme
    const uint8_t *coords; ///< warning area coordinates, or null
    int coords_len;
} PwsRequest;

/// Applies @p r to the LTE cells (with @p cn_5gc only those connected to the
/// 5G core): ETWS with a warning type, else CMAS with contents and coding
/// scheme. A cell already broadcasting this message keeps it.
/// @return bit i set for LTE cell i that started a notification
uint64_t enb_pws_write_replace(struct EnbCtx *enb, const PwsRequest *r, int cn_5gc);
/// Stops the warnings of the LTE cells (with @p cn_5gc only those connected
/// to the 5G core): every one with @p all, else those whose identifiers are
/// @p message_id and @p serial.
/// @return bit i set for LTE cell i that stopped a warning
uint64_t enb_pws_cancel(struct EnbCtx *enb, uint16_t message_id, uint16_t serial, int all,
                        int cn_5gc);
/// S1apHostOps.warning (the EnbCtx as opaque): @p kill 0 a Write-Replace
/// Warning Request, 1 a Kill Request. @return the cells' bit mask
uint64_t enb_s1ap_warning(void *opaque, int kill, const struct S1ap_S1AP_PDU *request);
/// NgapHostOps.warning (the EnbCtx as opaque): @p kill 0 a Write-Replace
/// Warning Request, 1 a PWS Cancel Request, for the LTE cells connected to
/// the 5G core. @return bit k set for the k-th of those cells (the NGAP host
/// cell order)
uint64_t enb_ngap_warning(void *opaque, int kill, const struct Ngap_NGAP_PDU *request);
/// NgapHostOps.nr_warning (the EnbCtx as opaque): the same requests of the
/// gNB association, for the standalone NR cells (nr_pws_write_replace(),
/// nr_pws_cancel()). @return bit k set for the k-th NR cell of the NGAP host
uint64_t enb_ngap_nr_warning(void *opaque, int kill, const struct Ngap_NGAP_PDU *request);

#ifdef __cplusplus
}
#endif
