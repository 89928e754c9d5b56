// PUSCH receive front end: records shared by the preparation, estimation and
// equalisation files.
#pragma once

#include "libcutils/job.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_seq.h"
#include "libltephy/nr_uci_dec.h"

#include <stdint.h>

struct NrPuschRxState;

enum {
    NR_PUSCH_N_SYMB = 14,
    NR_PUSCH_MAX_OCC = 4,
    NR_PUSCH_MAX_LAYERS = 8,
    NR_PUSCH_MAX_PORTS = 12,
    NR_PUSCH_RB_GRANULARITY = 4,
};

// One RB range of one PUSCH inside one job. Per-symbol arrays are indexed by
// the symbol's position in the allocation.
struct NrPuschRbRange {
    NrPuschRxState *ps;
    uint16_t rb_start;  // absolute first RB (first hop)
    uint16_t rb_count;  // RBs
    uint16_t rb_offset; // RBs of the PUSCH before this entry
    uint8_t is_first;   // starts one of the PUSCH's allocation ranges
    uint8_t is_last;    // ends one
    int32_t data_off[NR_PUSCH_N_SYMB]; // first data RE within the symbol's data
    int32_t n_data[NR_PUSCH_N_SYMB];   // data REs
    int32_t n_re[NR_PUSCH_N_SYMB];     // REs before the exclusion of PT-RS samples
    // Measurement accumulators.
    float sig_sum;
    int32_t sig_count;
    float noise_sum;
    int32_t noise_count;
    CFloat ta_corr;
    int32_t ta_count;
    CFloat fo_corr;
    CFloat ptrs_corr[NR_PUSCH_N_SYMB];
    float evm_sum;
};

struct NrPuschJob {
    NrPuschRx *rx;
    int32_t rb_start;
    int32_t rb_span; // first to last RB, gaps included
    NrPuschRbRange *e;
    int32_t n_e, cap_e;
    int32_t re_stride;  // 12 rb_span rounded up to 8
    int32_t max_layers; // at least 1
};

// Sweep state of one allocation range while the jobs are filled.
struct NrPuschRangeState {
    int32_t active;
    uint16_t rb_start;
    uint16_t rb_end;
    uint16_t pos;
};

// Private receive state of one PUSCH of the slot (not the MAC's record of
// the same purpose, hence its name).
struct NrPuschRxState {
    NrPuschDesc *pd;
    int32_t hop;   // RBs added from the half-way symbol on
    int32_t start; // first symbol
    int32_t nsym;  // symbols
    int32_t half;  // first symbol of the second hop
    int32_t n_occ;
    int32_t dmrs_len; // symbols per occasion, 1 or 2
    uint8_t dmrs_flag[NR_PUSCH_N_SYMB]; // by absolute symbol
    int32_t data_off[NR_PUSCH_N_SYMB + 1];
    uint8_t *re_map; // nsym rows of 12 n_prb bytes, 0 = data
    int32_t dmrs_symb[NR_PUSCH_MAX_OCC];
    uint8_t cdm_used[3];
    uint8_t cdm_mask;
    int32_t n_cdm;
    uint8_t port_layer[NR_PUSCH_MAX_PORTS];
    // Symbol information, by allocated symbol.
    uint8_t sym_occ[NR_PUSCH_N_SYMB];
    uint8_t sym_interp[NR_PUSCH_N_SYMB];
    CFloat w0[NR_PUSCH_N_SYMB], w1[NR_PUSCH_N_SYMB];
    NrPuschRbRange **entries;
    int32_t n_entries, cap_entries;
    // PT-RS.
    uint8_t ptrs_flag[NR_PUSCH_N_SYMB]; // by absolute symbol
    int32_t ptrs_symbs[NR_PUSCH_N_SYMB];
    int32_t n_ptrs;
    int32_t ptrs_re_per_symb;
    int32_t k_ref_rb, k_ref_re;
    int32_t ptrs_off[16];
    int32_t ptrs_track;
    // Codewords.
    int32_t cw_layers[2];
    int32_t cw_qm[2];
    uint32_t cw_cinit[2];
    float inv_beta;
    // DMRS references: per occasion and symbol of the occasion, per CDM-group
    // sequence, Gold bits (CP-OFDM) or the low-PAPR sequence (transform
    // precoding).
    uint8_t *dmrs_bits; // [occ][l'][seq][bits_stride]
    int32_t bits_stride, n_seq;
    CFloat *dmrs_seq; // [occ][l'][6 n_prb]
    int32_t decim;
    int32_t est_stride;
    CFloat *chan; // [occ][ant][layer][est_stride]
    int32_t irc;
    CFloat *whiten; // per RB n_ant x n_ant, lower triangular
    int32_t whiten_rb_stride;
    CFloat *tp_eq; // [sym][re_stride]
    float noise_var;
    int32_t total_re;
    int32_t n_re, re_stride;
    float dft_scale, llr_scale;
    CFloat phase[NR_PUSCH_N_SYMB];
    int8_t *llr[2];
    int32_t llr_len[2];
    uint8_t *scr[2];
    float sig_power;             // measured signal power per RE, grid units
    LteHarqResult dec_stats[2];  // decode statistics per codeword
    int32_t skip;    // covers a missing symbol
    int32_t valid;   // prepared
    int32_t refused; // request refused: passed over
};

