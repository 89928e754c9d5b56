// Console command registry, command-line parsing and execution.
#include "api/mon.h"

#include "mon_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <type_traits>

static_assert(std::is_standard_layout_v<MonCtx>);

/* ---- Tokens ---- */

static int
is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void
mon_tokens_free(int argc, char **argv)
{
    for (int i = 0; i < argc; i++)
        tvk_free(argv[i]);
}

int
mon_tokenize(const char *line, char **argv, const char **end)
{
    static thread_local char tok[MON_MAX_TOKEN_LEN + 1];
    const char *p = line;
    int argc = 0;
    for (;;) {
        while (is_blank((unsigned char)*p))
            p++;
        if (*p == 0 || *p == ';')
            break;
        if (argc == MON_MAX_TOKENS)
            goto fail;
        int n = 0;
        if (*p == '"' || *p == '\'') {
            const char quote = *p++;
            for (;;) {
                char c = *p;
                if (c == 0)
                    goto fail;
                if (c == quote) {
                    p++;
                    break;
                }
                if (c == '\\') {
                    switch (p[1]) {
                    case 'n':
                        c = '\n';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case '"':
                    case '\'':
                        c = p[1];
                        break;
                    default:
                        goto fail;
                    }
                    p += 2;
                } else {
                    p++;
                }
                if (n == MON_MAX_TOKEN_LEN)
                    goto fail;
                tok[n++] = c;
            }
        } else {
            while (*p && !is_blank((unsigned char)*p) && *p != ';') {
                if (n == MON_MAX_TOKEN_LEN)
                    goto fail;
                tok[n++] = *p++;
            }
        }
        char *s = static_cast<char *>(tvk_malloc((size_t)n + 1));
        if (!s)
            goto fail;
        memcpy(s, tok, (size_t)n);
        s[n] = 0;
        argv[argc++] = s;
    }
    argv[argc] = nullptr;
    if (end)
        *end = p;
    return argc;
fail:
    mon_tokens_free(argc, argv);
    return -1;
}

/* ---- Registry ---- */

static const char *
bare_name(const char *name)
{
    return name[0] == '!' ? name + 1 : name;
}

int
mon_find_head(MonCtx *ctx, const char *name)
{
    const char *want = bare_name(name);
    for (int i = 0; i < ctx->cmd_count; i++) {
        if (!strcmp(bare_name(ctx->cmds[i].cmd.cmd_name), want))
            return i;
    }
    return -1;
}

MonCmdEntry *
mon_cmd_add1(MonCtx *ctx, const MonCmd *row)
{
    const MonCmd *cp = row;
    TVK_ASSERT(cp->cmd_name);
    TVK_ASSERT(cp->cmd_func);
    const int i = mon_find_head(ctx, cp->cmd_name);
    if (i >= 0) {
        MonCmdEntry *e = tvk_new<MonCmdEntry>();
        if (!e)
            return nullptr;
        e->cmd = *cp;
        e->next = ctx->cmds[i].next;
        ctx->cmds[i].next = e;
        return e;
    }
    void *arr = ctx->cmds;
    if (tvk_array_grow(&arr, sizeof(MonCmdEntry), &ctx->cmd_cap, ctx->cmd_count + 1, 1) < 0)
        return nullptr;
    ctx->cmds = static_cast<MonCmdEntry *>(arr);
    MonCmdEntry *e = &ctx->cmds[ctx->cmd_count++];
    memset(e, 0, sizeof(*e));
    e->cmd = *cp;
    ctx->sorted = 0;
    return e;
}

static char *
dup_or_null(const char *s, int *failed)
{
    if (!s)
        return nullptr;
    char *d = tvk_strdup(s);
    if (!d)
        *failed = 1;
    return d;
}

static void
entry_free_strings(MonCmdEntry *e)
{
    if (!e->own)
        return;
    tvk_free(const_cast<char *>(e->cmd.cmd_name));
    tvk_free(const_cast<char *>(e->cmd.args));
    tvk_free(const_cast<char *>(e->cmd.help));
    tvk_free(const_cast<char *>(e->cmd.long_help));
}

