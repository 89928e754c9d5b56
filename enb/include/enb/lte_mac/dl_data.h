/// Downlink data of LTE UEs: the DL scheduling of one UE serving cell in a
/// TTI (retransmission or new transmission, codewords and layers, link
/// adaptation, RBs, PDCCH, HARQ-ACK resource), the DL link efficiency with
/// its outer loop, the HARQ-ACK slot booking, the MAC PDU of a new transport
/// block, the PDSCH entry with its DCI record, log line and pcap record, the
/// precoding weights, and the HARQ resets of a serving cell and of a UE.
///
/// Threading: main thread only (inside the TTI); nothing here takes a lock.
#pragma once

#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeServCell UeServCell;
typedef struct SchedTtiRecord SchedTtiRecord;
typedef struct LtePdschEntry LtePdschEntry;
typedef struct LogCtx LogCtx;

enum {
    /// HARQ-ACK feedback ring of a UE and HARQ-ACK slots of a serving cell:
    /// entries by feedback TTI mod UE_ACK_RING.
    UE_ACK_RING = 32,
    /// DL HARQ processes one HARQ-ACK slot holds at most.
    UE_ACK_SLOT_PROCS = 10,
    /// Slices whose DL RB budget a cell follows.
    DL_SLICE_MAX = 8,
    /// Explicit PUCCH resources whose per-subframe use a cell follows: the
    /// format-3 indices from 0, the format-1 resources n1 (channel
    /// selection, ACK/NACK repetition) from DL_PUCCH_EXPL_N1.
    DL_PUCCH_EXPLICIT_MAX = 3072,
    DL_PUCCH_EXPL_N1 = 1024,
    /// Bits of HARQ-ACK a multi-bit PUCCH carries with up to five serving
    /// cells (22 with more).
    DL_MULTI_BIT_ACK_MAX = 21,
};

/// HARQ-ACK feedback modes of a UE (LteUeCtx::dl_ack_mode).
enum {
    DL_ACK_MODE_PUCCH1 = 0, ///< format 1a/1b (bundling or multiplexing in TDD)
    DL_ACK_MODE_CS = 2,     ///< format 1b with channel selection
    DL_ACK_MODE_PUCCH3 = 3, ///< format 3
};

/// One entry of a UE's HARQ-ACK feedback ring (one per UL subframe).
typedef struct UeAckRingEntry {
    uint8_t an_index; ///< ACK/NACK resource indicator 1..4, 0 none
    uint8_t sc_mask;  ///< serving cells (bit = serving-cell index) with a block to acknowledge
    uint8_t rep_idx;  ///< 0, or the repetition index of an ACK/NACK repetition copy
    uint16_t tti;     ///< feedback TTI the entry belongs to (older content is stale)
} UeAckRingEntry;

/// HARQ-ACK slot of a serving cell for one UL subframe.
typedef struct DlAckSlot {
    uint16_t tti;                    ///< feedback TTI the slot belongs to (older content is stale)
    uint8_t count;                   ///< processes booked
    uint8_t proc[UE_ACK_SLOT_PROCS]; ///< HARQ process numbers
} DlAckSlot;

/* ---- Set-up ---- */

/// DL state of a new serving cell: HARQ process count of the cell's duplex
/// mode, the transmission mode and CQI of the cell's settings (forced CQI,
/// else initial CQI), no PMI, no slice, outer loop on and unused per-CQI
/// offsets, HARQ-ACK delay 4, no explicit HARQ-ACK resource.
void sc_dl_init(UeServCell *sc);

/* ---- Link adaptation ---- */

/// DL spectral efficiency of the serving cell in bits per resource element:
/// the CQI table's efficiency at the last wideband CQI plus its outer-loop
/// offset, interpolated linearly.
float sc_dl_link_efficiency(const UeServCell *sc);
/// Outer-loop update after the first HARQ-ACK of a dynamic block (only when
/// the serving cell's outer loop is enabled, value 1).
void sc_olla_update(UeServCell *sc, int nack);
/// Efficiency of a fixed MCS: bits per resource element of TBS index
/// @p itbs (0..43).
float dl_fixed_mcs_efficiency(int itbs);
/// Row of MCS-table configuration @p cfg (0..9): 0 64QAM, 1 256QAM, 2 1024QAM.
int dl_mcs_table_row(int cfg);
/// DCI format index (DCI_FMT_*) of a transmission mode (0 counts as 1).
int dl_tm_dci_format(int tm);
/// TDD HARQ-ACK delay k of a DL subframe (UL/DL configuration 0..6).
int dl_tdd_ack_k(int uldl_config, int sf);

/* ---- HARQ-ACK booking ---- */

/// Books process @p harq_id in the UE's HARQ-ACK feedback ring and the
/// serving cell's slot of the feedback TTI (TTI + k).
/// @param[out] dai downlink assignment index of TDD bundling/multiplexing
///             (the count before this process, mod 4), else 0
/// @return k1
int pdsch_schedule_ack_nack(UeServCell *sc, LteUeCtx *ue, int harq_id, int *dai);

