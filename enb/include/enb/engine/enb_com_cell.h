/// Remote-API messages that change a cell while the base station runs
/// (`cell_gain`, `cell_ul_disable`, `sib14`, `ncell_list_add`,
/// `ncell_list_del`, the base station's part of `config_set`) and the JSON
/// builders of one cell's radio head, PLMN members and neighbour list that the
/// configuration report uses.
///
/// Threads: the handlers act in their COM_CALL_MAIN call only (main thread).
/// The builders read nothing but their snapshot arguments, so they may run on
/// the "com" thread.
#pragma once

#include "api/com.h"
#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;
typedef struct RfPort RfPort;

/// What json_cell_rf_info() writes of a cell.
typedef struct CellRfInfo {
    uint16_t cell_id;
    uint8_t n_antenna_dl;
    uint8_t n_antenna_ul;
    uint8_t n_layer_dl;
    uint8_t n_layer_ul;
    float gain; ///< dB
    uint8_t rf_port;
    uint8_t ul_disabled;
    char *label;    ///< owned copy (tvk), or null
    int32_t dl_qam; ///< highest DL modulation order (64, 256, 1024 ...)
    int32_t ul_qam;
} CellRfInfo;

/// Neighbour kinds of NcellSnapshot.rat.
enum {
    NCELL_SNAPSHOT_EUTRA = 0,
    NCELL_SNAPSHOT_NR = 1,
};

/// One neighbour as json_ncell_list() writes it (zeroed before it is filled).
typedef struct NcellSnapshot {
    uint32_t rat;   ///< NCELL_SNAPSHOT_*
    uint32_t arfcn; ///< DL EARFCN or SSB NR-ARFCN
    uint16_t pci;
    uint8_t plmn[3];
    uint64_t cell_identity; ///< ECI (28 bits) or NCI (36 bits)
    uint8_t eps_fallback_target;
    uint8_t emergency_fallback_target;
    uint8_t handover_target;
    uint8_t cell_redirect_target;
} NcellSnapshot;

/// One EPC PLMN of a cell.
typedef struct CellPlmnItem {
    uint8_t plmn[3];
    uint8_t reserved;
} CellPlmnItem;

/// The PLMN members of a cell, copied from the live cell on the main thread.
typedef struct CellPlmnSnapshot {
    int32_t tac;
    int32_t plmn_count;
    CellPlmnItem *plmns; ///< owned (tvk), plmn_count entries
    int32_t plmn_5gc_count;
} CellPlmnSnapshot;

/// Fills @p out from the live cell. @return 0, or -1 when out of memory
int cell_plmn_snapshot(CellPlmnSnapshot *out, const CellCommon *cell);
/// Frees what cell_plmn_snapshot() allocated.
void cell_plmn_snapshot_free(CellPlmnSnapshot *s);

/* ---- JSON builders ---- */

/// Adds to @p parent a member named by the cell id in decimal holding
/// "n_antenna_dl", "n_antenna_ul", "n_layer_dl", "n_layer_ul", "gain",
/// "ul_disabled", "rf_port", "dl_qam", "ul_qam" and "label" (when set).
/// @return the new object
JSONValue *json_cell_rf_info(JSONValue *parent, const CellRfInfo *info);
/// Adds "tac", "plmn_list" ({"plmn", "reserved"} per EPC PLMN); @p mode 0
/// for an LTE or NB-IoT cell, 1 for an NR cell.
void json_add_plmn_list(JSONValue *obj, const CellPlmnSnapshot *plmns, int mode);
/// Adds "ncell_list" (also when @p count is 0).
void json_ncell_list(JSONValue *obj, int count, const NcellSnapshot *entries);

/* ---- Remote-API handlers (opaque: the EnbCtx) ---- */

void enb_com_cell_gain(ComRequest *req, int type);
void enb_com_cell_ul_disable(ComRequest *req, int type);
void enb_com_sib14(ComRequest *req, int type);
void enb_com_ncell_list_add(ComRequest *req, int type);
void enb_com_ncell_list_del(ComRequest *req, int type);
/// The base station's part of `config_set` (server hook, main call only):
/// "cells" members go to the run-time setter of each cell's kind; an unknown
/// cell id ends the request ("Unknown cell id %d") with the earlier members
/// applied; "rf_ports" elements apply to the ports in order.
void enb_com_config_set(ComRequest *req, int type);

/// Frequency correction of the port's receive stream for an uplink frequency
/// shift of @p ul_freq_shift Hz, in radians per sample.
float rf_port_ul_freq_step(const RfPort *port, double ul_freq_shift);

#ifdef __cplusplus
}
#endif
