/// Records exchanged between the LTE MAC and the LTE physical layer: the
/// downlink subframe description, the uplink work list of one subframe with
/// its PUSCH, PUCCH and SRS entries, the resource assignments the MAC hands
/// to the allocation rules and the SRS settings.
///
/// The MAC owns and fills these records; the physical layer reads the fields
/// listed here and writes the result fields. The MAC extends them with its
/// own fields after those listed.
#pragma once

#include "libltephy/rb_alloc.h"
#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteHarqProcess LteHarqProcess;

// ---------------------------------------------------------------------------
// Downlink
// ---------------------------------------------------------------------------

/// `tx_mode` of a PDSCH/PMCH entry that carries the PMCH.
#define PDSCH_TX_PMCH 8

/// One PHICH of the subframe.
typedef struct LtePhichEntry {
    int32_t hi;            ///< HARQ indicator, 1 ACK, 0 NACK
    int32_t n_phich_group; ///< group
    int32_t n_phich_seq;   ///< orthogonal sequence index
    float gain;            ///< amplitude relative to the cell's base amplitude
} LtePhichEntry;

/// One encoded DCI on the PDCCH.
typedef struct LtePdcchEntry {
    uint16_t cce_index;    ///< first CCE
    uint8_t log2_aggr;     ///< log2 of the aggregation level (0..3)
    uint16_t rnti;         ///< RNTI masking the CRC
    uint16_t payload_bits; ///< payload length in bits
    uint8_t *payload;      ///< packed payload (tvk_malloc), freed by the port job
    float gain;            ///< amplitude relative to the cell's base amplitude
} LtePdcchEntry;

/// One codeword of a PDSCH/PMCH entry.
typedef struct LtePdschCodeword {
    int32_t tb_len; ///< transport block size in bytes
    void *tb_buf;   ///< reference-counted block (tvk_ref_alloc) whose data is the transport
                    ///< block; the port job releases the reference
    uint8_t rv;     ///< redundancy version 0..3
    int32_t mod;    ///< modulation code 0 BPSK .. 5 1024QAM (LTE_MOD_*)
} LtePdschCodeword;

/// One PDSCH or PMCH transmission of the subframe.
typedef struct LtePdschEntry {
    RbAlloc rb_alloc[2];    ///< PRB ranges of slot 0 and slot 1 (freed by the port job)
    uint8_t rb_per_slot;    ///< 1: rb_alloc[1] applies to the symbols of slot 1
    LtePdschCodeword cw[2]; ///< codewords 0 and 1
    int32_t n_codeword;     ///< 1 or 2
    uint16_t rnti;          ///< scrambling RNTI; N_ID^MBSFN for the PMCH
    int32_t soft_buf_param; ///< soft-buffer parameter for rate matching
    int32_t tx_mode;        ///< transmission scheme 0..8 (8 = PDSCH_TX_PMCH)
    int32_t n_layer;        ///< layers
    uint8_t pmi[32];        ///< PMI values, wideband or per subband
    int32_t n_pmi;          ///< PMI count, 1 = wideband
    uint8_t power_offset;   ///< multi-user scheme: 0 = -3 dB
    int32_t port_index;     ///< one layer of schemes 6/7: 0 or 1 (port 7 or 8)
    uint8_t n_scid;         ///< UE-specific RS scrambling identity
    uint8_t n_id_present;   ///< 1: n_id replaces N_ID^cell for the UE-specific RS
    uint16_t n_id;          ///< UE-specific RS identity
    uint8_t br;             ///< entry of a bandwidth-reduced (BL/CE) UE
    uint8_t accum;          ///< repetition with accumulation (sequence subframe index)
    CFloat *weights;        ///< antennas x layers, row-major (tvk_malloc), freed by the port job
    int32_t weights_stride; ///< row stride of weights in entries
    float gain;             ///< amplitude relative to the cell's base amplitude
    uint8_t csi_rs_aware;   ///< 1: mapped after the CSI-RS and the EPDCCH
    uint8_t start_symb;     ///< first data symbol; 0 = right after the control region
} LtePdschEntry;

