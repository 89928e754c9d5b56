// O-RAN split 7.2 message bytes and PRB codecs: C-plane and U-plane headers
// byte for byte, block floating point at every width against the scalar
// reference and against an independent numpy implementation.
#include "radio/oran.h"

#include "test_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<uint8_t>
bytes(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int x : l)
        v.push_back((uint8_t)x);
    return v;
}

// PRBs whose magnitudes span many exponents, with exact extremes.
std::vector<CFloat>
random_prbs(int n_prb, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::uniform_int_distribution<int> ex(-20, 3);
    std::vector<CFloat> v(12 * n_prb);
    for (int p = 0; p < n_prb; p++) {
        float scale = std::ldexp(1.0f, ex(g));
        for (int k = 0; k < 12; k++)
            v[12 * p + k] = {u(g) * scale, u(g) * scale};
        if (p % 7 == 3)
            v[12 * p + 5].re = -scale; // an exact power of two as the peak
    }
    return v;
}

} // namespace

TEST(OranCplane, Type1BytesAndSequence)
{
    OranCtx ctx;
    oran_init(&ctx, 0x1230, 4, 9000, 0, nullptr, nullptr);
    OranSection sec{};
    sec.section_type = 1;
    sec.port = 2;
    sec.section_id = 0xABC;
    sec.start_symbol = 3;
    sec.n_symbol = 11;
    sec.start_prb = 0x123;
    sec.n_prb = 100;
    sec.ud_comp_hdr = 0x91;
    OranSlotId id{300, 7, 1};
    uint8_t out[64];
    ASSERT_EQ(oran_build_cplane(&ctx, out, &id, &sec), 24);
    // 300 mod 256 = 44; subframe 7, slot 1, symbol 3 = 0111 000001 000011.
    auto want = bytes({0x10, 0x02, 0x00, 0x14, 0x12, 0x32, 0xFF, 0x80, 0x90, 44,   0x70, 0x43,
                       1,    1,    0x91, 0,    0xAB, 0xC1, 0x23, 100,  0xFF, 0xFB, 0,    0});
    EXPECT_EQ(std::vector<uint8_t>(out, out + 24), want);

    // Sequence: 0xFF first, then 0x00, 0x01 ...; the 257th is 0xFF again.
    for (int i = 1; i < 256; i++) {
        oran_build_cplane(&ctx, out, &id, &sec);
        ASSERT_EQ(out[6], (uint8_t)(i - 1));
    }
    oran_build_cplane(&ctx, out, &id, &sec);
    EXPECT_EQ(out[6], 0xFF);
    // Another port has its own counter; uplink contexts clear dataDirection.
    OranCtx ul;
    oran_init(&ul, 0x1230, 4, 9000, 1, nullptr, nullptr);
    sec.port = 1;
    sec.n_prb = 273;
    oran_build_cplane(&ul, out, &id, &sec);
    EXPECT_EQ(out[6], 0xFF);
    EXPECT_EQ(out[5], 0x31);
    EXPECT_EQ(out[8], 0x10);
    EXPECT_EQ(out[19], 0) << "273 PRBs with max_n_prb 256 are sent as 0 (all)";
    oran_set_max_n_prb(&ul, 300);
    EXPECT_EQ(ul.max_n_prb, 256);
    sec.n_prb = 106;
    oran_set_max_n_prb(&ul, 106);
    oran_build_cplane(&ul, out, &id, &sec);
    EXPECT_EQ(out[19], 0);
}

