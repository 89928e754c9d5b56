/// LTE downlink receiver for synchronisation: follows a donor cell's
/// downlink to take the base station's timing from the air.
///
/// Two phases. Search: on receive antenna 0, decimated to 1.92 MHz, OFDM
/// symbol boundaries by cyclic-prefix correlation, the frequency offset,
/// PSS and SSS of up to three cells (event kind 0, the caller chooses one)
/// and the chosen cell's MIB from the PBCH (event kind 1: the lock).
/// Tracking: at the internal rate R = rate_factor x 1.92 MHz on every
/// antenna, one event of kind 2 per subframe of the locked cell with its
/// noise, SNR, power, CFI and CCE count; marked subframes measure the cell's
/// timing and steer the framing and the attached receive stream.
///
/// Threads: everything runs in the caller of lte_dl_demod_process(), which
/// also calls the event callback. The command calls (restart, TDD
/// configuration, skip) may be made from any thread; they take effect after
/// the block being processed. lte_dl_demod_set_subframe_mode() and
/// lte_dl_demod_reset_averages() are made from inside the callback.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteDlDemod LteDlDemod;
typedef struct LteInput LteInput;

/// Event kinds.
enum {
    LTE_DL_DEMOD_EV_CELLS = 0,    ///< cells found; the callback writes selected_pci
    LTE_DL_DEMOD_EV_MIB = 1,      ///< MIB decoded, receiver locked
    LTE_DL_DEMOD_EV_SUBFRAME = 2, ///< one subframe processed or skipped
    LTE_DL_DEMOD_EV_TICK = 4,     ///< 1 ms of samples passed while searching
};

/// Most cells one detection lists.
#define LTE_DL_DEMOD_MAX_CELLS 3

/// One cell of a detection.
typedef struct LteDlDemodCell {
    uint16_t pci; ///< physical cell identity 0..503
    int32_t tdd;  ///< the receiver's frame structure (1 = TDD)
    int32_t cp;   ///< cyclic prefix under which it was found (0 normal, 1 extended)
} LteDlDemodCell;

/// Event record, built on the receiver's stack for one callback. Fields that
/// do not belong to the event's kind are 0.
typedef struct LteDlDemodEvent {
    int32_t kind; ///< LTE_DL_DEMOD_EV_*
    /* kind 0 and 2 */
    float freq_offset_hz; ///< frequency offset of the cell, Hz
    /* kind 0 */
    LteDlDemodCell cells[LTE_DL_DEMOD_MAX_CELLS];
    int32_t n_cells;      ///< 1..3
    int32_t selected_pci; ///< -1 on entry; the callback writes the PCI to lock on
    /* kind 1 */
    int32_t n_rb;           ///< downlink bandwidth, RBs
    int32_t phich_duration; ///< 0 normal, 1 extended
    int32_t phich_resource; ///< Ng index 0..3
    int32_t sfn;            ///< system frame number 0..1023
    int32_t n_ports;        ///< CRS ports 1, 2 or 4
    uint8_t sib1_br;        ///< schedulingInfoSIB1-BR (5 bits)
    uint8_t mib[3];         ///< the 24 MIB bits as received, first bit most significant
    /* kind 2 */
    float sro_ppm;          ///< sampling-rate offset, ppm
    int64_t time;           ///< first sample of the subframe, input-rate samples since creation
    int32_t subframe;       ///< subframe number 0..9 (sfn above)
    uint8_t skipped;        ///< 1: not processed (the measurements below are 0)
    int32_t cfi;            ///< control symbols
    int32_t n_cce;          ///< control channel elements available to the PDCCH
    float snr_db;           ///< reference-signal SNR, dB (-200 without signal)
    float signal_db;        ///< reference-signal power, dB
    uint8_t rx_power_valid; ///< 1 in subframe 0
    float rx_power_db;      ///< received power per RB on port 0's reference symbols, dB
} LteDlDemodEvent;

