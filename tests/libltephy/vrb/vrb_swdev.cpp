// Software LDPC-decoder device of the accelerator client's tests.
#include "vrb_swdev.h"

#include "libltephy/ldpc_dec.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdlib.h>
#include <string.h>
#include <thread>

struct rte_mempool {
    std::mutex m;
    bool is_ops = false;
    uint16_t data_room = 0;
    std::vector<void *> all;
    std::vector<void *> free_list;
    std::vector<uint8_t> in_pool; // by element index
};

namespace swdev
{

namespace
{

Device *dev = new Device;

// An mbuf's index in its pool is kept in dynfield1[0].
int
mbuf_index(const VrbMbuf *m)
{
    return (int)m->dynfield1[0];
}

void
violation()
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->violations++;
}

uint8_t
start(const char *pci, const char *token, const char **name, uint8_t *id)
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->pci_arg = pci;
    dev->token_arg = token;
    if (dev->start_result != 1)
        return (uint8_t)dev->start_result;
    *name = "swdev";
    *id = 7;
    return 1;
}

int
close_dev(uint16_t id)
{
    std::lock_guard<std::mutex> g(dev->lock);
    if (id == 7)
        dev->closed++;
    return 0;
}

int
thread_register()
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->registered++;
    return 0;
}

bool
creation_allowed()
{
    int delay;
    bool ok;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        ok = dev->creates != dev->fail_pool_create;
        dev->creates++;
        delay = dev->create_delay_ms;
    }
    if (delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return ok;
}

struct rte_mempool *
op_pool_create(const char *name, int type, unsigned n, unsigned cache, int socket)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->pool_names.push_back(name);
        dev->pool_sizes.push_back(n);
        dev->op_pool_types.push_back(type);
        if (cache != 0 || socket != -1)
            dev->violations++;
    }
    if (!creation_allowed())
        return nullptr;
    rte_mempool *p = new rte_mempool;
    p->is_ops = true;
    for (unsigned i = 0; i < n; i++) {
        VrbDecOp *op = static_cast<VrbDecOp *>(calloc(1, sizeof(VrbDecOp)));
        op->mempool = p;
        p->all.push_back(op);
    }
    p->in_pool.assign(n, 1);
    for (unsigned i = n; i-- > 0;)
        p->free_list.push_back(p->all[i]);
    std::lock_guard<std::mutex> g(dev->lock);
    dev->live_pools++;
    return p;
}

struct rte_mempool *
mbuf_pool_create(const char *name, unsigned n, unsigned cache, uint16_t priv, uint16_t room,
                 int socket)
{
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->pool_names.push_back(name);
        dev->pool_sizes.push_back(n);
        dev->data_rooms.push_back(room);
        if (cache != 0 || priv != 0 || socket != -1)
            dev->violations++;
    }
    if (!creation_allowed())
        return nullptr;
    rte_mempool *p = new rte_mempool;
    p->data_room = room;
    for (unsigned i = 0; i < n; i++) {
        VrbMbuf *m = static_cast<VrbMbuf *>(aligned_alloc(64, sizeof(VrbMbuf)));
        memset(m, 0, sizeof(*m));
        m->buf_addr = malloc(room);
        m->buf_len = room;
        m->pool = p;
        m->dynfield1[0] = i;
        p->all.push_back(m);
    }
    p->in_pool.assign(n, 1);
    for (unsigned i = n; i-- > 0;)
        p->free_list.push_back(p->all[i]);
    std::lock_guard<std::mutex> g(dev->lock);
    dev->live_pools++;
    return p;
}

void
pool_free(struct rte_mempool *p)
{
    if (p->free_list.size() != p->all.size())
        violation(); // elements still out
    for (void *e : p->all) {
        if (!p->is_ops)
            free(static_cast<VrbMbuf *>(e)->buf_addr);
        free(e);
    }
    delete p;
    std::lock_guard<std::mutex> g(dev->lock);
    dev->live_pools--;
}

int
mbuf_alloc_bulk(struct rte_mempool *p, VrbMbuf **out, unsigned n)
{
    std::lock_guard<std::mutex> g(p->m);
    if (p->free_list.size() < n)
        return -1;
    for (unsigned i = 0; i < n; i++) {
        VrbMbuf *m = static_cast<VrbMbuf *>(p->free_list.back());
        p->free_list.pop_back();
        p->in_pool[mbuf_index(m)] = 0;
        m->data_off = std::min<uint16_t>(VRB_PKTMBUF_HEADROOM, m->buf_len);
        m->data_len = 0;
        m->pkt_len = 0;
        m->nb_segs = 1;
        m->next = nullptr;
        m->refcnt = 1;
        out[i] = m;
    }
    return 0;
}

VrbMbuf *
mbuf_alloc(struct rte_mempool *)
{
    violation(); // never called by the client
    return nullptr;
}

