/// PAPR clipper of OFDM symbols: oversamples the frequency-domain symbol four
/// times, clips the time-domain peaks to a fixed amplitude, goes back to the
/// frequency domain and limits, bin by bin, how far the result may move from
/// the input: an EVM budget in band, an emission mask out of band, nothing on
/// DC and on bins the caller marks.
///
/// Bin order: centred (bin n/2 is DC), the order of the transmit IFFT with
/// FFT2_HALF_BW_FS.
#pragma once

#include "razovi/cfloat.h"
#include "razovi/fft2.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAPR_CLIP_MAX_POINTS 8

/// One point of the emission mask.
typedef struct PaprMaskPoint {
    float offset_mhz; ///< frequency offset from the band edge, MHz
    float level_db;   ///< allowed error level, dB relative to the nominal power
} PaprMaskPoint;

/// Creation parameters.
typedef struct PaprClipParams {
    float a_max;         ///< clip level relative to the nominal amplitude, dB
    float evm_max;       ///< in-band error budget, EVM ratio
    float inband_offset; ///< further factor on the in-band budget, dB
    int32_t n_points;    ///< emission-mask points used, 0 .. PAPR_CLIP_MAX_POINTS
    PaprMaskPoint points[PAPR_CLIP_MAX_POINTS]; ///< in increasing offset
    float gain;           ///< nominal sample amplitude g; every threshold scales with it
    int32_t fft_len;      ///< n, the symbol's FFT length (even)
    int32_t oversampling; ///< oversampling factor (4 in the transmit stream)
    int32_t n_sc;         ///< occupied subcarriers around DC (< n)
    float scs_khz;        ///< subcarrier spacing of the carrier, kHz; 0 means 15
} PaprClipParams;

/// The clipper. Read-only while symbols are processed.
typedef struct PaprClip {
    int32_t fft_len;  ///< n
    int32_t n_sc;     ///< occupied subcarriers
    int32_t os_len;   ///< N = n * oversampling
    Fft2Plan *plan;   ///< in-place plan of length N, no flags
    float *allowance; ///< n per-bin limits on the error power, centred order
    float threshold;  ///< clip amplitude in the oversampled time domain
} PaprClip;

/// @return the clipper (free with papr_clip_end()), or null on exhausted
///         memory, an FFT length the plan cannot do, an odd n, n_sc >= n,
///         oversampling < 1 or n_points outside 0 .. PAPR_CLIP_MAX_POINTS
PaprClip *papr_clip_init(const PaprClipParams *p);

/// Clips one symbol. src, dst: n bins (16-byte aligned; src only read);
/// mask: n bytes, 1 where a bin keeps its input value; work: N complex
/// samples of caller scratch (16-byte aligned). Several threads may run one
/// clipper at once with their own work buffers.
void papr_clip_process(const PaprClip *c, CFloat *dst, const CFloat *src, const uint8_t *mask,
                       CFloat *work);

/// Frees the clipper (not null).
void papr_clip_end(PaprClip *c);

#ifdef __cplusplus
}
#endif
