// The base-station program on a pseudo terminal: start it, type lines, wait
// for text (bounded), end it.
//
// A program that quits from its terminal saves the console history beside
// itself, and the console tests check that file's exact content: every suite
// that starts the program here is listed in the console-history lock of
// cmake/NorvexTestSuites.cmake, so that such suites never run side by side.
#pragma once

#include "test_program.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace norvex_test
{

class EnbPty
{
  public:
    ~EnbPty()
    {
        if (pid > 0)
            kill_tree(pid);
        if (master >= 0)
            close(master);
    }
    /// Starts the program with @p args (the program path is prepended).
    bool start(const std::vector<std::string> &args)
    {
        const std::string prog = program_path();
        // Everything the child needs is made here: the test process has
        // threads (user-space SCTP stacks, timers), and a child of a threaded
        // process may only call what is safe in a signal handler until it
        // executes the program. An allocation there can wait forever on a
        // lock that another thread of the parent held at the fork (the
        // sanitizers' allocator has no fork handlers): the program then never
        // starts and prints nothing.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        fflush(stdout);
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0)
            return false;
        if (pid == 0) {
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        return true;
    }
    /// Waits until @p text appears after what was already matched.
    /// @p timeout_ms bounds the time the program had a processor: the longest
    /// time one of its threads waited for one during the wait (at most
    /// ThreadCpuWait::kStarvedMaxMs) is added. A wait that runs out while
    /// the program still runs appends its threads' stacks to `out` (once:
    /// gdb takes seconds), so that the failure message says where it was.
    bool expect(const std::string &text, int timeout_ms = 20000)
    {
        ThreadCpuWait cpu;
        cpu.pids = {pid};
        cpu.mark();
        const auto t0 = std::chrono::steady_clock::now();
        int64_t bound = timeout_ms;
        for (;;) {
            const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count();
            if (read_until(text, (int)std::max<int64_t>(bound - waited, 0)))
                return true;
            const int64_t starved =
                    std::min<int64_t>(cpu.since_mark(), ThreadCpuWait::kStarvedMaxMs);
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count();
            if (closed || timeout_ms + starved <= now)
                break;
            bound = timeout_ms + starved;
        }
        if (!stacks_taken && pid > 0 && kill(pid, 0) == 0) {
            stacks_taken = true;
            out += "\n--- no \"" + text + "\" within " + std::to_string(timeout_ms) +
                   " ms; the program's threads:\n" + thread_stacks(pid);
        }
        return false;
    }
    /// Reads what the program prints for @p ms milliseconds.
    void read_for(int ms)
    {
        read_until("\x01never", ms);
    }
    /// What was read between the previous match and the end of the last one.
    std::string last() const
    {
        return out.substr(last_from, seen - last_from);
    }
    void type(const std::string &line)
    {
        const std::string keys = line + "\r";
        ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size());
    }
    /// Types @p line and returns the output up to the next prompt.
    std::string command(const std::string &line)
    {
        type(line);
        if (!expect(line))
            return "";
        if (!expect("(enb) "))
            return "";
        std::string r = last();
        // Terminal line ends back to plain ones.
        std::string plain;
        for (size_t i = 0; i < r.size(); i++) {
            if (r.compare(i, 3, "\033[K") == 0) {
                i += 2;
                continue;
            }
            if (r[i] != '\r')
                plain += r[i];
        }
        // The prompt itself is not part of the answer.
        if (plain.size() >= 6 && plain.compare(plain.size() - 6, 6, "(enb) ") == 0)
            plain.resize(plain.size() - 6);
        if (!plain.empty() && plain[0] == '\n')
            plain.erase(0, 1);
        return plain;
    }
    /// Waits (at most 30 s) for the program's end, reading what it still
    /// prints. @return its wait status, -1 (then the stacks of its threads
    /// are appended to `out`).
    int wait_exit()
    {
        int status = 0;
        // Once the program has closed the terminal, reads fail at once: the
        // wait is bounded by the clock, not by a count of reads: 30 s of the
        // time the program had a processor, as in expect() (its stop sleeps
        // in short steps while the user-space SCTP stack lets go of its
        // associations, and on a loaded host each step can wait long for a
        // processor).
        ThreadCpuWait cpu;
        cpu.pids = {pid};
        cpu.mark();
        constexpr int64_t kExitMs = 30000;
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count();
            if (now >= kExitMs &&
                now >= kExitMs + std::min<int64_t>(cpu.since_mark(), ThreadCpuWait::kStarvedMaxMs))
                break;
            read_for(10);
            usleep(1000);
        }
        // Still running: its threads' stacks go with what it printed.
        out += "\n--- the program did not end; its threads:\n" + thread_stacks(pid);
        return -1;
    }
    pid_t pid = -1;
    int master = -1;
    std::string out;
    size_t seen = 0;
    size_t last_from = 0;

  private:
    bool stacks_taken = false;
    bool closed = false; ///< the terminal was closed (the program ended)

    bool read_until(const std::string &text, int timeout_ms)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            const size_t at = out.find(text, seen);
            if (at != std::string::npos) {
                last_from = seen;
                seen = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(timeout_ms))
                return false;
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = read(master, buf, sizeof(buf));
                if (n <= 0) {
                    closed = true;
                    return out.find(text, seen) != std::string::npos;
                }
                out.append(buf, (size_t)n);
            }
        }
    }
};

} // namespace norvex_test
