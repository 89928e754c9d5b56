// A minimal SCTP peer on its own user-space stack over UDP encapsulation,
// written against usrsctp alone: it accepts associations (server) or opens
// one (client), reports what it sees on standard output, echoes every
// message on its stream with its PPID, and obeys commands on standard input.
//
//   sctp_peer server <local udp> <remote udp> <sctp port> [max in streams]
//   sctp_peer client <local udp> <remote udp> <ipv4:port> <out streams>
//
// Output lines: "LISTENING", "ACCEPTED", "UP out=%d in=%d", "DATA stream=%d
// ppid=%u len=%d", "CLOSED", "ERROR %s".
// Commands: "send <stream> <ppid> <text>", "sendhex <stream> <ppid> <hex
// octets>", "noecho" (stop echoing), "close" (graceful shutdown of
// every association), "abort" (ABORT of every association), "quit".
#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <mutex>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <usrsctp.h>
#include <vector>

namespace
{

std::mutex lock;
std::vector<struct socket *> conns;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
say(const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(lock);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

uint16_t remote_udp;
std::atomic<bool> echo{true};

int
prepare(struct socket *s, int out_streams, int max_in)
{
    const int on = 1;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on)) < 0)
        return -1;
    struct sctp_event ev = {};
    ev.se_type = SCTP_ASSOC_CHANGE;
    ev.se_on = 1;
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof(ev)) < 0)
        return -1;
    struct sctp_udpencaps enc = {};
    enc.sue_port = htons(remote_udp);
    if (usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_REMOTE_UDP_ENCAPS_PORT, &enc, sizeof(enc)) < 0)
        return -1;
    struct sctp_initmsg init = {};
    init.sinit_num_ostreams = (uint16_t)out_streams;
    init.sinit_max_instreams = (uint16_t)max_in;
    return usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
}

void
reader(struct socket *s)
{
    std::vector<char> buf(1 << 21);
    size_t have = 0;
    for (;;) {
        struct sctp_rcvinfo ri = {};
        socklen_t infolen = sizeof(ri);
        unsigned int infotype = 0;
        int flags = 0;
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof(from);
        const ssize_t n =
                usrsctp_recvv(s, buf.data() + have, buf.size() - have, (struct sockaddr *)&from,
                              &fromlen, &ri, &infolen, &infotype, &flags);
        if (n <= 0)
            break;
        have += (size_t)n;
        if (!(flags & MSG_EOR))
            continue;
        if (flags & MSG_NOTIFICATION) {
            const union sctp_notification *sn = (const union sctp_notification *)buf.data();
            if (sn->sn_header.sn_type == SCTP_ASSOC_CHANGE &&
                sn->sn_assoc_change.sac_state == SCTP_COMM_UP)
                say("UP out=%d in=%d", sn->sn_assoc_change.sac_outbound_streams,
                    sn->sn_assoc_change.sac_inbound_streams);
        } else {
            say("DATA stream=%d ppid=%u len=%zu", ri.rcv_sid, ntohl(ri.rcv_ppid), have);
            struct sctp_sndinfo si = {};
            si.snd_sid = ri.rcv_sid;
            si.snd_ppid = ri.rcv_ppid;
            if (echo)
                usrsctp_sendv(s, buf.data(), have, nullptr, 0, &si, sizeof(si), SCTP_SENDV_SNDINFO,
                              0);
        }
        have = 0;
    }
    say("CLOSED");
    std::lock_guard<std::mutex> g(lock);
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (*it == s) {
            conns.erase(it);
            break;
        }
    }
    usrsctp_close(s);
}

void
add_conn(struct socket *s)
{
    {
        std::lock_guard<std::mutex> g(lock);
        conns.push_back(s);
    }
    std::thread(reader, s).detach();
}

} // namespace

