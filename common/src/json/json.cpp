// JSON values: constructors, containers, accessors, copy and merge, used
// bookkeeping.
#include "common/json.h"

#include "json_parser.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <atomic>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Operations that switch on the type stop on an unknown one.
[[noreturn]] static void
json_bad_type(const JSONValue *v)
{
    char msg[48];
    snprintf(msg, sizeof(msg), "invalid JSON type %u", (unsigned)v->type);
    tvk_assert_fail(msg, __FILE__, __LINE__, __func__);
}

/* ---- File atoms ---- */

JSONAtom *
json_new_atom(const char *name)
{
    size_t n = strlen(name);
    JSONAtom *a = static_cast<JSONAtom *>(tvk_malloc(sizeof(JSONAtom) + n + 1));
    TVK_ASSERT(a != NULL);
    a->refcount = 1;
    memcpy(a->name, name, n + 1);
    return a;
}

JSONAtom *
json_atom_get(JSONAtom *a)
{
    if (a)
        std::atomic_ref<int32_t>(a->refcount).fetch_add(1);
    return a;
}

void
json_free_atom(JSONAtom *a)
{
    if (!a)
        return;
    int32_t refcount = std::atomic_ref<int32_t>(a->refcount).fetch_sub(1) - 1;
    if (refcount <= 0) {
        TVK_ASSERT(refcount == 0);
        tvk_free(a);
    }
}

/* ---- Constructors ---- */

static JSONValue *
json_alloc(JSONType type)
{
    JSONValue *v = tvk_new<JSONValue>();
    TVK_ASSERT(v != NULL);
    v->type = type;
    return v;
}

static char *
json_xmalloc(size_t n)
{
    char *p = static_cast<char *>(tvk_malloc(n));
    TVK_ASSERT(p != NULL);
    return p;
}

JSONValue *
json_new_string_owned_len(char *buf, int len)
{
    JSONValue *v = json_alloc(JSON_TYPE_STRING);
    v->u.string.str = buf;
    v->u.string.len = len;
    return v;
}

JSONValue *
json_new_string_owned(char *buf)
{
    return json_new_string_owned_len(buf, (int)strlen(buf));
}

JSONValue *
json_new_string_len(const char *s, int len)
{
    char *p = json_xmalloc((size_t)len + 1);
    if (len > 0)
        memcpy(p, s, (size_t)len);
    p[len] = '\0';
    return json_new_string_owned_len(p, len);
}

JSONValue *
json_new_string(const char *s)
{
    return json_new_string_len(s, (int)strlen(s));
}

JSONValue *
json_new_string_vprintf(const char *fmt, va_list ap)
{
    TvkBuf b;
    size_t len = 0;
    TVK_ASSERT(tvk_buf_init(&b, 64) == 0);
    TVK_ASSERT(tvk_buf_vprintf(&b, fmt, ap) >= 0);
    char *s = tvk_buf_detach_str(&b, &len);
    TVK_ASSERT(s != NULL);
    return json_new_string_owned_len(s, (int)len);
}

JSONValue *
json_new_string_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    JSONValue *v = json_new_string_vprintf(fmt, ap);
    va_end(ap);
    return v;
}

JSONValue *
json_new_hex_string(const uint8_t *data, int n)
{
    static const char digits[] = "0123456789abcdef";
    char *p = json_xmalloc((size_t)n * 2 + 1);
    for (int i = 0; i < n; i++) {
        p[2 * i] = digits[data[i] >> 4];
        p[2 * i + 1] = digits[data[i] & 15];
    }
    p[2 * n] = '\0';
    return json_new_string_owned_len(p, 2 * n);
}

JSONValue *
json_new_number(double d)
{
    JSONValue *v = json_alloc(JSON_TYPE_NUMBER);
    v->u.number = d;
    return v;
}

JSONValue *
json_new_number_rounded(double d, int decimals)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.*f", decimals, d);
    return json_new_number(strtod(buf, NULL));
}

JSONValue *
json_new_int(int v)
{
    return json_new_number((double)v);
}