void
mbuf_free_bulk(VrbMbuf **arr, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        VrbMbuf *m = arr[i];
        while (m) {
            VrbMbuf *next = m->next;
            rte_mempool *p = m->pool;
            std::lock_guard<std::mutex> g(p->m);
            if (p->in_pool[mbuf_index(m)]) {
                violation();
            } else {
                p->in_pool[mbuf_index(m)] = 1;
                p->free_list.push_back(m);
            }
            m = next;
        }
    }
}

int
op_alloc_bulk(struct rte_mempool *p, VrbDecOp **out, unsigned n)
{
    std::lock_guard<std::mutex> g(p->m);
    if (p->free_list.size() < n)
        return -1;
    for (unsigned i = 0; i < n; i++) {
        VrbDecOp *op = static_cast<VrbDecOp *>(p->free_list.back());
        p->free_list.pop_back();
        const size_t idx = (size_t)(std::find(p->all.begin(), p->all.end(), op) - p->all.begin());
        p->in_pool[idx] = 0;
        out[i] = op;
    }
    return 0;
}

void
op_free_bulk(VrbDecOp **ops, unsigned n)
{
    if (n == 0)
        return;
    rte_mempool *p = ops[0]->mempool;
    std::lock_guard<std::mutex> g(p->m);
    for (unsigned i = 0; i < n; i++) {
        if (ops[i]->mempool != p) {
            violation();
            continue;
        }
        const size_t idx =
                (size_t)(std::find(p->all.begin(), p->all.end(), ops[i]) - p->all.begin());
        if (p->in_pool[idx]) {
            violation();
            continue;
        }
        p->in_pool[idx] = 1;
        p->free_list.push_back(ops[i]);
    }
}

char *
append_current(VrbMbuf *m, uint16_t len)
{
    const int tail = (int)m->buf_len - (int)m->data_off - (int)m->data_len;
    if (len > tail)
        return nullptr;
    char *p = static_cast<char *>(m->buf_addr) + m->data_off + m->data_len;
    m->data_len = (uint16_t)(m->data_len + len);
    m->pkt_len += len;
    return p;
}

uint8_t *
data_of(VrbMbuf *m)
{
    return static_cast<uint8_t *>(m->buf_addr) + m->data_off;
}

// One code block, as the device would: combine, decode, check.
void
process(VrbDecOp *op)
{
    VrbLdpcDec *ld = &op->ldpc_dec;
    VrbMbuf *bufs[4] = {ld->input.data, ld->hard_output.data, ld->harq_combined_output.data,
                        (ld->op_flags & VRB_LDPC_HQ_COMBINE_IN_ENABLE)
                                ? ld->harq_combined_input.data
                                : nullptr};
    for (VrbMbuf *b : bufs)
        for (VrbMbuf *s = b; s; s = s->next)
            if (is_free(s))
                violation();
    const int bg = ld->basegraph - 1, z = ld->z_c;
    const int ils = ldpc_lifting_table[z] & 7, j = ldpc_lifting_table[z] >> 3;
    const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
    const int cb_bytes = ((g->n_cols - g->n_rows) * z - ld->n_filler) / 8;
    const int stride = (g->n_cols * z + 15) & ~15;
    int8_t *soft = static_cast<int8_t *>(aligned_alloc(16, (size_t)stride));
    memset(soft, 0, (size_t)stride);
    LdpcRange range = {0x7FFFFFFF, 0};
    uint32_t hin_len = 0;
    if (ld->op_flags & VRB_LDPC_HQ_COMBINE_IN_ENABLE) {
        const uint8_t *h = data_of(ld->harq_combined_input.data);
        hin_len = ld->harq_combined_input.length;
        memcpy(&range, h, sizeof(range));
        memcpy(soft + 2 * z, h + sizeof(range), (size_t)range.hi);
    }
    std::vector<int8_t> llr;
    std::vector<int> segs;
    for (VrbMbuf *s = ld->input.data; s; s = s->next) {
        const int8_t *d = reinterpret_cast<const int8_t *>(data_of(s));
        llr.insert(llr.end(), d, d + s->data_len);
        segs.push_back(s->data_len);
    }
    int status = 0;
    std::vector<int8_t> received = llr;
    if ((uint32_t)llr.size() != ld->e || ld->input.data->pkt_len != ld->e)
        status |= 1 << VRB_BBDEV_DATA_ERROR;
    for (auto &v : llr)
        v = (int8_t)(uint8_t)(0u - (uint8_t)v);
    const LlrSegment seg = {llr.data(), (int32_t)llr.size()};
    ldpc_rate_dematch(cb_bytes, &seg, 0, (int)llr.size(), soft, &range, bg, ils, j, ld->q_m,
                      ld->rv_index, ld->n_cb);
    int kind = LDPC_CHECK_CRC16_CORE;
    if (ld->op_flags & VRB_LDPC_CRC_TYPE_24A_CHECK)
        kind = LDPC_CHECK_CRC24A;
    else if (ld->op_flags & VRB_LDPC_CRC_TYPE_24B_CHECK)
        kind = LDPC_CHECK_CRC24B;
    LteHarqResult st = {};
    std::vector<uint8_t> out((size_t)cb_bytes);
    const LdpcDecConfig cfg = {bg, ils, j, kind, ld->iter_max, 0, 0};
    const int ret = ldpc_decode_cb(out.data(), cb_bytes, soft, range.lo, range.hi, &cfg, &st);
    ld->iter_count = (uint8_t)(st.count ? st.total_its : 0);
    if (ret != 0)
        status |= 1 << VRB_BBDEV_CRC_ERROR | 1 << VRB_BBDEV_SYNDROME_ERROR;
    VrbMbuf *ho = ld->harq_combined_output.data;
    memcpy(data_of(ho), &range, sizeof(range));
    memcpy(data_of(ho) + sizeof(range), soft + 2 * z, (size_t)range.hi);
    ho->data_len = (uint16_t)(sizeof(range) + (size_t)range.hi);
    ho->pkt_len = ho->data_len;
    VrbMbuf *om = ld->hard_output.data;
    const int n = (ld->op_flags & VRB_LDPC_CRC_TYPE_24B_DROP) ? cb_bytes - 3 : cb_bytes;
    memcpy(data_of(om), out.data(), (size_t)n);
    om->data_len = (uint16_t)n;
    om->pkt_len = (uint32_t)n;
    free(soft);
    std::lock_guard<std::mutex> gl(dev->lock);
    op->status = dev->force_status >= 0 ? dev->force_status.load() : status;
    dev->processed++;
    dev->last_input = received;
    dev->last_seg_lens = segs;
    dev->last_flags = ld->op_flags;
    dev->last_harq_in_len = hin_len;
}

