// Replays the inputs the PER fuzzer found (tests/common/data/asn1_per_fuzz)
// and mutated encodings of random messages through the fuzz entry point, so
// that CI checks them on every build.
#include "fuzz/asn1_per_fuzz.h"

#include "asn1_random.h"
#include "test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

TEST(PerFuzz, FoundInputs)
{
    std::string dir = std::string(NORVEX_TEST_DATA_DIR) + "/asn1_per_fuzz";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string in = norvex_test::read_file(dir + "/" + e->d_name);
        EXPECT_TRUE(asn1_fuzz::one(reinterpret_cast<const uint8_t *>(in.data()), in.size()))
                << e->d_name;
        n++;
    }
    closedir(d);
    EXPECT_GT(n, 0);
}

TEST(PerFuzz, MutatedMessages)
{
    asn1_test::Filler fl;
    fl.rng.seed(31);
    std::mt19937 rng(5);
    const size_t nmsg = sizeof asn1_fuzz::messages / sizeof asn1_fuzz::messages[0];
    for (size_t k = 0; k < nmsg; k++) {
        for (int aligned = 0; aligned < 2; aligned++) {
            const ASN1Type *t = asn1_fuzz::messages[k];
            void *v = asn1_new_value(t);
            fl.fill(t, v);
            uint8_t *out;
            int64_t n = asn1_per_encode(&out, t, v, nullptr, aligned);
            asn1_free_value(t, v);
            ASSERT_GT(n, 0);
            std::vector<uint8_t> in = {(uint8_t)aligned, (uint8_t)k};
            in.insert(in.end(), out, out + n);
            asn1_free(out);
            ASSERT_TRUE(asn1_fuzz::one(in.data(), in.size())) << k;
            for (int m = 0; m < 40; m++) {
                std::vector<uint8_t> bad = in;
                int flips = 1 + (int)(rng() % 3);
                for (int f = 0; f < flips; f++) {
                    size_t at = 2 + rng() % (bad.size() - 2);
                    bad[at] ^= (uint8_t)(1u << (rng() % 8));
                }
                EXPECT_TRUE(asn1_fuzz::one(bad.data(), bad.size())) << k << " " << m;
            }
        }
    }
}

} // namespace
