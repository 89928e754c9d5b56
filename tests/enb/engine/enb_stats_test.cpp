// Cell statistics lines, their precision rule and headers, the scheduler
// reason percentages, the UE statistics reset and merge, and the statistics
// JSON helpers.
#include "enb/engine/enb_stats.h"

#include "test_util.h"

#include "common/json.h"
#include "common/json_write.h"
#include "enb/engine/enb_ue_stats.h"
#include "enb/lte_cell/cell_common.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <sstream>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{

// Output callback handed to display_cell_line: opaque is the std::string that collects the text,
// and each call appends to it. One call can deliver at most 1023 characters; vsnprintf cuts off
// the rest.
void
collect(void *opaque, const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    *static_cast<std::string *>(opaque) += buf;
}

// Returns what the command wrote to its standard output. The exit status is dropped and a failed
// popen gives an empty string, so a caller has to look for expected text in the result to tell
// success from failure.
std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Takes the average's inputs, not the average: acc(2, 4, 48, 16) has the mean 48 / 16 = 3.0. A
// count of 0 makes an empty accumulator.
StatAcc
acc(int mn, int mx, int64_t sum, int count)
{
    StatAcc a = {};
    a.min = mn;
    a.max = mx;
    a.sum = sum;
    a.count = count;
    return a;
}

// Formats one line with a private line counter, so calls don't influence each other. With sched 0
// the line is the bit-rate table, 1 gives the DL reasons and 2 the UL reasons; nb selects the
// NB-IoT form.
std::string
line_of(const CellStatsSnapshot &s, int elapsed, int sched, int nb, int id = 1)
{
    std::string out;
    int32_t lc = 5; // no header
    display_cell_line(collect, &out, &lc, id, &s, elapsed, sched, nb);
    return out;
}

// The cell lines against hand-computed texts: averages, the "%3.*f"
// precision (1 below 10 or for an empty accumulator, else 0), bit rates.
TEST(CellStatsLine, BitrateTable)
{
    CellStatsSnapshot s = {};
    s.dl_bytes = 100;                   // 100 * 8000 / 1000 = 800 bit/s
    s.ul_bytes = 12;                    // 96 bit/s
    s.tti_count[1] = acc(2, 4, 48, 16); // act 3.0
    s.sched_dl = acc(0, 3, 12, 8);      // 1.5
    s.rbdat_dl = acc(1, 50, 200, 8);    // 25
    // Resource use is a fraction of 1 printed as a percentage: 4.5 / 8 = 0.5625 is shown as 56.
    // ul_use stays empty and ends the line as 0.0.
    s.dl_use.sum = 4.5;                 // 0.5625 -> 56
    s.dl_use.count = 8;
    s.sched_ul = acc(0, 1, 1, 8); // 0.125 -> 0.1
    s.rbdat_ul = acc(0, 0, 0, 0); // empty: 0.0
    EXPECT_EQ(
            line_of(s, 1000, 0, 0),
            "   1 3.0    800    0/1.5/3      1/ 25/50   56     96    0/0.1/1     0/0.0/0   0.0\n");
}

// A cell without scheduling attempts prints fifteen zeros in the reason
// tables, and NB-IoT carriers print the attempts' maximum as 0.
TEST(CellStatsLine, ReasonTablesWithoutAttempts)
{
    CellStatsSnapshot s = {};
    const std::string zeros = "0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0\n";
    EXPECT_EQ(line_of(s, 1000, 1, 0), "   1   0/0.0/0   0.0   " + zeros);
    s.iter_ul = acc(0, 3000, 400, 16); // 25 attempts on average (x 1000 units)
    // Averages 12.5 per TTI, but only the start of the line is compared below: the average of 25
    // and the maximum of 3000 that is printed as 0.
    s.reason_ul[0] = acc(0, 1000, 200, 16);
    const std::string l = line_of(s, 1000, 2, 1);
    EXPECT_EQ(l.rfind("   1   0/ 25/0   ", 0), 0u) << l;
}

