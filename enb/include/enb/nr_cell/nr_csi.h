/// CSI-RS, TRS, CSI-IM, CSI reports and TCI states of an NR cell: the
/// cell object's `csi_rs` (explicit resources, or `resource_auto` where the
/// cell places NZP CSI-RS, TRS, ZP CSI-RS and CSI-IM resources in free
/// resource elements of the collision grid), the CSI report configurations
/// and the automatic TCI states.
///
/// Everything runs once per cell inside nr_cell_init() on the main thread.
/// Errors reported against a configuration value end the process with
/// status 10; the placement errors, "tci_auto_ref is set to a signal not
/// configured in csi_rs.resource_auto" and the collision messages with
/// status 1. Warnings print and the start goes on.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_l1.h"
#include "libltephy/nr_seq.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrReGrid NrReGrid;

enum {
    NR_CSI_MAX_NZP = 192,
    NR_CSI_MAX_NZP_SET = 64,
    NR_CSI_MAX_SET_RSC = 64,
    NR_CSI_MAX_IM = 32,
    NR_CSI_MAX_IM_SET = 8,
    NR_CSI_MAX_SSB_SET = 64,
    NR_CSI_MAX_RSC_CFG = 113,
    NR_CSI_MAX_ZP = 32,
    NR_CSI_MAX_ZP_SET = 16,
    NR_CSI_MAX_REPORT = 48,
    NR_CSI_MAX_BEAMS = 64,
    NR_CSI_NON_PMI_RANK_LEN = 8, ///< port entries of one rank of a non-PMI port list
};

/// Report quantities (CSI-ReportConfig reportQuantity).
enum {
    NR_CSI_RQ_NONE = 0,
    NR_CSI_RQ_CRI_RI_PMI_CQI = 1,
    NR_CSI_RQ_CRI_RI_I1 = 2,
    NR_CSI_RQ_CRI_RI_I1_CQI = 3,
    NR_CSI_RQ_CRI_RI_CQI = 4,
    NR_CSI_RQ_CRI_RSRP = 5,
    NR_CSI_RQ_SSB_INDEX_RSRP = 6,
    NR_CSI_RQ_CRI_RI_LI_PMI_CQI = 7,
};

/// RE mapping of an NZP or ZP CSI-RS resource.
typedef struct NrCsiRsMap {
    uint8_t freq_alloc; ///< NR_CSI_BITMAP_* ("row1", "row2", "row4", "other")
    uint16_t bitmap;    ///< bit i = b_i of TS 38.211 7.4.1.5.3
    uint8_t n_ports;
    uint8_t n_port_code; ///< 0..7 for 1, 2, 4, 8, 12, 16, 24, 32
    uint8_t first_symb;
    uint8_t first_symb2;
    uint8_t cdm_type; ///< NR_CSI_CDM_*
    uint8_t density;  ///< 0 "0.5", 1 "1", 2 "3"
    uint8_t odd_prbs;
    uint16_t rb_start;
    uint16_t l_crb;
    NrCsiRsQuery kl; ///< the (k, l) of each CDM group
} NrCsiRsMap;

/// One NZP CSI-RS resource (also a TRS resource).
typedef struct NrNzpCsiRs {
    int32_t id; ///< 0..191
    NrCsiRsMap map;
    int8_t power_control_offset; ///< dB
    uint8_t ss_offset_idx;       ///< index of -3, 0, 3, 6 dB, 255 none
    float amplitude;             ///< linear
    uint16_t scrambling_id;
    uint8_t periodic;
    int32_t period; ///< slots
    int32_t offset;
    int16_t qcl_id;   ///< TCI state, -1 none
    uint8_t identity; ///< identity precoding
    float *precoding; ///< n_antenna_dl x ports (re, im) pairs, owned
} NrNzpCsiRs;

typedef struct NrNzpCsiRsSet {
    int32_t id;
    uint8_t n_rsc;
    uint8_t rsc[NR_CSI_MAX_SET_RSC]; ///< indices in the NZP list
    uint8_t repetition;
    uint8_t trs_info;
} NrNzpCsiRsSet;

