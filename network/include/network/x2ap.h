/// X2AP interface management (TS 36.423 8.3): the receive dispatcher and the
/// event callbacks of every X2 association, X2 Setup in both directions, the
/// eNB Configuration Update (GU group list out, served cells in), X2 Removal
/// and Reset, the store of the peer's served cells, and the association
/// machinery shared with Xn: the per-association map of UE identifiers, the
/// UE streams and the settling of the UEs of a lost or reset association.
///
/// The network module reaches the cells and UEs of the base station only
/// through the X2apHost record the base station installs (EnbNetwork.x2ap):
/// its identity, a description of its cells and callbacks. The UE-associated
/// procedures (handover) and the Load Information exchange are handed to the
/// host. Install it with enb_x2ap_install() before enb_network_start().
/// Main thread only.
#pragma once

#include "common/asn1/x2ap.h"
#include "network/ap.h"
#include "network/network.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    X2AP_MAX_CELL_PLMN = 6,     ///< broadcast PLMNs of one cell
    X2AP_MAX_BANDS = 8,         ///< additional bands of one cell
    X2AP_MAX_GU_GROUPS_SENT = 16, ///< GU group entries in one message
    X2AP_UE_ID_COUNT = 4096,    ///< UE-X2AP-ID range 0..4095
};

/// X2AP Cause groups (the CHOICE index) and the values used.
enum {
    X2AP_CAUSE_RADIO_NETWORK = 0,
    X2AP_CAUSE_TRANSPORT = 1,
    X2AP_CAUSE_PROTOCOL = 2,
    X2AP_CAUSE_MISC = 3,
};
enum {
    X2AP_CAUSE_RN_HANDOVER_DESIRABLE = 0,
    X2AP_CAUSE_RN_TX2RELOCOVERALL_EXPIRY = 9,
    X2AP_CAUSE_RN_TRELOCPREP_EXPIRY = 10,
    X2AP_CAUSE_RN_CELL_NOT_AVAILABLE = 11,
    X2AP_CAUSE_RN_NO_RADIO_RESOURCES = 12,
    X2AP_CAUSE_RN_UNKNOWN_MME_CODE = 14,
    X2AP_CAUSE_RN_ENCRYPTION_INTEGRITY_NOT_SUPPORTED = 15,
    X2AP_CAUSE_RN_UNSPECIFIED = 21,
    X2AP_CAUSE_RN_NOT_SUPPORTED_QCI = 27,
    X2AP_CAUSE_RN_INVALID_QOS_COMBINATION = 37,
    X2AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES = 53,
    X2AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT = 1,
    X2AP_CAUSE_MISC_UNSPECIFIED = 4,
};

/// One E-UTRA neighbour of a cell, as X2 Setup announces it.
typedef struct X2apNeighbour {
    uint8_t plmn[3];
    uint32_t cell_id; ///< 28 bits
    uint16_t pci;
    uint32_t earfcn;
} X2apNeighbour;

/// What X2AP knows of one of the base station's cells (LTE cells first, then
/// the NB-IoT anchor carriers).
typedef struct X2apCell {
    uint16_t pci;
    uint32_t cell_id; ///< 28-bit E-UTRAN cell identity
    uint16_t tac;
    uint8_t plmns[X2AP_MAX_CELL_PLMN][3];
    int plmn_count;
    uint8_t n_antenna; ///< transmit antennas
    int32_t csg_id;    ///< -1: none
    uint8_t tdd;
    uint32_t dl_earfcn;
    uint32_t ul_earfcn;
    uint8_t n_rb_dl; ///< 6, 15, 25, 50, 75 or 100
    uint8_t n_rb_ul;
    uint8_t subframe_assignment; ///< TDD UL/DL configuration
    uint8_t special_subframe;    ///< TDD special subframe pattern
    uint8_t cp_dl_extended;
    uint8_t cp_ul_extended;
    uint16_t bands[X2AP_MAX_BANDS]; ///< additional bands
    int band_count;
    uint8_t br_si; ///< transmits bandwidth-reduced system information
    uint8_t nb;    ///< NB-IoT carrier
    int8_t nb_dl_offset; ///< NB-IoT channel raster offsets M (-10..9)
    int8_t nb_ul_offset;
    const X2apNeighbour *ncells; ///< borrowed
    int ncell_count;
} X2apCell;

