// PBCH of the NR modulator: payload, interleaving, the two scramblings,
// CRC and polar coding, DMRS and the PBCH RE order of each SS/PBCH block
// (TS 38.212 7.1, TS 38.211 7.3.3, 7.4.1.4, 7.4.3.1).
#include "libcutils/assert.h"
#include "libltephy/crc.h"
#include "libltephy/nr_enc.h"
#include "libltephy/pn.h"
#include "libltephy/polar.h"

#include <string.h>

namespace
{

// PBCH payload interleaver pattern G(j), TS 38.212 Table 7.1.1-1.
constexpr uint8_t PBCH_G[32] = {16, 23, 18, 17, 8,  30, 10, 6,  24, 7,  0,  5,  3,  2,  1,  4,
                                9,  11, 12, 13, 14, 15, 19, 20, 21, 22, 25, 26, 27, 28, 29, 31};

constexpr int PBCH_E = 864;

void
build_pbch(NrMod *s, NrPbchBuf *out, int k, int ssb_index)
{
    const int L = s->config.ss_pbch_L;
    const int hf = s->subframe >= 5;
    uint32_t w = nr_pbch_payload(s, k, ssb_index);
    // Interleaving: bit j (from the most significant) goes to G(j).
    uint8_t a[32];
    for (int j = 0; j < 32; j++)
        a[PBCH_G[j]] = (uint8_t)((w >> (31 - j)) & 1);
    // First scrambling, leaving the second and third SFN LSBs, the half
    // frame and (L = 64) the SSB index bits as they are.
    uint8_t keep[32] = {};
    keep[PBCH_G[7]] = keep[PBCH_G[8]] = keep[PBCH_G[10]] = 1;
    if (L == 64)
        keep[PBCH_G[11]] = keep[PBCH_G[12]] = keep[PBCH_G[13]] = 1;
    const int M = L == 64 ? 26 : 29;
    const int v = (s->sfn >> 1) & 3;
    int j = 0;
    for (int i = 0; i < 32; i++) {
        if (keep[i])
            continue;
        a[i] ^= s->pbch_scramble[j + v * M];
        j++;
    }
    TVK_ASSERT(j == M);
    // CRC-24C, polar code.
    uint8_t packed[7] = {};
    for (int i = 0; i < 32; i++)
        packed[i >> 3] |= (uint8_t)(a[i] << (7 - (i & 7)));
    uint32_t crc = lte_crc24c(packed, 32, 0);
    packed[4] = (uint8_t)(crc >> 16);
    packed[5] = (uint8_t)(crc >> 8);
    packed[6] = (uint8_t)crc;
    uint8_t e[PBCH_E];
    polar_rate_matching_enc(e, PBCH_E, packed, 56, 9, 1, 0, 0, 0);
    // Second scrambling.
    const int nu = L == 4 ? (ssb_index & 3) : (ssb_index & 7);
    for (int i = 0; i < PBCH_E; i++)
        e[i] ^= s->pbch_scramble[PBCH_E * nu + i];
    CFloat data[PBCH_E / 2];
    lte_mod_map_qpsk(&s->mod_tables, data, e, PBCH_E / 2);
    // DMRS.
    const int pci = s->config.pci;
    const int ib = L == 4 ? (ssb_index & 3) + 4 * hf : (ssb_index & 7);
    uint32_t c_init = (uint32_t)((1u << 11) * (ib + 1) * (pci / 4 + 1) + (1u << 6) * (ib + 1) +
                                 (pci % 4));
    uint8_t db[288];
    lte_gen_pn_bits(db, 288, c_init);
    CFloat dmrs[144];
    lte_mod_map_qpsk(&s->mod_tables, dmrs, db, 144);
    const int vs = pci % 4;
    int nd = 0, nx = 0;
    for (int r = 0; r < NR_PBCH_RE; r++)
        out->re[r] = (r & 3) == vs ? dmrs[nd++] : data[nx++];
    out->ssb_index = ssb_index;
}

} // namespace

uint32_t
nr_pbch_payload(const NrMod *s, int k, int ssb_index)
{
    const uint32_t m0 = s->mib[k][0], m1 = s->mib[k][1], m2 = s->mib[k][2];
    uint32_t w = ((m0 >> 1) & 0x3f) << 26;
    w |= (uint32_t)(s->sfn & 15) << 22;
    w |= (uint32_t)(s->subframe >= 5) << 21;
    if (s->config.ss_pbch_L == 64)
        w |= (uint32_t)((ssb_index >> 3) & 7) << 18;
    else
        w |= (uint32_t)(s->k_ssb_msb[k] & 1) << 20;
    w |= ((m0 >> 7) & 1) << 17;
    w |= (m0 & 1) << 16;
    w |= (m1 << 8) | m2;
    return w;
}

int
scramble_pbch_data(NrMod *s, int *ssb_symb, int t)
{
    *ssb_symb = 0;
    const NrModConfig &c = s->config;
    const int hf = s->subframe >= 5;
    if (c.ssb_count == 0 || c.ssb_period <= 0 || (2 * s->sfn + hf) % c.ssb_period != c.ssb_offset)
        return -1;
    int idx = t + (s->subframe % 5) * (14 << c.ssb_mu);
    if (idx < 0 || idx >= s->ssb_map_len || s->ssb_symb_map[idx] < 0)
        return -1;
    int m = s->ssb_symb_map[idx];
    int i = m >> 2, j = m & 3;
    if (j == 0) {
        s->pbch_ring_pos = (s->pbch_ring_pos + 1) & 3;
        for (int k = 0; k < c.ssb_count; k++)
            build_pbch(s, &s->pbch_ring[s->pbch_ring_pos * c.ssb_count + k], k, i);
    }
    *ssb_symb = j;
    return s->pbch_ring_pos;
}
