// Console commands and remote-API messages of the radio.
#include "radio_ops/trx_cmd.h"

#include "host/trx_host.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/thread.h"
#include "radio/trx_ops.h"

#include <atomic>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

/// A long driver call ("rf_info", "rf_cal") run on its own thread.
struct TrxCmdCtx;
struct TrxJob {
    TrxJob *next;
    TrxDriverState *s;
    TrxCmdCtx *c; ///< the registration, kept until the thread has published
    MonCtx *mon;
    int cal; ///< 1: calibration text, 0: RF information
    TvkBuf text;
};

/// What the registrations keep (the host's ops_opaque).
struct TrxCmdCtx {
    MonCtx *mon;
    ComServer *com;
    int trx_event;
    TrxJob *pending; ///< published jobs, newest first (atomic)
    int running;     ///< job threads not yet done with this record (atomic)
    /// Statistics subscribers, keyed by the connection's "stats" block:
    /// sub_count entries of room for sub_cap.
    struct Sub {
        void *key;
        TrxStatsSubscriber *sub;
    } *subs;
    int32_t sub_count, sub_cap;
    pthread_mutex_t subs_lock;
};

} // namespace

static void trx_cmd_poll(TrxDriverState *s, void *opaque);

typedef int ThreadStartFn(DsuThread **out, void *(*fn)(void *), void *opaque);
static ThreadStartFn *thread_starter = dsu_thread_start;

void
trx_cmd_set_thread_starter(ThreadStartFn *start)
{
    thread_starter = start ? start : dsu_thread_start;
}
static TrxMessageHandle *trx_event_open(TrxDriverState *s);

static TrxCmdCtx *
cmd_ctx(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    if (!b->ops_opaque) {
        TrxCmdCtx *c = tvk_new<TrxCmdCtx>();
        if (!c) {
            // Registration happens at start-up: without memory there is
            // nothing sensible to go on with.
            fprintf(stderr, "trx: out of memory\n");
            abort();
        }
        pthread_mutex_init(&c->subs_lock, nullptr);
        c->trx_event = -1;
        b->ops_opaque = c;
        b->ops_poll = trx_cmd_poll;
    }
    return static_cast<TrxCmdCtx *>(b->ops_opaque);
}

static void
mon_sink(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    mon_vprintf(static_cast<MonCtx *>(opaque), fmt, ap);
    va_end(ap);
}

static void
buf_sink(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tvk_buf_vprintf(static_cast<TvkBuf *>(opaque), fmt, ap);
    va_end(ap);
}

/* ---- Console: gains and powers ---- */

static int
parse_double(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    *out = strtod(text, &end);
    return end != text && *end == 0 && errno == 0 && isfinite(*out) ? 0 : -1;
}

// Channel argument: unsigned, any base prefix. @return -1 when not a number.
static long long
parse_channel(const char *text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end || errno || text[0] == '-' || v > INT32_MAX)
        return (long long)INT32_MAX + 1;
    return (long long)v;
}

static int
cmd_gain(MonCtx *mon, int argc, char **argv, int tx)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(mon_get_opaque(mon));
    TrxHostBlock *b = trx_host(s);
    const int count = tx ? b->tx_count : b->rx_count;
    double gain = 0;
    if (argc == 1) {
        mon_printf(mon, "Chan Port Gain(dB)\n");
        for (int c = 0; c < count; c++) {
            if (tx)
                mon_printf(mon, " TX%d %4d %8.1f\n", c, b->tx_port[c], trx_get_tx_gain(s, c));
            else
                mon_printf(mon, " RX%d %4d %8.1f\n", c, b->rx_port[c], trx_get_rx_gain(s, c));
        }
        return 0;
    }
    if ((argc != 2 && argc != 3) || parse_double(argv[1], &gain) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    int first = 0, last = count - 1;
    if (argc == 3) {
        long long ch = parse_channel(argv[2]);
        if (ch >= count) {
            mon_printf(mon, "Invalid channel number, should be from 0 to %d\n", count - 1);
            return -1;
        }
        first = last = (int)ch;
    }
    for (int c = first; c <= last; c++) {
        if (tx)
            trx_set_tx_gain(s, c, gain);
        else
            trx_set_rx_gain(s, c, gain);
    }
    return 0;
}

