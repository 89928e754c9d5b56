// The 5GS mobile identity with the SUCI and its ECIES concealment.
#include "nas/nas_5gs_id.h"

#include "common/json.h"
#include "common/json_field.h"
#include "common/lte_util.h"
#include "l2/crypto_ecies.h"
#include "l2/crypto_kdf.h"
#include "nas/nas_encode.h"
#include "nas/nas_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char HEX_UPPER[] = "0123456789ABCDEF";

int
nas_5gs_mobile_id_max_len(int nai)
{
    return nai ? 338 : 54;
}

int
nas_suci_scheme_output_max_len(int nai)
{
    return nai ? 268 : 46;
}

static int
put_text(DBuf *b, const char *s)
{
    return dbuf_put_bytes(b, reinterpret_cast<const uint8_t *>(s), strlen(s));
}

// Routing indicator digits as text: 1 to 4 by where the 0xF fillers start.
static void
routing_indicator_text(char out[5], const uint8_t ri[2])
{
    int n;
    if ((ri[0] & 0xF0) == 0xF0)
        n = 1;
    else if (ri[1] == 0xFF)
        n = 2;
    else if ((ri[1] & 0x0F) == 0x0F || (ri[1] & 0xF0) == 0xF0)
        n = 3;
    else
        n = 4;
    int d[4] = {ri[0] & 0xF, ri[0] >> 4, ri[1] & 0xF, ri[1] >> 4};
    for (int i = 0; i < n; i++)
        out[i] = HEX_UPPER[d[i]];
    out[n] = '\0';
}

static void
encode_suci(DBuf *b, const Nas5gsSuci *s)
{
    dbuf_put_u8(b, s->supi_format << 4 | NAS_5GS_ID_SUCI);
    if (s->supi_format == NAS_SUPI_FORMAT_IMSI) {
        uint8_t plmn[3];
        nas_plmn_from_digits(plmn, s->plmn);
        dbuf_put_bytes(b, plmn, 3);
        dbuf_put_bytes(b, s->routing_indicator, 2);
        dbuf_put_u8(b, s->scheme_id);
        dbuf_put_u8(b, s->hn_key_id);
        if (s->scheme_output.len)
            dbuf_put_bytes(b, s->scheme_output.buf, s->scheme_output.len);
        return;
    }
    if (s->supi_format != NAS_SUPI_FORMAT_NAI)
        abort();
    char text[64], ri[5];
    routing_indicator_text(ri, s->routing_indicator);
    snprintf(text, sizeof(text), "type1.rid%s.schid%u", ri, s->scheme_id % 10);
    put_text(b, text);
    if (s->scheme_id != NAS_SUCI_SCHEME_NULL) {
        snprintf(text, sizeof(text), ".hnkey%u.", s->hn_key_id);
        put_text(b, text);
    } else if (s->scheme_output.len >= 6 && !memcmp(s->scheme_output.buf, "userid", 6)) {
        // A decoded null-scheme output already carries its "userid" prefix.
        put_text(b, ".");
    } else {
        put_text(b, ".userid");
    }
    if (s->scheme_output.len)
        dbuf_put_bytes(b, s->scheme_output.buf, s->scheme_output.len);
    put_text(b, "@");
    if (s->realm)
        put_text(b, s->realm);
}

int
nas_5gs_mobile_id_encode(ASN1OctetString *out, const Nas5gsMobileId *id)
{
    out->buf = nullptr;
    out->len = 0;
    if (id->type > NAS_5GS_ID_IMEISV)
        abort();
    int nai = id->type == NAS_5GS_ID_SUCI && id->u.suci.supi_format == NAS_SUPI_FORMAT_NAI;
    DBuf b;
    if (dbuf_init(&b, (size_t)nas_5gs_mobile_id_max_len(nai)))
        return -1;
    switch (id->type) {
    case NAS_5GS_ID_NONE:
        dbuf_put_u8(&b, 0);
        break;
    case NAS_5GS_ID_SUCI:
        encode_suci(&b, &id->u.suci);
        break;
    case NAS_5GS_ID_GUTI: {
        const Nas5gsGuti *g = &id->u.guti;
        uint8_t plmn[3];
        nas_plmn_from_digits(plmn, g->plmn);
        dbuf_put_u8(&b, 0xF2);
        dbuf_put_bytes(&b, plmn, 3);
        dbuf_put_u8(&b, g->amf_region_id);
        dbuf_put_u16(&b, (uint32_t)(g->amf_set_id & 0x3FF) << 6 | (g->amf_pointer & 0x3F));
        dbuf_put_u32(&b, g->tmsi);
        break;
    }
    case NAS_5GS_ID_IMEI:
    case NAS_5GS_ID_IMEISV:
        if (nas_append_bcd(&b, id->u.digits, -1, (int)id->type))
            b.error = 1;
        break;
    case NAS_5GS_ID_S_TMSI:
        dbuf_put_u8(&b, 0xF4);
        dbuf_put_u16(&b, (uint32_t)(id->u.s_tmsi >> 32) & 0xFFFF);
        dbuf_put_u32(&b, (uint32_t)id->u.s_tmsi);
        break;
    }
    if (b.error) {
        dbuf_free(&b);
        return -1;
    }
    out->buf = b.buf;
    out->len = (uint64_t)b.len;
    return b.len;
}

