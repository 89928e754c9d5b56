/* Loopback radio for tests: what the transmit side of a port writes at a
 * timestamp is read back on the receive side of that port at that timestamp
 * plus "delay". Reads run in lockstep with the caller (no clock): each read
 * returns the samples of the next timestamps at once, so tests are
 * deterministic.
 *
 * rf_driver members (all optional):
 *   delay            samples added between TX and RX timestamps (0)
 *   gain             amplitude gain in dB applied to the looped samples (0)
 *   freq_offset      frequency offset in Hz applied to the looped samples (0)
 *   noise            standard deviation of complex Gaussian noise per part (0)
 *   seed             seed of the noise generator (1)
 *   channel_map      array: RX channel i of a port reads TX channel map[i] (identity)
 *   port_map         array: the RX side of port p reads what port map[p] transmits
 *                    (identity); -1 receives nothing. A port's transmission is
 *                    consumed by the port reading it. A sample is read back only
 *                    at its own timestamp, never one lap of the ring earlier or
 *                    later: on a loaded host a transmit side may write after the
 *                    receive side has passed that time, or a whole ring ahead of
 *                    it; the receive side then reads zeros there.
 *   rx_start         timestamp of the first read (0)
 *   realtime         speed (0: off): a read waits until the wall clock has reached
 *                    the end of the samples it returns at this fraction of real
 *                    time (counted from the first read of any port), so a whole
 *                    program runs at the radio's pace; 0.25 runs it four times
 *                    slower than real time (0)
 *   jump_at, jump    before read number jump_at (from 0), skip jump samples
 *   error_at, error_count   reads error_at .. error_at + error_count - 1 fail (-5)
 *   overflow_every   every n-th read reports one overflow (0: never)
 *   agc_every        every n-th read reports an AGC change (0: never)
 *   max_pdu_size     packet configuration (1472)
 *   fail_init        refuse to start with a configuration error when 1
 *   sample_rate      answer of the sample-rate query, Hz (0: from the bandwidth)
 *   tx_gain_max      gain for an output power of 0 dBm (absent: no cap slot)
 *   abs_tx_power     absolute TX power of a channel at 0 dBFS, dBm (absent: none)
 *   legacy           1: only the legacy start, write and read slots
 *   no_write, no_read  1: leave the sample write (or read) slots empty
 *   drift            packet writes report this drift in microseconds (0: none)
 *   oran_ru          1: the packet slots emulate an O-RAN split 7.2 radio unit
 *                    (see lb_ru_write below) instead of looping packets back
 *   oran_ud_comp_hdr PRB format of the emulated radio unit (0x91)
 *   packet_batch     packets per read in the packet configuration (1)
 *   oran_sof         1: the emulated radio unit keeps its own time and sends one
 *                    start-of-frame message per slot (numerology oran_mu), paced
 *                    at "realtime" of real time (real time when 0), from frame 0
 *                    at its first packet read; it then echoes none for the
 *                    downlink slots it sees
 *   oran_mu          numerology of those slots (0)
 *   oran_capture     file name: the packets the host writes, as an Ethernet
 *                    pcap (eCPRI ethertype 0xAEFE), up to oran_capture_count
 *                    packets (2000), flushed when that count is reached
 *   oran_capture_cplane 1: only the packets holding C-plane messages are
 *                    captured (0)
 *   oran_prach_root  physical root u of a random-access preamble (0: none) that
 *                    a UE sends: the answers to the first oran_prach_count (1)
 *                    PRACH requests (type 3 sections) carry its sub-carriers,
 *                    with the cyclic shift oran_prach_shift (0)
 *   oran_nprach_cell N_ID^Ncell of an NB-IoT carrier (-1: none) on which a UE
 *                    sends NPRACH preambles of formats 0 and 1: the answers to
 *                    the NPRACH requests (type 3 sections at 3.75 kHz) of the
 *                    first oran_nprach_count (1) occasions carry them, with the
 *                    start sub-carrier oran_nprach_init (0..47, n_init), a
 *                    propagation delay of oran_nprach_delay samples at 1.92 MHz
 *                    (0..511) and the carrier's offset from the port's centre
 *                    oran_nprach_offset (Hz). The UE numbers the groups from
 *                    the occasions of the carrier's NPRACH resource:
 *                    oran_nprach_period (ms: 40, 80, 160, 320, 640, 1280 or
 *                    2560, required), oran_nprach_start (ms, below the
 *                    period, 0) and oran_nprach_format (0: 66.7 us prefix,
 *                    1: 266.7 us, 1); repetitions beyond 64, with their
 *                    40 ms gaps, are not emulated.
 *
 * The packet slots may be called from several threads at once (a fronthaul
 * receive thread beside the transmit jobs): one mutex serialises them.
 */
#include "radio/driver/trx_driver.h"

#include <math.h>
#include <stdio.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define LB_MAX_PORTS    8
#define LB_MAX_CHANNELS 16
#define LB_RING         262144 /* samples kept per TX channel; a power of 2 */
#define LB_NO_SAMPLE    INT64_MIN
#define LB_MAX_PACKETS  256
#define LB_RU_PORTS     16
#define LB_RU_SYMB      14
#define LB_RU_MAX_PRB   275
#define LB_RU_QUEUE     8192

