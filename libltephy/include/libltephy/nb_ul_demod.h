/// NB-IoT uplink demodulator: receives one NB-IoT uplink carrier (12
/// sub-carriers of 15 kHz at a configured offset inside the receive stream)
/// and decodes what the NB-IoT cell announced for each subframe: NPUSCH
/// format 1 (data: single tone at 15 or 3.75 kHz, 3, 6 or 12 tones) and format 2 (HARQ-ACK),
/// and NPRACH preambles of formats 0, 1 and 2,
/// with repetitions, soft combining through the uplink HARQ process and turbo
/// decoding (TS 36.211 10.1, TS 36.212 6.3).
///
/// One demodulator per NB carrier. The cell sets the frame and subframe,
/// attaches a subframe description before each subframe and gets it back
/// through the description's completion callback, called from the stream's
/// slot-end callback once the subframe has been decoded. NPUSCH reception
/// state that spans many subframes lives in reference-counted descriptors.
#pragma once

#include "libltephy/nb_subframe.h"
#include "radio/lte_input.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteNbUlDemod LteNbUlDemod;
typedef struct LteHarqProcess LteHarqProcess;
typedef struct DsuThreadPool DsuThreadPool;

enum {
    NB_UL_MAX_ANT = 4,     ///< receive antennas handled
    NB_UL_MAX_RU = 10,     ///< N_RU
    NB_UL_MAX_SOFT = 2880, ///< soft bits of one codeword: 6 x 24 x 2 x N_RU 10
};

enum {
    NB_NPRACH_MAX_RES = 3,    ///< NPRACH resources (coverage levels)
    NB_NPRACH_MAX_DET = 48,   ///< detections kept per occasion
    NB_NPRACH_STREAM_ID = 2,  ///< receive-stream identity of the 3.75 kHz view
    NB_NPRACH_STREAM2_ID = 3, ///< receive-stream identity of the 1.25 kHz view (format 2)
};

/// One NPRACH resource (TS 36.331 NPRACH-Parameters-NB, TS 36.211 10.1.6).
typedef struct LteNbNprachResource {
    int32_t format;     ///< preamble format 0 (CP 66.7 us) or 1 (CP 266.7 us)
    int32_t period;     ///< ms: 40 .. 2560
    int32_t start;      ///< ms offset of the occasion inside the period
    int32_t n_rep;      ///< repetitions of the four symbol groups: 1 .. 128
    int32_t n_sc;       ///< sub-carriers: 12, 24, 36 or 48
    int32_t sc_offset;  ///< first sub-carrier N_scoffset (0 .. 48 - n_sc)
    float threshold_db; ///< detection threshold over the weakest candidate (0: default)
    float level_db;     ///< second level under the strongest candidate, dB (0: none)
    int32_t ta_offset;  ///< start of the reported timing range, samples at 1.92 MHz
} LteNbNprachResource;

/// Creation record (lte_nbul_demod_config_init() gives the defaults).
typedef struct LteNbUlDemodConfig {
    uint16_t n_id_ncell;   ///< N_ID^Ncell 0..503
    uint8_t group_hopping; ///< group hopping enabled
    uint8_t delta_ss;      ///< Delta_SS 0..29
    int8_t base_seq12;     ///< base sequence of 12 tones (negative: the cell's)
    int8_t base_seq3;      ///< base sequence of 3 tones 0..11 (negative: the cell's)
    int8_t base_seq6;      ///< base sequence of 6 tones 0..13 (negative: the cell's)
    uint8_t cyclic_shift3; ///< threeTone-CyclicShift 0..2
    uint8_t cyclic_shift6; ///< sixTone-CyclicShift 0..3
    uint8_t srs_present;   ///< in-band: the LTE cell has SRS
    uint8_t srs_sf_config; ///< its srs-SubframeConfig 0..15
    /// 3.75 kHz NPUSCH may be scheduled (1, the default). Over split 7.2 the
    /// slots of every even subframe are then requested from the radio unit
    /// before the MAC says what they hold; 0 leaves them out.
    uint8_t npusch375;
    int32_t freq_offset;   ///< carrier centre relative to the stream centre, Hz
    float f2_threshold;    ///< NPUSCH format 2 detection threshold (4.1)
    int32_t n_nprach;      ///< NPRACH resources 0 .. NB_NPRACH_MAX_RES
    LteNbNprachResource nprach[NB_NPRACH_MAX_RES];
    DsuThreadPool *pool; ///< decoder jobs of the HARQ processes (NULL: calling thread)
} LteNbUlDemodConfig;

