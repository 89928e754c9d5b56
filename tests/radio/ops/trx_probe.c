/* A radio driver for the operator-surface tests: samples as the dummy
 * driver (reads return zeros), plus a remote-API "trx" handler, a
 * calibration call and an information text.
 *
 * "trx" requests, by their member "mode":
 *   "echo"   y = 2 * x, s = "probe", finished at once
 *   "later"  time-out set (200 ms); finished from a thread after "delay" ms
 *   "lost"   neither finished nor a time-out (finished when the driver ends)
 *   "expire" time-out set (50 ms) and only the time-out callback finishes
 *   "event"  sends the "trx" event {"note": "hello"} when anyone listens
 *
 * With the member "mt" set to 1 the driver reads in multi-thread mode: a
 * read at timestamp t returns the test signal of the IQ-dump tests,
 * I = ((t mod 4096) - 2048) / 2048, Q = (ch + 1) / 8 + ((t div 4096) mod 8) / 64.
 */
#include "radio/driver/trx_driver.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct Probe {
    int64_t rx_ts[8];
    int rx_chans[8];
    TrxMessageHandle *lost;
} Probe;

static Probe *
probe(TrxDriverState *s)
{
    return (Probe *)(uintptr_t)s->reserved4;
}

static int
probe_start(TrxDriverState *s, const TrxStartParams *p)
{
    Probe *d = probe(s);
    for (int i = 0; i < p->rf_port_count && i < 8; i++)
        d->rx_chans[i] = p->rx_port_channels[i];
    return 0;
}

static void
probe_write(TrxDriverState *s, int64_t ts, const void **samples, int32_t count, int32_t port,
            TrxWriteMeta *meta)
{
    (void)s, (void)ts, (void)samples, (void)count, (void)port, (void)meta;
}

static int
probe_read(TrxDriverState *s, int64_t *ts, void **samples, int32_t count, int32_t port,
           TrxReadMeta *meta)
{
    (void)meta;
    Probe *d = probe(s);
    for (int c = 0; c < d->rx_chans[port]; c++)
        memset(samples[c], 0, (size_t)count * sizeof(TrxComplex));
    *ts = d->rx_ts[port];
    d->rx_ts[port] += count;
    return count;
}

static int
probe_read_mt(TrxDriverState *s, int64_t ts, void **samples, int32_t count, int32_t port,
              TrxReadMeta *meta)
{
    (void)meta;
    Probe *d = probe(s);
    for (int c = 0; c < d->rx_chans[port]; c++) {
        TrxComplex *x = (TrxComplex *)samples[c];
        for (int k = 0; k < count; k++) {
            int64_t t = ts + k;
            x[k].re = (float)((t % 4096) - 2048) / 2048.0f;
            x[k].im = (float)(c + 1) / 8.0f + (float)((t / 4096) % 8) / 64.0f;
        }
    }
    return count;
}

static int
probe_read_timestamp(TrxDriverState *s, int64_t *ts, int32_t port)
{
    Probe *d = probe(s);
    *ts = d->rx_ts[port];
    return 0;
}

static void
probe_info(TrxDriverState *s, TrxPrintfFn *sink, void *opaque)
{
    (void)s;
    sink(opaque, "probe radio\nserial=%d", 42);
}

static void
probe_cal(TrxDriverState *s, TrxPrintfFn *sink, void *opaque)
{
    (void)s;
    usleep(20000);
    sink(opaque, "VCXO stored: %d", 1234);
}

typedef struct Later {
    TrxMessageHandle *h;
    int delay_ms;
} Later;

static void *
probe_later_thread(void *opaque)
{
    Later *l = (Later *)opaque;
    usleep((useconds_t)l->delay_ms * 1000);
    l->h->set_string(l->h, "done", "later");
    l->h->finish(l->h);
    free(l);
    return NULL;
}

static void
probe_timeout(TrxMessageHandle *h)
{
    h->set_string(h, "done", "timeout");
    h->finish(h);
}

static void
probe_msg(TrxDriverState *s, TrxMessageHandle *h)
{
    const char *mode = "";
    if (h->get_string(h, &mode, "mode") < 0)
        mode = "";
    if (!strcmp(mode, "echo")) {
        double x = 0;
        int r = h->get_double(h, &x, "x");
        h->set_double(h, "y", 2 * x);
        h->set_double(h, "get_result", r);
        h->set_double(h, "type_result", h->get_double(h, &x, "mode"));
        h->set_string(h, "s", "probe");
        h->finish(h);
        h = NULL; /* gone after finish */
    } else if (!strcmp(mode, "later")) {
        double delay = 50;
        h->get_double(h, &delay, "delay");
        Later *l = (Later *)malloc(sizeof(*l));
        l->h = h;
        l->delay_ms = (int)delay;
        h->set_timeout(h, probe_timeout, 200);
        pthread_t t;
        pthread_create(&t, NULL, probe_later_thread, l);
        pthread_detach(t);
    } else if (!strcmp(mode, "lost")) {
        probe(s)->lost = h;
    } else if (!strcmp(mode, "expire")) {
        h->set_timeout(h, probe_timeout, 50);
    } else if (!strcmp(mode, "event")) {
        TrxMessageHandle *ev = s->host_event_open(s);
        h->set_double(h, "listeners", ev != NULL);
        if (ev) {
            ev->set_string(ev, "note", "hello");
            ev->finish(ev);
        }
        h->finish(h);
    } else {
        h->set_string(h, "error_text", "unknown mode");
        h->finish(h);
    }
}

static void
probe_end(TrxDriverState *s)
{
    Probe *d = probe(s);
    if (d->lost)
        d->lost->finish(d->lost);
    free(d);
}

TRX_DRIVER_EXPORT int
trx_driver_init(TrxDriverState *s)
{
    Probe *d = (Probe *)calloc(1, sizeof(*d));
    if (!d)
        return -1;
    s->reserved4 = (uint64_t)(uintptr_t)d;
    s->trx_start_func = probe_start;
    s->trx_write_func = probe_write;
    s->trx_read_func = probe_read;
    s->trx_dump_info_func = probe_info;
    s->trx_rf_cal_func = probe_cal;
    s->trx_msg_func = probe_msg;
    s->trx_end_func = probe_end;
    double mt = 0;
    if (s->host_get_double_param(s, &mt, "mt") == 0 && mt != 0) {
        s->trx_read_mt_func = probe_read_mt;
        s->trx_read_timestamp_func = probe_read_timestamp;
    }
    return 0;
}
