// The SUCI concealment primitives: X25519 against RFC 7748 6.1, the P-256
// home-network key of TS 33.501 C.4.4, the profile A values of C.4.3, and
// everything against python3's cryptography package on random inputs.
#include "l2/crypto_ecies.h"

#include "test_util.h"

#include <random>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t>
hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

std::string
to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string
to_hex(const std::vector<uint8_t> &v)
{
    return to_hex(v.data(), v.size());
}

bool
have_python_cryptography()
{
    int st = 0;
    std::string out = norvex_test::run_command(
            "/usr/bin/python3 -c 'import cryptography; print(\"ok\")' 2>/dev/null", &st);
    return st == 0 && out.find("ok") != std::string::npos;
}

// Runs a python script and returns its output lines.
std::vector<std::string>
python_lines(const std::string &script)
{
    char path[] = "/tmp/norvex_ecies_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, script.data(), script.size()), (ssize_t)script.size());
    close(fd);
    int st = 0;
    std::string out = norvex_test::run_command(std::string("/usr/bin/python3 ") + path, &st);
    unlink(path);
    EXPECT_EQ(st, 0) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return lines;
}

TEST(Ecies, X25519Rfc7748AndProfileA)
{
    struct Case {
        const char *priv, *pub, *peer, *shared;
    } cases[] = {
            // RFC 7748 6.1, both sides
            {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
             "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
             "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
             "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
            {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
             "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
             "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
             "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
            // TS 33.501 C.4.3.1: the UE's ephemeral key against the home network key
            {"c80949f13ebe61af4ebdbd293ea4f942696b9e815d7e8f0096bbf6ed7de62256",
             "b2e92f836055a255837debf850b528997ce0201cb82adfe4be1f587d07d8457d",
             "5a8d38864820197c3394b92613b20b91633cbd897119273bf8e4a6f4eec0a650",
             "028ddf890ec83cdf163947ce45f6ec1a0e3070ea5fe57e2b1f05139f3e82422a"},
            // and the home network side of it
            {"c53c22208b61860b06c62e5406a7b330c2b577aa5558981510d128247d38bd1d",
             "5a8d38864820197c3394b92613b20b91633cbd897119273bf8e4a6f4eec0a650",
             "b2e92f836055a255837debf850b528997ce0201cb82adfe4be1f587d07d8457d",
             "028ddf890ec83cdf163947ce45f6ec1a0e3070ea5fe57e2b1f05139f3e82422a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.priv);
        uint8_t pub[32], shared[32];
        ASSERT_EQ(x25519_keys(hex(c.priv).data(), pub, hex(c.peer).data(), shared), 0);
        EXPECT_EQ(to_hex(pub, 32), c.pub);
        EXPECT_EQ(to_hex(shared, 32), c.shared);
    }
    // A peer key of small order (all zero) gives an all-zero secret: refused.
    uint8_t pub[32], shared[32], zero[32] = {};
    EXPECT_EQ(x25519_keys(hex(cases[0].priv).data(), pub, zero, shared), -1);
}

TEST(Ecies, ProfileAKdfAndCounterMode)
{
    // TS 33.501 C.4.3.1: shared key -> encryption key, ICB, MAC key; then the
    // plaintext block to the ciphertext.
    std::vector<uint8_t> shared = hex("028ddf890ec83cdf163947ce45f6ec1a0e3070ea5fe57e2b1f05139f3e82422a");
    std::vector<uint8_t> eph = hex("b2e92f836055a255837debf850b528997ce0201cb82adfe4be1f587d07d8457d");
    uint8_t k[64];
    ASSERT_EQ(ansi_x963_kdf(shared.data(), 32, eph.data(), 32, k, 64), 0);
    EXPECT_EQ(to_hex(k, 16), "2ba342cabd2b3b1e5e4e890da11b65f6");
    EXPECT_EQ(to_hex(k + 16, 16), "e2622cb0cdd08204e721c8ea9b95a7c6");
    EXPECT_EQ(to_hex(k + 32, 32), "d9846966fb7cf5fcf11266c5957dea60b83fff2b7c940690a4bfe57b1eb52bd2");
    std::vector<uint8_t> plain = hex("00012080f6");
    uint8_t out[5];
    ASSERT_EQ(aes128_ctr(k, k + 16, plain.data(), plain.size(), out), 0);
    EXPECT_EQ(to_hex(out, 5), "cb02352410");
    // In place gives the same, and applying it again restores the input.
    ASSERT_EQ(aes128_ctr(k, k + 16, out, 5, out), 0);
    EXPECT_EQ(to_hex(out, 5), "00012080f6");
}

TEST(Ecies, P256HomeNetworkKeyAndRefusals)
{
    // TS 33.501 C.4.4: the home network private key and its compressed public key.
    std::vector<uint8_t> hn = hex("f1ab1074477ebcc7f554ea1c5fc368b1616730155e0041ac447d6301975fecda");
    uint8_t pub[33];
    ASSERT_EQ(generate_secp256r1_ec_keys(hn.data(), pub, nullptr, nullptr), 0);
    EXPECT_EQ(to_hex(pub, 33), "0272da71976234ce833a6907425867b82e074d44ef907dfb4b3e21c1c2256ebcd1");

    // Both sides of an agreement reach the same secret.
    std::vector<uint8_t> ue = hex("99798858a1dc6a2c68637149a4b1dbfd1fdff5addd62a2142f06699ed7602520");
    uint8_t ue_pub[33], s1[32], s2[32];
    ASSERT_EQ(generate_secp256r1_ec_keys(ue.data(), ue_pub, pub, s1), 0);
    ASSERT_EQ(generate_secp256r1_ec_keys(hn.data(), pub, ue_pub, s2), 0);
    EXPECT_EQ(to_hex(s1, 32), to_hex(s2, 32));

    // A zero key, a key not below the group order, a peer key off the curve.
    uint8_t zero[32] = {};
    EXPECT_EQ(generate_secp256r1_ec_keys(zero, pub, nullptr, nullptr), -1);
    std::vector<uint8_t> order =
            hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    EXPECT_EQ(generate_secp256r1_ec_keys(order.data(), pub, nullptr, nullptr), -1);
    uint8_t bad[33];
    memcpy(bad, ue_pub, 33);
    bad[0] = 0x05; // neither 02 nor 03
    EXPECT_EQ(generate_secp256r1_ec_keys(hn.data(), pub, bad, s1), -1);
}

// Random keys and inputs through python3's cryptography package (X25519,
// P-256 ECDH with compressed points, X9.63 KDF, AES-CTR).
TEST(Ecies, AgreesWithPythonCryptography)
{
    if (!have_python_cryptography())
        NORVEX_SKIP("python3-cryptography not installed for /usr/bin/python3");
    std::mt19937 rng(7);
    auto rnd = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = (uint8_t)rng();
        return v;
    };
    std::string script =
            "from cryptography.hazmat.primitives.asymmetric import x25519, ec\n"
            "from cryptography.hazmat.primitives import serialization, hashes\n"
            "from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "R=serialization.Encoding.Raw; P=serialization.PublicFormat.Raw\n"
            "X=serialization.Encoding.X962; C=serialization.PublicFormat.CompressedPoint\n"
            "def xk(a,b):\n"
            "  k=x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(a))\n"
            "  s=k.exchange(x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(b)))\n"
            "  print(k.public_key().public_bytes(R,P).hex(), s.hex())\n"
            "def pk(a,b):\n"
            "  k=ec.derive_private_key(int(a,16), ec.SECP256R1())\n"
            "  o=ec.derive_private_key(int(b,16), ec.SECP256R1()).public_key()\n"
            "  s=k.exchange(ec.ECDH(), o)\n"
            "  print(k.public_key().public_bytes(X,C).hex(), o.public_bytes(X,C).hex(), s.hex())\n"
            "def kdf(z,i,n):\n"
            "  print(X963KDF(algorithm=hashes.SHA256(),length=n,sharedinfo=bytes.fromhex(i)).derive(bytes.fromhex(z)).hex())\n"
            "def ctr(k,iv,d):\n"
            "  e=Cipher(algorithms.AES(bytes.fromhex(k)),modes.CTR(bytes.fromhex(iv))).encryptor()\n"
            "  print((e.update(bytes.fromhex(d))+e.finalize()).hex())\n";
    std::vector<std::string> expect;
    for (int i = 0; i < 6; i++) {
        auto a = rnd(32), b = rnd(32);
        uint8_t pub[32], s[32];
        ASSERT_EQ(x25519_keys(a.data(), pub, b.data(), s), 0);
        // b as a public key: python takes the same raw bytes
        script += "xk('" + to_hex(a) + "','" + to_hex(b) + "')\n";
        expect.push_back(to_hex(pub, 32) + " " + to_hex(s, 32));
    }
    for (int i = 0; i < 6; i++) {
        auto a = rnd(32), b = rnd(32);
        a[0] &= 0x7f; // below the group order
        b[0] &= 0x7f;
        a[31] |= 1;
        b[31] |= 1;
        uint8_t pa[33], pb[33], s[32];
        ASSERT_EQ(generate_secp256r1_ec_keys(b.data(), pb, nullptr, nullptr), 0);
        ASSERT_EQ(generate_secp256r1_ec_keys(a.data(), pa, pb, s), 0);
        script += "pk('" + to_hex(a) + "','" + to_hex(b) + "')\n";
        expect.push_back(to_hex(pa, 33) + " " + to_hex(pb, 33) + " " + to_hex(s, 32));
    }
    for (size_t n : {1u, 32u, 64u, 100u}) {
        auto z = rnd(32), info = rnd(n % 40);
        std::vector<uint8_t> out(n);
        ASSERT_EQ(ansi_x963_kdf(z.data(), 32, info.data(), info.size(), out.data(), n), 0);
        script += "kdf('" + to_hex(z) + "','" + to_hex(info) + "'," + std::to_string(n) + ")\n";
        expect.push_back(to_hex(out));
    }
    for (size_t n : {1u, 16u, 33u, 1000u}) {
        auto k = rnd(16), iv = rnd(16), d = rnd(n);
        iv[12] = iv[13] = iv[14] = iv[15] = 0xff; // the counter wraps inside the message
        std::vector<uint8_t> out(n);
        ASSERT_EQ(aes128_ctr(k.data(), iv.data(), d.data(), n, out.data()), 0);
        script += "ctr('" + to_hex(k) + "','" + to_hex(iv) + "','" + to_hex(d) + "')\n";
        expect.push_back(to_hex(out));
    }
    std::vector<std::string> got = python_lines(script);
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++)
        EXPECT_EQ(got[i], expect[i]) << "line " << i;
}

} // namespace
