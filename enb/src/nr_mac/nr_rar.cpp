// Random-access responses of an NR cell (see the header).
#include "enb/nr_mac/nr_rar.h"

#include "common/hook/hook_host.h"
#include "common/log.h"
#include "enb/engine/enb_stats.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "l2/mac_log.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/lte_tbs.h"

#include <string.h>

namespace
{

constexpr int kBitmapBits = 64 * NR_PRB_BITMAP_WORDS;
constexpr int kRarLen = 8;    // subheader with the RAPID and the 7-byte RAR
constexpr int kMsg3Bytes = 9; // the CCCH message of a four-step UE and its subheader
constexpr int kMaxTa = 4095;  // 12-bit timing advance command
constexpr int kMsg3SizeSteps = 53;
constexpr int kMsg3DmrsAddPos = 2; // pos2: msg3 has no DMRS-UplinkConfig
constexpr uint8_t kMsg3Reps[8] = {1, 2, 3, 4, 7, 8, 12, 16};

int
mod_int(int64_t v, int64_t m)
{
    return (int)(((v % m) + m) % m);
}

// The msg3 TDRA entry a response of DL slot @p dl_slot (numerology
// @p dl_mu) schedules in @p c, -1 when none.
int
ra_tdra(const NrCell *c, int64_t dl_slot, int dl_mu)
{
    const int64_t t = nr_slot_convert(dl_slot, dl_mu, c->mu);
    const int r = c->harq.slot[mod_int(t, 20 << c->mu)].msg3_tdra;
    return r == NR_TDRA_NONE || r >= c->harq.n_pusch_tdra ? -1 : r;
}

// The cell of the UE's random-access UL carrier.
NrCell *
ra_ul_cell(NrCell *cell, const NrUeCtx *ue)
{
    if (ue->ul_on_sul && cell->links.sul_cell)
        return cell->links.sul_cell;
    return cell;
}

// The cell's DL BWP the UE's random access uses.
const NrDlBwp *
ra_dl_bwp(const NrCell *cell, const NrUeCtx *ue)
{
    const NrUeServCell *sc = ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    if (sc && sc->cur_dl_bwp && sc->cur_dl_bwp->dl_bwp)
        return sc->cur_dl_bwp->dl_bwp;
    return cell->dl_bwp_count > 0 ? &cell->dl_bwp[0] : nullptr;
}

const NrSearchSpace *
ra_search_space(const NrDlBwp *bwp)
{
    for (int i = 0; i < bwp->n_css; i++)
        if (bwp->css[i].id == bwp->rar_ss_id)
            return &bwp->css[i];
    return nullptr;
}

NrPdcchAlloc *
rar_pdcch(NrCell *cell, const NrDlBwp *bwp, const NrSearchSpace *ss)
{
    const int al = bwp->rar_al_index < 5 ? bwp->rar_al_index : 2;
    const int cand = ss->n_candidates[al] ? ss->n_candidates[al] : nr_type0_candidates[al];
    NrPdcchAlloc *a =
            nr_pdcch_alloc(cell, ss->coreset_idx, ss->start_symb, 0, cand, al, NR_DCI_FMT_1_0);
    if (a)
        a->ss_id = ss->id;
    return a;
}

// The console's status display shows the random access of the cell.
bool
prach_trace_on(const NrCell *cell)
{
    const EnbCtx *enb = cell->cell_common.enb;
    if (!enb || enb->status_type != DISPLAY_UE)
        return false;
    const int id = enb->display.p.ue.cell_id;
    return id < 0 || id == cell->cell_common.cell_id;
}

// The next PRB count above @p k that a DFT of transform precoding allows
// (2^a 3^b 5^c).
int
next_dft_size(int k)
{
    static const int kFactors[3] = {2, 3, 5};
    for (int m = k + 1;; m++) {
        int r = m;
        for (int f : kFactors)
            while (r % f == 0)
                r /= f;
        if (r == 1)
            return m;
    }
}

// The UE's UL BWP state of its msg3.
NrUeUlBwp *
msg3_ul_bwp(NrUeUlCarrier *car)
{
    if (car->cur_ul_bwp && car->cur_ul_bwp->ul_bwp)
        return car->cur_ul_bwp;
    return car->ul_bwp_count > 0 && car->ul_bwps[0].ul_bwp ? &car->ul_bwps[0] : nullptr;
}

// TB bytes msg3 must carry.
int
msg3_required_bytes(const NrCell *cell, const NrUeCtx *ue)
{
    if (!ue->ra_sdt)
        return kMsg3Bytes;
    const int n = cell->rrc_inactive.sdt.ul_data_volume_idx;
    return n < 2 ? 32 << n : 128;
}

// The msg3 grant of @p ue with TDRA entry @p r of its UL carrier's cell
// (see the file comment): PRBs in the UL ring of the msg3 slot (and its
// repetition slots), UL HARQ process 0 waiting for msg3, the UL slots
// marked for its PUSCH, the 27-bit grant in the UE.
// @return 0, or -1 when the UE gets no grant in this slot
int
msg3_grant(NrCell *cell, NrUeCtx *ue, int r)
{
    NrUeServCell *sc = ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    if (!sc || sc->n_ul_harq_process < 1)
        return -1;
    NrUeUlCarrier *car = ue->ul_on_sul ? &sc->sul : &sc->ul;
    NrCell *uc = car->cell ? car->cell : ra_ul_cell(cell, ue);
    NrUeUlBwp *ubwp = msg3_ul_bwp(car);
    if (!ubwp)
        return -1;
    const NrUlBwp *bwp = ubwp->ul_bwp;
    const int bwp_n = bwp->rb_count;
    if (bwp_n <= 0 || r < 0 || r >= uc->harq.n_pusch_tdra)
        return -1;

    // Time: msg3 slot = n + k2 + delta (+ K_offset).
    const NrPuschTdra *td = &uc->harq.pusch_tdra[r];
    const int mapping_b = td->flags & 1, s0 = td->start_symb, n_symb = td->n_symb;
    const int64_t wrap = nr_cell_ul_wrap(uc);
    const NtnCell *ntn = uc->cell_common.ntn;
    const int64_t k = (int64_t)td->k2 + nr_msg3_delta(uc->ul_mu) +
                      (ntn ? (int64_t)ntn->k_offset << uc->ul_mu : 0);
    const int64_t slot = (nr_slot_convert(cell->cur_slot, cell->mu, uc->ul_mu) + k) % wrap;
    // The slot's ring entry is prepared and its reception not yet.
    const int ahead = mod_int(slot - uc->ul_cur_slot, wrap);
    if (ahead <= 2 || ahead >= NR_UL_ALLOC_SLOT_COUNT)
        return -1;
    int n_rep = 1, offs[NR_UL_REP_MAX];
    if (ue->ra_msg3_rep) {
        const int want = kMsg3Reps[bwp->msg3_rep_num & 7];
        n_rep = nr_ul_rep_offsets(uc, 0, offs, slot, s0, want, 1);
        if (n_rep < want || (n_rep > 1 && ahead + offs[n_rep - 2] >= NR_UL_ALLOC_SLOT_COUNT))
            return -1;
    }

    // MCS: pi/2-BPSK (no tp-pi2BPSK before the UE's configuration) is
    // QPSK at half the code rate.
    const int tp = bwp->msg3_tf_precoding;
    const NrMcsTable *t = &nr_mcs_tables[tp ? NR_MCS_TABLE_TP_64QAM : NR_MCS_TABLE_64QAM];
    int mcs = ue->ra_msg3_rep ? bwp->msg3_rep_mcs : bwp->msg3_mcs;
    if (mcs > t->last)
        mcs = t->last;
    int qm = t->qm[mcs], rate = t->rate[mcs];
    if (qm == 1) {
        qm = 2;
        rate /= 2;
    }

    // Free PRBs of every slot of the PUSCH, inside the BWP.
    uint64_t busy[NR_PRB_BITMAP_WORDS];
    NrUlAllocSlot *e = nr_ul_alloc_slot(uc, slot);
    memcpy(busy, e->prb, sizeof(busy));
    for (int i = 0; i + 1 < n_rep; i++) {
        const uint64_t *p = nr_ul_alloc_slot(uc, slot + offs[i])->prb;
        for (int w = 0; w < NR_PRB_BITMAP_WORDS; w++)
            busy[w] |= p[w];
    }
    nr_prb_window_mark(busy, bwp->rb_start, bwp_n, kBitmapBits);

    // Intra-slot hopping where the second hop finds room: map A keeps the
    // PRBs whose other half was free when the slot was prepared, map C
    // those where it was not (no hopping there).
    uint64_t map[NR_PRB_BITMAP_WORDS];
    memcpy(map, busy, sizeof(map));
    int hop = 0;
    int off = bwp->freq_hopping_offset > 0 ? bwp->freq_hopping_offset : bwp_n / 2;
    if (bwp->freq_hopping && off > 0 && off < bwp_n) {
        uint64_t a[NR_PRB_BITMAP_WORDS], c[NR_PRB_BITMAP_WORDS];
        for (int w = 0; w < NR_PRB_BITMAP_WORDS; w++) {
            a[w] = busy[w] | e->second_hop[w];
            c[w] = busy[w] | ~e->second_hop[w];
        }
        int st;
        const int run_a = get_max_contiguous_rbs1(&st, a, NR_PRB_BITMAP_WORDS);
        const int run_c = get_max_contiguous_rbs1(&st, c, NR_PRB_BITMAP_WORDS);
        if (run_c > run_a) {
            memcpy(map, c, sizeof(map));
        } else {
            // Each first-hop PRB also needs its second-hop PRB free now.
            hop = 1;
            memcpy(map, a, sizeof(map));
            const int b0 = bwp->rb_start;
            for (int q = b0; q < b0 + bwp_n; q++) {
                const int h = b0 + (q - b0 + off) % bwp_n;
                if ((busy[h >> 6] >> (h & 63)) & 1)
                    map[q >> 6] |= UINT64_C(1) << (q & 63);
            }
        }
    } else {
        off = 0;
    }

    // Size: the fewest PRBs whose TB carries the msg3, the RIV inside the
    // grant's frequency field (the hopping bits on top of it).
    const int cdm = tp || n_symb > 2 ? 2 : 1;
    int re = nr_get_n_re_per_prb(s0, n_symb, mapping_b, cell->dmrs_type_a_pos ? 1 : 0,
                                 kMsg3DmrsAddPos, 1, 0, cdm, 1, 0, hop);
    if (re > NR_COMMON_PDSCH_MAX_RE)
        re = NR_COMMON_PDSCH_MAX_RE;
    if (re <= 0)
        return -1;
    int field = nr_dci_freq_bits(bwp_n);
    if (field > 14)
        field = 14;
    const int hop_bits = hop ? (bwp_n < 50 ? 1 : 2) : 0;
    int max_k = lte_riv_max_len(bwp_n, field - hop_bits);
    if (ue->msg3_max_prb > 0 && ue->msg3_max_prb < max_k)
        max_k = ue->msg3_max_prb;
    const int need = msg3_required_bytes(cell, ue);
    int n_prb = 0, tb_len = 0, bg2 = 0;
    for (int step = 0, n = 0; step < kMsg3SizeSteps; step++) {
        n = tp ? next_dft_size(n) : n + 1;
        if (n > max_k)
            break;
        int g;
        const int len = nr_get_tb_len(&g, (int64_t)n * re * qm * rate, 11, rate);
        if (ue->msg3_max_tb > 0 && len > ue->msg3_max_tb)
            break;
        if (len >= need) {
            n_prb = n;
            tb_len = len;
            bg2 = g;
            break;
        }
    }
    if (n_prb == 0)
        return -1;

    // PRBs, in every slot of the PUSCH. A hopping PUSCH has its first hop
    // below or above the wrap of its second hop (TS 38.214 6.3: RB_start +
    // RB_offset modulo the BWP size), each hop in one piece: the part on the
    // side of the slot's search direction is tried first.
    int first = -1;
    if (!hop) {
        first = alloc_contiguous_rbs(map, n_prb, uc->ul_dir, bwp->rb_start + bwp_n);
    } else {
        const int wrap_at = bwp->rb_start + bwp_n - off;
        for (int i = 0; i < 2 && first < 0; i++) {
            uint64_t part[NR_PRB_BITMAP_WORDS];
            memcpy(part, map, sizeof(part));
            if ((i == 0) == (uc->ul_dir == 0))
                nr_prb_mark(part, wrap_at, off);
            else
                nr_prb_mark(part, bwp->rb_start, bwp_n - off);
            first = alloc_contiguous_rbs(part, n_prb, uc->ul_dir, bwp->rb_start + bwp_n);
        }
    }
    if (first < 0)
        return -1;
    const int second = hop ? bwp->rb_start + (first - bwp->rb_start + off) % bwp_n : 0;
    for (int i = 0; i < n_rep; i++) {
        uint64_t *p = nr_ul_alloc_slot(uc, i ? slot + offs[i - 1] : slot)->prb;
        nr_prb_mark(p, first, n_prb);
        if (hop)
            nr_prb_mark(p, second, n_prb);
    }

    // UL HARQ process 0 waits for msg3.
    NrUlDataTransfer *dt = &sc->ul_harq[0];
    tvk_free(dt->rb_alloc.ranges);
    dt->rb_alloc.ranges = static_cast<NrRbRange *>(tvk_malloc(sizeof(NrRbRange)));
    TVK_ASSERT(dt->rb_alloc.ranges);
    dt->rb_alloc.ranges[0] = NrRbRange{(uint16_t)first, (uint16_t)n_prb};
    dt->rb_alloc.n_ranges = 1;
    dt->rb_alloc.n_prb = (uint16_t)n_prb;
    dt->state = UL_DT_WAIT_RX;
    dt->rx_slot = (int32_t)slot;
    dt->first_slot = (int32_t)slot;
    dt->mapping_type = (uint8_t)mapping_b;
    dt->start_symb = (uint8_t)s0;
    dt->n_symb = (uint8_t)n_symb;
    dt->second_hop_start = (int16_t)second;
    dt->dmrs_type = 0;
    dt->dmrs_max_len = 1;
    dt->dmrs_add_pos = kMsg3DmrsAddPos;
    dt->dmrs_cdm_groups = (uint8_t)cdm;
    dt->dmrs_id0 = dt->dmrs_id1 = dt->dmrs_id_tp = (int16_t)cell->n_id_cell;
    dt->data_scrambling_id = (int16_t)cell->n_id_cell;
    dt->pi2bpsk_dmrs = 0;
    dt->seq_hopping = (uint8_t)(tp && bwp->group_hopping ? 1 : 0);
    dt->n_scid = 0;
    dt->tf_precoding = (uint8_t)tp;
    dt->n_layer = 1;
    memset(dt->dmrs_ports, 0, sizeof(dt->dmrs_ports));
    dt->ptrs_present = 0;
    dt->ap_csi_trigger = 255;
    dt->beta_offset_set = 0;
    dt->n_rep = (uint8_t)n_rep;
    dt->n_rep_for_decode = (uint8_t)n_rep;
    dt->cur_rep = 0;
    dt->ulsch_absent = 0;
    dt->tb_len = tb_len;
    dt->ndi = 0;
    dt->mod = (uint8_t)(qm / 2);
    dt->rv = 0;
    dt->ldpc_bg2 = (uint8_t)bg2;
    dt->new_data = 1;
    dt->mcs = (uint8_t)mcs;
    dt->code_rate = (uint16_t)rate;
    dt->n_tx = 1;
    dt->expected_time = uc->slot_events + ahead;
    dt->serv_ul = ubwp;
    dt->msg3 = 1;
    for (int i = 0; i < n_rep; i++)
        nr_ue_mark_ul_sched(car, i ? (slot + offs[i - 1]) % wrap : slot, dt, NR_UL_SCHED_PUSCH);

    // The grant (TS 38.213 Table 8.2-1); TPC of TS 38.213 Table 8.2-2.
    const int riv = lte_riv_encode(first - bwp->rb_start, n_prb, bwp_n);
    int tpc = uc->pusch.msg3_delta_power / 2 + 3;
    tpc = tpc < 0 ? 0 : tpc > 7 ? 7 : tpc;
    const int mcs_field =
            ue->ra_msg3_rep ? (bwp->msg3_rep_num_field & 3) << 2 | (bwp->msg3_rep_mcs_field & 3)
                            : mcs;
    ue->ra_ul_grant = (int32_t)((uint32_t)hop << 26 | (uint32_t)(riv & 0x3fff) << 12 |
                                (uint32_t)(r & 15) << 8 | (uint32_t)(mcs_field & 15) << 4 |
                                (uint32_t)tpc << 1);
    return 0;
}

// The RAR PDU of the UEs on @p chain (NrUeCtx::ra_pdu_link) into @p buf.
// @return its length
int
rar_build_pdu(uint8_t *buf, int backoff, ListHead *chain)
{
    int pos = 0;
    if (backoff >= 0)
        buf[pos++] = (uint8_t)(0x80 | (backoff & 15)); // E = 1, T = 0, R, R, BI
    NrUeCtx *ue;
    list_for_each_entry(ue, chain, ra_pdu_link)
    {
        const bool more = ue->ra_pdu_link.next != chain;
        const int ta = ue->ra_ta < 0 ? 0 : ue->ra_ta > kMaxTa ? kMaxTa : ue->ra_ta;
        const uint32_t g = (uint32_t)ue->ra_ul_grant & 0x7ffffff;
        uint8_t *p = buf + pos;
        p[0] = (uint8_t)((more ? 0x80 : 0) | 0x40 | (ue->ra_rapid & 0x3f)); // E, T = 1, RAPID
        p[1] = (uint8_t)(ta >> 5);                                          // R, TA 11..5
        p[2] = (uint8_t)(((ta << 3) & 0xf8) | (g >> 24));                   // TA 4..0, grant 26..24
        p[3] = (uint8_t)(g >> 16);
        p[4] = (uint8_t)(g >> 8);
        p[5] = (uint8_t)g;
        p[6] = (uint8_t)(ue->c.rnti >> 8); // temporary C-RNTI
        p[7] = (uint8_t)ue->c.rnti;
        pos += kRarLen;
    }
    return pos;
}

// Offers the PDU to the modify hook of the data-hook plug-in (identifier
// 11, at most @p max_len bytes). A replacement that is empty or longer is
// refused. @return the PDU's length
int
rar_hook(NrCell *cell, uint8_t *pdu, int len, int max_len, int rnti, int msgb)
{
    CellCommon *cm = &cell->cell_common;
    TvkHookCtx *ctx = cm->enb ? cm->enb->data_hook : nullptr;
    if (!ctx || !ctx->modify)
        return len;
    TvkHookPoint p;
    hook_point_init(&p, TVK_HOOK_NR_BCCH, pdu, len, max_len);
    const uint16_t sfn = cell->dl_sfn, cell_id = (uint16_t)cm->cell_id, r = (uint16_t)rnti;
    p.info[0] = (uint8_t)msgb;
    memcpy(p.info + 2, &sfn, 2);
    p.info[4] = cell->dl_slot;
    memcpy(p.info + 6, &cell_id, 2);
    memcpy(p.info + 8, &r, 2);
    ctx->modify(ctx, &p);
    const bool ok = p.data && p.data_len > 0 && p.data_len <= max_len;
    if (p.data != pdu) {
        if (ok) {
            memcpy(pdu, p.data, (size_t)p.data_len);
            len = p.data_len;
        }
        if (hook_point_data_is_copy(&p))
            tvk_free(p.data);
    } else if (ok) {
        len = p.data_len;
    }
    return len;
}

// A UE whose response window ended before it was served: shown on the
// console's display and logged the first time it was looked at.
void
rar_late(NrCell *cell, NrUeCtx *ue, int dt, bool first)
{
    CellCommon *cm = &cell->cell_common;
    cell->rar_late++;
    if (!first)
        return;
    if (prach_trace_on(cell))
        display_printf(&cm->enb->display, "RAR: cell=%02x late=%d\n", cm->cell_id, dt);
    ue_mac_log(&ue->c, LOG_LEVEL_WARN, cm, "RAR late=%d\n", dt);
    // More PRACH worker threads for a late detection are not asked for:
    // the base station keeps no limit of its own for that pool.
}

} // namespace

