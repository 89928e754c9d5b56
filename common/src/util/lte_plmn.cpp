// PLMN identities, BCD digit strings, DNS names and short number forms.
#include "common/lte_util.h"
#include "libcutils/alloc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char lte_hex_digits[] = "0123456789ABCDEF";

int
lte_parse_plmn(uint8_t plmn[3], const char *text)
{
    size_t n = strlen(text);
    if (n != 5 && n != 6)
        return -1;
    uint8_t d[6];
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        d[i] = (uint8_t)(text[i] - '0');
    }
    if (n == 5)
        d[5] = 0xf;
    plmn[0] = (uint8_t)(d[0] << 4 | d[1]);
    plmn[1] = (uint8_t)(d[2] << 4 | d[3]);
    plmn[2] = (uint8_t)(d[4] << 4 | d[5]);
    return 0;
}

char *
lte_plmn_to_str(char *buf, const uint8_t plmn[3])
{
    int n = 0;
    for (int i = 0; i < 6; i++) {
        int nib = (plmn[i / 2] >> (i & 1 ? 0 : 4)) & 0xf;
        if (i == 5 && nib == 0xf)
            break;
        buf[n++] = lte_hex_digits[nib];
    }
    buf[n] = '\0';
    return buf;
}

void
lte_plmn_to_mcc_mnc(char *mcc, char *mnc, const uint8_t plmn[3])
{
    mcc[0] = lte_hex_digits[plmn[0] >> 4];
    mcc[1] = lte_hex_digits[plmn[0] & 0xf];
    mcc[2] = lte_hex_digits[plmn[1] >> 4];
    mcc[3] = '\0';
    mnc[0] = lte_hex_digits[plmn[1] & 0xf];
    mnc[1] = lte_hex_digits[plmn[2] >> 4];
    mnc[2] = (plmn[2] & 0xf) == 0xf ? ' ' : lte_hex_digits[plmn[2] & 0xf];
    mnc[3] = '\0';
}

int
lte_bcd_to_digits(char *buf, const uint8_t *bytes, int n, int odd_start, int strict)
{
    int first = odd_start ? 1 : 0;
    for (int i = 0; i < n; i++) {
        int d = first + i;
        int nib = (bytes[d / 2] >> (d & 1 ? 4 : 0)) & 0xf;
        if (nib > 9) {
            if (strict) {
                buf[i] = '\0';
                return -1;
            }
            buf[i] = '?';
        } else {
            buf[i] = (char)('0' + nib);
        }
    }
    buf[n > 0 ? n : 0] = '\0';
    return 0;
}

int
lte_digits_to_bcd(const char *text, uint8_t **buf)
{
    size_t n = strlen(text);
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9')
            return -1;
    int octets = (int)((n + 1) / 2);
    uint8_t *out = *buf;
    if (!out) {
        out = static_cast<uint8_t *>(tvk_malloc(octets ? (size_t)octets : 1));
        if (!out)
            return -1;
        *buf = out;
    }
    for (int i = 0; i < octets; i++) {
        uint8_t lo = (uint8_t)(text[2 * i] - '0');
        uint8_t hi = (size_t)(2 * i + 1) < n ? (uint8_t)(text[2 * i + 1] - '0') : 0xf;
        out[i] = (uint8_t)(lo | hi << 4);
    }
    return octets;
}

char *
lte_digits_to_str(char *buf, const uint8_t *digits, int n)
{
    for (int i = 0; i < n; i++)
        buf[i] = (char)('0' + digits[i]);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

int
lte_imsi_mod(const char *text)
{
    int64_t r = 0;
    for (; *text; text++)
        r = ((r * 10 + (*text - '0')) % 16384 + 16384) % 16384;
    return (int)r;
}

char *
lte_decode_dns_name(const uint8_t *bytes, size_t len)
{
    // The text is never longer than the input (a length byte becomes at
    // most one '.').
    char *s = static_cast<char *>(tvk_malloc(len + 1));
    if (!s)
        return NULL;
    size_t pos = 0, out = 0;
    while (pos < len) {
        size_t l = bytes[pos++];
        if (l > len - pos) {
            tvk_free(s);
            return NULL;
        }
        if (out > 0)
            s[out++] = '.';
        memcpy(s + out, bytes + pos, l);
        out += l;
        pos += l;
    }
    s[out] = '\0';
    return s;
}

int
lte_encode_dns_name(uint8_t *out, const char *name)
{
    size_t n = 0;
    const char *p = name;
    if (!*p)
        return 0;
    for (;;) {
        const char *dot = strchr(p, '.');
        size_t l = dot ? (size_t)(dot - p) : strlen(p);
        if (l == 0 || l > 63)
            return -1;
        out[n++] = (uint8_t)l;
        memcpy(out + n, p, l);
        n += l;
        if (!dot)
            break;
        p = dot + 1;
    }
    return (int)n;
}

// value / unit with three significant digits, truncated (not rounded).
static void
lte_format_unit(char *buf, size_t size, int64_t v, int64_t u, char suffix)
{
    int64_t whole = v / u;
    if (v < 10 * u)
        snprintf(buf, size, "%ld.%02ld%c", (long)whole, (long)((v % u) * 100 / u), suffix);
    else if (v < 100 * u)
        snprintf(buf, size, "%ld.%ld%c", (long)whole, (long)((v % u) * 10 / u), suffix);
    else
        snprintf(buf, size, "%ld%c", (long)whole, suffix);
}

char *
lte_format_number_si(char *buf, size_t size, int64_t value)
{
    static const struct {
        int64_t unit;
        char suffix;
    } units[] = {{1000, 'k'}, {1000000, 'M'}, {1000000000, 'G'}, {1000000000000, 'T'}};
    if (value < 1000) {
        snprintf(buf, size, "%ld", (long)value);
        return buf;
    }
    for (const auto &u : units) {
        if (value / 1000 < u.unit) {
            lte_format_unit(buf, size, value, u.unit, u.suffix);
            return buf;
        }
    }
    snprintf(buf, size, "%ldT", (long)(value / 1000000000000));
    return buf;
}

int
lte_is_235_smooth(uint64_t n)
{
    if (n == 0)
        return 0;
    static const uint64_t factors[] = {2, 3, 5};
    for (uint64_t f : factors)
        while (n % f == 0)
            n /= f;
    return n == 1;
}