/// An entry of the base station's GU group list.
typedef struct X2apGuGroup {
    uint8_t plmn[3];
    uint16_t mme_group_id;
} X2apGuGroup;

/// One cell served by a peer (X2 fills the E-UTRA form only).
typedef struct XServedCell {
    ListHead link;
    int32_t kind; ///< 0 E-UTRA, 1 NR
    uint16_t pci;
    uint8_t plmn[3];
    uint32_t cell_id;
    int32_t duplex; ///< 0 FDD, 1 TDD
    int32_t dl_earfcn;
    int32_t ul_earfcn;
    int32_t tac;
    int16_t band; ///< derived from the DL EARFCN, 64 when no band holds it
    uint16_t bands[X2AP_MAX_BANDS];
    uint8_t band_count;
    int32_t csg_id; ///< -1 when none
    struct {
        uint8_t plmn[3];
        uint32_t cell_id;
    } *ncells; ///< owned array
    int ncell_count;
} XServedCell;

/// The link of a UE context to its X2 (or Xn) association; embedded in the
/// UE context. A UE is in at most one association's map, and only while
/// x_peer is set.
typedef struct XUeLink {
    XNode *x_peer;    ///< null when none
    uint16_t stream;  ///< the UE's SCTP stream on the association
    uint32_t local_id; ///< local UE X2AP (XnAP) ID, the map key
    int64_t peer_id;   ///< the peer's id, -1 when unknown
    LteHashEntry node;
} XUeLink;

/// Hooks of the base station. Every callback is optional.
typedef struct X2apHostOps {
    /// A UE taken out of the map of an association that was lost, reset or
    /// freed: the host settles its handover (x_peer already cleared).
    void (*reset_ue)(void *opaque, XNode *node, XUeLink *ue);
    /// A UE-associated PDU (handover preparation, cancel, SN status
    /// transfer, UE context release), freed by the caller after the call.
    void (*ue_pdu)(void *opaque, XNode *node, const X2ap_X2AP_PDU *pdu, uint16_t stream);
    /// A Load Information (only while icic_dynamic is on).
    void (*load_information)(void *opaque, XNode *node, const X2ap_X2AP_PDU *pdu);
    /// The association has just been set up (ICIC linking).
    void (*setup_done)(void *opaque, XNode *node);
    /// The association record is about to be freed: every reference to it
    /// must go.
    void (*node_freed)(void *opaque, XNode *node);
} X2apHostOps;

/// The base station as X2AP sees it.
typedef struct X2apHost {
    ApGlobalEnbId enb_id;
    const X2apCell *cells;
    int cell_count;
    uint8_t icic_dynamic; ///< `icic_bitmap_dynamic_update`
    /// The GU group list built from the MME associations (owned).
    X2apGuGroup *gu_groups;
    int gu_group_count;
    X2apHostOps ops;
    void *opaque;
} X2apHost;

/// Installs the host record (kept by pointer) and the X2AP event handler of
/// every neighbour association.
void enb_x2ap_install(EnbNetwork *net, X2apHost *host);

/* ---- Dispatcher and events ---- */

/// Decodes and handles one X2AP PDU. @return 0, -1 (close the association
/// with error; it reconnects) or -2 (end it for good)
int enb_recv_x2ap_pdu(XNode *x, const uint8_t *data, int len, uint16_t stream);
void x2ap_client_event_cb(XNode *x, SctpEvent *ev);
void x2ap_server_event_cb(XNode *x, SctpEvent *ev);
/// Retry delay from a base in ms: base*3/4 + (random mod base/2).
int32_t x_node_retry_delay(EnbNetwork *net, int32_t base);

/* ---- Association life ---- */

void x_node_lost(XNode *x);
void x_node_clear_setup(XNode *x);
/// Both ends opened an association at once and each answered the other's
/// setup request: the response on the association this node opened (@p x)
/// finds the one the peer opened (@p other) set up too. Ending the new one on
/// both sides (each its own) would leave none, for good: instead both keep
/// the association opened by the smaller identity (@p own_smaller: this
/// node's, as announced on @p x, orders before the peer's), and the other side
/// ends the second. Logs @p kept when @p x is kept. @return whether it is
bool x_node_crossed_setup_keeps_own(XNode *x, const XNode *other, bool own_smaller,
                                    const char *kept);
