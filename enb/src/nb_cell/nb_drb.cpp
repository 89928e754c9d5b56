// NB-IoT data radio bearers: the carrier's DRB templates by QCI, the
// DRB-ToAddMod-NB of a bearer with its base-station side, and the DRB lists
// of an RRCConnectionReconfiguration-NB.
#include "enb/nb_cell/nb_rrc.h"

#include "../lte_rrc/rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_utils.h"
#include "common/json.h"
#include "common/json_field.h"
#include "common/json_parse.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/test_ue.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_cell/nr_drb.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "enb/s1ap/tunnel_cb.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Binding the array by reference lets the compiler deduce its length, so a table can grow without
// a second constant to update; a plain pointer argument would not compile.
template <typename T, size_t N>
constexpr int
count_of(const T (&)[N])
{
    return (int)N;
}

// T-PollRetransmit-NB-r13 (ms), maxRetxThreshold and PDCP discardTimer-r13
// (ms, 0 = infinity) of TS 36.331, in enumeration order.
constexpr uint32_t kTPoll[] = {250,   500,   1000,  2000,  3000,  4000,   6000,  10000,
                               15000, 25000, 40000, 60000, 90000, 120000, 180000};
constexpr int16_t kMaxRetx[] = {1, 2, 3, 4, 6, 8, 16, 32};
// This table is also read the other way: nb_drb_rb_params turns the stored index back into
// milliseconds for the base station's PDCP, index 5 giving 0.
constexpr uint32_t kDiscard[] = {5120, 10240, 20480, 40960, 81920, 0};

// T-Reordering index of ms1600 and the "none" index of the SR prohibit timer.
constexpr int kTReordering1600 = 31;
constexpr int kSrProhibitNone = 7;

// NB-IoT DRBs: RLC AM with 10-bit SNs, RLC UM with 5-bit SNs, PDCP with
// 7-bit SNs (TS 36.322, TS 36.323).
constexpr int kAmSnBits = 10, kUmSnBits = 5, kLiBits = 11, kPdcpSnBits = 7;

// RLC-Config-NB-r13 alternatives.
enum { RLC_NB_AM = 0, RLC_NB_UM_BI = 1, RLC_NB_UM_UL = 2, RLC_NB_UM_DL = 3 };

// t-Reordering in ms of an index (0..31) or of the extension (2200, 3200).
int
t_reordering_ms(int idx, int ext, int ext_idx)
{
    // The extension wins over the index, which nb_drb_config_parse leaves at 31 (1600 ms) whenever
    // the extension is in use.
    if (ext)
        return ext_idx ? 3200 : 2200;
    // The steps are 5 ms up to index 20 (100 ms), then 10 ms: index 25 gives 100 + 5 * 10 = 150.
    if (idx <= 20)
        return idx * 5;
    if (idx <= 30)
        return 100 + (idx - 20) * 10;
    return 1600;
}

// A t-Reordering value in ms: its index, 32 for 2200 and 33 for 3200, or -1.
int
t_reordering_index(int v)
{
    // Only values that t_reordering_ms can produce are accepted: 95 gives 19 and 150 gives 25,
    // while 105 fits neither step and falls through to -1.
    if (v >= 0 && v <= 100 && v % 5 == 0)
        return v / 5;
    if (v > 100 && v <= 200 && v % 10 == 0)
        return 20 + (v - 100) / 10;
    if (v == 1600)
        return kTReordering1600;
    if (v == 2200)
        return 32;
    if (v == 3200)
        return 33;
    return -1;
}

// Both sides have to qualify: the cell must be on an NTN band and the UE must have signalled the
// capability. This gates the 2200 and 3200 ms reordering values, both in the signalled
// configuration and in the base station's own RLC.
bool
ntn_capable(const NbCell *cell, const NbUeCtx *ue)
{
    return cell->cell_common.ntn_band && (ue->cap_flags & NB_CAP_NTN_1);
}

// The cell whose RRC configuration applies, or the UE's common cell when no separate one is set.
// The fallback cast relies on cell_common sitting at the very start of NbCell.
NbCell *
rrc_cell_of(NbUeCtx *ue)
{
    return ue->rrc_cell ? ue->rrc_cell : reinterpret_cast<NbCell *>(ue->c.cell_common);
}

// Received SDUs of a test UE's DRB: nobody takes them.
void
test_drb_sink(void *, PacketBuf *first)
{
    pdcp_sdu_list_free(first);
}

// Appends a DRB identity, doubling the array when it is full (2, 4, 8 and so on). The storage
// comes from the ASN.1 allocator because the list becomes part of the message and has to be freed
// along with it.
void
release_append(LteRrc_DRB_ToReleaseList_NB_r13 *l, uint32_t id)
{
    if (l->count == l->capacity) {
        const uint64_t cap = l->capacity ? l->capacity * 2 : 2;
        auto *n = static_cast<uint32_t *>(asn1_mallocz(cap * sizeof(uint32_t)));
        TVK_ASSERT(n);
        if (l->count)
            memcpy(n, l->elems, l->count * sizeof(uint32_t));
        asn1_free(l->elems);
        l->elems = n;
        l->capacity = cap;
    }
    l->elems[l->count++] = id;
}

