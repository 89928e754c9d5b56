// One engine phase of every cell (enb_subframe_process): the subframe start
// of each LTE cell with its common channels (A), the uplink work lists to
// the demodulators (C) and their results (D), PHICH (E), the scheduler
// pass in a shuffled order with the ICIC masks (I), the downlink control
// encoding and the cell clocks (K), and one downlink job per RF port (N).
//
// The NB-IoT carriers run their subframe after the LTE common channels (B),
// prepare their uplink slots beside the LTE ones (D), consume their uplink
// results (G) and advance their clocks after the LTE cells (L); step J (the
// NB-IoT UE scheduler) comes with NB-IoT UEs. The NR cells of a phase start
// their slot before the scheduler pass (H) and close it after (M). Step F
// keeps the half-duplex maps of the bandwidth-reduced UEs.
#include "enb/engine/subframe.h"

#include "common/asn1/lte_rrc.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/br_dl.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/br_si.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/lte_cell/ue.h"
#include "enb/ntn/ntn_cell.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/x2ap/x2_icic.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/list.h"
#include "libcutils/msg_list.h"
#include "libcutils/stack.h"
#include "libltephy/lte_dl_mod.h"
#include "libltephy/lte_ul_demod.h"
#include "nas/rrc_log.h"

#include <math.h>
#include <string.h>

namespace {
constexpr int kLogChanPrs = 15;  // "PRS" column of the PHY log
constexpr int kLogChanSlot = 25; // "SLOT" column
} // namespace

LteCellSchedFn *enb_sched_prepare_fn = mbms_pmch_process;
LteCellSchedFn *enb_sched_schedule_fn = mac_scheduler_schedule;

/* ---- Uplink work lists ---- */

void
lte_ul_work_list_clear(LteUlSubframeData *sd)
{
    const int n = sd->n_pusch > sd->pusch_kept ? sd->n_pusch : sd->pusch_kept;
    for (int i = 0; i < n; i++)
        lte_pusch_rx_free(reinterpret_cast<LtePuschRx *>(sd->pusch[i]));
    tvk_free(sd->pusch);
    tvk_free(sd->pucch);
    tvk_free(sd->srs);
    tvk_free(sd->srs_capture);
    tvk_free(sd->rb_meas);
    memset(sd, 0, sizeof(*sd));
}

void
lte_ul_work_list_reset(LteUlSubframeData *sd)
{
    // Records a caller added without the list's bookkeeping are its own
    // to keep only when they count as kept.
    if (sd->n_pusch > sd->pusch_kept)
        sd->pusch_kept = sd->n_pusch;
    tvk_free(sd->srs_capture);
    sd->srs_capture = nullptr;
    sd->n_srs_capture = 0;
    sd->n_pusch = 0;
    sd->n_pucch = 0;
    sd->n_srs = 0;
    sd->n_rb_meas = 0;
    sd->req_time = 0;
    sd->freq_offset = 0;
    sd->prach_search_width = 0;
}

/* ---- Subframe start ---- */

uint32_t
lte_cell_mib_bits(const LteCell *cell, int sfn)
{
    const LteDlModConfig *d = &cell->dl_mod_cfg;
    uint32_t v = 0;
    int pos = 24;
    auto put = [&](uint32_t x, int n) {
        pos -= n;
        v |= (x & ((1u << n) - 1)) << pos;
    };
    put(cell->bw_index, 3);
    put((uint32_t)d->phich_duration, 1);
    put((uint32_t)d->phich_resource, 2);
    put((uint32_t)(sfn >> 2), 8);
    put(cell->br.mib_sib1_br, 5); // schedulingInfoSIB1-BR-r13
    put(0, 1); // systemInfoUnchanged-BR-r15
    // partEARFCN-r17: a non-terrestrial cell sends the two low bits of its
    // DL EARFCN (earfcn-LSB), the others the spare choice.
    if (cell->cell_common.ntn) {
        put(1, 1);
        put((uint32_t)cell->cell_common.dl_earfcn & 3, 2);
    } else {
        put(0, 3);
    }
    put(0, 1); // spare
    return v;
}

void
lte_cell_cfi_bounds(const LteCell *cell, int sf, int prs, int mbsfn_len, int *cfi_min,
                    int *cfi_max, int *n_symb_cch)
{
    if (mbsfn_len > 0) {
        *cfi_min = *cfi_max = *n_symb_cch = mbsfn_len;
        return;
    }
    const int small = cell->dl_mod_cfg.n_rb_dl <= 10;
    int lo = small ? 2 : 1, hi = small ? 4 : 3;
    const int cfg = cell->n_symb_cch;
    const int ext_phich = cell->dl_mod_cfg.phich_duration != 0;
    if (cell->is_tdd && cell->sf_type[sf] == 2) {
        hi = cfg < 2 ? cfg : 2;
        if (ext_phich)
            lo = 2;
    } else {
        const int bound = prs ? 3 : hi;
        hi = cfg < bound ? cfg : bound;
        if (ext_phich)
            lo = 3;
    }
    if (hi < lo)
        hi = lo;
    *cfi_min = lo;
    *cfi_max = hi;
    const int fixed = cell->n_symb_cch_cfg;
    if (fixed > 0 && fixed >= lo)
        *n_symb_cch = fixed < hi ? fixed : hi;
    else if (fixed > 0)
        *n_symb_cch = lo;
    else
        *n_symb_cch = hi;
}

