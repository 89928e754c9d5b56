// NB-IoT paging: records, paging frames and occasions (TS 36.304 7.1 / 7.2,
// NB-IoT), paging carriers by weight, the Paging-NB message (TS 36.331
// PCCH-NB) on DCI N2 and NPDSCH, and the NWUS before the occasions of UEs
// that use it (TS 36.304 7.5, TS 36.213 16.6).
#include "enb/nb_cell/nb_paging.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1_utils.h"
#include "common/cevent.h"
#include "common/cevent_ids.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_ra.h"
#include "enb/nb_cell/nb_sched.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/rrc_log.h"

#include <string.h>

namespace
{

// Paging-occasion subframes by row (Ns = 1, 2, 4).
constexpr int po_pattern[3][4] = {{9, -1, -1, -1}, {4, 9, -1, -1}, {0, 4, 5, 9}};
// Indexed by time_offset, which wus_on() requires to be below 4, so a lookup stays in the table.
constexpr int wus_offset_ms[4] = {40, 80, 160, 240};

// Every walk over paging_frames needs self-linked heads, so the entry points that use these lists
// call this first. The ra_ready guard makes repeat calls harmless: a second pass would reset the
// heads and lose the queued records.
void
lists_init(NbCell *c)
{
    if (c->ra_ready)
        return;
    for (int i = 0; i < 32; i++)
        init_list_head(&c->paging_frames[i]);
    init_list_head(&c->paging_list);
    c->ra_ready = 1;
}

// A non-anchor carrier without an anchor pointer stands for itself, so the result is null only
// when c is null.
NbCell *
anchor_of(NbCell *c)
{
    return c->is_nac && c->anchor ? c->anchor : c;
}

// nB index of SIB2-NB (4T 0, 2T 1, T 2, T/2 3, ...).
int
nb_index(NbCell *a)
{
    // Without SIB2-NB the index is 2 (nB = T): every frame is a paging frame with one occasion.
    if (!a->sib2)
        return 2;
    return (int)a->sib2->radioResourceConfigCommon_r13.pcch_Config_r13.nB_r13;
}

// Rounds down, and gives 0 for 1 or less: 4 gives 2, 5 gives 2.
int
ilog2(int v)
{
    int n = 0;
    while ((1 << (n + 1)) <= v)
        n++;
    return n;
}

// A time_offset of 4 or more means that the cell sends no NWUS.
int
wus_on(const NbCell *a)
{
    return a->cell_common.wus.time_offset < 4;
}

// A carrier index that no longer fits the configured paging carriers falls back to the anchor.
// carrier_slot() must apply the same test, or a record's slot and its cell would disagree.
NbCell *
record_carrier(NbCell *a, const NbPagingRecord *r)
{
    if (r->carrier == NB_PAGING_CARRIER_ANCHOR || r->carrier >= a->nb_nacs_paging)
        return a;
    return a->paging_nacs[r->carrier];
}

// Slot 0 is the anchor and slot i + 1 is paging_nacs[i]; nb_nwus_place() sizes its arrays and maps
// slots back by this rule.
int
carrier_slot(NbCell *a, const NbPagingRecord *r)
{
    return r->carrier == NB_PAGING_CARRIER_ANCHOR || r->carrier >= a->nb_nacs_paging
                   ? 0
                   : 1 + r->carrier;
}

// The 16-bit ue_id can be shared by several UEs, so the full identity must match too. The walk
// uses frame_link, so l must be one of the paging_frames lists.
NbPagingRecord *
find_record(ListHead *l, int ue_id, const PagingUeIdentity *id)
{
    for (ListHead *p = l->next; p != l; p = p->next) {
        NbPagingRecord *r = list_entry(p, NbPagingRecord, frame_link);
        if (r->ue_id == ue_id && paging_identity_equal(&r->identity, id))
            return r;
    }
    return nullptr;
}

// Tells whether a frame lies outside the eDRX paging window; cycles under 2048 frames have no
// window and are never outside. Both distances are taken from win_start modulo the cycle, so a
// window may wrap. With cycle 2048, start 2000 and end 100, the window length is 148; HFN 2, frame
// 50 is absolute frame 2098, at distance 98, so it is inside. The end frame itself still counts as
// inside.
int
edrx_outside(const NbPagingRecord *r, int hfn, int frame)
{
    if (r->edrx.cycle < 2048)
        return 0;
    const int64_t cyc = r->edrx.cycle;
    const int64_t x = ((int64_t)hfn * 1024 + frame - r->edrx.win_start) % cyc;
    const int64_t w = ((int64_t)r->edrx.win_end - r->edrx.win_start) % cyc;
    return ((x + cyc) % cyc) > ((w + cyc) % cyc);
}

// Encoded size of one record in bits, used to choose the transport block before anything is
// encoded. An S-TMSI is 40 bits of value plus 3, a 5G-S-TMSI 48 plus 17, and an IMSI 4 bits per
// digit plus 7, so 15 digits take 67 bits. A size too low here would trip the length assertion in
// send_paging_msg_nb().
int
record_bits(const NbPagingRecord *r)
{
    switch (r->identity.type) {
    case PAGING_ID_S_TMSI:
        return 43;
    case PAGING_ID_5G_S_TMSI:
        return 65;
    default: {
        int n = 0;
        // The digits end at a zero or at the end of the array, so a full array needs no
        // terminator.
        while (n < (int)sizeof(r->identity.u.imsi) && r->identity.u.imsi[n])
            n++;
        return 4 * n + 7;
    }
    }
}

// The paging parameters of the carrier's highest coverage level.
void
paging_params(const NbCell *c, int *rep, int *cand, int *nrep, int *i_tbs)
{
    // Explicitly configured values win as a set; otherwise they are derived below.
    if (c->paging_params_set) {
        *rep = c->npdcch_paging_n_rep;
        *cand = c->npdcch_paging_cand;
        *nrep = c->npdsch_paging_n_rep;
        *i_tbs = c->npdsch_paging_i_tbs;
        return;
    }
    // With no coverage levels configured, entry 0 is read. The candidate value is capped at 7, and
    // negative level settings become 0 because they serve as table indexes and repetition
    // exponents later.
    const NbCeLevel *L = &c->ce_levels[c->n_ce_levels > 0 ? c->n_ce_levels - 1 : 0];
    *rep = c->npdcch_num_rep_paging;
    *cand = *rep <= 7 ? *rep : 7;
    *nrep = L->npdsch_ra_n_rep < 0 ? 0 : L->npdsch_ra_n_rep;
    *i_tbs = L->npdsch_ra_i_tbs < 0 ? 0 : L->npdsch_ra_i_tbs;
}

// Allocates the carrier's NWUS state on first use. The buffer keeps the size given by that first
// k_exp, which is why users compare with n_buf before they index it. nb_paging_records_free()
// releases both blocks.
NbNwusState *
nwus_state(NbCell *c, int k_exp)
{
    if (!c->nwus) {
        c->nwus = static_cast<NbNwusState *>(tvk_mallocz(sizeof(NbNwusState)));
        TVK_ASSERT(c->nwus != NULL);
        c->nwus->n_buf = 1 << k_exp;
        c->nwus->wus_buf =
                static_cast<uint16_t *>(tvk_mallocz(sizeof(uint16_t) * (size_t)c->nwus->n_buf));
        TVK_ASSERT(c->nwus->wus_buf != NULL);
    }
    return c->nwus;
}

} // namespace