// One DRB for an E-RAB being set up. @return 1 when the entry was filled
int
add_erab_drb(NbUeCtx *ue, NbCell *cell, Erab *e, LteRrc_DRB_ToAddMod_NB_r13 *entry)
{
    UECommon *c = &ue->c;
    // Neither identity is tested until both are requested; a negative result from either one fails
    // the bearer, and the log names the logical channel first if both ran out.
    const int lcid = rbs_alloc_lcid(&c->rbs);
    const int drb_id = rbs_alloc_drb_id(&c->rbs);
    // A bearer left without a DRB cannot carry data: it fails.
    if (lcid < 0 || drb_id < 0) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "E-RAB %d: no %s left\n", e->erab_id,
                   lcid < 0 ? "logical channel" : "DRB identity");
        // The failure is recorded on the bearer itself, as the return value only tells
        // nb_drb_build_lists not to advance. Leaving the set-up state also keeps the bearer from
        // matching as waiting again.
        e->proc_state = ERAB_STATE_FAILED;
        e->release_cause = S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES;
        return 0;
    }
    const DrbConfigNb *t = drb_init_nb(cell, entry, lcid, drb_id, e->erab_id, e->qci, ue);
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "E-RAB %d: no DRB template in the cell\n", e->erab_id);
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, entry);
        // The caller hands this same slot to the next bearer, so it must be left empty, with no
        // pointers to freed contents.
        memset(entry, 0, sizeof(*entry));
        e->proc_state = ERAB_STATE_FAILED;
        e->release_cause = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        return 0;
    }
    // A bearer that is not IP carries no compressed headers.
    if (e->bearer_type != ERAB_BEARER_IP)
        entry->pdcp_Config_r13.headerCompression_r13.choice = 0; // notUsed
    // The base-station side is derived from the finished entry, so any change to the entry, such
    // as dropping header compression above, has to come before this call.
    RbParams rbp;
    nb_drb_rb_params(ue, t, entry, &rbp);
    // This has to follow nb_drb_rb_params, which clears the whole structure before filling it.
    ue_fill_drb_qos(c->enb, &rbp, nullptr, nullptr, e);
    Rb *rb = rb_alloc(&c->rbs, &rbp);
    if (!rb) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "E-RAB %d: could not allocate its DRB\n", e->erab_id);
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, entry);
        memset(entry, 0, sizeof(*entry));
        e->proc_state = ERAB_STATE_FAILED;
        e->release_cause = S1AP_CAUSE_RN_INSUFFICIENT_UE_CAPABILITIES;
        return 0;
    }
    // Besides linking the bearer to its DRB, this takes it out of the set still waiting for one:
    // the list builder only picks E-RABs whose drb is null.
    e->drb = rb;
    return 1;
}

// The DRB of a PDU session: its default QoS flow's 5QI picks the template;
// without SDAP the DRB carries that flow only.
int
add_session_drb(NbUeCtx *ue, NbCell *cell, PduSession *s, LteRrc_DRB_ToAddMod_NB_r13 *entry)
{
    UECommon *c = &ue->c;
    // A QFI has six bits, so the mask keeps the index within 0 to 63. The slot may be empty, and
    // the template lookup below then gets skipped.
    QosFlow *f = s->flows[s->first_qfi & 0x3F];
    const int lcid = rbs_alloc_lcid(&c->rbs);
    const int drb_id = rbs_alloc_drb_id(&c->rbs);
    const DrbConfigNb *t = f && lcid >= 0 && drb_id >= 0
                                   ? drb_init_nb(cell, entry, lcid, drb_id, s->id, f->five_qi, ue)
                                   : nullptr;
    // One path covers a missing flow, exhausted identities and a cell with no usable template. In
    // the first two cases the entry was never written and is still zero from its allocation, so
    // freeing its contents has nothing to do.
    if (!t) {
        ue_rrc_log(c, LOG_LEVEL_WARN, "PDU session %d: no DRB\n", s->id);
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, entry);
        memset(entry, 0, sizeof(*entry));
        s->state = PDU_SESSION_STATE_FAILED;
        s->failure_cause = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        return 0;
    }
    // A session that is not IP carries no compressed headers.
    if (s->payload_kind != GTP_U_PAYLOAD_IP)
        entry->pdcp_Config_r13.headerCompression_r13.choice = 0; // notUsed
    RbParams rbp;
    nb_drb_rb_params(ue, t, entry, &rbp);
    // The uplink handler is set after nb_drb_rb_params, which would otherwise wipe it, and before
    // rb_alloc, which takes the parameters. The session is the handler's context, so it must
    // outlive the DRB.
    rbp.deliver = pdu_session_ul_deliver_nosdap_cb;
    rbp.deliver_opaque = s;
    Rb *rb = rb_alloc(&c->rbs, &rbp);
    if (!rb) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "PDU session %d: could not allocate its DRB\n", s->id);
        asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, entry);
        memset(entry, 0, sizeof(*entry));
        s->state = PDU_SESSION_STATE_FAILED;
        s->failure_cause = NGAP_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        return 0;
    }
    // The DRB hangs on the default flow rather than on the session. That is why session_waits and
    // the release pass both look through the flow list to find it.
    f->drb = rb;
    f->sdap_dl_header = 0;
    c->cell_common->drb_count++;
    return 1;
}

} // namespace

