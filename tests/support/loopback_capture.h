// A capture of some UDP ports of the loopback (the user-space SCTP stacks'
// encapsulation, GTP-U) by dumpcap, into a pcapng file that tshark decodes
// afterwards: the independent view of what went on the wire.
//
// dumpcap alone, not a live tshark: a live tshark first runs every capture
// plug-in it knows (some fifteen short-lived processes) before it captures,
// which on a loaded machine can take longer than any bound its own threads'
// processor waits explain. dumpcap writes each packet as it takes it, in the
// order the loopback carried them; mark() uses that to know that everything
// sent so far is in the file.
#pragma once

#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace norvex_test
{

class LoopbackCapture
{
  public:
    LoopbackCapture() = default;
    LoopbackCapture(const LoopbackCapture &) = delete;
    LoopbackCapture &operator=(const LoopbackCapture &) = delete;
    ~LoopbackCapture()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!pcap_.empty() && !getenv("NORVEX_KEEP_PCAP")) {
            unlink(pcap_.c_str());
            unlink((pcap_ + ".err").c_str());
        }
    }

    /// Starts dumpcap on the loopback for UDP @p ports into @p pcap (removed
    /// with its ".err" at the end unless NORVEX_KEEP_PCAP is set) and waits
    /// until a probe is in the file. @return false, with why(), when the
    /// tools or root are missing or the capture did not come up.
    bool start(const std::string &pcap, const std::vector<int> &ports)
    {
        if (access("/usr/bin/dumpcap", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0 ||
            geteuid() != 0) {
            why_ = "dumpcap, tshark or root missing";
            return false;
        }
        // Probes go to a port of their own, where nothing listens (one for
        // the whole process: a reserved port stays reserved until it ends).
        static const int probe_port = reserve_port();
        probe_port_ = probe_port;
        if (probe_port_ <= 0) {
            why_ = "no loopback port left for the probes";
            return false;
        }
        pcap_ = pcap;
        std::string filter = "udp port " + std::to_string(probe_port_);
        for (const int p : ports)
            filter += " or udp port " + std::to_string(p);
        const std::string err = pcap_ + ".err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none, def;
        sigemptyset(&none);
        sigemptyset(&def);
        sigaddset(&def, SIGINT);
        sigaddset(&def, SIGTERM);
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &def);
        // A process group of its own: never the terminal's foreground
        // group, so no terminal's signals. Not a session of its own: with
        // autogroup scheduling a session is a scheduling group, and on a
        // loaded machine the kernel has been seen to leave such a group
        // without a processor for minutes.
        posix_spawnattr_setpgroup(&at, 0);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
        const char *argv[] = {"/usr/bin/dumpcap", "-q", "-i",          "lo",   "-f",
                              filter.c_str(),     "-w", pcap_.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], &fa, &at, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&at);
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ <= 0) {
            why_ = "dumpcap did not start";
            return false;
        }
        const int64_t t0 = monotonic_ms();
        if (!wait_for([&] { return read_file(err).find("Capturing on") != std::string::npos; })) {
            why_ = "dumpcap did not say it captures within " + std::to_string(monotonic_ms() - t0) +
                   " ms; " + state();
            return false;
        }
        if (!mark()) {
            why_ = "no probe captured " + std::to_string(monotonic_ms() - t0) +
                   " ms after dumpcap's start; " + state();
            return false;
        }
        return true;
    }

    /// Sends probes (a UDP datagram of its own each time) until one is in
    /// the file: then so is everything the loopback carried before it.
    bool mark()
    {
        if (pid_ <= 0)
            return false;
        const uint32_t tag = ((uint32_t)getpid() << 12) ^ ++probes_;
        uint8_t probe[12] = {'n', 'o', 'r', 'v', 'e', 'x', 'c', 'a'};
        for (int i = 0; i < 4; i++)
            probe[8 + i] = (uint8_t)(tag >> (24 - 8 * i));
        const std::string bytes((const char *)probe, sizeof(probe));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons((uint16_t)probe_port_);
        int64_t sent = -1000;
        const bool in = wait_for([&] {
            // Again every 200 ms: the first may precede the capture.
            if (monotonic_ms() - sent >= 200) {
                sendto(fd, probe, sizeof(probe), 0, (struct sockaddr *)&to, sizeof(to));
                sent = monotonic_ms();
            }
            return read_file(pcap_).find(bytes) != std::string::npos;
        });
        close(fd);
        return in;
    }

    /// mark(), then ends dumpcap. @return whether everything sent before
    /// the call is in the file.
    bool stop()
    {
        const bool marked = mark();
        stop_child(pid_, SIGINT, 15000);
        pid_ = -1;
        return marked;
    }

    /// What dumpcap is doing, thread by thread, and what it printed.
    std::string state() const
    {
        ThreadCpuWait cpu;
        cpu.pids = {pid_};
        const std::vector<ThreadCpuWait::Thread> threads =
                pid_ > 0 ? cpu.threads(false) : std::vector<ThreadCpuWait::Thread>{};
        if (threads.empty())
            return "dumpcap ended; it said: " + read_file(pcap_ + ".err");
        std::string r;
        for (const ThreadCpuWait::Thread &t : threads)
            r += "thread " + std::to_string(t.tid) + " " + t.state + " in " +
                 read_file("/proc/" + std::to_string(t.pid) + "/task/" + std::to_string(t.tid) +
                           "/wchan") +
                 ", ran " + std::to_string(t.on_cpu_ns / 1000000) + " ms, waited " +
                 std::to_string(t.delay_ns / 1000000) + " ms; ";
        return r + "dumpcap said: " + read_file(pcap_ + ".err");
    }

    const std::string &why() const
    {
        return why_;
    }
    const std::string &pcap() const
    {
        return pcap_;
    }

  private:
    // Polls what dumpcap does: 15 s, lengthened by the time its threads
    // waited for a processor meanwhile.
    bool wait_for(const std::function<bool()> &done) const
    {
        ThreadCpuWait cpu;
        if (pid_ > 0)
            cpu.pids = {pid_};
        return wait_lengthened(cpu, 15000, done);
    }

    std::string pcap_;
    std::string why_;
    pid_t pid_ = -1;
    int probe_port_ = -1;
    uint32_t probes_ = 0;
};

} // namespace norvex_test
