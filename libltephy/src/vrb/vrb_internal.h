// The LDPC accelerator client's records, shared by the client and its
// statistics (private).
#pragma once

#include "libcutils/list.h"
#include "libcutils/msg_list.h"
#include "libcutils/thread.h"
#include "libltephy/vrb.h"

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

/// Pool groups, in this order.
enum {
    VRB_GROUP_OPS = 0,
    VRB_GROUP_IN = 1,
    VRB_GROUP_OUT = 2,
    VRB_GROUP_HARQ_IN = 3,
    VRB_GROUP_HARQ_OUT = 4,
};

enum {
    VRB_SEG_BYTES = 25344, ///< most soft bits appended to one input segment
    VRB_NAME_SIZE = 26,    ///< pool name buffer
};

struct VrbClient;

/// Pools of one kind. The array has a fixed size so that a growth never
/// moves it under readers; a pool is stored before `count` covers it.
struct VrbPoolGroup {
    struct rte_mempool *pools[VRB_MAX_POOLS];
    int32_t count;    ///< pools in use; release store, acquire load
    int32_t capacity; ///< VRB_MAX_POOLS
    char name[VRB_NAME_SIZE];
    uint16_t data_room; ///< mbuf groups: data room of every pool
    VrbClient *owner;
};

struct VrbClient {
    const char *driver_name;
    uint8_t dev_id;
    VrbPoolGroup groups[VRB_GROUPS];
    int32_t timeouts;       ///< atomic
    int32_t timeouts_freed; ///< atomic
    int32_t growing;        ///< atomic: a pool growth runs
    int32_t quarantined;    ///< atomic: operations held back after a time-out
    int32_t burst;
    int32_t pool_size;
    uint32_t timeout_ns;
    int32_t allocated[VRB_GROUPS]; ///< atomic each
    VrbAllocStats stats_total[VRB_GROUPS];
    VrbAllocStats stats_interval[VRB_GROUPS];
    pthread_mutex_t stats_lock;
    DsuMsgList *msg_list;
    DsuThread *poller;
    VrbOps ops_table;
    VrbLogFn *log_cb;
    void *log_opaque;
};

/// The process-wide client, or null.
VrbClient *vrb_client(void);

/// Logs through the client's callback, or prints "[VRB] ..." on stdout.
void vrb_log(VrbClient *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// Poller side of the statistics: one sample of every counter when the
/// lock is free.
void vrb_stats_sample(VrbClient *c);