static int
cmd_tx_gain(MonCtx *mon, int argc, char **argv)
{
    return cmd_gain(mon, argc, argv, 1);
}

static int
cmd_rx_gain(MonCtx *mon, int argc, char **argv)
{
    return cmd_gain(mon, argc, argv, 0);
}

static int
cmd_abs_tx_power(MonCtx *mon, int argc, char **argv)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(mon_get_opaque(mon));
    TrxHostBlock *b = trx_host(s);
    double power = 0;
    if (argc == 1) {
        mon_printf(mon, "Chan Port Abs TX Power(dB)\n");
        for (int c = 0; c < b->tx_count; c++) {
            float v = 0;
            trx_get_abs_tx_power(s, &v, c);
            mon_printf(mon, " TX%d %4d %8.1f\n", c, b->tx_port[c], (double)v);
        }
        return 0;
    }
    if ((argc != 2 && argc != 3) || parse_double(argv[1], &power) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    if (argc == 2) {
        if (b->port_count == 0) {
            mon_printf(mon, "No channel defined\n");
            return -1;
        }
        for (int c = 0; c < b->tx_count; c++)
            trx_set_abs_tx_power(s, c, (float)power);
        return 0;
    }
    long long ch = parse_channel(argv[2]);
    if (ch >= b->tx_count) {
        mon_printf(mon, "Invalid channel number, should be from 0 to %d\n", b->tx_count - 1);
        return -1;
    }
    trx_set_abs_tx_power(s, (int)ch, (float)power);
    return 0;
}

/* ---- Console: driver information and calibration ---- */

static void *
trx_job_thread(void *opaque)
{
    TrxJob *job = static_cast<TrxJob *>(opaque);
    TrxDriverState *s = job->s;
    dsu_thread_set_name(job->cal ? "RF_CAL" : "RF_INFO");
    if (job->cal)
        s->trx_rf_cal_func(s, buf_sink, &job->text);
    else
        s->trx_dump_info_func(s, buf_sink, &job->text);
    // Handed to the main thread in one exchange; it prints the text in
    // trx_poll_events(). The record stays until the count drops, which is
    // this thread's last touch of it.
    TrxCmdCtx *c = job->c;
    std::atomic_ref<TrxJob *> head(c->pending);
    TrxJob *old = head.load();
    do {
        job->next = old;
    } while (!head.compare_exchange_weak(old, job));
    std::atomic_ref<int>(c->running).fetch_sub(1);
    return nullptr;
}

static void
job_free(TrxJob *job)
{
    tvk_buf_free(&job->text);
    tvk_free(job);
}

// Starts the driver call on its own thread and suspends the console input
// until its text is printed. A thread that cannot start leaves the input
// as it is. @return 0, or -1 when the thread did not start.
static int
job_start(MonCtx *mon, TrxDriverState *s, int cal)
{
    TrxJob *job = tvk_new<TrxJob>();
    if (!job)
        return -1;
    job->s = s;
    job->c = static_cast<TrxCmdCtx *>(trx_host(s)->ops_opaque);
    job->mon = mon;
    job->cal = cal;
    tvk_buf_init_empty(&job->text);
    std::atomic_ref<int>(job->c->running).fetch_add(1);
    if (thread_starter(nullptr, trx_job_thread, job) < 0) {
        std::atomic_ref<int>(job->c->running).fetch_sub(1);
        job_free(job);
        return -1;
    }
    // The text is printed by the main thread, after this command returns.
    mon_set_input_suspended(mon, 1);
    return 0;
}

static int
cmd_rf_info(MonCtx *mon, int, char **)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(mon_get_opaque(mon));
    cmd_ctx(s);
    if (s->trx_dump_info_func && job_start(mon, s, 0) == 0)
        return 0;
    trx_rf_info_print(mon_sink, mon, s, nullptr);
    return 0;
}

