/// LDPC decoder accelerator client: offloads NR LDPC code-block decoding
/// (de-rate-matching, HARQ combining, decoding, CRC check) to a DPDK bbdev
/// device through the accelerator plug-in `fecoffload`.
///
/// The plug-in is a shared library exporting `fecoffload_init`, which fills
/// the 14 slots of VrbOps below in slot order; the client makes every DPDK
/// call through that table and links no DPDK library. One client exists per
/// process, between vrb_init() and vrb_end(). While it exists, NR HARQ soft
/// buffers created with use_accel (libltephy/nr_harq.h) keep their soft bits
/// with the client and nr_tb_dec() decodes them on the device.
///
/// The client prints with the prefix "[VRB] " on standard output unless it
/// was given a log callback. Compiles as C.
#pragma once

#include "libltephy/harq_result.h"
#include "libltephy/ldpc.h"
#include "libltephy/vrb_dpdk.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Plug-in table ---- */

/// Slot 0: starts DPDK with the two EAL options and the first LDPC-capable
/// device with one queue. @return 1 on success, 0 on failure (after a
/// message of the plug-in's own)
typedef uint8_t VrbDeviceStartFn(const char *pci_arg, const char *token_arg,
                                 const char **driver_name, uint8_t *dev_id);
/// Slot 1: rte_bbdev_close.
typedef int VrbDevCloseFn(uint16_t dev_id);
/// Slot 2: rte_thread_register.
typedef int VrbThreadRegisterFn(void);
/// Slot 3: rte_pktmbuf_alloc_bulk. @return 0 when all @p count were taken
typedef int VrbMbufAllocBulkFn(struct rte_mempool *pool, VrbMbuf **mbufs, unsigned count);
/// Slot 4: rte_pktmbuf_alloc (present, never called).
typedef VrbMbuf *VrbMbufAllocFn(struct rte_mempool *pool);
/// Slot 5: rte_pktmbuf_free_bulk (whole chains).
typedef void VrbMbufFreeBulkFn(VrbMbuf **mbufs, unsigned count);
/// Slot 6: rte_bbdev_dec_op_alloc_bulk (the count in the wider form of newer
/// DPDK releases, as the plug-in exports it). @return 0 when all @p count
/// were taken
typedef int VrbOpAllocBulkFn(struct rte_mempool *pool, VrbDecOp **ops, unsigned count);
/// Slot 7: rte_bbdev_dec_op_free_bulk (all into the pool of ops[0]).
typedef void VrbOpFreeBulkFn(VrbDecOp **ops, unsigned count);
/// Slot 8: appends @p len bytes to segment @p m itself (not to the last
/// segment of its chain). @return the old end of its data, or null when
/// @p len exceeds its tailroom
typedef char *VrbMbufAppendFn(VrbMbuf *m, uint16_t len);
/// Slot 9: rte_bbdev_op_pool_create.
typedef struct rte_mempool *VrbOpPoolCreateFn(const char *name, int type, unsigned num_elements,
                                              unsigned cache_size, int socket_id);
/// Slot 10: rte_pktmbuf_pool_create.
typedef struct rte_mempool *VrbMbufPoolCreateFn(const char *name, unsigned n, unsigned cache_size,
                                                uint16_t priv_size, uint16_t data_room_size,
                                                int socket_id);
/// Slot 11: rte_mempool_free.
typedef void VrbPoolFreeFn(struct rte_mempool *pool);
/// Slot 12: rte_bbdev_enqueue_ldpc_dec_ops. @return operations accepted,
/// always the first ones
typedef uint16_t VrbEnqueueFn(uint16_t dev_id, uint16_t queue_id, VrbDecOp **ops, uint16_t num_ops);
/// Slot 13: rte_bbdev_dequeue_ldpc_dec_ops. @return completed operations
/// written to @p ops
typedef uint16_t VrbDequeueFn(uint16_t dev_id, uint16_t queue_id, VrbDecOp **ops, uint16_t num_ops);

