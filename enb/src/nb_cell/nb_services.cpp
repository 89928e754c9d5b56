// Services of an NB-IoT carrier for the other modules: identity and
// carrier queries, lookup by cell id, UL disable and DL gain, PHY-prefixed
// log lines, the UL subframe set-up, and the RF port's DL job on the
// queued NB-IoT subframes.
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nb_cell/nb_air.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>

int
nb_cell_is_nac(const CellCommon *cm)
{
    if (!cm || cm->type != CELL_TYPE_NBIOT)
        return 0;
    return reinterpret_cast<const NbCell *>(cm)->is_nac ? 1 : 0;
}

int
nb_cell_get_pci(const NbCell *c)
{
    return c->is_nac && c->anchor ? c->anchor->n_id_ncell : c->n_id_ncell;
}

int
nb_cell_get_n_antenna_pbch(const NbCell *c)
{
    return c->n_antenna_pbch;
}

void
nb_cell_get_carrier_freq_offsets(const NbCell *c, int *dl_offset, int *ul_offset)
{
    *dl_offset = 0;
    *ul_offset = c->ul_carrier_freq_offset;
}

int64_t
nb_cell_get_sf_count(const NbCell *c)
{
    return c->sf_count;
}

int
nb_cell_get_cur_sf(const NbCell *c)
{
    return (int)(c->sf_count % NB_SF_CIRCLE);
}

NbCell *
nb_cell_find_by_id(EnbCtx *enb, int cell_id)
{
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next) {
        NbCell *c = list_entry(p, NbCell, cell_common.kind_link);
        if (c->cell_common.cell_id == cell_id)
            return c;
    }
    return nullptr;
}

void
nb_cell_set_ul_disable(NbCell *c, int flag)
{
    c->cell_common.ul_disabled = flag ? 1 : 0;
    if (c->ul_demod)
        lte_nbul_demod_set_disabled(c->ul_demod, flag);
}

void
nb_cell_set_dl_gain(NbCell *c, float x)
{
    if (c->dl_mod)
        lte_nbdl_mod_set_gain(c->dl_mod, x);
}

void
nb_cell_log_msg(NbCell *c, int ue_id, int dir, int rnti, int channel, const char *fmt, va_list ap)
{
    LogCtx *log = c->cell_common.log;
    lte_log_set_ids(log, ue_id, dir, -1);
    lte_log_set_phy_ids(log, c->cell_common.cell_id, rnti, (int)(c->sf_count % 10240), channel);
    lte_vlog(log, fmt, ap);
}

void
nb_cell_log_printf(NbCell *c, int ue_id, int dir, int rnti, int channel, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    nb_cell_log_msg(c, ue_id, dir, rnti, channel, fmt, ap);
    va_end(ap);
}

void
nb_dl_port_modulate(ListHead *list)
{
    for (ListHead *p = list->next; p != list; p = p->next) {
        NbDlSubframeDesc *d = list_entry(p, NbDlSubframeDesc, link);
        if (d->modulator)
            lte_nbdl_mod_subframe(d->modulator, d);
    }
}

void
nb_dl_port_desc_free(ListHead *list)
{
    while (!list_empty(list)) {
        NbDlSubframeDesc *d = list_first_entry(list, NbDlSubframeDesc, link);
        list_del(&d->link);
        switch (d->sf_type) {
        case LTE_NB_SF_NPDSCH_START:
            tvk_free(d->u.npdsch_start.data);
            if (d->u.npdsch_start.npdsch)
                lte_nbdl_mod_npdsch_decref(d->u.npdsch_start.npdsch);
            break;
        case LTE_NB_SF_NPDSCH_CONT:
            if (d->u.npdsch_cont.npdsch)
                lte_nbdl_mod_npdsch_decref(d->u.npdsch_cont.npdsch);
            break;
        case LTE_NB_SF_NPDCCH_START:
            if (d->u.npdcch_start.desc)
                lte_nbdl_mod_npdcch_decref(d->u.npdcch_start.desc);
            break;
        case LTE_NB_SF_NPDCCH_CONT:
            if (d->u.npdcch_cont.desc)
                lte_nbdl_mod_npdcch_decref(d->u.npdcch_cont.desc);
            break;
        default:
            break;
        }
        tvk_free(d);
    }
}
