// Operator-forced RRC reconfigurations of one UE (`rrc_cnx_reconf`), the
// requested SCell list, and the manual DRB cell-group change.
#include "enb/engine/enb_reconf_cmds.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_field.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_sib1.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"
#include "libcutils/tvk_array.h"

#include <initializer_list>
#include <stdlib.h>
#include <string.h>

namespace
{

// Longest CQI period (ms).
constexpr int kCqiTableMax = 640;

EnbCtx *
enb_of(ComRequest *req)
{
    return static_cast<EnbCtx *>(req->opaque);
}

bool
has_member(const JSONValue *msg, const char *name)
{
    return json_object_get(msg, name) != nullptr;
}

// Forgets what a refused request had already set on the UE.
void
clear_manual(LteUeCtx *ue)
{
    ue->manual_change_flags = 0;
    tvk_free(ue->op_sib1);
    ue->op_sib1 = nullptr;
    ue->op_sib1_len = 0;
    if (ue->op_meas_config) {
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, ue->op_meas_config);
        ue->op_meas_config = nullptr;
    }
}

// Whether the UE supports transmission mode @p tm on its PCell as the
// cell's configured or alternative mode.
bool
tm_allowed(const LteUeCtx *ue, const LteCell *cell, int tm)
{
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    if (ue->br) {
        if (tm == 6)
            return cell->csi.transmission_mode == 6 && caps->tm6_ce_mode_a_r13;
        if (tm == 9)
            return cell->csi.transmission_mode_opt == 9 && caps->tm9_ce_mode_a_r13;
        return false;
    }
    if (tm == cell->csi.transmission_mode)
        return true;
    return tm == cell->csi.transmission_mode_opt && ue_get_cell_tm(&ue->c, cell) == tm;
}

// New PCell CQI resource @p idx (a multiple of deltaPUCCH-Shift) at @p offset
// of the UE's CQI period. @return 0, or -1 when the slot cannot be taken
int
move_pcell_cqi(LteUeCtx *ue, int idx, int offset)
{
    UeServCell *sc = ue->c.serv_cells[0];
    LteCell *cell = sc->cell;
    UeScRes *r = &sc->res;
    const int p = r->cqi_period;
    const int d = cell->delta_pucch_shift;
    if (p <= 0 || p > kCqiTableMax || d <= 0)
        return -1;
    // A BR UE whose CQI lies in the cell's BR CQI RBs moves inside them:
    // their indices start after the other UEs' CQI and format 3 RBs.
    const bool br = ue->br && ue->br_cqi_pool;
    uint8_t *map = br ? cell->br_cqi_map : cell->cqi_map;
    const int n_res = br ? cell->br.cqi_pucch_n_rb * cell->n2_per_rb : cell->cqi_resource_count;
    const int base = br ? 12 * (cell->cqi_pucch_n_rb + cell->n3_pucch_an_n_rb) : 0;
    if (!map || n_res <= 0 || (!br && cell->cqi_map_size <= 0) || idx < base)
        return -1;
    const int pool_period = br ? cell->br.cqi_period_max : cell->cqi_map_size / n_res;
    if (pool_period < p || pool_period % p != 0)
        return -1;
    const int per_rb = 12 / d;
    const int rel = idx - base;
    const int k = (rel / 12) * per_rb + (rel % 12) / d;
    if (k >= n_res)
        return -1;
    const int res = k * p + offset;
    if (res == r->cqi_res)
        return 0;
    // The offset must be allowed for this UE (gaps, DRX, half duplex,
    // carrier sense) and clear of its SR and other CQI occasions.
    uint8_t table[kCqiTableMax];
    memset(table, 0, (size_t)p);
    ue_cqi_forbidden_mark(cell, ue, table, p);
    if (ue->res.sr_res >= 0 && ue->res.sr_period > 1)
        periodic_table_mark_used(table, ue->res.sr_offset, ue->res.sr_period, p, 1, nullptr);
    for (int i = 1; i < ue->c.serv_cell_count; i++) {
        const UeServCell *o = ue->c.serv_cells[i];
        if (o->res.cqi_res >= 0)
            periodic_table_mark_used(table, o->res.cqi_offset, o->res.cqi_period, p, 1, nullptr);
    }
    if (table[offset])
        return -1;
    uint8_t *row = map + (size_t)k * (size_t)pool_period;
    // The UE's own current slot does not count as taken.
    const bool same_row = r->cqi_res >= 0 && r->cqi_res / p == k;
    for (int t = offset; t < pool_period; t += p)
        if (row[t] && !(same_row && t % p == r->cqi_offset))
            return -1;
    if (r->cqi_res >= 0) {
        uint8_t *old = map + (size_t)(r->cqi_res / p) * (size_t)pool_period;
        periodic_table_mark(old, r->cqi_res % p, p, pool_period, 1, nullptr, 0);
        ue_sc_set_uci_occasions(sc, r->cqi_offset, p, UCI_KIND_CQI, 0);
    }
    periodic_table_mark_used(row, offset, p, pool_period, 1, nullptr);
    r->cqi_res = res;
    r->cqi_offset = offset;
    r->n2_pucch = idx;
    ue_sc_set_uci_occasions(sc, offset, p, UCI_KIND_CQI, 1);
    return 0;
}