/// One non-zero-power CSI-RS resource of the subframe.
typedef struct LteCsiRsEntry {
    uint8_t ports;     ///< antenna ports 1, 2, 4 or 8
    uint8_t config;    ///< csi_rs_resource_config
    uint16_t n_id_csi; ///< N_ID^CSI
    float gain;        ///< amplitude relative to the cell's base amplitude
} LteCsiRsEntry;

/// One EPDCCH of an EPDCCH set.
typedef struct LteEpdcchEntry {
    uint16_t first_ecce;   ///< first ECCE
    uint8_t aggr;          ///< aggregation level L
    uint16_t rnti;         ///< RNTI
    uint16_t payload_bits; ///< payload length in bits
    uint8_t *payload;      ///< packed payload (tvk_malloc), freed by the port job
    float gain;            ///< amplitude relative to the cell's base amplitude
    CFloat weights[4];     ///< localized transmission: per-antenna weights
} LteEpdcchEntry;

/// One EPDCCH (or MPDCCH) set of the subframe.
typedef struct LteEpdcchSet {
    int32_t n_epdcch;          ///< EPDCCH count
    LteEpdcchEntry *epdcch;    ///< EPDCCHs (tvk_malloc), freed by the port job
    int32_t n_prb;             ///< PRB pairs of the set
    uint8_t prb[16];           ///< PRB pairs
    uint8_t distributed;       ///< 1: distributed transmission
    uint8_t start_symb;        ///< first symbol
    uint8_t accum;             ///< repetition with accumulation
    uint16_t n_id_epdcch;      ///< n_ID^EPDCCH
    float dmrs_gain;           ///< DMRS amplitude relative to the base amplitude
    CFloat dist_weights[2][4]; ///< distributed transmission: per-port, per-antenna weights
} LteEpdcchSet;

/// One wake-up signal of the subframe.
typedef struct LteWusEntry {
    uint16_t rep_index;  ///< repetition index
    uint16_t po_frame;   ///< frame of the paging occasion
    uint8_t po_subframe; ///< subframe of the paging occasion
    uint8_t phase_ramp;  ///< phase-ramp index 0..9
    uint8_t group;       ///< WUS group
    uint8_t first_prb;   ///< first PRB
} LteWusEntry;

/// What the MAC hands to the downlink modulator for one LTE subframe. It is
/// embedded in a node of the RF port's downlink list (after the list link and
/// the modulator pointer); the port job frees the arrays listed as its own.
typedef struct LteDlSubframeDesc {
    uint16_t frame;           ///< n_f, 0..1023
    uint8_t subframe;         ///< n_sf, 0..9
    uint8_t n_symb_cch;       ///< control symbols (CFI)
    uint8_t is_mbsfn;         ///< MBSFN subframe
    uint8_t force_pbch;       ///< encode the PBCH in this subframe 0 whatever n_f mod 4
    uint16_t mib_hi;          ///< MIB bits 0..15, first bit most significant
    uint8_t mib_lo;           ///< MIB bits 16..23
    int32_t n_phich;          ///< PHICH count
    LtePhichEntry *phich;     ///< PHICH entries
    int32_t n_pdcch;          ///< PDCCH count
    LtePdcchEntry *pdcch;     ///< PDCCH entries
    int32_t n_pdsch;          ///< PDSCH/PMCH count
    LtePdschEntry *pdsch;     ///< PDSCH/PMCH entries
    uint8_t prs;              ///< the subframe carries positioning reference signals
    int32_t n_csi_rs;         ///< non-zero-power CSI-RS count
    LteCsiRsEntry *csi_rs;    ///< CSI-RS resources (freed by the port job)
    uint16_t zp_csi_rs;       ///< zero-power CSI-RS configuration bitmap
    int32_t n_epdcch_set;     ///< EPDCCH set count
    LteEpdcchSet *epdcch_set; ///< EPDCCH sets
    int32_t n_wus;            ///< wake-up-signal count
    LteWusEntry *wus;         ///< wake-up signals (freed by the port job)
    float freq_offset;        ///< frequency offset, Hz
    uint8_t no_tx;            ///< emit no symbols for this subframe
    uint8_t end_of_burst;     ///< last subframe of a transmission burst
    uint32_t flags;           ///< written by the physical layer; the port job ORs all nodes' words
} LteDlSubframeDesc;

