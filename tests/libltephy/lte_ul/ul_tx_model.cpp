// Test UE transmitter for the LTE PUSCH (see ul_tx_model.h).
#include "ul_tx_model.h"

#include "libltephy/conv.h"
#include "libltephy/lte_tb.h"
#include "libltephy/rm.h"

#include <math.h>
#include <stdexcept>
#include <string.h>

namespace pusch_tx
{

namespace
{

std::vector<std::vector<int>> g_phi12, g_phi24;

// TS 36.213 Tables 8.6.3-1/-2/-3 as printed.
const double BETA_ACK[16] = {2.0,    2.5,    3.125, 4.0,  5.0,  6.25, 8.0,   10.0,
                             12.625, 15.875, 20.0,  31.0, 50.0, 80.0, 126.0, 1.0};
const double BETA_RI[16] = {1.25, 1.625, 2.0,    2.5,    3.125, 4.0, 5.0, 6.25,
                            8.0,  10.0,  12.625, 15.875, 20.0,  0,   0,   0};
const double BETA_CQI[16] = {0,    0,   1.125, 1.25,  1.375, 1.625, 1.75, 2.0,
                             2.25, 2.5, 2.875, 3.125, 3.5,   4.0,   5.0,  6.25};

// TS 36.211 Table 5.5.2.1.1-2 (cyclicShift -> n_DMRS^(1)) and Table
// 5.5.2.1.1-1 (cyclic-shift field -> n_DMRS,0^(2)).
const int N1_DMRS[8] = {0, 2, 3, 4, 6, 8, 9, 10};
const int N2_DMRS[8] = {0, 6, 3, 4, 2, 8, 10, 9};

// TS 36.212 Tables 5.2.2.8-1 and 5.2.2.8-2.
const int RI_COLS[2][4] = {{1, 4, 7, 10}, {0, 3, 5, 8}};
const int ACK_COLS[2][4] = {{2, 3, 8, 9}, {1, 2, 6, 7}};

// TS 36.212 Table 5.2.2.6-A.
const int BUNDLING[4][4] = {{1, 1, 1, 1}, {1, 0, 1, 0}, {1, 1, 0, 0}, {1, 0, 0, 1}};

enum {
    TAG_BIT = 0,
    TAG_X = 1,
    TAG_Y = 2
};

struct Bit {
    uint8_t v;
    uint8_t tag;
};

int64_t
ceil_frac(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

int
beta8(double b)
{
    return (int)lround(8 * b);
}

int
qm_of(int mod)
{
    static const int q[5] = {1, 2, 4, 6, 8};
    return q[mod];
}

// CRC-8 of TS 36.212 5.1.1 by long division.
std::vector<uint8_t>
crc8(const std::vector<uint8_t> &a)
{
    const uint8_t g[9] = {1, 1, 0, 0, 1, 1, 0, 1, 1};
    std::vector<uint8_t> r(a);
    r.resize(a.size() + 8, 0);
    for (size_t i = 0; i < a.size(); i++)
        if (r[i])
            for (int j = 0; j < 9; j++)
                r[i + j] ^= g[j];
    return std::vector<uint8_t>(r.end() - 8, r.end());
}

// Payloads above 11 bits: CRC-8, tail-biting convolutional code, rate matching.
std::vector<uint8_t>
code_large(const std::vector<uint8_t> &bits, int len)
{
    std::vector<uint8_t> a(bits);
    const auto c = crc8(bits);
    a.insert(a.end(), c.begin(), c.end());
    std::vector<uint8_t> packed((a.size() + 7) / 8, 0);
    for (size_t i = 0; i < a.size(); i++)
        packed[i / 8] |= (uint8_t)(a[i] << (7 - i % 8));
    std::vector<uint8_t> out(len);
    lte_conv_encode_rm(out.data(), len, packed.data(), (int)a.size());
    return out;
}

std::vector<uint8_t>
rm32(const std::vector<uint8_t> &bits)
{
    std::vector<uint8_t> w(32);
    rm_32_encode(w.data(), bits.data(), (int)bits.size());
    return w;
}

// HARQ-ACK / RI coding on PUSCH (TS 36.212 5.2.2.6) into n_sym vectors of qm bits.
std::vector<Bit>
code_ack_ri(const std::vector<uint8_t> &o, int n_sym, int qm)
{
    const int q = n_sym * qm, n = (int)o.size();
    std::vector<Bit> out(q);
    if (n == 1) {
        for (int i = 0; i < q; i++) {
            const int b = i % qm;
            out[i] = b == 0 ? Bit{o[0], TAG_BIT} : b == 1 ? Bit{o[0], TAG_Y} : Bit{1, TAG_X};
        }
    } else if (n == 2) {
        const uint8_t c[3] = {o[0], o[1], (uint8_t)(o[0] ^ o[1])};
        // [o0 o1 x..] [o2 o0 x..] [o1 o2 x..]
        const int seq[6] = {0, 1, 2, 0, 1, 2};
        for (int s = 0; s < n_sym; s++) {
            const int k = (s % 3) * 2;
            for (int b = 0; b < qm; b++) {
                Bit &x = out[s * qm + b];
                if (b < 2)
                    x = Bit{c[seq[k + b]], TAG_BIT};
                else
                    x = Bit{1, TAG_X};
            }
        }
    } else if (n <= 11) {
        const auto w = rm32(o);
        for (int i = 0; i < q; i++)
            out[i] = Bit{w[i % 32], TAG_BIT};
    } else if (n <= 22) {
        std::vector<uint8_t> h1, h2;
        for (int i = 0; i < n; i++)
            (i % 2 ? h2 : h1).push_back(o[i]);
        const auto w1 = rm32(h1), w2 = rm32(h2);
        const int n1 = qm * ((n_sym + 1) / 2);
        for (int i = 0; i < q; i++)
            out[i] = Bit{i < n1 ? w1[i % 32] : w2[(i - n1) % 32], TAG_BIT};
    } else {
        const auto w = code_large(o, q);
        for (int i = 0; i < q; i++)
            out[i] = Bit{w[i], TAG_BIT};
    }
    return out;
}

} // namespace

void
set_phi_tables(const std::vector<std::vector<int>> &phi12,
               const std::vector<std::vector<int>> &phi24)
{
    g_phi12 = phi12;
    g_phi24 = phi24;
}

std::vector<uint8_t>
gold(uint32_t c_init, int len)
{
    const int nc = 1600, total = len + nc + 31;
    std::vector<uint8_t> x1(total, 0), x2(total, 0), c(len);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[i] = (c_init >> i) & 1;
    for (int n = 0; n + 31 < total; n++) {
        x1[n + 31] = (x1[n + 3] + x1[n]) & 1;
        x2[n + 31] = (x2[n + 3] + x2[n + 2] + x2[n + 1] + x2[n]) & 1;
    }
    for (int n = 0; n < len; n++)
        c[n] = (x1[n + nc] + x2[n + nc]) & 1;
    return c;
}

static bool
is_prime(int n)
{
    if (n < 2)
        return false;
    for (int d = 2; d * d <= n; d++)
        if (n % d == 0)
            return false;
    return true;
}

std::vector<cd>
base_sequence(int n_rb, int u, int v)
{
    const int m = 12 * n_rb;
    std::vector<cd> r(m);
    if (n_rb <= 2) {
        const auto &t = n_rb == 1 ? g_phi12 : g_phi24;
        if (t.size() != 30)
            throw std::runtime_error("phi tables not loaded");
        for (int n = 0; n < m; n++)
            r[n] = std::polar(1.0, t[u][n] * M_PI / 4);
        return r;
    }
    int nzc = m - 1;
    while (!is_prime(nzc))
        nzc--;
    const double qbar = (double)nzc * (u + 1) / 31.0;
    const int q = (int)floor(qbar + 0.5) + v * (((int)floor(2 * qbar)) % 2 ? -1 : 1);
    for (int n = 0; n < m; n++) {
        const int64_t k = n % nzc;
        const int64_t t = ((int64_t)q * k % (2 * nzc)) * (k + 1) % (2 * nzc);
        r[n] = std::polar(1.0, -M_PI * (double)t / nzc);
    }
    return r;
}

cd
modulate(const uint8_t *b, int mod, int index)
{
    auto s = [&](int i) { return 1.0 - 2.0 * b[i]; };
    switch (mod) {
    case 0: {
        const cd x = cd(s(0), s(0)) / sqrt(2.0);
        return index % 2 ? x * cd(0, 1) : x;
    }
    case 1:
        return cd(s(0), s(1)) / sqrt(2.0);
    case 2:
        return cd(s(0) * (2 - s(2)), s(1) * (2 - s(3))) / sqrt(10.0);
    case 3:
        return cd(s(0) * (4 - s(2) * (2 - s(4))), s(1) * (4 - s(3) * (2 - s(5)))) / sqrt(42.0);
    default:
        return cd(s(0) * (8 - s(2) * (4 - s(4) * (2 - s(6)))),
                  s(1) * (8 - s(3) * (4 - s(5) * (2 - s(7))))) /
               sqrt(170.0);
    }
}

int
q_prime_ack_ri(const Pusch &p, int o, double beta, int m, int n_d, int n_symb_slot)
{
    (void)n_symb_slot;
    if (o == 0)
        return 0;
    const int64_t cap = 4 * (int64_t)m;
    int64_t q;
    if (p.tb.empty()) {
        const int o_cqi = p.cqi_pre_ri ? p.cqi_pre_ri : (int)p.cqi.size();
        const int l = o_cqi > 11 ? 8 : 0;
        q = ceil_frac((int64_t)o * m * n_d * beta8(beta),
                      (int64_t)(o_cqi + l) * beta8(BETA_CQI[p.beta_cqi]));
    } else {
        const int64_t k = lte_get_block_data_bits(8 * (int)p.tb.size());
        q = ceil_frac((int64_t)o * m * n_d * beta8(beta), 8 * k);
    }
    return (int)std::min(q, cap);
}

int
q_prime_cqi(const Pusch &p, int o_cqi, int q_ri, int m, int n_d, int n_symb_slot)
{
    (void)n_symb_slot;
    if (o_cqi == 0)
        return 0;
    const int64_t cap = (int64_t)m * n_d - q_ri;
    if (p.tb.empty())
        return (int)cap;
    const int l = o_cqi > 11 ? 8 : 0;
    const int64_t k = lte_get_block_data_bits(8 * (int)p.tb.size());
    return (int)std::min(
            ceil_frac((int64_t)(o_cqi + l) * m * n_d * beta8(BETA_CQI[p.beta_cqi]), 8 * k), cap);
}

std::vector<cd>
build_pusch(const Cell &cell, const Pusch &p, PuschInfo *info)
{
    const int n_symb = cell.cp_ext ? 6 : 7, n_sc = 12 * cell.n_rb_ul;
    int n_prb = 0;
    for (auto &r : p.ranges)
        n_prb += r.second;
    const int m = 12 * n_prb, qm = qm_of(p.mod);
    const int n_d = 2 * (n_symb - 1) - p.shortened;
    const int q_ack = q_prime_ack_ri(p, (int)p.ack.size(), BETA_ACK[p.beta_ack], m, n_d, n_symb);
    const int q_ri = q_prime_ack_ri(p, (int)p.ri.size(), BETA_RI[p.beta_ri], m, n_d, n_symb);
    const int q_cqi = q_prime_cqi(p, (int)p.cqi.size(), q_ri, m, n_d, n_symb);
    const int g = (n_d * m - q_ri - q_cqi) * qm;

    // CQI then data: the vector sequence g of TS 36.212 5.2.2.7.
    std::vector<uint8_t> gbits;
    if (q_cqi > 0) {
        if (p.cqi.size() <= 11) {
            const auto w = rm32(p.cqi);
            for (int i = 0; i < q_cqi * qm; i++)
                gbits.push_back(w[i % 32]);
        } else {
            gbits = code_large(p.cqi, q_cqi * qm);
        }
    }
    if (!p.tb.empty() && g > 0) {
        std::vector<uint8_t> src(p.tb);
        src.resize(p.tb.size() + 3, 0);
        std::vector<uint8_t> d(g);
        LteTbEncodeParams tp = {};
        tp.src_bits = 8 * (int)p.tb.size();
        tp.dst_bits = g;
        tp.nl_qm = qm;
        tp.rv_idx = p.rv;
        lte_transport_block_encode(d.data(), src.data(), &tp);
        gbits.insert(gbits.end(), d.begin(), d.end());
    } else {
        gbits.resize((size_t)(q_cqi * qm + g), 0); // UCI only: nothing in the data part
    }

    auto ack = code_ack_ri(p.ack, q_ack, qm);
    auto ri = code_ack_ri(p.ri, q_ri, qm);
    if (p.bundling >= 1 && p.bundling <= 4 && p.ack.size() >= 2) {
        const int *w = BUNDLING[p.bundling - 1];
        int k = 0;
        for (int i = 0; i < q_ack; i++)
            for (int b = 0; b < 2 && b < qm; b++) {
                ack[i * qm + b].v ^= (uint8_t)w[k / 3];
                k = (k + 1) % 12;
            }
    }

    // Channel interleaver (TS 36.212 5.2.2.8): R' = m rows, C = n_d columns.
    const int cols = n_d, rows = m;
    std::vector<Bit> mat((size_t)rows * cols * qm);
    std::vector<uint8_t> is_ri((size_t)rows * cols, 0);
    auto cell_at = [&](int r, int c) { return &mat[((size_t)r * cols + c) * qm]; };
    const int cp = cell.cp_ext ? 1 : 0;
    for (int i = 0, j = 0; i < q_ri; i++, j = (j + 3) % 4) {
        const int r = rows - 1 - i / 4, c = RI_COLS[cp][j];
        is_ri[(size_t)r * cols + c] = 1;
        for (int b = 0; b < qm; b++)
            cell_at(r, c)[b] = ri[i * qm + b];
    }
    size_t gk = 0;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            if (is_ri[(size_t)r * cols + c])
                continue;
            for (int b = 0; b < qm; b++)
                cell_at(r, c)[b] = Bit{gbits[gk++], TAG_BIT};
        }
    for (int i = 0, j = 0; i < q_ack; i++, j = (j + 3) % 4) {
        const int r = rows - 1 - i / 4, c = ACK_COLS[cp][j];
        for (int b = 0; b < qm; b++)
            cell_at(r, c)[b] = ack[i * qm + b];
    }
    std::vector<Bit> h;
    h.reserve(mat.size());
    for (int c = 0; c < cols; c++)
        for (int r = 0; r < rows; r++)
            for (int b = 0; b < qm; b++)
                h.push_back(cell_at(r, c)[b]);

