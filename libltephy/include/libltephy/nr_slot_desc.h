/// What the NR MAC hands to the NR modulator for one downlink slot: the
/// PDSCH records, the PDCCH groups of the CORESETs with their entries, the
/// CSI-RS and PRS resources, and the MIB of the SSB positions. The MAC fills
/// it and frees it after the slot; the modulator copies what it keeps.
#pragma once

#include "libltephy/nr_ul_rx.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FcsimData FcsimData;

/// Largest transmission layers and codewords of a PDSCH.
#define NR_PDSCH_MAX_LAYERS 8
#define NR_PDSCH_MAX_CW     2
/// Rate-matching patterns a PDSCH record carries.
#define NR_PDSCH_MAX_RM_PATTERNS 4
/// CDM groups of one CSI-RS resource (TS 38.211 Table 7.4.1.5.3-1).
#define NR_CSI_RS_DESC_MAX_GROUPS 16

/// One codeword of a PDSCH.
typedef struct NrPdschCw {
    uint32_t tb_len;    ///< transport block, bytes
    uint8_t *tb;        ///< tb_len bytes followed by 3 writable bytes for the CRC
    uint8_t rv_idx;     ///< redundancy version 0..3
    uint8_t mod;        ///< 0 pi/2-BPSK, 1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM, 5 1024QAM
    uint8_t bg;         ///< LDPC base graph: 0 BG1, 1 BG2
    uint8_t max_cbg;    ///< code-block groups, 0 = not used
    uint8_t cbg_bitmap; ///< groups transmitted (group g is bit max_cbg - 1 - g)
} NrPdschCw;

/// A rate-matching pattern of RBs and symbols.
typedef struct NrRmPattern {
    uint16_t first_rb;
    uint16_t n_rb;
    uint16_t symb_mask; ///< bit 15 - l for symbol l
} NrRmPattern;

/// LTE CRS around which the PDSCH is rate matched.
typedef struct NrLteCrs {
    uint8_t present;
    uint8_t n_rb;       ///< LTE bandwidth: 6, 15, 25, 50, 75 or 100 RBs
    uint8_t n_ports;    ///< CRS ports 1, 2 or 4
    uint8_t v_shift;    ///< 0..5
    int32_t center_sc;  ///< LTE centre (DC) sub-carrier in the NR carrier's grid
    uint16_t mbsfn[32]; ///< by SFN mod 32: bit s set when subframe s is MBSFN
} NrLteCrs;

/// One CSI-RS resource of the slot.
typedef struct NrCsiRsDesc {
    uint8_t row;          ///< row of TS 38.211 Table 7.4.1.5.3-1
    uint8_t cdm_type;     ///< NR_CSI_CDM_*
    uint8_t n_port_code;  ///< 0..7 for 1, 2, 4, 8, 12, 16, 24, 32 ports
    uint8_t density_code; ///< 0 = 0.5, 1 = 1, 2 = 3
    uint8_t rb_parity;    ///< with density 0.5: RBs of this parity
    uint16_t first_rb;
    uint16_t n_rb;
    uint8_t k_l_count; ///< CDM groups, never 0
    uint8_t k[NR_CSI_RS_DESC_MAX_GROUPS];
    uint8_t l[NR_CSI_RS_DESC_MAX_GROUPS];
    uint8_t nzp;   ///< 1 NZP resource, 0 ZP
    uint16_t n_id; ///< scrambling identity
    float amplitude;
    const CFloat *weights; ///< per port, n_ant antenna weights
} NrCsiRsDesc;

