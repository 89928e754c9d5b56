/// Handover of LTE UEs: the RRC containers that cross between source and
/// target (HandoverPreparationInformation, HandoverCommand with its
/// RRCConnectionReconfiguration), the choice of the path towards a
/// neighbour, the intra-eNB handover between two cells of this base
/// station (also inside one cell, to refresh keys or switch TTI bundling
/// on), its completion and cancellation, and the relocation timers.
///
/// Threading: main thread only.
#pragma once

#include "common/asn1.h"
#include "common/timer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct LteCell LteCell;
typedef struct LteNcell LteNcell;
typedef struct CellCommon CellCommon;
typedef struct MonCtx MonCtx;
typedef struct ComRequest ComRequest;
typedef struct LteRrc_HandoverPreparationInformation LteRrc_HandoverPreparationInformation;

/// Handover role of a UE context (LteUeCtx::ho_state).
typedef enum HoState {
    HO_NONE = 0,
    HO_SOURCE_ONGOING = 1, ///< this context is the source
    HO_TARGET_WAITING = 2, ///< this context is the target and waits for the UE
} HoState;

/// Handover path (LteUeCtx::ho_type); the start functions also take
/// HO_TYPE_AUTO.
typedef enum HoType {
    HO_TYPE_INTRA = 0,
    HO_TYPE_S1 = 1,
    HO_TYPE_X2 = 2,
    HO_TYPE_NG = 3,
    HO_TYPE_XN = 4,
    HO_TYPE_AUTO = 5,
} HoType;

/// Source-side phase (LteUeCtx::ho_phase).
typedef enum HoPhase {
    HO_PHASE_NONE = 0,
    HO_PHASE_PREPARATION = 1, ///< waiting for the target's command (T_RELOC_PREP)
    HO_PHASE_EXECUTION = 2,   ///< the command went to the UE (T_RELOC_OVERALL)
} HoPhase;

/// Cancel reasons of enb_handover_cancel().
enum {
    HO_CANCEL_OTHER = 0,
    HO_CANCEL_RELOC_PREP = 1,
    HO_CANCEL_RELOC_OVERALL = 2,
};

/// Results of enb_start_handover().
enum {
    HO_START_OK = 0,
    HO_START_NOT_POSSIBLE = -1, ///< no handover possible for the UE
    HO_START_NO_NEIGHBOUR = -2, ///< the target is no usable neighbour
    HO_START_NO_PATH = -3,      ///< the requested kind has no path
};

/// The ue-ConfigRelease-r9 value of rel18 (values after it are releases this
/// base station does not know: full configuration).
enum { HO_UE_CONFIG_RELEASE_REL18 = 12 };

/// Relocation timer durations of the base station, ms.
typedef struct HandoverTimers {
    int32_t s1_t_reloc_prep;
    int32_t s1_t_reloc_overall;
    int32_t x2_t_reloc_prep;
    int32_t x2_t_reloc_overall;
    int32_t ng_t_reloc_prep;
    int32_t ng_t_reloc_overall;
    int32_t xn_t_reloc_prep;
    int32_t xn_t_reloc_overall;
    int32_t intra_t_reloc_overall;
    int32_t nr_intra_t_reloc_overall;
} HandoverTimers;

/// The relocation timer defaults (500 / 1500 / 15000 ms).
void handover_timers_default(HandoverTimers *t);

/* ---- RRC containers ---- */

/// Builds the UE's HandoverPreparationInformation (capability containers,
/// AS-Config, AS-Context, release level) into a new buffer.
/// @param[out] out the UPER encoding (tvk_malloc), owned by the caller
/// @param[in] target_cell_id the target's 28-bit cell identity (short MAC-I)
/// @return the length in bytes, or -1 when the UE's configuration cannot be
///         described (no SIB1/SIB2 in its cell, a bearer of another kind)
int set_as_config(LteUeCtx *ue, uint8_t **out, uint32_t target_cell_id);

/// The NR HandoverPreparationInformation of an LTE UE handed over to an NR
/// cell through the 5G core (TS 38.331 11.2.2): its capability containers of
/// the E-UTRA, NR and E-UTRA-NR kinds, with the NR RAT-Type values; no
/// source configuration (the source is another RAT).
/// @param[out] out the UPER-encoded value (asn1_free)
/// @return the length in bytes, or -1 when it cannot be built
int nr_ho_prep_info_for_eps(LteUeCtx *ue, uint8_t **out);

/// Reads a HandoverPreparationInformation into the target context: source
/// EARFCN and measurement configuration, capabilities, key (derived for
/// intra-eNB, S1 and NG handovers, as received for X2 and Xn), re-
/// establishment data, security algorithms, full-configuration mark. The
/// caller has set `ho_type` and `ho_inter_system`.
/// @param[out] out the decoded value (caller frees it through its type)
/// @param[in] key 32 bytes
/// @param[in] ncc its next-hop chaining count
/// @return 0; -1 when it cannot be decoded or lacks what is needed; -2
///         when no allowed security algorithm pair exists
int enb_decode_handover_preparation_information(LteUeCtx *ue, const uint8_t *data, int len,
                                                LteRrc_HandoverPreparationInformation **out,
                                                const uint8_t key[32], int ncc);

