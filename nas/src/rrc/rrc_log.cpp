// LTE, NB-IoT and NR RRC message log: the caller copies the PDU into the log
// message, the writer thread decodes and prints it.
#include "nas/rrc_log.h"

#include "common/asn1/lpp.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "nas/lpp_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* ---- Growable text ---- */

void
text_buf_printf(TextBuf *b, const char *fmt, ...)
{
    char tmp[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof(tmp))
        n = (int)sizeof(tmp) - 1;
    const size_t need = b->len + (size_t)n + 1;
    if (need > b->capacity) {
        size_t cap = b->capacity + b->capacity / 2;
        if (cap < need)
            cap = need;
        char *d = static_cast<char *>(asn1_realloc(b->data, cap));
        if (!d)
            return;
        b->data = d;
        b->capacity = cap;
    }
    memcpy(b->data + b->len, tmp, (size_t)n);
    b->len += (size_t)n;
    b->data[b->len] = 0;
}

/* ---- Channel and message names ---- */

namespace
{

enum RrcChannel {
    CH_BCCH_BCH,
    CH_BCCH,
    CH_PCCH,
    CH_DL_DCCH,
    CH_UL_DCCH,
    CH_DL_CCCH,
    CH_UL_CCCH,
    CH_MCCH,
    CH_BCCH_BCH_NB,
    CH_BCCH_NB,
    CH_DL_CCCH_NB,
    CH_UL_CCCH_NB,
    CH_DL_DCCH_NB,
    CH_UL_DCCH_NB,
    CH_PCCH_NB,
    CH_BCCH_BCH_NR,
    CH_BCCH_NR,
    CH_PCCH_NR,
    CH_UL_DCCH_NR,
    CH_DL_DCCH_NR,
    CH_RRC_RECONF_NR,
    CH_UL_CCCH_NR,
    CH_UL_CCCH1_NR,
    CH_DL_CCCH_NR,
    CH_MCCH_NR,
    CH_NONE,
};

struct ChannelRow {
    const ASN1Type *type;
    const char *name;
};

const ChannelRow channel_rows[CH_NONE] = {
        {asn1_type_lte_rrc_BCCH_BCH_Message, "BCCH-BCH"},
        {asn1_type_lte_rrc_BCCH_DL_SCH_Message, "BCCH"},
        {asn1_type_lte_rrc_PCCH_Message, "PCCH"},
        {asn1_type_lte_rrc_DL_DCCH_Message, "DCCH"},
        {asn1_type_lte_rrc_UL_DCCH_Message, "DCCH"},
        {asn1_type_lte_rrc_DL_CCCH_Message, "CCCH"},
        {asn1_type_lte_rrc_UL_CCCH_Message, "CCCH"},
        {asn1_type_lte_rrc_MCCH_Message, "MCCH"},
        {asn1_type_lte_rrc_BCCH_BCH_Message_NB, "BCCH-BCH-NB"},
        {asn1_type_lte_rrc_BCCH_DL_SCH_Message_NB, "BCCH-NB"},
        {asn1_type_lte_rrc_DL_CCCH_Message_NB, "CCCH-NB"},
        {asn1_type_lte_rrc_UL_CCCH_Message_NB, "CCCH-NB"},
        {asn1_type_lte_rrc_DL_DCCH_Message_NB, "DCCH-NB"},
        {asn1_type_lte_rrc_UL_DCCH_Message_NB, "DCCH-NB"},
        {asn1_type_lte_rrc_PCCH_Message_NB, "PCCH-NB"},
        {asn1_type_nr_rrc_BCCH_BCH_Message, "BCCH-BCH-NR"},
        {asn1_type_nr_rrc_BCCH_DL_SCH_Message, "BCCH-NR"},
        {asn1_type_nr_rrc_PCCH_Message, "PCCH-NR"},
        {asn1_type_nr_rrc_UL_DCCH_Message, "DCCH-NR"},
        {asn1_type_nr_rrc_DL_DCCH_Message, "DCCH-NR"},
        {asn1_type_nr_rrc_RRCReconfiguration, "DCCH-NR"},
        {asn1_type_nr_rrc_UL_CCCH_Message, "CCCH-NR"},
        {asn1_type_nr_rrc_UL_CCCH1_Message, "CCCH-NR"},
        {asn1_type_nr_rrc_DL_CCCH_Message, "CCCH-NR"},
        {asn1_type_nr_rrc_MCCH_Message_r17, "MCCH-NR"},
};

RrcChannel
channel_of(const ASN1Type *type)
{
    for (int i = 0; i < CH_NONE; i++)
        if (channel_rows[i].type == type)
            return (RrcChannel)i;
    return CH_NONE;
}

// Message names, by channel, in the order of the c1 (or c2) alternatives.
const char *const dl_dcch_nb_names[] = {
        "DL information transfer", "RRC connection reconfiguration", "RRC connection release",
        "Security mode command",   "UE capability enquiry",          "RRC connection resume",
        "UE information request",
};
const char *const ul_dcch_nb_names[] = {
        "RRC connection reconfiguration complete",
        "RRC connection reestablishment complete",
        "RRC connection setup complete",
        "Security mode complete",
        "Security mode failure",
        "UE capability information",
        "UL information transfer",
        "RRC connection resume complete",
        "UE information response",
        "PUR configuration request",
};
const char *const dl_ccch_nb_names[] = {
        "RRC connection reestablishment", "RRC connection reestablishment reject",
        "RRC connection reject",          "RRC connection setup",
        "RRC early data complete",
};
const char *const ul_ccch_nb_names[] = {
        "RRC connection reestablishment request",
        "RRC connection request",
        "RRC connection resume request",
        "RRC early data request",
};
const char *const dl_ccch_names[] = {
        "RRC connection reestablishment",
        "RRC connection reestablishment reject",
        "RRC connection reject",
        "RRC connection setup",
};
const char *const dl_dcch_names[] = {
        "CSFB parameters response CDMA2000",
        "DL information transfer",
        "Handover from EUTRA preparation request",
        "Mobility from EUTRA command",
        "RRC connection reconfiguration",
        "RRC connection release",
        "Security mode command",
        "UE capability enquiry",
        "Counter check",
        "UE information request",
        "Logged measurement configuration",
        "RN reconfiguration",
        "RRC connection resume",
        "DL dedicated message segment",
};
const char *const ul_dcch_c2_names[] = {
        "UE assistance information",
        "In-device coexistence indication",
        "MBMS interest indication",
        "SCG failure information",
        "Sidelink UE information",
        "WLAN connection status report",
        "RRC connection resume complete",
        "UL information transfer MRDC",
        "SCG failure information NR",
        "Measurement report application layer",
        "Failure information",
        "UL dedicated message segment",
        "PUR configuration request",
        "Failure information",
        "MCG failure information",
        "UL information transfer IRAT",
};
const char *const ul_dcch_names[] = {
        "CSFB parameters request CDMA 2000",
        "Measurement report",
        "RRC connection reconfiguration complete",
        "RRC connection reestablishment complete",
        "RRC connection setup complete",
        "Security mode complete",
        "Security mode failure",
        "UE capability information",
        "UL handover preparation transfer",
        "UL information transfer",
        "Counter check response",
        "UE information response",
        "Proximity indication",
        "RN reconfiguration complete",
        "MBMS counting response",
        "Inter freq RSTD measurement indication",
};

// NR (TS 38.331), in the order of the c1 (or c2) alternatives.
const char *const ul_ccch_nr_names[] = {
        "RRC setup request",
        "RRC resume request",
        "RRC reestablishment request",
        "RRC system information request",
};
const char *const dl_ccch_nr_names[] = {
        "RRC reject",
        "RRC setup",
};
const char *const dl_dcch_nr_names[] = {
        "RRC reconfiguration",
        "RRC resume",
        "RRC release",
        "RRC reestablishment",
        "Security mode command",
        "DL information transfer",
        "UE capability enquiry",
        "Counter check",
        "Mobility from NR command",
        "DL dedicated message segment",
        "UE information request",
        "DL information transfer MRDC",
        "Logged measurement configuration",
};
const char *const ul_dcch_nr_names[] = {
        "Measurement report",
        "RRC reconfiguration complete",
        "RRC setup complete",
        "RRC reestablishment complete",
        "RRC resume complete",
        "Security mode complete",
        "Security mode failure",
        "UL information transfer",
        "Location measurement indication",
        "UE capability information",
        "Counter check response",
        "UE assistance information",
        "Failure information",
        "UL information transfer MRDC",
        "SCG failure information",
        "SCG failure information EUTRA",
};
const char *const ul_dcch_nr_c2_names[] = {
        "UL dedicated message segment",
        "Dedicated SIB request",
        "MCG failure information",
        "UE information response",
        "Sidelink UE information NR",
        "UL information transfer IRAT",
        "IAB other information",
        "MBS Interest Indication",
        "UE Positioning Assistance Info",
        "Measurement Report App Layer",
        "Indirect Path Failure Information",
};

template <size_t N>
const char *
name_at(const char *const (&names)[N], uint32_t idx)
{
    return idx < N ? names[idx] : "";
}

// The NR form: "?" for the spare alternatives and the extensions.
template <size_t N>
const char *
nr_name_at(const char *const (&names)[N], int64_t idx)
{
    return idx >= 0 && idx < (int64_t)N ? names[idx] : "?";
}

// The c1 index of a channel message of the common layout: a CHOICE whose
// alternative 0 is the c1 CHOICE; -1 for the extension.
template <typename Msg>
int64_t
c1_index(const void *v)
{
    const Msg *m = static_cast<const Msg *>(v);
    return m->message.choice == 0 ? (int64_t)m->message.u.c1.choice : -1;
}

} // namespace

