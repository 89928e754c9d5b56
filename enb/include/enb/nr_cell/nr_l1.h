/// NR layer-1 tables and helpers: transport block size, resource elements
/// per PRB, PUCCH sizing, bandwidth, raster and SSB helpers, DCI field widths,
/// the UL precoding-information lists, PDCCH hashing, the CSI codebook check,
/// SRS frequency position, RBG layout, VRB-to-PRB interleaving, the TDD
/// symbol pattern and PRACH occasions (TS 38.211, 38.212, 38.213, 38.214).
///
/// Pure functions over constant tables: none keeps state or logs, and only
/// the list builders allocate (through tvk_malloc; the caller frees). Every
/// function may be called from any thread.
#pragma once

#include "common/log.h"
#include "libltephy/nr_ul_rx.h"
#include "libltephy/rb_alloc.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constant tables ---- */

/// Values of the TBS table (TS 38.214 Table 5.1.3.2-1).
#define NR_TBS_TABLE_LEN 93
extern const uint16_t nr_tbs_table[NR_TBS_TABLE_LEN];

/// MCS tables.
enum {
    NR_MCS_TABLE_64QAM = 0,           ///< TS 38.214 Table 5.1.3.1-1
    NR_MCS_TABLE_256QAM = 1,          ///< Table 5.1.3.1-2
    NR_MCS_TABLE_64QAM_LOW_SE = 2,    ///< Table 5.1.3.1-3
    NR_MCS_TABLE_TP_64QAM = 3,        ///< Table 6.1.4.1-1 (transform precoding), q = 1
    NR_MCS_TABLE_TP_64QAM_LOW_SE = 4, ///< Table 6.1.4.1-2 (transform precoding), q = 1
    NR_MCS_TABLE_1024QAM = 5,         ///< Table 5.1.3.1-4
    NR_MCS_TABLE_COUNT = 6,
};

/// One MCS table: modulation order and target code rate of each regular MCS index.
typedef struct NrMcsTable {
    uint8_t last;      ///< highest regular MCS index
    uint8_t qm[32];    ///< modulation order Qm (1 = pi/2-BPSK)
    uint16_t rate[32]; ///< target code rate, units of 1/2048
} NrMcsTable;

/// The program's MCS tables, by NR_MCS_TABLE_*.
extern const NrMcsTable nr_mcs_tables[NR_MCS_TABLE_COUNT];

/// One row of a PRACH configuration table (TS 38.211 Tables 6.3.3.2-2 to -4).
typedef struct NrPrachConfigRow {
    uint8_t format;     ///< preamble format code (the PRACH_FMT_* rows of lte_prach.h)
    uint8_t x;          ///< n_SFN mod x = y
    uint8_t y;          ///< 255: y = 1 or 2
    uint64_t mask;      ///< subframes (FR1) or 60 kHz slots (FR2) that hold PRACH
    uint8_t start_symb; ///< starting symbol
    uint8_t n_slots;    ///< PRACH slots per subframe or 60 kHz slot (0 for long formats)
    uint8_t n_occ;      ///< time-domain occasions per PRACH slot (0 for long formats)
    uint8_t duration;   ///< occasion duration, symbols (0 for long formats)
} NrPrachConfigRow;

/// PRACH configuration tables.
enum {
    NR_PRACH_TABLE_FR1_PAIRED = 0,   ///< 256 rows
    NR_PRACH_TABLE_FR1_UNPAIRED = 1, ///< 263 rows (256..262: prach-ConfigurationIndex-v1610)
    NR_PRACH_TABLE_FR2 = 2,          ///< 256 rows
};

extern const NrPrachConfigRow nr_prach_config_fr1_paired[];
extern const NrPrachConfigRow nr_prach_config_fr1_unpaired[];
extern const NrPrachConfigRow nr_prach_config_fr2[];
extern const int nr_prach_config_fr1_paired_len;
extern const int nr_prach_config_fr1_unpaired_len;
extern const int nr_prach_config_fr2_len;

/// Row @p index of PRACH table @p table (NR_PRACH_TABLE_*), or null when the
/// index is outside the table.
const NrPrachConfigRow *nr_get_prach_config_row(int table, int index);

/// SRS bandwidth configuration (TS 38.211 Table 6.4.1.4.3-1): [C_SRS][b] = {m_SRS,b, N_b}.
extern const uint16_t nr_srs_bw_config[64][4][2];

/// PUCCH maximum code rate x 100 by maxCodeRate 0..6.
extern const uint8_t nr_pucch_max_code_rate_x100[7];

