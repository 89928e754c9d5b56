// NAS IE printers built on packet filters: the traffic flow template and
// traffic flow aggregate (TS 24.008 10.5.6.12), the QoS rules (TS 24.501
// 9.11.4.13) and the mapped EPS bearer contexts (TS 24.501 9.11.4.8). One
// walker serves the packet filter lists of TFTs and QoS rules; it differs
// between them only in the operation names, the precedence octet of a TFT
// filter and the components each allows. Every walk stays inside the IE
// value and leaves the indent as it found it.
#include "nas_print_internal.h"

#include "nas/nas_print.h"

#include <arpa/inet.h>
#include <stdint.h>

using namespace nas_internal;

namespace
{

const NasValueName tft_op_names[] = {
        {0, "ignore this IE"},
        {1, "create new TFT"},
        {2, "delete existing TFT"},
        {3, "add packet filters to existing TFT"},
        {4, "replace packet filters in existing TFT"},
        {5, "delete packet filters from existing TFT"},
        {6, "no TFT operation"},
        {0, nullptr},
};

const NasValueName rule_op_names[] = {
        {1, "create new QoS rule"},
        {2, "delete existing QoS rule"},
        {3, "modify existing QoS rule and add packet filters"},
        {4, "modify existing QoS rule and replace all packet filters"},
        {5, "modify existing QoS rule and delete packet filters"},
        {6, "modify existing QoS rule without modifying packet filters"},
        {0, nullptr},
};

const char *const pf_direction_names[4] = {"pre Rel-7 TFT filter", "downlink only", "uplink only",
                                           "bidirectional"};

void
print_hex_line(NasPrintCtx *ctx, const char *head, const uint8_t *p, int n)
{
    nas_printf(ctx, "%s", head);
    print_hex(ctx, p, n);
    nas_print_raw(ctx, "\n");
}

/// Octets of the value of a known component type, or -1 for a type the
/// list does not allow.
int
component_len(uint8_t type, int qos_rule)
{
    switch (type) {
    case 0x01:
        return qos_rule ? 0 : -1;
    case 0x10:
    case 0x11:
        return 8;
    case 0x20:
        return qos_rule ? -1 : 32;
    case 0x21:
    case 0x23:
        return 17;
    case 0x30:
    case 0x85:
    case 0x86:
        return 1;
    case 0x40:
    case 0x50:
    case 0x70:
    case 0x83:
    case 0x84:
    case 0x87:
        return 2;
    case 0x41:
    case 0x51:
    case 0x60:
        return 4;
    case 0x80:
        return 3;
    case 0x81:
    case 0x82:
        return 6;
    case 0x88:
    case 0x89:
        return qos_rule ? 12 : -1;
    default:
        return -1;
    }
}

void
print_component(NasPrintCtx *ctx, uint8_t type, const uint8_t *v)
{
    switch (type) {
    case 0x01:
        nas_printf(ctx, "Match-all\n");
        break;
    case 0x10:
    case 0x11:
        nas_print_ipv4_filter_address(ctx, type == 0x10 ? "remote" : "local", v);
        break;
    case 0x20: {
        char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, v, a, sizeof a);
        inet_ntop(AF_INET6, v + 16, m, sizeof m);
        nas_printf(ctx, "IPv6 remote address = %s mask %s\n", a, m);
        break;
    }
    case 0x21:
    case 0x23:
        nas_print_ipv6_filter_address(ctx, type == 0x21 ? "remote" : "local", v);
        break;
    case 0x30:
        nas_printf(ctx, "Protocol identifier/Next header = %u\n", v[0]);
        break;
    case 0x40:
    case 0x50:
        nas_printf(ctx, "Single %s port = %u\n", type == 0x40 ? "local" : "remote", be16(v));
        break;
    case 0x41:
    case 0x51:
        nas_printf(ctx, "%s port range = [%u;%u]\n", type == 0x41 ? "Local" : "Remote", be16(v),
                   be16(v + 2));
        break;
    case 0x60:
        nas_printf(ctx, "Security parameter index = 0x%08x\n", be32(v));
        break;
    case 0x70:
        nas_printf(ctx, "Type of service/Traffic class = 0x%02x mask 0x%02x\n", v[0], v[1]);
        break;
    case 0x80:
        nas_printf(ctx, "Flow label = 0x%05x\n", be24(v) & 0xFFFFF);
        break;
    case 0x81:
    case 0x82:
        nas_printf(ctx, "%s MAC address = %02x:%02x:%02x:%02x:%02x:%02x\n",
                   type == 0x81 ? "Destination" : "Source", v[0], v[1], v[2], v[3], v[4], v[5]);
        break;
    case 0x83:
    case 0x84:
        nas_printf(ctx, "802.1Q %c-TAG VID = %d\n", type == 0x83 ? 'C' : 'S',
                   (int)(be16(v) & 0xFFF));
        break;
    case 0x85:
    case 0x86:
        nas_printf(ctx, "802.1Q %c-TAG PCP/DEI = %d/%d\n", type == 0x85 ? 'C' : 'S',
                   (v[0] >> 1) & 7, v[0] & 1);
        break;
    case 0x87:
        nas_printf(ctx, "Ethertype = 0x%04x\n", be16(v));
        break;
    case 0x88:
    case 0x89:
        nas_print_mac_range(ctx, type == 0x88, v, 12);
        break;
    default:
        break;
    }
}

