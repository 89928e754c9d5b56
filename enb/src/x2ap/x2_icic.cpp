// ICIC over X2: the neighbour tables, Load Information in both directions,
// the bitmap packing, the linking on X2 set-up and the selectors.
#include "enb/x2ap/x2_icic.h"

#include "x2ap_priv.h"

#include "common/asn1_utils.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Finds the table by comparing cell pointers. Null means the cell has no enb, the enb has no X2AP
// host, or no table was built for this cell; callers then treat ICIC as having nothing to do.
IcicCellTable *
table_of(LteCell *cell)
{
    EnbCtx *enb = cell->cell_common.enb;
    EnbX2apHost *e = enb ? enb_x2ap_of(enb->x2ap_host) : nullptr;
    if (!e)
        return nullptr;
    for (int i = 0; i < e->icic_count; i++)
        if (e->icic[i].cell == cell)
            return &e->icic[i];
    return nullptr;
}

bool
has_any(uint8_t flags, uint8_t bits)
{
    return (flags & bits) != 0;
}

// True when one direction carries bit 4 and the other carries at least one of the three low flag
// bits. The test is symmetric, so it does not matter which side sent which.
bool
exchanging(const IcicNcell *l)
{
    return (has_any(l->tx_flags, 4) && has_any(l->rx_flags, 7)) ||
           (has_any(l->rx_flags, 4) && has_any(l->tx_flags, 7));
}

// In memory PRB n is bit n & 63 of word n >> 6, lowest bit first: PRB 70 is bit 6 of word 1. On
// the wire the order within an octet is the reverse, highest bit first.
bool
bit(const uint64_t m[2], int n)
{
    return (m[n >> 6] >> (n & 63)) & 1;
}

} // namespace

/* ---- Bitmaps ---- */

int
x2_icic_bitmaps_pack(ASN1BitString *out, int n_prb, const uint64_t a[2], const uint64_t b[2],
                     const uint8_t *flags)
{
    if (n_prb < 0)
        n_prb = 0;
    // The limit keeps reads within two 64-bit words and writes within buf: 128 PRBs give 16 + 16 +
    // 1 = 33 octets.
    if (n_prb > 128)
        n_prb = 128;
    const int m = (n_prb + 7) / 8;
    const int octets = 2 * m + (flags ? 1 : 0);
    uint8_t buf[33] = {};
    for (int k = 0; k < n_prb; k++) {
        // PRB 10 lands in octet 1 with mask 0x20.
        if (bit(a, k))
            buf[k >> 3] |= (uint8_t)(0x80 >> (k & 7));
        if (bit(b, k))
            buf[m + (k >> 3)] |= (uint8_t)(0x80 >> (k & 7));
    }
    if (flags)
        buf[2 * m] = *flags;
    return asn1_set_bit_string_bytes(out, buf, (uint64_t)octets * 8);
}

// Reverses x2_icic_bitmaps_pack without knowing the PRB count. The outputs are cleared first, so a
// short or empty string yields zero bitmaps and zero flags.
void
x2_icic_bitmaps_unpack(const ASN1BitString *in, int with_flags, uint64_t a[2], uint64_t b[2],
                       uint8_t *flags)
{
    a[0] = a[1] = b[0] = b[1] = 0;
    if (flags)
        *flags = 0;
    const int octets = (int)(in->len / 8);
    // The flags octet is taken off before halving: 72 bits are 9 octets, so m is 4 and each bitmap
    // covers 32 PRBs, padding included. An empty string also gives 0, since -1 / 2 truncates to
    // zero.
    int m = with_flags ? (octets - 1) / 2 : octets / 2;
    if (m < 0)
        m = 0;
    // 16 octets are 128 bits, all that a[2] and b[2] can hold; further octets are not read as
    // bitmap.
    if (m > 16)
        m = 16;
    for (int k = 0; k < 8 * m; k++) {
        if (in->buf[k >> 3] & (0x80 >> (k & 7)))
            a[k >> 6] |= 1ull << (k & 63);
        if (in->buf[m + (k >> 3)] & (0x80 >> (k & 7)))
            b[k >> 6] |= 1ull << (k & 63);
    }
    // The flags are read from the end of the string and not from 2 * m, so they are still found
    // when the limit above has shortened the bitmaps.
    if (with_flags && flags && octets >= 1)
        *flags = in->buf[octets - 1];
}

/* ---- Flags and selectors ---- */

