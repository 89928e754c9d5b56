// NAS IE printers of identities, PLMNs, areas and slices (TS 24.008 10.5.1,
// TS 24.301 9.9.3, TS 24.501 9.11.2 and 9.11.3), and the PLMN and BCD digit
// helpers they share with the NGAP code.
#include "nas_print_internal.h"

#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "nas/nas_print.h"
#include "nas/nas_util.h"

#include <string.h>

using namespace nas_internal;

/* ---- PLMN and digit helpers ---- */

void
nas_plmn_from_digits(uint8_t out[3], const uint8_t in[3])
{
    uint8_t o0 = (uint8_t)(in[0] << 4 | in[0] >> 4);
    uint8_t o1 = (uint8_t)((in[2] & 0x0F) << 4 | in[1] >> 4);
    uint8_t o2 = (uint8_t)((in[2] & 0xF0) | (in[1] & 0x0F));
    out[0] = o0;
    out[1] = o1;
    out[2] = o2;
}

void
nas_plmn_to_digits(uint8_t out[3], const uint8_t in[3])
{
    uint8_t o0 = (uint8_t)(in[0] << 4 | in[0] >> 4);
    uint8_t o1 = (uint8_t)((in[1] & 0x0F) << 4 | (in[2] & 0x0F));
    uint8_t o2 = (uint8_t)((in[2] & 0xF0) | in[1] >> 4);
    out[0] = o0;
    out[1] = o1;
    out[2] = o2;
}

int
nas_plmn_to_digits_checked(uint8_t out[3], const uint8_t in[3])
{
    nas_plmn_to_digits(out, in);
    int mcc1 = out[0] >> 4, mcc2 = out[0] & 15, mcc3 = out[1] >> 4;
    int mnc1 = out[1] & 15, mnc2 = out[2] >> 4, mnc3 = out[2] & 15;
    if (mcc1 > 9 || mcc2 > 9 || mcc3 > 9 || mnc1 > 9 || mnc2 > 9)
        return -1;
    if (mnc3 >= 10 && mnc3 <= 14)
        return -1;
    return 0;
}

// Digit i (0-based) of a mobile identity: the high nibble of octet 1 first,
// then low and high nibble of each following octet.
static int
identity_nibble(const uint8_t *v, int i)
{
    int k = i + 1;
    return k & 1 ? v[k / 2] >> 4 : v[k / 2] & 15;
}

static int
identity_digit_count(const uint8_t *v, int len)
{
    return v[0] & 8 ? 2 * len - 1 : 2 * len - 2;
}

void
nas_identity_digits(char *out, int max_digits, const uint8_t *v, int len)
{
    out[0] = '\0';
    if (len <= 0)
        return;
    int n = identity_digit_count(v, len);
    if (n > max_digits || n < 0)
        return;
    for (int i = 0; i < n; i++) {
        int d = identity_nibble(v, i);
        out[i] = d > 9 ? '?' : (char)('0' + d);
    }
    out[n] = '\0';
}

int
nas_identity_digits_strict(char *out, int max_digits, const uint8_t *v, int len)
{
    out[0] = '\0';
    if (len <= 0)
        return -1;
    int n = identity_digit_count(v, len);
    if (n > max_digits || n < 0)
        return -1;
    for (int i = 0; i < n; i++) {
        int d = identity_nibble(v, i);
        if (d > 9) {
            out[0] = '\0';
            return -1;
        }
        out[i] = (char)('0' + d);
    }
    out[n] = '\0';
    return n;
}

int
nas_decode_eps_mobile_identity(NasEpsMobileId *out, const uint8_t *v, int len)
{
    memset(out, 0, sizeof(*out));
    if (len <= 0)
        return -1;
    out->type = v[0] & 7;
    switch (out->type) {
    case 1:
    case 3:
        return nas_identity_digits_strict(out->u.digits, 15, v, len) < 0 ? -1 : 0;
    case 6:
        if (len != 11 || nas_plmn_to_digits_checked(out->u.plmn, v + 1))
            return -1;
        out->mme_group_id = (uint16_t)be16(v + 4);
        out->mme_code = v[6];
        out->m_tmsi = be32(v + 7);
        return 0;
    default:
        return -1;
    }
}

void
nas_print_mcc_mnc(NasPrintCtx *ctx, const uint8_t plmn[3])
{
    uint8_t digits[3];
    char mcc[4], mnc[4];
    nas_plmn_to_digits(digits, plmn);
    lte_plmn_to_mcc_mnc(mcc, mnc, digits);
    nas_printf(ctx, "MCC = %s\n", mcc);
    nas_printf(ctx, "MNC = %s\n", mnc);
}

