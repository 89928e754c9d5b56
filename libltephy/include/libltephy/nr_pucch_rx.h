/// PUCCH reception of the NR uplink receiver (TS 38.211 6.3.2 and 6.4.1.3,
/// TS 38.213 9.2.3 and 9.2.5): format 0 by cyclic-shift selection, format 1
/// by coherent detection over the orthogonal covers, formats 2, 3 and 4 by
/// channel estimation, equalisation, soft demapping and UCI decoding.
///
/// Everything here runs at the slot end on the thread that completes the
/// slot, on the received grid of that slot, one NrPucchRx record after the
/// other; the results are written into the record. Scratch memory comes from
/// the calling thread's stack allocator.
#pragma once

#include "libltephy/nr_ul_rx.h"
#include "razovi/cfloat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrDemod NrDemod;

/// One record: the missing-symbol check (bits 2, levels -200, not received
/// 1), then the detector of its format. A format above 4 aborts.
void nr_demod_pucch_rx(NrDemod *s, NrPucchRx *pu);

/// Format 0: picks the cyclic shift of the HARQ-ACK/SR candidates with the
/// largest energy; writes the bits, the signal level and the SNR.
/// @param grid received grid of the slot (row l n_ant + a, stride of the receiver)
void nr_demod_pucch0(NrDemod *s, const CFloat *grid, NrPucchRx *pu);

/// Format 1: writes the bits (none for SR only), the signal level and the SNR.
void nr_demod_pucch1(NrDemod *s, const CFloat *grid, NrPucchRx *pu);

/// Despread correlation of @p n_symb format-1 symbols one antenna receives,
/// every second symbol from symbol @p l of the slot: each symbol's 12 REs
/// against the base sequence @p r with its hopped cyclic shift, rotated by
/// the symbol's phase and by the conjugate of cover @p n_oc.
/// @param y first RE of the first symbol
/// @param symb_stride elements from one symbol of the set to the next
/// @param cs_idx 14 n_s + l: the byte of the cyclic-shift hopping sequence
/// @return the average over the symbols (asserts "n_oc < n_symb")
CFloat nr_demod_pucch1_cells(NrDemod *s, const CFloat *y, int symb_stride, int n_symb,
                             const CFloat *r, int n_oc, int hopping_id, int cs_idx, int m0, int l);

/// Format 2: DMRS on every third subcarrier, QPSK data, UCI decoding.
void nr_demod_pucch2(NrDemod *s, NrPucchRx *pu);

/// Formats 3 and 4: DFT-spread data between DMRS symbols, UCI decoding.
void nr_demod_pucch3_4(NrDemod *s, NrPucchRx *pu);

#ifdef __cplusplus
}
#endif
