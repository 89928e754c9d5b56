#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <array>

static constexpr char base64_alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to 6-bit value; 0x40 padding, 0x41 white space, 0xFF anything else.
static constexpr std::array<uint8_t, 256> base64_values = [] {
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = 0xFF;
    for (int i = 0; i < 64; i++)
        t[(uint8_t)base64_alphabet[i]] = (uint8_t)i;
    t['='] = 0x40;
    for (char c : {' ', '\t', '\r', '\n', '\v', '\f'})
        t[(uint8_t)c] = 0x41;
    return t;
}();

char *
tvk_base64_encode(const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (len > (SIZE_MAX - 1) / 4 * 3 - 3)
        return nullptr;
    char *out = static_cast<char *>(tvk_malloc((len + 2) / 3 * 4 + 1));
    if (!out)
        return nullptr;
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        *o++ = base64_alphabet[v >> 18];
        *o++ = base64_alphabet[(v >> 12) & 63];
        *o++ = base64_alphabet[(v >> 6) & 63];
        *o++ = base64_alphabet[v & 63];
    }
    if (i < len) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (i + 1 < len)
            v |= (uint32_t)p[i + 1] << 8;
        *o++ = base64_alphabet[v >> 18];
        *o++ = base64_alphabet[(v >> 12) & 63];
        *o++ = i + 1 < len ? base64_alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *o = '\0';
    return out;
}

uint8_t *
tvk_base64_decode(const char *text, size_t *len)
{
    if (len)
        *len = 0;
    // Count the significant characters first: the output size follows.
    size_t n = 0;
    const char *end = text;
    for (; *end; end++) {
        uint8_t v = base64_values[(uint8_t)*end];
        if (v == 0x40)
            break;
        if (v == 0xFF)
            return nullptr;
        if (v < 64)
            n++;
    }
    // Only more padding and white space may follow the first "=".
    for (const char *q = end; *q; q++) {
        uint8_t v = base64_values[(uint8_t)*q];
        if (v != 0x40 && v != 0x41)
            return nullptr;
    }
    if (n % 4 == 1)
        return nullptr;
    size_t out_len = n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0);
    uint8_t *out = static_cast<uint8_t *>(tvk_malloc(out_len + 1));
    if (!out)
        return nullptr;
    uint32_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (const char *q = text; q != end; q++) {
        uint8_t v = base64_values[(uint8_t)*q];
        if (v >= 64)
            continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = (uint8_t)(acc >> bits);
        }
    }
    out[o] = 0;
    if (len)
        *len = o;
    return out;
}

static int
hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int
tvk_hex_decode(uint8_t *out, int n, const char *text)
{
    if (n < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        int hi = hex_value(text[2 * i]);
        if (hi < 0)
            return -1;
        int lo = hex_value(text[2 * i + 1]);
        if (lo < 0)
            return -1;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return n;
}

char *
tvk_hex_encode(char *out, const void *data, size_t len, int upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * len] = '\0';
    return out;
}

static constexpr std::array<uint32_t, 256> crc32_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}();

uint32_t
tvk_crc32(const void *data, size_t len)
{
    if (len < 1)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++)
        crc = (crc << 8) ^ crc32_table[(crc >> 24) ^ p[i]];
    return crc ^ 0xFFFFFFFFu;
}