/* ---- Templates ---- */

void
nb_drb_config_parse(int32_t *count, DrbConfigNb **tmpl, JSONValue *obj, int def_t_reordering,
                    int has_5gc)
{
    // The range matches the 8-bit qci field, so the cast below cannot truncate.
    const int qci = json_get_int_range_fatal(obj, "qci", 0, 255);
    for (int i = 0; i < *count; i++)
        if ((*tmpl)[i].qci == qci)
            json_error_fatal(json_object_get(obj, "qci"), "duplicate QCI definition");
    DrbConfigNb d;
    memset(&d, 0, sizeof(d));
    d.qci = (uint8_t)qci;
    d.pdcp_present = 1;

    JSONValue *rlc = json_get_object_fatal(obj, "rlc_config");
    JSONValue *ul_am = json_get_object_fatal(rlc, "ul_am");
    d.rlc_mode = 0;
    d.t_poll_retransmit =
            json_get_enum_int32_fatal(ul_am, "t_PollRetransmit", kTPoll, count_of(kTPoll));
    d.max_retx_threshold =
            json_get_enum_int_fatal(ul_am, "maxRetxThreshold", kMaxRetx, count_of(kMaxRetx));
    JSONValue *dl_am = json_get_object_fatal(rlc, "dl_am");
    d.dl_am_present = 1;
    d.status_report_sn_gap = json_get_bool_fatal(dl_am, "enableStatusReportSN_Gap");
    // Until overridden, this holds the cell's default in the same coding t_reordering_index
    // returns: 0 to 31 for the base values, 32 and 33 for the extended ones.
    int tr = def_t_reordering;
    if (JSONValue *tv = json_object_get(dl_am, "t_Reordering")) {
        tr = t_reordering_index(json_get_int_fatal(dl_am, "t_Reordering"));
        if (tr < 0)
            json_error_fatal(tv, "invalid value");
    }
    // An extended value is split in three: 3200 ms arrives as 33 and becomes index 31, ext 1 and
    // ext_idx 1. Index 31 is 1600 ms, so a UE that cannot take the extension still gets the
    // longest base value.
    d.t_reordering = tr > kTReordering1600 ? kTReordering1600 : tr;
    d.t_reordering_ext = tr > kTReordering1600;
    d.t_reordering_ext_idx = tr == 33;

    JSONValue *enb_dl = json_get_object_fatal(obj, "enb_dl_am");
    d.enb_t_poll_retransmit = json_get_int_range_fatal(enb_dl, "t_PollRetransmit", 250, 180000);
    d.enb_max_retx_threshold = json_get_int_range_fatal(enb_dl, "maxRetxThreshold", 1, 32);
    JSONValue *enb_ul = json_get_object_fatal(obj, "enb_ul_am");
    // When the base station's own timer is not configured it follows the UE's, converted back to
    // milliseconds, so index 25 yields a default of 150.
    d.enb_t_reordering = json_get_int_range_opt_fatal(
            enb_ul, "t_Reordering", 0, 3200,
            t_reordering_ms(d.t_reordering, d.t_reordering_ext, d.t_reordering_ext_idx));

    // The numbers are the RLC-Config-NB alternatives themselves, as drb_init_nb copies this field
    // straight into the choice. Zero, the default, keeps the bearer on AM.
    d.um_r15 = json_get_enum_opt_fatal(obj, "um_r15", 0, "both", 1, "ul", 2, "dl", 3,
                                       (const char *)nullptr);

    JSONValue *pdcp = json_get_object_fatal(obj, "pdcp_config");
    d.discard_timer =
            json_get_enum_int32_fatal(pdcp, "discardTimer", kDiscard, count_of(kDiscard));
    // The key is mandatory but may be null: null means no ROHC, while an object must name the
    // maximum CID and both profiles.
    JSONValue *hc = json_get_field_fatal(pdcp, "headerCompression");
    d.force_ipv4_zero_udp_checksum = 1;
    d.ir_period = 25;
    if (json_get_type(hc) != JSON_TYPE_NULL) {
        d.rohc = 1;
        d.max_cid = json_get_int_range_fatal(hc, "maxCID", 1, 16383);
        d.profile_0002 = json_get_bool_fatal(hc, "profile0x0002");
        d.profile_0004 = json_get_bool_fatal(hc, "profile0x0004");
        d.force_ipv4_zero_udp_checksum =
                json_get_bool_opt_fatal(hc, "force_ipv4_zero_udp_checksum", 1);
        d.ir_period = json_get_int_range_opt_fatal(hc, "ir_period", 1, 2147483647, 25);
    }

    JSONValue *lc = json_get_object_fatal(obj, "logical_channel_config");
    d.priority = (uint8_t)json_get_int_range_fatal(lc, "priority", 1, 16);
    d.lc_sr_prohibit = (uint8_t)json_get_bool_opt_fatal(lc, "logical_channel_sr_prohibit", 0);
    d.tx_fifo_size = json_get_int_range_opt_fatal(obj, "tx_fifo_size", 1, 2147483647, 1048576);

    Nr5qiQos q;
    memset(&q, 0, sizeof(q));
    if (nr_parse_5qi_qos(&q, obj, qci, has_5gc) < 0)
        json_fatal(obj);
    d.qos_priority_level = q.priority_level;
    d.qos_averaging_window = q.averaging_window;

    // The array grows by one and may move, so pointers obtained from nb_cell_find_drb_config do
    // not survive another parse. All templates must be read before bearers start using them.
    auto *a = static_cast<DrbConfigNb *>(
            tvk_realloc(*tmpl, sizeof(DrbConfigNb) * (size_t)(*count + 1)));
    if (!a) {
        fprintf(stderr, "Out of memory\n");
        exit(1);
    }
    a[*count] = d;
    *tmpl = a;
    (*count)++;
}

