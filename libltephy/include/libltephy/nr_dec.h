/// NR demodulator of one carrier: the uplink receiver of an NR cell (PUSCH,
/// PUCCH, SRS, PRACH), paced slot by slot by its receive stream.
///
/// The stream calls the receiver's operations on its own threads: slot start,
/// symbol done (any order, several threads), slot end, the posted commands,
/// next slot. At each next slot the owner callback gets a kind-3 event and
/// hands in that slot's work (nr_demod_psch_start() ...), one slot in
/// flight; at the slot end the lists come back as kinds 7 to 9, PRACH
/// detections as kind 10.
#pragma once

#include "libltephy/lte_prach.h"
#include "libltephy/nr_ul_rx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DsuThreadPool DsuThreadPool;
typedef struct LteInput LteInput;
typedef struct NrDemod NrDemod;

enum {
    NR_DEMOD_MAX_PRACH_CONFIG = 4
};

typedef void NrDemodEventFn(void *owner, NrDemodEvent *ev);

/// Configuration; nr_demod_config_init() gives the defaults.
typedef struct NrDemodConfig {
    int32_t is_uplink;         ///< 1 uplink receiver of a cell, 0 synchronisation receiver
    int32_t n_ant;             ///< receive antennas
    uint8_t mu;                ///< numerology of the carrier
    int32_t n_rb;              ///< carrier width, RBs
    int64_t ref_freq;          ///< Hz: frequency of the stream's centre
    int32_t subcarrier_offset; ///< carrier centre relative to the stream centre, subcarriers
    int32_t freq_shift_7p5khz; ///< 1: the carrier is shifted by 7.5 kHz
    uint8_t ssb_mu;
    int32_t ssb_carrier_offset;
    uint8_t ssb_l;
    int32_t sync_capture_ms;
    int32_t sync_freq_hyp_count;
    uint8_t ssb_case;
    uint8_t dc_carrier_correction; ///< 1: locate and correct the subcarrier on the stream's DC
    LteInput *input;               ///< receive stream
    uint8_t prach_config_count;    ///< 0..4
    PrachConf prach_config[NR_DEMOD_MAX_PRACH_CONFIG]; ///< all agree in their first three bytes
    uint8_t compute_freq_shift;   ///< estimate the frequency offset of detected preambles
    uint8_t prach_threshold_set;  ///< 1: prach_detect_threshold is used
    float prach_detect_threshold; ///< dB
    float uci_dtx_thr[9];
    float pucch0_dtx_thr_db[2];
    float pucch1_dtx_thr_db;
    void *owner;
    NrDemodEventFn *event_cb;
    int32_t polar_decoder; ///< 0 successive cancellation, 1 CRC-aided list, 2 adaptive
    DsuThreadPool *pool;   ///< set-up and per-slot jobs; none: the calling thread
    uint8_t mu_mimo_enable; ///< uplink: co-scheduled PUSCHs are detected jointly
} NrDemodConfig;

void nr_demod_config_init(NrDemodConfig *cfg);

/// @return the receiver, or none when cfg->mu differs from the stream's
///         numerology (the stream is left untouched) or set-up failed
NrDemod *nr_demod_init(const NrDemodConfig *cfg);
/// Set-up job: @return the receiver or none (what was built is freed).
NrDemod *nr_demod_init1(const NrDemodConfig *cfg);
/// Unregisters and frees; the slot in flight must have been drained.
void nr_demod_end(NrDemod *s);

/// Replaces the clear ranges: @p n (start, count) pairs of subcarriers zeroed
/// in every symbol and antenna before the slot's PUCCH and SRS.
void nr_demod_set_clear_ranges(NrDemod *s, const uint16_t *ranges, int n);

/// Hand-over of the next slot's work (owner callback of a kind-3 event).
void nr_demod_psch_start(NrDemod *s, NrPuschDesc *list, int count);
void nr_demod_pucch_start(NrDemod *s, NrPucchRx *list, int count);
void nr_demod_srs_start(NrDemod *s, NrSrsRx *list, int count);
/// The occasions lie @p slot_delay slots after the slot being announced.
void nr_demod_prach_start(NrDemod *s, NrPrachOccasion *list, int count, int slot_delay);
void nr_demod_set_pos(NrDemod *s, int frame, int subframe, int slot);

/// Stream commands, applied between slots.
void nr_demod_mute_ul(NrDemod *s, int on);
/// Takes over @p pattern (tvk_malloc'ed, 16-bit masks, bit i = symbol i received).
void nr_demod_set_ul_symbol_pattern(NrDemod *s, uint16_t *pattern, int len);
void nr_demod_skip_next_slot(NrDemod *s);

/// Completes the slot in flight without waiting for more symbols.
void nr_demod_end_slot(NrDemod *s, NrDemodDrain *out);

/// Slot end: noise level, clear ranges, PUSCH release, PUCCH, SRS and the
/// events of kinds 7 to 9 (the stream's slot-end operation).
void nr_demod_slot_complete(NrDemod *s);

int nr_demod_get_prach_root_seq_count(const NrDemod *s, int config_idx);

/// Observation of the receiver's state, for its owner's checks.
typedef struct NrDemodStatus {
    int32_t fft_len;
    int32_t sample_rate_num;
    int32_t dc_index;
    int32_t prach_stream_index;
    float power_scale;
    float amp_scale;
    int32_t frame, subframe, slot;
    uint32_t missing_mask;
    int32_t slot_flag;
    int32_t last_done_symb;
    float noise_db;
    int32_t psch_count, pucch_count, srs_count, prach_count;
    int64_t slot_count;
    int32_t released; ///< the last slot start released all its symbols
} NrDemodStatus;
void nr_demod_get_status(const NrDemod *s, NrDemodStatus *st);
/// Rotation applied to symbol @p l of the current slot.
void nr_demod_get_symbol_rot(const NrDemod *s, int l, float *re, float *im);

#ifdef __cplusplus
}
#endif
