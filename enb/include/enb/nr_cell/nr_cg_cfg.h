/// PUSCH configured grants of an NR cell: one per UL BWP (`configured_grant`)
/// and the grants of small-data transmission, with the frequency region of
/// their occasions and the map of the slots where an occasion may fall.
///
/// Runs once per cell on the main thread inside nr_cell_init(). Every error
/// is reported against the grant's object and ends the process with
/// status 10.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_ul_bwp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_CG_PERIODICITIES = 22,
    NR_CG_OCC_USABLE = 0,
    NR_CG_OCC_NOT_USABLE = 3,
};

/// Periodicities of a configured grant, slots.
extern const int16_t nr_cg_periodicities[NR_CG_PERIODICITIES];

/// Reads the grant @p o (none: @p cg is only marked disabled) of @p bwp
/// into @p cg; @p cg is the BWP's `cg_config` exactly when @p sdt is 0.
void nr_parse_configured_grant(NrCell *cell, NrUlBwp *bwp, NrCgConfig *cg, const JSONValue *o,
                               int sdt);
/// Frees what @p cg owns.
void nr_cg_free(NrCgConfig *cg);

#ifdef __cplusplus
}
#endif
