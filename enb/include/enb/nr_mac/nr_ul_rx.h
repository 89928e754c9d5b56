/// Uplink reception of an NR cell: the reception work of each UL slot
/// prepared two slots ahead from the UL schedule entries (one PUSCH
/// descriptor per PUSCH to receive), the ring that hands it to the
/// demodulator's receive thread, the demodulator's owner callback that
/// starts each slot's PUSCH, PUCCH, SRS and PRACH reception and posts every
/// record as an engine event, and the main-thread handling of those events:
/// slot information, result lists and PRACH detections, which create the
/// UE of a contention-based preamble and arm its random-access response
/// (TS 38.321 5.1).
///
/// Threads: nr_ul_slot_start() runs on the demodulator's receive thread
/// and shares only the ring with the main thread; everything else runs on
/// the main thread, inside the engine.
#pragma once

#include "enb/engine/tti.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/list.h"
#include "libltephy/lte_prach.h"
#include "libltephy/nr_ul_rx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

enum {
    NR_UL_RX_SLOTS = 8,       ///< records of the UL reception ring
    NR_UL_RX_AHEAD = 2,       ///< UL slots between the slot announced and the slot prepared
    NR_RA_RNTI_SUL = 8960,    ///< RA-RNTI term of the supplementary UL carrier (TS 38.321 5.1.3)
    NR_PRACH_LOG_CHANNEL = 2, ///< the physical-layer log's "PRACH" channel
};

/// One PUSCH being received: the link from its descriptor back to the UL
/// HARQ process. Owned by the descriptor (NrPuschDesc::owner_ref).
typedef struct NrPuschState {
    /// In the serving cell's ul_harq_refs with the UL HARQ process; when the
    /// serving cell goes first, unlinked (empty) with a null process.
    NrUlHarqRef uldt;
    int32_t cg_sdt_idx;       ///< configured-grant small-data PUSCH index, -1 for any other
    int32_t n_ap_csi_reports; ///< aperiodic CSI reports of the part-2 size function
    void *ap_csi_reports;     ///< their configurations (owned), or null
    uint8_t rep;              ///< repetition number of this PUSCH, 1 for the first
    int64_t uci_slot;         ///< UL slot of this PUSCH: the HARQ-ACK frame of the UCI it carries
} NrPuschState;

/// The reception work of one UL slot: one record of the cell's UL reception
/// ring. Each array is {list, count, capacity}; the lists are handed to the
/// demodulator with the slot and come back in the result events, whose
/// handler frees them, so a record starts every slot empty.
typedef struct NrUlRxSlot {
    NrPuschDesc *pusch;
    int32_t n_pusch;
    int32_t pusch_cap;
    NrPucchRx *pucch;
    int32_t n_pucch;
    int32_t pucch_cap;
    NrSrsRx *srs;
    int32_t n_srs;
    int32_t srs_cap;
    int32_t slot; ///< UL slot of the work (modulo the UL slot cycle), -1 for a start-up record
} NrUlRxSlot;

/// What the cell knows of one PRACH occasion it asked the demodulator to
/// search (NrPrachOccasion::owner_ref; freed with the occasion list).
typedef struct NrPrachOccDesc {
    uint16_t frame;    ///< UL frame of the occasion's slot
    uint8_t slot;      ///< UL slot in the frame
    int8_t sul_idx;    ///< -1: the normal UL carrier
    uint16_t ra_rnti;  ///< RA-RNTI of the occasion (TS 38.321 5.1.3)
    int16_t msga_ro;   ///< entry of the cell's two-step RO table, -1: no two-step mapping
    uint8_t first_ssb; ///< position (rank) of the first SSB mapped to the occasion
    uint8_t bwp_idx;   ///< index of the UL BWP in the cell's list
} NrPrachOccDesc;

/* ---- Cell start and end ---- */

