// CellGroupConfig rebuilds of a running configuration (see nr_cgc.h): the
// build reasons that give one piece of a connected UE's configuration
// instead of the common part: the periodic uplink resources after they
// were placed again, the first active BWP or PDSCH change of the pending
// record, the release of the SCells that the UE's band combinations no
// longer hold, the configuration restored at RRC resume and the
// capability upgrade of the Initial Context Setup.
#include "nr_rrc/nr_asn1_list.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_dci_size.h"
#include "enb/nr_mac/nr_ul_elig.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/nr_rrc/nr_ul_cfg_build.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr uint32_t kSetup = 1;
constexpr int kNoBwpTimer = 255;

bool
is_scg(const NrUeCtx *ue)
{
    return ue->mrdc_type == MRDC_TYPE_SCG;
}

// spCellConfig with its dedicated configuration (an SCG's PSCell by its
// index).
NrRrc_ServingCellConfig *
spcell_dedicated(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue, bool with_index)
{
    cgc->spCellConfig_present = 1;
    if (with_index) {
        cgc->spCellConfig.servCellIndex_present = 1;
        cgc->spCellConfig.servCellIndex = (uint32_t)ue->serv_cells[0]->serv_cell_index;
    }
    cgc->spCellConfig.spCellConfigDedicated_present = 1;
    return &cgc->spCellConfig.spCellConfigDedicated;
}

void
bwp_inactivity_timer(NrRrc_ServingCellConfig *scc, const NrCell *cell)
{
    if (cell->bwp_inactivity_timer == kNoBwpTimer)
        return;
    scc->bwp_InactivityTimer_present = 1;
    scc->bwp_InactivityTimer = cell->bwp_inactivity_timer;
}

// pucch-Config of every UL BWP of the PCell's PUCCH carrier (its resources
// and the SR resource), and the SRS of both carriers without the resource
// sets, as the build reason has them.
void
pucch_carrier_bwps(NrUeServCell *pcell, NrRrc_ServingCellConfig *scc, int reason)
{
    NrUeUlCarrier *ul = pcell->pucch_ul;
    if (!ul || !ul->enabled)
        return;
    const int sul = ul == &pcell->sul;
    for (int i = 0; i < ul->ul_bwp_count; i++) {
        NrRrc_BWP_UplinkDedicated *d = nr_uplink_bwp_entry(scc, i, sul, i == 0);
        TVK_ASSERT(d);
        enb_build_nr_bwp_uplink_dedicated(ul, &ul->ul_bwps[i], d, reason, 1, 0);
    }
}

// The CSI report configurations of the PCell, the complete list.
void
pcell_csi_reports(NrUeCtx *ue, NrRrc_ServingCellConfig *scc)
{
    const uint32_t was_present = scc->csi_MeasConfig_present;
    scc->csi_MeasConfig_present = 1;
    scc->csi_MeasConfig.choice = kSetup;
    const int n = enb_build_nr_csi_pcell_report_configs(ue, scc, 0, 0);
    const NrRrc_CSI_MeasConfig *mc = &scc->csi_MeasConfig.u.setup;
    if (n == 0 && !was_present && !mc->aperiodicTriggerStateList_present)
        scc->csi_MeasConfig_present = 0;
}

bool
carrier_has_srs(const NrUeUlCarrier *ul)
{
    return ul->enabled && ul->has_srs;
}

} // namespace

/* ---- Periodic resources (reasons 4 and 12) ---- */

