/// Radio-bearer parameters from and to the RRC information elements of LTE
/// (TS 36.331) and NR (TS 38.331), and the shortMAC-I / resumeMAC-I values.
///
/// The readers turn decoded bearer IEs (SRB-ToAddMod, DRB-ToAddMod,
/// RLC-BearerConfig, PDCP-Config, LogicalChannelConfig, the MBS broadcast
/// MRB configuration) into RbParams for rb_alloc(); the writers describe an
/// existing bearer in the same IEs for a message. IEs are the value records
/// of the generated RRC tables (common/asn1/lte_rrc.h, nr_rrc.h); enumerated
/// values are indexes into the enumerations of the standard, RbParams holds
/// plain values (ms, counts, bytes; 0 for infinity, -1 for none).
///
/// Direction: the uplink parameters of a message are the bearer's receive
/// side and the downlink parameters its transmit side (the base station's
/// view); `mirror` swaps them (the UE's view).
///
/// Readers return 0, or -1 for an absent mandatory part, an unsupported
/// choice or an index beyond its value list; RbParams is then partly filled.
/// Writers fill a zeroed IE record (arrays from asn1_mallocz(), released with
/// the value); a parameter that is not a member of its value list is a
/// programming error and stops the process.
///
/// All functions are reentrant; the writers read the bearer on the thread
/// that owns its set.
#pragma once

#include "common/log.h"
#include "common/rnd.h"
#include "l2/rb.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteRrc_LogicalChannelConfig LteRrc_LogicalChannelConfig;
typedef struct LteRrc_SRB_ToAddMod LteRrc_SRB_ToAddMod;
typedef struct LteRrc_DRB_ToAddMod LteRrc_DRB_ToAddMod;
typedef struct NrRrc_LogicalChannelConfig NrRrc_LogicalChannelConfig;
typedef struct NrRrc_RLC_Config_am NrRrc_RLC_Config_am;
typedef struct NrRrc_DL_AM_RLC_v1610 NrRrc_DL_AM_RLC_v1610;
typedef struct NrRrc_DL_AM_RLC_v1700 NrRrc_DL_AM_RLC_v1700;
typedef struct NrRrc_PDCP_Config NrRrc_PDCP_Config;
typedef struct NrRrc_SDAP_Config NrRrc_SDAP_Config;
typedef struct NrRrc_SRB_ToAddMod NrRrc_SRB_ToAddMod;
typedef struct NrRrc_DRB_ToAddMod NrRrc_DRB_ToAddMod;
typedef struct NrRrc_RLC_BearerConfig NrRrc_RLC_BearerConfig;
typedef struct NrRrc_MRB_PDCP_ConfigBroadcast_r17 NrRrc_MRB_PDCP_ConfigBroadcast_r17;
typedef struct NrRrc_MRB_RLC_ConfigBroadcast_r17 NrRrc_MRB_RLC_ConfigBroadcast_r17;
typedef struct NrRrc_SDT_Config_r17 NrRrc_SDT_Config_r17;
typedef struct NrRrc_SDT_MAC_PHY_CG_Config_r17_cg_SDT_ConfigLCH_RestrictionToAddModList_r17
        NrRrc_SDT_MAC_PHY_CG_Config_r17_cg_SDT_ConfigLCH_RestrictionToAddModList_r17;

/// What the DRB readers take from their caller.
typedef struct DrbFillArgs {
    uint8_t force_ipv4_zero_udp_checksum; ///< ROHC: IPv4 UDP checksums sent as 0 (warned)
    RndState *rnd;                        ///< RLC drop rate and ROHC initial SNs; may be null
    int32_t tx_fifo_size;                 ///< PDCP transmit FIFO limit, bytes
    int32_t ir_period;                    ///< ROHC U-mode IR refresh period, packets
    uint8_t activity_mask;                ///< RbParams.activity_mask
    uint8_t sched_value[2];               ///< RbParams.sched_value
    uint8_t split;                        ///< MR-DC split code: 0 none, 1 or 2
    uint8_t qos_priority_level;           ///< RbParams.qos_priority_level
    uint16_t mbr_duration;                ///< maximum-bit-rate bucket duration, ms
    uint8_t mirror;                       ///< the UE's view: uplink = transmit side
    LogCtx *log;                          ///< warnings (PDCP layer); may be null
} DrbFillArgs;

