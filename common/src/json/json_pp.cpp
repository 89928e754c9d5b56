// Configuration preprocessor: line directives between the tokenizer and the
// parser (defines, conditionals, file inclusion, #error and #warning).
#include "json_parser.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Results of a directive: go on reading, or skip a branch not taken.
enum {
    PP_ERROR = -1,
    PP_READ = 0,
    PP_SKIP = 1
};

static int
pp_fail(void)
{
    return PP_ERROR;
}

// The token after a directive must be the line end.
static int
pp_check_eol(JSONParser *p)
{
    if (p->tok != '\n') {
        json_parser_error(p, "extraneous characters after preprocessor command");
        return 0;
    }
    return 1;
}

static int
pp_lex_eol(JSONParser *p)
{
    return json_lex(p, p->skip) && pp_check_eol(p);
}

// Reads an expression that ends with its line; the line end is the current
// token afterwards. @return the value or null.
static JSONValue *
pp_expression(JSONParser *p)
{
    p->directive = 1;
    JSONValue *v = NULL;
    if (json_next_token(p))
        v = json_parse_or_expr(p);
    p->directive = 0;
    if (v && !pp_check_eol(p)) {
        json_free(v);
        v = NULL;
    }
    return v;
}

// Reads the NAME of #define, #undef, #ifdef... into an owned text.
static char *
pp_name(JSONParser *p)
{
    if (!json_lex(p, p->skip))
        return NULL;
    if (p->tok != JSON_TOK_IDENT) {
        json_parser_error(p, "expecting define name");
        return NULL;
    }
    char *name = p->text;
    p->text = NULL;
    return name;
}

static int
pp_define(JSONParser *p, int is_default)
{
    char *name = pp_name(p);
    if (!name)
        return pp_fail();
    JSONValue *v = NULL;
    p->directive = 1;
    int ok = json_next_token(p);
    if (ok) {
        if (p->tok == '\n' || p->tok == JSON_TOK_END)
            v = json_set_origin(p, json_new_null());
        else
            v = json_parse_or_expr(p);
    }
    p->directive = 0;
    if (!v || !pp_check_eol(p)) {
        json_free(v);
        tvk_free(name);
        return pp_fail();
    }
    if (json_parse_ctx_find_define(p->ctx, name)) {
        if (!is_default) {
            json_parser_error(p, "duplicate define '%s'", name);
            json_free(v);
            tvk_free(name);
            return pp_fail();
        }
        json_free(v);
    } else {
        json_parse_ctx_add_define(p->ctx, name, v);
    }
    tvk_free(name);
    return PP_READ;
}

static int
pp_undef(JSONParser *p)
{
    char *name = pp_name(p);
    if (!name)
        return pp_fail();
    JSONDefine *d = json_parse_ctx_find_define(p->ctx, name);
    if (d)
        json_define_free(d);
    tvk_free(name);
    return pp_lex_eol(p) ? PP_READ : pp_fail();
}

static int
pp_include(JSONParser *p)
{
    JSONValue *v = pp_expression(p);
    if (!v)
        return pp_fail();
    if (v->type != JSON_TYPE_STRING) {
        json_free(v);
        json_parser_error(p, "expecting string after #include");
        return pp_fail();
    }
    if (p->inc_depth >= JSON_MAX_INCLUDE_DEPTH) {
        json_free(v);
        json_parser_error(p, "too many include levels");
        return pp_fail();
    }
    char path[4096];
    tvk_path_relative(path, sizeof(path), p->file->name, v->u.string.str);
    json_free(v);
    size_t len = 0;
    char *buf = tvk_load_file(path, &len, JSON_FILE_MAX, 1);
    if (!buf) {
        json_parser_error(p, "could not open '%s': %s", path, strerror(errno));
        return pp_fail();
    }
    JSONIncludeEntry &e = p->inc[p->inc_depth++];
    e.file = p->file;
    e.line = p->line; // the line end is the current token: still the directive's line
    e.buf = p->buf;
    e.pos = p->pos;
    e.if_base = p->if_base;
    p->file = json_new_atom(path);
    p->line = 1;
    p->line_pending = 0;
    p->buf = buf;
    p->pos = buf;
    p->if_base = p->if_depth;
    return PP_READ;
}

static int
pp_push_if(JSONParser *p, int taken)
{
    JSONIfEntry &e = p->ifs[p->if_depth++];
    e.taken = taken;
    e.else_seen = 0;
    return taken ? PP_READ : PP_SKIP;
}

static int
pp_check_if_depth(JSONParser *p)
{
    if (p->if_depth >= JSON_MAX_IF_DEPTH) {
        json_parser_error(p, "too many nested #if");
        return 0;
    }
    return 1;
}

static int
pp_if(JSONParser *p)
{
    if (!pp_check_if_depth(p))
        return pp_fail();
    JSONValue *v = pp_expression(p);
    if (!v)
        return pp_fail();
    int taken = json_is_true(v);
    json_free(v);
    return pp_push_if(p, taken);
}

static int
pp_ifdef(JSONParser *p, int want)
{
    if (!pp_check_if_depth(p))
        return pp_fail();
    char *name = pp_name(p);
    if (!name)
        return pp_fail();
    int defined = json_parse_ctx_find_define(p->ctx, name) != NULL;
    tvk_free(name);
    if (!pp_lex_eol(p))
        return pp_fail();
    return pp_push_if(p, defined == want);
}

static int
pp_check_open_if(JSONParser *p, const char *what)
{
    if (p->if_depth <= p->if_base) {
        json_parser_error(p, "%s without matching #if", what);
        return 0;
    }
    if (p->ifs[p->if_depth - 1].else_seen) {
        json_parser_error(p, "%s after #else", what);
        return 0;
    }
    return 1;
}

