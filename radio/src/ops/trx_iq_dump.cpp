// IQ dump: the radio threads copy blocks of samples into a ring without
// waiting for the disk; the "IQDump" thread drains the ring into one file
// per channel.
//
// Ring entries are 8-byte aligned:
//   0 int32 state (1 nothing here yet, 2 wrap marker, 3 ready)
//   4 uint8 no-samples flag
//   8 int32 sample count, 12 int32 entry size
//   16 int64 timestamp (a wrap marker keeps the skipped tail length here)
//   24 the dump record, 32 the samples, channel after channel.
// The ring is followed by a slack of one entry header, so that a wrap marker
// and the "nothing yet" mark behind the last entry always fit. A writer
// keeps one 8-byte slot between itself and the reader: the mark it leaves
// behind its entry never lands on an entry that is still to be read.
#include "host/trx_host.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/thread.h"
#include "radio/trx_ops.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

enum {
    ENTRY_EMPTY = 1,
    ENTRY_WRAP = 2,
    ENTRY_READY = 3,
};
static constexpr int64_t ENTRY_HEADER = 32;
static constexpr int64_t RING_SLACK = 32;
static constexpr int64_t RING_GAP = 8; // bytes kept free between writer and reader
static_assert(TRX_IQ_DUMP_RING_MAX % 8 == 0, "ring positions stay 8-byte aligned");

namespace
{
struct Entry {
    int32_t state;
    uint8_t no_samples;
    uint8_t pad[3];
    int32_t count;
    int32_t size;
    int64_t timestamp;
    TrxDumpRecord *rec;
};
static_assert(sizeof(Entry) == ENTRY_HEADER);
} // namespace

static Entry *
entry_at(TrxIqDump *d, int64_t pos)
{
    return reinterpret_cast<Entry *>(d->ring + pos);
}

static void
entry_set_state(Entry *e, int32_t state)
{
    std::atomic_ref<int32_t>(e->state).store(state, std::memory_order_release);
}

template <typename T>
static T
aload(T *p)
{
    return std::atomic_ref<T>(*p).load(std::memory_order_acquire);
}

template <typename T>
static void
astore(T *p, T v)
{
    std::atomic_ref<T>(*p).store(v, std::memory_order_release);
}

template <typename T>
static void
aadd(T *p, T v)
{
    std::atomic_ref<T>(*p).fetch_add(v);
}

/* ---- File names ---- */

int
trx_iq_dump_check_template(const char *tmpl)
{
    int conversions = 0;
    for (const char *c = tmpl; *c; c++) {
        if (*c != '%')
            continue;
        c++;
        if (*c == '%')
            continue;
        while (*c >= '0' && *c <= '9')
            c++;
        if (*c != 'd' || ++conversions > 1)
            return -1;
    }
    return 0;
}

char *
trx_iq_dump_file_name(const char *tmpl, int channel)
{
    if (trx_iq_dump_check_template(tmpl) < 0)
        return nullptr;
        // The format holds at most one integer conversion (checked above): the
        // name is formatted into a buffer of its computed size.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(nullptr, 0, tmpl, channel);
    if (n < 0 || n >= (int)TRX_IQ_DUMP_NAME_MAX)
        return nullptr;
    char *name = static_cast<char *>(tvk_malloc((size_t)n + 1));
    if (name)
        snprintf(name, (size_t)n + 1, tmpl, channel);
#pragma GCC diagnostic pop
    return name;
}

/* ---- Records ---- */

static void
record_release(TrxDumpRecord *r)
{
    for (int i = 0; i < r->channel_count; i++) {
        if (r->files && r->files[i])
            fclose(r->files[i]);
        if (r->names)
            tvk_free(r->names[i]);
    }
    tvk_free(r->files);
    tvk_free(r->names);
    r->files = nullptr;
    r->names = nullptr;
    r->channel_count = 0;
    r->armed = 0;
    r->to_dump = 0;
    astore(&r->state, (int32_t)TRX_DUMP_IDLE);
}

