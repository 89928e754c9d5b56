// DCI sizes of an NR UE serving cell (see the header).
#include "enb/nr_mac/nr_dci_size.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_dl_bwp.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_ul_bwp.h"
#include "libcutils/assert.h"

#include <initializer_list>

namespace
{

// ceil(log2(n)), 0 for n <= 1.
int
ceil_log2(int n)
{
    int b = 0;
    while ((1 << b) < n)
        b++;
    return b;
}

// Frequency-domain assignment width for resource allocation @p ra_type
// (0 type 0, 1 type 1, 2 dynamic switch) over @p n_rb RBs in @p n_rbg RBGs.
int
freq_bits(int ra_type, int n_rb, int n_rbg)
{
    const int t1 = nr_dci_freq_bits(n_rb);
    switch (ra_type) {
    case 0:
        return n_rbg;
    case 1:
        return t1;
    default:
        return (n_rbg > t1 ? n_rbg : t1) + 1;
    }
}

// Time-domain assignment width for a list of @p n entries; the default
// table (no list) has 16 rows.
int
tdra_bits(int n)
{
    return n > 0 ? ceil_log2(n) : 4;
}

// SRS resource indicator of non-codebook transmission (TS 38.212 Tables
// 7.3.1.1.2-28 to -31): one value per non-empty subset of at most @p l_max
// of the @p n_res resources.
int
ncb_sri_bits(int n_res, int l_max)
{
    if (n_res <= 1)
        return 0;
    int n = 0;
    int c = 1; // C(n_res, k)
    for (int k = 1; k <= n_res && k <= l_max; k++) {
        c = c * (n_res - k + 1) / k;
        n += c;
    }
    return ceil_log2(n);
}

// Active-to-initial BWP size scaling index: log2 of the largest power of two
// not above @p active / @p initial, at most 3 (K = 8).
uint8_t
rb_scale(int active, int initial)
{
    if (initial <= 0)
        return 0;
    const int ratio = active / initial;
    uint8_t k = 0;
    while (k < 3 && (2 << k) <= ratio)
        k++;
    return k;
}

// The usable UL BWP state of a carrier, or null.
NrUeUlBwp *
carrier_bwp(const NrUeUlCarrier *c)
{
    if (!c->enabled || !c->has_pusch || !c->cur_ul_bwp || !c->cur_ul_bwp->ul_bwp)
        return nullptr;
    return c->cur_ul_bwp;
}

} // namespace

