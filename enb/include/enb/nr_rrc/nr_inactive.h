/// RRC-inactive NR UEs (TS 38.331 5.3.8.3, 5.3.13; TS 38.300 9.2.2): the
/// record a UE keeps while suspended (I-RNTI, RAN notification area, paging
/// cycle, the core network's assistance information and the inactive
/// timers), its creation from the NGAP CoreNetworkAssistanceInformationFor-
/// Inactive, the suspension through RRCRelease with suspendConfig and its
/// completion into UE_STATE_INACTIVE, RAN paging when DL data arrives, and
/// the resume (RRCResumeRequest, RRCResume with K_gNB* and the NCC).
///
/// The context of a suspended UE stays in its cell with its bearers, PDU
/// sessions, keys and NG association; only its PCell's periodic UL
/// resources and its SCells go.
///
/// Main thread only.
#pragma once

#include "common/timer.h"
#include "enb/nr_cell/nr_sdt_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct UECommon UECommon;
typedef struct NrRrc_SuspendConfig NrRrc_SuspendConfig;
typedef struct NrRrc_RRCResumeRequest NrRrc_RRCResumeRequest;
typedef struct NrRrc_RRCResumeRequest1 NrRrc_RRCResumeRequest1;
typedef struct Ngap_CoreNetworkAssistanceInformationForInactive
        Ngap_CoreNetworkAssistanceInformationForInactive;

enum {
    NR_INACTIVE_MAX_TAI = 16, ///< entries of a TAIListForInactive
    NR_INACTIVE_SUSPEND_GUARD_MS = 100,
    NR_INACTIVE_RNA_UPDATE_GRACE_MS = 10000,
    NR_INACTIVE_NO_DRX = 255,
};

/// RAN notification area kinds of the record.
enum {
    NR_RNA_NONE = 0,
    NR_RNA_CELLS = 1, ///< per-PLMN cell lists
    NR_RNA_AREAS = 2, ///< per-PLMN tracking areas with RAN area codes
};

/// SDT states of the record.
enum {
    NR_SDT_NONE = 0,
    NR_SDT_RA = 1,       ///< random-access SDT matched
    NR_SDT_CG = 2,       ///< CG-SDT matched
    NR_SDT_SESSION = 3,  ///< small-data session running
    NR_SDT_RESUMING = 4, ///< RRCResume ends a session
};

/// RRC-inactive transition reporting asked by the AMF.
enum {
    NR_INACTIVE_REPORT_NONE = 0,
    NR_INACTIVE_REPORT_SINGLE = 1,
    NR_INACTIVE_REPORT_CONTINUOUS = 2,
};

/// RAN notification area entry of one PLMN by tracking areas.
typedef struct NrUeRnaPlmnArea {
    uint8_t plmn[3];
    int32_t ta_count;
    NrRnaRanac ta[NR_INACTIVE_MAX_TAI]; ///< TAC with the RAN area codes the cell knows for it
} NrUeRnaPlmnArea;

/// The RRC-inactive record of an NR UE (NrUeCtx::rrc_inactive).
typedef struct NrUeRrcInactive {
    NrUeCtx *ue;
    uint64_t i_rnti;      ///< 40 bits: gNB identifier (low 18 bits) << 20 | C-RNTI
    uint16_t ue_id_value; ///< UE identity index value (UE_ID of RAN paging)
    uint8_t ue_drx;       ///< UE-specific DRX (PagingDRX index), NR_INACTIVE_NO_DRX none
    uint8_t mico;
    int8_t cn_t380_idx; ///< from the periodic registration timer, -1 none
    uint8_t edrx_present;
    uint8_t edrx_cycle_idx;
    /* From the cell (nr_ue_init_rrc_inactive()). */
    int8_t ran_paging_cycle_idx; ///< index of 32, 64, 128, 256 frames
    int8_t t380_idx;             ///< index of 5 .. 720 minutes, -1 none
    int64_t supervision_ms;      ///< RAN paging supervision time
    uint8_t rna_kind;            ///< NR_RNA_*
    uint8_t rna_suppressed;      ///< no ran-NotificationAreaInfo in suspendConfig
    int32_t rna_count;
    NrRnaCells *rna_cells;      ///< NR_RNA_CELLS: rna_count entries (owned)
    NrUeRnaPlmnArea *rna_areas; ///< NR_RNA_AREAS: rna_count entries (owned)
    /* The TAIListForInactive of the AMF: PLMN and 24-bit TAC per entry. */
    int32_t tai_count;
    struct {
        uint8_t plmn[3];
        uint32_t tac;
    } tai_list_for_inactive[NR_INACTIVE_MAX_TAI];
    uint8_t ran_paging_max_retx;
    int32_t ran_paging_retx; ///< RAN paging repetitions sent
    uint8_t report_mode;     ///< NR_INACTIVE_REPORT_*
    int64_t suspend_time;    ///< ms of the last suspension that recorded it
    uint8_t sdt_configured;
    uint8_t sdt_state;    ///< NR_SDT_*
    uint8_t sdt_rb_set;   ///< 255 none
    int32_t resume_cause; ///< ResumeCause of the last request, -1 none
    struct {
        int16_t alloc_index; ///< CG-SDT resource, -1 none
    } cg_sdt;
    Timer suspend_timer;
    Timer rna_update_timer;
    Timer ran_paging_timer;
    Timer ran_paging_sup_timer;
    Timer sdt_inactivity_timer;
    Timer sdt_max_timer;
    Timer cg_sdt_ta_timer;
} NrUeRrcInactive;

