// Test UE transmitter for the PUCCH and the SRS, from TS 36.211 / 36.212.
#include "ul_tx_pucch_model.h"

#include "test_util.h"

#include <fstream>
#include <math.h>
#include <mutex>
#include <sstream>

namespace ul_tx
{

namespace
{

struct Tables {
    bool ok = false;
    std::string why;
    std::vector<std::vector<int>> phi12, phi24; // [u][n]
    std::vector<std::vector<int>> rm32, rm20;   // [i][n]
};

std::vector<std::vector<int>>
read_rows(const std::string &path, int skip_first)
{
    std::vector<std::vector<int>> rows;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        std::vector<int> r;
        int x;
        while (is >> x)
            r.push_back(x);
        if ((int)r.size() > skip_first)
            rows.emplace_back(r.begin() + skip_first, r.end());
    }
    return rows;
}

Tables &
tables()
{
    static Tables t;
    static std::once_flag once;
    std::call_once(once, [] {
        const char *names[4] = {"lte_ul_rs_phi_12.txt", "lte_ul_rs_phi_24.txt",
                                "3gpp/rm_32_O_basis.txt", "3gpp/rm_20_A_basis.txt"};
        std::vector<std::vector<int>> *dst[4] = {&t.phi12, &t.phi24, &t.rm32, &t.rm20};
        const size_t rows[4] = {30, 30, 32, 20}, cols[4] = {12, 24, 11, 13};
        for (int i = 0; i < 4; i++) {
            std::string p = norvex_test::data_path(names[i]);
            if (p.empty()) {
                t.why = norvex_test::data_missing(names[i]);
                return;
            }
            *dst[i] = read_rows(p, 1);
            if (dst[i]->size() != rows[i] || (*dst[i])[0].size() != cols[i]) {
                t.why = std::string("unexpected layout of ") + p;
                return;
            }
        }
        t.ok = true;
    });
    return t;
}

const double kPi = M_PI;

cd
expj(double x)
{
    return std::polar(1.0, x);
}

bool
is_prime(int x)
{
    if (x < 2)
        return false;
    for (int d = 2; d * d <= x; d++)
        if (x % d == 0)
            return false;
    return true;
}

// r_u,v(n), n < 12 n_rb (TS 36.211 5.5.1.1, 5.5.1.2).
std::vector<cd>
base_seq(int n_rb, int u, int v)
{
    const int m_sc = 12 * n_rb;
    std::vector<cd> r(m_sc);
    if (n_rb <= 2) {
        const auto &phi = n_rb == 1 ? tables().phi12 : tables().phi24;
        for (int n = 0; n < m_sc; n++)
            r[n] = expj(phi[u][n] * kPi / 4);
        return r;
    }
    int n_zc = m_sc - 1;
    while (!is_prime(n_zc))
        n_zc--;
    const double q_bar = (double)n_zc * (u + 1) / 31.0;
    const int q = (int)floor(q_bar + 0.5) + v * ((((long)floor(2 * q_bar)) & 1) ? -1 : 1);
    for (int n = 0; n < m_sc; n++) {
        long m = n % n_zc;
        long k = ((long)q * m % (2L * n_zc)) * (m + 1) % (2L * n_zc);
        r[n] = expj(-kPi * (double)k / n_zc);
    }
    return r;
}

// Group number u and base-sequence number v of slot n_s (5.5.1.3, 5.5.1.4)
// with the PUCCH sequence-shift pattern N_ID mod 30; sequence hopping draws v
// with the PUSCH pattern (N_ID + Delta_ss) mod 30.
void
group_seq(const Cell &c, int n_s, int n_rb, int hopping, int delta_ss, int *u, int *v)
{
    const int f_ss = c.n_id % 30;
    int f_gh = 0;
    *v = 0;
    if (hopping == 1) {
        auto cs = gold((uint32_t)(c.n_id / 30), 8 * 20);
        for (int i = 0; i < 8; i++)
            f_gh += cs[8 * n_s + i] << i;
        f_gh %= 30;
    } else if (hopping == 2 && n_rb >= 6) {
        auto cs = gold((uint32_t)((c.n_id / 30) * 32 + (f_ss + delta_ss) % 30), 20);
        *v = cs[n_s];
    }
    *u = (f_gh + f_ss) % 30;
}

// n_cs^cell(n_s, l) (5.4), 0..255.
int
ncs_cell(const Cell &c, int n_s, int l)
{
    auto cs = gold((uint32_t)c.n_id, 8 * c.n_symb() * 20);
    int v = 0;
    for (int i = 0; i < 8; i++)
        v += cs[8 * c.n_symb() * n_s + 8 * l + i] << i;
    return v;
}

// PRB of PUCCH resource m in slot n_s (5.4.3), or in both slots of the
// subframe by its parity with mirroring.
int
pucch_prb(const Cell &c, const PucchCommon &pc, int m, int n_sf, int slot)
{
    const int p = pc.mirroring ? n_sf % 2 : slot;
    return (m + p) % 2 == 0 ? m / 2 : c.n_rb_ul - 1 - m / 2;
}

cd
qpsk(int b0, int b1)
{
    return cd(1 - 2 * b0, 1 - 2 * b1) / sqrt(2.0);
}

// d(0) of Table 5.4.1-1 (also d(10) of Table 5.4.2-1).
cd
ack_symbol(const std::vector<uint8_t> &bits)
{
    if (bits.empty())
        return 1.0;
    if (bits.size() == 1)
        return bits[0] ? -1.0 : 1.0;
    static const cd k[4] = {cd(1, 0), cd(0, -1), cd(0, 1), cd(-1, 0)};
    return k[2 * bits[0] + bits[1]];
}

std::vector<int>
scrambling(const Cell &c, int n_sf, uint16_t rnti, int n)
{
    uint32_t c_init = (uint32_t)(n_sf + 1) * (2u * c.n_id + 1) * 65536u + rnti;
    return gold(c_init, n);
}

} // namespace

