// CRCs of TS 36.212 5.1.1 and TS 38.212 5.1.
//
// Long CRCs (24A, 24B, 24C and 16 over code and transport blocks) fold 16
// bytes at a time with carry-less multiplication when the processor has
// PCLMULQDQ (always in the AVX2 build, checked once at start-up in the
// SSE4.1 build), four blocks in flight, then reduce the 128-bit remainder by
// Barrett's method. Every CRC of degree L is computed there as the 32-bit CRC
// of g(x)·x^(32-L), whose remainder is the wanted one shifted up by 32 - L.
//
// Without it, and for the few bytes before the first whole 16-byte block,
// tables on a register held byte-reversed: the coefficients x^23..x^16 sit in
// its lowest byte, which lets a little-endian 32-bit load be XORed straight
// onto it; eight tables consume eight bytes per step. CRC-16 and CRC-11 run
// through the same 24-bit machinery with g(x)·x^8 and g(x)·x^13. The other
// short CRCs use one lookup per byte.
#include "libltephy/crc.h"

#include "libcutils/cpu.h"
#include "libltephy/phy_lib.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#define CRC_CLMUL_TARGET __attribute__((target("sse4.1,pclmul")))

namespace
{

// Folding constants of one polynomial P' = g(x)·x^(32-L) (degree 32).
struct ClmulKeys {
    uint64_t k512, k576; // x^512, x^576 mod P': fold by four blocks
    uint64_t k128, k192; // x^128, x^192 mod P': fold by one block
    uint64_t k96, k64;   // x^96, x^64 mod P': 128 -> 64 bits
    uint64_t mu, poly;   // floor(x^64 / P'), P'
};

struct LteCrcTables {
    uint32_t crc24a[8][256]; ///< byte-reversed remainders, slicing tables 0..7
    uint32_t crc24b[8][256];
    uint32_t crc24c[8][256];
    uint32_t crc16x[8][256]; ///< the same for g16(x)·x^8
    uint32_t crc11x[8][256]; ///< the same for g11(x)·x^13
    uint16_t crc16[256];     ///< natural bit order
    uint16_t crc11[256];
    uint8_t crc8[256];
    uint8_t crc6[256];
    ClmulKeys k24a, k24b, k24c, k16, k11;
    bool clmul; ///< fold with PCLMULQDQ
};

LteCrcTables crc_tables;

inline uint32_t
bswap24(uint32_t v)
{
    return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16);
}

// Entry b = b(x) * x^L mod g(x), with b's bit 7 as the coefficient of x^7.
template <typename T>
void
crc_table_build(T *tab, uint32_t poly, int l)
{
    const uint32_t top = 1u << l, mask = top - 1;
    tab[0] = 0;
    tab[1] = (T)(poly & mask);
    for (int b = 2; b < 256; b++) {
        if (b & 1) {
            tab[b] = (T)(tab[b - 1] ^ tab[1]);
        } else {
            uint32_t v = (uint32_t)tab[b / 2] << 1;
            if (v & top)
                v ^= poly;
            tab[b] = (T)(v & mask);
        }
    }
}

void
crc24_tables_build(uint32_t (*t)[256], uint32_t poly)
{
    uint32_t nat[256];
    crc_table_build(nat, poly, 24);
    for (int b = 0; b < 256; b++)
        t[0][b] = bswap24(nat[b]);
    for (int k = 1; k < 8; k++)
        for (int b = 0; b < 256; b++)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
}

// x^e mod p, p of degree 32 given with its x^32 term.
uint64_t
xpow_mod(int e, uint64_t p)
{
    uint64_t r = 1;
    for (int i = 0; i < e; i++) {
        r <<= 1;
        if (r >> 32)
            r ^= p;
    }
    return r;
}

void
clmul_keys_build(ClmulKeys *k, uint32_t poly, int l)
{
    const uint64_t p = (uint64_t)poly << (32 - l);
    k->poly = p;
    k->k512 = xpow_mod(512, p);
    k->k576 = xpow_mod(576, p);
    k->k128 = xpow_mod(128, p);
    k->k192 = xpow_mod(192, p);
    k->k96 = xpow_mod(96, p);
    k->k64 = xpow_mod(64, p);
    // floor(x^64 / p) by long division, quotient bit i for the term x^(32+i).
    unsigned __int128 rem = (unsigned __int128)1 << 64;
    uint64_t q = 0;
    for (int i = 32; i >= 0; i--)
        if ((uint64_t)(rem >> (32 + i)) & 1) {
            q |= 1ull << i;
            rem ^= (unsigned __int128)p << i;
        }
    k->mu = q;
}