/* ---- Identities ---- */

static const NasValueName supi_formats[] = {
        {0, "IMSI"},
        {1, "Network Specific Identifier"},
        {2, "Global Line Identifier"},
        {3, "Global Cable Identifier"},
        {0, nullptr},
};
static const NasValueName protection_schemes[] = {
        {0, "Null scheme"},
        {1, "ECIES scheme profile A"},
        {2, "ECIES scheme profile B"},
        {0, nullptr},
};

static void
print_digits_line(NasPrintCtx *ctx, const char *label, int max, const uint8_t *v, int n)
{
    char d[20];
    nas_identity_digits(d, max, v, n);
    nas_printf(ctx, "%s = %s\n", label, d);
}

void
nas_print_mobile_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    if (n <= 0)
        return;
    ctx->indent += 2;
    int type = v[0] & 7;
    switch (type) {
    case 0:
        nas_printf(ctx, "No Identity\n");
        break;
    case 1:
        print_digits_line(ctx, "IMSI", 15, v, n);
        break;
    case 2:
        print_digits_line(ctx, "IMEI", 15, v, n);
        break;
    case 3:
        print_digits_line(ctx, "IMEISV", 16, v, n);
        break;
    case 4:
        if (n == 5)
            nas_printf(ctx, "TMSI/P-TMSI/M-TMSI = 0x%08x\n", be32(v + 1));
        else
            nas_printf(ctx, "TMSI/P-TMSI/M-TMSI = invalid length\n");
        break;
    default:
        nas_printf(ctx, "Unsupported identity type (%d)\n", type);
        break;
    }
    ctx->indent -= 2;
}

void
nas_print_eps_mobile_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    NasEpsMobileId id;
    if (nas_decode_eps_mobile_identity(&id, v, n)) {
        nas_printf(ctx, "Invalid EPS mobile identity =");
        print_hex_spaced(ctx, v, n);
        nas_print_raw(ctx, "\n");
    } else if (id.type == 1) {
        nas_printf(ctx, "IMSI = %s\n", id.u.digits);
    } else if (id.type == 6) {
        char mcc[4], mnc[4];
        lte_plmn_to_mcc_mnc(mcc, mnc, id.u.plmn);
        nas_printf(ctx, "MCC = %s\n", mcc);
        nas_printf(ctx, "MNC = %s\n", mnc);
        nas_printf(ctx, "MME Group ID = %d\n", id.mme_group_id);
        nas_printf(ctx, "MME Code = %d\n", id.mme_code);
        nas_printf(ctx, "M-TMSI = 0x%08x\n", id.m_tmsi);
    } else {
        nas_printf(ctx, "IMEI = %s\n", id.u.digits);
    }
    ctx->indent -= 2;
}

// "<label> = 0x" and the octets, one line.
static void
print_hex_line(NasPrintCtx *ctx, const char *label, const uint8_t *p, int n)
{
    nas_printf(ctx, "%s = 0x", label);
    print_hex(ctx, p, n);
    nas_print_raw(ctx, "\n");
}

static char
digit_char(int d)
{
    return d > 9 ? '?' : (char)('0' + d);
}

static void
print_suci_imsi(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    if (n < 9) {
        nas_printf(ctx, "Invalid length\n");
        return;
    }
    nas_print_mcc_mnc(ctx, v + 1);
    int rd[4] = {v[4] & 15, v[4] >> 4, v[5] & 15, v[5] >> 4};
    int nr;
    if (rd[1] == 0xF)
        nr = 1;
    else if (v[5] == 0xFF)
        nr = 2;
    else if (rd[3] < 0xF)
        nr = 4;
    else
        nr = 3;
    char ri[5];
    for (int i = 0; i < nr; i++)
        ri[i] = digit_char(rd[i]);
    ri[nr] = '\0';
    nas_printf(ctx, "Routing indicator = %s\n", ri);
    int scheme = v[6] & 15;
    nas_printf(ctx, "Protection scheme id = %d (%s)\n", scheme,
               nas_value_name(protection_schemes, scheme));
    nas_printf(ctx, "Home network public key identifier = %d\n", v[7]);
    switch (scheme) {
    case 0: {
        if (n > 13) {
            nas_printf(ctx, "MSIN = invalid length\n");
            break;
        }
        char msin[11];
        int k = 0;
        for (int i = 8; i < n; i++) {
            msin[k++] = digit_char(v[i] & 15);
            msin[k++] = digit_char(v[i] >> 4);
        }
        if ((v[n - 1] >> 4) == 0xF)
            k--;
        msin[k] = '\0';
        nas_printf(ctx, "MSIN = %s\n", msin);
        break;
    }
    case 1:
    case 2: {
        int key = scheme == 1 ? 32 : 33;
        if (n < 17 + key) {
            nas_printf(ctx, "Invalid length\n");
            break;
        }
        print_hex_line(ctx, "ECC ephemeral public key", v + 8, key);
        print_hex_line(ctx, "Ciphertext", v + 8 + key, n - 16 - key);
        print_hex_line(ctx, "MAC tag", v + n - 8, 8);
        break;
    }
    default:
        print_hex_line(ctx, "Value", v + 8, n - 8);
        break;
    }
}

