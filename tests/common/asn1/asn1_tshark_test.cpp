// Our PER encodings of random messages, decoded by Wireshark's dissectors
// (tshark): no malformed packet and no expert error in the PER structure.
// The messages go into a pcap of exported PDUs (link type 252), each tagged
// with its dissector. Plain octet strings carry other protocols' messages
// (NAS, RRC containers, transparent containers) that the dissectors decode
// further; random octets there are not well-formed, so an error whose place
// lies inside such a container counts as the payload's, not the encoding's.
#include "asn1_random.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"

#include "test_util.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <ostream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

/// A named type whose random values the dissector rejects by their meaning:
/// for a string, the length to use (in its units: an address of the right
/// size); for an INTEGER, the least value to use (protocol IE identifiers
/// that no dissector knows, for the open types that are left unresolved:
/// the dissectors pick the IE type by its identifier alone).
struct Fixup {
    const char *type;
    uint32_t len;
};

struct TsharkCase {
    const char *name;      ///< test name
    const char *dissector; ///< exported-PDU dissector name
    const char *proto;     ///< its name in "Protocols in frame"
    const ASN1Type *type;
    const ASN1Type *const *types; ///< the set's named types (fixups)
    const uint32_t *count;
    int aligned;
    std::vector<Fixup> fixups;
};

const ASN1Type *
find_type(const TsharkCase &c, const char *name)
{
    for (uint32_t i = 0; i < *c.count; i++) {
        const ASN1Type *t = c.types[i];
        if ((asn1_type_flags(t) & ASN1_F_NAMED) && !strcmp(asn1_get_type_name(t), name))
            return t;
    }
    return nullptr;
}

void
put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

/// pcap record of an exported PDU: tag 12 (dissector name, padded to 4
/// octets), end tag, the PDU.
void
put_record(std::vector<uint8_t> &file, uint32_t sec, const char *dissector,
           const std::vector<uint8_t> &pdu)
{
    std::vector<uint8_t> r;
    size_t n = strlen(dissector), padded = (n + 3) / 4 * 4;
    r.push_back(0);
    r.push_back(12);
    r.push_back((uint8_t)(padded >> 8));
    r.push_back((uint8_t)padded);
    r.insert(r.end(), dissector, dissector + n);
    r.resize(r.size() + padded - n, 0);
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu.begin(), pdu.end());
    put32(file, sec);
    put32(file, 0);
    put32(file, (uint32_t)r.size());
    put32(file, (uint32_t)r.size());
    file.insert(file.end(), r.begin(), r.end());
}

bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

size_t
indent_of(const std::string &line)
{
    size_t n = 0;
    while (n < line.size() && line[n] == ' ')
        n++;
    return n;
}

/// A field line showing octets ("name: 0a1b2c...", "name: <MISSING>" when
/// empty): an octet string, whose subtree is the dissection of the message
/// it carries.
bool
is_octets_line(const std::string &line)
{
    size_t colon = line.rfind(": ");
    if (colon == std::string::npos)
        return false;
    if (!line.compare(colon + 2, std::string::npos, "<MISSING>"))
        return true; // an empty one
    size_t end = line.size();
    static const char ellipsis[] = "\u2026"; // long values are cut short
    if (end >= 3 && !line.compare(end - 3, 3, ellipsis))
        end -= 3;
    size_t n = end - colon - 2;
    if (n < 2 || (n % 2 && end == line.size()))
        return false;
    for (size_t i = colon + 2; i < end; i++) {
        if (!isxdigit((unsigned char)line[i]) || isupper((unsigned char)line[i]))
            return false;
    }
    return true;
}

