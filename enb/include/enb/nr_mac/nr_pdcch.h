/// PDCCH of an NR cell's DL slot: candidate allocation in a CORESET over the
/// cell's per-RB symbol occupancy of the slot, the PDCCH records of each
/// CORESET until the slot is complete, DCI packing (TS 38.212 7.3.1), the
/// PDCCH groups of the slot descriptor, the end of the DL slot
/// (nr_prepare_dl_tx(), declared with the cell) and the release of a slot
/// descriptor's contents.
///
/// Everything runs on the main thread, except nr_slot_desc_release(), which
/// runs in the RF port's DL job after the slot has been modulated.
#pragma once

#include "libltephy/nr_slot_desc.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/// RNTIs of the common channels.
enum {
    NR_SI_RNTI = 0xffff,
    NR_P_RNTI = 0xfffe,
    NR_MCCH_RNTI = 0xfffd,
    NR_PEI_RNTI = 0xfffc,
    NR_LAST_RA_RNTI = 17920, ///< RA-RNTIs lie below, MSGB-RNTI = RA-RNTI + 17920
};

/// DCI formats (the log's names "0_0", "0_1", "1_0", "1_1", "2_7", "4_0").
enum {
    NR_DCI_FMT_0_0 = 0,
    NR_DCI_FMT_0_1 = 1,
    NR_DCI_FMT_1_0 = 2,
    NR_DCI_FMT_1_1 = 3,
    NR_DCI_FMT_2_7 = 4,
    NR_DCI_FMT_4_0 = 5,
};

/// RNTI kinds of DCI format 1_0 (and 4_0 for MBS).
enum {
    NR_DCI_RNTI_C = 0,           ///< C-RNTI or TC-RNTI
    NR_DCI_RNTI_RA = 1,          ///< RA-RNTI (or MSGB-RNTI without SFN bits)
    NR_DCI_RNTI_RA_SFN = 2,      ///< MSGB-RNTI with the 2 SFN bits
    NR_DCI_RNTI_P = 3,           ///< P-RNTI
    NR_DCI_RNTI_SI = 4,          ///< SI-RNTI
    NR_DCI_RNTI_PDCCH_ORDER = 5, ///< PDCCH order
    NR_DCI_RNTI_MCCH = 6,        ///< format 4_0, MCCH
    NR_DCI_RNTI_MTCH = 7,        ///< format 4_0, MTCH
};

/// DCI fields of the common format 1_0 kinds: one width and one value each.
enum {
    NR_DCI_F_SHORT_MSG_IND = 0, ///< P-RNTI: short messages indicator
    NR_DCI_F_SHORT_MSG,         ///< P-RNTI: short messages
    NR_DCI_F_FREQ,              ///< frequency-domain resource assignment (RIV)
    NR_DCI_F_TDRA,              ///< time-domain resource assignment
    NR_DCI_F_VRB_PRB,           ///< VRB-to-PRB mapping
    NR_DCI_F_MCS,
    NR_DCI_F_RV,          ///< SI-RNTI: redundancy version
    NR_DCI_F_TB_SCALING,  ///< RA-RNTI, P-RNTI
    NR_DCI_F_SI_IND,      ///< SI-RNTI: 0 SIB1, 1 other SI
    NR_DCI_F_LSB_SFN,     ///< RA-RNTI with SFN bits
    NR_DCI_F_PEI,         ///< format 2_7: paging early indication (bit k sent k-th)
    NR_DCI_F_MCCH_CHANGE, ///< format 4_0, MCCH-RNTI: MCCH change notification
    /* UE DCIs (formats 0_0, 0_1, 1_0 with C-RNTI / TC-RNTI, 1_1, PDCCH order) */
    NR_DCI_F_UL_SUL,       ///< UL/SUL indicator (0_0: last bit of the payload)
    NR_DCI_F_BWP,          ///< bandwidth part indicator
    NR_DCI_F_FREQ_HOP,     ///< 0_0, 0_1: frequency hopping flag
    NR_DCI_F_PRB_BUNDLING, ///< 1_1: PRB bundling size indicator
    NR_DCI_F_RATE_MATCH,   ///< 1_1: rate matching indicator
    NR_DCI_F_ZP_CSI_RS,    ///< 1_1: ZP CSI-RS trigger
    NR_DCI_F_NDI,          ///< new data indicator (TB 1)
    NR_DCI_F_MCS2,         ///< 1_1: MCS of TB 2
    NR_DCI_F_NDI2,         ///< 1_1: NDI of TB 2
    NR_DCI_F_RV2,          ///< 1_1: RV of TB 2
    NR_DCI_F_HARQ,         ///< HARQ process number
    NR_DCI_F_DAI,          ///< DAI (1_0 / 1_1: set by nr_prepare_pdcch()), 0_1: first DAI
    NR_DCI_F_TPC,          ///< TPC command of the PUCCH (1_x) or PUSCH (0_x)
    NR_DCI_F_PUCCH_RSC,    ///< PUCCH resource indicator
    NR_DCI_F_HARQ_TIMING,  ///< PDSCH-to-HARQ feedback timing indicator
    NR_DCI_F_SRI,          ///< 0_1: SRS resource indicator
    NR_DCI_F_PRECODING,    ///< 0_1: precoding information and number of layers
    NR_DCI_F_ANT_PORTS,    ///< antenna ports
    NR_DCI_F_SRS_REQ,      ///< SRS request
    NR_DCI_F_CSI_REQ,      ///< 0_1: CSI request
    NR_DCI_F_PTRS_DMRS,    ///< 0_1: PTRS-DMRS association
    NR_DCI_F_BETA_OFFSET,  ///< 0_1: beta offset indicator
    NR_DCI_F_DMRS_INIT,    ///< DMRS sequence initialisation
    NR_DCI_F_ULSCH_IND,    ///< 0_1: UL-SCH indicator
    NR_DCI_F_RA_PREAMBLE,  ///< PDCCH order: random access preamble index
    NR_DCI_F_SSB_INDEX,    ///< PDCCH order: SS/PBCH index
    NR_DCI_F_PRACH_MASK,   ///< PDCCH order: PRACH mask index
    NR_DCI_F_COUNT,
};

