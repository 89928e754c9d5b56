// Resolution of the references between NR cells and the rules that span
// cells: carrier aggregation, SUL pairing and NR-DC.
#include "enb/nr_cell/nr_cell_ids.h"

#include "nr_cell_priv.h"

#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_start_opts.h"
#include "enb/nr_rrc/nr_sib1.h"
#include "libcutils/alloc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void
fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

template <typename T>
T *
alloc_array(int n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (size_t)(n > 0 ? n : 1)));
    if (!p)
        fail("NR cell: out of memory\n");
    return p;
}

bool
is_ntn(const NrCell *c)
{
    return c->cell_common.ntn != nullptr || c->cell_common.ntn_band;
}

void
widen_ul(NrCell *c, int mu)
{
    if (mu < c->links.ul_mu_min)
        c->links.ul_mu_min = (uint8_t)mu;
    if (mu > c->links.ul_mu_max)
        c->links.ul_mu_max = (uint8_t)mu;
}

int
width_of(int n)
{
    int b = 0;
    while ((1 << b) < n)
        b++;
    return b;
}

bool
in_list(const uint8_t *l, int n, int v)
{
    for (int i = 0; i < n; i++)
        if (l[i] == v)
            return true;
    return false;
}

// The CSI reports of an SCell travel on the PCell's PUCCH, whose report
// occasions repeat with the least common multiple of the PCell's periodic
// report periods: every periodic report of the SCell must repeat within it.
// A PCell without periodic reports cannot carry an SCell's.
bool
csi_periods_compatible(const NrCell *c, const NrCell *s)
{
    int64_t period = 0;
    for (int i = 0; i < c->csi.n_report; i++) {
        const NrCsiReport *r = &c->csi.report[i];
        if (r->periodic && r->period > 0)
            period = period ? nr_lcm64(period, r->period) : r->period;
    }
    for (int i = 0; i < s->csi.n_report; i++) {
        const NrCsiReport *r = &s->csi.report[i];
        if (r->periodic && (period == 0 || r->period <= 0 || period % r->period != 0))
            return false;
    }
    return true;
}

// Adds (first value + 1) to the HARQ-ACK list of @p c when absent and room
// remains (a slower partner numerology needs one more slot).
void
add_first_plus_one(NrCell *c)
{
    NrHarqTiming *h = &c->harq;
    int n = h->n_dl_ack_ext > h->n_dl_ack ? h->n_dl_ack_ext : h->n_dl_ack;
    if (n < 1)
        return;
    const int v = h->dl_ack[0] + 1;
    if (!in_list(h->dl_ack, n, v) && n < NR_DL_ACK_MAX)
        h->dl_ack[n++] = (uint8_t)v;
    h->n_dl_ack_ext = n;
    h->dl_ack_bits = (uint8_t)width_of(n);
}

bool
k1_config_differs(const NrCell *a, const NrCell *b)
{
    if (a->mu != b->mu)
        return true;
    const int n = 20 << a->mu;
    for (int i = 0; i < n; i++)
        if (a->harq.slot[i].k1 != b->harq.slot[i].k1)
            return true;
    return false;
}

// TDD PCell with an SCell of another HARQ timing: every DL slot without a
// k1 reports in the UL slot of the next slot that has one; the k1 values
// then in use extend the HARQ-ACK list.
void
merge_k1(NrCell *pc, const NrCell *sc)
{
    NrHarqTiming *h = &pc->harq;
    const int n = 20 << pc->mu;
    int8_t k1[NR_HARQ_MAX_SLOTS];
    for (int i = 0; i < n; i++)
        k1[i] = h->slot[i].k1;
    for (int i = 0; i < n; i++) {
        if (k1[i] >= 0)
            continue;
        for (int d = 1; d < n; d++) {
            const int j = (i + d) % n;
            if (h->slot[j].k1 >= 0) {
                const int v = d + h->slot[j].k1;
                k1[i] = (int8_t)(v <= 127 ? v : -1);
                break;
            }
        }
    }
    int cnt = h->n_dl_ack_ext > h->n_dl_ack ? h->n_dl_ack_ext : h->n_dl_ack;
    bool lost = false;
    for (int i = 0; i < n; i++) {
        const int v = k1[i];
        if (v < 0)
            continue;
        if (!in_list(h->dl_ack, cnt, v)) {
            if (cnt < NR_DL_ACK_MAX && v <= 15) {
                h->dl_ack[cnt++] = (uint8_t)v;
            } else {
                k1[i] = -1;
                lost = true;
            }
        }
        h->slot[i].k1 = k1[i];
    }
    if (lost)
        fprintf(stderr,
                "Warning: PCell 0x%x / SCell 0x%x : Some slots of SCell won't be scheduled in DL "
                "due to limited amount of k1 values in dl-DataToUL-Ack\n",
                pc->cell_common.cell_id, sc->cell_common.cell_id);
    h->n_dl_ack_ext = cnt;
    h->dl_ack_bits = (uint8_t)width_of(cnt);
}

