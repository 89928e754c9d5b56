// DL slot maps and common PDSCHs of an NR cell (see the header).
#include "enb/nr_mac/nr_common_pdsch.h"

#include "common/log.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/rb_alloc.h"

#include <string.h>

namespace
{

constexpr int kLogChanPdsch = 7; // the physical-layer log's "PDSCH" channel
constexpr int kBitmapBits = 64 * NR_PRB_BITMAP_WORDS;

// TS 38.214 Table 5.1.2.1.1-2 (normal CP, K0 = 0) as one list: rows 1..7
// twice (dmrs-TypeA-Position 2, then 3), rows 8..16 once. {type B, S, L}.
constexpr uint8_t kDefaultA[23][3] = {
        {0, 2, 12}, {0, 3, 11}, {0, 2, 10}, {0, 3, 9},  {0, 2, 9}, {0, 3, 8}, {0, 2, 7}, {0, 3, 6},
        {0, 2, 5},  {0, 3, 4},  {1, 9, 4},  {1, 10, 4}, {1, 4, 4}, {1, 6, 4}, {1, 5, 7}, {1, 5, 2},
        {1, 9, 2},  {1, 12, 2}, {0, 1, 13}, {0, 1, 6},  {0, 2, 4}, {1, 4, 7}, {1, 8, 4},
};

int
slots20(const NrCell *cell)
{
    return 20 << cell->mu;
}

int
slot_in20(const NrCell *cell, int64_t slot)
{
    const int64_t n = slots20(cell);
    return (int)(((slot % n) + n) % n);
}

// DMRS of a common PDSCH: additional positions and CDM groups without data.
void
common_dmrs(int mapping_b, int n_symb, int *add_pos, int *cdm)
{
    if (!mapping_b) {
        *add_pos = 2;
        *cdm = n_symb < 3 ? 1 : 2;
    } else if (n_symb == 7) {
        *add_pos = 1;
        *cdm = 2;
    } else {
        *add_pos = 0;
        *cdm = n_symb < 3 ? 1 : 2;
    }
}

const char *
pdsch_tag(int rnti, int indicator, const NrCommonPdschMbs *mbs)
{
    if (rnti == NR_SI_RNTI)
        return indicator == 0 ? "sib1" : "sib";
    if (rnti == NR_P_RNTI)
        return "paging";
    if (rnti == NR_MCCH_RNTI)
        return "mcch";
    if (mbs)
        return "mtch";
    return rnti < NR_LAST_RA_RNTI ? "ra" : "msgb";
}

// A one-layer PDSCH record appended to @p desc: its PRB ranges, symbols,
// one codeword of @p tb_len zeroed bytes (room for the CRC behind), the
// cell's scrambling and DMRS identities, the DMRS of @p add_pos and @p cdm,
// a precoding vector of the cell's antennas (*@p weights, for the caller
// to fill) and the LTE CRS of a shared carrier.
NrPdschDesc *
pdsch_record_add(NrCell *cell, NrSlotDesc *desc, const RbRange *ranges, int n_ranges,
                 int start_symb, int n_symb, int tb_len, int qm, int bg2, int add_pos, int cdm,
                 CFloat **weights)
{
    void *arr = desc->pdsch;
    TVK_ASSERT(tvk_array_grow(&arr, sizeof(NrPdschDesc), &cell->dl_pdsch_cap, desc->n_pdsch + 1,
                              1) == 0);
    desc->pdsch = static_cast<NrPdschDesc *>(arr);
    NrPdschDesc *p = &desc->pdsch[desc->n_pdsch++];
    memset(p, 0, sizeof(*p));
    p->rb_alloc = static_cast<NrRbRange *>(tvk_mallocz(sizeof(NrRbRange) * (size_t)n_ranges));
    TVK_ASSERT(p->rb_alloc);
    int n_prb = 0;
    for (int r = 0; r < n_ranges; r++) {
        p->rb_alloc[r] = NrRbRange{ranges[r].start, ranges[r].len};
        n_prb += ranges[r].len;
    }
    p->n_ranges = (uint16_t)n_ranges;
    p->n_prb = (uint16_t)n_prb;
    p->start_symb = (uint8_t)start_symb;
    p->n_symb = (uint8_t)n_symb;
    p->n_codeword = 1;
    NrPdschCw *cw = &p->cw[0];
    cw->tb_len = (uint32_t)tb_len;
    cw->tb = static_cast<uint8_t *>(tvk_mallocz((size_t)tb_len + 3));
    TVK_ASSERT(cw->tb);
    cw->mod = (uint8_t)(qm / 2);
    cw->bg = (uint8_t)(bg2 ? 1 : 0);
    p->n_layer = 1;
    p->data_scrambling_id = cell->n_id_cell;
    p->dmrs_type_a_pos = cell->dmrs_type_a_pos;
    p->dmrs_add_pos = (uint8_t)add_pos;
    p->dmrs_len = 1;
    p->dmrs_cdm_groups = (uint8_t)cdm;
    p->dmrs_scrambling_id[0] = p->dmrs_scrambling_id[1] = cell->n_id_cell;
    p->ptrs_power = 1.0f;
    const int n_ant = cell->n_antenna_dl > 0 ? cell->n_antenna_dl : 1;
    CFloat *w = static_cast<CFloat *>(tvk_mallocz(sizeof(CFloat) * (size_t)n_ant));
    TVK_ASSERT(w);
    p->precoding = w;
    p->precoding_stride = 1;
    p->amplitude = 1.0f;
    if (cell->lte_crs.configured)
        p->lte_crs = cell->lte_crs.pattern;
    *weights = w;
    return p;
}

} // namespace

