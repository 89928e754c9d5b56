// Link-efficiency estimates and DL precoding of an NR UE (see the header).
#include "enb/nr_rrc/nr_link_eff.h"

#include "enb/lte_cell/erab.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_pdcch.h"

#include <math.h>
#include <string.h>

namespace
{

// Efficiency of each CQI, CQI tables 1 to 4 of TS 38.214 5.2.2.1 (Tables
// 5.2.2.1-2 to 5.2.2.1-5); CQI 0 (out of range) gives 0.
constexpr float kCqiEfficiency[4][16] = {
        {0, 0.1523f, 0.2344f, 0.377f, 0.6016f, 0.877f, 1.1758f, 1.4766f, 1.9141f, 2.4063f, 2.7305f,
         3.3223f, 3.9023f, 4.5234f, 5.1152f, 5.5547f},
        {0, 0.1523f, 0.377f, 0.877f, 1.4766f, 1.9141f, 2.4063f, 2.7305f, 3.3223f, 3.9023f, 4.5234f,
         5.1152f, 5.5547f, 6.2266f, 6.9141f, 7.4063f},
        {0, 0.0586f, 0.0977f, 0.1523f, 0.2344f, 0.377f, 0.6016f, 0.877f, 1.1758f, 1.4766f, 1.9141f,
         2.4063f, 2.7305f, 3.3223f, 3.9023f, 4.5234f},
        {0, 0.1523f, 0.377f, 0.877f, 1.4766f, 2.4063f, 3.3223f, 3.9023f, 4.5234f, 5.1152f, 5.5547f,
         6.2266f, 6.9141f, 7.4063f, 8.3301f, 9.2578f},
};

// UL efficiency by SNR -5 .. 30 dB: without and with transform precoding.
constexpr int kUlSnrMin = -5;
constexpr int kUlSnrCount = 36;
constexpr float kUlEfficiency[2][kUlSnrCount] = {
        {0.0586f, 0.0586f, 0.0781f, 0.0977f, 0.1934f, 0.2344f, 0.3066f, 0.377f,  0.6016f,
         0.877f,  1.0273f, 1.1758f, 1.3262f, 1.3281f, 1.4766f, 1.6953f, 2.1602f, 2.4063f,
         2.4063f, 2.5703f, 2.5703f, 3.0293f, 3.3223f, 3.9023f, 4.2129f, 4.8164f, 5.1152f,
         5.332f,  5.5547f, 5.5547f, 5.8906f, 6.5703f, 6.9141f, 7.1602f, 7.4063f, 7.4063f},
        {0.0586f, 0.0586f, 0.0586f, 0.0586f, 0.0977f, 0.1934f, 0.377f,  0.6016f, 0.877f,
         1.1758f, 1.3281f, 1.6953f, 1.9141f, 2.1602f, 2.5703f, 2.7305f, 3.016f,  3.0293f,
         3.6094f, 3.9023f, 4.5234f, 4.8164f, 5.332f,  5.5547f, 5.5547f, 5.5547f, 5.5547f,
         5.5547f, 5.5547f, 5.5547f, 5.5547f, 5.5547f, 5.5547f, 5.5547f, 5.5547f, 5.5547f},
};

// The CQI table (0..3 for CQI tables 1..4) that goes with a PDSCH MCS table
// (NR_MCS_TABLE_*).
int
cqi_table_of_mcs_table(int mcs_table)
{
    switch (mcs_table) {
    case NR_MCS_TABLE_256QAM:
        return 1;
    case NR_MCS_TABLE_64QAM_LOW_SE:
        return 2;
    case NR_MCS_TABLE_1024QAM:
        return 3;
    default:
        return 0;
    }
}

// Highest modulation order of a PDSCH MCS table (NR_MCS_TABLE_*).
int
max_qm_of_mcs_table(int mcs_table)
{
    switch (mcs_table) {
    case NR_MCS_TABLE_256QAM:
        return 8;
    case NR_MCS_TABLE_1024QAM:
        return 10;
    default:
        return 6;
    }
}

} // namespace

float
nr_cqi_table_efficiency(int cqi_table, float x)
{
    const float *t = kCqiEfficiency[cqi_table >= 0 && cqi_table < 4 ? cqi_table : 0];
    if (!(x >= 0)) // also NaN
        return t[0];
    if (x > 15)
        return t[15];
    const int d = (int)floorf(x);
    if (d >= 15)
        return t[15];
    const float f = x - (float)d;
    return t[d] * (1 - f) + t[d + 1] * f;
}

float
nr_ue_dl_cqi_efficiency(const NrUeServCell *sc, int cqi_table, float *eff_cqi)
{
    // The CSI report, once decoded, names its own table; the reports are
    // not decoded yet, so the given table or that of the first DL BWP
    // state's PDSCH applies.
    int table = cqi_table;
    if (table < 0)
        table = cqi_table_of_mcs_table(sc->dl_bwp_count > 0 ? sc->dl_bwps[0].mcs_table : 0);
    const int cqi = sc->cqi & 15;
    const float off =
            isnan(sc->cqi_offset_by_cqi[cqi]) ? sc->cqi_offset : sc->cqi_offset_by_cqi[cqi];
    const float x = (float)cqi + off;
    if (eff_cqi)
        *eff_cqi = x;
    return nr_cqi_table_efficiency(table, x);
}

