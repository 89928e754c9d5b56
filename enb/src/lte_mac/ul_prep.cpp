// Uplink reception preparation: the work list of one uplink TTI of an LTE
// cell (PUCCH entries with their format and resources, SRS entries, PUSCH
// entries through the PUSCH builder) from the UCI work items of that TTI,
// and the hand-over of the PUCCH results to the result handler.
#include "enb/lte_mac/ul_prep.h"

#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_rrc/ue_caps.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/list.h"
#include "libcutils/stack.h"
#include "libltephy/lte_srs_config.h"

#include <math.h>
#include <string.h>

// The PUSCH reception record of a granted process (PUSCH result handling).
// A bandwidth-reduced PUSCH repeats on the next valid uplink subframes:
// each repetition is received (the soft buffer restarts only at the first),
// its rv follows the sequence 0, 2, 3, 1 from the grant's, and only the
// last one is decoded.
static void
rx_pusch_prepare_entry(LteCell *cell, LteUlSubframeData *sd, UeServCell *sc, UlDataTransfer *p,
                       int ul_tti, int ack, int n_cqi_bits, int n_ri_bits)
{
    const bool reps = sc->ue->br && p->n_sf > 1;
    const int idx = !reps ? 0 : p->rep_count < p->n_sf ? (int)p->rep_count : p->n_sf - 1;
    LtePuschRx *rx = rx_pusch_prepare(cell, sd, sc, p, ul_tti, ack, n_cqi_bits, n_ri_bits);
    if (!reps || p->state != UL_DT_WAIT_RX)
        return;
    if (rx) {
        int rv = p->rv_idx & 3;
        for (int i = 0; i < idx; i++)
            rv = ul_next_rv_idx(rv);
        rx->rep = (uint8_t)(idx < 255 ? idx : 255);
        rx->e.cw[0].rv = (uint8_t)rv;
        if (idx > 0)
            rx->e.cw[0].new_tx = 0;
    }
    p->rep_count = (uint16_t)(idx + 1);
    if (p->rep_count < p->n_sf) {
        if (rx)
            rx->not_last = 1;
        p->rx_tti = br_ul_next_tti(cell, ul_tti);
    }
}

RxPuschPrepareFn *rx_pusch_prepare_fn = rx_pusch_prepare_entry;

namespace {

// DRX active time of the UE at @p tti for its periodic reports.
bool
drx_active(LteUeCtx *ue, int tti)
{
    return drx_is_active(ue, tti, DRX_MODE_PAST) != 0;
}

} // namespace

/* ---- TDD downlink association sets ---- */

namespace {

// TS 36.213 Table 10.1.3.1-1: downlink association set K = {k_0, ...,
// k_(M-1)} of UL subframe n for each UL/DL configuration; 0 ends a set.
const int8_t kDlAssoc[7][10][10] = {
        {{0}, {0}, {6}, {0}, {4}, {0}, {0}, {6}, {0}, {4}},
        {{0}, {0}, {7, 6}, {4}, {0}, {0}, {0}, {7, 6}, {4}, {0}},
        {{0}, {0}, {8, 7, 4, 6}, {0}, {0}, {0}, {0}, {8, 7, 4, 6}, {0}, {0}},
        {{0}, {0}, {7, 6, 11}, {6, 5}, {5, 4}, {0}, {0}, {0}, {0}, {0}},
        {{0}, {0}, {12, 8, 7, 11}, {6, 5, 4, 7}, {0}, {0}, {0}, {0}, {0}, {0}},
        {{0}, {0}, {13, 12, 9, 8, 7, 5, 4, 11, 6}, {0}, {0}, {0}, {0}, {0}, {0}, {0}},
        {{0}, {0}, {7}, {7}, {5}, {0}, {0}, {7}, {7}, {0}},
};

} // namespace

int
tdd_dl_association_set(int uldl_config, int sf, int k[9])
{
    if (uldl_config < 0 || uldl_config > 6 || sf < 0 || sf > 9)
        return 0;
    int m = 0;
    while (m < 9 && kDlAssoc[uldl_config][sf][m] != 0) {
        if (k)
            k[m] = kDlAssoc[uldl_config][sf][m];
        m++;
    }
    return m;
}

int
tdd_window_index(int uldl_config, int ul_sf, int dl_sf)
{
    int k[9];
    const int m = tdd_dl_association_set(uldl_config, ul_sf, k);
    for (int i = 0; i < m; i++)
        if ((ul_sf - k[i] + 20) % 10 == dl_sf)
            return i;
    return -1;
}

/* ---- HARQ-ACK reception ---- */

void
ue_ack_rx_register(UeServCell *sc, int ul_tti)
{
    UeServCell *pcell = sc->ue->c.serv_cells[0];
    const int idx = ((ul_tti % 10240) + 10240) % UCI_PATTERN_LEN;
    UeUciItem *it = &pcell->res.uci[idx];
    it->sc = pcell;
    it->harq_ack = 1;
    uci_item_relink(it, idx);
}

void
ue_uci_items_clear(UeServCell *sc)
{
    for (int i = 0; i < UCI_PATTERN_LEN; i++) {
        UeUciItem *it = &sc->res.uci[i];
        if (it->link.next) {
            list_del(&it->link);
            it->link.next = it->link.prev = nullptr;
        }
        memset(it, 0, sizeof(*it));
    }
}

/* ---- Measurement gaps ---- */

int
ue_in_meas_gap(const LteUeCtx *ue, int tti)
{
    for (int i = 0; i < 2; i++) {
        const int p = ue->sched.gap_period[i];
        const int o = ue->sched.gap_offset[i];
        if (p > 0 && o >= 0 && (tti + p - o % p) % p < 7)
            return 1;
    }
    const int p = ue->res.gap_period, o = ue->res.gap_offset;
    if (p > 0 && o != MEAS_GAP_NONE && o >= 0 && (tti + p - o % p) % p < 7)
        return 1;
    return 0;
}

/* ---- Periodic CSI ---- */

