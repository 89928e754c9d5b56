// Log option strings, settings listing, the sink and packet summaries.
#include "log/log_internal.h"

#include "common/log.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ctype.h>
#include <iterator>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

constexpr const char *kTimeFormats[] = {"sec", "sec0", "short", "full"};

struct BitField {
    const char *name;
    uint16_t bit;
};

constexpr BitField kBitFields[] = {
        {"key", LOG_OPT_KEY},           {"crypto", LOG_OPT_CRYPTO},
        {"signal", LOG_OPT_VERBOSE},    {"verbose", LOG_OPT_VERBOSE},
        {"sched", LOG_OPT_VERBOSE},     {"payload", LOG_OPT_PAYLOAD},
        {"cch", LOG_OPT_CCH},           {"plmn", LOG_OPT_CCH},
        {"rep", LOG_OPT_REP},           {"ab", LOG_OPT_REP},
        {"dci_size", LOG_OPT_DCI_SIZE}, {"csi", LOG_OPT_CSI},
        {"ntn", LOG_OPT_NTN},           {"cell_meas", LOG_OPT_CELL_MEAS},
        {"icic", LOG_OPT_ICIC},
};

long
int_value(const char *v)
{
    return strtol(v, nullptr, 0);
}

bool
layer_acceptable(const LogCtx *ctx, int layer, int lenient)
{
    return lenient || (ctx->options[layer] & LOG_OPT_USED);
}

int
unknown_layer(const LogCtx *ctx, const char *name, int lenient)
{
    fprintf(stderr, "Unknown log layer: %s\n", name);
    fprintf(stderr, "Available layers are: all");
    for (int i = 0; i < LOG_LAYER_COUNT; i++) {
        if (layer_acceptable(ctx, i, lenient))
            fprintf(stderr, " %s", lte_log_layer_name(i));
    }
    fprintf(stderr, "\n");
    return -1;
}

int
file_item(LogCtx *ctx, const char *field, const char *value, int lenient)
{
    if (!field) {
        if (!strcmp(value, "cut"))
            lte_log_request_cut(ctx);
        else if (!strcmp(value, "flush"))
            lte_log_flush(ctx);
        else
            fprintf(stderr, "Bad file action, can be cut or flush\n");
        return 0;
    }
    if (!strcmp(field, "rotate")) {
        if (!strcmp(value, "now")) {
            lte_log_request_rotate(ctx);
            return 0;
        }
        const bool count = value[0] == '#';
        const char *v = value + count;
        if (!isdigit((unsigned char)v[0])) {
            fprintf(stderr, "Bad log rotate value: '%s'\n", value);
            return -1;
        }
        char *end;
        double n = (double)strtoll(v, &end, 10);
        double unit = 1;
        if (*end) {
            if (end[1] == 0 && (*end == 'K' || *end == 'M' || *end == 'G')) {
                unit = *end == 'K' ? 1e3 : *end == 'M' ? 1e6 : 1e9;
            } else {
                fprintf(stderr, "Bad log rotate unit: '%s', only K, M and G allowed\n", end);
                return -1;
            }
        }
        double product = n * unit;
        int64_t t = product >= 9.2e18 ? INT64_MAX - 1 : (int64_t)product;
        if (count)
            lte_log_set_rotate_count(ctx, t);
        else
            lte_log_set_rotate_size(ctx, t);
        return 0;
    }
    if (!strcmp(field, "save")) {
        char *name;
        if (!lenient) {
            // The console (also fed remotely) keeps the files in the log's
            // directory; a bare name is taken there.
            char full[PATH_MAX];
            if (value[0] == '/' || !ctx->dir)
                snprintf(full, sizeof(full), "%s", value);
            else
                snprintf(full, sizeof(full), "%s/%s", ctx->dir, value);
            name = lte_log_path_inside(ctx, full) ? tvk_strdup(full) : nullptr;
            if (!name) {
                fprintf(stderr, "Bad log save name '%s', must be a file in %s\n", value,
                        ctx->dir ? ctx->dir : "the log directory");
                tvk_free(name);
                return -1;
            }
        } else {
            name = tvk_strdup(value);
        }
        char *old = __atomic_exchange_n(&ctx->save_name, name, __ATOMIC_ACQ_REL);
        tvk_free(old);
        lte_log_request_rotate(ctx);
        return 0;
    }
    if (!strcmp(field, "path")) {
        if ((!lenient && !lte_log_dir_inside(ctx, value)) ||
            lte_log_set_rotate_path(ctx, value) < 0)
            fprintf(stderr, "Unknown log path '%s'\n", value);
        return 0;
    }
    fprintf(stderr, "Allowed fields are: rotate, save, path\n");
    return -1;
}

