// DL scheduling of one UE serving cell in a TTI: HARQ retransmission or new
// transmission, codewords and layers, link adaptation, resource blocks,
// PDCCH, HARQ-ACK resource and commit; the DL link efficiency with its outer
// loop, the HARQ-ACK slot booking, and the simulated HARQ-ACK of the test UE.
#include "common/rnd.h"
#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_l1.h"
#include "libltephy/rb_alloc.h"

#include <limits.h>
#include <math.h>
#include <string.h>

namespace
{

// Efficiency of a fixed MCS by TBS column 0..43.
const float k_fixed_eff[44] = {
        0.213f, 0.281f, 0.339f, 0.436f, 0.553f, 0.679f, 0.795f, 0.95f,  1.067f, 1.222f, 1.338f,
        1.513f, 1.745f, 1.978f, 2.211f, 2.366f, 2.444f, 2.793f, 3.025f, 3.258f, 3.491f, 3.84f,
        4.131f, 4.305f, 4.655f, 4.829f, 5.585f, 5.004f, 5.004f, 5.353f, 5.585f, 6.051f, 6.284f,
        6.516f, 6.982f, 7.467f, 6.749f, 7.467f, 8.048f, 8.048f, 8.339f, 8.63f,  9.309f, 9.309f,
};

const uint8_t k_mcs_cfg_row[10] = {0, 1, 2, 0, 1, 1, 2, 2, 2, 2};

// TS 36.213 Table 10.1.3.1-1 read per DL subframe: k from a DL subframe to
// the UL subframe of its HARQ-ACK.
const uint8_t k_tdd_k[7][10] = {
        {4, 6, 5, 5, 4, 4, 6, 5, 5, 4},    {7, 6, 6, 5, 4, 7, 6, 6, 5, 4},
        {7, 6, 5, 4, 8, 7, 6, 5, 4, 8},    {4, 11, 10, 9, 8, 7, 6, 6, 5, 5},
        {12, 11, 10, 9, 8, 7, 7, 6, 5, 4}, {12, 11, 10, 9, 8, 7, 6, 5, 4, 13},
        {7, 7, 6, 5, 8, 7, 7, 6, 6, 5},
};
const uint8_t k_tdd_d[7] = {6, 7, 8, 11, 12, 13, 8};

// DL HARQ processes of TDD configurations 0..6 (TS 36.213 Table 7-1).
const uint8_t k_tdd_harq[7] = {4, 7, 10, 9, 12, 15, 6};

// Largest DL-SCH bits of one TTI and of one block by UE category 0..12
// (TS 36.306 Table 4.1-1, 4.1A-1).
const int32_t k_cat_max_bits[13][2] = {
        {1000, 1000},     {10296, 10296},   {51024, 51024},   {102048, 75376},   {150752, 75376},
        {299552, 149776}, {301504, 149776}, {301504, 149776}, {2998560, 299856}, {452256, 149776},
        {452256, 149776}, {603008, 195816}, {603008, 195816},
};

inline int
mod10240(int x)
{
    x %= 10240;
    return x < 0 ? x + 10240 : x;
}

inline bool
map_bit(const uint64_t *m, int rb)
{
    return (m[rb >> 6] >> (rb & 63)) & 1;
}

inline void
map_or_range(uint64_t *m, int start, int len)
{
    for (int rb = start; rb < start + len && rb < 128; rb++)
        m[rb >> 6] |= uint64_t(1) << (rb & 63);
}

int
ue_max_tbs(const LteUeCtx *ue, int per_cw)
{
    if (ue->dl_max_tbs > 0)
        return ue->dl_max_tbs;
    int cat = ue->ue_category;
    if (cat < 0 || cat > 12)
        cat = 4;
    return k_cat_max_bits[cat][per_cw ? 1 : 0] / 8;
}

// OR of the PRBs of @p a (both slots) into @p m.
void
alloc_mark_map(const LteCell *cell, uint64_t *m, const LteDlRbAlloc *a)
{
    if (a->type == 0) {
        const int n = cell->rb_map.n_rbg;
        for (int g = 0; g < n; g++)
            if ((a->rbg_bitmap >> (n - 1 - g)) & 1) {
                m[0] |= cell->rb_tables.rbg_mask[g][0];
                m[1] |= cell->rb_tables.rbg_mask[g][1];
            }
        return;
    }
    if (a->type == 2 && !a->distributed) {
        map_or_range(m, a->start, a->length);
        return;
    }
    LteDlAssignment as = {};
    as.type = a->type;
    as.subset = a->subset;
    as.shift = a->shift;
    as.bitmap = a->type1_bitmap;
    as.distributed = a->distributed;
    as.first_vrb = a->start;
    as.len = a->length;
    as.gap = a->gap;
    RbAlloc l[2] = {};
    int per_slot = 0;
    if (pdsch_resource_alloc(&cell->rb_map.bw, l, &per_slot, &as) != 0)
        return;
    for (int s = 0; s < (per_slot ? 2 : 1); s++)
        for (int r = 0; r < l[s].n_ranges; r++)
            map_or_range(m, l[s].ranges[r].start, l[s].ranges[r].len);
    tvk_free(l[0].ranges);
    tvk_free(l[1].ranges);
}

int
alloc_rb_count(const LteCell *cell, const LteDlRbAlloc *a)
{
    uint64_t m[2] = {0, 0};
    alloc_mark_map(cell, m, a);
    return __builtin_popcountll(m[0]) + __builtin_popcountll(m[1]);
}

bool
is_type2_format(int fmt)
{
    return fmt == DCI_FMT_1A || fmt == DCI_FMT_1B || fmt == DCI_FMT_1D;
}

int
dci_size_of(const LteCell *cell, const UeServCell *sc, const LteUeCtx *ue, int fmt)
{
    if (fmt == DCI_FMT_1A)
        return sc->dci_size_0_1a;
    int s01a = 0, size = 0;
    const int n_ant = cell->dl_mod_cfg.n_antenna_pbch;
    if ((fmt == DCI_FMT_1B || fmt == DCI_FMT_1D || fmt == DCI_FMT_2 || fmt == DCI_FMT_2A) &&
        n_ant < 2)
        return sc->dci_size_0_1a;
    const int k = ue->fdd_ack_delay ? ue->fdd_ack_delay : 4;
    lte_get_dci_size_ue(&s01a, &size, fmt, cell->dl_mod_cfg.n_rb_dl, cell->is_tdd ? 1 : 0,
                        cell->ul_demod_cfg.n_rb_ul, n_ant, sc->cross_carrier ? 1 : 0, 1,
                        !cell->is_tdd && k > 4, 0);
    return size;
}

// MCS-table configuration of a DCI format.
int
mcs_cfg_of(const UeServCell *sc, int fmt)
{
    int cfg = sc->cqi_table;
    if (fmt == DCI_FMT_2C || fmt == DCI_FMT_2D) {
        if (sc->tm910_mcs_flags & 1) {
            if (cfg == 2)
                cfg = 8;
            else if (cfg == 0)
                cfg = 3;
        }
        if (sc->tm910_mcs_flags & 2) {
            if (cfg == 1)
                cfg = 4;
            else if (cfg == 2)
                cfg = 6;
            else if (cfg == 8)
                cfg = 9;
        }
    } else if ((fmt == DCI_FMT_1 || fmt == DCI_FMT_1B || fmt == DCI_FMT_2 || fmt == DCI_FMT_2A) &&
               sc->alt_mcs_table) {
        if (cfg == 1)
            cfg = 5;
        else if (cfg == 2)
            cfg = 7;
    }
    return cfg;
}

inline int
table_of_cfg(int cfg)
{
    return cfg == 3 ? 3 : dl_mcs_table_row(cfg);
}

// Explicit PUCCH resource use of UL TTI @p u (row reset when it belongs to
// an older TTI).
uint64_t *
expl_row(LteCell *cell, int u)
{
    const int i = u % UE_ACK_RING;
    if (cell->pucch_expl_tti[i] != u + 1) {
        memset(cell->pucch_expl_used[i], 0, sizeof cell->pucch_expl_used[i]);
        cell->pucch_expl_tti[i] = u + 1;
    }
    return cell->pucch_expl_used[i];
}

inline bool
expl_free(const uint64_t *row, int r)
{
    return r >= 0 && r < DL_PUCCH_EXPLICIT_MAX && !((row[r >> 6] >> (r & 63)) & 1);
}

inline void
expl_mark(uint64_t *row, int r)
{
    if (r >= 0 && r < DL_PUCCH_EXPLICIT_MAX)
        row[r >> 6] |= uint64_t(1) << (r & 63);
}

inline UeAckRingEntry *
ring_at(LteUeCtx *ue, int u)
{
    UeAckRingEntry *e = &ue->ack_ring[u % UE_ACK_RING];
    if (e->tti != u) {
        memset(e, 0, sizeof *e);
        e->tti = (uint16_t)u;
    }
    return e;
}

inline DlAckSlot *
slot_at(UeServCell *sc, int u)
{
    DlAckSlot *s = &sc->ack_slot[u % UE_ACK_RING];
    if (s->tti != u) {
        memset(s, 0, sizeof *s);
        s->tti = (uint16_t)u;
    }
    return s;
}

// Next UL subframe after @p u (every subframe in FDD).
int
next_ul_tti(const LteCell *cell, int u)
{
    for (int i = 1; i <= 10; i++) {
        const int t = mod10240(u + i);
        if (!cell->is_tdd || cell->sf_type[t % 10] == 1)
            return t;
    }
    return mod10240(u + 1);
}

int
ack_delay(const LteCell *cell, const LteUeCtx *ue, int sf)
{
    if (cell->is_tdd)
        return dl_tdd_ack_k(cell->uldl_config, sf);
    return ue->fdd_ack_delay ? ue->fdd_ack_delay : 4;
}

// ACK/NACK repetition factor of the UE, 0 without repetition.
inline int
an_rep_factor(const LteCell *cell, const LteUeCtx *ue)
{
    (void)cell;
    return ue->an_rep_factor;
}

// HARQ-ACK capacity and resource of a block of @p n_cw codewords.
bool
ack_nack_alloc(LteCell *cell, UeServCell *sc, LteUeCtx *ue, int n_cw)
{
    const int tti = cell->tti.dl_tti;
    const int u = mod10240(tti + ack_delay(cell, ue, tti % 10));
    if (ue->dl_multi_bit_ack) {
        // 21 bits (22 beyond five serving cells), less the SR bit and the
        // periodic CSI of that subframe.
        int avail = ue->c.serv_cell_count > 5 ? DL_MULTI_BIT_ACK_MAX + 1 : DL_MULTI_BIT_ACK_MAX;
        if (ue->res.sr_period > 0 && u % ue->res.sr_period == ue->res.sr_offset)
            avail--;
        int n_cqi = 0, n_ri = 0, sb = 0, csi_cell = -1;
        ue_get_periodic_csi(ue, u, 0, &n_cqi, &n_ri, &sb, &csi_cell);
        avail -= n_cqi + n_ri;
        (void)n_cw;
        if (ue_get_n_harq_ack_bits(ue, u % UE_ACK_RING, 0) + ue_dl_two_codewords(ue) > avail)
            return false;
    }
    const int rep_factor = an_rep_factor(cell, ue);
    if (rep_factor > 1) {
        const UeAckRingEntry *e = &ue->ack_ring[u % UE_ACK_RING];
        if (e->tti == u && e->rep_idx)
            return false;
        const int res = DL_PUCCH_EXPL_N1 + ue->an_rep_res;
        int t = u;
        int ts[8];
        const int n = rep_factor - 1 < 8 ? rep_factor - 1 : 8;
        for (int i = 0; i < n; i++) {
            t = next_ul_tti(cell, t);
            ts[i] = t;
            if (!expl_free(expl_row(cell, t), res))
                return false;
        }
        for (int i = 0; i < n; i++)
            expl_mark(expl_row(cell, ts[i]), res);
        return true;
    }
    const int fmt = ue->dl_ack_mode;
    const bool explicit_res =
            fmt == DL_ACK_MODE_PUCCH3 || (fmt == DL_ACK_MODE_CS && sc->serv_cell_index > 0);
    if (!explicit_res)
        return true;
    UeAckRingEntry *e = ring_at(ue, u);
    if (e->an_index)
        return true;
    uint64_t *row = expl_row(cell, u);
    const bool cs = fmt == DL_ACK_MODE_CS;
    const bool pair = cs && cell->is_tdd;
    for (int k = 0; k < 4; k++) {
        // Format 3: the UE's four format-3 indices; channel selection: its
        // first resource list (TDD: with the second list's resource).
        const int r0 = cs ? ue->res.cs_list[0][k] : ue->res.n3_pucch[k];
        const int r1 = pair ? ue->res.cs_list[1][k] : -1;
        if (r0 < 0 || (pair && r1 < 0))
            continue;
        const int a = (cs ? DL_PUCCH_EXPL_N1 : 0) + r0;
        const int b = DL_PUCCH_EXPL_N1 + r1;
        if (!expl_free(row, a) || (pair && !expl_free(row, b)))
            continue;
        expl_mark(row, a);
        if (pair)
            expl_mark(row, b);
        e->an_index = (uint8_t)(k + 1);
        return true;
    }
    return false;
}

// What the scheduling of one UE decided.
struct DlPlan {
    int harq;
    int n_cw;
    int fmt;
    int mcs_cfg;
    LteDlRbAlloc alloc;
    int n_rb;
    int new_tb;     ///< block index of a new block, -1 none
    int new_len[2]; ///< per block index
    int new_mcs[2];
    int new_rate[2];
    int new_layers[2];
    uint8_t icic_tag;
    uint64_t icic_mask[2];
};

} // namespace

