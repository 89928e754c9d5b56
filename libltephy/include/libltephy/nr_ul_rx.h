/// NR uplink reception records: what the NR MAC expects in one uplink slot
/// (PUSCH, PUCCH, SRS, PRACH occasions), handed to the NR demodulator and
/// returned to the MAC with the results written in place, and the event
/// record of the demodulator's owner callback.
///
/// Every list and record belongs to the MAC; the demodulator reads the
/// request fields and writes the result fields between the hand-over and
/// the event that returns the list.
#pragma once

#include "libltephy/harq_result.h"
#include "libltephy/lte_prach.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrHarqBuf NrHarqBuf;
typedef struct FcsimState FcsimState;

/// One range of resource blocks of a PUSCH allocation.
typedef struct NrRbRange {
    uint16_t start; ///< first RB
    uint16_t count; ///< RBs
} NrRbRange;

/// Codeword of a PUSCH reception.
typedef struct NrPuschCw {
    int32_t tb_len;      ///< bytes; 0 = no UL-SCH
    uint8_t *data;       ///< output buffer of tb_len + 3 bytes (the CRC lands after the payload)
    uint8_t ldpc_bg2;    ///< 1: LDPC base graph 2
    uint8_t rv_idx;      ///< redundancy version
    uint8_t mod;         ///< 0 pi/2-BPSK, 1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM
    uint8_t n_cbg;       ///< code-block groups, 0 = none
    uint8_t cbg_ti;      ///< groups sent in this transmission
    NrHarqBuf *harq_buf; ///< soft buffer of the HARQ process
    uint8_t harq_clear;  ///< 1: a new transmission, the buffer starts empty
    uint8_t dec_opt2;
    // Results.
    /// 1 transport block decoded, 0 not (or not decoded), 2 it had already
    /// been received: nothing decoded this time
    uint8_t dec_status;
    uint8_t cbg_status;     ///< groups decoded correctly
    int32_t dec_coded_bits; ///< coded bits counted
    int32_t dec_bit_errors; ///< coded bits found in error
} NrPuschCw;

/// A channel simulator attached to a PUSCH: the block-error rate the UE's
/// transport blocks would see through it is predicted at each reception.
typedef struct NrPuschSim {
    FcsimState *sim;          ///< its receive antennas x the receiver's antennas, per RB
    float sim_snr_db;         ///< simulated SNR
    uint32_t sim_tx_count[2]; ///< per codeword: transmissions of the block before this one
    float sim_bler[2];        ///< written: predicted block-error rate per codeword
} NrPuschSim;

typedef struct NrPuschDesc NrPuschDesc;
/// CSI part-2 size of a PUSCH once part 1 is known.
typedef int NrCsiPart2SizeFn(const NrPuschDesc *desc);

