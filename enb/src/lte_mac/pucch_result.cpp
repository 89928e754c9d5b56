// PUCCH results and HARQ-ACK feedback: the interpretation of the HARQ-ACK
// bits of a PUCCH entry by the UE's feedback mode (format 1a/1b, channel
// selection, TDD bundling and multiplexing, format 3, HARQ-ACK on the SR
// resource), their application to the DL HARQ processes, the SR, the
// wideband CQI/PMI/RI reports and the PUCCH resource formulas.
#include "enb/engine/enb_ue_stats.h"
#include "enb/lte_mac/ul_prep.h"

#include "common/log.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <math.h>
#include <string.h>
#include <utility>

namespace {

constexpr int kChanPucch = 1;
constexpr int kChanPdsch = 7;
constexpr float kEffSmoothing = 0.9f;

bool
phy_debug(const LteCell *cell)
{
    const LogCtx *log = cell->cell_common.log;
    return log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG;
}

// ---------------------------------------------------------------------------
// HARQ-ACK tables of TS 36.213 10.1, as the standard writes them: per row the
// HARQ-ACK(j) states and the resource and b(0)b(1) sent. The inverse (what a
// detected resource and its bits say) is searched over the rows.
// ---------------------------------------------------------------------------

enum : uint8_t {
    A = 1,  // ACK
    N = 2,  // NACK
    D = 4,  // DTX
    ND = 6, // NACK/DTX
    X = 7,  // any
};

struct AckRow {
    uint8_t s[4]; // states of HARQ-ACK(0..3)
    int8_t res;   // resource index, -1 no transmission
    uint8_t b0, b1;
};

// TS 36.213 Table 10.1.2.2.1-3: FDD channel selection, A = 2.
const AckRow kFddCs2[] = {
        {{A, A}, 1, 1, 1},
        {{A, ND}, 0, 1, 1},
        {{ND, A}, 1, 0, 0},
        {{N, ND}, 0, 0, 0},
        {{D, ND}, -1, 0, 0},
};
// TS 36.213 Table 10.1.2.2.1-4: FDD channel selection, A = 3.
const AckRow kFddCs3[] = {
        {{A, A, A}, 1, 1, 1},   {{A, ND, A}, 1, 1, 0},   {{ND, A, A}, 1, 0, 1},
        {{ND, ND, A}, 2, 1, 1}, {{A, A, ND}, 0, 1, 1},   {{A, ND, ND}, 0, 1, 0},
        {{ND, A, ND}, 0, 0, 1}, {{ND, ND, N}, 2, 0, 0},  {{N, ND, D}, 0, 0, 0},
        {{ND, N, D}, 0, 0, 0},  {{D, D, D}, -1, 0, 0},
};
// TS 36.213 Table 10.1.2.2.1-5: FDD channel selection, A = 4.
const AckRow kFddCs4[] = {
        {{A, A, A, A}, 1, 1, 1},     {{A, ND, A, A}, 2, 0, 1},   {{ND, A, A, A}, 1, 0, 1},
        {{ND, ND, A, A}, 3, 1, 1},   {{A, A, A, ND}, 1, 1, 0},   {{A, ND, A, ND}, 2, 0, 0},
        {{ND, A, A, ND}, 1, 0, 0},   {{ND, ND, A, ND}, 3, 1, 0}, {{A, A, ND, A}, 2, 1, 1},
        {{A, ND, ND, A}, 2, 1, 0},   {{ND, A, ND, A}, 3, 0, 1},  {{ND, ND, ND, A}, 3, 0, 0},
        {{A, A, ND, ND}, 0, 1, 1},   {{A, ND, ND, ND}, 0, 1, 0}, {{ND, A, ND, ND}, 0, 0, 1},
        {{ND, N, ND, ND}, 0, 0, 0},  {{N, ND, ND, ND}, 0, 0, 0}, {{D, D, ND, ND}, -1, 0, 0},
};
// TS 36.213 Table 10.1.3.2-1: TDD channel selection, A = 2.
const AckRow kTddCs2[] = {
        {{A, A}, 1, 1, 0},
        {{A, ND}, 0, 1, 1},
        {{ND, A}, 1, 0, 1},
        {{N, ND}, 0, 0, 0},
        {{D, ND}, -1, 0, 0},
};
// TS 36.213 Table 10.1.3.2-2: TDD channel selection, A = 3.
const AckRow kTddCs3[] = {
        {{A, A, A}, 2, 1, 1},   {{A, A, ND}, 1, 1, 0},  {{A, ND, A}, 2, 1, 0},
        {{A, ND, ND}, 0, 1, 1}, {{ND, A, A}, 2, 0, 1},  {{ND, A, ND}, 1, 0, 1},
        {{ND, ND, A}, 2, 0, 0}, {{N, ND, ND}, 0, 0, 0}, {{D, ND, ND}, -1, 0, 0},
};
// TS 36.213 Table 10.1.3.2-3: TDD channel selection, A = 4 (also the
// mapping of M = 2, HARQ-ACK(0), (1) of the primary cell and (2), (3) of
// the secondary cell).
const AckRow kTddCs4[] = {
        {{A, A, A, A}, 1, 1, 1},    {{A, A, A, ND}, 2, 1, 1},   {{A, A, ND, A}, 0, 1, 0},
        {{A, A, ND, ND}, 1, 1, 0},  {{A, ND, A, A}, 3, 1, 1},   {{A, ND, A, ND}, 2, 1, 0},
        {{A, ND, ND, A}, 0, 0, 1},  {{A, ND, ND, ND}, 0, 1, 1}, {{ND, A, A, A}, 1, 0, 0},
        {{ND, A, A, ND}, 2, 0, 1},  {{ND, A, ND, A}, 3, 1, 0},  {{ND, A, ND, ND}, 1, 0, 1},
        {{ND, ND, A, A}, 3, 0, 1},  {{ND, ND, A, ND}, 2, 0, 0}, {{ND, ND, ND, A}, 3, 0, 0},
        {{N, ND, ND, ND}, 0, 0, 0}, {{D, ND, ND, ND}, -1, 0, 0},
};
// TS 36.213 Tables 10.1.3.2-6 and -7: TDD channel selection, M = 3 and 4.
// HARQ-ACK(0), (1) are the two code bits of the primary cell's window and
// (2), (3) those of the secondary cell (A: bit 1, N: bit 0); D marks the
// no-transmission row (the primary cell's first block in DTX).
const AckRow kTddCs34[] = {
        {{A, A, A, A}, 1, 1, 1}, {{A, N, A, A}, 1, 0, 0}, {{N, A, A, A}, 3, 1, 1},
        {{N, N, A, A}, 3, 0, 1}, {{A, A, A, N}, 0, 1, 0}, {{A, N, A, N}, 3, 1, 0},
        {{N, A, A, N}, 0, 0, 1}, {{N, N, A, N}, 3, 0, 0}, {{A, A, N, A}, 2, 1, 1},
        {{A, N, N, A}, 2, 0, 1}, {{N, A, N, A}, 2, 1, 0}, {{N, N, N, A}, 2, 0, 0},
        {{A, A, N, N}, 1, 1, 0}, {{A, N, N, N}, 1, 0, 1}, {{N, A, N, N}, 0, 1, 1},
        {{N, N, N, N}, 0, 0, 0},
};
// TS 36.213 Table 10.1.3-2: TDD multiplexing, one cell, M = 2.
const AckRow kTddMux2[] = {
        {{A, A}, 1, 1, 1}, {{A, ND}, 0, 0, 1}, {{ND, A}, 1, 0, 0},
        {{ND, N}, 1, 1, 0}, {{N, D}, 0, 1, 0}, {{D, D}, -1, 0, 0},
};
// TS 36.213 Table 10.1.3-3: TDD multiplexing, one cell, M = 3.
const AckRow kTddMux3[] = {
        {{A, A, A}, 2, 1, 1},   {{A, A, ND}, 1, 1, 1},  {{A, ND, A}, 0, 1, 1},
        {{A, ND, ND}, 0, 0, 1}, {{ND, A, A}, 2, 1, 0},  {{ND, A, ND}, 1, 0, 0},
        {{ND, ND, A}, 2, 0, 0}, {{D, D, N}, 2, 0, 1},   {{D, N, ND}, 1, 1, 0},
        {{N, ND, ND}, 0, 1, 0}, {{D, D, D}, -1, 0, 0},
};
// TS 36.213 Table 10.1.3-4: TDD multiplexing, one cell, M = 4.
const AckRow kTddMux4[] = {
        {{A, A, A, A}, 1, 1, 1},     {{A, A, A, ND}, 1, 1, 0},   {{N, D, D, D}, 0, 1, 0},
        {{A, A, ND, A}, 1, 1, 0},    {{ND, ND, N, D}, 2, 1, 1},  {{A, A, ND, ND}, 1, 1, 0},
        {{A, ND, A, A}, 3, 0, 1},    {{ND, ND, ND, N}, 3, 1, 1}, {{A, ND, A, ND}, 2, 0, 1},
        {{A, ND, ND, A}, 0, 0, 1},   {{A, ND, ND, ND}, 0, 1, 1}, {{ND, A, A, A}, 1, 0, 1},
        {{ND, N, D, D}, 1, 0, 0},    {{ND, A, A, ND}, 2, 1, 0},  {{ND, A, ND, A}, 3, 1, 0},
        {{ND, A, ND, ND}, 1, 0, 1},  {{ND, ND, A, A}, 3, 0, 1},  {{ND, ND, A, ND}, 2, 0, 0},
        {{ND, ND, ND, A}, 3, 0, 0},  {{D, D, D, D}, -1, 0, 0},
};

struct AckTable {
    const AckRow *rows;
    int n;
};

template <size_t K> constexpr AckTable
tab(const AckRow (&r)[K])
{
    return {r, (int)K};
}

AckTable
ack_table(int table, int a)
{
    switch (table) {
    case ACK_TABLE_FDD_CS:
        return a == 2 ? tab(kFddCs2) : a == 3 ? tab(kFddCs3) : a == 4 ? tab(kFddCs4) : AckTable{};
    case ACK_TABLE_TDD_CS:
        return a == 2 ? tab(kTddCs2) : a == 3 ? tab(kTddCs3) : a == 4 ? tab(kTddCs4) : AckTable{};
    case ACK_TABLE_TDD_MUX:
        return a == 2 ? tab(kTddMux2) : a == 3 ? tab(kTddMux3) : a == 4 ? tab(kTddMux4)
                                                                   : AckTable{};
    case ACK_TABLE_TDD_CS34:
        return a == 4 ? tab(kTddCs34) : AckTable{};
    default:
        return AckTable{};
    }
}

} // namespace

