/// Uplink reception results of LTE UEs: the PUSCH result handler
/// (ue_handle_pusch) with its PUSCH state record, the uplink SNR update and
/// efficiency, the aperiodic CSI of a PUSCH, and the uplink MAC PDU handler
/// (ue_handle_ul_mac_pdu) with the buffer status, power headroom,
/// empty-BSR grant and release-assistance handling.
///
/// Threading: main thread only (engine thread), inside the TTI's result walk
/// or timer callbacks of the same thread.
#pragma once

#include "common/timer.h"
#include "enb/lte_mac/ul_harq.h"
#include "libcutils/list.h"
#include "libltephy/lte_subframe.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeServCell UeServCell;
typedef struct LteUlSubframeData LteUlSubframeData;

enum {
    /// Logical-channel groups a UE reports at most (extended BSR: 8).
    UL_LCG_MAX = 8,
    /// Aperiodic CSI reports one PUSCH carries at most (one per serving
    /// cell index of an LTE UE).
    PUSCH_AP_CSI_MAX = 8,
    /// Rate-limit timer of withheld logical-channel groups, TTIs.
    UL_LCG_RATE_TIMER_TTI = 20,
    /// Request class "none" of a pending uplink amount.
    UL_REQ_PRIO_NONE = 254,
    /// Consecutive dropped PUSCH blocks of a primary cell that declare the
    /// uplink lost, when `ul_max_consecutive_retx` is not set.
    UL_MAX_CONSECUTIVE_RETX_DEFAULT = 30,
    /// Result bytes a PUSCH reception record holds itself (longer results
    /// take the heap): HARQ-ACK, RI and CQI bits, one byte each.
    PUSCH_ACK_BUF = 24,
    PUSCH_RI_BUF = 16,
    PUSCH_CQI_BUF = 128,
};

/// `ap_cqi_rm` values (aperiodic CSI reporting modes on PUSCH).
enum {
    AP_CQI_RM12 = 0,
    AP_CQI_RM20 = 1,
    AP_CQI_RM22 = 2,
    AP_CQI_RM30 = 3,
    AP_CQI_RM31 = 4,
};

/// One aperiodic CSI report requested by a grant: its serving cell and how
/// its bits are laid out.
typedef struct PuschApCsi {
    UeServCell *sc;    ///< reporting serving cell
    int32_t mode;      ///< AP_CQI_RM*
    uint8_t wideband;  ///< wideband-only form (mode 2-0)
    int32_t n_ri_bits; ///< RI width, 0 without RI
} PuschApCsi;

/// The PUSCH state record: one per expected PUSCH, made with the PUSCH
/// reception record when the PUSCH is prepared and linked into the serving
/// cell's pusch_state_list so that the result finds its UE. Freeing a serving
/// cell detaches its records (ue and sc become null): the result is then
/// passed over.
typedef struct PuschState {
    ListHead link;          ///< in UeServCell::pusch_state_list
    LteUeCtx *ue;           ///< the UE, null once detached
    UeServCell *sc;         ///< the serving cell of the PUSCH, null once detached
    UlDataTransfer *uldt;   ///< its HARQ process
    int32_t n_retx;         ///< the process's retransmission count the PUSCH was sent with
    int32_t rx_tti;         ///< TTI (0..10239) of the PUSCH
    UeServCell *csi_sc;     ///< serving cell of the periodic CSI carried, or null
    uint8_t csi_subband;    ///< that report is a sub-band report
    uint8_t ul_dai;         ///< TDD: UL DAI of the grant
    uint8_t n_symb;         ///< PUSCH symbols with DMRS (14, extended CP 12; 1 less shortened)
    uint32_t ap_csi_mask;   ///< bit (31 - serving-cell index): aperiodic CSI requested
    int32_t n_ap_csi;       ///< entries of ap_csi, in serving-cell order
    PuschApCsi ap_csi[PUSCH_AP_CSI_MAX];
} PuschState;

