// The description of every cell handed to the radio driver before the radio
// starts, and the base station's handling of the radio host's events.
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_si.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"

#include <string.h>

static CellCommon *
nth_cell(ListHead *head, int n)
{
    if (n < 0)
        return nullptr;
    for (ListHead *p = head->next; p && p != head; p = p->next)
        if (n-- == 0)
            return reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                  offsetof(CellCommon, kind_link));
    return nullptr;
}

// The fields every kind fills from the common head and the RF port.
static void
fill_common(const CellCommon *cm, TrxCellInfo *out)
{
    memset(out, 0, sizeof(*out));
    out->rf_port = cm->rf_port ? cm->rf_port->index : 0;
    out->dl_earfcn = cm->dl_earfcn;
    out->ul_earfcn = cm->ul_earfcn;
    if (cm->rf_port)
        out->ul_time_offset = cm->rf_port->ta_offset;
}

int
lte_cell_get_trx_info(EnbCtx *enb, int n, TrxCellInfo *out)
{
    CellCommon *cm = nth_cell(&enb->lte_cell_list, n);
    if (!cm)
        return -1;
    const LteCell *cell = reinterpret_cast<const LteCell *>(cm);
    fill_common(cm, out);
    out->n_rb_dl = cell->dl_mod_cfg.n_rb_dl;
    out->n_rb_ul = cell->ul_demod_cfg.n_rb_ul;
    if (cm->rf_port) {
        out->dl_cp = cm->rf_port->dl_cp;
        out->ul_cp = cm->rf_port->ul_cp;
    }
    if (cell->is_tdd) {
        out->kind = TRX_CELL_LTE_TDD;
        out->u.lte.uldl_config = (uint8_t)cell->uldl_config;
        out->u.lte.sp_config = (uint8_t)cell->dl_mod_cfg.special_sf_config;
    } else {
        out->kind = TRX_CELL_LTE_FDD;
    }
    return 0;
}

int
nb_cell_get_trx_info(EnbCtx *enb, int n, TrxCellInfo *out)
{
    CellCommon *cm = nth_cell(&enb->nb_cell_list, n);
    if (!cm)
        return -1;
    fill_common(cm, out);
    out->n_rb_dl = 1;
    out->n_rb_ul = 1;
    out->kind = TRX_CELL_NBIOT;
    return 0;
}

int
nr_cell_get_trx_info(EnbCtx *enb, int n, TrxCellInfo *out)
{
    CellCommon *cm = nth_cell(&enb->nr_cell_list, n);
    if (!cm)
        return -1;
    const NrCell *cell = reinterpret_cast<const NrCell *>(cm);
    fill_common(cm, out);
    out->dl_earfcn = cell->dl_nr_arfcn;
    out->ul_earfcn = cell->ul_nr_arfcn;
    out->n_rb_dl = cell->n_rb_dl;
    out->n_rb_ul = cell->n_rb_ul;
    out->u.nr.dl_mu = cell->mu;
    out->u.nr.ul_mu = cell->ul_mu;
    if (!cell->is_tdd) {
        out->kind = TRX_CELL_NR_FDD;
        out->u.nr.band = cell->band_count > 0 ? cell->bands[0] : 0;
        return 0;
    }
    out->kind = TRX_CELL_NR_TDD;
    const NrTddPattern *p1 = &cell->tdd.p1, *p2 = &cell->tdd.p2;
    const uint8_t w1[5] = {p1->period_idx, p1->n_dl_slots, p1->n_dl_symbs, p1->n_ul_slots,
                           p1->n_ul_symbs};
    memcpy(out->u.nr.tdd_pattern1, w1, sizeof(w1));
    if (cell->tdd.has_p2) {
        uint8_t *w2 = static_cast<uint8_t *>(tvk_malloc(5));
        if (!w2)
            return -1;
        w2[0] = p2->period_idx;
        w2[1] = p2->n_dl_slots;
        w2[2] = p2->n_dl_symbs;
        w2[3] = p2->n_ul_slots;
        w2[4] = p2->n_ul_symbs;
        out->u.nr.tdd_pattern2 = w2;
    }
    return 0;
}

