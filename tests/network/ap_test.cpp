// Application-protocol helpers: PLMN and transport-address conversion, bit
// rates, the generated name tables, event counting and the message printers.
#include "network/ap.h"

#include "test_util.h"

#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/xnap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/log.h"
#include "common/lte_util.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<uint8_t>
hex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return v;
}

// ---- PLMN: TS 24.008 10.5.1.13 octet layout (MCC digit 2 | MCC digit 1,
// MNC digit 3 | MCC digit 3, MNC digit 2 | MNC digit 1).
struct PlmnCase {
    const char *digits;   // MCC then MNC
    const char *internal; // reading order, F filler last
    const char *tbcd;     // on the wire
};

class Plmn : public ::testing::TestWithParam<PlmnCase>
{
};

TEST_P(Plmn, BothWays)
{
    const PlmnCase &c = GetParam();
    uint8_t internal[3];
    ASSERT_EQ(lte_parse_plmn(internal, c.digits), 0);
    EXPECT_EQ(std::vector<uint8_t>(internal, internal + 3), hex(c.internal));
    ASN1OctetString s = {};
    ASSERT_EQ(ap_set_plmn(&s, internal), 0);
    EXPECT_EQ(std::vector<uint8_t>(s.buf, s.buf + s.len), hex(c.tbcd));
    uint8_t back[3];
    ap_get_plmn(back, &s);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), hex(c.internal));
    asn1_free(s.buf);
}

INSTANTIATE_TEST_SUITE_P(Ap, Plmn,
                         ::testing::Values(PlmnCase{"00101", "00101F", "00F110"},
                                           PlmnCase{"310410", "310410", "134001"},
                                           PlmnCase{"20815", "20815F", "02F851"},
                                           PlmnCase{"999999", "999999", "999999"}));

TEST(ApDeath, PlmnOfWrongLength)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t b[4] = {0, 0xF1, 0x10, 0};
    ASN1OctetString s = {b, 4};
    uint8_t p[3];
    EXPECT_DEATH(ap_get_plmn(p, &s), "str->len == 3");
}

TEST(Ap, OctetStringSetters)
{
    ASN1OctetString a = {}, b = {};
    ASSERT_EQ(ap_set_octet_string_u16(&a, 0x1234), 0);
    ASSERT_EQ(ap_set_octet_string_u24(&b, 0xABCDEF), 0);
    EXPECT_EQ(std::vector<uint8_t>(a.buf, a.buf + a.len), hex("1234"));
    EXPECT_EQ(std::vector<uint8_t>(b.buf, b.buf + b.len), hex("ABCDEF"));
    asn1_free(a.buf);
    asn1_free(b.buf);
}

// Global eNB identities by type: the CHOICE alternative and its bit length
// (TS 36.413 9.2.1.37).
TEST(Ap, GlobalEnbIdByType)
{
    struct Case {
        uint8_t type;
        uint32_t choice, bits;
    };
    const Case cases[] = {{0, 2, 18}, {1, 0, 20}, {2, 3, 21}, {3, 1, 28}};
    for (const Case &c : cases) {
        auto *g = static_cast<S1ap_Global_ENB_ID *>(asn1_new_value(asn1_type_s1ap_Global_ENB_ID));
        ApGlobalEnbId id = {{0x31, 0x04, 0x10}, c.type, 0xFFFFFFFF};
        ASSERT_EQ(s1ap_set_global_enb_id(g, &id), 0);
        EXPECT_EQ(g->eNB_ID.choice, c.choice);
        const ASN1BitString *b = &g->eNB_ID.u.macroENB_ID; // every alternative is a BIT STRING
        EXPECT_EQ(b->len, c.bits);
        EXPECT_EQ(asn1_bit_string_to_int(b), (1ull << c.bits) - 1);
        EXPECT_EQ(std::vector<uint8_t>(g->pLMNidentity.buf, g->pLMNidentity.buf + 3),
                  hex("134001"));
        asn1_free_value(asn1_type_s1ap_Global_ENB_ID, g);
    }
    ApGlobalEnbId bad = {{0, 0, 0}, 4, 1};
    auto *g = static_cast<S1ap_Global_ENB_ID *>(asn1_new_value(asn1_type_s1ap_Global_ENB_ID));
    EXPECT_EQ(s1ap_set_global_enb_id(g, &bad), -1);
    asn1_free_value(asn1_type_s1ap_Global_ENB_ID, g);
}

