/// NR uplink HARQ soft buffers and transport-block decoding (TS 38.212
/// 6.2 / 7.2 receive side): per-code-block circular soft buffers kept across
/// retransmissions, combined by de-rate-matching, decoded one job per code
/// block, with code-block-group results (TS 38.214 5.1.7.1).
///
/// Soft storage lives in the heap or, for a cell with an LDPC accelerator,
/// with the accelerator client, reached through the hook table below (the
/// client registers it at start-up; without it accelerator buffers never get
/// storage and every decode on them fails).
#pragma once

#include "libcutils/job.h"
#include "libltephy/harq_result.h"
#include "libltephy/ldpc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The accelerator client's per-HARQ-process record (opaque here).
typedef struct VrbHarqProc VrbHarqProc;
typedef struct NrTbDecCtx NrTbDecCtx;

/// Soft-bit store of one NR uplink HARQ process. Fields are read by tests
/// and the accelerator client; only the functions below change them.
typedef struct NrHarqBuf {
    int32_t ref_count;  ///< references; changed atomically, 1 at creation
    int32_t tb_bytes;   ///< transport-block bytes of the layout; 0 = none
    int32_t bg;         ///< base graph of the layout
    int8_t *soft;       ///< heap storage: n_cb buffers of stride bytes (code block r at r stride)
    LdpcRange *ranges;  ///< n_cb written ranges of buffer positions; {2^31 - 1, 0} = empty
    NrTbBlockInfo info; ///< segmentation of the layout
    int32_t n_cb;       ///< code-block buffers held; 0 = no storage
    uint8_t free_when_done; ///< give the storage back as soon as the block is done
    uint8_t done;           ///< the transport block was received; cleared by a new layout
    VrbHarqProc *accel;     ///< accelerator record (use_accel only)
    uint8_t use_accel;      ///< the soft storage is the accelerator's
} NrHarqBuf;

/// Transmission parameters of one nr_tb_dec() call.
typedef struct NrTbDecParams {
    uint8_t bg;          ///< base graph, 0 = BG1, 1 = BG2
    uint8_t n_layers;    ///< transmission layers
    uint8_t qm;          ///< modulation order
    uint8_t rv;          ///< redundancy version 0..3
    int32_t tbs_lbrm;    ///< TBS_LBRM (TS 38.212 5.4.2.1), bits; 0 = no limit
    uint8_t max_cbg;     ///< code-block groups per transport block; 0 = not used
    uint8_t cbg_bitmap;  ///< groups carried: group g at bit max_cbg - 1 - g
    uint8_t new_data;    ///< nonzero: a new transport block, the soft buffers start afresh
    int32_t max_its;     ///< LDPC iteration limit
    int32_t n_fast_its;  ///< leading iterations with plain min-sum
    uint8_t cbg_flush;   ///< nonzero: clear the carried code blocks' buffers before combining
    uint8_t flags;       ///< LDPC_FAST_PATH, LDPC_FAST_INPLACE
    DsuThreadPool *pool; ///< runs the code-block jobs (null: the calling thread)
} NrTbDecParams;

/// One code block of a multi-block decode.
typedef struct NrTbDecCb {
    int32_t r;             ///< position among the carried code blocks; -1 = not carried
    int32_t crc_ok;        ///< 1 when the code block's CRC-24B passed
    const LlrSegment *seg; ///< segment where its soft bits start (carried only)
    int32_t offset;        ///< position in that segment (carried only)
} NrTbDecCb;

enum {
    NR_TB_DEC_STATS = 28, ///< per-worker statistics records (the largest pool)
};

/// Work record of a transport block of two or more code blocks, on the
/// calling thread's stack for one call.
struct NrTbDecCtx {
    int32_t cb_bytes;     ///< K' / 8 of each code block, its CRC included
    int32_t out_cb_bytes; ///< cb_bytes - 3
    int32_t stride;       ///< bytes per soft buffer: n_cols Zc rounded up to 16
    int32_t e_base;       ///< E of position r: (e_base + (r > e_threshold)) e_unit
    int32_t e_threshold;
    int32_t e_unit;  ///< n_layers Qm
    uint8_t *out;    ///< output bytes or null
    int32_t n_ref;   ///< N_ref; 2^31 - 1 when not limited
    NrHarqBuf *harq; ///< the soft buffer
    const NrTbDecParams *params;
    int32_t clear_soft;                   ///< 1 when the storage was just laid out
    int32_t n_filler;                     ///< K - K' (accelerator path)
    int32_t n_circ;                       ///< N = (n_cols - 2) Zc (accelerator path)
    LteHarqResult stats[NR_TB_DEC_STATS]; ///< per worker
    NrTbDecCb *cbs;                       ///< C records
};

