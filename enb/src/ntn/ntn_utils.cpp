// Satellite orbits: elements, TLE and state-vector files, propagation,
// frames, look angles, Doppler, path loss and the next visible pass.
#include "enb/ntn/ntn_utils.h"

#include "common/band.h"
#include "libcutils/alloc.h"
#include "razovi/ltechannels.h"

#include <ctype.h>
#include <initializer_list>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Turns satellite orbit descriptions into positions, velocities and radio geometry as seen from a
// point on the ground. Input is either a TLE, parsed into range-checked mean elements, or a table
// of state vectors. Elements are advanced analytically, state vectors by numerical integration,
// and the pass search samples the analytic path to find when the satellite rises and sets. Times
// are 10 ms ticks on the TAI scale, and UTC appears just when dates are read or printed and when
// the Earth's rotation is computed. Lengths are in metres and angles in radians. The elements
// carry two timestamps, one for slow drift and one for motion along the orbit, and both must be
// advanced to reach a given time.
static const double TWO_PI = 2.0 * M_PI;

int64_t
ntn_tai_utc_ticks(void)
{
    // The offset arrives in milliseconds, so dividing by 10 gives ticks. Add the result to go from
    // UTC to TAI and subtract it to go back.
    return lte_get_tai_utc_offset_ms() / 10;
}

static double
wrap_2pi(double x)
{
    x = fmod(x, TWO_PI);
    // fmod keeps the sign of x, so negative angles are shifted up by one turn.
    if (x < 0)
        x += TWO_PI;
    // A tiny negative x, such as -1e-20, rounds to exactly TWO_PI after the addition. Resetting it
    // to 0 keeps the half-open range that ntn_check_orbital_elements requires.
    if (x >= TWO_PI)
        x = 0;
    return x;
}

static double
frac(double x)
{
    return x - floor(x);
}

/* ---- Element checks ---- */

int
ntn_check_orbital_elements(const NtnOrbitalElements *el, char *msg, size_t size)
{
    // The tests are written as !(in range) so that a NaN, for which comparisons are false, is
    // rejected too. The first failing element sets msg, and msg is left untouched on success.
    if (!(el->sma >= 6500e3 && el->sma <= 43000e3)) {
        snprintf(msg, size, "Semi-major axis out of range [6500e3; 43000e3] : %.1f", el->sma);
        return 0;
    }
    // The 0.99 limit keeps 1 - e * e above 0.0199, so the divisions by it in the drift rates and
    // the Kepler solver stay finite.
    if (!(el->ecc >= 0 && el->ecc < 0.99)) {
        snprintf(msg, size, "Eccentricity out of range [0; 1[ : %.4f", el->ecc);
        return 0;
    }
    if (!(el->periapsis >= 0 && el->periapsis < TWO_PI)) {
        snprintf(msg, size, "Argument of periapsis out of range [0; 2*PI[ : %.4f", el->periapsis);
        return 0;
    }
    if (!(el->raan >= 0 && el->raan < TWO_PI)) {
        snprintf(msg, size,
                 "Right ascension (Longitude of ascending node) out of range [0; 2*PI[ : %.4f",
                 el->raan);
        return 0;
    }
    if (!(el->mean_anomaly >= 0 && el->mean_anomaly < TWO_PI)) {
        snprintf(msg, size, "Mean anomaly out of range [0; 2*PI[ : %.4f", el->mean_anomaly);
        return 0;
    }
    if (!(el->incl >= 0 && el->incl <= M_PI)) {
        snprintf(msg, size, "Inclination out of range [0; PI] : %.4f", el->incl);
        return 0;
    }
    return 1;
}

/* ---- Dates ---- */

// Ticks (UTC scale) of a calendar date and time, or -1 when out of range.
static int64_t
utc_ticks(int year, int mon, int day, int hour, int min, int sec)
{
    // Second 60 is let through for leap seconds, and timegm rolls it into the next minute.
    // Negative hours, minutes and seconds are not tested because the callers pass digits-only
    // values or constants. Starting at 1970 also keeps valid results non-negative, which leaves -1
    // free as the error value.
    if (year < 1970 || year > 9999 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 ||
        min > 59 || sec > 60)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    const time_t t = timegm(&tm);
    if (t == (time_t)-1)
        return -1;
    return (int64_t)t * 100;
}

