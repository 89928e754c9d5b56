// Configuration reader: parse contexts, tokenizer, arrays and objects, root
// forms, include members, error format and file reading.
#include "json_parser.h"

#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Contexts and defines ---- */

JSONDefine *
json_parse_ctx_add_define(JSONParseContext *ctx, const char *name, JSONValue *value)
{
    size_t n = strlen(name);
    JSONDefine *d = static_cast<JSONDefine *>(tvk_malloc(sizeof(JSONDefine) + n + 1));
    TVK_ASSERT(d != NULL);
    d->value = value;
    memcpy(d->name, name, n + 1);
    list_add_tail(&d->link, &ctx->defines);
    return d;
}

JSONDefine *
json_parse_ctx_find_define(JSONParseContext *ctx, const char *name)
{
    for (ListHead *e = ctx->defines.next; e != &ctx->defines; e = e->next) {
        JSONDefine *d = reinterpret_cast<JSONDefine *>(reinterpret_cast<char *>(e) -
                                                       offsetof(JSONDefine, link));
        if (strcmp(d->name, name) == 0)
            return d;
    }
    return NULL;
}

void
json_define_free(JSONDefine *d)
{
    list_del(&d->link);
    json_free(d->value);
    tvk_free(d);
}

JSONParseContext *
json_parse_ctx_new(int switches)
{
    JSONParseContext *ctx = tvk_new<JSONParseContext>();
    TVK_ASSERT(ctx != NULL);
    ctx->extended = switches;
    ctx->include_member = switches;
    ctx->warnings = switches;
    init_list_head(&ctx->defines);
    tvk_buf_init_empty(&ctx->error);
    tvk_buf_init_empty(&ctx->error_ctx);
    json_parse_ctx_add_define(ctx, "I", json_new_complex(0, 1));
    json_parse_ctx_add_define(ctx, "PI", json_new_number(3.141592653589793));
    return ctx;
}

void
json_parse_ctx_free(JSONParseContext *ctx)
{
    if (!ctx)
        return;
    while (!list_empty(&ctx->defines)) {
        ListHead *e = ctx->defines.next;
        json_define_free(reinterpret_cast<JSONDefine *>(reinterpret_cast<char *>(e) -
                                                        offsetof(JSONDefine, link)));
    }
    tvk_buf_free(&ctx->error);
    tvk_buf_free(&ctx->error_ctx);
    tvk_free(ctx);
}

static void
json_set_ctx_tree(JSONValue *v, JSONParseContext *ctx)
{
    v->ctx = ctx;
    if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count; i++)
            json_set_ctx_tree(v->u.object.members[i].value, ctx);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++)
            json_set_ctx_tree(v->u.array.elems[i], ctx);
    }
}

JSONParseContext *
json_parse_ctx_for_value(JSONValue *v)
{
    if (!v)
        return NULL;
    JSONParseContext *ctx = json_parse_ctx_new(0);
    json_set_ctx_tree(v, ctx);
    return ctx;
}

void
json_parse_ctx_define(JSONParseContext *ctx, const char *text)
{
    char name[1024];
    const char *eq = strchr(text, '=');
    size_t n = eq ? (size_t)(eq - text) : strlen(text);
    if (n > sizeof(name) - 1)
        n = sizeof(name) - 1;
    memcpy(name, text, n);
    name[n] = '\0';

    JSONValue *v;
    if (!eq) {
        v = json_new_number(1);
    } else {
        JSONAtom *a = json_new_atom("<define>");
        v = json_parse_atom(ctx, eq + 1, a, 1, 0);
        json_free_atom(a);
        if (!v) {
            ctx->error.len = 0;
            v = json_new_string(eq + 1);
        }
    }
    JSONDefine *d = json_parse_ctx_find_define(ctx, name);
    if (d) {
        json_free(d->value);
        d->value = v;
    } else {
        json_parse_ctx_add_define(ctx, name, v);
    }
}

/* ---- Errors and stamps ---- */

