// One fuzz input through the NAS message printer: the first octet gives the
// direction (bit 0: downlink) and the form (bit 1: the detailed decode, else
// the summary line), the rest is the PDU, given in a buffer of exactly its
// size. Shared by the libFuzzer driver and the unit test that replays its
// seeds.
#pragma once

#include "nas/nas_print.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace nas_fuzz
{

inline void
run_one(LogCtx *log, const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return;
    // an exact-size copy, so that a read past the PDU is caught
    const int n = (int)(size - 1);
    uint8_t *pdu = static_cast<uint8_t *>(malloc(n > 0 ? (size_t)n : 1));
    if (!pdu)
        return;
    memcpy(pdu, data + 1, (size_t)n);
    NasPrintCtx ctx = {};
    ctx.log = log;
    nas_print_msg(&ctx, pdu, n, (data[0] >> 1) & 1, (data[0] & 1) ? NAS_DIR_DL : NAS_DIR_UL);
    free(pdu);
}

/// A log context whose output goes to /dev/null.
inline LogCtx *
new_log()
{
    LogCtx *log = lte_log_new(0);
    if (log)
        log->file = fopen("/dev/null", "w");
    return log;
}

} // namespace nas_fuzz
