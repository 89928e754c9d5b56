// Decoded PUSCHs of an NR cell (see the header): the checks of the record
// against its UL HARQ process, the PHY log lines, the error simulation, the
// timing advance, the fate of the transport block and the random-access
// cases of msg3.
#include "enb/nr_mac/nr_pusch_rx.h"

#include "common/hook/hook_host.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_csi_rx.h"
#include "enb/nr_mac/nr_dl_harq_ack.h"
#include "enb/nr_mac/nr_srs_rx.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_rrc_ccch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/list.h"
#include "libltephy/harq_result.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_ul_rx.h"

#include <stdio.h>
#include <string.h>

namespace
{

constexpr int kLogDirUl = 1;
constexpr int kMcsTableLowSe = 2; // the MCS table "qam64LowSE" of a UL BWP

// Modulation order of a modulation index (pi/2-BPSK, QPSK .. 256QAM).
constexpr int kQm[5] = {1, 2, 4, 6, 8};

bool
is_test_ue(const NrCell *cell, const NrUeCtx *ue)
{
    return cell->test_mode.type == NR_TEST_MODE_PUSCH && cell->test_mode.rnti == ue->c.rnti;
}

float
clampf(float v, float lo, float hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* ---- Log lines ---- */

// The PRB ranges of @p d as the log shows them ("start:count", or "start"
// for one PRB, comma separated), each shifted by @p shift (second hop).
void
prb_str(char *buf, size_t size, const NrPuschDesc *d, int shift)
{
    size_t pos = 0;
    buf[0] = '\0';
    for (int i = 0; i < d->n_ranges && d->rb_alloc && pos + 1 < size; i++) {
        const NrRbRange *r = &d->rb_alloc[i];
        int n = snprintf(buf + pos, size - pos, i ? ",%d" : "%d", r->start + shift);
        if (n > 0)
            pos += (size_t)n;
        if (r->count > 1 && pos + 1 < size) {
            n = snprintf(buf + pos, size - pos, ":%d", r->count);
            if (n > 0)
                pos += (size_t)n;
        }
    }
    if (pos >= size)
        buf[size - 1] = '\0';
}

// UCI bits as text: '0', '1', 'x' for a bit not decoded.
void
uci_str(char *buf, size_t size, const uint8_t *bits, int n)
{
    size_t k = 0;
    for (int i = 0; i < n && k + 1 < size; i++)
        buf[k++] = bits[i] > 1 ? 'x' : (char)('0' + bits[i]);
    buf[k] = '\0';
}

// Opens a PUSCH line of the cell's PHY log at debug level for UL slot
// @p slot. @return false when the level is off
bool
log_open(NrCell *cell, const NrUeCtx *ue, int rnti, int64_t slot)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return false;
    const int spf = 10 << cell->ul_mu;
    const int cell_id = cell->cell_common.cell_id;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, ue->c.enb_ue_id, kLogDirUl, cell_id);
    lte_log_set_phy_ids_nr(log, cell_id, rnti, (int)((slot / spf) % 1024), (int)(slot % spf),
                           NR_PUSCH_LOG_CHANNEL);
    return true;
}

// "harq=%d prb=%s" with the second hop and the symbols.
void
log_alloc(LogCtx *log, const NrPuschDesc *d, int harq_id)
{
    char prb[128];
    prb_str(prb, sizeof(prb), d, 0);
    lte_log_printf(log, "harq=%d prb=%s", harq_id, prb);
    if (d->freq_hop_offset) {
        prb_str(prb, sizeof(prb), d, d->freq_hop_offset);
        lte_log_printf(log, " prb2=%s", prb);
    }
    lte_log_printf(log, " symb=%d:%d", d->start_symb, d->n_symb);
}

