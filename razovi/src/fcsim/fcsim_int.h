// Private parts of the frequency-domain fading simulator: the apply kernels.
#pragma once

#include "razovi/fcsim.h"

/// out[r * out_stride + i] += gain_r[r] (ramp(f+i) sum_p resp_p(f+i)
/// sum_t coef_p[symbol][r n_tx + t] in[t * in_stride + i]).
typedef void FcsimKernel(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in,
                         int in_stride, int count, const CFloat *gain_r, int symbol, int f);

FcsimKernel fcsim_apply_k1, fcsim_apply_k2, fcsim_apply_k4, fcsim_apply_kn;
/// Scalar reference of every kernel: one subcarrier at a time.
FcsimKernel fcsim_apply_ref;
/// The kernel for an antenna count.
FcsimKernel *fcsim_kernel_for(int n_tx);