// The dedicated SIB1 of a request: the PCell's SystemInformationBlockType1
// with the request's "tac" and "cell_identity" (default the cell's), UPER
// encoded on the UE. @return 0, or -1 with the reader's error recorded
int
build_dedicated_sib1(LteUeCtx *ue, const LteCell *pcell, const JSONValue *v)
{
    const CellCommon *cm = &pcell->cell_common;
    int tac, identity;
    if (json_get_int_range_opt(v, "tac", 0, 65535, cm->tac, &tac) < 0 ||
        json_get_int_range_opt(v, "cell_identity", 0, 268435455, (int)cm->cell_identity,
                               &identity) < 0)
        return -1;
    if (json_object_get(v, "plmn_list_5gc") && cm->plmn_5gc_count == 0) {
        json_error(const_cast<JSONValue *>(v), "the cell has no 5GC PLMN");
        return -1;
    }
    if (!pcell->bcch.msg) {
        json_error(const_cast<JSONValue *>(v), "the cell has no SIB1");
        return -1;
    }
    LteRrc_SystemInformationBlockType1 s;
    memset(&s, 0, sizeof(s));
    if (asn1_copy_value(asn1_type_lte_rrc_SystemInformationBlockType1, &s,
                        &pcell->bcch.msg->message.u.c1.u.systemInformationBlockType1) < 0)
        return -1;
    auto *car = &s.cellAccessRelatedInfo;
    asn1_clear_value(asn1_type_lte_rrc_TrackingAreaCode, &car->trackingAreaCode);
    asn1_clear_value(asn1_type_lte_rrc_CellIdentity, &car->cellIdentity);
    uint8_t *out = nullptr;
    int64_t n = -1;
    if (asn1_set_bit_string_int(&car->trackingAreaCode, 16, (uint64_t)tac) == 0 &&
        asn1_set_bit_string_int(&car->cellIdentity, 28, (uint64_t)identity) == 0)
        n = asn1_uper_encode(&out, asn1_type_lte_rrc_SystemInformationBlockType1, &s);
    asn1_free_contents(asn1_type_lte_rrc_SystemInformationBlockType1, &s);
    if (n <= 0) {
        asn1_free(out);
        return -1;
    }
    tvk_free(ue->op_sib1);
    ue->op_sib1 = static_cast<uint8_t *>(tvk_malloc((size_t)n));
    memcpy(ue->op_sib1, out, (size_t)n);
    ue->op_sib1_len = (int32_t)n;
    asn1_free(out);
    return 0;
}

// The SCell list of the request. @return the count, or -1 with the error set
int
read_scell_list(ComRequest *req, const JSONValue *arr, TvkArray<int32_t> &ids)
{
    const int n = json_array_length(arr);
    for (int i = 0; i < n; i++) {
        const JSONValue *e = json_array_get(arr, i);
        int id;
        if (!e || json_get_type(e) != JSON_TYPE_OBJECT ||
            json_get_int_range(e, "cell_id", 0, 255, &id) < 0) {
            com_msg_set_error(req, "Invalid secondary_cell_list");
            return -1;
        }
        ids.push_back(id);
    }
    if ((int)ids.size() >= UE_SERV_CELL_MAX) {
        com_msg_set_error(req, "Invalid secondary_cell_list");
        return -1;
    }
    return (int)ids.size();
}

// The SCells are deactivated first when some are active; otherwise the
// SCell reconfiguration goes now.
void
start_scell_reconf(LteUeCtx *ue)
{
    ue->scell_reconf_pending = 1;
    bool active = false;
    for (int i = 1; i < ue->c.serv_cell_count; i++)
        active |= ue->c.serv_cells[i]->active != 0;
    if (active) {
        // The SCells go to the disabling state and the SCell timer is armed;
        // the MAC sends the deactivation.
        ue_scells_set_active(ue, 0);
        ue->sched.scell_ce_pending = 1;
        ue_update_sched_elem(ue->c.serv_cells[0]);
        return;
    }
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
}

// A request's ASN.1 value of @p type: the value itself, or the message form
// ("content", a file or data URL). @return the value (owned by the caller),
// or null with the reader's error recorded
void *
decode_json_asn1_value(JSONValue *v, const ASN1Type *type)
{
    void *out = nullptr;
    int dr;
    if (json_object_get(v, "content") || json_object_get(v, "filename")) {
        dr = asn1_decode_message_json(v, type, &out, 0);
    } else {
        JSONValue *w = json_new_object();
        json_object_set(w, "content", json_copy(v));
        dr = asn1_decode_message_json(w, type, &out, 0);
        json_free(w);
    }
    if (dr < 0 || !out) {
        if (out)
            asn1_free_value(type, out);
        return nullptr;
    }
    return out;
}

void clear_manual_nr(NrUeCtx *ue);
void set_nr_op_meas_config(NrUeCtx *ue, void *mc);
void *read_nr_meas_config(ComRequest *req, JSONValue *v);
int nr_rrc_bwp_switch(ComRequest *req, NrUeCtx *ue, UECommon *sender);

