// The trace text of an EAP packet: message name, identifier, AKA and AKA'
// attributes, EAP-5G contents. Every read is checked against the packet;
// a fault is a line of the text and never stops the printer.
#include "eap_internal.h"

#include "libcutils/alloc.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

/// A growing text; the first line is not indented, the others by @p indent.
struct Text {
    char *buf = nullptr;
    size_t len = 0, size = 0;
    int indent = 0;
    bool failed = false;

    void reserve(size_t extra)
    {
        if (failed || len + extra + 1 <= size)
            return;
        size_t n = size ? size : 256;
        while (n < len + extra + 1)
            n *= 2;
        char *b = static_cast<char *>(tvk_realloc(buf, n));
        if (!b) {
            failed = true;
            return;
        }
        buf = b;
        size = n;
    }
    void raw(const char *s, size_t n)
    {
        reserve(n);
        if (failed)
            return;
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
    /// One line (the format ends with "\n").
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len > 0)
            for (int i = 0; i < indent; i++)
                raw(" ", 1);
        va_list ap;
        va_start(ap, fmt);
        char small[256];
        const int n = vsnprintf(small, sizeof small, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        if ((size_t)n < sizeof small) {
            raw(small, (size_t)n);
            return;
        }
        reserve((size_t)n);
        if (failed)
            return;
        va_start(ap, fmt);
        vsnprintf(buf + len, (size_t)n + 1, fmt, ap);
        va_end(ap);
        len += (size_t)n;
    }
    /// A line of a head, @p n octets in lower-case hex and a tail.
    void hex_line(const char *head, const uint8_t *p, int n, const char *tail)
    {
        line("%s", head);
        static const char digits[] = "0123456789abcdef";
        reserve(2 * (size_t)(n > 0 ? n : 0) + strlen(tail));
        if (failed)
            return;
        for (int i = 0; i < n; i++) {
            buf[len++] = digits[p[i] >> 4];
            buf[len++] = digits[p[i] & 15];
        }
        buf[len] = 0;
        raw(tail, strlen(tail));
    }
};

void
print_attrs(Text &t, const uint8_t *p, int len)
{
    if (len < 8) {
        t.line("Invalid message\n");
        return;
    }
    int at = 8;
    while (at < len) {
        if (len - at < 2 || p[at + 1] == 0 || p[at + 1] * 4 > len - at)
            break;
        const int alen = p[at + 1] * 4;
        const EapAttrDesc *a = eap_attr_find(p[at]);
        if (a)
            t.line("%s:\n", a->name);
        else
            t.line("Attribute type unknown: %d\n", p[at]);
        if (alen < 1021)
            t.hex_line("  ", p + at, alen, "\n");
        at += alen;
    }
    if (at < len)
        t.line("Invalid message\n");
}

void
print_an_value(Text &t, int type, const uint8_t *v, int n)
{
    switch (type) {
    case 1:
        t.hex_line("  GUAMI: ", v, n, "\n");
        break;
    case 2:
        t.hex_line("  selected PLMN ID: ", v, n, "\n");
        break;
    case 3:
        t.hex_line("  requested NSSAI: ", v, n, "\n");
        break;
    case 4:
        t.hex_line("  establishment cause: ", v, n, "\n");
        break;
    case 5:
        t.hex_line("  nid: ", v, n, "\n");
        break;
    default:
        t.line("  AN type %d\n", type);
        break;
    }
}

/// The expanded-type data @p d of @p n octets (after the type octet).
void
print_expanded(Text &t, int code, const uint8_t *d, int n)
{
    if (n < 9) {
        t.line("Invalid message\n");
        return;
    }
    t.hex_line("Vendor-Id: ", d, 3, "\n");
    t.line("Vendor-Type: %08X\n",
           (unsigned)((uint32_t)d[3] << 24 | (uint32_t)d[4] << 16 | (uint32_t)d[5] << 8 | d[6]));
    t.line("Message-Id: %d\n", d[7]);
    t.line("Spare: %d\n", d[8]);
    if (d[7] == EAP_5G_START || d[7] == EAP_5G_STOP)
        return;
    if (d[7] != EAP_5G_NAS) {
        t.line("Unknown 5G message\n");
        return;
    }
    int at = 9;
    if (code == EAP_CODE_RESPONSE) {
        if (n - at < 2) {
            t.line("Invalid message length\n");
            return;
        }
        const int an_len = d[at] << 8 | d[at + 1];
        at += 2;
        if (an_len > n - at) {
            t.line("Invalid message length\n");
            return;
        }
        t.line("AN-parameters length: %d\n", an_len);
        t.line("AN-parameters:\n");
        const int end = at + an_len;
        if (an_len == 1 || an_len == 2) {
            t.line("  Invalid AN length\n");
            at = end;
        }
        while (at < end) {
            if (end - at < 2 || d[at + 1] > end - at - 2) {
                t.line("  Invalid AN length\n");
                return;
            }
            print_an_value(t, d[at], d + at + 2, d[at + 1]);
            at += 2 + d[at + 1];
        }
    }
    if (n - at < 2 || (d[at] << 8 | d[at + 1]) > n - at - 2) {
        t.line("Invalid message length\n");
        return;
    }
    const int pdu_len = d[at] << 8 | d[at + 1];
    t.line("NAS-PDU length: %d\n", pdu_len);
    t.hex_line("NAS-PDU: ", d + at + 2, pdu_len, "\n");
}

} // namespace

char *
eap_msg_to_text(const uint8_t *p, int len, int indent)
{
    Text t;
    t.indent = indent;
    if (!p || len < 0)
        len = 0;
    const int code = len > 0 ? p[0] : 0;
    const int id = len > 1 ? p[1] : 255;
    const int field = len > 3 ? (p[2] << 8 | p[3]) : 65535;
    const EapMsgDesc *d = nullptr;
    if (field != len) {
        t.line("Length incorrect %d %d\n", field, len);
    } else if (code == EAP_CODE_SUCCESS || code == EAP_CODE_FAILURE) {
        if (len != 4)
            t.line("Length incorrect\n");
        else
            d = eap_msg_desc_find(code, 0, 0);
    } else if ((code == EAP_CODE_REQUEST || code == EAP_CODE_RESPONSE) && len >= 5) {
        const int type = p[4];
        const bool aka = type == EAP_TYPE_AKA || type == EAP_TYPE_AKA_PRIME;
        if (!aka || len >= 6)
            d = eap_msg_desc_find(code, type, aka ? p[5] : 0);
    }
    if (d) {
        t.line("Type: %s\n", d->name);
        t.line("Identifier: %d\n", id);
        if (d->type == EAP_TYPE_AKA || d->type == EAP_TYPE_AKA_PRIME)
            print_attrs(t, p, len);
        else if (d->type == EAP_TYPE_EXPANDED)
            print_expanded(t, code, p + 5, len - 5);
        else if (d->type && len > 5)
            t.hex_line("Data: ", p + 5, len - 5 < 1020 ? len - 5 : 1020, "\n");
    } else if (field == len && !(code == EAP_CODE_SUCCESS || code == EAP_CODE_FAILURE)) {
        t.line("Unknown message\n");
    }
    if (t.failed) {
        tvk_free(t.buf);
        return nullptr;
    }
    if (!t.buf) {
        t.buf = static_cast<char *>(tvk_malloc(1));
        if (t.buf)
            t.buf[0] = 0;
    }
    return t.buf;
}
