/// CSI configuration of an NR UE: its list of CSI reports (identifiers, CQI
/// tables) and aperiodic CSI trigger states made from the cell's report
/// configurations, and the CSI-MeasConfig of a serving cell's
/// ServingCellConfig built from the cell's CSI resources and the UE's
/// reports. Periodic reports get their PUCCH resource elsewhere (the UE's
/// periodic resources); these builders only read it. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_csi.h"
#include "enb/nr_rrc/nr_ue.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A new CSI report of report configuration @p crc of @p sc's cell,
/// appended to @p owner's csi_reports with the lowest free id (more than
/// NR_UE_CSI_REPORT_MAX reports is fatal) and its CQI table.
/// @return the report (out of memory is fatal)
NrUeCsiReport *nr_ue_add_csi_report_config(NrUeCtx *ue, NrUeServCell *owner, NrUeServCell *sc,
                                           const NrCsiReport *crc);

/// Whether @p ue may use report configuration @p crc: a periodic report
/// only when the UL BWP that carries it admits the UE (normal or RedCap);
/// aperiodic reports always.
int nr_ue_can_report_csi(const NrUeCtx *ue, const NrCsiReport *crc);

/// The PCell's CSI at UE creation: one aperiodic trigger state per
/// aperiodic report configuration of the cell, and one report per
/// configuration the UE may use, in configuration order.
void nr_ue_init_pcell_csi(NrUeCtx *ue, NrUeServCell *pcell);

/// Frees the reports of @p sc's list and its trigger states (their timers
/// stopped). Part of the serving cell's release.
void nr_ue_free_csi(NrUeServCell *sc);

/// Takes the SCell @p sc out of the PCell's CSI state: its reports leave
/// the aperiodic trigger states (a trigger state left without report is
/// fatal) and the PCell's list, their ids become free. Part of the SCell's
/// release.
void nr_ue_csi_detach_scell(NrUeServCell *pcell, NrUeServCell *sc);

/// Sets csi-MeasConfig of @p out for serving cell @p sc when its cell has
/// NZP-CSI-RS resources, sets or CSI resource configurations: the cell's
/// resources, sets and the resource configurations of the BWPs the UE may
/// use, and on the PCell the UE's report configurations with the aperiodic
/// trigger states.
void enb_build_nr_csi_meas_config(NrUeServCell *sc, NrRrc_ServingCellConfig *out);

/// Fills csi-ReportConfigToAddModList of the PCell's CSI-MeasConfig in
/// @p out (csi-MeasConfig must be setup) with the UE's reports whose serving
/// cell's table_pos is at least @p first_pos and which are aperiodic (not
/// with @p periodic_only) or periodic with their PUCCH resource placed.
/// Without @p periodic_only the aperiodic trigger state list is rebuilt.
/// @return the number of reports written
int enb_build_nr_csi_pcell_report_configs(NrUeCtx *ue, NrRrc_ServingCellConfig *out,
                                          int periodic_only, int first_pos);

/// Fills @p out (zeroed) with the CSI-ReportConfig of report @p r.
void enb_build_nr_csi_report_config(NrUeCtx *ue, const NrUeCsiReport *r,
                                    NrRrc_CSI_ReportConfig *out);

/// Sets aperiodicTriggerStateList of @p mc from the UE's trigger states:
/// one state per trigger, each with its reports' reportConfigIds.
void nr_build_ap_csi_trigger_states(NrUeCtx *ue, NrRrc_CSI_MeasConfig *mc);

#ifdef __cplusplus
}
#endif
