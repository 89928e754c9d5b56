// State of one parse and the routines shared by the tokenizer, the
// preprocessor and the expression parser.
#pragma once

#include "common/json.h"
#include "common/json_parse.h"

#include <stdint.h>

/// Token codes; single characters stand for themselves (line end is 10).
enum {
    JSON_TOK_NUMBER = 256,
    JSON_TOK_STRING = 257,
    JSON_TOK_IDENT = 258,
    JSON_TOK_LE = 259,  // <=
    JSON_TOK_GE = 260,  // >=
    JSON_TOK_EQ = 261,  // ==
    JSON_TOK_NE = 262,  // !=
    JSON_TOK_OR = 263,  // ||
    JSON_TOK_AND = 264, // &&
    JSON_TOK_END = 265,
};

/// One open #include.
struct JSONIncludeEntry {
    JSONAtom *file;  ///< the including file
    uint32_t line;   ///< line of the #include directive
    char *buf;       ///< the including file's text (owned, null for the main text)
    const char *pos; ///< read position after the directive's line
    int if_base;     ///< #if base of the including file
};

/// One open #if.
struct JSONIfEntry {
    int taken;     ///< the current branch is read
    int else_seen; ///< #else was seen
};

struct JSONParser {
    JSONParseContext *ctx;
    JSONAtom *file;   ///< current file
    uint32_t line;    ///< current line
    int line_pending; ///< a line end was returned; the count goes up at the next token
    char *buf;        ///< text of the current included file (owned), null for the main text
    const char *pos;  ///< read position

    int tok;           ///< current token
    uint32_t tok_line; ///< line where the current token starts
    double num;        ///< number token value
    uint8_t num_flags; ///< JSON_FLAG_HEX or JSON_FLAG_OCTAL of a number token
    char *text;        ///< owned text of a string or identifier token
    int text_len;      ///< its length

    int prev_eol;  ///< the previous token was a line end (directives may start)
    int directive; ///< line ends are returned as tokens
    int skip;      ///< expressions are parsed without evaluating

    JSONIncludeEntry inc[JSON_MAX_INCLUDE_DEPTH];
    int inc_depth;
    JSONIfEntry ifs[JSON_MAX_IF_DEPTH];
    int if_depth;
    int if_base; ///< #if depth when the current file was entered

    TvkBuf scratch;  ///< token text being collected
    size_t expanded; ///< weight of the define values copied so far
};

/// Reads the next raw token into p->tok. With @p skip, back-quote templates
/// are not evaluated. @return 1, or 0 on error (recorded).
int json_lex(JSONParser *p, int skip);
/// Reads the next token after preprocessing. @return 1, or 0 on error.
int json_next_token(JSONParser *p);
/// Records "%s:%d: " and the message with the include chain in front.
/// @return 0 (for "return json_parser_error(...)").
int json_parser_error(JSONParser *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Stamps @p v with the context, the current file and the line of the
/// current token. @return @p v.
JSONValue *json_set_origin(JSONParser *p, JSONValue *v);
/// Parses members into @p obj up to @p end ('}' or JSON_TOK_END).
/// @return 1, or 0 on error.
int json_parse_members(JSONParser *p, JSONValue *obj, int end);
/// Parses an array after its '[' (current token: the first one inside).
JSONValue *json_parse_array(JSONParser *p);

/// Expression entry points (current token: the first of the expression).
JSONValue *json_parse_or_expr(JSONParser *p);
JSONValue *json_parse_and_expr(JSONParser *p);
JSONValue *json_parse_binary_expr(JSONParser *p, int level);
JSONValue *json_parse_unary_expr(JSONParser *p);
JSONValue *json_parse_primary(JSONParser *p);

/// Enters one nesting level (containers, parentheses, unary operators).
/// @return 1, or 0 with an error past JSON_MAX_NESTING.
int json_nest_enter(JSONParser *p);
void json_nest_leave(JSONParser *p);

/// Handles the directive whose '#' was just read. @return 1, or 0 on error.
int json_pp_directive(JSONParser *p);

/// Parses @p text with an existing file atom (shared by nested parses).
JSONValue *json_parse_atom(JSONParseContext *ctx, const char *text, JSONAtom *file, int line,
                           int root);

/// Bytes that a copy of @p v occupies (values, names, texts); the count stops
/// soon after passing @p limit.
size_t json_expand_weight(const JSONValue *v, size_t limit);

/// Index of the first member named @p name in @p obj, or -1.
int json_object_find_index(const JSONValue *obj, const char *name);
/// Appends a member, taking ownership of @p name and @p v (no lookup).
void json_object_append_owned(JSONValue *obj, char *name, JSONValue *v);

/// Largest string the reader builds (concatenation, templates, one token):
/// checked before the string is built, so that doubling defines end at once.
/// Largest file it reads (configuration, #include, include member): devices
/// and pipes are read up to it. Largest total of define values copied by one
/// parse, in bytes as json_expand_weight counts them.
enum {
    JSON_STRING_MAX = 16 * 1024 * 1024,
    JSON_FILE_MAX = 16 * 1024 * 1024,
    JSON_EXPAND_MAX = 32 * 1024 * 1024,
};
