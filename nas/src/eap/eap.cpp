// EAP codec: the message and attribute tables, the decoder, the encoder and
// the message builders (RFC 3748, RFC 4187, RFC 5448, RFC 5216 framing), and
// EAP-5G (TS 24.502 9.3.2).
#include "eap_internal.h"

#include "common/asn1.h"
#include "l2/crypto_hash.h"
#include "libcutils/alloc.h"
#include "nas/nas_encode.h"
#include "nas/nas_msg.h"

#include <string.h>

namespace
{

// Both macros yield byte offsets into EapMsg, so one table-driven codec can reach its fields
// without a case per attribute. The flag offset is signed to let -1 mean that an attribute has no
// presence flag.
#define ATTR_FIELD(f) (uint32_t) offsetof(EapMsg, f)
#define ATTR_FLAG(f)  (int32_t) offsetof(EapMsg, f)

const EapAttrDesc at_rand = {EAP_AT_RAND, "AT_RAND", 5, 2, 16, 0, 0, ATTR_FIELD(rand), -1};
const EapAttrDesc at_autn = {EAP_AT_AUTN, "AT_AUTN", 5, 2, 16, 0, 0, ATTR_FIELD(autn), -1};
// The actual length of RES goes on the wire in bits, so 8 octets are sent as 64. The 1 after
// value_len selects that conversion in both the encoder and the decoder.
const EapAttrDesc at_res = {EAP_AT_RES, "AT_RES", 0, 0, -1, 1, 0, ATTR_FIELD(res), -1};
const EapAttrDesc at_auts = {EAP_AT_AUTS, "AT_AUTS", 4, 0, 14, 0, 0, ATTR_FIELD(auts), -1};
// This attribute carries no value: type, length and two reserved octets fill its single unit. With
// value_len and u16 both 0, value_off is not used, and the presence flag is all that is stored or
// tested.
const EapAttrDesc at_permanent_id_req = {EAP_AT_PERMANENT_ID_REQ,
                                         "AT_PERMANENT_ID_REQ",
                                         1,
                                         2,
                                         0,
                                         0,
                                         0,
                                         0,
                                         ATTR_FLAG(permanent_id_req_present)};
const EapAttrDesc at_mac = {EAP_AT_MAC, "AT_MAC", 5, 2, 16, 0, 0, ATTR_FIELD(mac), -1};
const EapAttrDesc at_notification = {
        EAP_AT_NOTIFICATION, "AT_NOTIFICATION", 1, 0, 2, 0, 1, ATTR_FIELD(notification), -1};
const EapAttrDesc at_any_id_req = {
        EAP_AT_ANY_ID_REQ, "AT_ANY_ID_REQ", 1, 2, 0, 0, 0, 0, ATTR_FLAG(any_id_req_present)};
const EapAttrDesc at_identity = {EAP_AT_IDENTITY,
                                 "AT_IDENTITY",
                                 0,
                                 0,
                                 -1,
                                 0,
                                 0,
                                 ATTR_FIELD(identity),
                                 ATTR_FLAG(identity_present)};
const EapAttrDesc at_fullauth_id_req = {EAP_AT_FULLAUTH_ID_REQ,
                                        "AT_FULLAUTH_ID_REQ",
                                        1,
                                        2,
                                        0,
                                        0,
                                        0,
                                        0,
                                        ATTR_FLAG(fullauth_id_req_present)};
const EapAttrDesc at_client_error_code = {EAP_AT_CLIENT_ERROR_CODE,
                                          "AT_CLIENT_ERROR_CODE",
                                          1,
                                          0,
                                          2,
                                          0,
                                          1,
                                          ATTR_FIELD(client_error_code),
                                          -1};
const EapAttrDesc at_kdf_input = {
        EAP_AT_KDF_INPUT, "AT_KDF_INPUT", 0, 0, -1, 0, 0, ATTR_FIELD(kdf_input), -1};
const EapAttrDesc at_kdf = {
        EAP_AT_KDF, "AT_KDF", 1, 0, 2, 0, 1, ATTR_FIELD(kdf), ATTR_FLAG(kdf_present)};
const EapAttrDesc at_result_ind = {
        EAP_AT_RESULT_IND, "AT_RESULT_IND", 1, 2, 0, 0, 0, 0, ATTR_FLAG(result_ind_present)};

// Only eap_attr_find searches this array; the encoder and decoder walk the list of the message at
// hand. A new attribute needs an entry here to be found by type, and a place in a message list to
// be coded at all.
const EapAttrDesc *const all_attrs[] = {
        &at_rand,
        &at_autn,
        &at_res,
        &at_auts,
        &at_permanent_id_req,
        &at_mac,
        &at_notification,
        &at_any_id_req,
        &at_identity,
        &at_fullauth_id_req,
        &at_client_error_code,
        &at_kdf_input,
        &at_kdf,
        &at_result_ind,
};

// List order is the order on the wire when encoding, while the decoder takes the attributes in
// whatever order they arrive. This request has 8 header octets and three attributes of 20, so 68
// in all, with the MAC value at offset 52.
const EapAttrRef aka_challenge_req[] = {{&at_rand, 0}, {&at_autn, 0}, {&at_mac, 0}, {nullptr, 0}};
const EapAttrRef aka_challenge_rsp[] = {
        {&at_res, 0}, {&at_result_ind, 1}, {&at_mac, 0}, {nullptr, 0}};
// An AKA or AKA' message without attributes needs this empty list rather than a null pointer,
// because decode_attrs reads r->attr without testing r.
const EapAttrRef no_attrs[] = {{nullptr, 0}};
const EapAttrRef aka_sync_failure[] = {{&at_auts, 0}, {nullptr, 0}};
const EapAttrRef aka_client_error[] = {{&at_client_error_code, 0}, {nullptr, 0}};
const EapAttrRef akap_challenge_req[] = {{&at_rand, 0},      {&at_autn, 0},       {&at_kdf, 0},
                                         {&at_kdf_input, 0}, {&at_result_ind, 1}, {&at_mac, 0},
                                         {nullptr, 0}};
const EapAttrRef akap_sync_failure[] = {{&at_auts, 0}, {&at_kdf, 1}, {nullptr, 0}};
const EapAttrRef akap_notification_req[] = {{&at_notification, 0}, {&at_mac, 0}, {nullptr, 0}};
const EapAttrRef akap_notification_rsp[] = {{&at_mac, 0}, {nullptr, 0}};
const EapAttrRef akap_identity_req[] = {
        {&at_permanent_id_req, 1}, {&at_any_id_req, 1}, {&at_fullauth_id_req, 1}, {nullptr, 0}};
const EapAttrRef akap_identity_rsp[] = {{&at_identity, 1}, {nullptr, 0}};

// The entry with a null name ends the table; eap_msg_desc_find has no other bound.
const EapMsgDesc aka_msgs[] = {
        {1, 23, 1, "EAP AKA Challenge request", aka_challenge_req},
        {2, 23, 1, "EAP AKA Challenge response", aka_challenge_rsp},
        {2, 23, 2, "EAP AKA Authentication reject", no_attrs},
        {2, 23, 4, "EAP AKA Synchronization failure", aka_sync_failure},
        {2, 23, 14, "EAP AKA Client error", aka_client_error},
        {0, 0, 0, nullptr, nullptr},
};
// The challenge response and client error lists are shared with AKA. What differs is the MAC
// algorithm, which eap_encode_msg picks from the message type and not from the list.
const EapMsgDesc akap_msgs[] = {
        {1, 50, 1, "EAP AKA' Challenge request", akap_challenge_req},
        {2, 50, 1, "EAP AKA' Challenge response", aka_challenge_rsp},
        {2, 50, 2, "EAP AKA' Authentication reject", no_attrs},
        {2, 50, 4, "EAP AKA' Synchronization failure", akap_sync_failure},
        {1, 50, 12, "EAP AKA' Notification request", akap_notification_req},
        {2, 50, 12, "EAP AKA' Notification response", akap_notification_rsp},
        {2, 50, 14, "EAP AKA' Client error", aka_client_error},
        {1, 50, 5, "EAP AKA' Identity request", akap_identity_req},
        {2, 50, 5, "EAP AKA' Identity response", akap_identity_rsp},
        {0, 0, 0, nullptr, nullptr},
};
// These messages have no attribute list: their bodies are kept as raw octets in data, or as the
// TLS fields. Their subtype of 0 is a filler that the lookup does not compare.
const EapMsgDesc other_msgs[] = {
        {1, 1, 0, "EAP Identity request", nullptr},
        {2, 1, 0, "EAP Identity response", nullptr},
        {3, 0, 0, "EAP Success", nullptr},
        {4, 0, 0, "EAP Failure", nullptr},
        {1, 4, 0, "EAP-MD5 Challenge request", nullptr},
        {2, 4, 0, "EAP-MD5 Challenge response", nullptr},
        {1, 254, 0, "EAP-Request/Expanded types", nullptr},
        {2, 254, 0, "EAP-Response/Expanded types", nullptr},
        {1, 13, 0, "EAP-Request/EAP-TLS", nullptr},
        {2, 13, 0, "EAP-Response/EAP-TLS", nullptr},
        {1, 6, 0, "EAP-GTC request", nullptr},
        {2, 6, 0, "EAP-GTC response", nullptr},
        {0, 0, 0, nullptr, nullptr},
};

inline bool
is_aka(const EapMsgDesc *d)
{
    return d->type == EAP_TYPE_AKA || d->type == EAP_TYPE_AKA_PRIME;
}

uint8_t *
field(EapMsg *m, uint32_t off)
{
    return reinterpret_cast<uint8_t *>(m) + off;
}

const uint8_t *
field(const EapMsg *m, uint32_t off)
{
    return reinterpret_cast<const uint8_t *>(m) + off;
}

// The octets are wiped before release since they may be key-related, and explicit_bzero is a
// clearing call that is not optimised away before a free. Resetting buf and len makes a repeated
// call harmless.
void
bytes_free(EapBytes *b)
{
    if (b->buf) {
        explicit_bzero(b->buf, b->len);
        tvk_free(b->buf);
    }
    b->buf = nullptr;
    b->len = 0;
}

// Stores a private copy of the octets. The old buffer is released first, so p must not point into
// it. A length of 0 succeeds and leaves a null buffer; a failed allocation returns -1 and leaves
// the field empty too.
int
bytes_set(EapBytes *b, const uint8_t *p, uint32_t n)
{
    bytes_free(b);
    if (n == 0)
        return 0;
    b->buf = static_cast<uint8_t *>(tvk_malloc(n));
    if (!b->buf)
        return -1;
    memcpy(b->buf, p, n);
    b->len = n;
    return 0;
}

/// Whether the attribute is written: mandatory, or optional and present.
bool
attr_wanted(const EapMsg *m, const EapAttrRef *r)
{
    if (!r->optional)
        return true;
    // An optional attribute whose table entry has no presence flag is left out, since nothing
    // could tell that it is present.
    return r->attr->present_off >= 0 && *field(m, (uint32_t)r->attr->present_off);
}

/// Writes the length field of the packet started at @p start.
void
patch_length(DBuf *b, int start)
{
    // The EAP length counts from the code octet, header included, and sits big-endian at offsets 2
    // and 3. A packet of 300 octets gets 0x01, 0x2C.
    const int n = b->len - start;
    b->buf[start + 2] = (uint8_t)(n >> 8);
    b->buf[start + 3] = (uint8_t)n;
}

/// Finishes a DBuf into *out; -1 (and the buffer freed) on an earlier failure.
int
finish(DBuf *b, bool ok, uint8_t **out)
{
    if (!ok || b->len > 65535) {
        dbuf_free(b);
        *out = nullptr;
        return -1;
    }
    *out = b->buf;
    // The buffer now belongs to the caller, so it must not be freed on this path.
    return b->len;
}

// Appends the attributes in list order. The MAC cannot be known until the packet is complete, so
// 16 zero octets hold its place and mac_at receives their offset. Without AT_MAC in the list,
// mac_at is not touched.
int
encode_attrs(DBuf *b, const EapMsg *m, int *mac_at)
{
    for (const EapAttrRef *r = m->desc->attrs; r && r->attr; r++) {
        if (!attr_wanted(m, r))
            continue;
        const EapAttrDesc *a = r->attr;
        bool ok = dbuf_put_u8(b, a->type) == 0;
        if (a->value_len < 0) {
            const EapBytes *v = reinterpret_cast<const EapBytes *>(field(m, a->value_off));
            // The 4 octets are type, length and the 16-bit actual length; adding 3 rounds up to
            // whole units. A RES of 5 octets gives (4 + 5 + 3) / 4 = 3 units: 4 header octets, 5
            // of value and 3 of padding, with 40 as the bit count.
            const uint32_t units = (4 + v->len + 3) / 4;
            // The length octet holds at most 255 units, which is 1020 octets, and the actual
            // length has only 16 bits. A value that does not fit fails the whole message rather
            // than being truncated.
            if (units > 255 || (a->bits && v->len * 8 > 0xFFFF))
                return -1;
            ok = ok && dbuf_put_u8(b, units) == 0 &&
                 dbuf_put_u16(b, a->bits ? v->len * 8 : v->len) == 0 &&
                 (v->len == 0 || dbuf_put_bytes(b, v->buf, v->len) == 0);
            for (uint32_t k = 4 + v->len; ok && k < units * 4; k++)
                ok = dbuf_put_u8(b, 0) == 0;
        } else {
            ok = ok && dbuf_put_u8(b, a->units) == 0;
            for (int k = 0; ok && k < a->reserved; k++)
                ok = dbuf_put_u8(b, 0) == 0;
            if (a->type == EAP_AT_MAC) {
                *mac_at = b->len;
                for (int k = 0; ok && k < 16; k++)
                    ok = dbuf_put_u8(b, 0) == 0;
            } else if (a->u16) {
                ok = ok &&
                     dbuf_put_u16(b, *reinterpret_cast<const uint16_t *>(field(m, a->value_off))) ==
                             0;
            } else if (a->value_len > 0) {
                ok = ok && dbuf_put_bytes(b, field(m, a->value_off), (size_t)a->value_len) == 0;
            }
            // Pads to the length announced in units. The fixed attributes in the present tables
            // fill their units exactly, for example 2 + 2 + 16 = 20 for AT_RAND, so this matters
            // only for a new entry that falls short.
            for (int k = 2 + a->reserved + (a->value_len > 0 ? a->value_len : 0);
                 ok && k < a->units * 4; k++)
                ok = dbuf_put_u8(b, 0) == 0;
        }
        if (!ok)
            return -1;
    }
    return 0;
}

/// Decodes the attributes of an AKA/AKA' packet from offset 8.
int
decode_attrs(EapMsg *m, int *mac_pos, const uint8_t *p, int len)
{
    int at = 8;
    while (at < len) {
        // A length of 0 must be refused here, or the loop would never advance. The last test keeps
        // the attribute inside the packet, so the reads below need no further check against len.
        if (len - at < 2 || p[at + 1] == 0 || p[at + 1] * 4 > len - at)
            return EAP_DECODE_BAD_ATTR;
        const int type = p[at], alen = p[at + 1] * 4;
        const EapAttrRef *r = m->desc->attrs;
        while (r->attr && r->attr->type != type)
            r++;
        // The search covers this message's list, so an attribute that is defined but does not
        // belong in the message counts as unknown as well. Types below 128 are non-skippable and
        // fail the packet; those from 128 up are passed over by their length.
        if (!r->attr) {
            if (type < 128)
                return EAP_DECODE_UNKNOWN_ATTR;
            at += alen;
            continue;
        }
        const EapAttrDesc *a = r->attr;
        if (a->value_len < 0) {
            if (alen < 4)
                return EAP_DECODE_BAD_ATTR;
            int n = p[at + 2] << 8 | p[at + 3];
            // Bits are rounded up to whole octets, so both 36 and 40 bits give 5. The result is
            // compared with the room left after the 4 header octets, and padding behind the value
            // is not stored.
            if (a->bits)
                n = (n + 7) / 8;
            if (n > alen - 4)
                return EAP_DECODE_BAD_ATTR;
            EapBytes *v = reinterpret_cast<EapBytes *>(field(m, a->value_off));
            if (bytes_set(v, p + at + 4, (uint32_t)n) < 0)
                return EAP_DECODE_BAD_ATTR;
        } else {
            // A fixed attribute must have exactly the tabled length, which makes the copies below
            // fit both the packet and the field.
            if (p[at + 1] != a->units)
                return EAP_DECODE_BAD_ATTR;
            const uint8_t *v = p + at + 2 + a->reserved;
            // The position counts from the start of the packet: past type, length and two reserved
            // octets. The MAC check needs it to blank the field in the received octets.
            if (a->type == EAP_AT_MAC && mac_pos)
                *mac_pos = at + 4;
            if (a->u16)
                *reinterpret_cast<uint16_t *>(field(m, a->value_off)) =
                        (uint16_t)(v[0] << 8 | v[1]);
            else if (a->value_len > 0)
                memcpy(field(m, a->value_off), v, (size_t)a->value_len);
        }
        if (a->present_off >= 0)
            *field(m, (uint32_t)a->present_off) = 1;
        at += alen;
    }
    return 0;
}

// Builds packets that need no EapMsg. A type of 0 leaves out the type octet, as Success and
// Failure require. A nonzero value_size puts a one-octet length before the data, so an MD5
// challenge of 16 octets makes 4 + 1 + 1 + 16 = 22.
int
build_simple(uint8_t **out, int code, int type, uint8_t id, const uint8_t *data, int len,
             int value_size)
{
    // The limit of 255 applies only where a length octet is written. The limit of 65000 leaves
    // room for the header below the 65535 that the EAP length can express.
    if (len < 0 || (value_size && len > 255) || len > 65000)
        return -1;
    DBuf b = {};
    bool ok = dbuf_init(&b, 256) == 0 && dbuf_put_u8(&b, (uint32_t)code) == 0 &&
              dbuf_put_u8(&b, id) == 0 && dbuf_put_u16(&b, 0) == 0;
    if (type)
        ok = ok && dbuf_put_u8(&b, (uint32_t)type) == 0;
    if (value_size)
        ok = ok && dbuf_put_u8(&b, (uint32_t)len) == 0;
    if (len > 0)
        ok = ok && dbuf_put_bytes(&b, data, (size_t)len) == 0;
    if (ok)
        patch_length(&b, 0);
    return finish(&b, ok, out);
}

} // namespace