void
nb_paging_params(const NbCell *c, int *rep, int *cand, int *nrep, int *i_tbs)
{
    paging_params(c, rep, cand, nrep, i_tbs);
}

// Returns -1 for an identity that cannot be encoded; the caller then leaves the list count as it
// is, so the next record reuses the same element.
int
paging_record_set_identity(LteRrc_PagingUE_Identity *out, const PagingUeIdentity *id)
{
    switch (id->type) {
    case PAGING_ID_S_TMSI:
        out->choice = 0;
        if (asn1_set_bit_string_int(&out->u.s_TMSI.mmec, 8, id->u.s_tmsi.mmec) < 0 ||
            asn1_set_bit_string_int(&out->u.s_TMSI.m_TMSI, 32, id->u.s_tmsi.m_tmsi) < 0)
            return -1;
        return 0;
    case PAGING_ID_IMSI: {
        out->choice = 1;
        LteRrc_IMSI *l = &out->u.imsi;
        int n = 0;
        while (n < (int)sizeof(id->u.imsi) && id->u.imsi[n])
            n++;
        // An IMSI must have 6 to 21 digits; the array is grown to n before the digits are stored.
        if (n < 6 || n > 21 ||
            asn1_seq_of_grow((void **)&l->elems, sizeof(uint32_t), &l->capacity, (uint64_t)n, 1) <
                    0)
            return -1;
        for (int i = 0; i < n; i++) {
            if (id->u.imsi[i] < '0' || id->u.imsi[i] > '9')
                return -1;
            l->elems[i] = (uint32_t)(id->u.imsi[i] - '0');
        }
        // The count is set only once all the digits have passed the check.
        l->count = (uint64_t)n;
        return 0;
    }
    case PAGING_ID_5G_S_TMSI: {
        out->choice = 2;
        // 48 bits: AMF set (10), AMF pointer (6), 5G-TMSI (32).
        const uint64_t bits =
                ((uint64_t)(id->u.s_tmsi_5g.amf_set_ptr & 0xffff) << 32) | id->u.s_tmsi_5g.tmsi;
        return asn1_set_bit_string_int(&out->u.ng_5G_S_TMSI_r15, 48, bits) < 0 ? -1 : 0;
    }
    default:
        return -1;
    }
}

