/// NB-IoT RRC: UE contexts, the UL-CCCH requests (connection, early data,
/// reestablishment) and their DL-CCCH answers with the dedicated radio
/// resources, the UL-DCCH messages and the UE capabilities, the DL-DCCH
/// messages and data radio bearers, the answers of the core network to the
/// short waits of an establishment, and the end of an NB-IoT UE.
///
/// Threading: main (engine) thread only, no lock.
#pragma once

#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PacketBuf PacketBuf;
typedef struct Rb Rb;
typedef struct LteRrc_DL_CCCH_Message_NB LteRrc_DL_CCCH_Message_NB;
typedef struct LteRrc_DL_DCCH_Message_NB LteRrc_DL_DCCH_Message_NB;
typedef struct LteRrc_RadioResourceConfigDedicated_NB_r13
        LteRrc_RadioResourceConfigDedicated_NB_r13;
typedef struct LteRrc_UECapabilityInformation_NB LteRrc_UECapabilityInformation_NB;
typedef struct LteRrc_DRB_ToAddMod_NB_r13 LteRrc_DRB_ToAddMod_NB_r13;
typedef struct JSONValue JSONValue;
typedef struct RbParams RbParams;
typedef struct Erab Erab;

/// What an establishment waits for from the core network (NbUeCtx::cn_wait).
typedef enum NbCnWait {
    NB_CN_WAIT_NONE = 0,
    NB_CN_WAIT_UE_INFO = 1,  ///< UE Information Transfer after Retrieve UE Information
    NB_CN_WAIT_CP_REEST = 2, ///< the answer to a control-plane reestablishment
    NB_CN_WAIT_EDT = 3,      ///< the downlink answer of an early data transmission
} NbCnWait;

enum {
    NB_CN_WAIT_MS = 150,       ///< longest core-network wait of an establishment
    NB_UE_FREE_DELAY_MS = 500, ///< removal of a rejected UE or of a finished EDT
    NB_RNTI_BASE = 257,        ///< first C-RNTI of an anchor without NPRACH on its carriers
    NB_RRC_HOOK_MAX = 1600,    ///< longest DL-CCCH or DL-DCCH replacement of the data hook
    NB_UL_CCCH_MIN_LEN = 6,    ///< bytes of the contention-resolution identity
    /// NbCell::data_inactivity_timer holds the index of the configured value
    /// in DataInactivityTimer-r14 order (s1 .. s180 = 0 .. 15); this index
    /// is the key's 0: no data-inactivity timer.
    NB_DATA_INACT_NONE = 16,
};

/// RRC transaction kinds of the NB-IoT procedures (besides those of lte_rrc/rrc.h).
enum {
    NB_RRC_TRANS_REEST_NAS_MAC = 6, ///< reestablishment carrying a dl-NAS-MAC
};

/// Capability flags (NbUeCtx::cap_flags).
enum {
    NB_CAP_MULTIPLE_DRB = 1u << 0,
    NB_CAP_MULTI_TONE = 1u << 1,
    NB_CAP_MULTI_CARRIER = 1u << 2,
    NB_CAP_ROHC_0002 = 1u << 3,
    NB_CAP_ROHC_0004 = 1u << 4,
    NB_CAP_DATA_INACT_MON = 1u << 5,
    NB_CAP_RAI = 1u << 6,
    NB_CAP_TWO_HARQ = 1u << 7,
    NB_CAP_MULTI_CARRIER_NPRACH = 1u << 8,
    NB_CAP_INTERF_RND = 1u << 9,
    NB_CAP_RLC_UM = 1u << 10,
    NB_CAP_NPRACH_FORMAT2 = 1u << 11,
    NB_CAP_SR_WITH_HARQ_ACK = 1u << 12,
    NB_CAP_RAI_ENH = 1u << 13,
    NB_CAP_RACH_REPORT = 1u << 14,
    NB_CAP_RLF_REPORT = 1u << 15,
    NB_CAP_NTN_1 = 1u << 16,
    NB_CAP_NTN_2 = 1u << 17,
    NB_CAP_HARQ_FB_DISABLE = 1u << 18,
    NB_CAP_ANR_REPORT = 1u << 19,
};