/// TDD period in 1/8 ms by period index (0.5, 0.625, 1, 1.25, 2, 2.5, 5, 10, 3, 4 ms).
extern const uint8_t nr_tdd_period_eighth_ms[10];

/* ---- Transport blocks and resource elements ---- */

/// Transport block size (TS 38.214 5.1.3.2) and LDPC base graph (TS 38.212 7.2.2).
/// @param[out] is_bg2 1 for base graph 2, 0 for base graph 1
/// @param[out] total_len null, or the bytes of the transport block with its
///             CRC and, when segmented, the code-block CRCs
/// @param n_info N_info in fixed point with @p scale_shift fractional bits
/// @param r code rate, units of 1/2048
/// @return TBS in bytes
int nr_get_tb_len2(int *is_bg2, int *total_len, int64_t n_info, int scale_shift, int r);

/// nr_get_tb_len2() without the total length.
int nr_get_tb_len(int *is_bg2, int64_t n_info, int scale_shift, int r);

/// TBS_LBRM in bits (TS 38.212 5.4.2.1) for @p qm, @p n_layers and a BWP of @p n_prb PRBs.
int nr_get_tb_len_lbrm(int qm, int n_layers, int n_prb);

/// Data REs per PRB of a PDSCH or PUSCH.
/// @param dmrs_type_idx 0 configuration type 1, 1 type 2
int nr_get_n_re_per_prb(int start_symb, int n_symb, int mapping_type_b, int type_a_pos, int add_pos,
                        int dmrs_len, int dmrs_type_idx, int cdm_groups, int is_pusch,
                        int dmrs_no_data, int freq_hopping);

/// Data REs per PRB of a PUSCH whose DMRS symbols carry no data.
/// @param[out] n_all over all symbols
/// @param[out] n_after_dmrs from the first DMRS symbol to the end
void nr_get_pusch_data_re(int start_symb, int n_symb, int mapping_type_b, int type_a_pos,
                          int add_pos, int dmrs_len, int freq_hopping, int *n_all,
                          int *n_after_dmrs);

/// The MCS table used: @p mcs_table unchanged without transform precoding,
/// else 0 -> 3, 1 -> 1, 2 -> 4.
int nr_get_pusch_mcs_table(int mcs_table, int transform_precoding);

/* ---- PUCCH sizing ---- */

/// UCI REs per PRB of a format 3 or 4 resource.
int nr_pucch_get_n_re_per_prb(int format, int n_symb, int add_dmrs, int hopping, int sf);

/// PRB count of a format 2 or 3 resource carrying @p n_bits UCI bits.
int nr_pucch_get_n_prb(int format, int max_code_rate, int max_prb, int n_symb, int add_dmrs,
                       int hopping, int pi2bpsk, int n_bits);

/// 1 when @p n_bits UCI bits fit the resource, else 0.
int nr_pucch_uci_fits(int format, int max_code_rate, int n_prb, int n_symb, int add_dmrs,
                      int hopping, int pi2bpsk, int sf, int n_bits);

/* ---- Frequency, bandwidth and SSB ---- */

/// The smallest channel bandwidth (MHz) whose maximum RB count at @p mu is at
/// least @p n_rb; 0 when none (FR1: mu 0..2, FR2: mu 2..3).
int nr_get_bw_mhz(int n_rb, int mu, int is_fr2);

/// Maximum RB count of @p bw_mhz at @p mu; 0 when not allowed.
int nr_get_max_n_rb(int bw_mhz, int mu, int is_fr2);

/// Channel raster step in Hz of @p band; 0 for an unknown band.
int nr_get_channel_raster(int band, int enhanced_channel_raster);

/// Step between allowed GSCN values of @p band; 1 for an unknown band.
int nr_get_gscn_step(int band, int ssb_mu, int mu, int n_rb);

/// L_max of the SSB (TS 38.213 4.1).
/// @param freq SSB carrier frequency, Hz
int nr_get_ssb_l_max(int64_t freq, int ssb_mu, int unpaired, int case_c);

/* ---- DCI field widths ---- */

/// Bits of the precoding-information-and-number-of-layers field of DCI 0_1.
/// @param subset 0 fully/partial/non-coherent, 1 partial/non-coherent, 2 non-coherent
/// @param full_power 0 none, 1 full power, 2 mode 1, 3 mode 2
int nr_get_dci_0_1_n_precoding_bits(int n_ports, int transform_precoding, int max_rank, int subset,
                                    int full_power);

/// Bits of the antenna-ports field of DCI 0_1.
int nr_get_dci_0_1_n_antenna_ports_bits(int dmrs_type2, int max_len, int transform_precoding);

