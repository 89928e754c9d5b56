/// The program's hash table and two bit searches.
///
/// LteHashMap is intrusive and chained: entries live inside the caller's
/// records, the map only links them and neither copies nor owns keys. The
/// bucket count is a power of two and doubles when the entry count reaches
/// it. A map belongs to one thread or is guarded by its owner's lock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Embedded in a record to link it into a map.
typedef struct LteHashEntry {
    struct LteHashEntry **pprev; ///< the pointer that points at this entry
    struct LteHashEntry *next;   ///< next entry of the same bucket
    const void *key;             ///< key bytes, owned by the caller
    int key_len;                 ///< bytes
} LteHashEntry;

typedef struct LteHashMap {
    int bits;               ///< log2 of the bucket count
    int size;               ///< bucket count, 2^bits
    int hash_count;         ///< entries
    LteHashEntry **buckets; ///< size chain heads, null when empty
} LteHashMap;

/// A map of 2^@p bits empty buckets (1 to 30). @return the map, or null when
/// out of memory or for a bad @p bits.
LteHashMap *lte_hash_map_new(int bits);
/// Frees the bucket array and the map; the entries are left alone.
void lte_hash_map_free(LteHashMap *s);
/// Links @p e under @p key (not copied; duplicates allowed), doubling the
/// table first when it is full (it keeps its size when that fails).
/// @return the bucket slot the entry went into.
LteHashEntry **lte_hash_map_add(LteHashMap *s, LteHashEntry *e, const void *key, int key_len);
/// Unlinks @p e and clears its fields (asserts the map is not empty).
void lte_hash_map_del(LteHashMap *s, LteHashEntry *e);
/// The first entry of @p key, or null. Walks the key's chain from its head.
LteHashEntry *lte_hash_map_find(const LteHashMap *s, const void *key, int key_len);

/// The bucket index of @p key in a table of 2^@p bits buckets: starting
/// from 1, each little-endian 32-bit word (and then the tail as one value)
/// is added and the sum multiplied by 0x9E370001; the index is the top
/// @p bits bits.
uint32_t lte_hash(const void *key, int key_len, int bits);

/// The lowest clear bit at or above @p start and below @p count, or -1.
/// Bit n is bit n % 64 of word n / 64.
int lte_bitmap_find_zero(const uint64_t *bitmap, int start, int count);
/// The lowest set bit at or above @p start and below @p count, or -1.
int lte_bitmap_find_one(const uint64_t *bitmap, int start, int count);

#ifdef __cplusplus
}
#endif