namespace {

int
ri_bits_of(const LteCell *cell)
{
    const int ports = cell->csi.n_antenna_dl;
    return ports >= 4 ? 2 : ports == 2 ? 1 : 0;
}

// Wideband CQI/PMI bits of a report (TS 36.212 5.2.3.3).
int
wb_cqi_bits(const UeServCell *sc)
{
    const int tm = sc->tm <= 2 ? 0 : sc->tm;
    const int ports = sc->cell->csi.n_antenna_dl;
    const bool pmi = tm == 4 || tm == 5 || tm == 6 || (tm >= 8 && ports > 1);
    if (!pmi)
        return 4;
    const int ri = sc->ri > 0 ? sc->ri : 1;
    if (ri == 1 || tm == 5 || tm == 6)
        return ports >= 4 ? 8 : 6;
    if (ri <= 4)
        return ports >= 4 ? 11 : 8;
    return ri <= 7 ? 9 : 7;
}

// Periodic sub-band reporting (TS 36.213 7.2.2, Table 7.2.2-2): the
// bandwidth parts J and the label bits L = ceil(log2(ceil(N_RB / (k J)))).
void
periodic_subband_params(int n_rb, int *j, int *label_bits)
{
    int k = 4, parts = 1;
    if (n_rb <= 10)
        k = 4, parts = 1;
    else if (n_rb <= 26)
        k = 4, parts = 2;
    else if (n_rb <= 63)
        k = 6, parts = 3;
    else
        k = 8, parts = 4;
    const int per_part = (n_rb + k * parts - 1) / (k * parts);
    int l = 0;
    while ((1 << l) < per_part)
        l++;
    *j = parts;
    *label_bits = l;
}

} // namespace

int
ue_periodic_cqi_cycle(const LteUeCtx *ue, const UeServCell *sc)
{
    const int k = sc->cell->csi.subband_cqi_k;
    if (k <= 0 || ue->br)
        return sc->res.cqi_period;
    int j = 1, l = 0;
    periodic_subband_params(sc->cell->dl_mod_cfg.n_rb_dl, &j, &l);
    return sc->res.cqi_period * (j * k + 1);
}

int
ue_get_periodic_csi(LteUeCtx *ue, int tti, int drx_check, int *n_cqi_bits, int *n_ri_bits,
                    int *subband, int *csi_cell)
{
    *n_cqi_bits = *n_ri_bits = *subband = 0;
    *csi_cell = -1;
    if (drx_check && !drx_active(ue, tti))
        return 0;
    const int m_ri = ue->c.serv_cell_count > 0 ? ue->c.serv_cells[0]->cell->csi.m_ri : 0;
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (!sc || !sc->active || sc->res.cqi_period <= 0)
            continue;
        const int n = ue_periodic_cqi_cycle(ue, sc) * m_ri;
        if (m_ri > 0 && ri_bits_of(sc->cell) > 0 && tti % n == sc->res.cqi_offset % n) {
            *n_ri_bits = ri_bits_of(sc->cell);
            *csi_cell = sc->serv_cell_index;
            return 1;
        }
    }
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (!sc || !sc->active || sc->res.cqi_period <= 0)
            continue;
        if (tti % sc->res.cqi_period != sc->res.cqi_offset % sc->res.cqi_period)
            continue;
        const int cycle = ue_periodic_cqi_cycle(ue, sc);
        if (cycle != sc->res.cqi_period && tti % cycle != sc->res.cqi_offset % cycle) {
            // Sub-band CQI: the label, then 4 bits (one codeword) or 4 + 3
            // (spatial differential CQI) (TS 36.212 Table 5.2.3.3.2-2).
            int j = 1, l = 0;
            periodic_subband_params(sc->cell->dl_mod_cfg.n_rb_dl, &j, &l);
            const int tm = sc->tm <= 2 ? 0 : sc->tm;
            const int rank = sc->ri > 0 ? sc->ri : 1;
            const bool one_cw = tm == 0 || tm == 3 || tm == 7 || rank == 1;
            *n_cqi_bits = l + (one_cw ? 4 : 7);
            *subband = 1;
        } else {
            *n_cqi_bits = wb_cqi_bits(sc);
        }
        *csi_cell = sc->serv_cell_index;
        return 1;
    }
    return 0;
}

/* ---- Preparation ---- */