int
lte_cell_sf_dl_capable(const LteCell *cell, int sf)
{
    if (!cell->is_tdd)
        return 1;
    if (cell->sf_type[sf] == 0)
        return 1;
    return cell->sf_type[sf] == 2 && cell->dwpts_len >= 7;
}

int
lte_cell_rar_subframe(const LteCell *cell, int sf)
{
    if (!lte_cell_sf_dl_capable(cell, sf))
        return 0;
    return !cell->is_tdd || cell->sf_type[(sf + 6) % 10] == 1 || cell->sf_type[(sf + 7) % 10] == 1;
}

namespace {

int
tti_prev(int sfn, int sf)
{
    return (10 * sfn + sf + 10239) % 10240;
}

// The cell's downlink clock moves on by one subframe.
void
clock_next(LteCellClock *clk)
{
    if (++clk->sf == 10) {
        clk->sf = 0;
        if (++clk->sfn == 1024) {
            clk->sfn = 0;
            clk->hfn = (clk->hfn + 1) % 1024;
        }
    }
    clk->dl_count++;
}

enum {
    /// A larger jump of the received TTI is not a late engine but a receive
    /// side that started again: the downlink keeps its clock.
    ENB_DL_MAX_SKIP = 1000,
    /// Skips from which the uplink reserved-RB ring is built afresh.
    LTE_UL_RING_REBUILD = 31,
};

void
dl_skip_log(LteCell *cell, bool rest = false)
{
    LteCellClock *clk = &cell->clk;
    if (rest ? clk->dl_skipped == clk->dl_skipped_logged
             : clk->dl_skipped_logged != 0 &&
                       (clk->rx_tti - clk->dl_skip_log_tti + 10240) % 10240 < 1000)
        return;
    clk->dl_skip_log_tti = clk->rx_tti;
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_WARN) {
        lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_WARN);
        lte_log_set_ids(log, -1, LOG_DIR_NONE, cell->cell_common.cell_id);
        lte_log_set_phy_ids(log, cell->cell_common.cell_id, -1, -1, kLogChanSlot);
        lte_log_printf(log, "downlink subframes skipped to catch up with the uplink: %ld\n",
                       (long)(clk->dl_skipped - clk->dl_skipped_logged));
        lte_log_stop(log);
    }
    clk->dl_skipped_logged = clk->dl_skipped;
}

// The downlink runs a fixed number of subframes ahead of the received
// uplink. A completion the engine never saw (dropped while it was late)
// makes the received TTI jump: the downlink then jumps as far, so that its
// subframes go out at their time and the grants it sends still name uplink
// TTIs to come. The skipped subframes keep their bookkeeping: the SI frame
// step of each frame start, the reserved-RB masks built ahead. The port's
// transmit time follows the cell's subframe count.
// Prepares the DL RB map of subframe @p sf in the cell's ring: the reserved
// RBs, then the BR SI narrowbands, taken as soon as the map exists.
static void
dl_ring_prepare(LteCell *cell, int sf)
{
    dl_sf_rb_mask_build(cell, cell->da.rb_ring, sf, 1);
    br_si_reserve(cell, sf);
}

void
cell_dl_catch_up(EnbCtx *enb, LteCell *cell)
{
    LteCellClock *clk = &cell->clk;
    const int skip = enb_dl_skip_of_rx(enb, clk->rx_tti, &clk->rx_tti_valid, &clk->rx_tti_last);
    if (skip <= 0)
        return;
    if (skip >= LTE_DL_RB_RING - 1)
        clk->rb_ring_ready = 0;
    if (skip >= LTE_UL_RING_REBUILD)
        clk->ul_ring_ready = 0;
    for (int k = 0; k < skip; k++) {
        const int tti = 10 * clk->sfn + clk->sf;
        if (clk->sf == 0)
            lte_cell_si_frame_step(cell);
        if (clk->rb_ring_ready) {
            dl_ring_prepare(cell, (tti + LTE_DL_RB_RING - 1) % 10240);
        }
        if (clk->ul_ring_ready)
            ul_sf_rb_mask_build(cell, (tti + 35) % 10240);
        clock_next(clk);
    }
    clk->dl_skipped += skip;
    dl_skip_log(cell);
}

