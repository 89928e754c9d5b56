/// Bandwidth-reduced common channels of an LTE-M cell: SIB1-BR and the BR
/// SI messages, queued two subframes ahead on 6 PRBs of a narrowband and
/// sent by the BR common PDSCH (no PDCCH; TS 36.213 7.1.6, TS 36.331
/// 5.2.1.2a). Main thread.
#pragma once

#include "enb/lte_cell/lte_cell.h"

#ifdef __cplusplus
extern "C" {
#endif

/// A block of the BR common PDSCH.
typedef struct BrCommonTx {
    ListHead link;
    int32_t next_tti;   ///< TTI of the next transmission
    int32_t total;      ///< repetitions in all
    int32_t sent;       ///< repetitions sent
    int32_t nb;         ///< narrowband
    int32_t prb0;       ///< first PRB within the narrowband
    int32_t n_prb;      ///< PRBs
    int32_t start_symb; ///< first PDSCH symbol
    int32_t rv_idx;     ///< rv index of the next transmission
    uint8_t sib1;       ///< SIB1-BR
    int32_t rnti_kind;  ///< -1 system information, -2 paging, else the RA-RNTI
    void *blk;          ///< reference-counted transport block (zero padded)
    int32_t len;        ///< transport block size, bytes
    int32_t marked;     ///< repetitions whose PRBs are taken in the DL maps
    int32_t last_marked; ///< TTI of the last of them
} BrCommonTx;

/// The BR SI message due at @p tti (10 SFN + subframe) and its repetition
/// index in the window, or -1.
/// @param k [out] transmissions of the message before @p tti in its window
int br_si_find(const LteCell *cell, int tti, int *k);

/// Queues SIB1-BR and the BR SI messages of TTI + 2 (`enb_add_sibs_br`).
void enb_add_sibs_br(LteCell *cell);
/// Sends the queued blocks due in the current TTI (`br_common_pdsch_tx`).
void br_common_pdsch_tx(LteCell *cell, ListHead *queue);
/// Gives an MPDCCH candidate back in the subframe it was taken (nothing was
/// sent yet): its ECCEs are free again, its set stays for the others.
void br_mpdcch_drop(struct BrDlGroupAlloc *a);

/// Transport block of a BR common message of @p len bytes: the fewest PRBs
/// (1..6), then the smallest QPSK block (TBS index 0..9), whose code rate
/// ((TBS + 3 bytes) over 2 x @p n_re_prb REs per PRB) stays within
/// @p coderate. @return the block in bytes, or -1
int br_common_pdsch_tbs(const LteCell *cell, int len, float coderate, int n_re_prb, int *n_prb,
                        int *itbs);

/// Queues a random-access response (@p rnti_kind its RA-RNTI) or a paging
/// message (-2) on the BR common PDSCH behind its MPDCCH candidate
/// (`br_common_pdsch_queue`): the block and its PRBs (a response by the code
/// rate, paging on 6 PRBs with the BR paging sizes), a narrowband free in
/// every repetition (@p nb_pref first), the DCI 6-1A or 6-2 set on
/// @p mpdcch, the PRBs marked in the DL maps of the repetitions, the RA-RNTI
/// marked busy. The first repetition goes two valid subframes after the
/// MPDCCH's last one.
/// @return 0, or -1 when nothing fits (nothing is queued nor marked; the
///         caller releases the MPDCCH candidate)
int br_common_pdsch_queue(LteCell *cell, const uint8_t *data, int len, int rnti_kind,
                          struct BrDlGroupAlloc *mpdcch, float coderate, int ce_level,
                          int nb_pref);

/// The BR transmissions of a subframe: the queued common blocks due now,
/// the BR PDSCH of the UEs (enb_schedule_pdsch_br()), then SIB1-BR and the
/// BR SI messages, the MTC wake-up signals and BR paging.
void enb_br_common_channels(LteCell *cell);
/// The narrowbands (bit n: narrowband n) that SIB1-BR and the BR SI
/// messages take in subframe @p tti.
uint32_t br_si_nb_mask(const LteCell *cell, int tti);
/// Takes the narrowbands of the BR SI transmissions of @p tti in its DL map
/// as soon as the map is prepared, so that nothing else is placed there.
void br_si_reserve(LteCell *cell, int tti);
/// Frees every queued block of a cell.
void br_common_queue_free(LteCell *cell);
/// Bandwidth-reduced bookkeeping of the cell's subframe TTI: the
/// half-duplex map entries of its UEs that lie 127 subframes ahead (one ring
/// turn, so written for an earlier TTI) are released, and the periodic SR
/// and CQI occasions of TTI + 119 are reserved in the maps of the
/// half-duplex UEs whose UCI pattern has them.
void cell_br_bookkeeping(LteCell *cell);

#ifdef __cplusplus
}
#endif
