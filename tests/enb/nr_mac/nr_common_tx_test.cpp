// Common downlink channels of an NR cell: DCI format 1_0 packing of the
// common RNTI kinds (TS 38.212 7.3.1.2.1), PDCCH candidate allocation
// (TS 38.213 10.1), the common PDSCH window, sizing and time-domain rows
// (TS 38.214 5.1.2, 5.1.3), and SIB1 and the other SI message in the slot
// descriptors of a standalone cell built from its configuration.
#include "../nr_cell/nr_cell_fixture.h"

#include "common/asn1.h"
#include "common/hook/tvk_hook.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_si_tx.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::string
bits(uint32_t v, int w)
{
    std::string s;
    for (int i = w - 1; i >= 0; i--)
        s += ((v >> i) & 1) ? '1' : '0';
    return s;
}

std::string
payload_bits(const uint8_t *p, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += ((p[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
    return s;
}

// Reads @p w bits at *@p pos of an MSB-first payload.
uint32_t
take(const uint8_t *p, int *pos, int w)
{
    uint32_t v = 0;
    for (int i = 0; i < w; i++, (*pos)++)
        v = (v << 1) | ((p[*pos >> 3] >> (7 - (*pos & 7))) & 1);
    return v;
}

// RIV of TS 38.214 5.1.2.2.2 back to {start, length} over @p n PRBs.
void
riv_decode(uint32_t riv, int n, int *start, int *len)
{
    for (int l = 1; l <= n; l++)
        for (int s = 0; s + l <= n; s++) {
            const uint32_t r = (l - 1) <= n / 2 ? (uint32_t)(n * (l - 1) + s)
                                                : (uint32_t)(n * (n - l + 1) + (n - 1 - s));
            if (r == riv) {
                *start = s;
                *len = l;
                return;
            }
        }
    *start = *len = -1;
}

// TBS of TS 38.214 5.1.3.2 for N_info <= 3824 (one code block).
int
tbs_bytes(int n_re, int qm, int rate_x2048)
{
    const double n_info = (double)n_re * qm * rate_x2048 / 2048.0;
    int n = 0;
    while ((1 << (n + 1)) <= (int)n_info)
        n++;
    n = n - 6 < 3 ? 3 : n - 6;
    int np = ((int)n_info >> n) << n;
    if (np < 24)
        np = 24;
    for (int i = 0; i < NR_TBS_TABLE_LEN; i++)
        if (nr_tbs_table[i] >= np)
            return nr_tbs_table[i] / 8;
    return -1;
}

} // namespace

// The common format 1_0 kinds and the broadcast MBS format 4_0 field by
// field: the order and widths of TS 38.212 7.3.1.2.1 and 7.3.1.5.1 with a
// 48-PRB CORESET#0 (11-bit frequency field), reserved bits up to the size
// of DCI 1_0 with C-RNTI (39 bits).
TEST(NrCommonTx, Dci10PackingOfTheCommonKinds)
{
    auto cell = std::make_unique<NrCell>();
    cell->coreset0_configured = 1;
    cell->coreset0_prb_count = 48;
    cell->n_rb_ul = 51;
    nr_cell_common_dci_sizes(cell.get());
    ASSERT_EQ(cell->svc.dci_1_0_freq_bits, 11); // ceil(log2(48 x 49 / 2))
    ASSERT_EQ(cell->svc.dci_1_0_size, 39);
    const uint32_t freq = 0x5a3, tdra = 9, vrb = 1, mcs = 19, rv = 2, si = 1, tbs = 2, smi = 3,
                   sm = 0xa5, lsb = 1, mcch = 2;
    struct Case {
        int kind;
        std::string want; // the fields in their order, before the reserved bits
    } cases[] = {
            {NR_DCI_RNTI_SI, bits(freq, 11) + bits(tdra, 4) + bits(vrb, 1) + bits(mcs, 5) +
                                     bits(rv, 2) + bits(si, 1)},
            {NR_DCI_RNTI_P, bits(smi, 2) + bits(sm, 8) + bits(freq, 11) + bits(tdra, 4) +
                                    bits(vrb, 1) + bits(mcs, 5) + bits(tbs, 2)},
            {NR_DCI_RNTI_RA,
             bits(freq, 11) + bits(tdra, 4) + bits(vrb, 1) + bits(mcs, 5) + bits(tbs, 2)},
            {NR_DCI_RNTI_RA_SFN, bits(freq, 11) + bits(tdra, 4) + bits(vrb, 1) + bits(mcs, 5) +
                                         bits(tbs, 2) + bits(lsb, 2)},
            // Format 4_0 (broadcast MBS), the MCCH with its change notification.
            {NR_DCI_RNTI_MCCH, bits(freq, 11) + bits(tdra, 4) + bits(vrb, 1) + bits(mcs, 5) +
                                       bits(rv, 2) + bits(mcch, 2)},
            {NR_DCI_RNTI_MTCH,
             bits(freq, 11) + bits(tdra, 4) + bits(vrb, 1) + bits(mcs, 5) + bits(rv, 2)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        NrPdcchAlloc a = {};
        nr_dci_common_init(cell.get(), &a, k.kind);
        const bool mbs = k.kind == NR_DCI_RNTI_MCCH || k.kind == NR_DCI_RNTI_MTCH;
        EXPECT_EQ(a.format, mbs ? NR_DCI_FMT_4_0 : NR_DCI_FMT_1_0);
        EXPECT_EQ(a.dci_size, 39);
        a.value[NR_DCI_F_FREQ] = freq;
        a.value[NR_DCI_F_TDRA] = tdra;
        a.value[NR_DCI_F_VRB_PRB] = vrb;
        a.value[NR_DCI_F_MCS] = mcs;
        a.value[NR_DCI_F_RV] = rv;
        a.value[NR_DCI_F_SI_IND] = si;
        a.value[NR_DCI_F_TB_SCALING] = tbs;
        a.value[NR_DCI_F_SHORT_MSG_IND] = smi;
        a.value[NR_DCI_F_SHORT_MSG] = sm;
        a.value[NR_DCI_F_LSB_SFN] = lsb;
        a.value[NR_DCI_F_MCCH_CHANGE] = mcch;
        uint8_t p[NR_DCI_MAX_BITS / 8];
        memset(p, 0xff, sizeof(p));
        const int n = nr_encode_dci(p, &a);
        EXPECT_EQ(n, (int)k.want.size());
        EXPECT_EQ(payload_bits(p, 39), k.want + std::string(39 - k.want.size(), '0'));
        for (size_t i = 5; i < sizeof(p); i++)
            EXPECT_EQ(p[i], 0) << i;
    }
    // A kind this packer does not know.
    NrPdcchAlloc a = {};
    nr_dci_common_init(cell.get(), &a, NR_DCI_RNTI_C);
    a.rnti_kind = 9;
    uint8_t p[NR_DCI_MAX_BITS / 8];
    EXPECT_EQ(nr_encode_dci(p, &a), -1);
}

// Candidates of TS 38.213 10.1 in a non-interleaved CORESET of 16 CCEs
// (48 PRBs from PRB 10, 2 symbols, 3 PRBs per REG bundle): the first free
// candidate wins, its PRBs are busy on its symbols only, freeing a PDCCH
// gives its CCEs back; a 12-CCE CORESET at level 8 has one start (CCE 0).
TEST(NrCommonTx, PdcchCandidateAllocation)
{
    auto cell = std::make_unique<NrCell>();
    NrCoreset cs[2] = {};
    cell->coresets = cs;
    cell->coreset_count = 2;
    NrCoreset *c = &cell->coresets[0];
    c->id = 1;
    c->start_symb = 0;
    c->n_ranges = 1;
    c->ranges[0] = {10, 48};
    c->n_rb = 48;
    c->duration = 2;
    c->reg_bundle_size = 6;
    nr_coreset_final_init(c);
    ASSERT_EQ(c->n_cce, 16);
    NrCoreset *d = &cell->coresets[1];
    *d = *c;
    d->id = 2;
    d->ranges[0] = {100, 36};
    d->n_rb = 36;
    nr_coreset_final_init(d);
    ASSERT_EQ(d->n_cce, 12);

    // Y = 3, two candidates of level 4: 4 x (3 + 0) = 12, then
    // 4 x ((3 + 2) mod 4) = 4.
    NrPdcchAlloc *a1 = nr_pdcch_alloc(cell.get(), 0, -1, 3, 2, 2, 0);
    ASSERT_NE(a1, nullptr);
    EXPECT_EQ(a1->cce_index, 12);
    EXPECT_EQ(a1->al, 2);
    NrPdcchAlloc *a2 = nr_pdcch_alloc(cell.get(), 0, -1, 3, 2, 2, 0);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a2->cce_index, 4);
    EXPECT_EQ(nr_pdcch_alloc(cell.get(), 0, -1, 3, 2, 2, 0), nullptr);
    EXPECT_EQ(c->pdcch_count, 2);
    EXPECT_EQ(cell->pdcch_list[0], a2); // the newest first
    // CCE k covers PRBs 10 + 3k .. 12 + 3k on symbols 0 and 1.
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 12], 0x3);
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 16 - 1], 0x3);
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 12 - 1], 0);
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 4], 0x3);
    // The same CORESET starting at symbol 2 does not meet them.
    NrPdcchAlloc *a3 = nr_pdcch_alloc(cell.get(), 0, 2, 3, 2, 2, 0);
    ASSERT_NE(a3, nullptr);
    EXPECT_EQ(a3->cce_index, 12);
    EXPECT_EQ(a3->start_symb, 2);
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 12], 0xF);
    // Freed: its CCEs are taken again.
    nr_pdcch_alloc_free(cell.get(), a2);
    EXPECT_EQ(c->pdcch_count, 2);
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 4], 0);
    NrPdcchAlloc *a4 = nr_pdcch_alloc(cell.get(), 0, -1, 3, 2, 2, 0);
    ASSERT_NE(a4, nullptr);
    EXPECT_EQ(a4->cce_index, 4);

    // 12 CCEs at level 8: E = 1, both candidates start at CCE 0.
    NrPdcchAlloc *b1 = nr_pdcch_alloc(cell.get(), 1, -1, 7, 2, 3, 0);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(b1->cce_index, 0);
    EXPECT_EQ(nr_pdcch_alloc(cell.get(), 1, -1, 7, 2, 3, 0), nullptr);
    // Level 16 in 12 CCEs, or no candidate: none.
    EXPECT_EQ(nr_pdcch_alloc(cell.get(), 0, -1, 0, 1, 5, 0), nullptr);
    EXPECT_EQ(nr_pdcch_alloc(cell.get(), 1, -1, 0, 1, 4, 0), nullptr);
    EXPECT_EQ(nr_pdcch_alloc(cell.get(), 0, -1, 0, 0, 0, 0), nullptr);

    nr_pdcch_reset(cell.get());
    EXPECT_EQ(c->pdcch_count, 0);
    EXPECT_EQ(cell->pdcch_list[0], nullptr);
    EXPECT_EQ(cell->pdcch_rb_symb[10 + 3 * 12], 0);
}