void
nas_print_5gs_mobile_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    if (n <= 0)
        return;
    ctx->indent += 2;
    switch (v[0] & 7) {
    case 0:
        nas_printf(ctx, "No Identity\n");
        break;
    case 1: {
        nas_printf(ctx, "SUCI\n");
        ctx->indent += 2;
        int fmt = (v[0] >> 4) & 7;
        nas_printf(ctx, "SUPI format = %d (%s)\n", fmt, nas_value_name(supi_formats, fmt));
        if (fmt == 0) {
            print_suci_imsi(ctx, v, n);
        } else if (fmt <= 3) {
            if (n > 1)
                nas_printf(ctx, "SUCI NAI = %.*s\n", n - 1, (const char *)v + 1);
            else
                nas_printf(ctx, "SUCI NAI = invalid length\n");
        } else {
            print_hex_line(ctx, "Value", v + 1, n - 1);
        }
        ctx->indent -= 2;
        break;
    }
    case 2:
        if (n != 11) {
            nas_printf(ctx, "5G-GUTI = invalid length\n");
            break;
        }
        nas_printf(ctx, "5G-GUTI\n");
        ctx->indent += 2;
        nas_print_mcc_mnc(ctx, v + 1);
        nas_printf(ctx, "AMF Region ID = %u\n", v[4]);
        nas_printf(ctx, "AMF Set ID = %u\n", be16(v + 5) >> 6);
        nas_printf(ctx, "AMF Pointer = %u\n", v[6] & 0x3Fu);
        nas_printf(ctx, "5G-TMSI = 0x%08x\n", be32(v + 7));
        ctx->indent -= 2;
        break;
    case 3:
        print_digits_line(ctx, "IMEI", 15, v, n);
        break;
    case 4:
        if (n != 7) {
            nas_printf(ctx, "5G-S-TMSI = invalid length\n");
            break;
        }
        nas_printf(ctx, "5G-S-TMSI\n");
        ctx->indent += 2;
        nas_printf(ctx, "AMF Set ID = %u\n", be16(v + 1) >> 6);
        nas_printf(ctx, "AMF Pointer = %u\n", v[2] & 0x3Fu);
        nas_printf(ctx, "5G-TMSI = 0x%08x\n", be32(v + 3));
        ctx->indent -= 2;
        break;
    case 5:
        print_digits_line(ctx, "IMEISV", 16, v, n);
        break;
    case 6:
        if (n != 7) {
            nas_printf(ctx, "MAC address = invalid length\n");
            break;
        }
        nas_printf(ctx, "MAC address\n");
        ctx->indent += 2;
        nas_printf(ctx, "MAURI = %d\n", bit(v[0], 4));
        nas_printf(ctx, "MAC address = %02x:%02x:%02x:%02x:%02x:%02x\n", v[1], v[2], v[3], v[4],
                   v[5], v[6]);
        ctx->indent -= 2;
        break;
    default: // EUI-64: the name line only
        break;
    }
    ctx->indent -= 2;
}

/* ---- PLMNs and areas ---- */

void
nas_print_plmn(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    if (n < 3)
        nas_printf(ctx, "Invalid length\n");
    else
        nas_print_mcc_mnc(ctx, v);
    ctx->indent -= 2;
}

void
nas_print_plmn_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int i = 0; i + 3 <= n; i += 3) {
        nas_printf(ctx, "PLMN #%d\n", i / 3 + 1);
        ctx->indent += 2;
        nas_print_mcc_mnc(ctx, v + i);
        ctx->indent -= 2;
    }
    ctx->indent -= 2;
}