/// The plug-in's table, in slot order. Every slot is Required.
typedef struct VrbOps {
    VrbDeviceStartFn *populate_active_device_and_start; ///< slot 0
    VrbDevCloseFn *rte_bbdev_close;                     ///< slot 1
    VrbThreadRegisterFn *rte_thread_register;           ///< slot 2
    VrbMbufAllocBulkFn *rte_pktmbuf_alloc_bulk;         ///< slot 3
    VrbMbufAllocFn *rte_pktmbuf_alloc;                  ///< slot 4
    VrbMbufFreeBulkFn *rte_pktmbuf_free_bulk;           ///< slot 5
    VrbOpAllocBulkFn *rte_bbdev_dec_op_alloc_bulk;      ///< slot 6
    VrbOpFreeBulkFn *rte_bbdev_dec_op_free_bulk;        ///< slot 7
    VrbMbufAppendFn *rte_pktmbuf_append_current;        ///< slot 8
    VrbOpPoolCreateFn *rte_bbdev_op_pool_create;        ///< slot 9
    VrbMbufPoolCreateFn *rte_pktmbuf_pool_create;       ///< slot 10
    VrbPoolFreeFn *rte_mempool_free;                    ///< slot 11
    VrbEnqueueFn *rte_bbdev_enqueue_ldpc_dec_ops;       ///< slot 12
    VrbDequeueFn *rte_bbdev_dequeue_ldpc_dec_ops;       ///< slot 13
} VrbOps;

enum {
    VRB_OPS_SLOTS = 14
};

/// The plug-in's one export, "fecoffload_init": fills every slot of @p ops.
typedef void VrbPluginInitFn(VrbOps *ops);

/* ---- Client ---- */

/// Defaults of the configuration.
#define VRB_DEFAULT_PCIE_ADDR  "0000:f7:00.1"
#define VRB_DEFAULT_VFIO_TOKEN "6b1f0e27-93ad-4c58-b7e2-05d9c4a3f816"

enum {
    VRB_DEFAULT_POOL_SIZE = 4095,
    VRB_MIN_POOL_SIZE = 511,
    VRB_DEFAULT_BURST = 64,
    VRB_DEFAULT_TIMEOUT_NS = 5000000,
    VRB_GROUPS = 5,     ///< ops, in, out, harq_in, harq_out
    VRB_MAX_POOLS = 256 ///< pools per group (pool names carry an 8-bit index)
};

/// Writes a formatted text (no level; the callback chooses one).
typedef void VrbLogFn(void *opaque, const char *format, va_list ap);

/// Start-up settings, read once by vrb_init() and not kept.
typedef struct VrbConfig {
    const char *lib_path;   ///< the plug-in (already resolved against the program's directory)
    const char *pcie_addr;  ///< null: default_pcie_addr
    const char *vfio_token; ///< null: default_vfio_token
    uint32_t pool_size;     ///< elements per pool; 0: VRB_DEFAULT_POOL_SIZE; 1..510 refused
    uint32_t burst_size;    ///< operations per enqueue or dequeue; 0: VRB_DEFAULT_BURST
    VrbLogFn *log_cb;       ///< null: "[VRB] " lines on standard output
    void *log_opaque;       ///< handed to log_cb
    const char *default_pcie_addr;  ///< null: VRB_DEFAULT_PCIE_ADDR
    const char *default_vfio_token; ///< null: VRB_DEFAULT_VFIO_TOKEN
    uint32_t timeout_ns;            ///< decode wait; 0: VRB_DEFAULT_TIMEOUT_NS
} VrbConfig;

/// Loads the plug-in, starts the device, creates the pools and the poller
/// and registers the client with the NR transport-block decoder. Main
/// thread, once before any decoding. Every failure prints its message, then
/// "[VRB] Device init failed" on standard output, and exits with status 1.
void vrb_init(const VrbConfig *cfg);

/// vrb_init() without the exit: @return 0, or -1 after the failure's own
/// message (nothing is left behind).
int vrb_init_client(const VrbConfig *cfg);

/// Stops the poller, frees every pool, closes the device, unregisters from
/// the NR decoder and forgets the client. Nothing without a client.
void vrb_end(void);