// ---- Transport layer addresses (TS 36.414 5.1: 32, 128 or 160 bits).
TEST(Ap, TransportAddresses)
{
    const std::vector<uint8_t> v4 = {192, 0, 2, 7};
    std::vector<uint8_t> v6(16);
    inet_pton(AF_INET6, "2001:db8::42", v6.data());
    std::vector<uint8_t> both = v4;
    both.insert(both.end(), v6.begin(), v6.end());
    struct sockaddr_storage ss;
    char text[80];

    ASN1BitString b32 = {const_cast<uint8_t *>(v4.data()), 32};
    EXPECT_EQ(s1ap_get_transport_address(&ss, &b32, 0), 16);
    EXPECT_STREQ(lte_sockaddr_to_str(text, sizeof(text), &ss), "192.0.2.7:2152");
    ASN1BitString b128 = {v6.data(), 128};
    EXPECT_EQ(s1ap_get_transport_address(&ss, &b128, 1), 28);
    EXPECT_STREQ(lte_sockaddr_to_str(text, sizeof(text), &ss), "[2001:db8::42]:2152");
    ASN1BitString b160 = {both.data(), 160};
    EXPECT_EQ(s1ap_get_transport_address(&ss, &b160, 1), 16);
    EXPECT_STREQ(lte_sockaddr_to_str(text, sizeof(text), &ss), "192.0.2.7:2152");
    EXPECT_EQ(s1ap_get_transport_address(&ss, &b160, 0), 28);
    EXPECT_STREQ(lte_sockaddr_to_str(text, sizeof(text), &ss), "[2001:db8::42]:2152");
    ASN1BitString b64 = {both.data(), 64};
    EXPECT_EQ(s1ap_get_transport_address(&ss, &b64, 1), -1);

    // The endpoint: address and TEID; the 4-octet TEID most significant first.
    const uint8_t teid[4] = {0x12, 0x34, 0x56, 0x78};
    ASN1OctetString t = {const_cast<uint8_t *>(teid), 4};
    GtpEndpoint ep = {};
    ASSERT_EQ(s1ap_get_gtp_endpoint(&ep, &b160, &t, 0), 0);
    EXPECT_EQ(ep.teid, 0x12345678u);
    EXPECT_EQ(ep.addr_len, 28);
    ASN1OctetString short_teid = {const_cast<uint8_t *>(teid), 3};
    EXPECT_EQ(s1ap_get_gtp_endpoint(&ep, &b32, &short_teid, 0), -1);

    ASN1BitString out = {};
    ASN1OctetString out_teid = {};
    ASSERT_EQ(s1ap_get_transport_address(&ss, &b32, 0), 16);
    ASSERT_EQ(s1ap_set_gtp_endpoint(&out, &out_teid, &ss, 0xCAFEF00D), 0);
    EXPECT_EQ(out.len, 32u);
    EXPECT_EQ(std::vector<uint8_t>(out.buf, out.buf + 4), v4);
    EXPECT_EQ(std::vector<uint8_t>(out_teid.buf, out_teid.buf + 4), hex("CAFEF00D"));
    asn1_free(out.buf);
    asn1_free(out_teid.buf);
    ASSERT_EQ(s1ap_get_transport_address(&ss, &b160, 0), 28);
    ASN1BitString out6 = {};
    ASN1OctetString out6_teid = {};
    ASSERT_EQ(s1ap_set_gtp_endpoint(&out6, &out6_teid, &ss, 1), 0);
    EXPECT_EQ(out6.len, 128u); // never the 160-bit form
    EXPECT_EQ(std::vector<uint8_t>(out6.buf, out6.buf + 16), v6);
    asn1_free(out6.buf);
    asn1_free(out6_teid.buf);
    struct sockaddr_storage unix_addr = {};
    unix_addr.ss_family = AF_UNIX;
    ASN1BitString none = {};
    ASN1OctetString none_teid = {};
    EXPECT_EQ(s1ap_set_gtp_endpoint(&none, &none_teid, &unix_addr, 1), -1);
}

// ---- Bit rates with the ExtendedBitRate extension (TS 36.413 9.2.1.20).
TEST(Ap, ExtendedBitRates)
{
    const uint64_t cases[] = {
            0, 1000000, 10000000000ull, 10000000001ull, 4000000000000ull, 5000000000000ull};
    for (uint64_t rate : cases) {
        auto *ambr = static_cast<S1ap_UEAggregateMaximumBitrate *>(
                asn1_new_value(asn1_type_s1ap_UEAggregateMaximumBitrate));
        auto *ext = reinterpret_cast<ApIeList *>(&ambr->iE_Extensions);
        ASSERT_EQ(s1ap_set_bit_rate(ext, &ambr->iE_Extensions_present,
                                    &ambr->uEaggregateMaximumBitRateDL, rate, 259),
                  0);
        ASSERT_EQ(asn1_bigint_set_u64(&ambr->uEaggregateMaximumBitRateUL, 1), 0);
        // Through the wire and back.
        uint8_t *buf = nullptr;
        const int64_t len = asn1_aper_encode(&buf, asn1_type_s1ap_UEAggregateMaximumBitrate, ambr);
        ASSERT_GT(len, 0) << rate;
        void *v = nullptr;
        ASSERT_GT(asn1_aper_decode(&v, asn1_type_s1ap_UEAggregateMaximumBitrate, buf, (size_t)len,
                                   nullptr),
                  0);
        auto *d = static_cast<S1ap_UEAggregateMaximumBitrate *>(v);
        const uint64_t expect = rate > 4000000000000ull ? 4000000000000ull : rate;
        EXPECT_EQ(s1ap_get_bit_rate2(&d->iE_Extensions_present,
                                     reinterpret_cast<const ApIeList *>(&d->iE_Extensions),
                                     &d->uEaggregateMaximumBitRateDL, 259),
                  expect);
        EXPECT_EQ(d->iE_Extensions_present != 0, rate > 10000000000ull);
        uint64_t dl = 0, ul = 0;
        s1ap_get_ue_ambr(d, &dl, &ul);
        EXPECT_EQ(dl, expect);
        EXPECT_EQ(ul, 1u);
        // The UL has no extension: the base value.
        EXPECT_EQ(s1ap_get_bit_rate2(&d->iE_Extensions_present,
                                     reinterpret_cast<const ApIeList *>(&d->iE_Extensions),
                                     &d->uEaggregateMaximumBitRateUL, 260),
                  1u);
        asn1_free(buf);
        asn1_free_value(asn1_type_s1ap_UEAggregateMaximumBitrate, v);
        asn1_free_value(asn1_type_s1ap_UEAggregateMaximumBitrate, ambr);
    }
}

