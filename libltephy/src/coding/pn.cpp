// Gold sequence of TS 36.211 7.2 with jump-ahead.
//
// Each register is a residue polynomial modulo its characteristic polynomial;
// advancing m steps multiplies it by x^m, and its next output is the
// coefficient of x^30. Because reduction modulo x^31 + (low terms) only touches
// x^0..x^10 when eight steps are taken at once, the top bytes of the residue
// are the next outputs and an eight-step advance is one shift and one lookup.
#include "libltephy/pn.h"

#include "libcutils/assert.h"
#include "libltephy/bits.h"

#include <string.h>

namespace
{

constexpr uint32_t PN_NC = 1600;
constexpr uint32_t PN_TOP = 1u << 31;
constexpr uint32_t PN_LOW[2] = {0x9, 0xF}; // x^31 = x^3 + 1, x^31 = x^3 + x^2 + x + 1
constexpr int PN_JUMP_LEVELS = 6;

struct LtePnTables {
    uint32_t step[2][256];                ///< b(x) x^31 mod p, running layout
    uint32_t jump[2][PN_JUMP_LEVELS][64]; ///< x^(d 64^k) mod p, natural residues
    uint32_t x1_at_nc;                    ///< x1's residue at step 1600
    uint32_t x_nc[2];                     ///< x^1600 mod p
};

LtePnTables pn_tables;

// Nibble v to four 0/1 bytes, the most significant bit first (little-endian word).
constexpr uint32_t
nibble_bytes(unsigned v)
{
    return ((v >> 3) & 1) | (((v >> 2) & 1) << 8) | (((v >> 1) & 1) << 16) | ((v & 1) << 24);
}

constexpr auto BIT_REVERSE = [] {
    struct {
        uint8_t v[256];
    } t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = 0;
        for (int b = 0; b < 8; b++)
            r |= ((i >> b) & 1) << (7 - b);
        t.v[i] = (uint8_t)r;
    }
    return t;
}();

constexpr auto NIBBLE_BYTES = [] {
    struct {
        uint32_t v[16];
    } t{};
    for (unsigned i = 0; i < 16; i++)
        t.v[i] = nibble_bytes(i);
    return t;
}();

inline uint32_t
res_mulx(uint32_t r, int reg)
{
    r <<= 1;
    if (r & PN_TOP)
        r ^= PN_TOP | PN_LOW[reg];
    return r;
}

// x^31 = low(x) mod p: folds the bits above x^30 back down.
inline uint64_t
res_fold(uint64_t r, int reg)
{
    const uint64_t h = r >> 31;
    r &= PN_TOP - 1;
    return reg == 0 ? r ^ (h << 3) ^ h : r ^ (h << 3) ^ (h << 2) ^ (h << 1) ^ h;
}

// a(x) b(x) mod p: carry-less product four bits of a at a time, then two folds
// (the first leaves at most three bits above x^30, the second none).
uint32_t
res_mul(uint32_t a, uint32_t b, int reg)
{
    uint64_t t[16];
    t[0] = 0;
    t[1] = b;
    for (int v = 2; v < 16; v += 2) {
        t[v] = t[v / 2] << 1;
        t[v + 1] = t[v] ^ b;
    }
    uint64_t r = 0;
    for (int i = 0; i < 32; i += 4)
        r ^= t[(a >> i) & 15] << i;
    return (uint32_t)res_fold(res_fold(r, reg), reg);
}

inline uint32_t
res_to_running(uint32_t r)
{
    return __builtin_bswap32(r << 1);
}

// Residue whose x^30 coefficient gives x(0..30) over the first 31 steps.
uint32_t
res_start(uint32_t x, int reg)
{
    uint32_t r = 0;
    for (int i = 0; i < 31; i++)
        r |= ((x >> i) & 1) << (30 - i);
    const uint32_t b0 = x & 1, b1 = (x >> 1) & 1, b2 = (x >> 2) & 1;
    if (reg == 0)
        r ^= (b0 << 2) | (b1 << 1) | b2;
    else
        r ^= (b0 << 2) | ((b0 ^ b1) << 1) | (b0 ^ b1 ^ b2);
    return r;
}

inline uint32_t
pn_adv8(uint32_t s, int reg)
{
    return (s >> 8) ^ pn_tables.step[reg][s & 0xFF];
}

