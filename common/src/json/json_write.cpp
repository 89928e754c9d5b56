// JSON writer: number formatting, string escaping, compact, indented and
// used-only sorted text.
#include "common/json_write.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

char *
json_format_number(char *out, double d)
{
    if (isnan(d)) {
        strcpy(out, "NaN");
        return out;
    }
    if (isinf(d)) {
        strcpy(out, d < 0 ? "-Infinity" : "Infinity");
        return out;
    }
    if (d == 0) {
        strcpy(out, "0");
        return out;
    }
    // Integers below 2^53 are exact and print as their digits.
    if (fabs(d) < 9007199254740992.0 && d == trunc(d)) {
        snprintf(out, 32, "%.0f", d);
        return out;
    }
    // Fewest significant digits that read back to the same double.
    char e[40];
    for (int p = 1; p <= 17; p++) {
        snprintf(e, sizeof(e), "%.*e", p - 1, d);
        if (strtod(e, NULL) == d)
            break;
    }
    // e holds [-]D[.DDD]e(+|-)X
    const char *s = e;
    int neg = 0;
    if (*s == '-') {
        neg = 1;
        s++;
    }
    char digits[24];
    int k = 0;
    for (; *s && *s != 'e'; s++) {
        if (*s != '.')
            digits[k++] = *s;
    }
    int n = atoi(s + 1) + 1; // decimal point position relative to the first digit
    while (k > 1 && digits[k - 1] == '0')
        k--;
    char *o = out;
    if (neg)
        *o++ = '-';
    if (n >= 1 && n <= 21) {
        if (k <= n) {
            memcpy(o, digits, (size_t)k);
            o += k;
            for (int i = k; i < n; i++)
                *o++ = '0';
        } else {
            memcpy(o, digits, (size_t)n);
            o += n;
            *o++ = '.';
            memcpy(o, digits + n, (size_t)(k - n));
            o += k - n;
        }
        *o = '\0';
    } else if (n >= -5 && n <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -n; i++)
            *o++ = '0';
        memcpy(o, digits, (size_t)k);
        o += k;
        *o = '\0';
    } else {
        *o++ = digits[0];
        if (k > 1) {
            *o++ = '.';
            memcpy(o, digits + 1, (size_t)(k - 1));
            o += k - 1;
        }
        snprintf(o, (size_t)(out + 32 - o), "e%c%d", n - 1 < 0 ? '-' : '+', abs(n - 1));
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at @p s (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
static size_t
utf8_sequence(const unsigned char *s, size_t left)
{
    const unsigned char c = s[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (left < n || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t k = 2; k < n; k++) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
    }
    return n;
}

void
json_write_escaped(TvkBuf *b, const char *s, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    tvk_buf_putc(b, '"');
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 32 && c < 0x80 && c != '"' && c != '\\')
            continue;
        if (c >= 0x80) {
            // Well-formed UTF-8 passes through; any other byte becomes the
            // replacement character, so that the text stays valid UTF-8
            // (receivers of WebSocket text frames must refuse anything else).
            const size_t n = utf8_sequence(reinterpret_cast<const unsigned char *>(s) + i, len - i);
            if (n) {
                i += n - 1;
                continue;
            }
            tvk_buf_append(b, s + start, i - start);
            start = i + 1;
            tvk_buf_append(b, "\xEF\xBF\xBD", 3); // U+FFFD in UTF-8
            continue;
        }
        tvk_buf_append(b, s + start, i - start);
        start = i + 1;
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        size_t n = 2;
        switch (c) {
        case '"':
        case '\\':
            esc[1] = (char)c;
            break;
        case '\b':
            esc[1] = 'b';
            break;
        case '\t':
            esc[1] = 't';
            break;
        case '\n':
            esc[1] = 'n';
            break;
        case '\f':
            esc[1] = 'f';
            break;
        case '\r':
            esc[1] = 'r';
            break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 15];
            n = 6;
            break;
        }
        tvk_buf_append(b, esc, n);
    }
    tvk_buf_append(b, s + start, len - start);
    tvk_buf_putc(b, '"');
}

static void
json_write_blanks(TvkBuf *b, int n)
{
    static const char blanks[] = "                                ";
    while (n > 0) {
        int k = n < 32 ? n : 32;
        tvk_buf_append(b, blanks, (size_t)k);
        n -= k;
    }
}

