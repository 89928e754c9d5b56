/// System-information scheduling of an LTE cell: SystemInformationBlockType1
/// and the SystemInformation messages (TS 36.331 5.2), held encoded per
/// cell, with the rule that picks the message due in a subframe and the
/// operations that add, remove and re-encode scheduled messages.
///
/// Two SIB numberings are kept apart:
/// - the SIB position: the alternative index of sib-TypeAndInfo in a
///   SystemInformation message (sib2 = 0, sib3 = 1, ..., sib25-v1530 = 21);
/// - the SIB-Type value of sib-MappingInfo: position - 1 (sibType3 = 0 ...),
///   and in the v12j0 list position - 17 (sibType19-v1250 = 0).
///
/// Main thread only; the records own every message value and encoded buffer.
#pragma once

#include "common/asn1/lte_rrc.h"
#include "common/json.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct SchedSib SchedSib;
typedef struct RlcSduRef RlcSduRef;

enum {
    SIB_POS_SIB2 = 0, ///< SIB positions of the SIBs the base station handles itself
    SIB_POS_SIB10 = 8,
    SIB_POS_SIB11 = 9,
    SIB_POS_SIB12 = 10,
    SIB_POS_SIB13 = 11,
    SIB_POS_SIB14 = 12,
    SIB_POS_SIB16 = 14,
    SIB_POS_SIB25 = 21,
    SIB_POS_V12J0_MIN = 17,    ///< first position that goes to the v12j0 list
    SIB_POS_V12J0_NEEDED = 26, ///< a position above this one needs the v12j0 list
    BCCH_MAX_SI_CONFIG = 8,    ///< SI messages of `sib_sched_list`
    SI_MAX_LEN = 277,          ///< bytes: largest SIB1 or SI message on the common PDSCH
    BCCH_BR_MAX_LEN = 117,     ///< bytes: largest BR SI message (6 PRBs, si-TBS 9)
    BCCH_MAX_SFN_OFFSETS = 4,  ///< transmission offsets in a SI window
};

/// One encoded segment of a message.
typedef struct BcchSegment {
    uint8_t *data; ///< encoded bytes (asn1_malloc), owned
    int64_t len;   ///< bytes
} BcchSegment;

/// Refreshes a message before a transmission.
/// @param cell the cell  @param s the scheduled message
/// @param ms_left ms until the end of the current SI window
/// @param period_ms SI period  @param window_ms SI window length
/// @param n_offsets_minus1 transmission offsets in the window minus 1
typedef void SchedSibRefreshFn(LteCell *cell, SchedSib *s, int ms_left, int period_ms,
                               int window_ms, int n_offsets_minus1);

/// One scheduled SystemInformation message.
struct SchedSib {
    LteRrc_BCCH_DL_SCH_Message *msg; ///< c1 systemInformation r8 value, owned
    int32_t nb_segments;             ///< encoded segments (1 unless a warning message)
    BcchSegment *segments;           ///< nb_segments entries, owned
    int32_t cur_segment;             ///< segment sent in the current SI window
    SchedSibRefreshFn *refresh_cb;   ///< Optional: called before transmissions
    uint8_t si_periodicity;          ///< si-Periodicity index (rf8 0 .. rf512 6)
    uint8_t si_narrowband;           ///< BR only: narrowband index (0-based)
    uint8_t si_tbs;                  ///< BR only: si-TBS index 0..9
    uint8_t refresh_pending;         ///< the next transmission calls refresh_cb first
};

/// A queued content update: a whole SI message that replaces the scheduled
/// one carrying the same SIBs at the next modification boundary.
typedef struct SibUpdate {
    ListHead link;                   ///< place in BcchSched.pending_updates
    LteRrc_BCCH_DL_SCH_Message *msg; ///< the new SI message, owned
} SibUpdate;

