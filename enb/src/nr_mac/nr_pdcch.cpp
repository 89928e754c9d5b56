// PDCCH of an NR cell's DL slot: candidates, DCI packing, the PDCCH groups
// of the slot descriptor and the end of the DL slot (see the header).
#include "enb/nr_mac/nr_pdcch.h"

#include "common/log.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_dl_sched.h"
#include "enb/nr_rrc/nr_link_eff.h"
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
    if (a->format == NR_DCI_FMT_0_0 || a->format == NR_DCI_FMT_0_1) {
        lte_log_printf(log, " k2=%d", a->k2);
        if (a->cg)
            lte_log_printf(log, " cg=%s", a->cg == 1 ? "act" : "rel");
    }
    if (cell->nz_ssb_index_count > 1 && a->common && a->ssb_index >= 0)
        lte_log_printf(log, " ssb_index=%d", a->ssb_index);
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

// Field orders of the UE DCIs (TS 38.212 7.3.1.1.1, 7.3.1.1.2, 7.3.1.2.1,
// 7.3.1.2.2; no carrier indicator, second DAI, TCI or CBG fields), after
// the format identifier; NR_DCI_F_COUNT ends a list.
const uint8_t kOrder00[] = {NR_DCI_F_FREQ, NR_DCI_F_TDRA, NR_DCI_F_FREQ_HOP,
                            NR_DCI_F_MCS,  NR_DCI_F_NDI,  NR_DCI_F_RV,
                            NR_DCI_F_HARQ, NR_DCI_F_TPC,  NR_DCI_F_COUNT};
const uint8_t kOrder01[] = {NR_DCI_F_UL_SUL,    NR_DCI_F_BWP,       NR_DCI_F_FREQ,
                            NR_DCI_F_TDRA,      NR_DCI_F_FREQ_HOP,  NR_DCI_F_MCS,
                            NR_DCI_F_NDI,       NR_DCI_F_RV,        NR_DCI_F_HARQ,
                            NR_DCI_F_DAI,       NR_DCI_F_TPC,       NR_DCI_F_SRI,
                            NR_DCI_F_PRECODING, NR_DCI_F_ANT_PORTS, NR_DCI_F_SRS_REQ,
                            NR_DCI_F_CSI_REQ,   NR_DCI_F_PTRS_DMRS, NR_DCI_F_BETA_OFFSET,
                            NR_DCI_F_DMRS_INIT, NR_DCI_F_ULSCH_IND, NR_DCI_F_COUNT};
const uint8_t kOrder10[] = {NR_DCI_F_FREQ,      NR_DCI_F_TDRA,        NR_DCI_F_VRB_PRB,
                            NR_DCI_F_MCS,       NR_DCI_F_NDI,         NR_DCI_F_RV,
                            NR_DCI_F_HARQ,      NR_DCI_F_DAI,         NR_DCI_F_TPC,
                            NR_DCI_F_PUCCH_RSC, NR_DCI_F_HARQ_TIMING, NR_DCI_F_COUNT};
const uint8_t kOrder11[] = {
        NR_DCI_F_BWP,          NR_DCI_F_FREQ,        NR_DCI_F_TDRA,      NR_DCI_F_VRB_PRB,
        NR_DCI_F_PRB_BUNDLING, NR_DCI_F_RATE_MATCH,  NR_DCI_F_ZP_CSI_RS, NR_DCI_F_MCS,
        NR_DCI_F_NDI,          NR_DCI_F_RV,          NR_DCI_F_MCS2,      NR_DCI_F_NDI2,
        NR_DCI_F_RV2,          NR_DCI_F_HARQ,        NR_DCI_F_DAI,       NR_DCI_F_TPC,
        NR_DCI_F_PUCCH_RSC,    NR_DCI_F_HARQ_TIMING, NR_DCI_F_ANT_PORTS, NR_DCI_F_SRS_REQ,
        NR_DCI_F_DMRS_INIT,    NR_DCI_F_COUNT};
