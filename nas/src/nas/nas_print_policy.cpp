// NAS IE printers of UE policy delivery (TS 24.501 Annex D): the UE policy
// section management list with its URSP rules (traffic descriptors and
// route selection descriptors of TS 24.526 5.2) and the UE policy section
// management result. Every length is checked against its container before
// anything inside it is read; the indent is restored on every exit.
#include "nas_print_internal.h"

#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "nas/nas_print.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

using namespace nas_internal;

namespace
{

// Indexed by the low four bits of a part's type octet, and read just when bits 0x0C are clear, so
// the index stays within 0 to 3. A new name beyond the fourth needs that test in
// print_instruction_parts widened as well.
const char *const part_type_names[4] = {"Reserved", "URSP", "ANDSP", "V2XP"};

// The entry with a null text ends the table, as in the other name tables here. The lookup is made
// with a value already masked to the field's width.
const NasValueName ssc_mode_names[] = {{1, "1"}, {2, "2"}, {3, "3"}, {0, nullptr}};

const NasValueName pdu_session_type_names[] = {
        {1, "IPv4"},     {2, "IPv6"},     {3, "IPv4v6"}, {4, "Unstructured"},
        {5, "Ethernet"}, {7, "reserved"}, {0, nullptr},
};

const NasValueName access_type_names[] = {
        {1, "3GPP access"}, {2, "Non-3GPP access"}, {3, "3GPP access and non-3GPP access"},
        {15, "reserved"},   {0, nullptr},
};

/// A text of @p n octets for the log: printable ASCII kept, others '.'.
void
print_text_line(NasPrintCtx *ctx, const char *fmt, const uint8_t *p, int n)
{
    // One line shows at most 255 characters and the terminator; longer text is cut, not rejected.
    // The format passed in must hold exactly one %s, because the cleaned copy is the single
    // argument handed on.
    char s[256];
    if (n > 255)
        n = 255;
    for (int i = 0; i < n; i++)
        s[i] = p[i] >= 0x20 && p[i] < 0x7F ? (char)p[i] : '.';
    s[n] = 0;
    nas_printf(ctx, fmt, s);
}

/// A traffic descriptor component at @p p (its type octet), @p left octets
/// from there. @return the octets used, or -1
int
print_td_component(NasPrintCtx *ctx, const uint8_t *p, int left)
{
    // The type octet is read at once, so the caller must have at least one octet left; the loop in
    // nas_print_traffic_descriptor ensures that. From here avail counts the octets after the type,
    // while return values include the type octet.
    const uint8_t type = p[0];
    const uint8_t *v = p + 1;
    const int avail = left - 1;
    // Gives the full component size, or -1 when fewer than need octets follow the type. The cases
    // use its sign alone and return their own size, so the number tested and the number returned
    // have to be changed together.
    auto fixed = [&](int need) { return avail >= need ? need + 1 : -1; };
    switch (type) {
    case 0x01:
        nas_printf(ctx, "Match-all\n");
        return 1;
    case 0x08: {
        // The OS Id takes 16 octets, and the application id after it needs its length octet and at
        // least one more. That makes 18 the smallest avail accepted, which matches the minimum of
        // two that nas_print_os_app_id asks for.
        if (avail <= 17)
            return -1;
        // Room for 32 hex digits and the terminator. Each snprintf writes two digits and a zero,
        // and the next one overwrites that zero; the last zero lands in id[32].
        char id[33];
        for (int i = 0; i < 16; i++)
            snprintf(id + 2 * i, 3, "%02x", v[i]);
        nas_printf(ctx, "OS Id = %s\n", id);
        const int k = nas_print_os_app_id(ctx, v + 16, avail - 16);
        return k < 0 ? -1 : 1 + 16 + k;
    }
    case 0x10:
        if (fixed(8) < 0)
            return -1;
        nas_print_ipv4_filter_address(ctx, "remote", v);
        return 9;
    case 0x21:
        if (fixed(17) < 0)
            return -1;
        nas_print_ipv6_filter_address(ctx, "remote", v);
        return 18;
    case 0x30:
        if (fixed(1) < 0)
            return -1;
        nas_printf(ctx, "Protocol identifier/Next header = %u\n", v[0]);
        return 2;
    case 0x50:
        if (fixed(2) < 0)
            return -1;
        nas_printf(ctx, "Single %s port = %u\n", "remote", be16(v));
        return 3;
    case 0x51:
        if (fixed(4) < 0)
            return -1;
        nas_printf(ctx, "%s port range = [%u;%u]\n", "Remote", be16(v), be16(v + 2));
        return 5;
    case 0x52: {
        if (avail < 1)
            return -1;
        const uint8_t flags = v[0];
        int q = 1;
        // Sizes of the optional fields in flag-bit order: IPv4 address and mask, IPv6 address and
        // prefix length, protocol, single port, port range. The total is checked once before
        // printing, so the branches below read without further tests. With flags 0x05 need is 1 +
        // 8 + 1 = 10, q also ends at 10, and 11 octets are returned with the type. The branches
        // must follow this order and these sizes.
        const int sizes[5] = {8, 17, 1, 2, 4};
        int need = 1;
        for (int b = 0; b < 5; b++)
            if (flags & (1 << b))
                need += sizes[b];
        if (need > avail)
            return -1;
        nas_printf(ctx, "IP 3 tuple\n");
        ctx->indent += 2;
        if (flags & 0x01) {
            nas_print_ipv4_filter_address(ctx, "remote", v + q);
            q += 8;
        }
        if (flags & 0x02) {
            nas_print_ipv6_filter_address(ctx, "remote", v + q);
            q += 17;
        }
        if (flags & 0x04) {
            nas_printf(ctx, "Protocol identifier/Next header = %u\n", v[q]);
            q += 1;
        }
        if (flags & 0x08) {
            nas_printf(ctx, "Single %s port = %u\n", "remote", be16(v + q));
            q += 2;
        }
        if (flags & 0x10) {
            nas_printf(ctx, "%s port range = [%u;%u]\n", "Remote", be16(v + q), be16(v + q + 2));
            q += 4;
        }
        ctx->indent -= 2;
        return 1 + q;
    }
    case 0x60:
        if (fixed(4) < 0)
            return -1;
        nas_printf(ctx, "Security parameter index = 0x%08x\n", be32(v));
        return 5;
    case 0x70:
        if (fixed(2) < 0)
            return -1;
        nas_printf(ctx, "Type of service/Traffic class = 0x%02x mask 0x%02x\n", v[0], v[1]);
        return 3;
    case 0x80:
        if (fixed(3) < 0)
            return -1;
        // The label is the low 20 bits of the three octets; the mask drops the upper four bits of
        // the first one.
        nas_printf(ctx, "Flow label = 0x%05x\n", be24(v) & 0xFFFFF);
        return 4;
    case 0x81:
        if (fixed(6) < 0)
            return -1;
        nas_printf(ctx, "%s MAC address = %02x:%02x:%02x:%02x:%02x:%02x\n", "Destination", v[0],
                   v[1], v[2], v[3], v[4], v[5]);
        return 7;
    case 0x83:
    case 0x84:
        if (fixed(2) < 0)
            return -1;
        nas_printf(ctx, "802.1Q %c-TAG VID = %d\n", type == 0x83 ? 'C' : 'S',
                   (int)(be16(v) & 0xFFF));
        return 3;
    case 0x85:
    case 0x86:
        if (fixed(1) < 0)
            return -1;
        nas_printf(ctx, "802.1Q %c-TAG PCP/DEI = %d/%d\n", type == 0x85 ? 'C' : 'S',
                   (v[0] >> 1) & 7, v[0] & 1);
        return 2;
    case 0x87:
        if (fixed(2) < 0)
            return -1;
        nas_printf(ctx, "Ethertype = 0x%04x\n", be16(v));
        return 3;
    case 0x88: {
        const int k = nas_print_dnn_label(ctx, v, avail);
        return k < 0 ? -1 : 1 + k;
    }
    case 0x90: {
        // The count octet must be at least 1 and must fit in what follows it. The loop below then
        // runs from v[1] to v[n], and the returned 2 + n covers the type, the count and the
        // identifiers.
        if (avail < 1 || v[0] == 0 || v[0] > avail - 1)
            return -1;
        const int n = v[0];
        nas_printf(ctx, "Connection capabilities\n");
        ctx->indent += 2;
        nas_printf(ctx, "Length = %d\n", n);
        for (int i = 1; i <= n; i++) {
            switch (v[i]) {
            case 1:
                nas_printf(ctx, "IMS\n");
                break;
            case 2:
                nas_printf(ctx, "MMS\n");
                break;
            case 4:
                nas_printf(ctx, "SUPL\n");
                break;
            case 8:
                nas_printf(ctx, "Internet\n");
                break;
            default:
                nas_printf(ctx, "Unknown connection capability identifier %d\n", v[i]);
                break;
            }
        }
        ctx->indent -= 2;
        return 2 + n;
    }
    case 0x91: {
        if (avail < 1 || v[0] == 0 || v[0] > avail - 1)
            return -1;
        // The decoder hands back an allocated string, or null when the name cannot be decoded, and
        // the string has to be released with tvk_free after printing. It passes through
        // print_text_line first, so control characters from the network do not reach the log.
        char *s = lte_decode_dns_name(v + 1, v[0]);
        if (!s)
            return -1;
        print_text_line(ctx, "Destination FQDN = \"%s\"\n", (const uint8_t *)s, (int)strlen(s));
        tvk_free(s);
        return 2 + v[0];
    }
    case 0xA0: {
        const int k = nas_print_os_app_id(ctx, v, avail);
        return k < 0 ? -1 : 1 + k;
    }
    case 0xA1: {
        const int k = nas_print_mac_range(ctx, 1, v, avail);
        return k < 0 ? -1 : 1 + k;
    }
    // An unknown type carries no length that could be used to step over it, so the position of the
    // next component cannot be found. Returning -1 ends the whole traffic descriptor here.
    default:
        nas_printf(ctx, "Traffic desc component not implemented\n");
        return -1;
    }
}

/// The components of one route selection descriptor, [p, end).
bool
print_rsd_components(NasPrintCtx *ctx, const uint8_t *v, int p, int end)
{
    // Here avail is what remains after the type octet, and p moves by the type plus the value. Any
    // false return stops the walk, since the start of the next component would then be unknown. An
    // empty range counts as success.
    while (p < end) {
        const uint8_t type = v[p];
        const uint8_t *c = v + p + 1;
        const int avail = end - p - 1;
        switch (type) {
        case 0x01:
            if (avail < 1)
                return false;
            nas_printf(ctx, "SSC mode = %d (%s)\n", c[0] & 7,
                       nas_value_name(ssc_mode_names, c[0] & 7));
            p += 2;
            break;
        case 0x02: {
            // c[0] is the S-NSSAI length, so the contents must fit in avail - 1. The position
            // moves by that declared length, not by the printer's result, which is used just to
            // detect failure. The indent is lowered before the result is tested, so both outcomes
            // leave it level.
            if (avail < 1 || c[0] > avail - 1)
                return false;
            nas_printf(ctx, "S-NSSAI \n");
            ctx->indent += 2;
            const int k = nas_print_snssai_contents(ctx, c + 1, avail - 1, c[0]);
            ctx->indent -= 2;
            if (k < 0)
                return false;
            p += 2 + c[0];
            break;
        }
        case 0x04: {
            const int k = nas_print_dnn_label(ctx, c, avail);
            if (k < 0)
                return false;
            p += 1 + k;
            break;
        }
        case 0x08:
            if (avail < 1)
                return false;
            nas_printf(ctx, "PDU session type = %d (%s)\n", c[0] & 7,
                       nas_value_name(pdu_session_type_names, c[0] & 7));
            p += 2;
            break;
        case 0x10:
            if (avail < 1)
                return false;
            nas_printf(ctx, "Preferred access type = %d (%s)\n", c[0] & 0x0F,
                       nas_value_name(access_type_names, c[0] & 0x0F));
            p += 2;
            break;
        case 0x11:
            nas_printf(ctx, "Multi access preference\n");
            p += 1;
            break;
        default:
            nas_printf(ctx, "Route selection descriptor component not implemented\n");
            return false;
        }
    }
    return true;
}

/// The URSP rules of a UE policy part, [p, end).
bool
print_ursp_rules(NasPrintCtx *ctx, const uint8_t *v, int p, int end)
{
    for (int k = 1; p < end; k++) {
        nas_printf(ctx, "URSP rule %d\n", k);
        ctx->indent += 2;
        // The false returns in this function leave the indent raised at whatever depth was
        // reached. That is tolerated because nas_print_ue_policy_section_list puts it back to a
        // saved value; another caller would have to do the same.
        if (end - p < 2)
            return false;
        const int rlen = (int)be16(v + p);
        nas_printf(ctx, "Length of URSP rule: %d \n", rlen);
        p += 2;
        // precedence, traffic descriptor length, route selection list length
        if (rlen < 5 || rlen > end - p)
            return false;
        const int rend = p + rlen;
        nas_printf(ctx, "Precedence value of URSP rule: %d \n", v[p]);
        const int tdlen = (int)be16(v + p + 1);
        nas_printf(ctx, "Length of traffic descriptor: %d \n", tdlen);
        p += 3;
        // Two octets are held back for the route selection list length that follows the
        // descriptor. With rlen 20, 17 octets remain after the precedence and this length, so
        // tdlen may be at most 15. Without the reserve, the next be16 could read past the rule.
        if (tdlen > rend - p - 2)
            return false;
        nas_printf(ctx, "Traffic descriptor:\n");
        // The callee advances this copy, not p. On success it has consumed exactly tdlen octets,
        // because each component is bounded by the descriptor's end, so adding tdlen to p gives
        // the same place.
        int td = p;
        if (nas_print_traffic_descriptor(ctx, v, &td, tdlen) < 0)
            return false;
        p += tdlen;
        const int llen = (int)be16(v + p);
        nas_printf(ctx, "Length of route selection descriptor list: %d \n", llen);
        p += 2;
        if (llen > rend - p)
            return false;
        nas_printf(ctx, "Route selection descriptor list:\n");
        const int lend = p + llen;
        ctx->indent += 2;
        for (int d = 1; p < lend; d++) {
            nas_printf(ctx, "Route selection descriptor %d\n", d);
            ctx->indent += 2;
            if (lend - p < 2)
                return false;
            const int dlen = (int)be16(v + p);
            nas_printf(ctx, "Length of route selection descriptor: %d \n", dlen);
            p += 2;
            // The smallest descriptor holds one precedence octet and a two-octet contents length,
            // which may be zero. The contents length is then limited to dlen - 3.
            if (dlen < 3 || dlen > lend - p)
                return false;
            nas_printf(ctx, "Precedence value of route selection descriptor: %d\n", v[p]);
            const int clen = (int)be16(v + p + 1);
            nas_printf(ctx, "Length of route selection descriptor contents: %d \n", clen);
            if (clen > dlen - 3)
                return false;
            nas_printf(ctx, "Route selection descriptor components:\n");
            ctx->indent += 2;
            if (!print_rsd_components(ctx, v, p + 3, p + 3 + clen))
                return false;
            // Takes back two steps at once, the one for the descriptor and the one for its
            // components. The position then moves by dlen, so octets between the contents and the
            // end of the descriptor are skipped.
            ctx->indent -= 4;
            p += dlen;
        }
        ctx->indent -= 4;
        // Continues at the end given by the rule's own length, whatever the inner list used. The
        // indent line above has undone the rule's step and the list's step together.
        p = rend;
    }
    return true;
}

// Outcome of the nested walks, passed up unchanged to nas_print_ue_policy_section_list, which
// turns it into log lines. A sublist length under 3 gives LIST_ERROR; failures deeper down give
// LIST_DUMP_ERROR.
enum ListResult {
    LIST_OK,
    LIST_DUMP_ERROR, ///< "Dump error", then the list error
    LIST_ERROR,      ///< the list error alone
};

// Walks the parts of one instruction. A part's length counts its type octet as well as the
// contents, so zero is refused. With p = 0 and a length of 10, contents run from offset 3 up to
// 12, nine octets, and the next part starts at 12. Leaves the indent raised on failure.
ListResult
print_instruction_parts(NasPrintCtx *ctx, const uint8_t *v, int p, int end)
{
    for (int k = 1; p < end; k++) {
        nas_printf(ctx, "UE policy part %d\n", k);
        ctx->indent += 2;
        if (end - p < 3)
            return LIST_DUMP_ERROR;
        const int plen = (int)be16(v + p);
        if (plen == 0 || plen > end - p - 2)
            return LIST_DUMP_ERROR;
        const uint8_t type = v[p + 2];
        const int t = type & 0x0F;
        nas_printf(ctx, "UE policy part contents length: %d\n", plen);
        nas_printf(ctx, "UE policy part type: %d (%s)\n", t,
                   (type & 0x0C) ? "Unknown" : part_type_names[t]);
        nas_printf(ctx, "UE policy part contents: \n");
        const int cstart = p + 3, cend = p + 2 + plen;
        if (type == 1) {
            if (!print_ursp_rules(ctx, v, cstart, cend))
                return LIST_DUMP_ERROR;
        } else {
            nas_printf(ctx, "%s", "");
            print_hex(ctx, v + cstart, cend - cstart);
            nas_print_raw(ctx, "\n");
        }
        ctx->indent -= 2;
        p = cend;
    }
    return LIST_OK;
}

ListResult
print_section_list(NasPrintCtx *ctx, const uint8_t *v, int n)
{
    int p = 0;
    for (int s = 1; p < n; s++) {
        nas_printf(ctx, "UE policy section management sublist (PLMN %d):\n", s);
        if (n - p < 2)
            return LIST_DUMP_ERROR;
        const int slen = (int)be16(v + p);
        p += 2;
        if (slen < 3)
            return LIST_ERROR;
        // the PLMN, then whole instructions of at least 4 octets
        if (slen == 4 || slen > n - p)
            return LIST_DUMP_ERROR;
        const int send = p + slen;
        ctx->indent += 2;
        nas_print_mcc_mnc(ctx, v + p);
        p += 3;
        for (int i = 1; p < send; i++) {
            nas_printf(ctx, "Instruction %d:\n", i);
            ctx->indent += 2;
            if (send - p < 2)
                return LIST_DUMP_ERROR;
            const int ilen = (int)be16(v + p);
            p += 2;
            // An instruction of 2 octets is a bare UPSC without parts. With 3, a single octet
            // would be left over, which cannot hold a part header, so it is refused before
            // anything is printed.
            if (ilen < 2 || ilen == 3 || ilen > send - p)
                return LIST_DUMP_ERROR;
            nas_printf(ctx, "UPSC: %d\n", (int)be16(v + p));
            ListResult r = print_instruction_parts(ctx, v, p + 2, p + ilen);
            if (r != LIST_OK)
                return r;
            ctx->indent -= 2;
            p += ilen;
        }
        ctx->indent -= 2;
    }
    return LIST_OK;
}

} // namespace