/* ---- Tables ---- */

int
dl_mcs_table_row(int cfg)
{
    return cfg >= 0 && cfg < 10 ? k_mcs_cfg_row[cfg] : 0;
}

int
dl_tm_dci_format(int tm)
{
    switch (tm) {
    case 3:
        return DCI_FMT_2A;
    case 4:
        return DCI_FMT_2;
    case 5:
        return DCI_FMT_1D;
    case 6:
        return DCI_FMT_1B;
    case 8:
        return DCI_FMT_2B;
    case 9:
        return DCI_FMT_2C;
    case 10:
        return DCI_FMT_2D;
    default:
        return DCI_FMT_1;
    }
}

int
dl_tdd_ack_k(int uldl_config, int sf)
{
    if (uldl_config < 0 || uldl_config > 6 || sf < 0 || sf > 9)
        return 4;
    return k_tdd_k[uldl_config][sf];
}

float
dl_fixed_mcs_efficiency(int itbs)
{
    if (itbs < 0)
        itbs = 0;
    if (itbs > 43)
        itbs = 43;
    return k_fixed_eff[itbs];
}

/* ---- Set-up ---- */

void
sc_dl_init(UeServCell *sc)
{
    const LteCell *cell = sc->cell;
    LteUeCtx *ue = sc->ue;
    if (sc->n_dl_harq_process <= 0)
        sc->n_dl_harq_process =
                cell->is_tdd ? k_tdd_harq[cell->uldl_config >= 0 && cell->uldl_config <= 6
                                                  ? cell->uldl_config
                                                  : 1]
                             : 8;
    if (!sc->tm)
        sc->tm = (int8_t)(cell->csi.transmission_mode > 0       ? cell->csi.transmission_mode
                          : cell->dl_mod_cfg.n_antenna_pbch > 1 ? 2
                                                                : 1);
    const int cqi = sc->forced_cqi >= 0 ? sc->forced_cqi : cell->csi.initial_cqi;
    sc->wb_cqi = (uint8_t)(cqi >= 0 && cqi <= 15 ? cqi : 0);
    if (sc->forced_ri > 0)
        sc->ri = (uint8_t)sc->forced_ri;
    sc->pmi = (int16_t)(sc->forced_pmi >= 0 ? sc->forced_pmi : -1);
    sc->slice_idx = -1;
    sc->olla_enable = 1;
    sc->olla_offset = 0;
    for (float &o : sc->olla_cqi_offset)
        o = NAN;
    if (ue && sc->serv_cell_index == 0 && !ue->fdd_ack_delay)
        ue->fdd_ack_delay = 4;
    sc->dl_ready = 1;
}