int
harq_ack_table_inverse(int table, int a, int res, int b0, int b1, uint8_t out[4])
{
    const AckTable t = ack_table(table, a);
    if (!t.rows)
        return -1;
    // A value is ACK only when every row sending this combination says ACK
    // (some tables send one combination for several states).
    int matched = 0;
    uint8_t all_ack[4] = {1, 1, 1, 1};
    for (int r = 0; r < t.n; r++) {
        const AckRow &row = t.rows[r];
        if (row.res != res || row.b0 != b0 || row.b1 != b1)
            continue;
        matched++;
        for (int j = 0; j < a; j++)
            if (row.s[j] != A)
                all_ack[j] = 0;
    }
    if (!matched)
        return -1;
    for (int j = 0; j < a; j++)
        out[j] = all_ack[j] ? HARQ_ACK : HARQ_NACK;
    return a;
}

/* ---- PUCCH resources ---- */

void
tdd_n_p_table(int n_p[5], int n_rb_dl)
{
    for (int p = 0; p <= 4; p++) {
        const int v = n_rb_dl * (12 * p - 4) / 36;
        n_p[p] = v > 0 ? v : 0;
    }
}

int
tdd_get_n_pucch(const int n_p[5], int m_total, int n_cce, int m, int n1_pucch_an)
{
    int p = 0;
    while (p <= 3 && !(n_cce < n_p[p + 1]))
        p++;
    TVK_ASSERT(p <= 3);
    return (m_total - m - 1) * n_p[p] + m * n_p[p + 1] + n_cce + n1_pucch_an;
}

int
get_n3_pucch(const LteCell *cell, const LteUeCtx *ue, int an_index)
{
    TVK_ASSERT(an_index >= 1 && an_index <= 4);
    const int n = ue->res.n3_pucch[an_index - 1];
    TVK_ASSERT(n >= 0 && n < cell->n3_pucch_an_count);
    return n + cell->n3_start;
}

/* ---- HARQ-ACK slots ---- */

namespace {

// TDD multi-bit feedback stores each block at its window position
// (position base of the configuration minus its HARQ-ACK delay k).
bool
tdd_positioned(const LteUeCtx *ue)
{
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    return cell->is_tdd && ue->dl_multi_bit_ack && !ue->dl_fallback;
}

const int kTddPosBase[7] = {6, 7, 8, 11, 12, 13, 8};

int
tdd_slot_position(const LteCell *cell, const DlDataTransfer *p)
{
    int k[9];
    const int ul_sf = p->ack_tti % 10;
    const int m_total = tdd_dl_association_set(cell->uldl_config, ul_sf, k);
    const int m = tdd_window_index(cell->uldl_config, ul_sf, p->sf);
    if (m < 0 || m >= m_total || cell->uldl_config < 0 || cell->uldl_config > 6)
        return -1;
    return kTddPosBase[cell->uldl_config] - k[m];
}

} // namespace

