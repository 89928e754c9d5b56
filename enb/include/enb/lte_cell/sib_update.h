/// System information of an LTE cell at run time: SI modifications applied
/// at BCCH modification-period boundaries (TS 36.331 5.2.1.3), the SIB1 cell
/// access information and barring, the remote-API message `sib_set`, SIB16
/// time, warning notifications (ETWS, CMAS), SIB14, and the cell access and
/// barring parsers.
///
/// Frame numbers of the modification state are on the 20-bit scale
/// H x 1024 + S (hyper frame, SFN), wrapping at 2^20.
///
/// Main thread only.
#pragma once

#include "api/com.h"
#include "common/asn1/lte_rrc.h"
#include "common/json.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct PlmnInfo PlmnInfo;

enum {
    SI_FRAME_MOD = 1 << 20,           ///< H x 1024 + S wraps here
    SI_EDRX_ANNOUNCE_FRAMES = 262144, ///< 256 hyper frames
    PWS_MAX_SEGMENTS = 63,            ///< warning message segments of one notification
    SIB_POS_SIB3 = 1,
    SIB_POS_SIB24 = 20,
    SIB_POS_SIB27 = 24,
};

/* ---- Modification cycle ---- */

/// The next modification-period boundary after frame @p a (a full period
/// ahead when @p a is itself on one) and the boundary after it.
/// @param p modification period in frames  @param start [out]  @param apply [out]
void bcch_mod_frames(int32_t a, int32_t p, int32_t *start, int32_t *apply);
/// Begins an SI modification on @p b at the cell's current frame; a
/// modification already pending keeps its frames. @p refresh_cell_access
/// also rebuilds SIB1's cell access information when it is applied.
void bcch_start_si_modification(LteCell *cell, BcchSched *b, int refresh_cell_access);
/// Frame step of the modification cycle (subframe 0 of every frame):
/// announcement at `mod_start_frame`, application at `mod_apply_frame`,
/// end of the eDRX announcement.
void enb_upd_sib_config(LteCell *cell, BcchSched *b, int sfn, int hsfn, int is_br);
/// Frame step of a cell (subframe 0): the modification cycle of its
/// records while SI is broadcast, and the end of the EAB and UAC notices.
void lte_cell_si_frame_step(LteCell *cell);
/// Rebuilds cellAccessRelatedInfo of @p sib1 (and the 5GC lists): identity,
/// tracking area code, EPC PLMNs, 5GC groups.
/// @param n_5gc_plmns PLMNs of all 5GC groups together
void sib1_set_cell_access_info(LteRrc_SystemInformationBlockType1 *sib1, uint32_t cell_identity,
                               uint16_t tac, const PlmnEntry *plmns, int n_plmns,
                               const PlmnInfo *groups, int n_groups, int n_5gc_plmns);
/// Re-evaluation of the automatic barring after an association of core
/// network type @p cn_type (CnType) was set up or lost: every LTE cell whose
/// `cell_barred` is "auto" and whose broadcast barring would change starts
/// an SI modification. Also the S1AP host hook (@p opaque: the EnbCtx).
void enb_update_cell_barring(void *opaque, int cn_type);

/// Run-time system-information state of a new cell: the SIB1 flags it
/// keeps, the SIB2 refresh callback, SIB16 when enabled.
void lte_cell_si_runtime_init(LteCell *cell, const LteCellConfig *cc);

/* ---- Reference-signal power ---- */

/// referenceSignalPower in dBm of a cell sending @p p_tx_db absolute TX
/// power with amplitude scale @p amp over @p n_sc active subcarriers
/// (at least 12), clamped to -60..50.
int rs_power_from_tx(double p_tx_db, double amp, int n_sc);
enum {
    RS_POWER_UNKNOWN = -1000
};
/// Reference-signal power of a cell of amplitude @p amp from the RF port's
/// absolute TX power and active subcarriers, or RS_POWER_UNKNOWN when the
/// radio does not report its power.
int cell_rs_power_now(CellCommon *cm, double amp);
/// Automatic reference-signal power of the cell into the SIB2 of `bcch`
/// (@p is_br 0) or `bcch_br`. @return 0, or -1 (SIB2 unchanged)
int cell_compute_rs_power(LteCell *cell, int is_br);
/// Refresh callback of the SI message carrying SIB2.
void sib2_refresh_cb(LteCell *cell, SchedSib *s, int ms_left, int period_ms, int window_ms,
                     int n_offsets_minus1);

/* ---- SIB16 ---- */

/// The time fields of SIB16 from explicit clocks.
/// @param tai_ms TAI time in ms since 1970  @param utc_ms UTC in ms since 1970
/// @param offset_ms ms to the transmission  @param latency_ms RF port latency
/// @param sys_clock the time comes from the system clock
/// @return timeInfoUTC: 10-ms units since 1900-01-01 00:00:00
int64_t sib16_time_utc(int64_t tai_ms, int64_t utc_ms, int offset_ms, int latency_ms, int sys_clock,
                       int *leap_seconds);
/// timeInfoUTC of the cell's current time plus @p offset_ms.
/// @param dst [out] daylight saving 0/1  @param local_offset [out] 15-minute units
/// @param leap_seconds [out] GPS - UTC seconds
int64_t sib16_get_time(LteCell *cell, int offset_ms, int *dst, int *local_offset,
                       int *leap_seconds);
/// sib16_get_time() for any cell kind.
int64_t cell_sib16_time(const CellCommon *cm, int offset_ms, int *dst, int *local_offset,
                        int *leap_seconds);