/// Largest DCI payload, bits.
#define NR_DCI_MAX_BITS 128

/// One DCI placed in a CORESET of the current slot. Owned by the CORESET's
/// list (NrCell::pdcch_list) until nr_prepare_dl_tx() encodes it.
typedef struct NrPdcchAlloc {
    struct NrPdcchAlloc *next;
    int8_t coreset_idx; ///< index in the cell's CORESET list
    uint8_t start_symb; ///< first symbol of the CORESET instance
    uint8_t cce_index;
    uint8_t al;   ///< log2 of the aggregation level
    uint8_t kind; ///< DCI kind given to the allocator
    uint8_t format;
    uint8_t rnti_kind;
    uint8_t common; ///< common search space: PDCCH scrambling with n_RNTI = 0
    uint16_t rnti;
    uint8_t ss_id;
    uint8_t dci_size;  ///< payload bits
    int16_t ssb_index; ///< beam of the precoding weights, -1 none
    uint8_t k0;
    uint8_t width[NR_DCI_F_COUNT];
    uint32_t value[NR_DCI_F_COUNT];

    /* UE DCIs: the counter DAI and the log. (block: nrdl) */
    struct NrUeCtx *ue;      ///< UE of a C-RNTI / TC-RNTI DCI, or null
    struct NrUeServCell *sc; ///< its serving cell scheduled by the DCI
    int64_t an_slot;         ///< 1_0 / 1_1: UL slot of the HARQ-ACK (PUCCH cell), -1 none
    uint8_t harq_id;
    uint8_t no_harq_ack; ///< 1_x: the process has HARQ feedback disabled (DAI 3)
    uint8_t k2;          ///< 0_x: slots to the PUSCH
    uint8_t cg;          ///< 0_x: 0 dynamic, 1 configured-grant activation, 2 release
} NrPdcchAlloc;

/// The CORESET#0 record of the initial DL BWP that starts at symbol @p symb,
/// or the first one when @p symb is -1 or none does.
/// @return its index in the cell's CORESET list, or -1 without CORESET#0
int nr_coreset0_instance(const NrCell *cell, int symb);

/// Type0-PDCCH candidates of aggregation levels 1, 2, 4, 8, 16.
extern const uint8_t nr_type0_candidates[5];

/// Finds the first free candidate m < @p m_count of aggregation level
/// 2^@p l in CORESET @p coreset_idx (TS 38.213 10.1 with hash value @p y),
/// marks its CCEs in the cell's occupancy and puts a new record at the head
/// of the CORESET's list. @p first_symb: start symbol of the CORESET
/// instance, -1 the CORESET's own.
/// @return the record, or null when no candidate is free
NrPdcchAlloc *nr_pdcch_alloc(NrCell *cell, int coreset_idx, int first_symb, int y, int m_count,
                             int l, int kind);

/// Removes @p a from its CORESET's list, clears its CCEs in the cell's
/// occupancy and frees it.
void nr_pdcch_alloc_free(NrCell *cell, NrPdcchAlloc *a);

