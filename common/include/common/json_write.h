/// The JSON writer: strict compact JSON (remote API), indented strict JSON
/// (logs, pretty output) and a relaxed sorted form of the used members only
/// (the configuration copy in the log header); plus the shortest round-trip
/// text of a double and a cheap size estimate.
///
/// Strict output is valid JSON: numbers that are not finite and complex
/// values are written null. Relaxed output writes them "NaN", "Infinity" and
/// "1+2*I", and keeps hexadecimal and octal literals in their base.
#pragma once

#include "common/json.h"
#include "libcutils/cutils.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Writer options.
typedef struct JSONWriteOptions {
    int indent;        ///< blanks per nesting level (0: everything on one line)
    int base_indent;   ///< blanks in front of every indented line
    uint8_t strict;    ///< quoted names, no hexadecimal/octal, JSON-only values
    uint8_t used_only; ///< members written only when their used/hidden/linked flags are "used"
    uint8_t sort;      ///< carried along; sorting is done by json_sort_members()
} JSONWriteOptions;

/// Writes the shortest decimal text of @p d that reads back to the same
/// double ("NaN", "Infinity", "-Infinity" for values that are not finite)
/// into @p out (at least 32 bytes). @return @p out.
char *json_format_number(char *out, double d);
/// Appends @p len bytes of @p s as a quoted, escaped string.
void json_write_escaped(TvkBuf *b, const char *s, size_t len);
/// Appends the text of @p v at nesting level @p depth.
void json_write_value(TvkBuf *b, const JSONValue *v, int depth, const JSONWriteOptions *opts);
/// Indent 4, base indent 0, strict, all members, not sorted.
void json_write_options_init(JSONWriteOptions *opts);
/// Appends @p v (null: nothing) as one-line strict JSON.
void json_write_compact(const JSONValue *v, TvkBuf *b);
/// Appends the base indent, then @p v (null: nothing) at depth 0.
void json_write_indented(const JSONValue *v, TvkBuf *b, const JSONWriteOptions *opts);
/// Sorts the members of every object by name (strcasecmp order, stable), in
/// place and recursively; subtrees flagged JSON_FLAG_UNSORTED keep their order.
void json_sort_members(JSONValue *v);
/// Text of @p v (sorted first when @p sort; the tree itself is reordered),
/// allocated and NUL-terminated; @p len (may be null) receives its length.
/// @return the text, or null (length 0) for a null @p v.
char *json_to_text(JSONValue *v, size_t *len, int indent, int strict, int used_only, int sort);
/// Compact strict JSON of all members.
char *json_to_string(JSONValue *v, size_t *len);
/// Relaxed, used members only, sorted.
char *json_to_string_used_sorted(JSONValue *v, size_t *len);
/// Indented by 4, strict, all members.
char *json_to_string_pretty(JSONValue *v, size_t *len);
/// A cheap estimate of the text size of @p v.
size_t json_text_size(const JSONValue *v);

#ifdef __cplusplus
}
#endif
