// Helpers shared by the PUCCH detectors.
#pragma once

#include "nr_dec_internal.h"

#include "libltephy/nr_pucch_rx.h"

enum {
    NR_PUCCH0_MAX_ANT = 16, // antennas of the fixed format-0 sums
};

static inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// a conj(b)
static inline CFloat
cmulc(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im};
}

// sum over k < 12 of z(k) e^(-j 2 pi alpha k / 12), alpha in 0..11.
CFloat nr_pucch_corr12(const CFloat *z, int alpha);
// Slot number n_s in the frame.
int nr_pucch_slot_number(const NrDemod *s);
// Byte idx of the cyclic-shift hopping sequence of the hopping identity.
int nr_pucch_n_cs(NrDemod *s, int hopping_id, int idx);
// 10 log10(power scale x energy / norm), -200 at or below -200.
float nr_pucch_db(const NrDemod *s, double energy, double norm);
// signal_db minus the slot's noise level; -200 for no signal.
float nr_pucch_snr(const NrDemod *s, float signal_db);
// Every output bit of the record set to v.
void nr_pucch_set_bits(NrPucchRx *pu, int v);
