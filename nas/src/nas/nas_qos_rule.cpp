// 5GS QoS rules and QoS flow descriptions: JSON form, encoders, change
// encoders and the description parser.
#include "nas/nas_qos_rule.h"

#include "common/json.h"
#include "common/json_field.h"
#include "libcutils/alloc.h"
#include "nas/nas_sm.h"
#include "nas/nas_tft.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define qr_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)

static const int TFT_MAX_LEN = 255;

/* ---- Records ---- */

void
nas_qos_rule_list_free(ListHead *list)
{
    while (!list_empty(list)) {
        NasQosRule *r = list_entry(list->next, NasQosRule, link);
        nas_packet_filter_list_free(&r->filters);
        list_del(&r->link);
        tvk_free(r);
    }
}

NasQosRule *
nas_qos_rule_find(const ListHead *list, int id)
{
    const ListHead *e;
    qr_for_each(e, list)
    {
        NasQosRule *r = list_entry(e, NasQosRule, link);
        if (r->id == id)
            return r;
    }
    return nullptr;
}

void
nas_qos_flow_desc_list_free(ListHead *list)
{
    while (!list_empty(list)) {
        ListHead *e = list->next;
        list_del(e);
        tvk_free(list_entry(e, NasQosFlowDesc, link));
    }
}

static NasQosFlowDesc *
desc_find(const ListHead *list, int qfi)
{
    const ListHead *e;
    qr_for_each(e, list)
    {
        NasQosFlowDesc *d = list_entry(e, NasQosFlowDesc, link);
        if (d->qfi == qfi)
            return d;
    }
    return nullptr;
}

static NasQosFlowDesc *
desc_new(void)
{
    NasQosFlowDesc *d = tvk_new<NasQosFlowDesc>();
    if (d)
        init_list_head(&d->link);
    return d;
}

static const NasPacketFilter *
first_filter(const ListHead *filters)
{
    return filters && !list_empty(filters) ? list_entry(filters->next, NasPacketFilter, link)
                                           : nullptr;
}

/* ---- JSON ---- */

int
json_parse_qos_rules(ListHead *out, const JSONValue *obj)
{
    JSONValue *arr = nullptr;
    if (json_get_array(obj, "qos_rules", &arr))
        return -1;
    const int n = json_array_length(arr);
    if (n < 1) {
        json_error(arr, "must contain at least one qos rule");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        JSONValue *el = json_array_get(arr, i);
        NasQosRule *r = tvk_new<NasQosRule>();
        if (!r)
            goto fail;
        init_list_head(&r->filters);
        list_add_tail(&r->link, out);
        {
            int id = 0, qfi = 0;
            JSONValue *idv = json_object_get(el, "id");
            if (!idv || json_get_int_range_value(idv, 0, 255, &id)) {
                json_error(arr, "id not present or not in range 0-255");
                goto fail;
            }
            if (json_get_int_range(el, "qfi", 0, 63, &qfi)) {
                json_error(arr, "qfi not present or not in range 0-63");
                goto fail;
            }
            r->id = (uint8_t)id;
            r->qfi = (uint8_t)qfi;
        }
        if (nf_api_filters_from_json(&r->filters, el))
            goto fail;
        r->precedence = first_filter(&r->filters)->precedence;
    }
    return 0;
fail:
    nas_qos_rule_list_free(out);
    return -1;
}

int
json_parse_qos_flow_list(ListHead *out, const JSONValue *obj)
{
    JSONValue *arr = nullptr;
    if (json_get_array(obj, "qos_flow", &arr))
        return -1;
    const int n = json_array_length(arr);
    if (n < 1) {
        json_error(arr, "must contain at least one qos flow description");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        JSONValue *el = json_array_get(arr, i);
        NasQosFlowDesc *d = desc_new();
        if (!d)
            goto fail;
        list_add_tail(&d->link, out);
        int qfi = 0, present = 0;
        if (json_get_int_range_opt(el, "qfi", 0, 63, 0, &qfi))
            goto fail;
        d->qfi = (uint8_t)qfi;
        if (json_parse_qos_params(&d->qos, &present, el, 1))
            goto fail;
        if (!present) {
            json_error(el, "field '5qi': mandatory");
            goto fail;
        }
    }
    return 0;
fail:
    nas_qos_flow_desc_list_free(out);
    return -1;
}

/* ---- QoS rules ---- */

