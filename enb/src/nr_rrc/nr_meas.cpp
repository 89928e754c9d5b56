// Measurement configuration of NR UEs (see the header): the objects, report
// configurations and measurement identities derived from the cell's
// measurement description and neighbour list.
#include "enb/nr_rrc/nr_meas.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/band.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_meas_cfg.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>
#include <utility>

namespace
{

// The ASN.1 structures carry enumerated values as their index. Q-OffsetRange starts at dB-24, so
// dB0 is index 15, and an offset of plain 0 would mean -24 dB rather than no offset.
constexpr uint32_t kQOffsetDb0 = 15; // Q-OffsetRange dB0
constexpr uint32_t kFc4 = 4;         // FilterCoefficient fc4
// These are the indexes of the alternatives in the eventId CHOICE. They go straight into the
// choice field, so their order has to follow the ASN.1 definition.
constexpr uint32_t kEventA1 = 0, kEventA2 = 1, kEventA3 = 2, kEventA4 = 3, kEventA5 = 4,
                   kEventA6 = 5;
constexpr uint32_t kReportTypePeriodical = 0, kReportTypeEvent = 1;
constexpr uint32_t kReportConfigNR = 0, kReportConfigInterRAT = 1;
constexpr uint32_t kMeasObjectNR = 0, kMeasObjectEUTRA = 1;

// One neighbour cell of a measurement object.
struct ObjCell {
    uint16_t pci;
    uint8_t rsrp, rsrq, sinr; // Q-OffsetRange indexes
};

// Marks and cells of an NR measurement-object candidate (the carrier itself
// is in the NrMeasObj table beside it, which nr_meas_add_cell_object() fills).
struct NrObjMarks {
    // Set for object 1, for the NCD-SSBs and for the carriers of the SCells the UE already has. It
    // decides whether a neighbour counts as intra or inter, and whether its carrier alone is a
    // reason for a gap.
    uint8_t serving;
    // Set by the first NR neighbour accepted on the carrier. It opens the handover and redirection
    // identities of the object, and the periodical one when neighbours are to be measured.
    uint8_t has_ncell;
    uint8_t ncd_ssb;
    uint8_t nr_dc;      ///< an NR-DC PSCell candidate carrier
    // Can be set together with the serving mark when the UE already has this SCell. The identity
    // then gets the A2 report configuration instead of the A4 one.
    uint8_t scell_cand; ///< the carrier of an SCell to add on measurement
    uint8_t a6;         ///< the carrier of an A6 (replacement) candidate
    ObjCell cells[NR_MEAS_CELLS_MAX];
    int n_cells;
};

// One E-UTRA carrier, keyed by EARFCN. All neighbours on that EARFCN share it, so the bandwidth
// and antenna port fields hold what suits every one of them.
struct EutraObj {
    int32_t earfcn;
    struct {
        uint16_t pci;
        uint8_t offset;
    } cells[NR_MEAS_CELLS_MAX];
    int n_cells;
    uint8_t antenna_port1;
    uint8_t bw;
};

// The scratch state of one build.
struct Build {
    // The carrier table and the marks run in parallel: index k in both describes measurement
    // object k + 1. E-UTRA entry k becomes object n_nr + k + 1, so those numbers are settled only
    // once the last NR object has been added.
    NrMeasObj nr[NR_MEAS_OBJ_MAX];
    NrObjMarks marks[NR_MEAS_OBJ_MAX];
    int n_nr;
    EutraObj eutra[NR_MEAS_OBJ_MAX];
    int n_eutra;
    bool full; // object creation stopped at NR_MEAS_OBJ_MAX
    int n_ncd;
    int n_nr_dc;
    // Whether an NR neighbour was seen on a serving carrier and on another one. add_pair() writes
    // an intra or inter report configuration only when the matching flag is set.
    bool intra_ncell, inter_ncell;
};

// NR and E-UTRA objects share one numbering and one limit, so a check against NR_MEAS_OBJ_MAX has
// to use the sum of both tables.
int
total_objects(const Build &b)
{
    return b.n_nr + b.n_eutra;
}

// The lookup takes a non-const container. The cast is only there for that, as the result is merely
// compared with null.
bool
has_srb2(const NrUeCtx *ue)
{
    return rbs_find_rb(const_cast<Rbs *>(&ue->c.rbs), RB_TYPE_SRB, 2) != nullptr;
}

// A linear search; an empty list holds no band, so the caller then skips the carrier.
bool
band_listed(const uint16_t *bands, int n, int band)
{
    for (int i = 0; i < n; i++)
        if (bands[i] == band)
            return true;
    return false;
}

// Adds (or updates) one cell of an NR object; a cell with all offsets dB0
// needs no entry.
void
nr_object_add_cell(NrObjMarks *m, int pci, int rsrp, int rsrq, int sinr)
{
    if (rsrp == (int)kQOffsetDb0 && rsrq == (int)kQOffsetDb0 && sinr == (int)kQOffsetDb0)
        return;
    ObjCell *c = nullptr;
    // Cells are keyed by PCI within the carrier, so a second entry for the same PCI overwrites the
    // offsets of the first and does not lengthen the list.
    for (int i = 0; i < m->n_cells; i++)
        if (m->cells[i].pci == pci)
            c = &m->cells[i];
    if (!c) {
        // With the list full, the cell goes without an individual offset. The object itself stays,
        // and so do the cells already in it.
        if (m->n_cells >= NR_MEAS_CELLS_MAX)
            return;
        c = &m->cells[m->n_cells++];
        c->pci = (uint16_t)pci;
    }
    c->rsrp = (uint8_t)rsrp;
    c->rsrq = (uint8_t)rsrq;
    c->sinr = (uint8_t)sinr;
}

// 4. The NR neighbours of the cell.
void
add_nr_neighbours(Build &b, const NrCell *cell, const NrUeCtx *ue, const uint16_t *ue_bands,
                  int n_ue_bands)
{
    const bool scg = ue->mrdc_type == MRDC_TYPE_SCG;
    // A secondary cell group measures neighbours only beside a known partner context. An NR
    // partner is enough, while an LTE one also needs the UE's intra_inter_f_meas capability.
    if (scg) {
        const UECommon *o = ue->other_cg_ue;
        if (!o ||
            (o->type != UE_TYPE_NR && !(o->type == UE_TYPE_LTE && ue->caps.intra_inter_f_meas)))
            return;
    }
    const ListHead *p;
    // The list is circular and its head is not an entry, so the walk ends on returning to the
    // head. An empty list gives no iteration.
    for (p = cell->cell_common.ncell_list.next; p != &cell->cell_common.ncell_list; p = p->next) {
        const LteNcell *l = list_entry(p, LteNcell, link);
        if (l->type != NCELL_TYPE_NR)
            continue;
        // The link is embedded in the LteNcell part that all neighbour types share. The cast is
        // valid only after the type check above.
        const NrNcell *n = reinterpret_cast<const NrNcell *>(l);
        int band = -1;
        for (int i = 0; i < n->band_count && band < 0; i++)
            if (band_listed(ue_bands, n_ue_bands, n->bands[i]))
                band = n->bands[i];
        // The band is the first of the neighbour's bands that the UE supports; -1 means none
        // matches. The SSB numerology and the SMTC period are checked here as well, because both
        // are later written as ASN.1 indexes.
        if (band < 0 || n->ssb_mu > 3 || n->smtc.period >= NR_SMTC_PERIODS)
            continue;
        if (scg && n->cell_id < 0)
            continue;
        int k = 0;
        while (k < b.n_nr && b.nr[k].ssb_nr_arfcn != n->ssb_nr_arfcn)
            k++;
        if (k < b.n_nr) {
            NrMeasObj *o = &b.nr[k];
            // An SSB frequency has a single object. A neighbour on the same ARFCN that does not
            // list the object's band, or has another subcarrier spacing, cannot share that object
            // and is left out; no second object is made for it.
            if (!band_listed(n->bands, n->band_count, o->band) || o->ssb_mu != n->ssb_mu)
                continue;
            // One object has one measurement window for all its cells. An object without a window
            // takes the neighbour's, and differing periods or offsets are merged into it.
            if (!o->smtc.present)
                o->smtc = n->smtc;
            else if (o->smtc.period != n->smtc.period || o->smtc.offset != n->smtc.offset)
                nr_smtc_merge(&o->smtc, &n->smtc);
        } else {
            // Running out of objects ends the whole walk, so later neighbours are not added even
            // on carriers already in the table. The flag also keeps the following steps from
            // creating objects.
            if (b.full || b.n_nr + b.n_eutra >= NR_MEAS_OBJ_MAX) {
                b.full = true;
                return;
            }
            NrMeasObj *o = &b.nr[b.n_nr];
            memset(o, 0, sizeof(*o));
            memset(&b.marks[b.n_nr], 0, sizeof(b.marks[0]));
            o->ssb_nr_arfcn = n->ssb_nr_arfcn;
            o->band = (uint16_t)band;
            o->ssb_mu = n->ssb_mu;
            o->smtc = n->smtc;
            b.n_nr++;
        }
        NrObjMarks *m = &b.marks[k];
        // The flags are raised once per carrier, at its first neighbour. Any carrier marked
        // serving counts as intra, including those of NCD-SSBs and of the UE's own SCells.
        if (!m->has_ncell) {
            m->has_ncell = 1;
            if (m->serving)
                b.intra_ncell = true;
            else
                b.inter_ncell = true;
        }
        nr_object_add_cell(m, n->n_id_cell, n->rsrp_offset, n->rsrq_offset, n->sinr_offset);
    }
}

// Compares the window itself and not the present flag. NR-DC candidates need this exact match
// because their window is not merged into an existing object, unlike that of a neighbour.
bool
smtc_equal(const NrSmtc &a, const NrSmtc &b)
{
    return a.period == b.period && a.offset == b.offset && a.duration == b.duration;
}

// 6. The NR-DC PSCell candidates of the cell that the UE's NR-DC band
// combinations allow beside its serving cells.
void
add_nr_dc_candidates(Build &b, const NrCell *cell, NrUeCtx *ue, const uint16_t *ue_bands,
                     int n_ue_bands)
{
    // Candidates matter only to a UE that could still get a secondary group: it is not one itself,
    // its capabilities are complete and list NR-DC band combinations, and the cell describes the
    // setup event.
    if (ue->mrdc_type == MRDC_TYPE_SCG || !cell->meas.desc.nr_dc_setup_present ||
        !ue->cap_complete || ue->caps.nrdc_band_comb_count <= 0 ||
        total_objects(b) >= NR_MEAS_OBJ_MAX)
        return;
    for (int i = 0; i < cell->links.nr_dc_count; i++) {
        const NrCell *c = cell->links.nr_dc[i];
        if (!c || c->ssb_mu > 3)
            continue;
        NrSmtc smtc;
        nr_cell_get_smtc(&smtc, c);
        int k = 0;
        while (k < b.n_nr && b.nr[k].ssb_nr_arfcn != c->ssb_nr_arfcn)
            k++;
        if (k < b.n_nr) {
            const NrMeasObj *o = &b.nr[k];
            // An existing object is reused only if it fits the candidate unchanged. The test of
            // the nr_dc mark keeps two candidates on one carrier from being counted twice, so
            // n_nr_dc counts carriers and not cells.
            if (b.marks[k].nr_dc || !band_listed(c->bands, c->band_count, o->band) ||
                o->ssb_mu != c->ssb_mu || !smtc_equal(o->smtc, smtc) ||
                !nr_ue_check_nrdc_band_comb(ue, c, 1))
                continue;
        } else {
            // A full table skips this candidate only. A later one may still match a carrier that
            // already has an object.
            if (b.full || smtc.period >= NR_SMTC_PERIODS || !nr_ue_check_nrdc_band_comb(ue, c, 1))
                continue;
            k = nr_meas_add_cell_object(ue_bands, n_ue_bands, b.nr, &b.n_nr, c, nullptr);
            // A result of -2 means the table is full and ends the walk. Other negative results
            // concern this carrier alone, so the next candidate is tried.
            if (k == -2) {
                b.full = true;
                return;
            }
            if (k < 0)
                continue;
        }
        b.marks[k].nr_dc = 1;
        b.n_nr_dc++;
    }
}

// An event on SINR can be used only if the UE reports E-UTRA RS-SINR. Events on other quantities
// need nothing beyond being configured.
bool
eutra_event_usable(const NrInterRatTrigger *t, const NrUeCtx *ue)
{
    return t->present && (!t->sinr || ue->caps.eutra_rs_sinr);
}

// 7. The E-UTRA neighbours, for redirection and handover.
void
add_eutra_neighbours(Build &b, const NrCell *cell, const NrUeCtx *ue)
{
    const NrMeasDesc *d = &cell->meas.desc;
    if (ue->mrdc_type == MRDC_TYPE_SCG ||
        (!d->eutra_redirect.present && !d->eutra_handover.present))
        return;
    if (ue->eutra_off || !ue->cap_complete || !ue->caps.eutra_present || !ue->caps.event_b_meas)
        return;
    // Without a usable event no identity for redirection or handover could refer to the E-UTRA
    // objects, so none are created. The periodical E-UTRA report therefore also depends on one of
    // these events being usable.
    if (!eutra_event_usable(&d->eutra_redirect, ue) && !eutra_event_usable(&d->eutra_handover, ue))
        return;
    const ListHead *p;
    for (p = cell->cell_common.ncell_list.next; p != &cell->cell_common.ncell_list; p = p->next) {
        const LteNcell *n = list_entry(p, LteNcell, link);
        if (n->type != NCELL_TYPE_EUTRA)
            continue;
        int band = 0;
        // The call also yields the band of the EARFCN. A result of 0 or less is taken as a carrier
        // that cannot be measured, and the band is then not looked at.
        if (lte_earfcn_to_freq(&band, n->dl_earfcn) <= 0)
            continue;
        if (!band_listed(ue->caps.eutra_bands, ue->caps.eutra_band_count, band))
            continue;
        int k = 0;
        while (k < b.n_eutra && b.eutra[k].earfcn != n->dl_earfcn)
            k++;
        EutraObj *o;
        if (k < b.n_eutra) {
            o = &b.eutra[k];
            // The object has to hold for every neighbour on the carrier. The antenna port flag
            // survives only if all of them have it, and the bandwidth is the smallest: with 50 and
            // then 25 resource blocks the object ends up at the value for 25.
            o->antenna_port1 = o->antenna_port1 && n->antenna_port_1;
            if (n->allowed_meas_bandwidth < o->bw)
                o->bw = (uint8_t)n->allowed_meas_bandwidth;
        } else {
            if (b.full || total_objects(b) >= NR_MEAS_OBJ_MAX) {
                b.full = true;
                return;
            }
            o = &b.eutra[b.n_eutra++];
            memset(o, 0, sizeof(*o));
            o->earfcn = n->dl_earfcn;
            o->antenna_port1 = n->antenna_port_1 ? 1 : 0;
            o->bw = (uint8_t)n->allowed_meas_bandwidth;
        }
        // Only offsets other than dB0 need a cell entry. A neighbour without one still has its
        // carrier measured.
        if (n->individual_offset != (int)kQOffsetDb0 && o->n_cells < NR_MEAS_CELLS_MAX) {
            o->cells[o->n_cells].pci = n->n_id_cell;
            o->cells[o->n_cells].offset = (uint8_t)n->individual_offset;
            o->n_cells++;
        }
    }
}

// Writes one carrier of the scratch table as an ASN.1 object. The id has to be the table index
// plus one, because the measurement identities are later computed from the index in the same way.
void
write_nr_object(NrRrc_MeasObjectToAddMod *e, int id, const NrMeasObj *o, const NrObjMarks *m,
                bool ntn_cell)
{
    e->measObjectId = (uint32_t)id;
    e->measObject.choice = kMeasObjectNR;
    NrRrc_MeasObjectNR *nr = &e->measObject.u.measObjectNR;
    nr->ssbFrequency_present = 1;
    nr->ssbFrequency = (uint32_t)o->ssb_nr_arfcn;
    nr->ssbSubcarrierSpacing_present = 1;
    nr->ssbSubcarrierSpacing = o->ssb_mu;
    NrSmtc smtc = o->smtc;
    // Satellite neighbours drift in time: their window is opened wide.
    if (m->has_ncell && (ntn_cell || nr_band_is_ntn(o->band))) {
        // Period index 0 is 5 ms and duration index 4 is 5 subframes, so the window covers all the
        // time and the neighbour's SSBs fall into it however far their timing has moved.
        smtc.present = 1;
        smtc.period = 0;
        smtc.offset = 0;
        smtc.duration = 4;
    }
    if (smtc.present) {
        nr->smtc1_present = 1;
        // The period is stored as the index of the CHOICE alternative, 0 being sf5, so it selects
        // the union member without conversion.
        nr->smtc1.periodicityAndOffset.choice = smtc.period;
        nr->smtc1.periodicityAndOffset.u.sf5 = smtc.offset; // every member is the offset
        nr->smtc1.duration = smtc.duration;
    }
    nr->referenceSignalConfig.ssb_ConfigMobility_present = 1;
    nr->referenceSignalConfig.ssb_ConfigMobility.deriveSSB_IndexFromCell = 0;
    // Refers to the first entry of quantityConfigNR_List, the one that quantity_config() adds. The
    // index counts from 1.
    nr->quantityConfigIndex = 1;
    NrRrc_Q_OffsetRangeList *mo = &nr->offsetMO;
    mo->rsrpOffsetSSB = mo->rsrqOffsetSSB = mo->sinrOffsetSSB = kQOffsetDb0;
    mo->rsrpOffsetCSI_RS = mo->rsrqOffsetCSI_RS = mo->sinrOffsetCSI_RS = kQOffsetDb0;
    // The list is marked present only when it has an entry, as the ASN.1 definition does not allow
    // an empty one.
    if (m->n_cells > 0) {
        nr->cellsToAddModList_present = 1;
        for (int i = 0; i < m->n_cells; i++) {
            NrRrc_CellsToAddMod *c = nr_asn1_list_add(&nr->cellsToAddModList);
            TVK_ASSERT(c);
            c->physCellId = m->cells[i].pci;
            c->cellIndividualOffset.rsrpOffsetSSB = m->cells[i].rsrp;
            c->cellIndividualOffset.rsrqOffsetSSB = m->cells[i].rsrq;
            c->cellIndividualOffset.sinrOffsetSSB = m->cells[i].sinr;
            c->cellIndividualOffset.rsrpOffsetCSI_RS = kQOffsetDb0;
            c->cellIndividualOffset.rsrqOffsetCSI_RS = kQOffsetDb0;
            c->cellIndividualOffset.sinrOffsetCSI_RS = kQOffsetDb0;
        }
    }
    nr->freqBandIndicatorNR_present = 1;
    nr->freqBandIndicatorNR = o->band;
}

void
write_eutra_object(NrRrc_MeasObjectToAddMod *e, int id, const EutraObj *o)
{
    e->measObjectId = (uint32_t)id;
    e->measObject.choice = kMeasObjectEUTRA;
    NrRrc_MeasObjectEUTRA *eu = &e->measObject.u.measObjectEUTRA;
    eu->carrierFreq = (uint32_t)o->earfcn;
    eu->allowedMeasBandwidth = o->bw;
    eu->eutra_PresenceAntennaPort1 = o->antenna_port1;
    if (o->n_cells > 0) {
        eu->cellsToAddModListEUTRAN_present = 1;
        for (int i = 0; i < o->n_cells; i++) {
            auto *c = nr_asn1_list_add(&eu->cellsToAddModListEUTRAN);
            TVK_ASSERT(c);
            // E-UTRA cells are addressed by an index within the object, counted from 1. The NR
            // list uses the PCI as its key instead.
            c->cellIndexEUTRA = (uint32_t)i + 1;
            c->physCellId = o->cells[i].pci;
            c->cellIndividualOffset = o->cells[i].offset;
        }
    }
}

// Relies on the alternatives of the CHOICE sharing storage and type: the value is written through
// rsrp whichever quantity is chosen. The quantity must be 0, 1 or 2 for rsrp, rsrq and sinr.
void
trigger_quantity(NrRrc_MeasTriggerQuantity *q, int quantity, int32_t value)
{
    q->choice = (uint32_t)quantity; // rsrp, rsrq, sinr share the value's field
    q->u.rsrp = (uint32_t)value;
}

// Same layout as trigger_quantity(), but the value is a signed offset between two cells, as events
// A3 and A6 need, and not an absolute threshold.
void
trigger_offset(NrRrc_MeasTriggerQuantityOffset *q, int quantity, int32_t value)
{
    q->choice = (uint32_t)quantity;
    q->u.rsrp = value;
}

// Clears the entry and prepares it as an event-triggered NR report. The caller fills in the event
// itself through the returned pointer and then calls event_tail(); the order matters because the
// clearing here would wipe earlier values.
NrRrc_EventTriggerConfig *
event_nr(NrRrc_ReportConfigToAddMod *rc, int id)
{
    memset(rc, 0, sizeof(*rc));
    rc->reportConfigId = (uint32_t)id;
    rc->reportConfig.choice = kReportConfigNR;
    NrRrc_ReportConfigNR_reportType *rt = &rc->reportConfig.u.reportConfigNR.reportType;
    rt->choice = kReportTypeEvent;
    return &rt->u.eventTriggered;
}

// The tail every event report configuration shares.
void
event_tail(NrRrc_EventTriggerConfig *e, int max_cells)
{
    e->rsType = 0;         // ssb
    e->reportInterval = 0; // ms120
    e->reportAmount = 0;   // r1
    e->reportQuantityCell.rsrp = e->reportQuantityCell.rsrq = e->reportQuantityCell.sinr = 1;
    // The builder for A1, A2 and A4 passes 1 and the mobility builder 8, so that a handover or
    // redirection report can name several candidates.
    e->maxReportCells = (uint32_t)max_cells;
    e->includeBeamMeasurements = 0;
}

// Interval and amount come from the cell's description already as ASN.1 indexes and are copied
// without conversion.
void
periodical_nr(NrRrc_ReportConfigToAddMod *rc, int id, const NrPeriodicReport *p)
{
    memset(rc, 0, sizeof(*rc));
    rc->reportConfigId = (uint32_t)id;
    rc->reportConfig.choice = kReportConfigNR;
    NrRrc_ReportConfigNR_reportType *rt = &rc->reportConfig.u.reportConfigNR.reportType;
    rt->choice = kReportTypePeriodical;
    NrRrc_PeriodicalReportConfig *pr = &rt->u.periodical;
    pr->rsType = 0;
    pr->reportInterval = p->report_interval;
    pr->reportAmount = p->report_amount;
    pr->reportQuantityCell.rsrp = p->rsrp;
    pr->reportQuantityCell.rsrq = p->rsrq;
    pr->reportQuantityCell.sinr = p->sinr;
    pr->maxReportCells = p->max_report_cells;
}

// The inter-RAT counterpart of periodical_nr(). It has its own report type structure and no
// reference signal type to choose.
void
periodical_eutra(NrRrc_ReportConfigToAddMod *rc, int id, const NrPeriodicReport *p)
{
    memset(rc, 0, sizeof(*rc));
    rc->reportConfigId = (uint32_t)id;
    rc->reportConfig.choice = kReportConfigInterRAT;
    NrRrc_ReportConfigInterRAT_reportType *rt = &rc->reportConfig.u.reportConfigInterRAT.reportType;
    rt->choice = kReportTypePeriodical;
    NrRrc_PeriodicalReportConfigInterRAT *pr = &rt->u.periodical;
    pr->reportInterval = p->report_interval;
    pr->reportAmount = p->report_amount;
    pr->reportQuantity.rsrp = p->rsrp;
    pr->reportQuantity.rsrq = p->rsrq;
    pr->reportQuantity.sinr = p->sinr;
    pr->maxReportCells = p->max_report_cells;
}

// The report configurations and measurement identities of a build, counted
// from the first identity; an identity past the limit ends its list.
struct IdWriter {
    NrRrc_MeasConfig *mc;
    // Both counters hold the next free number. They start at 2 instead of 1 when the build sets
    // number 1 aside for gap control.
    int next_rc;
    int next_meas_id;