void
nr_ue_update_dl_link_efficiency(NrUeServCell *sc)
{
    NrCell *cell = sc->cell;
    const int layers = sc->rank < cell->n_antenna_dl ? sc->rank : cell->n_antenna_dl;
    const float e = (float)layers * nr_ue_dl_cqi_efficiency(sc, -1, nullptr);
    sc->dl_eff = e;
    if (sc->sched_elem_index >= 0 && sc->sched_elem_index < cell->sched_elem_count)
        cell->sched_elems[sc->sched_elem_index].dl_efficiency = e;
    if (!sc->dl_eff_avg_valid) {
        sc->dl_eff_avg = e;
        sc->dl_eff_avg_valid = 1;
    } else {
        sc->dl_eff_avg = (1 - NR_DL_EFF_AVG_FACTOR) * e + NR_DL_EFF_AVG_FACTOR * sc->dl_eff_avg;
    }
    // The UE's DL GBR load follows its PCell's efficiency.
    NrUeCtx *ue = sc->ue_state;
    if (ue && sc->serv_cell_index == 0 && ue->c.gbr_dl_bitrate > 0)
        ue_update_dl_gbr_load(&ue->c);
}

float
nr_ul_estimate_efficiency(const NrUeUlCarrier *ul, int transform_precoding)
{
    if (ul->srs_csi.valid) {
        const float x = ul->snr_offset * 0.5f + (float)ul->srs_csi.cqi;
        return nr_cqi_table_efficiency(ul->srs_csi.cqi_table, x);
    }
    const float *t = kUlEfficiency[transform_precoding ? 1 : 0];
    const float s = ul->snr + ul->snr_offset;
    if (!(s >= (float)kUlSnrMin))
        return t[0];
    if (s > (float)(kUlSnrMin + kUlSnrCount - 1))
        return t[kUlSnrCount - 1];
    const int d = (int)floorf(s) - kUlSnrMin;
    if (d >= kUlSnrCount - 1)
        return t[kUlSnrCount - 1];
    const float f = s - floorf(s);
    return t[d] * (1 - f) + t[d + 1] * f;
}

void
nr_ue_dl_precoding(const NrUeServCell *sc, CFloat *w, int stride, int n_layer)
{
    const NrCell *cell = sc->cell;
    const int n = cell->n_antenna_dl > 0 ? cell->n_antenna_dl : 1;
    // The precoding from a CSI report (CRI, PMI) needs the decoded report;
    // until reports are decoded every UE takes the precoding without one.
    if (n_layer > 1) {
        // Layer l on antenna l mod N.
        for (int a = 0; a < n; a++)
            for (int l = 0; l < n_layer; l++)
                w[a * stride + l] = CFloat{a == l % n ? 1.0f : 0.0f, 0.0f};
        return;
    }
    CFloat beam[NR_MAX_DL_ANT];
    const int m = n < NR_MAX_DL_ANT ? n : NR_MAX_DL_ANT;
    nr_ssb_beam_weights(cell, sc->pathloss_ssb, beam, m);
    for (int a = 0; a < m; a++)
        w[a * stride] = beam[a];
}

void
nr_sc_update_dl_peak_tb(int kind, NrUeServCell *sc)
{
    // 1. Modulation and width: the first DL BWP state, or the largest of all.
    int qm = 0, n_rb = 0;
    const int count = kind == NR_PEAK_TB_ALL_BWPS ? sc->dl_bwp_count : (sc->dl_bwp_count > 0);
    for (int i = 0; i < count; i++) {
        const NrUeDlBwp *b = &sc->dl_bwps[i];
        const int q = max_qm_of_mcs_table(b->mcs_table);
        const int w = b->dl_bwp ? b->dl_bwp->rb_count : 0;
        if (q > qm)
            qm = q;
        if (w > n_rb)
            n_rb = w;
    }
    if (qm == 0)
        qm = 6;
    // 2. Layers: the serving cell's. The cell has no peak-layer limit of
    // its own, and the UE's maximum of DL layers comes with its
    // capabilities.
    int v = sc->max_layers ? sc->max_layers : 1;
    if (v < 1)
        v = 1;
    // 3. The width rounded up to a reference bandwidth.
    static const int kWidths[7] = {32, 66, 107, 135, 162, 217, 273};
    int N = 273;
    for (const int k : kWidths)
        if (n_rb <= k) {
            N = k;
            break;
        }
    // 4. TBS of 156 REs per RB at code rate 948/1024.
    int bg2 = 0;
    const int rate = 948 * 2;
    const int64_t n_info = (int64_t)156 * N * rate * qm * v;
    sc->dl_peak_tb_bits = 8 * nr_get_tb_len(&bg2, n_info, 11, rate);
}
