#!/usr/bin/env python3
"""Downlink Doppler pre-compensation of an LTE carrier, checked with numpy.

Arguments: the unshifted samples, the shifted samples (complex64, same
timeline), the sample rate, the subframe length in samples, then the shift of
each subframe in Hz. The shifted stream must be the unshifted one times a
phase that starts at 0 and grows, sample after sample, by 2 pi f / fs with
the f of the subframe the sample belongs to: continuous across symbols and
subframes. Prints "ok <largest error> <largest estimated frequency error>".
"""
import sys

try:
    import numpy as np
except ImportError:
    print("skip numpy missing")
    sys.exit(0)

x = np.fromfile(sys.argv[1], dtype=np.complex64).astype(np.complex128)
y = np.fromfile(sys.argv[2], dtype=np.complex64).astype(np.complex128)
fs = float(sys.argv[3])
sf_len = int(sys.argv[4])
freqs = [float(v) for v in sys.argv[5:]]
n = min(len(x), len(y), sf_len * len(freqs))
if n < sf_len * len(freqs) - sf_len:
    print("short %d" % n)
    sys.exit(1)
x, y = x[:n], y[:n]
step = np.repeat(np.array(freqs) * 2.0 * np.pi / fs, sf_len)[:n]
phi = np.concatenate(([0.0], np.cumsum(step)[:-1]))
err = np.abs(y - x * np.exp(1j * phi))
scale = np.max(np.abs(x))
rel = float(np.max(err) / scale)
# Frequency of each subframe from the phase step of y against x between
# neighbouring samples (median over the samples with signal).
worst_f = 0.0
r = y * np.conj(x)
for k, f in enumerate(freqs):
    a, b = k * sf_len + 1, min((k + 1) * sf_len, n)
    if b - a < 16:
        continue
    ok = (np.abs(x[a:b]) > 0.05 * scale) & (np.abs(x[a - 1:b - 1]) > 0.05 * scale)
    inc = np.angle(r[a:b] * np.conj(r[a - 1:b - 1]))[ok]
    est = float(np.median(inc)) * fs / (2 * np.pi)
    worst_f = max(worst_f, abs(est - f))
print("ok %.3e %.3f" % (rel, worst_f))
