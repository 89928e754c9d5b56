/// Uplink reception preparation (the work list of an uplink TTI for the
/// demodulator: PUSCH, PUCCH, SRS and measurements) and the PUCCH results
/// with the HARQ-ACK feedback they carry.
///
/// The UCI work items walked here are the serving cells' UCI occasion
/// patterns (UeUciItem, ue_res.h); the DL HARQ processes awaiting feedback
/// are the serving cells' HARQ-ACK slots (DlAckSlot, dl_data.h).
///
/// Threading: main thread only.
#pragma once

#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "libltephy/lte_srs_config.h"
#include "libltephy/lte_subframe.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeServCell UeServCell;

enum {
    /// Largest format-3 payload: HARQ-ACK, SR and CSI bits.
    PUCCH3_MAX_BITS = 22,
    /// Work lists whose PUCCH state records a cell keeps (uplink TTI mod 5).
    UL_PREP_SLOTS = 5,
    /// Largest HARQ-ACK payload on the PUSCH (TS 36.212 5.2.2.6).
    PUSCH_ACK_MAX_BITS = 20,
};

/// HARQ-ACK value of one transport block.
enum {
    HARQ_NACK = 0,
    HARQ_ACK = 1,
    HARQ_DTX = 2,
};

/// LteUlPucchEntry::kind as prepared and as found.
enum {
    PUCCH_KIND_F1 = 0,    ///< format 1/1a/1b on the SR and HARQ-ACK resources
    PUCCH_KIND_F2 = 1,    ///< format 2/2a/2b
    PUCCH_KIND_F2_SR = 2, ///< format 2, or a positive SR on the SR resource replacing it
    PUCCH_KIND_F3 = 3,    ///< format 3
};

/// What the PUCCH result handler must know about one prepared PUCCH entry
/// (the entry's state record, parallel to LteUlSubframeData::pucch).
typedef struct PucchState {
    LteUeCtx *ue;             ///< the UE, valid while its identifier still names it
    int32_t ue_id;            ///< its base-station identifier
    UeServCell *sc;           ///< the serving cell whose PUCCH it is (the primary cell)
    int32_t tti;              ///< the uplink TTI
    uint8_t ack;              ///< HARQ-ACK expected
    uint8_t sr;               ///< an SR is expected (the SR resource is the last format-1 one)
    uint8_t csi;              ///< a CSI report is expected
    uint8_t n_ack_bits;       ///< HARQ-ACK bits (formats 1a/1b, 2a/2b, 3)
    uint8_t m;                ///< DL subframes of the window (TDD M), else 1
    uint8_t n_ri_bits;        ///< RI bits of the CSI report
    uint8_t n_cqi_bits;       ///< CQI/PMI bits of the CSI report
    uint8_t subband;          ///< sub-band CQI report
    uint8_t spatial_bundling; ///< format 3: one bit per block
    uint8_t n_cells;          ///< serving cells with blocks in the slot
    int8_t csi_cell;          ///< serving-cell index the report is about, -1 none
    int8_t res_cell[LTE_PUCCH_MAX_RES1]; ///< format-1 resource: serving cell, -1 the SR resource
    int8_t res_pos[LTE_PUCCH_MAX_RES1];  ///< format-1 resource: window position or codeword
    uint32_t pucch_gen;       ///< the UE's PUCCH configuration generation at preparation
} PucchState;

/// The UE of one prepared SRS entry (parallel to LteUlSubframeData::srs),
/// so that its result finds the serving cell whose UL SNR it updates.
typedef struct SrsState {
    LteUeCtx *ue;     ///< the UE, valid while its identifier still names it
    int32_t ue_id;    ///< its base-station identifier
    UeServCell *sc;   ///< the serving cell that sounds
} SrsState;

