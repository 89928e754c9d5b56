// The orbit library against python3-sgp4, skyfield and pyproj.
#include "enb/ntn/ntn_utils.h"

#include "test_util.h"

#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

const char *const kL1 = "1 25544U 98067A   26340.51782528  .00016717  00000-0  10270-3 0  9005";
const char *const kL2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815341 12345";

// Runs one request through the independent checker; the numbers of its
// answer in order. Skips when the interpreter or a module is missing.
bool
checker(const std::string &req, std::vector<double> *out, std::string *why)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        *why = "/usr/bin/python3 not available";
        return false;
    }
    char path[] = "/tmp/ntn_reqXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        *why = "no temporary file";
        return false;
    }
    FILE *f = fdopen(fd, "w");
    fprintf(f, "%s\n", req.c_str());
    fclose(f);
    const std::string ans = norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/ntn_orbit_check.py < " + std::string(path));
    unlink(path);
    if (ans.find("\"error\"") != std::string::npos || ans.empty()) {
        *why = "checker: " + ans;
        return false;
    }
    out->clear();
    const char *p = ans.c_str();
    while (*p) {
        if ((*p >= '0' && *p <= '9') || ((*p == '-' || *p == '.') && p[1] >= '0' && p[1] <= '9')) {
            char *e;
            out->push_back(strtod(p, &e));
            p = e;
        } else {
            p++;
        }
    }
    return true;
}

#define CHECKER(req, out)                   \
    do {                                    \
        std::string why_;                   \
        if (!checker(req, out, &why_)) {    \
            if (norvex_test::strict_mode()) \
                FAIL() << why_;             \
            GTEST_SKIP() << why_;           \
        }                                   \
    } while (0)

std::string
num(double v)
{
    char b[64];
    snprintf(b, sizeof(b), "%.17g", v);
    return b;
}

std::string
tle_req(const char *op)
{
    return std::string("{\"op\":\"") + op + "\",\"l1\":\"" + kL1 + "\",\"l2\":\"" + kL2 + "\"";
}

double
unix_of(int64_t ticks)
{
    return (double)(ticks - ntn_tai_utc_ticks()) / 100.0;
}

NtnOrbitalElements
iss()
{
    NtnOrbitalElements el;
    char msg[128];
    EXPECT_EQ(ntn_parse_tle(&el, kL1, kL2, msg, sizeof(msg)), 0) << msg;
    return el;
}

} // namespace

TEST(NtnTle, ElementsMatchSgp4)
{
    NtnOrbitalElements el = iss();
    std::vector<double> v;
    CHECKER(tle_req("tle") + "}", &v);
    ASSERT_EQ(v.size(), 7u);
    // The epoch fraction of the day is kept to the whole second.
    EXPECT_NEAR(unix_of(el.epoch), v[0], 0.51);
    EXPECT_EQ(el.epoch, el.t_secular);
    EXPECT_EQ(el.epoch, el.t_anomaly);
    EXPECT_NEAR(el.incl, v[1], 1e-12);
    EXPECT_NEAR(el.raan, v[2], 1e-12);
    EXPECT_NEAR(el.ecc, v[3], 1e-15);
    EXPECT_NEAR(el.periapsis, v[4], 1e-12);
    EXPECT_NEAR(el.mean_anomaly, v[5], 1e-12);
    EXPECT_NEAR(sqrt(NTN_MU / (el.sma * el.sma * el.sma)), v[6], v[6] * 1e-12);
    // ndot: the TLE's half first derivative (rev/day²) in rad/s².
    EXPECT_NEAR(el.ndot, 2 * 0.00016717 * 2 * M_PI / (86400.0 * 86400.0), 1e-22);
}