// The measurement fields every PUSCH line ends with.
void
log_common(LogCtx *log, const NrCell *cell, const NrPuschDesc *d, bool sul)
{
    char bits[256];
    if (d->evm_enable)
        lte_log_printf(log, " mer=%0.1f", d->evm_db);
    // The cell keeps no NTN frequency tracking of the PUSCHs yet: no
    // " freq_shift".
    lte_log_printf(log, " snr=%0.1f epre=%0.1f", d->snr_db,
                   d->signal_db + cell->cell_common.rx_epre_offset);
    if (d->ta_valid)
        lte_log_printf(log, " ta=%0.1f", d->ta);
    if (d->n_ack_bits > 0 && d->ack_bits) {
        uci_str(bits, sizeof(bits), d->ack_bits, d->n_ack_bits);
        lte_log_printf(log, " ack=%s", bits);
        if (d->uci_count_errors)
            lte_log_printf(log, " ack_ber=%d/%d", d->ack_bit_errors, d->ack_coded_bits);
    }
    if (d->n_csi_part1_bits > 0 && d->csi_part1_bits) {
        uci_str(bits, sizeof(bits), d->csi_part1_bits, d->n_csi_part1_bits);
        lte_log_printf(log, " csi=%s", bits);
        if (d->uci_count_errors)
            lte_log_printf(log, " csi_ber=%d/%d", d->csi1_bit_errors, d->csi1_coded_bits);
    }
    if (d->n_csi_part2_bits > 0 && d->csi_part2_bits) {
        uci_str(bits, sizeof(bits), d->csi_part2_bits, d->n_csi_part2_bits);
        lte_log_printf(log, " csi2=%s", bits);
        if (d->uci_count_errors)
            lte_log_printf(log, " csi2_ber=%d/%d", d->csi2_bit_errors, d->csi2_coded_bits);
    }
    if (sul)
        lte_log_printf(log, " sul=1");
    // The demodulator fills no received-RE log yet: no RE dump fields.
}

