// Paging and paging early indication on air of a standalone NR cell (see
// the header).
#include "enb/nr_mac/nr_paging_tx.h"

#include "../nr_rrc/nr_asn1_list.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/hook/tvk_hook.h"
#include "common/log.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_rrc/nr_paging.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr int kLogChanPdcch = 9; // the physical-layer log's "PDCCH" channel
constexpr int kRecordBytes = 7;  // a PagingRecord with a 48-bit identity, rounded up
constexpr int kMessageBytes = 2; // the PCCH-Message and Paging headers, rounded up

// The paging search space of the initial DL BWP, null for search space #0.
const NrSearchSpace *
paging_search_space(const NrDlBwp *bwp)
{
    if (bwp->paging_ss_id <= 0)
        return nullptr;
    for (int i = 0; i < bwp->n_css; i++)
        if (bwp->css[i].id == bwp->paging_ss_id)
            return &bwp->css[i];
    return nullptr;
}

// Beams of the cell as a served-mask value.
uint64_t
all_beams(const NrCell *cell)
{
    const int s = cell->nz_ssb_index_count > 0 ? cell->nz_ssb_index_count : 1;
    return s >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << s) - 1;
}

// Rank of the beam of SSB @p ssb_index among the transmitted SSBs.
int
beam_rank(const NrCell *cell, int ssb_index)
{
    if (cell->nz_ssb_index_count <= 1 || ssb_index < 0 || ssb_index >= NR_MAX_SSB)
        return 0;
    const int r = cell->ssb_index_rank[ssb_index];
    return r < cell->nz_ssb_index_count ? r : 0;
}

void
log_no_pdcch(NrCell *cell, int rnti, const char *text)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_phy_ids_nr(log, cell->cell_common.cell_id, rnti, cell->dl_sfn, cell->dl_slot,
                           kLogChanPdcch);
    lte_log_printf(log, "%s", text);
    lte_log_stop(log);
}

// The PDCCH of a paging (@p fmt 1_0) or PEI (2_7) DCI: on the paging search
// space at aggregation level 2^@p al with @p cand candidates, else on the
// CORESET#0 instance of @p symb at the SIB1 level with the Type0 candidates.
NrPdcchAlloc *
paging_pdcch(NrCell *cell, const NrSearchSpace *ss, int al, int cand, int symb, int fmt)
{
    const NrDlBwp *bwp = &cell->dl_bwp[0];
    if (ss) {
        NrPdcchAlloc *a = nr_pdcch_alloc(cell, ss->coreset_idx, ss->start_symb, 0, cand, al, fmt);
        if (a)
            a->ss_id = ss->id;
        return a;
    }
    const int ci = nr_coreset0_instance(cell, symb);
    if (ci < 0)
        return nullptr;
    const int l = bwp->si_al_index < 5 ? bwp->si_al_index : 2;
    NrPdcchAlloc *a = nr_pdcch_alloc(cell, ci, symb >= 0 ? symb : cell->coresets[ci].start_symb, 0,
                                     nr_type0_candidates[l], l, fmt);
    if (a)
        a->ss_id = 0;
    return a;
}

// Adds a PagingRecord of @p r to @p msg. @return 0, or -1 without memory.
int
add_paging_record(NrRrc_Paging *msg, const NrPagingRecord *r)
{
    NrRrc_PagingRecord *e = nr_asn1_list_add(&msg->pagingRecordList);
    if (!e)
        return -1;
    msg->pagingRecordList_present = 1;
    int ret;
    if (r->ue_id == NR_PAGING_CN) {
        e->ue_Identity.choice = 0; // ng-5G-S-TMSI
        ret = asn1_set_bit_string_int(&e->ue_Identity.u.ng_5G_S_TMSI, 48, r->identity);
    } else {
        e->ue_Identity.choice = 1; // fullI-RNTI
        ret = asn1_set_bit_string_int(&e->ue_Identity.u.fullI_RNTI, 40, r->identity);
    }
    if (r->access) {
        e->accessType_present = 1;
        e->accessType = 0; // non3GPP
    }
    return ret;
}

} // namespace