JSONValue *
json_new_uint(uint32_t v)
{
    return json_new_number((double)v);
}

JSONValue *
json_new_int64(int64_t v)
{
    return json_new_number((double)v);
}

JSONValue *
json_new_uint64(uint64_t v)
{
    return json_new_number((double)v);
}

JSONValue *
json_new_bool(int b)
{
    JSONValue *v = json_alloc(JSON_TYPE_BOOL);
    v->u.boolean = b;
    return v;
}

JSONValue *
json_new_complex(float re, float im)
{
    JSONValue *v = json_alloc(JSON_TYPE_COMPLEX);
    v->u.complex.re = re;
    v->u.complex.im = im;
    return v;
}

JSONValue *
json_new_null(void)
{
    return json_alloc(JSON_TYPE_NULL);
}

JSONValue *
json_new_object(void)
{
    return json_alloc(JSON_TYPE_OBJECT);
}

JSONValue *
json_new_array(void)
{
    return json_alloc(JSON_TYPE_ARRAY);
}

JSONValue *
json_new_array_map(const void *first, size_t stride, int count, JSONArrayMapFn *fn, void *opaque)
{
    JSONValue *a = json_new_array();
    const char *p = static_cast<const char *>(first);
    for (int i = 0; i < count; i++, p += stride) {
        JSONValue *e = fn(p, opaque);
        if (e)
            json_array_push(a, e);
    }
    return a;
}

/* ---- Containers ---- */

// Growth: the largest of capacity * 3 / 2, count + 1 and 4.
static int
json_grow_capacity(int capacity, int count)
{
    int n = capacity * 3 / 2;
    if (n < count + 1)
        n = count + 1;
    if (n < 4)
        n = 4;
    return n;
}

static void
json_object_append(JSONValue *obj, char *name, JSONValue *v)
{
    auto &o = obj->u.object;
    if (o.count == o.capacity) {
        TVK_ASSERT(o.capacity < (1 << 28));
        int n = json_grow_capacity(o.capacity, o.count);
        JSONMember *m = tvk_new_array<JSONMember>((size_t)n);
        TVK_ASSERT(m != NULL);
        if (o.count)
            memcpy(m, o.members, sizeof(JSONMember) * (size_t)o.count);
        tvk_free(o.members);
        o.members = m;
        o.capacity = n;
    }
    o.members[o.count].name = name;
    o.members[o.count].value = v;
    o.count++;
}

static int
json_object_find(const JSONValue *obj, const char *name)
{
    const auto &o = obj->u.object;
    for (int i = 0; i < o.count; i++) {
        if (strcmp(o.members[i].name, name) == 0)
            return i;
    }
    return -1;
}

int
json_object_find_index(const JSONValue *obj, const char *name)
{
    return json_object_find(obj, name);
}

void
json_object_append_owned(JSONValue *obj, char *name, JSONValue *v)
{
    json_object_append(obj, name, v);
}

static char *
json_strdup(const char *s)
{
    char *p = tvk_strdup(s);
    TVK_ASSERT(p != NULL);
    return p;
}

JSONValue *
json_object_set(JSONValue *p, const char *name, JSONValue *v)
{
    TVK_ASSERT(p->type == JSON_TYPE_OBJECT);
    if ((p->flags & JSON_FLAG_LINKED) && p->origin) {
        JSONValue *stored = json_object_set(p->origin, name, v);
        json_object_remove(p, name);
        JSONValue *link = json_object_merge_origin(stored);
        link->flags &= ~JSON_FLAG_HIDDEN;
        json_object_append(p, json_strdup(name), link);
        return link;
    }
    v->flags &= ~JSON_FLAG_HIDDEN;
    int i = json_object_find(p, name);
    if (i >= 0) {
        json_free(p->u.object.members[i].value);
        p->u.object.members[i].value = v;
    } else {
        json_object_append(p, json_strdup(name), v);
    }
    return v;
}

