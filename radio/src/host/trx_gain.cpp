// Gains, absolute powers, the TX power meter and the AGC report.
#include "trx_host.h"

#include "libcutils/assert.h"
#include "razovi/sigutil.h"

#include <atomic>
#include <bit>
#include <math.h>
#include <string.h>

/* ---- Fast logarithm ---- */

// Chord of log2 over the mantissa m in [1, 2) cut into 16 equal segments:
// log2(m) ~ slope[k] * m + intercept[k] in segment k, exact at both ends.
static constexpr float fast_log2_slope[16] = {
        1.399405460e+00f, 1.319394563e+00f, 1.248040192e+00f, 1.184009303e+00f,
        1.126229246e+00f, 1.073827134e+00f, 1.026085399e+00f, 9.824087146e-01f,
        9.422990249e-01f, 9.053364539e-01f, 8.711645444e-01f, 8.394787183e-01f,
        8.100171691e-01f, 7.825536077e-01f, 7.568914365e-01f, 7.328590338e-01f,
};
static constexpr float fast_log2_intercept[16] = {
        -1.399405460e+00f, -1.314393882e+00f, -1.234120215e+00f, -1.158083534e+00f,
        -1.085858463e+00f, -1.017080690e+00f, -9.514358046e-01f, -8.886505712e-01f,
        -8.284860366e-01f, -7.707320194e-01f, -7.152026664e-01f, -6.617328350e-01f,
        -6.101751239e-01f, -5.603974188e-01f, -5.122808477e-01f, -4.657180676e-01f,
};

float
trx_fast_log2(float x)
{
    uint32_t bits = std::bit_cast<uint32_t>(x);
    int e = (int)((bits >> 23) & 0xff) - 127;
    int k = (int)((bits >> 19) & 15);
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u);
    return (float)e + fast_log2_slope[k] * m + fast_log2_intercept[k];
}

float
trx_fast_db(float x)
{
    return 3.0103f * trx_fast_log2(x);
}

/* ---- Gains ---- */

static void
trx_check_tx_channel(TrxHostBlock *b, int channel)
{
    TVK_ASSERT(channel >= 0 && channel < b->tx_count);
}

static void
trx_check_rx_channel(TrxHostBlock *b, int channel)
{
    TVK_ASSERT(channel >= 0 && channel < b->rx_count);
}

double
trx_get_tx_gain(TrxDriverState *s, int channel)
{
    TrxHostBlock *b = trx_host(s);
    trx_check_tx_channel(b, channel);
    pthread_mutex_lock(&b->lock);
    double v = b->tx_gain[channel];
    if (s->trx_get_tx_gain_func)
        s->trx_get_tx_gain_func(s, &v, channel);
    pthread_mutex_unlock(&b->lock);
    return v;
}

double
trx_get_rx_gain(TrxDriverState *s, int channel)
{
    TrxHostBlock *b = trx_host(s);
    trx_check_rx_channel(b, channel);
    pthread_mutex_lock(&b->lock);
    double v = b->rx_gain[channel];
    if (s->trx_get_rx_gain_func) {
        s->trx_get_rx_gain_func(s, &v, channel);
        b->rx_gain[channel] = v;
    }
    pthread_mutex_unlock(&b->lock);
    return v;
}

static void
trx_flag_change(TrxHostBlock *b, uint32_t bit)
{
    std::atomic_ref<uint32_t>(b->change_flags).fetch_or(bit);
}

void
trx_set_tx_gain(TrxDriverState *s, int channel, double db)
{
    TrxHostBlock *b = trx_host(s);
    trx_check_tx_channel(b, channel);
    float cap = (float)b->ports[b->tx_port[channel]].max_tx_gain;
    pthread_mutex_lock(&b->lock);
    double old = b->tx_gain[channel];
    float g = (float)db;
    double nv = g > cap ? cap : g;
    b->tx_gain[channel] = nv;
    pthread_mutex_unlock(&b->lock);
    if (nv == old)
        return;
    if (s->trx_set_tx_gain_func)
        s->trx_set_tx_gain_func(s, channel, nv);
    trx_flag_change(b, TRX_CHANGE_TX_GAIN);
}

void
trx_set_rx_gain(TrxDriverState *s, int channel, double db)
{
    TrxHostBlock *b = trx_host(s);
    trx_check_rx_channel(b, channel);
    pthread_mutex_lock(&b->lock);
    double old = b->rx_gain[channel];
    double nv = (float)db;
    b->rx_gain[channel] = nv;
    pthread_mutex_unlock(&b->lock);
    if (nv == old)
        return;
    if (s->trx_set_rx_gain_func)
        s->trx_set_rx_gain_func(s, channel, nv);
    trx_flag_change(b, TRX_CHANGE_RX_GAIN);
}