int
nr_paging_short_message(const NrCell *cell, int records)
{
    int sm = 0;
    if (cell->si.mod_notifying)
        sm |= 0x280; // systemInfoModification
    if (cell->si.edrx_notifying)
        sm |= 0x210; // systemInfoModification-eDRX
    if (cell->pws.flags)
        sm |= 0x240; // etwsAndCmasIndication
    if (records > 0)
        sm |= 0x100; // scheduling information for paging
    return sm;
}

void
nr_send_paging(NrCell *cell, ListHead *list, int count, int ssb_index, int symb)
{
    const NrDlBwp *bwp = &cell->dl_bwp[0];
    const NrSearchSpace *ss = paging_search_space(bwp);
    // 1. The PDCCH.
    const int al = bwp->paging_al_index < 5 ? bwp->paging_al_index : 2;
    const int cand =
            ss && bwp->paging_alt_n_candidates ? ss->n_candidates[al] : nr_type0_candidates[al];
    NrPdcchAlloc *a = paging_pdcch(cell, ss, al, cand, symb, NR_DCI_FMT_1_0);
    if (!a) {
        log_no_pdcch(cell, NR_P_RNTI, "Could not allocate for paging\n");
        return;
    }
    // 3. The records that still lack this beam, as many as the PDSCH holds.
    const int capacity = count > 0 ? nr_common_pdsch_slot_capacity(
                                             cell, &cell->dl_bwp[0], a->coreset_idx,
                                             cell->pdsch.paging_mcs, cell->pdsch.paging_tb_scaling)
                                   : 0;
    const int max = capacity > kMessageBytes ? (capacity - kMessageBytes) / kRecordBytes : 0;
    const uint64_t beam = UINT64_C(1) << beam_rank(cell, ssb_index);
    const uint64_t full = all_beams(cell);
    NrRrc_PCCH_Message *msg =
            static_cast<NrRrc_PCCH_Message *>(asn1_mallocz(sizeof(NrRrc_PCCH_Message)));
    TVK_ASSERT(msg);
    NrRrc_Paging *pg = &msg->message.u.c1.u.paging; // c1: paging
    int sent = 0;
    NrPagingRecord *r, *n;
    list_for_each_entry_safe(r, n, list, send_link)
    {
        if (sent >= max)
            break;
        if (r->served & beam)
            continue;
        TVK_ASSERT(add_paging_record(pg, r) == 0);
        sent++;
        r->served |= beam;
        if ((r->served & full) == full)
            nr_paging_record_done(cell, r);
    }
    // 2, 4. Short messages; nothing at all to send gives the PDCCH back.
    int sm = nr_paging_short_message(cell, sent);
    if (sm == 0) {
        asn1_free_value(asn1_type_nr_rrc_PCCH_Message, msg);
        nr_pdcch_alloc_free(cell, a);
        return;
    }
    // 5. The message, its log and the data hook.
    CellCommon *cm = &cell->cell_common;
    uint8_t *buf = nullptr;
    int len = 0;
    if (sent > 0) {
        len = rrc_encode_pdu(cm->enb, &buf, asn1_type_nr_rrc_PCCH_Message, msg);
        cevent_inc(&cm->counters, CEV_RRC_PAGING);
        if (cm->log)
            cell_rrc_log_msg(cm, 0, asn1_type_nr_rrc_PCCH_Message, buf, len);
        TvkHookCtx *hook = cm->enb ? cm->enb->data_hook : nullptr;
        if (hook && hook->modify)
            tvk_hook_rrc_tx_alloc(hook, cm, -1, RRC_HOOK_PCCH, &buf, &len, capacity);
        // A hook that took the whole message away leaves the short messages.
        if (len <= 0) {
            len = 0;
            sm &= ~0x100;
        }
    }
    asn1_free_value(asn1_type_nr_rrc_PCCH_Message, msg);
    if (sm == 0) {
        asn1_free(buf);
        nr_pdcch_alloc_free(cell, a);
        return;
    }
    // 6. The PDSCH (none with the short messages alone) and the short
    // messages in its DCI.
    if (nr_add_common_pdsch(cell, bwp, a, 0, buf, len, NR_P_RNTI, cell->pdsch.paging_mcs,
                            cell->pdsch.paging_tb_scaling, 0, ssb_index, nullptr) < 0)
        enb_fatal(cm->enb, "not enough RBs for paging information (slot=%d.%d)", cell->dl_sfn,
                  cell->dl_slot);
    a->value[NR_DCI_F_SHORT_MSG_IND] = (uint32_t)(sm >> 8);
    a->value[NR_DCI_F_SHORT_MSG] = (uint32_t)(sm & 0xff);
    // Short messages alone: the scheduling fields are reserved (zero).
    if (len == 0)
        a->value[NR_DCI_F_TB_SCALING] = 0;
    cell->paging_tx++;
    asn1_free(buf);
}

