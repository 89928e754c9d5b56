/// The base station's operator commands: console handlers, remote-API
/// handlers and events, the cell list, and the cell descriptions handed to
/// the radio driver with the radio host's event handler.
///
/// Threads: everything here runs on the main thread (the console and the
/// event loop share it). Remote-API handlers act in their COM_CALL_MAIN
/// call only, so cells and UEs are never read from the "com" thread.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "radio/driver/trx_driver.h"
#include "radio/trx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;
typedef struct UECommon UECommon;

/* ---- Numbers of console arguments ---- */

/// Reads a whole argument as an integer with base auto-detection (decimal,
/// "0x" hexadecimal, leading-zero octal), or decimal when @p base is 10.
/// @return 0, or -1 when the text is empty, has trailing characters or is
///         out of range of long
int enb_mon_parse_long(const char *text, int base, long *out);
/// Reads a whole argument as a real number. @return 0, or -1
int enb_mon_parse_double(const char *text, double *out);

/* ---- Console handlers ---- */

int enb_mon_cell_gain(MonCtx *mon, int argc, char **argv);
int enb_mon_cell_ul_disable(MonCtx *mon, int argc, char **argv);
int enb_mon_cevent(MonCtx *mon, int argc, char **argv);
int enb_mon_ue(MonCtx *mon, int argc, char **argv);
int enb_mon_hwcaps(MonCtx *mon, int argc, char **argv);
int enb_mon_mbms(MonCtx *mon, int argc, char **argv);
int enb_mon_erab(MonCtx *mon, int argc, char **argv);
int enb_mon_rlc_drop_rate(MonCtx *mon, int argc, char **argv);
int enb_mon_pdcch_order_prach(MonCtx *mon, int argc, char **argv);
int enb_mon_time(MonCtx *mon, int argc, char **argv);
/// "quit": the run state becomes 3; the main loop ends at its next check.
int enb_mon_quit(MonCtx *mon, int argc, char **argv);
int enb_mon_mem(MonCtx *mon, int argc, char **argv);
/// Companion of the built-in "log": the three dump states, only when "log"
/// had no argument.
int enb_mon_log_status(MonCtx *mon, int argc, char **argv);
/// Called by the console when a key is pressed while a status display runs.
void enb_mon_display_stop(MonCtx *mon);

/// "CPU flags:" and the names of the set bits of @p mask (the hwcaps list).
void enb_hwcaps_print(MonCtx *mon, uint32_t mask);

/* ---- Helpers shared with the remote API ---- */

/// Sets the DL gain (dB) of the cell with id @p cell_id (LTE, NB-IoT or NR).
/// @return 0, or -1 when no cell has the id
int enb_cell_set_gain(EnbCtx *enb, int cell_id, double gain);
/// Gives the cell's modulator the amplitude of downlink gain @p gain (dB).
void cell_apply_dl_gain(struct CellCommon *cm, double gain);
/// Sets the uplink-disabled flag of the first cell with the id (LTE cells
/// first, then NB-IoT, then NR). @return 0, or -1 when no cell has the id
int enb_cell_set_ul_disabled(EnbCtx *enb, int cell_id, int flag);
/// Asks a PDCCH order for a random access of @p ue (may be null).
/// @return null on success, else the reason
const char *ue_trigger_pdcch_order_prach(UECommon *ue);

/* ---- Cell list ---- */

enum {
    ENB_CELL_VIEW_MAIN = 0,
    ENB_CELL_VIEW_PHY = 1,
    ENB_CELL_VIEW_NTN = 2,
};

/// "cell [phy|ntn|main]".
int enb_mon_cell(MonCtx *mon, int argc, char **argv);
/// One NB-IoT carrier line in @p view (without its line end's caller part).
void nb_cell_print(MonCtx *mon, CellCommon *cell, int view);
/// The NTN columns of one LTE or NB-IoT cell ("  N/A" for a terrestrial one).
void cell_print_ntn(CellCommon *cell, MonCtx *mon);

/* ---- Remote API ---- */

/// "cmd": runs the "cmd" string as a console line; the printed text comes
/// back as the reply's "data" member.
void enb_com_cmd(ComRequest *req, int type);
/// "quit" (called after the reply was sent): run state 3.
void enb_com_quit(ComRequest *req, int type);
/// A received measurement report of @p ue on cell @p cell_id: when a client
/// listens to "ue_measurement_report", copies the UE's measurement
/// configuration (may be null) and the results (LTE or NR RRC types by the
/// UE's kind) and queues the event. @return 1 when queued, else 0 (nothing
/// is built without a listener)
int enb_meas_report_event(EnbCtx *enb, UECommon *ue, int cell_id, const void *meas_config,
                          const void *meas_results);
/// The event's record: the UE's identity and copies of both values.
/// @return the record (opaque of the event), or null (no results, no memory)
void *enb_meas_report_new(UECommon *ue, int cell_id, const void *meas_config,
                          const void *meas_results);
/// Body of the event: "ran_ue_id", "cn_ue_id" (when known), "cell_id",
/// "c_rnti", "meas_config" (when copied), "meas_results"; frees the copies
/// once filled and the record at release.
void enb_meas_report_event_fill(ComRequest *req, int type);

/* ---- Radio driver ---- */

/// Fills @p out for the n-th LTE cell. @return 0, or -1 (out untouched)
/// when there are fewer than n + 1 LTE cells
int lte_cell_get_trx_info(EnbCtx *enb, int n, TrxCellInfo *out);
/// The same over the NB-IoT carriers.
int nb_cell_get_trx_info(EnbCtx *enb, int n, TrxCellInfo *out);
/// The same over the NR cells: carriers, widths, numerologies, the band
/// (FDD) or the TDD pattern bytes (period index, DL slots, DL symbols, UL
/// slots, UL symbols; a second pattern in a tvk_malloc'ed array).
/// @return 0, -1 past the end or on exhausted memory
int nr_cell_get_trx_info(EnbCtx *enb, int n, TrxCellInfo *out);
/// The descriptions of every cell, LTE first, then NB-IoT, then NR, in one
/// zero-filled tvk_malloc'ed array. @return the array (null when there is
/// no cell), its length in @p count
TrxCellInfo *enb_trx_cell_info_build(EnbCtx *enb, int *count);
/// Frees an array of enb_trx_cell_info_build() (null accepted).
void enb_trx_cell_info_free(TrxCellInfo *cells, int count);
/// The radio host's event: kind 0 refreshes the power-dependent system
/// information of cells whose power is not set manually, kind 2 answers a
/// port query; other kinds do nothing.
void enb_trx_event(EnbCtx *enb, TrxHostEvent *ev);

#ifdef __cplusplus
}
#endif
