// NR demodulator record, shared by its set-up, slot cycle, slot completion
// and PRACH files.
#pragma once

#include "libcutils/job.h"
#include "libcutils/msg_list.h"
#include "libltephy/nr_dec.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_seq.h"
#include "libltephy/rm.h"
#include "radio/lte_input.h"

#include <pthread.h>

enum {
    NR_N_SYMB = 14,
    NR_SYMB_MASK = 0x3FFF,
    NR_NOISE_SC = 6, // guard-band subcarriers measured on each side
};

// Message of a stream command.
struct NrDemodMsg {
    NrDemod *s;
    int32_t kind; // 1 pattern, 2 skip the next slot
    uint16_t *ptr;
    int32_t value;
};

struct NrDemod {
    NrDemodConfig config;

    // Numerology.
    int32_t sample_rate_num;
    int32_t sample_rate;
    int32_t fft_len;
    int32_t cp_normal;
    int32_t cp_extra;
    int32_t symb_len;
    int32_t slots_per_sf;
    int32_t n_sc;
    float power_scale;
    float amp_scale;
    int64_t ref_freq; // reduced into [0, sample_rate)
    double phase_step;
    int32_t dc_index;
    int32_t freq_domain;
    int32_t radio_rate; // the stream's radio rate, for the kind-3 positions

    // Registration.
    LteInputDemod *reg;
    int32_t ssb_stream_index;
    int32_t prach_stream_index;

    // Slot position.
    int32_t frame, subframe, slot;
    int64_t slot_count;
    int32_t thr_a, thr_b, thr_last; // launch marks, 14 = not this slot
    int32_t thr_b_enabled;

    // Per-slot symbol state.
    CFloat rot[NR_N_SYMB];
    int64_t phase_acc;
    CFloat *grid;
    int32_t ant_stride;
    uint32_t missing_mask; // atomic OR from the symbol threads
    DsuInorder window;
    int32_t last_done;
    int32_t slot_flag;
    int32_t skip_req;
    uint16_t *pattern;
    int32_t pattern_len;
    uint16_t *clear_ranges; // (start, count) pairs
    int32_t n_clear_ranges;
    int32_t released;

    // Noise: [symbol][antenna][lower, upper].
    float *noise;
    float noise_db;

    // Channel lists of the slot in flight.
    NrPuschDesc *psch;
    int32_t psch_count;
    NrPucchRx *pucch;
    int32_t pucch_count;
    NrSrsRx *srs;
    int32_t srs_count;
    NrPrachOccasion *prach_occ;
    int32_t prach_count;
    int32_t prach_delay;
    NrPuschRx *prx;        // PUSCH receive front end (uplink mode)
    int32_t psch_prepared; // the preparation of the slot's list succeeded

    // Job lists.
    DsuJobList slot_jobs;
    DsuJobList jobs2;
    int32_t jobs2_ready;

    // Locks.
    pthread_mutex_t lock;
    pthread_mutex_t sync_lock;
    int32_t locks_ready;

    // Uplink tables.
    Fft2Plan *idft[NR_DFT_SIZE_COUNT];
    NrSeqTables seq;
    int32_t seq_ready;
    NrPucchOcc occ;
    int32_t occ_ready;
    CFloat *twiddle12;
    CFloat *twiddle8;
    RmDecodeTable *rm;

    // PRACH.
    PrachDecoder *prach;
    int32_t prach_format;
    int32_t prach_mu;
    PrachSeqSet *prach_set[NR_DEMOD_MAX_PRACH_CONFIG];

    int32_t locked;

    // Downlink synchronisation (is_uplink 0).
    struct NrSyncState *sync;
    int32_t sym_in_slot; // first symbol of the locked SSB in its slot
    int32_t sample_off;  // and its sample offset within that symbol
};

// Slot cycle (nr_ul_slot.cpp).
void nr_demod_slot_start(NrDemod *s, int64_t ts, CFloat *buf, int stride);
void nr_demod_symbol_done(NrDemod *s, CFloat *buf, int stride, int n);
void nr_demod_next_slot(NrDemod *s, int64_t ts);
void nr_demod_launch_stages(NrDemod *s);
void nr_demod_psch_release(NrDemod *s);
void nr_demod_handle_msg(LteInput *in, void *data);
void nr_demod_emit(NrDemod *s, NrDemodEvent *ev);

// PRACH (nr_prach_rx.cpp).
void nr_demod_prach_register(NrDemod *s, int64_t ts);
void nr_demod_prach_symbol(NrDemod *s, CFloat *buf, int stride, int64_t value, int stream_index);
void nr_demod_prach_ready(NrDemod *s);
void nr_demod_prach_flush(NrDemod *s);
