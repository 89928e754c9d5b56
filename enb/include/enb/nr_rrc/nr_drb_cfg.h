/// DRBs of an NR UE: the DRB-ToAddMod and RLC-BearerConfig of a QoS flow
/// from the cell's DRB templates (one per 5QI, `drb_config`), trimmed to
/// what the UE supports, with the 5QI 9 template as fallback; the SDAP part
/// of a DRB; the radio-bearer parameters of a flow's bearer from its QoS
/// (priority, guaranteed and maximum bit rates in bytes per ms, template
/// options); the UE's aggregate bit-rate buckets; the template and UE
/// checks of the core-network procedures; and the DRB additions and
/// releases of a reconfiguration (enb_add_del_drb_config_nr()).
///
/// Bit rates (bit/s) become bytes per ms rounded up, saturated at
/// 2^31 - 1 (rrc_bitrate_to_bytes_per_ms()).
///
/// ASN.1 values are filled in place; every allocation comes from the ASN.1
/// allocator and goes with the value. Main thread only.
#pragma once

#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_drb.h"
#include "enb/s1ap/pdu_session.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrUeCtx NrUeCtx;
typedef struct UECommon UECommon;
typedef struct UeRrcTransaction UeRrcTransaction;
typedef struct RbParams RbParams;
typedef struct PdcpConfig PdcpConfig;
typedef struct RlcConfig RlcConfig;

/// What a UE supports of the DRB configuration (its PDCP and RLC
/// capability items).
typedef struct NrDrbUeCaps {
    uint8_t pdcp_sn12;               ///< 12-bit PDCP SN (shortSN)
    uint8_t pdcp_sn18;               ///< 18-bit PDCP SN
    uint8_t out_of_order;            ///< outOfOrderDelivery
    uint8_t ext_discard;             ///< extendedDiscardTimer-r16
    uint8_t sn_gap_report;           ///< supportOfSN-GapReport-r18
    uint8_t rohc_profiles;           ///< bit 0 profile0x0001, bit 1 0x0002, bit 2 0x0004
    int32_t rohc_max_sessions;       ///< ROHC context sessions, 0 none
    uint8_t rlc_um6;                 ///< um-WithShortSN
    uint8_t rlc_um12;                ///< um-WithLongSN
    uint8_t rlc_am12;                ///< am-WithShortSN
    uint8_t rlc_am18;                ///< 18-bit AM SN
    uint8_t rlc_status_prohibit_ext; ///< extendedT-StatusProhibit-r16
} NrDrbUeCaps;

/// The DRB capabilities of @p ue. A UE without capability record supports
/// only what every UE must: 18-bit PDCP SN and 18-bit RLC AM SN.
void nr_ue_drb_caps(const NrUeCtx *ue, NrDrbUeCaps *out);

/// The template of @p five_qi among @p tmpl (@p count entries), or null.
const NrDrbConfig *nr_find_drb_template(const NrDrbConfig *tmpl, int count, int five_qi);

/// Fills a DRB of one QoS flow from the templates.
/// Template: the first of @p five_qi; without one, null when @p strict,
/// else the first 5QI 9 template (which the cell must have). A UM template
/// that the UE cannot run (neither UM SN length) is refused when @p strict,
/// else replaced by the 5QI 9 one (which must be AM).
/// @param drb the DRB-ToAddMod to fill (zeroed by the caller), or null:
///        cnAssociation sdap-Config (rbp_init_default()) with @p s, else
///        eps-BearerIdentity @p qfi; drb-Identity; pdcp-Config from the
///        template with the SN sizes, out-of-order delivery, extended
///        discard timer, ROHC profiles and SN gap report the UE supports
/// @param rlc the RLC-BearerConfig to fill (zeroed): @p lcid, served
///        radio bearer @p drb_id, rlc-Config with the SN lengths the UE
///        supports, mac-LogicalChannelConfig of the template
/// @param caps the UE's capabilities (nr_ue_drb_caps())
/// @param s the flow's PDU session, or null (a bearer without SDAP)
/// @return the template used, or null (strict and nothing usable)
const NrDrbConfig *drb_init_nr(const NrDrbConfig *tmpl, int count, NrRrc_DRB_ToAddMod *drb,
                               NrRrc_RLC_BearerConfig *rlc, int lcid, int drb_id, int qfi,
                               int five_qi, const NrDrbUeCaps *caps, int strict,
                               const PduSession *s);

/// The SDAP-Config of flow @p qfi of session @p s: pdu-Session; DL header
/// present when the flow carries one (QosFlow::sdap_dl_header); UL header
/// present and defaultDRB true only for the session's default flow
/// (PduSession::first_qfi); the one mapped flow.
void rbp_init_default(NrRrc_SDAP_Config *out, const PduSession *s, int qfi);
/// One more QoS flow @p qfi of session @p s mapped on the DRB of @p out
/// (filled by rbp_init_default()): appended to mappedQoS-FlowsToAdd; the
/// session's default flow sets defaultDRB and the UL header.
void rbp_add_mapped_flow(NrRrc_SDAP_Config *out, const PduSession *s, int qfi);

/// The QoS part of the parameters of a flow's bearer: the bearer up-call,
/// the flow's priority level (when given), for a GBR flow the maximum and
/// guaranteed bit rates (bytes per ms) with the cell's bucket duration, and
/// the 5QI template's options: a template that is not SDT-capable keeps
/// the bearer out of small-data resume; an empty-BSR template marks the
/// bearer's scheduler value. @p pdcp and @p rlc may be null.
void enb_fill_rb_params_from_qos(const NrCell *cell, RbParams *rbp, PdcpConfig *pdcp,
                                 RlcConfig *rlc, const QosFlow *f);

