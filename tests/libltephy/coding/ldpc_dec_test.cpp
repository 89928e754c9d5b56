// LDPC row kernels against their scalar reference, the layered decoder
// against a plain reference schedule, and encode -> rate match -> decode
// round trips over every lifting size.
#include "libltephy/ldpc_dec.h"

#include "coding/ldpc_kernels.h"
#include "kernels_ref.h"

#include "libcutils/alloc.h"
#include "libltephy/crc.h"
#include "libltephy/ldpc.h"
#include "libltephy/phy_lib.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

// A decoder configuration that lives for the call it is written in.
struct Cfg {
    LdpcDecConfig c;
    operator const LdpcDecConfig *() const
    {
        return &c;
    }
};

Cfg
cfg(int bg, int ils, int j, int check_kind, int max_its, int n_fast_its, int flags)
{
    return Cfg{{bg, ils, j, check_kind, max_its, n_fast_its, flags}};
}

class LdpcDecTest : public ::testing::Test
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

// 16-byte aligned bytes for the channel buffers.
struct Buf {
    int8_t *p = nullptr;
    size_t n = 0;
    explicit Buf(size_t len, int8_t fill = 0) : n(len)
    {
        p = static_cast<int8_t *>(tvk_malloc(len + 64));
        memset(p, fill, len + 64);
    }
    ~Buf()
    {
        tvk_free(p);
    }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
};

int
zc_of(int ils, int j)
{
    return ldpc_lifting_base(ils) << j;
}

// All (ils, j) lifting sizes.
std::vector<std::pair<int, int>>
all_liftings()
{
    std::vector<std::pair<int, int>> v;
    for (int ils = 0; ils < 8; ils++)
        for (int j = 0; j <= ldpc_lifting_sets[ils][1]; j++)
            v.push_back({ils, j});
    return v;
}

// ---- Row kernels ----

struct RowCase {
    int d, z, kind, variant;
};

class LdpcRowTest : public LdpcDecTest, public ::testing::WithParamInterface<RowCase>
{
};

TEST_P(LdpcRowTest, KernelMatchesScalarReference)
{
    const RowCase c = GetParam();
    std::mt19937 rng(c.d * 1000 + c.z + 7 * c.kind + c.variant);
    const int ncols = 68;
    std::vector<int8_t> post(ncols * c.z + 64), chan(ncols * c.z + 64), msg(19 * LDPC_MAX_ZC + 64);
    for (auto &x : post)
        x = (int8_t)rng();
    for (auto &x : chan)
        x = (int8_t)rng();
    for (auto &x : msg)
        x = (int8_t)((int)(rng() % 63) - 31);
    // Extremes: -128 on a lane, equal magnitudes, zeros.
    post[3 % (ncols * c.z)] = -128;
    chan[5 % (ncols * c.z)] = -128;
    std::vector<uint8_t> cols(c.d);
    std::vector<uint16_t> sh(c.d);
    std::vector<int> pick(ncols);
    for (int i = 0; i < ncols; i++)
        pick[i] = i;
    std::shuffle(pick.begin(), pick.end(), rng);
    std::sort(pick.begin(), pick.begin() + c.d);
    if (c.kind == LDPC_ROW_FILL_PUNCTURED) {
        pick[0] = 0;
        if (c.variant)
            pick[1] = 1; // two punctured columns
        else if (pick[1] <= 1)
            pick[1] = 2;
        std::sort(pick.begin(), pick.begin() + c.d);
        for (int k = 1; k < c.d; k++)
            if (pick[k] <= pick[k - 1])
                pick[k] = pick[k - 1] + 1;
    }
    for (int k = 0; k < c.d; k++) {
        cols[k] = (uint8_t)pick[k];
        sh[k] = (uint16_t)(k == 0 ? 0 : k == 1 ? c.z - 1 : rng() % c.z);
    }
    uint64_t mask_init[2] = {0x5555555555555555ull, 0x3ull};
    std::vector<int8_t> post_r = post, chan_r = chan, msg_r = msg;
    uint64_t mask[2] = {mask_init[0], mask_init[1]}, mask_r[2] = {mask_init[0], mask_init[1]};
    const int idx = c.d - 2;
    switch (c.kind) {
    case LDPC_ROW_UPDATE:
        ldpc_row_update[c.variant * LDPC_ROW_DEGREES + idx](post.data(), msg.data(), cols.data(),
                                                            sh.data(), c.z);
        break;
    case LDPC_ROW_UPDATE_FIRST:
        ldpc_row_update_first[c.variant * LDPC_ROW_DEGREES + idx](
                post.data(), chan.data(), msg.data(), cols.data(), sh.data(), c.z, mask);
        break;
    case LDPC_ROW_FAST_PASS:
        ldpc_row_fast_pass[idx](post.data(), chan.data(), cols.data(), sh.data(), c.z, mask);
        break;
    default:
        ldpc_row_fill_punctured[idx](chan.data(), cols.data(), sh.data(), c.z);
        break;
    }
    ldpc_row_ref(c.kind, c.variant, c.d, post_r.data(), chan_r.data(), msg_r.data(), cols.data(),
                 sh.data(), c.z, mask_r);
    ASSERT_EQ(post, post_r);
    ASSERT_EQ(chan, chan_r);
    for (int k = 0; k < c.d; k++)
        for (int i = 0; i < c.z; i++)
            ASSERT_EQ(msg[k * LDPC_MAX_ZC + i], msg_r[k * LDPC_MAX_ZC + i]) << k << " " << i;
    EXPECT_EQ(mask[0], mask_r[0]);
    EXPECT_EQ(mask[1], mask_r[1]);
}

