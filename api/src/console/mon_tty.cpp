// The console's terminal: raw mode, the line editor's callbacks, reading
// standard input from the poll set, the history file and the end.
#include "mon_internal.h"

#include "api/mon.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The attributes restored at exit: one terminal per process.
static struct termios exit_attr;
static int exit_attr_valid;
static int exit_registered;

static void
restore_at_exit(void)
{
    if (exit_attr_valid)
        tcsetattr(STDIN_FILENO, TCSANOW, &exit_attr);
}

static void
tty_restore(MonCtx *ctx)
{
    if (!ctx->tty)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &ctx->saved_attr);
    exit_attr_valid = 0;
    ctx->tty = 0;
}

// Raw-like input with the signal keys kept, so that Ctrl-C still stops the
// program. The descriptor stays blocking: on a terminal standard output
// usually shares its open file description, and a non-blocking one would
// make printf drop text on EAGAIN. Reads only follow POLLIN and return what
// is there (VMIN 1, VTIME 0).
static int
tty_setup(MonCtx *ctx)
{
    if (tcgetattr(STDIN_FILENO, &ctx->saved_attr) < 0)
        return -1;
    struct termios t = ctx->saved_attr;
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag |= OPOST;
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | IEXTEN);
    t.c_lflag |= ISIG;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) < 0)
        return -1;
    exit_attr = ctx->saved_attr;
    exit_attr_valid = 1;
    if (!exit_registered) {
        exit_registered = 1;
        atexit(restore_at_exit);
    }
    ctx->tty = 1;
    return 0;
}

char *
mon_history_path(const char *name)
{
    const char *slash = strrchr(name, '/');
    if (slash)
        return tvk_asprintf("%.*s.%s_history", (int)(slash + 1 - name), name, slash + 1);
    return tvk_asprintf(".%s_history", name);
}

/* ---- Editor callbacks ---- */

static void
ed_print(MonCtx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    mon_vprintf(ctx, format, ap);
    va_end(ap);
}

static void
ed_flush(MonCtx *)
{
    fflush(stdout);
}

static void
ed_entered(MonCtx *ctx)
{
    if (!ctx->history_path)
        return;
    if (ctx->log && ctx->log_save_handler >= 0)
        lte_log_run_handler(ctx->log, ctx->log_save_handler);
    else
        line_editor_history_save(ctx->editor, ctx->history_path);
}

// Candidates: the rest of every command name that starts with the first
// word of the text.
static void
ed_complete(MonCtx *ctx, LineEditor *ed, const char *text)
{
    char *argv[MON_MAX_TOKENS + 1];
    const int argc = mon_tokenize(text, argv, nullptr);
    if (argc < 0)
        return;
    const char *word = argc > 0 ? argv[0] : "";
    const size_t n = strlen(word);
    for (int i = 0; i < ctx->cmd_count; i++) {
        const char *name = ctx->cmds[i].cmd.cmd_name;
        if (!strncmp(name, word, n))
            line_editor_add_candidate(ed, name + n);
    }
    mon_tokens_free(argc, argv);
}

static void
on_line(void *opaque, const char *line)
{
    MonCtx *ctx = static_cast<MonCtx *>(opaque);
    if (ctx->line_hook)
        ctx->line_hook(ctx, line);
    mon_exec(ctx, line);
    fflush(stdout);
    if (!ctx->suspended)
        mon_prompt(ctx);
}

int
mon_tty_open(MonCtx *ctx, const char *history_name)
{
    if (!isatty(STDIN_FILENO) || tty_setup(ctx) < 0)
        return 0; // no terminal: the console only runs lines it is given
    ctx->editor = line_editor_new(ctx, ed_print, ed_flush, ed_entered, ed_complete);
    if (!ctx->editor)
        goto fail;
    if (history_name) {
        ctx->history_path = mon_history_path(history_name);
        if (!ctx->history_path)
            goto fail;
        line_editor_history_load(ctx->editor, ctx->history_path);
    }
    ctx->fd = STDIN_FILENO;
    return 0;
fail:
    line_editor_free(ctx->editor);
    ctx->editor = nullptr;
    tty_restore(ctx);
    return -1;
}

/* ---- Input ---- */

void
mon_prompt(MonCtx *ctx)
{
    if (ctx->editor)
        line_editor_start(ctx->editor, ctx->prompt, on_line, ctx);
}

void
mon_set_input_suspended(MonCtx *ctx, int flag)
{
    flag = flag != 0;
    if (flag == ctx->suspended)
        return;
    ctx->suspended = (uint8_t)flag;
    if (!flag)
        mon_prompt(ctx);
}

void
mon_set_display_stop_cb(MonCtx *ctx, MonDisplayStopFn *func)
{
    ctx->display_stop = func;
}

void
mon_feed(MonCtx *ctx, const char *text)
{
    if (!ctx->editor)
        return;
    for (const char *p = text; *p; p++)
        line_editor_key(ctx->editor, (unsigned char)*p);
}

static void
stop_reading(MonCtx *ctx)
{
    ctx->fd = -1;
    lte_pollfd_delete(ctx->poll_entry);
    ctx->poll_entry = nullptr;
}

static void
stdin_ready(void *opaque, PollEntry *, int)
{
    MonCtx *ctx = static_cast<MonCtx *>(opaque);
    unsigned char buf[MON_READ_SIZE];
    const ssize_t n = read(ctx->fd, buf, sizeof(buf));
    if (n > 0) {
        if (ctx->suspended && ctx->display_stop) {
            ctx->display_stop(ctx);
            return;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (ctx->editor)
                line_editor_key(ctx->editor, buf[i]);
        }
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // End of file (hang-up) or a read error: never poll it again.
    stop_reading(ctx);
}

void
mon_attach_pollset(MonCtx *ctx, PollSet *set)
{
    if (ctx->fd < 0 || ctx->poll_entry)
        return;
    ctx->poll_entry = lte_pollfd_add(set, ctx->fd, POLLIN, stdin_ready, ctx);
}

/* ---- End ---- */

int
mon_log_save_handler(void *opaque)
{
    MonCtx *ctx = static_cast<MonCtx *>(opaque);
    if (ctx->editor && ctx->history_path)
        line_editor_history_save(ctx->editor, ctx->history_path);
    return 0;
}

// Runs on the log writer's thread when the log has one, after any history
// save posted before it.
int
mon_log_end_handler(void *opaque)
{
    MonCtx *ctx = static_cast<MonCtx *>(opaque);
    if (ctx->editor && ctx->history_path)
        line_editor_history_save(ctx->editor, ctx->history_path);
    line_editor_free(ctx->editor);
    ctx->editor = nullptr;
    tty_restore(ctx);
    // The slots must not call into the freed console again (a save posted
    // together with the end runs after it).
    if (ctx->log) {
        if (ctx->log_save_handler >= 0)
            ctx->log->writer->handlers[ctx->log_save_handler].cb = nullptr;
        if (ctx->log_destroy_handler >= 0)
            ctx->log->writer->handlers[ctx->log_destroy_handler].cb = nullptr;
    }
    tvk_free(ctx->history_path);
    mon_free_all(ctx);
    return 0;
}

void
mon_destroy(MonCtx *ctx)
{
    if (!ctx)
        return;
    stop_reading(ctx);
    if (ctx->log && ctx->log_destroy_handler >= 0)
        lte_log_run_handler(ctx->log, ctx->log_destroy_handler);
    else
        mon_log_end_handler(ctx);
}
