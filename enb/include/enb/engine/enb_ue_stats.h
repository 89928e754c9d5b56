/// UE statistics: the record every serving cell of a UE keeps (filled by
/// the MAC and physical layer, emptied by the ue mode of the status display
/// and by the remote-API `ue_get`), its reset and merge, the UE lines of the
/// display and `ue_get`.
///
/// Threads: main thread only.
#pragma once

#include "api/com.h"
#include "enb/engine/enb_stats.h"
#include "enb/engine/enb_erab_list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;
typedef struct UECommon UECommon;
typedef struct NbUeCtx NbUeCtx;

enum {
    UE_CELL_STATS_MAX = 8, ///< serving-cell indices with statistics
    UE_MER_MODULATIONS = 6,
};

/// {min, max, sum, count} of the turbo-decoder iterations.
typedef struct UeIterAcc {
    int32_t min, max, sum, count;
} UeIterAcc;

/// {min, max, sum, sum of squares, count}, integer samples.
typedef struct UeStatAcc {
    int32_t min, max;
    int64_t sum, sum2;
    int32_t count;
} UeStatAcc;

/// The same with real samples (the cell statistics' form; stat_acc_d_add()).
typedef StatAccD UeStatAccD;

/// Statistics of one UE on one serving cell.
typedef struct UeCellStats {
    int64_t reset_tick; ///< TTI counter at the last reset (a duration in ue_get copies)
    float pucch1_snr;   ///< dB, kept across resets
    int32_t pucch1_snr_valid;
    uint64_t dl_bytes, ul_bytes;
    uint32_t dl_tx, ul_tx, dl_err, ul_err, dl_retx, ul_retx;
    UeIterAcc turbo_iter;
    UeStatAcc ul_mcs, ul_n_layer, dl_mcs;
    UeStatAccD ta;
    UeStatAccD ul_mer[UE_MER_MODULATIONS]; ///< bpsk, qpsk, 16QAM, 64qam, 256qam, 1024qam
} UeCellStats;

/// What a display line or a ue_get row shows of a serving cell besides its
/// statistics.
typedef struct UeInstant {
    int32_t cqi, ri; ///< -1 unknown
    float pusch_snr;
    int32_t pusch_valid;
    float epre;
    int32_t phr_valid;
    int32_t phr, p_ue;
    float path_loss;
} UeInstant;

/// One (UE, serving cell) row collected by ue_get.
typedef struct UeGetEntry {
    uint8_t is_5gc, has_linked, linked_is_lte;
    uint32_t linked_id;
    int32_t redcap;
    uint32_t ue_id; ///< 0xFFFFFFFF on further serving cells
    uint8_t has_cn_id;
    uint64_t cn_ue_id;
    uint32_t rnti;
    uint16_t cell_id;
    int8_t cqi, ri, ul_rank, ue_ul_bwp_id, ul_bwp_id, ue_dl_bwp_id, dl_bwp_id;
    float pusch_snr, epre;
    int16_t initial_ta;
    uint8_t pusch_valid, phr_valid, catm;
    int8_t ul_phr, p_ue;
    float ul_path_loss;
    uint8_t has_stats;
    UeCellStats stats; ///< reset_tick holds the measured duration
    ErabRecordList erabs;
    QosFlowRecordList flows;
} UeGetEntry;

/// Per-request state of ue_get (48 bytes).
typedef struct UeGetState {
    UeGetEntry *rows;
    int32_t capacity, count;
    int32_t stats;
    int32_t ue_id;
    void *lte_cursor; ///< next LTE cell list link, null before the first
    void *nb_cursor;
    void *nr_cursor;
} UeGetState;

/// Adds one sample to an accumulator.
void ue_stat_acc_add(UeStatAcc *a, int32_t v);

/// Resets @p st to the TTI counter (the PUCCH SNR is kept; the MER groups
/// only when the cell keeps them).
void ue_cell_stats_reset(EnbCtx *enb, CellCommon *cell, UeCellStats *st);
/// Adds @p from into @p into.
void ue_cell_stats_merge(CellCommon *cell, UeCellStats *into, const UeCellStats *from);
/// The statistics of serving-cell index @p idx of an LTE UE, or null.
UeCellStats *ue_cell_stats_of(UECommon *ue, int idx);
/// Resets the record of an NB-IoT UE as ue_cell_stats_reset() does.
void nb_ue_stats_reset(EnbCtx *enb, CellCommon *cell, NbUeCtx *ue);
/// Resets the statistics of every serving cell of every UE.
void enb_ue_stats_reset_all(EnbCtx *enb);

/// The text of one display line (without the header); @p st null for a UE
/// in state 5 or 6. Bit rates are -1 when unknown.
typedef void UeLinePrintFn(void *opaque, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
/// The LTE UE line of @p ue listed under @p cell; @p elapsed ms.
void enb_print_ue_line(EnbCtx *enb, UECommon *ue, CellCommon *cell, int elapsed);
/// The NB-IoT UE line.
void nb_print_ue_line(EnbCtx *enb, UECommon *ue, CellCommon *cell, int elapsed);

/// "ue_get".
void enb_ue_get(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
