/// Measurement configuration of NR UEs: the MeasConfig built from the
/// cell's measurement description and neighbours (or copied from the cell's
/// literal `meas_config`), the measurement gap written into it from the UE's
/// gap entries, the delta against what the UE already holds, and the
/// serving-cell measurement objects of the cell-group builders.
///
/// A UE keeps one stored configuration (`NrUeCtx::meas_config`); a
/// reconfiguration carries the next one in its transaction
/// (`UeRrcTransaction::pending`, type asn1_type_nr_rrc_MeasConfig) and the
/// completion makes it the stored one.
///
/// How a measurement report maps to its meaning: its `measId` is looked up
/// with nr_meas_config_find_meas_id() in the stored configuration, which
/// gives the `measObjectId` and the `reportConfigId`; the report
/// configuration identities of NrUeMeasConfig below tell the purpose of that
/// `reportConfigId` (0 = not configured), `mrdc_release_meas_id` is compared
/// with the `measId` itself. Objects are numbered NR first: 1 the PCell's
/// SSB carrier, then the cell's NCD-SSBs, SCell carriers, neighbour carriers
/// (in the cell's neighbour-list order), A6 and NR-DC candidates; E-UTRA
/// objects follow. nr_meas_config_find_ssb_object() finds an NR carrier's.
///
/// Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrNcell NrNcell;
typedef struct NrMeasTrigger NrMeasTrigger;
typedef struct NrInterRatTrigger NrInterRatTrigger;

enum {
    NR_MEAS_RC_MAX = 64,    ///< report configurations of one UE
    NR_MEAS_ID_MAX = 64,    ///< measurement identities of one UE
    NR_MEAS_CELLS_MAX = 32, ///< cells of one measurement object
    NR_MEAS_D1_MAX = 64,    ///< distance-triggered neighbours
    NR_MEAS_KIND_A1 = 0,    ///< kinds of enb_build_report_config_a1a2a4_nr()
    NR_MEAS_KIND_A2 = 1,
    NR_MEAS_KIND_A4 = 3,
    NR_MEAS_HAS_EXPLICIT = 1, ///< nr_cell_has_meas_config() mask bits
    NR_MEAS_HAS_DESC = 2,
    NR_GAP_STATE_NONE = 0,      ///< gap entry states
    NR_GAP_STATE_ALLOCATED = 1, ///< allocated, not to be configured
    NR_GAP_STATE_CONFIGURE = 2, ///< to be configured
    NR_GAP_EVENT_NONE = 0,      ///< NrUeCtx::gap_event_state
    NR_GAP_EVENT_A1 = 1,        ///< the A1 event is configured: gaps are on
    NR_GAP_EVENT_A2 = 2,        ///< the A2 event is configured: gaps are off
};

/// One distance-triggered handover event.
typedef struct NrMeasD1Entry {
    uint8_t report_config_id;
    const NrNcell *ncell;
} NrMeasD1Entry;

/// The measurement configuration of a UE and the report configuration
/// identity of each purpose (0 = none). Allocated with asn1_mallocz() so that
/// it is freed as a MeasConfig value (asn1_free_value() with
/// asn1_type_nr_rrc_MeasConfig): the MeasConfig is its first member.
typedef struct NrUeMeasConfig {
    NrRrc_MeasConfig mc;
    uint8_t gap_event_rc; ///< report configuration 1 is the gap-control event
    uint8_t nr_ho_intra_rc, nr_ho_inter_rc;
    uint8_t nr_redirect_intra_rc, nr_redirect_inter_rc;
    uint8_t eutra_redirect_rc, eutra_ho_rc;
    NrMeasD1Entry d1_list[NR_MEAS_D1_MAX];
    uint8_t d1_count;
    uint8_t scell_a2_rc, scell_a4_rc;
    uint8_t scell_gap; ///< gaps requested for SCell candidates
    uint8_t scell_a6_rc;
    uint8_t mrdc_release_meas_id; ///< a measId, not a report configuration
    uint8_t nr_dc_rc;
    uint8_t nr_periodic_rc, eutra_periodic_rc;
    uint8_t periodic_gap; ///< gaps requested for periodical neighbour reports
} NrUeMeasConfig;

/* ---- Records ---- */

/// An empty record. @return it, or null when out of memory
NrUeMeasConfig *nr_ue_meas_config_new(void);
/// Where the UE keeps its stored configuration.
NrUeMeasConfig **nr_ue_get_meas_config_ref(NrUeCtx *ue);
/// Frees the record @p *ref points at and clears the reference.
void nr_free_asn1_msg(NrUeMeasConfig **ref);
/// Bits of @p mask the cell has: NR_MEAS_HAS_EXPLICIT (`meas_config`),
/// NR_MEAS_HAS_DESC (`meas_config_desc`).
int nr_cell_has_meas_config(const NrCell *cell, int mask);
/// The record the UE will hold once its reconfigurations complete: that of
/// the latest pending reconfiguration, else the stored one, or null.
const NrUeMeasConfig *nr_ue_current_meas_record(const NrUeCtx *ue);
/// The configuration the UE will hold once its reconfigurations complete:
/// that of the latest pending reconfiguration, else the stored one, or null.
const NrRrc_MeasConfig *nr_ue_current_meas_config(const NrUeCtx *ue);
/// The `measId` entry of @p mc, or null.
const NrRrc_MeasIdToAddMod *nr_meas_config_find_meas_id(const NrUeMeasConfig *mc, int meas_id);
/// The report configuration @p rc_id of @p mc, or null.
const NrRrc_ReportConfigToAddMod *nr_meas_config_find_report_config(const NrUeMeasConfig *mc,
                                                                    int rc_id);
