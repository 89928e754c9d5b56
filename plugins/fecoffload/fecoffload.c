/* fecoffload: drives an LDPC-decoder accelerator (a DPDK bbdev device such as
 * Intel vRAN Boost) for the base station. The accelerator client loads this
 * library with dlopen, calls fecoffload_init and from then on reaches DPDK
 * only through the fourteen operations of the table it was given, so that
 * the base station itself links no DPDK library and takes none of its
 * compile flags.
 *
 * The table holds DPDK functions themselves, callable copies of DPDK's
 * inline header functions (ordinary functions whose body is DPDK's inline),
 * and two operations of our own: the device start-up and an append that
 * works on the first segment of an mbuf. The library keeps no state beyond
 * what DPDK keeps. */
#include <errno.h>
#include <rte_bbdev.h>
#include <rte_bbdev_op.h>
#include <rte_config.h>
#include <rte_eal.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_version.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* ---- The operations table, in the order the client expects ---- */

typedef int VrbStartFn(const char *pci_arg, const char *token_arg, const char **driver_name,
                       uint8_t *dev_id);
typedef int VrbDevCloseFn(uint16_t dev_id);
typedef int VrbThreadRegisterFn(void);
typedef int VrbMbufAllocBulkFn(struct rte_mempool *pool, struct rte_mbuf **mbufs, unsigned count);
typedef struct rte_mbuf *VrbMbufAllocFn(struct rte_mempool *pool);
typedef void VrbMbufFreeBulkFn(struct rte_mbuf **mbufs, unsigned int count);
typedef int VrbDecOpAllocBulkFn(struct rte_mempool *pool, struct rte_bbdev_dec_op **ops,
                                unsigned int num_ops);
typedef void VrbDecOpFreeBulkFn(struct rte_bbdev_dec_op **ops, unsigned int num_ops);
typedef char *VrbMbufAppendFn(struct rte_mbuf *m, uint16_t len);
typedef struct rte_mempool *VrbOpPoolCreateFn(const char *name, enum rte_bbdev_op_type type,
                                              unsigned int num_elements, unsigned int cache_size,
                                              int socket_id);
typedef struct rte_mempool *VrbMbufPoolCreateFn(const char *name, unsigned int n,
                                                unsigned int cache_size, uint16_t priv_size,
                                                uint16_t data_room_size, int socket_id);
typedef void VrbMempoolFreeFn(struct rte_mempool *mp);
typedef uint16_t VrbLdpcDecBurstFn(uint16_t dev_id, uint16_t queue_id,
                                   struct rte_bbdev_dec_op **ops, uint16_t num_ops);

typedef struct VrbOps {
    VrbStartFn *populate_active_device_and_start;      /* 0: EAL and the first LDPC device */
    VrbDevCloseFn *rte_bbdev_close;                    /* 1 */
    VrbThreadRegisterFn *rte_thread_register;          /* 2: for the client's poller thread */
    VrbMbufAllocBulkFn *rte_pktmbuf_alloc_bulk;        /* 3: callable copy */
    VrbMbufAllocFn *rte_pktmbuf_alloc;                 /* 4: callable copy */
    VrbMbufFreeBulkFn *rte_pktmbuf_free_bulk;          /* 5 */
    VrbDecOpAllocBulkFn *rte_bbdev_dec_op_alloc_bulk;  /* 6: callable copy */
    VrbDecOpFreeBulkFn *rte_bbdev_dec_op_free_bulk;    /* 7: callable copy */
    VrbMbufAppendFn *rte_pktmbuf_append_current;       /* 8: append to the first segment */
    VrbOpPoolCreateFn *rte_bbdev_op_pool_create;       /* 9 */
    VrbMbufPoolCreateFn *rte_pktmbuf_pool_create;      /* 10 */
    VrbMempoolFreeFn *rte_mempool_free;                /* 11 */
    VrbLdpcDecBurstFn *rte_bbdev_enqueue_ldpc_dec_ops; /* 12: callable copy */
    VrbLdpcDecBurstFn *rte_bbdev_dequeue_ldpc_dec_ops; /* 13: callable copy */
} VrbOps;

_Static_assert(sizeof(VrbOps) == 14 * sizeof(void *), "VrbOps has fourteen slots");

/* ---- What the client relies on of DPDK's records ----
 * The client fills and reads mbufs and decode operations directly with its
 * own copy of DPDK's definitions (the 23.11 ones); the layouts below are the
 * same in 22.11 and 23.11 and must stay so for whatever DPDK we are built
 * against. */
