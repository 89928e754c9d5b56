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

} // namespace trace_test
