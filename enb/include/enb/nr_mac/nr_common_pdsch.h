/// Downlink slot maps and common PDSCHs of an NR cell: the DL ring of
/// per-slot PRB bitmaps (each entry prepared 31 slots ahead with the PRBs
/// never available to data: SSB, reserved PRBs, the LTE centre PRBs of a
/// shared carrier), and the common PDSCH allocation shared by SIB1, other
/// SI, paging and random access: transport block size, PRBs in the
/// common-PDSCH window (TS 38.214 5.1.2.2.2), time-domain row, the DCI
/// fields and the PDSCH record of the slot descriptor.
///
/// Main thread only.
#pragma once

#include "libltephy/nr_slot_desc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrDlBwp NrDlBwp;
typedef struct NrCoreset NrCoreset;
typedef struct NrPdcchAlloc NrPdcchAlloc;

enum {
    NR_DL_ALLOC_SLOT_COUNT = 32,  ///< DL ring entries
    NR_PRB_BITMAP_WORDS = 5,      ///< 64-bit words of a PRB bitmap
    NR_COMMON_PDSCH_MAX_RE = 156, ///< REs per PRB counted for a TB size
    NR_TM_PDSCH_MIN_SYMB = 3,     ///< DL symbols of a test-mode PDSCH at least (DMRS on symbol 2)
};

/// One DL ring entry (slot n mod 32).
typedef struct NrDlAllocSlot {
    uint64_t prb[NR_PRB_BITMAP_WORDS]; ///< bit k of word k / 64: PRB k used
    int8_t vrb_interleaver; ///< -1 not fixed, 0 non-interleaved only, > 0 set by a scheduler
    uint16_t mtch_allowance;
} NrDlAllocSlot;

/// The DL ring of a cell.
typedef struct NrDlAllocRing {
    NrDlAllocSlot slot[NR_DL_ALLOC_SLOT_COUNT];
} NrDlAllocRing;

/// MBS allocation handed to nr_add_common_pdsch() (MCCH, MTCH).
typedef struct NrCommonPdschMbs {
    int32_t n_prb;
    uint8_t bg2; ///< LDPC base graph 2
} NrCommonPdschMbs;

/* ---- Slot maps ---- */

/// The ring entry of DL slot @p n.
NrDlAllocSlot *nr_dl_alloc_slot(NrCell *cell, int64_t n);
/// Prepares the ring entry of DL slot @p n: PRBs above `n_rb_dl`, the SSB
/// PRBs of an SSB slot, the reserved PRBs and the LTE centre PRBs of a
/// shared carrier marked; `vrb_interleaver` -1, or 0 in SSB and LTE-sharing
/// slots.
void nr_cell_dl_slot_map_init(NrCell *cell, int64_t n);
/// Marks PRBs [@p start, @p start + @p len) of @p bitmap.
void nr_prb_mark(uint64_t *bitmap, int start, int len);
/// Marks [0, @p start) and [@p start + @p length, @p total) of @p bitmap.
void nr_prb_window_mark(uint64_t *bitmap, int start, int length, int total);

/* ---- Common PDSCH ---- */

/// Time-domain allocation of a common PDSCH in DL slot @p slot: SIB1
/// (@p default_table) the default table A row of the slot, else the cell's
/// allocation with k0 = 0 of the slot.
/// @return 0, or -1 when the slot has none
int nr_common_pdsch_tdra(const NrCell *cell, int64_t slot, int default_table, int *mapping_b,
                         int *start_symb, int *n_symb);
/// Data REs per PRB of a common PDSCH in @p slot (at most 156), 0 when none.
int nr_common_pdsch_n_re(const NrCell *cell, int64_t slot, int default_table);
/// The common-PDSCH window of a DCI in @p coreset: @p out is the slot's DL
/// bitmap with every PRB outside [c, min(c + N, BWP end)) marked, *@p c the
/// CORESET's first PRB, *@p n the CORESET#0 size (the initial DL BWP's
/// without CORESET#0).
void nr_common_pdsch_window(uint64_t out[NR_PRB_BITMAP_WORDS], int *c, int *n, NrCell *cell,
                            const NrDlBwp *bwp, const NrCoreset *coreset, int64_t slot);
/// Largest TB (bytes) in the longest free run of the window, 0 when none.
int nr_common_pdsch_capacity(NrCell *cell, const NrDlBwp *bwp, const NrCoreset *coreset,
                             int64_t slot, int mcs, int tb_scaling);
/// nr_common_pdsch_capacity() in the window of CORESET @p coreset_idx for
/// the current slot, 0 when the slot has no descriptor, no time-domain row,
/// or a row outside its transmission window (the placement would then fail
/// after the check).
int nr_common_pdsch_slot_capacity(NrCell *cell, const NrDlBwp *bwp, int coreset_idx, int mcs,
                                  int tb_scaling);
/// The common PDSCH of @p pdcch (placed by the caller) in the current slot:
/// TB size, PRBs from the low or high end of the window as the slot's
/// direction bit says, the time-domain row, the DCI fields and a PDSCH
/// record carrying @p data in the cell's slot descriptor. With @p len 0 only
/// the DCI fields are cleared.
/// @param indicator SI: 0 SIB1, 1 other SI; MSGB-RNTI: the SFN bits, or
///        negative without them
/// @param mbs null except for MCCH / MTCH
/// @return 0, or -1 when no PRBs are free (the caller frees the PDCCH)
int nr_add_common_pdsch(NrCell *cell, const NrDlBwp *bwp, NrPdcchAlloc *pdcch, int rv,
                        const uint8_t *data, int len, int rnti, int mcs, int tb_scaling,
                        int indicator, int ssb_index, const NrCommonPdschMbs *mbs);

/* ---- Test-mode PDSCH ---- */

/// The test-mode PDSCH of the current slot (`tm_pdsch`): in a slot with
/// enough DL symbols (from symbol 0) whose configured PRB range is free, the
/// range is taken and one PDSCH of zero data per RB set (the boosted RBs,
/// then the others) is put in the slot descriptor with its MCS (capped at
/// the initial BWP's table), RNTI = its entry number, its amplitude and the
/// layer on every antenna.
/// @return the PDSCHs added
int nr_add_tm_pdsch(NrCell *cell);

#ifdef __cplusplus
}
#endif
