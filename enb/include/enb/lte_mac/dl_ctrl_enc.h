/// Downlink control encoding of an LTE cell's TTI: once every scheduler of
/// the TTI has run, the cell's DCI list and its pending EPDCCH/MPDCCH sets
/// become the PDCCH, EPDCCH and PHICH entries of the subframe's descriptor.
///
/// Steps, in the order lte_cell_dl_encode() (engine/tti.h) runs them:
/// downlink assignment index fill (dl_dai_fill()), one PDCCH entry per DCI
/// record (dl_pdcch_encode()), the EPDCCH and MPDCCH sets
/// (dl_subframe_encode_epdcch()), and the optional fillers of unused CCEs
/// (pdcch_fill()) and PHICH resources (phich_fill_free()).
///
/// Main thread only, inside step K of the cell's TTI. The entries appended
/// to the descriptor own their payload buffers (tvk_malloc); the port's DL
/// job frees them with the node.
#pragma once

#include "enb/engine/tti.h"
#include "enb/lte_mac/pdcch_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;

enum {
    /// Bytes of the payload buffer of a PDCCH entry (zeroed, then packed).
    DL_PDCCH_PAYLOAD_BYTES = 72,
    /// DAI of a UE without serving cells.
    DL_DAI_NO_SERV_CELL = 15,
    /// LteDciRecord::dai_present once the record's DAI fields are written.
    DL_DAI_FILLED = 2,
};

/* ---- Downlink assignment index (TS 36.212 5.3.3.1, TS 36.213 7.3) ---- */

/// The 4-bit counter/total DAI of one downlink assignment: upper two bits
/// (counter - 1) mod 4, lower two bits (total - 1) mod 4.
/// @param[in] prev_pdsch PDSCHs of the UE already scheduled in the earlier
///            subframes of the HARQ-ACK bundling window, over all its
///            serving cells (0 in FDD)
/// @param[in] pdsch_mask bit i: the UE's serving cell at position i (in the
///            UE's serving-cell order) has a PDSCH in this subframe
/// @param[in] own position of the assignment's own serving cell
/// @param[in] n_serv_cells serving cells of the UE (0: DL_DAI_NO_SERV_CELL)
/// @return 0..15
int dl_dai_value(int prev_pdsch, uint32_t pdsch_mask, int own, int n_serv_cells);

/// The 2-bit UL DAI of a format 0 grant in TDD configurations 1 to 6:
/// ((largest number of PDSCHs of one serving cell in the window) - 1) mod 4,
/// 3 when the window holds none.
/// @param[in] win_pdsch PDSCH count of each serving cell in the window
/// @param[in] n_cells entries of @p win_pdsch
int dl_ul_dai_value(const int *win_pdsch, int n_cells);

/// Fills the DAI fields of the cell's DCI records that belong to a UE:
/// downlink assignments with `dai_present` 1 get the counter/total DAI over
/// the UE's serving cells (their DCI lists of this TTI say which have a
/// PDSCH); format 0 grants of a TDD cell in configurations 1 to 6 get the UL
/// DAI from the same lists. The first of a UE's cells to be encoded fills
/// the UE's records in all its cells' lists (marked DL_DAI_FILLED), so a
/// cell whose list was released after its own encoding still counts. The
/// PDSCHs of the earlier subframes of a TDD bundling window are not known to
/// the UE context yet and count as none.
void dl_dai_fill(LteCell *cell);

/* ---- PDCCH ---- */

/// One PDCCH entry per DCI record of the cell, in list order: CCE index,
/// level, RNTI, gain, size and the payload packed by lte_dci_encode() with
/// the cell's bandwidths and PBCH antennas; debug line
/// "cce_index=%d/%d L=%d dci=%s" with the field dump. A record that the
/// modulator could not send (size or format that cannot be packed, level
/// above 8, CCEs not aligned to the level or beyond the control region) is
/// dropped with an error line "DCI dropped: ...".
/// @return entries appended
int dl_pdcch_encode(LteCell *cell, LteDlSfNode *node);

/* ---- EPDCCH / MPDCCH ---- */

/// Sets the DCI an EPDCCH/MPDCCH candidate carries in each of its
/// repetitions; @p dci is copied (its format field is the format).
/// @param[in] ue_id UE identifier for logs, -1 none
void br_dl_group_alloc_set_dci(BrDlGroupAlloc *a, uint16_t rnti, int dci_size,
                               const LteDciParams *dci, int ue_id);
/// EPDCCH candidate release: clears the candidate's ECCEs in its set's
/// bitmap, unlinks it and frees it; the set stays.
void epdcch_candidate_release(BrDlGroupAlloc *a);
/// Encodes the cell's pending EPDCCH/MPDCCH sets due in the current
/// subframe (MPDCCH sets: the BR DL validity pattern). A set skips the
/// subframe when it carries SIB1-BR or a BR SI message in the set's
/// narrowband (LteRbCellParams::br_si_nb_mask) or is a TDD special subframe
/// whose DwPTS cannot carry EPDCCH; otherwise one set entry is appended
/// with one entry per candidate that carries a DCI (debug line
/// "prb=%s ecce_index=%d/%d L=%d n_rep=%d dci=%s"). Sent or skipped, every
/// candidate's remaining repetitions drop by one, candidates reaching 0 are
/// released, and a set left without candidates leaves the cell's list and
/// table and is freed. Clears br_si_nb_mask for the next subframe.
/// @return set entries appended
int dl_subframe_encode_epdcch(LteCell *cell, LteDlSfNode *node);

/* ---- Fillers ---- */

/// Dummy PDCCHs (RNTI 0, the format-1A size, the cell's PDCCH gain) on every
/// free step of the TTI's CCE map: steps of one CCE, two from 16 RBs.
/// @return entries appended
int pdcch_fill(LteCell *cell, LteDlSfNode *node);
/// One PHICH on every free (group, half) of the subframe: N_group x m_i
/// groups (TS 36.211 6.9), halves of sequences below and from N_SF; @p hi
/// is the indicator sent (0 as a filler, 1 in a Direct-To-Cell cell).
/// @return entries appended
int phich_fill_free(LteCell *cell, LteDlSfNode *node, int hi);
/// The TDD PHICH factor m_i of subframe @p sf (TS 36.211 Table 6.9-1):
/// 0, 1 or 2; -1 for an uplink subframe; 1 in FDD (@p uldl_config < 0).
int lte_phich_m_i(int uldl_config, int sf);

#ifdef __cplusplus
}
#endif