typedef struct LbState {
    int64_t delay;
    double gain_db;
    double freq_offset;
    double noise;
    uint64_t rng;
    int channel_map[LB_MAX_CHANNELS];
    int map_count;
    int port_map[LB_MAX_PORTS];
    int port_map_count;
    double realtime;
    int64_t clock_origin_ns; /* monotonic time of timestamp rx_start (first read); atomic */
    int64_t rx_start;
    int64_t jump_at, jump;
    int64_t error_at, error_count;
    int64_t overflow_every, agc_every;
    int64_t drift;
    int max_pdu_size;
    int packet_batch;
    pthread_mutex_t pkt_lock; /* the packet slots */
    double sample_rate;
    int has_gain_cap;
    double tx_gain_max;
    int has_abs_power;
    double abs_tx_power;

    int port_count;
    uint32_t rate[LB_MAX_PORTS];
    int tx_chans[LB_MAX_PORTS], rx_chans[LB_MAX_PORTS];
    int tx_first[LB_MAX_PORTS], rx_first[LB_MAX_PORTS];
    TrxComplex *ring[LB_MAX_PORTS][LB_MAX_CHANNELS];
    /* The timestamp each ring position of a port holds (all its channels are
     * written together), LB_NO_SAMPLE when read or never written. */
    int64_t *ring_ts[LB_MAX_PORTS];
    /* A port's rings: its transmit side writes them while the receive side
     * that reads them (another thread) takes and clears samples. */
    pthread_mutex_t ring_lock[LB_MAX_PORTS];
    int64_t rx_ts[LB_MAX_PORTS];
    int64_t reads[LB_MAX_PORTS];
    double tx_gain[LB_MAX_CHANNELS * LB_MAX_PORTS];
    double rx_gain[LB_MAX_CHANNELS * LB_MAX_PORTS];
    int set_tx_gain_calls;
    char *info;      /* host_get_string_param("info") at init */
    int info_double; /* host_get_double_param("info") result at init */

    /* Packets written on any port, read back in order. */
    uint8_t *pkt_data[LB_MAX_PACKETS];
    int64_t pkt_len[LB_MAX_PACKETS];
    int pkt_head, pkt_count;

    /* Emulated radio unit (oran_ru). */
    int ru;
    int ru_hdr;                            /* udCompHdr of its U-plane */
    int ru_prb_size;                       /* bytes per PRB */
    uint8_t *ru_prbs;                      /* kept downlink PRBs: [port][symbol][prb] */
    int ru_n_prb[LB_RU_PORTS][LB_RU_SYMB]; /* PRBs kept per port and symbol */
    uint8_t ru_seq[LB_RU_PORTS];           /* uplink U-plane sequence ids */
    int ru_last_slot;                      /* frame_id, subframe, slot of the last downlink slot */
    int ru_frame_hi;                       /* 256-frame epoch of the start-of-frame messages */
    int ru_last_frame_id;
    uint8_t *ru_q_data[LB_RU_QUEUE];
    int64_t ru_q_len[LB_RU_QUEUE];
    int ru_q_head, ru_q_count;
    int64_t ru_dropped;
    int ru_sof_clock;      /* oran_sof */
    int ru_mu;             /* oran_mu */
    int64_t ru_sof_origin; /* monotonic ns of slot 0 */
    int64_t ru_sof_next;   /* next slot to announce */
    FILE *cap;             /* oran_capture */
    int64_t cap_left;
    int cap_cplane;           /* oran_capture_cplane */
    int ru_prach_root;        /* oran_prach_root */
    int ru_prach_shift;       /* oran_prach_shift */
    int64_t ru_prach_left;    /* oran_prach_count still to send */
    int ru_prach_n;           /* length of the sequence in ru_prach (0: not made) */
    float *ru_prach;          /* its sub-carriers: N (I, Q) pairs */
    int ru_nprach_cell;       /* oran_nprach_cell (-1: none) */
    int ru_nprach_init;       /* oran_nprach_init */
    int ru_nprach_delay;      /* oran_nprach_delay */
    int64_t ru_nprach_offset; /* oran_nprach_offset */
    int64_t ru_nprach_left;   /* occasions still to answer with a preamble */
    uint8_t ru_nprach_f[129]; /* random hops f(t) of a set of 12 */
    int ru_nprach_seen;       /* a request was seen */
    int64_t ru_nprach_raw;    /* its time, 1.92 MHz samples modulo 256 frames */
    int64_t ru_nprach_t;      /* its time, unwrapped */
    int64_t ru_nprach_occ;    /* its occasion, counted from frame 0 modulo 256 frames */
    int ru_nprach_on;         /* the occasion carries a preamble */
    int ru_nprach_period;     /* oran_nprach_period, ms */
    int ru_nprach_start;      /* oran_nprach_start, ms */
    int ru_nprach_cp;         /* prefix of a group, 1.92 MHz samples (oran_nprach_format) */
} LbState;

static LbState *
lb(TrxDriverState *s)
{
    return (LbState *)(uintptr_t)s->reserved4;
}

/* xorshift64* and Box-Muller: a fixed sequence for a seed. */
static double
lb_uniform(LbState *d)
{
    d->rng ^= d->rng >> 12;
    d->rng ^= d->rng << 25;
    d->rng ^= d->rng >> 27;
    return ((d->rng * 2685821657736338717ull) >> 11) * (1.0 / 9007199254740992.0);
}

static double
lb_gauss(LbState *d)
{
    double u1 = lb_uniform(d), u2 = lb_uniform(d);
    if (u1 < 1e-300)
        u1 = 1e-300;
    return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
}

static int
lb_get_sample_rate(TrxDriverState *s, TrxRate *rate, int32_t *rate_mult, int32_t bandwidth)
{
    LbState *d = lb(s);
    if (d->sample_rate > 0) {
        rate->num = (int32_t)d->sample_rate;
        rate->den = 1;
        *rate_mult = (int32_t)(d->sample_rate / 1920000);
        return 0;
    }
    if (bandwidth <= 0 || bandwidth > 20000000)
        return -1;
    int32_t m = bandwidth <= 1400000    ? 1
                : bandwidth <= 3000000  ? 2
                : bandwidth <= 5000000  ? 4
                : bandwidth <= 10000000 ? 8
                : bandwidth <= 15000000 ? 12
                                        : 16;
    *rate_mult = m;
    rate->num = m * 1920000;
    rate->den = 1;
    return 0;
}

static int
lb_setup(LbState *d, int ports, const TrxRate *rates, const int32_t *tx, const int32_t *rx)
{
    if (ports > LB_MAX_PORTS)
        return -1;
    d->port_count = ports;
    int tf = 0, rf = 0;
    for (int p = 0; p < ports; p++) {
        if (tx[p] > LB_MAX_CHANNELS || rx[p] > LB_MAX_CHANNELS)
            return -1;
        d->rate[p] = rates[p].den > 0 ? (uint32_t)(rates[p].num / rates[p].den) : 0;
        d->tx_chans[p] = tx[p];
        d->rx_chans[p] = rx[p];
        d->tx_first[p] = tf;
        d->rx_first[p] = rf;
        tf += tx[p];
        rf += rx[p];
        d->rx_ts[p] = d->rx_start;
        d->ring_ts[p] = (int64_t *)malloc(LB_RING * sizeof(int64_t));
        if (!d->ring_ts[p])
            return -1;
        for (int i = 0; i < LB_RING; i++)
            d->ring_ts[p][i] = LB_NO_SAMPLE;
        for (int c = 0; c < tx[p]; c++) {
            d->ring[p][c] = (TrxComplex *)calloc(LB_RING, sizeof(TrxComplex));
            if (!d->ring[p][c])
                return -1;
        }
    }
    return 0;
}

static int
lb_start(TrxDriverState *s, const TrxStartParams *p)
{
    if (!p)
        return -1;
    return lb_setup(lb(s), p->rf_port_count, p->sample_rate, p->tx_port_channels,
                    p->rx_port_channels);
}

static int
lb_start_legacy(TrxDriverState *s, const TrxLegacyStartParams *p)
{
    return lb_setup(lb(s), p->rf_port_count, p->sample_rate, p->tx_port_channels,
                    p->rx_port_channels);
}

static void
lb_write(TrxDriverState *s, int64_t timestamp, const void **samples, int32_t count, int32_t port,
         TrxWriteMeta *meta)
{
    LbState *d = lb(s);
    if (port < 0 || port >= d->port_count || count <= 0)
        return;
    pthread_mutex_lock(&d->ring_lock[port]);
    for (int c = 0; c < d->tx_chans[port]; c++) {
        TrxComplex *r = d->ring[port][c];
        const TrxComplex *in = samples ? (const TrxComplex *)samples[c] : NULL;
        for (int32_t i = 0; i < count; i++) {
            TrxComplex z = {0, 0};
            r[(timestamp + i) & (LB_RING - 1)] = in ? in[i] : z;
        }
    }
    for (int32_t i = 0; i < count; i++)
        d->ring_ts[port][(timestamp + i) & (LB_RING - 1)] = timestamp + i;
    pthread_mutex_unlock(&d->ring_lock[port]);
    if (meta) {
        /* The reader (another thread) moves it. */
        meta->timestamp = __atomic_load_n(&d->rx_ts[port], __ATOMIC_RELAXED);
        meta->timestamp_valid = 1;
    }
}

