/// Handover of NR UEs: the choice of the path towards a neighbour (intra-gNB,
/// Xn or NG), the intra-gNB handover between two cells of this gNB (also
/// inside one cell), the containers that cross between source and target
/// (HandoverPreparationInformation with its AS-Config, HandoverCommand with
/// its RRCReconfiguration), the delivery of the command at the source, the
/// completion when the UE arrives at the target, the cancel and the
/// relocation timers; the completion of random access of any NR UE; the
/// measurement reports of NR UEs.
///
/// The handover kinds and states are those of the LTE handover
/// (enb/lte_rrc/rrc_ho.h): HO_TYPE_INTRA, HO_TYPE_NG, HO_TYPE_XN,
/// HO_SOURCE_ONGOING on the source context, HO_TARGET_WAITING on the target.
///
/// Main thread only.
#pragma once

#include "common/asn1/nr_rrc.h"
#include "common/timer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrNcell NrNcell;
typedef struct UECommon UECommon;

/* ---- Path choice and the intra-gNB handover ---- */

/// The first NR neighbour of @p ue's PCell with @p pci on the SSB carrier
/// @p ssb_arfcn, or null.
NrNcell *nr_ue_find_ncell(NrUeCtx *ue, int pci, int ssb_arfcn);

/// Starts a handover of @p ue towards the NR neighbour (@p pci,
/// @p ssb_arfcn) of its PCell.
/// @param type HO_TYPE_INTRA, HO_TYPE_XN, HO_TYPE_NG, or HO_TYPE_AUTO (tried
///        in the order intra-gNB, Xn, NG)
/// @return 0; -1 no handover possible for the UE (one running, no active
///         bearer, band, admission); -2 no usable neighbour; -3 no path of
///         the allowed kinds
int nr_start_handover(NrUeCtx *ue, int type, int pci, int ssb_arfcn);

/// Hands @p s over to @p target (a cell of this gNB, possibly its own): the
/// target context is created waiting for the UE, the command is built and
/// sent to the UE from the source's deferred-message timer.
/// @return 0, or -1 (counted as "handover_intra_enb_failure"; nothing kept)
int intra_enb_handover_nr(NrUeCtx *s, NrCell *target);

/// The UE reached the waiting target context @p ue: an intra-gNB handover
/// takes the source's core-network association, sessions and tunnels and
/// frees the source; NG and Xn handovers tell the AMF.
/// @return 0, or -1 when the source is gone (the target carries on alone)
int enb_handover_complete_nr(NrUeCtx *ue);

/// Cancels the source handover of @p ue (HO_SOURCE_ONGOING): the intra-gNB
/// target is freed, or the peer or the AMF is told.
/// @param reason HO_CANCEL_*
void enb_handover_cancel_nr(NrUeCtx *ue, int reason);

/// Marks @p ue, created for an incoming NG or Xn handover, as waiting for
/// the UE with handover kind @p type.
/// @return the full-configuration flag (@p full_config asked, or the cell's
///         `ho_force_full_config`)
int nr_ue_set_ho_target(NrUeCtx *ue, int type, int full_config);

/// Clears the handover role of @p ue and its reference to the other side.
void nr_ue_clear_ho_state(NrUeCtx *ue);

/// The AMF releases @p ue: an NG or Xn handover it is the source of ends
/// there (counted as a source success once the command went to the UE),
/// without Handover Cancel.
void nr_ue_ho_source_released(NrUeCtx *ue);

/// Sets the source phase of @p ue (HO_PHASE_*) and arms its relocation
/// timer @p ms ahead.
void nr_ue_ho_start_reloc_timer(NrUeCtx *ue, int phase, int ms);

/// The entry of @p cell's PLMN information list that holds @p plmn, or -1.
int nr_cell_plmn_entry(const NrCell *cell, const uint8_t plmn[3]);

/// Relocation timer of an NR UE (NrUeCtx::reloc_timer).
void nr_ho_reloc_timer_cb(void *opaque, Timer *t);

/// A UE context being freed: a running source handover is cancelled, the
/// handover timers stopped, the stored command and source configuration
/// freed.
void nr_ue_ho_free(NrUeCtx *ue);

/* ---- Containers ---- */

/// The HandoverPreparationInformation of @p ue for a target cell of 36-bit
/// identity @p target_cell_id: the UE's capability containers, and the
/// source configuration (an RRCReconfiguration with the radio-bearer
/// configuration of its SRBs and DRBs and its full master cell group) with
/// the re-establishment information (short MAC-I of the target cell).
/// @param[out] out the UPER encoding (asn1_free), owned by the caller
/// @return its length, or -1 when the UE's configuration cannot be described
int set_as_config_nr(NrUeCtx *ue, uint8_t **out, uint64_t target_cell_id);