static int
cmd_rf_cal(MonCtx *mon, int, char **)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(mon_get_opaque(mon));
    cmd_ctx(s);
    if (!s->trx_rf_cal_func)
        return 0;
    if (job_start(mon, s, 1) < 0) {
        mon_printf(mon, "Can't start the calibration\n");
        return -1;
    }
    return 0;
}

static int
cmd_rf_tweak(MonCtx *mon, int argc, char **argv)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(mon_get_opaque(mon));
    TrxHostBlock *b = trx_host(s);
    double offset = 0;
    if (argc != 3 || strcmp(argv[1], "rx_ta_offset") != 0 || parse_double(argv[2], &offset) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    trx_set_rx_ta_offset(s, offset);
    for (int i = 0; i < b->port_count; i++)
        mon_printf(mon, "RF port %d, RX sample offset: %d\n", i, b->ports[i].rx_ts_offset);
    return 0;
}

static void
trx_cmd_poll(TrxDriverState *s, void *opaque)
{
    TrxCmdCtx *c = static_cast<TrxCmdCtx *>(opaque);
    TrxJob *list = std::atomic_ref<TrxJob *>(c->pending).exchange(nullptr);
    // Oldest first.
    TrxJob *rev = nullptr;
    while (list) {
        TrxJob *n = list->next;
        list->next = rev;
        rev = list;
        list = n;
    }
    while (rev) {
        TrxJob *job = rev;
        rev = rev->next;
        tvk_buf_putc(&job->text, 0);
        const char *text = reinterpret_cast<const char *>(job->text.data);
        if (job->cal)
            mon_printf(job->mon, "%s\n", text);
        else
            trx_rf_info_print(mon_sink, job->mon, s, text);
        mon_set_input_suspended(job->mon, 0);
        job_free(job);
    }
    // A completed IQ dump: its reply goes out with the files and times.
    TrxIqDump *d = &trx_host(s)->iq;
    ComRequest *req = static_cast<ComRequest *>(trx_iq_dump_get_request(s));
    if (req && !d->replied && trx_iq_dump_finished(s)) {
        d->replied = 1;
        json_object_set(req->reply, "rf_ports", trx_iq_dump_result(s));
        com_info_async_done(req);
    }
}

void
trx_register_console(MonCtx *mon, TrxDriverState *s)
{
    cmd_ctx(s)->mon = mon;
    mon_cmd_add_copy(mon, "rx_gain", "[gain] [channel]", "get/set the analog RX gain", cmd_rx_gain,
                     "Set the analog receive gain (in dB).\nThe available values depend on the "
                     "front end.\nIf no gain specified, get current gain (in dB).",
                     s, nullptr);
    mon_cmd_add_copy(mon, "tx_gain", "[gain] [channel]", nullptr, cmd_tx_gain,
                     "Set the analog transmit gain (in dB).\nThe available values depend on the "
                     "front end.\nIf no gain specified, get current gain (in dB).",
                     s, nullptr);
    mon_cmd_add_copy(mon, "abs_tx_power", "[gain] [channel]",
                     "get/set the absolute TX power for 0dBFS", cmd_abs_tx_power,
                     "Set the absolute TX power (in dB).\nThe available values depend on the front "
                     "end.\nIf no gain specified, get current abs TX power (in dB).",
                     s, nullptr);
    mon_cmd_add_copy(mon, "rf_info", "", "Get RF driver informations", cmd_rf_info,
                     "Get RF driver informations", s, nullptr);
    mon_cmd_add_copy(mon, "rf_cal", "", "Store current VCXO in SDR board calibration", cmd_rf_cal,
                     "Store VCXO calibration", s, nullptr);
    mon_cmd_add_copy(mon, "!rf", "", "Tweak RF", cmd_rf_tweak, "Tweak RF", s, nullptr);
}

/* ---- Remote API: gains, powers ---- */