uint8_t
x2_icic_flags(int ncell_ue_count, int cell_edge_ue_count, int cell_ue_count)
{
    uint8_t flags = 0;
    if (ncell_ue_count > 0)
        flags |= ICIC_FLAG_THIS_NCELL;
    if (ncell_ue_count < cell_edge_ue_count)
        flags |= ICIC_FLAG_OTHER_NCELL;
    if (cell_edge_ue_count < cell_ue_count)
        flags |= ICIC_FLAG_EDGE_UES;
    return flags;
}

// Derives both selectors from the flags sent and received and from the linked neighbours. As
// selector_active reads them, -2 applies the bitmap in every TTI, -1 never, and a value from 0 up
// can leave out one TTI phase. Must be called again whenever flags or links change.
void
x2_icic_ncell_update(IcicNcell *e)
{
    // Same-site neighbours take no part in the X2 exchange and keep the -1 selectors set at init.
    if (e->same_site)
        return;
    const int d = e->reuse_factor > 0 ? e->reuse_factor : 3;
    const int own = e->own_pci % d, nb = e->pci % d;
    const uint8_t rx = e->rx_flags, tx = e->tx_flags;
    // Bit 1 of f says that some linked neighbour is exchanging flags with us; bit 2 adds that one
    // of them is behind the same X2 peer as e. Once f is 3, later links cannot lower it.
    int f = 0;
    for (int i = 0; i < e->link_count; i++) {
        const IcicNcell *l = e->links[i];
        if (l->same_site || !exchanging(l))
            continue;
        if (l->x2 == e->x2)
            f = 3;
        else
            f |= 1;
    }
    // a means we sent bit 4 and the neighbour answered with some low bit; b is the reverse. When
    // both hold, a is handled first, and there a received bit 1 is enough to force selector_b to
    // -2.
    const bool a = has_any(tx, 4) && has_any(rx, 7);
    const bool b = has_any(rx, 4) && has_any(tx, 7);
    if (a) {
        e->selector_a = -2;
        e->selector_b = (has_any(rx, 1) || (f & 2)) ? -2 : own;
    } else if (b) {
        e->selector_a = -2;
        e->selector_b = (f & 2) ? -2 : own;
    } else if (f & 2) {
        e->selector_a = e->selector_b = -2;
    } else {
        // Ranks our PCI class among the classes left after removing the neighbour's, which fits
        // the d - 1 phases tested in selector_active. With d 3, own_pci 5 and pci 7, own is 2 and
        // nb is 1, so selector_a is 1.
        e->selector_a = (f & 1) ? own - (nb < own ? 1 : 0) : -1;
        e->selector_b = (has_any(rx, 1) && has_any(tx, 4)) ? -2 : (f & 1) ? own : -1;
    }
}

// The linked entries are recomputed too because their selectors read e's flags. One level is
// enough: a selector depends on the flags of direct links, not on other selectors.
void
x2_icic_ncell_update_all(IcicNcell *e)
{
    x2_icic_ncell_update(e);
    for (int i = 0; i < e->link_count; i++)
        x2_icic_ncell_update(e->links[i]);
}

// Adds the link in both directions, so either entry reaches the other in x2_icic_ncell_update_all.
// The lists hold plain pointers into the tables' entries and do not own them.
void
x2_icic_ncell_link(IcicNcell *a, IcicNcell *b)
{
    IcicNcell *pair[2][2] = {{a, b}, {b, a}};
    for (auto &p : pair) {
        p[0]->links = static_cast<IcicNcell **>(
                tvk_realloc(p[0]->links, sizeof(IcicNcell *) * (size_t)(p[0]->link_count + 1)));
        p[0]->links[p[0]->link_count++] = p[1];
    }
}

/* ---- Tables ---- */