/// Creates the UL reception ring (`demod_ring`) and its records; the two
/// records of the slots announced before the first preparation are
/// published empty at once (they belong to no slot). Ends the process when
/// memory runs out.
void nr_ul_rx_init(NrCell *cell);
/// Closes the ring: a receive thread waiting in it goes on without work
/// (base-station stop; any thread).
void nr_ul_rx_stop(NrCell *cell);
/// Frees the ring with the work of every record still queued (the
/// demodulator has been drained).
void nr_ul_rx_end(NrCell *cell);

/* ---- Preparation (main thread, slot start) ---- */

/// Prepares the reception of UL slot `ul_cur_slot` + 2: one PUSCH descriptor
/// per UL schedule entry of the slot whose UL HARQ process waits for its
/// PUSCH, and the PUCCH receptions of each UE's UCI plan of the slot
/// (nr_ul_get_pucch_uci()) on its PUCCH carrier, where a PUCCH overlapping
/// the UE's PUSCH hands its HARQ-ACK and CSI bits to the PUSCH, and the SRS
/// of the entry (nr_ul_prepare_srs()); the per-slot marks released (the
/// periodic ones stay), the record published. Without a free record
/// the slot is not prepared (counted in `ul_rx_not_prepared`).
void nr_ul_prepare_ue(NrCell *cell);

/* ---- Receive side (demodulator's receive thread) ---- */

/// Owner callback of the cell's demodulator: every record becomes an engine
/// event of the cell (ENB_EVENT_NR); for a slot announcement (kind 3) the
/// cell's event time advances by 8 >> mu, the ring record of the slot is
/// taken (waited for without limit once the slot start prepares slots; work
/// whose slot has passed goes back to the main thread as results with
/// nothing received) and its lists are handed to the demodulator, then the
/// PRACH occasions of the slot are. @p owner is the NrCell.
void nr_ul_slot_start(void *owner, NrDemodEvent *ev);
/// The PRACH occasions of UL slot @p slot (any count of UL slots): for every
/// occasion of the cell's table in the slot and every frequency index, of
/// the PRACH BWP and of every BWP with its own PRACH resources, one record
/// with its NrPrachOccDesc. Occasions that no SSB maps to are left out.
/// @param[out] list new array (tvk_malloc, descriptors included), null when
///             there is none; freed with tvk_free()
/// @return the number of occasions, 0 when none or out of memory
int nr_ul_prach_occasions(const NrCell *cell, int64_t slot, NrPrachOccasion **list);

/* ---- Result events (main thread) ---- */

/// Frees a result list of the demodulator unread (@p p as for
/// nr_handle_rx_event(), kinds 7 to 10; any thread): what each descriptor
/// owns, then the list. The NrPuschState of a PUSCH stays linked to its
/// serving cell (it is main-thread data) and is not freed.
void nr_ul_rx_free_list(const EnbRxPayload *p);

/// Handles the NR payload of an engine event (EnbRxPayload: sub_kind is the
/// demodulator's event kind; kind 3: frame, slot, sample position and, in
/// `count`, the slot flag; kinds 7 to 10: the list and its count). Kind 3
/// sets the cell's received UL time (not when discarding); PUSCH, PUCCH and
/// SRS lists are handled and freed also when @p discard is set; PRACH
/// detections are handled only when it is not. Other kinds: nothing.
void nr_handle_rx_event(NrCell *cell, const EnbRxPayload *p, int discard);
/// One PRACH detection of occasion @p occ: TA, counters, log, data hook,
/// filters, contention-free resumption, or a new UE armed for its
/// random-access response.
void nr_demod_handle_prach_decoded(NrCell *cell, const NrPrachOccasion *occ,
                                   const PrachDetection *det);

#ifdef __cplusplus
}

/// Frees what a PUSCH descriptor owns (output buffer, HARQ soft-buffer
/// reference, PRB range copy, UCI buffers, captures) and its NrPuschState;
/// the descriptor itself belongs to its list. (C++ linkage: the
/// demodulator's own receiver record has a C function of the same name.)
void nr_pusch_rx_free(NrPuschDesc *desc);
#endif
