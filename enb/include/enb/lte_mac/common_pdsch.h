/// Common downlink channels of an LTE cell: the transmission step shared by
/// system information, random-access responses and paging (transport block
/// size, contiguous RBs, PDSCH entry, DCI 1A or 1C record), the paging
/// records queued by the RRC with the paging frame and occasion rules of
/// TS 36.304 clause 7, and the random-access response PDU (TS 36.321 6.1.5,
/// 6.2.2, 6.2.3).
///
/// The entry points lte_common_pdsch_tx(), enb_add_sibs(), enb_paging() and
/// send_rar() are declared with the engine records (enb/engine/tti.h). Main
/// thread only.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LteCell LteCell;
typedef struct TvkHookCtx TvkHookCtx;

enum {
    PAGING_LISTS = 32,       ///< paging lists of a cell, by paging frame mod 32
    PAGING_MAX_RECORDS = 16, ///< records of one Paging message (maxPageRec)
    PAGING_IMSI_MAX_DIGITS = 15,
    RAR_MAX_TA = 1282, ///< largest timing advance of a response (11 bits, TS 36.213 4.2.3)
    RAR_SUBHEADER_BYTES = 1,
    RAR_BODY_BYTES = 6,
};

/// UE identity kinds of a paging record.
enum {
    PAGING_ID_S_TMSI = 0,    ///< 8-bit MMEC, 32-bit M-TMSI
    PAGING_ID_IMSI = 1,      ///< decimal digits
    PAGING_ID_5G_S_TMSI = 2, ///< 48 bits
};

/// Kinds of a paging record.
enum {
    PAGING_KIND_NORMAL = 0,
    PAGING_KIND_SECOND = 1, ///< paged with the cell's second paging code rate and PDCCH format
    PAGING_KIND_BR = 2,     ///< bandwidth-reduced paging
};

/// One queued paging record (tvk_malloc, freed once its message is placed).
typedef struct PagingRecord {
    ListHead link;      ///< in LteCell::paging_lists[pf mod 32]
    uint8_t id_kind;    ///< PAGING_ID_*
    uint8_t id_len;     ///< IMSI: digits; else bytes of id used
    uint8_t id[16];     ///< S-TMSI: MMEC then M-TMSI (big-endian); IMSI: one digit
                        ///< (0..9) per byte; 5G-S-TMSI: 6 bytes, big-endian
    int32_t pf;         ///< paging frame: due where SFN mod 2^pf_log2 = pf
    uint8_t pf_log2;    ///< paging-cycle exponent e
    uint8_t i_s;        ///< paging-occasion index
    uint8_t cn_domain;  ///< 0 ps, 1 cs
    uint8_t non_3gpp;   ///< access type non-3GPP (pagingRecordList-v1610)
    uint8_t kind;       ///< PAGING_KIND_*
    uint8_t br_nb;      ///< BR: paging narrowband
    int32_t edrx_cycle; ///< eDRX cycle in frames, 0 none
    int32_t ptw_start;  ///< paging window start, frames (1024 x H-SFN + SFN) mod cycle
    int32_t ptw_end;    ///< paging window end, frames
} PagingRecord;

/// Paging frame and occasion of a UE (TS 36.304 7.1): N = min(T, nB),
/// Ns = max(1, nB / T), PF: SFN mod T = (T / N)(UE_ID mod N),
/// i_s = floor(UE_ID / N) mod Ns.
/// @param nb_index nB of SIB2: 0 4T, 1 2T, 2 T, 3 T/2 ... 7 T/32
/// @param t_frames the DRX cycle T in frames (32, 64, 128 or 256)
/// @param ue_id UE_ID (IMSI mod 1024)
/// @param pf [out] SFN mod T of the paging frame  @param i_s [out]
/// @return Ns
int paging_frame_occasion(int nb_index, int t_frames, int ue_id, int *pf, int *i_s);

/// The paging-occasion index of subframe @p sf for @p ns occasions per
/// frame (TS 36.304 7.2, FDD or TDD table), or -1 when @p sf is none.
int paging_occasion_index(int is_tdd, int ns, int sf);

/// Queues a paging record on @p cell: the identity, domain, kind and eDRX
/// fields are taken from @p tmpl; the paging frame (with the exponent of T)
/// and i_s come from @p ue_id, the cycle T (the smaller of @p ue_drx_frames,
/// when positive, and the cell's default paging cycle) and the cell's nB.
/// @return the queued record, or null when out of memory
PagingRecord *cell_add_paging_record(LteCell *cell, const PagingRecord *tmpl, int ue_id,
                                     int ue_drx_frames);
/// Frees every queued paging record of the cell.
void cell_paging_records_free(LteCell *cell);

/// The cell's random-access response window in subframes
/// (ra-ResponseWindowSize of its SIB2; 10 without SIB2).
int cell_ra_response_window(const LteCell *cell);
/// Builds a random-access response MAC PDU. @p backoff < 0: no backoff
/// subheader. Each response carries rapid[i], ta[i] (clamped to 0..1282),
/// grant[i] (20 bits) and the temporary C-RNTI rnti[i].
/// @return the length, 1 + ... (backoff) + 7 per response
int rar_build_pdu(uint8_t *buf, int backoff, int n, const uint8_t *rapid, const int *ta,
                  const uint32_t *grant, const uint16_t *rnti);

/// Shows an RRC PDU the cell sends to the data-hook plug-in's observe hook
/// (point 5: caller value @p ue_id, -1 none; caller flag the channel code 1
/// BCCH-DL-SCH, 2 PCCH, 3 BCCH-BCH; the cell id). The plug-in may replace the
/// PDU within @p max_len bytes; the new bytes are copied into @p data and
/// *@p len updated. Nothing without an observe hook.
void tvk_hook_rrc_tx(TvkHookCtx *ctx, const LteCell *cell, int ue_id, int channel, uint8_t *data,
                     int *len, int max_len);

#ifdef __cplusplus
}
#endif