// Queues a paging record on the anchor, or refreshes the one already queued for the same UE. d is
// log2 of the paging cycle T in frames. A refresh leaves the frame, occasion, carrier and NWUS
// timing as first computed. Returns the end of the eDRX window, 0 without eDRX, or -1 for a
// non-anchor cell or a null identity.
int
add_paging_ue_nb(NbCell *c, int ue_id, const PagingUeIdentity *identity, int cn_domain,
                 int category, const NbPagingEdrx *edrx, int d, int wus, int prob, int reserved)
{
    // 1. Anchor only.
    if (c->is_nac || !identity)
        return -1;
    lists_init(c);
    ue_id &= 0xffff;
    // 2. N, Ns, i_s.
    const int n = nb_index(c);
    // Up to index 2 all T frames are paging frames and the ue_id bits above d pick one of 4, 2 or
    // 1 occasions. Above it there is one occasion, and paging frames lie 2^shift apart. Example:
    // index 3 with d = 7 gives log2n = 6 and shift = 1, so ue_id 4660 yields (4660 & 63) << 1 =
    // 104.
    int ns, log2n, shift, i_s, row;
    if (n <= 2) {
        ns = 1 << (2 - n);
        log2n = d;
        shift = 0;
        i_s = (ue_id >> d) & (ns - 1);
        row = 2 - n;
    } else {
        ns = 1;
        // Clamped so that at least one paging frame per cycle remains when T is short.
        log2n = d - (n - 2) > 0 ? d - (n - 2) : 0;
        shift = n - 2;
        i_s = 0;
        row = 0;
    }
    // 3. Paging frame offset.
    const int t = (ue_id & ((1 << log2n) - 1)) << shift;
    const int T = 1 << d;
    // 4. Paging carrier.
    int carrier = NB_PAGING_CARRIER_ANCHOR;
    const int W = c->paging_weight_total;
    if (category == 3 && c->nb_nacs_paging > 0 && W > 0) {
        // The ue_id bits already used for frame and occasion are shifted out, so the carrier
        // choice does not depend on them. Running sums of the weights then split 0..W-1: with
        // anchor weight 1 and carrier weights 2 and 1, W is 4, v = 0 stays on the anchor, 1 and 2
        // go to carrier 0, and 3 goes to carrier 1. The total must equal the sum of the weights,
        // or the assertion below fires.
        const int v = (ue_id >> (log2n + ilog2(ns))) % W;
        if (v >= c->paging_weight) {
            int acc = c->paging_weight, i = 0;
            for (; i < c->nb_nacs_paging; i++) {
                acc += c->paging_nacs[i]->paging_weight;
                if (v < acc)
                    break;
            }
            TVK_ASSERT(i < c->nb_nacs_paging && "i < s->nb_nacs_paging");
            carrier = i;
        }
    }
    NbPagingRecord *r;
    if (!wus || !wus_on(c)) {
        // 5. Without WUS.
        ListHead *l = &c->paging_frames[t % 32];
        // Records are hashed by frame modulo 32. For T of 32 or more, the list of the current SFN
        // modulo 32 holds each record due in that frame, along with others that the reader must
        // filter out.
        r = find_record(l, ue_id, identity);
        if (!r) {
            r = static_cast<NbPagingRecord *>(tvk_mallocz(sizeof(NbPagingRecord)));
            TVK_ASSERT(r != NULL);
            r->ue_id = (uint16_t)ue_id;
            r->identity = *identity;
            r->t = (uint16_t)t;
            r->i_s = (uint8_t)i_s;
            r->carrier = (uint8_t)carrier;
            init_list_head(&r->carrier_link);
            list_add_tail(&r->frame_link, l);
        }
    } else {
        // 6. With WUS.
        const WusConfig *wc = &c->cell_common.wus;
        int grp = 0, res = 0;
        // A prob of 255 means no paging probability, which leaves group 0. Otherwise the UE gets
        // group 1 or 2: with threshold 3, values above 10 are high. The second resource is used
        // only by the high group, and only when there is more than one resource.
        if (wc->group_mode > 1 && prob != 255) {
            const int high = prob > 2 * wc->prob_threshold + 4;
            grp = high + 1;
            res = wc->resources > 1 ? high : 0;
        }
        // Frame that lies the configured offset ahead of the paging frame, wrapped into the cycle.
        // With t = 2, 40 ms and T = 128, H is -2 and becomes 126.
        int H = t - wus_offset_ms[wc->time_offset] / 10;
        if (H < 0)
            H += T;
        const int po_sf = po_pattern[row][i_s];
        NbCell *rc = carrier == NB_PAGING_CARRIER_ANCHOR ? c : c->paging_nacs[carrier];
        const int K = wc->max_rep;
        int j = -1, q = 0;
        if (rc->sf_idx_to_pos[0] && rc->wrap_dl_sf[0] > 0) {
            // Steps back from the offset point by the maximum duration, counted in the carrier's
            // own downlink subframes, since NWUS repetitions skip the others. The second resource
            // starts twice as far back.
            j = nb_sf_index(rc, 0, H * 10 + po_sf) - (1 << (K + res));
            while (j < 0)
                j += rc->wrap_dl_sf[0];
            q = nb_sf_pos(rc, 0, j) % (10 * T);
        } else {
            // Without a subframe map plain subframes are counted. H = 126, subframe 9 and K = 3
            // give 1269 - 8 = 1261, so frame 126, subframe 1. H = 0 and K = 6 give -55, which
            // wraps to 1225 for T = 128.
            q = ((H * 10 + po_sf) - (1 << (K + res))) % (10 * T);
            if (q < 0)
                q += 10 * T;
        }
        const int wf = q / 10, wsf = q % 10;
        // The record may sit in either list: under its NWUS frame while it waits, or under its
        // paging frame once nb_nwus_place() has moved it.
        r = find_record(&c->paging_frames[wf % 32], ue_id, identity);
        if (!r)
            r = find_record(&c->paging_frames[t % 32], ue_id, identity);
        if (!r) {
            r = static_cast<NbPagingRecord *>(tvk_mallocz(sizeof(NbPagingRecord)));
            TVK_ASSERT(r != NULL);
            r->ue_id = (uint16_t)ue_id;
            r->identity = *identity;
            r->t = (uint16_t)t;
            r->i_s = (uint8_t)i_s;
            r->carrier = (uint8_t)carrier;
            r->wus = 1;
            r->wus_pending = 1;
            r->wus_frame = (uint16_t)wf;
            r->wus_sf = (uint8_t)wsf;
            r->offset_frame = (uint16_t)H;
            // Only long eDRX cycles let one NWUS cover several occasions; otherwise the exponent
            // is 0 and each occasion has its own.
            const int long_edrx = edrx && edrx->cycle >= 2048;
            r->po_per_wus_exp = long_edrx ? wc->num_po : 0;
            // Starts at the full count so that the first NWUS is not held back; nb_nwus_place()
            // resets it and nb_paging_occasion_step() counts it up again.
            r->po_count = (uint8_t)(1 << r->po_per_wus_exp);
            r->wus_group = (uint8_t)grp;
            r->second_res = (uint8_t)res;
            init_list_head(&r->carrier_link);
            list_add_tail(&r->frame_link, &c->paging_frames[wf % 32]);
        }
    }
    // 7. Refreshed fields.
    r->cn_domain = (uint8_t)cn_domain;
    r->reserved = (uint8_t)reserved;
    r->category = category;
    r->log2_t = (uint8_t)d;
    // A zeroed eDRX block has cycle 0, which edrx_outside() treats as no window.
    if (edrx)
        r->edrx = *edrx;
    else
        memset(&r->edrx, 0, sizeof(r->edrx));
    return r->edrx.win_end;
}

