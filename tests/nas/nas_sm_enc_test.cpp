// Session-management value encoders: octets written out by hand from TS
// 24.008 10.5.6.5 / TS 24.301 9.9.4.2 / TS 24.501 9.11.4.8, round trips
// through the decoders, the PCO reader over its container rules, and tshark
// reading a mapped EPS bearer context and an APN-AMBR.
#include "nas/nas_sm_enc.h"

#include "nas_ie_print_util.h"

#include "common/json.h"
#include "common/json_parse.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "nas/nas_sm.h"
#include "nas/nas_tft.h"

using namespace trace_test;

namespace
{

std::string
take(DBuf &b)
{
    std::string s = to_hex(b.buf, (size_t)b.len);
    dbuf_free(&b);
    return s;
}

TEST(SmEnc, ApnAndGuti)
{
    ASN1OctetString v = {};
    ASSERT_EQ(nas_put_apn(&v, "internet", nullptr), 9);
    EXPECT_EQ(to_hex(v.buf, v.len), "08696e7465726e6574");
    char *t = nas_apn_to_text(v.buf, (int)v.len);
    EXPECT_STREQ(t, "internet");
    tvk_free(t);
    asn1_free(v.buf);
    ASSERT_EQ(nas_put_apn(&v, "ims", "mnc001.mcc001.gprs"), 23);
    EXPECT_EQ(to_hex(v.buf, v.len), "03696d73066d6e63303031066d6363303031" "0467707273");
    asn1_free(v.buf);
    EXPECT_EQ(nas_put_apn(&v, std::string(101, 'a').c_str(), nullptr), -1); // label over 63
    std::string long_name;
    for (int i = 0; i < 21; i++)
        long_name += (i ? "." : "") + std::string(4, 'x');
    EXPECT_EQ(nas_put_apn(&v, long_name.c_str(), nullptr), -1); // 100 octets exceeded
    EXPECT_EQ(nas_put_apn(&v, "a..b", nullptr), -1);
    EXPECT_EQ(v.buf, nullptr);

    NasEpsMobileId g = {};
    g.type = 6;
    g.u.plmn[0] = 0x00; // MCC 001, MNC 01: packed 00 10 1F
    g.u.plmn[1] = 0x10;
    g.u.plmn[2] = 0x1F;
    g.mme_group_id = 0x8001;
    g.mme_code = 0x12;
    g.m_tmsi = 0xC0FFEE01;
    ASSERT_EQ(nas_eps_guti_value(&v, &g), 11);
    EXPECT_EQ(to_hex(v.buf, 11), "f600f110800112c0ffee01");
    NasEpsMobileId back = {};
    ASSERT_EQ(nas_decode_eps_mobile_identity(&back, v.buf, 11), 0);
    EXPECT_EQ(back.m_tmsi, g.m_tmsi);
    asn1_free(v.buf);
}

TEST(SmEnc, AmbrAndQosValues)
{
    DBuf b = {};
    nas_put_apn_ambr(&b, 100000000, 50000000);
    // 8640 kbit/s octets, then the extensions: 17 Mbit/s + (value - 0x4B) x 1 Mbit/s
    EXPECT_EQ(take(b), "fefe9e6c");
    nas_put_apn_ambr(&b, 64000, 32000);
    EXPECT_EQ(take(b), "4020");
    struct Ambr {
        int64_t dl, ul;
    } ambrs[] = {{1024000000, 768000000}, {70000000000LL, 1000}, {512000000, 256000000}};
    for (const Ambr &a : ambrs) {
        nas_put_apn_ambr(&b, a.dl, a.ul);
        int64_t dl = 0, ul = 0;
        EXPECT_EQ(nas_apn_ambr_decode(&dl, &ul, b.buf, b.len), 0);
        EXPECT_EQ(b.len, 6);
        if (a.dl <= 65280000000LL) {
            EXPECT_EQ(dl, a.dl);
        }
        EXPECT_EQ(ul, a.ul);
        dbuf_free(&b);
    }
    // extended APN-AMBR: stored back only above 65280 Mbit/s
    nas_ext_apn_ambr_encode(&b, 70000000000LL, 100000000000LL);
    ASSERT_EQ(b.len, 6);
    int64_t dl = -1, ul = -1;
    EXPECT_EQ(nas_ext_apn_ambr_decode(&dl, &ul, b.buf, b.len), 0);
    EXPECT_EQ(dl, 70000000000LL);
    EXPECT_EQ(ul, 100000000000LL);
    EXPECT_EQ(nas_ext_apn_ambr_decode(&dl, &ul, b.buf, 5), -1);
    dbuf_free(&b);
    nas_ext_apn_ambr_encode(&b, 1000000000, 100000000000LL);
    dl = -1;
    EXPECT_EQ(nas_ext_apn_ambr_decode(&dl, &ul, b.buf, b.len), 0);
    EXPECT_EQ(dl, -1);
    dbuf_free(&b);
    // extended EPS QoS: five zero octets for a pair at or under 10 Gbit/s
    NasQosParams q = {};
    q.mbr_ul = 20000000000LL;
    q.mbr_dl = 30000000000LL;
    q.gbr_ul = q.gbr_dl = 1000000;
    nas_ext_eps_qos_encode(&b, &q);
    ASSERT_EQ(b.len, 10);
    EXPECT_EQ(to_hex(b.buf + 5, 5), "0000000000");
    NasQosParams r = {};
    nas_ext_eps_qos_decode(&r, b.buf);
    EXPECT_EQ(r.mbr_ul, q.mbr_ul);
    EXPECT_EQ(r.mbr_dl, q.mbr_dl);
    EXPECT_EQ(r.gbr_ul, 0);
    dbuf_free(&b);
    // session AMBR round trip
    nas_session_ambr_encode(&b, 1000000000, 512000);
    ASSERT_EQ(b.len, 6);
    EXPECT_EQ(nas_session_ambr_decode(&dl, &ul, b.buf, b.len), 0);
    EXPECT_EQ(dl, 1000000000);
    EXPECT_EQ(ul, 512000);
    EXPECT_EQ(nas_session_ambr_decode(&dl, &ul, b.buf, 4), -1);
    dbuf_free(&b);
}

TEST(SmEnc, PcoReader)
{
    NasPcoInfo info = {};
    info.auth_kind = 2;
    // one octet: no containers, the previous auth_kind kept
    const uint8_t one[] = {0x80};
    ASSERT_EQ(nas_pco_parse(&info, one, 1), 0);
    EXPECT_EQ(info.auth_kind, 2u);
    EXPECT_EQ(info.dns_v4, 0);
    std::vector<uint8_t> v = from_hex("80" "000d00" "000300" "001a0105" "ff0500" "0041" "0002" "abcd"
                                      "c02312" "01" "07" "0012" "04" "75736572" "08" "7365637265743132");
    ASSERT_EQ(nas_pco_parse(&info, v.data(), (int)v.size()), 0);
    EXPECT_EQ(info.dns_v4, 1);
    EXPECT_EQ(info.dns_v6, 1);
    EXPECT_EQ(info.pdu_session_id, 5);
    EXPECT_EQ(info.operator_bitmap[0], 1 << 5);
    EXPECT_EQ(info.auth_kind, 1u);
    ASSERT_NE(info.auth, nullptr);
    EXPECT_STREQ(info.auth->name, "user");
    EXPECT_EQ(info.auth->secret[255], 8);
    EXPECT_EQ(std::string((char *)info.auth->secret, 8), "secret12");
    // CHAP challenge then response, the name after each value
    v = from_hex("80" "c2230d" "01" "2a" "000d" "04" "01020304" "6e616d65"
                 "c2231a" "02" "2a" "001a" "10" "00112233445566778899aabbccddeeff" "6e616d65" "31");
    ASSERT_EQ(nas_pco_parse(&info, v.data(), (int)v.size()), 0);
    EXPECT_EQ(info.auth_kind, 2u);
    EXPECT_EQ(info.auth->chap_id, 0x2a);
    EXPECT_EQ(info.auth->secret[255], 4);
    EXPECT_EQ(to_hex(info.auth->chap_response, 16), "00112233445566778899aabbccddeeff");
    EXPECT_STREQ(info.auth->name, "name1");
    // a PAP container with code 2 is dropped, the rest accepted
    v = from_hex("80" "c02306" "02" "01" "0006" "0000" "000d00");
    ASSERT_EQ(nas_pco_parse(&info, v.data(), (int)v.size()), 0);
    EXPECT_EQ(info.auth, nullptr);
    EXPECT_EQ(info.auth_kind, 2u); // none taken: the previous kind stays
    EXPECT_EQ(info.dns_v4, 1);
    // failures leave the record as it was
    info.msisdn = 7;
    for (const char *bad : {"8000", "800d", "80000d05", "80" "000d00" "00",
                            "80" "c02312" "010700120475736572087365637265743132" "c02312" "010700120475736572087365637265743132"}) {
        std::vector<uint8_t> w = from_hex(bad);
        EXPECT_EQ(nas_pco_parse(&info, w.data(), (int)w.size()), -1) << bad;
        EXPECT_EQ(info.msisdn, 7);
    }
    nas_pco_info_clear(&info);
}

TEST(SmEnc, MappedEpsBearerContexts)
{
    DBuf b = {};
    NasMappedEpsBearerCtx c = {};
    c.ebi = 5;
    c.op = 2;
    ASSERT_EQ(nas_build_mapped_eps_bearer_context(&b, &c), 1);
    EXPECT_EQ(take(b), "50000180");

    ListHead oldf, newf;
    init_list_head(&oldf);
    init_list_head(&newf);
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = json_parse_string(
            ctx, "{\"filters\": [{\"direction\": \"both\", \"id\": 1, \"precedence\": 3, "
                 "\"components\": [{\"remote_port\": 80}]}]}");
    ASSERT_EQ(nf_api_filters_from_json(&newf, v), 0);
    ASSERT_EQ(nf_api_filters_from_json(&oldf, v), 0);
    json_free(v);
    json_parse_ctx_free(ctx);
    c.op = 1;
    c.sel = 7;
    c.qos.qci = 9;
    c.packet_filters = &newf;
    c.apn_ambr_dl = 100000000;
    c.apn_ambr_ul = 50000000;
    int n = nas_build_mapped_eps_bearer_context(&b, &c);
    // QoS (QCI 9), TFT, APN-AMBR: operation 1, E bit, three parameters
    EXPECT_EQ(take(b), "500013" "53" "010109" "0307" "21" "31" "03" "03" "500050" "0404" "fefe9e6c");
    EXPECT_EQ(n, 0x13);
    // a modification with equal filter lists carries no TFT
    c.op = 3;
    c.sel = 2 | 1;
    c.old_packet_filters = &oldf;
    ASSERT_GT(nas_build_mapped_eps_bearer_context(&b, &c), 0);
    EXPECT_EQ(take(b), "500004" "d1" "010109");
    // a difference the TFT operations cannot express is an error, not an exit
    NasPacketFilter *f = list_first_entry(&newf, NasPacketFilter, link);
    f->id = 4; // delete 1 and add 4: not one EPS operation
    dbuf_put_u8(&b, 0xAA);
    EXPECT_EQ(nas_build_mapped_eps_bearer_context(&b, &c), -1);
    EXPECT_EQ(take(b), "aa");
    c.op = 9;
    EXPECT_EQ(nas_build_mapped_eps_bearer_context(&b, &c), -1);
    nas_packet_filter_list_free(&oldf);
    nas_packet_filter_list_free(&newf);
}

// tshark's nas-5gs reads a mapped EPS bearer context with its parameters.
TEST(SmEnc, TsharkReadsMappedContext)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    DBuf b = {};
    NasMappedEpsBearerCtx c = {};
    c.ebi = 6;
    c.op = 1;
    c.sel = 5;
    c.qos.qci = 9;
    c.apn_ambr_dl = 100000000;
    c.apn_ambr_ul = 50000000;
    ASSERT_GT(nas_build_mapped_eps_bearer_context(&b, &c), 0);
    // PDU SESSION MODIFICATION COMMAND with the mapped EPS bearer contexts IE
    std::vector<uint8_t> m = {0x2E, 0x01, 0x00, 0xCB, 0x75, 0x00, (uint8_t)b.len};
    m.insert(m.end(), b.buf, b.buf + b.len);
    dbuf_free(&b);
    PduPcap pcap;
    pcap.add("nas-5gs", m);
    std::vector<std::vector<std::string>> rows = pcap.fields_all(
            {"nas_5gs.sm.mapd_eps_b_cont_id", "nas_5gs.sm.mapd_eps_b_cont_opt_code",
             "nas_5gs.sm.mapd_eps_b_cont_num_eps_parms", "nas_5gs.sm.mapd_eps_b_cont_param_id",
             "_ws.malformed"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "6");
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][2], "2");
    EXPECT_EQ(rows[0][3], "1,4");
    EXPECT_TRUE(rows[0][4].empty());
    // our trace of the same PDU prints the values tshark reads
    std::string t = print_nas_pdu(m, NAS_DIR_DL);
    EXPECT_EQ(values_after(t, "EPS bearer identity = "), rows[0][0]) << t;
    EXPECT_EQ(values_after(t, "Operation code = "), rows[0][1]) << t;
    EXPECT_EQ(values_after(t, "Number of EPS parameters = "), rows[0][2]) << t;
    EXPECT_NE(t.find("Mapped EPS QoS parameters:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("QCI = 9\n"), std::string::npos) << t;
    EXPECT_NE(t.find("APN-AMBR:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("APN-AMBR for downlink = 100000000 bits\n"), std::string::npos) << t;
    EXPECT_NE(t.find("APN-AMBR for uplink = 50000000 bits\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("Invalid"), std::string::npos) << t;
}

} // namespace
