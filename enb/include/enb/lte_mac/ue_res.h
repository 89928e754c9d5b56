/// Dedicated PHY resources of an LTE UE: the periodic SR, CQI and SRS
/// allocations in the cell's pools, measurement-gap and DRX offsets, the
/// per-serving-cell pattern of UCI occasions (the uplink work items that the
/// reception preparation walks every TTI), the initial CQI state, the HARQ-ACK
/// feedback format (PUCCH format 3, channel selection, ACK/NACK repetition),
/// semi-persistent scheduling and TTI bundling, and the RRC builders that
/// write these into the UE's configuration.
///
/// Threading: main thread only.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeServCell UeServCell;
typedef struct UlDataTransfer UlDataTransfer;
typedef struct RndState RndState;
typedef struct LteSfPattern LteSfPattern;
typedef struct LteBrCeLevel LteBrCeLevel;
typedef struct LteRrc_CQI_ReportConfig LteRrc_CQI_ReportConfig;
typedef struct LteRrc_MAC_MainConfig LteRrc_MAC_MainConfig;
typedef struct LteRrc_MeasConfig LteRrc_MeasConfig;
typedef struct LteRrc_PhysicalConfigDedicated LteRrc_PhysicalConfigDedicated;
typedef struct LteRrc_RadioResourceConfigDedicated LteRrc_RadioResourceConfigDedicated;

enum {
    /// Entries of a serving cell's UCI occasion pattern (TTI mod 80).
    UCI_PATTERN_LEN = 80,
    /// Kinds of ue_sc_set_uci_occasions().
    UCI_KIND_SR = 0,
    UCI_KIND_CQI = 1,
    UCI_KIND_SRS = 2,
    /// Subframes a measurement gap lasts.
    MEAS_GAP_LEN = 7,
    /// LteUeCtx::gap_offset without a gap.
    MEAS_GAP_NONE = 255,
    /// Sub-band CQI values kept per serving cell.
    UE_SB_CQI_MAX = 16,
    /// PUCCH format 3 indices of a UE.
    UE_N3_PUCCH_COUNT = 4,
    /// Channel-selection lists of a UE (4 values each).
    UE_CS_LIST_MAX = 2,
};

/// HARQ-ACK feedback format of a UE (LteUeCtx::ack_nack_fmt).
enum {
    ACK_NACK_FMT_BUNDLING = 0,     ///< PUCCH format 1a/1b (TDD: bundling)
    ACK_NACK_FMT_MULTIPLEXING = 1, ///< TDD multiplexing
    ACK_NACK_FMT_CS = 2,           ///< PUCCH format 1b with channel selection
    ACK_NACK_FMT_PUCCH_3 = 3,      ///< PUCCH format 3
};

/// SPS option bits of enb_set_sps_config().
enum {
    SPS_OPT_UL = 1,
    SPS_OPT_DL = 2,
};

/// SPS states (ue_set_sps_dl_state(), ue_set_sps_ul_state()).
enum {
    SPS_STATE_NONE = 0,
    SPS_STATE_CONFIGURED = 1,
    SPS_STATE_ACTIVE = 2,         ///< active (2, 3 and, UL only, 4)
    SPS_STATE_ACTIVE_2 = 3,
    SPS_STATE_UL_ACTIVE_3 = 4,
};

/// One entry of a serving cell's UCI occasion pattern: what is expected
/// from the UE in the TTIs t with t mod 80 equal to its index. The entry is
/// linked into the cell's uci_lists[index] exactly while one of its flags
/// or its PUSCH pointer is set (uci_item_relink()).
typedef struct UeUciItem {
    ListHead link;        ///< in LteCell::uci_lists[index]; unlinked: link.next null
    UeServCell *sc;       ///< the serving cell
    uint8_t sr;           ///< SR occasion
    uint8_t cqi;          ///< periodic CSI occasion
    uint8_t srs;          ///< SRS occasion
    uint8_t pusch_uci;    ///< UCI to be carried on a PUSCH of this TTI
    uint8_t harq_ack;     ///< HARQ-ACK expected
    uint8_t uci_on_scell; ///< primary cell: the UCI goes on a secondary cell's PUSCH
    uint8_t carries_uci;  ///< secondary cell: its PUSCH carries the UE's UCI
    uint8_t br_pucch_rep; ///< a PUCCH repetition of a bandwidth-reduced UE is due
    UlDataTransfer *pusch; ///< UL HARQ process whose PUSCH is expected, or null
} UeUciItem;

