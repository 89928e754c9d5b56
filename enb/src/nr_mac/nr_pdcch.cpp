// PDCCH of an NR cell's DL slot: candidates, DCI packing, the PDCCH groups
// of the slot descriptor and the end of the DL slot (see the header).
#include "enb/nr_mac/nr_pdcch.h"

#include "common/log.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <string.h>

const uint8_t nr_type0_candidates[5] = {0, 0, 4, 2, 1};

namespace
{

constexpr int kLogChanPdcch = 9; // the physical-layer log's "PDCCH" channel

const char *const kDciNames[6] = {"0_0", "0_1", "1_0", "1_1", "2_7", "4_0"};

// 1 when any of PRBs [p, p + n) has a bit of @p mask set.
bool
rbs_busy(const uint16_t *rb_symb, int p, int n, uint16_t mask)
{
    for (int k = 0; k < n; k++)
        if (rb_symb[p + k] & mask)
            return true;
    return false;
}

// The candidate's REG bundles [b0, b0 + nb) are free over @p mask.
bool
candidate_free(const NrCell *cell, const NrCoreset *c, int b0, int nb, int l, uint16_t mask)
{
    const int per = c->n_prb_per_reg_bundle;
    if (!c->reduced_bw) {
        for (int b = b0; b < b0 + nb && b < c->n_reg_bundle; b++)
            if (rbs_busy(cell->pdcch_rb_symb, c->reg_bundle_prb[b], per, mask))
                return false;
        return true;
    }
    // Laid out beyond its RBs: only the RBs below the limit are looked at.
    const int limit = c->ranges[0].start + c->n_rb;
    int examined = 0;
    for (int b = b0; b < b0 + nb && b < c->n_reg_bundle; b++) {
        const int p = c->reg_bundle_prb[b];
        if (p >= limit)
            continue;
        const int n = per < limit - p ? per : limit - p;
        if (rbs_busy(cell->pdcch_rb_symb, p, n, mask))
            return false;
        examined += n;
    }
    const int full = nb * per;
    return examined >= full || (l > 1 && 2 * examined >= full);
}

// MSB-first bit writer.
struct BitWriter {
    uint8_t *buf;
    int idx = 0;
    void put(uint32_t v, int len)
    {
        for (int i = len - 1; i >= 0; i--) {
            if ((v >> i) & 1)
                buf[idx >> 3] |= (uint8_t)(0x80 >> (idx & 7));
            idx++;
        }
    }
};

void
log_dci(NrCell *cell, const NrPdcchAlloc *a)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    // The broadcast DCIs follow the log's "bcch" option.
    if ((a->rnti == NR_SI_RNTI || a->rnti == NR_MCCH_RNTI) && !log->bcch)
        return;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_phy_ids_nr(log, cell->cell_common.cell_id, a->rnti, cell->dl_sfn, cell->dl_slot,
                           kLogChanPdcch);
    lte_log_printf(log, "ss_id=%d", a->ss_id);
    if (a->start_symb != 0)
        lte_log_printf(log, " symb=%d", a->start_symb);
    lte_log_printf(log, " cce_index=%d al=%d dci=%s", a->cce_index, 1 << a->al,
                   a->format < 6 ? kDciNames[a->format] : "?");
    if ((a->format == NR_DCI_FMT_1_0 || a->format == NR_DCI_FMT_1_1) && a->k0)
        lte_log_printf(log, " k0=%d", a->k0);
    if (cell->nz_ssb_index_count > 1 && a->common && a->ssb_index >= 0)
        lte_log_printf(log, " ssb_index=%d", a->ssb_index);
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

template <typename T>
T *
grow(T **arr, int32_t *count, int32_t *cap)
{
    void *p = *arr;
    int c = *cap;
    TVK_ASSERT(tvk_array_grow(&p, sizeof(T), &c, *count + 1, 1) == 0);
    *arr = static_cast<T *>(p);
    *cap = c;
    T *e = &(*arr)[(*count)++];
    memset(e, 0, sizeof(T));
    return e;
}

} // namespace