void
nr_send_pei(NrCell *cell, ListHead *list, int ssb_index, int symb, uint32_t mask)
{
    const NrDlBwp *bwp = &cell->dl_bwp[0];
    const NrSearchSpace *ss = paging_search_space(bwp);
    const NrPagingCfg *p = &cell->paging;
    // 1. The PDCCH: the paging search space's DCI 2_7 candidates at the PEI
    // level (4, 8 or 16 CCEs).
    const int k = bwp->pei_al_index < 3 ? bwp->pei_al_index : 0;
    const int al = k + 2;
    int cand = nr_type0_candidates[al];
    if (ss && bwp->paging_alt_n_candidates)
        cand = ss->pei_n_candidates[k] ? ss->pei_n_candidates[k] : ss->n_candidates[al];
    NrPdcchAlloc *a = paging_pdcch(cell, ss, al, cand, symb, NR_DCI_FMT_2_7);
    if (!a) {
        log_no_pdcch(cell, NR_PEI_RNTI, "Could not allocate for PEI\n");
        return;
    }
    // 2. The DCI: the subgroup bits of the PEI occasion's POs, zero padded
    // to the configured payload size.
    a->format = NR_DCI_FMT_2_7;
    a->rnti_kind = 0;
    a->rnti = NR_PEI_RNTI;
    a->common = 1;
    a->ssb_index = (int16_t)ssb_index;
    a->dci_size = p->pei_bits;
    memset(a->width, 0, sizeof(a->width));
    memset(a->value, 0, sizeof(a->value));
    a->width[NR_DCI_F_PEI] = (uint8_t)(1 << (p->pei_subgroups + p->pei_po_per_pei));
    a->value[NR_DCI_F_PEI] = mask;
    cell->pei_tx++;
    // 3. The records have this beam.
    const uint64_t beam = UINT64_C(1) << beam_rank(cell, ssb_index);
    const uint64_t full = all_beams(cell);
    NrPagingRecord *r, *n;
    list_for_each_entry_safe(r, n, list, send_link)
    {
        if (r->served & beam)
            continue;
        r->served |= beam;
        if ((r->served & full) == full)
            nr_paging_record_done(cell, r);
    }
}

