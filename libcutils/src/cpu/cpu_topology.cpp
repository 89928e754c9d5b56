#include "alloc/alloc_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cpu.h"
#include "libcutils/thread.h"

#include <ctype.h>
#include <numa.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sysinfo.h>

static DsuCpu cpus[DSU_CPU_MAX];
static int cpu_count;
static int cpu_online;
static int cpu_online_nht;
static int cpu_nht_last = -1;
static int bogomips_avg;
static DsuNumaNode numa_nodes[SMP_NUMA_MAX];
static int numa_node_count;
static cpu_set_t allowed_set;
// Guards the memory-user counts, which threads change as they start and end.
static pthread_mutex_t numa_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- Default sources: the real system ---- */

static int
system_node_of_cpu(void *, int cpu)
{
    if (numa_available() < 0)
        return 0;
    return numa_node_of_cpu(cpu);
}

static int
system_mem_allowed(void *, int node)
{
    if (numa_available() < 0)
        return node == 0;
    struct bitmask *m = numa_get_mems_allowed();
    if (!m)
        return node == 0;
    int r = numa_bitmask_isbitset(m, (unsigned)node);
    numa_bitmask_free(m);
    return r;
}

/* ---- /proc/cpuinfo ---- */

// "<key> [blanks] : <number>", the key matched without regard to case.
static bool
cpuinfo_field(const char *line, const char *key, long *value)
{
    size_t n = strlen(key);
    if (strncasecmp(line, key, n) != 0)
        return false;
    const char *p = line + n;
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != ':')
        return false;
    p++;
    while (*p == ' ' || *p == '\t')
        p++;
    char *end;
    long v = strtol(p, &end, 0);
    if (end == p)
        return false;
    *value = v;
    return true;
}

struct CpuinfoBlock {
    bool have_proc, have_phys, have_core;
    long proc, phys, core, bogomips;
};

// Result of closing a block: go on, or the file is inconsistent.
enum {
    BLOCK_OK,
    BLOCK_INCONSISTENT
};

static int
cpuinfo_block_end(CpuinfoBlock *b, int verbose)
{
    CpuinfoBlock blk = *b;
    *b = CpuinfoBlock{};
    if (!blk.have_proc || blk.have_phys != blk.have_core)
        return BLOCK_OK;
    if (!blk.have_phys) {
        blk.phys = 0;
        blk.core = blk.proc;
    }
    if (blk.proc >= DSU_CPU_MAX) {
        fputs("Two many processors found\n", stderr);
        exit(1);
    }
    if (blk.proc < cpu_count) {
        fputs("Warning, non consistent /proc/cpuinfo\n", stderr);
        return BLOCK_INCONSISTENT;
    }
    for (int i = cpu_count; i < blk.proc; i++) {
        cpus[i] = DsuCpu{-1, -1, -1, 0, DSU_CPU_OFFLINE, 0};
        if (verbose)
            printf("Core %d: offline\n", i);
    }
    int p = (int)blk.proc;
    DsuCpu *c = &cpus[p];
    *c = DsuCpu{(int16_t)blk.phys, (int16_t)blk.core, -1, (int32_t)blk.bogomips, DSU_CPU_ONLINE, 0};
    for (int j = 0; j < p; j++) {
        if (cpus[j].state != DSU_CPU_OFFLINE && cpus[j].package == c->package &&
            cpus[j].core == c->core) {
            c->ht = 1;
            break;
        }
    }
    cpu_count = p + 1;
    if (verbose)
        printf("Core %d: id=%d phy=%d ht=%d bm=%d\n", p, c->core, c->package, c->ht, c->bogomips);
    return BLOCK_OK;
}

// @return false when the file gave nothing usable.
static bool
cpuinfo_read(const char *path, int verbose)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    char line[1024];
    CpuinfoBlock b{};
    bool ok = true;
    while (fgets(line, sizeof(line), f)) {
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\n' || *p == '\0' || *p == '\r') {
            if (cpuinfo_block_end(&b, verbose) == BLOCK_INCONSISTENT) {
                ok = false;
                break;
            }
            continue;
        }
        long v;
        if (cpuinfo_field(line, "processor", &v)) {
            b.have_proc = true;
            b.proc = v;
        } else if (cpuinfo_field(line, "physical id", &v)) {
            b.have_phys = true;
            b.phys = v;
        } else if (cpuinfo_field(line, "core id", &v)) {
            b.have_core = true;
            b.core = v;
        } else if (cpuinfo_field(line, "bogomips", &v)) {
            b.bogomips = v;
        }
    }
    // A last block without a trailing empty line.
    if (ok && cpuinfo_block_end(&b, verbose) == BLOCK_INCONSISTENT)
        ok = false;
    fclose(f);
    return ok && cpu_count > 0;
}

/* ---- Discovery ---- */