/// The NR measurement object of @p mc on SSB ARFCN @p ssb_arfcn.
/// @return its measObjectId, or 0
int nr_meas_config_find_ssb_object(const NrRrc_MeasConfig *mc, int ssb_arfcn);

/* ---- Builders ---- */

/// The full configuration of a UE into @p out: the cell's literal
/// `meas_config`, else the one derived from `meas_config_desc`, then the
/// measurement gap. Nothing for a UE whose configuration was given through
/// the remote API.
void nr_ue_build_meas_config(NrUeCtx *ue, NrUeMeasConfig *out);
/// Derives the objects, report configurations and identities of the UE from
/// the cell's description and neighbours. A UE that supports no band of its
/// PCell gets nothing (@p out untouched).
void enb_build_meas_config_nr(NrCell *cell, NrUeCtx *ue, NrUeMeasConfig *out);
/// A new configuration that replaces @p prev entirely: @p delta first
/// removes every identity of @p prev, then adds the new ones; @p *out_new is
/// the new record (owned by the caller), null when the cell has none.
/// @return 1 when @p delta is to be sent
int nr_ue_update_meas_config(NrUeCtx *ue, NrRrc_MeasConfig *delta, NrUeMeasConfig **out_new,
                             const NrUeMeasConfig *prev);
/// A1 (@p kind 0), A2 (1) or A4 (3) report configuration @p id; any other
/// kind is a fatal assertion.
void enb_build_report_config_a1a2a4_nr(NrRrc_ReportConfigToAddMod *rc, const NrMeasTrigger *t,
                                       int kind, int id);
/// A3, A4, A5 or A6 report configuration @p id of a mobility trigger; an
/// A1, A2 or D1 trigger is a fatal assertion.
void enb_add_sa_mobility_report_config_nr(NrRrc_ReportConfigToAddMod *rc, int id,
                                          const NrMeasTrigger *t);
/// B1 or B2 report configuration @p id; @p ue_sinr: the UE measures E-UTRA
/// SINR.
void enb_build_report_config_b1b2_nr(NrRrc_ReportConfigToAddMod *rc, int id,
                                     const NrInterRatTrigger *t, int ue_sinr);
/// The secondary node's current configuration of an EN-DC UE into @p out (a
/// copy of the stored one, else one built from the cell's description), with
/// its measurement gap.
void nr_ue_fill_meas_config(NrUeCtx *ue, NrRrc_MeasConfig *out);
/// Whether the UE measures NR carriers on our request: it reported
/// intraAndInterF-MeasAndReport or eventA-MeasAndReport.
int nr_ue_meas_enabled(const NrUeCtx *ue);

/* ---- Reconfiguration ---- */

typedef struct UeRrcTransaction UeRrcTransaction;

/// The measConfig of an RRCReconfiguration of @p reason into @p mc: full
/// for the first reconfiguration (1), a delta against what the UE holds
/// after re-establishment (2), rebuilt for the gap and positioning changes
/// (6, 7, 9) and SCell changes (10). The new record waits in @p t for the
/// completion; the SCells that @p cgc (may be null) adds are linked to
/// their objects.
/// @return 1 when @p mc is to be sent
int nr_reconf_build_meas_config(NrUeCtx *ue, UeRrcTransaction *t, int reason, NrRrc_MeasConfig *mc,
                                NrRrc_CellGroupConfig *cgc);
/// RRCReconfigurationComplete of @p t: its measurement configuration becomes
/// the UE's stored one; a released gap of reason 6 is cleared.
void nr_ue_meas_reconf_complete(NrUeCtx *ue, UeRrcTransaction *t);

/* ---- Delta (nr_meas_diff.cpp) ---- */

/// @p out = what turns the UE's current configuration (the latest pending
/// one, else the stored one) into @p mc: changed objects removed and added
/// again, measIds of a removed object or report configuration re-added,
/// identities gone removed; the gap of @p mc when it differs.
/// @return 1 when @p out has something to send
int nr_ue_meas_config_delta(NrUeCtx *ue, NrRrc_MeasConfig *out, const NrRrc_MeasConfig *mc);
/// For each SCell that @p cgc adds and the UE serves: servingCellMO = the
/// object of @p mc on that cell's SSB frequency, with the cell's BWP
/// inactivity timer.
void nr_cgc_link_scell_meas_objects(NrUeCtx *ue, NrRrc_CellGroupConfig *cgc,
                                    const NrRrc_MeasConfig *mc);

/* ---- Gaps (nr_meas_gap.cpp) ---- */

/// Writes `measGapConfig` of @p mc from the UE's gap entries (setup for an
/// entry to be configured, release for an allocated one), or leaves it
/// absent. A secondary-cell-group UE gets none.
void enb_set_meas_gap_nr(NrUeCtx *ue, NrRrc_MeasConfig *mc);
/// Requests state @p state (NR_GAP_STATE_*) for gap entry @p idx; repeated
/// on the UE's NR secondary-cell-group partner.
/// @return nonzero when a measurement still needing gaps kept entry 0
int nr_ue_update_meas_gap_state(NrUeCtx *ue, int idx, int state);

#ifdef __cplusplus
}
#endif
