// PUCCH UCI planning of NR UEs, the reception records of the demodulator
// and the handling of the decoded records (see the header).
#include "enb/nr_mac/nr_pucch_rx.h"

#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_csi_rx.h"
#include "enb/nr_mac/nr_dl_harq_ack.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_ul_rx.h"

#include <string.h>

namespace
{

// Works out which PUCCH transmissions a UE makes in an UL slot, describes each one to the
// demodulator and applies the decoded bits to the UE. Planning turns the slot's schedule entry
// into NrUciPlan items. Each item becomes one NrPucchRx, normally with an NrUciReq that remembers
// the UE, the slot and the bit layout until the result returns. In coded payloads the bits run
// HARQ-ACK, SR, CSI, and the planning, logging and result steps all depend on that order. A format
// 1 HARQ-ACK overlapping an SR yields two adjacent records, so plan order must be kept through
// filling and handling.
constexpr int kLogDirUl = 1;

// The C++ remainder keeps the sign of the dividend, hence the second step: v = -3 with m = 20
// gives (-3 + 20) % 20 = 17. The modulus must be positive.
int
pos_mod(int64_t v, int64_t m)
{
    return (int)(((v % m) + m) % m);
}

// Two resources overlap when their symbol ranges intersect.
bool
rsc_overlap(const NrPucchRsc *a, const NrPucchRsc *b)
{
    // The ranges are half-open, so resources that merely touch do not overlap: symbols 0:2 and 2:2
    // fail on 2 < 0 + 2. PRBs are not compared.
    return a->start_symb < b->start_symb + b->n_symb && b->start_symb < a->start_symb + a->n_symb;
}

// Long here refers to the payload and not the duration: formats 2 to 4 carry coded bits to which
// an SR bit can be appended, while formats 0 and 1 cannot.
bool
long_format(const NrPucchRsc *r)
{
    return r->format >= 2;
}

// The HARQ-ACK resource @p idx of the frame's pool (common resources are
// those of the initial UL BWP), or null.
const NrPucchRsc *
an_resource(const NrCell *cell, const NrUeUlBwp *ub, const NrAnSlotFrame *f, int idx)
{
    if (idx < 0 || !ub->ul_bwp)
        return nullptr;
    // Pool 0 holds the common resources; otherwise the index of the UE's own BWP selects the pool.
    const int b = f->pucch_pool == NR_AN_POOL_COMMON ? 0 : ub->ul_bwp->index;
    if (b < 0 || b >= NR_MAX_UL_BWP)
        return nullptr;
    const NrPucchPool *p = &cell->pucch_pool[b];
    return p->rsc && idx < p->n_rsc ? &p->rsc[idx] : nullptr;
}

// Appends one transmission and counts it in *n. When the array is full nothing is added and null
// comes back, so a caller that goes on to set flags must test the result or check the room first.
// n_bits is the total: 4 HARQ-ACK bits, 1 SR bit and 11 CSI bits give 16.
NrUciPlan *
plan_add(NrUciPlan *out, int *n, const NrPucchRsc *rsc, int n_ack, int sr, int n_csi)
{
    if (*n >= NR_UCI_PLAN_MAX)
        return nullptr;
    NrUciPlan *p = &out[(*n)++];
    memset(p, 0, sizeof(*p));
    p->rsc = rsc;
    p->n_ack_bits = (uint8_t)n_ack;
    p->sr = (uint8_t)sr;
    p->n_csi_bits = (int16_t)n_csi;
    p->n_bits = n_ack + sr + n_csi;
    return p;
}

// HARQ-ACK on @p ack (with @p n_csi CSI bits multiplexed), with the SR
// occasion @p sr when there is one (TS 38.213 9.2.5).
void
plan_ack(NrUciPlan *out, int *n, const NrPucchRsc *ack, int n_ack, int n_csi, const NrPucchRsc *sr)
{
    if (!sr) {
        plan_add(out, n, ack, n_ack, 0, n_csi);
        return;
    }
    const bool ov = rsc_overlap(ack, sr);
    if (long_format(ack)) {
        // The SR bit rides on an overlapping payload, else it goes alone.
        plan_add(out, n, ack, n_ack, ov ? 1 : 0, n_csi);
        if (!ov)
            plan_add(out, n, sr, 0, 1, 0);
        return;
    }
    if (!ov) {
        plan_add(out, n, ack, n_ack, 0, 0);
        plan_add(out, n, sr, 0, 1, 0);
    } else if (ack->format == 0) {
        // Format 0 signals the SR through its choice of cyclic shift, so the SR costs no second
        // transmission; sr_in_cs tells the record builder to look for the additional shifts.
        NrUciPlan *p = plan_add(out, n, ack, n_ack, 1, 0);
        if (p)
            p->sr_in_cs = 1;
    } else {
        // Format 1: the HARQ-ACK goes on the SR resource with a positive SR,
        // on its own resource otherwise; both are received.
        if (*n + 2 > NR_UCI_PLAN_MAX)
            return;
        // Room for both halves was checked above, so this pointer cannot be null. A pair is
        // planned whole or not at all, because one half could not tell whether the SR was sent.
        NrUciPlan *p = plan_add(out, n, ack, n_ack, 0, 0);
        p->shadow = 1;
        p->sr_pair = 1;
        // The SR half must directly follow its shadow. It carries the same number of HARQ-ACK
        // bits, so whichever resource the UE used, the bits can be read from it.
        plan_add(out, n, sr, n_ack, 1, 0);
    }
}

// The UE serving cell holding @p ub and the UE.
NrUeCtx *
ub_ue(const NrUeUlBwp *ub)
{
    return ub->carrier && ub->carrier->sc ? ub->carrier->sc->ue_state : nullptr;
}

// UCI bits as the log shows them.
void
uci_str(char *buf, size_t size, const uint8_t *bits, int n)
{
    // One byte is kept for the terminator, so a long payload is cut short. Null bits give an empty
    // string.
    size_t k = 0;
    for (int i = 0; i < n && bits && k + 1 < size; i++)
        buf[k++] = bits[i] > 1 ? 'x' : (char)('0' + bits[i]);
    buf[k] = '\0';
}

// Must run before the SR is acted upon: it tests sr_ignore_count as it stands, and the handler
// decrements that counter afterwards.
void
log_pucch(NrCell *cell, NrUeCtx *ue, const NrUciReq *req, const NrPucchRx *d, const uint8_t *bits,
          int sr, bool sul)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    // Slots per frame, from the numerology: ul_mu = 1 gives 20, so slot 20487 is logged as frame
    // 1024 % 1024 = 0, slot 7.
    const int spf = 10 << cell->ul_mu;
    const int cell_id = cell->cell_common.cell_id;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, ue->c.enb_ue_id, kLogDirUl, cell_id);
    lte_log_set_phy_ids_nr(log, cell_id, ue->c.rnti, (int)((req->slot / spf) % 1024),
                           (int)(req->slot % spf), NR_PUCCH_LOG_CHANNEL);
    lte_log_printf(log, "format=%d", d->format);
    const int n_prb = d->format == 2 ? d->f2.n_prb : d->format == 3 ? d->f34.n_prb : 1;
    for (int h = 0; h < (d->second_hop ? 2 : 1); h++) {
        const char *name = h ? " prb2" : " prb";
        if (n_prb > 1)
            lte_log_printf(log, "%s=%d:%d", name, d->start_prb[h], n_prb);
        else
            lte_log_printf(log, "%s=%d", name, d->start_prb[h]);
    }
    lte_log_printf(log, " symb=%d:%d", d->start_symb, d->n_symb);
    if (d->format == 0)
        lte_log_printf(log, " cs=%d", d->m0);
    else if (d->format == 1)
        lte_log_printf(log, " cs=%d occ=%d", d->m0, d->occ_idx);
    else if (d->format == 4)
        lte_log_printf(log, " occ=%d", d->f34.occ_idx);
    char buf[256];
    if (req->n_ack_bits > 0) {
        uci_str(buf, sizeof(buf), bits, req->n_ack_bits);
        lte_log_printf(log, " ack=%s", buf);
    }
    if (req->sr) {
        lte_log_printf(log, " sr=%d", sr);
        if (sr && cell->ue_opts.sr_ignore_count > 0)
            lte_log_printf(log, " (ignored due to sr_ignore_count)");
    }
    if (req->n_csi_bits > 0 && bits) {
        // With formats 0 and 1 the SR is not among the bits, so it shifts the CSI only from format
        // 2 upwards.
        const int off = req->n_ack_bits + (d->format >= 2 ? req->sr : 0);
        uci_str(buf, sizeof(buf), bits + off, req->n_csi_bits);
        lte_log_printf(log, " csi=%s", buf);
    }
    if (sul)
        lte_log_printf(log, " sul=1");
    if (d->format <= 1)
        lte_log_printf(log, " snr=%0.1f", d->snr_db);
    lte_log_printf(log, " epre=%0.1f", d->signal_db + cell->cell_common.rx_epre_offset);
    if (d->format >= 2 && d->count_errors)
        lte_log_printf(log, " ber=%d/%d", d->bit_errors, d->coded_bits);
    if (d->not_received)
        lte_log_printf(log, " skipped");
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

