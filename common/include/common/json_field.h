/// Typed configuration fields: members of a configuration object read as
/// integers in a range, reals, booleans, strings, enumerations, arrays...
///
/// Forms: the plain form returns 0 (or the documented result) and -1 on
/// failure with the error recorded in the value's parse context ("%s:%d: "
/// with the file and line of the value concerned); `_fatal` prints that error
/// and exits with status 10, returning the value read otherwise; `_opt` takes
/// a default for an absent member (no check of the default); `_opt_fatal`
/// combines both. Every member is looked up with json_object_get(), so even a
/// member that fails its check is marked used. A missing mandatory member is
/// "expecting '%s' field", recorded against the object. Out values are left
/// untouched on failure.
#pragma once

#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Mandatory member of any type. @return it, or null on failure.
JSONValue *json_get_field(const JSONValue *obj, const char *name);
JSONValue *json_get_field_fatal(const JSONValue *obj, const char *name);
/// The member (null when absent) through @p out; -1 with "expecting an
/// object" (and a null @p out) when @p obj is not an object.
int json_object_get_checked(const JSONValue *obj, const char *name, JSONValue **out);
/// Mandatory object member.
JSONValue *json_get_object_fatal(const JSONValue *obj, const char *name);
/// Optional object member, @p def when absent.
int json_get_object_opt(const JSONValue *obj, const char *name, JSONValue *def, JSONValue **out);

/// A boolean, or the integers 0 and 1.
int json_get_bool(const JSONValue *obj, const char *name, int *out);
int json_get_bool_opt(const JSONValue *obj, const char *name, int def, int *out);
int json_get_bool_fatal(const JSONValue *obj, const char *name);
int json_get_bool_opt_fatal(const JSONValue *obj, const char *name, int def);

/// A string's text (owned by the tree).
int json_get_string_field(const JSONValue *obj, const char *name, const char **out);
int json_get_string_field_opt(const JSONValue *obj, const char *name, const char *def,
                              const char **out);
const char *json_get_string_fatal(const JSONValue *obj, const char *name);
const char *json_get_string_opt_fatal(const JSONValue *obj, const char *name, const char *def);
/// The text, or @p def when absent or not a string; never an error.
const char *json_get_string_opt(const JSONValue *obj, const char *name, const char *def);

/// A number that converts exactly to a signed 32-bit integer.
int json_get_int(const JSONValue *obj, const char *name, int *out);
int json_get_int_fatal(const JSONValue *obj, const char *name);
/// A number that converts exactly to an unsigned 32-bit integer.
int json_get_uint(const JSONValue *obj, const char *name, uint32_t *out);
int json_get_uint_opt(const JSONValue *obj, const char *name, uint32_t def, uint32_t *out);

/// An integer with @p min ≤ value ≤ @p max.
int json_get_int_range(const JSONValue *obj, const char *name, int min, int max, int *out);
int json_get_int_range_fatal(const JSONValue *obj, const char *name, int min, int max);
int json_get_int_range_opt(const JSONValue *obj, const char *name, int min, int max, int def,
                           int *out);
int json_get_int_range_opt_fatal(const JSONValue *obj, const char *name, int min, int max, int def);
/// The value itself as an integer in [@p min:@p max].
int json_get_int_range_value(const JSONValue *v, int min, int max, int *out);
int json_get_int_range_value_fatal(const JSONValue *v, int min, int max);

/// A number that converts exactly to a signed 64-bit integer.
int64_t json_get_int64_fatal(const JSONValue *obj, const char *name);
int json_get_int64_range(const JSONValue *obj, const char *name, int64_t min, int64_t max,
                         int64_t *out);
int64_t json_get_int64_range_fatal(const JSONValue *obj, const char *name, int64_t min,
                                   int64_t max);
int json_get_int64_range_opt(const JSONValue *obj, const char *name, int64_t min, int64_t max,
                             int64_t def, int64_t *out);
int64_t json_get_int64_range_opt_fatal(const JSONValue *obj, const char *name, int64_t min,
                                       int64_t max, int64_t def);

/// Any number.
int json_get_double(const JSONValue *obj, const char *name, double *out);
double json_get_double_fatal(const JSONValue *obj, const char *name);
int json_get_double_opt(const JSONValue *obj, const char *name, double def, double *out);
double json_get_double_opt_fatal(const JSONValue *obj, const char *name, double def);
int json_get_double_range(const JSONValue *obj, const char *name, double min, double max,
                          double *out);