int
json_parser_error(JSONParser *p, const char *fmt, ...)
{
    TvkBuf *b = &p->ctx->error;
    b->len = 0;
    for (int i = p->inc_depth - 1; i >= 0; i--) {
        if (i == p->inc_depth - 1)
            tvk_buf_printf(b, "In file included from %s:%u", p->inc[i].file->name, p->inc[i].line);
        else
            tvk_buf_printf(b, ",\n%17sfrom %s:%u", "", p->inc[i].file->name, p->inc[i].line);
    }
    if (p->inc_depth > 0)
        tvk_buf_puts(b, ":\n");
    tvk_buf_printf(b, "%s:%u: ", p->file->name, p->line);
    va_list ap;
    va_start(ap, fmt);
    tvk_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return 0;
}

JSONValue *
json_set_origin(JSONParser *p, JSONValue *v)
{
    v->ctx = p->ctx;
    json_free_atom(v->file);
    v->file = json_atom_get(p->file);
    v->line = p->tok_line;
    return v;
}

int
json_nest_enter(JSONParser *p)
{
    if (p->ctx->depth >= JSON_MAX_NESTING)
        return json_parser_error(p, "nesting too deep");
    p->ctx->depth++;
    return 1;
}

void
json_nest_leave(JSONParser *p)
{
    p->ctx->depth--;
}

/* ---- Tokenizer ---- */

static int
json_is_ident_first(int c)
{
    return c == '$' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static int
json_is_digit(int c)
{
    return c >= '0' && c <= '9';
}

static int
json_hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static const uint64_t JSON_INT_MAX = 9007199254740991ULL; // 2^53 - 1

// Appends to the token text; a string over JSON_STRING_MAX is an error.
static int
json_scratch_add(JSONParser *p, const void *s, size_t n)
{
    if ((size_t)p->scratch.len + n > JSON_STRING_MAX)
        return json_parser_error(p, "string too long");
    if (tvk_buf_append(&p->scratch, s, n) < 0)
        return json_parser_error(p, "out of memory");
    return 1;
}

// Takes the collected text as the token text.
static int
json_take_text(JSONParser *p)
{
    p->text_len = (int)p->scratch.len;
    p->text = static_cast<char *>(tvk_malloc((size_t)p->scratch.len + 1));
    TVK_ASSERT(p->text != NULL);
    if (p->scratch.len)
        memcpy(p->text, p->scratch.data, p->scratch.len);
    p->text[p->scratch.len] = '\0';
    p->scratch.len = 0;
    return 1;
}

static int
json_lex_number(JSONParser *p, const char *s)
{
    p->num_flags = 0;
    if (s[1] == 'x' || s[1] == 'X') {
        if (s[0] != '0')
            return json_parser_error(p, "unexpected number");
        s += 2;
        uint64_t v = 0;
        int d;
        while ((d = json_hex_value((unsigned char)*s)) >= 0) {
            v = v * 16 + (uint64_t)d;
            if (v > JSON_INT_MAX)
                return json_parser_error(p, "hexadecimal number too large");
            s++;
        }
        p->num = (double)v;
        p->num_flags = JSON_FLAG_HEX;
    } else {
        const char *start = s;
        while (json_is_digit(*s))
            s++;
        if (s - start >= 2 && start[0] == '0') {
            uint64_t v = 0;
            for (const char *q = start; q < s && *q < '8'; q++) {
                v = v * 8 + (uint64_t)(*q - '0');
                if (v > JSON_INT_MAX)
                    return json_parser_error(p, "octal number too large");
            }
            p->num = (double)v;
            p->num_flags = JSON_FLAG_OCTAL;
        } else {
            if (*s == '.') {
                s++;
                while (json_is_digit(*s))
                    s++;
            }
            if (*s == 'e' || *s == 'E') {
                s++;
                if (*s == '+' || *s == '-')
                    s++;
                while (json_is_digit(*s))
                    s++;
            }
            char small[64];
            size_t n = (size_t)(s - start);
            char *t = n < sizeof(small) ? small : static_cast<char *>(tvk_malloc(n + 1));
            TVK_ASSERT(t != NULL);
            memcpy(t, start, n);
            t[n] = '\0';
            p->num = strtod(t, NULL);
            if (t != small)
                tvk_free(t);
        }
    }
    p->pos = s;
    p->tok = JSON_TOK_NUMBER;
    return 1;
}

// ${expression} inside a back-quoted string; s points at '$'. Advances *ps
// past the closing brace.
static int
json_lex_template(JSONParser *p, const char **ps, int skip)
{
    const char *s = *ps + 2;
    const char *start = s;
    int depth = 1;
    uint32_t lines = 0;
    for (;; s++) {
        if (*s == '\0')
            return json_parser_error(p, "expecting '}'");
        if (*s == '{') {
            depth++;
        } else if (*s == '}') {
            if (--depth == 0)
                break;
        } else if (*s == '\n') {
            lines++;
        }
    }
    *ps = s + 1;
    if (!skip) {
        size_t n = (size_t)(s - start);
        char *text = static_cast<char *>(tvk_malloc(n + 1));
        TVK_ASSERT(text != NULL);
        memcpy(text, start, n);
        text[n] = '\0';
        JSONParseContext *ctx = p->ctx;
        int ext = ctx->extended;
        ctx->extended = 0;
        JSONValue *v = json_parse_atom(ctx, text, p->file, (int)p->line, 0);
        ctx->extended = ext;
        tvk_free(text);
        if (!v)
            return 0;
        int ok;
        if (v->type == JSON_TYPE_STRING) {
            ok = json_scratch_add(p, v->u.string.str, (size_t)v->u.string.len);
        } else if (v->type == JSON_TYPE_NUMBER) {
            char num[32];
            json_format_number(num, v->u.number);
            ok = json_scratch_add(p, num, strlen(num));
        } else {
            ok = json_parser_error(p, "string or number type expected from backquote expression");
        }
        json_free(v);
        if (!ok)
            return 0;
    }
    p->line += lines;
    return 1;
}

static int
json_lex_hex4(JSONParser *p, const char *s, int *out)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int d = json_hex_value((unsigned char)s[i]);
        if (d < 0)
            return json_parser_error(p, "invalid hex digit in escape");
        v = v * 16 + d;
    }
    *out = v;
    return 1;
}

