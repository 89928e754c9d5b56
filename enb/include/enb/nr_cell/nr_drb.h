/// Radio-bearer templates of the cells: the NR DRB template of one 5QI, the
/// NR SRB RLC settings, the value lists of their enumerated keys, and the
/// readers of the PDCP object, the split-bearer object and the 5QI QoS
/// object, which the LTE, NB-IoT and NR cells share.
///
/// Enumerated values are stored as indices into the lists below (the
/// ENUMERATED order of TS 38.331). The readers run on the main thread while
/// a cell starts; they record their error on the offending value
/// (json_error()) and return -1, or end the process with it (the _fatal and
/// cell-level readers, status 10).
#pragma once

#include "common/json.h"
#include "l2/rb_rrc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/* ---- Value lists (by index) ---- */

enum {
    NR_T_POLL_RETX_COUNT = 59,      ///< t-PollRetransmit values a key may name (5 .. 4000 ms)
    NR_T_POLL_RETX_V1610 = 59,      ///< first index of the 1 .. 4 ms values
    NR_T_REASSEMBLY_COUNT = 31,     ///< 0 .. 200 ms
    NR_T_REASSEMBLY_EXT_MIN = 210,  ///< first value of the extension list, ms
    NR_DISCARD_TIMER_EXT = 2000,    ///< the one discard timer of the extension, ms
    NR_DISCARD_TIMER_EXT_BASE = 14, ///< base index stored with it (1500 ms)
};

/// The RLC, PDCP and logical-channel lists are those of the bearer IE
/// readers (l2/rb_rrc.h): rrc_nr_t_poll_retransmit (5 .. 4000 ms, then the
/// 1 .. 4 ms values), rrc_nr_poll_pdu (0 = infinity), rrc_nr_poll_byte_kb
/// (kB, 0 = infinity), rrc_max_retx, rrc_nr_t_reassembly,
/// rrc_nr_t_reassembly_ext_r17, rrc_t_status_prohibit, rrc_nr_discard_timer
/// (0 = infinity), rrc_nr_pdcp_t_reordering, rrc_nr_pbr (-1 = infinity),
/// rrc_nr_bucket.
/// ul-DataSplitThreshold, bytes; -1 = infinity.
extern const int32_t nr_list_ul_data_split_threshold[24];

/* ---- Shared records and readers ---- */

/// NR PDCP settings of a bearer template.
typedef struct NrPdcpTemplate {
    int8_t discard_timer;      ///< index of nr_list_discard_timer
    int16_t discard_timer_ext; ///< NR_DISCARD_TIMER_EXT when given, else 0 (ms)
    uint8_t sn_size_ul;        ///< 0: 12 bits, 1: 18 bits
    uint8_t sn_size_dl;
    uint8_t rohc;    ///< header compression configured
    int32_t max_cid; ///< 1 .. 16383
    uint8_t profile_0001;
    uint8_t profile_0002;
    uint8_t profile_0004;
    uint8_t status_report_required;
    uint8_t out_of_order_delivery;
    uint8_t t_reordering_present;
    int8_t t_reordering;          ///< index of nr_list_t_reordering
    int8_t discard_timer_ext_r16; ///< 0 .. 5 (0.5, 1, 2, 4, 6, 8 ms); -1 none
    uint8_t sn_gap_report_r18;
} NrPdcpTemplate;

/// Split bearer of dual connectivity (`nr_dc_split`, `en_dc_split`).
typedef struct NrDcSplit {
    uint8_t type;                  ///< primary path: 0 none, 1 MCG, 2 SCG
    int8_t ul_data_threshold;      ///< index of nr_list_ul_data_split_threshold
    float secondary_path_dl_ratio; ///< -1: not set
} NrDcSplit;

/// QoS values of a 5QI (TS 23.501 5.7.4).
typedef struct Nr5qiQos {
    uint16_t priority_level;
    uint16_t averaging_window; ///< ms
} Nr5qiQos;

/// Reads the PDCP object @p obj into @p p. @p force_zero_csum and
/// @p ir_period receive the ROHC options (true and 25 without header
/// compression); @p restrict_to_ng_enb, when not null, receives the key of
/// that name (false when absent). @return 0, or -1 with the error recorded.
int nr_parse_pdcp_config(const JSONValue *obj, NrPdcpTemplate *p, uint8_t *force_zero_csum,
                         int32_t *ir_period, uint8_t *restrict_to_ng_enb);