const EapAttrDesc *
eap_attr_find(int type)
{
    for (const EapAttrDesc *a : all_attrs)
        if (a->type == type)
            return a;
    return nullptr;
}

// Searches the three tables in turn. Success and Failure match on the code alone, as they carry no
// type. Other messages match on code and type, and the subtype counts only for AKA and AKA', so
// callers can pass 0 for the rest.
const EapMsgDesc *
eap_msg_desc_find(int code, int type, int subtype)
{
    const EapMsgDesc *lists[] = {aka_msgs, akap_msgs, other_msgs};
    for (const EapMsgDesc *l : lists)
        for (const EapMsgDesc *d = l; d->name; d++) {
            if (d->code != code)
                continue;
            if (code == EAP_CODE_SUCCESS || code == EAP_CODE_FAILURE)
                return d;
            if (d->type == type && (!is_aka(d) || d->subtype == subtype))
                return d;
        }
    return nullptr;
}

// Code that fills the message relies on its other members starting as zero: bytes_set frees
// whatever pointer it finds, and attr_wanted reads the presence flags. The descriptor is borrowed
// from the static tables and is not freed with the message.
EapMsg *
eap_msg_new(const EapMsgDesc *desc, uint8_t id)
{
    EapMsg *m = tvk_new<EapMsg>();
    if (m) {
        m->desc = desc;
        m->id = id;
    }
    return m;
}

