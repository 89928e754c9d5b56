// The UL reception ring of an NR cell, the preparation of each UL slot's
// reception two slots ahead, and the main-thread handling of the
// demodulator's result events (see the header).
#include "enb/nr_mac/nr_ul_rx.h"

#include "enb/lte_cell/enb_config.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_csi_rx.h"
#include "enb/nr_mac/nr_pucch_rx.h"
#include "enb/nr_mac/nr_pusch_rx.h"
#include "enb/nr_mac/nr_srs_rx.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/msg_list.h"
#include "libltephy/nr_harq.h"

#include <string.h>

namespace
{

[[noreturn]] void
ul_rx_oom(NrCell *cell)
{
    enb_fatal(cell->cell_common.enb, "NR UL reception: out of memory");
}

// What a PUSCH descriptor owns; with @p with_state its NrPuschState too
// (main thread only: the state is linked into its serving cell).
void
pusch_desc_free(NrPuschDesc *d, bool with_state)
{
    for (NrPuschCw &cw : d->cw) {
        tvk_free(cw.data);
        cw.data = nullptr;
        if (cw.harq_buf)
            nr_harq_buf_unref(cw.harq_buf);
        cw.harq_buf = nullptr;
    }
    tvk_free(const_cast<NrRbRange *>(d->rb_alloc));
    d->rb_alloc = nullptr;
    void *bufs[] = {d->ack_bits,   d->csi_part1_bits,  d->csi_part2_bits,
                    d->capture_iq, d->capture_rb_mask, d->capture_h,
                    d->log_re,     d->log_re_bitmap,   d->log_chan};
    for (void *b : bufs)
        tvk_free(b);
    d->ack_bits = d->csi_part1_bits = d->csi_part2_bits = nullptr;
    d->capture_iq = d->capture_rb_mask = d->capture_h = nullptr;
    d->log_re = d->log_re_bitmap = d->log_chan = nullptr;
    if (!with_state)
        return;
    NrPuschState *st = static_cast<NrPuschState *>(d->owner_ref);
    d->owner_ref = nullptr;
    if (!st)
        return;
    // Its serving cell may have gone first and unlinked it.
    if (st->uldt.link.next && !list_empty(&st->uldt.link))
        list_del(&st->uldt.link);
    tvk_free(st->ap_csi_reports);
    tvk_free(st);
}

// The work of a record that never reached the demodulator.
void
record_free(NrUlRxSlot *r)
{
    for (int i = 0; i < r->n_pusch; i++)
        nr_pusch_rx_free(&r->pusch[i]);
    for (int i = 0; i < r->n_pucch; i++)
        nr_pucch_rx_free(&r->pucch[i]);
    for (int i = 0; i < r->n_srs; i++)
        nr_srs_rx_free(&r->srs[i]);
    tvk_free(r->pusch);
    tvk_free(r->pucch);
    tvk_free(r->srs);
    memset(r, 0, sizeof(*r));
    r->slot = -1;
}

// Counts the repetition just prepared (or passed): after the last one the
// process's PRB ranges go (the descriptor holds its own copy), otherwise
// the process moves on to its next repetition (redundancy version and
// slot), whose UL slot its schedule entries already mark: the grant's
// repetitions count the available slots only.
void
count_repetition(NrUeCtx *ue, NrUlDataTransfer *dt, bool stopped)
{
    const int n_rep = dt->n_rep > 0 ? dt->n_rep : 1;
    dt->cur_rep++;
    if (dt->cur_rep < n_rep) {
        const NrCell *rc =
                dt->serv_ul && dt->serv_ul->carrier ? dt->serv_ul->carrier->cell : nullptr;
        if (rc)
            nr_ul_harq_next_rep(rc, dt, ue->half_duplex, 1);
        else
            dt->rv = (uint8_t)ul_next_rv_idx(dt->rv);
        return;
    }
    if (stopped) {
        // Nobody sent it: the process waits for a new grant.
        dt->state = UL_DT_WAIT_RETX;
        return;
    }
    tvk_free(dt->rb_alloc.ranges);
    dt->rb_alloc.ranges = nullptr;
    dt->rb_alloc.n_ranges = 0;
}

int
scrambling_id(int id, const NrCell *cell)
{
    return id >= 0 ? id : cell->n_id_cell;
}

// Appends the descriptor of the PUSCH that @p dt expects in this slot.
void
add_pusch(NrCell *cell, NrUlRxSlot *r, NrUeCtx *ue, NrUeServCell *sc, NrUeUlCarrier *car,
          NrUlDataTransfer *dt, int n_ack, int n_csi, const NrSlotPucch *sp, int64_t slot)
{
    if (tvk_array_grow(reinterpret_cast<void **>(&r->pusch), sizeof(NrPuschDesc), &r->pusch_cap,
                       r->n_pusch + 1, 1) < 0)
        ul_rx_oom(cell);
    NrPuschDesc *d = &r->pusch[r->n_pusch++];
    memset(d, 0, sizeof(*d));
    const NrUlBwp *bwp = car->cur_ul_bwp->ul_bwp;
    const int n_rep = dt->n_rep > 0 ? dt->n_rep : 1;

    // Allocation: the process's PRB ranges. The last repetition takes them
    // over (the process lets them go after it); an earlier one gets a copy.
    const int n_ranges = dt->rb_alloc.n_ranges;
    TVK_ASSERT(n_ranges > 0 && dt->rb_alloc.ranges);
    NrRbRange *ranges;
    if (dt->cur_rep + 1 >= n_rep) {
        ranges = dt->rb_alloc.ranges;
        dt->rb_alloc.ranges = nullptr;
    } else {
        ranges = static_cast<NrRbRange *>(
                tvk_memdup(dt->rb_alloc.ranges, sizeof(NrRbRange) * (size_t)n_ranges));
        if (!ranges)
            ul_rx_oom(cell);
    }
    d->rb_alloc = ranges;
    d->n_ranges = (uint16_t)n_ranges;
    d->n_prb = dt->rb_alloc.n_prb;
    d->freq_hop_offset =
            (int16_t)(dt->second_hop_start ? dt->second_hop_start - ranges[0].start : 0);
    d->mapping_type_b = dt->mapping_type == 1;
    d->start_symb = dt->start_symb;
    d->n_symb = dt->n_symb;
    d->dmrs_type_a_pos = cell->dmrs_type_a_pos;
    d->dmrs_config_type = dt->dmrs_type;
    d->dmrs_max_len = dt->dmrs_max_len ? dt->dmrs_max_len : 1;
    d->dmrs_add_pos = dt->dmrs_add_pos;
    d->n_cdm_groups_no_data = dt->dmrs_cdm_groups;
    d->dmrs_scrambling_id[0] = (uint16_t)scrambling_id(dt->dmrs_id0, cell);
    d->dmrs_scrambling_id[1] = (uint16_t)scrambling_id(dt->dmrs_id1, cell);
    d->n_scid = dt->n_scid;
    d->data_scrambling_id = (uint16_t)scrambling_id(dt->data_scrambling_id, cell);
    d->transform_precoding = dt->tf_precoding;
    d->pi2_bpsk = dt->pi2bpsk_dmrs;
    d->lowpapr_id = (uint16_t)scrambling_id(dt->dmrs_id_tp, cell);
    d->lowpapr_hopping = dt->seq_hopping;
    d->n_layer = dt->n_layer ? dt->n_layer : 1;
    memcpy(d->dmrs_ports, dt->dmrs_ports, sizeof(d->dmrs_ports));
    // The DMRS sequence counts from common RB 0, which is the carrier's
    // first RB (offsetToCarrier 0; TS 38.211 6.4.1.1.3).
    d->bwp_start = 0;
    // PT-RS of a dedicated PUSCH configuration is not received yet (msg3
    // has none).
    d->ptrs_present = 0;

    // Transport block. Without limited-buffer rate matching configured the
    // full circular buffer is used (TS 38.212 5.4.2.1): no TBS_LBRM.
    NrPuschCw *cw = &d->cw[0];
    d->n_codeword = 1;
    cw->tb_len = dt->tb_len;
    cw->mod = dt->mod;
    cw->ldpc_bg2 = dt->ldpc_bg2;
    cw->rv_idx = dt->rv;
    cw->harq_clear = dt->new_data && dt->cur_rep == 0;
    cw->harq_buf = dt->harq_buf ? nr_harq_buf_ref(dt->harq_buf) : nullptr;
    // The transport block is decoded after the last repetition only.
    if (dt->cur_rep + 1 >= n_rep) {
        cw->data = static_cast<uint8_t *>(tvk_malloc((size_t)dt->tb_len + 3));
        if (!cw->data)
            ul_rx_oom(cell);
    }
    d->uci_code_rate = dt->code_rate;
    const NrPuschCellCfg *pc = &cell->pusch;
    const NrLdpcDecCfg *ldpc = &pc->ldpc[dt->mod < pc->ldpc_pivot ? 0 : 1];
    d->ldpc_param0 = ldpc->max_its;
    d->ldpc_param_flag = ldpc->fast_path;
    d->ldpc_param1 = ldpc->n_fast_its;

    // The link back to the process, for the result.
    NrPuschState *st = tvk_new<NrPuschState>();
    if (!st)
        ul_rx_oom(cell);
    st->uldt.dt = dt;
    list_add_tail(&st->uldt.link, &sc->ul_harq_refs);
    st->cg_sdt_idx = -1;
    st->rep = (uint8_t)(dt->cur_rep + 1);
    st->uci_slot = slot;
    d->owner_ref = st;

    // Identity and UCI on PUSCH: the C-RNTI, the HARQ-ACK of the PUCCHs it
    // replaces, and the CSI: the aperiodic reports its grant asked for
    // (with the part-2 size function when they have a part 2), else the
    // periodic reports of the PUCCHs it replaces.
    d->rnti = ue->c.rnti;
    n_csi = nr_csi_part2_decode_init(d, st, sc, dt, sp ? sp->csi_reports : nullptr,
                                     sp ? sp->n_csi_reports : 0, n_csi);
    if (n_csi < 0)
        ul_rx_oom(cell);
    TVK_ASSERT((dt->tb_len > 0 || n_csi > 0 || n_ack > 2) && "a PUSCH carrying nothing");
    if (n_ack > 0) {
        d->n_ack_bits = (uint8_t)n_ack;
        d->ack_bits = static_cast<uint8_t *>(tvk_malloc((size_t)n_ack));
        if (!d->ack_bits)
            ul_rx_oom(cell);
    }
    if (n_csi > 0) {
        d->n_csi_part1_bits = n_csi;
        d->csi_part1_bits = static_cast<uint8_t *>(tvk_malloc((size_t)n_csi));
        if (!d->csi_part1_bits)
            ul_rx_oom(cell);
    }
    const NrBetaOffsets *beta = &bwp->beta[dt->beta_offset_set < 4 ? dt->beta_offset_set : 0];
    memcpy(d->beta_offset_ack, beta->ack, sizeof(d->beta_offset_ack));
    memcpy(d->beta_offset_csi1, beta->csi1, sizeof(d->beta_offset_csi1));
    memcpy(d->beta_offset_csi2, beta->csi2, sizeof(d->beta_offset_csi2));
    d->alpha_idx = bwp->uci_scaling;
    d->irc = pc->irc;
    count_repetition(ue, dt, false);
}

// The carrier a UE sends its PUCCH on: during its set-up the carrier of
// its random access, else the serving cell's PUCCH carrier.
NrUeUlCarrier *
pucch_carrier(NrUeCtx *ue, NrUeServCell *sc)
{
    const int st = ue->c.state;
    if (st == UE_STATE_SEND_UECRI || st == UE_STATE_CONN_SETUP)
        return ue->ul_on_sul ? &sc->sul : &sc->ul;
    return sc->pucch_ul ? sc->pucch_ul : &sc->ul;
}

bool
symb_overlap(int a0, int an, int b0, int bn)
{
    return a0 < b0 + bn && b0 < a0 + an;
}

// The UCI of the UE in slot @p s on its PUCCH carrier @p car: each planned
// PUCCH that overlaps the UE's PUSCH @p dt of the slot hands its HARQ-ACK
// and CSI bits to the PUSCH (a format-1 HARQ-ACK/SR pair as one, its SR
// dropped: the PUSCH carries the buffer status), every other one becomes a
// reception record.
void
prepare_pucch(NrCell *cell, NrUlRxSlot *r, NrUeCtx *ue, NrUeUlCarrier *car,
              const NrUlDataTransfer *dt, NrSlotPucch *sp, int *pusch_ack, int *pusch_csi)
{
    NrUeUlBwp *ub = car->cur_ul_bwp;
    for (int k = 0; k < sp->n_plan; k++) {
        const NrUciPlan *p = &sp->plan[k];
        bool on_pusch =
                dt && symb_overlap(p->rsc->start_symb, p->rsc->n_symb, dt->start_symb, dt->n_symb);
        if (p->sr_pair && k + 1 < sp->n_plan) {
            const NrPucchRsc *o = sp->plan[k + 1].rsc;
            on_pusch = on_pusch ||
                       (dt && symb_overlap(o->start_symb, o->n_symb, dt->start_symb, dt->n_symb));
        } else if (k > 0 && sp->plan[k - 1].sr_pair) {
            on_pusch = sp->state[k - 1] == PUCCH_ON_PUSCH;
        }
        if (on_pusch) {
            sp->state[k] = PUCCH_ON_PUSCH;
            sp->pusch_cell[k] = (uint8_t)car->sc->serv_cell_index;
            if (!p->shadow) {
                *pusch_ack += p->n_ack_bits;
                *pusch_csi += p->n_csi_bits;
            }
            continue;
        }
        if (tvk_array_grow(reinterpret_cast<void **>(&r->pucch), sizeof(NrPucchRx), &r->pucch_cap,
                           r->n_pucch + 1, 1) < 0)
            ul_rx_oom(cell);
        nr_pucch_rx_fill(cell, ue, ub, sp, k, &r->pucch[r->n_pucch++]);
        sp->state[k] = PUCCH_OR_PUSCH_SENT;
    }
}

// One UL schedule entry of the slot being prepared.
void
prepare_entry(NrCell *cell, NrUlRxSlot *r, NrUeUlSched *e, int64_t s)
{
    NrUeUlCarrier *car = e->carrier;
    NrUeServCell *sc = car->sc;
    NrUeCtx *ue = sc->ue_state;
    if (!car->enabled || !car->cur_ul_bwp)
        return;
    // The UCI of a UE's further serving cells (multiplexed on their
    // PUSCHs) waits for SCells.
    NrUlDataTransfer *dt = e->pusch ? e->pusch_dt : nullptr;
    const bool is_pucch_carrier = car == pucch_carrier(ue, sc);
    NrSlotPucch sp;
    memset(&sp, 0, sizeof(sp));
    sp.slot = s;
    if (ue->c.state == UE_STATE_STOPPED || ue->c.state == UE_STATE_DISCONNECTED) {
        // Nothing is received from a UE that no longer sends, but its
        // repetitions run out as if it did.
        if (dt && dt->state == UL_DT_WAIT_RX)
            count_repetition(ue, dt, true);
    } else {
        int pusch_ack = 0, pusch_csi = 0;
        const int first_pucch = r->n_pucch;
        if (is_pucch_carrier) {
            sp.n_plan = nr_ul_get_pucch_uci(sp.plan, &sp.n_csi_reports, sp.csi_reports,
                                            car->cur_ul_bwp, s);
            sp.n_sc = 1;
            const bool rx_dt = dt && dt->state == UL_DT_WAIT_RX;
            prepare_pucch(cell, r, ue, car, rx_dt ? dt : nullptr, &sp, &pusch_ack, &pusch_csi);
            sp.resolved = 1;
        }
        if (dt) {
            TVK_ASSERT(dt->serv_ul == car->cur_ul_bwp);
            // HARQ mode B processes are not scheduled yet.
            TVK_ASSERT(dt->state == UL_DT_WAIT_RX);
            TVK_ASSERT(dt->rx_slot == s || dt->cur_rep >= 1);
            add_pusch(cell, r, ue, sc, car, dt, pusch_ack, pusch_csi,
                      is_pucch_carrier ? &sp : nullptr, s);
        }
        // Its SRS, unless one of its PUCCHs of the slot takes their symbols.
        if (e->srs || e->srs_ap)
            nr_ul_prepare_srs(cell, r, car, e, s, r->pucch + first_pucch, r->n_pucch - first_pucch);
    }
    // The slot is prepared: its PUCCH plan is done with, its marks go, and
    // the entry with them unless a periodic resource keeps it.
    if (is_pucch_carrier)
        nr_ue_release_slot_pucch(ue, &sp, s);
    e->pusch = 0;
    e->pusch_dt = nullptr;
    e->pucch = 0;
    e->srs_ap = 0;
    tvk_free(e->tx_map);
    e->tx_map = nullptr;
    if (!e->sr && !e->csi && !e->srs)
        nr_ue_free_ul_sched(e, (int)(s % cell->ul_sched_slots_size));
}

} // namespace

