/// XnAP interface management (TS 38.423 8.4): the receive dispatcher and the
/// event callbacks of every Xn association, Xn Setup in both directions, the
/// NG-RAN Node Configuration Update (received, and sent when the AMF region
/// set changes), Xn Removal and Reset, the store of the peer's served NR or
/// E-UTRA cells, and the XnAP PDU helpers.
///
/// An Xn association is an XNode of type X_TYPE_XnAP (the gNB side) or
/// X_TYPE_XnAP_NG_ENB (the LTE cells connected to the 5G core). It shares
/// the association machinery of X2 (network/x2ap.h): the UE identifier map,
/// the served-cell list, loss, reset and ending. The peer's global NG-RAN
/// node identity is kept in the X2 identity fields of the XNode:
/// peer_plmn, peer_enb_type (the identity form: the gNB-ID length 22..32 for
/// a gNB, the eNB type 0 short macro, 1 macro, 2 long macro for an ng-eNB)
/// and peer_enb_id.
///
/// The network module reaches the base station only through the XnapHost
/// record installed with enb_xnap_install() (after enb_x2ap_install() when
/// X2 is used: the X2 event handling of the other associations is kept).
/// Main thread only.
#pragma once

#include "common/asn1/xnap.h"
#include "network/ap.h"
#include "network/network.h"
#include "network/ngap.h"
#include "network/x2ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    XNAP_MAX_CELL_PLMN = 12,   ///< broadcast PLMNs of one E-UTRA served cell
    XNAP_MAX_AMF_REGIONS_SENT = 16,
    XNAP_MAX_BANDS = 8,
};

/// XnAP Cause groups and the CauseRadioNetworkLayer values used (index in
/// the enumeration, extension values included).
enum {
    XNAP_CAUSE_RADIO_NETWORK = 0,
    XNAP_CAUSE_TRANSPORT = 1,
    XNAP_CAUSE_PROTOCOL = 2,
    XNAP_CAUSE_MISC = 3,
};
enum {
    XNAP_RN_CELL_NOT_AVAILABLE = 0,
    XNAP_RN_HANDOVER_DESIRABLE = 1,
    XNAP_RN_NO_RADIO_RESOURCES = 4,
    XNAP_RN_TXNRELOCOVERALL_EXPIRY = 9,
    XNAP_RN_TXNRELOCPREP_EXPIRY = 10,
    XNAP_RN_UNKNOWN_GUAMI_ID = 11,
    XNAP_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED = 14,
    XNAP_RN_UNKNOWN_QOS_FLOW_ID = 18,
    XNAP_RN_NOT_SUPPORTED_5QI = 21,
    XNAP_RN_INVALID_QOS_COMBINATION = 30,
    XNAP_RN_UP_INTEGRITY_NOT_POSSIBLE = 39,
    XNAP_RN_UE_MAX_IP_DATA_RATE = 42,
    XNAP_RN_SLICE_NOT_SUPPORTED = 45,
    XNAP_RN_UNSPECIFIED = 52,
    XNAP_RN_INSUFFICIENT_UE_CAPABILITIES = 64,
    XNAP_PROT_ABSTRACT_SYNTAX_ERROR_IGNORE_NOTIFY = 2,
    XNAP_MISC_UNSPECIFIED = 4,
};

/// A global NG-RAN node identity.
typedef struct XnNodeId {
    int32_t kind;    ///< 0 gNB, 1 ng-eNB
    uint8_t plmn[3]; ///< internal PLMN
    uint8_t form;    ///< gNB: gNB-ID length in bits (22..32); ng-eNB: 0 short macro, 1 macro, 2 long macro
    uint32_t id;
} XnNodeId;

/// One E-UTRA neighbour of a cell as Xn Setup announces it.
typedef struct XnapNeighbour {
    uint8_t plmn[3];
    uint32_t cell_id; ///< 28 bits
    uint16_t pci;
    uint32_t earfcn;
    uint32_t tac; ///< 24 bits
} XnapNeighbour;

/// One LTE cell or NB-IoT anchor carrier connected to the 5G core, as Xn
/// Setup announces it: the radio description of X2 (its own neighbour list
/// unused) and its PLMN information entries.
typedef struct XnapCell {
    X2apCell radio;
    const NgTaEntry *tas; ///< the PLMN information entries (borrowed), at least one
    int ta_count;
    int32_t ranac; ///< of the first entry, -1 when none
    const XnapNeighbour *ncells; ///< borrowed
    int ncell_count;
} XnapCell;

