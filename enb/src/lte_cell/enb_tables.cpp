// The base station's console commands and remote-API messages: names,
// arguments, help texts, parameter types and registration options, with the
// handlers built so far.
#include "enb/lte_cell/enb_tables.h"

#include "api/cevent_mon.h"
#include "api/smp_mon.h"
#include "common/json_field.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/pcap_rec.h"
#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <stdlib.h>
#include <string.h>

static EnbCtx *
enb_of(MonCtx *mon)
{
    return static_cast<EnbCtx *>(mon_get_opaque(mon));
}

int
enb_quit_cmd(MonCtx *mon, int, char **)
{
    EnbCtx *enb = enb_of(mon);
    __atomic_store_n(&enb->engine_state, ENB_STATE_STOP, __ATOMIC_SEQ_CST);
    // No prompt after the last command.
    mon_set_input_suspended(mon, 1);
    return 0;
}

void
enb_quit(ComRequest *req, int)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    __atomic_store_n(&enb->engine_state, ENB_STATE_STOP, __ATOMIC_SEQ_CST);
}

static int
enb_cevent_cmd(MonCtx *mon, int argc, char **argv)
{
    return cevent_print(mon, argc, argv, &enb_of(mon)->counters);
}

static int
enb_smp_cmd(MonCtx *mon, int argc, char **argv)
{
    EnbCtx *enb = enb_of(mon);
    uint32_t allowed = SMP_TARGET_DEFAULT | SMP_TARGET_MAIN | SMP_TARGET_PRACH | SMP_TARGET_DRBS;
    if (enb->rf_port_count > 0)
        allowed |= SMP_TARGET_PHY;
    SmpArgs st;
    if (smp_parse_args(mon, &st, argc, argv, enb->rf_port_count, allowed) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    if (st.mode == SMP_MODE_AFF && smp_matches(&st, SMP_TARGET_MAIN, -1) &&
        st.targets != (uint32_t)SMP_TARGET_DEFAULT) {
        if (st.cpu_set && st.targets == SMP_TARGET_MAIN)
            dsu_thread_set_affinity(st.cpu_set);
        cpu_set_t *set = dsu_thread_get_affinity(nullptr);
        if (!st.diagram_printed) {
            smp_print_sections(mon, set);
            st.diagram_printed = 1;
        }
        smp_print_cores(mon, "Main", set);
        tvk_free(set);
    }
    if (enb->prach_pool && smp_matches(&st, SMP_TARGET_PRACH, -1))
        smp_apply_pool(mon, &st, enb->prach_pool);
    if (enb->drb_pool && smp_matches(&st, SMP_TARGET_DRBS, -1))
        smp_apply_pool(mon, &st, enb->drb_pool);
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        if (port->dl_pool && smp_matches(&st, SMP_TARGET_DL, p))
            smp_apply_pool(mon, &st, port->dl_pool);
        if (port->ul_pool && smp_matches(&st, SMP_TARGET_UL, p))
            smp_apply_pool(mon, &st, port->ul_pool);
    }
    smp_args_free(&st);
    return 0;
}

// Commands whose handlers belong to parts of the base station not built yet.
static int
enb_cmd_not_available(MonCtx *mon, int, char **argv)
{
    const char *name = argv[0][0] == '!' ? argv[0] + 1 : argv[0];
    mon_printf(mon, "%s: not available\n", name);
    return -1;
}

static void
enb_msg_not_available(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    const char *name = json_get_string_opt(req->msg, "message", "message");
    com_msg_set_error(req, "%s: not available", name);
}

#define NA enb_cmd_not_available

static const char noise_level_long[] =
        "Set the noise level (relative to the CRS level) when the channel simulator is enabled";
static const char snr_long[] = "Set the SNR (relative to the CRS level) when the channel "
                               "simulator is enabled (deprecated, use noise_level instead)";

