/// Internals of the fading building blocks: the scalar reference of the CIC
/// interpolator stage. cic_interp_run() gives the same outputs, bit for bit,
/// as long as every output before scaling (last integrator shifted right)
/// fits in 32 bits; the fading processes stay below 2^24.
#pragma once

#include "razovi/fading_blocks.h"

/// cic_interp_run() one part and one output at a time.
int cic_interp_run_ref(CicInterp *c, CFloat *const out[], int n_out, const CFloat *const in[],
                       int n_in, int *in_used);
