// Session-management value encoders: GUTI, APN, PCO parsing, APN-AMBR,
// extended EPS QoS, session AMBR, mapped EPS bearer contexts.
#include "nas/nas_sm_enc.h"

#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "nas/nas_sm.h"
#include "nas/nas_tft.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

static const int64_t RATE_10G = 10000000000LL;
static const int64_t RATE_65280M = 65280000000LL;

int
nas_eps_guti_value(ASN1OctetString *out, const NasEpsMobileId *g)
{
    uint8_t *v = static_cast<uint8_t *>(asn1_malloc(11));
    if (!v)
        return -1;
    v[0] = 0xF6;
    nas_plmn_from_digits(v + 1, g->u.plmn);
    v[4] = (uint8_t)(g->mme_group_id >> 8);
    v[5] = (uint8_t)g->mme_group_id;
    v[6] = g->mme_code;
    for (int i = 0; i < 4; i++)
        v[7 + i] = (uint8_t)(g->m_tmsi >> (24 - 8 * i));
    out->buf = v;
    out->len = 11;
    return 11;
}

int
nas_put_apn(ASN1OctetString *out, const char *ni, const char *oi)
{
    out->buf = nullptr;
    out->len = 0;
    const size_t room = strlen(ni) + (oi ? strlen(oi) + 1 : 0) + 2;
    uint8_t *v = static_cast<uint8_t *>(asn1_malloc(room));
    if (!v)
        return -1;
    int n = lte_encode_dns_name(v, ni);
    if (n >= 0 && oi && *oi) {
        int m = lte_encode_dns_name(v + n, oi);
        n = m < 0 ? -1 : n + m;
    }
    // an access point name holds at most 100 octets
    if (n < 0 || n > 100) {
        asn1_free(v);
        return -1;
    }
    out->buf = v;
    out->len = (uint64_t)n;
    return n;
}

char *
nas_apn_to_text(const uint8_t *v, int len)
{
    return len < 0 ? nullptr : lte_decode_dns_name(v, (size_t)len);
}

void
nas_pco_info_clear(NasPcoInfo *info)
{
    if (info->auth) {
        memset(info->auth, 0, sizeof(*info->auth));
        tvk_free(info->auth);
        info->auth = nullptr;
    }
}

// PAP Authenticate-Request (RFC 1334 2.2.1): code 1, identifier, length,
// peer-id length and peer-id, password length and password.
static int
pco_pap(NasPcoAuth *a, const uint8_t *c, int l)
{
    if (l <= 5 || c[0] != 1)
        return -1;
    const int plen = c[2] << 8 | c[3];
    if (plen > l || plen < 5)
        return -1;
    const int idl = c[4];
    if (5 + idl + 1 > plen)
        return -1;
    const int pwl = c[5 + idl];
    if (6 + idl + pwl > plen)
        return -1;
    memcpy(a->name, c + 5, (size_t)idl);
    a->name[idl] = '\0';
    memcpy(a->secret, c + 6 + idl, (size_t)pwl);
    a->secret[255] = (uint8_t)pwl;
    return 0;
}

// CHAP Challenge or Response (RFC 1994 4.1): code, identifier, length,
// value size, value, name.
static int
pco_chap(NasPcoAuth *a, const uint8_t *c, int l)
{
    if (l <= 5 || (c[0] != 1 && c[0] != 2))
        return -1;
    const int plen = c[2] << 8 | c[3];
    if (plen > l || plen < 5)
        return -1;
    const int vs = c[4];
    if (5 + vs > plen)
        return -1;
    if (c[0] == 1) {
        memcpy(a->secret, c + 5, (size_t)(vs > 255 ? 255 : vs));
        a->secret[255] = (uint8_t)vs;
    } else {
        if (vs != 16)
            return -1;
        memcpy(a->chap_response, c + 5, 16);
    }
    a->chap_id = c[1];
    const int nl = plen - 5 - vs;
    memcpy(a->name, c + 5 + vs, (size_t)(nl > 255 ? 255 : nl));
    a->name[nl > 255 ? 255 : nl] = '\0';
    return 0;
}

