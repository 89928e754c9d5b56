/// Cell statistics and the status display: the per-cell statistics snapshot
/// that the schedulers add into each TTI and that the display `t`, the MAC
/// scheduler log and the remote-API `stats` read and reset; the display
/// state, its argument grammar and per-period printer; the statistics JSON
/// helpers, `stats` and `kpi_get`.
///
/// Threads: main thread only (the console, the display timer, the
/// schedulers and the remote-API main and end phases). The remote API's
/// "com" thread only ever touches a request and its per-connection record.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "common/json.h"
#include "libcutils/list.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;
typedef struct EnbStatsCounters EnbStatsCounters;

enum {
    CELL_STATS_REASONS = 15,   ///< no-schedule reasons 0 otr .. 14 slc
    CELL_STATS_TTI_COUNTS = 4, ///< UE contexts, active, inactive, DRBs per TTI
};

/// Integer statistics accumulator {min, max, sum, sum of squares, count}.
typedef struct StatAcc {
    int32_t min, max;
    int64_t sum, sum2;
    int32_t count;
} StatAcc;

/// Real statistics accumulator (fractions, dB values).
typedef struct StatAccD {
    double min, max, sum, sum2;
    int32_t count;
} StatAccD;

/// Statistics of one cell over one interval. The traffic counters hold the
/// cell's cumulative counters at the reset; stats_diff() turns them into the
/// interval's differences. Every other field is an accumulator added into by
/// the schedulers while the snapshot is linked in the cell's list.
typedef struct CellStatsSnapshot {
    ListHead link; ///< in the cell's snapshot list (both null: unlinked)
    uint64_t dl_bytes, ul_bytes;
    uint32_t dl_tx, ul_tx, dl_err, ul_err, dl_retx, ul_retx;
    int64_t reset_time;                       ///< the cell's time value at the reset
    StatAcc rbdat_dl, rbdat_ul;               ///< resource blocks used for data per TTI
    StatAccD dl_use, ul_use;                  ///< resource-block use per TTI (fraction)
    StatAccD dl_gbr_use, ul_gbr_use;          ///< GBR load per TTI (RE/s)
    StatAccD ctrl_use;                        ///< PDCCH use per TTI (fraction)
    StatAcc sched_dl, sched_ul;               ///< UEs scheduled per TTI (x 1000 on NB-IoT carriers)
    StatAcc tti_count[CELL_STATS_TTI_COUNTS]; ///< the second is `act`
    StatAcc iter_dl;                          ///< scheduling attempts per TTI
    StatAcc reason_dl[CELL_STATS_REASONS];
    StatAcc iter_ul;
    StatAcc reason_ul[CELL_STATS_REASONS];
} CellStatsSnapshot;

/// What every cell keeps for its statistics: cumulative traffic counters,
/// the display's and the MAC log's snapshots and the list of the linked
/// snapshots.
typedef struct CellStatsBlock {
    uint64_t dl_bytes, ul_bytes; ///< cumulative
    uint32_t dl_tx, ul_tx, dl_err, ul_err, dl_retx, ul_retx;
    ListHead list;             ///< linked snapshots (display, log, remote API)
    CellStatsSnapshot display; ///< the status display's
    CellStatsSnapshot log;     ///< the MAC log's (always linked)
    int64_t last_print_tti;    ///< TTI counter at the last scheduler-statistics tick
    uint8_t ready;             ///< list initialised
} CellStatsBlock;

/// Display modes.
typedef enum DisplayMode {
    DISPLAY_NONE = 0,
    DISPLAY_UE = 1,
    DISPLAY_CPU = 2,
    DISPLAY_SPL = 3,
    DISPLAY_CELL = 4,
    DISPLAY_G = 5,
    DISPLAY_S72 = 6,
    DISPLAY_VRB = 7,
} DisplayMode;

/// Parameters of the ue mode.
typedef struct DisplayUeParams {
    int32_t ue_id;    ///< -1 all
    int32_t cell_id;  ///< -1 all
    int32_t percent;  ///< retransmissions as a percentage
    int32_t tx_count; ///< 0 no filter
    int64_t bitrate;  ///< 0 no filter
} DisplayUeParams;

/// Parameters of the cell mode.
typedef struct DisplayCellParams {
    int32_t cell_id; ///< -1 all
    uint8_t sched;   ///< 0 bit-rate table, 1 DL reasons, 2 UL reasons
} DisplayCellParams;

/// The status display of the base station (the mode and period live in the
/// base station's `status_type`, `status_period` and `status_timer`).
typedef struct StatusDisplay {
    int32_t line_count; ///< lines since the last header (header at 0 and 10)
    int64_t start_tick; ///< TTI counter at the start of the period
    int32_t ue_get_pending;
    union {
        DisplayUeParams ue;
        DisplayCellParams cell;
        int32_t s72_cell_id;
        struct {
            uint32_t port_mask;
            uint8_t dbm;
        } trx;
        uint8_t raw[32];
    } p;
    uint32_t prev_rrc_counts[4];
    uint32_t rt_skip_count; ///< incremented by the engine, printed and cleared by g
    int64_t late_ttis_prev; ///< the engine's late-TTI count at the last g line
    MonCtx *mon;            ///< console of the running display
    /// Where the lines go instead of the console when set.
    void (*print)(void *opaque, const char *format, va_list ap);
    void *print_opaque;
} StatusDisplay;

