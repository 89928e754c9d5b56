// Further configuration formats: bit strings, addresses, vectors, matrices,
// positions, hexadecimal strings, SI sizes and PLMN identities.
#include "common/json_field_extra.h"

#include "common/json_field.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <arpa/inet.h>
#include <math.h>
#include <string.h>

static constexpr double DEG_TO_RAD = 0.017453292519943295;

static int
json_member_required(const JSONValue *obj, const char *name, JSONValue **m)
{
    *m = json_object_get(obj, name);
    if (*m)
        return 0;
    json_error(obj, "expecting '%s' field", name);
    return -1;
}

/* ---- Bit strings ---- */

static bool
is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int
lte_parse_bit_string(uint8_t *buf, int n, const char *text)
{
    if (n < 0)
        return -1;
    memset(buf, 0, ((size_t)n + 7) / 8);
    int i = 0;
    for (const char *p = text; *p; p++) {
        if (is_blank(*p))
            continue;
        if ((*p != '0' && *p != '1') || i >= n)
            return -1;
        if (*p == '1')
            buf[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        i++;
    }
    return i == n ? n : -1;
}

// Parses the member into a scratch buffer first, so that @p buf stays
// untouched on failure.
static int
json_bit_string_member(const JSONValue *obj, const char *name, uint8_t *buf, int n)
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    const char *s = json_get_string(m);
    if (!s) {
        json_error(m, "field '%s': must be a string", name);
        return -1;
    }
    size_t bytes = n > 0 ? ((size_t)n + 7) / 8 : 1;
    uint8_t *tmp = static_cast<uint8_t *>(tvk_malloc(bytes));
    int r = tmp ? lte_parse_bit_string(tmp, n, s) : -1;
    if (r >= 0)
        memcpy(buf, tmp, ((size_t)n + 7) / 8);
    tvk_free(tmp);
    if (r < 0) {
        json_error(m, "expecting a string of %d bits", n);
        return -1;
    }
    return 0;
}

int
json_get_bit_string(const JSONValue *obj, const char *name, uint8_t *buf, int n)
{
    return json_bit_string_member(obj, name, buf, n);
}

void
json_get_bit_string_fatal(const JSONValue *obj, const char *name, uint8_t *buf, int n)
{
    if (json_get_bit_string(obj, name, buf, n) < 0)
        json_fatal(obj);
}

int
json_get_bit_string_u64(const JSONValue *obj, const char *name, int n, uint64_t *out)
{
    TVK_ASSERT(n >= 0 && n <= 64);
    uint8_t b[8];
    if (json_bit_string_member(obj, name, b, n) < 0)
        return -1;
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        if (b[i / 8] & (0x80 >> (i % 8)))
            v |= (uint64_t)1 << i;
    *out = v;
    return 0;
}

uint64_t
json_get_bit_string_u64_fatal(const JSONValue *obj, const char *name, int n)
{
    uint64_t v = 0;
    if (json_get_bit_string_u64(obj, name, n, &v) < 0)
        json_fatal(obj);
    return v;
}

/* ---- Addresses ---- */

int
json_get_ip_port_value(const JSONValue *v, struct sockaddr_storage *addr, int default_port)
{
    const char *s = json_get_string(v);
    struct sockaddr_storage a;
    if (!s || lte_parse_host_port(&a, s, default_port) < 0) {
        json_error(v, "expecting IP address or host name and an optional port");
        return -1;
    }
    *addr = a;
    return 0;
}

void
json_get_ip_port_value_fatal(const JSONValue *v, struct sockaddr_storage *addr, int default_port)
{
    if (json_get_ip_port_value(v, addr, default_port) < 0)
        json_fatal(v);
}

int
json_get_ip_port(const JSONValue *obj, const char *name, struct sockaddr_storage *addr,
                 int default_port)
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    return json_get_ip_port_value(m, addr, default_port);
}