typedef struct NrCsiIm {
    int32_t id;
    uint8_t pattern;
    uint8_t sc_loc; ///< subcarrier location
    uint8_t symb_loc;
    uint16_t rb_start;
    uint16_t l_crb;
    int32_t period;
    int32_t offset;
} NrCsiIm;

typedef struct NrCsiImSet {
    int32_t id;
    uint8_t n_rsc;
    uint8_t rsc[NR_CSI_MAX_IM];
} NrCsiImSet;

typedef struct NrCsiSsbSet {
    int32_t id;
    uint8_t n_ssb;
    uint8_t ssb[64];
} NrCsiSsbSet;

typedef struct NrZpCsiRs {
    int32_t id;
    NrCsiRsMap map;
    int32_t period;
    int32_t offset;
    uint8_t aperiodic;
} NrZpCsiRs;

typedef struct NrZpCsiRsSet {
    int32_t id;
    uint8_t n_rsc;
    uint8_t rsc[NR_CSI_MAX_ZP_SET];
} NrZpCsiRsSet;

/// One CSI resource configuration: at most one set of one kind.
typedef struct NrCsiRscCfg {
    int32_t id;
    int16_t nzp_set; ///< indices in the set lists, -1 none
    int16_t ssb_set;
    int16_t im_set;
    uint8_t type; ///< 0 aperiodic, 1 semi-persistent, 2 periodic
    uint8_t bwp_id;
} NrCsiRscCfg;

/// One CSI report configuration.
typedef struct NrCsiReport {
    int16_t cm_cfg;     ///< index of the channel-measurement configuration
    int16_t im_cfg;     ///< CSI-IM interference configuration, -1 none
    int16_t nzp_im_cfg; ///< NZP interference configuration, -1 none
    uint8_t quantity;   ///< NR_CSI_RQ_*
    uint8_t periodic;
    int32_t period; ///< slots
    uint8_t ul_bwp_id;
    uint8_t dl_bwp_id;
    uint8_t beam_measurement;
    uint8_t n_ports;
    uint8_t cri_bits;
    uint8_t ri_bits;
    uint8_t pmi_bits;
    uint8_t has_codebook;
    NrCsiCodebookConfig cb;
    int32_t codebook_size; ///< bits of subset_restriction
    uint16_t subset_restriction_i2;
    uint8_t non_pmi_port_indication;
    /// With non_pmi_port_indication: per NZP CSI-RS resource of the
    /// channel-measurement set (non_pmi_n_rsc of them), per rank r = 1..8,
    /// NR_CSI_NON_PMI_RANK_LEN entries: the r ports of that rank, or -1
    /// first when the rank has no list (owned, else null).
    int8_t *non_pmi_ports;
    uint8_t non_pmi_n_rsc;
    uint8_t cqi_table; ///< 1..4, 0 without CQI
    uint8_t subband_size;
} NrCsiReport;

/// Automatic CSI configuration of one DL BWP (indices, -1 none).
typedef struct NrCsiAutoBwp {
    uint8_t enabled;
    int16_t cm_cfg;
    int16_t im_cfg;
    int16_t trs_cfg;
    int16_t bm_cfg;
} NrCsiAutoBwp;

/// The `resource_auto` settings.
typedef struct NrCsiAuto {
    int32_t nzp_period;
    int32_t trs_period;
    uint8_t trs_presence;
    uint8_t n_ports;
    uint8_t exclude_sib1;
    uint8_t exclude_ssb;
    int8_t power_control_offset;
    uint8_t beamforming;
    uint8_t trs_beams_same_as_ssb;
    uint8_t trs_qcl_type;           ///< 0 none, 1 ssb_typeC, 2 ssb_typeC_typeD
    uint8_t beam_measurement;       ///< 0 none, 1 trs, 2 ssb
    uint8_t csi_rs_beams_precoding; ///< 0 explicit, 1 based_on_ssb, 2 based_on_trs
    uint8_t beams_per_wide_beam;
    uint8_t csi_rs_qcl_type; ///< 0 none, 1 trs_typeA, 2 trs_typeA_typeD, 3 trs_typeA_ssb_typeD
    int32_t n_trs_beams;
    int32_t n_csi_rs_beams;
    int32_t csi_rs_first[NR_CSI_MAX_BEAMS]; ///< NZP index of each CSI-RS beam's resource
    int32_t trs_first[NR_CSI_MAX_BEAMS];    ///< NZP index of each TRS beam's first resource
    uint8_t exclude[320];                   ///< per slot of 20 ms
    NrCsiAutoBwp bwp[10];
} NrCsiAuto;