/// @return 1 while a client exists
int vrb_is_active(void);

/// Per-HARQ-process record: the operations and mbufs of one transport block,
/// kept across its retransmissions.
typedef struct VrbHarqProc VrbHarqProc;

/// @return a zero-filled record bound to the current client (null without one)
VrbHarqProc *vrb_harq_proc_new(void);
/// Allocates the operations and mbufs of @p c code blocks (after giving back
/// what the record held). @return @p c, or 0 when an allocation failed
/// (nothing held then)
int vrb_alloc_dec_op_group(VrbHarqProc *p, int c);
/// Gives back every buffer of @p c code blocks; the record stays.
void vrb_harq_proc_free(VrbHarqProc *p, int c);
/// vrb_harq_proc_free() when @p p exists and @p c > 0.
void vrb_harq_proc_release(VrbHarqProc *p, int c);
/// Frees the record (its buffers must have been released) and clears @p *p.
void vrb_harq_proc_delete(VrbHarqProc **p);

/// CRC kinds of vrb_dec_cb().
enum {
    VRB_CRC_24A = 0, ///< CRC-24A check
    VRB_CRC_24B = 1, ///< CRC-24B check, CRC dropped
    VRB_CRC_16 = 2,  ///< CRC-16 check; a syndrome error fails too
};

/// Combines and decodes one code block on the device and waits for it.
/// @param seg, offset soft-bit cursor (positive for bit 1)
/// @param out @p out_bytes bytes, or null
/// @return 0 when it decoded with a good CRC; -1 when a buffer was missing,
///         an input segment could not be had, the wait failed or the output
///         length differed; else minus the device's status bits
int vrb_dec_cb(const LlrSegment *seg, int offset, int e, uint8_t *out, int out_bytes, int bg,
               int zc, int qm, int n_filler, int n_cb, int max_its, int rv, VrbHarqProc *p,
               LteHarqResult *stats, int crc_kind);

typedef struct NrTbDecCtx NrTbDecCtx;
/// Decodes the @p c >= 2 code blocks of @p ctx as one batch and waits: fills
/// out and crc_ok per code block. A code block that this transmission does
/// not carry reports the result of its last completed decode.
void vrb_dec_cb_group(NrTbDecCtx *ctx, int c, LteHarqResult *stats);

/* ---- Statistics ---- */

/// Allocated-element statistics of one pool group.
typedef struct VrbAllocStats {
    int32_t min;    ///< smallest sample
    int32_t max;    ///< largest sample
    int64_t sum;    ///< sum of the samples
    int64_t sum_sq; ///< sum of their squares
    int32_t count;  ///< samples; 0 = empty
} VrbAllocStats;

/// Adds sample @p v.
void vrb_alloc_stats_add(VrbAllocStats *s, int32_t v);
/// Folds @p i into @p t.
void vrb_alloc_stats_fold(VrbAllocStats *t, const VrbAllocStats *i);

/// A snapshot of the client (tests, monitor).
typedef struct VrbInfo {
    int32_t pool_size;
    int32_t burst;
    int32_t n_pools[VRB_GROUPS];   ///< pools per group
    int32_t allocated[VRB_GROUPS]; ///< elements held per group
    int32_t timeouts;
    int32_t timeouts_freed;
    int32_t quarantined; ///< operations held back after a time-out, not yet returned
    int32_t growing;     ///< a pool growth is running
} VrbInfo;

/// @return 0 with @p info filled, -1 without a client
int vrb_get_info(VrbInfo *info);

/// End-of-run summary through the client's log.
void vrb_print_stats(void);
/// Starts a new monitor interval.
void vrb_monitor_reset(void);
/// Output of the monitor rows.
typedef void VrbPrintFn(void *opaque, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
/// Prints one monitor row (and the header above the first and every tenth
/// row) through @p print; @p row_counter is the caller's.
void vrb_monitor_print(int32_t *row_counter, VrbPrintFn *print, void *opaque);

#ifdef __cplusplus
}
#endif