/// The MAC's PUSCH reception record: the physical layer's entry first (so
/// that the work list frees it as an entry), then the MAC's own fields.
typedef struct LtePuschRx {
    LteUlPuschEntry e; ///< what the demodulator reads and writes
    PuschState st;     ///< the PUSCH state record
    uint8_t *pdu;      ///< received transport block (e.tb_buf), owned
    int32_t n_rb;      ///< PRBs of both clusters
    int32_t rb_start;  ///< first PRB of the first cluster
    int32_t rb_start2; ///< second cluster: first PRB, -1 none
    int32_t n_rb2;     ///< second cluster: PRB count
    int32_t mcs;       ///< I_MCS of the first transmission
    int32_t i_tbs;     ///< I_TBS of that MCS
    uint8_t rep;       ///< repetition / bundling count of the entry
    uint8_t not_last;  ///< a repetition that is not the last one: not decoded
    // Storage the record keeps from one use to the next (a work list keeps
    // its records): no heap call per PUSCH in the steady state.
    uint8_t *pdu_store;                   ///< transport block buffer, pdu_cap bytes (owned)
    int32_t pdu_cap;                      ///< bytes of pdu_store
    RbRange ranges[2];                    ///< the PRB ranges of e.rb_alloc[0]
    uint8_t ack_buf[PUSCH_ACK_BUF];       ///< e.ack when the HARQ-ACK fits
    uint8_t ri_buf[PUSCH_RI_BUF];         ///< e.ri when the RI fits
    uint8_t cqi_buf[PUSCH_CQI_BUF];       ///< e.cqi, given to the demodulator
} LtePuschRx;

/// Per logical-channel group of a UE: request class, SPS, rate limit
/// (token bucket, integer part in the upper 32 bits of level) and the
/// reported and withheld amounts.
typedef struct UlLcgState {
    uint8_t prio;          ///< request class, lower is more urgent
    uint8_t sps;           ///< the group carries the SPS bearer
    uint8_t rate_limited;  ///< the bucket applies
    uint8_t withhold;      ///< report data of an empty bucket later
    TimerWheel *clock;     ///< time source of the bucket
    int64_t last_refill;   ///< TTIs
    int64_t level;         ///< bucket level, bytes << 32
    int64_t depth;         ///< bucket depth, same unit
    int64_t rate;          ///< refill per TTI, same unit
    int32_t max_interval;  ///< longest refill interval, TTIs
    int32_t cur;           ///< reported amount, bytes
    int32_t withheld;      ///< withheld amount, bytes
} UlLcgState;

/// What the uplink result handling calls in the HARQ-ACK and CSI handling
/// and the RRC side, where those are linked in by the base station (a null
/// entry is skipped). The PHICH booking, the process recount, the SPS
/// states and the DRX activity are called directly.
typedef struct UlRxOps {
    /// Applies HARQ-ACK bits received on a PUSCH of TTI @p tti.
    /// @return 0, or -1 when the UE is to be freed
    int (*apply_pusch_harq_ack)(LteUeCtx *ue, UeServCell *sc, const uint8_t *ack, int n_ack,
                                int bundling, int ul_dai, int tti);
    /// Interprets a periodic wideband CQI report of @p n bits.
    void (*set_wideband_cqi)(LteUeCtx *ue, UeServCell *sc, const uint8_t *bits, int n);
    /// Releases the connection for user inactivity.
    void (*inactivity_release)(LteUeCtx *ue);
    /// Restarts the RRC transactions of a UE that resumed with a C-RNTI
    /// element.
    void (*reset_after_reconnect)(LteUeCtx *ue);
    /// HARQ-ACK bits (and their bundling value) the PUSCH of the UE at
    /// @p ul_tti carries; 0 when none.
    int (*pusch_ack_bits)(LteUeCtx *ue, UeServCell *sc, int ul_tti, int *bundling);
} UlRxOps;

/// The calls of UlRxOps; set up by the base station's initialisation.
extern UlRxOps ul_rx_ops;

/* ---- PUSCH reception records ---- */

/// Builds the PUSCH reception record of UL HARQ process @p p of @p sc
/// expected at @p ul_tti into @p sd: allocation, DMRS, transport block and
/// soft buffer, the UCI it carries (HARQ-ACK when @p ack, the periodic CSI
/// of @p n_cqi_bits and @p n_ri_bits, or the aperiodic CSI the grant asked
/// for) and its PUSCH state record, linked into the serving cell's list.
/// A process that carries neither data nor CSI is cancelled (UL_DT_NONE).
/// @return the record, or null when nothing was added
LtePuschRx *rx_pusch_prepare(LteCell *cell, LteUlSubframeData *sd, UeServCell *sc,
                             UlDataTransfer *p, int ul_tti, int ack, int n_cqi_bits,
                             int n_ri_bits);

/// UCI-on-PUSCH registration of a grant on @p sc at @p tti and the next
/// @p n_sf - 1 uplink subframes: each serving cell's UCI record of the TTI
/// (TTI mod 80) gets the process @p p, and the serving cell whose PUSCH
/// carries the UE's UCI is chosen (the first one in index order with an
/// aperiodic CSI request, else the first one with a PUSCH). A null @p p
/// registers another uplink entry: only its mark is set.
void ue_resolve_scells_pusch_uci(UeServCell *sc, UlDataTransfer *p, int tti, int n_sf);

/* ---- PUSCH results ---- */

