// Table-driven CRCs of TS 36.212 5.1.1 and TS 38.212 5.1.
//
// The 24-bit CRCs run over whole transport and code blocks, so they use four
// tables (slicing by four) on a register held byte-reversed: the coefficients
// x^23..x^16 sit in its lowest byte, which lets a little-endian 32-bit load be
// XORed straight onto it. The short CRCs use one lookup per byte.
#include "libltephy/crc.h"

#include <stdint.h>
#include <string.h>

namespace
{

struct LteCrcTables {
    uint32_t crc24a[4][256]; ///< byte-reversed remainders, slicing tables 0..3
    uint32_t crc24b[4][256];
    uint32_t crc24c[4][256];
    uint16_t crc16[256]; ///< natural bit order
    uint16_t crc11[256];
    uint8_t crc8[256];
    uint8_t crc6[256];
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
    for (int k = 1; k < 4; k++)
        for (int b = 0; b < 256; b++)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
}

// Whole bytes of a 24-bit CRC; takes and returns the natural-order register.
uint32_t
crc24_bytes(const uint32_t (*t)[256], const uint8_t *p, int len, uint32_t init)
{
    uint32_t r = bswap24(init & 0xFFFFFF);
    if (len <= 0)
        return init & 0xFFFFFF;
    const uint8_t *end = p + len;
    while (p < end && ((uintptr_t)p & 3))
        r = (r >> 8) ^ t[0][(r & 0xFF) ^ *p++];
    while (end - p >= 4) {
        uint32_t w;
        memcpy(&w, p, 4); // little-endian: the first byte lands in the lowest
        r ^= w;
        r = t[3][r & 0xFF] ^ t[2][(r >> 8) & 0xFF] ^ t[1][(r >> 16) & 0xFF] ^ t[0][r >> 24];
        p += 4;
    }
    while (p < end)
        r = (r >> 8) ^ t[0][(r & 0xFF) ^ *p++];
    return bswap24(r);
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
}

uint32_t
lte_crc24a(const uint8_t *data, int len)
{
    return crc24_bytes(crc_tables.crc24a, data, len, 0);
}

uint32_t
lte_crc24b(const uint8_t *data, int len)
{
    return crc24_bytes(crc_tables.crc24b, data, len, 0);
}

uint32_t
lte_crc24c(const uint8_t *data, int len_bits, uint32_t init)
{
    if (len_bits <= 0)
        return init & 0xFFFFFF;
    uint32_t d = crc24_bytes(crc_tables.crc24c, data, len_bits >> 3, init);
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

// CRC-16 and CRC-11: the register's top eight bits index the table.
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
    return crc_short(crc_tables.crc16, 16, data, len_bits);
}

uint32_t
lte_crc11(const uint8_t *data, int len_bits)
{
    return crc_short(crc_tables.crc11, 11, data, len_bits);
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
