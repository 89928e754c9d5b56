// ZUC keystream generator (TS 35.222), 128-EEA3 and 128-EIA3 (TS 35.221).
#include "l2/zuc.h"

#include "security/byte_order.h"

namespace
{

// S-box S0 (ZUC specification 3.4.1, table 3.1).
// clang-format off
constexpr uint8_t ZUC_S0[256] = {
    0x3e, 0x72, 0x5b, 0x47, 0xca, 0xe0, 0x00, 0x33, 0x04, 0xd1, 0x54, 0x98, 0x09, 0xb9, 0x6d, 0xcb,
    0x7b, 0x1b, 0xf9, 0x32, 0xaf, 0x9d, 0x6a, 0xa5, 0xb8, 0x2d, 0xfc, 0x1d, 0x08, 0x53, 0x03, 0x90,
    0x4d, 0x4e, 0x84, 0x99, 0xe4, 0xce, 0xd9, 0x91, 0xdd, 0xb6, 0x85, 0x48, 0x8b, 0x29, 0x6e, 0xac,
    0xcd, 0xc1, 0xf8, 0x1e, 0x73, 0x43, 0x69, 0xc6, 0xb5, 0xbd, 0xfd, 0x39, 0x63, 0x20, 0xd4, 0x38,
    0x76, 0x7d, 0xb2, 0xa7, 0xcf, 0xed, 0x57, 0xc5, 0xf3, 0x2c, 0xbb, 0x14, 0x21, 0x06, 0x55, 0x9b,
    0xe3, 0xef, 0x5e, 0x31, 0x4f, 0x7f, 0x5a, 0xa4, 0x0d, 0x82, 0x51, 0x49, 0x5f, 0xba, 0x58, 0x1c,
    0x4a, 0x16, 0xd5, 0x17, 0xa8, 0x92, 0x24, 0x1f, 0x8c, 0xff, 0xd8, 0xae, 0x2e, 0x01, 0xd3, 0xad,
    0x3b, 0x4b, 0xda, 0x46, 0xeb, 0xc9, 0xde, 0x9a, 0x8f, 0x87, 0xd7, 0x3a, 0x80, 0x6f, 0x2f, 0xc8,
    0xb1, 0xb4, 0x37, 0xf7, 0x0a, 0x22, 0x13, 0x28, 0x7c, 0xcc, 0x3c, 0x89, 0xc7, 0xc3, 0x96, 0x56,
    0x07, 0xbf, 0x7e, 0xf0, 0x0b, 0x2b, 0x97, 0x52, 0x35, 0x41, 0x79, 0x61, 0xa6, 0x4c, 0x10, 0xfe,
    0xbc, 0x26, 0x95, 0x88, 0x8a, 0xb0, 0xa3, 0xfb, 0xc0, 0x18, 0x94, 0xf2, 0xe1, 0xe5, 0xe9, 0x5d,
    0xd0, 0xdc, 0x11, 0x66, 0x64, 0x5c, 0xec, 0x59, 0x42, 0x75, 0x12, 0xf5, 0x74, 0x9c, 0xaa, 0x23,
    0x0e, 0x86, 0xab, 0xbe, 0x2a, 0x02, 0xe7, 0x67, 0xe6, 0x44, 0xa2, 0x6c, 0xc2, 0x93, 0x9f, 0xf1,
    0xf6, 0xfa, 0x36, 0xd2, 0x50, 0x68, 0x9e, 0x62, 0x71, 0x15, 0x3d, 0xd6, 0x40, 0xc4, 0xe2, 0x0f,
    0x8e, 0x83, 0x77, 0x6b, 0x25, 0x05, 0x3f, 0x0c, 0x30, 0xea, 0x70, 0xb7, 0xa1, 0xe8, 0xa9, 0x65,
    0x8d, 0x27, 0x1a, 0xdb, 0x81, 0xb3, 0xa0, 0xf4, 0x45, 0x7a, 0x19, 0xdf, 0xee, 0x78, 0x34, 0x60,
};
// clang-format on

// S-box S1 (ZUC specification 3.4.1, table 3.2).
// clang-format off
constexpr uint8_t ZUC_S1[256] = {
    0x55, 0xc2, 0x63, 0x71, 0x3b, 0xc8, 0x47, 0x86, 0x9f, 0x3c, 0xda, 0x5b, 0x29, 0xaa, 0xfd, 0x77,
    0x8c, 0xc5, 0x94, 0x0c, 0xa6, 0x1a, 0x13, 0x00, 0xe3, 0xa8, 0x16, 0x72, 0x40, 0xf9, 0xf8, 0x42,
    0x44, 0x26, 0x68, 0x96, 0x81, 0xd9, 0x45, 0x3e, 0x10, 0x76, 0xc6, 0xa7, 0x8b, 0x39, 0x43, 0xe1,
    0x3a, 0xb5, 0x56, 0x2a, 0xc0, 0x6d, 0xb3, 0x05, 0x22, 0x66, 0xbf, 0xdc, 0x0b, 0xfa, 0x62, 0x48,
    0xdd, 0x20, 0x11, 0x06, 0x36, 0xc9, 0xc1, 0xcf, 0xf6, 0x27, 0x52, 0xbb, 0x69, 0xf5, 0xd4, 0x87,
    0x7f, 0x84, 0x4c, 0xd2, 0x9c, 0x57, 0xa4, 0xbc, 0x4f, 0x9a, 0xdf, 0xfe, 0xd6, 0x8d, 0x7a, 0xeb,
    0x2b, 0x53, 0xd8, 0x5c, 0xa1, 0x14, 0x17, 0xfb, 0x23, 0xd5, 0x7d, 0x30, 0x67, 0x73, 0x08, 0x09,
    0xee, 0xb7, 0x70, 0x3f, 0x61, 0xb2, 0x19, 0x8e, 0x4e, 0xe5, 0x4b, 0x93, 0x8f, 0x5d, 0xdb, 0xa9,
    0xad, 0xf1, 0xae, 0x2e, 0xcb, 0x0d, 0xfc, 0xf4, 0x2d, 0x46, 0x6e, 0x1d, 0x97, 0xe8, 0xd1, 0xe9,
    0x4d, 0x37, 0xa5, 0x75, 0x5e, 0x83, 0x9e, 0xab, 0x82, 0x9d, 0xb9, 0x1c, 0xe0, 0xcd, 0x49, 0x89,
    0x01, 0xb6, 0xbd, 0x58, 0x24, 0xa2, 0x5f, 0x38, 0x78, 0x99, 0x15, 0x90, 0x50, 0xb8, 0x95, 0xe4,
    0xd0, 0x91, 0xc7, 0xce, 0xed, 0x0f, 0xb4, 0x6f, 0xa0, 0xcc, 0xf0, 0x02, 0x4a, 0x79, 0xc3, 0xde,
    0xa3, 0xef, 0xea, 0x51, 0xe6, 0x6b, 0x18, 0xec, 0x1b, 0x2c, 0x80, 0xf7, 0x74, 0xe7, 0xff, 0x21,
    0x5a, 0x6a, 0x54, 0x1e, 0x41, 0x31, 0x92, 0x35, 0xc4, 0x33, 0x07, 0x0a, 0xba, 0x7e, 0x0e, 0x34,
    0x88, 0xb1, 0x98, 0x7c, 0xf3, 0x3d, 0x60, 0x6c, 0x7b, 0xca, 0xd3, 0x1f, 0x32, 0x65, 0x04, 0x28,
    0x64, 0xbe, 0x85, 0x9b, 0x2f, 0x59, 0x8a, 0xd7, 0xb0, 0x25, 0xac, 0xaf, 0x12, 0x03, 0xe2, 0xf2,
};
// clang-format on

// Key-loading constants d0..d15 (ZUC specification 3.5), 15 bits each.
constexpr uint32_t ZUC_D[16] = {0x44d7, 0x26bc, 0x626b, 0x135e, 0x5789, 0x35e2, 0x7135, 0x09af,
                                0x4d78, 0x2f13, 0x6bc4, 0x1af1, 0x5e26, 0x3c4d, 0x789a, 0x47ac};

// The S-boxes placed where the 32-bit S transformation uses them: S0 on
// bytes 3 and 1 (from the least significant), S1 on bytes 2 and 0.
struct ZucTables {
    uint8_t s1_b0[256];
    uint32_t s1_b2[256];
    uint32_t s0_b1[256];
    uint32_t s0_b3[256];
};

constexpr ZucTables
zuc_make_tables()
{
    ZucTables t{};
    for (int i = 0; i < 256; i++) {
        t.s1_b0[i] = ZUC_S1[i];
        t.s1_b2[i] = (uint32_t)ZUC_S1[i] << 16;
        t.s0_b1[i] = (uint32_t)ZUC_S0[i] << 8;
        t.s0_b3[i] = (uint32_t)ZUC_S0[i] << 24;
    }
    return t;
}

constexpr ZucTables T = zuc_make_tables();

// Examples of the ZUC specification.
static_assert(ZUC_S0[0x12] == 0xf9 && ZUC_S1[0x34] == 0xc0);

constexpr uint32_t ZUC_P = 0x7fffffffu; // 2^31 - 1

inline uint32_t
zuc_s(uint32_t x)
{
    return T.s0_b3[x >> 24] | T.s1_b2[(x >> 16) & 0xff] | T.s0_b1[(x >> 8) & 0xff] |
           T.s1_b0[x & 0xff];
}

inline uint32_t
rotl32(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

inline uint32_t
zuc_l1(uint32_t x)
{
    return x ^ rotl32(x, 2) ^ rotl32(x, 10) ^ rotl32(x, 18) ^ rotl32(x, 24);
}

inline uint32_t
zuc_l2(uint32_t x)
{
    return x ^ rotl32(x, 8) ^ rotl32(x, 14) ^ rotl32(x, 22) ^ rotl32(x, 30);
}

// Addition modulo 2^31 - 1 of two 31-bit values.
inline uint32_t
add31(uint32_t a, uint32_t b)
{
    const uint32_t c = a + b;
    return (c & ZUC_P) + (c >> 31);
}

// s16 of the LFSR feedback (ZUC specification 3.2), before the
// initialisation-mode input. A multiplication by 2^k modulo 2^31 - 1 is a
// plain shift in 64 bits; the sum of the six terms (below 2^55) is folded
// three times, which leaves a value in [0, 2^31 - 1] of the same residue
// as the chain of additions modulo 2^31 - 1 (0 and 2^31 - 1 both stand for
// 0, and the push stores 2^31 - 1 for either).
inline uint32_t
zuc_feedback_sum(uint64_t s0, uint64_t s4, uint64_t s10, uint64_t s13, uint64_t s15)
{
    uint64_t v = s0 + (s0 << 8) + (s4 << 20) + (s10 << 21) + (s13 << 17) + (s15 << 15);
    v = (v & ZUC_P) + (v >> 31);
    v = (v & ZUC_P) + (v >> 31);
    return (uint32_t)((v & ZUC_P) + (v >> 31));
}

inline uint32_t
zuc_lfsr_feedback(const uint32_t *s)
{
    return zuc_feedback_sum(s[0], s[4], s[10], s[13], s[15]);
}

// The same over a ring of 16 cells in which cell k sits at s[(i + k) & 15].
inline uint32_t
zuc_lfsr_feedback_ring(const uint32_t *s, int i)
{
    return zuc_feedback_sum(s[i & 15], s[(i + 4) & 15], s[(i + 10) & 15], s[(i + 13) & 15],
                            s[(i + 15) & 15]);
}

inline void
zuc_lfsr_push(ZucState *st, uint32_t v)
{
    if (v == 0)
        v = ZUC_P;
    // The cell leaving (s0) sits at head and head + 16; the new s15 takes both.
    st->lfsr[st->head] = v;
    st->lfsr[st->head + 16] = v;
    st->head = (st->head + 1) & 15;
}

struct ZucX {
    uint32_t x0, x1, x2, x3;
};

inline ZucX
zuc_bit_reorganisation(const uint32_t *s)
{
    return {((s[15] & 0x7fff8000u) << 1) | (s[14] & 0xffff),
            ((s[11] & 0xffff) << 16) | (s[9] >> 15), ((s[7] & 0xffff) << 16) | (s[5] >> 15),
            ((s[2] & 0xffff) << 16) | (s[0] >> 15)};
}

inline uint32_t
zuc_f(ZucState *st, const ZucX &x)
{
    const uint32_t w = (x.x0 ^ st->r1) + st->r2;
    const uint32_t w1 = st->r1 + x.x1;
    const uint32_t w2 = st->r2 ^ x.x2;
    st->r1 = zuc_s(zuc_l1((w1 << 16) | (w2 >> 16)));
    st->r2 = zuc_s(zuc_l2((w2 << 16) | (w1 >> 16)));
    return w;
}

} // namespace

void
zuc_init(const uint8_t key[16], const uint8_t iv[16], ZucState *st)
{
    for (int i = 0; i < 16; i++) {
        const uint32_t c = (uint32_t)key[i] << 23 | ZUC_D[i] << 8 | iv[i];
        st->lfsr[i] = c;
        st->lfsr[i + 16] = c;
    }
    st->head = 0;
    st->r1 = st->r2 = 0;
    for (int i = 0; i < 32; i++) {
        const uint32_t *s = st->lfsr + st->head;
        const uint32_t w = zuc_f(st, zuc_bit_reorganisation(s));
        zuc_lfsr_push(st, add31(zuc_lfsr_feedback(s), w >> 1));
    }
    // First round of the working stage, its LFSR step deferred to zuc_gen_word().
    zuc_f(st, zuc_bit_reorganisation(st->lfsr + st->head));
}

uint32_t
zuc_gen_word(ZucState *st)
{
    zuc_lfsr_push(st, zuc_lfsr_feedback(st->lfsr + st->head));
    const ZucX x = zuc_bit_reorganisation(st->lfsr + st->head);
    return zuc_f(st, x) ^ x.x3;
}

namespace
{

// Sixteen keystream words, the same as sixteen calls of zuc_gen_word(): the
// window lives in a local ring whose positions are constants once the loop
// is unrolled, and goes back to the state at head 0.
void
zuc_gen_words16(ZucState *st, uint32_t out[16])
{
    uint32_t s[16];
    for (int k = 0; k < 16; k++)
        s[k] = st->lfsr[st->head + k];
    uint32_t r1 = st->r1, r2 = st->r2;
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
        const uint32_t f = zuc_lfsr_feedback_ring(s, i);
        s[i] = f == 0 ? ZUC_P : f;
        // Window after the step: cell k at s[(i + 1 + k) & 15].
        const uint32_t s0 = s[(i + 1) & 15], s2 = s[(i + 3) & 15], s5 = s[(i + 6) & 15];
        const uint32_t s7 = s[(i + 8) & 15], s9 = s[(i + 10) & 15], s11 = s[(i + 12) & 15];
        const uint32_t s14 = s[(i + 15) & 15], s15 = s[i & 15];
        const uint32_t x0 = ((s15 & 0x7fff8000u) << 1) | (s14 & 0xffff);
        const uint32_t x1 = ((s11 & 0xffff) << 16) | (s9 >> 15);
        const uint32_t x2 = ((s7 & 0xffff) << 16) | (s5 >> 15);
        const uint32_t x3 = ((s2 & 0xffff) << 16) | (s0 >> 15);
        const uint32_t w = (x0 ^ r1) + r2;
        const uint32_t w1 = r1 + x1;
        const uint32_t w2 = r2 ^ x2;
        r1 = zuc_s(zuc_l1((w1 << 16) | (w2 >> 16)));
        r2 = zuc_s(zuc_l2((w2 << 16) | (w1 >> 16)));
        out[i] = w ^ x3;
    }
    for (int k = 0; k < 16; k++)
        st->lfsr[k] = st->lfsr[k + 16] = s[k];
    st->head = 0;
    st->r1 = r1;
    st->r2 = r2;
}

void
zuc_eea3_iv(uint8_t iv[16], uint32_t count, uint32_t bearer, uint32_t direction)
{
    sec_store_be32(iv, count);
    iv[4] = (uint8_t)((bearer & 0x1f) << 3 | (direction & 1) << 2);
    iv[5] = iv[6] = iv[7] = 0;
    for (int i = 0; i < 8; i++)
        iv[8 + i] = iv[i];
}

// XOR over the message bits set in @p m (32 bits, bit 0 the most significant)
// of the keystream word starting at that bit of @p w: two bits per step.
inline uint32_t
zuc_eia3_chunk(uint32_t m, uint64_t w)
{
    const uint64_t tab[4] = {0, w << 1, w, w ^ (w << 1)};
    uint64_t acc = 0;
    for (int sh = 0; sh < 32; sh += 2)
        acc = (acc << 2) ^ tab[(m >> sh) & 3];
    return (uint32_t)(acc >> 32);
}

} // namespace

