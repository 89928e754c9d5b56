/// MeasurementReport handling of LTE UEs: the remote-API event, then the
/// purpose of the report configuration behind the measId decides: the ICIC
/// neighbour mask of a serving cell (interference A3), release with
/// redirection, measurement gaps switched by the serving A1/A2 events,
/// SCell candidates changed by the SCell A4/A2/A6 events.
#include "enb/lte_rrc/rrc_meas.h"

#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/band.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/x2ap/x2_icic.h"
#include "network/s1ap.h"

#include <string.h>

namespace
{

constexpr int UE_OPT_MEAS_GAP = 0;
constexpr int SCELL_RECONF_DELAY_MS = 20;
constexpr int SCELL_RECONF_RETRY_MS = 50;
enum {
    EV_A1 = 0,
    EV_A2 = 1,
    EV_A3 = 2,
    EV_A4 = 3,
    EV_A5 = 4,
    NEIGH_EUTRA = 0,
    NEIGH_NR = 4, ///< measResultNeighCellListNR-r15
    MEAS_OBJ_EUTRA = 0,
    MEAS_OBJ_NR = 5, ///< measObjectNR-r15
    RC_EUTRA = 0,
    RC_INTER_RAT = 1,
    TRIGGER_PERIODICAL = 1,
    EV_B1_NR = 5, ///< eventB1-NR-r15
    EV_B2_NR = 6, ///< eventB2-NR-r15
    REDIRECT_NR_R15 = 7, ///< RedirectedCarrierInfo nr-r15
};

// NR carriers below 17.3 GHz take the FR1 IMS voice capability.
constexpr int64_t IMS_FR2_FREQ_HZ = 17300000000LL;

const LteRrc_MeasResultListEUTRA *
eutra_neighbours(const LteRrc_MeasResults *r)
{
    if (!r->measResultNeighCells_present || r->measResultNeighCells.choice != NEIGH_EUTRA ||
        r->measResultNeighCells.u.measResultListEUTRA.count == 0)
        return nullptr;
    return &r->measResultNeighCells.u.measResultListEUTRA;
}

// Rule 3: the first reported neighbour that is a redirection target.
void
redirect(LteUeCtx *ue, const LteRrc_MeasResultListEUTRA *nl, int carrier)
{
    if (!nl)
        return;
    CellCommon *pcell = &ue->c.serv_cells[0]->cell->cell_common;
    if (!pcell->ncell_list.next)
        return;
    for (uint64_t i = 0; i < nl->count; i++) {
        const LteRrc_MeasResultEUTRA *n = &nl->elems[i];
        if (!n->measResult.rsrpResult_present)
            continue;
        int earfcn = carrier;
        const LteNcell *nc = cell_find_ncell_eutra(pcell, (int)n->physCellId, &earfcn);
        if (!nc || !nc->cell_redirect_target)
            continue;
        LteRrc_RedirectedCarrierInfo info;
        memset(&info, 0, sizeof(info));
        LteRrc_RedirectedCarrierInfo_v9e0 v9e0;
        RrcRedirect r = {};
        if (nc->dl_earfcn > MEAS_EARFCN_MAX_R8) {
            v9e0.eutra_v9e0 = (uint32_t)nc->dl_earfcn;
            r.form_v9e0 = 1;
            r.info = &v9e0;
        } else {
            info.choice = 0; // eutra
            info.u.eutra = (uint32_t)nc->dl_earfcn;
            r.info = &info;
        }
        ue_release_with_redirect(&ue->c, &r, 0);
        return;
    }
}

// Rule 6: serving A1 / A2. @return true when the report was taken here.
bool
serving_a1a2(LteUeCtx *ue, const LteRrc_ReportConfigEUTRA *rc, const LteRrc_MeasResults *r)
{
    const auto *ev = &rc->triggerType.u.event;
    const int hys = (int)ev->hysteresis;
    const int id = (int)ev->eventId.choice;
    if (id == EV_A1 && ue->meas_a1a2_state == MEAS_A1A2_A1) {
        const LteRrc_ThresholdEUTRA *t = &ev->eventId.u.eventA1.a1_Threshold;
        const int ms = (int)(t->choice == 0 ? r->measResultPCell.rsrpResult
                                            : r->measResultPCell.rsrqResult);
        if (2 * ms - hys > 2 * (int)t->u.threshold_RSRP && ue->ho_state == 0) {
            ue->meas_a1a2_state = MEAS_A1A2_A2;
            ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 1);
            enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MEAS_GAP);
        }
        return true;
    }
    if (id == EV_A2 && ue->meas_a1a2_state == MEAS_A1A2_A2) {
        const LteRrc_ThresholdEUTRA *t = &ev->eventId.u.eventA2.a2_Threshold;
        const int ms = (int)(t->choice == 0 ? r->measResultPCell.rsrpResult
                                            : r->measResultPCell.rsrqResult);
        if (ms + hys / 2 <= (int)t->u.threshold_RSRP && ue->ho_state == 0) {
            ue->meas_a1a2_state = MEAS_A1A2_A1;
            ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);
            enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MEAS_GAP);
        }
        return true;
    }
    return false;
}