// One repetition of a repeated PUSCH (the current UL slot).
void
log_repetition(NrCell *cell, const NrUeCtx *ue, int rnti, const NrPuschDesc *d, int harq_id,
               int rep, bool sul)
{
    if (!log_open(cell, ue, rnti, cell->ul_cur_slot))
        return;
    LogCtx *log = cell->cell_common.log;
    log_alloc(log, d, harq_id);
    log_common(log, cell, d, sul);
    lte_log_printf(log, " rep=%d", rep - 1);
    if (d->skip_decode)
        lte_log_printf(log, " skipped");
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

// The decoded transmission, dated by the grant's (first) UL slot; @p crc as
// the demodulator gave it.
void
log_decoded(NrCell *cell, const NrUeCtx *ue, int rnti, const NrPuschDesc *d,
            const NrUlDataTransfer *dt, int harq_id, bool sul)
{
    if (!log_open(cell, ue, rnti, dt->rx_slot))
        return;
    LogCtx *log = cell->cell_common.log;
    log_alloc(log, d, harq_id);
    if (d->n_layer > 1)
        lte_log_printf(log, " nl=%d", d->n_layer);
    if (d->ptrs_present) {
        lte_log_printf(log, " ptrs=%d ptrs_l=%d", d->ptrs_present, d->ptrs_time_density);
        if (d->transform_precoding)
            lte_log_printf(log, " ptrs_ng=%d ptrs_ns=%d", d->ptrs_n_groups, d->ptrs_n_samp);
        else
            lte_log_printf(log, " ptrs_k=%d", d->ptrs_freq_density);
    }
    if (d->transform_precoding)
        lte_log_printf(log, " tp=%d", d->transform_precoding);
    const int n_cw = d->n_codeword == 2 ? 2 : 1;
    for (int c = 0; c < n_cw; c++) {
        const NrPuschCw *cw = &d->cw[c];
        const bool ok = cw->dec_status == 1 || cw->tb_len == 0;
        lte_log_printf(log, " CW%d: tb_len=%d mod=%d rv_idx=%d cr=%0.2f retx=%d crc=%s", c,
                       cw->tb_len, cw->mod < 5 ? kQm[cw->mod] : 0, cw->rv_idx,
                       dt->code_rate / 2048.0, dt->n_tx - 1, ok ? "OK" : "FAIL");
        if (cw->dec_status == 2) {
            lte_log_printf(log, " dup=1");
        } else if (cw->dec_status == 1) {
            if (cw->data && cw->tb_len > 0)
                lte_log_add_hexdump(log, cw->data, cw->tb_len);
            if (cw->dec_coded_bits > 0)
                lte_log_printf(log, " ber=%d/%d", cw->dec_bit_errors, cw->dec_coded_bits);
        }
    }
    log_common(log, cell, d, sul);
    if (dt->n_rep > 1)
        lte_log_printf(log, " n_rep=%d", dt->n_rep);
    if (d->skip_decode)
        lte_log_printf(log, " skipped");
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

/* ---- UL HARQ process and link adaptation ---- */

// A process done with: free for a new grant.
void
harq_free(NrUlDataTransfer *dt)
{
    dt->state = UL_DT_NONE;
    dt->low_snr = 0;
    tvk_free(dt->rb_alloc.ranges);
    dt->rb_alloc.ranges = nullptr;
    dt->rb_alloc.n_ranges = 0;
    dt->rb_alloc.n_prb = 0;
}

// The process goes unless it runs in HARQ mode B (its receptions continue).
void
harq_free_unless_mode_b(NrUlDataTransfer *dt)
{
    if (dt->state != UL_DT_HARQ_MODE_B)
        harq_free(dt);
}

// Outer loop: the SNR offset of the UL BWP state moves by @p step dB,
// within +-ul_snr_adapt_amp.
void
outer_loop(const NrCell *cell, NrUeUlBwp *u, float step)
{
    const float amp = cell->pusch.snr_adapt_amp;
    u->snr_adapt = clampf(u->snr_adapt + step, -amp, amp);
}

// The step up of a first transmission decoded: the low-SE table has its
// own (much smaller) block error target. Grants of the access (msg3) use
// the common tables.
float
step_up(const NrCell *cell, const NrUlDataTransfer *dt)
{
    const NrUlBwp *b = dt->serv_ul->ul_bwp;
    const int table = dt->tf_precoding ? b->mcs_table_tp : b->mcs_table;
    return !dt->msg3 && table == kMcsTableLowSe ? cell->pusch.snr_adapt_step_lowse
                                                : cell->pusch.snr_adapt_step;
}

// The uplink SNR update of PUSCH @p d on the UL carrier of @p u: its
// filters, UL efficiency and the SUL/NUL choice.
void
ul_update_snr(const NrCell *cell, NrUeUlBwp *u, const NrPuschDesc *d)
{
    if (u && u->carrier)
        nr_ul_update_snr(cell->pusch.snr_conv_speed, u->carrier, d->n_prb,
                         cell->cell_common.rx_epre_offset, d->snr_db, d->signal_db);
}

// The UL BWP state the primary cell of @p ue transmits its PUSCHs on.
NrUeUlBwp *
primary_ul_bwp(NrUeCtx *ue)
{
    NrUeServCell *pc = ue->serv_cells[0];
    if (!pc)
        return nullptr;
    NrUeUlCarrier *car = pc->pusch_ul ? pc->pusch_ul : &pc->ul;
    return car->cur_ul_bwp;
}

// Every UL HARQ process of @p ue back to UL_DT_NONE: the receptions still
// pending lose their process, the UL schedule entries go.
void
ul_harq_reset(NrUeCtx *ue)
{
    for (int i = 0; i < ue->n_serv_cells; i++) {
        NrUeServCell *sc = ue->serv_cells[i];
        while (sc->ul_harq_refs.next && !list_empty(&sc->ul_harq_refs)) {
            NrUlHarqRef *r = list_first_entry(&sc->ul_harq_refs, NrUlHarqRef, link);
            list_del_init(&r->link);
            r->dt = nullptr;
        }
        for (int k = 0; k < sc->n_ul_harq_process; k++)
            harq_free(&sc->ul_harq[k]);
        nr_ue_free_ul_carrier_sched(&sc->ul);
        nr_ue_free_ul_carrier_sched(&sc->sul);
        ue->n_ul_active = (int16_t)(ue->n_ul_active - sc->n_ul_active);
        sc->n_ul_active = 0;
    }
}

const NrUeDlBwp *
find_dl_bwp(const NrUeServCell *sc, int bwp_id)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        if (sc->dl_bwps[i].dl_bwp && sc->dl_bwps[i].dl_bwp->bwp_id == bwp_id)
            return &sc->dl_bwps[i];
    return nullptr;
}

NrUeUlBwp *
find_ul_bwp(NrUeUlCarrier *car, int bwp_id)
{
    for (int i = 0; i < car->ul_bwp_count; i++)
        if (car->ul_bwps[i].ul_bwp && car->ul_bwps[i].ul_bwp->bwp_id == bwp_id)
            return &car->ul_bwps[i];
    return nullptr;
}

// A UE of RedCap type @p redcap may not use a BWP reserved for the other
// kind of UE (DL and UL BWPs share their access values).
static_assert((int)NR_BWP_ACCESS_NORMAL == (int)NR_UL_BWP_ACCESS_NORMAL &&
                      (int)NR_BWP_ACCESS_REDCAP == (int)NR_UL_BWP_ACCESS_REDCAP,
              "BWP access values");
bool
bwp_mismatch(int redcap, int access)
{
    return redcap ? access == NR_UL_BWP_ACCESS_NORMAL : access == NR_UL_BWP_ACCESS_REDCAP;
}

/* ---- msg3 ---- */

enum Msg3Outcome {
    MSG3_GO_ON,   // a CCCH msg3: the common path hands the PDU over
    MSG3_DONE,    // handled; the UE is still there
    MSG3_UE_GONE, // handled; the UE was freed
};

// msg3 that carries a C-RNTI MAC CE: the known UE of @p crnti takes the
// access over (contention resolution on its C-RNTI), the temporary UE of
// the access goes in every case.
void
msg3_crnti(NrCell *cell, NrUeCtx *ue, NrUeServCell *sc, NrUlDataTransfer *dt, int crnti,
           const uint8_t *data, int len, int n_prb, const NrPuschDesc *d)
{
    CellCommon *cm = &cell->cell_common;
    NrUeOpts *o = &cell->ue_opts;
    if (o->mac_crnti_ce_ignore_count > 0) {
        o->mac_crnti_ce_ignore_count--;
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, cm,
                   "mac_crnti=0x%04x: ignored due to mac_crnti_ce_ignore_count parameter\n", crnti);
        nr_ue_free(ue);
        return;
    }
    UECommon *c = cell_find_ue_by_rnti(cm, crnti);
    if (!c || c->type != UE_TYPE_NR ||
        (c->state != UE_STATE_CONNECTED && c->state != UE_STATE_STOPPED)) {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, cm, "mac_crnti=0x%04x: UE not found\n", crnti);
        nr_ue_free(ue);
        return;
    }
    NrUeCtx *other = nr_ue(c);
    const NrUlBwp *ul_bwp = dt->serv_ul->ul_bwp;
    const NrDlBwp *dl_bwp = sc->cur_dl_bwp ? sc->cur_dl_bwp->dl_bwp : nullptr;
    if (bwp_mismatch(other->redcap_type, ul_bwp->access) ||
        (dl_bwp && bwp_mismatch(other->redcap_type, dl_bwp->access))) {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, cm,
                   "random access BWP mismatch between normal and RedCap\n");
        nr_ue_free(ue);
        return;
    }
    enb_set_ue_state(&other->c, UE_STATE_CONNECTED);
    other->ta_accum = ue->ta_accum;
    other->ra_ta = ue->ra_ta;
    ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, cm,
               "mac_crnti=0x%04x: resuming connection of ue_id=0x%04x\n", crnti,
               other->c.enb_ue_id);
    ul_harq_reset(other);
    // The access's BWPs become the active ones of the resumed UE's PCell
    // (DCI sizes follow them once the UE-specific DCIs are built).
    NrUeServCell *opc = other->serv_cells[0];
    if (opc) {
        const NrUeDlBwp *db = dl_bwp ? find_dl_bwp(opc, dl_bwp->bwp_id) : nullptr;
        if (db)
            opc->cur_dl_bwp = const_cast<NrUeDlBwp *>(db);
        NrUeUlCarrier *car = opc->pusch_ul ? opc->pusch_ul : &opc->ul;
        NrUeUlBwp *ub = find_ul_bwp(car, ul_bwp->bwp_id);
        if (ub)
            car->cur_ul_bwp = ub;
    }
    ul_update_snr(cell, primary_ul_bwp(other), d);
    if (opc)
        nr_ue_rx_ul_mac_pdu(other, opc, data, len, n_prb, 0);
    // Owed an UL grant on its C-RNTI: the contention resolution.
    if (other->ul_req_state < 1)
        other->ul_req_state = 1;
    nr_ue_update_sched_elems(other);
    // Two-step access for small data (its timing-advance command) is not
    // built yet.
    nr_ue_free(ue);
    nr_ue_random_access_done(other, cell, 1);
}

