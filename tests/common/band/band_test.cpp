// Band tables, channel numbering, custom bands and the TAI-UTC offset.
#include "common/band.h"

#include "test_util.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace
{

// Every line of the generated case file (exact decimal recomputation of the
// TS 36.101 and TS 38.104 formulas at the band edges).
TEST(BandCases, RecomputedEdges)
{
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/band/band_cases.txt");
    ASSERT_TRUE(f.good());
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::string kind;
        long long a, b, c = 0;
        in >> kind >> a >> b;
        if (kind.rfind("lte_", 0) == 0)
            in >> c;
        SCOPED_TRACE(line);
        if (kind == "lte_earfcn") {
            int band = -7;
            EXPECT_EQ(lte_earfcn_to_freq(&band, (int)a), c);
            if (c != 0) {
                EXPECT_EQ(band, b);
            }
            EXPECT_EQ(lte_earfcn_to_freq(NULL, (int)a), c);
        } else if (kind == "lte_freq") {
            EXPECT_EQ(lte_freq_to_earfcn(a, (int)b), c);
        } else if (kind == "lte_dl_ul") {
            EXPECT_EQ(lte_earfcn_dl_to_ul((int)a, (int)b), c);
        } else if (kind == "nr_arfcn") {
            EXPECT_EQ(nr_arfcn_to_freq((int)a), b);
        } else if (kind == "nr_freq") {
            EXPECT_EQ(nr_freq_to_arfcn(a), b);
        } else if (kind == "gscn") {
            EXPECT_EQ(nr_gscn_to_freq((int)a), b);
        } else {
            ADD_FAILURE() << "unknown case kind";
        }
        n++;
    }
    EXPECT_GT(n, 2000);
}

struct Example {
    const char *what;
    long long got;
    long long want;
};

