#include "libcutils/alloc.h"

#include <stdlib.h>
#include <string.h>

// The mode is written once on the main thread before any other thread exists.
static int tvk_alloc_mode_value = TVK_ALLOC_LIBC;

int
tvk_alloc_mode(void)
{
    return tvk_alloc_mode_value;
}

void *
tvk_malloc(size_t size)
{
    if (tvk_alloc_mode_value == TVK_ALLOC_LIBC)
        return malloc(size);
    return nullptr;
}

void *
tvk_mallocz(size_t size)
{
    void *p = tvk_malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

void *
tvk_realloc(void *ptr, size_t size)
{
    if (tvk_alloc_mode_value == TVK_ALLOC_LIBC)
        return realloc(ptr, size);
    return nullptr;
}

void
tvk_free(void *ptr)
{
    if (tvk_alloc_mode_value == TVK_ALLOC_LIBC)
        free(ptr);
}

const char *
tvk_alloc_option_help(void)
{
    return "select memory allocator: libc, tvk (default=tvk)";
}

void
tvk_alloc_print_stats(void)
{
}
