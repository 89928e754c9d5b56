// NAS layer of the log: the log entry, the message printer (security
// headers, header fields, IEs) and the printers of nested NAS contents.
#include "nas/nas_print.h"

#include "common/asn1/lpp.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/eap.h"
#include "nas/lpp_log.h"
#include "nas/nas_encode.h"

#include <stdarg.h>
#include <string.h>

/* ---- Output ---- */

void
nas_printf(NasPrintCtx *ctx, const char *fmt, ...)
{
    if (ctx->indent > 0)
        lte_log_text(ctx->log, "%*c", ctx->indent, ' ');
    va_list ap;
    va_start(ap, fmt);
    lte_log_vtext(ctx->log, fmt, ap);
    va_end(ap);
}

void
nas_print_raw(NasPrintCtx *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    lte_log_vtext(ctx->log, fmt, ap);
    va_end(ap);
}

/* ---- Log entry ---- */

void
nas_log_pdu(LogCtx *log, int ue_id, int dir, const uint8_t *pdu, int len)
{
    if (log->level[LOG_LAYER_NAS] < LOG_LEVEL_DEBUG)
        return;
    if (!lte_log_start(log, LOG_LAYER_NAS, LOG_LEVEL_DEBUG))
        return;
    lte_log_set_ids(log, ue_id, dir, -1);
    lte_log_add_data(log, pdu, len, LOG_DATA_ALWAYS, nas_log_printer, nullptr);
    lte_log_stop(log);
}

void
nas_log_printer(LogCtx *log, LogData *block, void *)
{
    NasPrintCtx ctx = {};
    ctx.log = log;
    const int dir = block->msg && block->msg->dir == 0 ? NAS_DIR_DL : NAS_DIR_UL;
    nas_print_msg(&ctx, block->data, block->len, 0, dir);
    lte_log_capture_to_json(log, block);
    if (block->options & LOG_OPT_PAYLOAD)
        lte_log_hexdump(log, block->data, block->len, 8);
    if (block->max_size != 0) {
        ctx.indent = 8;
        nas_print_msg(&ctx, block->data, block->len, 1, dir);
    }
}

/* ---- Message printer ---- */