DlDataTransfer *
ue_ack_slot_proc(const LteUeCtx *ue, UeServCell *sc, int slot, int i)
{
    const DlAckSlot *s = &sc->ack_slot[slot];
    if (!tdd_positioned(ue) && i >= s->count)
        return nullptr;
    if (i >= UE_ACK_SLOT_PROCS)
        return nullptr;
    const int h = s->proc[i];
    if (h >= sc->n_dl_harq_process || h >= LTE_DL_HARQ_MAX)
        return nullptr;
    DlDataTransfer *p = &sc->dl_harq[h];
    if (p->state != DL_DT_WAIT_ACK || p->ack_tti % UE_ACK_RING != slot)
        return nullptr;
    if (tdd_positioned(ue))
        return tdd_slot_position(sc->cell, p) == i ? p : nullptr;
    for (int k = 0; k < i; k++)
        if (s->proc[k] == h)
            return nullptr; // counted at its first position
    return p;
}

namespace {

DlDataTransfer *
slot_proc(const LteUeCtx *ue, UeServCell *sc, int slot, int i)
{
    return ue_ack_slot_proc(ue, sc, slot, i);
}

int
slot_count(const LteUeCtx *ue, UeServCell *sc, int slot)
{
    int n = 0;
    for (int i = 0; i < UE_ACK_SLOT_PROCS; i++)
        if (slot_proc(ue, sc, slot, i))
            n++;
    return n;
}

int
tm_codewords(int tm)
{
    return (tm == 3 || tm == 4 || tm >= 8) ? 2 : 1;
}

// Codewords of a process's last transmission (1 or 2).
int
proc_codewords(const DlDataTransfer *p)
{
    return p->n_codeword == 2 ? 2 : 1;
}

} // namespace

int
ue_dl_two_codewords(const LteUeCtx *ue)
{
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        const UeServCell *sc = ue->c.serv_cells[k];
        if (sc && tm_codewords(sc->tm) == 2)
            return 2;
    }
    return 1;
}

int
ue_get_n_harq_ack_bits(const LteUeCtx *ue, int slot, int spatial_bundling)
{
    int n = 0;
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (sc)
            n += slot_count(ue, sc, slot);
    }
    return (spatial_bundling ? 1 : ue_dl_two_codewords(ue)) * n;
}

int
ue_pusch_ack_bits(LteUeCtx *ue, UeServCell *, int ul_tti, int *bundling)
{
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    const int slot = ((ul_tti % 10240) + 10240) % 10240 % UE_ACK_RING;
    int bits = 0, n_pdsch = 0, max_win = 0, max_cw = 1;
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (!sc)
            continue;
        const int n = slot_count(ue, sc, slot);
        if (n == 0)
            continue;
        const int n_cw = tm_codewords(sc->tm);
        bits += n * n_cw;
        n_pdsch += n;
        if (n > max_win)
            max_win = n;
        if (n_cw > max_cw)
            max_cw = n_cw;
    }
    if (bundling)
        *bundling = 0;
    if (n_pdsch == 0)
        return 0;
    const int fmt = ue->res.ack_nack_fmt;
    if (!cell->is_tdd || fmt == ACK_NACK_FMT_PUCCH_3) {
        // One or two bits per block by its cell's transmission mode; past
        // the largest HARQ-ACK payload, one bit per block.
        return bits <= PUSCH_ACK_MAX_BITS ? bits : n_pdsch;
    }
    if (fmt == ACK_NACK_FMT_CS && n_pdsch > 1 && ue->c.serv_cell_count >= 2)
        return 4;
    // TDD bundling: one bit per codeword, with the number of blocks of the
    // window as the UL DAI gives it (((V_DAI - 1) mod 4) + 1).
    if (bundling)
        *bundling = ((max_win - 1) % 4) + 1;
    return max_cw;
}

void
ue_ack_slot_release(LteUeCtx *ue, int slot)
{
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (sc)
            memset(&sc->ack_slot[slot], 0, sizeof(sc->ack_slot[slot]));
    }
    memset(&ue->ack_ring[slot], 0, sizeof(ue->ack_ring[slot]));
}

/* ---- Channel-selection resources ---- */

int
pucch_ack_cs_1_start(const LteCell *cell, LteUeCtx *ue, int slot, int n_res[4],
                     int8_t res_cell[4], int8_t res_cw[4])
{
    TVK_ASSERT(ue->c.serv_cell_count >= 2);
    int n = 0;
    const int an = ue->ack_ring[slot].an_index;
    for (int c = 0; c < 2; c++) {
        UeServCell *sc = ue->c.serv_cells[c];
        const int n_cw = tm_codewords(sc->tm);
        const DlDataTransfer *p = nullptr;
        for (int i = 0; i < UE_ACK_SLOT_PROCS && !p; i++)
            p = ue_ack_slot_proc(ue, sc, slot, i);
        // Scheduled by a PDCCH on the primary cell: the implicit resource of
        // its first CCE; otherwise the configured resource of the ACK/NACK
        // resource indicator.
        const bool implicit = c == 0 || sc->cross_carrier;
        for (int cw = 0; cw < n_cw && n < 4; cw++) {
            int r;
            if (implicit) {
                r = (p ? p->first_cce : 0) + cell->n1_pucch_an + cw;
            } else {
                TVK_ASSERT(an >= 1 && an <= 4);
                const int list = cw < ue->res.n_cs_lists ? cw : 0;
                r = ue->res.cs_list[list][an - 1] + cell->n1_cs_start;
            }
            n_res[n] = r;
            res_cell[n] = (int8_t)c;
            res_cw[n] = (int8_t)cw;
            n++;
        }
    }
    return n;
}

/* ---- HARQ-ACK application ---- */

namespace {

uint8_t
rv_next(uint8_t rv)
{
    switch (rv) {
    case 0:
        return 2;
    case 2:
        return 3;
    case 3:
        return 1;
    default:
        return 0;
    }
}

void
tb_release(DlTbRecord *tb)
{
    tvk_ref_release(tb->buf);
    tb->buf = nullptr;
    tb->len = 0;
    tb->n_tx = 0;
    tb->rv_idx = 0;
    tb->scell_act_sent = 0;
}

} // namespace