static int
list_count(ListHead *head)
{
    int n = 0;
    for (ListHead *p = head->next; p && p != head; p = p->next)
        n++;
    return n;
}

TrxCellInfo *
enb_trx_cell_info_build(EnbCtx *enb, int *count)
{
    const int n_lte = list_count(&enb->lte_cell_list);
    const int n_nb = list_count(&enb->nb_cell_list);
    const int n_nr = list_count(&enb->nr_cell_list);
    const int total = n_lte + n_nb + n_nr;
    *count = total;
    if (total == 0)
        return nullptr;
    TrxCellInfo *cells = static_cast<TrxCellInfo *>(tvk_mallocz(sizeof(TrxCellInfo) * total));
    if (!cells) {
        *count = 0;
        return nullptr;
    }
    int k = 0;
    for (int i = 0; i < n_lte; i++)
        lte_cell_get_trx_info(enb, i, &cells[k++]);
    for (int i = 0; i < n_nb; i++)
        nb_cell_get_trx_info(enb, i, &cells[k++]);
    for (int i = 0; i < n_nr; i++)
        if (nr_cell_get_trx_info(enb, i, &cells[k++]) < 0) {
            enb_trx_cell_info_free(cells, total);
            *count = 0;
            return nullptr;
        }
    return cells;
}

void
enb_trx_cell_info_free(TrxCellInfo *cells, int count)
{
    if (!cells)
        return;
    for (int i = 0; i < count; i++)
        if (cells[i].kind == TRX_CELL_NR_TDD)
            tvk_free(cells[i].u.nr.tdd_pattern2);
    tvk_free(cells);
}

// Queues a fresh SIB2 at the end of the pending updates of @p b and sets the
// change boundaries when no change is pending yet.
static void
sib2_requeue(LteCell *cell, BcchSched *b)
{
    if (!b->sib2)
        return;
    SibUpdate *queued = nullptr;
    void *sib = nullptr;
    SibUpdate *u = bcch_find_sib_for_update(b, SIB_POS_SIB2, &queued, &sib);
    if (!u)
        return;
    // A queued SIB2 not yet applied is superseded by the new one.
    if (queued) {
        list_del(&queued->link);
        bcch_sib_update_free(queued);
    }
    list_add_tail(&u->link, &b->pending_updates);
    bcch_start_si_modification(cell, b, 0);
}

void
enb_trx_event(EnbCtx *enb, TrxHostEvent *ev)
{
    switch (ev->kind) {
    case TRX_EVENT_TX_GAIN:
        for (ListHead *p = enb->lte_cell_list.next; p && p != &enb->lte_cell_list; p = p->next) {
            CellCommon *cm = reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                            offsetof(CellCommon, kind_link));
            if (cm->manual_ref_signal_power)
                continue;
            LteCell *cell = reinterpret_cast<LteCell *>(cm);
            sib2_requeue(cell, &cell->bcch);
            if (cell->br_enabled)
                sib2_requeue(cell, &cell->bcch_br);
        }
        // NB-IoT anchors recompute their NRS power before the next SIB2-NB
        // window (nb_sib2_refresh()); NR cells refresh their SS/PBCH block
        // power (nr_cell_si_refresh()).
        for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next) {
            CellCommon *cm = reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                            offsetof(CellCommon, kind_link));
            if (!cm->manual_ref_signal_power)
                cm->auto_ref_signal_power = 1;
        }
        for (ListHead *p = enb->nr_cell_list.next; p && p != &enb->nr_cell_list; p = p->next) {
            CellCommon *cm = reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                            offsetof(CellCommon, kind_link));
            if (!cm->manual_ref_signal_power)
                nr_cell_si_refresh(reinterpret_cast<NrCell *>(cm));
        }
        break;
    case TRX_EVENT_IQ_TIME: {
        if (ev->port < 0 || ev->port >= enb->rf_port_count)
            break;
        const RfPort *port = &enb->rf_ports[ev->port];
        ev->answered = 1;
        ev->timestamp = port->last_rx_ts;
        ev->frame = port->dl_sfn;
        ev->slot = port->dl_sf;
        ev->numerology = port->ul_mu;
        break;
    }
    default:
        break;
    }
}