    // Scrambling with the placeholders (TS 36.211 5.3.1).
    const uint32_t c_init = (uint32_t)p.rnti * 16384u + (uint32_t)p.n_sf * 512u + cell.n_id;
    const auto c = gold(c_init, (int)h.size());
    std::vector<uint8_t> sb(h.size());
    for (size_t i = 0; i < h.size(); i++) {
        if (h[i].tag == TAG_X)
            sb[i] = 1;
        else if (h[i].tag == TAG_Y)
            sb[i] = sb[i - 1];
        else
            sb[i] = h[i].v ^ c[i];
    }
    if (info) {
        info->m = m;
        info->n_d = n_d;
        info->qm = qm;
        info->q_ack = q_ack;
        info->q_ri = q_ri;
        info->q_cqi = q_cqi;
        info->g = g;
        info->coded.resize(h.size());
        for (size_t i = 0; i < h.size(); i++)
            info->coded[i] = h[i].v;
    }

    // Modulation, transform precoding and mapping.
    std::vector<cd> grid((size_t)2 * n_symb * n_sc, 0.0);
    std::vector<int> sc_slot[2];
    for (int slot = 0; slot < 2; slot++)
        for (auto &r : (slot == 1 && !p.ranges1.empty()) ? p.ranges1 : p.ranges)
            for (int k = 0; k < 12 * r.second; k++)
                sc_slot[slot].push_back(12 * r.first + k);
    std::vector<cd> x(m), z(m), tw(m);
    for (int k = 0; k < m; k++)
        tw[k] = std::polar(1.0, -2 * M_PI * k / m);
    const int d = cell.cp_ext ? 2 : 3;
    int col = 0;
    for (int t = 0; t < 2 * n_symb; t++) {
        if (t % n_symb == d || (p.shortened && t == 2 * n_symb - 1))
            continue;
        for (int i = 0; i < m; i++)
            x[i] = modulate(&sb[((size_t)col * m + i) * qm], p.mod, i);
        for (int k = 0; k < m; k++) {
            cd acc = 0;
            for (int i = 0; i < m; i++)
                acc += x[i] * tw[((size_t)i * k) % m];
            z[k] = acc / sqrt((double)m);
        }
        const std::vector<int> &sc = sc_slot[t / n_symb];
        for (int k = 0; k < m; k++)
            grid[(size_t)t * n_sc + sc[k]] = p.amp * z[k];
        col++;
    }

