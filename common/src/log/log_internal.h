// Shared between the parts of the log.
#pragma once

#include "common/log.h"

#include <stddef.h>

/// Writes to the log file with the byte accounting and error keeping.
void log_file_write(LogCtx *ctx, const void *bytes, size_t len);
/// Frees the data array of a side-file block whose printer has not run.
void log_bin_block_release(LogData *block);
/// Hands a closed message to the writer, or prints it at once.
void log_writer_post_msg(LogCtx *ctx, LogMsg *msg);
/// Moves the captured text into the message's lines (when exporting).
void log_capture_to_lines(LogCtx *ctx, LogMsg *msg);
/// Frees the calling thread's open message, if any.
void log_clear_open_msg();
