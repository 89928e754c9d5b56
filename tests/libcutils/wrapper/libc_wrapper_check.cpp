// This test is linked as the programs are: the wrapped C-library functions go
// through libc_wrapper.so.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string>
#include <unistd.h>

extern "C" double __wrap_log(double);
extern "C" int __wrap_fcntl64(int, int, ...);

namespace
{

volatile double two = 2.0, eight = 8.0;
volatile float twof = 2.0f;

TEST(LibcWrapper, WrappersLiveInTheWrapperLibrary)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&__wrap_log), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libc_wrapper.so"), std::string::npos)
            << info.dli_fname;
}

TEST(LibcWrapper, MathFunctionsForward)
{
    EXPECT_DOUBLE_EQ(log(eight), 3.0 * M_LN2);
    EXPECT_DOUBLE_EQ(exp(two), M_E * M_E);
    EXPECT_FLOAT_EQ(expf(twof), 7.3890561f);
    EXPECT_DOUBLE_EQ(pow(two, eight), 256.0);
    EXPECT_FLOAT_EQ(powf(twof, 10.0f), 1024.0f);
    EXPECT_DOUBLE_EQ(log2(eight), 3.0);
    EXPECT_TRUE(std::isnan(log(-two)));
}

TEST(LibcWrapper, FcntlForwardsIntAndPointerArguments)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int fl = __wrap_fcntl64(fds[0], F_GETFL);
    ASSERT_GE(fl, 0);
    ASSERT_EQ(__wrap_fcntl64(fds[0], F_SETFL, fl | O_NONBLOCK), 0);
    EXPECT_TRUE(__wrap_fcntl64(fds[0], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);

    // A pointer argument: the kernel writes back through it.
    FILE *tmp = tmpfile();
    ASSERT_NE(tmp, nullptr);
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    EXPECT_EQ(__wrap_fcntl64(fileno(tmp), F_GETLK, &lk), 0);
    EXPECT_EQ(lk.l_type, F_UNLCK);
    fclose(tmp);
}

TEST(LibcWrapper, AffinityForwards)
{
    cpu_set_t a, b;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(a), &a), 0);
    ASSERT_EQ(sched_getaffinity(0, sizeof(b), &b), 0);
    EXPECT_TRUE(CPU_EQUAL(&a, &b));
}

} // namespace
