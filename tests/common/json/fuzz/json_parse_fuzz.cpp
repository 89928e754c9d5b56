// libFuzzer driver over the configuration reader (built with clang and
// -DNORVEX_FUZZ=ON; seeds in tests/common/data/json_fuzz).
#include "json_fuzz.h"

#include <stdlib.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!json_fuzz::one(data, size))
        abort();
    return 0;
}
