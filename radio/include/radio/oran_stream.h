/// O-RAN split 7.2 fronthaul of the sample streams.
///
/// Transmit side (OranTx): per subframe or slot, announces the downlink
/// symbols with C-plane messages and sends the modulators' sub-carriers as
/// U-plane messages, strictly in symbol order, C-plane before the U-plane of
/// its start symbol.
///
/// Receive side (OranRx): announces each uplink slot with C-plane messages
/// (type 1 for the slot's symbols, type 3 for the long symbols of secondary
/// streams such as PRACH), checks the U-plane messages that come back
/// against what it announced, decompresses them into the slot's symbols and
/// the long symbols, and feeds the demodulators slot by slot.
///
/// Packets come from the alloc callback and go out through the send
/// callback (the RF port wires them to the radio driver's packet operations
/// through the eCPRI endpoint).
#pragma once

#include "radio/ecpri.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"
#include "radio/oran.h"
#include "radio/oran_config.h"

#include <math.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OranTx OranTx;
typedef struct OranRx OranRx;
typedef struct OranRxDemod OranRxDemod;

/* ---- Transmit side ---- */

/// Main-stream symbol source: writes the sub-carriers of @p symbol of main
/// stream @p k into @p b (n_ant rows, DC at stride / 2), and the used range
/// [*sc_start, *sc_end) (absolute columns).
typedef void OranTxFillFn(void *opaque, int k, int symbol, LteOutputBuf *b, int *sc_start,
                          int *sc_end);

/// A symbol of a secondary stream (its own FFT size, PRACH-like) that starts
/// inside an output symbol: sent in a type 3 section.
/// 1 when a stream offset by @p offset sub-carriers from the centre sits on
/// the half-spacing raster (NB-IoT at 3.75 kHz beside its 15 kHz carrier):
/// the offset rounds to an odd number of half sub-carriers. C-plane requests
/// then point half a spacing up, to the centre of the first sub-carrier.
static inline int32_t
oran_half_sc(float offset)
{
    return (int32_t)lrintf(2.0f * offset) & 1;
}

typedef struct OranTxLong {
    int32_t stream_id; ///< 1: PRACH port map, otherwise the downlink one
    int32_t fft_len;   ///< internal samples
    int32_t n_ant;
    int32_t start;    ///< internal samples from the subframe start, prefix included
    int32_t cp_len;   ///< internal samples
    int32_t sc_start; ///< first sub-carrier, relative to the centre
    int32_t sc_count; ///< sub-carriers
    int32_t half_sc;  ///< 1: the stream's sub-carriers sit half a spacing off the centre's grid
    void *handle;     ///< the stream's own record, given back to the fill
} OranTxLong;

/// Lists, into @p out (room for @p max), the secondary symbols that start
/// inside output symbol @p symbol. @return their count
typedef int OranTxLongsFn(void *opaque, int symbol, OranTxLong *out, int max);
/// Lets the users of a secondary symbol write its sub-carriers into @p b
/// (n_ant rows of b->stride, DC at fft_len / 2).
typedef void OranTxLongFillFn(void *opaque, void *handle, LteOutputBuf *b);

typedef struct OranTxConfig {
    int32_t rate_mult; ///< internal rate in units of 1 920 000 Hz
    int32_t mu;
    int32_t sample_rate; ///< radio rate of the timestamps, Hz
    int32_t n_ant;
    int32_t n_main;      ///< main streams (1 normally)
    DsuThreadPool *pool; ///< symbol jobs (NULL: in the caller)
    OranTxFillFn *fill;
    void *fill_opaque;           ///< first argument of fill, longs and long_fill
    OranTxLongsFn *longs;        ///< Optional: secondary streams
    OranTxLongFillFn *long_fill; ///< Required with longs.
} OranTxConfig;

/// Creates the transmit side (asserts that one PRB fits a packet).
/// @return it, or NULL when out of memory
OranTx *lte_output_s72_init(const OranTxConfig *cfg, const LteOranConfig *oran);
void oran_tx_free(OranTx *tx);
/// Carrier PRB count (active sub-carriers / 12); with gen_prb0 also max_n_prb.
void oran_tx_start(OranTx *tx, int n_active_sc);
/// Main streams whose symbols are sent (the stream adds them as modulators register).
void oran_tx_set_n_main(OranTx *tx, int n_main);
/// PRBs that fit in one U-plane packet.
int oran_tx_n_prb_max(const OranTx *tx);
/// One subframe or slot: C-plane, U-plane of each active symbol, in-order sending.
/// @p output_timestamp radio timestamp of its first sample.
void oran_tx_subframe(OranTx *tx, const LteOutputSlot *layout, int64_t output_timestamp);
/// Builds the U-plane packets of one symbol into the symbol's packet array.
void lte_output_oran_build_uplane(OranTx *tx, int port, const OranSlotId *id, int symbol,
                                  int section_id, int first_prb, int n_prb, int ud_comp_hdr,
                                  const CFloat *data, int filter_index, int64_t timestamp);