/// The record of @p ue, or null.
NrUeRrcInactive *nr_ue_rrc_inactive(const NrUeCtx *ue);

/// Fills @p ri from its cell: the RAN paging cycle (the cell's, or the UE's
/// when set and shorter), the T380 index (the AMF's, or the cell's when set
/// and shorter), the paging supervision time (the number of paging
/// repetitions of the cell in paging cycles, bounded by T380), and the RAN
/// notification area: the cell's `rna_cell_list` when it has one, else one
/// entry per PLMN of the TAI list with its TACs and the RAN area codes the
/// cell's `rna_ranac_list` gives them.
void nr_ue_init_rrc_inactive(const NrCell *cell, NrUeRrcInactive *ri);

/// Creates the UE's record from the AMF's assistance information (a
/// previous record is released first). An unusable UE identity index form
/// or a TAI list of other than 1 to 16 entries leaves the UE without
/// record. @return 0, or -1 when no record was made
int nr_ue_rrc_inactive_from_ngap(NrUeCtx *ue,
                                 const Ngap_CoreNetworkAssistanceInformationForInactive *a);
/// RRCInactiveTransitionReportRequest @p value (0 subsequent state
/// transitions, 1 single RRC-connected state report, 2 cancel).
void nr_ue_rrc_inactive_report_request(NrUeCtx *ue, int value);
/// Stops the record's timers and frees it (UE removal, new record).
void nr_ue_rrc_inactive_free(NrUeCtx *ue);

/// Whether a release of @p ue with NGAP cause {@p group, @p value} suspends
/// it instead: a record, RRC-inactive in the UE and the cell, connected, no
/// superseded context, user inactivity, SRB2 and a DRB.
int nr_ue_can_suspend(const NrUeCtx *ue, int group, int value);
/// 1 while the RRCRelease with suspendConfig of @p ue waits for its
/// transmission.
int nr_ue_suspend_pending(const NrUeCtx *ue);
/// Suspends @p ue: a new I-RNTI, RRCRelease with suspendConfig, and the
/// suspend timer as a bound for its transmit confirmation. @p record_time:
/// the suspension time is now.
void enb_send_rrc_suspend_nr(NrUeCtx *ue, int record_time);
/// Fills the suspendConfig of the UE's RRCRelease (ASN.1 allocator).
void nr_fill_suspend_config(NrUeCtx *ue, NrRrc_SuspendConfig *sc);
/// The RRCRelease with suspendConfig has been transmitted.
void nr_ue_tx_cnf_rrc_suspend(NrUeCtx *ue);
/// Entry into UE_STATE_INACTIVE (from enb_set_ue_state()): the PCell's
/// PUCCH resources and the SCells go.
void enb_nr_set_ue_to_inactive_state(NrUeCtx *ue);

/// 1 when @p c is an NR UE in UE_STATE_INACTIVE with its record.
int nr_ue_is_rrc_inactive(const UECommon *c);
/// 1 when @p c is an NR UE in a small-data session.
int nr_ue_in_sdt_session(const UECommon *c);
/// Starts (@p retry 0) or repeats (1) RAN paging of an RRC-inactive UE in
/// every cell with RRC-inactive; the repetition follows one RAN paging
/// cycle later, and the supervision timer releases the UE when it does
/// not come back.
void enb_add_paging_ran_ue_nr(NrUeCtx *ue, int retry);
/// (Re)starts the SDT inactivity timer of a UE in a small-data session for
/// the cell's `session_inactivity_timer`. @return 1 when started, else 0
int nr_ue_start_inactive_sdt_timer(NrUeCtx *ue);
/// DL data for a bearer outside the SDT session of @p ue: RRCResume.
void nr_ue_resume_for_dl_data(NrUeCtx *ue);

/// RRCResumeRequest (@p msg) or RRCResumeRequest1 (@p msg1) received by
/// @p ue (msg3 of a new random access); @p data: the PDU (at least 6 bytes).
void enb_recv_rrc_resume_request_nr(NrUeCtx *ue, const NrRrc_RRCResumeRequest *msg,
                                    const NrRrc_RRCResumeRequest1 *msg1, const uint8_t *data,
                                    int data_len);
/// Builds and sends RRCResume on SRB1.
void enb_send_rrc_resume_nr(NrUeCtx *ue);
/// RRCResumeComplete taken by @p ue: the record's RAN paging stops and the
/// AMF hears of the connected state when it asked for it.
void nr_ue_resume_completed(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