/// Reads the split object @p key of @p obj into @p s (type 0, threshold
/// infinity and ratio -1 when absent). @return 0, or -1 with the error
/// recorded.
int nr_parse_dc_split(NrDcSplit *s, const JSONValue *obj, const char *key);
/// QoS of the template @p tmpl of @p qi: its `5qi_qos` object in a
/// standalone cell (@p sa), else the standardized values; zeros in a cell
/// without SIB1. @return 0, or -1 with the error recorded (a standalone
/// cell's 5QI with neither).
int nr_parse_5qi_qos(Nr5qiQos *q, const JSONValue *tmpl, int qi, int sa);
/// The standardized QoS of @p qi. @return 0, or -1 when it has none.
int nr_5qi_std_qos(Nr5qiQos *q, int qi);

/* ---- NR cell templates ---- */

/// RLC settings of one SRB (indices into the lists above).
typedef struct NrSrbConfig {
    int32_t t_poll_retransmit;
    int32_t poll_pdu;
    int32_t poll_byte;
    int32_t max_retx_threshold;
    int32_t t_reassembly;     ///< with an extension: the index of 200 ms
    int32_t t_reassembly_ext; ///< index of nr_list_t_reassembly_ext, -1 none
    int32_t t_status_prohibit;
    uint8_t sdt_allowed; ///< SRB2 only
} NrSrbConfig;

/// RLC modes of a DRB template.
enum {
    NR_RLC_AM = 0,
    NR_RLC_UM_BI = 1,
    NR_RLC_UM_UL = 2,
    NR_RLC_UM_DL = 3,
};

/// DRB template of one 5QI (one `drb_config` element).
typedef struct NrDrbConfig {
    uint8_t qi; ///< 5QI (key `qci`)
    uint8_t use_for_mr_dc_scg;
    uint8_t trigger_eps_fallback;
    uint8_t ims_dedicated_bearer;
    uint8_t use_empty_bsr_grant;
    uint8_t sdt_allowed;
    NrPdcpTemplate pdcp;
    uint8_t force_ipv4_zero_udp_checksum;
    int32_t ir_period;
    NrDcSplit split;
    /* RLC */
    uint8_t rlc_mode;   ///< NR_RLC_*
    uint8_t ul_sn_size; ///< AM: 0 12 bits, 1 18 bits; UM: 0 6 bits, 1 12 bits
    int8_t t_poll_retransmit;
    int8_t t_poll_retransmit_v1610; ///< 0 .. 3 (1 .. 4 ms), -1 none
    int8_t poll_pdu;
    int8_t poll_byte;
    int8_t max_retx_threshold;
    uint8_t dl_sn_size;
    int8_t t_reassembly;
    int8_t t_reassembly_ext; ///< -1 none
    int8_t t_status_prohibit;
    int8_t t_status_prohibit_v1610; ///< 0 .. 3 (1 .. 4 ms), -1 none
    /* logical channel */
    uint8_t priority; ///< 1 .. 16
    int8_t prioritised_bit_rate;
    int8_t bucket_size_duration;
    uint8_t logical_channel_group; ///< 0 .. 7
    uint8_t logical_channel_sr_mask;
    uint8_t logical_channel_sr_delay_timer_applied;
    Nr5qiQos qos;
    int32_t tx_fifo_size; ///< bytes
    uint8_t need_sps;     ///< 0 none, 1 UL, 2 DL, 3 both
} NrDrbConfig;

/// The TS 38.331 default RLC values of an SRB: t-PollRetransmit 45 ms,
/// pollPDU and pollByte infinity, maxRetxThreshold 8, t-Reassembly 35 ms,
/// t-StatusProhibit 0 ms.
void nr_srb_config_defaults(NrSrbConfig *s);
/// Reads one `srb_config` entry into the SRB it names (@p srb: SRB1 .. SRB3).
/// Errors end the process (status 10).
void nr_parse_srb_config(NrSrbConfig srb[3], const JSONValue *e);
/// Reads one `drb_config` element and appends it to @p *tmpl / @p *count.
/// @p sa: the cell broadcasts SIB1. Errors end the process (status 10).
void nr_parse_drb_config(NrDrbConfig **tmpl, int *count, const JSONValue *e, int sa);

#ifdef __cplusplus
}
#endif