// CRC OK of the msg3 (or first uplink) of @p ue, in UE_STATE_RECV_MSG3.
Msg3Outcome
msg3_decoded(NrCell *cell, NrUeCtx *ue, NrUeServCell *sc, NrUlDataTransfer *dt, const uint8_t *data,
             int len, int n_prb, const NrPuschDesc *d)
{
    // First uplink after a contention-free access: the UE is known.
    if (ue->ra_cf_preamble) {
        ul_update_snr(cell, dt->serv_ul, d);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        nr_ra_preamble_free(ue, &dt->serv_ul->carrier->cell->prach.cf_table);
        nr_ue_rx_ul_mac_pdu(ue, sc, data, len, n_prb, 0);
        harq_free(dt);
        dt->retx_disabled = 1;
        nr_ue_random_access_done(ue, cell, 1);
        return MSG3_DONE;
    }
    // Random access for small data: the CCCH SDU first, the bytes behind it
    // for the UE that results.
    if (ue->ra_sdt) {
        rbs_log_mac_pdu(&ue->c.rbs, 0, data, len, 0);
        int size = 0;
        if (mac_check_msg3_ccch_nr(&ue->c.rbs, data, len, &size) == 1) {
            enb_recv_ccch_nr(ue, data + 1, size);
            // The resumed context of a resume request is not looked up yet:
            // the bytes go to this UE.
            if (len > 1 + size) {
                ul_update_snr(cell, primary_ul_bwp(ue), d);
                nr_ue_rx_ul_mac_pdu(ue, sc, data + 1 + size, len - 1 - size, n_prb, 0);
            }
            if (ue->c.state == UE_STATE_RECV_MSG3) {
                nr_ue_free(ue);
                return MSG3_UE_GONE;
            }
            harq_free(dt);
            dt->retx_disabled = 1;
            return MSG3_DONE;
        }
    }
    const int crnti = mac_find_crnti_nr(data, len);
    if (crnti >= 0) {
        msg3_crnti(cell, ue, sc, dt, crnti, data, len, n_prb, d);
        return MSG3_UE_GONE;
    }
    return MSG3_GO_ON;
}