const uint8_t kOrderOrder[] = {NR_DCI_F_FREQ,      NR_DCI_F_RA_PREAMBLE, NR_DCI_F_UL_SUL,
                               NR_DCI_F_SSB_INDEX, NR_DCI_F_PRACH_MASK,  NR_DCI_F_COUNT};

// The UE DCIs: identifier (0 UL, 1 DL), the fields of the format, zero
// padding; the UL/SUL indicator of 0_0 is the last bit of the payload.
int
encode_ue_dci(uint8_t *payload, const NrPdcchAlloc *a)
{
    const uint8_t *order;
    switch (a->format) {
    case NR_DCI_FMT_0_0:
        order = kOrder00;
        break;
    case NR_DCI_FMT_0_1:
        order = kOrder01;
        break;
    case NR_DCI_FMT_1_1:
        order = kOrder11;
        break;
    default:
        order = a->rnti_kind == NR_DCI_RNTI_PDCCH_ORDER ? kOrderOrder : kOrder10;
        break;
    }
    TVK_ASSERT(a->dci_size <= NR_DCI_MAX_BITS);
    BitWriter w{payload};
    w.put(a->format == NR_DCI_FMT_0_0 || a->format == NR_DCI_FMT_0_1 ? 0 : 1, 1);
    for (int i = 0; order[i] != NR_DCI_F_COUNT; i++) {
        const int f = order[i];
        if (a->rnti_kind == NR_DCI_RNTI_PDCCH_ORDER && f == NR_DCI_F_FREQ)
            w.put(0xffffffffu, a->width[f]); // all ones: a PDCCH order
        else
            w.put(a->value[f], a->width[f]);
    }
    int len = w.idx;
    if (a->format == NR_DCI_FMT_0_0 && a->width[NR_DCI_F_UL_SUL]) {
        TVK_ASSERT(w.idx < a->dci_size && "idx <= dci->dci_size");
        BitWriter last{payload, a->dci_size - 1};
        last.put(a->value[NR_DCI_F_UL_SUL], 1);
        len = a->dci_size;
    }
    TVK_ASSERT(w.idx <= a->dci_size && "idx <= dci->dci_size");
    return len;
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
    if (a->format == NR_DCI_FMT_0_0 || a->format == NR_DCI_FMT_0_1 || a->format == NR_DCI_FMT_1_1 ||
        (a->format == NR_DCI_FMT_1_0 &&
         (a->rnti_kind == NR_DCI_RNTI_C || a->rnti_kind == NR_DCI_RNTI_PDCCH_ORDER)))
        return encode_ue_dci(payload, a);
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
                if ((b->format == NR_DCI_FMT_1_0 && b->rnti_kind == NR_DCI_RNTI_C) ||
                    b->format == NR_DCI_FMT_1_1)
                    nr_dci_set_dai(cell, b);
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
    // The UE PDSCHs due in the slot (the processes move on also without a
    // descriptor: their slot is gone).
    nr_prepare_pdsch(cell, cell->dl_desc);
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
    // The CSI-RS records and their weights are one block.
    tvk_free(d->csi_rs);
    d->pdsch = nullptr;
    d->pdcch = nullptr;
    d->csi_rs = nullptr;
    d->n_pdsch = d->n_pdcch = d->n_csi_rs = 0;
}

/* ---- UE DCIs ---- */

NrPdcchAlloc *
nr_ue_pdcch_alloc(NrCell *cell, NrUeServCell *sc, const NrSearchSpace *ss, int l, int kind)
{
    if (!ss || l < 0 || l > 4 || ss->coreset_idx < 0 || ss->coreset_idx >= cell->coreset_count)
        return nullptr;
    int y = 0;
    int m = ss->n_candidates[l];
    if (ss->common) {
        if (!m)
            m = nr_type0_candidates[l];
    } else if (!ss->force_cce0) {
        const NrCoreset *c = &cell->coresets[ss->coreset_idx];
        const int32_t *yp = sc->y_p[c->id % 3];
        const int n = cell->slots_per_frame;
        if (yp && n > 0)
            y = yp[(int)(((cell->cur_slot % n) + n) % n)];
    }
    NrPdcchAlloc *a = nr_pdcch_alloc(cell, ss->coreset_idx, ss->start_symb, y, m, l, kind);
    if (!a)
        return nullptr;
    a->ss_id = ss->id;
    a->common = ss->common;
    a->ue = sc->ue_state;
    a->sc = sc;
    a->rnti = sc->ue_state ? sc->ue_state->c.rnti : 0;
    a->an_slot = -1;
    return a;
}

