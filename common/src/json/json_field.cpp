// Typed configuration fields: one error vocabulary for every reader.
#include "common/json_field.h"

#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

/* ---- Lookup ---- */

static int
json_field_missing(const JSONValue *obj, const char *name)
{
    json_error(obj, "expecting '%s' field", name);
    return -1;
}

// Mandatory member: 0 with *m set, or -1 recorded against the object.
static int
json_field_mand(const JSONValue *obj, const char *name, JSONValue **m)
{
    *m = json_object_get(obj, name);
    return *m ? 0 : json_field_missing(obj, name);
}

// Optional member: 1 with *m set, 0 when absent, -1 when @p obj is not an object.
static int
json_field_opt(const JSONValue *obj, const char *name, JSONValue **m)
{
    if (!obj || obj->type != JSON_TYPE_OBJECT) {
        json_error(obj, "expecting an object");
        return -1;
    }
    *m = json_object_get(obj, name);
    return *m != NULL;
}

JSONValue *
json_get_field(const JSONValue *obj, const char *name)
{
    JSONValue *m;
    return json_field_mand(obj, name, &m) < 0 ? NULL : m;
}

JSONValue *
json_get_field_fatal(const JSONValue *obj, const char *name)
{
    JSONValue *m = json_get_field(obj, name);
    if (!m)
        json_fatal(obj);
    return m;
}

int
json_object_get_checked(const JSONValue *obj, const char *name, JSONValue **out)
{
    *out = NULL;
    if (!obj || obj->type != JSON_TYPE_OBJECT) {
        json_error(obj, "expecting an object");
        return -1;
    }
    *out = json_object_get(obj, name);
    return 0;
}

JSONValue *
json_get_object_fatal(const JSONValue *obj, const char *name)
{
    JSONValue *m = json_get_field_fatal(obj, name);
    if (m->type != JSON_TYPE_OBJECT)
        json_error_fatal(m, "expecting an object");
    return m;
}

int
json_get_object_opt(const JSONValue *obj, const char *name, JSONValue *def, JSONValue **out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r < 0)
        return -1;
    if (r == 0) {
        *out = def;
        return 0;
    }
    if (m->type != JSON_TYPE_OBJECT) {
        json_error(m, "field '%s': must be an object", name);
        return -1;
    }
    *out = m;
    return 0;
}

/* ---- Booleans and strings ---- */

static int
json_field_bool(const JSONValue *m, const char *name, int *out)
{
    int b;
    double d;
    if (json_get_bool_value(m, &b) == 0) {
        *out = b != 0;
        return 0;
    }
    if (json_get_double_value(m, &d) == 0 && (d == 0 || d == 1)) {
        *out = (int)d;
        return 0;
    }
    json_error(m, "field '%s': must be a boolean", name);
    return -1;
}

int
json_get_bool(const JSONValue *obj, const char *name, int *out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    return json_field_bool(m, name, out);
}

int
json_get_bool_opt(const JSONValue *obj, const char *name, int def, int *out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    return json_field_bool(m, name, out);
}

int
json_get_bool_fatal(const JSONValue *obj, const char *name)
{
    int b = 0;
    if (json_get_bool(obj, name, &b) < 0)
        json_fatal(obj);
    return b;
}

int
json_get_bool_opt_fatal(const JSONValue *obj, const char *name, int def)
{
    int b = 0;
    if (json_get_bool_opt(obj, name, def, &b) < 0)
        json_fatal(obj);
    return b;
}

static int
json_field_string(const JSONValue *m, const char *name, const char **out)
{
    const char *s = json_get_string(m);
    if (!s) {
        json_error(m, "field '%s': must be a string", name);
        return -1;
    }
    *out = s;
    return 0;
}

int
json_get_string_field(const JSONValue *obj, const char *name, const char **out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    return json_field_string(m, name, out);
}

int
json_get_string_field_opt(const JSONValue *obj, const char *name, const char *def, const char **out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    return json_field_string(m, name, out);
}

const char *
json_get_string_fatal(const JSONValue *obj, const char *name)
{
    const char *s = NULL;
    if (json_get_string_field(obj, name, &s) < 0)
        json_fatal(obj);
    return s;
}

const char *
json_get_string_opt_fatal(const JSONValue *obj, const char *name, const char *def)
{
    const char *s = NULL;
    if (json_get_string_field_opt(obj, name, def, &s) < 0)
        json_fatal(obj);
    return s;
}

