/// LTE PDSCH precoding helpers used by the LTE MAC: the 8-port codebook of
/// TS 36.213 7.2.4 (transmission mode 9 with eight CSI-RS ports).
#pragma once

#include "razovi/cfloat.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The 8 x @p n precoding matrix W of TS 36.213 Tables 7.2.4-1 (one layer)
/// to 7.2.4-8 (eight layers) for the indices (i1, i2), times sqrt(8) (the
/// codebook convention of lte_dl_common.h: every entry is a phasor divided
/// by sqrt(n)). Row r is antenna port 15 + r, column l layer l.
/// Index ranges (asserted): n 1, 2: i1 < 16, i2 < 16; n 3: i1 < 4, i2 < 16;
/// n 4: i1 < 4, i2 < 8; n 5..8: i1 < 4 (i2 unused), and i1 == 0 for n 8.
/// Re-entrant; the phasor table is built on first use, thread-safely.
/// @param[out] out 8 rows of @p stride entries (stride >= n)
/// @param[in] n layers 1..8
void lte_gen_precode_8(CFloat *out, int stride, int n, int i1, int i2);

#ifdef __cplusplus
}
#endif
