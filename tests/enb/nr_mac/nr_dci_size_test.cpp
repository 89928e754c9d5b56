// DCI sizes of an NR UE serving cell against a model of the field lists of
// TS 38.212 7.3.1.1.2 (0_1) and 7.3.1.2.2 (1_1) with the size alignment
// and the DCI size budget of 7.3.1.0, over configurations of a test cell
// changed in process; and antenna-port values against rows of TS 38.212
// Tables 7.3.1.1.2-8/-9 and 7.3.1.2.2-1/-2.
#include "enb/nr_mac/nr_dci_size.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_dl_bwp.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "enb/nr_cell/nr_ul_bwp.h"
#include "enb/nr_rrc/nr_ue.h"

#include <functional>
#include <gtest/gtest.h>
#include <math.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

// ceil(log2(x)) by floating point, 0 for x <= 1.
int
clog2(double x)
{
    return x <= 1 ? 0 : (int)ceil(log2(x) - 1e-9);
}

int
riv_bits(int n)
{
    return clog2(n * (n + 1) / 2.0);
}

int
model_freq(int ra_type, int n_rb, int n_rbg)
{
    if (ra_type == 0)
        return n_rbg;
    if (ra_type == 1)
        return riv_bits(n_rb);
    return std::max(n_rbg, riv_bits(n_rb)) + 1;
}

// Antenna ports of 0_1: Tables 7.3.1.1.2-6 to -23 have 4, 8 or 16 (type 1
// with or without transform precoding) and 16 or 32 (type 2) values.
int
model_ul_ap(int type2, int max_len, int tp)
{
    if (tp)
        return max_len == 2 ? 4 : 2;
    return (type2 ? 4 : 3) + (max_len == 2);
}

// Antenna ports of 1_1: Tables 7.3.1.2.2-1 to -4 have 16, 32, 32, 64 values.
int
model_dl_ap(int type2, int max_len)
{
    return (type2 ? 5 : 4) + (max_len == 2);
}

int
model_0_1(const NrUeServCell *sc, const NrUlBwp *b)
{
    const NrCell *cell = sc->cell;
    int n = 1 + 5 + 1 + 2 + 2 + 1; // identifier, MCS, NDI, RV, TPC, UL-SCH indicator
    n += model_freq(b->ra_type, b->rb_count, b->rbg.rbg_count);
    n += b->freq_hopping && b->ra_type != 0;
    const int n_tdra =
            cell->harq.use_ext_table ? cell->harq.n_pusch_tdra_ext : cell->harq.n_pusch_tdra;
    n += n_tdra ? clog2(n_tdra) : 4;
    n += sc->n_ul_harq_process == 32 ? 5 : 4;
    n += cell->pdsch_harq_ack_codebook == 0 ? 2 : 1;
    if (b->tx_config == 1) {
        double subsets = 0, c = 1;
        for (int k = 1; k <= std::min<int>(b->max_rank, b->ncb_srs_resources); k++) {
            c = c * (b->ncb_srs_resources - k + 1) / k;
            subsets += c;
        }
        n += b->ncb_srs_resources > 1 ? clog2(subsets) : 0;
    }
    int ap = 0, ptrs = 0;
    for (int i = 0; i < 2; i++)
        if (i == 0 || b->dmrs[i].present) {
            ap = std::max(ap, model_ul_ap(b->dmrs[i].type, b->dmrs[i].max_len, b->tf_precoding));
            ptrs |= b->dmrs[i].ptrs_present;
        }
    n += ap;
    n += 2 + sc->srs_req_ext;
    n += cell->csi.csi_request_bits;
    n += ptrs && !b->tf_precoding && b->max_rank > 1 ? 2 : 0;
    n += b->dynamic_beta_offsets ? 2 : 0;
    n += b->tf_precoding ? 0 : 1;
    return n;
}

int
model_1_1(const NrUeServCell *sc, const NrDlBwp *b)
{
    const NrCell *cell = sc->cell;
    const NrPdschBwp *p = &b->pdsch;
    int n = 1;
    n += clog2(sc->dl_bwp_count);
    n += model_freq(p->ra_type, b->rb_count, p->rbg.rbg_count);
    n += cell->harq.n_pdsch_tdra ? clog2(cell->harq.n_pdsch_tdra) : 4;
    n += p->vrb_to_prb_interleaver && p->ra_type != 0;
    n += p->prb_bundling_dynamic ? 1 : 0;
    n += (p->n_rm_group[0] > 0) + (p->n_rm_group[1] > 0);
    n += clog2(cell->csi.n_ap_zp_set + 1);
    n += 8 * (p->two_codewords ? 2 : 1); // MCS, NDI, RV per codeword
    n += sc->n_dl_harq_process == 32 ? 5 : 4;
    n += cell->pdsch_harq_ack_codebook ? 0 : sc->ue_state->n_serv_cells > 1 ? 4 : 2;
    n += 2 + 3; // TPC, PUCCH resource indicator
    n += clog2(cell->harq.n_dl_ack);
    int ap = 0;
    for (int i = 0; i < 2; i++)
        if (i == 0 || p->dmrs[i].present)
            ap = std::max(ap, model_dl_ap(p->dmrs[i].type, p->dmrs[i].max_len));
    n += ap;
    n += 2 + sc->srs_req_ext + 1; // SRS request, DMRS sequence initialisation
    return n;
}