int
nas_print_os_app_id(NasPrintCtx *ctx, const uint8_t *p, int left)
{
    // At least two octets must be present, even when the length octet is zero. The result counts
    // the length octet too, which lets the callers add it straight to their position.
    if (left < 2 || p[0] > left - 1)
        return -1;
    print_text_line(ctx, "OS App Id = %s\n", p + 1, p[0]);
    return p[0] + 1;
}

// Prints len octets of components starting at *pos. On success *pos moves to the end of the
// descriptor; on failure it keeps its old value and -1 is returned, with the indent put back
// either way. The caller must have checked that len octets exist.
int
nas_print_traffic_descriptor(NasPrintCtx *ctx, const uint8_t *v, int *pos, int len)
{
    const int indent = ctx->indent;
    int p = *pos;
    const int end = p + len;
    ctx->indent += 2;
    while (p < end) {
        const int k = print_td_component(ctx, v + p, end - p);
        if (k < 0) {
            ctx->indent = indent;
            return -1;
        }
        p += k;
    }
    ctx->indent = indent;
    *pos = p;
    return 0;
}

void
nas_print_ue_policy_section_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    const int indent = ctx->indent;
    ctx->indent += 2;
    nas_printf(ctx, "%s:\n", ie->name);
    nas_printf(ctx, "Length: %d\n", n);
    // Saved because a failing walk returns from any depth with the indent still raised. Restoring
    // it puts the error lines at the level of the length line. An empty value runs no loop and
    // reports no error.
    const int body = ctx->indent;
    ListResult r = print_section_list(ctx, v, n);
    ctx->indent = body;
    if (r == LIST_DUMP_ERROR)
        nas_printf(ctx, "Dump error\n");
    if (r != LIST_OK)
        nas_printf(ctx, "Dump UE policy management list error\n");
    ctx->indent = indent;
}