/* ---- Link adaptation ---- */

float
sc_dl_link_efficiency(const UeServCell *sc)
{
    const float *tab = cqi_spectral_efficiency_row(sc->cqi_table);
    const int q = sc->wb_cqi & 15;
    const float o = isnan(sc->olla_cqi_offset[q]) ? sc->olla_offset : sc->olla_cqi_offset[q];
    const float x = (float)q + o;
    if (x < 0)
        return tab[0];
    if (x > 15)
        return tab[15];
    const int i = (int)x;
    if (i >= 15)
        return tab[15];
    const float f = x - (float)i;
    return tab[i] * (1.0f - f) + tab[i + 1] * f;
}

void
sc_olla_update(UeServCell *sc, int nack)
{
    if (sc->olla_enable != 1)
        return;
    const LteCell *cell = sc->cell;
    const float step = nack ? -cell->cqi_adapt_retx : cell->cqi_adapt_prod;
    const float amp = cell->cqi_adapt_amp;
    auto clamp = [amp](float v) { return v < -amp ? -amp : v > amp ? amp : v; };
    sc->olla_offset = clamp(sc->olla_offset + step);
    float &c = sc->olla_cqi_offset[sc->wb_cqi & 15];
    c = isnan(c) ? sc->olla_offset : clamp(c + step);
}