// Counts how many records from the head of the list fit in limit bytes, and returns the bytes they
// need. The walk uses carrier_link and stops at the first record that does not fit, so order is
// kept. With limit 7 (56 bits), one S-TMSI takes 9 + 43 = 52 bits and fits in 7 bytes; a second
// would make 95.
int
nb_paging_records_fit(int *count, ListHead *list, int limit)
{
    int bits = 9, n = 0;
    for (ListHead *p = list->next; p != list && n < NB_PAGING_RECORDS_MAX; p = p->next) {
        const NbPagingRecord *r = list_entry(p, NbPagingRecord, carrier_link);
        const int b = record_bits(r);
        if (bits + b > 8 * limit)
            break;
        bits += b;
        n++;
    }
    *count = n;
    return (bits + 7) / 8;
}

// Schedules one paging message for the carrier c, from position k on. Every -1 return comes before
// the subframes are marked and before any record is touched, so the records stay queued for a
// later occasion. After that, the records sent are freed and the list head is reset.
int
send_paging_msg_nb(NbCell *c, ListHead *list, int count, int k)
{
    (void)count;
    // 1. Paging on a non-anchor carrier needs paging_support.
    TVK_ASSERT((!c->is_nac || c->nac_has_paging) && "!s->is_nac || s->nac_has_paging");
    NbCell *a = anchor_of(c);
    if (!c->dl_sf_alloc)
        return -1;
    int rep, cand, nrep, i_tbs;
    paging_params(c, &rep, &cand, &nrep, &i_tbs);
    // 2. I_SF.
    int cnt = 0;
    // The limit is large enough to leave only the record maximum in force, so this is the size
    // wanted for the whole batch.
    const int needed = nb_paging_records_fit(&cnt, list, 1 << 20);
    // Takes the smallest block that holds the batch. If none does, the largest allowed block is
    // used and the records left over wait.
    int i_sf = 7;
    for (int s = 0; s <= 7; s++) {
        const int b = nb_npdsch_tbs_bits[i_tbs][s] / 8;
        if (b > NB_PAGING_MAX_TB) {
            if (s == 0)
                return -1;
            i_sf = s - 1;
            break;
        }
        if (b >= needed) {
            i_sf = s;
            break;
        }
    }
    // 3. NPDCCH.
    const int gap = c->dl_gap_threshold != NB_DL_GAP_NONE &&
                    (1 << c->npdcch_num_rep_paging) >= c->dl_gap_threshold;
    int p = k;
    // Moves on to the first subframe that is usable and, for a long transmission, outside a
    // downlink gap.
    for (int i = 0; i < NB_SF_CIRCLE; i++, p = nb_pos_add(p, 1))
        if (c->dl_sf_alloc[p] <= NB_DL_SF_USABLE_MAX && (!gap || !nb_in_dl_gap(c, p)))
            break;
    const int npdcch_end = npdcch_check(c, p, rep, gap);
    if (npdcch_end < 0)
        return -1;
    // System information change flags are kept on the anchor, so non-anchor carriers announce the
    // same change.
    const int si_mod = a->si_mod_flag, si_mod_edrx = a->si_mod_edrx_flag;
    const int empty = list_empty(list);
    // 4. Direct indication.
    if (empty && c->paging_direct_indication) {
        NbCommonTransfer *t = nb_common_transfer_get(c);
        if (!t)
            return -1;
        // Clears the transfer from state to its end; members placed before state keep their
        // values.
        memset(&t->state, 0, sizeof(*t) - offsetof(NbCommonTransfer, state));
        t->in_use = 1;
        t->rnti = NB_RNTI_P;
        t->gap = (uint8_t)gap;
        t->rep_exp = (uint8_t)rep;
        t->dci_rep = (uint8_t)cand;
        t->phase_sf = (uint8_t)(p % 10);
        // Bit 0 signals a system information change and bit 1 the eDRX variant, so both together
        // give 3.
        t->direct_indication = (uint8_t)(2 * (si_mod_edrx ? 1 : 0) + (si_mod ? 1 : 0));
        t->state = NB_CT_NPDCCH_START;
        npdcch_mark(c, p, rep, gap);
        return 0;
    }
    // 5. NPDSCH.
    int got_sf = 0, start = -1;
    // The data search starts 5 positions past the NPDCCH end. The NPDCCH is still unmarked here,
    // so a failed search needs no undo.
    const int last =
            npdsch_alloc(c, &got_sf, &start, nb_pos_add(npdcch_end, 5), nrep, 0, i_sf, 0, -1, gap);
    if (last < 0)
        return -1;
    // The allocation reports the size it granted in got_sf, so the records are fitted again to
    // that block rather than to the one requested.
    const int tb_len = nb_npdsch_tbs_bits[i_tbs][got_sf] / 8;
    int m = 0;
    nb_paging_records_fit(&m, list, tb_len);
    // An empty record list is still worth sending when it carries a system information change.
    if (m < 1 && !si_mod && !si_mod_edrx)
        return -1;
    npdcch_mark(c, p, rep, gap);
    npdsch_mark(c, start, nrep, got_sf, gap);

    // 6. The message.
    auto *msg = static_cast<LteRrc_PCCH_Message_NB *>(
            asn1_new_value(asn1_type_lte_rrc_PCCH_Message_NB));
    TVK_ASSERT(msg != NULL);
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    LteRrc_Paging_NB *pg = &msg->message.u.c1.u.paging_r13;
    NbPagingRecord *sent[NB_PAGING_RECORDS_MAX];
    int n_sent = 0;
    if (m > 0) {
        LteRrc_PagingRecordList_NB_r13 *pl = &pg->pagingRecordList_r13;
        TVK_ASSERT(asn1_seq_of_grow((void **)&pl->elems, sizeof(*pl->elems), &pl->capacity,
                                    (uint64_t)m, 1) >= 0);
        ListHead *q = list->next;
        for (int i = 0; i < m; i++, q = q->next) {
            NbPagingRecord *r = list_entry(q, NbPagingRecord, carrier_link);
            if (paging_record_set_identity(&pl->elems[pl->count].ue_Identity_r13, &r->identity) ==
                0)
                pl->count++;
            // A record whose identity failed to encode is listed as sent too, so it is dropped
            // instead of blocking the queue at each occasion.
            sent[n_sent++] = r;
        }
        pg->pagingRecordList_r13_present = pl->count > 0;
    }
    if (si_mod) {
        pg->systemInfoModification_r13_present = 1;
        pg->systemInfoModification_r13 = 0;
    }
    if (si_mod_edrx) {
        pg->systemInfoModification_eDRX_r13_present = 1;
        pg->systemInfoModification_eDRX_r13 = 0;
    }
    // Records beyond m: a WUS record waits for a new WUS.
    {
        // Must run before the sent records are freed, because it steps over them through their
        // carrier_link. A leftover NWUS record goes back under its NWUS frame, where
        // nb_nwus_place() looks for it; one without NWUS stays in its paging frame list for a
        // later cycle.
        ListHead *q = list->next;
        for (int i = 0; i < m; i++)
            q = q->next;
        while (q != list) {
            NbPagingRecord *r = list_entry(q, NbPagingRecord, carrier_link);
            q = q->next;
            if (r->wus) {
                r->wus_pending = 1;
                list_del(&r->frame_link);
                list_add_tail(&r->frame_link, &a->paging_frames[r->wus_frame % 32]);
            }
        }
    }
    for (int i = 0; i < n_sent; i++) {
        list_del(&sent[i]->frame_link);
        tvk_free(sent[i]);
    }
    // The carrier list still points at freed records, so only its head is reset and it is not
    // walked again.
    init_list_head(list);

    // 7. Encode, trace, hook.
    CellCommon *cm = &a->cell_common;
    cevent_inc(&cm->counters, CEV_RRC_PAGING_NB);
    uint8_t *pdu = nullptr;
    int len = rrc_encode_pdu(cm->enb, &pdu, asn1_type_lte_rrc_PCCH_Message_NB, msg);
    asn1_free_value(asn1_type_lte_rrc_PCCH_Message_NB, msg);
    // Holds as long as record_bits() does not underestimate the encoder's output.
    TVK_ASSERT(len <= tb_len && "data_len <= tb_len");
    if (cm->log)
        rrc_log_msg(cm->log, 0, -1, cm->cell_id, asn1_type_lte_rrc_PCCH_Message_NB, pdu, len);
    // The zeroed buffer pads the PDU up to the block size, which is what the transfer carries in
    // tb_len whatever the PDU length.
    uint8_t *buf = static_cast<uint8_t *>(tvk_mallocz((size_t)tb_len + 3));
    TVK_ASSERT(buf != NULL);
    memcpy(buf, pdu, (size_t)len);
    asn1_free(pdu);
    if (cm->enb && cm->enb->data_hook && cm->enb->data_hook->modify)
        nb_hook_rrc_tx(c, 2, buf, &len, tb_len);

    // 8. The transfer.
    NbCommonTransfer *t = nb_common_transfer_get(c);
    if (!t) {
        tvk_free(buf);
        return 0;
    }
    memset(&t->state, 0, sizeof(*t) - offsetof(NbCommonTransfer, state));
    t->in_use = 1;
    t->rnti = NB_RNTI_P;
    t->gap = (uint8_t)gap;
    t->rep_exp = (uint8_t)rep;
    t->dci_rep = (uint8_t)cand;
    t->phase_sf = (uint8_t)(p % 10);
    t->i_sf = (uint8_t)got_sf;
    t->i_tbs = (uint8_t)i_tbs;
    t->i_rep = (uint8_t)nrep;
    t->tb_len = (uint16_t)tb_len;
    // The transfer holds the buffer from here on, so it is not freed in this function.
    t->data = buf;
    t->state = NB_CT_NPDCCH_START;
    t->npdsch_start = start;
    return 0;
}