namespace
{

const NasValueName pd_names[] = {
        {0x07, "EPS Mobility Management"}, {0x02, "EPS Session Management"},
        {0x7E, "5GS Mobility Management"}, {0x2E, "5GS Session Management"},
        {0x0F, "Test Procedures"},         {0, nullptr},
};

const NasValueName eps_sec_names[] = {
        {0, "Plain NAS message, not security protected"},
        {1, "Integrity protected"},
        {2, "Integrity protected and ciphered"},
        {3, "Integrity protected with new EPS security context"},
        {4, "Integrity protected and ciphered with new EPS security context"},
        {5, "Integrity protected and partially ciphered"},
        {12, "Service request"},
        {0, nullptr},
};

const NasValueName g5_sec_names[] = {
        {0, "Plain 5GS NAS message, not security protected"},
        {1, "Integrity protected"},
        {2, "Integrity protected and ciphered"},
        {3, "Integrity protected with new 5G NAS security context"},
        {4, "Integrity protected and ciphered with new 5G NAS security context"},
        {0, nullptr},
};

uint32_t
be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void
print_remaining(NasPrintCtx *ctx, const uint8_t *data, int len, int pos)
{
    if (pos >= len)
        return;
    nas_printf(ctx, "Remaining bytes:\n");
    for (int i = pos; i < len; i += 16) {
        nas_printf(ctx, " ");
        for (int k = i; k < len && k < i + 16; k++)
            nas_print_raw(ctx, " %02x", data[k]);
        nas_print_raw(ctx, "\n");
    }
}

void
print_too_short(NasPrintCtx *ctx, const uint8_t *data, int len)
{
    nas_printf(ctx, "Message too short (len=%d)\n", len);
    lte_log_hexdump(ctx->log, data, len > 0 ? len : 0, 8);
}

void
print_data_line(NasPrintCtx *ctx, const char *head, const uint8_t *p, uint64_t n)
{
    nas_printf(ctx, "%s", head);
    for (uint64_t i = 0; i < n; i++)
        nas_print_raw(ctx, " %02x", p[i]);
    nas_print_raw(ctx, "\n");
}

void
print_value_hex(NasPrintCtx *ctx, const uint8_t *p, uint64_t n)
{
    nas_printf(ctx, "Value = 0x");
    for (uint64_t i = 0; i < n; i++)
        nas_print_raw(ctx, "%02x", p[i]);
    nas_print_raw(ctx, "\n");
}

// Summary line of a plain message.
void
print_summary(NasPrintCtx *ctx, const char *label, int pd, const uint8_t *data, int len, int dir)
{
    const int type = nas_peek_msg_type(pd, data, len);
    const NasMsgDesc *d = type >= 0 ? nas_msg_find(pd, type, dir) : nullptr;
    if (d)
        nas_printf(ctx, "%s: %s\n", label, d->name);
    else
        nas_printf(ctx, "%s: Unknown message (type=0x%02x)\n", label, (unsigned)type);
}

// Detailed decode of a plain message; returns the position to dump from.
int
print_plain(NasPrintCtx *ctx, int pd, const uint8_t *data, int len, int dir)
{
    NasMsg *m = nullptr;
    int r = nas_parse_msg(&m, data, len, dir);
    if (r < 0) {
        const int type = nas_peek_msg_type(pd, data, len);
        if (type >= 0)
            nas_printf(ctx, "Error while parsing message (message_type = 0x%x)\n", type);
        return 0;
    }
    const NasMsgDesc *d = static_cast<const NasMsgDesc *>(m->desc);
    if (pd == 0x02) {
        nas_printf(ctx, "EPS bearer identity = %d\n", m->hdr[0]);
        nas_printf(ctx, "Procedure transaction identity = %d\n", m->hdr[1]);
    } else if (pd == 0x2E) {
        nas_printf(ctx, "PDU session identity = %d\n", m->hdr[0]);
        nas_printf(ctx, "Procedure transaction identity = %d\n", m->hdr[1]);
    }
    nas_printf(ctx, "Message type = 0x%02x (%s)\n", d->type, d->name);
    nas_print_ie_list(ctx, d->ies, m);
    nas_msg_free(m);
    return r;
}

void
print_msg(NasPrintCtx *ctx, const uint8_t *data, int n, int detailed, int dir)
{
    int i = 0;
    if (n <= 0) {
        print_too_short(ctx, data, n);
        return;
    }
    for (;;) {
        const uint8_t o = data[i];
        const int pd = (o & 0x0F) == 0x0E ? o : (o & 0x0F);
        if (detailed)
            nas_printf(ctx, "Protocol discriminator = 0x%x (%s)\n", pd,
                       nas_value_name(pd_names, pd));
        const char *label;
        if (pd == 0x07) {
            const int sh = o >> 4;
            if (detailed)
                nas_printf(ctx, "Security header = 0x%x (%s)\n", sh,
                           nas_value_name(eps_sec_names, sh));
            if (sh >= 1 && sh <= 5) {
                if (n < i + 5) {
                    print_too_short(ctx, data, n);
                    return;
                }
                if (detailed)
                    nas_printf(ctx, "Auth code = 0x%08x\n", be32(data + i + 1));
                if (n == i + 5) {
                    print_too_short(ctx, data, n);
                    return;
                }
                if (detailed)
                    nas_printf(ctx, "Sequence number = 0x%02x\n", data[i + 5]);
                if (n > i + 6) {
                    i += 6;
                    continue;
                }
                print_too_short(ctx, data, n);
                return;
            }
            if (sh >= 12) {
                if (!detailed) {
                    nas_printf(ctx, "EMM: Service request\n");
                    return;
                }
                if (n >= i + 4) {
                    nas_printf(ctx, "NAS key set identifier = %d\n", data[i + 1] >> 5);
                    nas_printf(ctx, "Sequence number = 0x%02x\n", data[i + 1] & 0x1F);
                    nas_printf(ctx, "Auth code = 0x%04x\n", data[i + 2] << 8 | data[i + 3]);
                    print_remaining(ctx, data, n, i + 4);
                } else {
                    print_remaining(ctx, data, n, i + 1);
                }
                return;
            }
            if (sh != 0) {
                nas_printf(ctx, "Unknown security header (0x%x)\n", sh);
                if (detailed)
                    print_remaining(ctx, data, n, i + 1);
                return;
            }
            label = "EMM";
        } else if (pd == 0x7E) {
            if (n == i + 1) {
                print_too_short(ctx, data, n);
                return;
            }
            const int sh = data[i + 1] & 0x0F;
            if (detailed)
                nas_printf(ctx, "Security header = 0x%x (%s)\n", sh,
                           nas_value_name(g5_sec_names, sh));
            if (sh >= 1 && sh <= 4) {
                if (n < i + 6) {
                    print_too_short(ctx, data, n);
                    return;
                }
                if (detailed)
                    nas_printf(ctx, "Auth code = 0x%08x\n", be32(data + i + 2));
                if (n == i + 6) {
                    print_too_short(ctx, data, n);
                    return;
                }
                if (detailed)
                    nas_printf(ctx, "Sequence number = 0x%02x\n", data[i + 6]);
                if (n > i + 7) {
                    i += 7;
                    continue;
                }
                print_too_short(ctx, data, n);
                return;
            }
            if (sh != 0) {
                nas_printf(ctx, "Unknown security header (0x%x)\n", sh);
                if (detailed)
                    print_remaining(ctx, data, n, i + 2);
                return;
            }
            label = "5GMM";
        } else if (pd == 0x02) {
            label = "ESM";
        } else if (pd == 0x2E) {
            label = "5GSM";
        } else if (pd == 0x0F) {
            label = "TP";
        } else {
            nas_printf(ctx, "Unknown protocol discriminator (0x%x)\n", pd);
            if (detailed)
                print_remaining(ctx, data, n, i + 1);
            return;
        }
        if (!detailed) {
            print_summary(ctx, label, pd, data + i, n - i, dir);
            return;
        }
        int used = print_plain(ctx, pd, data + i, n - i, dir);
        print_remaining(ctx, data, n, i + used);
        return;
    }
}

} // namespace

