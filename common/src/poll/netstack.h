// The alternative socket back end's entry points that the poll set uses.
#pragma once

#include <poll.h>

extern "C" {
/// With a null handle the system's poll(); otherwise -1 with errno ENOSYS
/// (no alternative back end in this system).
int netstack_poll(void *handle, struct pollfd *fds, int nfds, int timeout_ms);
/// Closes nothing: -1 with errno EBADF.
int netstack_close(int fd);
}