TEST(BandCases, WorkedExamples)
{
    int band = 0;
    const Example ex[] = {
            {"EARFCN 300", lte_earfcn_to_freq(&band, 300), 2140000000},
            {"band of 300", band, 1},
            {"EARFCN 18300", lte_earfcn_to_freq(&band, 18300), 1950000000},
            {"band of 18300", band, 1},
            {"1950 MHz in band 1", lte_freq_to_earfcn(1950000000, 1), 18300},
            {"1950 MHz in band 2 (downlink 1930-1990)", lte_freq_to_earfcn(1950000000, 2), 800},
            {"1950 MHz in band 3", lte_freq_to_earfcn(1950000000, 3), -1},
            {"unknown band", lte_freq_to_earfcn(1950000000, 15), -1},
            {"300 to UL", lte_earfcn_dl_to_ul(300, 0), 18300},
            {"300 to UL, band 1", lte_earfcn_dl_to_ul(300, 1), 18300},
            {"band 29 to UL", lte_earfcn_dl_to_ul(9700, 0), -1},
            {"band 29 to UL, named", lte_earfcn_dl_to_ul(9700, 29), -1},
            {"no band holds 10400", lte_earfcn_dl_to_ul(10400, 0), -1},
            {"EARFCN in no band", lte_earfcn_to_freq(&band, 10400), 0},
            {"EARFCN 65536 (band 65)", lte_earfcn_to_freq(&band, 65536), 2110000000},
            {"EARFCN 262143 (band 256 UL)", lte_earfcn_to_freq(&band, 262143), 2009900000},
            {"NR-ARFCN 620000", nr_arfcn_to_freq(620000), 3300000000},
            {"3300 MHz", nr_freq_to_arfcn(3300000000), 620000},
            {"NR-ARFCN 2016667", nr_arfcn_to_freq(2016667), 24250080000},
            {"NR-ARFCN 3279165", nr_arfcn_to_freq(3279165), 99999960000},
            {"NR-ARFCN 3279166", nr_arfcn_to_freq(3279166), 0},
            {"NR-ARFCN -1", nr_arfcn_to_freq(-1), 0},
            {"GSCN 1", nr_gscn_to_freq(1), 0},
            {"GSCN 2", nr_gscn_to_freq(2), 1250000},
            {"GSCN 3", nr_gscn_to_freq(3), 1350000},
            {"GSCN 4", nr_gscn_to_freq(4), 1450000},
            {"GSCN 5", nr_gscn_to_freq(5), 2450000},
            {"GSCN 7498", nr_gscn_to_freq(7498), 2999050000},
            {"GSCN 7499", nr_gscn_to_freq(7499), 3000000000},
            {"GSCN 22255", nr_gscn_to_freq(22255), 24248640000},
            {"GSCN 22256", nr_gscn_to_freq(22256), 24250080000},
            {"GSCN 26639", nr_gscn_to_freq(26639), 99988320000},
            {"GSCN 26640", nr_gscn_to_freq(26640), 950000},
            {"GSCN 26641", nr_gscn_to_freq(26641), 1050000},
            {"GSCN 26643", nr_gscn_to_freq(26643), 1550000},
            {"GSCN 31634", nr_gscn_to_freq(31634), 950000 + 1664LL * 600000 + 200000},
            {"GSCN 31635", nr_gscn_to_freq(31635), 0},
            {"GSCN 41637", nr_gscn_to_freq(41637), 920730000},
            {"GSCN 41638", nr_gscn_to_freq(41638), 921450000},
            {"GSCN 41639", nr_gscn_to_freq(41639), 0},
            {"n257 FR2", nr_band_is_fr2(257), 1},
            {"n510 FR2 (17.3 GHz downlink)", nr_band_is_fr2(510), 1},
            {"n78 FR2", nr_band_is_fr2(78), 0},
            {"n80 FR2 (no downlink)", nr_band_is_fr2(80), 0},
            {"unknown FR2", nr_band_is_fr2(300), 0},
            {"n78 TDD", nr_band_is_tdd(78), 1},
            {"n3 TDD", nr_band_is_tdd(3), 0},
            {"unknown TDD", nr_band_is_tdd(999), 0},
            {"n256 NTN", nr_band_is_ntn(256), 1},
            {"n1 NTN", nr_band_is_ntn(1), 0},
            {"LTE 255 NTN", lte_band_is_ntn(255), 1},
            {"LTE 7 NTN", lte_band_is_ntn(7), 0},
            {"LTE unknown NTN", lte_band_is_ntn(15), 0},
            {"SUL of 3", lte_band_to_nr_sul_band(3), 80},
            {"SUL of 66", lte_band_to_nr_sul_band(66), 86},
            {"SUL of 7", lte_band_to_nr_sul_band(7), 0},
    };
    for (const Example &e : ex)
        EXPECT_EQ(e.got, e.want) << e.what;

    int dl0, dl1, ul0, ul1;
    ASSERT_EQ(lte_band_get_earfcn_range(66, &dl0, &dl1, &ul0, &ul1), 0);
    EXPECT_EQ(dl0, 66436);
    EXPECT_EQ(dl1, 67335);
    EXPECT_EQ(ul0, 131972);
    EXPECT_EQ(ul1, 132671);
    EXPECT_EQ(lte_band_get_earfcn_range(66, NULL, NULL, NULL, &ul1), 0);
    EXPECT_EQ(lte_band_get_earfcn_range(15, &dl0, NULL, NULL, NULL), -1);

    NrBand nb;
    ASSERT_EQ(nr_band_get_info(&nb, 79), 0);
    EXPECT_EQ(nb.flags, 0x23);
    EXPECT_EQ(nb.dl_min, 44000);
    EXPECT_EQ(nb.raster, NR_RASTER_15_30);
    EXPECT_EQ(nr_band_get_info(&nb, 4), -1);
}

