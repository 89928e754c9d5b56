// O-RAN split 7.2 messages: context, section tables, C-plane and U-plane
// headers, spacing codes, counters and the scalar PRB codecs.
#include "radio/oran.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <atomic>
#include <math.h>
#include <string.h>

void
oran_init(OranCtx *ctx, int rtc_id, int n_ports, int max_pdu, int direction, OranLogFn *log,
          void *opaque)
{
    TVK_ASSERT(n_ports <= ORAN_MAX_PORTS);
    memset(ctx, 0, sizeof(*ctx));
    ctx->rtc_id = (uint16_t)rtc_id;
    ctx->port_mask = ORAN_PORT_MASK;
    ctx->n_ports = n_ports;
    ctx->max_pdu = max_pdu;
    ctx->max_n_prb = ORAN_MAX_N_PRB;
    ctx->direction = (uint8_t)direction;
    for (int p = 0; p < ORAN_MAX_PORTS; p++) {
        ctx->seq[p][0] = 0xFFFF;
        ctx->seq[p][1] = 0xFFFF;
    }
    ctx->log = log;
    ctx->log_opaque = opaque;
}

void
oran_end(OranCtx *)
{
}

void
oran_set_max_n_prb(OranCtx *ctx, int n)
{
    int max_n_prb = n;
    TVK_ASSERT(max_n_prb > 0);
    ctx->max_n_prb = n < ORAN_MAX_N_PRB ? n : ORAN_MAX_N_PRB;
}

OranSectionTable *
oran_section_table_new(OranCtx *, int frame, int subframe, int slot)
{
    OranSectionTable *t = tvk_new<OranSectionTable>();
    if (!t)
        return nullptr;
    t->frame = (uint16_t)frame;
    t->subframe = (uint8_t)subframe;
    t->slot = (uint8_t)slot;
    t->count = 0;
    for (int p = 0; p < ORAN_MAX_PORTS; p++)
        init_list_head(&t->sections[p]);
    return t;
}

OranSection *
oran_section_add(OranSectionTable *t, int port, int section_id)
{
    TVK_ASSERT(port >= 0 && port < ORAN_MAX_PORTS);
    OranSection *sec = static_cast<OranSection *>(tvk_mallocz(sizeof(OranSection)));
    if (!sec)
        return nullptr;
    sec->port = (uint8_t)port;
    sec->section_id = (uint16_t)section_id;
    list_add_tail(&sec->link, &t->sections[port]);
    t->count++;
    return sec;
}

OranSection *
oran_section_find(OranSectionTable *t, int port, int section_id)
{
    if (port < 0 || port >= ORAN_MAX_PORTS)
        return nullptr;
    OranSection *sec;
    list_for_each_entry(sec, &t->sections[port], link)
    {
        if (sec->section_id == section_id)
            return sec;
    }
    return nullptr;
}

void
oran_section_table_free(OranCtx *, OranSectionTable *t)
{
    if (!t)
        return;
    for (int p = 0; p < ORAN_MAX_PORTS; p++) {
        OranSection *sec, *n;
        list_for_each_entry_safe(sec, n, &t->sections[p], link)
        {
            list_del(&sec->link);
            tvk_free(sec);
        }
    }
    tvk_free(t);
}

void
oran_write_header(uint8_t *out, int msg_type, int pcid, int seq_id, int data_dir, int filter_index,
                  const OranSlotId *id, int symbol)
{
    out[0] = 0x10;
    out[1] = (uint8_t)msg_type;
    out[2] = 0;
    out[3] = 0;
    out[4] = (uint8_t)(pcid >> 8);
    out[5] = (uint8_t)pcid;
    out[6] = (uint8_t)seq_id;
    out[7] = 0x80;
    out[8] = (uint8_t)(((data_dir & 1) << 7) | (1 << 4) | (filter_index & 0xF));
    out[9] = (uint8_t)id->frame;
    uint16_t w =
            (uint16_t)(((id->subframe & 0xF) << 12) | ((id->slot & 0x3F) << 6) | (symbol & 0x3F));
    out[10] = (uint8_t)(w >> 8);
    out[11] = (uint8_t)w;
}

void
oran_set_payload_size(uint8_t *msg, int total)
{
    int n = total - 4;
    msg[2] = (uint8_t)(n >> 8);
    msg[3] = (uint8_t)n;
}

int
oran_write_uplane_section_hdr(uint8_t *out, int section_id, int start_prb, int n_prb)
{
    out[0] = (uint8_t)(section_id >> 4);
    out[1] = (uint8_t)(((section_id & 0xF) << 4) | ((start_prb >> 8) & 3));
    out[2] = (uint8_t)start_prb;
    out[3] = (uint8_t)n_prb;
    return 4;
}

