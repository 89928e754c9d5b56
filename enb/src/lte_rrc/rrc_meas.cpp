/// The MeasConfig of an LTE UE built from its PCell's measurement
/// description: measurement objects, report configurations and measIds in
/// their fixed orders, quantity configuration, s-Measure and the gap
/// decision.
#include "enb/lte_rrc/rrc_meas.h"

#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/band.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// A cell whose individual offset equals this index gets no entry in an object's cell list, because
// a cell that is not listed already has an offset of 0 dB. encode_object also uses it as the
// offsetFreq of each E-UTRA object.
constexpr int Q_OFFSET_DB0 = 15;      ///< Q-OffsetRange index of dB0
// One build can make up to 17: A1 or A2, periodical, four for handover and redirection, SCell A2
// and A4, A6, NR periodical, EN-DC B1, two for NR neighbours, interference and three for E-CID.
// Check this bound when adding another kind, since new_rc asserts on it.
constexpr int REPORT_CONFIG_MAX = 20; ///< report configurations one build makes
constexpr int UE_OPT_MEAS_GAP = 0;    ///< per-UE option of the measurement gap
constexpr int SRB2_ID = 2;

enum {
    EV_A1 = 0,
    EV_A2 = 1,
    EV_A3 = 2,
    EV_A4 = 3,
    EV_A5 = 4,
    EV_A6 = 5,
    TRIGGER_EVENT = 0,
    TRIGGER_PERIODICAL = 1,
    REPORT_BOTH = 1,
    REPORT_SAME = 0,
    INTERVAL_MS120 = 0,
    AMOUNT_R1 = 0,
    AMOUNT_INFINITY = 7,
    PURPOSE_STRONGEST_CELLS = 0,
    RC_EUTRA = 0,
    MEAS_OBJ_CHOICE_EUTRA = 0,
    MEAS_OBJ_CHOICE_NR = 5, ///< measObjectNR-r15
};

// Gives the list a zeroed array with room for n elements and leaves count at 0, so the caller must
// raise count as it fills the elements. For n = 0 it still allocates one byte, which keeps elems
// non-null. A failed allocation ends in the assertion, so the result is true whenever the function
// returns.
template <typename L>
bool
list_alloc(L &l, size_t n)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(n ? n * sizeof(*l.elems) : 1));
    TVK_ASSERT(l.elems);
    l.count = 0;
    l.capacity = n;
    return true;
}

// The value is written through the RSRP member whichever quantity is chosen. This works because
// the union's members share their storage, so it relies on both alternatives being integers of the
// same type.
void
set_threshold(LteRrc_ThresholdEUTRA *t, int quantity, int value)
{
    t->choice = (uint32_t)quantity; // threshold-RSRP 0, threshold-RSRQ 1
    t->u.threshold_RSRP = (uint32_t)value;
}

// Sets the reporting part that the event configurations share: both quantities, the 120 ms
// interval and a single report. It overwrites reportQuantity, so a caller that wants another value
// must set it after this call, as fill_interference does.
void
report_tail(LteRrc_ReportConfigEUTRA *r, int max_cells)
{
    r->reportQuantity = REPORT_BOTH;
    r->maxReportCells = (uint32_t)max_cells;
    r->reportInterval = INTERVAL_MS120;
    r->reportAmount = AMOUNT_R1;
}

constexpr int NR_SSB_MU_MAX = 3; ///< SSB spacings up to 120 kHz are measured

// One NR carrier of the scratch table.
struct NrObjEntry {
    // This is the key of the entry: find_nr_object compares nothing else, so cells on one SSB
    // ARFCN share one measurement object.
    int32_t arfcn; // SSB ARFCN
    uint16_t band;
    uint8_t ssb_mu;
    NrSmtc smtc;
    // This mark and neighbour are independent. A carrier can hold both and then gets links of both
    // kinds, while an entry made for E-CID holds neither.
    uint8_t en_dc;     // a cell of en_dc_scg_cell_list
    uint8_t neighbour; // an NR neighbour for redirection or handover
};

constexpr int NR_SSB_PERIOD_MAX = 32; ///< 160 ms in 5 ms units

// The whole state of one build.
struct Build {
    LteUeCtx *ue;
    LteCell *cell;
    const LteMeasDesc *d;
    // Scratch array of cap entries, allocated and freed by enb_build_meas_config. Entry 0 is the
    // PCell carrier, and later steps test for index 0 to tell intra-frequency from
    // inter-frequency.
    MeasObjEntry *tab;
    // The limit applies to E-UTRA and NR objects together, although only the E-UTRA ones are
    // stored in tab.
    int cap;
    int n = 0;
    // Entry i gets the identity obj_start + i and NR entry j gets obj_start + n + j. With
    // obj_start 1 and three E-UTRA entries, the first NR object is therefore 4.
    int obj_start = 1;  // measObjectId of entry 0
    bool intra = false; // a neighbour on the PCell carrier
    bool inter = false; // a neighbour on another carrier
    // Counts the carriers that a measured SCell was the first to bring into the table. An SCell on
    // a carrier already listed sets scell_meas there but does not raise this count.
    int n_new_scell_meas = 0;
    NrObjEntry nr[NR_MEAS_OBJ_MAX];
    int n_nr = 0; // NR objects (EN-DC, then neighbours), after the E-UTRA ones
    int n_en_dc = 0;
    // Counts carriers, not cells: two NR neighbours on the same SSB ARFCN raise it once.
    int n_nr_neigh = 0;
    int rc_count = 0;
    // Neither this array nor nr is cleared when a Build is declared, so entries hold no usable
    // content until new_rc or add_nr_object hands them out.
    LteRrc_ReportConfigToAddMod rc[REPORT_CONFIG_MAX];
};

// Returns 0 when the EARFCN converts to no positive frequency. Callers treat 0 as a carrier that
// cannot be measured.
int
band_of(int earfcn)
{
    int band = 0;
    return lte_earfcn_to_freq(&band, earfcn) > 0 ? band : 0;
}

// Step 1 and 2 carrier of an LTE cell.
MeasCarrier
cell_carrier(const LteCell *cell)
{
    // The bands pointer is borrowed from the cell, so the result must not be used after the cell
    // or its band list has gone.
    MeasCarrier c = {};
    c.earfcn = cell->cell_common.dl_earfcn;
    c.n_bands = cell->cell_common.multi_band_count;
    c.bands = cell->cell_common.multi_band_list;
    c.bw_index = cell->bw_index;
    c.antenna_port1 = cell->csi.n_antenna_dl > 1;
    return c;
}

// Adds a cell or updates it: a PCI that is already listed just takes the new offset, so the last
// caller wins. Once MEAS_OBJECT_CELLS_MAX cells are listed, a new PCI is dropped silently and is
// measured without an individual offset.
void
object_add_cell(MeasObjEntry *o, int pci, int offset)
{
    for (int i = 0; i < o->n_cells; i++) {
        if (o->pci[i] == pci) {
            o->offset[i] = (uint8_t)offset;
            return;
        }
    }
    if (o->n_cells >= MEAS_OBJECT_CELLS_MAX)
        return;
    o->pci[o->n_cells] = (uint16_t)pci;
    o->offset[o->n_cells] = (uint8_t)offset;
    o->n_cells++;
}