inline uint32_t
pn_adv16(uint32_t s, int reg)
{
    const uint32_t *t = pn_tables.step[reg];
    return (s >> 16) ^ (t[s & 0xFF] >> 8) ^ t[(s >> 8) & 0xFF];
}

// The next 16 outputs, the first in bit 15; advances the states by 16.
inline uint32_t
pn_next16(LtePnState *st)
{
    const uint32_t w = st->x1 ^ st->x2;
    st->x1 = pn_adv16(st->x1, 0);
    st->x2 = pn_adv16(st->x2, 1);
    return ((w & 0xFF) << 8) | ((w >> 8) & 0xFF);
}

// The next 8 outputs, the first in bit 7; advances the states by 8.
inline uint32_t
pn_next8(LtePnState *st)
{
    const uint32_t w = st->x1 ^ st->x2;
    st->x1 = pn_adv8(st->x1, 0);
    st->x2 = pn_adv8(st->x2, 1);
    return w & 0xFF;
}

inline void
expand16(uint8_t *dst, uint32_t v)
{
    const uint32_t w[4] = {NIBBLE_BYTES.v[(v >> 12) & 15], NIBBLE_BYTES.v[(v >> 8) & 15],
                           NIBBLE_BYTES.v[(v >> 4) & 15], NIBBLE_BYTES.v[v & 15]};
    memcpy(dst, w, 16);
}

// count bits from the state; the state advances by count rounded up to 16.
void
pn_gen_bits(LtePnState *st, uint8_t *dst, int count)
{
    int i = 0;
    for (; i + 16 <= count; i += 16)
        expand16(dst + i, pn_next16(st));
    if (i < count) {
        uint8_t tmp[16];
        expand16(tmp, pn_next16(st));
        memcpy(dst + i, tmp, (size_t)(count - i));
    }
}

} // namespace

void
lte_pn_init_tables(void)
{
    for (int reg = 0; reg < 2; reg++) {
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t r = b;
            for (int i = 0; i < 31; i++)
                r = res_mulx(r, reg);
            pn_tables.step[reg][b] = res_to_running(r);
        }
        uint32_t base = 2; // x
        for (int k = 0; k < PN_JUMP_LEVELS; k++) {
            uint32_t *lvl = pn_tables.jump[reg][k];
            lvl[0] = 1;
            for (int d = 1; d < 64; d++)
                lvl[d] = res_mul(lvl[d - 1], base, reg);
            base = res_mul(lvl[63], base, reg);
        }
        // 1600 = 25 * 64
        pn_tables.x_nc[reg] = pn_tables.jump[reg][1][PN_NC / 64];
    }
    pn_tables.x1_at_nc = res_mul(res_start(1, 0), pn_tables.x_nc[0], 0);
}

void
lte_pn_state_at(LtePnState *st, uint32_t c_init, uint32_t pos)
{
    uint32_t r1 = res_start(1, 0);
    uint32_t r2 = res_start(c_init & 0x7FFFFFFF, 1);
    if (pos == 0) {
        r1 = pn_tables.x1_at_nc;
        r2 = res_mul(r2, pn_tables.x_nc[1], 1);
    } else {
        uint64_t m = (uint64_t)pos + PN_NC;
        for (int k = 0; k < PN_JUMP_LEVELS && m; k++, m >>= 6) {
            const unsigned d = m & 63;
            if (d) {
                r1 = res_mul(r1, pn_tables.jump[0][k][d], 0);
                r2 = res_mul(r2, pn_tables.jump[1][k][d], 1);
            }
        }
    }
    st->x1 = res_to_running(r1);
    st->x2 = res_to_running(r2);
}

void
lte_gen_pn_bits_at(uint8_t *dst, int count, uint32_t c_init, uint32_t pos)
{
    if (count <= 0)
        return;
    LtePnState st;
    lte_pn_state_at(&st, c_init, pos);
    pn_gen_bits(&st, dst, count);
}

void
lte_gen_pn_bits(uint8_t *dst, int count, uint32_t c_init)
{
    lte_gen_pn_bits_at(dst, count, c_init, 0);
}

void
lte_gen_pn_bytes(uint8_t *dst, int count, uint32_t c_init)
{
    if (count <= 0)
        return;
    LtePnState st;
    lte_pn_state_at(&st, c_init, 0);
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const uint32_t v = pn_next16(&st);
        dst[k] = BIT_REVERSE.v[v >> 8];
        dst[k + 1] = BIT_REVERSE.v[v & 0xFF];
    }
    if (k < count)
        dst[k] = BIT_REVERSE.v[pn_next8(&st)];
}

