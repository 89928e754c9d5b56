// MeasurementReport of NR UEs: offered to the remote-API listeners, matched
// through its measId to the measurement object and report configuration the
// UE was given, and acted on: an A3 or A5 event of NR neighbours starts a
// handover towards the first reported neighbour that is one.
#include "common/asn1/nr_rrc.h"
#include "common/log.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_meas_cfg.h"
#include "enb/nr_rrc/nr_fallback.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue.h"

namespace
{

// EventTriggerConfig eventId choices.
constexpr uint32_t kEventA3 = 2;
constexpr uint32_t kEventA5 = 4;
constexpr uint32_t kReportEventTriggered = 1; // ReportConfigNR reportType
constexpr uint32_t kReportConfigNr = 0;       // ReportConfigToAddMod reportConfig
constexpr uint32_t kMeasObjectNr = 0;         // MeasObjectToAddMod measObject
constexpr uint32_t kNeighListNr = 0;          // MeasResults measResultNeighCells

} // namespace

// The measurement configuration a report of @p ue refers to: the one the
// UE confirmed; before any, the cell's literal `meas_config`.
const NrRrc_MeasConfig *
nr_meas_report_config_of(NrUeCtx *ue)
{
    if (ue->meas_config)
        return &ue->meas_config->mc;
    return static_cast<const NrRrc_MeasConfig *>(ue->cell->meas.meas_config);
}

namespace
{

// The measObject and reportConfig of @p meas_id in @p mc; false when any
// of them is missing.
bool
lookup(const NrRrc_MeasConfig *mc, uint32_t meas_id, const NrRrc_MeasObjectToAddMod **mo,
       const NrRrc_ReportConfigToAddMod **rc)
{
    const NrRrc_MeasIdToAddMod *id = nullptr;
    for (uint64_t i = 0; i < mc->measIdToAddModList.count; i++)
        if (mc->measIdToAddModList.elems[i].measId == meas_id)
            id = &mc->measIdToAddModList.elems[i];
    if (!id)
        return false;
    *mo = nullptr;
    *rc = nullptr;
    for (uint64_t i = 0; i < mc->measObjectToAddModList.count; i++)
        if (mc->measObjectToAddModList.elems[i].measObjectId == id->measObjectId)
            *mo = &mc->measObjectToAddModList.elems[i];
    for (uint64_t i = 0; i < mc->reportConfigToAddModList.count; i++)
        if (mc->reportConfigToAddModList.elems[i].reportConfigId == id->reportConfigId)
            *rc = &mc->reportConfigToAddModList.elems[i];
    return *mo && *rc;
}

} // namespace

void
enb_nr_handle_meas_report(NrUeCtx *ue, const NrRrc_MeasurementReport *m)
{
    UECommon *c = &ue->c;
    // 1. Only the measurementReport extension; the listeners see it first.
    if (m->criticalExtensions.choice != 0)
        return;
    const NrRrc_MeasResults &res = m->criticalExtensions.u.measurementReport.measResults;
    const NrRrc_MeasConfig *mc = nr_meas_report_config_of(ue);
    enb_meas_report_event(c->enb, c, c->cell_common->cell_id, mc, &res);

    // 2. Its measId, measObject and reportConfig.
    const NrRrc_MeasObjectToAddMod *mo = nullptr;
    const NrRrc_ReportConfigToAddMod *rc = nullptr;
    if (!mc || !lookup(mc, res.measId, &mo, &rc))
        return;
    nr_ue_note_eutra_meas(ue, mo, &res); // the carriers a fallback may hand over to
    if (rc->reportConfig.choice != kReportConfigNr || mo->measObject.choice != kMeasObjectNr)
        return; // E-UTRA redirection and E-CID forwarding are not built
    const NrRrc_ReportConfigNR &nr = rc->reportConfig.u.reportConfigNR;
    if (nr.reportType.choice != kReportEventTriggered)
        return;
    const uint32_t event = nr.reportType.u.eventTriggered.eventId.choice;

    // 5. The PCell's own SSB results must be there.
    bool pcell = false;
    for (uint64_t i = 0; i < res.measResultServingMOList.count; i++) {
        const NrRrc_MeasResultServMO &s = res.measResultServingMOList.elems[i];
        pcell |= s.servCellId == 0 &&
                 s.measResultServingCell.measResult.cellResults.resultsSSB_Cell_present;
    }
    if (!pcell)
        return;

    // 10. A3 or A5 of NR neighbours under the cell's explicit configuration:
    // a handover towards the first reported neighbour that is one.
    if ((event != kEventA3 && event != kEventA5) || !res.measResultNeighCells_present ||
        res.measResultNeighCells.choice != kNeighListNr || !ue->cell->ue_opts.ho_from_meas)
        return;
    const NrRrc_MeasObjectNR &obj = mo->measObject.u.measObjectNR;
    if (!obj.ssbFrequency_present)
        return;
    if (ue->mrdc_type == MRDC_TYPE_SCG) {
        // A secondary cell group moves by PSCell change, which the MR-DC
        // procedures run: nothing here.
        return;
    }
    if (!ue->security_active)
        return;
    const NrRrc_MeasResultListNR &l = res.measResultNeighCells.u.measResultListNR;
    for (uint64_t i = 0; i < l.count; i++) {
        if (!l.elems[i].physCellId_present)
            continue;
        const int r = nr_start_handover(ue, HO_TYPE_AUTO, (int)l.elems[i].physCellId,
                                        (int)obj.ssbFrequency);
        if (r != HO_START_NO_NEIGHBOUR)
            break;
    }
}