void
ntn_format_time(char *buf, size_t size, int64_t ticks, int time_only)
{
    const int64_t ms = (ticks - ntn_tai_utc_ticks()) * 10;
    // Rounds towards minus infinity so that the millisecond part stays within 0 to 999. For ms =
    // -10 this gives s = -(1009 / 1000) = -1, and msec = -10 + 1000 = 990.
    const int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const int msec = (int)(ms - s * 1000);
    const time_t tt = (time_t)s;
    struct tm tm;
    gmtime_r(&tt, &tm);
    if (time_only)
        snprintf(buf, size, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
    else
        snprintf(buf, size, "%4d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
}

// Reads exactly @p n decimal digits at @p s.
static int
read_digits(const char *s, size_t avail, int n, int *value)
{
    // Signs and blanks are refused, unlike with strtol. On failure *value keeps its old content,
    // which lets ntn_parse_tle print its initial -1 for an unreadable year.
    if ((size_t)n > avail)
        return -1;
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!isdigit((unsigned char)s[i]))
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return 0;
}

// Reads a date of fixed layout, 2024-01-31T12:00:00 for OEM files and 2024/01/31 12:00:00
// otherwise, with an optional three-digit fraction. Returns TAI ticks, or -1 when the text is no
// such date. On success *end is the offset just past the date, where ntn_read_sv_file starts
// reading numbers; on failure it is not written.
int64_t
ntn_parse_sv_epoch(const char *text, int file_type, int is_tai, int *end, size_t len)
{
    const char *sep = file_type == NTN_SV_FILE_CCSDS_OEM ? "--T::" : "// ::";
    const size_t n = strnlen(text, len);
    // Field widths and the separator after each.
    static const int width[6] = {4, 2, 2, 2, 2, 2};
    int v[6];
    size_t pos = 0;
    for (int i = 0; i < 6; i++) {
        if (read_digits(text + pos, n - pos, width[i], &v[i]) < 0)
            return -1;
        pos += (size_t)width[i];
        if (i < 5) {
            if (pos >= n || text[pos] != sep[i])
                return -1;
            pos++;
        }
    }
    int64_t t = utc_ticks(v[0], v[1], v[2], v[3], v[4], v[5]);
    if (t < 0)
        return -1;
    if (pos < n && text[pos] == '.') {
        int msec;
        if (read_digits(text + pos + 1, n - pos - 1, 3, &msec) < 0)
            return -1;
        // Milliseconds are cut down to whole ticks, so .129 adds 12. The 4 added to pos covers the
        // dot and its three digits.
        t += msec / 10;
        pos += 4;
    }
    if (!is_tai)
        t += ntn_tai_utc_ticks();
    if (end)
        *end = (int)pos;
    return t;
}

/* ---- TLE ---- */

// Parses the number filling columns [@p c0, @p c1] (1-based, inclusive) of
// @p line. Blanks may lead; the number must reach the last column.
static int
tle_field(const char *line, int c0, int c1, double *value)
{
    char buf[32];
    const int n = c1 - c0 + 1;
    // The length test comes before the copy because the line may be shorter than the field. A
    // number followed by blanks fails the *e test below.
    if ((int)strlen(line) < c1 || n <= 0 || n >= (int)sizeof(buf))
        return -1;
    memcpy(buf, line + c0 - 1, (size_t)n);
    buf[n] = 0;
    const char *p = buf;
    while (*p == ' ')
        p++;
    if (!*p)
        return -1;
    char *e;
    *value = strtod(p, &e);
    if (e == p || *e != 0)
        return -1;
    return 0;
}

// Checks both lines column by column, then builds the elements in a local copy, so *el changes
// only when 0 is returned. The text in msg starts with [1] or [2] for the line at fault, except
// for range errors, which come from ntn_check_orbital_elements.
int
ntn_parse_tle(NtnOrbitalElements *el, const char *l1, const char *l2, char *msg, size_t size)
{
    if (l1[0] != '1') {
        snprintf(msg, size, "[1] TLE line should begin with '1', found '%c'", l1[0]);
        return -1;
    }
    const size_t n1 = strlen(l1);
    for (int col : {18, 33}) {
        const char c = (size_t)col <= n1 ? l1[col - 1] : 0;
        if (c != ' ') {
            snprintf(msg, size, "[1] Expected whitespace in column %d, found '%c'", col, c);
            return -1;
        }
    }
    int year = -1;
    // In TLE files the two-digit years 57 to 99 stand for 1957 to 1999. Those are refused, so 00
    // to 56 map to 2000 to 2056.
    if (read_digits(l1 + 18, n1 - 18, 2, &year) < 0 || year > 56) {
        snprintf(msg, size, "[1] Bad epoch year, found %d", year);
        return -1;
    }
    year += 2000;
    // Epoch day: one number from column 21 ending exactly at column 33.
    double day = -1;
    {
        char buf[16];
        memcpy(buf, l1 + 20, 12);
        buf[12] = 0;
        const char *p = buf;
        while (*p == ' ')
            p++;
        char *e;
        day = strtod(p, &e);
        // strtod also accepts "nan", which the negated range test catches.
        if (e == p || *e != 0 || !(day >= 0 && day <= 367)) {
            if (e == p)
                day = 0;
            snprintf(msg, size, "[1] Bad epoch day, found %.2f", day);
            return -1;
        }
    }
    double ndot;
    if (tle_field(l1, 34, 43, &ndot) < 0) {
        snprintf(msg, size, "[1] Bad formatting for the the ballistic coefficient");
        return -1;
    }
    if (l2[0] != '2') {
        snprintf(msg, size, "[2] TLE line should begin with '2', found '%c'", l2[0]);
        return -1;
    }
    const size_t n2 = strlen(l2);
    for (int col : {8, 17, 26, 34, 43, 52}) {
        const char c = (size_t)col <= n2 ? l2[col - 1] : 0;
        if (c != ' ') {
            snprintf(msg, size, "[2] Expected whitespace in column %d, found '%c'", col, c);
            return -1;
        }
    }
    struct {
        int c0, c1;
        const char *name;
        double v;
    } f[] = {{9, 16, "Inclination", 0},   {18, 25, "Right Ascension", 0},
             {27, 33, "Eccentricity", 0}, {35, 42, "Argument of Perigee", 0},
             {44, 51, "Mean Anomaly", 0}, {53, 63, "Mean Motion", 0}};
    for (auto &x : f) {
        bool bad = tle_field(l2, x.c0, x.c1, &x.v) < 0;
        // The eccentricity field has an implied leading decimal point, so a dot, sign or exponent
        // that strtod would accept must be refused. Indexes 26 to 32 are columns 27 to 33, known
        // to exist once tle_field has succeeded.
        if (!bad && x.c0 == 27) // an integer: digits only
            for (int k = 26; k < 33; k++)
                bad |= !isdigit((unsigned char)l2[k]) && l2[k] != ' ';
        if (bad) {
            snprintf(msg, size, "[2] Bad formatting for %s", x.name);
            return -1;
        }
    }
    NtnOrbitalElements e{};
    e.incl = f[0].v * NTN_DEG;
    e.raan = f[1].v * NTN_DEG;
    // The seven digits are the decimals of the value: 0006703 becomes 6703 * 1e-7 = 0.0006703.
    e.ecc = f[2].v * 1e-7;
    e.periapsis = f[3].v * NTN_DEG;
    e.mean_anomaly = f[4].v * NTN_DEG;
    const double n = f[5].v * NTN_REV_PER_DAY;
    // Kepler's third law gives the semi-major axis from the mean motion. A zero or negative mean
    // motion yields 0, which the range check below then rejects.
    e.sma = n > 0 ? cbrt(NTN_MU / (n * n)) : 0;
    // The TLE field holds half the derivative of the mean motion, in revolutions per day squared.
    // The factor is 2 for the half, 2 * PI for radians and 86400 * 86400 = 7.46496e9 for seconds.
    e.ndot = ndot * 4 * M_PI / 7.46496e9;
    const double whole = floor(day);
    const int64_t secs = (int64_t)llrint((day - whole) * 86400.0);
    const int64_t jan1 = utc_ticks(year, 1, 1, 0, 0, 0);
    // Day 1.0 is midnight on 1 January, hence the - 1. Day 32.5 gives 31 * 8640000 ticks plus
    // 43200 s * 100, which is noon on 1 February. The fraction of the day is rounded to whole
    // seconds.
    const int64_t epoch = jan1 + ((int64_t)whole - 1) * 8640000 + secs * 100 + ntn_tai_utc_ticks();
    // Both drift and orbital motion start from the epoch, so the two update functions apply their
    // full elapsed time.
    e.epoch = e.t_secular = e.t_anomaly = epoch;
    if (!ntn_check_orbital_elements(&e, msg, size))
        return -1;
    *el = e;
    return 0;
}

// Skips lines until one starts with '1', such as a title line before the set, and takes the
// following line as its partner. Later sets in the file are not read. Returns 0, or -1 with the
// reason in msg.
int
ntn_read_tle_file(NtnOrbitalElements *el, const char *path, char *msg, size_t size)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        snprintf(msg, size, "Can't open TLE file: %s", path);
        return -1;
    }
    char l1[96], l2[96];
    int ret = -1;
    bool found = false;
    while (fgets(l1, 82, f)) {
        if (l1[0] != '1')
            continue;
        if (!fgets(l2, 82, f))
            break;
        l1[strcspn(l1, "\r\n")] = 0;
        l2[strcspn(l2, "\r\n")] = 0;
        found = true;
        ret = ntn_parse_tle(el, l1, l2, msg, size);
        break;
    }
    fclose(f);
    if (!found)
        snprintf(msg, size, "Incorrect TLE format");
    return ret;
}

