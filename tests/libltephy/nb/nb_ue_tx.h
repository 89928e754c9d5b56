// A test NB-IoT UE transmitter written from TS 36.211 clause 10.1 and TS
// 36.212 clause 6.3, independently of the receiver: NPUSCH format 1 (single
// tone at 15 kHz with the phase rotation of 10.1.5, 12 tones with transform
// precoding), NPUSCH format 2 (HARQ-ACK), their reference signals, scrambling,
// repetitions and the time-domain signal at 1.92 MHz (one sample per 16 Ts).
//
// The turbo code and its rate matching come from the coding library (tested
// on its own); placement, sequences, phases and repetition order are written
// here.
#pragma once

#include "libltephy/lte_tb.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nb_tx
{

using cd = std::complex<double>;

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

// TS 36.211 Table 5.5.1.2-1 read from the test data (30 rows of 12), empty
// when the file is missing.
inline std::vector<std::vector<int>>
read_phi12(const std::string &path)
{
    std::vector<std::vector<int>> t;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int u;
        is >> u;
        std::vector<int> row(12);
        for (int &v : row)
            is >> v;
        t.push_back(row);
    }
    return t;
}

// One carrier subframe: 14 symbols x 12 sub-carriers.
using Grid = std::vector<cd>;

struct Npusch {
    int n_id = 0;
    int format2 = 0;
    int n_sc = 1; // 1 or 12
    int i_sc = 0; // first sub-carrier
    int n_ru = 1;
    int qm = 1;  // single tone: 1 pi/2-BPSK, 2 pi/4-QPSK
    int rep = 1; // N_Rep
    int rnti = 0x4567;
    int rv = 0;
    int u12 = -1; // 12-tone group (default N_ID mod 30)
    std::vector<uint8_t> tb;
    int ack = 0; // format 2
    int alt = 0; // format 2: the sign-alternating pattern (every odd bit inverted)
    int start_f = 0, start_sf = 0;
    int scs375 = 0;    // single tone at 3.75 kHz (2 ms slots)
    int hopping = 0;   // group hopping (TS 36.211 10.1.4.1.3)
    int base_seq = -1; // 3/6 tones: configured base sequence
    int cs = 0;        // 3/6 tones: threeTone-/sixTone-CyclicShift
};

// Group of slot n_s: f_ss = N_ID mod N_seq, with hopping
// (f_gh(n_s) + f_ss) mod N_seq, f_gh(n_s) = sum_i c(8 n_s + i) 2^i mod N_seq,
// c_init = floor(N_ID / N_seq).
inline int
rs_group(const Npusch &p, int n_seq, int n_s)
{
    int f_ss = p.n_id % n_seq;
    if (!p.hopping)
        return f_ss;
    std::vector<uint8_t> c = gold((uint32_t)(p.n_id / n_seq), 8 * (n_s + 1));
    int v = 0;
    for (int i = 0; i < 8; i++)
        v |= c[8 * n_s + i] << i;
    return (v % n_seq + f_ss) % n_seq;
}

// TS 36.211 10.1.4.1.2: reference signal of 3, 6 (r_u(n) = e^(j (alpha n +
// phi(n) pi / 4)), Tables 10.1.4.1.2-1..3 read from the test data) or 12
// tones (the LTE base sequence of one RB, cyclic shift 0) in slot n_s.
struct MultiToneTables {
    std::vector<std::vector<int>> phi3, phi6;
    std::vector<std::vector<int>> w; // Table 10.1.4.1.1-1 (single tone), when loaded
};
inline MultiToneTables &
mt_tables()
{
    static MultiToneTables t;
    return t;
}