    NrRrc_ReportConfigToAddMod *add_rc(int *id)
    {
        // Past the limit the caller gets null and its id is left unset. The callers then leave
        // their report configuration field at 0, and add_meas_id() ignores identities for 0, so
        // nothing refers to an entry that does not exist.
        if (next_rc > NR_MEAS_RC_MAX)
            return nullptr;
        *id = next_rc++;
        mc->reportConfigToAddModList_present = 1;
        NrRrc_ReportConfigToAddMod *rc = nr_asn1_list_add(&mc->reportConfigToAddModList);
        TVK_ASSERT(rc);
        return rc;
    }
    // @p write 0: the identity is consumed without an entry.
    void add_meas_id(int obj, int rc, bool write = true)
    {
        // A report configuration of 0 means it was not written, and no number is used up. This
        // differs from a false write flag, which does use one up.
        if (!rc || next_meas_id > NR_MEAS_ID_MAX)
            return;
        const int id = next_meas_id++;
        // Keeps the numbering independent of SRB2. If handover would get identity 4 and
        // redirection 5, redirection is still 5 when the handover entry is held back.
        if (!write)
            return;
        mc->measIdToAddModList_present = 1;
        NrRrc_MeasIdToAddMod *m = nr_asn1_list_add(&mc->measIdToAddModList);
        TVK_ASSERT(m);
        m->measId = (uint32_t)id;
        m->measObjectId = (uint32_t)obj;
        m->reportConfigId = (uint32_t)rc;
    }
};

// A handover or redirection report configuration: intra, then inter,
// which reuses the intra one when both descriptions are the same.
void
add_pair(IdWriter &w, const Build &b, const NrMeasTrigger *intra, const NrMeasTrigger *inter,
         uint8_t equal, uint8_t *intra_rc, uint8_t *inter_rc)
{
    int id;
    if (b.intra_ncell && intra->present) {
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            enb_add_sa_mobility_report_config_nr(rc, id, intra);
            *intra_rc = (uint8_t)id;
        }
    }
    if (b.inter_ncell && inter->present) {
        // Sharing needs an intra configuration that was really written. If there are no intra
        // neighbours, or the limit was reached, its id is 0 and the inter one is tried as a
        // configuration of its own.
        if (equal && *intra_rc) {
            *inter_rc = *intra_rc;
        } else if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            enb_add_sa_mobility_report_config_nr(rc, id, inter);
            *inter_rc = (uint8_t)id;
        }
    }
}