/* ---- HARQ-ACK booking ---- */

int
pdsch_schedule_ack_nack(UeServCell *sc, LteUeCtx *ue, int harq_id, int *dai)
{
    LteCell *cell = sc->cell;
    const int tti = cell->tti.dl_tti;
    const int k = ack_delay(cell, ue, tti % 10);
    const int u = mod10240(tti + k);
    DlDataTransfer *p = &sc->dl_harq[harq_id];
    p->ack_tti = (uint16_t)u;
    UeAckRingEntry *e = ring_at(ue, u);
    e->sc_mask |= (uint8_t)(1u << (sc->serv_cell_index & 7));
    DlAckSlot *s = slot_at(sc, u);
    *dai = 0;
    if (!cell->is_tdd) {
        s->count = 1;
        s->proc[0] = (uint8_t)harq_id;
    } else if (ue->dl_multi_bit_ack && !ue->dl_fallback) {
        const int n = k_tdd_d[cell->uldl_config] - k;
        TVK_ASSERT(n >= 0 && n < 10);
        s->proc[n] = (uint8_t)harq_id;
        s->count++;
    } else {
        *dai = s->count % 4;
        if (s->count < UE_ACK_SLOT_PROCS)
            s->proc[s->count++] = (uint8_t)harq_id;
    }
    return k;
}

/* ---- Test UE feedback ---- */

int
dl_test_ue_harq_feedback(LteCell *cell, UeServCell *sc)
{
    LteUeCtx *ue = sc->ue;
    const int tti = cell->tti.dl_tti;
    EnbCtx *enb = cell->cell_common.enb;
    for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX; h++) {
        DlDataTransfer *p = &sc->dl_harq[h];
        if (p->state != DL_DT_WAIT_ACK || diff_tti(tti, p->ack_tti) < 0)
            continue;
        uint8_t v[2];
        for (int c = 0; c < 2; c++) {
            if (cell->test_dl_error < 0) {
                v[c] = HARQ_DTX;
            } else {
                const uint32_t r = enb && enb->rnd ? rnd_next_u32(enb->rnd) & 0xFFFF : 0xFFFF;
                v[c] = (int)r >= cell->test_dl_error ? HARQ_ACK : HARQ_NACK;
            }
        }
        const int slot = p->ack_tti % UE_ACK_RING;
        const int ret = ue_apply_harq_ack(sc, ue, p, v);
        ue_ack_slot_release(ue, slot);
        ue_update_ul_dl_harq(sc);
        if (ret < 0) {
            ue_free_deferred(ue);
            return -1;
        }
    }
    return 0;
}

/* ---- HARQ-ACK that cannot come ---- */

int
dl_harq_ack_missed(LteCell *cell, UeServCell *sc, DlDataTransfer *p, const char *why)
{
    LteUeCtx *ue = sc->ue;
    ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &cell->cell_common,
               "PDSCH: HARQ-ACK of TTI %d.%d never received (%s), harq=%d\n", p->ack_tti / 10,
               p->ack_tti % 10, why, (int)(p - sc->dl_harq));
    const uint8_t v[2] = {HARQ_DTX, HARQ_DTX};
    const int ret = ue_apply_harq_ack(sc, ue, p, v);
    ue_update_ul_dl_harq(sc);
    if (ret < 0) {
        ue_free_deferred(ue);
        return -1;
    }
    return 0;
}