inline std::vector<cd>
multi_tone_rs(const Npusch &p, int n_s, const std::vector<std::vector<int>> &phi12)
{
    std::vector<cd> r(p.n_sc);
    if (p.n_sc == 12) {
        int u = p.u12 >= 0 ? p.u12 : rs_group(p, 30, n_s);
        for (int k = 0; k < 12; k++)
            r[k] = std::polar(1.0, phi12[u][k] * M_PI / 4);
        return r;
    }
    const int n_seq = p.n_sc == 3 ? 12 : 14;
    int u = p.base_seq >= 0 ? p.base_seq : rs_group(p, n_seq, n_s);
    const std::vector<int> &phi = p.n_sc == 3 ? mt_tables().phi3[u] : mt_tables().phi6[u];
    static const int A3[3] = {0, 4, 8}, A6[4] = {0, 2, 4, 8}; // alpha in pi / 6
    double alpha = M_PI / 6 * (p.n_sc == 3 ? A3[p.cs] : A6[p.cs]);
    for (int k = 0; k < p.n_sc; k++)
        r[k] = std::polar(1.0, alpha * k + phi[k] * M_PI / 4);
    return r;
}

// Codeword bits of one block (turbo code and rate matching of TS 36.212
// 5.1.3.2 / 5.1.4.1 through the library).
inline std::vector<uint8_t>
codeword(const Npusch &p, int g, int rv)
{
    std::vector<uint8_t> src(p.tb);
    src.resize(p.tb.size() + 3, 0);
    std::vector<uint8_t> d(g);
    LteTbEncodeParams tp = {};
    tp.src_bits = 8 * (int)p.tb.size();
    tp.dst_bits = g;
    tp.nl_qm = p.qm;
    tp.rv_idx = rv;
    lte_transport_block_encode(d.data(), src.data(), &tp);
    return d;
}

