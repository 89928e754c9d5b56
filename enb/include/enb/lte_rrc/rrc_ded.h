/// Builders of the UE-specific parts of LTE RRC messages: the
/// radioResourceConfigDedicated of the connection set-up, the
/// reconfiguration and the handover (mac-MainConfig, physicalConfigDedicated,
/// SRB1), the antenna information of a transmission mode, the CQI and CSI
/// reporting, the aperiodic CSI trigger sets, the SCell lists of carrier
/// aggregation, the PHR mode, otherConfig-r9 and the coverage-enhancement
/// options, and the per-serving-cell state they read (layer class,
/// modulation levels, alternative CQI tables, soft-buffer size).
///
/// The builders write into zeroed (or partly built) ASN.1 values of the
/// caller and never send anything. Each builder that fills a field of a
/// later release raises the UE's required-extension level (UeRes::ext_level:
/// 1 v920, 2 v1020, 3 v1130, 4 v1250, 5 v1310, 6 v1430, 7 v1510), which
/// decides the nonCriticalExtension chains of the message. Release numbers
/// are the access-stratum release indexes (0 Release 8, 1 Release 9, 2
/// Release 10 ... 6 Release 14, 7 Release 15).
///
/// Values outside the listed mappings (antenna port counts, transmission
/// modes, layer counts) are programming errors and stop the process.
///
/// Threading: main thread only.
#pragma once

#include "common/asn1.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct LteUeCtx LteUeCtx;
typedef struct UeServCell UeServCell;
typedef struct UeRrcTransaction UeRrcTransaction;
typedef struct LteScellEntry LteScellEntry;
typedef struct LteRrc_AntennaInfoDedicated_r10 LteRrc_AntennaInfoDedicated_r10;
typedef struct LteRrc_CQI_ReportPeriodic_r10 LteRrc_CQI_ReportPeriodic_r10;
typedef struct LteRrc_CSI_RS_Config_r10 LteRrc_CSI_RS_Config_r10;
typedef struct LteRrc_DL_DCCH_Message LteRrc_DL_DCCH_Message;
typedef struct LteRrc_MBSFN_SubframeConfig LteRrc_MBSFN_SubframeConfig;
typedef struct LteRrc_OtherConfig_r9 LteRrc_OtherConfig_r9;
typedef struct LteRrc_PhysicalConfigDedicated LteRrc_PhysicalConfigDedicated;
typedef struct LteRrc_PhysicalConfigDedicatedSCell_r10 LteRrc_PhysicalConfigDedicatedSCell_r10;
typedef struct LteRrc_RadioResourceConfigCommonSCell_r10 LteRrc_RadioResourceConfigCommonSCell_r10;
typedef struct LteRrc_RadioResourceConfigDedicated LteRrc_RadioResourceConfigDedicated;
typedef struct LteRrc_RadioResourceConfigDedicatedSCell_r10
        LteRrc_RadioResourceConfigDedicatedSCell_r10;
typedef struct LteRrc_RRCConnectionReconfiguration_r8_IEs
        LteRrc_RRCConnectionReconfiguration_r8_IEs;
typedef struct LteRrc_SCellToAddMod_r10 LteRrc_SCellToAddMod_r10;
typedef struct LteRrc_SCellToAddModExt_r13 LteRrc_SCellToAddModExt_r13;
typedef struct LteRrc_SRB_ToAddMod LteRrc_SRB_ToAddMod;

/// Modes of ue_build_dedicated_config().
enum {
    RRC_DED_SETUP = 0,  ///< connection set-up
    RRC_DED_AS_CFG = 1, ///< AS configuration of a handover preparation (current state)
    RRC_DED_HO_CMD = 2, ///< handover command (state chosen anew)
};

/// Steps of the required-extension level.
enum {
    RRC_EXT_V920 = 1,
    RRC_EXT_V1020 = 2,
    RRC_EXT_V1130 = 3,
    RRC_EXT_V1250 = 4,
    RRC_EXT_V1310 = 5,
    RRC_EXT_V1430 = 6,
    RRC_EXT_V1510 = 7,
};

/// Release indexes compared by the builders.
enum {
    RRC_REL_9 = 1,
    RRC_REL_10 = 2,
    RRC_REL_11 = 3,
    RRC_REL_12 = 4,
    RRC_REL_13 = 5,
    RRC_REL_14 = 6,
    RRC_REL_15 = 7,
};

/// PHR modes of a UE (ue_update_phr_config()).
enum {
    UE_PHR_NONE = 0, ///< normal PHR
    UE_PHR_EXT = 1,  ///< extended PHR (SCells with uplink, indices up to 7)
    UE_PHR_EXT2 = 2, ///< extended PHR2 (an SCell with uplink above index 7)
    UE_PHR_DC = 3,   ///< dual connectivity (set by the reconfiguration)
};