int
json_object_remove(JSONValue *p, const char *name)
{
    TVK_ASSERT(p->type == JSON_TYPE_OBJECT);
    auto &o = p->u.object;
    int i = json_object_find(p, name);
    if (i < 0)
        return 0;
    tvk_free(o.members[i].name);
    json_free(o.members[i].value);
    memmove(&o.members[i], &o.members[i + 1], sizeof(JSONMember) * (size_t)(o.count - i - 1));
    o.count--;
    return 1;
}

static void
json_array_append(JSONValue *p, JSONValue *v)
{
    auto &a = p->u.array;
    if (a.count == a.capacity) {
        TVK_ASSERT(a.capacity < (1 << 28));
        int n = json_grow_capacity(a.capacity, a.count);
        JSONValue **e = tvk_new_array<JSONValue *>((size_t)n);
        TVK_ASSERT(e != NULL);
        if (a.count)
            memcpy(e, a.elems, sizeof(JSONValue *) * (size_t)a.count);
        tvk_free(a.elems);
        a.elems = e;
        a.capacity = n;
    }
    a.elems[a.count++] = v;
}

void
json_array_set(JSONValue *p, int idx, JSONValue *v)
{
    TVK_ASSERT(p->type == JSON_TYPE_ARRAY);
    TVK_ASSERT(idx >= 0 && idx <= p->u.array.count);
    if (idx < p->u.array.count) {
        json_free(p->u.array.elems[idx]);
        p->u.array.elems[idx] = v;
    } else {
        json_array_append(p, v);
    }
}

void
json_array_push(JSONValue *p, JSONValue *v)
{
    TVK_ASSERT(p->type == JSON_TYPE_ARRAY);
    json_array_set(p, p->u.array.count, v);
}

static void
json_mark_member_used(JSONValue *v)
{
    v->flags |= JSON_FLAG_USED;
    if (v->origin)
        v->origin->flags |= JSON_FLAG_USED;
}

JSONValue *
json_object_get(const JSONValue *v, const char *name)
{
    if (!v || v->type != JSON_TYPE_OBJECT)
        return NULL;
    int i = json_object_find(v, name);
    if (i < 0)
        return NULL;
    JSONValue *m = v->u.object.members[i].value;
    json_mark_member_used(m);
    return m;
}

JSONValue *
json_object_get_typed(const JSONValue *v, const char *name, JSONType type)
{
    JSONValue *m = json_object_get(v, name);
    if (m && m->type != type)
        return NULL;
    return m;
}

JSONValue *
json_object_get_at(const JSONValue *v, int idx, const char **name)
{
    if (!v || v->type != JSON_TYPE_OBJECT || idx < 0 || idx >= v->u.object.count) {
        if (name)
            *name = NULL;
        return NULL;
    }
    JSONValue *m = v->u.object.members[idx].value;
    json_mark_member_used(m);
    if (name)
        *name = v->u.object.members[idx].name;
    return m;
}

int
json_object_size(const JSONValue *v)
{
    return v && v->type == JSON_TYPE_OBJECT ? v->u.object.count : -1;
}

int
json_array_length(const JSONValue *v)
{
    return v && v->type == JSON_TYPE_ARRAY ? v->u.array.count : -1;
}

JSONValue *
json_array_get(const JSONValue *v, int idx)
{
    if (!v || v->type != JSON_TYPE_ARRAY || idx < 0 || idx >= v->u.array.count)
        return NULL;
    return v->u.array.elems[idx];
}

static void
json_object_mark_flag(JSONValue *obj, const char *name, uint8_t flag)
{
    if (!obj || obj->type != JSON_TYPE_OBJECT)
        return;
    int i = json_object_find(obj, name);
    if (i < 0)
        return;
    JSONValue *m = obj->u.object.members[i].value;
    if ((m->flags & JSON_FLAG_LINKED) && m->origin)
        m = m->origin;
    m->flags |= flag;
}

void
json_object_mark_hidden(JSONValue *obj, const char *name)
{
    json_object_mark_flag(obj, name, JSON_FLAG_HIDDEN);
}