// Headers before the first line and every 10 lines, counted over all cells.
TEST(CellStatsLine, HeadersEveryTenLines)
{
    CellStatsSnapshot s = {};
    std::string out;
    int32_t lc = 0;
    for (int i = 0; i < 21; i++)
        display_cell_line(collect, &out, &lc, i, &s, 100, 0, 0);
    size_t n = 0;
    for (size_t p = out.find("  ID  act brate"); p != std::string::npos;
         p = out.find("  ID  act brate", p + 1))
        n++;
    EXPECT_EQ(n, 3u);
    out.clear();
    // Back to 0 so that the next line brings its header again, this time the one of the DL reason
    // table.
    lc = 0;
    display_cell_line(collect, &out, &lc, 1, &s, 100, 1, 0);
    EXPECT_EQ(out.rfind("-------- # -----------|------------------ no sched % ----", 0), 0u) << out;
    EXPECT_NE(out.find("  ID     iter   sched   ss cce  an csi gap drx hrq  rb amb dat  hd rep "
                       "uts slc otr\n"),
              std::string::npos);
}

// Random counters injected into snapshots; an independent script recomputes
// every average and percentage and the whole line.
TEST(CellStatsLine, RecomputedByScript)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not available");
    // The fixed seed makes a failure repeatable from run to run of the same build.
    std::mt19937 rng(11);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    // Apart from 0, the counts are powers of two, so dividing a sum by its count is exact in
    // binary and the script can't differ by a rounding of the average.
    static const int counts[] = {0, 1, 2, 4, 8, 16};
    // The sum is built from the count so that the average is about pick(200) / 8 times the scale:
    // a pick of 13 with scale 1 and count 8 gives the sum 13 and the average 1.625. Smaller counts
    // truncate the sum, and a count of 0 gives a sum of 0. The average is not kept between the
    // minimum and the maximum.
    auto rnd_acc = [&](int scale) {
        const int c = counts[pick(6)];
        return acc(pick(3) * scale, (3 + pick(40)) * scale, (int64_t)pick(200) * scale * c / 8, c);
    };
    std::ostringstream js;
    js << "[";
    for (int k = 0; k < 60; k++) {
        CellStatsSnapshot s = {};
        // The periods 3 and 5 have no common factor, so every 15 snapshots go through each table
        // both with and without the NB-IoT form.
        const int sched = k % 3, nb = k % 5 == 0;
        const int scale = nb ? 1000 : 1;
        s.dl_bytes = (uint64_t)pick(120);
        s.ul_bytes = (uint64_t)pick(120);
        s.tti_count[1] = rnd_acc(1);
        s.sched_dl = rnd_acc(scale);
        s.sched_ul = rnd_acc(scale);
        s.rbdat_dl = rnd_acc(1);
        s.rbdat_ul = rnd_acc(1);
        s.iter_dl = rnd_acc(scale);
        s.iter_ul = rnd_acc(scale);
        s.dl_use.count = counts[pick(6)];
        // Gives an average use from 0 to 1 in steps of 1/8. The sums are at most 16 and need few
        // digits, so the stream's default precision writes them exactly.
        s.dl_use.sum = s.dl_use.count * pick(9) / 8.0;
        s.ul_use.count = counts[pick(6)];
        s.ul_use.sum = s.ul_use.count * pick(9) / 8.0;
        for (int r = 0; r < CELL_STATS_REASONS; r++) {
            s.reason_dl[r] = rnd_acc(scale);
            s.reason_ul[r] = rnd_acc(scale);
        }
        // Attempt averages are powers of two so that no rounding hides in
        // the percentage's last digit.
        s.iter_dl = acc(0, 8 * scale, (int64_t)(1 << pick(4)) * scale * 4, 4);
        // About half of the snapshots get a count of 0 here although the sum is not 0, which
        // covers the UL reason table of a cell without attempts.
        s.iter_ul = acc(0, 8 * scale, (int64_t)(1 << pick(4)) * scale * 4, pick(2) ? 4 : 0);
        // An interval of 0 covers the bit rates' division by the elapsed time; it meets the
        // bit-rate table at k = 0, 21 and 42.
        const int elapsed = k % 7 == 0 ? 0 : 1000;
        const std::string l = line_of(s, elapsed, sched, nb, k);
        // Writes a member as [min, max, sum, count] with a trailing comma, so something must
        // follow the last one.
        auto a = [&](const char *name, const StatAcc &x) {
            js << "\"" << name << "\": [" << x.min << "," << x.max << "," << x.sum << "," << x.count
               << "],";
        };
        js << (k ? "," : "") << "{\"acc\": {";
        a("act", s.tti_count[1]);
        a("sched_dl", s.sched_dl);
        a("sched_ul", s.sched_ul);
        a("rbdat_dl", s.rbdat_dl);
        a("rbdat_ul", s.rbdat_ul);
        a("iter_dl", s.iter_dl);
        a("iter_ul", s.iter_ul);
        for (int r = 0; r < CELL_STATS_REASONS; r++) {
            a(("reason_dl_" + std::to_string(r)).c_str(), s.reason_dl[r]);
            a(("reason_ul_" + std::to_string(r)).c_str(), s.reason_ul[r]);
        }
        // The dummy member "x" takes up the trailing comma left by the last accumulator, which
        // JSON would not accept.
        js << "\"x\": [0,0,0,0]}, \"use\": {\"dl_use\": [0,0," << s.dl_use.sum << ","
           << s.dl_use.count << "], \"ul_use\": [0,0," << s.ul_use.sum << "," << s.ul_use.count
           << "]}, \"dl_bytes\": " << s.dl_bytes << ", \"ul_bytes\": " << s.ul_bytes
           << ", \"elapsed\": " << elapsed << ", \"sched\": " << sched << ", \"nb\": " << nb
           << ", \"id\": " << k << ", \"line\": \"";
        // The newline is the one character of these lines that needs escaping in a JSON string.
        for (char ch : l)
            js << (ch == '\n' ? std::string("\\n") : std::string(1, ch));
        js << "\"}";
    }
    js << "]";
    char path[] = "/tmp/norvex_stats_lines_XXXXXX";
    // mkstemp fills in the X's of path in place, which is why path is an array and not a pointer
    // to a literal.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = js.str();
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    const std::string out =
            run("/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/stats_lines.py " + std::string(path));
    unlink(path);
    // The 60 is the loop count above and has to change with it. A script that dies early prints no
    // such text and fails here too.
    EXPECT_NE(out.find("checked 60 bad 0"), std::string::npos) << out;
}