void
quantity_config(NrRrc_MeasConfig *mc, const NrMeasDesc *d, bool eutra)
{
    mc->quantityConfig_present = 1;
    NrRrc_QuantityConfig *q = &mc->quantityConfig;
    q->quantityConfigNR_List_present = 1;
    // A single entry serves all NR objects, which refer to it with quantityConfigIndex 1. Adding
    // another one in front would change the filters of every object.
    NrRrc_QuantityConfigNR *nr = nr_asn1_list_add(&q->quantityConfigNR_List);
    TVK_ASSERT(nr);
    NrRrc_FilterConfig *s = &nr->quantityConfigCell.ssb_FilterConfig;
    s->filterCoefficientRSRP = d->ssb_filter_coeff[0];
    s->filterCoefficientRSRQ = d->ssb_filter_coeff[1];
    s->filterCoefficientRS_SINR = d->ssb_filter_coeff[2];
    NrRrc_FilterConfig *c = &nr->quantityConfigCell.csi_RS_FilterConfig;
    c->filterCoefficientRSRP = c->filterCoefficientRSRQ = c->filterCoefficientRS_SINR = kFc4;
    // The caller asks for the E-UTRA filters only when the build has E-UTRA objects.
    if (eutra) {
        q->quantityConfigEUTRA_present = 1;
        q->quantityConfigEUTRA.filterCoefficientRSRP = d->eutra_filter_coeff[0];
        q->quantityConfigEUTRA.filterCoefficientRSRQ = d->eutra_filter_coeff[1];
        q->quantityConfigEUTRA.filterCoefficientRS_SINR = d->eutra_filter_coeff[2];
    }
}

