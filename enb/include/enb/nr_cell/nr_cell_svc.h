/// Cell-level support algorithms of an NR cell and the small run-time
/// services on the cell record: DSS pairing with an LTE cell, the mapping of
/// broadcast PDCCH occasions to SSBs (SI, MCCH and MTCH windows), the SIB1
/// PDCCH slot table, per-BWP HARQ process counts, reserved PRBs and blanked
/// subcarriers, SRS slot sharing between UL BWPs, the common DCI sizes, the
/// slot event ring and the RE rates; and, while the cell runs, the forbidden
/// tracking-area test, the DRX offset allocation, the small-data test, the
/// SI modification trigger, the pending SIB1 parameter set and the release
/// of a UAC barring information record. Everything runs on the main thread.
#pragma once

#include "common/json.h"
#include "enb/nr_cell/nr_mac_cfg.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"
#include "enb/nr_cell/plmn_info.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct EnbCtx EnbCtx;
typedef struct LteCell LteCell;
typedef struct ListHead ListHead;

enum {
    NR_MAP_MODE_MBS = 2, ///< MCCH / MTCH windows
    NR_MAP_MODE_SI = 3,  ///< SI windows
    NR_SLOT_NO_SSB = 255,
    NR_SI_FRAME_WRAP = 1 << 20, ///< hyper-frame x 1024 + frame counts wrap here
};

/// Cell-level support tables (the cell's "svc" block).
typedef struct NrCellSvc {
    /* DSS partner */
    uint8_t dss;
    LteCell *dss_cell;
    NrLteCrsPartner dss_partner;
    /* PDCCH-to-SSB maps: two bytes per window slot {SSB rank, occasion} */
    uint8_t *si_window_map;
    int32_t si_window_len;   ///< slots; 0: no SI scheduling yet
    int32_t si_window_first; ///< first slot with an occasion, -1 none
    uint8_t *mcch_window_map;
    int32_t mcch_window_len;
    int32_t mcch_window_first;
    uint8_t *mtch_window_map;
    int32_t mtch_window_len;
    int32_t mtch_window_first;
    /* SIB1 PDCCH slots over 20 ms, two bytes per slot (255: none) */
    uint8_t *sib1_pdcch_slots;
    int32_t sib1_slot;               ///< first slot found, -1 none
    const uint8_t *slot_reservation; ///< per-slot reservation of the engine, or null
    /* HARQ process counts per BWP */
    uint8_t dl_harq_count[2]; ///< [0] normal BWPs, [1] RedCap BWPs
    uint8_t ul_harq_count[2];
    uint8_t dl_bwp_harq[10];
    uint8_t dl_bwp_harq_bits[10];
    uint8_t ul_bwp_harq[10];
    uint8_t ul_bwp_harq_bits[10];
    /* reserved PRBs and blanked subcarriers */
    uint16_t *reserved_dl_prbs;
    int32_t n_reserved_dl_prbs;
    uint16_t *reserved_ul_prbs;
    int32_t n_reserved_ul_prbs;
    int32_t *blanked_scs; ///< {first, count} pairs
    int32_t n_blanked_scs;
    int32_t *ul_blanked_scs;
    int32_t n_ul_blanked_scs;
    /* SRS slot sharing: per slot of the smallest SRS period, the UL BWP id */
    uint8_t *srs_bwp_slot;
    int32_t srs_bwp_period;
    /* common DCI sizes */
    int32_t dci_1_0_freq_bits;
    int32_t dci_1_0_size;
    int32_t dci_0_0_freq_bits;      ///< as carried (truncated to the DCI 1_0 size)
    int32_t dci_0_0_full_freq_bits; ///< of the initial UL BWP
    int32_t dci_0_0_sul_freq_bits;  ///< -1 without SUL
    int32_t dci_0_0_truncated;      ///< bits cut from the frequency field
    uint8_t dci_0_0_sul_pad;        ///< DCI 0_0 smaller than DCI 1_0 on a SUL cell
    int32_t dci_0_0_redcap_freq_bits;
    /* slot event ring */
    ListHead *slot_event_ring;
    int32_t slot_event_ring_len;
    void **ue_blocks;
    int32_t ue_block_count;
    /* RE rates */
    uint32_t dl_re_rate;
    uint32_t ul_re_rate;
} NrCellSvc;

/* ---- Cell start ---- */

/// DSS pairing with an LTE cell of @p enb (`forced_dss_cell_id` of @p obj);
/// FDD cells at 15 kHz only.
void nr_cell_dss_pairing(EnbCtx *enb, NrCell *cell, const JSONValue *obj);
/// Maps PDCCH occasions of a window to the transmitted SSBs. @p map is
/// freed and replaced by 2 @p len bytes. @p max_per_ssb -1: no limit.
/// @return the first assigned slot index, -1 when none, negated when a
/// transmitted SSB got no occasion.
int nr_map_pdcch_to_ssb(NrCell *cell, uint8_t **map, int len, int first_slot, int max_per_ssb,
                        int mode);