// HARQ counts and common DCI sizes again after a partner changed the cell.
void
refresh_cell(NrCell *c)
{
    nr_cell_set_harq_counts(c);
    // SIB1 of a standalone cell follows the resolved links (SUL carrier,
    // SRS carrier switching).
    if (c->sa)
        nr_build_sib1(c);
    nr_cell_common_dci_sizes(c);
}

// SRS carrier switching: every PUSCH of the cell gets a variant that ends
// before the SRS symbols @p a of the SCells (and one symbol of switching).
void
add_srs_switch_tdra(NrCell *c, int a)
{
    NrHarqTiming *h = &c->harq;
    const int n = 20 << c->mu;
    for (int d = 0; d < n; d++) {
        NrSlotTiming *t = &h->slot[d];
        for (int p = 0; p < t->n_pusch && p < NR_SLOT_PUSCH_MAX; p++) {
            if (t->pusch_tdra[p] >= h->n_pusch_tdra)
                continue;
            const NrPuschTdra *e = &h->pusch_tdra[t->pusch_tdra[p]];
            int len = 13 - a - e->start_symb;
            if (len > c->pusch.n_symb)
                len = c->pusch.n_symb;
            if (len < 1)
                continue;
            const int idx = nr_pusch_tdra_find_or_add(c, e->k2, len, e->start_symb, 0);
            if (idx < 0)
                config_error_exit("Too many PUSCH TDRA");
            t->srs_sw_tdra[p] = (uint8_t)idx;
        }
    }
}

