/// RRC inactive and small-data transmission of a standalone NR cell: the
/// RAN notification area, RAN paging and timers of `rrc_inactive`, the SDT
/// thresholds and timers of its `sdt` object and the configured grants of
/// CG-SDT with their SSB-to-PUSCH mapping.
///
/// Read once per standalone cell on the main thread inside nr_cell_init();
/// every error ends the process with status 10.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_ul_bwp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_RNA_MAX_ENTRIES = 32,
    NR_CG_SDT_MAX_PUSCH = 128 * 16,
    /// CG-SDT PUSCHs that share one occasion (DMRS ports) at most.
    NR_CG_SDT_MAX_DMRS_PORTS = 3,
};

/// RAN notification area entry by cells of one PLMN.
typedef struct NrRnaCells {
    uint8_t plmn[3];
    int32_t count;
    uint32_t cell_id[NR_RNA_MAX_ENTRIES];
} NrRnaCells;

/// RAN notification area entry by RAN area codes of one TAC.
typedef struct NrRnaRanac {
    uint32_t tac;
    int32_t count;
    uint8_t ranac[NR_RNA_MAX_ENTRIES];
} NrRnaRanac;

/// CG-SDT settings.
typedef struct NrCgSdt {
    uint8_t present;
    uint8_t rsrp_threshold_ssb; ///< dBm + 156, NR_RSRP_ABSENT
    uint8_t ta_timer_idx;
    int8_t ta_valid_rsrp_change_idx; ///< -1 absent
    uint8_t grant_present;
    uint8_t grant_redcap_present;
    NrCgConfig grant;        ///< initial UL BWP
    NrCgConfig grant_redcap; ///< RedCap initial UL BWP
    uint64_t ssb_subset;
    uint8_t ssb_list[64];
    int32_t n_ssb;
    uint8_t ssb_per_pusch_idx; ///< 0 "1/8" .. 7 "16"
    uint32_t dmrs_ports_bitmap;
    uint8_t dmrs_ports[12];
    int32_t n_dmrs; ///< CG-SDT PUSCHs multiplexed in one occasion
    int32_t occ_per_period;
    int32_t pusch_per_period;
    int16_t *pusch_ssb; ///< SSB list position per PUSCH, -1 none (owned)
} NrCgSdt;

/// SDT settings.
typedef struct NrSdt {
    uint8_t present;
    uint8_t rsrp_threshold; ///< dBm + 156, NR_RSRP_ABSENT
    uint8_t lc_sr_delay_idx;
    uint8_t ul_data_volume_idx;
    int32_t ul_data_volume; ///< bytes
    uint8_t t319a_idx;
    int32_t t319a; ///< ms
    int32_t session_inactivity_timer; ///< ms
    int32_t session_max_duration;     ///< ms
    uint8_t continue_rohc;            ///< 0 none, 1 cell
    NrCgSdt cg;
} NrSdt;

/// RRC inactive settings.
typedef struct NrRrcInactive {
    uint8_t present;
    uint8_t full_resume_id;
    uint8_t continue_rohc;
    uint8_t ran_paging_cycle_idx; ///< index of 32, 64, 128, 256
    uint8_t ran_paging_max_retx;
    uint8_t t380_idx; ///< 255 absent
    int32_t inactivity_timer; ///< ms
    int32_t release_timer_mins;
    NrRnaCells *rna_cells; ///< owned
    int32_t rna_cells_count;
    NrRnaRanac *rna_ranac; ///< owned
    int32_t rna_ranac_count;
    NrSdt sdt;
} NrRrcInactive;

/// `rrc_inactive` of the cell object (standalone cells). @return 0 or -1.
int nr_parse_rrc_inactive(NrCell *cell, const JSONValue *obj);
/// The `sdt` object of @p ri (an `rrc_inactive` object).
void nr_parse_sdt(NrCell *cell, const JSONValue *ri);
/// Occasions per period of CG-SDT for a period of @p period_ms ms and
/// @p needed occasions.
int nr_cg_sdt_occasions_per_period(int period_ms, int needed);
/// Frees what the RRC inactive settings allocated.
void nr_rrc_inactive_free(NrCell *cell);

#ifdef __cplusplus
}
#endif
