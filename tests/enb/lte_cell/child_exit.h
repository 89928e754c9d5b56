// Runs a function that may end the process in a forked child, and reports
// how the child ended and what it wrote on standard error.
#pragma once

#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace enb_test
{

struct Exit {
    int status; ///< exit status, or 1000 + signal
    std::string err;
};

/// A child that returns from @p fn exits with 0. A child that could not be
/// made is a failure of the test (status -1), never a clean exit.
inline Exit
run_child(const std::function<void()> &fn)
{
    Exit r{-1, ""};
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        fn();
        fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    // Everything up to the end of the pipe: a signal that interrupts a read
    // does not end it early.
    char buf[4096];
    for (;;) {
        const ssize_t k = read(fds[0], buf, sizeof buf);
        if (k > 0)
            r.err.append(buf, (size_t)k);
        else if (k == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int st = 0;
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) {
        ADD_FAILURE() << "waitpid: " << strerror(errno);
        return r;
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

} // namespace enb_test