int
main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: sctp_peer server|client <local udp> <remote udp> <port|addr:port> "
                        "[streams]\n");
        return 2;
    }
    const std::string role = argv[1];
    const int local_udp = atoi(argv[2]);
    remote_udp = (uint16_t)atoi(argv[3]);
    usrsctp_init((uint16_t)local_udp, nullptr, nullptr);
    usrsctp_sysctl_set_sctp_no_csum_on_loopback(0);

    struct socket *s =
            usrsctp_socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!s) {
        say("ERROR socket %s", strerror(errno));
        return 1;
    }
    if (role == "server") {
        const int max_in = argc > 5 ? atoi(argv[5]) : 0;
        if (prepare(s, 8, max_in) < 0) {
            say("ERROR setsockopt %s", strerror(errno));
            return 1;
        }
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        // Loopback only: the association must not advertise (and the other
        // side then probe) the host's other addresses.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)atoi(argv[4]));
        if (usrsctp_bind(s, (struct sockaddr *)&a, sizeof(a)) < 0 || usrsctp_listen(s, 8) < 0) {
            say("ERROR listen %s", strerror(errno));
            return 1;
        }
        std::thread([s] {
            for (;;) {
                struct socket *c = usrsctp_accept(s, nullptr, nullptr);
                if (!c)
                    break;
                say("ACCEPTED");
                add_conn(c);
            }
        }).detach();
        say("LISTENING");
    } else {
        const std::string target = argv[4];
        const size_t colon = target.rfind(':');
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)atoi(target.substr(colon + 1).c_str()));
        inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
        struct sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (prepare(s, argc > 5 ? atoi(argv[5]) : 8, 0) < 0 ||
            usrsctp_bind(s, (struct sockaddr *)&local, sizeof(local)) < 0 ||
            usrsctp_connect(s, (struct sockaddr *)&a, sizeof(a)) < 0) {
            say("ERROR connect %s", strerror(errno));
            return 1;
        }
        add_conn(s);
    }

    char line[4096];
    while (fgets(line, sizeof(line), stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (!strncmp(line, "sendhex ", 8)) {
            int stream = 0;
            unsigned ppid = 0;
            int off = 0;
            if (sscanf(line + 8, "%d %u %n", &stream, &ppid, &off) < 2)
                continue;
            std::string bytes;
            for (const char *h = line + 8 + off; h[0] && h[1]; h += 2)
                bytes.push_back((char)strtol(std::string(h, 2).c_str(), nullptr, 16));
            struct sctp_sndinfo si = {};
            si.snd_sid = (uint16_t)stream;
            si.snd_ppid = htonl(ppid);
            std::lock_guard<std::mutex> g(lock);
            for (struct socket *c : conns)
                usrsctp_sendv(c, bytes.data(), bytes.size(), nullptr, 0, &si, sizeof(si),
                              SCTP_SENDV_SNDINFO, 0);
        } else if (!strcmp(line, "noecho")) {
            echo = false;
        } else if (!strncmp(line, "send ", 5)) {
            int stream = 0;
            unsigned ppid = 0;
            int off = 0;
            if (sscanf(line + 5, "%d %u %n", &stream, &ppid, &off) < 2)
                continue;
            const char *text = line + 5 + off;
            struct sctp_sndinfo si = {};
            si.snd_sid = (uint16_t)stream;
            si.snd_ppid = htonl(ppid);
            std::lock_guard<std::mutex> g(lock);
            for (struct socket *c : conns)
                usrsctp_sendv(c, text, strlen(text), nullptr, 0, &si, sizeof(si),
                              SCTP_SENDV_SNDINFO, 0);
        } else if (!strcmp(line, "close")) {
            std::lock_guard<std::mutex> g(lock);
            for (struct socket *c : conns)
                usrsctp_shutdown(c, SHUT_RDWR);
        } else if (!strcmp(line, "abort")) {
            std::lock_guard<std::mutex> g(lock);
            // SCTP_ABORT with a user reason.
            for (struct socket *c : conns) {
                struct sctp_sndinfo si = {};
                si.snd_flags = SCTP_ABORT;
                if (usrsctp_sendv(c, "abort", 5, nullptr, 0, &si, sizeof(si), SCTP_SENDV_SNDINFO,
                                  0) < 0)
                    say("ERROR abort %s", strerror(errno));
            }
        } else if (!strcmp(line, "quit")) {
            break;
        }
    }
    fflush(stdout);
    _exit(0);
}
