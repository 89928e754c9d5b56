#include "libcutils/netstack.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

TEST(Netstack, PollWithoutHandleIsSystemPoll)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd fds[1] = {{p[0], POLLIN, 0}};
    EXPECT_EQ(netstack_poll(nullptr, fds, 1, 0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(netstack_poll(nullptr, fds, 1, 1000), 1);
    EXPECT_TRUE(fds[0].revents & POLLIN);
    close(p[0]);
    close(p[1]);
}

// Without a registered back end every operation on its descriptors fails:
// socket creation, sending, receiving and polling with ENOSYS, the rest with
// EBADF.
TEST(Netstack, BackEndIsAbsent)
{
    const NetstackOps handle = {};
    struct pollfd fds[1] = {{0, POLLIN, 0}};
    errno = 0;
    EXPECT_EQ(netstack_poll(const_cast<NetstackOps *>(&handle), fds, 1, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(netstack_close(NETSTACK_FD_BASE + 3), -1);
    EXPECT_EQ(errno, EBADF);

    const NetstackOps *ops = netstack_ops(NETSTACK_FD_BASE);
    const int fd = NETSTACK_FD_BASE + 1;
    errno = 0;
    EXPECT_EQ(ops->socket(ops, AF_INET), -1);
    EXPECT_EQ(errno, ENOSYS);
    char buf[4];
    uint16_t stream;
    int flags;
    errno = 0;
    EXPECT_EQ(ops->sctp_recvmsg(fd, buf, sizeof(buf), &stream, &flags), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(ops->sctp_sendmsg(fd, buf, sizeof(buf), 0, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(ops->poll(ops, fds, 1, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    int err;
    NetstackSctpStatus st;
    const int results[] = {
            ops->set_nonblock(fd),
            ops->set_initmsg(fd, 2),
            ops->set_nodelay(fd, 1),
            ops->set_sndbuf(fd, 65536),
            ops->set_reuseaddr(fd, 1),
            ops->bind(fd, (struct sockaddr *)&ss, sizeof(ss)),
            ops->connect(fd, (struct sockaddr *)&ss, sizeof(ss)),
            ops->listen(fd, 5),
            ops->accept(fd, (struct sockaddr *)&ss, &len),
            ops->get_error(fd, &err),
            ops->get_status(fd, &st),
            ops->getpeername(fd, (struct sockaddr *)&ss, &len),
    };
    for (int r : results)
        EXPECT_EQ(r, -1);
    errno = 0;
    EXPECT_EQ(ops->listen(fd, 5), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