// Accepts null. A byte string added to EapMsg needs its own bytes_free here, because the final
// wipe would otherwise erase the only pointer to it.
void
eap_msg_free(EapMsg *m)
{
    if (!m)
        return;
    bytes_free(&m->res);
    bytes_free(&m->identity);
    bytes_free(&m->kdf_input);
    bytes_free(&m->data);
    bytes_free(&m->tls_data);
    explicit_bzero(m, sizeof(*m));
    tvk_free(m);
}

// Checks the header, finds the descriptor, then fills a new message by type. Success returns len
// and hands the message to the caller, who releases it with eap_msg_free. On failure *out is null
// and the result is one of the error codes. mac_pos may be null; it stays -1 when there is no
// AT_MAC.
int
eap_decode_msg(EapMsg **out, int *mac_pos, const uint8_t *p, int len)
{
    *out = nullptr;
    if (mac_pos)
        *mac_pos = -1;
    if (!p || len < 4)
        return EAP_DECODE_SHORT;
    const int code = p[0];
    if (code == 0 || code > 4)
        return EAP_DECODE_BAD_CODE;
    // The EAP length must equal the octets given, so neither a truncated packet nor trailing
    // padding is accepted. Everything below can then use len as the bound.
    if ((p[2] << 8 | p[3]) != len)
        return EAP_DECODE_LENGTH;
    const bool typed = code == EAP_CODE_REQUEST || code == EAP_CODE_RESPONSE;
    if (typed && len == 4)
        return EAP_DECODE_SHORT;
    if (!typed && len != 4) // Success and Failure are the header alone
        return EAP_DECODE_LENGTH;
    const int type = typed ? p[4] : 0;
    const bool aka = type == EAP_TYPE_AKA || type == EAP_TYPE_AKA_PRIME;
    if (aka && len < 6)
        return EAP_DECODE_UNKNOWN;
    const EapMsgDesc *d = eap_msg_desc_find(code, type, aka ? p[5] : 0);
    if (!d)
        return EAP_DECODE_UNKNOWN;
    EapMsg *m = eap_msg_new(d, p[1]);
    // There is no separate code for lack of memory; it is reported as a bad attribute here and
    // below.
    if (!m)
        return EAP_DECODE_BAD_ATTR;
    int r = 0;
    if (aka) {
        r = decode_attrs(m, mac_pos, p, len);
    } else if (type == EAP_TYPE_TLS) {
        if (len < 6) {
            r = EAP_DECODE_LENGTH;
        } else {
            m->tls_flags = p[5];
            int at = 6;
            // This flag announces a four-octet TLS message length before the data. That length is
            // the total over all fragments, so it is stored as received and not compared with the
            // octets in this packet.
            if (m->tls_flags & 0x80) {
                if (len < 10)
                    r = EAP_DECODE_LENGTH;
                else
                    m->tls_length = (uint32_t)p[6] << 24 | (uint32_t)p[7] << 16 |
                                    (uint32_t)p[8] << 8 | p[9];
                at = 10;
            }
            // Testing r first matters: with the flag set and fewer than 10 octets, len - at would
            // be negative and turn into a huge unsigned count.
            if (r == 0 && bytes_set(&m->tls_data, p + at, (uint32_t)(len - at)) < 0)
                r = EAP_DECODE_BAD_ATTR;
        }
    } else if (typed) {
        if (bytes_set(&m->data, p + 5, (uint32_t)(len - 5)) < 0)
            r = EAP_DECODE_BAD_ATTR;
    }
    // Attributes read before the failure may already own buffers, so the partial message is
    // released. The MAC position is reset too, since AT_MAC may have been seen before the bad
    // attribute.
    if (r < 0) {
        eap_msg_free(m);
        if (mac_pos)
            *mac_pos = -1;
        return r;
    }
    *out = m;
    return len;
}