void
nr_dci_ue_init(const NrCell *cell, const NrUeServCell *sc, NrPdcchAlloc *a, int format)
{
    memset(a->width, 0, sizeof(a->width));
    memset(a->value, 0, sizeof(a->value));
    a->format = (uint8_t)format;
    a->rnti_kind = NR_DCI_RNTI_C;
    uint8_t *w = a->width;
    const bool both_ul = sc->ul.enabled && sc->sul.enabled;
    const NrUeUlCarrier *ul = sc->pusch_ul ? sc->pusch_ul : &sc->ul;
    const NrUeUlBwp *ub = ul->cur_ul_bwp;
    // The fallback formats in a common search space, or under the PCell's
    // size budget, take the cell's common-space sizes.
    const bool common_size = a->common || sc->dci.fallback;
    switch (format) {
    case NR_DCI_FMT_0_0:
        if (common_size) {
            a->dci_size = (uint8_t)(a->common ? cell->svc.dci_1_0_size : sc->dci.fallback_0_0_size);
            w[NR_DCI_F_FREQ] = (uint8_t)cell->svc.dci_0_0_freq_bits;
        } else {
            a->dci_size = sc->dci.common_size;
            w[NR_DCI_F_FREQ] = ub ? ub->dci.type1_freq_bits : 0;
        }
        w[NR_DCI_F_TDRA] = 4;
        w[NR_DCI_F_FREQ_HOP] = 1;
        w[NR_DCI_F_MCS] = 5;
        w[NR_DCI_F_NDI] = 1;
        w[NR_DCI_F_RV] = 2;
        w[NR_DCI_F_HARQ] = 4;
        w[NR_DCI_F_TPC] = 2;
        w[NR_DCI_F_UL_SUL] = both_ul ? 1 : 0;
        break;
    case NR_DCI_FMT_0_1:
        a->dci_size = sc->dci.size_0_1;
        w[NR_DCI_F_UL_SUL] = sc->dci.ul_sul_ind_bits;
        if (ub) {
            w[NR_DCI_F_FREQ] = ub->dci.freq_bits;
            w[NR_DCI_F_TDRA] = ub->dci.time_bits;
            w[NR_DCI_F_FREQ_HOP] = ub->dci.freq_hop_bits ? 1 : 0;
            w[NR_DCI_F_HARQ] = ub->dci.harq_bits;
            w[NR_DCI_F_DAI] = ub->dci.dai_bits;
            w[NR_DCI_F_SRI] = ub->dci.sri_bits;
            w[NR_DCI_F_PRECODING] = ub->dci.precoding_bits;
            w[NR_DCI_F_ANT_PORTS] = ub->dci.ant_port_bits;
            w[NR_DCI_F_SRS_REQ] = (uint8_t)(ub->dci.srs_req_bits + sc->srs_req_ext);
            w[NR_DCI_F_CSI_REQ] = ub->dci.csi_req_bits;
            w[NR_DCI_F_PTRS_DMRS] = ub->dci.ptrs_dmrs_bits;
            w[NR_DCI_F_BETA_OFFSET] = ub->dci.beta_offset_bits;
            w[NR_DCI_F_DMRS_INIT] = ub->dci.dmrs_init_bits;
        }
        w[NR_DCI_F_MCS] = 5;
        w[NR_DCI_F_NDI] = 1;
        w[NR_DCI_F_RV] = 2;
        w[NR_DCI_F_TPC] = 2;
        w[NR_DCI_F_ULSCH_IND] = 1;
        break;
    case NR_DCI_FMT_1_0:
        if (common_size) {
            a->dci_size = (uint8_t)(a->common ? cell->svc.dci_1_0_size : sc->dci.fallback_1_0_size);
            w[NR_DCI_F_FREQ] = (uint8_t)cell->svc.dci_1_0_freq_bits;
        } else {
            a->dci_size = sc->dci.common_size;
            w[NR_DCI_F_FREQ] = sc->dci.dl_type1_freq_bits;
        }
        w[NR_DCI_F_TDRA] = 4;
        w[NR_DCI_F_VRB_PRB] = 1;
        w[NR_DCI_F_MCS] = 5;
        w[NR_DCI_F_NDI] = 1;
        w[NR_DCI_F_RV] = 2;
        w[NR_DCI_F_HARQ] = 4;
        w[NR_DCI_F_DAI] = 2;
        w[NR_DCI_F_TPC] = 2;
        w[NR_DCI_F_PUCCH_RSC] = 3;
        w[NR_DCI_F_HARQ_TIMING] = 3;
        break;
    case NR_DCI_FMT_1_1: {
        a->dci_size = sc->dci.size_1_1;
        w[NR_DCI_F_BWP] = sc->dci.bwp_bits;
        w[NR_DCI_F_FREQ] = sc->dci.freq_bits;
        w[NR_DCI_F_TDRA] = sc->dci.time_bits;
        w[NR_DCI_F_VRB_PRB] = sc->dci.vrb_to_prb_bits;
        w[NR_DCI_F_PRB_BUNDLING] = sc->dci.prb_bundling_bits;
        w[NR_DCI_F_RATE_MATCH] = sc->dci.rate_match_bits;
        w[NR_DCI_F_ZP_CSI_RS] = sc->dci.zp_csi_rs_bits;
        w[NR_DCI_F_MCS] = 5;
        w[NR_DCI_F_NDI] = 1;
        w[NR_DCI_F_RV] = 2;
        const NrDlBwp *b = sc->cur_dl_bwp ? sc->cur_dl_bwp->dl_bwp : nullptr;
        if (b && b->pdsch.two_codewords) {
            w[NR_DCI_F_MCS2] = 5;
            w[NR_DCI_F_NDI2] = 1;
            w[NR_DCI_F_RV2] = 2;
        }
        w[NR_DCI_F_HARQ] = sc->dci.harq_bits;
        w[NR_DCI_F_DAI] = sc->dci.dai_bits;
        w[NR_DCI_F_TPC] = 2;
        w[NR_DCI_F_PUCCH_RSC] = 3;
        w[NR_DCI_F_HARQ_TIMING] = sc->dci.harq_timing_bits;
        w[NR_DCI_F_ANT_PORTS] = sc->dci.ant_port_bits;
        w[NR_DCI_F_SRS_REQ] = sc->dci.srs_req_bits;
        w[NR_DCI_F_DMRS_INIT] = 1;
        break;
    }
    default:
        break;
    }
}

