/// RRC record builders from cell data: the release part of a reconfiguration
/// delta for PDCCH-Config, PDSCH-Config and PUCCH-Config, small ASN.1
/// fillers (identifier lists, integer pairs, PLMN-Identity, the NS-Pmax list
/// of SIB1), the UE-assistance part of otherConfig and the RRC-inactive
/// timer values of a UE. Every ASN.1 allocation comes from the ASN.1
/// allocator and is freed with the message. Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "enb/nr_cell/nr_mac_cfg.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Fills @p id from a 3-byte BCD PLMN: MCC digits (high, low nibble of byte
/// 0, high nibble of byte 1), MNC of 2 digits (low nibble of byte 1, high of
/// byte 2) when the low nibble of byte 2 is the filler 0xF, else 3 digits.
/// Lists already in @p id are replaced. @return 0, or -1 when memory is
/// exhausted
int nr_asn1_set_plmn_identity(NrRrc_PLMN_Identity *id, const uint8_t plmn[3]);

/// Copies @p id into *@p id_field and @p n integers into @p list (a SEQUENCE
/// OF INTEGER value, appended). @return 0, or -1 when memory is exhausted
int nr_asn1_set_id_list(uint32_t *id_field, ASN1SeqOf *list, uint32_t id, const uint32_t *vals,
                        int n);

/// Appends @p n entries of two INTEGER components to @p list (a SEQUENCE OF
/// a two-integer SEQUENCE) from the byte pairs @p pairs.
/// @return 1 when entries were built, 0 for n <= 0 (nothing), -1 when memory
///         is exhausted
int nr_asn1_set_int_pairs(ASN1SeqOf *list, const uint8_t *pairs, int n);

/// Release parts of a reconfiguration delta: every SetupRelease field that
/// @p old has set up and @p nw does not becomes "release" in @p nw; every
/// add/modify list of @p old adds the identifiers of its elements to the
/// matching release list of @p nw. @return 0, or -1 when memory is exhausted
int nr_rrc_pdcch_config_release(NrRrc_PDCCH_Config *nw, const NrRrc_PDCCH_Config *old);
int nr_rrc_pdsch_config_release(NrRrc_PDSCH_Config *nw, const NrRrc_PDSCH_Config *old);
int nr_rrc_pucch_config_release(NrRrc_PUCCH_Config *nw, const NrRrc_PUCCH_Config *old);

/// Value of "no additional maximum power".
#define NR_NO_PMAX (-127)

/// NS-Pmax entry of band @p band_idx (of @p n_bands) of the SIB1 band list.
/// @param pmax additional maximum power, NR_NO_PMAX none
/// @param emission additional spectrum emission, negative none
/// @param ext extension list (additionalSpectrumEmission-v1760), or null
/// @param ext_created set once @p ext holds one entry per band
/// @return 0, or -1 when memory is exhausted or @p emission is above 39
///         (nothing added)
int nr_sib1_add_ns_pmax(int pmax, int emission, NrRrc_NR_MultiBandInfo *band,
                        NrRrc_MultiFrequencyBandListNR_SIB_v1760 *ext, int *ext_created,
                        int band_idx, int n_bands);

/// UE-assistance items of otherConfig from @p cfg into the extension chain
/// of @p ies: an item the cell requests is set up with its prohibit timer;
/// one it does not request is released in a full configuration. The
/// extension containers, and otherConfig, are marked present as soon as one
/// of their items is. @return 0
int nr_build_ue_assistance_config(const NrUeAssistCfg *cfg, NrRrc_RRCReconfiguration_v1530_IEs *ies,
                                  int full_config);

typedef struct NrCell NrCell;

/// PhysicalCellGroupConfig of a UE: p-NR-FR1 with @p ue_p_max (dBm) when
/// set (not NR_NO_PMAX) in an FR1 cell; the PDSCH HARQ-ACK codebook of the
/// cell; both HARQ-ACK spatial bundlings when @p any_bundling (a serving
/// cell of the UE has its bundling marker set).
void nr_fill_phys_cell_group_config(NrRrc_PhysicalCellGroupConfig *p, const NrCell *cell,
                                    int ue_p_max, int any_bundling);

typedef struct NrUeCtx NrUeCtx;

/// PhysicalCellGroupConfig of @p ue (nr_fill_phys_cell_group_config() on
/// its PCell's cell): p-NR-FR1 with the maximum power of the UE's PCell;
/// both HARQ-ACK spatial bundlings when a DL BWP state of any of its
/// serving cells has its `harq_ack_bundling` marker set.
void nr_build_physical_cell_group_config(const NrUeCtx *ue, NrRrc_PhysicalCellGroupConfig *p);

/// RRC-inactive timer values of a UE.
typedef struct NrInactiveTimers {
    int ran_paging_cycle_idx; ///< index of 32, 64, 128, 256 frames
    int t380_idx;             ///< index of 5, 10, 20, 30, 60, 120, 360, 720 min, -1 none
    int64_t rna_update_limit; ///< min(T380 minutes x 6000, (N + 1) x 10 x 2^(cycle + 5))
} NrInactiveTimers;

/// Timer values from the cell's settings and the UE's (negative: not set):
/// the smaller paging cycle, the smaller T380, and the RNA update limit with
/// @p n_cycles_minus_1 paging cycles.
void nr_rrc_inactive_timers(NrInactiveTimers *out, int cell_cycle_idx, int ue_cycle_idx,
                            int cell_t380_idx, int ue_t380_idx, int n_cycles_minus_1);

#ifdef __cplusplus
}
#endif
