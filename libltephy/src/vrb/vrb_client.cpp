// LDPC decoder accelerator client: plug-in loading and device start, pool
// groups with one-shot growth, per-HARQ-process operations and mbufs, the
// poller thread that alone talks to the device queue, and the decode calls
// of the NR transport-block decoder.
//
// Buffers of a decode call that timed out still belong to the device until
// the poller dequeues them: they move from the HARQ process into the call's
// batch (the process gets fresh ones when the pools allow) and go back to
// their pools only when the batch's last operation has come back.
#include "vrb/vrb_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/nr_harq.h"

#include <atomic>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>

// The table holds nothing but function pointers, so vrb_init_client can walk it as an array of
// void pointers and test every slot for null.
static_assert(sizeof(VrbOps) == VRB_OPS_SLOTS * sizeof(void *));
// The plug-in and this code reach the same mbufs and operations through these records, so a field
// added or moved here would make the two sides read different memory.
static_assert(sizeof(VrbMbuf) == 128 && offsetof(VrbMbuf, next) == 64);
static_assert(sizeof(VrbDecOp) == 136 && offsetof(VrbDecOp, ldpc_dec) == 24);
static_assert(std::is_standard_layout_v<VrbClient>);

namespace
{

// Null while no client exists. vrb_init_client stores it before the plug-in is loaded, and each
// later failure clears it again through unregister_and_free.
std::atomic<VrbClient *> g_client{nullptr};

const char *const group_stems[VRB_GROUPS] = {"ldpc_ops", "ldpc_in", "ldpc_out", "ldpc_harq_in",
                                             "ldpc_harq_out"};
// Indexed like group_stems. The operations group has 0 because its pool is created without a data
// room; for the others data_room_of adds the default buffer size.
const uint32_t group_data_size[VRB_GROUPS] = {0, 25344, 1056, 25344, 25344};

// Returns the value before the addition. Callers rely on that: 1 from a decrement means the last
// reference went, 0 from an increment means nobody was there before.
inline int32_t
atomic_add(int32_t &v, int32_t d)
{
    return std::atomic_ref<int32_t>(v).fetch_add(d, std::memory_order_acq_rel);
}

inline int32_t
atomic_load(const int32_t &v)
{
    // atomic_ref wants a non-const object; the cast is used for a load only, so the value is never
    // written here.
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(v)).load(std::memory_order_acquire);
}

} // namespace

/* ---- Records ---- */

struct VrbHarqProc {
    // These five arrays run in parallel, one slot per code block. All five slots of a block become
    // null together when a failed wait took its buffers away and the pools had no full
    // replacement.
    VrbDecOp **ops;
    VrbMbuf **in;
    VrbMbuf **out;
    VrbMbuf **harq_in;
    VrbMbuf **harq_out;
    uint32_t *harq_len; ///< 0: no HARQ state
    uint8_t *cb_ok;     ///< last completed decode of the code block passed its CRC
    int32_t n;          ///< code blocks held
    VrbClient *client;
};

namespace
{

// One code block's place in a batch. The entry keeps its own pointer to the operation, because
// after a failed wait the HARQ process no longer has it and the batch must return it.
struct VrbBatchEntry {
    // Links the entry first into its batch's list and later into the poller's queue, never both at
    // once.
    ListHead link;
    VrbDecOp *op;
    uint8_t prepared;
    // Buffers taken out of use after a time-out; freed with the batch.
    uint8_t held;
    VrbMbuf *held_mbufs[4]; ///< in (chain), out, harq_in, harq_out
};

// One decode call's work, shared by the calling thread and the poller. Whichever drops the last
// reference frees it, so neither may touch it after its own vrb_batch_unref.
struct VrbBatch {
    ListHead link;
    ListHead entries;
    // Operations not yet back from the device. Set before the batch is posted and from then on
    // changed by the poller alone, so it needs no atomic access.
    int32_t outstanding;
    sem_t done;
    // Set by the waiting thread after any failed wait, not only a time-out; it tells the last
    // holder that entries may own buffers.
    uint8_t timed_out;
    VrbBatchEntry *entry_array;
    int32_t n_entries;
    // One for the decode call, and one more for the poller once the batch is being posted.
    int32_t refs;
    VrbClient *client;
};

static_assert(std::is_standard_layout_v<VrbBatch>);

} // namespace

VrbClient *
vrb_client(void)
{
    return g_client.load(std::memory_order_acquire);
}

int
vrb_is_active(void)
{
    return vrb_client() != nullptr;
}

void
vrb_log(VrbClient *c, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (c && c->log_cb) {
        c->log_cb(c->log_opaque, format, ap);
    } else {
        char small[256];
        // The prefix takes 6 characters and the terminator 1. Formats that fit use the stack
        // buffer, longer ones the heap, and if that allocation fails the message is dropped.
        const size_t n = strlen(format) + 7;
        char *fmt = n <= sizeof(small) ? small : static_cast<char *>(tvk_malloc(n));
        if (fmt) {
            snprintf(fmt, n, "[VRB] %s", format);
            vprintf(fmt, ap);
            if (fmt != small)
                tvk_free(fmt);
        }
    }
    va_end(ap);
}

/* ---- Pools ---- */