void
enb_icic_tables_init(EnbCtx *enb)
{
    EnbX2apHost *e = enb_x2ap_of(enb->x2ap_host);
    if (!e || !enb->icic_bitmap_dynamic_update || enb->lte_cell_count <= 0)
        return;
    e->icic = static_cast<IcicCellTable *>(
            tvk_mallocz(sizeof(IcicCellTable) * (size_t)enb->lte_cell_count));
    e->icic_count = enb->lte_cell_count;
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *cell = enb->lte_cells[i];
        IcicCellTable *t = &e->icic[i];
        t->cell = cell;
        const ListHead *l = &cell->cell_common.ncell_list;
        // Neighbours of other types are skipped here and in the fill loop below, so an entry's
        // index is its position among the E-UTRA neighbours, not in the list. The two loops must
        // use the same test or the allocation would not fit.
        int n = 0;
        for (const ListHead *p = l->next; p != l; p = p->next)
            n += list_entry(p, LteNcell, link)->type == NCELL_TYPE_EUTRA;
        // A UE's neighbour mask is a uint64_t with one bit per entry, so a larger table could not
        // be addressed.
        if (n > ICIC_NCELL_MAX) {
            fprintf(stderr, "Number of cell's neighbour is greater than 64\n");
            exit(1);
        }
        // Allocated once at its final size: links store pointers to these entries, so the array
        // must not move afterwards. At least one element is requested to avoid a zero-sized
        // allocation.
        t->entries = static_cast<IcicNcell *>(tvk_mallocz(sizeof(IcicNcell) * (size_t)(n ? n : 1)));
        for (const ListHead *p = l->next; p != l; p = p->next) {
            const LteNcell *nc = list_entry(p, LteNcell, link);
            if (nc->type != NCELL_TYPE_EUTRA)
                continue;
            IcicNcell *x = &t->entries[t->count];
            x->index = t->count++;
            x->cell = cell;
            memcpy(x->plmn, nc->plmn, 3);
            x->cell_id = nc->cell_id;
            x->pci = nc->n_id_cell;
            x->own_pci = (uint16_t)cell->dl_mod_cfg.n_id_cell;
            x->reuse_factor = enb->reuse_factor;
            x->selector_a = x->selector_b = -1;
            // A neighbour with our PLMN and the identity of one of our own cells is served by this
            // base station, so it is left out of the X2 exchange.
            for (int k = 0; k < enb->lte_cell_count; k++)
                if (!memcmp(nc->plmn, enb->plmn, 3) &&
                    enb->lte_cells[k]->cell_common.cell_identity == nc->cell_id)
                    x->same_site = 1;
        }
    }
}

// Each entry's link array goes before the entries that hold its pointer. Resetting the count makes
// table_of return null from then on.
void
enb_icic_tables_free(X2apHost *host)
{
    EnbX2apHost *e = enb_x2ap_of(host);
    if (!e)
        return;
    for (int i = 0; i < e->icic_count; i++) {
        for (int k = 0; k < e->icic[i].count; k++)
            tvk_free(e->icic[i].entries[k].links);
        tvk_free(e->icic[i].entries);
    }
    tvk_free(e->icic);
    e->icic = nullptr;
    e->icic_count = 0;
}

/* ---- The UEs' neighbour masks ---- */

int
x2_icic_ncell_index(LteCell *cell, int pci)
{
    const IcicCellTable *t = cell ? table_of(cell) : nullptr;
    if (!t)
        return -1;
    for (int k = 0; k < t->count; k++)
        if (t->entries[k].pci == pci)
            return k;
    return -1;
}

// Keeps the counters behind x2_icic_flags in step with one mask change. old_mask must be the value
// counted last time, or the counters drift.
void
x2_icic_ue_mask_change(LteCell *pcell, uint64_t old_mask, uint64_t new_mask)
{
    IcicCellTable *t = pcell ? table_of(pcell) : nullptr;
    if (!t || old_mask == new_mask)
        return;
    // The edge count moves only when the mask becomes empty or stops being empty. It includes UEs
    // near same-site neighbours, although those entries keep no ue_count of their own.
    if (!old_mask)
        t->cell_edge_ue_count++;
    else if (!new_mask)
        t->cell_edge_ue_count--;
    // Only entries whose bit changed are touched: from 0b011 to 0b110 the difference is 0b101, so
    // entry 0 loses a UE, entry 2 gains one and entry 1 stays.
    const uint64_t diff = old_mask ^ new_mask;
    for (int k = 0; k < t->count && k < ICIC_NCELL_MAX; k++) {
        IcicNcell *e = &t->entries[k];
        if (!((diff >> k) & 1) || e->same_site)
            continue;
        if ((new_mask >> k) & 1)
            e->ue_count++;
        else
            e->ue_count--;
    }
}

// Takes a UE out of the counters. The masks of all its serving cells are counted in the primary
// cell's table, so this must run while serv_cells[0] is still the cell they were counted in.
// Returns 1 if some mask was not empty.
int
ue_icic_masks_clear(LteUeCtx *ue)
{
    if (ue->c.serv_cell_count <= 0 || !ue->c.serv_cells[0])
        return 0;
    LteCell *pcell = ue->c.serv_cells[0]->cell;
    int any = 0;
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        if (!sc || !sc->icic_edge_mask)
            continue;
        x2_icic_ue_mask_change(pcell, sc->icic_edge_mask, 0);
        sc->icic_edge_mask = 0;
        any = 1;
    }
    return any;
}