/// What fill_rbp_from_mrb() takes from its caller.
typedef struct MrbFillArgs {
    uint8_t force_ipv4_zero_udp_checksum; ///< as DrbFillArgs
    int32_t ir_period;                    ///< ROHC U-mode IR refresh period, packets
    int32_t tx_fifo_size;                 ///< PDCP transmit FIFO limit, bytes
    uint8_t priority;                     ///< logical-channel and QoS priority
    uint16_t mbr_duration;                ///< maximum-bit-rate bucket duration, ms
    RndState *rnd;                        ///< may be null
    LogCtx *log;                          ///< warnings (PDCP layer); may be null
} MrbFillArgs;

/* ---- Value lists ---- */

/// LTE RLC, PDCP and logical-channel values by enumeration index (TS 36.331
/// order); the cell's bearer templates read their configuration keys
/// through the same lists.
extern const int32_t rrc_lte_t_poll_retransmit[59]; ///< ms
extern const int32_t rrc_lte_poll_pdu[8];           ///< PDUs, 0 infinity
extern const int32_t rrc_lte_poll_pdu_v1310[8];     ///< PDUs
extern const int32_t rrc_lte_t_reordering[32];      ///< ms
extern const int32_t rrc_lte_discard_timer[8];      ///< ms, 0 infinity
extern const int32_t rrc_lte_pbr[11];               ///< kB/s, -1 infinity
extern const int32_t rrc_lte_bucket[6];             ///< ms
extern const int32_t rrc_max_retx[8];               ///< LTE and NR
extern const int32_t rrc_t_status_prohibit[62];     ///< LTE and NR, ms
/// NR RLC, PDCP and logical-channel values by enumeration index (TS 38.331
/// order); the NR cells' bearer templates read their keys through them.
extern const int32_t rrc_nr_t_poll_retransmit[63];      ///< ms; 59..62 the 1..4 ms values
extern const int32_t rrc_nr_poll_pdu[24];               ///< PDUs, 0 infinity
extern const int32_t rrc_nr_poll_byte_kb[44];           ///< kB, 0 infinity
extern const int32_t rrc_nr_t_reassembly[31];           ///< ms
extern const int32_t rrc_nr_t_reassembly_ext_r17[8];    ///< ms
extern const int32_t rrc_nr_t_status_prohibit_v1610[4]; ///< ms
extern const int32_t rrc_nr_pbr[16];                    ///< kB/s, -1 infinity
extern const int32_t rrc_nr_bucket[9];                  ///< ms
extern const int32_t rrc_nr_discard_timer[16];          ///< ms, 0 infinity
extern const float rrc_nr_discard_timer_ext_r16[6];     ///< ms
extern const int32_t rrc_nr_pdcp_t_reordering[36];      ///< ms
extern const int32_t rrc_nr_mrb_t_reordering[8];        ///< ms

/// Index of the first entry of @p table equal to @p value; a value missing
/// from the table stops the process.
int parse_int16_table(int value, const int16_t *table, int n);
int parse_int32_table(int32_t value, const int32_t *table, int n);
int parse_float_table(float value, const float *table, int n);

/* ---- Shared readers ---- */

/// LTE LogicalChannelConfig: priority, LCG, prioritised bit rate, SR mask and
/// SR prohibit. Needs ul-SpecificParameters with logicalChannelGroup.
int parse_lc_config_lte(RbParams *rbp, const LteRrc_LogicalChannelConfig *lc);
/// NR LogicalChannelConfig: priority, LCG, prioritised bit rate, SR identity,
/// SR mask, SR delay timer, configuredGrantType1Allowed.
int parse_lc_config_nr(RbParams *rbp, const NrRrc_LogicalChannelConfig *lc);
/// NR RLC-Config am (with the optional v1610 t-StatusProhibit and v1700
/// t-Reassembly extensions) into an AM entity configuration.
int parse_rlc_config_am_nr(RlcConfig *rlc, const NrRrc_RLC_Config_am *am,
                           const NrRrc_DL_AM_RLC_v1610 *v1610, const NrRrc_DL_AM_RLC_v1700 *v1700,
                           bool mirror);
/// NR PDCP-Config of a DRB (and its SDAP-Config, may be null) into a PDCP
/// configuration; uses mirror, ROHC options and the generator of @p args.
int parse_pdcp_config_nr(PdcpConfig *pdcp, const NrRrc_PDCP_Config *pc,
                         const NrRrc_SDAP_Config *sdap, const DrbFillArgs *args, bool rlc_am);

/* ---- LTE ---- */

/// SRB-ToAddMod to RbParams. With @p nr_pdcp the bearer gets an NR PDCP
/// entity, configured from @p nr_srb (may be null).
int fill_rbp_from_srb_add(RbParams *rbp, const LteRrc_SRB_ToAddMod *srb, RndState *rnd,
                          bool nr_pdcp, const NrRrc_SRB_ToAddMod *nr_srb);
