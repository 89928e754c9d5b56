# Time-domain NR PRACH preamble, TS 38.211 6.3.3.1 (sequence) and 5.3.2
# (baseband signal), written as interleaved float32 I/Q.
# Arguments: out L root_file ncs_file zcz logical_root preamble
#            n_u_samples cp_samples n_rep fs_hz f0_hz dfra_hz delay freq_off_hz
#            noise_std total_samples start_sample seed
import sys
import numpy as np

(out, L, root_file, ncs_file, zcz, logical, preamble, n_u, cp, n_rep, fs, f0, dfra, delay,
 foff, noise, total, start, seed) = sys.argv[1:]
L, zcz, logical, preamble = int(L), int(zcz), int(logical), int(preamble)
n_u, cp, n_rep, delay, total, start = int(n_u), int(cp), int(n_rep), int(delay), int(total), int(start)
fs, f0, dfra, foff, noise = float(fs), float(f0), float(dfra), float(foff), float(noise)

roots = {}
for line in open(root_file):
    if line.startswith('#') or not line.strip():
        continue
    i, u = line.split()
    roots[int(i)] = int(u)
n_cs = None
for line in open(ncs_file):
    if line.startswith('#') or not line.strip():
        continue
    f = line.split()
    if int(f[0]) == zcz:
        # Unrestricted set: second column (Table 6.3.3.1-5/-6), or the
        # column of L in Table 6.3.3.1-7.
        col = 1 if len(f) == 4 else {139: 1, 571: 2, 1151: 3}[L]
        n_cs = int(f[col])
assert n_cs is not None

# Unrestricted set: C_v = v N_CS, floor(L / N_CS) shifts per root (one when N_CS = 0).
per_root = L // n_cs if n_cs else 1
r = (logical + preamble // per_root) % len(roots)
u = roots[r]
c_v = (preamble % per_root) * n_cs
n = np.arange(L)
x = np.exp(-1j * np.pi * u * n * (n + 1) / L)
y = np.roll(x, -c_v)              # y(n) = x((n + C_v) mod L)
a = np.fft.fft(y)                 # a_k = sum_n y(n) e^{-j 2 pi n k / L}

# s(t) = sum_k a_k e^{j 2 pi (k dfra + f0) (t - t_cp)}, over the prefix and n_rep periods.
length = cp + n_u
t = (np.arange(length) - cp) / fs
sig = np.zeros(length, dtype=np.complex128)
k = np.arange(L)
for c0 in range(0, length, 512):
    tt = t[c0:c0 + 512]
    sig[c0:c0 + 512] = np.exp(2j * np.pi * np.outer(tt, k * dfra + f0)) @ a
sig /= np.sqrt(np.mean(np.abs(sig) ** 2))
sig *= np.exp(2j * np.pi * foff * np.arange(length) / fs)

rng = np.random.default_rng(int(seed))
buf = (rng.normal(0, noise / np.sqrt(2), total) + 1j * rng.normal(0, noise / np.sqrt(2), total))
p = start + delay
buf[p:p + length] += sig
np.stack([buf.real, buf.imag], axis=1).astype(np.float32).tofile(out)
