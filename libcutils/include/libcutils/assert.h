/// Internal invariants of the runtime and of every module above it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Prints "<file>:<line>: <function>: Assertion `<expr>' failed." on standard
/// error and aborts the process. Never returns.
[[noreturn]] void tvk_assert_fail(const char *expr, const char *file, int line, const char *func);

#ifdef __cplusplus
}
#endif

/// Checked in every build type: the text of the expression names the broken
/// invariant in the message.
#define TVK_ASSERT(expr) ((expr) ? (void)0 : tvk_assert_fail(#expr, __FILE__, __LINE__, __func__))

/// Expensive checks, compiled only into debug builds.
#ifdef NDEBUG
#define TVK_ASSERT_PARANOID(expr) ((void)0)
#else
#define TVK_ASSERT_PARANOID(expr) TVK_ASSERT(expr)
#endif