bool
load_tables(std::string *why)
{
    const Tables &t = tables();
    if (!t.ok && why)
        *why = t.why;
    return t.ok;
}

std::vector<int>
gold(uint32_t c_init, int n)
{
    const int nc = 1600;
    std::vector<int> x1(nc + n + 31), x2(nc + n + 31), c(n);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[i] = (c_init >> i) & 1;
    for (int i = 0; i < nc + n; i++) {
        x1[i + 31] = (x1[i + 3] + x1[i]) % 2;
        x2[i + 31] = (x2[i + 3] + x2[i + 2] + x2[i + 1] + x2[i]) % 2;
    }
    for (int i = 0; i < n; i++)
        c[i] = (x1[i + nc] + x2[i + nc]) % 2;
    return c;
}

std::vector<uint8_t>
rm20_code(const std::vector<uint8_t> &a)
{
    std::vector<uint8_t> b(20);
    for (int i = 0; i < 20; i++) {
        int x = 0;
        for (size_t n = 0; n < a.size(); n++)
            x += a[n] * tables().rm20[i][n];
        b[i] = (uint8_t)(x % 2);
    }
    return b;
}

std::vector<uint8_t>
pucch3_code(const std::vector<uint8_t> &o)
{
    const auto &m = tables().rm32;
    std::vector<uint8_t> b(48);
    if (o.size() <= 11) {
        for (int i = 0; i < 48; i++) {
            int x = 0;
            for (size_t n = 0; n < o.size(); n++)
                x += o[n] * m[i % 32][n];
            b[i] = (uint8_t)(x % 2);
        }
        return b;
    }
    std::vector<uint8_t> h[2];
    for (size_t n = 0; n < o.size(); n++)
        h[n % 2].push_back(o[n]);
    uint8_t cw[2][24];
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 24; i++) {
            int x = 0;
            for (size_t n = 0; n < h[c].size(); n++)
                x += h[c][n] * m[i][n];
            cw[c][i] = (uint8_t)(x % 2);
        }
    for (int k = 0; k < 12; k++) {
        b[4 * k] = cw[0][2 * k];
        b[4 * k + 1] = cw[0][2 * k + 1];
        b[4 * k + 2] = cw[1][2 * k];
        b[4 * k + 3] = cw[1][2 * k + 1];
    }
    return b;
}

