/// The base-station configuration: the root of the configuration tree turned
/// into one plain record (EnbConfig) with a descriptor per LTE cell
/// (LteCellConfig), per NB-IoT carrier (NbCellConfig) and per RF port
/// (RfPortConfig), before anything of the base station exists.
///
/// Errors: a bad value prints "%s:%d: " with the value's file and line and the
/// message (with " (LTE Cell #%d)" or " (NB Cell #%d)" while a cell entry is
/// read) and exits with status 10; cross-key checks go through
/// config_error_exit() (message only, status 1). Main thread only.
#pragma once

#include "common/asn1.h"
#include "common/hook/tvk_hook.h"
#include "common/json.h"
#include "common/log.h"
#include "network/network.h"
#include "enb/nr_cell/plmn_info.h"
#include "radio/ecpri.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TrxDriverState TrxDriverState;
typedef struct EnbCtx EnbCtx;
typedef struct CellCommon CellCommon;

enum {
    ENB_MAX_CELLS = 64, ///< LTE, NB-IoT and NR cells together
    ENB_MAX_RF_PORTS = 256,
    ENB_MAX_PLMN = 6, ///< entries of `plmn_list`
    ENB_MAX_OOB_POINTS = 16,
    ENB_NO_UL_FREQ = 0, ///< UL EARFCN of a cell without an uplink carrier
};

/// Uplink frequency given to a cell without an uplink carrier: differs from
/// every DL frequency and lies outside every band.
#define ENB_NO_UL_FREQ_HZ INT64_C(2450000000)

/// One entry of a cell's `plmn_list` (7 bytes).
typedef struct PlmnEntry {
    uint8_t plmn[3];               ///< BCD, filler F for a 2-digit MNC
    uint8_t reserved;              ///< reserved for operator use
    uint8_t cp_ciot_opt;           ///< control-plane CIoT optimisation
    uint8_t attach_without_pdn;    ///< attach without PDN connectivity
    uint8_t allow_upper_layer_ind; ///< upper-layer indication allowed
} PlmnEntry;

/// Wake-up-signal settings (bandwidth-reduced LTE and NB-IoT).
typedef struct WusConfig {
    uint8_t time_offset;    ///< index; 255: no wake-up signal
    uint8_t num_po;         ///< index
    uint8_t max_rep;        ///< maximum-repetition index
    uint8_t freq_location;  ///< 0, 2 or 4
    uint8_t group_mode;     ///< 1, or 2 with groups
    uint8_t resources;      ///< 1 or 2
    uint8_t prob_threshold; ///< index
} WusConfig;

/// The common radio keys of every cell kind (cell_parse_common_params(),
/// cell_parse_band_params()).
typedef struct CellCommonConfig {
    JSONValue *dl_sync; ///< `dl_sync` object, or null
    int32_t rf_port;
    uint8_t manual_ref_signal_power;
    uint8_t cipher_algo_count;
    uint8_t cipher_algo_pref[3];
    uint8_t cipher_algo_null_allowed;
    uint8_t integ_algo_count;
    uint8_t integ_algo_pref[3];
    uint8_t integ_algo_null_allowed;
    uint8_t rx_epre_in_dbfs;
    float rx_epre_offset; ///< dB
    uint8_t multi_band_count;
    uint8_t freq_band_indicator_priority;
    uint16_t multi_band_list[8];
} CellCommonConfig;

/// What LteCellConfig and NbCellConfig share, in that order.
typedef struct CellConfigHead {
    CellCommonConfig common;
    JSONValue *obj; ///< the cell's entry (borrowed)
    uint16_t cell_id;
    uint16_t tac;
    const char *label; ///< borrowed, may be null
    double cell_gain;  ///< dB
    int32_t dl_earfcn;
    int32_t ul_earfcn; ///< 0 without an uplink carrier
    int32_t band;
    int64_t dl_freq;            ///< Hz
    int64_t ul_freq;            ///< Hz
    uint8_t ntn_band;           ///< the band is a satellite band
    uint8_t ntn_on_terrestrial; ///< `ntn` member on a terrestrial band
    int32_t n_antenna_dl;
    int32_t n_antenna_ul;
    PlmnEntry *plmn_list; ///< owned
    int32_t plmn_count;
    PlmnInfo *plmn_5gc; ///< owned 5GC PLMN information list
    int32_t plmn_5gc_count;
    WusConfig wus;
    int64_t dl_freq_offset; ///< Hz from the RF port's DL centre
    int64_t ul_freq_offset; ///< Hz from the RF port's UL centre
} CellConfigHead;

