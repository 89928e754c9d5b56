// Remote-API commands on one UE: PDCCH order, RLC drop rate, split ratio,
// PSCell change, SCG release, SCell activation and the logged-measurement
// configuration (TS 36.331 5.6.6).
#include "enb/engine/enb_ue_cmds.h"

#include "common/asn1.h"
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/rb.h"
#include "libcutils/list.h"

#include <string.h>
#include <time.h>

namespace
{

// LoggingDuration-r10 and LoggingInterval-r10 values (TS 36.331 6.3.6,
// TS 38.331 LoggingInterval-r16 for NR).
constexpr uint32_t kDurations[] = {10, 20, 40, 60, 90, 120};
// The parsed setting goes from LoggedMeasParams into the ASN.1 field with no mapping in between,
// so the order of the entries matters as much as their values.
constexpr uint32_t kLteIntervals[] = {1280, 2560, 5120, 10240, 20480, 30720, 40960, 61440};
constexpr uint32_t kNrIntervals[] = {320,   640,   1280,  2560,  5120, 10240,
                                     20480, 30720, 40960, 61440, 0};
// TimeToTrigger (TS 36.331 6.3.5).
constexpr uint32_t kTimeToTrigger[] = {0,   40,  64,  80,  100, 128,  160,  256,
                                       320, 480, 512, 640, 1024, 1280, 2560, 5120};

// Taking the array by reference lets the compiler deduce N, so the count handed to the JSON
// helpers follows the table when entries are added. A plain pointer would not compile here.
template <size_t N>
constexpr int
count_of(const uint32_t (&)[N])
{
    return (int)N;
}

// The cast is unchecked: these commands must be registered with an EnbCtx as their opaque pointer.
EnbCtx *
enb_of(ComRequest *req)
{
    return static_cast<EnbCtx *>(req->opaque);
}

// The UE named by member @p name (unsigned). @return it, or null with the
// reply's error set.
UECommon *
request_ue(ComRequest *req, const char *name)
{
    uint32_t id;
    // The null text makes the reply carry the error that the JSON helper recorded for the field.
    if (json_get_uint(req->msg, name, &id) < 0) {
        com_msg_set_error(req, nullptr);
        return nullptr;
    }
    // The id is read unsigned but looked up as int. Without the bound, 4294967295 would turn into
    // -1 in the cast; with it, such an id is reported as an unknown UE.
    UECommon *ue = id <= INT32_MAX ? enb_find_ue_by_id(enb_of(req), (int)id, false, false)
                                   : nullptr;
    if (!ue)
        com_msg_set_error(req, "UE context not found");
    return ue;
}

// "ran_ue_id" when present, else "enb_ue_id"; LTE and NR UEs only.
UECommon *
request_mrdc_ue(ComRequest *req)
{
    // Presence alone decides: when "ran_ue_id" is there but malformed, the request fails and
    // "enb_ue_id" is not tried. With both present, "ran_ue_id" wins.
    const char *name = json_object_get(req->msg, "ran_ue_id") ? "ran_ue_id" : "enb_ue_id";
    UECommon *ue = request_ue(req, name);
    // A null UE skips this test because request_ue has already set the error. A UE of another type
    // gets the same text as an unknown id.
    if (ue && ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NR) {
        com_msg_set_error(req, "UE context not found");
        return nullptr;
    }
    return ue;
}

// Packs two decimal digits into one octet, tens in the high nibble: 47 becomes 0x47. Values must
// be non-negative, and anything from 100 up loses its hundreds.
void
bcd_octet(uint8_t *p, int v)
{
    *p = (uint8_t)(((v / 10) % 10) << 4 | (v % 10));
}

} // namespace

/* ---- pdcch_order_prach, rlc_drop_rate ---- */

