// Helpers shared by the dedicated-configuration builders.
#pragma once

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"

typedef struct LteRrc_MAC_MainConfig LteRrc_MAC_MainConfig;
typedef struct LteRrc_SoundingRS_UL_ConfigDedicated LteRrc_SoundingRS_UL_ConfigDedicated;

/// The UE's primary cell.
static inline LteCell *
rrc_ded_pcell(const LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

/// The UE's access-stratum release index (0 Release 8 ...).
static inline int
ue_as_release(const LteUeCtx *ue)
{
    return ue->c.eutra_caps.as_release;
}

/// Whether the serving cell has an uplink carrier.
static inline bool
rrc_ded_sc_has_ul(const UeServCell *sc)
{
    return sc->cell->cell_common.ul_earfcn != 0;
}

using UeScDed = LteUeCtx::UeScDedState;

/// The per-serving-cell builder state of @p sc.
static inline UeScDed &
rrc_ded_sc(LteUeCtx *ue, const UeServCell *sc)
{
    return ue->ded_sc[sc->serv_cell_index];
}

/// Whether DRX may be configured for the UE: the cell configures it, the
/// UE supports it, and a cell whose DRX needs Release 13 fields serves it
/// only to UEs of Release 13 or later and to bandwidth-reduced UEs.
bool rrc_ded_drx_allowed(const LteUeCtx *ue);
/// logicalChannelSR-Config-r12, skipUplinkTx-r14, dataInactivityTimerConfig-r14
/// and rai-Activation-r14 as the cell and the UE allow them; with
/// @p record_rai an included RAI is recorded on the UE.
void rrc_ded_fill_mac_r12_r14(LteUeCtx *ue, LteRrc_MAC_MainConfig *m, bool record_rai);
/// schedulingRequestConfig setup from the UE's SR resource, or release.
void rrc_ded_fill_sr_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc);
/// soundingRS-UL-ConfigDedicated setup from the serving cell's SRS
/// resource, or release.
void rrc_ded_fill_srs_config(const UeServCell *sc, LteRrc_SoundingRS_UL_ConfigDedicated *srs);
/// Step 4 of the dedicated configuration in modes 1 and 2.
void rrc_ded_fill_phys_mode12(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc, UeRrcTransaction *t,
                              int mode);
/// Step 6: the EPDCCH/MPDCCH, PUCCH repetition and CE mode of a
/// bandwidth-reduced UE.
void rrc_ded_fill_br_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc);
/// The capability entry of @p band, or null.
const UeBandCaps *rrc_ded_band_caps(const LteUeCtx *ue, int band);
