// PDCCH of the NR modulator: the per-CORESET encode job (DCI CRC, polar
// coding, scrambling, QPSK, REG bundles; TS 38.212 7.3, TS 38.211 7.3.2) and
// the mapping of the CORESET's DMRS and DCIs in the symbol callback
// (TS 38.211 7.3.2.5, 7.4.1.3).
#include "libcutils/alloc.h"
#include "libcutils/stack.h"
#include "libltephy/crc.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_seq.h"
#include "libltephy/pn.h"
#include "libltephy/polar.h"

#include <string.h>

namespace
{

// Data REs of a REG (the DMRS takes sub-carriers 1, 5 and 9).
constexpr uint8_t PDCCH_DATA_RE[9] = {0, 2, 3, 4, 6, 7, 8, 10, 11};

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline CFloat
cscale(CFloat a, float f)
{
    return CFloat{a.re * f, a.im * f};
}

// Adds v times the weights into the n_ant rows at sub-carrier k.
inline void
add_prec(CFloat *buf, int stride, int n_ant, int k, CFloat v, const CFloat *w)
{
    for (int a = 0; a < n_ant; a++) {
        CFloat x = cmul(v, w[a]);
        CFloat &d = buf[(size_t)a * stride + k];
        d.re += x.re;
        d.im += x.im;
    }
}

} // namespace

void
nr_pdcch_encode_dci(uint8_t *out, int e, const uint8_t *payload, int a, uint16_t rnti)
{
    int a_eff = a < 12 ? 12 : a;
    uint8_t packed[(140 + 24 + 7) / 8 + 1];
    memset(packed, 0, sizeof(packed));
    memcpy(packed, payload, (size_t)(a + 7) / 8);
    // Bits beyond the payload are zero.
    if (a & 7)
        packed[a >> 3] &= (uint8_t)(0xff << (8 - (a & 7)));
    uint32_t crc = lte_crc24c(packed, a_eff, LTE_CRC24C_INIT_ONES) ^ rnti;
    for (int i = 0; i < 24; i++) {
        int pos = a_eff + i;
        if ((crc >> (23 - i)) & 1)
            packed[pos >> 3] |= (uint8_t)(1 << (7 - (pos & 7)));
    }
    polar_rate_matching_enc(out, e, packed, a_eff + 24, 9, 1, 0, 0, 0);
}