/// The cell's CSI configuration.
typedef struct NrCsiCfg {
    uint8_t present; ///< the cell has a `csi_rs` object
    uint8_t auto_mode;
    NrCsiAuto au;
    NrNzpCsiRs *nzp; ///< owned
    int32_t n_nzp;
    NrNzpCsiRsSet *nzp_set; ///< owned
    int32_t n_nzp_set;
    NrCsiIm *im; ///< owned
    int32_t n_im;
    NrCsiImSet *im_set; ///< owned
    int32_t n_im_set;
    NrCsiSsbSet *ssb_set; ///< owned
    int32_t n_ssb_set;
    NrZpCsiRs *zp; ///< owned
    int32_t n_zp;
    NrZpCsiRsSet *p_zp_set; ///< periodic ZP sets (0..1), owned
    int32_t n_p_zp_set;
    NrZpCsiRsSet *ap_zp_set; ///< aperiodic ZP sets, owned
    int32_t n_ap_zp_set;
    NrCsiRscCfg *rsc_cfg; ///< owned
    int32_t n_rsc_cfg;
    NrCsiReport *report; ///< owned
    int32_t n_report;
    int32_t n_aperiodic_report;
    uint8_t csi_request_bits; ///< bit length of the aperiodic report count
    char auto_text[256];      ///< the "# Auto %s" text, empty when none
} NrCsiCfg;

/// Step of nr_cell_init(): `csi_rs` of @p obj, the automatic TCI states,
/// the TCI consistency check and the collision check of the resources.
void nr_cell_parse_csi_rs(NrCell *cell, const JSONValue *obj);
/// The report configurations of @p arr (an array) into cell->csi.
void nr_parse_csi_report_config(NrCell *cell, const JSONValue *arr);
/// The TCI states: automatic list or default, then the consistency warnings.
void nr_cell_csi_tci_states(NrCell *cell);

/// The automatic allocators (`resource_auto`) on the collision grid @p g.
void nr_alloc_nzp_csi_rs(NrCell *cell, NrReGrid *g);
void nr_alloc_zp_im_csi_rs(NrCell *cell, NrReGrid *g);
void nr_alloc_trs(NrCell *cell, NrReGrid *g);

/// Fills the (k, l) pattern of @p m. @return 0, -1 when TS 38.211 Table
/// 7.4.1.5.3-1 has no such resource.
int nr_csi_rs_map_init(NrCsiRsMap *m);
/// The RE mapping of an automatic NZP CSI-RS resource of @p n_ports ports
/// (TS 38.211 Table 7.4.1.5.3-1, density 1, frequency groups contiguous
/// from k0 = 4 (pci mod 3) for 8 ports or fewer, else 0) on @p n_rb carrier
/// RBs, first symbols @p l0 and @p l1. @return 0, or -1 for a port count
/// without a shape.
int nr_csi_auto_shape(NrCsiRsMap *m, int n_ports, int pci, int n_rb, int l0, int l1);
/// Marks @p kind (NR_RE_NZP_CSI_RS or NR_RE_ZP_CSI_RS) on the REs of @p m
/// in @p slot of @p g.
void nr_re_grid_mark_csi_rs(NrReGrid *g, int slot, const NrCsiRsMap *m, int kind);
/// 1 when every RE of @p m in @p slot of @p g (and of its repetitions every
/// @p period slots) is empty.
int nr_re_grid_csi_rs_free(const NrReGrid *g, int slot, int period, const NrCsiRsMap *m);
/// Builds the collision grid over the periods of the cell's CSI-RS and
/// marks every periodic NZP and every ZP resource (collisions exit 1).
void nr_cell_csi_collision_check(NrCell *cell);

/// Frees what cell->csi owns.
void nr_cell_csi_free(NrCell *cell);

#ifdef __cplusplus
}
#endif