// ---- Name tables against the Constants modules read independently.
struct Constants {
    std::set<std::pair<std::string, int>> procs, ies;
};

Constants
read_constants(const std::string &path)
{
    Constants c;
    std::ifstream f(path);
    std::string line;
    const std::regex re(R"(^\s*(id-[A-Za-z0-9-]+)\s+(ProcedureCode|ProtocolIE-ID)\s*::=\s*(\d+))");
    std::set<int> seen;
    while (std::getline(f, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, re))
            continue;
        if (m[2] == "ProcedureCode")
            c.procs.insert({m[1], std::stoi(m[3])});
        else if (seen.insert(std::stoi(m[3])).second)
            c.ies.insert({m[1], std::stoi(m[3])});
    }
    return c;
}

std::set<std::pair<std::string, int>>
table_rows(const ApNamedValue *t)
{
    std::set<std::pair<std::string, int>> s;
    for (; t->name; t++)
        s.insert({t->name, t->value});
    return s;
}

struct TableCase {
    const char *file;
    const ApNamedValue *procs, *ies;
    size_t nprocs;
};

TEST(ApNames, TablesFollowTheConstantsModules)
{
    const TableCase cases[] = {
            {"asn1/S1AP-36413/S1AP-Constants.asn", ap_proc_names_s1ap, ap_ie_names_s1ap, 67},
            {"asn1/NGAP-38413/NGAP-Constants.asn", ap_proc_names_ngap, ap_ie_names_ngap, 81},
            {"asn1/X2AP-36423/X2AP-Constants.asn", ap_proc_names_x2ap, ap_ie_names_x2ap, 61},
            {"asn1/XnAP-38423/XnAP-Constants.asn", ap_proc_names_xnap, ap_ie_names_xnap, 53},
            {"asn1/M2AP-36443/M2AP-Constants.asn", ap_proc_names_m2ap, ap_ie_names_m2ap, 13},
            {"asn1/LPPa-36455/LPPA-Constants.asn", ap_proc_names_lppa, ap_ie_names_lppa, 11},
            {"asn1/NRPPa-38455/NRPPA-Constants.asn", ap_proc_names_nrppa, ap_ie_names_nrppa, 23},
    };
    for (const auto &c : cases) {
        NORVEX_REQUIRE_SHARED(path, c.file);
        const Constants k = read_constants(path);
        EXPECT_EQ(k.procs.size(), c.nprocs) << c.file;
        EXPECT_EQ(table_rows(c.procs), k.procs) << c.file;
        auto ies = table_rows(c.ies);
        if (c.ies == ap_ie_names_s1ap) {
            EXPECT_EQ(ies.erase({"id-UEInformationExtension", 1000}), 1u);
            EXPECT_EQ(ies.erase({"id-UERedirectExtension", 1001}), 1u);
        }
        EXPECT_EQ(ies, k.ies) << c.file;
    }
    EXPECT_STREQ(ap_find_named_value(ap_proc_names_s1ap, 0), "id-HandoverPreparation");
    EXPECT_STREQ(ap_find_named_value(ap_proc_names_s1ap, 66), "id-MMEEarlyStatusTransfer");
    EXPECT_STREQ(ap_find_named_value(ap_ie_names_s1ap, 8), "id-eNB-UE-S1AP-ID");
    EXPECT_EQ(ap_find_named_value(ap_ie_names_s1ap, 999), nullptr);
}

struct TitleCase {
    const ApMsgNames *t;
    int kind, code;
    const char *title;
};