/// The system information of a cell for one kind of UE (normal or BR).
typedef struct BcchSched {
    LteRrc_BCCH_DL_SCH_Message *msg; ///< SIB1 (SIB1-BR in bcch_br), owned
    int32_t nb_segments;             ///< encoded segments of msg: always 1
    BcchSegment *segments;           ///< owned
    int32_t n_sched_sibs;            ///< scheduled SI messages
    SchedSib *sched_sibs;            ///< entry k is schedulingInfoList entry k, owned
    LteRrc_SchedulingInfoList_v12j0 *sched_info_v12j0; ///< beside SIB1, or null; owned
    ListHead pending_updates;                          ///< SibUpdate records, owned
    LteRrc_SystemInformationBlockType2 *sib2; ///< SIB2 inside its scheduled message, or null
    int32_t mod_period;                       ///< BCCH modification period, radio frames
    int32_t mod_start_frame;                  ///< H-SFN x 1024 + SFN
    int32_t mod_apply_frame;                  ///< H-SFN x 1024 + SFN
    int32_t edrx_mod_end_frame;               ///< H-SFN x 1024 + SFN
    uint8_t mod_pending;                      ///< an SI modification is under way
    uint8_t mod_announced;                    ///< paging carries systemInfoModification
    uint8_t edrx_mod_announced;               ///< paging carries systemInfoModification-eDRX
    uint8_t is_br;                            ///< this is the BR record
    uint8_t refresh_cell_access;              ///< rebuild SIB1's cell access at the next boundary
} BcchSched;

/// The MCCH of an MBSFN area as its RLC up-calls see it.
typedef struct MbsfnMcch {
    uint8_t pending; ///< the MCCH message is to be sent
    uint8_t *msg;    ///< encoded MBSFNAreaConfiguration (owned by the area)
    int32_t msg_len; ///< bytes
    uint8_t *buf;    ///< MCCH buffer, at least msg_len bytes (owned by the area)
} MbsfnMcch;

/// The period in ms of si-Periodicity index @p idx (rf8 0 .. rf512 6).
static inline int
si_periodicity_ms(int idx)
{
    return 80 << idx;
}

/// si-WindowLength index (ms1 0 .. ms40 6) of @p ms, or -1.
int si_window_length_index(int ms);
/// ms of si-WindowLength index @p idx (0..6), or -1.
int si_window_length_ms(int idx);
/// Default transmission offsets in a SI window (ms from its start).
/// @param window_ms window length  @param is_tdd TDD cell  @param n_rb_dl DL RBs
/// @param out [out] at most BCCH_MAX_SFN_OFFSETS offsets
/// @return the count, 0 for a TDD window shorter than 5 ms or an unknown length
int bcch_default_sfn_offsets(int window_ms, int is_tdd, int n_rb_dl, int32_t *out);

/// Re-encodes the single segment of a BcchSched or a SchedSib (both begin
/// with message, segment count and segments): frees the old bytes, encodes
/// the message in unaligned PER. A record with several segments or a failed
/// encoding stops the process ("ASN1 encoding error: %s").
/// @param enb [in] base station (may be null)  @param rec [in,out] the record
void bcch_update_msg(EnbCtx *enb, void *rec);
/// Grows @p *segments by one, encodes @p msg into the new slot and
/// increments @p *nb_segments. A failed encoding stops the process.
/// @return the encoded length
int64_t bcch_add_segment(EnbCtx *enb, int32_t *nb_segments, BcchSegment **segments,
                         const LteRrc_BCCH_DL_SCH_Message *msg);
/// A new c1 systemInformation r8 message with one sib-TypeAndInfo element
/// of SIB position @p sib_pos, all else zero. Allocation failure stops the
/// process. Freed with asn1_free_value().
LteRrc_BCCH_DL_SCH_Message *bcch_new_si_msg(int sib_pos);
/// Appends an empty SchedSib and a matching SchedulingInfo (si-Periodicity
/// @p si_periodicity, the SIB-Type value @p sib_type) to @p b, keeps the
/// v12j0 list in step and re-encodes SIB1. A BR record sets @p *br_map_flag.
/// @return the new entry (message still null); the array may have moved.
SchedSib *bcch_add_sched_sib(EnbCtx *enb, uint8_t *br_map_flag, BcchSched *b, int si_periodicity,
                             int sib_type);
