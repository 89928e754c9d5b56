// Log contexts, messages, printing and the console printers.
#include "common/log.h"

#include "log/log_internal.h"

#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <algorithm>
#include <errno.h>
#include <iterator>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

namespace
{

constexpr const char *kLayerNames[LOG_LAYER_COUNT] = {
        "PHY",   "MAC",     "RLC",   "PDCP",  "RRC",   "NAS",   "IP",    "S72",   "S1AP",
        "NGAP",  "GTPU",    "X2AP",  "XnAP",  "M2AP",  "IMS",   "CX",    "RX",    "SIP",
        "MEDIA", "GTPC",    "S6",    "S13",   "SGsAP", "SBcAP", "LCSAP", "MMS",   "LPPa",
        "LPP",   "eSMLC",   "LMF",   "N12",   "N14",   "N8",    "N17",   "N50",   "N13",
        "NL1",   "N5",      "N20",   "N62",   "HTTP2", "N3IWF", "EPDG",  "IKEV2", "SWU",
        "NWU",   "EAP_TLS", "NRPPa", "IPSEC", "COM",   "TRX",   "PROD"};

constexpr const char *kLevelNames[LOG_LEVEL_COUNT] = {"none", "error", "warn", "info", "debug"};

constexpr const char *kChannelNames[] = {"PUSCH",  "PUCCH",  "PRACH",  "SRS",   "PSS",     "PBCH",
                                         "PCFICH", "PDSCH",  "PHICH",  "PDCCH", "EPDCCH",  "PMCH",
                                         "CSI",    "CSIRS",  "CSIIM",  "PRS",   "WUS",     "NPRACH",
                                         "NPUSCH", "NPDSCH", "NPDCCH", "NPSS",  "NPBCH",   "NWUS",
                                         "RE",     "SLOT",   "MEAS",   "NTN",   "DL_SYNC", "VRB"};

thread_local LogMsg *t_open_msg;

constexpr int kInitialText = 120;

int64_t
wall_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Identifier columns by layer.
enum Columns {
    COLS_NONE,
    COLS_PHY,
    COLS_UE_CELL,
    COLS_UE,
    COLS_UE_HEX
};

Columns
columns_of(int layer)
{
    switch (layer) {
    case LOG_LAYER_PHY:
        return COLS_PHY;
    case LOG_LAYER_MAC:
    case LOG_LAYER_RRC:
        return COLS_UE_CELL;
    case LOG_LAYER_RLC:
    case LOG_LAYER_PDCP:
    case LOG_LAYER_NAS:
    case LOG_LAYER_IP:
        return COLS_UE;
    case LOG_LAYER_IMS:
    case LOG_LAYER_SIP:
    case LOG_LAYER_MEDIA:
    case LOG_LAYER_GTPC:
    case LOG_LAYER_EPDG:
    case LOG_LAYER_IKEV2:
    case LOG_LAYER_SWU:
    case LOG_LAYER_NWU:
    case LOG_LAYER_IPSEC:
    case LOG_LAYER_COM:
    case LOG_LAYER_PROD:
        return COLS_UE_HEX;
    default:
        return COLS_NONE;
    }
}

void
hexdump_block_printer(LogCtx *ctx, LogData *b, void *)
{
    lte_log_hexdump(ctx, b->data, b->len, 8);
    if (b->orig_len > b->len)
        lte_log_text(ctx, "        ...\n");
}

void
printf_block_printer(LogCtx *ctx, LogData *b, void *)
{
    lte_log_text(ctx, "        %s\n", reinterpret_cast<const char *>(b->data));
}

void
json_block_printer(LogCtx *ctx, LogData *b, void *opaque)
{
    JSONValue *v = static_cast<JSONValue *>(opaque);
    TvkBuf t;
    tvk_buf_init_empty(&t);
    JSONWriteOptions o;
    json_write_options_init(&o);
    o.indent = 2;
    o.base_indent = 8;
    json_write_indented(v, &t, &o);
    tvk_buf_putc(&t, '\n');
    // To the file, not to the capture: an exported message carries the value
    // itself.
    log_file_write(ctx, t.data, t.len);
    tvk_buf_free(&t);
    if (b->msg && b->msg->lines)
        json_array_push(b->msg->lines, v);
    else
        json_free(v);
    b->opaque = nullptr;
}

} // namespace

