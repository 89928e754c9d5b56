// One fuzz input through the configuration reader and the writer, shared by
// the libFuzzer driver and the unit test that replays a mutated seed corpus.
#pragma once

#include "common/json.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>

namespace json_fuzz
{

inline std::string
text_of(JSONValue *v, int indent, int strict, int used_only, int sort)
{
    size_t n = 0;
    char *s = json_to_text(v, &n, indent, strict, used_only, sort);
    std::string r(s ? s : "", n);
    tvk_free(s);
    return r;
}

/// Parses @p data with the extensions off (the remote API's untrusted text)
/// and on (a configuration file, without file access), then checks that the
/// strict text of any result reads back to the same text.
/// @return false when that invariant breaks.
inline bool
one(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str(); // the reader takes NUL-terminated text
    for (int mode = 0; mode < 2; mode++) {
        // Keep the extended pass away from files and standard input.
        if (mode == 1 && (text.find("include") != std::string::npos ||
                          text.find("warning") != std::string::npos))
            continue;
        JSONParseContext *ctx = json_parse_ctx_new(mode);
        ctx->warnings = 0;
        JSONValue *v = json_parse(ctx, text.c_str(), "<fuzz>", 1, mode == 0 || (size & 1));
        bool ok = true;
        if (v) {
            std::string s = text_of(v, 0, 1, 0, 0);
            JSONParseContext *strict_ctx = json_parse_ctx_new(0);
            JSONValue *again = json_parse(strict_ctx, s.c_str(), "<again>", 1, 0);
            ok = again && text_of(again, 0, 1, 0, 0) == s;
            json_free(again);
            json_parse_ctx_free(strict_ctx);
            JSONValue *c = json_copy(v);
            json_merge(c, v, 1);
            json_mark_used(c);
            ok = ok && text_of(c, 4, 1, 0, 0).size() >= s.size();
            json_check_unused(v, 0);
            json_text_size(v);
            text_of(v, 0, 0, 1, 1);
            json_free(c);
            json_free(v);
        }
        json_parse_ctx_free(ctx);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace json_fuzz