// Runs on the anchor for the current subframe and also serves its non-anchor paging carriers. When
// the subframe is an occasion, due records are sorted from the frame list into one list per
// carrier, and then each carrier sends its message.
void
nb_paging_occasion_step(NbCell *c)
{
    if (c->is_nac)
        return;
    lists_init(c);
    const int n = nb_index(c);
    const int row = n <= 2 ? 2 - n : 0;
    const int shift = n <= 2 ? 0 : n - 2;
    int i_s = -1;
    // Unused pattern entries are -1 and match no subframe.
    for (int i = 0; i < 4; i++)
        if (po_pattern[row][i] == c->sf)
            i_s = i;
    if (i_s < 0)
        return;
    // With nB below T only each 2^shift-th frame is a paging frame: index 4 gives frames 0, 4, 8
    // and so on.
    if (shift > 0 && (c->sfn & ((1 << shift) - 1)))
        return;
    // Carrier lists.
    init_list_head(&c->paging_list);
    c->paging_count = 0;
    for (int i = 0; i < c->nb_nacs_paging; i++) {
        init_list_head(&c->paging_nacs[i]->paging_list);
        c->paging_nacs[i]->paging_count = 0;
    }
    ListHead *fl = &c->paging_frames[c->sfn % 32];
    for (ListHead *p = fl->next; p != fl; p = p->next) {
        NbPagingRecord *r = list_entry(p, NbPagingRecord, frame_link);
        // A record still waiting for its NWUS must not be paged yet, since its UE has not been
        // woken.
        if (r->wus_pending || edrx_outside(r, c->hfn, c->sfn))
            continue;
        const int T = 1 << r->log2_t;
        // The list also holds other frames: with T = 128, t = 8 and t = 40 share list 8.
        if (r->t != (c->sfn & (T - 1)) || r->i_s != i_s)
            continue;
        // Stops at 255, as wrapping to 0 would delay the next NWUS.
        if (r->wus && r->po_count < 255)
            r->po_count++;
        NbCell *rc = record_carrier(c, r);
        list_add_tail(&r->carrier_link, &rc->paging_list);
        rc->paging_count++;
    }
    const int k = c->sf_pos;
    // Sending starts only after the frame list walk is over, because it unlinks and frees records
    // from that list.
    if (!list_empty(&c->paging_list))
        send_paging_msg_nb(c, &c->paging_list, c->paging_count, k);
    else if (c->si_mod_flag || c->si_mod_edrx_flag)
        send_paging_msg_nb(c, &c->paging_list, 0, k);
    for (int i = 0; i < c->nb_nacs_paging; i++) {
        NbCell *nc = c->paging_nacs[i];
        if (!list_empty(&nc->paging_list) || c->si_mod_flag || c->si_mod_edrx_flag)
            send_paging_msg_nb(nc, &nc->paging_list, nc->paging_count, nb_pos_add(nc->sf_pos, 0));
        init_list_head(&nc->paging_list);
    }
    // After a failed send the records are still linked here. Dropping them from the head leaves no
    // path to a record that is freed later; the next occasion links them anew.
    init_list_head(&c->paging_list);
}