/// RRC procedures the cell ignores or rejects (`rrc_procedure_filter`).
typedef struct RrcProcFilter {
    uint8_t ignore_mask; ///< one bit per procedure
    uint8_t reject_mask;
    int32_t ttl[4]; ///< -1: no limit
} RrcProcFilter;

/// The descriptor of one `cell_list` entry.
typedef struct LteCellConfig {
    CellConfigHead h;
    int32_t n_antenna_pbch;
    int32_t n_rb_dl;
    int32_t n_rb_ul;
    int32_t cyclic_prefix; ///< 0 normal, 1 extended
    uint16_t n_id_cell;
    int32_t root_sequence_index;
    uint8_t is_tdd;
    int32_t uldl_config;
    int32_t sp_config;
    uint8_t p_a; ///< `pdsch_dedicated` `p_a` index 0..7
    uint8_t compute_ber;
    uint8_t compute_mer;
    uint8_t compute_freq_shift;
    uint8_t ims_emergency_support;
    uint8_t ecall_over_ims_support;
    uint8_t dump_srs_symbols;
    int32_t rrc_cnx_reject_waitTime;
    int32_t rrc_cnx_reject_extWaitTime;
    int32_t rrc_cnx_release_extWaitTime;
    int32_t rrc_cnx_release_waitTime_5gc;
    uint8_t csg_indication;
    int32_t csg_id; ///< -1: none
} LteCellConfig;

/// NB-IoT operation modes (`operation_mode`).
enum {
    LTE_NB_OP_MODE_SAME_PCI = 0,
    LTE_NB_OP_MODE_DIFF_PCI = 1,
    LTE_NB_OP_MODE_GUARDBAND = 2,
    LTE_NB_OP_MODE_STANDALONE = 3,
};

/// The descriptor of one NB-IoT carrier (anchor or non-anchor).
typedef struct NbCellConfig NbCellConfig;
struct NbCellConfig {
    CellConfigHead h;
    int32_t operation_mode;         ///< LTE_NB_OP_MODE_*
    const LteCellConfig *base_cell; ///< in-band and guard-band only
    uint16_t base_cell_id;
    int8_t dl_carrier_offset; ///< M: 5 kHz × M + 2.5 kHz from the raster
    int8_t ul_carrier_offset; ///< M: 5 kHz × M from the raster
    uint8_t non_anchor;
    int32_t anchor_dl_earfcn; ///< non-anchor: its anchor's EARFCNs
    int32_t anchor_ul_earfcn;
    int32_t non_anchor_count;  ///< anchor only
    NbCellConfig *non_anchors; ///< owned, anchor only
};

/// PAPR reduction of a port.
typedef struct RfPortPapr {
    int32_t enabled;
    float a_max;
    float evm_max;
    int32_t oob_count; ///< pairs
    float oob_points[ENB_MAX_OOB_POINTS];
} RfPortPapr;

/// One RF port.
typedef struct RfPortConfig {
    JSONValue *obj;                ///< the `rf_ports` element, or the root
    int32_t max_cell_n_antenna_dl; ///< largest cell DL antenna count × n_subband
    int32_t n_antenna_dl;          ///< × n_subband
    int32_t n_antenna_ul;          ///< × n_subband
    int32_t n_subband;
    int32_t nr_max_rx_ant[2]; ///< NR receive-antenna maxima
    float tx_gain_offset;     ///< dB
    int64_t dl_freq;          ///< centre, Hz (set by the driver's port placement)
    int64_t ul_freq;
    int32_t rx_to_tx_latency; ///< 0: not set
    int32_t slot_skip_threshold;
    char *ul_image_filename; ///< owned, may be null
    char *dl_image_filename;
    RfPortPapr papr;
    uint8_t s72; ///< split 7.2 fronthaul
    uint8_t sof_enabled;
    uint32_t ul_ctrl_latency;
    EcpriConfig ecpri;
    /* Radio parameters, set while the radio is prepared. */
    int32_t nr_max_mu;             ///< largest NR numerology of the port (0 without NR)
    int32_t rate_align_exp;        ///< sample-rate alignment exponent (0 without NR)
    int32_t dl_bandwidth;          ///< Hz
    int32_t ul_bandwidth;          ///< Hz
    int32_t guard_band;            ///< sub-band guard, subcarriers
    int32_t samples_per_block;     ///< RF samples of 150 us, multiple of 256
    int32_t sample_rate;           ///< Hz (the port's stream rate)
    int32_t rate_mult;             ///< sample-rate multiple of 1.92 MHz
    int64_t numa_nodes;            ///< NUMA node mask of the port's samples
    struct DsuThreadPool *dl_pool; ///< owned
    struct DsuThreadPool *ul_pool; ///< owned
} RfPortConfig;

