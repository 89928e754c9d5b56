// The base station's console commands and remote-API messages: names,
// arguments, help texts, parameter types and registration options, with the
// handlers built so far.
#include "enb/lte_cell/enb_tables.h"

#include "api/cevent_mon.h"
#include "api/smp_mon.h"
#include "common/json_field.h"
#include "enb/engine/enb_assoc_cmds.h"
#include "enb/engine/enb_cmd.h"
#include "enb/engine/enb_com_cell.h"
#include "enb/engine/enb_config_get.h"
#include "enb/engine/enb_page_ue.h"
#include "enb/engine/enb_reconf_cmds.h"
#include "enb/engine/enb_ue_cmds.h"
#include "enb/engine/enb_erab_list.h"
#include "enb/engine/enb_stats.h"
#include "enb/engine/enb_ue_stats.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/pcap_rec.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/ntn/ntn_com.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/nr_mac/nr_mbs.h"
#include "libcutils/alloc.h"
#include "libcutils/thread.h"

#include <stdlib.h>
#include <string.h>

// Recovers the base station context from the monitor's opaque pointer. The cast is unchecked, so a
// monitor that runs a handler built on this must have been given an EnbCtx as its opaque value.
static EnbCtx *
enb_of(MonCtx *mon)
{
    return static_cast<EnbCtx *>(mon_get_opaque(mon));
}

// Parses the arguments once into a single SmpArgs, then offers that request to the main thread,
// the PRACH pool, the DRB pool and finally each RF port's downlink and uplink pools. Each stage
// decides through smp_matches whether it is concerned. A parse failure prints the syntax and
// returns -1 before any stage has run; otherwise the result is 0, even when no target matched.
static int
enb_mon_smp(MonCtx *mon, int argc, char **argv)
{
    EnbCtx *enb = enb_of(mon);
    // Mask of the targets this base station accepts, handed to the parser together with the port
    // count. The PHY bit is added only when at least one RF port exists, since the DL and UL pools
    // hang off the ports.
    uint32_t allowed = SMP_TARGET_DEFAULT | SMP_TARGET_MAIN | SMP_TARGET_PRACH | SMP_TARGET_DRBS;
    if (enb->rf_port_count > 0)
        allowed |= SMP_TARGET_PHY;
    SmpArgs st;
    // The parser must succeed before any affinity is changed, so a bad argument leaves all threads
    // as they were.
    if (smp_parse_args(mon, &st, argc, argv, enb->rf_port_count, allowed) < 0) {
        mon_cmd_print_syntax(mon, argv[0]);
        return -1;
    }
    // The main thread is handled here because it has no pool to pass to smp_apply_pool. A request
    // whose targets are exactly the default value skips this block, so the main thread has to be
    // selected explicitly. The index -1 is used for targets that do not belong to an RF port.
    if (st.mode == SMP_MODE_AFF && smp_matches(&st, SMP_TARGET_MAIN, -1) &&
        st.targets != (uint32_t)SMP_TARGET_DEFAULT) {
        // The main affinity is changed only when MAIN is the sole target. For example, a CPU set
        // given with MAIN and PRACH together leaves the main thread's affinity alone here and just
        // prints it, while the PRACH pool still receives the request.
        if (st.cpu_set && st.targets == SMP_TARGET_MAIN)
            dsu_thread_set_affinity(st.cpu_set);
        // Read after the possible change above, so the printed cores reflect the new setting. The
        // returned set belongs to this function, which releases it with tvk_free once it is
        // printed.
        cpu_set_t *set = dsu_thread_get_affinity(nullptr);
        // The section header is wanted once per command, not once per target. The flag lives in
        // the SmpArgs that is also passed to the pool calls below, so it has to be set here before
        // they run.
        if (!st.diagram_printed) {
            smp_print_sections(mon, set);
            st.diagram_printed = 1;
        }
        smp_print_cores(mon, "Main", set);
        tvk_free(set);
    }
    // Pool pointers may be null, in which case the target is skipped silently even if the user
    // selected it. The same rule holds for the DRB and per-port pools.
    if (enb->prach_pool && smp_matches(&st, SMP_TARGET_PRACH, -1))
        smp_apply_pool(mon, &st, enb->prach_pool);
    if (enb->drb_pool && smp_matches(&st, SMP_TARGET_DRBS, -1))
        smp_apply_pool(mon, &st, enb->drb_pool);
    // The port index is passed to smp_matches so that a request can select individual ports. With
    // two ports the order is port 0 DL, port 0 UL, port 1 DL, port 1 UL.
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        if (port->dl_pool && smp_matches(&st, SMP_TARGET_DL, p))
            smp_apply_pool(mon, &st, port->dl_pool);
        if (port->ul_pool && smp_matches(&st, SMP_TARGET_UL, p))
            smp_apply_pool(mon, &st, port->ul_pool);
    }
    // Released last because every pool call above still reads the parsed arguments, including the
    // CPU set.
    smp_args_free(&st);
    return 0;
}