// One field on one layer; @p all skips level, max_size and export on layers
// that keep them apart from "all".
int
layer_field(LogCtx *ctx, int layer, const char *field, const char *value, bool all, int lenient)
{
    const bool general = !all || !(ctx->options[layer] & LOG_OPT_NOT_ALL);
    if (!field) {
        fprintf(stderr, "Allowed fields are: level, max_size, signal\n");
        return -1;
    }
    if (!strcmp(field, "level")) {
        int level = lte_log_level_from_name(value);
        if (level >= LOG_LEVEL_COUNT) {
            fprintf(stderr, "Invalid log level: %s\n", value);
            fprintf(stderr, "Available levels are:");
            for (int i = 0; i < LOG_LEVEL_COUNT; i++)
                fprintf(stderr, " %s", lte_log_level_name(i));
            fprintf(stderr, "\n");
            return -1;
        }
        if (general)
            lte_log_set_level(ctx, layer, level);
        return 0;
    }
    if (!strcmp(field, "max_size")) {
        long v = int_value(value);
        if (v < -1) {
            fprintf(stderr, "Invalid max_size: %d\n", (int)v);
            fprintf(stderr, "Special values: -1=no limit, 0=no data dump\n");
            return -1;
        }
        if (general)
            lte_log_set_max_size(ctx, layer,
                                 v == -1 ? LOG_MAX_SIZE_UNLIMITED
                                         : (int)std::min<long>(v, LOG_MAX_SIZE_UNLIMITED));
        return 0;
    }
    if (!strcmp(field, "export")) {
        if (general)
            lte_log_set_option(ctx, layer, LOG_OPT_NO_EXPORT, int_value(value) == 0);
        return 0;
    }
    for (const BitField &f : kBitFields) {
        if (!strcmp(field, f.name)) {
            const bool on = int_value(value) != 0;
            // Derived security keys reach the log only by the operator's
            // configuration file, never by a command.
            if (f.bit == LOG_OPT_KEY && on && !lenient) {
                fprintf(stderr, "Key logging can only be enabled in the configuration file\n");
                return -1;
            }
            lte_log_set_option(ctx, layer, f.bit, on);
            return 0;
        }
    }
    fprintf(stderr, "Allowed fields are: level, max_size, signal\n");
    return -1;
}

int
apply_item(LogCtx *ctx, const char *layer, const char *field, const char *value, int lenient)
{
    if (!strcmp(layer, "file"))
        return file_item(ctx, field, value, lenient);
    if (!strcmp(layer, "bcch")) {
        ctx->bcch = int_value(value) != 0;
        return 0;
    }
    if (!strcmp(layer, "mib")) {
        ctx->mib = int_value(value) != 0;
        return 0;
    }
    if (!strcmp(layer, "signal")) {
        ctx->crc_fail = !strcmp(value, "crc_fail");
        return 0;
    }
    if (!strcmp(layer, "time")) {
        if (field && !strcmp(field, "us")) {
            ctx->us = (int)int_value(value);
            return 0;
        }
        for (int i = 0; i < 4; i++) {
            if (!strcasecmp(value, kTimeFormats[i])) {
                ctx->time_format = i;
                return 0;
            }
        }
        fprintf(stderr, "Unknown time format: %s\n", value);
        fprintf(stderr, "Available time formats:");
        for (const char *f : kTimeFormats)
            fprintf(stderr, " %s", f);
        fprintf(stderr, "\n");
        return -1;
    }
    if (!strcmp(layer, "append")) {
        ctx->append = int_value(value) != 0;
        return 0;
    }
    if (!strcmp(layer, "all")) {
        for (int i = 0; i < LOG_LAYER_COUNT; i++) {
            if (layer_field(ctx, i, field, value, true, lenient) < 0)
                return -1;
        }
        return 0;
    }
    int l = lte_log_layer_from_name(layer);
    if (l >= LOG_LAYER_COUNT || !layer_acceptable(ctx, l, lenient))
        return unknown_layer(ctx, layer, lenient);
    return layer_field(ctx, l, field, value, false, lenient);
}

