/// The settings of an NB-IoT carrier that may change while the base station
/// runs: MAC options, RRC wait times, link-adaptation constants and the
/// per-coverage-level scheduling parameters. Main thread only.
#pragma once

#include "common/json.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NbCell NbCell;

/// Applies the keys of @p obj to carrier @p c, every key optional (the
/// current value stays). @p start 1 at carrier start, 0 from `config_set`.
/// Keys are applied in order; the first failure returns -1 with the error
/// recorded on the value and leaves the keys already read in place.
/// @return 0, or -1
int nb_cell_mac_config_set(NbCell *c, const JSONValue *obj, int start);

typedef struct NbUeCtx NbUeCtx;

/// A new UE of carrier @p c takes the UL settings of its coverage level:
/// the fixed single-tone and multi-tone UL I_TBS and the HARQ-ACK
/// repetitions of Msg4 and of dedicated operation.
void nb_ue_take_ce_level_ul(const NbCell *c, NbUeCtx *ue);

#ifdef __cplusplus
}
#endif
