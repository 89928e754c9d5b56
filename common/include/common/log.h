/// The layered log.
///
/// A LogCtx holds, per log layer, a level, a data-size limit and option bits,
/// plus the time-stamp settings and the log file. A thread builds one LogMsg
/// at a time: lte_log_start(), identifiers, printf text and data blocks, then
/// lte_log_stop(), which time-stamps the message and hands it without a lock
/// to the context's writer thread "ltelog" (or prints it at once when the
/// context has no writer thread). The writer prints each message as one line
/// (time stamp, layer, direction, identifier columns, text) followed by its
/// data blocks, passes it to the sink hook, counts, rotates and flushes.
///
/// Callers test the level first: open a message only when
/// ctx->level[layer] >= level.
#pragma once

#include "common/json.h"
#include "libcutils/cutils.h"
#include "libcutils/list.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Log layers (index into the layer table).
enum {
    LOG_LAYER_PHY = 0,
    LOG_LAYER_MAC = 1,
    LOG_LAYER_RLC = 2,
    LOG_LAYER_PDCP = 3,
    LOG_LAYER_RRC = 4,
    LOG_LAYER_NAS = 5,
    LOG_LAYER_IP = 6,
    LOG_LAYER_S72 = 7,
    LOG_LAYER_S1AP = 8,
    LOG_LAYER_NGAP = 9,
    LOG_LAYER_GTPU = 10,
    LOG_LAYER_X2AP = 11,
    LOG_LAYER_XNAP = 12,
    LOG_LAYER_M2AP = 13,
    LOG_LAYER_IMS = 14,
    LOG_LAYER_SIP = 17,
    LOG_LAYER_MEDIA = 18,
    LOG_LAYER_GTPC = 19,
    LOG_LAYER_LPPA = 26,
    LOG_LAYER_LPP = 27,
    LOG_LAYER_EPDG = 42,
    LOG_LAYER_IKEV2 = 43,
    LOG_LAYER_SWU = 44,
    LOG_LAYER_NWU = 45,
    LOG_LAYER_NRPPA = 47,
    LOG_LAYER_IPSEC = 48,
    LOG_LAYER_COM = 49,
    LOG_LAYER_TRX = 50,
    LOG_LAYER_PROD = 51,
    LOG_LAYER_COUNT = 52, ///< also the result of an unknown layer name
};

/// Log levels.
typedef enum LogLevel {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_WARN = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_COUNT = 5, ///< also the result of an unknown level name
} LogLevel;

/// Layer option bits.
enum {
    LOG_OPT_USED = 0x0001, ///< the program uses the layer
    LOG_OPT_KEY = 0x0002,  ///< security keys are logged
    LOG_OPT_CRYPTO = 0x0004,
    LOG_OPT_NOT_ALL = 0x0008,   ///< "all" leaves level, max_size and export alone
    LOG_OPT_NO_EXPORT = 0x0010, ///< not passed to the sink
    LOG_OPT_PAYLOAD = 0x0020,
    LOG_OPT_VERBOSE = 0x0040, ///< also "signal", "sched"
    LOG_OPT_CCH = 0x0080,     ///< also "plmn"
    LOG_OPT_REP = 0x0100,     ///< also "ab"
    LOG_OPT_DCI_SIZE = 0x0200,
    LOG_OPT_CSI = 0x0400,
    LOG_OPT_NTN = 0x0800,
    LOG_OPT_CELL_MEAS = 0x1000,
    LOG_OPT_ICIC = 0x2000,
};

/// Time formats.
enum {
    LOG_TIME_SEC = 0,   ///< seconds of the clock
    LOG_TIME_SEC0 = 1,  ///< seconds since the log start
    LOG_TIME_SHORT = 2, ///< local time of day
    LOG_TIME_FULL = 3,  ///< local date and time of day
};

/// Direction of a message without one.
#define LOG_DIR_NONE 255
/// No data limit.
#define LOG_MAX_SIZE_UNLIMITED 0x7fffffff
/// Slots of the writer's ring.
#define LOG_RING_SIZE 32768
/// Handler entries of the writer.
#define LOG_HANDLER_COUNT 10