static void
lb_write_legacy(TrxDriverState *s, int64_t timestamp, const void **samples, int32_t count,
                int32_t flags, int32_t port)
{
    (void)flags;
    lb_write(s, timestamp, samples, count, port, NULL);
}

static int
lb_read(TrxDriverState *s, int64_t *timestamp, void **samples, int32_t count, int32_t port,
        TrxReadMeta *meta)
{
    LbState *d = lb(s);
    if (port < 0 || port >= d->port_count || count < 0)
        return -1;
    int64_t n = d->reads[port]++;
    if (n >= d->error_at && n < d->error_at + d->error_count)
        return -5;
    if (n == d->jump_at)
        __atomic_store_n(&d->rx_ts[port], d->rx_ts[port] + d->jump, __ATOMIC_RELAXED);
    if (meta) {
        if (d->overflow_every > 0 && (n + 1) % d->overflow_every == 0)
            meta->overflow_count = 1;
        if (d->agc_every > 0 && (n + 1) % d->agc_every == 0)
            meta->agc_changed = 1;
    }
    int64_t ts = d->rx_ts[port];
    /* At the radio's pace: the samples are taken once their time has come,
     * so that what the transmit side wrote for them is there. */
    if (d->realtime > 0 && d->rate[port] > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t now_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
        const double ns_per_sample = 1e9 / (d->rate[port] * d->realtime);
        /* The ports share one origin, set by the first read of any port
         * (ports are read on different threads). */
        int64_t origin = __atomic_load_n(&d->clock_origin_ns, __ATOMIC_RELAXED);
        if (!origin) {
            const int64_t mine = now_ns - (int64_t)((double)(ts - d->rx_start) * ns_per_sample);
            if (__atomic_compare_exchange_n(&d->clock_origin_ns, &origin, mine, 0,
                                            __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                origin = mine;
        }
        const int64_t due = origin + (int64_t)((double)(ts + count - d->rx_start) * ns_per_sample);
        if (due > now_ns) {
            struct timespec w = {(time_t)(due / 1000000000), (long)(due % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &w, NULL);
        }
    }
    double amp = pow(10.0, d->gain_db / 20.0);
    double step = d->rate[port] ? 2.0 * M_PI * d->freq_offset / d->rate[port] : 0;
    /* The port whose transmission this port receives. */
    int tx_port = port < d->port_map_count ? d->port_map[port] : port;
    if (tx_port >= d->port_count)
        tx_port = -1;
    /* The samples are taken (and the ring cleared, below) under the ring's
     * lock; gain, offset and noise are applied after it. */
    if (tx_port >= 0)
        pthread_mutex_lock(&d->ring_lock[tx_port]);
    /* A position holds this read's sample only when it was written for that
     * timestamp: a write that came after its read has left an earlier lap's
     * sample there, and a transmit side a whole ring ahead a later one (left
     * for its own read). */
    int64_t *tags = tx_port >= 0 ? d->ring_ts[tx_port] : NULL;
    for (int c = 0; c < d->rx_chans[port]; c++) {
        int src = c < d->map_count ? d->channel_map[c] : c;
        TrxComplex *out = (TrxComplex *)samples[c];
        const TrxComplex *r = tx_port >= 0 && src >= 0 && src < d->tx_chans[tx_port]
                                      ? d->ring[tx_port][src]
                                      : NULL;
        for (int32_t i = 0; i < count; i++) {
            const int64_t t = ts - d->delay + i;
            out[i] = r && tags[t & (LB_RING - 1)] == t ? r[t & (LB_RING - 1)] : (TrxComplex){0, 0};
        }
    }
    /* What has been read is consumed: a later lap of the ring reads zeros
     * unless it is written again. */
    for (int32_t i = 0; tx_port >= 0 && i < count; i++) {
        const int64_t t = ts - d->delay + i;
        if (tags[t & (LB_RING - 1)] != t)
            continue;
        tags[t & (LB_RING - 1)] = LB_NO_SAMPLE;
        for (int c = 0; c < d->tx_chans[tx_port]; c++)
            d->ring[tx_port][c][t & (LB_RING - 1)] = (TrxComplex){0, 0};
    }
    if (tx_port >= 0)
        pthread_mutex_unlock(&d->ring_lock[tx_port]);
    for (int c = 0; c < d->rx_chans[port]; c++) {
        TrxComplex *out = (TrxComplex *)samples[c];
        for (int32_t i = 0; i < count; i++) {
            TrxComplex v = out[i];
            if (amp != 1.0 || step != 0) {
                double ph = step * (double)(ts + i);
                double cr = cos(ph) * amp, ci = sin(ph) * amp;
                TrxComplex w = {(float)(v.re * cr - v.im * ci), (float)(v.re * ci + v.im * cr)};
                v = w;
            }
            if (d->noise > 0) {
                v.re += (float)(d->noise * lb_gauss(d));
                v.im += (float)(d->noise * lb_gauss(d));
            }
            out[i] = v;
        }
    }
    *timestamp = ts;
    __atomic_store_n(&d->rx_ts[port], ts + count, __ATOMIC_RELAXED);
    return count;
}

static int
lb_read_legacy(TrxDriverState *s, int64_t *timestamp, void **samples, int32_t count, int32_t port)
{
    return lb_read(s, timestamp, samples, count, port, NULL);
}

static void
lb_set_tx_gain(TrxDriverState *s, int32_t channel, double gain)
{
    LbState *d = lb(s);
    d->set_tx_gain_calls++;
    if (channel >= 0 && channel < LB_MAX_CHANNELS * LB_MAX_PORTS)
        d->tx_gain[channel] = gain;
}

static void
lb_set_rx_gain(TrxDriverState *s, int32_t channel, double gain)
{
    LbState *d = lb(s);
    if (channel >= 0 && channel < LB_MAX_CHANNELS * LB_MAX_PORTS)
        d->rx_gain[channel] = gain;
}

static int
lb_get_stats(TrxDriverState *s, int64_t *counts)
{
    /* Reports how often the TX gain was set, for the tests. */
    counts[0] = lb(s)->set_tx_gain_calls;
    counts[1] = 0;
    return 0;
}

static int
lb_get_abs_tx_power(TrxDriverState *s, float *db, int32_t channel)
{
    LbState *d = lb(s);
    (void)channel;
    if (!d->has_abs_power)
        return -1;
    *db = (float)d->abs_tx_power;
    return 0;
}

static int
lb_get_tx_gain_for_power(TrxDriverState *s, double *gain, int32_t channel, int32_t first,
                         double power)
{
    LbState *d = lb(s);
    (void)channel;
    (void)first;
    if (power > 100)
        return -1;
    *gain = d->tx_gain_max - power;
    return 0;
}

/* ---- Emulated O-RAN radio unit ----
 *
 * Downlink U-plane sections are kept as they are (compressed PRBs) per port
 * and symbol. A new downlink slot (seen in a downlink C-plane or U-plane
 * header) queues a start-of-frame message. An uplink C-plane request is
 * answered with uplink U-plane messages for its port, slot and symbols:
 * PRB k of a type 1 section carries kept downlink PRB startPrbc + k of the
 * same port and symbol, PRB k of a type 3 section (PRACH) kept PRB k of the
 * same port and symbol; PRBs never kept are zero. Only the format of
 * oran_ud_comp_hdr is understood. Everything queued is read back in order.
 */
static int
lb_ru_init(LbState *d, int hdr)
{
    int w = (hdr >> 4) & 15;
    if ((hdr & 15) > 1)
        return -1;
    d->ru = 1;
    d->ru_hdr = hdr;
    d->ru_prb_size = 3 * (w ? w : 16) + ((hdr & 15) == 1);
    d->ru_prbs = (uint8_t *)calloc((size_t)LB_RU_PORTS * LB_RU_SYMB * LB_RU_MAX_PRB,
                                   (size_t)d->ru_prb_size);
    d->ru_last_slot = -1;
    d->ru_last_frame_id = -1;
    return d->ru_prbs ? 0 : -1;
}

static uint8_t *
lb_ru_prb(LbState *d, int port, int symb, int prb)
{
    return d->ru_prbs +
           (((size_t)port * LB_RU_SYMB + symb) * LB_RU_MAX_PRB + prb) * (size_t)d->ru_prb_size;
}

static void
lb_ru_queue(LbState *d, const uint8_t *msg, int len)
{
    if (d->ru_q_count >= LB_RU_QUEUE) {
        d->ru_dropped++;
        return;
    }
    int slot = (d->ru_q_head + d->ru_q_count) % LB_RU_QUEUE;
    d->ru_q_data[slot] = (uint8_t *)malloc((size_t)len);
    if (!d->ru_q_data[slot])
        return;
    memcpy(d->ru_q_data[slot], msg, (size_t)len);
    d->ru_q_len[slot] = len;
    d->ru_q_count++;
}

static void
lb_ru_sof(LbState *d, const uint8_t *m)
{
    int key = (m[9] << 16) | (m[10] << 8) | (m[11] & 0xC0);
    if (key == d->ru_last_slot)
        return;
    d->ru_last_slot = key;
    if (d->ru_last_frame_id >= 0 && m[9] < d->ru_last_frame_id)
        d->ru_frame_hi = (d->ru_frame_hi + 1) & 3;
    d->ru_last_frame_id = m[9];
    int frame = d->ru_frame_hi * 256 + m[9];
    uint8_t sof[8] = {0x10,
                      0x40,
                      0,
                      4,
                      (uint8_t)(frame >> 8),
                      (uint8_t)frame,
                      (uint8_t)(m[10] >> 4),
                      (uint8_t)(((m[10] & 15) << 2) | (m[11] >> 6))};
    lb_ru_queue(d, sof, 8);
}

/* One PRB of 12 sub-carriers (24 values, full scale 1.0) in the radio
 * unit's format: block floating point (exponent byte, then b-bit two's
 * complement mantissas, most significant bit first) or big-endian int16. */
static void
lb_ru_pack_prb(const LbState *d, uint8_t *out, const float *v)
{
    int w = (d->ru_hdr >> 4) & 15;
    if (!w)
        w = 16;
    const int bfp = (d->ru_hdr & 15) == 1;
    int e = 0;
    double scale = 32767.0;
    if (bfp) {
        float m = 0;
        for (int i = 0; i < 24; i++)
            m = fabsf(v[i]) > m ? fabsf(v[i]) : m;
        if (m > 0) {
            int ex;
            frexpf(m, &ex); /* m = f x 2^ex, 0.5 <= f < 1: biased exponent ex + 126 */
            e = ex + 126 - 127 + 17 - w;
            e = e < 0 ? 0 : e > 15 ? 15 : e;
        }
        scale = ldexp(1.0, 15 - e);
        *out++ = (uint8_t)e;
    }
    const long hi = (1L << (w - 1)) - 1, lo = -(1L << (w - 1));
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 24; i++) {
        long q = lround(v[i] * scale);
        q = q > hi ? hi : q < lo ? lo : q;
        acc = (acc << w) | ((uint32_t)q & ((1u << w) - 1));
        bits += w;
        while (bits >= 8) {
            *out++ = (uint8_t)(acc >> (bits - 8));
            bits -= 8;
        }
    }
}

/* The preamble's sub-carriers for a sequence length n (839 or 139), made
 * once: y(k) = sum_m x_u((m + C_v) mod N) e^(-j 2 pi m k / N) with
 * x_u(m) = e^(-j pi u m (m + 1) / N) (TS 36.211 5.7.2, 5.7.3), scaled to
 * an amplitude of 0.5. */
static const float *
lb_ru_prach_seq(LbState *d, int n)
{
    if (d->ru_prach_n == n)
        return d->ru_prach;
    float *y = (float *)realloc(d->ru_prach, sizeof(float) * 2 * (size_t)n);
    if (!y)
        return NULL;
    d->ru_prach = y;
    d->ru_prach_n = n;
    const int u = d->ru_prach_root % n, cv = ((d->ru_prach_shift % n) + n) % n;
    const double a = 0.5 / sqrt((double)n);
    for (int k = 0; k < n; k++) {
        double re = 0, im = 0;
        for (int m = 0; m < n; m++) {
            const int64_t j = (m + cv) % n;
            /* phase / pi: -u j (j + 1) / N - 2 m k / N, reduced mod 2N */
            const int64_t t = (-(int64_t)u * j * (j + 1) - 2 * (int64_t)m * k) % (2 * n);
            const double ph = M_PI * (double)t / n;
            re += cos(ph);
            im += sin(ph);
        }
        y[2 * k] = (float)(re * a);
        y[2 * k + 1] = (float)(im * a);
    }
    return y;
}

/* The pseudo-random sequence c(n), n < len, of TS 36.211 7.2 for c_init. */
static void
lb_gold(uint8_t *c, int len, uint32_t c_init)
{
    uint32_t x1 = 1, x2 = c_init & 0x7FFFFFFFu;
    for (int n = 0; n < 1600 + len; n++) {
        if (n >= 1600)
            c[n - 1600] = (uint8_t)((x1 ^ x2) & 1);
        /* x1(n + 31) = x1(n + 3) + x1(n); x2(n + 31) = x2(n + 3) + x2(n + 2) + x2(n + 1) + x2(n) */
        const uint32_t b1 = ((x1 >> 3) ^ x1) & 1;
        const uint32_t b2 = ((x2 >> 3) ^ (x2 >> 2) ^ (x2 >> 1) ^ x2) & 1;
        x1 = (x1 >> 1) | (b1 << 30);
        x2 = (x2 >> 1) | (b2 << 30);
    }
}

/* Random hops of the NPRACH (TS 36.211 10.1.6.1, formats 0 and 1, N = 12):
 * f(t) = (f(t - 1) + (sum_{n=10t+1}^{10t+9} c(n) 2^(n - 10t - 1)) mod 11 + 1)
 * mod 12, f(-1) = 0, c_init = N_ID^Ncell. */
static void
lb_nprach_hops(LbState *d)
{
    uint8_t c[10 * 129 + 10];
    lb_gold(c, (int)sizeof(c), (uint32_t)d->ru_nprach_cell);
    int f = 0;
    for (int t = 0; t < 129; t++) {
        int v = 0;
        for (int q = 0; q < 9; q++)
            v |= c[10 * t + 1 + q] << q;
        f = (f + v % 11 + 1) % 12;
        d->ru_nprach_f[t] = (uint8_t)f;
    }
}

/* Sub-carrier of symbol group i inside its hopping set of 12 (TS 36.211
 * 10.1.6.1): n~(0) = n_init mod 12; a new repetition (i mod 4 = 0) hops
 * randomly from n~(0); inside a repetition the groups hop by one sub-carrier
 * (i mod 4 = 1, 3: up from an even one, down from an odd one) and by six
 * (i mod 4 = 2: up below 6, down from 6). */
static int
lb_nprach_sc(const LbState *d, int i)
{
    const int n0 = d->ru_nprach_init % 12;
    int n = n0;
    for (int k = 1; k <= i; k++) {
        if (k % 4 == 0)
            n = (n0 + d->ru_nprach_f[k / 4 < 129 ? k / 4 : 128]) % 12;
        else if (k % 4 == 2)
            n = n < 6 ? n + 6 : n - 6;
        else
            n = n % 2 == 0 ? n + 1 : n - 1;
    }
    return n;
}

/* The sub-carriers of the NPRACH request m (type 3, n PRBs): zero, or with
 * the UE's preamble the tone of its symbol group, the same in each symbol of
 * the group (its prefix is a cyclic extension). The group is numbered from
 * its occasion's timing (TS 36.211 10.1.6.1): occasions start
 * oran_nprach_start ms after the start of each frame n_f with
 * n_f mod (oran_nprach_period / 10) = 0, and group i's prefix starts i group
 * lengths (prefix + five symbols of 512 samples at 1.92 MHz) after that, so
 * a request the UE never saw before (missed or skipped ones) still gets the
 * sub-carrier of its own group. Its phase: the carrier's at the group's first
 * symbol, which is where the UE's baseband group signal starts at phase 0
 * (TS 36.211 10.1.6.2), and the propagation delay D as e^(-j 2 pi k D / 512)
 * on sub-carrier k (3.75 kHz at 1.92 MHz). Returns the values (12 n pairs)
 * or NULL. */
static float *
lb_nprach_values(LbState *d, const uint8_t *m, int n)
{
    const int frame = m[9], sf = m[10] >> 4, toff = (m[14] << 8) | m[15];
    int freq = (m[28] << 16) | (m[29] << 8) | m[30];
    if (freq & 0x800000)
        freq -= 0x1000000;
    /* Time of the group's first symbol, 1.92 MHz samples; frameId counts 256 frames. */
    const int64_t wrap = 256 * 19200;
    const int64_t raw = ((int64_t)(frame * 10 + sf) * 1920 + toff / 16) % wrap;
    int64_t t = raw;
    if (d->ru_nprach_seen) {
        int64_t diff = ((raw - d->ru_nprach_raw) % wrap + wrap) % wrap;
        if (diff >= wrap / 2)
            diff -= wrap;
        t = d->ru_nprach_t + diff;
    }
    /* Its occasion and its group in it. */
    const int64_t period = (int64_t)d->ru_nprach_period * 1920;
    const int64_t rel = ((raw - (int64_t)d->ru_nprach_start * 1920) % wrap + wrap) % wrap;
    const int64_t occ = rel / period;
    const int64_t group = (rel % period) / (d->ru_nprach_cp + 5 * 512);
    if (!d->ru_nprach_seen || occ != d->ru_nprach_occ || t - d->ru_nprach_t >= period) {
        d->ru_nprach_on = d->ru_nprach_left != 0;
        if (d->ru_nprach_left > 0)
            d->ru_nprach_left--;
    }
    d->ru_nprach_seen = 1;
    d->ru_nprach_occ = occ;
    d->ru_nprach_raw = raw;
    d->ru_nprach_t = t;
    float *v = (float *)calloc((size_t)24 * n, sizeof(float));
    /* 64 repetitions of four groups at most (the gaps after them are not
     * emulated). */
    if (!v || !d->ru_nprach_on || group >= 256)
        return v;
    const int k = 12 * (d->ru_nprach_init / 12) + lb_nprach_sc(d, (int)group);
    if (k >= 12 * n)
        return v;
    const int64_t fs = 1920000;
    const int64_t pc = ((d->ru_nprach_offset % fs) * (((t % fs) + fs) % fs) % fs + fs) % fs;
    const int64_t sc = (int64_t)(freq >> 1) + k;
    const int64_t pd = ((sc * d->ru_nprach_delay) % 512 + 512) % 512;
    const double th = 2.0 * M_PI * ((double)pc / (double)fs - (double)pd / 512.0);
    v[2 * k] = (float)(0.5 * cos(th));
    v[2 * k + 1] = (float)(0.5 * sin(th));
    return v;
}

/* Uplink U-plane messages for one symbol of a requested section. */
static void
lb_ru_answer(LbState *d, const uint8_t *hdr, int symb, int sid, int start, int n, int src_start,
             const float *iq, int iq_n, int iq_first)
{
    int port = ((hdr[4] << 8) | hdr[5]) & 15;
    int per = (d->max_pdu_size - 16) / d->ru_prb_size;
    if (per > 255)
        per = 255;
    if (per < 1)
        return;
    uint8_t *msg = (uint8_t *)malloc((size_t)d->max_pdu_size);
    if (!msg)
        return;
    for (int done = 0; done < n;) {
        int cnt = n - done < per ? n - done : per;
        memcpy(msg, hdr, 12);
        msg[0] = 0x10;
        msg[1] = 0;
        msg[6] = d->ru_seq[port]++;
        msg[7] = 0x80;
        msg[8] = 0x10;
        msg[11] = (uint8_t)((msg[11] & 0xC0) | (symb & 0x3F));
        int prb = start + done;
        msg[12] = (uint8_t)(sid >> 4);
        msg[13] = (uint8_t)(((sid & 15) << 4) | ((prb >> 8) & 3));
        msg[14] = (uint8_t)prb;
        msg[15] = (uint8_t)cnt;
        int len = 16;
        for (int k = 0; k < cnt; k++, len += d->ru_prb_size) {
            int src = src_start + done + k;
            if (iq) {
                /* Sub-carrier iq_first + i of the section carries element i. */
                float v[24];
                for (int c = 0; c < 12; c++) {
                    const int i = 12 * (prb - start + k) + c - iq_first;
                    v[2 * c] = i >= 0 && i < iq_n ? iq[2 * i] : 0.0f;
                    v[2 * c + 1] = i >= 0 && i < iq_n ? iq[2 * i + 1] : 0.0f;
                }
                lb_ru_pack_prb(d, msg + len, v);
            } else if (symb < LB_RU_SYMB && src < d->ru_n_prb[port][symb])
                memcpy(msg + len, lb_ru_prb(d, port, symb, src), (size_t)d->ru_prb_size);
            else
                memset(msg + len, 0, (size_t)d->ru_prb_size);
        }
        msg[2] = (uint8_t)((len - 4) >> 8);
        msg[3] = (uint8_t)(len - 4);
        lb_ru_queue(d, msg, len);
        done += cnt;
    }
    free(msg);
}

static void
lb_ru_message(LbState *d, const uint8_t *m, int len)
{
    if (len < 12 || (m[1] != 0 && m[1] != 2))
        return;
    int dl = m[8] >> 7;
    int symb = m[11] & 0x3F;
    int port = ((m[4] << 8) | m[5]) & 15;
    if (dl && !d->ru_sof_clock)
        lb_ru_sof(d, m);
    if (m[1] == 0 && dl) {
        const uint8_t *p = m + 12;
        int left = len - 12;
        if (symb >= LB_RU_SYMB)
            return;
        while (left >= 4) {
            int start = ((p[1] & 3) << 8) | p[2];
            int n = p[3] ? p[3] : LB_RU_MAX_PRB - start;
            p += 4;
            left -= 4;
            if (!p[-1])
                n = left / d->ru_prb_size;
            if (left < n * d->ru_prb_size || start + n > LB_RU_MAX_PRB)
                return;
            for (int k = 0; k < n; k++)
                memcpy(lb_ru_prb(d, port, symb, start + k), p + k * d->ru_prb_size,
                       (size_t)d->ru_prb_size);
            if (start + n > d->ru_n_prb[port][symb])
                d->ru_n_prb[port][symb] = start + n;
            p += n * d->ru_prb_size;
            left -= n * d->ru_prb_size;
        }
        return;
    }
    if (m[1] != 2 || dl || len < 16)
        return;
    int type = m[13];
    const uint8_t *sec = m + (type == 1 ? 16 : 20);
    if ((type != 1 && type != 3) || len < (type == 1 ? 24 : 32))
        return;
    int sid = (sec[0] << 4) | (sec[1] >> 4);
    int start = ((sec[1] & 3) << 8) | sec[2];
    int n = sec[3];
    int n_symb = sec[5] & 15;
    if (n == 0)
        n = d->ru_n_prb[port][symb < LB_RU_SYMB ? symb : 0] - start;
    const float *prach = NULL;
    float *nprach = NULL;
    int prach_n = 0, first = 0;
    if (type == 3 && (m[16] & 15) == 13 && d->ru_nprach_cell >= 0) {
        /* An NPRACH symbol group (3.75 kHz). */
        nprach = lb_nprach_values(d, m, n);
        prach = nprach;
        prach_n = 12 * n;
    } else if (type == 3 && d->ru_prach_root > 0 && d->ru_prach_left != 0) {
        prach_n = 12 * n >= 839 ? 839 : 139;
        prach = lb_ru_prach_seq(d, prach_n);
        if (prach && d->ru_prach_left > 0)
            d->ru_prach_left--;
        /* Sub-carrier phi of the section carries element 0 (phi = 7 for
         * N = 839, 2 for N = 139: TS 36.211 Table 5.7.3-2). */
        first = prach_n == 839 ? 7 : 2;
    }
    for (int k = 0; k < n_symb; k++)
        lb_ru_answer(d, m, symb + k, sid, start, n, type == 1 ? start : 0, prach, prach_n, first);
    free(nprach);
}

static void
lb_ru_write(LbState *d, const uint8_t *data, int64_t len)
{
    int64_t off = 0;
    while (len - off >= 4) {
        const uint8_t *m = data + off;
        int size = (m[2] << 8) | m[3];
        if (len - off - 4 < size || (m[0] & 0xF0) != 0x10)
            return;
        lb_ru_message(d, m, size + 4);
        if (!(m[0] & 1))
            return;
        off = (off + 4 + size + 3) & ~(int64_t)3;
    }
}

static int
lb_ru_read(LbState *d, TrxPacketDesc **pkts, int32_t count)
{
    int n = 0;
    while (n < count && d->ru_q_count > 0) {
        int slot = d->ru_q_head;
        int64_t len = d->ru_q_len[slot] < d->max_pdu_size ? d->ru_q_len[slot] : d->max_pdu_size;
        memcpy(pkts[n]->data, d->ru_q_data[slot], (size_t)len);
        pkts[n]->len = len;
        free(d->ru_q_data[slot]);
        d->ru_q_data[slot] = NULL;
        d->ru_q_head = (d->ru_q_head + 1) % LB_RU_QUEUE;
        d->ru_q_count--;
        n++;
    }
    return n;
}

/* Start-of-frame messages of the radio unit's own slots that are due. */
static void
lb_ru_sof_clock(LbState *d)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    const double speed = d->realtime > 0 ? d->realtime : 1.0;
    const double slot_ns = 1e6 / (double)(1 << d->ru_mu) / speed;
    if (!d->ru_sof_origin)
        d->ru_sof_origin = now_ns;
    const int64_t due = (int64_t)((double)(now_ns - d->ru_sof_origin) / slot_ns);
    /* A radio unit does not catch up on slots gone by. */
    if (due - d->ru_sof_next > 16)
        d->ru_sof_next = due;
    const int64_t period = (int64_t)10240 << d->ru_mu;
    for (; d->ru_sof_next <= due; d->ru_sof_next++) {
        const int64_t n = d->ru_sof_next % period;
        const int slot = (int)(n & ((1 << d->ru_mu) - 1));
        const int64_t sf = n >> d->ru_mu;
        const int frame = (int)(sf / 10);
        uint8_t sof[8] = {0x10, 0x40, 0, 4, (uint8_t)(frame >> 8), (uint8_t)frame,
                          (uint8_t)(sf % 10), (uint8_t)slot};
        lb_ru_queue(d, sof, 8);
    }
}

/* One packet into the capture file: Ethernet II with the eCPRI ethertype. */
static void
lb_capture(LbState *d, const uint8_t *data, int64_t len)
{
    if (!d->cap || d->cap_left <= 0 || len < 0 || len > 65535)
        return;
    if (d->cap_cplane && (len < 2 || data[1] != 2))
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t rec[4] = {(uint32_t)now.tv_sec, (uint32_t)(now.tv_nsec / 1000),
                       (uint32_t)(len + 14), (uint32_t)(len + 14)};
    static const uint8_t eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0xAE, 0xFE};
    fwrite(rec, sizeof(rec), 1, d->cap);
    fwrite(eth, sizeof(eth), 1, d->cap);
    fwrite(data, (size_t)len, 1, d->cap);
    if (--d->cap_left == 0)
        fflush(d->cap);
}