const char *
rrc_channel_name(const ASN1Type *type)
{
    RrcChannel ch = channel_of(type);
    return ch == CH_NONE ? "?" : channel_rows[ch].name;
}

const char *
rrc_msg_name(const ASN1Type *type, const void *msg)
{
    switch (channel_of(type)) {
    case CH_BCCH_BCH:
    case CH_BCCH_BCH_NB:
        return "Master Information Block";
    case CH_BCCH_BCH_NR:
        return "MIB";
    case CH_BCCH_NR: {
        const auto *m = static_cast<const NrRrc_BCCH_DL_SCH_Message *>(msg);
        if (m->message.choice != 0)
            return "?";
        // c1: systemInformation, systemInformationBlockType1.
        return m->message.u.c1.choice == 1 ? "SIB1" : "SIB";
    }
    case CH_PCCH_NR:
        return "Paging";
    case CH_RRC_RECONF_NR:
        return "RRC reconfiguration";
    case CH_MCCH_NR: {
        int64_t i = c1_index<NrRrc_MCCH_Message_r17>(msg);
        return i == 0 ? "MBS broadcast configuration" : "?";
    }
    case CH_UL_CCCH_NR:
        return nr_name_at(ul_ccch_nr_names, c1_index<NrRrc_UL_CCCH_Message>(msg));
    case CH_UL_CCCH1_NR:
        return c1_index<NrRrc_UL_CCCH1_Message>(msg) == 0 ? "RRC resume request 1" : "?";
    case CH_DL_CCCH_NR:
        return nr_name_at(dl_ccch_nr_names, c1_index<NrRrc_DL_CCCH_Message>(msg));
    case CH_DL_DCCH_NR:
        return nr_name_at(dl_dcch_nr_names, c1_index<NrRrc_DL_DCCH_Message>(msg));
    case CH_UL_DCCH_NR: {
        const auto *m = static_cast<const NrRrc_UL_DCCH_Message *>(msg);
        if (m->message.choice == 0)
            return nr_name_at(ul_dcch_nr_names, m->message.u.c1.choice);
        const auto &ext = m->message.u.messageClassExtension;
        return ext.choice == 0 ? nr_name_at(ul_dcch_nr_c2_names, ext.u.c2.choice) : "?";
    }
    case CH_BCCH: {
        const auto *m = static_cast<const LteRrc_BCCH_DL_SCH_Message *>(msg);
        if (m->message.choice != 0)
            return "?";
        return m->message.u.c1.choice == 1 ? "SIB1" : "SIB";
    }
    case CH_BCCH_NB: {
        const auto *m = static_cast<const LteRrc_BCCH_DL_SCH_Message_NB *>(msg);
        if (m->message.choice != 0)
            return "";
        return m->message.u.c1.choice == 1 ? "SIB1" : "SIB";
    }
    case CH_PCCH:
    case CH_PCCH_NB:
        return "Paging";
    case CH_MCCH: {
        const auto *m = static_cast<const LteRrc_MCCH_Message *>(msg);
        if (m->message.choice == 0)
            return "MBSFN area configuration";
        if (m->message.u.later.choice == 0)
            return "MBMS counting request";
        return "";
    }
    case CH_UL_CCCH: {
        const auto *m = static_cast<const LteRrc_UL_CCCH_Message *>(msg);
        if (m->message.choice == 0) {
            switch (m->message.u.c1.choice) {
            case 0:
                return "RRC connection reestablishment request";
            case 1:
                return "RRC connection request";
            }
            return "";
        }
        const auto &ext = m->message.u.messageClassExtension;
        if (ext.choice == 0)
            return "RRC connection resume request";
        const auto &fut = ext.u.messageClassExtensionFuture_r13;
        if (fut.choice == 0 && fut.u.c3.choice == 0)
            return "RRC early data request";
        return "";
    }
    case CH_DL_CCCH: {
        const auto *m = static_cast<const LteRrc_DL_CCCH_Message *>(msg);
        if (m->message.choice == 0)
            return name_at(dl_ccch_names, m->message.u.c1.choice);
        const auto &ext = m->message.u.messageClassExtension;
        if (ext.choice == 0 && ext.u.c2.choice == 0)
            return "RRC early data complete";
        return "";
    }
    case CH_DL_DCCH: {
        int64_t i = c1_index<LteRrc_DL_DCCH_Message>(msg);
        return i < 0 ? "" : name_at(dl_dcch_names, (uint32_t)i);
    }
    case CH_UL_DCCH: {
        const auto *m = static_cast<const LteRrc_UL_DCCH_Message *>(msg);
        if (m->message.choice == 0)
            return name_at(ul_dcch_names, m->message.u.c1.choice);
        const auto &ext = m->message.u.messageClassExtension;
        if (ext.choice == 0)
            return name_at(ul_dcch_c2_names, ext.u.c2.choice);
        return "";
    }
    case CH_DL_CCCH_NB: {
        int64_t i = c1_index<LteRrc_DL_CCCH_Message_NB>(msg);
        return i < 0 ? "" : name_at(dl_ccch_nb_names, (uint32_t)i);
    }
    case CH_UL_CCCH_NB: {
        int64_t i = c1_index<LteRrc_UL_CCCH_Message_NB>(msg);
        return i < 0 ? "" : name_at(ul_ccch_nb_names, (uint32_t)i);
    }
    case CH_DL_DCCH_NB: {
        int64_t i = c1_index<LteRrc_DL_DCCH_Message_NB>(msg);
        return i < 0 ? "" : name_at(dl_dcch_nb_names, (uint32_t)i);
    }
    case CH_UL_DCCH_NB: {
        int64_t i = c1_index<LteRrc_UL_DCCH_Message_NB>(msg);
        return i < 0 ? "" : name_at(ul_dcch_nb_names, (uint32_t)i);
    }
    case CH_NONE:
        break;
    }
    return "";
}

