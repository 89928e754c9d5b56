/// The radio-driver plug-in interface, host interface version 15.
///
/// A radio driver is a shared library named trx_<name>.so that exports one
/// entry point, trx_driver_init(). The host allocates one zero-filled
/// TrxDriverState, fills its host part (version, magic, callbacks, the
/// driver's configuration object) and hands it to trx_driver_init(), which
/// checks the version fields and fills the operation slots it implements. A
/// slot left null is absent; what the host does then is documented on each
/// slot. The state is passed as first argument to every slot.
///
/// This header is plain C (C11 or C++): drivers are built against it alone.
/// All pointers and slots are 8 bytes, little-endian; the offsets are part
/// of the binary interface and are checked below.
///
/// Threads: slots are called from the sample and packet I/O threads, the
/// main thread (set-up, commands, notifications) and short-lived command
/// threads; a driver must be safe for that.
#ifndef RADIO_DRIVER_TRX_DRIVER_H
#define RADIO_DRIVER_TRX_DRIVER_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Host interface version written at TrxDriverState::host_version.
#define TRX_API_VERSION 15
/// Host revision written at TrxDriverState::host_revision.
#define TRX_API_REVISION 18
/// TrxDriverState::magic: the bytes "X", "R", "S", "$".
#define TRX_API_MAGIC 0x24535258u
/// Channels, ports and frequencies of the legacy start record.
#define TRX_LEGACY_MAX_CHANNELS 16

/// Write flags (TrxWriteMeta::flags).
#define TRX_WRITE_FLAG_NO_SAMPLES 0x1u   ///< no samples: the buffer pointer is null
#define TRX_WRITE_FLAG_HOST       0x410u ///< bits 4 and 10, added by the host to every write
/// Read flags (TrxReadMeta::flags).
#define TRX_READ_FLAG_META 0x1u ///< the meta record is valid
#define TRX_READ_FLAG_AGC  0x2u ///< the host logs AGC changes

/// Types of configuration values (host_json_type).
enum {
    TRX_JSON_NUMBER = 0,
    TRX_JSON_STRING = 1,
    TRX_JSON_BOOL = 2,
    TRX_JSON_COMPLEX = 3,
    TRX_JSON_OBJECT = 4,
    TRX_JSON_ARRAY = 5,
    TRX_JSON_NULL = 6,
};

/// Kinds of TrxCellInfo::kind.
enum {
    TRX_CELL_LTE_FDD = 0,
    TRX_CELL_LTE_TDD = 1,
    TRX_CELL_NBIOT = 2,
    TRX_CELL_NR_FDD = 4,
    TRX_CELL_NR_TDD = 5,
};

/// A configuration value of the host; drivers reach it only through the
/// host_json_* callbacks.
typedef struct JSONValue JSONValue;
typedef struct TrxDriverState TrxDriverState;
typedef struct TrxMessageHandle TrxMessageHandle;

/// A sample rate: num / den Hz (integer division).
typedef struct TrxRate {
    int32_t num; ///< numerator, Hz × den
    int32_t den; ///< denominator
} TrxRate;

/// One complex sample: two 32-bit floats, 1.0 is full scale.
typedef struct TrxComplex {
    float re;
    float im;
} TrxComplex;

/// Per-cell description handed to the driver: 800 bytes, read-only for it.
typedef struct TrxCellInfo {
    int32_t rf_port;        ///< 0: RF port index of the cell
    int32_t dl_earfcn;      ///< 4: downlink EARFCN or NR-ARFCN
    int32_t ul_earfcn;      ///< 8: uplink EARFCN or NR-ARFCN
    int32_t n_rb_dl;        ///< 12: downlink width in resource blocks (NB-IoT: 1)
    int32_t n_rb_ul;        ///< 16: uplink width in resource blocks (NB-IoT: 1)
    int32_t dl_cp;          ///< 20: downlink cyclic prefix, 0 normal 1 extended (LTE)
    int32_t ul_cp;          ///< 24: uplink cyclic prefix, 0 normal 1 extended (LTE)
    int32_t kind;           ///< 28: TRX_CELL_*
    /// 32: kind-dependent words.
    union {
        uint8_t raw[256];
        struct {
            uint8_t uldl_config; ///< 32: UL/DL configuration (LTE TDD only)
            uint8_t sp_config;   ///< 33: special subframe configuration (LTE TDD only)
        } lte;
        struct {
            int32_t band;            ///< 32: band number (NR FDD only)
            int32_t dl_mu;           ///< 36: DL numerology
            int32_t ul_mu;           ///< 40: UL numerology
            uint8_t tdd_pattern1[5]; ///< 44: period code, DL slots, DL symbols, UL slots, UL symbols
            uint8_t pad[7];          ///< 49
            uint8_t *tdd_pattern2;   ///< 56: second pattern (5 bytes, tvk_malloc), or null
        } nr;
    } u;
    int64_t ul_time_offset; ///< 288: uplink timing offset of the port, samples
    uint8_t reserved[504];  ///< 296
} TrxCellInfo;

