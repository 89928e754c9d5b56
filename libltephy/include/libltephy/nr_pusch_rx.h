/// PUSCH receive front end of the NR uplink receiver: per-slot job split and
/// preparation, DMRS channel estimation and link measurements (SNR, received
/// power, timing and frequency offset), equalisation (MRC, MMSE of 1 to 8
/// layers, joint MU-MIMO detection, interference rejection), the inverse DFT
/// of transform precoding and the soft demapping into descrambled codeword
/// soft bits (TS 38.211 6.3.1, 6.4.1.1, 6.4.1.2).
///
/// One NrPuschRx serves one carrier. Per slot the owner calls
/// nr_pusch_rx_prepare() with the slot's PUSCH list once the slot timing is
/// known, then the stages in order once their symbols are in the grid
/// (nr_pusch_rx_stage_a() when the last DMRS symbol has arrived,
/// nr_pusch_rx_stage_cd() when the last PUSCH symbol has), or
/// nr_pusch_rx_run() for everything at once; the soft bits stay valid until
/// nr_pusch_rx_release(). Stage jobs run on the configured pool; calls on
/// one NrPuschRx are made by one thread at a time.
#pragma once

#include "libltephy/nr_ul_rx.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DsuThreadPool DsuThreadPool;
typedef struct Fft2Plan Fft2Plan;
typedef struct NrSeqTables NrSeqTables;
typedef struct NrPuschRx NrPuschRx;
typedef struct RmDecodeTable RmDecodeTable;

/// Carrier-level settings of a PUSCH receiver.
typedef struct NrPuschRxConfig {
    int32_t n_ant;       ///< receive antennas, 1..16
    uint8_t mu;          ///< numerology 0..4
    int32_t n_rb;        ///< carrier width, RBs
    int32_t is_uplink;   ///< 1: uplink receiver of a cell (timing, frequency, UCI scrambling)
    int32_t mu_mimo;     ///< 1: co-scheduled PUSCHs are detected jointly (uplink mode only)
    int32_t sample_rate; ///< Hz
    int32_t symb_len;    ///< useful part plus normal cyclic prefix, samples
    int32_t cp_extra;    ///< extra cyclic prefix of each half subframe's first symbol, samples
    float power_scale;   ///< received power per unit of grid power
    float amp_scale;     ///< grid amplitude to channel-estimate capture amplitude
    int32_t dc_index;    ///< subcarrier of the carrier on the receiver's DC, -1 for none
    DsuThreadPool *pool; ///< stage jobs; none: the calling thread
    NrSeqTables *seq;    ///< sequence tables to share, or none (the receiver builds its own)
    /// Inverse DFTs of 12 n points per DFT-size index (nr_get_dft_size_idx())
    /// to share, or none (the receiver builds its own)
    Fft2Plan *const *idft;
    /// UCI decoding: Reed-Muller table to share, or none (the receiver
    /// builds its own), DTX threshold factors and polar decoding method
    const RmDecodeTable *rm;
    float uci_dtx_thr[9];
    int32_t polar_decoder;
} NrPuschRxConfig;

/// Slot context of a preparation.
typedef struct NrPuschRxSlot {
    int32_t frame;                ///< 0..1023
    int32_t subframe;             ///< 0..9
    int32_t slot;                 ///< slot within the subframe
    const CFloat *grid;           ///< symbol l, antenna a at grid[(l n_ant + a) ant_stride]
    int32_t ant_stride;           ///< complex values between antenna rows
    CFloat rot[14];               ///< phase rotation c_l of each symbol
    uint32_t missing_mask;        ///< bit l: symbol l never arrived
    const uint16_t *clear_ranges; ///< (start, count) subcarrier pairs whose soft bits are zeroed
    int32_t n_clear_ranges;
} NrPuschRxSlot;

void nr_pusch_rx_config_init(NrPuschRxConfig *cfg);

/// @return the receiver, or none when the configuration is invalid or an
///         allocation failed (nothing is left allocated)
NrPuschRx *nr_pusch_rx_new(const NrPuschRxConfig *cfg);
/// Frees the receiver; none is accepted.
void nr_pusch_rx_free(NrPuschRx *rx);