/// Per-UE state of the uplink preparation and of the PUCCH results
/// (LteUeCtx::ulp).
typedef struct UeUlPrep {
    uint32_t pucch_gen;     ///< PUCCH configuration generation (grows at each reconfiguration)
    uint8_t mux_as_bundling; ///< a multiplexing UE with M > 1 takes the bundling path
    uint8_t ce_resend;      ///< a dropped block carried MAC control elements: send them again
    float pucch_snr;        ///< last PUCCH SNR, dB
    float pucch_epre;       ///< last PUCCH EPRE, dB (with the cell's receive offset)
    int32_t dl_consec_fail; ///< consecutive dropped DL blocks on the primary cell
    float dl_eff_smooth;    ///< smoothed DL efficiency of the primary cell, bits per RE
} UeUlPrep;

/// Per-cell part (LteCell::ulp): the PUCCH state records of the work lists
/// being received, and the HARQ-ACK counters.
typedef struct LteCellUlPrep {
    PucchState *pucch_st[UL_PREP_SLOTS]; ///< parallel to the list's PUCCH entries (owned)
    int32_t n_pucch_st[UL_PREP_SLOTS];
    int64_t dl_ack, dl_nack, dl_drop;    ///< DL transport blocks by HARQ-ACK outcome
    int32_t st_tti[UL_PREP_SLOTS];       ///< uplink TTI of each slot's records
    int64_t pucch_lost_ue;               ///< PUCCH results whose UE was gone
    SrsState *srs_st[UL_PREP_SLOTS];     ///< parallel to the list's SRS entries (owned)
    int32_t n_srs_st[UL_PREP_SLOTS];
    int32_t pucch_st_cap[UL_PREP_SLOTS]; ///< records of each pucch_st array (kept between uses)
    int32_t srs_st_cap[UL_PREP_SLOTS];   ///< records of each srs_st array (kept between uses)
    LteSrsConfig srs;                    ///< the cell's SRS configuration (srs_ready)
    uint8_t srs_ready;
} LteCellUlPrep;

/// Per-serving-cell HARQ-ACK counters (UeServCell::ulp).
typedef struct UeScUlPrep {
    int64_t dl_ack, dl_nack, dl_drop;
    int64_t dl_bytes_acked;
    float dl_eff_smooth; ///< smoothed DL efficiency, bits per RE, 0 before the first report
} UeScUlPrep;

/* ---- Uplink reception preparation ---- */

/// Fills @p sd, the work list of uplink TTI @p ul_tti of @p cell, from the
/// cell's UCI work items of that TTI; the PUCCH state records go to the
/// cell's slot of @p ul_tti.
void rx_pucch_pusch_prepare(LteCell *cell, int ul_tti, LteUlSubframeData *sd);
/// Hands every PUCCH result of @p sd (uplink TTI @p ul_tti) to
/// ue_handle_pucch() and frees the state records. With @p received 0 the
/// entries count as not received (nothing detected).
void rx_pucch_results(LteCell *cell, int ul_tti, LteUlSubframeData *sd, int received);
/// Consumes the PUCCH state records of the cell's slot of @p ul_tti whose
/// results never came back (as not received) and empties the slot; its
/// arrays are kept for the slot's next TTI.
void rx_pucch_states_clear(LteCell *cell, int ul_tti);
/// Appends the SRS entry of serving cell @p sc at uplink TTI @p ul_tti to
/// @p sd (its position and bandwidth from the cell's SRS configuration and
/// the UE's dedicated one; in UpPTS, symbol @p sym of @p n_sym) with the
/// state record its result needs (@p st of @p st_cap records, grown by
/// doubling when full; its count is sd->n_srs). Nothing when the cell's
/// SRS is not set up.
void ue_add_srs_rx(LteCell *cell, LteUlSubframeData *sd, SrsState **st, int *st_cap,
                   UeServCell *sc, int ul_tti, int up_pts, int sym, int n_sym);
/// Frees the kept state arrays of every slot (the cell's end; their
/// records must have been consumed).
void rx_pucch_states_free(LteCell *cell);

/// Builds the PUSCH entry of UL HARQ process @p p of @p sc expected at
/// @p ul_tti into @p sd, with the UCI it carries (HARQ-ACK of the slot when
/// @p ack, the periodic CSI bits).
typedef void RxPuschPrepareFn(LteCell *cell, LteUlSubframeData *sd, UeServCell *sc,
                              UlDataTransfer *p, int ul_tti, int ack, int n_cqi_bits,
                              int n_ri_bits);