// CRC failure of the msg3 of @p ue. @return true when the UE was freed
bool
msg3_failed(NrCell *cell, NrUeCtx *ue, NrUeServCell *sc, NrUlDataTransfer *dt)
{
    if (dt->n_tx == 1)
        outer_loop(cell, dt->serv_ul, -cell->pusch.snr_adapt_retx);
    if (dt->n_tx >= cell->mac.msg3_max_harq_tx) {
        sc->ul_given_up++;
        cell->pusch_given_up++;
        if (!ue->ra_cf_preamble) {
            nr_ue_free(ue);
            return true;
        }
        // A known UE (contention-free access) waits stopped for another
        // access; its random-access supervision is not built yet.
        enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
        nr_ra_preamble_free(ue, &dt->serv_ul->carrier->cell->prach.cf_table);
        harq_free(dt);
        return false;
    }
    // A failed msgA falls back to a random-access response once two-step
    // access is received; msg3 waits for its retransmission. The UE gives
    // the access up when its contention-resolution timer runs out without
    // an answer, so a context whose retransmission never comes is removed
    // after that time; a retransmission grant re-arms the guard.
    dt->state = UL_DT_WAIT_RETX;
    nr_msg3_retx_guard_arm(ue, dt);
    return false;
}

// CRC failure of a dynamic grant of a UE past its random access.
void
dynamic_grant_failed(NrCell *cell, NrUeCtx *ue, NrUeServCell *sc, NrUlDataTransfer *dt, float snr)
{
    NrUeUlBwp *u = dt->serv_ul;
    const float skip_thr = u->ul_bwp->dtx_snr_threshold;
    if (u->skip_ul_dynamic && dt->n_tx == 1 && snr < skip_thr) {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &cell->cell_common,
                   "Dynamic grant was skipped, do not request retransmission\n");
        harq_free_unless_mode_b(dt);
        if (ue->ul_req_state == 1) {
            ue->ul_req_state = 0;
            ue->ul_buffer_total = 0;
            nr_ue_update_sched_elems(ue);
        }
        return;
    }
    if (dt->n_tx == 1)
        outer_loop(cell, u, -cell->pusch.snr_adapt_retx);
    if (dt->retx_disabled) {
        harq_free_unless_mode_b(dt);
        return;
    }
    const bool ul_active = !sc->ul_off && dt->serv_ul->carrier->enabled;
    if (dt->n_tx >= cell->mac.ul_max_harq_tx || !ul_active) {
        sc->ul_given_up++;
        cell->pusch_given_up++;
        harq_free_unless_mode_b(dt);
        // Grants that answer a scheduling request are not given yet: no
        // false SR detection to stop.
        if (sc->serv_cell_index == 0) {
            ue->ul_consecutive_fail++;
            // The uplink failure handling that the limit
            // (ul_max_consecutive_retx) starts is not built yet.
        }
        return;
    }
    // The serving cell keeps no per-UE HARQ mode-B bitmap yet: a process
    // in HARQ mode B is left as it is, any other waits for its
    // retransmission.
    if (dt->state != UL_DT_HARQ_MODE_B) {
        dt->state = UL_DT_WAIT_RETX;
        dt->low_snr = snr < skip_thr;
    }
}

} // namespace