int
nr_pdcch_encode_start(NrMod *s, int idx)
{
    NrPdcchState *st = &s->pdcch[idx];
    const NrPdcchGroup &src = s->desc->pdcch[idx];
    memset(st, 0, sizeof(*st));
    st->g = src;
    NrPdcchGroup &g = st->g;
    const int dur = g.duration;
    if (dur < 1 || dur > 3 || g.n_prb_reg < 1 || g.start_symb + dur > 14)
        return -1;
    st->ranges = tvk_new_array<NrRbRange>(g.n_prb_reg);
    if (g.n_entries > 0)
        st->entries = tvk_new_array<NrPdcchEntry>((size_t)g.n_entries);
    if (!st->ranges || (g.n_entries > 0 && !st->entries))
        return -1;
    memcpy(st->ranges, src.prb_reg, sizeof(NrRbRange) * g.n_prb_reg);
    if (g.n_entries > 0)
        memcpy(st->entries, src.entries, sizeof(NrPdcchEntry) * (size_t)g.n_entries);
    g.prb_reg = st->ranges;
    g.entries = st->entries;

    // 1. Layout.
    int n_prb = 0;
    st->end_rb = 0;
    for (int i = 0; i < g.n_prb_reg; i++) {
        n_prb += st->ranges[i].count;
        int e = st->ranges[i].start + st->ranges[i].count;
        if (e > st->end_rb)
            st->end_rb = e;
    }
    // The CORESET lies inside the carrier.
    if (n_prb != g.n_rb || st->end_rb > s->config.n_rb)
        return -1;
    st->n_prb_layout = g.n_rb;
    if (g.n_rb == 15 || g.n_rb == 20) {
        if (g.n_prb_reg != 1)
            return -1;
        st->n_prb_layout = 24;
    } else if (g.n_rb % 6 != 0 || g.n_rb == 0) {
        return -1;
    }
    st->bundle_size = g.interleaved ? g.reg_bundle_size : 6;
    if (st->bundle_size <= 0 || st->bundle_size % dur != 0 || 6 % st->bundle_size != 0)
        return -1;
    st->n_prb_per_reg_bundle = st->bundle_size / dur;
    st->bundles_per_cce = 6 / st->bundle_size;
    st->n_reg_bundle = st->n_prb_layout / st->n_prb_per_reg_bundle;
    if (g.interleaved &&
        (g.interleaver_size == 0 || st->n_reg_bundle % g.interleaver_size != 0))
        return -1;

    // 2. Bundle starts in CORESET order.
    st->bundle_start = tvk_new_array<int32_t>((size_t)st->n_reg_bundle);
    st->bundle_end = tvk_new_array<int32_t>((size_t)st->n_reg_bundle);
    if (!st->bundle_start || !st->bundle_end)
        return -1;
    int n = 0;
    for (int i = 0; i < g.n_prb_reg; i++) {
        int start = st->ranges[i].start, len = st->ranges[i].count;
        int lay = st->n_prb_layout != g.n_rb ? st->n_prb_layout : len;
        if (lay % st->n_prb_per_reg_bundle != 0)
            return -1;
        for (int p = 0; p < lay; p += st->n_prb_per_reg_bundle) {
            if (n >= st->n_reg_bundle)
                return -1;
            st->bundle_start[n] = start + p;
            st->bundle_end[n] = start + len;
            n++;
        }
    }
    if (n != st->n_reg_bundle)
        return -1;
    for (int i = 0; i < g.n_prb_reg; i++)
        if (g.first_crb > st->ranges[i].start)
            return -1;
    st->dmrs_len = (st->end_rb - g.first_crb) * 6;

    // 3, 4. Each DCI.
    if (g.n_entries > 0) {
        st->dci = tvk_new_array<NrPdcchDciState>((size_t)g.n_entries);
        if (!st->dci)
            return -1;
    }
    const int n_cce = st->n_reg_bundle / st->bundles_per_cce;
    for (int i = 0; i < g.n_entries; i++) {
        const NrPdcchEntry &en = st->entries[i];
        NrPdcchDciState &ds = st->dci[i];
        int al = 1 << en.log2_al;
        if (en.log2_al > 4 || en.cce_index + al > n_cce || en.payload_len > 8 * (int)sizeof(en.payload) ||
            en.payload_len < 1)
            return -1;
        int e = 108 * al;
        ds.sym = tvk_new_array<CFloat>((size_t)e / 2);
        ds.n_bundles = st->bundles_per_cce * al;
        ds.bundles = tvk_new_array<int32_t>((size_t)ds.n_bundles);
        if (!ds.sym || !ds.bundles)
            return -1;
        ds.n_per_symb = 54 * al / dur;
        uint8_t bits[108 * 16];
        nr_pdcch_encode_dci(bits, e, en.payload, en.payload_len, en.rnti);
        uint32_t nid = en.scrambling_rnti ? g.dmrs_scrambling_id : s->config.pci;
        uint32_t c_init = (uint32_t)(((uint64_t)en.scrambling_rnti << 16) + nid) & 0x7fffffffu;
        lte_scramble_bits(bits, bits, e, c_init);
        lte_mod_map_qpsk(&s->mod_tables, ds.sym, bits, e / 2);
        int tmp[48];
        nr_build_pdcch_reg_bundle(tmp, st->n_reg_bundle, g.interleaved, st->bundle_size,
                                  g.interleaver_size, g.shift_index,
                                  en.cce_index * st->bundles_per_cce, ds.n_bundles, 1);
        for (int b = 0; b < ds.n_bundles; b++)
            ds.bundles[b] = tmp[b];
    }
    st->ok = 1;
    // 5. The CORESET's symbols.
    __atomic_fetch_or(&s->symb_mask, ((1u << dur) - 1) << g.start_symb, __ATOMIC_RELAXED);
    return 0;
}

