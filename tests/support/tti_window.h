// Test windows measured in the program's own TTIs: a program check that
// counts events over a window reads the TTI counter through the remote API
// (the bearer list's timestamp) instead of the wall clock, so that a slow
// host or a sanitizer build, which run fewer TTIs per second, still sees the
// whole window.
#pragma once

#include "ws_test_client.h"

#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace norvex_test
{

/// A TCP port of the loopback address that was free a moment ago.
inline int
free_tcp_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/// The "timestamp" member of a reply, -1 when it has none.
inline int64_t
reply_timestamp(const std::string &reply)
{
    const std::string key = "\"timestamp\":";
    const size_t at = reply.find(key);
    if (at == std::string::npos)
        return -1;
    return strtoll(reply.c_str() + at + key.size(), nullptr, 10);
}

/// Connects to the remote API of the program at @p port (retrying while it
/// starts) and waits until its TTI counter has advanced @p ttis beyond its
/// first reading. Then, when @p cmd is not empty, runs that console command
/// through the "cmd" message. Everything is bounded by @p max_s seconds of
/// real time. @return true when the window was seen whole (and the command
/// answered without error); @p why tells what failed.
inline bool
run_for_ttis(int port, int64_t ttis, const std::string &cmd, int max_s, std::string *why)
{
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    auto elapsed = [&]() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (double)(t.tv_sec - t0.tv_sec) + 1e-9 * (double)(t.tv_nsec - t0.tv_nsec);
    };
    WsClient c;
    bool up = false;
    while (!up && elapsed() < max_s) {
        up = c.open(port, true);
        if (!up) {
            c.close_now();
            usleep(50000);
        }
    }
    if (!up) {
        *why = "no remote API connection";
        return false;
    }
    const int64_t first = reply_timestamp(c.call(R"({"message":"erab_get"})"));
    if (first < 0) {
        *why = "no TTI counter in the bearer list";
        return false;
    }
    int64_t now = first;
    while (now - first < ttis && elapsed() < max_s) {
        usleep(20000);
        const int64_t t = reply_timestamp(c.call(R"({"message":"erab_get"})"));
        if (t < 0) {
            *why = "the program stopped answering after " + std::to_string(now - first) + " TTIs";
            return false;
        }
        now = t;
    }
    if (now - first < ttis) {
        *why = "only " + std::to_string(now - first) + " TTIs in " + std::to_string(max_s) + " s";
        return false;
    }
    if (!cmd.empty()) {
        const std::string r = c.call(R"({"message":"cmd","cmd":")" + cmd + R"("})");
        if (r.empty() || r.find("\"error\"") != std::string::npos) {
            *why = "\"" + cmd + "\": " + r;
            return false;
        }
    }
    return true;
}

} // namespace norvex_test