namespace
{

void
pool_name(char *buf, const char *stem, int index)
{
    // Cut to 25 characters.
    char full[64];
    // The index is cut to 8 bits, which bounds the suffix: stem "ldpc_in" with index 2 gives
    // "ldpc_in_2".
    snprintf(full, sizeof(full), "%s_%u", stem, (unsigned)(uint8_t)index);
    const size_t n = strnlen(full, VRB_NAME_SIZE - 1);
    memcpy(buf, full, n);
    buf[n] = 0;
}

struct rte_mempool *
vrb_create_ops_pool(VrbClient *c, int index, int elements, const char *stem)
{
    char name[VRB_NAME_SIZE];
    pool_name(name, stem, index);
    vrb_log(c, "Creating new ops pool with name %s\n", name);
    // Cache size 0 and socket -1: no per-core cache, and memory from any NUMA node.
    return c->ops_table.rte_bbdev_op_pool_create(name, VRB_BBDEV_OP_LDPC_DEC, (unsigned)elements, 0,
                                                 -1);
}

uint16_t
data_room_of(uint32_t data_size)
{
    const uint64_t room = (uint64_t)data_size + VRB_MBUF_DEFAULT_BUF_SIZE;
    return (uint16_t)(room > 0xFFFFFFFFu ? (uint64_t)VRB_MBUF_DEFAULT_BUF_SIZE : room);
}

struct rte_mempool *
vrb_create_mbuf_pool(VrbClient *c, uint16_t data_room, int index, int elements, const char *stem)
{
    char name[VRB_NAME_SIZE];
    pool_name(name, stem, index);
    vrb_log(c, "Creating new mbuf pool with name %s\n", name);
    return c->ops_table.rte_pktmbuf_pool_create(name, (unsigned)elements, 0, 0, data_room, -1);
}

// Thread body that adds one pool to a group. A full group or a failed creation leaves the group as
// it was; a later failed allocation may try again.
void *
vrb_grow_pool(void *opaque)
{
    VrbPoolGroup *g = static_cast<VrbPoolGroup *>(opaque);
    VrbClient *c = g->owner;
    // The count can't move under this thread, since start_growth lets one growth run at a time
    // over all groups.
    const int idx = atomic_load(g->count);
    if (idx < g->capacity) {
        struct rte_mempool *p =
                g == &c->groups[VRB_GROUP_OPS]
                        ? vrb_create_ops_pool(c, idx, c->pool_size, g->name)
                        : vrb_create_mbuf_pool(c, g->data_room, idx, c->pool_size, g->name);
        if (p) {
            // The pointer goes in before the count rises. group_alloc reads the count with acquire
            // order, so every index below it has a valid pool.
            g->pools[idx] = p;
            atomic_add(g->count, 1);
        }
    }
    // Must stay the last use of the client: once this reaches zero, vrb_end may free the pools and
    // the client itself.
    atomic_add(c->growing, -1);
    return nullptr;
}

void
start_growth(VrbPoolGroup *g)
{
    VrbClient *c = g->owner;
    // The counter works as a try-lock. The first caller sees 0 and goes on; a second one sees 1,
    // takes its own increment back and leaves, relying on the growth already running.
    if (atomic_add(c->growing, 1) != 0) {
        atomic_add(c->growing, -1);
        return;
    }
    DsuThreadAttr attr = {};
    // Nobody joins this thread; vrb_end waits for the growing counter instead. If the thread can't
    // be created, the counter is given back here.
    attr.detached = 1;
    snprintf(attr.name, sizeof(attr.name), "VRB pool growth");
    if (dsu_thread_create(nullptr, vrb_grow_pool, g, &attr) < 0)
        atomic_add(c->growing, -1);
}

// Takes @p n elements from the first pool of @p g that has them all; when
// none has, starts a growth and fails at once. @return 0 or -1
int
group_alloc(VrbPoolGroup *g, void **out, int n)
{
    VrbClient *c = g->owner;
    const int count = atomic_load(g->count);
    for (int i = 0; i < count; i++) {
        // Both bulk calls give all n elements or none, so a request is never split over pools. One
        // for more elements than a single pool holds therefore fails however many pools there are.
        const int rc =
                g == &c->groups[VRB_GROUP_OPS]
                        ? c->ops_table.rte_bbdev_dec_op_alloc_bulk(
                                  g->pools[i], reinterpret_cast<VrbDecOp **>(out), (uint16_t)n)
                        : c->ops_table.rte_pktmbuf_alloc_bulk(
                                  g->pools[i], reinterpret_cast<VrbMbuf **>(out), (unsigned)n);
        if (rc == 0)
            return 0;
    }
    // The new pool is made in the background and helps later calls only. Creating it here would
    // stall a decode call.
    start_growth(g);
    return -1;
}

// One input segment (counted).
VrbMbuf *
vrb_alloc_mbuf_mp(VrbClient *c)
{
    VrbMbuf *m = nullptr;
    if (group_alloc(&c->groups[VRB_GROUP_IN], reinterpret_cast<void **>(&m), 1) < 0)
        return nullptr;
    // Segments linked to a chain are counted one by one, matching free_mbufs, which reports a
    // chain's segments and not just its head.
    atomic_add(c->allocated[VRB_GROUP_IN], 1);
    return m;
}

// Returns operations to their pools, in runs that share a pool (the free
// call puts a whole array into the pool of its first operation).
void
free_ops(VrbClient *c, VrbDecOp **ops, int n)
{
    int i = 0;
    while (i < n) {
        int k = 1;
        // Extends the run while the pool stays the same. Operations from pools A, A, B, A are
        // freed in three calls of 2, 1 and 1.
        while (i + k < n && ops[i + k]->mempool == ops[i]->mempool)
            k++;
        c->ops_table.rte_bbdev_dec_op_free_bulk(ops + i, (unsigned)k);
        i += k;
    }
}

// Frees the non-null mbufs (whole chains) of @p arr, compacting it;
// @return the segments freed.
int
free_mbufs(VrbClient *c, VrbMbuf **arr, int n)
{
    int k = 0, segs = 0;
    for (int i = 0; i < n; i++) {
        if (arr[i]) {
            // The segment count has to be read before the free, which hands the mbuf back for
            // reuse. Compacting writes at k, never ahead of i, so no unread slot is lost, but
            // afterwards indices no longer match code blocks.
            segs += arr[i]->nb_segs;
            arr[k++] = arr[i];
        }
    }
    if (k > 0)
        c->ops_table.rte_pktmbuf_free_bulk(arr, (unsigned)k);
    return segs;
}

} // namespace

/* ---- HARQ processes ---- */

VrbHarqProc *
vrb_harq_proc_new(void)
{
    // Zero-filled, so it holds no code blocks and all arrays are null. Without an active client
    // its client stays null, and allocation and decoding then refuse the record.
    VrbHarqProc *p = static_cast<VrbHarqProc *>(tvk_mallocz(sizeof(VrbHarqProc)));
    if (p)
        p->client = vrb_client();
    return p;
}

// Empties the record but keeps it, so it can be filled again. Also serves as the clean-up of a
// half-finished vrb_alloc_dec_op_group, which is why arrays that are still null are skipped.
void
vrb_harq_proc_free(VrbHarqProc *p, int c)
{
    (void)c; // the record knows how many code blocks it holds
    TVK_ASSERT(p->client);
    VrbClient *cl = p->client;
    const int n = p->n;
    VrbMbuf **mb[4] = {p->harq_in, p->harq_out, p->in, p->out};
    const int grp[4] = {VRB_GROUP_HARQ_IN, VRB_GROUP_HARQ_OUT, VRB_GROUP_IN, VRB_GROUP_OUT};
    for (int k = 0; k < 4; k++) {
        if (!mb[k])
            continue;
        // Lowers the counter by segments, because an input chain may have grown during
        // preparation.
        atomic_add(cl->allocated[grp[k]], -free_mbufs(cl, mb[k], n));
        tvk_free(mb[k]);
    }
    p->harq_in = p->harq_out = p->in = p->out = nullptr;
    if (p->ops) {
        // Slots can be null after a failed wait, so the operations are packed to the front before
        // free_ops, which reads each one's pool.
        int k = 0;
        for (int i = 0; i < n; i++)
            if (p->ops[i])
                p->ops[k++] = p->ops[i];
        free_ops(cl, p->ops, k);
        atomic_add(cl->allocated[VRB_GROUP_OPS], -k);
        tvk_free(p->ops);
        p->ops = nullptr;
    }
    tvk_free(p->harq_len);
    tvk_free(p->cb_ok);
    p->harq_len = nullptr;
    p->cb_ok = nullptr;
    p->n = 0;
}

