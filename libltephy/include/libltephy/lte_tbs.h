/// LTE transport block sizes (TS 36.213 7.1.7.2) and the resource indication
/// value of a contiguous allocation (TS 36.213 7.1.6.3, 8.1.1).
///
/// Stateless; every function may run on any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// Columns of each TBS table: I_TBS 0..26 of TS 36.213 Table 7.1.7.2.1-1 in
/// columns 0..26, then its rows 26A, 27, 28, 29, 30, 31, 32, 32A, 33, 33A,
/// 33B, 34, 34A, 35, 36, 37A, 37 in columns 27..43.
#define LTE_TBS_COUNT 44

/// Largest N_PRB for which the n-layer TBS is the one-layer TBS at
/// n x N_PRB (TS 36.213 7.1.7.2.2, 7.1.7.2.4, 7.1.7.2.5): 110, 55, 36, 27.
int lte_tbs_direct_max_prb(int n_layer);

/// Transport block size of one layer, in bytes: the stored table entry,
/// except 41 bytes (328 bits, as TS 36.213) for n_prb 1 with tbs_index 6.
/// @param[in] n_prb 1..110 (asserted)
/// @param[in] tbs_index column 0..LTE_TBS_COUNT - 1 (asserted)
int get_transport_block_size(int n_prb, int tbs_index);

/// As get_transport_block_size(), the table entry as stored: 9 bytes for
/// n_prb 1 with tbs_index 6, so that every N_PRB never decreases over columns
/// 0..26. For searches that need a TBS monotonic in the column.
int get_transport_block_size_reg(int n_prb, int tbs_index);

/// Transport block size in bytes of a transport block mapped to @p n_layer
/// layers; 41 for one layer, n_prb 1, tbs_index 6.
///
/// Up to lte_tbs_direct_max_prb(n_layer) PRBs the entry is the one-layer
/// entry at n_layer x n_prb (TS 36.213). Above that bound the standard
/// translates the one-layer TBS through its Tables 7.1.7.2.2-1, 7.1.7.2.4-1
/// and 7.1.7.2.5-1, which this table does not hold: there the entry stays at
/// the value of the bound (a lower bound of the standard's TBS, never
/// decreasing in n_prb). lte_tbs_nl_is_exact() tells the two regions apart.
/// @param[in] n_layer 1..4 (asserted)
int get_transport_block_size_nl(int n_prb, int tbs_index, int n_layer);

/// As get_transport_block_size_nl(), the entry as stored.
int get_transport_block_size_reg_nl(int n_prb, int tbs_index, int n_layer);

/// 1 when the n_layer entries at @p n_prb are the values of TS 36.213, 0 where
/// they stand in for the layer-translation tables (see above).
int lte_tbs_nl_is_exact(int n_prb, int n_layer);

/// Resource indication value of a contiguous allocation: with L - 1 <=
/// floor(N / 2), N (L - 1) + S; else N (N - L + 1) + (N - 1 - S).
/// @param[in] start first PRB S
/// @param[in] len length L (>= 1)
/// @param[in] n bandwidth N in PRBs
int lte_riv_encode(int start, int len, int n);

/// Largest length whose RIV fits in @p n_bits bits for every start: N when
/// N (N + 1) / 2 <= 2^n_bits, else floor(2^n_bits / N).
int lte_riv_max_len(int n, int n_bits);

#ifdef __cplusplus
}
#endif