/// Bits of the antenna-ports field of DCI 1_1.
int nr_get_dci_1_1_n_antenna_ports_bits(int dmrs_type2, int max_len);

/// One triple of a UL precoding-information list. Bit 0 of code starts a
/// further codebook-subset group (non-coherent, then partially, then fully
/// coherent); code / 2, when at least 1, is the first TPMI of the triple,
/// else the TPMIs continue after the previous triple of the same layer count.
typedef struct NrUlPrecodeEntry {
    uint8_t n_layers; ///< layers; 0 ends the list
    uint8_t count;    ///< consecutive field values
    uint8_t code;     ///< group start flag and first TPMI
} NrUlPrecodeEntry;

/// Number of UL precoding-information lists.
#define NR_UL_PRECODE_N_LISTS 9
/// The nine lists: 2 ports with transform precoding or max rank 1, the same
/// with full-power mode 1, 2 ports max rank 2, the same with full-power mode
/// 1; 4 ports with transform precoding or max rank 1, the same with
/// full-power mode 1, max rank above 1, max rank 2 with full-power mode 1,
/// max rank 3 or 4 with full-power mode 1.
extern const NrUlPrecodeEntry *const nr_ul_precode_info_lists[NR_UL_PRECODE_N_LISTS];

/// The UL precoding-information list of the case (2 or 4 ports, asserted).
/// @param full_power 0 none, 1 full power, 2 mode 1, 3 mode 2
const NrUlPrecodeEntry *nr_get_ul_precode_info_table(int n_ports, int transform_precoding,
                                                     int max_rank, int full_power);

/* ---- PDCCH, CSI and SRS ---- */

/// Y_0 .. Y_(count-1) of TS 38.213 10.1 for @p p_mod3 (p mod 3) and @p rnti
/// (values 0..65536).
void nr_pdcch_hash_sequence(int32_t *out, int count, int p_mod3, int rnti);

/// 1 for the report quantities with a PMI (1, 2, 3, 7), else 0.
int nr_csi_report_has_pmi(int report_quantity);

/// Type-I single-panel codebook configuration of a CSI report.
typedef struct NrCsiCodebookConfig {
    uint8_t n1;                     ///< N1
    uint8_t n2;                     ///< N2
    uint8_t mode;                   ///< codebook mode 1 or 2
    uint8_t ri_restriction;         ///< bit v - 1 allows rank v
    uint64_t subset_restriction[4]; ///< codebook subset restriction bitmap (not read here)
} NrCsiCodebookConfig;

/// Checks a codebook configuration against the CSI-RS port count.
/// @param[out] ri_bits, pmi_bits widths of the RI and PMI fields
/// @param[out] msg receives the error text on -1
/// @return 0, or -1 ("Incorrect number of CSI ports", "Inconsistent number of
///         antenna port in codebook (%d) and in CSI-RS (%d)", "zero or
///         inconsistent ri-restriction")
int nr_csi_check_codebook(const NrCsiCodebookConfig *cb, int report_quantity, int n_ports,
                          int *ri_bits, int *pmi_bits, char *msg, size_t msg_size);

/// An SRS resource for the frequency position.
typedef struct NrSrsResource {
    uint16_t freq_offset; ///< base RB offset
    uint8_t n_rrc;        ///< n_RRC (freqDomainPosition)
    uint8_t c_srs;        ///< C_SRS 0..63
    uint8_t b_srs;        ///< B_SRS 0..3
    uint8_t b_hop;        ///< b_hop 0..3
} NrSrsResource;

/// Start RB of the SRS in occasion @p n_srs (TS 38.211 6.4.1.4.3).
/// @param[out] m_srs m_SRS,B_SRS
int nr_srs_get_freq_pos(int *m_srs, const NrSrsResource *r, int n_srs);

/* ---- Resource allocation ---- */

/// RBG layout of a BWP (TS 38.214 5.1.2.2.1).
typedef struct NrRbgConfig {
    uint16_t bwp_start; ///< first PRB
    uint16_t bwp_end;   ///< start + size
    uint8_t rbg_size;   ///< P
    uint8_t rbg_count;  ///< RBG count
    uint16_t rbg_start; ///< the BWP start rounded down to a multiple of P
} NrRbgConfig;

/// Fills @p c. @return the RBG count; @p last_size (when not null) receives
/// (size + start mod P) mod P, the size of a short last RBG (0: full).
int nr_rbg_config_init(NrRbgConfig *c, int bwp_start, int bwp_size, int rbg_config2,
                       int *last_size);

/// PRB ranges of the set RBGs (bit count - 1 - i stands for RBG i).
/// @return 0, or -1 when memory is exhausted
int nr_rbg_bitmap_to_prb_list(RbAlloc *out, const NrRbgConfig *c, uint32_t bitmap);

