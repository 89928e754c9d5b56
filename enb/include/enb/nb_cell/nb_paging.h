/// NB-IoT paging of a cell: the paging records queued by S1AP, NGAP and the
/// remote API, their paging frames, occasions and carriers (TS 36.304 7.1,
/// 7.2 for NB-IoT, with paging weights of non-anchor carriers), the
/// Paging-NB message on NPDCCH (DCI N2) and NPDSCH, and the narrowband
/// wake-up signal (NWUS, TS 36.304 7.5, with group WUS).
///
/// Records live in the anchor's 32 frame lists; everything runs on the
/// engine (main) thread.
#pragma once

#include "enb/lte_mac/common_pdsch.h"
#include "enb/nb_cell/nb_cell.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteRrc_PagingUE_Identity LteRrc_PagingUE_Identity;

enum {
    NB_PAGING_RECORDS_MAX = 16, ///< records of one Paging-NB
    NB_PAGING_CARRIER_ANCHOR = 255,
    NB_PAGING_MAX_TB = 85, ///< bytes: the largest paging transport block used
};

/// eDRX of a paged UE.
typedef struct NbPagingEdrx {
    int32_t cycle;     ///< frames, below 2048: no eDRX
    int32_t win_start; ///< paging-window start, frames (hyperframe-extended)
    int32_t win_end;   ///< paging-window end, frames
} NbPagingEdrx;

/// One queued NB-IoT paging record (tvk_malloc).
typedef struct NbPagingRecord {
    ListHead frame_link;       ///< in the anchor's paging_frames[frame mod 32]
    ListHead carrier_link;     ///< in the carrier list of the paging step
    uint16_t ue_id;            ///< UE_ID
    PagingUeIdentity identity; ///< paging identity
    uint8_t cn_domain;         ///< stored only
    uint8_t reserved;          ///< stored only
    uint8_t log2_t;            ///< paging cycle exponent d (T = 2^d frames)
    int32_t category;          ///< paging category, 3: NB-IoT UE (non-anchor paging allowed)
    uint8_t wus;               ///< the UE uses the NWUS
    uint8_t wus_pending;       ///< the NWUS before the next occasion is still to be placed
    NbPagingEdrx edrx;
    uint16_t t;             ///< SFN mod T of the paging frame
    uint8_t i_s;            ///< paging-occasion index
    uint8_t carrier;        ///< NB_PAGING_CARRIER_ANCHOR or index into paging_nacs
    uint16_t wus_frame;     ///< WUS start frame (mod T)
    uint8_t wus_sf;         ///< WUS start subframe
    uint16_t offset_frame;  ///< t minus the WUS time offset in frames, mod T
    uint8_t po_count;       ///< paging occasions since the last WUS
    uint8_t po_per_wus_exp; ///< POs per WUS, exponent
    uint8_t wus_group;      ///< 0 no group WUS, 1 or 2
    uint8_t second_res;     ///< the UE's WUS uses the second resource
} NbPagingRecord;

/// NWUS state of one carrier.
typedef struct NbNwusState {
    int32_t duration;  ///< subframes walked
    int32_t rep;       ///< repetition counter
    int32_t po;        ///< paging occasion, frame x 10 + subframe
    uint8_t group;     ///< group byte
    uint8_t flag;      ///< flag byte (second resource)
    int32_t n_buf;     ///< entries of wus_buf
    uint16_t *wus_buf; ///< owned: offset of each placed NWUS subframe inside the duration
} NbNwusState;

/// Queues (or refreshes) a paging record on an anchor (nothing on a
/// non-anchor carrier).
/// @param ue_id UE_ID (IMSI mod 16384 or 5G-S-TMSI mod 16384 for NB-IoT)
/// @param edrx eDRX record, null for none
/// @param d log2 of the paging cycle in frames
/// @param wus the UE uses the NWUS (taken only when the cell has NWUS on)
/// @param prob group-WUS paging probability (5 % steps), 255 none
/// @return the eDRX window end stored (no meaning for callers), -1 when
///         nothing was queued
int add_paging_ue_nb(NbCell *c, int ue_id, const PagingUeIdentity *identity, int cn_domain,
                     int category, const NbPagingEdrx *edrx, int d, int wus, int prob,
                     int reserved);
/// Sends the records of @p list (carrier links, @p count of them) in a
/// Paging-NB on carrier @p c from position @p k. Records sent are freed.
/// @return 0, or -1 when nothing could be placed
int send_paging_msg_nb(NbCell *c, ListHead *list, int count, int k);
/// Size in bytes of the Paging-NB record list holding the first records of
/// @p list (carrier links, at most 16) within @p limit bytes; the number of
/// records counted goes to @p count.
int nb_paging_records_fit(int *count, ListHead *list, int limit);
/// The paging NPDCCH repetition exponent, DCI repetition number, NPDSCH I_Rep
/// and I_TBS the carrier pages with (its highest coverage level).
void nb_paging_params(const NbCell *c, int *rep, int *cand, int *nrep, int *i_tbs);
/// The paging-occasion step of an anchor's subframe.
void nb_paging_occasion_step(NbCell *c);
/// The NWUS placement of an anchor's subframe (NWUS on).
void nb_nwus_place(NbCell *c);
/// The NWUS descriptor of a carrier's subframe marked for NWUS.
void nb_nwus_subframe(NbCell *c);
/// Frees the records and NWUS state of a carrier (carrier end).
void nb_paging_records_free(NbCell *c);
/// Warning line of an NWUS that could not be placed.
void nb_nwus_log_warn(NbCell *c, int tti);
/// Debug line on the NWUS channel with the P-RNTI.
void nb_nwus_log_debug(NbCell *c, int tti, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));
/// Fills an ASN.1 ue-Identity from a paging identity (S-TMSI, IMSI digits,
/// 5G-S-TMSI). @return 0, -1 on an unknown kind or out of memory
int paging_record_set_identity(LteRrc_PagingUE_Identity *out, const PagingUeIdentity *id);

#ifdef __cplusplus
}
#endif
