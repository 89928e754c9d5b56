// Address, PLMN, digit-string, name, number and position helpers.
#include "common/lte_util.h"

#include "libcutils/alloc.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <sstream>
#include <string.h>
#include <string>
#include <vector>

namespace
{

/* ---- Host and port parsing, checked against inet_pton ---- */

struct HostPortCase {
    const char *text;
    int default_port;
    int ok;           // expected result 0 (1) or -1 (0)
    int family;       // AF_INET or AF_INET6 when ok
    const char *addr; // expected address, as inet_pton reads it
    int port;         // expected port
};

class HostPort : public testing::TestWithParam<HostPortCase>
{
};

TEST_P(HostPort, Parses)
{
    const HostPortCase &c = GetParam();
    sockaddr_storage a;
    memset(&a, 0xa5, sizeof(a));
    int r = lte_parse_host_port(&a, c.text, c.default_port);
    ASSERT_EQ(r, c.ok ? 0 : -1) << c.text;
    if (!c.ok) {
        // Untouched on failure.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&a)[0], 0xa5);
        return;
    }
    ASSERT_EQ(a.ss_family, c.family);
    uint8_t want[16];
    ASSERT_EQ(inet_pton(c.family, c.addr, want), 1);
    if (c.family == AF_INET)
        EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in *>(&a)->sin_addr, want, 4), 0);
    else
        EXPECT_EQ(memcmp(&reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr, want, 16), 0);
    EXPECT_EQ(lte_sockaddr_get_port(&a), c.port);
}

const std::string long_host(256, 'a');

INSTANTIATE_TEST_SUITE_P(
        Texts, HostPort,
        testing::Values(HostPortCase{"127.0.0.1:2152", 0, 1, AF_INET, "127.0.0.1", 2152},
                        HostPortCase{"10.1.2.3", 9000, 1, AF_INET, "10.1.2.3", 9000},
                        HostPortCase{"[::1]:36412", 0, 1, AF_INET6, "::1", 36412},
                        HostPortCase{"[2001:db8::5]", 38412, 1, AF_INET6, "2001:db8::5", 38412},
                        HostPortCase{"fe80::1", 38412, 1, AF_INET6, "fe80::1", 38412},
                        HostPortCase{"2001:db8:0:0:1:0:0:1", 1, 1, AF_INET6, "2001:db8::1:0:0:1",
                                     1},
                        HostPortCase{"::ffff:1.2.3.4", 7, 1, AF_INET6, "::ffff:1.2.3.4", 7},
                        HostPortCase{"192.168.1.1:65535", 0, 1, AF_INET, "192.168.1.1", 65535},
                        HostPortCase{"192.168.1.1:0", 5, 1, AF_INET, "192.168.1.1", 0},
                        HostPortCase{"192.168.1.1:00080", 5, 1, AF_INET, "192.168.1.1", 80},
                        // Ports that would wrap, or that are no number.
                        HostPortCase{"192.168.1.1:65536", 0, 0, 0, "", 0},
                        HostPortCase{"192.168.1.1:131073", 0, 0, 0, "", 0},
                        HostPortCase{"192.168.1.1:4294967297", 0, 0, 0, "", 0},
                        HostPortCase{"192.168.1.1:", 0, 0, 0, "", 0},
                        HostPortCase{"192.168.1.1:-1", 0, 0, 0, "", 0},
                        HostPortCase{"192.168.1.1: 80", 0, 0, 0, "", 0},
                        HostPortCase{"192.168.1.1:80x", 0, 0, 0, "", 0},
                        HostPortCase{"[::1]:70000", 0, 0, 0, "", 0},
                        // Brackets.
                        HostPortCase{"[::1", 0, 0, 0, "", 0},
                        HostPortCase{"[::1]x", 0, 0, 0, "", 0},
                        HostPortCase{"[::1]:", 0, 0, 0, "", 0}, HostPortCase{"", 0, 0, 0, "", 0},
                        HostPortCase{":80", 0, 0, 0, "", 0},
                        HostPortCase{long_host.c_str(), 0, 0, 0, "", 0}));