// Writes the header with a zero length, then the body for the type, then the length and last the
// MAC. The message is only read and stays with the caller. A key is needed only if AT_MAC was
// written; without one such a message fails. Returns the packet length, or -1 with *out null.
int
eap_encode_msg(uint8_t **out, const EapMsg *m, const uint8_t *k_aut, int k_aut_len)
{
    *out = nullptr;
    const EapMsgDesc *d = m->desc;
    DBuf b = {};
    bool ok = dbuf_init(&b, 256) == 0 && dbuf_put_u8(&b, d->code) == 0 &&
              dbuf_put_u8(&b, m->id) == 0 && dbuf_put_u16(&b, 0) == 0;
    int mac_at = -1;
    if (ok && (d->code == EAP_CODE_REQUEST || d->code == EAP_CODE_RESPONSE)) {
        ok = dbuf_put_u8(&b, d->type) == 0;
        if (!ok) {
        } else if (is_aka(d)) {
            ok = dbuf_put_u8(&b, d->subtype) == 0 && dbuf_put_u16(&b, 0) == 0 &&
                 encode_attrs(&b, m, &mac_at) == 0;
        } else if (d->type == EAP_TYPE_TLS) {
            ok = dbuf_put_u8(&b, m->tls_flags) == 0 &&
                 (!(m->tls_flags & 0x80) || dbuf_put_u32(&b, m->tls_length) == 0) &&
                 (m->tls_data.len == 0 ||
                  dbuf_put_bytes(&b, m->tls_data.buf, m->tls_data.len) == 0);
        } else if (m->data.len) {
            ok = dbuf_put_bytes(&b, m->data.buf, m->data.len) == 0;
        }
    }
    ok = ok && b.len <= 65535;
    // The length has to be in place before the MAC is computed, because the MAC covers the header
    // as well.
    if (ok)
        patch_length(&b, 0);
    if (ok && mac_at >= 0) {
        // The MAC covers the whole packet with its own value still zero.
        if (!k_aut || k_aut_len <= 0) {
            ok = false;
        } else if (d->type == EAP_TYPE_AKA_PRIME) {
            eap_hmac_sha256(b.buf + mac_at, k_aut, k_aut_len, b.buf, b.len);
        } else {
            eap_hmac_sha1(b.buf + mac_at, k_aut, k_aut_len, b.buf, b.len);
        }
    }
    return finish(&b, ok, out);
}