/// sib16_fill() for any cell kind (`SystemInformationBlockType16-NB-r13` is
/// the same type).
void cell_sib16_fill(const CellCommon *cm, LteRrc_SystemInformationBlockType16_r11 *sib16,
                     int offset_ms, int with_reference_time);
/// Fills @p sib16 for a transmission @p offset_ms ahead.
void sib16_fill(LteCell *cell, LteRrc_SystemInformationBlockType16_r11 *sib16, int offset_ms,
                int with_reference_time);
/// A SystemInformation message with one SIB16, filled.
LteRrc_BCCH_DL_SCH_Message *sib16_new_msg(LteCell *cell, int offset_ms);
/// Refresh callback of the SIB16 message: rebuilt with the current time.
void sib16_refresh_cb(LteCell *cell, SchedSib *s, int ms_left, int period_ms, int window_ms,
                      int n_offsets_minus1);
/// Adds the SIB16 message to `bcch` (cell creation with `sib16_enable`).
void sib16_add(LteCell *cell);

/* ---- Warnings ---- */

/// Removes the warning SIBs of @p flags (bit 0 ETWS, bit 1 CMAS) and clears
/// them from the active mask.
void bcch_pws_stop(LteCell *cell, int flags);
/// ETWS primary notification (SIB10). @p security may be null.
/// @return 0, or -1 when the message does not fit an SI message
int bcch_pws_etws_primary(LteCell *cell, uint16_t message_id, uint16_t serial,
                          const uint8_t warning_type[2], const uint8_t *security, int security_len);
/// ETWS secondary notification (SIB11 segments).
/// @return segments scheduled, or -1 when a segment does not fit
int bcch_pws_etws_secondary(LteCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *msg,
                            int len, uint8_t dcs);
/// CMAS notification (SIB12 segments), @p coords optional.
/// @return segments scheduled, or -1 when a segment does not fit
int bcch_pws_cmas(LteCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *msg, int len,
                  uint8_t dcs, const uint8_t *coords, int coords_len);
/// Segmentation of a warning message of @p n bytes (@p c coordinate bytes)
/// into segments of at most @p m bytes.
/// @param coord_per_seg [out] coordinate bytes per segment (0 without)
/// @param truncated [out] the message bytes beyond what 63 segments carry
/// @return the segment count
int pws_segment_count(int n, int c, int m, int *coord_per_seg, int *truncated);

/* ---- SIB14 and the remote API ---- */

/// Body of the remote-API message `sib14` and of the `sib14` member of
/// `sib_set`. @return 0, or -1 with the error recorded on @p obj
int cell_sib14_set(LteCell *cell, const JSONValue *obj);
/// Handler of the remote-API message `sib_set`.
void lte_cell_sib2_set(ComRequest *req, int type);
/// `sib_set` on one LTE cell. @return 0, or -1 with the error recorded
int lte_cell_sib_set_one(LteCell *cell, const JSONValue *obj);
/// Decodes a SIB given as {type: "gser" | "hex" | "jer", payload}.
/// @return 0 with *@p out (freed with asn1_free_value()), or -1
int enb_decode_sib_payload(const JSONValue *obj, const ASN1Type *type, void **out);

/* ---- Cell access and barring ---- */

/// Applies the cell-access keys of @p obj (`cell_barred`, `p_max`,
/// `ims_emergency_support`, `ecall_over_ims_support`, `experimental`);
/// only a change requests a SIB1 update. @return 0, or -1 with nothing applied
int parse_cell_access_options(LteCell *cell, const JSONValue *obj);
/// Reads an AC-barring object into @p out. @return 0 or -1
int parse_ac_barring_config(const JSONValue *obj, LteRrc_AC_BarringConfig *out);
/// Reads an EAB object. @return 0 or -1
int parse_eab_config(const JSONValue *obj, LteRrc_EAB_Config_r11 *out);
/// Reads `wus_config` of @p obj into @p w (@p br: bandwidth-reduced LTE
/// form, else NB-IoT). @return 0 or -1
int parse_wus_config(const JSONValue *obj, WusConfig *w, int br);
/// Index of the scheduled message carrying SIB25 of @p b. @return 1 with
/// *@p index, or 0
int sib_sched_list_find_sib25(const BcchSched *b, int *index);
/// Reads a `sib25` object (`uac_barring_info`, `si_periodicity`) into the
/// cell's SIB25 settings, over the current ones. @return 0, or -1 with the
/// settings unchanged and the error recorded on @p obj
int parse_sib25_config(LteCell *cell, const JSONValue *obj);

/* ---- SIB25 ---- */

/// Fills @p sib25 from the cell's unified access control settings.
void sib25_fill(LteCell *cell, LteRrc_SystemInformationBlockType25_r15 *sib25);
/// Adds the SIB25 message to `bcch` (SIB-Type 20, the SIB25 periodicity)
/// with its refresh callback, encoded. @return the new entry
SchedSib *sib25_add(LteCell *cell);
/// The same on `bcch_br`. @return the new entry, or null on a cell without
/// bandwidth-reduced SI
SchedSib *sib25_add_br(LteCell *cell);
/// Refresh callback of the SIB25 message: rebuilt from the current
/// settings and re-encoded before its window.
void sib25_refresh_cb(LteCell *cell, SchedSib *s, int ms_left, int period_ms, int window_ms,
                      int n_offsets_minus1);
/// The `sib25` member of `sib_set`: new settings, then SIB25 replaced
/// (or withdrawn by an empty `info_set_list`) at once on both records,
/// and the UAC paging notice raised. A cell without 5GC PLMN groups
/// ignores it. @return 0, or -1 with the schedule and settings unchanged
int cell_sib25_set(LteCell *cell, const JSONValue *obj);

#ifdef __cplusplus
}
#endif