MonCmdEntry *
mon_cmd_add_copy(MonCtx *ctx, const char *name, const char *args, const char *help, MonCmdFn *func,
                 const char *long_help, void *opaque, pthread_mutex_t *mutex)
{
    TVK_ASSERT(name);
    int failed = 0;
    MonCmd row;
    row.cmd_name = dup_or_null(name, &failed);
    row.args = dup_or_null(args, &failed);
    row.help = dup_or_null(help, &failed);
    row.cmd_func = func;
    row.long_help = dup_or_null(long_help, &failed);
    MonCmdEntry *e = failed ? nullptr : mon_cmd_add1(ctx, &row);
    if (!e) {
        MonCmdEntry tmp{};
        tmp.cmd = row;
        tmp.own = 1;
        entry_free_strings(&tmp);
        return nullptr;
    }
    e->own = 1;
    e->opaque = opaque;
    e->mutex = mutex;
    return e;
}

void
mon_entries_free(MonCtx *ctx)
{
    for (int i = 0; i < ctx->cmd_count; i++) {
        MonCmdEntry *head = &ctx->cmds[i];
        MonCmdEntry *e = head->next;
        while (e) {
            MonCmdEntry *next = e->next;
            entry_free_strings(e);
            tvk_free(e);
            e = next;
        }
        entry_free_strings(head);
    }
    tvk_free(ctx->cmds);
    ctx->cmds = nullptr;
    ctx->cmd_count = ctx->cmd_cap = 0;
}

/* ---- Setters ---- */

void
mon_set_opaque(MonCtx *ctx, void *opaque)
{
    ctx->opaque = opaque;
}

void
mon_set_prompt(MonCtx *ctx, const char *text)
{
    tvk_strcpy_bounded(ctx->prompt, sizeof(ctx->prompt), text ? text : "");
}

void
mon_set_line_hook(MonCtx *ctx, MonLineHookFn *func)
{
    ctx->line_hook = func;
}

void
mon_set_output_hook(MonCtx *ctx, MonOutputHookFn *func, void *opaque)
{
    ctx->output_hook = func;
    ctx->output_opaque = opaque;
}

void
mon_set_version(MonCtx *ctx, const char *text)
{
    tvk_free(ctx->version);
    ctx->version = nullptr;
    if (!text)
        return;
    const size_t n = strlen(text);
    ctx->version = tvk_asprintf("%s%s", text, n && text[n - 1] == '\n' ? "" : "\n");
}

void *
mon_get_opaque(MonCtx *ctx)
{
    if (ctx->current && ctx->current->own)
        return ctx->current->opaque;
    return ctx->opaque;
}

/* ---- Output ---- */

void
mon_vprintf(MonCtx *ctx, const char *format, va_list ap)
{
    if (ctx->output_hook) {
        va_list hook_ap;
        va_copy(hook_ap, ap);
        ctx->output_hook(ctx->output_opaque, format, hook_ap);
        va_end(hook_ap);
    }
    vfprintf(stdout, format, ap);
}

void
mon_printf(MonCtx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    mon_vprintf(ctx, format, ap);
    va_end(ap);
}

/* ---- Execution ---- */

void
mon_exec(MonCtx *ctx, const char *line)
{
    const char *p = line;
    while (*p) {
        char *argv[MON_MAX_TOKENS + 1];
        const char *end;
        const int argc = mon_tokenize(p, argv, &end);
        if (argc < 0) {
            mon_printf(ctx, "Syntax error\n");
            return;
        }
        p = *end ? end + 1 : end;
        if (argc == 0)
            continue;
        const int i = mon_find_head(ctx, argv[0]);
        if (i < 0) {
            mon_printf(ctx, "Unknown command: %s\n", argv[0]);
            mon_tokens_free(argc, argv);
            return;
        }
        // The head is copied: a handler may register commands, which moves
        // the heads.
        MonCmdEntry head = ctx->cmds[i];
        for (MonCmdEntry *e = &head; e;) {
            MonCmdEntry *next = e->next;
            ctx->current = e;
            if (e->mutex)
                pthread_mutex_lock(e->mutex);
            e->cmd.cmd_func(ctx, argc, argv);
            if (e->mutex)
                pthread_mutex_unlock(e->mutex);
            e = next;
        }
        ctx->current = nullptr;
        mon_tokens_free(argc, argv);
    }
}

void
mon_cmd_print_syntax(MonCtx *ctx, const char *name)
{
    const int i = mon_find_head(ctx, name);
    if (i < 0) {
        mon_printf(ctx, "Unknown command: %s\n", name);
        return;
    }
    const MonCmdEntry *head = &ctx->cmds[i];
    mon_printf(ctx, "Syntax: %s %s\n", bare_name(head->cmd.cmd_name),
               head->cmd.args ? head->cmd.args : "");
    for (const MonCmdEntry *e = head; e; e = e->next) {
        const char *text = e->cmd.long_help ? e->cmd.long_help : e->cmd.help;
        if (text)
            mon_printf(ctx, "%s\n", text);
    }
}

