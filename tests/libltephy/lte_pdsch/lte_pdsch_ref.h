// Test-side references of the PDSCH tests: UE-specific RS positions and
// sequence of TS 36.211 6.10.3, random transport blocks with their coded
// bits, a QPSK hard-decision comparison against them, and the decoding of
// the transport block after white Gaussian noise.
#pragma once

#include "../lte_dl/lte_dl_ref.h"

#include "libcutils/cutils.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_tb.h"

#include <random>

namespace pdsch_ref
{
using dl_ref::Cx;

// TS 36.211 Table 4.2-1: DwPTS in symbols, normal CP (configurations 0..9)
// and extended CP (0..7).
inline const int DWPTS_NORMAL[10] = {3, 9, 10, 11, 12, 3, 9, 10, 11, 6};
inline const int DWPTS_EXT[8] = {3, 8, 9, 10, 3, 8, 9, 5};

// TS 36.211 Table 6.10.3.2-1 (normal CP covers of ports 7..10).
inline const int COVER[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, 1, 1}, {1, -1, 1, -1}};

// One UE-RS RE of TS 36.211 6.10.3.2: symbol in the subframe, sub-carrier
// in the PRB, l' and m'.
struct RsRe {
    int l, k, lp, m;
};

// The UE-RS REs of port 7 + p in one PRB of slot @p slot of a subframe.
// special: -1 for a subframe that is not special, else the special subframe
// configuration. Normal CP:
//   l = l' mod 2 + 2 (special 3, 4, 8, 9), l' mod 2 + 2 + 3 floor(l'/2)
//   (special 1, 2, 6, 7), l' mod 2 + 5 (not special);
//   l' = 0..3 in slot 0 of special 1, 2, 6, 7; else 0, 1 in slot 0 and
//   2, 3 in slot 1; k = 5 m' + k', k' = 1 (ports 7, 8, 11, 13) or 0.
// Extended CP: l = l' mod 2 + 4, l' = 0, 1 in slot 0 and (not special) 2, 3
//   in slot 1; k = 3 m' + 1 in even slots and 3 m' + 2 in odd slots.
inline std::vector<RsRe>
uers_res(int p, int slot, bool ext, int special)
{
    std::vector<RsRe> out;
    if (!ext) {
        bool four_in_slot0 = special == 1 || special == 2 || special == 6 || special == 7;
        std::vector<int> lps;
        if (four_in_slot0)
            lps = slot == 0 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{};
        else
            lps = slot == 0 ? std::vector<int>{0, 1} : std::vector<int>{2, 3};
        int kp = (p == 0 || p == 1 || p == 4 || p == 6) ? 1 : 0;
        for (int lp : lps) {
            int l;
            if (special == 3 || special == 4 || special == 8 || special == 9)
                l = lp % 2 + 2;
            else if (four_in_slot0)
                l = lp % 2 + 2 + 3 * (lp / 2);
            else
                l = lp % 2 + 5;
            for (int m = 0; m < 3; m++)
                out.push_back({7 * slot + l, 5 * m + kp, lp, m});
        }
    } else {
        if (slot == 1 && special >= 0)
            return out;
        for (int i = 0; i < 2; i++)
            for (int m = 0; m < 4; m++)
                out.push_back({6 * slot + i + 4, 3 * m + 1 + slot, 2 * slot + i, m});
    }
    return out;
}

// c(n) of the UE-RS of subframe n_sf (TS 36.211 6.10.3.1).
inline std::vector<uint8_t>
uers_seq(int n_sf, int n_id, int n_scid, bool ext)
{
    return dl_ref::gold((uint32_t)(n_sf + 1) * (uint32_t)(2 * n_id + 1) * 65536u + (uint32_t)n_scid,
                        ext ? 3520 : 2640);
}

inline Cx
qpsk(const std::vector<uint8_t> &c, int i)
{
    return Cx((1 - 2 * c[2 * i]) / std::sqrt(2.0), (1 - 2 * c[2 * i + 1]) / std::sqrt(2.0));
}

// One codeword with random data of @p tbs bytes.
struct Tb {
    void *buf;
    int len;
    Tb(int tbs, uint32_t seed) : buf(tvk_ref_alloc((size_t)tbs)), len(tbs)
    {
        auto *d = static_cast<uint8_t *>(tvk_ref_data(buf));
        std::mt19937 rng(seed);
        for (int i = 0; i < tbs; i++)
            d[i] = (uint8_t)rng();
    }
    ~Tb()
    {
        tvk_ref_release(buf);
    }
    std::vector<uint8_t> coded(int g, int nl_qm) const
    {
        std::vector<uint8_t> src((size_t)len + 3), out((size_t)g);
        memcpy(src.data(), tvk_ref_data(buf), (size_t)len);
        LteTbEncodeParams p{};
        p.src_bits = 8 * len;
        p.dst_bits = g;
        p.nl_qm = nl_qm;
        lte_transport_block_encode(out.data(), src.data(), &p);
        return out;
    }
};

// Bit errors between QPSK hard decisions of @p sym (unit power), descrambled
// with c_init, and the coded bits of @p tb.
inline int
qpsk_errors(const std::vector<Cx> &sym, uint32_t c_init, const Tb &tb)
{
    std::vector<uint8_t> bits;
    for (Cx s : sym) {
        bits.push_back(s.real() < 0);
        bits.push_back(s.imag() < 0);
    }
    auto want = tb.coded((int)bits.size(), 2);
    auto cs = dl_ref::gold(c_init, (int)bits.size());
    int errors = 0;
    for (size_t i = 0; i < bits.size(); i++)
        errors += (bits[i] ^ cs[i]) != want[i];
    return errors;
}

// True when the transport block decodes (turbo decoder, CRC checked) from
// QPSK symbols @p sym (unit power) after complex white Gaussian noise of
// standard deviation @p sigma per component: hard decisions as LLRs,
// descrambled with c_init; @p nl_qm as the transmitter's N_L Q_m.
inline bool
decodes_in_noise(const std::vector<Cx> &sym, double sigma, uint32_t seed, uint32_t c_init,
                 const Tb &tb, int nl_qm)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    const int g = 2 * (int)sym.size();
    auto cs = dl_ref::gold(c_init, g);
    std::vector<int8_t> llr((size_t)g);
    for (size_t i = 0; i < sym.size(); i++) {
        Cx y = sym[i] + Cx(noise(rng), noise(rng));
        uint8_t b[2] = {(uint8_t)(y.real() < 0), (uint8_t)(y.imag() < 0)};
        for (int j = 0; j < 2; j++)
            llr[2 * i + j] = (int8_t)((b[j] ^ cs[2 * i + j]) ? 16 : -16);
    }
    LteHarqProcess *h = lte_harq_process_new(nullptr);
    if (!h)
        return false;
    LteHarqParams hp{};
    hp.a = 8 * tb.len;
    hp.g = g;
    hp.nl_qm = nl_qm;
    hp.new_data = 1;
    hp.max_half_its = 16;
    std::vector<uint8_t> out((size_t)tb.len + 3);
    bool ok = lte_harq_process_decode(h, out.data(), llr.data(), &hp) == 0 &&
              memcmp(out.data(), tvk_ref_data(tb.buf), (size_t)tb.len) == 0;
    lte_harq_process_unref(h);
    return ok;
}
} // namespace pdsch_ref