static void
lb_write_packets(TrxDriverState *s, TrxPacketDesc **pkts, int32_t count, int32_t port,
                 TrxPacketMeta *meta)
{
    LbState *d = lb(s);
    (void)port;
    if (d->drift != 0) {
        meta->count8 = 1;
        meta->drift = d->drift;
    }
    pthread_mutex_lock(&d->pkt_lock);
    for (int32_t i = 0; i < count; i++)
        lb_capture(d, pkts[i]->data, pkts[i]->len);
    if (d->ru) {
        for (int32_t i = 0; i < count; i++)
            lb_ru_write(d, pkts[i]->data, pkts[i]->len);
        pthread_mutex_unlock(&d->pkt_lock);
        return;
    }
    for (int32_t i = 0; i < count && d->pkt_count < LB_MAX_PACKETS; i++) {
        int slot = (d->pkt_head + d->pkt_count) % LB_MAX_PACKETS;
        d->pkt_data[slot] = (uint8_t *)malloc((size_t)pkts[i]->len + 1);
        if (!d->pkt_data[slot])
            return;
        memcpy(d->pkt_data[slot], pkts[i]->data, (size_t)pkts[i]->len);
        d->pkt_len[slot] = pkts[i]->len;
        d->pkt_count++;
    }
    pthread_mutex_unlock(&d->pkt_lock);
}