// The UE of a request, when it is still the one the PUCCH was prepared for.
NrUeCtx *
req_ue(NrCell *cell, const NrUciReq *req, NrUeUlBwp **ub)
{
    UECommon *c = cell_find_ue_by_rnti(&cell->cell_common, req->rnti);
    // An RNTI may have passed to another UE while the reception was under way, so the UE
    // identifier has to match as well.
    if (!c || c->type != UE_TYPE_NR || c->enb_ue_id != req->enb_ue_id)
        return nullptr;
    NrUeCtx *ue = nr_ue(c);
    NrUeServCell *pc = ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    if (!pc)
        return nullptr;
    NrUeUlCarrier *car = req->sul ? &pc->sul : &pc->ul;
    *ub = req->bwp_index < car->ul_bwp_count ? &car->ul_bwps[req->bwp_index] : nullptr;
    // The UE is returned even if its BWP index is no longer valid; *ub is null then and the caller
    // has to test it separately.
    return ue;
}

} // namespace

/* ---- Planning ---- */

int
nr_uci_csi_part1_bits(const NrUeCsiReport *r)
{
    const NrCsiReport *c = r ? r->crc : nullptr;
    if (!c)
        return 0;
    // An RSRP report is the resource indicator followed by a 7-bit RSRP: 2 indicator bits give 9
    // bits.
    if (c->quantity == NR_CSI_RQ_CRI_RSRP || c->quantity == NR_CSI_RQ_SSB_INDEX_RSRP)
        return c->cri_bits + 7;
    // The PMI counts only for periodic reports, which are sent in one part. The 4 bits are the
    // wideband CQI, absent from the CRI/RI/i1 quantity. With cri_bits 1, ri_bits 2 and pmi_bits 4,
    // a periodic report with CQI takes 1 + 2 + 4 + 4 = 11 bits and a non-periodic one 7.
    return c->cri_bits + c->ri_bits + (c->periodic ? c->pmi_bits : 0) +
           (c->quantity != NR_CSI_RQ_CRI_RI_I1 ? 4 : 0);
}