void
pucch1(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n1,
       const std::vector<uint8_t> &bits)
{
    const bool normal = !c.cp_ext;
    const int cc = normal ? 3 : 2, D = pc.delta_shift, N1 = pc.n_cs_1, n_symb = c.n_symb();
    const int thr = cc * N1 / D;
    const bool mixed = n1 < thr;
    const int np_ = mixed ? N1 : 12;
    int npr[2];
    npr[0] = mixed ? n1 : (n1 - thr) % (cc * 12 / D);
    if (!mixed) {
        npr[1] = (cc * (npr[0] + 1)) % (cc * 12 / D + 1) - 1;
    } else {
        const int d = normal ? 2 : 0;
        const int h = (npr[0] + d) % (cc * np_ / D);
        npr[1] = h / cc + (h % cc) * np_ / D;
    }
    const int m = mixed ? pc.n_rb_2 : (n1 - thr) / (cc * 12 / D) + pc.n_rb_2 + (N1 + 7) / 8;
    const cd d0 = ack_symbol(bits);
    for (int s = 0; s < 2; s++) {
        const int n_s = 2 * n_sf + s;
        int u, v;
        group_seq(c, n_s, 1, pc.hopping, 0, &u, &v);
        const auto r = base_seq(1, u, v);
        const int t = npr[s] * D / np_;
        const int n_oc = normal ? t : 2 * t;
        const cd S = npr[s] % 2 == 0 ? cd(1, 0) : cd(0, 1);
        const int prb = pucch_prb(c, pc, m, n_sf, s);
        auto ncs = [&](int l) {
            int a = normal ? (npr[s] * D + n_oc % D) % np_ : (npr[s] * D + n_oc / 2) % np_;
            return (ncs_cell(c, n_s, l) + a) % 12;
        };
        auto put = [&](int l, cd w) {
            const int cs = ncs(l);
            for (int k = 0; k < 12; k++)
                g.at(s * n_symb + l, 12 * prb + k) = w * r[k] * expj(2 * kPi * cs * k / 12);
        };
        // Data symbols with the orthogonal cover of Table 5.4.1-2 / 5.4.1-3.
        std::vector<int> data =
                normal ? std::vector<int>{0, 1, 5, 6} : std::vector<int>{0, 1, 4, 5};
        if (s == 1 && pc.shortened)
            data.pop_back();
        for (size_t i = 0; i < data.size(); i++) {
            cd w;
            if (data.size() == 4) {
                static const int w4[3][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, -1, -1, 1}};
                w = w4[n_oc][i];
            } else {
                w = expj(2 * kPi * ((n_oc * (int)i) % 3) / 3);
            }
            put(data[i], S * w * d0);
        }
        // Reference symbols, cover of Table 5.5.2.2.1-2.
        if (normal) {
            for (int i = 0; i < 3; i++)
                put(2 + i, expj(2 * kPi * ((t * i) % 3) / 3));
        } else {
            for (int i = 0; i < 2; i++)
                put(2 + i, (t == 1 && i == 1) ? -1.0 : 1.0);
        }
    }
}

void
pucch2(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n2, uint16_t rnti,
       const std::vector<uint8_t> &cqi, const std::vector<uint8_t> &ack)
{
    const bool normal = !c.cp_ext;
    const int n_symb = c.n_symb();
    std::vector<uint8_t> a = cqi;
    if (!normal)
        a.insert(a.end(), ack.begin(), ack.end());
    auto b = rm20_code(a);
    auto sc = scrambling(c, n_sf, rnti, 20);
    cd d[10];
    for (int i = 0; i < 10; i++)
        d[i] = qpsk(b[2 * i] ^ sc[2 * i], b[2 * i + 1] ^ sc[2 * i + 1]);
    const bool own = n2 < 12 * pc.n_rb_2;
    int npr[2];
    npr[0] = own ? n2 % 12 : (n2 + pc.n_cs_1 + 1) % 12;
    npr[1] = own ? (12 * (npr[0] + 1)) % 13 - 1 : ((10 - n2) % 12 + 12) % 12;
    const int m = n2 / 12;
    const std::vector<int> data =
            normal ? std::vector<int>{0, 2, 3, 4, 6} : std::vector<int>{0, 1, 2, 4, 5};
    const std::vector<int> dmrs = normal ? std::vector<int>{1, 5} : std::vector<int>{3};
    for (int s = 0; s < 2; s++) {
        const int n_s = 2 * n_sf + s;
        int u, v;
        group_seq(c, n_s, 1, pc.hopping, 0, &u, &v);
        const auto r = base_seq(1, u, v);
        const int prb = pucch_prb(c, pc, m, n_sf, s);
        auto put = [&](int l, cd w) {
            const int cs = (ncs_cell(c, n_s, l) + npr[s]) % 12;
            for (int k = 0; k < 12; k++)
                g.at(s * n_symb + l, 12 * prb + k) = w * r[k] * expj(2 * kPi * cs * k / 12);
        };
        for (int i = 0; i < 5; i++)
            put(data[i], d[5 * s + i]);
        for (size_t i = 0; i < dmrs.size(); i++)
            put(dmrs[i], (normal && i == 1) ? ack_symbol(ack) : cd(1, 0));
    }
}

void
pucch3(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n3, uint16_t rnti,
       const std::vector<uint8_t> &bits)
{
    pucch3_coded(g, c, n_sf, pc, n3, rnti, pucch3_code(bits));
}

