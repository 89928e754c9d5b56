// O-RAN fronthaul, transmit side: C-plane per subframe, U-plane per symbol
// from parallel jobs, packets sent strictly in symbol order.
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "radio/oran_stream.h"

#include <pthread.h>
#include <string.h>

namespace
{

constexpr int MAX_LONGS = 8; // secondary symbols starting in one output symbol

struct TxLong {
    OranTxLong l;
    int32_t section_id;
};

struct PktArray {
    TrxPacketDesc *pkts;
    int32_t count, capacity;
};

} // namespace

struct OranTx {
    OranTxConfig cfg;
    LteOranConfig oran;
    OranCtx ctx;
    int32_t fft_len, fs;
    int32_t n_prb_max;
    int32_t carrier_prb;
    PktArray sym[LTE_OUTPUT_MAX_SYMB];
    CFloat *buf[LTE_OUTPUT_MAX_SYMB]; // per symbol job: n_ant rows of fft_len
    CFloat *pad[LTE_OUTPUT_MAX_SYMB]; // per symbol job: one row padded to whole PRBs
    pthread_mutex_t lock;
    uint32_t done;   // symbols finished, not sent yet
    int32_t next;    // next symbol to send
    int32_t end;     // end of the active symbols
    int32_t sending; // one thread sends at a time
    uint16_t port_users[ORAN_MAX_PORTS];

    // The subframe being built.
    LteOutputSlot layout;
    OranSlotId id;
    int64_t ts;
    int64_t sym_off[LTE_OUTPUT_MAX_SYMB + 1]; // radio samples from the subframe start
    TxLong longs[LTE_OUTPUT_MAX_SYMB][MAX_LONGS];
    int32_t n_longs[LTE_OUTPUT_MAX_SYMB];
};