/// Frees every record of every CORESET list and clears the occupancy.
void nr_pdcch_reset(NrCell *cell);

/// Sets format 1_0 of RNTI kind @p rnti_kind on @p a with the field widths
/// of the cell's common DCI size (frequency field, 1_0 size) and zero values;
/// for the MBS kinds (MCCH, MTCH) format 4_0, of the same size.
void nr_dci_common_init(const NrCell *cell, NrPdcchAlloc *a, int rnti_kind);

/// The PDCCH candidate of a UE DCI for @p sc in search space @p ss of its
/// DL BWP in the current slot, at aggregation level 2^@p l: a common search
/// space hashes from Y = 0, a UE-specific one from the serving cell's Y of
/// the slot (TS 38.213 10.1, CORESET id mod 3), or 0 when the search space
/// starts its hash at 0; the level's candidate count of the search space.
/// The record gets the UE and serving cell, the RNTI (the UE's C-RNTI or
/// TC-RNTI), the search space and its common flag.
/// @return the record, or null when no candidate is free
NrPdcchAlloc *nr_ue_pdcch_alloc(NrCell *cell, NrUeServCell *sc, const struct NrSearchSpace *ss,
                                int l, int kind);

/// Sets DCI format @p format (NR_DCI_FMT_0_0, 0_1, 1_0 with C-RNTI or
/// TC-RNTI, 1_1) on @p a, scheduling @p sc, with the field widths of the
/// serving cell's DCI sizes and zero values; the fields the format does not
/// carry have width 0. A DCI in a common search space (a->common) takes the
/// cell's common-space sizes (the frequency field of 0_0 truncated to
/// them), as does a 0_0 / 1_0 of a serving cell under the size-budget
/// fallback.
void nr_dci_ue_init(const NrCell *cell, const NrUeServCell *sc, NrPdcchAlloc *a, int format);

/// The PDSCHs that @p ansf counts for the counter DAI up to PDCCH monitoring
/// occasion @p idx (0 <= idx < pdcch_mon_count): those of the earlier
/// occasions, and in occasion @p idx those of the serving cells of index up
/// to and including @p serv_cell_index.
int nr_ue_get_pdsch_count_up_to_anpmo(const struct NrAnSlotFrame *ansf, int idx,
                                      int serv_cell_index);

/// Fills the DAI of the UE DCI @p a (format 1_0 with C-RNTI / TC-RNTI or
/// 1_1) from the UE's HARQ-ACK frame of a->an_slot: counter DAI (and, in a
/// 4-bit field, the total DAI), or 3 for a process without HARQ feedback;
/// then closes the frames of the UE's UL slots this DL slot covers.
void nr_dci_set_dai(NrCell *cell, NrPdcchAlloc *a);

/// Packs @p a into @p payload (NR_DCI_MAX_BITS / 8 bytes, most significant
/// bit first, zero padded to the DCI size), in the field order of TS 38.212
/// 7.3.1 for its format and RNTI kind. Format 2_7 carries its paging
/// early indication field first (TS 38.212 7.3.1.3.8), bit k of the value
/// as the field's k-th bit: the N_SG subgroups of the PEI occasion's first
/// PO, then those of the next PO.
/// @return the bits written before the padding, or -1 for a format or kind
///         this packer does not know
int nr_encode_dci(uint8_t *payload, const NrPdcchAlloc *a);

/// Appends one PDSCH record per DL HARQ process due in the current slot
/// (the cell's list of the slot) to @p desc, writes their log lines and
/// moves each process on: the next repetition, or waiting for its HARQ-ACK
/// (freed at once when it expects none).
void nr_prepare_pdsch(NrCell *cell, NrSlotDesc *desc);

/// Appends one PDCCH group per CORESET instance with records to @p desc and
/// encodes the records into its entries (the lists are emptied).
void nr_prepare_pdcch(NrCell *cell, NrSlotDesc *desc);

/// The precoding weights of the beam of SSB @p ssb_index for the first @p n
/// antennas into @p w: the cell's per-SSB precoding row, or 1 on every
/// antenna without one (no precoding, or @p ssb_index -1).
void nr_ssb_beam_weights(const NrCell *cell, int ssb_index, CFloat *w, int n);

/// Frees what @p desc holds (PDSCH ranges, transport blocks and precoding,
/// PDCCH groups and their entries, the arrays) and empties its lists.
void nr_slot_desc_release(NrSlotDesc *desc);

#ifdef __cplusplus
}
#endif
