// An NR RRC PDU in a one-frame exported-PDU pcap, and tshark's full view of
// it, for the checks of the RRC values filled from cell settings.
#pragma once

#include "test_util.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nr_rrc_pcap
{

inline void
put32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&x);
    v.insert(v.end(), b, b + 4);
}

// One exported-PDU frame for the dissector @p name.
inline void
write_pcap(const std::string &path, const char *name, const uint8_t *pdu, size_t len)
{
    std::vector<uint8_t> f, r;
    put32(f, 0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    put32(f, 252);
    const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
    r.insert(r.end(), {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded});
    r.insert(r.end(), name, name + n);
    r.resize(r.size() + padded - n, 0);
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu, pdu + len);
    put32(f, 0);
    put32(f, 0);
    put32(f, (uint32_t)r.size());
    put32(f, (uint32_t)r.size());
    f.insert(f.end(), r.begin(), r.end());
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

// tshark -V of @p pdu given to the dissector @p name; no malformed packet.
inline std::string
tshark_view(const char *name, const uint8_t *pdu, size_t len)
{
    char dir[] = "/tmp/norvex_nrrrc_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/rrc.pcap";
    write_pcap(pcap, name, pdu, len);
    int st = 0;
    const std::string out = norvex_test::run_command("tshark -n -V -r '" + pcap + "' 2>&1", &st);
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    return out;
}

// Each of @p want found in @p out, in order.
inline void
expect_in_order(const std::string &out, const std::vector<std::string> &want)
{
    size_t at = 0;
    for (const std::string &w : want) {
        const size_t p = out.find(w, at);
        EXPECT_NE(p, std::string::npos) << w << "\n" << out;
        if (p != std::string::npos)
            at = p + w.size();
    }
}

// Heavy check (NORVEX_TEST_HEAVY=1): Erlang's asn1 decodes the encoding of
// @p type into a value showing each of @p want, and encodes that value again
// to the same bytes. Erlang's encoder leaves out extension addition groups
// ([[ ]]) of a decoded value: with @p ext_groups the new encoding must only
// be a prefix-compatible shorter one, and the decoded value is the check.
inline void
erlang_round_trip(const char *type, const uint8_t *buf, size_t len,
                  const std::vector<std::string> &want = {}, bool ext_groups = false)
{
    const char *heavy = getenv("NORVEX_TEST_HEAVY");
    if (!heavy || strcmp(heavy, "1") != 0)
        return;
    const std::string rel = "asn1/RRC-38331/NR-RRC-Definitions.asn";
    const std::string module = norvex_test::data_path(rel);
    if (module.empty()) {
        std::cout << "Erlang check skipped: " << norvex_test::data_missing(rel) << "\n";
        return;
    }
    const std::string shared = module.substr(0, module.size() - (rel.size() - 5));
    const std::string in = testing::TempDir() + "nr_rrc_erl_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string h;
    char x[3];
    for (size_t i = 0; i < len; i++) {
        snprintf(x, sizeof(x), "%02X", buf[i]);
        h += x;
    }
    fprintf(f, "%s\n", h.c_str());
    fclose(f);
    int st = -1;
    const std::string out = norvex_test::run_command(
            std::string("/usr/bin/python3 " NORVEX_SOURCE_DIR
                        "/tests/enb/nr_cell/nr_rrc_erl_roundtrip.py ") +
                    shared + " " NORVEX_BIN_DIR "/../tests/erlang_nr_rrc_build " + type + " < " +
                    in + " 2>&1",
            &st);
    unlink(in.c_str());
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) {
        std::cout << "Erlang check skipped: " << out << "\n";
        return;
    }
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    const auto lines = norvex_test::lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    ASSERT_EQ(lines[0].rfind("ok ", 0), 0u) << out;
    if (ext_groups)
        EXPECT_LE(lines[0].size(), 3 + h.size()) << type;
    else
        EXPECT_EQ(lines[0], "ok " + h) << type;
    for (const std::string &w : want)
        EXPECT_NE(lines[1].find(w), std::string::npos) << w << "\n" << lines[1];
}

} // namespace nr_rrc_pcap