NrPdcchAlloc *
nr_pdcch_alloc(NrCell *cell, int coreset_idx, int first_symb, int y, int m_count, int l, int kind)
{
    if (coreset_idx < 0 || coreset_idx >= cell->coreset_count || l < 0 || l > 4)
        return nullptr;
    const NrCoreset *c = &cell->coresets[coreset_idx];
    const int n = c->n_cce;
    const int e = n >> l;
    if (e == 0 || m_count <= 0)
        return nullptr;
    const int symb = first_symb >= 0 ? first_symb : c->start_symb;
    const uint16_t mask = (uint16_t)(((1u << c->duration) - 1) << symb);
    const int per_cce = c->n_bundle_per_cce;
    for (int m = 0; m < m_count; m++) {
        int v = (y % e) + (m * n) / (m_count << l);
        if (v >= e)
            v -= e;
        const int first = v << l;
        if (!candidate_free(cell, c, first * per_cce, per_cce << l, l, mask))
            continue;
        NrCoreset inst = *c;
        inst.start_symb = (uint8_t)symb;
        nr_coreset_mark_cces(cell->pdcch_rb_symb, &inst, first, 1 << l, 1);
        NrPdcchAlloc *a = static_cast<NrPdcchAlloc *>(tvk_mallocz(sizeof(NrPdcchAlloc)));
        TVK_ASSERT(a);
        a->coreset_idx = (int8_t)coreset_idx;
        a->start_symb = (uint8_t)symb;
        a->cce_index = (uint8_t)first;
        a->al = (uint8_t)l;
        a->kind = (uint8_t)kind;
        a->ssb_index = -1;
        a->next = cell->pdcch_list[coreset_idx];
        cell->pdcch_list[coreset_idx] = a;
        cell->coresets[coreset_idx].pdcch_count++;
        return a;
    }
    return nullptr;
}

void
nr_pdcch_alloc_free(NrCell *cell, NrPdcchAlloc *a)
{
    if (!a)
        return;
    const int ci = a->coreset_idx;
    for (NrPdcchAlloc **p = &cell->pdcch_list[ci]; *p; p = &(*p)->next)
        if (*p == a) {
            *p = a->next;
            cell->coresets[ci].pdcch_count--;
            break;
        }
    NrCoreset inst = cell->coresets[ci];
    inst.start_symb = a->start_symb;
    nr_coreset_mark_cces(cell->pdcch_rb_symb, &inst, a->cce_index, 1 << a->al, 0);
    tvk_free(a);
}

namespace
{

// Frees a CORESET's list of PDCCH records of the slot.
void
free_pdcch_list(NrPdcchAlloc **head)
{
    for (NrPdcchAlloc *a = *head; a;) {
        NrPdcchAlloc *next = a->next;
        tvk_free(a);
        a = next;
    }
    *head = nullptr;
}

} // namespace

void
nr_pdcch_reset(NrCell *cell)
{
    for (int ci = 0; ci < NR_MAX_CORESET; ci++) {
        free_pdcch_list(&cell->pdcch_list[ci]);
        if (ci < cell->coreset_count)
            cell->coresets[ci].pdcch_count = 0;
    }
    memset(cell->pdcch_rb_symb, 0, sizeof(cell->pdcch_rb_symb));
}

int
nr_coreset0_instance(const NrCell *cell, int symb)
{
    const int bwp_id = cell->dl_bwp_count ? cell->dl_bwp[0].bwp_id : 0;
    int any = -1;
    for (int i = 0; i < cell->coreset_count; i++) {
        const NrCoreset *c = &cell->coresets[i];
        if (c->id != 0 || c->bwp_id != bwp_id)
            continue;
        if (c->start_symb == symb)
            return i;
        if (any < 0)
            any = i;
    }
    return any;
}