void x_node_reset_ues(XNode *x);
/// Ends the association for good (a client record is freed at once).
void x_node_end(XNode *x, int error);
/// Frees what X2AP keeps on the association (served cells, UE links); called
/// by x_node_free().
void x_node_release(XNode *x);
void x_node_log(XNode *x, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* ---- UE identifiers ---- */

int x_node_alloc_ue_id(XUeLink *ue, XNode *x);
void ue_detach_x_peer(XUeLink *ue);
void ue_take_x_peer(XUeLink *new_ue, XUeLink *old_ue);
/// The UE of the association's map with local id @p id, or null.
XUeLink *x_node_find_ue(XNode *x, uint32_t id);

/* ---- Served cells and lookups ---- */

XServedCell *x2_find_served_cell(XNode *x, const uint8_t plmn[3], uint32_t cell_id);
/// A served cell of any set-up X2 association, with its association.
XServedCell *x2_find_cell_any_peer(EnbNetwork *net, const uint8_t plmn[3], uint32_t cell_id,
                                   XNode **node);
XNode *find_x2_connection_by_enb_id(EnbNetwork *net, const ApGlobalEnbId *id);
void x_served_cell_free(XServedCell *c);
/// Reads one ServedCell-Information. @return the record, or null (bw1
/// NB-IoT cell, missing mode information).
XServedCell *x2ap_parse_served_cell(const X2ap_ServedCell_Information *info);

/* ---- Procedures ---- */

void x2ap_send_x2_setup(XNode *x, int response);
void x2ap_send_enb_configuration_update(XNode *x, const X2apGuGroup *prev, int prev_count);
/// Rebuilds the GU group list from the MME associations and announces a
/// change to every X2 peer.
void x2_update_gu_group_ids(EnbNetwork *net);

/* ---- PDU helpers ---- */

X2ap_X2AP_PDU *x2ap_new_pdu(int kind, int code, const ASN1Type *msg_type, int criticality);
ApIeList *x2ap_pdu_ies(const X2ap_X2AP_PDU *pdu);
void *x2ap_add_ie(ApIeList *list, int id, const ASN1Type *type, int criticality);
void *x2ap_find_ie(const ApIeList *list, int id, const ASN1Type *type);
void *x2ap_get_ie_at(const ApIeList *list, int id, const ASN1Type *type, int index);
void x2ap_get_ecgi(uint8_t plmn[3], uint32_t *cell_id, const X2ap_ECGI *ecgi);
int x2ap_set_ecgi(X2ap_ECGI *ecgi, const uint8_t plmn[3], uint32_t cell_id);
int x2ap_set_global_enb_id(X2ap_GlobalENB_ID *out, const ApGlobalEnbId *id);
/// @return 0, or -1 for an unknown alternative
int x2ap_get_global_enb_id(ApGlobalEnbId *out, const X2ap_GlobalENB_ID *in);
int x2ap_add_cause(ApIeList *list, int group, int value, int criticality);
/// @return 1 with *value when CSG-Id (70) is present
int x2ap_get_csg_id(uint32_t *value, const ApIeList *list);
/// @return 1 with *member when CSGMembershipStatus (71) is present
int x2ap_get_csg_membership_status(int *member, const ApIeList *list);
/// Sets @p base to min(rate, 10^10) and above it appends the full rate (at
/// most 4·10^12) as ExtendedBitRate IE @p ext_id. @return 0 or -1.
int x2ap_set_bit_rate(ApIeList *ext, uint32_t *ext_present, ASN1BigInt *base, uint64_t rate,
                      int ext_id);
uint64_t x2ap_get_bit_rate(const uint32_t *ext_present, const ApIeList *ext,
                           const ASN1BigInt *base, int ext_id);
/// The event of a message (kind, procedure code), or -1.
int x2ap_pdu_event(int kind, int code);
/// Counts a PDU in @p counters and every set chained behind it; @p dir 0
/// sent, 1 received.
void x2ap_count_pdu(CEventCounters *counters, const X2ap_X2AP_PDU *pdu, int dir);
/// Encodes, counts and sends, then frees @p pdu.
void x2ap_send_free(XNode *x, X2ap_X2AP_PDU *pdu, uint16_t stream);

#ifdef __cplusplus
}
#endif