void
zuc_eea3(const uint8_t key[16], uint32_t count, uint32_t bearer, uint32_t direction,
         const uint8_t *src, uint32_t length, uint8_t *dst)
{
    uint8_t iv[16];
    zuc_eea3_iv(iv, count, bearer, direction);
    ZucState st;
    zuc_init(key, iv, &st);

    const uint32_t nbytes = (uint32_t)(((uint64_t)length + 7) / 8);
    uint32_t i = 0;
    for (; i + 64 <= nbytes; i += 64) {
        uint32_t ks[16];
        zuc_gen_words16(&st, ks);
        for (int k = 0; k < 16; k++)
            sec_store_be32(dst + i + 4 * k, sec_load_be32(src + i + 4 * k) ^ ks[k]);
    }
    for (; i + 4 <= nbytes; i += 4)
        sec_store_be32(dst + i, sec_load_be32(src + i) ^ zuc_gen_word(&st));
    if (i < nbytes)
        sec_xor_be32_partial(dst + i, src + i, zuc_gen_word(&st), nbytes - i);
    if (nbytes)
        dst[nbytes - 1] &= sec_last_byte_mask(length);
}

uint32_t
zuc_eia3(const uint8_t key[16], uint32_t count, uint32_t bearer, uint32_t direction,
         const uint8_t *msg, uint32_t length)
{
    uint8_t iv[16];
    const uint32_t d = direction & 1;
    sec_store_be32(iv, count);
    iv[4] = (uint8_t)((bearer & 0x1f) << 3);
    iv[5] = iv[6] = iv[7] = 0;
    iv[8] = iv[0] ^ (uint8_t)(d << 7);
    iv[9] = iv[1];
    iv[10] = iv[2];
    iv[11] = iv[3];
    iv[12] = iv[4];
    iv[13] = 0;
    iv[14] = (uint8_t)(d << 7);
    iv[15] = 0;
    ZucState st;
    zuc_init(key, iv, &st);

    uint32_t t = 0;
    uint32_t z = zuc_gen_word(&st); // keystream word at the current chunk
    const uint32_t nfull = length / 32, rem = length % 32;
    for (uint32_t c = 0; c < nfull; c++) {
        const uint32_t zn = zuc_gen_word(&st);
        t ^= zuc_eia3_chunk(sec_load_be32(msg + 4 * c), (uint64_t)z << 32 | zn);
        z = zn;
    }
    uint32_t z_at_length = z;
    if (rem) {
        const uint32_t zn = zuc_gen_word(&st);
        const uint64_t w = (uint64_t)z << 32 | zn;
        uint32_t m = sec_load_be32_partial(msg + 4 * nfull, (rem + 7) / 8);
        m &= ~0u << (32 - rem);
        t ^= zuc_eia3_chunk(m, w);
        z_at_length = (uint32_t)(w >> (32 - rem));
    }
    return t ^ z_at_length ^ zuc_gen_word(&st);
}