/* ---- Builders ---- */

int
build_eap_success(uint8_t **out, uint8_t id)
{
    return build_simple(out, EAP_CODE_SUCCESS, 0, id, nullptr, 0, 0);
}

int
build_eap_failure(uint8_t **out, uint8_t id)
{
    return build_simple(out, EAP_CODE_FAILURE, 0, id, nullptr, 0, 0);
}

int
build_eap_identity_request(uint8_t **out, uint8_t id)
{
    return build_simple(out, EAP_CODE_REQUEST, EAP_TYPE_IDENTITY, id, nullptr, 0, 0);
}

int
build_eap_identity_response(uint8_t **out, uint8_t id, const uint8_t *identity, int len)
{
    return build_simple(out, EAP_CODE_RESPONSE, EAP_TYPE_IDENTITY, id, identity, len, 0);
}

int
build_eap_md5_challenge_request(uint8_t **out, uint8_t id, const uint8_t *challenge,
                                int challenge_len)
{
    return build_simple(out, EAP_CODE_REQUEST, EAP_TYPE_MD5, id, challenge, challenge_len, 1);
}

int
build_eap_md5_challenge_rsp(uint8_t **out, uint8_t id, const uint8_t *digest, int digest_len)
{
    return build_simple(out, EAP_CODE_RESPONSE, EAP_TYPE_MD5, id, digest, digest_len, 1);
}

