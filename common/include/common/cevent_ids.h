/// Event numbers of the event-counter table (common/cevent.h), one per
/// named event, in table order (the order of common/cevent_list.h).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum CEventId {
#define CEVENT_DEF(id, kind, types, name) id,
#include "common/cevent_list.h"
#undef CEVENT_DEF
    CEV_COUNT
};

#ifdef __cplusplus
}
#endif