// The SCells the operator asks of NR UE @p ue: each must be in the
// `scell_list` of its PCell (an SCG: its PSCell) cell, whose entry gives
// its settings; they become the only SCells the UE may have.
// @return 0, or -1 with the error set
int
nr_set_reconf_scell_list(NrUeCtx *ue, const int32_t *cell_ids, int count, ComRequest *req)
{
    const CellCommon *p = &ue->serv_cells[0]->cell->cell_common;
    if (p->scell_count <= 0 || !p->scells) {
        com_msg_set_error(req, "UE cannot do CA");
        return -1;
    }
    if (count < 0 || count >= NR_UE_SERV_CELL_MAX) {
        com_msg_set_error(req, "Invalid secondary_cell_list");
        return -1;
    }
    int16_t entries[NR_UE_SERV_CELL_MAX];
    for (int i = 0; i < count; i++) {
        int k = -1;
        for (int j = 0; j < p->scell_count && k < 0; j++)
            if (p->scells[j].cell_id == cell_ids[i])
                k = j;
        if (k < 0) {
            com_msg_set_error(req,
                              "Cell %d of reconfiguration secondary_cell_list not found in "
                              "initial scell_list of the current PCell or PSCell",
                              cell_ids[i]);
            return -1;
        }
        entries[i] = (int16_t)k;
    }
    memcpy(ue->reconf_scells, entries, sizeof(entries[0]) * (size_t)count);
    ue->reconf_scell_count = count;
    ue->reconf_scell_list_set = 1;
    return 0;
}

// `nr_secondary_cell_list` for NR UE @p target: the list is applied and
// the SCell change starts (after the SCells' deactivation when some are in
// use). @return 0, or -1 with the error set
int
nr_reconf_scells(ComRequest *req, const JSONValue *arr, NrUeCtx *target)
{
    if (json_get_type(arr) != JSON_TYPE_ARRAY) {
        com_msg_set_error(req, "nr_secondary_cell_list expected to be an array");
        return -1;
    }
    TvkVec<int32_t> ids;
    const int n = read_scell_list(req, arr, ids);
    if (n < 0 || nr_set_reconf_scell_list(target, ids.data(), n, req) < 0)
        return -1;
    nr_ue_start_scell_reconf(target);
    return 0;
}