std::vector<RowCase>
row_cases()
{
    std::vector<RowCase> v;
    for (int d : {2, 3, 5, 8, 10, 11, 19})
        for (int z : {2, 15, 16, 17, 33, 208, 384})
            for (int kind = 0; kind < 4; kind++)
                for (int var = 0; var < 2; var++) {
                    if (kind == LDPC_ROW_FAST_PASS && var)
                        continue;
                    if (kind == LDPC_ROW_FILL_PUNCTURED && d < 3)
                        continue;
                    v.push_back({d, z, kind, var});
                }
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, LdpcRowTest, ::testing::ValuesIn(row_cases()));

// Runs one kernel on a single-lane row built from @p t (Z = 1, shifts 0).
std::vector<int>
one_lane(int kind, int variant, const std::vector<int> &t, std::vector<int> *msgs = nullptr,
         int chan_val = 0)
{
    const int d = (int)t.size();
    std::vector<int8_t> post(68 + 64, 0), chan(68 + 64, 0), msg(19 * LDPC_MAX_ZC, 0);
    std::vector<uint8_t> cols(d);
    std::vector<uint16_t> sh(d, 0);
    for (int k = 0; k < d; k++) {
        cols[k] = (uint8_t)(2 + k);
        post[2 + k] = (int8_t)t[k];
    }
    uint64_t mask[2] = {~0ull, ~0ull};
    if (kind == LDPC_ROW_UPDATE) {
        ldpc_row_update[variant * LDPC_ROW_DEGREES + d - 2](post.data(), msg.data(), cols.data(),
                                                            sh.data(), 1);
    } else if (kind == LDPC_ROW_UPDATE_FIRST) {
        mask[0] &= ~(1ull << 2); // column 2 from the channel
        chan[2] = (int8_t)chan_val;
        ldpc_row_update_first[variant * LDPC_ROW_DEGREES + d - 2](
                post.data(), chan.data(), msg.data(), cols.data(), sh.data(), 1, mask);
    } else {
        mask[0] &= ~(1ull << 2);
        chan[2] = (int8_t)chan_val;
        ldpc_row_fast_pass[d - 2](post.data(), chan.data(), cols.data(), sh.data(), 1, mask);
    }
    std::vector<int> out(d);
    for (int k = 0; k < d; k++)
        out[k] = post[2 + k];
    if (msgs) {
        msgs->resize(d);
        for (int k = 0; k < d; k++)
            (*msgs)[k] = msg[k * LDPC_MAX_ZC];
    }
    return out;
}