// Rule 7: a reported neighbour that is an SCell of the PCell's list joins
// the candidates.
void
scell_a4(LteUeCtx *ue, const LteRrc_MeasResultListEUTRA *nl, int carrier)
{
    const CellCommon *p = &ue->c.serv_cells[0]->cell->cell_common;
    for (uint64_t i = 0; i < nl->count; i++) {
        for (int k = 0; k < p->scell_count; k++) {
            const LteCell *c = ue_find_lte_cell(ue, p->scells[k].cell_id);
            if (!c || c->cell_common.dl_earfcn != carrier ||
                c->dl_mod_cfg.n_id_cell != nl->elems[i].physCellId)
                continue;
            for (int j = 0; j < ue->scell_cand_count; j++) {
                const int e = ue->scell_cand[j];
                if (e >= 0 && e < p->scell_count && p->scells[e].cell_id == p->scells[k].cell_id)
                    return;
            }
            if (ue->scell_cand_count >= UE_SERV_CELL_MAX)
                return;
            ue->scell_cand_meas_obj[ue->scell_cand_count] = 0;
            ue->scell_cand[ue->scell_cand_count++] = (int16_t)k;
            ue_arm_scell_reconf_timer(ue);
            return;
        }
    }
}

// Rule 8: the candidate on the report's object leaves the list.
void
scell_a2(LteUeCtx *ue, int obj)
{
    int pos;
    if (ue_find_cell_entry_by_meas_object(ue, obj, &pos) < 0)
        return;
    for (int j = pos; j + 1 < ue->scell_cand_count; j++) {
        ue->scell_cand[j] = ue->scell_cand[j + 1];
        ue->scell_cand_meas_obj[j] = ue->scell_cand_meas_obj[j + 1];
    }
    ue->scell_cand_count--;
    ue->scell_cand_meas_obj[ue->scell_cand_count] = 0;
    ue_arm_scell_reconf_timer(ue);
}

// Rule 9: an A6 candidate replaces the candidate on the report's object.
void
scell_a6(LteUeCtx *ue, const LteRrc_MeasResultListEUTRA *nl, int obj)
{
    int pos;
    const int ei = ue_find_cell_entry_by_meas_object(ue, obj, &pos);
    if (ei < 0)
        return;
    const CellCommon *p = &ue->c.serv_cells[0]->cell->cell_common;
    const LteScellEntry *e = &p->scells[ei];
    for (uint64_t i = 0; i < nl->count; i++) {
        for (int a = 0; a < e->a6_count; a++) {
            const LteCell *c = ue_find_lte_cell(ue, e->a6[a]);
            if (!c || c->dl_mod_cfg.n_id_cell != nl->elems[i].physCellId)
                continue;
            for (int k = 0; k < p->scell_count; k++) {
                if (p->scells[k].cell_id != c->cell_common.cell_id)
                    continue;
                ue->scell_cand[pos] = (int16_t)k;
                ue_arm_scell_reconf_timer(ue);
                return;
            }
            return;
        }
    }
}

// The serving cell of the UE on @p carrier: its DL EARFCN, or the carrier
// expressed in one of the cell's additional bands.
UeServCell *
serving_cell_on(LteUeCtx *ue, int carrier)
{
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        if (!sc || !sc->cell)
            continue;
        const CellCommon *cc = &sc->cell->cell_common;
        if (cc->dl_earfcn == carrier)
            return sc;
        int band = 0;
        const int64_t f = lte_earfcn_to_freq(&band, carrier);
        if (f < 0)
            continue;
        for (int b = 0; b < cc->multi_band_count && b < CELL_MAX_MULTI_BAND; b++)
            if (lte_freq_to_earfcn(f, cc->multi_band_list[b]) == carrier)
                return sc;
    }
    return nullptr;
}

