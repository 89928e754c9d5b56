#include "libcutils/stack.h"

#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <functional>
#include <gtest/gtest.h>
#include <string.h>
#include <thread>
#include <vector>

namespace
{

constexpr size_t MB = 1024 * 1024;

// Runs @p fn on a fresh registered thread, so that it starts with an empty
// stack state.
void
on_fresh_thread(const std::function<void()> &fn)
{
    std::thread th([&] {
        DsuThreadAttr attr{};
        strcpy(attr.name, "stack_test");
        dsu_thread_register(&attr);
        fn();
        dsu_thread_end_self();
    });
    th.join();
}

TEST(StackAlloc, ZeroByteBlocksFollowLifo)
{
    on_fresh_thread([] {
        DsuStackState *s = dsu_stack_state();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->arena, nullptr);
        char *a = (char *)dsu_stack_malloc(0);
        char *b = (char *)dsu_stack_malloc(0);
        EXPECT_EQ(s->stack_pos1, 32u);
        EXPECT_EQ(b - a, 16);
        EXPECT_EQ(s->arena_size, MB);
        dsu_stack_free(b);
        dsu_stack_free(a);
        EXPECT_EQ(s->stack_pos1, 0u);
        EXPECT_EQ(s->arena_used, 0u);
        EXPECT_EQ(s->top, nullptr);
    });
}

TEST(StackAlloc, BlocksAreAlignedAndZeroed)
{
    on_fresh_thread([] {
        std::vector<void *> v;
        for (size_t n : {1, 15, 16, 17, 100, 4095}) {
            void *p = dsu_stack_mallocz(n);
            EXPECT_EQ((uintptr_t)p % 16, 0u);
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(((uint8_t *)p)[i], 0);
            memset(p, 0xA5, n);
            v.push_back(p);
        }
        for (auto it = v.rbegin(); it != v.rend(); ++it)
            dsu_stack_free(*it);
        EXPECT_EQ(dsu_stack_state()->stack_pos1, 0u);
    });
}

TEST(StackAlloc, OverflowIsServedOutsideThenTheArenaGrows)
{
    on_fresh_thread([] {
        DsuStackState *s = dsu_stack_state();
        void *a = dsu_stack_malloc(MB / 2);
        void *b = dsu_stack_malloc(MB / 2 - 64); // still fits in the 1 MB arena
        void *c = dsu_stack_malloc(MB / 2);      // does not: outside the arena
        EXPECT_EQ(s->arena_size, MB);
        EXPECT_TRUE((uint8_t *)c < s->arena || (uint8_t *)c >= s->arena + s->arena_size);
        EXPECT_EQ(s->stack_pos1, MB + MB / 2 - 16);
        // A block outside the arena may go in any order.
        dsu_stack_free(c);
        dsu_stack_free(b);
        dsu_stack_free(a);
        EXPECT_EQ(s->stack_pos1, 0u);
        EXPECT_EQ(s->depth_to_hold, MB + MB / 2 - 16);

        int calls[2] = {0, 0};
        auto cb = [](void *opaque, int begin) { ((int *)opaque)[begin ? 0 : 1]++; };
        // With the process heap, its own deferred work (giving chunks back)
        // may take the first calls.
        for (int i = 0; i < 1000 && s->arena_size != 2 * MB; i++)
            EXPECT_EQ(dsu_stack_update(cb, calls, nullptr), 1);
        EXPECT_EQ(s->arena_size, 2 * MB);
        EXPECT_EQ(calls[0], 1);
        EXPECT_EQ(calls[1], 1);
        int more = 1;
        for (int i = 0; i < 1000 && more; i++)
            more = dsu_stack_update(cb, calls, nullptr);
        EXPECT_EQ(more, 0);
        EXPECT_EQ(s->arena_size, 2 * MB);
        EXPECT_EQ(calls[0], 1);
        // The same cycle now fits in the arena.
        a = dsu_stack_malloc(MB / 2);
        b = dsu_stack_malloc(MB / 2);
        c = dsu_stack_malloc(MB / 2);
        EXPECT_TRUE((uint8_t *)c > s->arena && (uint8_t *)c < s->arena + s->arena_size);
        dsu_stack_free(c);
        dsu_stack_free(b);
        dsu_stack_free(a);
        EXPECT_EQ(dsu_stack_update(nullptr, nullptr, nullptr), 0);
    });
}