// Gives back the buffers and leaves the record alive; vrb_harq_proc_delete also frees the record
// and clears the caller's pointer.
void
vrb_harq_proc_release(VrbHarqProc *p, int c)
{
    if (p && c > 0)
        vrb_harq_proc_free(p, c);
}

void
vrb_harq_proc_delete(VrbHarqProc **pp)
{
    VrbHarqProc *p = *pp;
    if (!p)
        return;
    // vrb_harq_proc_free asserts a client, so a record made without one must skip it.
    if (p->n > 0 && p->client)
        vrb_harq_proc_free(p, p->n);
    tvk_free(p);
    *pp = nullptr;
}

// Gives the process buffers for c code blocks, returning c, or 0 with the record left empty.
// Anything held before is released first, and with it all HARQ state.
int
vrb_alloc_dec_op_group(VrbHarqProc *p, int c)
{
    if (!p || !p->client || c <= 0)
        return 0;
    VrbClient *cl = p->client;
    if (p->n > 0)
        vrb_harq_proc_free(p, p->n);
    // Set before the buffers are taken: on a failure below, vrb_harq_proc_free uses it to walk the
    // arrays already stored.
    p->n = c;
    p->harq_len = static_cast<uint32_t *>(tvk_mallocz(sizeof(uint32_t) * (size_t)c));
    p->cb_ok = static_cast<uint8_t *>(tvk_mallocz((size_t)c));
    TVK_ASSERT(p->harq_len && p->cb_ok);
    VrbMbuf ***fields[4] = {&p->harq_in, &p->harq_out, &p->in, &p->out};
    const int grp[4] = {VRB_GROUP_HARQ_IN, VRB_GROUP_HARQ_OUT, VRB_GROUP_IN, VRB_GROUP_OUT};
    for (int k = 0; k < 4; k++) {
        VrbMbuf **arr = static_cast<VrbMbuf **>(tvk_mallocz(sizeof(VrbMbuf *) * (size_t)c));
        TVK_ASSERT(arr);
        if (group_alloc(&cl->groups[grp[k]], reinterpret_cast<void **>(arr), c) < 0) {
            // This array is not in the record yet and the failed bulk call put no mbufs in it, so
            // only the array itself is freed here.
            tvk_free(arr);
            vrb_harq_proc_free(p, c);
            return 0;
        }
        *fields[k] = arr;
        // Fresh mbufs have one segment each, so c is also the segment count.
        atomic_add(cl->allocated[grp[k]], c);
    }
    VrbDecOp **ops = static_cast<VrbDecOp **>(tvk_mallocz(sizeof(VrbDecOp *) * (size_t)c));
    TVK_ASSERT(ops);
    if (group_alloc(&cl->groups[VRB_GROUP_OPS], reinterpret_cast<void **>(ops), c) < 0) {
        tvk_free(ops);
        vrb_harq_proc_free(p, c);
        return 0;
    }
    p->ops = ops;
    atomic_add(cl->allocated[VRB_GROUP_OPS], c);
    return c;
}

/* ---- Operation preparation ---- */