// Rule 1: the reported neighbours become the serving cell's ICIC neighbour
// mask; the PCell's counts follow and its neighbours are told.
void
icic_mask_update(LteUeCtx *ue, const LteRrc_MeasResultListEUTRA *nl, int carrier)
{
    UeServCell *sc = serving_cell_on(ue, carrier);
    if (!sc)
        return;
    LteCell *pcell = ue->c.serv_cells[0]->cell;
    const uint64_t old_mask = sc->icic_edge_mask;
    uint64_t mask = 0;
    for (uint64_t i = 0; nl && i < nl->count; i++) {
        const int k = x2_icic_ncell_index(pcell, (int)nl->elems[i].physCellId);
        if (k >= 0 && k < 64)
            mask |= 1ull << k;
    }
    sc->icic_edge_mask = mask;
    x2_icic_ue_mask_change(pcell, old_mask, mask);
    cell_send_x2_load_information(pcell);
}

// The handover search: the first qualifying neighbour that is a usable
// target.
void
handover_search(LteUeCtx *ue, const LteRrc_MeasResults *r, const LteRrc_MeasResultListEUTRA *nl,
                const LteRrc_ReportConfigEUTRA *rc, int carrier)
{
    const bool periodical = rc->triggerType.choice == TRIGGER_PERIODICAL;
    if (periodical && rc->triggerType.u.periodical.purpose != 0) // reportCGI
        return;
    for (uint64_t i = 0; i < nl->count; i++) {
        const LteRrc_MeasResultEUTRA *n = &nl->elems[i];
        if (!n->measResult.rsrpResult_present)
            continue;
        if (periodical && n->measResult.rsrpResult < r->measResultPCell.rsrpResult)
            continue;
        if (enb_start_handover(ue, HO_TYPE_AUTO, (int)n->physCellId, carrier) !=
            HO_START_NO_NEIGHBOUR)
            return;
    }
}

void
eutra_rules(LteUeCtx *ue, const LteRrc_MeasResults *r, int rc_id, const LteRrc_ReportConfigEUTRA *rc,
            int obj, int carrier)
{
    const uint8_t *ids = ue->meas_config->report_config_id;
    auto is = [&](int purpose) { return ids[purpose] != 0 && ids[purpose] == rc_id; };
    const LteCell *pcell = ue->c.serv_cells[0]->cell;
    const LteRrc_MeasResultListEUTRA *nl = eutra_neighbours(r);
    const bool periodical = rc->triggerType.choice == TRIGGER_PERIODICAL;
    const int ev = periodical ? -1 : (int)rc->triggerType.u.event.eventId.choice;
    const bool a345 = ev == EV_A3 || ev == EV_A4 || ev == EV_A5;
    const bool ho_allowed = pcell->ueo.ho_from_meas && ue->security_active;
    const bool fixed = pcell->meas.meas_config != nullptr;

    // 1. Interference A3, under the ICIC settings that configure it: the
    // UE's ICIC neighbour mask.
    const EnbCtx *enb = ue->c.enb;
    if (is(MEAS_PURPOSE_INTERFERENCE) && enb && (enb->icic_dl_mode || enb->icic_ul_mode)) {
        icic_mask_update(ue, nl, carrier);
        return;
    }
    // 2. E-CID reports were taken before the rules (ecid_report()).
    enum { RULE4, RULE5, RULE6 } next = RULE4;
    // 3. Redirection.
    if (is(MEAS_PURPOSE_REDIRECT_INTRA) || is(MEAS_PURPOSE_REDIRECT_INTER)) {
        if (a345) {
            redirect(ue, nl, carrier);
            return;
        }
        if (periodical && !ho_allowed)
            return;
        next = ho_allowed ? RULE4 : RULE6;
    }
    // 4. Handover.
    if (next == RULE4) {
        if (!ho_allowed) {
            next = RULE5;
        } else if (is(MEAS_PURPOSE_HO_INTRA) || is(MEAS_PURPOSE_HO_INTER)) {
            if (periodical) {
                if (fixed && nl)
                    handover_search(ue, r, nl, rc, carrier);
                return;
            }
            if (a345 && nl) {
                handover_search(ue, r, nl, rc, carrier);
                return;
            }
            next = a345 ? RULE5 : RULE6;
        } else if (fixed) {
            if (periodical) {
                if (nl)
                    handover_search(ue, r, nl, rc, carrier);
                return;
            }
            if ((ev == EV_A3 || ev == EV_A5) && nl) {
                handover_search(ue, r, nl, rc, carrier);
                return;
            }
            next = RULE6;
        } else {
            next = RULE5;
        }
    }
    // 5. A periodical report ends here.
    if (next == RULE5 && periodical)
        return;
    // 6. Serving A1/A2.
    if (is(MEAS_PURPOSE_A1A2)) {
        if (serving_a1a2(ue, rc, r))
            return;
    }
    // 7. SCell A4 (without neighbours: rule 8).
    if (is(MEAS_PURPOSE_SCELL_A4) && nl) {
        scell_a4(ue, nl, carrier);
        return;
    }
    // 8. SCell A2.
    if (is(MEAS_PURPOSE_SCELL_A2)) {
        scell_a2(ue, obj);
        return;
    }
    // 9. A6.
    if (is(MEAS_PURPOSE_A6) && nl) {
        scell_a6(ue, nl, obj);
        return;
    }
}

