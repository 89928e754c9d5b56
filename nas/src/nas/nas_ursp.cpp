// URSP rules: records, configuration form and encoder.
#include "nas/nas_ursp.h"

#include "common/asn1.h"
#include "common/json.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "nas/nas_encode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ursp_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

/* ---- Records ---- */

void
nas_td_component_free(UrspTdComponent *c)
{
    if (!c)
        return;
    if (c->link.next && !list_empty(&c->link))
        list_del(&c->link);
    tvk_free(c->text);
    tvk_free(c);
}

void
nas_td_component_list_free(ListHead *list)
{
    while (!list_empty(list))
        nas_td_component_free(list_entry(list->next, UrspTdComponent, link));
}

static void
rsd_component_free(UrspRsdComponent *c)
{
    if (c->link.next && !list_empty(&c->link))
        list_del(&c->link);
    tvk_free(c->dnn);
    tvk_free(c);
}

void
nas_rsd_free(UrspRsd *r)
{
    if (!r)
        return;
    while (!list_empty(&r->components))
        rsd_component_free(list_entry(r->components.next, UrspRsdComponent, link));
    if (r->link.next && !list_empty(&r->link))
        list_del(&r->link);
    tvk_free(r);
}

void
nas_rsd_list_free(ListHead *list)
{
    while (!list_empty(list))
        nas_rsd_free(list_entry(list->next, UrspRsd, link));
}

void
nas_ursp_rule_free(UrspRule *r)
{
    if (!r)
        return;
    nas_td_component_list_free(&r->td_components);
    nas_rsd_list_free(&r->rsd_list);
    if (r->link.next && !list_empty(&r->link))
        list_del(&r->link);
    tvk_free(r);
}

/* ---- Configuration form ---- */

static const char *const TD_NAMES[] = {
        "match_all", "os_id_os_app_id", "ipv4_remote_addr", "ipv6_remote_addr_prefix",
        "proto_id", "remote_port", "remote_port_range", "ip_3_tuple",
        "security_parameter_index", "type_of_service", "flow_label", "destination_mac_addr",
        "802.1q_ctag_vid", "802.1q_stag_vid", "802.1q_ctag_pcp_dei", "802.1q_stag_pcp_dei",
        "ethertype", "dnn", "connection_capabilities", "destination_fqdn", "os_app_id",
        "destination_mac_addr_range"};
static const uint8_t TD_TYPES[] = {0x01, 0x08, 0x10, 0x21, 0x30, 0x50, 0x51, 0x52, 0x60, 0x70, 0x80,
                                   0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x90, 0x91, 0xA0, 0xA1};
static const char *const RSD_NAMES[] = {"ssc_mode", "snssai", "dnn", "pdu_session_type",
                                        "preferred_access_type", "multi_access_preference"};
static const uint8_t RSD_TYPES[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x11};

static void
not_found(const JSONValue *obj, const char *const *names, int n)
{
    char text[1024];
    int at = snprintf(text, sizeof(text), "component type not found\nAvailable ones are:");
    for (int i = 0; i < n && at < (int)sizeof(text); i++)
        at += snprintf(text + at, sizeof(text) - (size_t)at, " %s", names[i]);
    json_error(obj, "%s\n", text);
}