int
ue_apply_harq_ack(UeServCell *sc, LteUeCtx *ue, DlDataTransfer *p, const uint8_t v[2])
{
    LteCell *cell = sc->cell;
    EnbCtx *enb = ue->c.enb;
    if (p->sps_kind == DL_DT_SPS_RELEASE) {
        p->state = DL_DT_FREE;
        p->sps_kind = DL_DT_SPS_NONE;
        if (v[0] == HARQ_ACK)
            ue_set_sps_dl_state(ue, SPS_STATE_CONFIGURED);
        return 0;
    }
    const bool primary = sc == ue->c.serv_cells[0];
    int ret = 0;
    bool stays = false;
    const int n_cw = proc_codewords(p);
    uint8_t done[2] = {0, 0};
    for (int cw = 0; cw < n_cw; cw++) {
        const int b = p->cw_to_tb[cw] & 1;
        DlTbRecord *tb = &p->tb[b];
        if (tb->len <= 0 || done[b])
            continue;
        done[b] = 1;
        uint8_t val = v[cw];
        const int fer = cell->ueo.pdsch_fer;
        if (fer > 0 && enb && enb->rnd)
            val = (int)(rnd_next_u32(enb->rnd) & 0xFFFF) >= fer ? HARQ_ACK : HARQ_NACK;
        const bool first_dyn = tb->n_tx == 1 && p->sps_kind == DL_DT_SPS_NONE;
        if (val == HARQ_ACK) {
            if (ue->c.state == UE_STATE_CONN_SETUP)
                enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
            sc->ulp.dl_ack++;
            cell->ulp.dl_ack++;
            sc->ulp.dl_bytes_acked += tb->len;
            ue->ulp.dl_consec_fail = 0;
            if (p->sps_kind == DL_DT_SPS_TX)
                ue_set_sps_dl_state(ue, SPS_STATE_ACTIVE_2);
            if (first_dyn)
                sc_olla_update(sc, 0);
            // The UE confirmed the SCell Activation/Deactivation element:
            // the bitmap it carried takes effect.
            const bool act = tb->scell_act_sent;
            const uint32_t act_bits = (uint32_t)tb->scell_act_bits;
            tb_release(tb);
            if (act)
                ue_scells_set_active(ue, act_bits);
            continue;
        }
        sc->ulp.dl_nack++;
        cell->ulp.dl_nack++;
        cell->stats_blk.dl_err++;
        if (UeCellStats *ucs = ue_cell_stats_of(&ue->c, sc->serv_cell_index))
            ucs->dl_err++;
        if (first_dyn)
            sc_olla_update(sc, 1);
        if (tb->n_tx < cell->mac.dl_max_harq_tx && sc->active) {
            if (val == HARQ_NACK)
                tb->rv_idx = rv_next(tb->rv_idx);
            stays = true;
            if (cell->cell_common.log &&
                cell->cell_common.log->level[LOG_LAYER_PHY] >= LOG_LEVEL_INFO) {
                LogCtx *log = cell->cell_common.log;
                lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_INFO);
                lte_log_set_ids(log, ue->c.enb_ue_id, 0, cell->cell_common.cell_id);
                lte_log_set_phy_ids(log, cell->cell_common.cell_id, ue->c.rnti,
                                    (cell->tti.dl_tti + 10240 - 4) % 10240, kChanPdsch);
                lte_log_printf(log, "tb_index=%d retx=%d harq=%d\n", b, tb->n_tx,
                               (int)(p - sc->dl_harq));
                lte_log_stop(log);
            }
            continue;
        }
        // Dropped.
        sc->ulp.dl_drop++;
        cell->ulp.dl_drop++;
        if (tb->scell_act_sent)
            ue->sched.scell_ce_pending = 1;
        tb_release(tb);
        if (ue->c.state == UE_STATE_CONN_SETUP) {
            ret = -1;
        } else if (primary) {
            ue->ulp.dl_consec_fail++;
            const int lim = cell->mac.dl_max_consecutive_retx;
            if (lim > 0 && ue->ulp.dl_consec_fail >= lim && !ue->sched.test_ue) {
                ue->ulp.dl_consec_fail = 0;
                ue_request_stop(ue);
            }
        }
    }
    // A block not carried by the last transmission still waits.
    for (int b = 0; b < 2; b++)
        if (!done[b] && p->tb[b].len > 0)
            stays = true;
    p->state = stays ? DL_DT_WAIT_RETX : DL_DT_FREE;
    return ret;
}

namespace {

// Single cell: the pair to every pending process of the primary cell.
int
apply_single(LteUeCtx *ue, int slot, const uint8_t v[2])
{
    UeServCell *sc = ue->c.serv_cells[0];
    int ret = 0;
    for (int i = 0; i < UE_ACK_SLOT_PROCS; i++) {
        DlDataTransfer *p = slot_proc(ue, sc, slot, i);
        if (p && ue_apply_harq_ack(sc, ue, p, v) < 0)
            ret = -1;
    }
    return ret;
}

int
apply_cell_pair(LteUeCtx *ue, UeServCell *sc, int slot, const uint8_t v[2])
{
    int ret = 0;
    for (int i = 0; i < UE_ACK_SLOT_PROCS; i++) {
        DlDataTransfer *p = slot_proc(ue, sc, slot, i);
        if (p && ue_apply_harq_ack(sc, ue, p, v) < 0)
            ret = -1;
    }
    return ret;
}

} // namespace

int
ue_apply_harq_ack_all(LteUeCtx *ue, int slot, const uint8_t v[2])
{
    int ret = 0;
    for (int k = 0; k < ue->c.serv_cell_count; k++) {
        UeServCell *sc = ue->c.serv_cells[k];
        if (sc && apply_cell_pair(ue, sc, slot, v) < 0)
            ret = -1;
    }
    return ret;
}

int
ue_apply_harq_ack_count(LteUeCtx *ue, int slot, int b0, int b1)
{
    int n = 0;
    for (int k = 0; k < ue->c.serv_cell_count; k++)
        if (ue->c.serv_cells[k])
            n += slot_count(ue, ue->c.serv_cells[k], slot);
    if (n == 0)
        return 0;
    const bool ok = 2 * (b0 & 1) + (b1 & 1) == 3 - ((n - 1) % 3);
    const uint8_t v[2] = {(uint8_t)(ok ? HARQ_ACK : HARQ_NACK),
                          (uint8_t)(ok ? HARQ_ACK : HARQ_NACK)};
    return ue_apply_harq_ack_all(ue, slot, v);
}