// Loads the cell's DRB templates from an array given inline or from a file named by a string.
// Without the key the cell gets no templates here, and drb_init_nb then finds none unless the cell
// borrows them from an anchor.
void
nb_cell_read_drb_config(NbCell *c, JSONValue *cell_obj, int has_5gc)
{
    JSONValue *drb = json_object_get(cell_obj, "drb_config");
    if (!drb)
        return;
    if (json_get_type(drb) == JSON_TYPE_STRING) {
        JSONValue *file = json_read_file_value(drb);
        if (!file)
            json_fatal(drb);
        // The string node is replaced in the tree by the file's content, so the array check and
        // the loop below treat both forms alike.
        json_replace(drb, file);
    }
    if (json_get_type(drb) != JSON_TYPE_ARRAY)
        json_error_fatal(drb, "Array of DRB configuration expected");
    // Folds the cell's two-part setting into the single index the parser expects: extension index
    // 1 becomes 33, that is 3200 ms.
    const int def = c->t_reordering_ext ? 32 + c->t_reordering_ext_idx : c->t_reordering_idx;
    for (int i = 0; i < json_array_length(drb); i++)
        nb_drb_config_parse(&c->drb_config_count, &c->drb_configs, json_array_get(drb, i), def,
                            has_5gc);
    // QCI 9 is the fallback drb_init_nb uses for a QCI with no template of its own, so its
    // presence guarantees that every bearer finds one.
    if (!nb_cell_find_drb_config(c, 9))
        json_error_fatal(drb, "At least QCI = 9 must be defined");
}

// Clears the pointer and count along with the memory, so a later lookup finds an empty table and
// not freed entries.
void
nb_cell_drb_config_free(NbCell *c)
{
    tvk_free(c->drb_configs);
    c->drb_configs = nullptr;
    c->drb_config_count = 0;
}

// Exact match only, with null for an unknown QCI or a null cell. The result points into the cell's
// array and is valid only until that array is reallocated or freed.
const DrbConfigNb *
nb_cell_find_drb_config(const NbCell *c, int qci)
{
    for (int i = 0; c && i < c->drb_config_count; i++)
        if (c->drb_configs[i].qci == qci)
            return &c->drb_configs[i];
    return nullptr;
}

// Returns 0 when the QCI has its own template and -1 otherwise. Unlike drb_init_nb it does not
// fall back to QCI 9, so -1 does not mean that a DRB could not be built.
int
nb_cell_find_qci_config(const NbCell *c, int qci)
{
    // The templates live on the anchor.
    const NbCell *owner = c && c->is_nac && c->anchor ? c->anchor : c;
    return nb_cell_find_drb_config(owner, qci) ? 0 : -1;
}

/* ---- One DRB ---- */