void
dl_harq_expire_lost(LteCell *cell, UeServCell *sc)
{
    LteUeCtx *ue = sc->ue;
    // The PUCCH or PUSCH of a HARQ-ACK subframe comes back within the
    // work-list window; one far behind it was never prepared (an uplink TTI
    // the engine skipped under load) and no result will ever name it.
    for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX; h++) {
        DlDataTransfer *p = &sc->dl_harq[h];
        if (p->state != DL_DT_WAIT_ACK ||
            diff_tti(p->ack_tti, cell->tti.dl_tti) >= -(LTE_UL_WORK_LISTS + 8))
            continue;
        const int tti = p->ack_tti;
        const int ret = dl_harq_ack_missed(cell, sc, p, "subframe lost");
        // The UE's feedback slot of that subframe, unless a later subframe
        // took it already.
        const int slot = tti % UE_ACK_RING;
        if (ue->ack_ring[slot].tti == tti)
            ue_ack_slot_release(ue, slot);
        if (ret < 0)
            return;
    }
}

/* ---- DL scheduling of one UE ---- */

int
dl_bytes_needed(int buf, int n_cw, int ta_pending, int act_pending, uint32_t act_bitmap)
{
    int n = buf >= 1 && buf <= 3 ? 4 : buf;
    if (n_cw == 2)
        n += 4;
    if (ta_pending)
        n += 2;
    if (act_pending)
        n += act_bitmap >= 256 ? 5 : 2;
    return n;
}

