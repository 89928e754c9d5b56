// Broadcast channel and synchronisation signals of an LTE downlink subframe
// (TS 36.212 5.3.1; TS 36.211 6.6, 6.11).
#include "libcutils/assert.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/pn.h"
#include "lte/lte_dl_mod_priv.h"

#include <string.h>

namespace
{

// Sign pattern of the synchronisation-signal antenna weights, first bit the
// most significant of the first byte.
const uint8_t SYNC_SIGN_PATTERN[8] = {0x83, 0xB7, 0x0F, 0x2D, 0x3C, 0xF7, 0xE6, 0xE8};

const int8_t WALSH4[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};

int
sync_sign_bit(int i)
{
    return (SYNC_SIGN_PATTERN[i >> 3] >> (7 - (i & 7))) & 1;
}

} // namespace

void
lte_sync_antenna_weights(CFloat *w, int n_ant, int h)
{
    int q = sync_sign_bit((h / 8) % 64);
    for (int t = 0; t < n_ant; t++)
        w[t] = CFloat{1.0f, 0.0f};
    if (n_ant == 2) {
        w[1].re = (((h & 1) ^ q) == 0) ? 1.0f : -1.0f;
    } else if (n_ant == 4) {
        const int8_t *row = WALSH4[(h & 3) ^ q];
        for (int t = 0; t < 4; t++)
            w[t].re = row[t];
    }
}

void
lte_dl_mod_sync_init_seq(LteDlMod *s)
{
    int n_id = s->config.n_id_cell, n_id2 = n_id % 3, n_id1 = n_id / 3;
    lte_pss_gen(s->pss, n_id2);
    int8_t st[31], ct[31], zt[31];
    lte_sss_gen_s(st);
    lte_sss_gen_c(ct);
    lte_sss_gen_z(zt);
    int m0, m1;
    lte_sss_get_m0_m1(&m0, &m1, n_id1);
    for (int n = 0; n < 31; n++) {
        int s0 = st[(n + m0) % 31], s1 = st[(n + m1) % 31];
        int c0 = ct[(n + n_id2) % 31], c1 = ct[(n + n_id2 + 3) % 31];
        int z0 = zt[(n + (m0 % 8)) % 31], z1 = zt[(n + (m1 % 8)) % 31];
        s->sss[0][2 * n] = CFloat{(float)(s0 * c0), 0.0f};
        s->sss[0][2 * n + 1] = CFloat{(float)(s1 * c1 * z0), 0.0f};
        s->sss[1][2 * n] = CFloat{(float)(s1 * c0), 0.0f};
        s->sss[1][2 * n + 1] = CFloat{(float)(s0 * c1 * z1), 0.0f};
    }
}

void
lte_dl_mod_pbch_init_seq(LteDlMod *s)
{
    lte_gen_pn_bits(s->pbch_scramble, s->pbch_e, s->config.n_id_cell);
}

void
lte_dl_mod_encode_pbch(LteDlMod *s, uint16_t mib_hi, uint8_t mib_lo)
{
    uint8_t a[5] = {(uint8_t)(mib_hi >> 8), (uint8_t)mib_hi, mib_lo, 0, 0};
    uint32_t crc = lte_crc16(a, 24);
    if (s->n_ports == 2)
        crc ^= 0xFFFF;
    else if (s->n_ports == 4)
        crc ^= 0x5555;
    a[3] = (uint8_t)(crc >> 8);
    a[4] = (uint8_t)crc;
    uint8_t bits[LTE_DL_PBCH_E_NORMAL];
    lte_conv_encode_rm(bits, s->pbch_e, a, 40);
    for (int i = 0; i < s->pbch_e; i++)
        bits[i] ^= s->pbch_scramble[i];
    lte_mod_map(&s->mod_tables, s->pbch_symb, bits, s->pbch_e / 2, LTE_MOD_QPSK);
}

void
subframe_add_pbch(LteDlMod *s)
{
    int k0 = s->n_sc / 2 - 36, l0 = s->n_symb_slot;
    int v3 = s->config.n_id_cell % 3;
    // The REs of CRS ports 0 to 3 whatever the configured ports.
    for (int ls = 0; ls < 4; ls++) {
        if (ls != 0 && ls != 1 && ls != s->n_symb_slot - 3)
            continue;
        uint8_t *res = s->subframe_reserved_cells + (size_t)re_index(s, l0 + ls, 0);
        for (int k = k0; k < k0 + 72; k++)
            if (k % 3 == v3)
                res[k] = 1;
    }
    int m_symb1 = s->pbch_e / 8;
    const CFloat *y = s->pbch_symb + (size_t)m_symb1 * (s->n_f & 3);
    int y_index = 0;
    for (int ls = 0; ls < 4; ls++)
        y_index += lte_dl_map_txd(s, k0, l0 + ls, y + y_index, 72, y_index, s->amp_pbch);
    TVK_ASSERT(y_index == m_symb1);
    for (int ls = 0; ls < 4; ls++)
        memset(s->subframe_reserved_cells + re_index(s, l0 + ls, k0), 1, 72);
}

void
lte_dl_mod_add_sync(LteDlMod *s, int l, const CFloat *d, int n_f, int n_sf, float amp)
{
    CFloat w[LTE_DL_MOD_MAX_ANT];
    lte_sync_antenna_weights(w, s->n_antenna_dl, 2 * n_f + (n_sf >= 5 ? 1 : 0));
    int k0 = s->n_sc / 2 - 36;
    for (int t = 0; t < s->n_antenna_dl; t++) {
        CFloat *row = s->grid + (size_t)t * s->plane_stride + re_index(s, l, k0);
        float g = amp * w[t].re;
        memset(row, 0, 72 * sizeof(CFloat));
        for (int n = 0; n < 62; n++)
            row[5 + n] = CFloat{d[n].re * g, d[n].im * g};
    }
    memset(s->subframe_reserved_cells + re_index(s, l, k0), 1, 72);
}

void
lte_dl_mod_add_sync_signals(LteDlMod *s)
{
    int sf = s->n_sf, ns = s->n_symb_slot;
    if (s->frame_structure == LTE_FS_TYPE_1) {
        if (sf == 0 || sf == 5) {
            lte_dl_mod_add_sync(s, ns - 1, s->pss, s->n_f, sf, s->amp_pss);
            lte_dl_mod_add_sync(s, ns - 2, s->sss[sf == 5], s->n_f, sf, s->amp_sss);
        }
    } else {
        if (sf == 0 || sf == 5)
            lte_dl_mod_add_sync(s, 2 * ns - 1, s->sss[sf == 5], s->n_f, sf, s->amp_sss);
        else if (sf == 1 || sf == 6)
            lte_dl_mod_add_sync(s, 2, s->pss, s->n_f, sf, s->amp_pss);
    }
}