/// Flags of lte_log_add_data().
enum {
    LOG_DATA_LIMIT = 1,  ///< keep at most the layer's max_size bytes
    LOG_DATA_REF = 2,    ///< reference the source instead of copying it
    LOG_DATA_ALWAYS = 4, ///< attach even when the layer's max_size is 0
};

/// Side-file block kinds (element sizes 8, 4 and 2 bytes).
enum {
    LOG_BIN_KIND_8 = 0,
    LOG_BIN_KIND_4 = 1,
    LOG_BIN_KIND_2 = 2,
};

typedef struct LogCtx LogCtx;
typedef struct LogMsg LogMsg;
typedef struct LogData LogData;

/// Writes a data block (called where the message is printed).
typedef void LogDataPrinterFn(LogCtx *ctx, LogData *block, void *opaque);
/// The context's clock: current time in milliseconds.
typedef int64_t LogClockFn(void *opaque);
/// Called with a layer's new level.
typedef void LogLevelListenerFn(void *opaque, int level);
/// Writer handler (run on the writer thread when it runs). @return any value.
typedef int LogHandlerFn(void *opaque);
/// printf-like output of the settings listing.
typedef void LogPrintFn(void *opaque, const char *format, ...);

/// What the sink hook receives besides the message.
typedef struct LogSinkRecord {
    int kind;                ///< 0 a written message, 1 a side-file block
    const uint8_t *bin_head; ///< kind 1: the 12-byte record head
    const void *bin_payload; ///< kind 1: the payload
    int bin_size;            ///< kind 1: payload bytes
    const char *bin_name;    ///< kind 1: the block's name
} LogSinkRecord;

/// The sink (the remote API): runs on the writer thread with the context's
/// mutex held; the message and its lines are valid during the call only.
typedef void LogHookFn(void *opaque, const LogSinkRecord *rec, LogMsg *msg);

/// One data block of a message.
struct LogData {
    const uint8_t *data;       ///< bytes the printer reads
    int len;                   ///< bytes kept
    int orig_len;              ///< bytes offered
    LogMsg *msg;               ///< owning message (set before printing)
    uint16_t options;          ///< the message's option word (set before printing)
    uint16_t max_size;         ///< the message's max_size (set before printing)
    uint8_t *buf;              ///< owned storage
    int buf_size;              ///< bytes of buf
    LogDataPrinterFn *printer; ///< writes the block
    void *opaque;              ///< printer's argument
};

struct LogMsg {
    uint32_t seq;      ///< sequence number (given when closed)
    int64_t time;      ///< time stamp, microseconds
    uint32_t layer;    ///< layer index
    int32_t level;     ///< level
    uint8_t id_flags;  ///< 1 cell, 2 UE id, 4 RNTI, 8 frame set
    uint32_t ue_id;    ///< UE id
    uint8_t dir;       ///< direction, LOG_DIR_NONE when none
    uint16_t cell;     ///< cell
    uint16_t rnti;     ///< RNTI
    uint16_t frame;    ///< frame
    uint8_t subframe;  ///< subframe or NR slot
    uint32_t channel;  ///< physical-layer channel index
    JSONValue *lines;  ///< captured lines while exported, else null
    LogData *data;     ///< data blocks
    int data_count;    ///< blocks in use
    int data_capacity; ///< blocks allocated
    uint16_t options;  ///< layer option word when opened
    uint16_t max_size; ///< low 16 bits of the layer's max_size when opened
    int text_len;      ///< characters of text
    int text_capacity; ///< room for text (terminator included)
    char text[];       ///< the text, inline
};

/// The writer of a context: a ring fed without locks, emptied by "ltelog".
typedef struct LogWriter {
    int enabled;              ///< the context uses a writer thread
    struct DsuThread *thread; ///< the writer thread (runtime registry); null until started
    int running;              ///< the thread exists
    struct {
        LogHandlerFn *cb;
        void *opaque;
    } handlers[LOG_HANDLER_COUNT];
    int64_t rotation_time;       ///< monotonic ms of the last rotation's renames
    int rotation_count;          ///< rotations started while a copy may run (atomic)
    int requests;                ///< request bits; the futex word (atomic)
    int write_index;             ///< next sequence number (atomic)
    int read_index;              ///< next sequence number the writer expects
    LogMsg *ring[LOG_RING_SIZE]; ///< slot = sequence & (LOG_RING_SIZE - 1)
} LogWriter;