const DrbConfigNb *
drb_init_nb(NbCell *cell, LteRrc_DRB_ToAddMod_NB_r13 *drb, int lcid, int drb_id, int bearer_id,
            int qci, NbUeCtx *ue)
{
    // Templates live on the anchor.
    const NbCell *owner = cell->is_nac && cell->anchor ? cell->anchor : cell;
    // The requested QCI is tried first, then QCI 9. If neither exists the function returns before
    // touching the entry, so a caller must not read an uninitialised entry after a null result.
    const DrbConfigNb *t = nb_cell_find_drb_config(owner, qci);
    if (!t)
        t = nb_cell_find_drb_config(owner, 9);
    if (!t)
        return nullptr;
    memset(drb, 0, sizeof(*drb));
    // The core network decides what bearer_id means: a PDU session identity with 5GC, an EPS
    // bearer identity otherwise. Exactly one of the two fields is marked present.
    if (ue->c.cn_5gc) {
        drb->pdu_Session_r16_present = 1;
        drb->pdu_Session_r16 = (uint32_t)bearer_id;
    } else {
        drb->eps_BearerIdentity_r13_present = 1;
        drb->eps_BearerIdentity_r13 = (uint32_t)bearer_id;
    }
    drb->drb_Identity_r13 = (uint32_t)drb_id;

    // PDCP, with the ROHC profiles the UE supports.
    drb->pdcp_Config_r13_present = 1;
    LteRrc_PDCP_Config_NB_r13 *pc = &drb->pdcp_Config_r13;
    pc->discardTimer_r13_present = 1;
    pc->discardTimer_r13 = (uint32_t)t->discard_timer;
    pc->headerCompression_r13.choice = 0; // notUsed
    if (t->rohc) {
        // A profile is enabled only if both the template and the UE have it. With neither left,
        // header compression stays notUsed even when the template asks for ROHC.
        const int p2 = t->profile_0002 && (ue->cap_flags & NB_CAP_ROHC_0002);
        const int p4 = t->profile_0004 && (ue->cap_flags & NB_CAP_ROHC_0004);
        if (p2 || p4) {
            int max_cid = t->max_cid;
            // CIDs count from 0, so a UE with 16 sessions can use 15 at most: a template value of
            // 100 is cut to 15. A single session would give 0, which is raised to 1, the lowest
            // value the template accepts too.
            if (ue->rohc_max_sessions > 0 && ue->rohc_max_sessions - 1 < max_cid)
                max_cid = ue->rohc_max_sessions - 1;
            if (max_cid < 1)
                max_cid = 1;
            pc->headerCompression_r13.choice = 1; // rohc
            auto *r = &pc->headerCompression_r13.u.rohc;
            r->maxCID_r13 = (uint32_t)max_cid;
            r->profiles_r13.profile0x0002 = (uint32_t)p2;
            r->profiles_r13.profile0x0004 = (uint32_t)p4;
        }
    }

    // RLC: the UM form when the UE can take it, else AM.
    drb->rlc_Config_r13_present = 1;
    LteRrc_RLC_Config_NB_r13 *rc = &drb->rlc_Config_r13;
    // The choice made here is what nb_drb_rb_params later reads, which keeps the UE and the base
    // station in the same RLC mode. The poll and retransmission settings go only with AM.
    if (t->um_r15 && (ue->cap_flags & NB_CAP_RLC_UM)) {
        rc->choice = (uint32_t)t->um_r15; // 1 bi-directional, 2 UL, 3 DL
    } else {
        rc->choice = RLC_NB_AM;
        rc->u.am.ul_AM_RLC_r13.t_PollRetransmit_r13 = (uint32_t)t->t_poll_retransmit;
        rc->u.am.ul_AM_RLC_r13.maxRetxThreshold_r13 = (uint32_t)t->max_retx_threshold;
        if (t->status_report_sn_gap) {
            rc->u.am.dl_AM_RLC_r13.enableStatusReportSN_Gap_r13_present = 1;
            rc->u.am.dl_AM_RLC_r13.enableStatusReportSN_Gap_r13 = 0; // true
        }
    }

    drb->logicalChannelIdentity_r13_present = 1;
    drb->logicalChannelIdentity_r13 = (uint32_t)lcid;
    drb->logicalChannelConfig_r13_present = 1;
    drb->logicalChannelConfig_r13.priority_r13_present = 1;
    drb->logicalChannelConfig_r13.priority_r13 = t->priority;
    // The per-channel flag refers to the cell's prohibit timer, so it is left out when that timer
    // is "none".
    if (cell->logical_channel_sr_prohibit_timer != kSrProhibitNone) {
        drb->logicalChannelConfig_r13.logicalChannelSR_Prohibit_r13_present = 1;
        drb->logicalChannelConfig_r13.logicalChannelSR_Prohibit_r13 = t->lc_sr_prohibit;
    }

    // Reordering is signalled only to a UE with two HARQ processes, where blocks can arrive out of
    // order. The r14 field always carries a base index; the r17 one adds 2200 or 3200 ms for
    // NTN-capable UEs.
    if (ue->two_harq) {
        drb->rlc_Config_v1430_present = 1;
        drb->rlc_Config_v1430.t_Reordering_r14_present = 1;
        drb->rlc_Config_v1430.t_Reordering_r14 = (uint32_t)t->t_reordering;
        if (ntn_capable(cell, ue) && t->t_reordering_ext) {
            drb->rlc_Config_v1700_present = 1;
            drb->rlc_Config_v1700.t_ReorderingExt_r17.choice = 1; // setup
            drb->rlc_Config_v1700.t_ReorderingExt_r17.u.setup = (uint32_t)t->t_reordering_ext_idx;
        }
    }
    return t;
}