/* ---- Names ---- */

const char *
lte_log_layer_name(int layer)
{
    return layer >= 0 && layer < LOG_LAYER_COUNT ? kLayerNames[layer] : "?";
}

int
lte_log_layer_from_name(const char *name)
{
    for (int i = 0; i < LOG_LAYER_COUNT; i++) {
        if (!strcasecmp(name, kLayerNames[i]))
            return i;
    }
    return LOG_LAYER_COUNT;
}

const char *
lte_log_level_name(int level)
{
    return level >= 0 && level < LOG_LEVEL_COUNT ? kLevelNames[level] : "?";
}

int
lte_log_level_from_name(const char *name)
{
    for (int i = 0; i < LOG_LEVEL_COUNT; i++) {
        if (!strcasecmp(name, kLevelNames[i]))
            return i;
    }
    return LOG_LEVEL_COUNT;
}

const char *
lte_log_direction_name(int dir, int layer)
{
    const bool radio = layer >= LOG_LAYER_PHY && layer <= LOG_LAYER_IP;
    if (dir == 0)
        return radio ? "DL" : "FROM";
    if (dir == 1)
        return radio ? "UL" : "TO";
    return "- ";
}

int
lte_log_direction_from_name(const char *name)
{
    if (!strcasecmp(name, "DL") || !strcasecmp(name, "FROM"))
        return 0;
    if (!strcasecmp(name, "UL") || !strcasecmp(name, "TO"))
        return 1;
    if (!strcmp(name, "- "))
        return 2;
    return -1;
}

const char *
lte_log_channel_name(int channel)
{
    return channel >= 0 && channel < (int)std::size(kChannelNames) ? kChannelNames[channel] : "?";
}

/* ---- Context and settings ---- */

LogCtx *
lte_log_new(int use_writer_thread)
{
    LogCtx *ctx = tvk_new<LogCtx>();
    if (!ctx)
        return nullptr;
    ctx->writer = tvk_new<LogWriter>();
    if (!ctx->writer) {
        tvk_free(ctx);
        return nullptr;
    }
    ctx->writer->enabled = use_writer_thread != 0;
    for (int i = 0; i < LOG_LAYER_COUNT; i++) {
        ctx->level[i] = LOG_LEVEL_ERROR;
        ctx->max_size[i] = 32;
    }
    ctx->max_size[LOG_LAYER_COM] = 0;
    ctx->options[LOG_LAYER_COM] |= LOG_OPT_NOT_ALL;
    ctx->time_format = LOG_TIME_SHORT;
    ctx->max_level = LOG_LEVEL_DEBUG;
    ctx->rotate_count = INT64_MAX;
    ctx->rotate_size = INT64_MAX;
    ctx->start_time = wall_us();
    tvk_buf_init_empty(&ctx->capture_buf);
    tvk_buf_init_empty(&ctx->header_buf);
    pthread_mutex_init(&ctx->mutex, nullptr);
    init_list_head(&ctx->listeners);
    return ctx;
}

void
lte_log_use_layer(LogCtx *ctx, int layer)
{
    if (layer >= 0 && layer < LOG_LAYER_COUNT)
        ctx->options[layer] |= LOG_OPT_USED;
}

void
lte_log_set_level(LogCtx *ctx, int layer, int level)
{
    if (layer < 0 || layer >= LOG_LAYER_COUNT)
        return;
    level = std::clamp(level, 0, ctx->max_level);
    ctx->level[layer] = (uint8_t)level;
    LogLevelListener *l;
    list_for_each_entry(l, &ctx->listeners, link)
    {
        if (l->layer == layer)
            l->cb(l->opaque, level);
    }
}

