// A PDCCH receiver written from TS 36.211 6.8 and TS 36.212 5.3.3: the
// quadruplets of the control region read from a modulator's grid in REG
// order, the cyclic shift and the sub-block de-interleaving undone, the
// descrambled soft bits, and blind decoding of one candidate with the
// Viterbi decoder and the RNTI-masked CRC. Shared by the modulator's tests
// and by the MAC tests that send their DCIs through the real modulator.
#pragma once

#include "lte_dl_ref.h"

#include "libltephy/conv.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace dl_ref
{

/// What the receiver knows of the cell and the subframe.
struct PdcchRxParams {
    int n_rb, ports, n_id, cfi, sf;
    bool ext;
};

// The quadruplets of the control region in the order of TS 36.211 6.8.5,
// read from the grid: a pair of symbols carried by antenna 0 (or antenna 1
// for the second pair of a four-port REG, TS 36.211 6.3.4.3), divided by the
// amplitude.
inline std::vector<Cx>
read_quads(const LteDlMod *m, const PdcchRxParams &p, double amp, int groups)
{
    std::vector<Reg> pc = pcfich_regs(p.n_rb, p.n_id);
    std::set<Reg> taken(pc.begin(), pc.end());
    for (auto &u : phich_units(p.n_rb, p.n_id, p.ports, p.ext, groups, false, false))
        for (const Reg &g : u)
            taken.insert(g);
    std::set<Reg> starts[4];
    int width[4];
    for (int l = 0; l < p.cfi; l++) {
        std::vector<Reg> r = regs_of_symbol(l, p.n_rb, p.ports, p.ext);
        starts[l] = std::set<Reg>(r.begin(), r.end());
        width[l] = (int)(12 / regs_of_symbol(l, 1, p.ports, p.ext).size());
    }
    std::vector<Cx> q;
    for (int k = 0; k < 12 * p.n_rb; k++) {
        for (int l = 0; l < p.cfi; l++) {
            Reg g{l, k};
            if (!starts[l].count(g) || taken.count(g))
                continue;
            int n = 0;
            for (int kk = k; kk < k + width[l]; kk++) {
                // Width-6 REGs hold the reference signals of two ports.
                if (width[l] == 6 && kk % 3 == p.n_id % 3)
                    continue;
                int ant = (p.ports == 4 && n >= 2) ? 1 : 0;
                q.push_back(grid_at(m, ant, l, kk) / amp);
                n++;
            }
            EXPECT_EQ(n, 4);
        }
    }
    return q;
}

/// The descrambled soft bits of the PDCCH of the modulator's last subframe.
struct PdcchRx {
    int mq = 0;               ///< quadruplets of the PDCCH
    std::vector<int8_t> soft; ///< 8 per quadruplet, CCE order; 0 for a NIL symbol

    PdcchRx(const LteDlMod *m, const PdcchRxParams &p)
    {
        double amp = lte_dl_mod_get_amplitude(m);
        std::vector<Cx> wbar = read_quads(m, p, amp, lte_dl_mod_get_phich_groups(m));
        mq = (int)wbar.size() / 4;
        if (mq == 0)
            return;
        // Undo the cyclic shift: wbar(i) = w((i + N_ID) mod M_quad).
        std::vector<Cx> w(wbar.size());
        for (int i = 0; i < mq; i++)
            for (int j = 0; j < 4; j++)
                w[4 * ((i + p.n_id) % mq) + j] = wbar[4 * i + j];
        // Undo the sub-block interleaver (TS 36.212 5.1.4.2.1, 32 columns,
        // NULL filler first, read column by column).
        int rows = (mq + 31) / 32, nd = 32 * rows - mq;
        std::vector<Cx> quad(wbar.size());
        int out_i = 0;
        for (int col = 0; col < 32; col++)
            for (int r = 0; r < rows; r++) {
                int y = r * 32 + CONV_PERM[col];
                if (y < nd)
                    continue;
                for (int j = 0; j < 4; j++)
                    quad[4 * (y - nd) + j] = w[4 * out_i + j];
                out_i++;
            }
        EXPECT_EQ(out_i, mq);
        // Soft bits after descrambling (c_init = n_sf 2^9 + N_ID).
        std::vector<uint8_t> c = gold((uint32_t)(p.sf * 512 + p.n_id), 8 * mq);
        soft.resize(8 * (size_t)mq);
        for (int i = 0; i < 4 * mq; i++) {
            double re = quad[i].real(), im = quad[i].imag();
            auto sb = [](double v, uint8_t s) -> int8_t {
                if (std::abs(v) < 1e-3)
                    return 0;
                int b = v < 0;
                return (int8_t)((b ^ s) ? 7 : -7);
            };
            soft[2 * i] = sb(re, c[2 * i]);
            soft[2 * i + 1] = sb(im, c[2 * i + 1]);
        }
    }

    /// Decodes the candidate of level 2^@p lv at CCE @p at for a payload of
    /// @p bits masked with @p rnti. @return true with the payload in @p pl
    bool decode(int at, int lv, int bits, uint16_t rnti, std::vector<uint8_t> *pl) const
    {
        int e = 72 << lv;
        if (72 * at + e > 8 * mq)
            return false;
        std::vector<uint8_t> dec((bits + 16 + 7) / 8);
        lte_conv_decode_rm(dec.data(), bits + 16, soft.data() + 72 * at, e);
        std::vector<int> a;
        for (int i = 0; i < bits; i++)
            a.push_back((dec[i / 8] >> (7 - i % 8)) & 1);
        uint32_t crc = 0;
        for (int i = 0; i < 16; i++)
            crc = (crc << 1) | ((dec[(bits + i) / 8] >> (7 - (bits + i) % 8)) & 1);
        if ((crc ^ rnti) != crc16(a))
            return false;
        pl->assign((bits + 7) / 8, 0);
        for (int i = 0; i < bits; i++)
            (*pl)[i / 8] |= (uint8_t)(a[i] << (7 - i % 8));
        return true;
    }
};

} // namespace dl_ref