void
rrc_cnx_reconf_lte(ComRequest *req, LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    const JSONValue *msg = req->msg;
    LteCell *pcell = c->serv_cells[0]->cell;
    UECommon *peer = ue_get_mrdc_peer(c);
    NrUeCtx *nr_peer = peer && peer->type == UE_TYPE_NR ? nr_ue(peer) : nullptr;

    // cell_group: 0 master, 1 secondary, -1 absent.
    int cg = -1;
    if (const JSONValue *v = json_object_get(msg, "cell_group")) {
        const char *s = json_get_string(v);
        if (s && !strcmp(s, "master")) {
            cg = 0;
        } else if (s && !strcmp(s, "secondary")) {
            cg = 1;
        } else {
            com_msg_set_error(req, "field 'cell_group': expecting 'master' or 'secondary'");
            return;
        }
    }
    bool manual = false;
    auto refuse = [&](const char *text) {
        clear_manual(ue);
        if (nr_peer)
            clear_manual_nr(nr_peer);
        com_msg_set_error(req, "%s", text);
    };
    auto refuse_reader = [&] {
        clear_manual(ue);
        if (nr_peer)
            clear_manual_nr(nr_peer);
        com_msg_set_error(req, nullptr);
    };

    if (JSONValue *v = json_object_get(msg, "meas_config")) {
        if (cg == 1) {
            if (!nr_peer)
                return refuse("UE should be configured with MR-DC to accept meas_config with "
                              "cell_group secondary");
            // The secondary node's NR measurement configuration, carried in
            // nr-Config of the reason-8 message.
            void *nmc = read_nr_meas_config(req, v);
            if (!nmc) {
                clear_manual(ue);
                clear_manual_nr(nr_peer);
                return;
            }
            set_nr_op_meas_config(nr_peer, nmc);
            manual = true;
        } else if (pcell->meas.desc) {
            return refuse("meas_config cannot be used with a cell configured with "
                          "meas_config_desc");
        } else {
            if (json_get_type(v) != JSON_TYPE_OBJECT)
                return refuse("field 'meas_config': must be an object");
            void *mc = decode_json_asn1_value(v, asn1_type_lte_rrc_MeasConfig);
            if (!mc)
                return refuse_reader();
            if (static_cast<LteRrc_MeasConfig *>(mc)->measGapConfig_present) {
                asn1_free_value(asn1_type_lte_rrc_MeasConfig, mc);
                return refuse("meas_config object cannot contain a gap configuration");
            }
            if (ue->op_meas_config)
                asn1_free_value(asn1_type_lte_rrc_MeasConfig, ue->op_meas_config);
            ue->op_meas_config = mc;
            ue->manual_change_flags |= UE_MANUAL_MEAS;
            manual = true;
        }
    }
    if (JSONValue *v = json_object_get(msg, "sib1")) {
        if (json_get_type(v) != JSON_TYPE_OBJECT)
            return refuse("field 'sib1': must be an object");
        if (build_dedicated_sib1(ue, pcell, v) < 0)
            return refuse_reader();
        ue->manual_change_flags |= UE_MANUAL_SIB1_DED;
        manual = true;
    }
    if (has_member(msg, "pcell_cqi_pucch_res_idx")) {
        int idx, off;
        if (json_get_int_range(msg, "pcell_cqi_pucch_res_idx", 0, 1185, &idx) < 0)
            return refuse_reader();
        const int d = pcell->delta_pucch_shift;
        if (d <= 0 || idx % d != 0)
            return refuse("PCell cqi-PUCCH-ResourceIndex is not a multiple of deltaPUCCH-Shift");
        const int period = c->serv_cells[0]->res.cqi_period;
        if (period <= 0) {
            clear_manual(ue);
            com_msg_set_error(req, "PCell cqi-PUCCH-ResourceIndex %d not available", idx);
            return;
        }
        if (json_get_int_range(msg, "pcell_cqi_offset", 0, period - 1, &off) < 0)
            return refuse_reader();
        // (CE mode B repeats format 2 from its first index on.)
        if (ue->br && ue->br_cfg.pucch_rep && br_ue_pucch_rep_count(pcell, ue, 1) > 1)
            return refuse("CQI offset reconfiguration is not supported for Cat-M with PUCCH "
                          "Format2 repetitions");
        if (move_pcell_cqi(ue, idx, off) < 0) {
            clear_manual(ue);
            com_msg_set_error(req, "PCell cqi-PUCCH-ResourceIndex %d not available", idx);
            return;
        }
        ue->manual_change_flags |= UE_MANUAL_CQI;
        manual = true;
    }
    if (has_member(msg, "transmission_mode")) {
        int tm;
        if (json_get_int_range(msg, "transmission_mode", 0, 10, &tm) < 0)
            return refuse_reader();
        if (c->serv_cell_count > 1 || peer)
            return refuse("Transmission mode change is only supported for UEs without CA or "
                          "EN-DC");
        if (tm <= 2) {
            tm = 0;
        } else if (!tm_allowed(ue, pcell, tm)) {
            clear_manual(ue);
            com_msg_set_error(req, "Invalid transmission mode %d", tm);
            return;
        }
        ue->manual_tm = (uint8_t)tm;
        ue->manual_change_flags |= UE_MANUAL_TM;
        manual = true;
    }
    if (manual) {
        enb_send_rrc_reconfiguration(c, RRC_RECONF_MANUAL);
        return;
    }

    const JSONValue *eutra = json_object_get(msg, "eutra_secondary_cell_list");
    const JSONValue *nr = json_object_get(msg, "nr_secondary_cell_list");
    if (eutra) {
        if (cg == 1)
            return refuse("eutra_secondary_cell_list and cell_group parameters mismatch");
        if (json_get_type(eutra) != JSON_TYPE_ARRAY)
            return refuse("eutra_secondary_cell_list expected to be an array");
        if (nr)
            return refuse("Cannot reconfigure LTE and NR secondary cells simultaneously");
        TvkVec<int32_t> ids;
        const int n = read_scell_list(req, eutra, ids);
        if (n < 0)
            return;
        if (ue_set_scell_list_from_request(ue, ids.data(), n, req) < 0)
            return;
        start_scell_reconf(ue);
        return;
    }
    if (nr) {
        if (cg == 0)
            return refuse("nr_secondary_cell_list and cell_group parameters mismatch");
        if (!nr_peer)
            return refuse("UE should be configured with MR-DC to accept secondary cell group "
                          "reconfiguration");
        // The SCells of the secondary node; its reconfiguration goes on its
        // SRB3, else in nr-Config-r15 of this UE's.
        nr_reconf_scells(req, nr, nr_peer);
        return;
    }
    int resume = 0;
    if (json_get_bool_opt(msg, "reconf_pucch_srs", 0, &resume) < 0)
        return refuse_reader();
    if (resume) {
        ue_resume_rrc_reconfiguration(ue);
        return;
    }
    if (has_member(msg, "dl_bwp_id") || has_member(msg, "ul_bwp_id")) {
        if (cg == 0)
            return refuse("wrong cell_group parameter for BWP switch");
        if (!nr_peer)
            return refuse("UE should be configured with MR-DC to accept secondary cell group "
                          "reconfiguration");
        // The switch is prepared on the secondary node and carried by this
        // UE's reconfiguration.
        if (nr_rrc_bwp_switch(req, nr_peer, c) < 0) {
            clear_manual(ue);
            clear_manual_nr(nr_peer);
        }
        return;
    }
    // Nothing asked: nothing is sent.
}

/* ---- NR UEs ---- */

// The measurement configuration an operator gives an NR UE (or a secondary
// node), sent with its next manual reconfiguration.
void
set_nr_op_meas_config(NrUeCtx *ue, void *mc)
{
    if (ue->op_meas_config)
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, ue->op_meas_config);
    ue->op_meas_config = mc;
    ue->pending_reconf.flags |= NR_PENDING_RECONF_MEAS;
}

void
clear_manual_nr(NrUeCtx *ue)
{
    ue->pending_reconf.flags = 0;
    if (ue->op_meas_config)
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, ue->op_meas_config);
    ue->op_meas_config = nullptr;
    tvk_free(ue->op_sib1);
    ue->op_sib1 = nullptr;
    ue->op_sib1_len = 0;
}

