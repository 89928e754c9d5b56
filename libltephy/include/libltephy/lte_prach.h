/// PRACH configuration, preamble sequences and the preamble detector.
///
/// Configuration: preamble formats (LTE 0..4, NR long and short formats),
/// the subframes holding PRACH occasions in LTE frame structures 1 and 2
/// (TS 36.211 5.7.1), the configuration check, the dimensions of every
/// format at a sample rate, the 64 preambles of a cell (unrestricted and
/// restricted sets, TS 36.211 5.7.2, TS 38.211 6.3.3.1), the frequency-domain
/// preamble of one root and cyclic shift, and its precoded addition into
/// per-antenna subcarrier buffers. These are pure functions of their
/// arguments and read-only tables.
///
/// Detector (PrachDecoder): correlates the received PRACH symbols, one FFT
/// per repetition and antenna of the PRACH FFT size, with the root sequences
/// in the frequency domain and reports, per occasion, each detected preamble
/// with its timing advance, peak-to-mean ratio, power and frequency offset.
#pragma once

#include "libcutils/list.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FcsimState FcsimState;
typedef struct Fft2Plan Fft2Plan;
typedef struct LteInputDemod LteInputDemod;

/// Rows of the preamble format table.
enum {
    PRACH_FMT_0 = 0,  ///< LTE 0, NR 0
    PRACH_FMT_1 = 1,  ///< LTE 1
    PRACH_FMT_2 = 2,  ///< LTE 2
    PRACH_FMT_3 = 3,  ///< LTE 3, NR 1
    PRACH_FMT_4 = 4,  ///< LTE 4
    PRACH_FMT_NR2 = 5,
    PRACH_FMT_NR3 = 6,
    PRACH_FMT_A1 = 7, ///< first short format (A1 A2 A3 B1 B2 B3 B4 C0 C2 A1/B1 A2/B2 A3/B3)
    PRACH_FMT_COUNT = 19,
};

/// One row of the preamble format table.
typedef struct PrachFormat {
    uint8_t divisor; ///< 15 kHz / Delta_f_RA for long formats, 0 for short formats
    uint8_t n_rep;   ///< repetitions
    uint16_t cp;     ///< cyclic prefix, Ts (short formats: Ts 2^-mu)
    uint16_t l;      ///< sequence length (0: by prach_n_zc_index)
} PrachFormat;

extern const PrachFormat prach_format_table[PRACH_FMT_COUNT];
/// Sequence lengths by prach_n_zc_index.
extern const int16_t lte_prach_n_zc_table[4];
/// Subframe types of TS 36.211 Table 4.2-2 (0 D, 1 U, 2 S).
extern const uint8_t type_2_subframe_table[7][10];
/// UpPTS symbols of TS 36.211 Table 4.2-1 by special-subframe configuration, [normal, extended CP].
extern const uint8_t lte_uppts_symbols[10][2];

enum { SF_TYPE_D = 0, SF_TYPE_U = 1, SF_TYPE_S = 2 };

/// Dimensions of one format at one sample rate.
typedef struct PrachFormatConfig {
    int32_t n_zc;          ///< sequence length L
    int32_t cp;            ///< cyclic prefix, samples
    int32_t cp2;           ///< second cyclic prefix (B part of A/B formats; 0 for long formats)
    int32_t n_rep;         ///< repetitions
    int32_t up;            ///< PRACH FFT size / symbol FFT size when larger, else 1
    int32_t down;          ///< symbol FFT size / PRACH FFT size when larger, else 1
    int32_t k_bar;         ///< frequency offset, PRACH subcarriers
    int32_t prach_fft_len; ///< PRACH FFT size, samples
} PrachFormatConfig;

/// Result of prach_init_config(): the larger of the two FFT ratios and the remainder of its division.
typedef struct PrachRatio {
    int32_t ratio;
    int32_t rem;
} PrachRatio;

/// Input of the sequence functions.
typedef struct PrachConf {
    uint8_t format;               ///< format-table row
    uint8_t prach_mu;             ///< PRACH numerology (short formats)
    uint8_t prach_n_zc_index;     ///< index into lte_prach_n_zc_table (short formats)
    uint8_t zcz_config;           ///< zero-correlation-zone configuration 0..15
    uint8_t restricted_set;       ///< 0 unrestricted, 1 type A, 2 type B
    uint16_t root_sequence_index; ///< logical root index
} PrachConf;

