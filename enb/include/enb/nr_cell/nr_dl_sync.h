/// Synchronisation of an NR cell on a donor NR cell: a receive stream that
/// is a slave of the RF port's stream, fed with the same samples, and an NR
/// demodulator in synchronisation mode on it. The events of that receiver
/// come to nr_cell_dl_sync_event_cb() on the stream's threads.
#pragma once

#include "enb/nr_cell/nr_cell.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Set-up at cell start, when the cell has a `dl_sync` object: reads
/// `ssb_period` (5, 10, 20, 40, 80 or 160 ms), `ssb_nr_arfcn` and
/// `pci_blacklist`, creates the slave stream and the receiver. Errors end the
/// process (status 10 for a bad value, 1 for a set-up failure).
void nr_cell_dl_sync_init(NrCell *cell, const JSONValue *dl_sync);
/// Frees the receiver and the stream (cell end).
void nr_cell_dl_sync_end(NrCell *cell);
/// The RF port's received samples, also for the synchronisation streams of
/// its NR cells (the port's read thread).
void nr_cell_dl_sync_feed(RfPort *port, const CFloat *const *samples, int n);
/// Owner callback of the synchronisation receiver.
void nr_cell_dl_sync_event_cb(void *owner, NrDemodEvent *ev);

#ifdef __cplusplus
}
#endif