int
oran_parse_header(const uint8_t *msg, int len, OranMsgHeader *h)
{
    if (len < ORAN_HDR_LEN)
        return -1;
    h->ecpri_byte0 = msg[0];
    h->msg_type = msg[1];
    h->payload_size = (uint16_t)((msg[2] << 8) | msg[3]);
    h->pcid = (uint16_t)((msg[4] << 8) | msg[5]);
    h->seq_id = msg[6];
    h->data_dir = msg[8] >> 7;
    h->payload_version = (msg[8] >> 4) & 7;
    h->filter_index = msg[8] & 0xF;
    h->frame_id = msg[9];
    uint16_t w = (uint16_t)((msg[10] << 8) | msg[11]);
    h->subframe = (uint8_t)(w >> 12);
    h->slot = (uint8_t)((w >> 6) & 0x3F);
    h->start_symbol = (uint8_t)(w & 0x3F);
    return 0;
}

// sectionId, rb, symInc, startPrbc, numPrbc, reMask, numSymbol, ef, beamId:
// the 8 bytes common to section types 1 and 3.
static void
write_section_common(uint8_t *p, const OranSection *sec, int n_prb)
{
    p[0] = (uint8_t)(sec->section_id >> 4);
    p[1] = (uint8_t)(((sec->section_id & 0xF) << 4) | ((sec->start_prb >> 8) & 3));
    p[2] = (uint8_t)sec->start_prb;
    p[3] = (uint8_t)n_prb;
    p[4] = 0xFF;
    p[5] = (uint8_t)(0xF0 | (sec->n_symbol & 0xF));
    p[6] = 0;
    p[7] = 0;
}

int
oran_build_cplane(OranCtx *ctx, uint8_t *out, const OranSlotId *id, const OranSection *sec)
{
    int port = sec->port & ctx->port_mask;
    uint16_t seq = ctx->seq[port][0]++;
    int pcid = (ctx->rtc_id & ~ctx->port_mask) | port;
    int dir = ctx->direction ? 0 : 1;
    int len;
    if (sec->section_type == 1) {
        oran_write_header(out, ECPRI_MSG_RTC, pcid, seq & 0xFF, dir, sec->filter_index, id,
                          sec->start_symbol);
        out[12] = 1;
        out[13] = 1;
        out[14] = sec->ud_comp_hdr;
        out[15] = 0;
        int n_prb = sec->n_prb < ctx->max_n_prb ? sec->n_prb : 0;
        write_section_common(out + 16, sec, n_prb);
        len = ORAN_CPLANE1_LEN;
    } else {
        TVK_ASSERT(sec->section_type == 3);
        oran_write_header(out, ECPRI_MSG_RTC, pcid, seq & 0xFF, dir, sec->filter_index, id,
                          sec->start_symbol);
        out[12] = 1;
        out[13] = 3;
        out[14] = (uint8_t)(sec->time_offset >> 8);
        out[15] = (uint8_t)sec->time_offset;
        out[16] = sec->frame_structure;
        out[17] = (uint8_t)(sec->cp_length >> 8);
        out[18] = (uint8_t)sec->cp_length;
        out[19] = sec->ud_comp_hdr;
        write_section_common(out + 20, sec, sec->n_prb & 0xFF);
        uint32_t fo = (uint32_t)sec->freq_offset & 0xFFFFFF;
        out[28] = (uint8_t)(fo >> 16);
        out[29] = (uint8_t)(fo >> 8);
        out[30] = (uint8_t)fo;
        out[31] = 0;
        len = ORAN_CPLANE3_LEN;
    }
    oran_set_payload_size(out, len);
    return len;
}

int
oran_prb_size(int ud_comp_hdr)
{
    int w = (ud_comp_hdr >> 4) & 0xF;
    if (w == 0)
        w = 16;
    return 3 * w + ((ud_comp_hdr & 0xF) == 1 ? 1 : 0);
}

int
oran_comp_hdr_valid(int ud_comp_hdr)
{
    int m = ud_comp_hdr & 0xF;
    return m == 0 || m == 1;
}

/* ---- Scalar PRB codecs ---- */

static int
bfp_width(int ud_comp_hdr)
{
    int w = (ud_comp_hdr >> 4) & 0xF;
    return w == 0 ? 16 : w;
}

static int
bfp_exponent(float m, int b)
{
    uint32_t bits;
    memcpy(&bits, &m, 4);
    int e = (int)((bits >> 23) & 0xFF) - 127 + 17 - b;
    return e < 0 ? 0 : (e > 15 ? 15 : e);
}