TEST(OranCplane, Type3Bytes)
{
    OranCtx ctx;
    oran_init(&ctx, 0, 2, 9000, 1, nullptr, nullptr);
    OranSection sec{};
    sec.section_type = 3;
    sec.port = 1;
    sec.section_id = 2;
    sec.filter_index = 1;
    sec.start_symbol = 0;
    sec.n_symbol = 1;
    sec.n_prb = 72;
    sec.time_offset = 0x1234;
    sec.frame_structure = 0xAC;
    sec.cp_length = 0x0C60;
    sec.freq_offset = -1638;
    OranSlotId id{5, 1, 0};
    uint8_t out[64];
    ASSERT_EQ(oran_build_cplane(&ctx, out, &id, &sec), 32);
    auto want = bytes({0x10, 0x02, 0x00, 0x1C, 0x00, 0x01, 0xFF, 0x80, 0x11, 5,    0x10,
                       0x00, 1,    3,    0x12, 0x34, 0xAC, 0x0C, 0x60, 0x00, 0x00, 0x20,
                       0x00, 72,   0xFF, 0xF1, 0,    0,    0xFF, 0xF9, 0x9A, 0});
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), want);
}

TEST(OranUplane, HeaderAndSectionParse)
{
    uint8_t m[16];
    OranSlotId id{1023, 9, 3};
    oran_write_header(m, ECPRI_MSG_IQ, 0x00F5, 0x42, 1, 0, &id, 13);
    oran_write_uplane_section_hdr(m + 12, 0x801, 0x111, 18);
    oran_set_payload_size(m, 16);
    auto want = bytes(
            {0x10, 0, 0, 12, 0x00, 0xF5, 0x42, 0x80, 0x90, 0xFF, 0x90, 0xCD, 0x80, 0x11, 0x11, 18});
    EXPECT_EQ(std::vector<uint8_t>(m, m + 16), want);
    OranMsgHeader h;
    ASSERT_EQ(oran_parse_header(m, 16, &h), 0);
    EXPECT_EQ(h.pcid, 0xF5);
    EXPECT_EQ(h.seq_id, 0x42);
    EXPECT_EQ(h.data_dir, 1);
    EXPECT_EQ(h.payload_version, 1);
    EXPECT_EQ(h.frame_id, 255);
    EXPECT_EQ(h.subframe, 9);
    EXPECT_EQ(h.slot, 3);
    EXPECT_EQ(h.start_symbol, 13);
    EXPECT_EQ(oran_parse_header(m, 11, &h), -1);
}

TEST(OranSections, TableAddFindFree)
{
    OranCtx ctx;
    oran_init(&ctx, 0, 2, 1500, 1, nullptr, nullptr);
    OranSectionTable *t = oran_section_table_new(&ctx, 1, 2, 3);
    ASSERT_NE(t, nullptr);
    OranSection *a = oran_section_add(t, 0, 1);
    OranSection *b = oran_section_add(t, 1, 1);
    OranSection *c = oran_section_add(t, 1, 2);
    EXPECT_EQ(t->count, 3);
    EXPECT_EQ(oran_section_find(t, 0, 1), a);
    EXPECT_EQ(oran_section_find(t, 1, 1), b);
    EXPECT_EQ(oran_section_find(t, 1, 2), c);
    EXPECT_EQ(oran_section_find(t, 0, 2), nullptr);
    EXPECT_EQ(oran_section_find(t, 99, 1), nullptr);
    oran_section_table_free(&ctx, t);
}

TEST(OranCodes, SpacingAndPrbSizes)
{
    struct {
        int hz, code;
    } scs[] = {{15000, 0}, {30000, 1}, {60000, 2}, {120000, 3}, {240000, 4},
               {1250, 12}, {3750, 13}, {5000, 14}, {7500, 15}};
    for (auto &c : scs) {
        EXPECT_EQ(oran_scs_to_code(c.hz), c.code);
        EXPECT_EQ(oran_code_to_scs(c.code), c.hz);
    }
    EXPECT_EQ(oran_code_to_scs(7), 0);
    EXPECT_DEATH(oran_scs_to_code(20000), "");
    struct {
        int hdr, size;
    } sizes[] = {{0x00, 48}, {0x81, 25}, {0x91, 28}, {0xC1, 37}, {0xE1, 43}, {0x01, 49}};
    for (auto &c : sizes)
        EXPECT_EQ(oran_prb_size(c.hdr), c.size) << c.hdr;
    EXPECT_EQ(oran_comp_hdr_valid(0x92), 0);
    EXPECT_EQ(oran_comp_hdr_valid(0x91), 1);
}