void
enb_com_pdcch_order_prach(ComRequest *req, int type)
{
    // Each command handler here acts on the main call alone and returns without touching the
    // request for other call types.
    if (type != COM_CALL_MAIN)
        return;
    uint32_t id;
    if (json_get_uint(req->msg, "enb_ue_id", &id) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    UECommon *ue = id <= INT32_MAX ? enb_find_ue_by_id(enb_of(req), (int)id, false, false)
                                   : nullptr;
    // A non-null return is the failure text. It goes through "%s" so that a percent sign in it is
    // not taken as a format directive.
    if (const char *err = ue_trigger_pdcch_order_prach(ue))
        com_msg_set_error(req, "%s", err);
}

void
enb_com_rlc_drop_rate(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    // No type filter follows, unlike in the MR-DC commands, so the bearer lookup below is tried
    // for whatever type of UE the id names.
    UECommon *ue = request_ue(req, "ran_ue_id");
    if (!ue)
        return;
    int rb_id, percentage, srb;
    // All three fields are read before the bearer is looked up, so a malformed request changes
    // nothing. The percentage must lie in 0 to 100.
    if (json_get_int(req->msg, "rb_id", &rb_id) < 0 ||
        json_get_int_range(req->msg, "percentage", 0, 100, &percentage) < 0 ||
        json_get_bool(req->msg, "srb", &srb) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    // Signalling and data bearers are numbered separately, so the flag is part of the key: rb_id 1
    // means SRB 1 when "srb" is true and DRB 1 otherwise.
    Rb *rb = rbs_find_rb(&ue->rbs, srb ? RB_TYPE_SRB : RB_TYPE_DRB, rb_id);
    if (!rb) {
        com_msg_set_error(req, "%cRB %d not found\n", srb ? 'S' : 'D', rb_id);
        return;
    }
    rb_set_rlc_drop_rate(rb, percentage);
}

/* ---- MR-DC ---- */

void
enb_com_split_dl_ratio_change(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    UECommon *ue = request_mrdc_ue(req);
    if (!ue)
        return;
    double drb, ratio;
    if (json_get_double(req->msg, "drb_id", &drb) < 0 ||
        json_get_double(req->msg, "secondary_path_dl_ratio", &ratio) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    // Converting an out-of-range double to unsigned is undefined in C++, so the range is tested
    // first. 2.7 becomes 2, while -3, 1e12 and NaN become 0, which is also the number the error
    // text then shows.
    const unsigned drb_id = drb >= 0 && drb < 4294967296.0 ? (unsigned)drb : 0;
    Rb *rb = drb_id <= 255 ? rbs_find_rb(&ue->rbs, RB_TYPE_DRB, (int)drb_id) : nullptr;
    // The ratio has meaning on a split bearer alone; a bearer seen from either its primary or its
    // secondary side is accepted.
    if (!rb || (rb->split_type != RB_SPLIT_PRIMARY && rb->split_type != RB_SPLIT_SECONDARY)) {
        com_msg_set_error(req, "DRB %u not found or not split\n", drb_id);
        return;
    }
    // -1 is let through as a special value outside the 0 to 1 range. The negated form also rejects
    // NaN, for which both comparisons are false; "ratio < 0 || ratio > 1" would accept it.
    if (ratio != -1 && !(ratio >= 0 && ratio <= 1)) {
        com_msg_set_error(req, "Invalid value for secondary_path_dl_ratio\n");
        return;
    }
    rb_set_split_ratio(rb, (float)ratio);
}

void
enb_com_nr_pscell_change(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    UECommon *ue = request_mrdc_ue(req);
    if (!ue)
        return;
    // Tested before "cell_id" is read, so a UE without a peer gets this error even when the rest
    // of the request is malformed.
    if (!ue_get_nr_peer(ue)) {
        com_msg_set_error(req, "No SCG activated");
        return;
    }
    uint32_t cell_id;
    if (json_get_uint(req->msg, "cell_id", &cell_id) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    // Only the NR cell list is searched, so the id of an LTE cell ends in "Target cell not found".
    // The loop does not stop at a match; were two entries to share an id, the later one would be
    // used.
    CellCommon *target = nullptr, *cm;
    list_for_each_entry(cm, &enb_of(req)->nr_cell_list, kind_link)
    {
        if (cm->cell_id == cell_id)
            target = cm;
    }
    if (!target) {
        com_msg_set_error(req, "Target cell not found");
        return;
    }
    // The procedure runs on the peer, not on the UE named in the request, so the peer itself must
    // be the NR secondary side. The type is tested first so that nr_ue() is not applied to a UE of
    // another type.
    UECommon *peer = ue_get_nr_peer(ue);
    if (peer->type != UE_TYPE_NR || nr_ue(peer)->mrdc_type != MRDC_TYPE_SCG) {
        com_msg_set_error(req, "No SCG activated");
        return;
    }
    // The cast relies on nr_cell_list holding NrCell objects and on CellCommon sitting at the
    // start of NrCell. Moving that member would break it without a compile error.
    const NrCell *nc = reinterpret_cast<const NrCell *>(target);
    if (enb_start_nr_pscell_change(nr_ue(peer), nc->n_id_cell, nc->ssb_nr_arfcn) < 0)
        com_msg_set_error(req, "Failed to start PSCell Change procedure");
}

void
enb_com_mr_dc_scg_release(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    UECommon *ue = request_ue(req, "ran_ue_id");
    if (!ue)
        return;
    if (ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NR) {
        com_msg_set_error(req, "UE context not found");
        return;
    }
    // Past this check the command still ends in an error; the check decides which text the caller
    // sees.
    if (!ue_get_nr_peer(ue)) {
        com_msg_set_error(req, "No SCG activated");
        return;
    }
    // The cells' measurement descriptions carry no MR-DC set-up object in
    // this version, so no secondary cell group can be released by request.
    com_msg_set_error(req, ue->type == UE_TYPE_LTE
                                   ? "No en_dc_setup object defined in PCell meas_config_desc "
                                     "object"
                                   : "No nr_dc_setup object defined in PCell meas_config_desc "
                                     "object");
}

/* ---- scells_act_deact ---- */

namespace
{

// The serving-cell index of cell @p id among the UE's SCells, or -1.
int
lte_scell_index(LteUeCtx *ue, int id)
{
    // The scan starts at 1 because entry 0 is the primary cell, so naming that cell yields -1 and
    // the request entry is ignored. The result is the stored serv_cell_index, not the loop
    // position, since the activation mask is numbered by the former.
    for (int i = 1; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        if (sc && sc->cell && sc->cell->cell_common.cell_id == id)
            return sc->serv_cell_index;
    }
    return -1;
}

// Applies the cell ids of the optional array @p name to @p mask.
int
apply_scell_ids(ComRequest *req, LteUeCtx *lue, const char *name, int max_id, bool set,
                uint32_t *mask)
{
    JSONValue *arr;
    if (json_get_array_opt(req->msg, name, &arr) < 0)
        return -1;
    // An absent array leaves arr null; the loop is then skipped and the mask stays as it was,
    // which counts as success.
    for (int i = 0; arr && i < json_array_length(arr); i++) {
        int id;
        // The range check comes before the UE is considered, so a bad id fails the command for NR
        // UEs too. Bits changed by earlier entries remain in the mask on failure, so the caller
        // must pass a copy.
        if (json_get_array_int_range(arr, i, 0, max_id, &id) < 0)
            return -1;
        const int idx = lue ? lte_scell_index(lue, id) : -1;
        if (idx < 0)
            continue; // no serving cell of the UE: ignored
        // For index 2, activation turns mask 0b010 into 0b110 and deactivation turns it back.
        // Repeating an id has no further effect.
        if (set)
            *mask |= 1u << idx;
        else
            *mask &= ~(1u << idx);
    }
    return 0;
}

} // namespace

void
enb_com_scells_act_deact(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    UECommon *ue = request_ue(req, "enb_ue_id");
    if (!ue)
        return;
    if (ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NR) {
        com_msg_set_error(req, "UE is not of a suitable RAT");
        return;
    }
    // NR UEs keep no SCell activation state in this version: their lists
    // are empty.
    LteUeCtx *lue = ue->type == UE_TYPE_LTE ? lte_ue(ue) : nullptr;
    // One activation command may be outstanding per UE. The flag is raised below when the mask
    // changes, and further requests are refused while it stays set.
    if (lue && lue->sched.scell_ce_pending) {
        com_msg_set_error(req, "Activation/Deactivation command is already pending");
        return;
    }
    static const int max_ids[4] = {1023, 255, 127, 0};
    // The highest accepted cell id depends on the eNB type; type 1 allows 255, for example.
    // Masking with 3 keeps the index inside the four-entry table.
    const int max_id = max_ids[enb_of(req)->enb_type & 3];
    // Both arrays are read into a copy before anything is stored.
    uint32_t mask = lue ? lue->scell_act_mask : 0;
    // Activation is applied first, so a cell named in both arrays ends up deactivated: with mask 0
    // and index 1, the copy goes to 0b10 and back to 0, and nothing is sent.
    if (apply_scell_ids(req, lue, "activate", max_id, true, &mask) < 0 ||
        apply_scell_ids(req, lue, "deactivate", max_id, false, &mask) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    JSONValue *scells = json_new_array();
    JSONValue *activated = json_new_array();
    if (lue) {
        // An unchanged mask raises no pending flag, so asking for the current state succeeds
        // without a command to the UE. Mask and flag are stored before the scheduling element is
        // updated, so that the update works on the new state.
        if (mask != lue->scell_act_mask) {
            lue->scell_act_mask = mask;
            lue->sched.scell_ce_pending = 1;
            ue_update_sched_elem(ue->serv_cells[0]);
        }
        // The reply reflects the mask just requested, not a confirmation from the UE. With indexes
        // 1 and 2 configured and mask 0b010, both cells appear in "scells" and only the first in
        // "activated".
        for (int i = 1; i < ue->serv_cell_count; i++) {
            UeServCell *sc = ue->serv_cells[i];
            const int id = sc->cell->cell_common.cell_id;
            json_array_push(scells, json_new_int(id));
            if (mask & (1u << sc->serv_cell_index))
                json_array_push(activated, json_new_int(id));
        }
    }
    // Both arrays are set on each successful reply; for an NR UE they are empty.
    json_object_set(req->reply, "scells", scells);
    json_object_set(req->reply, "activated", activated);
}

/* ---- rrc_logged_meas_config ---- */

int
logged_meas_params_read(const JSONValue *msg, int nr, LoggedMeasParams *p, const char **err)
{
    // Clearing first gives the fields that a given RAT or type does not read, such as
    // early_meas_indication for LTE or the threshold for periodical logging, a defined value of
    // zero.
    memset(p, 0, sizeof(*p));
    *err = nullptr;
    JSONValue *tr;
    int v;
    if (json_get_object_opt(msg, "trace_reference", nullptr, &tr) < 0)
        return -1;
    if (!tr) {
        json_get_field(msg, "trace_reference"); // records the missing-field text
        return -1;
    }
    // The ranges match the octets the builder writes: 16777215 is the largest three-octet value,
    // 65535 the largest for two and 255 for one. Widening a range here would silently truncate
    // there.
    if (json_get_plmn(tr, "plmn", p->plmn) < 0 ||
        json_get_int_range(tr, "trace_id", 0, 16777215, &v) < 0)
        return -1;
    p->trace_id = (uint32_t)v;
    if (json_get_int_range(msg, "trace_recording_session_ref", 0, 65535, &v) < 0)
        return -1;
    p->trace_recording_session_ref = (uint16_t)v;
    if (json_get_int_range(msg, "tce_id", 0, 255, &v) < 0)
        return -1;
    p->tce_id = (uint8_t)v;
    if (json_get_enum_int32(msg, "logging_duration", kDurations, count_of(kDurations),
                            &p->logging_duration) < 0)
        return -1;
    if (nr) {
        if (json_get_enum_int32(msg, "logging_interval", kNrIntervals, count_of(kNrIntervals),
                                &p->logging_interval) < 0 ||
            json_get_bool_opt(msg, "early_meas_indication", 0, &p->early_meas_indication) < 0)
            return -1;
    } else if (json_get_enum_int32(msg, "logging_interval", kLteIntervals,
                                   count_of(kLteIntervals), &p->logging_interval) < 0) {
        return -1;
    }
    // "type" may be left out, in which case logging is periodical.
    if (json_get_enum_opt(msg, &p->type, "type", LOGGED_MEAS_PERIODICAL, "periodical",
                          LOGGED_MEAS_PERIODICAL, "out_of_coverage", LOGGED_MEAS_OUT_OF_COVERAGE,
                          "l1", LOGGED_MEAS_L1, (const char *)nullptr) < 0)
        return -1;
    // The remaining fields belong to the L1 event. For the other types they are not looked at, so
    // a stray threshold causes no error.
    if (p->type != LOGGED_MEAS_L1)
        return 0;
    struct Threshold {
        const char *name;
        int kind, min, max;
    };
    static const Threshold lte[] = {{"rsrp_threshold", LOGGED_MEAS_RSRP, -140, -43},
                                    {"rsrq_threshold", LOGGED_MEAS_RSRQ, -40, -6}};
    static const Threshold nr_t[] = {{"rsrp_threshold", LOGGED_MEAS_RSRP, -156, -30},
                                     {"rsrq_threshold", LOGGED_MEAS_RSRQ, -87, 40},
                                     {"sinr_threshold", LOGGED_MEAS_SINR, -46, 81}};
    const Threshold *t = nr ? nr_t : lte;
    const int n = nr ? 3 : 2;
    int found = -1;
    // The first name present in table order wins. A request carrying both "rsrp_threshold" and
    // "rsrq_threshold" uses RSRP, and the other field is ignored.
    for (int i = 0; i < n && found < 0; i++)
        if (json_object_get(msg, t[i].name))
            found = i;
    // The one failure that sets *err, since no JSON getter has run on a single missing field. For
    // the other failures *err stays null and the caller replies with the text the JSON helper
    // recorded.
    if (found < 0) {
        *err = nr ? "expecting 'rsrp_threshold', 'rsrq_threshold' or 'sinr_threshold' field"
                  : "expecting 'rsrp_threshold' or 'rsrq_threshold' field";
        return -1;
    }
    if (json_get_int_range(msg, t[found].name, t[found].min, t[found].max, &v) < 0)
        return -1;
    p->threshold_kind = t[found].kind;
    // Stored as an offset from the lower bound, the form the ASN.1 field takes. An LTE RSRP of
    // -100 becomes 40, and the LTE RSRQ range -40 to -6 becomes 0 to 34.
    p->threshold = v - t[found].min;
    if (json_get_int_range(msg, "hysteresis", 0, 30, &p->hysteresis) < 0 ||
        json_get_enum_int32(msg, "time_to_trigger", kTimeToTrigger, count_of(kTimeToTrigger),
                            &p->time_to_trigger) < 0)
        return -1;
    return 0;
}

// Fills a message the caller must have zeroed, because presence flags are only ever set here, not
// cleared. Returns -1 when an allocation fails; on either result the caller has to release the
// contents.
int
lte_logged_meas_config_build(LteRrc_DL_DCCH_Message *msg, const LoggedMeasParams *p,
                             int64_t time_s)
{
    msg->message.choice = 0;       // c1
    msg->message.u.c1.choice = 10; // loggedMeasurementConfiguration-r10
    LteRrc_LoggedMeasurementConfiguration_r10 *m =
            &msg->message.u.c1.u.loggedMeasurementConfiguration_r10;
    m->criticalExtensions.choice = 0;      // c1
    m->criticalExtensions.u.c1.choice = 0; // loggedMeasurementConfiguration-r10
    LteRrc_LoggedMeasurementConfiguration_r10_IEs *ie =
            &m->criticalExtensions.u.c1.u.loggedMeasurementConfiguration_r10;
    asn1_mcc_mnc_set(&ie->traceReference_r10.plmn_Identity_r10, p->plmn);
    // All four buffers are attached to the message before any is tested, so after a partial
    // failure the caller's asn1_free_contents still reaches those that were obtained. A failed one
    // gets length 0.
    uint8_t *trace = static_cast<uint8_t *>(asn1_malloc(3));
    uint8_t *session = static_cast<uint8_t *>(asn1_malloc(2));
    uint8_t *tce = static_cast<uint8_t *>(asn1_malloc(1));
    uint8_t *abs_time = static_cast<uint8_t *>(asn1_malloc(6));
    ie->traceReference_r10.traceId_r10 = {trace, trace ? 3u : 0u};
    ie->traceRecordingSessionRef_r10 = {session, session ? 2u : 0u};
    ie->tce_Id_r10 = {tce, tce ? 1u : 0u};
    // The time is a bit string, so its length is 48 bits for six octets, whereas the octet strings
    // above are counted in bytes.
    ie->absoluteTimeInfo_r10 = {abs_time, abs_time ? 48u : 0u};
    if (!trace || !session || !tce || !abs_time)
        return -1;
    // Identifiers are written most significant octet first: trace_id 0x010203 gives 01 02 03.
    trace[0] = (uint8_t)(p->trace_id >> 16);
    trace[1] = (uint8_t)(p->trace_id >> 8);
    trace[2] = (uint8_t)p->trace_id;
    session[0] = (uint8_t)(p->trace_recording_session_ref >> 8);
    session[1] = (uint8_t)p->trace_recording_session_ref;
    tce[0] = p->tce_id;
    const time_t t = (time_t)time_s;
    struct tm tm;
    gmtime_r(&t, &tm);
    // tm_year counts from 1900, so 2025 is 125 and gives 25, stored as 0x25. tm_mon counts from 0,
    // hence the added 1.
    bcd_octet(&abs_time[0], tm.tm_year % 100);
    bcd_octet(&abs_time[1], tm.tm_mon + 1);
    bcd_octet(&abs_time[2], tm.tm_mday);
    bcd_octet(&abs_time[3], tm.tm_hour);
    bcd_octet(&abs_time[4], tm.tm_min);
    bcd_octet(&abs_time[5], tm.tm_sec);
    ie->loggingDuration_r10 = (uint32_t)p->logging_duration;
    ie->loggingInterval_r10 = (uint32_t)p->logging_interval;
    // Periodical logging is complete with the base fields; the extension flag stays zero from the
    // caller's memset.
    if (p->type == LOGGED_MEAS_PERIODICAL)
        return 0;
    // Event-triggered logging: the extensions down to v1700.
    ie->nonCriticalExtension_present = 1;
    // The event configuration sits at the innermost level, and each optional extension on the way
    // needs its presence flag. Leaving one out would make the encoder drop everything nested below
    // it.
    LteRrc_LoggedMeasurementConfiguration_v1080_IEs *v1080 = &ie->nonCriticalExtension;
    v1080->nonCriticalExtension_present = 1;
    LteRrc_LoggedMeasurementConfiguration_v1130_IEs *v1130 = &v1080->nonCriticalExtension;
    v1130->nonCriticalExtension_present = 1;
    LteRrc_LoggedMeasurementConfiguration_v1250_IEs *v1250 = &v1130->nonCriticalExtension;
    v1250->nonCriticalExtension_present = 1;
    LteRrc_LoggedMeasurementConfiguration_v1530_IEs *v1530 = &v1250->nonCriticalExtension;
    v1530->nonCriticalExtension_present = 1;
    LteRrc_LoggedMeasurementConfiguration_v1700_IEs *v1700 = &v1530->nonCriticalExtension;
    v1700->loggedEventTriggerConfig_r17_present = 1;
    LteRrc_EventType_r17 *ev = &v1700->loggedEventTriggerConfig_r17.eventType_r17;
    if (p->type == LOGGED_MEAS_OUT_OF_COVERAGE) {
        ev->choice = 0; // outOfCoverage
        return 0;
    }
    ev->choice = 1; // eventL1
    // RSRP is the fallback branch; the LTE threshold table offers no SINR, so these two kinds are
    // all that can arrive from the reader.
    ev->u.eventL1.l1_Threshold_r17.choice = p->threshold_kind == LOGGED_MEAS_RSRQ ? 1 : 0;
    if (p->threshold_kind == LOGGED_MEAS_RSRQ)
        ev->u.eventL1.l1_Threshold_r17.u.threshold_RSRQ = (uint32_t)p->threshold;
    else
        ev->u.eventL1.l1_Threshold_r17.u.threshold_RSRP = (uint32_t)p->threshold;
    ev->u.eventL1.hysteresis_r17 = (uint32_t)p->hysteresis;
    ev->u.eventL1.timeToTrigger_r17 = (uint32_t)p->time_to_trigger;
    return 0;
}

void
enb_com_rrc_logged_meas_config(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    UECommon *ue = request_ue(req, "ran_ue_id");
    if (!ue)
        return;
    if (ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NR) {
        com_msg_set_error(req, "UE context not found");
        return;
    }
    const bool nr = ue->type == UE_TYPE_NR;
    LoggedMeasParams p;
    const char *err = nullptr;
    // Parameters are checked before any capability, so a malformed request to an NR UE gets the
    // field error and a well-formed one the unsupported error.
    if (logged_meas_params_read(req->msg, nr, &p, &err) < 0) {
        if (err)
            com_msg_set_error(req, "%s", err);
        else
            com_msg_set_error(req, nullptr);
        return;
    }
    if (nr) {
        // The NR RRC of this version builds no logged-measurement
        // configuration.
        com_msg_set_error(req, "the UE does not support the configured logged measurement "
                               "configuration");
        return;
    }
    if (!ue->eutra_caps.logged_meas_idle_r10) {
        com_msg_set_error(req, "the UE does not support logged measurement configuration");
        return;
    }
    // The event types need their own capability on top of the basic one tested above; periodical
    // logging needs just the basic one.
    if ((p.type == LOGGED_MEAS_OUT_OF_COVERAGE && !ue->eutra_caps.logged_meas_idle_ooc_r17) ||
        (p.type == LOGGED_MEAS_L1 && !ue->eutra_caps.logged_meas_idle_l1_r17)) {
        com_msg_set_error(req, "the UE does not support the configured logged measurement "
                               "configuration");
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The offset is in milliseconds and is cut to whole seconds: 37000 would add 37. The builder
    // then splits the shifted value into calendar fields without further correction.
    const int64_t now_s = (int64_t)ts.tv_sec + lte_get_tai_utc_offset_ms() / 1000;
    LteRrc_DL_DCCH_Message msg;
    // Needed for the presence flags the builder leaves alone, and so that freeing after a failed
    // build meets null pointers rather than stack garbage.
    memset(&msg, 0, sizeof(msg));
    if (lte_logged_meas_config_build(&msg, &p, now_s) < 0)
        com_msg_set_error(req, "Out of memory");
    else if (enb_send_dl_dcch(ue, &msg, 0, 0, RRC_CONFIRM_NONE) < 0)
        com_msg_set_error(req, "UE is not in a compatible state");
    // Reached after a failed build, a failed send and a success alike. It releases the buffers
    // hanging off the message; the message itself lives on the stack.
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
}