TEST(NtnTle, Messages)
{
    struct Case {
        const char *l1, *l2, *msg;
    } cases[] = {
            {"2 25544U 98067A   26340.51782528  .00016717  00000-0  10270-3 0  9005", kL2,
             "[1] TLE line should begin with '1', found '2'"},
            {"1 25544U 98067A  x26340.51782528  .00016717  00000-0  10270-3 0  9005", kL2,
             "[1] Expected whitespace in column 18, found 'x'"},
            {"1 25544U 98067A   57340.51782528  .00016717  00000-0  10270-3 0  9005", kL2,
             "[1] Bad epoch year, found 57"},
            {"1 25544U 98067A   26368.51782528  .00016717  00000-0  10270-3 0  9005", kL2,
             "[1] Bad epoch day, found 368.52"},
            {"1 25544U 98067A   26340.51782528  .0001671x  00000-0  10270-3 0  9005", kL2,
             "[1] Bad formatting for the the ballistic coefficient"},
            {kL1, "3 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815341 12345",
             "[2] TLE line should begin with '2', found '3'"},
            {kL1, "2 25544  51.6416x247.4627 0006703 130.5360 325.0288 15.49815341 12345",
             "[2] Expected whitespace in column 17, found 'x'"},
            {kL1, "2 25544  51.64x6 247.4627 0006703 130.5360 325.0288 15.49815341 12345",
             "[2] Bad formatting for Inclination"},
            {kL1, "2 25544  51.6416 247.4627 0.06703 130.5360 325.0288 15.49815341 12345",
             "[2] Bad formatting for Eccentricity"},
            {kL1, "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.4981534x 12345",
             "[2] Bad formatting for Mean Motion"},
            {kL1, "2 25544  51.6416 247.4627 9950000 130.5360 325.0288 15.49815341 12345",
             "Eccentricity out of range [0; 1[ : 0.9950"},
            {kL1, "2 25544 181.6416 247.4627 0006703 130.5360 325.0288 15.49815341 12345",
             "Inclination out of range [0; PI] : 3.1702"},
    };
    for (const Case &c : cases) {
        NtnOrbitalElements el{};
        char msg[128] = "";
        EXPECT_EQ(ntn_parse_tle(&el, c.l1, c.l2, msg, sizeof(msg)), -1) << c.msg;
        EXPECT_STREQ(msg, c.msg);
    }
}

TEST(NtnTle, EpochYearAndDay)
{
    struct Case {
        const char *field;
        const char *utc;
    } cases[] = {
            {"56001.50000000", "2056-01-01T12:00:00.000"},
            {"56001.00000600", "2056-01-01T00:00:01.000"}, // 0.52 s: a whole second
            {"00032.25000000", "2000-02-01T06:00:00.000"},
    };
    for (const Case &c : cases) {
        std::string l1 = kL1;
        l1.replace(18, 14, c.field);
        NtnOrbitalElements el{};
        char msg[128] = "";
        ASSERT_EQ(ntn_parse_tle(&el, l1.c_str(), kL2, msg, sizeof(msg)), 0) << msg;
        char buf[64];
        ntn_format_time(buf, sizeof(buf), el.epoch, 0);
        EXPECT_STREQ(buf, c.utc);
        ntn_format_time(buf, sizeof(buf), el.epoch, 1);
        EXPECT_STREQ(buf, c.utc + 11);
    }
}

TEST(NtnTle, FileReadsFirstSet)
{
    char path[] = "/tmp/ntn_tleXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fprintf(f, "ISS (ZARYA)\n%s\n%s\n1 bad\n2 bad\n", kL1, kL2);
    fclose(f);
    NtnOrbitalElements el{};
    char msg[128] = "";
    EXPECT_EQ(ntn_read_tle_file(&el, path, msg, sizeof(msg)), 0) << msg;
    EXPECT_NEAR(el.incl, 51.6416 * NTN_DEG, 1e-12);
    f = fopen(path, "w");
    fprintf(f, "no element set here\n");
    fclose(f);
    EXPECT_EQ(ntn_read_tle_file(&el, path, msg, sizeof(msg)), -1);
    EXPECT_STREQ(msg, "Incorrect TLE format");
    unlink(path);
    EXPECT_EQ(ntn_read_tle_file(&el, path, msg, sizeof(msg)), -1);
    EXPECT_EQ(std::string(msg), std::string("Can't open TLE file: ") + path);
}

