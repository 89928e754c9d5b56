// Core lists, the default CPU set, CPU profiles and the placement of the
// worker pools on the CPUs.
#include "common/cpu_config.h"

#include "common/json_field.h"
#include "common/log.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"
#include "libcutils/cutils.h"
#include "libcutils/thread.h"

#include <numa.h>
#include <stdio.h>
#include <string.h>
#include <type_traits>

static_assert(sizeof(CpuPoolSpec) == 96);
static_assert(std::is_standard_layout_v<CpuPoolSpec>);

static const char *const smt_control_default = "/sys/devices/system/cpu/smt/control";
static const char *smt_control_path = smt_control_default;

void
cpu_set_smt_control_path(const char *path)
{
    smt_control_path = path ? path : smt_control_default;
}

/* ---- Core lists ---- */

// A CPU taken by "*", "numa" and ranges: online and usable, and no sibling
// unless asked.
static int
cpu_takeable(int cpu, int with_ht)
{
    const DsuCpu *d = dsu_cpu_get(cpu);
    return d && d->state == DSU_CPU_ONLINE && (with_ht || !d->ht);
}

static void
cpu_put(cpu_set_t *set, int cpu, int remove)
{
    if (remove)
        CPU_CLR(cpu, set);
    else
        CPU_SET(cpu, set);
}

// A CPU number: decimal digits or "last". @return the rest, or null.
static const char *
parse_cpu(const char *p, int *out)
{
    if (tvk_strstart(p, "last", &p)) {
        *out = dsu_cpu_count() - 1;
        return p;
    }
    if (*p < '0' || *p > '9')
        return nullptr;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 1000000)
            v = v * 10 + (*p - '0');
        p++;
    }
    *out = (int)v;
    return p;
}

static int
apply_single(cpu_set_t *set, int cpu, int remove, char *err, size_t err_size, char *warn,
             size_t warn_size)
{
    if (cpu < 0 || cpu >= dsu_cpu_count()) {
        snprintf(err, err_size, "CPU %d is out of range", cpu);
        return -1;
    }
    if (!remove && dsu_cpu_check(cpu, warn, warn_size))
        return 0;
    cpu_put(set, cpu, remove);
    return 0;
}

int
cpu_core_list_apply(cpu_set_t *set, const char *text, int number, char *err, size_t err_size,
                    char *warn, size_t warn_size)
{
    if (warn_size)
        warn[0] = 0;
    if (!text)
        return apply_single(set, number, 0, err, err_size, warn, warn_size);
    const char *p = text;
    const int remove = *p == '!';
    if (remove)
        p++;
    const int with_ht = tvk_strstart(p, "ht:", &p);
    const int ncpu = dsu_cpu_count();
    const char *rest;
    if (!strcmp(p, "*")) {
        for (int cpu = 0; cpu < ncpu; cpu++) {
            if (cpu_takeable(cpu, with_ht))
                cpu_put(set, cpu, remove);
        }
        return 0;
    }
    if (tvk_strstart(p, "numa", &rest)) {
        int node;
        const char *q = parse_cpu(rest, &node);
        if (!q || *q || !strncmp(rest, "last", 4))
            goto syntax;
        for (int cpu = 0; cpu < ncpu; cpu++) {
            if (cpu_takeable(cpu, with_ht) && dsu_cpu_get(cpu)->node == node)
                cpu_put(set, cpu, remove);
        }
        return 0;
    }
    int first, last;
    p = parse_cpu(p, &first);
    if (!p)
        goto syntax;
    if (!*p)
        return apply_single(set, first, remove, err, err_size, warn, warn_size);
    if (*p != '-')
        goto syntax;
    p = parse_cpu(p + 1, &last);
    if (!p || *p)
        goto syntax;
    if (last < first) {
        snprintf(err, err_size, "bad cpu range [%d:%d]", first, last);
        return -1;
    }
    if (last >= ncpu) {
        snprintf(err, err_size, "CPU %d is out of range", last);
        return -1;
    }
    for (int cpu = first; cpu <= last; cpu++) {
        if (cpu_takeable(cpu, with_ht))
            cpu_put(set, cpu, remove);
    }
    return 0;
syntax:
    snprintf(err, err_size, "invalid syntax: %s", text);
    return -1;
}

