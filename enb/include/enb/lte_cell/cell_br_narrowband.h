/// Narrowbands of a bandwidth-reduced (LTE-M) cell that an in-band NB-IoT
/// carrier may take. Main thread.
#pragma once

#include "enb/lte_cell/lte_cell.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Whether narrowband @p nb of a bandwidth-reduced cell may be given up:
/// 0 when it carries no common channel (it is then withdrawn from the
/// LTE-M UEs' choice), else non-zero with "paging narrow band", "SIB1 BR
/// narrow band" or "SI BR narrow band" appended to @p buf (@p size bytes).
int lte_cell_br_narrowband_check(LteCell *cell, int nb, char *buf, int size);
/// First PRB of narrowband @p nb of an @p n_rb-PRB downlink (TS 36.211
/// 6.2.7), or -1 when the band has no such narrowband.
int lte_cell_br_narrowband_first_prb(int n_rb, int nb);

#ifdef __cplusplus
}
#endif