/// One root sequence of a preamble list.
typedef struct PrachRootSlot {
    uint8_t n_preamble;     ///< preambles of this root
    uint8_t first_preamble; ///< first preamble index
    int16_t u;              ///< physical root
    int16_t d_u;            ///< cyclic shift of a Doppler shift of one subcarrier
} PrachRootSlot;

/// The 64 preambles of a PRACH configuration.
typedef struct PrachSeqList {
    uint8_t restricted_set;  ///< 0, 1 type A, 2 type B
    int32_t n_cs;            ///< N_CS
    int16_t c_v[64];         ///< cyclic shift per preamble
    uint8_t root_slot[64];   ///< root slot per preamble
    int32_t n_root;          ///< root count
    PrachRootSlot root[64];  ///< per root slot
} PrachSeqList;

/// One LTE PRACH configuration of a cell (five int32, as the cell set-up stores it).
typedef struct LtePrachEntry {
    int32_t root_sequence_index; ///< logical root index
    int32_t prach_config_index;  ///< 0..63
    int32_t high_speed;          ///< 0, 1 restricted type A, 2 type B
    int32_t zcz_config;          ///< zero-correlation-zone configuration
    int32_t freq_offset;         ///< prach-FrequencyOffset, RBs
} LtePrachEntry;

/// Occasions of one LTE PRACH configuration.
typedef struct LtePrachConfig {
    int32_t config_index;    ///< configuration index
    uint8_t occasions[20];   ///< frequency resources starting in subframe i of an even (0..9) / odd (10..19) frame
    uint8_t busy[20];        ///< occasion count of the preamble covering each subframe
    int32_t duration;        ///< preamble duration, subframes
    int32_t format;          ///< preamble format 0..4
    PrachFormatConfig fmt;   ///< dimensions
} LtePrachConfig;

/// Codes of lte_prach_check_config().
enum {
    LTE_PRACH_ERR_CONFIG = -2, ///< configuration not available
    LTE_PRACH_ERR_ZCZ = -3,    ///< zero-correlation-zone configuration out of range or not available
    LTE_PRACH_ERR_ROOT = -4,   ///< root index out of range
    LTE_PRACH_ERR_RB = -5,     ///< resource blocks do not fit
};

/// Preamble format 0..4 of an LTE configuration, or -1.
int lte_prach_get_format(int config_index, int tdd);

/// Fills the 20 occasion counts and the duration. @return format, or -1
int lte_gen_prach_subframe_config(uint8_t occasions[20], int *duration, int config_index, int tdd,
                                  int uldl_config);

/// @return 0 or an LTE_PRACH_ERR_* code
int lte_prach_check_config(const LtePrachEntry *e, int tdd, int uldl_config, int n_rb_ul);

/// Fills @p c (occasions, busy map, dimensions at sample-rate multiple @p a).
PrachRatio lte_prach_config_init(LtePrachConfig *c, int config_index, int tdd, int uldl_config,
                                 int a);

/// PrachConf of an LTE entry; prach_n_zc_index keeps the caller's value.
/// @return the format of the entry's configuration
int lte_prach_conf_init(PrachConf *pc, const LtePrachEntry *e, int tdd);

/// Dimensions of format row @p format at sample rate a x 1.92 MHz.
PrachRatio prach_init_config(PrachFormatConfig *c, int format, int prach_mu, int prach_n_zc_index,
                             int a, int carrier_mu);

/// Slots, RBs and symbols a preamble occupies. @return 0, -1 for an invalid combination
int nr_prach_get_occupancy(int16_t *n_slots, int16_t *n_rb, int32_t *n_symb, int format,
                           int prach_mu, int prach_n_zc_index, int pusch_mu);

/// Builds the 64 preambles of @p pc for sequence length @p n_zc.
void prach_init_config_seq(PrachSeqList *l, int n_zc, const PrachConf *pc);

/// L-point DFT of x_u((n + C_v) mod L), computed without an FFT.
/// @param twiddle L entries exp(-j 2 pi k / L)
void prach_gen_freq_seq(CFloat *out, int u, int c_v, int n_zc, const CFloat *twiddle);

/// Adds a precoded sequence into circular per-antenna buffers.
/// @param buf antenna a at buf + a x ant_stride, @p circ_len entries each
/// @param weights n_port entries: port p transmits seq x weights[p]
/// @param sim fading simulator (n_port transmit, n_ant receive antennas) or
///        NULL (the ports are then the buffer's first n_port antennas); with a
///        simulator @p sim_symb, @p first_sc and @p n_chan_points give its
///        symbol, first subcarrier and number of channel points
void prach_add_precoded_seq(CFloat *buf, int circ_len, int ant_stride, int n_ant, int start,
                            const CFloat *seq, int len, const CFloat *weights, int n_port,
                            const FcsimState *sim, int sim_symb, int first_sc, int n_chan_points);