void
resolve_scells(EnbCtx *enb, NrCell *c)
{
    CellCommon *cm = &c->cell_common;
    if (cm->scell_count <= 0)
        return;
    int srs_sw = 0;
    c->links.scells = alloc_array<NrCell *>(cm->scell_count);
    c->links.a6 = alloc_array<NrCell **>(cm->scell_count);
    c->links.scell_count = cm->scell_count;
    for (int i = 0; i < cm->scell_count; i++) {
        const LteScellEntry *e = &cm->scells[i];
        NrCell *s = nr_find_cell_by_id(enb, e->cell_id);
        if (!s)
            fail("Could not find secondary cell ID 0x%x\n", e->cell_id);
        if (is_ntn(c) != is_ntn(s))
            fail("CA forbidden between TN and NTN cells\n");
        if (cm->subframe_offset != s->cell_common.subframe_offset)
            fail("CA forbidden between cells with different subframe_offset\n");
        if (s->mu > c->links.dl_mu_max)
            c->links.dl_mu_max = s->mu;
        if (e->ul_allowed)
            widen_ul(c, s->ul_mu);
        if (c->is_tdd && k1_config_differs(c, s))
            merge_k1(c, s);
        else if (!c->is_tdd && c->mu < s->mu)
            add_first_plus_one(c);
        if (!csi_periods_compatible(c, s))
            fail("different reporting mode or period are not supported across CC (PCell 0x%x / "
                 "SCell 0x%x)\n",
                 cm->cell_id, e->cell_id);
        if (c->ul_bwp_count > 0 && c->ul_bwp[0].srs.carrier_switching && s->ul_bwp_count > 0 &&
            s->ul_bwp[0].srs.alloc.max_slot_symb > srs_sw)
            srs_sw = s->ul_bwp[0].srs.alloc.max_slot_symb;
        c->links.scells[i] = s;
    }
    if (srs_sw) {
        add_srs_switch_tdra(c, srs_sw);
        refresh_cell(c);
    }
    // Intra-frequency "initial" SCells, then the A6 candidates.
    for (int i = 0; i < cm->scell_count; i++) {
        const LteScellEntry *e = &cm->scells[i];
        if (e->rrc_configuration != 0)
            continue;
        NrCell *s = c->links.scells[i];
        for (int j = 0; j < i; j++)
            if (cm->scells[j].rrc_configuration == 0 &&
                c->links.scells[j]->ssb_nr_arfcn == s->ssb_nr_arfcn)
                fail("secondary cell ID 0x%x set as rrc_configuration: \"initial\" while intra "
                     "frequency secondary cell ID 0x%x is already set as rrc_configuration: "
                     "\"initial\"\n",
                     e->cell_id, cm->scells[j].cell_id);
        if (e->a6_count <= 0)
            continue;
        c->links.a6[i] = alloc_array<NrCell *>(e->a6_count);
        for (int k = 0; k < e->a6_count; k++) {
            NrCell *a = nullptr;
            for (int j = 0; j < cm->scell_count && !a; j++)
                if (cm->scells[j].cell_id == e->a6[k])
                    a = c->links.scells[j];
            if (!a)
                fail("Could not find A6 candidate ID 0x%x in scell_list array\n", e->a6[k]);
            if (a->ssb_nr_arfcn != s->ssb_nr_arfcn)
                fail("A6 candidate ID 0x%x is not using the same SSB frequency as SCell\n",
                     e->a6[k]);
            c->links.a6[i][k] = a;
        }
    }
}

// TDD cell with an FDD SUL cell: SUL slots under the cell's UL part are
// scheduled from the last SUL slot whose time can carry the cell's PDCCH.
void
sul_extra_pusch(const NrCell *c, NrCell *s)
{
    const int r = 1 << (c->mu - s->ul_mu);
    const int n_sul = 20 << s->ul_mu;
    const int n_dl_sul = 20 << s->mu;
    int big_k = -1;
    for (int i = 0; i < n_sul; i++) {
        bool pdcch = false;
        for (int q = 0; q < r && !pdcch; q++)
            pdcch = c->tdd.dl_symbs[(i * r + q) % (20 << c->mu)] > c->pdcch_symb_threshold;
        if (pdcch) {
            big_k = i;
            continue;
        }
        if (big_k < 0 || big_k >= n_dl_sul)
            continue;
        NrSlotTiming *t = &s->harq.slot[big_k];
        if (t->n_pusch < 1 || t->n_pusch >= NR_SLOT_PUSCH_MAX)
            continue;
        const int k = t->pusch_k2[0];
        if (nr_pusch_fill_slot(s, i + k - big_k, t->n_pusch, (i + k) % n_sul) >= 1)
            t->n_pusch++;
    }
}

void
resolve_sul(EnbCtx *enb, NrCell *c)
{
    if (c->sul_config.type != NR_SUL_SOURCE)
        return;
    NrCell *s = nr_find_cell_by_id(enb, c->sul.cell_id);
    if (!s || s->sul_config.type != NR_SUL_SERVE)
        fail("Cell %d not found or not suitable for SUL\n", c->sul.cell_id);
    if (c->sul.prach_index >= 0 && c->sul.prach_index >= s->prach.sul_prach_count)
        fail("PRACH index %d not configured in SUL cell\n", c->sul.prach_index);
    // A PDCCH order that may point to the SUL carrier needs the same order
    // on the SUL cell and a PRACH configuration there.
    const NrPdcchOrderPrach *po = &c->prach.pdcch_order;
    if (po->configured && po->sul_ind != 0 &&
        (!s->prach.pdcch_order.configured ||
         s->prach.pdcch_order.preamble_type != po->preamble_type || c->sul.prach_index < 0))
        fail("SUL cell should be configured for PDCCH order if sul_ind is not set to "
             "\"normal_ul\"\n");
    c->links.sul_cell = s;
    s->sul_config.cell_count++;
    widen_ul(c, s->ul_mu);
    widen_ul(s, c->ul_mu);
    if (s->ul_mu < c->mu)
        add_first_plus_one(s);
    if (c->is_tdd && !s->is_tdd && c->mu >= s->ul_mu) {
        if (s->redcap.half_duplex)
            fail("SUL cell %d used by TDD cell %d cannot be half-duplex\n", s->cell_common.cell_id,
                 c->cell_common.cell_id);
        sul_extra_pusch(c, s);
    }
    refresh_cell(s);
    refresh_cell(c);
}

