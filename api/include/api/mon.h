/// The console ("monitor"): the operator's command line.
///
/// A MonCtx holds the registered commands, parses a command line into
/// commands and arguments, runs their handlers and prints through
/// mon_printf(), which writes to standard output and mirrors every text to an
/// output hook. Several subsystems may register handlers under one command
/// name: all of them run, in chain order (the first registered, then the
/// later ones from the newest down).
///
/// Lines come from the terminal (the line editor of api/line_editor.h, fed by
/// the poll set), from mon_feed() and from mon_exec(). The remote API, when
/// present, registers its own commands with mon_cmd_add1()/mon_cmd_add_copy(),
/// feeds its "monitor" messages through mon_feed() and receives the output
/// through mon_set_output_hook(); nothing else is needed from the console.
///
/// Threads: everything runs on the main thread, except the history save and,
/// with a log context attached, the end of mon_destroy(), which run on the
/// log writer's thread. A handler registered with a mutex runs under it; the
/// output hook runs on the thread that prints.
#pragma once

#include "api/line_editor.h"
#include "common/log.h"
#include "common/pollset.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MonCtx MonCtx;

enum {
    MON_PROMPT_SIZE = 81,        ///< bytes of the prompt (80 characters)
    MON_MAX_TOKENS = 128,        ///< tokens of one command
    MON_MAX_TOKEN_LEN = 4095,    ///< characters of one token
    MON_READ_SIZE = 256,         ///< bytes read from the terminal at once
    MON_HISTORY_NAME_MAX = 4096, ///< bytes of the history file name
};

/// A command handler; argv[0] is the command word as typed.
/// @return 0, or -1 (the result is not used by the console)
typedef int MonCmdFn(MonCtx *ctx, int argc, char **argv);
/// Called with each line typed at the terminal before it runs.
typedef void MonLineHookFn(MonCtx *ctx, const char *line);
/// Receives every text printed through the console (format and arguments).
typedef void MonOutputHookFn(void *opaque, const char *format, va_list ap);
/// Ends a running status display (see mon_set_display_stop_cb()).
typedef void MonDisplayStopFn(MonCtx *ctx);

/// A row of a command table; a table ends with a row whose cmd_name is null.
typedef struct MonCmd {
    const char *cmd_name;  ///< command word; a leading "!" hides it from "help"
    const char *args;      ///< argument synopsis of the syntax message
    const char *help;      ///< one-line help
    MonCmdFn *cmd_func;    ///< handler. Required.
    const char *long_help; ///< longer help of the syntax message, or null
} MonCmd;

/// A registered handler.
typedef struct MonCmdEntry {
    MonCmd cmd;               ///< copy of the row
    struct MonCmdEntry *next; ///< next handler of the same name, or null
    uint8_t own;              ///< owns copies of its strings and has its own opaque
    void *opaque;             ///< the handler's user pointer (when own)
    pthread_mutex_t *mutex;   ///< held while the handler runs, or null
} MonCmdEntry;

struct MonCtx {
    MonCmdEntry *cmds;            ///< one head per distinct name
    int cmd_cap;                  ///< slots of cmds
    int cmd_count;                ///< heads in use
    MonCmdEntry *current;         ///< the handler running, else null
    void *opaque;                 ///< the console's default user pointer
    uint8_t sorted;               ///< cmds is sorted by name
    uint8_t tty;                  ///< the console owns the terminal
    uint8_t suspended;            ///< the prompt is not shown again after a command
    int32_t fd;                   ///< standard input (0) while reading the terminal, else -1
    char prompt[MON_PROMPT_SIZE]; ///< the prompt
    LineEditor *editor;           ///< line editor, null without a terminal
    MonLineHookFn *line_hook;     ///< called before each typed line runs
    char *history_path;           ///< history file, or null
    MonOutputHookFn *output_hook; ///< receives every printed text, or null
    void *output_opaque;          ///< its argument
    LogCtx *log;                  ///< attached log context, or null
    int log_destroy_handler;      ///< log-writer handler of the end, -1 when none
    int log_save_handler;         ///< log-writer handler of the history save, -1 when none
    PollEntry *poll_entry;        ///< standard input in the poll set, or null
    char *version;                ///< text of "version", or null
    MonDisplayStopFn *display_stop; ///< called for a key typed while input is suspended
    struct termios saved_attr;    ///< terminal attributes before the console
};

