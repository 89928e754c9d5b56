// Reference signals and PDSCH/PMCH helpers of the LTE downlink modulator
// shared between its sources and the tests' inspection of them.
#pragma once

#include "lte/lte_dl_mod_priv.h"

/// Adds the UE-specific RS of port 7 + p (107 + p for EPDCCH) on every listed
/// PRB to every antenna (weight of antenna t: weights[t x weight_stride])
/// and marks its REs taken (TS 36.211 6.10.3, 6.10.3A), in the slots of
/// @p slots (bit 0: slot 0, bit 1: slot 1) and only in the subframe's
/// downlink symbols.
void add_ue_specific_pilots(LteDlMod *s, const uint8_t *prb, int n_prb, int n_scid, int n_id,
                            const CFloat *weights, float amp, int weight_stride, int p, int accum,
                            int slots = 3);

/// MBSFN reference signals of a PMCH subframe on antenna 0 (TS 36.211
/// 6.10.2) with amplitude @p amp; sets the mixed-numerology flag.
void add_mbsfn_pilots(LteDlMod *s, const LtePdschEntry *pd, float amp);

/// Large-delay CDD (TS 36.211 6.3.4.2.2) of @p count symbol vectors whose
/// first has the absolute index @p i0. @p cdd2: the four-port two-layer
/// matrices of the entry (W(k) D(l) U / sqrt(2), 8 entries of 4 x 2).
void precode_large_cdd(LteDlMod *s, CFloat *out, int out_stride, const CFloat *x, int x_stride,
                       int i0, int count, int n_layer, const CFloat *cdd2);

/// Codeword job body: G coded bits of codeword @p k of a work record,
/// packed and scrambled.
void lte_dl_mod_encode_cw(void *work, int k);

/// Symbol job body: every work record of @p works active in symbol @p l.
void lte_dl_mod_pdsch_symb(int l, LteDlMod *s, void *works, int n);
