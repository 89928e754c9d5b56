// The constant part of the event table.
#pragma once

#include "common/cevent.h"

#include <stdint.h>

struct CEventDef {
    int32_t kind;     // CEVENT_KIND_*
    uint8_t types;    // CEVENT_MASK() of the counting types
    const char *name; // event name
};

extern const CEventDef cevent_defs[CEV_COUNT];