int
nas_pco_parse(NasPcoInfo *info, const uint8_t *p, int len)
{
    if (len <= 0 || len == 2 || len == 3)
        return -1;
    NasPcoInfo n = {};
    int pos = 1;
    while (pos < len) {
        if (pos + 3 > len)
            goto fail;
        const int id = p[pos] << 8 | p[pos + 1];
        if (id == 0x0041) {
            if (pos + 4 > len)
                goto fail;
            const int l2 = p[pos + 2] << 8 | p[pos + 3];
            pos += 4;
            if (pos + l2 > len)
                goto fail;
            pos += l2;
            continue;
        }
        const int l = p[pos + 2];
        pos += 3;
        if (pos + l > len)
            goto fail;
        const uint8_t *c = p + pos;
        pos += l;
        switch (id) {
        case 0x8021: n.ipcp = 1; break;
        case 0x000D: n.dns_v4 = 1; break;
        case 0x0003: n.dns_v6 = 1; break;
        case 0x000C: n.pcscf_v4 = 1; break;
        case 0x0001: n.pcscf_v6 = 1; break;
        case 0x0010: n.ipv4_mtu = 1; break;
        case 0x0002: n.im_cn_flag = 1; break;
        case 0x0016: n.apn_rate_control = 1; break;
        case 0x0019: n.add_apn_rate_control = 1; break;
        case 0x0015: n.non_ip_mtu = 1; break;
        case 0x000E: n.msisdn = 1; break;
        case 0x0011: n.local_addr_tft = 1; break;
        case 0x0020: n.ethernet_mtu = 1; break;
        case 0x001A:
            if (l == 1)
                n.pdu_session_id = c[0];
            break;
        case 0x0021: n.unstructured_mtu = 1; break;
        case 0x0023: n.qos_rules_2oct = 1; break;
        case 0x0024: n.qos_flow_desc_2oct = 1; break;
        case 0x004A: n.c004a = 1; break;
        case 0xC023:
        case 0xC223: {
            if (id == 0xC023 ? n.auth_kind != 0 : n.auth_kind == 1)
                goto fail;
            if (!n.auth) {
                n.auth = tvk_new<NasPcoAuth>();
                if (!n.auth)
                    goto fail;
            }
            if ((id == 0xC023 ? pco_pap : pco_chap)(n.auth, c, l)) {
                // an unusable credential container is dropped, the rest read
                nas_pco_info_clear(&n);
                n.auth_kind = 0;
            } else {
                n.auth_kind = id == 0xC023 ? 1 : 2;
            }
            break;
        }
        default:
            if (id >= 0xFF00)
                n.operator_bitmap[(id - 0xFF00) >> 3] |= (uint8_t)(1u << ((id - 0xFF00) & 7));
            break;
        }
    }
    if (n.auth_kind == 0)
        n.auth_kind = info->auth_kind;
    nas_pco_info_clear(info);
    *info = n;
    return 0;
fail:
    nas_pco_info_clear(&n);
    return -1;
}

static uint8_t
apn_ambr_ext2(int64_t r)
{
    if (r <= 256000000)
        return 0;
    if (r > 65280000000LL)
        return 254;
    return (uint8_t)((r - 256000000) / 256000000);
}

void
nas_put_apn_ambr(DBuf *b, int64_t dl, int64_t ul)
{
    dbuf_put_u8(b, nas_eps_bitrate_encode(dl));
    dbuf_put_u8(b, nas_eps_bitrate_encode(ul));
    if (dl > 8640000 || ul > 8640000) {
        dbuf_put_u8(b, nas_eps_bitrate_ext_encode(dl));
        dbuf_put_u8(b, nas_eps_bitrate_ext_encode(ul));
    }
    if (dl > 256000000 || ul > 256000000) {
        dbuf_put_u8(b, apn_ambr_ext2(dl));
        dbuf_put_u8(b, apn_ambr_ext2(ul));
    }
}

static void
put_unit_rate(DBuf *b, int64_t rate, int64_t unit)
{
    dbuf_put_u16(b, unit > 0 ? (uint32_t)(rate / unit) & 0xFFFF : 0);
}

void
nas_ext_apn_ambr_encode(DBuf *b, int64_t dl, int64_t ul)
{
    for (int64_t r : {dl, ul})
        put_unit_rate(b, r, nas_qos_bitrate_unit_pick(b, r, 1, nullptr));
}

int
nas_ext_apn_ambr_decode(int64_t *dl, int64_t *ul, const uint8_t *v, int len)
{
    if (len < 6)
        return -1;
    int64_t *out[2] = {dl, ul};
    for (int i = 0; i < 2; i++) {
        const int64_t r = nas_ambr_unit_value(v[3 * i], 1) * (v[3 * i + 1] << 8 | v[3 * i + 2]);
        if (r > RATE_65280M)
            *out[i] = r;
    }
    return 0;
}

void
nas_ext_eps_qos_encode(DBuf *b, const NasQosParams *q)
{
    const int64_t pairs[2][2] = {{q->mbr_ul, q->mbr_dl}, {q->gbr_ul, q->gbr_dl}};
    for (const auto &pr : pairs) {
        const int64_t ul = pr[0], dl = pr[1];
        if (ul <= RATE_10G && dl <= RATE_10G) {
            const uint8_t z[5] = {};
            dbuf_put_bytes(b, z, 5);
            continue;
        }
        const int64_t chosen = ul > RATE_10G && dl > RATE_10G ? (ul < dl ? ul : dl)
                                                              : (ul > RATE_10G ? ul : dl);
        const int64_t unit = nas_qos_bitrate_unit_pick(b, chosen, 0, nullptr);
        put_unit_rate(b, ul > RATE_10G ? ul : 0, unit);
        put_unit_rate(b, dl > RATE_10G ? dl : 0, unit);
    }
}

