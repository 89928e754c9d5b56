/* A radio driver for the tests that refuses one step, chosen by
 * TRX_REFUSE_MODE: "init" (its init fails), "rate" (no sample rate for any
 * bandwidth), "params" (refuses the start parameters), "start" (its start
 * fails). Otherwise it behaves as a driver without samples. */
#include "radio/driver/trx_driver.h"

#include <stdlib.h>
#include <string.h>

static int
refuse(const char *step)
{
    const char *mode = getenv("TRX_REFUSE_MODE");
    return mode && !strcmp(mode, step);
}

static int
refuse_get_sample_rate(TrxDriverState *s, TrxRate *rate, int32_t *rate_mult, int32_t bandwidth)
{
    (void)s;
    if (refuse("rate") || bandwidth <= 0 || bandwidth > 25000000)
        return -1;
    *rate_mult = 16;
    rate->num = 16 * 1920000;
    rate->den = 1;
    return 0;
}

static int
refuse_config(TrxDriverState *s, const TrxStartParams *p)
{
    (void)s;
    (void)p;
    return refuse("params") ? -1 : 0;
}

static int
refuse_start(TrxDriverState *s, const TrxStartParams *p)
{
    (void)s;
    (void)p;
    return refuse("start") ? -1 : 0;
}

static void
refuse_write(TrxDriverState *s, int64_t timestamp, const void **samples, int32_t count,
             int32_t port, TrxWriteMeta *meta)
{
    (void)s;
    (void)timestamp;
    (void)samples;
    (void)count;
    (void)port;
    (void)meta;
}

static int
refuse_read(TrxDriverState *s, int64_t *timestamp, void **samples, int32_t count, int32_t port,
            TrxReadMeta *meta)
{
    (void)s;
    (void)timestamp;
    (void)samples;
    (void)count;
    (void)port;
    (void)meta;
    return 0;
}

static void
refuse_end(TrxDriverState *s)
{
    (void)s;
}

TRX_DRIVER_EXPORT int
trx_driver_init(TrxDriverState *s)
{
    if (s->host_version != TRX_API_VERSION || s->magic != TRX_API_MAGIC || refuse("init"))
        return -1;
    s->trx_get_sample_rate_func = refuse_get_sample_rate;
    s->trx_config_func = refuse_config;
    s->trx_start_func = refuse_start;
    s->trx_end_func = refuse_end;
    s->trx_write_func = refuse_write;
    s->trx_read_func = refuse_read;
    return 0;
}