void
json_object_mark_unsorted(JSONValue *obj, const char *name)
{
    json_object_mark_flag(obj, name, JSON_FLAG_UNSORTED);
}

/* ---- Accessors ---- */

JSONType
json_get_type(const JSONValue *v)
{
    return v->type;
}

int
json_get_int_value(const JSONValue *v, int *out)
{
    if (!v || v->type != JSON_TYPE_NUMBER)
        return -1;
    double d = v->u.number;
    // The range test comes first: converting an out-of-range double is undefined.
    if (!(d >= -2147483648.0 && d <= 2147483647.0) || (double)(int)d != d)
        return -1;
    *out = (int)d;
    return 0;
}

int
json_get_uint_value(const JSONValue *v, uint32_t *out)
{
    if (!v || v->type != JSON_TYPE_NUMBER)
        return -1;
    double d = v->u.number;
    if (!(d >= 0.0 && d <= 4294967295.0) || (double)(uint32_t)d != d)
        return -1;
    *out = (uint32_t)d;
    return 0;
}

int
json_get_int64_value(const JSONValue *v, int64_t *out)
{
    if (!v || v->type != JSON_TYPE_NUMBER)
        return -1;
    double d = v->u.number;
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || (double)(int64_t)d != d)
        return -1;
    *out = (int64_t)d;
    return 0;
}

int
json_get_double_value(const JSONValue *v, double *out)
{
    if (!v || v->type != JSON_TYPE_NUMBER)
        return -1;
    *out = v->u.number;
    return 0;
}

int
json_get_complex_value(const JSONValue *v, JSONComplex *out)
{
    if (!v)
        return -1;
    if (v->type == JSON_TYPE_COMPLEX) {
        *out = v->u.complex;
        return 0;
    }
    if (v->type == JSON_TYPE_NUMBER) {
        out->re = (float)v->u.number;
        out->im = 0;
        return 0;
    }
    return -1;
}

int
json_get_bool_value(const JSONValue *v, int *out)
{
    if (!v || v->type != JSON_TYPE_BOOL)
        return -1;
    *out = v->u.boolean;
    return 0;
}

const char *
json_get_string(const JSONValue *v)
{
    return v && v->type == JSON_TYPE_STRING ? v->u.string.str : NULL;
}

JSONParseContext *
json_get_ctx(const JSONValue *v)
{
    return v ? v->ctx : NULL;
}

char *
json_get_dir(const JSONValue *v)
{
    if (!v || !v->file)
        return NULL;
    const char *name = v->file->name;
    const char *slash = strrchr(name, '/');
    if (!slash)
        return json_strdup("./");
    size_t n = (size_t)(slash - name) + 1;
    char *d = json_xmalloc(n + 1);
    memcpy(d, name, n);
    d[n] = '\0';
    return d;
}

enum {
    JSON_PATH_MAX = 4096
};

char *
json_resolve_path(const JSONValue *v)
{
    if (!v || v->type != JSON_TYPE_STRING) {
        json_error(v, "must be a string");
        return NULL;
    }
    char *out = json_xmalloc(JSON_PATH_MAX);
    const char *base = v->file ? v->file->name : "";
    tvk_path_relative(out, JSON_PATH_MAX, base, v->u.string.str);
    return out;
}

// Reads a whole file for json_get_data_mime(); errors are recorded on @p v.
static int
json_load_data_file(const JSONValue *v, const char *path, uint8_t **data)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        json_error(v, "can't open %s: %s", path, strerror(errno));
        return -1;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    int err = 0;
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0)
        err = errno ? errno : EIO;
    else if (size > 0x40000000)
        err = EMSGSIZE;
    uint8_t *buf = NULL;
    if (!err) {
        buf = reinterpret_cast<uint8_t *>(json_xmalloc((size_t)size + 1));
        if (fread(buf, 1, (size_t)size, f) != (size_t)size)
            err = ferror(f) && errno ? errno : EIO;
    }
    fclose(f);
    if (err) {
        tvk_free(buf);
        json_error(v, "can't read %s: %s", path, strerror(err));
        return -1;
    }
    buf[size] = 0;
    *data = buf;
    return (int)size;
}

