// The console's line editor.
#include "api/line_editor.h"

#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    LINE_MAX_CHARS = LINE_EDITOR_BUF_SIZE - 1,
    // A history file is 64 lines; more than this is not read (only its end
    // would be kept anyway).
    HISTORY_FILE_MAX = 4 << 20,
};

LineEditor *
line_editor_new(struct MonCtx *ctx, LineEditorPrintFn *print, LineEditorFlushFn *flush,
                LineEditorEnteredFn *entered, LineEditorCompleteFn *complete)
{
    LineEditor *ed = tvk_new<LineEditor>();
    if (!ed)
        return nullptr;
    ed->ctx = ctx;
    ed->print = print;
    ed->flush = flush;
    ed->entered = entered;
    ed->complete = complete;
    ed->hist_index = -1;
    pthread_mutex_init(&ed->hist_lock, nullptr);
    return ed;
}

static void
candidates_clear(LineEditor *ed)
{
    for (int i = 0; i < ed->nb_candidates; i++)
        tvk_free(ed->candidates[i]);
    ed->nb_candidates = 0;
}

void
line_editor_free(LineEditor *ed)
{
    if (!ed)
        return;
    for (char *&h : ed->history) {
        tvk_free(h);
        h = nullptr;
    }
    candidates_clear(ed);
    pthread_mutex_destroy(&ed->hist_lock);
    tvk_free(ed);
}

void
line_editor_start(LineEditor *ed, const char *prompt, LineEditorLineFn *on_line, void *opaque)
{
    tvk_strcpy_bounded(ed->prompt, sizeof(ed->prompt), prompt ? prompt : "");
    ed->len = ed->cursor = 0;
    ed->shown_len = ed->shown_cursor = 0;
    ed->esc_state = 0;
    ed->on_line = on_line;
    ed->on_line_opaque = opaque;
    ed->print(ed->ctx, "%s", ed->prompt);
    ed->flush(ed->ctx);
    ed->active = 1;
}

void
line_editor_add_candidate(LineEditor *ed, const char *text)
{
    if (ed->nb_candidates >= LINE_EDITOR_CANDIDATES)
        return;
    char *s = tvk_strdup(text);
    if (s)
        ed->candidates[ed->nb_candidates++] = s;
}

/* ---- History ---- */

static int
history_count_locked(const LineEditor *ed)
{
    int n = 0;
    while (n < LINE_EDITOR_HISTORY && ed->history[n])
        n++;
    return n;
}

int
line_editor_history_count(LineEditor *ed)
{
    pthread_mutex_lock(&ed->hist_lock);
    const int n = history_count_locked(ed);
    pthread_mutex_unlock(&ed->hist_lock);
    return n;
}

// Appends a line as the newest, dropping the oldest when all slots are used.
static void
history_append_locked(LineEditor *ed, char *line)
{
    int n = history_count_locked(ed);
    if (n == LINE_EDITOR_HISTORY) {
        tvk_free(ed->history[0]);
        memmove(&ed->history[0], &ed->history[1], sizeof(char *) * (LINE_EDITOR_HISTORY - 1));
        n--;
    }
    ed->history[n] = line;
}

static void
history_add_locked(LineEditor *ed, const char *line)
{
    const int n = history_count_locked(ed);
    for (int i = 0; i < n; i++) {
        if (!strcmp(ed->history[i], line)) {
            char *same = ed->history[i];
            memmove(&ed->history[i], &ed->history[i + 1], sizeof(char *) * (size_t)(n - 1 - i));
            ed->history[n - 1] = same;
            return;
        }
    }
    char *copy = tvk_strdup(line);
    if (copy)
        history_append_locked(ed, copy);
}

void
line_editor_history_add(LineEditor *ed, const char *line)
{
    if (!*line)
        return;
    pthread_mutex_lock(&ed->hist_lock);
    history_add_locked(ed, line);
    ed->hist_modified = 1;
    pthread_mutex_unlock(&ed->hist_lock);
}

// The file is never followed through a symbolic link, and only a regular
// file is read or written (a FIFO would block the writer's thread).
static int
history_open(const char *path, int flags)
{
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void
line_editor_history_load(LineEditor *ed, const char *path)
{
    const int fd = history_open(path, O_RDONLY);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > HISTORY_FILE_MAX)
        lseek(fd, st.st_size - HISTORY_FILE_MAX, SEEK_SET);
    TvkBuf b;
    tvk_buf_init_empty(&b);
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || tvk_buf_append(&b, chunk, (size_t)n) < 0 || b.len >= HISTORY_FILE_MAX)
            break;
    }
    close(fd);
    pthread_mutex_lock(&ed->hist_lock);
    const char *p = reinterpret_cast<const char *>(b.data);
    const char *end = p + b.len;
    while (p < end) {
        const char *q = p;
        while (q < end && *q != '\n' && *q != 0)
            q++;
        size_t n = (size_t)(q - p);
        if (n > LINE_MAX_CHARS)
            n = LINE_MAX_CHARS;
        if (n) {
            char *line = static_cast<char *>(tvk_malloc(n + 1));
            if (line) {
                memcpy(line, p, n);
                line[n] = 0;
                history_append_locked(ed, line);
            }
        }
        p = q + 1;
    }
    pthread_mutex_unlock(&ed->hist_lock);
    tvk_buf_free(&b);
}