static void
msg_gains(ComRequest *req, TrxDriverState *s, const char *gain_name, const char *index_name, int tx)
{
    TrxHostBlock *b = trx_host(s);
    const int count = tx ? b->tx_count : b->rx_count;
    JSONValue *msg = req->msg;
    int idx = -1;
    if (json_get_int_range_opt(msg, index_name, 0, count - 1, -1, &idx) < 0) {
        com_msg_set_error(req, nullptr);
    } else if (idx >= 0) {
        double g = 0;
        if (json_get_double(msg, gain_name, &g) < 0)
            com_msg_set_error(req, nullptr);
        else if (tx)
            trx_set_tx_gain(s, idx, g);
        else
            trx_set_rx_gain(s, idx, g);
    } else if (json_object_get(msg, gain_name)) {
        double *g = tvk_new_array<double>((size_t)count + 1);
        if (!g || json_get_double_array(msg, gain_name, g, count) < 0) {
            com_msg_set_error(req, nullptr);
        } else {
            for (int c = 0; c < count; c++) {
                if (tx)
                    trx_set_tx_gain(s, c, g[c]);
                else
                    trx_set_rx_gain(s, c, g[c]);
            }
        }
        tvk_free(g);
    }
    JSONValue *arr = json_new_array();
    for (int c = 0; c < count; c++)
        json_array_push(arr, json_new_number(tx ? trx_get_tx_gain(s, c) : trx_get_rx_gain(s, c)));
    json_object_set(req->reply, gain_name, arr);
}

static void
trx_msg_rf(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    TrxDriverState *s = static_cast<TrxDriverState *>(req->opaque);
    TrxHostBlock *b = trx_host(s);
    msg_gains(req, s, "tx_gain", "tx_channel_index", 1);
    msg_gains(req, s, "rx_gain", "rx_channel_index", 0);
    if (char *info = trx_rf_info_collect(s)) {
        json_object_set(req->reply, "rf_info", json_new_string(info));
        tvk_free(info);
    }
    JSONValue *ta = json_object_get(req->msg, "rx_ta_offset");
    if (ta) {
        double v = 0;
        if (json_get_double(req->msg, "rx_ta_offset", &v) < 0)
            com_msg_set_error(req, nullptr);
        else
            trx_set_rx_ta_offset(s, v);
    }
    if (b->rx_ta_offset != 0)
        json_object_set(req->reply, "rx_ta_offset", json_new_number(b->rx_ta_offset));
}