struct NrPuschRx {
    NrPuschRxConfig cfg;
    NrSeqTables *seq;
    NrSeqTables *seq_own;
    Fft2Plan *idft[NR_DFT_SIZE_COUNT];
    int32_t own_idft;
    int32_t slots_per_sf;
    // Slot.
    NrPuschRxSlot slot;
    NrPuschDesc *list;
    int32_t count;
    NrPuschRxState *ps;
    int32_t n_ps, cap_ps;
    NrPuschJob *jobs;
    int32_t n_jobs, cap_jobs;
    int32_t (*decode)[2];
    int32_t n_decode, cap_decode;
    int32_t stage_b;
    int32_t tp_first, tp_last; // inverse-DFT symbol range, tp_last < tp_first: none
    int32_t thr_a, thr_b, thr_last;
    int32_t ab_count;
    int32_t mu_mimo_mode;
    // UCI decoding.
    NrUciDec uci;
    RmDecodeTable *rm_own;
};

// Block-error prediction through the attached channel simulators
// (nr_bler_model.cpp), @p ref_power the noise reference of the simulated SNR.
void nr_psch_sim_bler(int n_ant, float ref_power, const NrPuschRxState *ps, NrPuschDesc *pd);
// Estimation (nr_pusch_est.cpp).
void nr_demod_psch_chan_est(NrPuschJob *job, NrPuschRx *rx);
void nr_demod_psch_ptrs_corr(NrPuschJob *job, NrPuschRx *rx);
void nr_demod_psch_meas_end(NrPuschRx *rx);
// Equalisation (nr_pusch_eq.cpp).
void nr_demod_psch_range_job(NrPuschJob *job, NrPuschRx *rx);
void nr_demod_psch_mu_mimo(NrPuschJob *job, NrPuschRx *rx);
void nr_demod_psch_ifft(NrPuschRx *rx, int symb);
void nr_demod_psch_tp_demap(NrPuschJob *job, NrPuschRx *rx);

static inline bool
nr_pusch_covers_missing(const NrPuschRx *rx, const NrPuschRxState *ps)
{
    uint32_t span = ((1u << ps->nsym) - 1u) << ps->start;
    return (rx->slot.missing_mask & span) != 0;
}

// Absolute RB shift of symbol l.
static inline int
nr_pusch_hop_of(const NrPuschRxState *ps, int l)
{
    return l >= ps->half ? ps->hop : 0;
}

static inline int
nr_pusch_round8(int n)
{
    return (n + 7) & ~7;
}
