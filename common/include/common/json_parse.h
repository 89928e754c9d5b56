/// The configuration reader: JSON extended with comments, single-quoted and
/// back-quoted strings (with ${expression} templates), bare identifiers as
/// member names, hexadecimal and octal numbers, complex numbers, expressions,
/// repeated keys that merge, trailing commas, a bare member list as root, the
/// `include "file"` member and the preprocessor directives (#include,
/// #define, #default, #undef, #if, #ifdef, #ifndef, #elif, #else, #endif,
/// #error, #warning).
///
/// With the context's switches off it reads strict JSON plus the harmless
/// extensions (comments, quotes, bare names, expressions on literals), which
/// is what the remote API uses for untrusted text.
///
/// Errors read "%s:%d: " and the message, after the include chain for errors
/// inside included files; they are recorded in the context and never printed
/// by the reader.
#pragma once

#include "common/json.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Limits of the reader.
enum {
    JSON_MAX_INCLUDE_DEPTH = 64, ///< nested #include files (and include members)
    JSON_MAX_IF_DEPTH = 128,     ///< nested #if
    JSON_MAX_NESTING = 256,      ///< nested arrays, objects, parentheses and unary operators
};

/// New context with the three switches (extended, include member, warnings)
/// set to @p switches and the predefined defines I (0+1i) and PI.
JSONParseContext *json_parse_ctx_new(int switches);
/// Frees the defines, the texts and the context (null accepted).
void json_parse_ctx_free(JSONParseContext *ctx);
/// New context with the switches off, given to @p v and all its descendants.
/// @return the context, null for a null @p v.
JSONParseContext *json_parse_ctx_for_value(JSONValue *v);

/// Parses @p text. @p name is the source name for file and line stamps and
/// errors, @p line the number of its first line. With @p root, the text must
/// be an object, an array or a bare member list; otherwise it is one
/// expression. @return the value, or null with the error in @p ctx.
JSONValue *json_parse(JSONParseContext *ctx, const char *text, const char *name, int line,
                      int root);
/// json_parse() with the name "<input>", line 1, root on.
JSONValue *json_parse_string(JSONParseContext *ctx, const char *text);
/// Reads and parses the file @p path ("-" is standard input).
/// @return the root value, or null with the error in @p ctx.
JSONValue *json_read_file(JSONParseContext *ctx, const char *path);
/// Reads the file named by the string @p v, resolved against @p v's file.
/// @return the root value, or null with the error recorded.
JSONValue *json_read_file_value(const JSONValue *v);

/// Adds a command-line define: "NAME" (value 1) or "NAME=expression" (a
/// text that does not parse becomes a string). Replaces an existing define.
void json_parse_ctx_define(JSONParseContext *ctx, const char *text);
/// Appends a define of @p name with @p value (ownership taken).
/// @return the new entry.
JSONDefine *json_parse_ctx_add_define(JSONParseContext *ctx, const char *name, JSONValue *value);
/// The define named @p name, or null.
JSONDefine *json_parse_ctx_find_define(JSONParseContext *ctx, const char *name);
/// Unlinks @p d and frees it with its value.
void json_define_free(JSONDefine *d);

#ifdef __cplusplus
}
#endif
