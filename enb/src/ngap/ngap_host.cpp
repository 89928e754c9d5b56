// The NGAP view of the base station: its LTE cells connected to the 5G
// core, as the NG setup announces them.
#include "ngap_priv.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/pws.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_paging.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/plmn_info.h"
#include "enb/nr_mac/nr_mbs.h"
#include "enb/nr_rrc/nr_paging.h"
#include "libcutils/alloc.h"

#include <limits.h>
#include <string.h>

// Calls @p f for each NB-IoT anchor carrier connected to the 5G core, in
// creation order, until it returns true.
template <typename F>
static void
for_each_nb_anchor_5gc(const EnbCtx *enb, F f)
{
    // The test for a null q ends the walk at once when the list head is still zero-filled. An
    // initialised but empty head ends it through the comparison with its own address.
    for (const ListHead *q = enb->nb_cell_list.next; q && q != &enb->nb_cell_list; q = q->next) {
        NbCell *nb = list_entry(q, NbCell, cell_common.kind_link);
        // The callback is tested last, so it sees only non-nac carriers that have 5GC PLMN
        // entries. Callbacks that count or fill return false to visit all of them; a search
        // returns true to stop.
        if (!nb->is_nac && nb->cell_common.plmn_5gc_count > 0 && f(nb))
            return;
    }
}