/// Prints through the display's output (its console, or the print hook).
void display_printf(StatusDisplay *d, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
/// display_printf() with a va_list.
void display_vprintf(StatusDisplay *d, const char *format, va_list ap);

/* ---- Accumulators ---- */

void stat_acc_add(StatAcc *a, int64_t v);
void stat_acc_d_add(StatAccD *a, double v);
/// sum / count, 0 for an empty accumulator.
double stat_acc_avg(const StatAcc *a);
double stat_acc_d_avg(const StatAccD *a);
/// The "%3.*f" precision of a printed value: 1 below 10 in magnitude or for
/// an empty accumulator, else 0.
int stats_prec(double v, int count);

/* ---- Cell statistics ---- */

/// The statistics block of a cell (LTE and NR cells, NB-IoT carriers), or null.
CellStatsBlock *cell_stats_block(CellCommon *cell);
/// The cell's cumulative traffic counters as counters of stats_diff().
void cell_stats_counters(CellCommon *cell, EnbStatsCounters *out);
/// Links @p s into the cell's snapshot list when it is not linked.
void cell_stats_link(CellCommon *cell, CellStatsSnapshot *s);
/// Unlinks @p s (nothing when it is not linked).
void cell_stats_unlink(CellStatsSnapshot *s);
/// Takes the cell's cumulative counters and time as the snapshot's base and
/// zeroes its accumulators; the link is kept.
void cell_stats_reset(CellCommon *cell, CellStatsSnapshot *s);
/// The snapshot's traffic counters become the differences since the reset.
void cell_stats_diff(CellCommon *cell, CellStatsSnapshot *s);
/// Resets the display snapshot of every cell (linking it first), clears the
/// real-time skip count and stores the RRC counter sums.
void enb_stats_reset_all(EnbCtx *enb);
/// Once per TTI of the cell: every 100 TTIs the MAC log's statistics lines
/// (with the MAC option "sched" at level debug), the NB-IoT two-HARQ line,
/// and a new interval of the log snapshot.
void cell_print_sched_stats(CellCommon *cell);
/// Accumulation of one scheduled TTI of a cell, direction @p dl (1) or UL
/// (0): RBs used for data, RB use fraction, UEs scheduled, attempts and the
/// per-reason refusals.
void cell_stats_add_sched(CellCommon *cell, int dl, int rbs_used, double use, int n_sched, int iter,
                          const int32_t *reasons);
/// The four per-TTI UE counts of a cell into every linked snapshot.
void cell_stats_add_tti_counts(CellCommon *cell);

/* ---- Display line printers (out: the text, @p size bytes) ---- */

typedef void DisplayPrintFn(void *opaque, const char *format, ...)
        __attribute__((format(printf, 2, 3)));

/// The cell mode's line of a snapshot whose counters are differences.
/// @p sched 0, 1 or 2; @p nb_iot prints the max of the attempts as 0.
void display_cell_line(DisplayPrintFn *pr, void *opaque, int32_t *line_count, int cell_id,
                       const CellStatsSnapshot *s, int elapsed, int sched, int nb_iot);
/// The 15 no-schedule percentages of a direction in print order (reasons 1
/// to 14, then 0); all 0 when the attempts average is not above 0.05.
void display_reason_percent(const StatAcc *iter, const StatAcc *reasons, double out[15]);

/* ---- The console command ---- */

/// "t [type] [params] [period]".
int enb_status_display_cmd(MonCtx *mon, int argc, char **argv);
/// One display period.
void enb_status_display_tick(EnbCtx *enb);
/// Stops a running display (console input callback).
void enb_status_display_stop(EnbCtx *enb);

/* ---- Remote API ---- */

/// "dl_bitrate", "ul_bitrate" (bytes x 8000 / interval, 0 for interval 0)
/// and the six counters.
void json_add_traffic_stats(JSONValue *obj, const CellStatsSnapshot *s, int64_t interval_ms);
/// "<name>_min", "_max", "_avg" rounded to 3 decimals.
void json_add_stats_d(JSONValue *obj, const char *name, const StatAccD *a);
void json_add_stats_scaled(JSONValue *obj, const char *name, const StatAcc *a, double scale);
/// The base station's part of "stats" (the server's statistics hook).
void enb_com_stats(ComRequest *req, int type);
/// "kpi_get".
void enb_com_kpi_get(ComRequest *req, int type);

/// The status display of @p enb.
StatusDisplay *enb_status_display(EnbCtx *enb);

#ifdef __cplusplus
}
#endif
