// Shared helpers of the MAC PDU sources.
#pragma once

#include "l2/mac_log.h"
#include "l2/mac_pdu.h"

#include <stdint.h>

/// Whether the log keeps messages of @p layer at @p level.
static inline bool
mac_log_on(const LogCtx *log, int layer, int level)
{
    return log && log->level[layer] >= level;
}

/// A printf-style message on the MAC layer with the set's UE id.
void mac_rbs_log(Rbs *r, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

/// Payload size class of a subPDU.
enum {
    MAC_SIZE_L = -1,       ///< L field
    MAC_SIZE_UNKNOWN = -2, ///< not decodable
};

/// NR subheader code: the LCID, 64 + one-octet eLCID, 320 + two-octet
/// eLCID, or 65856 + LCID when R is set.
struct MacNrSub {
    int code;
    int f;   ///< F bit (0 when R is set)
    int hdr; ///< subheader bytes before the L field
};

#define MAC_NR_CODE_E1(v) (64 + (v))
#define MAC_NR_CODE_E2    320
#define MAC_NR_CODE_R1    65856

/// Decodes the subheader start at @p pos. @return false when eLCID octets
/// are missing.
bool mac_nr_sub(const uint8_t *d, int len, int pos, MacNrSub *s);
/// Uplink payload size of @p s (bytes, MAC_SIZE_L or MAC_SIZE_UNKNOWN).
int mac_nr_ul_size(const MacNrSub *s);
/// Whether an uplink code is a MAC SDU.
bool mac_nr_ul_is_sdu(int code);
/// LTE UL-SCH fixed payload size of a 5-bit LCID, or MAC_SIZE_L.
int mac_lte_ul_size(int lcid);