namespace {

struct PrepCtx {
    LteCell *cell;
    LteUlSubframeData *sd;
    int tti;
    int sf;
    PucchState *st;   ///< the slot's PUCCH state records (kept array)
    int st_cap;       ///< records of st
    SrsState *srs_st; ///< the slot's SRS state records (kept array)
    int srs_st_cap;   ///< records of srs_st
};

// Doubles an array of @p size-byte items to hold at least @p need of them
// (from 8); @p cap follows. The process stops when memory runs out.
template <typename T>
void
grow_to(T **a, int *cap, int need)
{
    if (need <= *cap)
        return;
    int n = *cap ? 2 * *cap : 8;
    while (n < need)
        n *= 2;
    auto *p = static_cast<T *>(tvk_realloc(*a, sizeof(T) * (size_t)n));
    TVK_ASSERT(p != NULL);
    *a = p;
    *cap = n;
}

LteUlPucchEntry *
add_pucch(PrepCtx *c, PucchState **st_out)
{
    LteUlSubframeData *sd = c->sd;
    // The list's entries and the slot's state records grow together; both
    // are kept for later TTIs.
    grow_to(&sd->pucch, &sd->pucch_cap, sd->n_pucch + 1);
    grow_to(&c->st, &c->st_cap, sd->n_pucch + 1);
    LteUlPucchEntry *e = &sd->pucch[sd->n_pucch];
    PucchState *st = &c->st[sd->n_pucch];
    sd->n_pucch++;
    memset(e, 0, sizeof(*e));
    memset(st, 0, sizeof(*st));
    LteCell *cell = c->cell;
    e->delta_shift = cell->delta_pucch_shift;
    e->n_rb_2 = cell->n_rb_cqi;
    e->n_cs_1 = cell->n_cs_an;
    e->shortened = c->cell->ulp.srs_ready ? (uint8_t)lte_srs_ack_shortened(&cell->ulp.srs, c->sf)
                                          : 0;
    e->bit_errors_on = cell->cell_common.compute_ber;
    e->detected_res = -1;
    st->csi_cell = -1;
    for (int i = 0; i < 4; i++)
        st->res_cell[i] = st->res_pos[i] = -1;
    *st_out = st;
    return e;
}

void
srs_entry(PrepCtx *c, UeServCell *sc, int up_pts, int sym, int n_sym)
{
    ue_add_srs_rx(c->cell, c->sd, &c->srs_st, &c->srs_st_cap, sc, c->tti, up_pts, sym, n_sym);
}

int
n_uppts_srs(const LteCell *cell)
{
    return cell->uppts_len >= 2 ? 2 : 1;
}

// The SRS occasion of the serving cell at t in a normal uplink subframe.
bool
srs_due(const LteCell *cell, const LteUeCtx *ue, const UeServCell *sc, int t)
{
    if (!cell->srs_present || cell->srs_period <= 0 || sc->res.srs_slot < 0)
        return false;
    if (t % cell->srs_period != sc->res.srs_offset % cell->srs_period)
        return false;
    return drx_active(const_cast<LteUeCtx *>(ue), t);
}

// Serving-cell pending DL blocks of the HARQ-ACK slot of t.
struct AckInfo {
    int total;         // blocks over the configured (and active) serving cells
    int cells;         // serving cells with blocks
    bool scell;        // a secondary cell has blocks
    bool sps;          // an SPS block is pending
    int max_cw;        // largest codeword count of the blocks
    DlDataTransfer *pc[UE_ACK_SLOT_PROCS]; // primary cell's blocks
    int n_pc;
};

void
ack_info(const LteCell *cell, LteUeCtx *ue, int t, AckInfo *a)
{
    memset(a, 0, sizeof(*a));
    const int slot = t % UE_ACK_RING;
    (void)cell;
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (!sc || (k > 0 && sc->active != 1))
            continue;
        int n = 0;
        for (int i = 0; i < UE_ACK_SLOT_PROCS; i++) {
            DlDataTransfer *p = ue_ack_slot_proc(ue, sc, slot, i);
            if (!p)
                continue;
            n++;
            if (p->sps_kind == DL_DT_SPS_TX)
                a->sps = true;
            const int cw = p->n_codeword == 2 ? 2 : 1;
            if (cw > a->max_cw)
                a->max_cw = cw;
            if (k == 0 && a->n_pc < UE_ACK_SLOT_PROCS)
                a->pc[a->n_pc++] = p;
        }
        if (n) {
            a->cells++;
            if (k > 0)
                a->scell = true;
        }
        a->total += n;
    }
}

// Format 1a/1b resource of a DL block on the primary cell.
int
n1_of_proc(const LteCell *cell, int t, const DlDataTransfer *p, int m_total)
{
    if (p->sps_kind == DL_DT_SPS_TX)
        return cell->res.sps_n1_pucch_an[p->first_cce & 3];
    if (!cell->is_tdd)
        return p->first_cce + cell->n1_pucch_an;
    int n_p[5];
    tdd_n_p_table(n_p, cell->dl_mod_cfg.n_rb_dl);
    int m = tdd_window_index(cell->uldl_config, t % 10, p->sf);
    if (m < 0)
        m = 0;
    return tdd_get_n_pucch(n_p, m_total, p->first_cce, m, cell->n1_pucch_an);
}

void
add_res1(LteUlPucchEntry *e, PucchState *st, int n1, int kind, int cell_idx, int pos)
{
    if (e->n_res1 >= LTE_PUCCH_MAX_RES1)
        return;
    const int i = e->n_res1++;
    e->n_pucch1[i] = (uint16_t)n1;
    e->res1_kind[i] = kind;
    st->res_cell[i] = (int8_t)cell_idx;
    st->res_pos[i] = (int8_t)pos;
}

// TDD channel selection with two serving cells and a window of M = 2, 3 or
// 4 subframes (TS 36.213 10.1.3.2.1, Tables 10.1.3.2-5 to -7): n_PUCCH,0
// and n_PUCCH,1 belong to the primary cell, n_PUCCH,2 and n_PUCCH,3 to the
// secondary cell. M = 2: resource i of a cell is that of its PDSCH in window
// position i. M = 3, 4: the resources of its first and second PDSCH in
// downlink order (DAI 1 and 2), an SPS PDSCH of the primary cell taking the
// first. A PDSCH whose PDCCH is on the primary cell gives the implicit
// resource of clause 10.1.3 from its first CCE and window position; a
// secondary cell scheduled on its own carrier gives the pair of its two
// configured lists selected by the ACK/NACK resource indicator of its DCI.
// Resources without a PDSCH behind them are left out (the UE cannot select
// them): st->res_pos keeps each listed resource's index j.
void
tdd_pucch_ack_cs_m_start(const LteCell *cell, LteUeCtx *ue, int t, int m_total,
                         LteUlPucchEntry *e, PucchState *st)
{
    TVK_ASSERT(ue->c.serv_cell_count >= 2);
    const int slot = t % UE_ACK_RING;
    int k_set[9];
    tdd_dl_association_set(cell->uldl_config, t % 10, k_set);
    for (int c = 0; c < 2; c++) {
        UeServCell *sc = ue->c.serv_cells[c];
        const DlDataTransfer *procs[UE_ACK_SLOT_PROCS];
        int pos[UE_ACK_SLOT_PROCS];
        int n = 0;
        for (int i = 0; i < UE_ACK_SLOT_PROCS; i++) {
            const DlDataTransfer *p = ue_ack_slot_proc(ue, sc, slot, i);
            if (!p)
                continue;
            const int m = tdd_window_index(cell->uldl_config, t % 10, p->sf);
            procs[n] = p;
            pos[n] = m < 0 ? 0 : m;
            n++;
        }
        if (n == 0)
            continue;
        if (c == 1 && !sc->cross_carrier) {
            const int an = ue->ack_ring[slot].an_index;
            TVK_ASSERT(an >= 1 && an <= 4);
            for (int l = 0; l < 2; l++) {
                const int list = l < ue->res.n_cs_lists ? l : 0;
                add_res1(e, st, ue->res.cs_list[list][an - 1] + cell->n1_cs_start, 2, c, 2 + l);
            }
            continue;
        }
        if (m_total == 2) {
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < n; i++)
                    if (pos[i] == j)
                        add_res1(e, st, n1_of_proc(cell, t, procs[i], m_total), 2, c, 2 * c + j);
            continue;
        }
        // M = 3, 4: the SPS PDSCH first, then the others in downlink order
        // (the largest k first).
        int order[UE_ACK_SLOT_PROCS], n_ord = 0;
        for (int i = 0; i < n; i++)
            if (procs[i]->sps_kind == DL_DT_SPS_TX)
                order[n_ord++] = i;
        const int n_sps = n_ord;
        for (int i = 0; i < n; i++)
            if (procs[i]->sps_kind != DL_DT_SPS_TX)
                order[n_ord++] = i;
        for (int a = n_sps + 1; a < n_ord; a++)
            for (int b = a; b > n_sps && k_set[pos[order[b]]] > k_set[pos[order[b - 1]]]; b--) {
                const int tmp = order[b];
                order[b] = order[b - 1];
                order[b - 1] = tmp;
            }
        for (int j = 0; j < 2 && j < n_ord; j++)
            add_res1(e, st, n1_of_proc(cell, t, procs[order[j]], m_total), 2, c, 2 * c + j);
    }
}

