// LPP message text, log and counters.
#include "nas/lpp_log.h"

#include "rrc/rrc_internal.h"

#include "common/asn1/lpp.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "nas/rrc_log.h"

int
lpp_msg_to_text(char **text, const ASN1Type *type, const uint8_t *pdu, size_t len, int level,
                void *opaque)
{
    *text = nullptr;
    void *v = nullptr;
    if (asn1_uper_decode(&v, type, pdu, len, nullptr) < 0 || !v)
        return -1;
    ASN1GserOptions o = {};
    o.opaque = opaque;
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

namespace
{

// lpp-MessageBody c1 alternatives 0 to 7.
const char *const lpp_names[] = {
        "RequestCapabilities",
        "ProvideCapabilities",
        "RequestAssistanceData",
        "ProvideAssistanceData",
        "RequestLocationInformation",
        "ProvideLocationInformation",
        "Abort",
        "Error",
};

const int lpp_rows[] = {
        CEV_LPP_REQUEST_CAPABILITIES,
        CEV_LPP_PROVIDE_CAPABILITIES,
        CEV_LPP_REQUEST_ASSISTANCE_DATA,
        CEV_LPP_PROVIDE_ASSISTANCE_DATA,
        CEV_LPP_REQUEST_LOCATION_INFORMATION,
        CEV_LPP_PROVIDE_LOCATION_INFORMATION,
        CEV_LPP_ABORT,
        CEV_LPP_ERROR,
};

} // namespace

const char *
lpp_msg_name(const void *v)
{
    const auto *m = static_cast<const Lpp_LPP_Message *>(v);
    if (!m->lpp_MessageBody_present) {
        if (m->endTransaction)
            return "EndTransaction";
        if (m->acknowledgement_present)
            return "Ack";
        return "Unknown message type";
    }
    if (m->lpp_MessageBody.choice == 0 && m->lpp_MessageBody.u.c1.choice < 8)
        return lpp_names[m->lpp_MessageBody.u.c1.choice];
    return "Unknown message type";
}

void
lpp_log_msg(LogCtx *log, int ue_id, int dir, const uint8_t *pdu, int len)
{
    if (log->level[LOG_LAYER_LPP] < LOG_LEVEL_DEBUG)
        return;
    if (!lte_log_start(log, LOG_LAYER_LPP, LOG_LEVEL_DEBUG))
        return;
    lte_log_set_ids(log, ue_id, dir, -1);
    // The block owns the copy: a message dropped unprinted releases it.
    lte_log_add_data(log, pdu, len, LOG_DATA_ALWAYS, lpp_log_print, nullptr);
    lte_log_stop(log);
}

void
lpp_log_print(LogCtx *log, LogData *block, void *)
{
    const bool payload = block->options & LOG_OPT_PAYLOAD;
    void *msg = nullptr;
    if (asn1_uper_decode(&msg, asn1_type_lpp_LPP_Message, block->data, (size_t)block->len,
                         nullptr) < 0 ||
        !msg) {
        lte_log_text(log, "%s\n", "can't decode message");
        lte_log_capture_to_json(log, block);
        if (payload || block->max_size != 0)
            lte_log_hexdump(log, block->data, block->len, 8);
        return;
    }
    lte_log_text(log, "%s\n", lpp_msg_name(msg));
    lte_log_capture_to_json(log, block);
    if (payload)
        lte_log_hexdump(log, block->data, block->len, 8);
    if (block->max_size != 0) {
        ASN1GserOptions o = {};
        o.level = 4;
        asn1_log_value(log, asn1_type_lpp_LPP_Message, msg, &o);
    }
    asn1_free_value(asn1_type_lpp_LPP_Message, msg);
}

void
lpp_count_msg(CEventCounters *c, const void *v)
{
    const auto *m = static_cast<const Lpp_LPP_Message *>(v);
    if (!m->lpp_MessageBody_present) {
        rrc_count_event(c, CEV_LPP_ACK);
        return;
    }
    if (m->lpp_MessageBody.choice == 0 && m->lpp_MessageBody.u.c1.choice < 8)
        rrc_count_event(c, lpp_rows[m->lpp_MessageBody.u.c1.choice]);
}

void *
lpp_msg_new(void)
{
    return asn1_new_value(asn1_type_lpp_LPP_Message);
}

void
rrc_get_plmn(uint8_t out[3], const Lpp_CellGlobalIdEUTRA_AndUTRA_plmn_Identity *plmn)
{
    rrc_plmn_digits_to_bytes(out, plmn->mcc.elems, plmn->mcc.count, plmn->mnc.elems,
                             plmn->mnc.count);
}