void
json_get_ip_port_fatal(const JSONValue *obj, const char *name, struct sockaddr_storage *addr,
                       int default_port)
{
    if (json_get_ip_port(obj, name, addr, default_port) < 0)
        json_fatal(obj);
}

/* ---- Lists and vectors ---- */

int
json_get_algorithm_list(const JSONValue *obj, uint8_t *out, int max, const char *name)
{
    JSONValue *arr = json_get_array_fatal(obj, name);
    int n = json_array_length(arr);
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        int id;
        if (json_get_int_value(e, &id) < 0)
            json_error_fatal(e, "algorithm identifier expected");
        if (id < 1 || id > max)
            json_error_fatal(e, "valid algorithm identifiers are between 1 and %d", max);
        for (int j = 0; j < i; j++)
            if (out[j] == id)
                json_error_fatal(e, "duplicate algorithm identifier");
        out[i] = (uint8_t)id;
    }
    return n;
}

int
json_get_double_array(const JSONValue *obj, const char *name, double *out, int n)
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    if (m->type == JSON_TYPE_ARRAY) {
        if (json_array_length(m) != n) {
            json_error(m, "expecting %d value(s)", n);
            return -1;
        }
        double d;
        for (int i = 0; i < n; i++) {
            JSONValue *e = json_array_get(m, i);
            if (json_get_double_value(e, &d) < 0) {
                json_error(e, "number expected");
                return -1;
            }
        }
        for (int i = 0; i < n; i++)
            json_get_double_value(json_array_get(m, i), &out[i]);
        return 0;
    }
    double d;
    if (json_get_double_value(m, &d) < 0) {
        json_error(m, "field '%s': must be a real number", name);
        return -1;
    }
    for (int i = 0; i < n; i++)
        out[i] = d;
    return 0;
}

void
json_get_double_array_fatal(const JSONValue *obj, const char *name, double *out, int n)
{
    if (json_get_double_array(obj, name, out, n) < 0)
        json_fatal(obj);
}

static void
store_int(void *out, int width, int pos, int v)
{
    if (width == 1)
        static_cast<uint8_t *>(out)[pos] = (uint8_t)v;
    else
        static_cast<uint16_t *>(out)[pos] = (uint16_t)v;
}

int
json_get_int_array_value(const JSONValue *v, int min, int max, void *out, int n, int width,
                         int divide, int scalar)
{
    TVK_ASSERT(width == 1 || width == 2);
    if (v && v->type == JSON_TYPE_ARRAY) {
        int len = json_array_length(v);
        if (divide) {
            if (len == 0 || n % len != 0) {
                json_error(v, "the array length must divide %d", n);
                return -1;
            }
        } else if (len != n) {
            json_error(v, "expecting %d value(s)", n);
            return -1;
        }
        // Check everything before writing anything.
        for (int i = 0; i < len; i++) {
            JSONValue *e = json_array_get(v, i);
            int x;
            if (json_get_int_value(e, &x) < 0) {
                json_error(e, "array element %d: must be an integer", i);
                return -1;
            }
            if (x < min || x > max) {
                json_error(e, "array element %d: range is [%d:%d]", i, min, max);
                return -1;
            }
        }
        for (int i = 0; i < len; i++) {
            int x = 0;
            json_get_int_value(json_array_get(v, i), &x);
            for (int p = i; p < n; p += len)
                store_int(out, width, p, x);
        }
        return 0;
    }
    if (!scalar) {
        json_error(v, "array expected");
        return -1;
    }
    int x;
    if (json_get_int_range_value(v, min, max, &x) < 0)
        return -1;
    for (int p = 0; p < n; p++)
        store_int(out, width, p, x);
    return 0;
}

int
json_get_int8_array(const JSONValue *v, int min, int max, void *out, int n)
{
    return json_get_int_array_value(v, min, max, out, n, 1, 0, 0);
}

int
json_get_int16_array(const JSONValue *v, int min, int max, void *out, int n)
{
    return json_get_int_array_value(v, min, max, out, n, 2, 0, 0);
}

