// Literal references of TS 36.212 procedures for the coding tests: written
// from the standard's text, one bit at a time, with no tables of the library.
#pragma once

#include <cstdint>
#include <vector>

namespace coding_ref
{

inline constexpr int NULL_BIT = -1;

// Bit i of a packed string (first bit most significant).
inline int
bit_at(const uint8_t *p, int i)
{
    return (p[i / 8] >> (7 - i % 8)) & 1;
}

// TS 36.212 5.1.1: remainder of a(D) D^L divided by g(D) (bits of the string).
inline uint32_t
crc_bits(const std::vector<int> &bits, uint32_t poly, int l)
{
    const uint32_t mask = (1u << l) - 1;
    uint32_t r = 0;
    for (int b : bits) {
        const uint32_t fb = ((r >> (l - 1)) & 1) ^ (uint32_t)b;
        r = (r << 1) & mask;
        if (fb)
            r ^= poly & mask;
    }
    return r;
}

// TS 36.212 Table 5.1.3-3 sizes, from the rule that generates them.
inline std::vector<int>
turbo_sizes()
{
    std::vector<int> k;
    for (int x = 40; x <= 512; x += 8)
        k.push_back(x);
    for (int x = 528; x <= 1024; x += 16)
        k.push_back(x);
    for (int x = 1056; x <= 2048; x += 32)
        k.push_back(x);
    for (int x = 2112; x <= 6144; x += 64)
        k.push_back(x);
    return k;
}

// TS 36.212 5.1.3.2: PCCC with two 8-state constituent encoders of transfer
// function [1, g1(D)/g0(D)], g0 = 1 + D^2 + D^3, g1 = 1 + D + D^3, and trellis
// termination of 5.1.3.2.2. c holds K bits; d0, d1, d2 get K + 4 bits.
struct Rsc {
    int s1 = 0, s2 = 0, s3 = 0; // delay elements D, D^2, D^3
    // One step with input u; returns the parity output.
    int step(int u)
    {
        const int fb = u ^ s2 ^ s3;
        const int z = fb ^ s1 ^ s3;
        s3 = s2;
        s2 = s1;
        s1 = fb;
        return z;
    }
    // Termination step: the switch takes the feedback, so the input is the
    // feedback value itself and the register fills with zeros.
    void tail(int *x, int *z)
    {
        *x = s2 ^ s3;
        *z = step(*x);
    }
};

inline void
turbo_encode(const std::vector<int> &c, int f1, int f2, std::vector<int> &d0, std::vector<int> &d1,
             std::vector<int> &d2)
{
    const int k = (int)c.size();
    std::vector<int> x(k + 3), z(k + 3), xp(k + 3), zp(k + 3);
    Rsc e1, e2;
    for (int i = 0; i < k; i++) {
        x[i] = c[i];
        z[i] = e1.step(c[i]);
        const int pi = (int)(((int64_t)f1 * i + (int64_t)f2 * i * i) % k);
        xp[i] = c[pi];
        zp[i] = e2.step(c[pi]);
    }
    for (int t = 0; t < 3; t++) {
        e1.tail(&x[k + t], &z[k + t]);
        e2.tail(&xp[k + t], &zp[k + t]);
    }
    d0.assign(c.begin(), c.end());
    d1.assign(z.begin(), z.begin() + k);
    d2.assign(zp.begin(), zp.begin() + k);
    const int t0[4] = {x[k], z[k + 1], xp[k], zp[k + 1]};
    const int t1[4] = {z[k], x[k + 2], zp[k], xp[k + 2]};
    const int t2[4] = {x[k + 1], z[k + 2], xp[k + 1], zp[k + 2]};
    d0.insert(d0.end(), t0, t0 + 4);
    d1.insert(d1.end(), t1, t1 + 4);
    d2.insert(d2.end(), t2, t2 + 4);
}

inline const int TURBO_PERM[32] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                                   1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};

// TS 36.212 5.1.4.1.1 and 5.1.4.1.2: the circular buffer w (values, NULL_BIT
// for <NULL>) of the three encoder streams.
inline std::vector<int>
turbo_circular_buffer(const std::vector<int> &d0, const std::vector<int> &d1,
                      const std::vector<int> &d2)
{
    const int dlen = (int)d0.size();
    const int c = 32, r = (dlen + c - 1) / c, kpi = r * c, nd = kpi - dlen;
    std::vector<int> y[3];
    const std::vector<int> *d[3] = {&d0, &d1, &d2};
    for (int i = 0; i < 3; i++) {
        y[i].assign(nd, NULL_BIT);
        y[i].insert(y[i].end(), d[i]->begin(), d[i]->end());
    }
    std::vector<int> v[3];
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < c; j++)
            for (int row = 0; row < r; row++)
                v[i].push_back(y[i][row * c + TURBO_PERM[j]]);
    for (int k = 0; k < kpi; k++) {
        const int pi = (TURBO_PERM[k / r] + c * (k % r) + 1) % kpi;
        v[2].push_back(y[2][pi]);
    }
    std::vector<int> w(3 * kpi);
    for (int k = 0; k < kpi; k++) {
        w[k] = v[0][k];
        w[kpi + 2 * k] = v[1][k];
        w[kpi + 2 * k + 1] = v[2][k];
    }
    return w;
}

// Bit selection of TS 36.212 5.1.4.1.2: the positions of w read for e_0..e_(E-1).
inline std::vector<int>
turbo_select_positions(const std::vector<int> &w, int r, int ncb, int rv, int e)
{
    const int k0 = r * (2 * ((ncb + 8 * r - 1) / (8 * r)) * rv + 2);
    std::vector<int> pos;
    pos.reserve(e);
    for (int k = 0, j = 0; k < e; j++) {
        const int p = (k0 + j) % ncb;
        if (w[p] != NULL_BIT) {
            pos.push_back(p);
            k++;
        }
    }
    return pos;
}

} // namespace coding_ref