int
x2_icic_cell_edge_ue_count(LteCell *cell)
{
    const IcicCellTable *t = cell ? table_of(cell) : nullptr;
    return t ? t->cell_edge_ue_count : 0;
}

/* ---- The scheduler's view of the X2 neighbours ---- */

namespace
{

// Decides whether a bitmap applies in this TTI. With aligned subframes and d 3, value 0 leaves out
// even TTIs and 1 odd ones, while 2 matches no phase and so applies throughout. Without alignment
// the TTI numbers of the two sides cannot be compared, so the bitmap applies in every TTI.
bool
selector_active(int32_t v, int d, int synchro, int64_t tti)
{
    if (v == -2)
        return true;
    if (v < 0)
        return false;
    if (!synchro || d < 2)
        return true;
    return tti % (d - 1) != v;
}

// Clears the PRBs whose bit is 0 in b and keeps those past prbs. With prbs 40, bits 40 to 63 of
// word 0 and all of word 1 stay as they were.
void
and_bitmap(uint64_t m[2], const uint64_t b[2], int prbs)
{
    for (int w = 0; w < 2; w++) {
        uint64_t beyond = 0; // PRBs the bitmap does not describe
        const int lo = 64 * w;
        // Handled apart because a shift count outside 0 to 63 is undefined; the branch below
        // shifts by 1 to 63.
        if (prbs <= lo)
            beyond = ~0ull;
        else if (prbs < lo + 64)
            beyond = ~0ull << (prbs - lo);
        m[w] &= b[w] | beyond;
    }
}

} // namespace

// Narrows m, the scheduler's PRB mask, by the bitmaps received from the X2 neighbours; dir is 0
// for downlink and 1 for uplink. The second bitmap is considered only when second is set. Returns
// how many bitmaps were applied, so 0 means m is unchanged.
int
x2_icic_apply_ncell_masks(LteCell *cell, int dir, int second, int64_t tti, uint64_t m[2])
{
    const IcicCellTable *t = cell ? table_of(cell) : nullptr;
    if (!t || dir < 0 || dir > 1)
        return 0;
    const EnbX2apHost *h = enb_x2ap_of(cell->cell_common.enb->x2ap_host);
    const int synchro = h && h->inter_enb_synchro;
    int n = 0;
    for (int k = 0; k < t->count; k++) {
        const IcicNcell *e = &t->entries[k];
        if (e->same_site || !e->received)
            continue;
        // Must be the same divisor, default included, as in x2_icic_ncell_update, since the
        // selectors were computed with it.
        const int d = e->reuse_factor > 0 ? e->reuse_factor : 3;
        // b[1] is read as the B bitmap, so each B index must directly follow its A index in
        // rx_bitmaps.
        const uint64_t(*b)[2] = &e->rx_bitmaps[dir == 0 ? ICIC_DL_A : ICIC_UL_A];
        if (selector_active(e->selector_a, d, synchro, tti)) {
            and_bitmap(m, b[0], e->rx_prbs[dir]);
            n++;
        }
        if (second && selector_active(e->selector_b, d, synchro, tti)) {
            and_bitmap(m, b[1], e->rx_prbs[dir]);
            n++;
        }
    }
    return n;
}

/* ---- Load Information ---- */

