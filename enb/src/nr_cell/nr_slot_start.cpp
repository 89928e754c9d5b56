// The downlink slot of an NR cell: its time from the uplink slot the
// receiver announced, the DL slot node on the RF port's TTI list with the
// slot's symbol counts and, when due, the MIB of every SSB position; the
// port's DL job hands each node to the cell's modulator.
//
// A standalone cell puts SIB1, its other SI messages, its paging and the
// MCCH and MTCH of its MBS broadcast sessions on the slot (their PDCCHs are
// encoded when the slot is complete, nr_prepare_dl_tx()), and a test-mode
// PDSCH takes the RBs they leave; the UE schedulers add nothing yet.
#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/hook/tvk_hook.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/engine/enb_cn.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_csi_rx.h"
#include "enb/nr_mac/nr_mbs.h"
#include "enb/nr_mac/nr_paging_tx.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_rar.h"
#include "enb/nr_mac/nr_si_tx.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"
#include "libltephy/nr_enc.h"
#include "network/network.h"

#include <string.h>

namespace
{

// One DL slot of one NR cell on its port's TTI list.
struct NrDlSlotNode {
    ListHead link;
    NrMod *mod;
    int32_t sfn, subframe, slot; ///< the slot's time, set on the modulator before it
    NrSlotDesc desc;
    NrCell *cell;
    uint8_t mib[4 * NR_MOD_MAX_SSB_POS];
};

// SSB frequency positions the modulator transmits.
int
ssb_positions(const NrCell *cell)
{
    const int n = cell->ssb_list_count > 0 ? cell->ssb_list_count : 1;
    return n < NR_MOD_MAX_SSB_POS ? n : NR_MOD_MAX_SSB_POS;
}

// MSB-first bit writer of the 24-bit BCCH-BCH message.
struct Bits {
    uint32_t w = 0;
    int n = 0;
    void put(uint32_t v, int len)
    {
        w = (w << len) | (v & ((1u << len) - 1));
        n += len;
    }
};

} // namespace

void
nr_cell_mib_entry(const NrCell *cell, int j, int sfn, uint8_t out[4])
{
    const CellCommon *cm = &cell->cell_common;
    const int k_ssb = j < cell->ssb_list_count ? cell->ssb_list[j].k_ssb : cell->k_ssb;
    out[0] = cell->fr2 ? 0 : (uint8_t)((k_ssb >> 4) & 1);
    // cellBarred: 0 barred, 1 notBarred; "auto" follows the AMF association.
    // A non-terrestrial cell is always barred for UEs that read only the MIB.
    int not_barred;
    if (cm->ntn || cm->ntn_band)
        not_barred = 0;
    else if (cm->cell_barred == 2)
        not_barred = enb_cn_cell_is_served(cm, CN_TYPE_AMF) ? 1 : 0;
    else
        not_barred = cm->cell_barred ? 0 : 1;
    Bits b;
    b.put(0, 1);                         // message: mib
    b.put((uint32_t)(sfn >> 4) & 63, 6); // systemFrameNumber, 6 MSBs
    b.put(cell->mu == 1 || cell->mu == 3 ? 1 : 0, 1);
    b.put((uint32_t)k_ssb & 15, 4); // ssb-SubcarrierOffset, 4 LSBs of k_SSB
    b.put(cell->dmrs_type_a_pos ? 1 : 0, 1);
    b.put(cell->coreset0_configured ? cell->coreset0_idx : 0, 4);
    b.put(cell->search_space0_index >= 0 ? (uint32_t)cell->search_space0_index : 0, 4);
    b.put((uint32_t)not_barred, 1);
    b.put(cell->intra_freq_reselection ? 0 : 1, 1);
    b.put(0, 1); // spare
    out[1] = (uint8_t)(b.w >> 16);
    out[2] = (uint8_t)(b.w >> 8);
    out[3] = (uint8_t)b.w;
}

int
nr_cell_slot_dl_symbols(const NrCell *cell, int64_t slot)
{
    if (!cell->is_tdd)
        return 14;
    const int64_t n = (int64_t)20 << cell->mu;
    return cell->tdd.dl_symbs[((slot % n) + n) % n];
}