static int
json_lex_string(JSONParser *p, const char *s, int skip)
{
    const char quote = *s++;
    p->scratch.len = 0;
    for (;;) {
        const char c = *s;
        if (c == '\0')
            return json_parser_error(p, "unexpected end of string");
        if (c == quote) {
            s++;
            break;
        }
        if (c == '\n') {
            if (quote != '`')
                return json_parser_error(p, "unexpected end of string");
            p->line++;
        } else if (c == '\\') {
            const char e = s[1];
            char out = 0;
            switch (e) {
            case '"':
            case '\'':
            case '/':
            case '\\':
                out = e;
                break;
            case 'b':
                out = '\b';
                break;
            case 'f':
                out = '\f';
                break;
            case 'n':
                out = '\n';
                break;
            case 'r':
                out = '\r';
                break;
            case 't':
                out = '\t';
                break;
            case '`':
                if (quote != '`')
                    return json_parser_error(p, "invalid character after stray: '%c'", e);
                out = e;
                break;
            case '\0':
            case '\n':
                return json_parser_error(p, "unexpected end of string");
            case 'u': {
                int cp = 0;
                if (!json_lex_hex4(p, s + 2, &cp))
                    return 0;
                s += 6;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return json_parser_error(p, "unexpected low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    int lo = 0;
                    if (s[0] != '\\' || s[1] != 'u')
                        return json_parser_error(p, "expecting low surrogate");
                    if (!json_lex_hex4(p, s + 2, &lo))
                        return 0;
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return json_parser_error(p, "expecting low surrogate");
                    s += 6;
                    cp = 0x10000 + ((cp & 0x3FF) << 10 | (lo & 0x3FF));
                }
                uint8_t u[6];
                int n = tvk_utf8_encode(u, cp);
                if (!json_scratch_add(p, u, (size_t)n))
                    return 0;
                continue;
            }
            default:
                return json_parser_error(p, "invalid character after stray: '%c'", e);
            }
            if (!json_scratch_add(p, &out, 1))
                return 0;
            s += 2;
            continue;
        } else if (c == '$' && quote == '`' && s[1] == '{') {
            if (!json_lex_template(p, &s, skip))
                return 0;
            continue;
        }
        if (!json_scratch_add(p, &c, 1))
            return 0;
        s++;
    }
    p->pos = s;
    p->tok = JSON_TOK_STRING;
    return json_take_text(p);
}

// End of an included file: back to the includer, after the directive's line.
static int
json_lex_pop_file(JSONParser *p)
{
    if (p->if_depth > p->if_base)
        return json_parser_error(p, "#if/#ifdef without matching #endif");
    tvk_free(p->buf);
    json_free_atom(p->file);
    const JSONIncludeEntry &e = p->inc[--p->inc_depth];
    p->file = e.file;
    p->line = e.line + 1;
    p->buf = e.buf;
    p->pos = e.pos;
    p->if_base = e.if_base;
    p->prev_eol = 1;
    return 1;
}

