#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <stdio.h>
#include <string.h>

void
tvk_buf_init_empty(TvkBuf *b)
{
    b->data = nullptr;
    b->capacity = 0;
    b->len = 0;
}

int
tvk_buf_init(TvkBuf *b, uint32_t capacity)
{
    tvk_buf_init_empty(b);
    if (capacity == 0)
        return 0;
    b->data = static_cast<uint8_t *>(tvk_malloc(capacity));
    if (!b->data)
        return -1;
    b->capacity = capacity;
    return 0;
}

void
tvk_buf_free(TvkBuf *b)
{
    tvk_free(b->data);
    tvk_buf_init_empty(b);
}

int
tvk_buf_grow(TvkBuf *b, uint32_t n)
{
    uint64_t cap = b->capacity < 512 ? 512 : (uint64_t)b->capacity * 3 / 2;
    if (cap < n)
        cap = n;
    if (cap > UINT32_MAX)
        cap = UINT32_MAX;
    if (cap <= b->capacity)
        return 0;
    uint8_t *p = static_cast<uint8_t *>(tvk_realloc(b->data, cap));
    if (!p)
        return -1;
    b->data = p;
    b->capacity = (uint32_t)cap;
    return 0;
}

// Room for @p extra more bytes after the length.
static int
buf_reserve(TvkBuf *b, size_t extra)
{
    uint64_t need = (uint64_t)b->len + extra;
    if (need > UINT32_MAX)
        return -1;
    if (need <= b->capacity)
        return 0;
    return tvk_buf_grow(b, (uint32_t)need);
}

int
tvk_buf_append(TvkBuf *b, const void *data, size_t len)
{
    if (len < 1)
        return 0;
    if (buf_reserve(b, len) < 0)
        return -1;
    memcpy(b->data + b->len, data, len);
    b->len += (uint32_t)len;
    return 0;
}

int
tvk_buf_puts(TvkBuf *b, const char *s)
{
    return tvk_buf_append(b, s, strlen(s));
}

int
tvk_buf_vprintf(TvkBuf *b, const char *fmt, va_list ap)
{
    if (buf_reserve(b, 128) < 0)
        return -1;
    va_list ap2;
    va_copy(ap2, ap);
    size_t room = b->capacity - b->len;
    int n = vsnprintf(reinterpret_cast<char *>(b->data + b->len), room, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return -1;
    if ((size_t)n >= room) {
        if (buf_reserve(b, (size_t)n + 1) < 0) {
            b->data[b->len] = '\0';
            return -1;
        }
        vsnprintf(reinterpret_cast<char *>(b->data + b->len), (size_t)n + 1, fmt, ap);
    }
    b->len += (uint32_t)n;
    return n;
}

int
tvk_buf_printf(TvkBuf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = tvk_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

int
tvk_buf_putc(TvkBuf *b, int c)
{
    if (b->len >= INT32_MAX || buf_reserve(b, 1) < 0)
        return -1;
    b->data[b->len] = (uint8_t)c;
    return (int)b->len++;
}

void
tvk_buf_consume(TvkBuf *b, size_t n)
{
    if (n >= b->len) {
        b->len = 0;
        return;
    }
    memmove(b->data, b->data + n, b->len - n);
    b->len -= (uint32_t)n;
}

size_t
tvk_buf_take_line(TvkBuf *b)
{
    if (b->len == 0)
        return 0;
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(b->data, '\n', b->len));
    if (!nl)
        return 0;
    size_t n = (size_t)(nl - b->data) + 1;
    tvk_buf_consume(b, n);
    return n;
}

uint8_t *
tvk_buf_detach(TvkBuf *b, size_t *len)
{
    uint8_t *p = b->data;
    if (len)
        *len = b->len;
    tvk_buf_init_empty(b);
    return p;
}

char *
tvk_buf_detach_str(TvkBuf *b, size_t *len)
{
    if (b->len >= b->capacity) {
        if (buf_reserve(b, 1) < 0)
            return nullptr;
    }
    b->data[b->len] = '\0';
    return reinterpret_cast<char *>(tvk_buf_detach(b, len));
}

int
tvk_array_grow(void **array, size_t elem_size, int *capacity, int needed, int zero)
{
    int cap = *capacity;
    if (needed <= cap)
        return 0;
    int64_t ncap = cap == 0 ? 4 : (int64_t)cap + cap / 2;
    if (ncap < needed)
        ncap = needed;
    if (ncap > INT32_MAX)
        ncap = INT32_MAX;
    if (elem_size != 0 && (uint64_t)ncap > SIZE_MAX / elem_size)
        return -1;
    char *p = static_cast<char *>(tvk_realloc(*array, (size_t)ncap * elem_size));
    if (!p)
        return -1;
    if (zero)
        memset(p + (size_t)cap * elem_size, 0, (size_t)(ncap - cap) * elem_size);
    *array = p;
    *capacity = (int)ncap;
    return 0;
}