const char *
json_get_string_opt(const JSONValue *obj, const char *name, const char *def)
{
    const char *s = json_get_string(json_object_get(obj, name));
    return s ? s : def;
}

/* ---- Integers ---- */

static int
json_field_int(const JSONValue *m, const char *name, int *out)
{
    if (json_get_int_value(m, out) < 0) {
        json_error(m, "field '%s': must be an integer", name);
        return -1;
    }
    return 0;
}

int
json_get_int(const JSONValue *obj, const char *name, int *out)
{
    JSONValue *m;
    int v;
    if (json_field_mand(obj, name, &m) < 0 || json_field_int(m, name, &v) < 0)
        return -1;
    *out = v;
    return 0;
}

int
json_get_int_fatal(const JSONValue *obj, const char *name)
{
    int v = 0;
    if (json_get_int(obj, name, &v) < 0)
        json_fatal(obj);
    return v;
}

int
json_get_uint(const JSONValue *obj, const char *name, uint32_t *out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    if (json_get_uint_value(m, out) < 0) {
        json_error(m, "field '%s': must be an integer", name);
        return -1;
    }
    return 0;
}

int
json_get_uint_opt(const JSONValue *obj, const char *name, uint32_t def, uint32_t *out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    if (json_get_uint_value(m, out) < 0) {
        json_error(m, "field '%s': must be an integer", name);
        return -1;
    }
    return 0;
}

static int
json_field_int_range(const JSONValue *m, const char *name, int min, int max, int *out)
{
    int v;
    if (json_field_int(m, name, &v) < 0)
        return -1;
    if (v < min || v > max) {
        json_error(m, "field '%s': range is [%d:%d]", name, min, max);
        return -1;
    }
    *out = v;
    return 0;
}

int
json_get_int_range(const JSONValue *obj, const char *name, int min, int max, int *out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    return json_field_int_range(m, name, min, max, out);
}

int
json_get_int_range_fatal(const JSONValue *obj, const char *name, int min, int max)
{
    int v = 0;
    if (json_get_int_range(obj, name, min, max, &v) < 0)
        json_fatal(obj);
    return v;
}

int
json_get_int_range_opt(const JSONValue *obj, const char *name, int min, int max, int def, int *out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    return json_field_int_range(m, name, min, max, out);
}

int
json_get_int_range_opt_fatal(const JSONValue *obj, const char *name, int min, int max, int def)
{
    int v = 0;
    if (json_get_int_range_opt(obj, name, min, max, def, &v) < 0)
        json_fatal(obj);
    return v;
}

int
json_get_int_range_value(const JSONValue *v, int min, int max, int *out)
{
    int i;
    if (json_get_int_value(v, &i) < 0) {
        json_error(v, "must be an integer");
        return -1;
    }
    if (i < min || i > max) {
        json_error(v, "range is [%d:%d]", min, max);
        return -1;
    }
    *out = i;
    return 0;
}

int
json_get_int_range_value_fatal(const JSONValue *v, int min, int max)
{
    int i = 0;
    if (json_get_int_range_value(v, min, max, &i) < 0)
        json_fatal(v);
    return i;
}

static int
json_field_int64_range(const JSONValue *m, const char *name, int64_t min, int64_t max, int64_t *out)
{
    int64_t v;
    if (json_get_int64_value(m, &v) < 0) {
        json_error(m, "field '%s': must be an integer", name);
        return -1;
    }
    if (v < min || v > max) {
        json_error(m, "field '%s': range is [%ld:%ld]", name, (long)min, (long)max);
        return -1;
    }
    *out = v;
    return 0;
}

int64_t
json_get_int64_fatal(const JSONValue *obj, const char *name)
{
    return json_get_int64_range_fatal(obj, name, INT64_MIN, INT64_MAX);
}

int
json_get_int64_range(const JSONValue *obj, const char *name, int64_t min, int64_t max, int64_t *out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    return json_field_int64_range(m, name, min, max, out);
}

int64_t
json_get_int64_range_fatal(const JSONValue *obj, const char *name, int64_t min, int64_t max)
{
    int64_t v = 0;
    if (json_get_int64_range(obj, name, min, max, &v) < 0)
        json_fatal(obj);
    return v;
}

int
json_get_int64_range_opt(const JSONValue *obj, const char *name, int64_t min, int64_t max,
                         int64_t def, int64_t *out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    return json_field_int64_range(m, name, min, max, out);
}