int
nr_ue_ul_bwp_dci_0_1_size(const NrUeServCell *sc, NrUeUlBwp *ub)
{
    const NrUlBwp *b = ub->ul_bwp;
    TVK_ASSERT(b);
    const NrCell *cell = ub->carrier && ub->carrier->cell ? ub->carrier->cell : sc->cell;
    auto &d = ub->dci;
    const int tp = b->tf_precoding ? 1 : 0;

    // 1. Frequency assignment; a hopping BWP spends 1 or 2 of the type-1
    // bits on the hopping offset and carries the hopping flag.
    d.type1_freq_bits = (uint8_t)nr_dci_freq_bits(b->rb_count);
    d.freq_bits = (uint8_t)freq_bits(b->ra_type, b->rb_count, b->rbg.rbg_count);
    const int hopping = b->freq_hopping && b->ra_type != 0;
    d.freq_hop_bits = (uint8_t)(hopping ? (b->rb_count < 50 ? 1 : 2) : 0);

    // 2. SRS resource indicator and precoding information.
    if (b->tx_config == 1) {
        d.sri_bits = (uint8_t)ncb_sri_bits(b->ncb_srs_resources, b->max_rank);
        d.precoding_bits = 0;
    } else {
        // A codebook BWP uses one SRS resource: no indicator.
        d.sri_bits = 0;
        const int ports = b->cb_srs_ports == 2 || b->cb_srs_ports == 4 ? b->cb_srs_ports : 1;
        d.precoding_bits = (uint8_t)nr_get_dci_0_1_n_precoding_bits(
                ports, tp, b->max_rank ? b->max_rank : 1, b->codebook_subset, b->full_power_mode);
    }

    // 3. Antenna ports: the wider of the mapping type A and B settings.
    int ap = 0;
    int ptrs = 0;
    for (int i = 0; i < 2; i++) {
        const NrPuschDmrs *m = &b->dmrs[i];
        if (!m->present && i > 0)
            continue;
        const int w = nr_get_dci_0_1_n_antenna_ports_bits(m->type, m->max_len, tp);
        if (w > ap)
            ap = w;
        ptrs |= m->ptrs_present;
    }
    d.ant_port_bits = (uint8_t)ap;

    // 4. and 5. PTRS-DMRS association, beta offsets, DMRS initialisation.
    d.ptrs_dmrs_bits = (uint8_t)(ptrs && !tp && b->max_rank > 1 ? 2 : 0);
    d.beta_offset_bits = (uint8_t)(b->dynamic_beta_offsets ? 2 : 0);
    d.dmrs_init_bits = (uint8_t)(tp ? 0 : 1);

    // The remaining fields.
    const NrHarqTiming *h = &cell->harq;
    d.time_bits = (uint8_t)tdra_bits(h->use_ext_table ? h->n_pusch_tdra_ext : h->n_pusch_tdra);
    d.harq_bits = (uint8_t)(sc->n_ul_harq_process == 32 ? 5 : 4);
    d.dai_bits = (uint8_t)(sc->cell->pdsch_harq_ack_codebook == 0 ? 2 : 1);
    d.srs_req_bits = (uint8_t)(2 + sc->srs_req_ext);
    d.csi_req_bits = sc->cell->csi.csi_request_bits;

    // 6. Identifier 1, MCS 5, NDI 1, RV 2, HARQ 4, DAI 1, TPC 2, SRS
    // request 2 and UL-SCH indicator 1 are always there.
    const int size = d.sri_bits + d.time_bits + hopping + d.ant_port_bits + d.freq_bits +
                     d.precoding_bits + d.csi_req_bits + sc->srs_req_ext + d.ptrs_dmrs_bits +
                     d.beta_offset_bits + d.dmrs_init_bits + (d.harq_bits - 4) + (d.dai_bits - 1) +
                     19;
    d.size = (uint8_t)size;
    return size;
}