TEST(NtnElements, Checks)
{
    const NtnOrbitalElements good = {7e6, 0.01, 1, 2, 1, 3, 0, 0, 0, 0};
    char msg[128];
    EXPECT_EQ(ntn_check_orbital_elements(&good, msg, sizeof(msg)), 1);
    struct Case {
        int field;
        double v;
        const char *msg;
    } cases[] = {
            {0, 6400e3, "Semi-major axis out of range [6500e3; 43000e3] : 6400000.0"},
            {1, 0.995, "Eccentricity out of range [0; 1[ : 0.9950"},
            {1, -0.1, "Eccentricity out of range [0; 1[ : -0.1000"},
            {2, 7, "Argument of periapsis out of range [0; 2*PI[ : 7.0000"},
            {3, -1,
             "Right ascension (Longitude of ascending node) out of range [0; 2*PI[ : "
             "-1.0000"},
            {5, 6.3, "Mean anomaly out of range [0; 2*PI[ : 6.3000"},
            {4, 3.2, "Inclination out of range [0; PI] : 3.2000"},
    };
    for (const Case &c : cases) {
        NtnOrbitalElements e = good;
        double *f[] = {&e.sma, &e.ecc, &e.periapsis, &e.raan, &e.incl, &e.mean_anomaly};
        *f[c.field] = c.v;
        EXPECT_EQ(ntn_check_orbital_elements(&e, msg, sizeof(msg)), 0);
        EXPECT_STREQ(msg, c.msg);
    }
}

// The rotation angle against skyfield's (UT1 taken as UTC on both sides).
TEST(NtnFrames, EarthRotationAngle)
{
    const int64_t base = (INT64_C(1797336000) * 100) + ntn_tai_utc_ticks();
    const int64_t ts[] = {base, base + 123457, base - 98765432, base + 31557600};
    std::string req = "{\"op\":\"era\",\"t\":[";
    for (size_t i = 0; i < 4; i++)
        req += (i ? "," : "") + num(unix_of(ts[i]));
    std::vector<double> v;
    CHECKER(req + "]}", &v);
    ASSERT_EQ(v.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_NEAR(ntn_earth_rotation_angle(ts[i]), v[i], 1e-8);
}

// Mean-element propagation against SGP4 in the elements' inertial frame,
// and the inertial/Earth-fixed round trip.
TEST(NtnPropagation, FollowsSgp4)
{
    const NtnOrbitalElements el = iss();
    const NtnOrbitalElements copy = el;
    const int64_t dts[] = {0, 60000, 360000, 1080000};
    std::string req = tle_req("teme") + ",\"t\":[";
    for (size_t i = 0; i < 4; i++)
        req += (i ? "," : "") + num(unix_of(el.epoch + dts[i]));
    std::vector<double> v;
    CHECKER(req + "]}", &v);
    ASSERT_EQ(v.size(), 24u);
    for (size_t i = 0; i < 4; i++) {
        double p[3], w[3], pi[3], vi[3];
        ntn_get_orbital_state_vectors(p, w, &el, el.epoch + dts[i]);
        ntn_eci_ecef_convert(pi, vi, p, w, el.epoch + dts[i], 1);
        double dp = 0, dv = 0;
        for (int k = 0; k < 3; k++) {
            dp += (pi[k] - v[6 * i + k]) * (pi[k] - v[6 * i + k]);
            dv += (vi[k] - v[6 * i + 3 + k]) * (vi[k] - v[6 * i + 3 + k]);
        }
        // Mean elements without the short-period terms: tens of km at most.
        EXPECT_LT(sqrt(dp), 30e3) << "t+" << dts[i] / 100 << " s";
        EXPECT_LT(sqrt(dv), 40.0) << "t+" << dts[i] / 100 << " s";
        double back_p[3], back_v[3];
        ntn_eci_ecef_convert(back_p, back_v, pi, vi, el.epoch + dts[i], 0);
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(back_p[k], p[k], 1e-6);
            EXPECT_NEAR(back_v[k], w[k], 1e-9);
        }
    }
    EXPECT_EQ(memcmp(&el, &copy, sizeof(el)), 0); // the elements are not modified
}

