/// Uplink services of the NR scheduler around one UE serving cell: may the
/// UE get a PUSCH grant for a target slot (nr_ul_can_sched_ue()), the UL
/// schedule entries that leave room for a PUSCH, UL HARQ bookkeeping (the
/// release of a process's PUSCH marks, the flush of the processes),
/// switching the UE between its normal and supplementary UL carrier, the
/// PUSCH parameters of a grant on an UL BWP, and the DRX-Config values of a
/// UE for its CellGroupConfig.
///
/// Main thread only.
#pragma once

#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlBwp NrUlBwp;
typedef struct NrPuschTdra NrPuschTdra;
typedef struct NrRrc_DRX_Config NrRrc_DRX_Config;

/// May @p sc get a PUSCH grant sent in the current slot of @p cell for the
/// UL slot @p k2 slots later on the carrier of @p ul_cell (the cell itself,
/// or its SUL carrier)? The first failing test decides.
/// @return NR_SCHED_OK, or NR_SCHED_OTR, _SS, _GAP, _DRX, _RB, _AMB, _DAT,
///         _REP, _UTS or _SLC (nr_sched.h)
int nr_ul_can_sched_ue(NrCell *cell, NrCell *ul_cell, NrUeServCell *sc, int k2);

/// 1 when the UL schedule entries of @p ul for the UL slots that cover
/// @p slot (a slot of the scheduling cell's numerology) leave room for a
/// PUSCH, else 0.
int nr_ul_sched_entries_allow(NrUeUlCarrier *ul, int64_t slot);

/// Releases the PUSCH marks that UL HARQ process @p dt holds in the UL
/// schedule entries of @p ul for the UL slots covering @p slot (UL
/// numerology of @p ul): every scheduled PUSCH of the process becomes
/// released; with @p dec_use the entry's PUSCH mark is also taken back.
void nr_ul_sched_entry_release_harq(NrUeUlCarrier *ul, NrUlDataTransfer *dt, int64_t slot,
                                    int dec_use);

/// Flushes the first @p count UL HARQ processes of @p sc: their PUSCH marks
/// released, the references to them dropped; with @p clear every one
/// becomes UL_DT_NONE without data, otherwise a process holding data waits
/// for a new grant (UL_DT_WAIT_RETX) and the others become UL_DT_NONE.
void nr_ul_harq_flush(NrUeServCell *sc, int clear, int count);

/// Moves the UE's PUSCH between the normal and the supplementary UL carrier
/// of @p sc (UL Tx switching ends when it goes to the SUL); the new
/// carrier's grant state starts afresh. Nothing without an enabled SUL.
void nr_ue_switch_ul_carrier(NrUeServCell *sc);

/// The PUSCH parameters of a grant (nr_ul_get_pusch_params()).
typedef struct NrPuschParams {
    uint8_t tf_precoding; ///< 1: transform precoding
    uint8_t mcs_table;    ///< NR_MCS_TABLE_* of the PUSCH
    uint8_t n_cdm_no_data;
    uint8_t dmrs_type; ///< 0 type 1, 1 type 2
    uint8_t dmrs_add_pos;
    uint8_t sri; ///< SRS resource indicator (1 with a single resource)
    uint8_t n_layer;
    uint8_t tpmi; ///< TPMI, or the non-codebook SRI bitmap
    uint8_t ports[4];
} NrPuschParams;

/// The PUSCH parameters of a grant on @p bwp (a BWP of @p ul) with the
/// time-domain row @p row of @p n_symb symbols in UL slot @p slot.
/// @p dedicated 0: grants without a dedicated configuration (msg3-like).
void nr_ul_get_pusch_params(NrPuschParams *out, int dedicated, const NrUeUlCarrier *ul,
                            const NrUlBwp *bwp, const NrPuschTdra *row, int n_symb, int64_t slot);

/// The DRX-Config of @p ue on @p cell into @p out (zeroed first): the
/// cell's DRX timers and cycles, the UE's long-cycle start offset (ms) and
/// slot offset (1/32 ms) from its DRX offset. The UE's DRX state is set up
/// on first use.
/// @return 1 when the UE uses DRX (fill `drx_ConfigPresent`), 0 without DRX
///         (@p out left empty, the UE's DRX marked unused)
int nr_ue_fill_drx_config(NrRrc_DRX_Config *out, NrUeCtx *ue, NrCell *cell);

/// 1 when @p ue is in DRX active time in DL slot @p slot of its cell: no
/// DRX, a retransmission pending on a serving cell, an unanswered SR or a
/// random access in progress, the on-duration of its cycle, or the
/// inactivity timer since its last activity; else 0.
int nr_ue_drx_is_active(NrUeCtx *ue, int64_t slot);

#ifdef __cplusplus
}
#endif