void
cell_subframe_begin(EnbCtx *enb, LteCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    LteCellClock *clk = &cell->clk;
    LteCellTti *t = &cell->tti;
    RfPort *port = cm->rf_port;

    // The received position: the TTI before it, the frame counter.
    clk->rx_tti = tti_prev(clk->rx_sfn, clk->rx_sf);
    cell_dl_catch_up(enb, cell);
    cell_subframe_start(cell);

    const int d = (clk->rx_sfn - (int)(clk->frame_count & 1023)) & 1023;
    if (d < 512)
        clk->frame_count += d;

    const int sfn = clk->sfn, sf = clk->sf;
    const int tti = 10 * sfn + sf;
    t->dl_tti = tti;

    LteDlSfNode *n = lte_dl_sf_node_new(cell->dl_node_pool);
    TVK_ASSERT(n != NULL);
    n->mod = cell->dl_mod;
    LteDlSubframeDesc *desc = &n->desc;
    desc->frame = (uint16_t)sfn;
    desc->subframe = (uint8_t)sf;
    if (port && port->dl_list) {
        list_add_tail(&n->link, &port->dl_list->lte);
        desc->no_tx = (port->dl_list->flags & ENB_PORT_FLAG_LATE) ? 1 : 0;
    } else {
        init_list_head(&n->link);
    }
    t->node = n;
    lte_cell_ntn_subframe(&cell->cell_common, sfn, sf, &n->ntn_shift);
    // The satellite's Doppler pre-compensation goes on air with the samples.
    desc->freq_offset = n->ntn_shift;
    cell->rb_params.cur_sf = tti;
    cell->rb_params.cur_sf_idx = sf;
    desc->prs = (uint8_t)(prs_subframe_check(&cell->rb_params, tti) ? 1 : 0);

    // MIB: every SFN multiple of 4 and the first subframe 0.
    if (sf == 0)
        lte_cell_si_frame_step(cell);
    if (sf == 0 && (!clk->mib_sent || sfn % 4 == 0)) {
        const uint32_t mib = lte_cell_mib_bits(cell, sfn);
        uint8_t pdu[3] = {(uint8_t)(mib >> 16), (uint8_t)(mib >> 8), (uint8_t)mib};
        if (!clk->mib_sent) {
            n->new_mib = 1;
            desc->force_pbch = 1;
        } else if (cm->log && cm->log->level[LOG_LAYER_RRC] >= LOG_LEVEL_DEBUG) {
            rrc_log_msg(cm->log, 0, -1, cm->cell_id, asn1_type_lte_rrc_BCCH_BCH_Message, pdu, 3);
        }
        // The data-hook plug-in observes the MIB (channel 3) and may replace
        // its bits.
        if (enb->data_hook) {
            int len = 3;
            tvk_hook_rrc_tx(enb->data_hook, cell, -1, 3, pdu, &len, 3);
        }
        desc->mib_hi = (uint16_t)(pdu[0] << 8 | pdu[1]);
        desc->mib_lo = pdu[2];
        clk->mib_sent = 1;
    }

    // Carrier-sense frames: muted, with their measurement window.
    const LteCarrierSense *cs = &cell->csc;
    if (cs->enabled) {
        const int p = 1 << cs->period_log2;
        if (sfn % p == 0) {
            desc->no_tx = 1;
            if (sf <= 8)
                n->sensing_window = 1;
        }
        if ((sfn + 1) % p == 0 && sf == 9)
            n->sensing_window = 1;
    }

    // MBSFN subframe of the cell's map: its control region is the
    // non-MBSFN region of the owning area (of the reserved configuration
    // for a subframe without area).
    int mbsfn_len = 0;
    if (const MbmsCellConfig *mb = cell->mbms) {
        const int v = mb->map[10 * (sfn % 32) + sf] & 31;
        if (v) {
            desc->is_mbsfn = 1;
            if (v <= mb->n_areas && v != MBSFN_RESERVED_AREA + 1)
                mbsfn_len = mb->areas[v - 1].non_mbsfn_len;
            else
                mbsfn_len = mb->reserved_n_symb_cch;
            // Two symbols where one cannot hold the control channels
            // (TS 36.211 Table 6.7-1): narrow bands, four CRS ports, an
            // extended PHICH duration.
            if (mbsfn_len < 1 || mbsfn_len > 2 || cell->dl_mod_cfg.n_rb_dl <= 10 ||
                cell->dl_mod_cfg.n_antenna_pbch == 4 || cell->dl_mod_cfg.phich_duration != 0)
                mbsfn_len = 2;
        }
    }

    // Control region.
    int lo, hi, cfi;
    lte_cell_cfi_bounds(cell, sf, desc->prs, mbsfn_len, &lo, &hi, &cfi);
    t->cfi_min = (uint8_t)lo;
    t->cfi_max = (uint8_t)hi;
    desc->n_symb_cch = (uint8_t)cfi;
    cell->rb_params.cfi = cfi;
    int n_cce = cell->n_cce[cfi];
    if (cell->dl_mod)
        lte_dl_mod_get_n_cce(cell->dl_mod, &n_cce, cfi, sf);
    if (n_cce > LTE_CCE_MAX)
        n_cce = LTE_CCE_MAX;
    cell->da.n_cce = n_cce;
    cell->da.used_cce = 0;
    memset(cell->da.cce_map, 0, sizeof(cell->da.cce_map));

    // Reserved RBs: 127 TTIs ahead, one more each subframe.
    if (!clk->rb_ring_ready) {
        for (int k = 0; k < LTE_DL_RB_RING - 1; k++) {
            dl_ring_prepare(cell, (tti + k) % 10240);
        }
        clk->rb_ring_ready = 1;
    }
    dl_ring_prepare(cell, (tti + LTE_DL_RB_RING - 1) % 10240);
    memcpy(cell->da.rb_map, cell->da.rb_ring[tti % LTE_DL_RB_RING], sizeof(cell->da.rb_map));

    t->rnd_bit = (uint8_t)(rnd_next_u32(enb->rnd) & 1);
    memset(t->dci_counters, 0, sizeof(t->dci_counters));
    t->reserved_re = 0;

    // Periodic reference signals due in this subframe: the non-zero-power
    // CSI-RS resources, and the zero-power ones muting their REs.
    if (!desc->is_mbsfn) {
        const LteCellCsiConfig *csi = &cell->csi;
        for (int i = 0; i < csi->nzp_count && i < LTE_CSI_NZP_MAX; i++) {
            const LteCsiRsNzp *z = &csi->nzp[i];
            if (z->p.period <= 0 || tti % z->p.period != z->p.offset)
                continue;
            LteCsiRsEntry *e = lte_dl_sf_add_csi_rs(n);
            e->ports = (uint8_t)z->n_antenna;
            e->config = (uint8_t)z->resource_config;
            e->n_id_csi = (uint16_t)z->scrambling_id;
            e->gain = z->p_c_amp;
            t->reserved_re += z->n_port_even;
        }
        for (int i = 0; i < csi->zp_count && i < LTE_CSI_ZP_MAX; i++) {
            const LteCsiRsZp *z = &csi->zp[i];
            if (z->p.period <= 0 || tti % z->p.period != z->p.offset)
                continue;
            n->extra_rs |= z->resource_config_list;
            desc->zp_csi_rs |= z->resource_config_list;
            t->reserved_re += z->n_re_per_rb;
        }
    }

    // Common channels.
    t->dl_capable = (uint8_t)lte_cell_sf_dl_capable(cell, sf);
    enb_br_common_channels(cell);
    if (desc->prs) {
        const int n_rb = cell->dl_mod_cfg.n_rb_dl, n_prs = cell->prs_bandwidth;
        const int first = (n_rb - n_prs) / 2;
        const int len = n_prs + (((n_rb ^ n_prs) & 1) ? 1 : 0);
        LogCtx *log = cm->log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            lte_cell_log(cell, -1, tti, 0, -1, kLogChanPrs, "prb=%d:%d", first, len);
            lte_log_stop(log);
        }
    } else if (t->dl_capable && !desc->is_mbsfn) {
        if (cell->sib_enable)
            enb_add_sibs(cell);
        enb_paging(cell);
    }

    // Uplink reserved RBs.
    if (!clk->ul_ring_ready) {
        for (int k = 4; k <= 34; k++)
            ul_sf_rb_mask_build(cell, (tti + k) % 10240);
        clk->ul_ring_ready = 1;
    }
    ul_sf_rb_mask_build(cell, (tti + 35) % 10240);
    // Later repetitions of BR Msg3 grants take their PRBs in the new map.
    msg3_br_mark_ahead(cell);

    // Random-access responses.
    if (!desc->is_mbsfn && lte_cell_rar_subframe(cell, sf)) {
        send_rar(cell);
        if (cell->br.enabled)
            send_rar_br(cell);
    }
}