// Whole bytes of a 24-bit CRC; takes and returns the natural-order register.
uint32_t
crc24_bytes(const uint32_t (*t)[256], const uint8_t *p, size_t len, uint32_t init)
{
    uint32_t r = bswap24(init & 0xFFFFFF);
    const uint8_t *end = p + len;
    while (p < end && ((uintptr_t)p & 3))
        r = (r >> 8) ^ t[0][(r & 0xFF) ^ *p++];
    while (end - p >= 8) {
        uint32_t w0, w1;
        memcpy(&w0, p, 4); // little-endian: the first byte lands in the lowest
        memcpy(&w1, p + 4, 4);
        r ^= w0;
        r = t[7][r & 0xFF] ^ t[6][(r >> 8) & 0xFF] ^ t[5][(r >> 16) & 0xFF] ^ t[4][r >> 24] ^
            t[3][w1 & 0xFF] ^ t[2][(w1 >> 8) & 0xFF] ^ t[1][(w1 >> 16) & 0xFF] ^ t[0][w1 >> 24];
        p += 8;
    }
    while (p < end)
        r = (r >> 8) ^ t[0][(r & 0xFF) ^ *p++];
    return bswap24(r);
}

CRC_CLMUL_TARGET inline __m128i
fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

CRC_CLMUL_TARGET inline __m128i
load_be(const uint8_t *p)
{
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), rev);
}

// The 32-bit CRC with P' of the register state c (the CRC of everything
// before p) followed by n bytes at p, n a non-zero multiple of 16. Bit i of a
// 128-bit lane is the coefficient of x^i, the first data bit the highest.
CRC_CLMUL_TARGET uint32_t
crc_clmul(const ClmulKeys &k, const uint8_t *p, size_t n, uint32_t c)
{
    const __m128i k1 = _mm_set_epi64x((long long)k.k192, (long long)k.k128);
    __m128i x0 = _mm_xor_si128(load_be(p), _mm_set_epi32((int)c, 0, 0, 0));
    p += 16;
    n -= 16;
    if (n >= 48) {
        const __m128i k4 = _mm_set_epi64x((long long)k.k576, (long long)k.k512);
        __m128i x1 = load_be(p), x2 = load_be(p + 16), x3 = load_be(p + 32);
        p += 48;
        n -= 48;
        for (; n >= 64; n -= 64, p += 64) {
            x0 = _mm_xor_si128(fold(x0, k4), load_be(p));
            x1 = _mm_xor_si128(fold(x1, k4), load_be(p + 16));
            x2 = _mm_xor_si128(fold(x2, k4), load_be(p + 32));
            x3 = _mm_xor_si128(fold(x3, k4), load_be(p + 48));
        }
        x0 = _mm_xor_si128(fold(x0, k1), x1);
        x0 = _mm_xor_si128(fold(x0, k1), x2);
        x0 = _mm_xor_si128(fold(x0, k1), x3);
    }
    for (; n >= 16; n -= 16, p += 16)
        x0 = _mm_xor_si128(fold(x0, k1), load_be(p));
    // x0·x^32 mod P': 128 -> 96 -> 64 bits, then Barrett.
    const __m128i kr = _mm_set_epi64x((long long)k.k64, (long long)k.k96);
    __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(x0, kr, 0x01),
                              _mm_slli_si128(_mm_move_epi64(x0), 4));
    t = _mm_xor_si128(_mm_clmulepi64_si128(_mm_srli_si128(t, 8), kr, 0x10), _mm_move_epi64(t));
    const __m128i kb = _mm_set_epi64x((long long)k.poly, (long long)k.mu);
    __m128i q = _mm_clmulepi64_si128(_mm_srli_epi64(t, 32), kb, 0x00);
    q = _mm_clmulepi64_si128(_mm_srli_epi64(q, 32), kb, 0x10);
    return (uint32_t)_mm_cvtsi128_si32(_mm_xor_si128(t, q));
}

// Whole bytes of a 24-bit (or 24-bit-scaled) CRC, natural-order register in
// and out: the bytes before the last whole 16-byte blocks by table, the
// blocks by folding.
uint32_t
crc24_long(const uint32_t (*t)[256], const ClmulKeys &k, const uint8_t *p, size_t len,
           uint32_t init)
{
    if (!crc_tables.clmul || len < 16)
        return crc24_bytes(t, p, len, init);
    const size_t head = len & 15;
    const uint32_t c = crc24_bytes(t, p, head, init);
    return crc_clmul(k, p + head, len - head, c << 8) >> 8;
}

} // namespace

void
lte_crc_init(void)
{
    crc24_tables_build(crc_tables.crc24a, LTE_CRC24A_POLY);
    crc24_tables_build(crc_tables.crc24b, LTE_CRC24B_POLY);
    crc_table_build(crc_tables.crc8, LTE_CRC8_POLY, 8);
    crc24_tables_build(crc_tables.crc24c, LTE_CRC24C_POLY);
    crc_table_build(crc_tables.crc11, LTE_CRC11_POLY, 11);
    crc_table_build(crc_tables.crc6, LTE_CRC6_POLY, 6);
    crc_table_build(crc_tables.crc16, LTE_CRC16_POLY, 16);
    crc24_tables_build(crc_tables.crc16x, LTE_CRC16_POLY << 8);
    crc24_tables_build(crc_tables.crc11x, LTE_CRC11_POLY << 13);
    clmul_keys_build(&crc_tables.k24a, LTE_CRC24A_POLY, 24);
    clmul_keys_build(&crc_tables.k24b, LTE_CRC24B_POLY, 24);
    clmul_keys_build(&crc_tables.k24c, LTE_CRC24C_POLY, 24);
    clmul_keys_build(&crc_tables.k16, LTE_CRC16_POLY, 16);
    clmul_keys_build(&crc_tables.k11, LTE_CRC11_POLY, 11);
#if defined(__PCLMUL__)
    crc_tables.clmul = true;
#else
    crc_tables.clmul = (phy_lib_cpu_flags() & TVK_CPU_PCLMULQDQ) != 0;
#endif
}

