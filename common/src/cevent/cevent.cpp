// Event counters: positions per entity type, counter sets and their JSON
// form.
#include "common/cevent.h"

#include "cevent_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/thread.h"

#include <string.h>

// Filled at run time by build_positions. Before that its indexes are all zero rather than -1, so
// it must not be read until some call has gone through positions_build.
CEventRow cevent_table[CEV_COUNT];

// While the positions are built this is also the next free position of each type.
static int type_counts[CEVENT_TYPE_MAX];
static int16_t *type_events[CEVENT_TYPE_MAX]; // position -> event number
static uint32_t positions_once;

// Each type's positions are numbered from 0 in table order.
static void
build_positions(void *, void *)
{
    // Every type gets room for all events, so the fill needs no bounds check, and static storage
    // keeps the pointers valid for good.
    static int16_t storage[CEVENT_TYPE_MAX][CEV_COUNT];
    for (int t = 0; t < CEVENT_TYPE_MAX; t++)
        type_events[t] = storage[t];
    for (int ev = 0; ev < CEV_COUNT; ev++) {
        CEventRow *r = &cevent_table[ev];
        r->kind = cevent_defs[ev].kind;
        r->types = cevent_defs[ev].types;
        r->name = cevent_defs[ev].name;
        for (int t = 0; t < CEVENT_TYPE_MAX; t++) {
            // An event can belong to several types and then has its own position in each of them;
            // -1 marks the types it does not belong to.
            if (r->types & CEVENT_MASK(t)) {
                r->index[t] = type_counts[t];
                type_events[t][type_counts[t]++] = (int16_t)ev;
            } else {
                r->index[t] = -1;
            }
        }
    }
}

static void
positions_build(void)
{
    // The fill must run once only: a second run would go on counting from the old totals.
    dsu_once(&positions_once, build_positions, nullptr, nullptr);
}

int
cevent_init(CEventCounters *c, int type)
{
    TVK_ASSERT(type >= 0 && type < CEVENT_TYPE_COUNT);
    positions_build();
    c->ev_type = (uint32_t)type;
    // Set to 0 before allocating, so a failed call leaves an empty set that the other functions
    // can still read.
    c->count = 0;
    c->counters = tvk_new_array<uint32_t>((size_t)type_counts[type]);
    if (!c->counters)
        return -1;
    c->count = (uint32_t)type_counts[type];
    return 0;
}

void
cevent_free(CEventCounters *c)
{
    tvk_free(c->counters);
    c->counters = nullptr;
    c->count = 0;
}

void
cevent_copy(CEventCounters *dst, const CEventCounters *src)
{
    // A null counter array means "not set up yet", so dst must be either zeroed or initialised. If
    // the allocation fails, dst stays empty and the caller is not told.
    if (!dst->counters) {
        if (cevent_init(dst, (int)src->ev_type) < 0)
            return;
    } else {
        TVK_ASSERT(dst->ev_type == src->ev_type);
    }
    // Equal types have equal counts once the positions are built, so the source's length fits dst.
    memcpy(dst->counters, src->counters, sizeof(uint32_t) * src->count);
}

void
cevent_add(CEventCounters *dst, const CEventCounters *src)
{
    TVK_ASSERT(dst->ev_type == src->ev_type);
    for (uint32_t i = 0; i < dst->count && i < src->count; i++)
        dst->counters[i] += src->counters[i];
}

uint32_t
cevent_get(const CEventCounters *c, int ev)
{
    if (ev < 0 || ev >= CEV_COUNT)
        return 0;
    const int32_t pos = cevent_table[ev].index[c->ev_type];
    // A position of -1 turns into 4294967295 when cast, so this one comparison also rejects events
    // foreign to the type.
    return (uint32_t)pos < c->count ? c->counters[pos] : 0;
}

int
cevent_type_count(int type)
{
    if (type < 0 || type >= CEVENT_TYPE_MAX)
        return 0;
    positions_build();
    return type_counts[type];
}

int
cevent_type_event(int type, int pos)
{
    // cevent_type_count checks the type and builds the positions, so type_events is ready below.
    if (pos < 0 || pos >= cevent_type_count(type))
        return -1;
    return type_events[type][pos];
}

int
cevent_find(const char *name)
{
    // Searches the definitions rather than cevent_table, so it works before any set exists.
    for (int ev = 0; ev < CEV_COUNT; ev++) {
        if (!strcmp(cevent_defs[ev].name, name))
            return ev;
    }
    return -1;
}

void
cevent_to_json(JSONValue *obj, const CEventCounters *c)
{
    JSONValue *all = json_new_object();
    JSONValue *msgs = json_object_set(all, "messages", json_new_object());
    JSONValue *errs = json_object_set(all, "errors", json_new_object());
    for (uint32_t pos = 0; pos < c->count; pos++) {
        // Counters at zero are left out, but the two group objects are present even when empty.
        if (!c->counters[pos])
            continue;
        const int ev = type_events[c->ev_type][pos];
        JSONValue *dst = cevent_table[ev].kind == CEVENT_KIND_ERROR ? errs : msgs;
        json_object_set(dst, cevent_table[ev].name, json_new_uint(c->counters[pos]));
    }
    json_object_set(obj, "counters", all);
}