void
nr_dci_common_init(const NrCell *cell, NrPdcchAlloc *a, int rnti_kind)
{
    a->format = NR_DCI_FMT_1_0;
    a->rnti_kind = (uint8_t)rnti_kind;
    a->common = 1;
    a->dci_size = (uint8_t)cell->svc.dci_1_0_size;
    memset(a->width, 0, sizeof(a->width));
    memset(a->value, 0, sizeof(a->value));
    a->width[NR_DCI_F_FREQ] = (uint8_t)cell->svc.dci_1_0_freq_bits;
    a->width[NR_DCI_F_TDRA] = 4;
    a->width[NR_DCI_F_VRB_PRB] = 1;
    a->width[NR_DCI_F_MCS] = 5;
    switch (rnti_kind) {
    case NR_DCI_RNTI_SI:
        a->width[NR_DCI_F_RV] = 2;
        a->width[NR_DCI_F_SI_IND] = 1;
        break;
    case NR_DCI_RNTI_MCCH:
        a->width[NR_DCI_F_MCCH_CHANGE] = 2;
        [[fallthrough]];
    case NR_DCI_RNTI_MTCH:
        // Format 4_0 has the size of format 1_0 in the common search space.
        a->format = NR_DCI_FMT_4_0;
        a->width[NR_DCI_F_RV] = 2;
        break;
    case NR_DCI_RNTI_P:
        a->width[NR_DCI_F_SHORT_MSG_IND] = 2;
        a->width[NR_DCI_F_SHORT_MSG] = 8;
        a->width[NR_DCI_F_TB_SCALING] = 2;
        break;
    case NR_DCI_RNTI_RA_SFN:
        a->width[NR_DCI_F_LSB_SFN] = 2;
        a->width[NR_DCI_F_TB_SCALING] = 2;
        break;
    default:
        a->width[NR_DCI_F_TB_SCALING] = 2;
        break;
    }
}

