// The build of the base-station program that a program check runs. The
// checks are built once; ctest runs them once per program variant built and
// names it in NORVEX_TEST_ISA ("sse4_1" when unset). NORVEX_TEST_BIN_DIR,
// when set, is the folder of that program when another build made it (the
// sanitized checks running the release programs); otherwise it is this
// build's bin folder.
#pragma once

#include "test_util.h"

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <map>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace norvex_test
{

inline std::string
program_isa()
{
    const char *v = getenv("NORVEX_TEST_ISA");
    return v && *v ? v : "sse4_1";
}

/// The folder of the program under test (and of its radio drivers and
/// console history).
inline std::string
program_dir()
{
    const char *v = getenv("NORVEX_TEST_BIN_DIR");
    return v && *v ? v : NORVEX_BIN_DIR;
}

/// <program folder>/<stem>-<variant>.
inline std::string
program_path(const std::string &stem = "norvex")
{
    return program_dir() + "/" + stem + "-" + program_isa();
}

/// The sum of the numbers that follow each @p what in the log text @p log:
/// the program logs some counts (subframes skipped, completions dropped) as
/// the increase since its previous line of the kind.
inline long
logged_total(const std::string &log, const std::string &what)
{
    long sum = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1))
        sum += atol(log.c_str() + p + what.size());
    return sum;
}

/// Waits (bounded by @p timeout_s) until process @p pid catches signal
/// @p sig, read from the "SigCgt" mask of /proc/<pid>/status. The program
/// installs its stop handlers late in its start-up; a stop signal sent before
/// then ends it by the signal's default action instead of a clean stop.
inline bool
wait_signal_caught(pid_t pid, int sig, double timeout_s = 60.0)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    for (double waited = 0; waited < timeout_s; waited += 0.02) {
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            return false;
        char line[256];
        unsigned long long mask = 0;
        bool found = false;
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "SigCgt:", 7)) {
                found = sscanf(line + 7, "%llx", &mask) == 1;
                break;
            }
        fclose(f);
        if (!found)
            return false;
        if (mask & (1ULL << (sig - 1)))
            return true;
        usleep(20000);
    }
    return false;
}

/// Every thread's stack of process @p pid, as gdb prints them (for the
/// failure message of a program that does not end); "" when gdb is missing.
inline std::string
thread_stacks(pid_t pid)
{
    if (access("/usr/bin/gdb", X_OK) != 0)
        return "";
    return run_command("/usr/bin/gdb -p " + std::to_string(pid) +
                       " -batch -nx -ex 'thread apply all bt' 2>&1");
}

/// @p pid and the processes it started, theirs in turn and so on, read from
/// /proc/<pid>/task/<tid>/children (each once). A sanitized program's leak
/// check at its exit runs in a process it clones for that, which stops the
/// program's threads and scans its memory: the program ends only once that
/// process has done.
inline std::vector<pid_t>
process_tree(pid_t pid)
{
    std::vector<pid_t> r{pid};
    for (size_t i = 0; i < r.size(); i++) {
        const std::string dir = "/proc/" + std::to_string(r[i]) + "/task";
        DIR *d = opendir(dir.c_str());
        if (!d)
            continue;
        while (const struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string kids = read_file(dir + "/" + e->d_name + "/children");
            for (const char *c = kids.c_str(); *c;) {
                char *end;
                const long k = strtol(c, &end, 10);
                if (end == c)
                    break;
                if (k > 0 && std::find(r.begin(), r.end(), (pid_t)k) == r.end())
                    r.push_back((pid_t)k);
                c = end;
            }
        }
        closedir(d);
    }
    return r;
}

/// Kills @p pid and the processes it started (a process that traces it, as
/// a sanitized program's leak check does, would hold back its end), then
/// waits for its end.
inline void
kill_tree(pid_t pid)
{
    for (pid_t p : process_tree(pid))
        kill(p, SIGKILL);
    waitpid(pid, nullptr, 0);
}