static int
lb_read_packets(TrxDriverState *s, TrxPacketDesc **pkts, int32_t count, int32_t port,
                TrxPacketMeta *meta)
{
    LbState *d = lb(s);
    (void)port;
    (void)meta;
    int n = 0;
    pthread_mutex_lock(&d->pkt_lock);
    if (d->ru) {
        if (d->ru_sof_clock)
            lb_ru_sof_clock(d);
        n = lb_ru_read(d, pkts, count);
        pthread_mutex_unlock(&d->pkt_lock);
        return n;
    }
    /* The caller's descriptors hold buffers of at least max_pdu_size bytes. */
    while (n < count && d->pkt_count > 0) {
        int slot = d->pkt_head;
        int64_t len = d->pkt_len[slot] < d->max_pdu_size ? d->pkt_len[slot] : d->max_pdu_size;
        memcpy(pkts[n]->data, d->pkt_data[slot], (size_t)len);
        pkts[n]->len = len;
        free(d->pkt_data[slot]);
        d->pkt_data[slot] = NULL;
        d->pkt_head = (d->pkt_head + 1) % LB_MAX_PACKETS;
        d->pkt_count--;
        n++;
    }
    pthread_mutex_unlock(&d->pkt_lock);
    return n;
}

static int
lb_get_packet_config(TrxDriverState *s, int32_t port, TrxPacketConfig *cfg)
{
    (void)port;
    cfg->max_pdu_size = (uint16_t)lb(s)->max_pdu_size;
    cfg->value2 = (uint16_t)lb(s)->packet_batch;
    return 0;
}