// Returns the number of transmissions written to out, which needs room for NR_UCI_PLAN_MAX.
// *n_csi_reports works both ways: above zero on entry it supplies the reports to send, zero asks
// for the periodic ones, and once planning has run through it holds the number really carried.
// Returning early for lack of a schedule entry leaves it untouched.
int
nr_ul_get_pucch_uci(NrUciPlan *out, int *n_csi_reports, NrUeCsiReport **csi_reports, NrUeUlBwp *ub,
                    int64_t slot)
{
    NrUeUlCarrier *car = ub->carrier;
    NrUeCtx *ue = ub_ue(ub);
    NrCell *cell = car ? car->cell : nullptr;
    if (!ue || !cell || !car->sched_index || !car->sched || cell->ul_sched_slots_size <= 0)
        return 0;
    // 1. The UE's UL schedule entry of the slot says what the slot carries.
    const int si = car->sched_index[pos_mod(slot, cell->ul_sched_slots_size)];
    if (si < 0)
        return 0;
    const NrUeUlSched *e = &car->sched[si];
    if (!e->in_use)
        return 0;
    NrUeServCell *sc = car->sc;

    // 2. HARQ-ACK of the frame of the slot.
    int n_ack = e->pucch ? nr_ue_ansf_ack_bits(ue, slot) : 0;
    const NrAnSlotFrame *f = nullptr;
    if (n_ack > 0) {
        const int m = ue->ue_an_alloc_idx_count;
        // The HARQ-ACK frames form a ring indexed by slot modulo its size;
        // nr_ue_release_slot_pucch() uses the same index to find the frame again.
        f = nr_ue_get_ansf(ue, pos_mod(slot, m));
        for (int i = 0; i < ue->n_serv_cells; i++)
            if (ue->serv_cells[i]->bwp_switch_state == 4)
                ue->serv_cells[i]->bwp_switch_state = 0;
    }

    // 3. CSI: the reports given, else the periodic ones due in DRX active
    // time.
    int n_rep = 0;
    NrUeCsiReport *reps[NR_UCI_CSI_MAX] = {};
    if (e->csi && n_csi_reports && csi_reports) {
        if (*n_csi_reports > 0) {
            n_rep = *n_csi_reports < NR_UCI_CSI_MAX ? *n_csi_reports : NR_UCI_CSI_MAX;
            memcpy(reps, csi_reports, sizeof(reps[0]) * (size_t)n_rep);
        } else {
            // The DRX test takes a DL slot, and the two directions may use different numerologies,
            // so the UL slot is converted first.
            const int64_t dl_slot = nr_ansf_convert_slot(cell->ul_mu, slot, cell->mu);
            if (nr_ue_in_drx_on_duration(cell, ue, dl_slot))
                n_rep = nr_ue_get_periodic_csi_reports(sc, slot, reps);
            if (n_rep > NR_UCI_CSI_MAX)
                n_rep = NR_UCI_CSI_MAX;
        }
    }
    int n_csi = 0;
    const NrPucchRsc *csi_rsc = nullptr;
    for (int i = 0; i < n_rep; i++)
        n_csi += nr_uci_csi_part1_bits(reps[i]);
    // Several reports share one transmission, sent on the resource of the first.
    if (n_rep > 0 && reps[0]->rsc)
        csi_rsc = &reps[0]->rsc->rsc;
    // Without a resource the CSI cannot be sent. Zeroing the count here guarantees that csi_rsc is
    // set wherever n_csi is above zero, which the branches below rely on when they dereference it.
    if (!csi_rsc)
        n_csi = 0;

    // 4. SR occasion.
    const NrUePucchRsc *srr = static_cast<const NrUePucchRsc *>(ub->sr_rsc);
    const NrPucchRsc *sr = nullptr;
    // The period is checked before it serves as a modulus. With period 10 and offset 3, slot 23 is
    // an occasion since 23 % 10 = 3.
    if (e->sr && srr && car->enabled && !sc->ul_off && srr->rsc.period > 0 &&
        pos_mod(slot, srr->rsc.period) == srr->rsc.slot_offset)
        sr = &srr->rsc;

    // 5. HARQ-ACK resource: the short one for up to two bits, else the long
    // one.
    const NrPucchRsc *ack = nullptr;
    if (n_ack > 0) {
        const NrPucchRsc *shrt = an_resource(cell, ub, f, f->pucch_rsc);
        const NrPucchRsc *lng = an_resource(cell, ub, f, f->pucch_rsc_long);
        // One or two bits also fall back to the long resource when the frame names no usable short
        // one.
        if (n_ack <= 2 && shrt) {
            ack = shrt;
        } else {
            TVK_ASSERT(lng && "ansf->pucch_rsc_long >= 0");
            ack = lng;
        }
    }

    // 6. The transmissions.
    int n = 0;
    if (n_ack == 0 && n_csi == 0) {
        if (sr)
            plan_add(out, &n, sr, 0, 1, 0);
    } else if (n_ack == 0) {
        // An SR overlapping the CSI becomes one more payload bit there; otherwise it is sent
        // separately.
        if (sr && rsc_overlap(csi_rsc, sr)) {
            plan_add(out, &n, csi_rsc, 0, 1, n_csi);
        } else {
            plan_add(out, &n, csi_rsc, 0, 0, n_csi);
            if (sr)
                plan_add(out, &n, sr, 0, 1, 0);
        }
    } else if (n_csi == 0) {
        plan_ack(out, &n, ack, n_ack, 0, sr);
    } else {
        const bool ov = rsc_overlap(ack, csi_rsc);
        // Without simultaneous HARQ-ACK and CSI, two PUCCHs are accepted in the slot only if their
        // symbols are disjoint and at least one has a short format (0 or 2). A format 1 HARQ-ACK
        // beside a format 3 CSI fails this even when disjoint, and the CSI is dropped.
        const bool apart_ok = !ov && (ack->format == 0 || ack->format == 2 || csi_rsc->format < 3);
        if (cell->pucch.simultaneous_harq_ack_csi ? !ov : apart_ok) {
            plan_add(out, &n, csi_rsc, 0, 0, n_csi);
            plan_ack(out, &n, ack, n_ack, 0, sr);
        } else if (cell->pucch.simultaneous_harq_ack_csi) {
            // The combined payload needs a coded format, so the HARQ-ACK moves to the long
            // resource even if it has just one or two bits. The SR overlap is then judged against
            // that resource.
            const NrPucchRsc *lng = an_resource(cell, ub, f, f->pucch_rsc_long);
            TVK_ASSERT(lng && "ansf->pucch_rsc_long >= 0");
            plan_ack(out, &n, lng, n_ack, n_csi, sr);
        } else {
            // The CSI is dropped.
            n_rep = 0;
            plan_ack(out, &n, ack, n_ack, 0, sr);
        }
    }
    // Checks the plans and not n_rep, since CSI may have been gathered and then dropped. The
    // caller's array must hold up to NR_UCI_CSI_MAX entries.
    if (n_csi_reports) {
        bool carried = false;
        for (int i = 0; i < n; i++)
            carried = carried || out[i].n_csi_bits > 0;
        *n_csi_reports = carried ? n_rep : 0;
        if (carried && csi_reports)
            memcpy(csi_reports, reps, sizeof(reps[0]) * (size_t)n_rep);
    }
    return n;
}