/// Start parameters, owned by the host until after trx_end_func: a driver
/// may keep the pointer. Channels are numbered globally, port 0's first.
typedef struct TrxStartParams {
    int32_t rx_channel_count;
    int32_t tx_channel_count;
    int64_t *rx_freq;          ///< Hz, per RX channel
    int64_t *tx_freq;          ///< Hz, per TX channel
    double *rx_gain;           ///< dB, per RX channel
    double *tx_gain;           ///< dB per TX channel; dBm when option bit 0 is set
    int32_t *rx_bandwidth;     ///< Hz, per RX channel
    int32_t *tx_bandwidth;     ///< Hz, per TX channel
    int32_t rf_port_count;     ///< RF ports
    TrxRate *sample_rate;      ///< per port
    int32_t *tx_port_channels; ///< TX channels per port
    int32_t *rx_port_channels; ///< RX channels per port
    TrxCellInfo *cell_info;    ///< cells, LTE first, then NB-IoT, then NR
    int32_t cell_count;        ///< entries of cell_info
    uint8_t split72;           ///< 1 when every port uses the O-RAN split 7.2 fronthaul
    uint8_t options;           ///< bit 0: tx_gain holds absolute TX powers (dBm)
} TrxStartParams;

/// The start record of drivers that only have trx_start_legacy_func: 928
/// bytes, zero-filled first.
typedef struct TrxLegacyStartParams {
    int32_t rx_channel_count;                          ///< 0
    int32_t tx_channel_count;                          ///< 4
    int64_t rx_freq[TRX_LEGACY_MAX_CHANNELS];          ///< 8, Hz
    int64_t tx_freq[TRX_LEGACY_MAX_CHANNELS];          ///< 136, Hz
    double rx_gain[TRX_LEGACY_MAX_CHANNELS];           ///< 264, dB
    double tx_gain[TRX_LEGACY_MAX_CHANNELS];           ///< 392, dB
    int32_t rx_bandwidth[TRX_LEGACY_MAX_CHANNELS];     ///< 520, Hz
    int32_t tx_bandwidth[TRX_LEGACY_MAX_CHANNELS];     ///< 584, Hz
    int32_t rf_port_count;                             ///< 648
    TrxRate sample_rate[TRX_LEGACY_MAX_CHANNELS];      ///< 652
    int32_t tx_port_channels[TRX_LEGACY_MAX_CHANNELS]; ///< 780
    int32_t rx_port_channels[TRX_LEGACY_MAX_CHANNELS]; ///< 844
    uint8_t pad[4];                                    ///< 908, zero
    TrxCellInfo *cell_info;                            ///< 912
    int32_t cell_count;                                ///< 920
    int32_t split72;                                   ///< 924
} TrxLegacyStartParams;

/// One sample write.
typedef struct TrxWriteMeta {
    uint32_t flags;          ///< 0: TRX_WRITE_FLAG_*; other bits belong to the driver
    uint8_t pad0[2];         ///< 4
    uint8_t timestamp_valid; ///< 6: set by the driver when it filled timestamp
    uint8_t pad1;            ///< 7
    int64_t timestamp;       ///< 8: driver's current timestamp, samples
    uint8_t underflow_count; ///< 16: set by the driver
    uint8_t pad2[7];         ///< 17
} TrxWriteMeta;

/// One sample read.
typedef struct TrxReadMeta {
    uint32_t flags;         ///< 0: TRX_READ_FLAG_*
    uint8_t overflow_count; ///< 4: set by the driver
    uint8_t agc_changed;    ///< 5: set by the driver when its AGC changed a gain
    uint8_t pad[2];         ///< 6
} TrxReadMeta;