/// SI window mapping (when an SI window length is known) and the MCCH and
/// MTCH windows of MBS broadcast; warnings on standard output.
void nr_cell_map_windows(NrCell *cell);
/// The SIB1 PDCCH slot table of a standalone cell.
void nr_cell_build_sib1_pdcch_slots(NrCell *cell);
/// HARQ process counts and process-number widths of every BWP.
void nr_cell_set_harq_counts(NrCell *cell);
/// `reserved_dl_prbs`, `reserved_ul_prbs`, `blanked_scs`, `ul_blanked_scs`.
/// @return 0 or -1 (error recorded).
int nr_cell_parse_reserved(NrCell *cell, const JSONValue *obj);
/// SRS slots of the smallest SRS period shared between the UL BWPs.
/// @return 0, or -1 with too few SRS slots (@p min_period gets it).
int nr_cell_srs_sharing(NrCell *cell, int *min_period);
/// DCI 1_0 and 0_0 sizes of the common search space.
void nr_cell_common_dci_sizes(NrCell *cell);
/// Frequency-field width of a common DCI for @p n_rb RBs.
int nr_dci_freq_bits(int n_rb);
/// The slot event ring and the per-UE block array.
void nr_cell_init_slot_event_ring(NrCell *cell);
/// Slots of the ring for a lead of @p g slots.
int nr_slot_event_ring_len(int g);
/// The cycles of the cell's DL and UL slot counters (10240 << numerology).
int64_t nr_cell_dl_wrap(const NrCell *cell);
int64_t nr_cell_ul_wrap(const NrCell *cell);
/// @p a - @p b on a slot counter that wraps at @p wrap, in [-wrap / 2, wrap / 2).
int64_t nr_slot_diff(int64_t a, int64_t b, int64_t wrap);
/// @p a modulo @p m in [0, m) (slot counters, ring positions).
static inline int64_t
nr_mod64(int64_t a, int64_t m)
{
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}
/// Slot @p slot of numerology @p from in numerology @p to (the slot that
/// holds its start).
static inline int64_t
nr_slot_convert(int64_t slot, int from, int to)
{
    return to >= from ? slot << (to - from) : slot >> (from - to);
}
/// DL and UL RE rates and the cell's GBR limits.
void nr_cell_compute_re_rates(NrCell *cell);
/// Frees what the support tables own.
void nr_cell_svc_free(NrCell *cell);

/* ---- Run-time services ---- */

/// One forbidden tracking area.
typedef struct NrForbiddenTa {
    uint8_t plmn[3];
    uint32_t tac;
} NrForbiddenTa;

/// A UE's mobility restriction.
typedef struct NrUeMobRestriction {
    uint8_t present;
    uint8_t serving_plmn[3];
    NrForbiddenTa *forbidden; ///< borrowed
    int32_t n_forbidden;
} NrUeMobRestriction;

/// 1 when the neighbour's TA {@p tac_plmn, @p tac} is forbidden for the UE;
/// a TAC PLMN of three 0xFF bytes (no `tac_plmn`) stands for the UE's
/// serving PLMN.
int nr_ue_ta_is_forbidden(const NrUeMobRestriction *m, const uint8_t tac_plmn[3], uint32_t tac);
/// As nr_ue_ta_is_forbidden(); 0 without a restriction.
int nr_ue_check_forbidden_ta(const NrUeMobRestriction *m, const uint8_t tac_plmn[3], uint32_t tac);

/// The UE's SR resource as the DRX allocation sees it.
typedef struct NrDrxUeSr {
    uint8_t has_sr;
    int32_t sr_period; ///< slots
    int32_t sr_offset;
    int32_t sr_len; ///< slots
} NrDrxUeSr;

/// Chooses a DRX start offset for a UE. @return 0 with @p offset and
/// @p cycle written, or -1 when no offset fits ("could not allocate DRX
/// cycle" for the caller).
int nr_drx_alloc_offset(const NrDrxUeSr *ue, const NrCell *cell, NrDrxCfg *drx, int *offset,
                        int *cycle);

/// What the small-data test reads of a UE.
typedef struct NrSdtUe {
    uint8_t has_inactive_ctx;
    uint8_t cap_sdt; ///< the two capabilities small data needs
    uint8_t cap_sdt_ra;
    uint8_t pcell_sdt; ///< its primary cell enables small data
    uint8_t redcap;
    uint8_t cap_redcap_sdt; ///< the third capability of a RedCap UE
} NrSdtUe;

/// 1 when the UE may use small data on @p cell.
int nr_ue_sdt_eligible(const NrSdtUe *ue, const NrCell *cell);

/// The two SI modification boundaries for period @p period (frames) at
/// hyper-frame @p hfn, frame @p sfn. @return B2.
uint32_t nr_si_mod_boundaries(int period, uint32_t hfn, int sfn, uint32_t *b1);
/// Sets the cell's pending SI modification from its current frame.
/// @return the second boundary.
uint32_t nr_trigger_si_modification(NrCell *cell);

/// The cell's pending SIB1 parameter set (the SI record's `sib1_pending`,
/// see nr_si.h), created from the current values on the first call; the
/// remote SIB1 update replaces parts of it. Its UAC barring record is
/// released with nr_uac_barring_release(). @return it, or null without memory.
struct NrSib1Params *nr_cell_pending_sib1(NrCell *cell);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/// @p slot inside the periodic window {offset, period, length} of @p g (a
/// measurement gap of a UE), the window stretched by @p extra slots; a
/// window with a negative offset or no period holds no slot.
template <typename W>
inline bool
nr_slot_in_window(const W &g, int64_t slot, int extra = 0)
{
    if (g.offset < 0 || g.period == 0)
        return false;
    return nr_mod64(slot - g.offset, g.period) < (int64_t)g.length + extra;
}
#endif