// A circular orbit stays at distance a and returns after 2 pi sqrt(a³/mu)
// in mean anomaly; the node drifts by the J2 rate.
TEST(NtnPropagation, CircularOrbitAndNodalDrift)
{
    NtnOrbitalElements el = {7000e3, 0, 0, 1, 1.0, 0.5, 1000000, 0, 1000000, 1000000};
    const double period = 2 * M_PI * sqrt(pow(el.sma, 3) / NTN_MU);
    for (int64_t dt : {INT64_C(0), INT64_C(12345), INT64_C(360000), INT64_C(8640000)}) {
        double p[3], v[3];
        ntn_get_orbital_state_vectors(p, v, &el, el.t_anomaly + dt);
        EXPECT_NEAR(sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), el.sma, 1e-3);
    }
    NtnOrbitalElements m = el;
    ntn_update_mean_anomaly(&m, el.t_anomaly + (int64_t)llrint(period * 100));
    // One period to the tick: within the rounding of 5 ms of motion.
    EXPECT_NEAR(remainder(m.mean_anomaly - el.mean_anomaly, 2 * M_PI), 0,
                0.006 * 2 * M_PI / period);
    // J2 nodal regression over one day: -1.5 n J2 (R/a)² cos i.
    NtnOrbitalElements d = el;
    ntn_update_orbital_elements(&d, el.t_secular + 8640000);
    const double n = sqrt(NTN_MU / pow(el.sma, 3));
    const double rate = -1.5 * n * NTN_J2 * pow(NTN_EARTH_RADIUS / el.sma, 2) * cos(el.incl);
    EXPECT_NEAR(remainder(d.raan - el.raan, 2 * M_PI), rate * 86400, 1e-9);
    EXPECT_EQ(d.t_secular, el.t_secular + 8640000);
    // Less than 10 s: nothing moves.
    NtnOrbitalElements s = el;
    ntn_update_orbital_elements(&s, el.t_secular + 999);
    EXPECT_EQ(s.raan, el.raan);
    EXPECT_EQ(s.t_secular, el.t_secular);
}

// State-vector propagation from an SGP4 state, against SGP4 itself.
TEST(NtnPropagation, NumericalStateVector)
{
    const NtnOrbitalElements el = iss();
    const int64_t t0 = el.epoch + 100000;
    std::string req = tle_req("teme") + ",\"t\":[" + num(unix_of(t0)) + "," +
                      num(unix_of(t0 + 12000)) + "," + num(unix_of(t0 + 60000)) + "]}";
    std::vector<double> v;
    CHECKER(req, &v);
    ASSERT_EQ(v.size(), 18u);
    struct {
        int64_t dt;
        double step, tol;
    } cases[] = {{12000, 30, 50}, {60000, 60, 3e3}};
    for (size_t c = 0; c < 2; c++) {
        NtnSvState st{};
        for (int k = 0; k < 3; k++) {
            st.r[k] = v[k];
            st.v[k] = v[3 + k];
        }
        st.t = t0;
        ntn_propagate_state_vector(&st, t0 + cases[c].dt, cases[c].step);
        double d = 0;
        for (int k = 0; k < 3; k++)
            d += pow(st.out_r[k] - v[6 * (c + 1) + k], 2);
        EXPECT_LT(sqrt(d), cases[c].tol) << cases[c].dt;
        // The state itself advanced in whole steps, not past the target.
        EXPECT_LE(st.t, t0 + cases[c].dt);
        EXPECT_GT(st.t, t0 + cases[c].dt - (int64_t)(cases[c].step * 100) - 1);
    }
    // A target before the state's time gives the state itself.
    NtnSvState st{{1, 2, 3}, {4, 5, 6}, 500, {}, {}};
    ntn_propagate_state_vector(&st, 400, 60);
    EXPECT_EQ(st.out_r[2], 3);
    EXPECT_EQ(st.out_v[0], 4);
}