/// The packet filter list of a TFT (@p qos_rule 0) or of a QoS rule (1).
/// @p *pos is at the operation octet, @p content_end bounds the TFT or the
/// rule, @p limit is the end of the whole value. @return 0 with @p *pos
/// after the last octet used, or -1
int
nas_print_packet_filter_list(NasPrintCtx *ctx, const uint8_t *v, int *pos, int content_end,
                             int limit, int qos_rule)
{
    const int start = *pos;
    if (start >= limit || start >= content_end)
        return -1;
    const uint8_t op = v[start];
    const int code = op >> 5, flag = bit(op, 5), n = op & 0x0F;
    const int content_len = content_end - start;
    if (qos_rule) {
        nas_printf(ctx, "Rule operation code = %d (%s)\n", code,
                   nas_value_name(rule_op_names, code));
        nas_printf(ctx, "DQR = %d (%s)\n", flag,
                   flag ? "the QoS rule is the default QoS rule"
                        : "the QoS rule is not the default QoS rule");
    } else {
        nas_printf(ctx, "TFT operation code = %d (%s)\n", code, nas_value_name(tft_op_names, code));
        nas_printf(ctx, "E = %d (%s)\n", flag,
                   flag ? "parameters list is included" : "parameters list is not included");
    }
    nas_printf(ctx, "Number of packet filters = %d\n", n);

    int inside = 0; // the indent was raised for a filter
    auto error = [&]() {
        if (inside)
            ctx->indent -= 2;
        print_hex_line(ctx, "Error detected, abort decoding: 0x", v + start, limit - start);
        return -1;
    };

    int p = start + 1;
    switch (code) {
    case 0:
    case 7:
        print_hex_line(ctx, "Unknown operation code, abort decoding: 0x", v + start, limit - start);
        return -1;
    case 2:
        if (content_len != 1 || n != 0)
            return error();
        break;
    case 6:
        if (n != 0)
            return error();
        break;
    case 5:
        for (int k = 0; k < n; k++, p++) {
            if (p >= limit)
                return error();
            nas_printf(ctx, "Packet filter identifier = %d\n", v[p]);
        }
        break;
    default: // 1, 3, 4: whole packet filters
        for (int k = 0; k < n; k++) {
            if (p + (qos_rule ? 3 : 4) > limit)
                return -1;
            nas_printf(ctx, "Packet filter identifier = %d\n", v[p] & 0x0F);
            ctx->indent += 2;
            inside = 1;
            const int d = (v[p] >> 4) & 3;
            nas_printf(ctx, "Packet filter direction = %d (%s)\n", d, pf_direction_names[d]);
            p++;
            if (!qos_rule)
                nas_printf(ctx, "Packet filter evaluation precedence = %d\n", v[p++]);
            const int c = v[p++];
            const int end = p + c;
            if (end > content_end)
                return error();
            while (p < end) {
                const uint8_t type = v[p++];
                const int need = component_len(type, qos_rule);
                if (need < 0) {
                    nas_printf(ctx, "Packet filter component 0x%02x = 0x", type);
                    print_hex(ctx, v + p, end - p);
                    nas_print_raw(ctx, "\n");
                    p = end;
                    break;
                }
                if (need > end - p)
                    return error();
                print_component(ctx, type, v + p);
                p += need;
            }
            ctx->indent -= 2;
            inside = 0;
        }
        break;
    }
    *pos = p;
    return 0;
}