/// PUSCH reception record.
struct NrPuschDesc {
    const NrRbRange *rb_alloc; ///< allocation ranges
    uint16_t n_ranges;         ///< ranges in rb_alloc
    uint16_t n_prb;            ///< RBs in all
    int16_t freq_hop_offset;   ///< RBs of the second hop, 0 = no intra-slot hopping
    uint8_t start_symb;
    uint8_t n_symb;
    NrPuschCw cw[2];
    uint8_t n_codeword;
    uint8_t n_layer;
    uint16_t rnti;
    uint16_t data_scrambling_id;
    int32_t tbs_lbrm;
    uint8_t mapping_type_b;
    uint8_t dmrs_type_a_pos;
    uint8_t dmrs_add_pos;
    uint8_t dmrs_config_type; ///< 0 = type 1
    uint8_t n_scid;
    uint8_t dmrs_cdm_scrambling;
    uint16_t dmrs_scrambling_id[2];
    uint8_t n_cdm_groups_no_data;
    uint8_t dmrs_max_len;  ///< 1 or 2
    uint8_t dmrs_ports[8]; ///< one per layer
    uint16_t bwp_start;
    uint8_t ptrs_present;
    uint8_t ptrs_time_density;
    uint8_t ptrs_freq_density;
    uint8_t ptrs_re_offset;
    uint8_t ptrs_n_groups;
    uint8_t ptrs_n_samp;
    int32_t n_csi_rs;
    const void *csi_rs; ///< CSI-RS resources to rate-match around
    uint8_t lte_crs_present;
    uint8_t lte_crs_flag;
    const void *lte_crs; ///< LTE CRS pattern
    int32_t n_rm_pattern;
    const void *rm_pattern;
    uint8_t ldpc_param0;
    uint8_t ldpc_param_flag;
    uint8_t ldpc_param1;
    uint8_t evm_enable;
    uint8_t skip_decode;
    uint8_t transform_precoding;
    uint8_t pi2_bpsk;
    uint16_t lowpapr_id;
    uint8_t lowpapr_hopping;
    uint8_t alpha_idx;
    uint8_t beta_offset_ack[3];
    uint8_t beta_offset_csi1[2];
    uint8_t beta_offset_csi2[2];
    uint16_t uci_code_rate; ///< units of 1/2048
    uint8_t n_ack_bits;
    uint8_t *ack_bits; ///< output: 0, 1, or 2 for not received
    int32_t n_csi_part1_bits;
    uint8_t *csi_part1_bits;
    NrCsiPart2SizeFn *csi_part2_size_cb; ///< or none
    uint8_t *csi_part2_bits;
    uint8_t uci_count_errors;
    uint8_t capture;
    uint8_t irc;
    NrPuschSim *ul_sim; ///< channel-simulator records
    int32_t n_ul_sim;
    void *capture_iq;
    void *capture_rb_mask;
    void *capture_h;
    // Results.
    LteHarqResult dec_result[2]; ///< decode statistics per codeword
    float evm_db;
    float snr_db;
    float signal_db;
    int32_t n_csi_part2_bits;
    int32_t ack_coded_bits, ack_bit_errors;   ///< with uci_count_errors
    int32_t csi1_coded_bits, csi1_bit_errors; ///< with uci_count_errors
    int32_t csi2_coded_bits, csi2_bit_errors; ///< with uci_count_errors
    uint8_t dmrs_decim_out;
    uint8_t not_received; ///< 1: a symbol of the PUSCH never arrived
    uint8_t ta_valid;      ///< 1: ta was measured
    uint8_t cfo_valid;     ///< 1: cfo_hz was measured
    uint8_t cfo_std_valid; ///< 1: cfo_std_hz was measured
    float ta;              ///< timing offset, 1/128 of the useful symbol (positive: late)
    float cfo_hz;          ///< frequency offset, Hz
    float cfo_std_hz;      ///< spread of the per-interval frequency estimates, Hz
    uint8_t dmrs_n_symb_out;       ///< DMRS occasions found
    uint8_t dmrs_symb_out[4];      ///< first symbol of each DMRS occasion
    int16_t capture_re_count[14];  ///< data REs of each allocated symbol (with capture)
    // Received-RE log: buffers (tvk_malloc) handed to the log, which takes
    // them over; each pointer is cleared once handed.
    void *log_re;              ///< RE samples, log_re_n_val 32-bit values per RE, or none
    void *log_re_bitmap;       ///< per symbol and RB a 16-bit data-RE mask, or none
    void *log_chan;            ///< channel estimates (8-byte values), or none
    uint16_t log_re_symb[14];  ///< REs of each symbol of the allocation (n_symb entries)
    uint8_t log_re_n_val;      ///< values per RE (re and chan blocks)
    uint8_t log_chan_interp;   ///< subcarrier decimation of the estimates (1 or 2)
    uint8_t log_chan_n_symb;   ///< estimated symbols
    uint8_t log_chan_symb[14]; ///< symbol of each estimate
    void *owner_ref; ///< the owner's record of this reception; never touched by the receiver
};

/// Format fields of a format-2 PUCCH.
typedef struct NrPucchF2 {
    uint8_t n_prb;    ///< PRBs
    uint16_t rnti;    ///< n_RNTI of the data scrambling
    uint16_t n_id;    ///< data scrambling identity
    uint16_t dmrs_id; ///< DMRS scrambling identity N_ID^0
} NrPucchF2;

/// Format fields of a format-3 or format-4 PUCCH.
typedef struct NrPucchF34 {
    uint8_t pi2_bpsk;   ///< 1: pi/2-BPSK data, 0: QPSK
    uint8_t dmrs_type2; ///< 1: low-PAPR type-2 DMRS
    uint8_t add_dmrs;   ///< 1: additional DMRS symbols
    uint8_t n_prb;      ///< PRBs (format 4: 1)
    uint8_t n_sf;       ///< format 4: spreading factor 2 or 4
    uint8_t occ_idx;    ///< format 4: cover index n
    uint16_t rnti;      ///< n_RNTI of the data scrambling
    uint16_t n_id;      ///< data scrambling identity
    uint16_t dmrs_id;   ///< type-2 DMRS scrambling identity N_ID^0
} NrPucchF34;