// Commands whose handlers belong to parts of the base station not built yet.
static int
enb_cmd_not_available(MonCtx *mon, int, char **argv)
{
    // A leading '!' is part of the name in the command table but is left out of the reply: "!abc"
    // would be reported as "abc: not available".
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

// NA is defined twice in this file because console commands and API messages have different
// handler signatures. This first meaning covers the console table only and must be undefined
// before the second.
#define NA enb_cmd_not_available

// Long help texts sit outside the table to keep its rows short. Adjacent string literals are
// joined by the compiler without a separator, so each line break in a multi-line text needs its
// own "\n".
static const char noise_level_long[] =
        "Set the noise level (relative to the CRS level) when the channel simulator is enabled";
// Documentation only: enb_status_display_cmd handles the arguments, so a change to the types,
// filters or period range there has to be repeated here by hand.
static const char t_long[] =
        "Activate status display. Stop with [return].\n"
        "The optional period is in seconds (between 0.01 and 3600).\n"
        "Type can be:\n"
        "g    Global eNodeB statistics\n"
        "cell Statistics for each cell with optional params:\n"
        "     cell=<id>: filter on cell id\n"
        "ue   Statistics for each connected UE + PRACH with optional params:\n"
        "     cell=<id>: filter on cell id\n"
        "     ue=<id>: filter on ue id\n"
        "     bitrate=<bps>: filter on DL or UL bitrate\n"
        "     tx_count=<TB count>: filter on DL or UL TB count\n"
        "     %: display retx rate instead of ok/fail packet count\n"
        "cpu  CPU usage + max latency for TRX with optional params:\n"
        "     rf_ports=<rf port index0>[,<rf port index1>,...]: filter on rf ports\n"
        "spl  RMS/MAX for TRX samples in dBFS with optional params:\n"
        "     rf_ports=<rf port index0>[,<rf port index1>,...]: filter on rf ports\n"
        "     dbm: use dbm instead of dBFS\n"
        "s72  Statistics for each split 7.2 cells with optional params:\n"
        "     cell=<id>: filter on cell id\n"
        "vrb  Statistics of the Intel vRANBoost pools usage (available only if VRB is activated)\n"
        "If type is omitted, ue is used by default without optional params\n";
static const char cell_gain_long[] = "Set the DL gain. The gain is in dB and must be <= 0.";
static const char cell_ul_disable_long[] = "Disable uplink for a given cell if flag != 0.";
static const char cevent_long[] = "Display event counters for errors, messages or a selected event";
// Differs from the QoS flow text below only in its first sentence, so a change to the shared "-a"
// wording belongs in both.
static const char erab_long[] =
        "Show the EPS radio bearers.\nBy default only show GBR bearers. With '-a' show all "
        "bearers. The 're' abbreviation means Resource Element.\n";
static const char qos_flow_long[] =
        "Show the 5GS QoS flows.\nBy default only show GBR bearers. With '-a' show all "
        "bearers. The 're' abbreviation means Resource Element.\n";
static const char snr_long[] = "Set the SNR (relative to the CRS level) when the channel "
                               "simulator is enabled (deprecated, use noise_level instead)";

// Each row holds the name, argument summary, short help, handler and optional long help, with
// nullptr when there is no long text. Handlers receive argc and argv, so the argument summary must
// be kept in step with what they parse. The all-null row marks the end and must stay last; new
// commands go above it. "noise_level" and "snr" share one handler, so a change to it affects both.
const MonCmd enb_mon_cmds[] = {
        {"help", "[cmd]", "show available commands", mon_help, nullptr},
        {"t", "[type] [params] [period]", "activate status display", enb_status_display_cmd,
         t_long},
        {"cell", "[phy]", "list available cells", enb_mon_cell, nullptr},
        {"cell_gain", "cell_id gain", "set the cell DL gain", enb_mon_cell_gain, cell_gain_long},
        {"cell_ul_disable", "cell flag", "disable uplink for a given cell", enb_mon_cell_ul_disable,
         cell_ul_disable_long},
        {"noise_level", "level [channel]", "Set the noise level", chan_sim_noise_cmd,
         noise_level_long},
        {"snr", "level [channel]", "Set the SNR", chan_sim_noise_cmd, snr_long},
        {"cevent", CEVENT_CMD_ARGS, "display event counters", enb_mon_cevent, cevent_long},
        {"ue", "", "show connected UEs", enb_mon_ue, nullptr},
        {"handover", "RAN_UE_ID pci [arfcn]", "start a handover", mon_cmd_handover,
         "Start a handover to physical cell 'pci', using the optional DL E-ARFCN or SSB "
         "NR-ARFCN 'arfcn'."},
        {"pcap", "[-w file] [-b] [-p] [-l data_len] [-d ms]", "start recording pcap data to a file",
         pcap_cmd, nullptr},
        {"pcap_stop", "", "stop recording pcap data", pcap_stop_cmd, nullptr},
        {"!cnconnect", "", "(re)connect to the various configured Core Networks", enb_mon_cnconnect, nullptr},
        {"s1", "", "show the S1 connection status", enb_mon_s1, nullptr},
        {"s1connect", "[server_addr]", "(re)connect to the MME", enb_mon_s1connect, nullptr},
        {"s1disconnect", "[server_addr]", "disconnect from the MME", enb_mon_s1disconnect, nullptr},
        {"x2", "", "list X2 connections", enb_mon_x2, "List X2 connections and associated cells."},
        {"x2connect", "peer_addr", "start an X2 connection", enb_mon_x2connect,
         "Start an X2 connection. 'peer_addr' is the IP address of the peer."},
        {"x2disconnect", "peer_addr", "stop an X2 connection", enb_mon_x2disconnect,
         "Stop an X2 connection. 'peer_addr' is the IP address of the peer."},
        {"m2", "", "show the M2 connection status", enb_mon_m2, nullptr},
        {"m2connect", "[server_addr]", "start a M2 connection", enb_mon_m2connect,
         "Start a M2 connection. 'server_addr' is the IP address of the MBMSGW."},
        {"m2disconnect", "", "stop a M2 connection", enb_mon_m2disconnect, "Stop a M2 connection."},
        {"hwcaps", "", "show host CPU capabilities", enb_mon_hwcaps, nullptr},
        {"mbms", "", "show the MBMS status", enb_mon_mbms, nullptr},
        {"erab", "[-a]", "show the EPS radio bearers", enb_mon_erab, erab_long},
        {"rrc_ue_info_req", "eNB_UE_ID req_mask", "send RRC UE Information Request",
         enb_mon_rrc_ue_info_req,
         "Send a RRC UE Information Request. 'req_mask' is a bitmask. bits: 0:RACH, 1:RLF, "
         "2:LogMeas, 3:ConnEst, 4:MobHist"},
        {"rrc_cnx_release", "RAN_UE_ID [redirect type]", "force RRC connection release",
         enb_mon_rrc_cnx_release, nullptr},
        {"rlc_drop_rate", "RAN_UE_ID rb_id rate [is_srb]",
         "define a rate percentage of uplink RLC PDUs dropped", enb_mon_rlc_drop_rate, nullptr},
        {"pdcch_order_prach", "RAN_UE_ID", "Trigger a PDCCH order PRACH for a given UE",
         enb_mon_pdcch_order_prach, nullptr},
        {"qos_flow", "[-a]", "show the 5GS QoS flows", NA, qos_flow_long},
        {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)",
         "When the UE is able to operate in MR-DC, switch between MCG<->SCG radio bearer",
         enb_mon_bearer_cg_change,
         nullptr},
        {"ng", "", "show the NG connection status", enb_mon_ng, nullptr},
        {"ngconnect", "[server_addr]", "(re)connect to the AMF", enb_mon_ngconnect, nullptr},
        {"ngdisconnect", "[server_addr]", "disconnect from the AMF", enb_mon_ngdisconnect, nullptr},
        {"xn", "", "list Xn connections", enb_mon_xn, "List Xn connections and associated cells."},
        {"xnconnect", "peer_addr", "start an Xn connection", enb_mon_xnconnect,
         "Start an Xn connection. 'peer_addr' is the IP address of the peer."},
        {"xndisconnect", "peer_addr", "stop an Xn connection", enb_mon_xndisconnect,
         "Stop an Xn connection. 'peer_addr' is the IP address of the peer."},
        {"mbs_session_info", "", "show MBS info", enb_mon_mbs_session_info, nullptr},
        {"time", "", "get UTC and eNB/gNB internal time", enb_mon_time, nullptr},
        {"quit", "", "Stop eNB/gNB", enb_mon_quit, nullptr},
        {"!mem", "", "Memory statistics", enb_mon_mem, nullptr},
        {"!smp", SMP_CMD_ARGS "\n", SMP_CMD_HELP, enb_mon_smp, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef NA
// From here on NA has the signature of a message handler, taking the request and a call type.
#define NA  enb_msg_not_available
// Short aliases for the JSON types keep the parameter lists on one line. They are undefined right
// after the table so that such common names do not reach later code.
#define NUM JSON_TYPE_NUMBER
#define STR JSON_TYPE_STRING
#define BOO JSON_TYPE_BOOL
#define OBJ JSON_TYPE_OBJECT
#define ARR JSON_TYPE_ARRAY

// Each row gives name, handler, two integers and up to four typed parameters. The first integer is
// a set of option bits: 22 is 16+4+2, 10 is 8+2, and "quit" with 8 is the only message lacking the
// bit of value 2. The second is the size of the per-request state, nonzero just for "ue_get",
// "erab_get" and "qos_flow_get"; the sizeof must name the type that row's handler works on. Both
// split-ratio messages share a handler but declare different UE id fields, so it has to cope with
// either.
const EnbComMsgRow enb_com_msgs[] = {
        {"ue_get", enb_ue_get, 22, (int32_t)sizeof(UeGetState), {}},
        {"erab_get", enb_com_erab_get, 22, (int32_t)sizeof(ErabRecordList), {}},
        {"cell_gain", enb_com_cell_gain, 2, 0, {{"cell_id", NUM}, {"gain", NUM}}},
        {"cell_ul_disable", enb_com_cell_ul_disable, 2, 0, {{"cell_id", NUM}, {"disabled", BOO}}},
        {"handover", com_msg_handover, 2, 0, {}},
        {"rrc_cnx_reconf", enb_com_rrc_cnx_reconf, 2, 0, {{"enb_ue_id", NUM}}},
        {"rrc_cnx_release", enb_com_rrc_cnx_release, 2, 0, {}},
        {"rrc_ue_info_req", enb_msg_rrc_ue_info_req, 2, 0, {{"enb_ue_id", NUM}, {"req_mask", NUM}}},
        {"rrc_logged_meas_config", enb_com_rrc_logged_meas_config, 2, 0, {{"ran_ue_id", NUM}}},
        {"rrc_ue_cap_enquiry", enb_com_rrc_ue_cap_enquiry, 10, 0, {}},
        {"rlc_drop_rate",
         enb_com_rlc_drop_rate,
         2,
         0,
         {{"ran_ue_id", NUM}, {"rb_id", NUM}, {"srb", BOO}, {"percentage", NUM}}},
        {"!cmd", enb_com_cmd, 2, 0, {{"cmd", STR}}},
        {"s1", enb_com_s1, 2, 0, {}},
        {"s1connect", enb_com_s1connect, 2, 0, {}},
        {"s1disconnect", enb_com_s1disconnect, 2, 0, {}},
        {"s1add", enb_com_s1add, 2, 0, {{"mme_addr", STR}}},
        {"s1delete", enb_com_s1delete, 2, 0, {{"addr", STR}}},
        {"s1_reset", enb_com_s1_reset, 2, 0, {{"addr", STR}, {"all", BOO}}},
        {"s1_enb_config_upd", enb_com_s1_enb_config_upd, 2, 0, {{"addr", STR}}},
        {"x2", enb_com_x2, 2, 0, {}},
        {"x2connect", enb_com_x2connect, 2, 0, {{"addr", STR}}},
        {"x2disconnect", enb_com_x2disconnect, 2, 0, {{"addr", STR}}},
        {"m2", enb_com_m2, 2, 0, {}},
        {"m2connect", enb_com_m2connect, 2, 0, {}},
        {"m2disconnect", enb_com_m2disconnect, 2, 0, {}},
        {"sib14", enb_com_sib14, 2, 0, {{"cell_id", NUM}, {"enabled", BOO}}},
        {"page_ue", enb_com_page_ue, 2, 0, {{"type", STR}, {"cell_id", ARR}}},
        {"noise_level", chan_sim_noise_msg, 2, 0, {{"noise_level", NUM}}},
        {"snr", chan_sim_noise_msg, 2, 0, {{"snr", NUM}}},
        {"ncell_list_add", enb_com_ncell_list_add, 2, 0, {{"cell_id", NUM}, {"ncell", OBJ}}},
        {"ncell_list_del", enb_com_ncell_list_del, 2, 0, {{"cell_id", NUM}, {"n_id_cell", NUM}}},
        {"sib_set", lte_cell_sib2_set, 2, 0, {{"cells", OBJ}}},
        {"scells_act_deact", enb_com_scells_act_deact, 2, 0, {{"enb_ue_id", NUM}}},
        {"pdcch_order_prach", enb_com_pdcch_order_prach, 2, 0, {{"enb_ue_id", NUM}}},
        {"!ntn_sv_file_update", ntn_com_sv_file_update, 2, 0, {{"cell_id", NUM}, {"sv_filename", STR}}},
        {"ntn_satellite_update", ntn_com_satellite_update, 2, 0, {{"cell_id", NUM}}},
        {"ntn_stats", ntn_com_stats, 2, 0, {{"cell_id", NUM}}},
        {"!enb_pws_restart",
         enb_com_enb_pws_restart,
         2,
         0,
         {{"enb", OBJ}, {"cell_id_list", ARR}, {"tai_list", ARR}, {"addr", STR}}},
        {"!enb_pws_failure", enb_com_enb_pws_failure, 2, 0, {{"enb", OBJ}, {"cell_id_list", ARR}, {"addr", STR}}},
        {"!kpi_get", enb_com_kpi_get, 2, 0, {}},
        {"quit", enb_com_quit, 8, 0, {}},
        {"mr_dc_scg_release", enb_com_mr_dc_scg_release, 2, 0, {{"ran_ue_id", NUM}}},
        {"nr_pscell_change", enb_com_nr_pscell_change, 2, 0, {{"cell_id", NUM}}},
        {"!en_dc_split_dl_ratio_change",
         enb_com_split_dl_ratio_change,
         2,
         0,
         {{"enb_ue_id", NUM}, {"drb_id", NUM}, {"secondary_path_dl_ratio", NUM}}},
        {"mr_dc_split_dl_ratio_change",
         enb_com_split_dl_ratio_change,
         2,
         0,
         {{"ran_ue_id", NUM}, {"drb_id", NUM}, {"secondary_path_dl_ratio", NUM}}},
        {"ng", enb_com_ng, 2, 0, {}},
        {"ngconnect", enb_com_ngconnect, 2, 0, {}},
        {"ngdisconnect", enb_com_ngdisconnect, 2, 0, {}},
        {"ngadd", enb_com_ngadd, 2, 0, {{"amf_addr", STR}}},
        {"ngdelete", enb_com_ngdelete, 2, 0, {{"addr", STR}}},
        {"qos_flow_get", enb_com_qos_flow_get, 22, (int32_t)sizeof(QosFlowRecordList), {}},
        {"xn", enb_com_xn, 2, 0, {}},
        {"xnconnect", enb_com_xnconnect, 2, 0, {{"addr", STR}}},
        {"xndisconnect", enb_com_xndisconnect, 2, 0, {{"addr", STR}}},
        {"dci_bwp_switch", NA, 2, 0, {{"enb_ue_id", NUM}}},
        {"force_pusch_rb_alloc", NA, 2, 0, {}},
        {"!gnb_pws_restart",
         enb_com_gnb_pws_restart,
         2,
         0,
         {{"gnb", OBJ}, {"nr_cell_id_list", ARR}, {"tai_list", ARR}, {"addr", STR}}},
        {"!gnb_pws_failure", enb_com_gnb_pws_failure, 2, 0, {{"gnb", OBJ}, {"nr_cell_id_list", ARR}, {"addr", STR}}},
        {"mbs_session_info", enb_com_mbs_session_info, 2, 0, {}},
        {nullptr, nullptr, 0, 0, {}},
};

#undef NA
#undef NUM
#undef STR
#undef BOO
#undef OBJ
#undef ARR

// Connects the remote API to this base station by installing the two configuration hooks and then
// adding each row of enb_com_msgs. enb->com must already exist. The raw enb pointer is stored as
// context for hooks and handlers, so it must stay valid as long as requests can arrive.
void
enb_com_register(EnbCtx *enb)
{
    // Configuration set and get go through dedicated hooks, which is why the message table has no
    // rows for them.
    com_set_config_set_hook(enb->com, enb_com_config_set, enb);
    com_set_config_get_hook(enb->com, enb_config_get, enb);
    // The walk has no count and relies on the null name of the table's last row to stop.
    for (const EnbComMsgRow *r = enb_com_msgs; r->name; r++) {
        // Unused entries are zero-initialized, so their names are null. "cell_gain" fills p[0] and
        // p[1], and the null p[2].name ends its list; "rlc_drop_rate" fills all four, so the extra
        // nullptr at the end of the call is what stops it. Allowing a fifth parameter means
        // enlarging the array and also extending this call. The size and the flags are both plain
        // integers, so swapping them would still compile.
        const auto &p = r->params;
        // The parameter list ends at the first null name.
        // A message with per-request state gets it zeroed with each request.
        com_msg_add_ext(enb->com, r->name, r->list_size, 0, r->handler, enb, r->flags, p[0].name,
                        p[0].type, p[1].name, p[1].type, p[2].name, p[2].type, p[3].name,
                        p[3].type, nullptr);
    }
}
