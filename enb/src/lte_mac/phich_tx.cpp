/// The PHICH of the LTE MAC: the booking of the HARQ indicator of a received
/// PUSCH, the per-TTI PHICH pass with the choice between a non-adaptive
/// retransmission on the same resources and an adaptive one granted later by
/// a DCI format 0, and the recount of a serving cell's HARQ processes.
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_sched.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

enum {
    LOG_CH_PUSCH = 0,
    LOG_CH_PHICH = 8,
    LOG_DIR_DL = 0,
    LOG_DIR_UL = 1,
};

inline int
tti_add(int tti, int d)
{
    const int r = (tti + d) % 10240;
    return r < 0 ? r + 10240 : r;
}

inline bool
phy_log_on(const LteCell *cell, int level)
{
    const LogCtx *log = cell->cell_common.log;
    return log && log->level[LOG_LAYER_PHY] >= level;
}

inline int
proc_rnti(const UeServCell *sc, const UlDataTransfer *p)
{
    const LteUeCtx *ue = sc->ue;
    return p->sps && ue->sps_crnti ? ue->sps_crnti : ue->c.rnti;
}

inline int
proc_index(const UeServCell *sc, const UlDataTransfer *p)
{
    return (int)(p - sc->ul_harq);
}

// A debug line of the UE on the PUSCH channel at the current TTI.
void
pusch_note(const UeServCell *sc, const UlDataTransfer *p, const char *text)
{
    const LteCell *cell = sc->cell;
    if (!phy_log_on(cell, LOG_LEVEL_DEBUG))
        return;
    lte_cell_log(cell, sc->ue->c.enb_ue_id, cell->tti.dl_tti, LOG_DIR_UL, proc_rnti(sc, p),
                 LOG_CH_PUSCH, "%s", text);
    lte_log_stop(cell->cell_common.log);
}

inline bool
slot_linked(const UePhichSlot *s)
{
    return s->link.next && !list_empty(&s->link);
}

inline bool
rb_free(const uint64_t m[2], int start, int n)
{
    if (start < 0 || n <= 0 || start + n > 128)
        return false;
    for (int k = start; k < start + n; k++)
        if (m[k >> 6] >> (k & 63) & 1)
            return false;
    return true;
}

inline void
rb_mark(uint64_t m[2], int start, int n)
{
    for (int k = start; k < start + n && k < 128; k++)
        if (k >= 0)
            m[k >> 6] |= uint64_t(1) << (k & 63);
}

// The next uplink subframe after @p tti (the next one in FDD).
int
next_ul_tti(const LteCell *cell, int tti)
{
    int t = tti_add(tti, 1);
    if (!cell->is_tdd)
        return t;
    for (int i = 0; i < 10 && cell->sf_type[t % 10] != 1; i++)
        t = tti_add(t, 1);
    return t;
}

// The measurement-gap windows of the scheduling element at @p tti.
bool
in_meas_gap(const LteCell *cell, const UeServCell *sc, int tti)
{
    if (sc->sched_elem_idx < 0)
        return false;
    const SchedElem *se = &cell->sched_elem[sc->sched_elem_idx];
    for (const SchedGap &g : se->gap) {
        if (g.offset < 0 || g.period == 0)
            continue;
        if ((tti + g.period - g.offset) % g.period < g.len)
            return true;
    }
    return false;
}

bool
sps_occasion(const LteCell *cell, const UeServCell *sc, int tti)
{
    if (sc->sched_elem_idx < 0)
        return false;
    const SchedElem *se = &cell->sched_elem[sc->sched_elem_idx];
    return se->ul_sps_offset >= 0 && se->ul_sps_interval > 0 &&
           tti % se->ul_sps_interval == se->ul_sps_offset;
}

// Subframes from the PUSCH of @p p to its non-adaptive retransmission.
int
retx_delay(const LteCell *cell, const UeServCell *sc, const UlDataTransfer *p)
{
    const LteUeCtx *ue = sc->ue;
    const bool bundle = ue->ttib && p->n_sf > 1;
    if (cell->is_tdd)
        return ul_tdd_retx_delay(cell->uldl_config, p->rx_tti % 10, bundle);
    const int k = cell->harq_delay ? cell->harq_delay : 4;
    if (bundle)
        return k + (cell->mac.tti_bundling.e_harq_pattern ? 5 : 9);
    return k + 4;
}