void
nr_paging_step(NrCell *cell, int pei)
{
    const NrPagingCfg *p = &cell->paging;
    if (!nr_cell_is_sa(cell) || !cell->dl_desc || cell->dl_desc->n_active_symb <= 0 ||
        cell->dl_bwp_count <= 0 || p->log2_t < 5 || cell->dl_bwp[0].paging_ss_id < 0)
        return;
    // 1.
    int o = 0;
    if (pei) {
        if (p->pei_frame_offset < 0)
            return;
        o = p->pei_frame_offset;
    }
    const NrDlBwp *bwp = &cell->dl_bwp[0];
    const NrSearchSpace *ss = paging_search_space(bwp);
    const NrSs0Row *row = ss ? nullptr : nr_ss0_row(cell->fr2, cell->search_space0_index);
    if (!ss && !row)
        return;
    // 2. The paging frame this slot belongs to and the slot counted from
    // its start. A PO on search space #0 lies in the paging frame itself:
    // the frames after it are beyond every PO.
    const int d = cell->dl_sfn + p->pf_offset + o;
    const int e = d & p->pf_mask2;
    const int f = cell->dl_slot + ((d & p->pf_mask) - e) * cell->slots_per_frame;
    // 3.
    if (f > p->last_slot)
        return;
    // 4. The occasion of the slot with something to send.
    const int shift = pei ? p->pei_po_per_pei : 0;
    const int g = p->log2_ns - shift;
    const bool notify = cell->si.mod_notifying || cell->si.edrx_notifying || cell->pws.flags;
    int i = -1;
    for (int k = 0; k < (1 << (g > 0 ? g : 0)) && i < 0; k++)
        if (p->po_first_slot[k] <= f && f <= p->po_last_slot[k] &&
            (nr_paging_load(cell, e, k) || notify))
            i = k;
    if (i < 0)
        return;
    // 5. The monitoring occasion in the PO; its rank among the PO's
    // occasions gives the beam.
    const int S = cell->nz_ssb_index_count > 0 ? cell->nz_ssb_index_count : 1;
    int m;
    if (!ss) {
        m = 2 * (f - p->po_first_slot[i]) / (row->m2 ? row->m2 : 2);
    } else {
        int t = f;
        if (cell->is_tdd && p->n_pdcch_slots > 0) {
            const int period = cell->tdd.dl_period;
            if (period <= 0 || period > NR_CELL_MAX_SLOTS)
                return;
            const int rank = p->pdcch_slot_rank[f % period];
            if (rank == 255)
                return;
            t = rank + (f / period) * p->n_pdcch_slots;
        }
        const int t0 = p->first_mo_given ? p->first_mo[i] : i * S;
        m = t - t0;
        if (m < 0)
            return;
    }
    // 6. The records of this PO (PEI occasion) in their stage; a
    // hyper-frame eDRX record only inside its paging time window.
    ListHead send;
    init_list_head(&send);
    int count = 0;
    uint32_t mask = 0;
    const int stage = pei ? NR_PAGING_STAGE_PEI : NR_PAGING_STAGE_PAGE;
    const int64_t now = (int64_t)cell->hfn * 1024 + cell->dl_sfn;
    if (cell->paging_ready) {
        NrPagingRecord *r;
        list_for_each_entry(r, &cell->paging_lists[e % NR_PAGING_LISTS], link)
        {
            if (r->stage != stage)
                continue;
            if (r->ue_id == NR_PAGING_CN && r->edrx_cycle > 2047) {
                const int64_t c = r->edrx_cycle;
                const int64_t w = (((o + now - r->edrx_start) % c) + c) % c;
                const int64_t span = ((((int64_t)r->edrx_end - r->edrx_start) % c) + c) % c;
                if (w > span)
                    continue;
            }
            if (r->pf != (e & ((1 << r->log2_t) - 1)) || (r->i_s >> shift) != i)
                continue;
            list_add_tail(&r->send_link, &send);
            count++;
            if (pei)
                mask |= 1u << (((r->i_s & ((1 << shift) - 1)) << p->pei_subgroups) +
                               r->pei_subgroup);
        }
    }
    // 8. Without records only the short messages of paging go out.
    if (count == 0 && (pei || !notify))
        return;
    // 7. Once on the paging search space, else in each search-space set of
    // the slot whose SSB is transmitted.
    auto send_one = [&](int ssb_index, int symb) {
        if (pei)
            nr_send_pei(cell, &send, ssb_index, symb, mask);
        else
            nr_send_paging(cell, &send, count, ssb_index, symb);
    };
    if (ss) {
        send_one(cell->ssb_index_list[m % S], -1);
    } else {
        for (int j = 0; j < row->n_per_slot && j < 2; j++) {
            const int x = m + cell->ssb_index_list[0] + j;
            if (x < 0 || x >= cell->ssb_l || x >= NR_MAX_SSB || !((cell->ssb_bitmap >> x) & 1))
                continue;
            send_one(x, cell->ss0_symb[x]);
        }
    }
    while (!list_empty(&send))
        list_del_init(send.next);
}