// Format 1/1a/1b (and channel selection) entry of the HARQ-ACK.
void
prep_ack_f1(PrepCtx *c, LteUeCtx *ue, const AckInfo *a, LteUlPucchEntry *e, PucchState *st,
            bool sr)
{
    LteCell *cell = c->cell;
    const int t = c->tti;
    const int slot = t % UE_ACK_RING;
    const int fmt = ue->res.ack_nack_fmt;
    e->kind = PUCCH_KIND_F1;
    st->n_cells = (uint8_t)(a->scell ? 2 : 1);
    int bits = 0;
    // TDD windows of 2 to 4 subframes: a UE with two serving cells selects
    // from the two-cell tables even when only its primary cell was
    // scheduled (the secondary cell's HARQ-ACK then DTX); unlike FDD and
    // M = 1, those differ from the one-cell multiplexing tables.
    const bool cs_m = cell->is_tdd && st->m >= 2 && ue->c.serv_cell_count >= 2 &&
                      fmt == ACK_NACK_FMT_CS;
    if (cs_m) {
        st->n_cells = 2;
        tdd_pucch_ack_cs_m_start(cell, ue, t, st->m, e, st);
        st->n_ack_bits = 4;
        bits = 2;
    } else if (a->scell && ue->c.serv_cell_count >= 2) {
        int n_res[4];
        int8_t rc[4], rw[4];
        const int n = pucch_ack_cs_1_start(cell, ue, slot, n_res, rc, rw);
        for (int i = 0; i < n; i++)
            add_res1(e, st, n_res[i], 2, rc[i], rw[i]);
        st->n_ack_bits = (uint8_t)n;
        bits = 2;
    } else if (!cell->is_tdd) {
        const DlDataTransfer *p = a->n_pc > 0 ? a->pc[0] : nullptr;
        const int cw = p && p->n_codeword == 2 ? 2 : 1;
        add_res1(e, st, p ? n1_of_proc(cell, t, p, 1) : cell->n1_pucch_an, cw, 0, 0);
        st->n_ack_bits = (uint8_t)cw;
        bits = cw;
    } else {
        const int m_total = st->m;
        const bool mux = (fmt == ACK_NACK_FMT_MULTIPLEXING || fmt == ACK_NACK_FMT_CS) &&
                         m_total > 1 && !ue->ulp.mux_as_bundling;
        bits = mux ? 2 : (a->max_cw ? a->max_cw : 1);
        for (int i = 0; i < a->n_pc; i++) {
            const DlDataTransfer *p = a->pc[i];
            int m = tdd_window_index(cell->uldl_config, t % 10, p->sf);
            add_res1(e, st, n1_of_proc(cell, t, p, m_total), bits, 0, m < 0 ? 0 : m);
        }
        st->n_ack_bits = (uint8_t)bits;
    }
    if (sr) {
        st->sr = 1;
        add_res1(e, st, ue->res.n1_pucch_sr, cell->is_tdd ? 2 : bits, -1, -1);
    }
}