/// The PUSCH builder of the PUSCH result handling; null: no PUSCH entry is
/// made (the process's reception is then not prepared).
extern RxPuschPrepareFn *rx_pusch_prepare_fn;

/// TDD downlink association set K of uplink subframe @p sf (TS 36.213
/// Table 10.1.3.1-1) into @p k (may be null). @return M
int tdd_dl_association_set(int uldl_config, int sf, int k[9]);
/// The periodic CQI cycle of @p sc: its CQI period, times J K + 1 with
/// sub-band reporting (K = `subband_cqi_k` > 0, J bandwidth parts of TS 36.213
/// Table 7.2.2-2; not for bandwidth-reduced UEs). The wideband report comes
/// at the offset of each cycle, the sub-band reports at the other periods.
int ue_periodic_cqi_cycle(const LteUeCtx *ue, const UeServCell *sc);
/// Index m in the association set of UL subframe @p ul_sf of DL subframe
/// @p dl_sf, or -1.
int tdd_window_index(int uldl_config, int ul_sf, int dl_sf);
/// The periodic CSI report due at @p tti (RI first, then CQI), with the DRX
/// check when @p drx_check. @return 1 when a report is due
int ue_get_periodic_csi(LteUeCtx *ue, int tti, int drx_check, int *n_cqi_bits, int *n_ri_bits,
                        int *subband, int *csi_cell);
/// The DL process at position @p i (0..9) of @p sc's HARQ-ACK slot @p slot
/// when it waits for its HARQ-ACK there, else null (each process once).
DlDataTransfer *ue_ack_slot_proc(const LteUeCtx *ue, UeServCell *sc, int slot, int i);

/// Registers HARQ-ACK reception at @p ul_tti for a block sent on @p sc: the
/// primary cell's UCI work item of that TTI expects HARQ-ACK.
void ue_ack_rx_register(UeServCell *sc, int ul_tti);

/// Unlinks and clears every UCI work item of @p sc (the serving cell is
/// freed: no cell list may keep a link into it).
void ue_uci_items_clear(UeServCell *sc);

/// 1 when @p tti falls into one of the UE's measurement gaps
/// ((t + period - offset) mod period < 7).
int ue_in_meas_gap(const LteUeCtx *ue, int tti);

/* ---- PUCCH results and HARQ-ACK ---- */

/// Consumes the result of PUCCH entry @p e with its state @p st. A UE that
/// must be freed goes through ue_free_deferred().
void ue_handle_pucch(LteCell *cell, LteUlPucchEntry *e, PucchState *st);
/// Applies HARQ-ACK values @p v[0], @p v[1] (per block) to DL process @p p
/// of serving cell @p sc. @return -1 when the UE is to be freed, else 0
int ue_apply_harq_ack(UeServCell *sc, LteUeCtx *ue, DlDataTransfer *p, const uint8_t v[2]);
/// The same values to every pending process of HARQ-ACK slot @p slot of
/// every serving cell. @return -1 when the UE is to be freed, else 0
int ue_apply_harq_ack_all(LteUeCtx *ue, int slot, const uint8_t v[2]);
/// HARQ-ACK bits carried on a PUSCH of uplink TTI @p tti (@p n_ack result
/// bytes, LTE_UCI_DTX when lost; @p bundling the TDD bundling count 1..4,
/// else 0), applied to the blocks of the slot, which is then released.
/// @return -1 when the UE is to be freed, else 0
int ue_apply_pusch_harq_ack(LteUeCtx *ue, UeServCell *sc, const uint8_t *ack, int n_ack,
                            int bundling, int ul_dai, int tti);
