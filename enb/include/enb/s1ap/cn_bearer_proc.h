/// The core-network bearer procedure a UE runs, and the queue of the ones
/// that wait for it: an S1AP E-RAB request that arrives while another bearer
/// procedure (or a handover) runs is kept with its stream and replayed when
/// the running one ends; so are the bearer releases and cell-group moves the
/// base station decides itself. One procedure at a time, strictly in order.
///
/// Threading: main thread only, no lock.
#pragma once

#include "common/asn1/s1ap.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct NrNcell NrNcell;

/// The bearer procedure a UE runs (LteUeCtx::cn_bearer_proc_type).
typedef enum CnBearerProcType {
    CN_BEARER_PROC_NONE = 0,
    CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP = 1,
    CN_BEARER_PROC_ERAB_SETUP = 2,
    CN_BEARER_PROC_ERAB_RELEASE = 3,
    CN_BEARER_PROC_RELEASE_LISTED = 4,   ///< base-station release of listed bearers
    CN_BEARER_PROC_RELEASE_WHOLE = 5,    ///< release of one whole bearer, or of a path switch
    CN_BEARER_PROC_CG_CHANGE = 6,        ///< manual DRB cell-group change
    CN_BEARER_PROC_MR_DC_SETUP = 7,      ///< bearers moved to the NR cell group
    CN_BEARER_PROC_MR_DC_RELEASE = 8,    ///< bearers moved back
    CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP = 9,
    CN_BEARER_PROC_PDU_SESSION_SETUP = 10,
    CN_BEARER_PROC_PDU_SESSION_RELEASE = 11,
    CN_BEARER_PROC_PDU_SESSION_MODIFY = 12,
} CnBearerProcType;

/// Kinds of a deferred procedure.
enum {
    CN_PROC_KIND_S1AP = 0,   ///< a stored E-RAB Setup, Modify or Release request
    CN_PROC_KIND_RELEASE_LISTED = 1, ///< release of the listed bearers
    CN_PROC_KIND_RELEASE_WHOLE = 2,  ///< release of one whole bearer
    CN_PROC_KIND_CG_CHANGE = 3,      ///< DRB cell-group change of the listed bearers
    CN_PROC_KIND_MR_DC_SETUP = 4,
    CN_PROC_KIND_MR_DC_RELEASE = 5,
    CN_PROC_KIND_NGAP = 6,
};

/// One deferred procedure; a FIFO per UE, appended at the tail, run from the head.
typedef struct CnProcQueueEntry {
    ListHead link;
    uint32_t kind;           ///< CN_PROC_KIND_*
    S1ap_S1AP_PDU *s1ap_pdu; ///< kind 0: the request (owned)
    uint16_t stream;         ///< kind 0: SCTP stream it came on
    int32_t id_count;        ///< kinds 1 and 3: entries of ids
    uint16_t *ids;           ///< kinds 1 and 3: E-RAB identities (owned, tvk_malloc)
    uint8_t id;              ///< kind 2: the E-RAB identity
    void *ngap_pdu;          ///< kind 6: the NGAP request (Ngap_NGAP_PDU, owned)
} CnProcQueueEntry;

/// Appends a procedure of @p kind to the UE's queue.
/// @return the entry (owned by the queue), or null when out of memory or
///         the UE keeps no queue (not an LTE UE)
CnProcQueueEntry *ue_add_pending_cn_proc(UECommon *ue, int kind);
/// The first queued entry of @p kind, or null.
CnProcQueueEntry *ue_find_pending_cn_proc(UECommon *ue, int kind);
/// Queues a release of listed bearers (kind 1) of @p id: joins the UE's last
/// entry when that one is of kind 1, else a new entry. @return 0 or -1
int ue_defer_bearer_release(UECommon *ue, int id);
/// Clears the procedure mark of every E-RAB of the UE, and for a 5GC UE
/// the mark of every PDU session with its QoS-flow states (its stored NAS
/// PDU freed).
void ue_reset_bearer_proc_marks(UECommon *ue);
/// The running procedure (CnBearerProcType), 0 for a UE that runs none or
/// keeps no procedure state.
int ue_cn_bearer_proc(const UECommon *ue);
/// Sets the running procedure (LTE UEs).
void ue_set_cn_bearer_proc(UECommon *ue, int type);
/// Aborts the running procedure: reconfigurations of reason 5 are
/// forgotten; a running E-RAB setup or release fails its touched E-RABs
/// with failure-in-radio-interface-procedure, a running PDU session setup
/// its new sessions (each answered when @p answer; a PDU session release
/// is answered with its response); with @p drain every queued entry is
/// dropped, a stored S1AP request, or NGAP setup or modify request, first
/// answered with every item failed when @p answer.
void ue_abort_cn_bearer_procs(UECommon *ue, int answer, int drain);
/// Ends the running procedure and starts queued ones in order until one
/// starts a procedure, a replayed request fails, or the queue is empty.
void enb_ue_run_pending_cn_procs(UECommon *ue);
/// Starts the release of the bearers pre-emption marked on a UE (procedure
/// 4, reconfiguration, E-RAB Release Indication); the GBR admission's
/// notification, installed by enb_cn_bearer_proc_install().
void enb_ue_gbr_preempted(UECommon *ue);
/// Installs the base station's handling of pre-empted bearers.
void enb_cn_bearer_proc_install(void);
/// 1 when an E-RAB of the UE was set up from a template marked
/// ims_dedicated_bearer.
int ue_has_ims_dedicated_bearer(UECommon *ue);

/// States of LteUeCtx::ims_eps_fallback.
enum {
    EPS_FB_NONE = 0,
    EPS_FB_CAME = 1,         ///< came by IMS voice EPS fallback
    EPS_FB_VOICE_SET_UP = 2, ///< its voice bearer has been set up
    EPS_FB_RETURNING = 3,    ///< the return to NR has started
};

/// The first NR cell of the UE's history information (aligned-PER
/// LastVisitedNGRANCellInformation naming an NR-CGI) when it is an NR
/// neighbour of the UE's primary cell; null otherwise.
const NrNcell *ue_find_nr_cell_in_ue_history_info(LteUeCtx *ue);
/// The return to NR of an EPC UE that came by EPS fallback, checked at the
/// end of each bearer procedure: once its voice bearer was set up and no IMS
/// dedicated bearer is left, with no handover or release running and a
/// primary cell preferring a fast return, towards the NR neighbour of its
/// history (release with redirection, or Handover Required).
/// @return 1 when the return started
int ue_eps_fallback_fast_return(LteUeCtx *ue);

#ifdef __cplusplus
}
#endif
