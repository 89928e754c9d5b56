// The two SCTP socket back ends behind the endpoint layer: the system's
// (libsctp) and the user-space stack (usrsctp), each in its own source file
// since their headers cannot meet.
#pragma once

#include "libcutils/netstack.h"

/// The system's SCTP sockets.
extern const NetstackOps sctp_kernel_ops;

/// Set by sctp_set_dry_run(): a dry run checks the configuration only,
/// and an address or port already in use is no error then.
extern int sctp_dry_run;

/// The operations that serve @p fd: the system's below NETSTACK_FD_BASE,
/// the alternative back end's from there.
static inline const NetstackOps *
sctp_ops(int fd)
{
    return fd >= NETSTACK_FD_BASE ? netstack_ops(fd) : &sctp_kernel_ops;
}

/// Socket creation: through the poll set's back end when it carries one.
static inline const NetstackOps *
sctp_ops_for_provider(void *provider)
{
    return provider ? static_cast<const NetstackOps *>(provider) : &sctp_kernel_ops;
}

#ifdef __cplusplus
extern "C" {
#endif
const NetstackOps *sctp_usrsctp_start(int local_udp_port, int remote_udp_port);
int sctp_usrsctp_stop(void);
int sctp_usrsctp_closing(void);
#ifdef __cplusplus
}
#endif