void
nas_print_msg(NasPrintCtx *ctx, const uint8_t *data, int len, int detailed, int dir)
{
    // Containers nest NAS messages in NAS messages: bounded, so that a
    // crafted PDU cannot exhaust the stack of the writer thread.
    if (ctx->depth >= NAS_PRINT_MAX_DEPTH) {
        print_remaining(ctx, data, len, 0);
        return;
    }
    ctx->depth++;
    print_msg(ctx, data, len, detailed, dir);
    ctx->depth--;
}

/* ---- IE lists ---- */

void
nas_print_ie_generic(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    switch (ie->format) {
    case NAS_IE_FORMAT_LV:
    case NAS_IE_FORMAT_LV_E: {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
        nas_printf(ctx, "%s:\n", ie->name);
        ctx->indent += 2;
        nas_printf(ctx, "Length = %d\n", (int)s->len);
        print_data_line(ctx, "Data =", s->buf, s->len);
        ctx->indent -= 2;
        break;
    }
    case NAS_IE_FORMAT_V: {
        const uint8_t *v = static_cast<const uint8_t *>(value);
        if (ie->len_min > 1) {
            nas_printf(ctx, "%s:\n", ie->name);
            ctx->indent += 2;
            print_data_line(ctx, "Data =", v, (uint64_t)ie->len_min);
            ctx->indent -= 2;
        } else {
            nas_printf(ctx, "%s = %d\n", ie->name, v[0]);
        }
        break;
    }
    default:
        TVK_ASSERT(!"NAS IE format");
    }
}

void
nas_print_ie_list(NasPrintCtx *ctx, const NasIeDesc *ies, const NasMsg *msg)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(msg);
    for (const NasIeDesc *ie = ies; ie && ie->iei != -1; ie++) {
        if (ie->optional && !base[ie->present_off])
            continue;
        const void *value = base + ie->value_off;
        if (ie->printer)
            ie->printer(ctx, ie, value);
        else
            nas_print_ie_generic(ctx, ie, value);
    }
}

/* ---- Nested contents ---- */

void
nas_print_nas_container(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    nas_print_msg(ctx, s->buf, (int)s->len, 1, ie->dir ? NAS_DIR_DL : NAS_DIR_UL);
    ctx->indent -= 2;
}

void
nas_print_lpp_payload(NasPrintCtx *ctx, const uint8_t *data, int len)
{
    char *text = nullptr;
    int n = lpp_msg_to_text(&text, asn1_type_lpp_LPP_Message, data, (size_t)(len > 0 ? len : 0), 4,
                            nullptr);
    if (n < 0)
        return;
    if (ctx->indent > 2)
        lte_log_text(ctx->log, "%*c", ctx->indent - 2, ' ');
    lte_log_write_raw(ctx->log, text, (size_t)n);
    lte_log_write_raw(ctx->log, "\n", 1);
    asn1_free(text);
}