NrRrc_CellGroupConfig *
nr_cgc_rebuild_periodic(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue, int reason)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    NrCell *cell = pcell->cell;
    // 1. The SpCell.
    NrRrc_ServingCellConfig *scc = spcell_dedicated(cgc, ue, reason == NR_CGC_PERIODIC_IDX);

    // 2, 3. The SR of every UL BWP of the PUCCH carrier, its PUCCH and SRS.
    const NrCell *pucch_cell = pcell->pucch_ul ? pcell->pucch_ul->cell : nullptr;
    if (pucch_cell && pucch_cell->sr_period != 0)
        pucch_carrier_bwps(pcell, scc, reason);
    else
        nr_rebuild_srs_configs(reason, pcell, scc);

    // 4. SCells with SRS.
    int scells_to_update = 0;
    for (int i = 1; i < ue->n_serv_cells; i++)
        if (carrier_has_srs(&ue->serv_cells[i]->ul) || carrier_has_srs(&ue->serv_cells[i]->sul))
            scells_to_update++;
    if (scells_to_update > 0) {
        cgc->sCellToAddModList_present = 1;
        int j = 0;
        for (int i = 1; i < ue->n_serv_cells; i++) {
            NrUeServCell *sc = ue->serv_cells[i];
            if (!carrier_has_srs(&sc->ul) && !carrier_has_srs(&sc->sul))
                continue;
            NrRrc_SCellConfig *e = nr_asn1_list_add(&cgc->sCellToAddModList);
            TVK_ASSERT(e);
            e->sCellIndex = (uint32_t)sc->serv_cell_index;
            e->sCellConfigDedicated_present = 1;
            nr_rebuild_srs_configs(reason, sc, &e->sCellConfigDedicated);
            bwp_inactivity_timer(&e->sCellConfigDedicated, sc->cell);
            j++;
        }
        TVK_ASSERT(j == scells_to_update);
    }

    // 5. CSI reports and the BWP inactivity timer.
    pcell_csi_reports(ue, scc);
    bwp_inactivity_timer(scc, cell);
    return cgc;
}

/* ---- First active BWP and PDSCH change (reason 8) ---- */

NrRrc_CellGroupConfig *
nr_cgc_rebuild_pending(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue)
{
    const auto &p = ue->pending_reconf;
    // 1. First active BWPs of one serving cell.
    if (p.flags & NR_PENDING_RECONF_FIRST_BWP) {
        NrUeServCell *sc = nr_ue_serv_cell_by_index(ue, p.serv_cell_index);
        if (!sc) {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "BWP change: no serving cell %d\n",
                       p.serv_cell_index);
        } else {
            NrRrc_ServingCellConfig *scc;
            if (sc->table_pos == 0) {
                scc = spcell_dedicated(cgc, ue, is_scg(ue));
            } else {
                cgc->sCellToAddModList_present = 1;
                NrRrc_SCellConfig *e = nr_asn1_list_add(&cgc->sCellToAddModList);
                TVK_ASSERT(e);
                e->sCellIndex = (uint32_t)sc->serv_cell_index;
                e->sCellConfigDedicated_present = 1;
                scc = &e->sCellConfigDedicated;
            }
            if (p.dl_bwp_id >= 0) {
                sc->cur_dl_bwp = nr_sc_get_dl_bwp(sc, p.dl_bwp_id);
                scc->firstActiveDownlinkBWP_Id_present = 1;
                scc->firstActiveDownlinkBWP_Id = sc->cur_dl_bwp->index;
            }
            if (p.ul_bwp_id >= 0) {
                NrUeUlCarrier *carriers[2] = {&sc->ul, &sc->sul};
                for (int c = 0; c < 2; c++) {
                    NrUeUlCarrier *ul = carriers[c];
                    if (!ul->enabled || ul->ul_bwp_count == 0)
                        continue;
                    NrRrc_UplinkConfig *u = c ? &scc->supplementaryUplink : &scc->uplinkConfig;
                    if (c)
                        scc->supplementaryUplink_present = 1;
                    else
                        scc->uplinkConfig_present = 1;
                    ul->cur_ul_bwp = nr_sc_get_ul_bwp(ul, p.ul_bwp_id);
                    u->firstActiveUplinkBWP_Id_present = 1;
                    u->firstActiveUplinkBWP_Id = ul->cur_ul_bwp->index;
                }
            }
            bwp_inactivity_timer(scc, sc->cell);
            nr_ue_compute_dci_sizes(sc);
            if (!is_scg(ue)) {
                ue->rrc_reconf_pending = 1;
                if (sc->table_pos == 0)
                    ue->pcell_bwp_cfg_pending = 1;
            }
        }
    }

    // 2. The PDSCH serving-cell configuration of every serving cell.
    if (p.flags & NR_PENDING_RECONF_PDSCH_SC) {
        NrUeServCell *pcell = ue->serv_cells[0];
        NrRrc_ServingCellConfig *scc = spcell_dedicated(cgc, ue, is_scg(ue));
        enb_build_nr_pdsch_serv_cell_config(pcell, scc);
        nr_sc_update_dl_peak_tb(NR_PEAK_TB_ALL_BWPS, pcell);
        for (int i = 1; i < ue->n_serv_cells; i++) {
            NrUeServCell *sc = ue->serv_cells[i];
            NrRrc_SCellConfig *e = nullptr;
            for (uint64_t k = 0; k < cgc->sCellToAddModList.count; k++)
                if (cgc->sCellToAddModList.elems[k].sCellIndex == (uint32_t)sc->serv_cell_index)
                    e = &cgc->sCellToAddModList.elems[k];
            if (!e) {
                cgc->sCellToAddModList_present = 1;
                e = nr_asn1_list_add(&cgc->sCellToAddModList);
                TVK_ASSERT(e);
                e->sCellIndex = (uint32_t)sc->serv_cell_index;
            }
            e->sCellConfigDedicated_present = 1;
            enb_build_nr_pdsch_serv_cell_config(sc, &e->sCellConfigDedicated);
        }
    }
    return cgc;
}