namespace
{

bool
grow(PktArray *a, int n)
{
    if (n <= a->capacity)
        return true;
    int cap = a->capacity ? a->capacity : 4;
    while (cap < n)
        cap *= 2;
    void *p = tvk_realloc(a->pkts, (size_t)cap * sizeof(TrxPacketDesc));
    if (!p)
        return false;
    a->pkts = static_cast<TrxPacketDesc *>(p);
    a->capacity = cap;
    return true;
}

void build_uplane(OranTx *tx, int array, int port, const OranSlotId *id, int symbol, int section_id,
                  int first_prb, int n_prb, int ud_comp_hdr, const CFloat *data, int filter_index,
                  int64_t timestamp);

// Frequency-domain spacing code of a secondary stream, -1 without one.
int
long_scs_code(const OranTx *tx, int fft_len)
{
    if (fft_len <= 0 || tx->fs % fft_len)
        return -1;
    int hz = tx->fs / fft_len;
    for (int c = 0; c <= 4; c++)
        if (hz == 15000 << c)
            return c;
    return hz == 1250 || hz == 3750 || hz == 5000 || hz == 7500 ? oran_scs_to_code(hz) : -1;
}

// U-plane of the secondary symbols starting in symbol b: their users write
// them, and each goes out with its own section id in as many symbol numbers
// as its prefix and body span (all in the packet array of b).
void
send_longs(OranTx *tx, int b)
{
    int hdr = tx->oran.ecpri.ud_comp_hdr;
    for (int j = 0; j < tx->n_longs[b]; j++) {
        const TxLong *tl = &tx->longs[b][j];
        const OranTxLong *l = &tl->l;
        int stride = (l->fft_len + 7) & ~7;
        int n_prb = (l->sc_count + 11) / 12;
        int col = l->fft_len / 2 + l->sc_start;
        if (n_prb <= 0 || col < 0 || col + l->sc_count > l->fft_len)
            continue;
        size_t n = (size_t)l->n_ant * stride + 12; // + one PRB of padding
        CFloat *buf = static_cast<CFloat *>(tvk_mallocz(n * sizeof(CFloat)));
        CFloat *pad = static_cast<CFloat *>(tvk_mallocz((size_t)n_prb * 12 * sizeof(CFloat)));
        if (!buf || !pad) {
            tvk_free(buf);
            tvk_free(pad);
            continue;
        }
        LteOutputBuf ob{};
        ob.buf = buf;
        ob.stride = stride;
        ob.first = 1;
        tx->cfg.long_fill(tx->cfg.fill_opaque, l->handle, &ob);
        int reps = l->cp_len > l->fft_len ? l->cp_len / l->fft_len + 1 : 1;
        const int8_t *map = l->stream_id == LTE_OST_PRACH ? tx->oran.ecpri.prach_port_map
                                                          : tx->oran.ecpri.dl_port_map;
        for (int a = 0; a < l->n_ant && a < ORAN_MAX_PORTS; a++) {
            int port = (uint8_t)map[a];
            if (port >= ORAN_MAX_PORTS)
                continue;
            memcpy(pad, buf + (size_t)a * stride + col, sizeof(CFloat) * (size_t)l->sc_count);
            for (int r = 0; r < reps; r++)
                build_uplane(tx, b, port, &tx->id, b + r, tl->section_id, 0, n_prb, hdr, pad, 0,
                             tx->ts + tx->sym_off[b + 1]);
        }
        tvk_free(buf);
        tvk_free(pad);
    }
}

TrxPacketDesc *
new_packet(OranTx *tx, int symbol, int size)
{
    PktArray *a = &tx->sym[symbol];
    if (!grow(a, a->count + 1))
        return nullptr;
    TrxPacketDesc *p = &a->pkts[a->count];
    memset(p, 0, sizeof(*p));
    if (!tx->oran.alloc_packet(tx->oran.opaque, p, size))
        return nullptr;
    a->count++;
    return p;
}

// Sends every finished symbol from the window's start on, in order.
void
send_in_order(OranTx *tx, int b)
{
    pthread_mutex_lock(&tx->lock);
    tx->done |= 1u << b;
    if (tx->sending) {
        pthread_mutex_unlock(&tx->lock);
        return;
    }
    tx->sending = 1;
    for (;;) {
        int first = tx->next, last = first;
        while (last < tx->end && (tx->done & (1u << last)))
            last++;
        if (last == first)
            break;
        tx->next = last;
        pthread_mutex_unlock(&tx->lock);
        for (int s = first; s < last; s++) {
            PktArray *a = &tx->sym[s];
            for (int i = 0; i < a->count; i++) {
                TrxPacketDesc *p = &a->pkts[i];
                if (p->flag)
                    continue;
                int port = ((p->data[4] << 8) | p->data[5]) & tx->ctx.port_mask;
                p->data[6] = (uint8_t)tx->ctx.seq[port][1]++;
            }
            if (a->count)
                tx->oran.send_packets(tx->oran.opaque, a->pkts, a->count);
            a->count = 0;
        }
        pthread_mutex_lock(&tx->lock);
    }
    tx->sending = 0;
    pthread_mutex_unlock(&tx->lock);
}

void
symbol_job(DsuJob *job, void *opaque, int)
{
    OranTx *tx = static_cast<OranTx *>(opaque);
    int b = tx->layout.start_active_symb + job->instance;
    int n_ant = tx->cfg.n_ant;
    int hdr = tx->oran.ecpri.ud_comp_hdr;
    CFloat *buf = tx->buf[b];
    CFloat *pad = tx->pad[b];
    for (int k = 0; k < tx->cfg.n_main; k++) {
        memset(buf, 0, sizeof(CFloat) * (size_t)n_ant * tx->fft_len);
        LteOutputBuf ob{};
        ob.buf = buf;
        ob.stride = tx->fft_len;
        ob.first = 1;
        int start = 0, end = 0;
        tx->cfg.fill(tx->cfg.fill_opaque, k, b, &ob, &start, &end);
        if (start < 0)
            start = 0;
        if (end > tx->fft_len)
            end = tx->fft_len;
        if (end <= start)
            continue;
        // A carrier with an unused DC sub-carrier (LTE) fills one column
        // more than its PRBs: the DC column is not sent, the PRBs run on
        // either side of it.
        const int c = tx->fft_len / 2, half = 6 * tx->carrier_prb;
        const int dc_gap = tx->carrier_prb > 0 && start == c - half && end == c + half + 1;
        int n_prb = dc_gap ? tx->carrier_prb : (end - start + 11) / 12;
        for (int a = 0; a < n_ant; a++) {
            int port = (uint8_t)tx->oran.ecpri.dl_port_map[a];
            if (port >= ORAN_MAX_PORTS)
                continue;
            memset(pad, 0, sizeof(CFloat) * (size_t)n_prb * 12);
            const CFloat *row = buf + (size_t)a * tx->fft_len;
            if (dc_gap) {
                memcpy(pad, row + start, sizeof(CFloat) * (size_t)half);
                memcpy(pad + half, row + c + 1, sizeof(CFloat) * (size_t)half);
            } else {
                memcpy(pad, row + start, sizeof(CFloat) * (size_t)(end - start));
            }
            lte_output_oran_build_uplane(tx, port, &tx->id, b, k + 1, 0, n_prb, hdr, pad, 0,
                                         tx->ts + tx->sym_off[b + 1]);
        }
    }
    send_longs(tx, b);
    send_in_order(tx, b);
}

} // namespace