/// The UE's aggregate bit-rate buckets from @p dl / @p ul (bit/s), each
/// limited by the sum of the session AMBRs when that is positive and
/// smaller; both are kept on the UE (NrUeCtx::ambr_dl / ambr_ul).
void nr_ue_update_ambr(NrUeCtx *ue, uint64_t dl, uint64_t ul);

/// 1 when a QoS flow of one of the UE's PDU sessions has a DRB. The UE
/// must be a UE of the 5G core (fatal otherwise).
int enb_check_at_least_one_drb(UECommon *ue);

/// The UE's IMS voice support on its cell's frequency range (bit 1 of the
/// capability for an FR2 cell, bit 0 otherwise); a UE without capability
/// record has none.
int nr_ue_ims_voice_supported(const NrUeCtx *ue);

/// The cells allow no integrity protection of DRBs: 0.
int nr_cell_drb_integrity_allowed(const NrCell *cell);

/// The template's flags.
int drb_config_trigger_eps_fallback(const NrDrbConfig *dc);
int drb_config_ims_dedicated_bearer(const NrDrbConfig *dc);

/// Builds the DRB additions and releases of the running bearer procedure
/// into @p rbc (drb-ToAddModList, drb-ToReleaseList) and @p cgc
/// (rlc-BearerToAddModList / rlc-BearerToReleaseList, appended to), and
/// the sessions' NAS PDUs into @p reconf's dedicatedNAS-MessageList.
/// Up to @p n_add admitted flows without DRB of the sessions in state 1
/// get a DRB (a logical channel and DRB identity of the UE's set, the
/// template of their 5QI, the bearer created); a flow that cannot fails
/// (QOS_FLOW_STATE_FAILED with its NGAP cause). Up to @p n_del flows to
/// release (of the sessions in state 1 for a session release, those in
/// state QOS_FLOW_STATE_RELEASE for a modification) with a DRB go to the
/// release lists.
///
/// NR-DC: with @p reconf, a UE without MR-DC role in a cell with an
/// `nr_dc_scg_cell_list` gets its SCG UE when DRBs are added
/// (nr_ue_alloc_scg()). A master then places a flow on the SCG when the SCG
/// cell has a template of its 5QI usable for MR-DC (`use_for_mr_dc_scg`):
/// an SCG bearer, or a split one when that template's `nr_dc_split` asks
/// for it and the MCG template has the same RLC mode. The SCG lists go into
/// *@p scg_rbc (with its securityConfig while the SCG has no key: then
/// *@p scg_key is set) and *@p scg_cgc, both made here; SRB3 is added when
/// the UE and the SCG cell support it. When no flow keeps a leg on the SCG,
/// *@p scg_release is set (SRB3 released) and the SCG values are dropped.
/// The bearer cell-group change procedures (@p proc CN_BEARER_PROC_CG_CHANGE,
/// _MR_DC_SETUP, _MR_DC_RELEASE) run nr_mrdc_drb_cg_change() instead.
/// @param proc the bearer procedure (CN_BEARER_PROC_*)
/// @return the number of flows whose DRB was added, released or moved
int enb_add_del_drb_config_nr(NrUeCtx *ue, int n_add, int n_del, int proc,
                              NrRrc_RadioBearerConfig *rbc, NrRrc_CellGroupConfig *cgc,
                              NrRrc_RadioBearerConfig **scg_rbc, int *scg_key,
                              NrRrc_CellGroupConfig **scg_cgc, int *scg_release,
                              NrRrc_RRCReconfiguration_IEs *reconf, UeRrcTransaction *t);

/* ---- Building blocks shared with the MR-DC placement ---- */

typedef struct Rb Rb;
typedef struct Rbs Rbs;
typedef struct PdcpEntity PdcpEntity;
typedef struct DrbFillArgs DrbFillArgs;
typedef struct EnbCtx EnbCtx;

/// The bearer-parameter arguments of an NR DRB of template @p dc (no
/// MR-DC split) into @p args.
void nr_drb_fill_args(DrbFillArgs *args, const EnbCtx *enb, const NrDrbConfig *dc);
/// Creates the bearer of flow @p f in @p rbs from @p drb and @p rlc by
/// template @p dc: split code @p split (0 none, 1 PDCP on the MCG, 2 PDCP
/// on the SCG) with @p mcg_side the leg on the MCG; the leg without PDCP
/// joins @p pdcp with the UL threshold @p threshold (bytes, -1 none) and DL
/// ratio @p ratio. @p ue gives the cell of the bearer's QoS part.
/// @return the bearer, or null when memory is exhausted
Rb *nr_drb_create_bearer(NrUeCtx *ue, Rbs *rbs, const NrDrbConfig *dc,
                         const NrRrc_DRB_ToAddMod *drb, const NrRrc_RLC_BearerConfig *rlc,
                         const QosFlow *f, int split, int mcg_side, PdcpEntity *pdcp,
                         int32_t threshold, float ratio);
/// The first reserved (zeroed) RLC bearer of @p cgc, or a new one.
NrRrc_RLC_BearerConfig *nr_cgc_rlc_bearer_slot(NrRrc_CellGroupConfig *cgc);
/// @p lcid into the first reserved entry of rlc-BearerToReleaseList, or a
/// new one.
void nr_cgc_rlc_release_append(NrRrc_CellGroupConfig *cgc, uint32_t lcid);
/// Drops the reserved entries left unfilled, and the lists left empty.
void nr_cgc_trim_rlc_lists(NrRrc_CellGroupConfig *cgc);

#ifdef __cplusplus
}
#endif