namespace {

uint8_t
bit_val(uint8_t b)
{
    return b == LTE_UCI_DTX ? HARQ_DTX : (b ? HARQ_ACK : HARQ_NACK);
}

// HARQ-ACK on the SR resource.
int
fdd_pucch_ack_sr_cs(LteUeCtx *ue, const LteCell *cell, int slot, const uint8_t *bits)
{
    if (cell->is_tdd)
        return ue_apply_harq_ack_count(ue, slot, bits[0], bits[1]);
    if (ue->res.ack_nack_fmt != ACK_NACK_FMT_CS) {
        const uint8_t v[2] = {bit_val(bits[0]), bit_val(bits[1])};
        return apply_single(ue, slot, v);
    }
    TVK_ASSERT(ue->c.serv_cell_count >= 2);
    int ret = 0;
    for (int i = 0; i < 2; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        const uint8_t v[2] = {bit_val(bits[i]), bit_val(bits[i])};
        if (sc && apply_cell_pair(ue, sc, slot, v) < 0)
            ret = -1;
    }
    return ret;
}

// The values of HARQ-ACK(j) dealt to the blocks: values of the primary
// cell's codewords first, then the secondary cell's.
int
pucch_ack_cs_1(LteUeCtx *ue, const LteCell *cell, const PucchState *st, int res, int b0, int b1)
{
    TVK_ASSERT(ue->c.serv_cell_count >= 2);
    uint8_t val[4];
    const int a = st->n_ack_bits;
    if (harq_ack_table_inverse(cell->is_tdd ? ACK_TABLE_TDD_CS : ACK_TABLE_FDD_CS, a, res, b0, b1,
                               val) < 0)
        for (int j = 0; j < 4; j++)
            val[j] = HARQ_DTX;
    int ret = 0;
    int j = 0;
    for (int c = 0; c < 2; c++) {
        UeServCell *sc = ue->c.serv_cells[c];
        const int n_cw = tm_codewords(sc->tm);
        uint8_t v[2] = {HARQ_DTX, HARQ_DTX};
        for (int k = 0; k < n_cw && j < 4; k++)
            v[k] = val[j++];
        if (n_cw == 1)
            v[1] = v[0];
        if (apply_cell_pair(ue, sc, st->tti % UE_ACK_RING, v) < 0)
            ret = -1;
    }
    return ret;
}

// The pending processes of a serving cell's slot (TDD) with their index m
// in the downlink association set of the uplink subframe and their k.
int
window_procs(LteUeCtx *ue, UeServCell *sc, int tti, DlDataTransfer *out[UE_ACK_SLOT_PROCS],
             int m_out[UE_ACK_SLOT_PROCS], int k_out[UE_ACK_SLOT_PROCS])
{
    const LteCell *cell = sc->cell;
    int kset[9];
    const int m_total = tdd_dl_association_set(cell->uldl_config, tti % 10, kset);
    int n = 0;
    for (int i = 0; i < UE_ACK_SLOT_PROCS; i++) {
        DlDataTransfer *p = slot_proc(ue, sc, tti % UE_ACK_RING, i);
        if (!p)
            continue;
        int m = tdd_window_index(cell->uldl_config, tti % 10, p->sf);
        if (m < 0)
            m = m_total > 0 ? m_total - 1 : 0;
        out[n] = p;
        m_out[n] = m;
        k_out[n] = m < m_total ? kset[m] : 0;
        n++;
    }
    // Downlink subframe order: the largest k first.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && k_out[j] > k_out[j - 1]; j--) {
            DlDataTransfer *tp = out[j];
            out[j] = out[j - 1];
            out[j - 1] = tp;
            int t = m_out[j];
            m_out[j] = m_out[j - 1];
            m_out[j - 1] = t;
            t = k_out[j];
            k_out[j] = k_out[j - 1];
            k_out[j - 1] = t;
        }
    return n;
}

// Channel selection with M = 3, 4 counts a cell's blocks with its SPS block
// first, then the others in DAI (downlink) order: the SPS block moves to the
// front, the others keep their order.
void
sps_first(DlDataTransfer *procs[], int mm[], int kk[], int n)
{
    for (int i = 1; i < n; i++) {
        if (procs[i]->sps_kind != DL_DT_SPS_TX)
            continue;
        for (int j = i; j > 0 && procs[j - 1]->sps_kind != DL_DT_SPS_TX; j--) {
            std::swap(procs[j], procs[j - 1]);
            std::swap(mm[j], mm[j - 1]);
            std::swap(kk[j], kk[j - 1]);
        }
    }
}

// TDD, one cell, format 1a/1b on the HARQ-ACK resources.
int
tdd_single_cell(LteUeCtx *ue, const PucchState *st, int res, int b0, int b1)
{
    UeServCell *sc = ue->c.serv_cells[0];
    DlDataTransfer *procs[UE_ACK_SLOT_PROCS];
    int mm[UE_ACK_SLOT_PROCS], kk[UE_ACK_SLOT_PROCS];
    const int n = window_procs(ue, sc, st->tti, procs, mm, kk);
    const int q_m = (res >= 0 && res < 4) ? st->res_pos[res] : -1;
    int ret = 0;
    if (ue->res.ack_nack_fmt == ACK_NACK_FMT_MULTIPLEXING && st->m > 1 && !ue->ulp.mux_as_bundling) {
        // The resource is n_PUCCH,i of window position i.
        uint8_t val[4];
        if (q_m < 0 || harq_ack_table_inverse(ACK_TABLE_TDD_MUX, st->m, q_m, b0, b1, val) < 0)
            for (int j = 0; j < 4; j++)
                val[j] = HARQ_DTX;
        for (int k = 0; k < n; k++) {
            const uint8_t x = mm[k] < 4 ? val[mm[k]] : (uint8_t)HARQ_DTX;
            const uint8_t v[2] = {x, x};
            if (ue_apply_harq_ack(sc, ue, procs[k], v) < 0)
                ret = -1;
        }
        return ret;
    }
    // Bundling (or M = 1): the pair found on the resource of block q covers
    // every block up to q in downlink order and the SPS blocks; the later
    // ones are DTX. On an SPS block's own resource only that block gets it.
    // A multiplexing UE on the bundling path applies its second bit to both
    // codewords.
    uint8_t use[2] = {(uint8_t)b0, (uint8_t)b1};
    if (ue->ulp.mux_as_bundling)
        use[0] = use[1] = (uint8_t)b1;
    int q = -1;
    for (int k = 0; k < n; k++)
        if (mm[k] == q_m)
            q = k;
    if (q >= 0 && procs[q]->sps_kind == DL_DT_SPS_TX)
        return ue_apply_harq_ack(sc, ue, procs[q], use);
    const uint8_t dtx[2] = {HARQ_DTX, HARQ_DTX};
    for (int k = 0; k < n; k++) {
        const bool covered = (q >= 0 && k <= q) || procs[k]->sps_kind == DL_DT_SPS_TX;
        if (ue_apply_harq_ack(sc, ue, procs[k], covered ? use : dtx) < 0)
            ret = -1;
    }
    return ret;
}

// The per-cell values of a TDD channel-selection code (M = 3, 4): 11, 10,
// 01, 00 read as "ACK count" codes.
void
cs34_values(int m, int code, int n_pending, uint8_t out[4])
{
    int acks;
    switch (code) {
    case 3:
        acks = m == 3 ? 3 : 3;
        break;
    case 2:
        acks = 2;
        break;
    case 1:
        // M = 4: either the first block alone, or all four.
        acks = (m == 4 && n_pending == 4) ? 4 : 1;
        break;
    default:
        acks = 0;
        break;
    }
    for (int j = 0; j < 4; j++)
        out[j] = j < acks ? HARQ_ACK : HARQ_NACK;
}