/// Builds the HandoverCommand of a target context: its bearers are created
/// from the source's, a reconfiguration transaction (reason 3) is taken and
/// the RRCConnectionReconfiguration with mobilityControlInfo is encoded into
/// handoverCommandMessage.
/// @param[out] out the UPER-encoded HandoverCommand (tvk_malloc)
/// @param[in] hpi the decoded HandoverPreparationInformation
/// @param[in] same_sfn source and target run the same SFN
/// @param[in] key_change keyChangeIndicator (5GC UEs)
/// @param[in] nas NAS container (5GC UEs), or null
/// @return the length, or -1 ("build_handover_command: invalid content")
int build_handover_command(LteUeCtx *ue, uint8_t **out,
                           const LteRrc_HandoverPreparationInformation *hpi, int same_sfn,
                           int key_change, const uint8_t *nas, int nas_len);

/// Sends a HandoverCommand's RRCConnectionReconfiguration to the source UE
/// and starts T_RELOC_OVERALL and the disconnection timer.
/// @return 0 when sent, -1 when dropped (the handover is then cancelled)
int enb_handover_command_to_ue(LteUeCtx *ue, const uint8_t *data, int len);

/// Sends an NR HandoverCommand to the UE in a MobilityFromEUTRACommand.
/// @return 0 when sent, -1 when dropped (the handover is then cancelled)
int enb_mobility_from_eutra_command_to_ue(LteUeCtx *ue, const uint8_t *data, int len);

/// Keeps @p data (copied) as the UE's pending handover command and arms the
/// pending-command timer for the current tick (replacing an older command).
/// @return 0, or -1 when out of memory
int ue_set_pending_ho_command(LteUeCtx *ue, const uint8_t *data, int len);

/// Pending-command timer callback: enb_handover_command_to_ue() with the
/// stored command, which is then freed.
void ue_pending_ho_command_cb(void *opaque, Timer *t);

/* ---- Path choice and the intra-eNB handover ---- */

/// The first E-UTRA neighbour of @p cell with @p pci whose DL EARFCN is
/// *@p dl_earfcn, or whose carrier is that EARFCN expressed in one of its
/// additional bands (*@p dl_earfcn then becomes the entry's own).
LteNcell *cell_find_ncell_eutra(CellCommon *cell, int pci, int *dl_earfcn);

/// Starts a handover of @p ue towards the neighbour (@p pci, @p dl_earfcn)
/// of its primary cell.
/// @param[in] type HoType (HO_TYPE_AUTO: choose the path)
/// @return HO_START_OK, or the result of the path started; -1 no handover
///         possible for the UE, -2 no usable neighbour, -3 no path
int enb_start_handover(LteUeCtx *ue, int type, int pci, int dl_earfcn);

/// Hands @p ue over to @p target (a cell of this base station, possibly its
/// own): a target context is created, the command built and kept as the
/// source's pending command.
/// @param[in] ttib 0: TTI bundling as the source has it, 1: switched on
/// @return 0, or -1 (counted as "handover_intra_enb_failure")
int intra_enb_handover(LteUeCtx *ue, LteCell *target, int ttib);

/// The UE arrived at the target context @p ue (HO_TARGET_WAITING).
/// @return 0, or -1 when the handover cannot complete
int enb_handover_complete(LteUeCtx *ue);

/// Cancels the source handover of @p ue (HO_SOURCE_ONGOING).
/// @param[in] reason HO_CANCEL_*
void enb_handover_cancel(LteUeCtx *ue, int reason);

/// Relocation timer callback (LteUeCtx::ho_timer).
void ho_timer_cb(void *opaque, Timer *t);

/// Stops both handover timers and frees the handover items of a UE context
/// being freed.
void ue_ho_free(LteUeCtx *ue);

/// Re-arms the UE's timing-advance transmit timer.
void ue_restart_ta_tx_timer(UECommon *ue);

/* ---- Operator commands ---- */

/// Console command "handover RAN_UE_ID pci [arfcn]".
int mon_cmd_handover(MonCtx *mon, int argc, char **argv);
/// Remote-API message "handover".
void com_msg_handover(ComRequest *req, int type);

/// 5G-core UE (LTE or NR), intra-node handover: the source's PDU sessions
/// and QoS flows copied to the target context @p n, each flow admitted in
/// the target cell (5QI configuration, DRB count, GBR) or marked failed.
/// @return 0 when a session keeps a flow, else -1
int intra_enb_handover_alloc_target_qos_flows(UECommon *n, UECommon *s);
/// After the handover command: the admitted sessions and flows are
/// established, the others released and freed.
void intra_enb_handover_settle_qos_flows(UECommon *n);
/// The UE arrived: each session of @p n takes the PDCP state of its flows'
/// DRBs and the DL tunnel of the session of @p o with its identity, which
/// is freed.
void intra_enb_handover_complete_pdu_sessions(UECommon *n, UECommon *o);

#ifdef __cplusplus
}
#endif