// PRB marks across the 64-bit words and the window complement.
TEST(NrCommonTx, PrbMarksAndWindow)
{
    uint64_t m[NR_PRB_BITMAP_WORDS] = {};
    nr_prb_mark(m, 60, 10);
    EXPECT_EQ(m[0], UINT64_C(0xF) << 60);
    EXPECT_EQ(m[1], UINT64_C(0x3F));
    uint64_t w[NR_PRB_BITMAP_WORDS] = {};
    nr_prb_window_mark(w, 5, 10, 320);
    for (int k = 0; k < 320; k++)
        EXPECT_EQ((w[k >> 6] >> (k & 63)) & 1, (uint64_t)(k < 5 || k >= 15)) << k;
}

namespace
{

const std::string kSib2 =
        "{'sib2': {'cellReselectionInfoCommon': {'q-Hyst': 'dB4'},"
        " 'cellReselectionServingFreqInfo': {'threshServingLowP': 2, 'cellReselectionPriority': 5},"
        " 'intraFreqCellReselectionInfo': {'q-RxLevMin': -70, 's-IntraSearchP': 31,"
        " 't-ReselectionNR': 1, 'deriveSSB-IndexFromCell': true}}}";

// A standalone 30 kHz TDD cell with one SSB and one SI message (SIB2,
// every 16 frames, windows of 20 slots).
std::string
sa_cell(const std::string &extra = "")
{
    std::string keys = nr_cell_test::nr_cell_keys;
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
           " sib_sched_list: [{si_periodicity: 16, content: {'message': {'c1':"
           " {'systemInformation': {'criticalExtensions': {'systemInformation':"
           " {'sib-TypeAndInfo': [" +
           kSib2 + "]}}}}}}}]" + extra + "}";
}

// What the slot descriptors of a cell carried, slot by slot.
struct SiTx {
    int sfn, slot;
    int si_ind, rv, mcs, tdra;
    int riv_start, riv_len;
    NrRbRange prb;
    int rv_pdsch, start_symb, n_symb;
    std::vector<uint8_t> tb;
    int cce, al, start_symb_pdcch;
};

// A PDSCH of another RNTI than SI-RNTI.
struct OtherPdsch {
    int sfn, slot, rnti;
    int start_symb, n_symb;
    std::vector<NrRbRange> ranges;
    int n_prb, mod;
    std::vector<uint8_t> tb;
    float amplitude;
    std::vector<CFloat> weights;
    int dmrs_add_pos, dmrs_cdm_groups;
};

class NrCommonTxCell : public nr_cell_test::NrCellEnb
{
  protected:
    // Runs @p n slots; @p each sees the cell with its current descriptor
    // between the slot start and nr_prepare_dl_tx().
    template <typename F> void run(int n, F each)
    {
        NrCell *c = nr_cell(0);
        RfPort *port = c->cell_common.rf_port;
        const int uspf = 10 << c->ul_mu;
        for (int s = 0; s < n; s++) {
            const int ul = 5 * uspf + s;
            nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(s + 1) * 23040);
            nr_cell_slot_start(c);
            each(c);
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            ASSERT_NE(h, nullptr);
            port->dl_list = nullptr;
            nr_dl_port_for_each_slot(&h->nr, visit, this);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
    static void visit(void *opaque, const NrCell *c, int sfn, int slot, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrCommonTxCell *>(opaque);
        self->slots_seen++;
        self->seen.push_back(sfn * c->slots_per_frame + slot);
        for (int i = 0; i < d->n_pdsch; i++) {
            const NrPdschDesc &p = d->pdsch[i];
            if (p.rnti != NR_SI_RNTI) {
                OtherPdsch o;
                o.sfn = sfn;
                o.slot = slot;
                o.rnti = p.rnti;
                o.start_symb = p.start_symb;
                o.n_symb = p.n_symb;
                o.ranges.assign(p.rb_alloc, p.rb_alloc + p.n_ranges);
                o.n_prb = p.n_prb;
                o.mod = p.cw[0].mod;
                o.tb.assign(p.cw[0].tb, p.cw[0].tb + p.cw[0].tb_len);
                o.amplitude = p.amplitude;
                o.weights.assign(p.precoding, p.precoding + c->n_antenna_dl);
                o.dmrs_add_pos = p.dmrs_add_pos;
                o.dmrs_cdm_groups = p.dmrs_cdm_groups;
                self->other.push_back(o);
                continue;
            }
            SiTx t = {};
            t.sfn = sfn;
            t.slot = slot;
            ASSERT_EQ(p.n_ranges, 1);
            ASSERT_EQ(p.n_codeword, 1);
            t.prb = p.rb_alloc[0];
            t.rv_pdsch = p.cw[0].rv_idx;
            t.start_symb = p.start_symb;
            t.n_symb = p.n_symb;
            t.tb.assign(p.cw[0].tb, p.cw[0].tb + p.cw[0].tb_len);
            EXPECT_EQ(p.amplitude, 1.0f);
            EXPECT_EQ(p.data_scrambling_id, c->n_id_cell);
            EXPECT_EQ(p.n_layer, 1);
            // Its DCI: the one SI-RNTI PDCCH of the slot.
            int found = 0;
            for (int g = 0; g < d->n_pdcch; g++) {
                const NrPdcchGroup &gr = d->pdcch[g];
                // What the modulator takes: ranges summing to the RB count,
                // whole CCEs, the DMRS start below every range.
                int sum = 0;
                for (int r = 0; r < gr.n_prb_reg; r++) {
                    sum += gr.prb_reg[r].count;
                    EXPECT_LE(gr.first_crb, gr.prb_reg[r].start);
                }
                EXPECT_EQ(sum, gr.n_rb);
                for (int e = 0; e < gr.n_entries; e++) {
                    const NrPdcchEntry &en = gr.entries[e];
                    if (en.rnti != NR_SI_RNTI)
                        continue;
                    found++;
                    EXPECT_LE(en.cce_index + (1 << en.log2_al), gr.n_rb * gr.duration / 6);
                    EXPECT_EQ(en.scrambling_rnti, 0);
                    EXPECT_EQ(en.payload_len, c->svc.dci_1_0_size);
                    int pos = 0;
                    const int nf = c->svc.dci_1_0_freq_bits;
                    const uint32_t riv = take(en.payload, &pos, nf);
                    t.tdra = (int)take(en.payload, &pos, 4);
                    EXPECT_EQ(take(en.payload, &pos, 1), 0u); // VRB-to-PRB
                    t.mcs = (int)take(en.payload, &pos, 5);
                    t.rv = (int)take(en.payload, &pos, 2);
                    t.si_ind = (int)take(en.payload, &pos, 1);
                    EXPECT_EQ(take(en.payload, &pos, en.payload_len - pos), 0u); // reserved
                    riv_decode(riv, c->coreset0_prb_count, &t.riv_start, &t.riv_len);
                    t.cce = en.cce_index;
                    t.al = en.log2_al;
                    t.start_symb_pdcch = gr.start_symb;
                }
            }
            EXPECT_EQ(found, 1) << sfn << "." << slot;
            self->tx.push_back(t);
        }
    }
    std::vector<SiTx> tx;
    std::vector<OtherPdsch> other; ///< PDSCHs of other RNTIs
    std::vector<int> seen;         ///< SFN x slots per frame + slot of each descriptor
    int slots_seen = 0;
};

} // namespace

// The common PDSCH of a slot: the SIB1 default-table row (entry 7 and
// above the same for both DMRS positions), REs per PRB, a DCI without
// PDSCH, the fewest PRBs that carry a payload, and a payload that needs the
// whole window failing when one PRB of it is used.
TEST_F(NrCommonTxCell, CommonPdschSizingAndWindow)
{
    build(sa_cell());
    NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->sa);
    ASSERT_TRUE(c->coreset0_configured);
    const int n20 = 20 << c->mu;
    bool checked = false;
    run(40, [&](NrCell *cell) {
        const int s20 = (int)(cell->cur_slot % n20);
        if (checked || !cell->dl_desc || cell->tdd.dl_symbs[s20] != 14 ||
            (cell->svc.sib1_pdcch_slots[2 * s20] != NR_SLOT_NO_SSB) ||
            nr_dl_alloc_slot(cell, cell->cur_slot)->vrb_interleaver == 0 ||
            cell->dl_desc->n_pdsch != 0)
            return;
        checked = true;
        NrSlotTiming *st = &cell->harq.slot[s20];
        const NrSlotTiming saved = *st;
        const int pos = cell->dmrs_type_a_pos;
        // Default table A, row 1 for position 2: S 2, L 12, DMRS on 2, 7, 11
        // with 2 CDM groups: 12 x 12 - 3 x 12 REs.
        st->sib1_row = 0;
        cell->dmrs_type_a_pos = 0;
        int mb, s0, l;
        ASSERT_EQ(nr_common_pdsch_tdra(cell, cell->cur_slot, 1, &mb, &s0, &l), 0);
        EXPECT_EQ(mb, 0);
        EXPECT_EQ(s0, 2);
        EXPECT_EQ(l, 12);
        EXPECT_EQ(nr_common_pdsch_n_re(cell, cell->cur_slot, 1), 108);
        // Row 4 for position 3: S 3, L 6.
        st->sib1_row = 3;
        cell->dmrs_type_a_pos = 1;
        ASSERT_EQ(nr_common_pdsch_tdra(cell, cell->cur_slot, 1, &mb, &s0, &l), 0);
        EXPECT_EQ(s0, 3);
        EXPECT_EQ(l, 6);
        // Row 9 (entry 8) for both positions: type B, S 5, L 2.
        for (int p = 0; p < 2; p++) {
            st->sib1_row = 8;
            cell->dmrs_type_a_pos = (uint8_t)p;
            ASSERT_EQ(nr_common_pdsch_tdra(cell, cell->cur_slot, 1, &mb, &s0, &l), 0);
            EXPECT_EQ(mb, 1);
            EXPECT_EQ(s0, 5);
            EXPECT_EQ(l, 2);
        }
        *st = saved;
        cell->dmrs_type_a_pos = (uint8_t)pos;

        NrDlBwp *bwp = &cell->dl_bwp[0];
        int ci = -1;
        for (int i = 0; i < cell->coreset_count && ci < 0; i++)
            if (cell->coresets[i].id == 0)
                ci = i;
        ASSERT_GE(ci, 0);
        const NrCoreset *c0 = &cell->coresets[ci];
        // A DCI without PDSCH.
        NrPdcchAlloc *a = nr_pdcch_alloc(cell, ci, -1, 0, 4, 2, 0);
        ASSERT_NE(a, nullptr);
        a->value[NR_DCI_F_MCS] = 7;
        EXPECT_EQ(nr_add_common_pdsch(cell, bwp, a, 0, nullptr, 0, NR_P_RNTI, 5, 0, 0, 0, nullptr),
                  0);
        EXPECT_EQ(a->value[NR_DCI_F_FREQ], 0u);
        EXPECT_EQ(a->value[NR_DCI_F_TDRA], 0u);
        EXPECT_EQ(a->value[NR_DCI_F_MCS], 0u);
        EXPECT_EQ(a->rnti_kind, NR_DCI_RNTI_P);
        EXPECT_EQ(cell->dl_desc->n_pdsch, 0);
        nr_pdcch_alloc_free(cell, a);

        // The window: CORESET#0's PRBs, everything else marked.
        uint64_t win[NR_PRB_BITMAP_WORDS];
        int wc, wn;
        nr_common_pdsch_window(win, &wc, &wn, cell, bwp, c0, cell->cur_slot);
        EXPECT_EQ(wc, cell->coreset0_prb_start);
        EXPECT_EQ(wn, cell->coreset0_prb_count);
        for (int k = 0; k < cell->n_rb_dl; k++)
            if (k < wc || k >= wc + wn) {
                EXPECT_EQ((win[k >> 6] >> (k & 63)) & 1, 1u) << k;
            }

        // The fewest PRBs for 100 bytes of SIB1 (REs of the slot's row).
        const NrMcsTable *t = &nr_mcs_tables[NR_MCS_TABLE_64QAM];
        const int mcs = 4;
        const int re = nr_common_pdsch_n_re(cell, cell->cur_slot, 1);
        int want_n = 1;
        while (tbs_bytes(want_n * re, t->qm[mcs], t->rate[mcs]) < 100)
            want_n++;
        std::vector<uint8_t> pl(100);
        for (size_t i = 0; i < pl.size(); i++)
            pl[i] = (uint8_t)(i * 7 + 1);
        a = nr_pdcch_alloc(cell, ci, -1, 0, 4, 2, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(nr_add_common_pdsch(cell, bwp, a, 2, pl.data(), 100, NR_SI_RNTI, mcs, 0, 0, 0,
                                      nullptr),
                  0);
        ASSERT_EQ(cell->dl_desc->n_pdsch, 1);
        const NrPdschDesc &p = cell->dl_desc->pdsch[0];
        EXPECT_EQ(p.n_prb, want_n);
        EXPECT_EQ(p.cw[0].tb_len, (uint32_t)tbs_bytes(want_n * re, t->qm[mcs], t->rate[mcs]));
        EXPECT_EQ(memcmp(p.cw[0].tb, pl.data(), 100), 0);
        EXPECT_EQ(p.cw[0].rv_idx, 2);
        int rs, rl;
        riv_decode(a->value[NR_DCI_F_FREQ], wn, &rs, &rl);
        EXPECT_EQ(rs, p.rb_alloc[0].start - wc);
        EXPECT_EQ(rl, want_n);
        EXPECT_EQ(a->value[NR_DCI_F_RV], 2u);
        EXPECT_EQ(a->value[NR_DCI_F_SI_IND], 0u);
        EXPECT_EQ(nr_dl_alloc_slot(cell, cell->cur_slot)->vrb_interleaver, 0);

        // A payload of the longest free run fails once one PRB of it is used.
        NrDlAllocSlot *e = nr_dl_alloc_slot(cell, cell->cur_slot);
        const int cap = nr_common_pdsch_capacity(cell, bwp, c0, cell->cur_slot, mcs, 0);
        ASSERT_GT(cap, 0);
        uint64_t keep[NR_PRB_BITMAP_WORDS];
        memcpy(keep, e->prb, sizeof(keep));
        nr_common_pdsch_window(win, &wc, &wn, cell, bwp, c0, cell->cur_slot);
        int run_start = 0;
        const int run_len = get_max_contiguous_rbs1(&run_start, win, NR_PRB_BITMAP_WORDS);
        ASSERT_GT(run_len, 1);
        nr_prb_mark(e->prb, run_start + run_len / 2, 1);
        std::vector<uint8_t> big((size_t)cap, 0x5a);
        NrPdcchAlloc *b = nr_pdcch_alloc(cell, ci, -1, 0, 4, 2, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(nr_add_common_pdsch(cell, bwp, b, 0, big.data(), cap, NR_P_RNTI, mcs, 0, 0, 0,
                                      nullptr),
                  -1);
        EXPECT_EQ(cell->dl_desc->n_pdsch, 1);
        memcpy(e->prb, keep, sizeof(keep));
        EXPECT_EQ(nr_add_common_pdsch(cell, bwp, b, 0, big.data(), cap, NR_P_RNTI, mcs, 0, 0, 0,
                                      nullptr),
                  0);
        ASSERT_EQ(cell->dl_desc->n_pdsch, 2);
        EXPECT_EQ(cell->dl_desc->pdsch[1].n_prb, run_len);
        EXPECT_EQ(b->rnti_kind, NR_DCI_RNTI_P);
        // Both DCIs are encoded at the slot's end (the P-RNTI one too).
    });
    EXPECT_TRUE(checked);
}

// A cell built from its configuration: SIB1 in the SS#0 occasion of even
// frames with the redundancy versions 0, 2, 3, 1 of its 20 ms repetition,
// the PDSCH TB the encoded SIB1 (zero padded), and SIB2's message in the
// slots of its window (the first 20 slots of every 16 frames).
TEST_F(NrCommonTxCell, SystemInformationOnAir)
{
    build(sa_cell());
    NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->sa && c->sib_enable);
    ASSERT_EQ(c->sib1_repetition_period, 2);
    ASSERT_GT(c->si.sib1_len, 0);
    ASSERT_EQ(c->si.n_sched_sibs, 1);
    ASSERT_EQ(c->si.sched_sibs[0].nb_segments, 1);
    const int spf = c->slots_per_frame;
    run(spf * 40, [](NrCell *) {});
    EXPECT_EQ(slots_seen, spf * 40);
    const std::vector<uint8_t> sib1(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len);
    const NrSiSegment &seg = c->si.sched_sibs[0].segments[0];
    const std::vector<uint8_t> sib2(seg.buf, seg.buf + seg.len);
    static const int kRv[4] = {0, 2, 3, 1};
    int n_sib1 = 0, n_si = 0;
    std::map<int, int> sib1_frames;
    for (const SiTx &t : tx) {
        SCOPED_TRACE(std::to_string(t.sfn) + "." + std::to_string(t.slot));
        EXPECT_EQ(t.mcs, c->pdsch.si_mcs);
        EXPECT_EQ(t.rv, t.rv_pdsch);
        EXPECT_EQ(t.riv_start, t.prb.start - c->coreset0_prb_start);
        EXPECT_EQ(t.riv_len, t.prb.count);
        const std::vector<uint8_t> &want = t.si_ind ? sib2 : sib1;
        ASSERT_GE(t.tb.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), t.tb.begin()));
        for (size_t i = want.size(); i < t.tb.size(); i++)
            EXPECT_EQ(t.tb[i], 0);
        EXPECT_LE(t.start_symb + t.n_symb, 14);
        if (t.si_ind == 0) {
            n_sib1++;
            // Even frames, in the cell's occasion slot, RV by (SFN / 2) mod 4.
            EXPECT_EQ(t.sfn % 2, 0);
            EXPECT_EQ(t.slot, c->svc.sib1_slot % spf);
            EXPECT_EQ(t.rv, kRv[(t.sfn / 2) % 4]);
            EXPECT_EQ(t.start_symb_pdcch, c->ss0_symb[0]);
            sib1_frames[t.sfn]++;
            // The default table A row of the slot (TDRA value = row - 1).
            EXPECT_EQ(t.tdra, c->harq.slot[t.sfn % 2 * spf + t.slot].sib1_row);
        } else {
            n_si++;
            const int w = nr_si_window_slots[c->si.si_window_length];
            EXPECT_LT((spf * t.sfn + t.slot) % (spf * 16), w);
            const int b = (spf * t.sfn + t.slot) % (spf * 16);
            EXPECT_EQ(t.rv, kRv[c->svc.si_window_map[2 * b + 1] & 3]);
        }
    }
    // 40 frames: a SIB1 in each of 20 even frames; SIB2 in 2 or 3 windows.
    EXPECT_EQ(n_sib1, 20);
    for (const auto &f : sib1_frames)
        EXPECT_EQ(f.second, 1) << f.first;
    EXPECT_GE(n_si, 2);
    EXPECT_EQ(c->sib1_tx, n_sib1);
    EXPECT_EQ(c->si_tx, n_si);
    // Every RV of the SIB1 cycle was seen.
    std::map<int, int> rvs;
    for (const SiTx &t : tx)
        if (t.si_ind == 0)
            rvs[t.rv]++;
    EXPECT_EQ(rvs.size(), 4u);
    EXPECT_EQ(nr_sib1_rv(6, 2), 1);
    EXPECT_EQ(nr_sib1_rv(8, 2), 0);
    EXPECT_EQ(nr_sib1_rv(32, 16), 0);
    EXPECT_EQ(nr_sib1_rv(8, 8), 2);
}