/// Per-serving-cell dedicated resources (in UeServCell).
typedef struct UeScRes {
    int32_t cqi_period;     ///< 0: no periodic CQI
    int32_t cqi_index_base; ///< first cqi-pmi-ConfigIndex of the period
    int32_t cqi_res;        ///< CQI resource index in the cell's pool, -1 none
    int32_t cqi_offset;     ///< cqi_res mod cqi_period
    int32_t n2_pucch;       ///< PUCCH format 2 resource index
    int32_t srs_slot;       ///< SRS slot in the cell's SRS map, -1 none
    int32_t srs_offset;     ///< SRS subframe offset (srs-ConfigIndex - the cell's base)
    int32_t srs_freq_pos;   ///< freqDomainPosition
    int32_t srs_comb;       ///< transmissionComb
    int32_t srs_cyclic_shift;
    int32_t ap_cqi_mode;    ///< cqi-ReportModeAperiodic, -1 none
    uint8_t alt_tbs[3];     ///< alternative TBS index options (0 unset; the first: 1 a26, else a33)
    /* CQI state (ue_sc_init_cqi()) besides the serving cell's wb_cqi (first
       codeword), pmi, ri and cqi_table, and its dl_bits_per_re. */
    int32_t wb_cqi_cw1;            ///< wideband CQI of the second codeword
    float sb_cqi[UE_SB_CQI_MAX];   ///< NaN unknown
    float cqi_se;                  ///< spectral efficiency of the wideband CQI, bits per RE
    int32_t cqi_count[2];          ///< further CQI counters
    UeUciItem uci[UCI_PATTERN_LEN]; ///< UCI occasion pattern, by TTI mod 80
} UeScRes;

/// Per-UE dedicated resources, feedback format, SPS and TTI bundling (in
/// LteUeCtx). The SPS states are LteUeCtx::sched.dl_sps_state and
/// LteUeCtx::ul_sps_state, the skipUplinkTxSPS state LteUeCtx::skip_ul_sps,
/// the UL SNR the primary cell's ul_snr.
typedef struct UeRes {
    /* SR */
    int32_t sr_period;      ///< ms, 0: no SR
    int32_t sr_index_base;  ///< first sr-ConfigIndex of the period
    int32_t sr_res;         ///< SR resource index in the cell's pool, -1 none
    int32_t sr_offset;      ///< sr_res mod sr_period
    int32_t n1_pucch_sr;    ///< PUCCH format 1 resource index of the SR
    /* Measurement gap and DRX offsets */
    int32_t gap_offset;     ///< MEAS_GAP_NONE: no gap
    int32_t gap_period;     ///< 40 or 80
    int32_t pending_gap;    ///< pending gap change: 0 none, 1 setup, 2 release
    int32_t pending_gap_offset;
    int32_t drx_start_offset;
    int32_t drx_cycle;      ///< ms, 0 without DRX
    int32_t br_nb;          ///< BR narrowband, -1 none
    uint8_t allocated;      ///< the resources are allocated
    uint8_t short_drx;      ///< the UE uses the short DRX cycle
    uint8_t ext_level;      ///< required extension level of the message being built
    uint8_t as_release;     ///< access-stratum release index: 0 Rel-8 .. 5 Rel-13
    /* HARQ-ACK feedback format */
    uint8_t ack_nack_fmt;   ///< ACK_NACK_FMT_*
    uint8_t r13_pucch;      ///< pucch-ConfigDedicated-r13 in use
    uint8_t dai_codebook;   ///< DAI codebook size determination
    uint8_t tdd_fdd;        ///< TDD primary cell with an FDD secondary cell
    uint8_t an_cqi_f3_cap;  ///< the UE supports simultaneous ACK/NACK and CQI on format 3
    uint8_t an_rep;         ///< ACK/NACK repetition on (mirrored in an_rep_factor, an_rep_res)
    int32_t an_rep_idx;     ///< repetition resource index in the cell's pool
    int32_t n3_pucch[UE_N3_PUCCH_COUNT]; ///< format 3 indices, -1 unset
    int32_t n_cs_lists;     ///< channel-selection lists in use
    int32_t cs_list[UE_CS_LIST_MAX][4];
    /* SPS */
    uint8_t sps_cap;        ///< the UE supports SPS
    uint8_t sps_short_cap[2]; ///< short UL intervals supported: FDD, TDD
    uint8_t skip_ul_tx_cap; ///< the UE supports skipUplinkTxSPS (state in skip_ul_sps)
    int32_t sps_dl_slot;    ///< -1 none
    int32_t sps_ul_slot;    ///< -1 none
    /* TTI bundling (on: LteUeCtx::ttib) */
    uint8_t ttib_e_harq;    ///< enhanced HARQ pattern
    uint8_t e_harq_cap;     ///< the UE supports the enhanced pattern
} UeRes;

