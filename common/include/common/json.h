/// The dynamic value of the configuration file, the remote API and the logs.
///
/// A JSONValue tree is built by the configuration reader (common/json_parse.h)
/// or by code, read through the accessors below (object lookups mark members
/// used, which drives the "unused property" report) and turned back into text
/// by the writer (common/json_write.h).
///
/// Ownership: a value owns its text, its member names, member values and
/// elements. Every allocation goes through tvk_malloc(); constructors never
/// return null. Values and parse contexts are not locked: one tree is used by
/// one thread at a time. Only the file atom's count is atomic, since trees
/// that share an atom may be freed on different threads.
#pragma once

#include "libcutils/cutils.h"
#include "libcutils/list.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Value types; the numbers are fixed (the remote API uses them as parameter
/// types).
enum JSONType : uint32_t {
    JSON_TYPE_NUMBER = 0,  ///< one double
    JSON_TYPE_STRING = 1,  ///< length and owned NUL-terminated text
    JSON_TYPE_BOOL = 2,    ///< int 0 or 1
    JSON_TYPE_COMPLEX = 3, ///< two floats, real then imaginary part
    JSON_TYPE_OBJECT = 4,  ///< members in insertion order
    JSON_TYPE_ARRAY = 5,   ///< elements
    JSON_TYPE_NULL = 6,    ///< nothing
};

/// Value flags (JSONValue::flags).
enum {
    JSON_FLAG_USED = 0x01,     ///< read as an object member
    JSON_FLAG_HIDDEN = 0x02,   ///< left out of the used-only text form
    JSON_FLAG_LINKED = 0x04,   ///< a linked copy of JSONValue::origin
    JSON_FLAG_UNSORTED = 0x08, ///< sorted output keeps this subtree in stored order
    JSON_FLAG_HEX = 0x10,      ///< written in hexadecimal in the source
    JSON_FLAG_OCTAL = 0x20,    ///< written in octal in the source
};

/// Name of a source file, shared by every value parsed from that file.
typedef struct JSONAtom {
    int32_t refcount; ///< changed only by atomic increments and decrements
    char name[];      ///< the file name, NUL-terminated
} JSONAtom;

typedef struct JSONValue JSONValue;
typedef struct JSONParseContext JSONParseContext;

/// One member slot of an object.
typedef struct JSONMember {
    char *name;       ///< owned name text
    JSONValue *value; ///< owned value
} JSONMember;

/// A complex value in single precision.
typedef struct JSONComplex {
    float re; ///< real part
    float im; ///< imaginary part
} JSONComplex;

struct JSONValue {
    JSONType type;
    JSONParseContext *ctx; ///< context for error reports; null for values built by code
    JSONAtom *file;        ///< source file; null for values built by code
    uint32_t line;         ///< line in @ref file (meaningless without a file)
    uint8_t flags;         ///< JSON_FLAG_*
    JSONValue *origin;     ///< for a linked copy (or a merged member), the value it stands for
    union {
        double number;
        struct {
            int len;   ///< bytes, without the terminator
            char *str; ///< owned, NUL-terminated
        } string;
        int boolean;
        JSONComplex complex;
        struct {
            int count;
            int capacity;
            JSONMember *members;
        } object;
        struct {
            int count;
            int capacity;
            JSONValue **elems;
        } array;
    } u;
};

/// One define of a parse context (common/json_parse.h).
typedef struct JSONDefine {
    ListHead link;    ///< in JSONParseContext::defines, in definition order
    JSONValue *value; ///< owned value
    char name[];      ///< NUL-terminated name
} JSONDefine;

/// The context of one configuration file, remote-API message or decoding:
/// switches, defines and the last error text. Every value built by the
/// reader points back to it.
struct JSONParseContext {
    int extended;       ///< preprocessor directives and back-quoted strings
    int include_member; ///< the `include "file"` member form
    int warnings;       ///< json_warning() prints to standard error
    ListHead defines;   ///< JSONDefine entries
    TvkBuf error;       ///< last error or warning text (not terminated in len)
    TvkBuf error_ctx;   ///< optional error-context text
    int depth;          ///< current nesting of the parse(s) running in this context
    int include_depth;  ///< current nesting of include members
};

/* ---- File atoms ---- */

/// New atom holding a copy of @p name, with a count of 1.
JSONAtom *json_new_atom(const char *name);
/// Takes one more reference to @p a (null accepted). @return @p a.
JSONAtom *json_atom_get(JSONAtom *a);
/// Drops one reference; frees the atom at 0. Null is accepted.
void json_free_atom(JSONAtom *a);

/* ---- Constructors: ctx, file and origin null, flags 0 ---- */

