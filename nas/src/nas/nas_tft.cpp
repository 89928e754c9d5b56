// Packet filters: records, JSON form, TFT and QoS-rule filter encoders,
// the TFT parser and the packet classifier.
#include "nas/nas_tft.h"

#include "common/asn1.h"
#include "common/json.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Walks a list: @p pos takes every element link of @p head.
#define pf_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

// Keeps packet filters as linked records and moves them between JSON, encoded octets for EPS and
// 5GS, and a match decision on a packet. A filter owns a list of components, and a component holds
// its value in the octet layout used on the wire, so the parser and encoders can mostly copy it
// while the JSON code and the classifier pick it apart. One table ties a component type to its
// JSON key and length for reading, printing, encoding and parsing. Return values differ: the TFT
// builders give 1 on success and 0 on failure, while the JSON readers give 0 and -1.
static_assert(offsetof(NasPacketFilterComponent, mask) ==
                      offsetof(NasPacketFilterComponent, value) + 16,
              "value and mask form one area");

// Describes one component type. A type missing from the table is rejected by the parser and
// encoders and makes the JSON writer abort, so a new type needs its row here first.
struct PfType {
    uint32_t type;
    const char *name;
    // Octets that follow the type octet in encoded form, which is also how many octets of the
    // component's area are in use. An IPv4 address takes 8: four of address, then four of mask.
    int len;
};

// In the order the JSON reader looks for them.
static const PfType PF_TYPES[] = {
        {NAS_PF_MATCH_ALL, "match_all", 0},
        {NAS_PF_IPV4_REMOTE, "ipv4_remote_addr", 8},
        {NAS_PF_IPV4_LOCAL, "ipv4_local_addr", 8},
        {NAS_PF_IPV6_REMOTE, "ipv6_remote_addr", 32},
        {NAS_PF_IPV6_REMOTE_PREFIX, "ipv6_remote_addr_prefix", 17},
        {NAS_PF_IPV6_LOCAL_PREFIX, "ipv6_local_addr_prefix", 17},
        {NAS_PF_PROTO, "proto_id", 1},
        {NAS_PF_LOCAL_PORT, "local_port", 2},
        {NAS_PF_LOCAL_PORT_RANGE, "local_port_range", 4},
        {NAS_PF_REMOTE_PORT, "remote_port", 2},
        {NAS_PF_REMOTE_PORT_RANGE, "remote_port_range", 4},
        {NAS_PF_SPI, "security_parameter_index", 4},
        {NAS_PF_TOS, "type_of_service", 2},
        {NAS_PF_FLOW_LABEL, "flow_label", 3},
        {NAS_PF_DST_MAC, "destination_mac_addr", 6},
        {NAS_PF_SRC_MAC, "source_mac_addr", 6},
        {NAS_PF_CTAG_VID, "802.1q_ctag_vid", 2},
        {NAS_PF_STAG_VID, "802.1q_stag_vid", 2},
        {NAS_PF_CTAG_PCP_DEI, "802.1q_ctag_pcp_dei", 1},
        {NAS_PF_STAG_PCP_DEI, "802.1q_stag_pcp_dei", 1},
        {NAS_PF_ETHERTYPE, "ethertype", 2},
        {NAS_PF_DST_MAC_RANGE, "destination_mac_addr_range", 12},
        {NAS_PF_SRC_MAC_RANGE, "source_mac_addr_range", 12},
};
static const int PF_TYPE_COUNT = (int)(sizeof(PF_TYPES) / sizeof(PF_TYPES[0]));

static const PfType *
pf_type(uint32_t type)
{
    // A linear scan is enough for this short table; its order matters to the JSON reader, not
    // here.
    for (const PfType &t : PF_TYPES)
        if (t.type == type)
            return &t;
    return nullptr;
}

// Gives 0 for match_all, which has no value, and -1 for an unknown type, so callers must test for
// a negative result rather than for zero.
int
nas_pf_value_len(uint32_t type)
{
    const PfType *t = pf_type(type);
    return t ? t->len : -1;
}

// Returns the value and mask fields as one run of 32 octets. Lengths above 16 run on from value
// into mask, which holds only because mask starts exactly 16 octets after value.
static uint8_t *
area(NasPacketFilterComponent *c)
{
    return c->value;
}

static const uint8_t *
area(const NasPacketFilterComponent *c)
{
    return c->value;
}

// Writes the low n octets of v, most significant first, filling from the last octet backwards.
// With v = 0x1234 and n = 2, p[1] gets 0x34 and then p[0] gets 0x12. Higher bits of v are dropped.
static void
put_be(uint8_t *p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = (uint8_t)v;
}

// Inverse of put_be. The result holds 64 bits, so n may be at most 8; the longest use here is a 6
// octet MAC address.
static uint64_t
get_be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