TEST(HostPortName, LocalhostResolves)
{
    sockaddr_storage a;
    ASSERT_EQ(lte_parse_host_port(&a, "localhost:2152", 0), 0);
    EXPECT_EQ(lte_sockaddr_get_port(&a), 2152);
    if (a.ss_family == AF_INET)
        EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    else
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr));
}

sockaddr_storage
addr_of(const char *text, int port)
{
    sockaddr_storage a;
    EXPECT_EQ(lte_parse_host_port(&a, text, port), 0) << text;
    return a;
}

TEST(Sockaddr, TextForms)
{
    char buf[80];
    sockaddr_storage v4 = addr_of("127.0.0.1", 2152);
    sockaddr_storage v6 = addr_of("[2001:db8::1]:36412", 0);
    EXPECT_STREQ(lte_sockaddr_to_str(buf, sizeof(buf), &v4), "127.0.0.1:2152");
    EXPECT_STREQ(lte_sockaddr_to_str(buf, sizeof(buf), &v6), "[2001:db8::1]:36412");
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &v4, 1), "127.0.0.1");
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &v6, 1), "2001:db8::1");

    sockaddr_storage ll = addr_of("fe80::1", 0);
    reinterpret_cast<sockaddr_in6 *>(&ll)->sin6_scope_id = 3;
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &ll, 1), "fe80::1%3");
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &ll, 0), "fe80::1");
    // febf:: is link-local too (fe80::/10), fec0:: is not.
    sockaddr_storage ll2 = addr_of("febf::2", 0), sl = addr_of("fec0::2", 0);
    reinterpret_cast<sockaddr_in6 *>(&ll2)->sin6_scope_id = 4;
    reinterpret_cast<sockaddr_in6 *>(&sl)->sin6_scope_id = 4;
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &ll2, 1), "febf::2%4");
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &sl, 1), "fec0::2");

    sockaddr_storage un;
    memset(&un, 0, sizeof(un));
    un.ss_family = AF_UNIX;
    EXPECT_STREQ(lte_sockaddr_to_str(buf, sizeof(buf), &un), "[ss_family=1]");
    EXPECT_STREQ(lte_sockaddr_addr_to_str(buf, sizeof(buf), &un, 1), "invalid[1]");
    EXPECT_EQ(lte_sockaddr_set_port(&un, 5), -1);
    EXPECT_EQ(lte_sockaddr_get_port(&un), -1);
    EXPECT_EQ(lte_sockaddr_set_port(&v6, 1234), 0);
    EXPECT_EQ(lte_sockaddr_get_port(&v6), 1234);

    // Truncation keeps the terminator.
    EXPECT_STREQ(lte_sockaddr_to_str(buf, 6, &v4), "127.0");
    uint8_t raw4[4] = {192, 0, 2, 1}, raw6[16] = {0x20, 0x01, 0x0d, 0xb8};
    EXPECT_STREQ(lte_ipv4_to_str(buf, sizeof(buf), raw4), "192.0.2.1");
    EXPECT_STREQ(lte_ipv6_to_str(buf, sizeof(buf), raw6), "2001:db8::");
}

TEST(Sockaddr, Compare)
{
    sockaddr_storage a = addr_of("10.0.0.1", 100), b = addr_of("10.0.0.2", 50),
                     a2 = addr_of("10.0.0.1", 200), c = addr_of("::1", 1), d = addr_of("::2", 0);
    EXPECT_LT(lte_sockaddr_cmp(&a, &b, 1), 0);
    EXPECT_GT(lte_sockaddr_cmp(&b, &a, 0), 0);
    EXPECT_EQ(lte_sockaddr_cmp(&a, &a2, 0), 0);
    EXPECT_LT(lte_sockaddr_cmp(&a, &a2, 1), 0);
    EXPECT_LT(lte_sockaddr_cmp(&a, &c, 0), 0); // AF_INET < AF_INET6
    EXPECT_GT(lte_sockaddr_cmp(&c, &a, 0), 0);
    EXPECT_LT(lte_sockaddr_cmp(&c, &d, 1), 0);
    // Ports compare in network byte order: 256 (01 00) > 1 (00 01).
    sockaddr_storage p1 = addr_of("10.0.0.1", 1), p256 = addr_of("10.0.0.1", 256);
    EXPECT_GT(lte_sockaddr_cmp(&p256, &p1, 1), 0);
}

