/// Link-efficiency estimates of an NR UE: the DL spectral efficiency (bits
/// per resource element) from the UE's CQI with its smoothed average, the
/// UL efficiency from the SNR (or from SRS-based CSI), the peak DL
/// transport block per slot of a serving cell, and the PDSCH precoding of
/// the UE.
///
/// The tables are indexed directly and interpolated: every lookup costs a
/// constant time. Main thread only.
#pragma once

#include "enb/nr_rrc/nr_ue.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Smoothing factor of the UE's DL efficiency average (shared with the LTE
/// scheduler).
#define NR_DL_EFF_AVG_FACTOR 0.9f

/// nr_sc_update_dl_peak_tb() kind: the widest of all the UE's DL BWPs.
#define NR_PEAK_TB_ALL_BWPS 4

/// Efficiency (bits per RE) of CQI table @p cqi_table (0..3: TS 38.214
/// Tables 5.2.2.1-2 to -5) at the effective CQI @p x: clamped to 0..15 and
/// interpolated linearly between the neighbouring indices.
float nr_cqi_table_efficiency(int cqi_table, float x);

/// DL efficiency of @p sc from its CQI: the table of the last CSI report,
/// else @p cqi_table (>= 0), else the PDSCH MCS table of the first DL BWP
/// state; the CQI corrected by its per-CQI offset (or the global offset
/// when that is unknown). @p eff_cqi (may be null) gets the effective CQI.
float nr_ue_dl_cqi_efficiency(const NrUeServCell *sc, int cqi_table, float *eff_cqi);

/// Recomputes sc->dl_eff (min(DL antennas, rank) x the CQI efficiency), the
/// scheduled element's dl_efficiency and the smoothed dl_eff_avg.
void nr_ue_update_dl_link_efficiency(NrUeServCell *sc);

/// UL efficiency of carrier @p ul: from its SRS-based CSI when valid (the
/// caller multiplies by the SRS rank), else from its SNR + offset over the
/// table of @p transform_precoding (-5 .. 30 dB, interpolated).
float nr_ul_estimate_efficiency(const NrUeUlCarrier *ul, int transform_precoding);

/// The PDSCH precoding of @p sc for @p n_layer layers into @p w: one column
/// of N = the cell's DL antennas weights per layer, row n of layer l at
/// w[n x @p stride + l]. Without a CSI report (or more layers than its
/// rank): identity-like precoding for several layers, the beam of the UE's
/// SSB for one.
void nr_ue_dl_precoding(const NrUeServCell *sc, CFloat *w, int stride, int n_layer);

/// Recomputes sc->dl_peak_tb_bits: 8 x the TB size of 156 x N REs x 948/1024
/// at the highest modulation of the DL BWP's MCS table on the serving
/// cell's layers, N the BWP width rounded up to 32, 66, 107, 135, 162, 217
/// or 273. @p kind NR_PEAK_TB_ALL_BWPS: over all the UE's DL BWPs, else the
/// first DL BWP state.
void nr_sc_update_dl_peak_tb(int kind, NrUeServCell *sc);

#ifdef __cplusplus
}
#endif