int
x2ap_send_load_information(LteCell *cell, IcicNcell *e, int force)
{
    EnbCtx *enb = cell->cell_common.enb;
    IcicCellTable *t = table_of(cell);
    if (!enb || !t || e->same_site || !e->x2 || !e->x2->setup_done)
        return 0;
    XServedCell *sc = x2_find_served_cell(e->x2, e->plmn, e->cell_id);
    if (!sc)
        return 0;
    uint8_t flags =
            x2_icic_flags(e->ue_count, t->cell_edge_ue_count, cell->cell_common.ue_count);
    // Only the flags are compared; a change in the bitmaps alone does not trigger a message.
    if (!force && flags == e->tx_flags)
        return 0;
    e->tx_flags = flags;
    // The sent flags feed the selectors of this entry and of those linked to it.
    x2_icic_ncell_update_all(e);

    X2ap_X2AP_PDU *pdu = x2ap_new_pdu(AP_INITIATING_MESSAGE, 2, asn1_type_x2ap_LoadInformation, 1);
    if (!pdu)
        return 0;
    auto *list = static_cast<X2ap_CellInformation_List *>(
            x2ap_add_ie(x2ap_pdu_ies(pdu), 6, asn1_type_x2ap_CellInformation_List, 1));
    auto *item = list ? static_cast<X2ap_CellInformation_Item *>(
                                x2ap_add_ie(reinterpret_cast<ApIeList *>(list), 7,
                                            asn1_type_x2ap_CellInformation_Item, 1))
                      : nullptr;
    // From here on each step runs only if the ones before it succeeded, so a single exit below
    // frees the partly built PDU.
    bool ok = item && x2ap_set_ecgi(&item->cell_ID, enb->plmn,
                                    cell->cell_common.cell_identity) == 0;
    if (ok) {
        item->ul_HighInterferenceIndicationInfo_present = 1;
        auto *hl = &item->ul_HighInterferenceIndicationInfo;
        ok = asn1_seq_of_grow(reinterpret_cast<void **>(&hl->elems), sizeof(*hl->elems),
                              &hl->capacity, 1, 1) == 0;
        if (ok) {
            // The list names one target, the neighbour itself. Our flags travel as the last octet
            // of its uplink bit string, where enb_recv_x2ap_load_information picks them up.
            X2ap_UL_HighInterferenceIndicationInfo_Item *hi = &hl->elems[hl->count++];
            ok = x2ap_set_ecgi(&hi->target_Cell_ID, sc->plmn, sc->cell_id) == 0 &&
                 x2_icic_bitmaps_pack(&hi->ul_interferenceindication, cell->ul_demod_cfg.n_rb_ul,
                                      cell->ul_icic_mask, cell->ul_icic_cc_mask, &flags) == 0;
        }
    }
    if (ok) {
        item->relativeNarrowbandTxPower_present = 1;
        X2ap_RelativeNarrowbandTxPower *r = &item->relativeNarrowbandTxPower;
        // No flags octet here: 50 PRBs give 2 * 7 octets, 112 bits.
        ok = x2_icic_bitmaps_pack(&r->rNTP_PerPRB, cell->dl_mod_cfg.n_rb_dl, cell->dl_icic_mask,
                                  cell->dl_icic_cc_mask, nullptr) == 0;
        r->rNTP_Threshold = 0; // minusInfinity
        const int ant = cell->dl_mod_cfg.n_antenna_pbch;
        // This is an enumeration index, not a port count: 0 for one port, 1 for two, 2 for more.
        r->numberOfCellSpecificAntennaPorts = ant <= 1 ? 0 : ant == 2 ? 1 : 2;
        r->p_B = cell->dl_mod_cfg.p_b;
        r->pDCCH_InterferenceImpact = cell->n_symb_cch > 1 ? cell->n_symb_cch : 1;
    }
    if (!ok) {
        asn1_free_value(asn1_type_x2ap_X2AP_PDU, pdu);
        return 0;
    }
    x2ap_send_free(e->x2, pdu, 0);
    return 1;
}

// Meant to be called freely: without force, neighbours whose flags are unchanged get no message.
void
cell_send_x2_load_information(LteCell *cell)
{
    EnbCtx *enb = cell->cell_common.enb;
    IcicCellTable *t = table_of(cell);
    if (!enb || !enb->icic_bitmap_dynamic_update || !t)
        return;
    for (int i = 0; i < t->count; i++)
        x2ap_send_load_information(cell, &t->entries[i], 0);
}