/* ---- Slot maps ---- */

NrDlAllocSlot *
nr_dl_alloc_slot(NrCell *cell, int64_t n)
{
    return &cell->dl_ring.slot[((n % NR_DL_ALLOC_SLOT_COUNT) + NR_DL_ALLOC_SLOT_COUNT) %
                               NR_DL_ALLOC_SLOT_COUNT];
}

void
nr_prb_mark(uint64_t *bitmap, int start, int len)
{
    if (start < 0) {
        len += start;
        start = 0;
    }
    if (start + len > kBitmapBits)
        len = kBitmapBits - start;
    // Word by word.
    while (len > 0) {
        const int w = start >> 6, b = start & 63;
        const int n = len < 64 - b ? len : 64 - b;
        const uint64_t m = n == 64 ? ~UINT64_C(0) : ((UINT64_C(1) << n) - 1) << b;
        bitmap[w] |= m;
        start += n;
        len -= n;
    }
}

void
nr_prb_window_mark(uint64_t *bitmap, int start, int length, int total)
{
    nr_prb_mark(bitmap, 0, start);
    nr_prb_mark(bitmap, start + length, total - (start + length));
}

void
nr_cell_dl_slot_map_init(NrCell *cell, int64_t n)
{
    NrDlAllocSlot *e = nr_dl_alloc_slot(cell, n);
    e->vrb_interleaver = -1;
    e->mtch_allowance = 0;
    memset(e->prb, 0, sizeof(e->prb));
    nr_prb_mark(e->prb, cell->n_rb_dl, kBitmapBits - cell->n_rb_dl);
    // SS/PBCH blocks.
    const int half = 5 << cell->mu;
    const int period = cell->ssb_period ? cell->ssb_period : 4;
    const int64_t hf = n / half;
    if (cell->ssb_slot_map && (int)(hf % period) == cell->ssb_offset % period &&
        cell->ssb_slot_map[n % half]) {
        if (cell->ssb_list_count > 0)
            for (int j = 0; j < cell->ssb_list_count; j++)
                nr_prb_mark(e->prb, cell->ssb_list[j].prb_start, cell->ssb_list[j].prb_count);
        else
            nr_prb_mark(e->prb, cell->ssb_prb_start, cell->ssb_prb_count);
        e->vrb_interleaver = 0;
    }
    for (int i = 0; i < cell->svc.n_reserved_dl_prbs; i++)
        nr_prb_mark(e->prb, cell->svc.reserved_dl_prbs[i], 1);
    // LTE PSS, SSS and PBCH of a shared carrier.
    if (cell->svc.dss) {
        const int sf = (int)((n >> cell->mu) % 10);
        if (sf == 0 || sf == 5) {
            const int g = sf == 0 || (cell->n_rb_dl & 1) ? 7 : 6;
            nr_prb_mark(e->prb, cell->n_rb_dl / 2 - 3, g);
            e->vrb_interleaver = 0;
        }
    }
}