void
nas_5gs_mobile_id_clear_suci(Nas5gsMobileId *id)
{
    if (id->type != NAS_5GS_ID_SUCI)
        return;
    asn1_free(id->u.suci.scheme_output.buf);
    id->u.suci.scheme_output.buf = nullptr;
    id->u.suci.scheme_output.len = 0;
    if (id->u.suci.supi_format == NAS_SUPI_FORMAT_NAI) {
        asn1_free(id->u.suci.realm);
        id->u.suci.realm = nullptr;
    }
}

void
nas_5gs_mobile_id_free(Nas5gsMobileId *id)
{
    nas_5gs_mobile_id_clear_suci(id);
}

static char *
dup_text(const char *s, size_t n)
{
    char *p = static_cast<char *>(asn1_malloc(n + 1));
    if (p) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

int
nas_5gs_mobile_id_copy_suci(Nas5gsMobileId *dst, const Nas5gsMobileId *src)
{
    nas_5gs_mobile_id_clear_suci(dst);
    *dst = *src;
    if (src->type != NAS_5GS_ID_SUCI)
        return 0;
    Nas5gsSuci *d = &dst->u.suci;
    const Nas5gsSuci *s = &src->u.suci;
    d->scheme_output.buf = nullptr;
    d->scheme_output.len = 0;
    if (s->supi_format == NAS_SUPI_FORMAT_NAI)
        d->realm = nullptr;
    if (s->scheme_output.len) {
        d->scheme_output.buf = static_cast<uint8_t *>(asn1_malloc(s->scheme_output.len));
        if (!d->scheme_output.buf)
            return -1;
        memcpy(d->scheme_output.buf, s->scheme_output.buf, s->scheme_output.len);
        d->scheme_output.len = s->scheme_output.len;
    }
    if (s->supi_format == NAS_SUPI_FORMAT_NAI && s->realm) {
        d->realm = dup_text(s->realm, strlen(s->realm));
        if (!d->realm) {
            nas_5gs_mobile_id_clear_suci(dst);
            return -1;
        }
    }
    return 0;
}

static int
set_output(Nas5gsSuci *s, const uint8_t *p, size_t n)
{
    s->scheme_output.buf = static_cast<uint8_t *>(asn1_malloc(n ? n : 1));
    if (!s->scheme_output.buf)
        return -1;
    if (n)
        memcpy(s->scheme_output.buf, p, n);
    s->scheme_output.len = n;
    return 0;
}

static int
decode_suci_imsi(Nas5gsSuci *s, const uint8_t *v, int len)
{
    if (len <= 8)
        return -1;
    if (nas_plmn_to_digits_checked(s->plmn, v + 1))
        return -1;
    s->routing_indicator[0] = v[4];
    s->routing_indicator[1] = v[5];
    s->scheme_id = v[6] & 0xF;
    s->hn_key_id = v[7];
    int n = len - 8;
    const uint8_t *out = v + 8;
    switch (s->scheme_id) {
    case NAS_SUCI_SCHEME_NULL:
        if (n > 5)
            return -1;
        for (int i = 0; i < n; i++) {
            int lo = out[i] & 0xF, hi = out[i] >> 4;
            if (lo > 9 || (hi > 9 && !(hi == 0xF && i == n - 1)))
                return -1;
        }
        break;
    case NAS_SUCI_SCHEME_PROFILE_A:
        if (n < 41 || n > 45)
            return -1;
        break;
    case NAS_SUCI_SCHEME_PROFILE_B:
        if (n < 42 || n > 46)
            return -1;
        break;
    default:
        return -1;
    }
    return set_output(s, out, (size_t)n);
}

// Reads up to @p max characters before the next ".", at *@p p; advances
// past the ".". @return the field length, or -1
static int
nai_field(const char *t, size_t len, size_t *p, size_t max, const char **field)
{
    size_t start = *p;
    size_t i = start;
    while (i < len && t[i] != '.' && i - start <= max)
        i++;
    if (i >= len || t[i] != '.' || i - start > max)
        return -1;
    *field = t + start;
    *p = i + 1;
    return (int)(i - start);
}

static int
nai_expect(const char *t, size_t len, size_t *p, const char *word)
{
    size_t n = strlen(word);
    if (len - *p < n || memcmp(t + *p, word, n))
        return -1;
    *p += n;
    return 0;
}

static int
small_decimal(const char *s, int n, int *out)
{
    if (n <= 0)
        return -1;
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return 0;
}

static int
decode_suci_nai(Nas5gsSuci *s, const uint8_t *v, int vlen)
{
    const char *t = reinterpret_cast<const char *>(v);
    size_t len = (size_t)vlen, p = 0;
    const char *f;
    int n;
    if (nai_expect(t, len, &p, "type1.rid"))
        return -1;
    if ((n = nai_field(t, len, &p, 4, &f)) <= 0)
        return -1;
    char digits[5];
    memcpy(digits, f, (size_t)n);
    digits[n] = '\0';
    uint8_t ri[2] = {0xFF, 0xFF};
    uint8_t *rp = ri;
    int octets = lte_digits_to_bcd(digits, &rp);
    if (octets < 0)
        return -1;
    s->routing_indicator[0] = ri[0];
    s->routing_indicator[1] = octets == 1 ? 0xFF : ri[1];
    int scheme, key = 0;
    if (nai_expect(t, len, &p, "schid") || (n = nai_field(t, len, &p, 1, &f)) != 1 ||
        small_decimal(f, n, &scheme) || scheme > 2)
        return -1;
    s->scheme_id = (uint32_t)scheme;
    if (scheme != 0) {
        if (nai_expect(t, len, &p, "hnkey") || (n = nai_field(t, len, &p, 3, &f)) <= 0 ||
            small_decimal(f, n, &key) || key > 255)
            return -1;
    }
    s->hn_key_id = (uint8_t)key;
    const char *at = static_cast<const char *>(memchr(t + p, '@', len - p));
    if (!at)
        return -1;
    size_t out_len = (size_t)(at - (t + p));
    if (set_output(s, v + p, out_len))
        return -1;
    size_t realm_len = len - (size_t)(at - t) - 1;
    s->realm = dup_text(at + 1, realm_len);
    return s->realm ? 0 : -1;
}

int
nas_5gs_mobile_id_decode(Nas5gsMobileId *id, const uint8_t *v, int len)
{
    memset(id, 0, sizeof(*id));
    if (len <= 0)
        return -1;
    id->type = v[0] & 7;
    int ret = -1;
    switch (id->type) {
    case NAS_5GS_ID_NONE:
        ret = 0;
        break;
    case NAS_5GS_ID_SUCI:
        id->u.suci.supi_format = v[0] >> 4;
        if (id->u.suci.supi_format == NAS_SUPI_FORMAT_IMSI)
            ret = decode_suci_imsi(&id->u.suci, v, len);
        else if (id->u.suci.supi_format == NAS_SUPI_FORMAT_NAI)
            ret = decode_suci_nai(&id->u.suci, v + 1, len - 1);
        break;
    case NAS_5GS_ID_GUTI:
        if (len != 11 || nas_plmn_to_digits_checked(id->u.guti.plmn, v + 1))
            break;
        id->u.guti.amf_region_id = v[4];
        id->u.guti.amf_set_id = (uint16_t)((v[5] << 8 | v[6]) >> 6);
        id->u.guti.amf_pointer = v[6] & 0x3F;
        id->u.guti.tmsi = (uint32_t)v[7] << 24 | (uint32_t)v[8] << 16 | (uint32_t)v[9] << 8 | v[10];
        ret = 0;
        break;
    case NAS_5GS_ID_IMEI:
    case NAS_5GS_ID_IMEISV:
        ret = nas_identity_digits_strict(id->u.digits, id->type == NAS_5GS_ID_IMEI ? 15 : 16, v,
                                         len) < 0
                      ? -1
                      : 0;
        break;
    case NAS_5GS_ID_S_TMSI:
        if (len != 7)
            break;
        for (int i = 1; i < 7; i++)
            id->u.s_tmsi = id->u.s_tmsi << 8 | v[i];
        ret = 0;
        break;
    default:
        break;
    }
    if (ret) {
        nas_5gs_mobile_id_clear_suci(id);
        memset(id, 0, sizeof(*id));
        id->type = v[0] & 7;
    }
    return ret;
}

static uint8_t *
put_hex(uint8_t *o, const uint8_t *d, int n)
{
    for (int i = 0; i < n; i++) {
        *o++ = (uint8_t)HEX_UPPER[d[i] >> 4];
        *o++ = (uint8_t)HEX_UPPER[d[i] & 0xF];
    }
    return o;
}

int
nas_suci_scheme_output(const uint8_t *pub, int pub_len, const uint8_t *cipher, int cipher_len,
                       const uint8_t mac_tag[8], uint8_t *out, int nai, int ecies)
{
    uint8_t *o = out;
    if (!nai) {
        memcpy(o, pub, (size_t)pub_len);
        o += pub_len;
        memcpy(o, cipher, (size_t)cipher_len);
        o += cipher_len;
        memcpy(o, mac_tag, 8);
        return pub_len + cipher_len + 8;
    }
    if (ecies) {
        memcpy(o, "ecckey", 6);
        o = put_hex(o + 6, pub, pub_len);
        memcpy(o, ".cip", 4);
        o = put_hex(o + 4, cipher, cipher_len);
        memcpy(o, ".mac", 4);
        o = put_hex(o + 4, mac_tag, 8);
        return (int)(o - out);
    }
    memcpy(o, "userid", 6);
    memcpy(o + 6, cipher, (size_t)cipher_len);
    return cipher_len + 6;
}

int
nas_suci_ecies(int conceal, int profile, const uint8_t priv[32], uint8_t *own_pub,
               const uint8_t *peer_pub, const uint8_t *in, int len, uint8_t mac_tag[8],
               uint8_t *out)
{
    uint8_t secret[32], pub[33], keys[64], tag[32];
    int pub_len, ret = -1;
    if (profile == 1) {
        pub_len = 32;
        if (x25519_keys(priv, pub, peer_pub, secret))
            goto done;
    } else if (profile == 2) {
        pub_len = 33;
        if (generate_secp256r1_ec_keys(priv, pub, peer_pub, secret))
            goto done;
    } else {
        return -1;
    }
    if (own_pub)
        memcpy(own_pub, pub, (size_t)pub_len);
    // The shared information is the ephemeral public key: ours when
    // concealing, the UE's when de-concealing.
    if (ansi_x963_kdf(secret, 32, conceal ? pub : peer_pub, (size_t)pub_len, keys, sizeof(keys)))
        goto done;
    if (aes128_ctr(keys, keys + 16, in, (size_t)len, out))
        goto done;
    hmac_sha256(tag, keys + 32, 32, conceal ? out : in, len);
    memcpy(mac_tag, tag, 8);
    ret = 0;
done:
    explicit_bzero(secret, sizeof(secret));
    explicit_bzero(keys, sizeof(keys));
    explicit_bzero(tag, sizeof(tag));
    return ret;
}

int
nas_nai_split(const char *nai, char **user, char **realm)
{
    const char *at = strchr(nai, '@');
    if (!at)
        return -1;
    if (user) {
        *user = dup_text(nai, (size_t)(at - nai));
        if (!*user)
            return -1;
    }
    if (realm) {
        *realm = dup_text(at + 1, strlen(at + 1));
        if (!*realm) {
            if (user) {
                asn1_free(*user);
                *user = nullptr;
            }
            return -1;
        }
    }
    return 0;
}

void
nas_amf_id_pack(uint8_t region, uint16_t set, uint8_t pointer, uint16_t *out16, uint8_t *out8)
{
    *out16 = (uint16_t)(region << 8 | (set >> 2));
    *out8 = (uint8_t)(set << 6 | (pointer & 0x3F));
}

void
nas_amf_id_unpack(uint16_t in16, uint8_t in8, uint8_t *region, uint16_t *set, uint8_t *pointer)
{
    *region = (uint8_t)(in16 >> 8);
    *set = (uint16_t)(((in16 << 2) & 0x3FC) | ((in8 >> 6) & 3));
    *pointer = in8 & 0x3F;
}

int
json_parse_routing_indicator(const JSONValue *obj, uint8_t out[2])
{
    const char *s = json_get_string_opt(obj, "routing_indicator", nullptr);
    if (!s || !*s)
        return 0;
    if (strlen(s) > 4) {
        json_error_print(obj, "Invalid routing indicator length");
        return -1;
    }
    uint8_t ri[2] = {0xFF, 0xFF};
    uint8_t *p = ri;
    int n = lte_digits_to_bcd(s, &p);
    if (n < 0) {
        json_error_print(obj, "Invalid routing indicator");
        return -1;
    }
    if (n == 1)
        ri[1] = 0xFF;
    out[0] = ri[0];
    out[1] = ri[1];
    return 0;
}
