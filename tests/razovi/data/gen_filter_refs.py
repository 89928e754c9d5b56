#!/usr/bin/python3
"""Reference prototypes for the filter-design tests, from numpy and scipy.

Writes filter_refs.txt: one case per line,
  kaiser N beta v0 .. v(N-1)          numpy.kaiser
  firwin N fc beta v0 ..              scipy.signal.firwin(N, 2 fc, window=('kaiser', beta))
  rrc N fc alpha beta v0 ..           frequency sampling on 2048 points with numpy.fft
No randomness. Run with Debian's python3 (python3-numpy, python3-scipy).
"""
import numpy as np
import scipy.signal

X = 2048
lines = []

def fmt(vals):
    return " ".join("%.9e" % v for v in vals)

for n, beta in [(1, 5.0), (8, 0.0), (9, 5.48128), (16, 5.48128), (33, 2.306704), (160, 5.48128)]:
    lines.append("kaiser %d %.9g %s" % (n, beta, fmt(np.kaiser(n, beta))))

for n, fc, beta in [(16, 0.142, 5.48128), (17, 0.25, 5.48128), (160, 0.05, 5.48128),
                    (320, 0.5 / 32, 2.306704), (7, 0.3, 0.0)]:
    h = scipy.signal.firwin(n, 2 * fc, window=("kaiser", beta), scale=True)
    lines.append("firwin %d %.9g %.9g %s" % (n, fc, beta, fmt(h)))

for n, fc, alpha, beta in [(33, 0.125, 0.22, 5.48128), (32, 0.1, 0.35, 3.0), (65, 0.2, 0.5, 4.0)]:
    f = np.arange(X // 2 + 1) / X
    flo, fhi = (1 - alpha) * fc, (1 + alpha) * fc
    H = np.where(f <= flo, 1.0, 0.0)
    mid = (f > flo) & (f < fhi)
    H[mid] = np.sqrt((1 + np.cos(np.pi * (f[mid] - flo) / (2 * alpha * fc))) / 2)
    P = np.concatenate([H, H[1:X // 2][::-1]])
    res = np.fft.ifft(P).real * X
    if n % 2:
        nw, b = n, (n - 1) // 2
    else:
        nw, b = n - 1, (n - 2) // 2
    w = np.kaiser(nw, beta)
    h = np.zeros(n)
    for i in range(nw):
        h[i] = res[(X - b + i) % X] * (0.5 / np.sqrt(X)) * w[i]
    h /= h.sum()
    lines.append("rrc %d %.9g %.9g %.9g %s" % (n, fc, alpha, beta, fmt(h)))

with open(__file__.rsplit("/", 1)[0] + "/filter_refs.txt", "w") as out:
    out.write("\n".join(lines) + "\n")