/* ---- Reception records ---- */

void
nr_pucch_rx_fill(NrCell *cell, NrUeCtx *ue, NrUeUlBwp *ub, const NrSlotPucch *sp, int k,
                 NrPucchRx *d)
{
    // Builds the record of plan k. The record is zeroed without freeing anything, so it must not
    // own buffers on entry; what is allocated here is released by nr_pucch_rx_free().
    const NrUciPlan *p = &sp->plan[k];
    const NrPucchRsc *r = p->rsc;
    const NrCell *bc = ub->carrier && ub->carrier->cell ? ub->carrier->cell : cell;
    const NrBwpPucch *bp = &ub->ul_bwp->pucch;
    const NrPucchCellCfg *pc = &bc->pucch;
    memset(d, 0, sizeof(*d));
    d->format = r->format;
    d->second_hop = r->hopping;
    d->start_prb[0] = r->prb[0];
    d->start_prb[1] = r->hopping ? r->prb[1] : r->prb[0];
    // A negative hopping identifier means none is configured, and the cell identity takes its
    // place.
    d->hopping_id = (uint16_t)(bp->hopping_id >= 0 ? bp->hopping_id : bc->n_id_cell);
    d->hopping_mode = bp->group_hopping;
    d->n_symb = r->n_symb;
    d->start_symb = r->start_symb;
    const int pci = bc->n_id_cell;
    int n_bits = p->n_bits;
    switch (r->format) {
    case 0:
        d->m0 = r->initial_cs;
        d->sr_flag = p->sr_in_cs;
        // An SR alone is the resource's own cyclic shift: one candidate pair.
        n_bits = p->n_ack_bits > 0 ? p->n_ack_bits + p->sr_in_cs : 1;
        break;
    case 1:
        d->m0 = r->initial_cs;
        d->occ_idx = r->occ_idx;
        // For an SR alone this is 0, so no bit buffer is allocated and the handler decides from
        // the SNR.
        n_bits = p->n_ack_bits; // the SR is told by the level
        break;
    case 2:
        // The PRB count is derived from the payload size and the maximum code rate, with the
        // resource's n_prb as an input, so a wrong n_bits would also make the receiver look at the
        // wrong PRBs.
        d->f2.n_prb = (uint8_t)nr_pucch_get_n_prb(2, pc->f2.max_code_rate, r->n_prb, r->n_symb, 0,
                                                  r->hopping, 0, n_bits);
        d->f2.rnti = ue->c.rnti;
        d->f2.n_id = (uint16_t)pci;
        d->f2.dmrs_id = (uint16_t)pci;
        break;
    case 3:
        d->f34.pi2_bpsk = pc->f3.bpsk;
        d->f34.add_dmrs = pc->f3.add_dmrs;
        d->f34.n_prb =
                (uint8_t)nr_pucch_get_n_prb(3, pc->f3.max_code_rate, r->n_prb, r->n_symb,
                                            pc->f3.add_dmrs, r->hopping, pc->f3.bpsk, n_bits);
        d->f34.dmrs_type2 = pc->f3.bpsk && pc->dmrs_tf_precoding;
        d->f34.rnti = ue->c.rnti;
        d->f34.n_id = (uint16_t)pci;
        d->f34.dmrs_id = (uint16_t)pci;
        break;
    case 4:
        d->f34.pi2_bpsk = pc->f4.bpsk;
        d->f34.add_dmrs = pc->f4.add_dmrs;
        d->f34.n_prb = 1;
        d->f34.n_sf = pc->f4.occ_len;
        d->f34.occ_idx = r->occ_idx;
        d->f34.dmrs_type2 = pc->f4.bpsk && pc->dmrs_tf_precoding;
        d->f34.rnti = ue->c.rnti;
        d->f34.n_id = (uint16_t)pci;
        d->f34.dmrs_id = (uint16_t)pci;
        break;
    default:
        enb_fatal(cell->cell_common.enb, "NR PUCCH: unknown format %d", r->format);
    }
    d->n_data_bits = (uint8_t)n_bits;
    if (n_bits > 0) {
        d->bits = static_cast<uint8_t *>(tvk_malloc((size_t)n_bits));
        if (!d->bits)
            enb_fatal(cell->cell_common.enb, "NR PUCCH: out of memory");
        // The value 2 marks a bit as not decoded: it is logged as 'x' and is not taken for a
        // positive SR, which needs exactly 1.
        memset(d->bits, 2, (size_t)n_bits);
    }
    // Detection of an absent transmission is requested for HARQ-ACK without CSI and for both
    // halves of a format 1 pair, where one resource is expected to stay empty. The second half is
    // recognised by the flag on the plan just before it.
    d->dtx_detect = (p->n_ack_bits > 0 && p->n_csi_bits == 0) || p->sr_pair ||
                    (k > 0 && sp->plan[k - 1].sr_pair);
    d->count_errors = r->format >= 2 && bc->params && bc->params->compute_ber;
    // A shadow keeps a null owner_ref, and that is how the handler recognises it.
    if (p->shadow)
        return;
    NrUciReq *q = tvk_new<NrUciReq>();
    if (!q)
        enb_fatal(cell->cell_common.enb, "NR PUCCH: out of memory");
    // The UE is stored by identifiers and not by pointer, because it may be freed before the
    // result arrives; req_ue() looks it up again.
    q->enb_ue_id = ue->c.enb_ue_id;
    q->rnti = ue->c.rnti;
    q->sul = ub->carrier == &ub->carrier->sc->sul;
    q->bwp_index = ub->index;
    q->slot = sp->slot;
    q->n_ack_bits = p->n_ack_bits;
    q->sr = p->sr;
    q->n_csi_bits = p->n_csi_bits;
    if (p->n_csi_bits > 0) {
        q->n_csi_reports = sp->n_csi_reports < NR_UCI_CSI_MAX ? sp->n_csi_reports : NR_UCI_CSI_MAX;
        for (int i = 0; i < q->n_csi_reports; i++) {
            // The reports are likewise kept as configuration, serving cell and identifier, to be
            // searched for when the bits arrive.
            const NrUeCsiReport *rep = sp->csi_reports[i];
            q->csi_reports[i] = NrCsiReportRef{rep->crc, rep->sc, rep->id};
        }
    }
    d->owner_ref = q;
}