void
nb_nwus_log_warn(NbCell *c, int tti)
{
    LogCtx *log = c->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_WARN)
        return;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_WARN);
    nb_cell_log(c, -1, tti, 0, NB_RNTI_P, NB_LOG_CH_NWUS,
                "NWUS fully overidden (SI messages, other NWUS transmission or data "
                "transmission)\n");
    lte_log_stop(log);
}

// The level is tested first, so disabled logging costs neither formatting nor a log start and
// stop.
void
nb_nwus_log_debug(NbCell *c, int tti, const char *fmt, ...)
{
    LogCtx *log = c->cell_common.log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    va_list ap;
    va_start(ap, fmt);
    nb_cell_vlog(c, -1, tti, 0, NB_RNTI_P, NB_LOG_CH_NWUS, fmt, ap);
    va_end(ap);
    lte_log_stop(log);
}

namespace
{

// Places an NWUS of up to 2^K subframes on @p c from its current position.
// @return the duration after the cut (0: nothing placed)
int
nwus_walk(NbCell *c, int K)
{
    // walked counts the NWUS duration, and placed the subframes really marked. They differ because
    // SIB1 and SI subframes use up duration without carrying NWUS.
    NbNwusState *w = nwus_state(c, K);
    const int D = 1 << K;
    int q = c->sf_pos, walked = 0, placed = 0;
    const int64_t base_cnt = c->sf_count;
    while (walked < D) {
        // Step to a usable DL subframe.
        int guard = 0;
        // SI and invalid entries stop the skipping, so that the tests below decide on them; the
        // guard bounds the search to one circle.
        while (c->dl_sf_alloc[q] > NB_DL_SF_USABLE_MAX && c->dl_sf_alloc[q] != NB_DL_SF_SI &&
               c->dl_sf_alloc[q] != NB_DL_SF_INVALID && guard++ < NB_SF_CIRCLE)
            q = nb_pos_add(q, 1);
        const int64_t cnt = base_cnt + nb_pos_diff(q, c->sf_pos);
        const int hfn = (int)(cnt / 10240 % 1024), sfn = (int)(cnt / 10 % 1024),
                  sf = (int)(cnt % 10);
        const int usable = nb_dl_sf_usable(c, sfn, sf);
        const int is_sib1 =
                nb_sib1_subframe_index(hfn, sfn, sf, c->r_sib1, c->n_id_ncell) >= 0 && !c->is_nac;
        const int is_si = !c->is_nac && nb_si_subframe_test(c, (int)(cnt / 10240), sfn, sf);
        // A subframe that is neither usable nor SIB1 does not count towards the duration.
        if (!usable && !is_sib1) {
            q = nb_pos_add(q, 1);
            continue;
        }
        if (is_sib1 || is_si) {
            walked++;
            q = nb_pos_add(q, 1);
            continue;
        }
        // Another transmission already holds this subframe, so the NWUS ends here and keeps what
        // it has so far.
        if (c->dl_sf_alloc[q] != NB_DL_SF_EMPTY)
            break;
        c->dl_sf_alloc[q] = NB_DL_SF_NWUS;
        // Stores the offset within the duration, not the count of marked subframes, so gaps left
        // by SIB1 or SI stay visible.
        if (placed < w->n_buf)
            w->wus_buf[placed++] = (uint16_t)walked;
        walked++;
        q = nb_pos_add(q, 1);
    }
    // Cut to a power of two.
    int p2 = 1;
    // Example: 6 walked with SIB1 at offset 1 stores 0, 2, 3, 4, 5. p2 becomes 4, so offsets 5 and
    // 4 are freed, leaving 3 marked subframes and duration 4.
    while (p2 * 2 <= walked)
        p2 *= 2;
    if (walked == 0)
        p2 = 0;
    while (placed > 0 && w->wus_buf[placed - 1] >= p2) {
        // Find the subframe of that offset again and free it.
        const int off = w->wus_buf[--placed];
        int qq = c->sf_pos, idx = -1;
        // Offsets are counted again by the same rule as in the walk, usable or SIB1; a change to
        // one loop must be made in the other, or the wrong subframe would be freed.
        for (int s = 0; s < NB_SF_CIRCLE && idx < off; s++, qq = nb_pos_add(qq, 1)) {
            const int64_t cnt = base_cnt + s;
            const int hfn = (int)(cnt / 10240 % 1024), sfn = (int)(cnt / 10 % 1024),
                      sf = (int)(cnt % 10);
            const int is_sib1 =
                    nb_sib1_subframe_index(hfn, sfn, sf, c->r_sib1, c->n_id_ncell) >= 0 &&
                    !c->is_nac;
            if (!nb_dl_sf_usable(c, sfn, sf) && !is_sib1)
                continue;
            if (++idx == off && c->dl_sf_alloc[qq] == NB_DL_SF_NWUS)
                c->dl_sf_alloc[qq] = NB_DL_SF_EMPTY;
        }
    }
    w->duration = placed > 0 ? p2 : 0;
    // The result is the number of subframes marked, while the duration after the cut is in
    // w->duration.
    return placed;
}

} // namespace