/// PRBs of an interleaved VRB allocation (TS 38.211 7.3.1.6, R = 2).
/// @param bundle_size L: 2 or 4 (asserted)
/// @param start_aligned bundles counted from the BWP start (common search space)
/// @return 0, or -1 when memory is exhausted
int nr_vrb_to_prb_interleave(RbAlloc *out, int bwp_start, int bwp_size, int vrb_start,
                             int vrb_count, int bundle_size, int start_aligned);

/* ---- Slots, TDD and PRACH ---- */

/// Slots per TDD period, or -1 when the period is not a whole number of slots.
int nr_get_tdd_period_slots(int period_idx, int mu);

/// A TDD pattern (TS 38.213 11.1).
typedef struct NrTddPattern {
    uint8_t period_idx;   ///< index into nr_tdd_period_eighth_ms
    uint8_t period_slots; ///< period, slots of the reference numerology
    uint8_t n_dl_slots;   ///< full DL slots
    uint8_t n_dl_symbs;   ///< DL symbols of the next slot
    uint8_t n_ul_slots;   ///< full UL slots
    uint8_t n_ul_symbs;   ///< UL symbols of the slot before them
} NrTddPattern;

/// DL and UL symbols of every slot of 20 ms.
/// @param[out] dl_symbs 20 2^dl_mu entries: the first symbols of each slot
/// @param[out] ul_symbs 20 2^ul_mu entries: the last symbols of each slot
/// @param p2 null when there is one pattern
/// @return 0, or -1 with fewer than 6 DL or 2 UL symbols over 20 ms
int nr_build_tdd_slot_symbs(uint8_t *dl_symbs, int dl_mu, uint8_t *ul_symbs, int ul_mu, int ref_mu,
                            const NrTddPattern *p1, const NrTddPattern *p2);

/// One PRACH occasion.
typedef struct NrRachOccasion {
    uint16_t start_symb; ///< first symbol from the frame start, PRACH-numerology symbols
    uint8_t frame;       ///< frame y
    uint8_t slot;        ///< slot in the frame at the UL numerology
    uint8_t slot_symb;   ///< start inside that UL slot, PRACH symbols
    uint8_t b_format;    ///< 1 for the last occasion of a PRACH slot of the mixed A/B formats
    uint32_t index;      ///< position in the list
} NrRachOccasion;

/// Occasions of one slot of two frames.
typedef struct NrPrachSlotIndex {
    int32_t first; ///< first occasion, -1 when none
    int32_t count; ///< occasions
} NrPrachSlotIndex;

/// The PRACH occasions of two frames.
/// @param[out] occ new array (tvk_malloc; the caller frees; may be null when empty)
/// @param[out] n_occ occasions
/// @param[out] slot_index new array of 20 2^ul_mu entries, slot (y mod 2) 10
///             2^ul_mu + slot (tvk_malloc; the caller frees)
/// @param prach_mu PRACH numerology (short formats)
/// @param duration occasion duration, PRACH symbols
/// @param ul_symbs UL symbols per slot (20 ms at ul_mu), or null (paired spectrum)
/// @return 0, or -1 when memory is exhausted (nothing allocated)
int nr_build_prach_occasions(NrRachOccasion **occ, int *n_occ, NrPrachSlotIndex **slot_index,
                             const NrPrachConfigRow *row, int is_fr2, int prach_mu, int duration,
                             int ul_mu, const uint8_t *ul_symbs);

/* ---- Logging ---- */

/// Attaches a copy of the DCI record @p dci (@p len bytes) to the calling
/// thread's open log message; @p printer (the NR MAC's DCI printer) turns
/// the copy into text, with @p opaque, when the message is written.
/// @return 0, or -1 when nothing was attached (no record, or the layer keeps
///         no data blocks)
int nr_log_add_dci(LogCtx *log, const void *dci, int len, LogDataPrinterFn *printer, void *opaque);

/// Appends the received REs of a PUSCH result to the calling thread's open
/// log message: " re_symb=" with the RE count of each symbol, the samples
/// as block "re", the RE bitmap as block "re_bitmap" when present, then,
/// with channel estimates, " n_ant=" (above 1 antenna), " chan_interp="
/// (above 1), " chan_symb=" and the block "chan". Nothing happens when the
/// result holds no RE samples. The log takes over every buffer it is handed
/// and the result's pointer to it is cleared.
/// @param n_ant receive antennas of the estimates
void nr_log_add_re_data(LogCtx *log, NrPuschDesc *res, int n_ant);

#ifdef __cplusplus
}
#endif