/* ---- State-vector files ---- */

int
ntn_read_sv_file(NtnSvPoint **rows_out, const char *path, int file_type, char *msg, size_t size)
{
    *rows_out = nullptr;
    FILE *f = fopen(path, "r");
    if (!f) {
        snprintf(msg, size, "Can't open SV file: %s", path);
        return 0;
    }
    int is_tai = 0;
    int count = 0, cap = 4;
    // The array belongs to this function until the return. On success it passes to the caller, who
    // frees it with tvk_free; on failure it is freed here, *rows_out stays null and the count is
    // 0.
    NtnSvPoint *rows = static_cast<NtnSvPoint *>(tvk_malloc(sizeof(NtnSvPoint) * (size_t)cap));
    char line[256];
    bool failed = false;
    while (fgets(line, 193, f)) {
        size_t len = strcspn(line, "\r\n");
        line[len] = 0;
        if (file_type == NTN_SV_FILE_CCSDS_OEM) {
            const bool ts = !strncmp(line, "TIME_SYSTEM", 11);
            const bool rf = !strncmp(line, "REF_FRAME", 9);
            if (ts || rf) {
                // Trailing blanks are trimmed first because the value is taken as the text after
                // the last space.
                while (len > 0 && isspace((unsigned char)line[len - 1]))
                    line[--len] = 0;
                const char *blank = strrchr(line, ' ');
                const char *v = blank ? blank + 1 : line + len;
                if (ts) {
                    if (!strcmp(v, "TAI")) {
                        // The time system holds for the rows that follow, until another
                        // TIME_SYSTEM line changes it. Until one is seen, dates are read as UTC.
                        is_tai = 1;
                    } else if (!strcmp(v, "UTC")) {
                        is_tai = 0;
                    } else {
                        snprintf(msg, size, "Unsupported value for TIME_SYSTEM metadata");
                        failed = true;
                        break;
                    }
                } else if (strcmp(v, "TDR") && strcmp(v, "GRC")) {
                    snprintf(msg, size, "Unsupported value for REF_FRAME metadata");
                    failed = true;
                    break;
                }
                continue;
            }
        }
        int end = 0;
        const int64_t t = ntn_parse_sv_epoch(line, file_type, is_tai, &end, len);
        // Lines that do not start with a date, such as headers, comments and blank lines, are
        // skipped without an error. The same goes for rows with fewer than six numbers after the
        // date, while extra columns are ignored.
        if (t < 0)
            continue;
        double v[6];
        const char *p = line + end;
        int k = 0;
        for (; k < 6; k++) {
            while (*p == ' ' || *p == '\t')
                p++;
            char *e;
            v[k] = strtod(p, &e);
            if (e == p)
                break;
            p = e;
        }
        if (k < 6)
            continue;
        if (count == cap) {
            cap *= 2;
            rows = static_cast<NtnSvPoint *>(tvk_realloc(rows, sizeof(NtnSvPoint) * (size_t)cap));
        }
        // Positions and velocities are scaled by 1000, from kilometres to metres. They stay in the
        // frame of the file, since no rotation is applied here.
        rows[count++] = NtnSvPoint{t,          v[0] * 1e3, v[1] * 1e3, v[2] * 1e3,
                                   v[3] * 1e3, v[4] * 1e3, v[5] * 1e3};
    }
    fclose(f);
    if (!failed && count == 0)
        snprintf(msg, size, "No valid SV data found in file: %s", path);
    // An unsupported metadata value discards rows already collected, and its message is kept
    // because the "No valid SV data" text is written only when nothing else failed.
    if (failed || count == 0) {
        tvk_free(rows);
        return 0;
    }
    *rows_out = rows;
    return count;
}