// The dedicated SIB1 of a request on an NR UE: the cell's SIB1 with the
// request's "plmn_list" (the syntax of the cell's list) and
// "cell_identity" (default the cell's), UPER encoded on the UE.
// @return 0, or -1 with the reader's error recorded
int
build_dedicated_sib1_nr(NrUeCtx *ue, const JSONValue *v)
{
    const NrCell *cell = ue->cell;
    int64_t identity;
    if (json_get_int64_range_opt(v, "cell_identity", 0, (INT64_C(1) << 36) - 1,
                                 (int64_t)cell->nr_cell_identity, &identity) < 0)
        return -1;
    PlmnInfo *list = nullptr;
    int count = 0, n_plmn = 0;
    if (enb_parse_plmn_info_list(v, "plmn_list", PLMN_INFO_MODE_NR, &list, &count, &n_plmn,
                                 nullptr) < 0)
        return -1;
    uint8_t *buf = nullptr;
    const int n = nr_build_dedicated_sib1(cell, list, count, (uint64_t)identity, &buf);
    enb_free_plmn_info_list(list, count);
    if (n <= 0) {
        json_error(v, "the cell has no SIB1");
        return -1;
    }
    tvk_free(ue->op_sib1);
    ue->op_sib1 = buf;
    ue->op_sib1_len = n;
    return 0;
}

// The request's MeasConfig (the value, or the message form), refused with
// any gap configuration: the gaps stay the base station's.
// @return the value (owned by the caller), or null with the error set
void *
read_nr_meas_config(ComRequest *req, JSONValue *v)
{
    if (json_get_type(v) != JSON_TYPE_OBJECT) {
        com_msg_set_error(req, "field 'meas_config': must be an object");
        return nullptr;
    }
    void *mc = decode_json_asn1_value(v, asn1_type_nr_rrc_MeasConfig);
    if (!mc) {
        com_msg_set_error(req, nullptr);
        return nullptr;
    }
    const auto *m = static_cast<const NrRrc_MeasConfig *>(mc);
    if (m->measGapConfig_present || m->measGapSharingConfig_present) {
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, mc);
        com_msg_set_error(req, "meas_config object cannot contain a gap configuration");
        return nullptr;
    }
    return mc;
}

// The cell's DL BWP @p id, and whether the UE may use it.
bool
nr_dl_bwp_exists(const NrUeServCell *sc, int id)
{
    for (int i = 0; i < sc->cell->dl_bwp_count; i++)
        if ((int)sc->cell->dl_bwp[i].bwp_id == id)
            return true;
    return false;
}

bool
nr_dl_bwp_usable(const NrUeServCell *sc, int id)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        if ((int)sc->dl_bwps[i].dl_bwp->bwp_id == id)
            return true;
    return false;
}

// The UL BWP @p id on every UL carrier of the serving cell (the first
// active BWP is set on both).
bool
nr_ul_bwp_exists(const NrUeServCell *sc, int id)
{
    bool any = false;
    for (const NrUeUlCarrier *ul : {&sc->ul, &sc->sul}) {
        if (!ul->enabled || ul->ul_bwp_count == 0 || !ul->cell)
            continue;
        bool found = false;
        for (int i = 0; i < ul->cell->ul_bwp_count && !found; i++)
            found = (int)ul->cell->ul_bwp[i].bwp_id == id;
        if (!found)
            return false;
        any = true;
    }
    return any;
}

bool
nr_ul_bwp_usable(const NrUeServCell *sc, int id)
{
    for (const NrUeUlCarrier *ul : {&sc->ul, &sc->sul}) {
        if (!ul->enabled || ul->ul_bwp_count == 0)
            continue;
        bool found = false;
        for (int i = 0; i < ul->ul_bwp_count && !found; i++)
            found = (int)ul->ul_bwps[i].ul_bwp->bwp_id == id;
        if (!found)
            return false;
    }
    return true;
}

// RRC-based BWP switch of @p ue: the first active BWPs of one serving cell
// change with a reconfiguration of reason 8. @return 0, or -1 with the
// error set
int
nr_rrc_bwp_switch(ComRequest *req, NrUeCtx *ue, UECommon *sender)
{
    int dl = -1, ul = -1;
    if (json_get_int_range_opt(req->msg, "dl_bwp_id", -1, 9, -1, &dl) < 0 ||
        json_get_int_range_opt(req->msg, "ul_bwp_id", -1, 9, -1, &ul) < 0) {
        com_msg_set_error(req, nullptr);
        return -1;
    }
    NrUeServCell *sc = nr_api_get_ue_serv_cell(req, "bwp_scell_id", ue);
    if (!sc)
        return -1;
    if (sc->table_pos == 0 && !sc->cell->allow_rrc_bwp_switch && ue->mrdc_type != MRDC_TYPE_SCG) {
        com_msg_set_error(req, "NR cell should allow RRC-based BWP switch for PCell BWP switch");
        return -1;
    }
    if (sc->bwp_switch_state != 0) {
        com_msg_set_error(req, "BWP switch already in progress");
        return -1;
    }
    if (dl >= 0 && !nr_dl_bwp_exists(sc, dl)) {
        com_msg_set_error(req, "DL BWP #%d does not exist", dl);
        return -1;
    }
    if (dl >= 0 && !nr_dl_bwp_usable(sc, dl)) {
        com_msg_set_error(req, "DL BWP #%d is not suitable for this UE", dl);
        return -1;
    }
    if (ul >= 0 && !nr_ul_bwp_exists(sc, ul)) {
        com_msg_set_error(req, "UL BWP #%d does not exist", ul);
        return -1;
    }
    if (ul >= 0 && !nr_ul_bwp_usable(sc, ul)) {
        com_msg_set_error(req, "UL BWP #%d is not suitable for this UE", ul);
        return -1;
    }
    if (dl < 0 && ul < 0)
        return 0; // both kept: nothing to switch
    ue->pending_reconf.flags |= NR_PENDING_RECONF_FIRST_BWP;
    ue->pending_reconf.dl_bwp_id = (int8_t)dl;
    ue->pending_reconf.ul_bwp_id = (int8_t)ul;
    ue->pending_reconf.serv_cell_index = (uint8_t)sc->serv_cell_index;
    enb_send_rrc_reconfiguration(sender, RRC_RECONF_MANUAL);
    return 0;
}

