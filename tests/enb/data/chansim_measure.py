# Measures what a port channel simulator did to a signal, from the samples
# written (IN) and the samples read back through the loopback radio (OUT),
# both complex64. The first half was sent at one noise level, the second at
# another. Prints: delay (samples), frequency shift (Hz), noise power of each
# half (dB relative to full scale). Usage: chansim_measure.py IN OUT RATE
import sys

import numpy as np

x = np.fromfile(sys.argv[1], dtype=np.complex64).astype(np.complex128)
y = np.fromfile(sys.argv[2], dtype=np.complex64).astype(np.complex128)
rate = float(sys.argv[3])
n = min(len(x), len(y))
x, y = x[:n], y[:n]

# Delay: the lag of the largest cross-correlation magnitude (frequency
# shifts of a few hundred Hz leave the peak in place over short spans).
span = 4096
best, delay = -1.0, 0
for d in range(0, 200):
    c = abs(np.vdot(x[:span], y[d:d + span]))
    if c > best:
        best, delay = c, d

half = n // 2
xs = x[:half - delay]
ys = y[delay:half]
# Frequency shift: the mean phase step of y / x between neighbouring samples.
z = ys * np.conj(xs)
step = np.angle(np.sum(z[1:] * np.conj(z[:-1])))
freq = step * rate / (2 * np.pi)
# Refined on the phase of whole blocks: a straight line through their
# unwrapped phases after the coarse shift is taken out.
blk = 1920
t = np.arange(len(z))
zr = z * np.exp(-2j * np.pi * freq * t / rate)
k = len(zr) // blk
ph = np.unwrap(np.angle(zr[:k * blk].reshape(k, blk).sum(axis=1)))
freq += np.polyfit(np.arange(k) * blk, ph, 1)[0] * rate / (2 * np.pi)


def noise_db(xp, yp, start):
    t = np.arange(len(xp)) + start
    ref = xp * np.exp(2j * np.pi * freq * t / rate)
    g = np.vdot(ref, yp) / np.vdot(ref, ref)
    r = yp - g * ref
    return 10 * np.log10(np.mean(np.abs(r) ** 2))


a = noise_db(xs, ys, 0)
xb = x[half:n - delay]
yb = y[half + delay:n]
b = noise_db(xb, yb, half)
print("%d %.3f %.3f %.3f" % (delay, freq, a, b))