enum {
    /// BR narrowbands a cell keeps counts for.
    LTE_CELL_BR_NB_MAX = 16,
};

/// Per-cell state of the dedicated-resource allocation (in LteCell; the
/// SR, CQI and SRS pools themselves are sized by the cell set-up).
typedef struct LteCellRes {
    int32_t gap_next_offset; ///< next automatic measurement-gap offset
    int32_t drx_next_offset; ///< round-robin DRX start offset
    int32_t ue_res_count;    ///< UEs with resources allocated
    /* BR narrowbands */
    int32_t br_nb_count;
    int32_t br_nb_ue_count[LTE_CELL_BR_NB_MAX];
    uint32_t br_nb_excluded;  ///< used by PRACH, SIB1-BR hopping, common search space
    uint32_t br_nb_unusable;  ///< never chosen
    int32_t br_nb_ue_max;     ///< UEs per narrowband
    int32_t br_forced_nb;     ///< -1 automatic
    /* SPS slot tables (one byte per offset of the interval; 1 = used) */
    uint8_t *sps_dl_table; ///< owned, sps.dl.sched_interval entries
    uint8_t *sps_ul_table; ///< owned, sps.ul.sched_interval entries
    uint8_t dl_sps_in_use;
    int32_t sps_n1_pucch_an[4]; ///< n1PUCCH-AN-PersistentList
    uint8_t ttib_e_harq_allowed; ///< enhanced TTI-bundling HARQ pattern allowed
} LteCellRes;

/// Frees what the allocation keeps in the cell (the SPS slot tables).
void lte_cell_res_end(LteCell *cell);

/* ---- Occupancy tables ---- */

/// Marks @p count entries of a pattern of @p period from @p offset in each
/// gcd(period, n)-block of @p table (n entries), stepping over subframes
/// invalid in @p valid (or null: all valid), with @p value.
void periodic_table_mark(uint8_t *table, int offset, int period, int n, int count,
                         const LteSfPattern *valid, int value);
/// periodic_table_mark() with value 1.
void periodic_table_mark_used(uint8_t *table, int offset, int period, int n, int count,
                              const LteSfPattern *valid);
/// Searches a pool of resources x @p pool_period entries for a resource at
/// an offset of @p period that @p forbidden (period entries, 0 = allowed)
/// allows and the pool has free for @p count (valid) subframes, and whose
/// occasions a half-duplex @p ue may transmit in (a bandwidth-reduced UE
/// takes the first free offset when none passes that test); marks it.
/// @return the resource index k x period + offset, or -1 when full
int hdfdd_alloc_offset(LteUeCtx *ue, uint8_t *pool, int n_res, int pool_period, int period,
                       const uint8_t *forbidden, int count, const LteSfPattern *valid);
/// Half-duplex FDD switching (the map functions are in br_sched.cpp). A UE
/// that is not bandwidth-reduced follows d = TTI mod 8 (one pattern for
/// every UE): type A transmits in d 0..3 and receives in d 4..7; type B
/// transmits in d 0..2 and receives in d 4..6 (3 and 7 are guard
/// subframes). A bandwidth-reduced UE (type B) follows its half-duplex map:
/// uplink in free, uplink and after-uplink guard entries, downlink in free,
/// downlink and around-downlink guard entries. A full-duplex UE may always
/// do both.
bool hdfdd_ul_allowed(const LteUeCtx *ue, int tti);
bool hdfdd_dl_allowed(const LteUeCtx *ue, int tti);
/// hdfdd_ul_allowed() as the periodic resource search applies it: a
/// half-duplex bandwidth-reduced UE in a cell with a 40-subframe BL/CE DL
/// pattern transmits only where neither the TTI nor its neighbours are
/// valid DL subframes of that pattern.
bool hdfdd_ul_allowed_br(const LteUeCtx *ue, int tti);
/// 1 when occasion @p a of period @p p can fall into [c, c + e) of period
/// @p q, or when neither period divides the other; 0 otherwise.
int sr_offset_compatible(int a, int p, int c, int q, int e);
/// First sr-ConfigIndex of an SR period (TS 36.213 Table 10.1.5-1); another
/// period ends the process ("unsupported sr_period=%d").
int sr_period_to_index_base(int sr_period);