cpu_set_t *
cpu_get_core_list(const JSONValue *obj, const char *key)
{
    JSONValue *arr;
    if (json_get_array_opt(obj, key, &arr) < 0)
        json_fatal(obj);
    if (!arr)
        return nullptr;
    cpu_set_t *set = tvk_new<cpu_set_t>();
    if (!set)
        lte_stderr_printf(1, "Can't allocate memory for a cpu list\n");
    for (int i = 0; i < json_array_length(arr); i++) {
        JSONValue *item = json_array_get(arr, i);
        const char *text = json_get_string(item);
        int number = 0;
        if (!text && json_get_int_value(item, &number) < 0)
            json_error_fatal(item, "must be a string or an integer");
        char err[128], warn[128];
        if (cpu_core_list_apply(set, text, number, err, sizeof(err), warn, sizeof(warn)) < 0)
            json_error_fatal(item, "%s", err);
        if (warn[0])
            lte_stderr_printf(0, "%s\n", warn);
    }
    if (CPU_COUNT(set) == 0)
        json_error_fatal(arr, "empty cpu list");
    return set;
}

/* ---- Default set and profile ---- */

static int
smt_is_on(void)
{
    char *text = tvk_load_file(smt_control_path, nullptr, 64, 1);
    if (!text)
        return 0;
    const int on = !strcmp(text, "on") || !strcmp(text, "on\n");
    tvk_free(text);
    return on;
}

int
cpu_set_default_cores(const JSONValue *root, int mode)
{
    if (mode == CPU_DEFAULT_WARN_HT && dsu_cpu_online_count() != dsu_cpu_online_nht_count() &&
        smt_is_on())
        fprintf(stderr, "Warning, CPU hyperthreading is enabled, we do not recommend using it.\n");
    cpu_set_t *set = cpu_get_core_list(root, "cpu_core_list");
    if (!set) {
        set = tvk_new<cpu_set_t>();
        if (!set)
            lte_stderr_printf(1, "Can't allocate memory for a cpu list\n");
        dsu_cpu_set_all(set, mode == CPU_DEFAULT_WITH_HT);
    }
    CPU_AND(set, set, dsu_cpu_allowed_set());
    dsu_set_default_affinity(set, 1);
    const int n = CPU_COUNT(set);
    tvk_free(set);
    return n;
}

int
cpu_get_smp_profile(const JSONValue *root)
{
    return json_get_enum_opt_fatal(root, "smp_profile", CPU_SMP_AUTO, "low", CPU_SMP_LOW, "normal",
                                   CPU_SMP_NORMAL, "fast", CPU_SMP_FAST, "high", CPU_SMP_HIGH,
                                   "auto", CPU_SMP_AUTO, (const char *)nullptr);
}

int
cpu_smp_profile_resolve(int profile, int hw_class, int bogomips)
{
    if (profile != CPU_SMP_AUTO)
        return profile;
    if (hw_class == 7)
        return CPU_SMP_FAST;
    if (hw_class == 8)
        return CPU_SMP_HIGH;
    if (bogomips >= 1 && bogomips <= 999)
        return CPU_SMP_LOW;
    return CPU_SMP_NORMAL;
}

const char *
cpu_smp_profile_name(int profile)
{
    static const char *const names[] = {"low", "normal", "fast", "high", "auto"};
    return profile >= 0 && profile <= CPU_SMP_AUTO ? names[profile] : "?";
}

/* ---- Pool placement ---- */

void
cpu_pool_specs_init(CpuPoolSpecs *s, JSONValue *root, int kept_out)
{
    memset(s, 0, sizeof(*s));
    s->root = root;
    s->kept_out = kept_out;
}