// TDD, two cells, format 1b with channel selection.
int
tdd_two_cells(LteUeCtx *ue, const PucchState *st, int res, int b0, int b1)
{
    if (st->m <= 1) {
        const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
        return pucch_ack_cs_1(ue, cell, st, res, b0, b1);
    }
    DlDataTransfer *procs[2][UE_ACK_SLOT_PROCS];
    int mm[2][UE_ACK_SLOT_PROCS], kk[2][UE_ACK_SLOT_PROCS], n[2];
    for (int c = 0; c < 2; c++) {
        n[c] = window_procs(ue, ue->c.serv_cells[c], st->tti, procs[c], mm[c], kk[c]);
        if (st->m > 2)
            sps_first(procs[c], mm[c], kk[c], n[c]);
    }
    uint8_t code[4];
    const int table = st->m == 2 ? ACK_TABLE_TDD_CS : ACK_TABLE_TDD_CS34;
    const bool found = harq_ack_table_inverse(table, 4, res, b0, b1, code) >= 0;
    int ret = 0;
    for (int c = 0; c < 2; c++) {
        UeServCell *sc = ue->c.serv_cells[c];
        uint8_t val[UE_ACK_SLOT_PROCS];
        for (int k = 0; k < n[c]; k++) {
            if (!found)
                val[k] = HARQ_DTX;
            else if (st->m == 2)
                val[k] = mm[c][k] < 2 ? code[2 * c + mm[c][k]] : (uint8_t)HARQ_NACK;
        }
        if (found && st->m > 2) {
            // Codes of the ACK count over the blocks in downlink order.
            uint8_t v4[4];
            const int v = (code[2 * c] == HARQ_ACK ? 2 : 0) + (code[2 * c + 1] == HARQ_ACK);
            cs34_values(st->m, v, n[c], v4);
            for (int k = 0; k < n[c]; k++)
                val[k] = k < 4 ? v4[k] : (uint8_t)HARQ_NACK;
        }
        for (int k = 0; k < n[c]; k++) {
            const uint8_t v[2] = {val[k], val[k]};
            if (ue_apply_harq_ack(sc, ue, procs[c][k], v) < 0)
                ret = -1;
        }
    }
    return ret;
}

// Format 3 payload: the HARQ-ACK bits, the SR bit, then the CSI part.
int
format3_ack(LteUeCtx *ue, const PucchState *st, const uint8_t *bits, int *used)
{
    const int slot = st->tti % UE_ACK_RING;
    int k = 0, ret = 0;
    const int n_cells = ue->c.serv_cell_count;
    auto take = [&](UeServCell *sc, DlDataTransfer *p) {
        const int n_cw = st->spatial_bundling ? 1 : tm_codewords(sc->tm);
        uint8_t v[2];
        v[0] = k < PUCCH3_MAX_BITS ? bit_val(bits[k]) : (uint8_t)HARQ_DTX;
        v[1] = n_cw == 2 && k + 1 < PUCCH3_MAX_BITS ? bit_val(bits[k + 1]) : v[0];
        k += n_cw;
        if (ue_apply_harq_ack(sc, ue, p, v) < 0)
            ret = -1;
    };
    if (ue->res.dai_codebook) {
        // Per DL subframe of the window, then per serving cell.
        for (int i = 0; i < UE_ACK_SLOT_PROCS; i++)
            for (int c = 0; c < n_cells; c++) {
                UeServCell *sc = ue->c.serv_cells[c];
                DlDataTransfer *p = sc ? slot_proc(ue, sc, slot, i) : nullptr;
                if (p)
                    take(sc, p);
            }
    } else {
        for (int c = 0; c < n_cells; c++) {
            UeServCell *sc = ue->c.serv_cells[c];
            if (!sc)
                continue;
            for (int i = 0; i < UE_ACK_SLOT_PROCS; i++) {
                DlDataTransfer *p = slot_proc(ue, sc, slot, i);
                if (p)
                    take(sc, p);
            }
        }
    }
    *used = k;
    return ret;
}

} // namespace

int
ue_apply_pusch_harq_ack(LteUeCtx *ue, UeServCell *, const uint8_t *ack, int n_ack, int bundling,
                        int ul_dai, int tti)
{
    (void)ul_dai;
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    const int slot = ((tti % 10240) + 10240) % 10240 % UE_ACK_RING;
    int ret = 0;
    if (n_ack <= 0 || !ack)
        return 0;
    if (cell->is_tdd && bundling >= 1 && bundling <= 4) {
        // Bundled per codeword over the window: the pair for every block.
        const uint8_t v[2] = {bit_val(ack[0]), bit_val(n_ack > 1 ? ack[1] : ack[0])};
        ret = ue_apply_harq_ack_all(ue, slot, v);
    } else if (cell->is_tdd && ue->res.ack_nack_fmt == ACK_NACK_FMT_CS && n_ack == 4 &&
               ue->c.serv_cell_count >= 2) {
        // Channel selection with more than one block: per serving cell two
        // bits, HARQ-ACK(j) of its window (M = 2) or its ACK-count code.
        const int m = tdd_dl_association_set(cell->uldl_config, tti % 10, nullptr);
        for (int c = 0; c < 2; c++) {
            UeServCell *sc = ue->c.serv_cells[c];
            DlDataTransfer *procs[UE_ACK_SLOT_PROCS];
            int mm[UE_ACK_SLOT_PROCS], kk[UE_ACK_SLOT_PROCS];
            const int n = window_procs(ue, sc, tti, procs, mm, kk);
            if (m > 2)
                sps_first(procs, mm, kk, n);
            uint8_t v4[4];
            if (m > 2)
                cs34_values(m, 2 * (ack[2 * c] == 1) + (ack[2 * c + 1] == 1), n, v4);
            for (int k = 0; k < n; k++) {
                uint8_t x;
                if (m > 2)
                    x = k < 4 ? v4[k] : (uint8_t)HARQ_NACK;
                else
                    x = bit_val(ack[2 * c + (mm[k] & 1)]);
                const uint8_t v[2] = {x, x};
                if (ue_apply_harq_ack(sc, ue, procs[k], v) < 0)
                    ret = -1;
            }
        }
    } else {
        // One or two bits per block, serving cell by serving cell (or by
        // DL subframe with the DAI codebook), as on format 3.
        PucchState st = {};
        st.tti = tti;
        uint8_t bits[PUCCH3_MAX_BITS];
        for (int i = 0; i < PUCCH3_MAX_BITS; i++)
            bits[i] = i < n_ack ? ack[i] : (uint8_t)LTE_UCI_DTX;
        // Fewer bits than one or two per block by its cell's transmission
        // mode: one per block (spatial bundling).
        int full = 0;
        for (int k = 0; k < ue->c.serv_cell_count; k++)
            if (UeServCell *s = ue->c.serv_cells[k])
                full += slot_count(ue, s, slot) * tm_codewords(s->tm);
        if (n_ack < full)
            st.spatial_bundling = 1;
        int used = 0;
        ret = format3_ack(ue, &st, bits, &used);
    }
    ue_ack_slot_release(ue, slot);
    return ret;
}

namespace {

/* ---- CSI ---- */

int
bits_value(const uint8_t *b, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 1) | (b[i] & 1);
    return v;
}

// Layers a UE gets at rank @p ri in transmission mode @p tm.
int
tm_layers(int tm, int ri)
{
    if (ri < 1)
        ri = 1;
    switch (tm) {
    case 3:
    case 4:
    case 9:
    case 10:
        return ri;
    case 8:
        return ri < 2 ? ri : 2;
    default:
        return 1;
    }
}

} // namespace