TEST(OranStats, ResetByExchange)
{
    uint32_t c[ORAN_N_STATS] = {}, out[ORAN_N_STATS];
    oran_stat_inc(c, 3);
    oran_stat_inc(c, 3);
    oran_stat_inc(c, 18);
    oran_get_stats(out, c, 0);
    EXPECT_EQ(out[3], 2u);
    oran_get_stats(out, c, 1);
    EXPECT_EQ(out[18], 1u);
    oran_get_stats(out, c, 0);
    EXPECT_EQ(out[3], 0u);
}

TEST(OranBfp, EdgeCases)
{
    uint8_t out[128];
    CFloat prb[12] = {};
    // All zero: exponent 0, zero mantissas.
    memset(out, 0xAA, sizeof(out));
    ASSERT_EQ(oran_compress_prbs(out, prb, 0, 1, 0x91), 28);
    for (int i = 0; i < 28; i++)
        EXPECT_EQ(out[i], 0) << i;
    // 9 bits, peak exactly 1.0: exponent 8, +1.0 -> 128, -1.0 -> -128.
    prb[0] = {1.0f, -1.0f};
    ASSERT_EQ(oran_compress_prbs(out, prb, 0, 1, 0x91), 28);
    EXPECT_EQ(out[0], 8);
    // 128 = 010000000, -128 = 110000000 -> 0100 0000 0110 0000 00..
    EXPECT_EQ(out[1], 0x40);
    EXPECT_EQ(out[2], 0x60);
    EXPECT_EQ(out[3] & 0xC0, 0x00);
    // Just below 2.0 keeps exponent 8 and saturates at 255.
    prb[0] = {1.999f, 0};
    oran_compress_prbs(out, prb, 0, 1, 0x91);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ((out[1] << 1) | (out[2] >> 7), 255);
    // Decompression ignores bits 7-4 of the exponent byte.
    out[0] |= 0xF0;
    CFloat back[12];
    oran_decompress_prbs(back, out, 1, 0x91);
    EXPECT_FLOAT_EQ(back[0].re, 255.0f / 128.0f);
    // NULL samples: zeroed PRBs.
    memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(oran_compress_prbs(out, nullptr, 0, 2, 0xE1), 86);
    EXPECT_EQ(out[85], 0);
    // Uncompressed: x 32767 rounded and saturated, read back x 32769 / 2^30.
    prb[0] = {1.0f, -1.5f};
    prb[1] = {0.5f, 0};
    oran_compress_prbs(out, prb, 0, 1, 0x00);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), bytes({0x7F, 0xFF, 0x80, 0x00, 0x40, 0x00}));
    oran_decompress_prbs(back, out, 1, 0x00);
    EXPECT_FLOAT_EQ(back[0].re, 32767.0f * 32769.0f / 1073741824.0f);
}

