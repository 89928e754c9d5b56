// asn1tool: decodes PER messages of the generated ASN.1 module sets into
// value notation or JSON, and encodes such text back into PER.
//
//   asn1tool decode {aper|uper} <set> <Type> <hex> [--json]
//   asn1tool encode {aper|uper} <set> <Type> <text> [--json]
//
// <text> is the value itself, "-" for standard input or "@file". <hex> "-"
// decodes every line of standard input in turn (one value each). --compact
// writes JSON on one line. Type names are the ASN.1 names (S1AP-PDU,
// UL-DCCH-Message).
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
#include "libcutils/alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// One selectable module set: its command-line name and the table of type descriptors behind it.
// The count is held by address, so find_type reads the number when it searches, not when this
// table is set up.
struct ModuleSet {
    const char *name;
    const ASN1Type *const *types;
    const uint32_t *count;
};

// A new set needs a row here and its header above. usage() and find_type both walk this table, so
// the help text and the lookup follow from it.
const ModuleSet module_sets[] = {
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

// Prints the help to stderr, leaving stdout for results, and returns 2 so that main can return it
// directly. Failures in reading, decoding or encoding a value give 1 instead.
int
usage()
{
    fprintf(stderr, "usage: asn1tool decode {aper|uper} <set> <Type> <hex> [--json]\n"
                    "       asn1tool encode {aper|uper} <set> <Type> <text>|-|@file [--json]\n"
                    "sets:");
    for (const ModuleSet &s : module_sets)
        fprintf(stderr, " %s", s.name);
    fprintf(stderr, "\n");
    return 2;
}

// Linear, case-sensitive search, first for the set and then for the ASN.1 type name within it. It
// reports the failure itself, with separate messages for an unknown set and an unknown type, so
// the caller only has to test for null.
const ASN1Type *
find_type(const char *set, const char *name)
{
    for (const ModuleSet &s : module_sets) {
        if (strcmp(s.name, set))
            continue;
        for (uint32_t i = 0; i < *s.count; i++) {
            if (!strcmp(asn1_get_type_name(s.types[i]), name))
                return s.types[i];
        }
        fprintf(stderr, "asn1tool: no type %s in %s\n", name, set);
        return nullptr;
    }
    fprintf(stderr, "asn1tool: unknown set %s\n", set);
    return nullptr;
}

// Returns 0 to 15 for a hex digit of either case, or -1 for any other character, which parse_hex
// uses to reject the text.
int
hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Octets of a hex text (white space and ':' between digits ignored).
// @return the count, or -1.
int64_t
parse_hex(const char *s, uint8_t **out)
{
    size_t n = strlen(s);
    // Two digits make one octet, so n / 2 is enough even without separators. The extra octet keeps
    // the request above zero for empty text.
    uint8_t *buf = static_cast<uint8_t *>(tvk_malloc(n / 2 + 1));
    int64_t len = 0;
    // Holds the first digit of a pair until the second arrives; -1 means none is pending. It
    // survives separators, so "1 a" still gives the octet 0x1a.
    int hi = -1;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':')
            continue;
        // Skips a "0x" prefix. Looking at s[i + 1] stays in bounds because the last character is
        // followed by the terminating zero. For example, "0x1a:2B" gives the two octets 1a and 2b.
        if (c == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            i++;
            continue;
        }
        int d = hex_value(c);
        if (d < 0) {
            tvk_free(buf);
            return -1;
        }
        if (hi < 0) {
            hi = d;
        } else {
            buf[len++] = (uint8_t)(hi << 4 | d);
            hi = -1;
        }
    }
    // A digit left without a partner means an odd number of digits, which is refused. On both
    // failure paths the buffer is freed and *out is not set, so the caller must free it only when
    // the result is not negative.
    if (hi >= 0) {
        tvk_free(buf);
        return -1;
    }
    *out = buf;
    return len;
}

// The text argument: itself, "-" for standard input, "@file".
char *
read_text(const char *arg, size_t *len)
{
    FILE *f = nullptr;
    if (!strcmp(arg, "-"))
        f = stdin;
    else if (arg[0] == '@' && !(f = fopen(arg + 1, "rb"))) {
        fprintf(stderr, "asn1tool: cannot open %s\n", arg + 1);
        return nullptr;
    }
    // No stream was chosen, so the argument is the text. It is copied so that the caller can free
    // the result the same way in all cases.
    if (!f) {
        *len = strlen(arg);
        char *t = static_cast<char *>(tvk_malloc(*len + 1));
        memcpy(t, arg, *len + 1);
        return t;
    }
    size_t cap = 4096, n = 0;
    char *t = static_cast<char *>(tvk_malloc(cap));
    size_t got;
    while ((got = fread(t + n, 1, cap - n, f)) > 0) {
        n += got;
        // Growing as soon as the buffer is full keeps n below cap. That way fread is never asked
        // for zero bytes, which would look like the end of input, and there is room for the
        // terminator. With exactly 4096 bytes of input, cap becomes 8192 before the last read
        // returns 0.
        if (n == cap) {
            cap *= 2;
            t = static_cast<char *>(tvk_realloc(t, cap));
        }
    }
    if (f != stdin)
        fclose(f);
    t[n] = 0; // n < cap
    *len = n;
    return t;
}