CpuPoolSpec *
cpu_pool_spec_add(CpuPoolSpecs *s)
{
    void *arr = s->specs;
    if (tvk_array_grow(&arr, sizeof(CpuPoolSpec), &s->capacity, s->count + 1, 1) < 0)
        return nullptr;
    s->specs = static_cast<CpuPoolSpec *>(arr);
    CpuPoolSpec *spec = &s->specs[s->count++];
    memset(spec, 0, sizeof(*spec));
    return spec;
}

void
cpu_pool_name(char *buf, size_t size, int kind, int port, int index)
{
    const char *k = kind == CPU_POOL_DL ? "DL" : "UL";
    if (index >= 0)
        snprintf(buf, size, "%s#%02d.%02d", k, port, index);
    else
        snprintf(buf, size, "%s#%02d", k, port);
}

// The configured thread count of a description, 0 when none.
static int
spec_wanted(const CpuPoolSpecs *s, const CpuPoolSpec *spec)
{
    if (spec->fixed)
        return spec->demand;
    if (!spec->cfg)
        return 0;
    int n = 0;
    if (spec->suffix) {
        char key[96];
        snprintf(key, sizeof(key), "nb_threads_%s", spec->suffix);
        n = json_get_int_range_opt_fatal(spec->cfg, key, 1, DSU_THREAD_POOL_MAX, 0);
    }
    if (!n)
        n = json_get_int_range_opt_fatal(spec->cfg, "nb_threads", 1, DSU_THREAD_POOL_MAX, 0);
    (void)s;
    return n;
}

static cpu_set_t *
spec_core_list(const CpuPoolSpecs *s, const CpuPoolSpec *spec)
{
    if (!spec->cfg)
        return nullptr;
    cpu_set_t *set = nullptr;
    if (spec->suffix) {
        char key[96];
        snprintf(key, sizeof(key), "cpu_core_list_%s", spec->suffix);
        set = cpu_get_core_list(spec->cfg, key);
    }
    if (!set && spec->cfg != s->root)
        set = cpu_get_core_list(spec->cfg, "cpu_core_list");
    return set;
}

static struct bitmask *
spec_numa_mask(const CpuPoolSpec *spec)
{
    JSONValue *arr = nullptr;
    if (!spec->cfg)
        return nullptr;
    if (json_get_array_opt(spec->cfg, "cpu_numa_list", &arr) < 0)
        json_fatal(spec->cfg);
    if (!arr)
        return nullptr;
    struct bitmask *mask = numa_allocate_nodemask();
    const int nodes = dsu_numa_node_count();
    for (int i = 0; i < json_array_length(arr); i++)
        numa_bitmask_setbit(mask, (unsigned)json_get_array_int_range_fatal(arr, i, 0, nodes - 1));
    return mask;
}

static double
spec_remaining(const CpuPoolSpec *spec, int assigned)
{
    return (double)(spec->demand - assigned) * spec->weight / spec->demand;
}