/// How long threads of some processes waited for a processor since a mark,
/// from the scheduler's statistics of each thread (run-queue delay,
/// /proc/<pid>/task/<tid>/schedstat). On a loaded host a thread can stay
/// runnable for tens of seconds while its process's other threads run: a
/// program started on its own terminal is a session, hence a scheduling
/// group, of its own, and a group whose load on a processor is light gets a
/// very small share of it. A wait that bounds what such a thread must do
/// adds that time to its bound.
struct ThreadCpuWait {
    /// The processes whose threads count, each with the processes it
    /// started (process_tree()).
    std::vector<pid_t> pids;
    /// Which threads count, by name (the program names its threads
    /// "<program>:<name>"; the prefix is taken off); every thread when unset.
    std::function<bool(const std::string &)> keep;
    std::map<long, uint64_t> base; ///< run-queue delay (ns) by thread at mark()
    /// Whether since_mark() adds the threads' waits up instead of taking the
    /// longest: for a chain of steps handed from thread to thread and from
    /// process to process (an association's set-up, a message and its
    /// answer), each step waits for its own thread.
    bool summed = false;
    /// The most a wait is lengthened for its threads' want of a processor:
    /// twice the user-space SCTP stack's largest retransmission timeout
    /// (RTO.Max, 60 s), which bounds what a program waits on its peers.
    static constexpr int64_t kStarvedMaxMs = 120000;

    struct Thread {
        pid_t pid;
        long tid;
        std::string name; ///< as the system names it (/proc/.../comm)
        uint64_t on_cpu_ns;
        uint64_t delay_ns;
        char state; ///< 'R' runnable, 'S' sleeping...
        bool runnable;
    };
    /// `pids` and the processes they started, each once.
    std::vector<pid_t> processes() const
    {
        std::vector<pid_t> all;
        for (pid_t pid : pids)
            for (pid_t p : process_tree(pid))
                if (std::find(all.begin(), all.end(), p) == all.end())
                    all.push_back(p);
        return all;
    }
    /// The threads of processes(): all of them, or with @p counted only
    /// those `keep` takes.
    std::vector<Thread> threads(bool counted = true) const
    {
        std::vector<Thread> r;
        for (pid_t pid : processes()) {
            const std::string dir = "/proc/" + std::to_string(pid) + "/task";
            DIR *d = opendir(dir.c_str());
            if (!d)
                continue;
            while (const struct dirent *e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                const std::string t = dir + "/" + e->d_name;
                std::string name = read_file(t + "/comm");
                if (!name.empty() && name.back() == '\n')
                    name.pop_back();
                if (counted && keep) {
                    const size_t colon = name.find(':');
                    if (!keep(colon == std::string::npos ? name : name.substr(colon + 1)))
                        continue;
                }
                // "<on cpu ns> <run-queue delay ns> <slices>"
                unsigned long long on_cpu = 0, delay = 0;
                if (sscanf(read_file(t + "/schedstat").c_str(), "%llu %llu", &on_cpu, &delay) != 2)
                    continue;
                // "<tid> (<comm>) <state> ...": the state follows the last ')'.
                const std::string st = read_file(t + "/stat");
                const size_t close = st.rfind(')');
                const char state = close != std::string::npos && close + 2 < st.size() ? st[close + 2] : '?';
                r.push_back({pid, atol(e->d_name), name, on_cpu, delay, state, state == 'R'});
            }
            closedir(d);
        }
        return r;
    }
    void mark()
    {
        base.clear();
        for (const Thread &t : threads())
            base[t.tid] = t.delay_ns;
    }
    /// A bound of @p ms lengthened by since_mark(), at most by kStarvedMaxMs.
    int64_t lengthened(int64_t ms) const
    {
        return ms + std::min(since_mark(), kStarvedMaxMs);
    }
    /// The longest run-queue delay of one counted thread since mark() (ms),
    /// or their sum when `summed`; @p runnable, when given: whether one of
    /// them is runnable now.
    int64_t since_mark(bool *runnable = nullptr) const
    {
        int64_t most = 0;
        bool any_runnable = false;
        for (const Thread &t : threads()) {
            // A thread started since mark(), or a thread number given again
            // to a new thread, counts from 0.
            const auto b = base.find(t.tid);
            const uint64_t from = b == base.end() || b->second > t.delay_ns ? 0 : b->second;
            const int64_t waited = (int64_t)((t.delay_ns - from) / 1000000);
            most = summed ? most + waited : std::max(most, waited);
            any_runnable |= t.runnable;
        }
        if (runnable)
            *runnable = any_runnable;
        return most;
    }
    /// For a failure message: every thread of `pids` (counted or not) that
    /// has waited at least @p min_ms for a processor since it started, with
    /// its name, state, time waited and time run, the longest waits first;
    /// "none" when there is none.
    std::string report(int64_t min_ms = 1000) const
    {
        std::vector<Thread> all = threads(false);
        std::sort(all.begin(), all.end(),
                  [](const Thread &a, const Thread &b) { return a.delay_ns > b.delay_ns; });
        std::string r;
        for (const Thread &t : all) {
            if ((int64_t)(t.delay_ns / 1000000) < min_ms)
                break;
            r += (r.empty() ? "" : "; ") + std::to_string(t.pid) + "/" + std::to_string(t.tid) +
                 " \"" + t.name + "\" " + t.state + " waited " + std::to_string(t.delay_ns / 1000000) +
                 " ms, ran " + std::to_string(t.on_cpu_ns / 1000000) + " ms";
        }
        return r.empty() ? "none" : r;
    }
};

