// Configuration expressions: logical, comparison, arithmetic and string
// operators over JSON values, with short-circuit evaluation in skip mode.
#include "json_parser.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

static const char *
json_op_text(int op, char buf[2])
{
    switch (op) {
    case JSON_TOK_LE:
        return "<=";
    case JSON_TOK_GE:
        return ">=";
    case JSON_TOK_EQ:
        return "==";
    case JSON_TOK_NE:
        return "!=";
    case JSON_TOK_OR:
        return "||";
    case JSON_TOK_AND:
        return "&&";
    default:
        buf[0] = (char)op;
        buf[1] = '\0';
        return buf;
    }
}

// Reads the operand after a logical operator, in skip mode when it is only
// parsed to be discarded. Skip mode is set before the operand's first token
// is read, so that a template there is not evaluated either.
static JSONValue *
json_logical_operand(JSONParser *p, int discard, JSONValue *(*parse)(JSONParser *))
{
    const int skip = p->skip;
    if (discard)
        p->skip = 1;
    JSONValue *r = NULL;
    if (json_next_token(p))
        r = parse(p);
    p->skip = skip;
    return r;
}

static JSONValue *
json_parse_logical(JSONParser *p, int op, JSONValue *(*parse)(JSONParser *))
{
    JSONValue *l = parse(p);
    while (l && p->tok == op) {
        // a || b keeps a when it is true; a && b keeps a when it is false.
        const int keep = json_is_true(l) == (op == JSON_TOK_OR);
        JSONValue *r = json_logical_operand(p, keep, parse);
        if (!r) {
            json_free(l);
            return NULL;
        }
        if (keep) {
            json_free(r);
        } else {
            json_free(l);
            l = r;
        }
    }
    return l;
}

JSONValue *
json_parse_or_expr(JSONParser *p)
{
    return json_parse_logical(p, JSON_TOK_OR, json_parse_and_expr);
}

static JSONValue *
json_parse_and_operand(JSONParser *p)
{
    return json_parse_binary_expr(p, 3);
}

JSONValue *
json_parse_and_expr(JSONParser *p)
{
    return json_parse_logical(p, JSON_TOK_AND, json_parse_and_operand);
}

static int
json_op_level(int tok)
{
    switch (tok) {
    case JSON_TOK_EQ:
    case JSON_TOK_NE:
        return 3;
    case '<':
    case '>':
    case JSON_TOK_LE:
    case JSON_TOK_GE:
        return 4;
    case '+':
    case '-':
        return 5;
    case '*':
    case '/':
        return 6;
    default:
        return 0;
    }
}

static JSONValue *
json_incompatible(JSONParser *p, int op, JSONValue *l, JSONValue *r)
{
    json_free(l);
    json_free(r);
    if (p->skip)
        return json_set_origin(p, json_new_number(0));
    char buf[2];
    json_parser_error(p, "incompatible types for operator '%s'", json_op_text(op, buf));
    return NULL;
}

static JSONComplex
json_as_complex(const JSONValue *v)
{
    if (v->type == JSON_TYPE_COMPLEX)
        return v->u.complex;
    return JSONComplex{(float)v->u.number, 0.0f};
}

static int
json_compare(int op, int c)
{
    switch (op) {
    case '<':
        return c < 0;
    case '>':
        return c > 0;
    case JSON_TOK_LE:
        return c <= 0;
    default:
        return c >= 0;
    }
}

