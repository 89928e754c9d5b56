/// System information of a standalone NR cell besides SIB1: the SI
/// scheduling parameters, the SI messages the operator supplies
/// (`sib_sched_list`) and the ones the cell builds itself (SIB9 time
/// information, SIB10 network names), the RRC timers and constants, the
/// unified access control (UAC) barring information and the
/// connection-establishment failure control that SIB1 carries, and the
/// remote-API SIB update, which makes SIB1 parameters and SIB2 to SIB5
/// changes pending until the next SI modification period.
///
/// Everything here runs on the main thread.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/plmn_info.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct EnbCtx EnbCtx;
typedef struct NrRrc_BCCH_DL_SCH_Message NrRrc_BCCH_DL_SCH_Message;
typedef struct NrRrc_SIB9 NrRrc_SIB9;

enum {
    NR_SI_MAX_MSGS = 32,   ///< SI messages of a cell at most
    NR_SI_MAX_LEN = 277,   ///< largest encoded SIB1 or SI segment, bytes
    NR_UAC_MAX_SETS = 8,   ///< UAC barring info sets
    NR_UAC_MAX_CATS = 63,  ///< access categories 1 .. 63
    NR_UAC_MAX_PLMNS = 12, ///< per-PLMN lists
    NR_TIMER_T300 = 0,     ///< index in NrSib1Params::timers
    NR_TIMER_T301 = 1,
    NR_TIMER_T310 = 2,
    NR_TIMER_N310 = 3,
    NR_TIMER_T311 = 4,
    NR_TIMER_N311 = 5,
    NR_TIMER_T319 = 6,
    NR_TIMER_COUNT = 7,
    NR_SIB_TYPE_SIB2 = 0, ///< sib-TypeAndInfo choice indexes (TS 38.331 order)
    NR_SIB_TYPE_SIB9 = 7,
    NR_SIB_TYPE_SIB10 = 8,
    NR_SIB_TYPE_SIB15 = 13, ///< first SIB of the release-17 list
    NR_SIB_TYPE_SIB19 = 17,
    NR_SSB_POWER_AUTO = -128, ///< `ss_pbch_block_power` "auto"
    NR_CEF_ABSENT = -1,       ///< connection-establishment failure control absent
};

/// One encoded segment of an SI message.
typedef struct NrSiSegment {
    uint8_t *buf; ///< asn1_free()
    int32_t len;
} NrSiSegment;

typedef struct NrBcchMsg NrBcchMsg;
/// Rebuilds a message before its broadcast (@p slot_offset: slots to the
/// transmission).
typedef void NrBcchRebuildFn(NrCell *cell, NrBcchMsg *bc, int slot_offset);

/// One SI message of a cell.
struct NrBcchMsg {
    NrRrc_BCCH_DL_SCH_Message *msg; ///< owned value
    NrSiSegment *segments;          ///< owned, nb_segments entries
    int32_t nb_segments;
    int32_t cur_segment;    ///< sent in the current window
    uint8_t si_periodicity; ///< index of rf8 .. rf512
    uint8_t value_tag;      ///< 0 .. 31
    uint8_t area_scope;
    NrBcchRebuildFn *rebuild_cb; ///< SIB9: rebuilt before each broadcast
};

/// One UAC barring info set.
typedef struct NrUacInfoSet {
    uint8_t barring_factor;        ///< index of 0, 5, 10 ... 95 %
    uint8_t barring_time;          ///< index of 4, 8 ... 512 s
    uint8_t barring_for_access_id; ///< 7 bits, first bit of the string in bit 6
    int8_t ai3_barring_factor;     ///< index, -1 absent
} NrUacInfoSet;

/// One {access category, info set index} entry.
typedef struct NrUacCatEntry {
    uint8_t access_category; ///< 1 .. 63
    uint8_t info_set_index;  ///< 1 .. sets
} NrUacCatEntry;

/// The barring list of one PLMN.
typedef struct NrUacPlmn {
    uint8_t plmn_index; ///< 1 .. PLMNs
    uint8_t kind;       ///< 0 none, 1 explicit, 2 implicit
    uint8_t count;      ///< explicit entries
    NrUacCatEntry explicit_list[NR_UAC_MAX_CATS];
    uint8_t implicit_list[NR_UAC_MAX_CATS]; ///< info set index per access category
} NrUacPlmn;

/// UAC barring information of SIB1 (one block, freed with
/// nr_uac_barring_release()).
typedef struct NrUacBarring {
    NrUacInfoSet sets[NR_UAC_MAX_SETS];
    int32_t set_count;
    uint8_t barring_disabled; ///< an empty `info_set_list`
    NrUacCatEntry common[NR_UAC_MAX_CATS];
    int32_t common_count; ///< 0: no common list
    NrUacPlmn plmn[NR_UAC_MAX_PLMNS];
    int32_t plmn_count; ///< 0: no per-PLMN list
} NrUacBarring;