// Reason percentages: each reason's average x 100 / the attempts' average,
// reasons 1..14 then 0; all zero at or below 0.05 attempts.
TEST(CellStatsLine, ReasonPercentages)
{
    StatAcc iter = acc(0, 4, 8, 4), r[15] = {};
    r[0] = acc(0, 1, 2, 4);  // 0.5 -> 25 %
    r[7] = acc(0, 2, 4, 4);  // hrq 1.0 -> 50 %
    r[14] = acc(0, 1, 1, 8); // slc 0.125 -> 6.25 %
    double p[15];
    display_reason_percent(&iter, r, p);
    // The output is shifted by one against the reasons: p[i] belongs to reason i + 1, and reason 0
    // comes last in p[14]. The attempts average 8 / 4 = 2, so reason 7 with 4 / 4 = 1 gives 50 in
    // p[6].
    EXPECT_DOUBLE_EQ(p[14], 25.0);
    EXPECT_DOUBLE_EQ(p[6], 50.0);
    EXPECT_DOUBLE_EQ(p[13], 6.25);
    // Exactly on the limit, with the reasons left non-zero, so the zeros can only come from the
    // cutoff.
    iter = acc(0, 1, 1, 20); // 0.05
    display_reason_percent(&iter, r, p);
    for (double v : p)
        EXPECT_EQ(v, 0.0);
}