int
json_get_int8_array_or_scalar(const JSONValue *v, int min, int max, void *out, int n)
{
    return json_get_int_array_value(v, min, max, out, n, 1, 0, 1);
}

int
json_get_int8_array_repeat(const JSONValue *v, int min, int max, void *out, int n)
{
    return json_get_int_array_value(v, min, max, out, n, 1, 1, 1);
}

int
json_get_int16_array_repeat(const JSONValue *v, int min, int max, void *out, int n)
{
    return json_get_int_array_value(v, min, max, out, n, 2, 1, 1);
}

int
json_get_bool_array_repeat(const JSONValue *v, uint8_t *out, int n)
{
    if (v && v->type == JSON_TYPE_ARRAY) {
        int len = json_array_length(v);
        if (len == 0 || n % len != 0) {
            json_error(v, "the array length must divide %d", n);
            return -1;
        }
        int b;
        for (int i = 0; i < len; i++)
            if (json_get_array_bool(v, i, &b) < 0)
                return -1;
        for (int i = 0; i < len; i++) {
            json_get_array_bool(v, i, &b);
            for (int p = i; p < n; p += len)
                out[p] = (uint8_t)b;
        }
        return 0;
    }
    int b;
    double d;
    if (json_get_bool_value(v, &b) == 0) {
        b = b != 0;
    } else if (json_get_double_value(v, &d) == 0 && (d == 0 || d == 1)) {
        b = (int)d;
    } else {
        json_error(v, "boolean expected");
        return -1;
    }
    memset(out, b, (size_t)(n > 0 ? n : 0));
    return 0;
}

int
json_get_int_list(const JSONValue *obj, const char *name, int **out)
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    int x;
    if (m->type == JSON_TYPE_NUMBER) {
        if (json_get_int_value(m, &x) < 0) {
            json_error(m, "Must be an integer");
            return -1;
        }
        int *a = static_cast<int *>(tvk_malloc(sizeof(int)));
        if (!a) {
            json_error(m, "out of memory");
            return -1;
        }
        a[0] = x;
        *out = a;
        return 1;
    }
    if (m->type != JSON_TYPE_ARRAY) {
        json_error(m, "Must be an integer or an array of integers");
        return -1;
    }
    int n = json_array_length(m);
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(m, i);
        if (json_get_int_value(e, &x) < 0) {
            json_error(e, "Must be an integer");
            return -1;
        }
    }
    int *a = n > 0 ? static_cast<int *>(tvk_malloc(sizeof(int) * (size_t)n)) : NULL;
    if (n > 0 && !a) {
        json_error(m, "out of memory");
        return -1;
    }
    for (int i = 0; i < n; i++)
        json_get_int_value(json_array_get(m, i), &a[i]);
    *out = a;
    return n;
}

/* ---- Complex vectors and matrices ---- */

// Checks (store false) or stores (store true) one complex row.
static int
complex_row(const JSONValue *v, JSONComplex *out, int stride, int n, bool store)
{
    if (!v || v->type != JSON_TYPE_ARRAY || json_array_length(v) != n) {
        json_error(v, "expecting array of %d real or complex elements", n);
        return -1;
    }
    for (int k = 0; k < n; k++) {
        JSONValue *e = json_array_get(v, k);
        JSONComplex c;
        if (json_get_complex_value(e, &c) < 0) {
            json_error(e, "real or complex number expected");
            return -1;
        }
        if (store)
            out[(size_t)k * stride] = c;
    }
    return 0;
}

int
json_get_complex_array(const JSONValue *v, JSONComplex *out, int stride, int n)
{
    if (complex_row(v, out, stride, n, false) < 0)
        return -1;
    return complex_row(v, out, stride, n, true);
}