/* ---- Frames ---- */

double
ntn_earth_rotation_angle(int64_t ticks)
{
    // Days since J2000: 8.64e6 ticks make a day, 2440587.5 is the Julian date of the Unix epoch
    // and 2451545.0 that of J2000. At noon UTC on 1 January 2000, d is 0 and the angle is 0.779057
    // of a turn, about 280.46 degrees. UTC stands in for UT1.
    const double d = (double)(ticks - ntn_tai_utc_ticks()) / 8.64e6 + 2440587.5 - 2451545.0;
    const double x = d * 1.0027378119113546 + 0.779057273264;
    return (x - floor(x)) * TWO_PI;
}

// Rotates position and velocity about the Earth's axis, to inertial axes when to_inertial is set
// and to Earth-fixed axes otherwise. The velocity needs the extra w terms because the two frames
// turn against each other; without them a geostationary satellite would not come to rest in the
// Earth-fixed frame.
void
ntn_eci_ecef_convert(double po[3], double vo[3], const double pi[3], const double vi[3],
                     int64_t ticks, int to_inertial)
{
    const double th = ntn_earth_rotation_angle(ticks);
    const double c = cos(th), s = sin(th), w = NTN_OMEGA_EARTH;
    // The inputs are copied before anything is written, so the outputs may be the same arrays as
    // the inputs.
    const double px = pi[0], py = pi[1], pz = pi[2];
    const double vx = vi[0], vy = vi[1], vz = vi[2];
    if (to_inertial) {
        // r_i = Rz(th) r_e; v_i = Rz(th) v_e + w dRz/dth r_e
        po[0] = c * px - s * py;
        po[1] = s * px + c * py;
        po[2] = pz;
        vo[0] = c * vx - s * vy + w * (-s * px - c * py);
        vo[1] = s * vx + c * vy + w * (c * px - s * py);
        vo[2] = vz;
    } else {
        // r_e = Rz(-th) r_i; v_e = Rz(-th) v_i + d/dt Rz(-th) r_i
        po[0] = c * px + s * py;
        po[1] = -s * px + c * py;
        po[2] = pz;
        vo[0] = c * vx + s * vy + w * (-s * px + c * py);
        vo[1] = -s * vx + c * vy + w * (-c * px - s * py);
        vo[2] = vz;
    }
}

/* ---- Mean elements ---- */

void
ntn_j2_secular_rates(const NtnOrbitalElements *el, double *draan, double *dperi, double *dmean)
{
    // First-order drift caused by the Earth's flattening, in radians per second. The value for the
    // mean anomaly is just the extra on top of the mean motion n, which ntn_update_mean_anomaly
    // applies. For a polar orbit ci is 0, so the node stands still and the perigee moves at -0.75
    // * k.
    const double a = el->sma, e = el->ecc;
    const double p = a * (1 - e * e);
    const double n = sqrt(NTN_MU / (a * a * a));
    const double k = (NTN_EARTH_RADIUS / p) * (NTN_EARTH_RADIUS / p) * NTN_J2 * n;
    const double ci = cos(el->incl);
    *draan = -1.5 * k * ci;
    *dperi = 0.75 * k * (5 * ci * ci - 1);
    *dmean = 0.75 * k * (3 * ci * ci - 1) * sqrt(1 - e * e);
}

void
ntn_update_orbital_elements(NtnOrbitalElements *el, int64_t ticks)
{
    const double dt = (double)(ticks - el->t_secular) / 100.0;
    // Returning without touching t_secular means short intervals add up until they reach 10 s,
    // rather than being lost.
    if (fabs(dt) < 10)
        return;
    double dO, dw, dM;
    ntn_j2_secular_rates(el, &dO, &dw, &dM);
    if (fabs(dO * dt) > 3)
        printf("NTN satellite ephemeris epoch is far away from current time, orbit propagation "
               "might be inaccurate (amplitude %3g)\n",
               dO * dt);
    el->raan = wrap_2pi(el->raan + dO * dt);
    el->periapsis = wrap_2pi(el->periapsis + dw * dt);
    // Adds just the drag term and the J2 drift. The motion along the orbit has its own timestamp
    // and is added by ntn_update_mean_anomaly.
    el->mean_anomaly = wrap_2pi(el->mean_anomaly + 0.5 * el->ndot * dt * dt + dM * dt);
    el->t_secular = ticks;
}