void
lte_scramble_bits_at(uint8_t *dst, const uint8_t *src, int count, uint32_t c_init, uint32_t pos)
{
    if (count <= 0)
        return;
    LtePnState st;
    lte_pn_state_at(&st, c_init, pos);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        uint8_t c[16];
        expand16(c, pn_next16(&st));
        uint64_t a[2], b[2];
        memcpy(a, src + i, 16);
        memcpy(b, c, 16);
        a[0] ^= b[0];
        a[1] ^= b[1];
        memcpy(dst + i, a, 16);
    }
    if (i < count) {
        uint8_t c[16];
        expand16(c, pn_next16(&st));
        for (int j = 0; i + j < count; j++)
            dst[i + j] = src[i + j] ^ c[j];
    }
}

void
lte_scramble_bits(uint8_t *dst, const uint8_t *src, int count, uint32_t c_init)
{
    lte_scramble_bits_at(dst, src, count, c_init, 0);
}

void
lte_scramble_bytes_at(uint8_t *dst, const uint8_t *src, int count, uint32_t c_init, uint32_t pos)
{
    if (count <= 0)
        return;
    LtePnState st;
    lte_pn_state_at(&st, c_init, pos);
    int k = 0;
    for (; k + 2 <= count; k += 2) {
        const uint32_t v = pn_next16(&st);
        dst[k] = (uint8_t)(src[k] ^ (v >> 8));
        dst[k + 1] = (uint8_t)(src[k + 1] ^ (v & 0xFF));
    }
    if (k < count)
        dst[k] = (uint8_t)(src[k] ^ pn_next8(&st));
}

void
lte_scramble_symbols_at(void *dst, const void *src, int count, uint32_t c_init, uint32_t pos,
                        int qm)
{
    TVK_ASSERT(qm == 1 || qm == 2 || qm == 4 || qm == 6 || qm == 8 || qm == 10);
    if (qm == 1) {
        lte_scramble_bits_at((uint8_t *)dst, (const uint8_t *)src, count, c_init, pos);
        return;
    }
    if (qm == 8) {
        lte_scramble_bytes_at((uint8_t *)dst, (const uint8_t *)src, count, c_init, pos);
        return;
    }
    if (count <= 0)
        return;
    LtePnState st;
    lte_pn_state_at(&st, c_init, pos);
    // A bit reservoir fed 16 sequence bits at a time: never more than
    // qm - 1 + 16 bits are pending.
    uint32_t acc = 0;
    int nacc = 0;
    const uint32_t mask = (1u << qm) - 1;
    if (qm == 10) {
        const uint8_t *s = (const uint8_t *)src;
        uint8_t *d = (uint8_t *)dst;
        for (int k = 0; k < count; k++) {
            if (nacc < qm) {
                acc = (acc << 16) | pn_next16(&st);
                nacc += 16;
            }
            nacc -= qm;
            const uint32_t c = (acc >> nacc) & mask;
            uint16_t v;
            memcpy(&v, s + 2 * k, 2);
            v = (uint16_t)(v ^ c);
            memcpy(d + 2 * k, &v, 2);
        }
        return;
    }
    const uint8_t *s = (const uint8_t *)src;
    uint8_t *d = (uint8_t *)dst;
    for (int k = 0; k < count; k++) {
        if (nacc < qm) {
            acc = (acc << 16) | pn_next16(&st);
            nacc += 16;
        }
        nacc -= qm;
        d[k] = (uint8_t)(s[k] ^ ((acc >> nacc) & mask));
    }
}

void
lte_descramble_llr_at(int8_t *dst, const int8_t *src, int count, uint32_t c_init, uint32_t pos)
{
    if (count <= 0)
        return;
    LtePnState st;
    lte_pn_state_at(&st, c_init, pos);
    // Sequence bits in chunks on the stack: no allocation, so no failure path.
    constexpr int CHUNK = 1024;
    alignas(16) uint8_t bits[CHUNK];
    for (int i = 0; i < count; i += CHUNK) {
        const int n = count - i < CHUNK ? count - i : CHUNK;
        pn_gen_bits(&st, bits, n);
        llr_negate_by_bits(dst + i, src + i, bits, n);
    }
}

void
lte_descramble_llr(int8_t *dst, const int8_t *src, int count, uint32_t c_init)
{
    lte_descramble_llr_at(dst, src, count, c_init, 0);
}