static void
numa_reset(void)
{
    memset(cpus, 0, sizeof(cpus));
    cpu_count = 0;
    cpu_online = 0;
    cpu_online_nht = 0;
    cpu_nht_last = -1;
    bogomips_avg = 0;
    memset(numa_nodes, 0, sizeof(numa_nodes));
    numa_node_count = 0;
    CPU_ZERO(&allowed_set);
}

static void
numa_build(const DsuNumaSource *src, int verbose)
{
    DsuNumaSource sys{};
    if (!src)
        src = &sys;
    if (!cpuinfo_read(src->cpuinfo_path ? src->cpuinfo_path : "/proc/cpuinfo", verbose)) {
        int n = src->nprocs > 0 ? src->nprocs : get_nprocs();
        if (n > DSU_CPU_MAX)
            n = DSU_CPU_MAX;
        if (n < 1)
            n = 1;
        memset(cpus, 0, sizeof(cpus));
        for (int i = 0; i < n; i++)
            cpus[i] = DsuCpu{0, (int16_t)i, -1, 0, DSU_CPU_ONLINE, 0};
        cpu_count = n;
    }

    if (src->affinity) {
        allowed_set = *src->affinity;
    } else if (sched_getaffinity(0, sizeof(allowed_set), &allowed_set) != 0) {
        perror("sched_getaffinity");
        abort();
    }
    int64_t bogo_sum = 0;
    for (int i = 0; i < cpu_count; i++) {
        DsuCpu *c = &cpus[i];
        if (c->state == DSU_CPU_OFFLINE)
            continue;
        if (!CPU_ISSET(i, &allowed_set)) {
            c->state = DSU_CPU_SKIPPED;
            if (verbose)
                printf("Core %d: %d/%d skipped by default affinity\n", i, c->package, c->core);
            continue;
        }
        cpu_online++;
        bogo_sum += c->bogomips;
        if (!c->ht) {
            cpu_online_nht++;
            cpu_nht_last = i;
        }
    }
    bogomips_avg = cpu_online ? (int)(bogo_sum / cpu_online) : 0;

    int (*node_of)(void *, int) = src->node_of_cpu ? src->node_of_cpu : system_node_of_cpu;
    int (*mem_ok)(void *, int) = src->mem_allowed ? src->mem_allowed : system_mem_allowed;
    for (int i = 0; i < cpu_count; i++) {
        DsuCpu *c = &cpus[i];
        int numa_node = node_of(src->opaque, i);
        TVK_ASSERT(numa_node < SMP_NUMA_MAX);
        // Without NUMA information the memory of a usable CPU is on node 0.
        if (numa_node < 0 && c->state != DSU_CPU_OFFLINE)
            numa_node = 0;
        c->node = (int16_t)numa_node;
        if (c->state != DSU_CPU_ONLINE || numa_node < 0)
            continue;
        DsuNumaNode *n = &numa_nodes[numa_node];
        if (!n->present) {
            n->present = 1;
            n->mem_allowed = mem_ok(src->opaque, numa_node) ? 1 : 0;
        }
        if (numa_node + 1 > numa_node_count)
            numa_node_count = numa_node + 1;
    }

    if (verbose) {
        printf("Max:        %d\n", cpu_count);
        printf("Online:     %d\n", cpu_online);
        printf("Online NHT: %d\n", cpu_online_nht);
        printf("NHT last:   %d\n", cpu_nht_last);
        printf("Bogomips:   %d\n", bogomips_avg);
    }
}

void
dsu_numa_init(int verbose)
{
    if (cpu_count > 0)
        return;
    numa_build(nullptr, verbose);
}

void
dsu_numa_load(const DsuNumaSource *src, int verbose)
{
    numa_reset();
    numa_build(src, verbose);
}

int
dsu_numa_node_count(void)
{
    return numa_node_count;
}

int
dsu_cpu_count(void)
{
    return cpu_count;
}

int
dsu_cpu_online_count(void)
{
    return cpu_online;
}

int
dsu_cpu_online_nht_count(void)
{
    return cpu_online_nht;
}

int
dsu_cpu_online_nht_last(void)
{
    return cpu_nht_last;
}

const DsuCpu *
dsu_cpu_get(int cpu)
{
    return cpu >= 0 && cpu < cpu_count ? &cpus[cpu] : nullptr;
}

const DsuNumaNode *
dsu_numa_node_get(int node)
{
    return node >= 0 && node < SMP_NUMA_MAX ? &numa_nodes[node] : nullptr;
}

const cpu_set_t *
dsu_cpu_allowed_set(void)
{
    return &allowed_set;
}

/* ---- CPU sets ---- */

static int
cpu_state(int cpu)
{
    return cpu >= 0 && cpu < cpu_count ? cpus[cpu].state : DSU_CPU_OFFLINE;
}