// Starts the NWUS for records whose NWUS frame and subframe are now. The first due record on a
// carrier reserves the subframes and later ones join it, so there is at most one new NWUS per
// carrier and call. If placement fails, the records stay pending under the same NWUS frame.
void
nb_nwus_place(NbCell *c)
{
    if (c->is_nac || !wus_on(c) || !c->dl_sf_alloc)
        return;
    lists_init(c);
    const int K = c->cell_common.wus.max_rep;
    const int nc = 1 + c->nb_nacs_paging;
    uint8_t sent[1 + NB_MAX_PAGING_NACS] = {}, handled[1 + NB_MAX_PAGING_NACS] = {},
                     group[1 + NB_MAX_PAGING_NACS];
    // 255 means that no group is set yet. Records of one group keep it; differing groups merge to
    // 0, and that value then stays.
    memset(group, 255, sizeof(group));
    ListHead *fl = &c->paging_frames[c->sfn % 32];
    ListHead *p = fl->next;
    while (p != fl) {
        NbPagingRecord *r = list_entry(p, NbPagingRecord, frame_link);
        // Advanced first because r may move to another list below. If it moves to the tail of this
        // same list it is met again, but wus_pending is then 0 and it is skipped.
        p = p->next;
        const int T = 1 << r->log2_t;
        if (!r->wus_pending || r->wus_frame != (c->sfn & (T - 1)) || r->wus_sf != c->sf)
            continue;
        // Adds the distances from NWUS frame to offset frame and from there to paging frame, each
        // modulo T. For SFN 254, T = 128, NWUS and offset frames 126 and t = 2, this gives 254 + 0
        // + 4 = 258. The eDRX window is tested at this frame, not at the NWUS.
        const int P = (c->sfn + ((r->offset_frame - r->wus_frame) % T + T) % T +
                       ((r->t - r->offset_frame) % T + T) % T) &
                      1023;
        if (edrx_outside(r, c->hfn, P))
            continue;
        // The previous NWUS still covers this occasion until 2^po_per_wus_exp occasions have been
        // counted.
        if (r->po_count < (1 << r->po_per_wus_exp))
            continue;
        const int slot = carrier_slot(c, r);
        TVK_ASSERT(slot < nc);
        NbCell *rc = record_carrier(c, r);
        if (!handled[slot]) {
            const int n = nwus_walk(rc, K);
            handled[slot] = 1;
            if (n > 0) {
                NbNwusState *w = rc->nwus;
                w->rep = 0;
                const int n_pat = nb_index(c) <= 2 ? 2 - nb_index(c) : 0;
                // Frame and subframe are packed as one number, so 258 and 9 give 2589;
                // nb_nwus_subframe() splits it again.
                w->po = P * 10 + po_pattern[n_pat][r->i_s];
                w->flag = r->second_res;
                sent[slot] = 1;
            } else {
                LogCtx *log = c->cell_common.log;
                if (log && log->options[LOG_LAYER_PHY])
                    nb_nwus_log_warn(rc, (int)(rc->sf_count % 10240));
                continue;
            }
        } else if (!sent[slot]) {
            // Placement already failed on this carrier in this call, so the record stays pending
            // without a second try.
            continue;
        }
        // R joins the WUS.
        group[slot] = group[slot] == 255            ? r->wus_group
                      : group[slot] != r->wus_group ? 0
                                                    : group[slot];
        // Clearing the flag and moving the record under its paging frame lets
        // nb_paging_occasion_step() find it.
        r->wus_pending = 0;
        r->po_count = 0;
        list_del(&r->frame_link);
        list_add_tail(&r->frame_link, &c->paging_frames[r->t % 32]);
    }
    // The group is written only now, when all the joining records have been merged.
    for (int i = 0; i < nc; i++) {
        if (!handled[i] || !sent[i])
            continue;
        NbCell *rc = i == 0 ? c : c->paging_nacs[i - 1];
        rc->nwus->group = group[i] == 255 ? 0 : group[i];
    }
}