TEST(ApNames, MessageTitles)
{
    const TitleCase cases[] = {
            {&ap_msg_names_s1ap, 2, 0, "Handover preparation failure"},
            {&ap_msg_names_s1ap, 1, 17, "S1 setup response"},
            {&ap_msg_names_s1ap, 0, 6, "E-RAB modify request"},
            {&ap_msg_names_s1ap, 1, 29, "eNB configuration update acknowledge"},
            {&ap_msg_names_s1ap, 0, 19, "Downlink S1 CDMA2000 tunnelling"},
            {&ap_msg_names_s1ap, 0, 36, "Write replace warning request"},
            {&ap_msg_names_s1ap, 0, 16, "NAS non delivery indication"},
            {&ap_msg_names_s1ap, 1, 64, "Unknown successful outcome"},
            {&ap_msg_names_s1ap, 1, 2, "Unknown successful outcome"},
            {&ap_msg_names_s1ap, 3, 0, "Unknown message type"},
            {&ap_msg_names_ngap, 0, 21, "NG setup request"},
            {&ap_msg_names_ngap, 0, 29, "PDU session resource setup request"},
            {&ap_msg_names_ngap, 0, 51, "Write-replace warning request"},
            {&ap_msg_names_xnap, 0, 7, "S-Node addition request"},
            {&ap_msg_names_x2ap, 0, 36, "ENDC X2 setup request"},
            {&ap_msg_names_m2ap, 0, 0, "Session start request"},
            {&ap_msg_names_lppa, 0, 2, "e-CID Measurement Initiation Request"},
            {&ap_msg_names_lppa, 1, 6, "OTDOA Information Response"},
            {&ap_msg_names_lppa, 1, 1, "Unknown successful outcome"},
            {&ap_msg_names_lppa, 0, 0, "Error Indication"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ap_msg_name(c.t, c.kind, c.code), c.title) << c.kind << "/" << c.code;
}

// Every S1AP and NGAP message has its event counter, under the naming rule.
TEST(ApNames, EveryMessageHasItsEvent)
{
    EXPECT_EQ(s1ap_pdu_event(0, 17), cevent_find("s1_setup_request"));
    EXPECT_EQ(s1ap_pdu_event(1, 1), cevent_find("s1_handover_request_ack"));
    EXPECT_EQ(s1ap_pdu_event(0, 5), cevent_find("s1_erab_setup_request"));
    EXPECT_EQ(s1ap_pdu_event(1, 29), cevent_find("s1_enb_configuration_update_ack"));
    EXPECT_EQ(s1ap_pdu_event(0, 19), cevent_find("s1_downlink_s1_cdma2000_tunnelling"));
    EXPECT_GE(s1ap_pdu_event(0, 17), 0);
    EXPECT_EQ(s1ap_pdu_event(1, 64), -1);
    EXPECT_EQ(ngap_pdu_event(0, 21), cevent_find("ng_setup_request"));
    std::vector<std::string> missing;
    for (const ApMsgNames *t : {&ap_msg_names_s1ap, &ap_msg_names_ngap})
        for (int k = 0; k < 3; k++)
            for (int c = t->first[k]; c <= t->last[k]; c++) {
                const char *ev = t->events[k][c - t->first[k]];
                if (ev && cevent_find(ev) < 0)
                    missing.push_back(ev);
            }
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

// The first IE with the id decides: a foreign type there hides a later
// well-typed one.
TEST(Ap, FindIeStopsAtTheFirstIdMatch)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(0, 13, asn1_type_s1ap_UplinkNASTransport, 1);
    ApIeList *ies = s1ap_pdu_ies(pdu);
    ASSERT_EQ(s1ap_add_routing_id(ies, 3, 0), 0);
    ies->elems[0].id = 0;
    ASSERT_EQ(s1ap_add_mme_ue_s1ap_id(ies, 0x99, 0), 0);
    EXPECT_EQ(s1ap_find_ie(ies, 0, asn1_type_s1ap_MME_UE_S1AP_ID), nullptr);
    EXPECT_EQ(s1ap_get_ie_at(ies, 0, asn1_type_s1ap_MME_UE_S1AP_ID, 0), nullptr);
    ASSERT_NE(s1ap_get_ie_at(ies, 0, asn1_type_s1ap_MME_UE_S1AP_ID, 1), nullptr);
    EXPECT_EQ(*static_cast<uint32_t *>(s1ap_get_ie_at(ies, 0, asn1_type_s1ap_MME_UE_S1AP_ID, 1)),
              0x99u);
    EXPECT_EQ(s1ap_get_ie_at(ies, 0, asn1_type_s1ap_MME_UE_S1AP_ID, 2), nullptr);
    EXPECT_EQ(s1ap_find_ie(ies, 8, asn1_type_s1ap_ENB_UE_S1AP_ID), nullptr);
    uint32_t csg = 0;
    EXPECT_EQ(s1ap_get_csg_id(ies, &csg), 0);
    ASSERT_EQ(s1ap_add_csg_id(ies, 0x4000001, 0), 0);
    EXPECT_EQ(s1ap_get_csg_id(ies, &csg), 1);
    EXPECT_EQ(csg, 0x4000001u);
    EXPECT_EQ(s1ap_get_csg_membership_status(ies), 0);
    ASSERT_EQ(s1ap_add_csg_membership_status(ies, 1, 1), 0);
    EXPECT_EQ(s1ap_get_csg_membership_status(ies), 1);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

// ---- Printers.
struct LogFile {
    LogCtx *log;
    std::string path;
    explicit LogFile(int layer)
    {
        static int k = 0;
        path = "/tmp/norvex_ap_test_" + std::to_string(getpid()) + "_" + std::to_string(k++);
        log = lte_log_new(0);
        lte_log_open_file(log, path.c_str());
        lte_log_use_layer(log, layer);
        lte_log_set_level(log, layer, LOG_LEVEL_DEBUG);
        lte_log_set_max_size(log, layer, 0);
    }
    ~LogFile()
    {
        lte_log_free(log);
        unlink(path.c_str());
    }
    std::string text()
    {
        lte_log_flush(log);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

std::vector<uint8_t>
encode_pdu(const ASN1Type *t, const void *pdu)
{
    uint8_t *b = nullptr;
    const int64_t n = asn1_aper_encode(&b, t, pdu);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> v(b, b + (n > 0 ? n : 0));
    asn1_free(b);
    return v;
}

struct sockaddr_storage
peer_addr()
{
    struct sockaddr_storage ss;
    lte_parse_host_port(&ss, "127.0.0.1", 36412);
    return ss;
}

TEST(ApPrint, S1apLinesAndIdentities)
{
    LogFile lf(LOG_LAYER_S1AP);
    const auto peer = peer_addr();
    // UE context release command naming only the MME UE S1AP ID.
    S1ap_S1AP_PDU *rel = s1ap_new_pdu(0, 23, asn1_type_s1ap_UEContextReleaseCommand, 0);
    auto *ids = static_cast<S1ap_UE_S1AP_IDs *>(
            s1ap_add_ie(s1ap_pdu_ies(rel), 99, asn1_type_s1ap_UE_S1AP_IDs, 0));
    ids->choice = 1;
    ids->u.mME_UE_S1AP_ID = 0x12;
    auto *cause =
            static_cast<S1ap_Cause *>(s1ap_add_ie(s1ap_pdu_ies(rel), 2, asn1_type_s1ap_Cause, 1));
    cause->choice = 4;
    auto bytes = encode_pdu(asn1_type_s1ap_S1AP_PDU, rel);
    s1ap_log_pdu(lf.log, 0, &peer, bytes.data(), (int)bytes.size());
    // Both identities.
    S1ap_S1AP_PDU *nas = s1ap_new_pdu(0, 13, asn1_type_s1ap_UplinkNASTransport, 1);
    ASSERT_EQ(s1ap_add_mme_ue_s1ap_id(s1ap_pdu_ies(nas), 0x1234, 0), 0);
    ASSERT_EQ(s1ap_add_enb_ue_s1ap_id(s1ap_pdu_ies(nas), 0x5, 0), 0);
    auto nas_bytes = encode_pdu(asn1_type_s1ap_S1AP_PDU, nas);
    s1ap_log_pdu(lf.log, 1, &peer, nas_bytes.data(), (int)nas_bytes.size());
    // Successful outcome 64 and an undecodable PDU.
    S1ap_S1AP_PDU *unk = s1ap_new_pdu(1, 64, asn1_type_s1ap_HandoverSuccess, 0);
    auto unk_bytes = encode_pdu(asn1_type_s1ap_S1AP_PDU, unk);
    s1ap_log_pdu(lf.log, 0, &peer, unk_bytes.data(), (int)unk_bytes.size());
    const uint8_t junk[] = {0x7f, 0xff, 0xff};
    s1ap_log_pdu(lf.log, 0, &peer, junk, 3);

    const std::string t = lf.text();
    EXPECT_NE(t.find("0012 - 127.0.0.1:36412 UE context release command\n"), std::string::npos)
            << t;
    EXPECT_NE(t.find("1234 0005 127.0.0.1:36412 Uplink NAS transport\n"), std::string::npos) << t;
    EXPECT_NE(t.find("- - 127.0.0.1:36412 Unknown successful outcome\n"), std::string::npos) << t;
    EXPECT_NE(t.find("- - 127.0.0.1:36412 can't decode message\n"), std::string::npos) << t;
    for (auto *p : {rel, nas, unk})
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, p);
}

TEST(ApPrint, ValueNotationNamesAndNestedContainers)
{
    LogFile lf(LOG_LAYER_S1AP);
    lte_log_set_max_size(lf.log, LOG_LAYER_S1AP, 1000);
    const auto peer = peer_addr();
    // A Handover Required carrying an S1AP source-to-target container.
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(0, 0, asn1_type_s1ap_HandoverRequired, 0);
    ApIeList *ies = s1ap_pdu_ies(pdu);
    ASSERT_EQ(s1ap_add_mme_ue_s1ap_id(ies, 1, 0), 0);
    ASSERT_EQ(s1ap_add_enb_ue_s1ap_id(ies, 2, 0), 0);
    *static_cast<uint32_t *>(s1ap_add_ie(ies, 1, asn1_type_s1ap_HandoverType, 0)) = 0;
    // The RRC container: a HandoverPreparationInformation in unaligned PER.
    std::string rrc_hex;
    {
        const char *hpi =
                "{ criticalExtensions c1: handoverPreparationInformation-r8: { "
                "ue-RadioAccessCapabilityInfo { }, rrm-Config { ue-InactiveTime s10 } } }";
        void *v = nullptr;
        ASN1Error e2 = {};
        ASSERT_GT(asn1_gser_decode(&v, asn1_type_lte_rrc_HandoverPreparationInformation, hpi,
                                   strlen(hpi), &e2),
                  0)
                << e2.message;
        uint8_t *u = nullptr;
        const int64_t un =
                asn1_uper_encode(&u, asn1_type_lte_rrc_HandoverPreparationInformation, v);
        ASSERT_GT(un, 0);
        static const char *d = "0123456789ABCDEF";
        for (int64_t i = 0; i < un; i++) {
            rrc_hex.push_back(d[u[i] >> 4]);
            rrc_hex.push_back(d[u[i] & 15]);
        }
        asn1_free(u);
        asn1_free_value(asn1_type_lte_rrc_HandoverPreparationInformation, v);
    }
    const std::string text_s =
            "{ rRC-Container '" + rrc_hex +
            "'H, targetCell-ID { pLMNidentity '134001'H, "
            "cell-ID '1234567'H }, subscriberProfileIDforRFP 77, "
            "uE-HistoryInformation { e-UTRAN-Cell: { global-Cell-ID { pLMNidentity "
            "'134001'H, cell-ID '1234567'H }, cellType { cell-Size small }, "
            "time-UE-StayedInCell 5 } } }";
    const char *text = text_s.c_str();
    void *inner = nullptr;
    ASN1Error err = {};
    ASSERT_GT(asn1_gser_decode(&inner, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                               text, strlen(text), &err),
              0)
            << err.message;
    auto inner_bytes = encode_pdu(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, inner);
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, inner);
    auto *c = static_cast<ASN1OctetString *>(
            s1ap_add_ie(ies, 104, asn1_type_s1ap_Source_ToTarget_TransparentContainer, 0));
    asn1_set_octet_string_bytes(c, inner_bytes.data(), inner_bytes.size());
    auto b = encode_pdu(asn1_type_s1ap_S1AP_PDU, pdu);
    s1ap_log_pdu(lf.log, 1, &peer, b.data(), (int)b.size());
    const std::string t = lf.text();
    EXPECT_NE(t.find("procedureCode id-HandoverPreparation"), std::string::npos) << t;
    EXPECT_NE(t.find("id id-MME-UE-S1AP-ID"), std::string::npos) << t;
    EXPECT_NE(t.find("subscriberProfileIDforRFP 77"), std::string::npos) << t;
    EXPECT_NE(t.find("handoverPreparationInformation-r8"), std::string::npos) << t;
    EXPECT_NE(t.find("ue-InactiveTime s10"), std::string::npos) << t;
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

TEST(ApPrint, OtherProtocolsAndBelowDebug)
{
    const auto peer = peer_addr();
    {
        LogFile lf(LOG_LAYER_X2AP);
        auto *p = static_cast<X2ap_X2AP_PDU *>(asn1_new_value(asn1_type_x2ap_X2AP_PDU));
        p->choice = 0;
        p->u.initiatingMessage.procedureCode = 6;
        p->u.initiatingMessage.value.type = asn1_type_x2ap_X2SetupRequest;
        p->u.initiatingMessage.value.value = asn1_new_value(asn1_type_x2ap_X2SetupRequest);
        auto bytes = encode_pdu(asn1_type_x2ap_X2AP_PDU, p);
        x2ap_log_pdu(lf.log, 1, &peer, bytes.data(), (int)bytes.size());
        EXPECT_NE(lf.text().find("127.0.0.1:36412 X2 setup request\n"), std::string::npos)
                << lf.text();
        asn1_free_value(asn1_type_x2ap_X2AP_PDU, p);
    }
    {
        LogFile lf(LOG_LAYER_LPPA);
        auto *p = static_cast<Lppa_LPPA_PDU *>(asn1_new_value(asn1_type_lppa_LPPA_PDU));
        p->choice = 1;
        p->u.successfulOutcome.procedureCode = 1;
        p->u.successfulOutcome.value.type = asn1_type_lppa_E_CIDMeasurementInitiationResponse;
        p->u.successfulOutcome.value.value =
                asn1_new_value(asn1_type_lppa_E_CIDMeasurementInitiationResponse);
        uint8_t *b = nullptr;
        const int64_t n = asn1_aper_encode(&b, asn1_type_lppa_LPPA_PDU, p);
        if (n > 0)
            lppa_log_pdu(lf.log, 0, b, (int)n);
        asn1_free(b);
        ASSERT_GT(n, 0);
        EXPECT_NE(lf.text().find("Unknown successful outcome\n"), std::string::npos) << lf.text();
        asn1_free_value(asn1_type_lppa_LPPA_PDU, p);
    }
    {
        // Below debug: nothing logged, counting goes on.
        LogFile lf(LOG_LAYER_S1AP);
        lte_log_set_level(lf.log, LOG_LAYER_S1AP, LOG_LEVEL_INFO);
        S1ap_S1AP_PDU *pdu = s1ap_new_pdu(0, 17, asn1_type_s1ap_S1SetupRequest, 0);
        auto bytes = encode_pdu(asn1_type_s1ap_S1AP_PDU, pdu);
        s1ap_log_pdu(lf.log, 1, &peer, bytes.data(), (int)bytes.size());
        EXPECT_EQ(lf.text().find("S1 setup request"), std::string::npos);
        CEventCounters enb = {}, mme = {};
        ASSERT_EQ(cevent_init(&enb, CEVENT_TYPE_ENB), 0);
        ASSERT_EQ(cevent_init(&mme, CEVENT_TYPE_MME), 0);
        mme.next = &enb;
        s1ap_count_pdu(&mme, pdu);
        s1ap_count_pdu(&mme, pdu);
        EXPECT_EQ(cevent_get(&mme, CEV_S1_SETUP_REQUEST), 2u);
        EXPECT_EQ(cevent_get(&enb, CEV_S1_SETUP_REQUEST), 2u);
        cevent_free(&enb);
        cevent_free(&mme);
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    }
}

// NGAP members: identities on the printed line, the TMGI layout of TS 24.008
// 10.5.1.13 behind the MBS service identity, NR and E-UTRA CGIs.
TEST(ApNgap, HelpersAndPrinterLine)
{
    LogFile lf(LOG_LAYER_NGAP);
    const auto peer = peer_addr();
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(0, 46, asn1_type_ngap_UplinkNASTransport, 1);
    ApIeList *ies = ngap_pdu_ies(pdu);
    ASSERT_EQ(ngap_add_amf_ue_ngap_id(ies, 0x123456789Aull, 0), 0);
    ASSERT_EQ(ngap_add_ran_ue_ngap_id(ies, 5, 0), 0);
    const uint8_t nas[] = {0x7e, 0x00, 0x67};
    ASSERT_EQ(ngap_add_nas_pdu(ies, nas, 3, 0), 0);
    auto *loc = static_cast<Ngap_UserLocationInformation *>(
            ngap_add_ie(ies, 121, asn1_type_ngap_UserLocationInformation, 1));
    loc->choice = 1; // userLocationInformationNR
    const uint8_t plmn[3] = {0x31, 0x04, 0x10};
    ASSERT_EQ(ngap_set_nr_cgi(&loc->u.userLocationInformationNR.nR_CGI, plmn, 0x123456789ull), 0);
    ASSERT_EQ(ap_set_plmn(&loc->u.userLocationInformationNR.tAI.pLMNIdentity, plmn), 0);
    ASSERT_EQ(ap_set_octet_string_u24(&loc->u.userLocationInformationNR.tAI.tAC, 7), 0);
    auto bytes = encode_pdu(asn1_type_ngap_NGAP_PDU, pdu);
    ngap_log_pdu(lf.log, 1, &peer, bytes.data(), (int)bytes.size());
    EXPECT_NE(lf.text().find("123456789a 0005 127.0.0.1:36412 Uplink NAS transport\n"),
              std::string::npos)
            << lf.text();
    uint8_t back[3];
    uint64_t cell = 0;
    ngap_get_nr_cgi(back, &cell, &loc->u.userLocationInformationNR.nR_CGI);
    EXPECT_EQ(cell, 0x123456789ull);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), hex("310410"));
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);

    struct Case {
        const char *digits;
        uint32_t service;
        const char *tmgi;
    };
    const Case cases[] = {{"310410", 0x123456, "123456130014"},
                          {"00101", 0xABCDEF, "ABCDEF00F110"}};
    for (const Case &c : cases) {
        S1ap_S1AP_PDU *holder = s1ap_new_pdu(0, 13, asn1_type_s1ap_UplinkNASTransport, 1);
        uint8_t p[3];
        ASSERT_EQ(lte_parse_plmn(p, c.digits), 0);
        const uint64_t nid = 0xABCDE012345ull;
        ASSERT_EQ(ngap_add_mbs_session_id(s1ap_pdu_ies(holder), c.service, p, &nid, 1), 0);
        auto *v = static_cast<Ngap_MBS_SessionID *>(
                ngap_find_ie(s1ap_pdu_ies(holder), 299, asn1_type_ngap_MBS_SessionID));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(v->tMGI.buf, v->tMGI.buf + 6), hex(c.tmgi));
        uint32_t sid = 0;
        uint8_t q[3];
        uint64_t n = 0;
        int has = 0;
        ASSERT_EQ(ngap_get_mbs_session_id(v, &sid, q, &n, &has), 0);
        EXPECT_EQ(sid, c.service);
        EXPECT_EQ(std::vector<uint8_t>(q, q + 3), std::vector<uint8_t>(p, p + 3));
        EXPECT_EQ(has, 1);
        EXPECT_EQ(n, nid);
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, holder);
    }
}


