// A remote-API server on a loopback port for tests: its scheduler runs on a
// thread of its own, the way the base station's main loop runs it, so that
// events queued by the code under test reach connected clients.
#pragma once

#include "api/com.h"
#include "common/json_parse.h"
#include "common/task_sched.h"

#include <atomic>
#include <stdint.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace norvex_test
{

inline int64_t
com_fixture_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct ComFixture {
    LteTaskScheduler sched{};
    ComServer *com = nullptr;
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    std::atomic<bool> stop{false};
    std::thread main;

    bool start()
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse_string(ctx, "{ com_addr: \"127.0.0.1:0\" }");
        if (!cfg || lte_task_sched_init(&sched, com_fixture_now_ms()) < 0)
            return false;
        com = com_init("ENB", cfg, nullptr, &sched);
        if (!com)
            return false;
        return true;
    }
    void run()
    {
        com_start(com);
        main = std::thread([this] {
            int64_t last = -1;
            while (!stop) {
                const int64_t t = com_fixture_now_ms();
                if (t != last) {
                    lte_task_sched_run(&sched, t);
                    last = t;
                }
                usleep(200);
            }
        });
    }
    ~ComFixture()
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

} // namespace norvex_test