/// Coverage-enhancement options of a bandwidth-reduced UE (bits of
/// ue_get_ce_options()).
enum {
    CE_OPT_PUSCH_NB_MAX_TBS = 0x01,     ///< ce-PUSCH-NB-MaxTBS-r14
    CE_OPT_PDSCH_PUSCH_ENH = 0x02,      ///< ce-pdsch-pusch-EnhancementConfig-r14
    CE_OPT_PDSCH_MAX_BW = 0x04,         ///< ce-PDSCH-MaxBandwidth-r14
    CE_OPT_PDSCH_TEN_PROC = 0x08,       ///< ce-PDSCH-TenProcesses-r14
    CE_OPT_HARQ_ACK_BUNDLING = 0x10,    ///< ce-HARQ-AckBundling-r14
    CE_OPT_CQI_ALT_TABLE = 0x20,        ///< ce-CQI-AlternativeTable-r15
    CE_OPT_PDSCH_64QAM = 0x40,          ///< ce-PDSCH-64QAM-r15
    CE_OPT_PDSCH_FLEX_START_PRB = 0x80, ///< ce-PDSCH-FlexibleStartPRB-CE-ModeA-r15
};

/// Raises the UE's required-extension level to at least @p level.
void ue_raise_ext_level(LteUeCtx *ue, int level);

/* ---- Signalling bearers and the dedicated configuration ---- */

/// srb-Identity (@p index + 1) and rlc-Config of SRB1 (@p index 0) or SRB2
/// (@p index 1): defaultValue when the cell's values are the defaults of TS
/// 36.331 (t-PollRetransmit ms45, pollPDU pInfinity, pollByte kBinfinity,
/// maxRetxThreshold t4, t-Reordering ms35, t-StatusProhibit ms0), else
/// explicitValue with the cell's values.
void cell_fill_srb2_config(const LteCell *cell, LteRrc_SRB_ToAddMod *srb, int index);
/// The radioResourceConfigDedicated of RRCConnectionSetup: srb-ToAddModList
/// with SRB1 (rlc-Config of cell_fill_srb2_config(), logicalChannelConfig
/// defaultValue), then the mode-0 dedicated configuration. SRB1 is created
/// at once in the UE's bearer set, its received SDUs going to the UL-DCCH
/// entry; the UE's inactivity timer is re-armed when its period is not 0.
/// SRB1 parameters that cannot be derived stop the process
/// ("fill_rbp_from_srb_add").
/// @return 0, or -1 when the bearer could not be allocated (out of memory)
int ue_build_srb1_setup_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                               UeRrcTransaction *t);
/// mac-MainConfig explicitValue, sps-Config (modes 1 and 2),
/// physicalConfigDedicated and, by @p mode (RRC_DED_*), the CQI, antenna,
/// CSI-RS, scheduling-request, BR and PUCCH parts.
void ue_build_dedicated_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                               UeRrcTransaction *t, int mode);

/* ---- Transmission mode and the state derived from it ---- */

/// Layers of the serving cell's antenna setup for its transmission mode.
int ue_sc_layers(const UeServCell *sc);
/// 0 for one layer, 1 for two, 2 for three or four, 3 for more.
int ue_get_mimo_layer_class(const UeServCell *sc);
/// DL modulation level of the serving cell: 2 1024QAM, 1 256QAM, 0 64QAM.
int ue_get_dl_qam_level(const LteUeCtx *ue, const UeServCell *sc);
/// 1 when the UE may use UL 64QAM on the serving cell.
int ue_get_ul_64qam(const LteUeCtx *ue, const UeServCell *sc);
/// 1 when the UE may use UL 256QAM on the serving cell.
int ue_get_ul_256qam(const LteUeCtx *ue, const UeServCell *sc);
/// Sets the serving cell's transmission mode (1..10) and recomputes its
/// layer class, DL modulation level and soft buffer; bumps the UE's
/// configuration counter.
void ue_set_transmission_mode(LteUeCtx *ue, UeServCell *sc, int mode);
/// The serving cell's link defaults after its mode, the UE's capabilities or
/// its CQI table changed: layer class, DL modulation level, UL 64QAM and
/// 256QAM permissions, soft buffer, and the spectral efficiency of the last
/// wideband CQI read in the cell's current CQI table (the reports kept).
void ue_refresh_link_defaults(LteUeCtx *ue, UeServCell *sc);
/// The same for every serving cell with its current mode; records whether
/// an SCell's duplex setting differs from the PCell's.
void ue_refresh_serv_cells_tm(LteUeCtx *ue);
/// The serving cell's soft-buffer size of a transport block (N_IR of TS
/// 36.212 5.1.4.1.2, 8 HARQ processes) from the total soft channel bits of
/// the UE category, the codewords of its mode (2 for modes 3, 4 and above
/// 7), its modulation level and 2 to the power of its layer class.
void ue_update_soft_buffer(LteUeCtx *ue, UeServCell *sc);
/// The three alternative-table marks of the serving cell (UeScRes::alt_tbs)
/// from the cell's tables, the UE's two options and the DL modulation level.
void ue_update_alt_cqi_tables(int opt1, int opt2, UeServCell *sc, int level);

