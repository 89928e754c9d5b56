/// MBMS layout of an LTE cell (TS 36.331 5.8, 6.3.7): the MBSFN areas
/// with their PMCHs and sessions, the map of MBSFN subframes over 32 radio
/// frames, the merged `mbsfn-SubframeConfigList` of SIB2, the MCCH position
/// and MBSFNAreaConfiguration of each area, SIB13 and the per-subframe
/// transport block sizes and buffers of the PMCHs.
///
/// Main thread only.
#pragma once

#include "common/asn1/lte_rrc.h"
#include "common/json.h"
#include "enb/lte_cell/bcch.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct RlcEntity RlcEntity;

enum {
    MBSFN_MAP_SIZE = 320,     ///< 32 frames x 10 subframes
    MBSFN_MAX_SF_CONFIG = 8,  ///< entries of SIB2's mbsfn-SubframeConfigList
    MBSFN_RESERVED_AREA = 30, ///< area index of `reserved_mbms_subframes`
    MBMS_MAX_AREAS = 8,       ///< maxMBSFN-Area
    MBMS_MAX_PMCH = 15,       ///< maxPMCH-PerMBSFN
    MBMS_ERR_LEN = 160,       ///< bytes of an error message
    MBMS_SDU_MAX = 1600,      ///< bytes of the largest MTCH packet
    /// Bytes all the period queues of one session may hold, packet records
    /// included: a source that sends faster than the PMCH carries cannot
    /// grow them further.
    MBMS_SESSION_MEM_MAX = 8 << 20,
};

/// One MBSFN subframe configuration.
typedef struct MbsfnSfConfig {
    uint8_t period_log2; ///< radioframeAllocationPeriod: 1 << period_log2 frames (0..5)
    uint8_t offset;      ///< radioframeAllocationOffset 0..7
    uint8_t four_frames; ///< 24-bit allocation (TDD: 20 bits used)
    uint32_t bits;       ///< allocation bits left-aligned in 32 bits
} MbsfnSfConfig;

/// One MTCH session of a PMCH.
typedef struct PmchSession {
    uint8_t plmn[3];       ///< TMGI PLMN (BCD, F filler)
    uint8_t service_id[3]; ///< TMGI service identity
    int32_t session_id;    ///< 0..255, -1 none
    uint8_t lcid;          ///< logical channel identity 1..28
    RlcEntity *rlc;        ///< UM transmit entity (made with the layout), or null
    uint8_t *buf;          ///< the packet the entity is sending (MBMS_SDU_MAX bytes)
    int32_t n_queues;      ///< `msp_fifo_size` packet queues
    ListHead *queues;      ///< MbmsPacket lists, one per MCH scheduling period in flight
    int32_t *queue_bytes;  ///< payload bytes waiting in each queue
    int32_t queue_limit;   ///< payload bytes one queue may hold: what the PMCH
                           ///< carries in one MCH scheduling period (at least one packet)
    int64_t queued_mem;    ///< bytes held by all queues, packet records included
    int32_t cur_queue;     ///< queue of the current MCH scheduling period
    /* SYNC reception (TS 25.446) of the MBMS session the PMCH carries. */
    uint8_t is_new;         ///< made by the last scheduling information
    uint8_t last_sn_known;  ///< last_sn holds the last packet number
    uint8_t first_expected; ///< only packet number 0 is taken next
    uint8_t wait_sync;      ///< user packets wait for a synchronisation PDU
    uint16_t last_sn;
    uint32_t lost;          ///< packets missing from the numbering
    uint32_t dropped;       ///< packets received and not queued
    int32_t ts_offset;      ///< time stamp minus period start at the last drop
    /* Transmission in the current MCH scheduling period. */
    uint16_t stop;        ///< Stop MTCH: last subframe of the period with data, 2047 none
    int64_t period_bytes; ///< bytes sent in the period
    uint8_t rate_valid;   ///< rate_bytes holds a whole period's count
    uint8_t period_open;  ///< a period has started
    int64_t rate_bytes;   ///< bytes sent in the last whole MCH scheduling period
} PmchSession;

/// One MTCH packet waiting in a session queue.
typedef struct MbmsPacket {
    ListHead link;
    int32_t len;
    uint8_t data[];
} MbmsPacket;

/// One PMCH of an area.
typedef struct MbmsPmch {
    int32_t sf_per_csa;     ///< subframes allocated per CSA period
    int32_t sf_alloc_end;   ///< computed: sf-AllocEnd
    int32_t data_mcs;       ///< dataMCS
    uint8_t mcs_table_high; ///< higher-order MCS table (Release 12 list)
    int32_t msp_log2;       ///< MCH scheduling period: 1 << msp_log2 frames
    int32_t sf_per_msp;     ///< computed
    int32_t *tbs;           ///< computed: bytes of each subframe of one MSP (owned)
    uint8_t **buf;          ///< computed: one buffer per subframe of one MSP (owned)
    int32_t n_sessions;
    PmchSession *sessions;    ///< owned
    uint32_t period_overflow; ///< MCH scheduling periods whose data did not fit
    uint8_t *has_data;        ///< computed: per subframe of one MSP, its buffer holds a PDU (owned)
    int32_t msp_counter;      ///< radio frames, modulo 60000 (use_precise_timestamp)
    int32_t cur_queue;        ///< session queue of the current MCH scheduling period
} MbmsPmch;