// NGAP: a HandoverType of fivegs-to-eps makes the source-to-target container
// print as the S1AP container.
TEST(ApNgap, ContainerFollowsTheHandoverType)
{
    LogFile lf(LOG_LAYER_NGAP);
    lte_log_set_max_size(lf.log, LOG_LAYER_NGAP, 1000);
    const auto peer = peer_addr();
    const char *text = "{ rRC-Container '00'H, targetCell-ID { pLMNidentity '134001'H, "
                       "cell-ID '1234567'H }, subscriberProfileIDforRFP 42, "
                       "uE-HistoryInformation { e-UTRAN-Cell: { global-Cell-ID { pLMNidentity "
                       "'134001'H, cell-ID '1234567'H }, cellType { cell-Size small }, "
                       "time-UE-StayedInCell 5 } } }";
    void *inner = nullptr;
    ASN1Error err = {};
    ASSERT_GT(asn1_gser_decode(&inner, asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer,
                               text, strlen(text), &err),
              0)
            << err.message;
    auto inner_bytes =
            encode_pdu(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, inner);
    asn1_free_value(asn1_type_s1ap_SourceeNB_ToTargeteNB_TransparentContainer, inner);
    Ngap_NGAP_PDU *pdu = ngap_new_pdu(0, 12, asn1_type_ngap_HandoverRequired, 0);
    ApIeList *ies = ngap_pdu_ies(pdu);
    *static_cast<uint32_t *>(ngap_add_ie(ies, 29, asn1_type_ngap_HandoverType, 0)) = 1;
    auto *c = static_cast<ASN1OctetString *>(
            ngap_add_ie(ies, 101, asn1_type_ngap_SourceToTarget_TransparentContainer, 0));
    asn1_set_octet_string_bytes(c, inner_bytes.data(), inner_bytes.size());
    auto b = encode_pdu(asn1_type_ngap_NGAP_PDU, pdu);
    ngap_log_pdu(lf.log, 1, &peer, b.data(), (int)b.size());
    const std::string t = lf.text();
    EXPECT_NE(t.find("- - 127.0.0.1:36412 Handover required\n"), std::string::npos) << t;
    EXPECT_NE(t.find("procedureCode id-HandoverPreparation"), std::string::npos) << t;
    EXPECT_NE(t.find("id id-SourceToTarget-TransparentContainer"), std::string::npos) << t;
    EXPECT_NE(t.find("subscriberProfileIDforRFP 42"), std::string::npos) << t;
    asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
}


