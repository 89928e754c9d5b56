/// The resampler object, shared by the creation code, the kernels and the
/// decimation chains.
#pragma once

#include "razovi/resampler.h"

#include <stdint.h>

/// One-channel kernel: consumes from the history x (avail samples), writes
/// outputs at *cur and advances it, updates *phase (phase or group index).
/// @return input samples consumed
typedef int ResamplerKernelFn(Resampler *r, CFloat **cur, const CFloat *x, int avail,
                              int32_t *phase);
/// Two-channel kernel: outputs at out0/out1 + *count, *count advanced.
typedef int ResamplerKernel2Fn(Resampler *r, int *count, CFloat *out0, CFloat *out1,
                               const CFloat *x0, const CFloat *x1, int avail, int32_t *phase);
/// What resampler_out_count() runs.
typedef int ResamplerSkipFn(Resampler *r, int n);

struct Resampler {
    int32_t channels;    ///< parallel streams
    int32_t taps;        ///< taps per phase T
    float *coefs;        ///< scalar rows (L x T) or grouped slots (G x (4T + 4))
    int32_t down;        ///< M
    int32_t up;          ///< L
    int32_t step;        ///< M div L
    int32_t phase_step;  ///< M mod L
    int32_t batch_req;   ///< scalar kernel: samples needed for a batch
    int32_t batch_pairs; ///< scalar kernel: a batch gives 2 * batch_pairs outputs
    uint8_t *group_adv;  ///< grouped kernels: input advance of each group
    int32_t phase;       ///< scalar: phase 0 .. L-1; grouped: group index
    int32_t group_count; ///< grouped kernels: groups per cycle
    CFloat **history;    ///< per channel, RESAMPLER_HISTORY_LEN samples
    int32_t held;        ///< samples held in every history buffer
    ResamplerKernelFn *kernel;
    ResamplerKernel2Fn *kernel2; ///< two-channel kernel or null
    ResamplerSkipFn *skip;
};

/// Looks the ratio and tap count up in the unrolled-kernel table; on a hit
/// builds the grouped layout, installs the kernels and the group skip.
/// @return 1 installed, 0 no kernel for these parameters, -1 out of memory
int resampler_kernels_select(Resampler *r, const float *proto);

/// Input samples one cycle (fixed-ratio) or one group (any ratio) of the
/// installed grouped kernel needs; 0 when no grouped kernel is installed.
int resampler_group_requirement(const Resampler *r);