// The cell whose gap pattern applies to the UE: its own, or for a secondary
// cell group that of its NR master.
const NrCell *
gap_cell(const NrUeCtx *ue)
{
    if (ue->mrdc_type != MRDC_TYPE_SCG)
        return ue->cell;
    // A partner lookup without a result gives no cell. The build then treats the UE as having no
    // gap pattern.
    const NrUeCtx *m = nr_ue_partner(ue);
    return m ? m->cell : nullptr;
}

// Gap entry 0 is wanted at once (for a secondary cell group: its master's).
void
request_gap_now(NrUeCtx *ue)
{
    NrUeCtx *target = ue->mrdc_type == MRDC_TYPE_SCG ? nr_ue_partner(ue) : ue;
    if (target)
        nr_ue_update_meas_gap_state(target, 0, NR_GAP_STATE_CONFIGURE);
}

} // namespace

/* ---- Records ---- */

NrUeMeasConfig *
nr_ue_meas_config_new(void)
{
    // The record is released through the ASN.1 functions, so it has to come from their allocator.
    // It starts zeroed, which reads as an empty configuration with no report configuration ids.
    return static_cast<NrUeMeasConfig *>(asn1_mallocz(sizeof(NrUeMeasConfig)));
}

// Hands out the address of the pointer so that a caller can pass it to nr_free_asn1_msg(), which
// also resets it to null.
NrUeMeasConfig **
nr_ue_get_meas_config_ref(NrUeCtx *ue)
{
    return &ue->meas_config;
}

void
nr_free_asn1_msg(NrUeMeasConfig **ref)
{
    if (!ref || !*ref)
        return;
    // The whole record is freed as a plain MeasConfig. This works only as long as mc is the first
    // member of NrUeMeasConfig and the other members own no memory.
    asn1_free_value(asn1_type_nr_rrc_MeasConfig, *ref);
    *ref = nullptr;
}

// Returns the bits of the mask that apply, so a caller can test for one kind or for either. Both
// bits can be set; the builders then prefer the explicit configuration.
int
nr_cell_has_meas_config(const NrCell *cell, int mask)
{
    int has = 0;
    if (cell->meas.meas_config)
        has |= NR_MEAS_HAS_EXPLICIT;
    if (cell->meas.desc_present)
        has |= NR_MEAS_HAS_DESC;
    return has & mask;
}

// The configuration the UE will hold once everything sent so far is completed. A reconfiguration
// still under way carries its record in the transaction, and that one is newer than
// ue->meas_config.
const NrUeMeasConfig *
nr_ue_current_meas_record(const NrUeCtx *ue)
{
    const UeRrcTransaction *best = nullptr;
    for (const UeRrcTransaction &t : ue->c.rrc_trans) {
        if (t.kind != RRC_TRANS_RECONFIGURATION || !t.pending.value ||
            t.pending.type != asn1_type_nr_rrc_MeasConfig)
            continue;
        // The latest start wins. With equal start times the later entry of the array is taken,
        // because of the >= comparison.
        if (!best || t.start_time >= best->start_time)
            best = &t;
    }
    if (best)
        return static_cast<const NrUeMeasConfig *>(best->pending.value);
    return ue->meas_config;
}

const NrRrc_MeasConfig *
nr_ue_current_meas_config(const NrUeCtx *ue)
{
    const NrUeMeasConfig *r = nr_ue_current_meas_record(ue);
    return r ? &r->mc : nullptr;
}

// Accepts a null record and a record without the list, so it can be called with the result of
// nr_ue_current_meas_record() directly.
const NrRrc_MeasIdToAddMod *
nr_meas_config_find_meas_id(const NrUeMeasConfig *mc, int meas_id)
{
    if (!mc || !mc->mc.measIdToAddModList_present)
        return nullptr;
    for (uint64_t i = 0; i < mc->mc.measIdToAddModList.count; i++)
        if ((int)mc->mc.measIdToAddModList.elems[i].measId == meas_id)
            return &mc->mc.measIdToAddModList.elems[i];
    return nullptr;
}

const NrRrc_ReportConfigToAddMod *
nr_meas_config_find_report_config(const NrUeMeasConfig *mc, int rc_id)
{
    if (!mc || !mc->mc.reportConfigToAddModList_present)
        return nullptr;
    for (uint64_t i = 0; i < mc->mc.reportConfigToAddModList.count; i++)
        if ((int)mc->mc.reportConfigToAddModList.elems[i].reportConfigId == rc_id)
            return &mc->mc.reportConfigToAddModList.elems[i];
    return nullptr;
}

// Returns 0 when no object has the SSB frequency. The builder numbers its objects from 1, so 0
// cannot be mistaken for one of them.
int
nr_meas_config_find_ssb_object(const NrRrc_MeasConfig *mc, int ssb_arfcn)
{
    if (!mc || !mc->measObjectToAddModList_present)
        return 0;
    for (uint64_t i = 0; i < mc->measObjectToAddModList.count; i++) {
        const NrRrc_MeasObjectToAddMod *e = &mc->measObjectToAddModList.elems[i];
        if (e->measObject.choice == kMeasObjectNR &&
            e->measObject.u.measObjectNR.ssbFrequency_present &&
            (int)e->measObject.u.measObjectNR.ssbFrequency == ssb_arfcn)
            return (int)e->measObjectId;
    }
    return 0;
}

/* ---- Report configurations ---- */

void
enb_build_report_config_a1a2a4_nr(NrRrc_ReportConfigToAddMod *rc, const NrMeasTrigger *t, int kind,
                                  int id)
{
    // Only A1, A2 and A4 are handled here; another kind stops at the assertion. All three compare
    // one cell with an absolute threshold, which is why they can share one trigger description.
    NrRrc_EventTriggerConfig *e = event_nr(rc, id);
    switch (kind) {
    case NR_MEAS_KIND_A1:
        e->eventId.choice = kEventA1;
        trigger_quantity(&e->eventId.u.eventA1.a1_Threshold, t->quantity, t->threshold);
        e->eventId.u.eventA1.hysteresis = t->hysteresis;
        e->eventId.u.eventA1.timeToTrigger = t->time_to_trigger;
        break;
    case NR_MEAS_KIND_A2:
        e->eventId.choice = kEventA2;
        trigger_quantity(&e->eventId.u.eventA2.a2_Threshold, t->quantity, t->threshold);
        e->eventId.u.eventA2.hysteresis = t->hysteresis;
        e->eventId.u.eventA2.timeToTrigger = t->time_to_trigger;
        break;
    case NR_MEAS_KIND_A4:
        e->eventId.choice = kEventA4;
        trigger_quantity(&e->eventId.u.eventA4.a4_Threshold, t->quantity, t->threshold);
        e->eventId.u.eventA4.hysteresis = t->hysteresis;
        e->eventId.u.eventA4.timeToTrigger = t->time_to_trigger;
        break;
    default:
        TVK_ASSERT(0);
    }
    event_tail(e, 1);
}