_Static_assert(offsetof(struct rte_mbuf, buf_addr) == 0, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, data_off) == 16, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, refcnt) == 18, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, nb_segs) == 20, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, pkt_len) == 36, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, data_len) == 40, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, buf_len) == 54, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, pool) == 56, "rte_mbuf layout");
_Static_assert(offsetof(struct rte_mbuf, next) == 64, "rte_mbuf layout");
_Static_assert(sizeof(struct rte_mbuf) == 128, "rte_mbuf layout");
_Static_assert(RTE_PKTMBUF_HEADROOM == 128, "mbuf headroom");
_Static_assert(offsetof(struct rte_bbdev_op_data, offset) == 8, "rte_bbdev_op_data layout");
_Static_assert(offsetof(struct rte_bbdev_op_data, length) == 12, "rte_bbdev_op_data layout");
_Static_assert(sizeof(struct rte_bbdev_op_data) == 16, "rte_bbdev_op_data layout");
_Static_assert(offsetof(struct rte_bbdev_dec_op, status) == 0, "rte_bbdev_dec_op layout");
_Static_assert(offsetof(struct rte_bbdev_dec_op, mempool) == 8, "rte_bbdev_dec_op layout");
_Static_assert(offsetof(struct rte_bbdev_dec_op, opaque_data) == 16, "rte_bbdev_dec_op layout");
_Static_assert(offsetof(struct rte_bbdev_dec_op, ldpc_dec) == 24, "rte_bbdev_dec_op layout");
_Static_assert(sizeof(struct rte_bbdev_dec_op) == 136, "rte_bbdev_dec_op layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, hard_output) == 16, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, soft_output) == 32, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, harq_combined_input) == 48,
               "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, harq_combined_output) == 64,
               "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, op_flags) == 80, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, rv_index) == 84, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, iter_max) == 85, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, iter_count) == 86, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, basegraph) == 87, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, z_c) == 88, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, n_cb) == 90, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, q_m) == 92, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, n_filler) == 94, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, code_block_mode) == 96, "ldpc_dec layout");
_Static_assert(offsetof(struct rte_bbdev_op_ldpc_dec, cb_params) == 100, "ldpc_dec layout");
_Static_assert(sizeof(struct rte_bbdev_op_ldpc_dec) == 112, "ldpc_dec layout");
_Static_assert(RTE_BBDEV_OP_NONE == 0 && RTE_BBDEV_OP_LDPC_DEC == 3, "bbdev operation types");
_Static_assert(RTE_BBDEV_DEV_FATAL_ERR == 5, "bbdev device status");
_Static_assert(RTE_BBDEV_MAX_DEVS == 128, "bbdev device count");
_Static_assert(RTE_BBDEV_LDPC_CRC_TYPE_24A_CHECK == (1 << 0) &&
                       RTE_BBDEV_LDPC_CRC_TYPE_24B_CHECK == (1 << 1) &&
                       RTE_BBDEV_LDPC_CRC_TYPE_24B_DROP == (1 << 2) &&
                       RTE_BBDEV_LDPC_CRC_TYPE_16_CHECK == (1 << 3) &&
                       RTE_BBDEV_LDPC_DEINTERLEAVER_BYPASS == (1 << 4) &&
                       RTE_BBDEV_LDPC_HQ_COMBINE_IN_ENABLE == (1 << 5) &&
                       RTE_BBDEV_LDPC_HQ_COMBINE_OUT_ENABLE == (1 << 6) &&
                       RTE_BBDEV_LDPC_ITERATION_STOP_ENABLE == (1 << 11) &&
                       RTE_BBDEV_LDPC_DEC_SCATTER_GATHER == (1 << 13) &&
                       RTE_BBDEV_LDPC_HARQ_6BIT_COMPRESSION == (1 << 14) &&
                       RTE_BBDEV_LDPC_LLR_COMPRESSION == (1 << 15) &&
                       RTE_BBDEV_LDPC_INTERNAL_HARQ_MEMORY_IN_ENABLE == (1 << 16) &&
                       RTE_BBDEV_LDPC_INTERNAL_HARQ_MEMORY_OUT_ENABLE == (1 << 17),
               "LDPC decoder flags");
_Static_assert(RTE_BBDEV_CRC_ERROR == 2 && RTE_BBDEV_SYNDROME_ERROR == 3, "status bits");

/* ---- Device start-up ---- */

#define MAX_QUEUES 128 /* queues one device may be given */

/* Checks that stop the process like assert() but stay in release builds.
 * The message is the C library's assertion message; it names the component
 * as the base station's logs know it. */
#define FEC_CHECK(expr) ((expr) ? (void)0 : fec_check_failed(#expr, __LINE__, __func__))

__attribute__((noreturn, cold)) static void
fec_check_failed(const char *expr, unsigned line, const char *func)
{
    fflush(stdout); /* lines printed so far come first */
    fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
            "libltephy/fecoffload", line, func, expr);
    fflush(stderr);
    abort();
}

