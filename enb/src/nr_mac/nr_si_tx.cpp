// System information on air of a standalone NR cell (see the header).
#include "enb/nr_mac/nr_si_tx.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/hook/tvk_hook.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr uint8_t kRvSeq[4] = {0, 2, 3, 1};

// The broadcast payload on its way out: a modify hook of the data-hook
// plug-in may replace it (at most NR_SI_MAX_LEN bytes, in @p scratch). A
// message longer than the hook's buffer (the configuration can make SIB1 or
// an operator's SI message that long) goes out as it is.
const uint8_t *
hook_si(NrCell *cell, const uint8_t *data, int *len, uint8_t scratch[NR_SI_MAX_LEN])
{
    CellCommon *cm = &cell->cell_common;
    TvkHookCtx *hook = cm->enb ? cm->enb->data_hook : nullptr;
    if (!hook || !hook->modify)
        return data;
    const int buf_len = *len;
    if (buf_len > NR_SI_MAX_LEN)
        return data;
    memcpy(scratch, data, (size_t)buf_len);
    uint8_t *p = scratch;
    tvk_hook_rrc_tx_alloc(hook, cm, -1, RRC_HOOK_BCCH_DL_SCH, &p, len, NR_SI_MAX_LEN);
    return p;
}

} // namespace

int
nr_sib1_rv(int sfn, int x)
{
    if (x <= 0)
        return 0;
    if (x <= 7)
        return kRvSeq[(sfn / x) & 3];
    if (x == 8)
        return kRvSeq[(sfn >> 3) & 1];
    return 0;
}

void
nr_add_sib1(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    const uint8_t *tab = cell->svc.sib1_pdcch_slots;
    if (!cell->dl_desc || !tab || !si->sib1_buf || si->sib1_len <= 0 || !cell->dl_bwp_count ||
        cell->search_space0_index < 0)
        return;
    const int spf = cell->slots_per_frame;
    const int n20 = 2 * spf;
    const int s20 = (int)(((cell->cur_slot % n20) + n20) % n20);
    // The occasion table covers a frame pair: its first frame carries the
    // repetition-period test and the redundancy version.
    const int frame0 = cell->dl_sfn - (s20 >= spf ? 1 : 0);
    const int x = cell->sib1_repetition_period ? cell->sib1_repetition_period : 2;
    if (frame0 < 0 || frame0 % x != 0)
        return;
    NrDlBwp *bwp = &cell->dl_bwp[0];
    for (int j = 0; j < 2; j++) {
        const int s = tab[2 * s20 + j];
        if (s == NR_SLOT_NO_SSB || s >= NR_MAX_SSB)
            continue;
        // 1, 2. The PDCCH in the CORESET#0 instance of the occasion.
        const int symb = cell->ss0_symb[s];
        const int ci = nr_coreset0_instance(cell, symb);
        if (ci < 0)
            continue;
        const int al = bwp->si_al_index < 5 ? bwp->si_al_index : 2;
        NrPdcchAlloc *a =
                nr_pdcch_alloc(cell, ci, symb, 0, nr_type0_candidates[al], al, NR_DCI_FMT_1_0);
        if (!a)
            continue;
        a->ss_id = 0;
        // 3.
        const int rv = nr_sib1_rv(frame0, x);
        // 4. The SS/PBCH block power is derived again at the SI boundary
        // (nr_upd_sib_config()), which encodes SIB1 again.
        // 5. The log shows SIB1 once per 16 frames.
        CellCommon *cm = &cell->cell_common;
        if (frame0 % 16 == 0 && s20 == cell->svc.sib1_slot && j == 0 && cm->log && cm->log->bcch)
            cell_rrc_log_msg(cm, 0, asn1_type_nr_rrc_BCCH_DL_SCH_Message, si->sib1_buf,
                             si->sib1_len);
        // 6, 7.
        uint8_t scratch[NR_SI_MAX_LEN];
        int len = si->sib1_len;
        const uint8_t *data = hook_si(cell, si->sib1_buf, &len, scratch);
        if (nr_add_common_pdsch(cell, bwp, a, rv, data, len, NR_SI_RNTI, cell->pdsch.si_mcs, 0, 0,
                                s, nullptr) < 0)
            nr_pdcch_alloc_free(cell, a);
        else
            cell->sib1_tx++;
    }
}