/// Connection-establishment failure control (8-bit each).
typedef struct NrConnEstFailCtrl {
    int8_t count_m1;        ///< count - 1, NR_CEF_ABSENT: no control
    int8_t offset_validity; ///< index of 30 .. 900 s
    int8_t offset;          ///< 0 .. 15, -1 absent
} NrConnEstFailCtrl;

/// The SIB1 parameters a SIB update may change; the cell's current values
/// and the pending copy.
typedef struct NrSib1Params {
    int8_t p_max[8];            ///< per band, dBm, -127 not set
    int8_t ss_pbch_block_power; ///< dBm, NR_SSB_POWER_AUTO
    uint8_t timers[NR_TIMER_COUNT];
    NrUacBarring *uac; ///< owned, or null
    uint8_t ims_emergency_support;
    uint8_t ecall_over_ims_support;
    NrConnEstFailCtrl cef;
    uint8_t use_full_resume_id;
    PlmnInfo *plmn_list; ///< owned (pending copy only)
    int32_t plmn_count;
    int64_t cell_identity; ///< 36 bits (pending copy only), -1 unchanged
} NrSib1Params;

/// A modified SI message waiting for the modification boundary.
typedef struct NrSiPending {
    int32_t list;                   ///< 0 legacy list, 1 release-17 list
    int32_t index;                  ///< message in that list
    NrRrc_BCCH_DL_SCH_Message *msg; ///< owned copy with the new SIBs
} NrSiPending;

/// System information of a cell (`NrCell::si`).
typedef struct NrSiConfig {
    uint8_t si_window_length; ///< index of 5, 10 ... 1280 slots
    uint8_t mod_period_coeff; ///< index of 2, 4, 8, 16
    NrBcchMsg *sched_sibs;    ///< first SIB is SIB2 .. SIB14, owned
    int32_t n_sched_sibs;
    NrBcchMsg *sched_sibs_r17; ///< first SIB is SIB15 or later, owned
    int32_t n_sched_sibs_r17;
    uint8_t sib9_reference_time;
    NrSib1Params sib1;                   ///< current values
    NrSib1Params *sib1_pending;          ///< owned, or null
    NrSiPending pending[NR_SI_MAX_MSGS]; ///< newest first
    int32_t pending_count;
    NrRrc_BCCH_DL_SCH_Message *sib1_msg; ///< the cell's SIB1 value (owned), or null
    uint8_t *sib1_buf;                   ///< its UPER encoding, asn1_free()
    int32_t sib1_len;
    int8_t sib1_barred;       ///< the barring SIB1 carries (RedCap, NTN fields): 1, 0, -1 none
    uint8_t mod_notifying;    ///< between the two boundaries of a pending change
    uint8_t edrx_notifying;   ///< the eDRX notification runs until edrx_notify_end
    uint32_t edrx_notify_end; ///< hyper-frame x 1024 + frame
} NrSiConfig;

/// Warning kinds of NrPwsState::flags (and of nr_pws_stop()).
enum {
    NR_PWS_ETWS = 1, ///< SIB6, with SIB7 when the warning has contents
    NR_PWS_CMAS = 2, ///< SIB8
};

/// The public warnings a cell broadcasts (`NrCell::pws`), set by the core
/// network's warning requests; while one is active every paging occasion
/// carries the ETWS/CMAS indication.
typedef struct NrPwsState {
    uint8_t flags; ///< NR_PWS_* active
    uint16_t etws_msg_id;
    uint16_t etws_serial;
    uint16_t cmas_msg_id;
    uint16_t cmas_serial;
} NrPwsState;

/// SI windows in slots, BCCH modification period coefficients and SI
/// periodicities in frames, by index.
extern const int16_t nr_si_window_slots[9];
extern const int16_t nr_si_periodicity_rf[7];

/* ---- Cell start ---- */

/// Reads the SI scheduling keys and `sib_sched_list` of @p obj and adds
/// SIB9 and SIB10 (standalone cell, after CORESET#0). Errors end the
/// process (status 10; status 1 for a cell without a legacy SI message).
void nr_parse_sibs(NrCell *cell, JSONValue *obj);
/// Reads `timers_and_constants` of @p obj into @p t (absent keys keep
/// their value). @return 0, or -1 with the error recorded
int nr_parse_timers_and_constants(const JSONValue *obj, uint8_t t[NR_TIMER_COUNT]);
/// The cell-start defaults of the timers and constants.
void nr_timers_and_constants_default(uint8_t t[NR_TIMER_COUNT]);
/// Reads a `conn_est_failure_control` object. @return 0, or -1 with the
/// error recorded
int nr_parse_conn_est_failure_control(const JSONValue *obj, NrConnEstFailCtrl *c);
/// Reads a `uac_barring_info` object into *@p rec (allocated when null).
/// @param existing_sets info sets already configured
/// @return 0, or -1 with the error recorded and *@p rec freed (null)
int nr_parse_uac_barring_info(const JSONValue *obj, NrUacBarring **rec, int plmn_count,
                              int existing_sets);