static const char fec_queue_error_text[] =
        "[VRB] ERROR Failed to configure any queues on dev %u\n"
        "\tthe device may not support the related operation capability\n"
        "\tor the device may not have been configured yet";

/* Sets up and starts queue 0 of the device for LDPC decoding. Returns 0, or
 * -1 after printing why. */
static int
add_bbdev_dev(uint8_t dev_id, struct rte_bbdev_info *info)
{
    if (rte_bbdev_info_get(dev_id, info) != 0)
        return -1;
    if (info->drv.device_status == RTE_BBDEV_DEV_FATAL_ERR) {
        printf("[VRB] Device Status %s\n", rte_bbdev_device_status_str(info->drv.device_status));
        return -1;
    }

    /* One queue per lcore; EAL runs with one lcore, so one queue. */
    unsigned nb_queues = rte_lcore_count();
    FEC_CHECK(nb_queues <= MAX_QUEUES);
    FEC_CHECK(nb_queues <= info->drv.max_num_queues);
    FEC_CHECK(nb_queues == 1);

    int ret = rte_bbdev_setup_queues(dev_id, 1, SOCKET_ID_ANY);
    if (ret < 0) {
        printf("[VRB] rte_bbdev_setup_queues(%u, %u, %d) ret %i\n", dev_id, 1u, SOCKET_ID_ANY, ret);
        return -1;
    }

    struct rte_bbdev_queue_conf qconf = {
            .socket = SOCKET_ID_ANY,
            .queue_size = info->drv.default_queue_conf.queue_size,
            .priority = 0,
            .deferred_start = false,
            .op_type = RTE_BBDEV_OP_LDPC_DEC,
    };
    const uint16_t queue_id = 0;
    if (rte_bbdev_queue_configure(dev_id, queue_id, &qconf) != 0) {
        /* Every queue of priority 0 is taken: try the next priority. */
        printf("[VRB] Allocated all queues (id=%u) at prio%u on dev%u\n", queue_id, qconf.priority,
               dev_id);
        qconf.priority++;
        if (rte_bbdev_queue_configure(dev_id, queue_id, &qconf) != 0) {
            printf("[VRB] All queues on dev %u allocated: %u\n", dev_id, queue_id);
            printf(fec_queue_error_text, dev_id);
            return -1;
        }
    }
    if (rte_bbdev_queue_start(dev_id, queue_id) != 0) {
        printf("[VRB] Failed to start queue on dev %u q_id: %u\n", dev_id, queue_id);
        printf(fec_queue_error_text, dev_id);
        return -1;
    }
    return 0;
}

static bool
fec_has_ldpc_dec(const struct rte_bbdev_info *info)
{
    const struct rte_bbdev_op_cap *cap = info->drv.capabilities;
    for (; cap != NULL && cap->type != RTE_BBDEV_OP_NONE; cap++)
        if (cap->type == RTE_BBDEV_OP_LDPC_DEC)
            return true;
    return false;
}

/* Starts EAL with the client's PCI and VFIO-token options, then the first
 * bbdev device with one LDPC-decode queue. Returns 1 with the driver name
 * and the device id written, or 0 after printing why. Runs once, on the
 * main thread, which stays bound to the EAL core. */
static int
populate_active_device_and_start(const char *pci_arg, const char *token_arg,
                                 const char **driver_name, uint8_t *dev_id_out)
{
    /* EAL may reorder its argument vector and keeps pointers into it. */
    static char *eal_argv[5];
    int eal_argc = 0;
    eal_argv[eal_argc++] = (char *)"./fecprobe";
    eal_argv[eal_argc++] = (char *)"-l1";
    if (pci_arg != NULL)
        eal_argv[eal_argc++] = (char *)pci_arg;
    if (token_arg != NULL)
        eal_argv[eal_argc++] = (char *)token_arg;
    eal_argv[eal_argc] = NULL;
    if (rte_eal_init(eal_argc, eal_argv) < 0) {
        puts("[VRB] EAL init failed");
        return 0;
    }

    /* Passing 0xffff starts the search at device 0. */
    uint8_t dev_id = (uint8_t)rte_bbdev_find_next((uint16_t)0xffff);
    struct rte_bbdev_info info = {0};
    /* No device at all leaves the information unfilled: no capability. */
    if (rte_bbdev_info_get(dev_id, &info) != 0 || !fec_has_ldpc_dec(&info)) {
        puts("[VRB] BBDev does not support LDPC decoder");
        return 0;
    }
    if (driver_name != NULL)
        *driver_name = info.drv.driver_name;
    if (dev_id_out != NULL)
        *dev_id_out = dev_id;

    if (add_bbdev_dev(dev_id, &info) != 0) {
        puts("[VRB] Could not add active device");
        return 0;
    }
    if (rte_bbdev_find_next(dev_id) < RTE_BBDEV_MAX_DEVS)
        puts("[VRB] More than one BBDev, first one only has been configured");
    if (rte_bbdev_stats_reset(dev_id) != 0) {
        puts("[VRB] Could not reset stats");
        return 0;
    }
    if (rte_bbdev_start(dev_id) != 0) {
        puts("[VRB] Could not start device");
        return 0;
    }
    return 1;
}