/// An NR cell served by a peer (kind 1 of XServedCell). Allocated whole
/// and freed by x_served_cell_free().
typedef struct XnServedCellNr {
    XServedCell c; ///< kind 1: pci, plmn and tac are used
    uint64_t nr_cell_id; ///< 36 bits
    int32_t dl_arfcn;
    int32_t ul_arfcn; ///< equal to the DL one for a TDD cell
    uint16_t bands[XNAP_MAX_BANDS];
    uint8_t band_count;
    int32_t ssb_arfcn;
    int32_t ssb_scs;        ///< SubcarrierSpacingSSB index
    uint8_t smtc_choice;    ///< periodicityAndOffset alternative (sf5 .. sf160)
    uint8_t smtc_offset;
    uint8_t smtc_duration;  ///< duration index
} XnServedCellNr;

/// A stand-alone NR cell of this base station's gNB, as the gNB side of Xn
/// Setup announces it.
typedef struct XnapNrCell {
    uint16_t pci;
    uint64_t nr_cell_id;  ///< 36 bits
    const NgTaEntry *tas; ///< the PLMN information entries (borrowed), at least one
    int ta_count;
    int32_t dl_arfcn;
    int32_t ul_arfcn; ///< equal to the DL one for a TDD cell
    uint16_t bands[XNAP_MAX_BANDS];
    uint8_t band_count;
    uint8_t nr_scs; ///< NRSCS index of the carrier (0: 15 kHz)
    uint8_t nrb_dl; ///< NRNRB index of the DL carrier
    uint8_t nrb_ul; ///< NRNRB index of the UL carrier
    int32_t ssb_arfcn;
    uint8_t ssb_scs;       ///< SubcarrierSpacing index of the SSB (0: 15 kHz)
    uint8_t smtc_choice;   ///< periodicityAndOffset alternative (0 sf5 .. 5 sf160)
    uint8_t smtc_offset;   ///< subframes, below the period
    uint8_t smtc_duration; ///< duration index (0: sf1)
} XnapNrCell;

/// Hooks of the base station. Every callback is optional.
typedef struct XnapHostOps {
    /// A UE-associated PDU (handover preparation, SN status transfer,
    /// cancel, UE context release), freed by the caller after the call.
    void (*ue_pdu)(void *opaque, XNode *node, const Xnap_XnAP_PDU *pdu, uint16_t stream);
    /// A UE named by a partial Reset, taken out of the association's map
    /// (x_peer already cleared): its Xn handover is settled.
    void (*reset_ue)(void *opaque, XNode *node, XUeLink *ue);
} XnapHostOps;

/// The base station as XnAP sees it.
typedef struct XnapHost {
    /// The gNB identity: gnb_id_bits 0 when no gNB is configured.
    uint8_t gnb_plmn[3];
    uint8_t gnb_id_bits;
    uint32_t gnb_id;
    /// The eNB identity sent as ng-eNB (enb_type 3, home, goes as macro).
    ApGlobalEnbId enb_id;
    /// The LTE cells, then the NB-IoT anchor carriers, connected to the 5G core.
    const XnapCell *cells;
    int cell_count;
    /// The stand-alone NR cells of the gNB (borrowed).
    const XnapNrCell *nr_cells;
    int nr_cell_count;
    XnapHostOps ops;
    void *opaque;
    /// The handlers found installed (X2AP's), kept for the X2 associations.
    void (*prev_x_event)(XNode *node, SctpEvent *ev);
    void (*prev_x_free)(XNode *node);
} XnapHost;

/// Installs the host record (kept by pointer) and the XnAP event handling
/// of the Xn associations.
void enb_xnap_install(EnbNetwork *net, XnapHost *host);

/* ---- Dispatcher and events ---- */

/// Decodes and handles one XnAP PDU. @return 0, -1 (close with error; it
/// reconnects) or -2 (end for good)
int enb_recv_xnap_pdu(XNode *x, const uint8_t *data, int len, uint16_t stream);
void xnap_client_event_cb(XNode *x, SctpEvent *ev);
void xnap_server_event_cb(XNode *x, SctpEvent *ev);
/// After the first successful NG Setup: one client association per waiting
/// Xn peer address, X_TYPE_XnAP when a gNB identity is configured and
/// X_TYPE_XnAP_NG_ENB when an ng-eNB NG association exists; the waiting
/// list is then forgotten.
void xnap_connect_peers(EnbNetwork *net);

/* ---- Procedures ---- */