/* ---- PUCCH resources of an SCell's CSI reports ---- */

namespace
{

// The UE state of the cell UL BWP @p idx on @p ul, or null.
NrUeUlBwp *
ul_bwp_at(NrUeUlCarrier *ul, int idx)
{
    for (int i = 0; idx >= 0 && i < ul->ul_bwp_count; i++)
        if (ul->ul_bwps[i].ul_bwp == &ul->cell->ul_bwp[idx])
            return &ul->ul_bwps[i];
    return nullptr;
}

} // namespace

void
nr_ue_scell_release_csi_pucch(NrUeCtx *ue, NrUeServCell *sc)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    NrUeUlCarrier *ul = pcell ? pcell->pucch_ul : nullptr;
    if (!ul || !pcell->csi_reports.next)
        return;
    NrUeCsiReport *r;
    list_for_each_entry(r, &pcell->csi_reports, link)
    {
        if (r->sc != sc || !r->rsc)
            continue;
        NrUePucchRsc *rsc = r->rsc;
        // A resource shared with a report of another cell stays.
        bool kept = false;
        NrUeCsiReport *o;
        list_for_each_entry(o, &pcell->csi_reports, link)
        {
            kept |= o->rsc == rsc && o->sc != sc;
        }
        NrUeUlBwp *b = ul_bwp_at(ul, r->ul_bwp_index);
        if (!kept && b) {
            nr_ue_change_periodic_ul_to_sched(ul, rsc->rsc.slot_offset, r->crc->period,
                                              NR_PERIODIC_CSI, 0);
            nr_pucch_rsc_free(ul->cell, b, rsc);
            if (b->shared_csi_rsc == rsc)
                b->shared_csi_rsc = nullptr;
        }
        list_for_each_entry(o, &pcell->csi_reports, link)
        {
            if (o->sc == sc && o->rsc == rsc) {
                o->rsc = nullptr;
                o->ul_bwp_index = -1;
            }
        }
    }
}

/* ---- SCell release (reason 10) ---- */