/// Downlink resource assignment of a DCI (TS 36.213 7.1.6).
typedef struct LteDlAssignment {
    int32_t type;        ///< resource allocation type 0, 1 or 2
    uint32_t rbg_bitmap; ///< type 0: RBG bitmap, most significant bit = RBG 0
    int32_t subset;      ///< type 1: subset p
    int32_t shift;       ///< type 1: shift flag
    uint32_t bitmap;     ///< type 1: bitmap of N_RB^TYPE1 bits
    int32_t distributed; ///< type 2: distributed VRBs
    int32_t first_vrb;   ///< type 2: first VRB
    int32_t len;         ///< type 2: L_CRB
    int32_t gap;         ///< type 2: 0 = N_gap,1, 1 = N_gap,2
} LteDlAssignment;

// ---------------------------------------------------------------------------
// Uplink
// ---------------------------------------------------------------------------

/// Uplink resource assignment of a grant (TS 36.213 8.1, 8.4).
typedef struct LteUlAssignment {
    int32_t kind;       ///< 0 no hopping, 1 hopping type 1, 2 hopping type 2, 3 two clusters
    int32_t hop_bits;   ///< N_UL_hop hopping bits (kind 1)
    int32_t first_prb;  ///< first PRB
    int32_t len;        ///< PRB count
    int32_t first_prb2; ///< kind 3: second cluster's first PRB
    int32_t len2;       ///< kind 3: second cluster's PRB count
} LteUlAssignment;

/// UE SRS parameters of the SRS position rule (TS 36.211 5.5.3.2).
typedef struct LteSrsUeParams {
    int32_t b_srs;    ///< B_SRS
    int32_t b_hop;    ///< b_hop
    int32_t t_srs;    ///< T_SRS, ms
    int32_t n_rrc;    ///< n_RRC, frequency-domain position
    int32_t t_offset; ///< T_offset
} LteSrsUeParams;

/// Cell SRS settings given to the SRS configuration.
typedef struct LteSrsCellSettings {
    uint8_t enabled;      ///< the cell configures SRS
    uint8_t bw_config;    ///< srs_bandwidth_config C_SRS 0..7
    uint8_t sf_config;    ///< srs_subframe_config 0..15
    uint8_t ack_nack_srs; ///< simultaneous ACK/NACK and SRS
    uint8_t max_up_pts;   ///< srsMaxUpPts
} LteSrsCellSettings;

/// Uplink control information result bytes: 0, 1, or 2 when nothing was detected.
#define LTE_UCI_DTX 2

/// One PUCCH reception (inline in LteUlSubframeData).
enum {
    /// Format-1 candidates of one PUCCH reception: four channel-selection
    /// resources and the SR resource.
    LTE_PUCCH_MAX_RES1 = 5,
};

typedef struct LteUlPucchEntry {
    // Read by the physical layer.
    uint8_t kind;          ///< 0 format 1/1a/1b, 1 format 2/2a/2b, 2 format 1/1a/1b and,
                           ///< when nothing is detected there, format 2/2a/2b, 3 format 3
    uint8_t delta_shift;   ///< Delta_shift^PUCCH
    uint8_t n_rb_2;        ///< N_RB^(2)
    uint8_t n_cs_1;        ///< N_cs^(1)
    uint8_t hopping;       ///< hopping mode
    uint8_t shortened;     ///< shortened format (SRS in the last symbol)
    uint8_t mirroring;     ///< mirroring flag
    uint8_t bit_errors_on; ///< count bit errors against the expected bits
    uint8_t n_res1;        ///< format-1 resource count (at most LTE_PUCCH_MAX_RES1)
    uint16_t n_pucch1[LTE_PUCCH_MAX_RES1]; ///< format-1 resources n_PUCCH^(1)
    int32_t res1_kind[LTE_PUCCH_MAX_RES1]; ///< per resource: 0 no bits (SR), 1 one bit, 2 two
                                           ///< bits, 3 one bit on the imaginary axis
    uint16_t n_pucch23;    ///< n_PUCCH^(2) or n_PUCCH^(3)
    uint8_t n_ack_bits;    ///< HARQ-ACK bits
    uint8_t n_cqi_bits;    ///< CQI or format-3 payload bits
    uint16_t rnti;         ///< RNTI
    // Written by the physical layer.
    int8_t detected_res;    ///< detected format-1 resource, -1 none
    float power;            ///< dB per RE (formats 2 and 3: without a detection decision)
    float snr;              ///< format 1: dB, -200 when no signal
    uint8_t ack[22];        ///< HARQ-ACK bytes: format 1 0 when nothing is detected; 2a/2b and
                            ///< extended-CP format 2 as decoded; LTE_UCI_DTX when not received
    uint8_t bits[22];       ///< decoded CQI / format-3 bits
    int32_t bit_errors;     ///< bit errors
    int32_t n_bits_checked; ///< bits compared
} LteUlPucchEntry;

