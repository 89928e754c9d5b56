/// Carrier aggregation of LTE UEs: fitting the UE's serving cells and its
/// SCell candidates onto the band combinations it declared, adding the
/// chosen SCells (serving-cell records, PUCCH feedback check, CQI and
/// cross-carrier scheduling), SCell activation, and the MR-DC band check.
///
/// Threading: main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct LteCell LteCell;
typedef struct CellCommon CellCommon;
typedef struct BandComb BandComb;
typedef struct BandCombBand BandCombBand;
typedef struct LteScellEntry LteScellEntry;
typedef struct NrCell NrCell;
typedef struct NrUeCaps NrUeCaps;
typedef struct ASN1OctetString ASN1OctetString;
typedef struct LteRrc_RRCConnectionReconfiguration_r8_IEs
        LteRrc_RRCConnectionReconfiguration_r8_IEs;

enum {
    MAX_CC_PER_BAND = 12, ///< component carriers of one band entry
    /// Check flags of a requirement record / band_comb_pick_cc().
    BAND_REQ_CHECK_DL_LAYERS = 1, ///< the CC must offer the DL layers required
    BAND_REQ_CHECK_UL_LAYERS = 2, ///< the band's UL entry must offer the UL layers
    BAND_REQ_UL_ONLY = 4,         ///< only the UL check, no CC chosen
};

/// A cell that must be placed on a band combination (a current serving cell).
typedef struct ScellBandReq {
    const CellCommon *cell; ///< LTE or NR cell
    uint8_t ul_active;      ///< the cell's uplink is used
    uint8_t dl_layers;      ///< DL layers required
    uint8_t ul_layers;      ///< UL layers required (1)
    uint8_t check;          ///< BAND_REQ_CHECK_* flags
    /* Result. */
    uint8_t res_dl_mimo;    ///< DL MIMO layers of the chosen CC
    uint8_t res_ul_mimo;    ///< UL MIMO layers of the band's UL entry
    uint8_t res_four_layer; ///< four-layer TM3/TM4 of the chosen CC
} ScellBandReq;

/// A candidate cell not yet serving.
typedef struct ScellBandCand {
    const CellCommon *cell;   ///< LTE or NR cell
    uint8_t ul_wanted;        ///< uplink wanted
    uint8_t cross_carrier;    ///< cross-carrier scheduling asked for
    int32_t scheduling_cell_id; ///< its scheduling cell identity
    uint8_t dl_layers;        ///< DL layers required without four-layer TM3/TM4
    uint8_t dl_layers_4l;     ///< DL layers required with four-layer TM3/TM4
    /* Result. */
    uint8_t selected;         ///< placed on the best combination
    uint8_t ul_used;          ///< with uplink
    uint8_t res_dl_mimo;      ///< DL MIMO layers of the chosen CC
    uint8_t res_ul_mimo;      ///< UL MIMO layers of the band's UL entry
    uint8_t res_four_layer;   ///< four-layer flag of the chosen CC
} ScellBandCand;

/// Score of an assignment (larger DL, then UL, then MR-DC value wins).
typedef struct ScellScore {
    int64_t dl; ///< sum of layers x DL resource blocks
    int64_t ul; ///< sum of UL resource blocks (x layers for NR)
    int32_t mrdc;
} ScellScore;

/// Search options of ue_find_scell_list_1().
typedef struct ScellSearchOpt {
    uint8_t check_existence_only; ///< stop at the first fitting combination (no candidates)
    int32_t max_cells;            ///< cells placed, required ones included; 0 no maximum
    int32_t max_ul_cells;         ///< cells placed with uplink; 0 no maximum
    const void *nr;               ///< NR item for the NR scoring (unused by LTE)
} ScellSearchOpt;

/// Fits @p reqs (all must fit) and as many @p cands as possible on each
/// alternative of each combination of @p combs; the best-scoring assignment
/// is written back into the records. A combination whose CC counts or band
/// entries do not fit the tables is skipped with a log line on @p ue (which
/// may be null).
/// @param best [out] the best score, may be null
/// @return the number of fitting alternatives (0 none)
int ue_find_scell_list_1(UECommon *ue, ScellBandReq *reqs, int n_req, const BandComb *combs,
                         int n_comb, ScellBandCand *cands, int n_cand, ScellScore *best,
                         const ScellSearchOpt *opt);
/// Whether @p a is better than @p b.
bool scell_score_better(const ScellScore *a, const ScellScore *b);

/// Adds the SCells the UE's candidates allow to the UE and to @p r8 (reason
/// 1, 2 or 10 reconfigurations). @return the number of SCells added
int ue_scell_add(LteUeCtx *ue, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8);
/// Sets which SCells are active (bit = ServCellIndex); the others go to
/// the disabling state and the SCell timer is armed 26 TTIs ahead.
void ue_scells_set_active(LteUeCtx *ue, uint32_t bitmap);
/// Activates every SCell as the PCell's `scells_activation` says.
void ue_scells_activate_all(LteUeCtx *ue);
/// Sorts the SCells (ServCellIndex order, release marks last) and renumbers
/// their positions.
void ue_sort_scells(LteUeCtx *ue);

/// The index in the PCell's `scell_list` of the UE's candidate for @p cell,
/// or -1. @p cand_pos (may be null) receives the position in the candidate
/// list.
int ue_find_cell_entry_by_ptr(const LteUeCtx *ue, const CellCommon *cell, int *cand_pos);
/// The same for the candidate whose measurement object is @p meas_object_id.
int ue_find_cell_entry_by_meas_object(const LteUeCtx *ue, int meas_object_id, int *cand_pos);
/// The LTE cell of identity @p cell_id of the UE's base station, or null.
LteCell *ue_find_lte_cell(const LteUeCtx *ue, int cell_id);

/// Whether one of the UE's MR-DC band combinations holds its serving cells
/// and @p nr_cell (with @p check, the layer checks apply).
int ue_check_mrdc_band_comb(LteUeCtx *ue, const CellCommon *nr_cell, int check);

/// Creates the NR UE context of the UE's EN-DC secondary cell group in
/// @p nr_cell and links it as the UE's MR-DC partner: the MR-DC
/// band-combination check (with layer checks), the NR security algorithms
/// the cell offers, the cell's UE capacity, the context with the parsed NR
/// capabilities of @p caps (taken, @p caps is left empty) and its periodic
/// resources. @return 0, or -1 (nothing created)
int ue_alloc_scg_ue(LteUeCtx *ue, NrCell *nr_cell, NrUeCaps *caps);
/// EN-DC set-up: parses the UE's NR capability container @p nr_container,
/// resolves its MR-DC band combinations and allocates the secondary cell
/// group in @p nr_cell, or, when null, in the first cell of the PCell's
/// `en_dc_scg_cell_list` that accepts it. @return 0, or -1
int ue_setup_en_dc_scg(LteUeCtx *ue, const ASN1OctetString *nr_container, NrCell *nr_cell);

#ifdef __cplusplus
}
#endif