/// ICIC settings of one direction.
typedef struct EnbIcicDir {
    int32_t mode; ///< 0 off, 1 on, 2 with cell-centre portions
    int32_t cc_portions;
    uint8_t schedule_cc_on_ce_band;
} EnbIcicDir;

/// The base-station configuration.
typedef struct EnbConfig {
    JSONValue *root; ///< borrowed

    int32_t internal_time_ref; ///< 0 os_clock, 1 rf_frontend
    int64_t rf_frontend_time_offset;
    int64_t frame_epoch;

    char *enb_name;          ///< owned
    const char *label;       ///< borrowed
    const char *description; ///< borrowed

    int32_t rf_port_count;
    RfPortConfig *rf_ports; ///< owned

    int32_t tx_time_offset;
    int32_t tx_pad_duration;
    double rx_ta_offset;
    uint8_t tdd_legacy_timing;

    uint64_t in_flight_data_threshold;

    int32_t sctp_send_size;
    int32_t sctp_max_attempts;
    int32_t sctp_cn_out_streams;

    struct sockaddr_storage gtp_addr;
    int32_t gtp_payload_mtu;
    int32_t gtp_ip_udp_overhead;
    int32_t gtp_socket_size;
    uint8_t gtp_use_send_recv_mmsg;
    uint8_t gtp_use_gso;
    uint8_t gtp_use_packet_bundling;

    CnConfig *mme_list; ///< owned
    int32_t mme_count;
    int32_t s1_t_reloc_prep_duration;
    int32_t s1_t_reloc_overall_duration;
    int32_t intra_t_reloc_overall_duration;

    CnConfig *amf_list; ///< owned
    int32_t amf_count;
    int32_t ng_t_reloc_prep_duration;
    int32_t ng_t_reloc_overall_duration;
    int32_t nr_intra_t_reloc_overall_duration;
    int32_t mbs_gtp_u_port;

    int32_t cn_timer; ///< `s1_timer` or `cn_timer`

    struct sockaddr_storage x2ap_bind_addr;
    int32_t x2_peer_count;
    struct sockaddr_storage *x2_peers; ///< owned
    int32_t x2_timer;
    int32_t x2_t_reloc_prep_duration;
    int32_t x2_t_reloc_overall_duration;

    struct sockaddr_storage xnap_bind_addr;
    int32_t xn_peer_count;
    struct sockaddr_storage *xn_peers; ///< owned
    int32_t xn_timer;
    int32_t xn_t_reloc_prep_duration;
    int32_t xn_t_reloc_overall_duration;

    struct sockaddr_storage mbmsgw_addr; ///< family 0 when absent
    struct sockaddr_storage m2ap_bind_addr;
    int32_t mbms_gtp_u_port;
    int32_t m2_timer;

    int32_t plmn_present;
    uint8_t plmn[3];
    uint8_t enb_type; ///< LTE_ENB_TYPE_*
    uint32_t enb_id;

    uint8_t pcap_enabled;
    char *pcap_filename; ///< owned
    uint8_t pcap_bcch;
    int32_t pcap_max_data_len;
    uint8_t pcap_use_pipe;

    int32_t cell_count;
    LteCellConfig *cells; ///< owned
    int32_t nb_cell_count;
    NbCellConfig *nb_cells; ///< owned

    int32_t rate_bucket_duration;
    int32_t sched_rate_duration;
    int32_t sched_metric; ///< 0 pf, 1 rr, 2 mt
    int32_t sched_latency_for_prb_max;

    uint8_t automatic_ue_info_request;
    uint8_t skip_smc_proc;
    uint8_t fifteen_bearers;
    uint8_t automatic_requested_eutra_freq_bands;
    int32_t rrc_dl_ded_msg_seg_size;
    int32_t ul_max_consecutive_bad_ip_packets;
    float pdsch_max_coderate;
    uint8_t kpi_integrity;
    uint16_t kpi_integrity_ul_throughput_timeout;

    uint8_t en_dc_support;
    uint8_t no_automatic_requested_freq_bands_nr_and_mrdc;

    char *gnb_name; ///< owned
    uint8_t gnb_plmn[3];
    uint8_t gnb_id_bits; ///< 0 while no gNB identity was read
    uint64_t gnb_id;

    struct NrCellParams *nr_cells; ///< owned, nr_cell_count records (nr_cell_params_free())
    int32_t nr_cell_count;
    uint32_t nr_cell_id_mask; ///< 2^(36 - gnb_id_bits) - 1

    int32_t n_5gc_cells; ///< LTE and NB-IoT cells with a `plmn_list_5gc`

    const char *prog_path;     ///< argv[0] (borrowed): relative plug-in paths
    TvkHookCtx *data_hook;     ///< the data-hook plug-in's context, or null
    uint8_t vrb_enabled;       ///< the LDPC accelerator client runs
    uint8_t dl_no_output_wait; ///< the per-port DL job does not wait for the TX stream's jobs
    uint8_t port_jobs;         ///< every RF port handler runs as a persistent job on its pool
    /* Handed by the driver to the base station (lte_enb_init). */
    LogCtx *log;                          ///< the base station's log
    struct LteTaskScheduler *task_sched;  ///< the driver's task scheduler
    struct ComServer *com;                ///< the remote-API server
    struct DsuThreadPool *prach_pool;     ///< "PRACH" pool (owned by the driver)
    struct DsuThreadPool *drb_pool;       ///< "DRBs" pool (owned by the driver)
    uint8_t console_tty;                  ///< the console reads the terminal

    EnbIcicDir icic[2]; ///< DL, UL
    int32_t reuse_factor;
    uint8_t icic_bitmap_dynamic_update;
    uint8_t inter_enb_synchro;
} EnbConfig;