/* ---- Internet checksum ---- */

// RFC 1071 on big-endian words, written independently of the code under test.
uint16_t
checksum_be(const std::vector<uint8_t> &d)
{
    uint32_t s = 0;
    for (size_t i = 0; i < d.size(); i += 2)
        s += (uint32_t)d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (uint16_t)~s;
}

TEST(IpChecksum, Rfc1071)
{
    // An IPv4 header with its checksum field zeroed; its checksum is b861.
    std::vector<uint8_t> hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    uint16_t c = lte_ip_checksum(hdr.data(), hdr.size(), 0);
    uint8_t bytes[2];
    memcpy(bytes, &c, 2);
    EXPECT_EQ(bytes[0], 0xb8);
    EXPECT_EQ(bytes[1], 0x61);
    // With the checksum in place the sum verifies to 0.
    hdr[10] = 0xb8;
    hdr[11] = 0x61;
    EXPECT_EQ(lte_ip_checksum(hdr.data(), hdr.size(), 0), 0);

    uint32_t x = 12345;
    for (size_t len = 0; len < 70; len++) {
        std::vector<uint8_t> d(len);
        for (auto &b : d)
            b = (uint8_t)((x = x * 1103515245 + 12345) >> 16);
        uint16_t le = lte_ip_checksum(d.data(), len, 0);
        uint8_t o[2];
        memcpy(o, &le, 2);
        uint16_t want = checksum_be(d);
        EXPECT_EQ(o[0] << 8 | o[1], want) << len;
    }
    // The initial value is added in (here the data's own sum complemented).
    uint8_t two[2] = {0x12, 0x34};
    uint16_t w;
    memcpy(&w, two, 2);
    EXPECT_EQ(lte_ip_checksum(two, 2, (uint16_t)~w), 0);
}

/* ---- PLMN and digits ---- */

struct PlmnCase {
    const char *text;
    int ok;
    uint8_t bytes[3];
    const char *mcc;
    const char *mnc;
};

class Plmn : public testing::TestWithParam<PlmnCase>
{
};

TEST_P(Plmn, ParsesAndPrints)
{
    const PlmnCase &c = GetParam();
    uint8_t p[3] = {0xee, 0xee, 0xee};
    ASSERT_EQ(lte_parse_plmn(p, c.text), c.ok ? 0 : -1) << c.text;
    if (!c.ok) {
        EXPECT_EQ(p[0], 0xee);
        return;
    }
    EXPECT_EQ(p[0], c.bytes[0]);
    EXPECT_EQ(p[1], c.bytes[1]);
    EXPECT_EQ(p[2], c.bytes[2]);
    char buf[8], mcc[4], mnc[4];
    EXPECT_STREQ(lte_plmn_to_str(buf, p), c.text);
    lte_plmn_to_mcc_mnc(mcc, mnc, p);
    EXPECT_STREQ(mcc, c.mcc);
    EXPECT_STREQ(mnc, c.mnc);
}

INSTANTIATE_TEST_SUITE_P(Texts, Plmn,
                         testing::Values(PlmnCase{"00101", 1, {0x00, 0x10, 0x1f}, "001", "01 "},
                                         PlmnCase{"001010", 1, {0x00, 0x10, 0x10}, "001", "010"},
                                         PlmnCase{"310410", 1, {0x31, 0x04, 0x10}, "310", "410"},
                                         PlmnCase{"20893", 1, {0x20, 0x89, 0x3f}, "208", "93 "},
                                         PlmnCase{"0010", 0, {}, "", ""},
                                         PlmnCase{"0010123", 0, {}, "", ""},
                                         PlmnCase{"001a1", 0, {}, "", ""},
                                         PlmnCase{"00 01", 0, {}, "", ""},
                                         PlmnCase{"", 0, {}, "", ""}));

