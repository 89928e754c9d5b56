// A minimal WebSocket client on a raw socket (RFC 6455) for tests of the
// remote-API server: any frame can be sent (zero mask key), text messages
// are read whole (continuation frames joined, control frames skipped).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace norvex_test
{

struct WsClient {
    int fd = -1;
    std::string pending;

    /// Connects and upgrades; with @p wait_ready also takes the server's
    /// "ready" greeting; @p source (an IPv4 address of the loopback net, in
    /// host order; 0 for any) is the local address to connect from.
    /// @return false on any failure.
    bool open(int port, bool wait_ready = false, uint32_t source = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            s.sin_addr.s_addr = htonl(source);
            if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof(s)) < 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0)
            return false;
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
        if (!send_all(req.data(), req.size()))
            return false;
        while (pending.find("\r\n\r\n") == std::string::npos)
            if (!fill(10000))
                return false;
        if (pending.rfind("HTTP/1.1 101", 0) != 0)
            return false;
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        return !wait_ready || message(10000).find("\"ready\"") != std::string::npos;
    }
    ~WsClient()
    {
        close_now();
    }
    void close_now()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    bool send_all(const void *p, size_t n)
    {
        const char *c = static_cast<const char *>(p);
        while (n > 0) {
            ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            c += k;
            n -= (size_t)k;
        }
        return true;
    }
    /// Appends what arrives within @p timeout_ms to `pending`.
    bool fill(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t k = recv(fd, buf, sizeof(buf), 0);
        if (k <= 0)
            return false;
        pending.append(buf, (size_t)k);
        return true;
    }
    bool frame(int opcode, bool fin, const std::string &payload)
    {
        std::string h;
        h += (char)((fin ? 0x80 : 0) | opcode);
        const uint64_t n = payload.size();
        if (n < 126) {
            h += (char)(0x80 | n);
        } else if (n < 65536) {
            h += (char)(0x80 | 126);
            h += (char)(n >> 8);
            h += (char)n;
        } else {
            h += (char)(0x80 | 127);
            for (int i = 7; i >= 0; i--)
                h += (char)(n >> (8 * i));
        }
        h.append(4, '\0'); // mask key 0: the payload goes as it is
        return send_all(h.data(), h.size()) && send_all(payload.data(), payload.size());
    }
    bool send_text(const std::string &payload)
    {
        return frame(1, true, payload);
    }
    /// Next text message; empty on time-out, close or error.
    std::string message(int timeout_ms = 10000)
    {
        std::string msg;
        for (;;) {
            size_t hl = 2;
            if (pending.size() >= 2) {
                uint64_t n = (uint8_t)pending[1] & 0x7f;
                if (n == 126)
                    hl = 4;
                else if (n == 127)
                    hl = 10;
                if (pending.size() >= hl) {
                    if (n == 126)
                        n = ((uint8_t)pending[2] << 8) | (uint8_t)pending[3];
                    else if (n == 127) {
                        n = 0;
                        for (int i = 0; i < 8; i++)
                            n = (n << 8) | (uint8_t)pending[2 + i];
                    }
                    if (pending.size() >= hl + n) {
                        const uint8_t b0 = (uint8_t)pending[0];
                        const int op = b0 & 0x0f;
                        if (op == 8)
                            return "";
                        if (op < 8) // text, binary or continuation
                            msg.append(pending, hl, n);
                        pending.erase(0, hl + n);
                        if (op < 8 && (b0 & 0x80))
                            return msg;
                        continue;
                    }
                }
            }
            if (!fill(timeout_ms))
                return "";
        }
    }
    std::string call(const std::string &payload, int timeout_ms = 10000)
    {
        return send_text(payload) ? message(timeout_ms) : "";
    }
};

} // namespace norvex_test