// Measurement objects, in their fixed order. @return false when the PCell
// carrier cannot be measured.
bool
collect_objects(Build &b)
{
    LteUeCtx *ue = b.ue;
    LteCell *cell = b.cell;
    const LteMeasDesc *d = b.d;
    int added;
    // 1. The PCell carrier.
    MeasCarrier pc = cell_carrier(cell);
    // The table is still empty here, so the PCell carrier lands at index 0, which the rest of the
    // build relies on. No other step may add an object before this one.
    if (ue_add_meas_object(ue, b.tab, b.cap, &b.n, &pc, &added) != 0)
        return false;
    b.tab[0].serving = 1;

    // 2. The SCell list.
    const CellCommon *cm = &cell->cell_common;
    // Carrier aggregation came with Release 10, so an older UE gets no objects from the SCell
    // list.
    if (ue_as_release(ue) >= RRC_REL_10) {
        for (int i = 0; i < cm->scell_count; i++) {
            const LteScellEntry *e = &cm->scells[i];
            // An entry with rrc_configuration 0 gets an object in any case, and one with 1 only if
            // an SCell A4 is described. Entries with other values are skipped.
            const bool meas = e->rrc_configuration == 1 && d->scell_a4_present;
            if (e->rrc_configuration != 0 && !meas)
                continue;
            LteCell *sc = ue_find_lte_cell(ue, e->cell_id);
            if (!sc)
                continue;
            MeasCarrier c = cell_carrier(sc);
            const int k = ue_add_meas_object(ue, b.tab, b.cap, &b.n, &c, &added);
            // -2 means the table is full, which ends the collecting but is not a failure: the
            // build goes on with the objects found so far. Other negative results concern this
            // carrier alone, so the loop moves on.
            if (k == -2)
                return true;
            if (k < 0)
                continue;
            MeasObjEntry *o = &b.tab[k];
            int pos;
            // A cell found in the UE's own cell entries is marked as serving, and its
            // measObjectId, not its table index, is noted at the position found. The mark must be
            // set before the offset test below, which leaves out objects that are serving.
            if (ue_find_cell_entry_by_ptr(ue, &sc->cell_common, &pos) >= 0) {
                o->serving = 1;
                ue->scell_cand_meas_obj[pos] = (int8_t)(b.obj_start + k);
            }
            if (meas) {
                o->scell_meas = 1;
                if (added)
                    b.n_new_scell_meas++;
                if (e->individual_offset != Q_OFFSET_DB0 && !o->serving)
                    object_add_cell(o, sc->dl_mod_cfg.n_id_cell, e->individual_offset);
            }
        }
    }

    // 3. E-UTRA neighbours.
    LteNcell *nc;
    // A null next pointer means that the list head was never initialised, and walking it would
    // dereference null.
    if (!cell->cell_common.ncell_list.next)
        return true;
    list_for_each_entry(nc, &cell->cell_common.ncell_list, link)
    {
        if (nc->type != NCELL_TYPE_EUTRA || !band_of(nc->dl_earfcn))
            continue;
        // A UE connected to the 5G core skips neighbours whose tac_5gc is negative.
        if (ue->c.cn_5gc && nc->tac_5gc < 0)
            continue;
        MeasCarrier c = {};
        c.earfcn = nc->dl_earfcn;
        c.n_bands = nc->multi_band_count;
        c.bands = nc->multi_band;
        c.bw_index = (uint8_t)nc->allowed_meas_bandwidth;
        c.antenna_port1 = nc->antenna_port_1;
        // The index returned also sorts the neighbour: 0 is the PCell carrier and sets intra, a
        // higher index sets inter. These two flags later decide which handover and redirection
        // configurations are made.
        const int k = ue_add_meas_object(ue, b.tab, b.cap, &b.n, &c, &added);
        if (k == -2)
            return true;
        if (k < 0)
            continue;
        MeasObjEntry *o = &b.tab[k];
        o->neighbour = 1;
        // With several neighbours on one carrier, the last one in the list sets this value for the
        // shared object.
        o->neigh_cell_config = (uint8_t)nc->neigh_cell_config;
        if (nc->individual_offset != Q_OFFSET_DB0)
            object_add_cell(o, nc->n_id_cell, nc->individual_offset);
        (k == 0 ? b.intra : b.inter) = true;
    }

    // 4. A6 candidates of the UE's SCell candidates.
    if (d->scell_a6.present) {
        for (int j = 0; j < ue->scell_cand_count; j++) {
            // scell_cand holds indices into the PCell's SCell list. The range check keeps an index
            // that does not fit that list from reading outside it.
            const int ei = ue->scell_cand[j];
            if (ei < 0 || ei >= cm->scell_count)
                continue;
            const LteScellEntry *e = &cm->scells[ei];
            for (int a = 0; a < e->a6_count; a++) {
                LteCell *ac = ue_find_lte_cell(ue, e->a6[a]);
                if (!ac)
                    continue;
                MeasCarrier c = cell_carrier(ac);
                const int k = ue_add_meas_object(ue, b.tab, b.cap, &b.n, &c, &added);
                if (k == -2)
                    return true;
                // A carrier already marked for A6 is skipped, so it gets one A6 link however many
                // candidates name it. The skip also means that the later candidate does not note
                // this object as its own.
                if (k < 0 || b.tab[k].a6)
                    continue;
                b.tab[k].a6 = 1;
                ue->scell_cand_meas_obj[j] = (int8_t)(b.obj_start + k);
            }
        }
    }
    return true;
}

// Whether the UE supports NR standalone band @p band.
bool
ue_supports_sa_band(const LteUeCtx *ue, int band)
{
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    for (int i = 0; i < caps->sa_band_count; i++)
        if (caps->sa_bands[i] == band)
            return true;
    return false;
}

// Whether the UE lists @p band among its EN-DC bands.
bool
ue_supports_endc_band(const LteUeCtx *ue, int band)
{
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    for (int i = 0; i < caps->endc_band_count; i++)
        if (caps->endc_bands[i] == band)
            return true;
    return false;
}

// The NR object of SSB ARFCN @p arfcn, or null (each carrier has one).
NrObjEntry *
find_nr_object(Build &b, int arfcn)
{
    for (int i = 0; i < b.n_nr; i++)
        if (b.nr[i].arfcn == arfcn)
            return &b.nr[i];
    return nullptr;
}

// A new NR object after the others; null when the object identities or the
// table are used up.
NrObjEntry *
add_nr_object(Build &b, int arfcn, int band, uint8_t ssb_mu, const NrSmtc &smtc)
{
    // The first test shares the identity range with the E-UTRA objects: with cap 10 and 8 E-UTRA
    // entries, two NR objects fit. It needs b.n to be final, so the E-UTRA objects must be
    // collected first; adding one later would also shift the NR identities.
    if (b.n + b.n_nr >= b.cap || b.n_nr >= NR_MEAS_OBJ_MAX)
        return nullptr;
    NrObjEntry *o = &b.nr[b.n_nr++];
    memset(o, 0, sizeof(*o));
    o->arfcn = arfcn;
    o->band = (uint16_t)band;
    o->ssb_mu = ssb_mu;
    o->smtc = smtc;
    return o;
}

// Step 5: the NR cells the UE may take as EN-DC secondary cell group.
void
collect_en_dc_objects(Build &b)
{
    LteUeCtx *ue = b.ue;
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    // EN-DC objects need a configured B1, NR security data for the UE, complete capabilities and
    // EN-DC support. If one of these is lacking, n_en_dc stays 0 and no EN-DC report configuration
    // is made.
    if (!b.d->en_dc_b1.present || !ue->nr_sec_present || !ue->cap_complete || !caps->en_dc_r15)
        return;
    for (int k = 0; k < b.cell->nr_scg_count; k++) {
        const NrCell *nc = nr_find_cell_by_id(ue->c.enb, b.cell->nr_scg_cell_id[k]);
        if (!nc)
            continue;
        int band = 0;
        // Takes the first band in the cell's own order that the UE lists for EN-DC. The loop stops
        // as soon as band is set, and 0 afterwards means that no band matched.
        for (int i = 0; i < nc->band_count && !band; i++)
            if (ue_supports_endc_band(ue, nc->bands[i]))
                band = nc->bands[i];
        if (!band || nc->ssb_mu > NR_SSB_MU_MAX || nc->ssb_period > NR_SSB_PERIOD_MAX ||
            !ue_check_mrdc_band_comb(ue, &nc->cell_common, 0))
            continue;
        NrSmtc smtc;
        nr_cell_get_smtc(&smtc, nc);
        NrObjEntry *o = find_nr_object(b, nc->ssb_nr_arfcn);
        if (o) {
            // A second cell on the same carrier cannot have an object of its own, so its SSB
            // timing is merged into the existing one when the two differ. With another subcarrier
            // spacing the object stays as the first cell made it.
            if (o->ssb_mu == nc->ssb_mu &&
                (o->smtc.period != smtc.period || o->smtc.offset != smtc.offset ||
                 o->smtc.duration != smtc.duration))
                nr_smtc_add(&o->smtc, &smtc);
            // No mark is needed here. This step runs before the other NR steps, so an entry it
            // finds was made by this loop and already has en_dc set.
            continue;
        }
        o = add_nr_object(b, nc->ssb_nr_arfcn, band, nc->ssb_mu, smtc);
        if (!o)
            return;
        o->en_dc = 1;
        b.n_en_dc++;
    }
}

// Step 6: NR neighbours for NR redirection or handover of an EPC UE.
void
collect_nr_objects(Build &b)
{
    LteUeCtx *ue = b.ue;
    const LteMeasDesc *d = b.d;
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    const LteMeasNrEvent *rd = &d->nr_redirect, *ho = &d->nr_handover;
    if (!rd->present && !ho->present)
        return;
    // True when at least one configured event is a B1. If redirection uses B2 and handover B1, a
    // UE without B2 support still gets the NR objects, and the builder later leaves out just the
    // redirection event.
    const bool b1 = (rd->present && !rd->b2) || (ho->present && !ho->b2);
    if (ue->c.cn_5gc || !caps->sa_nr_r15 || ue->nr_restricted_5gs || !ue->cap_complete ||
        (!b1 && !caps->event_b2_r15))
        return;
    if (!b.cell->cell_common.ncell_list.next)
        return;
    LteNcell *n;
    list_for_each_entry(n, &b.cell->cell_common.ncell_list, link)
    {
        if (n->type != NCELL_TYPE_NR)
            continue;
        // The list mixes record kinds through a common first part, so the type test above must
        // come before this cast.
        const NrNcell *x = reinterpret_cast<const NrNcell *>(n);
        int band = 0;
        for (int i = 0; i < x->band_count && !band; i++)
            if (ue_supports_sa_band(ue, x->bands[i]))
                band = x->bands[i];
        if (!band || x->ssb_mu > NR_SSB_MU_MAX)
            continue;
        NrObjEntry *o = find_nr_object(b, x->ssb_nr_arfcn);
        if (o) {
            // Timing is merged only if this neighbour has its own SMTC and the same spacing as the
            // object. Otherwise the timing already stored stays in force.
            if (o->ssb_mu == x->ssb_mu && x->smtc.present &&
                (o->smtc.period != x->smtc.period || o->smtc.offset != x->smtc.offset ||
                 o->smtc.duration != x->smtc.duration))
                nr_smtc_add(&o->smtc, &x->smtc);
            // The object may come from the EN-DC step and not be counted as a neighbour yet.
            // Testing the mark before setting it keeps n_nr_neigh at one per carrier.
            if (!o->neighbour)
                b.n_nr_neigh++;
            o->neighbour = 1;
            continue;
        }
        o = add_nr_object(b, x->ssb_nr_arfcn, band, x->ssb_mu, x->smtc);
        if (!o)
            return;
        o->neighbour = 1;
        b.n_nr_neigh++;
    }
}