int
trx_tx_channel_info(TrxDriverState *s, int channel, double *gain, int64_t *freq, int *port)
{
    TrxHostBlock *b = trx_host(s);
    if (channel < 0 || channel >= b->tx_count)
        return -1;
    pthread_mutex_lock(&b->lock);
    if (s->trx_get_tx_gain_func)
        s->trx_get_tx_gain_func(s, &b->tx_gain[channel], channel);
    *gain = b->tx_gain[channel];
    pthread_mutex_unlock(&b->lock);
    *freq = b->tx_freq[channel];
    *port = b->tx_port[channel];
    return 0;
}

int
trx_rx_channel_info(TrxDriverState *s, int channel, double *gain, int64_t *freq, int *port)
{
    TrxHostBlock *b = trx_host(s);
    if (channel < 0 || channel >= b->rx_count)
        return -1;
    *gain = trx_get_rx_gain(s, channel);
    *freq = b->rx_freq[channel];
    *port = b->rx_port[channel];
    return 0;
}

int
trx_set_gain_for_power(TrxDriverState *s, int port, double power, double margin)
{
    TrxHostBlock *b = trx_host(s);
    if (port < 0 || port >= b->port_count)
        return -1;
    TrxPortState *p = &b->ports[port];
    if (p->tx_count == 0 || !s->trx_get_tx_gain_for_power_func)
        return -1;
    int res = 0;
    for (int i = 0; i < p->tx_count; i++) {
        int ch = p->tx_first + i;
        if (s->trx_get_tx_gain_for_power_func(s, &p->max_tx_gain, ch, p->tx_first, power) < 0) {
            trx_log(b, LOG_LEVEL_WARN, "Can't get gain for output power %gdB\n", power);
            res = -1;
            continue;
        }
        trx_log(b, LOG_LEVEL_DEBUG, "Set max gain to %gdB for output power %gdB\n", p->max_tx_gain,
                power);
        pthread_mutex_lock(&b->lock);
        double cur = b->tx_gain[ch];
        pthread_mutex_unlock(&b->lock);
        if (!(p->max_tx_gain > cur))
            trx_set_tx_gain(s, ch, p->max_tx_gain - margin);
    }
    return res;
}

/* ---- Absolute powers ---- */

int
trx_set_abs_tx_power(TrxDriverState *s, int channel, float dbm)
{
    TrxHostBlock *b = trx_host(s);
    if (channel < 0 || channel >= b->tx_count)
        return -1;
    double offset = b->ports[b->tx_port[channel]].tx_power_offset;
    if (s->trx_set_abs_tx_power_func &&
        s->trx_set_abs_tx_power_func(s, channel, (float)(dbm - offset)) == 0)
        return 0;
    pthread_mutex_lock(&b->lock);
    b->abs_tx_power[channel] = dbm;
    pthread_mutex_unlock(&b->lock);
    return 0;
}

int
trx_get_abs_tx_power(TrxDriverState *s, float *dbm, int channel)
{
    TrxHostBlock *b = trx_host(s);
    *dbm = 0;
    if (channel < 0 || channel >= b->tx_count)
        return -1;
    pthread_mutex_lock(&b->lock);
    double stored = b->abs_tx_power[channel];
    pthread_mutex_unlock(&b->lock);
    if (stored > -100.0) {
        *dbm = (float)stored;
        return 0;
    }
    if (!s->trx_get_abs_tx_power_func || s->trx_get_abs_tx_power_func(s, dbm, channel) < 0) {
        *dbm = 0;
        return -1;
    }
    *dbm += (float)b->ports[b->tx_port[channel]].tx_power_offset;
    return 0;
}

int
trx_get_abs_rx_power(TrxDriverState *s, float *db, int channel)
{
    TrxHostBlock *b = trx_host(s);
    *db = 0;
    if (!s->trx_get_abs_rx_power_func || channel < 0 || channel >= b->rx_count)
        return -1;
    return s->trx_get_abs_rx_power_func(s, db, channel);
}

/* ---- Power meter ---- */