// PUCCH of a bandwidth-reduced UE at t: the HARQ-ACK, SR and CSI due at t
// open repetition contexts; in a valid BL/CE uplink subframe the active
// context of the highest kind sends its PUCCH (the opening subframe with
// what it carries, the later ones as its repetitions).
void
prep_br_pucch(PrepCtx *c, UeServCell *sc, bool want_ack, bool sr_occ, bool csi, int n_cqi,
              int n_ri, int subband, int csi_cell)
{
    LteCell *cell = c->cell;
    LteUeCtx *ue = sc->ue;
    const int t = c->tti;
    const LteSfPattern *ul = cell->br.ul_sf.present ? &cell->br.ul_sf.pat : nullptr;
    BrPucchRep *reps = ue->br_pucch_rep;
    for (int i = 0; i < MAX_BR_PUCCH_REP; i++)
        if (reps[i].active && diff_tti(reps[i].last_tti, t) < 0)
            reps[i].active = 0;
    AckInfo a;
    ack_info(cell, ue, t, &a);
    const bool ack = want_ack && a.total > 0;
    const bool connected = ue->c.state == UE_STATE_CONNECTED;
    // Repetition indices: format 1 and format 2 of the UE's configuration,
    // else its CE level's (CE mode A: 1, 2, 4, 8).
    int lv = ue->br_ce_level < cell->br.n_ce_levels ? ue->br_ce_level : cell->br.n_ce_levels - 1;
    const LteBrCeLevel *ce = lv >= 0 ? &cell->br.ce[lv] : nullptr;
    // A CE mode B UE reads its configured index in the CE mode B table (4,
    // 8, 16, 32), entries 4..7 of the context's table.
    const int mode_b = ue->br_cfg.pucch_rep && br_ue_ce_mode_b(cell, ue) ? 4 : 0;
    const int idx1 =
            (ue->br_cfg.pucch_rep ? ue->br_cfg.pucch_rep_f1 : ce ? ce->pucch_fmt1_n_rep : 0) & 3;
    const int idx2 =
            (ue->br_cfg.pucch_rep ? ue->br_cfg.pucch_rep_f2 : ce ? ce->pucch_fmt2_n_rep : 0) & 3;
    UeMeasGap gaps[2];
    br_ue_meas_gaps(ue, gaps);
    // One context per kind at a time: a UE repeating a PUCCH cannot start
    // another of the same kind, which also bounds the contexts in use.
    // The later subframes of a context are linked so that they are
    // prepared even when nothing else is due there.
    auto link_reps = [cell, sc](const BrPucchRep *pr) {
        int u = pr->first_tti;
        for (int k = 0; k < 32 && u != pr->last_tti; k++) {
            u = br_ul_next_tti(cell, u);
            if (diff_tti(pr->last_tti, u) < 0)
                break;
            const int idx = u % UCI_PATTERN_LEN;
            UeUciItem *it = &sc->res.uci[idx];
            it->sc = sc;
            it->br_pucch_rep = 1;
            uci_item_relink(it, idx);
        }
    };
    auto active_kind = [reps](int kind) {
        for (int i = 0; i < MAX_BR_PUCCH_REP; i++)
            if (reps[i].active && reps[i].kind == kind)
                return true;
        return false;
    };
    if (ack) {
        // A new HARQ-ACK ends the repetitions of an earlier one (whose
        // feedback went with its first subframe).
        for (int i = 0; i < MAX_BR_PUCCH_REP; i++)
            if (reps[i].active && reps[i].kind == PUCCH_HARQ_ACK)
                reps[i].active = 0;
        BrPucchRep *pr = rx_pucch_rep_create_context(reps, gaps, ul, idx1 + mode_b, t);
        pr->kind = PUCCH_HARQ_ACK;
        // In the cell's BR format 1 region: the process holds the MPDCCH's
        // ECCE with the DCI's offset (biased by 2), which SIB2-BR's
        // n1PUCCH-AN (the region's start + 2) completes. SPS keeps its list.
        const DlDataTransfer *ap = a.n_pc > 0 ? a.pc[0] : nullptr;
        pr->resource = !ap                            ? cell->n1_pucch_an
                       : ap->sps_kind == DL_DT_SPS_TX ? n1_of_proc(cell, t, ap, 1)
                                                      : cell->br.an_start + ap->first_cce;
        link_reps(pr);
    }
    if (sr_occ && connected && !active_kind(PUCCH_SR)) {
        BrPucchRep *pr = rx_pucch_rep_create_context(reps, gaps, ul, idx1 + mode_b, t);
        pr->kind = PUCCH_SR;
        pr->resource = ue->res.n1_pucch_sr;
        link_reps(pr);
    }
    if (csi && connected && !active_kind(PUCCH_CSI)) {
        BrPucchRep *pr = rx_pucch_rep_create_context(reps, gaps, ul, idx2 + mode_b, t);
        pr->kind = PUCCH_CSI;
        pr->resource = sc->res.n2_pucch;
        ue->br_rep_cqi_bits = (uint8_t)n_cqi;
        ue->br_rep_ri_bits = (uint8_t)n_ri;
        link_reps(pr);
    }
    if (ul && !lte_sf_is_valid(ul, t))
        return;
    BrPucchRep *pr = nullptr;
    for (int i = 0; i < MAX_BR_PUCCH_REP; i++)
        if (reps[i].active && diff_tti(reps[i].first_tti, t) <= 0 &&
            diff_tti(reps[i].last_tti, t) >= 0 && (!pr || reps[i].kind > pr->kind))
            pr = &reps[i];
    if (!pr)
        return;
    const bool first = pr->first_tti == t;
    PucchState *st;
    LteUlPucchEntry *e = add_pucch(c, &st);
    e->rnti = ue->c.rnti;
    st->ue = ue;
    st->ue_id = ue->c.enb_ue_id;
    st->sc = sc;
    st->tti = t;
    st->pucch_gen = ue->ulp.pucch_gen;
    st->m = 1;
    if (pr->kind == PUCCH_HARQ_ACK) {
        e->kind = PUCCH_KIND_F1;
        st->ack = first;
        st->n_ack_bits = 1;
        add_res1(e, st, pr->resource, 1, 0, 0);
    } else if (pr->kind == PUCCH_SR) {
        e->kind = PUCCH_KIND_F1;
        st->sr = first;
        add_res1(e, st, pr->resource, 0, -1, -1);
    } else {
        const int prio = pr->kind;
        TVK_ASSERT(prio == PUCCH_CSI);
        e->kind = PUCCH_KIND_F2;
        e->n_pucch23 = (uint16_t)pr->resource;
        e->n_cqi_bits = (uint8_t)(ue->br_rep_cqi_bits + ue->br_rep_ri_bits);
        st->csi = first;
        st->n_cqi_bits = ue->br_rep_cqi_bits;
        st->n_ri_bits = ue->br_rep_ri_bits;
        st->subband = (uint8_t)(first ? subband : 0);
        st->csi_cell = (int8_t)(first ? csi_cell : -1);
    }
}