/// A redirection: CarrierFreq-NB-r13 and an optional
/// RedirectedCarrierInfo-NB-v1430, ASN.1 values owned by the record.
typedef struct NbRedirect {
    void *carrier;       ///< LteRrc_CarrierFreq_NB_r13
    void *carrier_v1430; ///< LteRrc_RedirectedCarrierInfo_NB_v1430, or null
} NbRedirect;

/// NGAP senders of the NB-IoT waits, by default those of the NGAP UE
/// signalling; each returns 0 when the message left. When one fails a 5GC UE
/// gets its set-up at once and a 5GC control-plane reestablishment is
/// refused.
typedef struct NbNgapSenders {
    int (*retrieve_ue_information)(LteUeCtx *ue);
    int (*ran_cp_relocation_indication)(LteUeCtx *ue, uint32_t ul_nas_mac, uint32_t ul_nas_count);
} NbNgapSenders;
/// Replaces the senders; null restores the NGAP ones.
void nb_rrc_set_ngap_senders(const NbNgapSenders *s);

/// One data-radio-bearer template of a carrier (`drb_config` entry), by
/// QCI. Values marked "index" are indices of the TS 36.331 enumerations.
typedef struct DrbConfigNb {
    uint8_t qci;
    int32_t pdcp_present;       ///< always 1
    int32_t discard_timer;      ///< index of 5120 .. 81920 ms, infinity
    int32_t rohc;               ///< header compression configured
    int32_t max_cid;            ///< 1..16383
    int32_t profile_0002, profile_0004;
    int32_t rlc_mode;           ///< 0 AM
    int32_t t_poll_retransmit;  ///< index of 250 .. 180000 ms
    int32_t max_retx_threshold; ///< index of 1, 2, 3, 4, 6, 8, 16, 32
    int32_t status_report_sn_gap;
    int32_t dl_am_present;      ///< 1
    int32_t t_reordering;       ///< index, 31 with the extension
    int32_t t_reordering_ext;   ///< t-Reordering above 1600 ms
    int32_t t_reordering_ext_idx; ///< 0 2200 ms, 1 3200 ms
    int32_t enb_t_poll_retransmit;  ///< ms
    int32_t enb_max_retx_threshold; ///< retransmissions
    int32_t enb_t_reordering;       ///< ms
    int32_t um_r15;             ///< 0 none, 1 both directions, 2 UL only, 3 DL only
    uint8_t priority;           ///< 1..16
    uint8_t lc_sr_prohibit;
    int32_t tx_fifo_size;       ///< bytes
    uint16_t qos_priority_level; ///< 5QI QoS of the template
    uint16_t qos_averaging_window;
    int32_t force_ipv4_zero_udp_checksum;
    int32_t ir_period;          ///< ROHC IR refresh period, packets
} DrbConfigNb;

/// Reads one `drb_config` element @p obj and appends it to @p *tmpl
/// (@p *count grows by one). @p def_t_reordering is the carrier's default
/// t-Reordering index (32 and 33 for 2200 and 3200 ms); @p has_5gc tells
/// whether the carrier has 5GC PLMNs. A bad element ends the program with
/// a positioned configuration error.
void nb_drb_config_parse(int32_t *count, DrbConfigNb **tmpl, JSONValue *obj, int def_t_reordering,
                         int has_5gc);