// Builds the grids of every subframe of the transmission, in time order.
inline std::vector<Grid>
build(const Npusch &p, const std::vector<std::vector<int>> &phi12)
{
    std::vector<Grid> out;
    const int n_slots = p.format2 ? 4 : (p.n_sc == 1 ? 16 : p.n_sc == 3 ? 8 : p.n_sc == 6 ? 4 : 2);
    const int n_sf_total = 0;
    (void)n_sf_total;
    // Position bookkeeping: absolute subframe -> frame / subframe.
    auto sf_at = [&](int t, int *f, int *sf) {
        int a = p.start_f * 10 + p.start_sf + t;
        *f = (a / 10) % 1024;
        *sf = a % 10;
    };
    if (p.n_sc == 1) {
        // Symbols of every slot in transmission order, phase-rotated.
        int k = p.i_sc - (p.scs375 ? 24 : 6), sym_count = 0;
        // Subframe of the start of transmission slot n.
        auto slot_sf = [&](int n) { return p.scs375 ? 2 * n : n / 2; };
        double phase = 0;
        int n_ru = p.format2 ? 1 : p.n_ru, qm = p.format2 ? 1 : p.qm;
        int g = 6 * 16 * n_ru * qm;
        int total_slots = p.rep * n_ru * n_slots;
        std::vector<std::vector<cd>> slots;
        std::vector<uint8_t> cover_bytes = gold(p.n_id, 8 * 20);
        int rv = p.rv;
        for (int r = 0; r < p.rep; r++) {
            int blk_first_slot = r * n_ru * n_slots;
            int bf, bsf;
            sf_at(slot_sf(blk_first_slot), &bf, &bsf);
            uint32_t c_init = (uint32_t)p.rnti * 16384u + (uint32_t)(bf & 1) * 8192u + bsf * 512u +
                              (uint32_t)p.n_id;
            std::vector<cd> data;
            if (p.format2) {
                std::vector<uint8_t> c = gold(c_init, 16);
                for (int i = 0; i < 16; i++) {
                    int b = p.ack ^ (p.alt & i & 1);
                    double v = (1 - 2 * (b ^ c[i])) * M_SQRT1_2;
                    data.push_back(cd(v, v));
                }
            } else {
                std::vector<uint8_t> w = codeword(p, g, rv);
                std::vector<uint8_t> c = gold(c_init, g);
                for (int i = 0; i < g; i++)
                    w[i] ^= c[i];
                for (int i = 0; i < g; i += qm) {
                    if (qm == 1) {
                        double v = (1 - 2 * w[i]) * M_SQRT1_2;
                        data.push_back(cd(v, v));
                    } else {
                        data.push_back(
                                cd((1 - 2 * w[i]) * M_SQRT1_2, (1 - 2 * w[i + 1]) * M_SQRT1_2));
                    }
                }
                rv ^= 2;
            }
            size_t di = 0;
            for (int s = 0; s < n_ru * n_slots; s++) {
                int n = blk_first_slot + s; // RS index counts slots of the transmission
                int f, sf;
                sf_at(slot_sf(n), &f, &sf);
                int n_s = p.scs375 ? 2 * sf : 2 * sf + n % 2;
                int u = rs_group(p, 16, n_s);
                // TS 36.211 Table 10.1.4.1.1-1: w(n), from the test data when loaded,
                // else as row u of the order-16 Sylvester-Hadamard matrix.
                int h = 1, a = u, b = n % 16;
                while (a || b) {
                    if ((a & 1) && (b & 1))
                        h = -h;
                    a >>= 1;
                    b >>= 1;
                }
                if (!mt_tables().w.empty())
                    h = mt_tables().w[u][n % 16];
                std::vector<uint8_t> c35 = gold(35, n + 1);
                cd r_n = M_SQRT1_2 * cd(1, 1) * (double)(1 - 2 * c35[n]) * (double)h;
                std::vector<cd> sl(7);
                for (int l = 0; l < 7; l++) {
                    const int rs_l = p.scs375 ? 4 : 3, f2_l0 = p.scs375 ? 0 : 2;
                    if (p.format2 && l >= f2_l0 && l <= f2_l0 + 2) {
                        static const int PH[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 1}};
                        int byte = 0;
                        for (int i = 0; i < 8; i++)
                            byte |= cover_bytes[8 * (n_s % 20) + i] << i;
                        int oc = byte % 3;
                        sl[l] = r_n * std::polar(1.0, 2 * M_PI * PH[oc][l - f2_l0] / 3.0);
                    } else if (!p.format2 && l == rs_l) {
                        sl[l] = r_n;
                    } else {
                        sl[l] = data[di++];
                    }
                }
                // TS 36.211 10.1.5: phi(l~) = rho (l~ mod 2) + phi^(l~).
                for (int l = 0; l < 7; l++) {
                    if (sym_count > 0 && p.scs375) {
                        phase += 2 * M_PI * 3750.0 * (k + 0.5) * (8192 + 256) / 30.72e6;
                    } else if (sym_count > 0) {
                        int ncp = l == 0 ? 160 : 144;
                        phase += 2 * M_PI * 15000.0 * (k + 0.5) * (2048 + ncp) / 30.72e6;
                    }
                    double rho = (sym_count & 1) ? (qm == 1 ? M_PI / 2 : M_PI / 4) : 0.0;
                    sl[l] *= std::polar(1.0, rho + phase);
                    sym_count++;
                }
                slots.push_back(sl);
            }
        }
        (void)total_slots;
        if (p.scs375) {
            // One grid per 2 ms slot: 7 symbols on sub-carrier i_sc of 48.
            for (const std::vector<cd> &sl : slots) {
                Grid gr(7 * 48, 0.0);
                for (int l = 0; l < 7; l++)
                    gr[l * 48 + p.i_sc] = sl[l];
                out.push_back(gr);
            }
            return out;
        }
        for (size_t s = 0; s < slots.size(); s += 2) {
            Grid gr(14 * 12, 0.0);
            for (int q = 0; q < 2; q++)
                for (int l = 0; l < 7; l++)
                    gr[(7 * q + l) * 12 + p.i_sc] = slots[s + q][l];
            out.push_back(gr);
        }
        return out;
    }

    // 12 tones: M identical repetitions of each slot pair, R / M blocks.
    const int n = p.n_sc;
    int m = std::min((p.rep + 1) / 2, 4), blocks = p.rep / m;
    int g = 6 * n_slots * n * 2 * p.n_ru;
    int rv = p.rv, t = 0;
    for (int b = 0; b < blocks; b++) {
        int bf, bsf;
        sf_at(t, &bf, &bsf);
        uint32_t c_init = (uint32_t)p.rnti * 16384u + (uint32_t)(bf & 1) * 8192u + bsf * 512u +
                          (uint32_t)p.n_id;
        std::vector<uint8_t> w = codeword(p, g, rv);
        // Scrambling (10.1.3.1) runs over the interleaved bits, RU after RU.
        std::vector<uint8_t> c = gold(c_init, g);
        rv ^= 2;
        int per_ru = g / p.n_ru, c_mux = 6 * n_slots;
        for (int r = 0; r < p.n_ru; r++) {
            // Channel interleaver (TS 36.212 5.2.2.8): bit pairs written row by
            // row into N_sc rows of c_mux columns, read column by column.
            std::vector<uint8_t> h(per_ru);
            for (int q = 0; q < per_ru / 2; q++) {
                int row = q / c_mux, col = q % c_mux;
                int o = col * n + row;
                h[2 * o] = w[r * per_ru + 2 * q];
                h[2 * o + 1] = w[r * per_ru + 2 * q + 1];
            }
            for (int j = 0; j < per_ru; j++)
                h[j] ^= c[r * per_ru + j];
            // Slot pairs of the RU, each sent M times in a row.
            for (int pair = 0; pair < n_slots / 2; pair++) {
                Grid gr(14 * 12, 0.0);
                int sym = 12 * pair;
                for (int q = 0; q < 2; q++)
                    for (int l = 0; l < 7; l++) {
                        if (l == 3)
                            continue; // reference symbol: per subframe below
                        std::vector<cd> x(n);
                        for (int i = 0; i < n; i++)
                            x[i] = cd((1 - 2 * h[2 * (sym * n + i)]) * M_SQRT1_2,
                                      (1 - 2 * h[2 * (sym * n + i) + 1]) * M_SQRT1_2);
                        // Transform precoding (TS 36.211 5.3.3).
                        for (int kk = 0; kk < n; kk++) {
                            cd z = 0;
                            for (int i = 0; i < n; i++)
                                z += x[i] * std::polar(1.0, -2 * M_PI * i * kk / n);
                            gr[(7 * q + l) * 12 + p.i_sc + kk] = z / std::sqrt((double)n);
                        }
                        sym++;
                    }
                for (int rep = 0; rep < m; rep++) {
                    int f_now, sf_now;
                    sf_at(t, &f_now, &sf_now);
                    for (int q = 0; q < 2; q++) {
                        std::vector<cd> rs = multi_tone_rs(p, 2 * sf_now + q, phi12);
                        for (int kk = 0; kk < n; kk++)
                            gr[(7 * q + 3) * 12 + p.i_sc + kk] = rs[kk];
                    }
                    out.push_back(gr);
                    t++;
                }
            }
        }
    }
    return out;
}

