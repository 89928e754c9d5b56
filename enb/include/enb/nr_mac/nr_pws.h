/// Public warnings on a standalone NR cell: the ETWS primary notification in
/// SIB6, the ETWS secondary notification in SIB7 and CMAS notifications in
/// SIB8 (TS 38.331 5.2.2.2.2), each in an SI message of its own with the
/// cell's warning periodicity (`pws_si_periodicity`), entered into SIB1's
/// scheduling information at once. SIB7 and SIB8 are cut into segments of
/// at most `pws_max_segment_len` bytes (at most 63 segments); the SI
/// message sends one segment per SI window, cycling through them.
///
/// The core network's warning requests reach the cells through
/// nr_pws_write_replace() and nr_pws_cancel(), which keep the cell's
/// warning state (`NrCell::pws`): its flags make the paging occasions carry
/// the ETWS/CMAS indication. Main thread only.
#pragma once

#include "enb/lte_cell/pws.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrCell NrCell;
typedef struct NrBcchMsg NrBcchMsg;
typedef struct EnbCtx EnbCtx;

/// The SI window callback of a warning message: the next segment, back to
/// the first after the last. A warning message is recognised by it.
void nr_pws_segment_advance(NrCell *cell, NrBcchMsg *bc, int slot_offset);

/// Removes the warning SIBs of the active kinds among @p flags
/// (NR_PWS_ETWS: SIB6 and SIB7, NR_PWS_CMAS: SIB8) from the SI messages and
/// from SIB1, and clears those flags. Kinds not active are ignored.
void nr_pws_stop(NrCell *cell, int flags);
/// Broadcasts SIB6 (a previous one is replaced). @return 1, or -1 when the
/// cell has no room for another SI message
int nr_pws_add_sib6(NrCell *cell, uint16_t message_id, uint16_t serial,
                    const uint8_t warning_type[2]);
/// Broadcasts SIB7 with @p len bytes of warning message contents in
/// segments (a previous SIB7 is replaced; contents beyond 63 segments are
/// not sent). @return the segment count (0 for empty contents), or -1 when
/// the cell has no room for another SI message
int nr_pws_add_sib7(NrCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *contents,
                    int len, uint8_t dcs);
/// Broadcasts SIB8 as nr_pws_add_sib7() does SIB7, with the warning area
/// coordinates (@p coords of @p coords_len bytes, or null) spread over the
/// segments. @return the segment count, or -1 (no room, or coordinates that
/// leave no contents byte to a segment)
int nr_pws_add_sib8(NrCell *cell, uint16_t message_id, uint16_t serial, const uint8_t *contents,
                    int len, uint8_t dcs, const uint8_t *coords, int coords_len);

/// Applies a Write-Replace Warning to the standalone NR cells that broadcast
/// system information: a cell already broadcasting this very message keeps
/// it; otherwise the running warnings are stopped (of the request's kind
/// only when it is concurrent), the identifiers recorded and the SIBs
/// started.
/// @return bit k set for the k-th NR cell of the NGAP host (the standalone
/// cells with a PLMN, in creation order) that started the warning
uint64_t nr_pws_write_replace(EnbCtx *enb, const PwsRequest *r);
/// Stops in the NR cells every running warning with @p all, else those
/// whose identifiers are @p message_id and @p serial.
/// @return bit k set for the k-th NR cell of the NGAP host that stopped one
uint64_t nr_pws_cancel(EnbCtx *enb, uint16_t message_id, uint16_t serial, int all);

#ifdef __cplusplus
}
#endif