    // DMRS (TS 36.211 5.5.2.1) with group hopping (5.5.1.3) or sequence hopping (5.5.1.4).
    const int f_ss = (cell.n_id + p.delta_ss) % 30;
    const auto cpn = gold((uint32_t)(cell.n_id / 30) * 32 + f_ss, 8 * n_symb * 20 + 8);
    const auto cgh = gold((uint32_t)(cell.n_id / 30), 8 * 20 + 8);
    for (int slot = 0; slot < 2; slot++) {
        const int n_s = 2 * p.n_sf + slot;
        int n_pn = 0;
        for (int i = 0; i < 8; i++)
            n_pn += cpn[8 * n_symb * n_s + i] << i;
        int f_gh = 0, v = 0;
        if (p.seq_hopping == 1) {
            for (int i = 0; i < 8; i++)
                f_gh += cgh[8 * n_s + i] << i;
            f_gh %= 30;
        } else if (p.seq_hopping == 2 && m >= 6 * 12) {
            v = cpn[n_s];
        }
        const int n_cs = (N1_DMRS[p.cyclic_shift] + N2_DMRS[p.cs_field] + n_pn) % 12;
        const auto r = base_sequence(n_prb, (f_gh + f_ss) % 30, v);
        const std::vector<int> &sc = sc_slot[slot];
        for (int k = 0; k < m; k++)
            grid[(size_t)(slot * n_symb + d) * n_sc + sc[k]] =
                    p.amp * std::polar(1.0, 2 * M_PI * n_cs * k / 12.0) * r[k];
    }
    return grid;
}

} // namespace pusch_tx