// The results of a work list: the measurements go to carrier sense or to
// the cell's accumulators, the SRS capture to the log; then every list is
// freed. PUSCH, PUCCH and SRS entries reach their result handlers once the
// uplink reception preparation puts UE entries into the lists.
void
ul_results_consume(LteCell *cell, LteUlSubframeData *sd, int ul_tti, int received)
{
    CellCommon *cm = &cell->cell_common;
    // PUSCH results first: each entry to ue_handle_pusch().
    if (sd->n_pusch > 0)
        cell_pusch_results(cell, sd);
    if (cell->csc.enabled) {
        if (received)
            carrier_sense_update_measure(cell, ul_tti % 10,
                                         sd->n_rb_meas > 0 ? sd->rb_meas[0].result : NAN);
    } else if (cell->rb_power_acc) {
        for (int i = 0; i < sd->n_rb_meas && i < cell->rb_power_meas_count; i++) {
            const float v = sd->rb_meas[i].result;
            if (isnan(v))
                continue;
            cell->rb_power_acc[i].count++;
            cell->rb_power_acc[i].sum += v;
        }
    }
    if (sd->n_srs_capture > 0 && sd->srs_capture) {
        LogCtx *log = cm->log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
            lte_log_set_ids(log, -1, 1, cm->cell_id);
            lte_log_printf(log, "SRS resource elements\n");
            // The log takes the buffer over: complex float pairs.
            lte_log_add_bin_data(log, "re", LOG_BIN_KIND_4, sd->srs_capture,
                                 sd->n_srs_capture * 12 * cell->ul_demod_cfg.n_rb_ul * 2);
            lte_log_stop(log);
            sd->srs_capture = nullptr;
        }
    }
    rx_pucch_results(cell, ul_tti, sd, received);
    lte_ul_work_list_reset(sd);
}