static void
lb_dump_info(TrxDriverState *s, TrxPrintfFn *sink, void *opaque)
{
    LbState *d = lb(s);
    sink(opaque, "loopback info=%s double=%d\nports=%d", d->info ? d->info : "(none)",
         d->info_double, d->port_count);
}

static void
lb_end(TrxDriverState *s)
{
    LbState *d = lb(s);
    free(d->info);
    for (int p = 0; p < LB_MAX_PORTS; p++) {
        free(d->ring_ts[p]);
        for (int c = 0; c < LB_MAX_CHANNELS; c++)
            free(d->ring[p][c]);
    }
    for (int i = 0; i < LB_MAX_PACKETS; i++)
        free(d->pkt_data[i]);
    for (int i = 0; i < LB_RU_QUEUE; i++)
        free(d->ru_q_data[i]);
    free(d->ru_prbs);
    free(d->ru_prach);
    if (d->cap)
        fclose(d->cap);
    pthread_mutex_destroy(&d->pkt_lock);
    for (int p = 0; p < LB_MAX_PORTS; p++)
        pthread_mutex_destroy(&d->ring_lock[p]);
    free(d);
    s->reserved4 = 0;
}

static void
lb_get_int64(TrxDriverState *s, const char *name, int64_t *out)
{
    double v = (double)*out;
    if (s->host_json_get_double(s->config, name, &v, 1) == 0)
        *out = (int64_t)v;
}