static int
record_prepare(TrxIqDump *d, TrxDumpRecord *r, const char *tmpl, const uint8_t *mask, int count,
               int first, uint32_t rate, int mode, int duration, char *err, size_t err_size)
{
    if (!tmpl)
        return 0;
    if (trx_iq_dump_check_template(tmpl) < 0) {
        snprintf(err, err_size, "Bad filename %s", tmpl);
        return -1;
    }
    r->channel_count = count;
    r->files = tvk_new_array<FILE *>((size_t)count + 1);
    r->names = tvk_new_array<char *>((size_t)count + 1);
    if (!r->files || !r->names) {
        record_release(r);
        snprintf(err, err_size, "Not enough memory");
        return -1;
    }
    int opened = 0;
    for (int i = 0; i < count; i++) {
        if (mask && !mask[first + i])
            continue;
        char *name = trx_iq_dump_file_name(tmpl, first + i);
        if (!name) {
            record_release(r);
            snprintf(err, err_size, "Bad filename %s", tmpl);
            return -1;
        }
        r->names[i] = name;
        r->files[i] = fopen(name, "wb");
        if (!r->files[i]) {
            snprintf(err, err_size, "Can't open %s: %s\n", tmpl, strerror(errno));
            record_release(r);
            return -1;
        }
        opened++;
    }
    if (opened == 0) {
        record_release(r);
        return 0;
    }
    r->armed = 1;
    r->done = 0;
    r->to_dump = (int64_t)duration * rate / 1000;
    r->to_dump_1ms = r->to_dump + rate / 1000;
    r->queued = 0;
    r->overflow = 0;
    r->header_mode = mode;
    r->start_ts = INT64_MAX;
    r->end_ts = INT64_MAX;
    int ms = duration < TRX_IQ_DUMP_RING_MS ? duration : TRX_IQ_DUMP_RING_MS;
    d->ring_size += (int64_t)ms * rate / 1000 * count * (int64_t)sizeof(TrxComplex);
    return 0;
}

/* ---- Queueing (radio threads) ---- */

void
trx_iq_dump_queue(TrxHostBlock *b, TrxDumpRecord *r, const void *const *samples, int count,
                  uint32_t flags, int64_t timestamp)
{
    if (aload(&r->state) != TRX_DUMP_RUNNING || count <= 0)
        return;
    if (timestamp >= aload(&r->end_ts)) {
        r->done = 1;
        astore(&r->state, (int32_t)TRX_DUMP_IDLE);
        return;
    }
    TrxIqDump *d = &b->iq;
    const bool none = (flags & TRX_WRITE_FLAG_NO_SAMPLES) || !samples;
    const int64_t c = none ? ENTRY_HEADER
                           : ENTRY_HEADER + (int64_t)r->channel_count * count * sizeof(TrxComplex);
    pthread_mutex_lock(&d->lock);
    for (;;) {
        int64_t free_bytes = aload(&d->free_bytes);
        if (free_bytes < c + RING_GAP)
            break;
        int64_t pos = d->wpos;
        if (pos + c <= d->ring_size) {
            d->wpos = pos + c;
            entry_set_state(entry_at(d, pos + c), ENTRY_EMPTY);
            aadd(&d->free_bytes, -c);
            aadd(&r->queued, (int64_t)count);
            pthread_mutex_unlock(&d->lock);
            Entry *e = entry_at(d, pos);
            e->no_samples = none;
            e->count = count;
            e->size = (int32_t)c;
            e->timestamp = timestamp;
            e->rec = r;
            if (!none) {
                uint8_t *dst = d->ring + pos + ENTRY_HEADER;
                size_t len = (size_t)count * sizeof(TrxComplex);
                for (int ch = 0; ch < r->channel_count; ch++, dst += len)
                    memcpy(dst, samples[ch], len);
            }
            std::atomic_thread_fence(std::memory_order_seq_cst);
            entry_set_state(e, ENTRY_READY);
            return;
        }
        // Wrap: skip the tail, provided the entry then fits at the start.
        int64_t tail = d->ring_size - pos;
        if (free_bytes - tail < c + RING_GAP)
            break;
        Entry *m = entry_at(d, pos);
        m->timestamp = tail;
        aadd(&d->free_bytes, -tail);
        d->wpos = 0;
        entry_set_state(entry_at(d, 0), ENTRY_EMPTY);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        entry_set_state(m, ENTRY_WRAP);
    }
    pthread_mutex_unlock(&d->lock);
    aadd(&r->overflow, (int64_t)count);
}