/// NPUSCH reception of one transport block or HARQ-ACK (reference-counted).
/// The fields are filled on the first subframe from the entry; the results
/// are also written into the entry of the subframe that completes them.
struct NbNpuschDesc {
    int32_t ref_count; ///< references; changed atomically, 1 at creation
    LteHarqProcess *harq;
    int32_t format2; ///< HARQ-ACK
    int32_t n_sc;    ///< tones 1, 3, 6 or 12
    int32_t i_sc;    ///< first sub-carrier
    int32_t scs_15k;
    int32_t n_ru;
    int32_t qm;           ///< bits per symbol: 1 pi/2-BPSK, 2 pi/4-QPSK or QPSK
    int32_t hopping;      ///< group hopping for this transmission
    int32_t srs_override; ///< ignore the LTE SRS subframes
    uint16_t rnti;
    int32_t rv;     ///< redundancy version of the current block (0 or 2)
    int32_t tb_len; ///< bytes
    int32_t max_half_its;
    int32_t n_slots; ///< slots per RU
    int32_t m_ident; ///< identical repetitions of each slot pair (multi-tone)
    int32_t n_rep;   ///< repetition blocks
    int32_t rep_num; ///< blocks received
    int32_t valid;   ///< set up and not refused
    // Constellation trace: the equalised symbols of every repetition, in
    // reception order, as int16 pairs (2048 = 1.0) into trace_buf, at most
    // trace_cap of them (N_RU x N_Rep x 144 multi-tone, x 96 single tone,
    // N_Rep x 16 HARQ-ACK).
    int32_t trace;      ///< from the entry's capture flag (with a buffer)
    int16_t *trace_buf; ///< target: the entry's capture buffer
    int32_t trace_len, trace_cap;
    // Position.
    int32_t slot_in_ru, ru, pair_rep;
    int32_t abs_slot;      ///< slots since the start of the transmission
    int32_t sym_count;     ///< symbols since the start (phase rotation counter)
    int32_t phase;         ///< accumulated phase, 1/256 turns
    int32_t blk_f, blk_sf; ///< frame and subframe of the current block's first slot
    int32_t sf_count;      ///< subframes since the start (3.75 kHz slot phase)
    // Buffers.
    float soft[NB_UL_MAX_SOFT];
    float slot_y[16][NB_UL_MAX_ANT][7];  ///< single tone: received symbols (re) ...
    float slot_yi[16][NB_UL_MAX_ANT][7]; ///< ... and (im) of the RU's slots
    uint8_t slot_ns[16];                 ///< slot number in the frame of each stored slot
    float sig, noise, slope;
    int32_t n_slope;
    float f2_s, f2_a, f2_e;
    uint8_t out[NB_UL_MAX_SOFT / 8 + 8]; ///< decoded transport block and CRC
    // Results.
    int32_t done;
    int32_t crc_ok;
    float snr, power, ta;
    int32_t ack, dtx;
    int32_t alt; ///< HARQ-ACK: the alternate (sign-alternating) pattern was received
};

void lte_nbul_demod_config_init(LteNbUlDemodConfig *cfg);

/// Creates the demodulator on the receive stream @p in (configured by
/// @p in_cfg). @return NULL for a stream of another numerology than 15 kHz,
/// more than NB_UL_MAX_ANT antennas, a carrier outside the FFT, N_ID^Ncell
/// above 503, an NPRACH resource out of range (or NPRACH on a carrier whose
/// 3.75 / 1.25 kHz sub-carriers fall outside the stream), or exhausted memory
LteNbUlDemod *lte_nbul_demod_init(LteInput *in, const LteInputConfig *in_cfg,
                                  const LteNbUlDemodConfig *cfg);
void lte_nbul_demod_end(LteNbUlDemod *s);

/// Frame and subframe of the next subframe to receive.
void lte_nbul_demod_set_subframe(LteNbUlDemod *s, int n_f, int n_sf);
/// Attaches the description of the next subframe; attaching a second one
/// before the first has been completed stops the process.
void lte_nbul_demod_subframe_start(LteNbUlDemod *s, NbUlResultSlot *d);
/// While set, received symbols are zeroed and NPRACH detections are not reported.
void lte_nbul_demod_set_disabled(LteNbUlDemod *s, int on);

/// New descriptor with one reference and a HARQ process on @p pool, or NULL.
NbNpuschDesc *lte_nbul_demod_npusch_alloc(DsuThreadPool *pool);
void lte_nbul_demod_npusch_incref(NbNpuschDesc *d);
/// Drops a reference; the last one frees the HARQ process and the descriptor.
void lte_nbul_demod_npusch_decref(NbNpuschDesc *d);

#ifdef __cplusplus
}
#endif