namespace
{

void
print_ue_policy(NasPrintCtx *ctx, const uint8_t *p, int n)
{
    if (n < 2) {
        nas_printf(ctx, "Error while parsing UE policy message\n");
        print_data_line(ctx, "Data =", p, (uint64_t)n);
        return;
    }
    const NasUePolicyMsgDesc *d = nullptr;
    for (int k = 0; k < nas_ue_policy_msg_count; k++)
        if (nas_ue_policy_msg_table[k].type == p[1])
            d = &nas_ue_policy_msg_table[k];
    if (!d) {
        print_data_line(ctx, "Data =", p, (uint64_t)n);
        return;
    }
    NasMsg *m = nas_ue_policy_msg_new(d, p[0]);
    if (!m || nas_decode_ie_list(d->ies, m, p, n, 2) < 0) {
        nas_ue_policy_msg_free(m);
        nas_printf(ctx, "Error while parsing UE policy message\n");
        print_data_line(ctx, "Data =", p, (uint64_t)n);
        return;
    }
    nas_printf(ctx, "Procedure transaction identity = %d\n", m->hdr[0]);
    nas_printf(ctx, "Message type = 0x%02x (%s)\n", d->type, d->name);
    nas_print_ie_list(ctx, d->ies, m);
    nas_ue_policy_msg_free(m);
}

// An optional IE of a payload container entry (TS 24.501 9.11.3.39).
// Returns false when its length is not one its type allows.
bool
print_entry_ie(NasPrintCtx *ctx, uint8_t type, const uint8_t *v, int l)
{
    switch (type) {
    case 0x12:
    case 0x59:
        if (l != 1)
            return false;
        nas_printf(ctx, type == 0x12 ? "PDU session ID = %u\n" : "Old PDU session ID = %u\n", v[0]);
        return true;
    case 0x22:
        if (l < 1 || l > 8)
            return false;
        print_value_hex(ctx, v, (uint64_t)l);
        return true;
    case 0x24:
        if (l < 1)
            return false;
        print_value_hex(ctx, v, (uint64_t)l);
        return true;
    case 0x25:
        if (l < 1 || l > 100)
            return false;
        print_value_hex(ctx, v, (uint64_t)l);
        return true;
    case 0x37:
        if (l != 1)
            return false;
        nas_print_timer_value(ctx, "Back-off timer value", v[0], 1);
        return true;
    case 0x58:
        if (l != 1)
            return false;
        nas_printf(ctx, "5GMM cause = 0x%02x (%s)\n", v[0],
                   nas_value_name(nas_5gmm_cause_names, v[0]));
        return true;
    case 0x80:
        if (l != 1)
            return false;
        nas_printf(ctx, "Request type = 0x%x (%s)\n", v[0] & 0x0F,
                   nas_value_name(nas_5gs_request_type_names, v[0] & 0x0F));
        return true;
    case 0xA0:
        if (l != 1)
            return false;
        nas_printf(ctx, "MA PDU session information = 0x%x (%s)\n", v[0] & 0x0F,
                   nas_value_name(nas_ma_pdu_session_info_names, v[0] & 0x0F));
        return true;
    case 0xF0: {
        if (l != 1)
            return false;
        nas_printf(ctx, "Release assistance indication = 0x%x (%s)\n", v[0] & 0x0F,
                   nas_release_assistance_texts[v[0] & 3]);
        return true;
    }
    default:
        print_value_hex(ctx, v, (uint64_t)l);
        return true;
    }
}

const char *
entry_ie_name(uint8_t type)
{
    switch (type) {
    case 0x12:
        return "PDU session ID";
    case 0x22:
        return "S-NSSAI";
    case 0x24:
        return "Additional information";
    case 0x25:
        return "DNN";
    case 0x37:
        return "Back-off timer value";
    case 0x58:
        return "5GMM cause";
    case 0x59:
        return "Old PDU session ID";
    case 0x80:
        return "Request type";
    case 0xA0:
        return "MA PDU session information";
    case 0xF0:
        return "Release assistance indication";
    default:
        return "?";
    }
}

void
print_multiple_payloads(NasPrintCtx *ctx, const NasIeDesc *ie, const uint8_t *p, int n)
{
    auto abort_walk = [&]() {
        nas_printf(ctx, "end of buffer, aborting decoding: 0x");
        for (int k = 0; k < n; k++)
            nas_print_raw(ctx, "%02x", p[k]);
        nas_print_raw(ctx, "\n");
    };
    if (n < 1) {
        abort_walk();
        return;
    }
    nas_printf(ctx, "Number of entries = %d\n", p[0]);
    int pos = 1;
    const int outer = ctx->indent;
    for (int e = 1; e <= p[0]; e++) {
        nas_printf(ctx, "Payload container entry %d:\n", e);
        ctx->indent += 2;
        if (pos + 2 > n) {
            abort_walk();
            break;
        }
        const int elen = p[pos] << 8 | p[pos + 1];
        nas_printf(ctx, "Length of Payload container entry = %d\n", elen);
        pos += 2;
        if (elen < 2 || elen > n - pos) {
            abort_walk();
            break;
        }
        const int end = pos + elen;
        const int nopt = p[pos] >> 4, type = p[pos] & 0x0F;
        nas_printf(ctx, "Number of optional IEs = %d\n", nopt);
        nas_printf(ctx, "Payload container type = %d (%s)\n", type,
                   nas_value_name(nas_payload_container_type_names, type));
        int q = pos + 1;
        bool ok = true;
        for (int k = 1; k <= nopt && ok; k++) {
            nas_printf(ctx, "Optional IE %d:\n", k);
            ctx->indent += 2;
            if (q + 2 > end) {
                ok = false;
            } else {
                const uint8_t t = p[q];
                const int l = p[q + 1];
                nas_printf(ctx, "Type = 0x%02x (%s)\n", t, entry_ie_name(t));
                nas_printf(ctx, "Length = %d\n", l);
                if (q + 2 + l > end || !print_entry_ie(ctx, t, p + q + 2, l))
                    ok = false;
                q += 2 + l;
            }
            ctx->indent -= 2;
        }
        if (!ok || q >= end) {
            abort_walk();
            break;
        }
        ASN1OctetString inner = {const_cast<uint8_t *>(p + q), (uint64_t)(end - q)};
        const uint8_t saved = ctx->container_type;
        ctx->container_type = (uint8_t)type;
        if (ctx->depth < NAS_PRINT_MAX_DEPTH) {
            ctx->depth++;
            nas_print_payload_container(ctx, ie, &inner);
            ctx->depth--;
        } else {
            print_remaining(ctx, inner.buf, (int)inner.len, 0);
        }
        ctx->container_type = saved;
        ctx->indent -= 2;
        pos = end;
    }
    ctx->indent = outer;
}

} // namespace

