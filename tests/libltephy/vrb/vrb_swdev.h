// A software LDPC-decoder device behind the accelerator plug-in table, for
// the client's tests: mempools of mbufs and operations, a queue, and
// de-rate-matching, HARQ combining, decoding and CRC check with the
// library's own NR LDPC receive chain.
//
// Its HARQ buffer format: the written range {lo, hi} as two 32-bit words,
// then circular-buffer positions 0 .. hi - 1.
#pragma once

#include "libltephy/vrb.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace swdev
{

/// What a test can set and read; guarded by `lock` where noted.
struct Device {
    std::mutex lock;
    // Settings.
    int start_result = 1;                 ///< slot 0's result
    int fail_pool_create = -1;            ///< pool creation number (0 = first) that fails
    int create_delay_ms = 0;              ///< pool creation takes this long
    std::atomic<bool> hold{false};        ///< operations enqueued now are held until release_held()
    std::atomic<int> accept_max{1 << 30}; ///< most operations one enqueue call accepts
    std::atomic<int> force_status{-1};    ///< >= 0: every completed operation gets this status
    // Records (under lock).
    std::string pci_arg, token_arg;
    int closed = 0, registered = 0, creates = 0, live_pools = 0;
    std::vector<std::string> pool_names;
    std::vector<unsigned> pool_sizes;
    std::vector<uint16_t> data_rooms;
    std::vector<int> op_pool_types;
    int violations = 0; ///< use of free elements, mixed-pool frees, double frees
    int processed = 0;
    int partial_enqueues = 0;
    std::vector<int8_t> last_input; ///< the soft bits of the last operation, as received
    std::vector<int> last_seg_lens; ///< segment lengths of its input chain
    uint32_t last_flags = 0;
    uint32_t last_harq_in_len = 0;
    std::vector<VrbDecOp *> held_ops; ///< held operations
    std::vector<VrbDecOp *> inflight; ///< accepted, not yet completed
};

Device &device();
/// Resets every setting and record (no pool may be live).
void reset();
/// The 14-slot table of the device.
VrbOps table();
/// Moves the held operations to the queue.
void release_held();
/// True when @p m is free in its pool.
bool is_free(const VrbMbuf *m);

} // namespace swdev