TEST_F(LdpcDecTest, CorrectedMinSumMagnitudes)
{
    std::vector<int> m;
    // Degree 3: edge 1 gets |t0| (+) |t2|.
    one_lane(LDPC_ROW_UPDATE, 1, {10, 50, 10}, &m);
    EXPECT_EQ(m[1], 8);
    one_lane(LDPC_ROW_UPDATE, 1, {10, 50, 12}, &m);
    EXPECT_EQ(m[1], 9);
    one_lane(LDPC_ROW_UPDATE, 1, {10, 50, 15}, &m);
    EXPECT_EQ(m[1], 10);
    one_lane(LDPC_ROW_UPDATE, 1, {0, 50, 20}, &m);
    EXPECT_EQ(m[1], 0);
    // -128 enters with magnitude 128: difference clipped to 15, no correction.
    one_lane(LDPC_ROW_UPDATE, 1, {50, -128, 31}, &m);
    EXPECT_EQ(m, (std::vector<int>{-31, 29, -31}));
    one_lane(LDPC_ROW_UPDATE, 0, {100, 100, 100, 100, 100}, &m);
    EXPECT_EQ(m, (std::vector<int>{31, 31, 31, 31, 31}));
    one_lane(LDPC_ROW_UPDATE, 1, {100, 100, 100, 100, 100}, &m);
    EXPECT_EQ(m, (std::vector<int>{31, 29, 29, 29, 31}));
    // Signs: the product of the other edges' signs, 0 counting as positive.
    one_lane(LDPC_ROW_UPDATE, 0, {-20, 0, 30}, &m);
    EXPECT_EQ(m, (std::vector<int>{0, -20, -0}));
    // A posterior at +120 receiving +31 saturates at +127.
    const std::vector<int> v = one_lane(LDPC_ROW_UPDATE, 0, {120, 40, 50}, &m);
    EXPECT_EQ(v[0], 127);
}

TEST_F(LdpcDecTest, FirstLoadClampsFastPassDoesNot)
{
    std::vector<int> m;
    // Column 2 comes from the channel at -90; the others are posteriors.
    one_lane(LDPC_ROW_UPDATE_FIRST, 0, {0, 60, 60}, &m, -90);
    EXPECT_EQ(m[1], -15);
    const std::vector<int> f = one_lane(LDPC_ROW_FAST_PASS, 0, {0, 60, 60}, nullptr, -90);
    EXPECT_EQ(f[0], -90 + 31);
    EXPECT_EQ(f[1], 60 - 31);
}

TEST_F(LdpcDecTest, ShiftRotatesGatherAndScatter)
{
    // Z = 4, degree 2, both columns rotated: the message of each lane goes
    // back to the position it came from.
    const int z = 4;
    std::vector<int8_t> post(68 * z + 64, 0), msg(2 * LDPC_MAX_ZC, 0);
    const uint8_t cols[2] = {0, 1};
    for (uint16_t s : {0, 1, 3}) {
        const uint16_t sh[2] = {0, s};
        for (int i = 0; i < z; i++) {
            post[i] = (int8_t)(10 * (i + 1)); // column 0 lanes 10, 20, 30, 40
            post[z + i] = 100;
        }
        ldpc_row_update[0](post.data(), msg.data(), cols, sh, z);
        for (int i = 0; i < z; i++) {
            // Lane i pairs column 0 value i with column 1 position (i + s) mod z.
            EXPECT_EQ(post[z + (i + s) % z], std::min(127, 100 + std::min(31, 10 * (i + 1))));
        }
        for (int i = 0; i < z; i++)
            msg[i] = msg[LDPC_MAX_ZC + i] = 0;
    }
}

// ---- Whole decoder ----

// Encodes random information with a CRC and returns the codeword bits.
struct Code {
    int bg, ils, j, z, n_bytes, check;
    std::vector<uint8_t> info; // n_bytes packed
    std::vector<uint8_t> cw;   // n_cols z bits
};