static int
pp_elif(JSONParser *p)
{
    if (!pp_check_open_if(p, "#elif"))
        return pp_fail();
    if (p->ifs[p->if_depth - 1].taken)
        return PP_SKIP; // the rest of the construct
    p->if_depth--;
    return pp_if(p);
}

static int
pp_else(JSONParser *p)
{
    if (!pp_check_open_if(p, "#else") || !pp_lex_eol(p))
        return pp_fail();
    JSONIfEntry &e = p->ifs[p->if_depth - 1];
    e.taken = !e.taken;
    e.else_seen = 1;
    return e.taken ? PP_READ : PP_SKIP;
}

static int
pp_endif(JSONParser *p)
{
    if (p->if_depth <= p->if_base) {
        json_parser_error(p, "#endif without matching #if");
        return pp_fail();
    }
    if (!pp_lex_eol(p))
        return pp_fail();
    p->if_depth--;
    return PP_READ;
}

// The rest of the line after the directive name, without leading blanks.
static const char *
pp_rest_of_line(JSONParser *p, int *len)
{
    const char *s = p->pos;
    while (*s == ' ' || *s == '\t')
        s++;
    const char *e = s;
    while (*e && *e != '\n')
        e++;
    p->pos = e;
    if (e > s && e[-1] == '\r')
        e--;
    *len = (int)(e - s);
    return s;
}

static int
pp_message(JSONParser *p, int is_error)
{
    int len;
    const char *s = pp_rest_of_line(p, &len);
    if (is_error) {
        json_parser_error(p, "Error raised: %.*s", len, s);
        return pp_fail();
    }
    json_parser_error(p, "Warning: %.*s", len, s);
    fprintf(stderr, "%.*s\n", (int)p->ctx->error.len,
            reinterpret_cast<const char *>(p->ctx->error.data));
    return PP_READ;
}

static int
pp_run(JSONParser *p, const char *name)
{
    if (strcmp(name, "define") == 0)
        return pp_define(p, 0);
    if (strcmp(name, "default") == 0)
        return pp_define(p, 1);
    if (strcmp(name, "undef") == 0)
        return pp_undef(p);
    if (strcmp(name, "include") == 0)
        return pp_include(p);
    if (strcmp(name, "if") == 0)
        return pp_if(p);
    if (strcmp(name, "ifdef") == 0)
        return pp_ifdef(p, 1);
    if (strcmp(name, "ifndef") == 0)
        return pp_ifdef(p, 0);
    if (strcmp(name, "elif") == 0)
        return pp_elif(p);
    if (strcmp(name, "else") == 0)
        return pp_else(p);
    if (strcmp(name, "endif") == 0)
        return pp_endif(p);
    if (strcmp(name, "error") == 0)
        return pp_message(p, 1);
    if (strcmp(name, "warning") == 0)
        return pp_message(p, 0);
    json_parser_error(p, "unknown preprocessor command");
    return pp_fail();
}

// Skips a branch not taken, up to the #else, #elif or #endif that resumes
// reading. @return 1, or 0 on error.
static int
pp_skip(JSONParser *p)
{
    int nest = 0;
    p->prev_eol = p->tok == '\n';
    for (;;) {
        if (!json_lex(p, 1))
            break;
        if (p->tok == JSON_TOK_END) {
            json_parser_error(p, "expecting #endif");
            break;
        }
        if (p->tok == '\n') {
            p->prev_eol = 1;
            continue;
        }
        if (p->tok != '#' || !p->prev_eol) {
            p->prev_eol = 0;
            continue;
        }
        if (!json_lex(p, 1))
            break;
        if (p->tok == '\n')
            continue; // a lone '#'
        if (p->tok != JSON_TOK_IDENT) {
            json_parser_error(p, "expecting preprocessor command");
            break;
        }
        p->prev_eol = 0;
        const char *name = p->text;
        int r;
        if (strcmp(name, "if") == 0 || strcmp(name, "ifdef") == 0 || strcmp(name, "ifndef") == 0) {
            nest++;
            continue;
        }
        if (strcmp(name, "endif") == 0) {
            if (nest > 0) {
                nest--;
                continue;
            }
            r = pp_endif(p);
        } else if (strcmp(name, "else") == 0 || strcmp(name, "elif") == 0) {
            if (nest > 0)
                continue;
            r = name[1] == 'l' && name[2] == 's' ? pp_else(p) : pp_elif(p);
        } else {
            continue;
        }
        if (r == PP_ERROR)
            break;
        if (r == PP_READ)
            return 1;
        p->prev_eol = p->tok == '\n';
    }
    return 0;
}

int
json_pp_directive(JSONParser *p)
{
    if (!json_lex(p, p->skip))
        return 0;
    if (p->tok != JSON_TOK_IDENT)
        return json_parser_error(p, "expecting preprocessor command");
    char *name = p->text;
    p->text = NULL;
    // A directive met while an operand is being skipped is still evaluated.
    const int skip = p->skip;
    p->skip = 0;
    int r = pp_run(p, name);
    tvk_free(name);
    if (r == PP_SKIP)
        r = pp_skip(p) ? PP_READ : PP_ERROR;
    p->skip = skip;
    return r != PP_ERROR;
}

int
json_next_token(JSONParser *p)
{
    for (;;) {
        if (!json_lex(p, p->skip))
            return 0;
        if (p->tok == '\n') {
            p->prev_eol = 1;
            if (p->directive)
                return 1;
            continue;
        }
        if (p->tok == '#' && p->prev_eol && p->ctx->extended && !p->directive) {
            if (!json_pp_directive(p))
                return 0;
            p->prev_eol = p->tok == '\n';
            continue;
        }
        p->prev_eol = 0;
        return 1;
    }
}
