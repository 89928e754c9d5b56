// Replays the fuzz seed corpus with deterministic mutations through the same
// entry point as the libFuzzer driver, so that CI runs it on every build.
#include "fuzz/json_fuzz.h"

#include "json_test_util.h"
#include "test_util.h"

#include <dirent.h>
#include <random>
#include <string>
#include <vector>

namespace
{

std::vector<std::string>
load_seeds()
{
    std::vector<std::string> seeds;
    std::string dir = std::string(NORVEX_TEST_DATA_DIR) + "/json_fuzz";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return seeds;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            seeds.push_back(norvex_test::read_file(dir + "/" + e->d_name));
    }
    closedir(d);
    return seeds;
}

TEST(JsonFuzz, MutatedSeedsKeepInvariants)
{
    std::vector<std::string> seeds = load_seeds();
    ASSERT_GE(seeds.size(), 5u);
    static const char *dict[] = {"{",  "}",  "[",     "]",    ",",        ":",        "'",
                                 "\"", "`",  "${",    "\n",   "#if 1\n",  "#else\n",  "#endif\n",
                                 "/*", "*/", "//",    "\\u",  "\\ud83d",  "0x",       "1e",
                                 "I",  "PI", "&&",    "||",   "==",       "-",        "!",
                                 "(",  ")",  "null",  "true", "defined(", "#define ", "\\",
                                 "0",  "08", "1e999", "\xff", "$",        "a:"};
    std::mt19937 rng(2024);
    int parsed = 0;
    for (const std::string &seed : seeds) {
        ASSERT_TRUE(json_fuzz::one((const uint8_t *)seed.data(), seed.size())) << seed;
        for (int i = 0; i < 3000; i++) {
            std::string m = seed;
            int edits = 1 + rng() % 4;
            for (int k = 0; k < edits; k++) {
                size_t pos = m.empty() ? 0 : rng() % (m.size() + 1);
                switch (rng() % 5) {
                case 0:
                    if (pos < m.size())
                        m[pos] = (char)(rng() % 256);
                    break;
                case 1:
                    m.insert(pos, dict[rng() % (sizeof(dict) / sizeof(dict[0]))]);
                    break;
                case 2:
                    m.erase(pos, rng() % 8);
                    break;
                case 3:
                    m = m.substr(0, pos);
                    break;
                default:
                    m.insert(pos, m.substr(pos, rng() % 16));
                    break;
                }
            }
            ASSERT_TRUE(json_fuzz::one((const uint8_t *)m.data(), m.size())) << m;
            parsed++;
        }
    }
    EXPECT_GT(parsed, 15000);
}

} // namespace