void
ntn_update_mean_anomaly(NtnOrbitalElements *el, int64_t ticks)
{
    if (ticks == el->t_anomaly)
        return;
    const double n = sqrt(NTN_MU / (el->sma * el->sma * el->sma));
    const double turns = (double)(ticks - el->t_anomaly) / 100.0 * n / TWO_PI;
    // Dropping whole turns keeps precision over long intervals. As frac rounds down, going back in
    // time works too: -0.25 turns becomes +0.75.
    el->mean_anomaly = wrap_2pi(el->mean_anomaly + TWO_PI * frac(turns));
    el->t_anomaly = ticks;
}

// Gives the Earth-fixed position and velocity at a time before or after the elements' own. It
// solves Kepler's equation, places the satellite in the plane of the orbit, turns that plane into
// inertial space and finally removes the Earth's rotation.
void
ntn_get_orbital_state_vectors(double pos[3], double vel[3], const NtnOrbitalElements *src,
                              int64_t ticks)
{
    // The updates run on a copy, so the caller's elements and timestamps stay as they were.
    NtnOrbitalElements el = *src;
    ntn_update_orbital_elements(&el, ticks);
    ntn_update_mean_anomaly(&el, ticks);
    const double e = el.ecc, M = el.mean_anomaly, a = el.sma;
    double E = M;
    if (e >= 1e-8) {
        // Newton iteration for E - e * sin(E) = M. E lies above M in the first half of the orbit
        // and below it in the second, so the starting guess is moved that way by e / 2.
        E = M < M_PI ? M + e / 2 : M - e / 2;
        for (int i = 0; i < 10; i++) {
            const double den = 1 - e * cos(E);
            if (fabs(den) <= 1e-8)
                break;
            const double f = (E - e * sin(E) - M) / den;
            E -= f;
            if (fabs(f) <= 1e-8)
                break;
        }
    }
    double cnu = 1, snu = 0;
    if (E >= 1e-8) {
        cnu = (cos(E) - e) / (1 - e * cos(E));
        // Rounding can push the cosine slightly past 1 or -1, which would make the square root
        // below NaN. That root loses the sign, so it is restored from sin(E).
        if (cnu > 1)
            cnu = 1;
        if (cnu < -1)
            cnu = -1;
        snu = sqrt(1 - cnu * cnu);
        if (sin(E) < 0)
            snu = -snu;
    }
    const double r = a * (1 - e * cos(E));
    const double h = sqrt(a * (1 - e * e) * NTN_MU);
    // The negated test also catches a NaN from bad elements. It ends the process, so elements
    // should have passed ntn_check_orbital_elements first.
    if (!(h > 1e-8)) {
        fprintf(stderr, "h > tolerance\n");
        abort();
    }
    double dO, dw, dM;
    ntn_j2_secular_rates(&el, &dO, &dw, &dM);
    // NTN_MU / h is the usual two-body factor for velocity in the orbital plane. The r * dM part
    // adds the speed due to the drift of the mean anomaly.
    const double B = r * dM + NTN_MU / h;
    const double p[3] = {r * cnu, r * snu, 0};
    const double v[3] = {-B * snu, B * (e + cnu), 0};
    // R = Rz(O) Rx(i) Rz(w), and its derivatives in O and w.
    const double cO = cos(el.raan), sO = sin(el.raan);
    const double ci = cos(el.incl), si = sin(el.incl);
    const double cw = cos(el.periapsis), sw = sin(el.periapsis);
    // The third column is left out because p and v have no component across the orbital plane.
    const double R[3][2] = {{cO * cw - sO * ci * sw, -cO * sw - sO * ci * cw},
                            {sO * cw + cO * ci * sw, -sO * sw + cO * ci * cw},
                            {si * sw, si * cw}};
    // dR/dO: Rz'(O) Rx Rz(w)
    const double RO[3][2] = {{-sO * cw - cO * ci * sw, sO * sw - cO * ci * cw},
                             {cO * cw - sO * ci * sw, -cO * sw - sO * ci * cw},
                             {0, 0}};
    // dR/dw: Rz(O) Rx Rz'(w)
    const double Rw[3][2] = {{-cO * sw - sO * ci * cw, -cO * cw + sO * ci * sw},
                             {-sO * sw + cO * ci * cw, -sO * cw - cO * ci * sw},
                             {si * cw, -si * sw}};
    double ri[3], vi[3];
    for (int k = 0; k < 3; k++) {
        ri[k] = R[k][0] * p[0] + R[k][1] * p[1];
        // This is the product rule for R * p: the orbit itself turns at dO and dw, so the
        // derivatives of R add to the velocity. Without them the velocity would not match the
        // change in position.
        vi[k] = R[k][0] * v[0] + R[k][1] * v[1] + dO * (RO[k][0] * p[0] + RO[k][1] * p[1]) +
                dw * (Rw[k][0] * p[0] + Rw[k][1] * p[1]);
    }
    ntn_eci_ecef_convert(pos, vel, ri, vi, ticks, 0);
}

/* ---- Numerical propagation ---- */

