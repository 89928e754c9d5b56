// Turbo encoders and rate matching against literal TS 36.212 references.
#include "libltephy/turbo.h"

#include "coding_ref.h"
#include "test_util.h"

#include "libltephy/bits.h"
#include "libltephy/phy_lib.h"
#include "libltephy/turbo_rm.h"

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <vector>

namespace
{

using coding_ref::NULL_BIT;

class TurboTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

TEST_F(TurboTest, SizeTableMatchesStandard)
{
    const std::vector<int> sizes = coding_ref::turbo_sizes();
    ASSERT_EQ(sizes.size(), (size_t)LTE_TURBO_NB_SIZES);
    for (int i = 0; i < LTE_TURBO_NB_SIZES; i++) {
        EXPECT_EQ(lte_turbo_k[i], sizes[i]);
        EXPECT_EQ(lte_turbo_get_k_idx(sizes[i]), i);
        const uint16_t *pi = lte_turbo_get_perm(i);
        ASSERT_NE(pi, nullptr);
        const int k = sizes[i];
        std::vector<bool> seen(k);
        for (int j = 0; j < k; j++) {
            const int64_t want =
                    ((int64_t)lte_turbo_f1[i] * j + (int64_t)lte_turbo_f2[i] * j * j) % k;
            ASSERT_EQ(pi[j], want) << "K " << k << " i " << j;
            ASSERT_FALSE(seen[pi[j]]);
            seen[pi[j]] = true;
        }
    }
    EXPECT_EQ(lte_turbo_get_k_idx(41), -1);
    EXPECT_EQ(lte_turbo_get_perm(188), nullptr);
}

TEST_F(TurboTest, WindowTablesSplitTheInterleaver)
{
    int with = 0;
    for (int idx = 0; idx < LTE_TURBO_NB_SIZES; idx++) {
        const int k = lte_turbo_k[idx];
        const LteTurboWindows *w = lte_turbo_get_windows(idx);
        if (k % 16) {
            EXPECT_EQ(w, nullptr) << k;
            continue;
        }
        ASSERT_NE(w, nullptr) << k;
        with++;
        const int l = k / 16;
        ASSERT_EQ(w->L, l);
        const uint16_t *pi = lte_turbo_get_perm(idx);
        for (int x = 0; x < l; x++) {
            ASSERT_EQ(w->s_inv[w->s[x]], x);
            for (int ln = 0; ln < 16; ln++) {
                ASSERT_EQ(pi[x + ln * l], w->s[x] + l * w->lane[16 * x + ln]) << k;
                ASSERT_EQ(w->lane_inv[16 * w->s[x] + w->lane[16 * x + ln]], ln) << k;
            }
        }
    }
    EXPECT_GT(with, 100);
    EXPECT_EQ(lte_turbo_get_windows(-1), nullptr);
}

TEST_F(TurboTest, EmbeddedTablesEqualReferenceFiles)
{
    NORVEX_REQUIRE_DATA(qpp, "3gpp/lte_turbo_qpp.txt");
    std::istringstream in(norvex_test::read_file(qpp));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        int i, k, f1, f2;
        ls >> i >> k >> f1 >> f2;
        ASSERT_EQ(lte_turbo_k[i - 1], k);
        ASSERT_EQ(lte_turbo_f1[i - 1], f1);
        ASSERT_EQ(lte_turbo_f2[i - 1], f2);
        n++;
    }
    EXPECT_EQ(n, LTE_TURBO_NB_SIZES);