void
pucch3_coded(Grid &g, const Cell &c, int n_sf, const PucchCommon &pc, int n3, uint16_t rnti,
             const std::vector<uint8_t> &b)
{
    const bool normal = !c.cp_ext;
    const int n_symb = c.n_symb();
    auto sc = scrambling(c, n_sf, rnti, 48);
    cd d[24];
    for (int i = 0; i < 24; i++)
        d[i] = qpsk(b[2 * i] ^ sc[2 * i], b[2 * i + 1] ^ sc[2 * i + 1]);
    const int n_sf1 = pc.shortened ? 4 : 5;
    int n_oc[2];
    n_oc[0] = n3 % n_sf1;
    n_oc[1] = n_sf1 == 5 ? (3 * n_oc[0]) % 5 : n_oc[0] % 4;
    const int m = n3 / 5;
    std::vector<int> data =
            normal ? std::vector<int>{0, 2, 3, 4, 6} : std::vector<int>{0, 1, 2, 4, 5};
    const std::vector<int> dmrs = normal ? std::vector<int>{1, 5} : std::vector<int>{3};
    static const int w4[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
    static const int np5[5] = {0, 3, 6, 8, 10}, np4[4] = {0, 3, 6, 9};
    for (int s = 0; s < 2; s++) {
        const int n_s = 2 * n_sf + s;
        int u, v;
        group_seq(c, n_s, 1, pc.hopping, 0, &u, &v);
        const auto r = base_seq(1, u, v);
        const int prb = pucch_prb(c, pc, m, n_sf, s);
        const int nsf = s == 0 ? 5 : n_sf1;
        for (int nb = 0; nb < nsf; nb++) {
            const int l = data[nb];
            const int cs = ncs_cell(c, n_s, l);
            cd w = nsf == 5 ? expj(2 * kPi * ((n_oc[s] * nb) % 5) / 5) : cd(w4[n_oc[s]][nb]);
            w *= expj(kPi * (cs / 64) / 2);
            cd y[12];
            for (int i = 0; i < 12; i++)
                y[i] = w * d[12 * s + (i + cs) % 12];
            for (int k = 0; k < 12; k++) {
                cd z = 0;
                for (int i = 0; i < 12; i++)
                    z += y[i] * expj(-2 * kPi * i * k / 12);
                g.at(s * n_symb + l, 12 * prb + k) = z / sqrt(12.0);
            }
        }
        const int npr = n_sf1 == 5 ? np5[n_oc[s]] : np4[n_oc[s]];
        for (int l : dmrs) {
            const int cs = (ncs_cell(c, n_s, l) + npr) % 12;
            for (int k = 0; k < 12; k++)
                g.at(s * n_symb + l, 12 * prb + k) = r[k] * expj(2 * kPi * cs * k / 12);
        }
    }
}

void
srs(Grid &g, const Cell &c, int n_sf, const SrsTx &p)
{
    const int m = 6 * p.m_srs, n_rb = p.m_srs / 2;
    int u, v;
    group_seq(c, 2 * n_sf + 1, n_rb, p.hopping, p.delta_ss, &u, &v);
    const auto r = base_seq(n_rb, u, v);
    const int l = 2 * c.n_symb() - 1 - p.symb_from_end;
    for (int n = 0; n < m; n++)
        g.at(l, 12 * p.first_rb + p.comb + 2 * n) = r[n] * expj(2 * kPi * p.cs * n / 8);
}

void
FakeUlInput::run(int n_sf, const std::vector<Grid> &grids, LteUlSubframeData *sd)
{
    const int n_sc = cell.n_sc(), n_sym = 2 * cell.n_symb();
    const int first = fft_len / 2 - n_sc / 2;
    std::normal_distribution<double> gauss(0, sqrt(0.5));
    std::vector<CFloat> rows((size_t)n_ant * fft_len);
    const double f = fft_len;
    lte_ul_demod_set_subframe(d, 1, n_sf);
    lte_ul_demod_subframe_start(d, sd);
    lte_ul_demod_decode_prach_start(d, 0);
    for (int l = 0; l < n_sym; l++) {
        for (int a = 0; a < n_ant; a++) {
            const Grid &g = grids[grids.size() == 1 ? 0 : (size_t)a];
            CFloat *row = &rows[(size_t)a * fft_len];
            for (int b = 0; b < fft_len; b++) {
                cd x = 0;
                const int k = b - first;
                if (k >= 0 && k < n_sc)
                    x = gain[a] * g.re[(size_t)l * n_sc + k] *
                        expj(-2 * kPi * (k - n_sc / 2) * delay / 128.0);
                if (noise_sigma > 0)
                    x += noise_sigma * cd(gauss(rng), gauss(rng));
                if (guard_sigma >= 0 && (k < 0 || k >= n_sc))
                    x = guard_sigma * expj(0.7 * b + 1.3 * l);
                row[b] = {(float)(x.real() * f), (float)(x.imag() * f)};
            }
        }
        lte_ul_demod_put_symb(d, rows.data(), fft_len, l);
    }
    lte_ul_demod_process_subframe(d);
    lte_ul_demod_end_subframe(d, 0);
}

} // namespace ul_tx
