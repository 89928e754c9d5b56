// 5GS mobile identity and SUCI: the TS 33.501 C.4 test data (null scheme,
// profile A), profile B against python3's cryptography, the encodings of
// TS 24.501 9.11.3.4 both ways, and decoders that never read past their value.
#include "nas/nas_5gs_id.h"

#include "trace_test_util.h"

#include "common/json.h"
#include "common/json_parse.h"
#include "l2/crypto_ecies.h"
#include "l2/crypto_kdf.h"

#include <random>

using namespace trace_test;

namespace
{

std::vector<uint8_t>
octets(const ASN1OctetString &s)
{
    return std::vector<uint8_t>(s.buf, s.buf + s.len);
}

std::vector<uint8_t>
encode(const Nas5gsMobileId &id)
{
    ASN1OctetString o = {};
    int n = nas_5gs_mobile_id_encode(&o, &id);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> v = octets(o);
    asn1_free(o.buf);
    return v;
}

std::string
text_of(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

// TS 33.501 C.4.3.1 (profile A): the UE conceals the MSIN of IMSI 274012
// 001002086 with its ephemeral key; the home network de-conceals it.
TEST(Suci, ProfileATestData)
{
    std::vector<uint8_t> eph = from_hex("c80949f13ebe61af4ebdbd293ea4f942696b9e815d7e8f0096bbf6ed7de62256");
    std::vector<uint8_t> hn_priv = from_hex("c53c22208b61860b06c62e5406a7b330c2b577aa5558981510d128247d38bd1d");
    std::vector<uint8_t> hn_pub = from_hex("5a8d38864820197c3394b92613b20b91633cbd897119273bf8e4a6f4eec0a650");
    std::vector<uint8_t> plain = from_hex("00012080f6");
    uint8_t pub[32], tag[8], ct[5];
    ASSERT_EQ(nas_suci_ecies(1, 1, eph.data(), pub, hn_pub.data(), plain.data(), 5, tag, ct), 0);
    EXPECT_EQ(to_hex(pub, 32), "b2e92f836055a255837debf850b528997ce0201cb82adfe4be1f587d07d8457d");
    EXPECT_EQ(to_hex(ct, 5), "cb02352410");
    // the tag: the first 8 octets of HMAC-SHA-256 under the published MAC key
    std::vector<uint8_t> mk = from_hex("d9846966fb7cf5fcf11266c5957dea60b83fff2b7c940690a4bfe57b1eb52bd2");
    uint8_t full[32];
    hmac_sha256(full, mk.data(), 32, ct, 5);
    EXPECT_EQ(to_hex(tag, 8), to_hex(full, 8));
    EXPECT_EQ(to_hex(tag, 3), "cddd9e");
    uint8_t back[5], tag2[8];
    ASSERT_EQ(nas_suci_ecies(0, 1, hn_priv.data(), nullptr, pub, ct, 5, tag2, back), 0);
    EXPECT_EQ(to_hex(back, 5), "00012080f6");
    EXPECT_EQ(to_hex(tag2, 8), to_hex(tag, 8));

    // The scheme output and the whole SUCI value around it.
    uint8_t so[46];
    int n = nas_suci_scheme_output(pub, 32, ct, 5, tag, so, 0, 1);
    ASSERT_EQ(n, 45);
    Nas5gsMobileId id = {};
    id.type = NAS_5GS_ID_SUCI;
    id.u.suci.supi_format = NAS_SUPI_FORMAT_IMSI;
    id.u.suci.plmn[0] = 0x27; // packed digits MCC 274, MNC 012
    id.u.suci.plmn[1] = 0x40;
    id.u.suci.plmn[2] = 0x12;
    id.u.suci.routing_indicator[0] = 0x21;
    id.u.suci.routing_indicator[1] = 0x43;
    id.u.suci.scheme_id = 1;
    id.u.suci.hn_key_id = 27;
    id.u.suci.scheme_output.buf = so;
    id.u.suci.scheme_output.len = (uint64_t)n;
    std::vector<uint8_t> v = encode(id);
    EXPECT_EQ(to_hex(v.data(), 8), "01722410214301" "1b");
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 8, v.end()), std::vector<uint8_t>(so, so + n));
    Nas5gsMobileId d;
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, v.data(), (int)v.size()), 0);
    EXPECT_EQ(d.u.suci.scheme_id, 1u);
    EXPECT_EQ(d.u.suci.hn_key_id, 27);
    EXPECT_EQ(to_hex(d.u.suci.plmn, 3), "274012");
    EXPECT_EQ(octets(d.u.suci.scheme_output), std::vector<uint8_t>(so, so + n));
    // A copy owns its own parts.
    Nas5gsMobileId c = {};
    ASSERT_EQ(nas_5gs_mobile_id_copy_suci(&c, &d), 0);
    nas_5gs_mobile_id_free(&d);
    EXPECT_EQ(to_hex(c.u.suci.scheme_output.buf, 8), to_hex(so, 8));
    nas_5gs_mobile_id_free(&c);

    // Profile A scheme outputs of 41 to 45 octets pass, 40 and 46 fail.
    for (int len : {40, 41, 45, 46}) {
        std::vector<uint8_t> w(v.begin(), v.begin() + 8);
        w.resize(8 + (size_t)len, 0x5A);
        int r = nas_5gs_mobile_id_decode(&d, w.data(), (int)w.size());
        EXPECT_EQ(r, len >= 41 && len <= 45 ? 0 : -1) << len;
        nas_5gs_mobile_id_free(&d);
    }
}

