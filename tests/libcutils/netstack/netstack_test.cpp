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

TEST(Netstack, BackEndIsAbsent)
{
    int dummy;
    struct pollfd fds[1] = {{0, POLLIN, 0}};
    errno = 0;
    EXPECT_EQ(netstack_poll(&dummy, fds, 1, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(netstack_close(NETSTACK_FD_BASE + 3), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
