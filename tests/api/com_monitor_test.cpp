// The console attached to the remote-API server and detached again before
// it goes: the server keeps no pointer to it (checked under ASan by freeing
// the server after the console).
#include "api/com.h"
#include "api/mon.h"
#include "common/json_parse.h"
#include "common/task_sched.h"

#include <gtest/gtest.h>

namespace
{

int
noop_cmd(MonCtx *, int, char **)
{
    return 0;
}

TEST(ComMonitor, DetachedBeforeTheConsoleGoes)
{
    LteTaskScheduler sched{};
    ASSERT_EQ(lte_task_sched_init(&sched, 0), 0);
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *cfg = json_parse_string(ctx, "{ com_addr: \"127.0.0.1:0\" }");
    ASSERT_NE(cfg, nullptr);
    com_set_dry_run(1); // no socket
    ComServer *com = com_init("ENB", cfg, nullptr, &sched);
    com_set_dry_run(0);
    ASSERT_NE(com, nullptr);
    static const MonCmd rows[] = {{"noop", "", "does nothing", noop_cmd, nullptr},
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};
    MonCtx *mon = mon_create(rows, 0, "> ", "/tmp/norvex-com-monitor-test");
    ASSERT_NE(mon, nullptr);
    com_attach_monitor(com, mon);
    EXPECT_NE(mon->output_hook, nullptr);
    com_detach_monitor(com);
    EXPECT_EQ(mon->output_hook, nullptr);
    mon_destroy(mon);
    com_detach_monitor(com); // a second time: nothing attached
    com_stop(com);
    lte_task_sched_stop(&sched);
    com_free(com);
    lte_task_sched_end(&sched);
    json_free(cfg);
    json_parse_ctx_free(ctx);
}

} // namespace