/// Consumes the physical layer's result of one PUSCH reception (see the
/// record above). Entries of UEs marked for the deferred free, or whose
/// state record was detached, are passed over.
void ue_handle_pusch(LteCell *cell, LtePuschRx *rx);
/// Step D of a cell for its PUSCH list: every entry to ue_handle_pusch().
/// The records stay in the list, their result buffers released, to be
/// reused by the list's next TTI (lte_ul_work_list_reset()).
void cell_pusch_results(LteCell *cell, LteUlSubframeData *sd);
/// Frees a PUSCH reception record with everything it holds (a list's
/// release; a record made by rx_pusch_prepare() or zero-filled on the heap).
void lte_pusch_rx_free(LtePuschRx *rx);
/// Unlinks and detaches the serving cell's pending PUSCH state records.
void ue_sc_pusch_states_detach(UeServCell *sc);

/// Uplink SNR update: from a PUSCH (@p srs 0) or an SRS (@p srs 1) SNR on
/// @p n_rb PRBs, the normalised SNR, the UL efficiency (smoothed into
/// UeServCell::ul_bits_per_re) and the GBR load of the primary cell.
void ue_ul_snr_update(UeServCell *sc, float snr, int n_rb, int srs);
/// UL efficiency, bits per resource element, of @p mcs (0..28) in MCS table
/// @p table (0 normal, 1 256QAM, 2 bandwidth-reduced).
float ul_mcs_efficiency(int table, int mcs);

/// The aperiodic CSI of one serving cell as cut from a PUSCH.
typedef struct PuschApCsiValues {
    int32_t ri;          ///< rank (value + 1; 1 without RI bits)
    int32_t cqi[2];      ///< wideband CQI of codeword 0 and 1 (-1 none)
    int32_t n_sb;        ///< sub-band differentials per codeword
    int8_t sb_diff[2][16]; ///< sub-band differentials (2 bits each)
    int32_t sb_pos;      ///< rm22: sub-band position label, -1 none
    int32_t pmi;         ///< PMI, -1 none
    int32_t pmi_bits;    ///< PMI width
} PuschApCsiValues;

/// Cuts one cell's aperiodic report from @p bits (0/1 bytes, most significant
/// first) at *@p pos, RI first (@p ri_bits may be null: rank 1).
/// @param n_ant DL antenna ports of the cell; @param n_sb, label_bits the
/// cell's sub-band count N and position label width L
/// @return 0, or -1 when the bits end first
int pusch_ap_csi_cut(const uint8_t *ri_bits, int n_ri_bits, const uint8_t *cqi_bits,
                     int n_cqi_bits, int *ri_pos, int *cqi_pos, int mode, int n_ant, int n_sb,
                     int label_bits, PuschApCsiValues *out);
/// CQI size callback of an aperiodic-CSI PUSCH: the sum of the reports' CQI
/// widths for the ranks decoded so far.
int pusch_get_ap_n_cqi_bits_cb(void *pusch_entry);

/* ---- Uplink MAC PDUs and control elements ---- */

/// Handles a correctly received uplink MAC PDU of a UE on serving cell
/// @p sc: observe hook, parse (SDUs to the bearers), BSR, PHR, coverage,
/// SPS accounting, release assistance.
/// @param time TTI counter of the PDU; @param n_rb PRBs of its PUSCH
/// @param sps the PDU came on an SPS process
/// @return 0, or the result of a release started here
int ue_handle_ul_mac_pdu(LteUeCtx *ue, UeServCell *sc, uint8_t *pdu, int len, int64_t time,
                         int n_rb, int sps);
/// Power headroom of one serving cell: index 0..63 reported on a PUSCH of
/// @p n_rb PRBs, with @p p_cmax in dBm or PHR_ABSENT.
/// @return P_CMAX minus the headroom, dB
float ue_set_phr(UeServCell *sc, int n_rb, int index, int p_cmax);
/// PRB count a normalised headroom @p g dB allows (before the cell's width).
int phr_prb_limit(float g);
/// Empty-BSR grant timer expiry: "empty BSR grant stop", no more grants on
/// empty reports until data arrives.
void empty_bsr_grant_stop(LteUeCtx *ue);
/// Releases withheld logical-channel groups whose bucket is no longer
/// negative into the UE's pending amount; re-arms the rate-limit timer
/// while any stays withheld.
void ue_ul_lcg_release_withheld(LteUeCtx *ue);
/// Sets a group's rate limit: @p rate bytes per TTI, @p depth bytes,
/// refill interval capped at @p max_interval TTIs; the bucket starts full.
void ue_ul_lcg_set_rate(LteUeCtx *ue, int lcg, TimerWheel *clock, int64_t rate, int64_t depth,
                        int max_interval, int withhold);

#ifdef __cplusplus
}
#endif
