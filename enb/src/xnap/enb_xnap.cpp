// The XnAP view of the base station: its identities and its cells connected
// to the 5G core for Xn Setup, the settling of the UEs of a partial Reset,
// and the announcement of AMF region changes to the Xn peers.
#include "enb/xnap/enb_xnap.h"

#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/xnap/xn_ho.h"
#include "libcutils/alloc.h"

#include <string.h>

namespace
{

/// What the base station owns beside the host record.
struct EnbXnapHost {
    // enb_xnap_host_free gets from the XnapHost pointer back to this record with container_of, so
    // the host has to stay embedded here by value.
    XnapHost host;
    XnapCell *cells;
    // One array holds the neighbours of all the cells; an XnapCell points at its own run of
    // consecutive entries in it.
    XnapNeighbour *ncells;
    XnapNrCell *nr_cells;
};

// A UE named by a partial Reset: its Xn handover is settled.
void
reset_ue(void *, XNode *x, XUeLink *link)
{
    // The association type decides which UE structure the link is embedded in. It must be tested
    // before container_of, which would otherwise compute a pointer to the wrong kind of object.
    if (x->type == X_TYPE_XnAP) {
        // An NR UE (the only kind such an association carries).
        NrUeCtx *nu = container_of(link, NrUeCtx, x2);
        if (nu->ho_type != HO_TYPE_XN)
            return;
        // On the source side the UE is still served here, so the handover is given up and the UE
        // kept: bearer flags, state, phase and timer go back to idle. On the target side the UE
        // has not arrived, so its prepared context is freed.
        if (nu->ho_state == HO_SOURCE_ONGOING) {
            ue_reset_bearer_flags(&nu->c);
            nr_ue_clear_ho_state(nu);
            nu->ho_phase = HO_PHASE_NONE;
            lte_timer_stop(&nu->reloc_timer);
        } else if (nu->ho_state == HO_TARGET_WAITING) {
            ue_schedule_free(&nu->c, 0);
        }
        return;
    }
    LteUeCtx *ue = container_of(link, LteUeCtx, x2);
    if (ue->ho_type != HO_TYPE_XN)
        return;
    // Same settling as for an NR UE: a source drops the handover and keeps the UE, a waiting
    // target frees the context. Other states are left as they are.
    if (ue->ho_state == HO_SOURCE_ONGOING) {
        ue_reset_bearer_flags(&ue->c);
        ue->ho_state = HO_NONE;
        lte_timer_stop(&ue->ho_timer);
    } else if (ue->ho_state == HO_TARGET_WAITING) {
        ue_schedule_free(&ue->c, 0);
    }
}

// Adapter for the NGAP host's callback: it turns the opaque pointer, which must be the EnbCtx,
// into the network context that the XnAP code works on.
void
amf_regions_changed(void *opaque, const NgAmfRegion *prev, int prev_count)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    xnap_amf_regions_changed(enb->net, prev, prev_count);
}

// The radio description X2 keeps of the cell @p cell_id (NB-IoT anchor when
// @p nb), or null.
const X2apCell *
x2_cell(const X2apHost *x2, uint32_t cell_id, bool nb)
{
    // A null host skips the loop and gives null, the same result as an unknown cell.
    for (int i = 0; x2 && i < x2->cell_count; i++)
        if (x2->cells[i].cell_id == cell_id && (x2->cells[i].nb != 0) == nb)
            return &x2->cells[i];
    return nullptr;
}

// The 5GC PLMN information of the LTE or NB-IoT cell @p cell_id.
const CellCommon *
cell_common_of(EnbCtx *enb, uint32_t cell_id, bool nb)
{
    if (!nb) {
        for (int i = 0; i < enb->lte_cell_count; i++)
            if (enb->lte_cells[i]->cell_common.cell_identity == cell_id)
                return &enb->lte_cells[i]->cell_common;
        return nullptr;
    }
    // The test of p also covers a list head that was not initialised, whose next pointer is null.
    for (const ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next) {
        const NbCell *c = list_entry(p, NbCell, cell_common.kind_link);
        if (!c->is_nac && c->cell_common.cell_identity == cell_id)
            return &c->cell_common;
    }
    return nullptr;
}

} // namespace

