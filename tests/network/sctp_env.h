// Shared set-up of the SCTP tests: the user-space stack over UDP
// encapsulation on loopback, talking to itself (local and remote UDP port the
// same), a poll set carrying it and a millisecond timer wheel.
#pragma once

#include "test_ports.h"
#include "test_program.h"

#include "common/pollset.h"
#include "common/timer.h"
#include "libcutils/alloc.h"
#include "network/sctp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace sctp_test
{

inline int64_t
now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/// The UDP port of the stack of this test process.
inline int
stack_port()
{
    static const int port = norvex_test::reserve_port();
    return port;
}

/// The stack of this test process, started once.
inline const NetstackOps *
stack()
{
    static const NetstackOps *ops =
            stack_port() > 0 ? sctp_usrsctp_start(stack_port(), stack_port()) : nullptr;
    return ops;
}

inline struct sockaddr_storage
loopback(int port)
{
    struct sockaddr_storage ss = {};
    struct sockaddr_in *a = (struct sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons((uint16_t)port);
    return ss;
}

/// How long the threads that carry an association between this process and
/// a program waited for a processor, added up: the threads of both
/// user-space stacks (named "SCTP ...": the receive threads that take every
/// packet in, the timer thread that sends every retransmission), the
/// program's sending thread ("SCTP_TX") and its remote-API thread ("com"). A
/// program started on a terminal of its own is a scheduling group of its
/// own; on a loaded machine such a thread can stay runnable without a
/// processor for seconds while the rest of its process runs, and no protocol
/// timer accounts for that time. A set-up or an exchange passes through
/// several of them in turn, each wait adding to its time: the bound counts
/// their sum. Set `pids` to this process and the program; a check whose
/// stacks all run in this process (both ends in one user-space stack) gives
/// this process alone.
struct StackCpuWait : norvex_test::ThreadCpuWait {
    int64_t starved_ms = 0; ///< the waits during the last run_until()

    explicit StackCpuWait(std::vector<pid_t> processes = {})
    {
        pids = std::move(processes);
        summed = true;
        keep = [](const std::string &name) { return name.rfind("SCTP", 0) == 0 || name == "com"; };
    }
    /// Calls @p step until @p done holds. @p timeout_ms bounds the time the
    /// stacks had a processor: the time their threads waited for one (at
    /// most kStarvedMaxMs) is added, and a thread still runnable at the end
    /// is waited for (within the same cap).
    bool run_until(const std::function<bool()> &done, const std::function<void()> &step,
                   int timeout_ms)
    {
        const int64_t start = now_ms();
        const int64_t hard = start + timeout_ms + kStarvedMaxMs;
        int64_t end = start + timeout_ms;
        mark();
        starved_ms = 0;
        while (!done()) {
            const int64_t now = now_ms();
            if (now >= end) {
                bool runnable = false;
                starved_ms = since_mark(&runnable);
                if (start + timeout_ms + starved_ms > now)
                    end = std::min(start + timeout_ms + starved_ms, hard);
                else if (runnable && now < hard)
                    end = now + 20;
                else
                    return false;
            }
            step();
        }
        starved_ms = since_mark();
        return true;
    }
    /// Calls @p step once, then until @p done holds, the stack of this
    /// process sleeping at most @p poll_ms on its wake-up between two steps;
    /// bounded as run_until().
    bool step_until(const std::function<bool()> &done, const std::function<void()> &step,
                    int poll_ms, int timeout_ms)
    {
        step();
        return run_until(
                done,
                [&] {
                    stack()->poll(stack(), nullptr, 0, poll_ms);
                    step();
                },
                timeout_ms);
    }
};

/// Poll set, timer wheel and the pump that drives them.
struct Loop {
    PollSet *set = nullptr;
    TimerWheel wheel{};

    Loop()
    {
        set = lte_pollset_new(const_cast<NetstackOps *>(stack()));
        lte_timer_wheel_init(&wheel, 1024, now_ms());
    }
    ~Loop()
    {
        lte_pollset_free(set);
        lte_timer_wheel_end(&wheel);
    }
    /// One round: run the timers up to now, then poll without waiting.
    /// Timers come first so that a state a socket event leaves (an
    /// association just closed) is what the caller's condition sees next:
    /// the periodic retry timer due in the same round would otherwise move
    /// it on (a reconnection under way) before the condition is evaluated.
    /// Callers that poll their own sets do so after this, before looking.
    void step()
    {
        lte_timer_wheel_run(&wheel, now_ms() + 1);
        int stop = 0;
        lte_pollset_poll_nowait(set, &stop);
    }
    /// Steps until @p done holds, sleeping only on the stack's wake-up
    /// between rounds; @p timeout_ms bounds the time the stack's threads had
    /// a processor (StackCpuWait). @return whether done held.
    bool run_until(const std::function<bool()> &done, int timeout_ms = 5000)
    {
        return cpu.step_until(done, [this] { step(); }, 5, timeout_ms);
    }
    StackCpuWait cpu{{getpid()}};
};

/// An endpoint owner that records what it is told.
struct Owner {
    std::vector<std::string> logs;
    std::vector<int> events;
    std::vector<std::string> messages;
    std::vector<int> streams;
    std::vector<NetstackSctpNotification> notifs;
    std::vector<int> closed_flags;
    int notif_result = 0;
    std::function<void(SctpEvent *)> hook;

    static void log_cb(void *opaque, int level, const char *format, va_list ap)
    {
        char buf[512];
        vsnprintf(buf, sizeof(buf), format, ap);
        static_cast<Owner *>(opaque)->logs.push_back(std::to_string(level) + " " + buf);
    }
    static void event_cb(void *opaque, SctpEvent *ev)
    {
        Owner *o = static_cast<Owner *>(opaque);
        o->events.push_back(ev->kind);
        if (ev->kind == SCTP_EVENT_DATA) {
            o->messages.emplace_back((const char *)ev->u.data.data, ev->u.data.len);
            o->streams.push_back(ev->u.data.stream);
        } else if (ev->kind == SCTP_EVENT_NOTIF) {
            o->notifs.push_back(*ev->u.notif.notif);
            ev->u.notif.result = o->notif_result;
        } else if (ev->kind == SCTP_EVENT_CLOSED) {
            o->closed_flags.push_back(ev->u.closed.error);
        }
        if (o->hook)
            o->hook(ev);
    }
    bool logged(const std::string &text) const
    {
        for (const auto &l : logs)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    int count(int kind) const
    {
        int n = 0;
        for (int k : events)
            n += k == kind;
        return n;
    }
};

/// A listening side that takes every association (unless refusing).
struct ServerSide {
    Owner owner;
    std::vector<SctpEndpoint *> eps;
    bool refuse = false;

    static SctpEndpoint *accept(void *opaque, SctpServer *, const struct sockaddr_storage *)
    {
        ServerSide *s = static_cast<ServerSide *>(opaque);
        if (s->refuse)
            return nullptr;
        SctpEndpoint *ep = tvk_new<SctpEndpoint>();
        sctp_server_client_init(ep, 0, 2, Owner::log_cb, Owner::event_cb, &s->owner);
        s->eps.push_back(ep);
        return ep;
    }
    ~ServerSide()
    {
        for (SctpEndpoint *ep : eps)
            tvk_free(ep);
    }
};

} // namespace sctp_test