/* ---- Log ---- */

void
nr_rrc_log_msg(LogCtx *log, int ue_id, int dir, int cell_id, const ASN1Type *type,
               const uint8_t *pdu, int len)
{
    rrc_log_msg(log, dir, ue_id, cell_id, type, pdu, len);
}

void
rrc_log_msg(LogCtx *log, int dir, int ue_id, int cell_id, const ASN1Type *type, const uint8_t *pdu,
            int len)
{
    if (log->level[LOG_LAYER_RRC] < LOG_LEVEL_DEBUG)
        return;
    if (!lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG))
        return;
    lte_log_set_ids(log, ue_id, dir, cell_id);
    // The block owns the copy of the PDU, so a message that is dropped
    // unprinted releases it with its blocks; the type is constant data.
    lte_log_add_data(log, pdu, len, LOG_DATA_ALWAYS, rrc_log_print, const_cast<ASN1Type *>(type));
    lte_log_stop(log);
}

void
rrc_log_print(LogCtx *log, LogData *block, void *opaque)
{
    const ASN1Type *type = static_cast<const ASN1Type *>(opaque);
    const char *channel = rrc_channel_name(type);
    const bool payload = block->options & LOG_OPT_PAYLOAD;
    void *msg = nullptr;
    if (!type || asn1_uper_decode(&msg, type, block->data, (size_t)block->len, nullptr) < 0 ||
        !msg) {
        lte_log_text(log, "%s: %s\n", channel, "can't decode message");
        if (payload || block->max_size != 0)
            lte_log_hexdump(log, block->data, block->len, 8);
        return;
    }
    lte_log_text(log, "%s: %s\n", channel, rrc_msg_name(type, msg));
    if (payload)
        lte_log_hexdump(log, block->data, block->len, 8);
    if (block->max_size != 0) {
        lte_log_capture_to_json(log, block);
        ASN1GserOptions o = {};
        o.opaque = reinterpret_cast<void *>(1);
        o.hook = rrc_asn1_print_cb;
        o.level = 4;
        asn1_log_value(log, type, msg, &o);
    }
    asn1_free_value(type, msg);
}

int
asn1_msg_to_text(char **text, const ASN1Type *type, const uint8_t *pdu, size_t len, int level,
                 void *opaque)
{
    *text = nullptr;
    void *v = nullptr;
    if (asn1_uper_decode(&v, type, pdu, len, nullptr) < 0 || !v)
        return -1;
    ASN1GserOptions o = {};
    o.opaque = opaque;
    o.hook = rrc_asn1_print_cb;
    o.level = level;
    char *out;
    int64_t n = asn1_gser_encode(&out, type, v, &o);
    asn1_free_value(type, v);
    if (n < 0)
        return -1;
    if (n > 0 && out[n - 1] == '\n')
        out[--n] = 0;
    *text = out;
    return (int)n;
}