/// One PDSCH of the slot.
typedef struct NrPdschDesc {
    NrRbRange *rb_alloc; ///< the PRB ranges (first RB from the carrier's first RB, count never 0)
    uint16_t n_ranges;
    uint16_t n_prb; ///< total PRBs of the ranges
    uint8_t start_symb;
    uint8_t n_symb;
    uint8_t n_codeword; ///< 1 or 2
    NrPdschCw cw[NR_PDSCH_MAX_CW];
    uint8_t n_layer;                         ///< 1..8
    uint8_t dmrs_ports[NR_PDSCH_MAX_LAYERS]; ///< DMRS port of each layer (port - 1000)
    uint16_t rnti;
    uint16_t data_scrambling_id;
    uint8_t mapping_type_b;
    /* DMRS */
    uint8_t dmrs_type_a_pos;  ///< 0 symbol 2, 1 symbol 3
    uint8_t dmrs_config_type; ///< 0 type 1, 1 type 2
    uint8_t dmrs_add_pos;     ///< 0..3
    uint8_t dmrs_len;         ///< 1 or 2
    uint8_t dmrs_cdm_groups;  ///< CDM groups without data 1..3
    uint16_t dmrs_scrambling_id[2];
    uint8_t n_scid;
    uint8_t dmrs_per_cdm_scrambling; ///< per-CDM-group scrambling identity choice
    /* PT-RS */
    uint8_t ptrs_present;
    uint8_t ptrs_l;         ///< time density 1, 2 or 4
    uint8_t ptrs_k;         ///< frequency density 2 or 4
    uint8_t ptrs_re_offset; ///< 0..3
    float ptrs_power;
    /* rate matching */
    uint8_t rm_enabled;
    NrRmPattern rm_patterns[NR_PDSCH_MAX_RM_PATTERNS];
    int32_t n_rm_patterns;
    uint8_t csi_rs_rm; ///< rate match around the slot's CSI-RS resources
    NrLteCrs lte_crs;
    uint32_t tbs_lbrm; ///< TBS_LBRM, bits; 0 = no limit
    int32_t n_csi_rs;  ///< CSI-RS and ZP resources handed over with the record
    NrCsiRsDesc *csi_rs;
    /* precoding */
    const CFloat *precoding;  ///< n_ant rows of precoding_stride values, one per layer
    int32_t precoding_stride; ///< values per row
    float amplitude;          ///< scale of the precoding matrix
    uint8_t prg_alternation;  ///< 0 none, 1 PRGs of 4 RBs, 2 PRGs of 2 RBs: odd PRGs negated
    FcsimData *fcsim;         ///< own fading-simulator instance, or null
} NrPdschDesc;

/// One PDCCH of a CORESET.
typedef struct NrPdcchEntry {
    uint8_t cce_index;
    uint8_t log2_al;          ///< log2 of the aggregation level
    uint16_t rnti;            ///< RNTI of the CRC
    uint16_t scrambling_rnti; ///< data scrambling RNTI, 0 = none
    float dmrs_amplitude;
    float data_amplitude;
    CFloat weights[8];   ///< per antenna port
    uint8_t payload_len; ///< DCI size, bits
    uint8_t payload[16]; ///< most significant bit first, zero padded
} NrPdcchEntry;

/// The PDCCHs of one CORESET.
typedef struct NrPdcchGroup {
    NrRbRange *prb_reg;  ///< PRB ranges of the CORESET (RBs from the carrier's first RB)
    uint16_t n_prb_reg;  ///< number of ranges
    uint16_t first_crb;  ///< RB (from the carrier's first RB) where the DMRS sequence starts
    uint16_t n_rb;       ///< PRBs of all ranges (15 and 20 are laid out as 24)
    uint8_t start_symb;  ///< first symbol
    uint8_t duration;    ///< symbols, 1..3
    uint8_t interleaved; ///< CCE-to-REG mapping interleaved
    uint8_t reg_bundle_size;      ///< L in REGs when interleaved (2, 3 or 6)
    uint8_t interleaver_size;     ///< R (2, 3 or 6)
    uint16_t shift_index;         ///< n_shift
    uint8_t precoder_granularity; ///< DMRS mode: 1 on every RB of the ranges, 0 in the REG
                                  ///< bundles used
    uint16_t dmrs_scrambling_id;  ///< N_ID of the DMRS and of the UE-specific data scrambling
    int32_t n_entries;
    NrPdcchEntry *entries;
} NrPdcchGroup;

/// A positioning reference signal resource of the slot.
typedef struct NrPrsDesc {
    uint16_t first_rb;
    uint16_t n_rb;
    uint16_t seq_base_rb;
    uint8_t start_symb;
    uint8_t n_symb;
    uint8_t comb_size; ///< 2, 4, 6 or 12
    uint8_t re_offset;
    uint16_t n_id; ///< n_ID^PRS
    float amplitude;
    CFloat weights[8];
} NrPrsDesc;

/// One downlink slot.
typedef struct NrSlotDesc {
    int32_t start_active_symb; ///< first DL symbol
    int32_t n_active_symb;     ///< DL symbols, 0 = no downlink
    uint8_t last_dl_slot;      ///< the next slot has no DL symbol
    float freq_shift;          ///< Hz
    int32_t n_pdsch;
    NrPdschDesc *pdsch;
    uint8_t mib_present;
    uint8_t *mib; ///< per SSB position: k_SSB high part, then 3 MIB bytes
    int32_t n_pdcch;
    NrPdcchGroup *pdcch;
    int32_t n_csi_rs;
    NrCsiRsDesc *csi_rs;
    int32_t n_prs;
    NrPrsDesc *prs;
    int32_t n_pucch; ///< uplink lists: always empty for the base station
    void *pucch;
    int32_t n_prach;
    void *prach;
    int32_t n_srs;
    void *srs;
} NrSlotDesc;

#ifdef __cplusplus
}
#endif