void
ue_update_dl_efficiency(LteUeCtx *ue, UeServCell *sc)
{
    const float eff = (float)tm_layers(sc->tm, sc->ri) * sc_dl_link_efficiency(sc);
    sc->dl_bits_per_re = eff;
    if (sc->sched_elem_idx >= 0 && sc->cell->sched_elem &&
        sc->sched_elem_idx < sc->cell->sched_elem_count)
        sc->cell->sched_elem[sc->sched_elem_idx].dl_eff = eff;
    UeScUlPrep *u = &sc->ulp;
    if (u->dl_eff_smooth <= 0)
        u->dl_eff_smooth = eff;
    else
        u->dl_eff_smooth = (1 - kEffSmoothing) * eff + kEffSmoothing * u->dl_eff_smooth;
    if (sc == ue->c.serv_cells[0])
        ue->ulp.dl_eff_smooth = u->dl_eff_smooth;
}

void
ue_set_wideband_cqi(LteUeCtx *ue, UeServCell *sc, const uint8_t *bits, int n_bits)
{
    if (n_bits < 4)
        return;
    int cqi0 = bits_value(bits, 4);
    int ri = sc->ri > 0 ? sc->ri : 1;
    const int tm = sc->tm <= 2 ? 0 : sc->tm;
    const int ports = sc->cell->csi.n_antenna_dl;
    int pos = 4, offset = 0, pmi = -1, pmi_bits = 0;
    const bool pmi_mode = tm == 4 || tm == 5 || tm == 6 || (tm >= 8 && ports > 1);
    if (pmi_mode) {
        if (ri == 1 || tm == 5 || tm == 6) {
            pmi_bits = ports >= 4 ? 4 : 2;
        } else {
            if (pos + 3 <= n_bits) {
                const int d = bits_value(bits + pos, 3);
                offset = d < 4 ? d : d - 8;
            }
            pos += 3;
            pmi_bits = ri <= 4 ? (ports >= 4 ? 4 : 1) : ri <= 7 ? 2 : 0;
        }
        if (pmi_bits > 0 && pos + pmi_bits <= n_bits)
            pmi = bits_value(bits + pos, pmi_bits);
        else if (ri == 8)
            pmi = 0;
    }
    if (pmi_bits > 0 && sc->forced_pmi >= 0)
        pmi = sc->forced_pmi & ((1 << pmi_bits) - 1);
    if (sc->forced_ri > 0) {
        const int ri_bits = ports >= 4 ? 2 : 1;
        ri = ((sc->forced_ri - 1) & ((1 << ri_bits) - 1)) + 1;
    }
    if (sc->forced_cqi >= 0)
        cqi0 = sc->forced_cqi;
    int cqi1 = cqi0 + offset;
    cqi1 = cqi1 < 0 ? 0 : cqi1 > 15 ? 15 : cqi1;
    sc->wb_cqi = (uint8_t)cqi0;
    sc->res.wb_cqi_cw1 = cqi1;
    sc->ri = (uint8_t)ri;
    if (pmi_mode) {
        sc->pmi = (int16_t)pmi;
    }
    ue_update_dl_efficiency(ue, sc);
}

/* ---- SR ---- */

namespace {

// @return 1 when the SR was taken, 0 when ignored.
int
sr_step(LteCell *cell, LteUeCtx *ue)
{
    if (cell->ueo.sr_ignore_count > 0) {
        cell->ueo.sr_ignore_count--;
        return 0;
    }
    ue->drx.sr_received = 1;
    if (ue->sched.ul_req_value == 0)
        ue_set_ul_sched_request(ue, 1, 1);
    return 1;
}

void
log_bits(LogCtx *log, const char *name, const uint8_t *b, int n)
{
    char s[40];
    if (n > 32)
        n = 32;
    for (int i = 0; i < n; i++)
        s[i] = b[i] == LTE_UCI_DTX ? 'x' : (b[i] ? '1' : '0');
    s[n] = 0;
    lte_log_printf(log, " %s=%s", name, s);
}

} // namespace

/* ---- PUCCH result ---- */

namespace {

bool
ue_alive(const LteCell *cell, const PucchState *st)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!st->ue || !enb || !enb->ue_id_map)
        return false;
    UECommon *u = enb_find_ue_by_id(enb, st->ue_id, true, true);
    if (u != &st->ue->c || u->type != UE_TYPE_LTE || st->ue->free_deferred)
        return false;
    for (int k = 0; k < u->serv_cell_count; k++)
        if (u->serv_cells[k] == st->sc)
            return true;
    return false;
}

void
store_snr(LteCell *cell, LteUeCtx *ue, const LteUlPucchEntry *e)
{
    (void)cell;
    ue->ulp.pucch_snr = e->snr;
    ue->ulp.pucch_epre = e->power;
    // PUCCH format 1 is sent on the primary cell.
    if (UeCellStats *ucs = ue_cell_stats_of(&ue->c, 0)) {
        ucs->pucch1_snr = e->snr;
        ucs->pucch1_snr_valid = 1;
    }
}

} // namespace

