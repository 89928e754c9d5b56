/// Real linear-phase FIR low-pass prototypes for the resampler and the
/// decimation chains: Kaiser window, Kaiser-windowed sinc and root-raised
/// cosine by frequency sampling. Frequencies are fractions of the sample rate
/// the prototype runs at (0.5 is its Nyquist frequency). Run at creation time
/// only; any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Kaiser beta for a stop-band attenuation of @p atten_db dB: 0 below 21 dB,
/// 0.5842 (A-21)^0.4 + 0.07886 below 50 dB, 0.112 from 50 dB.
float kaiser_beta(float atten_db);

/// Writes the symmetric Kaiser window of @p n points (nothing for n <= 0;
/// 1.0 at the centre of an odd-length window).
void kaiser_window(float *w, int n, float beta);

/// Kaiser-windowed sinc low-pass of @p n taps with cutoff @p fc, normalised
/// to unit DC gain (taps sum to 1); symmetric about (n-1)/2.
void design_lowpass_sinc(float *h, int n, float fc, float beta);

/// Root-raised-cosine low-pass of @p n taps (cutoff @p fc, roll-off @p alpha)
/// by frequency sampling on 2048 points, Kaiser-windowed, unit DC gain. Odd n:
/// symmetric; even n: symmetric over the first n-1 taps, last tap 0.
/// @return 0, or -1 when memory or the FFT plan is not available (h untouched)
int design_root_raised_cosine(float *h, int n, float fc, float alpha, float beta);

/// Frequency-sampling design: the real even spectrum of amplitude samples
/// amp[0 .. x/2] is transformed back with an inverse FFT of size @p x,
/// centred, scaled by 0.5/sqrt(x) and Kaiser-windowed into h[0 .. n-1].
/// @return 0, or -1 when memory or the FFT plan is not available (h untouched)
int design_freq_sampled(float *h, int n, const float *amp, int x, float beta);

#ifdef __cplusplus
}
#endif