    NORVEX_REQUIRE_DATA(perm, "3gpp/lte_subblock_perm_turbo_32.txt");
    std::istringstream pin(norvex_test::read_file(perm));
    n = 0;
    while (std::getline(pin, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        int j, p;
        ls >> j >> p;
        EXPECT_EQ(lte_subblock_perm_turbo[j], p);
        n++;
    }
    EXPECT_EQ(n, 32);
}

std::vector<uint8_t>
bytes(const std::vector<int> &v)
{
    return std::vector<uint8_t>(v.begin(), v.end());
}

std::vector<int>
unpack(const std::vector<uint8_t> &packed, int k)
{
    std::vector<int> c(k);
    for (int i = 0; i < k; i++)
        c[i] = coding_ref::bit_at(packed.data(), i);
    return c;
}

TEST_F(TurboTest, EncodersMatchLiteralEncoderForEveryK)
{
    std::mt19937 rng(21);
    for (int idx = 0; idx < LTE_TURBO_NB_SIZES; idx++) {
        const int k = lte_turbo_k[idx];
        const int nblk = (k % 16) == 0 ? 8 : 1;
        const int stride = k / 8 + 5;
        std::vector<uint8_t> src(stride * nblk);
        for (auto &b : src)
            b = (uint8_t)rng();
        std::vector<std::vector<int>> r0(nblk), r1(nblk), r2(nblk);
        for (int b = 0; b < nblk; b++) {
            std::vector<uint8_t> blk(src.begin() + b * stride, src.begin() + b * stride + k / 8);
            coding_ref::turbo_encode(unpack(blk, k), lte_turbo_f1[idx], lte_turbo_f2[idx], r0[b],
                                     r1[b], r2[b]);
        }
        std::vector<uint8_t> d0(k + 4), d1(k + 4), d2(k + 4);
        lte_turbo_enc_par(d0.data(), d1.data(), d2.data(), src.data(), idx);
        ASSERT_EQ(d0, bytes(r0[0])) << "K " << k;
        ASSERT_EQ(d1, bytes(r1[0])) << "K " << k;
        ASSERT_EQ(d2, bytes(r2[0])) << "K " << k;
        std::vector<uint8_t> m0(k + 4), m1(k + 4), m2(k + 4);
        lte_multi_turbo_enc(m0.data(), m1.data(), m2.data(), src.data(), stride, idx, 1);
        ASSERT_EQ(m0, d0);
        ASSERT_EQ(m1, d1);
        ASSERT_EQ(m2, d2);
        for (int count = 2; count <= nblk; count += 3) {
            lte_multi_turbo_enc(m0.data(), m1.data(), m2.data(), src.data(), stride, idx, count);
            std::vector<uint8_t> w0(k + 4), w1(k + 4), w2(k + 4);
            for (int b = 0; b < count; b++)
                for (int i = 0; i < k + 4; i++) {
                    w0[i] |= (uint8_t)(r0[b][i] << b);
                    w1[i] |= (uint8_t)(r1[b][i] << b);
                    w2[i] |= (uint8_t)(r2[b][i] << b);
                }
            ASSERT_EQ(m0, w0) << "K " << k << " count " << count;
            ASSERT_EQ(m1, w1) << "K " << k << " count " << count;
            ASSERT_EQ(m2, w2) << "K " << k << " count " << count;
        }
    }
}

TEST_F(TurboTest, MultiBlockNeedsSixteenBitMultiple)
{
    uint8_t src[2 * 5] = {}, d[3][44];
    EXPECT_DEATH(lte_multi_turbo_enc(d[0], d[1], d[2], src, 5, 0, 2), "VEC_LEN");
    EXPECT_DEATH(lte_multi_turbo_enc(d[0], d[1], d[2], src, 5, 1, 9), "nstreams");
}

// The circular buffer as the transmitter builds it: streams with N_D dummy
// bytes (0x80) in front, the third read one element late.
std::vector<uint8_t>
build_w(const std::vector<int> &d0, const std::vector<int> &d1, const std::vector<int> &d2)
{
    const int dlen = (int)d0.size(), r = (dlen + 31) / 32, kpi = 32 * r, nd = kpi - dlen;
    std::vector<uint8_t> y[3];
    const std::vector<int> *d[3] = {&d0, &d1, &d2};
    for (int i = 0; i < 3; i++) {
        y[i].assign(kpi + 1, 0x80);
        for (int j = 0; j < dlen; j++)
            y[i][nd + j] = (uint8_t)(*d[i])[j];
    }
    y[2][kpi] = y[2][0];
    std::vector<uint8_t> w(3 * kpi);
    lte_subblock_interleave(w.data(), y[0].data(), r);
    lte_subblock_interleave_pair(w.data() + kpi, y[1].data(), y[2].data() + 1, r);
    return w;
}

TEST_F(TurboTest, InterleaversRoundTrip)
{
    std::mt19937 rng(5);
    for (int r : {1, 2, 3, 4, 5, 193}) {
        std::vector<uint8_t> a(32 * r), b(32 * r), w(64 * r), a2(32 * r), b2(32 * r);
        for (auto &x : a)
            x = (uint8_t)rng();
        for (auto &x : b)
            x = (uint8_t)rng();
        lte_subblock_interleave(w.data(), a.data(), r);
        for (int j = 0; j < 32; j++)
            for (int i = 0; i < r; i++)
                ASSERT_EQ(w[j * r + i], a[32 * i + coding_ref::TURBO_PERM[j]]);
        lte_subblock_deinterleave(a2.data(), w.data(), r);
        EXPECT_EQ(a2, a);
        lte_subblock_interleave_pair(w.data(), a.data(), b.data(), r);
        lte_subblock_deinterleave_pair(a2.data(), b2.data(), w.data(), r);
        EXPECT_EQ(a2, a);
        EXPECT_EQ(b2, b);
    }
}

// Every K, every rv, the whole buffer and shorter ones, E up to beyond 2 K_w.
TEST_F(TurboTest, BitSelectionMatchesStandard)
{
    std::mt19937 rng(7);
    for (int idx = 0; idx < LTE_TURBO_NB_SIZES; idx++) {
        const int k = lte_turbo_k[idx];
        std::vector<int> d[3];
        for (auto &s : d) {
            s.resize(k + 4);
            for (auto &x : s)
                x = (int)(rng() & 0x7F);
        }
        const std::vector<int> wref = coding_ref::turbo_circular_buffer(d[0], d[1], d[2]);
        const std::vector<uint8_t> w = build_w(d[0], d[1], d[2]);
        const int r = lte_turbo_rm_rows(k), nd = lte_turbo_rm_dummies(k), kw = 96 * r;
        ASSERT_EQ(wref.size(), w.size());
        for (int i = 0; i < kw; i++)
            ASSERT_EQ(w[i], wref[i] == NULL_BIT ? 0x80 : wref[i]) << "K " << k << " w " << i;
        for (int ncb : {kw, kw - 1, (kw * 2) / 3 + 5, kw / 3 + 1}) {
            for (int rv = 0; rv < 4; rv++) {
                // A shorter selection is a prefix of a longer one.
                const std::vector<int> pos =
                        coding_ref::turbo_select_positions(wref, r, ncb, rv, 2 * kw + 13);
                for (int e : {1, 7, kw / 2, 2 * kw + 13}) {
                    std::vector<uint8_t> out(e + 1, 0xEE);
                    lte_turbo_rm_select(out.data(), e, w.data(), r, lte_turbo_rm_k0(r, ncb, rv), nd,
                                        ncb);
                    for (int t = 0; t < e; t++)
                        if (out[t] != wref[pos[t]])
                            FAIL() << "K " << k << " ncb " << ncb << " rv " << rv << " e " << e
                                   << " t " << t;
                    ASSERT_EQ(out[e], 0xEE);
                }
            }
        }
    }
}

TEST_F(TurboTest, SoftCombiningAddsIntoSelectedPositions)
{
    std::mt19937 rng(9);
    for (int k : {40, 48, 1024, 6144}) {
        const int r = lte_turbo_rm_rows(k), nd = lte_turbo_rm_dummies(k), kw = 96 * r;
        std::vector<int> zero(k + 4, 0);
        const std::vector<int> wref = coding_ref::turbo_circular_buffer(zero, zero, zero);
        for (int ncb : {kw, kw / 2 + 3}) {
            for (int rv = 0; rv < 4; rv++) {
                const int e = kw + 100;
                const std::vector<int> pos =
                        coding_ref::turbo_select_positions(wref, r, ncb, rv, e);
                std::vector<int8_t> soft(e);
                for (auto &s : soft)
                    s = (int8_t)rng();
                std::vector<int> want(kw, 0);
                std::vector<int8_t> w(kw, 0);
                for (int t = 0; t < e; t++)
                    want[pos[t]] = std::clamp(want[pos[t]] + soft[t], -128, 127);
                lte_turbo_rm_combine(w.data(), soft.data(), e, r, lte_turbo_rm_k0(r, ncb, rv), nd,
                                     ncb);
                for (int i = 0; i < kw; i++) {
                    ASSERT_EQ(w[i], want[i])
                            << "K " << k << " ncb " << ncb << " rv " << rv << " i " << i;
                    if (wref[i] == NULL_BIT || i >= ncb) {
                        ASSERT_EQ(w[i], 0);
                    }
                }
            }
        }
        // Saturation at both ends after repeated passes.
        std::vector<int8_t> w(kw, 0), plus(3 * kw, 100), minus(3 * kw, -100);
        lte_turbo_rm_combine(w.data(), plus.data(), 3 * kw, r, 0, nd, kw);
        for (int i = 0; i < kw; i++)
            ASSERT_EQ(w[i], wref[i] == NULL_BIT ? 0 : 127);
        lte_turbo_rm_combine(w.data(), minus.data(), 3 * kw, r, 0, nd, kw);
        lte_turbo_rm_combine(w.data(), minus.data(), 3 * kw, r, 0, nd, kw);
        for (int i = 0; i < kw; i++)
            ASSERT_EQ(w[i], wref[i] == NULL_BIT ? 0 : -128);
    }
}

TEST_F(TurboTest, GeometryOfExtremeSizes)
{
    EXPECT_EQ(lte_turbo_rm_rows(6144), 193);
    EXPECT_EQ(lte_turbo_rm_dummies(6144), 28);
    EXPECT_EQ(lte_turbo_rm_rows(40), 2);
    EXPECT_EQ(lte_turbo_rm_dummies(40), 20);
    // Parity column j = 31 (P = 31) ends with a NULL in both.
    for (int k : {40, 6144}) {
        std::vector<int> zero(k + 4, 0);
        const std::vector<int> w = coding_ref::turbo_circular_buffer(zero, zero, zero);
        const int r = lte_turbo_rm_rows(k);
        EXPECT_EQ(w[32 * r + 64 * r - 1], NULL_BIT) << k;
    }
}

TEST_F(TurboTest, SelectionWithoutUsablePositionAborts)
{
    // K = 40: positions 0 and 1 of w are NULL (columns P = 0 and 16 < N_D).
    std::vector<uint8_t> w(192), out(4);
    EXPECT_DEATH(lte_turbo_rm_select(out.data(), 4, w.data(), 2, 0, 20, 1), "emitted");
}

} // namespace