/* ---- Receive side ---- */

typedef void OranRxFirstSlotFn(void *opaque, int frame, int subframe, int slot);

typedef struct OranRxConfig {
    int32_t rate_mult;
    int32_t mu;
    int32_t n_ant;
    int32_t cp_extended;
    int32_t slot_fifo_count; ///< slot records (at least 2)
    DsuThreadPool *pool;     ///< U-plane and long-symbol jobs (NULL: in the caller)
} OranRxConfig;

/// Creates the receive side. @return it, or NULL when out of memory
OranRx *oran_rx_new(const OranRxConfig *cfg, const LteOranConfig *oran);
void oran_rx_free(OranRx *rx);
/// Optional: @p fn(@p opaque) runs at each slot end, after the demodulators'
/// slot_end_cb and before their slot_done_cb (the stream's posted messages).
void oran_rx_set_between_cb(OranRx *rx, void (*fn)(void *opaque), void *opaque);
/// Registers a demodulator (its window widens the PRB window). @p handle is
/// what its long_symbol_cb receives as the registration (NULL: the
/// OranRxDemod itself). @return it, NULL when out of memory
OranRxDemod *oran_rx_add_demod(OranRx *rx, const LteInputDemodDesc *desc,
                               OranRxFirstSlotFn *first_slot_cb, LteInputDemod *handle);
/// Forgets a demodulator and its pending long symbols (waits for the jobs
/// first; slot ticks must not run meanwhile).
void oran_rx_remove_demod(OranRxDemod *d);
/// The stream index that long_symbol_cb reports for stream @p stream_index
/// (its own index by default).
void oran_rx_set_stream_index(OranRx *rx, int stream_index, int user_index);
/// A secondary stream (PRACH: id 1) of @p fft_len internal samples. @return its index
int oran_rx_add_stream(OranRxDemod *d, int id, int fft_len, int n_ant, float offset);
/// A long symbol of @p n_symb repetitions starting at @p start (after its
/// prefix, internal samples), sub-carriers [sc_start, sc_start + sc_count)
/// relative to the centre.
void oran_rx_add_symbol(OranRxDemod *d, int stream_index, int64_t start, int n_symb, int64_t value,
                        int sc_start, int sc_count);

/// Uplink C-plane for the slot @p n_slot records after the last started one.
void oran_rx_send_control(OranRx *rx, int n_slot, int uplink);
/// Slot tick.
void oran_rx_slot(OranRx *rx, int frame, int subframe, int slot);
/// Per-message handler; always ends with release(rx, packet, 0).
void oran_rx_message(OranRx *rx, const uint8_t *msg, int size, int type, LteOranReleaseFn *release,
                     void *packet);
/// Runs the batch of accepted U-plane messages.
void oran_rx_flush(OranRx *rx);
/// Copies and resets the ORAN_N_STATS counters.
void oran_rx_get_stats(OranRx *rx, uint32_t *out);
/// Waits for every job.
void oran_rx_wait(OranRx *rx);
/// Internal timestamp of the first sample of the slot being processed.
int64_t oran_rx_slot_ts(OranRx *rx);

/// Counter indices of a receive side.
enum {
    ORAN_STAT_SKIPPED_SLOTS = 0,
    ORAN_STAT_PAST_SLOT,
    ORAN_STAT_BAD_TYPE,
    ORAN_STAT_CPLANE,
    ORAN_STAT_CPLANE_REFUSED,
    ORAN_STAT_CPLANE_EARLY,
    ORAN_STAT_CPLANE_LATE,
    ORAN_STAT_CPLANE_BAD_HDR,
    ORAN_STAT_CPLANE_TYPE1,
    ORAN_STAT_CPLANE_TYPE3,
    ORAN_STAT_UPLANE,
    ORAN_STAT_NO_LONG_SYMBOL,
    ORAN_STAT_UPLANE_LATE,
    ORAN_STAT_UPLANE_EARLY,
    ORAN_STAT_UPLANE_REFUSED,
    ORAN_STAT_MISSING,
    ORAN_STAT_TYPE1_PLACED,
    ORAN_STAT_TYPE3_PLACED,
    ORAN_STAT_NO_CPLANE,
};

#ifdef __cplusplus
}
#endif