void
nr_pdcch_add_symbol(const NrMod *s, const NrPdcchState *st, CFloat *buf, int stride, int l,
                    CFloat factor)
{
    const NrPdcchGroup &g = st->g;
    if (!st->ok || g.n_entries == 0 || l < g.start_symb || l >= g.start_symb + g.duration)
        return;
    const int n_ant = s->config.n_ant;
    const int cs = l - g.start_symb;
    const int n_s = s->subframe * s->slots_per_sf + s->slot;
    uint32_t nid = g.dmrs_scrambling_id;
    uint32_t c_init = (uint32_t)(((1ull << 17) * (uint64_t)(14 * n_s + l + 1) * (2 * nid + 1) +
                                  2 * nid) &
                                 0x7fffffffu);
    uint8_t *dmrs = static_cast<uint8_t *>(dsu_stack_malloc((size_t)st->dmrs_len + 8));
    lte_gen_pn_bits(dmrs, st->dmrs_len, c_init);
    const float *amp = s->mod_tables.amp + LTE_MOD_AMP_QPSK;
    auto dmrs_rb = [&](int rb, const CFloat *w, CFloat f) {
        const uint8_t *b = dmrs + 6 * (rb - g.first_crb);
        for (int k = 0; k < 3; k++) {
            CFloat v = cmul(CFloat{amp[b[2 * k]], amp[b[2 * k + 1]]}, f);
            add_prec(buf, stride, n_ant, 12 * rb + 4 * k + 1, v, w);
        }
    };
    // DMRS over every RB of the ranges.
    if (g.precoder_granularity) {
        const NrPdcchEntry &e0 = st->entries[0];
        CFloat f = cscale(factor, e0.dmrs_amplitude);
        for (int i = 0; i < g.n_prb_reg; i++)
            for (int rb = st->ranges[i].start; rb < st->ranges[i].start + st->ranges[i].count; rb++)
                dmrs_rb(rb, e0.weights, f);
    }
    for (int i = 0; i < g.n_entries; i++) {
        const NrPdcchEntry &en = st->entries[i];
        const NrPdcchDciState &ds = st->dci[i];
        CFloat fd = cscale(factor, en.dmrs_amplitude), fx = cscale(factor, en.data_amplitude);
        const CFloat *x = ds.sym + (size_t)cs * ds.n_per_symb;
        for (int b = 0; b < ds.n_bundles; b++) {
            int first = st->bundle_start[ds.bundles[b]], end = st->bundle_end[ds.bundles[b]];
            for (int p = 0; p < st->n_prb_per_reg_bundle; p++) {
                int rb = first + p;
                if (rb >= end)
                    continue; // laid out beyond the CORESET
                if (!g.precoder_granularity)
                    dmrs_rb(rb, en.weights, fd);
                const CFloat *v = x + (b * st->n_prb_per_reg_bundle + p) * 9;
                for (int r = 0; r < 9; r++)
                    add_prec(buf, stride, n_ant, 12 * rb + PDCCH_DATA_RE[r], cmul(v[r], fx),
                             en.weights);
            }
        }
    }
    dsu_stack_free(dmrs);
}

void
nr_pdcch_free(NrPdcchState *st)
{
    if (st->dci)
        for (int i = 0; i < st->g.n_entries; i++) {
            tvk_free(st->dci[i].sym);
            tvk_free(st->dci[i].bundles);
        }
    tvk_free(st->dci);
    tvk_free(st->bundle_start);
    tvk_free(st->bundle_end);
    tvk_free(st->ranges);
    tvk_free(st->entries);
    memset(st, 0, sizeof(*st));
}
