// LTE MAC PDU multiplexing (TS 36.321 6.1.2), the set's CCCH queue and its
// pending contention resolution identity.
#include "mac_internal.h"

#include <string.h>

/* ---- Contention resolution identity ---- */

void
rbs_set_ue_cri(Rbs *r, const uint8_t *id)
{
    memcpy(r->ue_cri, id, sizeof(r->ue_cri));
    r->uecri_pending = 1;
}

void
rbs_clear_ue_cri(Rbs *r)
{
    r->uecri_pending = 0;
}

int
rbs_ue_cri_pending(const Rbs *r, uint8_t *id)
{
    if (!r->uecri_pending)
        return 0;
    if (id)
        memcpy(id, r->ue_cri, sizeof(r->ue_cri));
    return 1;
}

/* ---- CCCH queue ---- */

int
rbs_ccch_pop(Rbs *r, uint8_t *dst, int dst_len)
{
    PacketBuf *p = tx_packet_first(&r->ccch);
    if (!p || p->len > dst_len)
        return -1;
    int len = p->len;
    memcpy(dst, p->data, (size_t)len);
    tx_packet_remove(&r->ccch, p);
    return len;
}

int
rbs_ccch_queue(Rbs *r, const uint8_t *data, int len)
{
    return tx_packet_add(&r->ccch, data, len);
}

int
rbs_ccch_pending(Rbs *r)
{
    return tx_packet_first(&r->ccch) != nullptr;
}

int
rbs_ccch_next_size(Rbs *r)
{
    PacketBuf *p = tx_packet_first(&r->ccch);
    if (!p)
        return -1;
    int n = p->len;
    if (r->rat == MAC_RAT_NR)
        n += p->len > 255 ? 3 : 2;
    else
        n += 1;
    if (rbs_ue_cri_pending(r, nullptr))
        n += 7;
    return n;
}

/* ---- Multiplexer ---- */

// LCIDs whose subheader has no L field, per format.
static const uint32_t kNoLenDlsch = (1u << 15) | (1u << 17) | (1u << 18) | (1u << 19) | (1u << 20) |
                                    (1u << 22) | (1u << 23) | (1u << 24) | 0xfc000000u;
static const uint32_t kNoLenMch = 1u << 31;

static int
l_size(int len)
{
    return len <= 127 ? 1 : 2;
}

static uint8_t *
put_subheader(uint8_t *p, const MacPduEntry *e, int e_bit, bool with_l)
{
    uint8_t b = (uint8_t)((e_bit ? 0x20 : 0) | (e->extended ? 16 : (e->lcid & 31)));
    if (with_l && e->len > 0x7fff)
        b |= 0x40; // F2: 16-bit L
    *p++ = b;
    if (e->extended)
        *p++ = (uint8_t)((e->lcid - 32) & 0x3f);
    if (with_l) {
        if (e->len > 0x7fff) {
            *p++ = (uint8_t)(e->len >> 8);
            *p++ = (uint8_t)e->len;
        } else if (e->len > 127) {
            *p++ = (uint8_t)(0x80 | (e->len >> 8));
            *p++ = (uint8_t)e->len;
        } else {
            *p++ = (uint8_t)e->len;
        }
    }
    return p;
}

static void
padding_only(uint8_t *dst, int dst_len)
{
    if (dst_len < 1)
        return;
    dst[0] = 0x1f;
    memset(dst + 1, 0, (size_t)dst_len - 1);
}

int
mac_pdu_mux(uint8_t *dst, int dst_len, const MacPduEntry *entries, int count, int format,
            int allow_l16)
{
    uint32_t no_len;
    if (format == MAC_PDU_FORMAT_DLSCH)
        no_len = kNoLenDlsch;
    else if (format == MAC_PDU_FORMAT_MCH)
        no_len = kNoLenMch;
    else {
        padding_only(dst, dst_len);
        return -1;
    }
    if (count <= 0) {
        padding_only(dst, dst_len);
        return count < 0 ? -1 : 0;
    }
    auto has_l = [no_len](const MacPduEntry *e) {
        return !(no_len & (1u << (e->extended ? 16 : (e->lcid & 31))));
    };
    int64_t size = 0;
    for (int i = 0; i < count; i++) {
        const MacPduEntry *e = &entries[i];
        if (e->len < 0 || e->len > 0xffff || (e->len > 0x7fff && !allow_l16) ||
            (e->len > 0 && !e->data)) {
            padding_only(dst, dst_len);
            return -1;
        }
        size += 1 + (e->extended ? 1 : 0) + e->len;
        if (i < count - 1 && has_l(e))
            size += l_size(e->len);
    }
    int64_t room = dst_len - size;
    if (room < 0) {
        padding_only(dst, dst_len);
        return -1;
    }
    uint8_t *p = dst;
    if (room == 1 || room == 2) {
        for (int i = 0; i < room; i++)
            *p++ = 0x3f;
    }
    const bool trailing_pad = room >= 3;
    for (int i = 0; i < count; i++) {
        const MacPduEntry *e = &entries[i];
        const bool last = i == count - 1;
        if (last && !trailing_pad)
            p = put_subheader(p, e, 0, false);
        else
            p = put_subheader(p, e, 1, has_l(e));
    }
    if (trailing_pad)
        *p++ = 0x1f;
    for (int i = 0; i < count; i++) {
        if (entries[i].len > 0)
            memcpy(p, entries[i].data, (size_t)entries[i].len);
        p += entries[i].len;
    }
    memset(p, 0, (size_t)(dst + dst_len - p));
    return 0;
}