uint32_t
lte_crc24a(const uint8_t *data, int len)
{
    return len > 0 ? crc24_long(crc_tables.crc24a, crc_tables.k24a, data, (size_t)len, 0) : 0;
}

uint32_t
lte_crc24b(const uint8_t *data, int len)
{
    return len > 0 ? crc24_long(crc_tables.crc24b, crc_tables.k24b, data, (size_t)len, 0) : 0;
}

uint32_t
lte_crc24c(const uint8_t *data, int len_bits, uint32_t init)
{
    if (len_bits <= 0)
        return init & 0xFFFFFF;
    uint32_t d = crc24_long(crc_tables.crc24c, crc_tables.k24c, data, (size_t)(len_bits >> 3), init);
    const int c = len_bits & 7;
    if (c) {
        const uint32_t x = data[len_bits >> 3];
        const uint32_t v = ((x >> (8 - c)) ^ (d >> (24 - c))) & ((1u << c) - 1);
        d = ((d << c) ^ bswap24(crc_tables.crc24c[0][v])) & 0xFFFFFF;
    }
    return d;
}

namespace
{

// Short CRC-16 inputs: the register's top eight bits index the table.
uint32_t
crc_short(const uint16_t *t, int l, const uint8_t *data, int len_bits)
{
    if (len_bits <= 0)
        return 0;
    const uint32_t mask = (1u << l) - 1;
    const int nbytes = len_bits >> 3, c = len_bits & 7;
    uint32_t r = 0;
    for (int i = 0; i < nbytes; i++)
        r = ((r << 8) ^ t[((r >> (l - 8)) & 0xFF) ^ data[i]]) & mask;
    if (c) {
        const uint32_t x = data[nbytes];
        r = ((r << c) ^ t[((x >> (8 - c)) ^ (r >> (l - c))) & ((1u << c) - 1)]) & mask;
    }
    return r;
}

} // namespace

uint32_t
lte_crc16(const uint8_t *data, int len_bits)
{
    if (len_bits < 8 * 16)
        return crc_short(crc_tables.crc16, 16, data, len_bits);
    const int nbytes = len_bits >> 3, c = len_bits & 7;
    uint32_t r = crc24_long(crc_tables.crc16x, crc_tables.k16, data, (size_t)nbytes, 0) >> 8;
    if (c) {
        const uint32_t x = data[nbytes];
        r = ((r << c) ^ crc_tables.crc16[((x >> (8 - c)) ^ (r >> (16 - c))) & ((1u << c) - 1)]) &
            0xFFFF;
    }
    return r;
}

// The whole bytes through the 24-bit machinery with g11(x)·x^13 (eight bytes
// per table step, folding from 16 bytes on), the last bits by the short table.
uint32_t
lte_crc11(const uint8_t *data, int len_bits)
{
    if (len_bits <= 0)
        return 0;
    const int nbytes = len_bits >> 3, c = len_bits & 7;
    uint32_t r = 0;
    if (nbytes)
        r = crc24_long(crc_tables.crc11x, crc_tables.k11, data, (size_t)nbytes, 0) >> 13;
    if (c) {
        const uint32_t x = data[nbytes];
        r = ((r << c) ^ crc_tables.crc11[((x >> (8 - c)) ^ (r >> (11 - c))) & ((1u << c) - 1)]) &
            0x7FF;
    }
    return r;
}

uint32_t
lte_crc8(const uint8_t *data, int len_bits)
{
    if (len_bits <= 0)
        return 0;
    const uint8_t *t = crc_tables.crc8;
    const int nbytes = len_bits >> 3, c = len_bits & 7;
    uint32_t r = 0;
    for (int i = 0; i < nbytes; i++)
        r = t[r ^ data[i]];
    if (c) {
        const uint32_t x = data[nbytes];
        r = ((r << c) & 0xFF) ^ t[((r >> (8 - c)) ^ (x >> (8 - c))) & ((1u << c) - 1)];
    }
    return r;
}

uint32_t
lte_crc6(const uint8_t *data, int len_bits)
{
    if (len_bits <= 0)
        return 0;
    const uint8_t *t = crc_tables.crc6;
    const int nbytes = len_bits >> 3, c = len_bits & 7;
    uint32_t r = 0;
    for (int i = 0; i < nbytes; i++)
        r = t[(data[i] ^ (r << 2)) & 0xFF];
    if (c) {
        const uint32_t x = data[nbytes];
        const uint32_t idx = c <= 6 ? (x >> (8 - c)) ^ (r >> (6 - c)) : (x >> 1) ^ (r << 1);
        r = ((r << c) ^ t[idx & ((1u << c) - 1)]) & 0x3F;
    }
    return r;
}