static void
trx_msg_rf_power(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    TrxDriverState *s = static_cast<TrxDriverState *>(req->opaque);
    TrxHostBlock *b = trx_host(s);
    double peak_ms = 1;
    int disable = 0;
    if (json_get_double_opt(req->msg, "peak_sampling_time", 1, &peak_ms) < 0 ||
        json_get_bool_opt(req->msg, "disable", 0, &disable) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    JSONValue *ports = disable ? nullptr : json_new_array();
    for (int i = 0; i < b->port_count; i++) {
        float mean = 0, peak = 0;
        int ret = trx_power_meter_read(s, i, &mean, &peak, peak_ms, disable);
        if (!ports)
            continue;
        if (ret < 0) {
            json_array_push(ports, json_new_null());
            continue;
        }
        JSONValue *o = json_new_object();
        json_object_set(o, "power", json_new_number_rounded(mean, 1));
        json_object_set(o, "peak", json_new_number_rounded(peak, 1));
        json_array_push(ports, o);
    }
    if (ports)
        json_object_set(req->reply, "rf_ports", ports);
}

static void
trx_msg_tx_power(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    TrxDriverState *s = static_cast<TrxDriverState *>(req->opaque);
    TrxHostBlock *b = trx_host(s);
    JSONValue *arr = json_new_array();
    for (int c = 0; c < b->tx_count; c++) {
        float abs = 0;
        trx_get_abs_tx_power(s, &abs, c);
        JSONValue *o = json_new_object();
        json_object_set(o, "tx_gain", json_new_number((float)trx_get_tx_gain(s, c)));
        json_object_set(o, "abs_tx_power", json_new_number(abs));
        json_array_push(arr, o);
    }
    json_object_set(req->reply, "samples", arr);
}

/* ---- Remote API: "trx" messages and events ---- */

namespace
{
struct TrxMsgCtx {
    TrxMessageHandle h; ///< first: the handle is the context
    pthread_mutex_t lock;
    ComRequest *req;  ///< null once the request has ended
    JSONValue *msg;   ///< the request, null for an event
    JSONValue *reply; ///< what is sent
    int finished;     ///< finish was called
    int sent;         ///< the reply is on its way: setters do nothing
    int in_handler;   ///< the driver's slot is running
    int async;        ///< the reply waits for finish
    void (*timeout_cb)(TrxMessageHandle *h);
    ComServer *com; ///< events
    int event;      ///< event index, -1 for a request
};
} // namespace

static TrxMsgCtx *
msg_ctx(TrxMessageHandle *h)
{
    return reinterpret_cast<TrxMsgCtx *>(h);
}

static void
msg_ctx_free(TrxMsgCtx *c)
{
    pthread_mutex_destroy(&c->lock);
    if (c->event >= 0)
        json_free(c->reply);
    tvk_free(c);
}

static int32_t
msg_get(TrxMessageHandle *h, const char *name, JSONType type, JSONValue **out)
{
    TrxMsgCtx *c = msg_ctx(h);
    if (c->finished || c->sent || (c->event < 0 && !c->req))
        return -3;
    JSONValue *v = c->msg ? json_object_get(c->msg, name) : nullptr;
    if (!v)
        return -1;
    if (json_get_type(v) != type)
        return -2;
    *out = v;
    return 0;
}

static int32_t
msg_get_double(TrxMessageHandle *h, double *out, const char *name)
{
    TrxMsgCtx *c = msg_ctx(h);
    pthread_mutex_lock(&c->lock);
    JSONValue *v = nullptr;
    int32_t r = msg_get(h, name, JSON_TYPE_NUMBER, &v);
    if (r == 0)
        json_get_double_value(v, out);
    pthread_mutex_unlock(&c->lock);
    return r;
}

static int32_t
msg_get_string(TrxMessageHandle *h, const char **out, const char *name)
{
    TrxMsgCtx *c = msg_ctx(h);
    pthread_mutex_lock(&c->lock);
    JSONValue *v = nullptr;
    int32_t r = msg_get(h, name, JSON_TYPE_STRING, &v);
    if (r == 0)
        *out = json_get_string(v);
    pthread_mutex_unlock(&c->lock);
    return r;
}

static bool
msg_writable(TrxMsgCtx *c)
{
    return !c->finished && !c->sent && (c->event >= 0 || c->req);
}

static void
msg_set_double(TrxMessageHandle *h, const char *name, double value)
{
    TrxMsgCtx *c = msg_ctx(h);
    pthread_mutex_lock(&c->lock);
    if (msg_writable(c) && name)
        json_object_set(c->reply, name, json_new_number(value));
    pthread_mutex_unlock(&c->lock);
}

static void
msg_set_string(TrxMessageHandle *h, const char *name, const char *value)
{
    TrxMsgCtx *c = msg_ctx(h);
    pthread_mutex_lock(&c->lock);
    if (msg_writable(c) && name && value)
        json_object_set(c->reply, name, json_new_string(value));
    pthread_mutex_unlock(&c->lock);
}

static void
msg_finish(TrxMessageHandle *h)
{
    TrxMsgCtx *c = msg_ctx(h);
    pthread_mutex_lock(&c->lock);
    if (c->finished) {
        pthread_mutex_unlock(&c->lock);
        return;
    }
    c->finished = 1;
    if (c->event >= 0) {
        ComRequest *ev = com_event_new(c->com, c->reply, c->event, nullptr, nullptr, 0);
        c->reply = nullptr;
        pthread_mutex_unlock(&c->lock);
        if (ev)
            com_msg_queue(ev);
        msg_ctx_free(c);
        return;
    }
    const bool gone = !c->req;
    if (!gone && c->async && !c->sent)
        com_info_async_done(c->req);
    pthread_mutex_unlock(&c->lock);
    if (gone)
        msg_ctx_free(c);
}

static void
msg_set_timeout(TrxMessageHandle *h, void (*cb)(TrxMessageHandle *h), int32_t ms)
{
    TrxMsgCtx *c = msg_ctx(h);
    pthread_mutex_lock(&c->lock);
    if (c->event < 0 && c->req && !c->finished) {
        c->timeout_cb = cb;
        // The reply can turn asynchronous only while the request is handled.
        if (c->in_handler && !c->async) {
            com_info_async_start1(c->req, ms);
            c->async = 1;
        }
    }
    pthread_mutex_unlock(&c->lock);
}

static TrxMsgCtx *
msg_ctx_new(void)
{
    TrxMsgCtx *c = tvk_new<TrxMsgCtx>();
    if (!c)
        return nullptr;
    pthread_mutex_init(&c->lock, nullptr);
    c->h.host = c;
    c->h.get_double = msg_get_double;
    c->h.get_string = msg_get_string;
    c->h.set_double = msg_set_double;
    c->h.set_string = msg_set_string;
    c->h.finish = msg_finish;
    c->h.set_timeout = msg_set_timeout;
    c->event = -1;
    return c;
}

static void
trx_msg_handler(ComRequest *req, int type)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(req->opaque);
    TrxMsgCtx **slot = static_cast<TrxMsgCtx **>(req->priv);
    if (type == COM_CALL_MAIN) {
        if (!s->trx_msg_func) {
            com_msg_set_error(req, "API not available with your TRX driver");
            return;
        }
        TrxMsgCtx *c = msg_ctx_new();
        if (!c) {
            com_msg_set_error(req, "out of memory");
            return;
        }
        c->req = req;
        c->msg = req->msg;
        c->reply = req->reply;
        c->in_handler = 1;
        *slot = c;
        s->trx_msg_func(s, &c->h);
        pthread_mutex_lock(&c->lock);
        c->in_handler = 0;
        if (!c->finished && !c->async) {
            com_info_async_start1(req, 1000);
            c->async = 1;
            json_object_set(req->reply, "warning", json_new_string("TRX driver internal error"));
            fprintf(stderr, "TRX message not sent whereas timeout callback not set\n");
        }
        pthread_mutex_unlock(&c->lock);
        return;
    }
    TrxMsgCtx *c = *slot;
    if (!c)
        return;
    if (type == COM_CALL_REPLY) {
        // The reply is being written: later driver calls leave it alone.
        pthread_mutex_lock(&c->lock);
        c->sent = 1;
        pthread_mutex_unlock(&c->lock);
        return;
    }
    if (type != COM_CALL_END)
        return;
    *slot = nullptr;
    pthread_mutex_lock(&c->lock);
    c->req = nullptr;
    c->sent = 1;
    if (c->finished) {
        pthread_mutex_unlock(&c->lock);
        msg_ctx_free(c);
        return;
    }
    auto cb = c->timeout_cb;
    pthread_mutex_unlock(&c->lock);
    // The driver ends the context with its finish.
    if (cb)
        cb(&c->h);
}