int
nr_encode_dci(uint8_t *payload, const NrPdcchAlloc *a)
{
    memset(payload, 0, NR_DCI_MAX_BITS / 8);
    if (a->format == NR_DCI_FMT_2_7) {
        // The paging early indication field in transmission order (its
        // first bit is bit 0 of the value), then zeros.
        BitWriter w{payload};
        const int n = a->width[NR_DCI_F_PEI] < 32 ? a->width[NR_DCI_F_PEI] : 32;
        for (int k = 0; k < n; k++)
            w.put((a->value[NR_DCI_F_PEI] >> k) & 1, 1);
        TVK_ASSERT(w.idx <= a->dci_size && "idx <= dci->dci_size");
        TVK_ASSERT(a->dci_size <= NR_DCI_MAX_BITS);
        return w.idx;
    }
    if (a->format == NR_DCI_FMT_4_0) {
        // Broadcast MBS (TS 38.212 7.3.1.5.1): frequency, time, VRB-to-PRB,
        // MCS, RV and, for the MCCH, its change notification.
        if (a->rnti_kind != NR_DCI_RNTI_MCCH && a->rnti_kind != NR_DCI_RNTI_MTCH)
            return -1;
        static const uint8_t kFields[6] = {NR_DCI_F_FREQ, NR_DCI_F_TDRA, NR_DCI_F_VRB_PRB,
                                           NR_DCI_F_MCS,  NR_DCI_F_RV,   NR_DCI_F_MCCH_CHANGE};
        BitWriter w{payload};
        for (const uint8_t f : kFields)
            w.put(a->value[f], a->width[f]);
        TVK_ASSERT(w.idx <= a->dci_size && "idx <= dci->dci_size");
        TVK_ASSERT(a->dci_size <= NR_DCI_MAX_BITS);
        return w.idx;
    }
    if (a->format != NR_DCI_FMT_1_0)
        return -1;
    static const uint8_t kOrder[5][8] = {
            // RA-RNTI
            {NR_DCI_F_FREQ, NR_DCI_F_TDRA, NR_DCI_F_VRB_PRB, NR_DCI_F_MCS, NR_DCI_F_TB_SCALING,
             NR_DCI_F_COUNT},
            // RA-RNTI with SFN bits
            {NR_DCI_F_FREQ, NR_DCI_F_TDRA, NR_DCI_F_VRB_PRB, NR_DCI_F_MCS, NR_DCI_F_TB_SCALING,
             NR_DCI_F_LSB_SFN, NR_DCI_F_COUNT},
            // P-RNTI
            {NR_DCI_F_SHORT_MSG_IND, NR_DCI_F_SHORT_MSG, NR_DCI_F_FREQ, NR_DCI_F_TDRA,
             NR_DCI_F_VRB_PRB, NR_DCI_F_MCS, NR_DCI_F_TB_SCALING, NR_DCI_F_COUNT},
            // SI-RNTI
            {NR_DCI_F_FREQ, NR_DCI_F_TDRA, NR_DCI_F_VRB_PRB, NR_DCI_F_MCS, NR_DCI_F_RV,
             NR_DCI_F_SI_IND, NR_DCI_F_COUNT},
            {NR_DCI_F_COUNT},
    };
    int k;
    switch (a->rnti_kind) {
    case NR_DCI_RNTI_RA:
        k = 0;
        break;
    case NR_DCI_RNTI_RA_SFN:
        k = 1;
        break;
    case NR_DCI_RNTI_P:
        k = 2;
        break;
    case NR_DCI_RNTI_SI:
        k = 3;
        break;
    default:
        return -1;
    }
    BitWriter w{payload};
    for (int i = 0; i < 8 && kOrder[k][i] != NR_DCI_F_COUNT; i++) {
        const int f = kOrder[k][i];
        w.put(a->value[f], a->width[f]);
    }
    TVK_ASSERT(w.idx <= a->dci_size && "idx <= dci->dci_size");
    TVK_ASSERT(a->dci_size <= NR_DCI_MAX_BITS);
    return w.idx;
}

void
nr_prepare_pdcch(NrCell *cell, NrSlotDesc *desc)
{
    for (int ci = 0; ci < cell->coreset_count; ci++) {
        NrCoreset *c = &cell->coresets[ci];
        if (c->pdcch_count <= 0 || !cell->pdcch_list[ci])
            continue;
        // One group per CORESET instance (start symbol), in list order.
        int j = 0;
        uint16_t done = 0;
        for (NrPdcchAlloc *a = cell->pdcch_list[ci]; a; a = a->next) {
            const int symb = a->start_symb;
            if (done & (1u << symb))
                continue;
            done = (uint16_t)(done | (1u << symb));
            int count = 0;
            for (NrPdcchAlloc *b = a; b; b = b->next)
                count += b->start_symb == symb;
            NrPdcchGroup *g = grow(&desc->pdcch, &desc->n_pdcch, &cell->dl_pdcch_cap);
            g->n_prb_reg = c->n_ranges;
            g->prb_reg = static_cast<NrRbRange *>(tvk_mallocz(sizeof(NrRbRange) * c->n_ranges));
            TVK_ASSERT(g->prb_reg);
            int first = c->ranges[0].start;
            for (int r = 0; r < c->n_ranges; r++) {
                g->prb_reg[r] = NrRbRange{(uint16_t)c->ranges[r].start, (uint16_t)c->ranges[r].len};
                if (c->ranges[r].start < first)
                    first = c->ranges[r].start;
            }
            // The DMRS of CORESET#0 starts at its first RB, the others' at
            // the carrier's first RB.
            g->first_crb = (uint16_t)(c->id == 0 ? first : 0);
            g->n_rb = (uint16_t)c->n_rb;
            g->start_symb = (uint8_t)symb;
            g->duration = c->duration;
            g->interleaved = c->interleaved;
            g->reg_bundle_size = c->reg_bundle_size;
            g->interleaver_size = c->interleaver_size;
            g->shift_index = (uint16_t)c->shift_index;
            g->precoder_granularity = c->precoder_granularity;
            g->dmrs_scrambling_id = (uint16_t)(c->dmrs_scid >= 0 ? c->dmrs_scid : cell->n_id_cell);
            g->entries = static_cast<NrPdcchEntry *>(tvk_mallocz(sizeof(NrPdcchEntry) * count));
            TVK_ASSERT(g->entries);
            for (NrPdcchAlloc *b = a; b; b = b->next) {
                if (b->start_symb != symb)
                    continue;
                NrPdcchEntry *en = &g->entries[g->n_entries++];
                nr_encode_dci(en->payload, b);
                en->payload_len = b->dci_size;
                en->cce_index = b->cce_index;
                en->log2_al = b->al;
                en->rnti = b->rnti;
                en->scrambling_rnti = b->common ? 0 : b->rnti;
                en->dmrs_amplitude = 1.0f;
                en->data_amplitude = 1.0f;
                // The entry's 8 weights: the beam on the cell's antennas.
                const int n_ant = cell->n_antenna_dl < 8 ? cell->n_antenna_dl : 8;
                for (int w = n_ant; w < 8; w++)
                    en->weights[w] = CFloat{0.0f, 0.0f};
                nr_ssb_beam_weights(cell, b->ssb_index, en->weights, n_ant);
                log_dci(cell, b);
                j++;
            }
        }
        TVK_ASSERT(j == c->pdcch_count && "j == coreset->pdcch_count");
        free_pdcch_list(&cell->pdcch_list[ci]);
        c->pdcch_count = 0;
    }
}