const MonCmd enb_mon_cmds[] = {
        {"help", "[cmd]", "show available commands", mon_help, nullptr},
        {"t", "[type] [params] [period]", "activate status display", NA, nullptr},
        {"cell", "[phy]", "list available cells", NA, nullptr},
        {"cell_gain", "cell_id gain", "set the cell DL gain", NA, nullptr},
        {"cell_ul_disable", "cell flag", "disable uplink for a given cell", NA, nullptr},
        {"noise_level", "level [channel]", "Set the noise level", chan_sim_noise_cmd,
         noise_level_long},
        {"snr", "level [channel]", "Set the SNR", chan_sim_noise_cmd, snr_long},
        {"cevent", CEVENT_CMD_ARGS, "display event counters", enb_cevent_cmd, nullptr},
        {"ue", "", "show connected UEs", NA, nullptr},
        {"handover", "RAN_UE_ID pci [arfcn]", "start a handover", NA, nullptr},
        {"pcap", "[-w file] [-b] [-p] [-l data_len] [-d ms]", "start recording pcap data to a file",
         pcap_cmd, nullptr},
        {"pcap_stop", "", "stop recording pcap data", pcap_stop_cmd, nullptr},
        {"!cnconnect", "", "(re)connect to the various configured Core Networks", NA, nullptr},
        {"s1", "", "show the S1 connection status", NA, nullptr},
        {"s1connect", "[server_addr]", "(re)connect to the MME", NA, nullptr},
        {"s1disconnect", "[server_addr]", "disconnect from the MME", NA, nullptr},
        {"x2", "", "list X2 connections", NA, nullptr},
        {"x2connect", "peer_addr", "start an X2 connection", NA, nullptr},
        {"x2disconnect", "peer_addr", "stop an X2 connection", NA, nullptr},
        {"m2", "", "show the M2 connection status", NA, nullptr},
        {"m2connect", "[server_addr]", "start a M2 connection", NA, nullptr},
        {"m2disconnect", "", "stop a M2 connection", NA, nullptr},
        {"hwcaps", "", "show host CPU capabilities", NA, nullptr},
        {"mbms", "", "show the MBMS status", NA, nullptr},
        {"erab", "[-a]", "show the EPS radio bearers", NA, nullptr},
        {"rrc_ue_info_req", "eNB_UE_ID req_mask", "send RRC UE Information Request", NA, nullptr},
        {"rrc_cnx_release", "RAN_UE_ID [redirect type]", "force RRC connection release", NA,
         nullptr},
        {"rlc_drop_rate", "RAN_UE_ID rb_id rate [is_srb]",
         "define a rate percentage of uplink RLC PDUs dropped", NA, nullptr},
        {"pdcch_order_prach", "RAN_UE_ID", "Trigger a PDCCH order PRACH for a given UE", NA,
         nullptr},
        {"qos_flow", "[-a]", "show the 5GS QoS flows", NA, nullptr},
        {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)",
         "When the UE is able to operate in MR-DC, switch between MCG<->SCG radio bearer", NA,
         nullptr},
        {"ng", "", "show the NG connection status", NA, nullptr},
        {"ngconnect", "[server_addr]", "(re)connect to the AMF", NA, nullptr},
        {"ngdisconnect", "[server_addr]", "disconnect from the AMF", NA, nullptr},
        {"xn", "", "list Xn connections", NA, nullptr},
        {"xnconnect", "peer_addr", "start an Xn connection", NA, nullptr},
        {"xndisconnect", "peer_addr", "stop an Xn connection", NA, nullptr},
        {"mbs_session_info", "", "show MBS info", NA, nullptr},
        {"time", "", "get UTC and eNB/gNB internal time", NA, nullptr},
        {"quit", "", "Stop eNB/gNB", enb_quit_cmd, nullptr},
        {"!mem", "", "Memory statistics", NA, nullptr},
        {"!smp", SMP_CMD_ARGS, SMP_CMD_HELP, enb_smp_cmd, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef NA
#define NA  enb_msg_not_available
#define NUM JSON_TYPE_NUMBER
#define STR JSON_TYPE_STRING
#define BOO JSON_TYPE_BOOL
#define OBJ JSON_TYPE_OBJECT
#define ARR JSON_TYPE_ARRAY

const EnbComMsgRow enb_com_msgs[] = {
        {"ue_get", NA, 22, 48, {}},
        {"erab_get", NA, 6, 32, {}},
        {"cell_gain", NA, 2, 0, {{"cell_id", NUM}, {"gain", NUM}}},
        {"cell_ul_disable", NA, 2, 0, {{"cell_id", NUM}, {"disabled", BOO}}},
        {"handover", NA, 2, 0, {}},
        {"rrc_cnx_reconf", NA, 2, 0, {{"enb_ue_id", NUM}}},
        {"rrc_cnx_release", NA, 2, 0, {}},
        {"rrc_ue_info_req", NA, 2, 0, {{"enb_ue_id", NUM}, {"req_mask", NUM}}},
        {"rrc_logged_meas_config", NA, 2, 0, {{"ran_ue_id", NUM}}},
        {"rrc_ue_cap_enquiry", NA, 10, 0, {}},
        {"rlc_drop_rate",
         NA,
         2,
         0,
         {{"ran_ue_id", NUM}, {"rb_id", NUM}, {"srb", BOO}, {"percentage", NUM}}},
        {"!cmd", NA, 2, 0, {{"cmd", STR}}},
        {"s1", NA, 2, 0, {}},
        {"s1connect", NA, 2, 0, {}},
        {"s1disconnect", NA, 2, 0, {}},
        {"s1add", NA, 2, 0, {{"mme_addr", STR}}},
        {"s1delete", NA, 2, 0, {{"addr", STR}}},
        {"s1_reset", NA, 2, 0, {{"addr", STR}, {"all", BOO}}},
        {"s1_enb_config_upd", NA, 2, 0, {{"addr", STR}}},
        {"x2", NA, 2, 0, {}},
        {"x2connect", NA, 2, 0, {{"addr", STR}}},
        {"x2disconnect", NA, 2, 0, {{"addr", STR}}},
        {"m2", NA, 2, 0, {}},
        {"m2connect", NA, 2, 0, {}},
        {"m2disconnect", NA, 2, 0, {}},
        {"sib14", NA, 2, 0, {{"cell_id", NUM}, {"enabled", BOO}}},
        {"page_ue", NA, 2, 0, {{"type", STR}, {"cell_id", ARR}}},
        {"noise_level", chan_sim_noise_msg, 2, 0, {{"noise_level", NUM}}},
        {"snr", chan_sim_noise_msg, 2, 0, {{"snr", NUM}}},
        {"ncell_list_add", NA, 2, 0, {{"cell_id", NUM}, {"ncell", OBJ}}},
        {"ncell_list_del", NA, 2, 0, {{"cell_id", NUM}, {"n_id_cell", NUM}}},
        {"sib_set", NA, 2, 0, {{"cells", OBJ}}},
        {"scells_act_deact", NA, 2, 0, {{"enb_ue_id", NUM}}},
        {"pdcch_order_prach", NA, 2, 0, {{"enb_ue_id", NUM}}},
        {"!ntn_sv_file_update", NA, 2, 0, {{"cell_id", NUM}, {"sv_filename", STR}}},
        {"ntn_satellite_update", NA, 2, 0, {{"cell_id", NUM}}},
        {"ntn_stats", NA, 2, 0, {{"cell_id", NUM}}},
        {"!enb_pws_restart",
         NA,
         2,
         0,
         {{"enb", OBJ}, {"cell_id_list", ARR}, {"tai_list", ARR}, {"addr", STR}}},
        {"!enb_pws_failure", NA, 2, 0, {{"enb", OBJ}, {"cell_id_list", ARR}, {"addr", STR}}},
        {"!kpi_get", NA, 2, 0, {}},
        {"quit", enb_quit, 8, 0, {}},
        {"mr_dc_scg_release", NA, 2, 0, {{"ran_ue_id", NUM}}},
        {"nr_pscell_change", NA, 2, 0, {{"cell_id", NUM}}},
        {"!en_dc_split_dl_ratio_change",
         NA,
         2,
         0,
         {{"enb_ue_id", NUM}, {"drb_id", NUM}, {"secondary_path_dl_ratio", NUM}}},
        {"mr_dc_split_dl_ratio_change",
         NA,
         2,
         0,
         {{"ran_ue_id", NUM}, {"drb_id", NUM}, {"secondary_path_dl_ratio", NUM}}},
        {"ng", NA, 2, 0, {}},
        {"ngconnect", NA, 2, 0, {}},
        {"ngdisconnect", NA, 2, 0, {}},
        {"ngadd", NA, 2, 0, {{"amf_addr", STR}}},
        {"ngdelete", NA, 2, 0, {{"addr", STR}}},
        {"qos_flow_get", NA, 6, 32, {}},
        {"xn", NA, 2, 0, {}},
        {"xnconnect", NA, 2, 0, {{"addr", STR}}},
        {"xndisconnect", NA, 2, 0, {{"addr", STR}}},
        {"dci_bwp_switch", NA, 2, 0, {{"enb_ue_id", NUM}}},
        {"force_pusch_rb_alloc", NA, 2, 0, {}},
        {"!gnb_pws_restart",
         NA,
         2,
         0,
         {{"gnb", OBJ}, {"nr_cell_id_list", ARR}, {"tai_list", ARR}, {"addr", STR}}},
        {"!gnb_pws_failure", NA, 2, 0, {{"gnb", OBJ}, {"nr_cell_id_list", ARR}, {"addr", STR}}},
        {"mbs_session_info", NA, 2, 0, {}},
        {nullptr, nullptr, 0, 0, {}},
};

#undef NA
#undef NUM
#undef STR
#undef BOO
#undef OBJ
#undef ARR

// The LTE cell of @p cell_id, or null.
static LteCell *
enb_lte_cell_by_id(EnbCtx *enb, long cell_id)
{
    for (int i = 0; i < enb->lte_cell_count; i++)
        if (enb->lte_cells[i] && enb->lte_cells[i]->cell_common.cell_id == cell_id)
            return enb->lte_cells[i];
    return nullptr;
}

// `config_set` of `cells`: {"<cell_id>": {options}} runs the cell's UE
// options again; every option keeps its current value unless named. All
// cells and their options are checked before any cell is changed.
static int
enb_config_set_cells(ComRequest *req, EnbCtx *enb, JSONValue *cells)
{
    if (json_get_type(cells) != JSON_TYPE_OBJECT) {
        com_msg_set_error(req, "cells: must be an object");
        return -1;
    }
    const int n = cells->u.object.count;
    for (int i = 0; i < n; i++) {
        const char *name = cells->u.object.members[i].name;
        char *end;
        const long id = strtol(name, &end, 0);
        if (!*name || *end || !enb_lte_cell_by_id(enb, id)) {
            com_msg_set_error(req, "cells: unknown cell %s", name);
            return -1;
        }
        JSONValue *opts = cells->u.object.members[i].value;
        if (json_get_type(opts) != JSON_TYPE_OBJECT) {
            com_msg_set_error(req, "cells: %s: must be an object", name);
            return -1;
        }
        // A bad option leaves every cell as it was.
        if (lte_cell_check_ue_options(enb_lte_cell_by_id(enb, id), opts) < 0) {
            com_msg_set_error(req, nullptr);
            return -1;
        }
    }
    for (int i = 0; i < n; i++) {
        LteCell *cell =
                enb_lte_cell_by_id(enb, strtol(cells->u.object.members[i].name, nullptr, 0));
        if (lte_cell_parse_ue_options(cell, cells->u.object.members[i].value) < 0) {
            com_msg_set_error(req, nullptr);
            return -1;
        }
    }
    return 0;
}

// `config_set`: `cells` re-reads the named cells' UE options; the
// `channel_dl` member of each `rf_ports` entry goes to that port's channel
// simulator. All entries are checked before any is applied.
static void
enb_config_set_cb(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    JSONValue *cells = json_object_get(req->msg, "cells");
    if (cells && enb_config_set_cells(req, enb, cells) < 0)
        return;
    JSONValue *ports = json_object_get(req->msg, "rf_ports");
    if (!ports)
        return;
    if (json_get_type(ports) != JSON_TYPE_ARRAY) {
        com_msg_set_error(req, "rf_ports: must be an array");
        return;
    }
    const int n = json_array_length(ports);
    if (n > enb->rf_port_count) {
        com_msg_set_error(req, "rf_ports: %d RF port(s) only", enb->rf_port_count);
        return;
    }
    for (int i = 0; i < n; i++) {
        JSONValue *chan = json_object_get(json_array_get(ports, i), "channel_dl");
        if (chan && !enb->rf_ports[i].chan.sim) {
            com_msg_set_error(req, "rf_ports[%d]: channel simulator not enabled", i);
            return;
        }
    }
    for (int i = 0; i < n; i++) {
        JSONValue *chan = json_object_get(json_array_get(ports, i), "channel_dl");
        if (chan && chan_sim_update_config(&enb->rf_ports[i], chan) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
    }
}

void
enb_com_register(EnbCtx *enb)
{
    com_set_config_set_hook(enb->com, enb_config_set_cb, enb);
    for (const EnbComMsgRow *r = enb_com_msgs; r->name; r++) {
        const auto &p = r->params;
        // The parameter list ends at the first null name.
        com_msg_add(enb->com, r->name, r->handler, enb, r->flags, p[0].name, p[0].type, p[1].name,
                    p[1].type, p[2].name, p[2].type, p[3].name, p[3].type, nullptr);
    }
}