/// Callback of a PUSCH entry giving its CQI bit count after RI decoding.
typedef int LteCqiSizeFn(void *pusch_entry);

/// Per-codeword request fields of a PUSCH entry.
typedef struct LteUlPuschCodeword {
    int32_t tb_len; ///< transport block size in bytes (0 = UCI only)
    uint8_t rv;     ///< redundancy version
    uint8_t mod;    ///< 0 pi/2-BPSK, 1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM
    uint8_t new_tx; ///< new transmission
} LteUlPuschCodeword;

/// One PUSCH reception (reached through LteUlSubframeData's pointer list):
/// the fields the demodulator reads, then those it writes.
typedef struct LteUlPuschEntry {
    // Read by the physical layer.
    RbAlloc rb_alloc[2];                 ///< RB ranges of slot 0 and slot 1
    uint8_t hopping;                     ///< intra-subframe hopping: slot 1 uses rb_alloc[1]
    uint8_t shortened;                   ///< the last symbol of slot 1 carries SRS
    LteHarqProcess *harq;                ///< soft buffer and decoder of the transport block
    uint8_t *tb_buf;                     ///< where the decoded transport block goes
    LteUlPuschCodeword cw[2];            ///< per codeword
    uint8_t deferred;                    ///< deferred decoding
    int32_t n_codeword;                  ///< codewords
    int32_t dmrs_cs_field;               ///< DCI cyclic-shift field
    uint8_t cyclicShift;                 ///< cell cyclicShift
    uint8_t seq_hopping;                 ///< sequence hopping mode
    uint8_t delta_ss;                    ///< Delta_ss
    uint16_t rnti;                       ///< RNTI
    uint8_t beta_ack, beta_ri, beta_cqi; ///< beta-offset indices
    uint8_t init_n_rb[2];                ///< per codeword: initial-transmission RB count
    uint8_t init_n_srs[2];               ///< per codeword: initial-transmission SRS symbol count
    int32_t n_ack_bits;                  ///< O_ACK
    int32_t ack_bundling;      ///< 0 none, 1..4 bundling count, 5 undetermined arrangement
    int32_t n_ri_bits;         ///< O_RI
    LteCqiSizeFn *cqi_size;    ///< CQI size callback (called after RI decoding)
    uint8_t cqi_other_cw;      ///< CQI on the other codeword
    int32_t n_cqi_bits_pre_ri; ///< CQI bit count before RI (UCI-only sizing)
    int32_t max_turbo_iter;    ///< maximum turbo iterations
    int32_t bit_errors_on;     ///< count bit errors
    uint8_t mer_on;            ///< measure the MER
    uint8_t erasure_on;        ///< erase weak edge symbols
    float erasure_threshold;   ///< mean symbol power below which a symbol is weak
    uint8_t trace_on;          ///< fill the trace buffers
    int16_t *trace_const;      ///< constellation, int16 pairs scaled by 2048
    int16_t *trace_mask;       ///< per RB and symbol: 0 on DMRS symbols, 4095 elsewhere
    CFloat *trace_chan;        ///< channel estimates of both slots
    // Written by the physical layer.
    uint8_t crc_ok[2];                    ///< per codeword: CRC correct
    float snr;                            ///< dB, -200 when no signal
    float signal_power;                   ///< dB per RE
    float timing;                         ///< units of 16 Ts, positive when late
    int32_t timing_valid;                 ///< timing is valid
    float freq_offset;                    ///< Hz
    uint8_t freq_offset_valid;            ///< freq_offset is valid
    float mer;                            ///< modulation error ratio, dB
    int32_t turbo_stats[4];               ///< minimum, maximum, total iterations, code blocks
    int32_t data_errors[2], data_bits[2]; ///< per codeword: data bit errors / coded bits
    int32_t ack_errors, ack_bits_checked; ///< HARQ-ACK bit errors / bits
    int32_t ri_errors, ri_bits_checked;   ///< RI bit errors / bits
    int32_t cqi_errors, cqi_bits_checked; ///< CQI bit errors / bits
    uint8_t *ack;       ///< HARQ-ACK result bytes (n_ack_bits, LTE_UCI_DTX when lost)
    uint8_t *ri;        ///< RI result bytes (n_ri_bits)
    int32_t n_cqi_bits; ///< CQI bit count returned by the callback
    uint8_t *cqi;       ///< CQI result bytes: the caller's buffer when it holds cqi_cap bytes
                        ///< or more, else allocated by the demodulator (the engine frees it)
    int32_t cqi_cap;    ///< bytes of the caller's buffer at cqi (0: none, the demodulator
                        ///< allocates)
} LteUlPuschEntry;