struct Expect {
    int common, size_0_1, size_1_1, pad, fallback, dl_scale, ul_scale;
};

Expect
model(const NrUeServCell *sc)
{
    const NrCell *cell = sc->cell;
    const NrDlBwp *dl = sc->cur_dl_bwp->dl_bwp;
    const NrUlBwp *ul = sc->ul.cur_ul_bwp->ul_bwp;
    Expect e = {};
    const int dl_t1 = riv_bits(dl->rb_count), ul_t1 = riv_bits(ul->rb_count);
    e.common = std::max(dl_t1 + 28, ul_t1 + 20);
    e.pad = ul_t1 + 20 < e.common;
    if (!dl->has_dci_1_1)
        return e;
    e.size_0_1 = model_0_1(sc, ul);
    e.size_1_1 = model_1_1(sc, dl);
    e.size_0_1 += e.size_0_1 == e.common;
    e.size_1_1 += e.size_1_1 == e.common;
    const int dl_init =
            cell->coreset0_configured ? cell->coreset0_prb_count : cell->dl_bwp[0].rb_count;
    const int css_1_0 = riv_bits(dl_init) + 28;
    e.fallback = std::set<int>{css_1_0, e.common, e.size_0_1, e.size_1_1}.size() == 4;
    auto scale = [](int active, int init) {
        int k = 0;
        while (k < 3 && (2 << k) * init <= active)
            k++;
        return k;
    };
    if (e.fallback) {
        e.dl_scale = scale(dl->rb_count, dl_init);
        e.ul_scale = scale(ul->rb_count, cell->ul_bwp[0].rb_count);
    }
    return e;
}