// Whether the non-adaptive retransmission at @p next finds the process's
// resources free and with the same hopping type.
bool
retx_resources_free(const LteCell *cell, const UlDataTransfer *p, int next)
{
    const int hop = cell->rb_params.msg3_hopping[next % 40];
    const int type = p->alloc_type == 3 ? 0 : p->alloc_type;
    if (hop != type)
        return false;
    uint64_t m[2];
    ul_rb_mask_union(cell, m, next, p->n_sf ? p->n_sf : 1, nullptr);
    const LteCellUeOptions *o = &cell->ueo;
    if (o->pusch_fixed_rb_forced && o->pusch_fixed_rb_mask[next % 10])
        return true;
    const UlHopAlloc a = {p->alloc_type, p->hopping_bits, p->rb_start, p->n_rb};
    const int start = pusch_hopped_rb_start(cell, &a, (p->n_retx + 1) & 1);
    if (!rb_free(m, start, p->n_rb))
        return false;
    if (p->alloc_type == 3 && !rb_free(m, p->rb_start2, p->n_rb2))
        return false;
    return true;
}

// Non-adaptive retransmission of @p p at @p next: the PRBs of every
// subframe of the grant are taken and the bytes of the TTI grow.
void
book_non_adaptive(LteCell *cell, UlDataTransfer *p, int next)
{
    const UlHopAlloc a = {p->alloc_type, p->hopping_bits, p->rb_start, p->n_rb};
    const int start = pusch_hopped_rb_start(cell, &a, (p->n_retx + 1) & 1);
    int t = next;
    const int n_sf = p->n_sf ? p->n_sf : 1;
    for (int i = 0; i < n_sf; i++) {
        LteUlSubframeAlloc *u = &cell->ul_sf[t % LTE_UL_SF_RING];
        rb_mark(u->rb_map, start, p->n_rb);
        if (p->alloc_type == 3)
            rb_mark(u->rb_map, p->rb_start2, p->n_rb2);
        t = next_ul_tti(cell, t);
    }
    cell->ul_sf[next % LTE_UL_SF_RING].bytes += p->tb_len + ul_tb_crc_bytes(p->tb_len);
}

} // namespace

int
ul_phich_tti(const LteCell *cell, int pusch_tti)
{
    if (!cell->is_tdd)
        return tti_add(pusch_tti, 4);
    return tti_add(pusch_tti, tdd_phich_delay(cell->uldl_config, pusch_tti % 10));
}

void
ue_add_phich_to_sched(UeServCell *sc, UlDataTransfer *p, int hi_input)
{
    LteCell *cell = sc->cell;
    p->hi_input = (uint8_t)hi_input;
    p->state = UL_DT_WAIT_ACK;
    // A bundle is acknowledged after its last subframe.
    int last = p->rx_tti;
    for (int i = 1; i < p->n_sf && !p->sps; i++)
        last = next_ul_tti(cell, last);
    const int tx_tti = ul_phich_tti(cell, last);
    int i_phich = 0;
    if (cell->is_tdd && cell->uldl_config == 0 && tdd_phich_delay(0, last % 10) == 6) {
        const LteCell *s = cell;
        TVK_ASSERT(s->is_tdd && s->uldl_config == 0 && (tx_tti % 5) == 0);
        i_phich = 1;
    }
    UePhichSlot *slot = &sc->phich_sched[tx_tti % LTE_PHICH_SCHED_SLOTS];
    if (!slot_linked(slot)) {
        ListHead *l = &cell->phich_sched_list_per_sf[tx_tti % LTE_CELL_PHICH_LISTS];
        if (!l->next)
            init_list_head(l);
        list_add_tail(&slot->link, l);
        slot->proc[0] = slot->proc[1] = nullptr;
    }
    slot->sc = sc;
    TVK_ASSERT(slot->proc[i_phich] == nullptr || slot->proc[i_phich] == p);
    slot->proc[i_phich] = p;
}