// `rrc_cnx_reconf` of an NR UE: its measurement configuration or its
// bandwidth part; the secondary cell group is addressed through its master.
void
rrc_cnx_reconf_nr(ComRequest *req, NrUeCtx *ue)
{
    const JSONValue *msg = req->msg;
    NrUeCtx *scg = nr_mrdc_scg(ue);
    int cg = -1;
    if (const JSONValue *v = json_object_get(msg, "cell_group")) {
        const char *s = json_get_string(v);
        if (s && !strcmp(s, "master")) {
            cg = 0;
        } else if (s && !strcmp(s, "secondary")) {
            cg = 1;
        } else {
            com_msg_set_error(req, "field 'cell_group': expecting 'master' or 'secondary'");
            return;
        }
    }
    auto refuse = [&](const char *text) {
        clear_manual_nr(ue);
        if (scg)
            clear_manual_nr(scg);
        com_msg_set_error(req, "%s", text);
    };
    bool manual = false;
    if (JSONValue *v = json_object_get(msg, "meas_config")) {
        if (cg == 1) {
            if (!scg)
                return refuse("UE should be configured with MR-DC to accept meas_config with "
                              "cell_group secondary");
            // The SCG's measurement configuration, carried in the SCG part
            // of the master's reconfiguration.
            void *mc = read_nr_meas_config(req, v);
            if (!mc) {
                clear_manual_nr(ue);
                clear_manual_nr(scg);
                return;
            }
            set_nr_op_meas_config(scg, mc);
            manual = true;
        } else if (nr_cell_has_meas_config(ue->cell, NR_MEAS_HAS_DESC)) {
            return refuse("meas_config cannot be used with a cell configured with "
                          "meas_config_desc");
        } else {
            void *mc = read_nr_meas_config(req, v);
            if (!mc) {
                clear_manual_nr(ue);
                return;
            }
            set_nr_op_meas_config(ue, mc);
            manual = true;
        }
    }
    if (JSONValue *v = json_object_get(msg, "sib1")) {
        if (json_get_type(v) != JSON_TYPE_OBJECT)
            return refuse("field 'sib1': must be an object");
        if (build_dedicated_sib1_nr(ue, v) < 0) {
            clear_manual_nr(ue);
            if (scg)
                clear_manual_nr(scg);
            com_msg_set_error(req, nullptr);
            return;
        }
        ue->pending_reconf.flags |= NR_PENDING_RECONF_SIB1;
        manual = true;
    }
    if (manual) {
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MANUAL);
        return;
    }
    if (const JSONValue *v = json_object_get(msg, "nr_secondary_cell_list")) {
        if (cg == 1 && !scg)
            return refuse("UE should be configured with MR-DC to accept secondary cell group "
                          "reconfiguration");
        nr_reconf_scells(req, v, cg == 1 ? scg : ue);
        return;
    }
    if (has_member(msg, "dl_bwp_id") || has_member(msg, "ul_bwp_id")) {
        if (cg == 1 && !scg)
            return refuse("UE should be configured with MR-DC to accept secondary cell group "
                          "reconfiguration");
        // The SCG's switch is carried by this UE's reconfiguration.
        NrUeCtx *target = cg == 1 ? scg : ue;
        if (nr_rrc_bwp_switch(req, target, &ue->c) < 0) {
            clear_manual_nr(ue);
            if (scg)
                clear_manual_nr(scg);
        }
        return;
    }
    // Nothing asked: nothing is sent.
}

} // namespace

int
ue_set_reconf_scell_list(LteUeCtx *ue, const int32_t *cell_ids, int count, ComRequest *req)
{
    const CellCommon *p = &ue->c.serv_cells[0]->cell->cell_common;
    if (p->scell_count <= 0 || !p->scells) {
        if (req)
            com_msg_set_error(req, "UE cannot do CA");
        return -1;
    }
    if (count < 0 || count >= UE_SERV_CELL_MAX) {
        if (req)
            com_msg_set_error(req, "Invalid secondary_cell_list");
        return -1;
    }
    int16_t cand[UE_SERV_CELL_MAX];
    for (int i = 0; i < count; i++) {
        int k = -1;
        for (int j = 0; j < p->scell_count && k < 0; j++)
            if (p->scells[j].cell_id == cell_ids[i])
                k = j;
        if (k < 0) {
            if (req)
                com_msg_set_error(req,
                                  "Cell %d of reconfiguration secondary_cell_list not found in "
                                  "initial scell_list of the current PCell or PSCell",
                                  cell_ids[i]);
            return -1;
        }
        // The entry of the PCell's list carries the settings (uplink,
        // cross-carrier scheduling, RRC configuration, offsets).
        cand[i] = (int16_t)k;
    }
    memcpy(ue->scell_cand, cand, sizeof(cand[0]) * (size_t)count);
    ue->scell_cand_count = count;
    for (int i = 0; i < UE_SERV_CELL_MAX; i++)
        ue->scell_cand_meas_obj[i] = 0;
    return 0;
}

