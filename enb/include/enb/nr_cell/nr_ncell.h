/// NR neighbour cells and SSB measurement timing (SMTC).
///
/// A cell's neighbour list (`CellCommon::ncell_list`) holds E-UTRA records
/// (`LteNcell`, type NCELL_TYPE_EUTRA) and NR records (`NrNcell`, type
/// NCELL_TYPE_NR); both begin with the list link and the type. The NR
/// records are read from `ncell_list` entries whose `rat` is "nr", either
/// external (all carrier values given) or internal (`cell_id` of an NR cell
/// of this base station, whose values fill_nr_ncell_content() copies).
///
/// The SMTC helpers compute a cell's SSB measurement window
/// (TS 38.331 SSB-MTC), accumulate the windows of several cells into one,
/// and test periodic UE resources against a guarded window.
///
/// Everything here runs on the main thread.
#pragma once

#include "common/json.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct CellCommon CellCommon;
typedef struct LteNcell LteNcell;

enum {
    NR_NCELL_MAX_BANDS = 8,
    NR_NCELL_TAC_CELL = 0x7fffffff, ///< `tac` absent: the serving cell's TAC
    NR_MEAS_OBJ_MAX = 64,           ///< NR measurement objects of one UE
    NR_SMTC_PERIODS = 6,            ///< 5, 10, 20, 40, 80, 160 subframes
};

/// SSB measurement timing configuration.
typedef struct NrSmtc {
    uint8_t present;
    uint8_t period;   ///< index of 5, 10, 20, 40, 80, 160 subframes
    uint8_t offset;   ///< subframes, below the period
    uint8_t duration; ///< subframes minus one, 0..4
} NrSmtc;

/// Periods of the SMTC period index, in subframes.
extern const uint8_t nr_smtc_period_sf[NR_SMTC_PERIODS];

/// One NR neighbour record (type NCELL_TYPE_NR).
typedef struct NrNcell {
    ListHead link;
    int32_t type; ///< NCELL_TYPE_NR
    uint8_t plmn[3];
    uint64_t nr_cell_id; ///< 36 bits
    NrSmtc smtc;
    uint8_t tac_plmn[3]; ///< all ones: the serving cell's
    int32_t tac;         ///< NR_NCELL_TAC_CELL: the serving cell's
    int32_t ssb_nr_arfcn;
    int32_t dl_nr_arfcn;
    int32_t ul_nr_arfcn;
    int16_t cell_id; ///< NR cell of this base station, -1 external
    uint16_t n_id_cell;
    uint16_t bands[NR_NCELL_MAX_BANDS];
    uint8_t band_count;
    uint8_t gnb_id_bits;
    uint8_t ssb_mu;
    uint8_t allowed_during_eps_fallback;
    uint8_t rsrp_offset; ///< Q-OffsetRange index (15: 0 dB)
    uint8_t rsrq_offset;
    uint8_t sinr_offset;
    uint8_t *ref_location; ///< UPER ReferenceLocation of a satellite cell (owned)
    int32_t ref_location_len;
    uint8_t handover_target;
    uint8_t cell_redirect_target;
    uint8_t direct_forwarding_available;
} NrNcell;

/// One NR measurement object of a UE.
typedef struct NrMeasObj {
    int32_t ssb_nr_arfcn;
    uint16_t band;
    NrSmtc smtc;
    uint8_t ssb_mu;
} NrMeasObj;

/// Reads one `ncell_list` entry of `rat` "nr" of @p owner (LTE or NR cell).
/// With @p resolve an internal neighbour is completed at once from the NR
/// cell it names (SA required; a failure ends the process with status 1).
/// @return the record, linked at the head of the owner's list, or null
///         with the error recorded on @p obj
NrNcell *nr_parse_ncell_list(CellCommon *owner, const JSONValue *obj, int resolve);

/// Copies the values of @p cell (null: not found) into the internal
/// neighbour @p n. @param sa_required the cell must broadcast SIB1
/// @return 0, or -1 after printing the reason on standard error
int fill_nr_ncell_content(NrNcell *n, const NrCell *cell, int sa_required);

/// SSB measurement timing of @p cell, from its SSB slots.
void nr_cell_get_smtc(NrSmtc *out, const NrCell *cell);

/// Adds @p s to the accumulated timing @p acc (a copy when none yet).
/// @return the resulting duration value
int nr_smtc_add(NrSmtc *acc, const NrSmtc *s);

/// Merges @p s into @p acc: the shorter period, reduced until both offsets
/// fall in one half frame; a window covering both.
/// @return the resulting duration value
int nr_smtc_merge(NrSmtc *acc, const NrSmtc *s);

/// 1 when no slot of the guarded window of @p smtc collides with the
/// periodic resource (@p offset, @p period, @p length, in slots) at
/// numerology @p mu; @p quarter guards a quarter subframe instead of a half.
int nr_smtc_window_is_free(const NrSmtc *smtc, int offset, int period, int length, int quarter,
                           int mu);

/// The UE's NR measurement object for the SSB carrier of @p cell, added
/// when missing (@p added set).
/// @param ue_bands the UE's NR bands
/// @return the object index, -2 when @p *count is already NR_MEAS_OBJ_MAX,
///         -1 when the UE supports none of the cell's bands
int nr_meas_add_cell_object(const uint16_t *ue_bands, int ue_band_count, NrMeasObj *objs,
                            int *count, const NrCell *cell, int *added);

/// Run-time neighbour added to @p cell: an NR neighbour's SMTC joins the
/// cell's neighbour SMTC; an E-UTRA neighbour sets the E-UTRA duplex bits.
void nr_cell_ncell_smtc_add(NrCell *cell, const LteNcell *n);

/// Frees one neighbour record of either type.
void nr_ncell_free(LteNcell *n);

#ifdef __cplusplus
}
#endif