// 10 log10 of sum_i e_i / n × 10^(P_i / 10), P_i the channel's absolute TX power.
static float
trx_meter_db(TrxDriverState *s, TrxPortState *p, const double *sums, int64_t n)
{
    double acc = 0;
    for (int i = 0; i < p->tx_count; i++) {
        float pw = 0;
        if (trx_get_abs_tx_power(s, &pw, p->tx_first + i) < 0)
            pw = 0;
        acc += sums[i] / (double)n * exp(pw * 0.23025851);
    }
    return trx_fast_db((float)acc);
}

static void
trx_meter_close_window(TrxDriverState *s, TrxPortState *p)
{
    TrxPowerMeter *m = &p->meter;
    float pw = trx_meter_db(s, p, m->win_energy, m->win_samples);
    if (pw > m->peak)
        m->peak = pw;
    m->win_samples = 0;
    memset(m->win_energy, 0, sizeof(double) * (size_t)p->tx_count);
}

void
trx_power_meter_write(TrxDriverState *s, TrxPortState *p, const void **samples, int count,
                      uint32_t flags)
{
    TrxPowerMeter *m = &p->meter;
    if (samples && !(flags & TRX_WRITE_FLAG_NO_SAMPLES)) {
        float e[64];
        int nch = p->tx_count < 64 ? p->tx_count : 64;
        for (int i = 0; i < nch; i++)
            e[i] = vec_energy(static_cast<const CFloat *>(samples[i]), count);
        pthread_mutex_lock(&m->lock);
        for (int i = 0; i < nch; i++) {
            m->energy[i] += e[i];
            m->win_energy[i] += e[i];
        }
        m->samples += count;
        m->win_samples += count;
        if (m->win_samples >= m->win_len)
            trx_meter_close_window(s, p);
        pthread_mutex_unlock(&m->lock);
    } else {
        // Silence counts: it lowers the mean.
        pthread_mutex_lock(&m->lock);
        m->samples += count;
        if (m->win_samples > 0)
            trx_meter_close_window(s, p);
        pthread_mutex_unlock(&m->lock);
    }
}

float
trx_power_meter_db(TrxDriverState *s, int port)
{
    TrxHostBlock *b = trx_host(s);
    TVK_ASSERT(port >= 0 && port < b->port_count);
    TrxPortState *p = &b->ports[port];
    pthread_mutex_lock(&p->meter.lock);
    float v = trx_meter_db(s, p, p->meter.energy, p->meter.samples);
    pthread_mutex_unlock(&p->meter.lock);
    return v;
}

int
trx_power_meter_read(TrxDriverState *s, int port, float *mean_dbm, float *peak_dbm, double peak_ms,
                     int disable)
{
    TrxHostBlock *b = trx_host(s);
    if (port < 0 || port >= b->port_count)
        return -1;
    TrxPortState *p = &b->ports[port];
    TrxPowerMeter *m = &p->meter;
    pthread_mutex_lock(&m->lock);
    int64_t n = m->samples;
    *mean_dbm = n > 0 ? trx_meter_db(s, p, m->energy, n) : 0;
    *peak_dbm = m->peak;
    memset(m->energy, 0, sizeof(double) * (size_t)p->tx_count);
    memset(m->win_energy, 0, sizeof(double) * (size_t)p->tx_count);
    m->samples = 0;
    m->peak = -200.0f;
    m->win_samples = 0;
    m->win_len = (int64_t)((double)p->sample_rate * peak_ms / 1000.0);
    pthread_mutex_unlock(&m->lock);
    std::atomic_ref<int32_t>(m->enabled).store(!disable);
    return n > 0 ? 0 : -1;
}

/* ---- AGC ---- */

void
trx_report_agc(TrxDriverState *s, int port, uint8_t overflow_count, uint8_t agc_changed)
{
    TrxHostBlock *b = trx_host(s);
    TrxPortState *p = &b->ports[port];
    if (agc_changed && b->log && b->log->level[LOG_LAYER_TRX] >= LOG_LEVEL_INFO) {
        lte_log_start(b->log, LOG_LAYER_TRX, LOG_LEVEL_INFO);
        lte_log_set_ids(b->log, -1, 0, -1);
        lte_log_printf(b->log, "AGC:");
        for (int i = 0; i < p->rx_count; i++)
            lte_log_printf(b->log, " rx%d=%.1f", p->rx_first + i,
                           trx_get_rx_gain(s, p->rx_first + i));
        lte_log_printf(b->log, "\n");
        lte_log_stop(b->log);
    }
    std::atomic_ref<uint64_t>(p->rx_counters).fetch_add(overflow_count + (1ull << 32));
    std::atomic_ref<uint32_t>(b->rx_overflows).fetch_add(overflow_count);
}