// Rule 2: a periodical report of a running E-CID measurement that one of
// its expected measurements produced stores its results. The NR neighbour
// item (@p nr: an NR object with a reportConfigInterRAT) is recognised the
// same way, unless the report is of the NR periodical configuration.
bool
ecid_report(LteUeCtx *ue, const LteRrc_MeasResults *r, int rc_id,
            const LteRrc_ReportConfigToAddMod *rc, int obj_id, const void *obj, int carrier,
            bool nr)
{
    EcidCtx *c = ue->ecid_ctx;
    const uint8_t *ids = ue->meas_config->report_config_id;
    const int periodical_id = ids[nr ? MEAS_PURPOSE_NR_PERIODICAL : MEAS_PURPOSE_PERIODICAL];
    const uint32_t trigger = nr ? rc->reportConfig.u.reportConfigInterRAT.triggerType.choice
                                : rc->reportConfig.u.reportConfigEUTRA.triggerType.choice;
    if (!c || c->state != ECID_STATE_RUNNING || (periodical_id && rc_id == periodical_id) ||
        trigger != TRIGGER_PERIODICAL)
        return false;
    if (!enb_recv_ecid_meas_id(c, obj, nr, obj_id > MEAS_OBJECT_ID_MAX, rc))
        return false;
    ue_ecid_store_meas_results(ue, r, carrier);
    return true;
}

const LteRrc_MeasResultCellListNR_r15 *
nr_neighbours(const LteRrc_MeasResults *r)
{
    if (!r->measResultNeighCells_present || r->measResultNeighCells.choice != NEIGH_NR ||
        r->measResultNeighCells.u.measResultNeighCellListNR_r15.count == 0)
        return nullptr;
    return &r->measResultNeighCells.u.measResultNeighCellListNR_r15;
}

// Mn: the neighbour's result of the quantity the NR threshold names.
bool
nr_result(const LteRrc_MeasResultNR_r15 *m, const LteRrc_ThresholdNR_r15 *t, int *out)
{
    switch (t->choice) {
    case 0:
        *out = (int)m->rsrpResult_r15;
        return m->rsrpResult_r15_present != 0;
    case 1:
        *out = (int)m->rsrqResult_r15;
        return m->rsrqResult_r15_present != 0;
    default:
        *out = (int)m->rs_sinr_Result_r15;
        return m->rs_sinr_Result_r15_present != 0;
    }
}

// The entering condition of B1 (and of B2's NR side), TS 36.331 5.5.4.7:
// Mn + Ofn - Hys > Thresh, in the IE units (Hys in 0.5 dB).
bool
nr_enters(int mn, int ofn, int hys, int thresh)
{
    return 2 * (mn + ofn) - hys > 2 * thresh;
}

