// Digest of everything the PER codec produces for random values of every
// type of every module set, UPER and APER: the encoded octets (or the error
// report), the decoded value in value notation with the octets consumed, the
// re-encoding of the decoded value, and the results and error reports of
// truncated and bit-flipped copies of each encoding. Two builds of the codec
// that print the same digest encode, decode and report errors alike.
//   asn1_per_digest [-v] [-n SEEDS] [-c RECORD] [SET...]
// prints one line per set and encoding ("lte_rrc uper 2849 types 3 seeds 9f..."),
// or with -v every record the digest is taken over; with -c it compares its
// lines with those of the file RECORD and fails on any difference.
#include "asn1_random.h"

#include "common/asn1.h"
#include "common/asn1/lpp.h"
#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"

#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

struct Set {
    const char *name;
    const ASN1Type *const *types;
    const uint32_t *count;
};

const Set sets[] = {
        {"lte_rrc", asn1_types_lte_rrc, &asn1_types_lte_rrc_count},
        {"lpp", asn1_types_lpp, &asn1_types_lpp_count},
        {"s1ap", asn1_types_s1ap, &asn1_types_s1ap_count},
        {"x2ap", asn1_types_x2ap, &asn1_types_x2ap_count},
        {"m2ap", asn1_types_m2ap, &asn1_types_m2ap_count},
        {"lppa", asn1_types_lppa, &asn1_types_lppa_count},
        {"nr_rrc", asn1_types_nr_rrc, &asn1_types_nr_rrc_count},
        {"ngap", asn1_types_ngap, &asn1_types_ngap_count},
        {"xnap", asn1_types_xnap, &asn1_types_xnap_count},
        {"nrppa", asn1_types_nrppa, &asn1_types_nrppa_count},
};

struct Digest {
    uint64_t h = 1469598103934665603ull; // FNV-1a
    bool verbose = false;

    void add(const std::string &line)
    {
        for (unsigned char c : line) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= '\n';
        h *= 1099511628211ull;
        if (verbose)
            printf("%s\n", line.c_str());
    }
};

std::string
hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string
error_text(const ASN1Error &e)
{
    return std::to_string(e.bit_pos) + " " + e.path + ": " + e.message;
}

/// Decodes `len` octets and describes the outcome: the octets consumed and
/// the value in value notation with its re-encoding, or the error report.
std::string
decode_record(const ASN1Type *t, const uint8_t *data, size_t len, int aligned)
{
    void *v = nullptr;
    ASN1Error err;
    memset(&err, 0, sizeof err);
    int64_t used = asn1_per_decode(&v, t, data, len, &err, aligned);
    if (used < 0)
        return "-1 " + error_text(err) + (v ? " value left" : "");
    std::string s = std::to_string(used);
    char *text = nullptr;
    int64_t tn = asn1_gser_encode_default(&text, t, v);
    if (tn >= 0) {
        s += " ";
        s.append(text, (size_t)tn);
        asn1_free(text);
    } else {
        s += " (no text)";
    }
    uint8_t *out = nullptr;
    ASN1Error eerr;
    memset(&eerr, 0, sizeof eerr);
    int64_t n = asn1_per_encode(&out, t, v, &eerr, aligned);
    if (n >= 0) {
        s += " = " + hex(out, (size_t)n);
        asn1_free(out);
    } else {
        s += " = -1 " + error_text(eerr);
    }
    asn1_free_value(t, v);
    return s;
}

