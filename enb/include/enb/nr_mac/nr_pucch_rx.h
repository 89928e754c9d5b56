/// Uplink control information of NR UEs on PUCCH (TS 38.213 9.2): before a
/// UL slot is received, the plan of the PUCCH transmissions each UE makes
/// in it (HARQ-ACK, scheduling request, periodic CSI, multiplexed where
/// their resources overlap), turned into reception records for the
/// demodulator; after the slot, the decoded records: the SR decision, the
/// PHY log line, the PUCCH SNR filter, the HARQ-ACK bits to the DL HARQ
/// processes and the SR to the UE's UL request.
///
/// A plan lives in a slot PUCCH record (NrSlotPucch) while the slot is
/// prepared; each PUCCH reception then carries its UCI request (NrUciReq,
/// NrPucchRx::owner_ref) until its result is handled.
///
/// Main thread only.
#pragma once

#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrPucchRsc NrPucchRsc;
typedef struct NrPucchRx NrPucchRx;
typedef struct NrUeCsiReport NrUeCsiReport;
typedef struct NrCsiReport NrCsiReport;

enum {
    NR_UCI_PLAN_MAX = 3,      ///< PUCCH transmissions of a UE in one slot
    NR_UCI_CSI_MAX = 4,       ///< CSI reports of one PUCCH
    NR_PUCCH_LOG_CHANNEL = 1, ///< the physical-layer log's "PUCCH" channel
};

/// Collision state of a planned PUCCH (NrSlotPucch::state).
enum {
    PUCCH_OR_PUSCH_UNDECIDED = 0, ///< not decided yet
    PUCCH_ON_PUSCH = 1,           ///< its UCI goes on a PUSCH of the same slot
    PUCCH_OR_PUSCH_SENT = 2,      ///< received (or handed to a PUSCH)
};

/// One PUCCH transmission of a plan.
typedef struct NrUciPlan {
    const NrPucchRsc *rsc; ///< the resource of the UE's UL BWP
    uint8_t shadow;        ///< repeats the HARQ-ACK of the next entry (format-1 HARQ-ACK/SR pair)
    uint8_t sr_in_cs;      ///< format 0: the SR rides on the cyclic shift, one extra bit
    uint8_t sr_pair;       ///< this entry and the next form a format-1 HARQ-ACK/SR pair
    uint8_t n_ack_bits;
    uint8_t sr;         ///< 1: an SR bit is carried
    int16_t n_csi_bits; ///< CSI part-1 bits
    int32_t n_bits;     ///< payload bits: n_ack_bits + sr + n_csi_bits
} NrUciPlan;

/// The PUCCH plan of a UE for one UL slot, kept while the slot is prepared.
typedef struct NrSlotPucch {
    int64_t slot; ///< UL slot of the PUCCH carrier
    int32_t n_plan;
    NrUciPlan plan[NR_UCI_PLAN_MAX];
    uint8_t state[NR_UCI_PLAN_MAX];      ///< PUCCH_OR_PUSCH_* of each entry
    uint8_t pusch_cell[NR_UCI_PLAN_MAX]; ///< with PUCCH_ON_PUSCH: the serving-cell index
    int32_t n_csi_reports;
    NrUeCsiReport *csi_reports[NR_UCI_CSI_MAX];
    uint8_t n_sc;     ///< serving cells still to prepare for the slot
    uint8_t resolved; ///< checked against the UE's PUSCHs of the slot
} NrSlotPucch;

/// A CSI report as a PUCCH being received names it. The UE's report
/// records go with their serving cell (an SCell released, a new CSI
/// configuration) while the PUCCH is in flight: the result finds the
/// report again by these in the UE's list (nr_ue_find_csi_report()).
typedef struct NrCsiReportRef {
    const NrCsiReport *crc; ///< the cell's report configuration
    const NrUeServCell *sc; ///< serving cell whose CSI is reported (compared, never read)
    uint8_t id;             ///< report id of the UE
} NrCsiReportRef;

/// What a PUCCH reception asks of its result (NrPucchRx::owner_ref). The
/// UE is named by its identifiers, not by pointer: a UE released while its
/// PUCCH is being received leaves a request that finds nobody; so are its
/// CSI reports.
typedef struct NrUciReq {
    int32_t enb_ue_id; ///< the UE ...
    uint16_t rnti;     ///< ... and its C-RNTI in the cell of the PUCCH
    uint8_t sul;       ///< the PUCCH is on the supplementary UL carrier
    uint8_t bwp_index; ///< position of its UL BWP state in the carrier's list
    int64_t slot;      ///< UL slot of the PUCCH (the HARQ-ACK frame's slot)
    uint8_t n_ack_bits;
    uint8_t sr;
    int16_t n_csi_bits;
    int32_t n_csi_reports;
    NrCsiReportRef csi_reports[NR_UCI_CSI_MAX];
} NrUciReq;

/* ---- Planning ---- */

/// The PUCCH transmissions of the UE of @p ub (its UL BWP state of the
/// PUCCH carrier) in UL slot @p slot: HARQ-ACK of the UE's frame of the
/// slot, SR at its occasions, periodic CSI due (or, with @p n_csi_reports
/// non-null and *@p n_csi_reports > 0 on entry, the @p csi_reports given).
/// @param[out] out at most NR_UCI_PLAN_MAX entries
/// @param[in,out] n_csi_reports optional: the CSI reports carried
/// @param[in,out] csi_reports NR_UCI_CSI_MAX entries, with @p n_csi_reports
/// @return the number of entries written (0..3)
int nr_ul_get_pucch_uci(NrUciPlan *out, int *n_csi_reports, NrUeCsiReport **csi_reports,
                        NrUeUlBwp *ub, int64_t slot);

/// The CSI part-1 bits of one report as carried on PUCCH.
int nr_uci_csi_part1_bits(const NrUeCsiReport *r);

/// Fills the demodulator's record @p d for plan entry @p p of @p ue on
/// @p ub: format fields of the resource, identities, the bits buffer and,
/// unless the entry is a shadow, a new UCI request.
/// Ends the process when memory runs out.
void nr_pucch_rx_fill(NrCell *cell, NrUeCtx *ue, NrUeUlBwp *ub, const NrSlotPucch *sp, int k,
                      NrPucchRx *d);

/// Frees what a PUCCH record owns: its bits and its UCI request.
void nr_pucch_rx_free(NrPucchRx *d);

/// Done with a slot PUCCH record of @p ue for UL slot @p slot: when the
/// UE's HARQ-ACK frame of the slot is in use and no entry of @p sp carries
/// HARQ-ACK bits, the frame is released; @p sp is cleared in every case.
void nr_ue_release_slot_pucch(NrUeCtx *ue, NrSlotPucch *sp, int64_t slot);

/* ---- Results ---- */

/// One decoded PUCCH record of @p cell (with the record before it in the
/// same list, @p prev or null, for a format-1 HARQ-ACK/SR pair): SR
/// decision, log, SNR filter, HARQ-ACK, SR and CSI; frees what the record
/// owns. The UE may be freed (HARQ-ACK of a UE failing during set-up).
void nr_demod_handle_pucch_decoded(NrCell *cell, NrPucchRx *d, NrPucchRx *prev);

#ifdef __cplusplus
}
#endif