void
print_invalid(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    print_hex_line(ctx, "Invalid IE content, aborting decoding: 0x", v, n);
}

/// The parameters list of a TFT (TS 24.008 10.5.6.12) from @p pos.
bool
print_tft_parameters(NasPrintCtx *ctx, const uint8_t *v, int pos, int n)
{
    while (pos < n) {
        if (n - pos < 3 || v[pos + 1] == 0 || v[pos + 1] > n - pos - 2)
            return false;
        const int id = v[pos], len = v[pos + 1];
        switch (id) {
        case 1:
            nas_printf(ctx, "Authorization Token = 0x");
            break;
        case 2:
            nas_printf(ctx, "Flow Identifier = 0x");
            break;
        case 3:
            nas_printf(ctx, "Packet Filter Identifier = 0x");
            break;
        default:
            nas_printf(ctx, "Parameter identifier 0x%02x = 0x", id);
            break;
        }
        print_hex(ctx, v + pos + 2, len);
        nas_print_raw(ctx, "\n");
        pos += 2 + len;
    }
    return true;
}

const NasValueName mapped_op_names[] = {
        {1, "create new EPS bearer"},
        {2, "delete existing EPS bearer"},
        {3, "modify existing EPS bearer"},
        {0, nullptr},
};

/// One mapped EPS bearer context of @p v at @p p; @return the position
/// after it, or -1 (nothing printed about the failure yet).
int
print_mapped_context(NasPrintCtx *ctx, const uint8_t *v, int p, int n, int dir)
{
    if (n - p < 4)
        return -1;
    nas_printf(ctx, "EPS bearer identity = %d\n", v[p] >> 4);
    const int len = (int)be16(v + p + 1);
    if (len == 0 || len > n - p - 3)
        return -1;
    const int end = p + 3 + len;
    p += 3;
    const uint8_t op = v[p++];
    const int code = op >> 6, e = bit(op, 5), count = op & 0x0F;
    nas_printf(ctx, "Operation code = %d (%s)\n", code, nas_value_name(mapped_op_names, code));
    if (code == 1)
        nas_printf(ctx, "E = %d (%s)\n", e,
                   e ? "parameters list is included" : "parameters list is not included");
    else if (code == 3)
        nas_printf(ctx, "E = %d (%s)\n", e,
                   e ? "replacement of all previously provided parameters list"
                     : "extension of previously provided parameters list");
    else
        nas_printf(ctx, "E = %d\n", e);
    nas_printf(ctx, "Number of EPS parameters = %d\n", count);
    for (int k = 0; k < count; k++) {
        if (end - p < 2)
            return -1;
        const int id = v[p], plen = v[p + 1];
        const uint8_t *c = v + p + 2;
        if (plen > end - p - 2)
            return -1;
        switch (id) {
        case 1:
            nas_printf(ctx, "Mapped EPS QoS parameters:\n");
            ctx->indent += 2;
            nas_print_eps_qos_values(ctx, c, plen, dir);
            ctx->indent -= 2;
            break;
        case 2:
            nas_printf(ctx, "Mapped extended EPS QoS parameters:\n");
            if (plen != 10)
                return -1;
            ctx->indent += 2;
            nas_print_extended_eps_qos_values(ctx, c, plen);
            ctx->indent -= 2;
            break;
        case 3:
            nas_printf(ctx, "Traffic flow template:\n");
            ctx->indent += 2;
            nas_print_tft_body(ctx, c, plen);
            ctx->indent -= 2;
            break;
        case 4:
            nas_printf(ctx, "APN-AMBR:\n");
            ctx->indent += 2;
            nas_print_apn_ambr_values(ctx, c, plen);
            ctx->indent -= 2;
            break;
        case 5:
            nas_printf(ctx, "Extended APN-AMBR:\n");
            if (plen != 6)
                return -1;
            ctx->indent += 2;
            nas_print_extended_apn_ambr_values(ctx, c, plen);
            ctx->indent -= 2;
            break;
        default:
            nas_printf(ctx, "EPS parameter identifier %d = 0x", id);
            print_hex(ctx, c, plen);
            nas_print_raw(ctx, "\n");
            break;
        }
        p += 2 + plen;
    }
    // The context's length field, not its parameters, tells where the next
    // one starts: octets the count does not announce are skipped.
    return end;
}

} // namespace

