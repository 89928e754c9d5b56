/// Small helpers used everywhere: bounded strings, growable buffers and
/// arrays, base64 and hexadecimal, CRC-32, UTF-8, clocks, whole-file loading
/// and reference-counted blocks.
///
/// Every allocation goes through tvk_malloc(), tvk_realloc() and tvk_free();
/// blocks returned by these functions are freed with tvk_free() by the
/// caller. Apart from the reference counts, nothing here is shared between
/// threads: each function works on caller-owned data and may be called from
/// any thread.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Strings (sizes in bytes, terminator included) ---- */

/// Copy of @p s in a new block. @return the copy, or null when out of memory.
char *tvk_strdup(const char *s);

/// Copy of @p len bytes of @p data in a new block. @return the copy or null.
void *tvk_memdup(const void *data, size_t len);

/// Copies at most @p size − 1 characters of @p src into @p dst and terminates
/// it; @p size 0 writes nothing.
/// @return 0 when the whole source fitted, else the first character left out
/// (as an unsigned char value).
int tvk_strcpy_bounded(char *dst, size_t size, const char *src);

/// Appends @p src to the text in @p dst when that text is shorter than
/// @p size, truncating and terminating; nothing otherwise.
/// @return 0 when the whole source fitted, else the first character left out.
int tvk_strcat_bounded(char *dst, size_t size, const char *src);

/// @return 1 when @p str starts with @p prefix (then *@p rest, when @p rest is
/// not null, points just after the prefix in @p str), else 0.
int tvk_strstart(const char *str, const char *prefix, const char **rest);

/// Appends @p text at *@p pos of @p buf (nothing when *@p pos ≥ @p size),
/// truncating to keep the terminator, and advances *@p pos by the characters
/// copied.
void tvk_strcat_pos(char *buf, size_t size, size_t *pos, const char *text);

/// Formats at *@p pos of @p buf (nothing when *@p pos ≥ @p size) and advances
/// *@p pos by the characters that fitted, at most @p size − *@p pos − 1.
void tvk_snprintf_pos(char *buf, size_t size, size_t *pos, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));

/// Resolves @p path against the file @p base: an absolute path is copied as
/// it is, otherwise the directory of @p base (up to and including its last
/// "/") is put in front of it; a base without "/" leaves the path alone.
/// @return 0, or -1 when the result was truncated to fit @p size (the output
/// is terminated all the same when @p size > 0).
int tvk_path_relative(char *out, size_t size, const char *base, const char *path);

/// Formats into a new terminated text. @return the text, or null when out of
/// memory or on a formatting error.
char *tvk_vasprintf(const char *fmt, va_list ap);
/// As tvk_vasprintf() with variable arguments.
char *tvk_asprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/// Writes code point @p c in the UTF-8 form of RFC 2279 (1 to 6 bytes, code
/// points up to 0x7FFFFFFF) into @p out, which must hold 6 bytes; no
/// terminator. @return the number of bytes written; 0 for a negative value.
int tvk_utf8_encode(uint8_t *out, int32_t c);

/* ---- Growable byte buffer ---- */

/// A caller-owned growable byte buffer. The bytes are not terminated unless a
/// function says so.
typedef struct TvkBuf {
    uint8_t *data;     ///< storage, null when there is none
    uint32_t capacity; ///< bytes of storage
    uint32_t len;      ///< bytes in use
} TvkBuf;

/// No storage, capacity and length 0.
void tvk_buf_init_empty(TvkBuf *b);
/// Storage of @p capacity bytes, length 0. @return 0, or -1 when out of
/// memory (the buffer is then empty).
int tvk_buf_init(TvkBuf *b, uint32_t capacity);
/// Frees the storage and leaves the buffer empty.
void tvk_buf_free(TvkBuf *b);
/// Makes the capacity at least @p n: the new capacity is the largest of @p n
/// and 512 (capacity below 512) or capacity × 3 / 2.
/// @return 0, or -1 when out of memory (the buffer is unchanged).
int tvk_buf_grow(TvkBuf *b, uint32_t n);

/// The write functions below leave the buffer unchanged and return -1 when it
/// cannot grow (out of memory, or more than 4 GB).

