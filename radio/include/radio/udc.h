/// Up/down-converters: external converters in front of some RF ports,
/// configured at start-up by running each converter's command as a child
/// process that answers with NAME=VALUE lines (LO frequency, TX power offset,
/// per port maximum output power and gain margin).
#pragma once

#include "common/json.h"
#include "libcutils/list.h"
#include "radio/trx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UdcConverter UdcConverter;

/// One RF port attached to a converter.
typedef struct UdcPort {
    ListHead link;        ///< in the converter's port list
    int64_t freq;         ///< centre frequency, Hz
    int32_t bandwidth;    ///< Hz
    float tx_power_max;   ///< dBm, 100000 until reported
    float tx_gain_margin; ///< dB, 0 until reported
    UdcConverter *conv;   ///< owner
} UdcPort;

/// One entry of the configuration array "udc_ports".
struct UdcConverter {
    JSONValue *config;     ///< the entry
    int32_t index;         ///< position in "udc_ports"
    const char *args;      ///< passed to the command as one argument
    char *cmd;             ///< command path (owned)
    int64_t lo_freq;       ///< Hz, 0 = none yet
    int64_t freq_min;      ///< lowest frequency of the ports' spans, INT64_MAX without port
    int64_t freq_max;      ///< highest, 0 without port
    float tx_power_offset; ///< dB
    ListHead ports;        ///< UdcPort, in attachment order
    int32_t port_count;
};

/// Reads entry @p index of "udc_ports" into @p conv. Configuration errors
/// ("args", "cmd" missing, non-number "lo_freq" or "tx_power_offset") end
/// the program with status 10.
void udc_parse(UdcConverter *conv, JSONValue *cfg, int index);
/// Attaches an RF port (downlink centre frequency and bandwidth, Hz).
/// @return the port record (owned by the converter), or null when out of memory.
UdcPort *udc_add_port(UdcConverter *conv, int64_t freq, int32_t bandwidth);
/// Runs the converter's command and reads its answer. Messages on standard
/// error name the failing step. @p s gives the TRX log (may be null).
/// @return 0, or -1.
int udc_configure(TrxDriverState *s, UdcConverter *conv);
/// Frees the port records and the command path; zeroes the record.
void udc_free(UdcConverter *conv);

/// Closes descriptors from 3 up in spawned children through a walk of
/// /proc/self/fd even where the C library can close a whole range (tests).
void udc_force_fd_walk(int on);

#ifdef __cplusplus
}
#endif