/// The accelerator client's side of the soft buffers and of decoding; every
/// slot is Required. Slots receive the opaque given at registration first.
typedef VrbHarqProc *NrAccelHarqNewFn(void *opaque);
/// Gives back the buffers of @p n_cb code blocks (the record stays).
typedef void NrAccelHarqReleaseFn(void *opaque, VrbHarqProc *p, int n_cb);
/// Frees the record and clears the reference.
typedef void NrAccelHarqDeleteFn(void *opaque, VrbHarqProc **p);
/// @return @p c when buffers for c code blocks were allocated, else 0
typedef int NrAccelAllocFn(void *opaque, VrbHarqProc *p, int c);
/// Combines and decodes one code block. @return 0 when its CRC passed
typedef int NrAccelDecCbFn(void *opaque, const LlrSegment *seg, int offset, int e, uint8_t *out,
                           int out_bytes, int bg, int zc, int qm, int n_filler, int n_cb,
                           int max_its, int rv, VrbHarqProc *p, LteHarqResult *stats,
                           int check_kind);
/// Combines and decodes the C code blocks of @p ctx, filling out and crc_ok.
typedef void NrAccelDecGroupFn(void *opaque, NrTbDecCtx *ctx, int c, LteHarqResult *stats);

typedef struct NrAccelOps {
    NrAccelHarqNewFn *harq_proc_new;         ///< Required.
    NrAccelHarqReleaseFn *harq_proc_release; ///< Required.
    NrAccelHarqDeleteFn *harq_proc_delete;   ///< Required.
    NrAccelAllocFn *alloc_dec_op_group;      ///< Required.
    NrAccelDecCbFn *dec_cb;                  ///< Required.
    NrAccelDecGroupFn *dec_cb_group;         ///< Required.
} NrAccelOps;

/// Registers (or, with null, removes) the accelerator client. Main thread,
/// before any buffer with use_accel is created and after the last is freed.
/// @return 0, or -1 when a slot is missing (nothing registered)
int nr_accel_set_ops(const NrAccelOps *ops, void *opaque);

/// @return a new buffer with one reference and no storage, or null when out
///         of memory; with @p use_accel the accelerator record is created
NrHarqBuf *nr_harq_buf_new(uint8_t free_when_done, uint8_t use_accel);
/// Adds a reference (any thread). @return @p h
NrHarqBuf *nr_harq_buf_ref(NrHarqBuf *h);
/// Drops a reference (any thread); the last frees the storage, then the
/// accelerator record, then the buffer. Dropping more references than were
/// taken aborts.
void nr_harq_buf_unref(NrHarqBuf *h);
/// Marks the transport block received; with free_when_done gives the
/// storage back at once.
void nr_harq_buf_done(NrHarqBuf *h);
/// Gives the storage back (ranges, then the buffers); n_cb becomes 0.
void nr_harq_buf_release(NrHarqBuf *h);
/// Forces a new layout at the next decode.
void nr_harq_buf_invalidate(NrHarqBuf *h);

/// Decodes one transport block, combining this transmission into @p harq.
/// @param[out] out cb_bytes bytes (C = 1: payload and its 16- or 24-bit CRC)
///             or tb_bytes + 3 bytes (C >= 2: payload and CRC-24A), written
///             also when decoding fails; null combines without decoding
/// @param[in] tb_bytes transport-block size A / 8
/// @param[in] segs the soft bits of the transmission (positive for bit 1), read
///            in order as one stream of @p g values
/// @param[in,out] stats the iteration counts of every decoded code block are
///                merged into it
/// @param[out] cbg_result with code-block groups: the groups that decoded, in
///             the bit order of cbg_bitmap (may be null)
/// @return 1 when the block had already been received (marked done with
///         free_when_done) and nothing was decoded; 0 when it decoded and its
///         CRC passed; -1, or for C >= 2 minus the number of failed code
///         blocks, otherwise
/// The same buffer must not be decoded by two calls at once.
int nr_tb_dec(NrHarqBuf *harq, uint8_t *out, int tb_bytes, const LlrSegment *segs, int g,
              const NrTbDecParams *params, LteHarqResult *stats, uint8_t *cbg_result);

/// The code-block job of nr_tb_dec(): instance i (job->instance) combines
/// and decodes code block i of the NrTbDecCtx @p ctx; @p worker selects its
/// statistics record.
void nr_tb_dec_job(DsuJob *job, void *ctx, int worker);

#ifdef __cplusplus
}
#endif
