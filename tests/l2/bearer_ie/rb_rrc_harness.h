// Test helpers of the bearer IE fillers: a base-station bearer set to
// create bearers in, and builders of realistic bearer IEs.
#pragma once

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_text.h"
#include "l2/rb_rrc.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace rb_rrc_test
{

/// A base-station bearer set on its own timer wheel.
struct Set {
    TimerWheel wheel{};
    Rbs rbs{};
    explicit Set(int rat)
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        RbsInit in{};
        in.rat = (uint8_t)rat;
        in.clock = &wheel;
        rbs_init(&rbs, &in);
    }
    ~Set()
    {
        rbs_free(&rbs);
        lte_timer_wheel_end(&wheel);
    }
    Rb *add(const RbParams &p)
    {
        Rb *rb = rb_alloc(&rbs, &p);
        EXPECT_NE(rb, nullptr);
        return rb;
    }
};

/// A value record of a generated type, zeroed, freed with its contents.
template <typename T> struct Value {
    const ASN1Type *type;
    T *v;
    explicit Value(const ASN1Type *t) : type(t), v(static_cast<T *>(asn1_new_value(t))) {}
    ~Value()
    {
        asn1_free_value(type, v);
    }
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    T *operator->()
    {
        return v;
    }
    T &operator*()
    {
        return *v;
    }
};

/// Value notation of a value (for failure messages).
inline std::string
text(const ASN1Type *t, const void *v)
{
    char *out = nullptr;
    if (asn1_gser_encode_default(&out, t, v) < 0)
        return "<unprintable>";
    std::string s(out);
    asn1_free(out);
    return s;
}

/// Element array of a SEQUENCE OF, allocated as the runtime does.
template <typename L>
inline void
alloc_list(L &list, size_t n)
{
    list.elems = static_cast<decltype(list.elems)>(asn1_mallocz(sizeof(*list.elems) * n));
    list.count = list.capacity = n;
}

} // namespace rb_rrc_test