/* ---- Bodies ---- */

int
nas_print_mac_range(NasPrintCtx *ctx, int dst, const uint8_t *p, int left)
{
    if (left < 12)
        return -1;
    nas_printf(ctx,
               "%s MAC address range = "
               "[%02x:%02x:%02x:%02x:%02x:%02x;%02x:%02x:%02x:%02x:%02x:%02x]\n",
               dst ? "Destination" : "Source", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8],
               p[9], p[10], p[11]);
    return 12;
}

void
nas_print_tft_body(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    const int indent = ctx->indent;
    int pos = 0;
    if (n <= 0 || nas_print_packet_filter_list(ctx, v, &pos, n, n, 0) < 0) {
        print_invalid(ctx, v, n > 0 ? n : 0);
    } else if (bit(v[0], 5) && !print_tft_parameters(ctx, v, pos, n)) {
        print_invalid(ctx, v, n);
    }
    ctx->indent = indent;
}

void
nas_print_qos_rule_list(NasPrintCtx *ctx, const uint8_t *v, int n, int dir)
{
    const int indent = ctx->indent;
    int p = 0;
    for (int k = 1; p < n; k++) {
        nas_printf(ctx, "QoS rule %d:\n", k);
        ctx->indent += 2;
        if (n - p < 4)
            break;
        nas_printf(ctx, "QoS rule identifier = %d\n", v[p]);
        const int len = (int)be16(v + p + 1);
        if (len == 0 || len > n - p - 3)
            break;
        const int end = p + 3 + len;
        int q = p + 3;
        if (nas_print_packet_filter_list(ctx, v, &q, end, n, 1) < 0)
            break;
        if (q < end)
            nas_printf(ctx, "QoS rule precedence = %u\n", v[q]);
        if (q + 1 < end) {
            if (dir == NAS_DIR_UL)
                nas_printf(ctx, "Segregation = %s\n",
                           bit(v[q + 1], 7) ? "requested" : "not requested");
            nas_printf(ctx, "QFI = %d\n", v[q + 1] & 0x3F);
        }
        ctx->indent -= 2;
        p = end;
    }
    if (p < n) {
        ctx->indent = indent;
        print_invalid(ctx, v, n);
    }
    ctx->indent = indent;
}

void
nas_print_tft_to_log(LogCtx *log, int indent, const uint8_t *p, int len)
{
    NasPrintCtx ctx = {};
    ctx.log = log;
    ctx.indent = indent;
    nas_print_tft_body(&ctx, p, len);
}

/* ---- IE printers ---- */

void
nas_print_tft(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_print_tft_body(ctx, v, n);
    ctx->indent -= 2;
}

void
nas_print_qos_rules(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_print_qos_rule_list(ctx, v, n, ie->dir ? NAS_DIR_DL : NAS_DIR_UL);
    ctx->indent -= 2;
}

void
nas_print_mapped_eps_bearer_contexts(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    const int indent = ctx->indent;
    const int dir = ie->dir ? NAS_DIR_DL : NAS_DIR_UL;
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    int p = 0;
    for (int k = 1; p < n; k++) {
        nas_printf(ctx, "Mapped EPS bearer context %d:\n", k);
        ctx->indent += 2;
        p = print_mapped_context(ctx, v, p, n, dir);
        ctx->indent -= 2;
        if (p < 0) {
            print_invalid(ctx, v, n);
            break;
        }
    }
    ctx->indent = indent;
}