// Takes one value from hex to text on stdout and returns 0 or 1. Diagnostics go to stderr, so they
// do not mix with the decoded text.
int
do_decode(const ASN1Type *t, int aligned, const char *hex, bool json, bool compact)
{
    uint8_t *data;
    int64_t n = parse_hex(hex, &data);
    if (n < 0) {
        fprintf(stderr, "asn1tool: invalid hex string\n");
        return 1;
    }
    void *v;
    ASN1Error err;
    int64_t used = asn1_per_decode(&v, t, data, (size_t)n, &err, aligned);
    // The input octets are released before the value is checked and printed, so nothing in v may
    // point into them.
    tvk_free(data);
    if (used < 0) {
        fprintf(stderr, "asn1tool: decoding error at bit %u (%s): %s\n", err.bit_pos, err.path,
                err.message);
        return 1;
    }
    // Octets left over after the value are only reported; the value is still printed and the
    // result stays 0.
    if (used < n)
        fprintf(stderr, "asn1tool: %lld octets after the value\n", (long long)(n - used));
    // A constraint violation is also just a warning here, so a message that breaks its constraints
    // can still be inspected. do_encode treats the same check as fatal.
    if (!asn1_check_constraints(t, v, &err))
        fprintf(stderr, "asn1tool: ASN.1 error %s: %s\n", err.path, err.message);
    char *text;
    ASN1JerOptions jo = {};
    jo.indent = compact ? 0 : 2;
    int64_t len = json ? asn1_jer_encode(&text, t, v, &jo) : asn1_gser_encode_default(&text, t, v);
    asn1_free_value(t, v);
    if (len < 0) {
        fprintf(stderr, "asn1tool: the value cannot be printed\n");
        return 1;
    }
    fwrite(text, 1, (size_t)len, stdout);
    // Text made by the ASN.1 library goes back through asn1_free, while buffers from this file's
    // own helpers use tvk_free.
    asn1_free(text);
    return 0;
}

// Decodes every line of standard input; a line that fails prints "error".
int
do_decode_lines(const ASN1Type *t, int aligned, bool json, bool compact)
{
    // The whole input is read before the first line is decoded, so results appear only after
    // standard input ends.
    size_t len;
    char *all = read_text("-", &len);
    int rc = 0;
    for (char *line = all; line < all + len;) {
        // Each newline is overwritten with a zero, so do_decode sees the line as a string of its
        // own. A last line without a newline ends at all + len, where read_text has already
        // reserved the terminator.
        char *end = static_cast<char *>(memchr(line, '\n', (size_t)(all + len - line)));
        if (!end)
            end = all + len;
        *end = 0;
        // Empty lines are skipped without output. A failed line does not stop the loop, but it
        // makes the final result 1.
        if (*line && do_decode(t, aligned, line, json, compact)) {
            printf("error\n");
            rc = 1;
        }
        // Flushing after each line keeps stdout in step with the messages on stderr when both go
        // to the same place.
        fflush(stdout);
        line = end + 1;
    }
    tvk_free(all);
    return rc;
}

// Runs text to value, constraint check, then PER, and prints the octets as one line of lowercase
// hex. Nothing reaches stdout unless every step succeeds.
int
do_encode(const ASN1Type *t, int aligned, const char *arg, bool json)
{
    size_t len;
    char *text = read_text(arg, &len);
    if (!text)
        return 1;
    void *v;
    ASN1Error err;
    // The alignment is also passed to the text parsers as a mode, so it matters before the PER
    // step as well.
    int mode = aligned ? ASN1_CONTAINED_APER : ASN1_CONTAINED_UPER;
    int64_t rc = json ? asn1_jer_decode_contained(&v, t, text, len, &err, mode)
                      : asn1_gser_decode_contained(&v, t, text, len, &err, mode);
    tvk_free(text);
    if (rc < 0) {
        fprintf(stderr, "asn1tool: line %u: %s\n", err.line, err.message);
        return 1;
    }
    // Unlike in do_decode, a violated constraint ends the run here, so no PER is produced from
    // such a value.
    if (!asn1_check_constraints(t, v, &err)) {
        fprintf(stderr, "asn1tool: ASN.1 error %s: %s\n", err.path, err.message);
        asn1_free_value(t, v);
        return 1;
    }
    uint8_t *out;
    int64_t n = asn1_per_encode(&out, t, v, &err, aligned);
    asn1_free_value(t, v);
    if (n < 0) {
        fprintf(stderr, "asn1tool: encoding error at bit %u (%s): %s\n", err.bit_pos, err.path,
                err.message);
        return 1;
    }
    for (int64_t i = 0; i < n; i++)
        printf("%02x", out[i]);
    printf("\n");
    asn1_free(out);
    return 0;
}

} // namespace

int
main(int argc, char **argv)
{
    bool json = false, compact = false;
    const char *args[5];
    int nargs = 0;
    // Options are matched by their exact spelling and may stand anywhere among the arguments.
    // Everything else is positional, so a text such as "-5" is kept as the value. A sixth
    // positional argument gives the usage message.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--json"))
            json = true;
        else if (!strcmp(argv[i], "--compact"))
            compact = true;
        else if (nargs < 5)
            args[nargs++] = argv[i];
        else
            return usage();
    }
    if (nargs != 5)
        return usage();
    bool decode = !strcmp(args[0], "decode");
    if (!decode && strcmp(args[0], "encode"))
        return usage();
    int aligned;
    if (!strcmp(args[1], "aper"))
        aligned = 1;
    else if (!strcmp(args[1], "uper"))
        aligned = 0;
    else
        return usage();
    const ASN1Type *t = find_type(args[2], args[3]);
    if (!t)
        return 2;
    // For decode, "-" has to be caught here, because do_decode would take it as hex text and
    // reject it. For encode, read_text handles "-" and reads all of standard input as a single
    // value.
    if (decode && !strcmp(args[4], "-"))
        return do_decode_lines(t, aligned, json, compact);
    return decode ? do_decode(t, aligned, args[4], json, compact)
                  : do_encode(t, aligned, args[4], json);
}
