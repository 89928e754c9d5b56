// The messages the remote-API server registers itself: stats, cancel, log
// reading and control, log configuration, event registration, echo, help.
#include "com_internal.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

// Nanoseconds are truncated to whole microseconds: 2 s and 1500999 ns give 2001500.
static int64_t
com_clock_us(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// A hook finds its own context in req->opaque, so the field is swapped for the length of the call
// and put back afterwards for the code that uses the request next. With no hook set, nothing
// happens.
static void
com_call_hook(ComRequest *req, int type, ComHookFn *hook, void *opaque)
{
    if (!hook)
        return;
    void *saved = req->opaque;
    req->opaque = opaque;
    hook(req, type);
    req->opaque = saved;
}

/* ---- stats ---- */

typedef ComStatsConnData ComStatsData;

// Thread flags of the physical-layer worker pools: downlink (the real-time
// variant) and uplink.
enum {
    COM_THREAD_PHY_DL = 1,
    COM_THREAD_PHY_UL = 2,
};

// Running totals in microseconds, handed to phy_cpu_add through the opaque pointer of
// dsu_thread_foreach. They must start at zero because the callback only adds to them.
struct PhyCpu {
    int64_t dl_us, ul_us;
};

// CPU time of each physical-layer worker since its previous reading, summed
// per direction; every reading starts again from now.
static int
phy_cpu_add(DsuThread *t, DsuThreadAttr *attr, void *opaque)
{
    PhyCpu *c = static_cast<PhyCpu *>(opaque);
    const uint32_t f = attr->flags & (COM_THREAD_PHY_DL | COM_THREAD_PHY_UL);
    // Threads outside the two pools, and entries without a thread handle, are passed over without
    // being read.
    if (!f || !t->handle)
        return 0;
    const int64_t us = dsu_thread_cpu_time(t, 1);
    // A worker carrying both flags is counted once, as downlink.
    if (f & COM_THREAD_PHY_DL)
        c->dl_us += us;
    else
        c->ul_us += us;
    return 0;
}

// Load is worked out as the difference between two samples. The previous sample lives in the
// connection's data, so each connection measures over its own polling interval, and its first call
// returns an empty "cpu" object because there is nothing to compare with. The other call types
// pass straight through to the hook.
static void
com_stats_handler(ComRequest *req, int type)
{
    ComServer *s = req->server;
    if (type == COM_CALL_BEGIN) {
        if (!(req->flags & COM_REQ_INTERNAL))
            json_object_set(req->reply, "instance_id", json_new_string(s->instance_id));
        int phy = 0;
        // A malformed "phy" ends the call here, before the stored sample is touched and before the
        // hook runs.
        if (json_get_bool_opt(req->msg, "phy", 0, &phy) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        JSONValue *cpu = json_new_object();
        json_object_set(req->reply, "cpu", cpu);
        ComStatsData *d = static_cast<ComStatsData *>(req->conn_data);
        const int64_t cpu_now = com_clock_us(CLOCK_PROCESS_CPUTIME_ID);
        const int64_t clk = com_clock_us(CLOCK_MONOTONIC);
        if (d) {
            // Stays 0 when this call has no earlier sample to measure from, so the interval of the
            // previous call is not left behind.
            d->interval_us = 0;
            // The workers are read even on a connection's first call, where the sums go
            // unreported, because reading them is what starts their next measuring period.
            PhyCpu pc = {};
            if (phy)
                dsu_thread_foreach(phy_cpu_add, &pc);
            // Besides requiring an earlier sample, this keeps the interval above zero for the
            // divisions below.
            if (d->calls > 0 && clk > d->clock_us) {
                d->interval_us = clk - d->clock_us;
                // Process CPU time adds up all threads, so the figure can pass 100: 3000000 us of
                // CPU over a 2000000 us interval gives 150.0.
                const double pct = (double)(cpu_now - d->cpu_us) / (double)d->interval_us * 100.0;
                json_object_set(cpu, "global", json_new_number_rounded(pct, 1));
                const double ul = (double)pc.ul_us / (double)d->interval_us * 100.0;
                const double dl = (double)pc.dl_us / (double)d->interval_us * 100.0;
                // A direction that used no CPU time, or was not asked for, is left out of the
                // reply instead of being shown as 0.
                if (pc.ul_us > 0)
                    json_object_set(cpu, "phy_ul", json_new_number_rounded(ul, 1));
                if (pc.dl_us > 0)
                    json_object_set(cpu, "phy_dl", json_new_number_rounded(dl, 1));
            }
            // The new sample replaces the old one only after the percentages have been taken from
            // it.
            d->calls++;
            d->cpu_us = cpu_now;
            d->clock_us = clk;
        }
    }
    com_call_hook(req, type, s->stats_hook, s->stats_opaque);
}

/* ---- cancel ---- */

static void
com_cancel_handler(ComRequest *req, int)
{
    // -1 stands for a missing "group_id". A supplied one must lie between 0 and 2147483647, so the
    // two cases cannot be confused.
    int group = -1;
    if (json_get_int_range_opt(req->msg, "group_id", 0, 2147483647, -1, &group) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    com_cancel_group(req->server, req, group);
}

/* ---- log_get ---- */

void
com_log_request_complete(ComConn *c)
{
    ComServer *s = c->server;
    pthread_mutex_lock(&s->log_lock);
    ComRequest *req = c->log_req;
    c->log_req = nullptr;
    // The array belongs to the reply of the request being detached, so the pointer must go at the
    // same time as log_req.
    c->log_answer = nullptr;
    pthread_mutex_unlock(&s->log_lock);
    if (req)
        com_info_async_done(req);
}

// Checks the query and parks it on the connection; the "logs" array is still empty when this
// returns, and the request is left open as an asynchronous one. A connection holds one such
// request at a time. On release the connection's pointers to the request are dropped so that they
// do not outlive it.
static void
com_log_get_handler(ComRequest *req, int type)
{
    ComServer *s = req->server;
    ComConn *c = req->conn;
    if (type == COM_CALL_RELEASE) {
        if (c) {
            pthread_mutex_lock(&s->log_lock);
            // A later log_get may already have taken the slot, and its pointers must survive the
            // release of this older request.
            if (c->log_req == req) {
                c->log_req = nullptr;
                c->log_answer = nullptr;
            }
            pthread_mutex_unlock(&s->log_lock);
        }
        return;
    }
    if (type != COM_CALL_BEGIN)
        return;
    if (!c || c == s->internal_conn || !s->log) {
        com_msg_set_error(req, "Log not available");
        return;
    }
    // The slot holds a single request, so an earlier one still waiting is completed before it is
    // replaced; otherwise nothing would point to it any more and it would stay open.
    if (c->log_req)
        com_log_request_complete(c);
    JSONValue *m = req->msg;
    double timeout = 1, start = 0, end = 40000000000000.0;
    int min = 1, max = 4096, max_size = 524288, allow_empty = 0, headers = 0, short_ = 0;
    int rnti = -1, ue_id = -1;
    int has_rnti = 0, has_ue = 0;
    // The order matters: "min" is read first because it is the lower bound for "max". With min
    // 100, a max of 50 is refused. The chain stops at the first bad field.
    int ok = json_get_double_opt(m, "timeout", 1, &timeout) >= 0 &&
             json_get_double_opt(m, "start_timestamp", 0, &start) >= 0 &&
             json_get_double_opt(m, "end_timestamp", 40000000000000.0, &end) >= 0 &&
             json_get_int_range_opt(m, "min", 0, 4096, 1, &min) >= 0 &&
             json_get_int_range_opt(m, "max", min, 4096, 4096, &max) >= 0 &&
             json_get_int_range_opt(m, "max_size", 1, 1048576, 524288, &max_size) >= 0 &&
             json_get_bool_opt(m, "allow_empty", 0, &allow_empty) >= 0 &&
             json_get_bool_opt(m, "headers", 0, &headers) >= 0 &&
             json_get_bool_opt(m, "short", 0, &short_) >= 0;
    // A number outside 0 to 65535 is not an error here; it just leaves the rnti filter off. For
    // "ue_id" below, any integer that parses turns the filter on.
    if (ok && json_object_get(m, "rnti")) {
        ok = json_get_int(m, "rnti", &rnti) >= 0;
        has_rnti = ok && rnti >= 0 && rnti < 65536;
    }
    if (ok && json_object_get(m, "ue_id")) {
        ok = json_get_int(m, "ue_id", &ue_id) >= 0;
        has_ue = ok;
    }
    if (!ok) {
        com_msg_set_error(req, nullptr);
        return;
    }
    uint8_t levels[LOG_LAYER_COUNT];
    JSONValue *layers = json_object_get(m, "layers");
    if (layers && json_get_type(layers) == JSON_TYPE_OBJECT) {
        // Once "layers" is given, layers it does not name stay at level 0. Without it, every layer
        // is taken at debug level.
        memset(levels, 0, sizeof(levels));
        for (int i = 0; i < layers->u.object.count; i++) {
            const char *lname = layers->u.object.members[i].name;
            JSONValue *lv = layers->u.object.members[i].value;
            // The members are walked directly instead of through a getter, so each one is flagged
            // as used by hand.
            lv->flags |= JSON_FLAG_USED;
            if (json_get_type(lv) != JSON_TYPE_STRING) {
                com_msg_set_error(req, "layer %s must be a string", lname);
                // A bad layer entry records an error but does not stop the loop, so the remaining
                // entries are still examined and flagged. The request is parked all the same, with
                // min at 0 so that it no longer asks for a minimum number of log entries.
                min = 0;
                continue;
            }
            const int layer = lte_log_layer_from_name(lname);
            if (layer >= LOG_LAYER_COUNT) {
                com_msg_set_error(req, "unknown layer %s", lname);
                min = 0;
                continue;
            }
            const int level = lte_log_level_from_name(json_get_string(lv));
            if (level >= LOG_LEVEL_COUNT) {
                com_msg_set_error(req, "unknown level for layer %s", lname);
                min = 0;
                continue;
            }
            levels[layer] = (uint8_t)level;
        }
    } else {
        memset(levels, LOG_LEVEL_DEBUG, sizeof(levels));
    }
    if (headers) {
        JSONValue *h = json_new_array();
        const char *text = reinterpret_cast<const char *>(s->log->header_buf.data);
        const size_t len = s->log->header_buf.len;
        // st is the start of the current line. For "a\nb" the newline at index 1 pushes "a" and
        // moves st to 2, and the remainder "b" is pushed after the loop. A final newline leaves st
        // equal to len, so no empty last element is added.
        size_t st = 0;
        for (size_t i = 0; i < len; i++) {
            if (text[i] == '\n') {
                json_array_push(h, json_new_string_len(text + st, (int)(i - st)));
                st = i + 1;
            }
        }
        if (st < len)
            json_array_push(h, json_new_string_len(text + st, (int)(len - st)));
        json_object_set(req->reply, "headers", h);
    }
    // Timestamps arrive in milliseconds and may have a fraction: 1.5 becomes 1500 us.
    const int64_t start_us = (int64_t)(start * 1000.0), end_us = (int64_t)(end * 1000.0);
    // Bit 0 means filter by ue_id and bit 1 by rnti, so a query with both gives 3.
    const uint32_t filter = (has_ue ? 1u : 0u) | (has_rnti ? 2u : 0u);
    if (s->log_us)
        json_object_set(req->reply, "microseconds", json_new_bool(1));
    // The reply owns the array. The connection keeps only a borrowed pointer to it, valid as long
    // as the request is.
    JSONValue *answer = json_new_array();
    json_object_set(req->reply, "logs", answer);

    pthread_mutex_lock(&s->log_lock);
    // The read position carries over between requests only while they select the same entries in
    // the same form. The ids are compared only when their filter is on, since otherwise their
    // values have no effect. min, max, max_size and the timeout limit a single request and may
    // differ without restarting.
    const bool changed = !c->log_filter_set || c->log_start != start_us || c->log_end != end_us ||
                         c->log_filter != filter || (has_ue && c->log_ue_id != ue_id) ||
                         (has_rnti && c->log_rnti != rnti) ||
                         memcmp(c->log_levels, levels, sizeof(levels)) != 0 ||
                         c->log_short != short_;
    // Dropping the cursor makes the new selection start afresh instead of continuing from a
    // position reached under the old one.
    if (changed)
        c->log_cursor = nullptr;
    c->log_filter_set = 1;
    c->log_start = start_us;
    c->log_end = end_us;
    c->log_filter = filter;
    c->log_ue_id = ue_id;
    c->log_rnti = rnti;
    memcpy(c->log_levels, levels, sizeof(levels));
    c->log_short = (uint8_t)short_;
    c->log_min = min;
    c->log_max = max;
    c->log_budget = max_size;
    c->log_allow_empty = (uint8_t)allow_empty;
    // Issue time and timeout are stored together so that the age of the waiting request can be
    // judged later. The default timeout of 1 is stored as 1000.
    c->log_issued = com_get_time(s);
    c->log_timeout = (int64_t)(timeout * 1000.0);
    c->log_answer = answer;
    c->log_req = req;
    c->skipped = 0;
    // The request must be marked asynchronous before log_lock is released: from then on
    // com_log_request_complete can pick it up from another thread and finish it.
    com_info_async_start1(req, 0);
    pthread_mutex_unlock(&s->log_lock);
}

/* ---- log_bin_get ---- */

static void
com_log_bin_get_handler(ComRequest *req, int)
{
    ComServer *s = req->server;
    double off = 0;
    if (json_get_double_opt(req->msg, "offset", 0, &off) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    FILE *f = s->log ? lte_log_open_bin(s->log) : nullptr;
    if (!f) {
        com_msg_set_error(req, "Binary data not available");
        return;
    }
    // Clamped before the conversion, because converting an out-of-range double to an unsigned
    // integer is undefined in C++. -5 becomes 0 and 5000000000 becomes 4294967295.
    const uint32_t offset = (uint32_t)(off < 0 ? 0 : (off > 4294967295.0 ? 4294967295.0 : off));
    struct stat st;
    // If the size cannot be determined it counts as 0, and the checks below then refuse the read
    // instead of relying on an unknown length.
    const long size = fstat(fileno(f), &st) == 0 ? (long)st.st_size : 0;
    // fseek accepts positions past the end of a file, so the offset is compared with the size as
    // well. An offset equal to the size passes here and fails as a short read of the length.
    if (fseek(f, (long)offset, SEEK_SET) != 0 || (long)offset > size) {
        com_msg_set_error(req, "Bad index");
        fclose(f);
        return;
    }
    uint8_t head[4];
    const size_t n = fread(head, 1, 4, f);
    if (n != 4) {
        com_msg_set_error(req, "Read error @%d/%d, %d/%d byte(s): %s", (int)offset, (int)size,
                          (int)n, 4, ferror(f) ? strerror(errno) : "end of file");
        fclose(f);
        return;
    }
    // The length is taken in the host's byte order; memcpy avoids an unaligned access. In a
    // 100-byte file with offset 90, at most 100 - 90 - 4 = 6 bytes may follow. The fixed upper
    // limit keeps len + 4 within an int, which the size passed to com_info_set_data needs.
    uint32_t len;
    memcpy(&len, head, 4);
    // The length comes from the file: never beyond what the file holds.
    if ((int64_t)len > (int64_t)size - (int64_t)offset - 4 || len > 0x7ffffff0u) {
        com_msg_set_error(req, "Read error @%d, %d/%d byte(s): %s", (int)offset, 0, (int)len,
                          "length beyond the end of the file");
        fclose(f);
        return;
    }
    uint8_t *block = static_cast<uint8_t *>(tvk_malloc((size_t)len + 4));
    memcpy(block, head, 4);
    // A zero length is valid and yields a block made of just the 4-byte prefix.
    const size_t got = len ? fread(block + 4, 1, len, f) : 0;
    fclose(f);
    if (got != len) {
        com_msg_set_error(req, "Read error @%d, %d/%d byte(s): %s", (int)offset, (int)got, (int)len,
                          strerror(errno));
        tvk_free(block);
        return;
    }
    // The block is handed over with the request and must not be freed here after this; the
    // short-read path above frees it because the hand-over has not happened yet.
    com_info_set_data(req, block, (int)len + 4);
    json_object_set(req->reply, "binary", json_new_bool(1));
}

/* ---- log_set ---- */

// Control characters of remote text are escaped so that it cannot forge
// log lines.
static void
com_escape_text(const char *in, char *out, size_t size)
{
    size_t o = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p && o + 5 < size;
         p++) {
        // A newline comes out as the four characters \x0a. Reading the bytes as unsigned keeps
        // values from 0x80 up out of this test, so UTF-8 text is copied unchanged.
        if (*p < 0x20 || *p == 0x7f)
            o += (size_t)snprintf(out + o, size - o, "\\x%02x", *p);
        else
            out[o++] = (char)*p;
    }
    out[o] = 0;
}

// Writes an optional log line first and then acts on the flags, so a single message can add a line
// and flush it. All fields belonging to the line are checked before anything is written.
static void
com_log_set_handler(ComRequest *req, int)
{
    ComServer *s = req->server;
    JSONValue *m = req->msg;
    const char *text = nullptr;
    if (json_get_string_field_opt(m, "log", nullptr, &text) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (text) {
        const char *layer_name, *level_name, *dir_name = nullptr;
        int ue_id = -1;
        // Once "log" is present, "layer" and "level" are required; "dir" and "ue_id" may be
        // missing.
        if (json_get_string_field(m, "layer", &layer_name) < 0 ||
            json_get_string_field(m, "level", &level_name) < 0 ||
            json_get_string_field_opt(m, "dir", nullptr, &dir_name) < 0 ||
            json_get_int_range_opt(m, "ue_id", 0, 2147483647, -1, &ue_id) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        const int layer = lte_log_layer_from_name(layer_name);
        if (layer >= LOG_LAYER_COUNT) {
            com_msg_set_error(req, "Unknown layer");
            return;
        }
        const int level = lte_log_level_from_name(level_name);
        // The "none" level is a valid threshold for a layer but not for a line, so it is refused
        // here.
        if (level >= LOG_LEVEL_COUNT || level == LOG_LEVEL_NONE) {
            com_msg_set_error(req, "Unknown level");
            return;
        }
        int dir = LOG_DIR_NONE;
        if (dir_name) {
            dir = lte_log_direction_from_name(dir_name);
            // Unknown directions come back as a negative value, unlike layers and levels, where
            // the unknown case is at or above the count.
            if (dir < 0) {
                com_msg_set_error(req, "Unknown direction");
                return;
            }
        }
        // The layer's own threshold applies to remote text too. A line above it is dropped without
        // an error.
        if (s->log && s->log->level[layer] >= level) {
            size_t n = strlen(text) * 4 + 1;
            char *esc = static_cast<char *>(tvk_malloc(n));
            com_escape_text(text, esc, n);
            lte_log_start(s->log, layer, level);
            lte_log_set_ids(s->log, ue_id, dir, -1);
            lte_log_printf(s->log, "%s\n", esc);
            lte_log_stop(s->log);
            tvk_free(esc);
        }
    }
    // All three flags are read before the first is acted on, so a malformed "cut" also prevents
    // the flush and the rotation.
    int flush = 0, rotate = 0, cut = 0;
    if (json_get_bool_opt(m, "flush", 0, &flush) < 0 ||
        json_get_bool_opt(m, "rotate", 0, &rotate) < 0 ||
        json_get_bool_opt(m, "cut", 0, &cut) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (!s->log)
        return;
    if (flush)
        lte_log_flush(s->log);
    if (rotate)
        lte_log_request_rotate(s->log);
    if (cut)
        lte_log_request_cut(s->log);
}

static void
com_log_reset_handler(ComRequest *req, int)
{
    com_log_reset(req->server);
}

/* ---- config_get / config_set ---- */

typedef struct ComLayerOpt {
    const char *name;
    int layer; // -1: every layer
    int bit;
} ComLayerOpt;

// Option bits are reused with a different meaning per layer: LOG_OPT_VERBOSE is "signal" for PHY,
// "sched" for MAC and "verbose" for IPSEC, and LOG_OPT_CCH is "plmn" for NAS. A bit therefore has
// to be looked up together with its layer. Both config_get and config_set loop over this table, so
// a new row shows up in both.
static const ComLayerOpt com_layer_opts[] = {
        {"signal", LOG_LAYER_PHY, LOG_OPT_VERBOSE},
        {"cch", LOG_LAYER_PHY, LOG_OPT_CCH},
        {"rep", LOG_LAYER_PHY, LOG_OPT_REP},
        {"dci_size", LOG_LAYER_PHY, LOG_OPT_DCI_SIZE},
        {"csi", LOG_LAYER_PHY, LOG_OPT_CSI},
        {"cell_meas", LOG_LAYER_PHY, LOG_OPT_CELL_MEAS},
        {"ntn", LOG_LAYER_PHY, LOG_OPT_NTN},
        {"icic", LOG_LAYER_PHY, LOG_OPT_ICIC},
        {"cell_meas", LOG_LAYER_RRC, LOG_OPT_CELL_MEAS},
        {"plmn", LOG_LAYER_NAS, LOG_OPT_CCH},
        {"sched", LOG_LAYER_MAC, LOG_OPT_VERBOSE},
        {"verbose", LOG_LAYER_IPSEC, LOG_OPT_VERBOSE},
};

// Decides what config_get lists. config_set looks at LOG_OPT_USED alone, so a layer marked
// LOG_OPT_NO_EXPORT can be changed by name without being listed.
static int
com_layer_visible(const LogCtx *log, int l)
{
    return (log->options[l] & LOG_OPT_USED) && !(log->options[l] & LOG_OPT_NO_EXPORT);
}

// The general part of the reply is built at the start of the call; the hook then runs for this and
// all other call types the message is registered for, and can add to what is already there.
static void
com_config_get_handler(ComRequest *req, int type)
{
    ComServer *s = req->server;
    if (type == COM_CALL_BEGIN) {
        JSONValue *r = req->reply;
        json_object_set(r, "version", json_new_string(s->version ? s->version : ""));
        json_object_set(r, "type", json_new_string(s->type));
        json_object_set(r, "name", json_new_string(s->name));
        LogCtx *log = s->log;
        if (log) {
            JSONValue *logs = json_new_object();
            JSONValue *layers = json_new_object();
            for (int l = 0; l < LOG_LAYER_COUNT; l++) {
                if (!com_layer_visible(log, l))
                    continue;
                JSONValue *o = json_new_object();
                json_object_set(o, "level", json_new_string(lte_log_level_name(log->level[l])));
                json_object_set(o, "max_size", json_new_int(log->max_size[l]));
                json_object_set(o, "key", json_new_bool((log->options[l] & LOG_OPT_KEY) != 0));
                json_object_set(o, "crypto",
                                json_new_bool((log->options[l] & LOG_OPT_CRYPTO) != 0));
                json_object_set(o, "payload",
                                json_new_bool((log->options[l] & LOG_OPT_PAYLOAD) != 0));
                for (const ComLayerOpt &opt : com_layer_opts)
                    if (opt.layer == l)
                        json_object_set(o, opt.name,
                                        json_new_bool((log->options[l] & opt.bit) != 0));
                json_object_set(layers, lte_log_layer_name(l), o);
            }
            json_object_set(logs, "layers", layers);
            json_object_set(logs, "bcch", json_new_bool(log->bcch));
            json_object_set(logs, "mib", json_new_bool(log->mib));
            // The PHY options appear a second time directly under "logs", where config_set accepts
            // them as well. "icic" is shown only inside its layer.
            for (const ComLayerOpt &opt : com_layer_opts)
                if (opt.layer == LOG_LAYER_PHY && strcmp(opt.name, "icic") != 0)
                    json_object_set(logs, opt.name,
                                    json_new_bool((log->options[LOG_LAYER_PHY] & opt.bit) != 0));
            json_object_set(logs, "count", json_new_int(s->log_wanted));
            // Zero and INT64_MAX both mean no limit and are left out. This mirrors config_set,
            // which stores INT64_MAX when it is given 0.
            const int64_t rs = lte_log_get_rotate_size(log), rc = lte_log_get_rotate_count(log);
            if (rs > 0 && rs != INT64_MAX)
                json_object_set(logs, "rotate", json_new_int64(rs));
            if (rc > 0 && rc != INT64_MAX)
                json_object_set(logs, "rotate_count", json_new_int64(rc));
            // The returned string belongs to the caller, and the reply gets its own JSON string
            // made from it, hence the free below.
            char *path = lte_log_get_path(log);
            if (path)
                json_object_set(logs, "path", json_new_string(path));
            tvk_free(path);
            if (s->logs_lock)
                json_object_set(logs, "locked", json_new_bool(1));
            json_object_set(r, "logs", logs);
        }
    }
    com_call_hook(req, type, s->config_get_hook, s->config_get_opaque);
}

// Integer with an optional k, M, G or T suffix (powers of 1000).
static int
com_parse_si(JSONValue *v, int64_t *out)
{
    if (json_get_type(v) == JSON_TYPE_NUMBER) {
        const double d = v->u.number;
        // Negative numbers and fractions such as 2.5 are refused, and so is NaN, which never
        // equals its own floor. The upper limit lies just below the largest int64_t, so the cast
        // is well defined.
        if (d < 0 || d != floor(d) || d > 9.2e18)
            return -1;
        *out = (int64_t)d;
        return 0;
    }
    const char *t = json_get_string(v);
    uint64_t n;
    if (!t || json_parse_si_text(t, &n) < 0)
        return -1;
    *out = (int64_t)n;
    return 0;
}

// Returns 0 on success, -1 when a JSON getter failed and the caller still has to set the error,
// and -2 when the error text is already set here. Settings take effect as they are read, so those
// handled before a failing field remain in force.
static int
com_config_set_logs(ComRequest *req, JSONValue *logs)
{
    ComServer *s = req->server;
    LogCtx *log = s->log;
    if (!log)
        return 0;
    // A locked log configuration is not an error: the whole object is marked as used, the reply
    // says "locked", and the caller goes on to its hook.
    if (s->logs_lock) {
        json_mark_used(logs);
        json_object_set(req->reply, "logs", json_new_string("locked"));
        return 0;
    }
    JSONValue *layers = nullptr;
    if (json_get_object_opt(logs, "layers", nullptr, &layers) < 0)
        return -1;
    if (layers) {
        for (int i = 0; i < layers->u.object.count; i++) {
            const char *lname = layers->u.object.members[i].name;
            JSONValue *lv = layers->u.object.members[i].value;
            lv->flags |= JSON_FLAG_USED;
            if (json_get_type(lv) != JSON_TYPE_OBJECT) {
                com_msg_set_error(req, "layer %s must be an object", lname);
                return -2;
            }
            const bool all = !strcmp(lname, "all");
            for (int l = 0; l < LOG_LAYER_COUNT; l++) {
                if (!(log->options[l] & LOG_OPT_USED))
                    continue;
                // "all" skips layers marked LOG_OPT_NOT_ALL, which can still be changed by their
                // own name. A name that matches no layer in use changes nothing.
                if (all ? (log->options[l] & LOG_OPT_NOT_ALL) != 0
                        : strcmp(lte_log_layer_name(l), lname) != 0)
                    continue;
                // The current setting serves as the default, here and for the flags below, so
                // fields missing from the message keep their value.
                double max_size = log->max_size[l];
                if (json_get_double_opt(lv, "max_size", max_size, &max_size) < 0)
                    return -1;
                lte_log_set_max_size(log, l, (int)max_size);
                const char *level = nullptr;
                if (json_get_string_field_opt(lv, "level", nullptr, &level) < 0)
                    return -1;
                if (level) {
                    const int lvl = lte_log_level_from_name(level);
                    if (lvl >= LOG_LEVEL_COUNT) {
                        com_msg_set_error(req, "Bad level: %s", level);
                        return -2;
                    }
                    lte_log_set_level(log, l, lvl);
                }
                static const struct {
                    const char *name;
                    int bit;
                } flags[] = {{"key", LOG_OPT_KEY},
                             {"crypto", LOG_OPT_CRYPTO},
                             {"payload", LOG_OPT_PAYLOAD}};
                for (const auto &f : flags) {
                    int on = (log->options[l] & f.bit) != 0;
                    if (json_get_bool_opt(lv, f.name, on, &on) < 0)
                        return -1;
                    lte_log_set_option(log, l, f.bit, on);
                }
                for (const ComLayerOpt &opt : com_layer_opts) {
                    if (opt.layer != l)
                        continue;
                    int on = (log->options[l] & opt.bit) != 0;
                    if (json_get_bool_opt(lv, opt.name, on, &on) < 0)
                        return -1;
                    lte_log_set_option(log, l, opt.bit, on);
                }
            }
        }
    }
    if (json_object_get(logs, "count")) {
        int count;
        if (json_get_int_range(logs, "count", 1, 131072, &count) < 0)
            return -1;
        com_log_set_count(s, count);
    }
    int b = log->bcch;
    if (json_get_bool_opt(logs, "bcch", b, &b) < 0)
        return -1;
    log->bcch = b;
    b = log->mib;
    if (json_get_bool_opt(logs, "mib", b, &b) < 0)
        return -1;
    log->mib = b;
    // These come after "layers", so the value directly under "logs" wins: with "signal" true in
    // the PHY layer and false here, the option ends up off.
    for (const ComLayerOpt &opt : com_layer_opts) {
        if (opt.layer != LOG_LAYER_PHY)
            continue;
        int on = (log->options[LOG_LAYER_PHY] & opt.bit) != 0;
        if (json_get_bool_opt(logs, opt.name, on, &on) < 0)
            return -1;
        lte_log_set_option(log, LOG_LAYER_PHY, opt.bit, on);
    }
    JSONValue *rot = json_object_get(logs, "rotate");
    if (rot) {
        int64_t size;
        if (com_parse_si(rot, &size) < 0) {
            com_msg_set_error(req, "field 'rotate': bad size");
            return -2;
        }
        // 0 switches rotation by size off by setting a limit that is never reached.
        lte_log_set_rotate_size(log, size > 0 ? size : INT64_MAX);
    }
    if (json_object_get(logs, "rotate_count")) {
        int rc;
        if (json_get_int_range(logs, "rotate_count", 0, 2147483647, &rc) < 0)
            return -1;
        lte_log_set_rotate_count(log, rc > 0 ? rc : INT64_MAX);
    }
    const char *path = nullptr;
    if (json_get_string_field_opt(logs, "path", nullptr, &path) < 0)
        return -1;
    if (path) {
        // Remote requests keep the log in its own directory; a file that
        // cannot be opened leaves the current one in place.
        if ((path[0] && !lte_log_path_inside(log, path)) || lte_log_switch_file(log, path) != 0) {
            com_msg_set_error(req, "Wrong log path");
            return -2;
        }
    }
    return 0;
}

// Log settings go first, and the hook sees the message only if they were accepted.
static void
com_config_set_handler(ComRequest *req, int type)
{
    ComServer *s = req->server;
    if (type != COM_CALL_MAIN)
        return;
    JSONValue *logs = nullptr;
    if (json_get_object_opt(req->msg, "logs", nullptr, &logs) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (logs) {
        const int r = com_config_set_logs(req, logs);
        // For -2 the specific message is already in place, and setting a null text over it is
        // avoided.
        if (r == -1)
            com_msg_set_error(req, nullptr);
        if (r < 0)
            return;
    }
    com_call_hook(req, type, s->config_set_hook, s->config_set_opaque);
}

/* ---- register ---- */

typedef struct ComRegister {
    uint32_t on, off;
} ComRegister;

// Free slots have no name and may lie between used ones, so the scan covers the whole table.
static int
com_event_lookup(ComServer *s, const char *name)
{
    for (int i = 0; i < COM_MAX_EVENTS; i++)
        if (s->events[i].name && !strcmp(s->events[i].name, name))
            return i;
    return -1;
}

// Adds the events named under one key to a mask. A missing key leaves the mask alone, a single
// string counts as a list of one, and a repeated name has no further effect. Names in slots 0 and
// 3 give 0x9.
static int
com_read_event_list(ComRequest *req, const char *key, uint32_t *mask)
{
    ComServer *s = req->server;
    JSONValue *v = json_object_get(req->msg, key);
    if (!v)
        return 0;
    const int n = json_get_type(v) == JSON_TYPE_ARRAY ? json_array_length(v) : 1;
    if (json_get_type(v) != JSON_TYPE_ARRAY && json_get_type(v) != JSON_TYPE_STRING) {
        com_msg_set_error(req, "event must be a string or an array of string");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_get_type(v) == JSON_TYPE_ARRAY ? json_array_get(v, i) : v;
        const char *name = json_get_string(e);
        if (json_get_type(e) != JSON_TYPE_STRING) {
            com_msg_set_error(req, "event must be a string or an array of string");
            return -1;
        }
        const int idx = com_event_lookup(s, name);
        if (idx < 0) {
            com_msg_set_error(req, "Unknown event: %s", name);
            return -1;
        }
        *mask |= 1u << idx;
    }
    return 0;
}

// Works in two steps: the start of the call checks the lists and changes the subscriptions, and
// the main step sends the current state to the new subscriber.
static void
com_register_handler(ComRequest *req, int type)
{
    ComServer *s = req->server;
    ComConn *c = req->conn;
    ComRegister *reg = static_cast<ComRegister *>(req->priv);
    if (type == COM_CALL_BEGIN) {
        if (!c)
            return;
        // Both lists are read in full before the connection is touched, so one unknown name leaves
        // the existing subscriptions as they were.
        if (com_read_event_list(req, "unregister", &reg->off) < 0 ||
            com_read_event_list(req, "register", &reg->on) < 0)
            return;
        if (reg->on & reg->off) {
            // Picks the lowest event present in both masks for the message: on 0x6 and off 0x4
            // share 0x4, which gives slot 2.
            const int idx = __builtin_ctz(reg->on & reg->off);
            com_msg_set_error(req, "Can't register and unregister %s simultaneously",
                              s->events[idx].name);
            return;
        }
        // An event's options are found in the message under the event's own name. They are copied
        // because they stay with the connection after the request is gone, and this is done before
        // taking the lock to keep the locked part short.
        JSONValue *opts[COM_MAX_EVENTS] = {};
        for (int i = 0; i < COM_MAX_EVENTS; i++) {
            if (!(reg->on & (1u << i)))
                continue;
            JSONValue *o = json_object_get(req->msg, s->events[i].name);
            if (o)
                opts[i] = json_copy(o);
        }
        pthread_mutex_lock(&s->lock);
        for (int i = 0; i < COM_MAX_EVENTS; i++) {
            if (reg->off & (1u << i)) {
                c->event_on[i] = 0;
                s->events[i].listeners &= ~c->mask;
                json_free(c->event_opts[i]);
                c->event_opts[i] = nullptr;
            }
            if (reg->on & (1u << i)) {
                c->event_on[i] = 1;
                // A connection that is not listed gets no listener bit; its choice is still
                // recorded in event_on.
                if (c->listed)
                    s->events[i].listeners |= c->mask;
                // The connection takes over the copy. Registering again without options stores
                // null, which clears the earlier ones.
                json_free(c->event_opts[i]);
                c->event_opts[i] = opts[i];
            }
        }
        pthread_mutex_unlock(&s->lock);
    } else if (type == COM_CALL_MAIN) {
        // A negative slot number means the event does not exist on this server. The monitor state
        // is sent only if this very request registered for it.
        const int mon = s->fixed_events[COM_EVENT_SLOT_MONITOR];
        if (c && mon >= 0 && (reg->on & (1u << mon)))
            com_monitor_send_to(s, c);
        const int lk = s->fixed_events[COM_EVENT_SLOT_LINK];
        // In contrast to the monitor, the links are reported whenever the event is on for the
        // connection, even if an earlier request turned it on.
        if (c && lk >= 0 && c->event_on[lk])
            json_object_set(req->reply, "links", com_links_array(s));
    }
}

/* ---- echo, help ---- */

static void
com_help_handler(ComRequest *req, int)
{
    ComServer *s = req->server;
    JSONValue *msgs = json_new_array();
    for (int i = 0; i < s->msg_count; i++) {
        if (s->msgs[i].hidden)
            continue;
        // A name may be registered more than once, so it is listed at its first visible entry
        // only. Hidden entries do not count as earlier ones, or they would suppress a visible
        // namesake.
        bool dup = false;
        for (int k = 0; k < i && !dup; k++)
            dup = !s->msgs[k].hidden && !strcmp(s->msgs[k].name, s->msgs[i].name);
        if (!dup)
            json_array_push(msgs, json_new_string(s->msgs[i].name));
    }
    JSONValue *evs = json_new_array();
    for (int i = 0; i < COM_MAX_EVENTS; i++)
        if (s->events[i].name)
            json_array_push(evs, json_new_string(s->events[i].name));
    json_object_set(req->reply, "messages", msgs);
    json_object_set(req->reply, "events", evs);
}

// The mask decides for which call types a handler runs. Handlers that ignore their type argument
// are registered for a single one, and widening their mask would make them do their work
// repeatedly. The two sizes taken by com_msg_add_ext are the per-request data first, then the
// per-connection data.
void
com_register_builtins(ComServer *s)
{
    com_msg_add_ext(s, "stats", 0, (int)sizeof(ComStatsData), com_stats_handler, nullptr, 0x1ff,
                    nullptr);
    com_msg_add(s, "cancel", com_cancel_handler, nullptr, COM_CALL_BEGIN, nullptr);
    // The release call is needed so that the connection lets go of a request that ends while still
    // waiting.
    com_msg_add(s, "log_get", com_log_get_handler, nullptr, COM_CALL_BEGIN | COM_CALL_RELEASE,
                nullptr);
    com_msg_add(s, "log_bin_get", com_log_bin_get_handler, nullptr, COM_CALL_BEGIN, nullptr);
    com_msg_add(s, "log_set", com_log_set_handler, nullptr, COM_CALL_BEGIN, nullptr);
    com_msg_add(s, "log_reset", com_log_reset_handler, nullptr, COM_CALL_BEGIN, nullptr);
    // One pointer of per-request data for the configuration hook's snapshot.
    com_msg_add_ext(s, "config_get", (int)sizeof(void *), 0, com_config_get_handler, nullptr,
                    0xff, nullptr);
    com_msg_add(s, "config_set", com_config_set_handler, nullptr, COM_CALL_MAIN, nullptr);
    com_msg_add_ext(s, "register", (int)sizeof(ComRegister), 0, com_register_handler, nullptr,
                    COM_CALL_BEGIN | COM_CALL_MAIN | COM_CALL_RELEASE, nullptr);
    com_msg_add(s, "echo", nullptr, nullptr, 0, nullptr);
    com_msg_add(s, "help", com_help_handler, nullptr, COM_CALL_REPLY, nullptr);
}