int
dl_schedule_ue(LteCell *cell, UeServCell *sc, SchedTtiRecord *rec)
{
    LteUeCtx *ue = sc->ue;
    EnbCtx *enb = cell->cell_common.enb;
    LteDlAllocState *da = &cell->da;
    const int tti = cell->tti.dl_tti;
    const int sf = tti % 10;
    const int idx20 = sf + 10 * ((tti / 10) % 2);
    const int n_rb_dl = cell->dl_mod_cfg.n_rb_dl;
    const int n_ant = cell->dl_mod_cfg.n_antenna_pbch > 0 ? cell->dl_mod_cfg.n_antenna_pbch : 1;
    const int from_high = cell->tti.rnd_bit & 1;
    const int P = cell->rb_map.rbg_size;

    if (!sc->dl_ready)
        sc_dl_init(sc);
    const bool test_ue = ue->sched.test_ue && cell->test_mode_type == 2;
    if (test_ue && dl_test_ue_harq_feedback(cell, sc) < 0)
        return SCHED_R_OTR;

    // Step 1: slice budget.
    int slice_left = INT_MAX;
    const int slice = sc->slice_idx;
    const bool sliced = slice >= 0 && slice < cell->ran_slice_count && slice < DL_SLICE_MAX;
    if (sliced) {
        if (cell->dl_slice_tti != tti + 1) {
            memset(cell->dl_slice_used, 0, sizeof cell->dl_slice_used);
            cell->dl_slice_tti = tti + 1;
        }
        slice_left = cell->ran_slices[slice].dl_max_rb[tti % LTE_CELL_RAN_SLICE_DL] -
                     cell->dl_slice_used[slice];
        if (slice_left <= 0)
            return SCHED_R_SLC;
    }

    const bool fallback = ue->dl_fallback || cell->distributed_vrb;
    const int tm = sc->tm > 0 ? sc->tm : 1;
    const int tm_l = tm <= 2 ? 0 : tm;
    const int rank = dl_n_layers(tm_l, sc->ri > 0 ? sc->ri : 1, 4, n_ant);
    const int tm_fmt = dl_tm_dci_format(tm);
    const bool special = cell->is_tdd && cell->sf_type[sf] == 2;
    const int scaling = special ? (cell->dwpts_len < 7 ? 2 : 1) : 0;
    const bool fixed = cell->ueo.pdsch_fixed_rb_mask[idx20] != 0;
    const int max_rate = enb && enb->pdsch_max_coderate > 0 ? enb->pdsch_max_coderate
                                                            : (int)LTE_PDSCH_MAX_CODERATE_DEFAULT;

    // Resource-element adjustment.
    int cfi = cell->rb_params.cfi < 1 ? 1 : cell->rb_params.cfi > 4 ? 4 : cell->rb_params.cfi;
    const int c_re = cell->rb_tables.cch_re[cfi - 1];
    int adj = -c_re;
    if (tm >= 8)
        adj = cell->rb_tables.dmrs_re[special ? 1 : 0][rank > 2 ? 1 : 0] - c_re;
    // The subframe's CSI-RS REs per RB: once for a UE that rate-matches
    // around them, twice otherwise.
    adj -= cell->tti.reserved_re * (sc->csi_rs_aware ? 1 : 2);
    const int re_per_rb = adj > 0 ? adj : adj + cell->rb_tables.re[sf][0];

    // Maps: the current map, the fixed allocation, the ICIC portion.
    uint64_t used_all[2] = {da->rb_map[0], da->rb_map[1]};
    if (fixed) {
        used_all[0] |= cell->ueo.pdsch_fixed_rb_excl[idx20][0];
        used_all[1] |= cell->ueo.pdsch_fixed_rb_excl[idx20][1];
    }
    uint64_t used[2] = {used_all[0], used_all[1]};
    uint8_t icic_tag = 0;
    uint64_t icic_mask[2] = {0, 0};
    int portion_rbs = n_rb_dl;
    if (enb && enb->icic_dl_mode) {
        if (enb->icic_dl_mode == 2 && sc->icic_edge_mask == 0) {
            icic_tag = 1;
            icic_mask[0] = cell->dl_icic_cc_mask_copy[0];
            icic_mask[1] = cell->dl_icic_cc_mask_copy[1];
            portion_rbs = cell->dl_icic_rbs[1];
        } else {
            icic_tag = 2;
            icic_mask[0] = cell->dl_icic_mask_copy[0];
            icic_mask[1] = cell->dl_icic_mask_copy[1];
            portion_rbs = cell->dl_icic_rbs[0];
        }
        used[0] |= icic_mask[0];
        used[1] |= icic_mask[1];
    }
    const int free_rbs = rb_count_free(used_all[0], used_all[1]);
    int rb_limit = rec && rec->dl_rb_cap > 0 ? rec->dl_rb_cap : n_rb_dl;
    if (slice_left < rb_limit)
        rb_limit = slice_left;

    // Link adaptation inputs shared by both paths.
    auto mcs_request = [&]() {
        int m = cell->ueo.pdsch_mcs[idx20];
        if (m == 100)
            m = cell->ueo.pdsch_mcs_from_cqi[sc->wb_cqi & 15];
        return m;
    };
    auto efficiency = [&](int m, int cfg) {
        if (m < 0)
            return sc_dl_link_efficiency(sc);
        return dl_fixed_mcs_efficiency(dl_mcs_tbs_column(table_of_cfg(cfg), m));
    };

    DlPlan plan = {};
    plan.new_tb = -1;
    bool have = false;
    int buf_state = INT_MIN;

    // Step 2: retransmissions.
    for (int h = 0; h < sc->n_dl_harq_process && h < LTE_DL_HARQ_MAX && !have; h++) {
        DlDataTransfer *p = &sc->dl_harq[h];
        if (p->state != DL_DT_WAIT_RETX)
            continue;
        if (sliced && p->n_rb > slice_left)
            continue;
        if (cell->is_tdd && (cell->sf_type[p->sf] == 2) != special)
            continue;
        const bool b0 = p->tb[0].len > 0, b1 = p->tb[1].len > 0;
        int n_cw = 1;
        int new_idx = -1;
        const int l0 = p->tb[0].n_layer ? p->tb[0].n_layer : 1;
        const int l1 = p->tb[1].n_layer ? p->tb[1].n_layer : 1;
        if (b0 && b1) {
            if (fallback) {
                if (l0 != 1)
                    continue;
            } else if (rank >= l0 + l1) {
                n_cw = 2;
            }
        } else if (!fallback) {
            const int lb = b0 ? l0 : l1;
            if (rank >= 2 * lb && p->sps_kind == DL_DT_SPS_NONE) {
                if (buf_state == INT_MIN)
                    buf_state = ue_get_dl_buffer_state(&ue->c);
                if (buf_state >= 0) {
                    new_idx = b0 ? 1 : 0;
                    n_cw = 2;
                }
            }
        }
        int fmt = p->sps_kind != DL_DT_SPS_NONE ? DCI_FMT_1A : tm_fmt;
        if (p->sps_kind != DL_DT_SPS_NONE)
            p->tb[0].ndi = 1;
        const int cfg = mcs_cfg_of(sc, fmt);
        if ((fmt == DCI_FMT_1B || fmt == DCI_FMT_1D) && sc->pmi < 0 && cfg == 0)
            fmt = DCI_FMT_1A;
        const int n = p->n_rb;
        LteDlRbAlloc a = {};
        int re_sum = 0, portion = icic_tag;
        int got = 0;
        if (n_cw == 1 && fmt != DCI_FMT_1A && dl_1a_fallback_allowed(cell, tm_l, 0, sc->pmi, 0)) {
            got = pdsch_alloc(cell, &a, used, used_all, n, n, portion_rbs, adj, from_high, 2,
                              &portion, &re_sum);
            if (got > 0)
                fmt = DCI_FMT_1A;
        }
        if (got <= 0) {
            const int type = is_type2_format(fmt) ? 2 : (P >= 2 && n <= 3 * P) ? 1 : 0;
            got = pdsch_alloc(cell, &a, used, used_all, n, n, portion_rbs, adj, from_high, type,
                              &portion, &re_sum);
        }
        if (got <= 0)
            continue;
        plan.harq = h;
        plan.fmt = fmt;
        plan.mcs_cfg = cfg;
        plan.alloc = a;
        plan.n_rb = alloc_rb_count(cell, &a);
        plan.icic_tag = (uint8_t)portion;
        if (portion) {
            plan.icic_mask[0] = icic_mask[0];
            plan.icic_mask[1] = icic_mask[1];
        }
        plan.n_cw = n_cw;
        if (new_idx >= 0) {
            // A new block rides along on the other codeword.
            const DlTbRecord *old = &p->tb[new_idx ^ 1];
            const int lo = old->n_layer ? old->n_layer : 1;
            const int m = mcs_request();
            DlTbChoice tc = {};
            tc.mcs = (int8_t)(m < 0 ? -1 : m);
            tc.mcs_table = (uint32_t)table_of_cfg(cfg);
            tc.n_cw = 1;
            tc.layers[0] = (uint8_t)lo;
            tc.se[0] = (float)lo * efficiency(m, cfg);
            tc.tbs_scaling = (int8_t)scaling;
            tc.needed_bytes = 1000000;
            tc.max_tbs = ue_max_tbs(ue, 1);
            tc.max_total_tbs = tc.max_tbs;
            tc.max_rbs = n_rb_dl;
            const int r = dl_alloc_fit_tbs(&tc, plan.n_rb, re_sum, max_rate);
            if (r < 0 || tc.tbs[0] <= 0 || tc.tbs[0] + old->len > ue_max_tbs(ue, 0)) {
                plan.n_cw = 1;
            } else {
                plan.new_tb = new_idx;
                plan.new_len[new_idx] = tc.tbs[0];
                plan.new_mcs[new_idx] = tc.out_mcs[0];
                plan.new_rate[new_idx] = tc.coderate[0];
                plan.new_layers[new_idx] = lo;
            }
        }
        have = true;
    }

    // Step 3: new transmission.
    if (!have) {
        if (buf_state == INT_MIN)
            buf_state = ue_get_dl_buffer_state(&ue->c);
        if (buf_state < 0) {
            if (cell->ueo.force_dl_schedule && ue->c.state != UE_STATE_CONN_SETUP)
                buf_state = 0;
            else
                return SCHED_R_DAT;
        }
        const int first = ue->sched.dl_sps_state != 0 ? cell->sps.dl.n_proc : 0;
        int h = -1;
        for (int i = first; i < sc->n_dl_harq_process && i < LTE_DL_HARQ_MAX; i++)
            if (sc->dl_harq[i].state == DL_DT_FREE) {
                h = i;
                break;
            }
        if (h < 0)
            return SCHED_R_HRQ;
        int layers = fallback ? 1 : rank;
        int n_cw = layers > 1 ? 2 : 1;
        int fmt = tm_fmt;
        const bool ccch = buf_state > 0;

        // Step 5: MCS request and bytes needed.
        const int cfg = mcs_cfg_of(sc, fmt);
        const bool pcell = sc->serv_cell_index == 0;
        int needed, must_fit = 0;
        int limit = rb_limit;
        if (!ccch) {
            if (cell->ueo.force_dl_schedule || fixed) {
                needed = 1000000;
            } else {
                needed = dl_bytes_needed(rbs_get_tx_buffer_size(&ue->c.rbs, 1), n_cw,
                                         pcell && ue->c.ta_due, pcell && ue->sched.scell_ce_pending,
                                         ue->scell_act_mask & ~1u);
            }
        } else {
            needed = buf_state;
            must_fit = buf_state;
            limit = n_rb_dl;
        }
        const int m = ccch ? -1 : mcs_request();
        const float eff = efficiency(m, cfg);
        DlTbChoice tc = {};
        tc.mcs = (int8_t)(m < 0 ? -1 : m);
        tc.mcs_table = (uint32_t)table_of_cfg(cfg);
        tc.n_cw = (int8_t)n_cw;
        if (n_cw == 2) {
            tc.layers[0] = (uint8_t)(layers / 2);
            tc.layers[1] = (uint8_t)(layers - layers / 2);
        } else {
            tc.layers[0] = (uint8_t)layers;
        }
        for (int c = 0; c < n_cw; c++)
            tc.se[c] = (float)tc.layers[c] * eff;
        tc.tbs_scaling = (int8_t)scaling;
        tc.needed_bytes = needed;
        tc.must_fit = must_fit;
        tc.max_tbs = ue_max_tbs(ue, 1);
        tc.max_total_tbs = ue_max_tbs(ue, 0);
        tc.max_rbs = limit;

        // Step 6: resource blocks.
        LteDlRbAlloc a = {};
        int got = 0;
        const int gap = cell->use_n_gap_2 ? 1 : 0;
        if (is_type2_format(fmt)) {
            got = dl_alloc_rbs_ue(cell, &a, &tc, used, adj, from_high, 2, cell->distributed_vrb,
                                  gap);
            if (got <= 0)
                return SCHED_R_RB;
        } else {
            const float total_eff = (float)layers * eff * 0.125f;
            const int want = needed < tc.max_total_tbs ? needed : tc.max_total_tbs;
            int n = re_per_rb > 0 && total_eff > 0
                            ? (int)rint((want + 3) / (total_eff * (float)re_per_rb))
                            : 1;
            const int cap = limit < free_rbs ? limit : free_rbs;
            if (n > cap)
                n = cap;
            if (n < 1)
                n = 1;
            int rs = 0;
            if (n_cw == 1 && layers == 1 && dl_1a_fallback_allowed(cell, tm_l, 0, sc->pmi, 0) &&
                get_max_contiguous_rbs1(&rs, used, LTE_RB_MAP_WORDS) >= n) {
                got = dl_alloc_rbs_ue(cell, &a, &tc, used, adj, from_high, 2, cell->distributed_vrb,
                                      gap);
                if (got > 0)
                    fmt = DCI_FMT_1A;
            }
            if (got <= 0) {
                const int type = (P >= 2 && n <= 3 * P) ? 1 : 0;
                got = dl_alloc_rbs_ue(cell, &a, &tc, used, adj, from_high, type, 0, 0);
                if (got <= 0)
                    return SCHED_R_RB;
                fmt = tm_fmt;
            }
        }
        plan.harq = h;
        plan.fmt = fmt;
        plan.mcs_cfg = cfg;
        plan.alloc = a;
        plan.n_rb = alloc_rb_count(cell, &a);
        plan.icic_tag = icic_tag;
        plan.icic_mask[0] = icic_mask[0];
        plan.icic_mask[1] = icic_mask[1];
        int cw_used = 0;
        for (int c = 0; c < n_cw; c++)
            if (tc.tbs[c] > 0) {
                plan.new_len[c] = tc.tbs[c];
                plan.new_mcs[c] = tc.out_mcs[c];
                plan.new_rate[c] = tc.coderate[c];
                plan.new_layers[c] = n_cw == 1 ? layers : (layers + c) / 2;
                cw_used++;
            }
        if (cw_used == 0)
            return SCHED_R_RB;
        plan.n_cw = cw_used;
        plan.new_tb = 0;
    }

    // Step 7: PDCCH.
    PdcchUe pu;
    PdcchServCell ps;
    pdcch_dl_params(&pu, &ps, ue, sc, dci_size_of(cell, sc, ue, plan.fmt), tm);
    int l_log2 = 0, dci_size = 0;
    const int cce = pdcch_alloc_ue(cell, &l_log2, &dci_size, &pu, &ps, 0, plan.fmt);
    if (cce < 0)
        return SCHED_R_CCE;

    // Step 8: HARQ-ACK resource.
    if (!ack_nack_alloc(cell, sc, ue, plan.n_cw)) {
        pdcch_free(da, cce, l_log2);
        return SCHED_R_AN;
    }

    // Step 9: commit.
    DlDataTransfer *p = &sc->dl_harq[plan.harq];
    p->n_rb = (uint8_t)plan.n_rb;
    p->icic_tag = plan.icic_tag;
    p->icic_mask[0] = plan.icic_mask[0];
    p->icic_mask[1] = plan.icic_mask[1];
    p->icic_size = (uint8_t)(plan.icic_tag ? portion_rbs : 0);
    if (plan.new_tb >= 0) {
        for (int t = 0; t < 2; t++) {
            if (plan.new_len[t] <= 0)
                continue;
            DlTbRecord *tb = &p->tb[t];
            tb->len = plan.new_len[t];
            tb->mcs = (uint8_t)plan.new_mcs[t];
            tb->code_rate = (int16_t)plan.new_rate[t];
            tb->n_layer = (uint8_t)plan.new_layers[t];
            ue_build_dl_mac_pdu(cell, ue, tb);
            sched_stat_add(&sc->mcs_stat, plan.new_mcs[t]);
        }
        if (p->state == DL_DT_FREE)
            p->sps_kind = DL_DT_SPS_NONE;
    }
    alloc_mark_map(cell, da->rb_map, &plan.alloc);
    if (sliced) {
        cell->dl_slice_used[slice] = (int16_t)(cell->dl_slice_used[slice] + plan.n_rb);
    }
    ue_restart_ap_cqi_timer(ue);
    pdsch_tx(sc, ue, plan.harq, cce, l_log2, plan.fmt, plan.n_cw, &plan.alloc, dci_size,
             plan.mcs_cfg);
    const int u = p->ack_tti;
    if (!test_ue)
        ue_ack_rx_register(sc, u);
    const int rep_factor = an_rep_factor(cell, ue);
    if (rep_factor > 1) {
        TVK_ASSERT(sc == ue->c.serv_cells[0] && "sc == r->serv_cells[0]");
        const UeAckRingEntry base = ue->ack_ring[u % UE_ACK_RING];
        int t = u;
        for (int r = 1; r < rep_factor; r++) {
            t = next_ul_tti(cell, t);
            UeAckRingEntry *e = ring_at(ue, t);
            *e = base;
            e->tti = (uint16_t)t;
            e->rep_idx = (uint8_t)r;
            if (!test_ue)
                ue_ack_rx_register(sc, t);
        }
    }
    ue_update_ul_dl_harq(sc);
    return fixed ? SCHED_OK_FIXED : SCHED_OK;
}

void
pdcch_dl_params(PdcchUe *pu, PdcchServCell *ps, const LteUeCtx *ue, const UeServCell *sc,
                int dci_size_tm, int tm)
{
    *pu = PdcchUe{};
    pu->y_k = ue->y_k;
    pu->state = ue->c.state;
    pu->pucch_reconf = ue->dl_fallback;
    pu->ack_nack_fmt = ue->dl_ack_mode;
    pu->n_serv_cells = ue->c.serv_cell_count;
    *ps = PdcchServCell{};
    ps->dci_size_0_1a = sc->dci_size_0_1a;
    ps->dci_size_tm = dci_size_tm;
    ps->tm = tm;
    ps->serv_cell_index = sc->serv_cell_index;
    ps->cross_carrier = sc->cross_carrier;
    ps->cqi_table = sc->cqi_table;
    ps->wb_cqi = sc->wb_cqi;
}
