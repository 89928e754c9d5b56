// Runs a function that may end the process in a forked child, and reports
// how the child ended and what it wrote on standard error.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace enb_test
{

struct Exit {
    int status; ///< exit status, or 1000 + signal
    std::string err;
};

/// A child that returns from @p fn exits with 0.
inline Exit
run_child(const std::function<void()> &fn)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        fn();
        fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    Exit r{-1, ""};
    char buf[4096];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0)
        r.err.append(buf, (size_t)k);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

} // namespace enb_test