void
nas_print_ue_policy_section_result(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    int n;
    const uint8_t *v = ie_octets(ie, value, &n);
    const int indent = ctx->indent;
    ctx->indent += 2;
    nas_printf(ctx, "%s:\n", ie->name);
    nas_printf(ctx, "Length: %d\n", n);
    const int body = ctx->indent;
    int p = 0;
    for (int s = 1; p < n; s++) {
        nas_printf(ctx, "UE policy section management subresult (PLMN %d):\n", s);
        ctx->indent = body + 2;
        const int count = v[p];
        // One subresult is a count octet, three PLMN octets and five octets per result: two for
        // the UPSC, two for the instruction order, one for the cause. A count of 2 therefore needs
        // 4 + 10 = 14 octets. The count octet itself is readable because p < n.
        if (n - p < 4 || 4 + 5 * count > n - p) {
            nas_printf(ctx, "Dump UE policy management result error\n");
            break;
        }
        nas_printf(ctx, "Number of results %d:\n", count);
        nas_print_mcc_mnc(ctx, v + p + 1);
        for (int k = 0; k < count; k++) {
            const uint8_t *r = v + p + 4 + 5 * k;
            nas_printf(ctx, "Result %d:\n", k + 1);
            ctx->indent += 2;
            nas_printf(ctx, "UPSC: %d\n", (int)be16(r));
            nas_printf(ctx, "Failed instruction order: %d\n", (int)be16(r + 2));
            nas_printf(ctx, "Cause %d\n", r[4]);
            ctx->indent -= 2;
        }
        ctx->indent = body;
        p += 4 + 5 * count;
    }
    ctx->indent = indent;
}