int
json_get_data_mime(const JSONValue *v, uint8_t **data, char **content_type)
{
    if (!v || v->type != JSON_TYPE_STRING) {
        json_error(v, "must be a string");
        return -1;
    }
    const char *s = v->u.string.str;
    const char *rest;
    if (tvk_strstart(s, "data:", &rest)) {
        size_t tlen = strcspn(rest, ",;");
        const char *p = rest + tlen;
        int base64 = 0;
        if (tvk_strstart(p, ";base64", &p))
            base64 = 1;
        if (*p != ',') {
            json_error(v, "invalid syntax for data: URI");
            return -1;
        }
        p++;
        uint8_t *buf;
        size_t n;
        if (base64) {
            uint8_t *dec = tvk_base64_decode(p, &n);
            if (!dec) {
                json_error(v, "invalid syntax for data: URI");
                return -1;
            }
            buf = reinterpret_cast<uint8_t *>(json_xmalloc(n + 1));
            memcpy(buf, dec, n);
            buf[n] = 0;
            tvk_free(dec);
        } else {
            n = strlen(p);
            buf = reinterpret_cast<uint8_t *>(json_xmalloc(n + 1));
            memcpy(buf, p, n + 1);
        }
        if (content_type) {
            if (tlen == 0) {
                *content_type = json_strdup("text/plain");
            } else {
                *content_type = json_xmalloc(tlen + 1);
                memcpy(*content_type, rest, tlen);
                (*content_type)[tlen] = '\0';
            }
        }
        *data = buf;
        return (int)n;
    }
    char *path = json_resolve_path(v);
    int n = json_load_data_file(v, path, data);
    if (n >= 0 && content_type) {
        const char *type = "text/plain";
        const char *dot = strrchr(path, '.');
        if (dot && (strcmp(dot + 1, "jer") == 0 || strcmp(dot + 1, "json") == 0))
            type = "application/json";
        *content_type = json_strdup(type);
    }
    tvk_free(path);
    return n;
}

int
json_is_true(const JSONValue *v)
{
    switch (v->type) {
    case JSON_TYPE_NUMBER:
        return v->u.number != 0;
    case JSON_TYPE_STRING:
        return v->u.string.len != 0;
    case JSON_TYPE_BOOL:
        return v->u.boolean != 0;
    case JSON_TYPE_COMPLEX:
        return v->u.complex.re != 0 || v->u.complex.im != 0;
    case JSON_TYPE_OBJECT:
    case JSON_TYPE_ARRAY:
        return 1;
    case JSON_TYPE_NULL:
        return 0;
    }
    json_bad_type(v);
}

int
json_equal(const JSONValue *a, const JSONValue *b)
{
    if (a->type != b->type)
        return 0;
    switch (a->type) {
    case JSON_TYPE_NUMBER:
        return a->u.number == b->u.number;
    case JSON_TYPE_STRING:
        return a->u.string.len == b->u.string.len &&
               memcmp(a->u.string.str, b->u.string.str, (size_t)a->u.string.len) == 0;
    case JSON_TYPE_BOOL:
        return a->u.boolean == b->u.boolean;
    case JSON_TYPE_COMPLEX:
        return a->u.complex.re == b->u.complex.re && a->u.complex.im == b->u.complex.im;
    case JSON_TYPE_OBJECT:
    case JSON_TYPE_ARRAY:
        return a == b;
    case JSON_TYPE_NULL:
        return 1;
    }
    json_bad_type(a);
}

/* ---- Copy and merge ---- */

