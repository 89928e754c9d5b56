// NAS trace: message tables, IE decoder, message printer and the one-octet
// IE printers.
#include "trace_test_util.h"

#include "nas/nas_msg.h"
#include "nas/nas_print.h"

#include <set>
#include <string.h>

using namespace trace_test;

namespace
{

class NasPrint : public testing::Test
{
  protected:
    void SetUp() override
    {
        log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        out.attach(log);
    }
    void TearDown() override
    {
        out.detach(log);
        lte_log_free(log);
    }
    /// The text of nas_print_msg().
    std::string print(const std::vector<uint8_t> &pdu, int detailed, int dir)
    {
        out.clear();
        NasPrintCtx ctx = {};
        ctx.log = log;
        nas_print_msg(&ctx, pdu.data(), (int)pdu.size(), detailed, dir);
        return out.text();
    }
    LogCtx *log = nullptr;
    LogCapture out;
};

TEST(NasTables, RowsAndListRules)
{
    EXPECT_EQ(nas_5gs_msg_count, 57);
    EXPECT_EQ(nas_eps_msg_count, 69);
    EXPECT_EQ(nas_ue_policy_msg_count, 3);
    int g5mm = 0, eps_mm = 0, eps_sm = 0, tp = 0;
    auto check = [](const NasMsgDesc &d) {
        SCOPED_TRACE(d.name);
        std::set<int> ieis;
        bool optional_seen = false;
        int n = 0;
        for (const NasIeDesc *ie = d.ies; ie && ie->iei != -1; ie++, n++) {
            if (ie->optional) {
                optional_seen = true;
                EXPECT_TRUE(ieis.insert(ie->iei).second) << ie->name; // distinct IEIs
            } else {
                EXPECT_FALSE(optional_seen) << ie->name; // mandatory IEs first
            }
            EXPECT_LE(ie->format, (uint32_t)NAS_IE_FORMAT_LV_E);
            if (ie->format == NAS_IE_FORMAT_V) {
                EXPECT_LE(ie->len_min, NAS_IE_V_MAX);
            }
            EXPECT_LT(ie->value_off, d.size);
        }
        EXPECT_EQ(d.size, NAS_MSG_SIZE(n));
    };
    for (int i = 0; i < nas_5gs_msg_count; i++) {
        check(nas_5gs_msg_table[i]);
        g5mm += nas_5gs_msg_table[i].pd == 0x7E;
    }
    for (int i = 0; i < nas_eps_msg_count; i++) {
        check(nas_eps_msg_table[i]);
        eps_mm += nas_eps_msg_table[i].pd == 0x07;
        eps_sm += nas_eps_msg_table[i].pd == 0x02;
        tp += nas_eps_msg_table[i].pd == 0x0F;
    }
    EXPECT_EQ(g5mm, 37);
    EXPECT_EQ(eps_mm, 33);
    EXPECT_EQ(eps_sm, 27);
    EXPECT_EQ(tp, 9);
}

TEST(NasTables, FindByDirection)
{
    const NasMsgDesc *ul = nas_msg_find(0x07, 0x45, NAS_DIR_UL);
    const NasMsgDesc *dl = nas_msg_find(0x07, 0x45, NAS_DIR_DL);
    ASSERT_NE(ul, nullptr);
    ASSERT_NE(dl, nullptr);
    EXPECT_NE(ul, dl);
    EXPECT_EQ(ul->dir, NAS_DIR_UL);
    EXPECT_EQ(dl->dir, NAS_DIR_DL);
    EXPECT_STREQ(ul->name, "Detach request");
    EXPECT_EQ(nas_msg_find(0x7E, 0x45, NAS_DIR_DL), nullptr);
    ASSERT_NE(nas_msg_find(0x7E, 0x47, NAS_DIR_DL), nullptr);
    EXPECT_STREQ(nas_msg_find(0x7E, 0x47, NAS_DIR_DL)->name, "Deregistration request");
    EXPECT_STREQ(nas_msg_find(0x7E, 0x41, NAS_DIR_UL)->name, "Registration request");
    EXPECT_STREQ(nas_msg_find(0x2E, 0xC1, NAS_DIR_UL)->name, "PDU session establishment request");
    EXPECT_EQ(nas_msg_find(0x05, 0x41, NAS_DIR_UL), nullptr);
    EXPECT_STREQ(nas_value_name(nas_5gmm_cause_names, 7), "5GS services not allowed");
    EXPECT_STREQ(nas_value_name(nas_5gmm_cause_names, 8), "?");
}

const uint8_t *
ie_value(const NasMsg *m, const char *name)
{
    const NasMsgDesc *d = static_cast<const NasMsgDesc *>(m->desc);
    for (const NasIeDesc *ie = d->ies; ie->iei != -1; ie++) {
        if (!strcmp(ie->name, name)) {
            const uint8_t *base = reinterpret_cast<const uint8_t *>(m);
            if (ie->optional && !base[ie->present_off])
                return nullptr;
            return base + ie->value_off;
        }
    }
    return nullptr;
}

const ASN1OctetString *
ie_os(const NasMsg *m, const char *name)
{
    return reinterpret_cast<const ASN1OctetString *>(ie_value(m, name));
}

// 5GS mobile identity 5G-GUTI (TS 24.501 9.11.3.4): 11 octets
const std::vector<uint8_t> kGuti = {0x00, 0x0B, 0xF2, 0x00, 0xF1, 0x10, 0x01,
                                    0x40, 0x01, 0x12, 0x34, 0x56, 0x78};

std::vector<uint8_t>
cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// EPS Attach accept (TS 24.301 8.2.1): result 1, T3412 value, a TAI list
/// of one TAI, an ESM message container holding an ESM status (EBI 5, PTI
/// 7, cause 26), then @p tail.
std::vector<uint8_t>
attach_accept(uint8_t t3412, const std::vector<uint8_t> &tail)
{
    return cat({0x07, 0x42, 0x01, t3412, 0x06, 0x00, 0x00, 0xF1, 0x10, 0x00, 0x01, 0x00, 0x04, 0x52,
                0x07, 0xE8, 0x1A},
               tail);
}

TEST(NasDecode, HalfOctetsAndOptionalIes)
{
    // Registration request: type 1 and ngKSI 7 in one octet, 5G-GUTI,
    // 5GMM capability, then UE status
    std::vector<uint8_t> pdu =
            cat(cat({0x7E, 0x00, 0x41, 0x71}, kGuti), {0x10, 0x01, 0x07, 0x2B, 0x01, 0x02});
    NasMsg *m = nullptr;
    ASSERT_EQ(nas_parse_msg(&m, pdu.data(), (int)pdu.size(), NAS_DIR_UL), (int)pdu.size());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ie_value(m, "5GS registration type")[0], 1);
    EXPECT_EQ(ie_value(m, "ngKSI")[0], 7);
    EXPECT_EQ(ie_os(m, "5GS mobile identity")->len, 11u);
    ASSERT_NE(ie_os(m, "5GMM capability"), nullptr);
    EXPECT_EQ(ie_os(m, "5GMM capability")->buf[0], 0x07);
    EXPECT_EQ(ie_os(m, "UE status")->buf[0], 0x02);
    EXPECT_EQ(ie_value(m, "MICO indication"), nullptr);
    nas_msg_free(m);
    EXPECT_EQ(nas_peek_msg_type(0x7E, pdu.data(), (int)pdu.size()), 0x41);
    EXPECT_EQ(nas_peek_msg_type(0x2E, pdu.data(), 3), -1);
    EXPECT_EQ(nas_peek_msg_type(0x07, pdu.data(), 2), 0x00);
}

