/// Fronthaul settings of a sample stream on an O-RAN split 7.2 port: the
/// port's O-RAN settings, the largest packet and the packet callbacks that
/// the RF port wires to the radio driver's packet operations.
#pragma once

#include "radio/driver/trx_driver.h"
#include "radio/ecpri.h"
#include "radio/oran.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Fills @p pkt (data, len = capacity) with a buffer of @p size bytes. @return the data, or NULL.
typedef void *LteOranAllocFn(void *opaque, TrxPacketDesc *pkt, int size);
/// Sends @p count packets (their data then belongs to the callee).
typedef void LteOranSendFn(void *opaque, TrxPacketDesc *pkts, int count);
/// Start of a downlink subframe or slot (the RF port sends the start-of-frame
/// message); @p ts radio timestamp of its first sample.
typedef void LteOranSlotStartFn(void *opaque, int frame, int subframe, int slot, int64_t ts);
/// Release of a received message (ends with the eCPRI packet's release).
/// @p stream is the fronthaul side that held it.
typedef void LteOranReleaseFn(void *stream, void *packet, int flags);

/// Fronthaul settings of a stream.
typedef struct LteOranConfig {
    EcpriConfig ecpri;              ///< port maps, rtc_id, ud_comp_hdr, gen_prb0 ...
    int32_t max_pdu_size;           ///< largest packet, bytes
    LteOranAllocFn *alloc_packet;   ///< Required.
    LteOranSendFn *send_packets;    ///< Required.
    LteOranSlotStartFn *slot_start; ///< Optional (transmit side).
    void *opaque;                   ///< first argument of the three callbacks
    OranLogFn *log;                 ///< Optional: log of the O-RAN context
    void *log_opaque;
    int32_t oran_use_pool; ///< receive side: U-plane jobs on the pool (else in the caller)
} LteOranConfig;

#ifdef __cplusplus
}
#endif
