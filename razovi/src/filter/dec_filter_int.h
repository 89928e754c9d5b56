/// The decimation chain and its stages.
#pragma once

#include "razovi/dec_filter.h"

#include <stdint.h>

#define DEC_FILTER_MAX_STAGES 32

typedef struct DecFilterStage DecFilterStage;

/// Runs a stage on count source samples into dst; sets *produced.
/// @return source samples consumed
typedef int DecFilterProcessFn(DecFilterStage *s, void *dst, int *produced, const void *src,
                               int count);
typedef void DecFilterReleaseFn(DecFilterStage *s);

struct DecFilterStage {
    DecFilterProcessFn *process;
    DecFilterReleaseFn *release; ///< frees the context, or null
    int64_t up;                  ///< up factor
    int64_t down;                ///< down factor
    int32_t output_format;       ///< sample format code of the output
    void *context;               ///< the stage's Resampler, or null
    int32_t input_size;          ///< bytes per input sample
    int32_t output_size;         ///< bytes per output sample
    int32_t largest_piece;       ///< most input samples handed to process at once
    uint8_t *buffer;             ///< output buffer (allocation)
    uint8_t *buffer_start;       ///< where output is written
    int32_t capacity;            ///< buffer size, output samples
    int32_t buffered;            ///< output samples waiting in the buffer
};

struct DecFilter {
    int32_t mode;         ///< 1: the last stage's output goes to the callback
    int32_t input_format; ///< sample format code of the chain input
    void *opaque;
    DecFilterOutputFn *callback;
    int32_t n_stages;    ///< at most DEC_FILTER_MAX_STAGES
    int32_t output_unit; ///< 1
    DecFilterStage stages[DEC_FILTER_MAX_STAGES];
};

DecFilter *dec_filter_new(const DecFilter *tmpl);
DecFilterStage *dec_filter_add_stage(DecFilter *f, int output_format, DecFilterProcessFn *process,
                                     DecFilterReleaseFn *release);
DecFilterStage *dec_filter_add_copy_stage(DecFilter *f);
DecFilterStage *dec_filter_add_resampler(DecFilter *f, int type, int taps, int down, int up,
                                         int flags, float cutoff, float rolloff, float beta,
                                         float gain);
int dec_filter_finalize(DecFilter *f);
void dec_filter_push(DecFilter *f, int stage, const void *src, int count, bool propagate);