static void
accel(const double r[3], double a[3])
{
    // Point-mass gravity plus the J2 term. At the equator q is 0 and the pull grows by k1; at a
    // pole q is 1 and it shrinks by 2 * k1. There are no centrifugal or Coriolis terms, so r must
    // be given in inertial axes.
    const double d2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const double d = sqrt(d2);
    const double q = r[2] / d;
    const double k0 = -NTN_MU / d2;
    const double k1 = 1.5 * NTN_J2 * NTN_MU * NTN_EARTH_RADIUS * NTN_EARTH_RADIUS / (d2 * d2);
    a[0] = r[0] / d * (k0 + k1 * (5 * q * q - 1));
    a[1] = r[1] / d * (k0 + k1 * (5 * q * q - 1));
    a[2] = q * (k0 + k1 * (5 * q * q - 3));
}

// Classic fourth-order Runge-Kutta step of h seconds. The outputs are written after the four
// slopes are complete, so ro and vo may be r and v, as ntn_propagate_state_vector does.
static void
rk4_step(const double r[3], const double v[3], double h, double ro[3], double vo[3])
{
    double k1r[3], k1v[3], k2r[3], k2v[3], k3r[3], k3v[3], k4r[3], k4v[3], t[3];
    for (int i = 0; i < 3; i++)
        k1r[i] = v[i];
    accel(r, k1v);
    for (int i = 0; i < 3; i++) {
        t[i] = r[i] + 0.5 * h * k1r[i];
        k2r[i] = v[i] + 0.5 * h * k1v[i];
    }
    accel(t, k2v);
    for (int i = 0; i < 3; i++) {
        t[i] = r[i] + 0.5 * h * k2r[i];
        k3r[i] = v[i] + 0.5 * h * k2v[i];
    }
    accel(t, k3v);
    for (int i = 0; i < 3; i++) {
        t[i] = r[i] + h * k3r[i];
        k4r[i] = v[i] + h * k3v[i];
    }
    accel(t, k4v);
    for (int i = 0; i < 3; i++) {
        ro[i] = r[i] + h / 6 * (k1r[i] + 2 * k2r[i] + 2 * k3r[i] + k4r[i]);
        vo[i] = v[i] + h / 6 * (k1v[i] + 2 * k2v[i] + 2 * k3v[i] + k4v[i]);
    }
}

// Moves the stored state forward in full steps of max_step seconds, then takes the remainder into
// out_r and out_v alone. With max_step 10 and a target 25 s ahead, the state advances 20 s and the
// last 5 s go to the output, so the next call resumes from the 20 s point. A max_step of 0 or less
// means one step for the whole interval.
void
ntn_propagate_state_vector(NtnSvState *st, int64_t ticks, double max_step)
{
    double b = (double)(ticks - st->t) / 100.0;
    // A target at or before the stored time returns the stored state, since there is no backward
    // integration. Calls should therefore come with non-decreasing ticks.
    if (b < 1e-6) {
        memcpy(st->out_r, st->r, sizeof(st->r));
        memcpy(st->out_v, st->v, sizeof(st->v));
        return;
    }
    while (max_step > 0 && max_step < b) {
        rk4_step(st->r, st->v, max_step, st->r, st->v);
        // The clock moves in whole ticks, so max_step should be a multiple of 0.01 s to keep it in
        // line with the integrated time.
        st->t += (int64_t)rint(100 * max_step);
        b = (double)(ticks - st->t) / 100.0;
    }
    rk4_step(st->r, st->v, b, st->out_r, st->out_v);
}

/* ---- Geometry ---- */

double
ntn_look_angles(double *elevation, double *azimuth, const LteGeoPosition *ground,
                const double sat[3])
{
    // Returns the slant range, and fills elevation and azimuth when their pointers are not null.
    // The ground latitude and longitude are in radians.
    LteVec3 g;
    lte_geodetic_to_ecef(&g, ground);
    const double dx = sat[0] - g.x, dy = sat[1] - g.y, dz = sat[2] - g.z;
    const double dist = sqrt(dx * dx + dy * dy + dz * dz);
    if (elevation) {
        // Dividing z by 1 - e^2 turns the position vector into the normal of the ellipsoid, so
        // elevation is measured from the local horizon and not from the direction to the Earth's
        // centre.
        const double gz = g.z / NTN_ONE_MINUS_E2;
        const double gn = sqrt(g.x * g.x + g.y * g.y + gz * gz);
        const float arg = (float)((g.x * dx + g.y * dy + gz * dz) / (gn * dist));
        *elevation = arg > 1.0f ? M_PI / 2 : arg < -1.0f ? -M_PI / 2 : asin((double)arg);
    }
    // Azimuth runs clockwise from north. Due north gives PI - atan2(0, -1) = 0, due east PI - PI /
    // 2 = PI / 2, and due west 3 * PI / 2.
    if (azimuth) {
        const double sl = sin(ground->latitude), cl = cos(ground->latitude);
        const double so = sin(ground->longitude), co = cos(ground->longitude);
        const double east = (dy * co - dx * so) / dist;
        const double north = (-sl * co * dx - sl * so * dy + cl * dz) / dist;
        *azimuth = M_PI - atan2(east, -north);
    }
    return dist;
}

double
ntn_altitude(const double pos[3])
{
    // Height above a sphere, not above the ellipsoid.
    return sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]) - NTN_EARTH_RADIUS;
}