TEST(Digits, BcdAndText)
{
    char buf[16];
    const uint8_t b[] = {0x21, 0xf3};
    EXPECT_EQ(lte_bcd_to_digits(buf, b, 3, 0, 1), 0);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(lte_bcd_to_digits(buf, b, 4, 0, 1), -1);
    EXPECT_EQ(lte_bcd_to_digits(buf, b, 4, 0, 0), 0);
    EXPECT_STREQ(buf, "123?");
    EXPECT_EQ(lte_bcd_to_digits(buf, b, 2, 1, 0), 0); // digits 1 and 2
    EXPECT_STREQ(buf, "23");
    // An IMSI in the TS 24.008 mobile-identity layout: first nibble is the type.
    const uint8_t imsi[] = {0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98};
    EXPECT_EQ(lte_bcd_to_digits(buf, imsi, 15, 1, 1), 0);
    EXPECT_STREQ(buf, "001010123456789");

    const uint8_t d[] = {0, 1, 9, 4};
    EXPECT_STREQ(lte_digits_to_str(buf, d, 4), "0194");
    EXPECT_STREQ(lte_digits_to_str(buf, d, 0), "");

    EXPECT_EQ(lte_imsi_mod("001010123456789"), (int)(1010123456789ULL % 16384));
    EXPECT_EQ(lte_imsi_mod("16384"), 0);
    EXPECT_EQ(lte_imsi_mod("16385"), 1);
    EXPECT_EQ(lte_imsi_mod(""), 0);
}

/* ---- Names and numbers ---- */

std::string
dns(const std::vector<uint8_t> &in)
{
    char *s = lte_decode_dns_name(in.data(), in.size());
    std::string r = s ? s : "(null)";
    tvk_free(s);
    return r;
}