/* ---- Common PDSCH ---- */

int
nr_common_pdsch_tdra(const NrCell *cell, int64_t slot, int default_table, int *mapping_b,
                     int *start_symb, int *n_symb)
{
    const NrSlotTiming *t = &cell->harq.slot[slot_in20(cell, slot)];
    if (default_table) {
        const int entry = t->sib1_row;
        const int idx = entry < 7 ? 2 * entry + (cell->dmrs_type_a_pos ? 1 : 0) : entry + 7;
        if (idx >= 23)
            return -1;
        *mapping_b = kDefaultA[idx][0];
        *start_symb = kDefaultA[idx][1];
        *n_symb = kDefaultA[idx][2];
    } else {
        const int i = t->pdsch_tdra_k0_0;
        if (i >= cell->harq.n_pdsch_tdra)
            return -1;
        const NrPdschTdra *r = &cell->harq.pdsch_tdra[i];
        *mapping_b = r->mapping_type;
        *start_symb = r->start_symb;
        *n_symb = r->n_symb;
    }
    // Never into the uplink part of a slot.
    if (*start_symb + *n_symb > nr_cell_slot_dl_symbols(cell, slot))
        return -1;
    return 0;
}

int
nr_common_pdsch_n_re(const NrCell *cell, int64_t slot, int default_table)
{
    int mb, s, l;
    if (nr_common_pdsch_tdra(cell, slot, default_table, &mb, &s, &l) < 0)
        return 0;
    int add_pos, cdm;
    common_dmrs(mb, l, &add_pos, &cdm);
    const int re = nr_get_n_re_per_prb(s, l, mb, cell->dmrs_type_a_pos ? 1 : 0, add_pos, 1, 0, cdm,
                                       0, 0, 0);
    return re < NR_COMMON_PDSCH_MAX_RE ? re : NR_COMMON_PDSCH_MAX_RE;
}

void
nr_common_pdsch_window(uint64_t out[NR_PRB_BITMAP_WORDS], int *c, int *n, NrCell *cell,
                       const NrDlBwp *bwp, const NrCoreset *coreset, int64_t slot)
{
    memcpy(out, nr_dl_alloc_slot(cell, slot)->prb, sizeof(uint64_t) * NR_PRB_BITMAP_WORDS);
    int first = coreset->ranges[0].start;
    for (int r = 1; r < coreset->n_ranges; r++)
        if (coreset->ranges[r].start < first)
            first = coreset->ranges[r].start;
    const int size = cell->coreset0_configured ? cell->coreset0_prb_count
                     : cell->dl_bwp_count      ? cell->dl_bwp[0].rb_count
                                               : cell->n_rb_dl;
    int end = first + size;
    if (bwp && end > bwp->rb_start + bwp->rb_count)
        end = bwp->rb_start + bwp->rb_count;
    if (end < first)
        end = first;
    nr_prb_window_mark(out, first, end - first, kBitmapBits);
    *c = first;
    *n = size;
}

int
nr_common_pdsch_capacity(NrCell *cell, const NrDlBwp *bwp, const NrCoreset *coreset, int64_t slot,
                         int mcs, int tb_scaling)
{
    uint64_t win[NR_PRB_BITMAP_WORDS];
    int c, n;
    nr_common_pdsch_window(win, &c, &n, cell, bwp, coreset, slot);
    int start;
    const int run = get_max_contiguous_rbs1(&start, win, NR_PRB_BITMAP_WORDS);
    const int re = nr_common_pdsch_n_re(cell, slot, 0);
    const NrMcsTable *t = &nr_mcs_tables[NR_MCS_TABLE_64QAM];
    if (run <= 0 || re <= 0 || mcs < 0 || mcs > t->last)
        return 0;
    int bg2;
    return nr_get_tb_len(&bg2, (int64_t)run * re * t->qm[mcs] * t->rate[mcs], 11 + tb_scaling,
                         t->rate[mcs]);
}