namespace
{

// Soft-bit cursor.
struct Cursor {
    // Invariant while copying: offset counts soft bits already used in the current segment.
    const LlrSegment *seg;
    int offset;
};

// Copies @p n soft bits from the cursor, negated modulo 256, and advances it.
void
vrb_copy_llr_neg(int8_t *dst, Cursor *cur, int n)
{
    // There is no end marker, so the segments from the cursor on must hold at least n values. With
    // segments of 3 and 5, offset 1 and n = 4, two values come from the first and two from the
    // second, and the cursor ends at offset 2 there.
    while (n > 0) {
        const int avail = cur->seg->length - cur->offset;
        // Skips empty segments and an offset that already lies at the end of its segment.
        if (avail <= 0) {
            cur->seg++;
            cur->offset = 0;
            continue;
        }
        const int take = avail < n ? avail : n;
        const uint8_t *src = reinterpret_cast<const uint8_t *>(cur->seg->data) + cur->offset;
        // Unsigned arithmetic keeps the negation defined for every value: 1 becomes 255, which is
        // -1, and -128 stays -128.
        uint8_t *d = reinterpret_cast<uint8_t *>(dst);
        for (int i = 0; i < take; i++)
            d[i] = (uint8_t)(0u - src[i]);
        dst += take;
        n -= take;
        cur->offset += take;
        if (cur->offset == cur->seg->length) {
            cur->seg++;
            cur->offset = 0;
        }
    }
}

inline uint8_t *
mbuf_data(VrbMbuf *m)
{
    return static_cast<uint8_t *>(m->buf_addr) + m->data_off;
}

// Everything one code block's operation is made of.
struct OpParams {
    // The e field is the number of soft bits, one byte each; bg counts from 0, while the operation
    // wants 1 or 2.
    int e, bg, zc, qm, n_filler, n_cb, max_its, rv;
    uint32_t crc_flags;
    Cursor cur;
    bool flush; ///< start without the previous HARQ state
};

// Fills the operation of code block @p j from @p a and copies its soft bits
// into its input chain. @return 1 when prepared
int
prepare_op(VrbClient *c, VrbHarqProc *p, int j, VrbBatchEntry *ent, VrbBatch *b, OpParams a)
{
    // Touches only slot j, the pools and atomic counters, so different code blocks can be prepared
    // in parallel. A return of 0 leaves the entry unprepared and everything with the HARQ process;
    // the next attempt sets all fields anew.
    VrbDecOp *op = p->ops ? p->ops[j] : nullptr;
    VrbMbuf *in = p->in ? p->in[j] : nullptr;
    VrbMbuf *out = p->out ? p->out[j] : nullptr;
    VrbMbuf *hin = p->harq_in ? p->harq_in[j] : nullptr;
    VrbMbuf *hout = p->harq_out ? p->harq_out[j] : nullptr;
    if (!op || !in || !out || !hin || !hout || a.e <= 0)
        return 0;
    // Length of the combined soft values the last completed decode left, which advance_harq moved
    // to the HARQ input mbuf. With 0 the device combines nothing.
    const uint32_t prev = a.flush ? 0 : p->harq_len[j];
    VrbLdpcDec *ld = &op->ldpc_dec;
    ld->basegraph = (uint8_t)(a.bg + 1);
    ld->code_block_mode = 1;
    ld->e = (uint32_t)a.e;
    ld->z_c = (uint16_t)a.zc;
    ld->n_cb = (uint16_t)a.n_cb;
    ld->q_m = (uint8_t)a.qm;
    ld->n_filler = (uint16_t)a.n_filler;
    ld->iter_max = (uint8_t)a.max_its;
    ld->iter_count = 0;
    ld->rv_index = (uint8_t)a.rv;
    // Combined output is always requested, since the next transmission may need it. Iteration stop
    // lets the decoder end before iter_max once it has succeeded.
    ld->op_flags = a.crc_flags | VRB_LDPC_HQ_COMBINE_OUT_ENABLE | VRB_LDPC_ITERATION_STOP_ENABLE;
    ld->hard_output = {out, 0, 0};
    ld->input = {in, 0, (uint32_t)a.e};
    // Cleared here and not after use: a code block that is not carried skips this function, and
    // vrb_dec_cb_group then still finds its old length and bytes.
    out->pkt_len = 0;
    out->data_len = 0;
    // The chain may be longer than this call needs, left from a larger transmission. Resetting
    // every segment makes the appends start at the front and leaves unused ones empty.
    for (VrbMbuf *s = in; s; s = s->next) {
        s->pkt_len = 0;
        s->data_len = 0;
    }
    // Whole segments, then the rest; segments once linked stay for later.
    VrbMbuf *seg = in, *last = in;
    int left = a.e;
    while (left > 0) {
        // With S for VRB_SEG_BYTES, 2S + 10 soft bits go into segments of S, S and 10 bytes.
        const int n = left > VRB_SEG_BYTES ? VRB_SEG_BYTES : left;
        if (!seg) {
            // The segment count is a 16-bit field; one more would wrap it to 0 and spoil the
            // accounting in free_mbufs.
            if (in->nb_segs == 0xFFFF)
                return 0;
            // If a later step fails, segments linked so far stay on the chain and are freed with
            // its head.
            seg = vrb_alloc_mbuf_mp(c);
            if (!seg)
                return 0;
            last->next = seg;
            in->nb_segs++;
        }
        char *dst = c->ops_table.rte_pktmbuf_append_current(seg, (uint16_t)n);
        if (!dst)
            return 0;
        // The parameters were passed by value, so moving this cursor leaves the caller's alone.
        vrb_copy_llr_neg(reinterpret_cast<int8_t *>(dst), &a.cur, n);
        left -= n;
        last = seg;
        seg = seg->next;
    }
    // The append grows the segment's own packet length: the head carries the
    // whole chain's.
    for (VrbMbuf *s = in->next; s; s = s->next)
        s->pkt_len = 0;
    // Set after the loop, because the first append changed the head's packet length to its own
    // segment's bytes.
    in->pkt_len = (uint32_t)a.e;
    ld->op_flags |= VRB_LDPC_DEC_SCATTER_GATHER;
    hout->pkt_len = 0;
    hout->data_len = 0;
    ld->harq_combined_output = {hout, 0, 0};
    if (prev > 0) {
        ld->op_flags |= VRB_LDPC_HQ_COMBINE_IN_ENABLE;
        ld->harq_combined_input = {hin, 0, prev};
    } else {
        ld->op_flags &= ~(uint32_t)VRB_LDPC_HQ_COMBINE_IN_ENABLE;
    }
    // The poller gets bare operations back from the device and finds the batch to complete through
    // this pointer.
    op->opaque_data = b;
    ent->op = op;
    // Set last, so each early return above leaves the entry out of the hand-off.
    ent->prepared = 1;
    return 1;
}

/* ---- Batches ---- */

VrbBatch *
vrb_batch_new(VrbClient *c, int n)
{
    // Zero-filling matters: prepared, held and timed_out must all start at 0.
    VrbBatch *b = static_cast<VrbBatch *>(tvk_mallocz(sizeof(VrbBatch)));
    TVK_ASSERT(b);
    b->entry_array = static_cast<VrbBatchEntry *>(tvk_mallocz(sizeof(VrbBatchEntry) * (size_t)n));
    TVK_ASSERT(b->entry_array);
    b->n_entries = n;
    init_list_head(&b->link);
    init_list_head(&b->entries);
    // Starts at 0, so the caller sleeps until the poller posts after the last operation.
    sem_init(&b->done, 0, 0);
    b->refs = 1;
    b->client = c;
    return b;
}

void
vrb_batch_unref(VrbBatch *b)
{
    // The release and acquire order of this decrement makes the held marks written by the waiting
    // thread visible to the poller when the poller is the last holder.
    if (atomic_add(b->refs, -1) != 1)
        return;
    VrbClient *c = b->client;
    // After a normal completion the buffers still belong to the HARQ process, so only the batch's
    // own memory is freed.
    if (b->timed_out) {
        for (int i = 0; i < b->n_entries; i++) {
            VrbBatchEntry *e = &b->entry_array[i];
            if (!e->held)
                continue;
            const int grp[4] = {VRB_GROUP_IN, VRB_GROUP_OUT, VRB_GROUP_HARQ_IN, VRB_GROUP_HARQ_OUT};
            // The held buffers stayed in the allocated counters all the while and leave them only
            // now.
            for (int k = 0; k < 4; k++)
                atomic_add(c->allocated[grp[k]], -free_mbufs(c, &e->held_mbufs[k], 1));
            free_ops(c, &e->op, 1);
            atomic_add(c->allocated[VRB_GROUP_OPS], -1);
            atomic_add(c->quarantined, -1);
        }
        // Counted once everything the batch held is back in its pools, so a
        // reader that sees the count also sees the pools' counts.
        atomic_add(c->timeouts_freed, 1);
    }
    sem_destroy(&b->done);
    tvk_free(b->entry_array);
    tvk_free(b);
}

// Waits for the batch on the monotonic clock. @return 0 or -1
int
vrb_batch_wait(VrbClient *c, sem_t *sem)
{
    // An absolute deadline, so a wait restarted after a signal doesn't get longer. Both nanosecond
    // parts are below one second, so one carry is enough: 900,000,000 + 300,000,000 becomes one
    // second and 200,000,000.
    struct timespec dl;
    clock_gettime(CLOCK_MONOTONIC, &dl);
    dl.tv_nsec += c->timeout_ns % 1000000000u;
    dl.tv_sec += c->timeout_ns / 1000000000u;
    if (dl.tv_nsec > 999999999) {
        dl.tv_nsec -= 1000000000;
        dl.tv_sec++;
    }
    int rc;
    while ((rc = sem_clockwait(sem, CLOCK_MONOTONIC, &dl)) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not intercept sem_clockwait: the post that woke
        // us (a release on the semaphore) is taken as sem_wait would take it.
        __tsan_acquire(sem);
#endif
        return 0;
    }
    // Only real time-outs are counted; hand_over_and_wait treats other wait errors the same way as
    // far as the buffers go.
    if (errno == ETIMEDOUT) {
        atomic_add(c->timeouts, 1);
        vrb_log(c, "Timeout happened (timeout after %dns)\n", (int)c->timeout_ns);
    } else {
        vrb_log(c, "Wait error number = %d\n", errno);
    }
    return -1;
}

// Hands the prepared entries over and waits. @return 0 when every
// operation came back, -1 on a refused hand-off or a failed wait (the
// prepared code blocks' buffers are then held by the batch).
int
hand_over_and_wait(VrbClient *c, VrbBatch *b, VrbHarqProc *p)
{
    int n = 0;
    for (int j = 0; j < b->n_entries; j++) {
        if (b->entry_array[j].prepared) {
            list_add_tail(&b->entry_array[j].link, &b->entries);
            n++;
        }
    }
    // Must be complete before the post, as the poller may start counting down at once.
    b->outstanding = n;
    // The poller's reference is taken before posting, because the poller may finish and drop it
    // before this thread runs again.
    atomic_add(b->refs, 1);
    if (dsu_msg_list_post(c->msg_list, &b->link, 1) < 0) {
        // The list refused the batch, so the device never sees these operations. The buffers stay
        // with the HARQ process and the poller's reference is taken back.
        atomic_add(b->refs, -1);
        return -1;
    }
    if (vrb_batch_wait(c, &b->done) == 0)
        return 0;
    // The last operation may come back while the loop below runs. The caller's own reference keeps
    // the batch from being freed until all marks are made.
    b->timed_out = 1;
    // The device may still write these: they leave the HARQ process, which
    // gets fresh buffers (no HARQ state) when the pools have them.
    for (int j = 0; j < b->n_entries; j++) {
        VrbBatchEntry *e = &b->entry_array[j];
        if (!e->prepared)
            continue;
        e->held = 1;
        e->held_mbufs[0] = p->in[j];
        e->held_mbufs[1] = p->out[j];
        e->held_mbufs[2] = p->harq_in[j];
        e->held_mbufs[3] = p->harq_out[j];
        atomic_add(c->quarantined, 1);
        p->ops[j] = nullptr;
        p->in[j] = p->out[j] = p->harq_in[j] = p->harq_out[j] = nullptr;
        // The old soft values left with the old buffers, so the next decode of this block must not
        // combine.
        p->harq_len[j] = 0;
        p->cb_ok[j] = 0;
        VrbDecOp *op = nullptr;
        VrbMbuf *m[4] = {};
        const int grp[4] = {VRB_GROUP_IN, VRB_GROUP_OUT, VRB_GROUP_HARQ_IN, VRB_GROUP_HARQ_OUT};
        // A replacement counts only if the operation and all four mbufs are there; one missing
        // piece gives up the whole set.
        bool ok = group_alloc(&c->groups[VRB_GROUP_OPS], reinterpret_cast<void **>(&op), 1) == 0;
        for (int k = 0; k < 4 && ok; k++)
            ok = group_alloc(&c->groups[grp[k]], reinterpret_cast<void **>(&m[k]), 1) == 0;
        if (!ok) {
            // The partial set was never added to the allocated counters, so it goes back without
            // changing them. The slot stays null and prepare_op refuses this block until the
            // process is allocated anew.
            free_mbufs(c, m, 4);
            if (op)
                free_ops(c, &op, 1);
            continue;
        }
        p->ops[j] = op;
        p->in[j] = m[0];
        p->out[j] = m[1];
        p->harq_in[j] = m[2];
        p->harq_out[j] = m[3];
        atomic_add(c->allocated[VRB_GROUP_OPS], 1);
        for (int k = 0; k < 4; k++)
            atomic_add(c->allocated[grp[k]], 1);
    }
    return -1;
}

// After a completed operation of code block @p j: the HARQ output becomes
// the next input and the iterations are counted.
void
advance_harq(VrbHarqProc *p, int j, LteHarqResult *stats)
{
    // Has to be read before the swap below, while the fresh output is still in harq_out. The two
    // mbufs then trade places, so nothing is copied or allocated.
    p->harq_len[j] = p->harq_out[j]->data_len;
    VrbMbuf *t = p->harq_in[j];
    p->harq_in[j] = p->harq_out[j];
    p->harq_out[j] = t;
    lte_harq_result_add(stats, p->ops[j]->ldpc_dec.iter_count);
}

uint32_t
crc_flags_of(int kind)
{
    // The 24B check bits are dropped from the output, leaving just the code block's payload; the
    // 24A and 16-bit ones stay in it. Any other kind is treated as the 16-bit CRC.
    switch (kind) {
    case VRB_CRC_24A:
        return VRB_LDPC_CRC_TYPE_24A_CHECK;
    case VRB_CRC_24B:
        return VRB_LDPC_CRC_TYPE_24B_CHECK | VRB_LDPC_CRC_TYPE_24B_DROP;
    default:
        return VRB_LDPC_CRC_TYPE_16_CHECK;
    }
}

} // namespace

