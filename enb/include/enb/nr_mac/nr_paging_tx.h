/// Paging on air of a standalone NR cell: in each slot the paging records
/// (nr_rrc/nr_paging.h) due in the slot's paging occasion go out as one
/// PCCH Paging message on a PDSCH scheduled by DCI 1_0 with the P-RNTI,
/// once in the PDCCH monitoring occasion of every SSB beam (TS 38.304 7.1,
/// TS 38.213 10.1 and 13); the short messages of the same DCI announce an
/// SI change or a public warning (TS 38.331 6.5). With paging early
/// indication, the records are first announced by DCI 2_7 with the PEI-RNTI
/// in their PEI occasion (TS 38.213 10.4A, TS 38.212 7.3.1.3.8).
///
/// Main thread only, from the slot start.
#pragma once

#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/// The paging step of the current DL slot: @p pei 1 for the early
/// indications, 0 for paging.
void nr_paging_step(NrCell *cell, int pei);
/// Pages the first records of @p list (NrPagingRecord::send_link) that
/// still lack the beam of SSB @p ssb_index, as many as the slot's PDSCH
/// holds (a record served on every beam is released), with the slot's short
/// messages; @p count: records in the list (0: short messages only).
/// @p symb: the CORESET#0 instance's first symbol, -1 for the paging search
/// space. No PDCCH: the records wait for a later occasion.
void nr_send_paging(NrCell *cell, ListHead *list, int count, int ssb_index, int symb);
/// Sends the early indication of subgroup mask @p mask (bit k: PO k >>
/// log2 subgroups of the PEI occasion, subgroup k mod subgroups) on the beam
/// of SSB @p ssb_index and marks the records of @p list (those served on
/// every beam move to their paging stage).
void nr_send_pei(NrCell *cell, ListHead *list, int ssb_index, int symb, uint32_t mask);
/// The 10-bit short messages word of the current slot (indicator 2 bits,
/// then the 8 short message bits, the first most significant), with
/// @p records paging records: 0 when there is nothing to send.
int nr_paging_short_message(const NrCell *cell, int records);

#ifdef __cplusplus
}
#endif
