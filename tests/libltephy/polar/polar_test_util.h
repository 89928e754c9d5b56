// Helpers of the polar tests: parameter sets of the NR channels, payloads
// with their CRC, encoding and an AWGN channel with 8-bit soft bits.
#pragma once

#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace polar_test
{

struct Params {
    const char *name;
    int k, e, n_max, i_il, n_pc, n_pc_wm, i_bil, crc_type;
};

inline std::ostream &
operator<<(std::ostream &os, const Params &p)
{
    return os << p.name << " K=" << p.k << " E=" << p.e;
}

// The channels' parameter rows: PBCH, DCI at several sizes and aggregation
// levels (puncturing, shortening, repetition), UCI with CRC-6 and parity
// checks, UCI with CRC-11.
inline std::vector<Params>
channel_params()
{
    return {
            {"pbch", 56, 864, 9, 1, 0, 0, 0, POLAR_CRC_PBCH},
            {"dci_al1_k36", 36, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"dci_al1_k60", 60, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"dci_al2_k64", 64, 216, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"dci_al2_k100", 100, 216, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"dci_al4_k140", 140, 432, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"dci_al8_k44", 44, 864, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"dci_al16_k88", 88, 1728, 9, 1, 0, 0, 0, POLAR_CRC_DCI},
            {"uci6_short", 18, 40, 10, 0, 3, 0, 1, POLAR_CRC_UCI6},
            {"uci6_punct", 25, 120, 10, 0, 3, 0, 1, POLAR_CRC_UCI6},
            {"uci6_wm", 20, 300, 10, 0, 3, 1, 1, POLAR_CRC_UCI6},
            {"uci11_e64", 31, 64, 10, 0, 0, 0, 1, POLAR_CRC_UCI11},
            {"uci11_e1000", 200, 1000, 10, 0, 0, 0, 1, POLAR_CRC_UCI11},
            {"uci11_n1024", 500, 1024, 10, 0, 0, 0, 1, POLAR_CRC_UCI11},
            {"uci11_rep", 400, 3000, 10, 0, 0, 0, 1, POLAR_CRC_UCI11},
    };
}

inline int
bit_at(const uint8_t *p, int i)
{
    return (p[i / 8] >> (7 - i % 8)) & 1;
}

inline void
set_bit(uint8_t *p, int i, int b)
{
    const uint8_t m = (uint8_t)(0x80 >> (i % 8));
    p[i / 8] = (uint8_t)(b ? p[i / 8] | m : p[i / 8] & ~m);
}

inline int
crc_len(int crc_type)
{
    return crc_type == POLAR_CRC_UCI6 ? 6 : crc_type == POLAR_CRC_UCI11 ? 11 : 24;
}

// K packed bits: a random payload followed by the CRC of the channel (for
// DCI with 24 leading ones and the last 16 parity bits masked by rnti).
inline std::vector<uint8_t>
make_block(const Params &p, std::mt19937 &rng, uint16_t rnti = 0)
{
    const int l = crc_len(p.crc_type), a = p.k - l;
    std::vector<uint8_t> blk((p.k + 7) / 8 + 4, 0);
    for (int i = 0; i < a; i++)
        set_bit(blk.data(), i, (int)(rng() & 1));
    uint32_t crc;
    switch (p.crc_type) {
    case POLAR_CRC_DCI:
        crc = lte_crc24c(blk.data(), a, LTE_CRC24C_INIT_ONES) ^ rnti;
        break;
    case POLAR_CRC_UCI6:
        crc = lte_crc6(blk.data(), a);
        break;
    case POLAR_CRC_UCI11:
        crc = lte_crc11(blk.data(), a);
        break;
    default:
        crc = lte_crc24c(blk.data(), a, 0);
        break;
    }
    for (int i = 0; i < l; i++)
        set_bit(blk.data(), a + i, (int)((crc >> (l - 1 - i)) & 1));
    blk.resize((p.k + 7) / 8);
    return blk;
}

inline std::vector<uint8_t>
encode(const Params &p, const std::vector<uint8_t> &blk)
{
    std::vector<uint8_t> cw(p.e);
    polar_rate_matching_enc(cw.data(), p.e, blk.data(), p.k, p.n_max, p.i_il, p.n_pc, p.n_pc_wm,
                            p.i_bil);
    return cw;
}

// Noiseless soft bits of magnitude mag (positive for 1).
inline std::vector<int8_t>
clean_soft(const std::vector<uint8_t> &cw, int mag)
{
    std::vector<int8_t> s(cw.size());
    for (size_t i = 0; i < cw.size(); i++)
        s[i] = (int8_t)(cw[i] ? mag : -mag);
    return s;
}

// BPSK over AWGN at es_n0_db; the LLR 2y/sigma^2 is scaled by `scale`,
// rounded and saturated to 8 bits.
inline std::vector<int8_t>
awgn_soft(const std::vector<uint8_t> &cw, double es_n0_db, std::mt19937 &rng, double scale = 2.0)
{
    const double sigma = std::sqrt(0.5 * std::pow(10.0, -es_n0_db / 10.0));
    std::normal_distribution<double> nd(0.0, sigma);
    std::vector<int8_t> s(cw.size());
    for (size_t i = 0; i < cw.size(); i++) {
        const double y = (cw[i] ? 1.0 : -1.0) + nd(rng);
        double l = std::round(scale * 2.0 * y / (sigma * sigma));
        l = l > 127 ? 127 : l < -128 ? -128 : l;
        s[i] = (int8_t)l;
    }
    return s;
}

} // namespace polar_test