static void
put16(uint8_t *p, int v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static int
copy_text(char **dst, const JSONValue *obj, const char *name)
{
    const char *s = nullptr;
    if (json_get_string_field(obj, name, &s))
        return -1;
    *dst = tvk_strdup(s);
    return *dst ? 0 : -1;
}

static int
mac_range(uint8_t *v, const JSONValue *m)
{
    if (json_array_length(m) != 2) {
        json_error(m, "array of 2 elements expected");
        return -1;
    }
    for (int i = 0; i < 2; i++) {
        const JSONValue *el = json_array_get(m, i);
        const char *s = json_get_string(el);
        if (!s || strlen(s) != 12 || tvk_hex_decode(v + 6 * i, 6, s) != 6) {
            json_error(el, "must be a 12 digits hex string");
            return -1;
        }
    }
    return 0;
}

// The IP 3 tuple: flags, address area (17), protocol, ports (4).
static int
ip_3_tuple(UrspTdComponent *c, const JSONValue *m)
{
    if (json_array_length(m) < 0) {
        json_error(m, "array expected");
        return -1;
    }
    uint8_t *v = c->value;
    uint8_t flags = 0;
    for (int i = 0; i < json_array_length(m); i++) {
        const JSONValue *el = json_array_get(m, i);
        const JSONValue *x;
        int n = 0, n2 = 0;
        if ((x = json_object_get(el, "ipv4_remote_addr"))) {
            if (json_get_ipv4_value(x, v + 1))
                return -1;
            if (const JSONValue *mk = json_object_get(el, "mask")) {
                if (json_get_ipv4_value(mk, v + 5))
                    return -1;
            } else {
                memset(v + 5, 0xFF, 4);
            }
            flags |= 0x01;
        } else if ((x = json_object_get(el, "ipv6_remote_addr_prefix"))) {
            int pl = 128;
            if (json_get_ipv6_value(x, v + 1))
                return -1;
            if (const JSONValue *p = json_object_get(el, "prefix_len"))
                if (json_get_int_range_value(p, 1, 128, &pl))
                    return -1;
            v[17] = (uint8_t)pl;
            flags |= 0x02;
        } else if ((x = json_object_get(el, "proto_id"))) {
            if (json_get_int_range_value(x, 0, 255, &n))
                return -1;
            v[18] = (uint8_t)n;
            flags |= 0x04;
        } else if ((x = json_object_get(el, "remote_port"))) {
            if (json_get_int_range_value(x, 0, 65535, &n))
                return -1;
            put16(v + 19, n);
            flags |= 0x08;
        } else if ((x = json_object_get(el, "remote_port_range"))) {
            if (json_get_array_int_range(x, 0, 0, 65535, &n) ||
                json_get_array_int_range(x, 1, 0, 65535, &n2))
                return -1;
            put16(v + 19, n);
            put16(v + 21, n2);
            flags |= 0x10;
        }
    }
    if ((flags & 0x03) == 0x03) {
        json_error(m, "ipv4_remote_addr and ipv6_remote_addr_prefix cannot be present at the same time");
        return -1;
    }
    if ((flags & 0x18) == 0x18) {
        json_error(m, "remote_port and remote_port_range cannot be present at the same time");
        return -1;
    }
    if (!flags) {
        json_error(m, "at least one parameter should be present");
        return -1;
    }
    v[0] = flags;
    return 0;
}

static int
td_component(UrspTdComponent *c, const JSONValue *obj)
{
    int k = -1;
    const JSONValue *m = nullptr;
    for (int i = 0; i < (int)(sizeof(TD_NAMES) / sizeof(TD_NAMES[0])); i++)
        if ((m = json_object_get(obj, TD_NAMES[i]))) {
            k = i;
            break;
        }
    if (k < 0) {
        not_found(obj, TD_NAMES, (int)(sizeof(TD_NAMES) / sizeof(TD_NAMES[0])));
        return -1;
    }
    const char *name = TD_NAMES[k];
    c->type = TD_TYPES[k];
    uint8_t *v = c->value;
    int n = 0, n2 = 0;
    switch (c->type) {
    case 0x01:
        return 0;
    case 0x08: {
        uint8_t *id = nullptr;
        int len = 0;
        if (json_get_hex_string(m, "os_id", &id, &len))
            return -1;
        const bool ok = len == 16;
        if (ok)
            memcpy(v, id, 16);
        tvk_free(id);
        if (!ok)
            return -1;
        return copy_text(&c->text, m, "os_app_id");
    }
    case 0x10:
        if (json_get_ipv4_value(m, v))
            return -1;
        if (const JSONValue *mk = json_object_get(obj, "mask"))
            return json_get_ipv4_value(mk, v + 4);
        memset(v + 4, 0xFF, 4);
        return 0;
    case 0x21: {
        int pl = 128;
        if (json_get_ipv6_value(m, v))
            return -1;
        if (const JSONValue *p = json_object_get(obj, "prefix_len"))
            if (json_get_int_range_value(p, 1, 128, &pl))
                return -1;
        v[16] = (uint8_t)pl;
        return 0;
    }
    case 0x30:
        if (json_get_int_range(obj, name, 0, 255, &n))
            return -1;
        v[0] = (uint8_t)n;
        return 0;
    case 0x50:
    case 0x87:
        if (json_get_int_range(obj, name, 0, 65535, &n))
            return -1;
        put16(v, n);
        return 0;
    case 0x51:
        if (json_get_array_int_range(m, 0, 0, 65535, &n) || json_get_array_int_range(m, 1, 0, 65535, &n2))
            return -1;
        put16(v, n);
        put16(v + 2, n2);
        return 0;
    case 0x52:
        return ip_3_tuple(c, m);
    case 0x60: {
        int64_t spi = 0;
        if (json_get_int64_range(obj, name, 0, 4294967295LL, &spi))
            return -1;
        for (int i = 0; i < 4; i++)
            v[i] = (uint8_t)(spi >> (24 - 8 * i));
        return 0;
    }
    case 0x70:
        if (json_get_int_range(obj, name, 0, 255, &n) || json_get_int_range(obj, "mask", 0, 255, &n2))
            return -1;
        v[0] = (uint8_t)n;
        v[1] = (uint8_t)n2;
        return 0;
    case 0x80:
        if (json_get_int_range(obj, name, 0, 0xFFFFF, &n))
            return -1;
        v[0] = (uint8_t)(n >> 16);
        put16(v + 1, n);
        return 0;
    case 0x81:
        return json_get_hex_bytes(obj, name, v, 6) ? -1 : 0;
    case 0x83:
    case 0x84:
        if (json_get_int_range(obj, name, 0, 4095, &n))
            return -1;
        put16(v, n);
        return 0;
    case 0x85:
    case 0x86:
        if (json_get_int_range(obj, name, 0, 15, &n))
            return -1;
        v[0] = (uint8_t)n;
        return 0;
    case 0x88:
    case 0x91:
    case 0xA0:
        return copy_text(&c->text, obj, name);
    case 0x90: {
        JSONValue *arr = nullptr;
        if (json_get_array(obj, name, &arr))
            return -1;
        const int cnt = json_array_length(arr);
        if (cnt < 1) {
            json_error(arr, "array expected");
            return -1;
        }
        // the value area holds the count and 39 identifiers
        if (cnt > 39) {
            json_error(arr, "at most 39 connection capabilities");
            return -1;
        }
        v[0] = (uint8_t)cnt;
        for (int i = 0; i < cnt; i++) {
            if (json_get_enum_value(json_array_get(arr, i), &n, "ims", 1, "mms", 2, "supl", 4,
                                    "internet", 8, (const char *)nullptr))
                return -1;
            v[1 + i] = (uint8_t)n;
        }
        return 0;
    }
    case 0xA1:
        return mac_range(v, m);
    }
    return -1;
}

static int
rsd_component(UrspRsdComponent *c, const JSONValue *obj)
{
    int k = -1;
    const JSONValue *m = nullptr;
    for (int i = 0; i < 6; i++)
        if ((m = json_object_get(obj, RSD_NAMES[i]))) {
            k = i;
            break;
        }
    if (k < 0) {
        not_found(obj, RSD_NAMES, 6);
        return -1;
    }
    c->type = RSD_TYPES[k];
    int n = 0;
    switch (c->type) {
    case 0x01:
        if (json_get_int_range(obj, "ssc_mode", 1, 1, &n))
            return -1;
        c->octet = (uint8_t)n;
        return 0;
    case 0x02:
        return json_parse_snssai(&c->snssai, m) ? -1 : 0;
    case 0x04:
        return copy_text(&c->dnn, obj, "dnn");
    case 0x08:
        if (json_get_enum_value(m, &n, "ipv4", 1, "ipv6", 2, "ipv4v6", 3, "unstructured", 4,
                                "ethernet", 5, (const char *)nullptr))
            return -1;
        c->octet = (uint8_t)n;
        return 0;
    case 0x10:
        if (json_get_enum_value(m, &n, "3gpp", 1, "non-3gpp", 2, (const char *)nullptr))
            return -1;
        c->access_type = (uint32_t)n;
        return 0;
    case 0x11:
        return 0;
    }
    return -1;
}

static void
free_rules(ListHead *list)
{
    while (!list_empty(list))
        nas_ursp_rule_free(list_entry(list->next, UrspRule, link));
}

int
json_parse_ursp_rules(ListHead *out, const JSONValue *obj)
{
    free_rules(out);
    JSONValue *arr = nullptr;
    if (json_get_array(obj, "ursp_rules", &arr))
        return -1;
    const int n = json_array_length(arr);
    if (n < 1) {
        json_error(arr, "must contain at least one URSP rule");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const JSONValue *el = json_array_get(arr, i);
        UrspRule *r = tvk_new<UrspRule>();
        if (!r)
            goto fail;
        init_list_head(&r->td_components);
        init_list_head(&r->rsd_list);
        list_add_tail(&r->link, out);
        int prec = 0;
        JSONValue *tds = nullptr, *routes = nullptr;
        if (json_get_int_range(el, "precedence", 0, 255, &prec))
            goto fail;
        r->precedence = (uint8_t)prec;
        if (json_get_array(el, "traffic_descriptor_components", &tds))
            goto fail;
        if (json_array_length(tds) < 1) {
            json_error(tds, "At least one traffic descriptor component must be present");
            goto fail;
        }
        for (int k = 0; k < json_array_length(tds); k++) {
            UrspTdComponent *c = tvk_new<UrspTdComponent>();
            if (!c)
                goto fail;
            list_add_tail(&c->link, &r->td_components);
            if (td_component(c, json_array_get(tds, k)))
                goto fail;
        }
        if (json_get_array(el, "route_list", &routes))
            goto fail;
        if (json_array_length(routes) < 1) {
            json_error(routes, "At least one route selection descriptor component must be present");
            goto fail;
        }
        for (int k = 0; k < json_array_length(routes); k++) {
            const JSONValue *re = json_array_get(routes, k);
            UrspRsd *d = tvk_new<UrspRsd>();
            if (!d)
                goto fail;
            init_list_head(&d->components);
            list_add_tail(&d->link, &r->rsd_list);
            JSONValue *comps = nullptr;
            if (json_get_int_range(re, "precedence", 0, 255, &prec))
                goto fail;
            d->precedence = (uint8_t)prec;
            if (json_get_array(re, "components", &comps))
                goto fail;
            if (json_array_length(comps) < 1) {
                json_error(comps, "At least one route selection descriptor component must be present");
                goto fail;
            }
            for (int j = 0; j < json_array_length(comps); j++) {
                UrspRsdComponent *c = tvk_new<UrspRsdComponent>();
                if (!c)
                    goto fail;
                list_add_tail(&c->link, &d->components);
                if (rsd_component(c, json_array_get(comps, j)))
                    goto fail;
            }
        }
    }
    return 0;
fail:
    free_rules(out);
    return -1;
}

/* ---- Encoder ---- */

// A text with its one-octet length: in label form for DNN and FQDN.
static int
put_text(DBuf *b, const char *s, bool labels)
{
    const size_t n = s ? strlen(s) : 0;
    if (n > 255)
        return -1; // does not fit its length octet
    if (!labels) {
        dbuf_put_u8(b, (uint32_t)n);
        dbuf_put_bytes(b, reinterpret_cast<const uint8_t *>(s ? s : ""), n);
        return 0;
    }
    uint8_t tmp[256];
    const int l = lte_encode_dns_name(tmp, s ? s : "");
    if (l < 0 || l > 255)
        return -1;
    dbuf_put_u8(b, (uint32_t)l);
    dbuf_put_bytes(b, tmp, (size_t)l);
    return 0;
}

static int
ue_policy_build_traffic_desc_component(DBuf *b, const UrspTdComponent *c)
{
    const uint8_t *v = c->value;
    dbuf_put_u8(b, c->type);
    switch (c->type) {
    case 0x01:
        return 0;
    case 0x08:
        dbuf_put_bytes(b, v, 16);
        return put_text(b, c->text, false);
    case 0x10:
        dbuf_put_bytes(b, v, 8);
        return 0;
    case 0x21:
        dbuf_put_bytes(b, v, 17);
        return 0;
    case 0x30:
    case 0x85:
    case 0x86:
        dbuf_put_bytes(b, v, 1);
        return 0;
    case 0x50:
    case 0x70:
    case 0x83:
    case 0x84:
    case 0x87:
        dbuf_put_bytes(b, v, 2);
        return 0;
    case 0x51:
    case 0x60:
        dbuf_put_bytes(b, v, 4);
        return 0;
    case 0x52:
        dbuf_put_u8(b, v[0]);
        if (v[0] & 0x01)
            dbuf_put_bytes(b, v + 1, 8);
        else if (v[0] & 0x02)
            dbuf_put_bytes(b, v + 1, 17);
        if (v[0] & 0x04)
            dbuf_put_u8(b, v[18]);
        if (v[0] & 0x08)
            dbuf_put_bytes(b, v + 19, 2);
        else if (v[0] & 0x10)
            dbuf_put_bytes(b, v + 19, 4);
        return 0;
    case 0x80:
        dbuf_put_bytes(b, v, 3);
        return 0;
    case 0x81:
        dbuf_put_bytes(b, v, 6);
        return 0;
    case 0x88:
    case 0x91:
        return put_text(b, c->text, true);
    case 0x90:
        dbuf_put_bytes(b, v, 1 + (size_t)v[0]);
        return 0;
    case 0xA0:
        return put_text(b, c->text, false);
    case 0xA1:
        dbuf_put_bytes(b, v, 12);
        return 0;
    }
    abort();
}

static int
ue_policy_build_route_selection_desc_component(DBuf *b, const UrspRsdComponent *c)
{
    dbuf_put_u8(b, c->type);
    switch (c->type) {
    case 0x01:
    case 0x08:
        dbuf_put_u8(b, c->octet);
        return 0;
    case 0x10:
        dbuf_put_u8(b, c->access_type & 0xFF);
        return 0;
    case 0x02:
        if (c->snssai.sd_present) {
            dbuf_put_u8(b, 4);
            dbuf_put_u8(b, c->snssai.sst);
            dbuf_put_u24(b, c->snssai.sd);
        } else {
            dbuf_put_u8(b, 1);
            dbuf_put_u8(b, c->snssai.sst);
        }
        return 0;
    case 0x04:
        return put_text(b, c->dnn, true);
    case 0x11:
        return 0;
    }
    abort();
}

// Fills the 2-octet length reserved at @p at with what follows it.
static void
set_len16(DBuf *b, int at)
{
    if (at < 0 || b->error)
        return;
    const int n = b->len - at - 2;
    b->buf[at] = (uint8_t)(n >> 8);
    b->buf[at + 1] = (uint8_t)n;
}

int
ue_policy_build_ursp_rules(uint8_t **out, const ListHead *rules)
{
    *out = nullptr;
    DBuf b;
    if (dbuf_init(&b, 512))
        return -1;
    const ListHead *e, *f, *g;
    ursp_for_each(e, rules)
    {
        const UrspRule *r = list_entry(e, UrspRule, link);
        const int rule_at = dbuf_reserve(&b, 2);
        dbuf_put_u8(&b, r->precedence);
        const int td_at = dbuf_reserve(&b, 2);
        ursp_for_each(f, &r->td_components)
        {
            if (ue_policy_build_traffic_desc_component(&b, list_entry(f, UrspTdComponent, link)))
                goto fail;
        }
        set_len16(&b, td_at);
        const int list_at = dbuf_reserve(&b, 2);
        ursp_for_each(f, &r->rsd_list)
        {
            const UrspRsd *d = list_entry(f, UrspRsd, link);
            const int rsd_at = dbuf_reserve(&b, 2);
            dbuf_put_u8(&b, d->precedence);
            const int cont_at = dbuf_reserve(&b, 2);
            ursp_for_each(g, &d->components)
            {
                if (ue_policy_build_route_selection_desc_component(
                            &b, list_entry(g, UrspRsdComponent, link)))
                    goto fail;
            }
            set_len16(&b, cont_at);
            set_len16(&b, rsd_at);
        }
        set_len16(&b, list_at);
        set_len16(&b, rule_at);
    }
    if (b.error)
        goto fail;
    if (!b.buf) {
        b.buf = static_cast<uint8_t *>(asn1_malloc(1));
        if (!b.buf)
            return -1;
    }
    *out = b.buf;
    return b.len;
fail:
    dbuf_free(&b);
    return -1;
}