int64_t
json_get_int64_range_opt_fatal(const JSONValue *obj, const char *name, int64_t min, int64_t max,
                               int64_t def)
{
    int64_t v = 0;
    if (json_get_int64_range_opt(obj, name, min, max, def, &v) < 0)
        json_fatal(obj);
    return v;
}

/* ---- Reals ---- */

static int
json_field_double_range(const JSONValue *m, const char *name, double min, double max, double *out)
{
    double d;
    if (json_get_double_value(m, &d) < 0) {
        json_error(m, "field '%s': must be a real number", name);
        return -1;
    }
    // Without bounds every number passes, NaN and the infinities included.
    bool bounded = !(isinf(min) && isinf(max));
    if (bounded && !(d >= min && d <= max)) {
        json_error(m, "field '%s': range is [%g:%g]", name, min, max);
        return -1;
    }
    *out = d;
    return 0;
}

int
json_get_double(const JSONValue *obj, const char *name, double *out)
{
    return json_get_double_range(obj, name, -INFINITY, INFINITY, out);
}

double
json_get_double_fatal(const JSONValue *obj, const char *name)
{
    return json_get_double_range_fatal(obj, name, -INFINITY, INFINITY);
}

int
json_get_double_opt(const JSONValue *obj, const char *name, double def, double *out)
{
    return json_get_double_range_opt(obj, name, -INFINITY, INFINITY, def, out);
}

double
json_get_double_opt_fatal(const JSONValue *obj, const char *name, double def)
{
    return json_get_double_range_opt_fatal(obj, name, -INFINITY, INFINITY, def);
}

int
json_get_double_range(const JSONValue *obj, const char *name, double min, double max, double *out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    return json_field_double_range(m, name, min, max, out);
}

double
json_get_double_range_fatal(const JSONValue *obj, const char *name, double min, double max)
{
    double d = 0;
    if (json_get_double_range(obj, name, min, max, &d) < 0)
        json_fatal(obj);
    return d;
}

int
json_get_double_range_opt(const JSONValue *obj, const char *name, double min, double max,
                          double def, double *out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    return json_field_double_range(m, name, min, max, out);
}

double
json_get_double_range_opt_fatal(const JSONValue *obj, const char *name, double min, double max,
                                double def)
{
    double d = 0;
    if (json_get_double_range_opt(obj, name, min, max, def, &d) < 0)
        json_fatal(obj);
    return d;
}

double
json_get_db_opt_fatal(const JSONValue *obj, const char *name, double def_db)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r < 0)
        json_fatal(obj);
    double db = def_db;
    if (r > 0 && json_get_double_value(m, &db) < 0)
        json_error_fatal(m, "field '%s': must be a power in dB", name);
    return pow(10.0, db / 20.0);
}

/* ---- Paths and arrays ---- */

int
json_get_path(const JSONValue *obj, const char *name, char **out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    char *p = json_resolve_path(m);
    if (!p)
        return -1;
    *out = p;
    return 0;
}

char *
json_get_path_fatal(const JSONValue *obj, const char *name)
{
    char *p = NULL;
    if (json_get_path(obj, name, &p) < 0)
        json_fatal(obj);
    return p;
}

int
json_get_array(const JSONValue *obj, const char *name, JSONValue **out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    if (m->type != JSON_TYPE_ARRAY) {
        json_error(obj, "field '%s': must be an array", name);
        return -1;
    }
    *out = m;
    return 0;
}

JSONValue *
json_get_array_fatal(const JSONValue *obj, const char *name)
{
    JSONValue *a = NULL;
    if (json_get_array(obj, name, &a) < 0)
        json_fatal(obj);
    return a;
}

int
json_get_array_opt(const JSONValue *obj, const char *name, JSONValue **out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = NULL;
        return r;
    }
    if (m->type != JSON_TYPE_ARRAY) {
        json_error(obj, "field '%s': must be an array", name);
        return -1;
    }
    *out = m;
    return 0;
}

int
json_get_array_len_range(const JSONValue *v, int min, int max, int *out)
{
    int n = json_array_length(v);
    if (n < 0) {
        json_error(v, "array expected");
        return -1;
    }
    if (n < min || n > max) {
        json_error(v, "array length range is [%d:%d]", min, max);
        return -1;
    }
    *out = n;
    return 0;
}

int
json_get_array_len_range_fatal(const JSONValue *v, int min, int max)
{
    int n = 0;
    if (json_get_array_len_range(v, min, max, &n) < 0)
        json_fatal(v);
    return n;
}