/// HARQ-ACK bits the PUSCH of uplink TTI @p ul_tti carries for the blocks
/// of its slot: FDD and format-3 UEs one or two per block by its serving
/// cell's transmission mode (one per block past PUSCH_ACK_MAX_BITS); TDD
/// channel selection with more than one block 4; other TDD UEs bundling,
/// one bit per codeword, with @p bundling = ((blocks of the window - 1)
/// mod 4) + 1 (else 0). @return 0 when no block waits for its HARQ-ACK
int ue_pusch_ack_bits(LteUeCtx *ue, UeServCell *sc, int ul_tti, int *bundling);
/// TDD ACK counting over the pending blocks of slot @p slot (the counting
/// mapping of TS 36.213 Table 7.3-1). @return -1 to free the UE, else 0
int ue_apply_harq_ack_count(LteUeCtx *ue, int slot, int b0, int b1);
/// Empties HARQ-ACK slot @p slot of every serving cell of the UE.
void ue_ack_slot_release(LteUeCtx *ue, int slot);

/// 2 when a serving cell of the UE uses a two-codeword transmission mode
/// (3, 4, 8, 9, 10), else 1.
int ue_dl_two_codewords(const LteUeCtx *ue);
/// HARQ-ACK bits of slot @p slot: (1 with @p spatial_bundling, else
/// ue_dl_two_codewords()) x the pending blocks over all serving cells.
int ue_get_n_harq_ack_bits(const LteUeCtx *ue, int slot, int spatial_bundling);

/// PUCCH format 1a/1b resource in TDD (TS 36.213 10.1.3.1):
/// (M - m - 1) N_p + m N_(p+1) + n_CCE + @p n1_pucch_an, p the smallest of
/// 0..3 with n_CCE < N_(p+1). @p n_p holds N_0..N_4.
int tdd_get_n_pucch(const int n_p[5], int m_total, int n_cce, int m, int n1_pucch_an);
/// N_p = max(0, floor(N_RB (N_sc p - 4) / 36)) for p = 0..4 (TS 36.213 10.1.3).
void tdd_n_p_table(int n_p[5], int n_rb_dl);
/// Format-3 resource n_PUCCH^(3) of the UE's ACK/NACK resource indicator
/// @p an_index (1..4): its configured index (which must lie in the cell's
/// list) plus the cell's format-3 base.
int get_n3_pucch(const LteCell *cell, const LteUeCtx *ue, int an_index);

/// Channel selection, two serving cells, FDD and TDD with M = 1: the
/// format-1 resources in HARQ-ACK index order with their serving cell and
/// codeword. @return the resource count A (2..4)
int pucch_ack_cs_1_start(const LteCell *cell, LteUeCtx *ue, int slot, int n_res[4],
                         int8_t res_cell[4], int8_t res_cw[4]);

/// Channel-selection and multiplexing tables of TS 36.213 10.1, inverted:
/// the HARQ-ACK(j) values (HARQ_ACK or HARQ_NACK, NACK/DTX read as NACK)
/// for detected resource @p res and bits (@p b0, @p b1).
/// @return the number of values, or -1 when the mapping never sends that
///         combination (nothing is known: DTX)
enum {
    ACK_TABLE_FDD_CS = 0,  ///< 10.1.2.2.1, A = 2..4
    ACK_TABLE_TDD_CS = 1,  ///< 10.1.3.2.1, M = 1 (A = 2..4) and M = 2 (A = 4)
    ACK_TABLE_TDD_MUX = 2, ///< 10.1.3.1 single cell multiplexing, M = 2..4
    ACK_TABLE_TDD_CS34 = 3, ///< 10.1.3.2.1, M = 3 and 4: the per-cell codes
};
int harq_ack_table_inverse(int table, int a, int res, int b0, int b1, uint8_t out[4]);

/// Wideband CQI report (@p n_bits bits, one per byte, most significant
/// first) of serving cell @p sc, then the DL efficiency update.
void ue_set_wideband_cqi(LteUeCtx *ue, UeServCell *sc, const uint8_t *bits, int n_bits);
/// DL efficiency of @p sc from its CQI and RI, smoothed.
void ue_update_dl_efficiency(LteUeCtx *ue, UeServCell *sc);

#ifdef __cplusplus
}
#endif