// Every width 1..16 and the uncompressed format: the kernel of this build
// gives the reference's bytes and floats, and round trips stay within half a
// quantisation step of unsaturated values.
TEST(OranBfp, KernelMatchesReferenceAtEveryWidth)
{
    const int n_prb = 37;
    auto in = random_prbs(n_prb + 1, 7);
    std::vector<int> hdrs = {0x00};
    for (int w = 1; w <= 16; w++)
        hdrs.push_back(((w & 15) << 4) | 1);
    for (int hdr : hdrs) {
        int size = oran_prb_size(hdr);
        std::vector<uint8_t> a(size * n_prb + 8, 0x55), b(size * n_prb + 8, 0x55);
        ASSERT_EQ(oran_compress_prbs(a.data(), in.data(), 12, n_prb, hdr), size * n_prb);
        ASSERT_EQ(oran_compress_prbs_ref(b.data(), in.data(), 12, n_prb, hdr), size * n_prb);
        ASSERT_EQ(a, b) << "udCompHdr " << hdr;
        std::vector<CFloat> x(12 * n_prb), y(12 * n_prb);
        ASSERT_EQ(oran_decompress_prbs(x.data(), a.data(), n_prb, hdr), size * n_prb);
        ASSERT_EQ(oran_decompress_prbs_ref(y.data(), a.data(), n_prb, hdr), size * n_prb);
        ASSERT_EQ(memcmp(x.data(), y.data(), x.size() * sizeof(CFloat)), 0) << hdr;
        int w = (hdr >> 4) ? (hdr >> 4) : 16;
        for (int p = 0; p < n_prb && (hdr & 1); p++) {
            int e = a[p * size] & 0xF;
            float step = std::ldexp(1.0f, e - 15);
            float lim = std::ldexp(1.0f, w - 1) * step;
            for (int k = 0; k < 24; k++) {
                float v = (&in[12 + 12 * p].re)[k], r = (&x[12 * p].re)[k];
                if (v < lim - step && v > -lim) {
                    ASSERT_LE(std::fabs(v - r), step / 2) << hdr << " prb " << p;
                }
            }
        }
    }
}

// An independent implementation in numpy compresses the same PRBs.
TEST(OranBfp, MatchesNumpyReference)
{
    const char *py = "/usr/bin/python3";
    if (access(py, X_OK) != 0 || system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
        NORVEX_SKIP("/usr/bin/python3 with numpy not available");
    const int n_prb = 50;
    auto in = random_prbs(n_prb, 11);
    char dir[] = "/tmp/oran_bfp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    FILE *f = fopen((d + "/in.f32").c_str(), "wb");
    fwrite(in.data(), sizeof(CFloat), in.size(), f);
    fclose(f);
    std::string script = R"PY(
import numpy as np, sys
d = sys.argv[1]
x = np.fromfile(d + '/in.f32', dtype='<f4').reshape(-1, 24).astype(np.float64)
for b in (8, 9, 12, 14):
    out = bytearray()
    for prb in x:
        m = np.max(np.abs(prb))
        _, ex = np.frexp(np.float32(m))  # m = f * 2**ex, 0.5 <= f < 1
        E = (int(ex) - 1 + 127) if m > 0 else 0
        e = min(max(E - 127 + 17 - b, 0), 15)
        q = np.rint(np.clip(prb * 2.0 ** (15 - e), -2.0 ** (b - 1), 2.0 ** (b - 1)))
        q = np.minimum(q, 2 ** (b - 1) - 1).astype(np.int64)
        bits = ''.join(format(int(v) & ((1 << b) - 1), '0%db' % b) for v in q)
        out.append(e)
        out += int(bits, 2).to_bytes(len(bits) // 8, 'big')
    open(d + '/out%d.bin' % b, 'wb').write(bytes(out))
)PY";
    std::string spath = d + "/bfp.py";
    f = fopen(spath.c_str(), "w");
    fputs(script.c_str(), f);
    fclose(f);
    ASSERT_EQ(system((std::string(py) + " " + spath + " " + d).c_str()), 0);
    for (int b : {8, 9, 12, 14}) {
        int hdr = (b << 4) | 1;
        std::vector<uint8_t> ours(oran_prb_size(hdr) * n_prb);
        oran_compress_prbs(ours.data(), in.data(), 0, n_prb, hdr);
        std::vector<uint8_t> ref(ours.size());
        f = fopen((d + "/out" + std::to_string(b) + ".bin").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fread(ref.data(), 1, ref.size(), f), ref.size());
        fclose(f);
        EXPECT_EQ(ours, ref) << "width " << b;
    }
    system(("rm -rf " + d).c_str());
}