/* ---- Antenna information ---- */

/// antennaInfo (before Release 10; level 1) or antennaInfo-r10 (level 2) of
/// transmission mode @p mode; 0 gives defaultValue.
void ue_build_antenna_info(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc, int mode);
/// AntennaInfoDedicated-r10 of @p mode (0: tm1 on a one-port cell, else tm2).
void ue_build_ant_info_r10(const LteCell *cell, LteRrc_AntennaInfoDedicated_r10 *a, int mode);
/// maxLayersMIMO-r10 of a layer count: 2 twoLayers, 4 fourLayers, 8 eightLayers.
int max_layers_to_asn1(int layers);
/// The encoded RRCConnectionReconfiguration-v8m0-IEs with
/// antennaInfoDedicatedPCell-v10i0 (maxLayersMIMO-r10 of @p layers) in the
/// lateNonCriticalExtension of v890.
void ue_build_max_layers_ext(EnbCtx *enb, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
                             int layers);

/* ---- CQI and CSI ---- */

typedef struct LteRrc_CQI_ReportAperiodic_r10_setup LteRrc_CQI_ReportAperiodic_r10_setup;

/// The PCell's CQI reporting for transmission mode @p tm: cqi-ReportConfig
/// (before Release 10) or cqi-ReportConfig-r10 with the aperiodic trigger
/// sets when @p scell_triggers and SCells report aperiodic CQI, the CSI
/// process of mode 10, pmi-RI-Report and the alternative CQI table of
/// @p qam_level. @p ho_form releases cqi-ReportAperiodic-v1310 beside
/// Release 10 triggers.
void ue_build_cqi_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc, int tm, int ho_form,
                         int layer_class, int qam_level, int scell_triggers);
/// CQI-ReportPeriodic-r10 of a serving cell (release without a periodic
/// resource); @p ext_level (may be null) is raised to 2.
void ue_build_cqi_periodic_r10(int br, uint8_t *ext_level, const UeServCell *sc,
                               LteRrc_CQI_ReportPeriodic_r10 *p, int simultaneous);
/// Writes the UE's trigger sets: the six 32-bit sets in
/// cqi-ReportAperiodic-v1310 (level 5) with more than 5 serving cells on a
/// Release 13 UE or a cell above index 7 in @p bitmap, else trigger1-r10
/// and trigger2-r10 (the top 8 bits of sets 0 and 1, level 2) and, with
/// @p release_v1310, cqi-ReportAperiodic-v1310 release.
void ue_build_ap_csi_triggers(LteUeCtx *ue, LteRrc_CQI_ReportAperiodic_r10_setup *ap,
                              LteRrc_PhysicalConfigDedicated *pc, uint32_t bitmap,
                              int release_v1310);
/// The aperiodic CSI trigger sets of a UE with SCells and PCell aperiodic
/// CQI, written into cqi-ReportConfig-r10.
void pusch_ap_cqi_reconf(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr);
/// csi-RS-r10 and zeroTxPowerCSI-RS-r10 of the cell; without CSI-RS
/// resources both are released when @p release, else nothing is written.
/// @return 1 when @p c was written
int ue_build_csi_rs_config_r10(const LteCell *cell, int release, LteRrc_CSI_RS_Config_r10 *c);
/// The Release 11 NZP and ZP CSI-RS lists of the cell (identities from 1).
void ue_build_csi_rs_config_r11(const LteCell *cell, LteRrc_PhysicalConfigDedicated *pc);
void ue_build_csi_rs_config_r11_scell(const LteCell *cell,
                                      LteRrc_PhysicalConfigDedicatedSCell_r10 *pc);

/* ---- MAC and UE-level items ---- */

/// The UE's DRX offsets: the short cycle when the cell has one and the UE
/// supports it, the extended long cycle (rotating offsets per cell) when
/// both support it; marks the offsets as set.
void ue_set_drx_offset(LteUeCtx *ue, LteCell *cell);
/// The PHR mode from the UE's SCells with uplink; when it changes,
/// mac-MainConfig with phr-Config for the new mode, the mode stored, the
/// MAC-changed flag and *@p mark (may be null) set. Mode 3 stays unless
/// @p force. @return 1 when the configuration changed
int ue_update_phr_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, uint8_t *mark,
                         int force);
