#include "libcutils/tvkmalloc.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

static long
futex_call(uint32_t *word, int op, uint32_t val)
{
    return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, val, nullptr, nullptr, 0);
}

void
tvk_mutex_init(tvk_mutex *m, uint32_t spins)
{
    m->word = 1;
    m->waiters = 0;
    m->spins = spins ? spins : 1;
}

static bool
try_take(tvk_mutex *m)
{
    uint32_t one = 1;
    return __atomic_compare_exchange_n(&m->word, &one, 0, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void
tvk_mutex_lock(tvk_mutex *m)
{
    for (;;) {
        for (uint32_t i = 0; i < m->spins; i++) {
            if (try_take(m))
                return;
            _mm_pause();
        }
        __atomic_add_fetch(&m->waiters, 1, __ATOMIC_SEQ_CST);
        // A signal handler run during the wait (EINTR) is no reason to give
        // up the lock: the caller simply spins and waits again, as for a word
        // that changed before the wait began (EAGAIN).
        if (futex_call(&m->word, FUTEX_WAIT, 0) < 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT) {
            fprintf(stderr, "TVK mutex futex error: %s", strerror(errno));
            exit(1);
        }
        __atomic_sub_fetch(&m->waiters, 1, __ATOMIC_SEQ_CST);
    }
}

int
tvk_mutex_trylock(tvk_mutex *m)
{
    return try_take(m) ? 0 : -1;
}

void
tvk_mutex_unlock(tvk_mutex *m)
{
    __atomic_store_n(&m->word, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&m->waiters, __ATOMIC_SEQ_CST))
        futex_call(&m->word, FUTEX_WAKE, 1);
}
