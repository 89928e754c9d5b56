/// MAC PDUs of the shared channels (TS 36.321 and TS 38.321 clause 6.1.2):
/// the LTE multiplexer, the downlink PDU builder with its logical-channel
/// selection, and the uplink PDU parser, all working on a UE's bearer set.
///
/// Threading: every function runs on the thread that owns the bearer set
/// (the UE's scheduler thread). Nothing is locked.
#pragma once

#include "l2/rb.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The MAC_FLAG_* bits of the set, and the CCCH up-call RbsCcchFn, are in
// l2/rb.h.

/* ---- LTE multiplexing ---- */

/// LTE MAC PDU formats of mac_pdu_mux().
enum {
    MAC_PDU_FORMAT_DLSCH = 0,
    MAC_PDU_FORMAT_MCH = 2,
};

/// One subPDU of an LTE MAC PDU, in PDU order.
typedef struct MacPduEntry {
    uint8_t lcid;        ///< LCID, or the extended LCID (32 and above)
    uint8_t extended;    ///< 1 for an extended LCID
    int32_t len;         ///< payload bytes
    const uint8_t *data; ///< payload
} MacPduEntry;

/// Writes subheaders, payloads and padding of an LTE MAC PDU of exactly
/// @p dst_len bytes (TS 36.321 6.1.2).
/// @param[in] format MAC_PDU_FORMAT_DLSCH or MAC_PDU_FORMAT_MCH
/// @param[in] allow_l16 whether L fields above 0x7fff (F2) may be used
/// @return 0, or -1 when the subPDUs do not fit (the destination is then a
///         padding-only PDU)
int mac_pdu_mux(uint8_t *dst, int dst_len, const MacPduEntry *entries, int count, int format,
                int allow_l16);

/* ---- CCCH queue and contention resolution ---- */

/// Copies the first queued CCCH message into @p dst and removes it.
/// @return its length, or -1 when the queue is empty or it is longer than
///         @p dst_len (it then stays queued)
int rbs_ccch_pop(Rbs *r, uint8_t *dst, int dst_len);
/// Appends a copy of a CCCH (SRB0) message. @return 1, or 0 when refused
int rbs_ccch_queue(Rbs *r, const uint8_t *data, int len);
/// Non-zero when a CCCH message is queued.
int rbs_ccch_pending(Rbs *r);
/// Bytes needed to send the first queued CCCH message with its subheader
/// (and the contention resolution element when one is pending), -1 when
/// nothing is queued.
int rbs_ccch_next_size(Rbs *r);

/// Makes @p id (the first 6 bytes of the UE's Msg3 CCCH SDU) the pending
/// contention resolution identity (Rbs::ue_cri, Rbs::uecri_pending); the
/// next built PDU carries it.
void rbs_set_ue_cri(Rbs *r, const uint8_t *id);
/// Drops a pending contention resolution identity.
void rbs_clear_ue_cri(Rbs *r);
/// 1 when a contention resolution identity is pending (copied to @p id
/// when @p id is not null), else 0.
int rbs_ue_cri_pending(const Rbs *r, uint8_t *id);

/* ---- Downlink PDU builder ---- */

/// Request of one downlink PDU; the "sent" fields are outputs, cleared on
/// entry and again on failure. A caller whose element was not sent keeps it
/// for a later PDU.
typedef struct MacDlPduReq {
    int32_t ta_command;     ///< timing advance command octet (TAG and value), -1 none
    uint8_t scell_ad;       ///< non-zero: send an SCell activation element
    uint32_t scell_ad_mask; ///< its bitmap: bit i = Ci, bit 0 = R
    int32_t koffset;        ///< differential Koffset to send, -1 none
    int32_t log_cell;       ///< cell tag of the PDU trace
    uint8_t new_data_sent;  ///< out: an RLC PDU with new data went in
    uint8_t poll_sent;      ///< out: an RLC PDU with a poll went in
    uint8_t scell_ad_sent;  ///< out: the SCell element went in
    uint8_t ta_sent;        ///< out: the timing advance command went in
    uint8_t koffset_sent;   ///< out: the Koffset element went in
} MacDlPduReq;

/// Fills exactly @p n bytes with a downlink MAC PDU for the set: control
/// elements, then the next CCCH message or RLC PDUs of the logical channels
/// by priority (PBR and AMBR), then padding. On failure (grant too small,
/// CCCH message too long) the PDU is padding only, the out fields are
/// cleared and a pending contention resolution identity stays pending.
void mac_build_dl_pdu(Rbs *r, uint8_t *buf, int n, MacDlPduReq *req);