// Builds the report for a handover, a redirection or an SCell replacement. A3 and A6 read the
// threshold field as a relative offset, while A4 and A5 read it as an absolute level.
void
enb_add_sa_mobility_report_config_nr(NrRrc_ReportConfigToAddMod *rc, int id, const NrMeasTrigger *t)
{
    NrRrc_EventTriggerConfig *e = event_nr(rc, id);
    auto &u = e->eventId.u;
    switch (t->event_type) {
    case NR_MEAS_EVENT_A3:
        e->eventId.choice = kEventA3;
        trigger_offset(&u.eventA3.a3_Offset, t->quantity, t->threshold);
        u.eventA3.hysteresis = t->hysteresis;
        u.eventA3.timeToTrigger = t->time_to_trigger;
        break;
    case NR_MEAS_EVENT_A4:
        e->eventId.choice = kEventA4;
        trigger_quantity(&u.eventA4.a4_Threshold, t->quantity, t->threshold);
        u.eventA4.hysteresis = t->hysteresis;
        u.eventA4.timeToTrigger = t->time_to_trigger;
        break;
    case NR_MEAS_EVENT_A5:
        e->eventId.choice = kEventA5;
        // A5 joins two conditions: the serving cell falls below the first threshold and a
        // neighbour rises above the second. Each threshold is written with its own quantity.
        trigger_quantity(&u.eventA5.a5_Threshold1, t->quantity, t->threshold);
        trigger_quantity(&u.eventA5.a5_Threshold2, t->quantity2, t->threshold2);
        u.eventA5.hysteresis = t->hysteresis;
        u.eventA5.timeToTrigger = t->time_to_trigger;
        break;
    case NR_MEAS_EVENT_A6:
        e->eventId.choice = kEventA6;
        trigger_offset(&u.eventA6.a6_Offset, t->quantity, t->threshold);
        u.eventA6.hysteresis = t->hysteresis;
        u.eventA6.timeToTrigger = t->time_to_trigger;
        break;
    default:
        // Distance events need reference locations and have no A1/A2 form.
        TVK_ASSERT(0);
    }
    event_tail(e, 8);
}

// B1 needs only an E-UTRA threshold. B2 also has an NR one, so the meaning of the fields changes:
// for B1 quantity and threshold describe the E-UTRA neighbour, for B2 they describe the NR serving
// cell and quantity2 and threshold2 the neighbour.
void
enb_build_report_config_b1b2_nr(NrRrc_ReportConfigToAddMod *rc, int id, const NrInterRatTrigger *t,
                                int ue_sinr)
{
    memset(rc, 0, sizeof(*rc));
    rc->reportConfigId = (uint32_t)id;
    rc->reportConfig.choice = kReportConfigInterRAT;
    NrRrc_ReportConfigInterRAT_reportType *rt = &rc->reportConfig.u.reportConfigInterRAT.reportType;
    rt->choice = kReportTypeEvent;
    NrRrc_EventTriggerConfigInterRAT *e = &rt->u.eventTriggered;
    if (!t->b2) {
        e->eventId.choice = 0;
        auto &b1 = e->eventId.u.eventB1;
        b1.b1_ThresholdEUTRA.choice = t->quantity;
        b1.b1_ThresholdEUTRA.u.rsrp = (uint32_t)t->threshold;
        b1.hysteresis = t->hysteresis;
        b1.timeToTrigger = t->time_to_trigger;
    } else {
        e->eventId.choice = 1;
        auto &b2 = e->eventId.u.eventB2;
        trigger_quantity(&b2.b2_Threshold1, t->quantity, t->threshold);
        b2.b2_Threshold2EUTRA.choice = t->quantity2;
        b2.b2_Threshold2EUTRA.u.rsrp = (uint32_t)t->threshold2;
        b2.hysteresis = t->hysteresis;
        b2.timeToTrigger = t->time_to_trigger;
    }
    e->rsType = 0;
    e->reportInterval = 0;
    e->reportAmount = 0;
    e->reportQuantity.rsrp = e->reportQuantity.rsrq = 1;
    // SINR is requested only from a UE that can measure it; RSRP and RSRQ are always asked for.
    e->reportQuantity.sinr = ue_sinr ? 1 : 0;
    e->maxReportCells = 8;
}

/* ---- The build ---- */

