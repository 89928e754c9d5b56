/// SRS reception of the NR uplink receiver (TS 38.211 6.4.1.4) and the
/// uplink link adaptation derived from it: rank, precoder (TPMI of the
/// codebooks of TS 38.211 6.3.1.5 or the SRI of a non-codebook resource set)
/// and CQI (TS 38.214 Tables 5.2.2.1-2 to -4) a PUSCH over the whole carrier
/// should use.
///
/// nr_demod_srs() runs at the slot end on the thread that completes the
/// slot, one NrSrsRx record after the other, on the slot's received grid;
/// the rest is pure computation on the caller's buffers and on read-only
/// tables. Scratch memory comes from the calling thread's stack allocator.
#pragma once

#include "libltephy/nr_ul_rx.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrDemod NrDemod;

/// Codebook subset value that selects the non-codebook (SRI) search.
enum {
    NR_SRS_NON_CODEBOOK = 3,
};

/// One SRS record: per-port channel estimates on every receive antenna,
/// SNR, received level, timing offset, the optional raw estimates, and the
/// rank, precoder and CQI (codebook usage, or non-codebook usage on the
/// record flagged last of its set). A symbol in the missing-symbol mask
/// gives rank 1, precoder 0, CQI 0, SNR and level -200 and not received 1.
/// Internal errors (the process stops): l_crb not a multiple of 4, a
/// one-port comb-2 SRS whose sample count is not a multiple of 3, a
/// non-codebook resource with more than one port, a port count other than
/// 1, 2 and 4.
void nr_demod_srs(NrDemod *s, NrSrsRx *ps);

/// Sample layout of one SRS record's estimates.
typedef struct NrSrsGeometry {
    int32_t m;          ///< SRS subcarriers per symbol, (12 / K_TC) l_crb
    int32_t n_cs_max;   ///< 8 (comb 2) or 12 (comb 4)
    int32_t p_c;        ///< ports per comb
    int32_t h_len;      ///< samples per port L = M / P_c
    int32_t spacing;    ///< subcarriers between samples K_TC P_c
    int32_t avg_factor; ///< samples summed per averaged point a
    int32_t decim;      ///< samples per averaged point F
    int32_t points;     ///< averaged points per port P
    int32_t stride;     ///< P rounded up to a multiple of 8
} NrSrsGeometry;

/// The layout of an SRS of @p n_ports ports, comb @p comb, cyclic shift
/// @p cyclic_shift and @p l_crb PRBs on a carrier of @p n_rb RBs: 4 ports
/// with a cyclic shift of at least n_cs_max / 2 use two combs of two ports;
/// one port on comb 2 averages three samples; 2 and 4 ports are decimated
/// by floor(t / 275) and floor(t / 20), t = 12 n_rb / spacing. The caller
/// sizes a non-codebook set buffer from it (n_ant x resources x stride).
void nr_srs_geometry(NrSrsGeometry *g, int n_ports, int comb, int cyclic_shift, int l_crb,
                     int n_rb);

/// Rank, precoder and CQI search over the averaged estimates @p H (row
/// r * n_ports + p, @p stride complex values apart, @p n_points points).
/// @param codebook_subset 0 full, partial and non-coherent, 1 partial and
///   non-coherent, 2 non-coherent, NR_SRS_NON_CODEBOOK: SRI search
/// @param full_power_mode 0 none, 1 full power, 2 mode 1, 3 mode 2
/// @param n_re resource elements of the PUSCH the CQI is computed for
/// Writes the rank, the precoder (TPMI, or the SRI bit mask, 1 for a single
/// resource) and the CQI (0 when no rank reaches CQI 1). Asserts
/// "max_rank == 1" with transform precoding, else "max_rank <= n_ports".
void nr_srs_compute_ri_pmi_cqi(int *rank, int *precoder, int *cqi, const CFloat *H, int stride,
                               int n_rx, float noise, int n_ports, int n_points, int first_rank,
                               int max_rank, int transform_precoding, int cqi_table,
                               int codebook_subset, int full_power_mode, int n_re);

/// CQI of one channel and precoder: the highest index of CQI table
/// @p cqi_table (0, 1, 2) whose transport block over @p n_re REs decodes at
/// the table's target error rate (0.1, 0.1, 0.00001).
/// @param W n_ports x n_layers precoder (row = port), or none for one port
///   ("n_layer == 1")
/// @param[out] se spectral efficiency Q_m R n_layers of the chosen entry; 0
///   when no entry meets the target (CQI 0)
void compute_cqi(int *cqi, float *se, const CFloat *H, int stride, int n_rx, int n_ports,
                 float noise, int n_points, const CFloat *W, int n_layers, int n_re,
                 int cqi_table);

/// First matrix of the uplink codebook of @p n_layer layers on @p n_ports
/// ports (TS 38.211 Tables 6.3.1.5-1 to -7, 4-port rank 1 with or without
/// transform precoding), matrix t at t * n_ports * n_layer, row-major
/// (row = port). Rank 1 holds the entries 0, +-1, +-j; higher ranks have
/// every row scaled to unit norm: the standard's matrices times sqrt(2)
/// (2 ports) or 2 (4 ports).
const CFloat *nr_ul_get_precoding_matrices(int n_layer, int n_ports, int tf_precoding);

/// Number of TPMI candidates of rank @p rank (TPMI 0 .. count - 1).
/// @param[out] extra_tpmi one more candidate searched after them, or -1
/// Any port count other than 2 counts as 4.
int nr_ul_get_tpmi_count(int *extra_tpmi, int rank, int n_ports, int codebook_subset,
                         int full_power_mode);

/// Non-codebook precoder of the resources of bit mask @p mask: W (@p n_res
/// rows of @p n_layer columns) is zero except, for each set bit in
/// increasing order, a 1 in the next layer column ("j == n_layer").
void nr_ul_fill_non_codebook_matrix(CFloat *W, int n_layer, int n_res, int mask);

/// The SRI candidates (resource bit masks) of rank @p rank for @p n_res
/// resources, in SRI order (TS 38.212 Tables 7.3.1.1.2-28 to -31).
/// @return the number of candidates (0 when the rank has none)
int nr_ul_sri_candidates(const uint8_t **masks, int rank, int n_res);

/// Block-error probability of a transport block of @p tb_bytes bytes at the
/// effective SINR @p snr (linear) by the link-level model.
/// @param mod Q_m / 2
float nr_tb_bler_estimate(int tb_bytes, int bg2, int mod, int tx_count, int n_re, float snr);

#ifdef __cplusplus
}
#endif