namespace
{

int g_hook_calls = 0;

int
count_modify(TvkHookCtx *, TvkHookPoint *)
{
    g_hook_calls++;
    return 0;
}

} // namespace

// A data hook that modifies broadcast messages sees SIB1 on its way out; a
// SIB1 longer than the hook's buffer (277 bytes) goes out without it, and
// the slot goes on.
TEST_F(NrCommonTxCell, DataHookSeesSib1UpToItsBuffer)
{
    build(sa_cell());
    NrCell *c = nr_cell(0);
    TvkHookCtx hook = {};
    hook.host_version = TVK_HOOK_HOST_VERSION;
    hook.modify = count_modify;
    c->cell_common.enb->data_hook = &hook;
    const int spf = c->slots_per_frame;
    g_hook_calls = 0;
    run(spf * 4, [](NrCell *) {});
    EXPECT_GE(g_hook_calls, 2); // SIB1 in frames 0 and 2 at least
    // A SIB1 of 300 bytes: its own bytes, then zeros.
    NrSiConfig *si = &c->si;
    auto *big = static_cast<uint8_t *>(asn1_mallocz(300));
    memcpy(big, si->sib1_buf, (size_t)si->sib1_len);
    asn1_free(si->sib1_buf);
    si->sib1_buf = big;
    si->sib1_len = 300;
    g_hook_calls = 0;
    tx.clear();
    run(spf * 4, [](NrCell *) {});
    EXPECT_EQ(g_hook_calls, 0);
    EXPECT_EQ(slots_seen, spf * 8);
    // Whatever of it was sent carries the long SIB1 unchanged.
    for (const SiTx &t : tx)
        if (t.si_ind == 0) {
            ASSERT_GE(t.tb.size(), 300u);
            EXPECT_TRUE(std::equal(big, big + 300, t.tb.begin()));
        }
    c->cell_common.enb->data_hook = nullptr;
}