// Builds the base station's side of a DRB from the entry made by drb_init_nb and the template it
// returned. What both ends must agree on (identities, RLC mode, ROHC) is read from the entry;
// local timers, limits and priorities come from the template. It overwrites rbp entirely, so
// callers add delivery callbacks and QoS afterwards.
void
nb_drb_rb_params(const NbUeCtx *ue, const DrbConfigNb *t, const LteRrc_DRB_ToAddMod_NB_r13 *drb,
                 RbParams *rbp)
{
    const NbCell *cell =
            ue->rrc_cell ? ue->rrc_cell : reinterpret_cast<const NbCell *>(ue->c.cell_common);
    memset(rbp, 0, sizeof(*rbp));
    rbp->type = RB_TYPE_DRB;
    rbp->identity = (uint8_t)drb->drb_Identity_r13;
    // With a PDU session the EPS identity is absent and this is 0.
    rbp->eps_bearer_id =
            (uint8_t)(drb->eps_BearerIdentity_r13_present ? drb->eps_BearerIdentity_r13 : 0);
    rbp->lcid = (uint8_t)drb->logicalChannelIdentity_r13;
    rbp->priority = t->priority;
    rbp->qos_priority_level = (uint8_t)(t->qos_priority_level > 255 ? 255 : t->qos_priority_level);
    rbp->lcg = 0; // one logical channel group in NB-IoT
    rbp->sr_id = RB_SR_ID_NONE;
    rbp->sr_prohibit = t->lc_sr_prohibit;
    rbp->pbr.mode = RB_PBR_INFINITY;
    rbp->activity_mask = 3;

    RlcConfig &rlc = rbp->rlc;
    rlc.rat = RLC_RAT_LTE;
    const uint32_t mode = drb->rlc_Config_r13.choice;
    if (mode == RLC_NB_AM) {
        rlc.mode = RLC_AM;
        rlc.tx_sn_bits = rlc.rx_sn_bits = kAmSnBits;
        rlc.tx_li_bits = rlc.rx_li_bits = kLiBits;
        rlc.t_poll_retransmit = t->enb_t_poll_retransmit;
        rlc.max_retx_threshold = t->enb_max_retx_threshold;
        rlc.status_on_reordering_expiry = (uint8_t)t->status_report_sn_gap;
    } else {
        // The UE's UL-only bearer is received here only, its DL-only one sent.
        rlc.mode = RLC_UM;
        // Directions are seen from the base station: receiving is uplink. A zero SN length marks
        // the direction the bearer does not have, so a DL-only bearer gets 0 receive bits and 5
        // transmit bits, and the length-indicator sizes follow suit.
        rlc.rx_sn_bits = mode == RLC_NB_UM_DL ? 0 : kUmSnBits;
        rlc.tx_sn_bits = mode == RLC_NB_UM_UL ? 0 : kUmSnBits;
        rlc.rx_li_bits = rlc.rx_sn_bits ? kLiBits : 0;
        rlc.tx_li_bits = rlc.tx_sn_bits ? kLiBits : 0;
    }
    // Mirrors the signalled configuration: without two HARQ processes the timer stays 0, and
    // without NTN support a configured 3200 is cut to 1600, the longest base value.
    if (ue->two_harq) {
        int tr = t->enb_t_reordering;
        if (tr > 1600 && !ntn_capable(cell, ue))
            tr = 1600;
        rlc.t_reassembly = tr;
    }
    rlc.rnd = ue->c.enb ? ue->c.enb->rnd : nullptr;

    rbp->pdcp_placement = RB_PDCP_OWN;
    PdcpConfig &p = rbp->pdcp;
    p.rat = PDCP_RAT_LTE;
    p.mode = rlc.mode == RLC_AM ? PDCP_MODE_DRB_RLC_AM : PDCP_MODE_DRB_RLC_UM;
    p.rb_id = rbp->identity;
    p.eps_bearer_id = rbp->eps_bearer_id;
    p.tx_sn_bits = p.rx_sn_bits = kPdcpSnBits;
    p.t_reordering = -1;
    p.status_report_required = 0;
    // An index past the table is clamped to its last entry, infinity.
    const int di = t->discard_timer < count_of(kDiscard) ? t->discard_timer : count_of(kDiscard) - 1;
    p.discard_timer = (float)kDiscard[di];
    p.tx_fifo_size = t->tx_fifo_size;
    // Taken from the entry and not the template, because the UE's capabilities or a non-IP bearer
    // may have turned compression off or lowered the maximum CID.
    const auto &hc = drb->pdcp_Config_r13.headerCompression_r13;
    if (hc.choice == 1) {
        p.rohc = 1;
        p.max_cid = (uint16_t)hc.u.rohc.maxCID_r13;
        p.profile0x0002 = hc.u.rohc.profiles_r13.profile0x0002 ? 1 : 0;
        p.profile0x0004 = hc.u.rohc.profiles_r13.profile0x0004 ? 1 : 0;
        p.rohc_rnd = ue->c.enb ? ue->c.enb->rnd : nullptr;
        p.force_ipv4_zero_udp_checksum = (uint8_t)t->force_ipv4_zero_udp_checksum;
        // The configuration allows far larger periods than this 8-bit field holds, so 1000 becomes
        // 255 and does not wrap.
        p.ir_period = (uint8_t)(t->ir_period > 255 ? 255 : t->ir_period);
        p.rohc_ip_id_from_sn = 1;
    }
}