namespace
{

// Marks (release_mark) the SCells that none of the UE's band combinations
// holds together with its PCell, and those the operator's SCell list no
// longer holds. @return how many
int
mark_scells_to_release(NrUeCtx *ue, bool *release)
{
    const NrUeCaps *caps = &ue->caps;
    const int n_scells = ue->n_serv_cells - 1;
    if (n_scells <= 0)
        return 0;
    ScellBandReq req;
    memset(&req, 0, sizeof(req));
    req.cell = &ue->serv_cells[0]->cell->cell_common;
    req.ul_active = ue->serv_cells[0]->ul.enabled;
    req.dl_layers = 1;
    req.ul_layers = 1;
    ScellBandCand cands[NR_UE_SERV_CELL_MAX];
    for (int i = 0; i < n_scells; i++) {
        const NrUeServCell *sc = ue->serv_cells[i + 1];
        ScellBandCand *x = &cands[i];
        memset(x, 0, sizeof(*x));
        x->cell = &sc->cell->cell_common;
        x->ul_wanted = sc->ul.enabled;
        x->dl_layers = x->dl_layers_4l = 1;
    }
    if (caps->band_comb_count <= 0 ||
        ue_find_scell_list_1(&ue->c, &req, 1, caps->band_combs, caps->band_comb_count, cands,
                             n_scells, nullptr, nullptr) <= 0)
        for (int i = 0; i < n_scells; i++)
            cands[i].selected = 0;
    int n = 0;
    for (int i = 0; i < n_scells; i++) {
        release[i + 1] = !cands[i].selected || !nr_ue_scell_kept(ue, ue->serv_cells[i + 1]);
        n += release[i + 1];
    }
    return n;
}

// The PUCCH resources of UL BWP @p i of the PUCCH carrier that were in
// use (@p before) and are free now go to its pucch-Config's
// resourceToReleaseList, in increasing order.
void
pucch_release_list(NrRrc_ServingCellConfig *scc, NrUeUlCarrier *ul, int i, const uint64_t *before)
{
    const NrUeUlBwp *b = &ul->ul_bwps[i];
    int pucch_rsc_release_count = 0;
    for (int w = 0; w < 2; w++)
        pucch_rsc_release_count += __builtin_popcountll(before[w] & ~b->pucch_rsc_ids[w]);
    if (pucch_rsc_release_count == 0)
        return;
    NrRrc_BWP_UplinkDedicated *d = nr_uplink_bwp_entry(scc, i, ul == &ul->sc->sul, i == 0);
    TVK_ASSERT(d);
    d->pucch_Config_present = 1;
    d->pucch_Config.choice = kSetup;
    NrRrc_PUCCH_Config *p = &d->pucch_Config.u.setup;
    p->resourceToReleaseList_present = 1;
    int n = 0;
    for (int id = 0; id < NR_UE_PUCCH_RSC_IDS; id++) {
        const uint64_t bit = UINT64_C(1) << (id % 64);
        if (!(before[id / 64] & bit) || (b->pucch_rsc_ids[id / 64] & bit))
            continue;
        uint32_t *e = nr_asn1_list_add(&p->resourceToReleaseList);
        TVK_ASSERT(e);
        *e = (uint32_t)id;
        n++;
    }
    TVK_ASSERT(n == pucch_rsc_release_count);
}

// Whether the SCell may go now: deactivated, no HARQ process in use.
bool
scell_idle(const NrUeServCell *sc)
{
    if (sc->state != 0 || sc->n_ul_active != 0)
        return false;
    for (int i = 0; i < sc->n_dl_harq_process; i++)
        if (sc->dl_harq[i].state != DL_DT_FREE)
            return false;
    for (int i = 0; i < sc->n_ul_harq_process; i++)
        if (sc->ul_harq[i].state != UL_DT_NONE)
            return false;
    return true;
}

NrRrc_CellGroupConfig *
nothing_changes(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue)
{
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
    nr_ue_scell_activation_update(ue, 0);
    return nullptr;
}

} // namespace