Code
make_code(int bg, int ils, int j, std::mt19937 &rng, int n_bytes = 0)
{
    Code c;
    c.bg = bg;
    c.ils = ils;
    c.j = j;
    c.z = zc_of(ils, j);
    const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
    const int kb = g->n_cols - g->n_rows;
    c.n_bytes = n_bytes ? n_bytes : std::max(1, (kb * c.z) / 8 - (c.z >= 8 ? 1 : 0));
    c.check = c.n_bytes >= 6 ? LDPC_CHECK_CRC24B : LDPC_CHECK_CRC16_CORE;
    c.info.resize(c.n_bytes);
    for (auto &x : c.info)
        x = (uint8_t)rng();
    if (c.check == LDPC_CHECK_CRC24B) {
        const uint32_t crc = lte_crc24b(c.info.data(), c.n_bytes - 3);
        c.info[c.n_bytes - 3] = (uint8_t)(crc >> 16);
        c.info[c.n_bytes - 2] = (uint8_t)(crc >> 8);
        c.info[c.n_bytes - 1] = (uint8_t)crc;
    } else if (c.n_bytes >= 2) {
        const uint32_t crc = lte_crc16(c.info.data(), 8 * (c.n_bytes - 2));
        c.info[c.n_bytes - 2] = (uint8_t)(crc >> 8);
        c.info[c.n_bytes - 1] = (uint8_t)crc;
    }
    c.cw.assign(g->n_cols * c.z, 0);
    for (int i = 0; i < 8 * c.n_bytes; i++)
        c.cw[i] = (c.info[i / 8] >> (7 - i % 8)) & 1;
    ldpc_encode(c.cw.data(), bg, ils, j, g->n_rows);
    return c;
}

// Channel buffer of the whole codeword: +amp for 0, -amp for 1, Gaussian
// noise of deviation sigma, columns 0 and 1 empty, fillers +15.
void
fill_channel(int8_t *ch, const Code &c, double amp, double sigma, std::mt19937 &rng)
{
    std::normal_distribution<double> nd(0.0, sigma);
    const LdpcBaseGraph *g = ldpc_get_base_graph(c.bg);
    const int kb = g->n_cols - g->n_rows;
    for (int i = 0; i < g->n_cols * c.z; i++) {
        double v = (c.cw[i] ? -amp : amp) + (sigma > 0 ? nd(rng) : 0.0);
        v = std::max(-127.0, std::min(127.0, std::round(v)));
        ch[i] = (int8_t)v;
        if (i < 2 * c.z)
            ch[i] = 0;
        else if (i >= 8 * c.n_bytes && i < kb * c.z)
            ch[i] = LDPC_FILLER_LLR;
    }
}

// The decoder's schedule written out with the scalar kernels, fixed
// iterations, no checks: hard decisions of the last iteration.
std::vector<uint8_t>
ref_decode(const int8_t *chan, const Code &c, int n_rows, int its, int n_fast_its)
{
    const LdpcBaseGraph *g = ldpc_get_base_graph(c.bg);
    std::vector<int8_t> post(g->n_cols * c.z + 16, 0), msg(g->n_entries * LDPC_MAX_ZC, 0);
    uint64_t mask[2] = {0, 0};
    for (int it = 0; it < std::max(1, its); it++) {
        int e = 0;
        for (int r = 0; r < n_rows; r++) {
            const int d = g->row_degree[r];
            std::vector<uint8_t> cols(d);
            std::vector<uint16_t> sh(d);
            for (int q = 0; q < d; q++) {
                cols[q] = (uint8_t)g->entries[e + q][0];
                sh[q] = (uint16_t)ldpc_shift(g->entries[e + q][1 + c.ils], c.ils, c.j);
            }
            const int var = it == 0 ? (n_fast_its <= 0) : (n_fast_its <= it);
            ldpc_row_ref(it == 0 ? LDPC_ROW_UPDATE_FIRST : LDPC_ROW_UPDATE, var, d, post.data(),
                         chan, msg.data() + e * LDPC_MAX_ZC, cols.data(), sh.data(), c.z, mask);
            e += d;
        }
    }
    std::vector<uint8_t> out(c.n_bytes, 0);
    for (int i = 0; i < 8 * c.n_bytes; i++)
        if (post[i] < 0)
            out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    return out;
}