/// Creates the console: registers every row of @p rows (may be null), then
/// "version". With @p tty it takes the terminal (raw mode, restored at exit
/// and by mon_destroy) and creates the line editor; with @p history_name the
/// history file is named from it (".%s_history" beside its directory part)
/// and loaded. @return the console, or null when out of memory or when the
/// terminal cannot be set up.
MonCtx *mon_create(const MonCmd *rows, int tty, const char *prompt, const char *history_name);
/// Registers one row (its name and handler asserted). A name already
/// registered (compared without the leading "!") gets a new entry right after
/// the head of its chain. @return the entry, valid until the next
/// registration, or null when out of memory.
MonCmdEntry *mon_cmd_add1(MonCtx *ctx, const MonCmd *row);
/// Registers a command from copies of the strings (null stays null), with its
/// own @p opaque and optional @p mutex. @return the entry, or null.
MonCmdEntry *mon_cmd_add_copy(MonCtx *ctx, const char *name, const char *args, const char *help,
                              MonCmdFn *func, const char *long_help, void *opaque,
                              pthread_mutex_t *mutex);
/// Attaches the log context: registers the console's log-writer handlers
/// (end, history save) and the command "log"; with @p func a second "log"
/// handler with its own @p opaque is chained. @return 0, or -1 when the log
/// has no free handler slot (nothing attached).
int mon_set_log(MonCtx *ctx, LogCtx *log, MonCmdFn *func, void *opaque);
void mon_set_opaque(MonCtx *ctx, void *opaque);
/// Copies at most 80 characters of @p text.
void mon_set_prompt(MonCtx *ctx, const char *text);
void mon_set_line_hook(MonCtx *ctx, MonLineHookFn *func);
void mon_set_output_hook(MonCtx *ctx, MonOutputHookFn *func, void *opaque);
/// A status display suspends the console's input while it runs; a key typed
/// at the terminal then calls @p func (the key is not kept), which ends the
/// display and resumes the input. Null removes it.
void mon_set_display_stop_cb(MonCtx *ctx, MonDisplayStopFn *func);
/// Sets the text printed by "version" (copied; a newline is added when it
/// has none).
void mon_set_version(MonCtx *ctx, const char *text);
/// The running handler's own opaque when its entry has one, else the
/// console's.
void *mon_get_opaque(MonCtx *ctx);
/// printf to the output hook (when set), then to standard output.
void mon_printf(MonCtx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
void mon_vprintf(MonCtx *ctx, const char *format, va_list ap);
/// Runs a command line: commands separated by ";", each handler of each
/// command's chain in order. "Syntax error" or "Unknown command: %s" drop
/// the rest of the line.
void mon_exec(MonCtx *ctx, const char *line);
/// Handler of "help": the command list, or the syntax of argv[1].
int mon_help(MonCtx *ctx, int argc, char **argv);
/// Prints "Syntax: %s %s" and the help texts of the command's handlers, or
/// "Unknown command: %s".
void mon_cmd_print_syntax(MonCtx *ctx, const char *name);
/// Suspends (1) or resumes (0) input; resuming shows the prompt again.
void mon_set_input_suspended(MonCtx *ctx, int flag);
/// With a terminal, shows the prompt and starts reading a line.
void mon_prompt(MonCtx *ctx);
/// Hands each character of @p text to the line editor as if typed (nothing
/// without an editor).
void mon_feed(MonCtx *ctx, const char *text);
/// Adds standard input to @p set when the console reads the terminal.
void mon_attach_pollset(MonCtx *ctx, PollSet *set);
/// Stops reading; then (on the log writer's thread when a log is attached)
/// saves the history, frees the editor, restores the terminal and frees the
/// console. Null is accepted.
void mon_destroy(MonCtx *ctx);

/// The history file name for @p name: "%.*s.%s_history" (directory part with
/// its "/", last component) or ".%s_history". @return a new text (tvk_free),
/// or null when out of memory.
char *mon_history_path(const char *name);

/// Splits the command at the start of @p line into at most 128 tokens
/// (tvk_malloc'ed strings, freed with mon_tokens_free).
/// @param[out] end position of the ";" or of the end of the line
/// @return the token count, or -1 on a syntax error (nothing to free)
int mon_tokenize(const char *line, char **argv, const char **end);
void mon_tokens_free(int argc, char **argv);

#ifdef __cplusplus
}
#endif