/* ---- UCI occasion pattern ---- */

/// Links @p it into or out of its cell list according to its flags.
void uci_item_relink(UeUciItem *it, int index);
/// Sets the flag of @p kind to @p value at the occasions of (@p offset,
/// @p period) of the serving cell's pattern, keeping the cell's lists.
void ue_sc_set_uci_occasions(UeServCell *sc, int offset, int period, int kind, int value);
/// The same at the offset and the following @p count - 1 valid BR uplink
/// subframes (@p valid: 40-subframe pattern, or null for all).
void ue_sc_set_uci_occasions_n(UeServCell *sc, int offset, int period, int kind, int value,
                               int count, const LteSfPattern *valid);

/* ---- Allocation and release ---- */

/// Initial (empty) resources of a new UE: no SR, CQI, SRS, gap or SPS slot.
void ue_res_init(LteUeCtx *ue);
/// Initial (empty) resources of a new serving cell.
void ue_sc_res_init(UeServCell *sc);

/// Allocates SR, measurement gap, SRS, DRX offset and CQI of the UE.
/// @return 0, or -1 with nothing kept
int ue_allocate_resources(LteUeCtx *ue);
/// Releases SR, then each serving cell's CQI and SRS, then the narrowband.
void ue_free_resources(LteUeCtx *ue);
/// Releases a serving cell's CQI and SRS.
void ue_sc_free_resources(LteUeCtx *ue, UeServCell *sc);
/// @return 0 (also without periodic CQI), or -1 ("not enough CQI resource")
int ue_sc_alloc_cqi(LteUeCtx *ue, UeServCell *sc);
/// @return 0 (also without SRS), or -1 ("not enough SRS resource")
int ue_sc_alloc_srs(LteUeCtx *ue, UeServCell *sc);
/// Marks in @p table (@p n entries, offsets of the UE's CQI period) the
/// offsets where a CQI may not go: gaps, outside the DRX window, carrier sense.
void ue_cqi_forbidden_mark(const LteCell *cell, const LteUeCtx *ue, uint8_t *table, int n);
/// Narrowband of a new BR UE; its UE count grows by one.
int br_ue_nb_select(LteCell *cell);
/// The dedicated CE configuration of a BR UE from its CE level @p ce: the
/// UE-specific MPDCCH search space (when the level has one: PRB set,
/// transmission type, maximum repetitions, start subframe) and the PUCCH
/// repetitions of formats 1 and 2. Without a level everything is cleared.
void br_ue_set_dedicated(LteUeCtx *ue, const LteBrCeLevel *ce);
/// The initial CQI state of a serving cell.
void ue_sc_init_cqi(UeServCell *sc);
/// Spectral efficiency (bits per RE) of @p cqi in CQI table @p table (0
/// 64QAM, 1 256QAM, 2 1024QAM; another value reads table 0).
float cqi_to_spectral_efficiency(int table, int cqi);
/// The 16 efficiencies of CQI table @p table, as cqi_to_spectral_efficiency
/// gives them.
const float *cqi_spectral_efficiency_row(int table);

/* ---- RRC builders ---- */

/// Writes the alternative TBS index options of the primary serving cell in
/// the pdsch-ConfigDedicated extensions (with @p full_config also the empty
/// extensions the UE's release can read).
void ue_fill_alt_tbs_index_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc,
                                  int full_config);
/// What meas_config_find_meas_id() gives.
typedef struct MeasIdPair {
    int32_t meas_object_id;   ///< extended when present
    int32_t report_config_id;
} MeasIdPair;
/// Looks up measObjectId @p id (1..32 base list, 33..64 extension list).
/// @param obj [out] the object's choice record (E-UTRA, UTRA, ... NR), or null
/// @param type [out] the measObject choice index
/// @param carrier [out] the carrier (extended ARFCN when present), -1 for
///        types other than E-UTRA and NR
/// @return 1 found, 0 not
int meas_config_find_meas_object(const LteRrc_MeasConfig *m, int id, const void **obj, int *type,
                                 int *carrier);