void
nr_cell_slot_start(NrCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    RfPort *port = cm->rf_port;
    const int spf = cell->slots_per_frame;

    // 1. Time: the UL slot announced; the first DL slot lies the port's
    // latency ahead of it.
    cell->ul_cur_slot = (int64_t)cell->rx_frame * (10 << cell->ul_mu) + cell->rx_slot;
    if (!cell->time_init) {
        int64_t ul = cell->ul_cur_slot;
        ul = cell->mu >= cell->ul_mu ? ul << (cell->mu - cell->ul_mu)
                                     : ul >> (cell->ul_mu - cell->mu);
        const int latency = port && port->latency > 0 ? port->latency : 1;
        int64_t t = latency + ((int64_t)cm->subframe_offset << cell->mu) + ul - 1;
        const int64_t wrap = cell->dl_slots_per_cycle;
        t = ((t % wrap) + wrap) % wrap;
        const int sfn = (int)(t / spf);
        if (sfn < cell->dl_sfn)
            cell->hfn = (cell->hfn + 1) & 1023;
        cell->dl_sfn = (uint16_t)sfn;
        cell->dl_slot = (uint8_t)(t % spf);
        cell->time_init = 1;
    }
    cell->cur_slot = (int64_t)cell->dl_sfn * spf + cell->dl_slot;
    // 3. Reception of the UL slot two slots ahead.
    nr_ul_prepare_ue(cell);
    // A slot the engine did not complete leaves nothing behind.
    cell->dl_desc = nullptr;
    cell->dl_csi_rs_re = 0;
    nr_pdcch_reset(cell);
    // 8. DL slot maps, each prepared 31 slots ahead.
    const int64_t dl_wrap = nr_cell_dl_wrap(cell);
    if (!cell->dl_maps_ready) {
        for (int k = 0; k < NR_DL_ALLOC_SLOT_COUNT - 1; k++)
            nr_cell_dl_slot_map_init(cell, (cell->cur_slot + k) % dl_wrap);
        cell->dl_maps_ready = 1;
    }
    nr_cell_dl_slot_map_init(cell, (cell->cur_slot + NR_DL_ALLOC_SLOT_COUNT - 1) % dl_wrap);
    // 11. The MTCH PRB allowance of the slot just prepared.
    if (cell->mbs.enabled)
        nr_dl_alloc_slot(cell, (cell->cur_slot + NR_DL_ALLOC_SLOT_COUNT - 1) % dl_wrap)
                ->mtch_allowance = cell->mbs.mtch_max_l_crb;
    // 9. Search direction of the slot's common allocations.
    if (cm->enb && cm->enb->rnd)
        cell->dl_dir = (uint8_t)(rnd_next_u32(cm->enb->rnd) & 1);
    // 12. UL slot maps, each prepared 63 slots ahead.
    nr_cell_ul_slot_maps_step(cell);
    if (cell->dl_slot == 0)
        nr_upd_sib_config(cell);
    // MIB: at the first slot, then at slot 0 of every P-th frame (a slot
    // not sent hands it to the next one).
    const int P = cell->ssb_period >= 16 ? cell->ssb_period / 2 : 8;
    if (!cell->mib_sent || (cell->dl_slot == 0 && cell->dl_sfn % P == 0))
        cell->mib_due = 1;

    // 2. The port's list of this TTI: the DL slot goes out the port's
    // latency after the announced UL slot's start.
    if (!port || !cell->mod)
        return;
    const int64_t tx_ts =
            port->first_rx_time + cell->rx_pos + port->tx_sample_offset + cm->enb->tx_time_offset;
    // A slot whose transmit time the receiver has already passed (the
    // engine fell behind the radio) is not sent.
    if (cell->rx_pos + port->tx_sample_offset <=
        __atomic_load_n(&cell->rx_pos_latest, __ATOMIC_ACQUIRE)) {
        cell->dl_slots_late++;
        return;
    }
    cell_slot_start_common(cm, cell->dl_sfn, cell->dl_slot >> cell->mu, tx_ts);

    // 4. The DL slot node.
    NrDlSlotNode *n = static_cast<NrDlSlotNode *>(tvk_mallocz(sizeof(NrDlSlotNode)));
    if (!n)
        return;
    n->mod = cell->mod;
    n->cell = cell;
    n->sfn = cell->dl_sfn;
    n->subframe = cell->dl_slot >> cell->mu;
    n->slot = cell->dl_slot & ((1 << cell->mu) - 1);
    n->desc.start_active_symb = 0;
    n->desc.n_active_symb = nr_cell_slot_dl_symbols(cell, cell->cur_slot);
    // A cell timed by a donor keeps clear of the donor's SSB.
    if (const NrTxWindow *w = nr_cell_tx_window(cell, cell->cur_slot)) {
        n->desc.start_active_symb = w->first_symb;
        n->desc.n_active_symb = w->n_symb;
    }
    n->desc.last_dl_slot = nr_cell_slot_dl_symbols(cell, cell->cur_slot + 1) == 0;

    // 5. The MIB of every SSB position.
    if (cell->mib_due) {
        const int count = ssb_positions(cell);
        for (int j = 0; j < count; j++)
            nr_cell_mib_entry(cell, j, cell->dl_sfn, &n->mib[4 * j]);
        nr_cell_mib_trace(cell, &n->mib[1]);
        memcpy(cell->mib, n->mib, sizeof(n->mib));
        cell->mib_sent = 1;
        cell->mib_due = 0;
        cell->mib_builds++;
        n->desc.mib_present = 1;
        n->desc.mib = n->mib;
    }
    NrDlSlotNode *queued = nullptr;
    pthread_mutex_lock(&port->mutex);
    if (port->dl_list) {
        list_add_tail(&n->link, &port->dl_list->nr);
        queued = n;
        n = nullptr;
    }
    pthread_mutex_unlock(&port->mutex);
    if (n) {
        if (n->desc.mib_present)
            cell->mib_due = 1;
        tvk_free(n);
        return;
    }
    cell->dl_slots++;
    // The node stays on the main thread until the TTI's end hands the list
    // to the port's DL job.
    cell->dl_desc = &queued->desc;
    cell->dl_pdsch_cap = cell->dl_pdcch_cap = 0;
    // 14. The periodic CSI-RS, TRS and ZP CSI-RS of the slot.
    if (queued->desc.n_active_symb > 0 &&
        nr_csi_rs_place_periodic(cell, cell->cur_slot, &cell->dl_csi_rs_re, &queued->desc) < 0)
        enb_fatal(cm->enb, "NR CSI-RS: out of memory");
    // 15. System information of a standalone cell.
    if (cell->sa && cell->sib_enable && queued->desc.n_active_symb > 0)
        nr_add_sibs(cell);
    // 16. Paging: the early indications, then the paging occasions.
    if (cell->sa && queued->desc.n_active_symb > 0) {
        nr_paging_step(cell, 1);
        nr_paging_step(cell, 0);
    }
    // 17. Random-access responses.
    nr_send_rar_or_msgb(cell);
    // 18. The MBS control channel; the traffic of the MBS sessions is
    // scheduled with the UEs (nr_mac_scheduler()).
    nr_cell_update_mcch(cell);
    nr_add_mcch(cell);
    // 19. The test-mode PDSCH, on what the common channels left.
    if (cell->tm_pdsch.enabled)
        nr_add_tm_pdsch(cell);
}