JSONValue *
json_copy(const JSONValue *v)
{
    if (!v)
        return NULL;
    JSONValue *c = json_alloc(v->type);
    c->flags = v->flags;
    c->ctx = v->ctx;
    if (v->file) {
        c->file = json_atom_get(v->file);
        c->line = v->line;
    }
    switch (v->type) {
    case JSON_TYPE_NUMBER:
    case JSON_TYPE_BOOL:
    case JSON_TYPE_COMPLEX:
    case JSON_TYPE_NULL:
        c->u = v->u;
        break;
    case JSON_TYPE_STRING:
        c->u.string.len = v->u.string.len;
        c->u.string.str = json_xmalloc((size_t)v->u.string.len + 1);
        memcpy(c->u.string.str, v->u.string.str, (size_t)v->u.string.len + 1);
        break;
    case JSON_TYPE_OBJECT:
        for (int i = 0; i < v->u.object.count; i++)
            json_object_append(c, json_strdup(v->u.object.members[i].name),
                               json_copy(v->u.object.members[i].value));
        break;
    case JSON_TYPE_ARRAY:
        for (int i = 0; i < v->u.array.count; i++)
            json_array_append(c, json_copy(v->u.array.elems[i]));
        break;
    default:
        json_bad_type(v);
    }
    return c;
}

JSONValue *
json_object_merge_origin(JSONValue *src)
{
    JSONValue *dst;
    if (src->type == JSON_TYPE_OBJECT || src->type == JSON_TYPE_ARRAY) {
        dst = json_alloc(src->type);
        dst->ctx = src->ctx;
        TVK_ASSERT(dst->file == NULL);
        dst->file = json_atom_get(src->file);
        dst->line = src->line;
        json_merge_into(dst, src, 0, 1);
    } else {
        dst = json_copy(src);
    }
    dst->flags |= JSON_FLAG_LINKED;
    dst->origin = src;
    return dst;
}

JSONValue *
json_merge_into(JSONValue *dst, JSONValue *src, int replace, int link)
{
    if (dst->type == JSON_TYPE_OBJECT && src->type == JSON_TYPE_OBJECT) {
        int n = src->u.object.count;
        for (int i = 0; i < n; i++) {
            const char *name = src->u.object.members[i].name;
            JSONValue *sv = src->u.object.members[i].value;
            int j = json_object_find(dst, name);
            if (j >= 0) {
                JSONValue *dv = dst->u.object.members[j].value;
                JSONValue *r = json_merge_into(dv, sv, replace, link);
                if (r != dv) {
                    json_free(dv);
                    dst->u.object.members[j].value = r;
                } else if (link) {
                    dv->origin = sv;
                }
            } else {
                json_object_append(dst, json_strdup(name),
                                   link ? json_object_merge_origin(sv) : json_copy(sv));
            }
        }
        return dst;
    }
    if (dst->type == JSON_TYPE_ARRAY && src->type == JSON_TYPE_ARRAY) {
        int nd = dst->u.array.count, ns = src->u.array.count;
        int n = nd < ns ? nd : ns;
        for (int i = 0; i < n; i++) {
            JSONValue *dv = dst->u.array.elems[i];
            JSONValue *r = json_merge_into(dv, src->u.array.elems[i], replace, link);
            if (r != dv) {
                json_free(dv);
                dst->u.array.elems[i] = r;
            }
        }
        for (int i = nd; i < ns; i++) {
            JSONValue *sv = src->u.array.elems[i];
            json_array_append(dst, link ? json_object_merge_origin(sv) : json_copy(sv));
        }
        return dst;
    }
    return replace ? json_copy(src) : dst;
}

void
json_merge(JSONValue *dst, JSONValue *src, int replace)
{
    JSONValue *r = json_merge_into(dst, src, replace, 0);
    if (r != dst)
        json_free(r);
}

void
json_merge_linked(JSONValue *dst, JSONValue *src)
{
    JSONValue *r = json_merge_into(dst, src, 0, 1);
    TVK_ASSERT(r == dst);
}

void
json_replace(JSONValue *dst, JSONValue *src)
{
    if ((dst->flags & JSON_FLAG_LINKED) && dst->origin) {
        JSONValue *o = dst->origin;
        json_replace(o, src);
        o->flags |= JSON_FLAG_USED;
        if (o->origin)
            o->origin->flags |= JSON_FLAG_USED;
        src = json_object_merge_origin(o);
    }
    json_free_content(dst);
    dst->type = src->type;
    dst->u = src->u;
    json_free_atom(src->file);
    tvk_free(src);
}