// Logs, at most once a second, the uplink TTIs that went without a list.
static void
ul_busy_log(LteCell *cell, LteUlRing *r, int ul_tti)
{
    if (r->busy_logged != 0 && (ul_tti - r->busy_log_tti + 10240) % 10240 < 1000)
        return;
    r->busy_log_tti = ul_tti;
    LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_WARN) {
        lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_WARN);
        lte_log_set_ids(log, -1, LOG_DIR_NONE, cell->cell_common.cell_id);
        lte_log_set_phy_ids(log, cell->cell_common.cell_id, -1, -1, kLogChanSlot);
        lte_log_printf(log,
                       "uplink TTIs without a work list: %ld (theirs still with the demodulator)\n",
                       (long)(r->busy - r->busy_logged));
        lte_log_stop(log);
    }
    r->busy_logged = r->busy;
}

// Step C: the work list of uplink TTI R + 1 to the demodulator.
void
cell_ul_prepare(LteCell *cell)
{
    LteUlRing *r = cell->cell_common.ul_ring;
    if (!r)
        return;
    LteCellClock *clk = &cell->clk;
    const int ul_tti = (10 * clk->rx_sfn + clk->rx_sf + 1) % 10240;
    // A phase completed without a new event of this cell: its list is
    // already with the demodulator and must stay untouched.
    if (clk->ul_prep_valid && clk->ul_prep_tti == ul_tti)
        return;
    // A subframe lost under load (a completion dropped, an uplink TTI never
    // prepared) can leave UL HARQ processes waiting for a PUSCH that no
    // result will name, and DL processes waiting for a HARQ-ACK that no
    // PUCCH or PUSCH will carry: for a while afterwards, overdue ones end as
    // lost.
    const int64_t dropped = __atomic_load_n(&r->dropped, __ATOMIC_RELAXED);
    if (dropped != clk->ul_dropped_seen ||
        (clk->ul_prep_valid && ul_tti != (clk->ul_prep_tti + 1) % 10240)) {
        clk->ul_dropped_seen = dropped;
        clk->ul_lost_sweep = 64;
    }
    if (clk->ul_lost_sweep > 0) {
        clk->ul_lost_sweep--;
        UECommon *c;
        list_for_each_entry(c, &cell->cell_common.ue_list, link)
        {
            if (c->type != UE_TYPE_LTE)
                continue;
            for (int i = 0; i < c->serv_cell_count; i++) {
                UeServCell *sc = c->serv_cells[i];
                if (!sc || sc->cell != cell)
                    continue;
                ul_harq_expire_lost_all(cell, sc);
                dl_harq_expire_lost(cell, sc);
            }
        }
    }
    clk->ul_prep_valid = 1;
    clk->ul_prep_tti = ul_tti;
    const int w = ul_tti % LTE_UL_WORK_LISTS;
    LteUlSubframeData *sd = &r->work[w];
    // After lost subframes the TTIs jump, and the list of five TTIs ago may
    // still be with the demodulator (in the ring or being filled): touching
    // it would pull its PUSCH buffers and HARQ references from under the
    // decoder. This TTI then goes without a list of its own: the
    // demodulator gets the empty spare (it must find one in the ring, or no
    // completion would reach the engine again), which names no UE and is
    // never read back. The UEs' overdue processes are swept as after any
    // lost subframe.
    if (__atomic_load_n(&r->in_flight[w], __ATOMIC_ACQUIRE)) {
        r->busy++;
        clk->ul_lost_sweep = 64;
        ul_busy_log(cell, r, ul_tti);
        lte_ul_ring_put(r, &r->spare);
        return;
    }
    // A list whose results never came back still names its UEs' PUSCH
    // processes: they count as not received before the list is reused.
    if (sd->n_pusch > 0) {
        lte_ul_subframe_mark_not_received(sd);
        cell_pusch_results(cell, sd);
    }
    lte_ul_work_list_reset(sd);
    // Measurements: carrier sense asks for the level of the whole band (the
    // one entry -1) in the frames of its measurement window only; other
    // cells for the power of each measured RB.
    const LteCarrierSense *csc = &cell->csc;
    int n_meas = cell->rb_power_meas_count;
    if (csc->enabled)
        n_meas = ul_tti % (10 << csc->period_log2) < 10 ? 1 : 0;
    if (n_meas > 0) {
        if (sd->rb_meas_cap < n_meas) {
            tvk_free(sd->rb_meas);
            sd->rb_meas = static_cast<LteUlRbMeas *>(tvk_malloc(sizeof(LteUlRbMeas) * (size_t)n_meas));
            TVK_ASSERT(sd->rb_meas != NULL);
            sd->rb_meas_cap = n_meas;
        }
        for (int i = 0; i < n_meas; i++) {
            sd->rb_meas[i].rb = csc->enabled ? -1 : cell->rb_power_meas[i];
            sd->rb_meas[i].result = NAN;
        }
        sd->n_rb_meas = n_meas;
    }
    rx_pucch_pusch_prepare(cell, ul_tti, sd);
    if (lte_ul_ring_put(r, sd) < 0) {
        // The demodulator never sees this list: its entries count as not
        // received, and it is not read back later.
        lte_ul_subframe_mark_not_received(sd);
        ul_results_consume(cell, sd, ul_tti, 0);
    }
}