int
line_editor_history_save(LineEditor *ed, const char *path)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    pthread_mutex_lock(&ed->hist_lock);
    if (!ed->hist_modified) {
        pthread_mutex_unlock(&ed->hist_lock);
        return 1;
    }
    for (int i = 0; i < LINE_EDITOR_HISTORY && ed->history[i]; i++)
        tvk_buf_printf(&b, "%s\n", ed->history[i]);
    ed->hist_modified = 0;
    pthread_mutex_unlock(&ed->hist_lock);

    int ret = -1;
    const int fd = history_open(path, O_WRONLY | O_CREAT);
    if (fd >= 0) {
        // An older file may have been readable by others.
        fchmod(fd, 0600);
        if (ftruncate(fd, 0) == 0) {
            size_t off = 0;
            ret = 0;
            while (off < b.len) {
                const ssize_t n = write(fd, b.data + off, b.len - off);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    ret = -1;
                    break;
                }
                off += (size_t)n;
            }
        }
        close(fd);
    }
    tvk_buf_free(&b);
    return ret;
}

/* ---- Editing ---- */

static void
set_line(LineEditor *ed, const char *text)
{
    size_t n = strlen(text);
    if (n > LINE_MAX_CHARS)
        n = LINE_MAX_CHARS;
    memcpy(ed->buf, text, n);
    ed->len = ed->cursor = (int32_t)n;
}

static void
insert(LineEditor *ed, const char *text, size_t n)
{
    for (size_t i = 0; i < n && ed->len < LINE_MAX_CHARS; i++) {
        memmove(ed->buf + ed->cursor + 1, ed->buf + ed->cursor, (size_t)(ed->len - ed->cursor));
        ed->buf[ed->cursor++] = text[i];
        ed->len++;
    }
}

static void
delete_range(LineEditor *ed, int from, int to)
{
    if (to <= from)
        return;
    memmove(ed->buf + from, ed->buf + to, (size_t)(ed->len - to));
    ed->len -= to - from;
    if (ed->cursor > to)
        ed->cursor -= to - from;
    else if (ed->cursor > from)
        ed->cursor = from;
}

static void
history_prev(LineEditor *ed)
{
    pthread_mutex_lock(&ed->hist_lock);
    const int n = history_count_locked(ed);
    if (ed->hist_index < 0 && n > 0)
        ed->hist_index = n;
    if (ed->hist_index > 0) {
        ed->hist_index--;
        set_line(ed, ed->history[ed->hist_index]);
    }
    pthread_mutex_unlock(&ed->hist_lock);
}

static void
history_next(LineEditor *ed)
{
    if (ed->hist_index < 0)
        return;
    pthread_mutex_lock(&ed->hist_lock);
    const int n = history_count_locked(ed);
    ed->hist_index++;
    if (ed->hist_index < n) {
        set_line(ed, ed->history[ed->hist_index]);
    } else {
        ed->len = ed->cursor = 0;
        ed->hist_index = -1;
    }
    pthread_mutex_unlock(&ed->hist_lock);
}

static void
redraw_prompt(LineEditor *ed)
{
    ed->print(ed->ctx, "%s", ed->prompt);
    ed->flush(ed->ctx);
    ed->shown_len = ed->shown_cursor = 0;
    ed->esc_state = 0;
}

static void
complete(LineEditor *ed)
{
    if (!ed->complete)
        return;
    candidates_clear(ed);
    char before[LINE_EDITOR_BUF_SIZE];
    memcpy(before, ed->buf, (size_t)ed->cursor);
    before[ed->cursor] = 0;
    ed->complete(ed->ctx, ed, before);
    const int n = ed->nb_candidates;
    if (n == 1) {
        const char *c = ed->candidates[0];
        const size_t len = strlen(c);
        if (len) {
            insert(ed, c, len);
            if (c[len - 1] != '/')
                insert(ed, " ", 1);
        }
    } else if (n > 1) {
        ed->print(ed->ctx, "\n");
        size_t common = strlen(ed->candidates[0]);
        size_t longest = 0;
        for (int i = 0; i < n; i++) {
            const char *c = ed->candidates[i];
            size_t k = 0;
            while (k < common && c[k] == ed->candidates[0][k])
                k++;
            common = k;
            const size_t len = strlen(c);
            if (len > longest)
                longest = len;
        }
        insert(ed, ed->candidates[0], common);
        int width = (int)longest + 2;
        if (width > LINE_EDITOR_COMPLETE_WIDTH)
            width = LINE_EDITOR_COMPLETE_WIDTH;
        if (width < 10)
            width = 10;
        const int per_row = LINE_EDITOR_COMPLETE_WIDTH / width;
        for (int i = 0; i < n; i++) {
            ed->print(ed->ctx, "%-*s", width, ed->candidates[i]);
            if ((i + 1) % per_row == 0)
                ed->print(ed->ctx, "\n");
        }
        if (n % per_row)
            ed->print(ed->ctx, "\n");
        redraw_prompt(ed);
    }
    candidates_clear(ed);
}