/// String holding a copy of @p len bytes of @p s (a NUL is added).
JSONValue *json_new_string_len(const char *s, int len);
/// String holding a copy of @p s.
JSONValue *json_new_string(const char *s);
/// String holding the formatted text.
JSONValue *json_new_string_vprintf(const char *fmt, va_list ap);
JSONValue *json_new_string_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// String that takes ownership of @p buf (tvk_malloc'd, NUL at @p len).
JSONValue *json_new_string_owned_len(char *buf, int len);
/// String that takes ownership of the NUL-terminated @p buf.
JSONValue *json_new_string_owned(char *buf);
/// String of 2 × @p n lower-case hexadecimal digits of @p data.
JSONValue *json_new_hex_string(const uint8_t *data, int n);
JSONValue *json_new_number(double v);
/// Number whose value is @p v printed with @p decimals decimals and read back.
JSONValue *json_new_number_rounded(double v, int decimals);
JSONValue *json_new_int(int v);
JSONValue *json_new_uint(uint32_t v);
JSONValue *json_new_int64(int64_t v);
JSONValue *json_new_uint64(uint64_t v);
/// Boolean holding @p v as given.
JSONValue *json_new_bool(int v);
/// Complex value @p re + @p im i.
JSONValue *json_new_complex(float re, float im);
JSONValue *json_new_null(void);
JSONValue *json_new_object(void);
JSONValue *json_new_array(void);

/// Converter of json_new_array_map(): a value for one element, or null to skip it.
typedef JSONValue *JSONArrayMapFn(const void *elem, void *opaque);
/// Array of @p fn's results over @p count elements of @p stride bytes starting
/// at @p first, in element order; null results are skipped.
JSONValue *json_new_array_map(const void *first, size_t stride, int count, JSONArrayMapFn *fn,
                              void *opaque);

/* ---- Containers ---- */

/// Sets member @p name of object @p obj to @p v (ownership taken): replaces
/// the first member of that name or appends one. On a linked copy the member
/// is set in the origin too and the copy receives a new linked copy of it.
/// Clears JSON_FLAG_HIDDEN of the stored value. Aborts when @p obj is not an
/// object. @return the value stored in @p obj.
JSONValue *json_object_set(JSONValue *obj, const char *name, JSONValue *v);
/// Frees the first member named @p name, keeping the order of the others.
/// Aborts when @p obj is not an object. @return 1, or 0 when absent.
int json_object_remove(JSONValue *obj, const char *name);
/// Stores @p v (ownership taken) at @p idx, freeing the old element, or
/// appends it when @p idx is the count. Aborts when @p arr is not an array or
/// @p idx is above the count.
void json_array_set(JSONValue *arr, int idx, JSONValue *v);
/// Appends @p v (ownership taken). Aborts when @p arr is not an array.
void json_array_push(JSONValue *arr, JSONValue *v);
/// The first member named @p name, marked used (with its origin); null when
/// absent or when @p v is not an object.
JSONValue *json_object_get(const JSONValue *v, const char *name);
/// As json_object_get(), but null when the member is not of type @p type.
JSONValue *json_object_get_typed(const JSONValue *v, const char *name, JSONType type);
/// The member at position @p idx, marked used (with its origin), and its name
/// through @p name (when not null); null and a null name when out of range
/// or not an object.
JSONValue *json_object_get_at(const JSONValue *v, int idx, const char **name);
/// Member count, or -1 when @p v is not an object.
int json_object_size(const JSONValue *v);
/// Element count, or -1 when @p v is not an array.
int json_array_length(const JSONValue *v);
/// Element @p idx, or null when out of range or not an array. Marks nothing.
JSONValue *json_array_get(const JSONValue *v, int idx);
/// ORs JSON_FLAG_HIDDEN into the first member named @p name (into its origin
/// when it is a linked copy); nothing when absent or not an object.
void json_object_mark_hidden(JSONValue *obj, const char *name);
/// As json_object_mark_hidden() with JSON_FLAG_UNSORTED.
void json_object_mark_unsorted(JSONValue *obj, const char *name);

/* ---- Accessors: 0 on success (out written), -1 on failure ---- */

JSONType json_get_type(const JSONValue *v);
/// A number equal to its conversion to a signed 32-bit integer.
int json_get_int_value(const JSONValue *v, int *out);
/// A number equal to its conversion to an unsigned 32-bit integer.
int json_get_uint_value(const JSONValue *v, uint32_t *out);
/// A number equal to its conversion to a signed 64-bit integer.
int json_get_int64_value(const JSONValue *v, int64_t *out);
/// Any number.
int json_get_double_value(const JSONValue *v, double *out);
/// A complex value, or a number (imaginary part 0).
int json_get_complex_value(const JSONValue *v, JSONComplex *out);
/// A boolean.
int json_get_bool_value(const JSONValue *v, int *out);
/// The text of a string, else null.
const char *json_get_string(const JSONValue *v);
/// Bytes of a string: a data: URL (base64 or text) or a file path resolved
/// against the value's file. @param[out] data new buffer with a NUL after
/// the bytes; @param[out] content_type new text (may be null).
/// @return the byte count, or -1 with the error recorded on @p v.
int json_get_data_mime(const JSONValue *v, uint8_t **data, char **content_type);
/// The directory of the value's file, up to and including its last '/'
/// ("./" for a name without '/'), allocated; null when @p v has no file.
char *json_get_dir(const JSONValue *v);
/// A string resolved as a path against the directory of the value's file, in
/// an allocated 4096-byte buffer; null with the error "must be a string".
char *json_resolve_path(const JSONValue *v);
JSONParseContext *json_get_ctx(const JSONValue *v);
/// Truth value: a non-zero number (NaN is true), a non-empty string, a true
/// boolean, a complex value with a non-zero part, any object or array.
int json_is_true(const JSONValue *v);
/// 1 when equal: same type and same scalar content; containers only when
/// they are the same record.
int json_equal(const JSONValue *a, const JSONValue *b);