/* ---- Cell start and end ---- */

void
nr_ul_rx_init(NrCell *cell)
{
    cell->ul_rx_slots = tvk_new_array<NrUlRxSlot>(NR_UL_RX_SLOTS);
    cell->demod_ring = dsu_ring_new(NR_UL_RX_SLOTS);
    if (!cell->ul_rx_slots || !cell->demod_ring)
        ul_rx_oom(cell);
    for (int i = 0; i < NR_UL_RX_SLOTS; i++)
        cell->ul_rx_slots[i].slot = -1;
    // The slot start prepares the slot two ahead of the one announced: the
    // two slots announced before the first preparation get empty records.
    for (int k = 0; k < NR_UL_RX_AHEAD; k++) {
        int idx = 0;
        TVK_ASSERT(dsu_ring_write_avail(cell->demod_ring, &idx, 0) > 0);
        dsu_ring_write_done(cell->demod_ring, 1);
    }
}

void
nr_ul_rx_stop(NrCell *cell)
{
    if (cell->demod_ring)
        dsu_ring_close(cell->demod_ring);
}

void
nr_ul_rx_end(NrCell *cell)
{
    if (cell->ul_rx_slots)
        for (int i = 0; i < NR_UL_RX_SLOTS; i++)
            record_free(&cell->ul_rx_slots[i]);
    tvk_free(cell->ul_rx_slots);
    cell->ul_rx_slots = nullptr;
    dsu_ring_free(cell->demod_ring);
    cell->demod_ring = nullptr;
}