// ---------------------------------------------------------------------------
// Detector
// ---------------------------------------------------------------------------

/// One detected preamble.
typedef struct PrachDetection {
    uint8_t preamble;    ///< preamble index 0..63
    uint8_t freq_valid;  ///< freq_offset is valid
    int16_t ta;          ///< timing advance, nearest integer, clamped at 0
    float ta_frac;       ///< timing advance, signed, fractional
    float peak_to_mean;  ///< dB
    float power;         ///< dB
    float freq_offset;   ///< Hz
} PrachDetection;

/// Result of one occasion, filled in place.
typedef struct PrachResult {
    uint16_t first_prb;     ///< first PRB of the occasion
    uint8_t zero;           ///< 0
    uint8_t config_index;   ///< PRACH configuration index of the cell (0..2)
    uint8_t freq_index;     ///< frequency-resource index
    int16_t search_width;   ///< frequency search width, subcarriers
    PrachDetection det[64]; ///< detections
    int32_t n_det;          ///< detection count
} PrachResult;

typedef struct PrachDecoder PrachDecoder;
typedef struct PrachSeqSet PrachSeqSet;
typedef struct PrachGroup PrachGroup;
typedef struct PrachTimeNode PrachTimeNode;

/// Completion of a group: (argument, result array, number of entries added).
typedef void PrachGroupDoneFn(void *arg, PrachResult *results, int n_results);

/// @return the decoder, or NULL when its inverse FFT plan cannot be made
PrachDecoder *prach_decoder_new(int format, int prach_mu, int prach_n_zc_index, int carrier_mu,
                                int a, int n_ant, int freq_est, int unnormalised);

/// Adds the PRACH stream to the registration @p reg. @return its stream index
int prach_decoder_add_stream(PrachDecoder *d, LteInputDemod *reg);

const PrachFormatConfig *prach_decoder_get_config(const PrachDecoder *d);

/// Correlation size N and oversampling G.
void prach_decoder_get_corr_size(const PrachDecoder *d, int *n, int *g);

/// @param threshold_given 1: @p threshold_db is used, else the default by repetitions
/// @return the set, or NULL on exhausted memory
PrachSeqSet *prach_decode_seq_init(PrachDecoder *d, const PrachConf *pc, int threshold_given,
                                   float threshold_db);
void prach_decode_seq_free(PrachSeqSet *set);
int prach_decode_seq_get_root_count(const PrachSeqSet *set);
/// The set's detection threshold as a linear power ratio.
float prach_decode_seq_get_threshold(const PrachSeqSet *set);
const PrachSeqList *prach_decode_seq_get_list(const PrachSeqSet *set);

/// New group appended to the decoder's list. @return NULL on exhausted memory
PrachGroup *prach_group_new(PrachDecoder *d, PrachGroupDoneFn *cb, void *arg,
                            PrachResult *results);

/// Adds one occasion. @return 0, -1 on exhausted memory
int prach_group_add(PrachGroup *g, PrachSeqSet *set, PrachResult *res, int k_offset,
                    int64_t start, int k_bar);

/// Registers one symbol request per time node with the input.
void prach_group_add_symbols(PrachGroup *g, LteInputDemod *reg, int stream_index);

/// First time node of a group (in ascending start order), or NULL; for callers
/// that feed the detector themselves.
PrachTimeNode *prach_group_first_node(PrachGroup *g);
/// Start time of a node.
int64_t prach_time_node_start(const PrachTimeNode *n);

/// Detects the preambles of one time node and frees it.
/// @param fft n_rep x n_ant rows of @p stride bins (repetition major), or NULL
/// @param order 0 natural (DC at prach_fft_len / 2), 1 or 2 through @p perm (16- or 32-bit)
void prach_decode_symb(PrachTimeNode *node, const CFloat *fft, int stride, int order,
                       const void *perm);

/// Delivers every group whose nodes are all decoded.
void prach_decoder_deliver(PrachDecoder *d);
/// Delivers every group, complete or not.
void prach_decoder_flush(PrachDecoder *d);
/// Flushes, frees the plan and the decoder.
void prach_decoder_free(PrachDecoder *d);

#ifdef __cplusplus
}
#endif
