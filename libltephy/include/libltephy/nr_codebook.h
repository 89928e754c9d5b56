/// Type-I single-panel codebook of TS 38.214 5.2.2.2.1: the PMI field ranges
/// and bit widths per antenna configuration, codebook mode and rank, the
/// (k1, k2) beam offsets selected by i1,3, and the precoding matrix W of a
/// PMI.
///
/// The tables are built once per process on first use (dsu_once) and are
/// read-only afterwards; every function may be called from any thread.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Antenna configurations: 0..12 are the (N1, N2) of TS 38.214 Table
/// 5.2.2.2.1-2 in order, 13 is the two-port codebook.
#define NR_CSI_N_CONFIG 14
/// The two-port configuration (N1 = N2 = 1).
#define NR_CSI_CONFIG_2PORTS 13

/// (N1, N2) of each configuration index.
extern const uint8_t nr_csi_config_n1n2[NR_CSI_N_CONFIG][2];

/// Configuration index of (N1, N2), or -1 when there is none.
int nr_csi_get_config_index(int n1, int n2);

/// PMI field ranges of one (configuration, mode, rank).
typedef struct NrCsiCodebookParams {
    uint16_t n_i11;   ///< values of i1,1
    uint16_t n_i12;   ///< values of i1,2
    uint16_t n_i13;   ///< values of i1,3
    uint16_t n_i2;    ///< values of i2
    uint8_t w1;       ///< bits of i1,1 (ceil(log2 count), 0 for one value)
    uint8_t w2;       ///< bits of i1,2
    uint8_t w3;       ///< bits of i1,3
    uint8_t i1_width; ///< bits of i1: w1 + w2 + w3
    uint8_t i2_width; ///< bits of i2
} NrCsiCodebookParams;

/// The parameter row of rank @p n_layer (1..8), configuration @p config
/// (0..13) and codebook mode @p mode (1 or 2). A rank above the port count
/// (or 8) gives a row of zero counts. Out-of-range arguments are a
/// programming error (assertion).
const NrCsiCodebookParams *nr_csi_codebook_params(int n_layer, int config, int mode);

/// The (k1, k2) offsets of i1,3 (in units of O1, O2) for ranks 2 to 4.
/// @param[out] tab pointer to count pairs
/// @return number of i1,3 values (1 for rank 1 and ranks above 4); an (N1,
///         N2) of ranks 3 and 4 with N2 = 1 outside the table is a
///         programming error
int nr_csi_k1_k2_offsets(const int8_t (**tab)[2], int n1, int n2, int n_layer);

/// Checks a PMI and writes its precoding matrix.
/// @param[out] w null (check only), or P rows of @p n_layer values, row r at
///             r x @p stride; entries of magnitude 1 / sqrt(n_layer)
///             (TS 38.214 W multiplied by sqrt(P)). Untouched on -1.
/// @param i1 packed (i1,1 << (w2 + w3)) | (i1,2 << w3) | i1,3
/// @return 0, or -1 when an index is not below its count. A rank outside 1
///         .. min(P, 8) is a programming error ("n_layer >= 1 && n_layer <=
///         n_layer_max").
int nr_pmi_matrix_gen(CFloat *w, int stride, int n_layer, uint32_t i1, uint32_t i2, int config,
                      int mode);

#ifdef __cplusplus
}
#endif
