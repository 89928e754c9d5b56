// NAS encoder: the octet buffer of the NAS builders and the table-driven
// message encoder (TS 24.007 11.2 IE formats, TS 24.301 / TS 24.501 plain
// message headers).
#include "nas/nas_encode.h"

#include "libcutils/assert.h"

#include <stdint.h>
#include <string.h>

/* ---- DBuf ---- */

int
dbuf_init(DBuf *b, size_t size)
{
    b->buf = nullptr;
    b->len = 0;
    b->size = 0;
    b->error = 0;
    if (size == 0)
        return 0;
    b->buf = static_cast<uint8_t *>(asn1_malloc(size));
    if (!b->buf) {
        b->error = 1;
        return -1;
    }
    b->size = size;
    return 0;
}

void
dbuf_free(DBuf *b)
{
    asn1_free(b->buf);
    b->buf = nullptr;
    b->len = 0;
    b->size = 0;
    b->error = 0;
}

// Room for @p n more octets. On failure the buffer stays as it was, marked
// failed.
static int
dbuf_room(DBuf *b, size_t n)
{
    if (b->error)
        return -1;
    if (n > (size_t)(INT32_MAX - b->len)) {
        b->error = 1;
        return -1;
    }
    uint64_t want = (uint64_t)b->len + n;
    if (want <= b->size)
        return 0;
    if (want < 32)
        want = 32;
    void *p = b->buf;
    if (asn1_seq_of_grow(&p, 1, &b->size, want, 0)) {
        b->error = 1;
        return -1;
    }
    b->buf = static_cast<uint8_t *>(p);
    return 0;
}

static int
dbuf_put_be(DBuf *b, uint64_t v, int n)
{
    if (dbuf_room(b, (size_t)n))
        return -1;
    for (int i = 0; i < n; i++)
        b->buf[b->len + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    b->len += n;
    return 0;
}

int
dbuf_put_u8(DBuf *b, uint32_t v)
{
    return dbuf_put_be(b, v, 1);
}

int
dbuf_put_u16(DBuf *b, uint32_t v)
{
    return dbuf_put_be(b, v, 2);
}

int
dbuf_put_u24(DBuf *b, uint32_t v)
{
    return dbuf_put_be(b, v, 3);
}

int
dbuf_put_u32(DBuf *b, uint32_t v)
{
    return dbuf_put_be(b, v, 4);
}

int
dbuf_put_u64(DBuf *b, uint64_t v)
{
    return dbuf_put_be(b, v, 8);
}

int
dbuf_put_bytes(DBuf *b, const uint8_t *data, size_t count)
{
    if (dbuf_room(b, count))
        return -1;
    if (count)
        memcpy(b->buf + b->len, data, count);
    b->len += (int32_t)count;
    return 0;
}

int
dbuf_reserve(DBuf *b, size_t count)
{
    if (dbuf_room(b, count))
        return -1;
    int32_t at = b->len;
    b->len += (int32_t)count;
    return at;
}

int
nas_append_bcd(DBuf *b, const char *digits, int count, int type)
{
    if (count < 0)
        count = (int)strlen(digits);
    for (int i = 0; i < count; i++)
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
    int first = count > 0 ? digits[0] - '0' : 0xF;
    if (dbuf_put_u8(b, (uint32_t)(first << 4 | (count & 1) << 3 | (type & 7))))
        return -1;
    for (int i = 1; i < count; i += 2) {
        int lo = digits[i] - '0', hi = i + 1 < count ? digits[i + 1] - '0' : 0xF;
        if (dbuf_put_u8(b, (uint32_t)(hi << 4 | lo)))
            return -1;
    }
    return 0;
}

/* ---- Message encoder ---- */

NasMsg *
nas_msg_new(const NasMsgDesc *desc)
{
    NasMsg *m = static_cast<NasMsg *>(asn1_mallocz(desc->size));
    if (m)
        m->desc = desc;
    return m;
}

NasMsg *
nas_ue_policy_msg_new(const NasUePolicyMsgDesc *desc, uint8_t pti)
{
    NasMsg *m = static_cast<NasMsg *>(asn1_mallocz(desc->size));
    if (m) {
        m->desc = desc;
        m->hdr[0] = pti;
    }
    return m;
}

int
nas_encode_ie_list(const NasIeDesc *ies, const NasMsg *msg, DBuf *b)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(msg);
    bool half_pending = false;
    for (const NasIeDesc *ie = ies; ie && ie->iei >= 0; ie++) {
        if (ie->optional && !base[ie->present_off])
            continue;
        if (ie->optional && dbuf_put_u8(b, (uint32_t)ie->iei & 0xFF))
            return -1;
        const void *value = base + ie->value_off;
        bool first_half = false;
        switch (ie->format) {
        case NAS_IE_FORMAT_LV:
        case NAS_IE_FORMAT_LV_E: {
            const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
            bool one = ie->format == NAS_IE_FORMAT_LV;
            if (s->len > (one ? 255u : 65535u))
                return -1;
            if ((one ? dbuf_put_u8(b, (uint32_t)s->len) : dbuf_put_u16(b, (uint32_t)s->len)) ||
                dbuf_put_bytes(b, s->buf, (size_t)s->len))
                return -1;
            break;
        }
        case NAS_IE_FORMAT_V: {
            const uint8_t *v = static_cast<const uint8_t *>(value);
            if (ie->len_min > 0) {
                if (dbuf_put_bytes(b, v, (size_t)ie->len_min))
                    return -1;
            } else if (ie->optional) {
                b->buf[b->len - 1] |= v[0] & 0x0F;
            } else if (!half_pending) {
                if (dbuf_put_u8(b, v[0] & 0x0Fu))
                    return -1;
                first_half = true;
            } else {
                b->buf[b->len - 1] |= (uint8_t)((v[0] & 0x0F) << 4);
            }
            break;
        }
        default:
            TVK_ASSERT(!"NAS IE format");
        }
        half_pending = first_half;
    }
    return 0;
}

