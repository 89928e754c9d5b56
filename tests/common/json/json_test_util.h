// Helpers shared by the configuration-language tests.
#pragma once

#include "common/json.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace json_test
{

struct ValueFree {
    void operator()(JSONValue *v) const
    {
        json_free(v);
    }
};
using Value = std::unique_ptr<JSONValue, ValueFree>;

struct CtxFree {
    void operator()(JSONParseContext *c) const
    {
        json_parse_ctx_free(c);
    }
};
using Ctx = std::unique_ptr<JSONParseContext, CtxFree>;

/// Takes an allocated text.
inline std::string
take(char *s, size_t len)
{
    std::string r = s ? std::string(s, len) : std::string("(null)");
    tvk_free(s);
    return r;
}

/// Relaxed one-line text (hexadecimal, octal and complex kept, bare names).
inline std::string
relaxed(JSONValue *v)
{
    size_t n = 0;
    char *s = json_to_text(v, &n, 0, 0, 0, 0);
    return take(s, n);
}

/// Strict one-line JSON.
inline std::string
strict(JSONValue *v)
{
    size_t n = 0;
    char *s = json_to_string(v, &n);
    return take(s, n);
}

inline std::string
error_of(JSONParseContext *ctx)
{
    const char *e = json_parse_ctx_get_error(ctx);
    return e ? e : "";
}

/// Parses @p text as a configuration file (switches on, or off), returning
/// the relaxed text of the result or "ERROR: " and the error text.
inline std::string
parse_text(const std::string &text, int switches = 1, const char *name = "<input>")
{
    Ctx ctx(json_parse_ctx_new(switches));
    ctx->warnings = 0;
    Value v(json_parse(ctx.get(), text.c_str(), name, 1, 1));
    if (!v)
        return "ERROR: " + error_of(ctx.get());
    return relaxed(v.get());
}

} // namespace json_test
