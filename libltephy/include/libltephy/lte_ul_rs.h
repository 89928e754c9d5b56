/// LTE uplink reference signals and PUCCH resources (TS 36.211 5.3.4, 5.4,
/// 5.5.1, 5.5.2.1.1): base sequences r_u,v(n) with group and sequence
/// hopping, the PUSCH DMRS cyclic shift, PUCCH format 1/1a/1b resources, the
/// cell-specific cyclic-shift table n_cs^cell, the format-3 orthogonal cover,
/// the PUSCH hopping set-up and the Gold-byte cache they all read.
///
/// Every operation may run on any thread at once; the only shared mutable
/// state is the cache, whose slots are each built once.
#pragma once

#include "libltephy/lte_seq.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Number of allowed uplink sequence lengths of 3 RBs or more (up to 108 RBs).
#define LTE_UL_RS_N_LONG 33
/// Number of allowed uplink allocation sizes 12 x 2^a 3^b 5^c, 1..108 RBs.
#define LTE_UL_N_SIZES 35

/// Uplink reference-signal context of one cell.
typedef struct LteUlRsCtx {
    int32_t tdd;      ///< 1 = frame structure 2
    int32_t n_rb_ul;  ///< uplink bandwidth, RBs
    int32_t cp_ext;   ///< extended cyclic prefix
    int32_t n_symb;   ///< N_symb: 7, or 6 with extended CP
    int32_t n_id;     ///< physical cell identity 0..503
    LtePnCache cache; ///< Gold bytes, pn_seq_len 140 or 120
    CFloat qpsk[4];   ///< exp(j phi pi / 4) indexed by (phi + 3) / 2
    int32_t n_zc[LTE_UL_RS_N_LONG];        ///< N_ZC per length of 3 RBs or more
    CFloat *twiddle[LTE_UL_RS_N_LONG];     ///< exp(-j 2 pi k / N_ZC), NULL above n_rb_ul
} LteUlRsCtx;

/// Allowed-size index of @p n_rb (0..34), or -1 when n_rb is not an allowed
/// uplink allocation size (or outside 0..108).
int lte_ul_size_index(int n_rb);

/// The allowed size of index @p idx (0..34), RBs.
int lte_ul_size_from_index(int idx);

/// Fills @p s. @return 0, or -1 when a table allocation fails (what was made
/// stays in the context; free it with lte_ul_rs_end()).
int lte_ul_rs_init(LteUlRsCtx *s, int tdd, int n_rb_ul, int cp_ext, int n_id);

/// Frees the cache and the twiddle tables.
void lte_ul_rs_end(LteUlRsCtx *s);

/// Zeroed cache of UV_C_INIT_COUNT slots. @return 0, -1 on exhausted memory
int lte_pn_cache_init(LtePnCache *c, int pn_seq_len);

/// Frees every built buffer and the slot array.
void lte_pn_cache_end(LtePnCache *c);

/// Byte @p idx of the Gold sequence of @p c_init (bit i = c(8 idx + i)),
/// built on first use. Asserts "c_init < UV_C_INIT_COUNT" and
/// "idx < s->pn_seq_len".
uint8_t lte_get_pn_byte(LtePnCache *s, uint32_t c_init, int idx);

/// r_u,v(n), n = 0..12 n_rb - 1 (TS 36.211 5.5.1).
/// @param n_rb an allowed size up to the context's n_rb_ul (asserted)
void gen_base_sequence_long(const LteUlRsCtx *s, CFloat *out, int n_rb, int u, int v);

/// u and v of slot @p n_s.
/// @param hopping 0 none, 1 group hopping, 2 sequence hopping
/// @param f_ss_offset added to N_ID before the mod 30 (Delta_ss for PUSCH)
void lte_ul_rs_get_uv(LteUlRsCtx *s, int *u, int *v, int n_s, int n_rb, int hopping,
                      int f_ss_offset, int delta_ss);

/// n_cs,lambda of the PUSCH DMRS (TS 36.211 5.5.2.1.1), 0..11.
int pusch_dmrs_get_cs(LteUlRsCtx *s, int n_s, int cs_field, int lambda, int n_symb,
                      int cyclic_shift, int delta_ss);

/// d(0) of PUCCH format 1 (0), 1a (1) or 1b (2) for @p bits (one per byte).
CFloat pucch1_get_symbol(const uint8_t *bits, int format);

/// Resources of one PUCCH format 1/1a/1b transmission in one subframe.
typedef struct Pucch1Params {
    int32_t n_prb[2]; ///< PRB per slot
    int32_t n_oc[2];  ///< orthogonal sequence index per slot
    int32_t quot[2];  ///< floor(n' Delta_shift / N') per slot
    CFloat s[2];      ///< S(n_s): 1 for even n', j for odd n'
    int32_t n_cs[14]; ///< n_cs(n_s, l): slot 0 symbols, then slot 1 symbols
} Pucch1Params;

/// Fills @p p (TS 36.211 5.4.1, 5.4.3).
/// @param ncs_cell the table of lte_pucch_ncs_cell_init()
void get_pucch1_params(Pucch1Params *p, const LteUlRsCtx *s, const uint8_t *ncs_cell, int n_sf,
                       int n_pucch, int mirroring, int delta_shift, int n_rb_2, int n_cs_1);

/// Writes the N_symb x 20-byte table n_cs^cell(n_s, l) at n_s N_symb + l.
void lte_pucch_ncs_cell_init(uint8_t *table, LteUlRsCtx *s);

/// Writes the format-3 cover: [i][k] = exp(+j 2 pi (i k mod 5) / 5).
void lte_pucch3_cover_init(CFloat cover[5][5]);

/// PUSCH hopping set-up of a cell (TS 36.211 5.3.4).
typedef struct LtePuschRbAlloc {
    int32_t tdd;          ///< frame structure 2
    int32_t n_rb_ul;      ///< N_RB_UL
    int32_t n_sb;         ///< N_sb 1..4
    int32_t hopping_mode; ///< 0 inter-subframe, 1 intra- and inter-subframe
    int32_t n_rb_ho;      ///< N_RB^HO
    int32_t n_rb_sb;      ///< N_RB^sb
    int32_t f_hop[4][20]; ///< per n_f mod 4 (set 0 only in FDD)
    int8_t f_m[4][20];    ///< per n_f mod 4
} LtePuschRbAlloc;

/// Fills @p p. Asserts "n_sb >= 1 && n_sb <= 4".
void lte_pusch_rb_alloc_init(LtePuschRbAlloc *p, int tdd, int n_rb_ul, int n_id, int n_sb,
                             int hopping_mode, int n_rb_ho);

#ifdef __cplusplus
}
#endif