/// Removes scheduled entry @p index with its SchedulingInfo (and its v12j0
/// and BR entries). SIB1 is not re-encoded.
void bcch_del_sched_sib(EnbCtx *enb, uint8_t *br_map_flag, BcchSched *b, int index);
/// Gives the entry just added to the BR record its SchedulingInfo-BR-r13 and
/// re-encodes SIB1-BR. @return 0, or -1 when the message or SIB1-BR does not
/// fit (message printed; the caller removes the entry).
int bcch_br_add_sched_info(LteCell *cell, BcchSched *b, SchedSib *s, int br_tbs_sib1);
/// si-TBS index (0..9) of a BR SI message of @p len bytes, or -1 when it
/// exceeds the largest 6-PRB transport block.
int bcch_br_si_tbs_index(int len);
/// Writes si-TBS-r13 of SIB1-BR's schedulingInfoList-BR-r13 entry @p index.
void bcch_br_set_si_tbs(BcchSched *b, int index, int tbs);
/// Removes warning messages: bit 0 of @p flags the first SIB10 message and
/// the first SIB11 message, bit 1 the first SIB12 message (first mapped
/// SIB-Type of the legacy list). SIB1 is not re-encoded.
void bcch_del_pws_sibs(LteCell *cell, BcchSched *b, int flags);
/// Looks for the SI message carrying SIB position @p sib_pos, first among
/// the queued updates, then among the scheduled messages, and returns a new
/// update node holding a deep copy of it (not queued).
/// @param queued [out] the queued node the copy came from, or null
/// @param sib [out] the SIB inside the copy
/// @return the node (freed with bcch_sib_update_free()), or null
SibUpdate *bcch_find_sib_for_update(BcchSched *b, int sib_pos, SibUpdate **queued, void **sib);
/// Frees an update node that is not in a list.
void bcch_sib_update_free(SibUpdate *u);
/// Checks a BR SI message: encodes it and refuses it ("failed to encode
/// BCCH-DL-SCH-BR (%s: %s)", "BCCH-DL-SCH-BR too big (%d bytes)"), recorded
/// against @p node. @return 0 or -1
int bcch_check_br_msg_size(const JSONValue *node, const LteRrc_BCCH_DL_SCH_Message *msg);
/// Frees everything the record owns and zeroes it.
void bcch_sched_free(BcchSched *b);

/// The scheduled message due at @p t (10 x SFN + subframe, ms), calling its
/// refresh callback as the window rules ask.
/// @param window_ms si-WindowLength of SIB1, ms
/// @param offsets the cell's transmission offsets  @param n_offsets their count
/// @param tx_index [out] number of the transmission in its window (may be null)
/// @return the entry, or null when none is due
SchedSib *bcch_get_due_sib(LteCell *cell, BcchSched *b, int t, int window_ms,
                           const int32_t *offsets, int n_offsets, int *tx_index);
/// Refresh callback of warning messages: the next segment goes out in the
/// coming window (segments 1, 2, ..., n - 1, 0, ...).
void bcch_segment_advance_cb(LteCell *cell, SchedSib *s, int ms_left, int period_ms, int window_ms,
                             int n_offsets_minus1);

/// Next-SDU up-call of an MBSFN area's MCCH RLC entity (@p opaque: the
/// area's MbsfnMcch): hands over the MCCH message once per change.
/// @return its length, or 0 when nothing is pending
int mcch_next_sdu(void *opaque, RlcSduRef **handle, const uint8_t **data);

#ifdef __cplusplus
}
#endif