/* ---- Scheduling of one UE ---- */

/// Bytes a new transmission of logical-channel data asks for: @p buf bytes
/// waiting (1..3 count as 4), + 4 with two codewords, + 2 with a TA command,
/// + 2 with an SCell activation element (5 when @p act_bitmap needs four
/// octets).
int dl_bytes_needed(int buf, int n_cw, int ta_pending, int act_pending, uint32_t act_bitmap);

/// DL scheduling of one serving cell of a connected UE in the cell's current
/// TTI (the scheduler's `mac_sched_dl_ue_fn`).
/// @return SCHED_OK, SCHED_OK_FIXED, or a reason code (SCHED_R_*)
int dl_schedule_ue(LteCell *cell, UeServCell *sc, SchedTtiRecord *rec);

/* ---- Transport blocks and PDSCH ---- */

/// Builds the MAC PDU of a new block of the UE whose length is set: buffer,
/// NDI toggle, TA command and SCell activation elements, data-hook modify,
/// rate average.
void ue_build_dl_mac_pdu(LteCell *cell, LteUeCtx *ue, DlTbRecord *tb);
/// TA command value (0..63) of @p count accumulated estimates summing to
/// @p sum (31 without estimate).
int dl_ta_command_value(float sum, int count);
/// Appends the PDSCH entry of HARQ process @p harq_id with its DCI record
/// and pcap record, logs it and moves the process to "transmitted".
/// @param l_log2 aggregation level log2, -1: no DCI
/// @param fmt DCI format index (DCI_FMT_*)
/// @param mcs_cfg MCS-table configuration 0..9
void pdsch_tx(UeServCell *sc, LteUeCtx *ue, int harq_id, int cce, int l_log2, int fmt, int n_cw,
              const LteDlRbAlloc *alloc, int dci_size, int mcs_cfg);
/// Writes the PDSCH log line of entry @p e into the open message of @p log.
void pdsch_log_line(const LteCell *cell, LogCtx *log, const LtePdschEntry *e,
                    const DlDataTransfer *p, int ue_id, int harq_id, int k1);
/// Precoding weights of a PDSCH: @p rows antenna ports x @p layers, row-major.
/// Port counts other than 1, 2, 4 and 8 are an internal fault.
void pdsch_precoding_matrix(CFloat *w, int rows, int layers, int n_ports, int pmi);
/// The MCS a block is signalled with on @p n_rb RBs: its own, or the reserved
/// MCS of its modulation when the TBS would differ.
/// @param scaling TBS scaling 0 none, 1 3/4, 2 3/8
int pdsch_dci_mcs(const DlTbRecord *tb, int n_rb, int scaling, int mcs_cfg);

/* ---- HARQ resets ---- */

/// Resets the HARQ state of a serving cell (with @p drop: forgets every block).
void sc_harq_reset(UeServCell *sc, int drop);
/// sc_harq_reset() on every serving cell, then clears the HARQ-ACK slots and
/// the UE's feedback ring.
void ue_harq_reset(LteUeCtx *ue, int drop);

/* ---- Test traffic ---- */

/// HARQ-ACK of the test UE under the "pdsch" test mode, which has no PUCCH
/// to answer (its HARQ-ACK is not registered for reception): every process
/// whose feedback TTI is reached gets ue_apply_harq_ack() with ACK, or DTX
/// when the cell's DL error setting is -1 (retransmissions wanted), or with
/// a rate, ACK when a 16-bit random value is at least the rate; the slot is
/// then released. @return -1 when the UE was handed to ue_free_deferred()
int dl_test_ue_harq_feedback(LteCell *cell, UeServCell *sc);
/// The HARQ-ACK that DL process @p p of @p sc waits for can no longer be
/// received (@p why is logged): it counts as not received (DTX), which asks
/// for a retransmission or drops the block. @return -1 when the UE was
/// handed to ue_free_deferred()
int dl_harq_ack_missed(LteCell *cell, UeServCell *sc, DlDataTransfer *p, const char *why);
/// After lost uplink subframes: each DL HARQ process of @p sc (BR or not)
/// still waiting for a HARQ-ACK whose subframe is well behind the cell's
/// TTI (never prepared) gets dl_harq_ack_missed(), and the UE's feedback
/// slot of that subframe is released unless a later subframe took it.
void dl_harq_expire_lost(LteCell *cell, UeServCell *sc);
/// The PDCCH inputs of a DL DCI to @p ue on serving cell @p sc: its search
/// space, state and HARQ-ACK mode, the cell's 0/1A size, the DL format's
/// size @p dci_size_tm and transmission mode @p tm.
void pdcch_dl_params(PdcchUe *pu, PdcchServCell *ps, const LteUeCtx *ue, const UeServCell *sc,
                     int dci_size_tm, int tm);

#ifdef __cplusplus
}
#endif