// Look angles against pyproj's ellipsoid and the local east-north-up frame.
TEST(NtnGeometry, LookAnglesMatchPyproj)
{
    const LteGeoPosition grounds[] = {{45 * NTN_DEG, 5 * NTN_DEG, 200},
                                      {-33.9 * NTN_DEG, 151.2 * NTN_DEG, 50},
                                      {0, -70 * NTN_DEG, 3000},
                                      {78 * NTN_DEG, 15 * NTN_DEG, 0}};
    const double sats[][3] = {{4.2e6, 1.1e6, 5.6e6},
                              {-4.7e6, 2.6e6, -4.9e6},
                              {2.9e6, -6.5e6, 1.3e6},
                              {1.5e6, 0.6e6, 7.0e6},
                              {4.2164e7, 0, 0}};
    for (const LteGeoPosition &g : grounds) {
        std::string req = "{\"op\":\"look\",\"g\":[" + num(g.latitude) + "," + num(g.longitude) +
                          "," + num(g.altitude) + "],\"s\":[";
        for (size_t i = 0; i < 5; i++)
            req += std::string(i ? "," : "") + "[" + num(sats[i][0]) + "," + num(sats[i][1]) + "," +
                   num(sats[i][2]) + "]";
        std::vector<double> v;
        CHECKER(req + "]}", &v);
        ASSERT_EQ(v.size(), 15u);
        for (size_t i = 0; i < 5; i++) {
            double el, az;
            const double d = ntn_look_angles(&el, &az, &g, sats[i]);
            EXPECT_NEAR(d, v[3 * i + 2], 1e-3);
            EXPECT_NEAR(el, v[3 * i], 2e-4) << i;
            if (fabs(v[3 * i] - M_PI / 2) > 1e-3) {
                EXPECT_NEAR(remainder(az - v[3 * i + 1], 2 * M_PI), 0, 1e-6) << i;
            }
        }
    }
}

// Doppler: sign and size against the range rate, from our own positions and
// from skyfield's.
TEST(NtnGeometry, DopplerIsRangeRate)
{
    const NtnOrbitalElements el = iss();
    const LteGeoPosition g = {40 * NTN_DEG, -100 * NTN_DEG, 300};
    std::vector<int64_t> ts;
    std::string req = tle_req("range_rate") + ",\"g\":[" + num(g.latitude) + "," +
                      num(g.longitude) + "," + num(g.altitude) + "],\"t\":[";
    for (int i = 0; i < 6; i++) {
        ts.push_back(el.epoch + 50000 + i * 37777);
        req += (i ? "," : "") + num(unix_of(ts.back()));
    }
    std::vector<double> v;
    CHECKER(req + "]}", &v);
    ASSERT_EQ(v.size(), 6u);
    for (size_t i = 0; i < ts.size(); i++) {
        double p[3], w[3], pa[3], wa[3], pb[3], wb[3];
        ntn_get_orbital_state_vectors(p, w, &el, ts[i]);
        ntn_get_orbital_state_vectors(pa, wa, &el, ts[i] - 50);
        ntn_get_orbital_state_vectors(pb, wb, &el, ts[i] + 50);
        const double ppm = ntn_doppler_ppm(p, w, &g);
        const double rate = (ntn_look_angles(nullptr, nullptr, &g, pb) -
                             ntn_look_angles(nullptr, nullptr, &g, pa)) /
                            1.0;
        // An approaching satellite (range falling) raises the frequency.
        EXPECT_NEAR(ppm, -rate / NTN_C_M_PER_US, 0.002);
        EXPECT_NEAR(ppm, -v[i] / NTN_C_M_PER_US, 0.5) << "skyfield " << v[i];
        EXPECT_GT(ppm * -v[i], 0);
    }
}