// Works in two passes: it counts cells and tracking-area entries, allocates both arrays, then
// fills them. The filters of both passes must stay identical, or the fill would run past what was
// counted. When an allocation fails it returns -1 with no arrays left in the host and without
// installing anything.
int
enb_ngap_host_init(NgapHost *host, EnbCtx *enb)
{
    memset(host, 0, sizeof(*host));
    int ncells = 0, nta = 0;
    for (int i = 0; i < enb->lte_cell_count; i++) {
        const CellCommon *c = &enb->lte_cells[i]->cell_common;
        if (c->plmn_5gc_count > 0) {
            ncells++;
            nta += c->plmn_5gc_count;
        }
    }
    for_each_nb_anchor_5gc(enb, [&](const NbCell *nb) {
        ncells++;
        nta += nb->cell_common.plmn_5gc_count;
        return false;
    });
    // One element is allocated even when no cell is connected to the 5G core. cells[0] must exist
    // in that case too, because the tracking-area array is freed through it.
    auto *cells =
            static_cast<NgapCell *>(tvk_mallocz(sizeof(NgapCell) * (size_t)(ncells ? ncells : 1)));
    auto *tas = static_cast<NgTaEntry *>(tvk_mallocz(sizeof(NgTaEntry) * (size_t)(nta ? nta : 1)));
    if (!cells || !tas) {
        tvk_free(cells);
        tvk_free(tas);
        return -1;
    }
    // Freed through the first cell's entries, also when no cell uses them.
    cells[0].tas = tas;
    int k = 0, t = 0;
    auto add_tas = [&](NgapCell *nc, const CellCommon *c) {
        // The cells share one entry array, and t runs on across calls. If the first cell has two
        // entries and the second has one, the first gets tas[0] with a ta_count of 2 and the
        // second starts at tas[2].
        nc->tas = &tas[t];
        for (int e = 0; e < c->plmn_5gc_count; e++) {
            const PlmnInfo *pi = &c->plmn_5gc[e];
            NgTaEntry *ta = &tas[t++];
            // The TAC is cut to its low 24 bits, the width of a 5G tracking area code.
            ta->tac = (uint32_t)pi->tac & 0xFFFFFF;
            // PLMNs beyond NGAP_MAX_TA_PLMN are left out without an error. The slice loop below
            // treats entries beyond CN_MAX_SNSSAI the same way.
            for (int p = 0; p < pi->id_count && ta->plmn_count < NGAP_MAX_TA_PLMN; p++)
                memcpy(ta->plmns[ta->plmn_count++], pi->ids[p].plmn, 3);
            for (int s = 0; s < pi->nssai.count && ta->snssai.count < CN_MAX_SNSSAI; s++) {
                CnSnssai *x = &ta->snssai.item[ta->snssai.count++];
                x->sst = pi->nssai.items[s].sst;
                x->has_sd = pi->nssai.items[s].sd_present;
                x->sd = pi->nssai.items[s].sd;
            }
            nc->ta_count++;
        }
    };
    for (int i = 0; i < enb->lte_cell_count; i++) {
        const CellCommon *c = &enb->lte_cells[i]->cell_common;
        if (c->plmn_5gc_count <= 0)
            continue;
        NgapCell *nc = &cells[k++];
        nc->cell_id = c->cell_identity;
        nc->band = c->band;
        nc->tdd = enb->lte_cells[i]->is_tdd ? 1 : 0;
        nc->edrx = c->edrx;
        // The configured index becomes the exponent of the cycle in frames: 0 gives 5 (32 frames)
        // and 3 gives 8 (256 frames). A value outside 0 to 3 falls back to 7, which is 128 frames.
        nc->default_paging_cycle = c->default_paging_cycle >= 0 && c->default_paging_cycle <= 3
                                           ? (uint8_t)(c->default_paging_cycle + 5)
                                           : 7;
        // The wake-up-signal gap of the cell's time offset (timeOffsetDRX-r15).
        static const uint16_t wus_gaps[4] = {40, 80, 160, 240};
        // An offset of 255 stands for no wake-up signal and gives a gap of 0. For other values the
        // mask keeps the index inside the table, so 2 gives 160 ms.
        nc->wus_gap_ms = c->wus.time_offset == 255 ? 0 : wus_gaps[c->wus.time_offset & 3];
        add_tas(nc, c);
    }
    // The NB-IoT anchor carriers after the LTE cells: paged on the NB-IoT
    // default cycle of 128 frames.
    int nb_count = 0;
    for_each_nb_anchor_5gc(enb, [&](const NbCell *nb) {
        NgapCell *nc = &cells[k++];
        nc->cell_id = nb->cell_common.cell_identity;
        nc->nb = 1;
        nc->band = nb->cell_common.band;
        nc->default_paging_cycle = 7;
        add_tas(nc, &nb->cell_common);
        nb_count++;
        return false;
    });
    memcpy(host->plmn, enb->plmn, 3);
    host->enb_id_kind = enb->enb_type;
    host->enb_id = enb->enb_id;
    host->enb_name = enb->enb_name;
    host->cells = cells;
    host->cell_count = ncells;
    const int32_t drx = enb->paging_cycle_min_5gc;
    // This keeps the raw index 0 to 3, not the exponent stored per cell above. -1 marks a value
    // that is not configured.
    host->default_paging_drx = drx >= 0 && drx <= 3 ? drx : -1;
    // NB-IoT-DefaultPagingDRX: the carriers' 128 frames (v128).
    host->nb_default_paging_drx = nb_count ? 2 : -1;
    // The gNB: its stand-alone NR cells, on the gNB association.
    int nr_count = 0, nr_ta = 0;
    for (const ListHead *q = enb->nr_cell_list.next; q && q != &enb->nr_cell_list; q = q->next) {
        const NrCell *nc = list_entry(q, NrCell, cell_common.kind_link);
        if (nr_cell_is_sa(nc) && nc->plmn_count > 0) {
            nr_count++;
            nr_ta += nc->plmn_count;
        }
    }
    if (nr_count) {
        auto *nr = static_cast<NgapNrCell *>(tvk_mallocz(sizeof(NgapNrCell) * (size_t)nr_count));
        auto *nr_tas = static_cast<NgTaEntry *>(tvk_mallocz(sizeof(NgTaEntry) * (size_t)nr_ta));
        if (!nr || !nr_tas) {
            tvk_free(nr);
            tvk_free(nr_tas);
            // The LTE and NB-IoT arrays already belong to the host here while nr_cells is still
            // null, so this call releases exactly the first pair.
            enb_ngap_host_free(host);
            return -1;
        }
        int i = 0;
        // The index t restarts at zero because the NR cells have an entry array of their own.
        t = 0;
        for (const ListHead *q = enb->nr_cell_list.next; q && q != &enb->nr_cell_list;
             q = q->next) {
            const NrCell *nc = list_entry(q, NrCell, cell_common.kind_link);
            if (!nr_cell_is_sa(nc) || nc->plmn_count <= 0)
                continue;
            NgapNrCell *c = &nr[i++];
            c->cell_id = nc->nr_cell_identity;
            // A non-terrestrial cell's orbit is not known here: other satellite.
            c->rat = nc->cell_common.ntn ? 5 : -1;
            for (int b = 0; b < nc->band_count && c->band_count < 8; b++)
                c->bands[c->band_count++] = nc->bands[b];
            c->edrx = nc->paging.edrx;
            c->tas = &nr_tas[t];
            for (int e = 0; e < nc->plmn_count; e++) {
                const PlmnInfo *pi = &nc->plmn_list[e];
                NgTaEntry *ta = &nr_tas[t++];
                ta->tac = (uint32_t)pi->tac & 0xFFFFFF;
                for (int p = 0; p < pi->id_count && ta->plmn_count < NGAP_MAX_TA_PLMN; p++)
                    memcpy(ta->plmns[ta->plmn_count++], pi->ids[p].plmn, 3);
                for (int sn = 0; sn < pi->nssai.count && ta->snssai.count < CN_MAX_SNSSAI; sn++) {
                    CnSnssai *x = &ta->snssai.item[ta->snssai.count++];
                    x->sst = pi->nssai.items[sn].sst;
                    x->has_sd = pi->nssai.items[sn].sd_present;
                    x->sd = pi->nssai.items[sn].sd;
                }
                c->ta_count++;
            }
        }
        host->nr_cells = nr;
        host->nr_cell_count = nr_count;
    }
    memcpy(host->gnb_plmn, enb->gnb_plmn, 3);
    host->gnb_id = enb->gnb_id;
    host->gnb_id_bits = enb->gnb_id_bits;
    host->gnb_name = enb->gnb_name;
    const int32_t nr_drx = enb->nr_paging_cycle_min;
    host->nr_default_paging_drx = nr_drx >= 0 && nr_drx <= 3 ? nr_drx : -1;
    host->ops.page = enb_ngap_page;
    host->ops.page_nr = enb_ngap_page_nr;
    host->ops.warning = enb_ngap_warning;
    host->ops.nr_warning = enb_ngap_nr_warning;
    host->ops.mbs_broadcast = nr_mbs_ngap;
    // ops.amf_regions_changed (the previous AMF region set after a change)
    // is installed by the Xn side, which sends its NG-RAN node configuration
    // updates from it.
    host->opaque = enb;
    // The host is handed over after its lists and callbacks are filled, and no failure return
    // follows, so a half-built host is not installed.
    enb_ngap_install(enb->net, host);
    enb_ngap_ue_install(host, enb);
    // A GTP-U Error Indication from a UPF releases the session it names.
    enb_ngap_gtp_install(enb, enb->net->gtp);
    return 0;
}