TEST(StatsPrecision, Rule)
{
    // The negative values show that the magnitude decides, and the last case that an empty
    // accumulator gets one decimal even for a value of 50.
    static const struct {
        double v;
        int count, prec;
    } cases[] = {{9.94, 1, 1},  {-9.9, 1, 1},  {10.0, 1, 0},
                 {123.4, 1, 0}, {-10.0, 1, 0}, {50.0, 0, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(stats_prec(c.v, c.count), c.prec) << c.v;
}

// Reset keeps the PUCCH SNR and (without per-modulation MER) the MER groups;
// merge takes minima, maxima, sums and counts, copies into an empty group
// and takes a valid PUCCH SNR.
TEST(UeCellStats, ResetAndMerge)
{
    CellCommon cell = {};
    UeCellStats a = {}, b = {};
    a.pucch1_snr = 12.5f;
    a.pucch1_snr_valid = 1;
    a.dl_bytes = 100;
    a.dl_tx = 3;
    // The order is min, max, sum, sum of squares, count.
    a.dl_mcs = {5, 20, 50, 900, 4};
    a.ta = {-1.0, 2.0, 3.0, 5.0, 3};
    a.ul_mer[1] = {10, 20, 30, 500, 2};
    ue_cell_stats_reset(nullptr, &cell, &a);
    EXPECT_EQ(a.dl_bytes, 0u);
    EXPECT_EQ(a.dl_tx, 0u);
    EXPECT_EQ(a.dl_mcs.count, 0);
    EXPECT_EQ(a.ta.count, 0);
    EXPECT_EQ(a.ul_mer[1].count, 2);
    EXPECT_EQ(a.pucch1_snr_valid, 1);
    // With per-modulation MER on, the same reset clears the MER group that survived the first one.
    cell.compute_mer = 1;
    ue_cell_stats_reset(nullptr, &cell, &a);
    EXPECT_EQ(a.ul_mer[1].count, 0);

    a.dl_mcs = {5, 20, 50, 900, 4};
    // This group has no sum of squares. Its counterpart in b is empty, so the merge must leave the
    // count at 5.
    a.turbo_iter = {1, 4, 10, 5};
    a.ul_bytes = 7;
    a.pucch1_snr_valid = 0;
    b.dl_mcs = {2, 10, 12, 80, 2};
    // The group in a is empty after the reset: taking the plain minimum would yield its 0 instead
    // of 3, hence the copy.
    b.ul_mcs = {3, 3, 6, 18, 2};
    b.ul_bytes = 5;
    b.ul_retx = 2;
    b.pucch1_snr = 3.0f;
    b.pucch1_snr_valid = 1;
    ue_cell_stats_merge(&cell, &a, &b);
    EXPECT_EQ(a.dl_mcs.min, 2);
    EXPECT_EQ(a.dl_mcs.max, 20);
    EXPECT_EQ(a.dl_mcs.sum, 62);
    EXPECT_EQ(a.dl_mcs.sum2, 980);
    EXPECT_EQ(a.dl_mcs.count, 6);
    EXPECT_EQ(a.ul_mcs.count, 2);
    EXPECT_EQ(a.ul_mcs.min, 3);
    EXPECT_EQ(a.turbo_iter.count, 5);
    EXPECT_EQ(a.ul_bytes, 12u);
    EXPECT_EQ(a.ul_retx, 2u);
    EXPECT_EQ(a.pucch1_snr_valid, 1);
    EXPECT_FLOAT_EQ(a.pucch1_snr, 3.0f);
}

// The serialized text is freed here, while v stays with the caller, who still has to free it.
std::string
json_text(JSONValue *v)
{
    char *s = json_to_string(v, nullptr);
    std::string r = s ? s : "";
    tvk_free(s);
    return r;
}

// Statistics members: three per accumulator, rounded to 3 decimals, average
// 0 for an empty accumulator; traffic bit rates over the interval.
TEST(StatsJson, Members)
{
    JSONValue *o = json_new_object();
    StatAccD d = {0.1234, 0.98765, 1.5, 0, 3};
    json_add_stats_d(o, "dl_use", &d);
    StatAcc a = acc(2, 10, 15, 3);
    // The factor applies to all three members: 2 / 50 = 0.04, 10 / 50 = 0.2 and (15 / 3) / 50 =
    // 0.1.
    json_add_stats_scaled(o, "dl_data_use", &a, 1.0 / 50);
    StatAcc e = {};
    json_add_stats_scaled(o, "ue_count", &e, 1);
    CellStatsSnapshot s = {};
    s.dl_bytes = 1000;
    s.ul_bytes = 3;
    s.dl_tx = 7;
    // Over 400 ms, 1000 bytes make 1000 * 8000 / 400 = 20000 bit/s and 3 bytes make 60. The
    // expected text follows the order of the calls on o.
    json_add_traffic_stats(o, &s, 400);
    EXPECT_EQ(json_text(o),
              "{\"dl_use_min\":0.123,\"dl_use_max\":0.988,\"dl_use_avg\":0.5,"
              "\"dl_data_use_min\":0.04,\"dl_data_use_max\":0.2,\"dl_data_use_avg\":0.1,"
              "\"ue_count_min\":0,\"ue_count_max\":0,\"ue_count_avg\":0,"
              "\"dl_bitrate\":20000,\"ul_bitrate\":60,\"dl_tx\":7,\"ul_tx\":0,\"dl_err\":0,"
              "\"ul_err\":0,\"dl_retx\":0,\"ul_retx\":0}");
    json_free(o);
    o = json_new_object();
    // An interval of 0 must give bit rates of 0 in spite of the non-zero byte counts.
    json_add_traffic_stats(o, &s, 0);
    EXPECT_NE(json_text(o).find("\"dl_bitrate\":0,\"ul_bitrate\":0"), std::string::npos);
    json_free(o);
}

} // namespace
