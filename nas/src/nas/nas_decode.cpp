// NAS message lookup and the IE decoder: plain NAS messages into decoded
// records, walking the message's IE list.
#include "libcutils/assert.h"
#include "nas/nas_msg.h"

#include <string.h>

const char *
nas_value_name(const NasValueName *t, int v)
{
    for (; t && t->name; t++)
        if (t->value == v)
            return t->name;
    return "?";
}

const NasMsgDesc *
nas_msg_find(int pd, int type, int dir)
{
    const bool g5 = pd == 0x2E || pd == 0x7E;
    const NasMsgDesc *t = g5 ? nas_5gs_msg_table : nas_eps_msg_table;
    const int n = g5 ? nas_5gs_msg_count : nas_eps_msg_count;
    for (int i = 0; i < n; i++) {
        if (t[i].pd == pd && t[i].type == type && (t[i].dir == NAS_DIR_BOTH || t[i].dir == dir))
            return &t[i];
    }
    return nullptr;
}

static void
free_ies(const NasIeDesc *ies, NasMsg *msg)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(msg);
    for (const NasIeDesc *ie = ies; ie && ie->iei != -1; ie++) {
        switch (ie->format) {
        case NAS_IE_FORMAT_V:
            break;
        case NAS_IE_FORMAT_LV:
        case NAS_IE_FORMAT_LV_E: {
            ASN1OctetString *s = reinterpret_cast<ASN1OctetString *>(base + ie->value_off);
            asn1_free(s->buf);
            s->buf = nullptr;
            s->len = 0;
            break;
        }
        default:
            TVK_ASSERT(!"NAS IE format");
        }
    }
}

void
nas_msg_free(NasMsg *msg)
{
    if (!msg)
        return;
    const NasMsgDesc *d = static_cast<const NasMsgDesc *>(msg->desc);
    free_ies(d ? d->ies : nullptr, msg);
    asn1_free(msg);
}

void
nas_ue_policy_msg_free(NasMsg *msg)
{
    if (!msg)
        return;
    const NasUePolicyMsgDesc *d = static_cast<const NasUePolicyMsgDesc *>(msg->desc);
    free_ies(d ? d->ies : nullptr, msg);
    asn1_free(msg);
}

int
nas_peek_msg_type(int pd, const uint8_t *data, int len)
{
    switch (pd) {
    case 0x07:
    case 0x0F:
        return len >= 2 ? data[1] : -1;
    case 0x02:
    case 0x7E:
        return len >= 3 ? data[2] : -1;
    case 0x2E:
        return len >= 4 ? data[3] : -1;
    default:
        return -1;
    }
}

int
nas_decode_ie(NasMsg *msg, const uint8_t *data, int left, const NasIeDesc *ie, int half)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(msg);
    const int hdr = ie->optional ? 1 : 0; // the IEI octet
    const int bad = ie->optional ? NAS_IE_STOP : NAS_IE_FATAL;
    int used;
    switch (ie->format) {
    case NAS_IE_FORMAT_V: {
        uint8_t *v = base + ie->value_off;
        if (ie->len_min == 0) {
            if (left < 1)
                return NAS_IE_FATAL;
            if (ie->optional) {
                v[0] = data[0] & 0x0F;
                used = 1;
            } else if (half == 0) {
                v[0] = data[0] & 0x0F;
                used = 0;
            } else {
                v[0] = data[0] >> 4;
                used = 1;
            }
            break;
        }
        TVK_ASSERT(ie->len_min > 0 && ie->len_min <= NAS_IE_V_MAX);
        if (left < hdr + ie->len_min)
            return bad;
        memcpy(v, data + hdr, (size_t)ie->len_min);
        used = hdr + ie->len_min;
        break;
    }
    case NAS_IE_FORMAT_LV:
    case NAS_IE_FORMAT_LV_E: {
        const bool ext = ie->format == NAS_IE_FORMAT_LV_E;
        const int lhdr = hdr + (ext ? 2 : 1);
        int fatal_opt;
        if (ext)
            fatal_opt = ie->iei == 0x7E || ie->iei == 0x7F;
        else
            fatal_opt = (ie->iei & 0xF0) == 0;
        const int fail = ie->optional ? (fatal_opt ? NAS_IE_FATAL : NAS_IE_STOP) : NAS_IE_FATAL;
        if (left < lhdr)
            return fail;
        const int l = ext ? (data[hdr] << 8 | data[hdr + 1]) : data[hdr];
        if (l < ie->len_min || l > left - lhdr)
            return fail;
        int keep = l;
        if (ie->len_max > 0 && keep > ie->len_max)
            keep = ie->len_max;
        ASN1OctetString *s = reinterpret_cast<ASN1OctetString *>(base + ie->value_off);
        asn1_free(s->buf); // a repeated IE replaces the earlier value
        s->buf = nullptr;
        s->len = 0;
        if (keep > 0) {
            s->buf = static_cast<uint8_t *>(asn1_malloc((size_t)keep));
            if (!s->buf)
                return NAS_IE_FATAL;
            memcpy(s->buf, data + lhdr, (size_t)keep);
            s->len = (uint64_t)keep;
        }
        used = lhdr + l;
        break;
    }
    default:
        TVK_ASSERT(!"NAS IE format");
        return NAS_IE_FATAL;
    }
    if (ie->optional)
        base[ie->present_off] = 1;
    return used;
}