int
json_lex(JSONParser *p, int skip)
{
    tvk_free(p->text);
    p->text = NULL;
    p->text_len = 0;
    if (p->line_pending) {
        p->line++;
        p->line_pending = 0;
    }
    for (;;) {
        const char *s = p->pos;
        const int c = (unsigned char)*s;
        p->tok_line = p->line;
        switch (c) {
        case '\0':
            if (p->inc_depth > 0) {
                if (!json_lex_pop_file(p))
                    return 0;
                continue;
            }
            p->tok = JSON_TOK_END;
            return 1;
        case ' ':
        case '\t':
        case '\v':
        case '\f':
        case '\r':
            p->pos++;
            continue;
        case '\n':
            p->pos++;
            p->line_pending = 1;
            p->tok = '\n';
            return 1;
        case '/':
            if (s[1] == '/') {
                s += 2;
                while (*s && *s != '\n')
                    s++;
                p->pos = s;
                continue;
            }
            if (s[1] == '*') {
                for (s += 2; !(s[0] == '*' && s[1] == '/'); s++) {
                    if (*s == '\0')
                        return json_parser_error(p, "unexpected end of comment");
                    if (*s == '\n')
                        p->line++;
                }
                p->pos = s + 2;
                continue;
            }
            break;
        case '"':
        case '\'':
            return json_lex_string(p, s, skip);
        case '`':
            if (p->ctx->extended)
                return json_lex_string(p, s, skip);
            break;
        case '<':
        case '>':
        case '=':
        case '!':
            if (s[1] == '=') {
                p->pos = s + 2;
                p->tok = c == '<'   ? JSON_TOK_LE
                         : c == '>' ? JSON_TOK_GE
                         : c == '=' ? JSON_TOK_EQ
                                    : JSON_TOK_NE;
                return 1;
            }
            break;
        case '|':
        case '&':
            if (s[1] == c) {
                p->pos = s + 2;
                p->tok = c == '|' ? JSON_TOK_OR : JSON_TOK_AND;
                return 1;
            }
            break;
        default:
            if (json_is_ident_first(c)) {
                const char *start = s;
                while (json_is_ident_first((unsigned char)*s) || json_is_digit(*s))
                    s++;
                p->pos = s;
                p->scratch.len = 0;
                if (!json_scratch_add(p, start, (size_t)(s - start)))
                    return 0;
                p->tok = JSON_TOK_IDENT;
                return json_take_text(p);
            }
            if (json_is_digit(c))
                return json_lex_number(p, s);
            break;
        }
        p->pos = s + 1;
        p->tok = c;
        return 1;
    }
}

/* ---- Arrays, objects, include members ---- */

JSONValue *
json_parse_array(JSONParser *p)
{
    JSONValue *arr = json_set_origin(p, json_new_array());
    if (p->tok == ']') {
        if (!json_next_token(p))
            goto fail;
        return arr;
    }
    for (;;) {
        JSONValue *e = json_parse_or_expr(p);
        if (!e)
            goto fail;
        json_array_push(arr, e);
        if (p->tok == ',') {
            if (!json_next_token(p))
                goto fail;
            if (p->tok != ']')
                continue;
        } else if (p->tok != ']') {
            json_parser_error(p, "expecting ',' or ']' in array definition");
            goto fail;
        }
        if (!json_next_token(p))
            goto fail;
        return arr;
    }
fail:
    json_free(arr);
    return NULL;
}

// Index of the member names of an object being parsed, so that the lookup
// done for every new member stays cheap in large untrusted objects (a linear
// search makes a 100000-member message take seconds). Open addressing over
// member positions + 1; the hash is seeded per index so that colliding names
// cannot be prepared in advance.
struct JSONMemberIndex {
    int *slots;   ///< member position + 1, 0 for an empty slot
    int capacity; ///< power of two
    int indexed;  ///< members entered so far (members are only ever appended)
    uint64_t seed;
};

enum {
    JSON_INDEX_MIN_MEMBERS = 16
};