/* ---- msg3 removal guard ---- */

void
nr_msg3_retx_guard_arm(NrUeCtx *ue, const NrUlDataTransfer *dt)
{
    const NrPrachCfg &pr = dt->serv_ul->carrier->cell->prach;
    ue_schedule_free(&ue->c, pr.cr_timer > 0 ? pr.cr_timer : 64);
}

/* ---- MAC PDU to layer 2 ---- */

void
nr_ue_rx_ul_mac_pdu(NrUeCtx *ue, NrUeServCell *sc, const uint8_t *data, int len, int n_prb, int cg)
{
    NrCell *cell = sc->cell;
    CellCommon *cm = &cell->cell_common;
    TvkHookCtx *ctx = cm->enb ? cm->enb->data_hook : nullptr;
    if (ctx && ctx->observe) {
        TvkHookPoint pt;
        hook_point_init(&pt, TVK_HOOK_NR_MAC, const_cast<uint8_t *>(data), len, 0);
        // UE identifier (24 bits), UL slot in its frame, RNTI, UL frame,
        // cell identifier, PCI.
        const int spf = 10 << cell->ul_mu;
        const uint32_t id = (uint32_t)ue->c.enb_ue_id & 0xffffff;
        memcpy(&pt.info[0], &id, 3);
        pt.info[3] = (uint8_t)(cell->ul_cur_slot % spf);
        const uint16_t rnti = ue->c.rnti, frame = (uint16_t)((cell->ul_cur_slot / spf) % 1024),
                       cell_id = cm->cell_id, pci = cell->n_id_cell;
        memcpy(&pt.info[4], &rnti, 2);
        memcpy(&pt.info[6], &frame, 2);
        memcpy(&pt.info[8], &cell_id, 2);
        memcpy(&pt.info[10], &pci, 2);
        ctx->observe(ctx, &pt);
    }
    MacRxPdu rx;
    memset(&rx, 0, sizeof(rx));
    rx.data = data;
    rx.len = len;
    rx.log_cell = cm->cell_id;
    for (int32_t &b : rx.lcg_buffer_size)
        b = -1;
    mac_parse_pdu(&ue->c.rbs, &rx);
    // Its control elements: buffer status, power headroom, timing advance,
    // dated by the cell's slot count.
    nr_ue_handle_ul_mac_ces(ue, sc, &rx, cell->slot_events, n_prb, cg);
}