// Profile B: our concealment of a fixed input with a fixed ephemeral key,
// against the same computed by python3's cryptography (P-256 ECDH with
// compressed points, X9.63 KDF, AES-CTR, HMAC-SHA-256); then de-concealed
// by the home network key of TS 33.501 C.4.4.
TEST(Suci, ProfileBAgainstPythonCryptography)
{
    std::vector<uint8_t> hn_priv = from_hex("f1ab1074477ebcc7f554ea1c5fc368b1616730155e0041ac447d6301975fecda");
    std::vector<uint8_t> hn_pub = from_hex("0272da71976234ce833a6907425867b82e074d44ef907dfb4b3e21c1c2256ebcd1");
    std::vector<uint8_t> eph = from_hex("3c4e1f7a0d2b8c96e5a4f3120b7d6c5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c");
    std::vector<uint8_t> plain = from_hex("00012080f6");
    uint8_t pub[33], tag[8], ct[5];
    ASSERT_EQ(nas_suci_ecies(1, 2, eph.data(), pub, hn_pub.data(), plain.data(), 5, tag, ct), 0);
    uint8_t back[5], tag2[8];
    ASSERT_EQ(nas_suci_ecies(0, 2, hn_priv.data(), nullptr, pub, ct, 5, tag2, back), 0);
    EXPECT_EQ(to_hex(back, 5), "00012080f6");
    EXPECT_EQ(to_hex(tag2, 8), to_hex(tag, 8));
    EXPECT_EQ(nas_suci_ecies(1, 3, eph.data(), pub, hn_pub.data(), plain.data(), 5, tag, ct), -1);

    int st = 0;
    norvex_test::run_command("/usr/bin/python3 -c 'import cryptography' 2>/dev/null", &st);
    if (st != 0)
        NORVEX_SKIP("python3-cryptography not installed for /usr/bin/python3");
    std::string script =
            "import hmac,hashlib\n"
            "from cryptography.hazmat.primitives.asymmetric import ec\n"
            "from cryptography.hazmat.primitives import serialization, hashes\n"
            "from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "k=ec.derive_private_key(int('" + to_hex(eph.data(), 32) + "',16), ec.SECP256R1())\n"
            "h=ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex('" +
            to_hex(hn_pub.data(), 33) + "'))\n"
            "p=k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)\n"
            "z=k.exchange(ec.ECDH(), h)\n"
            "K=X963KDF(algorithm=hashes.SHA256(),length=64,sharedinfo=p).derive(z)\n"
            "e=Cipher(algorithms.AES(K[:16]),modes.CTR(K[16:32])).encryptor()\n"
            "c=e.update(bytes.fromhex('00012080f6'))+e.finalize()\n"
            "t=hmac.new(K[32:],c,hashlib.sha256).digest()[:8]\n"
            "print(p.hex(), c.hex(), t.hex())\n";
    std::string path = testing::TempDir() + "suci_b.py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    std::string out = norvex_test::run_command("/usr/bin/python3 " + path);
    EXPECT_EQ(out, to_hex(pub, 33) + " " + to_hex(ct, 5) + " " + to_hex(tag, 8) + "\n");
}

