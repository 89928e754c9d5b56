/// Physical-layer and MAC parameters of an LTE cell and its resource layout:
/// the keys lte_cell_init() reads for the modulator, the demodulator and the
/// MAC scheduler, the values derived from them, the PUCCH, PRACH, SR, CQI
/// and SRS tables, the TDD pattern of the cell's RF port, the modulator and
/// demodulator creation and the summary lines of the log header.
///
/// The table functions are pure (no cell, no configuration) so that the
/// layout rules can be checked on their own. The step functions run inside
/// lte_cell_init() on the main thread, in the order of its steps; each
/// configuration error ends the process (status 10 on a value, status 1
/// through config_error_exit()).
#pragma once

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Tables and rules ---- */

/// DwPTS length in symbols by special-subframe configuration 0..9 and
/// downlink cyclic prefix (TS 36.211 Table 4.2-1; 0 where the extended-CP
/// configuration does not exist).
extern const uint8_t lte_dwpts_symbols[10][2];
/// Size M of the downlink association set of uplink subframe @p sf for TDD
/// configuration @p uldl_config (TS 36.213 Table 10.1.3.1-1); 0 for a
/// subframe without a set.
int lte_tdd_dl_assoc_size(int uldl_config, int sf);
/// CCEs of the control region for @p c control symbols (0..4) of a cell of
/// @p n_rb_dl RBs: 0 for c = 0, else floor(n_rb_dl (3c - 1) / 9).
int lte_cell_cce_count(int n_rb_dl, int c);
/// Bandwidth index of @p n_rb (6, 15, 25, 50, 75, 100 → 0..5), or -1.
int lte_cell_bw_index(int n_rb);
/// Automatic number of control symbols: 4 below 11 RBs, else 3.
int lte_cell_n_symb_cch_auto(int n_rb_dl);

/// TDD pattern of an RF port from a cell: @p out[0] downlink, @p out[1]
/// uplink, each {period, bursts, start and length of up to two bursts} in
/// symbols. @p dl_cp, @p ul_cp: 0 normal, 1 extended; @p dwpts, @p uppts in
/// symbols; @p subframe_offset moves every start back by that many
/// subframes.
void lte_cell_tdd_port_config(RfPortTddConfig out[2], int uldl_config, int dl_cp, int ul_cp,
                              int dwpts, int uppts, int subframe_offset);

/// Inputs of the per-subframe PUCCH RB count.
typedef struct LtePucchRbParams {
    int32_t tdd;         ///< TDD cell
    int32_t uldl_config; ///< TDD configuration
    int32_t n_rb_cqi;    ///< format-2 RBs (nRB-CQI)
    int32_t n1_pucch_an; ///< first dynamic ACK/NACK resource (n1PUCCH-AN)
    int32_t n_cce;       ///< CCEs of the configured control symbols
    int32_t r1;          ///< format-1 resources per RB
    int32_t br_only;     ///< only bandwidth-reduced UEs served
} LtePucchRbParams;
/// PUCCH RBs of each subframe 0..9 (0 for the non-uplink subframes of TDD).
void lte_cell_pucch_rb_count(uint8_t out[10], const LtePucchRbParams *p);

/// PRACH occasions of the 20-subframe window (two frames): @p map marks
/// every subframe a preamble covers, @p occasion gives its occasion index
/// (255 none), @p starts the start of each occasion followed by the same
/// + 20. @return the preamble format, or a negative value for a
/// configuration that does not exist (the outputs then say no PRACH).
int lte_cell_prach_map(uint8_t map[20], uint8_t occasion[20], int32_t starts[40], int *count,
                       int *duration, int config_index, int tdd, int uldl_config);

/// Automatic `prach_freq_offset`: 0 on 6 RBs and for TDD preamble format 4;
/// otherwise half (rounded up) of the largest PUCCH RB count among the
/// subframes of @p prach_map (TDD, 20 entries) or of subframe 0 (FDD).
int lte_cell_prach_freq_offset_auto(int n_rb_ul, int tdd, int prach_format,
                                    const uint8_t pucch_rbs[10], const uint8_t prach_map[20]);

