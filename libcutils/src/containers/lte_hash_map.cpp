#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/hash_map.h"

#include <string.h>

uint32_t
lte_hash(const void *key, int key_len, int bits)
{
    const uint8_t *p = static_cast<const uint8_t *>(key);
    uint32_t h = 1;
    int n = key_len;
    for (; n >= 4; n -= 4, p += 4) {
        uint32_t w =
                (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        h = (h + w) * 0x9E370001u;
    }
    if (n == 1)
        h = (h + p[0]) * 0x9E370001u;
    else if (n == 2)
        h = (h + (p[0] + 256u * p[1])) * 0x9E370001u;
    else if (n == 3)
        h = (h + 256u * (p[0] + 256u * p[1]) + p[2]) * 0x9E370001u;
    return bits <= 0 ? 0 : h >> (32 - bits);
}

LteHashMap *
lte_hash_map_new(int bits)
{
    if (bits < 1 || bits > 30)
        return nullptr;
    LteHashMap *s = tvk_new<LteHashMap>();
    if (!s)
        return nullptr;
    s->bits = bits;
    s->size = 1 << bits;
    s->buckets = tvk_new_array<LteHashEntry *>((size_t)s->size);
    if (!s->buckets) {
        tvk_free(s);
        return nullptr;
    }
    return s;
}

void
lte_hash_map_free(LteHashMap *s)
{
    if (!s)
        return;
    tvk_free(s->buckets);
    tvk_free(s);
}

static void
bucket_push(LteHashEntry **slot, LteHashEntry *e)
{
    e->next = *slot;
    if (e->next)
        e->next->pprev = &e->next;
    e->pprev = slot;
    *slot = e;
}

static void
hash_map_grow(LteHashMap *s)
{
    if (s->bits >= 30)
        return;
    int bits = s->bits + 1;
    LteHashEntry **nb = tvk_new_array<LteHashEntry *>((size_t)1 << bits);
    if (!nb)
        return;
    for (int i = 0; i < s->size; i++) {
        LteHashEntry *e = s->buckets[i];
        while (e) {
            LteHashEntry *next = e->next;
            bucket_push(&nb[lte_hash(e->key, e->key_len, bits)], e);
            e = next;
        }
    }
    tvk_free(s->buckets);
    s->buckets = nb;
    s->bits = bits;
    s->size = 1 << bits;
}

LteHashEntry **
lte_hash_map_add(LteHashMap *s, LteHashEntry *e, const void *key, int key_len)
{
    if (s->hash_count >= s->size)
        hash_map_grow(s);
    LteHashEntry **slot = &s->buckets[lte_hash(key, key_len, s->bits)];
    e->key = key;
    e->key_len = key_len;
    bucket_push(slot, e);
    s->hash_count++;
    return slot;
}

void
lte_hash_map_del(LteHashMap *s, LteHashEntry *e)
{
    TVK_ASSERT(s->hash_count > 0);
    *e->pprev = e->next;
    if (e->next)
        e->next->pprev = e->pprev;
    e->pprev = nullptr;
    e->next = nullptr;
    e->key = nullptr;
    e->key_len = 0;
    s->hash_count--;
}

LteHashEntry *
lte_hash_map_find(const LteHashMap *s, const void *key, int key_len)
{
    for (LteHashEntry *e = s->buckets[lte_hash(key, key_len, s->bits)]; e; e = e->next)
        if (e->key_len == key_len && memcmp(e->key, key, (size_t)key_len) == 0)
            return e;
    return nullptr;
}

static int
bitmap_find(const uint64_t *bitmap, int start, int count, bool one)
{
    if (start < 0)
        start = 0;
    if (start >= count)
        return -1;
    int words = (count + 63) / 64;
    for (int w = start / 64; w < words; w++) {
        uint64_t v = one ? bitmap[w] : ~bitmap[w];
        if (w == start / 64)
            v &= ~(uint64_t)0 << (start % 64);
        if (v) {
            int bit = w * 64 + __builtin_ctzll(v);
            return bit < count ? bit : -1;
        }
    }
    return -1;
}

int
lte_bitmap_find_zero(const uint64_t *bitmap, int start, int count)
{
    return bitmap_find(bitmap, start, count, false);
}

int
lte_bitmap_find_one(const uint64_t *bitmap, int start, int count)
{
    return bitmap_find(bitmap, start, count, true);
}