int
tx_phich1(UeServCell *sc, UlDataTransfer *p, int i_phich)
{
    LteCell *cell = sc->cell;
    LteUeCtx *r = sc->ue;
    TVK_ASSERT(!r->br);
    UlDataTransfer *uldt = p;
    TVK_ASSERT(uldt->state == UL_DT_WAIT_ACK);
    const bool se = sc->sched_elem_idx >= 0;
    TVK_ASSERT(se);
    const int state = r->c.state;
    if (state != UE_STATE_RECV_MSG3 && state != UE_STATE_CONN_SETUP && state != UE_STATE_CONNECTED)
        return 0;

    const int cur = cell->tti.dl_tti;
    const bool test_pusch = r->sched.test_ue && cell->test_mode_type == 1;
    int hi = 1, ret = 0;
    switch (p->hi_input) {
    case UL_HI_ACK_END_UE:
        hi = 1;
        p->state = UL_DT_NONE;
        ret = -1;
        break;
    case UL_HI_NACK_NO_RETX:
    case UL_HI_ACK:
        hi = p->hi_input;
        p->state = p->tb_len > 0 ? UL_DT_WAIT_RETX : UL_DT_NONE;
        break;
    default: {
        if (in_meas_gap(cell, sc, cur)) {
            p->state = UL_DT_WAIT_RETX;
            pusch_note(sc, p, "implicit ACK in measurement gap\n");
            break;
        }
        if (test_pusch && !cell->test_pusch_retx) {
            p->state = UL_DT_NONE;
            break;
        }
        if (cell->ueo.force_adaptive_retransmission || p->restart_rv) {
            p->state = UL_DT_WAIT_RETX;
            break;
        }
        const int d = retx_delay(cell, sc, p);
        const int next = tti_add(p->rx_tti, d);
        if (d <= 0) {
            p->state = UL_DT_WAIT_RETX;
            break;
        }
        if (sps_occasion(cell, sc, next)) {
            p->state = UL_DT_WAIT_RETX;
            pusch_note(sc, p, "Stop retransmission due to SPS scheduling\n");
            break;
        }
        if (cell->csc.enabled && next % (10 << cell->csc.period_log2) <= 9) {
            p->state = UL_DT_WAIT_RETX;
            pusch_note(sc, p, "Stop retransmission due to carrier sensing operation\n");
            break;
        }
        if (!retx_resources_free(cell, p, next)) {
            p->state = UL_DT_WAIT_RETX;
            pusch_note(sc, p, "adaptive retransmission to avoid collision\n");
            break;
        }
        hi = 0;
        p->state = UL_DT_WAIT_RX;
        p->rx_tti = next;
        p->rep_count = 0;
        p->pdcch_grant = 0;
        p->rv_idx = (uint8_t)ul_next_rv_idx(p->rv_idx);
        book_non_adaptive(cell, p, next);
        ue_resolve_scells_pusch_uci(sc, p, next, p->n_sf);
        LogCtx *log = cell->cell_common.log;
        if (phy_log_on(cell, LOG_LEVEL_INFO)) {
            lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_INFO);
            lte_log_set_ids(log, r->c.enb_ue_id, LOG_DIR_UL, cell->cell_common.cell_id);
            lte_log_set_phy_ids(log, cell->cell_common.cell_id, proc_rnti(sc, p), cur,
                                LOG_CH_PUSCH);
            lte_log_printf(log, "retx=%d harq=%d\n", p->n_retx, proc_index(sc, p));
            lte_log_stop(log);
        }
        break;
    }
    }

    // The indicator on the PHICH resource of the PUSCH (TS 36.213 9.1.2).
    const int n_group = cell->phich_groups > 0 ? cell->phich_groups : 1;
    const int n_sf = cell->dl_mod_cfg.cyclic_prefix == LTE_CP_NORMAL ? 4 : 2;
    const int n_dmrs = p->cyclic_shift;
    const int group = (p->rb_start + n_dmrs) % n_group + (i_phich ? n_group : 0);
    const int seq = (p->rb_start / n_group + n_dmrs) % (2 * n_sf);
    if (LteDlSfNode *node = cell->tti.node) {
        LtePhichEntry *e = lte_dl_sf_add_phich(node);
        e->hi = hi;
        e->n_phich_group = group;
        e->n_phich_seq = seq;
        e->gain = cell->phich_power;
    }
    if (phy_log_on(cell, LOG_LEVEL_DEBUG)) {
        lte_cell_log(cell, r->c.enb_ue_id, cur, LOG_DIR_DL, proc_rnti(sc, p), LOG_CH_PHICH,
                     "group=%d seq=%d hi=%d\n", group, seq, hi);
        lte_log_stop(cell->cell_common.log);
    }
    if (test_pusch && cell->test_pusch_external_harq_ack) {
        cell->test_pusch_harq_report |= 1u;
        const uint32_t bit = 1u << (i_phich + 1);
        cell->test_pusch_harq_report =
                hi ? cell->test_pusch_harq_report | bit : cell->test_pusch_harq_report & ~bit;
    }
    ue_update_ul_dl_harq(sc);
    return ret;
}

