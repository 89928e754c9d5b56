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
};

/// A redirection: CarrierFreq-NB-r13 and an optional
/// RedirectedCarrierInfo-NB-v1430, ASN.1 values owned by the record.
typedef struct NbRedirect {
    void *carrier;       ///< LteRrc_CarrierFreq_NB_r13
    void *carrier_v1430; ///< LteRrc_RedirectedCarrierInfo_NB_v1430, or null
} NbRedirect;

/// NGAP senders of the NB-IoT waits, installed by the NGAP UE signalling;
/// each returns 0 when the message left. Without them a 5GC UE gets its
/// set-up at once and a 5GC control-plane reestablishment is refused.
typedef struct NbNgapSenders {
    int (*retrieve_ue_information)(LteUeCtx *ue);
    int (*ran_cp_relocation_indication)(LteUeCtx *ue, uint32_t ul_nas_mac, uint32_t ul_nas_count);
} NbNgapSenders;
void nb_rrc_set_ngap_senders(const NbNgapSenders *s);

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
/// Releases the UE's connection with a redirection: @p r, or entry
/// @p index of the cell's list. @return 0, or -1 for an index outside the list
int nb_ue_release_with_redirect(NbUeCtx *ue, const NbRedirect *r, int index);

#ifdef __cplusplus
}
#endif
