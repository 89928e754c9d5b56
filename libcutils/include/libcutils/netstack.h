/// Entry points of the alternative socket back end. This system has no such
/// back end: with a null handle polling is the system's poll(), and every
/// back-end operation fails.
#pragma once

#include <poll.h>

#ifdef __cplusplus
extern "C" {
#endif

/// First descriptor number that belongs to the alternative back end.
#define NETSTACK_FD_BASE 0x4000000

/// poll() on @p fds when @p handle is null, returning its result; with a
/// back-end handle -1 and errno ENOSYS.
int netstack_poll(void *handle, struct pollfd *fds, nfds_t nfds, int timeout_ms);

/// Closes descriptor @p fd of the back end (NETSTACK_FD_BASE and above):
/// always -1 with errno EBADF; nothing is closed.
int netstack_close(int fd);

#ifdef __cplusplus
}
#endif