namespace
{

// TBS of TS 38.214 5.1.3.2 for any N_info (code rate in 1/2048 units), bytes.
int
tbs_any_bytes(int n_re, int qm, int rate_x2048)
{
    const double n_info = (double)n_re * qm * rate_x2048 / 2048.0;
    if (n_info <= 3824)
        return tbs_bytes(n_re, qm, rate_x2048);
    const int n = (int)floor(log2(n_info - 24)) - 5;
    const double np = std::max(3840.0, std::ldexp(std::round((n_info - 24) / std::ldexp(1, n)), n));
    int tbs;
    if (rate_x2048 <= 512) {
        const int c = (int)ceil((np + 24) / 3816);
        tbs = 8 * c * (int)ceil((np + 24) / (8 * c)) - 24;
    } else if (np > 8424) {
        const int c = (int)ceil((np + 24) / 8448);
        tbs = 8 * c * (int)ceil((np + 24) / (8 * c)) - 24;
    } else {
        tbs = 8 * (int)ceil((np + 24) / 8) - 24;
    }
    return tbs / 8;
}

// DMRS symbols of a type A PDSCH from symbol 0 over @p ld symbols with
// dmrs-AdditionalPosition pos2 (TS 38.211 Table 7.4.1.1.2-3).
int
type_a_dmrs_symbols(int ld)
{
    if (ld < 8)
        return 1;
    if (ld < 10)
        return 2;
    return 3;
}

} // namespace