int
nr_ue_get_pdsch_count_up_to_anpmo(const NrAnSlotFrame *ansf, int idx, int serv_cell_index)
{
    TVK_ASSERT(idx >= 0 && idx < ansf->pdcch_mon_count &&
               "idx >= 0 && idx < ansf->pdcch_mon_count");
    int n = 0;
    for (int k = 0; k < idx; k++)
        n += ansf->occ[k].n_pdsch;
    for (int s = 0; s <= serv_cell_index && s < NR_UE_SERV_CELL_IDX; s++)
        n += ansf->occ[idx].dl_harq[s] >= 0;
    return n;
}

void
nr_dci_set_dai(NrCell *cell, NrPdcchAlloc *a)
{
    NrUeCtx *ue = a->ue;
    NrUeServCell *sc = a->sc;
    if (!ue || !sc || a->an_slot < 0 || !ue->ue_an_alloc_idx_count)
        return;
    if (a->no_harq_ack) {
        a->value[NR_DCI_F_DAI] = 3;
        return;
    }
    const int pos = (int)(a->an_slot % ue->ue_an_alloc_idx_count);
    NrAnSlotFrame *ansf = nr_ue_get_ansf(ue, pos);
    TVK_ASSERT(ansf && "ansf");
    NrAnOccasion *occ = nr_ue_ansf_add_pdcch_mo(cell->mu, cell->cur_slot, ue, a->an_slot);
    TVK_ASSERT(occ);
    const int idx = (int)(occ - ansf->occ);
    const int counter = nr_ue_get_pdsch_count_up_to_anpmo(ansf, idx, sc->serv_cell_index);
    int total = 0;
    for (int k = 0; k <= idx; k++)
        total += ansf->occ[k].n_pdsch;
    const uint32_t c_dai = (uint32_t)((counter - 1) & 3);
    const uint32_t t_dai = (uint32_t)((total - 1) & 3);
    a->value[NR_DCI_F_DAI] = a->width[NR_DCI_F_DAI] >= 4 ? (c_dai << 2) | t_dai : c_dai;
    // The UL slots of the UE's PUCCH cell that this DL slot covers in time
    // (2^(UL numerology - DL numerology) of a faster one) can take no more
    // PDSCH: their frames close.
    const NrUeUlCarrier *pucch = sc->pucch_ul;
    const NrCell *ul_cell = pucch && pucch->cell ? pucch->cell : cell;
    const int ul_mu = ul_cell->ul_mu;
    const int n = ul_mu > cell->mu ? 1 << (ul_mu - cell->mu) : 1;
    const int64_t first = nr_ansf_convert_slot(cell->mu, cell->cur_slot, ul_mu);
    for (int k = 0; k < n; k++) {
        NrAnSlotFrame *f = nr_ue_get_ansf(ue, (int)((first + k) % ue->ue_an_alloc_idx_count));
        if (f)
            f->closed = 1;
    }
}