// Copies a part of at most 127 characters.
const char *
take_part(const char *p, const char *stops, char *out)
{
    int n = 0;
    while (*p && !strchr(stops, *p)) {
        if (n < 127)
            out[n++] = *p;
        p++;
    }
    out[n] = 0;
    return p;
}

void
short_number(TvkBuf *b, int64_t v)
{
    if (v < 1000) {
        tvk_buf_printf(b, "%ld", (long)v);
        return;
    }
    int k = 0;
    while (v / 1000 != 0 && k < 5) {
        v /= 1000;
        k++;
    }
    tvk_buf_printf(b, "%ld%c", (long)v, "KMGTP"[k - 1]);
}

void
push_line(JSONValue *lines, const char *s, size_t len)
{
    size_t blanks = 0;
    while (blanks < 8 && blanks < len && s[blanks] == ' ')
        blanks++;
    json_array_push(lines, json_new_string_len(s + blanks, (int)(len - blanks)));
}

} // namespace

int
lte_log_parse_options(LogCtx *ctx, const char *text, int lenient)
{
    const char *p = text ? text : "";
    char layer[128], field[128], value[128];
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        p = take_part(p, ".=,", layer);
        bool has_field = false;
        if (*p == '.') {
            p = take_part(p + 1, "=,", field);
            has_field = true;
        }
        if (*p != '=') {
            fprintf(stderr, "syntax: layer.field=value\n");
            return -1;
        }
        p = take_part(p + 1, ",", value);
        if (apply_item(ctx, layer, has_field ? field : nullptr, value, lenient) < 0)
            return -1;
        if (*p == ',')
            p++;
    }
    return 0;
}

int
lte_log_set_options(LogCtx *ctx, const char *text)
{
    return lte_log_parse_options(ctx, text, 1);
}

void
lte_log_print_settings(LogCtx *ctx, LogPrintFn *print, void *opaque)
{
    print(opaque, "LAYER     LEVEL MAX_SIZE OPTIONS\n");
    for (int l = 0; l < LOG_LAYER_COUNT; l++) {
        const uint16_t o = ctx->options[l];
        if (!(o & LOG_OPT_USED))
            continue;
        print(opaque, "%7s %7s %8d ", lte_log_layer_name(l), lte_log_level_name(ctx->level[l]),
              ctx->max_size[l]);
        const BitField common[] = {{"payload ", LOG_OPT_PAYLOAD},
                                   {"verbose ", LOG_OPT_VERBOSE},
                                   {"crypto ", LOG_OPT_CRYPTO},
                                   {"key ", LOG_OPT_KEY}};
        for (const BitField &f : common) {
            if (o & f.bit)
                print(opaque, "%s", f.name);
        }
        static const BitField phy[] = {
                {"signal ", LOG_OPT_VERBOSE}, {"dci_size ", LOG_OPT_DCI_SIZE},
                {"csi ", LOG_OPT_CSI},        {"cell_meas ", LOG_OPT_CELL_MEAS},
                {"cch ", LOG_OPT_CCH},        {"repetition ", LOG_OPT_REP},
                {"ntn ", LOG_OPT_NTN},        {"icic ", LOG_OPT_ICIC}};
        static const BitField mac[] = {{"sched", LOG_OPT_VERBOSE}};
        static const BitField rrc[] = {{"cell_meas ", LOG_OPT_CELL_MEAS}, {"ab ", LOG_OPT_REP}};
        static const BitField nas[] = {{"plmn ", LOG_OPT_CCH}, {"ab ", LOG_OPT_REP}};
        static const BitField ipsec[] = {{"verbose", LOG_OPT_VERBOSE}};
        const BitField *extra = nullptr;
        size_t n = 0;
        switch (l) {
        case LOG_LAYER_PHY:
            extra = phy, n = std::size(phy);
            break;
        case LOG_LAYER_MAC:
            extra = mac, n = std::size(mac);
            break;
        case LOG_LAYER_RRC:
            extra = rrc, n = std::size(rrc);
            break;
        case LOG_LAYER_NAS:
            extra = nas, n = std::size(nas);
            break;
        case LOG_LAYER_IPSEC:
            extra = ipsec, n = std::size(ipsec);
            break;
        default:
            break;
        }
        for (size_t i = 0; i < n; i++) {
            if (o & extra[i].bit)
                print(opaque, "%s", extra[i].name);
        }
        print(opaque, "\n");
    }
    if (!ctx->path)
        return;
    print(opaque, "Time format: %s%s\n", kTimeFormats[ctx->time_format & 3],
          ctx->us ? " (us)" : "");
    print(opaque, "Log file:    %s\n", ctx->path);
    TvkBuf b;
    tvk_buf_init_empty(&b);
    short_number(&b, __atomic_load_n(&ctx->pub_msg_count, __ATOMIC_ACQUIRE));
    if (int64_t c = lte_log_get_rotate_count(ctx)) {
        tvk_buf_putc(&b, '/');
        short_number(&b, c);
    }
    tvk_buf_putc(&b, 0);
    print(opaque, "Log count:   %s\n", reinterpret_cast<char *>(b.data));
    b.len = 0;
    short_number(&b, __atomic_load_n(&ctx->pub_bytes, __ATOMIC_ACQUIRE));
    if (int64_t s = lte_log_get_rotate_size(ctx)) {
        tvk_buf_putc(&b, '/');
        short_number(&b, s);
    }
    tvk_buf_putc(&b, 0);
    print(opaque, "File size:   %s\n", reinterpret_cast<char *>(b.data));
    tvk_buf_free(&b);
    if (ctx->rotate_path)
        print(opaque, "Rotate path: %s\n", ctx->rotate_path);
}

