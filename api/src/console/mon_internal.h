// Shared between the console's registry and its terminal side.
#pragma once

#include "api/mon.h"

// Index of the head of @p name's chain (compared without the leading "!"),
// -1 when there is none.
int mon_find_head(MonCtx *ctx, const char *name);
// Frees every entry and the head array.
void mon_entries_free(MonCtx *ctx);
// Frees the entries, the version text and the context.
void mon_free_all(MonCtx *ctx);
// Takes the terminal, creates the editor and loads the history. Falls back
// to no terminal (0) when standard input is not one. @return 0, or -1 when
// out of memory.
int mon_tty_open(MonCtx *ctx, const char *history_name);
// Log-writer handlers: the end of the console and the history save.
int mon_log_end_handler(void *opaque);
int mon_log_save_handler(void *opaque);
