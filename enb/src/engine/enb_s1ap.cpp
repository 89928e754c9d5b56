// The S1AP view of the base station's configuration.
#include "enb/engine/enb_s1ap.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/s1ap/tunnel_cb.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "libcutils/alloc.h"

#include <string.h>

// The E-UTRAN cell identity: the eNB identity in its leftmost bits, the
// cell's identity in the rest (TS 36.413 9.2.1.37, 9.2.1.38).
static uint32_t
cell_identity(const EnbConfig *cfg, uint16_t cell_id)
{
    switch (cfg->enb_type) {
    case 0: // short macro, 18 bits
        return (cfg->enb_id << 10 | (cell_id & 0x3FF)) & 0xFFFFFFF;
    case 2: // long macro, 21 bits
        return (cfg->enb_id << 7 | (cell_id & 0x7F)) & 0xFFFFFFF;
    case 3: // home, 28 bits
        return cfg->enb_id & 0xFFFFFFF;
    default: // macro, 20 bits
        return (cfg->enb_id << 8 | (cell_id & 0xFF)) & 0xFFFFFFF;
    }
}

static void
fill_cell(S1apCell *c, const EnbConfig *cfg, const CellConfigHead *h)
{
    c->plmn_count = h->plmn_count < S1AP_MAX_CELL_PLMN ? h->plmn_count : S1AP_MAX_CELL_PLMN;
    for (int p = 0; p < c->plmn_count; p++)
        memcpy(c->plmns[p], h->plmn_list[p].plmn, 3);
    if (!c->plmn_count && cfg->plmn_present) {
        memcpy(c->plmns[0], cfg->plmn, 3);
        c->plmn_count = 1;
    }
    c->tac = h->tac;
    c->band = (uint16_t)h->band;
    // The wake-up-signal gap of the cell's time offset (timeOffsetDRX-r15).
    static const uint16_t wus_gaps[4] = {40, 80, 160, 240};
    c->wus_gap_ms = h->wus.time_offset == 255 ? 0 : wus_gaps[h->wus.time_offset & 3];
    c->cell_id = cell_identity(cfg, h->cell_id);
    c->csg_id = -1;
    // rf128 until the cells announce their SIB2 default paging cycle.
    c->default_paging_cycle = 7;
}

void
enb_s1ap_host_init(S1apHost *host, const EnbConfig *cfg, EnbNetwork *net)
{
    memset(host, 0, sizeof(*host));
    int n = cfg->cell_count;
    for (int i = 0; i < cfg->nb_cell_count; i++)
        n += 1 + cfg->nb_cells[i].non_anchor_count;
    S1apCell *cells = static_cast<S1apCell *>(tvk_mallocz(sizeof(S1apCell) * (size_t)(n ? n : 1)));
    int k = 0;
    for (int i = 0; i < cfg->cell_count; i++) {
        fill_cell(&cells[k], cfg, &cfg->cells[i].h);
        cells[k].csg_id = cfg->cells[i].csg_id;
        cells[k].tdd = cfg->cells[i].is_tdd;
        k++;
    }
    for (int i = 0; i < cfg->nb_cell_count; i++) {
        const NbCellConfig *nb = &cfg->nb_cells[i];
        fill_cell(&cells[k], cfg, &nb->h);
        cells[k].nb = 1;
        k++;
        for (int j = 0; j < nb->non_anchor_count; j++) {
            fill_cell(&cells[k], cfg, &nb->non_anchors[j].h);
            cells[k].nb = 1;
            cells[k].nb_non_anchor = 1;
            k++;
        }
    }
    memcpy(host->enb_id.plmn, cfg->plmn, 3);
    host->enb_id.enb_type = cfg->enb_type;
    host->enb_id.enb_id = cfg->enb_id;
    host->enb_name = cfg->enb_name;
    host->cells = cells;
    host->cell_count = k;
    host->default_paging_drx = 2; // v128, the cells' rf128
    // NB-IoT carriers announce v128 until they carry their own paging cycle.
    host->nb_default_paging_drx = cfg->nb_cell_count ? 0 : -1;
    enb_s1ap_install(net, host);
    enb_cn_bearer_proc_install();
    enb_rrc_set_drb_deliver_fn(drb_ul_deliver_cb);
}

void
enb_s1ap_host_free(S1apHost *host)
{
    tvk_free(const_cast<S1apCell *>(host->cells));
    host->cells = nullptr;
    host->cell_count = 0;
}

void
enb_s1ap_host_set_cells(S1apHost *host, const EnbCtx *enb)
{
    S1apCell *cells = const_cast<S1apCell *>(host->cells);
    // The LTE cells come first in both lists, in configuration order.
    for (int i = 0; i < enb->lte_cell_count && i < host->cell_count; i++) {
        const CellCommon *c = &enb->lte_cells[i]->cell_common;
        if (c->default_paging_cycle >= 0 && c->default_paging_cycle <= 3)
            cells[i].default_paging_cycle = (uint8_t)(c->default_paging_cycle + 5);
        cells[i].edrx = c->edrx;
    }
    if (enb->lte_cell_count > 0 && enb->paging_cycle_min >= 0 && enb->paging_cycle_min <= 3)
        host->default_paging_drx = (uint32_t)enb->paging_cycle_min;
}
