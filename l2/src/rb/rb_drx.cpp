// DRX timer spans for TDD cells (TS 36.321 5.7: DRX timers count
// PDCCH-subframes) and the decay windows of the schedulers' rate averages.
#include "l2/rb.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <string.h>

// TS 36.211 Table 4.2-2: D (downlink), S (special), U (uplink).
static const char tdd_pattern[7][11] = {
        "DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
        "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD",
};

void
drx_timer_spans(uint16_t spans[10], int count, int tdd, int tdd_config)
{
    if (!tdd || count <= 0 || tdd_config < 0 || tdd_config > 6) {
        for (int i = 0; i < 10; i++)
            spans[i] = (uint16_t)(count < 0 ? 0 : count);
        return;
    }
    const char *pat = tdd_pattern[tdd_config];
    int per_frame = 0;
    for (int k = 0; k < 10; k++)
        per_frame += pat[k] != 'U';
    for (int i = 0; i < 10; i++) {
        int n = count, span = 0, k = i;
        for (; k < 10 && n > 0; k++, span++)
            n -= pat[k] != 'U';
        if (n > 0) {
            if (n > per_frame) {
                span += (n - 1) / per_frame * 10;
                n = (n - 1) % per_frame + 1;
            }
            for (k = 0; n > 0; k++)
                n -= pat[k] != 'U';
            span += k;
        }
        spans[i] = (uint16_t)(span > 0xffff ? 0xffff : span);
    }
}

int64_t
rate_avg_now(const RateAvgClock *c)
{
    return c->fn ? c->fn(c->opaque) : c->value;
}

double
rate_avg_window_init(RateAvgWindow *w, const RateAvgClock *clock, int n)
{
    memset(w, 0, sizeof(*w));
    if (clock)
        w->clock = *clock;
    if (n > RATE_AVG_WINDOW_MAX)
        n = RATE_AVG_WINDOW_MAX;
    if (n < 1)
        n = 1;
    const double r = exp(log(0.01) / (n + 1));
    w->weight = tvk_new_array<float>((size_t)n + 1);
    if (!w->weight)
        return -1;
    w->n = n;
    w->new_ratio = (float)(1 - r);
    w->weight[0] = 1;
    double x = 1;
    for (int k = 1; k < n; k++) {
        x *= r;
        w->weight[k] = (float)x;
    }
    w->weight[n] = 0;
    return r;
}

void
rate_avg_window_free(RateAvgWindow *w)
{
    tvk_free(w->weight);
    w->weight = nullptr;
    w->n = 0;
}

void
timer_entry_copy(RateAvg *a, const RateAvgWindow *w)
{
    a->clock = w->clock;
    a->n = w->n;
    a->new_ratio = w->new_ratio;
    a->weight = w->weight;
    a->avg = 0;
    a->last = rate_avg_now(&w->clock);
}

void
rate_avg_add(RateAvg *a, double amount)
{
    int64_t now = rate_avg_now(&a->clock);
    int64_t e = now - a->last;
    if (e < 0)
        e = 0;
    if (a->weight)
        a->avg *= a->weight[e < a->n ? e : a->n];
    a->avg += amount * a->new_ratio;
    a->last = now;
}