/* ---- PDSCHs of the UE processes ---- */

namespace
{

constexpr int kLogChanPdsch = 7; // the physical-layer log's "PDSCH" channel
constexpr uint8_t kRvSeq[4] = {0, 2, 3, 1};

// The next redundancy version of the sequence 0, 2, 3, 1.
uint8_t
next_rv(uint8_t rv)
{
    for (int i = 0; i < 4; i++)
        if (kRvSeq[i] == rv)
            return kRvSeq[(i + 1) & 3];
    return 0;
}

void
log_pdsch(NrCell *cell, const NrDlDataTransfer *d, const NrPdschDesc *p)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    RbRange rr[NR_PRB_BITMAP_WORDS * 64 / 2];
    const int nr = d->rb_alloc.n_ranges < (int)(sizeof(rr) / sizeof(rr[0]))
                           ? d->rb_alloc.n_ranges
                           : (int)(sizeof(rr) / sizeof(rr[0]));
    for (int i = 0; i < nr; i++)
        rr[i] = RbRange{d->rb_alloc.ranges[i].start, d->rb_alloc.ranges[i].count};
    RbAlloc ra = {rr, (uint16_t)nr, d->rb_alloc.n_prb};
    char prb[256];
    lte_get_prb_str(prb, sizeof(prb), &ra);
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_phy_ids_nr(log, cell->cell_common.cell_id, p->rnti, cell->dl_sfn, cell->dl_slot,
                           kLogChanPdsch);
    if (d->cur_rep > 0) {
        lte_log_printf(log, "harq=%d prb=%s symb=%d:%d rep=%d rv_idx=%d\n", d->harq_id, prb,
                       d->start_symb, d->n_symb, d->cur_rep, d->cw[0].rv_idx);
        lte_log_stop(log);
        return;
    }
    lte_log_printf(log, "harq=%d prb=%s symb=%d:%d k1=%d", d->harq_id, prb, d->start_symb,
                   d->n_symb, d->k1);
    if (d->n_layer > 1)
        lte_log_printf(log, " nl=%d", d->n_layer);
    if (d->ptrs_present)
        lte_log_printf(log, " ptrs=%d ptrs_l=%d ptrs_k=%d", 1, d->ptrs_l, d->ptrs_k);
    if (d->n_rep > 1)
        lte_log_printf(log, " n_rep=%d", d->n_rep);
    for (int q = 0; q < d->n_cw; q++)
        lte_log_printf(log, " CW%d: tb_len=%d mod=%d rv_idx=%d cr=%0.2f retx=%d", q,
                       d->cw[q].tb_len, 2 * d->cw[q].mod, d->cw[q].rv_idx,
                       d->cw[q].code_rate / 2048.0, d->cw[q].n_retx);
    if (log->level[LOG_LAYER_PHY] > LOG_LEVEL_DEBUG)
        for (int q = 0; q < d->n_cw; q++)
            lte_log_add_hexdump(log, p->cw[q].tb, (int)p->cw[q].tb_len);
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

// One PDSCH record of process @p d in @p desc.
NrPdschDesc *
pdsch_record(NrCell *cell, NrSlotDesc *desc, const NrDlDataTransfer *d)
{
    void *arr = desc->pdsch;
    TVK_ASSERT(tvk_array_grow(&arr, sizeof(NrPdschDesc), &cell->dl_pdsch_cap, desc->n_pdsch + 1,
                              1) == 0);
    desc->pdsch = static_cast<NrPdschDesc *>(arr);
    NrPdschDesc *p = &desc->pdsch[desc->n_pdsch++];
    memset(p, 0, sizeof(*p));
    const NrUeServCell *sc = d->sc;
    const int n_ranges = d->rb_alloc.n_ranges;
    p->rb_alloc = static_cast<NrRbRange *>(tvk_malloc(sizeof(NrRbRange) * (size_t)n_ranges));
    TVK_ASSERT(p->rb_alloc);
    memcpy(p->rb_alloc, d->rb_alloc.ranges, sizeof(NrRbRange) * (size_t)n_ranges);
    p->n_ranges = (uint16_t)n_ranges;
    p->n_prb = d->rb_alloc.n_prb;
    p->start_symb = d->start_symb;
    p->n_symb = d->n_symb;
    p->n_codeword = d->n_cw;
    for (int q = 0; q < d->n_cw && q < NR_PDSCH_MAX_CW; q++) {
        // The descriptor keeps its own copy: the process keeps the block
        // for a retransmission and the descriptor is freed after the slot.
        NrPdschCw *cw = &p->cw[q];
        cw->tb_len = (uint32_t)d->cw[q].tb_len;
        cw->tb = static_cast<uint8_t *>(tvk_malloc((size_t)d->cw[q].tb_len + 3));
        TVK_ASSERT(cw->tb);
        memcpy(cw->tb, tvk_ref_data(d->cw[q].tb), (size_t)d->cw[q].tb_len);
        cw->rv_idx = d->cw[q].rv_idx;
        cw->mod = d->cw[q].mod;
        cw->bg = d->bg2[q];
    }
    p->n_layer = d->n_layer;
    memcpy(p->dmrs_ports, d->dmrs_ports, sizeof(p->dmrs_ports));
    p->rnti = sc->ue_state->c.rnti;
    const NrUeDlBwp *ub = &sc->dl_bwps[d->bwp_index];
    const NrDlBwp *bwp = ub->dl_bwp;
    const bool access = d->dci_format == NR_DCI_FMT_1_0;
    p->data_scrambling_id =
            (uint16_t)(!access && bwp && bwp->pdsch.data_scid >= 0 ? bwp->pdsch.data_scid
                                                                   : cell->n_id_cell);
    p->mapping_type_b = d->mapping_type_b;
    p->dmrs_type_a_pos = cell->dmrs_type_a_pos;
    p->dmrs_config_type = d->dmrs_type;
    p->dmrs_add_pos = d->dmrs_add_pos;
    p->dmrs_len = d->dmrs_len ? d->dmrs_len : 1;
    p->dmrs_cdm_groups = d->dmrs_cdm_groups;
    const uint16_t scid = (uint16_t)(d->dmrs_scid >= 0 ? d->dmrs_scid : cell->n_id_cell);
    p->dmrs_scrambling_id[0] = p->dmrs_scrambling_id[1] = scid;
    p->ptrs_present = d->ptrs_present;
    p->ptrs_l = d->ptrs_l;
    p->ptrs_k = d->ptrs_k;
    p->ptrs_power = 1.0f;
    if (cell->lte_crs.configured)
        p->lte_crs = cell->lte_crs.pattern;
    const int n_ant = cell->n_antenna_dl > 0 ? cell->n_antenna_dl : 1;
    const int nl = d->n_layer > 0 ? d->n_layer : 1;
    CFloat *w = static_cast<CFloat *>(tvk_mallocz(sizeof(CFloat) * (size_t)(n_ant * nl)));
    TVK_ASSERT(w);
    nr_ue_dl_precoding(sc, w, nl, nl);
    p->precoding = w;
    p->precoding_stride = nl;
    p->amplitude = 1.0f;
    p->prg_alternation = bwp && bwp->pdsch.prg_precoding_test ? 2 : 0;
    return p;
}

} // namespace