void
lte_log_set_max_size(LogCtx *ctx, int layer, int value)
{
    if (layer >= 0 && layer < LOG_LAYER_COUNT)
        ctx->max_size[layer] = value;
}

void
lte_log_set_option(LogCtx *ctx, int layer, int bits, int on)
{
    if (layer < 0 || layer >= LOG_LAYER_COUNT)
        return;
    if (on)
        ctx->options[layer] |= (uint16_t)bits;
    else
        ctx->options[layer] &= (uint16_t)~bits;
}

void
lte_log_set_option_all(LogCtx *ctx, int bits, int on)
{
    for (int i = 0; i < LOG_LAYER_COUNT; i++)
        lte_log_set_option(ctx, i, bits, on);
}

int
lte_log_add_level_listener(LogCtx *ctx, int layer, LogLevelListenerFn *cb, void *opaque)
{
    LogLevelListener *l = tvk_new<LogLevelListener>();
    if (!l)
        return -1;
    l->cb = cb;
    l->opaque = opaque;
    l->layer = layer;
    list_add(&l->link, &ctx->listeners);
    cb(opaque, layer >= 0 && layer < LOG_LAYER_COUNT ? ctx->level[layer] : 0);
    return 0;
}

int64_t
lte_log_now_us(const LogCtx *ctx)
{
    return ctx->clock ? ctx->clock(ctx->clock_opaque) * 1000 : wall_us();
}

void
lte_log_set_clock(LogCtx *ctx, LogClockFn *clock, void *opaque)
{
    ctx->clock = clock;
    ctx->clock_opaque = opaque;
    ctx->time_format = LOG_TIME_SEC;
    ctx->start_time = lte_log_now_us(ctx);
}

/* ---- Messages ---- */

int
lte_log_start(LogCtx *ctx, int layer, int level)
{
    if (t_open_msg) {
        fprintf(stderr, "Log not stopped:\n");
        fprintf(stderr, "[%s] %.*s\n", lte_log_layer_name((int)t_open_msg->layer),
                t_open_msg->text_len, t_open_msg->text);
        abort();
    }
    LogMsg *m = static_cast<LogMsg *>(tvk_mallocz(sizeof(LogMsg) + kInitialText));
    TVK_ASSERT(m);
    m->layer = (uint32_t)layer;
    m->level = level;
    m->dir = LOG_DIR_NONE;
    m->text_capacity = kInitialText;
    if (layer >= 0 && layer < LOG_LAYER_COUNT) {
        m->options = ctx->options[layer];
        m->max_size = (uint16_t)ctx->max_size[layer];
    }
    t_open_msg = m;
    return 1;
}

static LogMsg *
open_msg()
{
    LogMsg *m = t_open_msg;
    TVK_ASSERT(m);
    return m;
}

void
lte_log_set_ids(LogCtx *, int ue_id, int dir, int cell)
{
    LogMsg *m = open_msg();
    if (ue_id >= 0) {
        m->ue_id = (uint32_t)ue_id;
        m->id_flags |= 2;
    }
    if (cell >= 0) {
        m->cell = (uint16_t)cell;
        m->id_flags |= 1;
    }
    m->dir = (uint8_t)dir;
}

void
lte_log_set_phy_ids_nr(LogCtx *, int cell, int rnti, int frame, int slot, int channel)
{
    LogMsg *m = open_msg();
    if (cell >= 0) {
        m->cell = (uint16_t)cell;
        m->id_flags |= 1;
    }
    if (rnti >= 0) {
        m->rnti = (uint16_t)rnti;
        m->id_flags |= 4;
    }
    if (frame >= 0) {
        m->frame = (uint16_t)frame;
        m->subframe = (uint8_t)slot;
        m->id_flags |= 8;
    }
    m->channel = (uint32_t)channel;
}

void
lte_log_set_phy_ids(LogCtx *ctx, int cell, int rnti, int sfn_sf, int channel)
{
    if (sfn_sf >= 0)
        lte_log_set_phy_ids_nr(ctx, cell, rnti, sfn_sf / 10, sfn_sf % 10, channel);
    else
        lte_log_set_phy_ids_nr(ctx, cell, rnti, -1, 0, channel);
}

