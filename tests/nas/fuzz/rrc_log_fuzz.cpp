// libFuzzer driver over the RRC message log and its deferred printer (names,
// hex dump, value notation with the container expansion of UE capabilities,
// NR and LPP contents and featureGroupIndicators). Built with clang and
// -DNORVEX_FUZZ=ON; seeds in tests/nas/data/rrc_log_fuzz (one per message
// of the RRC corpus), replayed by the unit tests:
//   build-fuzz/bin/rrc_log_fuzz -max_total_time=60 CORPUS tests/nas/data/rrc_log_fuzz
#include "rrc_log_fuzz.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static LogCtx *log = rrc_fuzz::new_log();
    rrc_fuzz::run_one(log, data, size);
    return 0;
}
