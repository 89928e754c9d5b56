/// The allocation functions of the whole program.
///
/// One front end over two back ends: the C library's allocator and the
/// process heap. The back end is chosen once, by tvk_alloc_option_parse(),
/// before anything else is allocated. Every block is aligned to at least 16
/// bytes. All functions may be called from any thread.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <new>
#include <type_traits>
extern "C" {
#endif

/// Allocator modes.
enum {
    TVK_ALLOC_LIBC = 0, ///< malloc, free, realloc of the C library
    TVK_ALLOC_TVK = 1,  ///< the process heap
};

/// Takes the allocator option of the command line and initialises the
/// runtime library (thread registry, CPU discovery, main-thread stack).
/// @param[in] prog program name for the thread registry
/// @param[in] argc, argv the whole command line (not modified; optind is reset to 1)
/// @param[in] optstring the program's full getopt option string
/// @param[in] letter the allocator option letter
/// @return 0, or -1 after printing the reason (bad value, heap creation failure)
int tvk_alloc_option_parse(const char *prog, int argc, char **argv, const char *optstring,
                           int letter);

/// Help text of the allocator option, for the usage printer.
const char *tvk_alloc_option_help(void);

/// The allocator mode in force (TVK_ALLOC_LIBC or TVK_ALLOC_TVK).
int tvk_alloc_mode(void);

/// Allocates @p size bytes, 16-byte aligned. @return the block or null.
void *tvk_malloc(size_t size);
/// As tvk_malloc(), zero-filled. @return the block or null.
void *tvk_mallocz(size_t size);
/// Resizes @p ptr (null: plain allocation; size 0: frees and returns null).
void *tvk_realloc(void *ptr, size_t size);
/// Frees a block of tvk_malloc(); null is accepted.
void tvk_free(void *ptr);

/// Ends the runtime library and, with the process heap, destroys it. The last
/// call of the program.
void tvk_alloc_end(void);

/// Prints the process heap's statistics (nothing with the C library).
void tvk_alloc_print_stats(void);

#ifdef __cplusplus
}

/// Typed helpers: zeroed storage for one T or n of them, no constructor run
/// beyond value-initialisation of trivially constructible records.
template <typename T>
static inline T *
tvk_new()
{
    static_assert(std::is_trivially_destructible_v<T>);
    return static_cast<T *>(tvk_mallocz(sizeof(T)));
}

template <typename T>
static inline T *
tvk_new_array(size_t n)
{
    static_assert(std::is_trivially_destructible_v<T>);
    if (n != 0 && sizeof(T) > (size_t)-1 / n)
        return nullptr;
    return static_cast<T *>(tvk_mallocz(sizeof(T) * n));
}
#endif
