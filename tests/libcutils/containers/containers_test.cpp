#include "libcutils/alloc.h"
#include "libcutils/fifo.h"
#include "libcutils/hash_map.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

/* ---- Hash map ---- */

std::vector<uint8_t>
from_hex(const std::string &s)
{
    std::vector<uint8_t> v;
    if (s == "-")
        return v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return v;
}

TEST(HashMap, HashMatchesReferenceVectors)
{
    // Recomputed by tests/libcutils/data/hash_vectors.py.
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/hash_vectors.txt");
    ASSERT_TRUE(f.good());
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string key, hash;
        uint32_t i6, i10;
        ss >> key >> hash >> i6 >> i10;
        auto k = from_hex(key);
        uint32_t h = (uint32_t)std::stoul(hash, nullptr, 16);
        EXPECT_EQ(lte_hash(k.data(), (int)k.size(), 32), h) << key;
        EXPECT_EQ(lte_hash(k.data(), (int)k.size(), 6), i6) << key;
        EXPECT_EQ(lte_hash(k.data(), (int)k.size(), 10), i10) << key;
        n++;
    }
    EXPECT_GE(n, 30);
    EXPECT_EQ(lte_hash("abc", 3, 10), 659u);
}

struct Rec {
    LteHashEntry e;
    uint32_t key;
};

LteHashEntry *
find(LteHashMap *m, uint32_t key)
{
    return lte_hash_map_find(m, &key, sizeof(key));
}

TEST(HashMap, DoublesWhenFullAndKeepsEveryEntry)
{
    LteHashMap *m = lte_hash_map_new(6);
    ASSERT_NE(m, nullptr);
    std::vector<Rec> recs(200);
    for (int i = 0; i < 64; i++) {
        recs[i].key = 0x4600 + i * 7;
        lte_hash_map_add(m, &recs[i].e, &recs[i].key, sizeof(uint32_t));
    }
    EXPECT_EQ(m->size, 64);
    EXPECT_EQ(m->hash_count, 64);
    recs[64].key = 99999;
    LteHashEntry **slot = lte_hash_map_add(m, &recs[64].e, &recs[64].key, 4);
    EXPECT_EQ(m->size, 128);
    EXPECT_EQ(m->bits, 7);
    EXPECT_EQ(slot, &m->buckets[lte_hash(&recs[64].key, 4, 7)]);
    for (int i = 65; i < 200; i++) {
        recs[i].key = 1000000 + i;
        lte_hash_map_add(m, &recs[i].e, &recs[i].key, 4);
    }
    EXPECT_EQ(m->size, 256);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(find(m, recs[i].key), &recs[i].e) << i;
    EXPECT_EQ(find(m, 12345678), nullptr);
    // Every chain is consistent: each entry's pprev points at it.
    for (int b = 0; b < m->size; b++)
        for (LteHashEntry **pp = &m->buckets[b]; *pp; pp = &(*pp)->next)
            EXPECT_EQ((*pp)->pprev, pp);
    for (auto &r : recs)
        lte_hash_map_del(m, &r.e);
    EXPECT_EQ(m->hash_count, 0);
    for (int b = 0; b < m->size; b++)
        EXPECT_EQ(m->buckets[b], nullptr);
    lte_hash_map_free(m);
}

TEST(HashMap, RekeyAndDuplicates)
{
    LteHashMap *m = lte_hash_map_new(2);
    Rec a{{}, 7}, b{{}, 7};
    lte_hash_map_add(m, &a.e, &a.key, 4);
    lte_hash_map_add(m, &b.e, &b.key, 4);
    LteHashEntry *first = find(m, 7);
    ASSERT_TRUE(first == &a.e || first == &b.e);
    lte_hash_map_del(m, first);
    EXPECT_EQ(first->key, nullptr);
    EXPECT_EQ(first->pprev, nullptr);
    LteHashEntry *second = find(m, 7);
    EXPECT_EQ(second, first == &a.e ? &b.e : &a.e);
    // Re-inserted under another key, it moves to that key's bucket.
    Rec *r = first == &a.e ? &a : &b;
    r->key = 8;
    lte_hash_map_add(m, &r->e, &r->key, 4);
    EXPECT_EQ(find(m, 8), &r->e);
    EXPECT_EQ(find(m, 7), second);
    // Keys of other lengths do not match.
    uint16_t short_key = 8;
    EXPECT_EQ(lte_hash_map_find(m, &short_key, 2), nullptr);
    lte_hash_map_del(m, second);
    lte_hash_map_del(m, &r->e);
    lte_hash_map_free(m);
    EXPECT_EQ(lte_hash_map_new(0), nullptr);
}

void
delete_from_emptied_map()
{
    LteHashMap *m = lte_hash_map_new(6);
    Rec a{{}, 1};
    lte_hash_map_add(m, &a.e, &a.key, 4);
    m->hash_count = 0;
    lte_hash_map_del(m, &a.e);
}

TEST(HashMapDeath, DeleteFromEmptyMap)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(delete_from_emptied_map(),
                 "lte_hash_map_del: Assertion `s->hash_count > 0' failed");
}