static void
enter(LineEditor *ed)
{
    ed->buf[ed->len] = 0;
    if (ed->len > 0) {
        pthread_mutex_lock(&ed->hist_lock);
        history_add_locked(ed, ed->buf);
        ed->hist_modified = 1;
        pthread_mutex_unlock(&ed->hist_lock);
        ed->hist_index = -1;
        if (ed->entered)
            ed->entered(ed->ctx);
    }
    ed->hist_index = -1;
    ed->print(ed->ctx, "\n");
    ed->flush(ed->ctx);
    ed->active = 0;
    if (ed->on_line)
        ed->on_line(ed->on_line_opaque, ed->buf);
}

static void
control_sequence(LineEditor *ed, int final)
{
    switch (final) {
    case 'A':
        history_prev(ed);
        break;
    case 'B':
    case 'E':
        history_next(ed);
        break;
    case 'C':
        if (ed->cursor < ed->len)
            ed->cursor++;
        break;
    case 'D':
        if (ed->cursor > 0)
            ed->cursor--;
        break;
    case 'H':
        ed->cursor = 0;
        break;
    case 'F':
        ed->cursor = ed->len;
        break;
    case '~':
        if (ed->esc_param == 1)
            ed->cursor = 0;
        else if (ed->esc_param == 3)
            delete_range(ed, ed->cursor, ed->cursor + (ed->cursor < ed->len));
        else if (ed->esc_param == 4)
            ed->cursor = ed->len;
        break;
    default:
        break;
    }
}

static void
normal_key(LineEditor *ed, int c)
{
    switch (c) {
    case 1:
        ed->cursor = 0;
        break;
    case 4:
        delete_range(ed, ed->cursor, ed->cursor + (ed->cursor < ed->len));
        break;
    case 5:
        ed->cursor = ed->len;
        break;
    case 8:
    case 127:
        if (ed->cursor > 0)
            delete_range(ed, ed->cursor - 1, ed->cursor);
        break;
    case 9:
        complete(ed);
        break;
    case 10:
    case 13:
        enter(ed);
        break;
    case 11:
        ed->len = ed->cursor;
        break;
    case 21:
        ed->len = ed->cursor = 0;
        break;
    case 23: {
        int from = ed->cursor;
        while (from > 0 && (ed->buf[from - 1] == ' ' || ed->buf[from - 1] == '\t'))
            from--;
        while (from > 0 && ed->buf[from - 1] != ' ' && ed->buf[from - 1] != '\t')
            from--;
        delete_range(ed, from, ed->cursor);
        break;
    }
    case 27:
        ed->esc_state = 1;
        break;
    case 155:
        ed->esc_state = 2;
        ed->esc_param = 0;
        break;
    default:
        if (c >= 32) {
            const char ch = (char)c;
            insert(ed, &ch, 1);
        }
        break;
    }
}

static void
refresh(LineEditor *ed)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    if (ed->len != ed->shown_len || memcmp(ed->buf, ed->shown, (size_t)ed->len)) {
        for (int i = 0; i < ed->shown_cursor; i++)
            tvk_buf_puts(&b, "\033[D");
        tvk_buf_append(&b, ed->buf, (size_t)ed->len);
        tvk_buf_puts(&b, "\033[K");
        memcpy(ed->shown, ed->buf, (size_t)ed->len);
        ed->shown_len = ed->shown_cursor = ed->len;
    }
    for (; ed->shown_cursor > ed->cursor; ed->shown_cursor--)
        tvk_buf_puts(&b, "\033[D");
    for (; ed->shown_cursor < ed->cursor; ed->shown_cursor++)
        tvk_buf_puts(&b, "\033[C");
    if (b.len) {
        tvk_buf_putc(&b, 0);
        ed->print(ed->ctx, "%s", reinterpret_cast<const char *>(b.data));
    }
    ed->flush(ed->ctx);
    tvk_buf_free(&b);
}

void
line_editor_key(LineEditor *ed, int byte)
{
    if (!ed->active)
        return;
    const int c = byte & 0xff;
    switch (ed->esc_state) {
    case 1:
        if (c == '[') {
            ed->esc_state = 2;
            ed->esc_param = 0;
        } else {
            ed->esc_state = 0;
        }
        break;
    case 2:
        if (c >= '0' && c <= '9') {
            if (ed->esc_param < 100000)
                ed->esc_param = ed->esc_param * 10 + (c - '0');
        } else {
            ed->esc_state = 0;
            control_sequence(ed, c);
        }
        break;
    default:
        normal_key(ed, c);
        break;
    }
    if (ed->active)
        refresh(ed);
}