// Hands the octets of @p b to the caller, or frees them after a failure.
static int
dbuf_finish(uint8_t **out, DBuf *b, int r)
{
    if (r || b->error) {
        dbuf_free(b);
        *out = nullptr;
        return -1;
    }
    *out = b->buf;
    return b->len;
}

int
nas_msg_encode(uint8_t **out, const NasMsg *msg)
{
    const NasMsgDesc *d = static_cast<const NasMsgDesc *>(msg->desc);
    DBuf b;
    *out = nullptr;
    if (dbuf_init(&b, 512))
        return -1;
    switch (d->pd) {
    case 0x2E:
        dbuf_put_u8(&b, 0x2E);
        dbuf_put_u8(&b, msg->hdr[0]);
        dbuf_put_u8(&b, msg->hdr[1]);
        break;
    case 0x7E:
        dbuf_put_u8(&b, 0x7E);
        dbuf_put_u8(&b, 0x00);
        break;
    case 0x07:
    case 0x0F:
        dbuf_put_u8(&b, d->pd);
        break;
    case 0x02:
        dbuf_put_u8(&b, (uint32_t)(msg->hdr[0] << 4 | 0x02) & 0xFF);
        dbuf_put_u8(&b, msg->hdr[1]);
        break;
    default:
        TVK_ASSERT(!"NAS protocol discriminator");
    }
    dbuf_put_u8(&b, d->type);
    return dbuf_finish(out, &b, nas_encode_ie_list(d->ies, msg, &b));
}

int
nas_ue_policy_msg_encode(uint8_t **out, const NasMsg *msg)
{
    const NasUePolicyMsgDesc *d = static_cast<const NasUePolicyMsgDesc *>(msg->desc);
    DBuf b;
    *out = nullptr;
    if (dbuf_init(&b, 512))
        return -1;
    dbuf_put_u8(&b, msg->hdr[0]);
    dbuf_put_u8(&b, d->type);
    return dbuf_finish(out, &b, nas_encode_ie_list(d->ies, msg, &b));
}