// EN-DC set-up towards the reported NR cell of SSB ARFCN @p carrier and
// PCI @p pci. @return 0 when the report is dealt with, -1 to try the next
// reported cell
int
en_dc_setup(LteUeCtx *ue, int carrier, int pci)
{
    UECommon *c = &ue->c;
    if (ue->nr_restricted_eps)
        return 0;
    UECommon *peer = ue_get_nr_peer(c);
    if (peer && peer->state != UE_STATE_DISCONNECTED) {
        ue->endc_b1_mark = 0;
        return 0;
    }
    const LteCell *pcell = c->serv_cells[0]->cell;
    NrCell *nc = nullptr;
    for (int k = 0; k < pcell->nr_scg_count && !nc; k++) {
        NrCell *x = nr_find_cell_by_id(c->enb, pcell->nr_scg_cell_id[k]);
        if (x && x->ssb_nr_arfcn == carrier && x->n_id_cell == pci)
            nc = x;
    }
    if (!nc)
        return -1;
    if (!peer) {
        if (const ASN1OctetString *cont = ue_get_nr_capability_container(c)) {
            if (ue_setup_en_dc_scg(ue, cont, nc) < 0)
                return -1;
        }
    }
    ue->endc_b1_mark = 0;
    if (!ue_find_pending_cn_proc(c, CN_PROC_KIND_MR_DC_SETUP)) {
        ue_add_pending_cn_proc(c, CN_PROC_KIND_MR_DC_SETUP);
        if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NONE)
            enb_ue_run_pending_cn_procs(c);
    }
    return 0;
}

// The NR rules of a reportConfigInterRAT.
void
nr_rules(LteUeCtx *ue, const LteRrc_MeasResults *r, int rc_id,
         const LteRrc_ReportConfigInterRAT *rc, int carrier, int ofn)
{
    const uint8_t *ids = ue->meas_config->report_config_id;
    auto is = [&](int purpose) { return ids[purpose] != 0 && ids[purpose] == rc_id; };
    const LteCell *pcell = ue->c.serv_cells[0]->cell;
    const bool ho_allowed = pcell->ueo.ho_from_meas && ue->security_active;
    const LteRrc_MeasResultCellListNR_r15 *nl = nr_neighbours(r);
    // 1. Periodical reports (E-CID) were taken before the rules.
    if (rc->triggerType.choice == TRIGGER_PERIODICAL || !nl)
        return;
    const auto *ev = &rc->triggerType.u.event;
    const int hys = (int)ev->hysteresis;
    const bool redirect = is(MEAS_PURPOSE_NR_REDIRECT);
    const bool ho = is(MEAS_PURPOSE_NR_HO);
    if (ev->eventId.choice == EV_B2_NR) {
        if (!redirect && !(ho && ho_allowed))
            return;
        const auto *b2 = &ev->eventId.u.eventB2_NR_r15;
        const LteRrc_ThresholdEUTRA *t1 = &b2->b2_Threshold1_r15;
        const int ms = (int)(t1->choice == 0 ? r->measResultPCell.rsrpResult
                                             : r->measResultPCell.rsrqResult);
        for (uint64_t i = 0; i < nl->count; i++) {
            const LteRrc_MeasResultCellNR_r15 *n = &nl->elems[i];
            if (ms - hys / 2 > (int)t1->u.threshold_RSRP)
                continue;
            int mn;
            if (!nr_result(&n->measResultCell_r15, &b2->b2_Threshold2NR_r15, &mn) ||
                !nr_enters(mn, ofn, hys, (int)b2->b2_Threshold2NR_r15.u.nr_RSRP_r15))
                continue;
            if (ue_nr_redirect_or_handover(ue, carrier, (int)n->pci_r15, redirect) == 0)
                return;
        }
        return;
    }
    if (ev->eventId.choice != EV_B1_NR)
        return;
    // B1 of the redirection or handover purposes, else the EN-DC set-up of
    // a UE that holds the EN-DC B1 mark.
    const bool mobility = redirect || (ho && ho_allowed);
    if (!mobility && !(ue->endc_b1_mark && ue->ho_state == HO_NONE))
        return;
    const auto *b1 = &ev->eventId.u.eventB1_NR_r15;
    for (uint64_t i = 0; i < nl->count; i++) {
        const LteRrc_MeasResultCellNR_r15 *n = &nl->elems[i];
        int mn;
        if (!nr_result(&n->measResultCell_r15, &b1->b1_ThresholdNR_r15, &mn) ||
            !nr_enters(mn, ofn, hys, (int)b1->b1_ThresholdNR_r15.u.nr_RSRP_r15))
            continue;
        if (mobility) {
            if (ue_nr_redirect_or_handover(ue, carrier, (int)n->pci_r15, redirect) == 0)
                return;
            continue;
        }
        if (en_dc_setup(ue, carrier, (int)n->pci_r15) == 0)
            return;
    }
}

} // namespace