int
json_get_complex_matrix(const JSONValue *v, JSONComplex *out, int row_stride, int rows, int cols)
{
    if (!v || v->type != JSON_TYPE_ARRAY || json_array_length(v) != rows) {
        json_error(v, "expecting a matrix of %dx%d real or complex elements", rows, cols);
        return -1;
    }
    for (int r = 0; r < rows; r++)
        if (complex_row(json_array_get(v, r), NULL, 1, cols, false) < 0)
            return -1;
    for (int r = 0; r < rows; r++)
        complex_row(json_array_get(v, r), out + (size_t)r * row_stride, 1, cols, true);
    return 0;
}

void
json_get_complex_matrix_fatal(const JSONValue *v, JSONComplex *out, int row_stride, int rows,
                              int cols)
{
    if (json_get_complex_matrix(v, out, row_stride, rows, cols) < 0)
        json_fatal(v);
}

/* ---- Positions ---- */

int
json_get_position(const JSONValue *obj, LteGeoPosition *out)
{
    double lat = json_get_double_fatal(obj, "latitude");
    double lon = json_get_double_fatal(obj, "longitude");
    double alt = json_get_double_opt_fatal(obj, "altitude", 0);
    if (!(lat >= -90 && lat <= 90)) {
        json_error_print(obj, "Latitude out of range [-90;90] : %g", lat);
        return -1;
    }
    if (!(lon >= -180 && lon <= 180)) {
        json_error_print(obj, "Longitude out of range [-180;180] : %g", lon);
        return -1;
    }
    if (!(alt >= -1000 && alt <= 20000)) {
        json_error_print(obj, "Altitude out of range [-1000;20000] : %g", alt);
        return -1;
    }
    out->latitude = lat * DEG_TO_RAD;
    out->longitude = lon * DEG_TO_RAD;
    out->altitude = alt;
    return 0;
}

JSONValue *
json_set_position(JSONValue *obj, const LteGeoPosition *pos, int with_alt)
{
    json_object_set(obj, "latitude", json_new_number(pos->latitude / DEG_TO_RAD));
    JSONValue *last =
            json_object_set(obj, "longitude", json_new_number(pos->longitude / DEG_TO_RAD));
    if (with_alt)
        last = json_object_set(obj, "altitude", json_new_number(pos->altitude));
    return last;
}

/* ---- Other formats ---- */

int
json_get_hex_string(const JSONValue *obj, const char *name, uint8_t **out, int *len)
{
    *out = NULL;
    *len = 0;
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    const char *s = json_get_string(m);
    size_t sl = s ? strlen(s) : 0;
    if (!s || sl % 2 != 0 || sl / 2 > INT32_MAX) {
        json_error(m, "field '%s': must be a hex string", name);
        return -1;
    }
    int n = (int)(sl / 2);
    uint8_t *b = static_cast<uint8_t *>(tvk_malloc(n > 0 ? (size_t)n : 1));
    if (!b || tvk_hex_decode(b, n, s) < 0) {
        tvk_free(b);
        json_error(m, "field '%s': must be a hex string", name);
        return -1;
    }
    *out = b;
    *len = n;
    return 0;
}

int
json_get_hex_bytes(const JSONValue *obj, const char *name, uint8_t *out, int n)
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    const char *s = json_get_string(m);
    uint8_t *tmp = static_cast<uint8_t *>(tvk_malloc(n > 0 ? (size_t)n : 1));
    int ok = tmp && s && strlen(s) == (size_t)n * 2 && tvk_hex_decode(tmp, n, s) == n;
    if (ok)
        memcpy(out, tmp, (size_t)n);
    tvk_free(tmp);
    if (!ok) {
        json_error(m, "field '%s': must be a %d digits hex string", name, n * 2);
        return -1;
    }
    return 0;
}