static TrxMessageHandle *
trx_event_open(TrxDriverState *s)
{
    TrxCmdCtx *cc = static_cast<TrxCmdCtx *>(trx_host(s)->ops_opaque);
    if (!cc || !cc->com || cc->trx_event < 0 || !com_event_has_listeners(cc->com, cc->trx_event))
        return nullptr;
    TrxMsgCtx *c = msg_ctx_new();
    if (!c)
        return nullptr;
    c->com = cc->com;
    c->event = cc->trx_event;
    c->reply = com_msg_new("trx");
    return &c->h;
}

/* ---- Remote API: IQ dump ---- */

// Channel list member: null when absent (all channels). @return 0 or -1.
static int
iq_channels(ComRequest *req, const char *name, int count, uint8_t **mask)
{
    JSONValue *a = json_object_get(req->msg, name);
    if (!a)
        return 0;
    if (json_get_type(a) != JSON_TYPE_ARRAY) {
        com_msg_set_error(req, "%s must be an array", name);
        return -1;
    }
    *mask = tvk_new_array<uint8_t>((size_t)count + 1);
    if (!*mask) {
        com_msg_set_error(req, "out of memory");
        return -1;
    }
    for (int i = 0; i < json_array_length(a); i++) {
        int ch = 0;
        if (json_get_array_int_range(a, i, 0, count - 1, &ch) < 0) {
            com_msg_set_error(req, nullptr);
            return -1;
        }
        (*mask)[ch] = 1;
    }
    return 0;
}