void
nas_build_qos_rule(DBuf *b, int id, int qfi, int op, const ListHead *filters, int segregation,
                   int mac_range)
{
    dbuf_put_u8(b, (uint32_t)id);
    const int len_at = dbuf_reserve(b, 2);
    if (op == NAS_QOS_RULE_CREATE && !filters) {
        const uint8_t def[] = {0x31, 0x3F, 0x01, 0x01, 0xFF};
        dbuf_put_bytes(b, def, sizeof(def));
        dbuf_put_u8(b, (uint32_t)qfi & 0x3F);
    } else if (op == NAS_QOS_RULE_DELETE) {
        dbuf_put_u8(b, 0x40);
    } else if (op == NAS_QOS_RULE_CREATE || (op == NAS_QOS_RULE_REPLACE_FILTERS && filters)) {
        const size_t n = list_count(filters);
        if (n > 15)
            abort();
        dbuf_put_u8(b, (uint32_t)(op << 5 | (int)n));
        const ListHead *e;
        qr_for_each(e, filters)
        {
            if (nas_packet_filter_encode(b, list_entry(e, NasPacketFilter, link), 0, 1, mac_range))
                abort(); // callers pass only lists the reader accepted
        }
        const NasPacketFilter *f = first_filter(filters);
        dbuf_put_u8(b, f ? f->precedence : 0xFF);
        if (op == NAS_QOS_RULE_CREATE)
            dbuf_put_u8(b, ((uint32_t)qfi & 0x3F) | (segregation ? 0x40 : 0));
    } else {
        abort();
    }
    if (len_at >= 0 && !b->error) {
        const int n = b->len - len_at - 2;
        b->buf[len_at] = (uint8_t)(n >> 8);
        b->buf[len_at + 1] = (uint8_t)n;
    }
}

int
nas_qos_rule_build_modify(DBuf *b, int id, int qfi, const ListHead *old_f, const ListHead *new_f,
                          int mac_range)
{
    const NasPacketFilter *of = first_filter(old_f), *nf = first_filter(new_f);
    if (!of || !nf)
        return 0;
    DBuf s = {};
    int code = 0, count = 0;
    if (!nas_tft_build_delta(&s, old_f, new_f, &code, &count, 1, mac_range)) {
        dbuf_free(&s);
        return 0;
    }
    if (nf->precedence != of->precedence || count > 0) {
        dbuf_put_u8(b, (uint32_t)id);
        dbuf_put_u16(b, (uint32_t)(s.len + 3));
        dbuf_put_u8(b, count > 0 ? (uint32_t)(code << 5 | count) : 0xC0);
        if (s.len)
            dbuf_put_bytes(b, s.buf, (size_t)s.len);
        dbuf_put_u8(b, nf->precedence);
        dbuf_put_u8(b, (uint32_t)qfi & 0x3F);
    }
    dbuf_free(&s);
    return b->error ? 0 : 1;
}

int
nas_qos_rules_build_delta(DBuf *out, const ListHead *old_list, const ListHead *new_list,
                          int segregation, int mac_range)
{
    if (dbuf_init(out, 32))
        return 0;
    const ListHead *e;
    qr_for_each(e, old_list)
    {
        const NasQosRule *o = list_entry(e, NasQosRule, link);
        const NasQosRule *n = nas_qos_rule_find(new_list, o->id);
        if (!n) {
            if (!o->is_default)
                nas_build_qos_rule(out, o->id, 0, NAS_QOS_RULE_DELETE, nullptr, 0, 0);
            continue;
        }
        if (n->qfi == o->qfi) {
            const int32_t before = out->len;
            if (!nas_qos_rule_build_modify(out, o->id, n->qfi, &o->filters, &n->filters, mac_range) ||
                (o->is_default && out->len != before))
                goto fail;
            continue;
        }
        if (o->is_default)
            goto fail;
        nas_build_qos_rule(out, o->id, 0, NAS_QOS_RULE_DELETE, nullptr, 0, 0);
        nas_build_qos_rule(out, n->id, n->qfi, NAS_QOS_RULE_CREATE, &n->filters, segregation,
                           mac_range);
    }
    qr_for_each(e, new_list)
    {
        const NasQosRule *n = list_entry(e, NasQosRule, link);
        if (nas_qos_rule_find(old_list, n->id))
            continue;
        nas_build_qos_rule(out, segregation ? 0 : n->id, n->qfi, NAS_QOS_RULE_CREATE, &n->filters,
                           segregation, mac_range);
    }
    if (out->error)
        goto fail;
    return 1;
fail:
    dbuf_free(out);
    return 0;
}

/* ---- QoS flow descriptions ---- */

static void
put_rate(DBuf *b, int id, int64_t rate)
{
    dbuf_put_u8(b, (uint32_t)id);
    dbuf_put_u8(b, 3);
    const int64_t unit = nas_session_ambr_unit_pick(b, rate, nullptr);
    dbuf_put_u16(b, unit > 0 ? (uint32_t)(rate / unit) & 0xFFFF : 0);
}