// Stores the bitmaps and flags for each of our cells named as a target, in the table entry that
// matches the sending cell. Targets or senders without a match are skipped.
void
enb_recv_x2ap_load_information(EnbCtx *enb, XNode *, const X2ap_X2AP_PDU *pdu)
{
    EnbX2apHost *e = enb_x2ap_of(enb->x2ap_host);
    const auto *list = static_cast<const X2ap_CellInformation_List *>(
            x2ap_find_ie(x2ap_pdu_ies(pdu), 6, asn1_type_x2ap_CellInformation_List));
    if (!e || !list)
        return;
    const ApIeList *items = reinterpret_cast<const ApIeList *>(list);
    for (uint64_t i = 0; i < items->count; i++) {
        const auto *it = static_cast<const X2ap_CellInformation_Item *>(
                x2ap_get_ie_at(items, 7, asn1_type_x2ap_CellInformation_Item, (int)i));
        // Both parts are required because an entry is marked received for downlink and uplink
        // together.
        if (!it || !it->relativeNarrowbandTxPower_present ||
            !it->ul_HighInterferenceIndicationInfo_present ||
            it->ul_HighInterferenceIndicationInfo.count == 0)
            continue;
        uint8_t src_plmn[3];
        uint32_t src_cell;
        x2ap_get_ecgi(src_plmn, &src_cell, &it->cell_ID);
        const auto &hl = it->ul_HighInterferenceIndicationInfo;
        for (uint64_t h = 0; h < hl.count; h++) {
            uint8_t plmn[3];
            uint32_t cid;
            x2ap_get_ecgi(plmn, &cid, &hl.elems[h].target_Cell_ID);
            LteCell *cell = enb_find_cell_by_ecgi(enb, plmn, cid);
            IcicCellTable *t = cell ? table_of(cell) : nullptr;
            if (!t)
                continue;
            IcicNcell *n = nullptr;
            for (int k = 0; k < t->count && !n; k++)
                if (!t->entries[k].same_site && t->entries[k].cell_id == src_cell &&
                    !memcmp(t->entries[k].plmn, src_plmn, 3))
                    n = &t->entries[k];
            if (!n)
                continue;
            n->received = 1;
            x2_icic_bitmaps_unpack(&it->relativeNarrowbandTxPower.rNTP_PerPRB, 0,
                                   n->rx_bitmaps[ICIC_DL_A], n->rx_bitmaps[ICIC_DL_B], nullptr);
            x2_icic_bitmaps_unpack(&hl.elems[h].ul_interferenceindication, 1,
                                   n->rx_bitmaps[ICIC_UL_A], n->rx_bitmaps[ICIC_UL_B],
                                   &n->rx_flags);
            const int dl_oct = (int)(it->relativeNarrowbandTxPower.rNTP_PerPRB.len / 8);
            const int ul_oct = (int)(hl.elems[h].ul_interferenceindication.len / 8);
            // The exact PRB count is not in the message, so the coverage is a multiple of eight:
            // 25 PRBs arrive as 8 downlink or 9 uplink octets and both give 32. and_bitmap leaves
            // PRBs beyond this alone.
            n->rx_prbs[0] = (uint8_t)std::min(128, 8 * (dl_oct / 2));
            n->rx_prbs[1] = (uint8_t)std::min(128, 8 * std::max(0, (ul_oct - 1) / 2));
            x2_icic_ncell_update_all(n);
        }
    }
}

// Ties the table entries served by the new peer to its connection and sends them a first Load
// Information. The peer's served cells must be stored and setup_done set beforehand, or nothing is
// sent.
void
enb_icic_x2_setup(EnbCtx *enb, XNode *x)
{
    EnbX2apHost *e = enb_x2ap_of(enb->x2ap_host);
    if (!e || !enb->icic_bitmap_dynamic_update)
        return;
    for (int c = 0; c < e->icic_count; c++) {
        IcicCellTable *t = &e->icic[c];
        for (int k = 0; k < t->count; k++) {
            IcicNcell *n = &t->entries[k];
            if (n->same_site)
                continue;
            XServedCell *sc = x2_find_served_cell(x, n->plmn, n->cell_id);
            if (!sc)
                continue;
            // Entries of this table that are neighbours of each other as
            // the peer announced them.
            for (int j = 0; j < sc->ncell_count; j++)
                for (int m = k + 1; m < t->count; m++) {
                    // Only later entries are searched, since x2_icic_ncell_link already records
                    // the pair in both directions.
                    IcicNcell *o = &t->entries[m];
                    if (!o->same_site && o->cell_id == sc->ncells[j].cell_id &&
                        !memcmp(o->plmn, sc->ncells[j].plmn, 3))
                        x2_icic_ncell_link(n, o);
                }
            // Must precede the send, which gives up on an entry without a connection. The send is
            // forced because with no edge UEs the flags may equal the initial 0 and would be taken
            // as unchanged.
            n->x2 = x;
            x2ap_send_load_information(t->cell, n, 1);
        }
    }
}

// Drops the pointers to a connection that is going away, so that later sends skip these entries
// until enb_icic_x2_setup sets them again.
void
enb_icic_x2_freed(EnbCtx *enb, XNode *x)
{
    EnbX2apHost *e = enb_x2ap_of(enb->x2ap_host);
    if (!e)
        return;
    for (int c = 0; c < e->icic_count; c++)
        for (int k = 0; k < e->icic[c].count; k++)
            if (e->icic[c].entries[k].x2 == x)
                e->icic[c].entries[k].x2 = nullptr;
}