// Bands that exist in both tables cover the same frequencies: the NR rows and
// the LTE channel-number ranges must agree.
TEST(BandTables, LteAndNrAgree)
{
    int checked = 0;
    for (int b = 1; b <= 256; b++) {
        LteBand l;
        NrBand n;
        if (lte_band_get_info(&l, b) < 0 || nr_band_get_info(&n, b) < 0)
            continue;
        SCOPED_TRACE(b);
        EXPECT_EQ(l.f_dl_low, n.dl_min);
        EXPECT_EQ(l.f_dl_low + l.n_dl_max - l.n_dl_min + 1, n.dl_max);
        if (n.ul_min != 0 && l.f_ul_low != 0) {
            EXPECT_EQ(l.f_ul_low, n.ul_min);
            EXPECT_EQ(l.f_ul_low + l.n_ul_max - l.n_ul_min + 1, n.ul_max);
        }
        EXPECT_EQ(l.f_ul_low == 0, n.ul_min == 0 && n.ul_max == 0);
        EXPECT_EQ(lte_band_is_ntn(b), nr_band_is_ntn(b));
        checked++;
    }
    EXPECT_EQ(checked, 43);
    // Every NR supplementary-uplink band reuses its LTE band's uplink.
    for (int b = 1; b <= 256; b++) {
        int sul = lte_band_to_nr_sul_band(b);
        if (!sul)
            continue;
        LteBand l;
        NrBand n;
        ASSERT_EQ(lte_band_get_info(&l, b), 0);
        ASSERT_EQ(nr_band_get_info(&n, sul), 0);
        EXPECT_EQ(n.ul_min, l.f_ul_low) << b;
        EXPECT_EQ(n.dl_min, 0) << sul;
    }
}

TEST(CustomBands, OverrideAndRefusal)
{
    LteBandParams p = {.n_dl_min = 250000,
                       .n_dl_max = 250099,
                       .dl_freq = 3000000000,
                       .n_ul_min = 260000,
                       .n_ul_max = 260099,
                       .ul_freq = 2900000000,
                       .flags = LTE_BAND_FLAG_NTN};
    ASSERT_EQ(lte_band_set_custom(1, &p), 0);
    int band = 0;
    EXPECT_EQ(lte_earfcn_to_freq(&band, 250010), 3001000000);
    EXPECT_EQ(band, 1);
    EXPECT_EQ(lte_earfcn_to_freq(&band, 300), 0); // built-in band 1 is hidden
    EXPECT_EQ(lte_earfcn_to_freq(&band, 301), 0);
    EXPECT_EQ(lte_freq_to_earfcn(2900500000, 1), 260005);
    EXPECT_EQ(lte_earfcn_dl_to_ul(250001, 0), 260001);
    EXPECT_EQ(lte_band_is_ntn(1), 1);
    // Replacing keeps one record; the latest values win.
    p.dl_freq = 3100000000;
    ASSERT_EQ(lte_band_set_custom(1, &p), 0);
    EXPECT_EQ(lte_earfcn_to_freq(&band, 250000), 3100000000);
    // A second custom band is searched before the first.
    LteBandParams q = p;
    q.dl_freq = 500000000;
    ASSERT_EQ(lte_band_set_custom(200, &q), 0);
    EXPECT_EQ(lte_earfcn_to_freq(&band, 250000), 500000000);
    EXPECT_EQ(band, 200);

    LteBandParams bad = p;
    EXPECT_EQ(lte_band_set_custom(0, &p), -1);
    EXPECT_EQ(lte_band_set_custom(257, &p), -1);
    bad.n_dl_max = bad.n_dl_min - 1;
    EXPECT_EQ(lte_band_set_custom(5, &bad), -1);
    bad = p;
    bad.n_ul_max = bad.n_ul_min - 1;
    EXPECT_EQ(lte_band_set_custom(5, &bad), -1);
    bad = p;
    bad.dl_freq += 50000;
    EXPECT_EQ(lte_band_set_custom(5, &bad), -1);
    bad = p;
    bad.ul_freq += 1;
    EXPECT_EQ(lte_band_set_custom(5, &bad), -1);

    NrBand n78;
    ASSERT_EQ(nr_band_get_info(&n78, 78), 0);
    NrBand c = n78;
    c.dl_min = c.ul_min = 35000;
    c.flags = NR_BAND_FLAG_NTN;
    ASSERT_EQ(nr_band_set_custom(&c), 0);
    NrBand got;
    ASSERT_EQ(nr_band_get_info(&got, 78), 0);
    EXPECT_EQ(got.dl_min, 35000);
    EXPECT_EQ(nr_band_is_ntn(78), 1);

    lte_band_custom_free();
    EXPECT_EQ(lte_earfcn_to_freq(&band, 300), 2140000000);
    EXPECT_EQ(band, 1);
    EXPECT_EQ(lte_band_is_ntn(200), 0);
    ASSERT_EQ(nr_band_get_info(&got, 78), 0);
    EXPECT_EQ(got.dl_min, n78.dl_min);
}