// Step 7: the NR carriers that a running E-CID measurement asking for NR
// neighbours needs, from the NR entries of ncell_list in a band the UE
// supports stand-alone, each carrier once.
void
collect_ecid_nr_objects(Build &b)
{
    LteUeCtx *ue = b.ue;
    const EcidCtx *c = ue->ecid_ctx;
    // The same stopping test is made in the builder, so a measurement that is being stopped gets
    // neither objects nor links.
    if (!c || c->state == ECID_STATE_STOPPING || !c->inter_rat_req ||
        !b.cell->cell_common.ncell_list.next)
        return;
    LteNcell *n;
    list_for_each_entry(n, &b.cell->cell_common.ncell_list, link)
    {
        if (n->type != NCELL_TYPE_NR)
            continue;
        const NrNcell *x = reinterpret_cast<const NrNcell *>(n);
        int band = 0;
        for (int i = 0; i < x->band_count && !band; i++)
            if (ue_supports_sa_band(ue, x->bands[i]))
                band = x->bands[i];
        if (!band)
            continue;
        // A carrier that is already in the table is used as it stands, without merging the timing.
        // This step runs last, so objects made for EN-DC or neighbours serve E-CID too.
        if (find_nr_object(b, x->ssb_nr_arfcn))
            continue;
        if (!add_nr_object(b, x->ssb_nr_arfcn, band, x->ssb_mu, x->smtc))
            return;
    }
}

// One NR event report configuration (B1 or B2), TS 36.331 ReportConfigInterRAT.
void
fill_nr_event(LteRrc_ReportConfigToAddMod *r, int id, const LteMeasNrEvent *e)
{
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = 1; // reportConfigInterRAT
    LteRrc_ReportConfigInterRAT *x = &r->reportConfig.u.reportConfigInterRAT;
    x->triggerType.choice = 0; // event
    auto *ev = &x->triggerType.u.event;
    // Points to the NR threshold of whichever event is chosen, so that quantity and value are
    // filled in once below for both. For B2 the E-UTRA threshold of the serving cell is set
    // separately.
    LteRrc_ThresholdNR_r15 *thr;
    if (e->b2) {
        ev->eventId.choice = 6; // eventB2-NR-r15
        auto *b2 = &ev->eventId.u.eventB2_NR_r15;
        set_threshold(&b2->b2_Threshold1_r15, e->eutra_quantity, e->eutra_threshold);
        thr = &b2->b2_Threshold2NR_r15;
        b2->reportOnLeave_r15 = 0;
    } else {
        ev->eventId.choice = 5; // eventB1-NR-r15
        thr = &ev->eventId.u.eventB1_NR_r15.b1_ThresholdNR_r15;
        ev->eventId.u.eventB1_NR_r15.reportOnLeave_r15 = 0;
    }
    thr->choice = (uint32_t)e->nr_quantity;
    // As in set_threshold, the value goes through the RSRP member whatever the choice, relying on
    // the shared storage of the union.
    thr->u.nr_RSRP_r15 = (uint32_t)e->nr_threshold;
    ev->hysteresis = (uint32_t)e->hysteresis;
    ev->timeToTrigger = (uint32_t)e->time_to_trigger;
    x->maxReportCells = 8;
    x->reportInterval = INTERVAL_MS120;
    x->reportAmount = AMOUNT_R1;
    x->reportQuantityCellNR_r15_present = 1;
    x->reportQuantityCellNR_r15.ss_rsrp = 1;
    x->reportQuantityCellNR_r15.ss_rsrq = 1;
    x->reportQuantityCellNR_r15.ss_sinr = 1;
}

// The NR periodical strongest-cell report.
void
fill_nr_periodical(LteRrc_ReportConfigToAddMod *r, int id, const LteMeasNrPeriodical *p)
{
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = 1; // reportConfigInterRAT
    LteRrc_ReportConfigInterRAT *x = &r->reportConfig.u.reportConfigInterRAT;
    x->triggerType.choice = TRIGGER_PERIODICAL;
    x->triggerType.u.periodical.purpose = PURPOSE_STRONGEST_CELLS;
    x->maxReportCells = (uint32_t)p->max_report_cells;
    x->reportInterval = (uint32_t)p->report_interval;
    x->reportAmount = (uint32_t)p->report_amount;
    x->reportQuantityCellNR_r15_present = 1;
    x->reportQuantityCellNR_r15.ss_rsrp = p->ss_rsrp;
    x->reportQuantityCellNR_r15.ss_rsrq = p->ss_rsrq;
    x->reportQuantityCellNR_r15.ss_sinr = p->ss_sinr;
}

// MeasObjectNR-r15 of one NR carrier.
void
encode_nr_object(const NrObjEntry *o, LteRrc_MeasObjectNR_r15 *e)
{
    // SubcarrierSpacingSSB-r15: kHz15, kHz30, kHz120, kHz240.
    static constexpr uint8_t scs_enum[5] = {0, 1, 1, 2, 3};
    e->carrierFreq_r15 = (uint32_t)o->arfcn;
    LteRrc_MTC_SSB_NR_r15 *t = &e->rs_ConfigSSB_r15.measTimingConfig_r15;
    // The period is an index that doubles as the choice of the ASN.1 alternative. An index outside
    // the known periods falls back to alternative 0, the 5 ms period. The offset below is written
    // through the sf5 member for each alternative.
    t->periodicityAndOffset_r15.choice = o->smtc.period < NR_SMTC_PERIODS ? o->smtc.period : 0;
    t->periodicityAndOffset_r15.u.sf5_r15 = o->smtc.offset;
    t->ssb_Duration_r15 = o->smtc.duration;
    // The table turns the numerology into the enumeration, which has no value for 60 kHz: 1 gives
    // kHz30 and 3 gives index 2, kHz120. A numerology of 5 or more is read as 0 so that the table
    // is not overrun.
    e->rs_ConfigSSB_r15.subcarrierSpacingSSB_r15 = scs_enum[o->ssb_mu < 5 ? o->ssb_mu : 0];
    // Set 1 is the first element of quantityConfigNRList. The builder creates that list with
    // exactly one element whenever there are NR objects, and the two places must stay in step.
    e->quantityConfigSet_r15 = 1;
    e->offsetFreq_r15 = 0;
    e->bandNR_r15_present = 1;
    e->bandNR_r15.choice = 1; // setup
    e->bandNR_r15.u.setup = o->band;
}

// Hands out the next slot of the fixed array, cleared because the array starts uninitialised and a
// stray present flag would make the encoder emit a field nobody filled. Read next_rc_id before
// this call, as it raises rc_count.
LteRrc_ReportConfigToAddMod *
new_rc(Build &b)
{
    TVK_ASSERT(b.rc_count < REPORT_CONFIG_MAX);
    LteRrc_ReportConfigToAddMod *r = &b.rc[b.rc_count++];
    memset(r, 0, sizeof(*r));
    return r;
}

// Identities start at 1, which leaves 0 free to mean no configuration in report_config_id and in
// link. With two configurations made, it returns 3. Callers store the result before calling
// new_rc, since the order in which function arguments are evaluated is unspecified.
int
next_rc_id(const Build &b)
{
    return b.rc_count + 1;
}

void
fill_periodical(LteRrc_ReportConfigToAddMod *r, int id, const LteMeasPeriodical *p)
{
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = RC_EUTRA;
    LteRrc_ReportConfigEUTRA *e = &r->reportConfig.u.reportConfigEUTRA;
    e->triggerType.choice = TRIGGER_PERIODICAL;
    e->triggerType.u.periodical.purpose = 0; // reportStrongestCells
    e->triggerQuantity = (uint32_t)p->trigger_quantity;
    e->reportQuantity = (uint32_t)p->report_quantity;
    e->maxReportCells = (uint32_t)p->max_report_cells;
    e->reportInterval = (uint32_t)p->report_interval;
    e->reportAmount = (uint32_t)p->report_amount;
}