/// One split-7.2 packet; drivers may keep further words behind these.
typedef struct TrxPacketDesc {
    uint8_t *data;    ///< 0: packet bytes
    int64_t len;      ///< 8: bytes
    int64_t reserved; ///< 16: 0
    int64_t time;     ///< 24: time value of the packet, -1 when none
    uint8_t flag;     ///< 32: 0
    uint8_t pad[7];   ///< 33
} TrxPacketDesc;

/// One packet call.
typedef struct TrxPacketMeta {
    uint64_t flags;           ///< 0: writes bits 0 and 1, reads bit 0 (host)
    uint8_t count8;           ///< 8: writes: drift valid; reads: overflow count
    uint8_t pad0[7];          ///< 9
    int64_t drift;            ///< 16: writes, microseconds, negative when late
    uint16_t underflow_count; ///< 24: writes
    uint8_t pad1[6];          ///< 26
} TrxPacketMeta;

/// Packet configuration of a port: 256 bytes, zeroed before the driver fills it.
typedef struct TrxPacketConfig {
    uint16_t max_pdu_size; ///< 0: largest packet, bytes (1472 by default)
    uint16_t value2;       ///< 2: second value (1 by default)
    uint8_t rest[252];     ///< 4: read by the eCPRI transport
} TrxPacketConfig;

/// The handle of a remote-API "trx" message or event. Every accessor takes
/// the handle itself first. Getters: 0, -1 absent member, -2 wrong type, -3
/// message gone or finished; setters do nothing in the last two cases.
struct TrxMessageHandle {
    void *host; ///< the host's context
    int32_t (*get_double)(TrxMessageHandle *h, double *out, const char *name);
    int32_t (*get_string)(TrxMessageHandle *h, const char **out, const char *name);
    void (*set_double)(TrxMessageHandle *h, const char *name, double value);
    void (*set_string)(TrxMessageHandle *h, const char *name, const char *value);
    void (*finish)(TrxMessageHandle *h);
    void (*set_timeout)(TrxMessageHandle *h, void (*cb)(TrxMessageHandle *h), int32_t ms);
};

/// printf-like text sink of trx_dump_info_func and trx_rf_cal_func.
typedef void TrxPrintfFn(void *opaque, const char *fmt, ...);

/* ---- Host callbacks ---- */

/// Newly allocated text of an rf_driver member (object: compact JSON; string:
/// a copy), owned by the driver and freed with free(); null for anything
/// else. Valid only during trx_driver_init().
typedef char *TrxHostGetStringParamFn(TrxDriverState *s, const char *name);
/// 0, or -1 when the member is absent or not a number. Only during init.
typedef int TrxHostGetDoubleParamFn(TrxDriverState *s, double *out, const char *name);
/// One message on the TRX log layer when level is not above its level;
/// dir_kind 1 sent, 2 received, other unmarked.
typedef void TrxHostVlogFn(TrxDriverState *s, int32_t level, int32_t dir_kind, const char *fmt,
                           va_list ap);
/// Registers the calling driver thread; @p rec's first word is its name (or null).
typedef void TrxHostThreadEnterFn(TrxDriverState *s, void *rec);
/// Ends the calling thread's registration.
typedef void TrxHostThreadLeaveFn(void);
/// Records a positioned configuration error on member @p name (or @p v).
typedef void TrxHostJsonErrorFn(JSONValue *v, const char *name, const char *fmt, ...);
typedef int TrxHostJsonTypeFn(JSONValue *v);
typedef int TrxHostJsonInt64Fn(JSONValue *v, int64_t *out);
typedef int TrxHostJsonDoubleFn(JSONValue *v, double *out);
typedef const char *TrxHostJsonStringFn(JSONValue *v);
typedef int TrxHostJsonBoolFn(JSONValue *v, int32_t *out);
/// Member readers: @p optional 0 makes the member mandatory; otherwise *out
/// holds the default on entry. 0 or -1 (error recorded).
typedef int TrxHostJsonGetObjectFn(JSONValue *v, const char *name, JSONValue **out,
                                   int32_t optional);
typedef int TrxHostJsonGetStringFn(JSONValue *v, const char *name, const char **out,
                                   int32_t optional);