OranTx *
lte_output_s72_init(const OranTxConfig *cfg, const LteOranConfig *oran)
{
    OranTx *tx = tvk_new<OranTx>();
    if (!tx)
        return nullptr;
    memset(tx, 0, sizeof(*tx));
    tx->cfg = *cfg;
    tx->oran = *oran;
    tx->fft_len = (cfg->rate_mult >> cfg->mu) * 128;
    tx->fs = cfg->rate_mult * 1920000;
    oran_init(&tx->ctx, oran->ecpri.rtc_id, cfg->n_ant, oran->max_pdu_size, 0, oran->log,
              oran->log_opaque);
    int P = oran_prb_size(oran->ecpri.ud_comp_hdr);
    int T = 255 * P + 4;
    int U = oran->max_pdu_size - ORAN_HDR_LEN;
    tx->n_prb_max = 0;
    if (T < U) {
        tx->n_prb_max = (U / T) * 255;
        U %= T;
    }
    if (U > 3)
        tx->n_prb_max += (U - 4) / P;
    TVK_ASSERT(tx->n_prb_max > 0);
    int per_sym = (cfg->n_ant * tx->fft_len / 12 + tx->n_prb_max - 1) / tx->n_prb_max + 2;
    for (int s = 0; s < LTE_OUTPUT_MAX_SYMB; s++) {
        tx->buf[s] = tvk_new_array<CFloat>((size_t)cfg->n_ant * tx->fft_len);
        tx->pad[s] = tvk_new_array<CFloat>((size_t)tx->fft_len + 12);
        if (!tx->buf[s] || !tx->pad[s] || !grow(&tx->sym[s], per_sym * cfg->n_main)) {
            oran_tx_free(tx);
            return nullptr;
        }
    }
    for (int a = 0; a < cfg->n_ant; a++) {
        int port = (uint8_t)oran->ecpri.dl_port_map[a];
        if (port < ORAN_MAX_PORTS)
            tx->port_users[port]++;
    }
    pthread_mutex_init(&tx->lock, nullptr);
    return tx;
}

void
oran_tx_free(OranTx *tx)
{
    if (!tx)
        return;
    for (int s = 0; s < LTE_OUTPUT_MAX_SYMB; s++) {
        tvk_free(tx->sym[s].pkts);
        tvk_free(tx->buf[s]);
        tvk_free(tx->pad[s]);
    }
    pthread_mutex_destroy(&tx->lock);
    oran_end(&tx->ctx);
    tvk_free(tx);
}