int
ue_nr_redirect_or_handover(LteUeCtx *ue, int nr_arfcn, int pci, int redirect)
{
    UECommon *c = &ue->c;
    LteCell *pcell = ue->c.serv_cells[0]->cell;
    const LteMeasDesc *d = pcell->meas.desc;
    // 1. Permission with an IMS dedicated bearer.
    const int allowed = d ? (redirect ? d->nr_redirect : d->nr_handover).allowed_with_ims : 0;
    bool ims_ok;
    if (allowed == 1) {
        ims_ok = true;
    } else if (allowed == 2) {
        ims_ok = false;
    } else {
        const int fr = nr_arfcn_to_freq(nr_arfcn) < IMS_FR2_FREQ_HZ ? 1 : 2;
        ims_ok = (c->eutra_caps.ims_voice_over_nr & fr) != 0;
    }
    // 2. A UE that cannot go to NR standalone.
    if (!c->eutra_caps.sa_nr_r15 || ue->nr_restricted_5gs)
        return 0;
    // 3. A handover needs a UE that is not moving and has a bearer.
    if (!redirect && (ue->ho_state != 0 || !ue_has_active_bearer(c)))
        return 0;
    // 4. IMS voice stays where it is unless NR carries it.
    if (!ims_ok && ue_has_ims_dedicated_bearer(c))
        return 0;
    // 5. The neighbour entry.
    CellCommon *pc = &pcell->cell_common;
    if (!pc->ncell_list.next)
        return -1;
    const NrNcell *x = nullptr;
    LteNcell *n;
    list_for_each_entry(n, &pc->ncell_list, link)
    {
        const NrNcell *e = reinterpret_cast<const NrNcell *>(n);
        if (n->type == NCELL_TYPE_NR && e->ssb_nr_arfcn == nr_arfcn && e->n_id_cell == pci) {
            x = e;
            break;
        }
    }
    if (!x)
        return -1;
    const bool fallback_ok = ue->ims_eps_fallback == 0 || x->allowed_during_eps_fallback;
    if (redirect) {
        // 6. Release with redirection to the NR carrier.
        if (!x->cell_redirect_target || !fallback_ok)
            return -1;
        // SubcarrierSpacingSSB-r15: kHz15, kHz30, kHz120, kHz240.
        static constexpr uint8_t scs_enum[5] = {0, 1, 1, 2, 3};
        LteRrc_RedirectedCarrierInfo info;
        memset(&info, 0, sizeof(info));
        info.choice = REDIRECT_NR_R15;
        info.u.nr_r15.carrierFreq_r15 = (uint32_t)x->ssb_nr_arfcn;
        info.u.nr_r15.subcarrierSpacingSSB_r15 = scs_enum[x->ssb_mu < 5 ? x->ssb_mu : 0];
        ue_release_redirect_free(c);
        ue->rel.redirect = static_cast<LteRrc_RedirectedCarrierInfo *>(
                asn1_dup_value(asn1_type_lte_rrc_RedirectedCarrierInfo, &info));
        enb_trig_connection_release(c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    S1AP_CAUSE_RN_INTERRAT_REDIRECTION);
        return 0;
    }
    // 7. S1 handover to the NR cell.
    if (!x->handover_target || !fallback_ok)
        return -1;
    S1HoTarget t = {};
    t.nr = 1;
    t.plmn_known = memcmp(x->plmn, "\xff\xff\xff", 3) != 0;
    memcpy(t.plmn, x->plmn, 3);
    t.cell_id = x->nr_cell_id;
    t.tac = x->tac == NR_NCELL_TAC_CELL ? pc->tac : (uint32_t)x->tac;
    t.gnb_id_len = x->gnb_id_bits;
    enb_send_s1ap_handover_required(ue, &t);
    return 0;
}