/// Splits the slot's occupied RBs over the worker jobs and prepares every
/// PUSCH of @p list (RE maps, reference sequences, buffers, result fields
/// dmrs_*_out and capture_re_count). The list and the grid stay the
/// caller's and must live until nr_pusch_rx_release().
/// @return 0, or -1 when a PUSCH was refused (no RB, bad layer count or
///         modulation, allocation beyond the carrier, no DMRS symbol...):
///         the refused ones are passed over with snr_db and signal_db at
///         -200 and nothing measured, the others are prepared; -1 also when
///         memory ran out, and then the slot holds no PUSCH.
int nr_pusch_rx_prepare(NrPuschRx *rx, const NrPuschRxSlot *slot, NrPuschDesc *list, int count);
/// Replaces the missing-symbol mask of the prepared slot (symbols lost after
/// the preparation). Not while a stage runs.
void nr_pusch_rx_set_missing(NrPuschRx *rx, uint32_t missing_mask);
/// Sets the received grid and symbol rotations of the prepared slot (when
/// they were not known at the preparation). Not while a stage runs.
void nr_pusch_rx_set_grid(NrPuschRx *rx, const CFloat *grid, int ant_stride, const CFloat *rot);
/// Symbol thresholds of the prepared slot: last DMRS symbol of all PUSCHs
/// (stage A), last PT-RS symbol of the tracked PUSCHs or 14 (stage B) and
/// last symbol of all PUSCHs (the rest). 14 = never.
void nr_pusch_rx_get_thresholds(const NrPuschRx *rx, int *thr_a, int *thr_b, int *thr_last);
/// Stage A (DMRS estimation); with stage B, the job that finishes last
/// computes the measurements.
void nr_pusch_rx_stage_a(NrPuschRx *rx);
/// Stage B (PT-RS correlation of the tracked PUSCHs); nothing when no PUSCH
/// tracks PT-RS.
void nr_pusch_rx_stage_b(NrPuschRx *rx);
/// Stage C (equalisation), the inverse DFT of transform precoding and
/// stage D (its demapping). Needs stage A.
void nr_pusch_rx_stage_cd(NrPuschRx *rx);
/// The three steps of nr_pusch_rx_stage_cd() one by one, in this order
/// (for timing them apart); the last two do nothing without a
/// transform-precoded PUSCH.
void nr_pusch_rx_stage_c(NrPuschRx *rx);
void nr_pusch_rx_stage_idft(NrPuschRx *rx);
void nr_pusch_rx_stage_d(NrPuschRx *rx);
/// Stages A, B, then C and D.
void nr_pusch_rx_run(NrPuschRx *rx);
/// Decoding of the prepared slot after stage D: one job per decode-list
/// entry (nr_demod_psch_decode()) on the pool, waited for.
void nr_pusch_rx_decode(NrPuschRx *rx);
/// Decodes decode-list entry @p i {PUSCH, codeword}: the UCI multiplexed on
/// the PUSCH (codeword 0 only), then the transport block with the
/// codeword's HARQ buffer; writes the results into the PUSCH record.
/// Codeword 0 also writes the EVM, the capture RB mask and the block-error
/// predictions of the attached channel simulators. Erases the soft bits of
/// a one- or two-bit HARQ-ACK.
void nr_demod_psch_decode(NrPuschRx *rx, int i);
/// Merges the decode statistics of PUSCH @p idx's codewords into @p out
/// (two records).
void nr_pusch_rx_get_dec_stats(const NrPuschRx *rx, int idx, LteHarqResult *out);
/// Restores the soft bits of the placeholder positions of a one- or two-bit
/// HARQ-ACK on one RE and layer (@p qm soft bits, already descrambled, with
/// their scrambling bits @p scr): one bit: out[1] is negated when scr[0] !=
/// scr[1], bits 2.. where scr is 1; two bits: bits 2.. where scr is 1; any
/// other @p n_ack_bits: plain copy. out may equal soft.
void uci_ack_placeholder_fix(int8_t *out, const int8_t *soft, const uint8_t *scr, int qm,
                             int n_ack_bits);
/// Releases the slot's per-PUSCH state.
void nr_pusch_rx_release(NrPuschRx *rx);

/// Descrambled soft bits of codeword @p cw of PUSCH @p idx (positive for
/// bit 1), or none. @param[out] len soft bits
const int8_t *nr_pusch_rx_get_llr(const NrPuschRx *rx, int idx, int cw, int *len);
/// Scrambling bits kept for UCI handling (uplink mode with HARQ-ACK or CSI
/// part 1 bits), or none.
const uint8_t *nr_pusch_rx_get_scrambling(const NrPuschRx *rx, int idx, int cw);
/// Channel estimate of DMRS occasion @p occ, antenna @p ant, layer @p layer
/// (one value per subcarrier of the allocation, or per pair with frequency
/// decimation 2), or none. @param[out] len values
const CFloat *nr_pusch_rx_get_chan(const NrPuschRx *rx, int idx, int occ, int ant, int layer,
                                   int *len);