TEST(Bitmap, FindZeroAndOne)
{
    uint64_t bm[2] = {~0ull, 0x3F};
    EXPECT_EQ(lte_bitmap_find_zero(bm, 0, 128), 70);
    EXPECT_EQ(lte_bitmap_find_zero(bm, 0, 70), -1);
    EXPECT_EQ(lte_bitmap_find_zero(bm, 71, 128), 71);
    EXPECT_EQ(lte_bitmap_find_one(bm, 0, 128), 0);
    EXPECT_EQ(lte_bitmap_find_one(bm, 64, 128), 64);
    EXPECT_EQ(lte_bitmap_find_one(bm, 70, 128), -1);
    EXPECT_EQ(lte_bitmap_find_one(bm, 5, 5), -1);
    // Against a plain scan over random maps.
    std::mt19937_64 rng(11);
    for (int t = 0; t < 500; t++) {
        uint64_t m[3] = {rng() & rng(), rng() | rng(), rng() & rng() & rng()};
        int start = (int)(rng() % 192), count = (int)(rng() % 193);
        int z = -1, o = -1;
        for (int i = start; i < count; i++) {
            bool set = m[i / 64] >> (i % 64) & 1;
            if (!set && z < 0)
                z = i;
            if (set && o < 0)
                o = i;
        }
        EXPECT_EQ(lte_bitmap_find_zero(m, start, count), z);
        EXPECT_EQ(lte_bitmap_find_one(m, start, count), o);
    }
}

/* ---- Packet queue ---- */

TEST(PacketQueue, LimitsInCountAndBytes)
{
    TxPacketQueue q;
    tx_packet_queue_init(&q, 2, 100000);
    EXPECT_EQ(tx_packet_add(&q, "abc", 3), 1);
    EXPECT_EQ(tx_packet_add(&q, "defg", 4), 1);
    EXPECT_EQ(tx_packet_add(&q, "h", 1), 0);
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(q.byte_count, 7);
    PacketBuf *p = tx_packet_first(&q);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((char *)p->data, p->len), "abc");
    EXPECT_EQ((uintptr_t)p->data % 16, 0u);
    tx_packet_remove(&q, p);
    EXPECT_EQ(q.count, 1);
    EXPECT_EQ(q.byte_count, 4);
    tx_packet_queue_reset(&q);
    EXPECT_EQ(q.count, 0);
    EXPECT_TRUE(list_empty(&q.link));

    tx_packet_queue_init(&q, 100, 1000);
    std::vector<uint8_t> buf(600, 0x5A);
    EXPECT_EQ(tx_packet_add(&q, buf.data(), 500), 1);
    EXPECT_EQ(tx_packet_add(&q, buf.data(), 600), 0);
    EXPECT_EQ(tx_packet_add(&q, buf.data(), 500), 1);
    EXPECT_EQ(q.byte_count, 1000);
    EXPECT_EQ(tx_packet_add(&q, buf.data(), -1), 0);
    tx_packet_queue_free(&q);

    // A reserved packet: room only, its writer sets the length.
    tx_packet_queue_init(&q, 10, 1000);
    PacketBuf *r = tx_packet_add_buf(&q, nullptr, 64);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->len, 0);
    EXPECT_EQ(r->capacity, 64);
    EXPECT_EQ(q.byte_count, 64);
    memset(r->data, 1, 64);
    r->len = 64;
    tx_packet_remove(&q, r);
    EXPECT_EQ(q.byte_count, 0);
}

TEST(PacketQueueDeath, CounterBelowZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                TxPacketQueue q;
                tx_packet_queue_init(&q, 10, 1000);
                tx_packet_add(&q, "x", 1);
                q.count = 0;
                tx_packet_remove(&q, tx_packet_first(&q));
            },
            "Assertion `pq->count >= 0' failed");
}

/* ---- Lock-free FIFO ---- */

TEST(LteFifo, SizesAndOrder)
{
    LteFifo *f = lff_create(32, 0x7fffffff);
    EXPECT_EQ(f->mask + 1, 32);
    lff_free(f);
    f = lff_create(33, -1);
    EXPECT_EQ(f->mask + 1, 64);
    int v = 0;
    EXPECT_EQ(lff_pop(f, &v), 0);
    lff_push(f, 5);
    lff_push(f, 7);
    EXPECT_EQ(lff_pop(f, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(lff_pop(f, &v), 1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(lff_pop(f, &v), 0);
    // Wrapping around the slots.
    for (int i = 0; i < 1000; i++) {
        lff_push(f, i);
        ASSERT_EQ(lff_pop(f, &v), 1);
        ASSERT_EQ(v, i);
    }
    lff_free(f);
    f = lff_create(1, 0);
    EXPECT_GE(f->mask + 1, 1);
    lff_free(f);
}

TEST(LteFifo, ManyProducersNoLossNoDuplicateInOrder)
{
    const int producers = 4, per = 20000;
    LteFifo *f = lff_create(1 << 17, -1);
    std::vector<std::thread> th;
    for (int p = 0; p < producers; p++)
        th.emplace_back([f, p] {
            for (int i = 0; i < per; i++)
                lff_push(f, p << 24 | i);
        });
    std::vector<int> next(producers, 0);
    int got = 0;
    while (got < producers * per) {
        int v;
        if (!lff_pop(f, &v)) {
            std::this_thread::yield();
            continue;
        }
        int p = v >> 24, i = v & 0xFFFFFF;
        ASSERT_LT(p, producers);
        // Per-producer order, hence no loss and no duplicate either.
        ASSERT_EQ(i, next[p]) << "producer " << p;
        next[p]++;
        got++;
    }
    for (auto &t : th)
        t.join();
    int v;
    EXPECT_EQ(lff_pop(f, &v), 0);
    lff_free(f);
}

TEST(LteFifoDeath, ZeroSize)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(lff_create(0, -1), "Assertion `size > 0' failed");
}

} // namespace