/// First SRS configuration index of @p srs_period (2..320) for FDD or TDD
/// (TS 36.213 Tables 8.2-1 and 8.2-2), or -1 for an unsupported period
/// (2 for TDD included).
int lte_cell_srs_config_index_base(int srs_period, int tdd);
/// PRS configuration index (TS 36.211 Table 6.10.4.3-1) of @p period and
/// @p offset, or -1 for an unknown period.
int lte_cell_prs_config_index(int period, int offset);

/// ICIC shares of one direction: @p edge gets the RBs of the cell's
/// cell-edge share, @p centre (mode 2) its cell-centre region, as 128-bit
/// sets. @p dl: downlink (RBGs of @p rbg_size) or uplink (between the
/// PUSCH hopping regions of @p hop_offset); @p pci picks the share among
/// @p reuse; @p cc_portions cell-centre portions are added in mode 2. A
/// direction with mode 0 takes the whole band as its edge share.
void lte_cell_icic_shares(uint64_t edge[2], uint64_t centre[2], int dl, int mode, int reuse,
                          int cc_portions, int pci, int n_rb, int rbg_size, int hop_offset);

/// Holds a fixed PUSCH allocation (@p rb_start, @p rb_len) of subframe
/// @p sf against that subframe's PUCCH RBs: with half = ceil(PUCCH RBs / 2),
/// an allocation starting below half or ending beyond @p n_rb_ul - half
/// writes the collision warning to the standard error stream. The
/// allocation is kept. @return 1 on a collision, else 0.
int lte_cell_fixed_pusch_check(const uint8_t pucch_rbs[10], int n_rb_ul, int sf, int rb_start,
                               int rb_len);

/// Bandwidth-reduced PRACH frequency offset against the PUCCH RBs of
/// subframe 0: on more than 6 RBs, an offset below half of them (rounded
/// up) writes the Cat-M collision warning to the standard error stream.
/// @return 1 when it warned, else 0.
int lte_cell_br_prach_offset_check(int n_rb_ul, int pucch_rbs_sf0, int br_offset);

/// Text of a PRACH set-up code (-5..-2, other negative values).
const char *lte_cell_prach_error_text(int code);

/* ---- Steps of lte_cell_init() ---- */

/// Step 5: the modulator record's defaults and cell values, `p_b`, the TDD
/// pattern, the RF port's transmit stream and latency.
void lte_cell_phy_attach_port(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc);
/// Step 7: frame structure, CCEs, `long_range`, amplitudes, power keys,
/// PHICH, PBCH, `prach_config_index`.
void lte_cell_phy_frame(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc);
/// Step 8: the demodulator record, the port's receive stream, the PRACH
/// configurations, the detection thresholds and the dedicated preambles.
void lte_cell_phy_uplink(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc);
/// Step 9: dedicated-channel keys, `srs_dedicated`, power control and link
/// adaptation.
void lte_cell_phy_dedicated(LteCell *cell, const LteCellConfig *cc);
/// Step 10 (the keys of this module, after the UE limits, `t304`, the fill
/// and QAM keys): `inactivity_timer`, `prs`, `scell_cqi_lcm_period`, the
/// Direct-To-Cell checks of `ntn`, `test_mode`, `rb_power_measurement`.
void lte_cell_phy_cell_keys(LteCell *cell, const LteCellConfig *cc);
/// Step 12: PRACH map, PUCCH layout, PUSCH hopping, `prach_freq_offset`,
/// PRACH checks.
void lte_cell_layout(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc);
/// Step 13: the modulator and the demodulator (none without an RF port).
void lte_cell_phy_create(LteCell *cell, const LteCellConfig *cc);
/// Step 14: the SR, CQI and SRS maps and the summary lines of the log
/// header (written when the cell has a log).
void lte_cell_layout_summary(LteCell *cell);
/// GBR limits of the cell and their log header line.
void lte_cell_gbr_limits(LteCell *cell);
/// Frees what the steps above made.
void lte_cell_phy_end(LteCell *cell);

/// The uplink subframe callback the demodulator calls (subframe done,
/// PRACH results); the engine takes the events from here.
void lte_ul_demod_subframe_cb(void *arg, const LteUlDemodEvent *ev);

#ifdef __cplusplus
}
#endif
