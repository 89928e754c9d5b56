/// The UL HARQ process of a UE serving cell (UlDataTransfer) and the
/// serving cell's PHICH schedule.
///
/// Threading: main thread only.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /// UL HARQ processes a serving cell holds at most.
    LTE_UL_HARQ_MAX = 8,
    /// PHICH schedule slots of a serving cell (PHICH TTI mod 16).
    LTE_PHICH_SCHED_SLOTS = 16,
};

/// UlDataTransfer::state.
enum {
    UL_DT_NONE = 0,        ///< free
    UL_DT_WAIT_RX = 1,     ///< a PUSCH is expected
    UL_DT_WAIT_ACK = 2,    ///< received; its PHICH is booked
    UL_DT_WAIT_RETX = 3,   ///< data kept; waits for an adaptive retransmission
    UL_DT_HARQ_MODE_B = 4, ///< NR only
};

/// UlDataTransfer::hi_input: what the PHICH of the process says.
enum {
    UL_HI_NACK_NO_RETX = 0, ///< negative, no retransmission
    UL_HI_ACK = 1,          ///< positive
    UL_HI_RETX = 2,         ///< retransmission wanted
    UL_HI_ACK_END_UE = 3,   ///< positive, and end the UE
};

/// One UL HARQ process; sc->n_ul_harq_process of them in UeServCell,
/// addressed by process number.
typedef struct UlDataTransfer {
    int32_t state;           ///< UL_DT_*
    int32_t rx_tti;          ///< TTI (0..10239) of the expected PUSCH (first subframe of a bundle)
    uint8_t pdcch_grant;     ///< the last (re)transmission was granted by a DCI
    uint8_t csi_request;     ///< CSI-request value of the DCI
    uint8_t hi_input;        ///< UL_HI_*, booked by ue_add_phich_to_sched()
    uint8_t sps;             ///< semi-persistent transmission (SPS C-RNTI)
    uint8_t sr_outside_drx;  ///< the grant answers an SR received outside the DRX active time
    uint8_t restart_rv;      ///< the next retransmission is adaptive and restarts at rv index 0
    uint8_t cyclic_shift;    ///< DMRS cyclic shift of the DCI (n_DMRS)
    uint16_t rep_count;      ///< subframes of a bundle or repetition received so far
    uint16_t n_sf;           ///< subframes of the grant (1; 4 with TTI bundling; BR repetitions)
    int32_t alloc_type;      ///< 0 contiguous, 1 hopping type 1, 2 hopping type 2, 3 two clusters
    int32_t hopping_bits;    ///< hopping field of the DCI
    int32_t rb_start;        ///< first PRB (before hopping)
    int32_t n_rb;            ///< PRB count (first cluster)
    int32_t rb_start2;       ///< second cluster: first PRB
    int32_t n_rb2;           ///< second cluster: PRB count
    int32_t n_retx;          ///< transmissions after the first
    int64_t abs_tti;         ///< the base station's TTI counter of the PUSCH
    int32_t tb_len;          ///< bytes; 0 when nothing is left to deliver
    uint8_t ndi;             ///< new-data indicator, toggled per new block
    uint8_t first_tx;        ///< from the grant of a new block until a retransmission is requested
    uint8_t mcs;             ///< I_MCS of the first transmission
    uint8_t rv_idx;          ///< redundancy-version index of the next transmission
    uint8_t mod;             ///< 1 QPSK, 2 16QAM, 3 64QAM, 4 256QAM
    uint8_t total_rb;        ///< PRBs of both clusters
    int32_t feedback_tti;    ///< expected PHICH TTI, when feedback timing is tracked
    int32_t next_tti;        ///< the TTI after it
    uint8_t rb_limit;        ///< PRB limit of the ICIC portion of the first transmission
    uint8_t mask_kind;       ///< 0 none, 1 cell-centre, 2 cell-edge
    uint64_t portion_mask[2]; ///< the ICIC portion mask of the allocation (128-bit set)
} UlDataTransfer;

/// One slot of a serving cell's PHICH schedule (PHICH TTI mod 16): its link
/// into the cell's PHICH list of that TTI and the processes whose indicator
/// goes out with I_PHICH 0 and 1.
typedef struct UePhichSlot {
    ListHead link;              ///< in LteCell::phich_sched_list_per_sf[tti % 16]
    struct UeServCell *sc;      ///< the serving cell
    UlDataTransfer *proc[2];    ///< by I_PHICH, null when none
} UePhichSlot;

#ifdef __cplusplus
}
#endif