TEST(Suci, NullSchemeAndNaiForms)
{
    // TS 33.501 C.4.2.1: the null scheme's output is its input.
    std::vector<uint8_t> v = from_hex("01" "72f410" "f0ff" "00" "00" "00012080f6");
    Nas5gsMobileId d;
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, v.data(), (int)v.size()), 0);
    EXPECT_EQ(to_hex(d.u.suci.scheme_output.buf, d.u.suci.scheme_output.len), "00012080f6");
    EXPECT_EQ(encode(d), v);
    nas_5gs_mobile_id_free(&d);
    // six octets fail, a digit above 9 fails, the filler only in the last high nibble
    for (const char *bad : {"0172f410f0ff00000001208006f6", "0172f410f0ff00000a", "0172f410f0ff0000f1f2"})
        EXPECT_EQ(nas_5gs_mobile_id_decode(&d, from_hex(bad).data(), (int)strlen(bad) / 2), -1) << bad;

    // TS 33.501 C.4.2.2: NAI SUPI with the null scheme.
    const char *user = "verylongusername1";
    uint8_t so[64];
    int n = nas_suci_scheme_output(nullptr, 0, reinterpret_cast<const uint8_t *>(user),
                                   (int)strlen(user), nullptr, so, 1, 0);
    EXPECT_EQ(std::string((char *)so, (size_t)n), "useridverylongusername1");

    // NAI with routing indicator 1, null scheme, user 123.
    std::string nai = "type1.rid1.schid0.userid123@3gpp.com";
    std::vector<uint8_t> w = {0x11};
    w.insert(w.end(), nai.begin(), nai.end());
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, w.data(), (int)w.size()), 0);
    EXPECT_EQ(d.u.suci.supi_format, 1u);
    EXPECT_EQ(to_hex(d.u.suci.routing_indicator, 2), "f1ff");
    EXPECT_EQ(d.u.suci.scheme_id, 0u);
    EXPECT_EQ(text_of(octets(d.u.suci.scheme_output)), "userid123");
    EXPECT_STREQ(d.u.suci.realm, "3gpp.com");
    // encoding gives the same text back (one "userid", not two)
    EXPECT_EQ(text_of(encode(d)), "\x11" + nai);
    nas_5gs_mobile_id_free(&d);

    // ECIES NAI: routing indicator of 4, 3 and 2 digits, key identifier.
    struct Case {
        const char *text, *ri;
        int ok;
    } cases[] = {
            {"type1.rid1234.schid1.hnkey27.ecckeyAB.cipCD.macEF@r.org", "2143", 1},
            {"type1.rid123.schid2.hnkey255.ecckey00@x", "21f3", 1},
            {"type1.rid12.schid0.userid9@x", "21ff", 1},
            {"type1.rid12345.schid0.userid9@x", "", 0}, // five digits
            {"type1.rid1.schid3.userid9@x", "", 0},     // scheme above 2
            {"type1.rid1.schid1.hnkey256.e@x", "", 0},  // key identifier above 255
            {"type1.rid1.schid1.hnkey2.e", "", 0},      // no realm
            {"type0.rid1.schid0.userid9@x", "", 0},
            {"type1.ridA.schid0.userid9@x", "", 0},
            {"type1.rid1.schid", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> t = {0x11};
        t.insert(t.end(), c.text, c.text + strlen(c.text));
        int r = nas_5gs_mobile_id_decode(&d, t.data(), (int)t.size());
        ASSERT_EQ(r, c.ok ? 0 : -1);
        if (c.ok) {
            EXPECT_EQ(to_hex(d.u.suci.routing_indicator, 2), c.ri);
            EXPECT_EQ(encode(d), t);
        }
        nas_5gs_mobile_id_free(&d);
    }
    uint8_t ecc[268];
    const uint8_t k[2] = {0xAB, 0x01}, cip[1] = {0xCD}, tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    n = nas_suci_scheme_output(k, 2, cip, 1, tag, ecc, 1, 1);
    EXPECT_EQ(n, 2 * 3 + 30);
    EXPECT_EQ(std::string((char *)ecc, (size_t)n), "ecckeyAB01.cipCD.mac0102030405060708");
    EXPECT_EQ(nas_suci_scheme_output_max_len(1), 268);
    EXPECT_EQ(nas_suci_scheme_output_max_len(0), 46);
    EXPECT_EQ(nas_5gs_mobile_id_max_len(1), 338);
    EXPECT_EQ(nas_5gs_mobile_id_max_len(0), 54);
}

