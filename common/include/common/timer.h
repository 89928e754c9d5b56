/// Timer wheel: the time base of the protocol code.
///
/// A wheel is a power-of-two array of buckets indexed by the low bits of a
/// tick number, plus the next tick to process. Its owner decides what a tick
/// is (the base station's main wheel counts milliseconds) and advances it with
/// lte_timer_wheel_run(). Timers are owned by the caller, usually embedded in a
/// protocol entity; the wheel only links them.
///
/// There is no lock: a wheel and all of its timers are used from one thread.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Timer Timer;

/// Called when a timer fires. The timer is already unlinked and inactive, so
/// the callback may re-arm it, stop or start any other timer of the wheel.
/// @param opaque the pointer given to lte_timer_init()
/// @param timer the timer that fired
typedef void TimerFn(void *opaque, Timer *timer);

typedef struct TimerWheel {
    ListHead *buckets; ///< bucket heads, mask + 1 of them
    ListHead *cursor;  ///< node the running pass is at; null outside lte_timer_wheel_run()
    int mask;          ///< bucket count - 1
    int64_t tick;      ///< next tick to process (owner-defined unit)
} TimerWheel;

struct Timer {
    TimerWheel *wheel; ///< wheel the timer belongs to
    ListHead link;     ///< place in bucket expiry & mask while active
    uint8_t active;    ///< 1 while armed
    int64_t expiry;    ///< tick the timer is due at
    void *opaque;      ///< first argument of callback
    TimerFn *callback; ///< called when the timer fires
};

/// Creates the bucket array of a wheel.
/// @param[out] wheel the wheel to initialise
/// @param[in] bucket_count number of buckets, a power of two (asserted)
/// @param[in] start_tick first tick to process
/// @return 0, or -1 when the bucket array cannot be allocated
int lte_timer_wheel_init(TimerWheel *wheel, int bucket_count, int64_t start_tick);

/// Frees the bucket array and clears the pointer. Armed timers must have been
/// stopped by their owners; the wheel does not touch them.
void lte_timer_wheel_end(TimerWheel *wheel);

/// Binds a timer to a wheel, inactive and unlinked.
/// @param[in] wheel wheel the timer will be armed on
/// @param[out] timer the caller's timer record
/// @param[in] callback called when the timer fires
/// @param[in] opaque first argument of callback
void lte_timer_init(TimerWheel *wheel, Timer *timer, TimerFn *callback, void *opaque);

/// Arms a timer for an absolute tick; an armed timer is moved. Timers due in
/// the same tick fire in the order they were armed. A timer armed for a tick
/// the wheel has already processed fires at the next tick processed (in the
/// running pass when called from a callback), not one wheel turn later.
/// @param[in,out] timer the timer
/// @param[in] expiry tick at which it fires
void lte_timer_start(Timer *timer, int64_t expiry);

/// Disarms an armed timer; nothing for an inactive one.
void lte_timer_stop(Timer *timer);

/// Whether the timer is armed.
static inline bool
lte_timer_is_active(const Timer *timer)
{
    return timer->active != 0;
}

/// Processes every tick from wheel->tick up to end_tick - 1, firing each timer
/// whose expiry has been reached, and leaves wheel->tick at end_tick. Nothing
/// happens when end_tick is not above wheel->tick. Callbacks may start, stop
/// and re-arm any timer of the wheel, including the one that fired.
/// @param[in,out] wheel the wheel
/// @param[in] end_tick first tick not processed
void lte_timer_wheel_run(TimerWheel *wheel, int64_t end_tick);

#ifdef __cplusplus
}
#endif