typedef int TrxHostJsonGetIntFn(JSONValue *v, const char *name, int32_t *out, int32_t optional);
typedef int TrxHostJsonGetIntRangeFn(JSONValue *v, const char *name, int32_t *out, int32_t optional,
                                     int32_t min, int32_t max);
typedef int TrxHostJsonGetDoubleFn(JSONValue *v, const char *name, double *out, int32_t optional);
typedef int TrxHostJsonGetDoubleRangeFn(JSONValue *v, const char *name, double *out,
                                        int32_t optional, double min, double max);
typedef int TrxHostJsonGetArrayFn(JSONValue *v, const char *name, JSONValue **out,
                                  int32_t optional);
typedef int TrxHostJsonArrayLengthFn(JSONValue *v);
typedef JSONValue *TrxHostJsonArrayGetFn(JSONValue *v, int32_t idx);
typedef int TrxHostJsonObjectSizeFn(JSONValue *v);
typedef JSONValue *TrxHostJsonObjectGetAtFn(JSONValue *v, int32_t idx, const char **name);
/// A handle for a new remote-API event "trx", or null when nobody listens.
typedef TrxMessageHandle *TrxHostEventOpenFn(TrxDriverState *s);

/* ---- Driver operation slots ---- */

typedef int TrxGetSampleRateFn(TrxDriverState *s, TrxRate *rate, int32_t *rate_mult,
                               int32_t bandwidth);
typedef int TrxStartLegacyFn(TrxDriverState *s, const TrxLegacyStartParams *p);
typedef void TrxWriteLegacyFn(TrxDriverState *s, int64_t timestamp, const void **samples,
                              int32_t count, int32_t flags, int32_t port);
typedef int TrxReadLegacyFn(TrxDriverState *s, int64_t *timestamp, void **samples, int32_t count,
                            int32_t port);
typedef void TrxSetGainFn(TrxDriverState *s, int32_t channel, double gain);
typedef void TrxEndFn(TrxDriverState *s);
typedef int TrxGetWriteLenFn(TrxDriverState *s);
typedef int TrxGetStatsFn(TrxDriverState *s, int64_t *counts);
typedef void TrxDumpInfoFn(TrxDriverState *s, TrxPrintfFn *sink, void *opaque);
typedef int TrxGetAbsPowerFn(TrxDriverState *s, float *db, int32_t channel);
typedef void TrxWriteFn(TrxDriverState *s, int64_t timestamp, const void **samples, int32_t count,
                        int32_t port, TrxWriteMeta *meta);
typedef int TrxReadFn(TrxDriverState *s, int64_t *timestamp, void **samples, int32_t count,
                      int32_t port, TrxReadMeta *meta);
typedef void TrxMsgFn(TrxDriverState *s, TrxMessageHandle *h);
typedef void TrxGetGainFn(TrxDriverState *s, double *gain, int32_t channel);
typedef void TrxStopFn(TrxDriverState *s);
typedef void TrxWritePacketsFn(TrxDriverState *s, TrxPacketDesc **pkts, int32_t count, int32_t port,
                               TrxPacketMeta *meta);
typedef int TrxReadPacketsFn(TrxDriverState *s, TrxPacketDesc **pkts, int32_t count, int32_t port,
                             TrxPacketMeta *meta);
typedef int TrxGetPacketConfigFn(TrxDriverState *s, int32_t port, TrxPacketConfig *cfg);
typedef void *TrxAllocPacketFn(TrxDriverState *s, TrxPacketDesc *pkt, int32_t size, int32_t port);
typedef int TrxStartFn(TrxDriverState *s, const TrxStartParams *p);
typedef void TrxLogOptionFn(TrxDriverState *s, int32_t level);
typedef int TrxReadMtFn(TrxDriverState *s, int64_t timestamp, void **samples, int32_t count,
                        int32_t port, TrxReadMeta *meta);
typedef int TrxReadTimestampFn(TrxDriverState *s, int64_t *timestamp, int32_t port);
typedef int TrxSetAbsTxPowerFn(TrxDriverState *s, int32_t channel, double dbm);
typedef int TrxWriteMtSyncFn(TrxDriverState *s, int64_t timestamp, int32_t port);
typedef int TrxConfigFn(TrxDriverState *s, const TrxStartParams *p);
typedef void TrxGetThreadCapsFn(TrxDriverState *s, int32_t *tx, int32_t *rx, int32_t port);
typedef int TrxGetTxGainForPowerFn(TrxDriverState *s, double *gain, int32_t channel,
                                   int32_t first_channel, double power);