static int
json_is_identifier(const char *s)
{
    auto first = [](char c) {
        return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    if (!first(*s))
        return 0;
    for (s++; *s; s++) {
        if (!first(*s) && !(*s >= '0' && *s <= '9'))
            return 0;
    }
    return 1;
}

static void
json_write_number(TvkBuf *b, const JSONValue *v, const JSONWriteOptions *o)
{
    double d = v->u.number;
    if (!o->strict && (v->flags & (JSON_FLAG_HEX | JSON_FLAG_OCTAL)) && d >= 0 &&
        d <= 9007199254740991.0 && d == trunc(d)) {
        if (v->flags & JSON_FLAG_HEX)
            tvk_buf_printf(b, "0x%lx", (unsigned long)d);
        else
            tvk_buf_printf(b, "0%lo", (unsigned long)d);
        return;
    }
    if (o->strict && !isfinite(d)) {
        tvk_buf_puts(b, "null");
        return;
    }
    char t[32];
    tvk_buf_puts(b, json_format_number(t, d));
}

void
json_write_value(TvkBuf *b, const JSONValue *v, int d, const JSONWriteOptions *o)
{
    const int i = o->indent, base = o->base_indent;
    switch (v->type) {
    case JSON_TYPE_NUMBER:
        json_write_number(b, v, o);
        break;
    case JSON_TYPE_STRING:
        json_write_escaped(b, v->u.string.str, (size_t)v->u.string.len);
        break;
    case JSON_TYPE_BOOL:
        tvk_buf_puts(b, v->u.boolean ? "true" : "false");
        break;
    case JSON_TYPE_NULL:
        tvk_buf_puts(b, "null");
        break;
    case JSON_TYPE_COMPLEX: {
        if (o->strict) {
            tvk_buf_puts(b, "null");
            break;
        }
        char re[32], im[32];
        json_format_number(re, (double)v->u.complex.re);
        json_format_number(im, (double)v->u.complex.im);
        tvk_buf_printf(b, "%s%s%s*I", re, im[0] == '-' ? "" : "+", im);
        break;
    }
    case JSON_TYPE_OBJECT: {
        const auto &obj = v->u.object;
        tvk_buf_putc(b, '{');
        if (obj.count == 0) {
            tvk_buf_putc(b, '}');
            break;
        }
        if (i > 0)
            tvk_buf_putc(b, '\n');
        for (int k = 0; k < obj.count; k++) {
            const JSONValue *m = obj.members[k].value;
            if (o->used_only && (m->flags & (JSON_FLAG_USED | JSON_FLAG_HIDDEN |
                                             JSON_FLAG_LINKED)) != JSON_FLAG_USED)
                continue;
            const char *name = obj.members[k].name;
            json_write_blanks(b, (d + 1) * i + base);
            if (!o->strict && json_is_identifier(name))
                tvk_buf_puts(b, name);
            else
                json_write_escaped(b, name, strlen(name));
            tvk_buf_putc(b, ':');
            if (i > 0)
                tvk_buf_putc(b, ' ');
            json_write_value(b, m, d + 1, o);
            if (k != obj.count - 1)
                tvk_buf_putc(b, ',');
            if (i > 0)
                tvk_buf_putc(b, '\n');
        }
        json_write_blanks(b, d * i + base);
        tvk_buf_putc(b, '}');
        break;
    }
    case JSON_TYPE_ARRAY: {
        const auto &arr = v->u.array;
        int nested = 0;
        for (int k = 0; k < arr.count && !nested; k++) {
            JSONType t = arr.elems[k]->type;
            nested = t == JSON_TYPE_OBJECT || t == JSON_TYPE_ARRAY;
        }
        tvk_buf_putc(b, '[');
        if (!nested) {
            for (int k = 0; k < arr.count; k++) {
                if (k) {
                    tvk_buf_putc(b, ',');
                    if (i > 0)
                        tvk_buf_putc(b, ' ');
                }
                json_write_value(b, arr.elems[k], d + 1, o);
            }
        } else {
            if (i > 0)
                tvk_buf_putc(b, '\n');
            for (int k = 0; k < arr.count; k++) {
                json_write_blanks(b, (d + 1) * i + base);
                json_write_value(b, arr.elems[k], d + 1, o);
                if (k != arr.count - 1)
                    tvk_buf_putc(b, ',');
                if (i > 0)
                    tvk_buf_putc(b, '\n');
            }
            json_write_blanks(b, d * i + base);
        }
        tvk_buf_putc(b, ']');
        break;
    }
    default:
        tvk_assert_fail("invalid JSON type", __FILE__, __LINE__, __func__);
    }
}

void
json_write_options_init(JSONWriteOptions *o)
{
    o->indent = 4;
    o->base_indent = 0;
    o->strict = 1;
    o->used_only = 0;
    o->sort = 0;
}

void
json_write_compact(const JSONValue *v, TvkBuf *b)
{
    if (!v)
        return;
    JSONWriteOptions o;
    json_write_options_init(&o);
    o.indent = 0;
    json_write_value(b, v, 0, &o);
}

void
json_write_indented(const JSONValue *v, TvkBuf *b, const JSONWriteOptions *o)
{
    if (!v)
        return;
    json_write_blanks(b, o->base_indent);
    json_write_value(b, v, 0, o);
}

// Stable merge sort of member slots by name, case-insensitively.
static void
json_sort_slots(JSONMember *m, JSONMember *tmp, int n)
{
    if (n < 2)
        return;
    int h = n / 2;
    json_sort_slots(m, tmp, h);
    json_sort_slots(m + h, tmp, n - h);
    if (strcasecmp(m[h - 1].name, m[h].name) <= 0)
        return;
    memcpy(tmp, m, sizeof(JSONMember) * (size_t)n);
    int a = 0, c = h, k = 0;
    while (a < h && c < n)
        m[k++] = strcasecmp(tmp[c].name, tmp[a].name) < 0 ? tmp[c++] : tmp[a++];
    while (a < h)
        m[k++] = tmp[a++];
    while (c < n)
        m[k++] = tmp[c++];
}

void
json_sort_members(JSONValue *v)
{
    if (!v || (v->flags & JSON_FLAG_UNSORTED))
        return;
    if (v->type == JSON_TYPE_OBJECT) {
        auto &obj = v->u.object;
        if (obj.count > 1) {
            JSONMember *tmp = tvk_new_array<JSONMember>((size_t)obj.count);
            TVK_ASSERT(tmp != NULL);
            json_sort_slots(obj.members, tmp, obj.count);
            tvk_free(tmp);
        }
        for (int k = 0; k < obj.count; k++)
            json_sort_members(obj.members[k].value);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int k = 0; k < v->u.array.count; k++)
            json_sort_members(v->u.array.elems[k]);
    }
}