/// One SRS reception (inline in LteUlSubframeData).
typedef struct LteUlSrsEntry {
    uint8_t first_rb;      ///< first RB
    uint8_t n_rb;          ///< RB count
    uint8_t symb_from_end; ///< symbol position counted from the end of the subframe
    uint8_t comb;          ///< transmission comb
    uint8_t cyclic_shift;  ///< n_SRS^cs
    uint8_t hopping;       ///< group/sequence hopping mode
    uint8_t delta_ss;      ///< Delta_ss
    uint8_t search_span;   ///< timing search span
    uint8_t capture;       ///< copy the received REs to capture_buf
    CFloat *capture_buf;   ///< capture buffer
    float snr;             ///< result: dB
    float power;           ///< result: dB
    float timing;          ///< result: units of 16 Ts
} LteUlSrsEntry;

/// One RB measurement request.
typedef struct LteUlRbMeas {
    int32_t rb;   ///< RB index, or -1 for the whole band (noise power)
    float result; ///< written by the demodulator
} LteUlRbMeas;

/// The uplink work list of one LTE subframe; the demodulator writes its
/// results into the entries. All five counts 0 = nothing to receive.
typedef struct LteUlSubframeData {
    int64_t req_time;           ///< requested sample time (read when tracking is on)
    float freq_offset;          ///< Hz (read when tracking is on)
    int16_t prach_search_width; ///< PRACH frequency search width, subcarriers
    int32_t n_pusch;            ///< PUSCH count
    LteUlPuschEntry **pusch;    ///< PUSCH entries
    int32_t n_pucch;            ///< PUCCH count
    LteUlPucchEntry *pucch;     ///< PUCCH entries
    int32_t n_srs;              ///< SRS count
    LteUlSrsEntry *srs;         ///< SRS entries
    int32_t n_srs_capture;      ///< SRS capture: trailing symbols
    CFloat *srs_capture;        ///< n_srs_capture x 12 N_RB_UL values, antenna 0
    int32_t n_rb_meas;          ///< RB measurement count
    LteUlRbMeas *rb_meas;       ///< RB measurements
    // Growth bookkeeping of the lists (the engine's, not read by the
    // demodulator): a list emptied for its next TTI keeps its arrays.
    int32_t pusch_cap;   ///< entries of the pusch pointer array
    int32_t pusch_kept;  ///< PUSCH records behind pusch[0 .. pusch_kept - 1], in use or kept
    int32_t pucch_cap;   ///< entries of the pucch array
    int32_t srs_cap;     ///< entries of the srs array
    int32_t rb_meas_cap; ///< entries of the rb_meas array
} LteUlSubframeData;

#ifdef __cplusplus
}
#endif
