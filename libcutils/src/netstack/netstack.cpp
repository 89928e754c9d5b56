#include "libcutils/netstack.h"

#include <errno.h>

int
netstack_poll(void *handle, struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    if (handle) {
        errno = ENOSYS;
        return -1;
    }
    return poll(fds, nfds, timeout_ms);
}

int
netstack_close(int)
{
    errno = EBADF;
    return -1;
}
