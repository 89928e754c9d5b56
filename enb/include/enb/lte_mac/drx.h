/// DRX of the UEs: the activity history, the active-time evaluation that
/// the schedulers consult and the delay until a UE can be reached, and the
/// release of a UE's connection.
///
/// Threading: engine (main) thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct LteRrc_DL_DCCH_Message LteRrc_DL_DCCH_Message;
typedef struct LteRrc_RedirectedCarrierInfo LteRrc_RedirectedCarrierInfo;
typedef struct LteRrc_IdleModeMobilityControlInfo LteRrc_IdleModeMobilityControlInfo;

enum {
    /// Entries of a UE's activity history ring.
    DRX_HISTORY_MAX = 8,
    /// drx_is_active_common() modes.
    DRX_MODE_NORMAL = 0,
    DRX_MODE_PLANNING = 1,
    DRX_MODE_PAST = 2,
};

/// One recorded activity: base-station time (ms for LTE) and subframe;
/// time 0 means never written.
typedef struct DrxActivity {
    int64_t time;
    int32_t sf;
} DrxActivity;

/// DRX state of a UE (LTE, NB-IoT and NR contexts carry one).
typedef struct UeDrx {
    uint8_t configured;      ///< DRX configured
    uint8_t sr_received;     ///< a scheduling request is still unanswered
    uint8_t ra_in_progress;  ///< a random access is in progress
    int32_t long_offset;     ///< long-cycle start offset
    int32_t short_offset;    ///< short-cycle start offset
    DrxActivity pending;     ///< activity held until its PUSCH is judged
    DrxActivity hist[DRX_HISTORY_MAX];
    int32_t hist_len;        ///< ring length (DRX_HISTORY_MAX)
    int32_t hist_newest;     ///< index of the newest entry
} UeDrx;

/// What the procedures that release a UE leave for the release message.
typedef struct UeReleaseInfo {
    int32_t reason;                              ///< 1 load balancing, 2 CS fallback, 3 suspend, else other
    uint8_t eps_fallback;                        ///< the UE falls back from 5GS
    LteRrc_RedirectedCarrierInfo *redirect;      ///< the UE's own target (owned), or null
    int32_t cn_eutra_earfcn;                     ///< redirection of the core network, -1 none
    LteRrc_IdleModeMobilityControlInfo *idle_mobility; ///< the UE's own (owned), or null
} UeReleaseInfo;

/// Records an activity of the UE at the current time; @p pending holds it
/// until the PUSCH answers (drx_pending_commit(), drx_pending_discard()).
void drx_set_activity(UECommon *ue, int pending);
/// The PUSCH of a pending activity was good: it joins the history.
void drx_pending_commit(UECommon *ue);
/// The PUSCH of a pending activity was a suspected false SR: forgotten.
void drx_pending_discard(UECommon *ue);
/// 1 when the UE is in active time at @p tti, else 0; @p delay (optional)
/// gets the TTIs to its next on-duration.
int drx_is_active_common(UECommon *ue, int tti, int ref_tti, int shift, int mode, int factor,
                         int *delay);
/// LTE UEs: the retransmission windows, then drx_is_active_common().
int drx_is_active(LteUeCtx *ue, int tti, int mode);
/// 0 when the UE is active now, else the TTIs until its next on-duration.
int drx_get_active_delay(UECommon *ue);
/// Sends the release message suited to the UE and arms its removal.
void enb_send_rrc_connection_release(UECommon *ue);
/// Sends a DL-DCCH message of an LTE UE (encoded, logged, hooked, segmented
/// or queued on SRB2 or SRB1); defined by the RRC (enb/lte_rrc/rrc.h).
int enb_send_dl_dcch(UECommon *ue, const LteRrc_DL_DCCH_Message *msg, int unciphered,
                     int prefer_srb2, int confirm_tag);
/// Frees what the release information owns.
void ue_release_info_free(UeReleaseInfo *rel);

#ifdef __cplusplus
}
#endif