TEST(StackAlloc, ReallocInPlaceAndOutOfTheArena)
{
    on_fresh_thread([] {
        DsuStackState *s = dsu_stack_state();
        void *a = dsu_stack_malloc(64);
        uint8_t *b = (uint8_t *)dsu_stack_malloc(100);
        for (int i = 0; i < 100; i++)
            b[i] = (uint8_t)i;
        EXPECT_EQ(dsu_stack_realloc(b, 40), b);
        EXPECT_EQ(dsu_stack_realloc(b, 4000), b);
        EXPECT_EQ(s->stack_pos1, 80u + 4016u);
        // Beyond the arena: the block moves out with its content.
        uint8_t *m = (uint8_t *)dsu_stack_realloc(b, 2 * MB);
        EXPECT_NE(m, b);
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(m[i], i);
        EXPECT_EQ(s->stack_pos1, 80u + 2 * MB + 16);
        // A block outside the arena is resized by the process allocator.
        m = (uint8_t *)dsu_stack_realloc(m, 3 * MB);
        EXPECT_EQ(m[39], 39);
        EXPECT_EQ(s->stack_pos1, 80u + 3 * MB + 16);
        dsu_stack_free(a); // outside block still live: order is free
        dsu_stack_free(m);
        EXPECT_EQ(s->stack_pos1, 0u);
        EXPECT_EQ(s->arena_used, 0u);
        void *n = dsu_stack_realloc(nullptr, 32);
        EXPECT_EQ(s->stack_pos1, 48u);
        dsu_stack_free(n);
        dsu_stack_free(nullptr);
    });
}

TEST(StackAlloc, GuardFreesInReverseOrder)
{
    on_fresh_thread([] {
        {
            DsuStackGuard a(100), b(200);
            memset(a.as<char>(), 1, 100);
            memset(b.as<char>(), 2, 200);
            EXPECT_EQ(dsu_stack_state()->stack_pos1, 128u + 224u);
        }
        EXPECT_EQ(dsu_stack_state()->stack_pos1, 0u);
    });
}

class StackAllocDeath : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(StackAllocDeath, FreeInWrongOrder)
{
    EXPECT_DEATH(
            {
                void *a = dsu_stack_malloc(16);
                dsu_stack_malloc(16);
                dsu_stack_free(a);
            },
            "Stack malloc/free in wrong order");
}

TEST_F(StackAllocDeath, ReallocInWrongOrder)
{
    EXPECT_DEATH(
            {
                void *a = dsu_stack_malloc(16);
                dsu_stack_malloc(16);
                dsu_stack_realloc(a, 32);
            },
            "Stack malloc/realloc in wrong order");
}

TEST_F(StackAllocDeath, BadMagic)
{
    EXPECT_DEATH(
            {
                uint8_t *a = (uint8_t *)dsu_stack_malloc(16);
                a[-16] ^= 1;
                dsu_stack_free(a);
            },
            "Assertion `b->magic == 0xDEADBEAF' failed");
}

TEST_F(StackAllocDeath, UpdateWithLiveBlocks)
{
    EXPECT_DEATH(
            {
                dsu_stack_malloc(16);
                dsu_stack_update(nullptr, nullptr, nullptr);
            },
            "Assertion `s->stack_pos1 == 0' failed");
}

TEST_F(StackAllocDeath, InitTwice)
{
    EXPECT_DEATH(dsu_stack_init(), "Assertion `dsu_thread_stack_state == NULL' failed");
}

} // namespace
