/// eCPRI transport of an RF port on an O-RAN split 7.2 fronthaul: a pool of
/// receive buffers read in batches through the radio driver's packet
/// operations, each packet split into its eCPRI messages for a handler; the
/// write path; the start-of-frame message; the debug dump on the "S72" log
/// layer; and the parser of the port's O-RAN settings.
///
/// Threads: one thread reads (ecpri_trx_read()); handlers may keep packets
/// and release them from any thread (ecpri_packet_release()).
#pragma once

#include "radio/driver/trx_driver.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogCtx LogCtx;
typedef struct LteFifo LteFifo;
typedef struct EcpriEndpoint EcpriEndpoint;
typedef struct EcpriPacket EcpriPacket;

enum {
    ECPRI_MAX_PORTS = 16, ///< entries of each port map
    ECPRI_MAP_UNUSED = 255,
};

/// Called for every message of a received packet. To keep the packet after
/// returning, increment its ref_count first (ecpri_packet_hold()).
typedef void EcpriHandlerFn(void *opaque, EcpriPacket *pkt, const uint8_t *payload, int size,
                            int msg_type);

/// Endpoint configuration, copied at creation.
typedef struct EcpriEndpointConfig {
    LogCtx *log;             ///< log of the port (may be NULL)
    EcpriHandlerFn *handler; ///< Required.
    void *opaque;
    int32_t batch_size; ///< buffers offered to the driver per read
    int32_t count;      ///< buffers (> 0; rounded up to a power of two, at least 2)
    int64_t port;       ///< RF port index, printed in log lines
} EcpriEndpointConfig;

/// One receive buffer.
struct EcpriPacket {
    TrxPacketDesc desc; ///< data and length, filled by the driver; then driver words
    uint8_t meta[32];   ///< driver metadata, zeroed when offered
    EcpriEndpoint *ep;
    int32_t ref_count; ///< atomic
    int32_t index;     ///< position in the record array
    uint8_t *storage;  ///< buffer of max_pdu bytes
};

struct EcpriEndpoint {
    EcpriEndpointConfig cfg;
    int32_t count; ///< buffers, a power of two
    int32_t mask;
    int32_t max_pdu;
    EcpriPacket *pkts;
    TrxPacketDesc **batch;   ///< batch_size slots
    EcpriPacket **batch_rec; ///< the record offered in each slot, or NULL
    int32_t *free_ring;      ///< count indices
    uint32_t ring_read, ring_write;
    LteFifo *ret; ///< released buffers
};

/// The O-RAN settings of an RF port.
typedef struct EcpriConfig {
    uint8_t gen_prb0;                    ///< send whole-carrier sections with numPrbu / numPrbc 0
    uint8_t relative_symbol;             ///< PRACH start symbol relative to the section
    uint8_t debug;                       ///< per-section statistics in the log
    uint16_t rtc_id;                     ///< eAxC base
    int32_t ud_comp_hdr;                 ///< PRB format (0, 0x81, 0x91, 0xC1, 0xE1)
    int8_t dl_port_map[ECPRI_MAX_PORTS]; ///< port of antenna i (255 unused)
    int8_t dl_port_rev[ECPRI_MAX_PORTS]; ///< antenna of port p
    int8_t ul_port_map[ECPRI_MAX_PORTS];
    int8_t ul_port_rev[ECPRI_MAX_PORTS];
    int8_t prach_port_map[ECPRI_MAX_PORTS];
    int8_t prach_port_rev[ECPRI_MAX_PORTS];
} EcpriConfig;

/// A set of packets to send.
typedef struct EcpriPacketArray {
    TrxPacketDesc *pkts;
    int32_t count;
} EcpriPacketArray;

/// Builds the endpoint (asserts count > 0). @p max_pdu is the buffer size
/// (the driver's max_pdu_size). @return 0, -1 when out of memory.
int ecpri_init(EcpriEndpoint *ep, const EcpriEndpointConfig *cfg, int max_pdu);
/// Frees the buffers, the ring and the FIFO.
void ecpri_end(EcpriEndpoint *ep);
/// Reads one batch of packets of @p port and hands their messages to the
/// handler. Sleeps 30 us when nothing can be offered or the batch size is
/// below 1. @return packets read, 0 none, < 0 driver error.
int ecpri_trx_read(EcpriEndpoint *ep, TrxDriverState *drv, int port);
/// Dumps (at debug level) and sends @p arr.
void ecpri_trx_write(EcpriEndpoint *ep, TrxDriverState *drv, const EcpriPacketArray *arr, int port,
                     TrxPacketMeta *meta);
/// Keeps @p pkt beyond the handler.
void ecpri_packet_hold(EcpriPacket *pkt);
/// Drops one reference; the last one returns the buffer (any thread).
void ecpri_packet_release(EcpriPacket *pkt);

/// Writes the 8-byte start-of-frame message. @return 8
int ecpri_build_sof(uint8_t *buf, int frame, int subframe, int slot);
/// @return 0 with the numbers, -1 for a short payload or numbers out of range.
int ecpri_parse_sof(EcpriEndpoint *ep, const uint8_t *payload, int size, int mu, int *frame,
                    int *subframe, int *slot);
/// Log callback of the port's O-RAN contexts (OranLogFn with the endpoint as opaque).
void ecpri_oran_log(void *ep, int level, const char *format, va_list ap);
/// One "S72" debug line describing the messages of a packet.
void ecpri_dump_packet(EcpriEndpoint *ep, const uint8_t *data, int length, int dir);
/// Formats that line into @p out (at most @p size bytes). @return its length
int ecpri_format_packet(char *out, int size, int64_t port, const uint8_t *data, int length);

/// Parses the O-RAN settings of an RF port with @p n_dl and @p n_ul antennas.
/// @return 0, or -1 with the error recorded against the value.
int ecpri_parse_config(const JSONValue *obj, EcpriConfig *cfg, int n_dl, int n_ul);

#ifdef __cplusplus
}
#endif
