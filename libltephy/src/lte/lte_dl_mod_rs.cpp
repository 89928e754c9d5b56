// Positioning and CSI reference signals, EPDCCH and wake-up signals of the
// LTE downlink modulator.
//
// Not mapped yet: the descriptor's entries of these channels are left out of
// the grid.
#include "lte/lte_dl_mod_priv.h"

void
lte_dl_mod_add_prs(LteDlMod *)
{
}

void
gen_csi_rs_zp(LteDlMod *, const LteCsiRsEntry *, int, uint16_t)
{
}

void
gen_csi_rs_nzp(LteDlMod *, const LteCsiRsEntry *, int, uint16_t)
{
}

void
lte_dl_mod_add_epdcch_set(LteDlMod *, const LteEpdcchSet *)
{
}

void
lte_dl_mod_add_wus(LteDlMod *, const LteWusEntry *)
{
}
