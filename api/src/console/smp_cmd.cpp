// The console command "!smp": core sets and thread counts of the pools.
#include "api/smp_mon.h"
#include "common/cpu_config.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/thread.h"

#include <string.h>

void
smp_print_cores(MonCtx *mon, const char *label, const cpu_set_t *set)
{
    char *map = dsu_cpu_map_text(DSU_CPU_MAP_SET, set);
    mon_printf(mon, "%12s       %s\n", label, map ? map : "");
    tvk_free(map);
}

void
smp_print_sections(MonCtx *mon, const cpu_set_t *set)
{
    char *nodes = dsu_cpu_map_text(DSU_CPU_MAP_NODES, set);
    char *ruler = dsu_cpu_map_text(DSU_CPU_MAP_RULER, set);
    mon_printf(mon, "%12s       %s\n", "Numa nodes", nodes ? nodes : "");
    mon_printf(mon, "%12s Cores %s\n", "Sections", ruler ? ruler : "");
    tvk_free(ruler);
    tvk_free(nodes);
}

static void
print_default(MonCtx *mon, SmpArgs *st)
{
    cpu_set_t *def = dsu_get_default_affinity();
    smp_print_sections(mon, def);
    smp_print_cores(mon, "Default", def);
    st->diagram_printed = 1;
    tvk_free(def);
}

void
smp_args_free(SmpArgs *st)
{
    tvk_free(st->cpu_set);
    st->cpu_set = nullptr;
}

static const struct {
    const char *name;
    uint32_t bits;
} smp_targets[] = {
        {"default", SMP_TARGET_DEFAULT},   {"dl", SMP_TARGET_DL},       {"ul", SMP_TARGET_UL},
        {"phy", SMP_TARGET_PHY},           {"prach", SMP_TARGET_PRACH}, {"drbs", SMP_TARGET_DRBS},
        {"ue_group", SMP_TARGET_UE_GROUP}, {"main", SMP_TARGET_MAIN},
};

// A non-negative decimal number and nothing else, -1 otherwise.
static int
parse_count(const char *s)
{
    if (!*s)
        return -1;
    long v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > 100000)
            return -1;
        v = v * 10 + (*s - '0');
    }
    return (int)v;
}

static int
parse_core_list(MonCtx *mon, SmpArgs *st, int first)
{
    st->cpu_set = tvk_new<cpu_set_t>();
    if (!st->cpu_set)
        return -1;
    char err[128], warn[128];
    for (int a = first; a < st->argc; a++) {
        if (cpu_core_list_apply(st->cpu_set, st->argv[a], 0, err, sizeof(err), warn, sizeof(warn)) <
            0) {
            mon_printf(mon, "Bad core list: %s\n", err);
            return -1;
        }
        if (warn[0])
            mon_printf(mon, "%s\n", warn);
    }
    if (CPU_COUNT(st->cpu_set) == 0) {
        mon_printf(mon, "Bad core list: %s\n", "empty cpu list");
        return -1;
    }
    st->has_value = 1;
    return 0;
}

static int
parse_args(MonCtx *mon, SmpArgs *st)
{
    if (st->argc < 2)
        return -1;
    if (!strcmp(st->argv[1], "aff"))
        st->mode = SMP_MODE_AFF;
    else if (!strcmp(st->argv[1], "thread"))
        st->mode = SMP_MODE_THREAD;
    else
        return -1;
    int a = 2;
    if (a == st->argc) {
        if (st->mode == SMP_MODE_AFF) {
            mon_printf(mon, "Cores: %d (%d)\n", dsu_cpu_online_nht_count(), dsu_cpu_online_count());
            print_default(mon, st);
        }
        return 0;
    }
    const char *target = st->argv[a++];
    if (!strcmp(target, "*"))
        return a == st->argc ? 0 : -1;
    uint32_t bits = 0;
    for (const auto &t : smp_targets) {
        if (!strcmp(target, t.name))
            bits = t.bits;
    }
    if (!bits || (bits & st->allowed) != bits)
        return -1;
    if (st->mode == SMP_MODE_THREAD && bits == SMP_TARGET_DEFAULT)
        return -1;
    st->targets = bits;
    if (bits & SMP_TARGET_PHY) {
        if (a == st->argc)
            return -1;
        const char *port = st->argv[a++];
        if (strcmp(port, "*")) {
            st->port = parse_count(port);
            if (st->port < 0 || st->port >= st->nb_ports)
                return -1;
        }
    }
    st->next_arg = a;
    if (a == st->argc) {
        if (st->mode == SMP_MODE_AFF && bits == SMP_TARGET_DEFAULT)
            print_default(mon, st);
        return 0;
    }
    if (st->mode == SMP_MODE_THREAD) {
        if (a + 1 != st->argc)
            return -1;
        st->nb_threads = parse_count(st->argv[a]);
        if (st->nb_threads < 1)
            return -1;
        st->has_value = 1;
        return 0;
    }
    if (parse_core_list(mon, st, a) < 0)
        return -1;
    if (bits == SMP_TARGET_DEFAULT) {
        // Only CPUs the process may run on become the default.
        CPU_AND(st->cpu_set, st->cpu_set, dsu_cpu_allowed_set());
        if (CPU_COUNT(st->cpu_set) == 0) {
            mon_printf(mon, "Bad core list: %s\n", "no allowed cpu");
            return -1;
        }
        dsu_set_default_affinity(st->cpu_set, 1);
        print_default(mon, st);
    }
    return 0;
}

int
smp_parse_args(MonCtx *mon, SmpArgs *st, int argc, char **argv, int nb_ports, uint32_t allowed)
{
    memset(st, 0, sizeof(*st));
    st->nb_ports = nb_ports;
    st->argc = argc;
    st->argv = argv;
    st->allowed = allowed;
    st->targets = (uint32_t)SMP_TARGET_ALL;
    st->port = -1;
    st->nb_threads = -1;
    st->next_arg = 1;
    if (parse_args(mon, st) < 0) {
        smp_args_free(st);
        return -1;
    }
    return 0;
}

int
smp_matches(const SmpArgs *st, uint32_t target, int port)
{
    if (!(st->targets & target))
        return 0;
    return port < 0 || st->port < 0 || st->port == port;
}

void
smp_apply_pool(MonCtx *mon, SmpArgs *st, DsuThreadPool *pool)
{
    const char *name = dsu_thread_pool_get_name(pool);
    if (st->mode == SMP_MODE_THREAD) {
        const int old = dsu_thread_pool_get_nb_threads(pool);
        if (st->nb_threads > 0 && st->nb_threads != old) {
            const int created = dsu_thread_pool_set_nb_threads(pool, st->nb_threads);
            if (created >= 0) {
                mon_printf(mon, "%s thread count has changed from %d to %d (%d new)\n", name, old,
                           dsu_thread_pool_get_nb_threads(pool), created);
                return;
            }
        }
        mon_printf(mon, "%s thread count is %d\n", name, dsu_thread_pool_get_nb_threads(pool));
        return;
    }
    if (st->cpu_set && st->has_value)
        dsu_thread_pool_set_affinity(pool, st->cpu_set);
    cpu_set_t *set = dsu_thread_pool_get_affinity(pool);
    if (!st->diagram_printed) {
        smp_print_sections(mon, set);
        st->diagram_printed = 1;
    }
    smp_print_cores(mon, name, set);
    tvk_free(set);
}
