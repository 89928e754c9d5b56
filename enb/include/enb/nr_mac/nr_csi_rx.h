/// CSI of NR UEs: the decoding of the CSI reports a UE sends on PUCCH
/// (periodic reports, part 1 only) or on PUSCH (aperiodic reports asked by
/// the CSI request of a DCI 0_1, part 1 and part 2; or periodic reports of
/// a PUCCH that went on the PUSCH) into the channel state of the reported
/// serving cell (CRI, RSRP, RI, LI, PMI i1/i2, wideband CQI), the part-2
/// size the demodulator needs once part 1 of a PUSCH is decoded, and the
/// periodic CSI-RS of a cell placed in the descriptor of each DL slot.
///
/// Bit strings are one byte per bit, 0, 1 or 2 (not decoded); fields are
/// read most significant bit first in the order of TS 38.212 6.3.1.1.2
/// (PUCCH) and 6.3.2.1.2 (PUSCH); the PMI field widths are those of the
/// Type I single-panel codebook (TS 38.214 5.2.2.2.1).
///
/// Threads: nr_get_n_csi_part2_bits_single_report() runs on a demodulator
/// thread in the middle of a PUSCH decode and reads only its reception
/// record and the cell's report configurations; everything else runs on
/// the main thread.
#pragma once

#include "enb/nr_rrc/nr_ue.h"
#include "libltephy/nr_ul_rx.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrCsiReport NrCsiReport;
typedef struct NrSlotDesc NrSlotDesc;
typedef struct NrPuschState NrPuschState;

enum {
    NR_CSI_LOG_CHANNEL = 12,  ///< the physical-layer log's "CSI" channel
    NR_CSI_RSRP_BITS = 7,     ///< RSRP field of a CRI/SSBRI-RSRP report
    NR_CSI_RSRP_OFFSET = 157, ///< dBm = field - 157 (TS 38.133 Table 10.1.6.1-1)
    NR_CSI_CQI_BITS = 4,      ///< wideband CQI
};

/* ---- Field widths ---- */

/// 1 when report configuration @p crc carries a PMI (a quantity with a PMI
/// and a codebook: more than one CSI-RS port).
int nr_csi_has_pmi(const NrCsiReport *crc);

/// The rank of RI field value @p ri: the (@p ri + 1)-th rank allowed by the
/// configuration's RI restriction (ranks counted from 1); rank 1 without RI
/// field. @return the rank, or -1 when the restriction allows no such rank
int nr_csi_ri_to_rank(const NrCsiReport *crc, int ri);

/// Bits of the LI field of rank @p rank: ceil(log2 rank) for the quantity
/// with LI and a rank above 1, else 0.
int nr_csi_li_bits(const NrCsiReport *crc, int rank);

/// Widths of PMI i1 and i2 of rank @p rank (1..8) from the codebook table
/// (i2 is 0 for the quantities with i1 only). @return 0, -1 when the
/// configuration has no codebook or the rank is outside 1..8
int nr_csi_pmi_bits(const NrCsiReport *crc, int rank, int *i1_bits, int *i2_bits);

/// Part-2 width of one report for rank @p rank: i1 + i2 + the LI width; 0
/// for a report without PMI or a rank the codebook does not have.
int nr_csi_part2_bits(const NrCsiReport *crc, int rank);

/// CSI part-1 bits of the reports of aperiodic trigger state @p t on PUSCH.
int nr_csi_trigger_part1_bits(const NrUeApCsiTrigger *t);

/* ---- Decoding ---- */

/// Reads LI, PMI i1 and PMI i2 of rank @p rank from the @p n_bits bits
/// available at @p bits.
/// @param pmi_in_part1 1: the padded PMI field of part 1 (LI, zero padding
///        up to the configuration's part-1 PMI width, i1, i2); 0: part 2
///        (LI, i1, i2, no padding)
/// @param[out] li, i1, i2 the values; when any field (or the padding) is
///        not decoded, LI 0 and i1 = i2 = -1
/// @return the number of bits consumed, -1 when they are more than
///         @p n_bits; the "n_pad_bits >= 0" assertion when the part-1 field
///         is narrower than the rank's PMI
int nr_decode_li_pmi(int *li, int *i1, int *i2, const NrCsiReport *crc, const uint8_t *bits,
                     int n_bits, int rank, int pmi_in_part1);

