// Constellation tables and modulation mappers (TS 36.211 7.1, TS 38.211 5.1).
#include "libltephy/lte_mod.h"

#include "libcutils/assert.h"

#include <math.h>

void
lte_mod_tables_init(LteModTables *t)
{
    static const int8_t a16[4] = {1, 3, -1, -3};
    static const int8_t a64[8] = {3, 1, 5, 7, -3, -1, -5, -7};
    static const int8_t a256[16] = {5, 7, 3, 1, 11, 9, 13, 15, -5, -7, -3, -1, -11, -9, -13, -15};
    const float s2 = (float)(1.0 / sqrt(2.0)), s10 = (float)(1.0 / sqrt(10.0)),
                s42 = (float)(1.0 / sqrt(42.0)), s170 = (float)(1.0 / sqrt(170.0)),
                s682 = (float)(1.0 / sqrt(682.0));
    float *amp = t->amp;
    amp[LTE_MOD_AMP_QPSK] = s2;
    amp[LTE_MOD_AMP_QPSK + 1] = -s2;
    for (int i = 0; i < 4; i++)
        amp[LTE_MOD_AMP_16QAM + i] = a16[i] * s10;
    for (int i = 0; i < 8; i++)
        amp[LTE_MOD_AMP_64QAM + i] = a64[i] * s42;
    for (int i = 0; i < 16; i++)
        amp[LTE_MOD_AMP_256QAM + i] = a256[i] * s170;
    for (int j = 0; j < 32; j++) {
        int a0 = (j & 1) ? 3 : 1;
        int s1 = (j & 2) ? 1 : -1, s2i = (j & 4) ? 1 : -1, s3 = (j & 8) ? 1 : -1;
        int s4 = (j & 16) ? -1 : 1;
        amp[LTE_MOD_AMP_1024QAM + j] = (float)((((s1 * a0 + 4) * s2i + 8) * s3 + 16) * s4) * s682;
    }
    for (int v = 0; v < 4; v++)
        t->qpsk[v] = CFloat{amp[v >> 1], amp[v & 1]};
    // Point tables: real part from the even-numbered bits, imaginary part
    // from the odd-numbered ones, first bit most significant.
    struct Order {
        CFloat *tab;
        int q, off;
    };
    const Order orders[] = {{t->qam16, 4, LTE_MOD_AMP_16QAM},
                            {t->qam64, 6, LTE_MOD_AMP_64QAM},
                            {t->qam256, 8, LTE_MOD_AMP_256QAM},
                            {t->qam1024, 10, LTE_MOD_AMP_1024QAM}};
    for (const Order &o : orders) {
        for (int idx = 0; idx < (1 << o.q); idx++) {
            int ire = 0, iim = 0;
            for (int b = 0; b < o.q; b++) {
                int bit = (idx >> (o.q - 1 - b)) & 1;
                if (b & 1)
                    iim = 2 * iim + bit;
                else
                    ire = 2 * ire + bit;
            }
            o.tab[idx] = CFloat{amp[o.off + ire], amp[o.off + iim]};
        }
    }
}

namespace
{
// The axis index of an order from its bits b_i, b_(i+2), ...
template <int Q>
inline int
axis_index(const uint8_t *b)
{
    int v = 0;
    for (int i = 0; i < Q / 2; i++)
        v = 2 * v + (b[2 * i] & 1);
    return v;
}

template <int Q>
inline void
map_bits(const float *amp, CFloat *out, const uint8_t *bits, int n_sym)
{
    int i = 0;
    for (; i + 4 <= n_sym; i += 4) {
        const uint8_t *b = bits + i * Q;
        out[i] = CFloat{amp[axis_index<Q>(b)], amp[axis_index<Q>(b + 1)]};
        out[i + 1] = CFloat{amp[axis_index<Q>(b + Q)], amp[axis_index<Q>(b + Q + 1)]};
        out[i + 2] = CFloat{amp[axis_index<Q>(b + 2 * Q)], amp[axis_index<Q>(b + 2 * Q + 1)]};
        out[i + 3] = CFloat{amp[axis_index<Q>(b + 3 * Q)], amp[axis_index<Q>(b + 3 * Q + 1)]};
    }
    for (; i < n_sym; i++) {
        const uint8_t *b = bits + i * Q;
        out[i] = CFloat{amp[axis_index<Q>(b)], amp[axis_index<Q>(b + 1)]};
    }
}

// Q bits of a packed string from bit position pos (first bit most
// significant), reading only the bytes those bits occupy.
inline unsigned
packed_field(const uint8_t *p, long pos, int q)
{
    long b = pos >> 3;
    int off = (int)(pos & 7);
    int nbytes = (off + q + 7) >> 3;
    uint32_t v = 0;
    for (int i = 0; i < nbytes; i++)
        v = (v << 8) | p[b + i];
    return (v >> (nbytes * 8 - off - q)) & ((1u << q) - 1);
}

inline const CFloat *
point_table(const LteModTables *t, int mod)
{
    switch (mod) {
    case LTE_MOD_QPSK:
        return t->qpsk;
    case LTE_MOD_16QAM:
        return t->qam16;
    case LTE_MOD_64QAM:
        return t->qam64;
    case LTE_MOD_256QAM:
        return t->qam256;
    case LTE_MOD_1024QAM:
        return t->qam1024;
    default:
        TVK_ASSERT(mod >= LTE_MOD_QPSK && mod <= LTE_MOD_1024QAM);
        return nullptr;
    }
}
} // namespace