void
nr_add_other_sib(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    NrCellSvc *svc = &cell->svc;
    if (!cell->dl_desc || !svc->si_window_map || svc->si_window_len <= 0 || !cell->dl_bwp_count)
        return;
    const int64_t spf = cell->slots_per_frame;
    const int w = nr_si_window_slots[si->si_window_length < 9 ? si->si_window_length : 0];
    const int64_t now = spf * cell->dl_sfn + cell->dl_slot;
    // The message whose window holds the slot: the legacy list first.
    NrBcchMsg *bc = nullptr;
    int b = -1, n = 0;
    for (int list = 0; list < 2 && !bc; list++) {
        NrBcchMsg *msgs = list ? si->sched_sibs_r17 : si->sched_sibs;
        const int count = list ? si->n_sched_sibs_r17 : si->n_sched_sibs;
        for (int i = 0; i < count; i++) {
            n++;
            const int per = msgs[i].si_periodicity < 7 ? msgs[i].si_periodicity : 0;
            const int64_t v = now % (spf * nr_si_periodicity_rf[per]) - (int64_t)(n - 1) * w;
            if (v >= 0 && v < w) {
                bc = &msgs[i];
                b = (int)v;
                break;
            }
        }
    }
    if (!bc || b >= svc->si_window_len || bc->nb_segments <= 0 || !bc->segments)
        return;
    // 1. The window slot's SSB and transmission number.
    const int rank = svc->si_window_map[2 * b];
    const int occ = svc->si_window_map[2 * b + 1];
    if (rank == NR_SLOT_NO_SSB || rank >= cell->nz_ssb_index_count)
        return;
    const int ssb = cell->ssb_index_list[rank];
    CellCommon *cm = &cell->cell_common;
    // 2. The window's first transmission.
    if (occ == 0 && b == svc->si_window_first) {
        if (bc->rebuild_cb)
            bc->rebuild_cb(cell, bc, 0);
        if (cm->log && cm->log->bcch) {
            const NrSiSegment *sg = &bc->segments[bc->cur_segment % bc->nb_segments];
            cell_rrc_log_msg(cm, 0, asn1_type_nr_rrc_BCCH_DL_SCH_Message, sg->buf, sg->len);
        }
    }
    // 3. The PDCCH in the CORESET of the other-SI search space.
    NrDlBwp *bwp = &cell->dl_bwp[0];
    const int al = bwp->si_al_index < 5 ? bwp->si_al_index : 2;
    int ci = -1, symb = -1, cand = nr_type0_candidates[al], ss_id = 0;
    if (bwp->other_si_ss_id > 0)
        for (int i = 0; i < bwp->n_css; i++)
            if (bwp->css[i].id == bwp->other_si_ss_id) {
                const NrSearchSpace *ss = &bwp->css[i];
                ci = ss->coreset_idx;
                symb = ss->start_symb;
                ss_id = ss->id;
                if (ss->n_candidates[al])
                    cand = ss->n_candidates[al];
            }
    if (ci < 0) {
        symb = cell->ss0_symb[ssb];
        ci = nr_coreset0_instance(cell, symb);
        if (ci >= 0)
            symb = cell->coresets[ci].start_symb;
    }
    if (ci < 0)
        return;
    NrPdcchAlloc *a = nr_pdcch_alloc(cell, ci, symb, 0, cand, al, NR_DCI_FMT_1_0);
    if (!a)
        return;
    a->ss_id = (uint8_t)ss_id;
    // 4, 5.
    const NrSiSegment *sg = &bc->segments[bc->cur_segment % bc->nb_segments];
    uint8_t scratch[NR_SI_MAX_LEN];
    int len = sg->len;
    const uint8_t *data = hook_si(cell, sg->buf, &len, scratch);
    if (nr_add_common_pdsch(cell, bwp, a, kRvSeq[occ & 3], data, len, NR_SI_RNTI,
                            cell->pdsch.si_mcs, 0, 1, ssb, nullptr) < 0)
        nr_pdcch_alloc_free(cell, a);
    else
        cell->si_tx++;
}

void
nr_add_sibs(NrCell *cell)
{
    TVK_ASSERT(!cell->coreset0_configured || cell->coreset0_def.mux_pattern == 1);
    nr_add_sib1(cell);
    nr_add_other_sib(cell);
}