int
build_eap_gtc_request(uint8_t **out, uint8_t id, const char *text, int len)
{
    return build_simple(out, EAP_CODE_REQUEST, EAP_TYPE_GTC, id,
                        reinterpret_cast<const uint8_t *>(text), len, 0);
}

int
build_eap_gtc_response(uint8_t **out, uint8_t id, const char *text, int len)
{
    return build_simple(out, EAP_CODE_RESPONSE, EAP_TYPE_GTC, id,
                        reinterpret_cast<const uint8_t *>(text), len, 0);
}

namespace
{

// Makes a temporary message, lets fill copy the arguments into it, encodes and frees it. A null
// k_aut is fine for subtypes whose list lacks AT_MAC, such as reject, client error and
// synchronization failure. The fill callback cannot report failure, so it suits only fixed-size
// fields.
int
build_aka(uint8_t **out, int code, int subtype, uint8_t id, const uint8_t *k_aut,
          void (*fill)(EapMsg *, const void *), const void *arg)
{
    *out = nullptr;
    EapMsg *m = eap_msg_new(eap_msg_desc_find(code, EAP_TYPE_AKA, subtype), id);
    if (!m)
        return -1;
    if (fill)
        fill(m, arg);
    const int n = eap_encode_msg(out, m, k_aut, 16);
    eap_msg_free(m);
    return n;
}

struct ChallengeReq {
    const uint8_t *rand, *autn;
};
struct Res {
    const uint8_t *res;
    int len;
};

} // namespace