// The item's part of t; returns nothing: entries go to the list.
void
prep_item(PrepCtx *c, UeUciItem *it)
{
    LteCell *cell = c->cell;
    UeServCell *sc = it->sc;
    LteUeCtx *ue = sc->ue;
    const int t = c->tti;
    const bool special = cell->is_tdd && cell->sf_type[c->sf] == 2;
    UeServCell *pcell = ue->c.serv_cells[0];
    const bool is_pcell = sc == pcell;

    // HARQ-ACK and CSI of this item.
    bool want_ack = false, want_csi = false;
    if (is_pcell) {
        if (!it->uci_on_scell) {
            want_ack = it->harq_ack;
            want_csi = it->cqi;
        }
    } else if (it->carries_uci) {
        const UeUciItem *pi = &pcell->res.uci[t % UCI_PATTERN_LEN];
        want_ack = pi->harq_ack;
        want_csi = pi->cqi;
    }
    UlDataTransfer *harq = it->pusch;
    // A repetition run whose expected subframe was never prepared (an
    // uplink TTI skipped under load) cannot be completed: it ends as lost.
    if (harq && ue->br && harq->state == UL_DT_WAIT_RX && harq->n_sf > 1 &&
        diff_tti(harq->rx_tti, t) < 0)
        ul_harq_pusch_lost(cell, sc, harq, harq->rx_tti);
    const bool pusch = harq && harq->state == UL_DT_WAIT_RX && harq->rx_tti == t;

    if (ue_in_meas_gap(ue, t)) {
        // Nothing is received: HARQ-ACK counts as ACK, the PUSCH as lost.
        if (want_ack) {
            const uint8_t v[2] = {HARQ_ACK, HARQ_ACK};
            const int ret_val = ue_apply_harq_ack_all(ue, t % UE_ACK_RING, v);
            TVK_ASSERT(ret_val == 0);
            ue_ack_slot_release(ue, t % UE_ACK_RING);
            if (cell->cell_common.log && cell->cell_common.log->level[LOG_LAYER_PHY] >=
                                                 LOG_LEVEL_DEBUG) {
                lte_cell_log(cell, ue->c.enb_ue_id, t, 0, ue->c.rnti, 7,
                             "PDSCH: implicit ack in measurement gap\n");
                lte_log_stop(cell->cell_common.log);
            }
        }
        if (pusch) {
            if (!ue->br && !cell->cell_common.ntn)
                ue_add_phich_to_sched(sc, harq, UL_HI_RETX);
            else
                harq->state = UL_DT_WAIT_RETX;
        }
        return;
    }

    // SRS in UpPTS: nothing else of the item.
    if (special) {
        if (it->srs && cell->srs_present && sc->res.srs_slot >= 0 && cell->srs_period > 0) {
            const int n = n_uppts_srs(cell);
            for (int i = 0; i < n; i++)
                if ((t + i - n + 1 + cell->srs_period) % cell->srs_period ==
                    sc->res.srs_offset % cell->srs_period)
                    srs_entry(c, sc, 1, i, n);
        }
        return;
    }

    const bool srs = it->srs && srs_due(cell, ue, sc, t);
    const bool sr_occ = is_pcell && it->sr && ue->res.sr_period > 0 && ue->res.n1_pucch_sr >= 0 &&
                        !pusch && t % ue->res.sr_period == ue->res.sr_offset % ue->res.sr_period;
    int n_cqi = 0, n_ri = 0, subband = 0, csi_cell = -1;
    if (want_csi)
        ue_get_periodic_csi(ue, t, 1, &n_cqi, &n_ri, &subband, &csi_cell);
    const bool csi = n_cqi + n_ri > 0;

    if (ue->br && is_pcell && !pusch) {
        prep_br_pucch(c, sc, want_ack, sr_occ, csi, n_cqi, n_ri, subband, csi_cell);
    } else if (pusch) {
        if (rx_pusch_prepare_fn)
            rx_pusch_prepare_fn(cell, c->sd, sc, harq, t, want_ack, csi ? n_cqi : 0,
                                csi ? n_ri : 0);
    } else if (is_pcell && (want_ack || sr_occ || csi)) {
        AckInfo a;
        ack_info(cell, ue, t, &a);
        const bool ack = want_ack && a.total > 0;
        // An ACK/NACK repetition of an earlier subframe's HARQ-ACK: the UE
        // repeats it on its repetition resource (TS 36.213 10.1.2.1); the
        // first transmission was the one applied.
        const UeAckRingEntry *ar = &ue->ack_ring[t % UE_ACK_RING];
        const bool rep = want_ack && !ack && ue->an_rep_factor > 1 && ar->tti == t &&
                         ar->rep_idx > 0;
        if (ack || rep || sr_occ || csi) {
            PucchState *st;
            LteUlPucchEntry *e = add_pucch(c, &st);
            e->rnti = ue->c.rnti;
            st->ue = ue;
            st->ue_id = ue->c.enb_ue_id;
            st->sc = sc;
            st->tti = t;
            st->pucch_gen = ue->ulp.pucch_gen;
            st->m = (uint8_t)(cell->is_tdd ? tdd_dl_association_set(cell->uldl_config, c->sf, nullptr)
                                           : 1);
            if (st->m == 0)
                st->m = 1;
            st->ack = ack;
            const int fmt = ue->res.ack_nack_fmt;
            const int slot = t % UE_ACK_RING;
            if (ack && fmt == ACK_NACK_FMT_PUCCH_3 &&
                !(a.total == 1 && a.n_pc == 1 && !cell->is_tdd)) {
                // Format 3: HARQ-ACK, the SR bit and, when it fits, the CSI.
                e->kind = PUCCH_KIND_F3;
                int an = ue->ack_ring[slot].an_index;
                if (an < 1 || an > 4)
                    an = 1;
                e->n_pucch23 = (uint16_t)get_n3_pucch(cell, ue, an);
                int n_ack = ue_get_n_harq_ack_bits(ue, slot, 0);
                const int n_sr = sr_occ ? 1 : 0;
                const int n_csi = n_cqi + n_ri;
                bool with_csi = false;
                if (csi && cell->csi.simultaneous_ack_nack_and_cqi_format3) {
                    if (n_ack + n_sr + n_csi <= PUCCH3_MAX_BITS) {
                        with_csi = true;
                    } else if (ue_get_n_harq_ack_bits(ue, slot, 1) + n_sr + n_csi <=
                               PUCCH3_MAX_BITS) {
                        n_ack = ue_get_n_harq_ack_bits(ue, slot, 1);
                        st->spatial_bundling = 1;
                        with_csi = true;
                    }
                }
                if (!with_csi && n_ack + n_sr > PUCCH3_MAX_BITS) {
                    n_ack = ue_get_n_harq_ack_bits(ue, slot, 1);
                    st->spatial_bundling = 1;
                }
                st->sr = (uint8_t)n_sr;
                if (with_csi) {
                    st->csi = 1;
                    st->n_cqi_bits = (uint8_t)n_cqi;
                    st->n_ri_bits = (uint8_t)n_ri;
                    st->subband = (uint8_t)subband;
                    st->csi_cell = (int8_t)csi_cell;
                }
                st->n_ack_bits = (uint8_t)n_ack;
                e->n_ack_bits = (uint8_t)n_ack;
                e->n_cqi_bits = (uint8_t)(n_ack + n_sr + (with_csi ? n_csi : 0));
            } else if (ack && csi && cell->csi.simultaneous_ack_nack_and_cqi && !a.scell &&
                       !a.sps) {
                // Format 2a/2b.
                e->kind = PUCCH_KIND_F2;
                e->n_pucch23 = (uint16_t)pcell->res.n2_pucch;
                const int nb = cell->is_tdd ? 2 : (a.max_cw ? a.max_cw : 1);
                e->n_ack_bits = (uint8_t)nb;
                e->n_cqi_bits = (uint8_t)(n_cqi + n_ri);
                st->n_ack_bits = (uint8_t)nb;
                st->csi = 1;
                st->n_cqi_bits = (uint8_t)n_cqi;
                st->n_ri_bits = (uint8_t)n_ri;
                st->subband = (uint8_t)subband;
                st->csi_cell = (int8_t)csi_cell;
            } else if (ack) {
                // Format 1a/1b or channel selection; a CSI report is dropped.
                prep_ack_f1(c, ue, &a, e, st, sr_occ);
            } else if (rep) {
                // Format 1a/1b on the repetition resource, nothing else.
                e->kind = PUCCH_KIND_F1;
                const int bits = ue_dl_two_codewords(ue);
                add_res1(e, st, ue->an_rep_res, bits, 0, 0);
                st->n_ack_bits = (uint8_t)bits;
                if (sr_occ) {
                    st->sr = 1;
                    add_res1(e, st, ue->res.n1_pucch_sr, bits, -1, -1);
                }
            } else if (csi) {
                e->kind = sr_occ ? PUCCH_KIND_F2_SR : PUCCH_KIND_F2;
                e->n_pucch23 = (uint16_t)pcell->res.n2_pucch;
                e->n_cqi_bits = (uint8_t)(n_cqi + n_ri);
                st->csi = 1;
                st->n_cqi_bits = (uint8_t)n_cqi;
                st->n_ri_bits = (uint8_t)n_ri;
                st->subband = (uint8_t)subband;
                st->csi_cell = (int8_t)csi_cell;
                if (sr_occ) {
                    st->sr = 1;
                    add_res1(e, st, ue->res.n1_pucch_sr, 0, -1, -1);
                }
            } else {
                // SR alone.
                e->kind = PUCCH_KIND_F1;
                st->sr = 1;
                add_res1(e, st, ue->res.n1_pucch_sr, 0, -1, -1);
            }
        }
    }
    if (srs)
        srs_entry(c, sc, 0, 0, 1);
}