class NrDciSize : public NrCellEnb
{
  protected:
    void SetUp() override
    {
        build("{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        ue = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
    }
    void TearDown() override
    {
        if (ue)
            nr_ue_free(ue);
        NrCellEnb::TearDown();
    }
    NrUeCtx *ue = nullptr;
};

TEST_F(NrDciSize, EveryNewServingCellHasItsSizes)
{
    NrUeServCell *sc = ue->serv_cells[0];
    NrCell *cell = sc->cell;
    ASSERT_EQ(sc->cur_dl_bwp->dl_bwp->rb_count, 106);
    // 106 RBs: 13-bit type-1 field, DCI 1_0 of 41 bits in the UE space.
    EXPECT_EQ(sc->dci.dl_type1_freq_bits, 13);
    EXPECT_EQ(sc->dci.common_size, 41);
    // The shipped-like cell monitors 0_1/1_1 on its initial BWP, whose
    // common-space DCI (CORESET#0) is smaller: four sizes, so the budget
    // fallback applies with K = 2 for 106 over 48 RBs.
    ASSERT_TRUE(cell->coreset0_configured);
    ASSERT_EQ(cell->coreset0_prb_count, 48);
    EXPECT_EQ(cell->svc.dci_1_0_size, 39);
    const Expect e = model(sc);
    EXPECT_EQ(sc->dci.size_0_1, e.size_0_1);
    EXPECT_EQ(sc->dci.size_1_1, e.size_1_1);
    EXPECT_EQ(sc->dci.fallback, 1);
    EXPECT_EQ(sc->dci.dl_rb_scale, 1);
    EXPECT_EQ(sc->dci.fallback_1_0_size, 39);
}

// Configurations of the UE's current BWPs changed in process; the cell's
// records are put back after each.
TEST_F(NrDciSize, SizesAgainstTheFieldLists)
{
    NrUeServCell *sc = ue->serv_cells[0];
    NrCell *cell = sc->cell;
    NrDlBwp *dl = const_cast<NrDlBwp *>(sc->cur_dl_bwp->dl_bwp);
    NrUlBwp *ul = const_cast<NrUlBwp *>(sc->ul.cur_ul_bwp->ul_bwp);
    const auto dl0 = std::make_unique<NrDlBwp>(*dl);
    const auto ul0 = std::make_unique<NrUlBwp>(*ul);
    const auto harq0 = std::make_unique<NrHarqTiming>(cell->harq);
    const uint8_t cb0 = cell->pdsch_harq_ack_codebook, csi0 = cell->csi.csi_request_bits;
    const int zp0 = cell->csi.n_ap_zp_set;
    const int dlh0 = sc->n_dl_harq_process, ulh0 = sc->n_ul_harq_process;
    ASSERT_GT(cell->harq.n_dl_ack, 0);

    struct Case {
        const char *name;
        std::function<void()> edit;
    };
    const std::vector<Case> cases = {
            {"shipped", [] {}},
            {"dci 0_0/1_0 only", [&] { dl->has_dci_1_1 = 0; }},
            {"52 RBs",
             [&] {
                 dl->rb_count = ul->rb_count = 52;
                 dl->pdsch.ra_type = ul->ra_type = 1;
             }},
            {"ul type 0 with transform precoding",
             [&] {
                 ul->ra_type = 0;
                 ul->tf_precoding = 1;
             }},
            {"ul dynamic switch, hopping, dmrs type 2 len 2",
             [&] {
                 ul->ra_type = 2;
                 ul->freq_hopping = 1;
                 ul->dmrs[0].type = 1;
                 ul->dmrs[0].max_len = 2;
             }},
            {"non-codebook 4 resources rank 2, ptrs, beta",
             [&] {
                 ul->tx_config = 1;
                 ul->ncb_srs_resources = 4;
                 ul->max_rank = 2;
                 ul->dmrs[0].ptrs_present = 1;
                 ul->dynamic_beta_offsets = 1;
                 cell->csi.csi_request_bits = 3;
             }},
            {"dl dynamic switch, interleaving, bundling, two codewords",
             [&] {
                 dl->pdsch.ra_type = 2;
                 dl->pdsch.vrb_to_prb_interleaver = 2;
                 dl->pdsch.prb_bundling_dynamic = 1;
                 dl->pdsch.two_codewords = 1;
                 dl->pdsch.dmrs[1] = dl->pdsch.dmrs[0];
                 dl->pdsch.dmrs[1].present = 1;
                 dl->pdsch.dmrs[1].type = 1;
                 dl->pdsch.dmrs[1].max_len = 2;
                 cell->csi.n_ap_zp_set = 3;
             }},
            {"32 processes, semi-static codebook, srs extension",
             [&] {
                 sc->n_dl_harq_process = sc->n_ul_harq_process = 32;
                 cell->pdsch_harq_ack_codebook = 1;
                 sc->srs_req_ext = 1;
             }},
            // 1 + 13 + 0 + 8 + 4 + 0 + 5 + 3 + 4 + 2 + 1 = 41 bits: as long
            // as 1_0, so one alignment bit.
            {"1_1 as long as 1_0",
             [&] {
                 dl->pdsch.ra_type = 1;
                 dl->pdsch.vrb_to_prb_interleaver = 0;
                 dl->pdsch.prb_bundling_dynamic = 0;
                 dl->pdsch.two_codewords = 0;
                 dl->pdsch.n_rm_group[0] = dl->pdsch.n_rm_group[1] = 0;
                 dl->pdsch.dmrs[0].type = 0;
                 dl->pdsch.dmrs[0].max_len = 1;
                 dl->pdsch.dmrs[1].present = 0;
                 cell->csi.n_ap_zp_set = 0;
                 cell->pdsch_harq_ack_codebook = 1;
                 cell->harq.n_pdsch_tdra = 1;
                 cell->harq.n_dl_ack = 8;
                 cell->harq.dl_ack_bits = 3;
             }},
    };
    int aligned = 0, fallbacks = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.edit();
        const int ret = nr_ue_compute_dci_sizes(sc);
        const Expect e = model(sc);
        EXPECT_EQ(sc->dci.common_size, e.common);
        EXPECT_EQ(sc->dci.pad_0_0, e.pad);
        EXPECT_EQ(sc->dci.size_0_1, e.size_0_1);
        EXPECT_EQ(sc->dci.size_1_1, e.size_1_1);
        EXPECT_EQ(sc->ul.cur_ul_bwp->dci.size, model_0_1(sc, ul));
        EXPECT_EQ(sc->dci.fallback, e.fallback);
        if (e.fallback) {
            EXPECT_EQ(sc->dci.dl_rb_scale, e.dl_scale);
            EXPECT_EQ(sc->dci.ul_rb_scale, e.ul_scale);
        }
        EXPECT_EQ(ret, dl->has_dci_1_1 ? e.size_1_1 : e.pad);
        aligned += dl->has_dci_1_1 && e.size_1_1 == e.common + 1;
        fallbacks += e.fallback;

        *dl = *dl0;
        *ul = *ul0;
        cell->harq = *harq0;
        cell->pdsch_harq_ack_codebook = cb0;
        cell->csi.csi_request_bits = csi0;
        cell->csi.n_ap_zp_set = zp0;
        sc->n_dl_harq_process = dlh0;
        sc->n_ul_harq_process = ulh0;
        sc->srs_req_ext = 0;
    }
    // The table does reach the alignment and the fallback.
    EXPECT_GE(aligned, 1);
    EXPECT_GE(fallbacks, 1);
    nr_ue_compute_dci_sizes(sc);
}