/// Reads the carrier's `drb_config` key (an array, or the name of a file
/// holding one) into its templates; an entry of QCI 9 must exist.
void nb_cell_read_drb_config(NbCell *c, JSONValue *cell_obj, int has_5gc);
/// Frees the carrier's templates.
void nb_cell_drb_config_free(NbCell *c);
/// @return the template of @p qci, or null
const DrbConfigNb *nb_cell_find_drb_config(const NbCell *c, int qci);
/// @return 0 when the carrier (through its anchor) has a DRB template for
/// @p qci, else -1
int nb_cell_find_qci_config(const NbCell *c, int qci);
/// Fills the DRB-ToAddMod-NB @p drb of a bearer: the template of @p qci,
/// else that of QCI 9, adapted to the UE's ROHC, RLC UM, two-HARQ and NTN
/// support. @p bearer_id is the EPS bearer identity (EPC UE) or the PDU
/// session identity (5GC UE). @return the template used, or null when the
/// carrier has none
const DrbConfigNb *drb_init_nb(NbCell *cell, LteRrc_DRB_ToAddMod_NB_r13 *drb, int lcid, int drb_id,
                               int bearer_id, int qci, NbUeCtx *ue);
/// The base-station side of a DRB built by drb_init_nb() (@p drb, template
/// @p t): RLC, PDCP and logical channel; the caller adds the receiver.
void nb_drb_rb_params(const NbUeCtx *ue, const DrbConfigNb *t, const LteRrc_DRB_ToAddMod_NB_r13 *drb,
                      RbParams *rbp);
/// Adds a DRB of template @p qci to a test UE (received SDUs are dropped).
/// @return 0, or -1 when the carrier has no template or the bearer could
///         not be made
int nb_test_ue_add_drb(NbUeCtx *ue, NbCell *cell, int qci, int drb_id, int lcid,
                       int eps_bearer_id);
/// Fills the DRB lists of a reconfiguration for @p reason and the bearer
/// procedure in progress, creating the radio bearers of the bearers it adds.
/// @return whether a list was filled
int nb_drb_build_lists(NbUeCtx *ue, int reason, LteRrc_RadioResourceConfigDedicated_NB_r13 *rr);

/// Reads the RRC settings of a carrier's configuration object: the wait
/// times of rejects and releases, the RRC procedure filter, the dummy
/// contention-resolution identity and the redirection targets
/// (`rrc_redirect`). A bad value ends the program with a positioned error.
void nb_rrc_config_read(NbCell *c, JSONValue *obj);
/// Frees the carrier's redirection targets.
void nb_rrc_config_free(NbCell *c);

/// Frees a redirection record and its values (null: nothing).
void nb_redirect_free(NbRedirect *r);

/* ---- UE contexts ---- */

/// A new NB-IoT UE on @p cell (the anchor): C-RNTI @p rnti, or drawn from
/// 257 + 256 x n_nac_nprach up to 0xFFF3 when negative ("not enough RNTI"
/// at error level when none is left), coverage level @p ce_level.
/// @return the UE, or null when the cell's context limit is reached or no
///         RNTI is free
NbUeCtx *nb_ue_alloc(NbCell *cell, int rnti, int ce_level);
/// A connected test UE of the cell's test mode (with a DRB on QCI 7 when
/// the test mode asks for one). @return the UE, or null
NbUeCtx *nb_test_ue_alloc(NbCell *cell);
/// Frees an NB-IoT UE context and everything it holds.
void enb_nbue_free(NbUeCtx *ue);

/* ---- UL-CCCH and the core-network waits ---- */

/// The receiver of logical channel 0: one UL-CCCH SDU whose first byte is
/// the data-volume and power-headroom report of Msg3.
void enb_recv_rrc_connection_request_nb(NbUeCtx *ue, const uint8_t *data, int len);
/// The 150-ms guard of a core-network wait (cn_wait_timer).
void nb_ue_cn_wait_timeout(void *opaque, Timer *t);

/* ---- Set-up messages and dedicated radio resources ---- */

