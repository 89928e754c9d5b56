// The registered accelerator hook, shared by the soft buffers and the
// transport-block decoder (private).
#pragma once

#include "libltephy/nr_harq.h"

/// @return the registered table or null; @p opaque receives its opaque
const NrAccelOps *nr_accel_ops(void **opaque);