// Gives a test UE a DRB without any RRC message: the entry is built on the stack only to derive
// the base-station parameters. The caller chooses the identities. Returns 0, or -1 if there is no
// template, no radio bearer or no E-RAB.
int
nb_test_ue_add_drb(NbUeCtx *ue, NbCell *cell, int qci, int drb_id, int lcid, int eps_bearer_id)
{
    LteRrc_DRB_ToAddMod_NB_r13 drb;
    const DrbConfigNb *t = drb_init_nb(cell, &drb, lcid, drb_id, eps_bearer_id, qci, ue);
    if (!t)
        return -1;
    RbParams rbp;
    nb_drb_rb_params(ue, t, &drb, &rbp);
    rbp.deliver = test_drb_sink;
    rbp.deliver_opaque = ue;
    // The entry can go now, since the parameters hold copies of its values and no pointers into
    // it.
    asn1_free_contents(asn1_type_lte_rrc_DRB_ToAddMod_NB_r13, &drb);
    Rb *rb = rb_alloc(&ue->c.rbs, &rbp);
    if (!rb)
        return -1;
    // Listed as an E-RAB of the UE, reachable through GTP-U.
    return test_ue_erab_add(&ue->c, rb, eps_bearer_id, qci) ? 0 : -1;
}

/* ---- The DRB lists of a reconfiguration ---- */