TEST_F(LdpcDecTest, FixedIterationsMatchReferenceSchedule)
{
    std::mt19937 rng(77);
    struct {
        int bg, ils, j, n_rows, its, fast;
    } cases[] = {{0, 1, 7, 46, 3, 1}, {1, 7, 4, 42, 4, 0}, {0, 5, 2, 10, 5, 2},
                 {1, 0, 0, 6, 3, 1},  {0, 7, 0, 20, 2, 9}, {1, 2, 6, 12, 3, 2}};
    for (const auto &t : cases) {
        Code c = make_code(t.bg, t.ils, t.j, rng);
        // The CRC is broken so that every run uses all its iterations.
        c.info[0] ^= 1;
        const LdpcBaseGraph *g = ldpc_get_base_graph(t.bg);
        Buf ch(g->n_cols * c.z);
        fill_channel(ch.p, c, 6.0, 9.0, rng);
        std::vector<uint8_t> out(c.n_bytes);
        int its = -1;
        const int ret = ldpc_decode(out.data(), &its, c.n_bytes, ch.p, t.n_rows,
                                    cfg(t.bg, t.ils, t.j, LDPC_CHECK_CRC16, t.its, t.fast, 0));
        const std::vector<uint8_t> want = ref_decode(ch.p, c, t.n_rows, its, t.fast);
        EXPECT_EQ(out, want) << "bg " << t.bg << " Z " << c.z;
        if (ret != 0) {
            EXPECT_EQ(its, t.its);
        }
    }
}

// Round trip of one code block through rate matching for one (bg, ils, j).
class LdpcRoundTrip : public LdpcDecTest, public ::testing::WithParamInterface<std::tuple<int, int>>
{
};