TEST(NasDecode, ResultCodesAndFaults)
{
    const std::vector<uint8_t> head = cat({0x7E, 0x00, 0x41, 0x71}, kGuti);
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        int result;
    };
    const Case cases[] = {
            {"empty", {}, -2},
            {"5GMM header only", {0x7E, 0x00}, -2},
            {"security header in a plain 5GMM message", {0x7E, 0x02, 0x41, 0x71}, -2},
            {"EPS security header", {0x17, 0x41}, -2},
            {"unknown discriminator", {0x05, 0x41}, -3},
            {"unknown extended discriminator", {0x3E, 0x00, 0x41}, -3},
            {"no such message", {0x7E, 0x00, 0x40}, -4},
            {"DL lookup of an UL-only row", {0x7E, 0x00, 0x45, 0x01}, -4},
            {"mandatory IE cut", {0x7E, 0x00, 0x41, 0x71, 0x00, 0x0B, 0xF2}, -1},
            {"mandatory half octet missing", {0x7E, 0x00, 0x41}, -1},
            // optional TLV whose length overruns: decoding ends before it
            {"optional TLV overrun", cat(head, {0x10, 0x05, 0x01}), (int)head.size()},
            // an IE earlier in the list than the previous one ends decoding
            {"out of order", cat(head, {0x2B, 0x01, 0x02, 0x10, 0x01, 0x07}), (int)head.size() + 3},
            {"repeated", cat(head, {0x2B, 0x01, 0x02, 0x2B, 0x01, 0x02}), (int)head.size() + 3},
            {"unknown IEI", cat(head, {0xFF, 0x01}), (int)head.size()},
    };
    for (const Case &c : cases) {
        NasMsg *m = nullptr;
        const int dir = !strcmp(c.what, "DL lookup of an UL-only row") ? NAS_DIR_DL : NAS_DIR_UL;
        EXPECT_EQ(nas_parse_msg(&m, c.pdu.data(), (int)c.pdu.size(), dir), c.result) << c.what;
        EXPECT_EQ(m == nullptr, c.result < 0) << c.what;
        nas_msg_free(m);
    }
    // a TLV with an IEI below 0x10 (Test mode "UE test loop mode A LB
    // setup", IEI 0x00) and a bad length fails the message
    const uint8_t tp[] = {0x0F, 0x80, 0x00, 0x05, 0x01};
    NasMsg *m = nullptr;
    EXPECT_EQ(nas_parse_msg(&m, tp, sizeof(tp), NAS_DIR_DL), -1);

    // an optional TLV-E with a bad length: fatal for IEI 0x7E and 0x7F only
    struct {
        uint8_t slots[NAS_MSG_SIZE(1)];
    } rec = {};
    NasMsg *r = reinterpret_cast<NasMsg *>(&rec);
    const uint8_t bad[] = {0x00, 0x00, 0x09, 0x01};
    for (int iei : {0x7E, 0x7F, 0x7B, 0x70}) {
        NasIeDesc ie = {(int16_t)iei,
                        1,
                        "x",
                        NAS_IE_VALUE(0),
                        NAS_IE_PRESENT(0),
                        NAS_IE_FORMAT_LV_E,
                        1,
                        0,
                        nullptr,
                        nullptr,
                        0};
        EXPECT_EQ(nas_decode_ie(r, bad, sizeof(bad), &ie, 0), iei >= 0x7E ? -5 : -6) << iei;
        ie.optional = 0;
        EXPECT_EQ(nas_decode_ie(r, bad + 1, sizeof(bad) - 1, &ie, 0), -5);
    }
    // a TLV: fatal when the IEI's high nibble is 0
    for (int iei : {0x01, 0x0F, 0x10, 0x2B}) {
        NasIeDesc ie = {(int16_t)iei,
                        1,
                        "x",
                        NAS_IE_VALUE(0),
                        NAS_IE_PRESENT(0),
                        NAS_IE_FORMAT_LV,
                        1,
                        0,
                        nullptr,
                        nullptr,
                        0};
        EXPECT_EQ(nas_decode_ie(r, bad, 3, &ie, 0), iei < 0x10 ? -5 : -6) << iei;
    }
}