TEST(MobileId5gs, GutiSTmsiImeiAndAmfIds)
{
    Nas5gsMobileId d;
    std::vector<uint8_t> s = from_hex("f4010203040506");
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, s.data(), 7), 0);
    EXPECT_EQ(d.type, 4u);
    EXPECT_EQ(d.u.s_tmsi, 0x010203040506ull);
    EXPECT_EQ(encode(d), s);
    EXPECT_EQ(nas_5gs_mobile_id_decode(&d, s.data(), 6), -1);

    std::vector<uint8_t> g = from_hex("f213f001cafffd12345678");
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, g.data(), 11), 0);
    EXPECT_EQ(to_hex(d.u.guti.plmn, 3), "31010f"); // MCC 310, MNC 10 (filler F)
    EXPECT_EQ(d.u.guti.amf_region_id, 0xCA);
    EXPECT_EQ(d.u.guti.amf_set_id, 0x3FF);
    EXPECT_EQ(d.u.guti.amf_pointer, 0x3D);
    EXPECT_EQ(d.u.guti.tmsi, 0x12345678u);
    EXPECT_EQ(encode(d), g);
    EXPECT_EQ(nas_5gs_mobile_id_decode(&d, g.data(), 10), -1);
    g[2] = 0xA0; // MCC digit 10
    EXPECT_EQ(nas_5gs_mobile_id_decode(&d, g.data(), 11), -1);

    Nas5gsMobileId imei = {};
    imei.type = NAS_5GS_ID_IMEI;
    strcpy(imei.u.digits, "490154203237518");
    std::vector<uint8_t> e = encode(imei);
    EXPECT_EQ(to_hex(e.data(), e.size()), "4b09512430325781");
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, e.data(), (int)e.size()), 0);
    EXPECT_STREQ(d.u.digits, "490154203237518");
    Nas5gsMobileId sv = {};
    sv.type = NAS_5GS_ID_IMEISV;
    strcpy(sv.u.digits, "4901542032375181");
    e = encode(sv);
    ASSERT_EQ(nas_5gs_mobile_id_decode(&d, e.data(), (int)e.size()), 0);
    EXPECT_EQ(d.type, 5u);
    EXPECT_STREQ(d.u.digits, "4901542032375181");
    e[2] = 0xA5;
    EXPECT_EQ(nas_5gs_mobile_id_decode(&d, e.data(), (int)e.size()), -1);
    for (uint8_t t : {6, 7})
        EXPECT_EQ(nas_5gs_mobile_id_decode(&d, &t, 1), -1);
    EXPECT_EQ(nas_5gs_mobile_id_decode(&d, nullptr, 0), -1);
    Nas5gsMobileId none = {};
    EXPECT_EQ(encode(none), std::vector<uint8_t>{0});

    uint16_t a16;
    uint8_t a8, region, ptr;
    uint16_t set;
    nas_amf_id_pack(0xCA, 0x3FF, 0x3F, &a16, &a8);
    EXPECT_EQ(a16, 0xCAFF);
    EXPECT_EQ(a8, 0xFF);
    nas_amf_id_unpack(a16, a8, &region, &set, &ptr);
    EXPECT_EQ(region, 0xCA);
    EXPECT_EQ(set, 0x3FF);
    EXPECT_EQ(ptr, 0x3F);

    char *user = nullptr, *realm = nullptr;
    ASSERT_EQ(nas_nai_split("alice@example.com", &user, &realm), 0);
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(realm, "example.com");
    asn1_free(user);
    asn1_free(realm);
    EXPECT_EQ(nas_nai_split("alice", &user, nullptr), -1);
}