double json_get_double_range_fatal(const JSONValue *obj, const char *name, double min, double max);
int json_get_double_range_opt(const JSONValue *obj, const char *name, double min, double max,
                              double def, double *out);
double json_get_double_range_opt_fatal(const JSONValue *obj, const char *name, double min,
                                       double max, double def);
/// A power x in dB (default @p def_db when absent), returned as 10^(x/20).
double json_get_db_opt_fatal(const JSONValue *obj, const char *name, double def_db);

/// A string resolved as a path against the directory of the value's file,
/// allocated (4096 bytes), freed by the caller with tvk_free().
int json_get_path(const JSONValue *obj, const char *name, char **out);
char *json_get_path_fatal(const JSONValue *obj, const char *name);

/// Array member; type errors are recorded against the object.
int json_get_array(const JSONValue *obj, const char *name, JSONValue **out);
JSONValue *json_get_array_fatal(const JSONValue *obj, const char *name);
/// Array member, or null through @p out when absent.
int json_get_array_opt(const JSONValue *obj, const char *name, JSONValue **out);
/// The length of the array @p v, with @p min ≤ length ≤ @p max.
int json_get_array_len_range(const JSONValue *v, int min, int max, int *out);
int json_get_array_len_range_fatal(const JSONValue *v, int min, int max);
/// Element @p idx of the array @p arr as an integer in [@p min:@p max].
int json_get_array_int_range(const JSONValue *arr, int idx, int min, int max, int *out);
int json_get_array_int_range_fatal(const JSONValue *arr, int idx, int min, int max);
/// Element @p idx of @p arr as a boolean or the integers 0 and 1.
int json_get_array_bool(const JSONValue *arr, int idx, int *out);

/// An integer equal to 2^i with @p first ≤ i ≤ @p last. @return i.
int json_get_pow2_fatal(const JSONValue *obj, const char *name, int first, int last);

/// Enumerations: (name text, int) pairs ended by a null name. A number
/// matches the name that is its shortest decimal text; no match records
/// "expected values are:" and the quoted names.
int json_get_enum_value(const JSONValue *v, int *out, ...);
int json_get_enum_value_fatal(const JSONValue *v, ...);
int json_get_enum(const JSONValue *obj, int *out, const char *name, ...);
int json_get_enum_fatal(const JSONValue *obj, const char *name, ...);
int json_get_enum_opt(const JSONValue *obj, int *out, const char *name, int def, ...);
int json_get_enum_opt_fatal(const JSONValue *obj, const char *name, int def, ...);

/// An integer equal to one of the @p count values of @p table; the result
/// is its INDEX. The optional forms take a table value as default (a default
/// not in the table aborts).
int json_get_enum_int(const JSONValue *obj, const char *name, const int16_t *table, int count,
                      int *out);
int json_get_enum_int_fatal(const JSONValue *obj, const char *name, const int16_t *table,
                            int count);
int json_get_enum_int_opt(const JSONValue *obj, const char *name, const int16_t *table, int count,
                          int16_t def, int *out);
int json_get_enum_int_opt_fatal(const JSONValue *obj, const char *name, const int16_t *table,
                                int count, int16_t def);
int json_get_enum_int32(const JSONValue *obj, const char *name, const uint32_t *table, int count,
                        int *out);
int json_get_enum_int32_fatal(const JSONValue *obj, const char *name, const uint32_t *table,
                              int count);
int json_get_enum_int32_opt(const JSONValue *obj, const char *name, const uint32_t *table,
                            int count, uint32_t def, int *out);
int json_get_enum_int32_opt_fatal(const JSONValue *obj, const char *name, const uint32_t *table,
                                  int count, uint32_t def);

/// Callback of json_foreach_field(): element, its index, user data; a
/// negative result stops the walk.
typedef int JSONFieldFn(JSONValue *elem, int idx, void *opaque);
/// Calls @p fn on each element of an array member, or once (index 0) on a
/// member of another type. @return the number of calls, 0 when the member is
/// absent (recorded as "expecting '%s' field"), -1 when a call failed.
int json_foreach_field(const JSONValue *obj, const char *name, JSONFieldFn *fn, void *opaque);

#ifdef __cplusplus
}
#endif