/* ---- Draining ("IQDump") ---- */

// Flushes the files of a record; a completed dump gets its full length even
// when blocks were lost (they read as zeros).
static void
record_complete(TrxDumpRecord *r)
{
    for (int ch = 0; r->files && ch < r->channel_count; ch++) {
        FILE *f = r->files[ch];
        if (!f)
            continue;
        fflush(f);
        if (r->done && r->header_mode != TRX_DUMP_HEADERS &&
            ftruncate(fileno(f), (off_t)(r->to_dump * (int64_t)sizeof(TrxComplex))) < 0)
            fprintf(stderr, "IQ dump: can't size %s: %s\n", r->names[ch], strerror(errno));
    }
}

static void
dump_write_zeros(FILE *f, int64_t n)
{
    static const TrxComplex zeros[256] = {};
    while (n > 0) {
        int64_t k = n < 256 ? n : 256;
        fwrite(zeros, sizeof(TrxComplex), (size_t)k, f);
        n -= k;
    }
}

static void
dump_process(Entry *e, const uint8_t *data)
{
    TrxDumpRecord *r = e->rec;
    const int64_t ts = e->timestamp;
    if (r->header_mode == TRX_DUMP_POSITIONED) {
        if (r->start_ts == INT64_MAX) {
            r->start_ts = ts;
            astore(&r->end_ts, ts + r->to_dump_1ms);
        }
        if (ts < r->start_ts)
            return;
    } else if (ts < r->start_ts) {
        r->start_ts = ts;
        astore(&r->end_ts, ts + r->to_dump_1ms);
    }
    int64_t n = r->to_dump + r->start_ts - ts;
    if (n > e->count)
        n = e->count;
    if (n <= 0)
        return;
    for (int ch = 0; ch < r->channel_count; ch++) {
        FILE *f = r->files[ch];
        if (!f)
            continue;
        if (r->header_mode == TRX_DUMP_HEADERS) {
            int64_t t = ts;
            int32_t k = (int32_t)n;
            fwrite(&t, sizeof(t), 1, f);
            fwrite(&k, sizeof(k), 1, f);
        } else if (r->header_mode == TRX_DUMP_POSITIONED) {
            fseeko(f, (off_t)((ts - r->start_ts) * (int64_t)sizeof(TrxComplex)), SEEK_SET);
        }
        if (e->no_samples)
            dump_write_zeros(f, n);
        else
            fwrite(data + (size_t)ch * e->count * sizeof(TrxComplex), sizeof(TrxComplex), (size_t)n,
                   f);
    }
}

static bool
dump_any_running(TrxHostBlock *b)
{
    for (int i = 0; i < b->port_count; i++)
        if (aload(&b->ports[i].dump_rx.state) == TRX_DUMP_RUNNING ||
            aload(&b->ports[i].dump_tx.state) == TRX_DUMP_RUNNING)
            return true;
    return false;
}

static void *
trx_iq_dump_thread(void *opaque)
{
    TrxHostBlock *b = static_cast<TrxHostBlock *>(opaque);
    TrxIqDump *d = &b->iq;
    dsu_thread_set_name("IQDump");
    dsu_thread_set_rt_priority(-10);
    memset(d->ring, 0, (size_t)(d->ring_size + RING_SLACK));
    entry_set_state(entry_at(d, 0), ENTRY_EMPTY);
    for (int i = 0; i < b->port_count; i++) {
        TrxDumpRecord *rs[2] = {&b->ports[i].dump_rx, &b->ports[i].dump_tx};
        for (TrxDumpRecord *r : rs) {
            int32_t armed = TRX_DUMP_ARMED;
            std::atomic_ref<int32_t>(r->state).compare_exchange_strong(armed, TRX_DUMP_RUNNING);
        }
    }
    int64_t rpos = 0;
    for (;;) {
        if (aload(&d->stop))
            break;
        Entry *e = entry_at(d, rpos);
        int32_t st = aload(&e->state);
        if (st == ENTRY_WRAP) {
            int64_t tail = e->timestamp;
            rpos = 0;
            aadd(&d->free_bytes, tail);
        } else if (st == ENTRY_READY) {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            int64_t size = e->size;
            dump_process(e, d->ring + rpos + ENTRY_HEADER);
            rpos += size;
            aadd(&d->free_bytes, size);
        } else {
            if (!dump_any_running(b) && aload(&d->free_bytes) == d->ring_size)
                break;
            usleep(30);
        }
    }
    // The reply announces the files: what was dumped is in them by then,
    // and a completed dump has its full length (a reader of the reply may
    // open the files before the release).
    for (int i = 0; i < b->port_count; i++) {
        TrxDumpRecord *rs[2] = {&b->ports[i].dump_rx, &b->ports[i].dump_tx};
        for (TrxDumpRecord *r : rs)
            record_complete(r);
    }
    astore(&d->finished, (int32_t)1);
    return nullptr;
}