// Step D: the results of uplink TTI R - 1, handed back by the demodulator.
void
cell_ul_results(LteCell *cell)
{
    LteUlRing *r = cell->cell_common.ul_ring;
    if (!r)
        return;
    const int ul_tti = tti_prev(cell->clk.rx_sfn, cell->clk.rx_sf);
    LteUlSubframeData *sd = static_cast<LteUlSubframeData *>(cell->clk.rx_work);
    cell->clk.rx_work = nullptr;
    if (sd != &r->work[ul_tti % LTE_UL_WORK_LISTS]) {
        // No list came back for this subframe: carrier sense still counts it.
        if (cell->csc.enabled)
            carrier_sense_update_measure(cell, ul_tti % 10, NAN);
        return;
    }
    ul_results_consume(cell, sd, ul_tti, 1);
}

// Step K: control encoding, then the clock.
void
cell_subframe_end(LteCell *cell)
{
    LteCellClock *clk = &cell->clk;
    LteCellTti *t = &cell->tti;
    if (t->node) {
        lte_cell_dl_encode(cell, t->node);
        // A cell without an RF port list has nobody to send its subframe.
        if (list_empty(&t->node->link))
            lte_dl_sf_node_free(t->node);
    }
    clock_next(clk);
    // The TTI's DCI list (its storage kept for the next TTI) and CCE map
    // are done with.
    t->dci_count = 0;
    cell->da.used_cce = 0;
    memset(cell->da.cce_map, 0, sizeof(cell->da.cce_map));
    t->node = nullptr;
}

} // namespace

void
cell_dl_skip_log_rest(LteCell *cell)
{
    dl_skip_log(cell, true);
}

int
enb_dl_skip_of_rx(EnbCtx *enb, int rx, uint8_t *valid, int32_t *last)
{
    const int jump = *valid ? (rx - *last + 10240) % 10240 : 1;
    *valid = 1;
    *last = rx;
    if (jump < 2 || jump > ENB_DL_MAX_SKIP)
        return 0;
    // The base station's TTI count follows the radio.
    if (enb && jump - 1 > enb->tti_skipped)
        enb->tti_skipped = jump - 1;
    return jump - 1;
}

/* ---- Scheduler pass ---- */