void
enb_build_meas_config_nr(NrCell *cell, NrUeCtx *ue, NrUeMeasConfig *out)
{
    // The steps below run in a fixed order because the position of an object in the table is its
    // identity. The serving frequency has to come first, the NR objects have to be complete before
    // the E-UTRA ones are numbered, and gaps and reports rely on the marks set on the way.
    const NrMeasDesc *d = &cell->meas.desc;
    uint16_t ue_bands[64];
    int n_ue_bands = 0;
    // Bands beyond the 64th are not considered, so carriers found only on those get no object.
    for (int i = 0; i < ue->caps.band_count && n_ue_bands < 64; i++)
        ue_bands[n_ue_bands++] = ue->caps.bands[i].band;

    // The counters, marks and flags are used without being set first, so this memory has to be
    // zeroed. The arrays make the structure large, which is a reason to keep it off the stack.
    Build *b = static_cast<Build *>(tvk_mallocz(sizeof(Build)));
    TVK_ASSERT(b);

    // 1. The serving frequency is object 1.
    if (nr_meas_add_cell_object(ue_bands, n_ue_bands, b->nr, &b->n_nr, cell, nullptr) < 0) {
        // Without an object for the serving frequency there is nothing to build on. The output
        // stays as the caller passed it, and the scratch state is released here.
        tvk_free(b);
        return;
    }
    b->marks[0].serving = 1;

    // 2. The NCD-SSBs of the cell's BWPs, on the PCell's band and timing.
    for (int i = 1; i < cell->ssb_list_count; i++) {
        TVK_ASSERT(b->n_nr < NR_MEAS_OBJ_MAX && "ssb_arfcn_count < NR_MEAS_OBJ_MAX");
        NrMeasObj *o = &b->nr[b->n_nr];
        *o = b->nr[0];
        // The copy of object 1 above keeps band, subcarrier spacing and timing; only the SSB
        // frequency differs. The loop starts at 1 because the first object already stands for the
        // serving cell.
        o->ssb_nr_arfcn = cell->ssb_list[i].nr_arfcn;
        b->marks[b->n_nr].serving = 1;
        b->marks[b->n_nr].ncd_ssb = 1;
        b->n_nr++;
        b->n_ncd++;
    }

    // 3. The SCell carriers: "initial" SCells, and the "measurement" ones
    // while their addition is reported; the UE's own SCells are serving.
    const bool redcap = ue->redcap_type != 0;
    const CellCommon *cm = &cell->cell_common;
    // A RedCap UE skips this step. A full table ends the loop, while a carrier that cannot be
    // added is just passed over.
    for (int i = 0; i < cm->scell_count && !redcap && !b->full; i++) {
        const LteScellEntry *e = &cm->scells[i];
        // The resolved cells can be fewer than the configured entries, and a link can be null.
        // Both cases count as an SCell that is not there.
        NrCell *sc_cell = i < cell->links.scell_count ? cell->links.scells[i] : nullptr;
        if (!sc_cell || e->rrc_configuration == 2 ||
            (e->rrc_configuration == 1 && !d->scell_a4.present))
            continue;
        const int k =
                nr_meas_add_cell_object(ue_bands, n_ue_bands, b->nr, &b->n_nr, sc_cell, nullptr);
        if (k == -2) {
            b->full = true;
            break;
        }
        if (k < 0)
            continue;
        // Starts at 1 because index 0 is the PCell, which has the first object. An SCell the UE
        // already has is marked so that its identity watches for it getting worse, not for it
        // becoming usable.
        for (int j = 1; j < ue->n_serv_cells; j++)
            if (ue->serv_cells[j]->cell == sc_cell)
                b->marks[k].serving = 1;
        if (e->rrc_configuration == 1) {
            b->marks[k].scell_cand = 1;
            nr_object_add_cell(&b->marks[k], sc_cell->n_id_cell, e->individual_offset_nr[0],
                               e->individual_offset_nr[1], e->individual_offset_nr[2]);
        }
    }
    // Covers the UE's SCells that the previous loop did not mark, such as those whose entry was
    // skipped. Their neighbours would otherwise count as inter-frequency in the next step.
    for (int i = 1; i < ue->n_serv_cells && !b->full; i++) {
        const int k = nr_meas_add_cell_object(ue_bands, n_ue_bands, b->nr, &b->n_nr,
                                              ue->serv_cells[i]->cell, nullptr);
        if (k == -2)
            b->full = true;
        else if (k >= 0)
            b->marks[k].serving = 1;
    }

    // 4. NR neighbours.
    add_nr_neighbours(*b, cell, ue, ue_bands, n_ue_bands);

    // 5. The replacement candidates of the UE's SCells.
    bool a6_objects = false;
    for (int j = 1; j < ue->n_serv_cells && !redcap && d->scell_a6.present && !b->full; j++) {
        const NrCell *sc_cell = ue->serv_cells[j]->cell;
        // Finds the configuration entry behind each of the UE's SCells. Only candidates of SCells
        // in use are measured, as A6 compares a neighbour with an SCell.
        for (int i = 0; i < cm->scell_count && i < cell->links.scell_count && !b->full; i++) {
            if (cell->links.scells[i] != sc_cell || !cell->links.a6 || !cell->links.a6[i])
                continue;
            for (int a = 0; a < cm->scells[i].a6_count; a++) {
                const int k = nr_meas_add_cell_object(ue_bands, n_ue_bands, b->nr, &b->n_nr,
                                                      cell->links.a6[i][a], nullptr);
                if (k == -2) {
                    b->full = true;
                    break;
                }
                if (k >= 0) {
                    b->marks[k].a6 = 1;
                    a6_objects = true;
                }
            }
        }
    }

    // 6. NR-DC candidates, 7. E-UTRA neighbours.
    add_nr_dc_candidates(*b, cell, ue, ue_bands, n_ue_bands);
    add_eutra_neighbours(*b, cell, ue);
    // The flag is only ever set here, never cleared. A UE whose NR-DC is being released qualifies
    // too, so its candidates are measured again for the next setup.
    if (b->n_nr_dc > 0 && (ue->mrdc_type == MRDC_TYPE_NONE ||
                           ue->cn_bearer_proc_type == CN_BEARER_PROC_MR_DC_RELEASE))
        ue->nr_dc_meas = 1;
    const bool nr_dc = b->n_nr_dc > 0 && ue->nr_dc_meas && ue->mrdc_type != MRDC_TYPE_SCG;

    NrRrc_MeasConfig *mc = &out->mc;
    mc->measObjectToAddModList_present = 1;
    const bool ntn_cell = cell->cell_common.ntn_band || cell->cell_common.ntn;
    // Table index k becomes object k + 1. With three NR objects they get ids 1 to 3 and the first
    // E-UTRA object gets 4.
    for (int k = 0; k < b->n_nr; k++) {
        NrRrc_MeasObjectToAddMod *e = nr_asn1_list_add(&mc->measObjectToAddModList);
        TVK_ASSERT(e);
        write_nr_object(e, k + 1, &b->nr[k], &b->marks[k], ntn_cell);
    }
    for (int k = 0; k < b->n_eutra; k++) {
        NrRrc_MeasObjectToAddMod *e = nr_asn1_list_add(&mc->measObjectToAddModList);
        TVK_ASSERT(e);
        write_eutra_object(e, b->n_nr + k + 1, &b->eutra[k]);
    }

    // 8. Gap need.
    const NrCell *gc = gap_cell(ue);
    const bool pattern = gc && gc->meas.gap.pattern_id >= 0;
    bool needed = false;
    // Gaps are needed for neighbours off the serving carriers, for measured SCell candidates and
    // for E-UTRA. An NCD-SSB also brings the need once the PCell's own frequency has neighbours.
    // Without a gap pattern nothing is asked for, whatever the objects are.
    if (pattern) {
        for (int k = 1; k < b->n_nr; k++)
            needed = needed || (b->marks[k].has_ncell && !b->marks[k].serving) ||
                     b->marks[k].scell_cand;
        needed = needed || b->n_eutra > 0 || (b->n_ncd > 0 && b->marks[0].has_ncell);
    }
    bool gap_now = false;
    // A UE that states a need for gaps gets one straight away. No A1 or A2 event is then
    // configured to control it, although number 1 remains set aside.
    if (pattern && ue->needs_gaps && ue->mrdc_type != MRDC_TYPE_SCG) {
        nr_ue_update_meas_gap_state(ue, 0, NR_GAP_STATE_CONFIGURE);
        gap_now = true;
    }
    // Periodical reports do not wait for a weak serving cell, so the A2 event cannot be relied on
    // to open the gap in time. It is requested now, and the record notes that the periodical
    // report is the reason.
    if (pattern && d->nr_periodical.present && d->nr_periodical.measure_neighbor_cells &&
        b->inter_ncell) {
        request_gap_now(ue);
        out->periodic_gap = 1;
    }
    bool scell_cands = false;
    // Collected even without a gap pattern, since the SCell report configurations below depend on
    // it too.
    for (int k = 0; k < b->n_nr; k++)
        scell_cands = scell_cands || b->marks[k].scell_cand;
    if (pattern && d->scell_present && d->gaps_required && scell_cands) {
        request_gap_now(ue);
        out->scell_gap = 1;
    }
    if (pattern && nr_dc && has_srb2(ue))
        request_gap_now(ue);
    if (pattern && d->eutra_periodical.present && b->n_eutra > 0) {
        request_gap_now(ue);
        out->periodic_gap = 1;
    }

    // 9. Report configurations.
    IdWriter w = {mc, needed ? 2 : 1, needed ? 2 : 1};
    // When gaps are needed, the writer above starts at 2 for both report configurations and
    // identities. Number 1 is kept for gap control even if no such event is written, so the first
    // periodical report then gets configuration 2 and not 1.
    const NrMeasTrigger *gap_ev = nullptr;
    int gap_kind = NR_MEAS_KIND_A2;
    if (needed && !gap_now) {
        // A2 reports that the serving cell has become weak, so a gap is worth its cost. A1 reports
        // that it has recovered. The state says which of the two is awaited next, and only that
        // one is configured.
        if (ue->gap_event_state == NR_GAP_EVENT_A1) {
            gap_ev = &d->a1;
            gap_kind = NR_MEAS_KIND_A1;
        } else {
            gap_ev = &d->a2;
        }
        if (!gap_ev->present) {
            gap_ev = nullptr;
        } else {
            mc->reportConfigToAddModList_present = 1;
            // Added directly and not through the writer, which has already moved past number 1.
            NrRrc_ReportConfigToAddMod *rc = nr_asn1_list_add(&mc->reportConfigToAddModList);
            TVK_ASSERT(rc);
            enb_build_report_config_a1a2a4_nr(rc, gap_ev, gap_kind, 1);
            out->gap_event_rc = 1;
            // Starts the cycle with A2. A state already reached is kept, so building again does
            // not lose track of which event is awaited.
            if (ue->gap_event_state == NR_GAP_EVENT_NONE)
                ue->gap_event_state = NR_GAP_EVENT_A2;
        }
    }
    int id;
    if (d->nr_periodical.present) {
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            periodical_nr(rc, id, &d->nr_periodical);
            out->nr_periodic_rc = (uint8_t)id;
        }
    }
    // Both configurations are written as a pair: A2 for candidates that the UE already has as
    // SCells, and A4 for those still to be added. Which one a carrier uses is decided when its
    // identity is written.
    if (d->scell_a4.present && scell_cands) {
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            enb_build_report_config_a1a2a4_nr(rc, &d->scell_a2, NR_MEAS_KIND_A2, id);
            out->scell_a2_rc = (uint8_t)id;
        }
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            enb_build_report_config_a1a2a4_nr(rc, &d->scell_a4, NR_MEAS_KIND_A4, id);
            out->scell_a4_rc = (uint8_t)id;
        }
    }
    if (a6_objects) {
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            enb_add_sa_mobility_report_config_nr(rc, id, &d->scell_a6);
            out->scell_a6_rc = (uint8_t)id;
        }
    }
    const bool scg = ue->mrdc_type == MRDC_TYPE_SCG;
    if (b->intra_ncell || b->inter_ncell) {
        // A secondary cell group gets the handover pair only. Redirection is left out for it
        // below.
        add_pair(w, *b, &d->ho_intra, &d->ho_inter, d->ho_equal, &out->nr_ho_intra_rc,
                 &out->nr_ho_inter_rc);
        if (!scg)
            add_pair(w, *b, &d->redirect_intra, &d->redirect_inter, d->redirect_equal,
                     &out->nr_redirect_intra_rc, &out->nr_redirect_inter_rc);
    }
    if (nr_dc) {
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            enb_build_report_config_a1a2a4_nr(rc, &d->nr_dc_setup_a4, NR_MEAS_KIND_A4, id);
            out->nr_dc_rc = (uint8_t)id;
        }
    }
    if (b->n_eutra > 0 && d->eutra_periodical.present) {
        if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
            periodical_eutra(rc, id, &d->eutra_periodical);
            out->eutra_periodic_rc = (uint8_t)id;
        }
    }
    if (b->n_eutra > 0) {
        const int sinr = ue->caps.eutra_rs_sinr;
        if (eutra_event_usable(&d->eutra_redirect, ue))
            if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
                enb_build_report_config_b1b2_nr(rc, id, &d->eutra_redirect, sinr);
                out->eutra_redirect_rc = (uint8_t)id;
            }
        if (eutra_event_usable(&d->eutra_handover, ue))
            if (NrRrc_ReportConfigToAddMod *rc = w.add_rc(&id)) {
                enb_build_report_config_b1b2_nr(rc, id, &d->eutra_handover, sinr);
                out->eutra_ho_rc = (uint8_t)id;
            }
    }

    // 10. Measurement identities. Handover identities need SRB2 (an SCG
    // context is served through its master's); without it their numbers are
    // consumed but nothing is written.
    const bool ho_ok = scg || has_srb2(ue);
    // Each serving SSB is watched by the same event. Object 1 takes the reserved identity 1 and
    // the NCD-SSBs take numbers from the writer, so with two of them they get 2 and 3 and the next
    // identity is 4.
    for (int k = 0; k < b->n_nr && out->gap_event_rc; k++)
        if (k == 0 || b->marks[k].ncd_ssb) {
            // Gap control has identity 1: the identities of the others start after.
            mc->measIdToAddModList_present = 1;
            NrRrc_MeasIdToAddMod *m = nr_asn1_list_add(&mc->measIdToAddModList);
            TVK_ASSERT(m);
            m->measId = k == 0 ? 1 : (uint32_t)w.next_meas_id++;
            m->measObjectId = (uint32_t)k + 1;
            m->reportConfigId = 1;
        }
    if (out->nr_periodic_rc) {
        // Serving SSBs are always reported. Carriers with neighbours join only if the description
        // asks for neighbour measurements.
        for (int k = 0; k < b->n_nr; k++)
            if (k == 0 || b->marks[k].ncd_ssb ||
                (d->nr_periodical.measure_neighbor_cells && b->marks[k].has_ncell))
                w.add_meas_id(k + 1, out->nr_periodic_rc);
    }
    for (int k = 0; k < b->n_nr; k++)
        if (b->marks[k].scell_cand)
            w.add_meas_id(k + 1, b->marks[k].serving ? out->scell_a2_rc : out->scell_a4_rc);
    for (int k = 0; k < b->n_nr; k++)
        if (b->marks[k].a6)
            w.add_meas_id(k + 1, out->scell_a6_rc);
    // Handover comes before redirection for each carrier. As an example, take gap control on 1,
    // periodical reports for objects 1 and 2 on 2 and 3, and neighbours on object 2 only: its
    // handover identity is 4 and its redirection identity 5.
    for (int k = 0; k < b->n_nr; k++) {
        if (!b->marks[k].has_ncell)
            continue;
        w.add_meas_id(k + 1, k == 0 ? out->nr_ho_intra_rc : out->nr_ho_inter_rc, ho_ok);
        w.add_meas_id(k + 1, k == 0 ? out->nr_redirect_intra_rc : out->nr_redirect_inter_rc);
    }
    // Setting up NR-DC has the same SRB2 condition as handover, and without it the numbers are
    // used up in the same way.
    for (int k = 0; k < b->n_nr; k++)
        if (b->marks[k].nr_dc)
            w.add_meas_id(k + 1, out->nr_dc_rc, ho_ok);
    for (int k = 0; k < b->n_eutra; k++)
        w.add_meas_id(b->n_nr + k + 1, out->eutra_periodic_rc);
    // All periodical identities precede the event ones, so this is a second pass and not part of
    // the loop above.
    for (int k = 0; k < b->n_eutra; k++) {
        w.add_meas_id(b->n_nr + k + 1, out->eutra_redirect_rc);
        w.add_meas_id(b->n_nr + k + 1, out->eutra_ho_rc, ho_ok);
    }

    // 11. s-Measure and the filters.
    if (d->s_measure_threshold != NR_S_MEASURE_NONE) {
        // Choice 0 is the SSB threshold and 1 the CSI-RS one. The value is written through
        // ssb_RSRP in both cases, as the two alternatives share storage.
        mc->s_MeasureConfig_present = 1;
        mc->s_MeasureConfig.choice = d->s_measure_type == 1 ? 0 : 1; // ssb-RSRP, csi-RSRP
        mc->s_MeasureConfig.u.ssb_RSRP = d->s_measure_threshold;
    }
    quantity_config(mc, d, b->n_eutra > 0);
    tvk_free(b);
}