void
nas_print_payload_container(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    const uint8_t *p = s->buf;
    const int n = (int)s->len;
    const int indent = ctx->indent;
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    switch (ctx->container_type) {
    case 1:
        nas_print_msg(ctx, p, n, 1, ie->dir ? NAS_DIR_DL : NAS_DIR_UL);
        break;
    case 3:
        nas_print_lpp_payload(ctx, p, n);
        break;
    case 5:
        print_ue_policy(ctx, p, n);
        break;
    case 15:
        print_multiple_payloads(ctx, ie, p, n);
        break;
    default:
        print_value_hex(ctx, p, (uint64_t)n);
        break;
    }
    ctx->container_type = 0;
    ctx->indent = indent;
}

void
nas_print_generic_message_container(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    if (ctx->container_type == 1) {
        nas_printf(ctx, "%s:\n", ie->name);
        ctx->indent += 2;
        nas_print_lpp_payload(ctx, s->buf, (int)s->len);
        ctx->indent -= 2;
    } else {
        print_value_hex(ctx, s->buf, s->len);
    }
    ctx->container_type = 0;
}

void
nas_print_eap_message(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    nas_printf(ctx, "%s:\n", ie->name);
    ctx->indent += 2;
    char *text = eap_msg_to_text(s->buf, (int)s->len, ctx->indent);
    if (text) {
        nas_printf(ctx, "%s", text);
        tvk_free(text);
    }
    ctx->indent -= 2;
}

void
nas_print_text(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    nas_printf(ctx, "%s = %.*s\n", ie->name, (int)s->len, s->buf ? (const char *)s->buf : "");
}