TEST_P(LdpcRoundTrip, EveryRvNoiselessAndRv0Noisy)
{
    const int bg = std::get<0>(GetParam()), lift = std::get<1>(GetParam());
    const auto lf = all_liftings()[lift];
    const int ils = lf.first, j = lf.second;
    std::mt19937 rng(1000 * bg + lift);
    const Code c = make_code(bg, ils, j, rng);
    const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
    const int stride = (g->n_cols * c.z + 15) & ~15;
    for (int rv = 0; rv < 4; rv++) {
        for (int noisy = 0; noisy < (rv == 0 ? 2 : 1); noisy++) {
            // Noiseless: the whole circular buffer; noisy: rate 1/2 from rv 0.
            const int e = noisy ? 2 * (8 * c.n_bytes)
                                : (g->n_cols - 2) * c.z -
                                          (ldpc_get_base_graph(bg)->n_cols - g->n_rows) * c.z +
                                          8 * c.n_bytes;
            std::vector<uint8_t> bits(e);
            ldpc_encode_rm(bits.data(), e, c.info.data(), 0, c.n_bytes, bg, ils, j, rv, 1,
                           LDPC_NREF_UNLIMITED);
            std::normal_distribution<double> nd(0.0, noisy ? 5.0 : 0.0);
            std::vector<int8_t> llr(e);
            for (int i = 0; i < e; i++) {
                double v = (bits[i] ? 8.0 : -8.0) + (noisy ? nd(rng) : 0.0);
                llr[i] = (int8_t)std::max(-127.0, std::min(127.0, std::round(v)));
            }
            Buf soft(stride);
            LdpcRange range = {0x7FFFFFFF, 0};
            const LlrSegment seg = {llr.data(), e};
            ldpc_rate_dematch(c.n_bytes, &seg, 0, e, soft.p, &range, bg, ils, j, 1, rv,
                              LDPC_NREF_UNLIMITED);
            std::vector<uint8_t> out(c.n_bytes);
            LteHarqResult st;
            lte_harq_result_clear(&st);
            const int flags = noisy ? 0 : LDPC_FAST_PATH | (rv == 0 ? LDPC_FAST_INPLACE : 0);
            const int ret = ldpc_decode_cb(out.data(), c.n_bytes, soft.p, range.lo, range.hi,
                                           cfg(bg, ils, j, c.check, 20, 2, flags), &st);
            ASSERT_EQ(ret, 0) << "Z " << c.z << " rv " << rv << " noisy " << noisy;
            EXPECT_EQ(out, c.info);
            EXPECT_EQ(st.count, 1);
            for (int i = 0; i < 2 * c.z; i++)
                ASSERT_EQ(soft.p[i], 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, LdpcRoundTrip,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Range(0, 51)));

TEST_F(LdpcDecTest, FastPathAndPreCheckIterationCounts)
{
    std::mt19937 rng(5);
    const Code c = make_code(0, 2, 5, rng); // Z = 160
    const LdpcBaseGraph *g = ldpc_get_base_graph(0);
    Buf ch(g->n_cols * c.z);
    std::vector<uint8_t> out(c.n_bytes);
    int its = 0;
    // Clean: the pre-check alone passes (columns 0 and 1 from rows 1 to 3).
    fill_channel(ch.p, c, 20.0, 0.0, rng);
    EXPECT_EQ(ldpc_decode(out.data(), &its, c.n_bytes, ch.p, 46,
                          cfg(0, 2, 5, c.check, 10, 0, LDPC_FAST_PATH | LDPC_FAST_INPLACE)),
              0);
    EXPECT_EQ(its, 1);
    EXPECT_EQ(out, c.info);
    for (int i = 0; i < 2 * c.z; i++)
        ASSERT_EQ(ch.p[i], 0);
    // Without the pre-check the fast pass succeeds alone.
    EXPECT_EQ(ldpc_decode(out.data(), &its, c.n_bytes, ch.p, 46,
                          cfg(0, 2, 5, c.check, 10, 0, LDPC_FAST_PATH)),
              0);
    EXPECT_EQ(its, 1);
    // Noisy: the fast path fails, the full decode reports its own iterations.
    fill_channel(ch.p, c, 5.0, 6.5, rng);
    int its_plain = 0, its_fast = 0;
    const int r1 = ldpc_decode(out.data(), &its_plain, c.n_bytes, ch.p, 46,
                               cfg(0, 2, 5, c.check, 10, 0, 0));
    const int r2 = ldpc_decode(out.data(), &its_fast, c.n_bytes, ch.p, 46,
                               cfg(0, 2, 5, c.check, 10, 0, LDPC_FAST_PATH | LDPC_FAST_INPLACE));
    EXPECT_EQ(r1, r2);
    if (its_plain > 1) {
        EXPECT_EQ(its_fast, its_plain);
    }
    for (int i = 0; i < 2 * c.z; i++)
        ASSERT_EQ(ch.p[i], 0);
    // max_its <= 0 still runs one iteration.
    fill_channel(ch.p, c, 2.0, 12.0, rng);
    EXPECT_EQ(ldpc_decode(out.data(), &its, c.n_bytes, ch.p, 46, cfg(0, 2, 5, c.check, -2, 0, 0)),
              -1);
    EXPECT_EQ(its, 1);
}

TEST_F(LdpcDecTest, SyndromeCheckOfCoreRows)
{
    std::mt19937 rng(9);
    for (int bg = 0; bg < 2; bg++) {
        const Code c = make_code(bg, 3, 2, rng); // Z = 28
        const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
        const int kb = g->n_cols - g->n_rows;
        std::vector<int8_t> v(g->n_cols * c.z);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = c.cw[i] ? -5 : 5;
        EXPECT_EQ(ldpc_syndrome_check(g->entries, g->row_degree, 3, 7, 3, c.z, v.data()), 0);
        // Parity beyond the core rows is not looked at.
        v[(kb + 4) * c.z + 3] = (int8_t)-v[(kb + 4) * c.z + 3];
        EXPECT_EQ(ldpc_syndrome_check(g->entries, g->row_degree, 3, 7, 3, c.z, v.data()), 0);
        v[(kb + 2) * c.z + 3] = (int8_t)-v[(kb + 2) * c.z + 3];
        EXPECT_EQ(ldpc_syndrome_check(g->entries, g->row_degree, 3, 7, 3, c.z, v.data()), -1);
    }
}

TEST_F(LdpcDecTest, DecodeCbRefusesEmptyOrLateRanges)
{
    std::mt19937 rng(3);
    const Code c = make_code(0, 1, 3, rng); // Z = 24
    const LdpcBaseGraph *g = ldpc_get_base_graph(0);
    Buf ch(g->n_cols * c.z);
    std::vector<uint8_t> out(c.n_bytes, 0xAB), want(c.n_bytes, 0xAB);
    LteHarqResult st;
    lte_harq_result_clear(&st);
    EXPECT_EQ(ldpc_decode_cb(out.data(), c.n_bytes, ch.p, 0x7FFFFFFF, 0,
                             cfg(0, 1, 3, c.check, 5, 0, 0), &st),
              -1);
    EXPECT_EQ(ldpc_decode_cb(out.data(), c.n_bytes, ch.p, 24 * c.z, 30 * c.z,
                             cfg(0, 1, 3, c.check, 5, 0, 0), &st),
              -1);
    EXPECT_EQ(out, want);
    EXPECT_EQ(st.count, 0);
    // A range that ends in the systematic part: rows 0 to 3 still run (the
    // core parity is in the buffer) and the fillers are set.
    fill_channel(ch.p, c, 20.0, 0.0, rng);
    for (int i = 8 * c.n_bytes; i < 22 * c.z; i++)
        ch.p[i] = 0;
    EXPECT_EQ(ldpc_decode_cb(out.data(), c.n_bytes, ch.p, 0, 20 * c.z,
                             cfg(0, 1, 3, c.check, 5, 0, 0), &st),
              0);
    EXPECT_EQ(out, c.info);
    EXPECT_EQ(ch.p[8 * c.n_bytes], LDPC_FILLER_LLR);
    EXPECT_EQ(st.count, 1);
    EXPECT_EQ(st.min_its, 1);
}

// Decoder outputs of a fixed set of noisy blocks, hashed: the same number in
// the SSE4.1 and the AVX2 test executables.
TEST_F(LdpcDecTest, OutputDigestIsTheSameInBothBuilds)
{
    std::mt19937 rng(2025);
    uint64_t h = 1469598103934665603ull;
    for (auto t : {std::make_tuple(0, 7, 0), std::make_tuple(0, 1, 7), std::make_tuple(1, 6, 4),
                   std::make_tuple(1, 2, 6), std::make_tuple(0, 3, 5)}) {
        const int bg = std::get<0>(t), ils = std::get<1>(t), j = std::get<2>(t);
        Code c = make_code(bg, ils, j, rng);
        const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
        Buf ch(g->n_cols * c.z);
        fill_channel(ch.p, c, 5.0, 8.0, rng);
        std::vector<uint8_t> out(c.n_bytes);
        int its = 0;
        for (int fast = 0; fast < 3; fast++) {
            ldpc_decode(out.data(), &its, c.n_bytes, ch.p, g->n_rows,
                        cfg(bg, ils, j, 9, 4, fast, 0));
            for (uint8_t x : out)
                h = (h ^ x) * 1099511628211ull;
        }
        // The kernels' own outputs on random data.
        std::vector<int8_t> post(68 * c.z + 64), msg(19 * LDPC_MAX_ZC);
        for (auto &x : post)
            x = (int8_t)rng();
        for (auto &x : msg)
            x = (int8_t)((int)(rng() % 63) - 31);
        const uint8_t cols[19] = {0,  1,  2,  3,  5,  6,  9,  10, 11, 12,
                                  13, 15, 16, 18, 19, 20, 21, 22, 23};
        uint16_t sh[19];
        for (auto &s : sh)
            s = (uint16_t)(rng() % c.z);
        ldpc_row_update[LDPC_ROW_DEGREES + 17](post.data(), msg.data(), cols, sh, c.z);
        for (int i = 0; i < 68 * c.z; i++)
            h = (h ^ (uint8_t)post[i]) * 1099511628211ull;
    }
    EXPECT_EQ(h, 0x8d7d49d5c0fa6625ull) << std::hex << h;
}

} // namespace
