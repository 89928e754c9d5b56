#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <stdio.h>
#include <string.h>

char *
tvk_strdup(const char *s)
{
    return static_cast<char *>(tvk_memdup(s, strlen(s) + 1));
}

void *
tvk_memdup(const void *data, size_t len)
{
    void *p = tvk_malloc(len);
    if (p && len)
        memcpy(p, data, len);
    return p;
}

int
tvk_strcpy_bounded(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return (unsigned char)src[0];
    size_t i = 0;
    for (; i + 1 < size && src[i]; i++)
        dst[i] = src[i];
    dst[i] = '\0';
    return (unsigned char)src[i];
}

int
tvk_strcat_bounded(char *dst, size_t size, const char *src)
{
    size_t len = strnlen(dst, size);
    if (len >= size)
        return (unsigned char)src[0];
    return tvk_strcpy_bounded(dst + len, size - len, src);
}

int
tvk_strstart(const char *str, const char *prefix, const char **rest)
{
    while (*prefix) {
        if (*prefix != *str)
            return 0;
        prefix++;
        str++;
    }
    if (rest)
        *rest = str;
    return 1;
}

void
tvk_strcat_pos(char *buf, size_t size, size_t *pos, const char *text)
{
    size_t p = *pos;
    if (p >= size)
        return;
    size_t n = strnlen(text, size - p - 1);
    memcpy(buf + p, text, n);
    buf[p + n] = '\0';
    *pos = p + n;
}

void
tvk_snprintf_pos(char *buf, size_t size, size_t *pos, const char *fmt, ...)
{
    size_t p = *pos;
    if (p >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + p, size - p, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[p] = '\0';
        return;
    }
    size_t room = size - p - 1;
    *pos = p + ((size_t)n < room ? (size_t)n : room);
}

int
tvk_path_relative(char *out, size_t size, const char *base, const char *path)
{
    if (size == 0)
        return -1;
    out[0] = '\0';
    if (path[0] != '/') {
        const char *slash = strrchr(base, '/');
        if (slash) {
            size_t dir = (size_t)(slash - base) + 1;
            if (dir >= size) {
                memcpy(out, base, size - 1);
                out[size - 1] = '\0';
                return -1;
            }
            memcpy(out, base, dir);
            out[dir] = '\0';
        }
    }
    return tvk_strcat_bounded(out, size, path) == 0 ? 0 : -1;
}

char *
tvk_vasprintf(const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return nullptr;
    char *s = static_cast<char *>(tvk_malloc((size_t)n + 1));
    if (s)
        vsnprintf(s, (size_t)n + 1, fmt, ap);
    return s;
}

char *
tvk_asprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = tvk_vasprintf(fmt, ap);
    va_end(ap);
    return s;
}

int
tvk_utf8_encode(uint8_t *out, int32_t c)
{
    if (c < 0)
        return 0;
    uint32_t u = (uint32_t)c;
    if (u < 0x80) {
        out[0] = (uint8_t)u;
        return 1;
    }
    // Number of bytes and the lead byte's marker bits (RFC 2279).
    int n;
    uint8_t lead;
    if (u < 0x800) {
        n = 2;
        lead = 0xC0;
    } else if (u < 0x10000) {
        n = 3;
        lead = 0xE0;
    } else if (u < 0x200000) {
        n = 4;
        lead = 0xF0;
    } else if (u < 0x4000000) {
        n = 5;
        lead = 0xF8;
    } else {
        n = 6;
        lead = 0xFC;
    }
    for (int i = n - 1; i > 0; i--) {
        out[i] = (uint8_t)(0x80 | (u & 0x3F));
        u >>= 6;
    }
    out[0] = (uint8_t)(lead | u);
    return n;
}
