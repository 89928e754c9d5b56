/// The console's line editor: one input byte at a time, the line redrawn
/// with ANSI cursor sequences, TAB completion and a history of 64 lines kept
/// in a file between runs.
///
/// Everything the editor prints goes through its print callback (the
/// console's printing function). Keys are handled on one thread (the
/// console's); the history is also saved from another thread, under
/// hist_lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LINE_EDITOR_BUF_SIZE = 4096,     ///< bytes of the line buffer (4095 characters)
    LINE_EDITOR_HISTORY = 64,        ///< lines of history
    LINE_EDITOR_CANDIDATES = 256,    ///< completion candidates
    LINE_EDITOR_PROMPT_SIZE = 256,   ///< bytes of the prompt copy
    LINE_EDITOR_COMPLETE_WIDTH = 80, ///< width of the candidate listing
};

struct MonCtx;
typedef struct LineEditor LineEditor;

/// printf-like output. Required.
typedef void LineEditorPrintFn(struct MonCtx *ctx, const char *format, ...)
        __attribute__((format(printf, 2, 3)));
/// Flushes the output. Required.
typedef void LineEditorFlushFn(struct MonCtx *ctx);
/// Called after a line was added to the history. Optional.
typedef void LineEditorEnteredFn(struct MonCtx *ctx);
/// Adds candidates (line_editor_add_candidate) for the text before the
/// cursor. Optional.
typedef void LineEditorCompleteFn(struct MonCtx *ctx, LineEditor *ed, const char *text);
/// Receives an entered line (valid during the call).
typedef void LineEditorLineFn(void *opaque, const char *line);

struct LineEditor {
    struct MonCtx *ctx;                       ///< handed back to the callbacks
    LineEditorPrintFn *print;                 ///< output
    LineEditorFlushFn *flush;                 ///< flush of the output
    LineEditorEnteredFn *entered;             ///< history changed
    LineEditorCompleteFn *complete;           ///< completion
    int32_t active;                           ///< a line is being read; keys are ignored otherwise
    char buf[LINE_EDITOR_BUF_SIZE];           ///< the line (characters)
    int32_t cursor;                           ///< edit position (characters from the start)
    int32_t len;                              ///< characters in the line
    char shown[LINE_EDITOR_BUF_SIZE];         ///< the line as shown on the screen
    int32_t shown_cursor;                     ///< screen cursor (columns after the prompt)
    int32_t shown_len;                        ///< characters shown
    int32_t esc_state;                        ///< 0 normal, 1 after ESC, 2 in a control sequence
    int32_t esc_param;                        ///< decimal parameter of the control sequence
    char *history[LINE_EDITOR_HISTORY];       ///< oldest first, unused slots null at the end
    int32_t hist_index;                       ///< browsed line, -1 when not browsing
    int32_t hist_modified;                    ///< the history changed since the last save
    pthread_mutex_t hist_lock;                ///< guards history, hist_modified
    char *candidates[LINE_EDITOR_CANDIDATES]; ///< completion candidates
    int32_t nb_candidates;                    ///< candidates in use
    LineEditorLineFn *on_line;                ///< entered-line callback
    void *on_line_opaque;                     ///< its argument
    char prompt[LINE_EDITOR_PROMPT_SIZE];     ///< the prompt
};

/// A new editor with hist_index -1. @return it, or null when out of memory.
LineEditor *line_editor_new(struct MonCtx *ctx, LineEditorPrintFn *print, LineEditorFlushFn *flush,
                            LineEditorEnteredFn *entered, LineEditorCompleteFn *complete);
/// Frees the history, the candidates, the lock and the editor (null accepted).
void line_editor_free(LineEditor *ed);
/// Starts reading a line: copies @p prompt, empties the line and the screen
/// copy, prints the prompt and becomes active.
void line_editor_start(LineEditor *ed, const char *prompt, LineEditorLineFn *on_line, void *opaque);
/// Handles one input byte (ignored while not active), then refreshes.
void line_editor_key(LineEditor *ed, int byte);
/// Adds a copy of @p text as a completion candidate while fewer than 256 are
/// there.
void line_editor_add_candidate(LineEditor *ed, const char *text);
/// Adds a line to the history as an entered line does (no callback).
void line_editor_history_add(LineEditor *ed, const char *line);
/// Number of history lines.
int line_editor_history_count(LineEditor *ed);
/// Loads the history from @p path (not through a symbolic link): the last
/// 64 non-empty lines; an absent, unreadable or empty file leaves it empty.
void line_editor_history_load(LineEditor *ed, const char *path);
/// Saves the history when it changed since the last save, one line each, to
/// @p path, created with mode 0600 and never through a symbolic link. Any
/// thread. @return 0, 1 when nothing had changed, -1 when the file could not
/// be written.
int line_editor_history_save(LineEditor *ed, const char *path);

#ifdef __cplusplus
}
#endif