int
lte_vlog(LogCtx *, const char *format, va_list ap)
{
    LogMsg *m = open_msg();
    va_list copy;
    va_copy(copy, ap);
    int room = m->text_capacity - m->text_len;
    int n = vsnprintf(m->text + m->text_len, (size_t)room, format, copy);
    va_end(copy);
    if (n < 0) {
        m->text[m->text_len] = 0;
        return n;
    }
    if (n >= room) {
        int capacity = m->text_len + n + 11;
        LogMsg *msg1 = static_cast<LogMsg *>(tvk_realloc(m, sizeof(LogMsg) + (size_t)capacity));
        TVK_ASSERT(msg1);
        m = msg1;
        t_open_msg = m;
        m->text_capacity = capacity;
        va_copy(copy, ap);
        n = vsnprintf(m->text + m->text_len, (size_t)(capacity - m->text_len), format, copy);
        va_end(copy);
        if (n < 0) {
            m->text[m->text_len] = 0;
            return n;
        }
    }
    m->text_len += n;
    return m->text_len;
}

int
lte_log_printf(LogCtx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = lte_vlog(ctx, format, ap);
    va_end(ap);
    return r;
}

LogData *
lte_log_add_data(LogCtx *ctx, const void *src, int len, int flags, LogDataPrinterFn *printer,
                 void *opaque)
{
    LogMsg *m = open_msg();
    const int layer_max = m->layer < LOG_LAYER_COUNT ? ctx->max_size[m->layer] : 0;
    if (layer_max < 1 && !(flags & LOG_DATA_ALWAYS))
        return nullptr;
    if (len < 0)
        len = 0;
    if (m->data_count == m->data_capacity) {
        int cap = m->data_capacity ? m->data_capacity * 2 : 2;
        LogData *d = static_cast<LogData *>(tvk_realloc(m->data, sizeof(LogData) * (size_t)cap));
        if (!d)
            lte_stderr_printf(1, "Can't allocate memory for log data\n");
        memset(d + m->data_capacity, 0, sizeof(LogData) * (size_t)(cap - m->data_capacity));
        m->data = d;
        m->data_capacity = cap;
    }
    LogData *b = &m->data[m->data_count++];
    b->printer = printer;
    b->opaque = opaque;
    b->orig_len = len;
    b->len = (flags & LOG_DATA_LIMIT) ? std::min(len, layer_max) : len;
    if (flags & LOG_DATA_REF) {
        b->data = static_cast<const uint8_t *>(src);
    } else {
        if (b->buf_size < b->len) {
            int size = std::max(b->buf_size + 128, b->len);
            uint8_t *buf = static_cast<uint8_t *>(tvk_malloc((size_t)size));
            if (!buf)
                lte_stderr_printf(1, "Can't allocate memory for log data\n");
            tvk_free(b->buf);
            b->buf = buf;
            b->buf_size = size;
        }
        if (b->len > 0)
            memcpy(b->buf, src, (size_t)b->len);
        b->data = b->buf;
    }
    return b;
}

LogData *
lte_log_add_hexdump(LogCtx *ctx, const void *src, int len)
{
    return lte_log_add_data(ctx, src, len, LOG_DATA_LIMIT, hexdump_block_printer, nullptr);
}

LogData *
lte_log_add_data_verbose(LogCtx *ctx, const void *src, int len)
{
    LogMsg *m = open_msg();
    if (m->layer >= LOG_LAYER_COUNT || ctx->max_size[m->layer] <= 1)
        return nullptr;
    return lte_log_add_hexdump(ctx, src, len);
}

LogData *
lte_log_add_json(LogCtx *ctx, const JSONValue *value)
{
    LogMsg *m = open_msg();
    if (m->layer >= LOG_LAYER_COUNT || ctx->max_size[m->layer] <= 0)
        return nullptr;
    JSONValue *copy = json_copy(value);
    if (!copy)
        return nullptr;
    return lte_log_add_data(ctx, nullptr, 0, LOG_DATA_REF, json_block_printer, copy);
}