/// PUCCH reception record: the MAC fills the request fields before the
/// slot, the receiver writes the results at the slot end.
typedef struct NrPucchRx {
    int32_t format;        ///< 0..4
    uint8_t second_hop;    ///< 1: intra-slot frequency hopping
    uint16_t start_prb[2]; ///< first PRB of each hop in the received grid
    uint16_t hopping_id;   ///< n_ID of group/sequence and cyclic-shift hopping
    uint8_t hopping_mode;  ///< 0 neither, 1 group hopping, 2 sequence hopping
    uint8_t n_symb;        ///< 1..14
    uint8_t start_symb;    ///< 0..13
    union {
        struct {
            uint8_t m0;      ///< formats 0 and 1: initial cyclic shift 0..11
            uint8_t sr_flag; ///< format 0: the last data bit is the SR bit
            uint8_t occ_idx; ///< format 1: time-domain cover index
        };
        NrPucchF2 f2;   ///< format 2
        NrPucchF34 f34; ///< formats 3 and 4
    };
    /// UCI bits expected (HARQ-ACK, SR, CSI); format 1: 0 for SR only
    uint8_t n_data_bits;
    uint8_t *bits;        ///< output, n_data_bits bytes: 0, 1, or 2 not decided
    uint8_t dtx_detect;   ///< 1: below the threshold the PUCCH counts as not sent
    uint8_t count_errors; ///< formats 2..4: count the coded bits in error
    // Results.
    float signal_db;    ///< received energy, dB (-200: none)
    float snr_db;       ///< formats 0 and 1: signal_db minus the slot's noise level
    int32_t coded_bits; ///< formats 2..4 with count_errors
    int32_t bit_errors; ///< formats 2..4 with count_errors
    uint8_t not_received; ///< 1: a symbol of the PUCCH never arrived
    void *owner_ref;      ///< the owner's record of this reception; never touched by the receiver
} NrPucchRx;

/// SRS reception record: the MAC fills the request fields before the slot,
/// the receiver writes the results at the slot end.
typedef struct NrSrsRx {
    uint8_t n_ports;      ///< 1, 2 or 4
    uint8_t comb;         ///< K_TC: 2 or 4
    uint8_t comb_offset;  ///< k_TC
    uint8_t cyclic_shift; ///< n_SRS^cs
    uint8_t start_symb;
    uint8_t n_symb;       ///< 1, 2 or 4
    uint8_t hopping_mode; ///< 0 neither, 1 group hopping, 2 sequence hopping
    uint16_t seq_id;      ///< n_ID^SRS
    uint16_t start_prb;   ///< first PRB of the SRS in the received grid
    uint16_t l_crb;       ///< PRBs, a multiple of 4
    uint8_t first_rank;   ///< lowest rank evaluated
    uint8_t max_rank;     ///< highest rank evaluated
    uint8_t transform_precoding; ///< 1: PUSCH with transform precoding (rank 1 only)
    uint8_t cqi_table;           ///< 0, 1, 2
    float snr_offset_db;         ///< the noise of the CQI is divided by 10^(offset/10)
    uint8_t codebook_subset;     ///< 0 full/partial/non-coherent, 1 partial/non-coherent, 2 non-coherent
    uint8_t full_power_mode;     ///< 2: the alternative TPMI lists
    uint8_t store_estimates;     ///< 1: copy each port's raw estimate into est_buf
    uint8_t n_resources;  ///< non-codebook usage: one-port resources of the set; 0 codebook usage
    uint8_t resource_idx; ///< non-codebook usage: position of this resource in the set
    uint8_t last_of_set;  ///< non-codebook usage: rank, SRI and CQI after this resource
    int16_t est_points;   ///< written (non-codebook): averaged estimate points per port
    int16_t est_stride;   ///< written (non-codebook): the points rounded up to a multiple of 8
    /// non-codebook usage: averaged estimates of the set (CFloat, row
    /// antenna x n_resources + resource_idx, est_stride apart), owned by the MAC
    void *set_buf;
    // Results.
    float snr_db;
    float signal_db;     ///< received level: mean channel energy per sample x power scale
    float timing_offset; ///< 1/(128 x subcarrier spacing) units, positive: late
    uint8_t valid;       ///< 1: rank, precoder and CQI were computed
    uint8_t rank;
    uint8_t precoder; ///< TPMI (codebook) or SRI bit mask (non-codebook)
    uint8_t cqi;      ///< 0..15
    /// destination of the raw estimates (CFloat, L samples per port, symbol
    /// and antenna), owned by the MAC
    void *est_buf;
    uint8_t est_step;     ///< written with store_estimates: subcarriers between samples
    uint8_t not_received; ///< 1: a symbol of the SRS never arrived
    void *owner_ref;      ///< the owner's record of this reception; never touched by the receiver
} NrSrsRx;