namespace {

// RBs of the band that a mask (1 = not usable) leaves usable.
int
mask_usable_rbs(const uint64_t m[2], int n_rb)
{
    uint64_t band[2] = {0, 0};
    for (int w = 0; w < 2; w++) {
        const int bits = n_rb - 64 * w;
        if (bits >= 64)
            band[w] = ~0ull;
        else if (bits > 0)
            band[w] = (1ull << bits) - 1;
    }
    return __builtin_popcountll(~m[0] & band[0]) + __builtin_popcountll(~m[1] & band[1]);
}

void
cell_sched_prepare(LteCell *cell, SchedTtiRecord *rec)
{
    memset(rec, 0, sizeof(*rec));
    if (enb_sched_prepare_fn)
        enb_sched_prepare_fn(cell, rec);
}

void
cell_sched_run(LteCell *cell, SchedTtiRecord *rec)
{
    if (enb_sched_schedule_fn)
        enb_sched_schedule_fn(cell, rec);
}

// The LTE cells (when @p lte) and the NR cells of @p phase in one shuffled
// order: an entry below the LTE count is an LTE cell, the others the NR
// cells of the phase, scheduled by nr_mac_scheduler().
void
sched_pass_plain(EnbCtx *enb, int phase, bool lte)
{
    const int n_lte = lte ? enb->lte_cell_count : 0;
    const int n = n_lte + enb->phase_nr_count[phase];
    if (n <= 0)
        return;
    int *order = static_cast<int *>(dsu_stack_malloc(sizeof(int) * (size_t)n));
    SchedTtiRecord *rec = static_cast<SchedTtiRecord *>(dsu_stack_malloc(sizeof(SchedTtiRecord)));
    for (int i = 0; i < n; i++)
        order[i] = i;
    shuffle_ints(order, n, enb->rnd);
    for (int i = 0; i < n; i++) {
        if (order[i] >= n_lte) {
            nr_mac_scheduler(enb->phase_nr_cells[phase][order[i] - n_lte]);
            continue;
        }
        LteCell *cell = enb->lte_cells[order[i]];
        cell_sched_prepare(cell, rec);
        cell_sched_run(cell, rec);
    }
    dsu_stack_free(rec);
    dsu_stack_free(order);
}

void
sched_pass_icic(EnbCtx *enb)
{
    const int ng = enb->freq_group_count;
    int total = 0;
    for (int g = 0; g < ng; g++)
        total += enb->freq_groups[g].count;
    int *gorder = static_cast<int *>(dsu_stack_malloc(sizeof(int) * (size_t)(ng + total)));
    int *corder = gorder + ng; // the cells of group g from corder + first[g]
    SchedTtiRecord *rec =
            static_cast<SchedTtiRecord *>(dsu_stack_mallocz(sizeof(SchedTtiRecord) * (size_t)total));
    int *first = static_cast<int *>(dsu_stack_malloc(sizeof(int) * (size_t)(ng + 1)));
    first[0] = 0;
    for (int g = 0; g < ng; g++)
        first[g + 1] = first[g] + enb->freq_groups[g].count;
    for (int g = 0; g < ng; g++)
        gorder[g] = g;
    shuffle_ints(gorder, ng, enb->rnd);
    for (int g = 0; g < ng; g++) {
        int *c = corder + first[g];
        for (int k = 0; k < enb->freq_groups[g].count; k++)
            c[k] = k;
        shuffle_ints(c, enb->freq_groups[g].count, enb->rnd);
    }
    // 1. Preparation; the masks of the TTI start from the configured ones.
    for (int i = 0; i < ng; i++) {
        const int g = gorder[i];
        const EnbFreqGroup *grp = &enb->freq_groups[g];
        for (int k = 0; k < grp->count; k++) {
            LteCell *cell = grp->cells[corder[first[g] + k]];
            cell_sched_prepare(cell, &rec[first[g] + corder[first[g] + k]]);
            memcpy(cell->dl_icic_mask_copy, cell->dl_icic_mask, sizeof(cell->dl_icic_mask));
            memcpy(cell->dl_icic_cc_mask_copy, cell->dl_icic_cc_mask,
                   sizeof(cell->dl_icic_cc_mask));
            memcpy(cell->ul_icic_mask_copy, cell->ul_icic_mask, sizeof(cell->ul_icic_mask));
            memcpy(cell->ul_icic_cc_mask_copy, cell->ul_icic_cc_mask,
                   sizeof(cell->ul_icic_cc_mask));
            const int n_dl = cell->dl_mod_cfg.n_rb_dl, n_ul = cell->ul_demod_cfg.n_rb_ul;
            cell->dl_icic_rbs[0] = mask_usable_rbs(cell->dl_icic_mask_copy, n_dl);
            cell->dl_icic_rbs[1] = mask_usable_rbs(cell->dl_icic_cc_mask_copy, n_dl);
            cell->ul_icic_rbs[0] = mask_usable_rbs(cell->ul_icic_mask_copy, n_ul);
            cell->ul_icic_rbs[1] = mask_usable_rbs(cell->ul_icic_cc_mask_copy, n_ul);
        }
    }
    // 2. The masks of the cells with demand.
    for (int i = 0; i < ng; i++) {
        const int g = gorder[i];
        const EnbFreqGroup *grp = &enb->freq_groups[g];
        for (int k = 0; k < grp->count; k++) {
            const int ci = corder[first[g] + k];
            const SchedTtiRecord *r = &rec[first[g] + ci];
            if (r->dl_count > 0)
                icic_cell_tti_masks(enb, grp, grp->cells[ci], 0);
            if (r->ul_count > 0)
                icic_cell_tti_masks(enb, grp, grp->cells[ci], 1);
        }
    }
    // 3. Scheduling.
    for (int i = 0; i < ng; i++) {
        const int g = gorder[i];
        const EnbFreqGroup *grp = &enb->freq_groups[g];
        for (int k = 0; k < grp->count; k++) {
            const int ci = corder[first[g] + k];
            cell_sched_run(grp->cells[ci], &rec[first[g] + ci]);
        }
    }
    dsu_stack_free(first);
    dsu_stack_free(rec);
    dsu_stack_free(gorder);
}

} // namespace