/* ---- TAI-UTC ---- */

int64_t
utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return (int64_t)timegm(&t);
}

TEST(TaiUtc, KnownDates)
{
    const struct {
        int64_t t;
        int64_t ms;
    } cases[] = {
            {utc(1970, 1, 1), 10000}, {utc(1971, 12, 31, 23, 59, 59), 10000},
            {utc(1972, 1, 1), 10000}, {utc(1972, 6, 30, 23, 59, 59), 10000},
            {utc(1972, 7, 1), 11000}, {utc(1980, 1, 6), 19000}, // GPS epoch: TAI - GPS = 19 s
            {utc(1999, 1, 1), 32000}, {utc(2008, 12, 31, 23, 59, 59), 33000},
            {utc(2009, 1, 1), 34000}, {utc(2016, 12, 31, 23, 59, 59), 36000},
            {utc(2017, 1, 1), 37000}, {utc(2024, 6, 1), 37000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lte_tai_utc_offset_at_ms(c.t), c.ms) << c.t;

    time_t now = time(NULL);
    EXPECT_EQ(lte_get_tai_utc_offset_ms(), lte_tai_utc_offset_at_ms(now));
    EXPECT_GE(lte_get_tai_utc_offset_ms(), 37000);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t wall = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    EXPECT_NEAR((double)(lte_get_tai_time_ms() - wall), (double)lte_get_tai_utc_offset_ms(), 1000);
    EXPECT_EQ(lte_tai_to_utc_ms(1000000), 1000000 - lte_get_tai_utc_offset_ms());
}

// Every step of the system's leap-second list, when the system has one.
TEST(TaiUtc, SystemLeapList)
{
    std::ifstream f("/usr/share/zoneinfo/leap-seconds.list");
    if (!f.good())
        NORVEX_SKIP("no leap-seconds.list on this system");
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        long long ntp, off;
        in >> ntp >> off;
        int64_t t = ntp - 2208988800LL;
        EXPECT_EQ(lte_tai_utc_offset_at_ms(t), off * 1000) << line;
        if (n > 0) {
            EXPECT_EQ(lte_tai_utc_offset_at_ms(t - 1), (off - 1) * 1000) << line;
        }
        n++;
    }
    EXPECT_GE(n, 28);
}

// The offset is computed while other threads read the time zone: TZ and the
// local time they see must not change, and every caller gets one value.
TEST(TaiUtc, ThreadSafe)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    time_t t0 = 1700000000;
    struct tm ref;
    localtime_r(&t0, &ref);

    std::atomic<int> go{0}, bad{0};
    std::vector<int64_t> got(8);
    std::vector<std::thread> th;
    for (int i = 0; i < 8; i++) {
        th.emplace_back([&, i] {
            while (!go.load())
                ;
            got[i] = lte_get_tai_utc_offset_ms();
        });
    }
    std::thread reader([&] {
        while (!go.load())
            ;
        for (int k = 0; k < 20000; k++) {
            const char *tz = getenv("TZ");
            struct tm lt;
            localtime_r(&t0, &lt);
            if (!tz || strcmp(tz, "Asia/Kolkata") != 0 || lt.tm_hour != ref.tm_hour ||
                lt.tm_min != ref.tm_min)
                bad++;
        }
    });
    go = 1;
    for (auto &t : th)
        t.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    for (int64_t v : got)
        EXPECT_EQ(v, got[0]);
    EXPECT_STREQ(getenv("TZ"), "Asia/Kolkata");

    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