void
enb_xnap_nr_cell_info(XnapNrCell *x, const NrCell *nc, const NgapNrCell *ng)
{
    memset(x, 0, sizeof(*x));
    x->pci = nc->n_id_cell;
    x->nr_cell_id = nc->nr_cell_identity;
    x->tas = ng->tas;
    x->ta_count = ng->ta_count;
    x->dl_arfcn = nc->dl_nr_arfcn;
    // A TDD cell uses one carrier for both directions, and a missing uplink ARFCN (zero or
    // negative) is replaced by the downlink one as well.
    x->ul_arfcn = nc->is_tdd || nc->ul_nr_arfcn <= 0 ? nc->dl_nr_arfcn : nc->ul_nr_arfcn;
    for (int b = 0; b < nc->band_count && x->band_count < XNAP_MAX_BANDS; b++)
        x->bands[x->band_count++] = nc->bands[b];
    x->nr_scs = nc->mu <= 3 ? nc->mu : 3;
    x->nrb_dl = (uint8_t)nr_get_nrnrb_index(nc->n_rb_dl);
    x->nrb_ul = (uint8_t)nr_get_nrnrb_index(nc->n_rb_ul ? nc->n_rb_ul : nc->n_rb_dl);
    x->ssb_arfcn = nc->ssb_nr_arfcn;
    x->ssb_scs = nc->ssb_mu;
    int choice = 0;
    // Finds the smallest power of two not below ssb_period, capped at 32. A period of 4 gives
    // choice 2 and 5 << 2 = 20 subframes; an offset of 5 then becomes 25 % 20 = 5.
    while (choice < 5 && (1 << choice) < nc->ssb_period)
        choice++;
    const int period_sf = 5 << choice;
    x->smtc_choice = (uint8_t)choice;
    x->smtc_offset = (uint8_t)((nc->ssb_offset * 5) % period_sf);
    int last = 0;
    // Looks for the last used SSB slot within 5 subframes and turns it into a zero-based subframe
    // index. With mu 1 there are 10 slots, and a last slot of 3 gives subframe 3 >> 1 = 1. Without
    // a slot map the result is 0.
    const int slots = 5 << nc->mu;
    for (int i = 0; nc->ssb_slot_map && i < slots; i++)
        if (nc->ssb_slot_map[i])
            last = i;
    const int sf = last >> nc->mu;
    x->smtc_duration = (uint8_t)(sf < 4 ? sf : 4);
}