void
fill_interference(LteRrc_ReportConfigToAddMod *r, int id, const LteMeasDesc *d)
{
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = RC_EUTRA;
    LteRrc_ReportConfigEUTRA *e = &r->reportConfig.u.reportConfigEUTRA;
    e->triggerType.choice = TRIGGER_EVENT;
    auto *ev = &e->triggerType.u.event;
    ev->eventId.choice = EV_A3;
    ev->eventId.u.eventA3.a3_Offset = d->interference_offset;
    // A report is also sent when the neighbour stops fulfilling the condition, unlike the A3 used
    // for mobility, where this is 0.
    ev->eventId.u.eventA3.reportOnLeave = 1;
    ev->hysteresis = (uint32_t)d->interference_hysteresis;
    ev->timeToTrigger = (uint32_t)d->interference_ttt;
    e->triggerQuantity = 0; // rsrp
    report_tail(e, 8);
    // Must come after report_tail, which sets both quantities. Only the trigger quantity, RSRP, is
    // reported here.
    e->reportQuantity = REPORT_SAME;
}

// The E-CID neighbour measurement: periodical strongest cells on the
// quantities the positioning server asked for.
void
fill_ecid_eutra(LteRrc_ReportConfigToAddMod *r, int id, const EcidCtx *c)
{
    const bool rsrp = c->meas_quantities_bmp & (1u << ECID_MEAS_RSRP);
    const bool rsrq = c->meas_quantities_bmp & (1u << ECID_MEAS_RSRQ);
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = RC_EUTRA;
    LteRrc_ReportConfigEUTRA *e = &r->reportConfig.u.reportConfigEUTRA;
    e->triggerType.choice = TRIGGER_PERIODICAL;
    e->triggerType.u.periodical.purpose = PURPOSE_STRONGEST_CELLS;
    // RSRP is the trigger whenever it was asked for. With both bits set the report carries both
    // quantities, and with one bit it carries that quantity alone.
    if (rsrp) {
        e->triggerQuantity = 0; // rsrp
        e->reportQuantity = rsrq ? REPORT_BOTH : REPORT_SAME;
    } else {
        // The builder calls this only when at least one of the two bits is set, so without RSRP it
        // must be RSRQ.
        TVK_ASSERT(c->meas_quantities_bmp & (1 << ECID_MEAS_RSRQ));
        e->triggerQuantity = 1; // rsrq
        e->reportQuantity = REPORT_SAME;
    }
    e->maxReportCells = 8;
    e->reportInterval = (uint32_t)c->periodicity;
    // A periodic request reports until the configuration is removed, and an on-demand one reports
    // once.
    e->reportAmount = c->periodic ? AMOUNT_INFINITY : AMOUNT_R1;
}

// The UE Rx-Tx time difference measurement (TS 36.331 5.5.5).
void
fill_ecid_rxtx(LteRrc_ReportConfigToAddMod *r, int id, const EcidCtx *c, const LteUeCtx *ue,
               bool tdd)
{
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = RC_EUTRA;
    LteRrc_ReportConfigEUTRA *e = &r->reportConfig.u.reportConfigEUTRA;
    e->triggerType.choice = TRIGGER_PERIODICAL;
    e->triggerType.u.periodical.purpose = PURPOSE_STRONGEST_CELLS;
    e->triggerQuantity = 0;
    e->reportQuantity = REPORT_BOTH;
    e->maxReportCells = 1;
    e->reportInterval = (uint32_t)c->periodicity;
    e->reportAmount = c->periodic ? AMOUNT_INFINITY : AMOUNT_R1;
    e->ue_RxTxTimeDiffPeriodical_r9_present = 1;
    e->ue_RxTxTimeDiffPeriodical_r9 = 0; // setup
    // The TDD variant is signalled only on a TDD cell and to a UE of Release 13 or later, since
    // the field was added in that release.
    if (tdd && ue_as_release(ue) >= RRC_REL_13) {
        e->ue_RxTxTimeDiffPeriodicalTDD_r13_present = 1;
        e->ue_RxTxTimeDiffPeriodicalTDD_r13 = 0; // true
    }
}

// The E-CID NR neighbour measurement: periodical strongest NR cells with
// the SS quantities matching what the positioning server asked for (RSRP
// when nothing names a quantity).
void
fill_ecid_nr(LteRrc_ReportConfigToAddMod *r, int id, const EcidCtx *c)
{
    const uint32_t q = c->meas_quantities_bmp;
    const bool rsrq = q & (1u << ECID_MEAS_RSRQ | 1u << ECID_MEAS_SS_RSRQ);
    // The E-UTRA bit and the SS bit of a quantity count alike. A bitmap with only an RSRQ bit
    // gives RSRQ alone, and one with none of the four bits gives RSRP, so at least one quantity is
    // reported.
    const bool rsrp = (q & (1u << ECID_MEAS_RSRP | 1u << ECID_MEAS_SS_RSRP)) || !rsrq;
    r->reportConfigId = (uint32_t)id;
    r->reportConfig.choice = 1; // reportConfigInterRAT
    LteRrc_ReportConfigInterRAT *x = &r->reportConfig.u.reportConfigInterRAT;
    x->triggerType.choice = TRIGGER_PERIODICAL;
    x->triggerType.u.periodical.purpose = PURPOSE_STRONGEST_CELLS;
    x->maxReportCells = 8;
    x->reportInterval = (uint32_t)c->periodicity;
    x->reportAmount = c->periodic ? AMOUNT_INFINITY : AMOUNT_R1;
    x->reportQuantityCellNR_r15_present = 1;
    x->reportQuantityCellNR_r15.ss_rsrp = rsrp;
    x->reportQuantityCellNR_r15.ss_rsrq = rsrq;
    x->reportQuantityCellNR_r15.ss_sinr = 0;
}

// The ICIC settings under which the interference A3 is configured.
bool
icic_enabled(const LteCell *cell)
{
    // A cell without an eNB context counts as having no ICIC.
    const EnbCtx *enb = cell->cell_common.enb;
    return enb && (enb->icic_dl_mode || enb->icic_ul_mode);
}

void
encode_object(const MeasObjEntry *o, LteRrc_MeasObjectEUTRA *e)
{
    // The Release 8 field cannot hold a larger EARFCN, so it carries the maximum as a marker.
    // encode_objects must then add the real value in the v9e0 list or in carrierFreq_r13, or the
    // UE would lack the true carrier.
    e->carrierFreq = (uint32_t)(o->earfcn > MEAS_EARFCN_MAX_R8 ? MEAS_EARFCN_MAX_R8 : o->earfcn);
    e->allowedMeasBandwidth = o->bw_index;
    e->presenceAntennaPort1 = o->antenna_port1;
    e->neighCellConfig.buf = static_cast<uint8_t *>(asn1_mallocz(1));
    TVK_ASSERT(e->neighCellConfig.buf);
    // This is a 2-bit string with its first bit at the top of the byte, and len counts bits. A
    // value of 1 becomes 0x40 and 2 becomes 0x80.
    e->neighCellConfig.buf[0] = (uint8_t)((o->neigh_cell_config & 3) << 6);
    e->neighCellConfig.len = 2;
    e->offsetFreq = Q_OFFSET_DB0;
    if (o->n_cells > 0) {
        e->cellsToAddModList_present = 1;
        list_alloc(e->cellsToAddModList, (size_t)o->n_cells);
        for (int i = 0; i < o->n_cells; i++) {
            LteRrc_CellsToAddMod *c = &e->cellsToAddModList.elems[i];
            // The index is one-based while the table is zero-based, so the first cell gets index
            // 1.
            c->cellIndex = (uint32_t)(i + 1);
            c->physCellId = o->pci[i];
            c->cellIndividualOffset = o->offset[i];
        }
        e->cellsToAddModList.count = (uint64_t)o->n_cells;
    }
}