/// powerPrefIndicationConfig-r11 and overheatingAssistanceConfig-r14 as the
/// cell and the UE have them (released on re-establishment when the cell
/// has none). @return 1 when anything was set
int ue_build_other_config(const LteCell *cell, LteUeCtx *ue, LteRrc_OtherConfig_r9 *oc, int reest);
/// The CE options (CE_OPT_*) both the UE and the cell support, for a
/// bandwidth-reduced UE of Release 14 or later.
void ue_get_ce_options(uint32_t *options, const LteUeCtx *ue, const LteCell *cell);
/// Writes @p options into PhysicalConfigDedicated; @p level is raised to
/// 6, or 7 for Release 15 fields.
void ue_fill_ce_options(uint8_t *level, LteRrc_PhysicalConfigDedicated *pc, uint32_t options);
/// The combination index of PRBs @p first .. @p first + @p n - 1 among the
/// 6 PRBs of a narrowband (TS 36.213 9.1.4.4), the resourceBlockAssignment
/// of a 2- or 4-PRB MPDCCH set.
uint32_t mpdcch_prb_combination_index(int first, int n);
/// The UE's SCell candidates: the PCell's SCells without those reserved for
/// the remote API.
void ue_update_scell_candidates(LteUeCtx *ue);
/// Marks present every nonCriticalExtension of RRCConnectionReconfiguration
/// up to the one of the required-extension level @p level (1 v920 ... 7
/// v1510); those already present stay.
void rrc_reconf_set_ext_chain(LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, int level);
/// Copies @p data into an optional field unless it equals @p reference
/// (then the field is absent). @return 1 when the field was set
int asn1_set_if_changed(const ASN1Type *type, uint32_t *present, void *value, const void *reference,
                        const void *data);

/* ---- SCells ---- */

typedef struct LteRrc_RRCConnectionReconfiguration_v1020_IEs
        LteRrc_RRCConnectionReconfiguration_v1020_IEs;

/// One MBSFN subframe record: radioframeAllocationPeriod and
/// radioframeAllocationOffset indexes, and the subframe pattern in the top
/// bits of @p pattern (6 bits for one frame, 24 for four).
typedef struct MbsfnSubframeRecord {
    int32_t period;
    int32_t offset;
    uint8_t four_frames;
    uint32_t pattern;
} MbsfnSubframeRecord;

/// @p n MBSFN-SubframeConfig entries of @p rec into @p list.
void fill_mbsfn_subframe_config_list(LteRrc_MBSFN_SubframeConfig *list,
                                     const MbsfnSubframeRecord *rec, int n);
/// radioResourceConfigCommonSCell-r10 of @p cell (with its uplink part
/// when @p ul).
void cell_build_scell_common_config(LteUeCtx *ue, const LteCell *cell, int ul,
                                    LteRrc_RadioResourceConfigCommonSCell_r10 *c);
/// radioResourceConfigDedicatedSCell-r10 of the SCell; @p full adds the
/// parts of a new SCell (antenna, CSI-RS, cross-carrier scheduling, PDSCH,
/// uplink).
void ue_build_scell_dedicated_config(LteUeCtx *ue, UeServCell *sc,
                                     LteRrc_RadioResourceConfigDedicatedSCell_r10 *c, int full);
/// One SCellToAddMod-r10; EARFCNs above 65534 as 65535 plus
/// dl-CarrierFreq-v1090.
void ue_build_scell_add_entry(LteUeCtx *ue, UeServCell *sc, LteRrc_SCellToAddMod_r10 *e, int full);
/// One SCellToAddModExt-r13 (dl-CarrierFreq-r13 capped at 262143).
void ue_build_scell_add_entry_ext(LteUeCtx *ue, UeServCell *sc, LteRrc_SCellToAddModExt_r13 *e,
                                  int full);
/// The SCells in order: up to four of ServCellIndex at most 7 into
/// sCellToAddModList-r10 of @p v1020, the rest into
/// sCellToAddModListExt-r13 of its v1310 extension; sCellState-r15
/// activated (with the v1430 list for the Release 13 entries) when the
/// PCell adds SCells activated and the UE supports it.
void ue_build_scell_add_list(LteUeCtx *ue, UeServCell *const *scells, int count,
                             LteRrc_RRCConnectionReconfiguration_v1020_IEs *v1020, int full);

#ifdef __cplusplus
}
#endif