/* ---- Preparation ---- */

void
nr_ul_prepare_ue(NrCell *cell)
{
    DsuRing *ring = cell->demod_ring;
    if (!ring || !cell->ul_rx_slots)
        return;
    int idx = 0;
    if (dsu_ring_write_avail(ring, &idx, 0) <= 0) {
        cell->ul_rx_not_prepared++;
        return;
    }
    const int64_t s = (cell->ul_cur_slot + NR_UL_RX_AHEAD) % nr_cell_ul_wrap(cell);
    NrUlRxSlot *r = &cell->ul_rx_slots[idx];
    record_free(r);
    r->slot = (int32_t)s;
    if (cell->ul_sched_lists && cell->ul_sched_slots_size > 0) {
        ListHead *list = nr_ul_sched_list(cell, s);
        NrUeUlSched *e, *tmp;
        list_for_each_entry_safe(e, tmp, list, link)
        {
            prepare_entry(cell, r, e, s);
        }
    }
    dsu_ring_write_done(ring, 1);
    __atomic_store_n(&cell->ul_rx_started, 1, __ATOMIC_RELEASE);
}

void
nr_pusch_rx_free(NrPuschDesc *desc)
{
    pusch_desc_free(desc, true);
}

/* ---- Result events ---- */

void
nr_ul_rx_free_list(const EnbRxPayload *p)
{
    switch (p->sub_kind) {
    case NR_DEMOD_EV_PUSCH:
        for (int i = 0; i < p->count; i++)
            pusch_desc_free(&static_cast<NrPuschDesc *>(p->ptr)[i], false);
        break;
    case NR_DEMOD_EV_PUCCH:
        for (int i = 0; i < p->count; i++)
            nr_pucch_rx_free(&static_cast<NrPucchRx *>(p->ptr)[i]);
        break;
    case NR_DEMOD_EV_SRS:
        // The non-codebook estimates go; the request of each record stays
        // linked to its serving cell (main-thread data), as a PUSCH's state.
        for (int i = 0; i < p->count; i++) {
            NrSrsReq *q = static_cast<NrSrsReq *>(static_cast<NrSrsRx *>(p->ptr)[i].owner_ref);
            if (q) {
                tvk_free(q->set_buf);
                q->set_buf = nullptr;
            }
        }
        break;
    case NR_DEMOD_EV_PRACH:
        // The occasions' descriptors live in their list.
        break;
    default:
        return;
    }
    tvk_free(p->ptr);
}

