/// Core and thread-count configuration: CPU sets and thread counts of the
/// worker pools from the configuration keys `cpu_core_list`, `nb_threads`
/// (also per pool: "cpu_core_list_%s", "nb_threads_%s" with a pool's key
/// suffix), `cpu_numa_list` and `smp_profile`.
///
/// Core lists are arrays whose items are CPU numbers or texts: after an
/// optional "!" (remove instead of add) and an optional "ht:" (also take
/// hyperthread siblings), "*" (every online CPU), "numa<n>" (the online CPUs
/// of node n), or a CPU number or "last", optionally followed by "-" and a
/// second one (a range). Start-up only, on the main thread.
#pragma once

#include "common/json.h"
#include "libcutils/job.h"

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

struct bitmask;

#ifdef __cplusplus
extern "C" {
#endif

/// CPU profiles (`smp_profile`).
enum {
    CPU_SMP_LOW = 0,
    CPU_SMP_NORMAL = 1,
    CPU_SMP_FAST = 2,
    CPU_SMP_HIGH = 3,
    CPU_SMP_AUTO = 4, ///< absent: resolved from the machine
};

/// Pool kinds of cpu_pool_name().
enum {
    CPU_POOL_DL = 0,
    CPU_POOL_UL = 1,
};

/// Modes of cpu_set_default_cores().
enum {
    CPU_DEFAULT_WARN_HT = 0, ///< warn when hyperthreading is on; siblings left out
    CPU_DEFAULT_QUIET = 1,   ///< no warning; siblings left out
    CPU_DEFAULT_WITH_HT = 2, ///< no warning; siblings included
};

/// Applies one core-list item (a text, or a CPU number with @p text null) to
/// @p set.
/// @param[out] err the error text on failure ("CPU %d is out of range",
///             "bad cpu range [%d:%d]", "invalid syntax: %s")
/// @param[out] warn a warning for a skipped or offline CPU named alone (not
///             added), else an empty text
/// @return 0, or -1 on a malformed item (the set may be partly changed)
int cpu_core_list_apply(cpu_set_t *set, const char *text, int number, char *err, size_t err_size,
                        char *warn, size_t warn_size);

/// Parses the core list at @p obj's member @p key. Every item is applied in
/// order; warnings are printed time-stamped on standard error. Errors are
/// configuration errors (file and line, exit status 10): a member that is not
/// an array, an item neither a string nor an integer, a malformed item, an
/// empty result ("empty cpu list").
/// @return a new set (tvk_free), or null when the key is absent
cpu_set_t *cpu_get_core_list(const JSONValue *obj, const char *key);

/// The default CPU set: the root's `cpu_core_list`, else every online CPU
/// (siblings only with CPU_DEFAULT_WITH_HT), ANDed with the allowed set and
/// applied to every registered thread. With CPU_DEFAULT_WARN_HT, warns on
/// standard error when siblings are online and the kernel reports SMT "on".
/// @return the number of CPUs of the set
int cpu_set_default_cores(const JSONValue *root, int mode);

/// `smp_profile` of the root: CPU_SMP_LOW to CPU_SMP_HIGH, CPU_SMP_AUTO when
/// absent or "auto"; another value is a configuration error (exit 10).
int cpu_get_smp_profile(const JSONValue *root);
/// Resolves CPU_SMP_AUTO: appliance class 7 "fast", 8 "high", otherwise
/// "low" for an average bogomips from 1 to 999, else "normal". Other
/// profiles are returned as they are.
int cpu_smp_profile_resolve(int profile, int hw_class, int bogomips);
/// "low", "normal", "fast", "high" or "auto".
const char *cpu_smp_profile_name(int profile);

/// The SMT control file read by cpu_set_default_cores() (tests point it at a
/// file of their own; null restores the system's).
void cpu_set_smt_control_path(const char *path);

/// One pool the engine wants (96 bytes).
typedef struct CpuPoolSpec {
    char name[32];             ///< pool name
    JSONValue *cfg;            ///< configuration object read for the pool, or null
    const char *suffix;        ///< key suffix of "nb_threads_%s", "cpu_core_list_%s", or null
    double weight;             ///< relative load of the pool
    int32_t demand;            ///< natural number of threads
    uint64_t nodes;            ///< NUMA nodes of the RF port it serves (bit n: node n)
    uint8_t fixed;             ///< the demand is also the configured count
    uint8_t node_fallback;     ///< without a set, take the CPUs of the nodes left
    int32_t nb_threads;        ///< result: thread count
    cpu_set_t *cpu_set;        ///< result: the CPUs it may use (owned)
    struct bitmask *numa_mask; ///< result: memory nodes, or null (owned)
} CpuPoolSpec;

/// The pools of one assignment.
typedef struct CpuPoolSpecs {
    CpuPoolSpec *specs; ///< descriptions
    int count;          ///< descriptions in use
    int capacity;       ///< descriptions allocated
    int kept_out;       ///< CPUs kept out of the assignment
    JSONValue *root;    ///< root configuration object
} CpuPoolSpecs;

void cpu_pool_specs_init(CpuPoolSpecs *s, JSONValue *root, int kept_out);
/// A new zeroed description, valid until the next add. @return it, or null
/// when out of memory.
CpuPoolSpec *cpu_pool_spec_add(CpuPoolSpecs *s);
/// "%s#%02d" (kind "DL" or "UL", port), or "%s#%02d.%02d" with @p index >= 0.
void cpu_pool_name(char *buf, size_t size, int kind, int port, int index);
/// Fills every description's thread count, CPU set and NUMA mask. Reads the
/// configuration (errors exit with status 10).
void cpu_pool_specs_assign(CpuPoolSpecs *s);
/// Pool parameters of a description: real time with the futex spin lock,
/// its count, set, mask and name; thread flags 1 with @p rt_variant, else 2.
/// The set and mask point into the description.
void cpu_pool_params(DsuThreadPoolParams *params, const CpuPoolSpec *spec, int rt_variant);
/// Frees every description's set and mask, and the array.
void cpu_pool_specs_free(CpuPoolSpecs *s);

#ifdef __cplusplus
}
#endif