// PLMN and a code of @p code_len octets after it.
static void
print_plmn_code(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, int code_len,
                const char *fmt)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    if (n < 3 + code_len) {
        nas_printf(ctx, "Invalid length\n");
    } else {
        nas_print_mcc_mnc(ctx, v);
        nas_printf(ctx, fmt, code_len == 2 ? be16(v + 3) : be24(v + 3));
    }
    ctx->indent -= 2;
}

void
nas_print_lai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_plmn_code(ctx, ie, value, 2, "LAC = 0x%04x\n");
}

void
nas_print_eps_tai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_plmn_code(ctx, ie, value, 2, "TAC = 0x%04x\n");
}

void
nas_print_5gs_tai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_plmn_code(ctx, ie, value, 3, "TAC = 0x%06x\n");
}

void
nas_print_service_area_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    int base = ctx->indent;
    int pos = 0;
    while (pos < n) {
        const uint8_t *p = v + pos;
        int allowed = p[0] >> 7, type = (p[0] >> 5) & 3, k = p[0] & 31;
        ctx->indent = base + 4;
        nas_printf(ctx, "Allowed type: %s(%d)\n", allowed ? "Not-allowed" : "Allowed", allowed);
        nas_printf(ctx, "Type of list = %d\n", type);
        nas_printf(ctx, "Number of elements = %d\n", k);
        int need = type == 0 ? 7 + 3 * k : type == 1 ? 7 : type == 2 ? 7 + 6 * k : 4;
        ctx->indent = base + 6;
        if (need > n - pos) {
            nas_printf(ctx, "Invalid length\n");
            break;
        }
        switch (type) {
        case 0:
            nas_print_mcc_mnc(ctx, p + 1);
            for (int i = 0; i <= k; i++)
                nas_printf(ctx, "TAC = 0x%06x\n", be24(p + 4 + 3 * i));
            break;
        case 1:
            nas_print_mcc_mnc(ctx, p + 1);
            nas_printf(ctx, "TAC = 0x%06x\n", be24(p + 4));
            break;
        case 2:
            for (int i = 0; i <= k; i++) {
                nas_print_mcc_mnc(ctx, p + 1 + 6 * i);
                nas_printf(ctx, "TAC = 0x%06x\n", be24(p + 4 + 6 * i));
            }
            break;
        default:
            nas_print_mcc_mnc(ctx, p + 1);
            break;
        }
        pos += need;
    }
    ctx->indent = base;
}

// One CAG information list, plain (@p ext 0) or extended. Every part of an
// entry must lie within the entry and the value; one that does not prints
// "Invalid length" and ends the IE.
static void
print_cag_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value, int ext)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    int base = ctx->indent;
    ctx->indent = base + 2;
    if (n < (ext ? 10 : 9)) {
        nas_printf(ctx, "Invalid length of CAG information list content %ld\n", (long)n);
        ctx->indent = base;
        return;
    }
    int pos = 0;
    for (int entry = 1; pos < n; entry++) {
        ctx->indent = base + 2;
        nas_printf(ctx, "Entry %d:\n", entry);
        ctx->indent = base + 4;
        int lsize = ext ? 2 : 1;
        if (n - pos < lsize) {
            nas_printf(ctx, "Invalid length\n");
            break;
        }
        int len = ext ? (int)be16(v + pos) : v[pos];
        if (len < 8 || len % 4) {
            nas_printf(ctx, "Invalid length %d\n", len);
            break;
        }
        const uint8_t *e = v + pos + lsize;
        if (len > n - pos - lsize) {
            nas_printf(ctx, "Invalid length\n");
            break;
        }
        nas_printf(ctx, "Length: %d\n", len);
        nas_print_mcc_mnc(ctx, e);
        uint8_t flags = e[3];
        if (ext) {
            nas_printf(ctx, "CAILI: %d\n", bit(flags, 4));
            nas_printf(ctx, "LCI: %d\n", bit(flags, 3));
        }
        nas_printf(ctx, "CAG only: %d\n", bit(flags, 1));
        int at = 4, ids_len;
        bool bad = false;
        if (bit(flags, 3)) {
            if (len - at < 2) {
                bad = true;
            } else {
                ids_len = (int)be16(e + at);
                at += 2;
                nas_printf(ctx, "Length of CAG-ID without additional information list: %d\n",
                           ids_len);
                bad = ids_len > len - at;
            }
        } else {
            ids_len = len - at;
        }
        if (!bad) {
            for (int i = 0; i + 4 <= ids_len; i += 4)
                nas_printf(ctx, "CAG id %d: %u\n", i / 4 + 1, be32(e + at + i));
            at += ids_len;
            if (bit(flags, 4)) {
                if (len - at < 2) {
                    bad = true;
                } else {
                    int c = (int)be16(e + at);
                    at += 2;
                    nas_printf(ctx,
                               "Length of CAG-ID with additional information list contents: %d\n",
                               c);
                    if (c > len - at) {
                        bad = true;
                    } else {
                        nas_printf(ctx, "CAG-ID with additional information: 0x");
                        print_hex(ctx, e + at, c);
                        nas_print_raw(ctx, "\n");
                    }
                }
            }
        }
        if (bad) {
            nas_printf(ctx, "Invalid length\n");
            break;
        }
        pos += lsize + len;
    }
    ctx->indent = base;
}