// The cell argument is an index into host->cells, which skips cells without 5GC PLMNs and
// therefore differs from the index in enb->lte_cells. The live cell is looked up by its identity
// instead. An index out of range or an identity that no longer matches drops the page silently.
void
enb_ngap_page(void *opaque, int cell, const NgapPaging *p)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const NgapHost *host = enb && enb->net ? enb->net->ngap : nullptr;
    if (!host || cell < 0 || cell >= host->cell_count)
        return;
    PagingUeIdentity ident;
    memset(&ident, 0, sizeof(ident));
    ident.type = PAGING_ID_5G_S_TMSI;
    ident.u.s_tmsi_5g.amf_set_ptr = p->amf_set_ptr;
    ident.u.s_tmsi_5g.tmsi = p->tmsi;
    // The host lists the LTE cells connected to the 5G core in cell order,
    // then the NB-IoT anchors: found again by identity.
    const uint32_t id = host->cells[cell].cell_id;
    if (host->cells[cell].nb) {
        for_each_nb_anchor_5gc(enb, [&](NbCell *nb) {
            if (nb->cell_common.cell_identity != id)
                return false;
            const NbPagingEdrx e = {(int32_t)p->edrx.cycle, (int32_t)p->edrx.start,
                                    (int32_t)p->edrx.end};
            add_paging_ue_nb(nb, (int)p->ue_identity_index, &ident, 0, p->ue_category, &e,
                             p->cycle_exponent, p->wus, p->wus_assistance, 0);
            return true;
        });
        return;
    }
    LteCell *lc = nullptr;
    for (int i = 0; i < enb->lte_cell_count && !lc; i++)
        if (enb->lte_cells[i]->cell_common.cell_identity == id &&
            enb->lte_cells[i]->cell_common.plmn_5gc_count > 0)
            lc = enb->lte_cells[i];
    if (!lc)
        return;
    cell_add_paging_record(lc, (int)p->ue_identity_index, &ident, 0, p->ue_category, &p->edrx,
                           p->cycle_exponent, p->wus, p->wus_assistance, p->non_3gpp);
}

void
enb_ngap_page_nr(void *opaque, int cell, const NgapPaging *p)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const NgapHost *host = enb && enb->net ? enb->net->ngap : nullptr;
    if (!host || cell < 0 || cell >= host->nr_cell_count)
        return;
    // The host lists the stand-alone NR cells with PLMNs in cell order:
    // found again by identity.
    const uint64_t id = host->nr_cells[cell].cell_id;
    for (ListHead *q = enb->nr_cell_list.next; q && q != &enb->nr_cell_list; q = q->next) {
        NrCell *nc = list_entry(q, NrCell, cell_common.kind_link);
        if (!nr_cell_is_sa(nc) || nc->plmn_count <= 0 || nc->nr_cell_identity != id)
            continue;
        // The paging identity is 48 bits long, with the AMF set and pointer above the 32-bit TMSI.
        // An amf_set_ptr of 0x41 and a TMSI of 0x12345678 give 0x4112345678. The cast must come
        // before the shift, or the upper part would be lost.
        const uint64_t s_tmsi = (uint64_t)p->amf_set_ptr << 32 | p->tmsi;
        nr_paging_add_ue(nc, s_tmsi, &p->edrx, p->cycle_exponent, p->non_3gpp);
        return;
    }
}

// The entry arrays are reachable only through the first cell of each list, so they are freed
// before the cell arrays. The pointers and counts are cleared afterwards, which leaves no stale
// list in the host for the paging callbacks to index.
void
enb_ngap_host_free(NgapHost *host)
{
    if (host->nr_cells)
        tvk_free(const_cast<NgTaEntry *>(host->nr_cells[0].tas));
    tvk_free(const_cast<NgapNrCell *>(host->nr_cells));
    host->nr_cells = nullptr;
    host->nr_cell_count = 0;
    if (host->cells)
        tvk_free(const_cast<NgTaEntry *>(host->cells[0].tas));
    tvk_free(const_cast<NgapCell *>(host->cells));
    host->cells = nullptr;
    host->cell_count = 0;
}
