/// The base station's part of the remote-API `config_get`: a snapshot of
/// the base station, its cells and RF ports taken on the main thread
/// (COM_CALL_MAIN), written as JSON in the reply call on the "com" thread
/// (COM_CALL_REPLY, which reads only the snapshot) and released with the
/// request (COM_CALL_RELEASE).
#pragma once

#include "api/com.h"
#include "enb/engine/enb_com_cell.h"
#include "razovi/ltechannels.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CONFIG_GET_NOISE_MAX = 16, ///< noise levels kept per RF port
};

/// Head of every cell entry.
typedef struct ConfigGetCellHead {
    CellRfInfo rf;
    uint8_t power_present;
    uint8_t manual_ref_signal_power;
    int32_t ref_signal_power; ///< dBm (LTE), NRS power (NB-IoT)
    uint8_t plmn[3];          ///< of the ECGI
    uint32_t cell_identity;   ///< 28 bits
    int8_t cell_barred;       ///< 1 barred, 0 not, -1 absent
    int8_t cell_barred_5gc;
    int8_t cell_barred_ntn;
    uint16_t pci;
    int32_t dl_earfcn;
    int32_t ul_earfcn;
    uint16_t band;
    CellPlmnSnapshot plmns;
} ConfigGetCellHead;

/// A secondary cell of an LTE cell.
typedef struct ConfigGetScell {
    uint16_t cell_id;
    uint8_t ul_allowed;
    uint8_t cross_carrier_scheduling;
} ConfigGetScell;

typedef struct ConfigGetLteCell {
    ConfigGetCellHead h;
    uint8_t n_rb_dl, n_rb_ul;
    uint8_t tdd, uldl_config, sp_config;
    int32_t prach_root_sequence_index;
    uint8_t dl_cp, ul_cp; ///< 0 normal, 1 extended
    int32_t prach_config_index, prach_freq_offset;
    int32_t delta_pucch_shift, n_rb_cqi, n_cs_an;
    int32_t pucch2_rbs, pucch2_n;
    uint8_t pucch3_present;
    int32_t pucch3_rbs, pucch3_n;
    int32_t pucch_ack_nack_start;
    uint8_t reserved_rbs[10];
    int32_t sr_resource_count, cqi_resource_count;
    int32_t srs_offsets, srs_freqs, srs_total;
    int32_t gbr_dl_limit, gbr_ul_limit;
    ConfigGetScell *scells; ///< owned
    int32_t scell_count;
    NcellSnapshot *ncells; ///< owned
    int32_t ncell_count;
    uint16_t *scg_cell_ids; ///< owned
    int32_t scg_count;
    uint8_t carrier_sense_present;
    uint8_t carrier_sense_cutoff;
    float carrier_sense_epre;
} ConfigGetLteCell;

typedef struct ConfigGetNbCell {
    ConfigGetCellHead h;
    uint16_t n_id_ncell;
    uint8_t operation_mode; ///< LTE_NB_OP_MODE_*
} ConfigGetNbCell;

typedef struct ConfigGetRfPort {
    int32_t sample_rate;
    uint8_t chan_sim;
    double noise_level[CONFIG_GET_NOISE_MAX]; ///< dB
    int32_t noise_count;
    int32_t path_count;
    ChanPath *paths;  ///< owned copies without their matrices
    double freq_shift; ///< simulator shift / sample rate
    double ul_freq_shift; ///< Hz
} ConfigGetRfPort;

/// The snapshot of one request.
typedef struct ConfigGetSnapshot {
    uint8_t enb_plmn[3];
    uint8_t enb_id_type;
    uint32_t enb_id;
    char *enb_name; ///< owned; null without an eNB part
    uint8_t has_enb;
    char *description; ///< owned, may be null
    char *label;       ///< owned, may be null
    int64_t tai_ms;
    ConfigGetLteCell *lte_cells;
    int32_t lte_count;
    uint8_t gnb_plmn[3];
    uint8_t gnb_id_bits;
    uint32_t gnb_id;
    char *gnb_name; ///< owned; null without a gNB part
    uint8_t has_gnb;
    int32_t nr_count; ///< NR cells (their entries are not reported by this version)
    ConfigGetNbCell *nb_cells;
    int32_t nb_count;
    ConfigGetRfPort *ports;
    int32_t port_count;
} ConfigGetSnapshot;

/// Appends one NcellSnapshot per E-UTRA neighbour of @p list (LteNcell
/// records) to *@p array, growing it. @return 0, or -1 when out of memory
int ncell_list_snapshot(const ListHead *list, int32_t *count, int32_t *capacity,
                        NcellSnapshot **array, const void *eps_fallback_target,
                        const void *emergency_fallback_target);

/// Takes the snapshot of @p enb. @return it (free with
/// config_get_snapshot_free()), or null when out of memory
ConfigGetSnapshot *config_get_snapshot_take(EnbCtx *enb);
/// Writes the snapshot's members into @p reply.
void config_get_snapshot_to_json(const ConfigGetSnapshot *s, JSONValue *reply);
void config_get_snapshot_free(ConfigGetSnapshot *s);

/// The server's `config_get` hook (opaque: the EnbCtx).
void enb_config_get(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