static int
iq_port(ComRequest *req, JSONValue *v, int count, uint32_t *mask)
{
    int64_t idx = 0;
    if (json_get_type(v) != JSON_TYPE_NUMBER || json_get_int64_value(v, &idx) < 0) {
        com_msg_set_error(req, "rf_port index must be an integer");
        return -1;
    }
    if (idx < 0 || idx >= count) {
        com_msg_set_error(req, "rf_port index range is [%d:%d]", 0, count - 1);
        return -1;
    }
    *mask |= 1u << (idx % 32);
    return 0;
}

static void
trx_iq_dump_handler(ComRequest *req, int type)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(req->opaque);
    TrxHostBlock *b = trx_host(s);
    if (type == COM_CALL_END) {
        if (trx_iq_dump_get_request(s) == req)
            trx_iq_dump_release(s);
        return;
    }
    if (type != COM_CALL_MAIN)
        return;
    if (trx_iq_dump_active(s)) {
        com_msg_set_error(req, "IQ dump pending");
        return;
    }
    JSONValue *msg = req->msg;
    TrxIqDumpParams p{};
    int rxh = 0, txh = 0;
    // The channel masks, when given, live until the dump has read them.
    struct Masks {
        uint8_t *rx = nullptr, *tx = nullptr;
        ~Masks()
        {
            tvk_free(rx);
            tvk_free(tx);
        }
    } m;
    if (json_get_int_range_opt(msg, "duration", 1, TRX_IQ_DUMP_DURATION_MAX, 1000, &p.duration_ms) <
                0 ||
        json_get_string_field_opt(msg, "rx_filename", nullptr, &p.rx_filename) < 0 ||
        json_get_string_field_opt(msg, "tx_filename", nullptr, &p.tx_filename) < 0 ||
        json_get_bool_opt(msg, "rx_header", 0, &rxh) < 0 ||
        json_get_bool_opt(msg, "tx_header", 0, &txh) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (iq_channels(req, "rx_channels", b->rx_count, &m.rx) < 0 ||
        iq_channels(req, "tx_channels", b->tx_count, &m.tx) < 0)
        return;
    JSONValue *port = json_object_get(msg, "rf_port");
    if (port) {
        if (json_get_type(port) == JSON_TYPE_ARRAY) {
            for (int i = 0; i < json_array_length(port); i++)
                if (iq_port(req, json_array_get(port, i), b->port_count, &p.port_mask) < 0)
                    return;
        } else if (iq_port(req, port, b->port_count, &p.port_mask) < 0) {
            return;
        }
    }
    p.rx_header = rxh;
    p.tx_header = txh;
    p.rx_channels = m.rx;
    p.tx_channels = m.tx;
    char err[512];
    if (trx_iq_dump_start(s, &p, err, sizeof(err)) < 0) {
        // Whatever the request opened is closed at once.
        trx_iq_dump_release(s);
        com_msg_set_error(req, "%s", err);
        return;
    }
    trx_iq_dump_set_request(s, req);
    json_object_set(req->reply, "dump_utc", json_new_int64(trx_iq_dump_utc(s)));
    com_info_async_start1(req, 0);
}

/* ---- Remote API: statistics ---- */