int
nr_common_pdsch_slot_capacity(NrCell *cell, const NrDlBwp *bwp, int coreset_idx, int mcs,
                              int tb_scaling)
{
    const NrSlotDesc *desc = cell->dl_desc;
    int mb, s0, l;
    if (!desc || coreset_idx < 0 || coreset_idx >= cell->coreset_count ||
        nr_common_pdsch_tdra(cell, cell->cur_slot, 0, &mb, &s0, &l) < 0 ||
        s0 < desc->start_active_symb || s0 + l > desc->start_active_symb + desc->n_active_symb)
        return 0;
    return nr_common_pdsch_capacity(cell, bwp, &cell->coresets[coreset_idx], cell->cur_slot, mcs,
                                    tb_scaling);
}

int
nr_add_common_pdsch(NrCell *cell, const NrDlBwp *bwp, NrPdcchAlloc *pdcch, int rv,
                    const uint8_t *data, int len, int rnti, int mcs, int tb_scaling, int indicator,
                    int ssb_index, const NrCommonPdschMbs *mbs)
{
    // 1. The DCI kind and its fields.
    int kind;
    if (rnti == NR_SI_RNTI)
        kind = NR_DCI_RNTI_SI;
    else if (rnti == NR_P_RNTI)
        kind = NR_DCI_RNTI_P;
    else if (rnti == NR_MCCH_RNTI)
        kind = NR_DCI_RNTI_MCCH;
    else if (mbs)
        kind = NR_DCI_RNTI_MTCH;
    else if (rnti < NR_LAST_RA_RNTI || indicator < 0)
        kind = NR_DCI_RNTI_RA;
    else
        kind = NR_DCI_RNTI_RA_SFN;
    nr_dci_common_init(cell, pdcch, kind);
    pdcch->rnti = (uint16_t)rnti;
    pdcch->ssb_index = (int16_t)ssb_index;
    pdcch->value[NR_DCI_F_SI_IND] = kind == NR_DCI_RNTI_SI ? (uint32_t)(indicator & 1) : 0;
    pdcch->value[NR_DCI_F_LSB_SFN] = kind == NR_DCI_RNTI_RA_SFN ? (uint32_t)(indicator & 3) : 0;
    pdcch->value[NR_DCI_F_MCCH_CHANGE] = kind == NR_DCI_RNTI_MCCH ? (uint32_t)(indicator & 3) : 0;
    pdcch->value[NR_DCI_F_RV] = (uint32_t)(rv & 3);
    pdcch->value[NR_DCI_F_TB_SCALING] = (uint32_t)(tb_scaling & 3);
    // 2. A DCI without PDSCH.
    if (len == 0)
        return 0;
    NrSlotDesc *desc = cell->dl_desc;
    const NrCoreset *coreset = &cell->coresets[pdcch->coreset_idx];
    const NrMcsTable *t = &nr_mcs_tables[NR_MCS_TABLE_64QAM];
    if (!desc || mcs < 0 || mcs > t->last)
        return -1;
    const int sib1 = rnti == NR_SI_RNTI && indicator == 0;
    int mb, s0, l;
    if (nr_common_pdsch_tdra(cell, cell->cur_slot, sib1, &mb, &s0, &l) < 0)
        return -1;
    // Inside the slot's transmission window.
    if (s0 < desc->start_active_symb || s0 + l > desc->start_active_symb + desc->n_active_symb)
        return -1;
    uint64_t win[NR_PRB_BITMAP_WORDS];
    int c, n_win;
    nr_common_pdsch_window(win, &c, &n_win, cell, bwp, coreset, cell->cur_slot);

    // 3. Transport block: the fewest PRBs that carry the payload.
    const int qm = t->qm[mcs], rate = t->rate[mcs];
    int n_prb = 0, tb_len = 0, bg2 = 0;
    if (mbs) {
        n_prb = mbs->n_prb;
        tb_len = len;
        bg2 = mbs->bg2;
    } else {
        const int re = nr_common_pdsch_n_re(cell, cell->cur_slot, sib1);
        if (re <= 0)
            return -1;
        for (int n = 1; n <= n_win; n++) {
            tb_len = nr_get_tb_len(&bg2, (int64_t)n * re * qm * rate, 11 + tb_scaling, rate);
            if (tb_len >= len) {
                n_prb = n;
                break;
            }
        }
    }
    if (n_prb <= 0 || tb_len < len)
        return -1;

    // 4. PRBs in the window.
    const int first = alloc_contiguous_rbs(win, n_prb, cell->dl_dir, cell->n_rb_dl);
    if (first < 0)
        return -1;
    NrDlAllocSlot *e = nr_dl_alloc_slot(cell, cell->cur_slot);
    nr_prb_mark(e->prb, first, n_prb);
    TVK_ASSERT(e->vrb_interleaver <= 0);
    e->vrb_interleaver = 0;

    // 5, 6. Time domain and DMRS.
    int add_pos, cdm;
    common_dmrs(mb, l, &add_pos, &cdm);
    const NrSlotTiming *st = &cell->harq.slot[slot_in20(cell, cell->cur_slot)];

    // 7. DCI fields and the PDSCH record.
    pdcch->value[NR_DCI_F_FREQ] = (uint32_t)lte_riv_encode(first - c, n_prb, n_win);
    pdcch->value[NR_DCI_F_TDRA] = sib1 ? st->sib1_row : st->pdsch_tdra_k0_0;
    pdcch->value[NR_DCI_F_MCS] = (uint32_t)mcs;
    const RbRange range = {(uint16_t)first, (uint16_t)n_prb};
    CFloat *w;
    NrPdschDesc *p =
            pdsch_record_add(cell, desc, &range, 1, s0, l, tb_len, qm, bg2, add_pos, cdm, &w);
    p->mapping_type_b = (uint8_t)mb;
    memcpy(p->cw[0].tb, data, (size_t)len);
    p->cw[0].rv_idx = (uint8_t)(rv & 3);
    p->rnti = (uint16_t)rnti;
    // The beam of the SSB the PDSCH follows.
    const int n_ant = cell->n_antenna_dl > 0 ? cell->n_antenna_dl : 1;
    nr_ssb_beam_weights(cell, ssb_index, w, n_ant);
    p->prg_alternation = bwp && bwp->pdsch.prg_precoding_test ? 2 : 0;

    // 8. Log.
    LogCtx *log = cell->cell_common.log;
    const bool bcch = rnti == NR_SI_RNTI || rnti == NR_MCCH_RNTI;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG && (!bcch || log->bcch)) {
        RbRange rr = {(uint16_t)first, (uint16_t)n_prb};
        RbAlloc ra = {&rr, 1, (uint16_t)n_prb};
        char prb[64];
        lte_get_prb_str(prb, sizeof(prb), &ra);
        lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        lte_log_set_phy_ids_nr(log, cell->cell_common.cell_id, rnti, cell->dl_sfn, cell->dl_slot,
                               kLogChanPdsch);
        lte_log_printf(log, "harq=%s prb=%s symb=%d:%d", pdsch_tag(rnti, indicator, mbs), prb, s0,
                       l);
        lte_log_printf(log, " CW%d: tb_len=%d mod=%d rv_idx=%d cr=%0.2f", 0, tb_len, qm, rv & 3,
                       rate / 2048.0);
        if (cell->nz_ssb_index_count > 1)
            lte_log_printf(log, " ssb_index=%d", ssb_index);
        lte_log_add_hexdump(log, p->cw[0].tb, tb_len);
        lte_log_printf(log, "\n");
        lte_log_stop(log);
    }
    return 0;
}