static JSONValue *
json_apply_binary(JSONParser *p, int op, JSONValue *l, JSONValue *r)
{
    if (op == JSON_TOK_EQ || op == JSON_TOK_NE) {
        int eq = json_equal(l, r);
        json_free(l);
        json_free(r);
        return json_new_bool(op == JSON_TOK_EQ ? eq : !eq);
    }
    const JSONType lt = l->type, rt = r->type;
    if (json_op_level(op) == 4) {
        int res;
        if (lt == JSON_TYPE_NUMBER && rt == JSON_TYPE_NUMBER) {
            double a = l->u.number, b = r->u.number;
            switch (op) {
            case '<':
                res = a < b;
                break;
            case '>':
                res = a > b;
                break;
            case JSON_TOK_LE:
                res = a <= b;
                break;
            default:
                res = a >= b;
                break;
            }
        } else if (lt == JSON_TYPE_STRING && rt == JSON_TYPE_STRING) {
            int la = l->u.string.len, lb = r->u.string.len;
            int c = la != lb ? (la < lb ? -1 : 1)
                             : memcmp(l->u.string.str, r->u.string.str, (size_t)la);
            res = json_compare(op, c);
        } else {
            return json_incompatible(p, op, l, r);
        }
        json_free(l);
        json_free(r);
        return json_new_bool(res);
    }
    if (lt == JSON_TYPE_NUMBER && rt == JSON_TYPE_NUMBER) {
        double b = r->u.number;
        switch (op) {
        case '+':
            l->u.number += b;
            break;
        case '-':
            l->u.number -= b;
            break;
        case '*':
            l->u.number *= b;
            break;
        default:
            l->u.number /= b;
            break;
        }
        json_free(r);
        return l;
    }
    if ((lt == JSON_TYPE_COMPLEX || rt == JSON_TYPE_COMPLEX) &&
        (lt == JSON_TYPE_COMPLEX || lt == JSON_TYPE_NUMBER) &&
        (rt == JSON_TYPE_COMPLEX || rt == JSON_TYPE_NUMBER)) {
        // Single precision, as the values are stored.
        const JSONComplex x = json_as_complex(l), y = json_as_complex(r);
        const float a = x.re, b = x.im, c = y.re, d = y.im;
        JSONComplex z;
        switch (op) {
        case '+':
            z = {a + c, b + d};
            break;
        case '-':
            z = {a - c, b - d};
            break;
        case '*':
            z = {a * c - b * d, a * d + b * c};
            break;
        default: {
            const float inv = 1.0f / (c * c + d * d);
            z = {(c * a + d * b) * inv, (c * b - a * d) * inv};
            break;
        }
        }
        l->type = JSON_TYPE_COMPLEX;
        l->u.complex = z;
        json_free(r);
        return l;
    }
    if (op == '+' && lt == JSON_TYPE_STRING && rt == JSON_TYPE_STRING) {
        const int la = l->u.string.len, lb = r->u.string.len;
        if ((size_t)la + (size_t)lb > JSON_STRING_MAX) {
            json_free(l);
            json_free(r);
            json_parser_error(p, "string too long");
            return NULL;
        }
        char *s = static_cast<char *>(tvk_malloc((size_t)la + (size_t)lb + 1));
        TVK_ASSERT(s != NULL);
        memcpy(s, l->u.string.str, (size_t)la);
        memcpy(s + la, r->u.string.str, (size_t)lb + 1);
        json_free(l);
        json_free(r);
        return json_set_origin(p, json_new_string_owned_len(s, la + lb));
    }
    return json_incompatible(p, op, l, r);
}

// Levels 3 (==, !=), 4 (<, >, <=, >=), 5 (+, -) and 6 (*, /), all
// left-associative.
JSONValue *
json_parse_binary_expr(JSONParser *p, int level)
{
    JSONValue *l = level == 6 ? json_parse_unary_expr(p) : json_parse_binary_expr(p, level + 1);
    while (l && json_op_level(p->tok) == level) {
        const int op = p->tok;
        JSONValue *r = NULL;
        if (json_next_token(p))
            r = level == 6 ? json_parse_unary_expr(p) : json_parse_binary_expr(p, level + 1);
        if (!r) {
            json_free(l);
            return NULL;
        }
        l = json_apply_binary(p, op, l, r);
    }
    return l;
}

JSONValue *
json_parse_unary_expr(JSONParser *p)
{
    const int op = p->tok;
    if (op != '+' && op != '-' && op != '!')
        return json_parse_primary(p);
    if (!json_nest_enter(p))
        return NULL;
    JSONValue *v = NULL;
    if (json_next_token(p))
        v = json_parse_unary_expr(p);
    json_nest_leave(p);
    if (!v)
        return NULL;
    if (op == '!') {
        int t = json_is_true(v);
        json_free(v);
        return json_new_bool(!t);
    }
    if (v->type == JSON_TYPE_NUMBER) {
        if (op == '-')
            v->u.number = -v->u.number;
        return v;
    }
    if (v->type == JSON_TYPE_COMPLEX) {
        if (op == '-') {
            v->u.complex.re = -v->u.complex.re;
            v->u.complex.im = -v->u.complex.im;
        }
        return v;
    }
    json_free(v);
    if (p->skip)
        return json_set_origin(p, json_new_number(0));
    json_parser_error(p, "incompatible type for unary operation");
    return NULL;
}