void
enb_xnap_host_init(EnbCtx *enb, NgapHost *ng)
{
    EnbXnapHost *e = tvk_new<EnbXnapHost>();
    XnapHost *h = &e->host;
    memcpy(h->gnb_plmn, enb->gnb_plmn, 3);
    h->gnb_id_bits = enb->gnb_id_bits;
    h->gnb_id = (uint32_t)enb->gnb_id;
    memcpy(h->enb_id.plmn, enb->plmn, 3);
    h->enb_id.enb_type = (uint8_t)enb->enb_type;
    h->enb_id.enb_id = enb->enb_id;
    h->opaque = enb;
    h->ops.reset_ue = reset_ue;
    h->ops.ue_pdu = enb_recv_xnap_ue_pdu;
    const int n = ng ? ng->cell_count : 0;
    int nn = 0;
    // First pass: counts the E-UTRA neighbours of the LTE cells, which bounds the shared array
    // filled in the second pass.
    for (int i = 0; i < enb->lte_cell_count; i++) {
        const ListHead *l = &enb->lte_cells[i]->cell_common.ncell_list;
        for (const ListHead *p = l->next; p && p != l; p = p->next)
            if (list_entry(p, LteNcell, link)->type == NCELL_TYPE_EUTRA)
                nn++;
    }
    // At least one element is requested, so an empty list does not become an allocation of size
    // zero.
    e->cells = static_cast<XnapCell *>(tvk_mallocz(sizeof(XnapCell) * (size_t)(n ? n : 1)));
    e->ncells = static_cast<XnapNeighbour *>(
            tvk_mallocz(sizeof(XnapNeighbour) * (size_t)(nn ? nn : 1)));
    int k = 0, kn = 0;
    for (int i = 0; i < n; i++) {
        const NgapCell *nc = &ng->cells[i];
        const X2apCell *rc = x2_cell(enb->x2ap_host, nc->cell_id, nc->nb);
        const CellCommon *cc = cell_common_of(enb, nc->cell_id, nc->nb);
        // A cell is announced if its radio description, its 5GC information and at least one
        // tracking area are present. Skipped cells leave no gap, because k advances separately
        // from i.
        if (!rc || !cc || nc->ta_count <= 0)
            continue;
        XnapCell *xc = &e->cells[k++];
        xc->radio = *rc;
        // The structure copy also took over the X2 neighbour pointer and count. They are cleared
        // because the Xn neighbours are kept in xc->ncells instead.
        xc->radio.ncells = nullptr;
        xc->radio.ncell_count = 0;
        xc->tas = nc->tas;
        xc->ta_count = nc->ta_count;
        xc->ranac = cc->plmn_5gc_count > 0 ? cc->plmn_5gc[0].ranac : -1;
        // The run starts at the next free entry and grows through ncell_count. An NB-IoT cell
        // leaves just below with a count of zero.
        xc->ncells = &e->ncells[kn];
        if (nc->nb)
            continue;
        const ListHead *l = &cc->ncell_list;
        for (const ListHead *p = l->next; p && p != l; p = p->next) {
            const LteNcell *x = list_entry(p, LteNcell, link);
            if (x->type != NCELL_TYPE_EUTRA || kn >= nn)
                continue;
            XnapNeighbour *o = &e->ncells[kn++];
            memcpy(o->plmn, x->plmn, 3);
            o->cell_id = x->cell_id;
            o->pci = x->n_id_cell;
            o->earfcn = (uint32_t)x->dl_earfcn;
            // A negative tac_5gc means that none is configured, and the neighbour's other TAC is
            // used.
            o->tac = x->tac_5gc >= 0 ? (uint32_t)x->tac_5gc : x->tac;
            xc->ncell_count++;
        }
    }
    h->cells = e->cells;
    h->cell_count = k;
    // The gNB side: the stand-alone NR cells the NGAP host announces.
    const int nn_nr = ng && enb->gnb_id_bits ? ng->nr_cell_count : 0;
    e->nr_cells = static_cast<XnapNrCell *>(
            tvk_mallocz(sizeof(XnapNrCell) * (size_t)(nn_nr ? nn_nr : 1)));
    int kr = 0;
    for (int i = 0; i < nn_nr; i++) {
        const NgapNrCell *g = &ng->nr_cells[i];
        if (g->ta_count <= 0)
            continue;
        for (const ListHead *q = enb->nr_cell_list.next; q && q != &enb->nr_cell_list;
             q = q->next) {
            const NrCell *nc = list_entry(q, NrCell, cell_common.kind_link);
            if (nc->nr_cell_identity == g->cell_id) {
                enb_xnap_nr_cell_info(&e->nr_cells[kr++], nc, g);
                break;
            }
        }
    }
    h->nr_cells = e->nr_cells;
    h->nr_cell_count = kr;
    // The host is published and installed after its cell arrays are complete, so its users do not
    // meet a half-filled record.
    enb->xnap_host = h;
    enb_xnap_install(enb->net, h);
    if (ng)
        ng->ops.amf_regions_changed = amf_regions_changed;
}

void
enb_xnap_host_free(XnapHost *host)
{
    if (!host)
        return;
    // Releases the arrays before the record that holds their pointers. The host is part of that
    // record, so it must not be used or freed separately afterwards.
    EnbXnapHost *e = container_of(host, EnbXnapHost, host);
    tvk_free(e->cells);
    tvk_free(e->ncells);
    tvk_free(e->nr_cells);
    tvk_free(e);
}
