// NAS IE printers of identities, PLMNs, areas and slices, and the PLMN and
// BCD digit helpers. Expected texts written from TS 24.008 10.5.1.3/10.5.1.4,
// TS 24.301 9.9.3.12 and TS 24.501 9.11.2.8, 9.11.3.4, 9.11.3.9, 9.11.3.18A,
// 9.11.3.37, 9.11.3.46, 9.11.3.49.
#include "nas_ie_print_util.h"

#include "nas/nas_util.h"

#include <string.h>

using namespace trace_test;

namespace
{

using IdPrint = IePrinter;

TEST(NasPlmn, ConversionsAndCheck)
{
    const uint8_t air2[3] = {0x21, 0xF3, 0x54}; // MCC 123, MNC 45
    uint8_t d[3];
    EXPECT_EQ(nas_plmn_to_digits_checked(d, air2), 0);
    EXPECT_EQ(d[0], 0x12);
    EXPECT_EQ(d[1], 0x34);
    EXPECT_EQ(d[2], 0x5F);
    const uint8_t packed3[3] = {0x31, 0x04, 0x10}; // MCC 310, MNC 410
    uint8_t air[3];
    nas_plmn_from_digits(air, packed3);
    EXPECT_EQ(air[0], 0x13);
    EXPECT_EQ(air[1], 0x00);
    EXPECT_EQ(air[2], 0x14);
    nas_plmn_to_digits(d, air);
    EXPECT_EQ(memcmp(d, packed3, 3), 0);
    nas_plmn_from_digits(air, d);
    nas_plmn_from_digits(d, d); // in place
    EXPECT_EQ(memcmp(d, air, 3), 0);

    const uint8_t bad_mnc3[3] = {0x21, 0xA3, 0x54};
    EXPECT_EQ(nas_plmn_to_digits_checked(d, bad_mnc3), -1);
    EXPECT_EQ(d[2], 0x5A); // written anyway
    const uint8_t bad_mcc[3] = {0x2B, 0xF3, 0x54};
    EXPECT_EQ(nas_plmn_to_digits_checked(d, bad_mcc), -1);
    const uint8_t bad_mnc2[3] = {0x21, 0xF3, 0xC4};
    EXPECT_EQ(nas_plmn_to_digits_checked(d, bad_mnc2), -1);
}

TEST(NasIdentityDigits, OddEvenAndBadNibbles)
{
    // IMSI 001010123456789: odd, 15 digits
    const uint8_t imsi[] = {0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98};
    char s[20];
    EXPECT_EQ(nas_identity_digits_strict(s, 15, imsi, sizeof imsi), 15);
    EXPECT_STREQ(s, "001010123456789");
    EXPECT_EQ(nas_identity_digits_strict(s, 14, imsi, sizeof imsi), -1);
    nas_identity_digits(s, 14, imsi, sizeof imsi);
    EXPECT_STREQ(s, "");
    // even count: 4 digits, the last high nibble a filler
    const uint8_t even[] = {0x13, 0x32, 0xF4};
    nas_identity_digits(s, 15, even, sizeof even);
    EXPECT_STREQ(s, "1234");
    const uint8_t bad[] = {0x19, 0xA2};
    nas_identity_digits(s, 15, bad, sizeof bad);
    EXPECT_STREQ(s, "12?");
    EXPECT_EQ(nas_identity_digits_strict(s, 15, bad, sizeof bad), -1);
    EXPECT_EQ(nas_identity_digits_strict(s, 15, bad, 0), -1);
}

TEST(NasEpsMobileIdentity, Decode)
{
    NasEpsMobileId id;
    const uint8_t guti[] = {0xF6, 0x21, 0xF3, 0x54, 0x80, 0x01, 0x1A, 0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(nas_decode_eps_mobile_identity(&id, guti, sizeof guti), 0);
    EXPECT_EQ(id.type, 6);
    EXPECT_EQ(id.u.plmn[0], 0x12);
    EXPECT_EQ(id.u.plmn[2], 0x5F);
    EXPECT_EQ(id.mme_group_id, 0x8001);
    EXPECT_EQ(id.mme_code, 0x1A);
    EXPECT_EQ(id.m_tmsi, 0xDEADBEEFu);
    EXPECT_EQ(nas_decode_eps_mobile_identity(&id, guti, 10), -1);
    const uint8_t imsi[] = {0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98};
    ASSERT_EQ(nas_decode_eps_mobile_identity(&id, imsi, sizeof imsi), 0);
    EXPECT_STREQ(id.u.digits, "001010123456789");
    const uint8_t tmsi[] = {0xF4, 1, 2, 3, 4};
    EXPECT_EQ(nas_decode_eps_mobile_identity(&id, tmsi, sizeof tmsi), -1);
    EXPECT_EQ(nas_decode_eps_mobile_identity(&id, tmsi, 0), -1);
}

std::vector<uint8_t>
seq(uint8_t first, int n)
{
    std::vector<uint8_t> v;
    for (int i = 0; i < n; i++)
        v.push_back((uint8_t)(first + i));
    return v;
}

std::string
hex_of(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

std::vector<uint8_t>
cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(IdPrint, Identities)
{
    const std::vector<uint8_t> suci_hdr = {0x01, 0x21, 0xF3, 0x54};
    const std::vector<uint8_t> key_a = seq(0xA0, 32), key_b = seq(0xB0, 33), ct = seq(1, 5),
                               mac = seq(0xC0, 8);
    const std::string suci_plmn = "    MCC = 123\n    MNC = 45 \n";
    const PrintCase cases[] = {
            {nas_print_mobile_identity, "Mobile identity", {}, 0, "Mobile identity:\n"},
            {nas_print_mobile_identity,
             "Mobile identity",
             {0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98},
             0,
             "Mobile identity:\n  IMSI = 001010123456789\n"},
            {nas_print_mobile_identity, "MS identity", {0xF0}, 0, "MS identity:\n  No Identity\n"},
            {nas_print_mobile_identity,
             "IMEISV",
             {0x13, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0xF6},
             0,
             "IMEISV:\n  IMEISV = 1234567890123456\n"},
            {nas_print_mobile_identity,
             "Mobile identity",
             {0xF4, 0x12, 0x34, 0x56, 0x78},
             0,
             "Mobile identity:\n  TMSI/P-TMSI/M-TMSI = 0x12345678\n"},
            {nas_print_mobile_identity,
             "Mobile identity",
             {0xF4, 0x12, 0x34, 0x56},
             0,
             "Mobile identity:\n  TMSI/P-TMSI/M-TMSI = invalid length\n"},
            {nas_print_mobile_identity,
             "Mobile identity",
             {0xF5},
             0,
             "Mobile identity:\n  Unsupported identity type (5)\n"},
            {nas_print_eps_mobile_identity,
             "GUTI",
             {0xF6, 0x21, 0xF3, 0x54, 0x80, 0x01, 0x1A, 0xDE, 0xAD, 0xBE, 0xEF},
             0,
             "GUTI:\n  MCC = 123\n  MNC = 45 \n  MME Group ID = 32769\n  MME Code = 26\n"
             "  M-TMSI = 0xdeadbeef\n"},
            {nas_print_eps_mobile_identity,
             "Old GUTI or IMSI",
             {0xF6, 0x21, 0xF3, 0x54, 0x80},
             0,
             "Old GUTI or IMSI:\n  Invalid EPS mobile identity = f6 21 f3 54 80\n"},
            {nas_print_eps_mobile_identity,
             "GUTI or IMSI",
             {0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98},
             0,
             "GUTI or IMSI:\n  IMSI = 001010123456789\n"},
            {nas_print_eps_mobile_identity,
             "GUTI or IMSI",
             {0x3B, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54},
             0,
             "GUTI or IMSI:\n  IMEI = 323456789012345\n"},
            // SUCI, null scheme, routing indicator 1234
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x01, 0x21, 0xF3, 0x54, 0x21, 0x43, 0x00, 0x00, 0x21, 0x43, 0xF5},
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 1234\n    Protection scheme id = 0 (Null scheme)\n"
                     "    Home network public key identifier = 0\n    MSIN = 12345\n"},
            // routing indicator digit counts: 1, 2 and 3
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x01, 0x21, 0xF3, 0x54, 0xF0, 0xFF, 0x00, 0x00, 0x21, 0x43},
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 0\n    Protection scheme id = 0 (Null scheme)\n"
                     "    Home network public key identifier = 0\n    MSIN = 1234\n"},
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x01, 0x21, 0xF3, 0x54, 0x21, 0xFF, 0x00, 0x07, 0x21},
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 12\n    Protection scheme id = 0 (Null scheme)\n"
                     "    Home network public key identifier = 7\n    MSIN = 12\n"},
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x01, 0x21, 0xF3, 0x54, 0x21, 0xF3, 0x00, 0x00, 0x21, 0x43, 0x65, 0x87, 0x09, 0x01},
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 123\n    Protection scheme id = 0 (Null scheme)\n"
                     "    Home network public key identifier = 0\n    MSIN = invalid length\n"},
            {nas_print_5gs_mobile_identity, "5GS mobile identity",
             cat(cat(cat(cat(suci_hdr, {0x21, 0x43, 0x01, 0x05}), key_a), ct), mac), 0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 1234\n"
                     "    Protection scheme id = 1 (ECIES scheme profile A)\n"
                     "    Home network public key identifier = 5\n"
                     "    ECC ephemeral public key = 0x" +
                     hex_of(key_a) + "\n    Ciphertext = 0x" + hex_of(ct) + "\n    MAC tag = 0x" +
                     hex_of(mac) + "\n"},
            {nas_print_5gs_mobile_identity, "5GS mobile identity",
             cat(cat(cat(cat(suci_hdr, {0x21, 0x43, 0x02, 0x05}), key_b), ct), mac), 0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 1234\n"
                     "    Protection scheme id = 2 (ECIES scheme profile B)\n"
                     "    Home network public key identifier = 5\n"
                     "    ECC ephemeral public key = 0x" +
                     hex_of(key_b) + "\n    Ciphertext = 0x" + hex_of(ct) + "\n    MAC tag = 0x" +
                     hex_of(mac) + "\n"},
            {nas_print_5gs_mobile_identity, "5GS mobile identity",
             cat(cat(suci_hdr, {0x21, 0x43, 0x02, 0x05}), key_b), // no room for the tag
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n" + suci_plmn +
                     "    Routing indicator = 1234\n"
                     "    Protection scheme id = 2 (ECIES scheme profile B)\n"
                     "    Home network public key identifier = 5\n    Invalid length\n"},
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x01, 0x21, 0xF3, 0x54, 0x21},
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 0 (IMSI)\n    Invalid length\n"},
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x11, 'u', '@', 'x', '.', 'o', 'r', 'g'},
             0,
             "5GS mobile identity:\n  SUCI\n"
             "    SUPI format = 1 (Network Specific Identifier)\n    SUCI NAI = u@x.org\n"},
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x41, 0xAB},
             0,
             "5GS mobile identity:\n  SUCI\n    SUPI format = 4 (?)\n    Value = 0xab\n"},
            {nas_print_5gs_mobile_identity,
             "5G-GUTI",
             {0xF2, 0x21, 0xF3, 0x54, 0xCA, 0xFE, 0x41, 0x01, 0x02, 0x03, 0x04},
             0,
             "5G-GUTI:\n  5G-GUTI\n    MCC = 123\n    MNC = 45 \n    AMF Region ID = 202\n"
             "    AMF Set ID = 1017\n    AMF Pointer = 1\n    5G-TMSI = 0x01020304\n"},
            {nas_print_5gs_mobile_identity,
             "5G-GUTI",
             {0xF2, 0x21, 0xF3, 0x54, 0xCA, 0xFE, 0x41, 0x01, 0x02, 0x03},
             0,
             "5G-GUTI:\n  5G-GUTI = invalid length\n"},
            {nas_print_5gs_mobile_identity,
             "5G-S-TMSI",
             {0xF4, 0xFE, 0x41, 0x01, 0x02, 0x03, 0x04},
             0,
             "5G-S-TMSI:\n  5G-S-TMSI\n    AMF Set ID = 1017\n    AMF Pointer = 1\n"
             "    5G-TMSI = 0x01020304\n"},
            {nas_print_5gs_mobile_identity,
             "5G-S-TMSI",
             {0xF4, 0xFE},
             0,
             "5G-S-TMSI:\n  5G-S-TMSI = invalid length\n"},
            {nas_print_5gs_mobile_identity,
             "Mobile identity",
             {0x0E, 0x00, 0x11, 0x22, 0x33, 0x44, 0xAB},
             0,
             "Mobile identity:\n  MAC address\n    MAURI = 1\n"
             "    MAC address = 00:11:22:33:44:ab\n"},
            {nas_print_5gs_mobile_identity,
             "Mobile identity",
             {0x0E, 0x00},
             0,
             "Mobile identity:\n  MAC address = invalid length\n"},
            {nas_print_5gs_mobile_identity,
             "IMEISV",
             {0x35, 0x32, 0x54, 0x76, 0x98, 0x10, 0x32, 0x54, 0xF6},
             0,
             "IMEISV:\n  IMEISV = 3234567890123456\n"},
            {nas_print_5gs_mobile_identity,
             "5GS mobile identity",
             {0x07, 1, 2},
             0,
             "5GS mobile identity:\n"},
            {nas_print_5gs_mobile_identity, "5GS mobile identity", {}, 0, "5GS mobile identity:\n"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text) << hex_of(c.value);
}