TEST(NtnGeometry, PathLossAndCentralAngle)
{
    for (double f : {2e9, 12e9, 30e9})
        for (double d : {600e3, 3.6e7}) {
            const double fs = 20 * log10(4 * M_PI * d * f / 299792458.0);
            EXPECT_NEAR(ntn_path_loss_db(0, f, d, 0.5), fs, 0.01);
            // The gases only add loss, more at low elevation.
            const double hi = ntn_path_loss_db(1, f, d, 1.4);
            const double lo = ntn_path_loss_db(1, f, d, 0.1);
            EXPECT_GT(hi, fs);
            EXPECT_GT(lo, hi);
        }
    // The central angle closes the triangle Earth centre, ground, satellite:
    // at the zenith 0; at the horizon acos(R / (R + h)).
    const double h = 600e3, R = NTN_EARTH_RADIUS;
    EXPECT_NEAR(ntn_central_angle(h, 0), 0, 1e-12);
    EXPECT_NEAR(ntn_central_angle(h, M_PI / 2), acos(R / (R + h)), 1e-9);
    // Any zenith angle: the law of sines in that triangle.
    const double z = 0.9, psi = ntn_central_angle(h, z);
    EXPECT_NEAR(sin(z) / (R + h), sin(z - psi) / R, 1e-15);
}

TEST(NtnEphemeris, Quantisation)
{
    NtnOrbitalElements el = {7000000, 0.001431, 1.0, 0.5, M_PI, 2.0, 0, 0, 0, 0};
    NtnEphemerisFields f;
    ntn_quantize_orbital_elements(&f, &el, 0.75);
    EXPECT_EQ(f.semiMajorAxis, 117674747); // 500 km / 4.249 mm
    EXPECT_EQ(f.eccentricity, 100000);
    EXPECT_EQ(f.periapsis, 42716788);
    EXPECT_EQ(f.longitude, llrint((0.5 + 2 * M_PI - 0.75) / 2.341e-8));
    EXPECT_EQ(f.inclination, -18982); // pi does not fit 27 signed bits
    EXPECT_EQ(f.meanAnomaly, 85433575);
    el.incl = 1.0;
    ntn_quantize_orbital_elements(&f, &el, 0);
    EXPECT_EQ(f.inclination, 42716788);
}

TEST(NtnSvFile, CustomAndOem)
{
    const int64_t off = ntn_tai_utc_ticks();
    const int64_t noon = INT64_C(1797336000) * 100;
    char path[] = "/tmp/ntn_svXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fprintf(f, "# custom rows\n");
    for (int i = 0; i < 9; i++)
        fprintf(f, "2026/12/15 12:%02d:00.250 %d.5 -20.0 30.25 -1.5 7.25 0.125\n", i, 7000 + i);
    fprintf(f, "2026/12/15 12:30:00 1 2 3 4 5\n");   // five numbers: dropped
    fprintf(f, "2026-12-15T12:31:00 1 2 3 4 5 6\n"); // not this file's separators
    fclose(f);
    NtnSvPoint *rows = nullptr;
    char msg[128] = "";
    ASSERT_EQ(ntn_read_sv_file(&rows, path, NTN_SV_FILE_CUSTOM1, msg, sizeof(msg)), 9) << msg;
    EXPECT_EQ(rows[0].t, noon + 25 + off);
    EXPECT_EQ(rows[8].t, noon + 8 * 6000 + 25 + off);
    EXPECT_DOUBLE_EQ(rows[8].x, 7008.5e3);
    EXPECT_DOUBLE_EQ(rows[0].y, -20e3);
    EXPECT_DOUBLE_EQ(rows[0].vz, 125.0);
    tvk_free(rows);

    struct Case {
        const char *head;
        int count;
        int64_t t0;
        const char *msg;
    } cases[] = {
            {"TIME_SYSTEM = TAI\nREF_FRAME = GRC\n", 2, noon, ""},
            {"TIME_SYSTEM = UTC\n", 2, noon + off, ""},
            {"", 2, noon + off, ""},
            {"TIME_SYSTEM = TT\n", 0, 0, "Unsupported value for TIME_SYSTEM metadata"},
            {"REF_FRAME = EME2000\n", 0, 0, "Unsupported value for REF_FRAME metadata"},
    };
    for (const Case &c : cases) {
        f = fopen(path, "w");
        fprintf(f,
                "CCSDS_OEM_VERS = 2.0\n%s2026-12-15T12:00:00 7000 0 0 0 7.5 0\n"
                "2026-12-15T12:01:00.000 7000 1 0 0 7.5 0\n",
                c.head);
        fclose(f);
        msg[0] = 0;
        rows = nullptr;
        EXPECT_EQ(ntn_read_sv_file(&rows, path, NTN_SV_FILE_CCSDS_OEM, msg, sizeof(msg)), c.count)
                << c.head;
        EXPECT_STREQ(msg, c.msg);
        if (c.count) {
            EXPECT_EQ(rows[0].t, c.t0);
            tvk_free(rows);
        } else {
            EXPECT_EQ(rows, nullptr);
        }
    }
    f = fopen(path, "w");
    fprintf(f, "nothing\n");
    fclose(f);
    EXPECT_EQ(ntn_read_sv_file(&rows, path, NTN_SV_FILE_CUSTOM1, msg, sizeof(msg)), 0);
    EXPECT_EQ(std::string(msg), std::string("No valid SV data found in file: ") + path);
    unlink(path);
    EXPECT_EQ(ntn_read_sv_file(&rows, path, NTN_SV_FILE_CUSTOM1, msg, sizeof(msg)), 0);
    EXPECT_EQ(std::string(msg), std::string("Can't open SV file: ") + path);
    // Epoch texts: separators exactly in place.
    int end = 0;
    EXPECT_EQ(ntn_parse_sv_epoch("2026/12/15 12:00:00.999", 0, 1, &end, 64), noon + 99);
    EXPECT_EQ(end, 23);
    EXPECT_EQ(ntn_parse_sv_epoch("2026/12/15 12:00:00", 0, 0, &end, 64), noon + off);
    EXPECT_EQ(end, 19);
    EXPECT_EQ(ntn_parse_sv_epoch("2026/12/15 2:00:00", 0, 0, &end, 64), -1);
    EXPECT_EQ(ntn_parse_sv_epoch("2026/12/15T12:00:00", 0, 0, &end, 64), -1);
    EXPECT_EQ(ntn_parse_sv_epoch("2026/13/15 12:00:00", 0, 0, &end, 64), -1);
    EXPECT_EQ(ntn_parse_sv_epoch("2026/12/15 12:00:00", 0, 0, &end, 12), -1);
}