/* ---- Request, result, release (main thread) ---- */

int
trx_iq_dump_start(TrxDriverState *s, const TrxIqDumpParams *p, char *err, size_t err_size)
{
    TrxHostBlock *b = trx_host(s);
    TrxIqDump *d = &b->iq;
    if (d->active) {
        snprintf(err, err_size, "IQ dump pending");
        return -1;
    }
    if (!p->rx_filename && !p->tx_filename) {
        snprintf(err, err_size, "no filename set");
        return -1;
    }
    d->port_mask = p->port_mask;
    d->rx_header = p->rx_header ? (int)TRX_DUMP_HEADERS : (trx_rx_multi_thread(s, 0) ? 2 : 0);
    d->tx_header = p->tx_header ? (int)TRX_DUMP_HEADERS : (trx_tx_multi_thread(s, 0) ? 2 : 0);
    d->ring_size = 0;
    for (int i = 0; i < b->port_count; i++) {
        if (d->port_mask && !(d->port_mask & (1u << (i & 31))))
            continue;
        TrxPortState *port = &b->ports[i];
        if (record_prepare(d, &port->dump_rx, p->rx_filename, p->rx_channels, port->rx_count,
                           port->rx_first, port->sample_rate, d->rx_header, p->duration_ms, err,
                           err_size) < 0 ||
            record_prepare(d, &port->dump_tx, p->tx_filename, p->tx_channels, port->tx_count,
                           port->tx_first, port->sample_rate, d->tx_header, p->duration_ms, err,
                           err_size) < 0)
            return -1;
    }
    if (d->ring_size == 0) {
        snprintf(err, err_size, "No dump started");
        return -1;
    }
    if (d->ring_size > TRX_IQ_DUMP_RING_MAX)
        d->ring_size = TRX_IQ_DUMP_RING_MAX;
    d->ring_size &= ~(int64_t)7;
    d->ring = static_cast<uint8_t *>(tvk_malloc((size_t)(d->ring_size + RING_SLACK)));
    if (!d->ring) {
        snprintf(err, err_size, "Not enough memory");
        return -1;
    }
    if (!d->lock_init) {
        pthread_mutex_init(&d->lock, nullptr);
        d->lock_init = 1;
    }
    d->free_bytes = d->ring_size;
    d->wpos = 0;
    d->finished = 0;
    d->stop = 0;
    d->replied = 0;
    for (int i = 0; i < b->port_count; i++) {
        TrxDumpRecord *rs[2] = {&b->ports[i].dump_rx, &b->ports[i].dump_tx};
        for (TrxDumpRecord *r : rs) {
            if (!r->armed)
                continue;
            r->done = 0;
            astore(&r->state, (int32_t)TRX_DUMP_ARMED);
        }
    }
    DsuThreadAttr attr{};
    tvk_strcpy_bounded(attr.name, sizeof(attr.name), "IQDump");
    if (dsu_thread_create(&d->thread, trx_iq_dump_thread, b, &attr) < 0) {
        d->thread = nullptr;
        snprintf(err, err_size, "internal error");
        return -1;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    d->dump_utc_ms = (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    // Published last: a reader on another thread that sees the dump active
    // also sees its start time.
    astore(&d->active, (int32_t)1);
    return 0;
}

int
trx_iq_dump_active(TrxDriverState *s)
{
    return aload(&trx_host(s)->iq.active);
}

int
trx_iq_dump_finished(TrxDriverState *s)
{
    TrxIqDump *d = &trx_host(s)->iq;
    return aload(&d->active) && aload(&d->finished);
}

int64_t
trx_iq_dump_utc(TrxDriverState *s)
{
    return trx_host(s)->iq.dump_utc_ms;
}

void
trx_iq_dump_set_request(TrxDriverState *s, void *request)
{
    trx_host(s)->iq.request = request;
}

void *
trx_iq_dump_get_request(TrxDriverState *s)
{
    return trx_host(s)->iq.request;
}

static void
result_side(JSONValue *o, const TrxDumpRecord *r, const char *files, const char *overflows,
            const char *ts0)
{
    JSONValue *names = json_new_array();
    for (int i = 0; i < r->channel_count; i++)
        if (r->files[i])
            json_array_push(names, json_new_string(r->names[i]));
    json_object_set(o, files, names);
    json_object_set(o, overflows, json_new_int64(aload(const_cast<int64_t *>(&r->overflow))));
    if (r->header_mode != TRX_DUMP_HEADERS)
        json_object_set(o, ts0, json_new_int64(r->start_ts));
}

JSONValue *
trx_iq_dump_result(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    JSONValue *ports = json_new_array();
    for (int i = 0; i < b->port_count; i++) {
        TrxPortState *p = &b->ports[i];
        if (!p->dump_rx.armed && !p->dump_tx.armed)
            continue;
        JSONValue *o = json_new_object();
        if (b->event_cb) {
            TrxHostEvent ev{};
            ev.kind = TRX_EVENT_IQ_TIME;
            ev.port = i;
            b->event_cb(b->event_opaque, &ev);
            if (ev.answered) {
                json_object_set(o, "timestamp", json_new_int64(ev.timestamp));
                json_object_set(o, "frame", json_new_int(ev.frame));
                json_object_set(o, "slot", json_new_int(ev.slot));
                json_object_set(o, "mu", json_new_int(ev.numerology));
            }
        }
        if (p->dump_rx.armed)
            result_side(o, &p->dump_rx, "rx_files", "rx_overflows", "rx_timestamp0");
        if (p->dump_tx.armed)
            result_side(o, &p->dump_tx, "tx_files", "tx_overflows", "tx_timestamp0");
        json_object_set(o, "sample_rate", json_new_int64(p->sample_rate));
        json_object_set(o, "index", json_new_int(i));
        json_array_push(ports, o);
    }
    return ports;
}

static void
record_close(TrxDumpRecord *r)
{
    if (!r->armed && !r->files)
        return;
    record_complete(r);
    record_release(r);
}

void
trx_iq_dump_release(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    TrxIqDump *d = &b->iq;
    for (int i = 0; i < b->port_count; i++) {
        astore(&b->ports[i].dump_rx.state, (int32_t)TRX_DUMP_IDLE);
        astore(&b->ports[i].dump_tx.state, (int32_t)TRX_DUMP_IDLE);
    }
    if (d->thread) {
        dsu_thread_join(d->thread, nullptr);
        d->thread = nullptr;
    }
    for (int i = 0; i < b->port_count; i++) {
        record_close(&b->ports[i].dump_rx);
        record_close(&b->ports[i].dump_tx);
    }
    tvk_free(d->ring);
    d->ring = nullptr;
    d->ring_size = 0;
    astore(&d->active, (int32_t)0);
    d->finished = 0;
    d->request = nullptr;
}

void
trx_iq_dump_end(TrxDriverState *s)
{
    TrxHostBlock *b = trx_host(s);
    TrxIqDump *d = &b->iq;
    if (d->thread) {
        // The host stops: the radio no longer delivers the blocks that would
        // end the records.
        astore(&d->stop, (int32_t)1);
    }
    trx_iq_dump_release(s);
    if (d->lock_init) {
        pthread_mutex_destroy(&d->lock);
        d->lock_init = 0;
    }
}

void
trx_ops_port_free(TrxPortState *p)
{
    record_close(&p->dump_rx);
    record_close(&p->dump_tx);
    tvk_free(p->stats.tx_pwr);
    tvk_free(p->stats.rx_pwr);
    p->stats.tx_pwr = nullptr;
    p->stats.rx_pwr = nullptr;
}