// Clean-up of an item after the TTI (see the item's record).
void
item_done(LteCell *cell, UeUciItem *it, int t)
{
    UeServCell *sc = it->sc;
    LteUeCtx *ue = sc->ue;
    const int idx = t % UCI_PATTERN_LEN;
    it->pusch = nullptr;
    if (!it->uci_on_scell)
        it->harq_ack = 0;
    it->uci_on_scell = 0;
    if (it->carries_uci && sc != ue->c.serv_cells[0]) {
        UeUciItem *pi = &ue->c.serv_cells[0]->res.uci[idx];
        // Its CSI flag is the occasion pattern's and stays.
        pi->harq_ack = 0;
        uci_item_relink(pi, idx);
    }
    it->carries_uci = 0;
    it->pusch_uci = 0;
    it->br_pucch_rep = 0;
    (void)cell;
    uci_item_relink(it, idx);
}

} // namespace

void
rx_pucch_pusch_prepare(LteCell *cell, int ul_tti, LteUlSubframeData *sd)
{
    PrepCtx c = {};
    c.cell = cell;
    c.sd = sd;
    c.tti = ul_tti;
    c.sf = ul_tti % 10;
    rx_pucch_states_clear(cell, ul_tti);
    const int slot = ul_tti % UL_PREP_SLOTS;
    c.st = cell->ulp.pucch_st[slot];
    c.st_cap = cell->ulp.pucch_st_cap[slot];
    c.srs_st = cell->ulp.srs_st[slot];
    c.srs_st_cap = cell->ulp.srs_st_cap[slot];
    if (!cell->ulp.srs_ready && cell->srs_present) {
        LteSrsCellSettings cs = {};
        cs.enabled = 1;
        cs.bw_config = (uint8_t)cell->srs_bandwidth_config;
        cs.sf_config = (uint8_t)cell->srs_subframe_config;
        cs.max_up_pts = cell->srs_max_up_pts;
        srs_init_config(&cell->ulp.srs, &cs, cell->is_tdd, cell->ul_demod_cfg.n_rb_ul,
                        cell->uldl_config, nullptr);
        cell->ulp.srs_ready = 1;
    }
    const int idx = ul_tti % UCI_PATTERN_LEN;
    ListHead *l = &cell->uci_lists[idx];
    if (l->next && !list_empty(l)) {
        if (cell->is_tdd)
            TVK_ASSERT(cell->sf_type[c.sf] != 0);
        // The walk may unlink items (a carrying secondary cell releases the
        // primary cell's one): it runs over a copy of the list.
        int n = 0;
        UeUciItem *it;
        list_for_each_entry(it, l, link)
            n++;
        auto **items = static_cast<UeUciItem **>(dsu_stack_malloc(sizeof(UeUciItem *) * (size_t)n));
        int i = 0;
        list_for_each_entry(it, l, link)
            items[i++] = it;
        for (i = 0; i < n; i++) {
            it = items[i];
            UeServCell *sc = it->sc;
            LteUeCtx *ue = sc ? sc->ue : nullptr;
            if (!ue || ue->free_deferred || !sc->active)
                continue;
            const int s = ue->c.state;
            if (s != UE_STATE_RECV_MSG3 && s != UE_STATE_CONN_SETUP && s != UE_STATE_CONNECTED)
                continue;
            prep_item(&c, it);
            item_done(cell, it, ul_tti);
        }
        dsu_stack_free(items);
    }
    const int k = ul_tti % UL_PREP_SLOTS;
    cell->ulp.pucch_st[k] = c.st;
    cell->ulp.pucch_st_cap[k] = c.st_cap;
    cell->ulp.n_pucch_st[k] = sd->n_pucch;
    cell->ulp.srs_st[k] = c.srs_st;
    cell->ulp.srs_st_cap[k] = c.srs_st_cap;
    cell->ulp.n_srs_st[k] = sd->n_srs;
    cell->ulp.st_tti[k] = ul_tti;
}