void
enb_com_rrc_cnx_reconf(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    uint32_t id;
    if (json_get_uint(req->msg, "enb_ue_id", &id) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    UECommon *c = id <= INT32_MAX ? enb_find_ue_by_id(enb_of(req), (int)id, false, false) : nullptr;
    if (!c) {
        com_msg_set_error(req, "UE context not found");
        return;
    }
    if (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NR) {
        com_msg_set_error(req, "Manual RRC Connection Reconfiguration not supported for this UE "
                               "type");
        return;
    }
    if (c->type == UE_TYPE_NR) {
        NrUeCtx *nu = nr_ue(c);
        const NrUeCtx *scg = nr_mrdc_scg(nu);
        if (nu->pending_reconf.flags || (scg && scg->pending_reconf.flags)) {
            com_msg_set_error(req, "Manual RRC reconfiguration already in progress");
            return;
        }
        if (c->state != UE_STATE_CONNECTED || nu->n_serv_cells <= 0) {
            com_msg_set_error(req, "UE is not in a proper state");
            return;
        }
        rrc_cnx_reconf_nr(req, nu);
        return;
    }
    LteUeCtx *ue = lte_ue(c);
    const UECommon *nr_peer = ue_get_nr_peer(c);
    if (ue->manual_change_flags || (nr_peer && nr_peer->type == UE_TYPE_NR &&
                                    nr_ue(const_cast<UECommon *>(nr_peer))->pending_reconf.flags)) {
        com_msg_set_error(req, "Manual RRC reconfiguration already in progress");
        return;
    }
    if (c->state == UE_STATE_DISCONNECTED || c->serv_cell_count <= 0) {
        com_msg_set_error(req, "UE is not in a proper state");
        return;
    }
    rrc_cnx_reconf_lte(req, ue);
}

/* ---- !bearer_cg_change ---- */

namespace
{

// The QoS flow named by the pair at @p argv of 5GC UE @p ue (an NR UE, or
// an LTE UE on the 5G core), checked, with its session in @p session when
// given (flows taken over by an intra-eNB handover have no back
// reference); null after printing the refusal.
QosFlow *
cg_change_flow(MonCtx *mon, UECommon *ue, int ue_id, char **argv, PduSession **session = nullptr)
{
    char *end;
    const long sid = strtol(argv[0], &end, 0);
    PduSession *ps = !*end && sid >= 0 && sid <= 255 ? enb_pdu_session_find(ue, (int)sid) : nullptr;
    if (!ps) {
        mon_printf(mon, "UE %d has no PDU session %s\n", ue_id, argv[0]);
        return nullptr;
    }
    if (ps->state != 0) {
        mon_printf(mon, "PDU session %d is already being reconfigured\n", ps->id);
        return nullptr;
    }
    const long qfi = strtol(argv[1], &end, 0);
    QosFlow *f = (!*end && qfi >= 0 && qfi < PDU_SESSION_QFI_MAX) ? ps->flows[qfi] : nullptr;
    if (!f || !f->drb) {
        mon_printf(mon, "UE %d has no active QoS flow %s in PDU session %d\n", ue_id, argv[1],
                   ps->id);
        return nullptr;
    }
    if (f->drb->split_type != RB_SPLIT_NONE || f->drb2) {
        mon_printf(mon, "Cannot change CG for a split bearer\n");
        return nullptr;
    }
    if (session)
        *session = ps;
    return f;
}

// The cell-group change of the QoS flows of an NR-DC master: the flows go
// to its SCG, or back to the MCG, with a reconfiguration of reason 13.
int
bearer_cg_change_nr(MonCtx *mon, NrUeCtx *ue, int ue_id, int argc, char **argv)
{
    UECommon *c = &ue->c;
    NrUeCtx *scg = nr_mrdc_scg(ue);
    if (!scg || !ue->cap_complete || c->state != UE_STATE_CONNECTED) {
        mon_printf(mon, "UE %d does not support or cannot activate NR-DC\n", ue_id);
        return -1;
    }
    if (ue->ho_state == HO_SOURCE_ONGOING || scg->ho_state == HO_SOURCE_ONGOING) {
        mon_printf(mon, "A handover or PSCell change is in progress for UE %d\n", ue_id);
        return -1;
    }
    if ((argc - 2) % 2 != 0) {
        mon_printf(mon, "Invalid number of parameters, it should have a pair of pdu_session_id "
                        "and qos_flow_id\n");
        return -1;
    }
    TvkVec<QosFlow *> flows;
    for (int i = 2; i + 1 < argc; i += 2) {
        QosFlow *f = cg_change_flow(mon, c, ue_id, argv + i);
        if (!f)
            return -1;
        // One change moves flows in one direction, which the first one
        // gives; a list that mixes both cell groups is refused.
        if (!flows.empty() && (f->drb->rbs == &c->rbs) != (flows[0]->drb->rbs == &c->rbs)) {
            mon_printf(mon, "Cannot change CG for bearers of different cell groups\n");
            return -1;
        }
        flows.push_back(f);
    }
    // NR UEs keep no queue of core-network procedures: their session
    // requests are refused while one runs, and so is this change.
    if (ue->cn_bearer_proc_type != CN_BEARER_PROC_NONE) {
        mon_printf(mon, "A bearer procedure is in progress for UE %d\n", ue_id);
        return -1;
    }
    for (QosFlow *f : flows)
        f->cg_change = 1;
    ue->cn_bearer_proc_type = CN_BEARER_PROC_CG_CHANGE;
    enb_send_rrc_reconfiguration(c, RRC_RECONF_DRB_CG_CHANGE);
    // A change that could not be built ends the procedure at once.
    if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NONE) {
        mon_printf(mon, "UE %d: the cell-group change could not be built\n", ue_id);
        return -1;
    }
    return 0;
}

} // namespace

