// libFuzzer driver over the NAS message printer (summary and detailed decode,
// nested NAS, payload and generic containers, LPP, every IE printer). Built
// with clang and -DNORVEX_FUZZ=ON; seeds in tests/nas/data/nas_print_fuzz,
// replayed by the unit tests:
//   build-fuzz/bin/nas_print_fuzz -max_total_time=60 CORPUS tests/nas/data/nas_print_fuzz
#include "nas_print_fuzz.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static LogCtx *log = nas_fuzz::new_log();
    nas_fuzz::run_one(log, data, size);
    return 0;
}