/// Request bits of the writer.
enum {
    LOG_REQ_MSG = 0x1,
    LOG_REQ_STOP = 0x2,
    LOG_REQ_CUT = 0x4,
    LOG_REQ_FLUSH = 0x8,
    LOG_REQ_ROTATE = 0x10,
    LOG_REQ_HANDLER0 = 0x20, ///< shifted left by the handler number
    LOG_REQ_SWITCH = 0x8000, ///< take the file opened by lte_log_switch_file
};

/// A level listener.
typedef struct LogLevelListener {
    ListHead link;
    LogLevelListenerFn *cb;
    void *opaque;
    int layer;
} LogLevelListener;

struct LogCtx {
    FILE *file;                        ///< log file; null until opened
    char *path;                        ///< log file name (owned)
    int append;                        ///< open for appending
    LogClockFn *clock;                 ///< time in ms; null: wall clock
    void *clock_opaque;                ///< argument of clock
    uint16_t options[LOG_LAYER_COUNT]; ///< option word per layer
    uint8_t level[LOG_LAYER_COUNT];    ///< level per layer
    int32_t max_size[LOG_LAYER_COUNT]; ///< data bytes kept per block, per layer
    int max_level;                     ///< ceiling of lte_log_set_level (4)
    FILE *bin_file;                    ///< side file; opened at the first binary block
    int crc_fail;                      ///< option flag for the PHY code
    int bcch;                          ///< option flag for the RRC code
    int mib;                           ///< option flag for the RRC code
    int us;                            ///< microsecond time stamps
    int time_format;                   ///< LOG_TIME_*
    int64_t start_time;                ///< start of the log, microseconds
    int capture;                       ///< printed text is captured
    TvkBuf capture_buf;                ///< captured text
    LogHookFn *hook;                   ///< the sink
    void *hook_opaque;                 ///< argument of hook
    pthread_mutex_t mutex;             ///< guards hook, hook_opaque and the capture
    LogWriter *writer;                 ///< the writer
    char *save_name;                   ///< name of the next rotated file (atomic exchange)
    char *rotate_path;                 ///< directory of rotated files; null: beside the log
    TvkBuf header_buf;                 ///< every header line written so far
    int64_t open_time;                 ///< seconds since the epoch the file was opened
    int write_error;                   ///< errno of the last failed write, 0 when none
    int64_t bytes;                     ///< bytes in the file and the side file
    int64_t msg_count;                 ///< messages in the file
    int64_t pub_msg_count;             ///< msg_count published for other threads
    int64_t pub_bytes;                 ///< bytes published for other threads
    int64_t rotate_count;              ///< rotate after this many messages; INT64_MAX never
    int64_t rotate_size;               ///< rotate at this many bytes; INT64_MAX never
    ListHead listeners;                ///< level listeners
    char *dir;                         ///< real directory of the first log file (owned)
    int switch_pending;                ///< a switch waits for the writer (under mutex)
    uint32_t switch_seq;               ///< first message for the new file (under mutex)
    FILE *switch_file;                 ///< the file it opened, or null (under mutex)
    char *switch_path;                 ///< its name (owned; under mutex)
};

/* ---- Names ---- */

const char *lte_log_layer_name(int layer);
/// Case-insensitive; LOG_LAYER_COUNT when nothing matches.
int lte_log_layer_from_name(const char *name);
const char *lte_log_level_name(int level);
/// Case-insensitive; LOG_LEVEL_COUNT when nothing matches.
int lte_log_level_from_name(const char *name);
/// "DL"/"UL" for PHY, MAC, RLC, PDCP, RRC, NAS and IP, "FROM"/"TO" for the
/// others; "- " for 2 and above.
const char *lte_log_direction_name(int dir, int layer);
/// "DL"/"FROM" 0, "UL"/"TO" 1, "- " 2 (case-insensitive), else -1.
int lte_log_direction_from_name(const char *name);
/// Name of a physical-layer channel index ("?" when out of range).
const char *lte_log_channel_name(int channel);

/* ---- Context and settings ---- */

