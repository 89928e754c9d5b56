// The base station's console commands.
#include "enb/enb_console.h"

#include "api/cevent_mon.h"
#include "api/smp_mon.h"
#include "enb/version.h"
#include "libcutils/alloc.h"
#include "libcutils/thread.h"

static EnbConsoleCtx *
enb_of(MonCtx *mon)
{
    return static_cast<EnbConsoleCtx *>(mon_get_opaque(mon));
}

static int
enb_quit_cmd(MonCtx *mon, int, char **)
{
    __atomic_store_n(&enb_of(mon)->quit, 1, __ATOMIC_SEQ_CST);
    // No prompt after the last command.
    mon_set_input_suspended(mon, 1);
    return 0;
}

static int
enb_cevent_cmd(MonCtx *mon, int argc, char **argv)
{
    EnbConsoleCtx *ctx = enb_of(mon);
    if (!ctx->counters)
        return -1;
    return cevent_print(mon, argc, argv, ctx->counters);
}

static int
enb_smp_cmd(MonCtx *mon, int argc, char **argv)
{
    EnbConsoleCtx *ctx = enb_of(mon);
    uint32_t allowed = SMP_TARGET_DEFAULT | SMP_TARGET_MAIN | SMP_TARGET_PRACH | SMP_TARGET_DRBS;
    if (ctx->nb_ports > 0)
        allowed |= SMP_TARGET_PHY;
    SmpArgs st;
    if (smp_parse_args(mon, &st, argc, argv, ctx->nb_ports, allowed) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    if (st.mode == SMP_MODE_AFF && smp_matches(&st, SMP_TARGET_MAIN, -1) &&
        st.targets != (uint32_t)SMP_TARGET_DEFAULT) {
        if (st.cpu_set && st.targets == SMP_TARGET_MAIN)
            dsu_thread_set_affinity(st.cpu_set);
        cpu_set_t *set = dsu_thread_get_affinity(nullptr);
        if (!st.diagram_printed) {
            smp_print_sections(mon, set);
            st.diagram_printed = 1;
        }
        smp_print_cores(mon, "Main", set);
        tvk_free(set);
    }
    if (ctx->prach_pool && smp_matches(&st, SMP_TARGET_PRACH, -1))
        smp_apply_pool(mon, &st, ctx->prach_pool);
    if (ctx->drb_pool && smp_matches(&st, SMP_TARGET_DRBS, -1))
        smp_apply_pool(mon, &st, ctx->drb_pool);
    for (int p = 0; p < ctx->nb_ports; p++) {
        if (ctx->dl_pools && ctx->dl_pools[p] && smp_matches(&st, SMP_TARGET_DL, p))
            smp_apply_pool(mon, &st, ctx->dl_pools[p]);
        if (ctx->ul_pools && ctx->ul_pools[p] && smp_matches(&st, SMP_TARGET_UL, p))
            smp_apply_pool(mon, &st, ctx->ul_pools[p]);
    }
    smp_args_free(&st);
    return 0;
}

const MonCmd enb_console_cmds[] = {
        {"help", "[command]", "Show help", mon_help, nullptr},
        {"quit", "", "Stop the base station", enb_quit_cmd, nullptr},
        {"cevent", CEVENT_CMD_ARGS, "Show the event counters of the base station", enb_cevent_cmd,
         nullptr},
        {"!smp", SMP_CMD_ARGS, SMP_CMD_HELP, enb_smp_cmd, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

MonCtx *
enb_console_create(EnbConsoleCtx *ctx, int tty, const char *prog_path, LogCtx *log)
{
    MonCtx *mon = mon_create(enb_console_cmds, tty, "(enb) ", prog_path);
    if (!mon)
        return nullptr;
    mon_set_opaque(mon, ctx);
    char banner[256];
    enb_version_text(banner, sizeof(banner), 0);
    mon_set_version(mon, banner);
    if (log)
        mon_set_log(mon, log, nullptr, nullptr);
    // The remote API joins the console in enb_loop (com_attach_monitor):
    // its command "com", its "monitor" messages and the output hook.
    return mon;
}