// Decimal digits, optional blanks, an optional SI suffix; the value must stay
// within 2^63 - 1, so that neither a long number nor a large suffix wraps.
int
json_parse_si_text(const char *s, uint64_t *out)
{
    const uint64_t limit = (uint64_t)INT64_MAX;
    if (*s == '\0') {
        *out = 0;
        return 0;
    }
    if (*s < '0' || *s > '9')
        return -1;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        uint64_t d = (uint64_t)(*s - '0');
        if (v > (limit - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    const char *digits_end = s;
    while (*s == ' ' || *s == '\t')
        s++;
    uint64_t mult = 1;
    switch (*s) {
    case '\0':
        // Blanks may only separate the number from its suffix.
        if (s != digits_end)
            return -1;
        break;
    case 'k':
    case 'K':
        mult = 1000;
        break;
    case 'M':
        mult = 1000000;
        break;
    case 'G':
        mult = 1000000000;
        break;
    case 'T':
        mult = 1000000000000;
        break;
    default:
        return -1;
    }
    if (*s && s[1] != '\0')
        return -1;
    if (v > limit / mult)
        return -1;
    *out = v * mult;
    return 0;
}

static int
json_si_value(const JSONValue *m, const char *name, uint64_t *out)
{
    uint64_t v = 0;
    int ok = 0;
    if (m->type == JSON_TYPE_NUMBER) {
        double d = trunc(m->u.number);
        // Below 2^63 and not negative; NaN fails both tests.
        if (d >= 0 && d < 9223372036854775808.0) {
            v = (uint64_t)d;
            ok = 1;
        }
    } else if (m->type == JSON_TYPE_STRING) {
        ok = json_parse_si_text(m->u.string.str, &v) == 0;
    }
    if (!ok) {
        json_error(m,
                   "field '%s': must be a positive integer or a string representing a positive "
                   "integer with its SI prefix (k, M, G, T)",
                   name);
        return -1;
    }
    *out = v;
    return 0;
}

int
json_get_si_uint64(const JSONValue *obj, const char *name, uint64_t *out)
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    return json_si_value(m, name, out);
}

int
json_get_si_uint64_opt(const JSONValue *obj, const char *name, uint64_t def, uint64_t *out)
{
    JSONValue *m = json_object_get(obj, name);
    if (!m) {
        *out = def;
        return 0;
    }
    return json_si_value(m, name, out);
}

int
json_get_plmn(const JSONValue *obj, const char *name, uint8_t plmn[3])
{
    JSONValue *m;
    if (json_member_required(obj, name, &m) < 0)
        return -1;
    const char *s = json_get_string(m);
    if (!s || lte_parse_plmn(plmn, s) < 0) {
        json_error(m, "invalid PLMN");
        return -1;
    }
    return 0;
}

void
json_get_plmn_fatal(const JSONValue *obj, const char *name, uint8_t plmn[3])
{
    if (json_get_plmn(obj, name, plmn) < 0)
        json_fatal(obj);
}

JSONValue *
json_new_stats(const LteStatsAcc *s)
{
    JSONValue *o = json_new_object();
    if (s->count == 0)
        return o;
    double avg = s->sum / s->count;
    double var = s->sum2 / s->count - avg * avg;
    json_object_set(o, "min", json_new_number_rounded(s->min, 3));
    json_object_set(o, "max", json_new_number_rounded(s->max, 3));
    json_object_set(o, "avg", json_new_number_rounded(avg, 3));
    json_object_set(o, "sd", json_new_number_rounded(var > 0 ? sqrt(var) : 0, 3));
    return o;
}

int
json_get_ipv4_value(const JSONValue *v, uint8_t out[4])
{
    const char *t = json_get_string(v);
    if (!t || inet_pton(AF_INET, t, out) != 1) {
        json_error(v, "IPv4 address expected");
        return -1;
    }
    return 0;
}

int
json_get_ipv6_value(const JSONValue *v, uint8_t out[16])
{
    const char *t = json_get_string(v);
    if (!t || inet_pton(AF_INET6, t, out) != 1) {
        json_error(v, "IPv6 address expected");
        return -1;
    }
    return 0;
}
