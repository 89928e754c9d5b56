/// HARQ timing of NR cells: the per-DL-slot timing table read by the NR
/// scheduler, the PDSCH and PUSCH time-domain allocation lists, k1/k2
/// (explicit or derived from the TDD pattern), Msg3 k2 and the
/// dl-DataToUL-ACK list. Main thread, once per cell at start-up.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct JSONValue JSONValue;

enum {
    NR_PDSCH_TDRA_MAX = 16,
    NR_PUSCH_TDRA_MAX = 16,
    NR_PUSCH_TDRA_EXT_MAX = 48,
    NR_DL_ACK_MAX = 8,
    NR_TDRA_NONE = 255,
    NR_SLOT_PUSCH_MAX = 4,
    NR_HARQ_MAX_SLOTS = 320,
};

/// Timing of one DL slot (20 << mu records over 20 ms).
typedef struct NrSlotTiming {
    int8_t k1;               ///< -1: no PDSCH with HARQ-ACK in this slot
    uint8_t k1_outside;      ///< k1 not in dl-DataToUL-ACK (DCI 1_0 timing only)
    uint8_t pdsch_tdra;      ///< PDSCH allocation with the cell's k0, 255 none
    uint8_t pdsch_tdra_k0_0; ///< PDSCH allocation with k0 = 0
    uint8_t sib1_row;        ///< default table A row of SIB1 (0-based)
    uint8_t bwp_sw_pdsch[2]; ///< after a BWP switch, delay types 1 and 2
    uint8_t n_pusch;         ///< PUSCH scheduled from this slot (at most 4)
    uint8_t pusch_k2[NR_SLOT_PUSCH_MAX];
    uint8_t pusch_tdra[NR_SLOT_PUSCH_MAX];
    uint8_t msg3_tdra;                         ///< Msg3 scheduled by a RAR of this slot, 255 none
    uint8_t bwp_sw_pusch[2];                   ///< after a BWP switch, delay types 1 and 2
    uint8_t pusch_tdra_ext[NR_SLOT_PUSCH_MAX]; ///< extended-list indices
    uint8_t srs_sw_tdra[NR_SLOT_PUSCH_MAX];    ///< SRS carrier switching variants
    uint8_t ul_tx_sw_tdra[10];                 ///< UL Tx switching variants
    uint8_t pusch0_extra[2];                   ///< two extra entries of PUSCH number 0
} NrSlotTiming;

/// PDSCH time-domain allocation.
typedef struct NrPdschTdra {
    uint8_t mapping_type; ///< 0 A, 1 B
    uint8_t k0;
    uint8_t start_symb;
    uint8_t n_symb;
} NrPdschTdra;

/// PUSCH time-domain allocation.
typedef struct NrPuschTdra {
    uint8_t flags; ///< bit 0: mapping type B; bits 4..7: 1 for an extended-table entry
    uint8_t k2;
    uint8_t start_symb;
    uint8_t n_symb;
} NrPuschTdra;

/// The HARQ timing state of a cell.
typedef struct NrHarqTiming {
    uint8_t k_min;
    NrSlotTiming slot[NR_HARQ_MAX_SLOTS];
    NrPdschTdra pdsch_tdra[NR_PDSCH_TDRA_MAX];
    int32_t n_pdsch_tdra;
    NrPuschTdra pusch_tdra[NR_PUSCH_TDRA_MAX];
    int32_t n_pusch_tdra;
    NrPuschTdra *pusch_tdra_ext; ///< NR_PUSCH_TDRA_EXT_MAX entries once used (owned)
    int32_t n_pusch_tdra_ext;
    uint8_t use_ext_table;
    uint8_t dl_ack[NR_DL_ACK_MAX]; ///< dl-DataToUL-ACK
    int32_t n_dl_ack;
    int32_t n_dl_ack_ext; ///< with the SCells' k1 (cross-cell resolution)
    uint8_t dl_ack_bits;  ///< PDSCH-to-HARQ timing indicator width
    int8_t auto_k1[NR_HARQ_MAX_SLOTS];
    int32_t auto_k1_len;
    uint8_t auto_k2[NR_HARQ_MAX_SLOTS];
    int32_t auto_k2_len;
    uint8_t auto_mode;
    int32_t auto_msg3_k2; ///< 0: none computed
    char auto_text[2048];
    uint8_t ul_k2[NR_HARQ_MAX_SLOTS]; ///< k2 of each UL slot of 20 ms, 0 none
    float pusch_slot_frac;
    int32_t k1_max;
    int32_t k2_max;      ///< Msg3 included
    int32_t tdra_k2_max; ///< largest k2 of the PUSCH lists
    int32_t msg3_k2;
    uint8_t hd_pdsch_tdra[2];
} NrHarqTiming;

/// Delta of TS 38.214 Table 6.1.2.1.1-5 (Msg3 offset), mu 0..3.
int nr_msg3_delta(int mu);
/// Reads `k_min` of the cell object (1..16, default 4).
void nr_cell_parse_k_min(NrCell *cell, const JSONValue *obj);
/// Finds or adds a PDSCH allocation (cell mapping type and start symbol).
/// Exits 1 with "Too many PDSCH TDRA" when a 17th entry is needed.
int nr_pdsch_tdra_add(NrCell *cell, int n_symb, int k0);
/// Finds or adds a PUSCH allocation. @p sel 0 normal list, 1 extended, 2
/// extended for UL Tx switching variants. @return index, or -1 when full.
int nr_pusch_tdra_find_or_add(NrCell *cell, int k2, int n_symb, int start, int sel);
/// Fills the DL slot's record for PUSCH number @p n at UL slot @p u with
/// k2 @p k. @return the PUSCH length (>= 1), or the usable symbol count
/// (<= 0) when no PUSCH fits and nothing was written.
int nr_pusch_fill_slot(NrCell *cell, int k, int n, int u);
/// Automatic k1/k2 of a TDD cell. @return 0, or -1 when nothing fits.
int nr_tdd_auto_set_k1_k2(NrCell *cell);
/// Resolves k1, k2, Msg3 k2, the allocation lists and dl-DataToUL-ACK.
void nr_resolve_k1_k2(NrCell *cell);
/// PUSCH DMRS mapping types of the UL BWPs against the allocations in use.
void nr_cell_check_pusch_dmrs_types(NrCell *cell);
/// Frees what the timing state owns.
void nr_harq_timing_free(NrCell *cell);

#ifdef __cplusplus
}
#endif
