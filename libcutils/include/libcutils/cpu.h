/// Processor features and topology.
///
/// The feature mask tells which instruction sets may be used: the launcher
/// picks the program build from it, the physical layer refuses a processor
/// that is too old and the ciphering code uses AES instructions when present.
///
/// The CPU table, read once at start-up from /proc/cpuinfo, the process's
/// affinity and libnuma, tells which logical CPUs exist, which are online and
/// usable, which are hyperthread siblings and on which NUMA node each lies.
/// CPU sets are the C library's 1024-bit cpu_set_t; sets returned by these
/// functions are new blocks that the caller frees with tvk_free(). Node masks
/// are libnuma's (struct bitmask).
#pragma once

#include <sched.h>
#include <stdio.h>
#include <stddef.h>
#include <stdint.h>

struct bitmask;

#ifdef __cplusplus
extern "C" {
#endif

/// Bits of the processor feature mask.
enum {
    TVK_CPU_SSE = 0x1,
    TVK_CPU_SSE2 = 0x2,
    TVK_CPU_SSE3 = 0x4,
    TVK_CPU_SSSE3 = 0x8,
    TVK_CPU_SSE4_1 = 0x10,
    TVK_CPU_SSE4_2 = 0x20,
    TVK_CPU_AES = 0x40,
    TVK_CPU_AVX = 0x80, ///< with YMM state saved by the operating system
    TVK_CPU_PCLMULQDQ = 0x100,
    TVK_CPU_FMA = 0x200,  ///< only with AVX
    TVK_CPU_AVX2 = 0x400, ///< only with AVX
    TVK_CPU_F16C = 0x800, ///< only with AVX
    TVK_CPU_BMI2 = 0x1000,
    TVK_CPU_AVX512 = 0x2000, ///< F, DQ, CD, BW and VL with ZMM state saved
    TVK_CPU_INVARIANT_TSC = 0x100000,
};

/// Features the AVX2 build of the program needs: AVX, PCLMULQDQ, FMA, AVX2, F16C.
#define TVK_CPU_AVX2_BUILD_MASK 0xF80u

/// The raw CPUID and XGETBV words the feature mask is made from.
typedef struct TvkCpuid {
    uint32_t max_leaf;     ///< leaf 0 EAX: highest standard leaf
    uint32_t leaf1_ecx;    ///< leaf 1 ECX
    uint32_t leaf1_edx;    ///< leaf 1 EDX
    uint32_t leaf7_ebx;    ///< leaf 7 sub-leaf 0 EBX
    uint32_t max_ext_leaf; ///< leaf 0x80000000 EAX: highest extended leaf
    uint32_t ext7_edx;     ///< leaf 0x80000007 EDX
    uint64_t xcr0;         ///< XCR0, as XGETBV reads it
} TvkCpuid;

/// Decodes CPUID words into the feature mask. Words of leaves above the
/// highest leaf, and XCR0 without OSXSAVE, are ignored.
uint32_t tvk_cpu_flags_from_cpuid(const TvkCpuid *id);

/// Reads this processor's CPUID words.
/// @param[out] id filled with the words tvk_cpu_flags_from_cpuid() uses
void tvk_cpuid_read(TvkCpuid *id);

/// The feature mask of this processor. Callers cache it. Any thread.
uint32_t tvk_get_cpu_flags(void);

/* ---- CPU and NUMA topology ---- */

enum {
    DSU_CPU_MAX = 512, ///< logical CPUs in the table
    SMP_NUMA_MAX = 32, ///< NUMA nodes in the node table
};

/// States of a CPU in the table.
enum {
    DSU_CPU_ONLINE = 0,  ///< online and usable
    DSU_CPU_SKIPPED = 1, ///< online but outside the process's affinity
    DSU_CPU_OFFLINE = 2,
};

/// One logical CPU.
typedef struct DsuCpu {
    int16_t package;  ///< physical package id
    int16_t core;     ///< core id inside the package
    int16_t node;     ///< NUMA node, -1 when unknown
    int32_t bogomips; ///< integer part of the kernel's BogoMIPS figure
    int32_t state;    ///< DSU_CPU_ONLINE, DSU_CPU_SKIPPED or DSU_CPU_OFFLINE
    uint8_t ht;       ///< 1 when an earlier CPU has the same package and core id
} DsuCpu;

/// One NUMA node.
typedef struct DsuNumaNode {
    uint8_t present;       ///< a usable CPU lies on it
    uint8_t mem_allowed;   ///< in the process's allowed memory nodes
    uint16_t mem_users;    ///< threads whose heap interleaves over it
    uint16_t thread_users; ///< registered threads on it (filled by dsu_numa_report)
} DsuNumaNode;

/// Where the discovery takes its facts. Every null member means the real
/// system: /proc/cpuinfo, the calling thread's affinity, libnuma, get_nprocs.
typedef struct DsuNumaSource {
    const char *cpuinfo_path;  ///< /proc/cpuinfo format
    const cpu_set_t *affinity; ///< the allowed set
    /// Node of @p cpu, -1 when unknown. Optional.
    int (*node_of_cpu)(void *opaque, int cpu);
    /// 1 when memory may be allocated on @p node. Optional.
    int (*mem_allowed)(void *opaque, int node);
    int nprocs;   ///< CPU count of the fallback; 0: get_nprocs()
    void *opaque; ///< first argument of the callbacks
} DsuNumaSource;

/// Builds the CPU and node tables from the real system; runs once (later
/// calls return at once). Prints its findings when @p verbose. Ends the
/// process with status 1 on more than 512 CPUs; aborts when the affinity
/// cannot be read. Called by dsu_init() on the main thread.
void dsu_numa_init(int verbose);

/// Forgets the tables and builds them again from @p src (null: the real
/// system). For tests and tools that inject a topology; only while no other
/// thread reads the tables.
void dsu_numa_load(const DsuNumaSource *src, int verbose);

/// Counters of the table.
int dsu_numa_node_count(void);      ///< highest node of a usable CPU + 1
int dsu_cpu_count(void);            ///< table entries
int dsu_cpu_online_count(void);     ///< online and usable CPUs
int dsu_cpu_online_nht_count(void); ///< of those, the non-siblings
int dsu_cpu_online_nht_last(void);  ///< index of the last of those, -1 when none

/// The record of @p cpu, or null outside the table.
const DsuCpu *dsu_cpu_get(int cpu);
/// The record of @p node, or null outside 0 .. SMP_NUMA_MAX − 1.
const DsuNumaNode *dsu_numa_node_get(int node);
/// The allowed set: the main thread's affinity when the discovery ran.
const cpu_set_t *dsu_cpu_allowed_set(void);

/// @return 1 when @p cpu cannot be used, with "Warning, CPU %d is skipped"
/// or "Warning, CPU %d is offline" written into @p msg (of @p size bytes);
/// 0 for an online CPU. A CPU outside the table counts as offline.
int dsu_cpu_check(int cpu, char *msg, size_t size);

/// Every online CPU; hyperthread siblings only with @p with_ht.
/// @param[out] set the result
void dsu_cpu_set_all(cpu_set_t *set, int with_ht);
/// The online, non-sibling CPUs of the nodes of @p nodes (bit n: node n).
/// @return a new set, or null for an empty bitmask or out of memory.
cpu_set_t *dsu_cpu_set_from_nodes(uint64_t nodes);
/// @return the bitmask of the nodes of the CPUs of @p set.
uint64_t dsu_cpu_set_nodes(const cpu_set_t *set);
/// Sets in @p mask the node of every online CPU of @p set.
void dsu_cpu_set_to_nodemask(const cpu_set_t *set, struct bitmask *mask);
/// @return the average bogomips over the CPUs of @p set (null: the allowed
/// set) that report a value; 0 when none does.
int dsu_cpu_set_bogomips(const cpu_set_t *set);

/// Kinds of dsu_cpu_map_text().
enum {
    DSU_CPU_MAP_RULER = 0, ///< the digit i mod 10 at every fourth CPU i, "-" elsewhere
    DSU_CPU_MAP_SET = 1,   ///< "X" in the set, "-" skipped, "~" offline, "." otherwise
    DSU_CPU_MAP_NODES = 2, ///< "#" per CPU with each node's number centred over its group
};

/// One character per CPU from 0 up to the highest CPU of @p set (may be null)
/// or the last online non-sibling CPU, whichever is higher, with a blank
/// between CPUs of different NUMA nodes.
/// @return a new text (tvk_free), or null when out of memory.
char *dsu_cpu_map_text(int kind, const cpu_set_t *set);

/// The calling thread's memory node set, applied as its interleave policy:
/// the NUMA mask of its thread record, else the nodes of its CPU set (or of
/// the default set), less the nodes without allowed memory; the thread counts
/// as a memory user of each. When none remains, every node with allowed
/// memory (with a message). @return a new libnuma mask, freed by
/// dsu_thread_nodemask_release().
struct bitmask *dsu_thread_nodemask(void);
/// Gives back the memory-user counts of @p mask and frees it; null is ignored.
void dsu_thread_nodemask_release(struct bitmask *mask);

/// Recounts the registered threads on each node and prints the node report
/// on standard output.
void dsu_numa_report(void);
/// The same report written to @p f.
void dsu_numa_fprint(FILE *f);

#ifdef __cplusplus
}
#endif
