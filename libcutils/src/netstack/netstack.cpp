#include "libcutils/netstack.h"

#include <errno.h>

namespace
{

// The operations of an absent back end.
int
absent_socket(const NetstackOps *, int)
{
    errno = ENOSYS;
    return -1;
}

int
absent_fd(int)
{
    errno = EBADF;
    return -1;
}

int
absent_poll(const NetstackOps *, struct pollfd *, nfds_t, int)
{
    errno = ENOSYS;
    return -1;
}

int
absent_fd_u16(int, uint16_t)
{
    errno = EBADF;
    return -1;
}

int
absent_events(int, const uint8_t *)
{
    errno = EBADF;
    return -1;
}

int
absent_fd_int(int, int)
{
    errno = EBADF;
    return -1;
}

int
absent_addr(int, const struct sockaddr *, socklen_t)
{
    errno = EBADF;
    return -1;
}

int
absent_addr_out(int, struct sockaddr *, socklen_t *)
{
    errno = EBADF;
    return -1;
}

int
absent_int_out(int, int *)
{
    errno = EBADF;
    return -1;
}

int
absent_status(int, NetstackSctpStatus *)
{
    errno = EBADF;
    return -1;
}

ssize_t
absent_recvmsg(int, void *, size_t, uint16_t *, int *)
{
    errno = ENOSYS;
    return -1;
}

ssize_t
absent_sendmsg(int, const void *, size_t, uint32_t, uint16_t)
{
    errno = ENOSYS;
    return -1;
}

int
absent_parse(const void *, size_t, NetstackSctpNotification *)
{
    errno = ENOSYS;
    return -1;
}

const NetstackOps absent_ops = {
        "none",        absent_socket,   absent_fd,      absent_poll,     absent_fd,
        absent_fd_u16, absent_events,   absent_fd_int,  absent_fd_int,   absent_fd_int,
        absent_addr,   absent_addr,     absent_fd_int,  absent_addr_out, absent_int_out,
        absent_status, absent_addr_out, absent_recvmsg, absent_sendmsg,  absent_parse,
};

const NetstackOps *registered_ops;

} // namespace

void
netstack_register(const NetstackOps *ops)
{
    __atomic_store_n(&registered_ops, ops, __ATOMIC_RELEASE);
}

const NetstackOps *
netstack_ops(int)
{
    const NetstackOps *ops = __atomic_load_n(&registered_ops, __ATOMIC_ACQUIRE);
    return ops ? ops : &absent_ops;
}

int
netstack_poll(void *handle, struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    if (!handle)
        return poll(fds, nfds, timeout_ms);
    const NetstackOps *ops = static_cast<const NetstackOps *>(handle);
    if (!ops->poll) {
        errno = ENOSYS;
        return -1;
    }
    return ops->poll(ops, fds, nfds, timeout_ms);
}

int
netstack_close(int fd)
{
    return netstack_ops(fd)->close(fd);
}