/// Milliseconds of the monotonic clock.
inline int64_t
monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/// Polls @p done every 20 ms for @p ms of wall time, lengthened by the time
/// the threads of @p cpu (its `pids`, marked here) waited for a processor
/// meanwhile, at most ThreadCpuWait::kStarvedMaxMs. @return whether it held.
inline bool
wait_lengthened(ThreadCpuWait &cpu, int64_t ms, const std::function<bool()> &done)
{
    cpu.mark();
    const int64_t start = monotonic_ms();
    int64_t end = start + ms;
    for (;;) {
        if (done())
            return true;
        if (const int64_t now = monotonic_ms(); now >= end) {
            end = start + cpu.lengthened(ms);
            if (now >= end)
                return done();
        }
        usleep(20000);
    }
}

/// Waits for the end of child @p pid: @p ms of wall time, lengthened by the
/// time its threads, and those of the processes it started, waited for a
/// processor meanwhile (its stop sleeps in short steps while the user-space
/// SCTP stack lets go of its associations, and a sanitized program's leak
/// check runs in a process of its own; on a loaded host each can wait long).
/// Then it is killed with the processes it started (kill_tree()). @return
/// its wait status, -1 when it had to be killed.
inline int
wait_exit(pid_t pid, int64_t ms)
{
    if (pid <= 0)
        return -1;
    ThreadCpuWait cpu;
    cpu.pids = {pid};
    int status = 0;
    if (wait_lengthened(cpu, ms, [&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    kill_tree(pid);
    return -1;
}

/// Sends @p sig to child @p pid and waits for its end as wait_exit().
inline int
stop_child(pid_t pid, int sig, int64_t ms = 20000)
{
    if (pid <= 0)
        return -1;
    kill(pid, sig);
    return wait_exit(pid, ms);
}

/// Ends a program with SIGINT once it has its stop handlers (bounded
/// waits). @return false when it had to be killed; *st gets its status.
inline bool
interrupt_program(pid_t pid, int *st)
{
    wait_signal_caught(pid, SIGINT);
    *st = stop_child(pid, SIGINT, 60000);
    return *st != -1;
}

} // namespace norvex_test