/// Assigns the UE's carrier (anchor or a non-anchor carrier).
/// @return 0, or -1 when the UE may not use the non-anchor carrier it accessed
/// Switches the NRS of a non-anchor carrier on or off.
void nb_nac_nrs_switch(NbCell *nac, int on);
/// Per-subframe step of a non-anchor carrier whose NRS is switching on:
/// the NRS starts once the carrier's subframe count reaches its start.
void nb_nac_nrs_step(NbCell *nac);
int nb_ue_select_carrier(NbUeCtx *ue, NbCell *anchor);
/// Gives the UE its DRX start offset and counts it in the cell's ue_count.
void nb_ue_assign_drx(NbUeCtx *ue, NbCell *cell);
/// Fills a RadioResourceConfigDedicated-NB (SRB1 and, for kinds 3 and 6,
/// SRB1bis, MAC and physical settings) and creates the signalling bearers.
void nb_build_radio_resource_config(NbUeCtx *ue, LteRrc_RadioResourceConfigDedicated_NB_r13 *rr,
                                    int kind);
/// Encodes, logs, counts and hooks a DL-CCCH-Message-NB and queues it on
/// the UE's CCCH; the UE goes to UE_STATE_CONN_SETUP.
void enb_send_ccch_message_nb(NbUeCtx *ue, const LteRrc_DL_CCCH_Message_NB *msg);
void enb_send_rrc_connection_setup_nb(NbUeCtx *ue);
/// @param dl_nas_mac 16-bit dl-NAS-MAC, or null
void enb_send_rrc_connection_reestablishment_nb(NbUeCtx *ue, int ncc, const uint8_t *dl_nas_mac);
void enb_send_rrc_connection_reject_nb(NbUeCtx *ue);
void enb_send_rrc_connection_reestablishment_reject_nb(NbUeCtx *ue);
void enb_send_rrc_early_data_complete_nb(NbUeCtx *ue, const uint8_t *nas, int nas_len);

/* ---- UL-DCCH and capabilities ---- */

/// The receiver of SRB1 and SRB1bis (PdcpDeliverFn form: the UE as opaque);
/// every SDU is handled and freed.
void enb_recv_dcch_nb(void *opaque, PacketBuf *p);
/// The same for SRB1bis, which has no PDCP around its messages.
void enb_recv_dcch_nb_srb1bis(void *opaque, PacketBuf *p);
/// Handles one UL-DCCH-Message-NB.
void nb_recv_ul_dcch(NbUeCtx *ue, const uint8_t *data, int len);
/// Parses a UECapabilityInformation-NB value into the UE.
void nb_ue_parse_capability(NbUeCtx *ue, const LteRrc_UECapabilityInformation_NB *msg);
/// Parses a UERadioAccessCapabilityInformation-NB container from the core
/// network. @return 0, or -1 when nothing could be decoded
int nb_ue_set_radio_capability(NbUeCtx *ue, const uint8_t *data, int len);
/// The capability decoder of the common RRC for NB-IoT UEs.
int nb_ue_decode_capability(UECommon *ue, const uint8_t *data, int len);
/// Sends the stored capability to the core network (UE Radio Capability
/// Info Indication). @return 0, or -1 when nothing is stored or sent
int nb_send_ue_radio_capability_info(NbUeCtx *ue);
/// Copies the capabilities of @p src into @p dst (nothing when @p flag is 0).
void nb_ue_copy_caps(NbUeCtx *dst, const NbUeCtx *src, int flag);

/// The PDCP COUNT of one of the UE's bearers is about to wrap: a test UE is
/// replaced by a new one, another UE is released for a key refresh.
void nb_ue_pdcp_count_wrap(NbUeCtx *ue, Rb *rb);

/* ---- DL-DCCH ---- */

