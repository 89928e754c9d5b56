// Log output of bearers and bearer sets: RLC PDU traces, MAC lines and MAC
// PDU traces.
#include "rb/rb_internal.h"

#include "l2/mac_log.h"

#include <stdarg.h>

void
rb_log_prefix(LogCtx *log, const Rb *rb)
{
    if (rb->type == RB_TYPE_SRB && rb->identity == 2 && rb->rbs->nb_iot)
        lte_log_printf(log, "SRB1bis ");
    else
        lte_log_printf(log, "%s%d ",
                       rb->type == RB_TYPE_SRB   ? "SRB"
                       : rb->type == RB_TYPE_DRB ? "DRB"
                                                 : "MRB",
                       rb->identity);
}

// Log direction of a PDU: 0 (DL) or 1 (UL) as seen by this side.
static int
rbs_log_dir(const Rbs *r, int dir)
{
    return (dir == 0) != (r->is_ue != 0) ? 1 : 0;
}

void
rb_log_rlc_pdu(Rb *rb, int dir, const uint8_t *data, int len)
{
    Rbs *r = rb->rbs;
    LogCtx *log = r->init.log;
    if (!log || log->level[LOG_LAYER_RLC] < LOG_LEVEL_INFO || !rb->rlc.entity)
        return;
    lte_log_start(log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
    lte_log_set_ids(log, (int)r->init.log_id, rbs_log_dir(r, dir), -1);
    rb_log_prefix(log, rb);
    rlc_log_pdu(rb->rlc.entity, log, dir, data, len);
    lte_log_add_hexdump(log, data, len);
    lte_log_stop(log);
}

void
rbs_log(Rbs *r, int level, const char *format, ...)
{
    LogCtx *log = r->init.log;
    if (!log || log->level[LOG_LAYER_MAC] < level)
        return;
    va_list ap;
    va_start(ap, format);
    lte_log_start(log, LOG_LAYER_MAC, level);
    lte_log_set_ids(log, (int)r->init.log_id, LOG_DIR_NONE, -1);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
    va_end(ap);
}

void
rbs_log_mac_pdu(Rbs *r, int dir, const uint8_t *data, int len, int flag)
{
    LogCtx *log = r->init.log;
    if (!log || log->level[LOG_LAYER_MAC] < LOG_LEVEL_DEBUG)
        return;
    const bool ul = rbs_log_dir(r, dir) == 1;
    if (r->rat == MAC_RAT_NR) {
        // As the downlink builder and the uplink parser print it: the PDUs of
        // a multicast set are MTCH ones.
        const bool mtch = r->rb_list && r->rb_list->type == RB_TYPE_MRB;
        const int kind = mtch ? MAC_PDU_KIND_MTCH : ul ? MAC_PDU_KIND_UL : MAC_PDU_KIND_DL;
        mac_print_pdu_nr(log, r, kind, data, len, -1);
        return;
    }
    lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, (int)r->init.log_id, ul ? 1 : 0, -1);
    mac_print_pdu_lte(log, data, len, ul ? MAC_PDU_KIND_UL : MAC_PDU_KIND_DL, r->nb_iot, flag != 0);
    lte_log_stop(log);
}