// The printers of the other protocols: peer and name, or the name alone for
// the positioning protocols; the value callbacks name their constants.
template <typename Pdu>
std::vector<uint8_t>
empty_initiating(const ASN1Type *pdu_type, uint32_t code, const ASN1Type *msg_type)
{
    auto *p = static_cast<Pdu *>(asn1_new_value(pdu_type));
    p->choice = 0;
    p->u.initiatingMessage.procedureCode = code;
    p->u.initiatingMessage.value.type = msg_type;
    p->u.initiatingMessage.value.value = asn1_new_value(msg_type);
    auto b = encode_pdu(pdu_type, p);
    asn1_free_value(pdu_type, p);
    return b;
}

TEST(ApPrint, XnapM2apNrppaLines)
{
    const auto peer = peer_addr();
    {
        LogFile lf(LOG_LAYER_XNAP);
        lte_log_set_max_size(lf.log, LOG_LAYER_XNAP, 1000);
        auto b = empty_initiating<Xnap_XnAP_PDU>(asn1_type_xnap_XnAP_PDU, 17,
                                                 asn1_type_xnap_XnSetupRequest);
        xnap_log_pdu(lf.log, 1, &peer, b.data(), (int)b.size());
        EXPECT_NE(lf.text().find("127.0.0.1:36412 Xn setup request\n"), std::string::npos)
                << lf.text();
        EXPECT_NE(lf.text().find("procedureCode id-xnSetup"), std::string::npos) << lf.text();
    }
    {
        LogFile lf(LOG_LAYER_M2AP);
        auto b = empty_initiating<M2ap_M2AP_PDU>(asn1_type_m2ap_M2AP_PDU, 5,
                                                 asn1_type_m2ap_M2SetupRequest);
        m2ap_log_pdu(lf.log, 1, &peer, b.data(), (int)b.size());
        EXPECT_NE(lf.text().find("127.0.0.1:36412 M2 setup request\n"), std::string::npos)
                << lf.text();
        const uint8_t junk[] = {0xff};
        m2ap_log_pdu(lf.log, 0, &peer, junk, 1);
        EXPECT_NE(lf.text().find("127.0.0.1:36412 can't decode message\n"), std::string::npos)
                << lf.text();
    }
    {
        LogFile lf(LOG_LAYER_NRPPA);
        auto b = empty_initiating<Nrppa_NRPPA_PDU>(asn1_type_nrppa_NRPPA_PDU, 16,
                                                   asn1_type_nrppa_TRPInformationRequest);
        nrppa_log_pdu(lf.log, 1, b.data(), (int)b.size());
        const std::string t = lf.text();
        EXPECT_NE(t.find("] TO tRP Information Request\n"), std::string::npos) << t;
    }
}

} // namespace
