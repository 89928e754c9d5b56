// The base station's own remote-API handlers: a console line run for a
// client, and the stop after the reply.
#include "enb/engine/enb_cmd.h"

#include "common/json_field.h"
#include "enb/lte_cell/enb_ctx.h"
#include "libcutils/alloc.h"

#include <stdarg.h>
#include <stdio.h>

namespace
{

struct CmdCapture {
    char *text = nullptr;
    size_t len = 0;
    size_t cap = 0;
};

void
cmd_capture_output(void *opaque, const char *format, va_list ap)
{
    CmdCapture *c = static_cast<CmdCapture *>(opaque);
    va_list aq;
    va_copy(aq, ap);
    const int n = vsnprintf(nullptr, 0, format, aq);
    va_end(aq);
    if (n <= 0)
        return;
    if (c->len + (size_t)n + 1 > c->cap) {
        size_t cap = c->cap ? c->cap : 256;
        while (cap < c->len + (size_t)n + 1)
            cap *= 2;
        char *t = static_cast<char *>(tvk_realloc(c->text, cap));
        if (!t)
            return;
        c->text = t;
        c->cap = cap;
    }
    vsnprintf(c->text + c->len, c->cap - c->len, format, ap);
    c->len += (size_t)n;
}

} // namespace

void
enb_com_cmd(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    const char *line = nullptr;
    if (json_get_string_field(req->msg, "cmd", &line) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    MonCtx *mon = enb->mon;
    if (!mon) {
        com_msg_set_error(req, "No console");
        return;
    }
    // The text printed by the commands goes to this client only.
    MonOutputHookFn *saved_hook = mon->output_hook;
    void *saved_opaque = mon->output_opaque;
    CmdCapture cap;
    mon_set_output_hook(mon, cmd_capture_output, &cap);
    mon_exec(mon, line);
    mon_set_output_hook(mon, saved_hook, saved_opaque);
    json_object_set(req->reply, "data", json_new_string(cap.text ? cap.text : ""));
    tvk_free(cap.text);
}

void
enb_com_quit(ComRequest *req, int)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    __atomic_store_n(&enb->engine_state, ENB_STATE_STOP, __ATOMIC_SEQ_CST);
}