LogData *
lte_log_add_printf(LogCtx *ctx, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0)
        text[0] = 0;
    return lte_log_add_data(ctx, text, (int)sizeof(text), LOG_DATA_ALWAYS, printf_block_printer,
                            nullptr);
}

void
lte_log_msg_free(LogMsg *m)
{
    if (!m)
        return;
    for (int i = 0; i < m->data_count; i++) {
        LogData *b = &m->data[i];
        // Blocks whose printer never ran still own what they were given.
        if (b->printer == json_block_printer && b->opaque)
            json_free(static_cast<JSONValue *>(b->opaque));
        log_bin_block_release(b);
        tvk_free(b->buf);
    }
    tvk_free(m->data);
    json_free(m->lines);
    tvk_free(m);
}

void
lte_log_stop(LogCtx *ctx)
{
    LogMsg *m = t_open_msg;
    if (!m) {
        fprintf(stderr, "No log to stop\n");
        abort();
    }
    t_open_msg = nullptr;
    m->time = lte_log_now_us(ctx);
    log_writer_post_msg(ctx, m);
}

void
lte_log_bytes(LogCtx *ctx, int layer, int ue_id, const char *name, const uint8_t *bytes, int len)
{
    if (layer < 0 || layer >= LOG_LAYER_COUNT || !(ctx->options[layer] & LOG_OPT_KEY) ||
        ctx->level[layer] < LOG_LEVEL_DEBUG)
        return;
    lte_log_start(ctx, layer, LOG_LEVEL_DEBUG);
    if (ue_id >= 0)
        lte_log_set_ids(ctx, ue_id, LOG_DIR_NONE, -1);
    lte_log_printf(ctx, "%s: ", name);
    for (int i = 0; i < len; i++)
        lte_log_printf(ctx, "%02x", bytes[i]);
    lte_log_printf(ctx, "\n");
    lte_log_stop(ctx);
}

void
log_clear_open_msg()
{
    lte_log_msg_free(t_open_msg);
    t_open_msg = nullptr;
}

/* ---- Direct output ---- */

void
lte_log_write_raw(LogCtx *ctx, const void *bytes, size_t len)
{
    if (ctx->capture)
        tvk_buf_append(&ctx->capture_buf, bytes, len);
    log_file_write(ctx, bytes, len);
}

void
lte_log_vtext(LogCtx *ctx, const char *format, va_list ap)
{
    char buf[8192];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(buf)) {
        lte_log_write_raw(ctx, buf, (size_t)n);
        return;
    }
    char *big = static_cast<char *>(tvk_malloc((size_t)n + 1));
    if (!big)
        return;
    vsnprintf(big, (size_t)n + 1, format, ap);
    lte_log_write_raw(ctx, big, (size_t)n);
    tvk_free(big);
}

void
lte_log_text(LogCtx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    lte_log_vtext(ctx, format, ap);
    va_end(ap);
}

void
lte_log_hexdump(LogCtx *ctx, const void *bytes, int len, int indent)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    char buf[16384];
    size_t used = 0;
    if (indent < 0)
        indent = 0;
    if (indent > 1024)
        indent = 1024;
    for (int off = 0; off < len; off += 16) {
        if (used + (size_t)indent + 74 > sizeof(buf)) {
            lte_log_write_raw(ctx, buf, used);
            used = 0;
        }
        char *o = buf + used;
        memset(o, ' ', (size_t)indent);
        o += indent;
        o += sprintf(o, "%04x: ", off & 0xffff);
        const int n = std::min(16, len - off);
        for (int c = 0; c < 16; c++) {
            if (c < n)
                o += sprintf(o, " %02x", p[off + c]);
            else
                o += sprintf(o, "   ");
            if (c == 7)
                *o++ = ' ';
        }
        *o++ = ' ';
        *o++ = ' ';
        for (int c = 0; c < n; c++) {
            uint8_t ch = p[off + c];
            *o++ = ch >= 32 && ch <= 126 ? (char)ch : '.';
        }
        *o++ = '\n';
        used = (size_t)(o - buf);
    }
    if (used)
        lte_log_write_raw(ctx, buf, used);
}

