// Shared and multicast channel passes of the LTE downlink modulator.
//
// The PDSCH/PMCH mapper has not been written yet: every entry is left out of
// the grid, so a subframe carries its reference signals and control region
// only.
#include "lte/lte_dl_mod_priv.h"

void
lte_dl_mod_pdsch_list(LteDlMod *, const LtePdschEntry *, int, int, int, int)
{
}