// Fills the record for a UE from its cell. The explicit configuration wins over the description,
// and a configuration given to the UE from outside leaves the record untouched.
void
nr_ue_build_meas_config(NrUeCtx *ue, NrUeMeasConfig *out)
{
    if (ue->meas_given)
        return;
    NrCell *cell = ue->cell;
    if (cell->meas.meas_config)
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &out->mc, cell->meas.meas_config) ==
                   0);
    else if (cell->meas.desc_present)
        enb_build_meas_config_nr(cell, ue, out);
    // Runs after the build, since the build may just have moved gap entry 0 to the configure
    // state.
    enb_set_meas_gap_nr(ue, &out->mc);
}

namespace
{

// Moves the additions of @p src (lists, s-Measure, filters, gap) into
// @p delta behind its removals; @p src is left empty.
void
move_additions(NrRrc_MeasConfig *delta, NrRrc_MeasConfig *src)
{
    delta->measObjectToAddModList_present = src->measObjectToAddModList_present;
    // Swapping hands over the elements without copying them. Whatever the delta held in its
    // addition lists goes to the source and is freed with it at the end.
    std::swap(delta->measObjectToAddModList, src->measObjectToAddModList);
    delta->reportConfigToAddModList_present = src->reportConfigToAddModList_present;
    std::swap(delta->reportConfigToAddModList, src->reportConfigToAddModList);
    delta->measIdToAddModList_present = src->measIdToAddModList_present;
    std::swap(delta->measIdToAddModList, src->measIdToAddModList);
    if (src->s_MeasureConfig_present) {
        delta->s_MeasureConfig_present = 1;
        delta->s_MeasureConfig = src->s_MeasureConfig;
    }
    if (src->quantityConfig_present) {
        // remove_all() may already have put default filters here. They own a list, so they are
        // freed before the new ones take their place; simply overwriting them would leak it.
        asn1_free_contents(asn1_type_nr_rrc_QuantityConfig, &delta->quantityConfig);
        memset(&delta->quantityConfig, 0, sizeof(delta->quantityConfig));
        delta->quantityConfig_present = 1;
        std::swap(delta->quantityConfig, src->quantityConfig);
    }
    // A new gap configuration replaces the releases that remove_all() wrote. If there is none,
    // those releases stay and the UE drops its gap.
    if (src->measGapConfig_present) {
        asn1_free_contents(asn1_type_nr_rrc_MeasGapConfig, &delta->measGapConfig);
        memset(&delta->measGapConfig, 0, sizeof(delta->measGapConfig));
        delta->measGapConfig_present = 1;
        std::swap(delta->measGapConfig, src->measGapConfig);
    }
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, src);
    memset(src, 0, sizeof(*src));
}

// @p delta takes back everything @p p configured.
void
remove_all(NrRrc_MeasConfig *delta, const NrRrc_MeasConfig *p)
{
    // The three lists have matching remove lists, so their ids are enough. The settings further
    // down have none and are put back by value instead.
    if (p->measObjectToAddModList_present)
        for (uint64_t i = 0; i < p->measObjectToAddModList.count; i++)
            nr_asn1_list_push_id(&delta->measObjectToRemoveList_present,
                                 &delta->measObjectToRemoveList,
                                 p->measObjectToAddModList.elems[i].measObjectId);
    if (p->reportConfigToAddModList_present)
        for (uint64_t i = 0; i < p->reportConfigToAddModList.count; i++)
            nr_asn1_list_push_id(&delta->reportConfigToRemoveList_present,
                                 &delta->reportConfigToRemoveList,
                                 p->reportConfigToAddModList.elems[i].reportConfigId);
    if (p->measIdToAddModList_present)
        for (uint64_t i = 0; i < p->measIdToAddModList.count; i++)
            nr_asn1_list_push_id(&delta->measIdToRemoveList_present, &delta->measIdToRemoveList,
                                 p->measIdToAddModList.elems[i].measId);
    // The threshold has no removal of its own. It is sent again with the value 0 and with the same
    // choice as before.
    if (p->s_MeasureConfig_present) {
        delta->s_MeasureConfig_present = 1;
        delta->s_MeasureConfig.choice = p->s_MeasureConfig.choice;
        delta->s_MeasureConfig.u.ssb_RSRP = 0;
    }
    // Filters cannot be removed either, so every coefficient returns to fc4, the ASN.1 default.
    // The E-UTRA part is reset only if it had been configured.
    if (p->quantityConfig_present) {
        delta->quantityConfig_present = 1;
        delta->quantityConfig.quantityConfigNR_List_present = 1;
        NrRrc_QuantityConfigNR *q = nr_asn1_list_add(&delta->quantityConfig.quantityConfigNR_List);
        TVK_ASSERT(q);
        for (NrRrc_FilterConfig *f :
             {&q->quantityConfigCell.ssb_FilterConfig, &q->quantityConfigCell.csi_RS_FilterConfig})
            f->filterCoefficientRSRP = f->filterCoefficientRSRQ = f->filterCoefficientRS_SINR =
                    kFc4;
        if (p->quantityConfig.quantityConfigEUTRA_present) {
            delta->quantityConfig.quantityConfigEUTRA_present = 1;
            NrRrc_FilterConfig *f = &delta->quantityConfig.quantityConfigEUTRA;
            f->filterCoefficientRSRP = f->filterCoefficientRSRQ = f->filterCoefficientRS_SINR =
                    kFc4;
        }
    }
    const NrRrc_MeasGapConfig *g = &p->measGapConfig;
    // Only the gap kinds that were configured are released. Their present flags are copied and the
    // choice is set to 0 for all three, which has no effect on a kind that is not present.
    if (p->measGapConfig_present && (g->gapFR1_present || g->gapFR2_present || g->gapUE_present)) {
        NrRrc_MeasGapConfig *o = &delta->measGapConfig;
        delta->measGapConfig_present = 1;
        o->gapFR1_present = g->gapFR1_present;
        o->gapFR2_present = g->gapFR2_present;
        o->gapUE_present = g->gapUE_present;
        o->gapFR1.choice = o->gapFR2.choice = o->gapUE.choice = 0; // release
    }
    const NrRrc_MeasGapSharingConfig *gs = &p->measGapSharingConfig;
    if (p->measGapSharingConfig_present) {
        NrRrc_MeasGapSharingConfig *o = &delta->measGapSharingConfig;
        delta->measGapSharingConfig_present = 1;
        o->gapSharingFR1_present = gs->gapSharingFR1_present;
        o->gapSharingFR2_present = gs->gapSharingFR2_present;
        o->gapSharingUE_present = gs->gapSharingUE_present;
        o->gapSharingFR1.choice = o->gapSharingFR2.choice = o->gapSharingUE.choice = 0;
    }
}

} // namespace

