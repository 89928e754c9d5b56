/// Links between the NR cells of a base station (SCells, A6 candidates,
/// SUL, NR-DC candidates), resolved by cell identifier once every NR cell
/// exists, with the rules that span cells. Main thread, at start-up; every
/// rule violation ends the process with status 1.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct EnbCtx EnbCtx;

/// Resolved links of a cell and the values its partners widen.
typedef struct NrCellLinks {
    NrCell **scells; ///< one per `scell_list` entry (owned array)
    int32_t scell_count;
    NrCell ***a6;     ///< per SCell entry, its A6 candidates (owned)
    NrCell *sul_cell; ///< the cell serving as SUL, or null
    NrCell **nr_dc;   ///< NR-DC PSCell candidates (owned array)
    int32_t nr_dc_count;
    uint8_t dl_mu_max; ///< largest DL numerology over the cell and its SCells
    uint8_t ul_mu_min; ///< UL numerology range over the cell, UL SCells and SUL
    uint8_t ul_mu_max;
} NrCellLinks;

/// The NR cell of identifier @p cell_id, or null.
NrCell *nr_find_cell_by_id(EnbCtx *enb, int cell_id);
/// Resolves and checks the references between the NR cells of @p enb.
void enb_nr_resolve_nrcells_ids(EnbCtx *enb);
/// Frees what the links of @p cell own.
void nr_cell_links_free(NrCell *cell);

#ifdef __cplusplus
}
#endif
