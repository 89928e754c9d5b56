// A remote-API server on its own "main" thread (scheduler and radio host
// events), and a minimal WebSocket client on a raw socket (RFC 6455).
#pragma once

#include "api/com.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "common/task_sched.h"
#include "libcutils/alloc.h"
#include "radio/trx.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

inline int64_t
ops_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct OpsServer {
    LteTaskScheduler sched{};
    ComServer *com = nullptr;
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *trx = nullptr;
    std::atomic<bool> stop{false};
    std::thread main;

    // @p setup runs on the test thread before the loop starts.
    template <typename F> bool start(TrxDriverState *s, F setup)
    {
        trx = s;
        ctx = json_parse_ctx_new(0);
        cfg = json_parse_string(ctx, "{ com_addr: \"127.0.0.1:0\" }");
        if (!cfg || lte_task_sched_init(&sched, ops_now_ms()) < 0)
            return false;
        com = com_init("ENB", cfg, nullptr, &sched);
        if (!com)
            return false;
        setup(com);
        com_start(com);
        main = std::thread([this] {
            while (!stop) {
                lte_task_sched_run(&sched, ops_now_ms());
                if (trx)
                    trx_poll_events(trx);
                usleep(300);
            }
        });
        return true;
    }
    ~OpsServer()
    {
        stop = true;
        if (main.joinable())
            main.join();
        if (com) {
            com_stop(com);
            lte_task_sched_stop(&sched);
            com_free(com);
            lte_task_sched_end(&sched);
        }
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
};

struct WsClient {
    int fd = -1;
    std::string pending;

    bool open(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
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
        return message(10000).find("\"ready\"") != std::string::npos;
    }
    ~WsClient()
    {
        if (fd >= 0)
            close(fd);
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
    bool send_text(const std::string &payload)
    {
        std::string h;
        h += (char)0x81;
        const uint64_t n = payload.size();
        if (n < 126) {
            h += (char)(0x80 | n);
        } else {
            h += (char)(0x80 | 126);
            h += (char)(n >> 8);
            h += (char)n;
        }
        h.append(4, '\0');
        return send_all(h.data(), h.size()) && send_all(payload.data(), payload.size());
    }
    // Next text message; empty on time-out, close or error.
    std::string message(int timeout_ms = 10000)
    {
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
                        const int op = pending[0] & 0x0f;
                        std::string msg = pending.substr(hl, n);
                        pending.erase(0, hl + n);
                        if (op == 8)
                            return "";
                        if (op == 1)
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

// The value of member @p name of a JSON text, as compact JSON text.
inline std::string
json_member(const std::string &text, const char *name)
{
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = json_parse_string(ctx, text.c_str());
    std::string res = "(none)";
    JSONValue *m = v ? json_object_get(v, name) : nullptr;
    if (m) {
        size_t len = 0;
        char *t = json_to_string(m, &len);
        res.assign(t, len);
        tvk_free(t);
    }
    json_free(v);
    json_parse_ctx_free(ctx);
    return res;
}