// Encodes the table in two passes: the first counts the objects on each side of MEAS_OBJECT_ID_MAX
// to size the lists, the second fills them. Identities up to the limit go into the base list and
// higher ones into the r13 extension list.
void
encode_objects(const Build &b, LteRrc_MeasConfig *m)
{
    int n_base = 0, n_ext = 0;
    bool large_base = false;
    for (int i = 0; i < b.n + b.n_nr; i++) {
        if (b.obj_start + i <= MEAS_OBJECT_ID_MAX) {
            n_base++;
            // Only E-UTRA entries have an EARFCN in tab, so the index test must come first to
            // avoid reading past them. Large EARFCNs in the extension list do not count, as those
            // objects carry the real value themselves.
            large_base |= i < b.n && b.tab[i].earfcn > MEAS_EARFCN_MAX_R8;
        } else {
            n_ext++;
        }
    }
    if (n_base) {
        m->measObjectToAddModList_present = 1;
        list_alloc(m->measObjectToAddModList, MEAS_OBJECT_ID_MAX);
        // The v9e0 list is matched to the base list by position, so it is created only when a base
        // object needs it and must then have one entry for each base object.
        if (large_base) {
            m->measObjectToAddModList_v9e0_present = 1;
            list_alloc(m->measObjectToAddModList_v9e0, MEAS_OBJECT_ID_MAX);
        }
    }
    if (n_ext) {
        m->measObjectToAddModListExt_r13_present = 1;
        list_alloc(m->measObjectToAddModListExt_r13, (size_t)n_ext);
    }
    for (int i = 0; i < b.n; i++) {
        const MeasObjEntry *o = &b.tab[i];
        const int id = b.obj_start + i;
        if (id <= MEAS_OBJECT_ID_MAX) {
            auto &l = m->measObjectToAddModList;
            LteRrc_MeasObjectToAddMod *e = &l.elems[l.count];
            e->measObjectId = (uint32_t)id;
            e->measObject.choice = MEAS_OBJ_CHOICE_EUTRA;
            encode_object(o, &e->measObject.u.measObjectEUTRA);
            if (large_base) {
                auto &v = m->measObjectToAddModList_v9e0;
                if (o->earfcn > MEAS_EARFCN_MAX_R8) {
                    v.elems[l.count].measObjectEUTRA_v9e0_present = 1;
                    v.elems[l.count].measObjectEUTRA_v9e0.carrierFreq_v9e0 = (uint32_t)o->earfcn;
                }
                // The count follows the base list even for an entry that sets nothing. If just the
                // second of three objects has a large EARFCN, the list still has three entries,
                // the first and third empty.
                v.count = l.count + 1;
            }
            l.count++;
        } else {
            auto &l = m->measObjectToAddModListExt_r13;
            LteRrc_MeasObjectToAddModExt_r13 *e = &l.elems[l.count++];
            e->measObjectId_r13 = (uint32_t)id;
            e->measObject_r13.choice = MEAS_OBJ_CHOICE_EUTRA;
            LteRrc_MeasObjectEUTRA *eu = &e->measObject_r13.u.measObjectEUTRA_r13;
            encode_object(o, eu);
            // Extension objects need no parallel list: the full EARFCN goes into the object next
            // to the capped one.
            if (o->earfcn > MEAS_EARFCN_MAX_R8) {
                eu->carrierFreq_r13_present = 1;
                eu->carrierFreq_r13 = (uint32_t)o->earfcn;
            }
        }
    }
    // NR objects follow the E-UTRA ones.
    for (int j = 0; j < b.n_nr; j++) {
        // Continues the numbering after the last E-UTRA object, by the same rule that link applies
        // to an object index of b.n + j.
        const int id = b.obj_start + b.n + j;
        if (id <= MEAS_OBJECT_ID_MAX) {
            auto &l = m->measObjectToAddModList;
            LteRrc_MeasObjectToAddMod *e = &l.elems[l.count];
            e->measObjectId = (uint32_t)id;
            e->measObject.choice = MEAS_OBJ_CHOICE_NR;
            encode_nr_object(&b.nr[j], &e->measObject.u.measObjectNR_r15);
            // An NR object has no v9e0 content, but it takes an empty entry so that the list keeps
            // the length of the base list.
            if (large_base)
                m->measObjectToAddModList_v9e0.count = l.count + 1;
            l.count++;
        } else {
            auto &l = m->measObjectToAddModListExt_r13;
            LteRrc_MeasObjectToAddModExt_r13 *e = &l.elems[l.count++];
            e->measObjectId_r13 = (uint32_t)id;
            e->measObject_r13.choice = MEAS_OBJ_CHOICE_NR;
            encode_nr_object(&b.nr[j], &e->measObject_r13.u.measObjectNR_r15);
        }
    }
}

// The measId links, encoded as they are made.
struct Links {
    // Moves on also for links that are not encoded, so it can run ahead of the number of entries
    // in the lists.
    int next;  // next measId
    int limit; // highest measId the UE accepts
    int obj_start;
    // Stays set once the identities have run out, so each later link is dropped too. The order in
    // which the builder makes its links is therefore their priority.
    bool full = false;
    LteRrc_MeasConfig *m;
};

// Gives the next measId to the pair of object index and report configuration. With make false, or
// without a report configuration, the identity is used up but nothing is encoded, which keeps the
// identities of later links the same whether or not this one is active. If next is 3, such a call
// leaves it at 4 and adds no entry.
void
link(Links &l, int obj_index, int rc_id, bool make)
{
    if (l.full)
        return;
    const int id = l.next;
    if (id > l.limit) {
        l.full = true;
        return;
    }
    l.next++;
    if (!make || rc_id <= 0)
        return;
    LteRrc_MeasConfig *m = l.m;
    const int obj = l.obj_start + obj_index;
    // The original measObjectId field cannot hold an identity above the limit. In that case it
    // carries 1 as a filler, and the entry at the same position in the v1310 list carries the real
    // one.
    const bool big = obj > MEAS_OBJECT_ID_MAX;
    if (id <= MEAS_ID_MAX) {
        if (!m->measIdToAddModList_present) {
            m->measIdToAddModList_present = 1;
            list_alloc(m->measIdToAddModList, MEAS_ID_MAX);
            // The v1310 list is created together with the main list so that the two can grow in
            // step. Whether it is needed is known only after the last link, when drop_unused_v1310
            // decides.
            m->measIdToAddModList_v1310_present = 1;
            list_alloc(m->measIdToAddModList_v1310, MEAS_ID_MAX);
        }
        auto &ml = m->measIdToAddModList;
        LteRrc_MeasIdToAddMod *e = &ml.elems[ml.count];
        e->measId = (uint32_t)id;
        e->measObjectId = big ? 1u : (uint32_t)obj;
        e->reportConfigId = (uint32_t)rc_id;
        auto &v = m->measIdToAddModList_v1310;
        if (big) {
            v.elems[ml.count].measObjectId_v1310_present = 1;
            v.elems[ml.count].measObjectId_v1310 = (uint32_t)obj;
        }
        ml.count++;
        // Both counts must stay equal, as the UE pairs the entries by position. An entry for a low
        // object identity is left empty.
        v.count = ml.count;
    } else {
        // Identities above MEAS_ID_MAX go into the r12 extension list with their full value, not
        // an offset from the limit. The list has room for exactly the identities between the two
        // limits.
        if (!m->measIdToAddModListExt_r12_present) {
            m->measIdToAddModListExt_r12_present = 1;
            list_alloc(m->measIdToAddModListExt_r12, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
            m->measIdToAddModListExt_v1310_present = 1;
            list_alloc(m->measIdToAddModListExt_v1310, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
        }
        auto &ml = m->measIdToAddModListExt_r12;
        LteRrc_MeasIdToAddModExt_r12 *e = &ml.elems[ml.count];
        e->measId_v1250 = (uint32_t)id;
        e->measObjectId_r12 = big ? 1u : (uint32_t)obj;
        e->reportConfigId_r12 = (uint32_t)rc_id;
        auto &v = m->measIdToAddModListExt_v1310;
        if (big) {
            v.elems[ml.count].measObjectId_v1310_present = 1;
            v.elems[ml.count].measObjectId_v1310 = (uint32_t)obj;
        }
        ml.count++;
        v.count = ml.count;
    }
}

// A v1310 list is only kept when one of its entries is set.
template <typename L>
void
drop_unused_v1310(uint32_t &present, L &l)
{
    if (!present)
        return;
    // One entry in use keeps the whole list, empty entries included, because removing some of them
    // would break the pairing by position.
    for (uint64_t i = 0; i < l.count; i++)
        if (l.elems[i].measObjectId_v1310_present)
            return;
    asn1_free(l.elems);
    l.elems = nullptr;
    l.count = l.capacity = 0;
    present = 0;
}

} // namespace

/* ---- Records ---- */

UeMeasConfig *
ue_meas_config_new(void)
{
    // The block is zeroed, so each optional field starts as absent. Returns null if the allocation
    // fails.
    return static_cast<UeMeasConfig *>(asn1_mallocz(sizeof(UeMeasConfig)));
}

// Frees the record through its MeasConfig description, which works only while mc is the first
// member of UeMeasConfig. A null pointer is accepted.
void
ue_meas_config_free(UeMeasConfig *m)
{
    if (m)
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, m);
}

// Returns a separate copy that the caller must free, or null if the allocation or the ASN.1 copy
// fails. report_config_id is not part of the ASN.1 value, so it is copied on its own.
UeMeasConfig *
ue_meas_config_dup(const UeMeasConfig *m)
{
    UeMeasConfig *n = ue_meas_config_new();
    if (!n)
        return nullptr;
    if (asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &n->mc, &m->mc) < 0) {
        ue_meas_config_free(n);
        return nullptr;
    }
    memcpy(n->report_config_id, m->report_config_id, sizeof(n->report_config_id));
    return n;
}

/* ---- Objects ---- */

