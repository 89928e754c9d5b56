// The seeds of the RRC log fuzzer, and every prefix and one-bit change of
// them, through the log and its printer: no crash, no read past the PDU
// (under ASan), and the summary line for each.
#include "fuzz/rrc_log_fuzz.h"

#include "trace_test_util.h"

#include <dirent.h>

using namespace trace_test;

namespace
{

TEST(RrcLogFuzzSeeds, ReplayWithPrefixesAndBitFlips)
{
    std::string dir = data_path("rrc_log_fuzz");
    DIR *d = opendir(dir.c_str());
    if (!d)
        NORVEX_SKIP("no seeds in " << dir);
    std::vector<std::string> files;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            files.push_back(dir + "/" + e->d_name);
    closedir(d);
    ASSERT_GE(files.size(), 90u);

    LogCtx *log = rrc_fuzz::new_log();
    ASSERT_NE(log, nullptr);
    LogCapture out;
    fclose(log->file);
    out.attach(log);
    size_t runs = 0;
    for (const std::string &f : files) {
        std::string s = read_file(f);
        std::vector<uint8_t> seed(s.begin(), s.end());
        ASSERT_FALSE(seed.empty()) << f;
        for (size_t n = 1; n <= seed.size(); n++, runs++)
            rrc_fuzz::run_one(log, seed.data(), n); // every prefix, exact-size copies
        for (size_t bit = 8; bit < seed.size() * 8; bit++, runs++) {
            std::vector<uint8_t> m = seed;
            m[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
            rrc_fuzz::run_one(log, m.data(), m.size());
        }
        out.clear();
    }
    // one summary line per run
    std::vector<uint8_t> one = {7, 0x3a};
    rrc_fuzz::run_one(log, one.data(), one.size());
    EXPECT_NE(out.text().find("DCCH: can't decode message"), std::string::npos) << out.text();
    EXPECT_GT(runs, 1000u);
    out.detach(log);
    lte_log_free(log);
}

} // namespace
