/// Uplink requests of NR UEs: the pending UL byte count and priority that
/// the UL scheduler grants against, set by scheduling requests, by the
/// buffer status reports of each decoded UL MAC PDU (TS 38.321 6.1.3.1),
/// by the empty-BSR grants and by the periodic UL poll; the power headroom
/// arithmetic of PHR entries (TS 38.133 10.1.17 reporting ranges) that
/// feeds the power-limited PRB count; the differential K_offset taken from
/// timing-advance reports; and the cell's SS/PBCH block power and
/// closed-loop power-control limits.
///
/// The request lives in the UE (NrUeCtx::ul_req_state: 0 nothing to grant,
/// 1 a scheduling request without a buffer size, else bytes; ul_prio:
/// NR_UL_PRIO_NONE when nothing is pending) and is copied into the
/// scheduled element of each serving cell.
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MacRxPdu MacRxPdu;
typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct NrUeServCell NrUeServCell;
typedef struct NrUeUlBwp NrUeUlBwp;

enum {
    NR_UL_PRIO_NONE = 254,       ///< no UL request
    NR_UL_PRIO_SR = 1,           ///< priority of a scheduling request and of the UL poll
    NR_UL_REQ_SR = 1,            ///< pending bytes of a request without a buffer size
    NR_UL_RATE_RETRY_MS = 20,    ///< retry of the groups held back by their bit-rate limiter
    NR_UL_LCID_PHR_SINGLE = 57,  ///< Single Entry PHR MAC CE (TS 38.321 Table 6.2.1-2)
    NR_UL_LCID_PHR_MULTI_1 = 56, ///< Multiple Entry PHR, one-byte cell bitmap
    NR_UL_LCID_PHR_MULTI_4 = 54, ///< Multiple Entry PHR, four-byte cell bitmap
    NR_PHR_PH_MAX_IDX = 63,      ///< highest PH index (PH_63)
    NR_SS_PBCH_POWER_MIN = -60,  ///< ss-PBCH-BlockPower range, dBm
    NR_SS_PBCH_POWER_MAX = 50,
};

/* ---- UL request ---- */

/// Stores the UE's pending UL bytes @p bytes (0 nothing, 1 a request
/// without size) and priority @p prio, writes the priority into the
/// scheduled element of each serving cell that has one and recomputes the
/// scheduling classes of every serving cell.
void nr_ue_set_ul_sched_state(NrUeCtx *ue, int bytes, int prio);

/// The control elements of a UL MAC PDU of @p ue that layer 2 parsed into
/// @p rx (data delivered, BSR, PHR, timing-advance report), received on
/// @p sc in the PUSCH of UL slot time @p slot_time (engine slot count) with
/// @p n_prb PRBs; @p cg: the PUSCH was a configured-grant occasion. Called
/// by the UL MAC PDU reception after mac_parse_pdu().
void nr_ue_handle_ul_mac_ces(NrUeCtx *ue, NrUeServCell *sc, const MacRxPdu *rx, int64_t slot_time,
                             int n_prb, int cg);

/// Differential K_offset of a timing-advance report @p report in a cell of
/// K_offset @p cell_k_offset (TS 38.321 6.1.3.60): (cell - report - 1) mod
/// 256, 63 when that is 64 or more.
int nr_k_offset_diff(int cell_k_offset, int report);

/// The empty-BSR grant period of @p ue ran out: "empty BSR grant stop" is
/// logged and the next empty BSR clears the request (the common UE timer's
/// expiry).
void nr_ue_empty_bsr_grant_stop(NrUeCtx *ue);

/// Sets up the UL request state of a new UE: no request, no BSR yet, the
/// bit-rate retry and UL poll timers on the base station's wheel.
void nr_ue_ul_req_init(NrUeCtx *ue);
/// Stops the timers of the UL request state (UE release).
void nr_ue_ul_req_end(NrUeCtx *ue);

/// Periodic UL poll: every @p period_ms a UE without pending bytes gets a
/// request (1, NR_UL_PRIO_SR). Also along the UE's NR MR-DC partner.
void nr_ue_ul_poll_start(NrUeCtx *ue, int period_ms);
/// Stops the poll of @p ue and of its NR MR-DC partner.
void nr_ue_ul_poll_stop(NrUeCtx *ue);

/* ---- Power headroom ---- */

/// Power headroom in dB of PH index @p idx (0..63): idx - 33 below 56,
/// else 2 idx - 88 (PH_0 -33 dB, PH_55 22 dB, PH_56 24 dB, PH_63 38 dB).
int nr_phr_ph_db(int idx);
/// 10 log10(@p n) for n >= 1 as the schedulers compute it: 3.0103 dB per
/// octave plus a 16-entry mantissa table.
float nr_ul_log10_db(int n);
/// The power headroom arithmetic of one PHR entry for serving cell @p sc:
/// PUSCH of @p n_prb PRBs, PH index @p ph_idx, P_CMAX index @p pcmax_idx
/// (NR_PHR_ABSENT without the field). Writes the PHR state of the NUL and
/// SUL UL BWP states that are configured.
void nr_ue_phr_apply(NrUeServCell *sc, int n_prb, int ph_idx, int pcmax_idx);

/* ---- Cell power values ---- */

/// ss-PBCH-BlockPower of a cell: round(2 x 10 log10(@p amp) + (@p tx_power_dbm
/// - 10 log10(@p symbol_scale))) + 2 x @p extra_offset_db, clamped to
/// -60..50 dBm.
int nr_ss_pbch_block_power(float amp, float tx_power_dbm, float symbol_scale,
                           float extra_offset_db);
/// A closed-loop power-control limit not configured: @p ref minus
/// 10 log10(@p symbol_scale).
float nr_cl_power_limit(float ref, float symbol_scale);

#ifdef __cplusplus
}
#endif
