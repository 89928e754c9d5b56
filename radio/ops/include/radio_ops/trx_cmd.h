/// The radio's console commands ("rx_gain", "tx_gain", "abs_tx_power",
/// "rf_info", "rf_cal", "!rf") and remote-API messages ("rf", "rf_gain",
/// "rf_power", "trx", "trx_iq_dump", "tx_power", the event "trx" and the
/// radio part of "stats"). Their opaque is the driver state.
#pragma once

#include "api/com.h"
#include "api/mon.h"
#include "radio/trx.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Registers the console commands on @p mon. Long driver calls ("rf_info",
/// "rf_cal") run on their own threads with console input suspended; their
/// results are printed by trx_poll_events().
void trx_register_console(MonCtx *mon, TrxDriverState *s);
/// Registers the event "trx" and the messages on @p com, and the radio
/// statistics as the hook of "stats" (a base-station statistics hook calls
/// trx_stats_com_hook() itself instead).
void trx_register_remote(ComServer *com, TrxDriverState *s);
/// The radio part of a "stats" request: options "rf" and "samples" keep a
/// subscriber per connection; the reply gets "rf", "samples" and the
/// channel lists. @p req->opaque is the driver state.
void trx_stats_com_hook(ComRequest *req, int type);
/// Replaces the function that starts the "RF_INFO" and "RF_CAL" threads
/// (dsu_thread_start(); null restores it). For tests of a failing start.
void trx_cmd_set_thread_starter(int (*start)(struct DsuThread **out, void *(*fn)(void *),
                                             void *opaque));
/// Forgets the console and the remote API (before they are destroyed) and
/// frees what the registrations hold.
void trx_unregister(TrxDriverState *s);

#ifdef __cplusplus
}
#endif