TEST(DnsName, Labels)
{
    EXPECT_EQ(dns({3, 'a', 'b', 'c', 2, 'x', 'y'}), "abc.xy");
    EXPECT_EQ(dns({}), "");
    EXPECT_EQ(dns({9, '1', '2', '3', '4', '5'}), "(null)");
    EXPECT_EQ(dns({3, 'a', 'b', 'c', 2, 'x'}), "(null)");
    // An empty first label adds no dot; later empty labels keep theirs.
    EXPECT_EQ(dns({0, 3, 'a', 'p', 'n'}), "apn");
    EXPECT_EQ(dns({1, 'a', 0, 1, 'b'}), "a..b");
    EXPECT_EQ(dns({8, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', 3, 'm', 'n', 'c'}), "internet.mnc");
}

struct SiCase {
    int64_t value;
    const char *text;
};

class NumberSi : public testing::TestWithParam<SiCase>
{
};

TEST_P(NumberSi, Formats)
{
    char buf[32];
    EXPECT_STREQ(lte_format_number_si(buf, sizeof(buf), GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
        Values, NumberSi,
        testing::Values(SiCase{0, "0"}, SiCase{999, "999"}, SiCase{1000, "1.00k"},
                        SiCase{1234, "1.23k"}, SiCase{1239, "1.23k"}, SiCase{9999, "9.99k"},
                        SiCase{10000, "10.0k"}, SiCase{12345, "12.3k"}, SiCase{99999, "99.9k"},
                        SiCase{123456, "123k"}, SiCase{999999, "999k"}, SiCase{1000000, "1.00M"},
                        SiCase{1234567, "1.23M"}, SiCase{45678901, "45.6M"},
                        SiCase{999999999, "999M"}, SiCase{1000000000, "1.00G"},
                        SiCase{987654321098, "987G"}, SiCase{1000000000000, "1.00T"},
                        SiCase{999999999999999, "999T"}, SiCase{1000000000000000, "1000T"},
                        SiCase{123456789012345678, "123456T"}, SiCase{-5, "-5"}));

TEST(Smooth235, Sizes)
{
    EXPECT_TRUE(lte_is_235_smooth(30720000));
    EXPECT_TRUE(lte_is_235_smooth(1));
    EXPECT_TRUE(lte_is_235_smooth(1536));
    EXPECT_TRUE(lte_is_235_smooth(1ULL << 63));
    EXPECT_FALSE(lte_is_235_smooth(7));
    EXPECT_FALSE(lte_is_235_smooth(0));
    EXPECT_FALSE(lte_is_235_smooth(30720000 * 7ULL));
    int n = 0;
    for (uint64_t i = 1; i <= 100; i++)
        n += lte_is_235_smooth(i);
    EXPECT_EQ(n, 34); // the regular numbers up to 100
}

/* ---- Positions ---- */

TEST(Position, EllipsoidPoint)
{
    struct Case {
        double lat, lon, alt;
        int north, up;
        uint32_t lat_code;
        int32_t lon_code;
        uint32_t alt_code;
    } cases[] = {
            {-M_PI / 2, -M_PI, 0, 0, 1, (1u << 23) - 1, -8388608, 0},
            {M_PI / 2, M_PI, 40000, 1, 1, (1u << 23) - 1, -8388608, 32767},
            {M_PI / 4, M_PI / 2, -5.7, 1, 0, 1u << 22, 1 << 22, 5},
            {0, -1e-12, 1.9, 1, 1, 0, -1, 1},
            {-0.5, 0.5, -40000, 0, 0, 2670176, 1335088, 32767},
    };
    for (const Case &c : cases) {
        LteGeoPosition p = {c.lat, c.lon, c.alt};
        int north, up;
        uint32_t lat_code, alt_code;
        int32_t lon_code;
        lte_pos_to_ellipsoid_point(&north, &up, &lat_code, &lon_code, &alt_code, &p);
        EXPECT_EQ(north, c.north) << c.lat;
        EXPECT_EQ(up, c.up) << c.alt;
        EXPECT_EQ(lat_code, c.lat_code) << c.lat;
        EXPECT_EQ(lon_code, c.lon_code) << c.lon;
        EXPECT_EQ(alt_code, c.alt_code) << c.alt;
    }
}

TEST(Position, EcefAgainstProj)
{
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/geo/geo_cases.txt");
    ASSERT_TRUE(f.good());
    std::string line;
    int n = 0;
    const double deg = M_PI / 180;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        double lat, lon, alt, x, y, z;
        in >> lat >> lon >> alt >> x >> y >> z;
        LteGeoPosition p = {lat * deg, lon * deg, alt};
        LteVec3 e;
        lte_geodetic_to_ecef(&e, &p);
        EXPECT_NEAR(e.x, x, 1e-3) << line;
        EXPECT_NEAR(e.y, y, 1e-3) << line;
        EXPECT_NEAR(e.z, z, 1e-3) << line;
        // The one-step inverse: longitude exact, latitude within 0.0011°,
        // altitude within 0.5 m.
        LteVec3 ref = {x, y, z};
        LteGeoPosition g;
        lte_ecef_to_geodetic(&g, &ref);
        double dlon = remainder(g.longitude / deg - lon, 360.0);
        if (fabs(lat) < 89.99) {
            EXPECT_NEAR(dlon, 0, 1e-9) << line;
        }
        EXPECT_NEAR(g.latitude / deg, lat, 0.0011) << line;
        EXPECT_NEAR(g.altitude, alt, 0.5) << line;
        n++;
    }
    EXPECT_EQ(n, 16);
    LteVec3 v = {3, 4, 12};
    EXPECT_DOUBLE_EQ(lte_vec3_norm(&v), 13);
}

} // namespace