/* ---- Used bookkeeping ---- */

void
json_mark_used(JSONValue *v)
{
    if (!v)
        return;
    json_mark_member_used(v);
    if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count; i++)
            json_mark_used(v->u.object.members[i].value);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++)
            json_mark_used(v->u.array.elems[i]);
    }
}

void
json_clear_used(JSONValue *v)
{
    if (!v)
        return;
    v->flags &= ~JSON_FLAG_USED;
    if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count; i++)
            json_clear_used(v->u.object.members[i].value);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++)
            json_clear_used(v->u.array.elems[i]);
    }
}

int
json_check_unused(const JSONValue *v, int stop_first)
{
    int count = 0;
    if (v->type == JSON_TYPE_OBJECT) {
        const auto &o = v->u.object;
        for (int i = 0; i < o.count; i++) {
            const JSONValue *m = o.members[i].value;
            if (!(m->flags & JSON_FLAG_USED) && !m->origin) {
                json_warning(m, "unused property '%s'", o.members[i].name);
                count++;
                if (stop_first)
                    return count;
            }
        }
        for (int i = 0; i < o.count; i++) {
            count += json_check_unused(o.members[i].value, stop_first);
            if (stop_first && count)
                return count;
        }
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++) {
            count += json_check_unused(v->u.array.elems[i], stop_first);
            if (stop_first && count)
                return count;
        }
    }
    return count;
}

void
json_clear_origins(JSONValue *v)
{
    if (!v)
        return;
    v->origin = NULL;
    if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count; i++)
            json_clear_origins(v->u.object.members[i].value);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++)
            json_clear_origins(v->u.array.elems[i]);
    }
}

int
json_depth(const JSONValue *v)
{
    int d = 0;
    if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count; i++) {
            int c = json_depth(v->u.object.members[i].value);
            d = c > d ? c : d;
        }
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++) {
            int c = json_depth(v->u.array.elems[i]);
            d = c > d ? c : d;
        }
    }
    return d + 1;
}

/* ---- Releasing ---- */

void
json_free_content(JSONValue *v)
{
    switch (v->type) {
    case JSON_TYPE_NUMBER:
    case JSON_TYPE_BOOL:
    case JSON_TYPE_COMPLEX:
    case JSON_TYPE_NULL:
        break;
    case JSON_TYPE_STRING:
        tvk_free(v->u.string.str);
        v->u.string.str = NULL;
        v->u.string.len = 0;
        break;
    case JSON_TYPE_OBJECT:
        for (int i = 0; i < v->u.object.count; i++) {
            tvk_free(v->u.object.members[i].name);
            json_free(v->u.object.members[i].value);
        }
        tvk_free(v->u.object.members);
        v->u.object.members = NULL;
        v->u.object.count = v->u.object.capacity = 0;
        break;
    case JSON_TYPE_ARRAY:
        for (int i = 0; i < v->u.array.count; i++)
            json_free(v->u.array.elems[i]);
        tvk_free(v->u.array.elems);
        v->u.array.elems = NULL;
        v->u.array.count = v->u.array.capacity = 0;
        break;
    default:
        json_bad_type(v);
    }
}

void
json_free(JSONValue *v)
{
    if (!v)
        return;
    json_free_content(v);
    json_free_atom(v->file);
    tvk_free(v);
}

void
json_free_shallow(JSONValue *v)
{
    if (!v)
        return;
    switch (v->type) {
    case JSON_TYPE_STRING:
        tvk_free(v->u.string.str);
        break;
    case JSON_TYPE_OBJECT:
        // The member slots go, but not the names and values they held.
        tvk_free(v->u.object.members);
        break;
    case JSON_TYPE_ARRAY:
        tvk_free(v->u.array.elems);
        break;
    default:
        break;
    }
    json_free_atom(v->file);
    tvk_free(v);
}