void
nas_ext_eps_qos_decode(NasQosParams *q, const uint8_t *v)
{
    int64_t *dst[2][2] = {{&q->mbr_ul, &q->mbr_dl}, {&q->gbr_ul, &q->gbr_dl}};
    for (int i = 0; i < 2; i++) {
        const uint8_t *p = v + 5 * i;
        if (p[0] == 0)
            continue;
        const int64_t unit = nas_ambr_unit_value(p[0], 0);
        for (int k = 0; k < 2; k++) {
            const int64_t r = unit * (p[1 + 2 * k] << 8 | p[2 + 2 * k]);
            if (r > RATE_10G)
                *dst[i][k] = r;
        }
    }
}

void
nas_session_ambr_encode(DBuf *b, int64_t dl, int64_t ul)
{
    for (int64_t r : {dl, ul})
        put_unit_rate(b, r, nas_session_ambr_unit_pick(b, r, nullptr));
}

int
nas_session_ambr_decode(int64_t *dl, int64_t *ul, const uint8_t *v, int len)
{
    if (len < 6)
        return -1;
    *dl = nas_ambr_unit_value_ext(v[0]) * (v[1] << 8 | v[2]);
    *ul = nas_ambr_unit_value_ext(v[3]) * (v[4] << 8 | v[5]);
    return 0;
}

// Parameter identifier, a length octet to fill in, the contents by @p put.
template <class F>
static void
put_param(DBuf *b, int id, F put)
{
    dbuf_put_u8(b, (uint32_t)id);
    const int at = dbuf_reserve(b, 1);
    put();
    if (at >= 0 && !b->error)
        b->buf[at] = (uint8_t)(b->len - at - 1);
}

int
nas_build_mapped_eps_bearer_context(DBuf *b, const NasMappedEpsBearerCtx *c)
{
    const int32_t entry = b->len;
    if (c->op != 1 && c->op != 2 && c->op != 3)
        return -1;
    dbuf_put_u8(b, (uint32_t)c->ebi << 4);
    const int len_at = dbuf_reserve(b, 2);
    if (c->op == 2) {
        dbuf_put_u8(b, 0x80);
    } else {
        const int count_at = dbuf_reserve(b, 1);
        int n = 0;
        if (c->sel & 1) {
            put_param(b, 0x01, [&] { nas_eps_qos_encode(b, &c->qos); });
            n++;
            const NasQosParams &q = c->qos;
            if (q.gbr_present && (q.mbr_ul > RATE_10G || q.mbr_dl > RATE_10G ||
                                  q.gbr_ul > RATE_10G || q.gbr_dl > RATE_10G)) {
                put_param(b, 0x02, [&] { nas_ext_eps_qos_encode(b, &q); });
                n++;
            }
        }
        if (c->sel & 2) {
            dbuf_put_u8(b, 0x03);
            const int at = dbuf_reserve(b, 1);
            int ok;
            if (c->op == 1)
                ok = c->packet_filters && nas_tft_build(b, c->packet_filters);
            else
                ok = c->old_packet_filters && c->packet_filters &&
                     nas_tft_build_delta(b, c->old_packet_filters, c->packet_filters, nullptr,
                                         nullptr, 0, 0);
            if (!ok || at < 0) {
                b->len = entry;
                b->error = 0;
                return -1;
            }
            if (b->len == at + 1) {
                b->len -= 2; // nothing changes: no TFT parameter
            } else {
                b->buf[at] = (uint8_t)(b->len - at - 1);
                n++;
            }
        }
        if (c->sel & 4) {
            put_param(b, 0x04, [&] { nas_put_apn_ambr(b, c->apn_ambr_dl, c->apn_ambr_ul); });
            n++;
            if (c->apn_ambr_dl > RATE_65280M || c->apn_ambr_ul > RATE_65280M) {
                put_param(b, 0x05, [&] { nas_ext_apn_ambr_encode(b, c->apn_ambr_dl, c->apn_ambr_ul); });
                n++;
            }
        }
        if (count_at >= 0 && !b->error)
            b->buf[count_at] = (uint8_t)(c->op << 6 | 0x10 | n);
    }
    if (len_at < 0 || b->error) {
        b->len = entry;
        b->error = 0;
        return -1;
    }
    const int n = b->len - len_at - 2;
    b->buf[len_at] = (uint8_t)(n >> 8);
    b->buf[len_at + 1] = (uint8_t)n;
    return n;
}