int
build_eap_aka_challenge_request(uint8_t **out, uint8_t id, const uint8_t rand[16],
                                const uint8_t autn[16], const uint8_t k_aut[16])
{
    const ChallengeReq req = {rand, autn};
    // A lambda converts to a plain function pointer only if it captures nothing, so the values
    // travel through arg. The local struct stays alive long enough because build_aka calls fill
    // before it returns.
    return build_aka(
            out, EAP_CODE_REQUEST, EAP_AKA_CHALLENGE, id, k_aut,
            [](EapMsg *m, const void *a) {
                const ChallengeReq *c = static_cast<const ChallengeReq *>(a);
                memcpy(m->rand, c->rand, 16);
                memcpy(m->autn, c->autn, 16);
            },
            &req);
}

// Does not go through build_aka because storing RES allocates memory and can fail, which a fill
// callback could not pass on. RES may have 0 to 16 octets; other lengths give -1.
int
build_eap_aka_challenge_response(uint8_t **out, uint8_t id, const uint8_t *res, int res_len,
                                 const uint8_t k_aut[16])
{
    *out = nullptr;
    if (res_len < 0 || res_len > 16)
        return -1;
    EapMsg *m =
            eap_msg_new(eap_msg_desc_find(EAP_CODE_RESPONSE, EAP_TYPE_AKA, EAP_AKA_CHALLENGE), id);
    if (!m)
        return -1;
    int n = bytes_set(&m->res, res, (uint32_t)res_len);
    if (n == 0)
        n = eap_encode_msg(out, m, k_aut, 16);
    eap_msg_free(m);
    return n;
}

int
build_eap_aka_authentication_reject(uint8_t **out, uint8_t id)
{
    return build_aka(out, EAP_CODE_RESPONSE, EAP_AKA_AUTHENTICATION_REJECT, id, nullptr, nullptr,
                     nullptr);
}

int
build_eap_aka_client_error(uint8_t **out, uint8_t id, uint16_t code)
{
    return build_aka(
            out, EAP_CODE_RESPONSE, EAP_AKA_CLIENT_ERROR, id, nullptr,
            [](EapMsg *m, const void *a) {
                m->client_error_code = *static_cast<const uint16_t *>(a);
            },
            &code);
}

int
build_eap_aka_sync_failure(uint8_t **out, uint8_t id, const uint8_t auts[14])
{
    return build_aka(
            out, EAP_CODE_RESPONSE, EAP_AKA_SYNCHRONIZATION_FAILURE, id, nullptr,
            [](EapMsg *m, const void *a) { memcpy(m->auts, a, 14); }, auts);
}

/* ---- EAP-5G ---- */

namespace
{

// Follows the expanded type octet in each EAP-5G packet. The encoder writes these octets and the
// decoder requires them unchanged.
const uint8_t eap_5g_head[7] = {0x00, 0x28, 0xAF, 0x00, 0x00, 0x00, 0x03};

struct AnParam {
    uint8_t type;
    size_t present_off, bytes_off;
    int exact; ///< required value length, 0: at least 1
};

// Each row ties a parameter type to its presence flag and byte string in Eap5gParams. The encoder
// writes the parameters in this order, and both eap_5g_decode and eap_5g_params_free depend on the
// same rows.
const AnParam an_params[] = {
        {1, offsetof(Eap5gParams, guami_present), offsetof(Eap5gParams, guami), 6},
        {2, offsetof(Eap5gParams, plmn_present), offsetof(Eap5gParams, plmn), 3},
        {3, offsetof(Eap5gParams, nssai_present), offsetof(Eap5gParams, nssai), 0},
        {4, offsetof(Eap5gParams, cause_present), offsetof(Eap5gParams, cause), 0},
        {5, offsetof(Eap5gParams, nid_present), offsetof(Eap5gParams, nid), 6},
};

uint8_t *
pfield(Eap5gParams *p, size_t off)
{
    return reinterpret_cast<uint8_t *>(p) + off;
}

const uint8_t *
pfield(const Eap5gParams *p, size_t off)
{
    return reinterpret_cast<const uint8_t *>(p) + off;
}

} // namespace

void
eap_5g_params_init(Eap5gParams *p)
{
    memset(p, 0, sizeof(*p));
}

// Parameters are released through the table, while nas_pdu has no row and needs its own call. The
// final memset clears the presence flags and the message id, so the struct can be used again.
void
eap_5g_params_free(Eap5gParams *p)
{
    for (const AnParam &a : an_params)
        bytes_free(reinterpret_cast<EapBytes *>(pfield(p, a.bytes_off)));
    bytes_free(&p->nas_pdu);
    memset(p, 0, sizeof(*p));
}

