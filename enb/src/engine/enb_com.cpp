// The base station's own remote-API handlers: a console line run for a
// client, and the stop after the reply.
#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_text.h"
#include "common/json_field.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <stdarg.h>
#include <stdio.h>

namespace
{

// Console output of a remote `cmd`, collected for the reply.
void
cmd_capture_output(void *opaque, const char *format, va_list ap)
{
    tvk_buf_vprintf(static_cast<TvkBuf *>(opaque), format, ap);
}

} // namespace

void
enb_com_cmd(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    const char *line = nullptr;
    if (json_get_string_field(req->msg, "cmd", &line) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    MonCtx *mon = enb->mon;
    if (!mon) {
        com_msg_set_error(req, "No console");
        return;
    }
    // An event of the process itself (the start-up command, a simulation
    // event) has no client: its text goes to the console.
    if (req->flags & COM_REQ_INTERNAL) {
        mon_exec(mon, line);
        fflush(stdout);
        return;
    }
    // The text printed by the commands goes to this client only.
    MonOutputHookFn *saved_hook = mon->output_hook;
    void *saved_opaque = mon->output_opaque;
    TvkBuf cap;
    tvk_buf_init_empty(&cap);
    mon_set_output_hook(mon, cmd_capture_output, &cap);
    mon_exec(mon, line);
    mon_set_output_hook(mon, saved_hook, saved_opaque);
    json_object_set(req->reply, "data",
                    json_new_string(cap.data ? reinterpret_cast<const char *>(cap.data) : ""));
    tvk_buf_free(&cap);
}

void
enb_com_quit(ComRequest *req, int)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    __atomic_store_n(&enb->engine_state, ENB_STATE_STOP, __ATOMIC_SEQ_CST);
}

/* ---- ue_measurement_report ---- */

namespace
{

struct EnbMeasReport {
    int32_t ue_type;
    int32_t ue_id;
    uint8_t cn_ue_id_present;
    uint8_t filled;
    int64_t cn_ue_id;
    int32_t cell_id;
    int32_t c_rnti;
    const ASN1Type *config_type;
    void *meas_config; ///< copy, or null
    const ASN1Type *results_type;
    void *meas_results; ///< copy
};

void
meas_report_free(EnbMeasReport *r)
{
    if (r->meas_config)
        asn1_free_value(r->config_type, r->meas_config);
    if (r->meas_results)
        asn1_free_value(r->results_type, r->meas_results);
    r->meas_config = r->meas_results = nullptr;
}

// The value-notation text without its final newline.
JSONValue *
value_text(const ASN1Type *type, const void *value)
{
    char *text = nullptr;
    const int64_t n = asn1_gser_encode_default(&text, type, value);
    if (n < 0 || !text)
        return json_new_string("");
    int64_t len = n;
    while (len > 0 && text[len - 1] == '\n')
        len--;
    text[len] = 0;
    JSONValue *v = json_new_string(text);
    asn1_free(text);
    return v;
}

} // namespace

void
enb_meas_report_event_fill(ComRequest *req, int type)
{
    EnbMeasReport *r = static_cast<EnbMeasReport *>(req->opaque);
    if (!r)
        return;
    if (type == COM_CALL_RELEASE) {
        meas_report_free(r);
        tvk_free(r);
        req->opaque = nullptr;
        return;
    }
    if (r->filled)
        return;
    r->filled = 1;
    JSONValue *o = req->reply;
    json_object_set(o, "ran_ue_id", json_new_int(r->ue_id));
    if (r->cn_ue_id_present)
        json_object_set(o, "cn_ue_id", json_new_int64(r->cn_ue_id));
    json_object_set(o, "cell_id", json_new_int(r->cell_id));
    json_object_set(o, "c_rnti", json_new_int(r->c_rnti));
    if (r->meas_config)
        json_object_set(o, "meas_config", value_text(r->config_type, r->meas_config));
    json_object_set(o, "meas_results", value_text(r->results_type, r->meas_results));
    meas_report_free(r);
}

void *
enb_meas_report_new(UECommon *ue, int cell_id, const void *meas_config, const void *meas_results)
{
    if (!meas_results)
        return nullptr;
    EnbMeasReport *r = tvk_new<EnbMeasReport>();
    if (!r)
        return nullptr;
    const bool nr = ue->type == UE_TYPE_NR;
    r->ue_type = ue->type;
    r->ue_id = ue->enb_ue_id;
    r->cell_id = cell_id;
    r->c_rnti = ue->rnti;
    // The core network's identifier of an E-UTRA UE, once the core assigned it.
    if (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT) {
        const LteUeCtx *l = lte_ue(ue);
        if (ue->cn_5gc ? l->amf_ue_id_known : l->mme_ue_id_known) {
            r->cn_ue_id_present = 1;
            r->cn_ue_id = ue->cn_5gc ? l->amf_ue_id : l->mme_ue_id;
        }
    }
    r->config_type = nr ? asn1_type_nr_rrc_MeasConfig : asn1_type_lte_rrc_MeasConfig;
    r->results_type = nr ? asn1_type_nr_rrc_MeasResults : asn1_type_lte_rrc_MeasResults;
    if (meas_config)
        r->meas_config = asn1_dup_value(r->config_type, meas_config);
    r->meas_results = asn1_dup_value(r->results_type, meas_results);
    if (!r->meas_results || (meas_config && !r->meas_config)) {
        meas_report_free(r);
        tvk_free(r);
        return nullptr;
    }
    return r;
}

int
enb_meas_report_event(EnbCtx *enb, UECommon *ue, int cell_id, const void *meas_config,
                      const void *meas_results)
{
    if (!enb->com || enb->ue_meas_report_event < 0 ||
        !com_event_has_listeners(enb->com, enb->ue_meas_report_event))
        return 0;
    void *r = enb_meas_report_new(ue, cell_id, meas_config, meas_results);
    if (!r)
        return 0;
    ComRequest *req = com_event_new(enb->com, com_msg_new("ue_measurement_report"),
                                    enb->ue_meas_report_event, enb_meas_report_event_fill, r,
                                    COM_CALL_MAIN | COM_CALL_REPLY | COM_CALL_RELEASE);
    com_msg_queue(req);
    return 1;
}
