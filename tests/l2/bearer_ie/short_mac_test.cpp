// shortMAC-I / resumeMAC-I: the encoding of VarShortMAC-Input is packed here
// bit by bit (UPER of the SEQUENCE: the fields back to back, zero bits to
// the octet), and the MAC over it is computed independently: 128-EIA2 with
// OpenSSL's CMAC; 128-EIA1 and 128-EIA3 with the integrity contexts over the
// hand-packed octets.
#include "l2/crypto.h"
#include "l2/rb_rrc.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

/// Fields (value, bit width) packed most significant bit first.
Bytes
pack(std::initializer_list<std::pair<uint64_t, int>> fields)
{
    Bytes out;
    int nbits = 0;
    for (auto [v, w] : fields) {
        for (int i = w - 1; i >= 0; i--) {
            if (nbits % 8 == 0)
                out.push_back(0);
            if ((v >> i) & 1)
                out.back() |= (uint8_t)(0x80 >> (nbits % 8));
            nbits++;
        }
    }
    return out;
}

/// 128-EIA2 (TS 33.401 B.2.3): AES-CMAC over COUNT, BEARER, DIRECTION,
/// 26 zero bits and the message; MAC-I is the first 32 bits.
uint32_t
eia2_openssl(const uint8_t key[16], uint32_t count, int bearer, int dir, const Bytes &msg)
{
    Bytes m = pack({{count, 32}, {(uint64_t)bearer, 5}, {(uint64_t)dir, 1}, {0, 26}});
    m.insert(m.end(), msg.begin(), msg.end());
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t out[16];
    size_t len = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, m.data(), m.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out, &len, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 | out[3];
}

struct Input {
    uint64_t cell;
    uint16_t pci;
    uint16_t crnti;
};

const Input kInputs[] = {
        {0x1234567, 1, 0x4601},
        {0xFFFFFFF, 503, 0xFFFF},
        {0, 0, 1},
        {0x19B0123, 257, 0x003D},
};

const Input kNrInputs[] = {
        {0x123456789ull, 1, 0x4601},
        {0xFFFFFFFFFull, 1007, 0xFFFF},
        {0, 0, 1},
        {0x00000E00Bull, 500, 0x1234},
};

const uint8_t kKey[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                          0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};

/// A bearer set whose only state is its RRC integrity context.
struct SecSet {
    Rbs rbs{};
    explicit SecSet(int alg)
    {
        rbs.sec.rrc_integrity = alg < 0 ? nullptr : crypto_integrity_new(alg, kKey);
    }
    ~SecSet()
    {
        crypto_integrity_free(rbs.sec.rrc_integrity);
    }
};

Bytes
lte_input(const Input &in)
{
    return pack({{in.cell, 28}, {in.pci, 9}, {in.crnti, 16}});
}

Bytes
nr_input(const Input &in)
{
    return pack({{in.pci, 10}, {in.cell, 36}, {in.crnti, 16}});
}

TEST(ShortMacI, LteEia2AgainstOpenSsl)
{
    SecSet s(CRYPTO_ALG_AES);
    for (const Input &in : kInputs) {
        Bytes m = lte_input(in);
        ASSERT_EQ(m.size(), 7u); // 53 bits
        uint32_t mac = eia2_openssl(kKey, 0xFFFFFFFFu, 31, 1, m);
        EXPECT_EQ(lte_compute_short_mac_i(&s.rbs, (uint32_t)in.cell, in.pci, in.crnti),
                  (uint16_t)mac)
                << std::hex << in.cell;
    }
    // bits above the 28 of the cell identity are not part of the input
    EXPECT_EQ(lte_compute_short_mac_i(&s.rbs, 0xF1234567u, 1, 0x4601),
              lte_compute_short_mac_i(&s.rbs, 0x1234567u, 1, 0x4601));
}

TEST(ShortMacI, NrEia2AgainstOpenSsl)
{
    SecSet s(CRYPTO_ALG_AES);
    for (const Input &in : kNrInputs) {
        Bytes m = nr_input(in);
        ASSERT_EQ(m.size(), 8u); // 62 bits
        uint32_t mac = eia2_openssl(kKey, 0xFFFFFFFFu, 31, 1, m);
        EXPECT_EQ(nr_compute_short_mac_i(&s.rbs, in.cell, in.pci, in.crnti), (uint16_t)mac)
                << std::hex << in.cell;
    }
}