int
ue_add_meas_object(LteUeCtx *ue, MeasObjEntry *tab, int cap, int *count, const MeasCarrier *c,
                   int *added)
{
    *added = 0;
    // The result is the table index of the carrier, whether new or already present. It is -1 when
    // the UE cannot measure the carrier and -2 when the table has no room; added tells a new entry
    // from a shared one.
    const int band = band_of(c->earfcn);
    if (!band)
        return -1;
    int used_band = band;
    int earfcn = c->earfcn;
    // A multi-band cell can be known by another EARFCN in a band the UE supports. The conversion
    // must come before the search, since objects are compared by the EARFCN that the UE will be
    // given.
    if (c->n_bands > 0 && ue->c.eutra_caps.fgi31_mfbi)
        earfcn = ue_band_earfcn_convert(&ue->c, c->earfcn, band, c->n_bands, c->bands, &used_band);
    if (!ue_supports_band(&ue->c, used_band))
        return -1;
    for (int i = 0; i < *count; i++) {
        MeasObjEntry *o = &tab[i];
        if (o->earfcn != earfcn)
            continue;
        // An object shared by several cells keeps the values that hold for all of them: antenna
        // port 1 only if each cell has it, and the smallest bandwidth. Merging a cell with
        // bw_index 3 into an object with 5 leaves 3.
        if (!c->antenna_port1)
            o->antenna_port1 = 0;
        if (c->bw_index < o->bw_index)
            o->bw_index = c->bw_index;
        return i;
    }
    // Tested after the search, so a carrier that is already listed is still found when the table
    // is full.
    if (*count >= cap)
        return -2;
    MeasObjEntry *o = &tab[(*count)++];
    memset(o, 0, sizeof(*o));
    o->earfcn = earfcn;
    // Default for a carrier without a listed neighbour; collect_objects replaces it with the
    // neighbour's own value.
    o->neigh_cell_config = 1;
    o->antenna_port1 = c->antenna_port1;
    o->bw_index = c->bw_index;
    *added = 1;
    return *count - 1;
}

/* ---- Report configurations ---- */

void
enb_build_report_config_a1a2a4(LteRrc_ReportConfigToAddMod *rc, const LteMeasReport *thr, int kind,
                               int id)
{
    rc->reportConfigId = (uint32_t)id;
    rc->reportConfig.choice = RC_EUTRA;
    LteRrc_ReportConfigEUTRA *e = &rc->reportConfig.u.reportConfigEUTRA;
    e->triggerType.choice = TRIGGER_EVENT;
    auto *ev = &e->triggerType.u.event;
    // The kinds have the same numbers as the EV_ values, with A3 left out because it compares
    // against an offset instead of a threshold. Another kind is a programming error and asserts.
    switch (kind) {
    case 0:
        ev->eventId.choice = EV_A1;
        set_threshold(&ev->eventId.u.eventA1.a1_Threshold, thr->quantity, thr->threshold);
        break;
    case 1:
        ev->eventId.choice = EV_A2;
        set_threshold(&ev->eventId.u.eventA2.a2_Threshold, thr->quantity, thr->threshold);
        break;
    case 3:
        ev->eventId.choice = EV_A4;
        set_threshold(&ev->eventId.u.eventA4.a4_Threshold, thr->quantity, thr->threshold);
        break;
    default:
        TVK_ASSERT(0);
    }
    ev->hysteresis = (uint32_t)thr->hysteresis;
    ev->timeToTrigger = (uint32_t)thr->time_to_trigger;
    e->triggerQuantity = (uint32_t)thr->quantity;
    // One reported cell is enough here, while the mobility events ask for up to 8.
    report_tail(e, 1);
}

void
enb_add_eutra_mobility_report_config(LteRrc_ReportConfigToAddMod *rc, int id,
                                     const LteMeasEvent *evd)
{
    // The configuration must arrive zeroed, as new_rc provides it, because fields that are not set
    // here are left untouched.
    rc->reportConfigId = (uint32_t)id;
    rc->reportConfig.choice = RC_EUTRA;
    LteRrc_ReportConfigEUTRA *e = &rc->reportConfig.u.reportConfigEUTRA;
    e->triggerType.choice = TRIGGER_EVENT;
    auto *ev = &e->triggerType.u.event;
    switch (evd->event) {
    case 2:
        ev->eventId.choice = EV_A3;
        // For A3 and A6, threshold1 is an offset between cells, so it goes in without a quantity.
        ev->eventId.u.eventA3.a3_Offset = evd->threshold1;
        ev->eventId.u.eventA3.reportOnLeave = 0;
        e->triggerQuantity = (uint32_t)evd->quantity;
        break;
    case 3:
        ev->eventId.choice = EV_A4;
        set_threshold(&ev->eventId.u.eventA4.a4_Threshold, evd->quantity, evd->threshold1);
        e->triggerQuantity = (uint32_t)evd->quantity;
        break;
    case 4:
        ev->eventId.choice = EV_A5;
        set_threshold(&ev->eventId.u.eventA5.a5_Threshold1, evd->quantity, evd->threshold1);
        set_threshold(&ev->eventId.u.eventA5.a5_Threshold2, evd->quantity2, evd->threshold2);
        // A5 compares the serving cell with threshold 1 and the neighbour with threshold 2.
        // Reports are triggered and sorted on the neighbour's quantity, which may differ from that
        // of the serving cell.
        e->triggerQuantity = (uint32_t)evd->quantity2;
        break;
    case 5:
        ev->eventId.choice = EV_A6;
        ev->eventId.u.eventA6_r10.a6_Offset_r10 = evd->threshold1;
        ev->eventId.u.eventA6_r10.a6_ReportOnLeave_r10 = 0;
        e->triggerQuantity = (uint32_t)evd->quantity;
        break;
    default:
        TVK_ASSERT(0);
    }
    ev->hysteresis = (uint32_t)evd->hysteresis;
    ev->timeToTrigger = (uint32_t)evd->time_to_trigger;
    report_tail(e, 8);
}

// Searches by identity, not by position. The result points into m, so it is valid only as long as
// that configuration is, and it is null when there is no match.
const LteRrc_ReportConfigToAddMod *
meas_config_find_report_config(const LteRrc_MeasConfig *m, int id)
{
    if (!m || !m->reportConfigToAddModList_present)
        return nullptr;
    const auto &l = m->reportConfigToAddModList;
    for (uint64_t i = 0; i < l.count; i++)
        if ((int)l.elems[i].reportConfigId == id)
            return &l.elems[i];
    return nullptr;
}

/* ---- The builder ---- */

