// Bit packing and soft-bit kernels against their scalar references, over the
// lengths around the vector width and at misaligned addresses.
#include "libltephy/bits.h"

#include "kernels_ref.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

const int LENGTHS[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 97, 257};

template <typename T>
std::vector<T>
random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<T> v(n);
    for (auto &x : v)
        x = (T)rng();
    return v;
}

TEST(Bits, UnpackAndTransposeMatchReference)
{
    std::mt19937 rng(1);
    for (int off = 0; off < 3; off++)
        for (int n : LENGTHS) {
            const int stride = n + 5;
            auto src = random_bytes<uint8_t>(rng, 8 * stride + off);
            std::vector<uint8_t> a(8 * n + off + 1, 0xEE), b(8 * n + off + 1, 0xEE);
            lte_unpack_bits(a.data() + off, src.data() + off, n);
            lte_unpack_bits_ref(b.data() + off, src.data() + off, n);
            ASSERT_EQ(a, b) << "unpack n=" << n;
            lte_unpack_bits_mask(a.data() + off, src.data() + off, n);
            lte_unpack_bits_mask_ref(b.data() + off, src.data() + off, n);
            ASSERT_EQ(a, b) << "unpack mask n=" << n;
            for (int s = 1; s <= 8; s++) {
                lte_bit_transpose(a.data() + off, src.data() + off, stride, n, s);
                lte_bit_transpose_ref(b.data() + off, src.data() + off, stride, n, s);
                ASSERT_EQ(a, b) << "transpose n=" << n << " streams " << s;
            }
        }
    // One stream is a plain unpack.
    const uint8_t x[2] = {0xA5, 0x01};
    uint8_t t[16], u[16];
    lte_bit_transpose(t, x, 2, 2, 1);
    lte_unpack_bits(u, x, 2);
    EXPECT_EQ(0, memcmp(t, u, 16));
    EXPECT_EQ(u[0], 1);
    EXPECT_EQ(u[1], 0);
    EXPECT_EQ(u[15], 1);
}

TEST(Bits, BitSliceExtractMatchesReference)
{
    std::mt19937 rng(6);
    for (int off = 0; off < 3; off++)
        for (int n : LENGTHS) {
            auto src = random_bytes<uint8_t>(rng, n + off);
            for (int plane = 0; plane < 8; plane++) {
                std::vector<uint8_t> a(n + off + 1, 0xEE), b(a);
                lte_bit_slice_extract(a.data() + off, src.data() + off, n, plane);
                lte_bit_slice_extract_ref(b.data() + off, src.data() + off, n, plane);
                ASSERT_EQ(a, b) << n << " plane " << plane;
            }
        }
    const uint8_t x[2] = {0x80, 0x7F};
    uint8_t y[2];
    lte_bit_slice_extract(y, x, 2, 7);
    EXPECT_EQ(y[0], 1);
    EXPECT_EQ(y[1], 0);
}

TEST(BitsDeathTest, TransposeRejectsStreamCount)
{
    uint8_t d[8], s[1] = {};
    EXPECT_DEATH(lte_bit_transpose(d, s, 1, 1, 9), "nstreams");
    EXPECT_DEATH(lte_bit_transpose(d, s, 1, 1, 0), "nstreams");
}

TEST(Bits, PackRoundTripsAndFillsPartialByte)
{
    std::mt19937 rng(2);
    for (int off = 0; off < 3; off++)
        for (int n : {0, 1, 7, 8, 9, 13, 15, 16, 17, 24, 31, 32, 33, 100, 257}) {
            std::vector<uint8_t> bits(n + off);
            for (auto &b : bits)
                b = rng() & 1;
            std::vector<uint8_t> a((n + 7) / 8 + 1, 0xEE), b(a);
            lte_pack_bits(a.data(), bits.data() + off, n);
            lte_pack_bits_ref(b.data(), bits.data() + off, n);
            ASSERT_EQ(a, b) << n;
            if (n % 8 == 0) {
                std::vector<uint8_t> back(n);
                lte_unpack_bits(back.data(), a.data(), n / 8);
                ASSERT_TRUE(std::equal(back.begin(), back.end(), bits.begin() + off));
            }
            // In place.
            std::vector<uint8_t> in(bits.begin() + off, bits.end());
            in.resize(std::max<size_t>(in.size(), 1));
            lte_pack_bits(in.data(), in.data(), n);
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + (n + 7) / 8, in.begin())) << n;
        }
    // 13 bits: the second byte holds five bits at the top.
    const uint8_t thirteen[13] = {1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1};
    uint8_t out[2];
    lte_pack_bits(out, thirteen, 13);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xD8);
}

