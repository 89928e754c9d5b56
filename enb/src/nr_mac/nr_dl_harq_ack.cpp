// DL HARQ-ACK feedback of NR UEs and the persistent HARQ failure (see the
// header).
#include "enb/nr_mac/nr_dl_harq_ack.h"

#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/cutils.h"

#include <math.h>

namespace
{

constexpr int kMcsTableLowSe = 2; // "qam64LowSE" of a DL BWP

bool
sc_active(const NrUeServCell *sc)
{
    return sc->serv_cell_index == 0 || sc->state == 1;
}

float
clampf(float v, float lim)
{
    return v > lim ? lim : v < -lim ? -lim : v;
}

// The DL link-adaptation offset after a first transmission: up on ACK (a
// smaller step with the low-SE table, whose block error target is lower),
// down on NACK, within the cell's limit.
void
link_adapt(NrUeServCell *sc, bool ack)
{
    const NrPdschCell *pc = &sc->cell->pdsch;
    const bool lowse = sc->cur_dl_bwp && sc->cur_dl_bwp->mcs_table == kMcsTableLowSe;
    const float step =
            ack ? (lowse ? pc->cqi_adapt_fer_lowse : pc->cqi_adapt_fer) : -pc->cqi_adapt_retx;
    sc->cqi_offset = clampf(sc->cqi_offset + step, pc->cqi_adapt_amp);
    float *by_cqi = &sc->cqi_offset_by_cqi[sc->cqi & 15];
    if (!isnan(*by_cqi))
        *by_cqi = clampf(*by_cqi + step, pc->cqi_adapt_amp);
}

void
block_free(NrDlDataTransfer *dt, int q)
{
    tvk_ref_clear(reinterpret_cast<void **>(&dt->cw[q].tb));
    dt->cw[q].tb_len = 0;
    dt->ack_info[q] = {};
}

// The SCell Activation/Deactivation command of a given-up block is sent
// again, with the bitmap wanted now, unless a newer command is already due.
void
scell_command_lost(NrUeCtx *ue)
{
    NrUeServCell *pc = ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    if (!pc || ue->scell_activation_pending || pc->dl_scell_ad_pending)
        return;
    ue->scell_activation_pending = 1;
    nr_ue_update_sched_elem(pc);
}

bool
in_setup(const NrUeCtx *ue)
{
    return ue->c.state == UE_STATE_SEND_UECRI || ue->c.state == UE_STATE_CONN_SETUP;
}

// One transport block @p q of @p dt. @return false when the UE failed
// during its set-up.
bool
apply_block(NrUeCtx *ue, NrUeServCell *sc, NrDlDataTransfer *dt, int q, int bit)
{
    NrCell *cell = sc->cell;
    bool ack = bit == 1;
    const bool first_tx = dt->cw[q].n_retx == 0;
    auto &info = dt->ack_info[q];

    // Feedback disabled for the process: only the K_offset command counts.
    const int h = (int)(dt - sc->dl_harq);
    if (h < 32 && ((cell->pdsch.harq_disabled >> h) & 1)) {
        if (info.koffset_ce) {
            info.koffset_ce = 0;
            ue->k_offset_diff_pending = 0;
            ue->k_offset_diff = ue->k_offset_diff_new;
        }
        return true;
    }
    if (first_tx && sc_active(sc))
        link_adapt(sc, ack);
    if (info.koffset_ce) {
        info.koffset_ce = 0;
        ue->k_offset_diff_pending = 0;
        if (ack)
            ue->k_offset_diff = ue->k_offset_diff_new;
    }

    if (!ack) {
        sc->dl_nack++;
        cell->dl_harq_nack++;
        const int max_tx = cell->mac.dl_max_harq_tx > 0 ? cell->mac.dl_max_harq_tx : 1;
        if (dt->cw[q].n_retx + 1 >= max_tx || !sc_active(sc)) {
            sc->dl_fail++;
            cell->dl_harq_fail++;
            bool ok = true;
            if (in_setup(ue)) {
                ok = false;
            } else if (sc->serv_cell_index == 0) {
                ue->dl_consecutive_fail++;
                const int thr = cell->mac.dl_max_consecutive_retx;
                if (thr > 0 && ue->dl_consecutive_fail >= thr &&
                    !lte_timer_is_active(&ue->harq_recovery_timer))
                    nr_ue_harq_persistent_failure(ue);
            }
            if (info.ce_repeat)
                ue->dl_ce_resend = 1;
            if (info.scell_ce)
                scell_command_lost(ue);
            block_free(dt, q);
            return ok;
        }
        // A NACK moves the redundancy version on; a block not decoded is
        // sent again as it was.
        if (bit == 0)
            dt->cw[q].rv_idx = (uint8_t)ul_next_rv_idx(dt->cw[q].rv_idx);
        return true;
    }

    // Acknowledged: the first one of a UE in set-up connects it.
    if (ue->c.state == UE_STATE_CONN_SETUP) {
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        ue->ul_state_followup = 1;
    } else if (ue->c.state == UE_STATE_SEND_UECRI) {
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    }
    // (An RRC-inactive record resuming, state 4, is not kept yet.) The SCell
    // Activation/Deactivation command the block carried is in force at the
    // UE now.
    if (info.scell_ce)
        nr_ue_apply_scell_activation(ue, info.scell_ce_bmp);
    if (sc->serv_cell_index == 0)
        ue->dl_consecutive_fail = 0;
    sc->dl_ack++;
    sc->dl_ack_bytes += dt->cw[q].tb_len;
    cell->dl_harq_ack++;
    cell->dl_harq_ack_bytes += dt->cw[q].tb_len;
    block_free(dt, q);
    return true;
}

void
recovery_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    ue->dl_first = 0;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
}

} // namespace