/// Reads a HandoverPreparationInformation into the target context @p ue
/// (whose `ho_type` and `ho_inter_system` are set): capabilities, the
/// source's measurement configuration, the key (K-gNB* derived for the
/// intra-gNB and NG kinds, as received for Xn), the re-establishment record
/// and the security algorithms of the target cell.
/// The outputs are decoded values owned by the caller (null when absent;
/// all null on failure).
/// @param key 32 bytes; @param ncc its next-hop chaining count
/// @return 0; -1 when it does not decode or lacks what is needed; -2 when
///         no allowed security algorithm pair exists
int enb_decode_handover_preparation_information_nr(NrUeCtx *ue, const uint8_t *data, int len,
                                                   NrRrc_RRCReconfiguration **src_reconf,
                                                   NrRrc_CellGroupConfig **src_mcg,
                                                   NrRrc_RadioBearerConfig **src_rb_sn,
                                                   NrRrc_CellGroupConfig **src_scg,
                                                   const uint8_t key[32], int ncc);
/// Frees what enb_decode_handover_preparation_information_nr() gave (each
/// may be null) and clears the pointers.
void nr_ho_free_source_config(NrRrc_RRCReconfiguration **src_reconf,
                              NrRrc_CellGroupConfig **src_mcg, NrRrc_RadioBearerConfig **src_rb_sn,
                              NrRrc_CellGroupConfig **src_scg);

/// Builds the HandoverCommand of the target context @p ue from the source's
/// configuration: its SRBs and the DRBs of the admitted QoS flows are
/// created (identities and logical channels of the source), a
/// reconfiguration transaction of reason RRC_RECONF_HANDOVER is taken and
/// the RRCReconfiguration (DRBs with reestablishPDCP, the target's cell
/// group as a delta on the source's, security and key update) is encoded
/// into handoverCommandMessage.
/// @param[out] out the UPER-encoded HandoverCommand (asn1_free)
/// @param key_change keySetChangeIndicator
/// @param nas NAS container (NG handover), or null
/// @return the length, or -1 ("build_handover_command_nr: invalid content")
int build_handover_command_nr(NrUeCtx *ue, uint8_t **out,
                              const NrRrc_RRCReconfiguration *src_reconf,
                              const NrRrc_CellGroupConfig *src_mcg,
                              const NrRrc_RadioBearerConfig *src_rb_sn,
                              const NrRrc_CellGroupConfig *src_scg, int key_change,
                              const uint8_t *nas, int nas_len);

/// Delivers an NR HandoverCommand to the source UE @p ue: its
/// RRCReconfiguration goes on SRB1, the bearers but SRB1 are re-established
/// and held, UL scheduling stops and the overall relocation timer starts.
/// @return 0 sent, -1 when the container does not decode (the handover is
///         then cancelled)
int nr_ho_command_to_ue(NrUeCtx *ue, const uint8_t *data, int len);
/// UPER encoding of @p value into @p o (ASN.1 allocator, for the
/// containers of the handover messages). @return false on failure
bool nr_uper_encode_into(ASN1OctetString *o, const ASN1Type *type, const void *value);
/// A handover command that cannot be delivered: logged and counted, and
/// the UE's source handover cancelled. @return -1
int nr_ho_command_refused(NrUeCtx *ue);
/// The source stops for the command it hands to the UE: its bearers (SRB1
/// carries the command), those of its NR secondary cell group, its uplink.
void nr_ho_command_stop_source(NrUeCtx *ue);
/// After the command went out: the inactivity timer restarted, the overall
/// relocation timer (@p overall_ms) and the source's stop timer started.
void nr_ho_command_sent(NrUeCtx *ue, int32_t overall_ms);

/// Keeps @p data (copied) as the UE's pending handover command and arms the
/// deferred-message timer for the current tick.
/// @return 0, or -1 when out of memory
int nr_ue_set_pending_ho_command(NrUeCtx *ue, const uint8_t *data, int len);

/* ---- Random access and measurement reports ---- */

/// @p ue completed random access on @p cell (contention resolved on its
/// C-RNTI, or the first uplink after a dedicated preamble).
/// @param reconfigure a reconfiguration waiting for the access may be sent
/// @return the result of the follow-up action (0 when nothing was sent)
int nr_ue_random_access_done(NrUeCtx *ue, NrCell *cell, int reconfigure);

/// A MeasurementReport of @p ue (UL-DCCH).
void enb_nr_handle_meas_report(NrUeCtx *ue, const NrRrc_MeasurementReport *m);

/// The MeasConfig whose measIds the reports of @p ue refer to: the one the
/// UE confirmed, else the cell's explicit `meas_config`, or null.
const NrRrc_MeasConfig *nr_meas_report_config_of(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