// Sends one subframe of a placed NWUS on the carrier; it acts only where nwus_walk() marked the
// current position.
void
nb_nwus_subframe(NbCell *c)
{
    if (!c->dl_sf_alloc || c->dl_sf_alloc[c->sf_pos] != NB_DL_SF_NWUS || !c->nwus)
        return;
    NbNwusState *w = c->nwus;
    NbDlSubframeDesc *d = c->cur_desc;
    if (d && d->sf_type == LTE_NB_SF_NONE) {
        d->sf_type = LTE_NB_SF_NWUS;
        // rep_index is the stored offset: with offsets 0, 2, 3 the second subframe sent gets index
        // 2.
        d->u.nwus.rep_index = w->rep < w->n_buf ? w->wus_buf[w->rep] : 0;
        d->u.nwus.po_frame = (uint16_t)(w->po / 10);
        d->u.nwus.po_subframe = (uint8_t)(w->po % 10);
        d->u.nwus.group = w->group;
        d->u.nwus.flag = w->flag;
    }
    const int tti = (int)(c->sf_count % 10240);
    LogCtx *log = c->cell_common.log;
    if (w->rep == 0)
        nb_nwus_log_debug(c, tti, "paging occasion=%d.%d duration=%d g=%d\n", w->po / 10,
                          w->po % 10, w->duration, w->group);
    else if (log && (log->options[LOG_LAYER_PHY] & LOG_OPT_REP))
        nb_nwus_log_debug(c, tti, "n_rep=%d\n", w->rep);
    // Advances even when the descriptor was already taken, so rep keeps pace with the marked
    // subframes.
    w->rep++;
}

// Records are queued only on the anchor, and its list heads are valid only once ra_ready is set.
// The NWUS state belongs to each carrier, so it is released for non-anchor cells too.
void
nb_paging_records_free(NbCell *c)
{
    if (c->ra_ready && !c->is_nac) {
        for (int i = 0; i < 32; i++) {
            while (!list_empty(&c->paging_frames[i])) {
                NbPagingRecord *r =
                        list_first_entry(&c->paging_frames[i], NbPagingRecord, frame_link);
                list_del(&r->frame_link);
                tvk_free(r);
            }
        }
    }
    if (c->nwus) {
        tvk_free(c->nwus->wus_buf);
        tvk_free(c->nwus);
        // Lets a repeat call do nothing here, and lets nwus_state() allocate afresh.
        c->nwus = nullptr;
    }
}