TEST(NasDecode, LvECutToMaximum)
{
    // 5GSM Service-level authentication command: LV-E 3-n; Remote UE report
    // (0xDA): two TLV-E up to 65535; use "EAP message" of Authentication
    // result (TLV-E 4-1500 as mandatory LV-E) with 1502 octets, then ABBA
    std::vector<uint8_t> pdu = {0x7E, 0x00, 0x5A, 0x01};
    pdu.push_back(0x05);
    pdu.push_back(0xDE); // 1502
    for (int i = 0; i < 1502; i++)
        pdu.push_back((uint8_t)i);
    pdu.insert(pdu.end(), {0x38, 0x02, 0x00, 0x00}); // ABBA
    NasMsg *m = nullptr;
    ASSERT_EQ(nas_parse_msg(&m, pdu.data(), (int)pdu.size(), NAS_DIR_DL), (int)pdu.size());
    const ASN1OctetString *eap = ie_os(m, "EAP message");
    ASSERT_NE(eap, nullptr);
    EXPECT_EQ(eap->len, 1500u);
    EXPECT_EQ(eap->buf[1499], (uint8_t)1499);
    EXPECT_NE(ie_os(m, "ABBA"), nullptr);
    nas_msg_free(m);
}

TEST_F(NasPrint, SummaryLines)
{
    struct Case {
        std::vector<uint8_t> pdu;
        int dir;
        const char *line;
    };
    const Case cases[] = {
            {cat({0x7E, 0x00, 0x41, 0x71}, kGuti), NAS_DIR_UL, "5GMM: Registration request\n"},
            {{0xC7, 0x21, 0x12, 0x34}, NAS_DIR_UL, "EMM: Service request\n"},
            {{0x7E, 0x00, 0x45, 0x01}, NAS_DIR_UL, "5GMM: Deregistration request\n"},
            {{0x07, 0x47}, NAS_DIR_DL, "EMM: Unknown message (type=0x47)\n"},
            {{0x02}, NAS_DIR_DL, "ESM: Unknown message (type=0xffffffff)\n"},
            {{0x2E, 0x01, 0x01, 0xC1, 0x91, 0xA1},
             NAS_DIR_UL,
             "5GSM: PDU session establishment request\n"},
            {{0x0F, 0x84, 0x00}, NAS_DIR_DL, "TP: Activate test mode\n"},
            {{0x05, 0x41}, NAS_DIR_UL, "Unknown protocol discriminator (0x5)\n"},
            {{0x77, 0x41}, NAS_DIR_UL, "Unknown security header (0x7)\n"},
            // protected: the inner message
            {{0x7E, 0x02, 1, 2, 3, 4, 5, 0x7E, 0x00, 0x5E},
             NAS_DIR_UL,
             "5GMM: Security mode complete\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(print(c.pdu, 0, c.dir), c.line);
    // too short: the length and the dump of the whole PDU
    std::string t = print({0x7E}, 0, NAS_DIR_UL);
    EXPECT_EQ(t.substr(0, t.find('\n') + 1), "Message too short (len=1)\n");
    EXPECT_NE(t.find("        0000:  7e"), std::string::npos) << t;
    t = print({0x7E, 0x01, 1, 2, 3, 4, 5}, 1, NAS_DIR_UL);
    EXPECT_NE(t.find("Sequence number = 0x05\nMessage too short (len=7)\n"), std::string::npos)
            << t;
}

TEST_F(NasPrint, DetailedDecode)
{
    // Registration request with "UE status" and an unknown IEI after it
    std::vector<uint8_t> pdu = cat(cat({0x7E, 0x00, 0x41, 0x71}, kGuti), {0x2B, 0x01, 0x02, 0xEE});
    std::string t = print(pdu, 1, NAS_DIR_UL);
    const char *want = "Protocol discriminator = 0x7e (5GS Mobility Management)\n"
                       "Security header = 0x0 (Plain 5GS NAS message, not security protected)\n"
                       "Message type = 0x41 (Registration request)\n"
                       "5GS registration type:\n"
                       "  Follow-on request bit = 0\n"
                       "  Value = 1 (initial registration)\n"
                       "ngKSI:\n"
                       "  TSC = 0\n"
                       "  NAS key set identifier = 7\n"
                       "5GS mobile identity:\n"
                       "  5G-GUTI\n"
                       "    MCC = 001\n"
                       "    MNC = 01 \n"
                       "    AMF Region ID = 1\n"
                       "    AMF Set ID = 256\n"
                       "    AMF Pointer = 1\n"
                       "    5G-TMSI = 0x12345678\n"
                       "UE status = 0x02 (N1 mode reg=1, S1 mode reg=0)\n"
                       "Remaining bytes:\n"
                       "  ee\n";
    EXPECT_EQ(t, want);
    // ESM: the header fields
    t = print({0x52, 0x07, 0xE8, 0x1A}, 1, NAS_DIR_DL);
    EXPECT_NE(
            t.find("EPS bearer identity = 5\nProcedure transaction identity = 7\n"
                   "Message type = 0xe8 (ESM status)\nESM cause = 0x1a (Insufficient resources)\n"),
            std::string::npos)
            << t;
    // parse failure: the whole plain message dumped
    t = print({0x7E, 0x00, 0x41}, 1, NAS_DIR_UL);
    EXPECT_NE(t.find("Error while parsing message (message_type = 0x41)\nRemaining bytes:\n  7e 00 "
                     "41\n"),
              std::string::npos)
            << t;
}

TEST_F(NasPrint, OneOctetPrinters)
{
    struct Case {
        std::vector<uint8_t> pdu;
        int dir;
        const char *text; ///< must appear in the detailed decode
    };
    const Case cases[] = {
            // 5GMM status with cause 0x07, then 0x08 (no name)
            {{0x7E, 0x00, 0x64, 0x07},
             NAS_DIR_DL,
             "5GMM cause = 0x07 (5GS services not allowed)\n"},
            {{0x7E, 0x00, 0x64, 0x08}, NAS_DIR_DL, "5GMM cause = 0x08 (?)\n"},
            // Attach accept: T3412 value (GPRS timer 2) 0xE1, then T3412 extended value 0xE1
            {attach_accept(0xE1, {0x5E, 0x01, 0xE1}), NAS_DIR_DL,
             "T3412 value:\n  Value = 1\n  Unit = 7 (deactivated)\n"},
            {attach_accept(0xE1, {0x5E, 0x01, 0xE1}), NAS_DIR_DL,
             "T3412 extended value:\n  Value = 1\n  Unit = 7 (deactivated)\n"},
            {attach_accept(0x61, {}), NAS_DIR_DL, "T3412 value:\n  Value = 1\n  Unit = 3 (?)\n"},
            // Attach request with Extended DRX parameters 0x3D
            {{0x07, 0x41, 0x71, 0x04, 0xF4, 0x12, 0x34, 0x56, 0x02, 0xE0, 0x60, 0x00, 0x03, 0x52,
              0x01, 0xD1, 0x6E, 0x01, 0x3D},
             NAS_DIR_UL,
             "Extended DRX parameters:\n  Paging Time Window = 3 (WB-S1/WB-N1:5.12s; "
             "NB-S1/NB-N1:10.24s)\n  eDRX cycle = 13 (S1/NB-N1/WB-N1:2621.44s; NR-5GCN: 2.56s)\n"},
            // Identity request (EPS) and Security mode command (EPS)
            {{0x07, 0x55, 0x01}, NAS_DIR_DL, "Identity type = 1 (IMSI)\n"},
            {{0x07, 0x5D, 0x12, 0x03, 0x02, 0xE0, 0x60},
             NAS_DIR_DL,
             "Selected NAS security algorithms = 0x12 (EEA1, EIA2)\n"},
            // Detach request DL and UL: the detach type by direction
            {{0x07, 0x45, 0x02}, NAS_DIR_DL, "Detach type = 2 (re-attach not required)\n"},
            {{0x07, 0x45, 0x79, 0x04, 0xF4, 0x12, 0x34, 0x56},
             NAS_DIR_UL,
             "Detach type = 9 (switch_off=1, EPS detach)\n"},
    };
    for (const Case &c : cases) {
        std::string t = print(c.pdu, 1, c.dir);
        EXPECT_NE(t.find(c.text), std::string::npos) << c.text << "\n--- got:\n" << t;
    }
    // an empty "Voice domain preference and UE's usage setting" prints nothing
    const NasMsgDesc *attach = nas_msg_find(0x07, 0x41, NAS_DIR_UL);
    const NasIeDesc *vdp = attach->ies;
    while (strcmp(vdp->name, "Voice domain preference and UE's usage setting"))
        vdp++;
    ASN1OctetString empty = {};
    out.clear();
    NasPrintCtx ctx = {};
    ctx.log = log;
    vdp->printer(&ctx, vdp, &empty);
    EXPECT_EQ(out.text(), "");
    uint8_t one = 0x05;
    ASN1OctetString v = {&one, 1};
    vdp->printer(&ctx, vdp, &v);
    EXPECT_EQ(out.text(), "Voice domain preference and UE's usage setting = 0x05 (IMS PS Voice "
                          "only, Data centric)\n");
}

TEST_F(NasPrint, ContainersNestAndStopAtTheDepthLimit)
{
    // Attach accept carrying an ESM status in its ESM message container
    std::vector<uint8_t> pdu = attach_accept(0x21, {});
    std::string t = print(pdu, 1, NAS_DIR_DL);
    EXPECT_NE(t.find("ESM message container:\n  Protocol discriminator = 0x2 (EPS Session "
                     "Management)\n"),
              std::string::npos)
            << t;
    EXPECT_NE(t.find("  ESM cause = 0x1a (Insufficient resources)\n"), std::string::npos) << t;

    // Security mode complete (5GS) nesting NAS message containers 12 deep
    std::vector<uint8_t> inner = {0x7E, 0x00, 0x64, 0x07}; // 5GMM status
    for (int k = 0; k < 12; k++) {
        std::vector<uint8_t> outer = {
                0x7E, 0x00, 0x5E, 0x71, (uint8_t)(inner.size() >> 8), (uint8_t)inner.size()};
        inner = cat(outer, inner);
    }
    t = print(inner, 1, NAS_DIR_UL);
    EXPECT_EQ(t.find("5GMM cause"), std::string::npos); // not reached
    size_t depth = 0, at = 0;
    while ((at = t.find("Message type = 0x5e", at)) != std::string::npos) {
        depth++;
        at++;
    }
    EXPECT_EQ(depth, (size_t)NAS_PRINT_MAX_DEPTH);
    EXPECT_NE(t.find("Remaining bytes:"), std::string::npos);
}

TEST_F(NasPrint, PayloadContainers)
{
    // UL NAS transport: payload container type 15, one entry of length 1
    std::vector<uint8_t> pdu = {0x7E, 0x00, 0x67, 0x0F, 0x00, 0x04, 0x01, 0x00, 0x01, 0x11};
    std::string t = print(pdu, 1, NAS_DIR_UL);
    EXPECT_NE(t.find("Payload container type = 15 (Multiple payloads)\nPayload container:\n"
                     "  Number of entries = 1\n  Payload container entry 1:\n"
                     "    Length of Payload container entry = 1\n"
                     "    end of buffer, aborting decoding: 0x01000111\n"),
              std::string::npos)
            << t;
    // type 1: an N1 SM message inside
    pdu = {0x7E, 0x00, 0x67, 0x01, 0x00, 0x05, 0x2E, 0x05, 0x01, 0xD6, 0x1A};
    t = print(pdu, 1, NAS_DIR_UL);
    EXPECT_NE(t.find("  Message type = 0xd6 (5GSM status)\n  5GSM cause = 0x1a (Insufficient "
                     "resources)\n"),
              std::string::npos)
            << t;
    // type 5: a UE policy message
    pdu = {0x7E, 0x00, 0x67, 0x05, 0x00, 0x02, 0x03, 0x02};
    t = print(pdu, 1, NAS_DIR_UL);
    EXPECT_NE(t.find("  Procedure transaction identity = 3\n  Message type = 0x02 (Manage UE "
                     "policy complete)\n"),
              std::string::npos)
            << t;
}

TEST_F(NasPrint, LppAndOptionalIesOfPayloadEntries)
{
    // LPP RequestCapabilities (transaction 5): payload container type 3 of
    // an UL NAS transport, and generic message container type 1 of an EPS
    // Downlink generic NAS transport
    const std::vector<uint8_t> lpp = {0x90, 0x0A, 0x00, 0x00};
    std::string t = print(cat({0x7E, 0x00, 0x67, 0x03, 0x00, 0x04}, lpp), 1, NAS_DIR_UL);
    // the value notation at level 4, its first line placed two blanks left
    // of the container's inside (here at the left margin)
    EXPECT_NE(t.find("Payload container:\n{\n          transactionID {\n"), std::string::npos) << t;
    EXPECT_NE(t.find("transactionNumber 5"), std::string::npos) << t;
    EXPECT_NE(t.find("requestCapabilities"), std::string::npos) << t;
    t = print(cat({0x07, 0x68, 0x01, 0x00, 0x04}, lpp), 1, NAS_DIR_DL);
    EXPECT_NE(t.find("Generic message container type = 1 (LTE Positioning Protocol (LPP) "
                     "message)\nGeneric message container:\n"),
              std::string::npos)
            << t;
    EXPECT_NE(t.find("requestCapabilities"), std::string::npos) << t;
    // type 2 is no LPP: the octets
    t = print({0x07, 0x68, 0x02, 0x00, 0x02, 0xAB, 0xCD}, 1, NAS_DIR_DL);
    EXPECT_NE(t.find("Value = 0xabcd\n"), std::string::npos) << t;

    // multiple payloads: one N1 SM entry with a PDU session ID and a 5GMM cause
    std::vector<uint8_t> entry = {0x21,             // two optional IEs, type 1
                                  0x12, 0x01, 0x05, // PDU session ID 5
                                  0x58, 0x01, 0x07, // 5GMM cause 7
                                  0x2E, 0x05, 0x01, 0xD6, 0x1A};
    std::vector<uint8_t> pc = cat({0x01, 0x00, (uint8_t)entry.size()}, entry);
    t = print(cat({0x7E, 0x00, 0x67, 0x0F, 0x00, (uint8_t)pc.size()}, pc), 1, NAS_DIR_UL);
    const char *want = "  Number of entries = 1\n"
                       "  Payload container entry 1:\n"
                       "    Length of Payload container entry = 12\n"
                       "    Number of optional IEs = 2\n"
                       "    Payload container type = 1 (N1 SM information)\n"
                       "    Optional IE 1:\n"
                       "      Type = 0x12 (PDU session ID)\n"
                       "      Length = 1\n"
                       "      PDU session ID = 5\n"
                       "    Optional IE 2:\n"
                       "      Type = 0x58 (5GMM cause)\n"
                       "      Length = 1\n"
                       "      5GMM cause = 0x07 (5GS services not allowed)\n"
                       "    Payload container:\n"
                       "      Protocol discriminator = 0x2e (5GS Session Management)\n";
    EXPECT_NE(t.find(want), std::string::npos) << t;
    // a length its type does not allow ends the walk
    entry[2] = 0x02;
    pc = cat({0x01, 0x00, (uint8_t)entry.size()}, entry);
    t = print(cat({0x7E, 0x00, 0x67, 0x0F, 0x00, (uint8_t)pc.size()}, pc), 1, NAS_DIR_UL);
    EXPECT_NE(t.find("      Length = 2\n    end of buffer, aborting decoding: "
                     "0x01000c211202055801072e0501d61a\n"),
              std::string::npos)
            << t;
}

TEST_F(NasPrint, ProtectedHeaders)
{
    // 5GS: MAC and sequence number, then the inner plain message
    std::string t = print({0x7E, 0x02, 0x01, 0x02, 0x03, 0x04, 0x09, 0x7E, 0x00, 0x64, 0x07}, 1,
                          NAS_DIR_DL);
    EXPECT_EQ(t.substr(0, t.find("Protocol discriminator", 10)),
              "Protocol discriminator = 0x7e (5GS Mobility Management)\n"
              "Security header = 0x2 (Integrity protected and ciphered)\n"
              "Auth code = 0x01020304\n"
              "Sequence number = 0x09\n");
    EXPECT_NE(t.find("5GMM cause = 0x07"), std::string::npos) << t;
    // EPS service request
    t = print({0xC7, 0x21, 0x12, 0x34}, 1, NAS_DIR_UL);
    EXPECT_EQ(t, "Protocol discriminator = 0x7 (EPS Mobility Management)\n"
                 "Security header = 0xc (Service request)\n"
                 "NAS key set identifier = 1\n"
                 "Sequence number = 0x01\n"
                 "Auth code = 0x1234\n");
}

TEST_F(NasPrint, LogEntry)
{
    std::vector<uint8_t> pdu = cat({0x7E, 0x00, 0x41, 0x71}, kGuti);
    nas_log_pdu(log, 3, 1, pdu.data(), (int)pdu.size());
    EXPECT_EQ(out.text(), ""); // below debug
    lte_log_set_level(log, LOG_LAYER_NAS, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_NAS, 0);
    nas_log_pdu(log, 3, 1, pdu.data(), (int)pdu.size());
    std::string t = out.text();
    EXPECT_NE(t.find("[NAS] UL 0003 5GMM: Registration request\n"), std::string::npos) << t;
    EXPECT_EQ(lines_of(t).size(), 1u) << t;
    out.clear();
    lte_log_set_max_size(log, LOG_LAYER_NAS, 32);
    lte_log_set_option(log, LOG_LAYER_NAS, LOG_OPT_PAYLOAD, 1);
    nas_log_pdu(log, 3, 0, pdu.data(), (int)pdu.size());
    t = out.text();
    EXPECT_NE(t.find("[NAS] DL 0003 5GMM: Registration request\n        0000:  7e 00 41 71"),
              std::string::npos)
            << t;
    EXPECT_NE(t.find("        Message type = 0x41 (Registration request)\n"), std::string::npos)
            << t;
}

// The NAS layer of the log as the RRC and NGAP code feed it: a DL NAS
// transport with a UE policy and an Authentication request with EAP-AKA'
// through nas_log_pdu() print their contents, not the generic form.
TEST_F(NasPrint, LogEntryWithPolicyAndEap)
{
    lte_log_set_level(log, LOG_LAYER_NAS, LOG_LEVEL_DEBUG);
    lte_log_set_max_size(log, LOG_LAYER_NAS, 32);
    // UE policy part: one URSP rule, match-all, SSC mode 1; sublist PLMN 001/01
    const std::vector<uint8_t> policy = {
            0x7E, 0x00, 0x68, 0x05, 0x00, 0x1F, 0x05, 0x01, 0x00, 0x1B, 0x00, 0x19, 0x00,
            0xF1, 0x10, 0x00, 0x14, 0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x0D, 0x01, 0x00,
            0x01, 0x01, 0x00, 0x07, 0x00, 0x05, 0x01, 0x00, 0x02, 0x01, 0x01};
    nas_log_pdu(log, 4, 0, policy.data(), (int)policy.size());
    std::string t = out.text();
    EXPECT_NE(t.find("[NAS] DL 0004 5GMM: DL NAS transport\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Message type = 0x01 (Manage UE policy command)\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Traffic descriptor:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  Match-all\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  SSC mode = 1 (1)\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("error"), std::string::npos) << t;
    out.clear();
    // Authentication request: ngKSI 0, ABBA 0000, EAP-AKA' identity request
    const std::vector<uint8_t> auth = {0x7E, 0x00, 0x56, 0x00, 0x02, 0x00, 0x00, 0x78, 0x00, 0x0C,
                                       0x01, 0x09, 0x00, 0x0C, 0x32, 0x05, 0x00, 0x00, 0x0D, 0x01,
                                       0x00, 0x00};
    nas_log_pdu(log, 4, 0, auth.data(), (int)auth.size());
    t = out.text();
    EXPECT_NE(t.find("  EAP message:\n"
                     "          Type: EAP AKA' Identity request\n"
                     "          Identifier: 9\n"
                     "          AT_ANY_ID_REQ:\n"
                     "            0d010000\n"),
              std::string::npos)
            << t;
}

} // namespace
