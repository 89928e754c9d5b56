/// Random-access responses of an NR cell (TS 38.321 5.1.4, 6.1.5, 6.2.3;
/// TS 38.213 8.2, 8.3).
///
/// A UE whose preamble was detected waits on the cell's `ra_wait_list`
/// with its RA-RNTI, preamble index, timing advance, SSB and the slot from
/// which its response window counts. In every DL slot that can schedule a
/// msg3, the UEs that share the RA-RNTI and DL BWP of the first one that
/// can be served get one MAC PDU: each a RAR with its timing advance, its
/// temporary C-RNTI and a msg3 UL grant, whose PRBs are taken in the UL
/// ring, whose UL HARQ process 0 waits for msg3 and whose UL slot is marked
/// for its PUSCH. The PDU goes out on a common PDSCH with DCI 1_0 scrambled
/// by the RA-RNTI; UEs whose window ends unanswered are freed.
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;

/// The random-access step of the slot start of @p cell (its DL slot
/// descriptor open).
void nr_send_rar_or_msgb(NrCell *cell);

#ifdef __cplusplus
}
#endif