int
dsu_cpu_check(int cpu, char *msg, size_t size)
{
    int st = cpu_state(cpu);
    if (st == DSU_CPU_ONLINE)
        return 0;
    if (msg && size)
        snprintf(msg, size,
                 st == DSU_CPU_SKIPPED ? "Warning, CPU %d is skipped"
                                       : "Warning, CPU %d is offline",
                 cpu);
    return 1;
}

void
dsu_cpu_set_all(cpu_set_t *set, int with_ht)
{
    CPU_ZERO(set);
    for (int i = 0; i < cpu_count; i++)
        if (cpus[i].state == DSU_CPU_ONLINE && (with_ht || !cpus[i].ht))
            CPU_SET(i, set);
}

cpu_set_t *
dsu_cpu_set_from_nodes(uint64_t nodes)
{
    if (!nodes)
        return nullptr;
    cpu_set_t *set = tvk_new<cpu_set_t>();
    if (!set)
        return nullptr;
    for (int i = 0; i < cpu_count; i++) {
        const DsuCpu *c = &cpus[i];
        if (c->state == DSU_CPU_ONLINE && !c->ht && c->node >= 0 && c->node < 64 &&
            (nodes >> c->node & 1))
            CPU_SET(i, set);
    }
    return set;
}

uint64_t
dsu_cpu_set_nodes(const cpu_set_t *set)
{
    uint64_t m = 0;
    for (int i = 0; i < cpu_count; i++)
        if (CPU_ISSET(i, set) && cpus[i].node >= 0 && cpus[i].node < 64)
            m |= (uint64_t)1 << cpus[i].node;
    return m;
}

void
dsu_cpu_set_to_nodemask(const cpu_set_t *set, struct bitmask *mask)
{
    for (int i = 0; i < cpu_count; i++)
        if (CPU_ISSET(i, set) && cpus[i].state == DSU_CPU_ONLINE && cpus[i].node >= 0)
            numa_bitmask_setbit(mask, (unsigned)cpus[i].node);
}

int
dsu_cpu_set_bogomips(const cpu_set_t *set)
{
    if (!set)
        set = &allowed_set;
    int64_t sum = 0;
    int n = 0;
    for (int i = 0; i < cpu_count; i++) {
        if (CPU_ISSET(i, set) && cpus[i].bogomips > 0) {
            sum += cpus[i].bogomips;
            n++;
        }
    }
    return n ? (int)(sum / n) : 0;
}

// Node of a CPU for the maps. An offline CPU, whose node the system no
// longer reports, stays in its neighbour's group.
static int
map_node(int cpu)
{
    for (int i = cpu < cpu_count ? cpu : cpu_count - 1; i >= 0; i--)
        if (cpus[i].node >= 0)
            return cpus[i].node;
    return 0;
}

char *
dsu_cpu_map_text(int kind, const cpu_set_t *set)
{
    int last = cpu_nht_last;
    if (set) {
        for (int i = CPU_SETSIZE - 1; i > last; i--) {
            if (CPU_ISSET(i, set)) {
                last = i;
                break;
            }
        }
    }
    char *out = static_cast<char *>(tvk_malloc((size_t)(last + 1) * 2 + 1));
    if (!out)
        return nullptr;
    size_t o = 0;
    int group_start = 0; // output position of the current node group
    int group_cpu = 0;   // first CPU of the current node group
    for (int i = 0; i <= last + 1; i++) {
        bool end = i == last + 1;
        if (i > 0 && (end || map_node(i) != map_node(i - 1))) {
            if (kind == DSU_CPU_MAP_NODES) {
                // The node's number centred over its group, cut to its width.
                int w = i - group_cpu;
                char label[16];
                int l = snprintf(label, sizeof(label), " %d ", map_node(i - 1));
                if (l > w)
                    l = w;
                memcpy(out + group_start + (w - l) / 2, label, (size_t)l);
            }
            if (end)
                break;
            out[o++] = ' ';
            group_start = (int)o;
            group_cpu = i;
        }
        char ch;
        switch (kind) {
        case DSU_CPU_MAP_RULER:
            ch = i % 4 == 0 ? (char)('0' + i % 10) : '-';
            break;
        case DSU_CPU_MAP_SET:
            if (set && CPU_ISSET(i, set))
                ch = 'X';
            else if (cpu_state(i) == DSU_CPU_SKIPPED)
                ch = '-';
            else if (cpu_state(i) == DSU_CPU_OFFLINE)
                ch = '~';
            else
                ch = '.';
            break;
        default:
            ch = '#';
            break;
        }
        out[o++] = ch;
    }
    out[o] = '\0';
    return out;
}

/* ---- Thread memory nodes ---- */