/// Decodes the CSI reports of one PUCCH or PUSCH into the channel state of
/// each report's serving cell, then updates that cell's DL link
/// efficiency. Nothing is done when the first part-1 bit is not decoded.
/// @param reports, n_reports without @p req: the reports carried, in order
/// @param req the UL HARQ process whose grant asked for aperiodic CSI
///        (trigger state ap_csi_trigger of its serving cell, decoded only
///        when its stamp still equals ap_csi_stamp), or null
/// @return the part-1 bits read, 0 when nothing was decoded, -1 when a
///         report fails to decode (the reports after it are not read)
int nr_handle_csi(const uint8_t *part1, int n_part1, const uint8_t *part2, int n_part2,
                  NrUeCsiReport *const *reports, int n_reports, const NrUlDataTransfer *req);

/// The CSI report of @p ue with report id @p id that still has the report
/// configuration @p crc and serving cell @p sc (compared as addresses
/// only), or null when it went since it was planned.
NrUeCsiReport *nr_ue_find_csi_report(NrUeCtx *ue, int id, const NrCsiReport *crc,
                                     const NrUeServCell *sc);

/* ---- CSI on PUSCH ---- */

/// The part-2 size function of a PUSCH reception (NrCsiPart2SizeFn): from
/// the RI fields of the decoded part 1 and the reports of the record's
/// NrPuschState, the number of part-2 bits; the record's part-2 buffer is
/// allocated with that size. 0 when the first part-1 bit is not decoded.
/// Demodulator thread.
int nr_get_n_csi_part2_bits_single_report(const NrPuschDesc *d);

/// The CSI of a PUSCH being prepared for process @p dt of @p sc: with
/// @p n_pucch_reports reports of PUCCHs going on the PUSCH (@p
/// pucch_reports) and the aperiodic request of the process (first
/// repetition only: its trigger state goes back to idle), the CSI part-1
/// bit count, the report copies in @p st and, for aperiodic reports with a
/// part 2, the part-2 size function of @p d. An aperiodic request drops
/// the periodic reports of the same PUSCH (TS 38.214 5.2.5).
/// @return the CSI part-1 bits of the PUSCH; -1 when memory runs out
int nr_csi_part2_decode_init(NrPuschDesc *d, NrPuschState *st, NrUeServCell *sc,
                             NrUlDataTransfer *dt, NrUeCsiReport *const *pucch_reports,
                             int n_pucch_reports, int n_pucch_csi_bits);

/// The CSI of decoded PUSCH @p d of process @p dt (its NrPuschState @p st):
/// the aperiodic reports of the process's request, else the periodic
/// reports of the PUCCHs it carried (found again by id in @p ue's list);
/// the process's request is then done with.
void nr_pusch_handle_csi(NrUeCtx *ue, const NrPuschDesc *d, const NrPuschState *st,
                         NrUlDataTransfer *dt);

/* ---- Periodic CSI-RS of a DL slot ---- */

/// Appends to @p desc one CSI-RS record for every periodic resource of the
/// cell due in DL slot @p slot ((slot - offset) mod period = 0): the NZP
/// resources (CSI-RS and TRS) with their scrambling identity, amplitude and
/// precoding, the periodic ZP resources as records whose REs stay empty.
/// The records and their weights are one block (desc->csi_rs) freed with
/// the descriptor. @p re_count (may be null) gets the REs per PRB of the
/// slot's resources. @return the records added, -1 when memory runs out
int nr_csi_rs_place_periodic(const NrCell *cell, int64_t slot, int *re_count, NrSlotDesc *desc);

#ifdef __cplusplus
}
#endif