/// The NR DL MAC PDU of exactly @p len bytes (TS 38.321 6.1.2) for an NR
/// bearer set (asserted): the pending UE Contention Resolution Identity
/// (LCID 62), an SCell activation/deactivation command (LCID 58 with one
/// octet when req->scell_ad_mask is below 256, else LCID 57 with four), a
/// timing advance command (LCID 61) when @p ta_index is 0..63 (TAG 0;
/// -1 none), the next CCCH SDU or the RLC PDUs of the logical channels,
/// then padding (LCID 63). @p req carries the other options and gets the
/// sent flags, as with mac_build_dl_pdu().
void add_logical_channels_nr(Rbs *r, uint8_t *buf, int len, int ta_index, MacDlPduReq *req);

/// 1 when a bearer without the resume mark has SDUs waiting above its RLC.
int rbs_has_pending_data(Rbs *r);
/// LCID of the highest-priority logical channel with data, -1 when none.
/// @param[in] ignore_ambr skip the DL AMBR bucket test
/// @param[in] filter 0 all, 1 channels outside the activity mask, 2 only
///            those inside it
int rbs_select_lc(Rbs *r, int ignore_ambr, int filter);
/// Smallest scheduling priority of the channels of the activity mask; 254
/// when there is none.
uint8_t rbs_min_lc_priority(Rbs *r);
/// Estimate of the downlink bytes pending (with MAC subheaders when
/// @p with_headers).
int rbs_get_tx_buffer_size(Rbs *r, int with_headers);
/// 1 when no RLC entity of the set has anything pending, else 0.
int rbs_rlc_idle(Rbs *r);
/// Moves the first of each run of equal-priority non-signalling bearers
/// behind the run (round robin among equals), then renumbers the channels.
void rbs_rotate_equal_priority(Rbs *r);

/* ---- Uplink PDU parser ---- */

/// The caller's record of one received PDU.
typedef struct MacRxPdu {
    const uint8_t *data;  ///< the PDU
    int32_t len;          ///< bytes
    int32_t pos;          ///< NR: start offset; on return where parsing ended
    int32_t *stop;        ///< NR: caller's flag; non-zero after a subPDU stops the walk
    int32_t log_cell;     ///< cell tag of the PDU trace
    uint8_t bsr_received; ///< a BSR was decoded
    int32_t lcg_buffer_size[RB_LCG_MAX]; ///< bytes per LCG; -1 not reported, 0 empty
    int16_t phr_lcid;                    ///< LCID (code) of the PHR element, 0 none
    uint8_t phr_len;                     ///< its payload bytes
    int32_t phr_offset;                  ///< offset of its payload in the PDU
    int16_t ta_report;                   ///< timing advance report, -1 none
    uint8_t as_rai;                      ///< LTE: AS release assistance indication
    uint8_t data_received;               ///< a bearer accepted data
    uint8_t activity;                    ///< such data counts as UE activity
} MacRxPdu;

/// Parses one uplink PDU of the set's RAT: SDUs go to the bearers
/// (rbs_rx_pdu) and to the CCCH up-call, control elements to @p rx.
/// Malformed PDUs are dropped from the faulty subPDU on (NR: with a warning).
void mac_parse_pdu(Rbs *r, MacRxPdu *rx);
/// C-RNTI of the C-RNTI element of an LTE PDU, -1 when none.
int mac_find_crnti(const uint8_t *data, int len);
/// C-RNTI of an NR PDU whose first control element is the C-RNTI one, -1
/// otherwise.
int mac_find_crnti_nr(const uint8_t *data, int len);
/// 1 when the NR PDU starts with an acceptable CCCH subheader and holds the
/// whole SDU (its size, 6 or 8, in @p size), -1 otherwise. Records the
/// RedCap or eRedCap class in the set.
int mac_check_msg3_ccch_nr(Rbs *r, const uint8_t *data, int len, int *size);

/// Buffer-size tables (bytes: upper bound of each index; the open top index
/// counts as 100000000).
enum {
    MAC_BSR_LTE = 0,     ///< TS 36.321 Table 6.1.3.1-1 (64 entries)
    MAC_BSR_LTE_EXT = 1, ///< TS 36.321 Table 6.1.3.1-2 (64)
    MAC_BSR_NR_5 = 2,    ///< TS 38.321 Table 6.1.3.1-1 (32)
    MAC_BSR_NR_8 = 3,    ///< TS 38.321 Table 6.1.3.1-2 (256; reserved 255 = 0)
};
/// The table @p which (MAC_BSR_*), its entry count in @p count.
const int32_t *mac_bsr_table(int which, int *count);

#ifdef __cplusplus
}
#endif