uint16_t
enqueue(uint16_t id, uint16_t q, VrbDecOp **ops, uint16_t n)
{
    std::lock_guard<std::mutex> g(dev->lock);
    if (id != 7 || q != 0 || n == 0)
        dev->violations++;
    const uint16_t k = (uint16_t)std::min<int>(n, dev->accept_max.load());
    if (k < n)
        dev->partial_enqueues++;
    for (int i = 0; i < k; i++)
        (dev->hold ? dev->held_ops : dev->inflight).push_back(ops[i]);
    return k;
}

uint16_t
dequeue(uint16_t id, uint16_t q, VrbDecOp **ops, uint16_t max)
{
    std::vector<VrbDecOp *> take;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        if (id != 7 || q != 0)
            dev->violations++;
        const size_t k = std::min<size_t>(max, dev->inflight.size());
        take.assign(dev->inflight.begin(), dev->inflight.begin() + (long)k);
        dev->inflight.erase(dev->inflight.begin(), dev->inflight.begin() + (long)k);
    }
    for (size_t i = 0; i < take.size(); i++) {
        process(take[i]);
        ops[i] = take[i];
    }
    return (uint16_t)take.size();
}

} // namespace

Device &
device()
{
    return *dev;
}

void
reset()
{
    delete dev;
    dev = new Device;
}

void
release_held()
{
    std::lock_guard<std::mutex> g(dev->lock);
    dev->inflight.insert(dev->inflight.end(), dev->held_ops.begin(), dev->held_ops.end());
    dev->held_ops.clear();
}

bool
is_free(const VrbMbuf *m)
{
    rte_mempool *p = m->pool;
    std::lock_guard<std::mutex> g(p->m);
    return p->in_pool[mbuf_index(m)] != 0;
}

VrbOps
table()
{
    VrbOps t = {};
    t.populate_active_device_and_start = start;
    t.rte_bbdev_close = close_dev;
    t.rte_thread_register = thread_register;
    t.rte_pktmbuf_alloc_bulk = mbuf_alloc_bulk;
    t.rte_pktmbuf_alloc = mbuf_alloc;
    t.rte_pktmbuf_free_bulk = mbuf_free_bulk;
    t.rte_bbdev_dec_op_alloc_bulk = op_alloc_bulk;
    t.rte_bbdev_dec_op_free_bulk = op_free_bulk;
    t.rte_pktmbuf_append_current = append_current;
    t.rte_bbdev_op_pool_create = op_pool_create;
    t.rte_pktmbuf_pool_create = mbuf_pool_create;
    t.rte_mempool_free = pool_free;
    t.rte_bbdev_enqueue_ldpc_dec_ops = enqueue;
    t.rte_bbdev_dequeue_ldpc_dec_ops = dequeue;
    return t;
}

} // namespace swdev
