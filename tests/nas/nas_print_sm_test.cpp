// NAS session-management printers and bit-rate codes. Expected values are
// written from TS 24.008 10.5.6.3 and 10.5.6.5, TS 24.301 9.9.4.2, 9.9.4.3,
// 9.9.4.29, 9.9.4.30 and TS 24.501 9.11.4.12, 9.11.4.14.
#include "nas_ie_print_util.h"

#include "nas/nas_sm.h"

using namespace trace_test;

namespace
{

using SmPrint = IePrinter;

// TS 24.008 table 10.5.156: bit rate of an octet, in kbit/s.
int64_t
kbps_of_octet(int o)
{
    if (o < 64)
        return o;
    // Steps of 8 kbps: octet 127 gives 64 + 63 x 8 = 568, one step below the 576 that starts the
    // next range.
    if (o < 128)
        return 64 + (o - 64) * 8;
    // Steps of 64 kbps: octet 254 gives 576 + 126 x 64 = 8640. Octets 0 and 255 must not be
    // passed, as the formula would turn them into ordinary rates.
    return 576 + (o - 128) * 64;
}

// Octets are decoded and compared with a formula, then the formula's rate is encoded and must give
// the octet back. This works because the rates rise strictly within each table. Octets with a
// special meaning stay out of the loops and are checked one by one.
TEST(NasEpsBitrate, OctetsAgainstTheTables)
{
    for (int o = 1; o <= 254; o++) {
        SCOPED_TRACE(o);
        EXPECT_EQ(nas_eps_bitrate_decode((uint8_t)o, NAS_DIR_DL), kbps_of_octet(o) * 1000);
        EXPECT_EQ(nas_eps_bitrate_encode(kbps_of_octet(o) * 1000), o);
    }
    // A rate of zero has a code of its own, 0xFF, so it survives a round trip and does not become
    // octet 0.
    EXPECT_EQ(nas_eps_bitrate_decode(0xFF, NAS_DIR_DL), 0);
    EXPECT_EQ(nas_eps_bitrate_encode(0), 0xFF);
    // Octet 0 is not a rate, and its result depends on the direction: an error downlink, but the
    // largest possible number uplink. Callers therefore have to pass the true direction.
    EXPECT_EQ(nas_eps_bitrate_decode(0, NAS_DIR_DL), -1);
    EXPECT_EQ(nas_eps_bitrate_decode(0, NAS_DIR_UL), INT64_MAX);
    // 20 Mbps is above the 8640 kbps of octet 254, so the base octet stops there and the extended
    // octets have to carry the rest.
    EXPECT_EQ(nas_eps_bitrate_encode(20000000), 0xFE);
    // extended: 8600 kbps + n x 100 kbps, 16 Mbps + (n - 74) Mbps, 128 Mbps + (n - 186) x 2 Mbps
    for (int o = 1; o <= 250; o++) {
        SCOPED_TRACE(o);
        // The ranges meet without a gap: octet 74 gives 8600 + 7400 kbps = 16 Mbps, 75 gives 17
        // Mbps, 186 gives 128 Mbps and 250 gives 256 Mbps.
        int64_t want = o <= 74    ? 8600000 + o * 100000LL
                       : o <= 186 ? 16000000 + (o - 74) * 1000000LL
                                  : 128000000 + (o - 186) * 2000000LL;
        // The second argument is the rate decoded from the base octet. The extended octet replaces
        // that rate and is not added to it: octet 74 gives 16000000.
        EXPECT_EQ(nas_eps_bitrate_ext_decode((uint8_t)o, 8640000), want);
        EXPECT_EQ(nas_eps_bitrate_ext_encode(want), o);
    }
    // An extended octet of 0 leaves the base rate as it is.
    EXPECT_EQ(nas_eps_bitrate_ext_decode(0, 64000), 64000);
    // A non-zero extended octet on a base as low as 64000 contradicts it and is an error, while
    // the loop above succeeds on 8640000.
    EXPECT_EQ(nas_eps_bitrate_ext_decode(1, 64000), -1);
    // extended-2: 256 Mbps + n x 4 Mbps, 500 Mbps + (n - 61) x 10 Mbps, 1500 Mbps + (n - 161) x 100
    // Mbps
    for (int o = 1; o <= 246; o++) {
        SCOPED_TRACE(o);
        // Octet 61 gives 500 Mbps, 161 gives 1500 Mbps and 246 gives 1500 + 85 x 100 = 10000 Mbps,
        // which no longer fits 32 bits, so the LL factors are needed.
        int64_t want = o <= 61    ? 256000000 + o * 4000000LL
                       : o <= 161 ? 500000000 + (o - 61) * 10000000LL
                                  : 1500000000 + (o - 161) * 100000000LL;
        EXPECT_EQ(nas_eps_bitrate_ext2_decode((uint8_t)o, 256000000), want);
        EXPECT_EQ(nas_eps_bitrate_ext2_encode(want), o);
    }
    // The loop passes 256 Mbps, the rate of extended octet 250, as the base; 8640000 is too low
    // and is refused.
    EXPECT_EQ(nas_eps_bitrate_ext2_decode(1, 8640000), -1);
}

TEST(NasEpsQos, EncodeAndUnits)
{
    DBuf b;
    dbuf_init(&b, 0);
    NasQosParams q = {1, 1, 16000000, 8640000, 64000, 0};
    ASSERT_EQ(nas_eps_qos_encode(&b, &q), 0);
    // 0x40 is 64 kbps and 0xFF a zero rate. 16 Mbps needs 0xFE plus the extended octet 0x4A (74),
    // while 8640 kbps is 0xFE with extended octet 0. A single rate above 8640 kbps is enough to
    // append all four extended octets.
    EXPECT_EQ(to_hex(b.buf, (size_t)b.len), "01fefe40ff4a000000");
    NasQosParams back;
    // The struct starts uninitialized, so the fields checked below must have been written by the
    // decoder.
    ASSERT_EQ(nas_eps_qos_decode(&back, b.buf, b.len, NAS_DIR_DL), 0);
    EXPECT_EQ(back.mbr_ul, 16000000);
    EXPECT_EQ(back.mbr_dl, 8640000);
    EXPECT_EQ(back.gbr_dl, 0);
    dbuf_free(&b);
    dbuf_init(&b, 0);
    NasQosParams big = {2, 1, 260000000, 1000, 0, 0};
    nas_eps_qos_encode(&b, &big);
    // 260 Mbps takes three octets: 0xFE, then 0xFA (250, 256 Mbps), then 0x01 for 4 Mbps more. The
    // value grows to 13 octets, with zeros in the extended places of the other rates.
    EXPECT_EQ(to_hex(b.buf, (size_t)b.len), "02fe01fffffa00000001000000");
    dbuf_free(&b);

    // The codes run in groups of five: the unit grows by 4 within a group, and each group starts
    // 1000 times higher, so code 5 is 1000 x 4^4 = 256000 and code 6 is 1000000. Code 26 would
    // open a sixth group at 10^18 but is held at 256 x 10^15, the top of the fifth.
    EXPECT_EQ(nas_ambr_unit_value_ext(0), 0);
    EXPECT_EQ(nas_ambr_unit_value_ext(1), 1000);
    EXPECT_EQ(nas_ambr_unit_value_ext(5), 256000);
    EXPECT_EQ(nas_ambr_unit_value_ext(6), 1000000);
    EXPECT_EQ(nas_ambr_unit_value_ext(11), 1000000000);
    EXPECT_EQ(nas_ambr_unit_value_ext(26), 256000000000000000LL);
    // In this numbering code 1 is 200 kbps. With the second argument set, codes 1 and 2 have no
    // unit and give 0, so a caller must test for 0 before dividing by the result.
    EXPECT_EQ(nas_ambr_unit_value(1, 0), 200000);
    EXPECT_EQ(nas_ambr_unit_value(1, 1), 0);
    EXPECT_EQ(nas_ambr_unit_value(2, 1), 0);
    EXPECT_EQ(nas_ambr_unit_value(3, 1), 4000000);
    EXPECT_EQ(nas_ambr_unit_value(7, 0), 1000000000);
    EXPECT_EQ(nas_pow4_kbps(1), 1000);
    EXPECT_EQ(nas_pow4_kbps(3), 16000);
    const char *u;
    // The factor is returned and the unit's text comes back through u: code 8 is the third of the
    // Mbps group, hence 4^2 = 16.
    EXPECT_EQ(nas_ambr_unit(8, &u), 16u);
    EXPECT_STREQ(u, "Mbps");

    struct Pick {
        int64_t rate;
        int which, ext; // 0 session, 1 QoS
        int code;
        int64_t unit;
    };
    // The value sent after a unit code is 16 bits wide, so rate / unit may be at most 65535.
    // 65535000 / 1000 just fits, while 100000000 / 1000 = 100000 does not and moves on to 4000.
    // 100001000 / 4000 is 25000.25, so that choice loses 1 kbps. A rate below the smallest unit,
    // such as 500, still gets code 1.
    const Pick picks[] = {
            {500, 0, 0, 1, 1000},        {100000000, 0, 0, 2, 4000}, // 25000 x 4 kbps is exact
            {65535000, 0, 0, 1, 1000},                               // fits the first unit
            {100001000, 0, 0, 2, 4000},  // 25000 x 4 kbps is the nearest below
            {8000000, 1, 0, 1, 200000},  // 40 x 200 kbps
            {8000000, 1, 1, 3, 4000000}, // from 4 Mbps on
            {100000, 1, 0, 1, 200000},   // below the first unit
    };
    for (const Pick &p : picks) {
        SCOPED_TRACE(p.rate);
        dbuf_init(&b, 0);
        // Cleared in each round, so a picker that returns the unit but forgets to store it is
        // noticed.
        int64_t unit = 0;
        int64_t r = p.which ? nas_qos_bitrate_unit_pick(&b, p.rate, p.ext, &unit)
                            : nas_session_ambr_unit_pick(&b, p.rate, &unit);
        EXPECT_EQ(r, p.unit);
        EXPECT_EQ(unit, p.unit);
        // The picker appends the unit code alone and leaves the 16-bit value to its caller. ASSERT
        // stops the test before buf[0] is read from an empty buffer.
        ASSERT_EQ(b.len, 1);
        EXPECT_EQ(b.buf[0], p.code);
        dbuf_free(&b);
    }
    const uint8_t two[] = {0x12, 0x34, 0x56};
    int pos = 0;
    EXPECT_EQ(nas_read_be16(two, &pos, 3), 0x1234);
    EXPECT_EQ(pos, 2);
    // One octet is left before the limit of 3, so the read fails with -1 and pos does not move.
    EXPECT_EQ(nas_read_be16(two, &pos, 3), -1);
    EXPECT_EQ(pos, 2);
}

// Whole printed texts are compared, so indentation, line order and the title taken from the passed
// name all count. Malformed values belong to the contract too: a value of unexpected length is
// printed as raw "Data", and QoS flow descriptions keep the lines decoded before the error.
TEST_F(SmPrint, QosAndAmbr)
{
    // In the third case 0xFE with 0x4A gives 16 Mbps; in the fourth 0xFE, 0xFA, 0x01 gives 260
    // Mbps. The last APN-AMBR octets count differently, in steps of 256 Mbps: 256 + 1 x 256 = 512
    // Mbps. Extended EPS QoS has one unit for both maximum rates and one for both guaranteed
    // rates: 5 x 200 kbps = 1000 kbps. In a flow description 0x45 is the E bit 0x40 plus five
    // parameters. The last case announces two octets for a parameter with one left, so decoding
    // aborts.
    const PrintCase cases[] = {
            {nas_print_eps_qos, "EPS QoS", {0x09}, 1, "EPS QoS:\n  QCI = 9\n"},
            {nas_print_eps_qos,
             "EPS QoS",
             {0x01, 0x40, 0x40, 0x40, 0x40},
             1,
             "EPS QoS:\n  QCI = 1\n  Maximum bit rate for uplink = 64000 bits\n"
             "  Maximum bit rate for downlink = 64000 bits\n"
             "  Guaranteed bit rate for uplink = 64000 bits\n"
             "  Guaranteed bit rate for downlink = 64000 bits\n"},
            {nas_print_eps_qos,
             "New EPS QoS",
             {0x01, 0xFE, 0xFE, 0xFE, 0xFE, 0x4A, 0x00, 0x00, 0x00},
             1,
             "New EPS QoS:\n  QCI = 1\n  Maximum bit rate for uplink = 16000000 bits\n"
             "  Maximum bit rate for downlink = 8640000 bits\n"
             "  Guaranteed bit rate for uplink = 8640000 bits\n"
             "  Guaranteed bit rate for downlink = 8640000 bits\n"},
            {nas_print_eps_qos,
             "EPS QoS",
             {0x01, 0xFE, 0xFE, 0xFE, 0xFE, 0xFA, 0xFA, 0xFA, 0xFA, 0x01, 0x00, 0x00, 0x00},
             1,
             "EPS QoS:\n  QCI = 1\n  Maximum bit rate for uplink = 260000000 bits\n"
             "  Maximum bit rate for downlink = 256000000 bits\n"
             "  Guaranteed bit rate for uplink = 256000000 bits\n"
             "  Guaranteed bit rate for downlink = 256000000 bits\n"},
            {nas_print_eps_qos,
             "EPS QoS",
             {0x00, 0x40, 0x40, 0x40, 0x40},
             0,
             "EPS QoS:\n  QCI = no QCI requested\n"},
            {nas_print_eps_qos, "EPS QoS", {0x00}, 1, "EPS QoS:\n  Data = 00\n"},
            {nas_print_eps_qos, "EPS QoS", {0x01, 0x40}, 1, "EPS QoS:\n  Data = 01 40\n"},
            {nas_print_apn_ambr,
             "APN-AMBR",
             {0x01, 0x02, 0x03},
             1,
             "APN-AMBR:\n  Data = 01 02 03\n"},
            {nas_print_apn_ambr,
             "APN-AMBR",
             {0x40, 0x01},
             1,
             "APN-AMBR:\n  APN-AMBR for downlink = 64000 bits\n"
             "  APN-AMBR for uplink = 1000 bits\n"},
            {nas_print_apn_ambr,
             "APN-AMBR",
             {0xFE, 0xFE, 0xFA, 0xFA, 0x01, 0x00},
             1,
             "APN-AMBR:\n  APN-AMBR for downlink = 512000000 bits\n"
             "  APN-AMBR for uplink = 256000000 bits\n"},
            {nas_print_extended_apn_ambr,
             "Extended APN-AMBR",
             {0x03, 0x00, 0x02, 0x07, 0x00, 0x01},
             1,
             "Extended APN-AMBR:\n  Extended APN-AMBR for Downlink = 8 Mbps\n"
             "  Extended APN-AMBR for Uplink = 1 Gbps\n"},
            {nas_print_extended_eps_qos,
             "Extended EPS QoS",
             {0x01, 0x00, 0x05, 0x00, 0x0A, 0x03, 0x00, 0x02, 0x00, 0x01},
             1,
             "Extended EPS QoS:\n  Maximum bit rate for uplink = 1000 kbps\n"
             "  Maximum bit rate for downlink = 2000 kbps\n"
             "  Guaranteed bit rate for uplink = 8 Mbps\n"
             "  Guaranteed bit rate for downlink = 4 Mbps\n"},
            {nas_print_session_ambr,
             "Session AMBR",
             {0x06, 0x00, 0x64, 0x01, 0x01, 0xF4},
             1,
             "Session AMBR:\n  Session-AMBR for downlink = 100 Mbps\n"
             "  Session-AMBR for uplink = 500 kbps\n"},
            {nas_print_integrity_max_data_rate,
             "Integrity protection maximum data rate",
             {0x00, 0xFF},
             0,
             "Integrity protection maximum data rate:\n"
             "  Maximum data rate per UE for user-plane integrity protection for uplink = 0x00 "
             "(64 kbps)\n"
             "  Maximum data rate per UE for user-plane integrity protection for downlink = 0xff "
             "(Full data rate)\n"},
            {nas_print_qos_flow_descs,
             "Authorized QoS flow descriptions",
             {0x01, 0x20, 0x45, 0x01, 0x01, 0x09, 0x04, 0x03, 0x06, 0x00, 0x64, 0x06,
              0x02, 0x03, 0xE8, 0x07, 0x01, 0x50, 0x09, 0x01, 0xAA, 0x02, 0x40, 0x00},
             1,
             "Authorized QoS flow descriptions:\n  QoS flow description 1:\n    QFI = 1\n"
             "    Operation code = 1 (create new QoS flow description)\n"
             "    E = 1 (parameters list is included)\n    Number of parameters = 5\n"
             "    5QI = 9\n    MFBR uplink = 100 Mbps\n    Averaging window = 1000 ms\n"
             "    EPS bearer identity = 5\n    Parameter identifier 9 = 0xaa\n"
             "  QoS flow description 2:\n    QFI = 2\n"
             "    Operation code = 2 (delete existing QoS flow description)\n"
             "    E = 0 (parameters list is not included)\n    Number of parameters = 0\n"},
            {nas_print_qos_flow_descs,
             "Requested QoS flow descriptions",
             {0x01, 0x60, 0x41, 0x01, 0x02, 0x09},
             0,
             "Requested QoS flow descriptions:\n  QoS flow description 1:\n    QFI = 1\n"
             "    Operation code = 3 (modify existing QoS flow description)\n"
             "    E = 1 (replacement of all previously provided parameters)\n"
             "    Number of parameters = 1\n"
             "  Invalid IE length, aborting decoding: 0x016041010209\n"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text)
                << to_hex(c.value.data(), c.value.size());
}

// The direction changes the PCO output: container 0x000d is an address in dotted form towards the
// UE, but a request with hex data from it. PAP and CHAP contents are withheld. Lengths that run
// past the end stop the decoding, and what was printed before stays.
TEST_F(SmPrint, AddressesPcoAndOthers)
{
    // A PDN address of type 3 has the 8-octet interface identifier before the IPv4 address, hence
    // the zero upper half of the IPv6 text. Container 0x0023 has a two-octet length (0x0009),
    // unlike its neighbours, and the closing DNS container claims four octets but has two, so it
    // prints nothing. In the S-NSSAI, 21 F3 54 holds swapped digits with F as filler: PLMN 123 45.
    // In the first category definition 0x80 is the PSAC bit with number 0, shown as 32 + 0; the
    // second claims 9 octets of criteria with 2 left and fails.
    const PrintCase cases[] = {
            {nas_print_pdn_address,
             "PDN address",
             {0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 10, 45, 0, 2},
             1,
             "PDN address:\n  PDN type = 3 (IPv4v6)\n  IPv6 = ::1122:3344:5566:7788\n"
             "  IPv4 = 10.45.0.2\n"},
            {nas_print_pdn_address,
             "PDN address",
             {0x01, 10, 45},
             1,
             "PDN address:\n  PDN type = 1 (IPv4)\n"},
            {nas_print_pdu_address,
             "PDU address",
             {0x09, 10, 45, 0, 2, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
             1,
             "PDU address:\n  SI6LLA = 1\n  PDU session type = 1 (IPv4)\n  IPv4 = 10.45.0.2\n"
             "  SMF's IPv6 link local address = fe80::1\n"},
            {nas_print_pco,
             "Protocol configuration options",
             {},
             1,
             "Protocol configuration options:\n  Ext = 1\n  Configuration protocol = 7\n"},
            {nas_print_pco,
             "Protocol configuration options",
             {0x80, 0x00, 0x0D, 0x04, 8,    8,    4,    4,    0x00, 0x0C, 0x04, 1,    2,    3,
              4,    0x00, 0x01, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0,    0,
              0,    0,    0,    0,    0,    1,    0x00, 0x10, 0x02, 0x05, 0xDC, 0x00, 0x1B, 0x07,
              0x01, 0x00, 0x00, 0x01, 0x21, 0xF3, 0x54, 0x00, 0x1D, 0x06, 0x06, 0x00, 0x64, 0x06,
              0x00, 0x32, 0x00, 0x23, 0x00, 0x09, 0x01, 0x00, 0x06, 0x31, 0x3F, 0x01, 0x01,
              0xFF, 0x09, 0x00, 0x0D, 0x04, 9,    9},
             1,
             "Protocol configuration options:\n  Ext = 1\n  Configuration protocol = 0\n"
             "  Protocol ID = 0x000d (DNS Server IPv4 Address)\n  Data = 8.8.4.4\n"
             "  Protocol ID = 0x000c (P-CSCF IPv4 Address)\n  Data = 1.2.3.4\n"
             "  Protocol ID = 0x0001 (P-CSCF IPv6 Address)\n  Data = 2001:db8::1\n"
             "  Protocol ID = 0x0010 (IPv4 Link MTU)\n  Data = 1500\n"
             "  Protocol ID = 0x001b (S-NSSAI)\n  Data =\n"
             "    Length of S-NSSAI contents = 4 (SST and SD)\n    SST = 0x01\n"
             "    SD = 0x000001\n    PLMN = 123 45 \n"
             "  Protocol ID = 0x001d (Session-AMBR)\n  Data =\n"
             "    Session-AMBR for downlink = 100 Mbps\n    Session-AMBR for uplink = 50 Mbps\n"
             "  Protocol ID = 0x0023 (QoS rules with the length of two octets)\n  Data =\n"
             "    QoS rule 1:\n      QoS rule identifier = 1\n"
             "      Rule operation code = 1 (create new QoS rule)\n"
             "      DQR = 1 (the QoS rule is the default QoS rule)\n"
             "      Number of packet filters = 1\n      Packet filter identifier = 15\n"
             "        Packet filter direction = 3 (bidirectional)\n        Match-all\n"
             "      QoS rule precedence = 255\n      QFI = 9\n"},
            // from the UE: addresses in hex, PAP without its contents
            {nas_print_pco,
             "Extended protocol configuration options",
             {0x80, 0x00, 0x0D, 0x00, 0x00, 0x0D, 0x04, 8,    8,    4,   4,    0xC0,
              0x23, 0x0C, 0x01, 0x01, 0x00, 0x0C, 0x03, 'u',  's',  'r', 0x03, 'p',
              'w',  'd',  0x00, 0x22, 0x01, 0x1A, 0x00, 0x1A, 0x01, 0x05},
             0,
             "Extended protocol configuration options:\n  Ext = 1\n  Configuration protocol = 0\n"
             "  Protocol ID = 0x000d (DNS Server IPv4 Address Request)\n  Data =\n"
             "  Protocol ID = 0x000d (DNS Server IPv4 Address Request)\n  Data = 08 08 04 04\n"
             "  Protocol ID = 0xc023 (PAP)\n  Data = code=1 length=12 (contents not shown)\n"
             "  Protocol ID = 0x0022 (5GSM cause value)\n  Data = 0x1a (Insufficient resources)\n"
             "  Protocol ID = 0x001a (PDU session ID)\n  Data = 5\n"},
            {nas_print_pco,
             "Protocol configuration options",
             {0x80, 0xC2, 0x23, 0x02, 0x01, 0x02},
             0,
             "Protocol configuration options:\n  Ext = 1\n  Configuration protocol = 0\n"
             "  Protocol ID = 0xc223 (CHAP)\n  Data = (2 octets not shown)\n"},
            {nas_print_ciot_small_data_container,
             "CIoT small data container",
             {0x40, 0x02, 0xAB, 0xCD, 0x01},
             1,
             "CIoT small data container:\n"
             "  Data type = 2 (Location services message container)\n"
             "  DDX = 0 (" +
                     std::string(nas_release_assistance_texts[0]) +
                     ")\n  Length of additional information = 2\n"
                     "  Additional information = 0xabcd\n  Data contents = 0x01\n"},
            {nas_print_ciot_small_data_container,
             "CIoT small data container",
             {0x40, 0x05, 0x01},
             1,
             "CIoT small data container:\n"
             "  Data type = 2 (Location services message container)\n"
             "  DDX = 0 (" +
                     std::string(nas_release_assistance_texts[0]) +
                     ")\n  Length of additional information = 5\n  Invalid length\n"},
            {nas_print_ciot_small_data_container,
             "CIoT small data container",
             {0x2A, 0xEE},
             1,
             "CIoT small data container:\n  Data type = 1 (SMS)\n  Data contents = 0xee\n"},
            {nas_print_access_category_definitions,
             "Operator-defined access category definitions",
             {16,  0x01, 0x80, 12,  0x00, 0x01, 0x09, 0x08, 'i',  'n',  't', 'e',
              'r', 'n',  'e',  't', 0x07, 5,    0x02, 0x01, 0x09, 0x00, 0x00},
             1,
             "Operator-defined access category definitions:\n"
             "  Operator-defined access category definition #0\n    Precedence value = 1\n"
             "    Operator-defined access category number = 32\n    PSAC = 1\n"
             "    Length of criteria = 12\n    Criteria component\n"
             "      Criteria type = DNN type (0)\n      Criteria count = 1\n"
             "      DNN = \"internet\"\n    Standardized access category = 7\n"
             "  Operator-defined access category definition #1\n    Precedence value = 2\n"
             "    Operator-defined access category number = 33\n    PSAC = 0\n"
             "    Length of criteria = 9\n"
             "    operator_defined_access_cat = decoding failed\n"
             "    Operator-defined access category definitions = decoding failed\n"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text)
                << to_hex(c.value.data(), c.value.size());
    // the password never reaches the log
    std::string pap = run(nas_print_pco, "Protocol configuration options",
                          {0x80, 0xC0, 0x23, 0x06, 0x01, 0x01, 0x00, 0x06, 's', 'k'}, 0);
    // The two password octets would show as "73 6b" in a hex dump or as "sk" in plain text, so
    // both forms are searched for. Fixed text of the printer containing "sk" would also trip the
    // second check.
    EXPECT_EQ(pap.find("73 6b"), std::string::npos) << pap;
    EXPECT_EQ(pap.find("sk"), std::string::npos) << pap;
    // a container that announces more than the value holds ends the walk
    EXPECT_EQ(
            run(nas_print_pco, "Protocol configuration options", {0x80, 0x00, 0x0D, 0x04, 8, 8}, 1),
            "Protocol configuration options:\n  Ext = 1\n  Configuration protocol = 0\n");

    // Four address octets followed by four mask octets.
    const uint8_t v4[] = {10, 45, 0, 0, 255, 255, 0, 0};
    // Sixteen address octets followed by one octet with the prefix length, 17 in all.
    const uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64};
    EXPECT_EQ(with_ctx([&](NasPrintCtx *ctx) {
                  nas_print_ipv4_filter_address(ctx, "remote", v4);
                  nas_print_ipv6_filter_address(ctx, "local", v6);
              }),
              "IPv4 remote address = 10.45.0.0 mask 255.255.0.0\n"
              "IPv6 local address/prefix length = 2001:db8::/64\n");

    std::string t = with_ctx([&](NasPrintCtx *ctx) {
        const uint8_t pco[] = {0x80, 0x00, 0x0D, 0x04, 8, 8, 8, 8};
        // This entry point takes a log and an indent of 4 in place of a context and a name, so the
        // expected text has no title line and the PCO lines start four blanks in.
        nas_print_pco_to_log(ctx->log, 4, pco, sizeof pco, 1);
    });
    EXPECT_EQ(t, "    Ext = 1\n    Configuration protocol = 0\n"
                 "    Protocol ID = 0x000d (DNS Server IPv4 Address)\n    Data = 8.8.8.8\n");
}

} // namespace