void
nr_prepare_dl_tx(NrCell *cell)
{
    if (!cell->time_init)
        return;
    if (cell->dl_desc)
        nr_prepare_pdcch(cell, cell->dl_desc);
    // The records of a slot that has no descriptor go nowhere.
    nr_pdcch_reset(cell);
    cell->dl_desc = nullptr;
    if (++cell->dl_slot == cell->slots_per_frame) {
        cell->dl_slot = 0;
        if (++cell->dl_sfn == 1024) {
            cell->dl_sfn = 0;
            cell->hfn = (cell->hfn + 1) & 1023;
        }
    }
}

void
nr_ssb_beam_weights(const NrCell *cell, int ssb_index, CFloat *w, int n)
{
    for (int a = 0; a < n; a++)
        w[a] = CFloat{1.0f, 0.0f};
    if (!cell->ssb_precoding || ssb_index < 0 || ssb_index >= NR_MAX_SSB)
        return;
    const int r = cell->ssb_index_rank[ssb_index];
    if (r >= cell->nz_ssb_index_count)
        return;
    const int stride = cell->n_antenna_dl;
    for (int a = 0; a < n && a < stride; a++)
        w[a] = CFloat{cell->ssb_precoding[2 * (r * stride + a)],
                      cell->ssb_precoding[2 * (r * stride + a) + 1]};
}

void
nr_slot_desc_release(NrSlotDesc *d)
{
    for (int i = 0; i < d->n_pdsch; i++) {
        NrPdschDesc *p = &d->pdsch[i];
        tvk_free(p->rb_alloc);
        for (int q = 0; q < p->n_codeword && q < NR_PDSCH_MAX_CW; q++)
            tvk_free(p->cw[q].tb);
        tvk_free(p->csi_rs);
        tvk_free(const_cast<CFloat *>(p->precoding));
    }
    for (int i = 0; i < d->n_pdcch; i++) {
        tvk_free(d->pdcch[i].prb_reg);
        tvk_free(d->pdcch[i].entries);
    }
    tvk_free(d->pdsch);
    tvk_free(d->pdcch);
    d->pdsch = nullptr;
    d->pdcch = nullptr;
    d->n_pdsch = d->n_pdcch = 0;
}