// Time samples at 1.92 MHz of one subframe grid on a carrier centred at the
// stream's centre: sub-carrier kk at (kk - 6 + 1/2) x 15 kHz (TS 36.211
// 10.1.5 / 5.6), each symbol referenced to the end of its cyclic prefix.
inline std::vector<cd>
to_time(const Grid &g, double amp)
{
    std::vector<cd> out;
    out.reserve(1920);
    for (int l = 0; l < 14; l++) {
        int cp = (l % 7 == 0) ? 10 : 9;
        for (int i = -cp; i < 128; i++) {
            cd s = 0;
            for (int kk = 0; kk < 12; kk++) {
                cd a = g[l * 12 + kk];
                if (a != 0.0)
                    s += a * std::polar(1.0, 2 * M_PI * (kk - 6 + 0.5) * i / 128.0);
            }
            out.push_back(s * amp);
        }
    }
    return out;
}

// Time samples at 1.92 MHz of 3.75 kHz slot grids (7 x 48): symbol l at
// (16 + 512) l with a 16-sample prefix, sub-carrier j at (j - 24 + 1/2) x
// 3.75 kHz, and the 144-sample guard at the end of the 2 ms slot.
inline std::vector<cd>
to_time375(const std::vector<Grid> &slots, double amp)
{
    std::vector<cd> out;
    for (const Grid &g : slots) {
        for (int l = 0; l < 7; l++)
            for (int i = -16; i < 512; i++) {
                cd s = 0;
                for (int j = 0; j < 48; j++) {
                    cd a = g[l * 48 + j];
                    if (a != 0.0)
                        s += a * std::polar(1.0, 2 * M_PI * (j - 24 + 0.5) * i / 512.0);
                }
                out.push_back(s * amp);
            }
        out.resize(out.size() + 144, 0.0);
    }
    return out;
}

} // namespace nb_tx