void
nr_prepare_pdsch(NrCell *cell, NrSlotDesc *desc)
{
    NrDlDataTransfer **head = &cell->dl_tx_list[cell->cur_slot & (NR_DL_TX_MAP - 1)];
    const int64_t wrap = nr_cell_dl_wrap(cell);
    const int dl_symbs = nr_cell_slot_dl_symbols(cell, cell->cur_slot);
    // The slot's list is taken whole: a repetition goes on the list of its
    // next slot.
    NrDlDataTransfer *list = *head;
    *head = nullptr;
    NrDlDataTransfer *next = nullptr;
    for (NrDlDataTransfer *d = list; d; d = next) {
        next = d->tx_next;
        TVK_ASSERT(d->state == DL_DT_WAIT_TX && d->wait_slot == cell->cur_slot &&
                   "dldt->state == DL_DT_WAIT_TX && dldt->wait_slot == s->cur_slot");
        // 2. A repetition in a slot with too few DL symbols is skipped.
        if (desc && dl_symbs >= d->start_symb + d->n_symb) {
            NrPdschDesc *p = pdsch_record(cell, desc, d);
            log_pdsch(cell, d, p);
            cell->dl_ue_pdsch++;
        }
        // 4. The next repetition, or the end of the transmission.
        d->cur_rep++;
        d->last_tx_slot = (int32_t)cell->cur_slot;
        if (d->cur_rep < d->n_rep) {
            d->wait_slot = (int32_t)((cell->cur_slot + 1) % wrap);
            for (int q = 0; q < d->n_cw; q++)
                d->cw[q].rv_idx = next_rv(d->cw[q].rv_idx);
            NrDlDataTransfer **h = &cell->dl_tx_list[d->wait_slot & (NR_DL_TX_MAP - 1)];
            d->tx_next = *h;
            *h = d;
            continue;
        }
        d->tx_next = nullptr;
        tvk_free(d->rb_alloc.ranges);
        d->rb_alloc.ranges = nullptr;
        d->rb_alloc.n_ranges = 0;
        if (d->no_harq_ack) {
            NrUeServCell *sc = d->sc;
            for (int q = 0; q < d->n_cw; q++) {
                sc->dl_tx_tb++;
                sc->dl_tx_bytes += d->cw[q].tb_len;
                cell->dl_ue_tx_tb++;
                cell->dl_ue_tx_bytes += d->cw[q].tb_len;
                tvk_ref_clear(reinterpret_cast<void **>(&d->cw[q].tb));
                d->cw[q].tb_len = 0;
            }
            // The SCell activation procedure moves on with the command sent
            // once SCell activation is handled.
            d->reuse_guard = 1;
            d->state = DL_DT_FREE;
        } else {
            d->state = DL_DT_WAIT_ACK;
        }
    }
}