double
ntn_doppler_ppm(const double sat_pos[3], const double sat_vel[3], const LteGeoPosition *ground)
{
    LteVec3 g;
    lte_geodetic_to_ecef(&g, ground);
    const double d[3] = {sat_pos[0] - g.x, sat_pos[1] - g.y, sat_pos[2] - g.z};
    const double n = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (n <= 0)
        return 0;
    // Minus the range rate, so an approaching satellite gives a positive shift. Dividing m/s by
    // metres per microsecond yields parts per million directly: closing at 7000 m/s is about 23.3
    // ppm. The ground point counts as motionless, so sat_vel must be Earth-fixed.
    return -(d[0] * sat_vel[0] + d[1] * sat_vel[1] + d[2] * sat_vel[2]) / n / NTN_C_M_PER_US;
}

double
ntn_path_loss_db(int with_gases, double freq_hz, double distance, double elevation)
{
    const double x = 4 * M_PI * distance * freq_hz / 299792458.0;
    // Free-space loss is 20 * log10(x), and 2 * 3.0103 is 20 * log10(2), which converts from a
    // base-2 logarithm. Doubling the distance adds about 6 dB.
    double loss = 2 * 3.0103 * (double)fast_log2((float)x);
    if (with_gases) {
        const double F = freq_hz * 1e-9, F2 = F * F;
        const double go = (7.2 / (F2 + 0.34) + 0.62 / (pow(fabs(54 - F), 1.16) + 0.83)) * F2 * 1e-3;
        const double h = (F - 22) / (F + 22), g = (F - 557) / (F + 557),
                     k = (F - 1780) / (F + 1780);
        const double gw = 7.5e-4 * F2 *
                          (3.98 * (1 + h * h) / ((F - 22.2) * (F - 22.2) + 9.42) +
                           844.6 * (1 + g * g) / ((F - 557) * (F - 557)) +
                           83228 * 0.9975 * (1 + k * k) / ((F - 1780) * (F - 1780)));
        const float se = sinf((float)elevation);
        // The path through the gases grows as 1 / sin(elevation): 22 at 30 degrees. It stops at
        // 1100, so an elevation near or below the horizon still gives a finite loss.
        const double m = se > 0.01f ? 11.0 / (double)se : 1100.0;
        loss += (go + gw) * m;
    }
    return loss;
}

double
ntn_central_angle(double altitude, double zenith)
{
    const double hr = altitude / NTN_EARTH_RADIUS;
    const double cz = cos(zenith);
    const double s = (sqrt(4 * hr * (hr + 2) + 4 * cz * cz) - 2 * cz) / 2;
    return atan2(sin(zenith), 1 / s + cz);
}

void
ntn_quantize_orbital_elements(NtnEphemerisFields *f, const NtnOrbitalElements *el,
                              double angle_offset)
{
    f->semiMajorAxis = (int64_t)rint((el->sma - 6500000.0) / 0.004249);
    f->eccentricity = (int64_t)rint(el->ecc / 1.431e-8);
    f->periapsis = (int64_t)rint(el->periapsis / 2.341e-8);
    // Adding a full turn before fmod keeps the result non-negative when angle_offset exceeds the
    // ascending node by up to one turn.
    f->longitude = (int64_t)rint(fmod(el->raan + TWO_PI - angle_offset, TWO_PI) / 2.341e-8);
    int64_t i = (int64_t)rint(el->incl / 2.341e-8);
    // Counts of 2^26 and above wrap to negative values, as in a 27-bit signed field: 67108864
    // becomes -67108864. This affects inclinations just above 90 degrees and beyond.
    if (i > (INT64_C(1) << 26) - 1)
        i -= INT64_C(1) << 27;
    f->inclination = i;
    f->meanAnomaly = (int64_t)rint(el->mean_anomaly / 2.341e-8);
}

/* ---- Visible pass ---- */

static double
elevation_at(const NtnOrbitalElements *el, const LteGeoPosition *g, int64_t t)
{
    double p[3], v[3], e;
    ntn_get_orbital_state_vectors(p, v, el, t);
    ntn_look_angles(&e, nullptr, g, p);
    return e;
}

// Moves @p t (forward for the start, backward for the end) until the
// elevation is within 0.5 degree of @p edge. @return 0 or -1.
static int
refine_edge(const NtnOrbitalElements *el, const LteGeoPosition *g, double edge, double n,
            int64_t *t, int dir)
{
    // Turns the elevation error into an angle along the orbit, then into time by dividing by the
    // mean motion. When the satellite is too low, w is positive, so the start moves later and the
    // end earlier. Earth rotation and passes off to the side make this approximate, hence the
    // repeated rounds.
    const double h = el->sma - NTN_EARTH_RADIUS;
    const double psi_edge = ntn_central_angle(h, M_PI / 2 - edge);
    double limit = 0.8 * M_PI / 2;
    for (int round = 0; round < 10; round++) {
        const double e = elevation_at(el, g, *t);
        if (fabs(e - edge) <= 0.5 * NTN_DEG)
            return 0;
        double w = ntn_central_angle(h, M_PI / 2 - e) - psi_edge;
        if (w > limit)
            w = limit;
        if (w < -limit)
            w = -limit;
        // Holding each move to 0.8 of the last one makes the corrections shrink, so the search
        // cannot swing back and forth around the edge.
        limit = 0.8 * fabs(w);
        *t += dir * (int64_t)rint(100 * w / n);
    }
    return fabs(elevation_at(el, g, *t) - edge) <= 0.5 * NTN_DEG ? 0 : -1;
}