/// Phase correction e^(j theta) the equaliser applies to symbol @p l of PUSCH
/// @p idx (frequency-offset or PT-RS tracking); 1 when none.
CFloat nr_pusch_rx_get_symbol_phase(const NrPuschRx *rx, int idx, int l);
/// Noise variance the equaliser uses for PUSCH @p idx (1 with interference
/// rejection), -1 when none.
float nr_pusch_rx_get_noise_var(const NrPuschRx *rx, int idx);

/// Jobs of the prepared slot and, for job @p j, its RB start and span and
/// its entries (@p n_entries), each as {PUSCH index, start RB, RB count}
/// into @p out (at most @p max entries).
int nr_pusch_rx_get_n_jobs(const NrPuschRx *rx);
int nr_pusch_rx_get_job(const NrPuschRx *rx, int j, int *rb_start, int *rb_span, int *n_entries,
                        int32_t (*out)[3], int max);
/// Decode list of the prepared slot: {PUSCH, codeword} pairs. @return its length
int nr_pusch_rx_get_decode_list(const NrPuschRx *rx, const int32_t (**out)[2]);

/// RB split of @p k marked RBs over @p n_workers jobs with granularity 4:
/// writes the RB count of each job to @p counts. @return the jobs used
int nr_pusch_split_rbs(int *counts, int k, int n_workers);

/* ---- Kernels ---- */

/// One-layer MMSE combining: x = sum conj(h_r) y_r / (sum |h_r|^2 + noise).
/// Receive antenna r of @p y and @p h at elements r y_stride and r h_stride;
/// any alignment, any count >= 0. Vector kernel (2 REs per step with SSE4.1,
/// 4 with AVX2) with the same arithmetic as its scalar definition.
void mmse_1layer_combine(CFloat *x, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
                         int count, int n_rx, float noise);
/// Single-scale soft demapping of @p count symbols of modulation @p mod
/// (0 pi/2-BPSK .. 4 256QAM), every soft bit then clamped to [-sat, sat].
/// @param parity pi/2-BPSK: position parity of the first symbol
void soft_demap_scaled(int8_t *out, const CFloat *sym, int count, int mod, int parity, float scale,
                       int sat);
/// Replaces v[idx] for a hole in a row of estimates: nothing when idx is
/// outside [0, n); the copy of the only neighbour at a flagged edge; else the
/// mean of v[idx - 1] and v[idx + 1] (which may lie outside [0, n) on an
/// unflagged side).
void fill_re_hole(CFloat *v, int n, int idx, int left_edge, int right_edge);
/// sum over k < n of |x_k - (x_{k-1} + x_{k+1}) / 2|^2 (x[-1] and x[n] are read).
float second_diff_energy(const CFloat *x, int n);
/// Four lanes of complex values in split form (four real parts, then four
/// imaginary parts): one RB per lane in the interference-rejection kernels.
typedef struct NrC4 {
    float re[4];
    float im[4];
} NrC4;
/// Cholesky factors of four Hermitian @p n x @p n matrices at once
/// (row-major, one matrix per lane; only the lower triangle of @p a is
/// read): lower-triangular @p l with a real diagonal, a = l l^H, the upper
/// triangle zero. A pivot at or below 1e-30 becomes 1e-15. n <= 16.
void cholesky_4lane(NrC4 *l, const NrC4 *a, int n);
/// Inverses of four lower-triangular @p n x @p n matrices with real diagonals
/// by forward substitution (diagonal 1 / l_ii); the upper triangle zero.
void tri_inverse_4lane(NrC4 *out, const NrC4 *l, int n);
/// Whitening of @p n_rb RBs: for every RB b and its 12 subcarriers k,
/// out[i][12 b + k] = sum over j <= i of w_b[i][j] in[j][12 b + k], with
/// w_b the RB's lower-triangular @p n_ant x @p n_ant matrix (row-major, RB b
/// at b n_ant^2), of whose diagonal only the real part is used. Rows @p i of
/// @p in and @p out at i in_stride and i out_stride; out must not overlap in.
void whiten_nrx(CFloat *out, int out_stride, const CFloat *in, int in_stride, const CFloat *w,
                int n_rb, int n_ant);
/// whiten_nrx() for four receive antennas, unrolled.
void whiten_4rx(CFloat *out, int out_stride, const CFloat *in, int in_stride, const CFloat *w,
                int n_rb);
/// Zeroes the soft bits of the data REs on subcarriers [sc, sc + count)
/// of an entry of @p n_re REs; with @p map_row (0 = data) positions count
/// only data REs. @p per_re soft bits per RE.
void llr_zero_subcarriers(int sc, int count, int n_re, const uint8_t *map_row, int8_t *llr,
                          int per_re);

#ifdef __cplusplus
}
#endif