void
trx_stats_com_hook(ComRequest *req, int type)
{
    TrxDriverState *s = static_cast<TrxDriverState *>(req->opaque);
    if (!s)
        return;
    TrxCmdCtx *c = cmd_ctx(s);
    // One subscriber per connection: the connection's block of the message
    // is its key (requests made inside the process share the null key).
    void *key = req->conn_data;
    auto find = [&]() -> TrxCmdCtx::Sub * {
        for (int32_t i = 0; i < c->sub_count; i++)
            if (c->subs[i].key == key)
                return &c->subs[i];
        return nullptr;
    };
    if (type == COM_CALL_CLOSED) {
        pthread_mutex_lock(&c->subs_lock);
        TrxCmdCtx::Sub *e = find();
        if (e) {
            trx_stats_sub_release(e->sub);
            *e = c->subs[--c->sub_count];
        }
        pthread_mutex_unlock(&c->subs_lock);
        return;
    }
    if (type != COM_CALL_MAIN)
        return;
    uint32_t flags = 0;
    if (trx_stats_parse_options(req->msg, &flags) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    pthread_mutex_lock(&c->subs_lock);
    TrxCmdCtx::Sub *e = find();
    TrxStatsSubscriber *sub = e ? e->sub : nullptr;
    trx_stats_sub_update(s, &sub, flags);
    if (e && !sub) {
        *e = c->subs[--c->sub_count];
    } else if (!e && sub) {
        if (c->sub_count == c->sub_cap) {
            const int32_t cap = c->sub_cap ? 2 * c->sub_cap : 4;
            auto *grown = static_cast<TrxCmdCtx::Sub *>(
                    tvk_realloc(c->subs, sizeof(*c->subs) * (size_t)cap));
            if (!grown) {
                // Without room the subscriber is not kept: the request
                // answers as one without a subscription.
                trx_stats_sub_release(sub);
                sub = nullptr;
            } else {
                c->subs = grown;
                c->sub_cap = cap;
            }
        }
        if (sub)
            c->subs[c->sub_count++] = TrxCmdCtx::Sub{key, sub};
    }
    trx_stats_to_json(s, sub, req->reply);
    pthread_mutex_unlock(&c->subs_lock);
    trx_channels_to_json(s, req->reply);
}

void
trx_register_remote(ComServer *com, TrxDriverState *s)
{
    TrxCmdCtx *c = cmd_ctx(s);
    c->com = com;
    c->trx_event = com_event_register(com, "trx");
    trx_host(s)->ops_event_open = trx_event_open;
    com_msg_add(com, "rf", trx_msg_rf, s, COM_CALL_MAIN, nullptr);
    com_msg_add(com, "rf_gain", trx_msg_rf, s, COM_CALL_MAIN, nullptr);
    com_msg_add(com, "rf_power", trx_msg_rf_power, s, COM_CALL_MAIN, nullptr);
    com_msg_add_ext(com, "trx", (int)sizeof(TrxMsgCtx *), 0, trx_msg_handler, s,
                    COM_CALL_MAIN | COM_CALL_REPLY | COM_CALL_END, nullptr);
    com_msg_add(com, "trx_iq_dump", trx_iq_dump_handler, s, COM_CALL_MAIN | COM_CALL_END, nullptr);
    com_msg_add(com, "tx_power", trx_msg_tx_power, s, COM_CALL_MAIN, nullptr);
    com_set_stats_hook(com, trx_stats_com_hook, s);
}

void
trx_unregister(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    TrxCmdCtx *c = static_cast<TrxCmdCtx *>(b->ops_opaque);
    if (!c)
        return;
    trx_iq_dump_release(s);
    b->ops_poll = nullptr;
    b->ops_event_open = nullptr;
    b->ops_opaque = nullptr;
    // A driver call still running publishes into this record: wait for it.
    while (std::atomic_ref<int>(c->running).load() > 0)
        usleep(1000);
    TrxJob *list = std::atomic_ref<TrxJob *>(c->pending).exchange(nullptr);
    while (list) {
        TrxJob *n = list->next;
        job_free(list);
        list = n;
    }
    for (int32_t i = 0; i < c->sub_count; i++)
        trx_stats_sub_release(c->subs[i].sub);
    tvk_free(c->subs);
    pthread_mutex_destroy(&c->subs_lock);
    tvk_free(c);
}
