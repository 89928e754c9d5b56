// Alternative socket back end: not present in this system.
#include "poll/netstack.h"

#include <errno.h>

int
netstack_poll(void *handle, struct pollfd *fds, int nfds, int timeout_ms)
{
    if (handle) {
        errno = ENOSYS;
        return -1;
    }
    return poll(fds, (nfds_t)nfds, timeout_ms);
}

int
netstack_close(int)
{
    errno = EBADF;
    return -1;
}