TEST(Bits, CountBitErrors)
{
    std::mt19937 rng(3);
    for (int off = 0; off < 3; off++)
        for (int n : LENGTHS) {
            auto soft = random_bytes<int8_t>(rng, n + off);
            std::vector<uint8_t> ref(n + off);
            for (size_t i = 0; i < soft.size(); i++) {
                ref[i] = rng() & 1;
                if (rng() % 4 == 0)
                    soft[i] = 0;
            }
            EXPECT_EQ(lte_count_bit_errors(soft.data() + off, ref.data() + off, n),
                      lte_count_bit_errors_ref(soft.data() + off, ref.data() + off, n));
            EXPECT_EQ(lte_count_bit_errors_nonzero(soft.data() + off, ref.data() + off, n),
                      lte_count_bit_errors_nonzero_ref(soft.data() + off, ref.data() + off, n));
        }
    // A zero soft value decides 1: wrong against 0, right against 1, and not
    // counted by the non-zero variant.
    const int8_t zero[2] = {0, 0};
    const uint8_t ref01[2] = {0, 1};
    EXPECT_EQ(lte_count_bit_errors(zero, ref01, 2), 1);
    EXPECT_EQ(lte_count_bit_errors_nonzero(zero, ref01, 2), 0);
    EXPECT_EQ(lte_count_bit_errors(zero, ref01, -1), 0);
}

TEST(Bits, SoftArithmeticMatchesReference)
{
    std::mt19937 rng(4);
    for (int off = 0; off < 3; off++)
        for (int n : LENGTHS) {
            auto x = random_bytes<int8_t>(rng, n + off + 1);
            auto y = random_bytes<int8_t>(rng, n + off + 1);
            auto bits = random_bytes<uint8_t>(rng, n + off + 1);
            for (auto &b : bits)
                b &= 1;
            for (auto [lo, hi] : {std::pair{-7, 7}, std::pair{-28, 28}, std::pair{5, -5},
                                  std::pair{-300, 300}, std::pair{0, 0}}) {
                auto a = y, b = y;
                llr_clamp(a.data() + off, x.data() + off, n, lo, hi);
                llr_clamp_ref(b.data() + off, x.data() + off, n, lo, hi);
                ASSERT_EQ(a, b) << "clamp n=" << n << " " << lo << ".." << hi;
            }
            auto a = y, b = y;
            llr_add_sat(a.data() + off, x.data() + off, n);
            llr_add_sat_ref(b.data() + off, x.data() + off, n);
            ASSERT_EQ(a, b) << "add n=" << n;
            a = y, b = y;
            llr_sub_sat(a.data() + off, x.data() + off, n);
            llr_sub_sat_ref(b.data() + off, x.data() + off, n);
            ASSERT_EQ(a, b) << "sub n=" << n;
            a = y, b = y;
            llr_negate_by_bits(a.data() + off, x.data() + off, bits.data() + off, n);
            llr_negate_by_bits_ref(b.data() + off, x.data() + off, bits.data() + off, n);
            ASSERT_EQ(a, b) << "negate n=" << n;
        }
}

TEST(Bits, SoftArithmeticEdgeValues)
{
    int8_t v[4] = {-128, 127, 3, -3};
    llr_clamp(v, v, 4, -7, 7);
    EXPECT_EQ(v[0], -7);
    EXPECT_EQ(v[1], 7);
    EXPECT_EQ(v[2], 3);
    int8_t w[2] = {-128, 127};
    llr_clamp(w, w, 2, 9, 2);
    EXPECT_EQ(w[0], 2);
    EXPECT_EQ(w[1], 2);

    int8_t a[2] = {100, -100}, b[2] = {100, -100};
    llr_add_sat(a, b, 2);
    EXPECT_EQ(a[0], 127);
    EXPECT_EQ(a[1], -128);
    int8_t c[1] = {-100}, d[1] = {100};
    llr_sub_sat(c, d, 1);
    EXPECT_EQ(c[0], -128);

    const int8_t s[3] = {-128, 127, 0};
    const uint8_t one[3] = {1, 1, 1};
    int8_t r[3];
    llr_negate_by_bits(r, s, one, 3);
    EXPECT_EQ(r[0], -128);
    EXPECT_EQ(r[1], -127);
    EXPECT_EQ(r[2], 0);
}

TEST(Bits, CircularOperations)
{
    std::mt19937 rng(5);
    for (int len : {1, 5, 16, 37})
        for (int pos : {0, 1, len - 1})
            for (int n : {0, 1, len - 1, len, len + 1, 3 * len + 2}) {
                auto buf = random_bytes<int8_t>(rng, len);
                auto src = random_bytes<int8_t>(rng, std::max(n, 1));
                auto want = buf;
                for (int t = 0; t < n; t++) {
                    int8_t &e = want[(pos + t) % len];
                    e = (int8_t)std::clamp(e + src[t], -128, 127);
                }
                auto got = buf;
                llr_add_circ(got.data(), len, pos, src.data(), n);
                ASSERT_EQ(got, want) << len << " " << pos << " " << n;

                std::vector<uint8_t> rd(n + 1, 0xEE);
                circ_buf_read(rd.data(), (const uint8_t *)buf.data(), pos, len, n);
                for (int t = 0; t < n; t++)
                    ASSERT_EQ((int8_t)rd[t], buf[(pos + t) % len]);
                ASSERT_EQ(rd[n], 0xEE);

                std::vector<uint8_t> wr(buf.begin(), buf.end()), wwant(wr);
                for (int t = 0; t < n; t++)
                    wwant[(pos + t) % len] = (uint8_t)src[t];
                circ_buf_write(wr.data(), pos, len, (const uint8_t *)src.data(), n);
                ASSERT_EQ(wr, wwant);
            }
    // A zero-length buffer is left alone.
    int8_t one = 1;
    llr_add_circ(&one, 0, 0, &one, 1);
    EXPECT_EQ(one, 1);
}

} // namespace
