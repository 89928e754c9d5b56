// Link-efficiency estimates of an NR UE: the CQI tables of TS 38.214
// 5.2.2.1 with their interpolation, the smoothed DL average, the UL table by
// SNR, the peak DL TB (TS 38.214 5.1.3.2 through nr_tbs_model.py) and the
// precoding without a CSI report.
#include "enb/nr_rrc/nr_link_eff.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_rrc/nr_ue.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sstream>
#include <string>

namespace
{

class NrLinkEff : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys + "}");
        ASSERT_FALSE(HasFatalFailure());
        ue = nr_ue_alloc1(nr_cell(0), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        sc = ue->serv_cells[0];
    }
    NrUeCtx *ue = nullptr;
    NrUeServCell *sc = nullptr;
};

TEST_F(NrLinkEff, CqiEfficiencyWithOffsets)
{
    sc->cqi = 10;
    sc->cqi_offset = 0;
    for (float &o : sc->cqi_offset_by_cqi)
        o = NAN;
    float x;
    EXPECT_FLOAT_EQ(nr_ue_dl_cqi_efficiency(sc, 0, &x), 2.7305f);
    EXPECT_FLOAT_EQ(x, 10.0f);
    sc->cqi_offset = 0.5f;
    EXPECT_NEAR(nr_ue_dl_cqi_efficiency(sc, 0, nullptr), (2.7305f + 3.3223f) / 2, 1e-5);
    // The per-CQI offset wins over the global one.
    sc->cqi_offset_by_cqi[10] = -1.0f;
    EXPECT_FLOAT_EQ(nr_ue_dl_cqi_efficiency(sc, 0, nullptr), 2.4063f);
    // Clamped at both ends; the other tables.
    EXPECT_FLOAT_EQ(nr_cqi_table_efficiency(0, -3), 0.0f);
    EXPECT_FLOAT_EQ(nr_cqi_table_efficiency(0, 17), 5.5547f);
    EXPECT_FLOAT_EQ(nr_cqi_table_efficiency(1, 15), 7.4063f);
    EXPECT_FLOAT_EQ(nr_cqi_table_efficiency(2, 1), 0.0586f);
    EXPECT_FLOAT_EQ(nr_cqi_table_efficiency(3, 15), 9.2578f);
}

TEST_F(NrLinkEff, AverageStartsAtTheFirstReport)
{
    for (float &o : sc->cqi_offset_by_cqi)
        o = NAN;
    sc->cqi_offset = 0;
    sc->rank = 2; // two layers on the cell's two antennas
    sc->dl_bwps[0].mcs_table = NR_MCS_TABLE_64QAM;
    sc->dl_eff_avg_valid = 0;
    sc->cqi = 12; // 3.9023
    nr_ue_update_dl_link_efficiency(sc);
    const float e = 2 * 3.9023f;
    EXPECT_FLOAT_EQ(sc->dl_eff, e);
    EXPECT_FLOAT_EQ(sc->dl_eff_avg, e);
    // A report of half the value (rank 1): 0.1 x e / 2 + 0.9 x e = 0.95 e.
    sc->rank = 1;
    nr_ue_update_dl_link_efficiency(sc);
    EXPECT_FLOAT_EQ(sc->dl_eff, e / 2);
    EXPECT_NEAR(sc->dl_eff_avg, 0.95f * e, 1e-5);
    // Layers are at most the cell's antennas.
    sc->rank = 4;
    nr_ue_update_dl_link_efficiency(sc);
    EXPECT_FLOAT_EQ(sc->dl_eff, 3.9023f * (float)nr_cell(0)->n_antenna_dl);
}

TEST_F(NrLinkEff, UlEfficiencyBySnr)
{
    NrUeUlCarrier *ul = &sc->ul;
    ul->srs_csi.valid = 0;
    ul->snr_offset = 0;
    struct {
        float snr;
        float t0, t1;
    } cases[] = {{31, 7.4063f, 5.5547f},
                 {-7, 0.0586f, 0.0586f},
                 {0, 0.2344f, 0.1934f},
                 {30, 7.4063f, 5.5547f},
                 {10.5f, (1.6953f + 2.1602f) / 2, (2.7305f + 3.016f) / 2}};
    for (const auto &c : cases) {
        ul->snr = c.snr;
        EXPECT_NEAR(nr_ul_estimate_efficiency(ul, 0), c.t0, 1e-5) << c.snr;
        EXPECT_NEAR(nr_ul_estimate_efficiency(ul, 1), c.t1, 1e-5) << c.snr;
    }
    // The offset moves the SNR; SRS-based CSI reads the CQI table instead.
    ul->snr = 9;
    ul->snr_offset = 1;
    EXPECT_NEAR(nr_ul_estimate_efficiency(ul, 0), 1.6953f, 1e-5);
    ul->srs_csi.valid = 1;
    ul->srs_csi.cqi_table = 0;
    ul->srs_csi.cqi = 10;
    ul->snr_offset = 1; // + 0.5 CQI
    EXPECT_NEAR(nr_ul_estimate_efficiency(ul, 0), (2.7305f + 3.3223f) / 2, 1e-5);
}

TEST_F(NrLinkEff, PeakTbRoundsTheWidthUp)
{
    // 51 RBs with 256QAM on 2 layers is counted as 66 RBs.
    NrDlBwp bwp = *sc->dl_bwps[0].dl_bwp;
    bwp.rb_count = 51;
    sc->dl_bwps[0].dl_bwp = &bwp;
    sc->dl_bwps[0].mcs_table = NR_MCS_TABLE_256QAM;
    sc->max_layers = 2;
    nr_sc_update_dl_peak_tb(0, sc);
    std::istringstream in(norvex_test::run_command(
            "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/nr_mac/nr_tbs_model.py " +
            std::to_string(156 * 66) + " 1896 8 2 " + std::to_string(156 * 51) + " 1896 8 2"));
    int n66 = 0, n51 = 0;
    in >> n66 >> n51;
    ASSERT_GT(n66, n51);
    EXPECT_EQ(sc->dl_peak_tb_bits, 8 * n66);
    // Kind 4 takes the widest BWP state.
    sc->dl_bwps[0].mcs_table = NR_MCS_TABLE_64QAM;
    nr_sc_update_dl_peak_tb(NR_PEAK_TB_ALL_BWPS, sc);
    EXPECT_LT(sc->dl_peak_tb_bits, 8 * n66);
}

TEST_F(NrLinkEff, PrecodingWithoutReport)
{
    const int n = nr_cell(0)->n_antenna_dl;
    ASSERT_GE(n, 2);
    CFloat w[16];
    for (CFloat &x : w)
        x = CFloat{9, 9};
    // Two layers: layer l on antenna l mod N, rows of stride 2.
    nr_ue_dl_precoding(sc, w, 2, 2);
    for (int a = 0; a < n; a++)
        for (int l = 0; l < 2; l++) {
            EXPECT_FLOAT_EQ(w[a * 2 + l].re, a == l % n ? 1.0f : 0.0f) << a << " " << l;
            EXPECT_FLOAT_EQ(w[a * 2 + l].im, 0.0f);
        }
    // One layer: the SSB beam (no SSB precoding here: 1 on every antenna).
    nr_ue_dl_precoding(sc, w, 3, 1);
    for (int a = 0; a < n; a++)
        EXPECT_FLOAT_EQ(w[a * 3].re, 1.0f);
}

} // namespace