/* ---- Callable copies of DPDK's inline functions ---- */

static int
fec_pktmbuf_alloc_bulk(struct rte_mempool *pool, struct rte_mbuf **mbufs, unsigned count)
{
    return rte_pktmbuf_alloc_bulk(pool, mbufs, count);
}

static struct rte_mbuf *
fec_pktmbuf_alloc(struct rte_mempool *pool)
{
    return rte_pktmbuf_alloc(pool);
}

/* DPDK 23.11 counts the operations in an unsigned int where 22.11 has a
 * uint16_t; the table carries the wider form. */
static int
fec_dec_op_alloc_bulk(struct rte_mempool *pool, struct rte_bbdev_dec_op **ops, unsigned int num_ops)
{
#if RTE_VERSION >= RTE_VERSION_NUM(23, 11, 0, 0)
    return rte_bbdev_dec_op_alloc_bulk(pool, ops, num_ops);
#else
    const struct rte_bbdev_op_pool_private *priv = rte_mempool_get_priv(pool);
    if (unlikely(priv->type != RTE_BBDEV_OP_TURBO_DEC && priv->type != RTE_BBDEV_OP_LDPC_DEC))
        return -EINVAL;
    return rte_mempool_get_bulk(pool, (void **)ops, num_ops);
#endif
}

static void
fec_dec_op_free_bulk(struct rte_bbdev_dec_op **ops, unsigned int num_ops)
{
    rte_bbdev_dec_op_free_bulk(ops, num_ops);
}

static uint16_t
fec_enqueue_ldpc_dec_ops(uint16_t dev_id, uint16_t queue_id, struct rte_bbdev_dec_op **ops,
                         uint16_t num_ops)
{
    return rte_bbdev_enqueue_ldpc_dec_ops(dev_id, queue_id, ops, num_ops);
}

static uint16_t
fec_dequeue_ldpc_dec_ops(uint16_t dev_id, uint16_t queue_id, struct rte_bbdev_dec_op **ops,
                         uint16_t num_ops)
{
    return rte_bbdev_dequeue_ldpc_dec_ops(dev_id, queue_id, ops, num_ops);
}

/* ---- Append to the first segment ---- */

/* Appends len bytes of room to the segment m itself, not to the last segment
 * of its chain as rte_pktmbuf_append does. Returns the old end of the
 * segment's data, or NULL with nothing changed when len exceeds the
 * segment's tailroom. A segment whose data already runs past its buffer has
 * no tailroom. */
static char *
fec_pktmbuf_append_current(struct rte_mbuf *m, uint16_t len)
{
    if (m == NULL)
        return NULL;
    if ((uint32_t)m->data_off + m->data_len > m->buf_len)
        return NULL;
    uint16_t tailroom = (uint16_t)(m->buf_len - m->data_off - m->data_len);
    if (len > tailroom)
        return NULL;
    char *tail = (char *)m->buf_addr + m->data_off + m->data_len;
    m->data_len = (uint16_t)(m->data_len + len);
    m->pkt_len += len;
    return tail;
}

/* ---- Entry point ---- */

/* Fills the caller's table; keeps no reference to it. */
__attribute__((visibility("default"))) void
fecoffload_init(VrbOps *ops)
{
    if (ops == NULL)
        return;
    ops->populate_active_device_and_start = populate_active_device_and_start;
    ops->rte_bbdev_close = rte_bbdev_close;
    ops->rte_thread_register = rte_thread_register;
    ops->rte_pktmbuf_alloc_bulk = fec_pktmbuf_alloc_bulk;
    ops->rte_pktmbuf_alloc = fec_pktmbuf_alloc;
    ops->rte_pktmbuf_free_bulk = rte_pktmbuf_free_bulk;
    ops->rte_bbdev_dec_op_alloc_bulk = fec_dec_op_alloc_bulk;
    ops->rte_bbdev_dec_op_free_bulk = fec_dec_op_free_bulk;
    ops->rte_pktmbuf_append_current = fec_pktmbuf_append_current;
    ops->rte_bbdev_op_pool_create = rte_bbdev_op_pool_create;
    ops->rte_pktmbuf_pool_create = rte_pktmbuf_pool_create;
    ops->rte_mempool_free = rte_mempool_free;
    ops->rte_bbdev_enqueue_ldpc_dec_ops = fec_enqueue_ldpc_dec_ops;
    ops->rte_bbdev_dequeue_ldpc_dec_ops = fec_dequeue_ldpc_dec_ops;
}