static uint64_t
json_name_hash(const char *s, uint64_t seed)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    for (; *s; s++)
        h = (h ^ (unsigned char)*s) * 0x100000001b3ULL;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 32);
}

static void
json_index_insert(JSONMemberIndex *ix, const JSONValue *obj, int pos)
{
    const uint32_t mask = (uint32_t)ix->capacity - 1;
    uint32_t i = (uint32_t)json_name_hash(obj->u.object.members[pos].name, ix->seed) & mask;
    while (ix->slots[i])
        i = (i + 1) & mask;
    ix->slots[i] = pos + 1;
}

// Brings the index up to the object's members (include members append too).
static void
json_index_sync(JSONMemberIndex *ix, const JSONValue *obj)
{
    const int count = obj->u.object.count;
    if (count < JSON_INDEX_MIN_MEMBERS)
        return;
    if (count * 2 >= ix->capacity) {
        int cap = ix->capacity ? ix->capacity : 64;
        while (count * 2 >= cap)
            cap *= 2;
        tvk_free(ix->slots);
        ix->slots = tvk_new_array<int>((size_t)cap);
        TVK_ASSERT(ix->slots != NULL);
        ix->capacity = cap;
        ix->indexed = 0;
        if (!ix->seed)
            ix->seed = (uint64_t)tvk_get_time_ns() ^ (uint64_t)(uintptr_t)ix->slots;
    }
    for (; ix->indexed < count; ix->indexed++)
        json_index_insert(ix, obj, ix->indexed);
}

static int
json_index_find(JSONMemberIndex *ix, const JSONValue *obj, const char *name)
{
    json_index_sync(ix, obj);
    if (!ix->capacity || obj->u.object.count < JSON_INDEX_MIN_MEMBERS)
        return json_object_find_index(obj, name);
    const uint32_t mask = (uint32_t)ix->capacity - 1;
    for (uint32_t i = (uint32_t)json_name_hash(name, ix->seed) & mask; ix->slots[i];
         i = (i + 1) & mask) {
        int pos = ix->slots[i] - 1;
        if (strcmp(obj->u.object.members[pos].name, name) == 0)
            return pos;
    }
    return -1;
}

// Adds a member; a name seen before merges the new value into the old one.
static void
json_add_member(JSONMemberIndex *ix, JSONValue *obj, char *name, JSONValue *v)
{
    int i = json_index_find(ix, obj, name);
    if (i < 0) {
        json_object_append_owned(obj, name, v);
        return;
    }
    JSONValue *old = obj->u.object.members[i].value;
    JSONValue *r = json_merge_into(old, v, 1, 0);
    if (r != old) {
        json_free(old);
        obj->u.object.members[i].value = r;
    }
    json_free(v);
    tvk_free(name);
}

static int
json_include_member(JSONParser *p, JSONValue *obj, const JSONValue *v)
{
    JSONParseContext *ctx = p->ctx;
    char path[1024];
    tvk_path_relative(path, sizeof(path), p->file->name, v->u.string.str);
    if (strcmp(path, p->file->name) == 0)
        return json_parser_error(p, "Recursive include");
    // Files that include each other (or one file under two spellings) would
    // recurse without end: the chain is bounded like #include.
    if (ctx->include_depth >= JSON_MAX_INCLUDE_DEPTH)
        return json_parser_error(p, "too many include levels");
    ctx->include_depth++;
    JSONValue *inc = json_read_file(ctx, path);
    ctx->include_depth--;
    if (!inc)
        return 0;
    if (inc->type != JSON_TYPE_OBJECT) {
        json_free(inc);
        return json_parser_error(p, "include file '%s' must be an object", v->u.string.str);
    }
    json_merge(obj, inc, 1);
    json_free(inc);
    return 1;
}