/* ---- Base-station configuration ---- */

/// Reads the base-station level of @p root (which must outlive the result).
/// Every error ends the process, so it never returns failure.
EnbConfig *enb_parse_config(JSONValue *root);
/// Frees the record and everything it owns.
void enb_config_free(EnbConfig *cfg);
/// Prints the message and a newline on standard error and exits with status 1.
[[noreturn]] void config_error_exit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Prints the message, writes "# Aborting", drains and closes the base
/// station's log ("# Aborted"), then aborts. @p enb may be null.
[[noreturn]] void enb_fatal(EnbCtx *enb, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
/// The log enb_fatal() closes (set by whoever owns the base station's log).
void enb_fatal_set_log(LogCtx *log);

/// The refusal text when a TDD cell has more SCells (@p n_scell) than its
/// UL/DL configuration allows, else null.
const char *tdd_ca_cc_count_error(int is_tdd, int uldl_config, int n_scell);
/// Stops (config_error_exit) when a TDD cell has more SCells than its
/// UL/DL configuration allows.
void check_tdd_ca_cc_count(int is_tdd, int uldl_config, int n_scell);
/// Reads `rrc_procedure_filter` of @p obj into @p f; @p rat 0: LTE and
/// NB-IoT procedure names, 1: NR. @return 0 or -1 (error recorded).
int parse_rrc_procedure_filter(RrcProcFilter *f, const JSONValue *obj, int rat);
/// Reads a fixed RB allocation for @p n subframes. @return 0 none, 1 set,
/// -1 error (printed).
int parse_fixed_rb_alloc(const JSONValue *obj, const char *mask_key, const char *start_key,
                         const char *len_key, uint8_t *mask, uint16_t *start, uint16_t *len,
                         int n_rb, int n, int ul);
/// Decodes an ASN.1 value from the configuration object @p obj (`content` or
/// `filename` with `content_type`); exits with status 10 on error.
void *asn1_decode_json_or_die(JSONValue *obj, const ASN1Type *type);
/// The same for the optional member @p key; null when absent.
void *asn1_decode_json_field(const JSONValue *obj, const char *key, const ASN1Type *type);
/// 1 when the @p n S-NSSAIs are equal element by element.
int snssai_list_equal(const LteSnssai *a, const LteSnssai *b, int n);

/* ---- Cell descriptors and RF ports ---- */

/// Reads `plmn_list` of @p obj. @return 0 (null list and count 0 when
/// absent), or -1 with the error recorded.
int parse_plmn_list(const JSONValue *obj, PlmnEntry **list, int *count);
/// Reads the common radio keys of any cell kind.
void cell_parse_common_params(CellCommonConfig *c, const JSONValue *obj);
/// The common keys plus `multi_band_list`, `n_antenna_dl` and `tac`.
void cell_parse_band_params(CellConfigHead *h, const JSONValue *obj);
/// Stops with "cell bandwidth does not fit in band definition" (status 10,
/// on @p v) unless [centre − bw/2, centre + bw/2] lies within [low, high].
void check_bandwidth_in_band(const JSONValue *v, int64_t centre, int64_t bw, int64_t low,
                             int64_t high);
/// Sets every cell's offset from its RF port's centre frequencies.
void enb_config_compute_freq_offsets(EnbConfig *cfg);
/// At cell start: adds the radio driver's absolute RX power reference of
/// the cell's receive channel (the first UL channel of its RF port) to the
/// cell's `rx_epre_offset`, unless `rx_epre_in_dbfs` is set or the driver
/// reports none. @return 1 when added, else 0.
int cell_add_abs_rx_power(TrxDriverState *trx, CellCommon *cell);
/// 1 when an LTE cell of @p n_rb RBs centred on @p freq fits the DL (or,
/// with @p ul, the UL) range of @p band: from the first channel to the last
/// channel plus 100 kHz (an unknown band fits).
int lte_cell_fits_band(int band, int ul, int64_t freq, int n_rb);
/// The bandwidth in Hz of an LTE cell of @p n_rb resource blocks, as the
/// band-fit check takes it; 0 for another count.
int64_t lte_cell_bandwidth_hz(int n_rb);

/* ---- NB-IoT carriers ---- */

/// Reads one NB-IoT carrier (@p d arrives zeroed for an anchor, or as a copy
/// of its anchor flagged non-anchor).
void lte_nbcell_parse_json(NbCellConfig *d, const EnbConfig *cfg, const JSONValue *obj);
/// Checks a given EARFCN and carrier offset against the base cell's grid.
/// @param offset_v `*_carrier_freq_offset` value, or null when not given
/// @param freq out: carrier frequency (Hz) @param m out: stored offset index
void nb_check_earfcn_offset(const LteCellConfig *base, int mode, int non_anchor,
                            const JSONValue *earfcn_v, const JSONValue *offset_v, int earfcn,
                            int offset_m, int ul, int64_t *freq, int *m);
/// EARFCN, frequency and offset index of PRB @p prb of the base cell; a PRB
/// that gives no carrier prints the PRBs that do and exits with status 1.
void nb_prb_to_earfcn(const LteCellConfig *base, int mode, int non_anchor, const JSONValue *prb_v,
                      int prb, int ul, int64_t *freq, int *earfcn, int *m);
/// The carrier on PRB @p prb (DL, or UL with @p ul), without the range
/// checks of nb_prb_to_earfcn(). @return 0, or -1 when that PRB gives no
/// carrier (an anchor off the raster or near the centre, or the centre PRB).
int nb_prb_carrier(const LteCellConfig *base, int non_anchor, int prb, int ul, int64_t *freq,
                   int *earfcn, int *m);
/// Guard-band carriers must lie within half the base cell's channel bandwidth.
void nb_check_guardband_centre(const LteCellConfig *base, const JSONValue *obj, int64_t freq,
                               int ul);
/// Fills @p n flags by repeating the '0'/'1' text. @return n, or -1.
int nb_parse_bit_pattern(uint8_t *out, const char *text, int n);

#ifdef __cplusplus
}
#endif