/// Frees a barring record (nothing for null).
void nr_uac_barring_release(NrUacBarring *rec);
/// Step 20 of the start: `uac_barring_info` and `conn_est_failure_control`
/// of a standalone cell.
void nr_cell_parse_sib1_barring(NrCell *cell, JSONValue *obj);
/// Step 22 of the start: timers and constants, the SIB1 flags, barring and
/// connection-establishment failure control of a standalone cell.
void nr_cell_parse_sib1_options(NrCell *cell, JSONValue *obj);
/// Frees the SI state of the cell.
void nr_si_free(NrCell *cell);
/// The cell's current SIB1 parameters into @p out (a deep copy the caller
/// owns and releases with its pending-set rules). @return 0.
int nr_sib1_params_current(NrSib1Params *out, const NrCell *cell);

/* ---- Messages ---- */

/// A new BCCH-DL-SCH SystemInformation message with one SIB of
/// sib-TypeAndInfo choice @p sib_type (NR_SIB_TYPE_*).
NrRrc_BCCH_DL_SCH_Message *nr_sib_new(int sib_type);
/// Re-encodes the single segment of @p bc. @return the length
int nr_bcch_update_msg(EnbCtx *enb, NrBcchMsg *bc);
/// Encodes @p msg and appends it to the segment list. @return the length
int nr_sib_list_add(EnbCtx *enb, int32_t *nb_segments, NrSiSegment **segments,
                    const NrRrc_BCCH_DL_SCH_Message *msg);
/// Frees the value and segments of @p bc.
void nr_bcch_msg_free(NrBcchMsg *bc);
/// A message holding SIB9 for a transmission @p slot_offset slots ahead.
NrRrc_BCCH_DL_SCH_Message *nr_build_sib9(NrCell *cell, int slot_offset);
/// Fills the timeInfo (and with @p reference_time the reference time) of
/// @p sib9 from timeInfoUTC @p utc (10 ms units since 1900).
void nr_sib9_fill(NrRrc_SIB9 *sib9, int64_t utc, int dst, int leap_seconds, int local_offset,
                  int reference_time);
/// A message holding SIB10 with the network names of the cell's PLMN list,
/// or null when no network has a name.
NrRrc_BCCH_DL_SCH_Message *nr_build_sib10(const NrCell *cell);

/* ---- Run time ---- */

/// The NR SIB update of the remote API (`sib_set`): optional `sib1` and
/// `sib2` .. `sib5` of @p obj. @return 0, or -1 with the error recorded on
/// @p obj (nothing changed)
int nr_cell_sib_set(NrCell *cell, const JSONValue *obj);
/// Refresh after a radio power change (cells without a manual SS/PBCH block
/// power): a cell that broadcasts no SIB1 of its own takes the power derived
/// from the RF port's absolute TX power and its amplitude at once; a
/// standalone cell with SIB1 derives it again at the next SI modification
/// boundary, triggering a modification when none is pending.
void nr_cell_si_refresh(NrCell *cell);
/// The SS/PBCH block power (dBm, -60..50) from the RF port's absolute TX
/// power, the active subcarriers of its stream and the cell's amplitude.
/// @return 0, or -1 when the radio gives no absolute TX power (unchanged)
int nr_cell_derive_ssb_power(NrCell *cell);
/// SI modification at slot 0 of each DL frame of a standalone cell with
/// SIB scheduling: at the first boundary of a pending change the
/// notification starts (and the eDRX one, for one hyper-frame cycle); at the
/// second one the pending SIB1 parameters and SIB replacements take effect
/// (replaced messages get their value tag increased), the SS/PBCH block
/// power is derived again when it is automatic and changed, and SIB1 is
/// rebuilt.
void nr_upd_sib_config(NrCell *cell);
/// Encodes the cell's SIB1 value again into its buffer.
void nr_sib1_reencode(NrCell *cell);
/// Removes SI message @p n (1-based: the legacy list first, then the
/// release-17 list) from its cell list and from SIB1's scheduling
/// information, renumbering the window positions of the release-17
/// messages; SIB1 is encoded again. Numbers outside both lists are ignored.
void nr_si_msg_remove(NrCell *cell, int n);

#ifdef __cplusplus
}
#endif