/// DRB-ToAddMod to RbParams. @p nr_drb (may be null) carries the NR PDCP of
/// an EN-DC bearer.
int fill_rbp_from_drb_add(RbParams *rbp, const LteRrc_DRB_ToAddMod *drb, const DrbFillArgs *args,
                          const NrRrc_DRB_ToAddMod *nr_drb);
/// An LTE DRB to a DRB-ToAddMod. @p ext_level is raised to the highest
/// extension level a filled field needs (1 SR mask, 3 PDCP SN v1130, 4 RLC
/// v1250 and SR prohibit, 5 v1310, 6 pollByte-r14, 7 LCID r15, 9 v1700).
void fill_drb_from_rb_params(LteRrc_DRB_ToAddMod *drb, const Rb *rb, int *ext_level,
                             bool omit_eps_bearer_id);
/// An LTE SRB to an SRB-ToAddMod: defaultValue where the bearer has the
/// default configuration, else explicitValue.
void fill_srb_from_rb_params(LteRrc_SRB_ToAddMod *srb, const Rb *rb);

/* ---- NR ---- */

/// SRB-ToAddMod (may be null) and RLC-BearerConfig to RbParams; @p rbs (may
/// be null) gives an existing PDCP entity to share.
int fill_rbp_from_srb_add_nr(RbParams *rbp, const NrRrc_SRB_ToAddMod *srb,
                             const NrRrc_RLC_BearerConfig *rlc_bearer, Rbs *rbs, RndState *rnd);
/// DRB-ToAddMod (may be null when the PDCP entity exists) and
/// RLC-BearerConfig to RbParams; @p side selects the leg of a split code.
int fill_rbp_from_drb_add_nr(RbParams *rbp, const NrRrc_DRB_ToAddMod *drb, const DrbFillArgs *args,
                             const NrRrc_RLC_BearerConfig *rlc_bearer, Rbs *rbs, bool side);
/// MBS broadcast MRB configuration to RbParams. @return 0
int fill_rbp_from_mrb(RbParams *rbp, const NrRrc_MRB_PDCP_ConfigBroadcast_r17 *pdcp,
                      const NrRrc_MRB_RLC_ConfigBroadcast_r17 *rlc, const MrbFillArgs *args);
/// An NR bearer to its RLC-BearerConfig.
void fill_nr_rlc_bearer_config_from_rb_params(NrRrc_RLC_BearerConfig *rb_cfg, const Rb *rb);
/// An NR PDCP entity to a PDCP-Config; @p ext_level (may be null) is raised
/// to at least 7 (8 discardTimerExt-r16, 9 discardTimerExt2-r17).
/// @return the entity's discard timer, ms
float fill_nr_pdcp_from_rb_params(NrRrc_PDCP_Config *pc, const RbPdcpNode *node, int *ext_level);
/// An NR SRB to an SRB-ToAddMod (pdcp-Config with t-Reordering when set).
void fill_nr_srb_from_rb_params(NrRrc_SRB_ToAddMod *srb, const Rb *rb);
/// SDT-Config-r17 of the bearers marked for resume; @p restrictions (may be
/// null) gets one CG-SDT restriction per such bearer with uplink activity
/// (its presence flag is the caller's: set it when the count is not 0).
/// @return the smallest scheduling priority of those bearers (3 for SRB2),
///         -1 when none is marked
int fill_nr_sdt_config_from_rb_list(
        NrRrc_SDT_Config_r17 *sdt,
        NrRrc_SDT_MAC_PHY_CG_Config_r17_cg_SDT_ConfigLCH_RestrictionToAddModList_r17 *restrictions,
        Rbs *rbs, bool continue_rohc);

/* ---- shortMAC-I ---- */

/// LTE shortMAC-I over VarShortMAC-Input {cellIdentity (28 bits), physCellId,
/// c-RNTI} with the set's RRC integrity context; 0 without one.
uint16_t lte_compute_short_mac_i(const Rbs *rbs, uint32_t cell_id, uint16_t pci, uint16_t crnti);
/// NR shortMAC-I / resumeMAC-I over VarShortMAC-Input {sourcePhysCellId,
/// targetCellIdentity (36 bits), source-c-RNTI}; 0 without an RRC
/// integrity context.
uint16_t nr_compute_short_mac_i(const Rbs *rbs, uint64_t cell_id, uint16_t pci, uint16_t crnti);

#ifdef __cplusplus
}
#endif