int
enb_mon_bearer_cg_change(MonCtx *mon, int argc, char **argv)
{
    if (argc < 3) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    char *end;
    const long id = strtol(argv[1], &end, 0);
    UECommon *c = (*end || id < 0 || id > INT32_MAX)
                          ? nullptr
                          : enb_find_ue_by_id(enb, (int)id, false, false);
    if (!c) {
        mon_printf(mon, "UE %s not found\n", argv[1]);
        return -1;
    }
    const int ue_id = (int)id;
    if (c->type == UE_TYPE_NR)
        return bearer_cg_change_nr(mon, nr_ue(c), ue_id, argc, argv);
    if (c->type != UE_TYPE_LTE) {
        mon_printf(mon, "UE %d not found\n", ue_id);
        return -1;
    }
    LteUeCtx *ue = lte_ue(c);
    if (!c->eutra_caps.en_dc_r15 || !ue->cap_complete || !ue->nr_sec_present) {
        mon_printf(mon, "UE %d does not support or cannot activate EN-DC\n", ue_id);
        return -1;
    }
    UECommon *peer = ue_get_mrdc_peer(c);
    if (ue->ho_state == 1 || (peer && peer->type == UE_TYPE_LTE && lte_ue(peer)->ho_state == 1)) {
        mon_printf(mon, "A handover or PSCell change is in progress for UE %d\n", ue_id);
        return -1;
    }
    TvkVec<uint16_t> ids;
    int rat = -1;
    if (c->cn_5gc) {
        if ((argc - 2) % 2 != 0) {
            mon_printf(mon, "Invalid number of parameters, it should have a pair of "
                            "pdu_session_id and qos_flow_id\n");
            return -1;
        }
        for (int i = 2; i + 1 < argc; i += 2) {
            PduSession *ps;
            const QosFlow *f = cg_change_flow(mon, c, ue_id, argv + i, &ps);
            if (!f)
                return -1;
            const int r = f->drb->rbs ? f->drb->rbs->rat : -1;
            if (rat >= 0 && r != rat) {
                mon_printf(mon, "Cannot change CG for bearers of different RATs\n");
                return -1;
            }
            rat = r;
            ids.push_back((uint16_t)(ps->id << 8 | f->qfi));
        }
    }
    for (int i = 2; i < argc && !c->cn_5gc; i++) {
        const long e_id = strtol(argv[i], &end, 0);
        Erab *e = nullptr;
        if (!*end && e_id >= 0 && e_id <= 15) {
            Erab *x;
            list_for_each_entry(x, &c->erab_list, link)
            {
                if (x->type == CN_BEARER_MME && x->erab_id == e_id && x->drb) {
                    e = x;
                    break;
                }
            }
        }
        if (!e) {
            mon_printf(mon, "UE %d is not associated with ERAB ID %s\n", ue_id, argv[i]);
            return -1;
        }
        if (e->proc_state != ERAB_STATE_IDLE) {
            mon_printf(mon, "ERAB ID %d is already being reconfigured\n", e->erab_id);
            return -1;
        }
        if (e->drb->split_type != 0 || e->secondary_drb[0] || e->secondary_drb[1]) {
            mon_printf(mon, "Cannot change CG for a split bearer\n");
            return -1;
        }
        // One change moves bearers of one RAT; a mix is refused here rather
        // than left to fail when the message is built.
        const int r = e->drb->rbs ? e->drb->rbs->rat : -1;
        if (rat >= 0 && r != rat) {
            mon_printf(mon, "Cannot change CG for bearers of different RATs\n");
            return -1;
        }
        rat = r;
        ids.push_back(e->erab_id);
    }
    CnProcQueueEntry *q = ue_add_pending_cn_proc(c, CN_PROC_KIND_CG_CHANGE);
    if (!q)
        return -1;
    q->ids = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * ids.size()));
    if (!q->ids)
        return -1;
    memcpy(q->ids, ids.data(), sizeof(uint16_t) * ids.size());
    q->id_count = (int32_t)ids.size();
    // A running procedure runs the queue when it ends.
    if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NONE)
        enb_ue_run_pending_cn_procs(c);
    return 0;
}
