/// Downlink-synchronisation mode of the NR demodulator: an NrDemod created
/// with is_uplink = 0 on a receive stream of its own finds the SS/PBCH blocks
/// of a donor NR cell, locks its frame, slot and symbol timing and its
/// frequency on the block its owner chooses, then tracks that block burst
/// by burst.
///
/// Events to the owner callback: kind 0 (one per millisecond of search),
/// kind 1 (candidates, with the owner's choice written back before the
/// callback returns; found 0 when the search (re)starts), kind 2 (one per
/// tracked burst), and, once locked, kind 3 per slot and kinds 4 and 6 at
/// each slot end.
#pragma once

#include "libltephy/nr_dec.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Puts the receiver back into the search (the stream returns to search
/// delivery and its time tracking is cleared, also on its slave).
void nr_sync_resync(NrDemod *s);

/// Stream command: the SSBs of @p ssb_bitmap are processed, in the half
/// frames h with h mod @p period equal to the current phase (reduced modulo
/// the period), and @p ssb_index is followed (frequency and timing loops,
/// PBCH check).
void nr_sync_set_ssb_pattern(NrDemod *s, uint64_t ssb_bitmap, int period, int ssb_index);

/// PBCH demodulation and decoding of one SS/PBCH block.
/// @param[out] out 7 bytes: the 32 payload bits and the CRC, first bit most
///        significant
/// @param rows antenna a, SSB symbol r (0..3) at rows + (4 a + r) row_stride,
///        240 subcarriers each
/// @param ibar i_SSB of the DMRS (0..7)
/// @param tracking 1: the tracked noise is used, 0: it is measured on the DMRS
/// @param scr 864 scrambling bits of the block
/// @return 0 when the CRC is correct, negative otherwise (also for a nil DMRS)
int nr_pbch_decode(NrDemod *s, uint8_t *out, const CFloat *rows, int row_stride, int n_ant, int pci,
                   int ibar, int tracking, const uint8_t *scr);

/// What the synchronisation receiver holds, for its owner's checks.
typedef struct NrSyncStatus {
    int32_t locked;
    int32_t hyp;     ///< frequency hypothesis being searched
    int32_t pci;     ///< locked cell, -1 before
    int32_t follow;  ///< followed SSB index, -1 before
    int32_t period;  ///< half frames
    int32_t phase;   ///< half-frame phase
    double freq_est; ///< cycles per stream sample
    float tau;       ///< smoothed timing estimate, 128-point FFT bins
    int32_t frame, subframe, slot;
    int32_t ssb_carrier_offset; ///< SSB centre searched, subcarriers from the stream centre
} NrSyncStatus;
void nr_sync_get_status(NrDemod *s, NrSyncStatus *st);

#ifdef __cplusplus
}
#endif