static struct bitmask *
nodemask_alloc(void)
{
    int bits = numa_max_possible_node() + 1;
    return numa_bitmask_alloc((unsigned)(bits > SMP_NUMA_MAX ? bits : SMP_NUMA_MAX));
}

struct bitmask *
dsu_thread_nodemask(void)
{
    DsuThread *t = dsu_thread_self();
    struct bitmask *mask = nodemask_alloc();
    if (!mask)
        return nullptr;
    if (t && t->attr.numa_mask) {
        copy_bitmask_to_bitmask(t->attr.numa_mask, mask);
    } else {
        // No allocation here: the process heap calls this while it binds
        // the thread.
        cpu_set_t set;
        if (dsu_thread_affinity_read(&set))
            dsu_cpu_set_to_nodemask(&set, mask);
    }
    for (int n = 0; n < SMP_NUMA_MAX; n++)
        if (numa_bitmask_isbitset(mask, (unsigned)n) && !numa_nodes[n].mem_allowed)
            numa_bitmask_clearbit(mask, (unsigned)n);
    // Nodes beyond the table have no usable CPU.
    for (unsigned n = SMP_NUMA_MAX; n < mask->size; n++)
        numa_bitmask_clearbit(mask, n);
    if (numa_bitmask_weight(mask) == 0) {
        printf("Thread %s has no memory numa node associated, use default (%p)\n",
               t ? t->attr.name : "?", t ? (void *)t->attr.numa_mask : nullptr);
        for (int n = 0; n < SMP_NUMA_MAX; n++)
            if (numa_nodes[n].mem_allowed)
                numa_bitmask_setbit(mask, (unsigned)n);
    }
    pthread_mutex_lock(&numa_lock);
    for (int n = 0; n < SMP_NUMA_MAX; n++)
        if (numa_bitmask_isbitset(mask, (unsigned)n))
            numa_nodes[n].mem_users++;
    pthread_mutex_unlock(&numa_lock);

    // The policy only names nodes the kernel lets this process use (an
    // injected topology may describe others).
    if (numa_available() >= 0 && numa_bitmask_weight(mask) > 0) {
        struct bitmask *real = numa_get_mems_allowed();
        bool ok = real != nullptr;
        for (int n = 0; ok && n < SMP_NUMA_MAX; n++)
            if (numa_bitmask_isbitset(mask, (unsigned)n) &&
                !numa_bitmask_isbitset(real, (unsigned)n))
                ok = false;
        if (real)
            numa_bitmask_free(real);
        if (ok)
            numa_set_interleave_mask(mask);
    }
    return mask;
}

void
dsu_thread_nodemask_release(struct bitmask *mask)
{
    if (!mask)
        return;
    pthread_mutex_lock(&numa_lock);
    for (int n = 0; n < SMP_NUMA_MAX; n++)
        if (numa_bitmask_isbitset(mask, (unsigned)n) && numa_nodes[n].mem_users > 0)
            numa_nodes[n].mem_users--;
    pthread_mutex_unlock(&numa_lock);
    numa_bitmask_free(mask);
}

/* ---- Report ---- */

struct ReportCtx {
    const cpu_set_t *default_set;
};

static int
report_count_thread(DsuThread *, DsuThreadAttr *attr, void *opaque)
{
    const ReportCtx *ctx = static_cast<const ReportCtx *>(opaque);
    uint32_t seen = 0;
    if (attr->numa_mask) {
        for (int n = 0; n < SMP_NUMA_MAX; n++)
            if (numa_bitmask_isbitset(attr->numa_mask, (unsigned)n))
                seen |= 1u << n;
    } else {
        const cpu_set_t *set = attr->cpu_set ? attr->cpu_set : ctx->default_set;
        if (set)
            for (int i = 0; i < cpu_count; i++)
                if (CPU_ISSET(i, set) && cpus[i].state == DSU_CPU_ONLINE && cpus[i].node >= 0)
                    seen |= 1u << cpus[i].node;
    }
    for (int n = 0; n < SMP_NUMA_MAX; n++)
        if (seen >> n & 1)
            numa_nodes[n].thread_users++;
    return 0;
}

void
dsu_numa_fprint(FILE *f)
{
    for (auto &n : numa_nodes)
        n.thread_users = 0;
    ReportCtx ctx{dsu_get_default_affinity()};
    dsu_thread_foreach(report_count_thread, &ctx);
    tvk_free(const_cast<cpu_set_t *>(ctx.default_set));
    fprintf(f, "Numa nodes\n");
    for (int n = 0; n < numa_node_count; n++) {
        fprintf(f, "  Node %d\n", n);
        fprintf(f, "    Used: %d\n", numa_nodes[n].thread_users);
        if (numa_nodes[n].mem_users)
            fprintf(f, "    Mem:  %d\n", numa_nodes[n].mem_users);
    }
}

void
dsu_numa_report(void)
{
    dsu_numa_fprint(stdout);
}
