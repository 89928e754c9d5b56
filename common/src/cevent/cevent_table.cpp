// The fixed table of counted events: kind, the entity types that count
// each event, and its name, in event-number order.
#include "cevent_internal.h"

const CEventDef cevent_defs[CEV_COUNT] = {
#define CEVENT_DEF(id, kind, types, name) {kind, types, name},
#include "common/cevent_list.h"
#undef CEVENT_DEF
};
