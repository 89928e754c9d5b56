// libc_wrapper.so: the programs are linked with --wrap for a few C-library
// functions whose symbol versions differ between C-library releases; each
// wrapper here forwards to the standard function of the same name, resolved
// against whatever C library the machine has.
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>

#define WRAP_EXPORT extern "C" __attribute__((visibility("default")))

WRAP_EXPORT double
__wrap_log(double x)
{
    return log(x);
}

WRAP_EXPORT double
__wrap_exp(double x)
{
    return exp(x);
}

WRAP_EXPORT float
__wrap_expf(float x)
{
    return expf(x);
}

WRAP_EXPORT double
__wrap_pow(double x, double y)
{
    return pow(x, y);
}

WRAP_EXPORT float
__wrap_powf(float x, float y)
{
    return powf(x, y);
}

WRAP_EXPORT double
__wrap_log2(double x)
{
    return log2(x);
}

// fcntl takes at most one argument after the command, an int or a pointer;
// both travel in one integer register, so forwarding it as a pointer is exact.
WRAP_EXPORT int
__wrap_fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return fcntl(fd, cmd, arg);
}

WRAP_EXPORT int
__wrap_pthread_getaffinity_np(pthread_t thread, size_t cpusetsize, cpu_set_t *cpuset)
{
    return pthread_getaffinity_np(thread, cpusetsize, cpuset);
}
