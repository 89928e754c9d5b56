/// LTE resource allocation rules: downlink resource allocation types 0, 1
/// and 2 (TS 36.213 7.1.6, TS 36.211 6.2.3) and the PUSCH allocation with
/// frequency hopping types 1 and 2 and two clusters (TS 36.213 8.1, 8.4;
/// TS 36.211 5.3.4), each turned into per-slot PRB range lists.
///
/// Stateless; every function may run on any thread. The lists are built as
/// rb_alloc.h describes (new arrays, previous content neither read nor
/// freed); a list a rule leaves unused is set empty (null array).
#pragma once

#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_subframe.h"
#include "libltephy/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// PUSCH frequency-hopping set-up of a cell (TS 36.211 5.3.4), filled by the
/// cell set-up with lte_pusch_rb_alloc_init() (lte_ul_rs.h, with the uplink
/// reference signals) and read by the rules below. Until that header is in
/// the tree the same record is declared here.
#if __has_include("libltephy/lte_ul_rs.h")
#include "libltephy/lte_ul_rs.h"
#else
typedef struct LtePuschRbAlloc {
    int32_t tdd;          ///< frame structure 2
    int32_t n_rb_ul;      ///< N_RB_UL
    int32_t n_sb;         ///< N_sb 1..4
    int32_t hopping_mode; ///< 0 inter-subframe, 1 intra- and inter-subframe
    int32_t n_rb_ho;      ///< N_RB^HO (pusch-HoppingOffset), PRBs
    int32_t n_rb_sb;      ///< N_RB^sb, PRBs per sub-band
    int32_t f_hop[4][20]; ///< f_hop(i) per n_f mod 4 (set 0 only in FDD)
    int8_t f_m[4][20];    ///< f_m(i) mirroring flags per n_f mod 4
} LtePuschRbAlloc;
#endif

/// Downlink resource allocation type 1 (TS 36.213 7.1.6.2) into @p list.
/// @param[in] bw bandwidth parameters; the RBG size must be above 1 (asserted)
/// @return 0, or -1 when memory is exhausted
int pdsch_resource_alloc_type_1(const LteDlBwParams *bw, RbAlloc *list, const LteDlAssignment *a);

/// PRB lists of a downlink assignment: type 0 (RBG bitmap), type 1 (RBG
/// subset), type 2 localized (one range) or distributed (the VRB
/// interleaver of gap a->gap, one list per slot, each with n_prb = L_CRB).
/// Another type aborts the process.
/// @param[out] list lists of slot 0 and slot 1 (slot 1 empty unless the
///             slots differ)
/// @param[out] per_slot 1 when the two slots differ (distributed type 2)
/// @return 0, or -1 when memory is exhausted
int pdsch_resource_alloc(const LteDlBwParams *bw, RbAlloc list[2], int *per_slot,
                         const LteDlAssignment *a);

/// First PRB after PUSCH hopping type 1 (TS 36.213 8.4.1).
/// @param[in] hop_bits the N_UL_hop hopping bits; with N_RB_UL >= 50 the
///            value 3 (type 2) aborts the process
int pusch_rb_map_freq_hopping1(const LtePuschRbAlloc *s, int rb_start, int l_crb, int hop_bits);

/// First PRB after PUSCH hopping type 2 (TS 36.211 5.3.4) of the whole
/// allocation [rb_start, rb_start + l_crb) in slot @p slot (0, 1).
int pusch_rb_map_freq_hopping2(const LtePuschRbAlloc *s, int rb_start, int l_crb, int current_tx_nb,
                               int n_f, int subframe, int slot);

/// PRB lists of an uplink assignment (kind 0 contiguous, 1 hopping type 1,
/// 2 hopping type 2, 3 two clusters); another kind aborts the process.
/// @param[out] list lists of slot 0 and slot 1 (slot 1 empty unless the
///             slots differ)
/// @param[out] per_slot 1 when slot 1 differs from slot 0
/// @param[in] n_f system frame number; @p subframe 0..9;
///            @p current_tx_nb CURRENT_TX_NB of the transport block
/// @return 0, or -1 when memory is exhausted
int pusch_resource_alloc(RbAlloc list[2], int *per_slot, const LtePuschRbAlloc *s,
                         const LteUlAssignment *a, int n_f, int subframe, int current_tx_nb);

#ifdef __cplusplus
}
#endif