// Replaces the whole configuration: it removes everything in prev and then adds a fresh build.
// Returns 1 if the delta has something to send. The new record belongs to the caller and is null
// when the cell has no measurement configuration.
int
nr_ue_update_meas_config(NrUeCtx *ue, NrRrc_MeasConfig *delta, NrUeMeasConfig **out_new,
                         const NrUeMeasConfig *prev)
{
    *out_new = nullptr;
    if (prev)
        remove_all(delta, &prev->mc);
    // Evaluated before the additions are moved in, so it tells whether prev left anything to take
    // back. It is the result when the cell has nothing to add.
    const bool removed = delta->measObjectToRemoveList_present ||
                         delta->reportConfigToRemoveList_present ||
                         delta->measIdToRemoveList_present || delta->s_MeasureConfig_present ||
                         delta->quantityConfig_present || delta->measGapConfig_present ||
                         delta->measGapSharingConfig_present;
    NrCell *cell = ue->cell;
    if (!cell->meas.meas_config && !cell->meas.desc_present)
        return removed ? 1 : 0;
    // The record keeps what the UE holds afterwards; the delta adds the
    // same behind its removals.
    NrUeMeasConfig *rec = nr_ue_meas_config_new();
    TVK_ASSERT(rec);
    if (cell->meas.meas_config)
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &rec->mc, cell->meas.meas_config) ==
                   0);
    else
        enb_build_meas_config_nr(cell, ue, rec);
    enb_set_meas_gap_nr(ue, &rec->mc);
    NrRrc_MeasConfig add;
    memset(&add, 0, sizeof(add));
    // The additions are a deep copy. move_additions() gives their lists away to the delta, while
    // the record has to keep its own for later comparison.
    TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &add, &rec->mc) == 0);
    move_additions(delta, &add);
    *out_new = rec;
    return 1;
}

// Writes the full configuration, not a delta. It prefers what the UE already holds and builds a
// new one only if there is no record.
void
nr_ue_fill_meas_config(NrUeCtx *ue, NrRrc_MeasConfig *out)
{
    if (ue->meas_config) {
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, out, &ue->meas_config->mc) == 0);
        // The stored gap may be out of date. It is dropped here and set again from the current gap
        // state at the end.
        asn1_free_contents(asn1_type_nr_rrc_MeasGapConfig, &out->measGapConfig);
        memset(&out->measGapConfig, 0, sizeof(out->measGapConfig));
        out->measGapConfig_present = 0;
    } else if (NrUeMeasConfig *rec = nr_ue_meas_config_new()) {
        enb_build_meas_config_nr(ue->cell, ue, rec);
        *out = rec->mc;
        // The structure was copied by value, so its lists now belong to the output. Only the outer
        // record is released; freeing its contents as well would leave the output with dangling
        // pointers.
        asn1_free(rec);
    }
    enb_set_meas_gap_nr(ue, out);
}

int
nr_ue_meas_enabled(const NrUeCtx *ue)
{
    return ue->caps.intra_inter_f_meas || ue->caps.event_a_meas;
}

/* ---- Reconfiguration ---- */

int
nr_reconf_build_meas_config(NrUeCtx *ue, UeRrcTransaction *t, int reason, NrRrc_MeasConfig *mc,
                            NrRrc_CellGroupConfig *cgc)
{
    // Decides whether this reconfiguration carries measurements. What to send goes to mc, and the
    // full resulting configuration is attached to the transaction until the UE confirms it. The
    // return value says whether mc has to be sent.
    NrCell *cell = ue->cell;
    switch (reason) {
    case RRC_RECONF_INITIAL:
    case RRC_RECONF_REESTABLISHMENT:
    case RRC_RECONF_MEAS_GAP:
    case RRC_RECONF_RSTD_GAP:
        break;
    case RRC_RECONF_ECID:
        if (!nr_cell_has_meas_config(cell, NR_MEAS_HAS_EXPLICIT | NR_MEAS_HAS_DESC))
            return 0;
        break;
    // For an SCell change there is something to update only if the UE already has a measurement
    // configuration.
    case RRC_RECONF_SCELL:
        if (!ue->meas_config)
            return 0;
        break;
    default:
        return 0;
    }
    if (ue->mrdc_type == MRDC_TYPE_SCG)
        return 0;
    // A configuration given through the remote API is replaced only by the
    // cell's literal one.
    if (ue->meas_given && !nr_cell_has_meas_config(cell, NR_MEAS_HAS_EXPLICIT))
        return 0;
    const bool cell_has = nr_cell_has_meas_config(cell, NR_MEAS_HAS_EXPLICIT | NR_MEAS_HAS_DESC);
    // With nothing to configure and nothing to take back there is no message. If only the UE has a
    // configuration, the update path below removes it.
    if (!cell_has && !ue->meas_config)
        return 0;
    if (nr_cell_has_meas_config(cell, NR_MEAS_HAS_EXPLICIT))
        nr_ue_update_meas_gap_state(ue, 0, NR_GAP_STATE_CONFIGURE);

    NrUeMeasConfig *rec = nullptr;
    int send;
    // After a reestablishment the new build is compared with what the UE should hold, provided
    // there is such a configuration. This is read before the pending record is replaced below,
    // because that record may be the one compared with.
    const bool delta = reason == RRC_RECONF_REESTABLISHMENT && nr_ue_current_meas_config(ue);
    if ((reason == RRC_RECONF_INITIAL || delta) && cell_has) {
        rec = nr_ue_meas_config_new();
        TVK_ASSERT(rec);
        nr_ue_build_meas_config(ue, rec);
        if (delta) {
            send = nr_ue_meas_config_delta(ue, mc, &rec->mc);
        } else {
            TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, mc, &rec->mc) == 0);
            // A build that failed early can leave the copy empty, and then nothing is sent.
            send = mc->measObjectToAddModList_present || mc->reportConfigToAddModList_present ||
                   mc->measIdToAddModList_present || mc->quantityConfig_present ||
                   mc->measGapConfig_present;
        }
    } else {
        // Reached for the gap, ECID and SCell reasons, for a reestablishment without a known
        // configuration, and whenever the cell has no configuration. It takes back all the UE
        // holds and adds the new build, if there is one.
        send = nr_ue_update_meas_config(ue, mc, &rec, ue->meas_config);
    }
    // Only removals: the UE is left with an empty configuration.
    if (!rec && send) {
        rec = nr_ue_meas_config_new();
        TVK_ASSERT(rec);
    }
    if (rec) {
        nr_cgc_link_scell_meas_objects(ue, cgc, &rec->mc);
        // A transaction owns its pending value, so an earlier one is freed by its own type before
        // the record takes its place. From here on the record belongs to the transaction.
        if (t->pending.value && t->pending.type)
            asn1_free_value(t->pending.type, t->pending.value);
        t->pending.type = asn1_type_nr_rrc_MeasConfig;
        t->pending.value = rec;
    }
    // The message part is emptied so that the caller does not encode leftovers. The record stays
    // attached to the transaction all the same.
    if (!send) {
        asn1_free_contents(asn1_type_nr_rrc_MeasConfig, mc);
        memset(mc, 0, sizeof(*mc));
    }
    return send;
}

// Called once the UE has confirmed the reconfiguration; the pending record then becomes the UE's
// configuration.
void
nr_ue_meas_reconf_complete(NrUeCtx *ue, UeRrcTransaction *t)
{
    if (t->pending.value && t->pending.type == asn1_type_nr_rrc_MeasConfig) {
        nr_free_asn1_msg(&ue->meas_config);
        ue->meas_config = static_cast<NrUeMeasConfig *>(t->pending.value);
        // Ownership has moved to the UE context. Clearing both fields keeps the transaction from
        // freeing the record when it ends.
        t->pending.value = nullptr;
        t->pending.type = nullptr;
    }
    // The gap released by this reconfiguration is gone.
    if (t->reason == RRC_RECONF_MEAS_GAP && ue->meas_gap_state[0] == NR_GAP_STATE_ALLOCATED)
        nr_ue_update_meas_gap_state(ue, 0, NR_GAP_STATE_NONE);
}