void
oran_tx_start(OranTx *tx, int n_active_sc)
{
    tx->carrier_prb = n_active_sc / 12;
    if (tx->oran.ecpri.gen_prb0 && tx->carrier_prb > 0)
        oran_set_max_n_prb(&tx->ctx, tx->carrier_prb);
}

void
oran_tx_set_n_main(OranTx *tx, int n_main)
{
    tx->cfg.n_main = n_main;
}

int
oran_tx_n_prb_max(const OranTx *tx)
{
    return tx->n_prb_max;
}

void
lte_output_oran_build_uplane(OranTx *tx, int port, const OranSlotId *id, int symbol, int section_id,
                             int first_prb, int n_prb, int ud_comp_hdr, const CFloat *data,
                             int filter_index, int64_t timestamp)
{
    if (symbol < 0 || symbol >= LTE_OUTPUT_MAX_SYMB)
        return;
    build_uplane(tx, symbol, port, id, symbol, section_id, first_prb, n_prb, ud_comp_hdr, data,
                 filter_index, timestamp);
}

namespace
{

// The U-plane packets of one symbol number, into the packet array of
// output symbol @p array (they leave with it).
void
build_uplane(OranTx *tx, int array, int port, const OranSlotId *id, int symbol, int section_id,
             int first_prb, int n_prb, int ud_comp_hdr, const CFloat *data, int filter_index,
             int64_t timestamp)
{
    int pcid = (tx->ctx.rtc_id & ~tx->ctx.port_mask) | port;
    for (int done = 0; done < n_prb;) {
        int run = n_prb - done < tx->n_prb_max ? n_prb - done : tx->n_prb_max;
        TrxPacketDesc *p = new_packet(tx, array, tx->oran.max_pdu_size);
        if (!p) {
            done += run;
            continue;
        }
        uint8_t *o = p->data;
        oran_write_header(o, ECPRI_MSG_IQ, pcid, 0, 1, filter_index, id, symbol);
        int len = ORAN_HDR_LEN;
        int left = run;
        while (left > 0) {
            int prb = first_prb + done;
            int cnt, num;
            if (tx->oran.ecpri.gen_prb0 && left == tx->carrier_prb) {
                cnt = left;
                num = 0;
            } else {
                cnt = left < 255 ? left : 255;
                num = cnt;
            }
            len += oran_write_uplane_section_hdr(o + len, section_id, prb, num);
            len += oran_compress_prbs(o + len, data, 12 * (prb - first_prb), cnt, ud_comp_hdr);
            left -= cnt;
            done += cnt;
        }
        oran_set_payload_size(o, len);
        p->len = len;
        p->time = timestamp;
        p->flag = 0;
    }
}

} // namespace