/* ---- Printing ---- */

static int
format_prefix(LogCtx *ctx, LogMsg *m, char *out, size_t size)
{
    int n = 0;
    auto put = [&](const char *fmt, auto... args) {
        int r = snprintf(out + n, size - (size_t)n, fmt, args...);
        if (r > 0)
            n = std::min((int)size - 1, n + r);
    };
    switch (ctx->time_format) {
    case LOG_TIME_SEC0:
        m->time -= ctx->start_time;
        [[fallthrough]];
    case LOG_TIME_SEC:
        put(ctx->us ? "%.6f" : "%.3f", (double)m->time / 1e6);
        break;
    default: {
        time_t sec = (time_t)(m->time / 1000000);
        int64_t frac = m->time % 1000000;
        if (frac < 0) {
            frac += 1000000;
            sec--;
        }
        struct tm tm;
        localtime_r(&sec, &tm);
        if (ctx->time_format == LOG_TIME_FULL)
            put("%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        if (ctx->us)
            put("%02d:%02d:%02d.%06d", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)frac);
        else
            put("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(frac / 1000));
        break;
    }
    }
    put(" [%s] %s ", lte_log_layer_name((int)m->layer),
        lte_log_direction_name(m->dir, (int)m->layer));
    const bool has_cell = m->id_flags & 1, has_ue = m->id_flags & 2, has_rnti = m->id_flags & 4,
               has_frame = m->id_flags & 8;
    switch (columns_of((int)m->layer)) {
    case COLS_PHY: {
        has_ue ? put("%04x ", m->ue_id) : put("   - ");
        has_cell ? put("%02x ", m->cell) : put(" - ");
        has_rnti ? put("%04x ", m->rnti) : put("   - ");
        if (has_frame) {
            char fs[16];
            snprintf(fs, sizeof(fs), "%d.%d", m->frame, m->subframe);
            put("%7s ", fs);
        } else {
            put("    - ");
        }
        put("%s: ", lte_log_channel_name((int)m->channel));
        break;
    }
    case COLS_UE_CELL:
        has_ue ? put("%04x ", m->ue_id) : put("   - ");
        has_cell ? put("%02x ", m->cell) : put(" - ");
        break;
    case COLS_UE:
        has_ue ? put("%04x ", m->ue_id) : put("   - ");
        break;
    case COLS_UE_HEX:
        has_ue ? put("%x ", m->ue_id) : put("- ");
        break;
    case COLS_NONE:
        break;
    }
    return n;
}

void
lte_log_print_msg(LogCtx *ctx, LogMsg *m)
{
    const int capture = ctx->capture;
    ctx->capture = 0;
    char prefix[256];
    int n = format_prefix(ctx, m, prefix, sizeof(prefix));
    lte_log_write_raw(ctx, prefix, (size_t)n);
    ctx->capture = capture;
    if (m->text_len) {
        lte_log_write_raw(ctx, m->text, (size_t)m->text_len);
        log_capture_to_lines(ctx, m);
    }
    for (int i = 0; i < m->data_count; i++) {
        LogData *b = &m->data[i];
        b->msg = m;
        b->options = m->options;
        b->max_size = m->max_size;
        if (b->printer)
            b->printer(ctx, b, b->opaque);
        log_capture_to_lines(ctx, m);
    }
}

/* ---- Console printers ---- */

static void
console_prefix(FILE *f)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    fprintf(f, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000));
}

int
lte_stderr_printf(int status, const char *format, ...)
{
    console_prefix(stderr);
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stderr, format, ap);
    va_end(ap);
    if (status)
        exit(status);
    return n;
}

void
lte_stderr_perror(const char *format, ...)
{
    int err = errno;
    console_prefix(stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, ": %s\n", strerror(err));
}

void
lte_stdout_printf(const char *format, ...)
{
    console_prefix(stdout);
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
}