void
cpu_pool_specs_assign(CpuPoolSpecs *s)
{
    const int n = s->count;
    cpu_set_t *usable = dsu_get_default_affinity();
    if (!usable) {
        usable = tvk_new<cpu_set_t>();
        if (!usable)
            lte_stderr_printf(1, "Can't allocate memory for a cpu list\n");
        CPU_OR(usable, usable, dsu_cpu_allowed_set());
    }
    uint64_t nodes_left = dsu_cpu_set_nodes(usable);
    int to_hand_out = CPU_COUNT(usable) - s->kept_out;

    int *wanted = tvk_new_array<int>((size_t)n + 1);
    int *assigned = tvk_new_array<int>((size_t)n + 1);
    int *order = tvk_new_array<int>((size_t)n + 1);
    uint8_t *handed = tvk_new_array<uint8_t>(CPU_SETSIZE);
    if (!wanted || !assigned || !order || !handed)
        lte_stderr_printf(1, "Can't allocate memory for the thread assignment\n");

    for (int i = 0; i < n; i++) {
        CpuPoolSpec *spec = &s->specs[i];
        wanted[i] = spec_wanted(s, spec);
        spec->cpu_set = spec_core_list(s, spec);
        spec->numa_mask = spec_numa_mask(spec);
        if (!spec->cpu_set && spec->nodes) {
            spec->cpu_set = dsu_cpu_set_from_nodes(spec->nodes);
            nodes_left &= ~spec->nodes;
        }
    }
    for (int i = 0; i < n; i++) {
        CpuPoolSpec *spec = &s->specs[i];
        if (!spec->cpu_set) {
            if (nodes_left && spec->node_fallback)
                spec->cpu_set = dsu_cpu_set_from_nodes(nodes_left);
            if (!spec->cpu_set) {
                spec->cpu_set = tvk_new<cpu_set_t>();
                if (!spec->cpu_set)
                    lte_stderr_printf(1, "Can't allocate memory for a cpu list\n");
                CPU_OR(spec->cpu_set, spec->cpu_set, usable);
            }
        }
        CPU_AND(spec->cpu_set, spec->cpu_set, usable);
    }

    // Candidates in order; a description leaves it when finished.
    int norder = 0;
    for (int i = 0; i < n; i++) {
        if (s->specs[i].demand > 0)
            order[norder++] = i;
    }
    while (to_hand_out > 0 && norder > 0) {
        int any_wanted = 0;
        for (int k = 0; k < norder; k++)
            any_wanted |= wanted[order[k]] > 0;
        int best_cpu = -1, best_k = -1;
        double best_score = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (!CPU_ISSET(cpu, usable) || handed[cpu])
                continue;
            double load = 0;
            for (int k = 0; k < norder; k++) {
                const int i = order[k];
                if (CPU_ISSET(cpu, s->specs[i].cpu_set))
                    load += spec_remaining(&s->specs[i], assigned[i]);
            }
            if (load <= 0)
                continue;
            for (int k = 0; k < norder; k++) {
                const int i = order[k];
                if (!CPU_ISSET(cpu, s->specs[i].cpu_set) || (any_wanted && !wanted[i]))
                    continue;
                const double score = spec_remaining(&s->specs[i], assigned[i]) / load;
                if (score > best_score ||
                    (score == best_score && assigned[i] < assigned[order[best_k]])) {
                    best_score = score;
                    best_cpu = cpu;
                    best_k = k;
                }
            }
        }
        if (best_k < 0)
            break;
        const int i = order[best_k];
        assigned[i]++;
        handed[best_cpu] = 1;
        to_hand_out--;
        memmove(&order[best_k], &order[best_k + 1], sizeof(int) * (size_t)(norder - best_k - 1));
        norder--;
        const int done =
                assigned[i] >= s->specs[i].demand || (wanted[i] && assigned[i] >= wanted[i]);
        if (!done)
            order[norder++] = i;
    }

    for (int i = 0; i < n; i++) {
        CpuPoolSpec *spec = &s->specs[i];
        int count = assigned[i];
        if (wanted[i] > count)
            count = wanted[i];
        if (count < 1)
            count = 1;
        spec->nb_threads = count;
        if (count > CPU_COUNT(spec->cpu_set))
            lte_stderr_printf(0, "Warning, too much threads for %s\n", spec->name);
    }
    tvk_free(handed);
    tvk_free(order);
    tvk_free(assigned);
    tvk_free(wanted);
    tvk_free(usable);
}

void
cpu_pool_params(DsuThreadPoolParams *params, const CpuPoolSpec *spec, int rt_variant)
{
    memset(params, 0, sizeof(*params));
    params->mode = DSU_POOL_MODE_RT_SPIN;
    params->nb_threads = spec->nb_threads;
    params->cpu_set = spec->cpu_set;
    params->numa_mask = spec->numa_mask;
    params->thread_flags = rt_variant ? 1 : 2;
    params->priority = 0;
    tvk_strcpy_bounded(params->name, sizeof(params->name), spec->name);
}

void
cpu_pool_specs_free(CpuPoolSpecs *s)
{
    for (int i = 0; i < s->count; i++) {
        tvk_free(s->specs[i].cpu_set);
        if (s->specs[i].numa_mask)
            numa_bitmask_free(s->specs[i].numa_mask);
    }
    tvk_free(s->specs);
    s->specs = nullptr;
    s->count = s->capacity = 0;
}
