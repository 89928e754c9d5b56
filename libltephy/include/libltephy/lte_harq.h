/// Receive side of one LTE or NB-IoT uplink HARQ process: soft combining of
/// every transmission into per-code-block circular buffers (TS 36.212
/// 5.1.4.1) and turbo decoding of each code block as a job on a worker pool,
/// with the code-block CRC-24B and the transport-block CRC-24A checks.
///
/// Threads: one owner (the MAC or the PHY job that drives the process) calls
/// init/start/wait/decode; the code-block jobs run on the pool given at
/// creation. References may be taken and dropped from any thread.
#pragma once

#include "libcutils/job.h"
#include "libltephy/harq_result.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LTE_HARQ_SOFT_BUF_SIZE = 18528, ///< bytes per code block: 3 K_Pi for K = 6144
};

typedef struct LteHarqProcess LteHarqProcess;

/// One code block of the current layout.
typedef struct LteHarqCodeBlock {
    LteHarqProcess *h;   ///< owning process
    int32_t k_idx;       ///< code-block size index
    int32_t k;           ///< K, bits
    int32_t k_pi;        ///< K_Pi = 32 R, R = ceil((K + 4) / 32)
    int32_t n_d;         ///< dummy positions N_D = K_Pi - K - 4
    int8_t *soft_buf;    ///< LTE_HARQ_SOFT_BUF_SIZE bytes: circular buffer w of 3 K_Pi LLRs
    int32_t r;           ///< code-block index
    int32_t bit_offset;  ///< bit offset of the block's data in the transport-block output
    int32_t block_start; ///< filler bits at the start of the block (always 0)
    int32_t block_len;   ///< data bits of the block: K, or K - 24 when C > 1
    const int8_t *llr;   ///< first of the block's E received LLRs (caller-owned)
    int32_t e;           ///< E, received LLRs of this block
    int32_t result;      ///< 0 when the code-block CRC matched, -1 otherwise
    int32_t nb_half_its; ///< half-iterations spent by the last decode
    DsuJob job;          ///< the block's job, reused for every transmission
} LteHarqCodeBlock;

/// Receive state of one HARQ process. Fields are read by tests and
/// statistics; only the functions below change them.
struct LteHarqProcess {
    int32_t ref_count;     ///< references; changed atomically
    int32_t cb_capacity;   ///< records allocated in cbs
    LteHarqCodeBlock *cbs; ///< code-block records, grown, never shrunk
    int32_t b;             ///< B = A + 24 of the current layout, bits; 0 before first use
    int32_t c;             ///< code blocks C
    int32_t f;             ///< filler bits F
    uint8_t *output;       ///< transport-block bits of the current call (caller-owned) or null
    int32_t n_ir;          ///< soft-buffer size N_IR, bits; 0 = unlimited
    int32_t nl_qm;         ///< N_L Q_m
    int32_t rv_idx;        ///< redundancy version 0..3
    int32_t max_half_its;  ///< decoder half-iteration limit
    DsuJobList job_list;   ///< bound to the creation pool
};

/// One received transmission, filled by the caller.
typedef struct LteHarqParams {
    int32_t a;            ///< transport block size A, bits (multiple of 8)
    int32_t g;            ///< received LLRs G
    int32_t nl_qm;        ///< N_L Q_m (layers times bits per symbol), > 0
    int32_t rv_idx;       ///< redundancy version 0..3
    int32_t n_ir;         ///< soft-buffer size N_IR, bits; 0 = no limit
    uint8_t new_data;     ///< 1: new transport block, the soft buffers are cleared
    int32_t max_half_its; ///< decoder limit, from pusch_max_its / npusch_max_its (1..20)
} LteHarqParams;

/// @return a new process with one reference whose jobs run on @p pool (null
/// or a pool without threads: in the calling thread), or null when out of
/// memory.
LteHarqProcess *lte_harq_process_new(DsuThreadPool *pool);
/// Adds a reference. @return @p h
LteHarqProcess *lte_harq_process_ref(LteHarqProcess *h);
/// Drops a reference; the last one waits for the process's jobs and frees
/// every soft buffer, the records and the process.
void lte_harq_process_unref(LteHarqProcess *h);

/// Handles one received transmission: (re)builds the layout when B changed
/// or @p p->new_data is set, then combines the LLRs into the soft buffers.
/// With @p output, posts one combine-and-decode job per code block and
/// returns at once: @p llr and @p output must stay valid, and the process
/// must not be used again, until lte_harq_process_wait() returns. Without
/// it, combines in the calling thread and decodes nothing.
/// @param[out] output B / 8 bytes: the transport block and its CRC
/// @param[in] llr G soft values (positive means 1)
void lte_harq_process_init(LteHarqProcess *h, uint8_t *output, const int8_t *llr,
                           const LteHarqParams *p);
/// lte_harq_process_init() without output: combines only (TTI bundling,
/// repetitions, transmissions that are not to be decoded yet).
void lte_harq_process_start(LteHarqProcess *h, const int8_t *llr, const LteHarqParams *p);
/// Waits for the jobs of the last call, fills @p result (may be null) with
/// the half-iteration statistics of every code block.
/// @return 0 when every code block matched its CRC and, for C > 1, the
///         transport-block CRC-24A matched; -1 otherwise
int lte_harq_process_wait(LteHarqProcess *h, LteHarqResult *result);
/// lte_harq_process_init() with @p output followed by
/// lte_harq_process_wait(). @return its verdict
int lte_harq_process_decode(LteHarqProcess *h, uint8_t *output, const int8_t *llr,
                            const LteHarqParams *p);

#ifdef __cplusplus
}
#endif