/// A new context: every layer at level "error" with max_size 32, except
/// "COM" (max_size 0, option LOG_OPT_NOT_ALL); time format "short".
/// @return the context, or null when out of memory
LogCtx *lte_log_new(int use_writer_thread);
void lte_log_use_layer(LogCtx *ctx, int layer);
/// Stores min(level, max_level) and calls the layer's listeners.
void lte_log_set_level(LogCtx *ctx, int layer, int level);
void lte_log_set_max_size(LogCtx *ctx, int layer, int value);
void lte_log_set_option(LogCtx *ctx, int layer, int bits, int on);
void lte_log_set_option_all(LogCtx *ctx, int bits, int on);
/// Registers a listener (called at once with the current level).
/// @return 0, or -1 when out of memory
int lte_log_add_level_listener(LogCtx *ctx, int layer, LogLevelListenerFn *cb, void *opaque);
/// Installs a clock (null: the wall clock); time format becomes "sec" and the
/// start time the clock's current value.
void lte_log_set_clock(LogCtx *ctx, LogClockFn *clock, void *opaque);
/// Current time of the context's clock in microseconds.
int64_t lte_log_now_us(const LogCtx *ctx);
/// Makes every later file open use "/dev/null" (the program's dry run);
/// a log file that exists but cannot be written is refused.
void lte_log_set_dry_run(int on);

/* ---- Messages (the calling thread's open message) ---- */