/* ---- Decoding ---- */

int
vrb_dec_cb(const LlrSegment *seg, int offset, int e, uint8_t *out, int out_bytes, int bg, int zc,
           int qm, int n_filler, int n_cb, int max_its, int rv, VrbHarqProc *p,
           LteHarqResult *stats, int crc_kind)
{
    // Decodes a single code block in slot 0 of the process. Returns 0 on success and a negative
    // value otherwise.
    if (!p || !p->client || p->n < 1)
        return -1;
    VrbClient *c = p->client;
    VrbBatch *b = vrb_batch_new(c, 1);
    OpParams a = {
            e,    bg, zc, qm, n_filler, n_cb, max_its, rv, crc_flags_of(crc_kind), {seg, offset},
            false};
    // A failed preparation skips the hand-off. After a failed wait, this unref leaves the batch to
    // the poller's reference.
    if (!prepare_op(c, p, 0, &b->entry_array[0], b, a) || hand_over_and_wait(c, b, p) < 0) {
        vrb_batch_unref(b);
        return -1;
    }
    // Done before the CRC result is looked at: a block that failed needs its combined soft values
    // for the next transmission.
    advance_harq(p, 0, stats);
    VrbMbuf *om = p->out[0];
    int ret = -1;
    // An output of any other length is a failure, and the caller's buffer is left untouched.
    if (om->data_len == out_bytes) {
        if (out)
            memcpy(out, mbuf_data(om), (size_t)out_bytes);
        const int32_t st = p->ops[0]->status;
        // With the 16-bit CRC any status bit fails the block. For the 24-bit kinds the syndrome
        // bit is ignored: a status with only that bit set gives 0 here, but a negative result with
        // the 16-bit CRC.
        ret = crc_kind == VRB_CRC_16 ? -st : -(st & ~(1 << VRB_BBDEV_SYNDROME_ERROR));
    }
    p->cb_ok[0] = ret == 0;
    vrb_batch_unref(b);
    return ret;
}

