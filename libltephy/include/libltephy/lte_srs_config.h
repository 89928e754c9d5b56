/// Cell-specific sounding reference signal configuration (TS 36.211 5.5.3):
/// the bandwidth and subframe tables, the cell SRS record the cell set-up
/// builds, and the per-TTI tests of the MAC scheduler (SRS subframe, PUSCH
/// overlap, ACK/NACK shortening, a UE's SRS position with hopping).
///
/// Stateless apart from the caller's records; every function may run on any
/// thread.
#pragma once

#include "libltephy/lte_subframe.h"
#include "libltephy/rb_alloc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// One row of TS 36.211 Tables 5.5.3.2-1 to 5.5.3.2-4: m_SRS,b and N_b for
/// b = 0..3, as {m_SRS,0, N_0, m_SRS,1, N_1, m_SRS,2, N_2, m_SRS,3, N_3}.
typedef struct LteSrsBwRow {
    uint8_t v[8];
} LteSrsBwRow;

/// The four bandwidth tables (N_RB_UL 6..40, 41..60, 61..80, 81..110), eight
/// rows each, indexed by C_SRS.
extern const LteSrsBwRow lte_srs_bw_tables[4][8];

/// The bandwidth table of @p n_rb_ul (6..110; another value stops the
/// process).
const LteSrsBwRow *lte_srs_bw_table(int n_rb_ul);

/// Cell SRS configuration; all zero when SRS is disabled.
typedef struct LteSrsConfig {
    uint8_t enabled;
    uint8_t tdd;
    int32_t n_rb_ul;
    int32_t n_sp; ///< DL-to-UL switch points per frame (TDD), 0 in FDD
    int32_t srs_subframe_config;
    int32_t c_srs;          ///< C_SRS 0..7
    uint8_t ack_nack_srs;   ///< simultaneous ACK/NACK and SRS
    uint8_t max_up_pts;     ///< srsMaxUpPts
    int32_t m_srs0_max[4];  ///< m_SRS,0^max by 2 (SFN mod 2) + half-frame
    uint8_t sf_mask[10];    ///< 1 where subframe mod 10 carries cell SRS
    uint8_t m_srs_table[8]; ///< the row of C_SRS for N_RB_UL
} LteSrsConfig;

/// Marks subframe i (0..9) of @p mask when bit (i mod T_SFC) of Delta_SFC is
/// set (TS 36.211 Tables 5.5.3.3-1 (FDD, 0..14) and 5.5.3.3-2 (TDD, 0..13);
/// another configuration stops the process).
void srs_get_subframe_info(uint8_t *mask, int srs_subframe_config, int tdd);

/// Builds the cell configuration.
/// @param[in] prach_fmt4 per subframe of two frames (20 entries), the count
///            of PRACH format-4 resources in its UpPTS (TDD; may be null)
void srs_init_config(LteSrsConfig *s, const LteSrsCellSettings *cs, int tdd, int n_rb_ul,
                     int uldl_config, const uint8_t *prach_fmt4);

/// 1 when m_SRS,0 of @p c_srs fits in @p n_rb_ul.
int lte_srs_bw_config_valid(int n_rb_ul, int c_srs);

/// 1 when @p subframe carries cell SRS and ACK/NACK and SRS are sent
/// together (PUCCH shortened).
int lte_srs_ack_shortened(const LteSrsConfig *s, int subframe);

/// 1 when @p subframe carries cell SRS and a range of @p list overlaps the
/// cell SRS band [floor(N/2) - floor(m_SRS,0 / 2), + m_SRS,0).
int lte_srs_pusch_overlap(const LteSrsConfig *s, const RbAlloc *list, int subframe);

/// First RB of a UE's SRS (TS 36.211 5.5.3.2, in RBs) in frame @p sfn,
/// subframe @p subframe. The cell SRS must be enabled (asserted).
/// @param[out] bw the SRS bandwidth in RBs (m_SRS,B_SRS)
/// @param[in] up_pts the SRS lies in UpPTS; @p up_pts_sym its UpPTS symbol
///            index (T_SRS = 2 in TDD)
int lte_srs_position(int *bw, const LteSrsConfig *s, const LteSrsUeParams *ue, int sfn,
                     int subframe, int up_pts, int up_pts_sym);

#ifdef __cplusplus
}
#endif