void
icic_cell_tti_masks(EnbCtx *enb, const EnbFreqGroup *g, LteCell *cell, int dir)
{
    const int mode = dir == 0 ? enb->icic_dl_mode : enb->icic_ul_mode;
    uint64_t m[2] = {~0ull, ~0ull};
    for (int k = 0; k < g->count; k++) {
        const LteCell *p = g->cells[k];
        if (p == cell)
            continue;
        const uint64_t *cur = dir == 0 ? p->dl_icic_mask_copy : p->ul_icic_mask_copy;
        const uint64_t *second = dir == 0 ? p->dl_icic_cc_mask : p->ul_icic_cc_mask;
        for (int w = 0; w < 2; w++) {
            m[w] &= cur[w];
            if (mode == 2)
                m[w] &= second[w];
        }
    }
    // The neighbours of other base stations, from their Load Information.
    x2_icic_apply_ncell_masks(cell, dir, mode == 2, enb->tti, m);
    const int n_rb = dir == 0 ? cell->dl_mod_cfg.n_rb_dl : cell->ul_demod_cfg.n_rb_ul;
    uint64_t *cur = dir == 0 ? cell->dl_icic_mask_copy : cell->ul_icic_mask_copy;
    uint64_t *second = dir == 0 ? cell->dl_icic_cc_mask_copy : cell->ul_icic_cc_mask_copy;
    const uint64_t *second_cfg = dir == 0 ? cell->dl_icic_cc_mask : cell->ul_icic_cc_mask;
    int32_t *rbs = dir == 0 ? cell->dl_icic_rbs : cell->ul_icic_rbs;
    for (int w = 0; w < 2; w++)
        cur[w] = ~m[w];
    rbs[0] = mask_usable_rbs(cur, n_rb);
    if (enb->schedule_cc_on_ce_band[dir]) {
        for (int w = 0; w < 2; w++)
            second[w] = second_cfg[w] & cur[w];
        rbs[1] = mask_usable_rbs(second, n_rb);
    }
}

void
enb_sched_pass(EnbCtx *enb, int phase)
{
    // LTE cells run in phase 0, NR cells in the phases of their numerology.
    const bool lte = phase == 0 && enb->lte_cell_count > 0;
    if (lte && enb->icic_bitmap_dynamic_update && enb->freq_group_count > 0) {
        // The ICIC pass orders the LTE cells by carrier group; the NR cells
        // follow in their own order.
        sched_pass_icic(enb);
        sched_pass_plain(enb, phase, false);
    } else {
        sched_pass_plain(enb, phase, lte);
    }
}

/* ---- NB-IoT steps (carriers in the order of the NB-IoT list) ---- */

#define FOR_NB_CARRIERS(c, enb)                                                                   \
    for (ListHead *p_ = (enb)->nb_cell_list.next; p_ && p_ != &(enb)->nb_cell_list; p_ = p_->next) \
        if (NbCell *c = list_entry(p_, NbCell, cell_common.kind_link))

static void
nb_step_subframes(EnbCtx *enb)
{
    FOR_NB_CARRIERS(c, enb)
    nb_cell_subframe_process(c);
}

static void
nb_step_ul_results(EnbCtx *enb)
{
    FOR_NB_CARRIERS(c, enb)
    nb_cell_process_ul_results(c);
}

static void
nb_step_ue_sched(EnbCtx *enb)
{
    FOR_NB_CARRIERS(c, enb)
    nb_build_ue_sched_list(c);
}

static void
nb_step_time_advance(EnbCtx *enb)
{
    FOR_NB_CARRIERS(c, enb)
    nb_cell_time_advance(c);
}

void
enb_subframe_process(EnbCtx *enb, int phase)
{
    if (phase == 0) {
        for (int i = 0; i < enb->lte_cell_count; i++)
            cell_subframe_begin(enb, enb->lte_cells[i]);
        nb_step_subframes(enb); // B
        for (int i = 0; i < enb->lte_cell_count; i++)
            cell_ul_prepare(enb->lte_cells[i]);
        nb_ul_subframe_prepare(enb); // D, NB-IoT part
        for (int i = 0; i < enb->lte_cell_count; i++)
            cell_ul_results(enb->lte_cells[i]);
        // Step E: the PHICH lists of the TTI.
        for (int i = 0; i < enb->lte_cell_count; i++)
            if (!enb->lte_cells[i]->br_only)
                cell_tx_phich(enb->lte_cells[i]);
        // Step F: the bandwidth-reduced bookkeeping of the TTI.
        for (int i = 0; i < enb->lte_cell_count; i++)
            cell_br_bookkeeping(enb->lte_cells[i]);
        // UEs released by a result of the walks above are freed only now.
        enb_ue_free_deferred_run(enb);
        nb_step_ul_results(enb); // G
    }
    // Step H: the slot start of the NR cells of this phase.
    for (int i = 0; i < enb->phase_nr_count[phase]; i++)
        nr_cell_slot_start(enb->phase_nr_cells[phase][i]);
    enb_sched_pass(enb, phase);
    // Step M: the NR cells' DL slots are complete.
    for (int i = 0; i < enb->phase_nr_count[phase]; i++)
        nr_prepare_dl_tx(enb->phase_nr_cells[phase][i]);
    if (phase == 0) {
        for (int i = 0; i < enb->lte_cell_count; i++)
            cell_subframe_end(enb->lte_cells[i]);
        nb_step_ue_sched(enb);     // NB-IoT UE scheduler
        nb_step_time_advance(enb); // L
    }
    enb->step_count++;
    for (int i = 0; i < enb->rf_port_count; i++)
        enb_rf_port_tti_end(enb, &enb->rf_ports[i]);
}