// Looks for a pass that lasts at least 30 s above edge_el and reaches min_el, starting at the
// elements' t_anomaly and making up to four attempts. Returns 0 or -1. The msg buffer is written
// at the start, so it holds text even on success and matters only with -1.
int
ntn_find_visible_pass(NtnVisiblePass *pass, const NtnOrbitalElements *src,
                      const LteGeoPosition *ground, char *msg, size_t size, double min_el,
                      double edge_el)
{
    NtnOrbitalElements el = *src;
    const double psi = ntn_central_angle(el.sma - NTN_EARTH_RADIUS, M_PI / 2 - min_el);
    const double n = sqrt(NTN_MU / (el.sma * el.sma * el.sma));
    const double period = TWO_PI / n;
    const double lat = fabs(ground->latitude);
    int64_t now = el.t_anomaly;
    snprintf(msg, size, "No visible pass found");
    for (int attempt = 0; attempt < 4; attempt++) {
        // Retrograde orbits are folded, as an inclination of 98 degrees reaches the same latitudes
        // as 82. The satellite can be seen up to psi beyond that: with 50 degrees and a psi of 20,
        // a ground point at latitude 75 is refused because 50 < 55.1.
        const double incl = el.incl > M_PI / 2 ? M_PI - el.incl : el.incl;
        if (incl < lat - psi + 0.1 * NTN_DEG) {
            snprintf(msg, size,
                     "Satellite inclination %.1f is too low to be visible from latitude %.1f\n",
                     el.incl / NTN_DEG, ground->latitude / NTN_DEG);
            return -1;
        }
        // Geostationary satellite: visible all the time or never.
        if (fabs(n * cos(el.incl) - NTN_OMEGA_EARTH) * 86400 < 0.1 * NTN_DEG) {
            double p[3], v[3];
            ntn_get_orbital_state_vectors(p, v, &el, now);
            const double lon = atan2(p[1], p[0]);
            // remainder gives the shorter way round, so 179 and -179 degrees are 2 degrees apart.
            double dl = fabs(remainder(lon - ground->longitude, TWO_PI));
            if (dl > psi) {
                snprintf(msg, size,
                         "Geostationnary satellite at longitude %.1f will not be visible from "
                         "longitude %.1f\n",
                         lon / NTN_DEG, ground->longitude / NTN_DEG);
                return -1;
            }
            // The window is nominal, one day on either side of now.
            pass->t_start = now - 8640000;
            pass->t_end = now + 8640000;
            pass->t_mid = now;
            pass->max_elevation = elevation_at(&el, ground, now);
            return 0;
        }
        // Start estimate: the first time, in 1/64-period steps over at most
        // one day, the satellite rises above the edge elevation (when it is
        // already above, the start of the running pass).
        const int64_t step = (int64_t)rint(100 * period / 64);
        const int64_t horizon = now + 8640000 + (int64_t)rint(100 * period);
        int64_t t = now;
        if (elevation_at(&el, ground, t) >= edge_el) {
            // Walking back ends on a sample below the edge, while the forward scan ends on one
            // above it. refine_edge corrects either case. The end search starts one step after t,
            // where the satellite is above the edge after a walk back.
            while (t > now - (int64_t)rint(100 * period) && elevation_at(&el, ground, t) >= edge_el)
                t -= step;
        } else {
            while (t < horizon && elevation_at(&el, ground, t) < edge_el)
                t += step;
            if (t >= horizon) {
                snprintf(msg, size, "Couldn't find a correct t_start around %ld\n", (long)now);
                now += (int64_t)rint(25 * period);
                ntn_update_orbital_elements(&el, now);
                ntn_update_mean_anomaly(&el, now);
                continue;
            }
        }
        int64_t t_start = t;
        int64_t t_end = t + step;
        while (t_end < t + (int64_t)rint(100 * period) &&
               elevation_at(&el, ground, t_end) >= edge_el)
            t_end += step;
        // refine_edge moves t_start even when it fails, so the unrefined time is kept as the base
        // for the next attempt.
        const int64_t cand = t_start;
        if (refine_edge(&el, ground, edge_el, n, &t_start, 1) < 0) {
            snprintf(msg, size, "Couldn't find a correct t_start around %ld\n", (long)t_start);
        } else if (refine_edge(&el, ground, edge_el, n, &t_end, -1) < 0) {
            snprintf(msg, size, "Couldn't find a correct t_end around %ld\n", (long)t_end);
        } else if (t_end - t_start < 3000) {
            snprintf(msg, size, "Pass too short %ld - %ld\n", (long)t_start, (long)t_end);
        } else {
            pass->t_start = t_start;
            pass->t_end = t_end;
            pass->t_mid = (t_start + t_end) / 2;
            // The highest point is taken to be halfway between rise and set. The pass fields are
            // filled before the min_el test, so they count only when 0 is returned.
            pass->max_elevation = elevation_at(&el, ground, pass->t_mid);
            if (pass->max_elevation >= min_el)
                return 0;
            snprintf(msg, size, "Maximum elevation of pass below requirement %.1f\n",
                     min_el / NTN_DEG);
        }
        // Restarting a quarter of an orbit after the rejected start steps over passes shorter than
        // that. The elements are advanced as well, so the next attempt tests the updated orbit.
        now = cand + (int64_t)rint(25 * period);
        ntn_update_orbital_elements(&el, now);
        ntn_update_mean_anomaly(&el, now);
    }
    return -1;
}
