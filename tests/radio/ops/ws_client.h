// A remote-API server on its own "main" thread (scheduler and radio host
// events), and the tests' WebSocket client.
#pragma once

#include "ws_test_client.h"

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

using norvex_test::WsClient;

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
