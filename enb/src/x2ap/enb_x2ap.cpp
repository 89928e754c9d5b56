// The X2AP view of the base station: its cells for X2 Setup, the settling of
// the UEs of a lost or reset association, and the GU group list.
#include "enb/x2ap/enb_x2ap.h"

#include "x2ap_priv.h"

#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/nb_cell/nb_cell.h"
#include "libcutils/alloc.h"

#include <string.h>

namespace
{

// Copies the PLMNs and bands of a cell's configuration, each list cut at the size of its array in
// X2apCell. Entries beyond the limit are dropped without a message.
void
fill_plmns(X2apCell *c, const CellConfigHead *h, const EnbConfig *cfg)
{
    c->plmn_count = h->plmn_count < X2AP_MAX_CELL_PLMN ? h->plmn_count : X2AP_MAX_CELL_PLMN;
    for (int p = 0; p < c->plmn_count; p++)
        memcpy(c->plmns[p], h->plmn_list[p].plmn, 3);
    // A cell configured without PLMNs of its own takes that of the base station, so its list does
    // not go out empty.
    if (!c->plmn_count) {
        memcpy(c->plmns[0], cfg->plmn, 3);
        c->plmn_count = 1;
    }
    c->band_count = h->common.multi_band_count < (int)X2AP_MAX_BANDS
                            ? (int)h->common.multi_band_count
                            : (int)X2AP_MAX_BANDS;
    for (int b = 0; b < c->band_count; b++)
        c->bands[b] = h->common.multi_band_list[b];
}

// A UE taken out of a lost or reset association: its X2 handover is settled.
void
reset_ue(void *, XNode *, XUeLink *link)
{
    // The link is embedded in the UE context, so the context is found from the link's address
    // without a lookup.
    LteUeCtx *ue = container_of(link, LteUeCtx, x2);
    // A UE whose handover is neither X2 nor Xn has nothing to settle here and keeps its state.
    if (ue->ho_type != HO_TYPE_X2 && ue->ho_type != HO_TYPE_XN)
        return;
    // On the source side the UE context is kept: its state goes back to no handover, and the timer
    // is stopped so that it can't expire for a handover that has ended.
    if (ue->ho_state == HO_SOURCE_ONGOING) {
        ue_reset_bearer_flags(&ue->c);
        ue->ho_state = HO_NONE;
        ue->ho_phase = HO_PHASE_NONE;
        lte_timer_stop(&ue->ho_timer);
    } else if (ue->ho_state == HO_TARGET_WAITING) {
        // On the target side the context existed for the awaited handover, so it is scheduled for
        // release instead of being put back.
        ue_schedule_free(&ue->c, 0);
    }
}

// Like the callbacks below, this gets back the EnbCtx that enb_x2ap_host_init stored in the host's
// opaque field; the cast is valid only while that field holds an EnbCtx.
void
ue_pdu(void *opaque, XNode *x, const X2ap_X2AP_PDU *pdu, uint16_t stream)
{
    enb_x2ap_ue_pdu(static_cast<EnbCtx *>(opaque), x, pdu, stream);
}

void
load_information(void *opaque, XNode *x, const X2ap_X2AP_PDU *pdu)
{
    enb_recv_x2ap_load_information(static_cast<EnbCtx *>(opaque), x, pdu);
}

void
setup_done(void *opaque, XNode *x)
{
    enb_icic_x2_setup(static_cast<EnbCtx *>(opaque), x);
}

void
node_freed(void *opaque, XNode *x)
{
    enb_icic_x2_freed(static_cast<EnbCtx *>(opaque), x);
}

void
gummeis_changed(void *opaque)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    x2_update_gu_group_ids(enb->net);
}

} // namespace