static int
cmp_entries(const void *a, const void *b)
{
    return strcasecmp(static_cast<const MonCmdEntry *>(a)->cmd.cmd_name,
                      static_cast<const MonCmdEntry *>(b)->cmd.cmd_name);
}

int
mon_help(MonCtx *ctx, int argc, char **argv)
{
    if (argc >= 2) {
        mon_cmd_print_syntax(ctx, argv[1]);
        return 0;
    }
    if (!ctx->sorted) {
        // Sorting moves the heads: the running handler's head is a copy.
        qsort(ctx->cmds, (size_t)ctx->cmd_count, sizeof(MonCmdEntry), cmp_entries);
        ctx->sorted = 1;
    }
    for (int i = 0; i < ctx->cmd_count; i++) {
        const MonCmdEntry *head = &ctx->cmds[i];
        if (head->cmd.cmd_name[0] == '!')
            continue;
        mon_printf(ctx, "%-16s %s\n", head->cmd.cmd_name, head->cmd.help ? head->cmd.help : "");
        for (const MonCmdEntry *e = head->next; e; e = e->next) {
            if (e->cmd.help)
                mon_printf(ctx, "%17s%s\n", "", e->cmd.help);
        }
    }
    return 0;
}

/* ---- Built-in commands ---- */

static int
mon_version_cmd(MonCtx *ctx, int, char **)
{
    if (ctx->version)
        mon_printf(ctx, "%s", ctx->version);
    return 0;
}

static void
log_print(void *opaque, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    mon_vprintf(static_cast<MonCtx *>(opaque), format, ap);
    va_end(ap);
}

static int
mon_log_cmd(MonCtx *ctx, int argc, char **argv)
{
    if (!ctx->log)
        return -1;
    if (argc == 1) {
        lte_log_print_settings(ctx->log, log_print, ctx);
        return 0;
    }
    if (argc == 2)
        return lte_log_parse_options(ctx->log, argv[1], 0) < 0 ? -1 : 0;
    mon_cmd_print_syntax(ctx, argv[0]);
    return -1;
}

static const MonCmd mon_version_row = {"version", "", "Show version", mon_version_cmd, nullptr};
static const MonCmd mon_log_row = {
        "log", "options", "change the log options", mon_log_cmd,
        "Change the log options. Same syntax as in the configuration file. If no option is "
        "given, show the current log status."};

MonCtx *
mon_create(const MonCmd *rows, int tty, const char *prompt, const char *history_name)
{
    MonCtx *ctx = tvk_new<MonCtx>();
    if (!ctx)
        return nullptr;
    ctx->fd = -1;
    ctx->log_destroy_handler = -1;
    ctx->log_save_handler = -1;
    mon_set_prompt(ctx, prompt);
    for (const MonCmd *r = rows; r && r->cmd_name; r++) {
        if (!mon_cmd_add1(ctx, r))
            goto fail;
    }
    if (!mon_cmd_add1(ctx, &mon_version_row))
        goto fail;
    if (tty && mon_tty_open(ctx, history_name) < 0)
        goto fail;
    return ctx;
fail:
    mon_entries_free(ctx);
    tvk_free(ctx);
    return nullptr;
}

int
mon_set_log(MonCtx *ctx, LogCtx *log, MonCmdFn *func, void *opaque)
{
    const int end_handler = lte_log_add_handler(log, mon_log_end_handler, ctx);
    if (end_handler < 0)
        return -1;
    const int save_handler = lte_log_add_handler(log, mon_log_save_handler, ctx);
    if (save_handler < 0) {
        log->writer->handlers[end_handler].cb = nullptr;
        return -1;
    }
    ctx->log = log;
    ctx->log_destroy_handler = end_handler;
    ctx->log_save_handler = save_handler;
    mon_cmd_add1(ctx, &mon_log_row);
    if (func)
        mon_cmd_add_copy(ctx, "log", nullptr, nullptr, func, nullptr, opaque, nullptr);
    return 0;
}

void
mon_free_all(MonCtx *ctx)
{
    mon_entries_free(ctx);
    tvk_free(ctx->version);
    tvk_free(ctx);
}