/// The first error of a frame's detail text ("[Malformed Packet", expert
/// error), or empty. An error placed inside an octet-string field's subtree
/// (after the last field read, when the dissector gave up at the top) sets
/// *payload and is not returned.
std::string
find_error(const std::string &frame, bool *payload)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < frame.size()) {
        size_t end = frame.find('\n', pos);
        if (end == std::string::npos)
            end = frame.size();
        lines.push_back(frame.substr(pos, end - pos));
        pos = end + 1;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (l.find("[Malformed Packet") == std::string::npos &&
            l.find("[Expert Info (Error/") == std::string::npos)
            continue;
        // the expert item under a "[Malformed Packet" line: judged with it
        if (l.find("Malformed Packet (Exception occurred)") != std::string::npos)
            continue;
        // the place of the error: the line itself, or for an error caught at
        // the top, the last field line before it
        size_t at = i;
        if (indent_of(l) == 0) {
            while (at > 0 && (lines[at].empty() || lines[at][indent_of(lines[at])] == '['))
                at--;
        }
        // walk up the tree: inside a payload when an ancestor is an octets
        // field, or when at some level a protocol title (text with spaces)
        // directly follows an octets field (the carried message's items then
        // come at that level or below)
        auto title_after_octets = [&](size_t j) {
            size_t ind = indent_of(lines[j]);
            std::string title = lines[j].substr(ind);
            return j > 0 && indent_of(lines[j - 1]) == ind && is_octets_line(lines[j - 1]) &&
                   title.find(' ') != std::string::npos && title.find(": ") == std::string::npos;
        };
        bool inside = false;
        size_t k = at;
        while (!inside) {
            size_t ind = indent_of(lines[k]);
            size_t j = k;
            for (; j > 0 && (lines[j].empty() || indent_of(lines[j]) >= ind); j--) {
                if (!lines[j].empty() && indent_of(lines[j]) == ind && title_after_octets(j))
                    inside = true;
            }
            if (ind == 0 || indent_of(lines[j]) >= ind)
                break;
            if (is_octets_line(lines[j]))
                inside = true;
            k = j;
        }
        if (!inside) {
            // the error and the fields above it
            std::string r = l.substr(indent_of(l));
            for (size_t u = at, ind = indent_of(lines[at]) + 1; u != (size_t)-1; u--) {
                if (!lines[u].empty() && indent_of(lines[u]) < ind) {
                    ind = indent_of(lines[u]);
                    r += "\n  in: " + lines[u].substr(ind);
                }
            }
            return r;
        }
        *payload = true;
    }
    return "";
}

void
PrintTo(const TsharkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Tshark : public ::testing::TestWithParam<TsharkCase>
{
};

TEST_P(Tshark, DecodesRandomMessages)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    const TsharkCase &c = GetParam();
    asn1_test::Filler fl;
    fl.rng.seed(2024);
    fl.contained = c.aligned;
    std::vector<std::pair<const ASN1Type *, const Fixup *>> fixups;
    for (const Fixup &f : c.fixups) {
        const ASN1Type *t = find_type(c, f.type);
        ASSERT_NE(t, nullptr) << f.type;
        fixups.push_back({t, &f});
    }
    fl.hook = [&](asn1_test::Filler &self, const ASN1Type *t, void *v) {
        for (auto &[ft, f] : fixups) {
            if (ft != t)
                continue;
            if (asn1_type_kind(t) == ASN1_INTEGER) {
                uint32_t x = f->len + (uint32_t)self.next(65536 - f->len);
                memcpy(v, &x, 4);
                return true;
            }
            ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
            bool bits = asn1_type_kind(t) == ASN1_BIT_STRING;
            size_t bytes = bits ? (f->len + 7) / 8 : f->len;
            s->buf = static_cast<uint8_t *>(asn1_mallocz(bytes));
            for (size_t i = 0; i < bytes; i++)
                s->buf[i] = (uint8_t)self.next(256);
            s->len = f->len;
            return true;
        }
        return false;
    };

    const int count = 150;
    std::vector<std::vector<uint8_t>> pdus;
    std::vector<uint8_t> file;
    put32(file, 0xa1b2c3d4);
    file.push_back(2); // version 2.4
    file.push_back(0);
    file.push_back(4);
    file.push_back(0);
    put32(file, 0);
    put32(file, 0);
    put32(file, 262144);
    put32(file, 252); // LINKTYPE_WIRESHARK_UPPER_PDU
    for (int i = 0; i < count; i++) {
        void *v = asn1_new_value(c.type);
        fl.fill(c.type, v);
        uint8_t *out;
        ASN1Error err;
        int64_t n = asn1_per_encode(&out, c.type, v, &err, c.aligned);
        asn1_free_value(c.type, v);
        ASSERT_GT(n, 0) << err.path << ": " << err.message;
        pdus.emplace_back(out, out + n);
        asn1_free(out);
        put_record(file, (uint32_t)i, c.dissector, pdus.back());
    }
    std::string path = ::testing::TempDir() + "asn1_tshark_" + std::to_string(getpid()) + "_" +
                       c.name + ".pcap";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
    fclose(f);

    std::string cmd = "tshark -n -V -r '" + path + "'";
    std::string text = run(cmd + " 2>/dev/null");
    unlink(path.c_str());

    // one frame per "Frame N: ... bytes on wire" line
    std::vector<std::string> frames;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        bool head = text.compare(pos, 6, "Frame ") == 0 && pos + 6 < text.size() &&
                    isdigit((unsigned char)text[pos + 6]) && text.find(" bytes on wire", pos) < end;
        if (head)
            frames.emplace_back();
        if (!frames.empty())
            frames.back().append(text, pos, end - pos);
        pos = end;
    }
    ASSERT_EQ(frames.size(), (size_t)count) << cmd;
    int bad = 0, clean = 0;
    std::string proto = std::string("[Protocols in frame: exported_pdu:") + c.proto;
    for (int i = 0; i < count; i++) {
        const std::string &fr = frames[(size_t)i];
        std::string why;
        bool payload = false;
        if (fr.find(proto) == std::string::npos)
            why = "not dissected as " + std::string(c.proto);
        else
            why = find_error(fr, &payload);
        if (why.empty() && !payload)
            clean++;
        if (!why.empty() && bad++ < 5) {
            std::string hex;
            char h[3];
            for (uint8_t b : pdus[(size_t)i]) {
                snprintf(h, sizeof h, "%02x", b);
                hex += h;
            }
            ADD_FAILURE() << "frame " << i + 1 << ": " << why << "\n" << hex;
        }
    }
    EXPECT_EQ(bad, 0);
    // most messages decode without any error at all
    EXPECT_GT(clean, count / 2);
}