void
nas_build_qos_flow_desc(DBuf *b, int op, const NasQosFlowDesc *d, unsigned sel)
{
    dbuf_put_u8(b, d->qfi & 0x3F);
    dbuf_put_u8(b, (uint32_t)op << 5);
    if (op == 2) {
        dbuf_put_u8(b, 0);
        return;
    }
    if (op != 1 && op != 3)
        abort();
    const int count_at = dbuf_reserve(b, 1);
    int n = 0;
    if (sel & 0x02) {
        const uint8_t p[] = {1, 1, d->qos.qci};
        dbuf_put_bytes(b, p, 3);
        n++;
    }
    if (d->qos.gbr_present) {
        const int64_t rates[4] = {d->qos.gbr_ul, d->qos.gbr_dl, d->qos.mbr_ul, d->qos.mbr_dl};
        for (int i = 0; i < 4; i++)
            if (sel & (0x04u << i)) {
                put_rate(b, 2 + i, rates[i]);
                n++;
            }
        if ((sel & 0x40) && d->avg_window_present) {
            dbuf_put_u8(b, 6);
            dbuf_put_u8(b, 2);
            dbuf_put_u16(b, d->avg_window);
            n++;
        }
    }
    if ((sel & 0x80) && d->ebi > 0) {
        const uint8_t p[] = {7, 1, (uint8_t)(d->ebi << 4)};
        dbuf_put_bytes(b, p, 3);
        n++;
    }
    if (count_at >= 0 && !b->error)
        b->buf[count_at] = (uint8_t)(0x40 | n);
}

int
nas_qos_flow_descs_build_delta(DBuf *out, const ListHead *old_list, const ListHead *new_list,
                               int request)
{
    if (dbuf_init(out, 32))
        return 0;
    const ListHead *e;
    qr_for_each(e, old_list)
    {
        const NasQosFlowDesc *o = list_entry(e, NasQosFlowDesc, link);
        if (o->no_delta)
            continue;
        const NasQosFlowDesc *n = desc_find(new_list, o->qfi);
        if (!n) {
            nas_build_qos_flow_desc(out, 2, o, 0);
            continue;
        }
        if (n->qos.gbr_present != o->qos.gbr_present)
            goto fail;
        unsigned sel = 0;
        if (n->qos.qci != o->qos.qci)
            sel |= 0x02;
        if (n->qos.gbr_present) {
            sel |= n->qos.gbr_ul != o->qos.gbr_ul ? 0x04 : 0;
            sel |= n->qos.gbr_dl != o->qos.gbr_dl ? 0x08 : 0;
            sel |= n->qos.mbr_ul != o->qos.mbr_ul ? 0x10 : 0;
            sel |= n->qos.mbr_dl != o->qos.mbr_dl ? 0x20 : 0;
            if (n->avg_window_present &&
                (!o->avg_window_present || o->avg_window != n->avg_window))
                sel |= 0x40;
        }
        if (sel)
            nas_build_qos_flow_desc(out, 3, n, sel);
    }
    {
        int created = 0;
        qr_for_each(e, new_list)
        {
            const NasQosFlowDesc *n = list_entry(e, NasQosFlowDesc, link);
            if (desc_find(old_list, n->qfi))
                continue;
            if (request) {
                if (++created > 1)
                    goto fail;
                NasQosFlowDesc c = *n;
                c.qfi = 0;
                c.ebi = 0;
                nas_build_qos_flow_desc(out, 1, &c, 0xFE);
            } else {
                nas_build_qos_flow_desc(out, 1, n, 0xFE);
            }
        }
    }
    if (out->error)
        goto fail;
    return 1;
fail:
    dbuf_free(out);
    return 0;
}