NrRrc_CellGroupConfig *
nr_cgc_rebuild_scell_release(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    NrCell *cell = pcell->cell;
    if (cell->pdsch_harq_ack_codebook != 0)
        return nothing_changes(cgc, ue);

    // 1. The SCells the UE's capabilities no longer hold; each must be
    // idle.
    bool release[NR_UE_SERV_CELL_MAX] = {};
    const int n_scells_release = mark_scells_to_release(ue, release);
    for (int i = 1; i < ue->n_serv_cells; i++) {
        if (release[i] && !scell_idle(ue->serv_cells[i])) {
            ue_rrc_log(&ue->c, LOG_LEVEL_WARN, "Cannot release SCells\n");
            return nothing_changes(cgc, ue);
        }
    }

    if (n_scells_release > 0) {
        // 2. Their CSI report configurations leave the PCell's list.
        NrRrc_ServingCellConfig *scc = spcell_dedicated(cgc, ue, is_scg(ue));
        int crc_conf_count = 0;
        for (ListHead *it = pcell->csi_reports.next; it && it != &pcell->csi_reports;
             it = it->next) {
            const NrUeCsiReport *r = list_entry(it, NrUeCsiReport, link);
            for (int i = 1; i < ue->n_serv_cells; i++)
                crc_conf_count += release[i] && r->sc == ue->serv_cells[i];
        }
        if (crc_conf_count > 0) {
            scc->csi_MeasConfig_present = 1;
            scc->csi_MeasConfig.choice = kSetup;
            NrRrc_CSI_MeasConfig *mc = &scc->csi_MeasConfig.u.setup;
            mc->csi_ReportConfigToReleaseList_present = 1;
            int j = 0;
            for (ListHead *it = pcell->csi_reports.next; it != &pcell->csi_reports; it = it->next) {
                const NrUeCsiReport *r = list_entry(it, NrUeCsiReport, link);
                for (int i = 1; i < ue->n_serv_cells; i++) {
                    if (!release[i] || r->sc != ue->serv_cells[i])
                        continue;
                    uint32_t *e = nr_asn1_list_add(&mc->csi_ReportConfigToReleaseList);
                    TVK_ASSERT(e);
                    *e = r->id;
                    j++;
                }
            }
            TVK_ASSERT(j == crc_conf_count);
        }
        bwp_inactivity_timer(scc, cell);

        // 3. sCellToReleaseList, and the SCells go with the PUCCH resources
        // of their CSI reports, which each UL BWP of the PUCCH carrier
        // releases.
        NrUeUlCarrier *pucch_ul = pcell->pucch_ul;
        uint64_t before[NR_UE_MAX_UL_BWP][2] = {};
        for (int i = 0; pucch_ul && i < pucch_ul->ul_bwp_count; i++)
            memcpy(before[i], pucch_ul->ul_bwps[i].pucch_rsc_ids, sizeof(before[i]));
        cgc->sCellToReleaseList_present = 1;
        int idx = 0, kept = 1;
        for (int i = 1; i < ue->n_serv_cells; i++) {
            NrUeServCell *sc = ue->serv_cells[i];
            if (!release[i]) {
                sc->table_pos = kept;
                ue->serv_cells[kept++] = sc;
                continue;
            }
            uint32_t *e = nr_asn1_list_add(&cgc->sCellToReleaseList);
            TVK_ASSERT(e);
            *e = (uint32_t)sc->serv_cell_index;
            idx++;
            nr_ue_scell_release_csi_pucch(ue, sc);
            nr_ue_scell_free2(sc, 1);
        }
        TVK_ASSERT(idx == n_scells_release);
        for (int i = 0; pucch_ul && i < pucch_ul->ul_bwp_count; i++)
            pucch_release_list(scc, pucch_ul, i, before[i]);
        for (int i = kept; i < ue->n_serv_cells; i++)
            ue->serv_cells[i] = nullptr;
        ue->n_serv_cells = kept;
        nr_ue_sort_scells(ue);
        for (int i = 0; i < ue->n_serv_cells; i++)
            nr_ue_compute_dci_sizes(ue->serv_cells[i]);
        lte_timer_stop(&ue->scell_deact_timer);

        // 4. The PCell's remaining reports are given again.
        if (crc_conf_count > 0)
            enb_build_nr_csi_pcell_report_configs(ue, scc, 0, 0);
    }

    // 5. SCells the capabilities now allow.
    const int added = enb_build_nr_scell_add(ue, cgc, NR_CGC_SCELL_CHANGE, 0);
    if (n_scells_release == 0 && added == 0)
        return nothing_changes(cgc, ue);
    ue->rrc_reconf_pending = 1;
    cgc->mac_CellGroupConfig_present = 1;
    nr_build_phr_config(&cgc->mac_CellGroupConfig, ue, cell, 0);
    return cgc;
}