INSTANTIATE_TEST_SUITE_P(
        Asn1, Tshark,
        ::testing::Values(TsharkCase{"s1ap",
                                     "s1ap",
                                     "s1ap",
                                     asn1_type_s1ap_S1AP_PDU,
                                     asn1_types_s1ap,
                                     &asn1_types_s1ap_count,
                                     1,
                                     {{"TransportLayerAddress", 32}, {"ProtocolIE-ID", 65000}}},
                          TsharkCase{"ngap",
                                     "ngap",
                                     "ngap",
                                     asn1_type_ngap_NGAP_PDU,
                                     asn1_types_ngap,
                                     &asn1_types_ngap_count,
                                     1,
                                     {{"TransportLayerAddress", 32}, {"ProtocolIE-ID", 65000}}},
                          TsharkCase{"x2ap",
                                     "x2ap",
                                     "x2ap",
                                     asn1_type_x2ap_X2AP_PDU,
                                     asn1_types_x2ap,
                                     &asn1_types_x2ap_count,
                                     1,
                                     {{"TransportLayerAddress", 32}, {"ProtocolIE-ID", 65000}}},
                          TsharkCase{"xnap",
                                     "xnap",
                                     "xnap",
                                     asn1_type_xnap_XnAP_PDU,
                                     asn1_types_xnap,
                                     &asn1_types_xnap_count,
                                     1,
                                     {{"TransportLayerAddress", 32}, {"ProtocolIE-ID", 65000}}},
                          TsharkCase{"m2ap",
                                     "m2ap",
                                     "m2ap",
                                     asn1_type_m2ap_M2AP_PDU,
                                     asn1_types_m2ap,
                                     &asn1_types_m2ap_count,
                                     1,
                                     {{"IPAddress", 4}, {"ProtocolIE-ID", 65000}}},
                          TsharkCase{"lte_rrc_ul_dcch",
                                     "lte-rrc.ul.dcch",
                                     "lte_rrc",
                                     asn1_type_lte_rrc_UL_DCCH_Message,
                                     asn1_types_lte_rrc,
                                     &asn1_types_lte_rrc_count,
                                     0,
                                     {}},
                          TsharkCase{"lte_rrc_dl_dcch",
                                     "lte-rrc.dl.dcch",
                                     "lte_rrc",
                                     asn1_type_lte_rrc_DL_DCCH_Message,
                                     asn1_types_lte_rrc,
                                     &asn1_types_lte_rrc_count,
                                     0,
                                     {}},
                          TsharkCase{"nr_rrc_ul_dcch",
                                     "nr-rrc.ul.dcch",
                                     "nr-rrc",
                                     asn1_type_nr_rrc_UL_DCCH_Message,
                                     asn1_types_nr_rrc,
                                     &asn1_types_nr_rrc_count,
                                     0,
                                     {}},
                          TsharkCase{"nr_rrc_dl_dcch",
                                     "nr-rrc.dl.dcch",
                                     "nr-rrc",
                                     asn1_type_nr_rrc_DL_DCCH_Message,
                                     asn1_types_nr_rrc,
                                     &asn1_types_nr_rrc_count,
                                     0,
                                     {}}),
        [](const ::testing::TestParamInfo<TsharkCase> &i) { return std::string(i.param.name); });

} // namespace