int
json_get_array_int_range(const JSONValue *arr, int idx, int min, int max, int *out)
{
    JSONValue *e = json_array_get(arr, idx);
    if (!e) {
        json_error(arr, "index %d out of range", idx);
        return -1;
    }
    int v;
    if (json_get_int_value(e, &v) < 0) {
        json_error(e, "array element %d must be an integer", idx);
        return -1;
    }
    if (v < min || v > max) {
        json_error(e, "array element %d: range is [%d:%d]", idx, min, max);
        return -1;
    }
    *out = v;
    return 0;
}

int
json_get_array_int_range_fatal(const JSONValue *arr, int idx, int min, int max)
{
    int v = 0;
    if (json_get_array_int_range(arr, idx, min, max, &v) < 0)
        json_fatal(arr);
    return v;
}

int
json_get_array_bool(const JSONValue *arr, int idx, int *out)
{
    JSONValue *e = json_array_get(arr, idx);
    if (!e) {
        json_error(arr, "index %d out of range", idx);
        return -1;
    }
    int b;
    double d;
    if (json_get_bool_value(e, &b) == 0) {
        *out = b != 0;
        return 0;
    }
    if (json_get_double_value(e, &d) == 0 && (d == 0 || d == 1)) {
        *out = (int)d;
        return 0;
    }
    json_error(e, "array element %d: must be a boolean", idx);
    return -1;
}

/* ---- Enumerations ---- */

int
json_get_pow2_fatal(const JSONValue *obj, const char *name, int first, int last)
{
    JSONValue *m;
    int v;
    if (json_field_mand(obj, name, &m) < 0 || json_field_int(m, name, &v) < 0)
        json_fatal(obj);
    for (int i = first; i <= last && i < 31; i++) {
        if (i >= 0 && v == 1 << i)
            return i;
    }
    char text[1024];
    size_t pos = 0;
    tvk_snprintf_pos(text, sizeof(text), &pos, "expected values are:");
    for (int i = first; i <= last && i < 31; i++)
        tvk_snprintf_pos(text, sizeof(text), &pos, "%s %d", i > first ? "," : "", 1 << i);
    json_error_fatal(m, "%s", text);
}

// Matches @p v against the (name, int) pairs of @p ap.
static int
json_enum_match(const JSONValue *v, int *out, va_list ap)
{
    char num[32];
    const char *text = NULL;
    if (v->type == JSON_TYPE_NUMBER)
        text = json_format_number(num, v->u.number);
    else if (v->type == JSON_TYPE_STRING)
        text = v->u.string.str;
    char list[1024];
    size_t pos = 0;
    tvk_snprintf_pos(list, sizeof(list), &pos, "expected values are:");
    for (int first = 1;; first = 0) {
        const char *name = va_arg(ap, const char *);
        if (!name)
            break;
        int value = va_arg(ap, int);
        if (text && strcmp(name, text) == 0) {
            *out = value;
            return 0;
        }
        tvk_snprintf_pos(list, sizeof(list), &pos, "%s \"%s\"", first ? "" : ",", name);
    }
    json_error(v, "%s", list);
    return -1;
}

int
json_get_enum_value(const JSONValue *v, int *out, ...)
{
    va_list ap;
    va_start(ap, out);
    int r = json_enum_match(v, out, ap);
    va_end(ap);
    return r;
}

int
json_get_enum_value_fatal(const JSONValue *v, ...)
{
    va_list ap;
    va_start(ap, v);
    int out = 0;
    int r = json_enum_match(v, &out, ap);
    va_end(ap);
    if (r < 0)
        json_fatal(v);
    return out;
}

int
json_get_enum(const JSONValue *obj, int *out, const char *name, ...)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    va_list ap;
    va_start(ap, name);
    int r = json_enum_match(m, out, ap);
    va_end(ap);
    return r;
}

int
json_get_enum_fatal(const JSONValue *obj, const char *name, ...)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        json_fatal(obj);
    va_list ap;
    va_start(ap, name);
    int out = 0;
    int r = json_enum_match(m, &out, ap);
    va_end(ap);
    if (r < 0)
        json_fatal(obj);
    return out;
}

int
json_get_enum_opt(const JSONValue *obj, int *out, const char *name, int def, ...)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r <= 0) {
        if (r == 0)
            *out = def;
        return r;
    }
    va_list ap;
    va_start(ap, def);
    r = json_enum_match(m, out, ap);
    va_end(ap);
    return r;
}

