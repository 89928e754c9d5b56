/// The head that every cell record begins with (LTE, NB-IoT and NR cells):
/// the cell's kind, owner, RF port and log, its UE registry (UE list, RNTI
/// map, context and UE counters with their limits, per-state counters), and
/// the identity, carrier and PLMN fields that LTE and NB-IoT cells share.
///
/// The record is filled by the cell creation of each kind (lte_cell_init()
/// for LTE cells) and lives until the base station's tear-down. Main thread
/// only: the engine, the UE registry and the schedulers read and change it
/// without a lock.
#pragma once

#include "common/cevent.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "enb/lte_cell/enb_config.h"
#include "libcutils/hash_map.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct RfPort RfPort;
typedef struct NtnCell NtnCell;
typedef struct LteScellEntry LteScellEntry;
typedef struct LteUlRing LteUlRing;

/// Kind of a cell (`CellCommon.type`).
enum {
    CELL_TYPE_LTE = 0,
    CELL_TYPE_NBIOT = 1,
    CELL_TYPE_NR = 2,
};

enum {
    CELL_UE_STATE_COUNT = 8,  ///< UE states counted per cell (UeState 0..7)
    CELL_MAX_MULTI_BAND = 8,  ///< entries of `multi_band_list`
    CELL_NO_TEST_RNTI = -1,   ///< `test_mode_rnti` without a test UE
    CELL_P_MAX_ABSENT = -127, ///< `p_max` when p-Max is not broadcast
};

/// Per-cell statistics kept by the UE registry.
typedef struct CellStats {
    int32_t ue_state[CELL_UE_STATE_COUNT]; ///< UE contexts in each UeState
} CellStats;

/// Common head of every cell record.
typedef struct CellCommon {
    ListHead link;       ///< place in the base station's list of all cells
    ListHead kind_link;  ///< place in the base station's list of cells of this kind
    int32_t type;        ///< CELL_TYPE_*
    EnbCtx *enb;         ///< owning base station
    RfPort *rf_port;     ///< RF port of the cell
    LogCtx *log;         ///< the base station's log context
    uint8_t ntn_band;    ///< the band is a satellite (NTN) band
    ListHead ncell_list; ///< neighbour cells (E-UTRA and NR entries)

    /* UE registry of the cell. */
    ListHead ue_list;         ///< UE contexts of the cell (UECommon link)
    LteHashMap *rnti_map;     ///< UE contexts by RNTI (2^6 buckets at creation)
    int32_t ue_ctx_count;     ///< UE contexts in the cell
    int32_t ue_count;         ///< UEs counted as connected users
    int32_t drb_count;        ///< DRBs (QoS flows for NR) of the cell's UEs
    int32_t ue_ctx_count_max; ///< limit of ue_ctx_count
    int32_t ue_count_max;     ///< limit of ue_count
    int32_t erab_count_max;   ///< limit of drb_count
    CellStats stats;          ///< per-state counters

    int32_t gbr_ul_limit;          ///< uplink GBR limit, resource elements per second
    int32_t gbr_dl_limit;          ///< downlink GBR limit, resource elements per second
    int32_t gbr_ul_used;           ///< GBR load of the connected UEs, RE/s (UE state changes)
    int32_t gbr_dl_used;           ///< GBR load of the connected UEs, RE/s (UE state changes)
    float gbr_init_ul_bits_per_re; ///< initial uplink bits per RE of a GBR bearer
    float gbr_init_dl_bits_per_re; ///< initial downlink bits per RE of a GBR bearer

    uint8_t cipher_algo_count;        ///< entries of cipher_algo_pref
    uint8_t cipher_algo_pref[3];      ///< EEA algorithms by preference
    uint8_t cipher_algo_null_allowed; ///< EEA0 acceptable
    uint8_t integ_algo_count;         ///< entries of integ_algo_pref
    uint8_t integ_algo_pref[3];       ///< EIA algorithms by preference
    uint8_t integ_algo_null_allowed;  ///< EIA0 acceptable

    uint16_t cell_id;                 ///< the cell's `cell_id` (8 bits for LTE macro cells)
    int32_t ticks_per_tti;            ///< engine ticks per TTI (set by the base station)
    int32_t default_paging_cycle;     ///< defaultPagingCycle index of SIB2 (rf32 0 .. rf256 3)
    LteUlRing *ul_ring;               ///< three-slot ring pacing the uplink subframes
    int32_t rar_backoff_index;        ///< backoff indicator of the random-access responses
    int32_t cell_barred;              ///< 0 not barred, else the barring state
    uint8_t unsupported_qci_fallback; ///< accept a bearer of an unknown QCI
    uint8_t random_data;              ///< test option: random payloads
    uint8_t ignore_ue_as_release;     ///< every UE counts as the newest access-stratum release
    uint8_t edrx;                     ///< extended DRX allowed
    uint8_t compute_mer;              ///< measure the uplink MER
    uint8_t compute_ber;              ///< measure the uplink BER
    uint8_t compute_freq_shift;       ///< measure the uplink frequency shift

    int32_t forced_scells_index_start;     ///< first SCell index, -1 automatic
    uint8_t scells_override_sanity_checks; ///< skip the SCell consistency checks
    int32_t scell_count;                   ///< entries of scells
    LteScellEntry *scells;                 ///< SCell candidates (owned)
    int32_t scells_activation;             ///< SCell activation policy

    float base_amplitude;       ///< linear amplitude of one resource element at 0 dB
    double cell_gain;           ///< dB
    uint8_t ul_disabled;        ///< uplink disabled by the operator
    int32_t subframe_offset;    ///< subframes added to the cell's time
    char *label;                ///< owned copy of the descriptor's label, may be null
    int32_t test_mode_rnti;     ///< RNTI of the test UE, CELL_NO_TEST_RNTI none
    CEventCounters counters;    ///< the cell's event counters
    LteGeoPosition ap_position; ///< access-point position
    NtnCell *ntn;               ///< non-terrestrial state, null for a terrestrial cell

    uint8_t manual_ref_signal_power; ///< referenceSignalPower as configured
    uint8_t auto_ref_signal_power;   ///< referenceSignalPower computed (not manual)
    uint8_t rx_epre_in_dbfs;         ///< RX EPRE reported in dBFS
    float rx_epre_offset;            ///< dB

    PlmnEntry *plmn_list;                          ///< owned copy of the descriptor's PLMN entries
    int32_t plmn_count;                            ///< entries of plmn_list
    PlmnInfo *plmn_5gc;                            ///< owned copy of the 5GC PLMN information list
    int32_t plmn_5gc_count;                        ///< entries of plmn_5gc
    uint16_t tac;                                  ///< tracking area code
    uint32_t cell_identity;                        ///< E-UTRAN cell identity, 28 bits
    int32_t dl_earfcn;                             ///< downlink EARFCN
    uint16_t band;                                 ///< E-UTRA operating band
    uint16_t multi_band_list[CELL_MAX_MULTI_BAND]; ///< additional bands
    uint8_t multi_band_count;                      ///< entries of multi_band_list
    uint8_t freq_band_indicator_priority;          ///< freqBandIndicatorPriority-r12
    int8_t p_max;                                  ///< dBm, CELL_P_MAX_ABSENT when absent
    int32_t ul_earfcn; ///< uplink EARFCN (ENB_NO_UL_FREQ without an uplink carrier)
    WusConfig wus;     ///< bandwidth-reduced wake-up-signal settings
} CellCommon;

#ifdef __cplusplus
}
#endif
