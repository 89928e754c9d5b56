// SEQUENCE OF values of the NR RRC builders: sized or appended to with
// zeroed elements through the ASN.1 allocator (freed with their message).
#pragma once

#include "common/asn1.h"
#include "libcutils/assert.h"

#include <stddef.h>
#include <string.h>

/// Sizes @p l to @p n zeroed elements (the first count ones kept).
/// @return its elements, or null when out of memory
template <typename L>
auto
nr_asn1_list_resize(L *l, size_t n) -> decltype(l->elems)
{
    if (n > l->capacity && asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(*l->elems),
                                            &l->capacity, n, 1) < 0)
        return nullptr;
    if (n > l->count)
        memset(&l->elems[l->count], 0, sizeof(*l->elems) * (n - l->count));
    l->count = n;
    return l->elems;
}

/// Appends one zeroed element to @p l.
/// @return the element, or null when out of memory
template <typename L>
auto
nr_asn1_list_add(L *l) -> decltype(l->elems)
{
    if (!nr_asn1_list_resize(l, l->count + 1))
        return nullptr;
    return &l->elems[l->count - 1];
}

/// Appends @p id to the identity list @p l and marks it present.
template <typename L>
void
nr_asn1_list_push_id(uint32_t *present, L *l, uint32_t id)
{
    *present = 1;
    uint32_t *x = nr_asn1_list_add(l);
    TVK_ASSERT(x);
    *x = id;
}