void
nr_handle_rx_event(NrCell *cell, const EnbRxPayload *p, int discard)
{
    switch (p->sub_kind) {
    case NR_DEMOD_EV_SLOT:
        if (!discard) {
            nr_cell_slot_event(cell, p->sfn, p->sf, p->pos);
            cell->rx_slot_skipped = p->count == NR_SLOT_SKIPPED;
        }
        return;
    case NR_DEMOD_EV_PUSCH:
        for (int i = 0; i < p->count; i++)
            nr_demod_handle_pusch_decoded(cell, &static_cast<NrPuschDesc *>(p->ptr)[i]);
        break;
    case NR_DEMOD_EV_PUCCH: {
        // A format-1 HARQ-ACK/SR pair is read together: the record of the
        // pair's SR resource looks at the one before it, so the lists are
        // freed after the walk.
        NrPucchRx *list = static_cast<NrPucchRx *>(p->ptr);
        for (int i = 0; i < p->count; i++)
            nr_demod_handle_pucch_decoded(cell, &list[i], i > 0 ? &list[i - 1] : nullptr);
        for (int i = 0; i < p->count; i++)
            nr_pucch_rx_free(&list[i]);
        break;
    }
    case NR_DEMOD_EV_SRS:
        for (int i = 0; i < p->count; i++)
            nr_demod_handle_srs_decoded(cell, &static_cast<NrSrsRx *>(p->ptr)[i]);
        break;
    case NR_DEMOD_EV_PRACH: {
        NrPrachOccasion *occ = static_cast<NrPrachOccasion *>(p->ptr);
        for (int i = 0; i < p->count && !discard; i++) {
            const int n = occ[i].res.n_det < 64 ? occ[i].res.n_det : 64;
            for (int k = 0; k < n; k++)
                nr_demod_handle_prach_decoded(cell, &occ[i], &occ[i].res.det[k]);
        }
        break;
    }
    default:
        return;
    }
    tvk_free(p->ptr);
}