int
nr_ue_ansf_ack_bits(NrUeCtx *ue, int64_t ul_slot)
{
    if (!ue->ue_an_alloc_idx || ue->ue_an_alloc_idx_count <= 0)
        return 0;
    const int m = ue->ue_an_alloc_idx_count;
    const NrAnSlotFrame *f = nr_ue_get_ansf(ue, (int)(((ul_slot % m) + m) % m));
    if (!f)
        return 0;
    int n = 0;
    for (int k = 0; k < f->pdcch_mon_count; k++)
        for (int sci = 0; sci < NR_UE_SERV_CELL_IDX; sci++) {
            const int h = f->occ[k].dl_harq[sci];
            if (h < 0)
                continue;
            NrUeServCell *sc = nr_ue_serv_cell_by_index(ue, sci);
            n += sc && h < sc->n_dl_harq_process && sc->dl_harq[h].n_cw == 2 ? 2 : 1;
        }
    return n;
}

int
nr_ue_apply_dl_harq_ack(NrUeCtx *ue, int64_t ul_slot, const uint8_t *bits, int n_bits)
{
    if (!ue->ue_an_alloc_idx || ue->ue_an_alloc_idx_count <= 0)
        return 0;
    const int m = ue->ue_an_alloc_idx_count;
    const int pos = (int)(((ul_slot % m) + m) % m);
    NrAnSlotFrame *f = nr_ue_find_or_create_ansf(ue, pos);
    int k = 0;
    int ret = 0;
    for (int o = 0; o < f->pdcch_mon_count; o++) {
        for (int sci = 0; sci < NR_UE_SERV_CELL_IDX; sci++) {
            const int h = f->occ[o].dl_harq[sci];
            if (h < 0)
                continue;
            NrUeServCell *sc = nr_ue_serv_cell_by_index(ue, sci);
            if (!sc || h >= sc->n_dl_harq_process) {
                // The serving cell went: its bit is passed over.
                k++;
                continue;
            }
            NrDlDataTransfer *dt = &sc->dl_harq[h];
            const int n_cw = dt->n_cw == 2 ? 2 : 1;
            for (int t = 0; t < n_cw; t++, k++) {
                // Only a process waiting for its feedback takes it.
                if (dt->state != DL_DT_WAIT_ACK)
                    continue;
                const int q = dt->swap_tb && n_cw == 2 ? 1 - t : t;
                if (dt->cw[q].tb_len <= 0)
                    continue;
                const int bit = k < n_bits && bits ? (int)bits[k] : (int)NR_UCI_DTX;
                if (!apply_block(ue, sc, dt, q, bit))
                    ret = -1;
            }
            if (dt->state == DL_DT_WAIT_ACK) {
                const bool held = dt->cw[0].tb_len > 0 || (n_cw == 2 && dt->cw[1].tb_len > 0);
                dt->state = held ? DL_DT_WAIT_RETX : DL_DT_FREE;
            }
            // The BWP-switch bookkeeping of the serving cell's HARQ
            // processes runs once BWP switching is handled.
        }
    }
    nr_ue_release_ansf(ue, pos);
    return ret;
}

void
nr_ue_harq_persistent_failure(NrUeCtx *ue)
{
    NrCell *cell = ue->cell;
    if (!cell || !cell->harq_recovery) {
        enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
        return;
    }
    if (lte_timer_is_active(&ue->harq_recovery_timer))
        return;
    if (ue->c.enb) {
        if (!ue->harq_recovery_timer.wheel)
            lte_timer_init(&ue->c.enb->wheel, &ue->harq_recovery_timer, recovery_timer_cb, ue);
        lte_timer_start(&ue->harq_recovery_timer, ue->c.enb->tti + NR_HARQ_RECOVERY_TIMER_MS);
    }
    ue->dl_first = 1;
    if (ue->serv_cells[0])
        nr_ue_update_sched_elem(ue->serv_cells[0]);
}