// The test-mode PDSCH: in every slot with DL symbols from symbol 0 whose
// configured RBs the common channels left free, one zero-data PDSCH per RB
// set (boosted RBGs with their MCS and amplitude, the others with theirs),
// MCS capped by the BWP's table, the TB size of the slot's REs, the layer
// on every antenna; nothing where SI took some of the RBs.
TEST_F(NrCommonTxCell, TestModePdschOnAir)
{
    build(sa_cell(", tm_pdsch: {rb_start: 0, l_crb: 25, mcs: 28, boosted_ratio: 0.5,"
                  " deboosted_mcs: 9, boosted_power: 2}"));
    NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->tm_pdsch.enabled && c->tm_pdsch.boosted);
    // The 256QAM table ends at MCS 27.
    c->dl_bwp[0].pdsch.mcs_table = 1;
    const int spf = c->slots_per_frame;
    run(spf * 4, [](NrCell *) {});
    // Slots whose SI or SSB took RBs of [0, 25).
    std::set<int> busy;
    for (const SiTx &t : tx)
        if (t.prb.start < 25)
            busy.insert(t.sfn * spf + t.slot);
    const bool ssb_overlaps = c->ssb_prb_start < 25;
    std::map<int, std::vector<const OtherPdsch *>> by_slot;
    for (const OtherPdsch &o : other)
        by_slot[o.sfn * spf + o.slot].push_back(&o);
    const double a = pow(10.0, 2 / 20.0);
    int slots_with_tm = 0;
    for (const auto &e : by_slot) {
        SCOPED_TRACE("slot " + std::to_string(e.first));
        ASSERT_EQ(e.second.size(), 2u);
        EXPECT_EQ(busy.count(e.first), 0u);
        slots_with_tm++;
        int covered[25] = {};
        for (const OtherPdsch *o : e.second) {
            const bool boosted = o->rnti == 0;
            ASSERT_LE(o->rnti, 1);
            EXPECT_EQ(o->start_symb, 0);
            EXPECT_GE(o->n_symb, 3);
            int n_prb = 0;
            for (const NrRbRange &r : o->ranges)
                for (int k = r.start; k < r.start + r.count; k++, n_prb++) {
                    ASSERT_LT(k, 25);
                    covered[k]++;
                    // RBG size 2 over 25 RBs: the odd RBGs 1, 3 .. 11 are boosted.
                    EXPECT_EQ((k / 2) % 2 == 1, boosted) << k;
                }
            EXPECT_EQ(n_prb, o->n_prb);
            // 256QAM table: MCS 27 (capped from 28) is 256QAM at 948/1024,
            // MCS 9 is 16QAM at 616/1024.
            const int qm = boosted ? 8 : 4, rate = boosted ? 1896 : 1232;
            EXPECT_EQ(o->mod, qm / 2);
            const int re = std::min(156, 12 * (o->n_symb - type_a_dmrs_symbols(o->n_symb)));
            EXPECT_EQ((int)o->tb.size(), tbs_any_bytes(n_prb * re, qm, rate));
            EXPECT_TRUE(std::all_of(o->tb.begin(), o->tb.end(), [](uint8_t b) { return b == 0; }));
            if (boosted)
                EXPECT_NEAR(o->amplitude, a, 1e-5);
            else
                EXPECT_NEAR(o->amplitude * o->amplitude * 13 + a * a * 12, 25, 1e-4);
            for (const CFloat &w : o->weights) {
                EXPECT_EQ(w.re, 1.0f);
                EXPECT_EQ(w.im, 0.0f);
            }
        }
        for (int k = 0; k < 25; k++)
            EXPECT_EQ(covered[k], 1) << k;
    }
    // Every DL slot free of SI and SSB on those RBs has it (DDDSU: the
    // special slot's 10 DL symbols too). The one SSB (30 kHz, case C) is in
    // slot 0 of even frames.
    int expected = 0;
    for (int n : seen) {
        const bool ssb_slot = ssb_overlaps && n % (2 * spf) == 0;
        if (nr_cell_slot_dl_symbols(c, n) >= 3 && !busy.count(n) && !ssb_slot)
            expected++;
        else
            EXPECT_EQ(by_slot.count(n), 0u) << "slot " << n;
    }
    EXPECT_GT(slots_with_tm, 0);
    EXPECT_EQ(slots_with_tm, expected);
}
