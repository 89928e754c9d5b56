// TAI-UTC offset from the leap-second list, without touching the time zone.
//
// The offset is read from the system's copy of the IERS leap-second list
// (the NTP-format leap-seconds.list of the time-zone database), or from the
// built-in copy below when the system has none or an older one. Nothing here
// changes TZ or calls tzset(), so other threads may read the local time
// meanwhile.
#include "common/band.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace
{

// Seconds from the NTP epoch (1900-01-01) to the Unix epoch.
constexpr int64_t NTP_UNIX_OFFSET = 2208988800LL;
constexpr int LEAP_MAX = 128;
constexpr const char *LEAP_FILE = "/usr/share/zoneinfo/leap-seconds.list";

struct LeapEntry {
    int64_t utc_s;   // start of validity, seconds since the Unix epoch
    int32_t tai_utc; // TAI − UTC from then on, seconds
};

struct LeapList {
    LeapEntry e[LEAP_MAX];
    int count;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr int64_t
days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr LeapEntry
leap(int y, int m, int tai_utc)
{
    return {days_from_civil(y, m, 1) * 86400, tai_utc};
}

// IERS Bulletin C: every change of TAI − UTC since 1972 (the first day of
// the month after the inserted second).
constexpr LeapEntry builtin_leaps[] = {
        leap(1972, 1, 10), leap(1972, 7, 11), leap(1973, 1, 12), leap(1974, 1, 13),
        leap(1975, 1, 14), leap(1976, 1, 15), leap(1977, 1, 16), leap(1978, 1, 17),
        leap(1979, 1, 18), leap(1980, 1, 19), leap(1981, 7, 20), leap(1982, 7, 21),
        leap(1983, 7, 22), leap(1985, 7, 23), leap(1988, 1, 24), leap(1990, 1, 25),
        leap(1991, 1, 26), leap(1992, 7, 27), leap(1993, 7, 28), leap(1994, 7, 29),
        leap(1996, 1, 30), leap(1997, 7, 31), leap(1999, 1, 32), leap(2006, 1, 33),
        leap(2009, 1, 34), leap(2012, 7, 35), leap(2015, 7, 36), leap(2017, 1, 37),
};
static_assert(builtin_leaps[0].utc_s == 63072000); // 1972-01-01T00:00:00Z

// Data lines are "<NTP seconds> <TAI-UTC> [# comment]"; lines starting with
// '#' are comments. A file with a line of another form, entries out of order
// or none at all is not used.
int
leap_list_read(LeapList *l, const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[256];
    int ok = 1;
    l->count = 0;
    while (ok && fgets(line, sizeof(line), f)) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        char *p = line, *end;
        long long ntp = strtoll(p, &end, 10);
        if (end == p) {
            ok = 0;
            break;
        }
        p = end;
        long off = strtol(p, &end, 10);
        if (end == p || l->count >= LEAP_MAX || ntp < NTP_UNIX_OFFSET || off < 10 || off > 1000) {
            ok = 0;
            break;
        }
        LeapEntry e = {ntp - NTP_UNIX_OFFSET, (int32_t)off};
        if (l->count > 0 && e.utc_s <= l->e[l->count - 1].utc_s)
            ok = 0;
        l->e[l->count++] = e;
    }
    fclose(f);
    return ok && l->count > 0 ? 0 : -1;
}

// The list in use: the system's when it is at least as recent as the
// built-in one.
const LeapList *
leap_list(void)
{
    static const LeapList list = [] {
        LeapList l;
        constexpr int nb = sizeof(builtin_leaps) / sizeof(builtin_leaps[0]);
        if (leap_list_read(&l, LEAP_FILE) == 0 &&
            l.e[l.count - 1].utc_s >= builtin_leaps[nb - 1].utc_s)
            return l;
        l.count = nb;
        for (int i = 0; i < nb; i++)
            l.e[i] = builtin_leaps[i];
        return l;
    }();
    return &list;
}

int64_t
wall_clock_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t
lte_tai_utc_offset_at_ms(int64_t utc_s)
{
    const LeapList *l = leap_list();
    int32_t off = 10; // before 1972 no leap second counts
    for (int i = 0; i < l->count && l->e[i].utc_s <= utc_s; i++)
        off = l->e[i].tai_utc;
    return (int64_t)off * 1000;
}

int64_t
lte_get_tai_utc_offset_ms(void)
{
    static const int64_t offset = lte_tai_utc_offset_at_ms(wall_clock_ms() / 1000);
    return offset;
}

int64_t
lte_get_tai_time_ms(void)
{
    return wall_clock_ms() + lte_get_tai_utc_offset_ms();
}

int64_t
lte_tai_to_utc_ms(int64_t tai_ms)
{
    return tai_ms - lte_get_tai_utc_offset_ms();
}
