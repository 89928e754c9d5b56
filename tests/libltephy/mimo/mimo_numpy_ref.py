#!/usr/bin/python3
# Double-precision references of the MIMO detection tests, written with numpy
# from the textbook formulas (linear MMSE estimate, post-MMSE SINR, EESM).
# Inputs are generated here from a seed, rounded to single precision, written
# for the test, and the references are computed from the rounded values.
#
#   inv  <batch> <cond> <seed> <dir>: for n = 1 .. 8, A<n>.c64 (batch, n, n)
#        Hermitian positive-definite with condition number cond; Ainv<n>.c128
#   mmse <batch> <noise> <seed> <dir>: for cond 10 and 1000, L = 3 .. 8 and
#        n_rx = L and 8, with suffix _<cond>_<L>_<n_rx>: H.c64 (batch, n_rx, L),
#        y.c64 (batch, n_rx); x.c128 (batch, L), sinr.f64 (batch, L)
#   eesm <dir> <beta>...: for the k-th beta reads s<k>.f32 and prints
#        -beta ln(mean(exp(-s / beta))), one line each
import sys

import numpy as np


def unitary(rng, n):
    z = (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))) / np.sqrt(2)
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def cmd_inv(batch, cond, seed, out):
    rng = np.random.default_rng(seed)
    for n in range(1, 9):
        inv_n(rng, n, batch, cond, out)


def inv_n(rng, n, batch, cond, out):
    a = np.empty((batch, n, n), np.complex128)
    for b in range(batch):
        lam = np.logspace(0, -np.log10(cond), n) if n > 1 else np.array([rng.uniform(0.5, 2)])
        q = unitary(rng, n)
        m = (q * lam) @ q.conj().T
        a[b] = (m + m.conj().T) / 2
    a32 = a.astype(np.complex64)
    a32.tofile(out + "/A%d.c64" % n)
    np.linalg.inv(a32.astype(np.complex128)).tofile(out + "/Ainv%d.c128" % n)


def cmd_mmse(batch, noise, seed, out):
    rng = np.random.default_rng(seed)
    for cond in (10, 1000):
        for L in range(3, 9):
            for n_rx in sorted({L, 8}):
                mmse_one(rng, L, n_rx, batch, cond, noise, out, "_%d_%d_%d" % (cond, L, n_rx))


def mmse_one(rng, L, n_rx, batch, cond, noise, out, sfx):
    h = np.empty((batch, n_rx, L), np.complex128)
    for b in range(batch):
        if n_rx >= L:
            # Eigenvalues of H^H H + noise I spread from 1 down to 1/cond.
            lam = np.logspace(0, -np.log10(cond), L)
            sv = np.sqrt(np.maximum(lam - noise, 0))
            u = unitary(rng, n_rx)[:, :L]
            v = unitary(rng, L)
            h[b] = (u * sv) @ v.conj().T
        else:
            h[b] = (rng.standard_normal((n_rx, L)) + 1j * rng.standard_normal((n_rx, L))) / 2
    y = (rng.standard_normal((batch, n_rx)) + 1j * rng.standard_normal((batch, n_rx))) / 2
    h32 = h.astype(np.complex64)
    y32 = y.astype(np.complex64)
    h32.tofile(out + "/H" + sfx + ".c64")
    y32.tofile(out + "/y" + sfx + ".c64")
    hd = h32.astype(np.complex128)
    yd = y32.astype(np.complex128)
    x = np.empty((batch, L), np.complex128)
    sinr = np.empty((batch, L))
    for b in range(batch):
        hb = hd[b]
        g = hb.conj().T @ hb + noise * np.eye(L)
        w = np.linalg.inv(g) @ hb.conj().T  # MMSE filter
        x[b] = w @ yd[b]
        t = w @ hb
        for k in range(L):
            interf = np.sum(np.abs(t[k]) ** 2) - np.abs(t[k, k]) ** 2
            sinr[b, k] = np.abs(t[k, k]) ** 2 / (noise * np.sum(np.abs(w[k]) ** 2) + interf)
    x.tofile(out + "/x" + sfx + ".c128")
    sinr.tofile(out + "/sinr" + sfx + ".f64")


def cmd_eesm(out, betas):
    for k, beta in enumerate(betas):
        s = np.fromfile(out + "/s%d.f32" % k, np.float32).astype(np.float64)
        print(repr(float(-beta * np.log(np.mean(np.exp(-s / beta))))))


def main(argv):
    if argv[1] == "inv":
        cmd_inv(int(argv[2]), float(argv[3]), int(argv[4]), argv[5])
    elif argv[1] == "mmse":
        cmd_mmse(int(argv[2]), float(argv[3]), int(argv[4]), argv[5])
    elif argv[1] == "eesm":
        cmd_eesm(argv[2], [float(b) for b in argv[3:]])
    else:
        sys.exit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