void
nas_print_cag_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_cag_list(ctx, ie, value, 0);
}

void
nas_print_extended_cag_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    print_cag_list(ctx, ie, value, 1);
}

void
nas_print_truncated_5g_s_tmsi_config(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    if (n <= 0)
        return;
    ctx->indent += 2;
    nas_printf(ctx, "Truncated AMF Set ID = %d least significant bits\n", v[0] >> 4);
    nas_printf(ctx, "Truncated AMF Pointer = %d least significant bits\n", v[0] & 15);
    ctx->indent -= 2;
}

void
nas_print_reactivation_error_cause(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int i = 0; i + 2 <= n; i += 2) {
        nas_printf(ctx, "PDU session ID = %u\n", v[i]);
        nas_printf(ctx, "Cause = 0x%02x (%s)\n", v[i + 1],
                   nas_value_name(nas_5gmm_cause_names, v[i + 1]));
    }
    ctx->indent -= 2;
}

/* ---- Names ---- */

void
nas_print_apn(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    char *s = lte_decode_dns_name(v, (size_t)n);
    if (s) {
        nas_printf(ctx, "%s = \"%s\"\n", ie->name, s);
        tvk_free(s);
    } else {
        nas_printf(ctx, "%s = decoding failed: 0x", ie->name);
        print_hex(ctx, v, n);
        nas_print_raw(ctx, "\n");
    }
}

int
nas_print_dnn_label(NasPrintCtx *ctx, const uint8_t *p, int avail)
{
    if (avail < 1 || p[0] == 0 || p[0] > avail - 1)
        return -1;
    int len = p[0];
    char *s = lte_decode_dns_name(p + 1, (size_t)len);
    if (!s)
        return -1;
    nas_printf(ctx, "DNN = \"%s\"\n", s);
    tvk_free(s);
    return len + 1;
}

/* ---- NSSAI family ---- */

static const char *
snssai_len_name(unsigned len)
{
    switch (len) {
    case 1:
        return "SST";
    case 2:
        return "SST and mapped HPLMN SST";
    case 4:
        return "SST and SD";
    case 5:
        return "SST, SD and mapped HPLMN SST";
    case 8:
        return "SST, SD, mapped HPLMN SST and mapped HPLMN SD";
    default:
        return "?";
    }
}

int
nas_print_snssai_contents(NasPrintCtx *ctx, const uint8_t *p, int avail, int len)
{
    nas_printf(ctx, "Length of S-NSSAI contents = %u (%s)\n", (unsigned)len,
               snssai_len_name((unsigned)len));
    if (avail < len) {
        nas_printf(ctx, "Invalid length\n");
        return -1;
    }
    switch (len) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 8:
        break;
    default:
        nas_printf(ctx, "Unknown encoding\n");
        return -1;
    }
    nas_printf(ctx, "SST = 0x%02x\n", p[0]);
    if (len == 2)
        nas_printf(ctx, "Mapped HPLMN SST = 0x%02x\n", p[1]);
    if (len >= 4)
        nas_printf(ctx, "SD = 0x%06x\n", be24(p + 1));
    if (len >= 5)
        nas_printf(ctx, "Mapped HPLMN SST = 0x%02x\n", p[4]);
    if (len == 8)
        nas_printf(ctx, "Mapped HPLMN SD = 0x%06x\n", be24(p + 5));
    return len;
}

void
nas_print_snssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_print_snssai_contents(ctx, v, n, n);
    ctx->indent -= 2;
}

