// Literal references of TS 36.211 / 36.212 downlink procedures for the
// modulator tests, written from the standard's text with no table or routine
// of the library, plus a transmit stream to hang a modulator on.
#pragma once

#include "libcutils/job.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_output.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace dl_ref
{

using Cx = std::complex<double>;

// TS 36.211 7.2: c(n) for n < len.
inline std::vector<uint8_t>
gold(uint32_t c_init, int len)
{
    const int nc = 1600;
    std::vector<uint8_t> x1(nc + len + 31, 0), x2(nc + len + 31, 0), c(len);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[i] = (c_init >> i) & 1;
    for (int n = 0; n + 31 < nc + len; n++) {
        x1[n + 31] = (x1[n + 3] + x1[n]) & 1;
        x2[n + 31] = (x2[n + 3] + x2[n + 2] + x2[n + 1] + x2[n]) & 1;
    }
    for (int n = 0; n < len; n++)
        c[n] = (x1[n + nc] + x2[n + nc]) & 1;
    return c;
}

// TS 36.211 6.11.1.1: PSS d_u(n), n = 0..61.
inline std::vector<Cx>
pss(int n_id2)
{
    const int roots[3] = {25, 29, 34};
    int u = roots[n_id2];
    std::vector<Cx> d(62);
    for (int n = 0; n < 62; n++) {
        double m = n <= 30 ? (double)n * (n + 1) : (double)(n + 1) * (n + 2);
        d[n] = std::polar(1.0, -M_PI * u * m / 63.0);
    }
    return d;
}

// TS 36.211 6.11.2.1: SSS d(n), n = 0..61, of subframe 0 or 5.
inline std::vector<double>
sss(int n_id, int sf)
{
    int n1 = n_id / 3, n2 = n_id % 3;
    int qp = n1 / 30, q = (n1 + qp * (qp + 1) / 2) / 30, mp = n1 + q * (q + 1) / 2;
    int m0 = mp % 31, m1 = (m0 + mp / 31 + 1) % 31;
    auto mseq = [](int taps) {
        // x(i + 5) = sum of x(i + t) over the taps, x(4) = 1.
        std::vector<int> x(31, 0);
        x[4] = 1;
        for (int i = 0; i + 5 < 31; i++) {
            int v = 0;
            for (int t = 0; t < 5; t++)
                if (taps & (1 << t))
                    v += x[i + t];
            x[i + 5] = v & 1;
        }
        std::vector<int> s(31);
        for (int i = 0; i < 31; i++)
            s[i] = 1 - 2 * x[i];
        return s;
    };
    std::vector<int> st = mseq((1 << 2) | 1), ct = mseq((1 << 3) | 1),
                     zt = mseq((1 << 4) | (1 << 2) | (1 << 1) | 1);
    std::vector<double> d(62);
    for (int n = 0; n < 31; n++) {
        int s0 = st[(n + m0) % 31], s1 = st[(n + m1) % 31];
        int c0 = ct[(n + n2) % 31], c1 = ct[(n + n2 + 3) % 31];
        int z0 = zt[(n + m0 % 8) % 31], z1 = zt[(n + m1 % 8) % 31];
        d[2 * n] = sf == 0 ? s0 * c0 : s1 * c0;
        d[2 * n + 1] = sf == 0 ? s1 * c1 * z0 : s0 * c1 * z1;
    }
    return d;
}

// TS 36.211 6.10.1: the CRS of port p in symbol l of slot ns, as a list of
// (sub-carrier, value) over the carrier (unit amplitude).
inline std::vector<std::pair<int, Cx>>
crs(int p, int ns, int l, int n_rb, int n_id, bool ext)
{
    int n_symb = ext ? 6 : 7;
    int v;
    if (p == 0 && l == 0)
        v = 0;
    else if (p == 0)
        v = 3;
    else if (p == 1 && l == 0)
        v = 3;
    else if (p == 1)
        v = 0;
    else if (p == 2)
        v = 3 * (ns % 2);
    else
        v = 3 + 3 * (ns % 2);
    (void)n_symb;
    uint32_t c_init = (uint32_t)((1u << 10) * (7 * (ns + 1) + l + 1) * (2 * n_id + 1) + 2 * n_id +
                                 (ext ? 0 : 1));
    std::vector<uint8_t> c = gold(c_init, 4 * 110);
    std::vector<std::pair<int, Cx>> out;
    for (int m = 0; m < 2 * n_rb; m++) {
        int k = 6 * m + (v + n_id % 6) % 6;
        int mp = m + 110 - n_rb;
        out.push_back({k, Cx((1 - 2 * c[2 * mp]) * M_SQRT1_2, (1 - 2 * c[2 * mp + 1]) * M_SQRT1_2)});
    }
    return out;
}

// A control-region REG: symbol and first sub-carrier.
struct Reg {
    int l, k;
    bool operator<(const Reg &o) const
    {
        return l != o.l ? l < o.l : k < o.k;
    }
    bool operator==(const Reg &o) const
    {
        return l == o.l && k == o.k;
    }
};

// REGs of symbol l in frequency order (TS 36.211 6.2.4): in symbol 0 two per
// RB (the reference signals of two ports assumed), in symbol 1 two per RB
// with four ports, in symbol 3 of extended CP two per RB, else three.
inline std::vector<Reg>
regs_of_symbol(int l, int n_rb, int ports, bool ext)
{
    int per = 3;
    if (l == 0 || (l == 1 && ports == 4) || (l == 3 && ext))
        per = 2;
    std::vector<Reg> r;
    for (int rb = 0; rb < n_rb; rb++)
        for (int i = 0; i < per; i++)
            r.push_back({l, rb * 12 + i * (12 / per)});
    return r;
}

// TS 36.211 6.7.4: the four PCFICH REGs.
inline std::vector<Reg>
pcfich_regs(int n_rb, int n_id)
{
    int kb = 6 * (n_id % (2 * n_rb));
    std::vector<Reg> r;
    for (int i = 0; i < 4; i++)
        r.push_back({0, (kb + (i * n_rb / 2) * 6) % (12 * n_rb)});
    return r;
}

// TS 36.211 6.9.3: the REGs of each PHICH mapping unit (three per unit).
inline std::vector<std::vector<Reg>>
phich_units(int n_rb, int n_id, int ports, bool ext, int n_groups, bool ext_dur, bool special)
{
    std::vector<Reg> pc = pcfich_regs(n_rb, n_id);
    std::set<Reg> pcs(pc.begin(), pc.end());
    std::vector<Reg> avail[3];
    for (int l = 0; l < 3; l++)
        for (const Reg &g : regs_of_symbol(l, n_rb, ports, ext))
            if (!pcs.count(g))
                avail[l].push_back(g);
    int units = ext ? n_groups / 2 : n_groups;
    std::vector<std::vector<Reg>> out(units);
    for (int m = 0; m < units; m++) {
        for (int i = 0; i < 3; i++) {
            int lp = !ext_dur ? 0 : (special ? (m / 2 + i + 1) % 2 : i);
            int nl = (int)avail[lp].size();
            int base = (ext_dur && special) ? (int)avail[1].size() : (int)avail[0].size();
            int n = (n_id * nl / base + m + i * nl / 3) % nl;
            out[m].push_back(avail[lp][n]);
        }
    }
    return out;
}

// TS 36.212 Table 5.1.4-2.
inline const int CONV_PERM[32] = {1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31,
                                  0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30};

// TS 36.212 5.1.1 CRC-16 (g = D^16 + D^12 + D^5 + 1) of a bit list.
inline uint32_t
crc16(const std::vector<int> &bits)
{
    uint32_t r = 0;
    for (int b : bits) {
        uint32_t fb = ((r >> 15) & 1) ^ (uint32_t)b;
        r = (r << 1) & 0xFFFF;
        if (fb)
            r ^= 0x1021;
    }
    return r;
}

/* ---- A transmit stream without a radio ---- */

struct PoolDel {
    void operator()(DsuThreadPool *p) const
    {
        dsu_thread_pool_free(p);
    }
};

inline std::unique_ptr<DsuThreadPool, PoolDel>
make_pool(int threads)
{
    DsuThreadPoolParams p{};
    p.nb_threads = threads;
    snprintf(p.name, sizeof(p.name), "dltest");
    return std::unique_ptr<DsuThreadPool, PoolDel>(dsu_thread_pool_new(&p));
}

inline void
null_write(void *, const CFloat *const *, int, int64_t, int)
{
}

inline LteOutputConfig
out_config(int rate_mult, int n_ant, DsuThreadPool *pool)
{
    LteOutputConfig c{};
    c.rate_mult = rate_mult;
    c.sample_rate = rate_mult * 1920000;
    c.n_ant = n_ant;
    c.n_subband = 1;
    c.pool = pool;
    c.write = null_write;
    return c;
}

struct OutDel {
    void operator()(LteOutput *o) const
    {
        lte_output_end(o);
    }
};
using OutPtr = std::unique_ptr<LteOutput, OutDel>;

struct ModDel {
    void operator()(LteDlMod *m) const
    {
        lte_dl_mod_end(m);
    }
};
using ModPtr = std::unique_ptr<LteDlMod, ModDel>;

// Smallest rate multiplier whose FFT holds n_rb RBs.
inline int
rate_mult_for(int n_rb)
{
    int v = 1;
    while (v * 128 < n_rb * 12 + 2)
        v *= 2;
    return v;
}

// Grid value of antenna a, symbol l, sub-carrier k.
inline Cx
grid_at(const LteDlMod *m, int a, int l, int k)
{
    const CFloat *g = lte_dl_mod_get_grid(m, a);
    int n_sc = lte_dl_mod_get_n_sc(m);
    CFloat v = g[(size_t)l * n_sc + k];
    return Cx(v.re, v.im);
}

// One modulator on its own transmit stream and one-thread pool, for the
// tests that read the grid back.
struct ModCell {
    std::unique_ptr<DsuThreadPool, PoolDel> pool = make_pool(1);
    OutPtr out;
    ModPtr mod;
    LteDlModConfig cfg;
    ModCell()
    {
        lte_dl_mod_config_init(&cfg);
    }
    bool open(int n_ant)
    {
        LteOutputConfig oc = out_config(rate_mult_for(cfg.n_rb_dl), n_ant, pool.get());
        out.reset(lte_output_create_async(&oc));
        if (!out)
            return false;
        mod.reset(lte_dl_mod_init(out.get(), &cfg));
        return mod != nullptr;
    }
    Cx at(int a, int l, int k) const
    {
        return grid_at(mod.get(), a, l, k);
    }
    bool taken(int l, int k) const
    {
        return lte_dl_mod_get_reserved(mod.get())[l * lte_dl_mod_get_n_sc(mod.get()) + k] != 0;
    }
};

} // namespace dl_ref