static bool
ie_matches(const NasIeDesc *ie, uint8_t octet)
{
    if (octet == (uint8_t)ie->iei)
        return true;
    return ie->format == NAS_IE_FORMAT_V && ie->len_min == 0 && (octet & 0xF0) == ie->iei;
}

int
nas_decode_ie_list(const NasIeDesc *ies, NasMsg *msg, const uint8_t *data, int len, int pos)
{
    if (!ies)
        return pos;
    const NasIeDesc *ie = ies;
    int half = 0;
    for (; ie->iei != -1 && !ie->optional; ie++) {
        int r = nas_decode_ie(msg, data + pos, len - pos, ie, half);
        if (r < 0)
            return -1;
        pos += r;
        half = r > 0 ? 0 : half + 1;
    }
    while (pos < len && ie->iei != -1) {
        const NasIeDesc *m = ie;
        while (m->iei != -1 && !ie_matches(m, data[pos]))
            m++;
        if (m->iei == -1)
            break; // unknown, out of order or repeated: the rest stays undecoded
        int r = nas_decode_ie(msg, data + pos, len - pos, m, 0);
        if (r == NAS_IE_STOP)
            break;
        if (r < 0)
            return -1;
        pos += r;
        ie = m + 1;
    }
    return pos;
}

int
nas_parse_msg(NasMsg **out, const uint8_t *data, int len, int dir)
{
    *out = nullptr;
    if (len <= 0)
        return NAS_PARSE_SHORT;
    int pd, type, start;
    if ((data[0] & 0x0F) == 0x0E) {
        pd = data[0];
        if (pd == 0x2E) {
            if (len <= 3)
                return NAS_PARSE_SHORT;
            type = data[3];
            start = 4;
        } else if (pd == 0x7E) {
            if (len <= 2 || (data[1] & 0x0F) != 0)
                return NAS_PARSE_SHORT;
            type = data[2];
            start = 3;
        } else {
            return NAS_PARSE_BAD_PD;
        }
    } else {
        pd = data[0] & 0x0F;
        if (pd == 0x0F) {
            if (len == 1)
                return NAS_PARSE_SHORT;
            type = data[1];
            start = 2;
        } else if (pd == 0x02) {
            if (len <= 2)
                return NAS_PARSE_SHORT;
            type = data[2];
            start = 3;
        } else if (pd == 0x07) {
            if (len == 1 || (data[0] >> 4) != 0)
                return NAS_PARSE_SHORT;
            type = data[1];
            start = 2;
        } else {
            return NAS_PARSE_BAD_PD;
        }
    }
    const NasMsgDesc *d = nas_msg_find(pd, type, dir);
    if (!d)
        return NAS_PARSE_UNKNOWN_MSG;
    NasMsg *m = static_cast<NasMsg *>(asn1_mallocz(d->size));
    if (!m)
        return NAS_PARSE_ERROR;
    m->desc = d;
    if (pd == 0x02) {
        m->hdr[0] = data[0] >> 4;
        m->hdr[1] = data[1];
    } else if (pd == 0x2E) {
        m->hdr[0] = data[1];
        m->hdr[1] = data[2];
    }
    int r = nas_decode_ie_list(d->ies, m, data, len, start);
    if (r < 0) {
        nas_msg_free(m);
        return r;
    }
    *out = m;
    return r;
}