// Works in two passes: the first counts cells and neighbours to size both arrays, the second fills
// them. The cells keep pointers into the neighbour array, so it must not be moved or resized
// afterwards.
void
enb_x2ap_host_init(EnbCtx *enb, const EnbConfig *cfg, S1apHost *s1)
{
    EnbX2apHost *e = tvk_new<EnbX2apHost>();
    X2apHost *h = &e->host;
    memcpy(h->enb_id.plmn, cfg->plmn, 3);
    h->enb_id.enb_type = cfg->enb_type;
    h->enb_id.enb_id = cfg->enb_id;
    h->icic_dynamic = cfg->icic_bitmap_dynamic_update;
    e->inter_enb_synchro = cfg->inter_enb_synchro;
    h->opaque = enb;
    h->ops.reset_ue = reset_ue;
    h->ops.ue_pdu = ue_pdu;
    h->ops.load_information = load_information;
    h->ops.setup_done = setup_done;
    h->ops.node_freed = node_freed;

    // Cells: the LTE cells, then the NB-IoT anchor carriers.
    int n = 0, nn = 0;
    for (int i = 0; i < enb->lte_cell_count; i++) {
        n++;
        const LteCell *cell = enb->lte_cells[i];
        const ListHead *l = &cell->cell_common.ncell_list;
        // The filter must stay the same as in the filling pass below. If that pass took a
        // neighbour that was not counted here, it would write past the end of the array.
        for (const ListHead *p = l->next; p != l; p = p->next)
            if (list_entry(p, LteNcell, link)->type == NCELL_TYPE_EUTRA)
                nn++;
    }
    for (const ListHead *p = enb->nb_cell_list.next; p != &enb->nb_cell_list; p = p->next)
        if (!list_entry(p, NbCell, cell_common.kind_link)->is_nac)
            n++;
    // A count of zero still allocates one zeroed element, so the size requested is not zero. The
    // zeroing also gives the counters and the fields left unset below their start value.
    e->cells = static_cast<X2apCell *>(tvk_mallocz(sizeof(X2apCell) * (size_t)(n ? n : 1)));
    e->ncells =
            static_cast<X2apNeighbour *>(tvk_mallocz(sizeof(X2apNeighbour) * (size_t)(nn ? nn : 1)));
    int k = 0, kn = 0;
    // Cell i is paired with configuration i, so the loop ends at the shorter of the two lists.
    for (int i = 0; i < enb->lte_cell_count && i < cfg->cell_count; i++) {
        const LteCell *cell = enb->lte_cells[i];
        const LteCellConfig *cc = &cfg->cells[i];
        X2apCell *c = &e->cells[k++];
        c->pci = cc->n_id_cell;
        c->cell_id = cell->cell_common.cell_identity;
        c->tac = cc->h.tac;
        fill_plmns(c, &cc->h, cfg);
        c->n_antenna = (uint8_t)cc->h.n_antenna_dl;
        c->csg_id = cc->csg_id;
        c->tdd = cc->is_tdd;
        c->dl_earfcn = (uint32_t)cc->h.dl_earfcn;
        // A TDD cell uses one carrier for both directions, so the downlink EARFCN is given for the
        // uplink too.
        c->ul_earfcn = cc->is_tdd ? (uint32_t)cc->h.dl_earfcn : (uint32_t)cc->h.ul_earfcn;
        c->n_rb_dl = (uint8_t)cc->n_rb_dl;
        c->n_rb_ul = (uint8_t)cc->n_rb_ul;
        c->subframe_assignment = (uint8_t)cc->uldl_config;
        c->special_subframe = (uint8_t)cc->sp_config;
        c->cp_dl_extended = c->cp_ul_extended = (uint8_t)(cc->cyclic_prefix != 0);
        // Each cell owns a slice of the shared neighbour array, starting at the current fill
        // position. With two neighbours in the first cell and three in the second, the slices
        // start at 0 and 2 and kn ends at 5.
        c->ncells = &e->ncells[kn];
        const ListHead *l = &cell->cell_common.ncell_list;
        for (const ListHead *p = l->next; p != l; p = p->next) {
            const LteNcell *nc = list_entry(p, LteNcell, link);
            if (nc->type != NCELL_TYPE_EUTRA)
                continue;
            X2apNeighbour *x = &e->ncells[kn++];
            memcpy(x->plmn, nc->plmn, 3);
            x->cell_id = nc->cell_id;
            x->pci = nc->n_id_cell;
            x->earfcn = (uint32_t)nc->dl_earfcn;
            c->ncell_count++;
        }
    }
    // Counts the anchor carriers alone, as the index into nb_cells. Non-anchor carriers are passed
    // over without moving it, so the configuration must list the anchors in the order of
    // nb_cell_list.
    int anchor = 0;
    for (const ListHead *p = enb->nb_cell_list.next; p != &enb->nb_cell_list; p = p->next) {
        const NbCell *nb = list_entry(p, NbCell, cell_common.kind_link);
        if (nb->is_nac)
            continue;
        if (anchor >= cfg->nb_cell_count)
            break;
        const NbCellConfig *nc = &cfg->nb_cells[anchor++];
        X2apCell *c = &e->cells[k++];
        c->nb = 1;
        c->pci = (uint16_t)nb->n_id_ncell;
        c->cell_id = nb->cell_common.cell_identity;
        c->tac = nc->h.tac;
        fill_plmns(c, &nc->h, cfg);
        c->n_antenna = (uint8_t)nb->n_antenna_pbch;
        c->csg_id = -1;
        c->dl_earfcn = (uint32_t)nc->h.dl_earfcn;
        c->ul_earfcn = (uint32_t)nc->h.ul_earfcn;
        c->nb_dl_offset = nc->dl_carrier_offset;
        c->nb_ul_offset = nc->ul_carrier_offset;
    }
    h->cells = e->cells;
    // The number of entries filled, not the number allocated: k is below n when the configuration
    // holds fewer cells than the running lists.
    h->cell_count = k;
    // The host is complete and reachable through enb before the calls below, which are given enb
    // or the host.
    enb->x2ap_host = h;
    enb_icic_tables_init(enb);
    enb_x2ap_install(enb->net, h);
    enb_x2ap_path_switch_install(enb);
    if (s1)
        s1->ops.gummeis_changed = gummeis_changed;
}

void
enb_x2ap_host_free(X2apHost *host)
{
    if (!host)
        return;
    // Callers hold the address of the embedded host; the allocation to free is the EnbX2apHost
    // around it.
    EnbX2apHost *e = container_of(host, EnbX2apHost, host);
    // Goes first, while the host and its cells are still intact.
    enb_icic_tables_free(host);
    tvk_free(e->host.gu_groups);
    tvk_free(e->cells);
    // One block for the neighbours of all cells, so the slices held by the cells are not freed one
    // by one.
    tvk_free(e->ncells);
    tvk_free(e);
}

// Compares the PLMN with that of the base station, not with the lists of the single cells. Returns
// null for a foreign PLMN or an unknown cell identity.
LteCell *
enb_find_cell_by_ecgi(EnbCtx *enb, const uint8_t plmn[3], uint32_t cell_id)
{
    if (memcmp(plmn, enb->plmn, 3) != 0)
        return nullptr;
    for (int i = 0; i < enb->lte_cell_count; i++)
        if (enb->lte_cells[i]->cell_common.cell_identity == cell_id)
            return enb->lte_cells[i];
    return nullptr;
}

void
enb_x2ap_ue_end(LteUeCtx *ue)
{
    ue_detach_x_peer(&ue->x2);
}