void
ue_add_srs_rx(LteCell *cell, LteUlSubframeData *sd, SrsState **st, int *st_cap, UeServCell *sc,
              int ul_tti, int up_pts, int sym, int n_sym)
{
    if (!cell->ulp.srs_ready)
        return;
    // The list and its state records grow together, kept between TTIs.
    grow_to(&sd->srs, &sd->srs_cap, sd->n_srs + 1);
    grow_to(st, st_cap, sd->n_srs + 1);
    LteSrsUeParams p = {};
    p.b_srs = cell->srs_bandwidth;
    p.b_hop = cell->srs_hopping_bandwidth;
    p.t_srs = cell->srs_period;
    p.n_rrc = sc->res.srs_freq_pos;
    p.t_offset = sc->res.srs_offset;
    int bw = 0;
    const int first =
            lte_srs_position(&bw, &cell->ulp.srs, &p, ul_tti / 10, ul_tti % 10, up_pts, sym);
    LteUlSrsEntry *e = &sd->srs[sd->n_srs];
    memset(e, 0, sizeof(*e));
    e->first_rb = (uint8_t)first;
    e->n_rb = (uint8_t)bw;
    e->symb_from_end = (uint8_t)(up_pts ? n_sym - 1 - sym : 0);
    e->comb = (uint8_t)sc->res.srs_comb;
    e->cyclic_shift = (uint8_t)sc->res.srs_cyclic_shift;
    e->snr = -200.0f;
    SrsState *s = &(*st)[sd->n_srs];
    s->ue = sc->ue;
    s->ue_id = sc->ue->c.enb_ue_id;
    s->sc = sc;
    sd->n_srs++;
}

namespace
{

// The SRS results of a work list, each of a UE still in place with a
// measured SNR: srs_result_handle().
void
srs_results(LteCell *cell, const LteUlSubframeData *sd, const SrsState *st, int n, int received,
            int ul_tti)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!received || !enb || !enb->ue_id_map)
        return;
    if (n > sd->n_srs)
        n = sd->n_srs;
    for (int i = 0; i < n; i++) {
        const LteUlSrsEntry *e = &sd->srs[i];
        const SrsState *s = &st[i];
        if (!s->ue || !(e->snr > -200.0f) || !isfinite(e->snr))
            continue;
        UECommon *u = enb_find_ue_by_id(enb, s->ue_id, true, true);
        if (u != &s->ue->c || u->type != UE_TYPE_LTE || s->ue->free_deferred)
            continue;
        bool found = false;
        for (int k = 0; k < u->serv_cell_count && !found; k++)
            found = u->serv_cells[k] == s->sc;
        if (found)
            srs_result_handle(s->sc, e, ul_tti);
    }
}

} // namespace

void
rx_pucch_states_clear(LteCell *cell, int ul_tti)
{
    const int k = ul_tti % UL_PREP_SLOTS;
    PucchState *st = cell->ulp.pucch_st[k];
    const int n = cell->ulp.n_pucch_st[k];
    cell->ulp.n_pucch_st[k] = 0;
    cell->ulp.n_srs_st[k] = 0;
    // States whose results never came back: their HARQ-ACK counts as not
    // received, so that no DL process waits forever.
    for (int i = 0; i < n; i++) {
        LteUlPucchEntry none = {};
        none.kind = PUCCH_KIND_F1;
        none.detected_res = -1;
        ue_handle_pucch(cell, &none, &st[i]);
    }
}

void
rx_pucch_states_free(LteCell *cell)
{
    for (int k = 0; k < UL_PREP_SLOTS; k++) {
        tvk_free(cell->ulp.pucch_st[k]);
        tvk_free(cell->ulp.srs_st[k]);
        cell->ulp.pucch_st[k] = nullptr;
        cell->ulp.srs_st[k] = nullptr;
        cell->ulp.n_pucch_st[k] = cell->ulp.n_srs_st[k] = 0;
        cell->ulp.pucch_st_cap[k] = cell->ulp.srs_st_cap[k] = 0;
    }
}

void
rx_pucch_results(LteCell *cell, int ul_tti, LteUlSubframeData *sd, int received)
{
    const int k = ul_tti % UL_PREP_SLOTS;
    if (cell->ulp.n_srs_st[k] > 0 && cell->ulp.st_tti[k] == ul_tti)
        srs_results(cell, sd, cell->ulp.srs_st[k], cell->ulp.n_srs_st[k], received, ul_tti);
    cell->ulp.n_srs_st[k] = 0;
    PucchState *st = cell->ulp.pucch_st[k];
    int n = cell->ulp.n_pucch_st[k];
    if (n == 0 || cell->ulp.st_tti[k] != ul_tti) {
        rx_pucch_states_clear(cell, ul_tti);
        return;
    }
    // The records stay in the slot's kept array; the count goes first so
    // that nothing handles them twice.
    cell->ulp.n_pucch_st[k] = 0;
    if (n > sd->n_pucch)
        n = sd->n_pucch;
    for (int i = 0; i < n; i++) {
        LteUlPucchEntry *e = &sd->pucch[i];
        if (!received) {
            // Not received: nothing detected, no CSI read from the entry.
            LteUlPucchEntry none = {};
            none.kind = PUCCH_KIND_F1;
            none.detected_res = -1;
            ue_handle_pucch(cell, &none, &st[i]);
            continue;
        }
        ue_handle_pucch(cell, e, &st[i]);
    }
}