int
nr_ue_compute_dci_sizes(NrUeServCell *sc)
{
    TVK_ASSERT(sc->cur_dl_bwp && sc->cur_dl_bwp->dl_bwp);
    NrCell *cell = sc->cell;
    const NrDlBwp *dl = sc->cur_dl_bwp->dl_bwp;
    auto &d = sc->dci;

    // 1. DL type-1 width.
    d.dl_type1_freq_bits = (uint8_t)nr_dci_freq_bits(dl->rb_count);

    // 2. DCI 0_1 of the NUL and SUL BWP states.
    NrUeUlBwp *nul = carrier_bwp(&sc->ul);
    NrUeUlBwp *sul = carrier_bwp(&sc->sul);
    int size_0_1 = 0;
    int ul_t1 = -1;
    for (NrUeUlBwp *ub : {nul, sul}) {
        if (!ub)
            continue;
        const int s = nr_ue_ul_bwp_dci_0_1_size(sc, ub);
        if (s > size_0_1)
            size_0_1 = s;
        if (ub->dci.type1_freq_bits > ul_t1)
            ul_t1 = ub->dci.type1_freq_bits;
    }

    // 3. DCI 0_0 and 1_0 share one size.
    int common = d.dl_type1_freq_bits + 28;
    if (ul_t1 >= 0 && ul_t1 + 20 > common)
        common = ul_t1 + 20;
    d.common_size = (uint8_t)common;
    d.pad_0_0 = (uint8_t)(ul_t1 >= 0 && ul_t1 + 20 < common);

    // 4. DCI 0_1 and 1_1.
    d.has_1_1 = dl->has_dci_1_1;
    d.fallback = 0;
    if (!d.has_1_1) {
        d.size_0_1 = d.size_1_1 = 0;
        d.ul_sul_ind_bits = 0;
        d.bwp_bits = d.freq_bits = d.time_bits = d.vrb_to_prb_bits = d.prb_bundling_bits = 0;
        d.rate_match_bits = d.zp_csi_rs_bits = d.harq_bits = d.dai_bits = 0;
        d.harq_timing_bits = d.ant_port_bits = d.srs_req_bits = 0;
        return d.pad_0_0;
    }
    d.ul_sul_ind_bits = (uint8_t)(nul && sul ? 1 : 0);
    if (size_0_1)
        size_0_1 += d.ul_sul_ind_bits;

    const NrPdschBwp *p = &dl->pdsch;
    d.bwp_bits = (uint8_t)(sc->dl_bwp_count <= 1 ? 0 : sc->dl_bwp_count == 2 ? 1 : 2);
    d.freq_bits = (uint8_t)freq_bits(p->ra_type, dl->rb_count, p->rbg.rbg_count);
    d.time_bits = (uint8_t)tdra_bits(cell->harq.n_pdsch_tdra);
    d.vrb_to_prb_bits = (uint8_t)(p->vrb_to_prb_interleaver && p->ra_type != 0 ? 1 : 0);
    d.prb_bundling_bits = (uint8_t)(p->prb_bundling_dynamic ? 1 : 0);
    d.rate_match_bits = (uint8_t)((p->n_rm_group[0] > 0) + (p->n_rm_group[1] > 0));
    d.zp_csi_rs_bits = (uint8_t)ceil_log2(cell->csi.n_ap_zp_set + 1);
    d.harq_bits = (uint8_t)(sc->n_dl_harq_process == 32 ? 5 : 4);
    d.dai_bits = (uint8_t)(cell->pdsch_harq_ack_codebook != 0               ? 0
                           : sc->ue_state && sc->ue_state->n_serv_cells > 1 ? 4
                                                                            : 2);
    d.harq_timing_bits = cell->harq.dl_ack_bits;
    int ap = 0;
    for (int i = 0; i < 2; i++) {
        const NrPdschDmrs *m = &p->dmrs[i];
        if (!m->present && i > 0)
            continue;
        const int w = nr_get_dci_1_1_n_antenna_ports_bits(m->type, m->max_len);
        if (w > ap)
            ap = w;
    }
    d.ant_port_bits = (uint8_t)ap;
    d.srs_req_bits = (uint8_t)(2 + sc->srs_req_ext);
    int size_1_1 = 1 + d.bwp_bits + d.freq_bits + d.time_bits + d.vrb_to_prb_bits +
                   d.prb_bundling_bits + d.rate_match_bits + d.zp_csi_rs_bits + 8 +
                   (p->two_codewords ? 8 : 0) + d.harq_bits + d.dai_bits + 5 + d.harq_timing_bits +
                   d.ant_port_bits + d.srs_req_bits + 1;

    // 5. Alignment: a UE-specific format as long as 0_0/1_0 gets a
    // padding bit, so that the UE tells them apart.
    if (size_0_1 == common)
        size_0_1++;
    if (size_1_1 == common)
        size_1_1++;
    d.size_0_1 = (uint8_t)size_0_1;
    d.size_1_1 = (uint8_t)size_1_1;

    // 6. DCI size budget of the PCell: at most three sizes besides the
    // ones scrambled by other RNTIs; with four, 0_0/1_0 of the UE-specific
    // space fall back to the common-space sizes.
    if (sc->serv_cell_index == 0) {
        const int sizes[4] = {cell->svc.dci_1_0_size, common, size_0_1, size_1_1};
        int distinct = 0;
        for (int i = 0; i < 4; i++) {
            int seen = 0;
            for (int j = 0; j < i; j++)
                seen |= sizes[j] == sizes[i];
            distinct += !seen;
        }
        if (distinct == 4) {
            d.fallback = 1;
            d.fallback_1_0_size = (uint8_t)cell->svc.dci_1_0_size;
            d.fallback_0_0_size = (uint8_t)cell->svc.dci_1_0_size;
            const int dl_init = cell->coreset0_configured ? cell->coreset0_prb_count
                                : cell->dl_bwp_count      ? cell->dl_bwp[0].rb_count
                                                          : cell->n_rb_dl;
            d.dl_rb_scale = rb_scale(dl->rb_count, dl_init);
            d.ul_rb_scale =
                    nul ? rb_scale(nul->ul_bwp->rb_count, sc->ul.cell->ul_bwp[0].rb_count) : 0;
            d.sul_rb_scale =
                    sul ? rb_scale(sul->ul_bwp->rb_count, sc->sul.cell->ul_bwp[0].rb_count) : 0;
        }
    }
    return size_1_1;
}