TRX_DRIVER_EXPORT int
trx_driver_init(TrxDriverState *s)
{
    if (s->host_version != TRX_API_VERSION || s->magic != TRX_API_MAGIC)
        return -1;
    LbState *d = (LbState *)calloc(1, sizeof(*d));
    if (!d)
        return -1;
    for (int p = 0; p < LB_MAX_PORTS; p++)
        pthread_mutex_init(&d->ring_lock[p], NULL);
    JSONValue *cfg = s->config;
    int64_t seed = 1, max_pdu = 1472, legacy = 0, fail = 0, no_write = 0, no_read = 0;
    d->error_at = -1;
    d->jump_at = -1;
    lb_get_int64(s, "delay", &d->delay);
    lb_get_int64(s, "seed", &seed);
    lb_get_int64(s, "rx_start", &d->rx_start);
    s->host_json_get_double_range(cfg, "realtime", &d->realtime, 1, 0, 1);
    lb_get_int64(s, "jump_at", &d->jump_at);
    lb_get_int64(s, "jump", &d->jump);
    lb_get_int64(s, "error_at", &d->error_at);
    lb_get_int64(s, "error_count", &d->error_count);
    lb_get_int64(s, "overflow_every", &d->overflow_every);
    lb_get_int64(s, "agc_every", &d->agc_every);
    lb_get_int64(s, "drift", &d->drift);
    lb_get_int64(s, "max_pdu_size", &max_pdu);
    lb_get_int64(s, "legacy", &legacy);
    lb_get_int64(s, "fail_init", &fail);
    lb_get_int64(s, "no_write", &no_write);
    lb_get_int64(s, "no_read", &no_read);
    int64_t ru = 0, ru_hdr = 0x91, batch = 1;
    lb_get_int64(s, "packet_batch", &batch);
    lb_get_int64(s, "oran_ru", &ru);
    lb_get_int64(s, "oran_ud_comp_hdr", &ru_hdr);
    if (ru && lb_ru_init(d, (int)ru_hdr) < 0)
        fail = 2;
    int64_t sof = 0, mu = 0, cap_count = 2000;
    lb_get_int64(s, "oran_sof", &sof);
    lb_get_int64(s, "oran_mu", &mu);
    lb_get_int64(s, "oran_capture_count", &cap_count);
    if (mu < 0 || mu > 4)
        fail = 2;
    int64_t prach_root = 0, prach_shift = 0, prach_count = 1;
    lb_get_int64(s, "oran_prach_root", &prach_root);
    lb_get_int64(s, "oran_prach_shift", &prach_shift);
    lb_get_int64(s, "oran_prach_count", &prach_count);
    if (prach_root < 0 || prach_root > 838 || prach_shift < 0 || prach_shift > 838)
        fail = 2;
    d->ru_prach_root = (int)prach_root;
    d->ru_prach_shift = (int)prach_shift;
    d->ru_prach_left = prach_count;
    int64_t nprach_cell = -1, nprach_init = 0, nprach_delay = 0, nprach_offset = 0,
            nprach_count = 1, nprach_period = 0, nprach_start = 0, nprach_format = 1;
    lb_get_int64(s, "oran_nprach_cell", &nprach_cell);
    lb_get_int64(s, "oran_nprach_init", &nprach_init);
    lb_get_int64(s, "oran_nprach_delay", &nprach_delay);
    lb_get_int64(s, "oran_nprach_offset", &nprach_offset);
    lb_get_int64(s, "oran_nprach_count", &nprach_count);
    lb_get_int64(s, "oran_nprach_period", &nprach_period);
    lb_get_int64(s, "oran_nprach_start", &nprach_start);
    lb_get_int64(s, "oran_nprach_format", &nprach_format);
    /* The occasions must repeat within the 256 frames a request numbers. */
    if (nprach_cell >= 0 &&
        (nprach_period < 40 || nprach_period > 2560 || 2560 % nprach_period ||
         (nprach_period / 10) & (nprach_period / 10 - 1) || nprach_start < 0 ||
         nprach_start >= nprach_period || (nprach_format != 0 && nprach_format != 1)))
        fail = 2;
    if (nprach_cell < -1 || nprach_cell > 503 || nprach_init < 0 || nprach_init > 47 ||
        nprach_delay < 0 || nprach_delay > 511 || nprach_offset < -1000000000 ||
        nprach_offset > 1000000000)
        fail = 2;
    d->ru_nprach_cell = (int)nprach_cell;
    d->ru_nprach_init = (int)nprach_init;
    d->ru_nprach_delay = (int)nprach_delay;
    d->ru_nprach_offset = nprach_offset;
    d->ru_nprach_left = nprach_count;
    d->ru_nprach_period = (int)nprach_period;
    d->ru_nprach_start = (int)nprach_start;
    d->ru_nprach_cp = nprach_format ? 512 : 128;
    if (d->ru_nprach_cell >= 0)
        lb_nprach_hops(d);
    d->ru_sof_clock = ru && sof;
    d->ru_mu = (int)mu;
    const char *cap = NULL;
    if (s->host_json_get_string(cfg, "oran_capture", &cap, 1) == 0 && cap && cap[0]) {
        d->cap = fopen(cap, "wb");
        if (!d->cap) {
            fail = 2;
        } else {
            /* pcap header: version 2.4, snap length 65535, Ethernet. */
            uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
            fwrite(hdr, sizeof(hdr), 1, d->cap);
            d->cap_left = cap_count;
        }
    }
    int64_t cap_cplane = 0;
    lb_get_int64(s, "oran_capture_cplane", &cap_cplane);
    d->cap_cplane = cap_cplane != 0;
    s->host_json_get_double(cfg, "gain", &d->gain_db, 1);
    s->host_json_get_double(cfg, "freq_offset", &d->freq_offset, 1);
    s->host_json_get_double_range(cfg, "noise", &d->noise, 1, 0, 10);
    s->host_json_get_double(cfg, "sample_rate", &d->sample_rate, 1);
    d->has_gain_cap = s->host_json_get_double(cfg, "tx_gain_max", &d->tx_gain_max, 1) == 0 &&
                      d->tx_gain_max != 0;
    d->has_abs_power = s->host_json_get_double(cfg, "abs_tx_power", &d->abs_tx_power, 1) == 0 &&
                       d->abs_tx_power != 0;
    JSONValue *map = NULL;
    if (s->host_json_get_array(cfg, "channel_map", &map, 1) < 0)
        fail = 1;
    if (map) {
        int n = s->host_json_array_length(map);
        for (int i = 0; i < n && i < LB_MAX_CHANNELS; i++) {
            int64_t v = 0;
            if (s->host_json_int64(s->host_json_array_get(map, i), &v) < 0 || v < 0) {
                s->host_json_error(cfg, "channel_map", "channel_map: bad channel");
                fail = 1;
                break;
            }
            d->channel_map[i] = (int)v;
            d->map_count = i + 1;
        }
    }
    JSONValue *pmap = NULL;
    if (s->host_json_get_array(cfg, "port_map", &pmap, 1) < 0)
        fail = 2;
    if (pmap) {
        int n = s->host_json_array_length(pmap);
        for (int i = 0; i < n && i < LB_MAX_PORTS; i++) {
            int64_t v = 0;
            if (s->host_json_int64(s->host_json_array_get(pmap, i), &v) < 0 || v < -1 ||
                v >= LB_MAX_PORTS) {
                s->host_json_error(cfg, "port_map", "port_map: bad port");
                fail = 2;
                break;
            }
            d->port_map[i] = (int)v;
            d->port_map_count = i + 1;
        }
    }
    if (fail == 1 && !map)
        s->host_json_error(cfg, "fail_init", "loopback driver refused to start");
    if (fail || max_pdu < 0 || max_pdu > 65535 || batch < 1 || batch > 1024) {
        if (d->cap)
            fclose(d->cap);
        free(d->ru_prbs);
        free(d);
        return -1;
    }
    d->max_pdu_size = (int)max_pdu;
    d->packet_batch = (int)batch;
    pthread_mutex_init(&d->pkt_lock, NULL);
    d->info = s->host_get_string_param(s, "info");
    double dv = 0;
    d->info_double = s->host_get_double_param(s, &dv, "info");
    d->rng = seed ? (uint64_t)seed : 1;
    s->reserved4 = (uint64_t)(uintptr_t)d;

    s->trx_end_func = lb_end;
    s->trx_get_sample_rate_func = lb_get_sample_rate;
    if (legacy) {
        s->trx_start_legacy_func = lb_start_legacy;
        s->trx_write_legacy_func = lb_write_legacy;
        s->trx_read_legacy_func = lb_read_legacy;
        return 0;
    }
    s->trx_start_func = lb_start;
    if (!no_write)
        s->trx_write_func = lb_write;
    if (!no_read)
        s->trx_read_func = lb_read;
    s->trx_set_tx_gain_func = lb_set_tx_gain;
    s->trx_set_rx_gain_func = lb_set_rx_gain;
    s->trx_get_stats_func = lb_get_stats;
    s->trx_dump_info_func = lb_dump_info;
    s->trx_get_abs_tx_power_func = lb_get_abs_tx_power;
    if (d->has_gain_cap)
        s->trx_get_tx_gain_for_power_func = lb_get_tx_gain_for_power;
    s->trx_write_packets_func = lb_write_packets;
    s->trx_read_packets_func = lb_read_packets;
    s->trx_get_packet_config_func = lb_get_packet_config;
    return 0;
}