void
nas_print_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int pos = 0; n - pos >= 2;) {
        nas_printf(ctx, "S-NSSAI\n");
        ctx->indent += 2;
        int r = nas_print_snssai_contents(ctx, v + pos + 1, n - pos - 1, v[pos]);
        ctx->indent -= 2;
        if (r < 0)
            break;
        pos += 1 + r;
    }
    ctx->indent -= 2;
}

void
nas_print_mapped_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int pos = 0; pos < n;) {
        int len = v[pos];
        nas_printf(ctx, "Mapped S-NSSAI\n");
        ctx->indent += 2;
        nas_printf(ctx, "Length of mapped S-NSSAI = %d\n", len);
        bool bad = len == 0 || len > n - pos - 1;
        if (bad) {
            nas_printf(ctx, "Invalid length\n");
        } else {
            const uint8_t *e = v + pos + 1;
            nas_printf(ctx, "Mapped HPLMN SST = 0x%02x\n", e[0]);
            if (len > 3)
                nas_printf(ctx, "Mapped HPLMN SD = 0x%06x\n", be24(e + 1));
        }
        ctx->indent -= 2;
        if (bad)
            break;
        pos += 1 + len;
    }
    ctx->indent -= 2;
}

static const NasValueName rejected_causes[] = {
        {0, "S-NSSAI not available in the current PLMN or SNPN"},
        {1, "S-NSSAI not available in the current registration area"},
        {2, "S-NSSAI not available due to the failed or revoked network slice-specific "
            "authentication and authorization"},
        {3, "S-NSSAI not available due to maximum number of UEs reached"},
        {0, nullptr},
};

// One rejected S-NSSAI at v[pos]; @return its octets, or -1 after "Invalid
// length" when it does not fit.
static int
print_rejected_snssai(NasPrintCtx *ctx, const uint8_t *e, int avail, int extended)
{
    int len = e[0] >> 4, cause = e[0] & 15;
    nas_printf(ctx, "Rejected S-NSSAI\n");
    ctx->indent += 2;
    nas_printf(ctx, "Length of rejected S-NSSAI = %d\n", len);
    nas_printf(ctx, "Cause = %d (%s)\n", cause, nas_value_name(rejected_causes, cause));
    int r = len + 1;
    if (len == 0 || len > avail - 1) {
        nas_printf(ctx, "Invalid length\n");
        r = -1;
    } else {
        nas_printf(ctx, "SST = 0x%02x\n", e[1]);
        if (len >= 4)
            nas_printf(ctx, "SD = 0x%06x\n", be24(e + 2));
        if (extended && len >= 5)
            nas_printf(ctx, "Mapped HPLMNSST = 0x%02x\n", e[5]);
        if (extended && len >= 8)
            nas_printf(ctx, "Mapped HPLMNSD = 0x%06x\n", be24(e + 6));
    }
    ctx->indent -= 2;
    return r;
}

void
nas_print_rejected_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    for (int pos = 0; pos < n;) {
        int r = print_rejected_snssai(ctx, v + pos, n - pos, 0);
        if (r < 0)
            break;
        pos += r;
    }
    ctx->indent -= 2;
}

static const NasValueName ext_rejected_list_types[] = {
        {0, "list of S-NSSAIs without any associated back-off timer value"},
        {1, "list of S-NSSAIs with one associated back-off timer value that applies to all "
            "S-NSSAIs in the list"},
        {0, nullptr},
};

void
nas_print_extended_rejected_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    int base = ctx->indent;
    ctx->indent = base + 2;
    for (int pos = 0; pos < n;) {
        ctx->indent = base + 2;
        nas_printf(ctx, "Partial extended rejected NSSAI list\n");
        ctx->indent = base + 4;
        int type = (v[pos] >> 4) & 7, count = (v[pos] & 15) + 1;
        nas_printf(ctx, "Type of list = %d (%s)\n", type,
                   nas_value_name(ext_rejected_list_types, type));
        nas_printf(ctx, "Number of elements = %d\n", count);
        pos++;
        bool bad = false;
        if (type == 1) {
            if (pos >= n) {
                nas_printf(ctx, "Invalid length\n");
                break;
            }
            nas_print_timer_value(ctx, "Back-off timer", v[pos], 1);
            pos++;
        }
        for (int i = 0; i < count && i < 8; i++) {
            if (pos >= n) {
                nas_printf(ctx, "Invalid length\n");
                bad = true;
                break;
            }
            int r = print_rejected_snssai(ctx, v + pos, n - pos, 1);
            if (r < 0) {
                bad = true;
                break;
            }
            pos += r;
        }
        if (bad)
            break;
    }
    ctx->indent = base;
}