// The uplink makes a response and the other direction a request. Messages other than EAP_5G_NAS
// end after the message id and a zero octet, 14 octets in all. The NAS message adds the
// parameters, uplink only, and then the PDU with a 16-bit length.
int
eap_5g_encode(uint8_t **out, const Eap5gParams *p, int dir, uint8_t id)
{
    *out = nullptr;
    DBuf b = {};
    const int code = dir == NAS_DIR_UL ? EAP_CODE_RESPONSE : EAP_CODE_REQUEST;
    bool ok = dbuf_init(&b, 256) == 0 && dbuf_put_u8(&b, (uint32_t)code) == 0 &&
              dbuf_put_u8(&b, id) == 0 && dbuf_put_u16(&b, 0) == 0 &&
              dbuf_put_u8(&b, EAP_TYPE_EXPANDED) == 0 &&
              dbuf_put_bytes(&b, eap_5g_head, sizeof eap_5g_head) == 0 &&
              dbuf_put_u8(&b, p->msg_id) == 0 && dbuf_put_u8(&b, 0) == 0;
    if (ok && p->msg_id == EAP_5G_NAS) {
        if (dir == NAS_DIR_UL) {
            // Remembers where the two-octet parameter length goes, as the total is known only
            // after the loop.
            const int at = b.len;
            ok = dbuf_put_u16(&b, 0) == 0;
            for (const AnParam &a : an_params) {
                const EapBytes *v = reinterpret_cast<const EapBytes *>(pfield(p, a.bytes_off));
                if (!ok || !*pfield(p, a.present_off))
                    continue;
                // The parameter length is a single octet, so a longer value fails the message
                // instead of being cut.
                ok = v->len <= 255 && dbuf_put_u8(&b, a.type) == 0 &&
                     dbuf_put_u8(&b, v->len) == 0 &&
                     (v->len == 0 || dbuf_put_bytes(&b, v->buf, v->len) == 0);
            }
            // The 2 takes the length field itself out of the count. A GUAMI of 6 octets and a PLMN
            // of 3 give (2 + 6) + (2 + 3) = 13, stored as 0x00, 0x0D.
            const int n = b.len - at - 2;
            ok = ok && n <= 65535;
            if (ok) {
                b.buf[at] = (uint8_t)(n >> 8);
                b.buf[at + 1] = (uint8_t)n;
            }
        }
        ok = ok && p->nas_pdu.len <= 65535 && dbuf_put_u16(&b, p->nas_pdu.len) == 0 &&
             (p->nas_pdu.len == 0 || dbuf_put_bytes(&b, p->nas_pdu.buf, p->nas_pdu.len) == 0);
    }
    ok = ok && b.len <= 65535;
    if (ok)
        patch_length(&b, 0);
    return finish(&b, ok, out);
}

// Expects the octets after the EAP type, which is where eap_decode_msg starts the data field. The
// struct is cleared without freeing, so it must not own buffers on entry. On success the caller
// releases it with eap_5g_params_free; on failure it is left empty.
int
eap_5g_decode(Eap5gParams *out, const uint8_t *d, int len, int dir)
{
    eap_5g_params_init(out);
    if (len <= 8 || memcmp(d, eap_5g_head, sizeof eap_5g_head) != 0)
        return -1;
    out->msg_id = d[7];
    if (out->msg_id == EAP_5G_START || out->msg_id == EAP_5G_STOP)
        return 0;
    if (out->msg_id != EAP_5G_NAS)
        goto fail;
    {
        // Skips the 7 head octets, the message id and the octet after it. The enclosing braces end
        // the scope of these variables before the label, since a goto may not jump into the scope
        // of an initialised variable.
        int at = 9;
        if (dir == NAS_DIR_UL) {
            if (len - at < 2)
                goto fail;
            const int an_len = d[at] << 8 | d[at + 1];
            at += 2;
            if (an_len > len - at)
                goto fail;
            const int an_end = at + an_len;
            while (at < an_end) {
                // Both the two header octets and the value must lie inside the parameter block, so
                // a parameter cannot run on into the NAS PDU.
                if (an_end - at < 2 || d[at + 1] > an_end - at - 2)
                    goto fail;
                const int type = d[at], n = d[at + 1];
                // A type without a row matches nothing and is skipped by its length. If a type is
                // repeated, the later value replaces the earlier one, whose buffer bytes_set
                // frees.
                for (const AnParam &a : an_params) {
                    if (a.type != type)
                        continue;
                    if ((a.exact && n != a.exact) || n == 0)
                        goto fail;
                    if (bytes_set(reinterpret_cast<EapBytes *>(pfield(out, a.bytes_off)),
                                  d + at + 2, (uint32_t)n) < 0)
                        goto fail;
                    *pfield(out, a.present_off) = 1;
                }
                at += 2 + n;
            }
        }
        if (len - at < 2)
            goto fail;
        const int n = d[at] << 8 | d[at + 1];
        // The PDU may be shorter than what remains, and octets behind it are ignored. A length of
        // 0 is accepted and leaves nas_pdu empty.
        if (n > len - at - 2 || bytes_set(&out->nas_pdu, d + at + 2, (uint32_t)n) < 0)
            goto fail;
        return 0;
    }
fail:
    // Releases parameters stored before the error, so a failed call leaves nothing for the caller
    // to free.
    eap_5g_params_free(out);
    return -1;
}