/// Looks up measId @p id (1..32 base list, 33..64 extension list).
/// @return 1 found, 0 not
int meas_config_find_meas_id(const LteRrc_MeasConfig *m, int id, MeasIdPair *out);

/// Fills a CQI-ReportConfig of the primary serving cell.
void ue_fill_cqi_report_config(LteUeCtx *ue, LteRrc_CQI_ReportConfig *c, int simultaneous_an_cqi,
                               int ri);
/// Fills DRX-Config (and its Release-13 and eDRX extensions) of MAC-MainConfig.
void ue_fill_drx_config(LteUeCtx *ue, LteRrc_MAC_MainConfig *m);
/// Fills phr-Config and the PHR format of @p type (0 normal, 1 extended,
/// 2 extended2, 3 dual connectivity); @p cur_type is withdrawn when different.
void ue_fill_phr_config(LteUeCtx *ue, LteRrc_MAC_MainConfig *m, int type, int cur_type);
/// Fills measGapConfig from the pending or current gap.
void ue_fill_meas_gap_config(LteUeCtx *ue, LteRrc_MeasConfig *m);

/* ---- HARQ-ACK feedback format, SPS, TTI bundling ---- */

/// The caller's record of a reconfiguration being built.
typedef struct PucchReconfRecord {
    uint8_t pucch_reconf[2]; ///< feedback reconfiguration flags
    uint8_t an_cqi_f3[2];    ///< simultaneous ACK/NACK and CQI on format 3 signalled
} PucchReconfRecord;

/// SPS options of enb_set_sps_config(): SPS_OPT_* bits.
typedef struct SpsOptions {
    int32_t sps_setup;
    int32_t sps_release;
} SpsOptions;

/// Four format 3 indices of the UE from the cell's pool.
/// @return 0, or -1 when the cell has no format 3 pool
int ue_alloc_pucch3_resources(LteUeCtx *ue);
/// @p n_lists (1 or 2) channel-selection lists from the cell's pool.
/// @return 0, or -1 when the cell has no channel-selection pool
int ue_alloc_n1_an_cs_lists(LteUeCtx *ue, int n_lists);
/// Release-8/9 UEs: TDD multiplexing switch, then ACK/NACK repetition.
void pucch3_res_alloc(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                      PucchReconfRecord *rec);
/// Release-10+ UEs: chooses and writes the feedback format for the UE's
/// serving cells, then ACK/NACK repetition.
/// @return 0, or -1 when the TDD carrier-aggregation limits refuse the
///         serving-cell count (nothing written)
int pucch_ack_nack_reconf_r10_r13(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                                  PucchReconfRecord *rec);
/// Writes or releases ackNackRepetition when the wanted state changed.
void ue_fill_ack_nack_repetition(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr);
/// Writes sps-Config; @p opt comes back with what was done.
void enb_set_sps_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, SpsOptions *opt);
/// SPS state setters (SPS_STATE_*): the scheduling element gets the
/// interval and, while active, the offset; state 0 frees the slot.
void ue_set_sps_dl_state(LteUeCtx *ue, int state);
void ue_set_sps_ul_state(LteUeCtx *ue, int state);
/// Everything a freed UE gives back: its resources and SPS slots.
void ue_res_end(LteUeCtx *ue);
/// TTI bundling on: the UL HARQ processes of the primary cell are re-created.
void ue_set_tti_bundling(LteUeCtx *ue);
/// HARQ-ACK collection size test: with two or more serving cells, 1 when
/// the sum over the cells of @p counts[i] (the caller's count of serving cell
/// i, doubled for transmission modes 3, 4, 8, 9 and 10) exceeds 20, or 21
/// for a UE with a TDD primary cell and an FDD secondary cell; else 0.
int ue_harq_ack_size_exceeded(const LteUeCtx *ue, const int *counts);
/// In-place random permutation of @p a (n entries): for c from n down to 2
/// the entry c - 1 is swapped with the entry (next 32-bit value) mod c.
void shuffle_ints(int *a, int n, RndState *rnd);

#ifdef __cplusplus
}
#endif