void
cell_tx_phich(LteCell *cell)
{
    ListHead *l = &cell->phich_sched_list_per_sf[cell->tti.dl_tti % LTE_CELL_PHICH_LISTS];
    if (!l->next)
        return;
    while (!list_empty(l)) {
        UePhichSlot *s = list_first_entry(l, UePhichSlot, link);
        list_del_init(&s->link);
        UeServCell *sc = s->sc;
        UlDataTransfer *p[2] = {s->proc[0], s->proc[1]};
        s->proc[0] = s->proc[1] = nullptr;
        LteUeCtx *ue = sc->ue;
        // A UE released earlier in this TTI (on another cell or list) is
        // only freed once the walks are over: its entries are passed over.
        if (ue->free_deferred)
            continue;
        int r = 0;
        for (int i = 0; i < 2 && r == 0; i++)
            if (p[i])
                r = tx_phich1(sc, p[i], i);
        if (r < 0)
            ue_free_deferred(ue);
    }
    TVK_ASSERT(list_empty(l));
}

void
ue_update_ul_dl_harq(UeServCell *sc)
{
    LteUeCtx *r = sc->ue;
    const uint32_t bit =
            sc->serv_cell_index >= 0 && sc->serv_cell_index < 32 ? 1u << sc->serv_cell_index : 0;
    int dl_retx = 0;
    for (int i = 0; i < sc->n_dl_harq_process && i < LTE_DL_HARQ_MAX; i++)
        if (sc->dl_harq[i].state == DL_DT_WAIT_RETX)
            dl_retx++;
    int ul_retx = 0, active = 0;
    for (int i = 0; i < LTE_UL_HARQ_MAX; i++) {
        const UlDataTransfer *p = &sc->ul_harq[i];
        if (p->state == UL_DT_WAIT_RETX)
            ul_retx++;
        if (p->state != UL_DT_NONE && p->tb_len > 0)
            active++;
    }
    r->sched.dl_retx_mask = dl_retx ? r->sched.dl_retx_mask | bit : r->sched.dl_retx_mask & ~bit;
    r->sched.ul_retx_mask = ul_retx ? r->sched.ul_retx_mask | bit : r->sched.ul_retx_mask & ~bit;
    TVK_ASSERT(r->n_ul_active >= sc->n_ul_active);
    r->n_ul_active -= sc->n_ul_active;
    sc->n_ul_active = active;
    r->n_ul_active += active;
    ue_update_sched_elem(sc);
}

void
ue_sc_ul_harq_end(UeServCell *sc)
{
    for (UePhichSlot &s : sc->phich_sched) {
        if (slot_linked(&s))
            list_del_init(&s.link);
        s.proc[0] = s.proc[1] = nullptr;
    }
    memset(sc->ul_harq, 0, sizeof(sc->ul_harq));
    LteUeCtx *r = sc->ue;
    if (r) {
        TVK_ASSERT(r->n_ul_active >= sc->n_ul_active);
        r->n_ul_active -= sc->n_ul_active;
    }
    sc->n_ul_active = 0;
}