/// One MBSFN area.
typedef struct MbsfnArea {
    int32_t area_id;         ///< mbsfn-AreaId-r9
    int32_t non_mbsfn_len;   ///< 1 or 2 symbols
    int32_t notif_indicator; ///< 0..7
    int32_t mcch_rep_log2;   ///< 5..8 (rf32..rf256)
    int32_t mcch_offset;     ///< computed, 0..10
    int32_t mcch_mod_log2;   ///< 9 or 10
    uint8_t sf_alloc_info;   ///< computed: 6-bit sf-AllocInfo-r9
    int32_t mcch_sf;         ///< computed: subframe of the MCCH
    int32_t signalling_mcs;  ///< index into 2, 7, 13, 19
    int32_t n_csa;
    MbsfnSfConfig csa[MBSFN_MAX_SF_CONFIG]; ///< common subframe allocation
    int32_t csa_period_log2;                ///< 2..8 (rf4..rf256)
    int32_t sf_per_csa;                     ///< computed
    int32_t n_pmch;
    MbmsPmch *pmch;         ///< owned
    MbsfnMcch mcch;         ///< MCCH message (msg, buf owned) and pending flag
    RlcEntity *mcch_rlc;    ///< UM transmit entity of the MCCH, or null
    int32_t mcch_only_tbs;  ///< computed: bytes of the MCCH-only subframe
    uint8_t *mcch_only_buf; ///< computed (owned)
} MbsfnArea;

/// MBMS state of a cell.
typedef struct MbmsCellConfig {
    int32_t sync_area_id;
    int32_t n_sai;
    uint16_t sai[8];
    int32_t sib13_periodicity; ///< si-Periodicity index
    int32_t notif_rep_coeff;   ///< 2 or 4
    int32_t notif_offset;      ///< 0..10
    int32_t notif_sf_index;    ///< 1..6
    int32_t msp_fifo_size;
    int32_t time_offset;
    uint8_t use_precise_timestamp;
    int32_t n_reserved;
    MbsfnSfConfig reserved[MBSFN_MAX_SF_CONFIG];
    int32_t reserved_n_symb_cch;
    int32_t n_areas;
    MbsfnArea *areas;             ///< owned
    uint16_t map[MBSFN_MAP_SIZE]; ///< (frame mod 32) x 10 + subframe
    int32_t n_sib2;
    MbsfnSfConfig sib2[MBSFN_MAX_SF_CONFIG]; ///< merged list of SIB2
    /// Areas announced by the MCE at M2 set-up, taken by the next
    /// scheduling information (MCCH settings only, no PMCH).
    uint8_t has_pending;
    int32_t n_pending;
    MbsfnArea pending[MBMS_MAX_AREAS];
    int64_t tx_bytes; ///< MTCH bytes sent on the PMCHs
} MbmsCellConfig;

/// Reads the cell's `mbms` object into a new record (cell->mbms).
/// @return 0, or -1 with the error recorded on the value
int mbms_parse_config(LteCell *cell, const JSONValue *obj);
/// Adds @p c to @p list (@p n entries): equal period, offset and four-frame
/// flag merge by OR. @return 0, or -1 when a ninth entry would be needed
int mbsfn_merge_config(MbsfnSfConfig *list, int *n, const MbsfnSfConfig *c);
/// Recomputes the map, the SIB2 list, the areas' computed fields, MCCH
/// messages and buffers. @p sib13 also rebuilds SIB13; @p deferred queues
/// the SIB2 change for the next modification boundary (else SIB2 changes in
/// place). @return 0, or -1 with @p err filled: the layout is refused and
/// the cell's system information is left unchanged
int mbms_update_config(LteCell *cell, int sib13, int deferred, char *err, int err_len);
/// Gives @p s @p n empty packet queues and its packet buffer; each queue
/// holds one packet of MBMS_SDU_MAX bytes until the layout sets its limit.
/// @return 0, or -1 when out of memory (nothing allocated)
int mbms_session_queues_init(PmchSession *s, int n);
/// Queues an MTCH packet on queue @p queue of @p s (copied).
/// @return 0, or -1 when it is too large, the queue does not exist, or the
/// queue (`queue_limit`) or the session (MBMS_SESSION_MEM_MAX) is full
int mbms_session_push(PmchSession *s, int queue, const uint8_t *data, int len);
/// Empties every packet queue of @p s (the queues stay).
void mbms_session_flush(PmchSession *s);
/// Empties packet queue @p q of @p s. @return the packets dropped
int mbms_session_flush_queue(PmchSession *s, int q);
/// Frees the MBMS record of the cell.
void mbms_cell_free(LteCell *cell);
/// Frees a session's RLC entity, packet queues and buffer (the record stays).
void pmch_session_release(PmchSession *s);
/// Moves the queues, buffer, RLC entity and SYNC state of @p from into
/// @p to (the entity's up-calls follow), leaving @p from empty.
void pmch_session_move(PmchSession *to, PmchSession *from);
/// Frees what an area record owns: PMCH buffers and sessions, MCCH entity,
/// message and buffers (the record stays).
void mbsfn_area_release(MbsfnArea *a);
/// Bytes of a transport block of @p n_rb RBs at MCS @p mcs (PDSCH table).
int mbms_tbs_bytes(int n_rb, int mcs, int high_table);

#ifdef __cplusplus
}
#endif
