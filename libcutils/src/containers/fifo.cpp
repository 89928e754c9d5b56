#include "libcutils/fifo.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>
#include <type_traits>

static_assert(std::is_standard_layout_v<PacketBuf>);
static_assert(sizeof(PacketBuf) % 16 == 0, "payload stays 16-byte aligned");

void
tx_packet_queue_init(TxPacketQueue *pq, int max_count, int max_bytes)
{
    init_list_head(&pq->link);
    pq->count = 0;
    pq->byte_count = 0;
    pq->max_count = max_count;
    pq->max_bytes = max_bytes;
}

PacketBuf *
tx_packet_add_buf(TxPacketQueue *pq, const void *src, int len)
{
    if (len < 0 || pq->count >= pq->max_count || (int64_t)pq->byte_count + len > pq->max_bytes)
        return nullptr;
    PacketBuf *p = static_cast<PacketBuf *>(tvk_malloc(sizeof(PacketBuf) + (size_t)len));
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(*p));
    p->data = reinterpret_cast<uint8_t *>(p + 1);
    p->capacity = len;
    if (src) {
        memcpy(p->data, src, (size_t)len);
        p->len = len;
    }
    list_add_tail(&p->link, &pq->link);
    pq->count++;
    pq->byte_count += len;
    return p;
}

int
tx_packet_add(TxPacketQueue *pq, const void *src, int len)
{
    return tx_packet_add_buf(pq, src, len) ? 1 : 0;
}

void
tx_packet_remove(TxPacketQueue *pq, PacketBuf *p)
{
    list_del(&p->link);
    pq->count--;
    pq->byte_count -= p->len;
    TVK_ASSERT(pq->count >= 0);
    TVK_ASSERT(pq->byte_count >= 0);
    tvk_free(p);
}

PacketBuf *
tx_packet_first(TxPacketQueue *pq)
{
    return list_empty(&pq->link) ? nullptr : list_first_entry(&pq->link, PacketBuf, link);
}

void
tx_packet_queue_free(TxPacketQueue *pq)
{
    ListHead *e = pq->link.next;
    while (e != &pq->link) {
        ListHead *next = e->next;
        tvk_free(list_entry(e, PacketBuf, link));
        e = next;
    }
}

void
tx_packet_queue_reset(TxPacketQueue *pq)
{
    tx_packet_queue_free(pq);
    init_list_head(&pq->link);
    pq->count = 0;
    pq->byte_count = 0;
}

LteFifo *
lff_create(int size, int empty)
{
    TVK_ASSERT(size > 0);
    uint32_t n = 1;
    while (n < (uint32_t)size)
        n <<= 1;
    LteFifo *f = static_cast<LteFifo *>(tvk_malloc(sizeof(LteFifo) + n * sizeof(int32_t)));
    if (!f)
        return nullptr;
    f->read_index = 0;
    f->write_index = 0;
    f->mask = (int)(n - 1);
    f->empty = empty;
    for (uint32_t i = 0; i < n; i++)
        f->slots[i] = empty;
    return f;
}

void
lff_push(LteFifo *f, int value)
{
    uint32_t i = __atomic_fetch_add(&f->write_index, 1, __ATOMIC_RELAXED);
    __atomic_exchange_n(&f->slots[i & (uint32_t)f->mask], value, __ATOMIC_ACQ_REL);
}

int
lff_pop(LteFifo *f, int *value)
{
    int32_t v = __atomic_exchange_n(&f->slots[f->read_index & (uint32_t)f->mask], f->empty,
                                    __ATOMIC_ACQ_REL);
    if (v == f->empty)
        return 0;
    *value = v;
    f->read_index++;
    return 1;
}

void
lff_free(LteFifo *f)
{
    tvk_free(f);
}