int
nb_drb_build_lists(NbUeCtx *ue, int reason, LteRrc_RadioResourceConfigDedicated_NB_r13 *rr)
{
    // Fills the release list or the add list according to the running core network procedure,
    // never both in one call, and returns 1 if either got an entry. A 0 result can also mean that
    // every addition failed; the reasons are then stored on the bearers.
    UECommon *c = &ue->c;
    NbCell *cell = rrc_cell_of(ue);
    const int proc = ue->l.cn_bearer_proc_type;
    const bool cn = reason == RRC_RECONF_CN_BEARERS;
    int filled = 0;

    // Releases: the bearers the running procedure ends. A PDU session's DRB
    // goes with the session (a release command, or a release the base
    // station notifies), with the last of its flows (pre-emption, or a
    // modification that releases them all).
    const bool release =
            (cn && (proc == CN_BEARER_PROC_ERAB_RELEASE || proc == CN_BEARER_PROC_RELEASE_LISTED ||
                    proc == CN_BEARER_PROC_RELEASE_WHOLE ||
                    proc == CN_BEARER_PROC_PDU_SESSION_RELEASE)) ||
            (reason == RRC_RECONF_REESTABLISHMENT && proc == CN_BEARER_PROC_PDU_SESSION_RELEASE);
    if (c->cn_5gc && (release || (cn && proc == CN_BEARER_PROC_PDU_SESSION_MODIFY))) {
        Erab *e;
        list_for_each_entry(e, &c->erab_list, link)
        {
            // The list mixes E-RABs and PDU sessions, told apart by type. The cast below is only
            // meaningful after this check.
            if (e->type != CN_BEARER_AMF)
                continue;
            auto *ps = reinterpret_cast<PduSession *>(e);
            bool whole = false;
            if (proc == CN_BEARER_PROC_PDU_SESSION_RELEASE)
                whole = ps->state == PDU_SESSION_STATE_SETUP;
            else if (proc == CN_BEARER_PROC_RELEASE_WHOLE)
                whole = ps->state == PDU_SESSION_STATE_NOTIFY_RELEASED;
            else if (proc == CN_BEARER_PROC_RELEASE_LISTED ||
                     proc == CN_BEARER_PROC_PDU_SESSION_MODIFY) {
                // Every flow goes: so does the session's DRB.
                const int gone = proc == CN_BEARER_PROC_RELEASE_LISTED ? QOS_FLOW_STATE_PREEMPTED
                                                                       : QOS_FLOW_STATE_RELEASE;
                const int st = proc == CN_BEARER_PROC_RELEASE_LISTED
                                       ? PDU_SESSION_STATE_NOTIFY_FLOWS
                                       : PDU_SESSION_STATE_SETUP;
                // The empty-list test matters because the loop would leave the flag true for a
                // session with no flows. With two flows of which one is pre-empted, the loop
                // clears it and the DRB stays.
                whole = ps->state == st && !list_empty(&ps->flow_list);
                const QosFlow *f;
                list_for_each_entry(f, &ps->flow_list, link) whole &= f->state == gone;
            }
            if (!whole)
                continue;
            const QosFlow *f;
            list_for_each_entry(f, &ps->flow_list, link)
            {
                // Only DRBs belonging to this UE's own radio bearer set are listed, so a flow with
                // no DRB or one held by another set is skipped.
                if (f->drb && f->drb->rbs == &c->rbs)
                    release_append(&rr->drb_ToReleaseList_r13, f->drb->identity);
            }
        }
        if (rr->drb_ToReleaseList_r13.count) {
            rr->drb_ToReleaseList_r13_present = 1;
            filled = 1;
        }
        // A modification stops here, while a true release goes on to the E-RAB pass, which ignores
        // PDU sessions by type and returns what was gathered so far.
        if (!release)
            return filled;
    }
    if (release) {
        // The state to look for depends on the procedure: base-station initiated releases mark
        // bearers as pre-empted or already released, while a commanded release uses
        // ERAB_STATE_SETUP. The same value means "being set up" in the additions below, so the
        // procedure must be checked first.
        const int mark = proc == CN_BEARER_PROC_RELEASE_LISTED || proc == CN_BEARER_PROC_RELEASE_WHOLE
                                 ? ERAB_STATE_PREEMPTED
                                 : ERAB_STATE_SETUP;
        Erab *e;
        list_for_each_entry(e, &c->erab_list, link)
        {
            const bool marked = e->proc_state == mark ||
                                (mark == ERAB_STATE_PREEMPTED &&
                                 e->proc_state == ERAB_STATE_RELEASED);
            if (e->type != CN_BEARER_MME || !marked || !e->drb || e->drb->rbs != &c->rbs)
                continue;
            release_append(&rr->drb_ToReleaseList_r13, e->drb->identity);
        }
        if (rr->drb_ToReleaseList_r13.count) {
            rr->drb_ToReleaseList_r13_present = 1;
            filled = 1;
        }
        return filled;
    }

    // Additions: every bearer being set up.
    const bool add = (cn && (proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP ||
                             proc == CN_BEARER_PROC_ERAB_SETUP ||
                             proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP ||
                             proc == CN_BEARER_PROC_PDU_SESSION_SETUP)) ||
                     (!cn && (proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP ||
                              proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP));
    // Initial context setup qualifies for any reason; the other setup procedures only when the
    // reconfiguration is for core network bearers.
    if (!add)
        return 0;
    int n = 0;
    Erab *e;
    // A PDU session to set up whose default flow has no DRB yet.
    auto session_waits = [](Erab *x) {
        // The cast alone reads nothing; the type test comes first in the condition, so session
        // fields are only read on real sessions.
        auto *ps = reinterpret_cast<PduSession *>(x);
        if (x->type != CN_BEARER_AMF || ps->state != PDU_SESSION_STATE_SETUP ||
            !ps->flows[ps->first_qfi & 0x3F])
            return false;
        const QosFlow *f;
        list_for_each_entry(f, &ps->flow_list, link)
        {
            if (f->drb)
                return false;
        }
        return true;
    };
    // A first pass counts the candidates to size the array, and its conditions must match those of
    // the filling pass below.
    list_for_each_entry(e, &c->erab_list, link)
    {
        if ((e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP && !e->drb) ||
            session_waits(e))
            n++;
    }
    if (n == 0)
        return 0;
    auto *elems = static_cast<LteRrc_DRB_ToAddMod_NB_r13 *>(
            asn1_mallocz((size_t)n * sizeof(LteRrc_DRB_ToAddMod_NB_r13)));
    TVK_ASSERT(elems);
    int added = 0;
    list_for_each_entry(e, &c->erab_list, link)
    {
        // Stops before elems[added] could point one past the array.
        if (added >= n)
            break;
        // The slot index advances only on success. If the second of three bearers fails, the third
        // takes its slot, giving a count of 2 in a capacity of 3 with no gap.
        if (session_waits(e))
            added += add_session_drb(ue, cell, reinterpret_cast<PduSession *>(e), &elems[added]);
        else if (e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP && !e->drb)
            added += add_erab_drb(ue, cell, e, &elems[added]);
    }
    if (added == 0) {
        asn1_free(elems);
        return 0;
    }
    // The message takes over the array here, so it must not be freed separately from this point
    // on.
    rr->drb_ToAddModList_r13.elems = elems;
    rr->drb_ToAddModList_r13.count = (uint64_t)added;
    rr->drb_ToAddModList_r13.capacity = (uint64_t)n;
    rr->drb_ToAddModList_r13_present = 1;
    return 1;
}