void
lte_log_set_hook(LogCtx *ctx, LogHookFn *hook, void *opaque)
{
    pthread_mutex_lock(&ctx->mutex);
    ctx->hook = hook;
    ctx->hook_opaque = hook ? opaque : nullptr;
    pthread_mutex_unlock(&ctx->mutex);
}

void
log_capture_to_lines(LogCtx *ctx, LogMsg *msg)
{
    TvkBuf *c = &ctx->capture_buf;
    if (!ctx->capture || !msg->lines || c->len == 0) {
        c->len = 0;
        return;
    }
    const char *s = reinterpret_cast<const char *>(c->data);
    size_t start = 0;
    for (size_t i = 0; i < c->len; i++) {
        if (s[i] == '\n') {
            push_line(msg->lines, s + start, i - start);
            start = i + 1;
        }
    }
    if (start < c->len)
        push_line(msg->lines, s + start, c->len - start);
    c->len = 0;
}

void
lte_log_capture_to_json(LogCtx *ctx, LogData *block)
{
    if (block && block->msg)
        log_capture_to_lines(ctx, block->msg);
}

void
lte_log_write_msg(LogCtx *ctx, LogMsg *msg)
{
    pthread_mutex_lock(&ctx->mutex);
    const bool exporting = ctx->hook && !(msg->options & LOG_OPT_NO_EXPORT);
    if (exporting) {
        ctx->capture = 1;
        ctx->capture_buf.len = 0;
        msg->lines = json_new_array();
    } else {
        ctx->capture = 0;
    }
    lte_log_print_msg(ctx, msg);
    if (exporting) {
        LogSinkRecord rec{0, nullptr, nullptr, 0, nullptr};
        ctx->hook(ctx->hook_opaque, &rec, msg);
        json_free(msg->lines);
        msg->lines = nullptr;
        ctx->capture = 0;
        ctx->capture_buf.len = 0;
    }
    pthread_mutex_unlock(&ctx->mutex);
}

/* ---- Packet summaries ---- */

