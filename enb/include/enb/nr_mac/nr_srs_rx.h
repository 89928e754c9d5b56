/// SRS reception of an NR cell and what the uplink measurements feed: the
/// SRS of a UE due in a UL slot turned into demodulator records (one per
/// symbol group, TS 38.211 6.4.1.4), the handling of their results (timing
/// advance, the SRS-based rank, precoder and uplink CQI of the UE's UL
/// carrier state, UL Tx switching by uplink quality), and the uplink SNR
/// update of every decoded PUSCH: the SNR and EPRE filters of the UL
/// carrier state, its UL link efficiency and, in a cell with a
/// supplementary uplink, the choice between the normal and the
/// supplementary carrier by SNR with hysteresis.
///
/// Main thread only.
#pragma once

#include "enb/nr_rrc/nr_ue.h"
#include "libltephy/nr_ul_rx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUlRxSlot NrUlRxSlot;

/// What the MAC keeps of one SRS reception until its result comes back
/// (NrSrsRx::owner_ref, owned by the record). It is linked into the serving
/// cell's ul_harq_refs with a null process, so that a serving cell that
/// goes first takes it out (list empty): its result is then dropped.
typedef struct NrSrsReq {
    NrUlHarqRef ref;
    NrUeUlCarrier *ul; ///< the UE's UL carrier state the SRS was sent on
    uint8_t usage;     ///< NR_SRS_USAGE_* of its resource set
    int8_t set_id;     ///< SRS-ResourceSetId of its resource set
    uint8_t n_ports;
    uint8_t srs_gen; ///< the carrier's srs_gen when prepared: older placements are ignored
    void *set_buf;   ///< non-codebook estimates of its set (owned by the set's last record)
} NrSrsReq;

/* ---- Preparation (slot start) ---- */

/// Appends to @p r the SRS records of @p ul due in UL slot @p s (entry
/// @p e of the slot): the periodic SRS while the UE is in DRX active time,
/// the aperiodic SRS triggered for the slot (nr_find_scheduled_srs()), one
/// record per symbol group of each resource, with the frequency position of
/// the group's SRS counter. Nothing when the serving cell is not active or
/// one of the UE's PUCCH records @p pucch (@p n_pucch of them, this slot)
/// overlaps the symbols of one of these SRS. An aperiodic trigger of the
/// slot is consumed either way.
void nr_ul_prepare_srs(NrCell *cell, NrUlRxSlot *r, NrUeUlCarrier *ul, const NrUeUlSched *e,
                       int64_t s, const NrPucchRx *pucch, int n_pucch);

/// Frees what an SRS record owns (its request and the estimate buffer of
/// its set); the record belongs to its list.
void nr_srs_rx_free(NrSrsRx *d);

/* ---- Results (main thread) ---- */

/// One SRS result of @p cell: logged on the PHY log, its timing advance
/// fed to the UE, the rank, TPMI or SRI bitmap and uplink CQI stored in the
/// UE's UL carrier state when the SRS is of its current codebook or
/// non-codebook set, UL Tx switching of a "carrier2" cell with activation
/// "ul_quality" turned off or on by rank and CQI. A record whose UE is
/// gone only frees its buffers. Frees the record's request (nr_srs_rx_free()).
void nr_demod_handle_srs_decoded(NrCell *cell, NrSrsRx *d);

/// The uplink SNR update of one decoded PUSCH on UL carrier state @p u:
/// the last SNR and EPRE (@p epre + @p power_offset), the power-headroom
/// correction, the filtered SNR (clamped to -5..30 dB), EPRE and second
/// SNR average moved by @p conv_speed (the first PUSCH initialises them),
/// the UL efficiency with its smoothed value and the scheduled element's
/// copy, the UE's GBR UL load, then the SUL/NUL choice of a cell with a
/// supplementary uplink.
void nr_ul_update_snr(float conv_speed, NrUeUlCarrier *u, int n_prb, float power_offset, float snr,
                      float epre);

/// 10 log10(@p n) for n >= 1, from the base-2 logarithm with a 16-entry
/// mantissa table (within 0.2 dB).
float nr_srs_db10(int n);

#ifdef __cplusplus
}
#endif