TEST_F(IdPrint, PlmnsAndAreas)
{
    const PrintCase cases[] = {
            {nas_print_plmn,
             "UE determined PLMN with disaster condition",
             {0x21, 0xF3, 0x54},
             0,
             "UE determined PLMN with disaster condition:\n  MCC = 123\n  MNC = 45 \n"},
            {nas_print_plmn_list,
             "Equivalent PLMNs",
             {0x21, 0xF3, 0x54, 0x13, 0x00, 0x14, 0x99},
             0,
             "Equivalent PLMNs:\n  PLMN #1\n    MCC = 123\n    MNC = 45 \n  PLMN #2\n"
             "    MCC = 310\n    MNC = 410\n"},
            {nas_print_plmn_list, "Equivalent PLMNs", {0x21, 0xF3}, 0, "Equivalent PLMNs:\n"},
            {nas_print_lai,
             "Location area identification",
             {0x21, 0xF3, 0x54, 0x12, 0x34},
             0,
             "Location area identification:\n  MCC = 123\n  MNC = 45 \n  LAC = 0x1234\n"},
            {nas_print_eps_tai,
             "Last visited registered TAI",
             {0x21, 0xF3, 0x54, 0x00, 0x07},
             0,
             "Last visited registered TAI:\n  MCC = 123\n  MNC = 45 \n  TAC = 0x0007\n"},
            {nas_print_5gs_tai,
             "Last visited registered TAI",
             {0x21, 0xF3, 0x54, 0x00, 0x00, 0x07},
             0,
             "Last visited registered TAI:\n  MCC = 123\n  MNC = 45 \n  TAC = 0x000007\n"},
            {nas_print_5gs_tai,
             "Last visited registered TAI",
             {0x21, 0xF3, 0x54, 0x00},
             0,
             "Last visited registered TAI:\n  Invalid length\n"},
            // type 0 with two TACs, type 3 not allowed, then a type 1 that is cut short
            {nas_print_service_area_list,
             "Service area list",
             {0x01, 0x21, 0xF3, 0x54, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0xE0, 0x21, 0xF3, 0x54,
              0x20, 0x21, 0xF3},
             0,
             "Service area list:\n    Allowed type: Allowed(0)\n    Type of list = 0\n"
             "    Number of elements = 1\n      MCC = 123\n      MNC = 45 \n"
             "      TAC = 0x000001\n      TAC = 0x000002\n"
             "    Allowed type: Not-allowed(1)\n    Type of list = 3\n"
             "    Number of elements = 0\n      MCC = 123\n      MNC = 45 \n"
             "    Allowed type: Allowed(0)\n    Type of list = 1\n"
             "    Number of elements = 0\n      Invalid length\n"},
            {nas_print_service_area_list,
             "Service area list",
             {0x41, 0x21, 0xF3, 0x54, 0x00, 0x00, 0x01, 0x13, 0x00, 0x14, 0x00, 0x00, 0x02},
             0,
             "Service area list:\n    Allowed type: Allowed(0)\n    Type of list = 2\n"
             "    Number of elements = 1\n      MCC = 123\n      MNC = 45 \n"
             "      TAC = 0x000001\n      MCC = 310\n      MNC = 410\n      TAC = 0x000002\n"},
            {nas_print_cag_list,
             "CAG information list",
             {0x08, 0x21, 0xF3, 0x54, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x0C, 0x21, 0xF3},
             0,
             "CAG information list:\n  Entry 1:\n    Length: 8\n    MCC = 123\n    MNC = 45 \n"
             "    CAG only: 1\n    CAG id 1: 42\n  Entry 2:\n    Invalid length\n"},
            {nas_print_cag_list,
             "CAG information list",
             {0x08, 0x21, 0xF3, 0x54, 0x01},
             0,
             "CAG information list:\n  Invalid length of CAG information list content 5\n"},
            {nas_print_cag_list,
             "CAG information list",
             {0x06, 0x21, 0xF3, 0x54, 0x01, 0x00, 0x00, 0x00, 0x2A},
             0,
             "CAG information list:\n  Entry 1:\n    Invalid length 6\n"},
            {nas_print_extended_cag_list,
             "Extended CAG information list",
             {0x00, 0x10, 0x21, 0xF3, 0x54, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02,
              0xAB, 0xCD, 0xEF, 0x01},
             0,
             "Extended CAG information list:\n  Entry 1:\n    Length: 16\n    MCC = 123\n"
             "    MNC = 45 \n    CAILI: 1\n    LCI: 1\n    CAG only: 0\n"
             "    Length of CAG-ID without additional information list: 4\n"
             "    CAG id 1: 256\n"
             "    Length of CAG-ID with additional information list contents: 2\n"
             "    CAG-ID with additional information: 0xabcd\n"},
            {nas_print_extended_cag_list,
             "Extended CAG information list",
             {0x00, 0x08, 0x21, 0xF3, 0x54, 0x04, 0x00, 0x09, 0x00, 0x00},
             0,
             "Extended CAG information list:\n  Entry 1:\n    Length: 8\n    MCC = 123\n"
             "    MNC = 45 \n    CAILI: 0\n    LCI: 1\n    CAG only: 0\n"
             "    Length of CAG-ID without additional information list: 9\n"
             "    Invalid length\n"},
            {nas_print_truncated_5g_s_tmsi_config,
             "Truncated 5G-S-TMSI configuration",
             {0x45},
             0,
             "Truncated 5G-S-TMSI configuration:\n"
             "  Truncated AMF Set ID = 4 least significant bits\n"
             "  Truncated AMF Pointer = 5 least significant bits\n"},
            {nas_print_reactivation_error_cause,
             "PDU session reactivation result error cause",
             {0x05, 0x2B, 0x06},
             0,
             "PDU session reactivation result error cause:\n  PDU session ID = 5\n"
             "  Cause = 0x2b (LADN not available)\n"},
            {nas_print_apn,
             "Access point name",
             {0x08, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', 0x03, 'c', 'o', 'm'},
             0,
             "Access point name = \"internet.com\"\n"},
            {nas_print_apn, "DNN", {0x05, 'a'}, 0, "DNN = decoding failed: 0x0561\n"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text) << hex_of(c.value);

    const uint8_t dnn[] = {0x09, 0x08, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't', 0xFF};
    int r = 0;
    EXPECT_EQ(with_ctx([&](NasPrintCtx *ctx) { r = nas_print_dnn_label(ctx, dnn, 11); }),
              "DNN = \"internet\"\n");
    EXPECT_EQ(r, 10);
    EXPECT_EQ(with_ctx([&](NasPrintCtx *ctx) { r = nas_print_dnn_label(ctx, dnn, 9); }), "");
    EXPECT_EQ(r, -1);
    const uint8_t zero[] = {0x00};
    with_ctx([&](NasPrintCtx *ctx) { r = nas_print_dnn_label(ctx, zero, 1); });
    EXPECT_EQ(r, -1);
}

TEST_F(IdPrint, Slices)
{
    const PrintCase cases[] = {
            {nas_print_snssai,
             "S-NSSAI",
             {0x01, 0x00, 0x00, 0x01},
             0,
             "S-NSSAI:\n  Length of S-NSSAI contents = 4 (SST and SD)\n  SST = 0x01\n"
             "  SD = 0x000001\n"},
            {nas_print_snssai,
             "S-NSSAI",
             {0x01, 0x11, 0x22, 0x33, 0x02, 0x44, 0x55, 0x66},
             0,
             "S-NSSAI:\n  Length of S-NSSAI contents = 8 (SST, SD, mapped HPLMN SST and mapped "
             "HPLMN SD)\n  SST = 0x01\n  SD = 0x112233\n  Mapped HPLMN SST = 0x02\n"
             "  Mapped HPLMN SD = 0x445566\n"},
            {nas_print_snssai,
             "Alternative S-NSSAI",
             {0x01, 0x02},
             0,
             "Alternative S-NSSAI:\n  Length of S-NSSAI contents = 2 (SST and mapped HPLMN SST)\n"
             "  SST = 0x01\n  Mapped HPLMN SST = 0x02\n"},
            {nas_print_snssai,
             "S-NSSAI",
             {0x01, 0x02, 0x03},
             0,
             "S-NSSAI:\n  Length of S-NSSAI contents = 3 (?)\n  Unknown encoding\n"},
            {nas_print_nssai,
             "Allowed NSSAI",
             {0x01, 0x01, 0x05, 0x01, 0x11, 0x22, 0x33, 0x09, 0x04, 0x02},
             0,
             "Allowed NSSAI:\n  S-NSSAI\n    Length of S-NSSAI contents = 1 (SST)\n"
             "    SST = 0x01\n  S-NSSAI\n"
             "    Length of S-NSSAI contents = 5 (SST, SD and mapped HPLMN SST)\n"
             "    SST = 0x01\n    SD = 0x112233\n    Mapped HPLMN SST = 0x09\n  S-NSSAI\n"
             "    Length of S-NSSAI contents = 4 (SST and SD)\n    Invalid length\n"},
            {nas_print_nssai, "Requested NSSAI", {0x01}, 0, "Requested NSSAI:\n"},
            {nas_print_mapped_nssai,
             "Requested mapped NSSAI",
             {0x04, 0x01, 0x00, 0x00, 0x07, 0x02, 0x05},
             0,
             "Requested mapped NSSAI:\n  Mapped S-NSSAI\n    Length of mapped S-NSSAI = 4\n"
             "    Mapped HPLMN SST = 0x01\n    Mapped HPLMN SD = 0x000007\n"
             "  Mapped S-NSSAI\n    Length of mapped S-NSSAI = 2\n    Invalid length\n"},
            {nas_print_rejected_nssai,
             "Rejected NSSAI",
             {0x41, 0x01, 0x00, 0x00, 0x02, 0x12, 0x03, 0x20},
             0,
             "Rejected NSSAI:\n  Rejected S-NSSAI\n    Length of rejected S-NSSAI = 4\n"
             "    Cause = 1 (S-NSSAI not available in the current registration area)\n"
             "    SST = 0x01\n    SD = 0x000002\n  Rejected S-NSSAI\n"
             "    Length of rejected S-NSSAI = 1\n"
             "    Cause = 2 (S-NSSAI not available due to the failed or revoked network "
             "slice-specific authentication and authorization)\n    SST = 0x03\n"
             "  Rejected S-NSSAI\n    Length of rejected S-NSSAI = 2\n"
             "    Cause = 0 (S-NSSAI not available in the current PLMN or SNPN)\n"
             "    Invalid length\n"},
            {nas_print_extended_rejected_nssai,
             "Extended rejected NSSAI",
             {0x11, 0x21, 0x10, 0x01, 0x83, 0x01, 0x11, 0x22, 0x33, 0x02, 0x44, 0x55, 0x66, 0x00},
             0,
             "Extended rejected NSSAI:\n  Partial extended rejected NSSAI list\n"
             "    Type of list = 1 (list of S-NSSAIs with one associated back-off timer value "
             "that applies to all S-NSSAIs in the list)\n    Number of elements = 2\n"
             "    Back-off timer:\n      Value = 1\n      Unit = 1 (1 hour)\n"
             "    Rejected S-NSSAI\n      Length of rejected S-NSSAI = 1\n"
             "      Cause = 0 (S-NSSAI not available in the current PLMN or SNPN)\n"
             "      SST = 0x01\n    Rejected S-NSSAI\n      Length of rejected S-NSSAI = 8\n"
             "      Cause = 3 (S-NSSAI not available due to maximum number of UEs reached)\n"
             "      SST = 0x01\n      SD = 0x112233\n      Mapped HPLMNSST = 0x02\n"
             "      Mapped HPLMNSD = 0x445566\n  Partial extended rejected NSSAI list\n"
             "    Type of list = 0 (list of S-NSSAIs without any associated back-off timer "
             "value)\n    Number of elements = 1\n    Invalid length\n"},
            {nas_print_extended_rejected_nssai,
             "Extended rejected NSSAI",
             {0x10},
             0,
             "Extended rejected NSSAI:\n  Partial extended rejected NSSAI list\n"
             "    Type of list = 1 (list of S-NSSAIs with one associated back-off timer value "
             "that applies to all S-NSSAIs in the list)\n    Number of elements = 1\n"
             "    Invalid length\n"},
    };
    for (const PrintCase &c : cases)
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text) << hex_of(c.value);
}

} // namespace
