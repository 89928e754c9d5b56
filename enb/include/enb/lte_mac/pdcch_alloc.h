/// PDCCH allocation of the LTE MAC: the CCE candidates of the common and
/// UE-specific search spaces (TS 36.213 9.1.1), the aggregation level chosen
/// from the UE's channel quality, and the release of CCEs.
///
/// The CCE map lives in the cell's LteDlAllocState (`da`). Main thread only;
/// nothing here allocates memory.
#pragma once

#include "enb/lte_mac/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;

/// DCI format indices of pdcch_alloc_ue().
enum {
    DCI_FMT_0 = 0,
    DCI_FMT_1 = 1,
    DCI_FMT_1A = 2,
    DCI_FMT_1B = 3,
    DCI_FMT_1C = 4,
    DCI_FMT_1D = 5,
    DCI_FMT_2 = 6,
    DCI_FMT_2A = 7,
    DCI_FMT_2B = 8,
    DCI_FMT_2C = 9,
    DCI_FMT_2D = 10,
};

/// The PDCCH view of a UE: what the allocation reads of its context.
typedef struct PdcchUe {
    const uint32_t *y_k;   ///< Y_k of subframe indices 0..9
    int32_t state;         ///< UeState
    uint8_t pucch_reconf;  ///< a HARQ-ACK or PUCCH configuration change is being signalled
    uint8_t ack_nack_fmt;  ///< HARQ-ACK feedback mode (2: PUCCH format 1b with channel selection)
    int32_t n_serv_cells;  ///< serving cells of the UE
} PdcchUe;

/// The PDCCH view of one serving cell of a UE.
typedef struct PdcchServCell {
    int32_t dci_size_0_1a; ///< payload bits of formats 0 and 1A
    int32_t dci_size_tm;   ///< payload bits of the transmission mode's DL format
    int32_t tm;            ///< transmission mode 1..10
    int32_t serv_cell_index; ///< 0 primary cell
    uint8_t cross_carrier; ///< nonzero: scheduled from another cell
    uint8_t cqi_table;     ///< CQI table 0, 1, 2
    uint8_t wb_cqi;        ///< last wideband CQI 0..15
} PdcchServCell;

/// First free candidate of @p M at level 2^@p L_log2 from Y, marked used.
/// @return its first CCE, or -1
int pdcch_find_cces(LteDlAllocState *da, uint32_t Y, int M, int L_log2);
/// Common search space (Y = 0; 4 candidates at level 4, 2 at level 8).
int pdcch_alloc_common(LteDlAllocState *da, int L_log2);
/// UE allocation with the automatic level and the common-space fallbacks.
/// @param[out] L_log2 the level used, @param[out] dci_size bits (always set)
/// @return first CCE, or -1
int pdcch_alloc_ue(LteCell *cell, int *L_log2, int *dci_size, const PdcchUe *ue,
                   const PdcchServCell *sc, int is_ul, int fmt);
/// Returns the CCEs of a candidate to the map.
void pdcch_free(LteDlAllocState *da, int cce_index, int L_log2);
/// Automatic aggregation level (log2) for @p dci_bits at a wideband CQI.
int pdcch_auto_level(int dci_bits, int cqi_table, int wb_cqi, int l_max);

#ifdef __cplusplus
}
#endif