void
nr_cell_mib_trace(NrCell *cell, uint8_t msg[3])
{
    CellCommon *cm = &cell->cell_common;
    // The log shows every MIB after the first one.
    if (cell->mib_builds > 0 && cm->log && cm->log->mib)
        cell_rrc_log_msg(cm, 0, asn1_type_nr_rrc_BCCH_BCH_Message, msg, 3);
    TvkHookCtx *hook = cm->enb ? cm->enb->data_hook : nullptr;
    if (!hook || !hook->modify)
        return;
    uint8_t *pdu = static_cast<uint8_t *>(asn1_malloc(3));
    if (!pdu)
        return;
    memcpy(pdu, msg, 3);
    int len = 3;
    tvk_hook_rrc_tx_alloc(hook, cm, -1, RRC_HOOK_BCCH_BCH, &pdu, &len, 3);
    // The PBCH carries exactly 24 MIB bits: a shorter replacement is refused.
    if (len == 3)
        memcpy(msg, pdu, 3);
    else if (cm->log && cm->log->level[LOG_LAYER_RRC] >= LOG_LEVEL_ERROR) {
        lte_log_start(cm->log, LOG_LAYER_RRC, LOG_LEVEL_ERROR);
        lte_log_set_ids(cm->log, -1, LOG_DIR_NONE, cm->cell_id);
        lte_log_printf(cm->log, "hook: MIB of %d bytes refused (3 expected)\n", len);
        lte_log_stop(cm->log);
    }
    asn1_free(pdu);
}

void
nr_dl_port_modulate(ListHead *list)
{
    NrDlSlotNode *n;
    list_for_each_entry(n, list, link)
    {
        // The modulator's own clock follows the cell's, also across slots
        // the cell did not send.
        nr_mod_set_slot(n->mod, n->sfn, n->subframe, n->slot);
        nr_mod_slot_start(n->mod, &n->desc);
    }
}

void
nr_dl_port_desc_free(ListHead *list)
{
    NrDlSlotNode *n, *tmp;
    list_for_each_entry_safe(n, tmp, list, link)
    {
        list_del(&n->link);
        nr_slot_desc_release(&n->desc);
        tvk_free(n);
    }
}

void
nr_dl_port_for_each_slot(const ListHead *list, NrDlSlotVisitFn *fn, void *opaque)
{
    for (const ListHead *p = list->next; p != list; p = p->next) {
        const NrDlSlotNode *n = reinterpret_cast<const NrDlSlotNode *>(p);
        fn(opaque, n->cell, n->sfn, (n->subframe << (n->cell ? n->cell->mu : 0)) + n->slot,
           &n->desc);
    }
}
