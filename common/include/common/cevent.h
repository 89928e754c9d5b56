/// Event counters: protocol events (messages sent and received, errors)
/// counted per entity.
///
/// One fixed table lists every event the system knows (common/cevent_ids.h
/// numbers them), with its kind and the entity types that count it. A
/// CEventCounters holds the counters of one entity, laid out for its entity
/// type only: the position of an event in that layout is the event's index
/// for the type, -1 when the type does not count it. The positions are built
/// by the first cevent_init() of the process, on the main thread at start-up.
///
/// Counters are plain 32-bit values owned by the thread that runs their
/// entity; nothing here locks.
#pragma once

#include "common/cevent_ids.h"
#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Entity types.
enum {
    CEVENT_TYPE_UE = 0,
    CEVENT_TYPE_ENB = 1,      ///< the base station
    CEVENT_TYPE_ENB_CELL = 2, ///< one cell
    CEVENT_TYPE_MME = 3,
    CEVENT_TYPE_IMS = 4,
    CEVENT_TYPE_MBMSGW = 5,
    CEVENT_TYPE_COUNT = 6, ///< types with rows in the table
    CEVENT_TYPE_MAX = 7,   ///< room in the masks and index arrays
};

/// Bit of entity type @p t in CEventRow::types.
#define CEVENT_MASK(t) (1u << (t))

/// Event kinds.
enum {
    CEVENT_KIND_MSG = 0,   ///< message event
    CEVENT_KIND_ERROR = 1, ///< error event
};

/// One event of the table.
typedef struct CEventRow {
    int32_t kind;                   ///< CEVENT_KIND_*
    uint8_t types;                  ///< CEVENT_MASK() of every type that counts it
    int32_t index[CEVENT_TYPE_MAX]; ///< position per type, -1 when not counted
    const char *name;               ///< event name
} CEventRow;

/// The event table, indexed by event number; positions valid after the
/// first cevent_init().
extern CEventRow cevent_table[CEV_COUNT];

/// The counters of one entity.
typedef struct CEventCounters {
    uint32_t ev_type;   ///< CEVENT_TYPE_*
    uint32_t count;     ///< events of that type
    uint32_t *counters; ///< count counters, in event-number order of the type's events
    struct CEventCounters *next; ///< next set of the chain (a UE's cell, a cell's base
                                 ///< station) that counts the same events, or null
} CEventCounters;

/// Builds the positions on the first call of the process, then sets the
/// type and allocates zeroed counters. @p type is asserted to be a type of
/// the table. @return 0, or -1 when out of memory (no array).
int cevent_init(CEventCounters *c, int type);
/// Frees the array (null array accepted) and leaves the set empty.
void cevent_free(CEventCounters *c);
/// Copies @p src into @p dst: a @p dst without array is first initialised
/// with the type of @p src; otherwise the types must be equal (asserted).
void cevent_copy(CEventCounters *dst, const CEventCounters *src);
/// Adds every counter of @p src into @p dst (same type, asserted).
void cevent_add(CEventCounters *dst, const CEventCounters *src);

/// Counts event @p ev for the entity of @p c; an event the entity's type does
/// not count is ignored.
static inline void
cevent_inc(CEventCounters *c, int ev)
{
    const int32_t pos = cevent_table[ev].index[c->ev_type];
    if ((uint32_t)pos < c->count)
        c->counters[pos]++;
}

/// The counter of event @p ev, 0 when the type does not count it.
uint32_t cevent_get(const CEventCounters *c, int ev);
/// Number of events counted by @p type (builds the positions when needed).
int cevent_type_count(int type);
/// Event number at position @p pos of @p type's layout, -1 outside it.
int cevent_type_event(int type, int pos);
/// Event number of @p name, -1 when no event has it.
int cevent_find(const char *name);

/// Sets in object @p obj the member "counters": {"messages": {name: value,
/// ...}, "errors": {name: value, ...}} with one member per non-zero counter,
/// in position order.
void cevent_to_json(JSONValue *obj, const CEventCounters *c);

#ifdef __cplusplus
}
#endif