/* ---- Copying, merging, bookkeeping ---- */

/// Deep copy (flags, ctx, file and line copied; origin null); null for null.
JSONValue *json_copy(const JSONValue *v);
/// Linked copy of @p src: containers receive linked copies of their members
/// or elements, scalars are deep-copied; the result has JSON_FLAG_LINKED and
/// origin @p src.
JSONValue *json_object_merge_origin(JSONValue *src);
/// Merges @p src into @p dst (see the configuration-reader documentation):
/// objects member by member, arrays element by element, other pairs: a copy
/// of @p src with @p replace, else @p dst unchanged. @p link makes added
/// members linked copies and points merged ones back to @p src's.
/// @return the value that stands in @p dst's place (the caller frees @p dst
/// when it differs).
JSONValue *json_merge_into(JSONValue *dst, JSONValue *src, int replace, int link);
/// json_merge_into() without link, changing @p dst only in place.
void json_merge(JSONValue *dst, JSONValue *src, int replace);
/// Gives @p dst linked copies of what it lacks from @p src; members @p dst
/// has already keep their values and point back to @p src's.
void json_merge_linked(JSONValue *dst, JSONValue *src);
/// Replaces the content of @p dst by @p src (consumed), through the origin of
/// a linked copy. @p dst keeps its ctx, file, line, flags and origin.
void json_replace(JSONValue *dst, JSONValue *src);
/// Marks @p v, its origin and all descendants (with their origins) used.
void json_mark_used(JSONValue *v);
/// Clears the used marks of @p v and all its descendants.
void json_clear_used(JSONValue *v);
/// Warns "unused property '%s'" (json_warning) for every member that was
/// never read and is no linked copy, then descends. With @p stop_first,
/// returns at the first one. @return the number of unused members.
int json_check_unused(const JSONValue *v, int stop_first);
/// Sets origin to null on @p v and all its descendants.
void json_clear_origins(JSONValue *v);
/// Depth of the tree (1 for a scalar or an empty container).
int json_depth(const JSONValue *v);

/* ---- Releasing ---- */

/// Frees @p v entirely (null accepted).
void json_free(JSONValue *v);
/// Frees what @p v owns (text, members, elements, slots), not the record.
void json_free_content(JSONValue *v);
/// Frees @p v's own text or slot array, its file atom and the record, but
/// not its members or elements.
void json_free_shallow(JSONValue *v);

/* ---- Errors against values (written in the value's parse context) ---- */

/// Replaces the context's error text by "%s:%d: " (the value's file and
/// line; "Error: " without a file) and the message. Prints nothing.
void json_error(const JSONValue *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void json_verror(const JSONValue *v, const char *fmt, va_list ap);
/// Appends the formatted text to the current error text.
void json_error_append(const JSONValue *v, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
/// Records "%s:%d: " (with a file) and the message; prints "Warning: %s\n"
/// when the context's warning switch is on.
void json_warning(const JSONValue *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// json_error(), then prints the error text and "\n" on standard error.
void json_error_print(const JSONValue *v, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
/// Prints the context's error text and "\n" on standard error, exit status 10.
[[noreturn]] void json_fatal(const JSONValue *v);
/// json_error(), then json_fatal().
[[noreturn]] void json_error_fatal(const JSONValue *v, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
/// Replaces the context's error text by "Error: " and the message.
void json_parse_ctx_error(JSONParseContext *ctx, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
/// Prints the context's error text and "\n" on standard error, exit status 10.
[[noreturn]] void json_parse_ctx_fatal(JSONParseContext *ctx);
/// Sets (or with a null @p fmt clears) the error-context text, appended as
/// " (text)" to the text returned by json_get_error().
void json_set_error_context(const JSONValue *v, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
void json_clear_error_context(const JSONValue *v);
/// The context's error text (with " (error context)" when one is set), or
/// null when there is no context or no error. Valid until the next error.
const char *json_parse_ctx_get_error(JSONParseContext *ctx);
const char *json_get_error(const JSONValue *v);

#ifdef __cplusplus
}
#endif