void
lte_log_ip_summary(LogCtx *ctx, const uint8_t *p, int len)
{
    const int version = len > 0 ? p[0] >> 4 : 0;
    if (len < 20 || !(version == 4 || (version == 6 && len >= 40))) {
        lte_log_printf(ctx, "Invalid IP packet");
        return;
    }
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    int proto, hdr, offset = 0;
    uint32_t id = 0;
    bool frag = false;
    if (version == 4) {
        proto = p[9];
        id = (uint32_t)(p[4] << 8 | p[5]);
        inet_ntop(AF_INET, p + 12, src, sizeof(src));
        inet_ntop(AF_INET, p + 16, dst, sizeof(dst));
        hdr = 20;
        const int fo = p[6] << 8 | p[7];
        frag = (fo & 0x3fff) != 0;
        offset = (fo & 0x1fff) * 8;
    } else {
        proto = p[6];
        inet_ntop(AF_INET6, p + 8, src, sizeof(src));
        inet_ntop(AF_INET6, p + 24, dst, sizeof(dst));
        hdr = 40;
        if (proto == 44) {
            if (len < 48) {
                lte_log_printf(ctx, "Invalid IP packet");
                return;
            }
            hdr = 48;
            proto = p[40];
            offset = (p[42] << 8 | p[43]) & 0xfff8;
            id = (uint32_t)p[44] << 24 | p[45] << 16 | p[46] << 8 | p[47];
            frag = true;
        }
    }
    const char *name;
    switch (proto) {
    case 0:
        name = "HOPOPT";
        break;
    case 1:
        name = "ICMP";
        break;
    case 2:
        name = "IGMP";
        break;
    case 6:
        name = "TCP";
        break;
    case 17:
        name = "UDP";
        break;
    case 47:
        name = "GRE";
        break;
    case 50:
        name = "ESP";
        break;
    case 58:
        name = "ICMPV6";
        break;
    case 132:
        name = "SCTP";
        break;
    default:
        name = "?";
        break;
    }
    lte_log_printf(ctx, "IP/%s", name);
    if (frag)
        lte_log_printf(ctx, " id=%04x frag_offset=%d", id, offset);
    const bool ports = proto == 6 || proto == 17 || proto == 132;
    if (ports && (!frag || offset == 0) && len >= hdr + 4)
        lte_log_printf(ctx, " %s:%d > %s:%d", src, p[hdr] << 8 | p[hdr + 1], dst,
                       p[hdr + 2] << 8 | p[hdr + 3]);
    else
        lte_log_printf(ctx, " %s > %s", src, dst);
}

void
lte_log_eth_summary(LogCtx *ctx, const uint8_t *f, int len)
{
    if (len < 14) {
        lte_log_printf(ctx, "Invalid ethernet packet");
        return;
    }
    lte_log_printf(ctx, "%02x:%02x:%02x:%02x:%02x:%02x > %02x:%02x:%02x:%02x:%02x:%02x ", f[6],
                   f[7], f[8], f[9], f[10], f[11], f[0], f[1], f[2], f[3], f[4], f[5]);
    int pos = 12;
    int type = f[12] << 8 | f[13];
    pos = 14;
    while (type == 0x88a8 || type == 0x8100) {
        lte_log_printf(ctx, type == 0x88a8 ? "TPID=802.1Q S-TAG " : "TPID=802.1Q C-TAG ");
        if (len < pos + 4) {
            lte_log_printf(ctx, "Invalid ethernet packet");
            return;
        }
        const int tci = f[pos] << 8 | f[pos + 1];
        lte_log_printf(ctx, "PCP=%d DEI=%d VID=%d ", tci >> 13, (tci >> 12) & 1, tci & 0xfff);
        type = f[pos + 2] << 8 | f[pos + 3];
        pos += 4;
    }
    if (type == 0x0806) {
        lte_log_printf(ctx, "type=ARP");
        if (len < pos + 28) {
            lte_log_printf(ctx, "Invalid ethernet packet");
            return;
        }
        const uint8_t *a = f + pos;
        const int op = a[6] << 8 | a[7];
        if (op == 1)
            lte_log_printf(ctx, " request who has %d.%d.%d.%d tell %d.%d.%d.%d", a[24], a[25],
                           a[26], a[27], a[14], a[15], a[16], a[17]);
        else if (op == 2)
            lte_log_printf(ctx, " reply %d.%d.%d.%d is at %02x:%02x:%02x:%02x:%02x:%02x", a[14],
                           a[15], a[16], a[17], a[8], a[9], a[10], a[11], a[12], a[13]);
        else
            lte_log_printf(ctx, " opcode=%d", op);
    } else if (type < 1501) {
        lte_log_printf(ctx, "Length=%d", type);
    } else if (type == 0x0800) {
        lte_log_printf(ctx, "type=IPv4 ");
        lte_log_ip_summary(ctx, f + pos, len - pos);
    } else if (type == 0x86dd) {
        lte_log_printf(ctx, "type=IPv6 ");
        lte_log_ip_summary(ctx, f + pos, len - pos);
    } else if (type == 0x22f1) {
        lte_log_printf(ctx, "type=RoHC ");
    } else {
        lte_log_printf(ctx, "type=0x%04x", type);
    }
}