void
resolve_nr_dc(EnbCtx *enb, NrCell *c)
{
    if (c->nr_dc_scg_count <= 0)
        return;
    c->links.nr_dc = alloc_array<NrCell *>(c->nr_dc_scg_count);
    for (int i = 0; i < c->nr_dc_scg_count; i++) {
        const int id = c->nr_dc_scg_cell_ids[i];
        NrCell *d = nr_find_cell_by_id(enb, id);
        if (!d)
            fail("Could not find NR cell ID 0x%x\n", id);
        if (d == c)
            fail("The PCell cell ID 0x%x cannot be its own NR-DC PSCell candidate\n", id);
        if (c->fr2 && d->fr2)
            fail("FR2-FR2 NR-DC between cell ID 0x%x and 0x%x is not supported\n",
                 c->cell_common.cell_id, id);
        c->links.nr_dc[c->links.nr_dc_count++] = d;
    }
}

} // namespace

NrCell *
nr_find_cell_by_id(EnbCtx *enb, int cell_id)
{
    for (ListHead *pos = enb->nr_cell_list.next; pos && pos != &enb->nr_cell_list;
         pos = pos->next) {
        NrCell *c = list_entry(pos, NrCell, cell_common.kind_link);
        if (c->cell_common.cell_id == cell_id)
            return c;
    }
    return nullptr;
}

namespace
{

// Internal NR neighbours take the values of the cell they name; every
// neighbour joins the cell's neighbour SMTC or E-UTRA duplex bits.
void
resolve_ncells(EnbCtx *enb, NrCell *c)
{
    ListHead *l = &c->cell_common.ncell_list;
    for (ListHead *p = l->next; p && p != l; p = p->next) {
        LteNcell *n = list_entry(p, LteNcell, link);
        if (n->type == NCELL_TYPE_NR) {
            NrNcell *nn = reinterpret_cast<NrNcell *>(n);
            if (nn->cell_id >= 0 &&
                fill_nr_ncell_content(nn, nr_find_cell_by_id(enb, nn->cell_id), 0) < 0)
                exit(1);
        }
        nr_cell_ncell_smtc_add(c, n);
    }
}

} // namespace

void
enb_nr_resolve_nrcells_ids(EnbCtx *enb)
{
    for (ListHead *pos = enb->nr_cell_list.next; pos && pos != &enb->nr_cell_list;
         pos = pos->next) {
        NrCell *c = list_entry(pos, NrCell, cell_common.kind_link);
        c->links.dl_mu_max = c->mu;
        c->links.ul_mu_min = c->links.ul_mu_max = c->ul_mu;
    }
    for (ListHead *pos = enb->nr_cell_list.next; pos && pos != &enb->nr_cell_list;
         pos = pos->next) {
        NrCell *c = list_entry(pos, NrCell, cell_common.kind_link);
        resolve_ncells(enb, c);
        resolve_scells(enb, c);
        resolve_sul(enb, c);
        resolve_nr_dc(enb, c);
    }
}

void
nr_cell_links_free(NrCell *cell)
{
    NrCellLinks *l = &cell->links;
    if (l->a6)
        for (int i = 0; i < l->scell_count; i++)
            tvk_free(l->a6[i]);
    tvk_free(l->a6);
    tvk_free(l->scells);
    tvk_free(l->nr_dc);
    memset(l, 0, sizeof(*l));
}