void
nr_send_rar_or_msgb(NrCell *cell)
{
    if (!cell->ra_wait_list.next || list_empty(&cell->ra_wait_list) || !cell->dl_desc)
        return;
    // 1. A slot whose response can schedule a msg3, on the cell's UL or on
    // its supplementary UL, outside a donor's SSB.
    const NrCell *sul = cell->sul_config.type == NR_SUL_SOURCE ? cell->links.sul_cell : nullptr;
    const int r_nul = ra_tdra(cell, cell->cur_slot, cell->mu);
    const int r_sul = sul ? ra_tdra(sul, cell->cur_slot, cell->mu) : -1;
    if ((r_nul < 0 && r_sul < 0) || nr_cell_tx_window(cell, cell->cur_slot))
        return;

    // 2, 3. The UEs of one PDU.
    CellCommon *cm = &cell->cell_common;
    const int backoff = cm->rar_backoff_index;
    int len = backoff >= 0 ? 1 : 0;
    int capacity = 0, rnti = -1, count = 0, ssb_index = -1;
    NrPdcchAlloc *pdcch = nullptr;
    const NrDlBwp *pdu_bwp = nullptr;
    ListHead chain;
    init_list_head(&chain);
    NrUeCtx *ue, *next;
    list_for_each_entry_safe(ue, next, &cell->ra_wait_list, ra_link)
    {
        const bool first_attempt = ue->ra_attempts++ == 0;
        const int dt = (int)nr_slot_diff(cell->cur_slot, ue->ra_ref_slot, nr_cell_dl_wrap(cell));
        // Two-step random access is not served yet: its detections create
        // no UE, so every UE here waits for a RAR.
        TVK_ASSERT(ue->two_steps_rach_state == NR_TWO_STEPS_RACH_NONE);
        const NrCell *rc = ra_ul_cell(cell, ue);
        const int r = ue->ul_on_sul ? r_sul : r_nul;
        if (dt >= rc->prach.rar_window) {
            rar_late(cell, ue, dt, first_attempt);
            list_del(&ue->ra_link);
            nr_ue_free(ue);
            continue;
        }
        if (r < 0 || dt < 0)
            continue;
        const NrDlBwp *bwp = ra_dl_bwp(cell, ue);
        if (!bwp)
            continue;
        if (!pdcch) {
            // The first UE served opens the PDU: capacity, then the PDCCH.
            const NrSearchSpace *ss = ra_search_space(bwp);
            if (!ss)
                continue;
            capacity = nr_common_pdsch_slot_capacity(
                    cell, bwp, ss->coreset_idx, cell->pdsch.rar_mcs, cell->pdsch.rar_tb_scaling);
            if (capacity < kRarLen + 1)
                break;
            pdcch = rar_pdcch(cell, bwp, ss);
            if (!pdcch)
                break;
            rnti = ue->ra_rnti;
            pdu_bwp = bwp;
        } else if (ue->ra_rnti != rnti || bwp != pdu_bwp) {
            continue;
        }
        if (len + kRarLen >= capacity)
            break;
        if (msg3_grant(cell, ue, r) < 0)
            continue;
        list_add_tail(&ue->ra_pdu_link, &chain);
        count++;
        len += kRarLen;
        ssb_index = ue->ra_ssb_index;
    }
    // 5. Nobody to answer.
    if (count == 0) {
        if (pdcch)
            nr_pdcch_alloc_free(cell, pdcch);
        return;
    }
    TVK_ASSERT(pdcch);

    // 4. The PDU; its UEs wait for msg3.
    uint8_t *pdu = static_cast<uint8_t *>(dsu_stack_mallocz((size_t)capacity));
    len = rar_build_pdu(pdu, backoff, &chain);
    while (!list_empty(&chain)) {
        ue = list_first_entry(&chain, NrUeCtx, ra_pdu_link);
        list_del(&ue->ra_pdu_link);
        list_del(&ue->ra_link);
        enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
    }
    if (cm->log)
        mac_log_rar(cm->log, pdu, len, MAC_RAR_NR, cm->cell_id);
    len = rar_hook(cell, pdu, len, capacity, rnti, 0);
    if (nr_add_common_pdsch(cell, pdu_bwp, pdcch, 0, pdu, len, rnti, cell->pdsch.rar_mcs,
                            cell->pdsch.rar_tb_scaling, -1, ssb_index, nullptr) < 0)
        enb_fatal(cm->enb, "not enough RBs for RAR information (slot=%d.%d)", cell->dl_sfn,
                  cell->dl_slot);
    cell->rar_tx++;
    dsu_stack_free(pdu);
}