/// PRACH occasion of one slot; the detector writes its detections into res.
typedef struct NrPrachOccasion {
    uint16_t first_rb;  ///< first RB within the uplink carrier
    uint8_t start_symb; ///< start symbol of the occasion
    uint8_t config_idx; ///< PRACH configuration of the demodulator
    uint8_t b_choice;   ///< length choice of the occasion timing
    PrachResult res;    ///< detections
    void *owner_ref;    ///< the owner's record of the occasion; never touched by the receiver
} NrPrachOccasion;

enum {
    NR_DEMOD_EV_SEARCH = 0,
    NR_DEMOD_EV_CANDIDATES = 1,
    NR_DEMOD_EV_BURST = 2,
    NR_DEMOD_EV_SLOT = 3,
    NR_DEMOD_EV_LOCKED_START = 4,
    NR_DEMOD_EV_LOCKED_DONE = 6,
    NR_DEMOD_EV_PUSCH = 7,
    NR_DEMOD_EV_PUCCH = 8,
    NR_DEMOD_EV_SRS = 9,
    NR_DEMOD_EV_PRACH = 10,
};

/// Slot flags of a kind-3 event.
enum {
    NR_SLOT_NORMAL = 0,
    NR_SLOT_NO_UL = 1,   ///< the uplink pattern receives no symbol of the slot
    NR_SLOT_SKIPPED = 2, ///< skipped on request
};

/// One SSB candidate of a kind-1 event of the synchronisation receiver.
typedef struct NrSyncCandidateInfo {
    uint16_t pci;       ///< N_ID^cell
    uint16_t sfn;       ///< 0..1023
    uint8_t half_frame; ///< 0 or 1
    uint8_t ssb_index;
    uint8_t pbch_bit; ///< payload bit after the half-frame bit (k_SSB MSB below L 64)
    float metric;     ///< normalised PSS correlation
    uint8_t mib[3];   ///< 24 MIB bits, first bit most significant
} NrSyncCandidateInfo;

/// Record passed to the owner callback; valid during the call only.
typedef struct NrDemodEvent {
    int32_t kind;
    union {
        /// Kind 1: candidates found (found 1, count 1..3; the owner writes
        /// choice, 0 by default), or the search (re)starts (found 0).
        struct {
            int32_t found;
            int32_t count;
            NrSyncCandidateInfo cand[3];
            int32_t choice;
        } cands;
        /// Kind 2: one burst of a tracked SSB.
        struct {
            uint16_t frame;
            uint8_t slot; ///< slot in the frame of the SSB's start
            uint8_t ssb_index;
            float snr_db;
            float level_db;
            uint8_t power_valid;
            float power_db;
            float freq_offset_hz;
            float time_offset; ///< the stream's timing correction
            uint8_t not_received;
            uint8_t pbch_tried;
            uint8_t pbch_crc_ok;
        } ssb;
        struct {
            void *list; ///< NrPuschDesc, NrPucchRx, NrSrsRx or PrachResult array
            int32_t count;
        } list;
        struct {
            int64_t pos;       ///< sample position of the slot's start (radio rate)
            uint16_t frame;    ///< 0..1023
            uint8_t slot;      ///< slot number in the frame
            int32_t slot_flag; ///< NR_SLOT_*
        } slot;
    };
} NrDemodEvent;

/// What the drain of the slot in flight hands back.
typedef struct NrDemodDrain {
    NrPuschDesc *psch;
    int32_t psch_count;
    NrPucchRx *pucch;
    int32_t pucch_count;
    NrSrsRx *srs;
    int32_t srs_count;
    NrPrachOccasion *prach;
    int32_t prach_count;
} NrDemodDrain;

#ifdef __cplusplus
}
#endif