int
json_get_enum_opt_fatal(const JSONValue *obj, const char *name, int def, ...)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r < 0)
        json_fatal(obj);
    if (r == 0)
        return def;
    va_list ap;
    va_start(ap, def);
    int out = 0;
    r = json_enum_match(m, &out, ap);
    va_end(ap);
    if (r < 0)
        json_fatal(obj);
    return out;
}

// Index of @p v in a table of integers, with the list of values on no match.
template <typename T>
static int
json_enum_table(const JSONValue *m, const char *name, const T *table, int count, int *out)
{
    int64_t v;
    if (json_get_int64_value(m, &v) < 0) {
        json_error(m, "field '%s': must be an integer", name);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if ((int64_t)table[i] == v) {
            *out = i;
            return 0;
        }
    }
    json_error(m, "field '%s': expected values are:", name);
    for (int i = 0; i < count; i++)
        json_error_append(m, " %lld", (long long)table[i]);
    return -1;
}

template <typename T>
static int
json_enum_table_index(const T *table, int count, T def)
{
    for (int i = 0; i < count; i++) {
        if (table[i] == def)
            return i;
    }
    TVK_ASSERT(!"default value not in the table");
    return -1;
}

template <typename T>
static int
json_enum_int_mand(const JSONValue *obj, const char *name, const T *table, int count, int *out)
{
    JSONValue *m;
    if (json_field_mand(obj, name, &m) < 0)
        return -1;
    return json_enum_table(m, name, table, count, out);
}

template <typename T>
static int
json_enum_int_opt(const JSONValue *obj, const char *name, const T *table, int count, T def,
                  int *out)
{
    JSONValue *m;
    int r = json_field_opt(obj, name, &m);
    if (r < 0)
        return -1;
    if (r == 0) {
        *out = json_enum_table_index(table, count, def);
        return 0;
    }
    return json_enum_table(m, name, table, count, out);
}

int
json_get_enum_int(const JSONValue *obj, const char *name, const int16_t *table, int count, int *out)
{
    return json_enum_int_mand(obj, name, table, count, out);
}

int
json_get_enum_int_fatal(const JSONValue *obj, const char *name, const int16_t *table, int count)
{
    int i = 0;
    if (json_enum_int_mand(obj, name, table, count, &i) < 0)
        json_fatal(obj);
    return i;
}

int
json_get_enum_int_opt(const JSONValue *obj, const char *name, const int16_t *table, int count,
                      int16_t def, int *out)
{
    return json_enum_int_opt(obj, name, table, count, def, out);
}

int
json_get_enum_int_opt_fatal(const JSONValue *obj, const char *name, const int16_t *table, int count,
                            int16_t def)
{
    int i = 0;
    if (json_enum_int_opt(obj, name, table, count, def, &i) < 0)
        json_fatal(obj);
    return i;
}

int
json_get_enum_int32(const JSONValue *obj, const char *name, const uint32_t *table, int count,
                    int *out)
{
    return json_enum_int_mand(obj, name, table, count, out);
}

int
json_get_enum_int32_fatal(const JSONValue *obj, const char *name, const uint32_t *table, int count)
{
    int i = 0;
    if (json_enum_int_mand(obj, name, table, count, &i) < 0)
        json_fatal(obj);
    return i;
}

int
json_get_enum_int32_opt(const JSONValue *obj, const char *name, const uint32_t *table, int count,
                        uint32_t def, int *out)
{
    return json_enum_int_opt(obj, name, table, count, def, out);
}

int
json_get_enum_int32_opt_fatal(const JSONValue *obj, const char *name, const uint32_t *table,
                              int count, uint32_t def)
{
    int i = 0;
    if (json_enum_int_opt(obj, name, table, count, def, &i) < 0)
        json_fatal(obj);
    return i;
}

int
json_foreach_field(const JSONValue *obj, const char *name, JSONFieldFn *fn, void *opaque)
{
    JSONValue *m = json_object_get(obj, name);
    if (!m) {
        json_field_missing(obj, name);
        return 0;
    }
    if (m->type != JSON_TYPE_ARRAY)
        return fn(m, 0, opaque) < 0 ? -1 : 1;
    for (int i = 0; i < m->u.array.count; i++) {
        if (fn(m->u.array.elems[i], i, opaque) < 0)
            return -1;
    }
    return m->u.array.count;
}