// Frees what the record owns, its bits and its request, but not the record itself.
void
nr_pucch_rx_free(NrPucchRx *d)
{
    tvk_free(d->bits);
    d->bits = nullptr;
    tvk_free(d->owner_ref);
    d->owner_ref = nullptr;
}

// Ends the planning state of a slot. If no plan carries HARQ-ACK, no result will come to use the
// slot's frame, so it is released here; otherwise it is kept for the decoded bits.
void
nr_ue_release_slot_pucch(NrUeCtx *ue, NrSlotPucch *sp, int64_t slot)
{
    bool acks = false;
    for (int i = 0; i < sp->n_plan; i++)
        acks = acks || sp->plan[i].n_ack_bits > 0;
    if (!acks && ue->ue_an_alloc_idx && ue->ue_an_alloc_idx_count > 0) {
        const int pos = pos_mod(slot, ue->ue_an_alloc_idx_count);
        if (nr_ue_get_ansf(ue, pos))
            nr_ue_release_ansf(ue, pos);
    }
    memset(sp, 0, sizeof(*sp));
}

/* ---- Results ---- */

void
nr_demod_handle_pucch_decoded(NrCell *cell, NrPucchRx *d, NrPucchRx *prev)
{
    // A shadow is left unfreed here: its bits may still be needed when the other half arrives with
    // it as prev, so the caller has to keep it until then and free it.
    NrUciReq *req = static_cast<NrUciReq *>(d->owner_ref);
    // The shadow of a format-1 pair is read with the pair's other half.
    if (!req)
        return;
    NrUeUlBwp *ub = nullptr;
    NrUeCtx *ue = req_ue(cell, req, &ub);
    if (!ue) {
        nr_pucch_rx_free(d);
        return;
    }
    // Shadows and records of departed UEs have already returned, so a format 1 pair counts once.
    cell->pucch_rx++;
    const uint8_t *bits = d->bits;
    int sr = 0;
    // 2. Was there a scheduling request?
    if (req->sr) {
        // An SR alone carries no bits; its SNR must exceed the format's threshold strictly.
        if (d->format <= 1 && req->n_ack_bits == 0) {
            const float thr =
                    d->format == 0 ? cell->pucch.f0.sr_threshold : cell->pucch.f1.sr_threshold;
            sr = d->snr_db > thr;
        } else if (d->format == 1) {
            // The pair: the stronger of the two resources tells both the SR
            // and which record holds the bits.
            if (prev && !prev->owner_ref && prev->signal_db > d->signal_db) {
                // The stronger shadow means the UE stayed on its HARQ-ACK resource, so there is no
                // SR. With the shadow at -80 dB and the SR resource at -92 dB the bits come from
                // the shadow; equal levels count as a positive SR.
                sr = 0;
                bits = prev->bits;
            } else {
                sr = 1;
            }
        } else {
            sr = bits && bits[req->n_ack_bits] == 1;
        }
    }
    // 3. The PHY line.
    const bool sul = req->sul;
    log_pucch(cell, ue, req, d, bits, sr, sul);
    // 4. The PUCCH SNR filter of the UL power control.
    if (ub && cell->pucch.dpc && d->format <= 1) {
        // The SNR is limited to -10..30 dB so that one outlier cannot pull the filter far, then a
        // fifth of the difference is applied: a filter at 10 dB with a measured 40 dB moves by 0.2
        // * (30 - 10) to 14 dB.
        float s = d->snr_db < -10 ? -10 : d->snr_db > 30 ? 30 : d->snr_db;
        ub->pucch_snr += 0.2f * (s - ub->pucch_snr);
        ub->pucch_epre = d->signal_db;
    }
    // 5. HARQ-ACK; a UE failing its set-up goes.
    if (req->n_ack_bits > 0 && bits) {
        // A negative result means the UE has to be removed. The handler returns at once, as the SR
        // and CSI steps would use the freed UE.
        if (nr_ue_apply_dl_harq_ack(ue, req->slot, bits, req->n_ack_bits) < 0) {
            nr_pucch_rx_free(d);
            nr_ue_free(ue);
            return;
        }
    }
    // 6. A scheduling request opens the UL.
    if (sr) {
        // Ignored requests are counted here too.
        cell->sr_rx++;
        if (cell->ue_opts.sr_ignore_count > 0) {
            cell->ue_opts.sr_ignore_count--;
        } else {
            ue->sr_received = 1;
            // A UE whose request state is already set keeps it, so a repeated SR does not
            // overwrite a request in progress.
            if (ue->ul_req_state == 0)
                nr_ue_set_ul_sched_state(ue, NR_UL_REQ_SR, NR_UL_PRIO_SR);
        }
    }
    // 7. The CSI bits, after the HARQ-ACK and SR bits.
    //    The reports are found again in the UE's list: the PUCCH is not
    //    read when one of them went meanwhile (the bit layout was theirs).
    if (req->n_csi_bits > 0 && bits) {
        NrUeCsiReport *live[NR_UCI_CSI_MAX];
        int n = 0;
        for (int i = 0; i < req->n_csi_reports; i++) {
            const NrCsiReportRef *f = &req->csi_reports[i];
            live[n] = nr_ue_find_csi_report(ue, f->id, f->crc, f->sc);
            if (!live[n])
                break;
            n++;
        }
        // One missing report leaves n short and the whole CSI is discarded. The offset matches the
        // one in log_pucch(): 2 HARQ-ACK bits and an SR bit in format 2 put the CSI at index 3.
        if (n == req->n_csi_reports && n > 0)
            nr_handle_csi(bits + req->n_ack_bits + (d->format >= 2 ? req->sr : 0), req->n_csi_bits,
                          nullptr, 0, live, n, nullptr);
    }
    // Freed last, because bits points into the record and req is owned by it.
    nr_pucch_rx_free(d);
}