namespace nb_tx
{

// NPRACH preamble (TS 36.211 10.1.6, formats 0 and 1) of start sub-carrier
// n_init, as time samples at 1.92 MHz from the occasion start (delay
// included), on a carrier centred at the stream's centre.
struct Nprach {
    int n_id = 0;
    int format = 0;
    int n_rep = 1;
    int sc_offset = 0;
    int n_init = 0;
};

// Sub-carrier of each symbol group inside its hopping set (10.1.6.1): sets
// of 12 with 4 groups per repetition (formats 0, 1), of 36 with 6 (format 2).
inline std::vector<int>
nprach_hops(const Nprach &p)
{
    const bool f2 = p.format == 2;
    const int set = f2 ? 36 : 12, gpr = f2 ? 6 : 4;
    int ng = gpr * p.n_rep;
    std::vector<uint8_t> c = gold(p.n_id, 10 * (p.n_rep + 2));
    // f(t) for t >= 0, f(-1) = 0.
    std::vector<int> f;
    int prev = 0;
    for (int t = 0; t <= p.n_rep; t++) {
        int v = 0;
        for (int n = 10 * t + 1; n <= 10 * t + 9; n++)
            v += c[n] << (n - (10 * t + 1));
        prev = (prev + v % (set - 1) + 1) % set;
        f.push_back(prev);
    }
    std::vector<int> h(ng);
    h[0] = p.n_init % set;
    for (int i = 1; i < ng; i++) {
        int q = h[i - 1], j = i % gpr;
        if (j == 0)
            h[i] = (h[0] + f[i / gpr]) % set;
        else if (!f2 && j == 2)
            h[i] = q < 6 ? q + 6 : q - 6;
        else if (!f2 || j == 1 || j == 5)
            h[i] = q % 2 == 0 ? q + 1 : q - 1;
        else if (j == 2 || j == 4)
            h[i] = (q / 3) % 2 == 0 ? q + 3 : q - 3;
        else
            h[i] = q < 18 ? q + 18 : q - 18;
    }
    return h;
}

// s(t) = beta e^(j 2 pi (n_sc(i) + K k_0 + 1/2) df_RA (t - T_CP)), K k_0 = -24
// (3.75 kHz) or -72 (1.25 kHz); symbols of 512 or 1536 samples at 1.92 MHz.
inline std::vector<cd>
nprach_signal(const Nprach &p, int delay, double amp)
{
    const bool f2 = p.format == 2;
    const int n = f2 ? 1536 : 512, n_symb = f2 ? 3 : 5, set = f2 ? 36 : 12;
    const int cp = p.format == 0 ? 128 : p.format == 1 ? 512 : 1536, len = cp + n_symb * n;
    const int per_gap = f2 ? 16 * 6 : 64 * 4, kk0 = f2 ? -72 : -24;
    std::vector<int> h = nprach_hops(p);
    int ng = (int)h.size();
    int total = ng * len + (ng - 1) / per_gap * 76800 + delay;
    std::vector<cd> out(total, 0.0);
    for (int g = 0; g < ng; g++) {
        int start = g * len + g / per_gap * 76800 + delay;
        int n_sc = p.sc_offset + set * (p.n_init / set) + h[g];
        double rel = n_sc + kk0 + 0.5;
        for (int m = -cp; m < n_symb * n; m++)
            out[start + cp + m] = amp * std::polar(1.0, 2 * M_PI * rel * m / (double)n);
    }
    return out;
}

} // namespace nb_tx