// The next pass: its ends at the edge elevation, its middle above the
// required peak, and the satellite below the edge just before the start.
TEST(NtnPass, NextVisiblePass)
{
    const NtnOrbitalElements el = iss();
    const LteGeoPosition g = {48.8 * NTN_DEG, 2.35 * NTN_DEG, 35};
    NtnVisiblePass p{};
    char msg[128] = "";
    ASSERT_EQ(ntn_find_visible_pass(&p, &el, &g, msg, sizeof(msg), 20 * NTN_DEG, 10 * NTN_DEG), 0)
            << msg;
    auto elev = [&](int64_t t) {
        double pos[3], vel[3], e;
        ntn_get_orbital_state_vectors(pos, vel, &el, t);
        ntn_look_angles(&e, nullptr, &g, pos);
        return e;
    };
    EXPECT_NEAR(elev(p.t_start), 10 * NTN_DEG, 0.5 * NTN_DEG);
    EXPECT_NEAR(elev(p.t_end), 10 * NTN_DEG, 0.5 * NTN_DEG);
    EXPECT_GE(p.max_elevation, 20 * NTN_DEG);
    EXPECT_EQ(p.t_mid, (p.t_start + p.t_end) / 2);
    EXPECT_GE(p.t_end - p.t_start, 3000);
    EXPECT_LT(elev(p.t_start - 3000), 10 * NTN_DEG);
    EXPECT_GE(p.t_start, el.t_anomaly - 100 * 5600);

    // An equatorial orbit never rises over a high latitude.
    NtnOrbitalElements eq = el;
    eq.incl = 5 * NTN_DEG;
    const LteGeoPosition north = {70 * NTN_DEG, 0, 0};
    EXPECT_EQ(ntn_find_visible_pass(&p, &eq, &north, msg, sizeof(msg), 20 * NTN_DEG, 10 * NTN_DEG),
              -1);
    EXPECT_STREQ(msg, "Satellite inclination 5.0 is too low to be visible from latitude 70.0\n");
}