/* ---- RRC resume (reason 17) ---- */

NrRrc_CellGroupConfig *
nr_cgc_rebuild_resume(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    NrCell *cell = pcell->cell;
    // 1. The SpCell.
    NrRrc_ServingCellConfig *scc = spcell_dedicated(cgc, ue, is_scg(ue));

    // 2, 3. The PUCCH resources in use with the SR of every UL BWP of the
    // PUCCH carrier, the UL BWP configurations, CSI reports and the BWP
    // inactivity timer.
    pucch_carrier_bwps(pcell, scc, NR_CGC_RESUME);
    if (pcell->pucch_ul != &pcell->ul)
        nr_rebuild_srs_configs(NR_CGC_RESUME, pcell, scc);
    pcell_csi_reports(ue, scc);
    bwp_inactivity_timer(scc, cell);

    // 4. DRX, PHR and the skip of the uplink.
    cgc->mac_CellGroupConfig_present = 1;
    NrRrc_MAC_CellGroupConfig *mac = &cgc->mac_CellGroupConfig;
    if (nr_ue_fill_drx_config(&mac->drx_Config.u.setup, ue, cell)) {
        mac->drx_Config_present = 1;
        mac->drx_Config.choice = kSetup;
    }
    nr_build_phr_config(mac, ue, cell, 1);
    nr_fill_enhanced_skip_ul(mac, ue);
    return cgc;
}

/* ---- Capability upgrade (reason 5 during the Initial Context Setup) ---- */

NrRrc_CellGroupConfig *
nr_cgc_rebuild_caps(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    NrCell *cell = pcell->cell;
    NrRrc_MAC_CellGroupConfig *mac = &cgc->mac_CellGroupConfig;

    // 2. DRX and the skip of the uplink, which depend on the capabilities.
    if (nr_ue_fill_drx_config(&mac->drx_Config.u.setup, ue, cell)) {
        cgc->mac_CellGroupConfig_present = 1;
        mac->drx_Config_present = 1;
        mac->drx_Config.choice = kSetup;
    }
    if (nr_fill_enhanced_skip_ul(mac, ue))
        cgc->mac_CellGroupConfig_present = 1;

    // 3. The PDSCH serving-cell configuration, when it depends on the
    // capabilities (MIMO layers, 32 HARQ processes); with it the SpCell's
    // BWP settings. The per-BWP PDSCH and UL BWP upgrades are not built.
    const bool layers = cell->pdsch.max_mimo_layers != 0 && pcell->max_layers != 0;
    const bool harq32 = nr_ue_dl_harq_count(cell, pcell->band, ue) > pcell->n_dl_harq_process;
    if (layers || harq32) {
        NrRrc_ServingCellConfig *scc = spcell_dedicated(cgc, ue, is_scg(ue));
        enb_build_nr_pdsch_serv_cell_config(pcell, scc);
        nr_sc_update_dl_peak_tb(NR_PEAK_TB_ALL_BWPS, pcell);
        bwp_inactivity_timer(scc, cell);
        nr_ue_compute_dci_sizes(pcell);
        ue->rrc_reconf_pending = 1;
    }
    return cgc;
}
