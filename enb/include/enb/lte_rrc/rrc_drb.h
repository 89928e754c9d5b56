/// Data radio bearers of an LTE UE as a reconfiguration changes them: which
/// DRBs are added or released, their identities and logical channels, the
/// radio-bearer entities, the DRB lists of radioResourceConfigDedicated, the
/// SPS directions the bearers need, the MAC QoS of a DRB and the UE's
/// aggregate bit rates.
///
/// Threading: main thread only.
#pragma once

#include "common/asn1.h"
#include "l2/pdcp.h"
#include "network/s1ap.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct LteUeCtx LteUeCtx;
typedef struct LteCell LteCell;
typedef struct EnbCtx EnbCtx;
typedef struct Erab Erab;
typedef struct RbParams RbParams;
typedef struct LteDrbConfig LteDrbConfig;
typedef struct UeRrcTransaction UeRrcTransaction;
typedef struct LteRrc_DRB_ToAddMod LteRrc_DRB_ToAddMod;
typedef struct LteRrc_RRCConnectionReconfiguration_r8_IEs
        LteRrc_RRCConnectionReconfiguration_r8_IEs;
typedef struct NrRrc_DRB_ToAddMod NrRrc_DRB_ToAddMod;

enum {
    RRC_BITRATE_MAX = 2147483647, ///< bytes per ms handed to the MAC, at most
    /// NGAP radio-network cause of a QoS flow that gets no DRB.
    NGAP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE = 22,
};

/// Bytes per ms of a bit rate in bit/s: (x + 7999) / 8000 rounded up,
/// saturated at RRC_BITRATE_MAX; negative rates give 0.
int32_t rrc_bitrate_to_bytes_per_ms(int64_t bitrate);

/// The DRB template of @p qci in @p cell's `drb_config` table, or null. LTE
/// templates are never usable as MR-DC SCG or EN-DC bearers of their own,
/// so with @p dc_only set the result is null.
const LteDrbConfig *enb_find_drb_config(const LteCell *cell, int qci, bool dc_only);

/// The MAC QoS of a DRB of @p erab: the bearer parameters get the uplink
/// up-call (enb_rrc_set_drb_deliver_fn()) with the E-RAB as its user data;
/// a GBR E-RAB gets its maximum bit rates in bytes per ms as the bearer's
/// rate limit with the base station's bucket duration. A non-IP E-RAB gets no
/// header compression (also in @p lte and @p nr); an E-RAB with user-plane
/// integrity enables it (and in @p nr).
/// @param[in] enb the base station
/// @param[in,out] rbp the bearer parameters, derived from the entries
/// @param[in,out] lte the LTE DRB-ToAddMod, or null
/// @param[in,out] nr the NR DRB-ToAddMod of an NR PDCP, or null
/// @param[in] erab the E-RAB
void ue_fill_drb_qos(EnbCtx *enb, RbParams *rbp, LteRrc_DRB_ToAddMod *lte, NrRrc_DRB_ToAddMod *nr,
                     const Erab *erab);
/// Aggregate maximum bit rates of the UE (ambr_dl, ambr_ul, bit/s) to its
/// bearer set in bytes per ms with the base station's bucket duration; also
/// to the set of the NR peer, when there is one.
void ue_update_ambr(LteUeCtx *ue);

/// Sets the uplink up-call of the E-RABs' DRBs (the PDCP SDUs towards the
/// core network, the E-RAB as opaque); null leaves the received SDUs to be
/// freed.
void enb_rrc_set_drb_deliver_fn(PdcpDeliverFn *fn);

/// Fills the DRB lists of @p r8's radioResourceConfigDedicated for the UE's
/// running core-network procedure: set-up (E-RABs marked 1 get a DRB with
/// identities, bearer entity and list entry; an E-RAB without logical
/// channel or DRB identity is marked failed with cause 41) or release (the
/// DRBs of the E-RABs with the release mark go to the release list and
/// `sps_release` gets the directions no remaining bearer needs). A UE that
/// supports 15 DRBs gets the -r15 lists. For a UE with its EN-DC secondary
/// cell group (or one set up here with its first bearers), @p rbc2 receives
/// the secondary node's NrRrc_RadioBearerConfig, @p cgc the SCG's
/// NrRrc_CellGroupConfig and @p sk_needed 1 when a new S-KgNB was derived;
/// the caller frees them. @p rbc1 is the NR PDCP configuration of a 5GC
/// UE's DRBs.
/// @return 0, or -1 when a set-up procedure's bearers cannot be configured
///         (nothing added, nothing released) or the change is refused (a
///         cell-group change that mixes LTE and NR bearers, logged)
int enb_add_del_drb_config(LteUeCtx *ue, UeRrcTransaction *t, int reason,
                           LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, void **rbc1, void **rbc2,
                           void **cgc, int *sk_needed);

/// The NR bearer lists of an SCG recovery after an SCG failure: each
/// E-RAB carried on the NR node gets its RLC re-established (its RLC bearer
/// listed with reestablishRLC) and, on RLC AM, its PDCP data recovery
/// (recoverPDCP); after an SRB3 integrity failure a new S-KgNB is derived
/// instead and the PDCP re-established (reestablishPDCP, @p sk_needed 1).
/// @return 0 with @p rbc2 / @p cgc set (owned by the caller), or -1 when
///         the UE has no such bearer
int enb_build_scg_recovery_bearers(LteUeCtx *ue, void **rbc2, void **cgc, int *sk_needed);

/// Applies the cell-group changes of a completed reconfiguration (none
/// without NR bearers), frees the change list and updates the aggregate bit
/// rates.
void enb_rrc_reconf_drb_cg_change_complete(LteUeCtx *ue, UeRrcTransaction *t);

/// The QoS flows of a 5GC UE lose their mark of a DRB cell-group change
/// (QosFlow::cg_change), before a new change marks its own.
void ue_clear_flow_cg_marks(UECommon *ue);

/// Settles the SPS masks of a build before enb_set_sps_config(): a
/// direction to set up wins, and the release of the other directions waits
/// for a later reconfiguration (the two masks are never both non-empty).
void rrc_sps_settle(int32_t *sps_setup, int32_t *sps_release);

#ifdef __cplusplus
}
#endif
