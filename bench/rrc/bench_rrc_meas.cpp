// Measurement configuration and carrier aggregation: building a MeasConfig
// and its delta for a cell with 32 neighbours on 4 carriers, and the SCell
// search over 500 band combinations, µs each.
#include "rrc_ue_harness.h"

#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "libcutils/alloc.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

struct MeasBench : rrc_test::RrcUeHarness {
    void TestBody() override {}
    LteMeasDesc desc = {};
    std::vector<LteNcell> ncells;
    LteUeCtx *ue = nullptr;

    void start()
    {
        SetUp();
        lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_ERROR);
        enb->data_hook = nullptr;
        for (LteCell *c : cells)
            init_list_head(&c->cell_common.ncell_list);
        desc.a1 = {1, 0, 60, 2, 4};
        desc.a2 = {1, 0, 50, 2, 4};
        desc.ho_intra = {1, 0, 3, 0, 0, 2, 2, 8, 0};
        desc.ho_inter = desc.ho_intra;
        desc.ho_equal = 1;
        desc.rsrp_filter_coeff = desc.rsrq_filter_coeff = 4;
        desc.s_measure = LTE_MEAS_ABSENT;
        cells[0]->meas.desc = &desc;
        cells[0]->meas.meas_gap_period = 40;
        ncells.resize(32);
        for (int i = 0; i < 32; i++) {
            LteNcell *n = &ncells[i];
            n->type = NCELL_TYPE_EUTRA;
            n->dl_earfcn = 2800 + 100 * (i % 4);
            n->n_id_cell = (uint16_t)(10 + i);
            n->individual_offset = 15 + (i % 3);
            n->allowed_meas_bandwidth = 2;
            n->neigh_cell_config = 1;
            n->tac_5gc = -1;
            list_add_tail(&n->link, &cells[0]->cell_common.ncell_list);
        }
        ue = msg3_ue();
        UeEutraCaps *k = &ue->c.eutra_caps;
        k->as_release = RRC_REL_10;
        k->bands = static_cast<UeBandCaps *>(tvk_mallocz(sizeof(UeBandCaps)));
        k->bands[0].band = 7;
        k->band_count = 1;
    }
    void stop()
    {
        free_all_ues();
        for (LteNcell &n : ncells)
            list_del(&n.link);
        cells[0]->meas.desc = nullptr;
        TearDown();
    }
};

void
BM_meas_config_build_delta(benchmark::State &st)
{
    MeasBench b;
    b.start();
    b.ue->meas_config = ue_meas_config_new();
    enb_build_meas_config(b.cells[0], b.ue, b.ue->meas_config);
    int flip = 0;
    for (auto _ : st) {
        // Alternate an offset so that every delta has something to say.
        b.ncells[0].individual_offset = 16 + (flip ^= 1);
        UeMeasConfig *p = ue_meas_config_new();
        enb_build_meas_config(b.cells[0], b.ue, p);
        LteRrc_MeasConfig d;
        memset(&d, 0, sizeof(d));
        benchmark::DoNotOptimize(enb_build_diff_meas_config(b.ue, &d, p));
        asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &d);
        ue_meas_config_free(p);
    }
    b.stop();
}

void
BM_scell_search_500(benchmark::State &st)
{
    // Cells on bands 7 and 3; 500 combinations, every tenth one holding both.
    LteCell *pc = tvk_new<LteCell>(), *sc = tvk_new<LteCell>();
    for (LteCell *c : {pc, sc}) {
        c->cell_common.type = CELL_TYPE_LTE;
        c->dl_mod_cfg.n_rb_dl = c->ul_demod_cfg.n_rb_ul = 100;
    }
    pc->cell_common.band = 7;
    sc->cell_common.band = 3;
    std::vector<BandCombDl> dl(1000);
    std::vector<BandCombUl> ul(1000);
    std::vector<BandCombBand> bands(1000);
    std::vector<BandComb> combs(500);
    for (int i = 0; i < 500; i++) {
        for (int k = 0; k < 2; k++) {
            const int j = 2 * i + k;
            dl[j].n_cc_dl = (uint8_t)(1 + (i % 2));
            for (int c = 0; c < 12; c++)
                dl[j].mimo[c] = (uint8_t)(2 << (i % 2));
            ul[j].n_cc_ul = 1;
            ul[j].mimo_ul = 1;
            BandCombBand &b = bands[j];
            b.band = (uint16_t)(k == 0 ? 7 : (i % 10 == 0 ? 3 : 20 + i % 40));
            b.ul = &ul[j];
            b.n_ul = 1;
            b.dl = &dl[j];
            b.n_dl = 1;
        }
        combs[i].bands = &bands[2 * i];
        combs[i].count = 2;
    }
    for (auto _ : st) {
        ScellBandReq r = {&pc->cell_common, 1, 2, 1, 3, 0, 0, 0};
        ScellBandCand c = {};
        c.cell = &sc->cell_common;
        c.ul_wanted = 1;
        c.dl_layers = c.dl_layers_4l = 4;
        ScellScore s;
        benchmark::DoNotOptimize(ue_find_scell_list_1(nullptr, &r, 1, combs.data(), 500, &c, 1,
                                                      &s, nullptr));
    }
    tvk_free(pc);
    tvk_free(sc);
}

} // namespace

BENCHMARK(BM_meas_config_build_delta)
        ->Name("rrc/meas_config_delta/32")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scell_search_500)->Name("rrc/scell_search/500")->Unit(benchmark::kMicrosecond);
