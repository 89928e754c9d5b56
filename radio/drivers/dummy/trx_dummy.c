/* The dummy radio: reads return zero samples at timestamps that advance by
 * the count asked, writes are discarded, packet writes are accepted and
 * packet reads return nothing. With its "realtime" member set to 1 it paces
 * reads on the monotonic clock; otherwise it runs as fast as it is asked.
 * It answers a sample rate for every LTE and NR bandwidth. */
#include "radio/driver/trx_driver.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define DUMMY_MAX_PORTS 64

typedef struct DummyState {
    int realtime;                      /* pace reads on the monotonic clock */
    int port_count;                    /* ports of the start parameters */
    uint32_t rate[DUMMY_MAX_PORTS];    /* Hz per port */
    int32_t rx_chans[DUMMY_MAX_PORTS]; /* RX channels per port */
    int64_t rx_ts[DUMMY_MAX_PORTS];    /* next read timestamp per port, samples */
    int64_t start_ns[DUMMY_MAX_PORTS]; /* monotonic time of timestamp 0, ns */
} DummyState;

static int64_t
dummy_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Sample-rate multiples of 1.92 MHz, smallest first. */
static const int32_t dummy_rate_mults[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256};

static int
dummy_get_sample_rate(TrxDriverState *s, TrxRate *rate, int32_t *rate_mult, int32_t bandwidth)
{
    (void)s;
    if (bandwidth <= 0)
        return -1;
    /* The smallest rate of at least 1.2 times the bandwidth: 1.92 MHz for
     * 1.4 MHz, 30.72 MHz for 20 MHz, 122.88 MHz for 100 MHz. */
    for (size_t i = 0; i < sizeof(dummy_rate_mults) / sizeof(dummy_rate_mults[0]); i++) {
        int64_t fs = (int64_t)dummy_rate_mults[i] * 1920000;
        if (fs * 10 >= (int64_t)bandwidth * 12) {
            *rate_mult = dummy_rate_mults[i];
            rate->num = (int32_t)fs;
            rate->den = 1;
            return 0;
        }
    }
    return -1;
}

static int
dummy_start(TrxDriverState *s, const TrxStartParams *p)
{
    DummyState *d = (DummyState *)s->reserved4;
    if (!p || p->rf_port_count > DUMMY_MAX_PORTS)
        return -1;
    d->port_count = p->rf_port_count;
    int64_t now = dummy_now_ns();
    for (int i = 0; i < p->rf_port_count; i++) {
        d->rate[i] = p->sample_rate[i].den > 0
                             ? (uint32_t)(p->sample_rate[i].num / p->sample_rate[i].den)
                             : 0;
        d->rx_chans[i] = p->rx_port_channels[i];
        d->rx_ts[i] = 0;
        d->start_ns[i] = now;
    }
    return 0;
}

static void
dummy_write(TrxDriverState *s, int64_t timestamp, const void **samples, int32_t count, int32_t port,
            TrxWriteMeta *meta)
{
    (void)s;
    (void)timestamp;
    (void)samples;
    (void)count;
    (void)port;
    (void)meta;
}

static int
dummy_read(TrxDriverState *s, int64_t *timestamp, void **samples, int32_t count, int32_t port,
           TrxReadMeta *meta)
{
    DummyState *d = (DummyState *)s->reserved4;
    (void)meta;
    if (port < 0 || port >= d->port_count || count < 0)
        return -1;
    int64_t ts = d->rx_ts[port];
    if (d->realtime && d->rate[port] > 0) {
        /* The samples exist once their last one has been "received". */
        int64_t due = d->start_ns[port] + (ts + count) * 1000000000 / d->rate[port];
        struct timespec req = {(time_t)(due / 1000000000), (long)(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &req, NULL) == EINTR) {
        }
    }
    for (int c = 0; c < d->rx_chans[port]; c++)
        memset(samples[c], 0, (size_t)count * sizeof(TrxComplex));
    *timestamp = ts;
    d->rx_ts[port] = ts + count;
    return count;
}

static void
dummy_write_packets(TrxDriverState *s, TrxPacketDesc **pkts, int32_t count, int32_t port,
                    TrxPacketMeta *meta)
{
    (void)s;
    (void)pkts;
    (void)count;
    (void)port;
    (void)meta;
}

static int
dummy_read_packets(TrxDriverState *s, TrxPacketDesc **pkts, int32_t count, int32_t port,
                   TrxPacketMeta *meta)
{
    (void)s;
    (void)pkts;
    (void)count;
    (void)port;
    (void)meta;
    return 0;
}

static void
dummy_end(TrxDriverState *s)
{
    free((void *)s->reserved4);
    s->reserved4 = 0;
}

TRX_DRIVER_EXPORT int
trx_driver_init(TrxDriverState *s)
{
    if (s->host_version != TRX_API_VERSION || s->magic != TRX_API_MAGIC)
        return -1;
    DummyState *d = (DummyState *)calloc(1, sizeof(*d));
    if (!d)
        return -1;
    double rt = 0;
    if (s->host_get_double_param && s->host_get_double_param(s, &rt, "realtime") == 0)
        d->realtime = rt != 0;
    s->reserved4 = (uint64_t)(uintptr_t)d;
    s->trx_get_sample_rate_func = dummy_get_sample_rate;
    s->trx_start_func = dummy_start;
    s->trx_write_func = dummy_write;
    s->trx_read_func = dummy_read;
    s->trx_write_packets_func = dummy_write_packets;
    s->trx_read_packets_func = dummy_read_packets;
    s->trx_end_func = dummy_end;
    return 0;
}
