/// The LTE uplink scheduler and the PHICH: the PUSCH grant of one uplink
/// candidate of a TTI (ul_sched_check(), ul_schedule_ues()), the booking of
/// the HARQ indicator of each received PUSCH (ue_add_phich_to_sched()), the
/// per-TTI PHICH pass with its non-adaptive retransmissions (tx_phich1(),
/// cell_tx_phich()) and the recount of a serving cell's HARQ processes
/// (ue_update_ul_dl_harq()).
///
/// The UL HARQ process record and its states are in ul_harq.h.
///
/// Threading: main thread only, inside the TTI processing; nothing here
/// takes a lock.
#pragma once

#include "enb/lte_mac/ul_harq.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeServCell UeServCell;

enum {
    /// Uplink need of a UE with `force_full_bsr` or of the PUSCH test-mode UE, bytes.
    UL_NEED_FULL = 1000000,
    /// UL MCS table kinds (the rows of the I_MCS tables).
    UL_MCS_TABLE_NORMAL = 0,
    UL_MCS_TABLE_256QAM = 1,
    UL_MCS_TABLE_BR = 2,
    /// Resource field value of an UL SPS release (every bit set).
    UL_SPS_RELEASE_ASSIGN = 0x7FFFFFFF,
};

/// UL SPS states of a UE (LteUeCtx::ul_sps_state).
enum {
    UL_SPS_NONE = 0,
    UL_SPS_CONFIGURED = 1,
    UL_SPS_ACTIVATION_PENDING = 2,
    UL_SPS_ACTIVE = 3,
    UL_SPS_RELEASE_PENDING = 4,
};

/* ---- Tables ---- */

/// I_TBS of an UL I_MCS 0..28 in table @p table (0 normal, 1 256QAM, 2
/// bandwidth-reduced); -1 for 29..31 (retransmission or CQI-only values).
int ul_mcs_to_tbs_index(int table, int mcs);
/// Modulation code (1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM) of an UL I_MCS 0..28.
int ul_mcs_to_mod(int table, int mcs);
/// I_MCS of an I_TBS (table 0: the highest I_MCS of that I_TBS; tables 1
/// and 2 by their own lists).
int tbs_index_to_mcs_ul(int table, int tbs_index);
/// Redundancy version index following @p rv_idx (0, 2, 3, 1, 0, ...).
int ul_next_rv_idx(int rv_idx);
/// Largest allowed PUSCH width (2^a 3^b 5^c PRBs) not above @p n; 0 below 1.
int pusch_size_round_down(int n);
/// Transport-block and code-block CRC bytes of a block of @p tbs bytes.
int ul_tb_crc_bytes(int tbs);
/// Largest UL transport block of one grant for a UE category, bytes.
int ul_max_tb_len_for_category(int category);

/* ---- Timing ---- */

/// Subframes from a PUSCH in TDD subframe @p sf to its non-adaptive
/// retransmission (with TTI bundling: @p bundling), 0 when none.
int ul_tdd_retx_delay(int uldl_config, int sf, int bundling);
/// UL HARQ process of the PUSCH at @p pusch_tti for @p sc (FDD: 8 or 10
/// processes, TDD: the process of the subframe), or -1 when the subframe
/// carries no PUSCH.
int ul_harq_process_for_tti(const LteCell *cell, const UeServCell *sc, int pusch_tti);
/// The PHICH TTI of a PUSCH received at @p pusch_tti on @p cell (FDD + 4,
/// TDD + k_PHICH, tdd_phich_delay()).
int ul_phich_tti(const LteCell *cell, int pusch_tti);
/// UL HARQ processes of a serving cell on @p cell: 8 (or the cell's FDD
/// setting), or the count of the TDD configuration.
int ul_harq_process_count(const LteCell *cell);
/// UL HARQ processes in use by @p sc: its TTI-bundling count when set, else
/// the cell's (at most LTE_UL_HARQ_MAX).
int ul_harq_process_count_sc(const UeServCell *sc);
/// Transmissions of a UL block before it is given up (ul_max_harq_tx, 5
/// when unset).
int ul_max_harq_tx(const LteCell *cell);

/* ---- Scheduling ---- */

/// HARQ-ACK bits due on a PUSCH of the UE at @p pusch_tti: the DL blocks
/// booked for that TTI over all serving cells, doubled when a serving cell
/// uses a two-codeword transmission mode.
int ul_harq_ack_bits_due(const LteUeCtx *ue, int pusch_tti);

/// Refreshes the UE's uplink need of the TTI (LteUeCtx::ul_need).
void ue_refresh_ul_need(LteUeCtx *ue);
/// Whether the candidate @p sc may get an uplink grant for @p pusch_tti.
/// @param ul_index_flag the grant is that of the second UL subframe of a TDD
///        configuration 0 DCI
/// @return 16, or the scheduler reason code why not (mac_sched.h)
int ul_sched_check(LteCell *cell, UeServCell *sc, int pusch_tti, int ul_index_flag);
/// The PUSCH grant of one UL candidate (the cell scheduler's UL hook).
/// @param k subframes from the DCI to the PUSCH
/// @param rb_limit the caller's cap on the grant width
/// @return SCHED_OK, SCHED_OK_FIXED or a reason code
int ul_schedule_ues(LteCell *cell, UeServCell *sc, int k, int rb_limit);
/// A process whose expected PUSCH lies far outside the window in which its
/// result can still come back (its uplink subframe was lost) ends as lost
/// (ul_harq_pusch_lost()): nothing would ever resolve it.
void ul_harq_expire_lost(LteCell *cell, UeServCell *sc, UlDataTransfer *p);
/// ul_harq_expire_lost() on every process slot of @p sc.
void ul_harq_expire_lost_all(LteCell *cell, UeServCell *sc);
/// The PUSCH of process @p p (waiting for reception) expected in uplink TTI
/// @p lost_tti was never received: a UE with PHICH has its process freed;
/// a bandwidth-reduced UE (no PHICH) gets an adaptive retransmission, or
/// the block is dropped once its transmissions reach the cell's maximum.
void ul_harq_pusch_lost(LteCell *cell, UeServCell *sc, UlDataTransfer *p, int lost_tti);

/// 1 when the last symbol of uplink TTI @p tti carries the cell's SRS (its
/// SRS subframe configuration; 0 before the cell's SRS is set up).
int ul_sf_shortened(const LteCell *cell, int tti);

/* ---- PHICH ---- */

/// Books the PHICH of a received PUSCH: stores @p hi_input (UL_HI_*), sets
/// the process to UL_DT_WAIT_ACK and links the serving cell into the PHICH
/// list of the PHICH TTI.
void ue_add_phich_to_sched(UeServCell *sc, UlDataTransfer *p, int hi_input);
/// Sends the PHICH of @p p with group index offset @p i_phich (0 or 1).
/// @return 0, or -1 when the UE is to be freed
int tx_phich1(UeServCell *sc, UlDataTransfer *p, int i_phich);
/// The PHICH pass of the cell's current TTI. A UE whose PHICH says so is
/// released through ue_free_deferred(); the PHICH entries of a UE so marked
/// are passed over.
void cell_tx_phich(LteCell *cell);
/// Recounts the serving cell's DL processes waiting for retransmission and
/// UL processes waiting for retransmission or active, the UE's active UL
/// processes, and recomputes the scheduling element.
void ue_update_ul_dl_harq(UeServCell *sc);
/// Unlinks the serving cell from every PHICH list, frees its UL processes
/// and takes its active processes off the UE's count (serving cell freed).
void ue_sc_ul_harq_end(UeServCell *sc);

#ifdef __cplusplus
}
#endif