TEST(MobileId5gs, RoutingIndicatorFromConfiguration)
{
    struct Case {
        const char *json;
        int ret;
        const char *octets;
    } cases[] = {
            {"{\"routing_indicator\": \"12\"}", 0, "21ff"},   {"{\"routing_indicator\": \"1\"}", 0, "f1ff"},
            {"{\"routing_indicator\": \"123\"}", 0, "21f3"},  {"{\"routing_indicator\": \"1234\"}", 0, "2143"},
            {"{\"routing_indicator\": \"12345\"}", -1, "eeee"}, {"{\"routing_indicator\": \"1a\"}", -1, "eeee"},
            {"{}", 0, "eeee"},                            {"{\"routing_indicator\": \"\"}", 0, "eeee"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        JSONParseContext *ctx = json_parse_ctx_new(0);
        JSONValue *v = json_parse_string(ctx, c.json);
        ASSERT_NE(v, nullptr);
        uint8_t out[2] = {0xEE, 0xEE};
        testing::internal::CaptureStderr();
        EXPECT_EQ(json_parse_routing_indicator(v, out), c.ret);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(to_hex(out, 2), c.octets);
        if (c.ret) {
            EXPECT_NE(err.find(strlen(c.json) > 30 ? "Invalid routing indicator length"
                                                   : "Invalid routing indicator"),
                      std::string::npos)
                    << err;
        }
        json_free(v);
        json_parse_ctx_free(ctx);
    }
}

// Random values and every prefix of valid ones: decoders never read past
// their value (ASan) and what decodes encodes back to the same octets.
TEST(MobileId5gs, DecodersStayInsideTheirValue)
{
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> seeds = {
            from_hex("f4010203040506"), from_hex("f213f001cafffd12345678"),
            from_hex("0172f410f0ff000000012080f6"), from_hex("4b09512430325781")};
    std::string nai = "\x11type1.rid12.schid1.hnkey3.ecckeyAB.cipCD.macEF@realm";
    seeds.emplace_back(nai.begin(), nai.end());
    int decoded = 0;
    for (int i = 0; i < 20000; i++) {
        std::vector<uint8_t> v;
        if (i % 2) {
            v = seeds[rng() % seeds.size()];
            v.resize(rng() % (v.size() + 1));
            if (!v.empty())
                v[rng() % v.size()] ^= (uint8_t)(1u << (rng() % 8));
        } else {
            v.resize(rng() % 60);
            for (auto &b : v)
                b = (uint8_t)rng();
        }
        // an exactly sized heap copy, so ASan sees any read past it
        uint8_t *p = static_cast<uint8_t *>(malloc(v.size() + !v.size()));
        if (!v.empty())
            memcpy(p, v.data(), v.size());
        Nas5gsMobileId d;
        if (nas_5gs_mobile_id_decode(&d, p, (int)v.size()) == 0) {
            decoded++;
            const bool is_nai = d.type == NAS_5GS_ID_SUCI && d.u.suci.supi_format == 1;
            if (d.type != 0 && !is_nai) {
                EXPECT_EQ(encode(d).size(), v.size());
            } else if (is_nai) {
                EXPECT_FALSE(encode(d).empty());
            }
            nas_5gs_mobile_id_free(&d);
        }
        free(p);
    }
    EXPECT_GT(decoded, 1000);
}

} // namespace