void
lte_mod_map_qpsk(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym)
{
    map_bits<2>(t->amp + LTE_MOD_AMP_QPSK, out, bits, n_sym);
}

void
lte_mod_map_16qam(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym)
{
    map_bits<4>(t->amp + LTE_MOD_AMP_16QAM, out, bits, n_sym);
}

void
lte_mod_map_64qam(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym)
{
    map_bits<6>(t->amp + LTE_MOD_AMP_64QAM, out, bits, n_sym);
}

void
lte_mod_map(const LteModTables *t, CFloat *out, const uint8_t *bits, int n_sym, int mod)
{
    switch (mod) {
    case LTE_MOD_BPSK:
        for (int i = 0; i < n_sym; i++) {
            float a = t->amp[LTE_MOD_AMP_QPSK + (bits[i] & 1)];
            out[i] = CFloat{a, a};
        }
        break;
    case LTE_MOD_QPSK:
        lte_mod_map_qpsk(t, out, bits, n_sym);
        break;
    case LTE_MOD_16QAM:
        lte_mod_map_16qam(t, out, bits, n_sym);
        break;
    case LTE_MOD_64QAM:
        lte_mod_map_64qam(t, out, bits, n_sym);
        break;
    case LTE_MOD_256QAM:
        map_bits<8>(t->amp + LTE_MOD_AMP_256QAM, out, bits, n_sym);
        break;
    case LTE_MOD_1024QAM:
        map_bits<10>(t->amp + LTE_MOD_AMP_1024QAM, out, bits, n_sym);
        break;
    default:
        TVK_ASSERT(mod >= LTE_MOD_BPSK && mod <= LTE_MOD_1024QAM);
    }
}

void
lte_mod_map_packed(const LteModTables *t, CFloat *out, const uint8_t *packed, int first_sym,
                   int n_sym, int mod)
{
    const CFloat *tab = point_table(t, mod);
    const int q = lte_mod_bits(mod);
    const unsigned mask = (1u << q) - 1;
    long pos = (long)first_sym * q;
    int i = 0;
    // Leading symbols up to a four-symbol boundary (4 q bits = q / 2 bytes).
    for (; i < n_sym && ((first_sym + i) & 3) != 0; i++, pos += q)
        out[i] = tab[packed_field(packed, pos, q)];
    // Whole groups: q / 2 bytes give four fields.
    const int gbytes = q / 2;
    for (; i + 4 <= n_sym; i += 4, pos += 4 * q) {
        const uint8_t *b = packed + (pos >> 3);
        uint64_t v = 0;
        for (int k = 0; k < gbytes; k++)
            v = (v << 8) | b[k];
        out[i] = tab[(v >> (3 * q)) & mask];
        out[i + 1] = tab[(v >> (2 * q)) & mask];
        out[i + 2] = tab[(v >> q) & mask];
        out[i + 3] = tab[v & mask];
    }
    for (; i < n_sym; i++, pos += q)
        out[i] = tab[packed_field(packed, pos, q)];
}

void
lte_mod_map_index(const LteModTables *t, CFloat *out, const void *idx, int count, int mod)
{
    const CFloat *tab = point_table(t, mod);
    if (mod == LTE_MOD_1024QAM) {
        const uint16_t *s = (const uint16_t *)idx;
        int i = 0;
        for (; i + 4 <= count; i += 4) {
            out[i] = tab[s[i] & 1023];
            out[i + 1] = tab[s[i + 1] & 1023];
            out[i + 2] = tab[s[i + 2] & 1023];
            out[i + 3] = tab[s[i + 3] & 1023];
        }
        for (; i < count; i++)
            out[i] = tab[s[i] & 1023];
        return;
    }
    const uint8_t *s = (const uint8_t *)idx;
    const unsigned mask = (1u << lte_mod_bits(mod)) - 1;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        out[i] = tab[s[i] & mask];
        out[i + 1] = tab[s[i + 1] & mask];
        out[i + 2] = tab[s[i + 2] & mask];
        out[i + 3] = tab[s[i + 3] & mask];
    }
    for (; i < count; i++)
        out[i] = tab[s[i] & mask];
}
