/// Growable arrays of plain records on the runtime heap.
///
/// TvkArray<T> keeps its elements in one tvk_malloc block. It has no
/// constructor or destructor of its own, so that the records holding it stay
/// plain (zero-filled by tvk_new, copied by memcpy); the owner calls
/// release() before freeing the record. Growing keeps the block when it is
/// large enough, as a vector keeps its capacity, so that buffers resized per
/// subframe allocate only while they grow. Running out of memory ends the
/// process, as an allocation failure of the standard containers would: these
/// arrays are sized from the configuration, not from received data.
#pragma once

#include "libcutils/alloc.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <type_traits>

template <typename T>
struct TvkArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "TvkArray holds plain records only");

    T *p;
    size_t n, cap;

    T *data() { return p; }
    const T *data() const { return p; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    T &operator[](size_t i) { return p[i]; }
    const T &operator[](size_t i) const { return p[i]; }
    T *begin() { return p; }
    T *end() { return p + n; }
    const T *begin() const { return p; }
    const T *end() const { return p + n; }

    /// @p count elements, each @p v.
    void assign(size_t count, const T &v)
    {
        reserve(count);
        for (size_t i = 0; i < count; i++)
            p[i] = v;
        n = count;
    }

    /// @p count elements: the first ones kept, new ones value-initialised.
    void resize(size_t count)
    {
        reserve(count);
        for (size_t i = n; i < count; i++)
            p[i] = T{};
        n = count;
    }

    /// One more element at the end.
    void push_back(const T &v)
    {
        if (n == cap)
            reserve(cap ? 2 * cap : 8);
        p[n++] = v;
    }

    /// No element; the block is kept for the next use.
    void clear() { n = 0; }

    /// No element and no block.
    void release()
    {
        tvk_free(p);
        p = nullptr;
        n = cap = 0;
    }

    void reserve(size_t count)
    {
        if (count <= cap)
            return;
        if (count > (size_t)-1 / sizeof(T))
            out_of_memory();
        T *q = static_cast<T *>(tvk_realloc(p, count * sizeof(T)));
        if (!q)
            out_of_memory();
        p = q;
        cap = count;
    }

private:
    [[noreturn]] static void out_of_memory()
    {
        fprintf(stderr, "Out of memory\n");
        abort();
    }
};

/// TvkArray owned by a scope: released when it ends; not copied.
template <typename T>
struct TvkVec : TvkArray<T> {
    TvkVec() : TvkArray<T>{nullptr, 0, 0} {}
    TvkVec(const TvkVec &) = delete;
    TvkVec &operator=(const TvkVec &) = delete;
    ~TvkVec() { this->release(); }
};