char *
json_to_text(JSONValue *v, size_t *len, int indent, int strict, int used_only, int sort)
{
    if (len)
        *len = 0;
    if (!v)
        return NULL;
    if (sort)
        json_sort_members(v);
    JSONWriteOptions o = {indent, 0, (uint8_t)(strict != 0), (uint8_t)(used_only != 0),
                          (uint8_t)(sort != 0)};
    TvkBuf b;
    tvk_buf_init_empty(&b);
    json_write_value(&b, v, 0, &o);
    return tvk_buf_detach_str(&b, len);
}

char *
json_to_string(JSONValue *v, size_t *len)
{
    return json_to_text(v, len, 0, 1, 0, 0);
}

char *
json_to_string_used_sorted(JSONValue *v, size_t *len)
{
    return json_to_text(v, len, 0, 0, 1, 1);
}

char *
json_to_string_pretty(JSONValue *v, size_t *len)
{
    return json_to_text(v, len, 4, 1, 0, 0);
}

size_t
json_text_size(const JSONValue *v)
{
    switch (v->type) {
    case JSON_TYPE_STRING:
        return (size_t)v->u.string.len + 2;
    case JSON_TYPE_BOOL:
        return v->u.boolean ? 4 : 5;
    case JSON_TYPE_NULL:
        return 4;
    case JSON_TYPE_NUMBER:
    case JSON_TYPE_COMPLEX:
        return 2;
    case JSON_TYPE_OBJECT: {
        size_t n = (size_t)v->u.object.count + 1;
        for (int k = 0; k < v->u.object.count; k++)
            n += json_text_size(v->u.object.members[k].value) +
                 strlen(v->u.object.members[k].name) + 3;
        return n;
    }
    case JSON_TYPE_ARRAY: {
        size_t n = (size_t)v->u.array.count + 1;
        for (int k = 0; k < v->u.array.count; k++)
            n += json_text_size(v->u.array.elems[k]);
        return n;
    }
    }
    tvk_assert_fail("invalid JSON type", __FILE__, __LINE__, __func__);
}