static void
prefix_to_mask(uint8_t mask[16], int prefix)
{
    for (int i = 0; i < 16; i++) {
        // Counts the prefix bits left for this octet. For a prefix of 20 the octets see 20, 12, 4
        // and -4, which gives FF, FF, F0 and 00.
        int bits = prefix - 8 * i;
        mask[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : (uint8_t)(0xFF << (8 - bits));
    }
}

// Prefix length given by the leading ones of a (contiguous) mask.
static int
mask_to_prefix(const uint8_t mask[16])
{
    int n = 0;
    for (int i = 0; i < 16; i++) {
        uint8_t m = mask[i];
        while (m & 0x80) {
            n++;
            m = (uint8_t)(m << 1);
        }
        // A full octet lets the count run on into the next one; any other ends it. FF FF F0 counts
        // 8 + 8 + 4 = 20, and ones after the first zero bit are ignored.
        if (mask[i] != 0xFF)
            break;
    }
    return n;
}

/* ---- Records ---- */

NasPacketFilter *
nas_packet_filter_new(void)
{
    NasPacketFilter *f = tvk_new<NasPacketFilter>();
    if (f) {
        // The link points to itself while the filter is on no list, which is how the free function
        // knows whether it has to unlink it.
        init_list_head(&f->link);
        init_list_head(&f->components);
    }
    return f;
}

// Creates a component and appends it to f at once, so f owns it from here on. A caller that fails
// later needs no cleanup of its own for it: freeing f releases it.
static NasPacketFilterComponent *
component_new(NasPacketFilter *f, uint32_t type)
{
    NasPacketFilterComponent *c =
            tvk_new<NasPacketFilterComponent>();
    if (!c)
        return nullptr;
    c->type = type;
    list_add_tail(&c->link, &f->components);
    return c;
}

// Accepts null and a filter that is still on a list, which it unlinks first. Do not call it on the
// current element of a pf_for_each loop that goes on, since the loop reads the next link from the
// freed element.
void
nas_packet_filter_free(NasPacketFilter *f)
{
    if (!f)
        return;
    while (!list_empty(&f->components)) {
        ListHead *e = f->components.next;
        list_del(e);
        tvk_free(list_entry(e, NasPacketFilterComponent, link));
    }
    // A null link or one that points to itself means the filter is on no list, and then there is
    // nothing to unlink.
    if (f->link.next && !list_empty(&f->link))
        list_del(&f->link);
    tvk_free(f);
}

void
nas_packet_filter_list_free(ListHead *list)
{
    // The loop ends only because freeing a filter also unlinks it, so the head moves on each time.
    // The head itself stays usable as an empty list.
    while (!list_empty(list))
        nas_packet_filter_free(list_entry(list->next, NasPacketFilter, link));
}

// Makes a deep copy that shares no component with the source and is on no list. The caller owns
// it; null means an allocation failed and the partial copy was released.
NasPacketFilter *
nas_packet_filter_copy(const NasPacketFilter *f)
{
    NasPacketFilter *n = nas_packet_filter_new();
    if (!n)
        return nullptr;
    n->direction = f->direction;
    n->id = f->id;
    n->precedence = f->precedence;
    n->tag = f->tag;
    n->reflective_qos = f->reflective_qos;
    const ListHead *e;
    pf_for_each(e, &f->components)
    {
        const NasPacketFilterComponent *c = list_entry(e, NasPacketFilterComponent, link);
        NasPacketFilterComponent *d = component_new(n, c->type);
        if (!d) {
            nas_packet_filter_free(n);
            return nullptr;
        }
        memcpy(d->value, c->value, sizeof(d->value));
        memcpy(d->mask, c->mask, sizeof(d->mask));
        // The prefix mask is worked out only when a filter is read from JSON or parsed, so a copy
        // has to carry it along for the classifier to use.
        memcpy(d->prefix_mask, c->prefix_mask, sizeof(d->prefix_mask));
    }
    return n;
}

// Appends copies to whatever dst already holds. On -1 the copies made so far stay in dst, and the
// caller has to release them.
int
nas_packet_filter_list_copy(ListHead *dst, const ListHead *src)
{
    const ListHead *e;
    pf_for_each(e, src)
    {
        NasPacketFilter *c = nas_packet_filter_copy(list_entry(e, NasPacketFilter, link));
        if (!c)
            return -1;
        list_add_tail(&c->link, dst);
    }
    return 0;
}

// Returns the first filter with this identifier, still owned by the list, or null when there is
// none.
NasPacketFilter *
nas_packet_filter_find(const ListHead *list, int id)
{
    const ListHead *e;
    pf_for_each(e, list)
    {
        NasPacketFilter *f = list_entry(e, NasPacketFilter, link);
        if (f->id == id)
            return f;
    }
    return nullptr;
}

// Counts the links of a list whatever its elements are, so it serves for filters and for
// components alike.
static int
filter_count(const ListHead *list)
{
    int n = 0;
    const ListHead *e;
    pf_for_each(e, list)
    n++;
    return n;
}

/* ---- JSON form ---- */

// Reads one component object into @p f. @return 0 or -1
static int
component_from_json(NasPacketFilter *f, const JSONValue *obj)
{
    const PfType *t = nullptr;
    JSONValue *m = nullptr;
    // The first table entry whose key is present decides the type. If an object holds several type
    // keys, the later ones in table order are ignored.
    for (const PfType &k : PF_TYPES)
        if ((m = json_object_get(obj, k.name))) {
            t = &k;
            break;
        }
    if (!t) {
        char text[1024];
        int n = snprintf(text, sizeof(text), "component type not found\nAvailable ones are:");
        // snprintf returns the length it wanted to write, so n can pass the buffer size when text
        // is cut. The loop condition then stops before the remaining size would wrap around.
        for (int i = 0; i < PF_TYPE_COUNT && n < (int)sizeof(text); i++)
            n += snprintf(text + n, sizeof(text) - (size_t)n, " %s", PF_TYPES[i].name);
        json_error(obj, "%s\n", text);
        return -1;
    }
    int v = 0, v2 = 0;
    switch (t->type) {
    // Handled before a component is created, because a value of false must add none.
    case NAS_PF_MATCH_ALL: {
        // a value that is not a boolean is an error on the value, not an exit
        int on = 0;
        if (json_get_bool(obj, t->name, &on))
            return -1;
        if (on && !component_new(f, t->type))
            return -1;
        return 0;
    }
    default:
        break;
    }
    // The component joins f before its value is read. When a read below fails, the half-filled
    // component stays in f and goes away when the caller frees the filter.
    NasPacketFilterComponent *c = component_new(f, t->type);
    if (!c)
        return -1;
    uint8_t *a = area(c);
    switch (t->type) {
    case NAS_PF_IPV4_REMOTE:
    case NAS_PF_IPV4_LOCAL:
        if (json_get_ipv4_value(m, a))
            return -1;
        if (JSONValue *mk = json_object_get(obj, "mask")) {
            if (json_get_ipv4_value(mk, a + 4))
                return -1;
        } else {
            // Without a mask all 32 bits count, so the filter names a single host.
            memset(a + 4, 0xFF, 4);
        }
        return 0;
    case NAS_PF_IPV6_REMOTE:
        if (json_get_ipv6_value(m, c->value))
            return -1;
        if (JSONValue *mk = json_object_get(obj, "mask")) {
            if (json_get_ipv6_value(mk, c->mask))
                return -1;
        } else {
            memset(c->mask, 0xFF, 16);
        }
        return 0;
    case NAS_PF_IPV6_REMOTE_PREFIX:
    case NAS_PF_IPV6_LOCAL_PREFIX: {
        if (json_get_ipv6_value(m, c->value))
            return -1;
        // Without prefix_len the whole address has to match.
        int prefix = 128;
        if (JSONValue *pl = json_object_get(obj, "prefix_len"))
            if (json_get_int_range_value(pl, 1, 128, &prefix))
                return -1;
        // The length is kept in the octet right after the address, where the 17 octet encoding
        // expects it. The bit mask built from it goes to prefix_mask, which the classifier reads.
        c->mask[0] = (uint8_t)prefix;
        prefix_to_mask(c->prefix_mask, prefix);
        return 0;
    }
    case NAS_PF_PROTO:
        if (json_get_int_range(obj, t->name, 0, 255, &v))
            return -1;
        a[0] = (uint8_t)v;
        return 0;
    case NAS_PF_LOCAL_PORT:
    case NAS_PF_REMOTE_PORT:
    case NAS_PF_ETHERTYPE:
        if (json_get_int_range(obj, t->name, 0, 65535, &v))
            return -1;
        put_be(a, (uint64_t)v, 2);
        return 0;
    case NAS_PF_LOCAL_PORT_RANGE:
    case NAS_PF_REMOTE_PORT_RANGE:
        if (json_get_array_int_range(m, 0, 0, 65535, &v) ||
            json_get_array_int_range(m, 1, 0, 65535, &v2))
            return -1;
        // The lower bound goes into the first two octets and the upper bound into the next two.
        // The order is not checked, and a range whose first number is larger matches no port.
        put_be(a, (uint64_t)v, 2);
        put_be(a + 2, (uint64_t)v2, 2);
        return 0;
    case NAS_PF_SPI: {
        // An SPI uses all 32 bits, so values up to 4294967295 need a 64-bit integer here.
        int64_t spi = 0;
        if (json_get_int64_range(obj, t->name, 0, 4294967295LL, &spi))
            return -1;
        put_be(a, (uint64_t)spi, 4);
        return 0;
    }
    case NAS_PF_TOS:
        if (json_get_int_range(obj, t->name, 0, 255, &v) ||
            json_get_int_range(obj, "mask", 0, 255, &v2))
            return -1;
        a[0] = (uint8_t)v;
        a[1] = (uint8_t)v2;
        return 0;
    case NAS_PF_FLOW_LABEL:
        if (json_get_int_range(obj, t->name, 0, 1048575, &v))
            return -1;
        // The label has 20 bits in three octets, so the top four bits stay zero: 1048575 is stored
        // as 0F FF FF.
        put_be(a, (uint64_t)v, 3);
        return 0;
    case NAS_PF_DST_MAC:
    case NAS_PF_SRC_MAC:
        return json_get_hex_bytes(obj, t->name, a, 6) ? -1 : 0;
    case NAS_PF_CTAG_VID:
    case NAS_PF_STAG_VID:
        if (json_get_int_range(obj, t->name, 0, 4095, &v))
            return -1;
        put_be(a, (uint64_t)v, 2);
        return 0;
    case NAS_PF_CTAG_PCP_DEI:
    case NAS_PF_STAG_PCP_DEI:
        if (json_get_int_range(obj, t->name, 0, 15, &v))
            return -1;
        a[0] = (uint8_t)v;
        return 0;
    case NAS_PF_DST_MAC_RANGE:
    case NAS_PF_SRC_MAC_RANGE:
        if (json_array_length(m) != 2) {
            json_error(m, "Array of 2 elements expected");
            return -1;
        }
        for (int i = 0; i < 2; i++) {
            JSONValue *el = json_array_get(m, i);
            const char *s = json_get_string(el);
            // The first string fills octets 0 to 5 and the second 6 to 11. Both the length and the
            // decoded count are checked, so a string with a character that is not a hex digit
            // fails as well.
            if (!s || strlen(s) != 12 || tvk_hex_decode(a + 6 * i, 6, s) != 6) {
                json_error(el, "Must be a 12 digits hex string");
                return -1;
            }
        }
        return 0;
    }
    return -1;
}

int
nf_api_filters_from_json(ListHead *out, const JSONValue *obj)
{
    JSONValue *arr = nullptr;
    if (json_get_array(obj, "filters", &arr))
        return -1;
    int n = json_array_length(arr);
    if (n < 1) {
        json_error(arr, "must contain at least one filter");
        return -1;
    }
    ListHead read;
    init_list_head(&read);
    for (int i = 0; i < n; i++) {
        JSONValue *el = json_array_get(arr, i);
        NasPacketFilter *f = nas_packet_filter_new();
        if (!f)
            return -1;
        int dir = 0, id = 0, prec = 0;
        JSONValue *comps = nullptr;
        // The direction numbers work as bits, 1 for downlink and 2 for uplink, so "both" is 3. The
        // classifier tests them with a bitwise and, and the encoder writes them as they are.
        if (json_get_enum(el, &dir, "direction", "dl", 1, "ul", 2, "both", 3, (const char *)nullptr) ||
            json_get_int_range(el, "id", 0, 14, &id) ||
            json_get_int_range(el, "precedence", 0, 254, &prec))
            goto fail;
        if (prec == 80) {
            json_error(json_object_get(el, "precedence"),
                       "a precedence of 80 is reserved for derived QoS rules in NAS 5GS and cannot "
                       "be configured");
            goto fail;
        }
        f->direction = (uint32_t)dir;
        f->id = (uint8_t)id;
        f->precedence = (uint8_t)prec;
        // The option is read only for a pure downlink filter; for other directions the key is
        // ignored, and the JSON writer leaves it out too.
        if (dir == 1) {
            int rq = 0;
            if (json_get_bool_opt(el, "reflective_qos", 0, &rq))
                goto fail;
            f->reflective_qos = (uint8_t)rq;
        }
        if (json_get_array(el, "components", &comps))
            goto fail;
        if (json_array_length(comps) < 1) {
            json_error(comps, "At least one filter component must be present");
            goto fail;
        }
        for (int k = 0; k < json_array_length(comps); k++)
            if (component_from_json(f, json_array_get(comps, k)))
                goto fail;
        {
            const ListHead *e;
            bool dup = false;
            // Compares with all filters on out, which covers earlier elements of this array and
            // those the caller had put there before.
            pf_for_each(e, out)
            dup |= list_entry(e, NasPacketFilter, link)->precedence == f->precedence;
            if (dup) {
                json_error(arr, "Duplicate precedence");
                goto fail;
            }
        }
        list_add_tail(&f->link, out);
        continue;
    fail:
        nas_packet_filter_free(f);
        return -1;
    }
    // A trial encoding whose octets are thrown away. It applies the limits of 15 filters and 255
    // octets at configuration time, so a set that is too large is refused here and not when it has
    // to be sent.
    DBuf b;
    if (dbuf_init(&b, 255))
        return -1;
    int ok = nas_tft_build(&b, out);
    dbuf_free(&b);
    if (!ok) {
        json_error(arr, "Too many filters or filter components");
        return -1;
    }
    return 0;
}

JSONValue *
nf_api_filter_components_to_json(const NasPacketFilter *f)
{
    JSONValue *arr = json_new_array();
    const ListHead *e;
    pf_for_each(e, &f->components)
    {
        const NasPacketFilterComponent *c = list_entry(e, NasPacketFilterComponent, link);
        const PfType *t = pf_type(c->type);
        // Components come from the JSON reader or the parser, and both accept only types of the
        // table, so an unknown type means a broken record.
        if (!t)
            abort();
        if (c->type == NAS_PF_MATCH_ALL) {
            // This type has no value to show, so its entry is a plain string and not an object
            // like the others.
            json_array_push(arr, json_new_string("match_all"));
            continue;
        }
        JSONValue *o = json_new_object();
        const uint8_t *a = area(c);
        char text[64];
        switch (c->type) {
        case NAS_PF_IPV4_REMOTE:
        case NAS_PF_IPV4_LOCAL:
            json_object_set(o, t->name, json_new_string(lte_ipv4_to_str(text, sizeof(text), a)));
            json_object_set(o, "mask", json_new_string(lte_ipv4_to_str(text, sizeof(text), a + 4)));
            break;
        case NAS_PF_IPV6_REMOTE:
            json_object_set(o, t->name, json_new_string(lte_ipv6_to_str(text, sizeof(text), c->value)));
            json_object_set(o, "mask", json_new_string(lte_ipv6_to_str(text, sizeof(text), c->mask)));
            break;
        case NAS_PF_IPV6_REMOTE_PREFIX:
        case NAS_PF_IPV6_LOCAL_PREFIX:
            json_object_set(o, t->name, json_new_string(lte_ipv6_to_str(text, sizeof(text), c->value)));
            json_object_set(o, "prefix_len", json_new_int(c->mask[0]));
            break;
        case NAS_PF_LOCAL_PORT_RANGE:
        case NAS_PF_REMOTE_PORT_RANGE: {
            JSONValue *r = json_new_array();
            json_array_push(r, json_new_int((int)get_be(a, 2)));
            json_array_push(r, json_new_int((int)get_be(a + 2, 2)));
            json_object_set(o, t->name, r);
            break;
        }
        case NAS_PF_SPI:
            // The upper half of the SPI range does not fit a 32-bit signed integer, hence the
            // 64-bit number.
            json_object_set(o, t->name, json_new_int64((int64_t)get_be(a, 4)));
            break;
        case NAS_PF_TOS:
            json_object_set(o, t->name, json_new_int(a[0]));
            json_object_set(o, "mask", json_new_int(a[1]));
            break;
        case NAS_PF_DST_MAC:
        case NAS_PF_SRC_MAC:
            json_object_set(o, t->name, json_new_string_printf("%02x%02x%02x%02x%02x%02x", a[0], a[1],
                                                               a[2], a[3], a[4], a[5]));
            break;
        case NAS_PF_DST_MAC_RANGE:
        case NAS_PF_SRC_MAC_RANGE: {
            JSONValue *r = json_new_array();
            for (int i = 0; i < 2; i++)
                json_array_push(r, json_new_string_printf("%02x%02x%02x%02x%02x%02x", a[6 * i],
                                                          a[6 * i + 1], a[6 * i + 2], a[6 * i + 3],
                                                          a[6 * i + 4], a[6 * i + 5]));
            json_object_set(o, t->name, r);
            break;
        }
        default: // numbers of 1 to 3 octets
            json_object_set(o, t->name, json_new_int((int)get_be(a, t->len)));
            break;
        }
        json_array_push(arr, o);
    }
    return arr;
}

void
nf_api_filters_to_json(JSONValue *obj, const ListHead *list)
{
    // Indexed by the direction bits; a record with no direction set prints as an empty string.
    static const char *const DIR[] = {"", "dl", "ul", "both"};
    JSONValue *arr = json_new_array();
    const ListHead *e;
    pf_for_each(e, list)
    {
        const NasPacketFilter *f = list_entry(e, NasPacketFilter, link);
        JSONValue *o = json_new_object();
        json_object_set(o, "direction", json_new_string(DIR[f->direction & 3]));
        json_object_set(o, "id", json_new_int(f->id));
        json_object_set(o, "precedence", json_new_int(f->precedence));
        if (f->direction == 1)
            json_object_set(o, "reflective_qos", json_new_bool(f->reflective_qos));
        json_object_set(o, "components", nf_api_filter_components_to_json(f));
        json_array_push(arr, o);
    }
    json_object_set(obj, "filters", arr);
}

/* ---- Encoders ---- */

static void
restore(DBuf *b, int32_t entry_len)
{
    // Undoes a failed build. A buffer that was empty on entry is released altogether; one with
    // earlier contents is cut back to them, and its error flag is cleared so that the caller can
    // go on using it.
    if (entry_len == 0) {
        dbuf_free(b);
    } else {
        b->len = entry_len;
        b->error = 0;
    }
}

// One component with its type octet. @return 0 or -1 (bound or unknown type)
static int
put_component(DBuf *b, int32_t start, const NasPacketFilterComponent *c, int is_5gs, int mac_range)
{
    uint32_t type = c->type;
    const uint8_t *a = area(c);
    int n = nas_pf_value_len(type);
    uint8_t prefixed[17];
    if (type == NAS_PF_DST_MAC_RANGE || type == NAS_PF_SRC_MAC_RANGE) {
        // Without MAC range support on a 5GS link, the range is sent as a single address. Only the
        // first six octets are written, which are the lower bound.
        if (!(is_5gs && mac_range)) {
            type = type == NAS_PF_DST_MAC_RANGE ? NAS_PF_DST_MAC : NAS_PF_SRC_MAC;
            n = 6;
        }
    } else if (is_5gs && type == NAS_PF_IPV6_REMOTE) {
        // In 5GS an IPv6 remote address with a mask goes out in prefix form: 16 octets of address
        // and one of length. A mask with ones after a gap is reduced to its leading ones.
        type = NAS_PF_IPV6_REMOTE_PREFIX;
        memcpy(prefixed, c->value, 16);
        prefixed[16] = (uint8_t)mask_to_prefix(c->mask);
        a = prefixed;
        n = 17;
    }
    if (n < 0)
        return -1;
    // The type octet and the value are checked separately against the 255 octet bound. A failure
    // at the value leaves the type octet written, so callers must drop the output after -1.
    if (b->len - start + 1 > 255)
        return -1;
    dbuf_put_u8(b, type);
    if (b->len - start + n > 255)
        return -1;
    if (n)
        dbuf_put_bytes(b, a, (size_t)n);
    return b->error ? -1 : 0;
}

// One filter: identifier octet, precedence (EPS), length and components.
static int
put_filter(DBuf *b, int32_t start, const NasPacketFilter *f, int with_precedence, int is_5gs,
           int mac_range)
{
    if (b->len - start + 3 > 255)
        return -1;
    // Direction goes into bits 4 and 5 and the identifier into the low four. Direction 3 with
    // identifier 5 gives 0x35.
    dbuf_put_u8(b, (f->direction & 3) << 4 | (f->id & 0xF));
    if (with_precedence)
        dbuf_put_u8(b, f->precedence);
    // The length is known only after the components are written, so one octet is kept free. Its
    // place is held as an index, which stays right even if the buffer moves while growing.
    int len_at = dbuf_reserve(b, 1);
    if (len_at < 0)
        return -1;
    const ListHead *e;
    pf_for_each(e, &f->components)
    {
        if (put_component(b, start, list_entry(e, NasPacketFilterComponent, link), is_5gs,
                          mac_range))
            return -1;
    }
    // Counts what follows the length octet, not the octet itself. The bound in put_component keeps
    // the number within one octet.
    b->buf[len_at] = (uint8_t)(b->len - len_at - 1);
    return 0;
}

// Appends a single filter. Returns 0, or -1 with whatever was written so far still in b; unlike
// the TFT builders it does not cut the buffer back.
int
nas_packet_filter_encode(DBuf *b, const NasPacketFilter *f, int with_precedence, int is_5gs,
                         int mac_range)
{
    // the bounds count the contents, which start after the length octet
    const int32_t contents = b->len + (with_precedence ? 3 : 2);
    // The start passed on lies ahead of the current end of the buffer, so the differences computed
    // in put_filter begin negative and reach zero where the contents begin.
    return put_filter(b, contents, f, with_precedence, is_5gs, mac_range);
}

// Appends a complete TFT in EPS form. Returns 1, or 0 after restoring b, which frees the buffer if
// it was empty on entry.
int
nas_tft_build(DBuf *b, const ListHead *list)
{
    int n = filter_count(list);
    // The count shares an octet with the operation code and has four bits.
    if (n > 15)
        return 0;
    const int32_t entry = b->len, start = b->len;
    // Operation 1 sits in the top three bits, so two filters give 0x22. The parser expects this
    // same code when it is not modifying a list.
    dbuf_put_u8(b, 0x20 | (uint32_t)n);
    const ListHead *e;
    pf_for_each(e, list)
    {
        if (put_filter(b, start, list_entry(e, NasPacketFilter, link), 1, 0, 0)) {
            restore(b, entry);
            return 0;
        }
    }
    if (b->error) {
        restore(b, entry);
        return 0;
    }
    return 1;
}

// Compares components without regard to their order. Only the octets that count for the type are
// compared, and the derived prefix mask is left out because it follows from the length octet.
static bool
components_equal(const NasPacketFilter *a, const NasPacketFilter *b)
{
    if (filter_count(&a->components) != filter_count(&b->components))
        return false;
    const ListHead *e;
    pf_for_each(e, &a->components)
    {
        const NasPacketFilterComponent *c = list_entry(e, NasPacketFilterComponent, link);
        int n = nas_pf_value_len(c->type);
        bool found = false;
        const ListHead *g;
        pf_for_each(g, &b->components)
        {
            const NasPacketFilterComponent *d = list_entry(g, NasPacketFilterComponent, link);
            if (d->type == c->type && (n <= 0 || !memcmp(area(c), area(d), (size_t)n)))
                found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

// Works out the single operation that turns old_list into new_list: 3 adds, 4 replaces and 5
// deletes. In EPS a mix of these cannot be expressed and gives 0; in 5GS most mixes become a
// replace. Code and count are set before encoding, and with nothing to change the result is 1, a
// count of 0 and no output.
int
nas_tft_build_delta(DBuf *b, const ListHead *old_list, const ListHead *new_list, int *code,
                    int *count, int is_5gs, int mac_range)
{
    // The operations: a filter to write, or only an identifier to delete.
    struct Entry {
        const NasPacketFilter *f;
        int delete_id;
    } entries[32];
    int n = 0, c = 0;
    const ListHead *e;
    pf_for_each(e, old_list)
    {
        const NasPacketFilter *o = list_entry(e, NasPacketFilter, link);
        const NasPacketFilter *nw = nas_packet_filter_find(new_list, o->id);
        if (!nw) {
            // The first deletion fixes the code at 5. After a replace, a deletion is acceptable
            // only in 5GS, where the code stays 4.
            if (c == 0)
                c = 5;
            else if (!(c == 5 || (c == 4 && is_5gs)))
                return 0;
            if (n == 32)
                return 0;
            entries[n++] = {nullptr, o->id};
            continue;
        }
        // A 5GS filter is encoded without a precedence, so a difference there is no reason to send
        // it again. In EPS it is.
        if (o->direction == nw->direction && (is_5gs || o->precedence == nw->precedence) &&
            components_equal(o, nw))
            continue;
        // A changed filter needs code 4. In 5GS it may also follow deletions and turns code 5 into
        // 4.
        if (!(c == 0 || c == 4 || (c == 5 && is_5gs)))
            return 0;
        if (n == 32)
            return 0;
        entries[n++] = {nw, -1};
        c = 4;
    }
    pf_for_each(e, new_list)
    {
        const NasPacketFilter *nw = list_entry(e, NasPacketFilter, link);
        if (nas_packet_filter_find(old_list, nw->id))
            continue;
        if (!(c == 0 || c == 3 || ((c == 4 || c == 5) && is_5gs)))
            return 0;
        if (n == 32)
            return 0;
        entries[n++] = {nw, -1};
        // A first addition gives 3, and an addition after deletions turns 5 into 4. Codes 3 and 4
        // stay as they are.
        c = c == 0 ? 3 : c == 5 ? 4 : c;
    }
    if (is_5gs && c == 4) {
        int k = 0;
        // In a 5GS replace the parser empties its list first, so identifiers to delete need no
        // entry. They are squeezed out in place, which also lowers the count before the limit of
        // 15 is applied.
        for (int i = 0; i < n; i++)
            if (entries[i].f)
                entries[k++] = entries[i];
        n = k;
    }
    if (n > 15)
        return 0;
    if (code)
        *code = c;
    if (count)
        *count = n;
    if (n == 0)
        return 1;
    const int32_t entry = b->len, start = b->len;
    // Only EPS output has the leading octet; in 5GS the caller takes code and count from the
    // pointers. Deleting two filters gives 5 << 5 | 2 = 0xA2.
    if (!is_5gs)
        dbuf_put_u8(b, (uint32_t)(c << 5 | n));
    for (int i = 0; i < n; i++) {
        if (b->len - start + 3 > 255) {
            restore(b, entry);
            return 0;
        }
        if (c == 5 || !entries[i].f) {
            // A deletion is just the identifier octet, with no precedence, length or components.
            dbuf_put_u8(b, entries[i].f ? entries[i].f->id & 0xF : (uint32_t)entries[i].delete_id);
            continue;
        }
        if (put_filter(b, start, entries[i].f, !is_5gs, is_5gs, mac_range)) {
            restore(b, entry);
            return 0;
        }
    }
    if (b->error) {
        restore(b, entry);
        return 0;
    }
    return 1;
}

/* ---- Parser ---- */

int
nas_tft_parse(ListHead *list, const uint8_t *p, int len, int modify, int is_5gs, uint8_t tag)
{
    if (!modify)
        nas_packet_filter_list_free(list);
    int pos = 0, op, n;
    if (len < 1)
        goto fail;
    op = p[0] >> 5;
    n = p[0] & 0xF;
    pos = 1;
    if (n == 0)
        goto fail;
    if (!modify) {
        if (op != 1)
            goto fail;
    } else {
        if (op != 3 && op != 4 && op != 5)
            goto fail;
        // A 5GS replace swaps the whole set, while in EPS operation 4 replaces only the filters
        // whose identifiers are listed.
        if (is_5gs && op == 4)
            nas_packet_filter_list_free(list);
    }
    for (int k = 0; k < n; k++) {
        if (op == 5) {
            if (pos >= len)
                goto fail;
            NasPacketFilter *f = nas_packet_filter_find(list, p[pos] & 0xF);
            // Deleting an unknown identifier is an error, so naming the same one twice in a
            // message fails too.
            if (!f)
                goto fail;
            nas_packet_filter_free(f);
            pos++;
            continue;
        }
        // Octets before the components: identifier and length, with the precedence between them in
        // EPS.
        const int head = is_5gs ? 2 : 3;
        if (pos + head > len)
            goto fail;
        const int dir = (p[pos] >> 4) & 3, id = p[pos] & 0xF;
        if (dir == 0)
            goto fail;
        // Creating and adding need an unused identifier. For a replace the old filter goes and the
        // new one joins at the tail, so its place in the list, and with it the match order, can
        // change.
        if (NasPacketFilter *old = nas_packet_filter_find(list, id)) {
            if (op == 1 || op == 3)
                goto fail;
            nas_packet_filter_free(old);
        }
        NasPacketFilter *f = nas_packet_filter_new();
        if (!f)
            goto fail;
        f->id = (uint8_t)id;
        f->direction = (uint32_t)dir;
        f->tag = tag;
        if (!is_5gs)
            f->precedence = p[pos + 1];
        // Linked before its components are read, so that the cleanup at fail releases it with the
        // rest.
        list_add_tail(&f->link, list);
        // The length octet is the last of the head. With pos = 1, a head of 3 and p[3] = 2, the
        // filter ends at 1 + 3 + 2 = 6.
        const int end = pos + head + p[pos + head - 1];
        pos += head;
        if (end > len)
            goto fail;
        while (pos < end) {
            const uint32_t type = p[pos];
            const int vl = nas_pf_value_len(type);
            // The value must end inside this filter, not just inside the message. An unknown type
            // has no known length, so it cannot be skipped and fails the parse.
            if (vl < 0 || pos + 1 + vl > end)
                goto fail;
            NasPacketFilterComponent *c = component_new(f, type);
            if (!c)
                goto fail;
            if (vl)
                memcpy(area(c), p + pos + 1, (size_t)vl);
            if (type == NAS_PF_IPV6_REMOTE_PREFIX || type == NAS_PF_IPV6_LOCAL_PREFIX) {
                // The 17th octet of the value, the prefix length, has landed in mask[0]. It must
                // be checked before use; 0 is accepted here although the JSON reader starts at 1.
                if (c->mask[0] > 128)
                    goto fail;
                prefix_to_mask(c->prefix_mask, c->mask[0]);
            }
            pos += 1 + vl;
        }
    }
    return is_5gs ? pos : 0;
fail:
    nas_packet_filter_list_free(list);
    return -1;
}

/* ---- Classifier ---- */

namespace
{

// What the classifier needs to know of one packet, worked out once by nas_tft_match and then read
// for each component. The pointers refer into the caller's packet, so it must outlive the match.
struct Pkt {
    const uint8_t *frame; ///< Ethernet frame, or null for an IP packet
    int ctag, stag;       ///< TCI of the first C-TAG / S-TAG, -1 when absent
    int ethertype;        ///< the final ethertype of a frame
    const uint8_t *ip;    ///< IP packet, or null
    // For a frame this leaves out its last four octets, so it can come out zero or negative when
    // many tags are present.
    int ip_len;
    int version; ///< 4 or 6 (0: no usable IP packet)
    int hl;      ///< IP header length
    // For version 6 this is the next header octet of the fixed header; extension headers are not
    // followed.
    int proto;
};

bool
addr_match(const uint8_t *addr, const uint8_t *value, const uint8_t *mask, int n)
{
    for (int i = 0; i < n; i++)
        if ((addr[i] & mask[i]) != value[i])
            return false;
    return true;
}

// Tests one component against the prepared packet. Remote and local are seen from the terminal, so
// for downlink the remote side is the source and for uplink the destination. A component about a
// header the packet lacks does not match.
bool
component_match(const NasPacketFilter *f, const NasPacketFilterComponent *c, const Pkt &k, int dl)
{
    const uint8_t *a = area(c);
    const uint8_t *ip = k.ip;
    switch (c->type) {
    case NAS_PF_IPV4_REMOTE:
    case NAS_PF_IPV4_LOCAL: {
        if (k.version != 4)
            return false;
        const bool remote = c->type == NAS_PF_IPV4_REMOTE;
        // Equality of the two flags picks the source address: remote on downlink or local on
        // uplink. The other two cases take the destination.
        const uint8_t *addr = remote == (dl != 0) ? ip + 12 : ip + 16;
        return addr_match(addr, a, a + 4, 4);
    }
    case NAS_PF_IPV6_REMOTE:
    case NAS_PF_IPV6_REMOTE_PREFIX:
    case NAS_PF_IPV6_LOCAL_PREFIX: {
        if (k.version != 6)
            return false;
        const bool remote = c->type != NAS_PF_IPV6_LOCAL_PREFIX;
        const uint8_t *addr = remote == (dl != 0) ? ip + 8 : ip + 24;
        const uint8_t *mask = c->type == NAS_PF_IPV6_REMOTE ? c->mask : c->prefix_mask;
        return addr_match(addr, c->value, mask, 16);
    }
    case NAS_PF_PROTO:
        return k.version && k.proto == a[0];
    case NAS_PF_LOCAL_PORT:
    case NAS_PF_LOCAL_PORT_RANGE:
    case NAS_PF_REMOTE_PORT:
    case NAS_PF_REMOTE_PORT_RANGE: {
        if (!k.version)
            return false;
        // Only for these protocols are the first four octets after the IP header read as source
        // and destination port.
        if (k.proto != 6 && k.proto != 17 && k.proto != 33 && k.proto != 132 && k.proto != 136)
            return false;
        if (k.ip_len < k.hl + 4)
            return false;
        const int sport = ip[k.hl] << 8 | ip[k.hl + 1], dport = ip[k.hl + 2] << 8 | ip[k.hl + 3];
        const bool local = c->type == NAS_PF_LOCAL_PORT || c->type == NAS_PF_LOCAL_PORT_RANGE;
        const int port = local == (dl != 0) ? dport : sport;
        const int lo = (int)get_be(a, 2);
        if (c->type == NAS_PF_LOCAL_PORT || c->type == NAS_PF_REMOTE_PORT)
            return port == lo;
        return port >= lo && port <= (int)get_be(a + 2, 2);
    }
    case NAS_PF_SPI:
        if (!k.version)
            return false;
        // The two protocols keep the SPI at different places, right at the start of their header
        // for 50 and four octets in for 51, so the length needed differs as well.
        if (k.proto == 50 && k.ip_len >= k.hl + 4)
            return get_be(ip + k.hl, 4) == get_be(a, 4);
        if (k.proto == 51 && k.ip_len >= k.hl + 8)
            return get_be(ip + k.hl + 4, 4) == get_be(a, 4);
        return false;
    case NAS_PF_TOS: {
        if (!k.version)
            return false;
        // In version 6 the traffic class straddles two octets: 6A B5 gives 0xA0 | 0x0B = 0xAB.
        const int tos = k.version == 4 ? ip[1] : ((ip[0] & 0xF) << 4 | ip[1] >> 4);
        return (tos & a[1]) == a[0];
    }
    case NAS_PF_FLOW_LABEL:
        return k.version == 6 &&
               (uint32_t)((ip[1] & 0xF) << 16 | ip[2] << 8 | ip[3]) == (get_be(a, 3) & 0xFFFFF);
    case NAS_PF_DST_MAC:
    case NAS_PF_SRC_MAC:
    case NAS_PF_DST_MAC_RANGE:
    case NAS_PF_SRC_MAC_RANGE: {
        if (!k.frame)
            return false;
        bool dst = c->type == NAS_PF_DST_MAC || c->type == NAS_PF_DST_MAC_RANGE;
        // A filter for both directions is written from the uplink view, so on downlink the address
        // given as destination is looked for in the source field. A filter for one direction is
        // taken literally.
        if (f->direction == 3 && dl)
            dst = !dst;
        const uint64_t mac = get_be(dst ? k.frame : k.frame + 6, 6);
        if (c->type == NAS_PF_DST_MAC || c->type == NAS_PF_SRC_MAC)
            return mac == get_be(a, 6);
        // Both bounds are included. Addresses compare as 48-bit numbers in big-endian order.
        return mac >= get_be(a, 6) && mac <= get_be(a + 6, 6);
    }
    case NAS_PF_CTAG_VID:
        // The VID is the low 12 bits of the tag and the priority bits are the top four. A tag of
        // 0xB064 has VID 0x064, or 100, and priority bits 0xB.
        return k.ctag >= 0 && (k.ctag & 0xFFF) == (int)(get_be(a, 2) & 0xFFF);
    case NAS_PF_STAG_VID:
        return k.stag >= 0 && (k.stag & 0xFFF) == (int)(get_be(a, 2) & 0xFFF);
    case NAS_PF_CTAG_PCP_DEI:
        return k.ctag >= 0 && (k.ctag >> 12) == (a[0] & 0xF);
    case NAS_PF_STAG_PCP_DEI:
        return k.stag >= 0 && (k.stag >> 12) == (a[0] & 0xF);
    case NAS_PF_ETHERTYPE:
        return k.frame && k.ethertype == (int)get_be(a, 2);
    // A match_all component ends here when the caller has not enabled it, so its filter then
    // matches nothing.
    default:
        return false;
    }
}

} // namespace

// Returns the precedence of the first filter in list order that matches, or 256, which no
// one-octet precedence can equal. The list is not sorted here, so its order decides between
// overlapping filters. rqos may be null and is written only on a match.
int
nas_tft_match(const ListHead *list, const uint8_t *pkt, int len, int is_ip, int dl, int match_all,
              uint8_t *rqos)
{
    Pkt k = {};
    k.ctag = k.stag = -1;
    if (is_ip) {
        k.ip = pkt;
        k.ip_len = len;
    } else {
        // Shorter frames are refused at once, which also makes the reads of both addresses and the
        // first ethertype valid.
        if (len < 64)
            return 256;
        k.frame = pkt;
        int et = pkt[12] << 8 | pkt[13], off = 14;
        for (;;) {
            if (et == 0x8100 || et == 0x88A8) {
                if (off + 4 > len)
                    return 256;
                const int tci = pkt[off] << 8 | pkt[off + 1];
                // Only the first tag of each kind is kept. Further ones are stepped over, four
                // octets at a time, until an ethertype that is no tag appears.
                if (et == 0x8100 && k.ctag < 0)
                    k.ctag = tci;
                if (et == 0x88A8 && k.stag < 0)
                    k.stag = tci;
                et = pkt[off + 2] << 8 | pkt[off + 3];
                off += 4;
                continue;
            }
            if (et == 0x0800 || et == 0x86DD) {
                k.ip = pkt + off;
                k.ip_len = len - 4 - off;
            }
            break;
        }
        k.ethertype = et;
    }
    if (k.ip) {
        // The header length must be at least 5 words and fit in the packet, so the fixed 20 octets
        // can be read below without further checks.
        if (k.ip_len >= 1 && k.ip[0] >> 4 == 4 && (k.ip[0] & 0xF) >= 5 &&
            k.ip_len >= (k.ip[0] & 0xF) * 4) {
            k.version = 4;
            k.hl = (k.ip[0] & 0xF) * 4;
            k.proto = k.ip[9];
        } else if (k.ip_len >= 40 && k.ip[0] >> 4 == 6) {
            k.version = 6;
            k.hl = 40;
            k.proto = k.ip[6];
        } else {
            // A broken IP header matches nothing, not even filters on MAC address or tag alone. A
            // frame carrying another ethertype has no IP part and still goes on to the filters.
            return 256;
        }
    }
    const ListHead *e;
    pf_for_each(e, list)
    {
        const NasPacketFilter *f = list_entry(e, NasPacketFilter, link);
        if (!(f->direction & (dl ? 1u : 2u)))
            continue;
        // All components have to match, so a filter without any takes every packet in its
        // direction.
        bool ok = true;
        const ListHead *g;
        pf_for_each(g, &f->components)
        {
            const NasPacketFilterComponent *c = list_entry(g, NasPacketFilterComponent, link);
            if (match_all && c->type == NAS_PF_MATCH_ALL)
                break;
            if (!component_match(f, c, k, dl)) {
                ok = false;
                break;
            }
        }
        if (ok) {
            if (rqos)
                *rqos = f->reflective_qos;
            return f->precedence;
        }
    }
    return 256;
}