int
nas_qos_flow_params_parse(NasQosFlowDesc *d, int op, int qfi, int count, const uint8_t *p, int len,
                          int flag_a, int flag_b)
{
    uint8_t seen[256] = {};
    int pos = 0;
    for (int i = 0; i < count; i++) {
        if (pos + 2 > len)
            return -1;
        const int id = p[pos], l = p[pos + 1];
        if (pos + 2 + l > len || seen[id])
            return -1;
        seen[id] = 1;
        const uint8_t *v = p + pos + 2;
        switch (id) {
        case 1:
            if (l != 1 || v[0] == 0 || v[0] == 0xFF)
                return -1;
            d->qos.qci = v[0];
            break;
        case 2:
        case 3:
        case 4:
        case 5: {
            if (l != 3 || v[0] == 0)
                return -1;
            // 1000 x 4^(unit - 1) bit/s per step; saturated, never wrapped
            __int128 rate = (__int128)(v[1] << 8 | v[2]) * 1000;
            for (int u = 1; u < v[0] && rate <= INT64_MAX; u++)
                rate *= 4;
            const int64_t r = rate > INT64_MAX ? INT64_MAX : (int64_t)rate;
            int64_t *dst[4] = {&d->qos.gbr_ul, &d->qos.gbr_dl, &d->qos.mbr_ul, &d->qos.mbr_dl};
            *dst[id - 2] = r;
            break;
        }
        case 6:
            if (l != 2)
                return -1;
            d->avg_window = (uint16_t)(v[0] << 8 | v[1]);
            d->avg_window_present = 1;
            break;
        case 7:
            if (flag_a) {
                if (l != 1)
                    return -1;
                d->ebi = v[0] >> 4;
            }
            break;
        default:
            break;
        }
        pos += 2 + l;
    }
    if (op == 1) {
        d->qfi = (uint8_t)qfi;
        if (!seen[1])
            d->qos.qci = (uint8_t)qfi;
        int g = seen[2] + seen[3], m = seen[4] + seen[5];
        if (flag_b && g == 0)
            m = 0;
        if (g + m != 0 && g + m != 4)
            return -1;
        d->qos.gbr_present = g + m == 4;
    }
    return pos;
}

int
nas_qos_flow_descs_parse(ListHead *list, const ListHead *ref, const uint8_t *p, int len, int mode,
                         int flag_a, int flag_b)
{
    if (mode != 1)
        nas_qos_flow_desc_list_free(list);
    const ListHead *lookup = ref ? ref : list;
    int pos = 0;
    while (pos < len) {
        if (pos + 3 > len)
            return -1;
        const int qfi = p[pos] & 0x3F, op = p[pos + 1] >> 5, e = p[pos + 2] & 0x40,
                  n = p[pos + 2] & 0x3F;
        pos += 3;
        if (flag_a && qfi == 0)
            return -1;
        if (mode == 0 && !(op == 1 && e))
            return -1;
        if ((op == 1 && !e) || (op == 2 && e))
            return -1;
        NasQosFlowDesc *existing = desc_find(lookup, qfi);
        if (op == 1 && existing)
            return -1;
        if ((op == 2 || op == 3) && !existing)
            return -1;
        if (op == 1 || op == 3) {
            NasQosFlowDesc t;
            if (op == 3) {
                t = *existing;
                t.avg_window_present = 0;
            } else {
                memset(&t, 0, sizeof(t));
                t.qfi = (uint8_t)qfi;
            }
            const int r = nas_qos_flow_params_parse(&t, op, qfi, n, p + pos, len - pos, flag_a, flag_b);
            if (r < 0)
                return -1;
            pos += r;
            if (op == 3 && !t.avg_window_present && existing->avg_window_present) {
                t.avg_window_present = 1;
                t.avg_window = existing->avg_window;
            }
            if (mode == 2 || op == 1) {
                NasQosFlowDesc *d = desc_new();
                if (!d)
                    return -1;
                *d = t;
                init_list_head(&d->link);
                d->op = (uint8_t)(mode == 2 ? op : 0);
                list_add_tail(&d->link, list);
                continue;
            }
            if (t.qos.qci != existing->qos.qci)
                return -1;
            if (e) {
                existing->qfi = t.qfi;
                existing->ebi = t.ebi;
                existing->qos = t.qos;
                existing->avg_window_present = t.avg_window_present;
                existing->avg_window = t.avg_window;
            } else if (t.avg_window_present) {
                existing->avg_window_present = 1;
                existing->avg_window = t.avg_window;
            }
            continue;
        }
        // deletion, and the codes without a meaning of their own
        if (op != 2) {
            for (int i = 0; i < n; i++) {
                if (pos + 2 > len || pos + 2 + p[pos + 1] > len)
                    return -1;
                pos += 2 + p[pos + 1];
            }
        }
        if (mode == 2) {
            NasQosFlowDesc *d = desc_new();
            if (!d)
                return -1;
            d->qfi = (uint8_t)qfi;
            d->op = (uint8_t)op;
            list_add_tail(&d->link, list);
        } else if (existing && existing != nullptr) {
            if (lookup == list) {
                list_del(&existing->link);
                tvk_free(existing);
            } else if (NasQosFlowDesc *mine = desc_find(list, qfi)) {
                list_del(&mine->link);
                tvk_free(mine);
            }
        }
    }
    return 0;
}
