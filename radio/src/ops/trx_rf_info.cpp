// The RF information text of the console command "rf_info".
#include "host/trx_host.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "radio/trx_ops.h"

#include <inttypes.h>
#include <stdarg.h>

static void
info_sink(void *opaque, const char *fmt, ...)
{
    TvkBuf *buf = static_cast<TvkBuf *>(opaque);
    va_list ap;
    va_start(ap, fmt);
    tvk_buf_vprintf(buf, fmt, ap);
    va_end(ap);
}

char *
trx_rf_info_collect(TrxDriverState *s)
{
    if (!s->trx_dump_info_func)
        return nullptr;
    TvkBuf buf;
    tvk_buf_init_empty(&buf);
    s->trx_dump_info_func(s, info_sink, &buf);
    if (buf.len == 0) {
        tvk_buf_free(&buf);
        return nullptr;
    }
    return tvk_buf_detach_str(&buf, nullptr);
}

void
trx_rf_info_print(TrxPrintfFn *pr, void *opaque, TrxDriverState *s, const char *driver_text)
{
    TrxHostBlock *b = trx_host(s);
    pr(opaque, "\nTRX API version %d\n", TRX_API_VERSION);
    pr(opaque, " Chan Port Gain(dB)   Freq(MHz)\n");
    if (b->lock_init)
        pthread_mutex_lock(&b->lock);
    for (int c = 0; c < b->tx_count; c++)
        pr(opaque, "  TX%d %4d %8.1f %11.6f\n", c, b->tx_port[c], b->tx_gain[c],
           (double)b->tx_freq[c] / 1000000.0);
    for (int c = 0; c < b->rx_count; c++)
        pr(opaque, "  RX%d %4d %8.1f %11.6f\n", c, b->rx_port[c], b->rx_gain[c],
           (double)b->rx_freq[c] / 1000000.0);
    if (b->lock_init)
        pthread_mutex_unlock(&b->lock);
    int64_t counts[2];
    if (trx_get_stats(s, counts) == 0)
        pr(opaque, "TX underflows=%" PRId64 " RX overflows=%" PRId64 "\n", counts[0], counts[1]);
    bool any = false;
    for (int i = 0; i < b->port_count; i++) {
        int caps = trx_get_thread_caps(s, i);
        if (!caps)
            continue;
        if (!any)
            pr(opaque, "Multi-thread support:");
        any = true;
        pr(opaque, caps == 3 ? " %d:RTX" : caps == 1 ? " %d:RX" : " %d:TX", i);
    }
    if (any)
        pr(opaque, "\n");
    if (b->rx_ta_offset != 0)
        pr(opaque, "RX ta offset=%.1f\n", b->rx_ta_offset);
    if (driver_text)
        pr(opaque, "%s\n", driver_text);
}