void
oran_tx_subframe(OranTx *tx, const LteOutputSlot *layout, int64_t output_timestamp)
{
    tx->layout = *layout;
    tx->id = {layout->frame, layout->subframe, layout->slot};
    tx->ts = output_timestamp;
    int64_t off = 0;
    tx->sym_off[0] = 0;
    for (int i = 0; i < LTE_OUTPUT_MAX_SYMB; i++) {
        int cp = i < layout->n_symb ? layout->cp_len[i] : 0;
        off += i < layout->n_symb ? cp + tx->fft_len : 0;
        tx->sym_off[i + 1] = off * tx->cfg.sample_rate / tx->fs;
        tx->n_longs[i] = 0;
    }
    if (tx->oran.slot_start)
        tx->oran.slot_start(tx->oran.opaque, layout->frame, layout->subframe, layout->slot,
                            output_timestamp);
    int first = layout->start_active_symb, n = layout->n_active_symb;
    if (first < 0)
        first = 0;
    if (first + n > LTE_OUTPUT_MAX_SYMB)
        n = LTE_OUTPUT_MAX_SYMB - first;
    // The window starts at the first active symbol, whichever it is.
    pthread_mutex_lock(&tx->lock);
    tx->done = 0;
    tx->next = first;
    tx->end = first + (n > 0 ? n : 0);
    pthread_mutex_unlock(&tx->lock);
    if (n <= 0)
        return;
    tx->layout.start_active_symb = first;
    tx->layout.n_active_symb = n;
    OranSectionTable *t =
            oran_section_table_new(&tx->ctx, layout->frame, layout->subframe, layout->slot);
    if (t) {
        for (int k = 0; k < tx->cfg.n_main; k++) {
            for (int a = 0; a < tx->cfg.n_ant; a++) {
                int port = (uint8_t)tx->oran.ecpri.dl_port_map[a];
                if (port >= ORAN_MAX_PORTS)
                    continue;
                OranSection *sec = oran_section_add(t, port, k + 1);
                if (!sec)
                    continue;
                sec->section_type = 1;
                sec->start_symbol = (uint8_t)first;
                sec->n_symbol = (uint8_t)n;
                sec->start_prb = 0;
                sec->n_prb = (uint16_t)tx->carrier_prb;
                sec->ud_comp_hdr = 0;
                sec->filter_index = 0;
            }
        }
        // Secondary symbols: one type 3 section per antenna, with section
        // ids after the main streams'.
        int next_id = tx->cfg.n_main + 1;
        for (int i = first; i < first + n && tx->cfg.longs; i++) {
            OranTxLong got[MAX_LONGS];
            int m = tx->cfg.longs(tx->cfg.fill_opaque, i, got, MAX_LONGS);
            for (int j = 0; j < m && j < MAX_LONGS; j++) {
                const OranTxLong *l = &got[j];
                int code = long_scs_code(tx, l->fft_len);
                if (code < 0 || l->sc_count <= 0 || next_id > 0xFFF)
                    continue;
                TxLong *tl = &tx->longs[i][tx->n_longs[i]++];
                tl->l = *l;
                tl->section_id = next_id++;
                const int8_t *map = l->stream_id == LTE_OST_PRACH ? tx->oran.ecpri.prach_port_map
                                                                  : tx->oran.ecpri.dl_port_map;
                for (int a = 0; a < l->n_ant && a < ORAN_MAX_PORTS; a++) {
                    int port = (uint8_t)map[a];
                    if (port >= ORAN_MAX_PORTS)
                        continue;
                    OranSection *sec = oran_section_add(t, port, tl->section_id);
                    if (!sec)
                        continue;
                    sec->section_type = 3;
                    sec->start_symbol = (uint8_t)i;
                    sec->n_symbol = 1;
                    sec->n_prb = (uint16_t)((l->sc_count + 11) / 12);
                    // In half sub-carriers, to the centre of the section's
                    // first sub-carrier: half a spacing up on a stream
                    // offset by half a sub-carrier.
                    sec->freq_offset = 2 * l->sc_start + l->half_sc;
                    sec->time_offset = (uint16_t)((int64_t)l->start * 16 / tx->cfg.rate_mult);
                    sec->cp_length = (uint16_t)((int64_t)l->cp_len * 16 / tx->cfg.rate_mult);
                    sec->frame_structure = (uint8_t)(0xC0 | code);
                    sec->ud_comp_hdr = 0;
                }
            }
        }
        for (int p = 0; p < ORAN_MAX_PORTS; p++) {
            OranSection *sec;
            list_for_each_entry(sec, &t->sections[p], link)
            {
                int size = sec->section_type == 1 ? ORAN_CPLANE1_LEN : ORAN_CPLANE3_LEN;
                TrxPacketDesc *pk = new_packet(tx, sec->start_symbol, size);
                if (!pk)
                    continue;
                pk->len = oran_build_cplane(&tx->ctx, pk->data, &tx->id, sec);
                pk->time = output_timestamp + tx->sym_off[sec->start_symbol];
                pk->flag = 1;
            }
        }
        oran_section_table_free(&tx->ctx, t);
    }
    dsu_parallel_for(tx->cfg.pool, n, symbol_job, tx);
}