static int
json_parse_members_indexed(JSONParser *p, JSONMemberIndex *ix, JSONValue *obj, int end)
{
    for (;;) {
        if (p->tok == end)
            return end == '}' ? json_next_token(p) : 1;
        if (p->tok != JSON_TOK_STRING && p->tok != JSON_TOK_IDENT)
            return json_parser_error(p, "expecting property name");
        const int is_ident = p->tok == JSON_TOK_IDENT;
        char *name = p->text;
        p->text = NULL;
        if (!json_next_token(p)) {
            tvk_free(name);
            return 0;
        }
        if (p->tok == ':') {
            JSONValue *v = NULL;
            if (json_next_token(p))
                v = json_parse_or_expr(p);
            if (!v) {
                tvk_free(name);
                return 0;
            }
            json_add_member(ix, obj, name, v);
        } else if (is_ident && strcmp(name, "include") == 0 && p->tok == JSON_TOK_STRING &&
                   p->ctx->include_member) {
            tvk_free(name);
            JSONValue *v = json_parse_or_expr(p);
            if (!v)
                return 0;
            int ok = v->type != JSON_TYPE_STRING || json_include_member(p, obj, v);
            json_free(v);
            if (!ok)
                return 0;
        } else {
            tvk_free(name);
            return json_parser_error(p, "expecting ':'");
        }
        if (p->tok == ',') {
            if (!json_next_token(p))
                return 0;
        } else if (p->tok != end) {
            return json_parser_error(p, "expecting ',' or '}' in object definition");
        }
    }
}

int
json_parse_members(JSONParser *p, JSONValue *obj, int end)
{
    JSONMemberIndex ix = {};
    int r = json_parse_members_indexed(p, &ix, obj, end);
    tvk_free(ix.slots);
    return r;
}

/* ---- Root ---- */

static void
json_parser_release(JSONParser *p)
{
    while (p->inc_depth > 0) {
        tvk_free(p->buf);
        json_free_atom(p->file);
        const JSONIncludeEntry &e = p->inc[--p->inc_depth];
        p->file = e.file;
        p->buf = e.buf;
    }
    tvk_free(p->buf);
    json_free_atom(p->file);
    tvk_free(p->text);
    tvk_buf_free(&p->scratch);
    tvk_free(p);
}

JSONValue *
json_parse_atom(JSONParseContext *ctx, const char *text, JSONAtom *file, int line, int root)
{
    JSONParser *p = tvk_new<JSONParser>();
    TVK_ASSERT(p != NULL);
    p->ctx = ctx;
    p->file = json_atom_get(file);
    p->line = (uint32_t)line;
    p->pos = text;
    p->tok = '\n';
    p->prev_eol = 1;
    tvk_buf_init_empty(&p->scratch);
    const int depth = ctx->depth;

    JSONValue *v = NULL;
    if (json_next_token(p)) {
        if (!root) {
            v = json_parse_or_expr(p);
        } else if (p->tok == '{' || p->tok == '[') {
            v = json_parse_primary(p);
        } else if (p->tok == JSON_TOK_STRING || p->tok == JSON_TOK_IDENT) {
            v = json_set_origin(p, json_new_object());
            if (!json_parse_members(p, v, JSON_TOK_END)) {
                json_free(v);
                v = NULL;
            }
        } else {
            json_parser_error(p, "expected object or array as root");
        }
    }
    if (v && p->tok != JSON_TOK_END) {
        json_parser_error(p, "unexpected data at the end");
        json_free(v);
        v = NULL;
    }
    if (v && p->if_depth > 0) {
        json_parser_error(p, "#if/#ifdef without matching #endif");
        json_free(v);
        v = NULL;
    }
    ctx->depth = depth;
    json_parser_release(p);
    return v;
}

JSONValue *
json_parse(JSONParseContext *ctx, const char *text, const char *name, int line, int root)
{
    JSONAtom *a = json_new_atom(name);
    JSONValue *v = json_parse_atom(ctx, text, a, line, root);
    json_free_atom(a);
    return v;
}

JSONValue *
json_parse_string(JSONParseContext *ctx, const char *text)
{
    return json_parse(ctx, text, "<input>", 1, 1);
}

JSONValue *
json_read_file(JSONParseContext *ctx, const char *path)
{
    size_t len = 0;
    char *buf = tvk_load_file(path, &len, JSON_FILE_MAX, 1);
    if (!buf) {
        json_parse_ctx_error(ctx, "%s: could not read file: %s", path, strerror(errno));
        return NULL;
    }
    JSONValue *v = json_parse(ctx, buf, path, 1, 1);
    tvk_free(buf);
    return v;
}

JSONValue *
json_read_file_value(const JSONValue *v)
{
    char *path = json_resolve_path(v);
    if (!path)
        return NULL;
    if (!v->ctx) {
        tvk_free(path);
        return NULL;
    }
    JSONValue *r = json_read_file(v->ctx, path);
    tvk_free(path);
    return r;
}