typedef void TrxSetCellInfoFn(TrxDriverState *s, const TrxCellInfo *cells, int32_t count);
typedef int TrxGetNumaNodesFn(TrxDriverState *s, int64_t *nodes);
typedef void TrxRfCalFn(TrxDriverState *s, TrxPrintfFn *sink, void *opaque);
typedef void TrxReservedFn(void);

/// The driver state: 2272 bytes, zero-filled and owned by the host.
struct TrxDriverState {
    int32_t host_version;                                    ///< 0: TRX_API_VERSION
    int32_t reserved0;                                       ///< 4
    TrxDriverState *self;                                    ///< 8: the record's own address
    TrxHostGetStringParamFn *host_get_string_param;          ///< 16: null after init
    TrxHostGetDoubleParamFn *host_get_double_param;          ///< 24: null after init
    TrxHostVlogFn *host_vlog;                                ///< 32: null without a log
    TrxHostThreadEnterFn *host_thread_enter;                 ///< 40
    TrxHostThreadLeaveFn *host_thread_leave;                 ///< 48
    JSONValue *config;                                       ///< 56: the rf_driver object
    TrxHostJsonErrorFn *host_json_error;                     ///< 64
    TrxHostJsonTypeFn *host_json_type;                       ///< 72
    TrxHostJsonInt64Fn *host_json_int64;                     ///< 80
    TrxHostJsonDoubleFn *host_json_double;                   ///< 88
    TrxHostJsonStringFn *host_json_string;                   ///< 96
    TrxHostJsonBoolFn *host_json_bool;                       ///< 104
    TrxHostJsonGetObjectFn *host_json_get_object;            ///< 112
    TrxHostJsonGetStringFn *host_json_get_string;            ///< 120
    TrxHostJsonGetIntFn *host_json_get_int;                  ///< 128
    TrxHostJsonGetIntRangeFn *host_json_get_int_range;       ///< 136
    TrxHostJsonGetDoubleFn *host_json_get_double;            ///< 144
    TrxHostJsonGetDoubleRangeFn *host_json_get_double_range; ///< 152
    TrxHostJsonGetArrayFn *host_json_get_array;              ///< 160
    TrxHostJsonArrayLengthFn *host_json_array_length;        ///< 168
    TrxHostJsonArrayGetFn *host_json_array_get;              ///< 176
    TrxHostJsonObjectSizeFn *host_json_object_size;          ///< 184
    TrxHostJsonObjectGetAtFn *host_json_object_get_at;       ///< 192
    uint8_t reserved1[1024 - 200];                           ///< 200
    uint32_t magic;                                          ///< 1024: TRX_API_MAGIC
    int32_t reserved2;                                       ///< 1028
    int32_t host_revision;                                   ///< 1032: TRX_API_REVISION
    int32_t reserved3;                                       ///< 1036
    void *host_block;                                        ///< 1040: opaque to the driver
    char *config_dir;   ///< 1048: directory of the rf_driver object's file, or null
    uint64_t reserved4; ///< 1056: the driver's; never read by the host
    TrxGetSampleRateFn *trx_get_sample_rate_func;           ///< 1064
    TrxStartLegacyFn *trx_start_legacy_func;                ///< 1072
    TrxWriteLegacyFn *trx_write_legacy_func;                ///< 1080
    TrxReadLegacyFn *trx_read_legacy_func;                  ///< 1088
    TrxSetGainFn *trx_set_tx_gain_func;                     ///< 1096
    TrxSetGainFn *trx_set_rx_gain_func;                     ///< 1104
    TrxEndFn *trx_end_func;                                 ///< 1112: required
    TrxGetWriteLenFn *trx_get_write_len_func;               ///< 1120
    TrxGetStatsFn *trx_get_stats_func;                      ///< 1128
    TrxDumpInfoFn *trx_dump_info_func;                      ///< 1136
    TrxGetAbsPowerFn *trx_get_abs_tx_power_func;            ///< 1144
    TrxGetAbsPowerFn *trx_get_abs_rx_power_func;            ///< 1152
    TrxWriteFn *trx_write_func;                             ///< 1160
    TrxReadFn *trx_read_func;                               ///< 1168
    TrxMsgFn *trx_msg_func;                                 ///< 1176
    TrxHostEventOpenFn *host_event_open;                    ///< 1184: host callback
    TrxGetGainFn *trx_get_tx_gain_func;                     ///< 1192
    TrxGetGainFn *trx_get_rx_gain_func;                     ///< 1200
    TrxStopFn *trx_stop_func;                               ///< 1208
    TrxWritePacketsFn *trx_write_packets_func;              ///< 1216
    TrxReadPacketsFn *trx_read_packets_func;                ///< 1224
    TrxGetPacketConfigFn *trx_get_packet_config_func;       ///< 1232
    TrxAllocPacketFn *trx_alloc_packet_func;                ///< 1240
    TrxStartFn *trx_start_func;                             ///< 1248
    TrxReservedFn *reserved_slot0;                          ///< 1256
    TrxReservedFn *reserved_slot1;                          ///< 1264
    TrxLogOptionFn *trx_log_option_func;                    ///< 1272
    TrxReservedFn *reserved_slot2;                          ///< 1280
    TrxReadMtFn *trx_read_mt_func;                          ///< 1288
    TrxReadTimestampFn *trx_read_timestamp_func;            ///< 1296
    TrxWriteFn *trx_write_mt_func;                          ///< 1304
    TrxSetAbsTxPowerFn *trx_set_abs_tx_power_func;          ///< 1312
    TrxReservedFn *reserved_slot3;                          ///< 1320
    TrxWriteMtSyncFn *trx_write_mt_sync_func;               ///< 1328
    TrxConfigFn *trx_config_func;                           ///< 1336
    TrxGetThreadCapsFn *trx_get_thread_caps_func;           ///< 1344
    TrxGetTxGainForPowerFn *trx_get_tx_gain_for_power_func; ///< 1352
    TrxSetCellInfoFn *trx_set_cell_info_func;               ///< 1360
    TrxGetNumaNodesFn *trx_get_numa_nodes_func;             ///< 1368
    TrxRfCalFn *trx_rf_cal_func;                            ///< 1376
    uint8_t reserved5[2272 - 1384];                         ///< 1384
};