/// Event callback; the return value is ignored.
typedef int LteDlDemodEventFn(void *opaque, LteDlDemodEvent *ev);

/// Creation record (copied).
typedef struct LteDlDemodConfig {
    int32_t sample_rate;   ///< rate of the samples given to lte_dl_demod_process(), Hz
    int32_t rate_factor;   ///< n: internal rate n x 1.92 MHz, tracking FFT of 128 n points
    int32_t n_rx;          ///< receive antennas (the search uses antenna 0)
    int32_t no_sf0_timing; ///< 0: subframe 0 measures timing from the start
    int32_t cp_mode;       ///< -1 try both cyclic prefixes, 0 normal, 1 extended
    int32_t tdd;           ///< 0 FDD, 1 TDD
    int32_t fixed_cfi;     ///< 0: decode the PCFICH; else the control symbols to assume
    void *opaque;          ///< first argument of the callback
    LteDlDemodEventFn *event_cb;
} LteDlDemodConfig;

/// Every field 0, cp_mode -1.
void lte_dl_demod_config_init(LteDlDemodConfig *cfg);

/// Creates a receiver in the search phase.
/// @return the receiver, or NULL when memory, the resampler, the decimation
///         chain or the tracking FFT (128 x rate_factor points) cannot be
///         made, or when a field is out of range (rate_factor or n_rx below 1,
///         sample_rate not positive, no callback)
LteDlDemod *lte_dl_demod_init(const LteDlDemodConfig *cfg);
/// Frees the receiver (NULL ignored); never while lte_dl_demod_process() runs.
void lte_dl_demod_end(LteDlDemod *s);
/// Attaches the receive stream that the tracking steers (NULL detaches).
void lte_dl_demod_set_input(LteDlDemod *s, LteInput *in);
/// Processes @p count samples of each antenna (@p samples: n_rx arrays),
/// then applies the queued commands.
void lte_dl_demod_process(LteDlDemod *s, const CFloat *const *samples, int count);
/// Queues a restart (back to the search).
void lte_dl_demod_restart(LteDlDemod *s);
/// Queues the TDD configurations: uplink-downlink 0..6 or -1 (unset),
/// special subframe 0..9, or -1 together with an unset uplink-downlink
/// configuration. Other values are refused (-1 returned, nothing queued).
/// @return 0, or -1 when refused or out of memory
int lte_dl_demod_set_tdd_config(LteDlDemod *s, int uldl_config, int ssf_config);
/// Queues one skip of the next occurrence of subframe @p sf (0..9).
/// @return 0, or -1 when refused or out of memory
int lte_dl_demod_skip_subframe(LteDlDemod *s, int sf);
/// Subframe @p sf: measure timing (@p measure 1) and the first symbol to
/// process. From the event callback. Out-of-range arguments are ignored.
void lte_dl_demod_set_subframe_mode(LteDlDemod *s, int sf, int measure, int first_symbol);
/// The next subframe's noise and pilot energy replace the running averages.
void lte_dl_demod_reset_averages(LteDlDemod *s);

/// Locked state and the cell's identity (tests and status): @return 1 when
/// locked; the PCI and CP of the locked cell go to @p pci and @p cp (may be
/// NULL).
int lte_dl_demod_get_lock(const LteDlDemod *s, int *pci, int *cp);

/// Channel estimate of one CRS symbol of the locked (or searched) cell:
/// pilot estimates at subcarriers (nu + PCI) mod 6 + 6m of @p rx (12 N_RB
/// subcarriers), interpolated over every subcarrier into @p chan.
/// @param[in] symbol symbol index in the subframe (selects slot and symbol)
/// @param[in] nu port shift 0 or 3
/// @param[out] pilots 2 N_RB pilot estimates
void crs_chan_est_symbol(const LteDlDemod *s, CFloat *chan, const CFloat *rx, int symbol, int nu,
                         CFloat *pilots);

#ifdef __cplusplus
}
#endif