/// Opens a message; aborts when the thread has one open. @return 1
int lte_log_start(LogCtx *ctx, int layer, int level);
void lte_log_set_ids(LogCtx *ctx, int ue_id, int dir, int cell);
void lte_log_set_phy_ids(LogCtx *ctx, int cell, int rnti, int sfn_sf, int channel);
void lte_log_set_phy_ids_nr(LogCtx *ctx, int cell, int rnti, int frame, int slot, int channel);
/// Appends text. @return the new text length, or the formatter's negative result
int lte_vlog(LogCtx *ctx, const char *format, va_list ap);
int lte_log_printf(LogCtx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// Attaches a block. @return the block, or null when nothing was attached
LogData *lte_log_add_data(LogCtx *ctx, const void *src, int len, int flags,
                          LogDataPrinterFn *printer, void *opaque);
LogData *lte_log_add_hexdump(LogCtx *ctx, const void *src, int len);
LogData *lte_log_add_data_verbose(LogCtx *ctx, const void *src, int len);
/// Attaches a deep copy of @p value when the layer's max_size is above 0.
LogData *lte_log_add_json(LogCtx *ctx, const JSONValue *value);
LogData *lte_log_add_printf(LogCtx *ctx, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
/// Attaches a side-file block; the log takes over @p data (tvk_malloc'ed) and
/// frees it after writing. @p kind LOG_BIN_KIND_*.
LogData *lte_log_add_bin_data(LogCtx *ctx, const char *name, int kind, void *data, int count);
/// Closes the message: time stamp, then to the writer or printed at once.
void lte_log_stop(LogCtx *ctx);
/// Logs "name: hex bytes" at level debug when the layer has the "key" option.
void lte_log_bytes(LogCtx *ctx, int layer, int ue_id, const char *name, const uint8_t *bytes,
                   int len);

/* ---- Direct output ---- */

/// Appends to the capture when on, then writes to the log file (counted).
void lte_log_write_raw(LogCtx *ctx, const void *bytes, size_t len);
void lte_log_text(LogCtx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
void lte_log_vtext(LogCtx *ctx, const char *format, va_list ap);
/// Hex dump, 16 bytes a line, each line indented by @p indent blanks.
void lte_log_hexdump(LogCtx *ctx, const void *bytes, int len, int indent);
/// Prints a message as one line and its blocks (no sink).
void lte_log_print_msg(LogCtx *ctx, LogMsg *msg);
/// Frees a message with its blocks.
void lte_log_msg_free(LogMsg *msg);

/* ---- Console printers ---- */

/// "[date time.ms] " and the text on standard error; exits with @p status
/// when it is not 0. @return the characters of the text
int lte_stderr_printf(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// The prefix, the text and ": <error text>\n" for errno.
void lte_stderr_perror(const char *format, ...) __attribute__((format(printf, 1, 2)));
void lte_stdout_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---- File and writer ---- */

/// Opens the log file and writes the version header line.
/// @return 0, or -1 when the dry-run check refuses the file
int lte_log_open(LogCtx *ctx, const char *program_name, const char *path);
/// Opens @p path (ends the process when it cannot), replaying the header.
/// @return 0, or -1 when the dry-run check refuses the file
int lte_log_open_file(LogCtx *ctx, const char *path);
/// Moves the log to @p path while the program runs (remote requests): the
/// new file is opened first, and when that fails the current file stays.
/// Only a regular file is opened, never through a symbolic link. Null or ""
/// closes the log (no file). With the writer running, it takes the new file
/// between two messages.
/// @return 0, or the error number of the failed open
int lte_log_switch_file(LogCtx *ctx, const char *path);
/// A copy of the log file's name (the one a pending switch will take), or
/// null without a file; any thread. Free with tvk_free.
char *lte_log_get_path(LogCtx *ctx);
/// Whether @p path names a file in the log's directory (the directory of the
/// first log file) or below it: its parent resolves inside that directory,
/// its last component is a plain name, and it is neither a directory nor a
/// symbolic link. 0 when the log never had a file.
int lte_log_path_inside(const LogCtx *ctx, const char *path);
/// Whether the directory @p dir resolves to the log's directory or below it.
int lte_log_dir_inside(const LogCtx *ctx, const char *dir);
/// Adds a header line (repeated at the top of every new file). Refused with a
/// warning once the writer runs.
void lte_log_header(LogCtx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
/// Writes "# CFG=" and the used members of @p config, zlib-compressed and in
/// base64, as a header line. Hidden members (secrets) are left out.
void lte_log_write_config(LogCtx *ctx, JSONValue *config);
/// Writes the "Started" line and starts the writer thread.
void lte_log_begin(LogCtx *ctx);
void lte_log_flush(LogCtx *ctx);
void lte_log_request_cut(LogCtx *ctx);
void lte_log_request_rotate(LogCtx *ctx);
void lte_log_cut(LogCtx *ctx);
void lte_log_rotate(LogCtx *ctx);
void lte_log_set_rotate_size(LogCtx *ctx, int64_t bytes);
void lte_log_set_rotate_count(LogCtx *ctx, int64_t count);
int64_t lte_log_get_rotate_size(const LogCtx *ctx);
int64_t lte_log_get_rotate_count(const LogCtx *ctx);
/// @return 0, or -1 when @p dir cannot be read (nothing changes)
int lte_log_set_rotate_path(LogCtx *ctx, const char *dir);
/// @return the handler number, or -1 when all are used
int lte_log_add_handler(LogCtx *ctx, LogHandlerFn *cb, void *opaque);
/// Runs a handler on the writer (returns 1) or at once (returns its result).
int lte_log_run_handler(LogCtx *ctx, int n);
/// The side file of the current log file, opened for reading (caller closes).
FILE *lte_log_open_bin(LogCtx *ctx);
/// Stops the writer, prints what is left, closes and frees everything.
void lte_log_free(LogCtx *ctx);
/// Fatal-error path: "# Aborting", writer stopped and drained, "# Aborted",
/// files closed; the context stays.
void lte_log_abort(LogCtx *ctx);

/* ---- Options, listing, sink ---- */

/// Applies an option string ("layer.field=value,..."). Lenient: every layer
/// of the table; strict: only the layers the program uses.
/// @return 0, or -1 at the first error (earlier items stay applied)
int lte_log_parse_options(LogCtx *ctx, const char *text, int lenient);
/// The lenient form.
int lte_log_set_options(LogCtx *ctx, const char *text);
void lte_log_print_settings(LogCtx *ctx, LogPrintFn *print, void *opaque);
void lte_log_set_hook(LogCtx *ctx, LogHookFn *hook, void *opaque);
/// Prints a message and passes it to the sink (the writer's path).
void lte_log_write_msg(LogCtx *ctx, LogMsg *msg);
/// Moves the captured text into the lines of the block's message.
void lte_log_capture_to_json(LogCtx *ctx, LogData *block);
/// Appends a one-line description of an IP packet to the open message.
void lte_log_ip_summary(LogCtx *ctx, const uint8_t *packet, int len);
/// Appends a one-line description of an Ethernet frame to the open message.
void lte_log_eth_summary(LogCtx *ctx, const uint8_t *frame, int len);

#ifdef __cplusplus
}
#endif