void
ue_handle_pucch(LteCell *cell, LteUlPucchEntry *e, PucchState *st)
{
    if (!ue_alive(cell, st)) {
        cell->ulp.pucch_lost_ue++;
        return;
    }
    LteUeCtx *ue = st->ue;
    const int slot = st->tti % UE_ACK_RING;
    const bool log_on = phy_debug(cell);
    LogCtx *log = cell->cell_common.log;
    int ret = 0;
    bool sr_found = false;
    bool sr_ignored = false;

    // A PUCCH reconfiguration completed in between: the HARQ-ACK of every
    // pending block is taken as ACK and nothing else is done.
    if (st->pucch_gen != ue->ulp.pucch_gen) {
        if (st->ack) {
            const uint8_t v[2] = {HARQ_ACK, HARQ_ACK};
            ret = ue_apply_harq_ack_all(ue, slot, v);
        }
        goto done;
    }

    switch (e->kind) {
    case PUCCH_KIND_F2:
    case PUCCH_KIND_F2_SR:
        if (e->kind == PUCCH_KIND_F2_SR && e->detected_res >= 0) {
            // A positive SR on the SR resource replaced the CSI.
            store_snr(cell, ue, e);
            sr_found = true;
            if (st->ack)
                ret = fdd_pucch_ack_sr_cs(ue, cell, slot, e->ack);
            sr_ignored = !sr_step(cell, ue);
            if (log_on) {
                lte_cell_log(cell, ue->c.enb_ue_id, st->tti, 1, ue->c.rnti, kChanPucch,
                             "format=1 n=%d", e->n_pucch1[e->detected_res]);
                lte_log_printf(log, " sr=1%s", sr_ignored ? " (ignored due to sr_ignore_count)" : "");
                lte_log_printf(log, " snr=%0.1f epre=%0.1f\n", e->snr, ue->ulp.pucch_epre);
                lte_log_stop(log);
            }
            break;
        }
        {
            UeServCell *csc = st->csi_cell >= 0 ? ue_find_serv_cell(&ue->c, st->csi_cell) : nullptr;
            if (st->ack && st->n_ack_bits > 0) {
                if (cell->is_tdd && ue->res.ack_nack_fmt != ACK_NACK_FMT_PUCCH_3) {
                    ret = ue_apply_harq_ack_count(ue, slot, e->ack[0] == 1,
                                                  st->n_ack_bits > 1 ? e->ack[1] == 1 : 0);
                } else {
                    const uint8_t v[2] = {bit_val(e->ack[0]),
                                          bit_val(st->n_ack_bits > 1 ? e->ack[1] : e->ack[0])};
                    ret = apply_single(ue, slot, v);
                }
            }
            if (csc && st->n_ri_bits > 0) {
                csc->ri = (uint8_t)(bits_value(e->bits, st->n_ri_bits) + 1);
            } else if (csc && st->n_cqi_bits >= 4 && !st->subband) {
                ue_set_wideband_cqi(ue, csc, e->bits, st->n_cqi_bits);
            }
            if (log_on) {
                const bool ext = cell->ul_demod_cfg.cp_ext != 0;
                const char *f = (ext || st->n_ack_bits == 0) ? "2"
                                : st->n_ack_bits == 1      ? "2A"
                                                           : "2B";
                lte_cell_log(cell, ue->c.enb_ue_id, st->tti, 1, ue->c.rnti, kChanPucch,
                             "format=%s n=%d", f, e->n_pucch23);
                if (st->n_ri_bits > 0)
                    log_bits(log, "ri", e->bits, st->n_ri_bits);
                else
                    log_bits(log, st->subband ? "cqi(sb)" : "cqi", e->bits, st->n_cqi_bits);
                if (st->n_ack_bits > 0)
                    log_bits(log, "ack", e->ack, st->n_ack_bits);
                lte_log_printf(log, " ber=%d/%d epre=%0.1f\n", e->bit_errors, e->n_bits_checked,
                               e->power);
                lte_log_stop(log);
            }
        }
        break;
    case PUCCH_KIND_F3: {
        int used = 0;
        if (st->ack)
            ret = format3_ack(ue, st, e->bits, &used);
        int sr_bit = 0;
        if (st->sr) {
            sr_bit = used < PUCCH3_MAX_BITS ? e->bits[used] == 1 : 0;
            used++;
        }
        UeServCell *csc = st->csi_cell >= 0 ? ue_find_serv_cell(&ue->c, st->csi_cell) : nullptr;
        const uint8_t *csi = e->bits + (used < PUCCH3_MAX_BITS ? used : PUCCH3_MAX_BITS);
        if (csc && st->csi && st->n_ri_bits > 0) {
            csc->ri = (uint8_t)(bits_value(csi, st->n_ri_bits) + 1);
        } else if (csc && st->csi && st->n_cqi_bits >= 4 && !st->subband) {
            ue_set_wideband_cqi(ue, csc, csi, st->n_cqi_bits);
        }
        if (sr_bit) {
            sr_found = true;
            sr_ignored = !sr_step(cell, ue);
        }
        if (log_on) {
            lte_cell_log(cell, ue->c.enb_ue_id, st->tti, 1, ue->c.rnti, kChanPucch,
                         "format=3 n=%d", e->n_pucch23);
            if (st->sr)
                lte_log_printf(log, " sr=%d%s", sr_bit,
                               sr_ignored ? " (ignored due to sr_ignore_count)" : "");
            if (st->csi && st->n_ri_bits > 0)
                log_bits(log, "ri", csi, st->n_ri_bits);
            else if (st->csi && st->n_cqi_bits > 0)
                log_bits(log, st->subband ? "cqi(sb)" : "cqi", csi, st->n_cqi_bits);
            if (st->ack)
                log_bits(log, "ack", e->bits, used - (st->sr ? 1 : 0));
            lte_log_printf(log, " ber=%d/%d epre=%0.1f\n", e->bit_errors, e->n_bits_checked,
                           e->power);
            lte_log_stop(log);
        }
        break;
    }
    default: { // format 1/1a/1b
        const int res = e->detected_res;
        const int n_res = e->n_res1;
        int n_bits = 0;
        if (res >= 0 && res < n_res) {
            store_snr(cell, ue, e);
            const int k = e->res1_kind[res];
            n_bits = k == 2 ? 2 : k == 0 ? 0 : 1;
            const int b0 = e->ack[0] == 1, b1 = (k == 2 ? e->ack[1] : e->ack[0]) == 1;
            if (st->sr && res == n_res - 1) {
                sr_found = true;
                if (st->ack)
                    ret = fdd_pucch_ack_sr_cs(ue, cell, slot, e->ack);
                sr_ignored = !sr_step(cell, ue);
            } else if (st->ack) {
                const bool two = st->n_cells >= 2;
                if (!cell->is_tdd) {
                    if (ue->res.ack_nack_fmt == ACK_NACK_FMT_CS && two)
                        ret = pucch_ack_cs_1(ue, cell, st, res, b0, b1);
                    else {
                        const uint8_t v[2] = {(uint8_t)b0, (uint8_t)b1};
                        ret = apply_single(ue, slot, v);
                    }
                } else if (two) {
                    // M > 1: the listed resources name their index in the
                    // channel-selection tables.
                    ret = tdd_two_cells(ue, st, st->m >= 2 ? st->res_pos[res] : res, b0, b1);
                } else {
                    ret = tdd_single_cell(ue, st, res, b0, b1);
                }
            }
        } else if (st->ack) {
            const uint8_t v[2] = {HARQ_DTX, HARQ_DTX};
            ret = ue_apply_harq_ack_all(ue, slot, v);
        }
        if (log_on) {
            const char *f = n_bits == 2 ? "1B" : n_bits == 1 ? "1A" : "1";
            lte_cell_log(cell, ue->c.enb_ue_id, st->tti, 1, ue->c.rnti, kChanPucch, "format=%s",
                         f);
            if (res >= 0 && res < n_res)
                lte_log_printf(log, " n=%d", e->n_pucch1[res]);
            if (st->sr)
                lte_log_printf(log, " sr=%d%s", sr_found ? 1 : 0,
                               sr_ignored ? " (ignored due to sr_ignore_count)" : "");
            if (st->ack && res >= 0 && n_bits > 0)
                log_bits(log, "ack", e->ack, n_bits);
            lte_log_printf(log, " snr=%0.1f epre=%0.1f\n", e->snr,
                           e->power);
            lte_log_stop(log);
        }
        break;
    }
    }

done:
    if (st->ack)
        ue_ack_slot_release(ue, slot);
    for (int k = 0; k < ue->c.serv_cell_count; k++)
        if (ue->c.serv_cells[k])
            ue_update_ul_dl_harq(ue->c.serv_cells[k]);
    if (ret < 0)
        ue_free_deferred(ue);
}