void xnap_send_xn_setup(XNode *x, int response);
/// NG-RAN Node Configuration Update with the AMF regions added and removed
/// since @p prev (null: every region is added).
void xnap_send_ngran_node_configuration_update(XNode *x, const NgAmfRegion *prev,
                                               int prev_count);
/// For every Xn association: the update when set up, else marked to send
/// it after the next Xn Setup Response.
void xnap_amf_regions_changed(EnbNetwork *net, const NgAmfRegion *prev, int prev_count);

/* ---- Lookups ---- */

XNode *find_xn_connection_by_node_id(EnbNetwork *net, const XnNodeId *id);
/// The served cell of a set-up Xn association: an E-UTRA CGI (@p nr 0,
/// 28-bit @p cell_id) on an X_TYPE_XnAP_NG_ENB association, an NR-CGI
/// (@p nr 1, 36 bits) on an X_TYPE_XnAP one; *node gets its association.
XServedCell *find_xn_connection_by_cell(EnbNetwork *net, XNode **node, const uint8_t plmn[3],
                                        uint64_t cell_id, int nr);
/// The served-cell record of one association, or null.
XServedCell *x_node_find_served_cell(XNode *x, const uint8_t plmn[3], uint64_t cell_id, int nr);
/// The peer's identity kept on @p x (kind from the identity form).
void xnap_peer_node_id(const XNode *x, XnNodeId *out);
/// Fills one ServedCellInformation-NR of this base station's NR cell (NR-CGI
/// with the gNB PLMN, its MeasurementTimingConfiguration encoded).
/// @return 0, or -1 out of memory
int xnap_set_served_cell_info_nr(Xnap_ServedCellInformation_NR *info, const XnapHost *h,
                                 const XnapNrCell *c);
/// Reads one ServedCellInformation-E-UTRA (null: bw1 or unreadable).
XServedCell *xnap_parse_served_cell_eutra(const Xnap_ServedCellInformation_E_UTRA *info);
/// Reads one ServedCellInformation-NR (null: unreadable or without a
/// usable MeasurementTimingConfiguration).
XServedCell *xnap_parse_served_cell_nr(XNode *x, const Xnap_ServedCellInformation_NR *info);
/// The OffsetOfNbiotChannelNumberToEARFCN index of a whole raster offset
/// -10..9 (the half values are never used).
int xnap_nb_offset_index(int offset);

/* ---- PDU helpers ---- */

Xnap_XnAP_PDU *xnap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality);
ApIeList *xnap_pdu_ies(const Xnap_XnAP_PDU *pdu);
void *xnap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
void *xnap_find_ie(const ApIeList *list, int id, const ASN1Type *type);
/// Fills one protocol-IE record @p ie with a new value of @p type (for an
/// IE container that is the alternative of a choice). @return the value or null
void *xnap_set_ie(ApIe *ie, int id, const ASN1Type *type, int criticality);
int xnap_add_cause(ApIeList *list, int group, int value, int criticality);
int xnap_set_global_node_id(Xnap_GlobalNG_RANNode_ID *out, const XnNodeId *id);
/// @return 0, or -1 for an unknown alternative
int xnap_get_global_ng_ran_node_id(XnNodeId *out, const Xnap_GlobalNG_RANNode_ID *in);
int xnap_set_eutra_cgi(Xnap_E_UTRA_CGI *cgi, const uint8_t plmn[3], uint32_t cell_id);
void xnap_get_eutra_cgi(uint8_t plmn[3], uint32_t *cell_id, const Xnap_E_UTRA_CGI *cgi);
int xnap_set_nr_cgi(Xnap_NR_CGI *cgi, const uint8_t plmn[3], uint64_t cell_id);
void xnap_get_nr_cgi(uint8_t plmn[3], uint64_t *cell_id, const Xnap_NR_CGI *cgi);
/// Socket address -> TransportLayerAddress (32 or 128 bits) and port.
/// @return 0, or -1 for another address family
int xnap_set_endpoint_address(ASN1BitString *tla, uint32_t *port,
                              const struct sockaddr_storage *addr);
/// The event of a message (kind, procedure code) with the _sent suffix, or -1.
int xnap_pdu_event(int kind, int code);
/// Counts a PDU in @p counters and every set chained behind it; @p dir 0
/// sent, 1 received.
void xnap_count_pdu(CEventCounters *counters, const Xnap_XnAP_PDU *pdu, int dir);
/// Encodes, counts, logs and sends, then frees @p pdu (null ignored).
void xnap_send_free(XNode *x, Xnap_XnAP_PDU *pdu, uint16_t stream);

#ifdef __cplusplus
}
#endif