TEST(ShortMacI, Eia1AndEia3OverTheEncoding)
{
    for (int alg : {CRYPTO_ALG_SNOW3G, CRYPTO_ALG_ZUC}) {
        SecSet s(alg);
        for (size_t i = 0; i < 4; i++) {
            uint8_t mac[4];
            Bytes m = lte_input(kInputs[i]);
            crypto_integrity_compute(s.rbs.sec.rrc_integrity, mac, m.data(), (uint32_t)m.size() * 8,
                                     0xFFFFFFFFu, 31, 1);
            EXPECT_EQ(lte_compute_short_mac_i(&s.rbs, (uint32_t)kInputs[i].cell, kInputs[i].pci,
                                              kInputs[i].crnti),
                      (uint16_t)(mac[2] << 8 | mac[3]))
                    << "alg " << alg;
            m = nr_input(kNrInputs[i]);
            crypto_integrity_compute(s.rbs.sec.rrc_integrity, mac, m.data(), (uint32_t)m.size() * 8,
                                     0xFFFFFFFFu, 31, 1);
            EXPECT_EQ(nr_compute_short_mac_i(&s.rbs, kNrInputs[i].cell, kNrInputs[i].pci,
                                             kNrInputs[i].crnti),
                      (uint16_t)(mac[2] << 8 | mac[3]))
                    << "alg " << alg;
        }
    }
}

TEST(ShortMacI, ZeroWithoutIntegrity)
{
    SecSet none(-1), null_alg(CRYPTO_ALG_NULL);
    for (const Input &in : kInputs) {
        EXPECT_EQ(lte_compute_short_mac_i(&none.rbs, (uint32_t)in.cell, in.pci, in.crnti), 0);
        EXPECT_EQ(lte_compute_short_mac_i(&null_alg.rbs, (uint32_t)in.cell, in.pci, in.crnti), 0);
        EXPECT_EQ(nr_compute_short_mac_i(&none.rbs, in.cell, in.pci, in.crnti), 0);
    }
}

} // namespace

namespace
{

std::string
slurp(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

/// The assignment "name ::= ..." of a module text, up to the end of its
/// SEQUENCE or line, with white space collapsed.
std::string
assignment(const std::string &text, const std::string &name)
{
    size_t at = 0;
    for (;;) {
        at = text.find(name, at);
        if (at == std::string::npos)
            return "";
        bool line_start = at == 0 || text[at - 1] == '\n';
        size_t p = text.find_first_not_of(" \t", at + name.size());
        if (line_start && p != std::string::npos && text.compare(p, 3, "::=") == 0)
            break;
        at += name.size();
    }
    size_t end = text.find('\n', at);
    size_t brace = text.find('{', at);
    if (brace != std::string::npos && brace < end)
        end = text.find('}', brace) + 1;
    std::string out;
    for (size_t i = at; i < end; i++) {
        char c = text[i] == '\t' || text[i] == '\n' ? ' ' : text[i];
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

/// Our shortMAC-I input modules restate the standard's definitions.
TEST(ShortMacI, InputModulesMatchTheStandard)
{
    struct Check {
        const char *ours, *vars, *defs;
        std::vector<const char *> refs;
    };
    const Check checks[] = {
            {"lte_short_mac.asn",
             "RRC-36331/EUTRA-UE-Variables.asn",
             "RRC-36331/EUTRA-RRC-Definitions.asn",
             {"CellIdentity", "PhysCellId", "C-RNTI"}},
            {"nr_short_mac.asn",
             "RRC-38331/NR-UE-Variables.asn",
             "RRC-38331/NR-RRC-Definitions.asn",
             {"CellIdentity", "PhysCellId", "RNTI-Value"}},
    };
    for (const Check &c : checks) {
        NORVEX_REQUIRE_DATA(vars_path, std::string("asn1/") + c.vars);
        NORVEX_REQUIRE_DATA(defs_path, std::string("asn1/") + c.defs);
        std::string vars = slurp(vars_path), defs = slurp(defs_path);
        ASSERT_FALSE(vars.empty() || defs.empty()) << vars_path << " " << defs_path;
        std::string ours = slurp(std::string(NORVEX_SOURCE_DIR "/l2/src/bearer_ie/asn1/") + c.ours);
        ASSERT_FALSE(ours.empty()) << c.ours;
        std::string a = assignment(ours, "VarShortMAC-Input");
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, assignment(vars, "VarShortMAC-Input")) << c.ours;
        for (const char *r : c.refs) {
            std::string x = assignment(ours, r);
            EXPECT_FALSE(x.empty()) << r;
            EXPECT_EQ(x, assignment(defs, r)) << c.ours << " " << r;
        }
    }
}

} // namespace
