// libFuzzer driver over the PER decoder (built with clang and
// -DNORVEX_FUZZ=ON; found inputs go to tests/common/data/asn1_per_fuzz).
#include "asn1_per_fuzz.h"

#include <stdlib.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!asn1_fuzz::one(data, size))
        abort();
    return 0;
}