/// Counts, encodes, logs and hooks a DL-DCCH-Message-NB and queues it on
/// SRB1bis (before AS security) or SRB1; @p flag1 sends it unciphered,
/// @p flag2 is the confirm tag of the bearer. @return 0, or -1 when dropped
int enb_send_dl_dcch_nb(NbUeCtx *ue, const LteRrc_DL_DCCH_Message_NB *msg, int flag1, int flag2);
void enb_send_rrc_connection_release_nb(NbUeCtx *ue);
/// RRCConnectionReconfiguration-NB in transaction @p t (kind 4) for
/// @p reason: bearer admission, the pending NAS PDUs, MAC settings; the
/// transaction is freed when there is nothing to send.
void enb_send_rrc_connection_reconfiguration_nb(NbUeCtx *ue, UeRrcTransaction *t, int reason);
/// The release message the common RRC sends for NB-IoT UEs.
void nb_send_rrc_connection_release(UECommon *ue);
/// DLInformationTransfer-NB with a NAS PDU (confirm tag RRC_CONFIRM_NAS when
/// @p report_delivery). @return 0, or -1 when dropped
int nb_send_dl_information_transfer(NbUeCtx *ue, const uint8_t *nas, int len,
                                    uint32_t report_delivery);
/// @return 0, or -1 when no RRC transaction is free
int enb_send_ue_capability_enquiry_nb(NbUeCtx *ue);
void enb_send_ue_information_request_nb(NbUeCtx *ue, int flags);

/* ---- Core network ---- */

/// @return 1 handled, 0 the UE does not wait for the end of an EDT
int nb_edt_recv_s1ap_nas(NbUeCtx *ue, const void *s1ap_pdu, const uint8_t *nas, int nas_len,
                         int ack_request);
/// @return 1 handled, 0 the UE does not wait for a CP reestablishment answer
int nb_cp_reest_recv_s1ap(NbUeCtx *ue, const void *s1ap_pdu);
/// S1AP Connection Establishment Indication hook for an NB-IoT UE.
/// @return 1 handled, 0 the common handling goes on
int nb_s1ap_conn_est_hook(UECommon *ue, const void *s1ap_pdu);
/// S1AP Downlink NAS Transport hook for an NB-IoT UE.
/// @return 1 handled, 0 the common handling goes on
int nb_s1ap_dl_nas_hook(UECommon *ue, const void *s1ap_pdu, const uint8_t *nas, int nas_len,
                        int ack_request);
/// UE Information Transfer (S1AP) after Retrieve UE Information.
void enb_recv_s1ap_ue_information_transfer(EnbCtx *enb, const void *s1ap_pdu);
/// The NGAP forms: Downlink NAS Transport or Connection Establishment
/// Indication (@p nas null) ending an early data transmission.
/// @return 1 handled, 0 the UE does not wait for the end of an EDT
int nb_edt_recv_ngap_nas(NbUeCtx *ue, const void *ngap_pdu, const uint8_t *nas, int nas_len);
/// @return 1 handled, 0 the UE does not wait for a CP reestablishment answer
int nb_cp_reest_recv_ngap(NbUeCtx *ue, const void *ngap_pdu);
/// NGAP Downlink NAS Transport hook for an NB-IoT UE.
/// @return 1 handled, 0 the common handling goes on
int nb_ngap_dl_nas_hook(UECommon *ue, const void *ngap_pdu, const uint8_t *nas, int nas_len);
/// NGAP Connection Establishment Indication hook for an NB-IoT UE.
/// @return 1 handled, 0 the common handling goes on
int nb_ngap_conn_est_hook(UECommon *ue, const void *ngap_pdu);
/// UE Information Transfer (NGAP) after Retrieve UE Information.
void enb_recv_ngap_ue_information_transfer(EnbCtx *enb, const void *ngap_pdu);
/// Releases the UE's connection with a redirection: @p r, or entry
/// @p index of the cell's list. @return 0, or -1 for an index outside the list
int nb_ue_release_with_redirect(NbUeCtx *ue, const NbRedirect *r, int index);

#ifdef __cplusplus
}
#endif