static float
pow2f(int k)
{
    uint32_t bits = (uint32_t)(k + 127) << 23;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

static int32_t
quantize(float v, float scale, int b)
{
    float lim = (float)(1 << (b - 1));
    float x = v * scale;
    x = x < -lim ? -lim : (x > lim ? lim : x);
    int32_t q = (int32_t)rintf(x);
    int32_t hi = (1 << (b - 1)) - 1;
    return q > hi ? hi : q;
}

int
oran_compress_prbs_ref(uint8_t *out, const CFloat *samples, int first_sc, int n_prb,
                       int ud_comp_hdr)
{
    int method = ud_comp_hdr & 0xF;
    TVK_ASSERT(method == 0 || method == 1);
    int size = oran_prb_size(ud_comp_hdr);
    if (!samples) {
        memset(out, 0, (size_t)size * n_prb);
        return size * n_prb;
    }
    const float *v = &samples[first_sc].re;
    uint8_t *o = out;
    for (int p = 0; p < n_prb; p++, v += 24) {
        if (method == 0) {
            for (int i = 0; i < 24; i++) {
                float x = v[i] * 32767.0f;
                x = x < -32768.0f ? -32768.0f : (x > 32767.0f ? 32767.0f : x);
                int16_t q = (int16_t)rintf(x);
                *o++ = (uint8_t)((uint16_t)q >> 8);
                *o++ = (uint8_t)q;
            }
            continue;
        }
        int b = bfp_width(ud_comp_hdr);
        float m = 0;
        for (int i = 0; i < 24; i++)
            m = fmaxf(m, fabsf(v[i]));
        int e = bfp_exponent(m, b);
        float scale = pow2f(15 - e);
        *o++ = (uint8_t)e;
        uint64_t acc = 0;
        int nbits = 0;
        uint32_t fmask = (1u << b) - 1;
        for (int i = 0; i < 24; i++) {
            acc = (acc << b) | ((uint32_t)quantize(v[i], scale, b) & fmask);
            nbits += b;
            while (nbits >= 8) {
                nbits -= 8;
                *o++ = (uint8_t)(acc >> nbits);
            }
        }
    }
    return size * n_prb;
}

int
oran_decompress_prbs_ref(CFloat *samples, const uint8_t *in, int n_prb, int ud_comp_hdr)
{
    int method = ud_comp_hdr & 0xF;
    TVK_ASSERT(method == 0 || method == 1);
    int size = oran_prb_size(ud_comp_hdr);
    float *v = &samples[0].re;
    const uint8_t *p = in;
    for (int k = 0; k < n_prb; k++, v += 24) {
        if (method == 0) {
            for (int i = 0; i < 24; i++, p += 2)
                v[i] = (float)(int16_t)((p[0] << 8) | p[1]) * (32769.0f / 1073741824.0f);
            continue;
        }
        int b = bfp_width(ud_comp_hdr);
        float scale = pow2f((p[0] & 0xF) - 15);
        p++;
        uint64_t acc = 0;
        int nbits = 0;
        for (int i = 0; i < 24; i++) {
            while (nbits < b) {
                acc = (acc << 8) | *p++;
                nbits += 8;
            }
            nbits -= b;
            int32_t f = (int32_t)((acc >> nbits) & ((1u << b) - 1));
            f = (int32_t)((uint32_t)f << (32 - b)) >> (32 - b);
            v[i] = (float)f * scale;
        }
    }
    return size * n_prb;
}

/* ---- Spacing codes ---- */

int
oran_scs_to_code(int hz)
{
    for (int c = 0; c <= 4; c++)
        if (hz == 15000 << c)
            return c;
    switch (hz) {
    case 1250:
        return 12;
    case 3750:
        return 13;
    case 5000:
        return 14;
    case 7500:
        return 15;
    }
    int has_code = 0;
    TVK_ASSERT(has_code);
    return -1;
}

int
oran_code_to_scs(int code)
{
    static const int tab[16] = {15000, 30000, 60000, 120000, 240000, 0,    0,    0,
                                0,     0,     0,     0,      1250,   3750, 5000, 7500};
    return tab[code & 0xF];
}

/* ---- Counters and log ---- */

void
oran_get_stats(uint32_t *out, uint32_t *counters, int reset)
{
    for (int i = 0; i < ORAN_N_STATS; i++) {
        std::atomic_ref<uint32_t> c(counters[i]);
        out[i] = reset ? c.exchange(0) : c.load();
    }
}

void
oran_stat_inc(uint32_t *counters, int idx)
{
    std::atomic_ref<uint32_t>(counters[idx]).fetch_add(1, std::memory_order_relaxed);
}

void
oran_log(OranCtx *ctx, int level, const char *format, ...)
{
    if (!ctx->log)
        return;
    va_list ap;
    va_start(ap, format);
    ctx->log(ctx->log_opaque, level, format, ap);
    va_end(ap);
}

void
oran_log_error(OranCtx *ctx, const char *format, ...)
{
    if (!ctx->log)
        return;
    va_list ap;
    va_start(ap, format);
    ctx->log(ctx->log_opaque, 0, format, ap);
    va_end(ap);
}