/// Appends @p len bytes. @return 0 or -1.
int tvk_buf_append(TvkBuf *b, const void *data, size_t len);
/// Appends @p s without its terminator. @return 0 or -1.
int tvk_buf_puts(TvkBuf *b, const char *s);
/// Formats at the end. The text is terminated in the storage but the
/// terminator is not counted in the length.
/// @return the characters appended, or -1.
int tvk_buf_vprintf(TvkBuf *b, const char *fmt, va_list ap);
/// As tvk_buf_vprintf() with variable arguments.
int tvk_buf_printf(TvkBuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Appends one byte. @return its index in the buffer, or -1.
int tvk_buf_putc(TvkBuf *b, int c);
/// Drops the first @p n bytes (all of them when @p n ≥ length).
void tvk_buf_consume(TvkBuf *b, size_t n);
/// Drops the first line, up to and including its "\n".
/// @return its length with the newline; 0 when there is no complete line.
size_t tvk_buf_take_line(TvkBuf *b);
/// Hands the storage to the caller (to free with tvk_free) and resets the
/// buffer. @param[out] len the length, when not null. @return the storage
/// (null for an empty buffer without storage).
uint8_t *tvk_buf_detach(TvkBuf *b, size_t *len);
/// As tvk_buf_detach(), after terminating the text (a 0 byte is appended when
/// there is no room). @param[out] len length without the terminator.
/// @return the text, or null when out of memory (the buffer is unchanged).
char *tvk_buf_detach_str(TvkBuf *b, size_t *len);

/* ---- Growable array ---- */

/// Grows the array *@p array of elements of @p elem_size bytes, holding
/// *@p capacity elements, to hold at least @p needed: the new capacity is the
/// largest of @p needed and capacity + capacity / 2 (4 when the capacity is
/// 0). With @p zero the new elements are zero-filled. Nothing changes when the
/// capacity is already enough.
/// @return 0, or -1 when out of memory (array and capacity unchanged).
int tvk_array_grow(void **array, size_t elem_size, int *capacity, int needed, int zero);

/* ---- Encodings ---- */

/// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
/// @return a new terminated text, or null when out of memory.
char *tvk_base64_encode(const void *data, size_t len);

/// Decodes base64 text up to its terminator or its "=" padding. Blanks, tabs
/// and line breaks (as in MIME bodies and PEM files) are skipped; after the
/// padding only "=" and such white space may follow. Any other character,
/// or a last group of a single character, is an error.
/// @param[out] len decoded length (0 on error), when not null.
/// @return new bytes with a 0 byte after them (not counted), or null on error.
uint8_t *tvk_base64_decode(const char *text, size_t *len);

/// Reads 2 × @p n hexadecimal digits of either case from @p text into @p n
/// bytes of @p out. @return @p n, or -1 on a non-digit or short text.
int tvk_hex_decode(uint8_t *out, int n, const char *text);

/// Writes two digits per byte ("0123456789abcdef", upper case with @p upper)
/// and a terminator into @p out, which holds 2 × @p len + 1 bytes.
/// @return @p out.
char *tvk_hex_encode(char *out, const void *data, size_t len, int upper);

/// CRC-32 with polynomial 0x04C11DB7, most significant bit first, initial
/// value and final XOR 0xFFFFFFFF (CRC-32/BZIP2). @return the CRC; 0 for an
/// empty input.
uint32_t tvk_crc32(const void *data, size_t len);

/* ---- Clocks ---- */

/// Monotonic clock in milliseconds, microseconds and nanoseconds.
int64_t tvk_get_time_ms(void);
int64_t tvk_get_time_us(void);
int64_t tvk_get_time_ns(void);
/// CPU time of the whole process in microseconds.
int64_t tvk_get_process_cpu_us(void);
/// CPU time of the calling thread in microseconds.
int64_t tvk_get_thread_cpu_us(void);

/* ---- Files ---- */

/// Loads a whole file into a new terminated buffer. The path "-" or "<stdin>"
/// reads standard input. @p limit 0 means 1 GB. A file above the limit fails
/// with errno EMSGSIZE, a short read with EIO. Unless @p quiet, failures
/// print "Can't open %s, too big: %ld\n" or "Can't open %s: %s\n" on
/// standard error.
/// @param[out] len length without the terminator, when not null.
/// @return the buffer, or null with errno set.
char *tvk_load_file(const char *path, size_t *len, size_t limit, int quiet);

/* ---- Reference-counted blocks ---- */

/// Offset of the caller's data from the start of a reference-counted block.
#define TVK_REF_HEADER 16

/// A block of @p size + 16 bytes whose first 32-bit word is the reference
/// count, set to 1; the caller's data starts 16 bytes in (16-byte aligned).
/// @return the start of the block, or null when out of memory.
void *tvk_ref_alloc(size_t size);
/// As tvk_ref_alloc() with the data zero-filled.
void *tvk_ref_allocz(size_t size);
/// Takes one more reference (atomic). @return @p block.
void *tvk_ref_get(void *block);
/// Drops one reference (atomic) and frees the block at 0; null is ignored.
void tvk_ref_release(void *block);
/// Releases *@p pblock when it is not null and sets it to null.
void tvk_ref_clear(void **pblock);
/// The caller's data of a reference-counted block.
static inline void *
tvk_ref_data(void *block)
{
    return (char *)block + TVK_REF_HEADER;
}

#ifdef __cplusplus
}
#endif