/* ---- Decoded PUSCH ---- */

void
nr_demod_handle_pusch_decoded(NrCell *cell, NrPuschDesc *d)
{
    NrPuschState *st = static_cast<NrPuschState *>(d->owner_ref);
    NrUlDataTransfer *dt = st ? st->uldt.dt : nullptr;
    if (!dt) {
        nr_pusch_rx_free(d);
        return;
    }
    // 1. Out of the serving cell's pending receptions.
    list_del_init(&st->uldt.link);
    st->uldt.dt = nullptr;
    NrUeUlBwp *u = dt->serv_ul;
    TVK_ASSERT(u && u->carrier && u->carrier->sc);
    NrUeUlCarrier *car = u->carrier;
    NrUeServCell *sc = car->sc;
    NrUeCtx *ue = sc->ue_state;
    const int harq_id = (int)(dt - sc->ul_harq);
    const bool sul = car == &sc->sul;
    const int rep = st->rep;
    // Configured grants are not given yet: every process is a dynamic
    // grant's.
    const bool cg = false;

    // 2. The process waits for this PUSCH; a repetition still in flight
    // when its stopped UE gave the process up is dropped.
    const int state = ue->c.state;
    if ((state == UE_STATE_STOPPED || state == UE_STATE_DISCONNECTED) &&
        dt->state == UL_DT_WAIT_RETX) {
        TVK_ASSERT(dt->n_rep > 1 && dt->cur_rep == dt->n_rep_for_decode && rep < dt->cur_rep);
        nr_pusch_rx_free(d);
        return;
    }
    TVK_ASSERT(dt->state == UL_DT_WAIT_RX || dt->state == UL_DT_HARQ_MODE_B);
    // The record is linked to its process, which waits for nothing else; a
    // result that reaches the main thread after its slot (a loaded engine,
    // a slot returned unreceived, the drain at cell end) is still its own.

    // 3. RNTI of the lines.
    int rnti = ue->c.rnti;
    if (state == UE_STATE_RECV_MSG3 && ue->two_steps_rach_state == NR_TWO_STEPS_RACH_MSGA)
        rnti = 2 * ue->ra_rnti;

    // The CSI the PUSCH carries (whatever its transport block): a UE's
    // aperiodic reports ride on the first repetition of their grant.
    nr_pusch_handle_csi(ue, d, st, dt);

    // 4. Repetitions: each is logged, the last decodes the block. The
    //    HARQ-ACK of a PUCCH that went on an earlier repetition (the one of
    //    its slot, TS 38.213 9.3) is its own: it is applied here, not lost.
    if (dt->n_rep > 1) {
        log_repetition(cell, ue, rnti, d, harq_id, rep, sul);
        if (rep < dt->n_rep_for_decode) {
            const bool failed =
                    d->n_ack_bits > 0 && d->ack_bits &&
                    nr_ue_apply_dl_harq_ack(ue, st->uci_slot, d->ack_bits, d->n_ack_bits) < 0;
            nr_pusch_rx_free(d);
            // A UE failing its set-up goes.
            if (failed)
                nr_ue_free(ue);
            return;
        }
    }
    // Configured-grant small-data sets are not received yet.

    log_decoded(cell, ue, rnti, d, dt, harq_id, sul);

    NrPuschCw *cw = &d->cw[0];
    int crc = cw->dec_status;
    const float snr = d->snr_db;
    const bool test_ue = is_test_ue(cell, ue);

    // Measurements. 1: error simulation of the BWP's `pusch_fer`.
    const int32_t fer = u->ul_bwp->fixed_fer;
    if (fer >= 0 && (crc == 1 || (test_ue && crc == 0)) && cell->cell_common.enb &&
        cell->cell_common.enb->rnd) {
        const uint32_t v = rnd_next_u32(cell->cell_common.enb->rnd) & 0xffff;
        crc = v >= (uint32_t)fer && !cell->rx_slot_skipped ? 1 : 0;
    }
    // 2. Decoder statistics.
    lte_harq_result_merge(&sc->ul_ldpc, &d->dec_result[0]);
    lte_harq_result_merge(&sc->ul_ldpc, &d->dec_result[1]);
    // 3. Timing advance, on the primary serving cell's statistics.
    if (d->ta_valid && (crc == 1 || snr >= cell->pusch.ta_upd_snr_threshold))
        ue_ta_estimate_add(&ue->ta_accum,
                           ue->serv_cells[0] ? &ue->serv_cells[0]->ta_stats : nullptr, d->ta);
    // 4. The NTN fine frequency tracking of the PUSCHs is not kept yet.

    bool ue_gone = false;
    if (cw->tb_len == 0) {
        // No UL-SCH (UCI only): no transport block to acknowledge or to
        // retransmit.
        harq_free_unless_mode_b(dt);
    } else if (crc == 1) {
        const uint8_t *data = cw->data;
        const int len = cw->tb_len;
        // 1. The soft bits are of no further use.
        if (dt->harq_buf)
            nr_harq_buf_release(dt->harq_buf);
        // 2. Outer loop.
        if (dt->n_tx == 1 && !cg)
            outer_loop(cell, u, step_up(cell, dt));
        // 3. Grants that answer a scheduling request are not given yet.
        // 4. Counters.
        if (sc->serv_cell_index == 0)
            ue->ul_consecutive_fail = 0;
        sc->ul_crc_ok++;
        sc->ul_rx_bytes += len;
        cell->pusch_crc_ok++;
        cell->pusch_rx_bytes += len;
        // 5. The first uplink of a random access.
        const bool msg3 = state == UE_STATE_RECV_MSG3;
        // A msg3 received after a retransmission no longer waits: its
        // removal guard stops.
        if (msg3 && dt->n_tx > 1)
            lte_timer_stop(&ue->c.removal_timer);
        Msg3Outcome m = MSG3_GO_ON;
        if (msg3 && data)
            m = msg3_decoded(cell, ue, sc, dt, data, len, d->n_prb, d);
        if (m == MSG3_UE_GONE) {
            ue_gone = true;
        } else if (m == MSG3_GO_ON) {
            // 6. and 7. The MAC PDU to layer 2; a msg3 whose CCCH message
            // was not taken (the UE is still waiting for it) ends the access.
            ul_update_snr(cell, u, d);
            if (!test_ue && data)
                nr_ue_rx_ul_mac_pdu(ue, sc, data, len, d->n_prb, cg);
            if (msg3 && ue->c.state == UE_STATE_RECV_MSG3) {
                nr_ue_free(ue);
                ue_gone = true;
            } else {
                // 8. (The BWP-switch bookkeeping of the serving cell is not
                // kept yet.)
                harq_free_unless_mode_b(dt);
            }
        }
    } else if (crc == 2) {
        // Received before: nothing new.
        harq_free_unless_mode_b(dt);
    } else {
        sc->ul_crc_fail++;
        cell->pusch_crc_fail++;
        if (state == UE_STATE_RECV_MSG3)
            ue_gone = msg3_failed(cell, ue, sc, dt);
        else
            dynamic_grant_failed(cell, ue, sc, dt, snr);
    }

    // HARQ-ACK multiplexed on the PUSCH (dated by the PUSCH's slot); a UE
    // failing its set-up goes.
    if (!ue_gone && d->n_ack_bits > 0 && d->ack_bits &&
        nr_ue_apply_dl_harq_ack(ue, st->uci_slot, d->ack_bits, d->n_ack_bits) < 0) {
        nr_ue_free(ue);
        ue_gone = true;
    }
    // MER statistics by modulation.
    if (!ue_gone && d->evm_enable) {
        int m = cw->mod;
        if (d->n_codeword == 2 && d->cw[1].mod > m)
            m = d->cw[1].mod;
        if (m >= 0 && m < 5)
            sched_stat_add(&sc->ul_mer[m], d->evm_db);
    }
    nr_pusch_rx_free(d);
}