// A scalar stamped at the current token, which is then consumed.
static JSONValue *
json_take(JSONParser *p, JSONValue *v)
{
    json_set_origin(p, v);
    if (!json_next_token(p)) {
        json_free(v);
        return NULL;
    }
    return v;
}

static JSONValue *
json_parse_defined(JSONParser *p)
{
    if (!json_next_token(p))
        return NULL;
    if (p->tok != '(') {
        json_parser_error(p, "'(' expected");
        return NULL;
    }
    if (!json_next_token(p))
        return NULL;
    if (p->tok != JSON_TOK_IDENT) {
        json_parser_error(p, "identifier expected");
        return NULL;
    }
    const int found = json_parse_ctx_find_define(p->ctx, p->text) != NULL;
    if (!json_next_token(p))
        return NULL;
    if (p->tok != ')') {
        json_parser_error(p, "')' expected");
        return NULL;
    }
    return json_take(p, json_new_bool(found));
}

static JSONValue *
json_parse_identifier(JSONParser *p)
{
    const char *id = p->text;
    if (strcmp(id, "true") == 0)
        return json_take(p, json_new_bool(1));
    if (strcmp(id, "false") == 0)
        return json_take(p, json_new_bool(0));
    if (strcmp(id, "null") == 0)
        return json_take(p, json_new_null());
    if (strcmp(id, "defined") == 0)
        return json_parse_defined(p);
    JSONDefine *d = json_parse_ctx_find_define(p->ctx, id);
    if (!d) {
        if (p->skip)
            return json_take(p, json_new_number(0));
        json_parser_error(p, "unexpected identifier: %s", id);
        return NULL;
    }
    // A define's value lands at the current nesting level: the limit holds
    // for the tree it makes (defines of defines could grow without bound).
    if (p->ctx->depth + json_depth(d->value) > JSON_MAX_NESTING) {
        json_parser_error(p, "nesting too deep");
        return NULL;
    }
    // Each use copies the value: defines that use earlier ones twice double
    // at every step. The copies of one parse share one budget.
    const size_t room = JSON_EXPAND_MAX - p->expanded;
    const size_t w = json_expand_weight(d->value, room);
    if (w > room) {
        json_parser_error(p, "define expansion too large");
        return NULL;
    }
    p->expanded += w;
    return json_take(p, json_copy(d->value));
}

size_t
json_expand_weight(const JSONValue *v, size_t limit)
{
    size_t w = sizeof(JSONValue);
    if (v->type == JSON_TYPE_STRING) {
        w += (size_t)v->u.string.len;
    } else if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count && w <= limit; i++)
            w += sizeof(JSONMember) + strlen(v->u.object.members[i].name) +
                 json_expand_weight(v->u.object.members[i].value, limit - w);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count && w <= limit; i++)
            w += sizeof(JSONValue *) + json_expand_weight(v->u.array.elems[i], limit - w);
    }
    return w;
}

JSONValue *
json_parse_primary(JSONParser *p)
{
    switch (p->tok) {
    case JSON_TOK_NUMBER: {
        JSONValue *v = json_new_number(p->num);
        v->flags = p->num_flags;
        return json_take(p, v);
    }
    case JSON_TOK_STRING: {
        JSONValue *v = json_new_string_owned_len(p->text, p->text_len);
        p->text = NULL;
        return json_take(p, v);
    }
    case JSON_TOK_IDENT:
        return json_parse_identifier(p);
    case '[':
    case '{':
    case '(': {
        const int open = p->tok;
        if (!json_nest_enter(p))
            return NULL;
        JSONValue *v = NULL;
        if (json_next_token(p)) {
            if (open == '[') {
                v = json_parse_array(p);
            } else if (open == '{') {
                v = json_set_origin(p, json_new_object());
                if (!json_parse_members(p, v, '}')) {
                    json_free(v);
                    v = NULL;
                }
            } else {
                v = json_parse_or_expr(p);
                if (v && p->tok != ')') {
                    json_parser_error(p, "')' expected");
                    json_free(v);
                    v = NULL;
                }
                if (v && !json_next_token(p)) {
                    json_free(v);
                    v = NULL;
                }
            }
        }
        json_nest_leave(p);
        return v;
    }
    case JSON_TOK_END:
        json_parser_error(p, "unexpected end of input");
        return NULL;
    default: {
        char buf[2];
        json_parser_error(p, "unexpected token: '%s'", json_op_text(p->tok, buf));
        return NULL;
    }
    }
}