namespace
{

// Shared by all jobs of one group decode and read only by them; it lives on the caller's stack, so
// the jobs must end before the caller goes on.
struct GroupJob {
    NrTbDecCtx *ctx;
    VrbBatch *batch;
    VrbHarqProc *p;
    VrbClient *c;
};

void
vrb_prepare_dec_op(DsuJob *job, void *opaque, int)
{
    GroupJob *g = static_cast<GroupJob *>(opaque);
    // The job instance is the code block index, used alike for the context, the HARQ process and
    // the batch entry.
    const int j = job->instance;
    const NrTbDecCtx *ctx = g->ctx;
    const NrTbDecCb *cb = &ctx->cbs[j];
    if (cb->r < 0)
        return; // not carried: nothing to combine
    const NrTbDecParams *pr = ctx->params;
    const NrHarqBuf *h = ctx->harq;
    OpParams a;
    // Blocks past the threshold get one unit more. With base 10, threshold 1 and unit 4, r = 1
    // gives 40 soft bits and r = 2 gives 44.
    a.e = (ctx->e_base + (cb->r > ctx->e_threshold ? 1 : 0)) * ctx->e_unit;
    a.bg = pr->bg;
    // The lifting size is a base shifted by j: base 3 with j = 7 gives 384.
    a.zc = ldpc_lifting_base(h->info.ils) << h->info.j;
    a.qm = pr->qm;
    a.n_filler = ctx->n_filler;
    // The circular buffer is limited to the smaller of its full size and the reference size.
    a.n_cb = ctx->n_circ < ctx->n_ref ? ctx->n_circ : ctx->n_ref;
    a.max_its = pr->max_its;
    a.rv = pr->rv;
    a.crc_flags = crc_flags_of(VRB_CRC_24B);
    a.cur = {cb->seg, cb->offset};
    a.flush = pr->cbg_flush != 0;
    // The result is not needed here; vrb_dec_cb_group reads the entry's prepared flag.
    prepare_op(g->c, g->p, j, &g->batch->entry_array[j], g->batch, a);
}

} // namespace

void
vrb_dec_cb_group(NrTbDecCtx *ctx, int c, LteHarqResult *stats)
{
    VrbHarqProc *p = ctx->harq->accel;
    // Without enough slots for c blocks nothing is decoded, and every block is reported as failed.
    if (!p || !p->client || p->n < c) {
        for (int j = 0; j < c; j++)
            ctx->cbs[j].crc_ok = 0;
        return;
    }
    VrbClient *cl = p->client;
    VrbBatch *b = vrb_batch_new(cl, c);
    GroupJob g = {ctx, b, p, cl};
    // Each job writes its own entry, so no lock is needed; the flags are summed after all jobs are
    // through.
    dsu_parallel_for(ctx->params->pool, c, vrb_prepare_dec_op, &g);
    int n_prep = 0;
    for (int j = 0; j < c; j++)
        n_prep += b->entry_array[j].prepared;
    // An empty batch is never handed over: nothing would ever complete it.
    const bool done = n_prep > 0 && hand_over_and_wait(cl, b, p) == 0;
    const size_t ob = (size_t)ctx->out_cb_bytes;
    for (int j = 0; j < c; j++) {
        NrTbDecCb *cb = &ctx->cbs[j];
        const VrbBatchEntry *e = &b->entry_array[j];
        // Failure is the default. It stands for blocks that were carried but could not be
        // prepared, for a failed hand-off or wait, and for an output of the wrong length.
        cb->crc_ok = 0;
        if (e->prepared && done) {
            advance_harq(p, j, stats);
            VrbMbuf *om = p->out[j];
            if (om->data_len == ob) {
                if (ctx->out)
                    memcpy(ctx->out + (size_t)j * ob, mbuf_data(om), ob);
                // The CRC decides: a syndrome error alone does not fail the block.
                cb->crc_ok = (p->ops[j]->status & ~(1 << VRB_BBDEV_SYNDROME_ERROR)) == 0;
            }
            p->cb_ok[j] = (uint8_t)cb->crc_ok;
        } else if (cb->r < 0 && p->out[j] && p->out[j]->data_len == ob) {
            // Not carried: its soft values are unchanged, so the result and
            // the bytes of its last decode (still in its output mbuf) stand.
            if (ctx->out)
                memcpy(ctx->out + (size_t)j * ob, mbuf_data(p->out[j]), ob);
            cb->crc_ok = p->cb_ok[j];
        } else if (e->prepared) {
            // Needed for a refused hand-off, where the process keeps its buffers; after a failed
            // wait the flag was already cleared with the slot.
            p->cb_ok[j] = 0;
        }
    }
    vrb_batch_unref(b);
}

/* ---- Poller ---- */

