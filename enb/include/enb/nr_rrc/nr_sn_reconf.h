/// The NR RRCReconfiguration a secondary node hands its master for the
/// UE's secondary cell group (EN-DC: carried in nr-SecondaryCellGroupConfig-r15
/// of the LTE RRCConnectionReconfiguration, TS 36.331 / TS 38.331).
///
/// Main thread only.
#pragma once

#include "common/asn1/nr_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogCtx LogCtx;

/// Encodes an NR RRCReconfiguration (rrc-TransactionIdentifier 0) holding
/// the encoded CellGroupConfig @p cgc / @p cgc_len as secondaryCellGroup
/// (left out when @p cgc is null) and a copy of @p meas as measConfig (left
/// out when null). The message is logged on the RRC layer of @p log (may be
/// null) at debug level.
/// @param[out] out the unaligned-PER bytes (freed with asn1_free())
/// @return their length; an encoding failure stops the process
int nr_build_sn_rrc_reconfiguration(LogCtx *log, uint8_t **out, const uint8_t *cgc, int cgc_len,
                                    const NrRrc_MeasConfig *meas);

#ifdef __cplusplus
}
#endif