int
enb_build_meas_config(LteCell *cell, LteUeCtx *ue, UeMeasConfig *m)
{
    // The builder returns 1 when m has been filled, and 0 when there is no description, no
    // identity left, no memory or no measurable PCell carrier. In those cases m is left unchanged,
    // and the caller must not take it for a new configuration.
    const LteMeasDesc *d = cell->meas.desc;
    if (!d)
        return 0;
    const UeEutraCaps *caps = &ue->c.eutra_caps;
    const int obj_limit =
            caps->extended_max_object_id_r13 ? MEAS_OBJECT_ID_EXT_MAX : MEAS_OBJECT_ID_MAX;
    const int id_limit = caps->extended_max_meas_id_r12 ? MEAS_ID_EXT_MAX : MEAS_ID_MAX;
    const int obj_start = d->forced_meas_object_id_start + 1;
    // Counts the identities from obj_start up to the limit. With a forced start of 5 the first
    // object is 6, and cap is the limit minus 5.
    const int cap = obj_limit - obj_start + 1;
    if (cap <= 0)
        return 0;

    Build b;
    b.ue = ue;
    b.cell = cell;
    b.d = d;
    b.cap = cap;
    b.obj_start = obj_start;
    b.tab = static_cast<MeasObjEntry *>(tvk_mallocz(sizeof(MeasObjEntry) * (size_t)cap));
    if (!b.tab)
        return 0;
    // Clears the identities of an earlier build, since collect_objects only writes those it finds.
    // 0 means no object, as identities start at 1.
    memset(ue->scell_cand_meas_obj, 0, sizeof(ue->scell_cand_meas_obj));
    if (!collect_objects(b)) {
        tvk_free(b.tab);
        return 0;
    }
    // The order matters: the E-UTRA count must be final before NR objects are added, EN-DC comes
    // first so that its entries have their mark, and E-CID comes last to reuse what is there.
    collect_en_dc_objects(b);
    collect_nr_objects(b);
    collect_ecid_nr_objects(b);
    // Holds one slot per purpose, with 0 for none. Most slots take a report configuration
    // identity, but the two gap slots are plain flags set to 1.
    memset(m->report_config_id, 0, sizeof(m->report_config_id));
    uint8_t *rcid = m->report_config_id;

    // With force_meas_id_on_pcell_earfcn the PCell carrier counts as a
    // neighbour frequency for the intra-frequency handover.
    if (d->ho_intra.present && d->ho_intra.force_meas_id_on_pcell_earfcn) {
        // Both marks are needed: the flag on the entry makes the link loop visit it, and b.intra
        // lets the intra-frequency configurations be made even without a neighbour on this
        // carrier.
        b.tab[0].neighbour = 1;
        b.intra = true;
    }
    bool any_neigh = false;
    for (int i = 0; i < b.n; i++)
        any_neigh |= b.tab[i].neighbour != 0;

    // Gap decision.
    const bool gaps_allowed = cell->meas.meas_gap_period != 0;
    const bool fgi16 = caps->fgi16_periodic_meas != 0;
    // Set when the configuration needs gaps from the start. The A1/A2 pair, which serves to switch
    // gap measurements by serving cell quality, is then left out.
    bool perm_drop = false;
    if (gaps_allowed && b.n_new_scell_meas > 0 && d->scell_gaps_required) {
        perm_drop = true;
        rcid[MEAS_PURPOSE_SCELL_GAPS] = 1;
    }
    if (gaps_allowed && d->periodical.present && d->periodical.measure_neighbor_cells && fgi16) {
        // Starts at 1 because the PCell carrier needs no gap here. One neighbour carrier that is
        // not serving is enough to decide.
        for (int i = 1; i < b.n; i++) {
            if (b.tab[i].neighbour && !b.tab[i].serving) {
                perm_drop = true;
                rcid[MEAS_PURPOSE_PERIODICAL_GAPS] = 1;
                break;
            }
        }
    }
    if (gaps_allowed && b.n_nr > 0 && d->nr_periodical.present) {
        perm_drop = true;
        rcid[MEAS_PURPOSE_PERIODICAL_GAPS] = 1;
    }
    if (perm_drop)
        ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);

    // Report configurations, in their fixed order.
    bool need_a1a2 = false;
    // Looks for carriers whose measurement depends on the serving cell quality: neighbours on
    // carriers that are not serving, and measured SCell carriers.
    for (int i = 1; i < b.n; i++) {
        const MeasObjEntry *o = &b.tab[i];
        if ((o->neighbour && !o->serving) || o->scell_meas)
            need_a1a2 = true;
    }
    if (ue->br && b.intra)
        need_a1a2 = true;
    if (b.n_nr_neigh > 0)
        need_a1a2 = true;
    if (gaps_allowed && need_a1a2 && !perm_drop) {
        const int id = next_rc_id(b);
        // The state left by the previous build picks the event. A UE waiting for A1 keeps A1, and
        // one in another state starts with A2, so a rebuild does not lose the phase the UE is in.
        if (ue->meas_a1a2_state == MEAS_A1A2_A1) {
            enb_build_report_config_a1a2a4(new_rc(b), &d->a1, 0, id);
        } else {
            ue->meas_a1a2_state = MEAS_A1A2_A2;
            enb_build_report_config_a1a2a4(new_rc(b), &d->a2, 1, id);
        }
        rcid[MEAS_PURPOSE_A1A2] = (uint8_t)id;
    } else {
        // Resetting the state makes a later build that needs the pair start again with A2.
        ue->meas_a1a2_state = MEAS_A1A2_NONE;
    }
    if (d->periodical.present) {
        const int id = next_rc_id(b);
        fill_periodical(new_rc(b), id, &d->periodical);
        rcid[MEAS_PURPOSE_PERIODICAL] = (uint8_t)id;
    }
    if (any_neigh) {
        if (d->ho_intra.present && b.intra) {
            const int id = next_rc_id(b);
            enb_add_eutra_mobility_report_config(new_rc(b), id, &d->ho_intra);
            rcid[MEAS_PURPOSE_HO_INTRA] = (uint8_t)id;
        }
        if (d->ho_inter.present && b.inter) {
            // One configuration serves both purposes when they are described as equal: if the
            // intra handover got identity 3, the inter slot also holds 3 and nothing is added. If
            // no intra configuration was made, the inter one is built on its own. Redirection
            // below follows the same rule.
            if (d->ho_equal && rcid[MEAS_PURPOSE_HO_INTRA]) {
                rcid[MEAS_PURPOSE_HO_INTER] = rcid[MEAS_PURPOSE_HO_INTRA];
            } else {
                const int id = next_rc_id(b);
                enb_add_eutra_mobility_report_config(new_rc(b), id, &d->ho_inter);
                rcid[MEAS_PURPOSE_HO_INTER] = (uint8_t)id;
            }
        }
        if (d->redirect_intra.present && b.intra) {
            const int id = next_rc_id(b);
            enb_add_eutra_mobility_report_config(new_rc(b), id, &d->redirect_intra);
            rcid[MEAS_PURPOSE_REDIRECT_INTRA] = (uint8_t)id;
        }
        if (d->redirect_inter.present && b.inter) {
            if (d->redirect_equal && rcid[MEAS_PURPOSE_REDIRECT_INTRA]) {
                rcid[MEAS_PURPOSE_REDIRECT_INTER] = rcid[MEAS_PURPOSE_REDIRECT_INTRA];
            } else {
                const int id = next_rc_id(b);
                enb_add_eutra_mobility_report_config(new_rc(b), id, &d->redirect_inter);
                rcid[MEAS_PURPOSE_REDIRECT_INTER] = (uint8_t)id;
            }
        }
    }
    if (b.n_new_scell_meas > 0) {
        // A2 and A4 are made together. The link step then uses A2 on measured carriers that are
        // already serving and A4 on the others.
        int id = next_rc_id(b);
        enb_build_report_config_a1a2a4(new_rc(b), &d->scell_a2, 1, id);
        rcid[MEAS_PURPOSE_SCELL_A2] = (uint8_t)id;
        id = next_rc_id(b);
        enb_build_report_config_a1a2a4(new_rc(b), &d->scell_a4, 3, id);
        rcid[MEAS_PURPOSE_SCELL_A4] = (uint8_t)id;
    }
    bool any_a6 = false;
    for (int i = 0; i < b.n; i++)
        any_a6 |= b.tab[i].a6 != 0;
    if (any_a6) {
        const int id = next_rc_id(b);
        enb_add_eutra_mobility_report_config(new_rc(b), id, &d->scell_a6);
        rcid[MEAS_PURPOSE_A6] = (uint8_t)id;
    }
    // NR periodical, then NR redirection and handover (a B2 only for a UE
    // that supports it).
    if (b.n_nr > 0 && d->nr_periodical.present) {
        const int id = next_rc_id(b);
        fill_nr_periodical(new_rc(b), id, &d->nr_periodical);
        rcid[MEAS_PURPOSE_NR_PERIODICAL] = (uint8_t)id;
    }
    // The EN-DC B1, for a UE without its secondary cell group (or whose
    // group is being released), or one that already holds the mark.
    int en_dc_rc = 0;
    // The mark is set on the first build that includes the B1 and read on later ones, so once it
    // is set the B1 stays in even if the UE has an NR peer.
    if (b.n_en_dc > 0 &&
        (!ue_get_nr_peer(&ue->c) || ue->cn_bearer_proc_type == CN_BEARER_PROC_MR_DC_RELEASE ||
         ue->endc_b1_mark)) {
        ue->endc_b1_mark = 1;
        // The zeroed event has b2 clear, so fill_nr_event builds a B1.
        LteMeasNrEvent ev = {};
        ev.present = 1;
        ev.nr_quantity = d->en_dc_b1.quantity;
        ev.nr_threshold = d->en_dc_b1.threshold;
        ev.hysteresis = d->en_dc_b1.hysteresis;
        ev.time_to_trigger = d->en_dc_b1.time_to_trigger;
        // Kept in a local variable, not in report_config_id, so the identity is not recorded with
        // the configuration.
        en_dc_rc = next_rc_id(b);
        fill_nr_event(new_rc(b), en_dc_rc, &ev);
        if (gaps_allowed && d->en_dc_b1.gaps_required)
            ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);
    }
    if (b.n_nr_neigh > 0) {
        // collect_nr_objects lets a UE without B2 support through if either event is a B1, so each
        // event must be tested again here on its own.
        if (d->nr_redirect.present && (!d->nr_redirect.b2 || caps->event_b2_r15)) {
            const int id = next_rc_id(b);
            fill_nr_event(new_rc(b), id, &d->nr_redirect);
            rcid[MEAS_PURPOSE_NR_REDIRECT] = (uint8_t)id;
        }
        if (d->nr_handover.present && (!d->nr_handover.b2 || caps->event_b2_r15)) {
            const int id = next_rc_id(b);
            fill_nr_event(new_rc(b), id, &d->nr_handover);
            rcid[MEAS_PURPOSE_NR_HO] = (uint8_t)id;
        }
    }
    if (d->interference_present && icic_enabled(cell)) {
        const int id = next_rc_id(b);
        fill_interference(new_rc(b), id, d);
        rcid[MEAS_PURPOSE_INTERFERENCE] = (uint8_t)id;
    }
    // E-CID positioning, unless the measurement is being stopped.
    EcidCtx *ecid =
            ue->ecid_ctx && ue->ecid_ctx->state != ECID_STATE_STOPPING ? ue->ecid_ctx : nullptr;
    int ecid_eutra_rc = 0, ecid_rxtx_rc = 0, ecid_nr_rc = 0;
    // The build numbers the measIds afresh, so the registered ones are cleared even when E-CID is
    // being stopped. The links at the end register the new ones.
    if (ue->ecid_ctx)
        ecid_ctx_clear_registered(ue->ecid_ctx);
    if (ecid) {
        const uint32_t q = ecid->meas_quantities_bmp;
        if (any_neigh && (q & (1u << ECID_MEAS_RSRP | 1u << ECID_MEAS_RSRQ))) {
            ecid_eutra_rc = next_rc_id(b);
            fill_ecid_eutra(new_rc(b), ecid_eutra_rc, ecid);
            // A neighbour frequency that is not served needs gaps (for a
            // bandwidth-reduced UE the PCell carrier too).
            for (int i = 0; i < b.n; i++)
                if (b.tab[i].neighbour && (!b.tab[i].serving || (ue->br && i == 0)))
                    ecid->gaps = 1;
            // The need for gaps is noted in the E-CID context in either case, but the UE option is
            // set only if the cell has a gap period.
            if (ecid->gaps && gaps_allowed)
                ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);
        }
        if ((q & (1u << ECID_MEAS_TA1)) && ue_as_release(ue) >= RRC_REL_9) {
            ecid_rxtx_rc = next_rc_id(b);
            fill_ecid_rxtx(new_rc(b), ecid_rxtx_rc, ecid, ue, cell->is_tdd != 0);
        }
        // NR neighbours: measuring another RAT needs gaps.
        if (ecid->inter_rat_req && b.n_nr > 0) {
            ecid_nr_rc = next_rc_id(b);
            fill_ecid_nr(new_rc(b), ecid_nr_rc, ecid);
            ecid->gaps = 1;
            if (gaps_allowed)
                ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);
        }
    }

    // Encoding: objects, report configurations, then the links.
    LteRrc_MeasConfig *mc = &m->mc;
    // The objects come first, and their numbering must agree with obj_start and the index given to
    // link below.
    encode_objects(b, mc);
    if (b.rc_count) {
        mc->reportConfigToAddModList_present = 1;
        list_alloc(mc->reportConfigToAddModList, (size_t)b.rc_count);
        memcpy(mc->reportConfigToAddModList.elems, b.rc, sizeof(b.rc[0]) * (size_t)b.rc_count);
        mc->reportConfigToAddModList.count = (uint64_t)b.rc_count;
    }

    Links l;
    // A forced start of 0 makes the first measId 1.
    l.next = d->forced_meas_id_start + 1;
    l.limit = id_limit;
    l.obj_start = obj_start;
    l.m = mc;
    // 1. Serving A1/A2.
    if (rcid[MEAS_PURPOSE_A1A2])
        link(l, 0, rcid[MEAS_PURPOSE_A1A2], true);
    // 2. Periodical.
    if (rcid[MEAS_PURPOSE_PERIODICAL]) {
        link(l, 0, rcid[MEAS_PURPOSE_PERIODICAL], true);
        // Index 0 was linked just above, so the loop starts at 1 and the PCell carrier does not
        // get the periodical report twice.
        if (d->periodical.measure_neighbor_cells && fgi16)
            for (int i = 1; i < b.n; i++)
                if (b.tab[i].neighbour)
                    link(l, i, rcid[MEAS_PURPOSE_PERIODICAL], true);
    }
    // 3. Handover and redirection.
    const bool ho_ok = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, SRB2_ID) && ue->c.erab_count > 0;
    for (int i = 0; i < b.n; i++) {
        if (!b.tab[i].neighbour)
            continue;
        // Index 0 is the PCell carrier and takes the intra-frequency configurations, while other
        // carriers take the inter-frequency ones.
        const int ho = rcid[i == 0 ? MEAS_PURPOSE_HO_INTRA : MEAS_PURPOSE_HO_INTER];
        const int rd = rcid[i == 0 ? MEAS_PURPOSE_REDIRECT_INTRA : MEAS_PURPOSE_REDIRECT_INTER];
        // Without SRB2 and at least one E-RAB the handover link is not sent, but its measId is
        // still used up. If the handover would be 4, the redirection is 5 in both cases, and a
        // later build with bearers can add 4 without moving it.
        if (ho)
            link(l, i, ho, ho_ok);
        if (rd)
            link(l, i, rd, true);
    }
    // 4. SCell measurement.
    for (int i = 0, k = 0; i < b.n && k < b.n_new_scell_meas; i++) {
        if (!b.tab[i].scell_meas)
            continue;
        k++;
        link(l, i, rcid[b.tab[i].serving ? MEAS_PURPOSE_SCELL_A2 : MEAS_PURPOSE_SCELL_A4], true);
    }
    // 5. A6.
    if (rcid[MEAS_PURPOSE_A6])
        for (int i = 0; i < b.n; i++)
            if (b.tab[i].a6)
                link(l, i, rcid[MEAS_PURPOSE_A6], true);
    // 6. NR periodical on each NR object.
    if (rcid[MEAS_PURPOSE_NR_PERIODICAL])
        for (int j = 0; j < b.n_nr; j++)
            link(l, b.n + j, rcid[MEAS_PURPOSE_NR_PERIODICAL], true);
    // 7. EN-DC B1 on each EN-DC object.
    if (en_dc_rc)
        for (int j = 0; j < b.n_nr; j++)
            if (b.nr[j].en_dc)
                link(l, b.n + j, en_dc_rc, true);
    // 8. NR neighbours: redirection, then handover (under the rule of the
    // E-UTRA handover links).
    for (int j = 0; j < b.n_nr; j++) {
        if (!b.nr[j].neighbour)
            continue;
        if (rcid[MEAS_PURPOSE_NR_REDIRECT])
            link(l, b.n + j, rcid[MEAS_PURPOSE_NR_REDIRECT], true);
        if (rcid[MEAS_PURPOSE_NR_HO])
            link(l, b.n + j, rcid[MEAS_PURPOSE_NR_HO], ho_ok);
    }
    // 9. Interference A3 on the serving frequencies.
    if (rcid[MEAS_PURPOSE_INTERFERENCE]) {
        // Stops once as many serving carriers are linked as the UE has serving cells, even if
        // further entries are marked.
        for (int i = 0, k = 0; i < b.n && k < ue->c.serv_cell_count; i++) {
            if (!b.tab[i].serving)
                continue;
            k++;
            link(l, i, rcid[MEAS_PURPOSE_INTERFERENCE], true);
        }
    }
    // 10. E-CID: the neighbour item on each neighbour frequency, the Rx-Tx
    // item on the PCell carrier; each measId made is registered.
    auto ecid_link = [&](int i, int rc_id) {
        // link returns nothing, so a change of next is the sign that an identity was given. When
        // the identities have run out it does not move, and nothing is registered for E-CID.
        const int before = l.next;
        link(l, i, rc_id, true);
        if (l.next != before)
            enb_set_ecid_meas_id(ecid, mc, obj_start + i, rc_id);
    };
    if (ecid_eutra_rc)
        for (int i = 0; i < b.n; i++)
            if (b.tab[i].neighbour)
                ecid_link(i, ecid_eutra_rc);
    if (ecid_rxtx_rc)
        ecid_link(0, ecid_rxtx_rc);
    if (ecid_nr_rc)
        for (int j = 0; j < b.n_nr; j++)
            ecid_link(b.n + j, ecid_nr_rc);
    // Must come after the last link, because link writes to these lists whenever the main list
    // exists and does not test whether they are still allocated.
    drop_unused_v1310(mc->measIdToAddModList_v1310_present, mc->measIdToAddModList_v1310);
    drop_unused_v1310(mc->measIdToAddModListExt_v1310_present, mc->measIdToAddModListExt_v1310);

    mc->quantityConfig_present = 1;
    mc->quantityConfig.quantityConfigEUTRA_present = 1;
    mc->quantityConfig.quantityConfigEUTRA.filterCoefficientRSRP = (uint32_t)d->rsrp_filter_coeff;
    mc->quantityConfig.quantityConfigEUTRA.filterCoefficientRSRQ = (uint32_t)d->rsrq_filter_coeff;
    // The NR filter list is needed as soon as there is an NR object, since encode_nr_object refers
    // to its first set.
    if (b.n_nr > 0) {
        auto &q = mc->quantityConfig;
        // A configuration built over a reset (handover) already holds the
        // reset's NR list: this one replaces it.
        if (q.quantityConfigNRList_r15_present)
            asn1_free_contents(asn1_type_lte_rrc_QuantityConfigNRList_r15,
                               &q.quantityConfigNRList_r15);
        q.quantityConfigNRList_r15_present = 1;
        list_alloc(q.quantityConfigNRList_r15, 1);
        LteRrc_QuantityConfigRS_NR_r15 *c =
                &q.quantityConfigNRList_r15.elems[0].measQuantityCellNR_r15;
        c->filterCoeff_RSRP_r15 = (uint32_t)d->nr_rsrp_filter_coeff;
        c->filterCoeff_RSRQ_r15 = (uint32_t)d->nr_rsrq_filter_coeff;
        c->filterCoefficient_SINR_r13 = (uint32_t)d->nr_sinr_filter_coeff;
        q.quantityConfigNRList_r15.count = 1;
    }
    // LTE_MEAS_ABSENT stands for no threshold. The field is then left out instead of being sent
    // with that value.
    if (d->s_measure != LTE_MEAS_ABSENT) {
        mc->s_Measure_present = 1;
        mc->s_Measure = (uint32_t)d->s_measure;
    }
    // The table was scratch space whose values have been copied into mc, so it can be released
    // now. The early exits after the allocation must free it as well.
    tvk_free(b.tab);
    return 1;
}