void
ue_send_meas_report_event(UECommon *ue, const LteRrc_MeasResults *results, const void *nr_results)
{
    (void)nr_results;
    const void *cfg = nullptr;
    if (ue->type == UE_TYPE_LTE && lte_ue(ue)->meas_config)
        cfg = &lte_ue(ue)->meas_config->mc;
    const int cell_id = ue->cell_common ? ue->cell_common->cell_id : -1;
    enb_meas_report_event(ue->enb, ue, cell_id, cfg, results);
}

void
enb_recv_measurement_report(LteUeCtx *ue, const LteRrc_MeasurementReport *msg)
{
    if (msg->criticalExtensions.choice != 0 || msg->criticalExtensions.u.c1.choice != 0)
        return;
    const LteRrc_MeasResults *r = &msg->criticalExtensions.u.c1.u.measurementReport_r8.measResults;
    ue_send_meas_report_event(&ue->c, r, nullptr);
    if (!ue->meas_config)
        return;
    const LteRrc_MeasConfig *mc = &ue->meas_config->mc;
    const int meas_id = r->measId_v1250_present ? (int)r->measId_v1250 : (int)r->measId;
    MeasIdPair link;
    if (!meas_config_find_meas_id(mc, meas_id, &link))
        return;
    const void *obj;
    int type, carrier;
    if (!meas_config_find_meas_object(mc, link.meas_object_id, &obj, &type, &carrier))
        return;
    if (type != MEAS_OBJ_EUTRA && type != MEAS_OBJ_NR)
        return;
    const LteRrc_ReportConfigToAddMod *rc = meas_config_find_report_config(mc, link.report_config_id);
    if (!rc)
        return;
    if (rc->reportConfig.choice == RC_INTER_RAT) {
        // NR rule 1: a periodical report with NR neighbours may be the
        // E-CID NR item's; periodical reports end here in every case.
        if (type == MEAS_OBJ_NR &&
            rc->reportConfig.u.reportConfigInterRAT.triggerType.choice == TRIGGER_PERIODICAL) {
            if (nr_neighbours(r))
                ecid_report(ue, r, link.report_config_id, rc, link.meas_object_id, obj, carrier,
                            true);
            return;
        }
        if (type == MEAS_OBJ_NR)
            nr_rules(ue, r, link.report_config_id, &rc->reportConfig.u.reportConfigInterRAT,
                     carrier,
                     static_cast<const LteRrc_MeasObjectNR_r15 *>(obj)->offsetFreq_r15);
        return;
    }
    if (rc->reportConfig.choice != RC_EUTRA || type != MEAS_OBJ_EUTRA)
        return;
    // The interference A3 (rule 1) is an event configuration: an E-CID
    // periodical report is recognised first.
    if (ecid_report(ue, r, link.report_config_id, rc, link.meas_object_id, obj, carrier, false))
        return;
    eutra_rules(ue, r, link.report_config_id, &rc->reportConfig.u.reportConfigEUTRA,
                link.meas_object_id, carrier);
}

/* ---- SCell reconfiguration timer ---- */

void
ue_arm_scell_reconf_timer(LteUeCtx *ue)
{
    if (lte_timer_is_active(&ue->scell_reconf_timer) || ue->scell_reconf_pending)
        return;
    lte_timer_start(&ue->scell_reconf_timer, ue->c.enb->tti + SCELL_RECONF_DELAY_MS);
}

void
ue_scell_reconf_timer_cb(void *opaque, Timer *t)
{
    LteUeCtx *ue = static_cast<LteUeCtx *>(opaque);
    if (ue->c.state == UE_STATE_DISCONNECTED)
        return;
    if (ue->scell_reconf_pending) {
        lte_timer_start(t, ue->c.enb->tti + SCELL_RECONF_RETRY_MS);
        return;
    }
    ue->scell_reconf_pending = 1;
    bool active = false;
    for (int i = 1; i < ue->c.serv_cell_count; i++)
        active |= ue->c.serv_cells[i]->active != 0;
    if (active) {
        // The SCells are deactivated first; the SCell timer then sends the
        // reconfiguration.
        // The SCells go to the disabling state and the SCell timer is armed;
        // the MAC sends the deactivation.
        ue_scells_set_active(ue, 0);
        ue->sched.scell_ce_pending = 1;
        ue_update_sched_elem(ue->c.serv_cells[0]);
        return;
    }
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
}