namespace
{

// Feeds operations to the device and collects them. An operation moves from a batch's list to the
// queue, into enq, into the device, and back through deq, where the count of its batch goes down.
void *
vrb_poller(void *opaque)
{
    VrbClient *c = static_cast<VrbClient *>(opaque);
    const int burst = c->burst;
    VrbDecOp **enq = static_cast<VrbDecOp **>(tvk_malloc(sizeof(VrbDecOp *) * (size_t)burst));
    VrbDecOp **deq = static_cast<VrbDecOp **>(tvk_malloc(sizeof(VrbDecOp *) * (size_t)burst));
    TVK_ASSERT(enq && deq);
    // n counts operations in enq that the device has not accepted yet, pending those it accepted
    // and has not returned.
    int n = 0, pending = 0;
    dsu_thread_set_rt_priority(0);
    dsu_thread_set_name("VRB LDPC decoder");
    // Registers this thread with DPDK, which did not create it.
    c->ops_table.rte_thread_register();
    ListHead received, queued;
    init_list_head(&received);
    init_list_head(&queued);
    for (;;) {
        vrb_stats_sample(c);
        if (pending > 0) {
            const int k =
                    c->ops_table.rte_bbdev_dequeue_ldpc_dec_ops(c->dev_id, 0, deq, (uint16_t)burst);
            for (int i = 0; i < k; i++) {
                VrbBatch *b = static_cast<VrbBatch *>(deq[i]->opaque_data);
                // Operations may come back from several batches in one burst; each finds its own
                // batch through its opaque pointer.
                if (--b->outstanding == 0) {
                    // Post first, then drop the reference: the woken caller may drop its own at
                    // once, and the semaphore must outlive the post.
                    sem_post(&b->done);
                    vrb_batch_unref(b);
                }
            }
            pending -= k;
        }
        // Sleeps only when there is nothing queued, waiting for space or in the device. Otherwise
        // new batches are just looked for, as returned operations have to be polled.
        const int wait = list_empty(&queued) && pending == 0 && n == 0;
        // A failure ends the loop only when the poller is idle, so closing the list still lets all
        // accepted and queued operations finish.
        if (dsu_msg_list_get(c->msg_list, &received, wait) < 0 && wait)
            break;
        while (!list_empty(&received)) {
            VrbBatch *b = container_of(received.next, VrbBatch, link);
            list_del(&b->link);
            // Batches lose their identity here: entries of several join one queue and may share a
            // burst. The batch stays alive through the poller's reference.
            list_splice_tail_init(&b->entries, &queued);
        }
        while (n < burst && !list_empty(&queued)) {
            VrbBatchEntry *e = container_of(queued.next, VrbBatchEntry, link);
            list_del(&e->link);
            enq[n++] = e->op;
        }
        if (n > 0) {
            // The device may take fewer than offered. With n = 5 and k = 3, two operations move to
            // the front of enq and are offered again on the next turn.
            const int k =
                    c->ops_table.rte_bbdev_enqueue_ldpc_dec_ops(c->dev_id, 0, enq, (uint16_t)n);
            pending += k;
            n -= k;
            memmove(enq, enq + k, sizeof(VrbDecOp *) * (size_t)n);
        }
    }
    tvk_free(enq);
    tvk_free(deq);
    return nullptr;
}

// For a batch still in the list after the poller ended: drops the reference taken on the poller's
// behalf.
void
drop_left_batch(void *, ListHead *msg)
{
    vrb_batch_unref(container_of(msg, VrbBatch, link));
}

void
free_pools(VrbClient *c)
{
    // Also works on a half-built client, where groups not reached yet have a count of 0.
    for (int g = 0; g < VRB_GROUPS; g++) {
        VrbPoolGroup *grp = &c->groups[g];
        const int count = atomic_load(grp->count);
        for (int i = 0; i < count; i++)
            c->ops_table.rte_mempool_free(grp->pools[i]);
        grp->count = 0;
    }
}

void
unregister_and_free(VrbClient *c)
{
    // Unpublished before the memory goes, so vrb_client stops handing out the pointer first.
    g_client.store(nullptr, std::memory_order_release);
    tvk_free(c);
}

/* ---- Hook for the NR transport-block decoder ---- */

VrbHarqProc *
hook_new(void *)
{
    return vrb_harq_proc_new();
}

void
hook_release(void *, VrbHarqProc *p, int n)
{
    vrb_harq_proc_release(p, n);
}

void
hook_delete(void *, VrbHarqProc **p)
{
    vrb_harq_proc_delete(p);
}

int
hook_alloc(void *, VrbHarqProc *p, int c)
{
    return vrb_alloc_dec_op_group(p, c);
}

int
hook_dec_cb(void *, const LlrSegment *seg, int offset, int e, uint8_t *out, int out_bytes, int bg,
            int zc, int qm, int n_filler, int n_cb, int max_its, int rv, VrbHarqProc *p,
            LteHarqResult *stats, int check_kind)
{
    // Reduces the negative status values of vrb_dec_cb to plain -1.
    return vrb_dec_cb(seg, offset, e, out, out_bytes, bg, zc, qm, n_filler, n_cb, max_its, rv, p,
                      stats, check_kind) == 0
                   ? 0
                   : -1;
}

void
hook_dec_group(void *, NrTbDecCtx *ctx, int c, LteHarqResult *stats)
{
    vrb_dec_cb_group(ctx, c, stats);
}

const NrAccelOps accel_hook = {
        .harq_proc_new = hook_new,
        .harq_proc_release = hook_release,
        .harq_proc_delete = hook_delete,
        .alloc_dec_op_group = hook_alloc,
        .dec_cb = hook_dec_cb,
        .dec_cb_group = hook_dec_group,
};

} // namespace

/* ---- Start and end ---- */

