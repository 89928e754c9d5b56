// S-NSSAI, QoS-parameter and GPRS timer helpers of the NAS codec.
#include "nas/nas_util.h"

#include "common/asn1_utils.h"
#include "common/json_field.h"

/* ---- QoS parameters ---- */

int
nas_qci_is_gbr(uint8_t v, int is_5gs)
{
    if (v <= 4)
        return 1;
    switch (v) {
    case 65:
    case 66:
    case 67:
    case 71:
    case 72:
    case 73:
    case 74:
    case 75:
    case 76:
    case 82:
    case 83:
    case 84:
    case 85:
        return 1;
    default:
        return is_5gs && v >= 86 && v <= 90;
    }
}

int
json_parse_qos_params(NasQosParams *out, int *present, const JSONValue *obj, int is_5gs)
{
    if (present)
        *present = 0;
    const char *id = is_5gs ? "5qi" : "qci";
    if (!json_object_get(obj, id)) {
        if (present)
            return 0;
        json_error(obj, "expecting '%s' field", id);
        return -1;
    }
    int qci;
    if (json_get_int_range(obj, id, 1, 255, &qci) < 0)
        return -1;
    out->qci = (uint8_t)qci;
    if (present)
        *present = 1;
    out->gbr_present = 0;
    const JSONValue *gbr = json_object_get(obj, "gbr");
    if (!gbr) {
        if (nas_qci_is_gbr(out->qci, is_5gs)) {
            json_error(obj, "no GBR configuration defined for %s%d", is_5gs ? "5QI" : "QCI", qci);
            return -1;
        }
        return 0;
    }
    const int64_t max = 4000000000000LL;
    if (json_get_int64_range(gbr, "maximum_bitrate_dl", 0, max, &out->mbr_dl) < 0 ||
        json_get_int64_range(gbr, "maximum_bitrate_ul", 0, max, &out->mbr_ul) < 0 ||
        json_get_int64_range(gbr, "guaranteed_bitrate_dl", 0, max, &out->gbr_dl) < 0 ||
        json_get_int64_range(gbr, "guaranteed_bitrate_ul", 0, max, &out->gbr_ul) < 0)
        return -1;
    out->gbr_present = 1;
    return 0;
}

/* ---- GPRS timers (TS 24.008 10.5.7.3, 10.5.7.4a) ---- */

int
nas_gprs_timer_encode(int s)
{
    if (s < 0)
        return 0xE0;
    if (s < 63)
        return s / 2;
    if (s < 1861)
        return 0x20 | s / 60;
    if (s > 11160)
        return -1;
    return 0x40 | s / 360;
}

int
nas_gprs_timer_decode(int v)
{
    if (v >= 64 && v <= 95)
        return (v & 0x1F) * 360;
    if (v >= 224 && v <= 255)
        return -1;
    if (v < 32)
        return (v & 0x1F) * 2;
    return (v & 0x1F) * 60;
}

int
nas_gprs_timer3_encode(int s)
{
    if (s < 0)
        return 0xE0;
    if (s < 63)
        return 0x60 | s / 2;
    if (s < 931)
        return 0x80 | s / 30;
    if (s < 1861)
        return 0xA0 | s / 60;
    if (s < 18601)
        return s / 600;
    if (s < 111601)
        return 0x20 | s / 3600;
    if (s < 1116001)
        return 0x40 | s / 36000;
    if (s > 35712000)
        return -1;
    // Below one 320-hour unit the value truncates to 0; 31 x 10 hours is the
    // largest code that does not exceed it.
    if (s < 1152000)
        return 0x40 | 31;
    return 0xC0 | s / 1152000;
}

int
nas_gprs_timer3_decode(int v)
{
    const int value = v & 0x1F;
    if (v > 255)
        return value * 3600;
    switch (v >> 5) {
    case 0:
        return value * 600;
    case 1:
        return value * 3600;
    case 2:
        return value * 36000;
    case 3:
        return value * 2;
    case 4:
        return value * 30;
    case 5:
        return value * 60;
    case 6:
        return value * 1152000;
    default:
        return -1;
    }
}

/* ---- S-NSSAI (TS 24.501 9.11.2.8, 9.11.3.37) ---- */

static uint32_t
be24(const uint8_t *p)
{
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

int
nas_snssai_decode(LteSnssai *out, int *mapped_present, LteSnssai *mapped, int len, const uint8_t *d)
{
    int has_mapped;
    switch (len) {
    case 1:
        out->sst = d[0];
        out->sd_present = 0;
        has_mapped = 0;
        break;
    case 2:
        out->sst = d[0];
        out->sd_present = 0;
        has_mapped = 1;
        if (mapped) {
            mapped->sst = d[1];
            mapped->sd_present = 0;
        }
        break;
    case 4:
    case 5:
        out->sst = d[0];
        out->sd = be24(d + 1);
        out->sd_present = 1;
        has_mapped = len == 5;
        if (mapped && has_mapped) {
            mapped->sst = d[4];
            mapped->sd_present = 0;
        }
        break;
    case 8:
        out->sst = d[0];
        out->sd = be24(d + 1);
        out->sd_present = out->sd != 0xFFFFFF;
        has_mapped = 1;
        if (mapped) {
            mapped->sst = d[4];
            mapped->sd = be24(d + 5);
            mapped->sd_present = 1;
        }
        break;
    default:
        return 0;
    }
    if (mapped_present)
        *mapped_present = has_mapped;
    return 1;
}

int
nas_nssai_decode(LteSnssaiList *out, const ASN1OctetString *value)
{
    lte_snssai_list_init(out);
    uint64_t pos = 0;
    while (pos < value->len) {
        const uint64_t len = value->buf[pos++];
        LteSnssai s = {};
        if (len > value->len - pos ||
            !nas_snssai_decode(&s, nullptr, nullptr, (int)len, value->buf + pos) ||
            lte_snssai_list_add(out, &s) < 0) {
            lte_snssai_list_free(out);
            return -1;
        }
        pos += len;
    }
    return 0;
}

int
nas_snssai_to_octet_string(const LteSnssai *s, ASN1OctetString *out)
{
    if (s->sd_present)
        return set_octet_string(out, 4, (uint32_t)s->sst << 24 | (s->sd & 0xFFFFFF));
    return set_octet_string(out, 1, s->sst);
}
