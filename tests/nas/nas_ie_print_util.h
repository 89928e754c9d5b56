// Runs one NAS IE printer over a value and returns its text.
#pragma once

#include "trace_test_util.h"

#include "nas/nas_msg.h"
#include "nas/nas_print.h"

#include <string>
#include <vector>

namespace trace_test
{

class IePrinter : public testing::Test
{
  protected:
    void SetUp() override
    {
        log = lte_log_new(0);
        ASSERT_NE(log, nullptr);
        out.attach(log);
    }
    void TearDown() override
    {
        out.detach(log);
        lte_log_free(log);
    }
    /// The text of @p fn over the LV value @p v, for an IE named @p name.
    std::string run(NasIePrinterFn *fn, const char *name, const std::vector<uint8_t> &v,
                    int dir = 0)
    {
        NasIeDesc ie = {0, 0, name, 0, 0, NAS_IE_FORMAT_LV_E, 0, 0, nullptr, nullptr, dir};
        // a private copy of exactly the value's octets, so that ASan sees a read past it
        uint8_t *copy = v.empty() ? nullptr : new uint8_t[v.size()];
        if (copy)
            memcpy(copy, v.data(), v.size());
        ASN1OctetString s = {copy, v.size()};
        out.clear();
        NasPrintCtx ctx = {};
        ctx.log = log;
        ctx.indent = 0;
        fn(&ctx, &ie, &s);
        EXPECT_EQ(ctx.indent, 0) << name;
        delete[] copy;
        return out.text();
    }
    /// The text of a helper that prints through a context.
    template <class F> std::string with_ctx(F f)
    {
        out.clear();
        NasPrintCtx ctx = {};
        ctx.log = log;
        f(&ctx);
        EXPECT_EQ(ctx.indent, 0);
        return out.text();
    }
    LogCtx *log = nullptr;
    LogCapture out;
};

struct PrintCase {
    NasIePrinterFn *fn;
    const char *name;
    std::vector<uint8_t> value;
    int dir;
    std::string text; ///< the whole output
};

/// The full NAS trace of a PDU (as the log writer prints it, without indent).
inline std::string
print_nas_pdu(const std::vector<uint8_t> &pdu, int dir)
{
    LogCtx *log = lte_log_new(0);
    LogCapture out;
    out.attach(log);
    NasPrintCtx ctx = {};
    ctx.log = log;
    nas_print_msg(&ctx, pdu.data(), (int)pdu.size(), 1, dir);
    std::string t = out.text();
    out.detach(log);
    lte_log_free(log);
    return t;
}

/// Every word after @p key in @p text (up to a blank, ';', ']' or line end),
/// joined by ',' as tshark joins the occurrences of a field.
inline std::string
values_after(const std::string &text, const std::string &key)
{
    std::string out;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t from = at + key.size(), end = text.find_first_of(" ;]\n", from);
        out += (out.empty() ? "" : ",") + text.substr(from, end - from);
    }
    return out;
}

} // namespace trace_test