/* ---- Test-mode PDSCH ---- */

namespace
{

// The MCS table of a BWP's `mcs_table` setting (qam64, qam256, qam64LowSE,
// qam1024).
const NrMcsTable *
bwp_mcs_table(const NrCell *cell)
{
    static const uint8_t kTable[4] = {NR_MCS_TABLE_64QAM, NR_MCS_TABLE_256QAM,
                                      NR_MCS_TABLE_64QAM_LOW_SE, NR_MCS_TABLE_1024QAM};
    const int t = cell->dl_bwp_count > 0 ? cell->dl_bwp[0].pdsch.mcs_table : 0;
    return &nr_mcs_tables[kTable[t < 4 ? t : 0]];
}

bool
prbs_free(const uint64_t *bitmap, int start, int len)
{
    for (int k = start; k < start + len; k++)
        if (k >= kBitmapBits || (bitmap[k >> 6] >> (k & 63) & 1))
            return false;
    return true;
}

} // namespace

int
nr_add_tm_pdsch(NrCell *cell)
{
    const NrTmPdsch *tm = &cell->tm_pdsch;
    NrSlotDesc *desc = cell->dl_desc;
    if (!tm->enabled || !desc)
        return 0;
    // 1. The PDSCH starts at symbol 0 and fills the slot's DL symbols; it
    // needs at least its first DMRS symbol and one more.
    const int l = nr_cell_slot_dl_symbols(cell, cell->cur_slot);
    const int min_symb = NR_TM_PDSCH_MIN_SYMB + (cell->dmrs_type_a_pos ? 1 : 0);
    if (l < min_symb || desc->start_active_symb != 0 || desc->n_active_symb < l)
        return 0;
    NrDlAllocSlot *e = nr_dl_alloc_slot(cell, cell->cur_slot);
    if (!prbs_free(e->prb, tm->rb_start, tm->l_crb))
        return 0;
    nr_prb_mark(e->prb, tm->rb_start, tm->l_crb);

    // 2. One codeword entry per RB set: the boosted RBs, then the others.
    struct Entry {
        const RbAlloc *rbs;
        int mcs;
        float amp;
    } entries[2];
    int n_entries = 0;
    if (tm->boosted)
        entries[n_entries++] = {&tm->boosted_rbs, tm->mcs, tm->boosted_amp};
    entries[n_entries++] = {&tm->deboosted_rbs, tm->boosted ? tm->deboosted_mcs : tm->mcs,
                            tm->boosted ? tm->deboosted_amp : 1.0f};
    const NrMcsTable *t = bwp_mcs_table(cell);
    int add_pos, cdm;
    common_dmrs(0, l, &add_pos, &cdm);
    int re = nr_get_n_re_per_prb(0, l, 0, cell->dmrs_type_a_pos ? 1 : 0, add_pos, 1, 0, cdm, 0, 0,
                                 0);
    if (re > NR_COMMON_PDSCH_MAX_RE)
        re = NR_COMMON_PDSCH_MAX_RE;
    const int n_ant = cell->n_antenna_dl > 0 ? cell->n_antenna_dl : 1;
    int sent = 0;
    for (int j = 0; j < n_entries; j++) {
        const Entry &en = entries[j];
        if (!en.rbs->n_ranges || !en.rbs->n_prb)
            continue;
        const int mcs = en.mcs < t->last ? en.mcs : t->last;
        const int qm = t->qm[mcs], rate = t->rate[mcs];
        int bg2 = 0;
        const int tb_len = nr_get_tb_len(&bg2, (int64_t)en.rbs->n_prb * re * qm * rate, 11, rate);
        if (tb_len <= 0)
            continue;
        CFloat *w;
        NrPdschDesc *p = pdsch_record_add(cell, desc, en.rbs->ranges, en.rbs->n_ranges, 0, l,
                                          tb_len, qm, bg2, add_pos, cdm, &w);
        p->rnti = (uint16_t)j;
        // The one layer on every transmit antenna.
        nr_set_identity_precoding(reinterpret_cast<float *>(w), 1, n_ant, 1);
        p->amplitude = en.amp;
        sent++;

        LogCtx *log = cell->cell_common.log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            char prb[64];
            lte_get_prb_str(prb, sizeof(prb), en.rbs);
            lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
            lte_log_set_phy_ids_nr(log, cell->cell_common.cell_id, j, cell->dl_sfn, cell->dl_slot,
                                   kLogChanPdsch);
            lte_log_printf(log,
                           "harq=tm prb=%s symb=0:%d CW0: tb_len=%d mod=%d rv_idx=0 cr=%0.2f\n",
                           prb, l, tb_len, qm, rate / 2048.0);
            lte_log_stop(log);
        }
    }
    return sent;
}
