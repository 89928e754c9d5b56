/// Decoded PUSCHs of an NR cell: what follows from each PUSCH result of the
/// demodulator for the UL HARQ process of its grant (acknowledged,
/// retransmission pending, given up), for the repetitions of the grant, for
/// the first uplink of a random access (msg3 with its CCCH SDU or C-RNTI
/// MAC CE, the first uplink after a dedicated preamble), for the outer-loop
/// SNR offset, the timing advance and the counters, and the hand-over of
/// the MAC PDU to layer 2.
///
/// Main thread only: the demodulator completed the record before its event
/// was queued.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrPuschDesc NrPuschDesc;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUlDataTransfer NrUlDataTransfer;

enum {
    NR_PUSCH_LOG_CHANNEL = 0, ///< the physical-layer log's "PUSCH" channel
    NR_PUSCH_SNR_MIN = -5,    ///< dB: range of the SNR kept per UL carrier
    NR_PUSCH_SNR_MAX = 30,
};

/// Handles one PUSCH record of a kind-7 result list of @p cell (also while
/// the queue is discarded, and for the slot drained at the cell end) and
/// frees what the record owns (nr_pusch_rx_free()); a record whose UL HARQ
/// process is gone (its UE was freed) is only freed. The UE of the record
/// may be freed (a msg3 given up or refused, the temporary context of a
/// C-RNTI access).
void nr_demod_handle_pusch_decoded(NrCell *cell, NrPuschDesc *desc);

/// Hands a decoded UL MAC PDU of @p ue received on @p sc to layer 2: shown
/// to the data-hook plug-in (point 12, read only), parsed with the UE's
/// bearer set (the SDUs go to the bearers, a CCCH SDU to the UE's SRB0
/// up-call enb_recv_ccch_nr()), then its control elements (buffer status,
/// power headroom, timing advance report) update the UE's UL request and
/// power state (nr_ue_handle_ul_mac_ces()). @p n_prb: PRBs of the PUSCH;
/// @p cg: the PUSCH was a configured-grant occasion.
void nr_ue_rx_ul_mac_pdu(NrUeCtx *ue, NrUeServCell *sc, const uint8_t *data, int len, int n_prb,
                         int cg);

/// The removal guard of @p ue, whose msg3 (UL HARQ process @p dt) waits for
/// a retransmission: the context goes once the UE's contention-resolution
/// timer would have run out without an answer. Armed when the msg3 fails
/// and again by each retransmission grant; a msg3 received stops it.
void nr_msg3_retx_guard_arm(NrUeCtx *ue, const NrUlDataTransfer *dt);

#ifdef __cplusplus
}
#endif
