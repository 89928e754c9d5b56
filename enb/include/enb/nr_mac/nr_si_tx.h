/// System information on air of a standalone NR cell: SIB1 in the Type0-PDCCH
/// occasions of its SSBs (TS 38.213 13) with the redundancy versions of its
/// repetition period, and the other SI messages in their SI windows, each on
/// a PDSCH scheduled by DCI 1_0 with the SI-RNTI. Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/// SIB1 and the other SI messages that fall into the current DL slot.
void nr_add_sibs(NrCell *cell);
/// SIB1 in the current slot when it holds an occasion of an SSB.
void nr_add_sib1(NrCell *cell);
/// The SI message whose window holds the current slot, if any.
void nr_add_other_sib(NrCell *cell);
/// Redundancy version of SIB1 in frame @p sfn for a repetition period of
/// @p x frames.
int nr_sib1_rv(int sfn, int x);

#ifdef __cplusplus
}
#endif