// The budget scaling index: the largest power of two not above the
// active-to-initial ratio, at most 8.
TEST_F(NrDciSize, BudgetScalingIndex)
{
    NrUeServCell *sc = ue->serv_cells[0];
    NrCell *cell = sc->cell;
    const int c0 = cell->coreset0_prb_count;
    const int c1 = cell->svc.dci_1_0_size;
    const struct {
        int init, want;
    } rows[] = {{106, 0}, {60, 0}, {53, 1}, {48, 1}, {27, 1}, {26, 2}, {24, 2}, {13, 3}, {6, 3}};
    int checked = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.init);
        cell->coreset0_prb_count = r.init;
        cell->svc.dci_1_0_size = 28 + nr_dci_freq_bits(r.init);
        nr_ue_compute_dci_sizes(sc);
        if (!sc->dci.fallback)
            continue; // sizes collided: no budget problem at this width
        EXPECT_EQ(sc->dci.dl_rb_scale, r.want);
        EXPECT_EQ(sc->dci.fallback_1_0_size, cell->svc.dci_1_0_size);
        checked++;
    }
    EXPECT_GE(checked, 6);
    cell->coreset0_prb_count = c0;
    cell->svc.dci_1_0_size = c1;
    nr_ue_compute_dci_sizes(sc);
}

// Rows of TS 38.212 Tables 7.3.1.2.2-1 (type 1, maxLength 1) and -2
// (type 1, maxLength 2): {CDM groups, front-load symbols, ports} -> value.
TEST(NrDciAntPort, DlTableRows)
{
    const struct {
        int max_len, cdm, front;
        std::vector<uint8_t> ports;
        int want;
    } rows[] = {
            {1, 1, 1, {0}, 0},           {1, 1, 1, {0, 1}, 2},        {1, 2, 1, {0}, 3},
            {1, 2, 1, {3}, 6},           {1, 2, 1, {0, 1}, 7},        {1, 2, 1, {0, 1, 2}, 9},
            {1, 2, 1, {0, 1, 2, 3}, 10}, {1, 2, 1, {0, 2}, 11},       {2, 2, 2, {0}, 12},
            {2, 2, 2, {7}, 19},          {2, 2, 2, {0, 1}, 20},       {2, 2, 2, {0, 4}, 24},
            {2, 2, 2, {0, 1, 4}, 26},    {2, 2, 2, {0, 2, 4, 6}, 30}, {1, 1, 1, {1, 0}, -1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(find_dl_dci_ant_port(0, r.max_len, r.front, r.cdm, (int)r.ports.size(),
                                       r.ports.data()),
                  r.want)
                << "ml " << r.max_len << " value " << r.want;
}

// Rows of TS 38.212 Tables 7.3.1.1.2-8 (rank 1) and -9 (rank 2), transform
// precoding off, DMRS type 1, maxLength 1.
TEST(NrDciAntPort, UlTableRows)
{
    const struct {
        int rank, cdm;
        std::vector<uint8_t> ports;
        int want;
    } rows[] = {
            {1, 1, {0}, 0},    {1, 1, {1}, 1},    {1, 2, {0}, 2},
            {1, 2, {3}, 5},    {2, 1, {0, 1}, 0}, {2, 2, {0, 1}, 1},
            {2, 2, {2, 3}, 2}, {2, 2, {0, 2}, 3}, {2, 1, {2, 3}, -1},
    };
    for (const auto &r : rows) {
        NrPuschDmrs d = {};
        d.n_cdm_groups = (uint8_t)r.cdm;
        d.dmrs_len = 1;
        for (size_t i = 0; i < r.ports.size(); i++)
            d.ports[i] = r.ports[i];
        EXPECT_EQ(find_ul_dci_ant_port(0, 0, 0, 1, r.rank, &d, 0, 0), r.want)
                << "rank " << r.rank << " value " << r.want;
    }
}

} // namespace