void
digest_type(Digest &d, const ASN1Type *t, uint32_t index, int aligned, int seeds)
{
    const char *name = asn1_get_type_name(t);
    for (int seed = 0; seed < seeds; seed++) {
        asn1_test::Filler fl;
        fl.rng.seed(((uint64_t)index << 8) ^ (uint64_t)seed ^ ((uint64_t)aligned << 40));
        std::mt19937_64 rng(((uint64_t)index << 8) ^ (uint64_t)seed ^ 0x5eedull);
        void *v = asn1_new_value(t);
        if (!v) {
            d.add(std::string(name) + " no value");
            continue;
        }
        fl.fill(t, v);
        uint8_t *out = nullptr;
        ASN1Error err;
        memset(&err, 0, sizeof err);
        int64_t n = asn1_per_encode(&out, t, v, &err, aligned);
        asn1_free_value(t, v);
        std::string head = std::string(name) + " " + std::to_string(seed);
        if (n < 0) {
            d.add(head + " E -1 " + error_text(err));
            continue;
        }
        std::vector<uint8_t> enc(out, out + n);
        asn1_free(out);
        d.add(head + " E " + hex(enc.data(), enc.size()));
        d.add(head + " D " + decode_record(t, enc.data(), enc.size(), aligned));
        // truncated copies: every length of a short encoding, else a spread
        std::vector<size_t> cuts;
        if (enc.size() <= 12) {
            for (size_t k = 0; k < enc.size(); k++)
                cuts.push_back(k);
        } else {
            cuts = {0,
                    1,
                    2,
                    enc.size() / 4,
                    enc.size() / 2,
                    enc.size() * 3 / 4,
                    enc.size() - 2,
                    enc.size() - 1};
        }
        for (size_t k : cuts)
            d.add(head + " T" + std::to_string(k) + " " + decode_record(t, enc.data(), k, aligned));
        // bit-flipped copies
        if (enc.empty())
            continue;
        for (int m = 0; m < 4; m++) {
            std::vector<uint8_t> bad = enc;
            int flips = 1 + (int)(rng() % 3);
            for (int f = 0; f < flips; f++)
                bad[rng() % bad.size()] ^= (uint8_t)(1u << (rng() % 8));
            d.add(head + " M" + std::to_string(m) + " " +
                  decode_record(t, bad.data(), bad.size(), aligned));
        }
    }
}

} // namespace

int
main(int argc, char **argv)
{
    Digest d;
    int seeds = 3;
    const char *record = nullptr;
    std::vector<std::string> only;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-v")) {
            d.verbose = true;
        } else if (!strcmp(argv[i], "-n") && i + 1 < argc) {
            seeds = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "-c") && i + 1 < argc) {
            record = argv[++i];
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "usage: %s [-v] [-n SEEDS] [-c RECORD] [SET...]\n", argv[0]);
            return 2;
        } else {
            only.emplace_back(argv[i]);
        }
    }
    for (const std::string &o : only) {
        bool known = false;
        for (const Set &s : sets)
            known |= o == s.name;
        if (!known) {
            fprintf(stderr, "unknown set %s\n", o.c_str());
            return 2;
        }
    }
    std::vector<std::string> expected;
    if (record) {
        FILE *f = fopen(record, "r");
        if (!f) {
            fprintf(stderr, "cannot read %s\n", record);
            return 2;
        }
        char line[256];
        while (fgets(line, sizeof line, f)) {
            line[strcspn(line, "\n")] = 0;
            if (line[0] && line[0] != '#')
                expected.emplace_back(line);
        }
        fclose(f);
    }
    int differ = 0;
    for (const Set &s : sets) {
        bool wanted = only.empty();
        for (const std::string &o : only)
            wanted |= o == s.name;
        if (!wanted)
            continue;
        for (int aligned = 0; aligned < 2; aligned++) {
            d.h = 1469598103934665603ull;
            for (uint32_t i = 0; i < *s.count; i++)
                digest_type(d, s.types[i], i, aligned, seeds);
            char line[128];
            snprintf(line, sizeof line, "%s %s %u types %d seeds %016llx", s.name,
                     aligned ? "aper" : "uper", *s.count, seeds, (unsigned long long)d.h);
            printf("%s\n", line);
            if (record) {
                bool found = false;
                for (const std::string &e : expected)
                    found |= e == line;
                if (!found) {
                    fprintf(stderr, "not in %s: %s\n", record, line);
                    differ++;
                }
            }
        }
    }
    return differ ? 1 : 0;
}