/// The plug-in's entry point: checks host_version (and magic), fills its
/// slots. @return >= 0 on success, < 0 to refuse (a configuration error
/// recorded through host_json_error is then printed by the host).
typedef int TrxDriverInitFn(TrxDriverState *s);
/// Plug-ins are built with -fvisibility=hidden: the entry point is exported
/// explicitly.
#define TRX_DRIVER_EXPORT __attribute__((visibility("default")))
TRX_DRIVER_EXPORT int trx_driver_init(TrxDriverState *s);

#ifdef __cplusplus
#define TRX_STATIC_ASSERT static_assert
#else
#define TRX_STATIC_ASSERT _Static_assert
#endif

TRX_STATIC_ASSERT(sizeof(void *) == 8, "64-bit ABI");
TRX_STATIC_ASSERT(sizeof(TrxDriverState) == 2272, "TrxDriverState size");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, self) == 8, "self");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_get_string_param) == 16, "get_string_param");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_get_double_param) == 24, "get_double_param");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_vlog) == 32, "host_vlog");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_thread_enter) == 40, "thread_enter");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_thread_leave) == 48, "thread_leave");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, config) == 56, "config");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_error) == 64, "json_error");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_type) == 72, "json_type");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_int64) == 80, "json_int64");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_double) == 88, "json_double");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_string) == 96, "json_string");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_bool) == 104, "json_bool");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_object) == 112, "get_object");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_string) == 120, "get_string");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_int) == 128, "get_int");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_int_range) == 136, "get_int_range");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_double) == 144, "get_double");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_double_range) == 152, "get_dbl_range");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_get_array) == 160, "get_array");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_array_length) == 168, "array_length");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_array_get) == 176, "array_get");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_object_size) == 184, "object_size");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_json_object_get_at) == 192, "object_get_at");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, magic) == 1024, "magic");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_revision) == 1032, "host_revision");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_block) == 1040, "host_block");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, config_dir) == 1048, "config_dir");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_get_sample_rate_func) == 1064, "sample_rate");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_end_func) == 1112, "end");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_write_func) == 1160, "write");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_read_func) == 1168, "read");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, host_event_open) == 1184, "event_open");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_stop_func) == 1208, "stop");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_write_packets_func) == 1216, "write_packets");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_start_func) == 1248, "start");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_log_option_func) == 1272, "log_option");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_read_mt_func) == 1288, "read_mt");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_write_mt_func) == 1304, "write_mt");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_set_abs_tx_power_func) == 1312, "set_abs_tx");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_write_mt_sync_func) == 1328, "write_mt_sync");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_config_func) == 1336, "config_func");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_get_tx_gain_for_power_func) == 1352, "gain_pwr");
TRX_STATIC_ASSERT(offsetof(TrxDriverState, trx_rf_cal_func) == 1376, "rf_cal");
TRX_STATIC_ASSERT(sizeof(TrxLegacyStartParams) == 928, "TrxLegacyStartParams size");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, rx_freq) == 8, "legacy rx_freq");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, tx_freq) == 136, "legacy tx_freq");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, rx_gain) == 264, "legacy rx_gain");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, tx_gain) == 392, "legacy tx_gain");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, rx_bandwidth) == 520, "legacy rx_bw");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, tx_bandwidth) == 584, "legacy tx_bw");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, rf_port_count) == 648, "legacy ports");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, sample_rate) == 652, "legacy rates");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, tx_port_channels) == 780, "legacy tx chans");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, rx_port_channels) == 844, "legacy rx chans");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, cell_info) == 912, "legacy cells");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, cell_count) == 920, "legacy cell count");
TRX_STATIC_ASSERT(offsetof(TrxLegacyStartParams, split72) == 924, "legacy split72");
TRX_STATIC_ASSERT(sizeof(TrxCellInfo) == 800, "TrxCellInfo size");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, kind) == 28, "cell kind");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, ul_time_offset) == 288, "cell ul offset");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.lte.uldl_config) == 32, "cell uldl config");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.lte.sp_config) == 33, "cell special sf config");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.nr.band) == 32, "cell nr band");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.nr.dl_mu) == 36, "cell nr dl mu");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.nr.ul_mu) == 40, "cell nr ul mu");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.nr.tdd_pattern1) == 44, "cell nr pattern 1");
TRX_STATIC_ASSERT(offsetof(TrxCellInfo, u.nr.tdd_pattern2) == 56, "cell nr pattern 2");
TRX_STATIC_ASSERT(sizeof(((TrxCellInfo *)0)->u) == 256, "cell kind words");
TRX_STATIC_ASSERT(offsetof(TrxWriteMeta, timestamp_valid) == 6, "write ts valid");
TRX_STATIC_ASSERT(offsetof(TrxWriteMeta, timestamp) == 8, "write ts");
TRX_STATIC_ASSERT(offsetof(TrxWriteMeta, underflow_count) == 16, "write underflow");
TRX_STATIC_ASSERT(offsetof(TrxReadMeta, overflow_count) == 4, "read overflow");
TRX_STATIC_ASSERT(offsetof(TrxReadMeta, agc_changed) == 5, "read agc");
TRX_STATIC_ASSERT(offsetof(TrxPacketDesc, len) == 8, "pkt len");
TRX_STATIC_ASSERT(offsetof(TrxPacketDesc, time) == 24, "pkt time");
TRX_STATIC_ASSERT(offsetof(TrxPacketDesc, flag) == 32, "pkt flag");
TRX_STATIC_ASSERT(offsetof(TrxPacketMeta, count8) == 8, "pkt meta count");
TRX_STATIC_ASSERT(offsetof(TrxPacketMeta, drift) == 16, "pkt meta drift");
TRX_STATIC_ASSERT(offsetof(TrxPacketMeta, underflow_count) == 24, "pkt meta underflow");
TRX_STATIC_ASSERT(sizeof(TrxPacketConfig) == 256, "TrxPacketConfig size");
TRX_STATIC_ASSERT(sizeof(TrxMessageHandle) == 7 * 8, "TrxMessageHandle size");

#ifdef __cplusplus
}
#endif

#endif // RADIO_DRIVER_TRX_DRIVER_H