int
vrb_init_client(const VrbConfig *cfg)
{
    // A size of 0 passes, as it means the default chosen further down.
    if (cfg->pool_size >= 1 && cfg->pool_size < VRB_MIN_POOL_SIZE) {
        printf("[VRB] Pool size must be greater than %d\n", VRB_MIN_POOL_SIZE);
        return -1;
    }
    // One client per process at a time; a second start fails and leaves the first running.
    if (vrb_client())
        return -1;
    char pci_arg[64], token_arg[64];
    // The configured address wins, then the configuration's default, then the built-in one; the
    // token follows the same order.
    snprintf(pci_arg, sizeof(pci_arg), "-a%s",
             cfg->pcie_addr
                     ? cfg->pcie_addr
                     : (cfg->default_pcie_addr ? cfg->default_pcie_addr : VRB_DEFAULT_PCIE_ADDR));
    snprintf(token_arg, sizeof(token_arg), "--vfio-vf-token=%s",
             cfg->vfio_token ? cfg->vfio_token
                             : (cfg->default_vfio_token ? cfg->default_vfio_token
                                                        : VRB_DEFAULT_VFIO_TOKEN));
    VrbClient *c = static_cast<VrbClient *>(tvk_mallocz(sizeof(VrbClient)));
    if (!c)
        return -1;
    c->log_cb = cfg->log_cb;
    c->log_opaque = cfg->log_opaque;
    c->timeout_ns = cfg->timeout_ns ? cfg->timeout_ns : (uint32_t)VRB_DEFAULT_TIMEOUT_NS;
    g_client.store(c, std::memory_order_release);
    vrb_log(c, "Initializing EAL with PCI address %s and VFIO token %s\n", pci_arg, token_arg);

    const char *path = cfg->lib_path ? cfg->lib_path : "";
    // RTLD_NOW makes unresolved symbols fail here instead of at the first call into the plug-in.
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "Could not load %s (%s)\n", path, dlerror());
        unregister_and_free(c);
        return -1;
    }
    VrbPluginInitFn *init = reinterpret_cast<VrbPluginInitFn *>(dlsym(lib, "fecoffload_init"));
    if (!init) {
        fprintf(stderr, "Could not find fecoffload_init function in %s\n", path);
        unregister_and_free(c);
        return -1;
    }
    init(&c->ops_table);
    void *const *slots = reinterpret_cast<void *const *>(&c->ops_table);
    // Visits slots 1 up to the last and then slot 0 through the modulo. Every entry must be
    // filled, since the calls elsewhere use the table without null checks.
    for (int i = 1; i <= VRB_OPS_SLOTS; i++) {
        if (!slots[i % VRB_OPS_SLOTS]) {
            unregister_and_free(c);
            return -1;
        }
    }
    const int started = c->ops_table.populate_active_device_and_start(pci_arg, token_arg,
                                                                      &c->driver_name, &c->dev_id);
    vrb_log(c, "Populated %d devices\n", started);
    // Exactly one device must have started, because the client keeps a single device id.
    if (started != 1) {
        unregister_and_free(c);
        return -1;
    }
    uint32_t ps = cfg->pool_size ? cfg->pool_size : (uint32_t)VRB_DEFAULT_POOL_SIZE;
    if (ps > 0x7FFFFFFF)
        ps = 0x7FFFFFFF;
    // Adding one to a power of two minus one clears all its bits: 8191 & 8192 is 0, so no warning,
    // while 8192 & 8193 is 8192.
    if (((ps + 1) & ps) != 0)
        vrb_log(c, "Warning: For better performance, VRB pool size should be a power of two minus "
                   "one\n");
    c->pool_size = (int32_t)ps;
    // Each group starts with one pool made right here; later ones come from vrb_grow_pool. If one
    // fails, the pools made so far and the device are given back.
    for (int g = 0; g < VRB_GROUPS; g++) {
        VrbPoolGroup *grp = &c->groups[g];
        snprintf(grp->name, sizeof(grp->name), "%s", group_stems[g]);
        grp->capacity = VRB_MAX_POOLS;
        grp->owner = c;
        grp->data_room = g == VRB_GROUP_OPS ? 0 : data_room_of(group_data_size[g]);
        struct rte_mempool *pool =
                g == VRB_GROUP_OPS
                        ? vrb_create_ops_pool(c, 0, c->pool_size, grp->name)
                        : vrb_create_mbuf_pool(c, grp->data_room, 0, c->pool_size, grp->name);
        if (!pool) {
            if (g == VRB_GROUP_OPS)
                printf("[VRB] Failed to create ops pool!\n");
            else
                printf("[VRB] Failed to create mbuf pool %d!\n", g);
            free_pools(c);
            c->ops_table.rte_bbdev_close(c->dev_id);
            unregister_and_free(c);
            return -1;
        }
        grp->pools[0] = pool;
        grp->count = 1;
    }
    // Limited to 16 bits because the burst is passed to the device calls as uint16_t.
    c->burst = cfg->burst_size ? (int32_t)(cfg->burst_size > 0xFFFF ? 0xFFFF : cfg->burst_size)
                               : (int32_t)VRB_DEFAULT_BURST;
    // The list and the lock must exist before the poller starts.
    c->msg_list = dsu_msg_list_new();
    TVK_ASSERT(c->msg_list);
    pthread_mutex_init(&c->stats_lock, nullptr);
    if (dsu_thread_start(&c->poller, vrb_poller, c) < 0) {
        dsu_msg_list_destroy(c->msg_list);
        pthread_mutex_destroy(&c->stats_lock);
        free_pools(c);
        c->ops_table.rte_bbdev_close(c->dev_id);
        unregister_and_free(c);
        return -1;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 32; i++)
        CPU_SET(i, &set);
    // Lets the calling thread run on CPUs 0 to 31; the poller, started above, is not changed by
    // this.
    if (dsu_thread_self())
        dsu_thread_set_affinity(&set);
    else
        sched_setaffinity(0, sizeof(set), &set);
    // Installed last, so the transport-block decoder reaches the client only when pools, list and
    // poller are ready.
    nr_accel_set_ops(&accel_hook, nullptr);
    vrb_log(c, "Init succeeded\n");
    return 0;
}

// Ends the process on any failure, which includes a call while a client is already active.
void
vrb_init(const VrbConfig *cfg)
{
    if (vrb_init_client(cfg) < 0) {
        printf("[VRB] Device init failed\n");
        fflush(stdout);
        exit(1);
    }
}

// HARQ processes keep a pointer to the client and free into its pools, so they must be released
// before this call.
void
vrb_end(void)
{
    VrbClient *c = vrb_client();
    if (!c)
        return;
    // The order matters: no new work through the hook, then the list is closed so the poller
    // finishes and can be joined, then leftover batches are dropped, and only after that may pools
    // and device go.
    nr_accel_set_ops(nullptr, nullptr);
    dsu_msg_list_close(c->msg_list);
    dsu_thread_join(c->poller, nullptr);
    dsu_msg_list_drain_destroy(c->msg_list, drop_left_batch, nullptr);
    // A pool growth still running would store into a freed group.
    while (atomic_load(c->growing) != 0)
        usleep(100);
    free_pools(c);
    c->ops_table.rte_bbdev_close(c->dev_id);
    pthread_mutex_destroy(&c->stats_lock);
    unregister_and_free(c);
}

// Fails with -1 when there is no client. Each counter is read on its own, so values taken while
// decoding runs need not belong to the same moment.
int
vrb_get_info(VrbInfo *info)
{
    VrbClient *c = vrb_client();
    if (!c)
        return -1;
    memset(info, 0, sizeof(*info));
    info->pool_size = c->pool_size;
    info->burst = c->burst;
    for (int g = 0; g < VRB_GROUPS; g++) {
        info->n_pools[g] = atomic_load(c->groups[g].count);
        info->allocated[g] = atomic_load(c->allocated[g]);
    }
    info->timeouts = atomic_load(c->timeouts);
    info->timeouts_freed = atomic_load(c->timeouts_freed);
    info->quarantined = atomic_load(c->quarantined);
    info->growing = atomic_load(c->growing);
    return 0;
}
